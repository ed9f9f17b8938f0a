#include "Thread.h"

#include <cstring>
#include <exception>

namespace kestrix {

bool TThread::Launch() noexcept {
  HANDLE handle = CreateThread(nullptr, 0, &TThread::ThreadEntry, this, CREATE_SUSPENDED, nullptr);
  if (!handle) return false;
  handle_.reset(handle);
  if (ResumeThread(handle) == static_cast<DWORD>(-1)) {
    // A thread that never ran owns nothing: end it here so destroy does not wait forever.
    TerminateThread(handle, 1);
    finished_.store(true);
    return false;
  }
  return true;
}

DWORD WINAPI TThread::ThreadEntry(void* param) noexcept {
  auto* self = static_cast<TThread*>(param);
  if (!self->terminated_.load()) {
    self->runEntered_.store(true);
    try {
      self->Execute();
    } catch (const std::exception& error) {
      std::strncpy(self->fatalError_, error.what(), sizeof self->fatalError_ - 1);
    } catch (...) {
      std::strncpy(self->fatalError_, "unknown failure", sizeof self->fatalError_ - 1);
    }
  }
  self->finished_.store(true);
  return 0;
}

void TThread::StopAndWait() noexcept {
  Terminate();
  if (!handle_) return;
  HANDLE thread = handle_.get();
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjects(1, &thread, FALSE, 1000, QS_SENDMESSAGE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_TIMEOUT) {
      // Any PeekMessage call delivers pending sent messages; PM_NOREMOVE leaves posted ones queued.
      MSG msg;
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      continue;
    }
    WaitForSingleObject(thread, INFINITE);  // the message wait itself failed
    break;
  }
  handle_.reset();
}

}  // namespace kestrix
