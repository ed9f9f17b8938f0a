// A model of the receiver worker's capture window (RemoteCycle::CaptureWindow): the EdgeCapture
// the worker makes of a line signal, given when the window opens, how often the worker reads the
// line and where a busy machine stops it. Benchmarks, tests, the fuzzer and tools feed the reader
// what the worker would hand it, without running the worker's loop read by read.
//
// The model works on the worker's counter. Every moment given in seconds becomes the tick
// base + round(seconds x frequency) (halves away from zero), every duration round(seconds x
// frequency) ticks. The worker takes the start time when the window opens; its k-th loop read
// samples the line and is stamped at the start time plus round(k x period x frequency) ticks, a
// read seeing every change whose tick is at or before its sample. The gate read samples the line
// at the start time: a stall before the first loop read's sample falls between the two, and the
// first loop read may then find the first burst over (its record 0 is a pause, as the worker's
// would be). Stalls delay the reads: each delays the first counter read (the start time's
// included) whose value would be at or after its tick, and every read after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FrameDecoder.h"

namespace kestrix::capture {

// The worker's performance counter.
struct Counter {
  std::int64_t frequency = 10000000;  // ticks per second
  std::int64_t base = 0;              // the counter's value at second 0 of the signal
};

// Where a stall falls in one line read, which samples the line inside the call and is stamped
// with the counter after it returns.
enum class StallPlace : std::uint8_t {
  BeforeSample,  // the read samples the line after the stall, and is stamped then
  AfterSample,   // the read samples the line first; its stamp comes after the stall
};

// A time during which the worker does not run.
struct Stall {
  double at = 0;      // seconds, on the signal's time line
  double length = 0;  // seconds
  StallPlace place = StallPlace::BeforeSample;
};

// How the worker reads the line during one window.
//
// Continuous reads (period 0) stand for a worker that reads without pause: the line is sampled
// the moment the window opens, and every later change at or before the window's deadline is
// recorded at its own tick, even several at one tick. A stall then holds the reads from its tick
// to its end, wherever it falls in a read: the changes in between (ends included) show together
// at its end, one record for an odd number of them and none for an even number, and its length
// counts as a gap (and as the span of the change it shows).
struct Reads {
  double open = 0;            // seconds: the moment the worker takes the start time
  double period = 0;          // seconds from one read's stamp to the next; 0: continuous
  std::vector<Stall> stalls;  // any order; several due at one read add up
};

// What the worker makes of one window.
struct Recording {
  // False when the worker abandons the window: the gate read found the line out of a burst, or
  // the counter cannot time the window. The capture then holds nothing.
  bool taken = false;
  EdgeCapture capture;
  // How many of the signal's changes, from the first on, fall at or before the last sample the
  // worker took: fewer than were sent when the window closed, or the 64 records filled up, first.
  std::size_t held = 0;
  // The longest gap as the worker measured it before spans were kept: between two loop reads only
  // (the gate read's gap to the first sample left out), up to the read that recorded the last
  // change.
  std::int64_t gapWithoutGate = 0;
};

// The worker's capture of `changes` (seconds, ascending; the first a burst start, the line
// alternating from there) read as `reads` says: the records, the start time and the anchor (the
// first real change minus one nominal bit period, when there is one), and longestGap and
// longestSpan as the worker keeps them. Never simulates read by read: the cost grows with the
// changes and stalls only.
Recording Record(const std::vector<double>& changes, const Counter& counter, const Reads& reads);

}  // namespace kestrix::capture
