#include "FrameReferee.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "CaseNames.h"

namespace kestrix::simcard {
namespace {

// The numbers here are worked out by hand from the reader's limits (3/16 for kLongestSpan, a
// quarter for kLongestGap, 1.25 for kGapHorizon) and the card's margins: they are the expectation,
// and stay written out rather than built from the constants they check.
//
// Every case counts at 10 MHz: a tick is 0.1 us, 10 us of read allowance are 100 ticks, the 2 ms a
// verdict waits for reads on their way are 20000 and the reader's window 250000. The reader's
// horizon is 1.25 nominal bit periods (17780 ticks): 22225.
constexpr std::int64_t kFrequency = 10000000;

// A frame as played: its changes from its first burst's start, and its bit period, 1.6 ms (a
// remote 10 % fast), which gives round allowances: span 16000 * 3/16 * 0.98 - 100 = 2840, gap
// 16000 / 4 * 0.98 - 100 = 3820. A read's gap counts while its previous sample lies within the
// horizon and a quarter bit period (4000) of the span's end: 26225 after it.
struct Frame {
  std::vector<std::int64_t> changes;
  double bitPeriod;
};

// Bursts [0, 8000), [16000, 32000) and [40000, 56000): the shortest interval is 8000, and a gap
// between two samples may be 4000. The span ends at the last change: gaps count up to a previous
// sample at 56000 + 26225 = 82225.
const Frame kFrame{{0, 8000, 16000, 32000, 40000, 56000}, 16000};
// The same frame from a receiver that lengthens every burst by 600 us: pauses of 2000, and a gap
// between two samples may be 1000.
const Frame kLengthened{{0, 14000, 16000, 38000, 40000, 62000}, 16000};
// A frame that outlasts the window, as a slow remote's can: 34 changes 8000 apart, the last at
// 264000. Read from 1010 on, the span ends at the window's earliest close, 1010 + 250000 - 100 =
// 250910.
const Frame kLong = [] {
  Frame frame{{}, 16000};
  for (std::int64_t change = 0; change <= 264000; change += 8000) frame.changes.push_back(change);
  return frame;
}();

constexpr std::int64_t kSignal = 500;

// Reads at from, from + step, ... up to to.
struct Run {
  std::int64_t from, to, step;
};

std::vector<std::int64_t> Polled(std::initializer_list<Run> runs) {
  std::vector<std::int64_t> reads;
  for (const Run& run : runs) {
    for (std::int64_t tick = run.from; tick <= run.to; tick += run.step) reads.push_back(tick);
  }
  return reads;
}

// A reader back to back, a read every 2 us. From 1010 on, the read 10 ticks after each change of
// kFrame sees it and the next comes 20 later, so a change's span bound is 20 + 20 + 20 = 60, a
// read's gap bound 40 and a sample gap 20. Its window closes at 251010 at the latest: the read at
// 251030 is its final one, and gives the verdict.
constexpr std::int64_t kStep = 20;

struct ReadCase {
  const char* name;
  const Frame* frame;
  std::vector<std::int64_t> reads;
  // 0: the reads give the verdict. Else the verdict waits for this Settle time and not a tick less.
  std::int64_t settledAt;
  FrameVerdict verdict;
  long counted;  // reads counted
  std::int64_t longestSpan, longestGap, longestSampleGap;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class FrameRefereeReadTest : public ::testing::TestWithParam<ReadCase> {};

// Reads sampled at exact ticks get the verdict and measures worked out from the rules.
TEST_P(FrameRefereeReadTest, GivesTheVerdictOfItsRules) {
  const ReadCase& c = GetParam();
  FrameReferee referee(c.frame->changes, c.frame->bitPeriod, kFrequency);
  referee.Signal(kSignal);
  for (std::int64_t tick : c.reads) referee.Read(tick);
  if (c.settledAt != 0) {
    EXPECT_EQ(referee.Verdict(), FrameVerdict::Pending);
    referee.Settle(c.settledAt - 1);
    EXPECT_EQ(referee.Verdict(), FrameVerdict::Pending);
    referee.Settle(c.settledAt);
  }
  EXPECT_EQ(referee.Verdict(), c.verdict);
  // Nothing later changes a verdict.
  referee.Settle(c.reads.empty() ? 1000000 : c.reads.back() + 1000000);
  EXPECT_EQ(referee.Verdict(), c.verdict);
  const RefereeMeasures& measures = referee.Measures();
  EXPECT_EQ(measures.reads, c.counted);
  EXPECT_EQ(measures.longestSpan, c.longestSpan);
  EXPECT_EQ(measures.longestGap, c.longestGap);
  EXPECT_EQ(measures.longestSampleGap, c.longestSampleGap);
}

using V = FrameVerdict;

INSTANTIATE_TEST_SUITE_P(
    Reads, FrameRefereeReadTest,
    ::testing::Values(
        // The last change (56000) is seen by the read at 56010 and bounded by the read at 56030;
        // the reads go on to the final one at 251030, which gives the verdict.
        ReadCase{"BackToBack", &kFrame, Polled({{1010, 251030, kStep}}), 0, V::ReadInFull, 12502,
                 60, 40, 20},
        // A stall of 3800 mid-pause (34010 to 37810): the reads on either side have the gap bound
        // 37810 - 33990 = 37830 - 34010 = 3820, the allowance, and the changes' spans stay 60.
        ReadCase{"StallMidPauseAtTheGapAllowance", &kFrame,
                 Polled({{1010, 34010, kStep}, {37810, 251030, kStep}}), 0, V::ReadInFull, 12313,
                 60, 3820, 3800},
        // One tick longer: 37811 - 33990 = 3821 is over, and the read at 37811 settles it.
        ReadCase{"StallMidPauseOneTickOverTheGapAllowance", &kFrame,
                 Polled({{1010, 34010, kStep}, {37811, 60011, kStep}}), 0, V::ReadGap, 1652, 60,
                 3821, 3801},
        // A stall of 3000 mid-pause is harmless: gap bounds 3020, spans 60.
        ReadCase{"StallOf300UsMidPause", &kFrame,
                 Polled({{1010, 11010, kStep}, {14010, 251030, kStep}}), 0, V::ReadInFull, 12353,
                 60, 3020, 3000},
        // The same stall between the sample at 15990 and its stamp, just before the change at
        // 16000: the read at 18990 sees it, and its span bound 19010 - 15970 = 3040 is over 2840
        // while the gap bounds (18990 - 15970, 19010 - 15990) stay 3020.
        ReadCase{"StallAfterTheSampleBeforeAChange", &kFrame,
                 Polled({{1010, 15990, kStep}, {18990, 60010, kStep}}), 0, V::ReadGap, 752, 3040,
                 3020, 3000},
        // The stall between the sample that saw the change (16010) and its stamp shows only in
        // the next sample: span bound 19010 - 15970 = 3040.
        ReadCase{"StallAfterTheSampleThatSawAChange", &kFrame,
                 Polled({{1010, 16010, kStep}, {19010, 60010, kStep}}), 0, V::ReadGap, 752, 3040,
                 3020, 3000},
        // A stall before a change whose span bound is the allowance: 18810 - 15970 = 2840.
        ReadCase{"SpanAtTheAllowance", &kFrame,
                 Polled({{1010, 15990, kStep}, {18790, 251030, kStep}}), 0, V::ReadInFull, 12363,
                 2840, 2820, 2800},
        // One tick longer: 18811 - 15970 = 2841, settled by the read at 18811.
        ReadCase{"SpanOneTickOverTheAllowance", &kFrame,
                 Polled({{1010, 15990, kStep}, {18791, 60011, kStep}}), 0, V::ReadGap, 752, 2841,
                 2821, 2801},
        // Nothing read from 15990 to 32010: the burst from 16000 to 32000 was never seen. Sample
        // gap 16020, gap bound 32010 - 15970 = 16040.
        ReadCase{"StallHidesAWholeBurst", &kFrame,
                 Polled({{1010, 15990, kStep}, {32010, 60010, kStep}}), 0, V::ReadGap, 751, 60,
                 16040, 16020},
        // With lengthened bursts a stall within every bound but the sample gap's hides a pause:
        // nothing read from 13990 to 16010 (sample gap 2020, gap bound 2040); no span yet.
        ReadCase{"StallHidesAWholeShortPause", &kLengthened,
                 Polled({{1010, 13990, kStep}, {16010, 66010, kStep}}), 0, V::ReadGap, 651, 0, 2040,
                 2020},
        // A sample gap of half the shortest pause, 1000, mid-burst: gap bounds 1020.
        ReadCase{"SampleGapAtTheAllowance", &kLengthened,
                 Polled({{1010, 25010, kStep}, {26010, 251030, kStep}}), 0, V::ReadInFull, 12453,
                 60, 1020, 1000},
        ReadCase{"SampleGapOneTickOverTheAllowance", &kLengthened,
                 Polled({{1010, 25010, kStep}, {26011, 66011, kStep}}), 0, V::ReadGap, 1202, 60,
                 1021, 1001},
        // The gate read's gap counts: the first sample at 4811 and the next at 4831 give read 1
        // the gap bound 4831 - 1010 = 3821.
        ReadCase{"StallAfterTheGateRead", &kFrame, Polled({{1010, 1010, 1}, {4811, 60011, kStep}}),
                 0, V::ReadGap, 3, 0, 3821, 3801},
        ReadCase{"GateReadAfterTheFirstBurst", &kFrame, Polled({{8010, 60010, kStep}}), 0,
                 V::ReadLate, 1, 0, 0, 0},
        ReadCase{"FirstSampleAfterTheFirstBurst", &kFrame,
                 Polled({{7010, 7010, 1}, {8010, 60010, kStep}}), 0, V::ReadLate, 2, 0, 0, 0},
        // A sample at the first burst's end sees the pause.
        ReadCase{"FirstSampleAtTheFirstBurstsEnd", &kFrame,
                 Polled({{7990, 7990, 1}, {8000, 60000, kStep}}), 0, V::ReadLate, 2, 0, 0, 0},
        // Gate at 7960, first sample at 7980, and the read at 8000 sees the first change: its span
        // bound 8020 - 7960 = 60 runs from the gate read. Every change falls on a read from then
        // on. The window closes at 257960 at the latest: the read at 257980 is the final one.
        ReadCase{"FirstSampleJustInTheFirstBurst", &kFrame, Polled({{7960, 257980, kStep}}), 0,
                 V::ReadInFull, 12502, 60, 40, 20},
        // A read at a change's very tick sees it: the change at 16000 is seen by the read there,
        // two reads after a stall (12990 to 15980), so its span bound is 16020 - 12990 = 3030.
        ReadCase{"ReadAtAChangesTickSeesIt", &kFrame,
                 Polled({{1010, 12990, kStep}, {15980, 60000, kStep}}), 0, V::ReadGap, 603, 3030,
                 3010, 2990},
        // The gate read alone: 2 ms after the first burst's end, the frame was read late.
        ReadCase{"OnlyTheGateRead", &kFrame, Polled({{1010, 1010, 1}}), 28000, V::ReadLate, 1, 0, 0,
                 0},
        // Reads sampled before the signal are not the frame's: none counted, and 2 ms after the
        // first burst's end (8000 + 20000) the frame was read late.
        ReadCase{"OnlyReadsBeforeTheSignal", &kFrame, Polled({{100, 480, kStep}}), 28000,
                 V::ReadLate, 0, 0, 0, 0},
        // Nothing read after 50010: 2 ms after the last change (56000 + 20000) it went unread.
        ReadCase{"ReadsStopBeforeTheLastChange", &kFrame, Polled({{1010, 50010, kStep}}), 76000,
                 V::ReadGap, 2451, 60, 40, 20},
        // The read at 56010 saw the last change and none came after it. 2 ms after the window's
        // close (251010 + 20000) the reads have stopped: that read was the final one, whose
        // recorded change nothing bounds, or the next is held up past the close, which bounds
        // its gap by 251010 - 55990 = 195020.
        ReadCase{"NoReadAfterTheLastChange", &kFrame, Polled({{1010, 56010, kStep}}), 271010,
                 V::ReadGap, 2751, 60, 195020, 20},
        // It came after a stall: span bound 60010 - 55970 = 4040, gap bound 60010 - 55990 = 4020.
        ReadCase{"ReadAfterTheLastChangeStalled", &kFrame,
                 Polled({{1010, 56010, kStep}, {60010, 60010, 1}}), 0, V::ReadGap, 2752, 4040, 4020,
                 20},
        // Reads that stop at 60010, within the horizon after the last change: the next read may
        // yet come, stamped up to the window's close, 251010 - 59990 = 191020 after the read
        // before.
        ReadCase{"ReadsStopAfterTheLastChange", &kFrame, Polled({{1010, 60010, kStep}}), 271010,
                 V::ReadGap, 2951, 60, 191020, 20},
        // Reads that stop at the window's close (251010, not after it) had their final read
        // there, or the next one is held up past the close: its gap bound is
        // 251010 - 250990 = 20, and beyond the horizon it does not count anyway.
        ReadCase{"ReadsStopAtTheWindowsClose", &kFrame, Polled({{1010, 251010, kStep}}), 271010,
                 V::ReadInFull, 12501, 60, 40, 20},
        // A read more than 2 ms after that is another window's: it settles the frame first, and
        // is not counted.
        ReadCase{"AReadOfTheNextWindow", &kFrame,
                 Polled({{1010, 251010, kStep}, {300000, 300000, 1}}), 0, V::ReadInFull, 12501, 60,
                 40, 20},
        // A stall of 4000 after the last change, within the horizon: the read at 60010 has the
        // gap bound 64010 - 59990 = 4020, over 3820, though nothing changed.
        ReadCase{"StallAfterTheLastChange", &kFrame,
                 Polled({{1010, 60010, kStep}, {64010, 251030, kStep}}), 0, V::ReadGap, 2952, 60,
                 4020, 20},
        // The read at 82245, whose previous sample is 82225, the last that counts: its gap bound
        // 86245 - 82225 = 4020 is over, and the read at 86245 settles it.
        ReadCase{"StallWhoseGapBeginsAtTheLastSampleThatCounts", &kFrame,
                 Polled({{1010, 82210, kStep}, {82225, 82245, kStep}, {86245, 251025, kStep}}), 0,
                 V::ReadGap, 4064, 60, 4020, 20},
        // A tick later, the same stall's gap begins beyond it and counts for nothing; the read at
        // 82226 still counts, with 82246 - 82210 = 36. The final read is at 251026.
        ReadCase{"StallWhoseGapBeginsATickLater", &kFrame,
                 Polled({{1010, 82210, kStep}, {82226, 82246, kStep}, {86246, 251026, kStep}}), 0,
                 V::ReadInFull, 12303, 60, 40, 20},
        // The window cuts the slow frame short at 250910: the reads go on to the final one at
        // 251030, which sees no change (the next is at 256000).
        ReadCase{"WindowCutsASlowFrameShort", &kLong, Polled({{1010, 260010, kStep}}), 0,
                 V::ReadInFull, 12502, 60, 40, 20},
        // Reads that stop 1 ms before the window's end missed part of it: at 250910 + 20000.
        ReadCase{"ReadsStopBeforeTheWindowsEnd", &kLong, Polled({{1010, 240010, kStep}}), 270910,
                 V::ReadGap, 11951, 60, 40, 20},
        // The final read comes after a stall, at 251500: its own gap is the reader's to leave
        // out, and the read before it was stamped by the window's close, so its gap bound is
        // 251010 - 249990 = 1020. Sample gap 1490, within the span.
        ReadCase{"TheFinalReadsOwnStall", &kLong,
                 Polled({{1010, 250010, kStep}, {251500, 251500, 1}}), 0, V::ReadInFull, 12452, 60,
                 1020, 1490},
        // The final read sees the change at 256000: the reader counts its gap and the change's
        // span, and nothing bounds them.
        ReadCase{"TheFinalReadSeesAChange", &kLong,
                 Polled({{1010, 251010, kStep}, {256010, 256010, 1}}), 0, V::ReadGap, 12502, 60, 40,
                 20},
        // Reads that stop at 250950, past the span's end and before the window's close: the last
        // one was the final read, or the next is held up and the last one's gap bound is
        // 251010 - 250930 = 80.
        ReadCase{"TheFinalReadBeforeTheWindowsClose", &kLong, Polled({{1010, 250950, kStep}}),
                 271010, V::ReadInFull, 12498, 60, 80, 20},
        // A read sampled before the latest one counted is another reader's; left out, it changes
        // nothing of BackToBack.
        ReadCase{"AnEarlierSampleFromAnotherReader", &kFrame,
                 Polled({{1010, 40010, kStep}, {30000, 30000, 1}, {40030, 251030, kStep}}), 0,
                 V::ReadInFull, 12502, 60, 40, 20}),
    testing_support::ByCaseName());

struct AllowanceCase {
  const char* name;
  std::int64_t frequency;
  double bitPeriod;  // ticks
  std::int64_t span, gap;
};

void PrintTo(const AllowanceCase& c, std::ostream* out) { *out << c.name; }

class FrameRefereeAllowanceTest : public ::testing::TestWithParam<AllowanceCase> {};

// The allowances are 3/16 and 1/4 of the bit period as played, less 2 % for the reader's measure
// of the remote's clock (rounded to a tick), less 10 us (rounded up to a tick).
TEST_P(FrameRefereeAllowanceTest, StayBelowTheReadersLimits) {
  const AllowanceCase& c = GetParam();
  const FrameReferee referee({0, 1000, 2000, 3000}, c.bitPeriod, c.frequency);
  EXPECT_EQ(referee.SpanAllowed(), c.span);
  EXPECT_EQ(referee.GapAllowed(), c.gap);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, FrameRefereeAllowanceTest,
    ::testing::Values(
        AllowanceCase{"Fast10At10MHz", kFrequency, 16000, 2840, 3820},
        // 17780 * 0.18375 = 3267.075 -> 3267; 17780 * 0.245 = 4356.1 -> 4356; less 100.
        AllowanceCase{"OnClockAt10MHz", kFrequency, 17780, 3167, 4256},
        // The ACPI timer: 1.778 ms is 6364.43 ticks; 1169.46 -> 1169, 1559.29 -> 1559, and 10 us
        // are 35.8 ticks, 36 rounded up.
        AllowanceCase{"OnClockAt3579545Hz", 3579545, 0.001778 * 3579545, 1133, 1523}),
    testing_support::ByCaseName());

// Half the shortest burst or pause, as played.
TEST(FrameRefereeTest, AllowsASampleGapOfHalfTheShortestInterval) {
  EXPECT_EQ(FrameReferee(kFrame.changes, kFrame.bitPeriod, kFrequency).SampleGapAllowed(), 4000);
  EXPECT_EQ(FrameReferee(kLengthened.changes, kLengthened.bitPeriod, kFrequency).SampleGapAllowed(),
            1000);
  EXPECT_EQ(FrameReferee({0, 8000, 8999, 20000}, 16000, kFrequency).SampleGapAllowed(), 499);
}

}  // namespace
}  // namespace kestrix::simcard
