/*
 * Builds the benchmarks' captures. RandomClock places the counter origin and the window opening,
 * and Record turns change times plus that clock into a capture::Record call whose window opens
 * startDelay after the first change.
 */
#include "WorkerCapture.h"

namespace kestrix::bench {

Recording Record(const std::vector<double>& changes, const CaptureClock& clock) {
  capture::Reads reads;
  // With no changes the window opens at startDelay alone. For example, a first change at 0.004 s
  // and a delay of 0.0003 s open it at 0.0043 s.
  reads.open = (changes.empty() ? 0 : changes[0]) + clock.startDelay;
  return capture::Record(changes, {clock.frequency, clock.base}, reads);
}

CaptureClock RandomClock(std::int64_t frequency, const std::vector<double>& changes,
                         std::mt19937& random) {
  CaptureClock clock;
  clock.frequency = frequency;
  std::uniform_int_distribution<std::int64_t> base(frequency * 60, frequency * 86400 * 30);
  clock.base = base(random);
  const double firstBurst = changes.size() >= 2 ? changes[1] - changes[0] : 0;
  std::uniform_real_distribution<double> delay(0, firstBurst > 0 ? firstBurst : 0);
  clock.startDelay = delay(random);
  return clock;
}

}  // namespace kestrix::bench
