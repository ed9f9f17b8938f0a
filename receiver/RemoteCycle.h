// The receiver worker's run: acquire the tuner, arm its activity event, wait, capture one window
// of line level changes, decode it and hand the word of each new press (and of a held key's
// repeats, for the actions that repeat) to the player. Free of any platform type,
// so the whole cycle runs against fakes.
#pragma once

#include <atomic>

#include "FrameReader.h"
#include "PressTracker.h"
#include "ReceiverDevice.h"
#include "RemoteCommands.h"

namespace kestrix {

struct WorkerSeams {
  ReceiverDevice& device;
  Clock& clock;
  ErrorBoxes& boxes;
  ComApartment& apartment;
  HostPlayer& host;
  CaptureListener* listener = nullptr;
};

class RemoteCycle {
 public:
  RemoteCycle(WorkerSeams seams, WindowRef owner, const std::atomic<bool>& stopRequested);

  // Runs cycles until a stop request is seen, a failure the user must act on has been shown, or
  // an internal failure is thrown (ReceiverFailure). Whatever ends it, the cycle's event is given
  // back, the device released and the apartment left before it returns.
  void Run();

  // The capture of the last window, as the decoder saw it.
  const EdgeCapture& LastCapture() const { return capture_; }

 private:
  enum class Next { Continue, End };

  Next RunCycle();
  // Records one window of level changes: one gate read (a line not at 0 abandons the window),
  // then samples until the window's time is up or the record is full; the first record is moved
  // to one bit period before the first change. False when the window is abandoned.
  bool CaptureWindow();
  Next EndOfCycle();

  WorkerSeams seams_;
  WindowRef owner_;
  const std::atomic<bool>& stopRequested_;
  EdgeCapture capture_;
  LineInstance instance_{};
  std::uint8_t lastLevel_ = kNoLevelYet;
  // The press under way: lives for the run, so that a key held across cycles acts once.
  PressTracker presses_;

  static constexpr std::uint8_t kNoLevelYet = 2;
};

}  // namespace kestrix
