// The plugin's settings window: a fixed, always-on-top tool window with a single Ok button,
// shown modally on the host's thread. It holds no settings and closing it changes nothing.
#pragma once

#include <windows.h>

#include <optional>

#include "Handles.h"

namespace kestrix {

class TSettingsForm {
 public:
  // Builds the window and its button, hidden until ShowModal. `owner` becomes the owner window
  // (none by default). A window that cannot be built is retried by ShowModal.
  explicit TSettingsForm(HWND owner = nullptr) noexcept;
  // Destroys whatever is left: the window, the font and, when no other form still uses it, the
  // window class. Must run on the thread that built the window.
  ~TSettingsForm();

  TSettingsForm(const TSettingsForm&) = delete;
  TSettingsForm& operator=(const TSettingsForm&) = delete;

  // Shows the window with the focus on ButtonOK and runs a modal loop on the calling thread until
  // the window is closed: IDOK (1) by the button or Enter, IDCANCEL (2) by the close box. The
  // thread's other enabled top-level windows are disabled meanwhile, and enabled again after. The
  // window is destroyed before returning; a later call builds a new one. Returns 0 when no window
  // could be shown (or on a nested call while this form's loop runs).
  int ShowModal() noexcept;

  // The form's window while it exists, else null.
  HWND Handle() const noexcept { return handle_.get(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam,
                                     LPARAM lParam) noexcept;
  LRESULT OnCreate(HWND window) noexcept;
  LRESULT OnCommand(WPARAM wParam) noexcept;
  LRESULT OnClose() noexcept;
  LRESULT OnSetFocus() noexcept;
  LRESULT OnGetFont() noexcept;
  LRESULT OnDestroy() noexcept;

  bool Build() noexcept;
  void RunModalLoop() noexcept;

  // Declared so that the window goes before the font and the class it uses.
  HWND owner_;
  HINSTANCE instance_ = nullptr;
  std::optional<UniqueWindowClass> windowClass_;
  UniqueFont font_;
  UniqueWindow handle_;
  HWND buttonOK_ = nullptr;  // ButtonOK: a child of handle_, destroyed with it
  int modalResult_ = 0;
  bool inModal_ = false;
};

}  // namespace kestrix
