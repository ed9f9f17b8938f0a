// settings_shot: opens the plugin's Settings window the way the player does when the user asks
// to configure the plugin (through the export's record, without init), and closes it again after
// a delay, so that a screenshot can be taken meanwhile.
// Usage: settings_shot <gen_kestrix.dll> <milliseconds>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Handles.h"
#include "gen_kestrix.h"

namespace {

using GetRecord = kestrix::PluginRecord*(__cdecl*)();

// Closes the Settings window, as its close box would, once the delay has passed.
void CloseLater(DWORD delay) {
  Sleep(delay);
  if (HWND window = FindWindowA(nullptr, "Settings")) PostMessageA(window, WM_CLOSE, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: settings_shot <gen_kestrix.dll> <milliseconds>\n");
    return 2;
  }
  kestrix::UniqueModule module(LoadLibraryA(argv[1]));
  FARPROC proc = module ? GetProcAddress(module.get(), "winampGetGeneralPurposePlugin") : nullptr;
  // Through void*: the export is cdecl, FARPROC is declared stdcall.
  auto get = reinterpret_cast<GetRecord>(reinterpret_cast<void*>(proc));
  if (!get) {
    std::fprintf(stderr, "settings_shot: %s is not a general-purpose plugin\n", argv[1]);
    return 1;
  }
  kestrix::PluginRecord* record = get();
  record->moduleInstance = module.get();
  std::thread closer(CloseLater, static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  record->config();
  closer.join();
  return 0;
}
