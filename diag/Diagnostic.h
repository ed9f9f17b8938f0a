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

#include "FrameReader.h"
#include "PressTracker.h"

namespace kestrix::diag {

using LineSink = std::function<void(const std::string& line)>;

struct DiagOptions {
  int captures = 0;    // stop after this many captures; 0: no limit
  double seconds = 0;  // stop after this long; 0: no limit (Ctrl+C ends it)
  bool help = false;   // print the usage instead of running
};

// Parses "--captures N", "--seconds S" and "--help" (or "-h"). False, with a message, on anything
// else.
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

// The lines for one capture, from the decisions the worker made on it: "changes (us): ...", the
// word read and its action (or why the frame was rejected), what the worker did with it for the
// press under way (a new press, a held key's frame sent again or not, a dropped word that keeps
// the press going, a word outside the keymap that ends it), what each reading made of the capture
// (confirmed, the first bad bit cell, the change that did not confirm the word, or a bit period
// that is not RC-5) and the remote's fitted clock.
std::vector<std::string> DescribeCapture(const EdgeCapture& capture, const FrameReading& reading,
                                         const PressDecision& press);

// Lists the devices, then runs the receiver until a stop is requested, the options' limits are
// reached or the receiver ends by itself. Returns the exit status: 0 when stopped on request or by
// a limit, 1 when the tuner could not be used (an internal failure of the receiver is printed with
// its text and, when a call's result is behind it, that HRESULT), 3 on an internal failure of the
// diagnostic.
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
