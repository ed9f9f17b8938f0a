#include "FakeClock.h"

namespace kestrix::fakes {

FakeClock::FakeClock(std::int64_t frequency, std::int64_t start, std::int64_t step)
    : frequency_(frequency), time_(start), step_(step) {}

std::int64_t FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++nowCalls_;
  if (stallLength_ != 0 && time_ >= stallAt_) {
    time_ += stallLength_;
    stallLength_ = 0;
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
  const bool sampledAfterStall =
      stallLength_ != 0 && time_ >= stallAt_ && stallWhere_ == Stall::BeforeSample;
  return sampledAfterStall ? time_ + stallLength_ : time_;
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
  stallAt_ = at;
  stallLength_ = length;
  stallWhere_ = where;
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
