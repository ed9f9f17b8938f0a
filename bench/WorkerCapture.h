// The benchmarks' way to the capture model (sim/capture): a counter that has been running for a
// while and a window that opens during the first burst, the worker reading continuously.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "CaptureModel.h"
#include "FrameDecoder.h"

namespace kestrix::bench {

// Where the capture sits on the counter's time line.
struct CaptureClock {
  std::int64_t frequency = 10000000;  // counter ticks per second
  std::int64_t base = 0;              // counter value at the start of frame cell 0
  double startDelay = 0;  // seconds from the first change (burst start) to the capture start
};

// A capture and how much of the remote's signal it holds (capture::Recording::held).
using Recording = capture::Recording;

// The capture the worker makes of `changes` (seconds from the start of cell 0, the first one a
// burst start) reading continuously: every change after the opening recorded at its tick, up to
// the 25 ms window's end or 64 records, and the anchor one bit period before the first real one.
Recording Record(const std::vector<double>& changes, const CaptureClock& clock);

// Record's capture alone.
inline EdgeCapture RecordCapture(const std::vector<double>& changes, const CaptureClock& clock) {
  return Record(changes, clock).capture;
}

// A counter origin somewhere between a minute and a month of uptime, and a capture that opens
// at a random moment of the first burst.
CaptureClock RandomClock(std::int64_t frequency, const std::vector<double>& changes,
                         std::mt19937& random);

}  // namespace kestrix::bench
