#include "WorkerProbe.h"

#include <atomic>
#include <type_traits>

#include "Handles.h"
#include "MessagePump.h"

namespace kestrix::probe {
namespace {

constexpr DWORD kLongestHoldMs = 20000;  // a hold never outlasts this, whatever the test does

decltype(&CreateThread) g_createThread = nullptr;
decltype(&WaitForSingleObject) g_waitForSingleObject = nullptr;
decltype(&MsgWaitForMultipleObjects) g_msgWait = nullptr;

std::atomic<long> g_threadsCreated{0};
std::atomic<DWORD> g_workerId{0};
UniqueHandle g_worker;  // a duplicate of the last thread's handle

// Start gate: armed for the next thread, which it then holds by id.
UniqueHandle g_startGate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
std::atomic<bool> g_holdNextStart{false};
std::atomic<DWORD> g_heldStartId{0};
std::atomic<bool> g_startHeld{false};
std::atomic<bool> g_openOnQuit{false};
std::atomic<bool> g_quitOpened{false};

// Activity hold.
UniqueHandle g_waitGate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
std::atomic<bool> g_holdNextWait{false};
std::atomic<bool> g_waitHeld{false};

HANDLE WINAPI WatchedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD threadId) {
  // Suspended until its id is known, so the start gate can tell it from every other thread.
  DWORD id = 0;
  HANDLE thread = g_createThread(security, stack, start, parameter, flags | CREATE_SUSPENDED, &id);
  if (thread == nullptr) return nullptr;
  if (threadId != nullptr) *threadId = id;
  HANDLE duplicate = nullptr;
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate, SYNCHRONIZE, FALSE,
                  0);
  g_worker.reset(duplicate);
  g_workerId = id;
  if (g_holdNextStart.exchange(false)) g_heldStartId = id;
  ++g_threadsCreated;
  if (!(flags & CREATE_SUSPENDED)) ResumeThread(thread);
  return thread;
}

DWORD WINAPI WatchedWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (GetCurrentThreadId() == g_workerId.load() && g_holdNextWait.exchange(false)) {
    g_waitHeld = true;
    g_waitForSingleObject(g_waitGate.get(), kLongestHoldMs);
    g_waitHeld = false;
  }
  return g_waitForSingleObject(handle, milliseconds);
}

DWORD WINAPI WatchedMsgWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                            DWORD wakeMask) {
  if (g_openOnQuit.exchange(false)) {
    g_quitOpened = true;
    SetEvent(g_startGate.get());
  }
  return g_msgWait(count, handles, waitAll, milliseconds, wakeMask);
}

// Runs on every new thread of the process before its entry point; holds the one the gate is for.
void NTAPI HoldAtStart(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || g_heldStartId.load() == 0 ||
      GetCurrentThreadId() != g_heldStartId.load()) {
    return;
  }
  g_startHeld = true;
  WaitForSingleObject(g_startGate.get(), kLongestHoldMs);
  g_heldStartId = 0;
}

}  // namespace
}  // namespace kestrix::probe

extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK kestrixProbeHoldAtStart =
    kestrix::probe::HoldAtStart;
}

namespace kestrix::probe {

WorkerProbe::WorkerProbe(HMODULE plugin)
    : boxes_(plugin, "user32.dll", "MessageBoxA"),
      apartments_(plugin, "ole32.dll", "CoInitialize") {
  g_threadsCreated = 0;
  g_workerId = 0;
  g_worker.reset();
  g_holdNextStart = false;
  g_heldStartId = 0;
  g_startHeld = false;
  g_openOnQuit = false;
  g_quitOpened = false;
  ResetEvent(g_startGate.get());
  g_holdNextWait = false;
  g_waitHeld = false;
  ResetEvent(g_waitGate.get());
  auto patch = [plugin](const char* dll, const char* function, void* hook, auto& original) {
    auto made = std::make_unique<ImportPatch>(plugin, dll, function, hook);
    original = reinterpret_cast<std::remove_reference_t<decltype(original)>>(made->Original());
    return made;
  };
  // The original is stored before any hook can run: the plugin makes none of these calls until
  // init, and the test calls init only after this.
  createThread_ = patch("kernel32.dll", "CreateThread",
                        reinterpret_cast<void*>(&WatchedCreateThread), g_createThread);
  waitForSingleObject_ =
      patch("kernel32.dll", "WaitForSingleObject",
            reinterpret_cast<void*>(&WatchedWaitForSingleObject), g_waitForSingleObject);
  msgWait_ = patch("user32.dll", "MsgWaitForMultipleObjects",
                   reinterpret_cast<void*>(&WatchedMsgWait), g_msgWait);
}

WorkerProbe::~WorkerProbe() {
  // Nothing stays held once the test is done with the worker.
  g_holdNextStart = false;
  g_holdNextWait = false;
  g_openOnQuit = false;
  SetEvent(g_startGate.get());
  SetEvent(g_waitGate.get());
}

bool WorkerProbe::Applied() const {
  return createThread_->Applied() && waitForSingleObject_->Applied() && msgWait_->Applied() &&
         boxes_.Applied() && apartments_.Applied();
}

long WorkerProbe::ThreadsCreated() const { return g_threadsCreated.load(); }

bool WorkerProbe::Ended() const {
  return g_worker && WaitForSingleObject(g_worker.get(), 0) == WAIT_OBJECT_0;
}

bool WorkerProbe::WaitEnded(std::chrono::milliseconds timeout) const {
  return simhost::PumpUntil([this] { return Ended(); }, timeout);
}

void WorkerProbe::HoldNextStart() {
  ResetEvent(g_startGate.get());
  g_startHeld = false;
  g_holdNextStart = true;
}

bool WorkerProbe::WaitHeldAtStart(std::chrono::milliseconds timeout) const {
  return simhost::PumpUntil([] { return g_startHeld.load(); }, timeout);
}

void WorkerProbe::OpenStart() { SetEvent(g_startGate.get()); }

void WorkerProbe::OpenStartWhenQuitWaits() { g_openOnQuit = true; }

bool WorkerProbe::QuitOpenedStart() const { return g_quitOpened.load(); }

void WorkerProbe::HoldNextWait() {
  ResetEvent(g_waitGate.get());
  g_waitHeld = false;
  g_holdNextWait = true;
}

bool WorkerProbe::WaitHeldInWait(std::chrono::milliseconds timeout) const {
  return simhost::PumpUntil([] { return g_waitHeld.load(); }, timeout);
}

void WorkerProbe::ReleaseWait() { SetEvent(g_waitGate.get()); }

}  // namespace kestrix::probe
