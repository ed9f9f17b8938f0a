#include "DiagOnSimCard.h"

#include <algorithm>
#include <stdexcept>

#include "Rc5Encoder.h"
#include "SimCard.h"

namespace kestrix::diag {

using namespace std::chrono_literals;

// How long a run may spend sending frames again that the machine lost: generous for a machine whose
// cores are both busy, well inside the test program's time-out.
constexpr auto kResendTime = 90s;
// A held key's frames follow each other this far apart, at the standard clock: the remote's figure,
// not the receiver's, since a run on the card plays the remote.
constexpr double kRepeatMs = rc5::kRepeatSeconds * 1000;
// A press begins this long after the last frame sent with its toggle bit, at the earliest: the
// worker ends a press when no frame of it came for two repeat periods at the remote's measured
// clock and 10 ms (265 ms for a remote 12 % slow, the slowest it reads). So a frame the worker
// made something of, however the machine garbled it, never makes a new press a held key's.
constexpr double kBetweenPressesMs = 3 * kRepeatMs;
constexpr double kFirstDelayMs = 5.0;

LONGLONG CounterNow() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double CounterFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart);
}

// The delay from now until `tick` plus `ms`, in milliseconds.
double DelayUntil(LONGLONG tick, double ms) {
  const double due = static_cast<double>(tick) + ms * CounterFrequency() / 1000;
  return (due - static_cast<double>(CounterNow())) * 1000 / CounterFrequency();
}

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
    unsigned short word, const std::function<void(LONGLONG)>& scheduled) {
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    const int before = diagnostic_.Captures();
    toggle_ = !toggle_;
    const LONGLONG tick = SimCard_SendWord(word, toggle_, NewPressDelayMs(toggle_));
    lastTickOf_[toggle_] = tick;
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

std::optional<std::vector<std::vector<std::string>>> DiagOnSimCard::SendSequence(
    const std::vector<SequenceFrame>& frames, int sendings) {
  if (frames.empty()) return std::vector<std::vector<std::string>>{};
  const DWORD playbackMs =
      static_cast<DWORD>(kBetweenPressesMs + frames.back().period * kRepeatMs) + 1000;
  for (size_t sent = 0, sending = 0;
       sent < kMaxFrames && (sendings == 0 || sending < static_cast<size_t>(sendings));
       sent += frames.size(), ++sending) {
    const int before = diagnostic_.Captures();
    // A new press: the first frame's toggle is the opposite of the last frame's.
    const bool first = !toggle_;
    std::vector<LONGLONG> ticks;
    for (const SequenceFrame& frame : frames) {
      toggle_ = frame.flipped ? !first : first;
      const double delayMs = ticks.empty() ? NewPressDelayMs(toggle_)
                                           : DelayUntil(ticks.front(), frame.period * kRepeatMs);
      ticks.push_back(SimCard_SendWord(frame.word, toggle_, delayMs));
      lastTickOf_[toggle_] = ticks.back();
    }
    SimCard_WaitPlayback(playbackMs);
    std::vector<SimCardFrameReport> cards(frames.size());
    WaitFor(
        [&] {
          for (size_t i = 0; i < ticks.size(); ++i) {
            if (!SimCard_GetFrameReport(ticks[i], &cards[i]) ||
                cards[i].verdict == SIMCARD_FRAME_PENDING) {
              return false;
            }
          }
          return true;
        },
        5s);
    // Every capture began before its frame's verdict was final; once the receiver arms again, the
    // last of them has been printed and dispatched.
    const LONG registered = Stats().totalRegistrations;
    WaitFor([&] { return Stats().totalRegistrations > registered; }, 5s);
    const bool inFull = std::all_of(cards.begin(), cards.end(), [](const SimCardFrameReport& card) {
      return card.verdict == SIMCARD_FRAME_READ_IN_FULL;
    });
    const int captured = diagnostic_.Captures() - before;
    if (inFull && captured == static_cast<int>(frames.size())) {
      lastFrame_ = cards.back();
      std::vector<std::vector<std::string>> reports;
      for (int capture = before + 1; capture <= before + captured; ++capture) {
        reports.push_back(CaptureReport(capture));
      }
      return reports;
    }
    if (inFull) {
      ++receiverLosses_;
    } else if (std::chrono::steady_clock::now() >= resendDeadline_) {
      return std::nullopt;
    }
    ++resent_;
  }
  return std::nullopt;
}

double DiagOnSimCard::NewPressDelayMs(bool toggle) const {
  const LONGLONG last = lastTickOf_[toggle];
  if (last == 0) return kFirstDelayMs;
  return std::max(kFirstDelayMs, DelayUntil(last, kBetweenPressesMs));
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
