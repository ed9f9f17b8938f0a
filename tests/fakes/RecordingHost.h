// The player's main window as the dispatcher sees it: scripted answers, every send recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "CallLog.h"
#include "PlayerMessages.h"
#include "RemoteCommands.h"

namespace kestrix::fakes {

// A message as the player's window `window` received it.
struct SentMessage {
  WindowRef window;
  testing_support::PlayerMessage message;

  bool operator==(const SentMessage& other) const {
    return window == other.window && message == other.message;
  }
};

std::ostream& operator<<(std::ostream& out, const SentMessage& sent);

// The messages, in order, as the window `window` received them.
std::vector<SentMessage> SentTo(WindowRef window,
                                const std::vector<testing_support::PlayerMessage>& messages);

// Answers the three queries from its fields; a send to the null window answers 0, as it does on
// the platform. A message the player does not understand is recorded as a failure. It knows the
// player's messages by their documented numbers, not by the plugin's constants.
class RecordingHost : public HostPlayer {
 public:
  struct Answers {
    std::int32_t playing = 0;   // WM_USER 104
    std::int32_t length = 0;    // WM_USER 124
    std::int32_t position = 0;  // WM_USER 125
  };

  RecordingHost(WindowRef window, Answers answers, CallLog* log = nullptr);

  WindowRef FindHostWindow() override;
  std::int32_t Send(WindowRef window, std::uint32_t message, std::uintptr_t wParam,
                    std::intptr_t lParam) override;

  std::vector<SentMessage> Sent() const;
  int Lookups() const;
  std::vector<std::string> Failures() const;

 private:
  mutable std::mutex mutex_;
  const WindowRef window_;
  const Answers answers_;
  CallLog* const log_;
  std::vector<SentMessage> sent_;
  int lookups_ = 0;
  FailureList failures_;
};

}  // namespace kestrix::fakes
