// Keys held down through the real plugin (a frame every 113.778 ms with one toggle; a tap is a
// hold of two frames), judged frame by frame: the press rules counted in frames, what the worker
// can have made of each frame by the card's report, and the frames that acted by the player's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "PluginSession.h"

namespace kestrix::e2e {

// --- The press rules, counted in frames (kRepeatMs apart).

// A frame carries a press on when it comes at most two repeat periods and 10 ms (237.6 ms) after
// the press's previous frame: the second frame on (227.6 ms) does, the third (341.3 ms) does not.
inline constexpr int kMostFramesOn = 2;
// Volume and the 5-second jumps act again from 3.5 repeat periods (398.2 ms) after the press's
// first frame: the fourth frame on (455.1 ms) is the first to, the third (341.3 ms) is too soon.
inline constexpr int kFirstFrameActingAgain = 4;

// What the worker made of one frame of a held key.
enum class Reading : std::uint8_t {
  Word,     // the key's word: begins a press or carries it on
  Dropped,  // a word it did not trust (read with a gap): carries a press on, never acts
  Nothing,
};

// Which frames of one key held with one toggle act, for what the worker made of each.
std::vector<bool> ActingFrames(const std::vector<Reading>& readings, bool repeats);

// The numbers of the frames marked.
std::vector<int> Indices(const std::vector<bool>& frames);

// --- What became of the frames.

// What the worker can have made of a frame, by the card's report.
std::vector<Reading> PossibleReadings(const SimCardFrameReport& report);

// Every set of acting frames the press rules allow, given the card's reports of one hold.
std::set<std::vector<bool>> AllowedOutcomes(const std::vector<SimCardFrameReport>& reports,
                                            bool repeats);

// A key held with one toggle, as the card played and judged its frames and as the player got
// their messages.
struct Hold {
  std::vector<SimCardFrameReport> reports;
  std::vector<std::vector<Expected>> brought;  // by frame
  std::vector<Expected> beforeAnyRead;         // messages that came before any frame was read
  bool workerListens = false;                  // it armed again after the last frame
};

// Holds the key down for `frames` frames and sorts what the player got by frame. Its frames count
// in the session's press costs; the test counts the hold itself (CountHolds).
Hold HoldKey(PluginSession& session, unsigned short word, bool toggle, int frames);

bool InFull(const SimCardFrameReport& report);

// "FFLFFFFF, acted on 0,4,5,6,7": each frame's verdict in one letter (F read in full, N not heard,
// L read late, l read late after one read in its first burst, G read with a gap), then the frames
// that brought messages.
std::string Describe(const Hold& hold);

// Checks a hold of a key whose action sends `messages` against the press rules; `actingInFull`
// are the frames that act when every frame is read in full. Returns whether the hold showed the
// rules on frames read in full: a press begun by one of them, held on through another that did
// not act (within the repeat delay), and, for a key whose `actingInFull` acts again, through one
// that acted again (past it).
bool CheckHold(const Hold& hold, int frames, const std::vector<Expected>& messages, bool repeats,
               const std::vector<int>& actingInFull);

// Holds and taps made again while the machine loses their frames, as a person presses again: at
// most `most` of one key, in at most `total` for all of a program's, so that the program ends
// inside its time-out even when a busy spell of the machine takes a while to pass.
class GoingAgain {
 public:
  GoingAgain(int most, std::chrono::seconds total) : most_(most), total_(total) {}

  // Whether a key may be held once more: its first hold, or one more within the bounds.
  bool May(int made) const { return made == 0 || (made < most_ && spent_ < total_); }
  // Counts the time since `begin` as spent going again, unless hold number `made` is the first.
  void Spent(int made, std::chrono::steady_clock::time_point begin);
  // "12 of at most 400, 9 s of the program's 180 s for going again used"
  std::string Bounds(int made) const;

 private:
  int most_;
  std::chrono::seconds total_;
  std::chrono::steady_clock::duration spent_{};
};

}  // namespace kestrix::e2e
