#include "WorkerCapture.h"

#include <cmath>

#include "Ticks.h"

namespace kestrix::bench {

Recording Record(const std::vector<double>& changes, const CaptureClock& clock) {
  Recording recording;
  EdgeCapture& capture = recording.capture;
  capture.frequency = clock.frequency;
  recording.held = changes.size();
  if (changes.size() < 2) return recording;

  const auto at = [&](double seconds) {
    return clock.base + std::llround(seconds * static_cast<double>(clock.frequency));
  };
  const std::int64_t start = at(changes[0] + clock.startDelay);
  const std::int64_t deadline = *OffsetTicks(start, clock.frequency, kCaptureWindow);

  // Record 0 is the loop's first sample (the burst in progress); it is replaced below.
  capture.edgeTimes[0] = start;
  int count = 1;
  for (std::size_t i = 1; i < changes.size() && count < kMaxEdges; ++i) {
    const std::int64_t t = at(changes[i]);
    if (t > deadline) break;
    capture.edgeTimes[count++] = t;
  }
  capture.edgeCount = static_cast<std::uint8_t>(count);
  recording.held = static_cast<std::size_t>(count);  // record 0 stands for the first change
  capture.startTime = start;
  if (count != 1) {
    capture.edgeTimes[0] = capture.edgeTimes[1] - *TicksFor(clock.frequency, kBitPeriod);
    capture.startTime = capture.edgeTimes[0];
  }
  return recording;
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
