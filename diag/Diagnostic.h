// The signal diagnostic: lists the video input devices and which one the plugin would bind, then
// runs the plugin's own receiver cycle on the tuner and prints, for every burst of activity, the
// recorded level changes, the decoded word and the action it maps to, or why the frame was
// rejected. Output goes line by line to a sink, so the command-line program and the tests share
// everything but the console.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "CaptureText.h"
#include "FrameReader.h"
#include "PressTracker.h"

namespace kestrix::diag {

using LineSink = std::function<void(const std::string& line)>;

struct DiagOptions {
  int captures = 0;    // stop after this many captures; 0: no limit
  double seconds = 0;  // stop after this long; 0: no limit (Ctrl+C ends it)
  bool help = false;   // print the usage instead of running
  std::string record;  // append every capture to this file as mode2 text; empty: none
};

// Parses "--captures N", "--seconds S", "--record FILE" and "--help" (or "-h"). False, with a
// message, on anything else.
bool ParseOptions(const std::vector<std::string>& args, DiagOptions& options, std::string& error);

// One entry of the video input category as the plugin's enumeration sees it.
struct VideoInput {
  bool hasName = false;  // the property bag holds a readable "FriendlyName"
  std::string name;      // UTF-8
  bool isTuner = false;  // matches the tuner's name exactly, as the plugin compares it
};

// The devices of the video input category, in enumeration order; false when the category is
// empty (or the enumerator cannot be made). Needs COM on the calling thread.
bool ListVideoInputs(std::vector<VideoInput>& devices, std::string& problem);

// The listing as printed, ending with a line that says which device the plugin binds or plainly
// why none. `bindable` tells whether the receiver has anything to bind.
std::vector<std::string> DescribeDevices(bool listed, const std::vector<VideoInput>& devices,
                                         const std::string& problem, bool& bindable);

// Lists the devices, then runs the receiver until a stop is requested, the options' limits are
// reached or the receiver ends by itself. With a recording file, every capture reported is also
// appended to it, whole and flushed, so that a run stopped at any moment leaves a file that
// replays. Returns the exit status: 0 when stopped on request or by a limit, 1 when the tuner
// could not be used (an internal failure of the receiver is printed with its text and, when a
// call's result is behind it, that HRESULT), 2 when the recording file cannot be opened, 3 on an
// internal failure of the diagnostic.
class Diagnostic {
 public:
  explicit Diagnostic(LineSink sink) : sink_(std::move(sink)) {}

  int Run(const DiagOptions& options);
  // Any thread, any time (Ctrl+C): ends the run through the receiver's stop flag.
  void RequestStop() { stopRequested_.store(true); }
  int Captures() const { return captures_.load(); }

 private:
  LineSink sink_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<int> captures_{0};
};

}  // namespace kestrix::diag
