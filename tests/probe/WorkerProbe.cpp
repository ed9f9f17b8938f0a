#include "WorkerProbe.h"

#include <atomic>
#include <chrono>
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

// A place where the worker can be held: armed for its next pass there, it notes that it holds
// the thread and keeps it until opened, or kLongestHoldMs at most.
struct Hold {
  UniqueHandle gate{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};

  void Clear() {
    armed = false;
    held = false;
    ResetEvent(gate.get());
  }
  void Arm() {
    ResetEvent(gate.get());
    held = false;
    armed = true;
  }
  void Open() { SetEvent(gate.get()); }
  // Keeps the calling thread; `wait` is the unpatched WaitForSingleObject.
  void Keep(decltype(&WaitForSingleObject) wait) {
    held = true;
    wait(gate.get(), kLongestHoldMs);
  }
  bool WaitHeld(std::chrono::milliseconds timeout) const {
    return simhost::PumpUntil([this] { return held.load(); }, timeout);
  }
};

// Start hold: armed for the next thread, which it then holds by id.
Hold g_start;
std::atomic<DWORD> g_heldStartId{0};
std::atomic<bool> g_openOnQuit{false};
std::atomic<bool> g_quitOpened{false};

// Activity hold: the worker's next WaitForSingleObject.
Hold g_wait;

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
  if (g_start.armed.exchange(false)) g_heldStartId = id;
  ++g_threadsCreated;
  if (!(flags & CREATE_SUSPENDED)) ResumeThread(thread);
  return thread;
}

DWORD WINAPI WatchedWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (GetCurrentThreadId() == g_workerId.load() && g_wait.armed.exchange(false)) {
    g_wait.Keep(g_waitForSingleObject);
    g_wait.held = false;
  }
  return g_waitForSingleObject(handle, milliseconds);
}

DWORD WINAPI WatchedMsgWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                            DWORD wakeMask) {
  if (g_openOnQuit.exchange(false)) {
    g_quitOpened = true;
    g_start.Open();
  }
  return g_msgWait(count, handles, waitAll, milliseconds, wakeMask);
}

// Runs on every new thread of the process before its entry point; holds the one the gate is for.
void NTAPI HoldAtStart(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH || g_heldStartId.load() == 0 ||
      GetCurrentThreadId() != g_heldStartId.load()) {
    return;
  }
  g_start.Keep(&WaitForSingleObject);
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
  g_start.Clear();
  g_heldStartId = 0;
  g_openOnQuit = false;
  g_quitOpened = false;
  g_wait.Clear();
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
  g_start.armed = false;
  g_wait.armed = false;
  g_openOnQuit = false;
  g_start.Open();
  g_wait.Open();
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

void WorkerProbe::HoldNextStart() { g_start.Arm(); }

bool WorkerProbe::WaitHeldAtStart(std::chrono::milliseconds timeout) const {
  return g_start.WaitHeld(timeout);
}

void WorkerProbe::OpenStart() { g_start.Open(); }

void WorkerProbe::OpenStartWhenQuitWaits() { g_openOnQuit = true; }

bool WorkerProbe::QuitOpenedStart() const { return g_quitOpened.load(); }

void WorkerProbe::HoldNextWait() { g_wait.Arm(); }

bool WorkerProbe::WaitHeldInWait(std::chrono::milliseconds timeout) const {
  return g_wait.WaitHeld(timeout);
}

void WorkerProbe::ReleaseWait() { g_wait.Open(); }

}  // namespace kestrix::probe
