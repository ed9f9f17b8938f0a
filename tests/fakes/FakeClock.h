// A performance counter under the test's control.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ReceiverDevice.h"

namespace kestrix::fakes {

// Now() returns the current time and then advances it by the step, so a loop of N counter reads
// spans N steps and the first read returns the time the test set.
class FakeClock : public Clock {
 public:
  FakeClock(std::int64_t frequency, std::int64_t start = 0, std::int64_t step = 1);

  std::int64_t Now() override;
  std::int64_t Frequency() override;

  // The time the next Now() returns, without advancing.
  std::int64_t Peek() const;
  void Set(std::int64_t time);
  void SetStep(std::int64_t step);
  void SetFrequency(std::int64_t frequency);
  // Where a stall falls in a line read that samples the line (at Peek()) and is then stamped
  // (Now()).
  enum class Stall {
    BeforeSample,  // the read samples the line after the stall, and is stamped then
    AfterSample,   // the read samples the line first; its stamp comes after the stall
  };
  // A reader that stops once: the first Now() that would return `at` or later returns `length`
  // ticks later, and the time goes on from there. Peek() shows the stall before that Now() only
  // for a stall before the sample. Each call adds a stall; stalls due at one Now() (each at the
  // time as the stalls before it left it) add up.
  void StallOnce(std::int64_t at, std::int64_t length, Stall where = Stall::BeforeSample);

  int NowCalls() const;
  int FrequencyCalls() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t frequency_;
  std::int64_t time_;
  std::int64_t step_;
  struct PendingStall {
    std::int64_t at;
    std::int64_t length;
    Stall where;
  };
  std::vector<PendingStall> stalls_;  // the stalls to come, in the order of `at`
  int nowCalls_ = 0;
  int frequencyCalls_ = 0;
};

}  // namespace kestrix::fakes
