/*
 * Builds the real platform parts, starts a worker thread over them and runs the remote-control
 * cycle on it until a stop is requested. A ReceiverFailure's code is stored for FailureCode before
 * the error goes on to the thread's top level, which keeps its text.
 */
#include "RemoteThread.h"

#include "TunerDevice.h"
#include "Win32Platform.h"

namespace kestrix {

RemoteThreadParts PlatformRemoteParts() {
  RemoteThreadParts parts;
  parts.device = std::make_shared<TunerDevice>();
  parts.clock = std::make_shared<PerformanceClock>();
  parts.boxes = std::make_shared<Win32ErrorBoxes>();
  parts.apartment = std::make_shared<Win32ComApartment>();
  parts.host = std::make_shared<Win32HostPlayer>();
  return parts;
}

ThreadPtr<TRemoteThread> TRemoteThread::Create(HWND owner) {
  try {
    // Any exception while building the parts also ends in null.
    return Create(owner, PlatformRemoteParts());
  } catch (...) {
    return nullptr;
  }
}

ThreadPtr<TRemoteThread> TRemoteThread::Create(HWND owner, RemoteThreadParts parts) {
  return StartThread<TRemoteThread>(owner, std::move(parts));
}

TRemoteThread::TRemoteThread(HWND owner, RemoteThreadParts parts)
    : owner_(owner), parts_(std::move(parts)) {}

void TRemoteThread::Execute() {
  // The listener may be null; the cycle then reports no captures.
  WorkerSeams seams{*parts_.device,    *parts_.clock, *parts_.boxes,
                    *parts_.apartment, *parts_.host,  parts_.listener.get()};
  try {
    // The cycle polls StopFlag, so Terminate ends it after its current cycle.
    RemoteCycle(seams, owner_, StopFlag()).Run();
  } catch (const ReceiverFailure& failure) {
    failureCode_.store(failure.Code());
    throw;  // the thread's top level keeps its text
  }
}

}  // namespace kestrix
