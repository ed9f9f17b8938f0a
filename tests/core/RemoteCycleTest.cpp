#include "RemoteCycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "FakeClock.h"
#include "FakeDevice.h"
#include "FakeSeams.h"
#include "Rc5Encoder.h"
#include "RecordingHost.h"

namespace kestrix {
namespace {

using fakes::Constant;
using fakes::CycleScript;
using fakes::SentTo;
using testing_support::ByCaseName;
using testing_support::Command;
using testing_support::PlayerMessage;
using testing_support::Query;
using testing_support::SetPosition;

const WindowRef kOwner = reinterpret_cast<WindowRef>(std::uintptr_t{0x0B0E});
const WindowRef kPlayer = reinterpret_cast<WindowRef>(std::uintptr_t{0x5150});
constexpr std::int64_t kCellZero = 1000000000;  // where a scripted frame's cell 0 starts

// The worker's cycles against scripted fakes that share one call log. The player is playing
// entry 3 of 10. The stop flag belongs to the test; scripts set it from inside a wait.
struct RemoteCycleTest : testing::Test {
  fakes::CallLog log;
  fakes::FakeClock clock{1000000, 0, 10};
  fakes::FakeBoxes boxes{&log};
  fakes::FakeApartment apartment{&log};
  fakes::RecordingHost host{kPlayer, {1, 10, 3}, &log};
  std::atomic<bool> stop{false};
  std::unique_ptr<fakes::FakeDevice> device;
  std::unique_ptr<RemoteCycle> worker;

  // Runs until the worker ends; whatever ends it propagates.
  void Run(std::vector<CycleScript> cycles, CaptureListener* listener = nullptr) {
    device = std::make_unique<fakes::FakeDevice>(std::move(cycles), &log);
    worker = std::make_unique<RemoteCycle>(
        WorkerSeams{*device, clock, boxes, apartment, host, listener}, kOwner, stop);
    worker->Run();
  }

  // Checks what must hold however a run ended.
  void TearDown() override {
    if (!device) return;
    EXPECT_EQ(device->Failures(), std::vector<std::string>{});
    EXPECT_EQ(host.Failures(), std::vector<std::string>{});
    LineInstance expected{};
    expected[0] = 18;
    for (const LineInstance& instance : device->Instances()) {
      if (instance != expected) {
        ADD_FAILURE() << "a line read with instance byte 0 = " << int{instance[0]};
        break;
      }
    }
    const std::string trace = Trace();
    const std::string end = "Disarm Release LeaveAll";
    EXPECT_TRUE(trace.size() >= end.size() &&
                trace.compare(trace.size() - end.size(), end.size(), end) == 0)
        << trace;
    EXPECT_EQ(apartment.LeaveAlls(), 1);
  }

  // The call log as one line: a run of n reads is "Read*n"; a give-back right after another is
  // left out, since giving back what is not armed is harmless.
  std::string Trace() const {
    std::string trace;
    std::string previous;
    int reads = 0;
    auto flushReads = [&] {
      if (reads > 0) trace += reads == 1 ? " Read" : " Read*" + std::to_string(reads);
      reads = 0;
    };
    for (const std::string& entry : log.Entries()) {
      if (entry == "Read") {
        ++reads;
      } else if (!(entry == "Disarm" && previous == "Disarm")) {
        flushReads();
        trace += " " + entry;
      }
      previous = entry;
    }
    flushReads();
    return trace.empty() ? trace : trace.substr(1);
  }

  std::function<void()> Then(bool stopHere, std::function<void()> also = {}) {
    return [this, stopHere, also] {
      if (also) also();
      if (stopHere) stop = true;
    };
  }

  // A wait that times out.
  CycleScript Idle(bool stopHere = false) { return {{}, {}, false, Then(stopHere), {}, -1}; }

  // Activity, and a gate read of `byte`.
  CycleScript Gate(std::uint8_t byte, bool stopHere = false) {
    return {{}, {}, true, Then(stopHere), fakes::Bytes({byte}), -1};
  }

  // Activity, and one frame on the line, the wait returning 40 us after the first burst began;
  // the counter advances 10 us per read. The clock's frequency must be `frequency` by then.
  CycleScript Frame(const rc5::FrameBits& bits, std::int64_t frequency, bool stopHere = false,
                    std::uint8_t pause = 1) {
    return FrameOf(rc5::LineChanges(bits), frequency, stopHere, pause);
  }

  // The same for any line changes (seconds from the start of cell 0).
  CycleScript FrameOf(const std::vector<double>& changes, std::int64_t frequency,
                      bool stopHere = false, std::uint8_t pause = 1,
                      std::int64_t cellZero = kCellZero) {
    const auto start = cellZero + std::llround((rc5::kBitPeriodSeconds / 2 + 40e-6) *
                                               static_cast<double>(frequency));
    auto setClock = [this, start, frequency] {
      clock.Set(start);
      clock.SetStep(frequency / 100000);
    };
    return {{},
            {},
            true,
            Then(stopHere, setClock),
            fakes::Sampled(clock, fakes::FrameLine(changes, frequency, cellZero, pause)),
            -1};
  }

  int Cycles() const { return static_cast<int>(device->ReadsPerCycle().size()); }
};

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Records what the worker hands over with each capture.
struct RecordingListener final : CaptureListener {
  void OnCapture(const EdgeCapture& capture, const FrameReading& reading,
                 const PressDecision& press) override {
    captures.push_back(capture);
    readings.push_back(reading);
    presses.push_back(press);
  }
  std::vector<EdgeCapture> captures;
  std::vector<FrameReading> readings;
  std::vector<PressDecision> presses;
};

TEST_F(RemoteCycleTest, EachCycleStartsAfreshAndGivesBackItsEvent) {
  Run({Idle(), Gate(1), Frame(rc5::BitsForFields(8, 57, true), 1000000), Idle(true)});

  const int frameReads = device->ReadsPerCycle().at(2);
  EXPECT_GT(frameReads, 2000);
  EXPECT_EQ(Trace(),
            "Enter Acquire Arm Wait Disarm "
            "Enter Acquire Arm Wait Read Disarm "
            "Enter Acquire Arm Wait Read*" +
                std::to_string(frameReads) +
                " Find Send Send Disarm "
                "Enter Acquire Arm Wait Disarm Release LeaveAll");
  EXPECT_EQ(host.Sent(), SentTo(kPlayer, {Query(104), Command(40046)}));
  EXPECT_EQ(apartment.Enters(), 4);
  EXPECT_EQ(clock.FrequencyCalls(), 4);
  EXPECT_EQ(device->Instances().size(), static_cast<std::size_t>(1 + frameReads));
  EXPECT_TRUE(boxes.Shown().empty());
}

TEST_F(RemoteCycleTest, GateReadNotZeroAbandonsTheWindow) {
  RecordingListener listener;
  Run({Gate(1), Gate(2), Gate(255), Idle(true)}, &listener);

  EXPECT_EQ(Trace(), Repeat("Enter Acquire Arm Wait Read Disarm ", 3) +
                         "Enter Acquire Arm Wait Disarm Release LeaveAll");
  EXPECT_EQ(host.Lookups(), 0);
  EXPECT_TRUE(listener.captures.empty()) << "an abandoned window was reported as a capture";
}

// A counter so close to its largest value that the window's end cannot be reckoned: the window
// is abandoned before the gate read, and nothing is reported.
TEST_F(RemoteCycleTest, ACounterThatCannotTimeAWindowAbandonsIt) {
  RecordingListener listener;
  Run({{{},
        {},
        true,
        Then(false, [this] { clock.Set(std::numeric_limits<std::int64_t>::max() - 5); }),
        {},
        -1},
       Idle(true)},
      &listener);

  EXPECT_EQ(Trace(),
            "Enter Acquire Arm Wait Disarm Enter Acquire Arm Wait Disarm Release LeaveAll");
  EXPECT_TRUE(listener.captures.empty());
}

// One change in the window: the first sample and the change are the only records, and the
// capture is anchored one bit period (17780 ticks at 10 MHz) before the change.
TEST_F(RemoteCycleTest, ACaptureOfTwoRecordsIsAnchored) {
  clock.SetFrequency(10000000);
  RecordingListener listener;
  const auto setClock = [this] {
    clock.Set(1000000);
    clock.SetStep(100);
  };
  // The line is in a burst until 1002000, then idle.
  const auto line =
      fakes::Sampled(clock, [](std::int64_t t) -> std::uint8_t { return t < 1002000 ? 0 : 1; });
  Run({{{}, {}, true, Then(true, setClock), line, -1}}, &listener);

  ASSERT_EQ(listener.captures.size(), 1u);
  const EdgeCapture& capture = listener.captures[0];
  ASSERT_EQ(capture.edgeCount, 2);
  EXPECT_EQ(capture.edgeTimes[1], 1002000);
  EXPECT_EQ(capture.edgeTimes[0], 1002000 - 17780);
  EXPECT_EQ(capture.startTime, 1002000 - 17780);
}

TEST_F(RemoteCycleTest, UnchangingLineGivesOneEdgeAndNoDispatch) {
  clock.Set(5000);  // the window starts at 5000; reads 10 ticks apart at 1 MHz
  Run({{{}, {}, true, Then(true), Constant(0), -1}});

  const EdgeCapture& capture = worker->LastCapture();
  EXPECT_EQ(capture.edgeCount, 1);
  EXPECT_EQ(capture.edgeTimes[0], 5010);  // the first loop sample
  EXPECT_EQ(capture.startTime, 5000);     // taken before the gate read
  EXPECT_EQ(host.Lookups(), 0);
}

TEST_F(RemoteCycleTest, LineReadingTwoAfterTheGateRecordsNothing) {
  // A frame first, so that the edge array holds stale entries from the earlier window.
  auto gateThenTwo = [](int read) -> std::optional<std::uint8_t> { return read == 0 ? 0 : 2; };
  Run({Frame(rc5::BitsForFields(8, 16, false), 1000000),
       {{}, {}, true, Then(true, [this] { clock.Set(7000); }), gateThenTwo, -1}});

  const EdgeCapture& capture = worker->LastCapture();
  EXPECT_EQ(capture.edgeCount, 0);
  EXPECT_EQ(capture.startTime, 7000);
  EXPECT_EQ(host.Sent(), SentTo(kPlayer, {Command(40058)}));  // from the frame alone
  EXPECT_EQ(host.Lookups(), 1);
}

TEST_F(RemoteCycleTest, EveryDifferentByteIsAChange) {
  // Reads 10 ticks apart from 0: loop reads 1..6 at 10..60, then a steady 2 to the deadline.
  const std::uint8_t bytes[] = {0, 0, 5, 7, 7, 0, 2};
  auto line = [&bytes](int read) -> std::optional<std::uint8_t> {
    return bytes[std::min(read, 6)];
  };
  Run({{{}, {}, true, Then(true), line, -1}});

  const EdgeCapture& capture = worker->LastCapture();
  ASSERT_EQ(capture.edgeCount, 5);
  const std::int64_t changes[] = {20, 30, 50, 60};  // to 5, to 7, to 0, to 2
  for (int i = 1; i < 5; ++i) EXPECT_EQ(capture.edgeTimes[i], changes[i - 1]) << "edge " << i;
}

struct ChangeLimitCase {
  int changes;  // line changes in a row from the first loop read on, then a steady line
  int reads;    // gate read included
  std::int64_t lastEdge;
};

void PrintTo(const ChangeLimitCase& c, std::ostream* out) {
  *out << c.changes << " changes, " << c.reads << " reads, last edge at " << c.lastEdge;
}

class ChangeLimitTest : public RemoteCycleTest,
                        public testing::WithParamInterface<ChangeLimitCase> {};

// A noisy line: a change at every read. Reads are 10 ticks apart from 0 at 1 MHz, so the window
// runs to the read at 25,010.
TEST_P(ChangeLimitTest, SixtyFourEdgesEndTheWindowAtOnce) {
  const ChangeLimitCase& c = GetParam();
  auto noisy = [c](int read) -> std::optional<std::uint8_t> {
    if (read == 0) return 0;
    return static_cast<std::uint8_t>((std::min(read, c.changes) - 1) % 2);
  };
  Run({{{}, {}, true, Then(true), noisy, -1}});

  const EdgeCapture& capture = worker->LastCapture();
  EXPECT_EQ(device->ReadsPerCycle(), std::vector<int>{c.reads});
  EXPECT_EQ(capture.edgeCount, c.changes);
  EXPECT_EQ(capture.edgeTimes[c.changes - 1], c.lastEdge);
  // The first record moves to one bit period (1778 ticks) before the second.
  EXPECT_EQ(capture.edgeTimes[1], 20);
  EXPECT_EQ(capture.edgeTimes[0], 20 - 1778);
  EXPECT_EQ(capture.startTime, 20 - 1778);
}

INSTANTIATE_TEST_SUITE_P(Noise, ChangeLimitTest,
                         testing::Values(ChangeLimitCase{64, 1 + 64, 640},
                                         ChangeLimitCase{63, 1 + 2501, 630}),
                         [](const testing::TestParamInfo<ChangeLimitCase>& info) {
                           return std::to_string(info.param.changes) + "Changes";
                         });

struct DeadlineCase {
  std::int64_t frequency;
  std::int64_t start;
  std::int64_t step;
  int loopReads;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
  *out << c.frequency << " Hz from " << c.start << " every " << c.step << " ticks: " << c.loopReads
       << " loop reads";
}

class DeadlineTest : public RemoteCycleTest, public testing::WithParamInterface<DeadlineCase> {};

// The deadline is start + frequency x 25 ms rounded as a whole, halves to even. At 14,318,180 Hz
// the window is 357,954.5 ticks: from 1000 the deadline is 358,954, from 1001 it is 358,956.
TEST_P(DeadlineTest, SampleAtTheDeadlineKeepsTheLoopGoing) {
  const DeadlineCase& c = GetParam();
  clock.SetFrequency(c.frequency);
  clock.Set(c.start);
  clock.SetStep(c.step);
  Run({{{}, {}, true, Then(true), Constant(0), -1}});

  EXPECT_EQ(device->ReadsPerCycle(), std::vector<int>{1 + c.loopReads});
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DeadlineTest,
    testing::Values(DeadlineCase{1000000, 0, 100, 251},        // read 250 at the deadline, 25,000
                    DeadlineCase{14318180, 1000, 59659, 7},    // read 6 at the deadline, +357,954
                    DeadlineCase{14318180, 1000, 27535, 13},   // read 13 one tick past it, +357,955
                    DeadlineCase{14318180, 1001, 27535, 14}),  // read 13 at the deadline, +357,955
    [](const testing::TestParamInfo<DeadlineCase>& info) {
      const DeadlineCase& c = info.param;
      return "At" + std::to_string(c.frequency) + "HzFrom" + std::to_string(c.start) + "Every" +
             std::to_string(c.step);
    });

struct FrameCase {
  int command;
  bool toggle;
  std::int64_t frequency;
  std::uint8_t pause;  // the line's byte between bursts; bursts read 0
  std::vector<PlayerMessage> expected;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << "command " << c.command << (c.toggle ? " toggled" : "") << " at " << c.frequency
       << " Hz, pause byte " << int{c.pause} << ", sends";
  for (const PlayerMessage& sent : c.expected) *out << " " << sent;
}

class FrameTest : public RemoteCycleTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, FrameOnTheLineReachesThePlayer) {
  const FrameCase& c = GetParam();
  clock.SetFrequency(c.frequency);
  Run({Frame(rc5::BitsForFields(8, c.command, c.toggle), c.frequency, false, c.pause), Idle(true)});

  EXPECT_EQ(host.Sent(), SentTo(kPlayer, c.expected));
  EXPECT_EQ(host.Lookups(), 1);
  // Anchored at the first sample after the first burst ended, one bit period back: within one
  // read (10 us) of the true start of cell 0.
  const std::int64_t anchor = worker->LastCapture().startTime;  // the idle cycle keeps it
  EXPECT_GE(anchor, kCellZero);
  EXPECT_LE(anchor, kCellZero + c.frequency / 100000);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FrameTest,
    testing::Values(FrameCase{57, true, 1000000, 1, {Query(104), Command(40046)}},
                    FrameCase{16, false, 14318180, 0x80, {Command(40058)}},
                    FrameCase{4, true, 3579545, 1, {Query(125), Query(124), SetPosition(4)}},
                    FrameCase{37, false, 10000000, 0xFF, {Command(40045)}}),
    [](const testing::TestParamInfo<FrameCase>& info) {
      return "Command" + std::to_string(info.param.command) + "At" +
             std::to_string(info.param.frequency) + "Hz";
    });

TEST_F(RemoteCycleTest, FrequencyIsReadAgainEveryCycle) {
  Run({{{}, {}, false, [this] { clock.SetFrequency(10000000); }, {}, -1},
       Frame(rc5::BitsForFields(8, 16, false), 10000000),
       Idle(true)});

  EXPECT_EQ(host.Sent(), SentTo(kPlayer, {Command(40058)}));
  EXPECT_EQ(worker->LastCapture().frequency, 10000000);
}

struct BoxCase {
  AcquireResult result;
  const char* text;
  int idleCyclesBefore;
};

const char* AcquireName(AcquireResult result) {
  switch (result) {
    case AcquireResult::Bound:
      return "Bound";
    case AcquireResult::NoCaptureDevices:
      return "NoCaptureDevices";
    case AcquireResult::CardNotFound:
      return "CardNotFound";
  }
  return "Unknown";
}

void PrintTo(const BoxCase& c, std::ostream* out) {
  *out << AcquireName(c.result) << " after " << c.idleCyclesBefore << " idle cycles: \"" << c.text
       << "\"";
}

class BoxTest : public RemoteCycleTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(BoxTest, BoxIsShownOnceAndEndsTheRun) {
  const BoxCase& c = GetParam();
  std::vector<CycleScript> cycles(c.idleCyclesBefore, Idle());
  cycles.push_back({c.result, {}, false, {}, {}, -1});
  cycles.push_back(Idle(true));  // never reached
  EXPECT_NO_THROW(Run(cycles));

  const auto shown = boxes.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].owner, kOwner);
  EXPECT_EQ(shown[0].text, c.text);
  EXPECT_EQ(Trace(), Repeat("Enter Acquire Arm Wait Disarm ", c.idleCyclesBefore) +
                         "Enter Acquire Box Disarm Release LeaveAll");
}

INSTANTIATE_TEST_SUITE_P(
    Acquire, BoxTest,
    testing::Values(BoxCase{AcquireResult::NoCaptureDevices, "Can't find the tv tuner card.", 0},
                    BoxCase{AcquireResult::CardNotFound,
                            "'713x BDA Analog Capture' card couln't be found.", 0},
                    BoxCase{AcquireResult::CardNotFound,
                            "'713x BDA Analog Capture' card couln't be found.", 2}),
    [](const testing::TestParamInfo<BoxCase>& info) {
      return std::string(AcquireName(info.param.result)) + "After" +
             std::to_string(info.param.idleCyclesBefore) + "IdleCycles";
    });

struct FailureCase {
  const char* name;
  const char* acquireFailure;  // empty: Acquire binds
  int failAtRead;              // -1: every read succeeds
  std::int32_t code;           // the result code the device's failure carries
  const char* text;
  const char* trace;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name << ": \"" << c.text << "\" (" << c.code << "), " << c.trace;
}

class FailureTest : public RemoteCycleTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, InternalFailureEndsTheRunUnshown) {
  const FailureCase& c = GetParam();
  CycleScript failing = Frame(rc5::BitsForFields(8, 16, false), 1000000);
  failing.acquireFailure = c.acquireFailure;
  failing.failAtRead = c.failAtRead;
  failing.failureCode = c.code;
  try {
    Run({Idle(), failing, Idle(true)});
    ADD_FAILURE() << "the run ended without an error";
  } catch (const ReceiverFailure& failure) {
    // The device's failure leaves the cycle as it came: text and result code.
    EXPECT_STREQ(failure.what(), c.text);
    EXPECT_EQ(failure.Code(), c.code);
  }
  EXPECT_TRUE(boxes.Shown().empty());
  EXPECT_TRUE(host.Sent().empty());
  EXPECT_EQ(Trace(), std::string("Enter Acquire Arm Wait Disarm ") + c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    testing::Values(
        FailureCase{"Acquire", "BindToStorage failed", -1, static_cast<std::int32_t>(0x80070002),
                    "BindToStorage failed", "Enter Acquire Disarm Release LeaveAll"},
        // A success code other than S_OK fails a checked call too, and is carried as it is.
        FailureCase{"GateRead", "", 0, 1, "KsProp.Get didn't return 0",
                    "Enter Acquire Arm Wait Read Disarm Release LeaveAll"},
        FailureCase{"CaptureRead", "", 5, static_cast<std::int32_t>(0x8007048F),
                    "KsProp.Get didn't return 0",
                    "Enter Acquire Arm Wait Read*6 Disarm Release LeaveAll"},
        FailureCase{"ReadWithoutResult", "", 3, kNoResultCode, "KsProp.Get didn't return 0",
                    "Enter Acquire Arm Wait Read*4 Disarm Release LeaveAll"}),
    ByCaseName());

struct StopCase {
  const char* name;
  std::function<std::vector<CycleScript>(RemoteCycleTest&)> cycles;
  int cyclesRun;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name << ": " << c.cyclesRun << " cycles";
}

class StopTest : public RemoteCycleTest, public testing::WithParamInterface<StopCase> {};

// Each script goes on past the stop request, so a worker that missed it runs another cycle.
TEST_P(StopTest, StopRequestIsHonouredAtTheEndOfTheCycle) {
  const StopCase& c = GetParam();
  Run(c.cycles(*this));
  EXPECT_EQ(Cycles(), c.cyclesRun);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopTest,
    testing::Values(StopCase{"AfterIdleWait",
                             [](RemoteCycleTest& t) {
                               return std::vector{t.Idle(true), t.Idle()};
                             },
                             1},
                    StopCase{"NotBeforeItIsRequested",
                             [](RemoteCycleTest& t) {
                               return std::vector{t.Idle(), t.Idle(), t.Idle(true), t.Idle()};
                             },
                             3},
                    StopCase{"AfterAbandonedGate",
                             [](RemoteCycleTest& t) {
                               return std::vector{t.Gate(1, true), t.Gate(1)};
                             },
                             1},
                    StopCase{
                        "AfterCaptureWhileFramesKeepComing",
                        [](RemoteCycleTest& t) {
                          const auto bits = rc5::BitsForFields(8, 16, false);
                          return std::vector{t.Frame(bits, 1000000, true), t.Frame(bits, 1000000)};
                        },
                        1}),
    ByCaseName());

// A remote 5 % fast, which the fixed sampling cannot read: the worker dispatches the word of the
// second reading, and the listener is handed that same decision with the capture.
TEST_F(RemoteCycleTest, AFastRemotesPressReachesThePlayerAndTheListenerSeesTheDecision) {
  clock.SetFrequency(10000000);
  std::mt19937 random(1);
  const auto changes =
      rc5::DistortedChanges(rc5::BitsForFields(8, 16, true), {-0.05, 0, 0}, random);
  RecordingListener listener;
  Run({FrameOf(changes, 10000000), Idle(true)}, &listener);

  EXPECT_EQ(host.Sent(), SentTo(kPlayer, {Command(40058)}));
  ASSERT_EQ(listener.readings.size(), 1u);
  const FrameReading& reading = listener.readings[0];
  EXPECT_EQ(reading.word, std::optional<CodeWord>(0x0212));
  EXPECT_EQ(reading.source, FrameSource::FittedGrid);
  EXPECT_NEAR(reading.clockError, -0.05, 0.003);
  // The capture handed over is the frame's: every change after the first burst began, each
  // recorded by the first read (every 10 us) that saw it, and the anchor one nominal bit period
  // (17780 ticks) before the first.
  const EdgeCapture& capture = listener.captures[0];
  ASSERT_EQ(capture.edgeCount, changes.size());
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const std::int64_t change = kCellZero + std::llround(changes[i] * 10000000);
    EXPECT_GE(capture.edgeTimes[i], change) << "change " << i;
    EXPECT_LE(capture.edgeTimes[i], change + 100) << "change " << i;
  }
  EXPECT_EQ(capture.startTime, capture.edgeTimes[1] - 17780);
  EXPECT_EQ(capture.edgeTimes[0], capture.startTime);
}

// Where a busy machine stops the worker once, and what the worker must make of it. Times are
// from the start of volume up's cell 0 (frame 8/16: bursts from 0.5 to 1, 1.5 to 2.5, 3 to 3.5, 4.5
// to 5.5 ... and 13 to 13.5 bit periods, the last change at 24.003 ms).
// After the last recorded change, a gap counts when the stamp it begins at lies within 1.25 bit
// periods (22225 ticks at 10 MHz) of that change's stamp, and not a tick later. One change at
// 1002000, reads every 25 ticks, and a stall of 5000 ticks at the read after the stamp 22225 or
// 22250 ticks past it: its gap, 5025 ticks, counts or the longest stays one read.
class HorizonTest : public RemoteCycleTest, public testing::WithParamInterface<std::int64_t> {};

TEST_P(HorizonTest, AGapCountsWhenItBeginsWithinTheHorizonAfterTheLastChange) {
  const std::int64_t after = GetParam();
  clock.SetFrequency(10000000);
  RecordingListener listener;
  const auto setClock = [this, after] {
    clock.Set(1000000);
    clock.SetStep(25);
    clock.StallOnce(1002000 + after + 25, 5000);
  };
  const auto line =
      fakes::Sampled(clock, [](std::int64_t t) -> std::uint8_t { return t < 1002000 ? 0 : 1; });
  Run({{{}, {}, true, Then(true, setClock), line, -1}}, &listener);

  ASSERT_EQ(listener.captures.size(), 1u);
  EXPECT_EQ(listener.captures[0].edgeTimes[1], 1002000);
  EXPECT_EQ(listener.captures[0].longestGap, after == 22225 ? 5025 : 25);
}

INSTANTIATE_TEST_SUITE_P(Boundary, HorizonTest, testing::Values(22225, 22250),
                         [](const testing::TestParamInfo<std::int64_t>& info) {
                           return info.param == 22225 ? std::string("AtTheHorizon")
                                                      : std::string("OneReadBeyond");
                         });

// A key held for two frames, 113.778 ms apart with one toggle, and pressed again: the worker
// dispatches the first frame of each press only, and the listener sees each decision.
TEST_F(RemoteCycleTest, AHeldKeysRepeatedFrameIsNotDispatchedAgain) {
  constexpr std::int64_t kFrequency = 10000000;
  // The remote's repeat period (113.778 ms) in ticks.
  const std::int64_t repeat = std::llround(rc5::kRepeatSeconds * kFrequency);
  clock.SetFrequency(kFrequency);
  const auto held = rc5::LineChanges(rc5::BitsForFields(8, 16, false));
  const auto again = rc5::LineChanges(rc5::BitsForFields(8, 16, true));
  RecordingListener listener;
  Run({FrameOf(held, kFrequency), FrameOf(held, kFrequency, false, 1, kCellZero + repeat),
       FrameOf(again, kFrequency, false, 1, kCellZero + 2 * repeat), Idle(true)},
      &listener);

  EXPECT_EQ(host.Sent(), SentTo(kPlayer, {Command(40058), Command(40058)}));
  ASSERT_EQ(listener.presses.size(), 3u);
  EXPECT_EQ(listener.presses[0].step, PressStep::NewPress);
  EXPECT_EQ(listener.presses[1].step, PressStep::HeldTooSoon);
  EXPECT_EQ(listener.presses[2].step, PressStep::NewPress);
  for (const FrameReading& reading : listener.readings) {
    EXPECT_EQ(reading.word, std::optional<CodeWord>(0x0212));
  }
  EXPECT_EQ(listener.readings[1].toggle, 0);
  EXPECT_EQ(listener.readings[2].toggle, 1);
}

constexpr double kCell = rc5::kBitPeriodSeconds;
constexpr auto kBeforeSample = fakes::FakeClock::Stall::BeforeSample;
constexpr auto kAfterSample = fakes::FakeClock::Stall::AfterSample;

struct StallCase {
  const char* name;
  double stallAt;   // seconds
  double stallFor;  // seconds
  fakes::FakeClock::Stall where;
  bool changeInStall;  // a change happens while the worker is stopped
  // The stall's gap counts: it comes before the last recorded change, or begins within the
  // horizon after it and is not the final read's.
  bool gapCounts;
  enum Verdict { Sent, GapTooLong, SpanTooLong, NoWord } verdict;
  double clockError = 0;  // the remote's: its cells this share longer
  // The gap counted, in ticks, when only part of the stall counts (the final read's, up to the
  // window's end); 0: the stall and one step.
  std::int64_t partCounted = 0;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class StallTest : public RemoteCycleTest, public testing::WithParamInterface<StallCase> {};

// The worker reads every 10 us but once. A stopped read makes the gap between stamps longer by the
// stall, and a change that happens meanwhile lies within the stall and the two reads around it, so
// its span is the stall plus two steps, whether the stall came before the read's sample or between
// the sample and its stamp. A word is dropped for a span over 3/16 of the bit period (333.4 us) or
// a counted gap over a quarter (444.5 us). Gaps count before the last recorded change, and after
// it when they begin within 1.25 bit periods (2222.5 us) of its stamp, where they could hide the
// frame's last burst, the final read's up to the window's end: the window opens at 929 us and
// closes at 25.929 ms, and its final read is the first stamped later. The cases' times are worked
// out by hand from those limits (kLongestSpan, kLongestGap, kGapHorizon): the expectation.
TEST_P(StallTest, TheCaptureKeepsItsGapAndSpanAndDropsAWordReadTooLoosely) {
  const StallCase& c = GetParam();
  constexpr std::int64_t kFrequency = 10000000;
  constexpr std::int64_t kStep = kFrequency / 100000;  // FrameOf reads every 10 us
  clock.SetFrequency(kFrequency);
  CycleScript frame = FrameOf(
      rc5::LineChanges(rc5::BitsForFields(8, 16, false), kCell * (1 + c.clockError)), kFrequency);
  const auto start = frame.onWait;
  frame.onWait = [&, start] {
    start();
    clock.StallOnce(kCellZero + std::llround(c.stallAt * kFrequency),
                    std::llround(c.stallFor * kFrequency), c.where);
  };
  RecordingListener listener;
  Run({frame, Idle(true)}, &listener);

  ASSERT_EQ(listener.captures.size(), 1u);
  const EdgeCapture& capture = listener.captures[0];
  const std::int64_t stall = std::llround(c.stallFor * kFrequency);
  EXPECT_EQ(capture.longestGap, !c.gapCounts         ? kStep
                                : c.partCounted != 0 ? c.partCounted
                                                     : stall + kStep);
  EXPECT_EQ(capture.longestSpan, c.changeInStall ? stall + 2 * kStep : 2 * kStep);
  const FrameReading& reading = listener.readings[0];
  EXPECT_EQ(reading.gapTooLong, c.verdict == StallCase::GapTooLong);
  EXPECT_EQ(reading.spanTooLong, c.verdict == StallCase::SpanTooLong);
  if (c.verdict == StallCase::GapTooLong || c.verdict == StallCase::SpanTooLong) {
    EXPECT_EQ(reading.dropped, std::optional<CodeWord>(0x0212));
  }
  if (c.verdict != StallCase::Sent) {
    EXPECT_EQ(reading.word, std::nullopt);
  }
  EXPECT_EQ(host.Sent(), SentTo(kPlayer, c.verdict == StallCase::Sent
                                             ? std::vector<PlayerMessage>{Command(40058)}
                                             : std::vector<PlayerMessage>{}));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StallTest,
    testing::Values(
        // In the pause from 3.5 to 4.5 bit periods, with no change in it.
        StallCase{"MidPauseUnderAQuarter", 4 * kCell - 200e-6, 400e-6, kBeforeSample, false, true,
                  StallCase::Sent},
        StallCase{"MidPauseOverAQuarter", 4 * kCell - 225e-6, 450e-6, kBeforeSample, false, true,
                  StallCase::GapTooLong},
        // Over the burst start at 4.5 bit periods.
        StallCase{"OverAChangeWithinTheSpan", 4.5 * kCell - 150e-6, 300e-6, kBeforeSample, true,
                  true, StallCase::Sent},
        StallCase{"OverAChangeBeyondTheSpan", 4.5 * kCell - 160e-6, 320e-6, kBeforeSample, true,
                  true, StallCase::SpanTooLong},
        // The read before the change samples the line in time and is stamped 320 us later: the gap
        // before the read that sees the change is one step, yet the change is dated up to 330 us
        // late.
        StallCase{"BetweenASampleAndItsStampBeforeAChange", 4.5 * kCell - 100e-6, 320e-6,
                  kAfterSample, true, true, StallCase::SpanTooLong},
        // Over the whole burst from 3 to 3.5 bit periods: the line reads as one pause.
        StallCase{"HidingABurst", 3 * kCell - 150e-6, 1200e-6, kBeforeSample, false, true,
                  StallCase::NoWord},
        // The window opens 40 us into the first burst, at 0.5 bit periods; the first sample after
        // the gate read comes 450 us late, still inside that burst.
        StallCase{"BetweenTheGateAndTheFirstSample", 0.5 * kCell + 45e-6, 450e-6, kBeforeSample,
                  false, true, StallCase::GapTooLong},
        // The last change, at 13.5 bit periods (24.003 ms), is recorded at 24.009 ms. A stall
        // of 500 us at the read due at 24.509 ms, whose gap begins 490 us after that record, hides
        // nothing, but a burst could have started in it: the gap of 510 us counts.
        StallCase{"AfterTheLastChangeWithinTheHorizon", 0.0245, 500e-6, kBeforeSample, false, true,
                  StallCase::GapTooLong},
        // A remote 5 % fast: its last change (22.803 ms) is recorded at 22.809 ms, and the gap
        // before the read due at 25.209 ms begins at 25.199 ms, beyond 22.809 + 2.2225 ms.
        StallCase{"AfterTheLastChangeBeyondTheHorizon", 0.0252, 500e-6, kBeforeSample, false, false,
                  StallCase::Sent, -0.05},
        // The read due at 24.209 ms is stamped 2 ms later, past the window's end: the final read,
        // which recorded nothing. Its gap begins at 24.199 ms, 190 us after the last record, and
        // counts up to the window's end: 1730 us in which the frame's last burst could hide.
        StallCase{"TheFinalReadsOwnStall", 0.0242, 2e-3, kBeforeSample, false, true,
                  StallCase::GapTooLong, 0, 17300},
        // The same stall at the read due at 25.859 ms: 80 us of it fall before the window's end.
        StallCase{"TheFinalReadsOwnStallAtTheWindowsEnd", 0.02585, 2e-3, kBeforeSample, false, true,
                  StallCase::Sent, 0, 800},
        // Over the last burst, from 13 to 13.5 bit periods: nothing is recorded after the end of
        // the burst before it (22.225 ms, recorded at 22.229 ms), and cell 13 reads as neither
        // half. The gap before the read due at 23.019 ms begins 780 us after that record, within
        // the horizon, and counts.
        StallCase{"HidingTheLastBurst", 13 * kCell - 100e-6, 1200e-6, kBeforeSample, false, true,
                  StallCase::NoWord}),
    ByCaseName());

}  // namespace
}  // namespace kestrix
