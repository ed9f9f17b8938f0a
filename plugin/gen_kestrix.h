// The plugin's boundary with the player: the description record handed over by the one export.
#pragma once

#include <windows.h>

#include <cstddef>

namespace kestrix {

// The host interface's version of the record layout, not the product's.
inline constexpr int kPluginRecordVersion = 0x10;
// The name the player lists the plugin under: shown to users as is. It ends with the product's
// version (the project's version in CMakeLists.txt); a test holds the two together.
inline constexpr char kPluginDescription[] = "Varnholt Pellomar 0.9";

// The general-purpose plugin record, seven 32-bit fields in the order the player reads them.
struct PluginRecord {
  int version;
  const char* description;
  int(__cdecl* init)();
  void(__cdecl* config)();
  void(__cdecl* quit)();
  HWND hostWindow;
  HINSTANCE moduleInstance;  // filled by the player, never by the plugin
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(PluginRecord) == 28, "seven 32-bit fields");
static_assert(offsetof(PluginRecord, version) == 0);
static_assert(offsetof(PluginRecord, description) == 4);
static_assert(offsetof(PluginRecord, init) == 8);
static_assert(offsetof(PluginRecord, config) == 12);
static_assert(offsetof(PluginRecord, quit) == 16);
static_assert(offsetof(PluginRecord, hostWindow) == 20);
static_assert(offsetof(PluginRecord, moduleInstance) == 24);
#endif

}  // namespace kestrix

// The module's only export: the address of the record, refreshed on every call.
extern "C" kestrix::PluginRecord* __cdecl winampGetGeneralPurposePlugin();
