// The plugin under platform faults: each platform call whose result the worker checks fails in
// turn, the card is pulled between cycles and in the middle of a capture, and the calls whose
// results the worker ignores fail too. Whatever happens, nothing crashes, nothing hangs, no box
// appears where none belongs, the card gets every reference and registration back, and quit
// returns promptly.
#include <windows.h>
//
#include <dshow.h>
//
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "BoxWatcher.h"
#include "DeviceEnumeratorFault.h"
#include "EventTracker.h"
#include "ImportPatch.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "WorkerProbe.h"

namespace kestrix::e2e {
namespace {

using Undo = std::shared_ptr<void>;

constexpr unsigned short kVolumeUp = 0x0212;
const HRESULT kDeviceGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
constexpr auto kQuitBound = 1000ms;

// A run that dies half way through an enumerator case must not leave the prefix without the
// platform's enumerator. The card's own stand-in sets the platform's server path aside under the
// same name as the fault does, so one repair serves both.
class RepairEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { probe::DeviceEnumeratorFault::RepairLeftovers(); }
  void TearDown() override { probe::DeviceEnumeratorFault::RepairLeftovers(); }
};
const auto* const kRepair = ::testing::AddGlobalTestEnvironment(new RepairEnvironment);

// Whether the card holds nothing for the plugin any more: no filter object, reference or live
// registration, nor any object of its own device enumerator. While the worker runs it always
// holds the filter.
bool CardReleased() {
  const SimCardStats stats = CardStats();
  return stats.liveObjects == 0 && stats.outstandingRefs == 0 && stats.liveRegistrations == 0 &&
         stats.liveEnumerationObjects == 0;
}

// Puts the card's own device enumerator in the platform's place until the result goes.
Undo StandInEnumerator() {
  EXPECT_EQ(S_OK, SimCard_UseOwnEnumerator(TRUE));
  return Undo(nullptr, [](void*) { EXPECT_EQ(S_OK, SimCard_UseOwnEnumerator(FALSE)); });
}

// Whether CoCreateInstance of the system device enumerator works on a fresh thread.
bool DeviceEnumeratorCreatable() {
  HRESULT result = E_FAIL;
  std::thread([&] {
    CoInitialize(nullptr);
    ICreateDevEnum* enumerator = nullptr;
    result = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum, reinterpret_cast<void**>(&enumerator));
    if (enumerator != nullptr) enumerator->Release();
    CoUninitialize();
  }).join();
  return result == S_OK;
}

// --- Checked calls: the run ends silently.

struct CheckedFault {
  const char* name;
  std::vector<SimCardDevice> devices;
  std::function<Undo()> inject;  // makes the call fail; the result undoes what needs undoing
  // The failing call has been made, as the card's counters show it (null: they cannot).
  std::function<bool(const SimCardStats&)> hit;
  // Further checks on the card's counters once the run has ended.
  std::function<void(const SimCardStats&)> check;
};

Undo Nothing() { return nullptr; }

const CheckedFault kCheckedFaults[] = {
    {"CreatingTheDeviceEnumerator", kJustTheTuner,
     [] {
       auto fault = std::make_shared<probe::DeviceEnumeratorFault>();
       EXPECT_TRUE(fault->Applied());
       EXPECT_FALSE(DeviceEnumeratorCreatable()) << "the fault does not take";
       return Undo(fault);
     },
     nullptr, [](const SimCardStats& s) { EXPECT_EQ(s.totalRegistrations, 0); }},
    // The platform's monikers always bind their storage; the card's stand-in enumerator can fail.
    {"BindingTheStorageFails", kJustTheTuner,
     [] {
       Undo standIn = StandInEnumerator();
       SimCard_FailBindToStorage(E_FAIL);
       return Undo(nullptr, [standIn](void*) { SimCard_FailBindToStorage(S_OK); });
     },
     [](const SimCardStats& s) { return s.storageBindFailures > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.storageBindFailures, 1) << "the run went on after the failure";
       EXPECT_EQ(s.totalRegistrations, 0);
     }},
    {"BindingTheStorageAnswersSFalse", kJustTheTuner,
     [] {
       Undo standIn = StandInEnumerator();
       // A success code that is not S_OK counts as a failure too.
       SimCard_FailBindToStorage(S_FALSE);
       return Undo(nullptr, [standIn](void*) { SimCard_FailBindToStorage(S_OK); });
     },
     [](const SimCardStats& s) { return s.storageBindFailures > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.storageBindFailures, 1) << "the run went on after the failure";
       EXPECT_EQ(s.totalRegistrations, 0);
     }},
    // The platform's enumerator reads the name and binds the filter without the card seeing it;
    // the card's stand-in counts the read that found no name and the bind that failed.
    {"ReadingTheName",
     {{nullptr, 0}, {SIMCARD_TUNER_NAME, 1}},
     StandInEnumerator,
     [](const SimCardStats& s) { return s.bagReadFailures > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.bagReadFailures, 1) << "the run went on after the failure";
       EXPECT_EQ(s.objectBindFailures, 0);
       EXPECT_EQ(s.totalRegistrations, 0);
     }},
    {"BindingTheFilter",
     {{SIMCARD_TUNER_NAME, SIMCARD_CLASS_UNREGISTERED}},
     StandInEnumerator,
     [](const SimCardStats& s) { return s.objectBindFailures > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.objectBindFailures, 1) << "the run went on after the failure";
       EXPECT_EQ(s.bagReadFailures, 0);
       EXPECT_EQ(s.totalRegistrations, 0);
     }},
    {"QueryingKsControl", kJustTheTuner,
     [] {
       SimCard_FailQueryInterface(SIMCARD_IFACE_KSCONTROL, E_NOINTERFACE);
       return Nothing();
     },
     [](const SimCardStats& s) { return s.queryInterfaceFailures > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.queryInterfaceFailures, 1) << "the run went on after the failure";
       EXPECT_EQ(s.totalRegistrations, 0);
     }},
    {"LineReadAtTheGate", kJustTheTuner,
     [] {
       SimCard_FailGets(0, SIMCARD_FOREVER, E_FAIL);
       SimCard_StickLine(0);  // every wait sees activity, and the line is in a burst
       return Nothing();
     },
     [](const SimCardStats& s) { return s.getsFailed > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.getsServed, 0);
       EXPECT_EQ(s.getsFailed, 1);
     }},
    {"LineReadInTheCapture", kJustTheTuner,
     [] {
       SimCard_FailGets(3, SIMCARD_FOREVER, E_FAIL);
       SimCard_StickLine(0);
       return Nothing();
     },
     [](const SimCardStats& s) { return s.getsFailed > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.getsServed, 3);  // the gate read and two reads of the window
       EXPECT_EQ(s.getsFailed, 1);
     }},
    {"CardPulledInTheCapture", kJustTheTuner,
     [] {
       SimCard_Unplug(3);
       SimCard_StickLine(0);
       return Nothing();
     },
     [](const SimCardStats& s) { return s.getsRefused > 0; },
     [](const SimCardStats& s) {
       EXPECT_EQ(s.getsServed, 3);
       EXPECT_GE(s.getsRefused, 1);
       EXPECT_EQ(s.getsFailed, 0);
     }},
};

class CheckedFaultTest : public ::testing::TestWithParam<CheckedFault> {};

TEST_P(CheckedFaultTest, EndsTheRunSilentlyAndGivesEverythingBack) {
  const CheckedFault& fault = GetParam();
  CardDevices devices(fault.devices);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  Undo undo = fault.inject();
  ASSERT_EQ(session.Start(), 0);

  // The run ends: the worker thread itself is gone, so nothing can bind or arm afterwards.
  ASSERT_TRUE(worker.WaitEnded(10s))
      << "the run did not end: registrations " << CardStats().totalRegistrations << ", gets "
      << CardStats().getsServed << ", failed " << CardStats().getsFailed;
  if (fault.hit) {
    EXPECT_TRUE(fault.hit(CardStats())) << "the failing call was never made";
  }
  EXPECT_TRUE(CardReleased()) << "the worker ended holding the card: live objects "
                              << CardStats().liveObjects << ", references "
                              << CardStats().outstandingRefs << ", registrations "
                              << CardStats().liveRegistrations;
  EXPECT_EQ(worker.BoxesShown(), 0);
  if (fault.check) fault.check(CardStats());

  undo.reset();
  EXPECT_LT(session.Quit(), kQuitBound);
  EXPECT_EQ(worker.ThreadsCreated(), 1);
  EXPECT_TRUE(session.Player().Log().empty());
  EXPECT_EQ(events.Open(), 0) << "of " << events.Created() << " events made";
  EXPECT_EQ(CardStats().contractViolations, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, CheckedFaultTest, ::testing::ValuesIn(kCheckedFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The card leaving between cycles.

TEST(CardPulledTest, BetweenCyclesTheNextAcquisitionFindsNoDeviceAndSaysSo) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().totalRegistrations >= 2; }, 5s));
  // The card leaves while the worker waits for activity, so the next acquisition is the first
  // to miss it.
  worker.HoldNextWait();
  ASSERT_TRUE(worker.WaitHeldInWait(5s));
  EXPECT_EQ(CardStats().liveRegistrations, 1) << "the worker was held outside its wait";
  simhost::BoxWatcher watcher;
  SimCard_Unplug(0);
  worker.ReleaseWait();
  const simhost::BoxReport box = watcher.Finish();
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.text, "Can't find the tv tuner card.");
  EXPECT_EQ(box.owner, session.Player().Handle());
  EXPECT_TRUE(box.closed);
  EXPECT_TRUE(worker.WaitEnded(5s));
  EXPECT_TRUE(CardReleased());
  EXPECT_EQ(worker.BoxesShown(), 1) << "a second box";
  EXPECT_LT(session.Quit(), kQuitBound);
  EXPECT_EQ(events.Open(), 0);
  EXPECT_EQ(CardStats().contractViolations, 0);
}

TEST(CardPulledTest, WithAnotherDeviceLeftTheWorkerKeepsItsDeadFilterAndStillQuits) {
  const std::vector<SimCardDevice> both = {{"USB Camera", 1}, {SIMCARD_TUNER_NAME, 0}};
  CardDevices devices(both);
  PluginSession session(simhost::PlayerState{});
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(session.Press(kVolumeUp, 1))
      << "registrations " << CardStats().totalRegistrations << " signalled "
      << CardStats().eventsSignalled << " frames " << CardStats().framesPlayed << " gets "
      << CardStats().getsServed << " events " << events.Created() << " open " << events.Open();
  // Pulled while the worker waits for activity; the camera stays listed.
  worker.HoldNextWait();
  ASSERT_TRUE(worker.WaitHeldInWait(5s));
  SimCard_Unplug(0);
  const LONG refusedBefore = CardStats().getsRefused;
  worker.ReleaseWait();
  // The filter bound earlier stays in use; its registrations fail, so every wait runs out.
  EXPECT_TRUE(simhost::PumpUntil([&] { return CardStats().getsRefused > refusedBefore + 2; }, 5s))
      << "the worker stopped trying to arm";
  EXPECT_FALSE(worker.Ended());
  EXPECT_EQ(CardStats().liveObjects, 1);
  EXPECT_LT(session.Quit(), kQuitBound);
  EXPECT_EQ(worker.BoxesShown(), 0);
  EXPECT_EQ(events.Open(), 0);
  EXPECT_TRUE(CardReleased());
}

// --- The card's stand-in enumerator, which the storage fault needs, is faithful: the plugin works
// through it as through the platform's.

TEST(StandInEnumeratorTest, APressReachesThePlayerThroughIt) {
  const std::vector<SimCardDevice> both = {{"USB Camera", 1}, {SIMCARD_TUNER_NAME, 0}};
  CardDevices devices(both);
  Undo standIn = StandInEnumerator();
  PluginSession session(simhost::PlayerState{});
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  ASSERT_EQ(session.Start(), 0);
  const auto press = session.Press(kVolumeUp, 1);
  ASSERT_TRUE(press) << "registrations " << CardStats().totalRegistrations << " enumerations "
                     << CardStats().classEnumerations << " violations "
                     << CardStats().contractViolations;
  EXPECT_EQ(*press, (std::vector<Expected>{{WM_COMMAND, 40058, 0}}));
  const SimCardStats stats = CardStats();
  EXPECT_GT(stats.classEnumerations, 0) << "the platform's enumerator answered";
  EXPECT_EQ(stats.lastGetClassIndex, 0) << "the camera was read";
  EXPECT_LT(session.Quit(), kQuitBound);
  EXPECT_EQ(worker.BoxesShown(), 0);
  EXPECT_TRUE(CardReleased());
  EXPECT_EQ(events.Open(), 0);
  EXPECT_EQ(CardStats().contractViolations, 0);
}

// --- Unchecked calls: failing, they must neither crash nor hang the worker.

std::atomic<int> g_eventsRefused{0};

HANDLE WINAPI RefuseCreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  ++g_eventsRefused;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

struct UncheckedFault {
  const char* name;
  std::function<Undo(PluginSession&)> inject;
  std::function<bool()> hit;
  bool workerKeepsRunning;  // false: what happens next is the implementation's choice
  bool frameMustBeHeard;    // the fault lies on the path a frame takes once the worker wakes
};

const UncheckedFault kUncheckedFaults[] = {
    {"EventCreation",
     [](PluginSession& session) {
       g_eventsRefused = 0;
       auto patch = std::make_shared<probe::ImportPatch>(
           session.Plugin().Module(), "kernel32.dll", "CreateEventA",
           reinterpret_cast<void*>(&RefuseCreateEventA));
       EXPECT_TRUE(patch->Applied());
       return Undo(patch);
     },
     [] { return g_eventsRefused > 2; }, true, false},
    {"EventRegistration",
     [](PluginSession&) {
       SimCard_FailKsEvent(E_FAIL);
       return Undo(nullptr, [](void*) { SimCard_FailKsEvent(S_OK); });
     },
     [] { return CardStats().ksEventFailures > 2; }, true, false},
    {"PropertySetQuery",
     [](PluginSession&) {
       SimCard_FailQueryInterface(SIMCARD_IFACE_KSPROPERTYSET, E_NOINTERFACE);
       return Undo(nullptr,
                   [](void*) { SimCard_FailQueryInterface(SIMCARD_IFACE_KSPROPERTYSET, S_OK); });
     },
     [] { return CardStats().totalRegistrations > 2; }, false, true},
};

class UncheckedFaultTest : public ::testing::TestWithParam<UncheckedFault> {};

TEST_P(UncheckedFaultTest, NeitherCrashesNorHangsTheWorker) {
  const UncheckedFault& fault = GetParam();
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  Undo undo = fault.inject(session);
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil(fault.hit, 5s)) << "the failing call was never made";

  // A frame now: whatever the worker makes of it, no box and no crash. It proves that only if it
  // reached a listening worker; one that came while nobody listened is sent again.
  // Frames sent under the fault are not the plugin's listening: only the times the frame was sent
  // again count in the session's press costs.
  SimCardFrameReport frame{};
  int frames = 0;
  while (frames < PluginSession::kMaxPresses) {
    frame = FinalReport(SimCard_SendWord(kVolumeUp, frames % 2, 5.0));
    ++frames;
    if (frame.verdict != SIMCARD_FRAME_NOT_HEARD || !fault.frameMustBeHeard) break;
  }
  session.CountPresses(1, frames - 1);
  if (fault.frameMustBeHeard) {
    EXPECT_NE(frame.verdict, SIMCARD_FRAME_NOT_HEARD) << "no frame reached a listening worker";
  }
  EXPECT_TRUE(simhost::NoBoxWithin("Error", 400ms));
  EXPECT_LE(CardStats().liveRegistrations, 1);

  if (fault.workerKeepsRunning) {
    undo.reset();
    const auto press = session.Press(kVolumeUp, 1);
    EXPECT_TRUE(press) << "the worker did not survive the fault: registrations "
                       << CardStats().totalRegistrations << " live "
                       << CardStats().liveRegistrations << " signalled "
                       << CardStats().eventsSignalled << " frames " << CardStats().framesPlayed
                       << " lost " << CardStats().framesLost << " gets " << CardStats().getsServed
                       << " events " << events.Created() << " open " << events.Open();
    if (press) {
      EXPECT_EQ(*press, (std::vector<Expected>{{WM_COMMAND, 40058, 0}}));
    }
    EXPECT_EQ(session.PluginLosses(), 0);
  }
  EXPECT_LT(session.Quit(), kQuitBound);
  undo.reset();
  EXPECT_TRUE(CardReleased());
  EXPECT_EQ(events.Open(), 0) << "of " << events.Created() << " events made";
  EXPECT_EQ(CardStats().contractViolations, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, UncheckedFaultTest, ::testing::ValuesIn(kUncheckedFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::e2e

namespace kestrix::e2e {
namespace {

std::atomic<int> g_threadsRefused{0};

HANDLE WINAPI RefuseCreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                 DWORD, LPDWORD) {
  ++g_threadsRefused;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// A player whose process cannot start another thread: init says so with 1, the player's
// failed-init value, and nothing of the plugin runs.
TEST(InitTest, FailsWithOneWhenTheWorkerThreadCannotBeCreated) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  g_threadsRefused = 0;  // the count of this run (--gtest_repeat runs the test again)
  probe::ImportPatch patch(session.Plugin().Module(), "kernel32.dll", "CreateThread",
                           reinterpret_cast<void*>(&RefuseCreateThread));
  ASSERT_TRUE(patch.Applied());
  EXPECT_EQ(session.Start(), 1);
  EXPECT_EQ(g_threadsRefused.load(), 1);
  simhost::PumpFor(300ms);
  EXPECT_EQ(CardStats().totalRegistrations, 0);
  EXPECT_EQ(CardStats().liveObjects, 0);
  EXPECT_LT(session.Quit(), 100ms);  // a player would not call it; it must be harmless anyway
}

}  // namespace
}  // namespace kestrix::e2e
