#include "DiagOnSimCard.h"

#include <stdexcept>

#include "SimCard.h"

namespace kestrix::diag {

using namespace std::chrono_literals;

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
      }) {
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

std::optional<std::vector<std::string>> DiagOnSimCard::Send(unsigned short word, bool toggle,
                                                            int attempts, int* resent) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && resent) ++*resent;
    const int before = diagnostic_.Captures();
    SimCard_SendWord(word, toggle, 5.0);
    if (!WaitFor([&] { return diagnostic_.Captures() > before; }, 600ms)) {
      SimCard_WaitPlayback(1000);
      continue;
    }
    Sleep(150);  // the dispatch's lines follow the capture's
    const std::string header = "capture " + std::to_string(before + 1) + ":";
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
    SimCard_WaitPlayback(1000);
    return report;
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
