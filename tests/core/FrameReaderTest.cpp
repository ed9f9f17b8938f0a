#include "FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CaptureModel.h"
#include "CaseNames.h"
#include "ExpectedKeys.h"
#include "Rc5Encoder.h"
#include "Ticks.h"

namespace kestrix {
namespace {

using testing_support::ExpectedKey;
using testing_support::kExpectedKeys;

// A bit cell of the frames the tests build: the remote's bit period at the standard clock.
constexpr double kCell = rc5::kBitPeriodSeconds;
// The worker's capture window.
constexpr double kWindowSeconds = InSeconds(kCaptureWindow);
constexpr std::int64_t kCellZero = 36000LL * 10000000;  // ten hours of uptime at 10 MHz

constexpr std::int64_t kFrequencies[] = {10000000, 3579545};

// The moment `openAt` of the way into the first burst of `changes`.
double OpenAt(const std::vector<double>& changes, double openAt) {
  return changes[0] + openAt * (changes[1] - changes[0]);
}

// What the worker records of `changes` (seconds from the start of cell 0, the first one the first
// burst's start) reading without pause: its window opens `openAt` of the way into the first burst.
EdgeCapture Recorded(const std::vector<double>& changes, std::int64_t frequency,
                     double openAt = 0.3) {
  return capture::Record(changes, {frequency, kCellZero}, {OpenAt(changes, openAt), 0, {}}).capture;
}

std::vector<double> Changes(CodeWord word, bool toggle, const rc5::Distortion& distortion,
                            std::mt19937& random) {
  return rc5::DistortedChanges(rc5::BitsForWord(word, toggle), distortion, random);
}

// A remote and receiver as the test encoder plays them.
struct Remote {
  const char* name;
  double clockPercent;   // -5: every cell 5 % short (a fast remote)
  double lengtheningUs;  // added to every burst's end
  double jitterUs;       // every change moved by up to this, either way
  FrameSource expected;  // the reading that must give the word; None: either
};

void PrintTo(const Remote& remote, std::ostream* out) { *out << remote.name; }

class RemoteTest : public testing::TestWithParam<Remote> {};

// Every key, both toggles, two counter frequencies and three window openings: always the key's
// word, from the expected reading, with the remote's clock measured.
TEST_P(RemoteTest, EveryKeyIsReadAsSent) {
  const Remote& remote = GetParam();
  const rc5::Distortion distortion{remote.clockPercent / 100, remote.jitterUs * 1e-6,
                                   remote.lengtheningUs * 1e-6};
  std::mt19937 random(7);
  for (std::int64_t frequency : kFrequencies) {
    for (const ExpectedKey& key : kExpectedKeys) {
      const CodeWord word = key.word;
      for (bool toggle : {false, true}) {
        for (double openAt : {0.05, 0.5, 0.95}) {
          SCOPED_TRACE(testing::Message()
                       << std::hex << "word 0x" << word << std::dec << " toggle " << toggle
                       << " at " << frequency << " Hz, open " << openAt);
          const auto capture =
              Recorded(Changes(word, toggle, distortion, random), frequency, openAt);
          const FrameReading reading = ReadFrame(capture);
          ASSERT_EQ(reading.word, std::optional<CodeWord>(word));
          if (remote.expected != FrameSource::None) {
            EXPECT_EQ(reading.source, remote.expected);
          }
          EXPECT_EQ(reading.toggle, toggle ? 1 : 0);
          // Whichever reading gave the word measured the remote's clock. Jitter of j moves the
          // fitted period by about 2j over the frame's 21 ms of starts.
          const double clockTolerance = remote.jitterUs == 0 ? 0.2 : 1.5;
          EXPECT_NEAR(reading.clockError * 100, remote.clockPercent, clockTolerance);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Distortions, RemoteTest,
    testing::Values(Remote{"OnClock", 0, 0, 0, FrameSource::FixedGrid},
                    Remote{"Fast1_5", -1.5, 0, 0, FrameSource::FixedGrid},
                    Remote{"Slow1_5", 1.5, 0, 0, FrameSource::FixedGrid},
                    Remote{"Fast2", -2, 0, 0, FrameSource::None},
                    Remote{"Fast5", -5, 0, 0, FrameSource::FittedGrid},
                    Remote{"Fast10", -10, 0, 0, FrameSource::FittedGrid},
                    Remote{"Slow3", 3, 0, 0, FrameSource::FittedGrid},
                    Remote{"Slow6", 6, 0, 0, FrameSource::FittedGrid},
                    Remote{"Lengthened400", 0, 400, 0, FrameSource::FixedGrid},
                    Remote{"Lengthened600", 0, 600, 0, FrameSource::FittedGrid},
                    // Pauses shortened to 189 us: only samples moved by half the lengthening,
                    // to the middle of the pauses and bursts, keep 94 us from every change.
                    Remote{"Lengthened700", 0, 700, 0, FrameSource::FittedGrid},
                    Remote{"Fast5Lengthened200", -5, 200, 0, FrameSource::FittedGrid},
                    Remote{"Slow5Lengthened150", 5, 150, 0, FrameSource::FittedGrid},
                    Remote{"Jitter100", 0, 0, 100, FrameSource::FixedGrid},
                    Remote{"Fast10Jitter100Lengthened200", -10, 200, 100, FrameSource::FittedGrid},
                    Remote{"Slow6Jitter100Lengthened200", 6, 200, 100, FrameSource::FittedGrid}),
    testing_support::ByCaseName());

// Within the limits the fixed sampling is guaranteed to read, the first reading is taken word for
// word and never rejected: per-edge error below 222 us, clock error within -1.9 % to +2.0 %,
// lengthening below 444 us, and combinations that stay inside the same quarter-cell margin.
TEST(FrameReaderTest, InsideTheFixedSamplingsLimitsTheFirstReadingStandsAsItIs) {
  const rc5::Distortion rows[] = {
      {0, 200e-6, 0},   {-0.019, 0, 0},     {0.0195, 0, 0},    {0, 0, 425e-6},
      {0.01, 50e-6, 0}, {-0.01, 100e-6, 0}, {0.015, 50e-6, 0}, {-0.005, 150e-6, 0},
  };
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pick(0, std::size(kExpectedKeys) - 1);
  std::uniform_real_distribution<double> open(0, 1);
  for (const auto& distortion : rows) {
    for (int n = 0; n < 400; ++n) {
      const CodeWord word = kExpectedKeys[pick(random)].word;
      const auto capture =
          Recorded(Changes(word, n % 2, distortion, random), 10000000, open(random));
      const FrameReading reading = ReadFrame(capture);
      ASSERT_EQ(DecodeFrame(capture), std::optional<CodeWord>(word));
      ASSERT_EQ(reading.source, FrameSource::FixedGrid)
          << "clock " << distortion.clockError << " jitter " << distortion.edgeJitter
          << " lengthening " << distortion.burstStretch;
      ASSERT_EQ(reading.word, std::optional<CodeWord>(word));
      EXPECT_EQ(reading.fixed.fault, ReadingFault::None) << "the confirmation rejected it";
    }
  }
}

// A remote 2 % fast: the fixed sampling reads a 1 in bit 13 as a clean 0 (the second sample
// falls in the silence after the frame). That word is never dispatched; the pressed key's is.
TEST(FrameReaderTest, AMisreadLastCellIsNotConfirmedAndTheRemotesClockReadsIt) {
  std::mt19937 random(3);
  const rc5::Distortion fast{-0.02, 0, 0};
  int misreadByTheFixedGrid = 0;
  for (const ExpectedKey& key : kExpectedKeys) {
    const CodeWord word = key.word;
    if (!(word & (1u << 13))) continue;
    const auto capture = Recorded(Changes(word, false, fast, random), 10000000, 0.5);
    const FrameReading reading = ReadFrame(capture);
    if (reading.fixed.word && *reading.fixed.word != word) {
      ++misreadByTheFixedGrid;
      EXPECT_NE(reading.fixed.fault, ReadingFault::None);
    }
    EXPECT_EQ(reading.word, std::optional<CodeWord>(word));
  }
  EXPECT_GT(misreadByTheFixedGrid, 0) << "the fixture no longer shows the misread";
}

// A remote 2 or 3 % off with 100 us of jitter: the fixed sampling sometimes reads the last cells
// one half-bit late and the capture still matches that frame at a wrong period, within a
// quarter period everywhere. The frame the remote's own period reads fits far better; it is the
// one dispatched, every time.
TEST(FrameReaderTest, AFrameConfirmedOnlyAtAWrongPeriodGivesWayToTheBetterFit) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> pick(0, std::size(kExpectedKeys) - 1);
  std::uniform_real_distribution<double> open(0, 1);
  int misreadByTheFixedGrid = 0;
  for (double clock : {-0.03, -0.02, 0.02, 0.03}) {
    for (int n = 0; n < 2000; ++n) {
      const CodeWord word = kExpectedKeys[pick(random)].word;
      const auto capture =
          Recorded(Changes(word, n % 2, {clock, 100e-6, 0}, random), 10000000, open(random));
      const FrameReading reading = ReadFrame(capture);
      if (DecodeFrame(capture).value_or(word) != word) ++misreadByTheFixedGrid;
      ASSERT_EQ(reading.word, std::optional<CodeWord>(word)) << "clock " << clock << " frame " << n;
    }
  }
  EXPECT_GT(misreadByTheFixedGrid, 0) << "the fixture no longer shows the misread";
}

// Address 21, command 21 (0x2AAA) alternates its bits: its burst starts lie four half-bits apart,
// a comb that fits steps of three half-bits at a period 4/3 as long as well as its own. From a
// remote 8 to 10 % fast that other period is 20 % or more slow, not RC-5: the word is read at the
// remote's own period, which is.
TEST(FrameReaderTest, EvenlySpacedBurstsAreReadAtThePeriodNearerTheStandard) {
  std::mt19937 random(3);
  for (double clock : {-0.08, -0.09, -0.095, -0.10}) {
    for (std::int64_t frequency : kFrequencies) {
      for (bool toggle : {false, true}) {
        for (double openAt : {0.05, 0.5, 0.95}) {
          SCOPED_TRACE(testing::Message() << "clock " << clock << " at " << frequency
                                          << " Hz, toggle " << toggle << ", open " << openAt);
          const FrameReading reading = ReadFrame(
              Recorded(Changes(0x2AAA, toggle, {clock, 0, 0}, random), frequency, openAt));
          EXPECT_EQ(reading.word, std::optional<CodeWord>(0x2AAA));
          EXPECT_NEAR(reading.clockError, clock, 0.002);
        }
      }
    }
  }
}

struct Damage {
  const char* name;
  CodeWord word;
  double clockPercent;
  // Changes the ideal changes (seconds from cell 0) before recording.
  void (*apply)(std::vector<double>& changes);
  bool read;  // whether the key's word must still come out; otherwise nothing may
  bool toggle = false;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// The change nearest to `seconds` from cell 0.
std::vector<double>::iterator Nearest(std::vector<double>& changes, double seconds) {
  return std::min_element(changes.begin(), changes.end(), [&](double a, double b) {
    return std::fabs(a - seconds) < std::fabs(b - seconds);
  });
}

// Bursts lengthened by 100 us, and cell 13's burst lost: the frame's last change, which ends it,
// moves half a cell of a remote kPermille / 1000 of the nominal period earlier, to where cell 12's
// burst ends.
template <int kPermille>
void LengthenedWithoutLastBurst(std::vector<double>& changes) {
  for (std::size_t i = 1; i < changes.size(); i += 2) changes[i] += 100e-6;
  changes.back() -= 0.5 * (kPermille / 1000.0) * kCell;
}

class DamageTest : public testing::TestWithParam<Damage> {};

// Damage the encoder does to a frame: read right, or nothing at all, never another word.
TEST_P(DamageTest, GivesTheKeyOrNothing) {
  const Damage& damage = GetParam();
  std::mt19937 random(5);
  for (std::int64_t frequency : kFrequencies) {
    for (double openAt : {0.1, 0.9}) {
      auto changes = Changes(damage.word, damage.toggle, {damage.clockPercent / 100, 0, 0}, random);
      damage.apply(changes);
      const FrameReading reading = ReadFrame(Recorded(changes, frequency, openAt));
      if (damage.read) {
        EXPECT_EQ(reading.word, std::optional<CodeWord>(damage.word)) << frequency << " " << openAt;
      } else {
        EXPECT_EQ(reading.word, std::nullopt) << frequency << " " << openAt;
        EXPECT_EQ(reading.source, FrameSource::None);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DamageTest,
    testing::Values(
        // 0x2712: bits 1..13 = 1 0 0 1 0 0 0 1 1 1 0 0 1 (toggle 0).
        Damage{"OneEdge300usLate", 0x2712, 0,
               [](std::vector<double>& c) { *Nearest(c, 6.5 * kCell) += 300e-6; }, true},
        Damage{"OneEdge300usEarlyFastRemote", 0x2712, -5,
               [](std::vector<double>& c) { *Nearest(c, 6.5 * kCell * 0.95) -= 300e-6; }, true},
        // 0x0ADA: bits 1..13 = 1 0 1 1 0 1 1 0 1 0 1 0 0. The second start bit's burst starts
        // 498 us early, past cell 1's first sample: the first reading finds a burst in both its
        // halves. Its starts, four half-bits to the next, still fit the remote's grid, which the
        // least-squares line tilts by at most a quarter of a half-bit towards it.
        Damage{"SecondStartBitsBurst498usEarly", 0x0ADA, 0,
               [](std::vector<double>& c) { c[2] -= 0.28 * kCell; }, true},
        Damage{"OneEdgeAHalfCellOff", 0x2712, 0,
               [](std::vector<double>& c) { *Nearest(c, 6.5 * kCell) += 0.5 * kCell; }, false},
        // Cell 6 (a 0 after a 0: a burst of its own in its first half) loses its burst: no
        // burst in either half.
        Damage{"CellWithoutBurst", 0x2712, 0,
               [](std::vector<double>& c) {
                 c.erase(Nearest(c, 6.5 * kCell));
                 c.erase(Nearest(c, 6.0 * kCell));
               },
               false},
        Damage{"CellWithoutBurstFastRemote", 0x2712, -5,
               [](std::vector<double>& c) {
                 c.erase(Nearest(c, 6.5 * kCell * 0.95));
                 c.erase(Nearest(c, 6.0 * kCell * 0.95));
               },
               false},
        // 0x1FE2 (bits 1..13 = 1 0 0 0 1 1 1 1 1 1 1 1 0) from a remote 6.0 % slow (a half-bit of
        // 0.9423 ms) behind a receiver that lengthens bursts by 100 us, cell 13's burst lost: cell
        // 13's second sample, 26.5 half-bits (24.97 ms) in, lies inside the window, so the remote's
        // grid finds cell 13 without its burst. The nominal sampling, half a bit late by then,
        // reads another word (0x0022) and confirms it only well off the changes; on the remote's
        // grid it disagrees with them: nothing.
        Damage{"LastCellWithoutBurstInsideTheWindowSlowRemote", 0x1FE2, 6.0,
               &LengthenedWithoutLastBurst<1060>, false},
        // 0x1FC2 5.2 % slow (a half-bit of 0.9352 ms; cell 13's second sample 24.78 ms in): the
        // nominal sampling reads 0x0042 there.
        Damage{"LastCellWithoutBurstInsideTheWindowSlowRemote0x1FC2", 0x1FC2, 5.2,
               &LengthenedWithoutLastBurst<1052>, false},
        // A remote 6.2 % slow (a half-bit of 0.9441 ms) behind a receiver that lengthens bursts
        // by 100 us sends 0x1FE2 (bits 1..13 = 1 0 0 0 1 1 1 1 1 1 1 1 0), and cell 13 loses its
        // burst: cell 12's ends at 13 cells. On the remote's grid, 26.5 half-bits (25.02 ms)
        // after the first burst's start is past the 25 ms the window must have lasted. Cell 13's
        // second sample lies there (half the lengthening later still), and so does the end of
        // the quarter-period tolerance after the burst start a 1 has 26 half-bits in: the window
        // may have cut cell 13. The frame on that grid, confirmed as far as the window goes, fits
        // the changes closer than the nominal sampling's misread: nothing.
        Damage{"LastCellWithoutBurstAsTheWindowClosesSlowRemote", 0x1FE2, 6.2,
               &LengthenedWithoutLastBurst<1062>, false},
        // Cell 5's burst runs on through its second half: a burst in both halves.
        Damage{"CellWithBurstInBothHalves", 0x2712, 0,
               [](std::vector<double>& c) { *Nearest(c, 5.5 * kCell) += 0.5 * kCell; }, false},
        // After the frame (14 cells), inside the window: a burst, then a spike.
        Damage{"BurstAfterTheFrame", 0x2712, 0,
               [](std::vector<double>& c) {
                 c.push_back(14.4 * kCell);
                 c.push_back(14.6 * kCell);
               },
               true},
        Damage{"BurstAfterTheFrameFastRemote", 0x2712, -5,
               [](std::vector<double>& c) {
                 c.push_back(13.7 * kCell);
                 c.push_back(14.0 * kCell);
               },
               true},
        // Spikes of 2 us inside bursts and pauses, clear of the sampling points.
        Damage{"Glitches", 0x2712, -5,
               [](std::vector<double>& c) {
                 for (double at : {2.1, 4.6, 7.1, 9.6, 11.9}) {
                   c.push_back(at * kCell);
                   c.push_back(at * kCell + 2e-6);
                 }
                 std::sort(c.begin(), c.end());
               },
               true},
        // A frame of ones (toggle 1) has the most burst starts, 13, and two bursts follow it in
        // the window: the second reading must leave both out of its fit.
        Damage{"FrameOfOnesAndTwoBurstsAfterItFastRemote", 0x3FFA, -5,
               [](std::vector<double>& c) {
                 for (double at : {13.6, 14.1}) {
                   c.push_back(at * kCell);
                   c.push_back((at + 0.15) * kCell);
                 }
               },
               true, true},
        // A spike of 108 us, just under a sixteenth of the bit period (111 us), in the pause
        // from the middle of cell 3 to the middle of cell 4, clear of the samples.
        Damage{"SpikeJustUnderASixteenth", 0x2712, 0,
               [](std::vector<double>& c) {
                 c.push_back(3.85 * kCell);
                 c.push_back(3.85 * kCell + 108e-6);
                 std::sort(c.begin(), c.end());
               },
               true},
        // A spike too short for the counter: both changes in the same tick.
        Damage{"SpikeWithinOneTick", 0x2712, 0,
               [](std::vector<double>& c) {
                 c.push_back(3.85 * kCell);
                 c.push_back(3.85 * kCell);
                 std::sort(c.begin(), c.end());
               },
               true},
        // The last burst (cell 13's second half) never ends: the window, open past 14.5 cells,
        // must have seen its end at 14 cells.
        Damage{"LastBurstWithoutItsEnd", 0x2712, 0, [](std::vector<double>& c) { c.pop_back(); },
               false},
        // 25 spikes of 2 us after the frame fill the capture's 64 records.
        Damage{"SpikesAfterTheFrameFillTheCapture", 0x2712, 0,
               [](std::vector<double>& c) {
                 for (int i = 0; i < 25; ++i) {
                   c.push_back((14.3 + 0.01 * i) * kCell);
                   c.push_back((14.3 + 0.01 * i) * kCell + 2e-6);
                 }
               },
               true},
        // A spike after the last burst ended (14 cells), as the capture's last two records.
        Damage{"GlitchAfterTheLastChange", 0x2712, 0,
               [](std::vector<double>& c) {
                 c.push_back(14.1 * kCell);
                 c.push_back(14.1 * kCell + 2e-6);
               },
               true},
        // A remote whose bit period is 18 % long or short is not RC-5.
        Damage{"TooSlow", 0x2712, 18, [](std::vector<double>&) {}, false},
        Damage{"TooFast", 0x2712, -18, [](std::vector<double>&) {}, false}),
    testing_support::ByCaseName());

// A capture the 25 ms window cut short, made by the encoder from a fixed distortion.
struct CutShort {
  const char* name;
  CodeWord word;
  bool toggle;
  double clockPercent;
  double jitterUs;  // drawn from std::mt19937(randomStart)
  unsigned randomStart;
  double openAt;  // how far into the first burst the window opens
  // Why the remote's own clock gives no word: the window closed before cell 13's second
  // sample, or the jitter put the fitted period past RC-5's.
  ReadingFault secondReading;
};

void PrintTo(const CutShort& cut, std::ostream* out) { *out << cut.name; }

class CutShortTest : public testing::TestWithParam<CutShort> {};

// A slow remote's frame outlasts the window when the window opens early in its first burst. The
// fixed sampling at the nominal period reads a run of zeros half a bit late, as ones, and ends
// its frame where the capture ends; the fit over that frame's own burst starts spreads the slip
// within a quarter period of every change. The remote's own clock puts the changes on its grid
// far closer, and there the frame runs past the window: no word may come of it.
TEST_P(CutShortTest, GivesNoWord) {
  const CutShort& cut = GetParam();
  std::mt19937 random(cut.randomStart);
  auto changes =
      Changes(cut.word, cut.toggle, {cut.clockPercent / 100, cut.jitterUs * 1e-6, 0}, random);
  const double period = kCell * (1 + cut.clockPercent / 100);
  const double open = changes[0] + cut.openAt * (changes[1] - changes[0]);
  ASSERT_GT(*Nearest(changes, 13.5 * period), open + kWindowSeconds)
      << "the window holds the middle of cell 13, the last change a reading needs";
  for (std::int64_t frequency : kFrequencies) {
    SCOPED_TRACE(testing::Message() << frequency << " Hz");
    const FrameReading reading = ReadFrame(Recorded(changes, frequency, cut.openAt));
    EXPECT_EQ(reading.word, std::nullopt);
    EXPECT_EQ(reading.source, FrameSource::None);
    EXPECT_TRUE(reading.fixed.word && *reading.fixed.word != cut.word)
        << "the fixture no longer shows the misread";
    EXPECT_NE(reading.fixed.fault, ReadingFault::None);
    EXPECT_EQ(reading.fitted.fault, cut.secondReading);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CutShortTest,
    testing::Values(
        // The nominal sampling reads 0x23F2, and 0x0BF2 in the second case.
        CutShort{"Slow9Command3", Rc5Word(0, 3), false, 9, 0, 1, 0.05, ReadingFault::BadCell},
        CutShort{"Slow9_25Command9", Rc5Word(0, 9), false, 9.25, 0, 1, 0.2, ReadingFault::BadCell},
        // The jitter puts the remote's fitted clock 12.1 % slow; the nominal sampling reads 0x24F2.
        CutShort{"Slow11_6Jitter100Command16", Rc5Word(0, 16), false, 11.6, 100, 68, 0.1,
                 ReadingFault::PeriodNotRc5}),
    testing_support::ByCaseName());

// What the worker records of `changes` when it stops reading once, from `stallAt` (seconds from
// the first burst's start) for `stall` seconds, and otherwise reads without pause from `openAt`
// into the first burst: the changes inside the stall show at its end (an even number of them not
// at all). The stall is the capture's longest gap when a change is recorded at its end or later,
// and its longest span when a change shows at its end.
EdgeCapture RecordedWithStall(const std::vector<double>& changes, std::int64_t frequency,
                              double stallAt, double stall, double openAt = 0.3) {
  const capture::Reads reads{OpenAt(changes, openAt), 0, {{changes[0] + stallAt, stall}}};
  return capture::Record(changes, {frequency, kCellZero}, reads).capture;
}

// A machine that stops reading for a quarter bit period can move a change past a sampling point.
// Remotes a few per cent off, stalls anywhere in the frame: a stall up to a sixth of the frame's
// bit period leaves the key readable, and so does one up to a quarter in which the line did not
// change; a change inside a stall longer than 3/16, or a stall longer than a quarter before a
// recorded change, never gives a word; and no stall ever gives another key's. The first case's
// stall made a 2.1 % fast remote's forward (0x2812) read as next entry (0x0812). The 3/16 and the
// quarter are the expectation (the reader's kLongestSpan and kLongestGap), written out by hand.
TEST(FrameReaderTest, AFrameReadAcrossALongGapGivesNoWordAndAShortGapDoesNotMatter) {
  const FrameReading misread =
      ReadFrame(RecordedWithStall(rc5::LineChanges(rc5::BitsForWord(0x2812, false), kCell * 0.979),
                                  10000000, 18579e-6, 1155e-6, 0.03));
  EXPECT_EQ(misread.word, std::nullopt);
  EXPECT_TRUE(misread.gapTooLong);
  EXPECT_TRUE(misread.fixed.word == CodeWord{0x0812} || misread.fitted.word == CodeWord{0x0812})
      << "the fixture no longer shows the misread";

  std::mt19937 random(11);
  std::uniform_real_distribution<double> where(0, 0.024);
  int quietStalls = 0, looseStalls = 0;
  for (double clockPercent : {-5.0, -2.0, 0.0, 2.0, 5.0}) {
    const double period = kCell * (1 + clockPercent / 100);
    const double ticksPerPeriod = period * 10000000;
    for (const ExpectedKey& key : kExpectedKeys) {
      const CodeWord word = key.word;
      const auto changes = rc5::LineChanges(rc5::BitsForWord(word, true), period);
      for (int n = 0; n < 40; ++n) {
        const double at = where(random);
        SCOPED_TRACE(testing::Message() << "word " << word << " clock " << clockPercent
                                        << " % stall at " << at * 1e6 << " us");
        EXPECT_EQ(ReadFrame(RecordedWithStall(changes, 10000000, at, period / 6)).word,
                  std::optional<CodeWord>(word));
        const EdgeCapture quiet = RecordedWithStall(changes, 10000000, at, period * 0.24);
        if (quiet.longestSpan == 0) {
          ++quietStalls;
          EXPECT_EQ(ReadFrame(quiet).word, std::optional<CodeWord>(word))
              << "a stall without a change in it";
        }
        const EdgeCapture longGap =
            RecordedWithStall(changes, 10000000, at, period * 3 / 16 * (1.1 + n % 6));
        const FrameReading reading = ReadFrame(longGap);
        EXPECT_TRUE(!reading.word || *reading.word == word) << "another key's word";
        const bool tooLoose = longGap.longestSpan > ticksPerPeriod * 3 / 16 ||
                              longGap.longestGap > ticksPerPeriod / 4;
        looseStalls += tooLoose;
        EXPECT_TRUE(!tooLoose || !reading.word) << "a word read across the gap";
      }
    }
  }
  EXPECT_GT(quietStalls, 100) << "too few stalls fell in a pause or a burst to show anything";
  EXPECT_GT(looseStalls, 1000) << "too few stalls were long enough to drop a word";
}

// A gap of exactly a quarter of the measured bit period does not exceed it, nor does a span of
// exactly 3/16: the word stays, and a tick more drops it. A frame on the nominal clock lies on its
// fitted grid exactly where a half-bit is a whole number of ticks: at 10 MHz the bit period is
// 17780 ticks, its quarter 4445; at 8 MHz it is 14224 ticks, and 3/16 of it a whole 2667 (of
// the whole-MHz rates up to 10 MHz, the only one). Worked out by hand, the expectation.
TEST(FrameReaderTest, AGapOfAQuarterAndASpanOf3_16BitPeriodKeepTheWord) {
  struct Case {
    std::int64_t frequency;
    std::int64_t gap;
    std::int64_t span;
    bool gapTooLong;
    bool spanTooLong;
  };
  const Case cases[] = {
      {10000000, 4445, 0, false, false},
      {10000000, 4446, 0, true, false},
      {8000000, 0, 2667, false, false},
      {8000000, 0, 2668, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz, gap " << c.gap << ", span " << c.span);
    EdgeCapture capture = Recorded(rc5::LineChanges(rc5::BitsForWord(0x2712, false)), c.frequency);
    capture.longestGap = c.gap;
    capture.longestSpan = c.span;
    const FrameReading reading = ReadFrame(capture);
    ASSERT_EQ(reading.clockError, 0) << "the fixture no longer lies on its grid exactly";
    EXPECT_EQ(reading.word.has_value(), !c.gapTooLong && !c.spanTooLong);
    EXPECT_EQ(reading.gapTooLong, c.gapTooLong);
    EXPECT_EQ(reading.spanTooLong, c.spanTooLong);
  }
}

// A first reading confirmed with its changes within an eighth of a half-bit of its frame (root
// mean square; 1111.25 ticks at 10 MHz) is taken as it is; further off, the second reading is
// tried, and when that finds no grid the first reading's word stands. The frame's starts lie on
// the nominal grid; its burst ends after the first are moved by D, alternately later and
// earlier, from the second one on. The distance worked out by hand: for 0x2712 the ten moved
// ends cancel out in the lengthening, and of its 21 recorded changes they alone are off, by D:
// D x sqrt(10 / 21). A frame of ones (toggle 1) has 13 ends to move, 7 later and 6 earlier: the
// lengthening is D / 14, its 14 ends lie D / 14, 13 D / 14 and 15 D / 14 off, and with its 13
// starts: D x sqrt((1 + 7 x 169 + 6 x 225) / (196 x 27)). Three short bursts after it, inside
// the window, make 16 starts, more than a frame and the two the second reading may leave out.
TEST(FrameReaderTest, AFirstReadingOffItsFrameIsWeighedAgainstTheSecond) {
  struct Case {
    const char* name;
    CodeWord word;
    bool toggle;
    double ends;  // D, in seconds
    int burstsAfter;
    double misfit;  // in ticks at 10 MHz
    ReadingFault secondReading;
  };
  const Case cases[] = {
      {"0x2712, ends 150 us off", 0x2712, false, 150e-6, 0, 1500 * std::sqrt(10.0 / 21),
       ReadingFault::NotTried},
      {"0x2712, ends 170 us off", 0x2712, false, 170e-6, 0, 1700 * std::sqrt(10.0 / 21),
       ReadingFault::None},
      {"frame of ones, ends 180 us off, bursts after it", 0x3FFA, true, 180e-6, 3,
       1800 * std::sqrt(2534.0 / 5292), ReadingFault::NoGrid},
  };
  for (const Case& c : cases) {
    auto changes = rc5::LineChanges(rc5::BitsForWord(c.word, c.toggle));
    for (std::size_t i = 3; i < changes.size(); i += 2) changes[i] += i % 4 == 3 ? c.ends : -c.ends;
    // A tenth of a cell each, a tenth apart, from 14.3 cells: after the frame's end and its
    // quarter-period tolerance (14.25 cells), before the window closes (past 15 cells).
    for (int n = 0; n < c.burstsAfter; ++n) {
      changes.push_back((14.3 + 0.2 * n) * kCell);
      changes.push_back((14.4 + 0.2 * n) * kCell);
    }
    const FrameReading reading = ReadFrame(Recorded(changes, 10000000, 0.9));
    EXPECT_EQ(reading.word, std::optional<CodeWord>(c.word)) << c.name;
    EXPECT_EQ(reading.fixed.fault, ReadingFault::None) << c.name;
    EXPECT_NEAR(reading.fixed.misfit, c.misfit, 1) << c.name;
    EXPECT_EQ(reading.fitted.fault, c.secondReading) << c.name;
  }
}

// A remote whose bit period is not RC-5's is named with the period its burst starts fit, up to
// 20 % off and a little past: the search takes the whole half-bits the starts' span holds at 20 %
// fast, and one more, so a frame 21 % fast (24 half-bits of 0.79) is named as such. 0x2AAA
// (toggle 0) has its starts four half-bits apart: from a remote 15 % fast they fit that period
// and, as cleanly, steps of three at a period 4/3 as long, 0.85 x 4/3 = 1.133. Of two clean fits
// the one nearer the standard is named: 13.3 % slow. 0x2492 (toggle 0) has its starts three
// half-bits apart, and from a remote 18 % slow the window holds eight of them, slots 3 to 24. They
// fit steps of four at 3/4 of the period as cleanly, 1.18 x 3/4 = 0.885, nearer the standard, but
// eight starts four half-bits apart would span 28 half-bits, more than a frame's (24): the search
// counts the half-bits up to the last start, and names 18 % slow.
TEST(FrameReaderTest, ABitPeriodFarOffIsNamed) {
  struct Case {
    CodeWord word;
    double clock;
    double named;  // the clock error named
  };
  const Case cases[] = {{0x2712, 0.18, 0.18},
                        {0x2712, -0.21, -0.21},
                        {0x2AAA, -0.15, 0.85 * 4 / 3 - 1},
                        {0x2492, 0.18, 0.18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "word 0x" << c.word << std::dec << " clock " << c.clock);
    std::mt19937 random(1);
    const auto capture = Recorded(Changes(c.word, false, {c.clock, 0, 0}, random), 10000000, 0.1);
    const FrameReading reading = ReadFrame(capture);
    EXPECT_EQ(reading.word, std::nullopt);
    EXPECT_EQ(reading.fitted.fault, ReadingFault::PeriodNotRc5);
    EXPECT_NEAR(reading.fitted.bitPeriod / 10000000, kCell * (1 + c.named), 20e-6);
    EXPECT_NEAR(reading.clockError, c.named, 0.01);
  }
}

// A frame whose cell has lost its burst, from a receiver that lengthens every burst: the first
// reading names that cell, no burst in either half. So does the second when the starts before the
// loss fit a grid: 0x2AAA (toggle 0) has its starts four half-bits apart, and losing cell 9's
// burst (which runs on through cell 10's first half) leaves four on the remote's grid before the
// gap of eight, the fewest a fit takes. Its reading then reports the lengthening it sampled with,
// the mean lateness of every recorded burst end, the first one and the frame's last included:
// each is 300 us late (3000 ticks at 10 MHz) but the last, 650 us, still nearer the frame's end
// than the slot after it once moved back by the first end's 300 us; of 0x2AAA's eight ends the
// lost burst takes one, so the mean is (6 x 3000 + 6500) / 7 = 3500 ticks. 0x2712 losing cell 6's
// burst leaves irregular starts on every side of the gap, read on some other grid or none: the
// second reading is only known to fail.
TEST(FrameReaderTest, ACellWithoutBurstIsNamedByBothReadings) {
  struct Case {
    const char* name;
    CodeWord word;  // toggle 0
    int cell;       // the cell whose burst is lost
    bool fittedNamesTheCell;
  };
  const Case cases[] = {
      {"0x2712 without cell 6's burst", 0x2712, 6, false},
      {"0x2AAA without cell 9's burst", 0x2AAA, 9, true},
  };
  for (const Case& c : cases) {
    auto changes = rc5::LineChanges(rc5::BitsForWord(c.word, false));
    for (std::size_t i = 1; i < changes.size(); i += 2) changes[i] += 300e-6;
    changes.back() += 350e-6;
    // The cell's burst starts after the cell begins, the first change to do so; its end follows.
    const auto start = std::find_if(changes.begin(), changes.end(),
                                    [&](double t) { return t > (c.cell - 0.1) * kCell; });
    changes.erase(start, start + 2);
    const FrameReading reading = ReadFrame(Recorded(changes, 10000000));
    EXPECT_EQ(reading.word, std::nullopt) << c.name;
    EXPECT_EQ(reading.fixed.fault, ReadingFault::BadCell) << c.name;
    EXPECT_EQ(reading.fixed.cell, c.cell) << c.name;
    EXPECT_EQ(reading.fixed.levels, 0) << c.name;
    if (c.fittedNamesTheCell) {
      EXPECT_EQ(reading.fitted.fault, ReadingFault::BadCell) << c.name;
      EXPECT_EQ(reading.fitted.cell, c.cell) << c.name;
      EXPECT_EQ(reading.fitted.levels, 0) << c.name;
      EXPECT_NEAR(reading.fitted.bitPeriod, 17780, 1) << c.name;
      EXPECT_NEAR(reading.fitted.lengthening, 3500, 1) << c.name;
    } else {
      EXPECT_NE(reading.fitted.fault, ReadingFault::None) << c.name;
      EXPECT_NE(reading.fitted.fault, ReadingFault::NotTried) << c.name;
    }
  }
}

// A short burst in a long pause, or a short dropout in a long burst, clear of the samples: the
// first reading reads the frame, which the change keeps from being confirmed, and names the burst
// that starts where the frame has none on the grid it was read with (the nominal one from the
// start time), where every other start of the frame lies on its slot.
TEST(FrameReaderTest, AnUnexpectedBurstIsPlacedInTheFrame) {
  struct Case {
    const char* name;
    double from, to;  // the two changes added, in cells from cell 0 (the frame is 0x2712)
    double burstAt;   // the unexpected burst's start, in cells
    // Moves cell 3's burst start (its first half) this much later, in seconds, before recording.
    double cell3Late;
    std::int64_t frequency = 10000000;
  };
  const Case cases[] = {
      // From the middle of cell 3 (a 0) to the middle of cell 4 (a 1): samples at 3.75 and 4.25.
      {"a burst in the pause of cells 3 and 4", 3.85, 3.95, 3.85, 0},
      // At 10 MHz a quarter bit period is 4445 ticks, the nominal half-bit 8890: cell 3's start,
      // exactly that late, lies on the edge of its slot's tolerance, still its counterpart. It
      // falls on cell 3's first sample, which counts a change at its very tick as happened.
      {"a burst after a start exactly a quarter bit period late", 3.85, 3.95, 3.85, kCell / 4},
      // From the middle of cell 10 (a 1) to the middle of cell 11 (a 0): samples at 10.75 and
      // 11.25. The burst that starts again after the dropout is the unexpected one.
      {"a dropout in the burst of cells 10 and 11", 10.9, 11.0, 11.0, 0},
      // A change later than the frame's end (14 cells) by more than a quarter bit period is after
      // the frame; one exactly that late, at 14.25 cells (253365 ticks), is still in it.
      {"a burst exactly a quarter bit period after the frame's end", 14.25, 14.35, 14.25, 0},
      // At 8 MHz the bit period is 14224 ticks, a sixteenth of it 889: a burst exactly that long
      // (from 55118 ticks to 56007) is not a spike, which is shorter.
      {"a burst of exactly a sixteenth of a bit period", 3.875, 3.9375, 3.875, 0, 8000000},
  };
  for (const Case& c : cases) {
    auto changes = rc5::LineChanges(rc5::BitsForWord(0x2712, false));
    *Nearest(changes, 3 * kCell) += c.cell3Late;
    changes.push_back(c.from * kCell);
    changes.push_back(c.to * kCell);
    std::sort(changes.begin(), changes.end());
    const FrameReading reading = ReadFrame(Recorded(changes, c.frequency));
    EXPECT_EQ(reading.word, std::nullopt) << c.name;
    EXPECT_EQ(reading.fixed.word, std::optional<CodeWord>(0x2712))
        << c.name << ": the samples miss the change";
    EXPECT_EQ(reading.fixed.fault, ReadingFault::UnexpectedBurst) << c.name;
    EXPECT_NEAR(reading.fixed.at / c.frequency, c.burstAt * kCell, 2e-6) << c.name;
  }
}

// Captures that hold nothing to read, or values no counter gives: nothing, no clock measured,
// and the second reading is not tried, unless the capture holds a change to try it on.
TEST(FrameReaderTest, CapturesWithoutAFrameGiveNothing) {
  struct Case {
    const char* name;
    void (*make)(EdgeCapture&);
    ReadingFault secondReading;
  };
  const Case cases[] = {
      {"no records", [](EdgeCapture& c) { c.frequency = 10000000; }, ReadingFault::NotTried},
      {"one record",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 1;
       },
       ReadingFault::NotTried},
      {"frequency 0", [](EdgeCapture& c) { c.edgeCount = 30; }, ReadingFault::NotTried},
      {"255 records",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 255;
       },
       ReadingFault::NotTried},
      {"times too far apart for a double",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 20;
         for (int i = 0; i < 25; ++i) {
           c.edgeTimes[i] = std::numeric_limits<std::int64_t>::min() + i * (1LL << 58);
         }
       },
       ReadingFault::NotTried},
      {"times out of order",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 20;
         for (int i = 0; i < 20; ++i) c.edgeTimes[i] = 1000000 - i * 5000;
         c.startTime = c.edgeTimes[0];
       },
       ReadingFault::NotTried},
      // One change, the end of the first burst: no burst start to fit.
      {"one change",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 2;
         c.edgeTimes[1] = 17780;
       },
       ReadingFault::NoGrid},
      {"one time a tick before the previous one",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 20;
         for (int i = 0; i < 20; ++i) c.edgeTimes[i] = 1000000 + i * 5000;
         c.edgeTimes[5] = c.edgeTimes[4] - 1;
         c.startTime = c.edgeTimes[0];
       },
       ReadingFault::NotTried},
      // A spike of 1 us and nothing else: no change is left once it is dropped.
      {"a spike alone",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 3;
         c.edgeTimes[1] = 17780;
         c.edgeTimes[2] = 17790;
       },
       ReadingFault::NotTried},
      // Offsets up to 2^52 ticks hold exactly in a double: a capture that far apart is read.
      // Its one change, the first burst's end, leaves no burst start to fit.
      {"a start time 2^52 ticks before the first change",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 2;
         c.edgeTimes[1] = 17780;
         c.startTime = 17780 - (1LL << 52);
       },
       ReadingFault::NoGrid},
      {"a start time 2^52 ticks after the first change",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 2;
         c.edgeTimes[1] = 17780;
         c.startTime = 17780 + (1LL << 52);
       },
       ReadingFault::NoGrid},
      // The second change 2^52 ticks after the first: a burst start, alone.
      {"a change 2^52 ticks after the first",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeCount = 3;
         c.edgeTimes[1] = 17780;
         c.edgeTimes[2] = 17780 + (1LL << 52);
       },
       ReadingFault::NoGrid},
      // 0x2712 drawn in spikes of 50 us after a first burst: each cell's at the sample that must
      // find its burst, a quarter (a 0) or three quarters (a 1) into it. The first reading reads
      // the word; with the spikes dropped, one change is left, the first burst's end.
      {"a frame drawn in spikes",
       [](EdgeCapture& c) {
         c.frequency = 10000000;
         c.edgeTimes[0] = 12000;
         c.edgeTimes[1] = 17780;
         for (int bit = 1; bit <= 13; ++bit) {
           const std::int64_t sample = bit * 17780 + ((0x2712 >> bit) & 1 ? 13335 : 4445);
           c.edgeTimes[2 * bit] = sample - 200;
           c.edgeTimes[2 * bit + 1] = sample + 300;
         }
         c.edgeCount = 28;
         ASSERT_EQ(DecodeFrame(c), std::optional<CodeWord>(0x2712)) << "the spikes read no word";
       },
       ReadingFault::NoGrid},
      // 64 records at one instant: the glitch pairs leave one change, the end of a burst, and
      // no burst start to fit.
      {"largest frequency",
       [](EdgeCapture& c) {
         c.frequency = std::numeric_limits<std::int64_t>::max();
         c.edgeCount = 64;
       },
       ReadingFault::NoGrid},
  };
  for (const Case& c : cases) {
    EdgeCapture capture;
    c.make(capture);
    const FrameReading reading = ReadFrame(capture);
    EXPECT_EQ(reading.word, std::nullopt) << c.name;
    EXPECT_EQ(reading.source, FrameSource::None) << c.name;
    EXPECT_EQ(reading.fitted.fault, c.secondReading) << c.name;
    EXPECT_EQ(reading.clockError, 0) << c.name;
  }
}

}  // namespace
}  // namespace kestrix
