// Turns the line changes of a simulated remote into the EdgeCapture that the receiver worker
// would record for them, so that benchmarks feed the decoder what it sees in the field.
#pragma once

#include <cstddef>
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

// A capture and how much of the remote's signal it holds.
struct Recording {
  EdgeCapture capture;
  // How many changes, from the first on, the capture stands for: the first (the burst start
  // before the window opens) and every recorded one. Fewer than were sent when the 25 ms window
  // closed, or the 64 records filled up, before the last change.
  std::size_t held = 0;
};

// The capture the worker makes of `changes` (seconds from the start of cell 0, the first one a
// burst start): the window opens during the first burst and lasts 25 ms, every later change is
// recorded at its tick time (at most 64 records), and edge 0, like the start time, becomes the
// first recorded change minus one bit period.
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
