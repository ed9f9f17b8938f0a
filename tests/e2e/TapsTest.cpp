// Taps through the real plugin: a quick press still lasts two frames (113.778 ms apart, one
// toggle), and acts once, whatever the key.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "HeldKeys.h"
#include "KeyCases.h"
#include "MessagePump.h"
#include "PluginSession.h"

namespace kestrix::e2e {
namespace {

// Taps made again while the machine loses their frames, at most 400 of one key in at most 240 s
// for all: a tap whose second frame is lost shows nothing of the rule, and right after a capture
// the busy machine often loses the next frame.
GoingAgain g_tapsAgain(400, 240s);

// A tap of every word of the keymap, in the state of the word's first key case, brings exactly
// the key's messages once, from its first frame. Every tap is checked against the press rules;
// a key is tapped again until a tap has both frames read in full.
TEST(TapTest, EveryKeyTappedForTwoFramesActsOnce) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s));
  bool toggle = false;
  int tapsAgain = 0;
  std::set<unsigned short> tapped;
  for (const KeyCase& key : kKeyCases) {
    if (!tapped.insert(key.word).second) continue;
    SCOPED_TRACE(key.name);
    int taps = 0;
    bool shown = false;
    while (!shown && g_tapsAgain.May(taps)) {
      const auto begin = std::chrono::steady_clock::now();
      ++taps;
      session.Player().SetState(key.before);
      toggle = !toggle;
      const Hold tap = HoldKey(session, key.word, toggle, 2);
      // A tap is too short for any key to act again: the rules are the same for all of them, and
      // only a tap with both frames read in full shows them.
      shown = CheckHold(tap, 2, key.messages, false, {0});
      if (shown) key.check(key.before, session.Player().State());
      std::printf("%s tap %d: %s%s\n", key.name.c_str(), taps, Describe(tap).c_str(),
                  shown ? "" : " (tapped again)");
      g_tapsAgain.Spent(taps, begin);
      if (HasFailure()) return;
    }
    ASSERT_TRUE(shown) << "no tap had both frames read in full: " << g_tapsAgain.Bounds(taps);
    tapsAgain += taps - 1;
  }
  EXPECT_EQ(tapped.size(), 13u) << "the keymap has 13 words";
  session.CountHolds(static_cast<int>(tapped.size()), tapsAgain);
  RecordProperty("taps_again", tapsAgain);
  EXPECT_EQ(CardStats().contractViolations, 0);
}

}  // namespace
}  // namespace kestrix::e2e
