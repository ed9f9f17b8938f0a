// Presses as a person makes them, through the real plugin: keys held down (a frame every
// 113.778 ms with one toggle), each hold judged frame by frame against the press rules from the
// card's reports, and keys pressed while the Settings window's modal loop runs on the player's
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CaseNames.h"
#include "HeldKeys.h"
#include "KeyCases.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "SettingsDriver.h"

namespace kestrix::e2e {
namespace {

// The press rules as the hold checks apply them (HeldKeys), against outcomes worked out by hand.
struct RulesCase {
  const char* name;
  std::string readings;  // one letter a frame: W word, D dropped, N nothing
  bool repeats;
  std::vector<int> acting;
};

void PrintTo(const RulesCase& c, std::ostream* out) { *out << c.name; }

const RulesCase kRulesCases[] = {
    // 0, 114 .. 797 ms: the first frame, then from 455 ms on.
    {"RepeatsAfterTheDelay", "WWWWWWWW", true, {0, 4, 5, 6, 7}},
    {"OnceActsOnce", "WWWWWWWWWW", false, {0}},
    // The press begins at 114 ms: it acts again from 569 ms on.
    {"LostFirstFrameMakesTheNextTheFirst", "NWWWWWWW", true, {1, 5, 6, 7}},
    // 114 ms to 455 ms without a frame: the press ends, 455 ms begins another.
    {"TwoLostInARowEndThePress", "WWNNWWWW", true, {0, 4}},
    {"TwoLostInARowEndAOncePress", "WWWNNWWWWW", false, {0, 5}},
    {"OneLostKeepsThePress", "WWNWNWWW", true, {0, 5, 6, 7}},
    // A dropped word at 228 ms keeps the press to 455 ms.
    {"ADroppedWordKeepsThePress", "WWDNWWWW", true, {0, 4, 5, 6, 7}},
    // Nothing to carry on: a dropped word never begins a press.
    {"ADroppedWordBeginsNothing", "DWWWWWWWWW", false, {1}},
    {"ADroppedWordTooLateCarriesNothingOn", "WNNDWWWWWW", false, {0, 4}},
};

class PressRulesTest : public ::testing::TestWithParam<RulesCase> {};

TEST_P(PressRulesTest, ChooseTheFramesWorkedOutByHand) {
  std::vector<Reading> readings;
  for (char letter : std::string(GetParam().readings)) {
    readings.push_back(letter == 'W'   ? Reading::Word
                       : letter == 'D' ? Reading::Dropped
                                       : Reading::Nothing);
  }
  EXPECT_EQ(Indices(ActingFrames(readings, GetParam().repeats)), GetParam().acting);
}

INSTANTIATE_TEST_SUITE_P(Readings, PressRulesTest, ::testing::ValuesIn(kRulesCases),
                         testing_support::ByCaseName());

// Holds made again while the machine loses their frames: at most 400 of one key, in at most
// 150 s for all of this program's.
GoingAgain g_holdsAgain(400, 150s);

// A key held from the expected player's state (Playing()): its word and what one action of it
// sends come from the expected key table.
struct HoldCase {
  const char* name;
  const ExpectedKey* key;  // the first key of its action
  int frames;
  bool repeats;             // volume and the 5-second jumps act again while held
  std::vector<int> acting;  // the frames that act when every frame is read in full
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

const HoldCase kHoldCases[] = {
    // 8 frames, 0 to 797 ms: the first acts; 114, 228 and 341 ms come before the repeat delay
    // (398 ms); 455, 569, 683 and 797 ms act again. 5 commands.
    {"VolumeUp", &FirstKeyOf("volume up"), 8, true, {0, 4, 5, 6, 7}},
    {"Back5s", &FirstKeyOf("back 5 seconds"), 8, true, {0, 4, 5, 6, 7}},
    // 10 frames, 0 to 1024 ms: the first acts, and only the first.
    {"Next", &FirstKeyOf("next entry"), 10, false, {0}},
    {"PlayPause", &FirstKeyOf("play or pause"), 10, false, {0}},
    {"Stop", &FirstKeyOf("stop"), 10, false, {0}},
};

class HeldKeyTest : public ::testing::TestWithParam<HoldCase> {};

// A key held with one toggle acts on the frames the press rules choose: volume and the jumps on
// the first and again from the repeat delay on, the others once. Every hold is checked against
// the card's verdicts on its frames; holds go on until one showed the rules on frames read in
// full (CheckHold).
TEST_P(HeldKeyTest, ActsOnTheFramesThePressRulesChoose) {
  const HoldCase& c = GetParam();
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s));
  int holds = 0;
  bool shown = false;
  while (!shown && g_holdsAgain.May(holds)) {
    const auto begin = std::chrono::steady_clock::now();
    ++holds;
    SCOPED_TRACE(::testing::Message() << "hold " << holds);
    session.Player().SetState(Playing());
    const Hold hold = HoldKey(session, c.key->word, holds % 2 != 0, c.frames);
    shown = CheckHold(hold, c.frames, c.key->withPlayer, c.repeats, c.acting);
    std::printf("%s hold %d: %s%s\n", c.name, holds, Describe(hold).c_str(),
                shown ? "" : " (held again)");
    g_holdsAgain.Spent(holds, begin);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(shown) << "no hold showed the rules on frames read in full: "
                     << g_holdsAgain.Bounds(holds);
  session.CountHolds(1, holds - 1);
  RecordProperty("holds_again", holds - 1);
  EXPECT_EQ(CardStats().contractViolations, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldKeyTest, ::testing::ValuesIn(kHoldCases),
                         testing_support::ByCaseName());

constexpr unsigned short kVolumeUp = 0x0212;
constexpr Expected kVolumeUpCommand = Command(40058);

// While config's modal loop runs on the player's thread, the worker keeps listening and its sends
// to the player's window are served by that loop: presses made from another thread reach the
// player before the window goes, each when it is made.
TEST(SettingsOpenTest, PressesReachThePlayerWhileTheWindowIsOpen) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s));

  constexpr int kPresses = 2;
  std::atomic<bool> found{false}, closed{false};
  std::atomic<int> delivered{0}, pluginLosses{0}, machineLosses{0};
  std::vector<SimCardFrameReport> frames;  // the driver's, read once it has ended
  LARGE_INTEGER configReturned{};
  {
    PluginSession::Listening listening(session);
    std::thread driver([&] {
      HWND window = simhost::FindTopLevelWindow("Settings", 10s);
      found = window != nullptr;
      if (!window) return;
      bool toggle = false;
      const auto giveUp = std::chrono::steady_clock::now() + 90s;
      for (int frame = 0; frame < PluginSession::kMaxPresses && delivered < kPresses &&
                          std::chrono::steady_clock::now() < giveUp;
           ++frame) {
        const size_t before = session.Player().Log().size();
        toggle = !toggle;
        // Each press flips the toggle, and Send keeps a press made again after a lost one apart
        // from the one before it with the same toggle, so every frame is a new press.
        const LONGLONG tick = session.Send(kVolumeUp, toggle);
        SimCardFrameReport report{};
        // The player's thread is in the modal loop: only watch it from here.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        bool arrived = false;
        while (std::chrono::steady_clock::now() < deadline) {
          arrived = session.Player().Log().size() > before;
          const bool final = CaptureOver(tick) && SimCard_GetFrameReport(tick, &report) &&
                             report.verdict != SIMCARD_FRAME_PENDING;
          if (arrived || (final && SIMCARD_FRAME_MACHINES(report.verdict))) break;
          Sleep(5);  // polling another thread's progress; the deadline bounds it
        }
        if (arrived) {
          ++delivered;
          SimCard_WaitPlayback(1000);
        } else if (SIMCARD_FRAME_MACHINES(report.verdict)) {
          ++machineLosses;
          // Whatever the worker made of the frame it has dispatched once it listens again.
          const LONG registered = CardStats().totalRegistrations;
          const auto armed = std::chrono::steady_clock::now() + 5s;
          while (CardStats().totalRegistrations <= registered &&
                 std::chrono::steady_clock::now() < armed) {
            Sleep(5);
          }
          // A frame the machine held up may still have given the word.
          if (session.Player().Log().size() > before) ++delivered;
        } else {
          ++pluginLosses;
          std::printf("a press the plugin lost while the window was open:");
          PrintFrame(tick, report);
        }
        SimCard_GetFrameReport(tick, &report);
        frames.push_back(report);
      }
      simhost::PressCloseBox(window);
      closed = simhost::WaitGone(window, 5s);
    });
    session.Plugin().Config();
    // The window's modal loop has ended: a message the player gets from now on came too late.
    QueryPerformanceCounter(&configReturned);
    driver.join();
  }
  ASSERT_TRUE(found.load()) << "config showed no settings window";
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(delivered.load(), kPresses) << machineLosses << " presses lost by the machine";
  EXPECT_EQ(pluginLosses.load(), 0);
  session.CountPresses(kPresses, machineLosses + pluginLosses);
  for (const auto& report : frames) session.CountFrame(report);
  const auto log = session.Player().Log();
  EXPECT_EQ(log.size(), static_cast<size_t>(kPresses));
  for (const auto& message : log) {
    EXPECT_EQ((Expected{message.message, message.wParam, message.lParam}), kVolumeUpCommand);
    EXPECT_TRUE(message.crossThreadSend) << "the worker's sends come from its own thread";
    EXPECT_LT(message.tick, configReturned.QuadPart) << "a press arrived after the window had gone";
  }
  // And after the window, the worker still serves presses.
  const auto press = session.Press(kVolumeUp, 1);
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, (std::vector<Expected>{kVolumeUpCommand}));
  EXPECT_EQ(session.PluginLosses(), 0);
}

}  // namespace
}  // namespace kestrix::e2e
