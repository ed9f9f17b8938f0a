// The plugin as the player and the card would use it: the simulated card's devices registered,
// a player window on the test thread, gen_kestrix.dll loaded through its export and started.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlayerWindow.h"
#include "PluginLoader.h"
#include "SimCard.h"

namespace kestrix::e2e {

using namespace std::chrono_literals;

// The full path of gen_kestrix.dll, which the build puts beside the test program.
std::string PluginPath();

// A message as the player must receive it (the answer is the player's business).
struct Expected {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

std::vector<Expected> Received(const std::vector<simhost::ReceivedMessage>& log);
bool operator==(const Expected& a, const Expected& b);
std::ostream& operator<<(std::ostream& out, const Expected& message);

SimCardStats CardStats();

// Registers the devices for the test and removes them afterwards.
class CardDevices {
 public:
  explicit CardDevices(const std::vector<SimCardDevice>& devices);
  ~CardDevices();
};

inline const std::vector<SimCardDevice> kJustTheTuner = {{SIMCARD_TUNER_NAME, 0}};

class PluginSession {
 public:
  explicit PluginSession(const simhost::PlayerState& state = {});
  ~PluginSession();

  simhost::PlayerWindow& Player() { return *player_; }
  simhost::LoadedPlugin& Plugin() { return *plugin_; }

  // Calls init; its result.
  int Start();
  // Calls quit and measures how long it took. An error box left open for kUnattendedBoxGrace
  // meanwhile is closed, and the test fails.
  std::chrono::milliseconds Quit();
  static constexpr std::chrono::milliseconds kUnattendedBoxGrace{5000};

  // Presses a key on the remote as a person would: if the player got nothing within a moment
  // (the frame came while the worker was not listening), presses again. Returns the messages of
  // the press that arrived, or nothing after `attempts` presses.
  std::optional<std::vector<Expected>> Press(unsigned short word, size_t expectedMessages,
                                             int attempts = 25);
  int Retries() const { return retries_; }

 private:
  std::unique_ptr<simhost::PlayerWindow> player_;
  std::unique_ptr<simhost::LoadedPlugin> plugin_;
  bool started_ = false;
  bool quit_ = false;
  bool toggle_ = false;
  int retries_ = 0;
};

// The process's open handles of one kernel object type ("Event", "Key", ...), found by asking
// every handle value up to well past the highest one in use.
int CountHandles(const wchar_t* type);

}  // namespace kestrix::e2e
