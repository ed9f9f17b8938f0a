// The settings window, in plain Win32: window class, layout scaled to the screen's density, and
// a modal loop that disables the rest of the calling thread's windows while it runs.
#include "Settings.h"

#include <vector>

namespace kestrix {
namespace {

// The window's class and texts, shown to users as is; the layout below is the window's exact
// geometry at 96 pixels per inch.
constexpr char kClassName[] = "SettingsForm";
constexpr char kCaption[] = "Settings";
constexpr char kButtonCaption[] = "Ok";
constexpr char kFontFace[] = "Tahoma";

constexpr DWORD kFormStyle = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;

// Layout in pixels at the design density of 96 pixels per inch.
constexpr int kDesignDpi = 96;
constexpr int kClientWidth = 385;
constexpr int kClientHeight = 213;
constexpr int kButtonLeft = 302;
constexpr int kButtonTop = 180;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kFontHeight = -11;

// The screen's vertical density in pixels per inch; the design density when it cannot be read.
int ScreenDpi() noexcept {
  const UniqueScreenDc dc(GetDC(nullptr));
  const int dpi = dc ? GetDeviceCaps(dc.get(), LOGPIXELSY) : 0;
  return dpi > 0 ? dpi : kDesignDpi;
}

// A design-density length at the screen's density.
int Scale(int pixels) noexcept { return MulDiv(pixels, ScreenDpi(), kDesignDpi); }

// The module that holds this code (the plugin DLL, or a test program that links it statically).
HINSTANCE CodeModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&CodeModule), &module);
  return module;
}

// Registers the form's class in `instance`, unless another form has registered it already.
bool RegisterFormClass(HINSTANCE instance, WNDPROC windowProc) noexcept {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kClassName;
  return RegisterClassExA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The designed font at the screen's density: Tahoma, 8 points, no style.
UniqueFont CreateFormFont() noexcept {
  return UniqueFont(CreateFontA(Scale(kFontHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontFace));
}

struct DisableContext {
  HWND form;
  std::vector<HWND>* disabled;
};

// EnumThreadWindows callback: disables one enabled top-level window other than the form and
// records it, so that exactly those are enabled again.
BOOL CALLBACK DisableOne(HWND window, LPARAM context) noexcept {
  auto& c = *reinterpret_cast<DisableContext*>(context);
  if (window == c.form || !IsWindowEnabled(window)) return TRUE;
  try {
    c.disabled->push_back(window);
  } catch (...) {
    return FALSE;  // out of memory: leave the rest enabled rather than lose track of them
  }
  EnableWindow(window, FALSE);
  return TRUE;
}

// Disables the calling thread's enabled top-level windows other than `form`; returns them.
std::vector<HWND> DisableThreadWindows(HWND form) noexcept {
  std::vector<HWND> disabled;
  DisableContext context{form, &disabled};
  EnumThreadWindows(GetCurrentThreadId(), DisableOne, reinterpret_cast<LPARAM>(&context));
  return disabled;
}

// Enables again the windows DisableThreadWindows disabled, those that still exist.
void EnableWindows(const std::vector<HWND>& disabled) noexcept {
  for (HWND window : disabled) {
    if (IsWindow(window)) EnableWindow(window, TRUE);
  }
}

}  // namespace

TSettingsForm::TSettingsForm(HWND owner) noexcept : owner_(owner) { Build(); }

TSettingsForm::~TSettingsForm() {
  // The window first, while the object it calls back into is still whole.
  handle_.reset();
}

// Creates what is missing of class, font and window (with ButtonOK). False when no window exists.
bool TSettingsForm::Build() noexcept {
  if (handle_) return true;
  if (instance_ == nullptr) instance_ = CodeModule();
  if (!RegisterFormClass(instance_, &TSettingsForm::WindowProc)) return false;
  // Every form registers the class again before it builds a window (another form may have
  // unregistered it meanwhile); its claim unregisters it when the form goes.
  if (!windowClass_) windowClass_.emplace(instance_, kClassName);
  if (!font_) font_ = CreateFormFont();
  RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  handle_.reset(CreateWindowExA(kFormExStyle, kClassName, kCaption, kFormStyle, 0, 0,
                                frame.right - frame.left, frame.bottom - frame.top, owner_, nullptr,
                                instance_, this));
  return static_cast<bool>(handle_);
}

int TSettingsForm::ShowModal() noexcept {
  if (inModal_ || !Build()) return 0;
  inModal_ = true;
  modalResult_ = 0;
  const HWND previousActive = GetActiveWindow();
  const std::vector<HWND> disabled = DisableThreadWindows(handle_.get());
  ShowWindow(handle_.get(), SW_SHOWNORMAL);
  SetFocus(buttonOK_);
  RunModalLoop();
  // Enable the others before the form goes: destroying the active window while they are still
  // disabled hands the activation to another application's window.
  EnableWindows(disabled);
  if (previousActive != nullptr && IsWindow(previousActive)) SetActiveWindow(previousActive);
  handle_.reset();
  inModal_ = false;
  return modalResult_;
}

// Dispatches the thread's messages until a handler sets the modal result. Keys go through
// IsDialogMessage so that Enter presses the default button, as in a dialog box.
void TSettingsForm::RunModalLoop() noexcept {
  MSG message;
  while (modalResult_ == 0) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT belongs to the caller's loop: put it back and give up the window.
      PostQuitMessage(static_cast<int>(message.wParam));
      modalResult_ = IDCANCEL;
    } else if (got == -1) {
      modalResult_ = IDCANCEL;
    } else if (!handle_ || !IsDialogMessageA(handle_.get(), &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
}

// The form's window procedure: finds the form through the window's user data (set from the
// creation parameter) and hands each message it handles to one member.
LRESULT CALLBACK TSettingsForm::WindowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TSettingsForm*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (form != nullptr) {
    switch (message) {
      case WM_CREATE:
        return form->OnCreate(window);
      case WM_COMMAND:
        return form->OnCommand(wParam);
      case DM_GETDEFID:
        return MAKELRESULT(IDOK, DC_HASDEFID);
      case WM_CLOSE:
        return form->OnClose();
      case WM_SETFOCUS:
        return form->OnSetFocus();
      case WM_GETFONT:
        return form->OnGetFont();
      case WM_DESTROY:
        return form->OnDestroy();
      case WM_NCDESTROY:
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// WM_CREATE: builds ButtonOK, first in the tab order, with the form's font.
LRESULT TSettingsForm::OnCreate(HWND window) noexcept {
  buttonOK_ =
      CreateWindowExA(0, "BUTTON", kButtonCaption, kButtonStyle, Scale(kButtonLeft),
                      Scale(kButtonTop), Scale(kButtonWidth), Scale(kButtonHeight), window,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance_, nullptr);
  if (buttonOK_ == nullptr) return -1;
  SendMessageA(buttonOK_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  return 0;
}

// WM_COMMAND: ButtonOK (clicked, or Enter) closes with OK. Escape arrives as IDCANCEL and is
// ignored: the form has no cancel button.
LRESULT TSettingsForm::OnCommand(WPARAM wParam) noexcept {
  if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) modalResult_ = IDOK;
  return 0;
}

// WM_CLOSE (the close box): closes with cancel. The modal loop destroys the window, after the
// other windows are enabled again.
LRESULT TSettingsForm::OnClose() noexcept {
  modalResult_ = IDCANCEL;
  return 0;
}

// WM_SETFOCUS: the focus belongs on ButtonOK whenever the form gets it.
LRESULT TSettingsForm::OnSetFocus() noexcept {
  if (buttonOK_ != nullptr) SetFocus(buttonOK_);
  return 0;
}

// WM_GETFONT: the form's font, the one its button uses.
LRESULT TSettingsForm::OnGetFont() noexcept { return reinterpret_cast<LRESULT>(font_.get()); }

// WM_DESTROY: forgets the window, whoever destroyed it; a modal loop still running ends with
// cancel.
LRESULT TSettingsForm::OnDestroy() noexcept {
  static_cast<void>(handle_.release());
  buttonOK_ = nullptr;
  if (modalResult_ == 0) modalResult_ = IDCANCEL;
  return 0;
}

}  // namespace kestrix
