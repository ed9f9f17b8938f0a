// Tells a new press of a key from the frames a remote repeats while the key is held, so that one
// press acts once.
//
// A remote sends its frame again every 64 bit periods (113.778 ms) for as long as a key is held,
// with the toggle bit unchanged; each new press flips the toggle bit. So a tap longer than one
// repeat period sends two frames. A frame starts a new press when its word or its toggle bit
// differs from the press's, or when it comes later than two repeat periods and the anchor's
// jitter after the press's previous frame: a held key survives one lost frame, and a remote that
// never flips its toggle bit gets a new press whenever the key was up for longer than that.
// Actions that repeat (RemoteAction::repeats) act on a press's first frame and again on every
// frame from 3.5 repeat periods after it: the fourth repeat is always the first to act again, with
// half a period of margin at any clock the reader accepts. The others act once per press.
#pragma once

#include <cstdint>

#include "FrameReader.h"
#include "RemoteCommands.h"
#include "Ticks.h"

namespace kestrix {

// A held key's frames follow each other this many bit periods apart.
inline constexpr int kRepeatBitPeriods = 64;
// A press ends when no frame of it came for this many repeat periods, plus the anchor's jitter.
inline constexpr int kPressEndsAfterRepeats = 2;
inline constexpr Seconds kAnchorJitter{10, 1000};  // 10 ms
// A held action that repeats acts again from this many repeat periods after the press began.
inline constexpr double kRepeatDelayRepeats = 3.5;

// What the worker does with one capture, press by press.
enum class PressStep : std::uint8_t {
  None,         // no word was read: nothing changes
  NewPress,     // the first frame of a press: acts
  Repeat,       // a held frame of an action that repeats, past the repeat delay: acts again
  HeldTooSoon,  // a held frame of an action that repeats, before the repeat delay: nothing
  HeldOnce,     // a held frame of an action that acts once per press: nothing
  KeptAlive,    // a word the reader dropped that matches the press: keeps it going, nothing
  NotAKey,      // a word outside the keymap: ends the press, nothing
};

struct PressDecision {
  PressStep step = PressStep::None;
  const RemoteAction* action = nullptr;  // the press's action; null for None and NotAKey
  double heldSeconds = 0;                // from the press's first frame to this one
  double repeatsFromSeconds = 0;         // when the press's action acts again, if it repeats

  // Whether the worker carries the action out for this frame.
  bool Acts() const { return step == PressStep::NewPress || step == PressStep::Repeat; }
};

class PressTracker {
 public:
  // Decides what a capture's reading does to the press under way. `frameTick` is the frame's time
  // on the counter: the capture's anchor, whose offset from the true frame start is the same for
  // every frame of one remote.
  PressDecision Judge(const FrameReading& reading, std::int64_t frameTick, std::int64_t frequency);

 private:
  // Whether a frame of (word, toggle) at frameTick continues the press, `gapLimit` ticks being
  // the longest time allowed since its previous frame.
  bool Continues(CodeWord word, int toggle, std::int64_t frameTick, double gapLimit) const;

  bool pressed_ = false;
  CodeWord word_ = 0;
  int toggle_ = 0;
  const RemoteAction* action_ = nullptr;
  std::int64_t firstTick_ = 0;  // the press's first frame
  std::int64_t lastTick_ = 0;   // its latest frame, acted on or not
};

}  // namespace kestrix
