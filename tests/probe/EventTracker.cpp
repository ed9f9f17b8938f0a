/*
 * Counts the event handles one module creates by patching its CreateEventA and CloseHandle imports
 * to hooks that call the saved originals. The hooks keep their handles in a global set under a
 * mutex. The constructor clears that state, so the counts start at its construction.
 */
#include "EventTracker.h"

#include <mutex>
#include <set>

namespace kestrix::probe {
namespace {

// The hooks are plain functions, so the one tracker's state is global.
std::mutex g_mutex;
std::set<HANDLE> g_open;
// Only ever grows, unlike g_open.
int g_created = 0;
decltype(&CreateEventA) g_createEvent = nullptr;
decltype(&CloseHandle) g_closeHandle = nullptr;

HANDLE WINAPI TrackedCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                  BOOL initialState, LPCSTR name) {
  const HANDLE event = g_createEvent(security, manualReset, initialState, name);
  // A failed creation returns null and is not counted.
  if (event != nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open.insert(event);
    ++g_created;
  }
  return event;
}

BOOL WINAPI TrackedCloseHandle(HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Erasing a handle not in the set, such as a file or thread, changes nothing.
    g_open.erase(handle);
  }
  // The original is called outside the lock.
  return g_closeHandle(handle);
}

}  // namespace

EventTracker::EventTracker(HMODULE module)
    : create_(module, "kernel32.dll", "CreateEventA",
              reinterpret_cast<void*>(&TrackedCreateEventA)),
      close_(module, "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&TrackedCloseHandle)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_open.clear();
  g_created = 0;
  g_createEvent = reinterpret_cast<decltype(&CreateEventA)>(create_.Original());
  g_closeHandle = reinterpret_cast<decltype(&CloseHandle)>(close_.Original());
}

// The members' destructors put both import slots back.
EventTracker::~EventTracker() = default;

int EventTracker::Open() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_open.size());
}

int EventTracker::Created() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_created;
}

}  // namespace kestrix::probe
