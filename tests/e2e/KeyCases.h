// Every key of the remote with the player's state before it, the messages one press of it must
// bring and what that press does to the player: shared by the tests that press each key once and
// those that tap it. The keys and their messages come from the tests' expected key table
// (tests/support/ExpectedKeys.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ExpectedKeys.h"
#include "PluginSession.h"

namespace kestrix::e2e {

using simhost::PlayerState;
using simhost::PlayState;
using testing_support::CaseName;
using testing_support::Command;
using testing_support::ExpectedKey;
using testing_support::FirstKeyOf;
using testing_support::kExpectedKeys;
using testing_support::kExpectedPlayer;
using testing_support::Query;
using testing_support::SetPosition;

// What a press did to the player, checked from its state before and after.
using Check = std::function<void(const PlayerState& before, const PlayerState& after)>;

struct KeyCase {
  std::string name;
  unsigned short word;
  PlayerState before;
  std::vector<Expected> messages;
  Check check;
};

// A player playing a minute into a track; by default the expected player (kExpectedPlayer), whose
// answers the expected keys' messages follow.
static_assert(kExpectedPlayer.playing == 1, "the expected player is playing");
inline PlayerState Playing(int current = kExpectedPlayer.position,
                           int entries = kExpectedPlayer.entries) {
  PlayerState state;
  state.play = PlayState::Playing;
  state.volume = 128;
  state.positionMs = 60000;
  state.current = current;
  state.entries = entries;
  return state;
}

inline PlayerState Stopped() {
  PlayerState state = Playing();
  state.play = PlayState::Stopped;
  state.positionMs = 0;
  return state;
}

inline PlayerState Paused() {
  PlayerState state = Playing();
  state.play = PlayState::Paused;
  return state;
}

// One command moves the volume by the player's step: a second one, or none, is a fault.
inline void VolumeUp(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.volume, b.volume + simhost::kVolumeStep);
}
inline void VolumeDown(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.volume, b.volume - simhost::kVolumeStep);
}
inline void EntryBack(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.current, b.current - 1);
}
inline void EntryOn(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.current, b.current + 1);
}
inline void Unchanged(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.current, b.current);
  EXPECT_EQ(a.play, b.play);
  EXPECT_EQ(a.volume, b.volume);
  EXPECT_EQ(a.positionMs, b.positionMs);
}
inline void SeekBack(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.positionMs, b.positionMs - 5000);
}
inline void SeekOn(const PlayerState& b, const PlayerState& a) {
  EXPECT_EQ(a.positionMs, b.positionMs + 5000);
}
inline void NowStopped(const PlayerState&, const PlayerState& a) {
  EXPECT_EQ(a.play, PlayState::Stopped);
}
inline void NowPlaying(const PlayerState&, const PlayerState& a) {
  EXPECT_EQ(a.play, PlayState::Playing);
}
inline void NowPaused(const PlayerState&, const PlayerState& a) {
  EXPECT_EQ(a.play, PlayState::Paused);
}

// The check of a key's press from kExpectedPlayer's state, by the name of its action.
inline Check CheckOf(const std::string& action) {
  const std::pair<const char*, Check> checks[] = {
      {"volume up", VolumeUp},      {"volume down", VolumeDown},   {"previous entry", EntryBack},
      {"next entry", EntryOn},      {"back 5 seconds", SeekBack},  {"stop", NowStopped},
      {"play or pause", NowPaused}, {"forward 5 seconds", SeekOn}, {"play", NowPlaying},
  };
  for (const auto& [name, check] : checks) {
    if (action == name) return check;
  }
  throw std::invalid_argument("no check for the action " + action);
}

// Every word of the keymap (testing_support::kExpectedKeys) from kExpectedPlayer's state, then the
// keys whose messages depend on the player's state in each other state that changes them.
inline std::vector<KeyCase> MakeKeyCases() {
  std::vector<KeyCase> cases;
  for (const ExpectedKey& key : kExpectedKeys) {
    cases.push_back({CaseName(key), key.word, Playing(), key.withPlayer, CheckOf(key.name)});
  }
  const unsigned short playOrPause = FirstKeyOf("play or pause").word;
  const unsigned short play = FirstKeyOf("play").word;
  const unsigned short previous = FirstKeyOf("previous entry").word;
  const unsigned short next = FirstKeyOf("next entry").word;
  const std::vector<KeyCase> others = {
      {"play or pause while stopped",
       playOrPause,
       Stopped(),
       {Query(104), Command(40045)},
       NowPlaying},
      {"play or pause while paused",
       playOrPause,
       Paused(),
       {Query(104), Command(40045)},
       NowPlaying},
      {"play while stopped", play, Stopped(), {Command(40045)}, NowPlaying},
      {"previous entry at the first entry", previous, Playing(0), {Query(125)}, Unchanged},
      {"next entry at the last entry", next, Playing(9, 10), {Query(125), Query(124)}, Unchanged},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}

inline const std::vector<KeyCase> kKeyCases = MakeKeyCases();

}  // namespace kestrix::e2e
