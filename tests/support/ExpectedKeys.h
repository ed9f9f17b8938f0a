// The remote's keys as the tests expect them to act: one row for each word of the keymap, written
// by hand from the remote's key table (address 8 and the commands users read in the README) and
// the player's documented messages. The plugin's keymap (receiver/RemoteCommands.h) is what these
// rows check: they are never built from it, and their numbers stay literal.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlayerMessages.h"

namespace kestrix::testing_support {

// The player the messages "with a player" are sent to, by its answers to the three queries: it is
// playing, at playlist position 4 (counted from 0) of 10 entries. So play/pause pauses, previous
// moves to position 3 and next to position 5.
struct PlayerAnswers {
  std::int32_t playing;   // WM_USER 104: 1 playing, 3 paused, 0 stopped
  std::int32_t entries;   // WM_USER 124
  std::int32_t position;  // WM_USER 125
};
inline constexpr PlayerAnswers kExpectedPlayer{1, 10, 4};

// One key: its word, the RC-5 address and command it is made of, the name reports give its action,
// and the messages one press of it sends.
struct ExpectedKey {
  std::uint16_t word;
  int address;
  int command;
  const char* name;
  std::vector<PlayerMessage> withPlayer;  // to kExpectedPlayer's window
  // Without a player: the same messages go to a null window, which answers every query with 0,
  // so play/pause plays, and previous and next ask where the playlist is and move nowhere.
  std::vector<PlayerMessage> withoutPlayer;
};

// Every word of the keymap, in the keymap's order: the first row of an action is the key a remote
// with one button for it sends (the virtual remote's). demo/check-replay.sh reads the words that
// open the rows: keep each row opening with its word, and no other line opening with "{0x".
inline const ExpectedKey kExpectedKeys[] = {
    {0x0212, 8, 16, "volume up", {Command(40058)}, {Command(40058)}},
    {0x2A12, 8, 21, "volume up", {Command(40058)}, {Command(40058)}},
    {0x0612, 8, 24, "volume down", {Command(40059)}, {Command(40059)}},
    {0x1912, 8, 38, "volume down", {Command(40059)}, {Command(40059)}},
    {0x0412, 8, 8, "previous entry", {Query(125), SetPosition(3)}, {Query(125)}},
    {0x2B12, 8, 53, "previous entry", {Query(125), SetPosition(3)}, {Query(125)}},
    {0x0812,
     8,
     4,
     "next entry",
     {Query(125), Query(124), SetPosition(5)},
     {Query(125), Query(124)}},
    {0x0912,
     8,
     36,
     "next entry",
     {Query(125), Query(124), SetPosition(5)},
     {Query(125), Query(124)}},
    {0x2312, 8, 49, "back 5 seconds", {Command(40061)}, {Command(40061)}},
    {0x2412, 8, 9, "stop", {Command(40047)}, {Command(40047)}},
    {0x2712, 8, 57, "play or pause", {Query(104), Command(40046)}, {Query(104), Command(40045)}},
    {0x2812, 8, 5, "forward 5 seconds", {Command(40060)}, {Command(40060)}},
    {0x2912, 8, 37, "play", {Command(40045)}, {Command(40045)}},
};

// Whether the row is the first of its action: the key a remote with one button for it sends.
inline bool IsFirstOfItsAction(const ExpectedKey& key) {
  for (const ExpectedKey& row : kExpectedKeys) {
    if (std::strcmp(row.name, key.name) == 0) return &row == &key;
  }
  return false;
}

// The first row of the action named `name` ("next entry"); throws for a name no row has.
inline const ExpectedKey& FirstKeyOf(const char* name) {
  for (const ExpectedKey& row : kExpectedKeys) {
    if (std::strcmp(row.name, name) == 0) return row;
  }
  throw std::invalid_argument(std::string("no expected key is named ") + name);
}

// "volume up (command 16)": the row as test output names it.
inline std::string CaseName(const ExpectedKey& key) {
  return std::string(key.name) + " (command " + std::to_string(key.command) + ")";
}

}  // namespace kestrix::testing_support
