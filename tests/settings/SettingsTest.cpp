// The settings window under Wine (null graphics driver): the test's main thread runs ShowModal
// as the host's thread would, while a helper thread finds the window by class and caption,
// looks at it and acts on it as the user would. The helper only records; the main thread asserts.
#include "Settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kestrix {
namespace {

constexpr DWORD kPatienceMs = 10000;  // upper bound of every wait; reached only on failure

// The screen's density as the form should see it.
int ScreenDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi;
}

// A length designed at 96 pixels per inch, at the screen's density.
int Scaled(int pixels) { return MulDiv(pixels, ScreenDpi(), 96); }

// Polls `condition` every few milliseconds, serving this thread's messages meanwhile, until it
// holds or `timeoutMs` has passed.
template <class Condition>
bool WaitFor(Condition condition, DWORD timeoutMs = kPatienceMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= end) return false;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(5);
  }
}

// The shown settings window: a visible top-level window of class SettingsForm titled Settings.
HWND FindSettings() {
  HWND window = nullptr;
  while ((window = FindWindowExA(nullptr, window, "SettingsForm", "Settings")) != nullptr) {
    if (IsWindowVisible(window)) return window;
  }
  return nullptr;
}

// A message sent to a window of the modal thread, bounded in time.
LRESULT SendBounded(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kPatienceMs,
                           &result)) {
    return 0;
  }
  return static_cast<LRESULT>(result);
}

std::string TextOf(HWND window) {
  char text[256] = {};
  SendBounded(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

// Posts a key press and release to the window that has the keyboard focus on thread `ui`, as a
// keyboard would deliver them. False when that thread has no focus window to press it on.
bool PressKey(DWORD ui, WPARAM key) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(ui, &info) || info.hwndFocus == nullptr) return false;
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyA(static_cast<UINT>(key), 0)) << 16;
  if (!PostMessageA(info.hwndFocus, WM_KEYDOWN, key, scan | 1)) return false;
  // The key-down may have closed the window already; the release then has nowhere to go.
  PostMessageA(info.hwndFocus, WM_KEYUP, key, scan | static_cast<LPARAM>(0xC0000001u));
  return true;
}

HWND ButtonOf(HWND form) { return FindWindowExA(form, nullptr, "Button", nullptr); }

// What the helper saw of one ShowModal.
struct ModalRun {
  int result = -1;
  HWND form = nullptr;  // the window the helper found
  bool forced = false;  // the window did not close by the script's action; the helper ended it
};

using Script = std::function<void(HWND form, DWORD ui)>;

// Runs settings.ShowModal() on this thread while `script` runs on a helper thread with the
// window. Whatever the script does, the loop is ended within bounded time: WM_CLOSE first, then
// WM_QUIT, which is removed again from this thread's queue afterwards.
ModalRun ShowWhile(TSettingsForm& settings, const Script& script) {
  ModalRun run;
  const DWORD ui = GetCurrentThreadId();
  std::atomic<bool> returned{false};
  std::thread helper([&] {
    HWND form = nullptr;
    WaitFor([&] {
      form = FindSettings();
      return form != nullptr || returned;
    });
    if (!returned && form != nullptr) {
      run.form = form;
      // The window shows before the focus is set; a message sent to it is served only once
      // ShowModal waits in its loop.
      SendBounded(form, WM_NULL);
      script(form, ui);
      if (WaitFor([&] { return returned.load(); })) return;
      PostMessageA(form, WM_CLOSE, 0, 0);
    }
    run.forced = true;
    if (WaitFor([&] { return returned.load(); })) return;
    PostThreadMessageA(ui, WM_QUIT, 0, 0);
  });
  run.result = settings.ShowModal();
  returned = true;
  helper.join();
  MSG quit;
  while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  return run;
}

// Everything the helper reads of the shown form, for the main thread to check.
struct FormView {
  std::string caption;
  RECT window{};
  RECT client{};
  LONG_PTR style = 0;
  LONG_PTR exStyle = 0;
  std::set<LRESULT> captionRowHits;  // hit-test codes along the caption bar
  std::set<LRESULT> edgeHits;        // hit-test codes at the window's corners and edges
  COLORREF background = CLR_INVALID;
  HWND button = nullptr;
  HWND firstChild = nullptr;
  HWND focus = nullptr;
  HWND active = nullptr;
  std::string buttonText;
  RECT buttonRect{};  // form client coordinates
  LONG_PTR buttonStyle = 0;
  int buttonId = 0;
  LOGFONTA buttonFont{};
  bool buttonFontRead = false;
  LOGFONTA formFont{};
  bool formFontRead = false;
  HWND owner = nullptr;
};

bool ReadFont(HWND window, LOGFONTA& font) {
  const auto handle = reinterpret_cast<HFONT>(SendBounded(window, WM_GETFONT));
  return handle != nullptr && GetObjectA(handle, sizeof font, &font) == sizeof font;
}

LRESULT HitTest(HWND form, int x, int y) {
  return SendBounded(form, WM_NCHITTEST, 0, MAKELPARAM(x, y));
}

// The colour the form paints its client area with, read back by printing it into a bitmap
// filled beforehand with a colour no system scheme uses.
COLORREF BackgroundOf(HWND form, int width, int height) {
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  HBRUSH marker = CreateSolidBrush(RGB(1, 254, 3));
  RECT all{0, 0, width, height};
  FillRect(dc, &all, marker);
  DeleteObject(marker);
  SendBounded(form, WM_PRINT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  const COLORREF pixel = GetPixel(dc, Scaled(10), Scaled(10));
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return pixel;
}

FormView Inspect(HWND form, DWORD ui) {
  FormView view;
  view.caption = TextOf(form);
  GetWindowRect(form, &view.window);
  GetClientRect(form, &view.client);
  view.style = GetWindowLongPtrA(form, GWL_STYLE);
  view.exStyle = GetWindowLongPtrA(form, GWL_EXSTYLE);
  view.owner = GetWindow(form, GW_OWNER);

  POINT clientOrigin{0, 0};
  ClientToScreen(form, &clientOrigin);
  const RECT& w = view.window;
  const int captionY = (w.top + clientOrigin.y) / 2;
  for (int x = w.right - 1; x > w.right - Scaled(60); --x) {
    view.captionRowHits.insert(HitTest(form, x, captionY));
  }
  const int midX = (w.left + w.right) / 2;
  const int midY = (w.top + w.bottom) / 2;
  const POINT edges[] = {{w.left, w.top},      {midX, w.top},
                         {w.right - 1, w.top}, {w.left, midY},
                         {w.right - 1, midY},  {w.left, w.bottom - 1},
                         {midX, w.bottom - 1}, {w.right - 1, w.bottom - 1}};
  for (const POINT& p : edges) view.edgeHits.insert(HitTest(form, p.x, p.y));

  view.background = BackgroundOf(form, view.client.right, view.client.bottom);
  view.formFontRead = ReadFont(form, view.formFont);

  view.button = ButtonOf(form);
  view.firstChild = GetWindow(form, GW_CHILD);
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (GetGUIThreadInfo(ui, &info)) {
    view.focus = info.hwndFocus;
    view.active = info.hwndActive;
  }
  if (view.button != nullptr) {
    view.buttonText = TextOf(view.button);
    GetWindowRect(view.button, &view.buttonRect);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&view.buttonRect), 2);
    view.buttonStyle = GetWindowLongPtrA(view.button, GWL_STYLE);
    view.buttonId = GetDlgCtrlID(view.button);
    view.buttonFontRead = ReadFont(view.button, view.buttonFont);
  }
  return view;
}

// A plain visible top-level window of the calling thread.
UniqueWindow MakeWindow(const char* title, bool enabled = true) {
  UniqueWindow window(CreateWindowExA(0, "STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200,
                                      200, 300, 200, nullptr, nullptr, nullptr, nullptr));
  if (window && !enabled) EnableWindow(window.get(), FALSE);
  return window;
}

// A visible top-level window owned by a thread of its own, which serves its messages.
class ForeignWindow {
 public:
  ForeignWindow() : thread_([this] { Serve(); }) {
    WaitFor([this] { return window_.load() != nullptr || done_.load(); });
  }
  ~ForeignWindow() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }

 private:
  void Serve() {
    threadId_ = GetCurrentThreadId();
    UniqueWindow own = MakeWindow("foreign");
    window_ = own.get();
    done_ = true;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  }

  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> done_{false};
  std::atomic<DWORD> threadId_{0};
  std::thread thread_;
};

TEST(SettingsForm, IsBuiltHiddenAndGoesWithItsOwner) {
  HWND handle = nullptr;
  {
    TSettingsForm settings;
    handle = settings.Handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FindWindowA("SettingsForm", "Settings"), handle);
    EXPECT_FALSE(IsWindowVisible(handle));
    EXPECT_NE(ButtonOf(handle), nullptr);
  }
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_EQ(FindWindowA("SettingsForm", "Settings"), nullptr);
}

TEST(SettingsForm, LooksAsDesignedAtTheScreensDensity) {
  // Set by the run in a prefix with a density of its own, so that it cannot pass at 96 unnoticed.
  if (const char* expected = std::getenv("KESTRIX_EXPECT_DPI")) {
    ASSERT_EQ(ScreenDpi(), std::atoi(expected));
  }
  TSettingsForm settings;
  FormView view;
  const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD ui) {
    view = Inspect(form, ui);
    PostMessageA(form, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  ASSERT_NE(run.form, nullptr) << "no visible window of class SettingsForm titled Settings";
  EXPECT_FALSE(run.forced);
  SCOPED_TRACE("screen density " + std::to_string(ScreenDpi()));

  EXPECT_EQ(view.caption, "Settings");
  EXPECT_EQ(view.window.left, 0);
  EXPECT_EQ(view.window.top, 0);
  EXPECT_EQ(view.client.right, Scaled(385));
  EXPECT_EQ(view.client.bottom, Scaled(213));
  EXPECT_TRUE(view.exStyle & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(view.exStyle & WS_EX_TOPMOST);
  EXPECT_EQ(view.style & WS_CAPTION, WS_CAPTION);
  EXPECT_TRUE(view.style & WS_SYSMENU);
  EXPECT_FALSE(view.style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX));
  EXPECT_EQ(view.owner, nullptr);
  EXPECT_EQ(view.captionRowHits.count(HTCLOSE), 1u) << "no close box in the caption bar";
  EXPECT_EQ(view.captionRowHits.count(HTMAXBUTTON), 0u);
  EXPECT_EQ(view.captionRowHits.count(HTMINBUTTON), 0u);
  for (LRESULT hit : view.edgeHits) {
    EXPECT_FALSE(hit >= HTSIZEFIRST && hit <= HTSIZELAST) << "resize border, hit code " << hit;
  }
  EXPECT_EQ(view.background, GetSysColor(COLOR_BTNFACE));

  ASSERT_NE(view.button, nullptr);
  EXPECT_EQ(view.buttonText, "Ok");
  EXPECT_EQ(view.buttonRect.left, Scaled(302));
  EXPECT_EQ(view.buttonRect.top, Scaled(180));
  EXPECT_EQ(view.buttonRect.right - view.buttonRect.left, Scaled(75));
  EXPECT_EQ(view.buttonRect.bottom - view.buttonRect.top, Scaled(25));
  EXPECT_EQ(view.buttonStyle & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(view.buttonId, IDOK);
  EXPECT_TRUE(view.buttonStyle & WS_TABSTOP);
  EXPECT_EQ(view.firstChild, view.button) << "ButtonOK is not first in the tab order";
  EXPECT_EQ(view.focus, view.button);
  EXPECT_EQ(view.active, run.form);

  for (const auto& [name, read, font] :
       {std::make_tuple("ButtonOK", view.buttonFontRead, view.buttonFont),
        std::make_tuple("form", view.formFontRead, view.formFont)}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(read) << "no font";
    EXPECT_STREQ(font.lfFaceName, "Tahoma");
    EXPECT_EQ(font.lfHeight, -Scaled(11));
    EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);
    EXPECT_LE(font.lfWeight, FW_NORMAL);
    EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
  }
}

struct CloseCase {
  const char* name;
  bool (*act)(HWND form, DWORD ui);
  int expected;
};

const CloseCase kCloseCases[] = {
    {"Enter on the focused control", [](HWND, DWORD ui) { return PressKey(ui, VK_RETURN); }, IDOK},
    {"ButtonOK clicked",
     [](HWND form, DWORD) { return PostMessageA(ButtonOf(form), BM_CLICK, 0, 0) != FALSE; }, IDOK},
    {"close box",
     [](HWND form, DWORD) { return PostMessageA(form, WM_SYSCOMMAND, SC_CLOSE, 0) != FALSE; },
     IDCANCEL},
    {"WM_CLOSE", [](HWND form, DWORD) { return PostMessageA(form, WM_CLOSE, 0, 0) != FALSE; },
     IDCANCEL},
};

TEST(SettingsForm, ClosesWithTheResultOfHowItWasClosed) {
  for (const CloseCase& c : kCloseCases) {
    SCOPED_TRACE(c.name);
    TSettingsForm settings;
    bool acted = false;
    const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD ui) { acted = c.act(form, ui); });
    ASSERT_NE(run.form, nullptr);
    EXPECT_TRUE(acted);
    EXPECT_FALSE(run.forced) << "the action did not close the window";
    EXPECT_EQ(run.result, c.expected);
    EXPECT_FALSE(IsWindow(run.form)) << "the window outlives ShowModal";
  }
}

TEST(SettingsForm, EscapeLeavesItOpen) {
  TSettingsForm settings;
  bool escaped = false;
  bool closedByEscape = true;
  bool entered = false;
  const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD ui) {
    escaped = PressKey(ui, VK_ESCAPE);
    closedByEscape = WaitFor([&] { return !IsWindowVisible(form); }, 500);
    // Keys are handled in order: had Escape closed it, the result would already be cancel.
    entered = PressKey(ui, VK_RETURN);
  });
  ASSERT_NE(run.form, nullptr);
  EXPECT_TRUE(escaped);
  EXPECT_FALSE(closedByEscape);
  EXPECT_TRUE(entered);
  EXPECT_FALSE(run.forced);
  EXPECT_EQ(run.result, IDOK);
}

TEST(SettingsForm, DisablesOnlyTheCallingThreadsEnabledWindowsWhileOpen) {
  const UniqueWindow other = MakeWindow("other");
  const UniqueWindow alreadyDisabled = MakeWindow("disabled", false);
  const ForeignWindow foreign;
  ASSERT_TRUE(other && alreadyDisabled && foreign.window() != nullptr);

  TSettingsForm settings;
  bool otherEnabled = true, disabledEnabled = true, foreignEnabled = false, formEnabled = false;
  const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD) {
    otherEnabled = IsWindowEnabled(other.get());
    disabledEnabled = IsWindowEnabled(alreadyDisabled.get());
    foreignEnabled = IsWindowEnabled(foreign.window());
    formEnabled = IsWindowEnabled(form);
    PostMessageA(form, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  ASSERT_NE(run.form, nullptr);
  EXPECT_FALSE(run.forced);
  EXPECT_FALSE(otherEnabled) << "while open";
  EXPECT_FALSE(disabledEnabled) << "while open";
  EXPECT_TRUE(foreignEnabled) << "another thread's window was disabled";
  EXPECT_TRUE(formEnabled);

  EXPECT_TRUE(IsWindowEnabled(other.get())) << "after close";
  EXPECT_FALSE(IsWindowEnabled(alreadyDisabled.get())) << "after close";
  EXPECT_TRUE(IsWindowEnabled(foreign.window())) << "after close";
}

TEST(SettingsForm, HandsActivationBackToItsOwner) {
  const UniqueWindow owner = MakeWindow("owner");
  ASSERT_TRUE(owner);
  SetActiveWindow(owner.get());
  ASSERT_EQ(GetActiveWindow(), owner.get());

  TSettingsForm settings(owner.get());
  HWND formOwner = nullptr;
  bool ownerEnabled = true;
  const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD ui) {
    formOwner = GetWindow(form, GW_OWNER);
    ownerEnabled = IsWindowEnabled(owner.get());
    PressKey(ui, VK_RETURN);
  });
  ASSERT_NE(run.form, nullptr);
  EXPECT_EQ(run.result, IDOK);
  EXPECT_EQ(formOwner, owner.get());
  EXPECT_FALSE(ownerEnabled);
  EXPECT_TRUE(IsWindowEnabled(owner.get()));
  EXPECT_EQ(GetActiveWindow(), owner.get());
}

TEST(SettingsForm, EachShowIsANewWindowAtTheTopLeftCorner) {
  // Each run moves its window away before closing it, so that a window kept and shown again
  // would turn up at the moved position.
  TSettingsForm first;
  std::optional<TSettingsForm> second;
  std::vector<HWND> shown;
  for (const char* run_name : {"first form", "first form again", "second form"}) {
    SCOPED_TRACE(run_name);
    if (shown.size() == 2) second.emplace();
    TSettingsForm& settings = second ? *second : first;
    RECT at{-1, -1, -1, -1};
    const ModalRun run = ShowWhile(settings, [&](HWND form, DWORD ui) {
      GetWindowRect(form, &at);
      SetWindowPos(form, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      PressKey(ui, VK_RETURN);
    });
    ASSERT_NE(run.form, nullptr);
    EXPECT_FALSE(run.forced);
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(at.left, 0);
    EXPECT_EQ(at.top, 0);
    EXPECT_FALSE(IsWindow(run.form));
    for (HWND earlier : shown) EXPECT_NE(run.form, earlier);
    shown.push_back(run.form);
  }
}

TEST(SettingsForm, GivesBackFontAndWindowClassWithTheLastForm) {
  const HINSTANCE module = GetModuleHandleA(nullptr);
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  const auto pressEnter = [](HWND, DWORD ui) { PressKey(ui, VK_RETURN); };
  HFONT secondFont = nullptr;
  {
    auto first = std::make_unique<TSettingsForm>();
    TSettingsForm second;
    ASSERT_NE(first->Handle(), nullptr);
    ASSERT_NE(second.Handle(), nullptr);
    const auto firstFont = reinterpret_cast<HFONT>(SendMessageA(first->Handle(), WM_GETFONT, 0, 0));
    secondFont = reinterpret_cast<HFONT>(SendMessageA(second.Handle(), WM_GETFONT, 0, 0));
    ASSERT_NE(GetObjectType(firstFont), 0u);
    EXPECT_NE(firstFont, secondFont);
    EXPECT_EQ(ShowWhile(second, pressEnter).result, IDOK);

    // No window of the class is left now, so the class goes with the first form...
    first.reset();
    EXPECT_EQ(GetObjectType(firstFont), 0u) << "font kept after its form is gone";
    EXPECT_NE(GetObjectType(secondFont), 0u) << "font of the remaining form gone";
    // ...and the second form must register it again to show once more.
    EXPECT_EQ(ShowWhile(second, pressEnter).result, IDOK);
  }
  EXPECT_EQ(GetObjectType(secondFont), 0u) << "font kept after its form is gone";
  EXPECT_FALSE(GetClassInfoExA(module, "SettingsForm", &windowClass))
      << "class still registered after the last form";
}

TEST(SettingsForm, QuitMessageEndsTheLoopAndIsPassedOn) {
  TSettingsForm settings;
  const DWORD ui = GetCurrentThreadId();
  std::atomic<bool> returned{false};
  std::thread quitter([&] {
    if (WaitFor([&] { return FindSettings() != nullptr || returned; }) && !returned) {
      PostThreadMessageA(ui, WM_QUIT, 7, 0);
    }
    // Should the loop ignore WM_QUIT, end it all the same.
    if (!WaitFor([&] { return returned.load(); })) PostMessageA(FindSettings(), WM_CLOSE, 0, 0);
  });
  settings.ShowModal();
  returned = true;
  quitter.join();
  MSG quit{};
  EXPECT_TRUE(PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "WM_QUIT swallowed";
  EXPECT_EQ(quit.wParam, 7u);
  EXPECT_EQ(settings.Handle(), nullptr);
}

}  // namespace
}  // namespace kestrix
