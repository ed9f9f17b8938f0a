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

  // Sends one frame and returns the report of the capture it caused (the lines after
  // "capture N:", indentation removed). A frame that caused no capture came while the receiver
  // was not listening and is sent again, up to `attempts` times; `resent` counts those.
  std::optional<std::vector<std::string>> Send(unsigned short word, bool toggle, int attempts = 10,
                                               int* resent = nullptr);

  // Asks the run to stop (as Ctrl+C does) and returns its exit status.
  int Stop();

 private:
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  Diagnostic diagnostic_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
  int status_ = -1;
  bool stopped_ = false;
};

}  // namespace kestrix::diag
