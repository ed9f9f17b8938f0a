#include "CaptureModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "FakeClock.h"
#include "FakeDevice.h"
#include "FakeSeams.h"
#include "Rc5Encoder.h"
#include "RecordingHost.h"
#include "RemoteCycle.h"

namespace kestrix {
namespace {

using capture::StallPlace;

const WindowRef kOwner = reinterpret_cast<WindowRef>(std::uintptr_t{0x0B0E});
const WindowRef kPlayer = reinterpret_cast<WindowRef>(std::uintptr_t{0x5150});
constexpr std::int64_t kCellZero = 36000LL * 10000000;  // where the frame's cell 0 starts
constexpr double kCell = rc5::kBitPeriodSeconds;
constexpr auto kBefore = StallPlace::BeforeSample;
constexpr auto kAfter = StallPlace::AfterSample;

// The fake counter, stepping from the start time as the model's reads do: the k-th Now() of a
// window returns the start time plus round(k x ticksPerRead) ticks, plus the stalls so far.
class ScheduledClock : public fakes::FakeClock {
 public:
  using FakeClock::FakeClock;

  void StartWindow(std::int64_t start, double ticksPerRead) {
    Set(start);
    start_ = start;
    ticksPerRead_ = ticksPerRead;
    reads_ = 0;
    SetStep(StepAfter(0));
  }

  // The window's start time, once the worker has taken it.
  std::int64_t Start() const { return start_; }

  std::int64_t Now() override {
    const std::int64_t now = FakeClock::Now();
    if (reads_ == 0) start_ = now;
    ++reads_;
    SetStep(StepAfter(reads_));
    return now;
  }

 private:
  std::int64_t StepAfter(std::int64_t read) const {
    const auto at = [this](std::int64_t k) {
      return std::llround(static_cast<double>(k) * ticksPerRead_);
    };
    return at(read + 1) - at(read);
  }

  double ticksPerRead_ = 1;
  std::int64_t reads_ = 0;
  std::int64_t start_ = 0;
};

// Records the capture the worker hands over.
struct CaptureList final : CaptureListener {
  void OnCapture(const EdgeCapture& capture, const FrameReading&, const PressDecision&) override {
    captures.push_back(capture);
  }
  std::vector<EdgeCapture> captures;
};

struct ModelCase {
  const char* name;
  std::vector<double> changes;  // seconds from the start of cell 0
  std::int64_t frequency;
  double open;    // seconds from the start of cell 0
  double period;  // seconds between reads
  std::vector<capture::Stall> stalls;
  bool taken;
  int records;
  // The changes the capture covers, when the window closes or the records fill up before the
  // last one; 0: all of them.
  std::size_t held;
  // Worked out by hand from the stalls and the read period, in ticks; 0: not worked out.
  std::int64_t gap;
  std::int64_t span;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

// Everything a capture holds, on one line, for comparing two.
std::string Describe(const EdgeCapture& capture) {
  std::string text = "frequency " + std::to_string(capture.frequency) + ", start " +
                     std::to_string(capture.startTime) + ", gap " +
                     std::to_string(capture.longestGap) + ", span " +
                     std::to_string(capture.longestSpan) + ", " +
                     std::to_string(capture.edgeCount) + " records:";
  for (int i = 0; i < capture.edgeCount && i < kMaxEdges; ++i) {
    text += " " + std::to_string(capture.edgeTimes[i]);
  }
  return text;
}

// The capture the real worker makes of the case's line: RemoteCycle with the fake device
// sampling the line at the start time for the gate read and at the counter's next value for every
// other read, as the model does; one window and then a wait that stops the run.
std::optional<EdgeCapture> WorkerCapture(const ModelCase& c) {
  fakes::CallLog log;
  ScheduledClock clock(c.frequency);
  fakes::FakeBoxes boxes{&log};
  fakes::FakeApartment apartment{&log};
  fakes::RecordingHost host{kPlayer, {1, 10, 3}, &log};
  std::atomic<bool> stop{false};
  const double f = static_cast<double>(c.frequency);
  auto startWindow = [&] {
    clock.StartWindow(kCellZero + std::llround(c.open * f), c.period * f);
    for (const capture::Stall& stall : c.stalls) {
      clock.StallOnce(kCellZero + std::llround(stall.at * f), std::llround(stall.length * f),
                      stall.place == kBefore ? fakes::FakeClock::Stall::BeforeSample
                                             : fakes::FakeClock::Stall::AfterSample);
    }
  };
  fakes::FakeDevice device(
      {{{},
        {},
        true,
        startWindow,
        [&clock, line = fakes::FrameLine(c.changes, c.frequency, kCellZero),
         loop = fakes::Sampled(clock, fakes::FrameLine(c.changes, c.frequency, kCellZero))](
            int read) -> std::optional<std::uint8_t> {
          return read == 0 ? line(clock.Start()) : loop(read);
        },
        -1},
       {{}, {}, false, [&] { stop = true; }, {}, -1}},
      &log);
  CaptureList listener;
  RemoteCycle worker(WorkerSeams{device, clock, boxes, apartment, host, &listener}, kOwner, stop);
  worker.Run();
  EXPECT_EQ(device.Failures(), std::vector<std::string>{});
  if (listener.captures.empty()) return std::nullopt;
  return listener.captures[0];
}

class CaptureModelTest : public testing::TestWithParam<ModelCase> {};

// The model and the real worker loop, on the same line, reads and stalls: the same capture to
// the tick (every record, the start time, the count, the longest gap and span), or both abandon
// the window.
TEST_P(CaptureModelTest, TheModelRecordsWhatTheWorkerRecords) {
  const ModelCase& c = GetParam();
  const std::optional<EdgeCapture> worker = WorkerCapture(c);
  const capture::Recording model =
      capture::Record(c.changes, {c.frequency, kCellZero}, {c.open, c.period, c.stalls});

  ASSERT_EQ(worker.has_value(), c.taken);
  ASSERT_EQ(model.taken, c.taken);
  if (!c.taken) return;
  EXPECT_EQ(Describe(model.capture), Describe(*worker));
  EXPECT_EQ(worker->edgeCount, c.records);
  EXPECT_EQ(model.held, c.held != 0 ? c.held : c.changes.size());
  if (c.gap != 0) {
    EXPECT_EQ(worker->longestGap, c.gap);
  }
  if (c.span != 0) {
    EXPECT_EQ(worker->longestSpan, c.span);
  }
}

// Volume up (8/16): bursts from 0.5 to 1, 1.5 to 2.5, 3 to 3.5, 4.5 to 5.5, 6 to 6.5 ... 13 to
// 13.5 bit periods, the last change at 24.003 ms.
std::vector<double> VolumeUp(double clockError = 0) {
  return rc5::LineChanges(rc5::BitsForFields(8, 16, false), kCell * (1 + clockError));
}

// A line changing every 30 us from 0 on: more changes than a capture holds.
std::vector<double> Noise() {
  std::vector<double> changes;
  for (int i = 0; i < 100; ++i) changes.push_back(i * 30e-6);
  return changes;
}

// The window opens 40 us into the first burst; reads every 10 us at 10 MHz (100 ticks): with no
// stall the longest gap is one step and the longest span two. A stall of L adds L to one step, and
// to the span of a change it hides, wherever in the read it falls.
constexpr double kOpen = 0.5 * kCell + 40e-6;
constexpr double kStep = 10e-6;

INSTANTIATE_TEST_SUITE_P(
    Windows, CaptureModelTest,
    testing::Values(
        ModelCase{"NoStall", VolumeUp(), 10000000, kOpen, kStep, {}, true, 22, 0, 100, 200},
        // In the pause from 3.5 to 4.5 bit periods.
        ModelCase{"MidPauseBeforeSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4 * kCell - 200e-6, 400e-6, kBefore}},
                  true,
                  22,
                  0,
                  4100,
                  200},
        ModelCase{"MidPauseAfterSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4 * kCell - 200e-6, 400e-6, kAfter}},
                  true,
                  22,
                  0,
                  4100,
                  200},
        // Over the burst start at 4.5 bit periods.
        ModelCase{"OverAChangeBeforeSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4.5 * kCell - 150e-6, 300e-6, kBefore}},
                  true,
                  22,
                  0,
                  3100,
                  3200},
        ModelCase{"OverAChangeAfterSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4.5 * kCell - 150e-6, 300e-6, kAfter}},
                  true,
                  22,
                  0,
                  3100,
                  3200},
        // The read before the change samples the line and is stamped 320 us later: the change
        // shows at the read after, one step after a short gap.
        ModelCase{"BetweenASampleAndItsStampBeforeAChange",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4.5 * kCell - 100e-6, 320e-6, kAfter}},
                  true,
                  22,
                  0,
                  3300,
                  3400},
        // Due at the first loop read, after the gate read: a stall before the sample moves the
        // gate read's sample too, still inside the first burst.
        ModelCase{"BetweenTheGateAndTheFirstSampleBeforeSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{kOpen + 5e-6, 450e-6, kBefore}},
                  true,
                  22,
                  0,
                  4600,
                  200},
        ModelCase{"BetweenTheGateAndTheFirstSampleAfterSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{kOpen + 5e-6, 450e-6, kAfter}},
                  true,
                  22,
                  0,
                  4600,
                  200},
        // The first loop read samples the burst and is stamped after its end (849 us after the
        // opening): the burst's end shows at the second, its span from the start time.
        ModelCase{"BetweenTheGateAndTheFirstSampleOverTheFirstChange",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{kOpen + 5e-6, 900e-6, kAfter}},
                  true,
                  22,
                  0,
                  9100,
                  9200},
        // The gate read samples the burst, the first loop read only after a stall in which the
        // burst ended (849 us after the opening): record 0 is a pause, and the next burst's start
        // is record 1.
        ModelCase{"BetweenTheGateAndTheFirstSampleOverTheFirstBurstsEnd",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{kOpen + 5e-6, 900e-6, kBefore}},
                  true,
                  21,
                  0,
                  9100,
                  200},
        // The read due at 24.209 ms is stamped 2 ms later, past the window's end (25.929 ms): the
        // final read's gap, with nothing recorded, does not count.
        ModelCase{"AfterTheLastChange",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{0.0242, 2e-3, kBefore}},
                  true,
                  22,
                  0,
                  100,
                  200},
        // Mid-pause before the sample, over the burst start at 9.5 bit periods between a sample
        // and its stamp, and after the last change (recorded at 24.009 ms): the read due at
        // 24.109 ms is stamped 1 ms later, before the window's end, and its gap begins within the
        // horizon (2222.5 us), so it counts.
        ModelCase{"SeveralStalls",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{4 * kCell - 150e-6, 300e-6, kBefore},
                   {9.5 * kCell - 100e-6, 250e-6, kAfter},
                   {0.0241, 1e-3, kBefore}},
                  true,
                  22,
                  0,
                  10100,
                  2700},
        // 500 us at the read due at 24.509 ms, 500 us after the last record: a gap that could
        // have hidden a burst, wherever the stall falls in the read.
        ModelCase{"AfterTheLastChangeWithinTheHorizonBeforeSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{0.0245, 500e-6, kBefore}},
                  true,
                  22,
                  0,
                  5100,
                  200},
        ModelCase{"AfterTheLastChangeWithinTheHorizonAfterSample",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{0.0245, 500e-6, kAfter}},
                  true,
                  22,
                  0,
                  5100,
                  200},
        // A remote 5 % fast: its last change (22.803 ms) is recorded at 22.809 ms, the horizon
        // ends at 25.0315 ms. The read due at 25.039 ms is the last whose gap begins within it
        // (at 25.029 ms); the one due at 25.049 ms is the first whose gap begins beyond.
        ModelCase{"StallAtTheHorizonsLastRead",
                  VolumeUp(-0.05),
                  10000000,
                  kOpen,
                  kStep,
                  {{0.025035, 500e-6, kBefore}},
                  true,
                  22,
                  0,
                  5100,
                  200},
        ModelCase{"StallJustBeyondTheHorizon",
                  VolumeUp(-0.05),
                  10000000,
                  kOpen,
                  kStep,
                  {{0.025045, 500e-6, kBefore}},
                  true,
                  22,
                  0,
                  100,
                  200},
        // Over the last burst (13 to 13.5 bit periods): the capture ends with the burst before
        // it, recorded at 22.229 ms, and the gap of the read due at 23.019 ms counts.
        ModelCase{"HidingTheLastBurst",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{13 * kCell - 100e-6, 1200e-6, kBefore}},
                  true,
                  20,
                  0,
                  12100,
                  200},
        // Two stalls due at one read in the burst from 6 to 6.5 bit periods: its sample 200 us
        // late, its stamp 500 us late, after the burst's end, which the read after shows.
        ModelCase{"TwoStallsAtOneRead",
                  VolumeUp(),
                  10000000,
                  kOpen,
                  kStep,
                  {{6.25 * kCell, 200e-6, kBefore}, {6.25 * kCell + 100e-6, 300e-6, kAfter}},
                  true,
                  22,
                  0,
                  5100,
                  5200},
        // A remote 10 % slow: its last changes come after the window closes.
        ModelCase{"WindowClosesFirst",
                  VolumeUp(0.1),
                  10000000,
                  0.55 * kCell + 40e-6,
                  kStep,
                  {},
                  true,
                  21,
                  VolumeUp(0.1).size() - 1,
                  100,
                  200},
        // The window opens at 1.0179 ms and closes at 26.0179 ms. The read due at 26.0079 ms
        // samples after a stall of 500 us, past the window's end, and sees the last change
        // (26.4033 ms): the final read recorded it, and its gap counts as any before a change.
        ModelCase{"TheFinalReadRecordsTheLastChange",
                  VolumeUp(0.1),
                  10000000,
                  0.55 * kCell + 40e-6,
                  kStep,
                  {{0.026, 500e-6, kBefore}},
                  true,
                  22,
                  0,
                  5100,
                  5200},
        ModelCase{"SixtyFourRecords", Noise(), 10000000, 10e-6, kStep, {}, true, 64, 64, 100, 200},
        // 36 ticks a read at the ACPI timer's rate; a stall of 1074 ticks over a fast remote's
        // burst start at 4.5 bit periods.
        ModelCase{"FastRemoteAt3579545Hz",
                  VolumeUp(-0.05),
                  3579545,
                  kOpen,
                  36 / 3579545.0,
                  {{4.5 * kCell * 0.95 - 100e-6, 300e-6, kAfter}},
                  true,
                  22,
                  0,
                  1074 + 36,
                  1074 + 72},
        // Reads every 35.8 and 42.95 ticks: steps of whole ticks alternating.
        ModelCase{"FractionalReadPeriod",
                  VolumeUp(0.04),
                  3579545,
                  kOpen,
                  kStep,
                  {{4 * kCell - 100e-6, 200e-6, kBefore}, {9.5 * kCell - 100e-6, 300e-6, kAfter}},
                  true,
                  22,
                  0,
                  0,
                  0},
        ModelCase{"FractionalReadPeriodAt14318180Hz",
                  VolumeUp(-0.03),
                  14318180,
                  kOpen,
                  3e-6,
                  {{kOpen + 1e-6, 200e-6, kAfter}, {7 * kCell, 350e-6, kBefore}},
                  true,
                  22,
                  0,
                  0,
                  0},
        // Opened in the pause after the first burst: the gate read finds no burst.
        ModelCase{"AbandonedAfterTheFirstBurst",
                  VolumeUp(),
                  10000000,
                  kCell + 100e-6,
                  kStep,
                  {},
                  false,
                  0,
                  0,
                  0,
                  0}),
    testing_support::ByCaseName());

}  // namespace
}  // namespace kestrix
