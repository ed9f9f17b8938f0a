// Turns the line changes of a simulated remote into the EdgeCapture that the receiver worker
// would record for them, so that benchmarks feed the decoder what it sees in the field.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "FrameDecoder.h"

namespace kestrix::bench {

// Where the capture sits on the counter's time line.
struct CaptureClock {
  std::int64_t frequency = 10000000;  // counter ticks per second
  std::int64_t base = 0;              // counter value at the start of frame cell 0
  double startDelay = 0;  // seconds from the first change (burst start) to the capture start
};

// The capture the worker makes of `changes` (seconds from the start of cell 0, the first one a
// burst start): the window opens during the first burst and lasts 25 ms, every later change is
// recorded at its tick time (at most 64 records), and edge 0, like the start time, becomes the
// first recorded change minus one bit period.
EdgeCapture RecordCapture(const std::vector<double>& changes, const CaptureClock& clock);

// A counter origin somewhere between a minute and a month of uptime, and a capture that opens
// at a random moment of the first burst.
CaptureClock RandomClock(std::int64_t frequency, const std::vector<double>& changes,
                         std::mt19937& random);

}  // namespace kestrix::bench
