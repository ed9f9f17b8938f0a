// The diagnostic run in this process against the simulated card, which only plays frames in the
// process that loaded it: the run goes on a thread of its own while the caller sends frames and
// reads the printed lines.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostic.h"
#include "SimCard.h"

namespace kestrix::diag {

// Registers the simulated tuner as the only video input device for the object's life.
class SimTuner {
 public:
  SimTuner();
  ~SimTuner();
  SimTuner(const SimTuner&) = delete;
  SimTuner& operator=(const SimTuner&) = delete;
};

class DiagOnSimCard {
 public:
  // Starts the run at once; waits until the receiver is listening.
  explicit DiagOnSimCard(const DiagOptions& options = {});
  // Stops the run if it still goes.
  ~DiagOnSimCard();
  DiagOnSimCard(const DiagOnSimCard&) = delete;
  DiagOnSimCard& operator=(const DiagOnSimCard&) = delete;

  std::vector<std::string> Lines() const;
  int Captures() const { return diagnostic_.Captures(); }

  // Sends one frame and returns the report of the capture it caused (the lines after
  // "capture N:", indentation removed, the dispatch's lines included). The card tells whether the
  // receiver read the frame in full; one the machine lost (not heard, read late, or read with a
  // gap: its capture, if any, proves nothing) is sent again, as a person presses again, within the
  // run's time for that and at most kMaxFrames times. A frame read in full that caused no capture
  // is the receiver's loss: it counts in ReceiverLosses and is sent again. `scheduled`, when
  // given, is called with each sending's first burst tick right after the card has scheduled it.
  std::optional<std::vector<std::string>> Send(unsigned short word, bool toggle,
                                               const std::function<void(LONGLONG)>& scheduled = {});
  static constexpr int kMaxFrames = 400;

  // Frames sent again because the machine lost them, and frames the receiver lost.
  int Resent() const { return resent_; }
  int ReceiverLosses() const { return receiverLosses_; }
  // The card's report of the frame whose capture Send returned last.
  const SimCardFrameReport& LastFrame() const { return lastFrame_; }

  // Asks the run to stop (as Ctrl+C does) and returns its exit status.
  int Stop();

 private:
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
  // The indented lines after "capture N:".
  std::vector<std::string> CaptureReport(int capture) const;

  Diagnostic diagnostic_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
  int status_ = -1;
  bool stopped_ = false;
  int resent_ = 0;
  int receiverLosses_ = 0;
  SimCardFrameReport lastFrame_{};
  std::chrono::steady_clock::time_point resendDeadline_;
};

}  // namespace kestrix::diag
