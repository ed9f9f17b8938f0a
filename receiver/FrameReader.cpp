// How ReadFrame turns one capture into the word the worker dispatches, step by step:
//
//   1. First reading: SampleFrame (FrameDecoder.cpp) samples the cells at the nominal bit period
//      from the capture's start time.
//   2. The recorded changes: offsets from the first recorded change, glitch pairs dropped
//      (CollectChanges). A capture that has none gives the first reading's outcome alone.
//   3. Confirmation of the first reading's frame (Confirm): a grid is fitted by least squares to
//      the recorded burst starts paired in order with the frame's, and every burst start and
//      lengthened burst end must have its counterpart within a quarter of the fitted bit period.
//      Confirmed with the changes close to the frame: that is the word.
//   4. Second reading (ReadOnFittedGrid): the remote's own bit period and phase, fitted from the
//      recorded burst starts alone; the cells sampled again on that grid and confirmed as in 3.
//   5. The choice: of two confirmed readings, the closer fit. When the second reading gives no
//      word but its grid explains the changes closer than a confirmed first reading does, and the
//      first reading's frame disagrees with the changes on it, nothing is dispatched.
//   6. How closely the line was read (ReadFrame): a word read across a long gap or a change with
//      a long span is dropped.
//
// Times are in the capture's counter ticks, as offsets from the first recorded change (t = 0),
// until MeasureFromStart moves a fault's instant to ticks after the capture's start time.
#include "FrameReader.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "Ticks.h"

namespace kestrix {
namespace {

// Half-bit slots of a frame; slot k is the first (k even) or second half of cell k / 2.
constexpr int kHalves = 2 * kFrameBits;
// The second start bit's burst begins at slot 3, the first burst start a capture records (the
// first burst's start at slot 1 opens the window). The last burst start a frame can have begins
// at slot 27, the second half of cell 13: the starts span at most 24 half-bits.
constexpr int kFirstRecordedStartSlot = 3;
constexpr int kStartsSpan = kHalves - 4;
// Consecutive burst starts lie 2 to 4 half-bits apart: a burst and a pause, each one or two
// half-bits long.
constexpr int kShortestStartStep = 2;
constexpr int kLongestStartStep = 4;
// Changes closer than a sixteenth of the nominal bit period are a spike and its return.
constexpr int kGlitchDivisor = 16;
// How far a recorded change may lie from its slot, in half-bit periods: a quarter of the bit
// period, half the distance to a neighbouring slot.
constexpr double kTolerance = 0.5;
// Bit periods the second reading searches for a grid, wider than those it accepts
// (kMaxClockError), so that a remote far off the mark is named as such instead of being
// unreadable.
constexpr double kSearchClockError = 0.20;
// The fewest burst starts after the first burst that a frame of 14 bits can have is 6; fewer
// than 4 cannot pin down a period and a phase.
constexpr int kFewestStartsToFit = 4;
// The most: a frame of ones has a burst of its own in every cell after the first.
constexpr int kMostStarts = kFrameBits - 1;
// Burst starts after the frame that the second reading tries to leave out of its fit.
constexpr int kMostDropped = 2;
// A fit whose mean squared residual is below this (in half-bit periods squared) leaves no room
// for a better one without the last starts: every start within an eighth of a half-bit.
constexpr double kCleanFit = 1.0 / 64;
// A confirmed frame whose changes lie within this share of a half-bit (root mean square) of its
// fitted grid is read right: receivers' jitter alone stays below it.
constexpr double kCloseFit = 1.0 / 8;

FrameReading ReadWord(const EdgeCapture& capture);

}  // namespace

// Step 6: a word from a capture whose line was not read closely enough, at the frame's measured
// clock, is dropped.
FrameReading ReadFrame(const EdgeCapture& capture) {
  FrameReading reading = ReadWord(capture);
  const auto period = TicksFor(capture.frequency, kBitPeriod);
  if (reading.word && period) {
    const double bitPeriod = static_cast<double>(*period) * (1 + reading.clockError);
    reading.gapTooLong = static_cast<double>(capture.longestGap) > bitPeriod * kLongestGap;
    reading.spanTooLong = static_cast<double>(capture.longestSpan) > bitPeriod * kLongestSpan;
    if (reading.gapTooLong || reading.spanTooLong) {
      reading.dropped = reading.word;
      reading.word.reset();
      reading.source = FrameSource::None;
    }
  }
  return reading;
}

namespace {

// Nominal timing of the capture's counter, in ticks.
struct Timing {
  double period;  // the nominal bit period
  double half;    // half of it
  double window;  // the capture window
  double glitch;  // changes closer than this are dropped in pairs
};

// The capture's changes after the first burst began, as offsets in ticks from the first
// recorded change, with glitch pairs dropped. t[0] ends the first burst; from there on the
// changes alternate: odd positions start a burst, even ones end it.
struct Changes {
  double t[kMaxEdges];
  int count = 0;
  bool full = false;     // the capture stopped at its record limit, not at the window's end
  double fromStart = 0;  // the start time's distance before t = 0, in ticks
};

// A grid of half-bit slots: slot k begins at origin + k * half. Slot 0 is the first half of
// cell 0.
struct Grid {
  double origin = 0;  // where slot 0 begins
  double half = 0;    // the half-bit period
  double Slot(double k) const { return origin + k * half; }
};

// Frame bits 0..13 of a word read with its toggle bit, frame bit 0 being the first start bit.
struct FrameBits {
  bool bit[kFrameBits];
};

// What ReadWord calls, defined below in the order of the steps.
bool CollectChanges(const EdgeCapture& capture, const Timing& timing, Changes& out);
FrameBits BitsOf(const ReadingOutcome& reading);
void Confirm(const Changes& changes, const FrameBits& bits, const Timing& timing, const Grid& guess,
             double maxClockError, ReadingOutcome& outcome);
bool ReadOnFittedGrid(const Changes& changes, const Timing& timing, ReadingOutcome& outcome,
                      Grid& remote, bool& cleanOnAllStarts, double& misfit, FrameBits& bits);
bool DisagreesOnGrid(const Changes& changes, const FrameBits& bits, const Grid& grid,
                     const Timing& timing, ReadingOutcome& outcome);
void MeasureFromStart(ReadingOutcome& outcome, const Changes& changes);

// Steps 1 to 5: ReadFrame without the check of how closely the line was read.
FrameReading ReadWord(const EdgeCapture& capture) {
  FrameReading reading;
  // 1. The first reading.
  const SampledFrame sampled = SampleFrame(capture);
  reading.fixed.word = sampled.word;
  reading.fixed.toggle = sampled.toggle;
  if (sampled.badCell != 0) {
    reading.fixed.fault = ReadingFault::BadCell;
    reading.fixed.cell = sampled.badCell;
    reading.fixed.levels = sampled.badLevel;
  }

  // 2. The recorded changes.
  const auto period = TicksFor(capture.frequency, kBitPeriod);
  const auto window = TicksFor(capture.frequency, kCaptureWindow);
  if (!period || !window || *period < 2 * kGlitchDivisor) return reading;
  const double ticks = static_cast<double>(*period);
  const Timing timing{ticks, ticks / 2, static_cast<double>(*window), ticks / kGlitchDivisor};
  Changes changes;
  if (!CollectChanges(capture, timing, changes)) return reading;
  const auto clockError = [&](const ReadingOutcome& outcome) {
    return outcome.bitPeriod / timing.period - 1;
  };

  // 3. The confirmation of the first reading, its disagreements named on the grid it was read
  // with: cell 0 starts at the start time, one nominal period before t = 0.
  bool fixedConfirmed = false;
  if (reading.fixed.word) {
    const Grid nominal{-changes.fromStart, timing.half};
    Confirm(changes, BitsOf(reading.fixed), timing, nominal, kMaxClockError, reading.fixed);
    MeasureFromStart(reading.fixed, changes);
    if (reading.fixed.bitPeriod > 0) reading.clockError = clockError(reading.fixed);
    fixedConfirmed = reading.fixed.fault == ReadingFault::None;
    if (fixedConfirmed) {
      reading.word = reading.fixed.word;
      reading.toggle = reading.fixed.toggle;
      reading.source = FrameSource::FixedGrid;
      if (reading.fixed.misfit <= timing.half * kCloseFit) return reading;
    }
  }

  // 4. The second reading. The first was not read, not confirmed, or confirmed with changes well
  // off its frame: a remote whose clock is a few per cent off can shift the last cells by a whole
  // half-bit, which a fit at a wrong period absorbs.
  Grid remote;
  double remoteMisfit = 0;
  bool remoteCleanOnAllStarts = false;
  FrameBits remoteBits{};
  const bool explained = ReadOnFittedGrid(changes, timing, reading.fitted, remote,
                                          remoteCleanOnAllStarts, remoteMisfit, remoteBits);
  MeasureFromStart(reading.fitted, changes);

  // 5. The choice.
  if (reading.fitted.fault != ReadingFault::None) {
    // A slow remote's frame that the window cut short can read at the nominal period a half
    // and then a whole bit late, as a whole frame that only a fit well off the changes
    // confirms. The remote's own grid then explains them closer, though its frame cannot be
    // dispatched; where the first reading's frame disagrees with the changes on that grid, it
    // is not confirmed. So too where a cell on the remote's grid is bad (a burst lost near the
    // window's end) and the cells read there before it are not the first reading's, for a
    // remote whose starts all fit its grid cleanly: the remote's own clock then contradicts the
    // frame that only a fit well off the changes vouches for. (Jitter can fit a subset of the
    // starts cleanly at a wrong period, which must not overrule a first reading within its
    // limits.)
    bool onRemoteGrid = explained && remoteMisfit < reading.fixed.misfit;
    if (!explained && reading.fitted.fault == ReadingFault::BadCell && fixedConfirmed &&
        remoteCleanOnAllStarts) {
      const FrameBits fixedBits = BitsOf(reading.fixed);
      for (int cell = kFirstDecodedBit; cell < reading.fitted.cell; ++cell) {
        onRemoteGrid = onRemoteGrid || fixedBits.bit[cell] != remoteBits.bit[cell];
      }
    }
    if (fixedConfirmed && onRemoteGrid &&
        DisagreesOnGrid(changes, BitsOf(reading.fixed), remote, timing, reading.fixed)) {
      MeasureFromStart(reading.fixed, changes);
      reading.word.reset();
      reading.source = FrameSource::None;
      fixedConfirmed = false;
    }
    if (!fixedConfirmed && reading.fitted.bitPeriod > 0) {
      reading.clockError = clockError(reading.fitted);
    }
    return reading;
  }
  if (fixedConfirmed && reading.fixed.misfit <= reading.fitted.misfit) return reading;
  reading.word = reading.fitted.word;
  reading.toggle = reading.fitted.toggle;
  reading.source = FrameSource::FittedGrid;
  reading.clockError = clockError(reading.fitted);
  return reading;
}

// ---------------------------------------------------------------------------------------------
// The recorded changes

// The offsets of the capture's recorded changes; false when the capture cannot be read this way
// (too few records, times out of order or too far apart to hold exactly in a double).
bool CollectChanges(const EdgeCapture& capture, const Timing& timing, Changes& out) {
  const int records = capture.edgeCount;
  if (records < 2 || records > kMaxEdges) return false;
  const std::int64_t origin = capture.edgeTimes[1];
  constexpr std::int64_t kExact = std::int64_t{1} << 52;
  std::int64_t fromStart = 0;
  if (__builtin_sub_overflow(origin, capture.startTime, &fromStart) || fromStart > kExact ||
      fromStart < -kExact) {
    return false;
  }
  out.fromStart = static_cast<double>(fromStart);
  out.full = records == kMaxEdges;
  double offsets[kMaxEdges];
  for (int i = 1; i < records; ++i) {
    std::int64_t offset = 0;
    if (capture.edgeTimes[i] < capture.edgeTimes[i - 1] ||
        __builtin_sub_overflow(capture.edgeTimes[i], origin, &offset) || offset > kExact) {
      return false;
    }
    offsets[i] = static_cast<double>(offset);
  }
  out.count = 0;
  for (int i = 1; i < records;) {
    if (i + 1 < records && offsets[i + 1] - offsets[i] < timing.glitch) {
      i += 2;  // a spike and its return: the level is as it was
      continue;
    }
    out.t[out.count++] = offsets[i++];
  }
  return out.count > 0;
}

// How long the window must have lasted on `grid`: at least its length from the first burst's
// start (slot 1); a full capture ended at its last record.
double WindowLimit(const Changes& changes, const Grid& grid, const Timing& timing) {
  return changes.full ? changes.t[changes.count - 1] : grid.Slot(1) + timing.window;
}

// Offsets from t = 0 become ticks after the capture's start time.
void MeasureFromStart(ReadingOutcome& outcome, const Changes& changes) {
  switch (outcome.fault) {
    case ReadingFault::UnexpectedBurst:
    case ReadingFault::MissingBurst:
    case ReadingFault::UnexpectedEnd:
    case ReadingFault::MissingEnd:
      outcome.at += changes.fromStart;
      break;
    default:
      outcome.at = 0;
  }
}

// Whether the grid's bit period is at most `maxClockError` off the nominal one.
bool ClockWithin(const Grid& grid, const Timing& timing, double maxClockError) {
  return std::fabs(grid.half / timing.half - 1) <= maxClockError;
}

// ---------------------------------------------------------------------------------------------
// A frame's changes, and the sides on which they are matched with the recorded ones

FrameBits BitsOf(const ReadingOutcome& reading) {
  FrameBits bits{};
  bits.bit[0] = true;
  for (int i = 1; i < kFrameBits; ++i) bits.bit[i] = ((*reading.word >> i) & 1) != 0;
  bits.bit[kToggleBit] = reading.toggle != 0;
  return bits;
}

// Where the frame's bursts start and end, in half-bit slots. A 1 has its burst in the second
// half of its cell. The first burst's start (slot 1) is never recorded, so it is left out.
struct FrameEdges {
  int starts[kHalves];
  int startCount = 0;
  int ends[kHalves];
  int endCount = 0;
};

FrameEdges EdgesOf(const FrameBits& bits) {
  bool burst[kHalves + 1];
  for (int k = 0; k < kHalves; ++k) burst[k] = (k % 2 == 1) == bits.bit[k / 2];
  burst[kHalves] = false;
  FrameEdges edges;
  for (int k = 2; k <= kHalves; ++k) {
    if (burst[k] && !burst[k - 1]) edges.starts[edges.startCount++] = k;
    if (!burst[k] && burst[k - 1]) edges.ends[edges.endCount++] = k;
  }
  return edges;
}

// One side of the match between a frame and the capture: its burst starts or its burst ends.
// The side's recorded changes are t[first], t[first + 2], ... before t[stop]; its predicted ones
// begin at its slots on the grid, moved by `shift` (the lengthening, for ends). A change without
// a counterpart is reported as `unexpected` (recorded) or `missing` (predicted).
struct Side {
  int first;
  int stop;
  const int* slots;
  int slotCount;
  double shift;
  ReadingFault unexpected;
  ReadingFault missing;
  double Predicted(const Grid& grid, int n) const { return grid.Slot(slots[n]) + shift; }
  // A change later than this is after the frame.
  double FrameEnd(const Grid& grid, double tolerance) const {
    return grid.Slot(kHalves) + shift + tolerance;
  }
};

Side StartsOf(const FrameEdges& edges, const Changes& changes) {
  return {1,
          changes.count,
          edges.starts,
          edges.startCount,
          0,
          ReadingFault::UnexpectedBurst,
          ReadingFault::MissingBurst};
}

Side EndsOf(const FrameEdges& edges, const Changes& changes, double lengthening) {
  return {0,
          changes.count,
          edges.ends,
          edges.endCount,
          lengthening,
          ReadingFault::UnexpectedEnd,
          ReadingFault::MissingEnd};
}

// ---------------------------------------------------------------------------------------------
// The confirmation

struct Mismatch {
  ReadingFault fault = ReadingFault::None;
  double at = 0;  // the offending change, recorded or predicted
};

bool FitLine(const int* k, const double* y, int n, Grid& grid);
double Lengthening(const Changes& changes, const Grid& grid, const FrameEdges& edges);
Mismatch FirstMismatch(const Changes& changes, const Side& side, const Grid& grid, double tolerance,
                       double limit);
double Misfit(const Changes& changes, const Side& starts, const Side& ends, const Grid& grid);
bool NameFirstMismatch(const Changes& changes, const FrameEdges& edges, const Grid& grid,
                       double limit, ReadingOutcome& outcome);

// Confirms a candidate frame against the capture: pairs its burst starts in order with the
// recorded ones and fits their grid, checks the period (at most `maxClockError` off the nominal
// one), then requires the two-way match of the starts and, with the lengthening fitted, of the
// ends. `guess` is the grid the candidate was read with; when the starts do not match, the
// disagreement is named on it.
void Confirm(const Changes& changes, const FrameBits& bits, const Timing& timing, const Grid& guess,
             double maxClockError, ReadingOutcome& outcome) {
  const FrameEdges edges = EdgesOf(bits);
  int slots[kHalves];
  double times[kHalves];
  int pairs = 0;
  for (int i = 1; i < changes.count && pairs < edges.startCount; i += 2, ++pairs) {
    slots[pairs] = edges.starts[pairs];
    times[pairs] = changes.t[i];
  }
  Grid grid;
  const bool fitted = FitLine(slots, times, pairs, grid);
  if (fitted) outcome.bitPeriod = 2 * grid.half;
  if (fitted && ClockWithin(grid, timing, maxClockError)) {
    outcome.lengthening = Lengthening(changes, grid, edges);
    const double limit = WindowLimit(changes, grid, timing);
    const double tolerance = grid.half * kTolerance;
    const Side starts = StartsOf(edges, changes);
    const Side ends = EndsOf(edges, changes, outcome.lengthening);
    Mismatch mismatch = FirstMismatch(changes, starts, grid, tolerance, limit);
    if (mismatch.fault == ReadingFault::None) {
      mismatch = FirstMismatch(changes, ends, grid, tolerance, limit);
    }
    outcome.fault = mismatch.fault;
    outcome.at = mismatch.at;
    if (mismatch.fault == ReadingFault::None) {
      outcome.misfit = Misfit(changes, starts, ends, grid);
    }
    if (mismatch.fault == ReadingFault::None || mismatch.fault == ends.unexpected ||
        mismatch.fault == ends.missing) {
      return;
    }
  } else {
    outcome.fault = fitted ? ReadingFault::PeriodNotRc5 : ReadingFault::MissingBurst;
  }
  NameFirstMismatch(changes, edges, guess, WindowLimit(changes, guess, timing), outcome);
}

// Least-squares line through (k[i], y[i]): y = origin + k half. False when the slots do not
// spread.
bool FitLine(const int* k, const double* y, int n, Grid& grid) {
  if (n < 2) return false;
  double sk = 0, sy = 0, skk = 0, sky = 0;
  for (int i = 0; i < n; ++i) {
    sk += k[i];
    sy += y[i];
    skk += static_cast<double>(k[i]) * k[i];
    sky += k[i] * y[i];
  }
  const double spread = n * skk - sk * sk;
  if (spread <= 0) return false;
  grid.half = (n * sky - sk * sy) / spread;
  grid.origin = (sy - grid.half * sk) / n;
  return grid.half > 0;
}

// The receiver's burst lengthening on `grid`: the mean lateness of the recorded burst ends
// (t[0], t[2], ...) against the slots `slotOf(n, t)` gives the n-th of them, up to the first to
// which it gives none; 0 when it gives none at all.
template <typename SlotOf>
double MeanLateness(const Changes& changes, const Grid& grid, SlotOf slotOf) {
  double late = 0;
  int ends = 0;
  for (int i = 0; i < changes.count; i += 2) {
    const std::optional<double> slot = slotOf(ends, changes.t[i]);
    if (!slot) break;
    late += changes.t[i] - grid.Slot(*slot);
    ++ends;
  }
  return ends > 0 ? late / ends : 0;
}

// The lengthening on a grid fitted to a frame: the recorded ends paired in order with the
// frame's.
double Lengthening(const Changes& changes, const Grid& grid, const FrameEdges& edges) {
  return MeanLateness(changes, grid, [&](int n, double) -> std::optional<double> {
    if (n < edges.endCount) return edges.ends[n];
    return std::nullopt;
  });
}

// Pairs a side's recorded changes in order with its predicted ones on `grid` and names the first
// pair further apart than `tolerance`: the earlier of the two has no counterpart. Of what is left
// when one side runs out, a predicted change counts only when the window lasted past it
// (`limit`), a recorded one only up to the frame's end.
Mismatch FirstMismatch(const Changes& changes, const Side& side, const Grid& grid, double tolerance,
                       double limit) {
  int i = side.first, n = 0;
  for (; i < side.stop && n < side.slotCount; i += 2, ++n) {
    const double predicted = side.Predicted(grid, n);
    const double recorded = changes.t[i];
    if (std::fabs(recorded - predicted) <= tolerance) continue;
    if (recorded < predicted) return {side.unexpected, recorded};
    return {side.missing, predicted};
  }
  if (n < side.slotCount) {
    const double predicted = side.Predicted(grid, n);
    if (predicted + tolerance < limit) return {side.missing, predicted};
  }
  if (i < side.stop && changes.t[i] <= side.FrameEnd(grid, tolerance)) {
    return {side.unexpected, changes.t[i]};
  }
  return {};
}

// The root mean square distance of the recorded starts and ends, paired in order, from the
// frame's starts and lengthened ends on the grid.
double Misfit(const Changes& changes, const Side& starts, const Side& ends, const Grid& grid) {
  double sum = 0;
  int count = 0;
  for (int i = 0; i < changes.count; ++i) {
    const Side& side = i % 2 == 0 ? ends : starts;
    const int n = i / 2;
    if (n >= side.slotCount) break;
    const double predicted = side.Predicted(grid, n);
    sum += (changes.t[i] - predicted) * (changes.t[i] - predicted);
    ++count;
  }
  return count > 0 ? std::sqrt(sum / count) : 0;
}

// Names the first burst start on which a frame and the capture disagree on `grid`, a grid not
// fitted to this frame: a recorded start with no predicted one near it, or a predicted start the
// window must have seen with no recorded one near it. False when none. Unlike the confirmation,
// which pairs every recorded start and judges what is left over against the window and the
// frame, only the starts that both hold are paired here: a predicted start the window may have
// missed, or a recorded one after the frame, is passed over even when the other list goes on.
bool NameFirstMismatch(const Changes& changes, const FrameEdges& edges, const Grid& grid,
                       double limit, ReadingOutcome& outcome) {
  const double tolerance = grid.half * kTolerance;
  Side starts = StartsOf(edges, changes);
  int stop = starts.first;
  while (stop < starts.stop && changes.t[stop] <= starts.FrameEnd(grid, tolerance)) stop += 2;
  starts.stop = stop < starts.stop ? stop : starts.stop;
  int seen = 0;
  while (seen < starts.slotCount && starts.Predicted(grid, seen) + tolerance < limit) ++seen;
  starts.slotCount = seen;
  const Mismatch mismatch = FirstMismatch(changes, starts, grid, tolerance, limit);
  if (mismatch.fault == ReadingFault::None) return false;
  outcome.fault = mismatch.fault;
  outcome.at = mismatch.at;
  return true;
}

// Whether a confirmed frame disagrees with the capture on another grid (the remote's own); the
// disagreement is then named in `outcome`.
bool DisagreesOnGrid(const Changes& changes, const FrameBits& bits, const Grid& grid,
                     const Timing& timing, ReadingOutcome& outcome) {
  return NameFirstMismatch(changes, EdgesOf(bits), grid, WindowLimit(changes, grid, timing),
                           outcome);
}

// ---------------------------------------------------------------------------------------------
// The second reading

bool FitStarts(const double* starts, int n, const Timing& timing, Grid& best, double& bestScore);
bool FitsBetter(const Grid& grid, double score, const Grid& best, double bestScore,
                const Timing& timing);
bool ReadOnGrid(const Changes& changes, const Timing& timing, const Grid& grid,
                ReadingOutcome& outcome, double& misfit, FrameBits& bits);

// The second reading: the bit period and phase that put the recorded burst starts on whole
// half-bit slots, the first of them on slot 3 (the second start bit's burst), then the cells
// read on that grid. Changes after the frame may have slipped into the span of starts, so the
// fits without the last one or two starts compete with the fit of all of them. Returns what
// ReadOnGrid does, and the grid in `remote`, whether it fits every start cleanly (none left out)
// and the cells read on it in `bits`.
bool ReadOnFittedGrid(const Changes& changes, const Timing& timing, ReadingOutcome& outcome,
                      Grid& remote, bool& cleanOnAllStarts, double& misfit, FrameBits& bits) {
  double starts[kMaxEdges];
  int n = 0;
  const double widest = timing.half * (1 + kSearchClockError);
  for (int i = 1; i < changes.count; i += 2) {
    if (n > 0 && changes.t[i] - starts[0] > (kStartsSpan + 0.5) * widest) break;
    starts[n++] = changes.t[i];
  }
  if (n > kMostStarts + kMostDropped) {
    outcome.fault = ReadingFault::NoGrid;  // more bursts than any frame has: noise
    return false;
  }
  double bestScore = 0;
  bool found = false;
  cleanOnAllStarts = false;
  for (int drop = 0; drop <= kMostDropped && n - drop >= kFewestStartsToFit; ++drop) {
    Grid grid;
    double score = 0;
    if (FitStarts(starts, n - drop, timing, grid, score) && (!found || score < bestScore)) {
      remote = grid;
      bestScore = score;
      found = true;
      cleanOnAllStarts = drop == 0 && score < kCleanFit;
    }
    if (found && bestScore < kCleanFit) break;
  }
  if (!found) {
    outcome.fault = ReadingFault::NoGrid;
    return false;
  }
  return ReadOnGrid(changes, timing, remote, outcome, misfit, bits);
}

// The grid for burst starts[0..n), the last of them ending the span, that explains them best,
// and its mean squared residual in half-bit periods squared. False when no bit period within the
// search range puts every start on a slot, a burst and a pause apart.
bool FitStarts(const double* starts, int n, const Timing& timing, Grid& best, double& bestScore) {
  const double span = starts[n - 1] - starts[0];
  const int fewest = static_cast<int>(span / (timing.half * (1 + kSearchClockError)));
  const int most = static_cast<int>(span / (timing.half * (1 - kSearchClockError))) + 1;
  bool found = false;
  int slots[kMaxEdges];
  for (int halves = fewest < 2 ? 2 : fewest; halves <= most && halves <= kStartsSpan; ++halves) {
    const double perHalf = halves / span;
    slots[0] = kFirstRecordedStartSlot;
    bool regular = true;
    for (int j = 1; j < n && regular; ++j) {
      slots[j] =
          kFirstRecordedStartSlot + static_cast<int>((starts[j] - starts[0]) * perHalf + 0.5);
      const int step = slots[j] - slots[j - 1];
      regular = step >= kShortestStartStep && step <= kLongestStartStep;
    }
    if (!regular) continue;
    Grid grid;
    if (!FitLine(slots, starts, n, grid)) continue;
    double score = 0, worst = 0;
    for (int j = 0; j < n; ++j) {
      const double r = std::fabs(starts[j] - grid.Slot(slots[j]));
      score += r * r;
      if (r > worst) worst = r;
    }
    if (worst > grid.half * kTolerance) continue;
    score /= grid.half * grid.half * n;
    if (!found || FitsBetter(grid, score, best, bestScore, timing)) {
      best = grid;
      bestScore = score;
      found = true;
    }
  }
  return found;
}

// Whether a grid of starts explains them better than the best so far. Burst starts evenly spaced
// (a frame such as 0x2AAA, whose starts lie four half-bits apart) fit a grid of steps of three at
// a period 4/3 as long as well as their own: when both fit cleanly, the period nearer the nominal
// one is the frame's (a remote 10 % fast is RC-5; one 20 % slow is not).
bool FitsBetter(const Grid& grid, double score, const Grid& best, double bestScore,
                const Timing& timing) {
  if (score < kCleanFit && bestScore < kCleanFit) {
    return std::fabs(grid.half / timing.half - 1) < std::fabs(best.half / timing.half - 1);
  }
  return score < bestScore;
}

// Reads the level at rising offsets in one pass over the changes: 1 during a burst. The line is
// in the first burst until t[0].
class LevelWalk {
 public:
  explicit LevelWalk(const Changes& changes) : changes_(changes) {}
  int At(double x) {
    while (next_ < changes_.count && changes_.t[next_] <= x) {
      level_ ^= 1;
      ++next_;
    }
    return level_;
  }

 private:
  const Changes& changes_;
  int next_ = 0;
  int level_ = 1;
};

// The lengthening before a frame is read on a grid: t[0] ends the first burst, the end of cell
// 0; each later end is placed on the slot nearest to it once moved back by that first lateness,
// up to the frame's end. The frame is not known yet (the lengthening places its samples), so the
// ends cannot be paired with the frame's as Lengthening pairs them.
double LengtheningBeforeReading(const Changes& changes, const Grid& grid) {
  const double firstLate = changes.t[0] - grid.Slot(2);
  return MeanLateness(changes, grid, [&](int n, double end) -> std::optional<double> {
    if (n == 0) return 2;
    const double slot = std::round((end - grid.origin - firstLate) / grid.half);
    if (slot > kHalves) return std::nullopt;
    return slot;
  });
}

// The second reading on one grid: the cells sampled at a quarter and three quarters, shifted by
// half the lengthening so that the samples sit in the middle of lengthened bursts, then the
// frame they hold confirmed. A frame that cannot be dispatched, because the grid's period is not
// RC-5's or the window closed before a cell's second sample, is still confirmed as far as the
// window goes, at any period the search allows, to be weighed against the first reading; the
// outcome then reports PeriodNotRc5 or that cell as bad. True when the frame, dispatchable or
// not, is confirmed; `misfit` is then its distance from the changes. `bits` holds the cells
// read, up to a bad cell that ends the reading.
bool ReadOnGrid(const Changes& changes, const Timing& timing, const Grid& grid,
                ReadingOutcome& outcome, double& misfit, FrameBits& bits) {
  const bool rc5 = ClockWithin(grid, timing, kMaxClockError);
  ReadingOutcome frame;
  frame.bitPeriod = 2 * grid.half;
  outcome = frame;
  if (!rc5) outcome.fault = ReadingFault::PeriodNotRc5;
  frame.lengthening = LengtheningBeforeReading(changes, grid);
  const double shift = frame.lengthening / 2;
  const double limit = WindowLimit(changes, grid, timing);

  bits = FrameBits{};
  bits.bit[0] = true;
  unsigned word = 0;
  int cut = 0;  // the first cell whose second sample came after the window closed
  LevelWalk level(changes);
  for (int cell = kFirstDecodedBit; cell <= kLastDecodedBit; ++cell) {
    const double cellStart = grid.Slot(2 * cell) + shift;
    const int first = level.At(cellStart + grid.half / 2);
    const int second = level.At(cellStart + 3 * grid.half / 2);
    if (cut == 0 && first == second) {
      frame.fault = ReadingFault::BadCell;
      frame.cell = cell;
      frame.levels = first;
      if (cellStart + 3 * grid.half / 2 <= limit) {
        if (rc5) outcome = frame;
        return false;
      }
      cut = cell;
    }
    if (cut != 0) {
      bits.bit[cell] = first == 0;  // a cell has one burst, even if it came after the window
      continue;
    }
    bits.bit[cell] = second != 0;
    if (second) word |= 1u << cell;
  }
  if (cut == 0) {
    frame.word = static_cast<CodeWord>(word & ~(1u << kToggleBit));
    frame.toggle = bits.bit[kToggleBit] ? 1 : 0;
  }
  ReadingOutcome confirmed = frame;
  const bool dispatchable = rc5 && cut == 0;
  Confirm(changes, bits, timing, grid, dispatchable ? kMaxClockError : kSearchClockError,
          confirmed);
  misfit = confirmed.misfit;
  if (rc5) outcome = dispatchable ? confirmed : frame;
  return confirmed.fault == ReadingFault::None;
}

}  // namespace
}  // namespace kestrix
