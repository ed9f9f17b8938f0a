// The remote's fixed key table and the messages each key sends to the player's main window.
#pragma once

#include <cstdint>
#include <optional>

#include "FrameDecoder.h"

namespace kestrix {

// An opaque window handle: the player's main window, or null when there is none.
using WindowRef = void*;

inline constexpr char kHostWindowClass[] = "Winamp v1.x";

// Messages and their parameters as the player understands them.
inline constexpr std::uint32_t kWmCommand = 273;  // WM_COMMAND
inline constexpr std::uint32_t kWmUser = 1024;    // WM_USER
inline constexpr std::intptr_t kQueryIsPlaying = 104;
inline constexpr std::intptr_t kQueryPlaylistLength = 124;
inline constexpr std::intptr_t kQueryPlaylistPosition = 125;
inline constexpr std::intptr_t kSetPlaylistPosition = 121;

inline constexpr std::uintptr_t kCommandPlay = 40045;
inline constexpr std::uintptr_t kCommandPause = 40046;
inline constexpr std::uintptr_t kCommandStop = 40047;
inline constexpr std::uintptr_t kCommandVolumeUp = 40058;
inline constexpr std::uintptr_t kCommandVolumeDown = 40059;
inline constexpr std::uintptr_t kCommandForward5s = 40060;
inline constexpr std::uintptr_t kCommandBack5s = 40061;

enum class RemoteAction {
  VolumeUp,
  VolumeDown,
  PreviousEntry,
  NextEntry,
  Back5Seconds,
  Stop,
  PlayOrPause,
  Forward5Seconds,
  Play,
};

struct RemoteKey {
  CodeWord word;
  RemoteAction action;
};

inline constexpr RemoteKey kRemoteKeys[] = {
    {0x0212, RemoteAction::VolumeUp},      {0x2A12, RemoteAction::VolumeUp},
    {0x0612, RemoteAction::VolumeDown},    {0x1912, RemoteAction::VolumeDown},
    {0x0412, RemoteAction::PreviousEntry}, {0x2B12, RemoteAction::PreviousEntry},
    {0x0812, RemoteAction::NextEntry},     {0x0912, RemoteAction::NextEntry},
    {0x2312, RemoteAction::Back5Seconds},  {0x2412, RemoteAction::Stop},
    {0x2712, RemoteAction::PlayOrPause},   {0x2812, RemoteAction::Forward5Seconds},
    {0x2912, RemoteAction::Play},
};

// The action a word stands for, or nothing for a word outside the table.
std::optional<RemoteAction> LookupAction(CodeWord word);

// A short human name for an action ("volume up", "play or pause", ...).
const char* ActionName(RemoteAction action);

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

// Carries out the action of one decoded word on the player; words outside the table do nothing.
void DispatchCode(CodeWord word, HostPlayer& host);

}  // namespace kestrix
