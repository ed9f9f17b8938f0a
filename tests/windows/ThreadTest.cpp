// The worker thread base under Wine: start, stop and destroy, including the two situations that
// can hang a player's shutdown.
#include "Thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "ReceiverDevice.h"

namespace kestrix {
namespace {

// A start gate the test holds: every thread that starts while it is armed waits in its
// thread-attach notification, before its entry point runs, until the test opens it.
HANDLE startGate = nullptr;
std::atomic<bool> startGateArmed{false};
std::atomic<int> threadsHeld{0};

void NTAPI HoldNewThreads(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH && startGateArmed.load()) {
    ++threadsHeld;
    WaitForSingleObject(startGate, 10000);
  }
}

extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK holdNewThreadsCallback =
    HoldNewThreads;
}

class ProbeThread : public TThread {
 public:
  std::atomic<int> runs{0};

 protected:
  void Execute() override {
    ++runs;
    while (!StopFlag().load()) Sleep(1);
  }
};

class FailingThread : public TThread {
 protected:
  void Execute() override { throw ReceiverFailure("KsProp.Get didn't return 0"); }
};

TEST(ThreadTest, DestroyBeforeTheThreadFirstRunsNeverEntersTheRunMethod) {
  UniqueHandle gate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  startGate = gate.get();
  startGateArmed = true;
  ThreadPtr<ProbeThread> thread = StartThread<ProbeThread>();
  ASSERT_TRUE(thread);
  for (int i = 0; i < 1000 && threadsHeld.load() == 0; ++i) Sleep(5);
  ASSERT_EQ(threadsHeld.load(), 1) << "the new thread never reached the start gate";
  thread->Terminate();  // what quit does first, while the new thread is still held at the gate
  startGateArmed = false;
  SetEvent(gate.get());
  thread->StopAndWait();
  EXPECT_TRUE(thread->Finished());
  EXPECT_FALSE(thread->RunEntered());
  EXPECT_EQ(thread->runs.load(), 0);
}

TEST(ThreadTest, RunsUntilStopIsRequested) {
  ThreadPtr<ProbeThread> thread = StartThread<ProbeThread>();
  ASSERT_TRUE(thread);
  for (int i = 0; i < 1000 && thread->runs.load() == 0; ++i) Sleep(5);
  EXPECT_EQ(thread->runs.load(), 1);
  EXPECT_FALSE(thread->Finished());
  thread.reset();  // destroy: stop and wait
}

TEST(ThreadTest, AnErrorEndsTheRunAndIsKeptWithTheThread) {
  ThreadPtr<FailingThread> thread = StartThread<FailingThread>();
  ASSERT_TRUE(thread);
  for (int i = 0; i < 1000 && !thread->Finished(); ++i) Sleep(5);
  EXPECT_TRUE(thread->Finished());
  EXPECT_STREQ(thread->FatalError(), "KsProp.Get didn't return 0");
  thread->StopAndWait();  // after the run ended by itself: returns at once
}

// A window on the test's thread that answers WM_APP with 42 and counts what it handled.
struct Receiver {
  std::atomic<int> sentHandled{0};
  std::atomic<int> postedHandled{0};
};

LRESULT CALLBACK ReceiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* receiver = reinterpret_cast<Receiver*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (receiver && message == WM_APP) {
    ++receiver->sentHandled;
    return 42;
  }
  if (receiver && message == WM_APP + 1) {
    ++receiver->postedHandled;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Waits until a message sent from another thread is pending in this thread's queue, without
// serving it: the sender is then blocked inside its SendMessage. False after `timeoutMs`.
bool WaitForPendingSend(DWORD timeoutMs) {
  const DWORD started = GetTickCount();
  for (;;) {
    if (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) return true;
    const DWORD waited = GetTickCount() - started;
    if (waited >= timeoutMs) return false;
    // Wakes when a sent message arrives; GetQueueStatus above made every earlier one old news.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - waited, QS_SENDMESSAGE);
  }
}

class SendingThread : public TThread {
 public:
  SendingThread(HWND target, HANDLE aboutToSend) : target_(target), aboutToSend_(aboutToSend) {}
  std::atomic<LRESULT> answer{0};

 protected:
  void Execute() override {
    SetEvent(aboutToSend_);
    answer = SendMessageA(target_, WM_APP, 0, 0);
    while (!StopFlag().load()) Sleep(1);
  }

 private:
  HWND target_;
  HANDLE aboutToSend_;
};

TEST(ThreadTest, DestroyServesSendsToTheWaitingThreadAndLeavesPostedMessagesQueued) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = ReceiverProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KestrixThreadTestReceiver";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowA("KestrixThreadTestReceiver", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                              nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(window, nullptr) << "no window: is the null graphics driver set in the prefix?";
  Receiver receiver;
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&receiver));
  PostMessageA(window, WM_APP + 1, 0, 0);

  UniqueHandle aboutToSend(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ThreadPtr<SendingThread> thread = StartThread<SendingThread>(window, aboutToSend.get());
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForSingleObject(aboutToSend.get(), 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(WaitForPendingSend(10000)) << "the worker's send never reached this thread";
  ASSERT_EQ(receiver.sentHandled.load(), 0) << "the send was served before the destroy";

  // Looking at the queue made the send old news to this thread, so the destroy's wait serves it
  // on its once-a-second wake rather than at once: the bound allows for that.
  const DWORD started = GetTickCount();
  thread->StopAndWait();
  EXPECT_LT(GetTickCount() - started, 5000u);
  EXPECT_EQ(thread->answer.load(), 42);
  EXPECT_EQ(receiver.sentHandled.load(), 1);
  EXPECT_EQ(receiver.postedHandled.load(), 0);

  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, window, WM_APP + 1, WM_APP + 1, PM_REMOVE));
  DestroyWindow(window);
}

}  // namespace
}  // namespace kestrix
