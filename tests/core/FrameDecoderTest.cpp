#include "FrameDecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "CaptureModel.h"
#include "ExpectedKeys.h"
#include "Rc5Encoder.h"

namespace kestrix {
namespace {

using testing_support::ExpectedKey;
using testing_support::kExpectedKeys;

constexpr std::int64_t kCellZero = 1000000;  // any counter value; the decoder measures from it

// Counter frequencies met in practice: a round 1 MHz, the ACPI PM timer, Wine's 10 MHz, the HPET.
constexpr std::int64_t kFrequencies[] = {1000000, 3579545, 10000000, 14318180};

// Tick lengths of one bit period and of the two sample offsets, each rounded on its own to the
// nearest tick with halves to the even neighbour (worked out by hand for each frequency).
struct Timing {
  std::int64_t frequency, period, firstOffset, secondOffset;
};
constexpr Timing kTimings[] = {
    {1000000, 1778, 444, 1334},      // 444.5 -> 444, 1333.5 -> 1334
    {3579545, 6364, 1591, 4773},     // 6364.43, 1591.11, 4773.32
    {10000000, 17780, 4445, 13335},  // exact
    {14318180, 25458, 6364, 19093},  // 25457.72, 6364.43, 19093.29
};

std::int64_t TicksOf(double seconds, std::int64_t frequency) {
  return std::llround(seconds * static_cast<double>(frequency));
}

// A capture whose first record is `anchor` (and the start time), followed by every line change
// after the first burst's start, `changes` being seconds from the start of cell 0 at kCellZero.
EdgeCapture AnchoredCapture(const std::vector<double>& changes, std::int64_t frequency,
                            std::int64_t anchor) {
  EdgeCapture capture;
  capture.frequency = frequency;
  capture.startTime = anchor;
  capture.edgeTimes[0] = anchor;
  for (std::size_t i = 1; i < changes.size(); ++i) {
    capture.edgeTimes[i] = kCellZero + TicksOf(changes[i], frequency);
  }
  capture.edgeCount = static_cast<std::uint8_t>(changes.size());
  return capture;
}

// A frame as the worker records it reading without pause, its window opening halfway through the
// first burst: the first record moved to one bit period before the first real change (the end of
// the first burst), which is then also the start time.
EdgeCapture WorkerCapture(const std::vector<double>& changes, std::int64_t frequency) {
  const double open = (changes.at(0) + changes.at(1)) / 2;
  return capture::Record(changes, {frequency, kCellZero}, {open, 0, {}}).capture;
}

EdgeCapture WorkerCapture(const rc5::FrameBits& bits, std::int64_t frequency) {
  return WorkerCapture(rc5::LineChanges(bits), frequency);
}

TEST(FrameDecoderTest, EveryKeyRoundTripsAtEveryFrequencyAndToggle) {
  for (const ExpectedKey& key : kExpectedKeys) {
    for (std::int64_t frequency : kFrequencies) {
      for (bool toggle : {false, true}) {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << key.word << std::dec << " at "
                                        << frequency << " Hz, toggle " << toggle);
        const auto bits = rc5::BitsForFields(key.address, key.command, toggle);
        EXPECT_EQ(DecodeFrame(WorkerCapture(bits, frequency)), key.word);
      }
    }
  }
}

TEST(FrameDecoderTest, AddressEightCommandSixteenIsVolumeUpWord) {
  // Frame bits 0..13 in transmission order; bit 2 is the toggle.
  const rc5::FrameBits bits = {1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(DecodeFrame(WorkerCapture(bits, 1000000)), CodeWord{0x0212});
  EXPECT_EQ(DecodeFrame(WorkerCapture(bits, 1000000)), CodeWord{530});
}

TEST(FrameDecoderTest, WordFieldsMatchTheKeyTable) {
  for (const ExpectedKey& key : kExpectedKeys) {
    EXPECT_EQ(WordAddress(key.word), key.address) << std::hex << key.word;
    EXPECT_EQ(WordCommand(key.word), key.command) << std::hex << key.word;
    EXPECT_EQ(Rc5Word(key.address, key.command), key.word) << std::hex << key.word;
  }
}

// A word written from its address and command is the word the decoder makes of that frame, for
// every address and command, and its fields read back.
TEST(FrameDecoderTest, Rc5WordIsTheDecodedFrameOfEveryAddressAndCommand) {
  for (int address = 0; address < 32; ++address) {
    for (int command = 0; command < 64; ++command) {
      SCOPED_TRACE(testing::Message() << "address " << address << ", command " << command);
      const CodeWord word = Rc5Word(address, command);
      ASSERT_EQ(DecodeFrame(WorkerCapture(rc5::BitsForFields(address, command, true), 1000000)),
                word);
      EXPECT_EQ(WordAddress(word), address);
      EXPECT_EQ(WordCommand(word), command);
    }
  }
}

// The line's changes for a frame given as 28 half cells (true = burst in that half), at the
// remote's bit period.
std::vector<double> ChangesOfHalves(const std::array<bool, 2 * rc5::kFrameBits>& burst) {
  std::vector<double> changes;
  bool level = false;
  for (std::size_t half = 0; half < burst.size(); ++half) {
    if (burst[half] != level) {
      changes.push_back(static_cast<double>(half) * rc5::kBitPeriodSeconds / 2);
      level = burst[half];
    }
  }
  if (level) changes.push_back(rc5::kFrameBits * rc5::kBitPeriodSeconds);
  return changes;
}

TEST(FrameDecoderTest, CellWithBurstInNeitherOrBothHalvesRejectsFrame) {
  const rc5::FrameBits clean = rc5::BitsForFields(8, 57, false);  // 0x2712
  for (int cell : {1, 2, 3, 7, 8, 12, 13}) {
    for (bool burst : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cell " << cell << (burst ? ": both" : ": neither"));
      std::array<bool, 2 * rc5::kFrameBits> halves{};
      for (int i = 0; i < rc5::kFrameBits; ++i) {
        halves[2 * i] = !clean[i];
        halves[2 * i + 1] = clean[i];
      }
      halves[2 * cell] = halves[2 * cell + 1] = burst;
      // Anchored at cell 0 itself: a burst over all of cell 1 would move the worker's anchor.
      const EdgeCapture capture = AnchoredCapture(ChangesOfHalves(halves), 1000000, kCellZero);

      EXPECT_EQ(DecodeFrame(capture), std::nullopt);
      for (int bit = 1; bit <= 13; ++bit) {
        EXPECT_EQ(SampleBit(capture, bit).has_value(), bit != cell) << "bit " << bit;
      }
    }
  }
}

TEST(FrameDecoderTest, TooFewEdgesYieldNothingWhateverTheStaleEntriesHold) {
  // The worker reuses its array: entries past the count still hold an earlier clean frame.
  EdgeCapture capture = WorkerCapture(rc5::BitsForFields(8, 16, false), 1000000);
  ASSERT_EQ(DecodeFrame(capture), CodeWord{0x0212});
  for (std::uint8_t count : {0, 1, 2, 10}) {
    capture.edgeCount = count;
    EXPECT_EQ(DecodeFrame(capture), std::nullopt) << "edge count " << int{count};
  }
}

TEST(FrameDecoderTest, LevelToggleAtEachEdgeAndEdgeAtInstantHasPassed) {
  EdgeCapture capture;
  capture.frequency = 1000000;
  capture.edgeCount = 4;
  capture.edgeTimes[0] = 100;
  capture.edgeTimes[1] = 200;
  capture.edgeTimes[2] = 200;  // two changes at one counter value cancel out
  capture.edgeTimes[3] = 300;
  const std::pair<std::int64_t, int> expected[] = {{std::numeric_limits<std::int64_t>::min(), 0},
                                                   {99, 0},
                                                   {100, 1},
                                                   {199, 1},
                                                   {200, 1},
                                                   {299, 1},
                                                   {300, 0},
                                                   {std::numeric_limits<std::int64_t>::max(), 0}};
  for (const auto& [t, level] : expected) EXPECT_EQ(LevelAt(capture, t), level) << "at " << t;
}

// Bit 13 of 0x0212 is 0 and bit 12 too: the frame ends with a burst over the first half of cell
// 13, from its start to its middle. Moving those two edges onto and just past cell 13's sample
// instants shows where the decoder samples, to the tick, at each frequency.
TEST(FrameDecoderTest, EdgeExactlyAtSampleInstantCountsAsPassed) {
  for (const Timing& timing : kTimings) {
    SCOPED_TRACE(testing::Message() << timing.frequency << " Hz");
    const EdgeCapture clean = WorkerCapture(rc5::BitsForFields(8, 16, false), timing.frequency);
    ASSERT_EQ(clean.startTime, kCellZero);
    const std::int64_t cell13 = clean.startTime + 13 * timing.period;
    const int burstStart = clean.edgeCount - 2;
    const int burstEnd = clean.edgeCount - 1;

    struct Move {
      int edge;
      std::int64_t to;
      std::optional<CodeWord> expected;
    };
    const Move moves[] = {
        {burstStart, cell13 + timing.firstOffset, 0x0212},
        {burstStart, cell13 + timing.firstOffset + 1, std::nullopt},
        {burstEnd, cell13 + timing.secondOffset, 0x0212},
        {burstEnd, cell13 + timing.secondOffset + 1, std::nullopt},
    };
    for (const Move& move : moves) {
      EdgeCapture capture = clean;
      capture.edgeTimes[move.edge] = move.to;
      EXPECT_EQ(DecodeFrame(capture), move.expected)
          << "edge " << move.edge << " at cell 13 + " << (move.to - cell13);
    }
  }
}

TEST(FrameDecoderTest, ChangesAfterLastSampleInstantAreIgnored) {
  const EdgeCapture clean = WorkerCapture(rc5::BitsForFields(8, 16, false), 1000000);
  // Cell 13's second sample at 1 MHz, worked out by hand (kTimings): the expectation.
  const std::int64_t lastSample = clean.startTime + 13 * 1778 + 1334;
  for (int extra : {1, 2, 7, kMaxEdges - clean.edgeCount}) {
    EdgeCapture capture = clean;
    for (int i = 0; i < extra; ++i) capture.edgeTimes[capture.edgeCount++] = lastSample + 1 + i;
    EXPECT_EQ(DecodeFrame(capture), CodeWord{0x0212}) << extra << " extra edges";
  }
}

TEST(FrameDecoderTest, CaptureTheWorkerCannotProduceYieldsNothing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const EdgeCapture clean = WorkerCapture(rc5::BitsForFields(8, 16, false), 1000000);

  struct Case {
    const char* name;
    void (*spoil)(EdgeCapture&);
  };
  const Case cases[] = {
      {"65 edges", [](EdgeCapture& c) { c.edgeCount = 65; }},
      {"255 edges", [](EdgeCapture& c) { c.edgeCount = 255; }},
      {"frequency 0", [](EdgeCapture& c) { c.frequency = 0; }},
      {"negative frequency", [](EdgeCapture& c) { c.frequency = -1000000; }},
      {"largest frequency", [](EdgeCapture& c) { c.frequency = kMax; }},
      {"start next to the counter's end",
       [](EdgeCapture& c) {
         // The frame moved to 1000 ticks before the end; edges beyond it pile up at the end.
         for (int i = 0; i < c.edgeCount; ++i) {
           const std::int64_t offset = c.edgeTimes[i] - c.startTime;
           c.edgeTimes[i] = offset <= 1000 ? kMax - 1000 + offset : kMax;
         }
         c.startTime = kMax - 1000;
       }},
  };
  for (const Case& c : cases) {
    EdgeCapture capture = clean;
    c.spoil(capture);
    EXPECT_EQ(DecodeFrame(capture), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace kestrix
