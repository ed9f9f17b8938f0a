#include "RecordingPlayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "MessagePump.h"
#include "Rc5Encoder.h"
#include "SimCard.h"
#include "ThisProgram.h"
#include "VirtualRemote.h"

namespace kestrix::demo {
namespace {

using namespace std::chrono_literals;

// Frames scheduled ahead of the one being reported: the card plays them on time however late
// this thread gets to report.
constexpr std::size_t kAhead = 3;
// The first frame starts this long after it is scheduled, and no frame sooner than this.
constexpr double kFirstDelayMs = 50;
constexpr double kSoonestMs = 5;
// A frame's messages reach the player after its capture window has closed.
constexpr double kWindowMs = SIMCARD_CAPTURE_WINDOW_US / 1000;
// How long after the last frame's window its answer may come.
constexpr auto kLastAnswer = 300ms;
// The standard remote's bit period: the remote's figure, since the card plays the recording as a
// remote would.
constexpr double kNominalBitPeriodUs = rc5::kBitPeriodSeconds * 1e6;

std::int64_t Frequency() { return simhost::CounterFrequency(); }

std::int64_t TicksIn(double ms) {
  return static_cast<std::int64_t>(static_cast<double>(Frequency()) * ms / 1000);
}

double MsUntil(std::int64_t tick) {
  return static_cast<double>(tick - simhost::CounterNow()) * 1000.0 /
         static_cast<double>(Frequency());
}

// The bit period the diagnostic measured ("... (bit period 1.689 ms)"), else the standard one.
double RecordedBitPeriodUs(const std::optional<recording::CaptureComment>& recorded) {
  if (recorded) {
    for (const std::string& part : recorded->decision) {
      const auto at = part.find("(bit period ");
      double ms = 0;
      if (at != std::string::npos &&
          std::sscanf(part.c_str() + at, "(bit period %lf ms)", &ms) == 1 && ms > 0) {
        return ms * 1000;
      }
    }
  }
  return kNominalBitPeriodUs;
}

// The recorded decision as the line shows it: the word (or the rejection) and the press.
std::string RecordedDecision(const recording::CaptureComment& recorded) {
  std::string text;
  for (const std::string& part : recorded.decision) {
    if (part.rfind("first reading", 0) == 0) break;
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

}  // namespace

RecordingPlayer::RecordingPlayer(simhost::PlayerWindow& player, Print print)
    : player_(player), print_(std::move(print)), state_(player.State()) {
  player_.SetListener(
      [this](const simhost::ReceivedMessage& message, const simhost::PlayerState& after) {
        messages_.push_back({message, after});
      });
}

RecordingPlayer::~RecordingPlayer() { player_.SetListener({}); }

void RecordingPlayer::Play(const recording::RecordedFrame& frame) {
  if (frame.changes.size() < 2) return;
  // A new press where the recording says the worker saw one, or after a press's pause.
  bool newPress = frame.pauseUs >= kNewPressPauseUs || press_.size() >= kLongestPress;
  if (frame.recorded) {
    for (const std::string& part : frame.recorded->decision)
      newPress = newPress || part == "new press";
  }
  if (!press_.empty() && newPress) PlayPress();
  press_.push_back(frame);
}

void RecordingPlayer::Finish() {
  if (!press_.empty()) PlayPress();
}

void RecordingPlayer::PlayPress() {
  for (int attempt = 1;; ++attempt) {
    blamed_ = false;
    for (std::size_t i = 0; i < press_.size(); ++i) {
      // Played again: a new press for the worker, a press's pause after the last play.
      const std::int64_t pause =
          i == 0 && attempt > 1 ? std::max(press_[0].pauseUs, kNewPressPauseUs) : press_[i].pauseUs;
      Schedule(press_[i], pressFirst_ + static_cast<int>(i), pause);
    }
    while (!sent_.empty()) ReportFirst(sent_.size() == 1);
    if (!blamed_ || attempt == kAttempts) break;
    print_("  [the card blamed the machine for a lost frame: frames " +
           std::to_string(pressFirst_) + " to " +
           std::to_string(pressFirst_ + static_cast<int>(press_.size()) - 1) +
           " played again, play " + std::to_string(attempt + 1) + "]");
  }
  pressFirst_ += static_cast<int>(press_.size());
  press_.clear();
}

void RecordingPlayer::Schedule(const recording::RecordedFrame& frame, int number,
                               std::int64_t pauseUs) {
  std::vector<double> changes(frame.changes.begin(), frame.changes.end());
  if (changes.size() % 2 != 0) changes.pop_back();
  double delayMs = kFirstDelayMs;
  if (lastTick_ != 0) {
    const std::int64_t pause = std::min(pauseUs, kLongestPauseUs);
    delayMs = MsUntil(lastTick_ + TicksIn(static_cast<double>(lastDurationUs_ + pause) / 1000.0));
  }
  Sent sent;
  sent.number = number;
  sent.line = frame.line;
  sent.durationUs = frame.changes.back();
  sent.recorded = frame.recorded;
  sent.tick =
      SimCard_SendBursts(changes.data(), static_cast<int>(changes.size()),
                         RecordedBitPeriodUs(frame.recorded), std::max(delayMs, kSoonestMs));
  lastTick_ = sent.tick;
  lastDurationUs_ = sent.durationUs;
  sent_.push_back(sent);
  while (sent_.size() > kAhead) ReportFirst(false);
}

bool RecordingPlayer::ReportFirst(bool last) {
  const Sent frame = sent_.front();
  sent_.pop_front();
  // Its messages come after its window has closed, and before the next frame's has.
  std::int64_t until = 0;
  if (last) {
    until = frame.tick + TicksIn(kWindowMs) +
            TicksIn(static_cast<double>(std::chrono::milliseconds(kLastAnswer).count()));
  } else {
    until = sent_.front().tick + TicksIn(kWindowMs);
  }
  simhost::PumpUntil([&] { return simhost::CounterNow() >= until; }, 10s);
  const long verdict = FinalVerdict(frame.tick);
  std::vector<simhost::ReceivedMessage> brought;
  while (!messages_.empty() && (last || messages_.front().message.tick < until)) {
    brought.push_back(messages_.front().message);
    state_ = messages_.front().after;
    messages_.pop_front();
  }
  std::string line =
      "frame " + std::to_string(frame.number) + " (line " + std::to_string(frame.line) + ")";
  if (frame.recorded) line += ": recorded " + RecordedDecision(*frame.recorded);
  std::string messages;
  for (const auto& message : brought) {
    messages += (messages.empty() ? "" : ", ") + simhost::Describe(message);
  }
  line += " -> " + (brought.empty() ? std::string("nothing") : messages) + " | " +
          DescribeState(state_);
  if (SIMCARD_FRAME_MACHINES(verdict)) {
    ++machineLosses_;
    const char* how = verdict == SIMCARD_FRAME_NOT_HEARD   ? "nobody listened"
                      : verdict == SIMCARD_FRAME_READ_LATE ? "read late"
                                                           : "a gap in the reads";
    line += std::string("  [the card blames the machine for losing this frame: ") + how + "]";
    // Only a frame the recording shows read (a word) that brought nothing is worth playing again:
    // one it shows garbled or rejected, or a run of bursts it holds no decision for, is played as
    // it was recorded, and playing it again would not make it a frame.
    const bool read = frame.recorded && !frame.recorded->decision.empty() &&
                      frame.recorded->decision.front().rfind("word ", 0) == 0;
    blamed_ = blamed_ || (read && brought.empty());
  }
  print_(line);
  return SIMCARD_FRAME_MACHINES(verdict);
}

}  // namespace kestrix::demo
