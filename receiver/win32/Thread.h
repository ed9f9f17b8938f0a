// A worker thread object: created suspended and started once the most-derived object is fully
// built, with a stop-requested flag the run method polls, and a destroy that waits for the
// thread while still serving messages sent to the waiting thread's windows.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "Handles.h"

namespace kestrix {

// Ends a worker thread object: asks it to stop, waits for its thread, then deletes it.
template <class T>
struct ThreadDeleter {
  void operator()(T* thread) const noexcept {
    thread->StopAndWait();
    delete thread;
  }
};

template <class T>
using ThreadPtr = std::unique_ptr<T, ThreadDeleter<T>>;

class TThread {
 public:
  virtual ~TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Sets the stop-requested flag and returns at once.
  void Terminate() noexcept { terminated_.store(true); }
  bool Terminated() const noexcept { return terminated_.load(); }
  // True once the thread is past its run method (or skipped it).
  bool Finished() const noexcept { return finished_.load(); }
  // True once the run method has been entered.
  bool RunEntered() const noexcept { return runEntered_.load(); }
  // The text of the error that ended the run, empty if none. Kept, never shown.
  const char* FatalError() const noexcept { return fatalError_; }

  // Requests stop and waits for the thread to end. While waiting it serves messages sent to this
  // thread's windows (posted ones stay queued), waking at least every second, so a worker blocked
  // in a synchronous send to one of them can finish. Then closes the thread handle.
  void StopAndWait() noexcept;

 protected:
  TThread() = default;
  virtual void Execute() = 0;
  const std::atomic<bool>& StopFlag() const noexcept { return terminated_; }

 private:
  template <class T, class... Args>
  friend ThreadPtr<T> StartThread(Args&&... args);

  // Creates the OS thread suspended, keeps its handle, then lets it run. False if it cannot.
  bool Launch() noexcept;
  static DWORD WINAPI ThreadEntry(void* self) noexcept;

  UniqueHandle handle_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> runEntered_{false};
  char fatalError_[128] = {};
};

// Builds a T and starts its thread; null when the object or the thread cannot be created.
template <class T, class... Args>
ThreadPtr<T> StartThread(Args&&... args) {
  ThreadPtr<T> thread;
  try {
    thread.reset(new T(std::forward<Args>(args)...));
  } catch (...) {
    return nullptr;
  }
  if (!thread->Launch()) return nullptr;
  return thread;
}

}  // namespace kestrix
