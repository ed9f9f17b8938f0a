// Follows a plugin's worker thread through the plugin's import table: its creation (the thread's
// id, and a handle of the test's own to wait on), the message boxes it shows and the COM
// apartment its run method enters first. Two holds put the worker where a test needs it: a start
// gate that keeps the new thread in its thread-attach notification, before its entry point, and a
// hold in its next wait for activity. One probe at a time: the hooks are plain functions.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>

#include "ImportPatch.h"

namespace kestrix::probe {

class WorkerProbe {
 public:
  explicit WorkerProbe(HMODULE plugin);
  ~WorkerProbe();
  WorkerProbe(const WorkerProbe&) = delete;
  WorkerProbe& operator=(const WorkerProbe&) = delete;

  bool Applied() const;

  // Threads the plugin created, message boxes it showed, apartments it entered (its run method
  // enters one before anything else). Counted from construction on.
  long ThreadsCreated() const;
  long BoxesShown() const { return boxes_.Calls(); }
  long ApartmentsEntered() const { return apartments_.Calls(); }

  // Whether the last thread the plugin created has ended; false while it runs or before there is
  // one. WaitEnded pumps the calling thread's messages meanwhile (the worker sends to the player's
  // window), for at most `timeout`.
  bool Ended() const;
  bool WaitEnded(std::chrono::milliseconds timeout) const;

  // The start gate. HoldNextStart: the next thread the plugin creates waits in its thread-attach
  // notification (at most 20 s) until OpenStart. WaitHeldAtStart: pumps until it waits there.
  // OpenStartWhenQuitWaits: the gate opens the moment the plugin first waits for a thread to end
  // with MsgWaitForMultipleObjects, which quit does only after it has asked the worker to stop.
  void HoldNextStart();
  bool WaitHeldAtStart(std::chrono::milliseconds timeout) const;
  void OpenStart();
  void OpenStartWhenQuitWaits();
  bool QuitOpenedStart() const;

  // The activity hold: the worker's next WaitForSingleObject waits (at most 20 s) until
  // ReleaseWait, then waits as it asked. WaitHeldInWait pumps until it waits there.
  void HoldNextWait();
  bool WaitHeldInWait(std::chrono::milliseconds timeout) const;
  void ReleaseWait();

 private:
  std::unique_ptr<ImportPatch> createThread_;
  std::unique_ptr<ImportPatch> waitForSingleObject_;
  std::unique_ptr<ImportPatch> msgWait_;
  CallCounter boxes_;
  CallCounter apartments_;
};

}  // namespace kestrix::probe
