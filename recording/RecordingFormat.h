// Plain timing recordings of the receiver line, in the forms the infrared world shares them:
// LIRC's mode2 text ("pulse 889" / "space 889" lines, or several bare values a line as `mode2 -m`
// prints them), the kernel's ir-ctl text ("+889 -889 ..." one message a line, or its pulse/space
// form) and Flipper .ir files (raw signals' "data:" lines). A pulse is a burst (the line active),
// a space the pause between bursts; durations are microseconds.
//
// Reading is streaming: a file becomes a sequence of events handed over one by one, in constant
// memory whatever its size, so that a caller can validate a whole file in one pass and replay it
// in a second. Writing is the signal diagnostic's: one block of mode2 lines per capture.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "FrameDecoder.h"

namespace kestrix::recording {

// The longest duration a recording may hold: LIRC's largest value (24 bits), about 16.8 s. mode2
// writes it for a space of unknown length, the one before the first pulse.
inline constexpr std::int64_t kLongestDurationUs = 16777215;
// A bare value (`mode2 -m`) that opens a message and is at least this long is the idle space
// before it, not a pulse: no remote sends a burst of a tenth of a second.
inline constexpr std::int64_t kIdleValueUs = 100000;
// A gap whose length the file does not state (the end of an ir-ctl message line without a
// "# timeout", a Flipper signal's end): long enough to end any press under way.
inline constexpr std::int64_t kUnstatedGapUs = 1000000;

// What the signal diagnostic wrote before a capture: its number, its decision lines (word or
// rejection, the press decision, the readings, the clock) and how closely the worker read the
// line (the capture's longest read span and gap, whole microseconds).
struct CaptureComment {
  int number = 0;
  std::vector<std::string> decision;
  std::int64_t spanUs = 0;
  std::int64_t gapUs = 0;
};

struct Event {
  enum class Kind : std::uint8_t {
    Pulse,    // a burst of `us`
    Space,    // no burst for `us`
    Gap,      // the line idle for `us` between two messages (a line end, a timeout, a signal
              // boundary): no burst, and a pulse may follow a pulse across it
    Capture,  // the diagnostic's comment before a capture (`capture`)
    Note,     // something skipped that the reader should hear of (`text`)
  };
  Kind kind = Kind::Space;
  std::int64_t us = 0;
  long line = 0;  // where in the file it stands, from 1
  std::string text;
  CaptureComment capture;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnEvent(const Event& event) = 0;
};

struct ParseError {
  long line = 0;
  std::string what;
};

// Reads a whole recording in any of the forms above, detected from its content (a Flipper file
// by its "Filetype:" line), handing each event to `sink` as it is read. False at the first
// problem, with its line and what is wrong: a value that is not a number, a negative duration or
// one longer than kLongestDurationUs, a pulse after a pulse inside one message, an empty raw
// signal, a line that is none of the form's. Events before the problem have been handed over:
// validate a file in a first pass before acting on it. Carriage returns count as blanks.
bool ParseRecording(std::istream& in, EventSink& sink, ParseError& error);

// The diagnostic's recording: every capture as mode2 text. One block per capture, written whole:
// the space since the previous capture (16777215, mode2's idle space, before a run's first), a
// comment line with the capture's number and local time, the worker's decision and the longest
// read span and gap, then the capture's bursts as pulses and its pauses as spaces. The window
// opens inside the first burst, so that burst's length is not measured: it is written as 889 us,
// the second half of cell 0. A last burst that outlasts the window is written to end 25 ms after
// the first burst's end, past any window opened inside the first burst.
class CaptureRecorder {
 public:
  // The lines for one capture, each ending in '\n'. `decision` is DescribeCapture's lines after
  // the first ("changes (us): ..."); `localTime` is free text without a line break.
  std::string Block(int number, const std::string& localTime, const EdgeCapture& capture,
                    const std::vector<std::string>& decision);

  // The first line of a run's first block, before its idle space.
  static constexpr const char* kRunHeader =
      "# kestrix_diag recording: mode2 text in microseconds (pulse: a burst on the receiver "
      "line, space: none); replay it with kestrix_replay";

 private:
  bool started_ = false;
  std::int64_t origin_ = 0;     // ticks: the first capture's anchor, time 0 of the microseconds
  std::int64_t frequency_ = 0;  // of the first capture's counter
  std::int64_t lastEndUs_ = 0;  // where the previous block's signal ended
};

// The first pulse of every recorded capture: the second half of cell 0 at the standard clock.
inline constexpr std::int64_t kFirstPulseUs = 889;

// The longest a pause inside an RC-5 frame lasts, and more: a space at least this long (in
// microseconds) is idle, and the next burst starts a frame (wakes the worker). 1.25 nominal bit
// periods, the worker's horizon after a frame's last change (kGapHorizon).
inline constexpr std::int64_t kIdleUs = 2223;

}  // namespace kestrix::recording
