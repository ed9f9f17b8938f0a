// The plugin's life in the player: the record, the two error boxes, quit in every state the
// worker can be in, the settings window, and nothing left behind.
#include <dshow.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BoxWatcher.h"
#include "EventTracker.h"
#include "ImportPatch.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "SettingsDriver.h"
#include "WorkerProbe.h"

namespace kestrix::e2e {
namespace {

constexpr char kNoDevicesText[] = "Can't find the tv tuner card.";
constexpr char kNotFoundText[] = "'713x BDA Analog Capture' card couln't be found.";
constexpr unsigned short kVolumeUp = 0x0212;  // address 8, command 16: WM_COMMAND 40058

TEST(RecordTest, TheExportHandsOverTheRecordAndRefreshesTheHostWindow) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  simhost::PluginRecord* record = session.Plugin().Record();
  EXPECT_EQ(record->version, 0x10);
  EXPECT_STREQ(record->description, "Varnholt Pellomar 0.9");
  // The name carries the product's version: bumping one without the other fails here.
  const std::string description = record->description;
  const std::string version = " " KESTRIX_PROJECT_VERSION;
  ASSERT_GE(description.size(), version.size());
  EXPECT_EQ(description.substr(description.size() - version.size()), version);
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

// The plugin started with the case's devices, its worker followed by the probe.
class ErrorBoxTest : public ::testing::TestWithParam<BoxCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(worker_.Applied()); }

  // Starts the plugin; the box it shows, as the watcher found and closed it.
  simhost::BoxReport StartAndCloseTheBox() {
    simhost::BoxWatcher watcher;
    EXPECT_EQ(session_.Start(), 0);
    return watcher.Finish();
  }

  CardDevices devices_{GetParam().devices};
  PluginSession session_;
  probe::WorkerProbe worker_{session_.Plugin().Module()};
};

TEST_P(ErrorBoxTest, ShowsItsBoxOnceOwnedByThePlayerThenTheWorkerEnds) {
  PluginSession& session = session_;
  probe::WorkerProbe& worker = worker_;
  const simhost::BoxReport box = StartAndCloseTheBox();
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.text, GetParam().text);
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.owner, session.Player().Handle());
  ASSERT_EQ(box.buttons.size(), 1u);
  EXPECT_EQ(box.buttons[0].id, IDOK);
  EXPECT_FALSE(box.hasIcon);
  EXPECT_TRUE(box.closed);

  EXPECT_TRUE(worker.WaitEnded(5s)) << "the worker should have ended by itself";
  EXPECT_EQ(worker.BoxesShown(), 1);
  EXPECT_LT(session.Quit(), 500ms);
  EXPECT_EQ(CardStats().totalRegistrations, 0);
  EXPECT_EQ(CardStats().liveObjects, 0);
}

TEST_P(ErrorBoxTest, ACardThatAppearsAfterwardsDoesNotReviveTheWorker) {
  PluginSession& session = session_;
  probe::WorkerProbe& worker = worker_;
  ASSERT_TRUE(StartAndCloseTheBox().closed);
  ASSERT_TRUE(worker.WaitEnded(5s)) << "the worker did not end after its box";

  // The card is there now, and a key is pressed on it.
  ASSERT_EQ(S_OK, SimCard_SetDevices(kJustTheTuner.data(), 1));
  SimCard_ResetStats();
  SimCard_SendWord(kVolumeUp, FALSE, 5.0);
  ASSERT_TRUE(SimCard_WaitPlayback(5000));
  const SimCardStats stats = CardStats();
  EXPECT_EQ(stats.totalRegistrations, 0);
  EXPECT_EQ(stats.framesPlayed, 0) << "a registration heard the frame";
  EXPECT_TRUE(session.Player().Log().empty());
  EXPECT_EQ(worker.ThreadsCreated(), 1);
  EXPECT_LT(session.Quit(), 500ms);
  EXPECT_EQ(worker.ThreadsCreated(), 1);
  EXPECT_EQ(worker.BoxesShown(), 1);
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
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  ASSERT_EQ(session.Start(), 0);
  EXPECT_TRUE(worker.WaitEnded(5s)) << "the run did not end";
  EXPECT_EQ(worker.BoxesShown(), 0);
  EXPECT_LT(session.Quit(), 500ms);
  EXPECT_EQ(CardStats().totalRegistrations, 0);
  EXPECT_EQ(CardStats().liveObjects, 0);
}

TEST(QuitTest, WhileIdleReturnsWithinACycle) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().totalRegistrations > 0; }, 5s))
      << "the worker never armed";
  EXPECT_LT(session.Quit(), 1000ms);
  const SimCardStats stats = CardStats();
  EXPECT_EQ(stats.liveRegistrations, 0);
  EXPECT_EQ(stats.liveObjects, 0);
  EXPECT_EQ(stats.outstandingRefs, 0);
}

TEST(QuitTest, RightAfterInitReturnsPromptlyWithNothingShown) {
  CardDevices devices({});  // a run that got going would show a box
  PluginSession session;
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  // The worker thread waits before its entry point until quit has asked it to stop.
  worker.HoldNextStart();
  worker.OpenStartWhenQuitWaits();
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(worker.WaitHeldAtStart(10s)) << "the worker thread never started";
  EXPECT_EQ(worker.ApartmentsEntered(), 0);
  EXPECT_LT(session.Quit(), 1000ms);
  EXPECT_TRUE(worker.QuitOpenedStart()) << "quit returned without waiting for the worker";
  EXPECT_TRUE(worker.Ended());
  EXPECT_EQ(worker.ApartmentsEntered(), 0) << "the run method started";
  EXPECT_EQ(worker.BoxesShown(), 0);
  EXPECT_EQ(CardStats().totalRegistrations, 0);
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
  probe::WorkerProbe worker(session.Plugin().Module());
  ASSERT_TRUE(worker.Applied());
  simhost::BoxWatcher watcher;
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(watcher.Finish().closed);
  ASSERT_TRUE(worker.WaitEnded(5s));
  EXPECT_LT(session.Quit(), 300ms);
}

TEST(QuitTest, DuringContinuousInfraredActivityReturnsWithinACycle) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  ASSERT_EQ(session.Start(), 0);
  SimCard_StickLine(0);  // a lamp flooding the receiver: every wait sees activity
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().getsServed > 100; }, 5s))
      << "the worker was not capturing";
  EXPECT_LT(session.Quit(), 2000ms);
  EXPECT_TRUE(session.Player().Log().empty());
}

TEST(ResourcesTest, IdleCyclesLeaveNoRegistrationsOrEventsBehind) {
  constexpr LONG kCycles = 30;
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  ASSERT_EQ(session.Start(), 0);
  ASSERT_TRUE(simhost::PumpUntil([] { return CardStats().totalRegistrations >= 2; }, 5s));
  const int processEventsBefore = CountHandles(L"Event");
  const int processKeysBefore = CountHandles(L"Key");
  const LONG cyclesBefore = CardStats().totalRegistrations;
  const int createdBefore = events.Created();
  LONG mostLive = 0;
  int mostOpen = 0;
  ASSERT_TRUE(simhost::PumpUntil(
      [&] {
        const SimCardStats stats = CardStats();
        mostLive = std::max(mostLive, stats.liveRegistrations);
        mostOpen = std::max(mostOpen, events.Open());
        return stats.totalRegistrations >= cyclesBefore + kCycles;
      },
      30s))
      << "idle cycles run 100 ms each";
  const LONG cycles = CardStats().totalRegistrations - cyclesBefore;
  const int created = events.Created() - createdBefore;
  EXPECT_LE(mostLive, 1);
  EXPECT_LE(mostOpen, 1) << "the plugin's own events over " << cycles << " cycles";
  // One event per cycle; the counts are read between its creation and its registration at most
  // once at either end.
  EXPECT_NEAR(created, cycles, 1);
  std::printf(
      "%ld idle cycles: the plugin made %d events, at most %d open at once; whole process: events "
      "%+d, registry keys %+d (the card duplicates registered events; Wine's enumerator keeps "
      "the keys it enumerates open)\n",
      static_cast<long>(cycles), created, mostOpen, CountHandles(L"Event") - processEventsBefore,
      CountHandles(L"Key") - processKeysBefore);
  session.Quit();
  EXPECT_EQ(events.Open(), 0) << "of " << events.Created() << " events made";
  EXPECT_EQ(CardStats().liveRegistrations, 0);
  EXPECT_EQ(CardStats().outstandingRefs, 0);
}

// Markers posted to the settings window, and the last one its thread took from its queue, seen
// through a WH_GETMESSAGE hook on the thread that runs config's modal loop.
constexpr WPARAM kMarker = 0x4B53;
std::atomic<LPARAM> markersPosted{0};
std::atomic<LPARAM> lastMarkerTaken{0};

LRESULT CALLBACK SeeMarkersTaken(int code, WPARAM removal, LPARAM param) {
  const auto* msg = reinterpret_cast<const MSG*>(param);
  if (code == HC_ACTION && removal == PM_REMOVE && msg->message == WM_NULL &&
      msg->wParam == kMarker) {
    lastMarkerTaken = msg->lParam;
  }
  return CallNextHookEx(nullptr, code, removal, param);
}

// From another thread: whether the settings window is still there once its thread has handled
// everything posted to it so far, and everything that handling posted in turn (a second marker
// goes behind those). False as soon as a marker cannot be posted: the window is gone.
bool OpenAfterAllPostedIsHandled(HWND window) {
  for (int round = 0; round < 2; ++round) {
    const LPARAM marker = ++markersPosted;
    if (!PostMessageA(window, WM_NULL, kMarker, marker)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lastMarkerTaken.load() < marker) {
      if (!IsWindow(window) || std::chrono::steady_clock::now() > deadline) return false;
      Sleep(1);
    }
  }
  return IsWindow(window) && IsWindowVisible(window);
}

// Shows the settings window through config on this thread while `inspect` runs on another with
// the window, once its modal loop serves messages. Whatever `inspect` does, config returns: a
// window still open afterwards gets WM_CLOSE, then the loop WM_QUIT, and the test fails.
void WithSettingsWindow(simhost::LoadedPlugin& plugin,
                        const std::function<void(HWND window)>& inspect) {
  const DWORD ui = GetCurrentThreadId();
  HHOOK hook = SetWindowsHookExA(WH_GETMESSAGE, &SeeMarkersTaken, nullptr, ui);
  ASSERT_NE(hook, nullptr);
  std::atomic<bool> found{false}, returned{false}, forced{false};
  std::thread driver([&] {
    HWND window = simhost::FindTopLevelWindow("Settings", 10s);
    found = window != nullptr;
    if (!window) return;
    // The window shows before the focus is set; a send is served once the modal loop runs.
    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
    inspect(window);
    if (simhost::WaitGone(window, 5s)) return;
    forced = true;
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (simhost::WaitGone(window, 5s)) return;
    PostThreadMessageA(ui, WM_QUIT, 0, 0);
  });
  plugin.Config();
  returned = true;
  driver.join();
  UnhookWindowsHookEx(hook);
  MSG quit;
  while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  ASSERT_TRUE(found.load()) << "config showed no settings window";
  EXPECT_FALSE(forced.load()) << "the settings window stayed open; closed it";
}

TEST(ConfigTest, ShowsTheSettingsWindowAndEnterClosesIt) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  auto scaled = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };

  simhost::SettingsView view;
  bool entered = false;
  bool closedByEnter = false;
  WithSettingsWindow(session.Plugin(), [&](HWND window) {
    view = simhost::InspectSettings(window);
    entered = simhost::PressKey(window, VK_RETURN);
    closedByEnter = simhost::WaitGone(window, 5s);
  });
  EXPECT_TRUE(entered) << "no control of the settings window had the focus";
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
  bool escaped = false;
  WithSettingsWindow(session.Plugin(), [&](HWND window) {
    escaped = simhost::PressKey(window, VK_ESCAPE);
    openAfterEscape = escaped && OpenAfterAllPostedIsHandled(window);
    simhost::PressCloseBox(window);
    closedByCloseBox = simhost::WaitGone(window, 5s);
  });
  ASSERT_TRUE(escaped) << "no control of the settings window had the focus";
  EXPECT_TRUE(openAfterEscape);
  EXPECT_TRUE(closedByCloseBox);
}

// --- Nothing written: the plugin's calls that could change a file, a folder or the registry.

// Functions, by name or name prefix, that create, change or delete files, folders or registry
// keys and values.
const char* const kWriters[] = {
    // kernel32
    "CreateFile", "OpenFile", "ReOpenFile", "WriteFile", "CopyFile", "MoveFile", "ReplaceFile",
    "DeleteFile", "CreateDirectory", "RemoveDirectory", "SetFile", "SetEndOfFile",
    "FlushFileBuffers", "CreateHardLink", "CreateSymbolicLink", "WriteProfile",
    "WritePrivateProfile", "_lcreat", "_lopen", "_lwrite", "_hwrite",
    // advapi32 (kernel32 and kernelbase forward some of these too), shlwapi, shell32, ole32
    "RegCreateKey", "RegSetValue", "RegSetKeyValue", "RegDeleteKey", "RegDeleteValue",
    "RegDeleteTree", "RegSaveKey", "RegRestoreKey", "RegReplaceKey", "RegLoadKey", "RegUnLoadKey",
    "RegFlushKey", "RegCopyTree", "RegRenameKey", "SHSetValue", "SHRegSet", "SHRegWrite",
    "SHDeleteKey", "SHDeleteValue", "SHDeleteEmptyKey", "SHCopyKey", "SHFileOperation",
    "SHCreateDirectory", "StgCreate", "StgOpen", "WriteClassStg", "WriteFmtUserTypeStg",
    // msvcrt
    "fopen", "_wfopen", "freopen", "_wfreopen", "_fsopen", "_wfsopen", "_open", "_wopen", "_sopen",
    "_wsopen", "_creat", "_wcreat", "_write", "rename", "_wrename", "remove", "_wremove", "_unlink",
    "_wunlink", "_mkdir", "_wmkdir", "_rmdir", "_wrmdir", "_chmod", "_wchmod", "_chsize", "tmpfile",
    "_mktemp", "_tempnam", "tmpnam"};

// Functions that write to a stream or descriptor the module was handed (the player's standard
// output may be a file), or that reach a function the import table does not show.
const char* const kIndirectWriters[] = {"fwrite",
                                        "fputc",
                                        "fputs",
                                        "fputwc",
                                        "fputws",
                                        "fprintf",
                                        "vfprintf",
                                        "fwprintf",
                                        "vfwprintf",
                                        "printf",
                                        "vprintf",
                                        "wprintf",
                                        "puts",
                                        "putc",
                                        "putchar",
                                        "_putw",
                                        "_cprintf",
                                        "_putch",
                                        "_cputs",
                                        "fflush",
                                        "_flushall",
                                        "_commit",
                                        "LoadLibraryA",
                                        "LoadLibraryW",
                                        "LoadLibraryExA",
                                        "LoadLibraryExW",
                                        "GetProcAddress",
                                        "LdrLoadDll",
                                        "LdrGetProcedureAddress"};

bool NamedBy(const std::string& function, const char* name) {
  return function.compare(0, std::strlen(name), name) == 0;
}

TEST(NothingWrittenTest, ThePluginImportsNoFunctionThatWritesAFileOrTheRegistry) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  const std::vector<probe::Import> imports = probe::ImportsOf(session.Plugin().Module());
  ASSERT_GT(imports.size(), 10u) << "the import table was not read";
  for (const probe::Import& import : imports) {
    for (const char* writer : kWriters) {
      EXPECT_FALSE(NamedBy(import.function, writer)) << import.dll << "!" << import.function;
    }
  }
}

TEST(NothingWrittenTest, AWholeSessionMakesNoCallThatCouldWrite) {
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  // Every call of the lists above that the plugin imports is counted, whatever it is.
  std::vector<std::unique_ptr<probe::CallCounter>> counters;
  std::vector<std::string> names;
  for (const probe::Import& import : probe::ImportsOf(session.Plugin().Module())) {
    bool follow = false;
    for (const char* writer : kWriters) follow |= NamedBy(import.function, writer);
    for (const char* writer : kIndirectWriters) follow |= import.function == writer;
    if (!follow) continue;
    counters.push_back(std::make_unique<probe::CallCounter>(
        session.Plugin().Module(), import.dll.c_str(), import.function.c_str()));
    ASSERT_TRUE(counters.back()->Applied()) << import.function;
    names.push_back(import.dll + "!" + import.function);
  }
  std::printf("following %zu of the plugin's imports:", names.size());
  for (const auto& name : names) std::printf(" %s", name.c_str());
  std::printf("\n");

  ASSERT_EQ(session.Start(), 0);
  const auto press = session.Press(kVolumeUp, 1);
  ASSERT_TRUE(press) << "no press reached the player";
  EXPECT_EQ(*press, (std::vector<Expected>{{WM_COMMAND, 40058, 0}}));
  WithSettingsWindow(session.Plugin(), [](HWND window) { simhost::PressCloseBox(window); });
  EXPECT_LT(session.Quit(), 1000ms);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i]->Calls(), 0) << names[i];
  }
}

}  // namespace
}  // namespace kestrix::e2e
