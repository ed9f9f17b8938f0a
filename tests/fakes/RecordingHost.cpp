/*
 * A fake host player window. FindHostWindow counts lookups and returns the configured window. Send
 * records every message, answers the three WM_USER queries from the scripted Answers, and adds any
 * other message to its failure list. Both add their name to the shared log first.
 */
#include "RecordingHost.h"

namespace kestrix::fakes {

std::ostream& operator<<(std::ostream& out, const SentMessage& sent) {
  return out << "{window " << sent.window << ", " << sent.message << "}";
}

std::vector<SentMessage> SentTo(WindowRef window,
                                const std::vector<testing_support::PlayerMessage>& messages) {
  std::vector<SentMessage> sent;
  // Builds the list a test compares with Sent(), pairing every message with the one window.
  for (const auto& message : messages) sent.push_back({window, message});
  return sent;
}

RecordingHost::RecordingHost(WindowRef window, Answers answers, CallLog* log)
    : window_(window), answers_(answers), log_(log) {}

WindowRef RecordingHost::FindHostWindow() {
  if (log_) log_->Add("Find");
  std::lock_guard<std::mutex> lock(mutex_);
  ++lookups_;
  return window_;
}

std::int32_t RecordingHost::Send(WindowRef window, std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
  if (log_) log_->Add("Send");
  std::lock_guard<std::mutex> lock(mutex_);
  // Every message is recorded before it is checked, including those later flagged as failures.
  sent_.push_back({window, {message, wParam, lParam}});
  std::int32_t answer = 0;
  if (message == 273) {  // WM_COMMAND
    if (lParam != 0) failures_.Add("WM_COMMAND with a non-zero lParam");
  } else if (message == 1024) {  // WM_USER
    switch (lParam) {
      case 104:
        answer = answers_.playing;
        break;
      case 124:
        answer = answers_.length;
        break;
      case 125:
        answer = answers_.position;
        break;
      case 121:  // set the playlist position
        break;
      default:
        failures_.Add("WM_USER with unknown lParam " + std::to_string(lParam));
    }
  } else {
    failures_.Add("unknown message " + std::to_string(message));
  }
  // The answer is chosen even for a null window, but 0 is returned then, as on the platform.
  return window ? answer : 0;
}

std::vector<SentMessage> RecordingHost::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int RecordingHost::Lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

std::vector<std::string> RecordingHost::Failures() const { return failures_.Texts(); }

}  // namespace kestrix::fakes
