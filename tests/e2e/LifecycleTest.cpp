// The plugin's life in the player: the record, the two error boxes, quit in every state the
// worker can be in, the settings window, and nothing left behind.
#include <dshow.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BoxWatcher.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "SettingsDriver.h"

namespace kestrix::e2e {
namespace {

constexpr char kNoDevicesText[] = "Can't find the tv tuner card.";
constexpr char kNotFoundText[] = "'713x BDA Analog Capture' card couln't be found.";

TEST(RecordTest, TheExportHandsOverTheRecordAndRefreshesTheHostWindow) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  simhost::PluginRecord* record = session.Plugin().Record();
  EXPECT_EQ(record->version, 0x10);
  EXPECT_STREQ(record->description, "Varnholt Pellomar 0.9");
  EXPECT_EQ(record->hDllInstance, session.Plugin().Module());

  record->hwndParent = nullptr;
  simhost::PluginRecord* again = session.Plugin().CallExport();
  EXPECT_EQ(again, record);
  EXPECT_EQ(again->hwndParent, session.Player().Handle());  // found again by class
  EXPECT_EQ(again->version, 0x10);
  EXPECT_EQ(again->hDllInstance, session.Plugin().Module());  // the player's to fill
}

struct BoxCase {
  const char* name;
  std::vector<SimCardDevice> devices;
  const char* text;
};

class ErrorBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ErrorBoxTest, ShowsItsBoxOnceOwnedByThePlayerThenTheWorkerEnds) {
  CardDevices devices(GetParam().devices);
  PluginSession session;
  simhost::BoxWatcher watcher;
  ASSERT_EQ(session.Start(), 0);
  const simhost::BoxReport box = watcher.Finish();
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.text, GetParam().text);
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.owner, session.Player().Handle());
  ASSERT_EQ(box.buttons.size(), 1u);
  EXPECT_EQ(box.buttons[0].id, IDOK);
  EXPECT_FALSE(box.hasIcon);
  EXPECT_TRUE(box.closed);

  EXPECT_TRUE(simhost::NoBoxWithin("Error", 500ms)) << "a second box";
  EXPECT_LT(session.Quit(), 500ms) << "the worker should have ended by itself";
  EXPECT_EQ(CardStats().totalRegistrations, 0);
  EXPECT_EQ(CardStats().liveObjects, 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, ErrorBoxTest,
                         ::testing::Values(BoxCase{"NoDevice", {}, kNoDevicesText},
                                           BoxCase{"OtherNames",
                                                   {{"713x bda analog capture", 0},
                                                    {"USB Camera", 1},
                                                    {"713x BDA Analog Capture 2", 2}},
                                                   kNotFoundText}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorBoxOwnerTest, IsTheHostWindowTheRecordHoldsWhenInitRuns) {
  CardDevices devices({});
  PluginSession session;
  // The player stores its own idea of its window after the export returned.
  HWND other = CreateWindowA("STATIC", "another player window", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50,
                             nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  session.Plugin().Record()->hwndParent = other;
  simhost::BoxWatcher watcher;
  ASSERT_EQ(session.Start(), 0);
  const simhost::BoxReport box = watcher.Finish();
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.owner, other);
  session.Quit();
  DestroyWindow(other);
}

TEST(SilentEndTest, ADeviceWithoutANameEndsTheRunSilently) {
  CardDevices devices({{nullptr, 0}, {SIMCARD_TUNER_NAME, 1}});
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  EXPECT_TRUE(simhost::NoBoxWithin("Error", 1000ms));
  EXPECT_LT(session.Quit(), 500ms);
  EXPECT_EQ(CardStats().totalRegistrations, 0);
  EXPECT_EQ(CardStats().liveObjects, 0);
}

TEST(QuitTest, WhileIdleReturnsWithinACycle) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  simhost::PumpFor(500ms);
  EXPECT_GT(CardStats().totalRegistrations, 0) << "the worker never armed";
  EXPECT_LT(session.Quit(), 1000ms);
  const SimCardStats stats = CardStats();
  EXPECT_EQ(stats.liveRegistrations, 0);
  EXPECT_EQ(stats.liveObjects, 0);
  EXPECT_EQ(stats.outstandingRefs, 0);
}

TEST(QuitTest, RightAfterInitReturnsPromptlyWithNothingShown) {
  CardDevices devices({});  // a run that got going would show a box
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  EXPECT_LT(session.Quit(), 1000ms);
  EXPECT_TRUE(simhost::NoBoxWithin("Error", 300ms));
}

TEST(QuitTest, WhileABoxIsOpenWaitsUntilItIsClosed) {
  CardDevices devices({});
  PluginSession session;
  simhost::BoxWatchOptions options;
  options.closeDelay = 1500ms;
  simhost::BoxWatcher watcher(options);
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return FindWindowA("#32770", "Error") != nullptr; }, 10s));
  session.Quit();
  const auto quitReturned = std::chrono::steady_clock::now();
  const simhost::BoxReport box = watcher.Finish();
  ASSERT_TRUE(box.closed);
  EXPECT_GE(quitReturned, box.closePostedAt) << "quit returned while the box was still open";
}

TEST(QuitTest, AfterTheWorkerEndedByItselfReturnsAtOnce) {
  CardDevices devices({});
  PluginSession session;
  simhost::BoxWatcher watcher;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(watcher.Finish().closed);
  simhost::PumpFor(200ms);
  EXPECT_LT(session.Quit(), 300ms);
}

TEST(QuitTest, DuringContinuousInfraredActivityReturnsWithinACycle) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  SimCard_StickLine(0);  // a lamp flooding the receiver: every wait sees activity
  simhost::PumpFor(500ms);
  EXPECT_GT(CardStats().getsServed, 100) << "the worker was not capturing";
  EXPECT_LT(session.Quit(), 2000ms);
  EXPECT_TRUE(session.Player().Log().empty());
}

TEST(ResourcesTest, IdleCyclesLeaveNoRegistrationsOrEventsBehind) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  simhost::PumpFor(300ms);
  const int eventsBefore = CountHandles(L"Event");
  const int keysBefore = CountHandles(L"Key");
  const LONG cyclesBefore = CardStats().totalRegistrations;
  LONG mostLive = 0;
  for (int i = 0; i < 30; ++i) {
    simhost::PumpFor(100ms);
    mostLive = std::max(mostLive, CardStats().liveRegistrations);
  }
  const LONG cycles = CardStats().totalRegistrations - cyclesBefore;
  const int eventsGrown = CountHandles(L"Event") - eventsBefore;
  EXPECT_GT(cycles, 10);
  EXPECT_LE(mostLive, 1);
  // One event may be armed at either count.
  EXPECT_LE(eventsGrown, 1) << "over " << cycles << " cycles";
  std::printf(
      "%ld idle cycles: events %+d, registry keys %+d (Wine's enumerator keeps the keys it "
      "enumerates open)\n",
      static_cast<long>(cycles), eventsGrown, CountHandles(L"Key") - keysBefore);
  session.Quit();
  EXPECT_EQ(CardStats().liveRegistrations, 0);
  EXPECT_EQ(CardStats().outstandingRefs, 0);
}

// Shows the settings window through config on this thread while `inspect` runs on another.
void WithSettingsWindow(simhost::LoadedPlugin& plugin,
                        const std::function<void(HWND window)>& inspect) {
  std::atomic<bool> found{false};
  std::thread driver([&] {
    HWND window = simhost::FindTopLevelWindow("Settings", 10s);
    found = window != nullptr;
    if (window) inspect(window);
  });
  plugin.Config();
  driver.join();
  ASSERT_TRUE(found.load()) << "config showed no settings window";
}

TEST(ConfigTest, ShowsTheSettingsWindowAndEnterClosesIt) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  auto scaled = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };

  simhost::SettingsView view;
  bool closedByEnter = false;
  WithSettingsWindow(session.Plugin(), [&](HWND window) {
    view = simhost::InspectSettings(window);
    simhost::PressKey(window, VK_RETURN);
    closedByEnter = simhost::WaitGone(window, 5s);
    if (!closedByEnter) simhost::PressCloseBox(window);
  });
  EXPECT_TRUE(closedByEnter);
  EXPECT_EQ(view.caption, "Settings");
  EXPECT_EQ(view.windowRect.left, 0);
  EXPECT_EQ(view.windowRect.top, 0);
  EXPECT_EQ(view.client.cx, scaled(385));
  EXPECT_EQ(view.client.cy, scaled(213));
  EXPECT_TRUE(view.exStyle & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(view.exStyle & WS_EX_TOPMOST);
  EXPECT_EQ(view.buttonCount, 1);
  EXPECT_EQ(view.buttonText, "Ok");
  EXPECT_EQ(view.buttonRect.left, scaled(302));
  EXPECT_EQ(view.buttonRect.top, scaled(180));
  EXPECT_EQ(view.buttonRect.right - view.buttonRect.left, scaled(75));
  EXPECT_EQ(view.buttonRect.bottom - view.buttonRect.top, scaled(25));
  EXPECT_STREQ(view.buttonFont.lfFaceName, "Tahoma");
  EXPECT_EQ(view.buttonFont.lfHeight, -scaled(11));
}

TEST(ConfigTest, EscapeLeavesTheWindowOpenAndTheCloseBoxClosesIt) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  bool openAfterEscape = false;
  bool closedByCloseBox = false;
  WithSettingsWindow(session.Plugin(), [&](HWND window) {
    simhost::PressKey(window, VK_ESCAPE);
    openAfterEscape = !simhost::WaitGone(window, 500ms);
    simhost::PressCloseBox(window);
    closedByCloseBox = simhost::WaitGone(window, 5s);
  });
  EXPECT_TRUE(openAfterEscape);
  EXPECT_TRUE(closedByCloseBox);
}

}  // namespace
}  // namespace kestrix::e2e
