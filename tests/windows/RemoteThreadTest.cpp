// The receiver worker on a real Win32 thread, with the platform behind scripted fakes, and the
// Win32 pieces that need no tuner card.
#include "RemoteThread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "FakeSeams.h"
#include "Rc5Encoder.h"
#include "RecordingHost.h"
#include "Ticks.h"
#include "TunerDevice.h"
#include "Win32Platform.h"

namespace kestrix {
namespace {

using fakes::CycleScript;

// Ticks per second of the fake clock: 1000000 ticks, the moment the frame's event fires below, is
// a tenth of a second.
constexpr std::int64_t kFrequency = 10000000;
// Made-up handles the tests only compare: the owner must come back on any box shown, and the
// player on every message sent.
const HWND kOwner = reinterpret_cast<HWND>(0x1234);
const WindowRef kPlayer = reinterpret_cast<WindowRef>(0x5678);

// Fresh fakes for each test, held by shared pointers so the test can still inspect them after the
// worker has used them.
struct Rig {
  std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(kFrequency, 0, 50);
  std::shared_ptr<fakes::FakeBoxes> boxes = std::make_shared<fakes::FakeBoxes>();
  std::shared_ptr<fakes::FakeApartment> apartment = std::make_shared<fakes::FakeApartment>();
  std::shared_ptr<fakes::RecordingHost> host =
      std::make_shared<fakes::RecordingHost>(kPlayer, fakes::RecordingHost::Answers{});
  std::shared_ptr<fakes::FakeDevice> device;

  // One script per device cycle, in order; rig.device stays null until this is called.
  RemoteThreadParts Parts(std::vector<CycleScript> cycles) {
    device = std::make_shared<fakes::FakeDevice>(std::move(cycles));
    return {device, clock, boxes, apartment, host, nullptr};
  }
};

// Polls every 5 ms for at most 2000 rounds, about ten seconds, then checks once more so a
// condition met during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) Sleep(5);
  return done();
}

TEST(RemoteThreadTest, DecodesAFrameOnItsOwnThreadAndStopsOnRequest) {
  Rig rig;
  std::atomic<TThread*> self{nullptr};
  CycleScript frame;
  frame.activity = true;
  // The first cycle's wait moves the clock to the moment the line's event fires.
  frame.onWait = [&] { rig.clock->Set(1000000); };
  const auto changes = rc5::LineChanges(rc5::BitsForWord(0x0212, false));
  // The event fires at the first burst; the worker's first read comes just after it.
  const std::int64_t cellZero = 1000000 - *TicksFor(kFrequency, {889, 1000000}) - 100;
  frame.line = fakes::Sampled(*rig.clock, fakes::FrameLine(changes, kFrequency, cellZero));
  // The second cycle's wait tells the test it has begun, then holds the worker until the stop.
  UniqueHandle waiting(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  CycleScript idleUntilStopped;
  // Signals the test, then spins until the worker can see its own stop request; self is checked
  // for null first because it is set only after Create returns, which the worker may outrun.
  idleUntilStopped.onWait = [&] {
    SetEvent(waiting.get());
    while (!self.load() || !self.load()->Terminated()) Sleep(1);
  };

  ThreadPtr<TRemoteThread> worker =
      TRemoteThread::Create(kOwner, rig.Parts({frame, idleUntilStopped}));
  ASSERT_TRUE(worker);
  // Publishes the worker to the idle script, which dereferences it from the worker's own thread.
  self = worker.get();
  ASSERT_EQ(WaitForSingleObject(waiting.get(), 20000), WAIT_OBJECT_0)
      << "the worker never reached the wait after the frame";
  ASSERT_FALSE(worker->Finished());
  worker->StopAndWait();  // requested while the worker waits for the line

  EXPECT_TRUE(worker->Finished());
  EXPECT_STREQ(worker->FatalError(), "");
  // Word 0x0212 is volume up, so exactly one WM_COMMAND 40058 must reach the player.
  ASSERT_EQ(rig.host->Sent().size(), 1u);
  EXPECT_EQ(rig.host->Sent()[0], (fakes::SentMessage{kPlayer, testing_support::Command(40058)}));
  EXPECT_EQ(rig.device->Failures(), std::vector<std::string>{});
  // Whatever ended the run, the device is released last.
  EXPECT_EQ(rig.device->Calls().back(), "Release");
  EXPECT_EQ(rig.apartment->Enters(), 2);
  EXPECT_EQ(rig.apartment->LeaveAlls(), 1);
}

// A missing card is reported to the user in a box owned by kOwner and is not kept as a fatal error
// or failure code.
TEST(RemoteThreadTest, ABoxForTheUserEndsTheRunByItself) {
  Rig rig;
  CycleScript noDevices;
  noDevices.acquire = AcquireResult::NoCaptureDevices;
  ThreadPtr<TRemoteThread> worker = TRemoteThread::Create(kOwner, rig.Parts({noDevices}));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitUntil([&] { return worker->Finished(); }));
  ASSERT_EQ(rig.boxes->Shown().size(), 1u);
  EXPECT_EQ(rig.boxes->Shown()[0].owner, kOwner);
  EXPECT_EQ(rig.boxes->Shown()[0].text, "Can't find the tv tuner card.");
  EXPECT_STREQ(worker->FatalError(), "");
  EXPECT_EQ(worker->FailureCode(), kNoResultCode);
  EXPECT_EQ(rig.device->Failures(), std::vector<std::string>{});
  EXPECT_EQ(rig.device->Calls().back(), "Release");
  EXPECT_EQ(rig.apartment->LeaveAlls(), 1);
}

// The opposite of the box case: the message and result code are kept on the thread and no box is
// shown.
TEST(RemoteThreadTest, AnInternalFailureEndsTheRunSilentlyAndIsKept) {
  Rig rig;
  CycleScript failing;
  failing.acquireFailure = "IPropertyBag->Read failed";
  failing.failureCode = static_cast<std::int32_t>(0x80070057);  // E_INVALIDARG
  ThreadPtr<TRemoteThread> worker = TRemoteThread::Create(kOwner, rig.Parts({failing}));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitUntil([&] { return worker->Finished(); }));
  EXPECT_STREQ(worker->FatalError(), "IPropertyBag->Read failed");
  EXPECT_EQ(worker->FailureCode(), static_cast<std::int32_t>(0x80070057));
  EXPECT_TRUE(rig.boxes->Shown().empty());
  EXPECT_EQ(rig.device->Failures(), std::vector<std::string>{});
  EXPECT_EQ(rig.device->Calls().back(), "Release");
  EXPECT_EQ(rig.apartment->LeaveAlls(), 1);
}

TEST(ComApartmentTest, LeaveAllBalancesEveryEnter) {
  // Runs on its own thread so the test thread's COM state is untouched; S_OK rather than S_FALSE
  // from CoInitialize proves no enter was left over.
  std::thread([] {
    Win32ComApartment apartment;
    apartment.Enter();
    apartment.Enter();
    apartment.Enter();
    apartment.LeaveAll();
    // Fully left: joining again is a first join, not a nested one.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

// The same balance, reached by the destructor alone.
TEST(ComApartmentTest, DestroyLeavesEveryEnter) {
  std::thread([] {
    {
      Win32ComApartment apartment;
      apartment.Enter();
      apartment.Enter();
    }
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

TEST(HostPlayerTest, ANullWindowAnswersZero) {
  Win32HostPlayer host;
  // The zero answer the expected keys' "without a player" messages rely on.
  EXPECT_EQ(host.Send(nullptr, 1024, 0, 125), 0);
}

struct NameCase {
  const wchar_t* text;
  // Given separately so the text may hold a trailing space or an embedded NUL.
  UINT length;
  bool matches;
};

TEST(TunerNameTest, OnlyTheExactWholeNameMatches) {
  const NameCase cases[] = {
      {L"713x BDA Analog Capture", 23, true},
      {L"713x bda analog capture", 23, false},
      {L"713X BDA Analog Capture", 23, false},
      {L"713x BDA Analog Capture ", 24, false},
      {L"713x BDA Analog Captur", 22, false},
      {L"713x BDA Analog Capture\0x", 25, false},  // the whole string counts, not up to a NUL
      {L"", 0, false},
  };
  for (const NameCase& c : cases) {
    VARIANT name;
    VariantInit(&name);
    V_VT(&name) = VT_BSTR;
    V_BSTR(&name) = SysAllocStringLen(c.text, c.length);
    // Streams the length to tell the failing case apart.
    EXPECT_EQ(IsTunerName(name), c.matches) << c.length;
    VariantClear(&name);
  }
  // A VT_EMPTY variant, not a string at all, must not match either.
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_FALSE(IsTunerName(empty));
}

}  // namespace
}  // namespace kestrix
