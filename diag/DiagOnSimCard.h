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

  // Presses a key once: sends one frame and returns the report of the capture it caused (the
  // lines after "capture N:", indentation removed, the dispatch's lines included). Every sending
  // is a new press, as a person's pressing again is: its toggle bit is the opposite of the last
  // frame's, and it comes three repeat periods (341 ms) after the last frame with that toggle bit
  // at the earliest. The
  // card tells whether the receiver read the frame in full; one the machine lost (not heard, read
  // late, or read with a gap: its capture, if any, proves nothing) is sent again within the run's
  // time for that and at most kMaxFrames times. A frame read in full that caused no capture is the
  // receiver's loss: it counts in ReceiverLosses and is sent again. `scheduled`, when given, is
  // called with each sending's first burst tick right after the card has scheduled it.
  std::optional<std::vector<std::string>> Send(unsigned short word,
                                               const std::function<void(LONGLONG)>& scheduled = {});
  static constexpr int kMaxFrames = 400;

  // One frame of a sequence: its word, whether its toggle bit is the opposite of the first
  // frame's, and when it starts, in a held key's repeat periods (113.778 ms) after the first.
  struct SequenceFrame {
    unsigned short word;
    bool flipped;
    int period;
  };
  // Sends the frames at their times, the first as a new press (as Send), and returns the reports
  // of their captures, one per frame in order. A sequence whose frames were not all read in full
  // and captured once each is sent again, as a person presses again: a frame the machine lost
  // changes what the receiver makes of the frames after it. Bounded as Send is, the frames of
  // every sending counting; `sendings`, when not 0, bounds the sendings too (1: sent once,
  // whatever the machine made of it; nothing comes back unless every frame was read in full).
  std::optional<std::vector<std::vector<std::string>>> SendSequence(
      const std::vector<SequenceFrame>& frames, int sendings = 0);

  // The toggle bit of the last frame sent.
  bool LastToggle() const { return toggle_; }

  // Frames sent again because the machine lost them, and frames the receiver lost.
  int Resent() const { return resent_; }
  int ReceiverLosses() const { return receiverLosses_; }
  // The card's report of the frame whose capture Send returned last.
  const SimCardFrameReport& LastFrame() const { return lastFrame_; }

  // Asks the run to stop (as Ctrl+C does) and returns its exit status.
  int Stop();

 private:
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
  // How long from now the first frame of a new press with this toggle bit must wait
  // (kBetweenPressesMs).
  double NewPressDelayMs(bool toggle) const;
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
  bool toggle_ = false;
  LONGLONG lastTickOf_[2] = {};  // the last frame sent with each toggle bit; 0 before the first
  std::chrono::steady_clock::time_point resendDeadline_;
};

}  // namespace kestrix::diag
