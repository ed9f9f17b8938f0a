// The receiver worker: the plugin's own thread, running the remote-control cycle.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "RemoteCycle.h"
#include "Thread.h"

namespace kestrix {

// Everything the worker works through. Shared so that tests can keep looking at their fakes.
struct RemoteThreadParts {
  std::shared_ptr<ReceiverDevice> device;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ErrorBoxes> boxes;
  std::shared_ptr<ComApartment> apartment;
  std::shared_ptr<HostPlayer> host;
  std::shared_ptr<CaptureListener> listener;
};

// The real platform: the tuner card, the performance counter, message boxes, COM, the player.
RemoteThreadParts PlatformRemoteParts();

class TRemoteThread final : public TThread {
 public:
  // Create: stores the owner of the worker's message boxes and starts the thread.
  // Null when the thread cannot be created.
  static ThreadPtr<TRemoteThread> Create(HWND owner);
  static ThreadPtr<TRemoteThread> Create(HWND owner, RemoteThreadParts parts);

  TRemoteThread(HWND owner, RemoteThreadParts parts);

  // The result code that came with the error that ended the run (kNoResultCode when none). Kept
  // beside FatalError and, like it, never shown.
  std::int32_t FailureCode() const noexcept { return failureCode_.load(); }

 protected:
  void Execute() override;

 private:
  HWND owner_;
  RemoteThreadParts parts_;
  std::atomic<std::int32_t> failureCode_{kNoResultCode};
};

}  // namespace kestrix
