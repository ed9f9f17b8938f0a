// Every key of the remote with the player's state before it, the messages one press of it must
// bring and what that press does to the player: shared by the tests that press each key once and
// those that tap it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "PluginSession.h"

namespace kestrix::e2e {

using simhost::PlayerState;
using simhost::PlayState;
using testing_support::Command;
using testing_support::Query;
using testing_support::SetPosition;

struct KeyCase {
  const char* name;
  unsigned short word;
  PlayerState before;
  std::vector<Expected> messages;
  std::function<void(const PlayerState& before, const PlayerState& after)> check;
};

inline PlayerState Playing(int current = 4, int entries = 10) {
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

// Every word of the keymap, and the keys whose messages depend on the player's state in each
// state that changes them.
inline const KeyCase kKeyCases[] = {
    {"VolumeUp16", 0x0212, Playing(), {Command(40058)}, VolumeUp},
    {"VolumeUp21", 0x2A12, Playing(), {Command(40058)}, VolumeUp},
    {"VolumeDown24", 0x0612, Playing(), {Command(40059)}, VolumeDown},
    {"VolumeDown38", 0x1912, Playing(), {Command(40059)}, VolumeDown},
    {"Previous8", 0x0412, Playing(4), {Query(125), SetPosition(3)}, EntryBack},
    {"Previous53", 0x2B12, Playing(4), {Query(125), SetPosition(3)}, EntryBack},
    {"Next4", 0x0812, Playing(4), {Query(125), Query(124), SetPosition(5)}, EntryOn},
    {"Next36", 0x0912, Playing(4), {Query(125), Query(124), SetPosition(5)}, EntryOn},
    {"Back5s", 0x2312, Playing(), {Command(40061)}, SeekBack},
    {"Stop", 0x2412, Playing(), {Command(40047)}, NowStopped},
    {"PlayPauseWhilePlaying", 0x2712, Playing(), {Query(104), Command(40046)}, NowPaused},
    {"PlayPauseWhileStopped", 0x2712, Stopped(), {Query(104), Command(40045)}, NowPlaying},
    {"PlayPauseWhilePaused", 0x2712, Paused(), {Query(104), Command(40045)}, NowPlaying},
    {"Forward5s", 0x2812, Playing(), {Command(40060)}, SeekOn},
    {"Play", 0x2912, Stopped(), {Command(40045)}, NowPlaying},
    {"PreviousAtFirstEntry", 0x0412, Playing(0), {Query(125)}, Unchanged},
    {"NextAtLastEntry", 0x0812, Playing(9, 10), {Query(125), Query(124)}, Unchanged},
};

}  // namespace kestrix::e2e
