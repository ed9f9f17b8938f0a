// The module's main unit: the export, the description record and the three callbacks.
// Nothing happens when the module is loaded or unloaded; DllMain is the runtime's default.
#include "gen_kestrix.h"

#include "RemoteCommands.h"
#include "RemoteThread.h"
#include "Settings.h"

namespace kestrix {
namespace {

PluginRecord pluginRecord;

// The running worker. A plain pointer on purpose: a static owner would stop and wait for the
// thread from the module's unload path, under the loader lock, which the thread needs to end.
TRemoteThread* worker = nullptr;

// Starts the receiver worker with the record's host window as the owner of its message boxes.
// 1 tells the player that the plugin could not start.
int __cdecl Init() {
  ThreadPtr<TRemoteThread> started = TRemoteThread::Create(pluginRecord.hostWindow);
  if (!started) return 1;
  worker = started.release();
  return 0;
}

// Shows the settings window modally on the calling thread; it changes nothing.
void __cdecl Config() {
  try {
    TSettingsForm form(nullptr);
    form.ShowModal();
  } catch (...) {
  }
}

// Stops the worker and waits for its thread to end.
void __cdecl Quit() { ThreadPtr<TRemoteThread> stopping(std::exchange(worker, nullptr)); }

}  // namespace
}  // namespace kestrix

extern "C" kestrix::PluginRecord* __cdecl winampGetGeneralPurposePlugin() {
  using namespace kestrix;
  pluginRecord.version = kPluginRecordVersion;
  pluginRecord.description = kPluginDescription;
  pluginRecord.init = &Init;
  pluginRecord.config = &Config;
  pluginRecord.quit = &Quit;
  pluginRecord.hostWindow = FindWindowA(kHostWindowClass, nullptr);
  return &pluginRecord;
}
