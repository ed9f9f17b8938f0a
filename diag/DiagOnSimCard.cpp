#include "DiagOnSimCard.h"

#include <stdexcept>

#include "SimCard.h"

namespace kestrix::diag {

using namespace std::chrono_literals;

// How long a run may spend sending frames again that the machine lost: generous for a machine whose
// cores are both busy, well inside the test program's time-out.
constexpr auto kResendTime = 90s;

SimCardStats Stats() {
  SimCardStats stats{};
  SimCard_GetStats(&stats);
  return stats;
}

SimTuner::SimTuner() {
  SimCard_ResetSettings();
  const SimCardDevice tuner{SIMCARD_TUNER_NAME, 0};
  if (FAILED(SimCard_SetDevices(&tuner, 1))) {
    throw std::runtime_error("the simulated tuner cannot be registered");
  }
}

SimTuner::~SimTuner() {
  SimCard_CancelPlayback();
  SimCard_ResetSettings();
  SimCard_ClearDevices();
}

DiagOnSimCard::DiagOnSimCard(const DiagOptions& options)
    : diagnostic_([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }),
      resendDeadline_(std::chrono::steady_clock::now() + kResendTime) {
  thread_ = std::thread([this, options] {
    const int status = diagnostic_.Run(options);
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  });
  SimCardStats stats{};
  // Listening once the receiver has registered its first event with the card.
  WaitFor(
      [&] {
        SimCard_GetStats(&stats);
        std::lock_guard<std::mutex> lock(mutex_);
        return stats.liveRegistrations > 0 || status_ != -1;
      },
      10s);
}

DiagOnSimCard::~DiagOnSimCard() { Stop(); }

std::vector<std::string> DiagOnSimCard::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool DiagOnSimCard::WaitFor(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(5);
  }
  return true;
}

std::vector<std::string> DiagOnSimCard::CaptureReport(int capture) const {
  const std::string header = "capture " + std::to_string(capture) + ":";
  std::vector<std::string> report;
  bool inside = false;
  for (const auto& line : Lines()) {
    if (line == header) {
      inside = true;
    } else if (inside && line.rfind("  ", 0) == 0) {
      report.push_back(line.substr(line.find_first_not_of(' ')));
    } else if (inside) {
      break;
    }
  }
  return report;
}

std::optional<std::vector<std::string>> DiagOnSimCard::Send(
    unsigned short word, bool toggle, const std::function<void(LONGLONG)>& scheduled) {
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    const int before = diagnostic_.Captures();
    const LONGLONG tick = SimCard_SendWord(word, toggle, 5.0);
    if (scheduled) scheduled(tick);
    SimCardFrameReport card{};
    // The capture, or the card's word that the machine lost the frame, whichever comes first.
    WaitFor(
        [&] {
          return diagnostic_.Captures() > before ||
                 (SimCard_GetFrameReport(tick, &card) && SIMCARD_FRAME_MACHINES(card.verdict));
        },
        600ms);
    SimCard_WaitPlayback(1000);
    WaitFor(
        [&] {
          return SimCard_GetFrameReport(tick, &card) && card.verdict != SIMCARD_FRAME_PENDING;
        },
        5s);
    // The receiver prints a capture, dispatches its word and then arms its next cycle: once it
    // arms after the frame's verdict, whatever it made of the frame has been printed in full.
    const LONG registered = Stats().totalRegistrations;
    WaitFor([&] { return Stats().totalRegistrations > registered; }, 5s);
    const bool captured = diagnostic_.Captures() > before;
    if (card.verdict == SIMCARD_FRAME_READ_IN_FULL) {
      if (captured) {
        lastFrame_ = card;
        return CaptureReport(before + 1);
      }
      ++receiverLosses_;
    } else if (std::chrono::steady_clock::now() >= resendDeadline_) {
      return std::nullopt;
    }
    ++resent_;
  }
  return std::nullopt;
}

int DiagOnSimCard::Stop() {
  if (!stopped_) {
    stopped_ = true;
    diagnostic_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

}  // namespace kestrix::diag
