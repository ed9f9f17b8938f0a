// A remote control in the terminal: each button press becomes timed RC-5 frames played by the
// simulated card, which the real plugin decodes and sends to the simulated player. After every
// press one line tells what the player received and the state it is in now.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PlayerWindow.h"
#include "RemoteCommands.h"

namespace kestrix::demo {

struct Button {
  const char* name;            // as printed and as given on the command line
  const char* aliases;         // other command-line names, space-separated
  const char* keys;            // keys that press it in the terminal
  const RemoteAction& action;  // the remote sends the word of the action's first key
};

// The remote's buttons, one per action.
const std::vector<Button>& Buttons();

// The button for a command-line name or a terminal key; null when there is none.
const Button* ButtonNamed(const std::string& name);
const Button* ButtonForKey(char key);

// The card's final word on a frame played at `tick` (SIMCARD_FRAME_*), once it has been played
// out; the player's window is pumped meanwhile, for 2 s at most.
long FinalVerdict(LONGLONG tick);

// The help line: which key presses which button.
std::string KeyHelp();

// "playing, entry 3 of 10, 0:05, volume 136".
std::string DescribeState(const simhost::PlayerState& state);

// "1", "1 and 5", "1, 5 to 9": frame numbers as a hold's line lists them, runs of three or more
// as ranges.
std::string FrameList(const std::vector<int>& numbers);

using Print = std::function<void(const std::string& line)>;

// What the remote does at a frame time of a press under way.
enum class Slot {
  Send,  // the key is down: the frame goes out
  Skip,  // no frame this time; the press goes on if the next frame comes soon enough
  Stop,  // the key is up: the press is over
};

class VirtualRemote {
 public:
  // The player's window must belong to the calling thread, which the remote pumps while it
  // waits: the plugin's worker sends to that window synchronously. `clockError` is the remote's
  // (-0.05: a bit period 5 % short), which times its held frames as it times its bits.
  VirtualRemote(simhost::PlayerWindow& player, Print print, double clockError);

  // A tap: one frame. A tap that brought the player nothing (the frame came while the plugin was
  // not listening, or a busy machine garbled its capture) is pressed again, as a person does, and
  // the line says so. False when nothing came of any attempt.
  bool Press(const Button& button);

  // A held button: `frames` frames with one toggle value, one repeat period (64 bit periods)
  // apart, as a real remote repeats. One line for the press: what the player received for the
  // whole hold, and on which frames. A hold that brought nothing while the card blames the machine
  // for every frame is held again, as a person does, and the line says so.
  void Hold(const Button& button, int frames);

  // A key from the terminal, whose release the terminal never tells: the first frame at once,
  // then at each repeat period the frame `slot(frame number)` asks for, decided shortly before it
  // is due. Once the press is over its line is a tap's when `tapped()` says so (a tap that brought
  // nothing is pressed again, as Press does), otherwise a hold's.
  void KeyPress(const Button& button, const std::function<Slot(int)>& slot,
                const std::function<bool()>& tapped);

 private:
  struct SentFrame {
    int number;         // its repeat period from the press's first frame
    std::int64_t tick;  // its first burst's start (as the card schedules it)
    long verdict;       // the card's final word on how it was read
    std::vector<simhost::ReceivedMessage> brought;  // what the player received for it
  };
  struct Played {
    std::vector<SentFrame> frames;
    size_t messages = 0;
  };

  // Plays one press: the first frame, then each frame `slot` asks for, asked `decideAhead` before
  // it is due. Collects what the player received and puts each message with the frame it came
  // from, once the card has its final word on every frame. While `keepsAliveOnly` says so, a
  // frame asked for only keeps the press going: once the press has acted and the card cannot say
  // the worker read one of its frames in full within as long as ends a press, such a frame might
  // begin a press of its own and act again, so it is left out.
  Played Play(const Button& button, const std::function<Slot(int)>& slot,
              std::chrono::milliseconds decideAhead,
              const std::function<bool()>& keepsAliveOnly = nullptr);
  // Whether a frame at repeat period `number` surely carries on the press of `frames` for the
  // worker, by the card's final word on them, awaited until `decideBy`.
  static bool SurelyCarriesOn(const std::vector<SentFrame>& frames, int number,
                              std::int64_t decideBy);
  // Sends the first frame of a new press: the toggle bit flips, as a remote's does, and the frame
  // comes three repeat periods after the last one with that toggle bit at the earliest.
  std::int64_t SendFirstFrame(CodeWord word);
  // Taps from the `pressed`-th attempt on, `machine` frames of earlier attempts having been lost
  // by the machine.
  bool Tap(const Button& button, int pressed, int machine);
  // The line of a hold that `played` gave; while it brought nothing and the card blames the
  // machine for every frame, holds the button again for as many frames.
  std::string HoldAgainWhileExcused(const Button& button, Played played);
  // Messages the current state makes the plugin send for an action (the player's side of it).
  size_t ExpectedMessages(const RemoteAction& action) const;
  std::string Line(const std::string& head,
                   const std::vector<simhost::ReceivedMessage>& messages) const;
  std::string HoldLine(const Button& button, const Played& played) const;
  // "" when the frames that acted are ones the press rules allow, given the card's word on each;
  // otherwise a note saying the plugin got it wrong. `lost` gets the note on the frames the
  // machine lost, if any.
  std::string Verdict(const Button& button, const Played& played, std::string* lost) const;

  simhost::PlayerWindow& player_;
  Print print_;
  double clockError_;
  bool toggle_ = false;
  std::int64_t lastTickOf_[2] = {};  // the last frame sent with each toggle bit
};

}  // namespace kestrix::demo
