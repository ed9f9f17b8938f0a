/*
 * A mutex-guarded fake counter. Now() applies any stalls that have come due, returns the time and
 * then advances it by the step. Peek() predicts the next sample without changing anything. Stalls
 * are kept sorted by due time, so both walk them from the front.
 */
#include "FakeClock.h"

#include <algorithm>

namespace kestrix::fakes {

FakeClock::FakeClock(std::int64_t frequency, std::int64_t start, std::int64_t step)
    : frequency_(frequency), time_(start), step_(step) {}

std::int64_t FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++nowCalls_;
  // Due stalls chain. Take a stall at 10 of length 5 and one at 12 of length 3, met with time 10:
  // the first gives 15, then 15 >= 12 gives 18, which is returned.
  while (!stalls_.empty() && time_ >= stalls_.front().at) {
    time_ += stalls_.front().length;
    stalls_.erase(stalls_.begin());
  }
  const std::int64_t now = time_;
  // Wraps instead of overflowing, so a test may start the counter next to its largest value.
  time_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(time_) +
                                    static_cast<std::uint64_t>(step_));
  return now;
}

std::int64_t FakeClock::Frequency() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++frequencyCalls_;
  return frequency_;
}

std::int64_t FakeClock::Peek() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t stamp = time_;
  std::int64_t sample = time_;
  for (const PendingStall& stall : stalls_) {
    // Chains like Now() through stamp, but only stalls before the sample move the returned value.
    // A stall after the sample shifts only the stamp.
    if (stamp < stall.at) break;
    stamp += stall.length;
    if (stall.where == Stall::BeforeSample) sample += stall.length;
  }
  return sample;
}

void FakeClock::Set(std::int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  time_ = time;
}

void FakeClock::SetStep(std::int64_t step) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_ = step;
}

void FakeClock::StallOnce(std::int64_t at, std::int64_t length, Stall where) {
  std::lock_guard<std::mutex> lock(mutex_);
  // upper_bound places a new stall after any with the same due time, so equal stalls stay in
  // insertion order.
  const auto later = std::upper_bound(
      stalls_.begin(), stalls_.end(), at,
      [](std::int64_t time, const PendingStall& stall) { return time < stall.at; });
  stalls_.insert(later, PendingStall{at, length, where});
}

void FakeClock::SetFrequency(std::int64_t frequency) {
  std::lock_guard<std::mutex> lock(mutex_);
  frequency_ = frequency;
}

int FakeClock::NowCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowCalls_;
}

int FakeClock::FrequencyCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frequencyCalls_;
}

}  // namespace kestrix::fakes
