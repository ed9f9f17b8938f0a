// Presses in the player's other situations: a key held down, whose frames repeat its command, and
// keys pressed while the Settings window's modal loop runs on the player's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "MessagePump.h"
#include "PluginSession.h"
#include "SettingsDriver.h"

namespace kestrix::e2e {
namespace {

constexpr unsigned short kVolumeUp = 0x0212;
constexpr Expected kVolumeUpCommand = testing_support::Command(40058);

// The final reports of a held key's frames.
std::vector<SimCardFrameReport> HeldReports(LONGLONG first, int frames) {
  std::vector<SimCardFrameReport> reports(frames);
  simhost::PumpUntil(
      [&] {
        if (SimCard_GetFrameReports(first, reports.data(), frames) != frames) return false;
        for (const auto& report : reports) {
          if (report.verdict == SIMCARD_FRAME_PENDING) return false;
        }
        return true;
      },
      10s);
  return reports;
}

// A held key repeats its frame every 113.778 ms with one toggle value; every frame the worker read
// in full brings its command once, and no frame brings more than one. Frames the machine lost may
// bring theirs or not. Holds go on until three frames have been read in full, two in one hold.
TEST(HeldKeyTest, EveryFrameReadInFullRepeatsTheCommand) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s));
  constexpr int kFrames = 6;
  // Holds go on while the machine loses frames, for a generous time.
  constexpr int kMaxHolds = 300;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  int holds = 0, inFull = 0, mostInOneHold = 0, commands = 0;
  for (; holds < kMaxHolds && (inFull < 3 || mostInOneHold < 2) &&
         std::chrono::steady_clock::now() < giveUp;
       ++holds) {
    SCOPED_TRACE(testing::Message() << "hold " << holds + 1);
    session.Player().SetState({});
    session.Player().ClearLog();
    const LONGLONG first = SimCard_SendHeld(kVolumeUp, holds % 2, kFrames, 5.0);
    simhost::PumpUntil([] { return SimCard_WaitPlayback(0) != FALSE; }, 3s);
    const auto reports = HeldReports(first, kFrames);
    ASSERT_TRUE(WorkerArmedAgain()) << "the worker stopped listening";
    int read = 0, heard = 0;
    for (const auto& report : reports) {
      ASSERT_NE(report.verdict, SIMCARD_FRAME_PENDING);
      read += report.verdict == SIMCARD_FRAME_READ_IN_FULL;
      heard += report.verdict != SIMCARD_FRAME_NOT_HEARD;
    }
    const auto received = Received(session.Player().Log());
    for (const Expected& message : received) EXPECT_EQ(message, kVolumeUpCommand);
    EXPECT_GE(received.size(), static_cast<size_t>(read)) << "frames read in full brought nothing";
    EXPECT_LE(received.size(), static_cast<size_t>(heard)) << "more commands than frames heard";
    std::printf("hold %d: %d of %d frames read in full, %d heard, %zu commands\n", holds + 1, read,
                kFrames, heard, received.size());
    inFull += read;
    commands += static_cast<int>(received.size());
    mostInOneHold = std::max(mostInOneHold, read);
  }
  EXPECT_GE(inFull, 3) << "after " << holds << " holds";
  EXPECT_GE(mostInOneHold, 2) << "no hold had two frames read in full";
  EXPECT_EQ(CardStats().contractViolations, 0);
}

// While config's modal loop runs on the player's thread, the worker keeps listening and its sends
// to the player's window are served by that loop: presses made from another thread reach the
// player before the test closes the window.
TEST(SettingsOpenTest, PressesReachThePlayerWhileTheWindowIsOpen) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s));

  constexpr int kPresses = 2;
  std::atomic<bool> found{false}, stillOpen{true}, closed{false};
  std::atomic<int> delivered{0}, pluginLosses{0}, machineLosses{0};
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
      const LONGLONG tick = SimCard_SendWord(kVolumeUp, toggle, 5.0);
      SimCardFrameReport report{};
      // The player's thread is in the modal loop: only watch it from here.
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      bool arrived = false;
      while (std::chrono::steady_clock::now() < deadline) {
        arrived = session.Player().Log().size() > before;
        const bool final =
            SimCard_GetFrameReport(tick, &report) && report.verdict != SIMCARD_FRAME_PENDING;
        if (arrived || (final && SIMCARD_FRAME_MACHINES(report.verdict))) break;
        Sleep(5);  // polling another thread's progress; the deadline bounds it
      }
      if (arrived) {
        ++delivered;
        stillOpen = stillOpen && IsWindowVisible(window);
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
      } else {
        ++pluginLosses;
        std::printf("a press the plugin lost while the window was open:");
        PrintFrame(tick, report);
      }
    }
    simhost::PressCloseBox(window);
    closed = simhost::WaitGone(window, 5s);
  });
  session.Plugin().Config();
  driver.join();
  ASSERT_TRUE(found.load()) << "config showed no settings window";
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(delivered.load(), kPresses) << machineLosses << " presses lost by the machine";
  EXPECT_TRUE(stillOpen.load()) << "a press arrived after the window had gone";
  EXPECT_EQ(pluginLosses.load(), 0);
  for (const auto& message : session.Player().Log()) {
    EXPECT_EQ((Expected{message.message, message.wParam, message.lParam}), kVolumeUpCommand);
    EXPECT_TRUE(message.crossThreadSend) << "the worker's sends come from its own thread";
  }
  std::printf("presses lost by the machine while the window was open: %d\n", machineLosses.load());
  // And after the window, the worker still serves presses.
  EXPECT_TRUE(session.Press(kVolumeUp, 1));
  EXPECT_EQ(session.PluginLosses(), 0);
}

}  // namespace
}  // namespace kestrix::e2e
