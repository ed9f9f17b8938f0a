// The player's main window as the plugin talks to it: the window class it is found by, the two
// messages it takes, the requests made with WM_USER and the command ids sent with WM_COMMAND,
// each with the short name that logs and reports give it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix {

// The player's main window class, compared byte for byte by FindWindowA.
inline constexpr char kHostWindowClass[] = "Winamp v1.x";

inline constexpr std::uint32_t kWmCommand = 273;  // WM_COMMAND: a command id in wParam
inline constexpr std::uint32_t kWmUser = 1024;    // WM_USER: a request id in lParam

// WM_USER requests, by lParam: three queries and the playlist position setter (wParam).
inline constexpr std::intptr_t kQueryIsPlaying = 104;
inline constexpr std::intptr_t kSetPlaylistPosition = 121;
inline constexpr std::intptr_t kQueryPlaylistLength = 124;
inline constexpr std::intptr_t kQueryPlaylistPosition = 125;

// WM_COMMAND ids, by wParam.
inline constexpr std::uintptr_t kCommandPlay = 40045;
inline constexpr std::uintptr_t kCommandPause = 40046;
inline constexpr std::uintptr_t kCommandStop = 40047;
inline constexpr std::uintptr_t kCommandVolumeUp = 40058;
inline constexpr std::uintptr_t kCommandVolumeDown = 40059;
inline constexpr std::uintptr_t kCommandForward5s = 40060;
inline constexpr std::uintptr_t kCommandBack5s = 40061;

template <class Id>
struct NamedId {
  Id id;
  const char* name;
};

inline constexpr NamedId<std::uint32_t> kMessageNames[] = {
    {kWmCommand, "WM_COMMAND"},
    {kWmUser, "WM_USER"},
};

inline constexpr NamedId<std::intptr_t> kRequestNames[] = {
    {kQueryIsPlaying, "playing?"},
    {kSetPlaylistPosition, "set playlist position"},
    {kQueryPlaylistLength, "playlist length?"},
    {kQueryPlaylistPosition, "playlist position?"},
};

inline constexpr NamedId<std::uintptr_t> kCommandNames[] = {
    {kCommandPlay, "play"},
    {kCommandPause, "pause"},
    {kCommandStop, "stop"},
    {kCommandVolumeUp, "volume up"},
    {kCommandVolumeDown, "volume down"},
    {kCommandForward5s, "forward 5 s"},
    {kCommandBack5s, "back 5 s"},
};

// The name the table gives an id, or `otherwise` when the table does not hold it.
template <class Id, std::size_t N>
constexpr const char* NameOf(const NamedId<Id> (&table)[N], Id id, const char* otherwise) {
  for (const NamedId<Id>& entry : table) {
    if (entry.id == id) return entry.name;
  }
  return otherwise;
}

// "WM_COMMAND", "WM_USER"; "message" for any other.
constexpr const char* MessageName(std::uint32_t message) {
  return NameOf(kMessageNames, message, "message");
}

// "playing?", "set playlist position", ...; "unknown query" for an id the player does not know.
constexpr const char* RequestName(std::intptr_t request) {
  return NameOf(kRequestNames, request, "unknown query");
}

// "play", "forward 5 s", ...; "unknown command" for an id the player does not know.
constexpr const char* CommandName(std::uintptr_t command) {
  return NameOf(kCommandNames, command, "unknown command");
}

}  // namespace kestrix
