/*
 * Gives the worker its Win32 seams: raw performance-counter ticks and their rate, an error message
 * box, a count of successful CoInitialize calls that LeaveAll undoes, and the host window, found
 * by class name and sent messages synchronously.
 */
#include "Win32Platform.h"

#include <objbase.h>

namespace kestrix {

std::int64_t PerformanceClock::Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Raw ticks; divide differences by Frequency() for seconds.
  return now.QuadPart;
}

std::int64_t PerformanceClock::Frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

void Win32ErrorBoxes::ShowError(WindowRef owner, const char* text) {
  MessageBoxA(ToHwnd(owner), text, "Error", MB_OK);  // caption shown to users as is
}

Win32ComApartment::~Win32ComApartment() { LeaveAll(); }

void Win32ComApartment::Enter() {
  // S_FALSE (already initialised) is success too and must be balanced like S_OK.
  if (SUCCEEDED(CoInitialize(nullptr))) ++entered_;
}

void Win32ComApartment::LeaveAll() noexcept {
  // Leaves entered_ at 0, so a later call or the destructor does nothing more.
  for (; entered_ > 0; --entered_) CoUninitialize();
}

WindowRef Win32HostPlayer::FindHostWindow() { return FindWindowA(kHostWindowClass, nullptr); }

std::int32_t Win32HostPlayer::Send(WindowRef window, std::uint32_t message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
  // The LRESULT is cut to 32 bits.
  return static_cast<std::int32_t>(SendMessageA(ToHwnd(window), message, wParam, lParam));
}

}  // namespace kestrix
