#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "RecordingHost.h"
#include "RemoteCommands.h"

namespace kestrix {
namespace {

using fakes::RecordingHost;
using fakes::SentMessage;

const WindowRef kPlayer = reinterpret_cast<WindowRef>(std::uintptr_t{0x5150});

// Messages as the player's main window receives them.
SentMessage Command(WindowRef window, std::uintptr_t id) { return {window, 273, id, 0}; }
SentMessage Query(WindowRef window, std::intptr_t query) { return {window, 1024, 0, query}; }
SentMessage SetPosition(WindowRef window, std::uintptr_t position) {
  return {window, 1024, position, 121};
}

struct Sends {
  std::vector<SentMessage> messages;
  int lookups;
  std::vector<std::string> failures;
};

Sends Dispatch(CodeWord word, WindowRef window, RecordingHost::Answers answers) {
  RecordingHost host(window, answers);
  DispatchCode(word, host);
  return {host.Sent(), host.Lookups(), host.Failures()};
}

// Every key, against a player that is playing entry 3 of 10, and against no player at all (a
// null window answers every query with 0).
TEST(DispatchTest, EveryKeySendsItsMessages) {
  constexpr WindowRef kNone = nullptr;
  struct Case {
    CodeWord word;
    std::vector<SentMessage> withPlayer;
    std::vector<SentMessage> withoutPlayer;
  };
  const Case cases[] = {
      {0x0212, {Command(kPlayer, 40058)}, {Command(kNone, 40058)}},
      {0x2A12, {Command(kPlayer, 40058)}, {Command(kNone, 40058)}},
      {0x0612, {Command(kPlayer, 40059)}, {Command(kNone, 40059)}},
      {0x1912, {Command(kPlayer, 40059)}, {Command(kNone, 40059)}},
      {0x0412, {Query(kPlayer, 125), SetPosition(kPlayer, 2)}, {Query(kNone, 125)}},
      {0x2B12, {Query(kPlayer, 125), SetPosition(kPlayer, 2)}, {Query(kNone, 125)}},
      {0x0812,
       {Query(kPlayer, 125), Query(kPlayer, 124), SetPosition(kPlayer, 4)},
       {Query(kNone, 125), Query(kNone, 124)}},
      {0x0912,
       {Query(kPlayer, 125), Query(kPlayer, 124), SetPosition(kPlayer, 4)},
       {Query(kNone, 125), Query(kNone, 124)}},
      {0x2312, {Command(kPlayer, 40061)}, {Command(kNone, 40061)}},
      {0x2412, {Command(kPlayer, 40047)}, {Command(kNone, 40047)}},
      {0x2712,
       {Query(kPlayer, 104), Command(kPlayer, 40046)},
       {Query(kNone, 104), Command(kNone, 40045)}},
      {0x2812, {Command(kPlayer, 40060)}, {Command(kNone, 40060)}},
      {0x2912, {Command(kPlayer, 40045)}, {Command(kNone, 40045)}},
  };
  const RecordingHost::Answers playingThirdOfTen{1, 10, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
    const Sends withPlayer = Dispatch(c.word, kPlayer, playingThirdOfTen);
    EXPECT_EQ(withPlayer.messages, c.withPlayer);
    EXPECT_EQ(withPlayer.lookups, 1);
    EXPECT_TRUE(withPlayer.failures.empty());

    const Sends withoutPlayer = Dispatch(c.word, kNone, playingThirdOfTen);
    EXPECT_EQ(withoutPlayer.messages, c.withoutPlayer);
    EXPECT_EQ(withoutPlayer.lookups, 1);
  }
}

TEST(DispatchTest, PlayOrPausePausesOnlyWhenPlayingStateIsOne) {
  const std::pair<std::int32_t, std::uintptr_t> cases[] = {
      {1, 40046}, {0, 40045}, {3, 40045}, {-1, 40045}};
  for (const auto& [playing, command] : cases) {
    EXPECT_EQ(Dispatch(0x2712, kPlayer, {playing, 10, 3}).messages,
              (std::vector<SentMessage>{Query(kPlayer, 104), Command(kPlayer, command)}))
        << "playing state " << playing;
  }
}

TEST(DispatchTest, PlaylistMovesStopAtTheEnds) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    CodeWord word;
    RecordingHost::Answers answers;
    std::vector<SentMessage> expected;
  };
  const Case cases[] = {
      {"previous at the first entry", 0x0412, {0, 10, 0}, {Query(kPlayer, 125)}},
      {"previous at entry 1", 0x2B12, {0, 10, 1}, {Query(kPlayer, 125), SetPosition(kPlayer, 0)}},
      {"next at the last entry", 0x0812, {0, 10, 9}, {Query(kPlayer, 125), Query(kPlayer, 124)}},
      {"next on an empty list", 0x0912, {0, 0, 0}, {Query(kPlayer, 125), Query(kPlayer, 124)}},
      {"next at the largest answer",
       0x0812,
       {0, kMax, kMax},
       {Query(kPlayer, 125), Query(kPlayer, 124)}},
      {"next before the last entry",
       0x0812,
       {0, 10, 8},
       {Query(kPlayer, 125), Query(kPlayer, 124), SetPosition(kPlayer, 9)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dispatch(c.word, kPlayer, c.answers).messages, c.expected) << c.name;
  }
}

TEST(DispatchTest, WordOutsideTableSendsNothingAfterLookingUpThePlayer) {
  // 0x0A12 and 0x2C12 differ from table words in one command bit, 0x0292 in the address.
  for (CodeWord word : {0x0000, 0x0002, 0x0A12, 0x2C12, 0x0292, 0x3FFA}) {
    const Sends sends = Dispatch(word, kPlayer, {1, 10, 3});
    EXPECT_TRUE(sends.messages.empty()) << std::hex << word;
    EXPECT_EQ(sends.lookups, 1) << std::hex << word;
  }
}

}  // namespace
}  // namespace kestrix
