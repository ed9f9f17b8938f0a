#include "PluginSession.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <ostream>
#include <stdexcept>

#include "BoxWatcher.h"
#include "MessagePump.h"
#include "ThisProgram.h"

namespace kestrix::e2e {

std::string PluginPath() { return simhost::BesideThisProgram("gen_kestrix.dll"); }

std::vector<Expected> Received(const std::vector<simhost::ReceivedMessage>& log) {
  std::vector<Expected> messages;
  for (const auto& entry : log) messages.push_back({entry.message, entry.wParam, entry.lParam});
  return messages;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.message == b.message && a.wParam == b.wParam && a.lParam == b.lParam;
}

std::ostream& operator<<(std::ostream& out, const Expected& message) {
  return out << (message.message == simhost::kWmCommand ? "WM_COMMAND " : "WM_USER ")
             << message.wParam << "/" << message.lParam;
}

SimCardStats CardStats() {
  SimCardStats stats{};
  SimCard_GetStats(&stats);
  return stats;
}

CardDevices::CardDevices(const std::vector<SimCardDevice>& devices) {
  SimCard_ResetSettings();
  if (FAILED(SimCard_SetDevices(devices.data(), static_cast<int>(devices.size())))) {
    throw std::runtime_error("the simulated card's devices could not be registered");
  }
  SimCard_ResetStats();
}

CardDevices::~CardDevices() {
  SimCard_CancelPlayback();
  SimCard_ResetSettings();
  SimCard_ClearDevices();
}

PluginSession::PluginSession(const simhost::PlayerState& state)
    : player_(std::make_unique<simhost::PlayerWindow>(state)),
      plugin_(std::make_unique<simhost::LoadedPlugin>(PluginPath(), player_->Handle())) {}

PluginSession::~PluginSession() {
  if (started_ && !quit_) Quit();
  plugin_.reset();
  player_.reset();
}

int PluginSession::Start() {
  started_ = true;
  return plugin_->Init();
}

std::chrono::milliseconds PluginSession::Quit() {
  quit_ = true;
  const auto begin = std::chrono::steady_clock::now();
  {
    // Quit waits for the worker, and a worker in an error box nobody closes waits for ever.
    simhost::BoxSweeper sweeper("Error", kUnattendedBoxGrace);
    plugin_->Quit();
    if (sweeper.Closed() > 0) {
      ADD_FAILURE() << "quit waited on " << sweeper.Closed() << " error box(es) that nobody closed";
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin);
}

std::optional<std::vector<Expected>> PluginSession::Press(unsigned short word,
                                                          size_t expectedMessages, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ++retries_;
    player_->ClearLog();
    toggle_ = !toggle_;
    SimCard_SendWord(word, toggle_, 5.0);
    if (player_->WaitForCount(expectedMessages, 600ms)) {
      simhost::PumpFor(100ms);  // anything beyond the expected messages would show up now
      return Received(player_->Log());
    }
    SimCard_WaitPlayback(1000);
    simhost::PumpFor(50ms);
    if (!player_->Log().empty()) return Received(player_->Log());
  }
  return std::nullopt;
}

int CountHandles(const wchar_t* type) {
  // A fresh handle takes the lowest free slot; live handles sit below it and in holes above.
  HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const auto highest = reinterpret_cast<std::uintptr_t>(probe) + 4096 * sizeof(HANDLE);
  CloseHandle(probe);
  const std::size_t typeLength = std::wcslen(type);
  int count = 0;
  alignas(8) unsigned char buffer[1024];
  for (std::uintptr_t value = sizeof(HANDLE); value < highest; value += sizeof(HANDLE)) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    ULONG length = 0;
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) != 0) continue;
    const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    if (info->TypeName.Length / sizeof(wchar_t) == typeLength &&
        std::wcsncmp(info->TypeName.Buffer, type, typeLength) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace kestrix::e2e
