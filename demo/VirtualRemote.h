// A remote control in the terminal: each button press becomes a timed RC-5 frame played by the
// simulated card, which the real plugin decodes and sends to the simulated player. After every
// press one line tells what the player received and the state it is in now.
#pragma once

#include <windows.h>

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

// The help line: which key presses which button.
std::string KeyHelp();

// "playing, entry 3 of 10, 0:05, volume 136".
std::string DescribeState(const simhost::PlayerState& state);

using Print = std::function<void(const std::string& line)>;

class VirtualRemote {
 public:
  // The player's window must belong to the calling thread, which the remote pumps while it
  // waits: the plugin's worker sends to that window synchronously.
  VirtualRemote(simhost::PlayerWindow& player, Print print);
  ~VirtualRemote();
  VirtualRemote(const VirtualRemote&) = delete;
  VirtualRemote& operator=(const VirtualRemote&) = delete;

  // One press. A press that brought the player nothing (the frame came while the plugin was not
  // listening, or a busy machine garbled its capture) is pressed again, and the line says so.
  // False when nothing came of any attempt.
  bool Press(const Button& button);

  // A held button: frames every 113.778 ms with one toggle value, as a real remote repeats, for as
  // long as keepGoing(frames sent so far) says; one line per frame. `continuing` keeps the toggle
  // of the press just made (the same key still down), otherwise the hold is a new press.
  void Hold(const Button& button, const std::function<bool(int)>& keepGoing, bool continuing);

 private:
  // Messages the current state makes the plugin send for an action (the player's side of it).
  size_t ExpectedMessages(const RemoteAction& action) const;
  std::string Line(const std::string& head,
                   const std::vector<simhost::ReceivedMessage>& messages) const;

  struct Stamped {
    std::int64_t tick;  // performance counter when the player handled it
    simhost::ReceivedMessage message;
  };

  simhost::PlayerWindow& player_;
  Print print_;
  std::vector<Stamped> stamped_;
  bool toggle_ = false;
};

}  // namespace kestrix::demo
