/*
 * Tests how code words become messages to the player window. Each case runs DispatchCode against a
 * fresh RecordingHost that holds canned answers (playing state, entry count, position), then
 * compares what the host recorded: the messages sent, how often the player was looked up, and any
 * failures. A last test checks the key table's action names and first words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "ExpectedKeys.h"
#include "RecordingHost.h"
#include "RemoteCommands.h"

namespace kestrix {
namespace {

using fakes::RecordingHost;
using fakes::SentMessage;
using fakes::SentTo;
using testing_support::Command;
using testing_support::ExpectedKey;
using testing_support::kExpectedKeys;
using testing_support::kExpectedPlayer;
using testing_support::PlayerMessage;
using testing_support::Query;
using testing_support::SetPosition;

const WindowRef kPlayer = reinterpret_cast<WindowRef>(std::uintptr_t{0x5150});

// What one dispatch left on the host, copied out so that each case can be compared on its own.
struct Sends {
  std::vector<SentMessage> messages;
  int lookups;
  std::vector<std::string> failures;
};

// A new host per call, so no answers or recorded sends carry over from one case to the next.
Sends Dispatch(CodeWord word, WindowRef window, RecordingHost::Answers answers) {
  RecordingHost host(window, answers);
  DispatchCode(word, host);
  return {host.Sent(), host.Lookups(), host.Failures()};
}

// Every key, against the expected player (playing, at position 4 of 10), and against no player at
// all (a null window answers every query with 0).
TEST(DispatchTest, EveryKeySendsItsMessages) {
  constexpr WindowRef kNone = nullptr;
  const RecordingHost::Answers player{kExpectedPlayer.playing, kExpectedPlayer.entries,
                                      kExpectedPlayer.position};
  for (const ExpectedKey& key : kExpectedKeys) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << key.word);
    const Sends withPlayer = Dispatch(key.word, kPlayer, player);
    EXPECT_EQ(withPlayer.messages, SentTo(kPlayer, key.withPlayer));
    EXPECT_EQ(withPlayer.lookups, 1);
    EXPECT_TRUE(withPlayer.failures.empty());

    // The failures are not checked here: only the messages to the null window and the single
    // lookup are compared.
    const Sends withoutPlayer = Dispatch(key.word, kNone, player);
    EXPECT_EQ(withoutPlayer.messages, SentTo(kNone, key.withoutPlayer));
    EXPECT_EQ(withoutPlayer.lookups, 1);
  }
}

TEST(DispatchTest, PlayOrPausePausesOnlyWhenPlayingStateIsOne) {
  // The pairs are the playing state answered and the command expected after Query(104). Only 1
  // gives 40046, while 0, 3 and -1 all fall to 40045.
  const std::pair<std::int32_t, std::uintptr_t> cases[] = {
      {1, 40046}, {0, 40045}, {3, 40045}, {-1, 40045}};
  for (const auto& [playing, command] : cases) {
    EXPECT_EQ(Dispatch(0x2712, kPlayer, {playing, 10, 3}).messages,
              SentTo(kPlayer, {Query(104), Command(command)}))
        << "playing state " << playing;
  }
}

TEST(DispatchTest, PlaylistMovesStopAtTheEnds) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    CodeWord word;
    RecordingHost::Answers answers;
    std::vector<PlayerMessage> expected;
  };
  // The answers are {playing, entries, position}. Previous at position 0 sends no SetPosition, and
  // next sends none at position entries-1, on an empty list, or when position is already the
  // largest int32, where adding one would overflow.
  const Case cases[] = {
      {"previous at the first entry", 0x0412, {0, 10, 0}, {Query(125)}},
      {"previous at entry 1", 0x2B12, {0, 10, 1}, {Query(125), SetPosition(0)}},
      {"next at the last entry", 0x0812, {0, 10, 9}, {Query(125), Query(124)}},
      {"next on an empty list", 0x0912, {0, 0, 0}, {Query(125), Query(124)}},
      {"next at the largest answer", 0x0812, {0, kMax, kMax}, {Query(125), Query(124)}},
      {"next before the last entry", 0x0812, {0, 10, 8}, {Query(125), Query(124), SetPosition(9)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dispatch(c.word, kPlayer, c.answers).messages, SentTo(kPlayer, c.expected)) << c.name;
  }
}

TEST(DispatchTest, WordOutsideTableSendsNothingAfterLookingUpThePlayer) {
  // 0x0A12 and 0x2C12 differ from table words in one command bit, 0x0292 in the address.
  for (CodeWord word : {0x0000, 0x0002, 0x0A12, 0x2C12, 0x0292, 0x3FFA}) {
    // Even a player answering as playing gets nothing, yet the lookup still happens once.
    const Sends sends = Dispatch(word, kPlayer, {1, 10, 3});
    EXPECT_TRUE(sends.messages.empty()) << std::hex << word;
    EXPECT_EQ(sends.lookups, 1) << std::hex << word;
  }
}

// The diagnostic prints each key's action by name, and the virtual remote's buttons send the first
// key of their action.
TEST(KeymapTest, EveryWordNamesItsActionAndEachActionHasItsFirstKey) {
  for (const ExpectedKey& key : kExpectedKeys) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << key.word);
    const RemoteAction* action = LookupAction(key.word);
    ASSERT_NE(action, nullptr);
    EXPECT_STREQ(action->name, key.name);
    // Holds in both directions: FirstWord matches exactly for the key marked first of its action,
    // and for no other.
    EXPECT_EQ(FirstWord(*action) == key.word, testing_support::IsFirstOfItsAction(key));
  }
  EXPECT_EQ(LookupAction(0x0A12), nullptr);
}

}  // namespace
}  // namespace kestrix
