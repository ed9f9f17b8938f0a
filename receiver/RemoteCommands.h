// The remote's fixed keymap and the messages each key sends to the player's main window.
#pragma once

#include <cstdint>

#include "FrameDecoder.h"
#include "PlayerInterface.h"

namespace kestrix {

// An opaque window handle: the player's main window, or null when there is none.
using WindowRef = void*;

// How an action reaches the player: one command, or queries whose answers decide what follows.
enum class ActionKind { Command, PlayOrPause, PreviousEntry, NextEntry };

// What a key makes the player do, the name reports give it, and whether holding the key repeats
// it. A remote repeats its frame while a key is held: volume and the 5-second jumps act again
// after a moment; playing, stopping and moving in the playlist act once per press.
struct RemoteAction {
  const char* name;
  ActionKind kind;
  std::uintptr_t command;  // the WM_COMMAND id of a Command action, 0 for the others
  bool repeats;            // acts again on a held key's frames, after the repeat delay
};

inline constexpr RemoteAction kVolumeUp{"volume up", ActionKind::Command, kCommandVolumeUp, true};
inline constexpr RemoteAction kVolumeDown{"volume down", ActionKind::Command, kCommandVolumeDown,
                                          true};
inline constexpr RemoteAction kPreviousEntry{"previous entry", ActionKind::PreviousEntry, 0, false};
inline constexpr RemoteAction kNextEntry{"next entry", ActionKind::NextEntry, 0, false};
inline constexpr RemoteAction kBack5Seconds{"back 5 seconds", ActionKind::Command, kCommandBack5s,
                                            true};
inline constexpr RemoteAction kStop{"stop", ActionKind::Command, kCommandStop, false};
inline constexpr RemoteAction kPlayOrPause{"play or pause", ActionKind::PlayOrPause, 0, false};
inline constexpr RemoteAction kForward5Seconds{"forward 5 seconds", ActionKind::Command,
                                               kCommandForward5s, true};
inline constexpr RemoteAction kPlay{"play", ActionKind::Command, kCommandPlay, false};

// One key of the remote: its word, built from its RC-5 address and command, and its action.
struct RemoteKey {
  CodeWord word;
  const RemoteAction& action;
};

// The keymap. RemoteCommands.cpp pins every word to its hex value.
inline constexpr RemoteKey kRemoteKeys[] = {
    {Rc5Word(8, 16), kVolumeUp},     {Rc5Word(8, 21), kVolumeUp},
    {Rc5Word(8, 24), kVolumeDown},   {Rc5Word(8, 38), kVolumeDown},
    {Rc5Word(8, 8), kPreviousEntry}, {Rc5Word(8, 53), kPreviousEntry},
    {Rc5Word(8, 4), kNextEntry},     {Rc5Word(8, 36), kNextEntry},
    {Rc5Word(8, 49), kBack5Seconds}, {Rc5Word(8, 9), kStop},
    {Rc5Word(8, 57), kPlayOrPause},  {Rc5Word(8, 5), kForward5Seconds},
    {Rc5Word(8, 37), kPlay},
};

// The action a word stands for, or null for a word outside the keymap.
constexpr const RemoteAction* LookupAction(CodeWord word) {
  for (const RemoteKey& key : kRemoteKeys) {
    if (key.word == word) return &key.action;
  }
  return nullptr;
}

// The word of the action's first key: the one a remote with a single button for it sends.
constexpr CodeWord FirstWord(const RemoteAction& action) {
  for (const RemoteKey& key : kRemoteKeys) {
    if (&key.action == &action) return key.word;
  }
  return 0;
}

// The player as the dispatcher sees it: a window found by class, and synchronous sends to it.
class HostPlayer {
 public:
  virtual ~HostPlayer() = default;
  // The player's main window (class "Winamp v1.x"), or null.
  virtual WindowRef FindHostWindow() = 0;
  // Sends a message and waits for the answer; a null window answers 0.
  virtual std::int32_t Send(WindowRef window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam) = 0;
};

// Carries out the action of one decoded word on the player; words outside the keymap do nothing.
void DispatchCode(CodeWord word, HostPlayer& host);

}  // namespace kestrix
