// Messages to the player's main window as the player's documented interface writes them. The
// numbers are the tests' own: what a test expects never comes from the code under test.
#pragma once

#include <cstdint>
#include <ostream>

namespace kestrix::testing_support {

// One message: its id and the two parameters (the answer is the player's business).
struct PlayerMessage {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;

  bool operator==(const PlayerMessage& other) const {
    return message == other.message && wParam == other.wParam && lParam == other.lParam;
  }
};

// WM_COMMAND (273) with a command id: 40045 play, 40046 pause, 40047 stop, 40058 volume up,
// 40059 volume down, 40060 forward 5 seconds, 40061 back 5 seconds.
constexpr PlayerMessage Command(std::uintptr_t id) { return {273, id, 0}; }

// WM_USER (1024) with a query in lParam: 104 playing state, 124 playlist length, 125 playlist
// position.
constexpr PlayerMessage Query(std::intptr_t query) { return {1024, 0, query}; }

// WM_USER request 121: move to a playlist position, counted from 0.
constexpr PlayerMessage SetPosition(std::uintptr_t position) { return {1024, position, 121}; }

// "WM_COMMAND 40058/0", "WM_USER 0/104".
inline std::ostream& operator<<(std::ostream& out, const PlayerMessage& m) {
  const char* name = m.message == 273 ? "WM_COMMAND " : m.message == 1024 ? "WM_USER " : "message ";
  return out << name << m.wParam << "/" << m.lParam;
}

}  // namespace kestrix::testing_support
