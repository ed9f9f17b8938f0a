// The worker's platform seams on Win32: performance counter, error boxes, the worker thread's
// COM apartment and the player's main window.
#pragma once

#include <windows.h>

#include "ReceiverDevice.h"
#include "RemoteCommands.h"

namespace kestrix {

class PerformanceClock final : public Clock {
 public:
  std::int64_t Now() override;
  std::int64_t Frequency() override;
};

// MessageBoxA with caption "Error" and a single OK button.
class Win32ErrorBoxes final : public ErrorBoxes {
 public:
  void ShowError(WindowRef owner, const char* text) override;
};

// CoInitialize on every Enter; LeaveAll balances each one that succeeded (S_FALSE included).
// Used on one thread only: COM is left on the thread that entered it.
class Win32ComApartment final : public ComApartment {
 public:
  // Leaves whatever is still entered, so a scope that only enters cannot leak an apartment. The
  // worker has left every entry before its parts go, wherever they are destroyed.
  ~Win32ComApartment() override;
  void Enter() override;
  void LeaveAll() noexcept override;

 private:
  unsigned entered_ = 0;
};

// FindWindowA("Winamp v1.x") and SendMessageA.
class Win32HostPlayer final : public HostPlayer {
 public:
  WindowRef FindHostWindow() override;
  std::int32_t Send(WindowRef window, std::uint32_t message, std::uintptr_t wParam,
                    std::intptr_t lParam) override;
};

inline HWND ToHwnd(WindowRef window) { return static_cast<HWND>(window); }

}  // namespace kestrix
