#include "FrameReader.h"

#include <cmath>
#include <cstdlib>

#include "Ticks.h"

namespace kestrix {
namespace {

constexpr int kHalves = 2 * kFrameBits;  // half-bit slots of a frame
constexpr int kGlitchDivisor = 16;       // changes closer than P/16 are a spike
// Bit periods the second reading searches for a grid, wider than those it accepts, so that a
// remote far off the mark is named as such instead of being unreadable.
constexpr double kSearchClockError = 0.20;
// The fewest burst starts after the first burst that a frame of 14 bits can have is 6; fewer
// than 4 cannot pin down a period and a phase.
constexpr int kFewestStartsToFit = 4;
// The most: a frame of ones has a burst of its own in every cell after the first.
constexpr int kMostStarts = kFrameBits - 1;
// Burst starts after the frame that the second reading tries to leave out of its fit.
constexpr int kMostDropped = 2;
// A fit whose mean squared residual is below this (in half-bit periods squared) leaves no room
// for a better one without the last starts.
constexpr double kCleanFit = 1.0 / 64;
// A confirmed frame whose changes lie within this share of a half-bit (root mean square) of its
// fitted grid is read right: receivers' jitter alone stays below it.
constexpr double kCloseFit = 1.0 / 8;

// Nominal timing of the capture's counter, in ticks.
struct Timing {
  double half;    // half a nominal bit period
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

// A grid of half-bit slots: slot k begins at a + k * h. Slot 0 is the first half of cell 0.
struct Grid {
  double a = 0;
  double h = 0;
};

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

// Least-squares line through (k[i], y[i]): y = a + k h. False when the slots do not spread.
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
  grid.h = (n * sky - sk * sy) / spread;
  grid.a = (sy - grid.h * sk) / n;
  return grid.h > 0;
}

// Frame bits 0..13 of a word read with its toggle bit, frame bit 0 being the first start bit.
struct FrameBits {
  bool bit[kFrameBits];
};

FrameBits BitsOf(CodeWord word, int toggle) {
  FrameBits bits{};
  bits.bit[0] = true;
  for (int i = 1; i < kFrameBits; ++i) bits.bit[i] = ((word >> i) & 1) != 0;
  bits.bit[kToggleBit] = toggle != 0;
  return bits;
}

// Where the frame's bursts start and end, in half-bit slots. A 1 has its burst in the second
// half of its cell. The first burst's start (slot 1) is never recorded, so it is left out.
struct Edges {
  int starts[kHalves];
  int startCount = 0;
  int ends[kHalves];
  int endCount = 0;
};

Edges EdgesOf(const FrameBits& bits) {
  bool burst[kHalves + 1];
  for (int k = 0; k < kHalves; ++k) burst[k] = (k % 2 == 1) == bits.bit[k / 2];
  burst[kHalves] = false;
  Edges edges;
  for (int k = 2; k <= kHalves; ++k) {
    if (burst[k] && !burst[k - 1]) edges.starts[edges.startCount++] = k;
    if (!burst[k] && burst[k - 1]) edges.ends[edges.endCount++] = k;
  }
  return edges;
}

bool PeriodIsRc5(double half, const Timing& timing) {
  return std::fabs(half / timing.half - 1) <= kMaxClockError;
}

// Compares one kind of change (burst starts or ends) of the capture, positions first, first + 2,
// ..., with the candidate frame's slots on the grid, shifted by `shift`. Pairs them in order and
// requires a two-way match within `tolerance`: every predicted change before `limit` recorded,
// every recorded change up to the frame's end predicted. A fault names the first offender.
ReadingFault MatchChanges(const Changes& changes, int first, const int* slots, int slotCount,
                          const Grid& grid, double shift, double tolerance, double limit,
                          bool starts, double& at) {
  const double frameEnd = grid.a + kHalves * grid.h + shift + tolerance;
  int i = first, s = 0;
  for (; i < changes.count && s < slotCount; i += 2, ++s) {
    const double predicted = grid.a + slots[s] * grid.h + shift;
    const double recorded = changes.t[i];
    if (std::fabs(recorded - predicted) <= tolerance) continue;
    if (recorded < predicted) {
      at = recorded;
      return starts ? ReadingFault::UnexpectedBurst : ReadingFault::UnexpectedEnd;
    }
    at = predicted;
    return starts ? ReadingFault::MissingBurst : ReadingFault::MissingEnd;
  }
  if (s < slotCount) {
    const double predicted = grid.a + slots[s] * grid.h + shift;
    if (predicted + tolerance < limit) {
      at = predicted;
      return starts ? ReadingFault::MissingBurst : ReadingFault::MissingEnd;
    }
  }
  if (i < changes.count && changes.t[i] <= frameEnd) {
    at = changes.t[i];
    return starts ? ReadingFault::UnexpectedBurst : ReadingFault::UnexpectedEnd;
  }
  return ReadingFault::None;
}

// Names the first burst start on which the candidate frame and the capture disagree, measured
// on the grid the candidate was read with: a recorded start with no predicted one near it, or a
// predicted start the window must have seen with no recorded one near it. False when none.
bool NameFirstMismatch(const Changes& changes, const Edges& edges, const Grid& grid, double limit,
                       ReadingOutcome& outcome) {
  const double tolerance = grid.h / 2;
  const double frameEnd = grid.a + kHalves * grid.h + tolerance;
  int i = 1, s = 0;
  while (i < changes.count || s < edges.startCount) {
    const bool haveRecorded = i < changes.count && changes.t[i] <= frameEnd;
    const double predicted = s < edges.startCount ? grid.a + edges.starts[s] * grid.h : 0;
    const bool havePredicted = s < edges.startCount && predicted + tolerance < limit;
    if (!haveRecorded && !havePredicted) return false;
    if (haveRecorded && havePredicted && std::fabs(changes.t[i] - predicted) <= tolerance) {
      i += 2;
      ++s;
    } else if (haveRecorded && (!havePredicted || changes.t[i] < predicted)) {
      outcome.fault = ReadingFault::UnexpectedBurst;
      outcome.at = changes.t[i];
      return true;
    } else {
      outcome.fault = ReadingFault::MissingBurst;
      outcome.at = predicted;
      return true;
    }
  }
  return false;
}

// The root mean square distance of the recorded starts and ends, paired in order, from the
// frame's starts and lengthened ends on the grid.
double Misfit(const Changes& changes, const Edges& edges, const Grid& grid, double lengthening) {
  double sum = 0;
  int count = 0;
  for (int i = 0, e = 0, s = 0; i < changes.count; ++i) {
    const bool end = i % 2 == 0;
    if (end ? e >= edges.endCount : s >= edges.startCount) break;
    const double predicted =
        end ? grid.a + edges.ends[e++] * grid.h + lengthening : grid.a + edges.starts[s++] * grid.h;
    sum += (changes.t[i] - predicted) * (changes.t[i] - predicted);
    ++count;
  }
  return count > 0 ? std::sqrt(sum / count) : 0;
}

// The window lasted at least its length from the first burst's start; a full capture ended at
// its last record.
double WindowLimit(const Changes& changes, const Grid& grid, const Timing& timing) {
  return changes.full ? changes.t[changes.count - 1] : grid.a + grid.h + timing.window;
}

// Confirms a candidate frame against the capture: pairs its burst starts in order with the
// recorded ones and fits their grid, checks the period (at most `maxClockError` off the nominal
// one), then requires the two-way match of the starts and, with the lengthening fitted, of the
// ends. `guess` is the grid the candidate was read with; when the pairing fails, the
// disagreement is named on it.
void Confirm(const Changes& changes, const FrameBits& bits, const Timing& timing, const Grid& guess,
             double maxClockError, ReadingOutcome& outcome) {
  const Edges edges = EdgesOf(bits);
  int slots[kHalves];
  double times[kHalves];
  int pairs = 0;
  for (int i = 1; i < changes.count && pairs < edges.startCount; i += 2, ++pairs) {
    slots[pairs] = edges.starts[pairs];
    times[pairs] = changes.t[i];
  }
  Grid grid;
  const bool fitted = FitLine(slots, times, pairs, grid);
  if (fitted) outcome.bitPeriod = 2 * grid.h;
  if (fitted && std::fabs(grid.h / timing.half - 1) <= maxClockError) {
    // Lengthening: the ends' mean lateness against the grid.
    double late = 0;
    int ends = 0;
    for (int i = 0; i < changes.count && ends < edges.endCount; i += 2, ++ends) {
      late += changes.t[i] - (grid.a + edges.ends[ends] * grid.h);
    }
    outcome.lengthening = ends > 0 ? late / ends : 0;
    const double limit = WindowLimit(changes, grid, timing);
    const double tolerance = grid.h / 2;  // a quarter of the fitted bit period
    double at = 0;
    ReadingFault fault = MatchChanges(changes, 1, edges.starts, edges.startCount, grid, 0,
                                      tolerance, limit, true, at);
    if (fault == ReadingFault::None) {
      fault = MatchChanges(changes, 0, edges.ends, edges.endCount, grid, outcome.lengthening,
                           tolerance, limit, false, at);
    }
    outcome.fault = fault;
    outcome.at = at;
    if (fault == ReadingFault::None) {
      outcome.misfit = Misfit(changes, edges, grid, outcome.lengthening);
    }
    if (fault == ReadingFault::None || fault == ReadingFault::UnexpectedEnd ||
        fault == ReadingFault::MissingEnd) {
      return;
    }
  } else {
    outcome.fault = fitted ? ReadingFault::PeriodNotRc5 : ReadingFault::MissingBurst;
  }
  NameFirstMismatch(changes, edges, guess, WindowLimit(changes, guess, timing), outcome);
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
  for (int halves = fewest < 2 ? 2 : fewest; halves <= most && halves <= kHalves - 4; ++halves) {
    const double perHalf = halves / span;
    slots[0] = 3;
    bool regular = true;
    for (int j = 1; j < n && regular; ++j) {
      slots[j] = 3 + static_cast<int>((starts[j] - starts[0]) * perHalf + 0.5);
      const int step = slots[j] - slots[j - 1];
      regular = step >= 2 && step <= 4;  // a burst and a pause, each one or two halves long
    }
    if (!regular) continue;
    Grid grid;
    if (!FitLine(slots, starts, n, grid)) continue;
    double score = 0, worst = 0;
    for (int j = 0; j < n; ++j) {
      const double r = std::fabs(starts[j] - (grid.a + slots[j] * grid.h));
      score += r * r;
      if (r > worst) worst = r;
    }
    if (worst > grid.h / 2) continue;
    score /= grid.h * grid.h * n;
    if (!found || score < bestScore) {
      best = grid;
      bestScore = score;
      found = true;
    }
  }
  return found;
}

// The second reading on one grid: the cells sampled at a quarter and three quarters, shifted by
// half the lengthening so that the samples sit in the middle of lengthened bursts, then the
// frame they hold confirmed. A frame that cannot be dispatched, because the grid's period is not
// RC-5's or the window closed before a cell's second sample, is still confirmed as far as the
// window goes, at any period the search allows, to be weighed against the first reading; the
// outcome then reports PeriodNotRc5 or that cell as bad. True when the frame, dispatchable or
// not, is confirmed; `misfit` is then its distance from the changes.
bool ReadOnGrid(const Changes& changes, const Timing& timing, const Grid& grid,
                ReadingOutcome& outcome, double& misfit) {
  const bool rc5 = PeriodIsRc5(grid.h, timing);
  ReadingOutcome frame;
  frame.bitPeriod = 2 * grid.h;
  outcome = frame;
  if (!rc5) outcome.fault = ReadingFault::PeriodNotRc5;
  // t[0] ends the first burst, the end of cell 0; later ends refine the lengthening.
  double late = changes.t[0] - (grid.a + 2 * grid.h);
  const double firstGuess = late;
  int ends = 1;
  for (int i = 2; i < changes.count; i += 2) {
    const double slot = std::round((changes.t[i] - grid.a - firstGuess) / grid.h);
    if (slot > kHalves) break;
    late += changes.t[i] - (grid.a + slot * grid.h);
    ++ends;
  }
  frame.lengthening = late / ends;
  const double shift = frame.lengthening / 2;
  const double limit = WindowLimit(changes, grid, timing);

  FrameBits bits{};
  bits.bit[0] = true;
  unsigned word = 0;
  int cut = 0;  // the first cell whose second sample came after the window closed
  LevelWalk level(changes);
  for (int cell = kFirstDecodedBit; cell <= kLastDecodedBit; ++cell) {
    const double cellStart = grid.a + 2 * cell * grid.h + shift;
    const int first = level.At(cellStart + grid.h / 2);
    const int second = level.At(cellStart + 3 * grid.h / 2);
    if (cut == 0 && first == second) {
      frame.fault = ReadingFault::BadCell;
      frame.cell = cell;
      frame.levels = first;
      if (cellStart + 3 * grid.h / 2 <= limit) {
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

// The second reading: the bit period and phase that put the recorded burst starts on whole
// half-bit slots, the first of them on slot 3 (the second start bit's burst), then the cells
// read on that grid. Changes after the frame may have slipped into the span of starts, so the
// fits without the last one or two starts compete with the fit of all of them. Returns what
// ReadOnGrid does, and the grid in `best`.
bool ReadOnFittedGrid(const Changes& changes, const Timing& timing, ReadingOutcome& outcome,
                      Grid& best, double& misfit) {
  double starts[kMaxEdges];
  int n = 0;
  const double widest = timing.half * (1 + kSearchClockError);
  for (int i = 1; i < changes.count; i += 2) {
    if (n > 0 && changes.t[i] - starts[0] > (kHalves - 4 + 0.5) * widest) break;
    starts[n++] = changes.t[i];
  }
  double bestScore = 0;
  bool found = false;
  if (n > kMostStarts + kMostDropped) {
    outcome.fault = ReadingFault::NoGrid;  // more bursts than any frame has: noise
    return false;
  }
  for (int drop = 0; drop <= kMostDropped && n - drop >= kFewestStartsToFit; ++drop) {
    Grid grid;
    double score = 0;
    if (FitStarts(starts, n - drop, timing, grid, score) && (!found || score < bestScore)) {
      best = grid;
      bestScore = score;
      found = true;
    }
    if (found && bestScore < kCleanFit) break;  // every start within an eighth of a half-bit
  }
  if (!found) {
    outcome.fault = ReadingFault::NoGrid;
    return false;
  }
  return ReadOnGrid(changes, timing, best, outcome, misfit);
}

// The level both samples of the fixed sampling's bad cell found.
int LevelInBadCell(const EdgeCapture& capture, int cell) {
  const auto period = TicksFor(capture.frequency, kBitPeriod);
  const auto quarter = TicksFor(capture.frequency, kFirstSampleOffset);
  std::int64_t offset = 0, at = 0;
  if (period && quarter && !__builtin_mul_overflow(*period, std::int64_t{cell}, &offset) &&
      !__builtin_add_overflow(offset, *quarter, &offset) &&
      !__builtin_add_overflow(capture.startTime, offset, &at)) {
    return LevelAt(capture, at);
  }
  return 0;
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

// ReadFrame without the check of the capture's gaps.
FrameReading ReadWord(const EdgeCapture& capture) {
  FrameReading reading;
  const SampledFrame sampled = SampleFrame(capture);
  reading.fixed.word = sampled.word;
  reading.fixed.toggle = sampled.toggle;
  if (sampled.badCell != 0) {
    reading.fixed.fault = ReadingFault::BadCell;
    reading.fixed.cell = sampled.badCell;
    reading.fixed.levels = LevelInBadCell(capture, sampled.badCell);
  }

  const auto period = TicksFor(capture.frequency, kBitPeriod);
  const auto window = TicksFor(capture.frequency, kCaptureWindow);
  Changes changes;
  if (!period || !window || *period < 2 * kGlitchDivisor) return reading;
  const Timing timing{static_cast<double>(*period) / 2, static_cast<double>(*window),
                      static_cast<double>(*period) / kGlitchDivisor};
  if (!CollectChanges(capture, timing, changes)) return reading;
  const auto clockError = [&](const ReadingOutcome& outcome) {
    return outcome.bitPeriod / static_cast<double>(*period) - 1;
  };

  bool fixedConfirmed = false;
  if (reading.fixed.word) {
    // The grid the fixed sampling used: cell 0 starts at the start time, one nominal period
    // before t = 0.
    const Grid fixedGrid{-changes.fromStart, timing.half};
    Confirm(changes, BitsOf(*reading.fixed.word, sampled.toggle), timing, fixedGrid, kMaxClockError,
            reading.fixed);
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

  // Not read, not confirmed, or confirmed with changes well off the frame: a remote whose clock
  // is a few per cent off can shift the last cells by a whole half-bit, which a fit at a wrong
  // period absorbs. The second reading's frame is taken when it fits the changes better.
  Grid remote;
  double remoteMisfit = 0;
  const bool explained = ReadOnFittedGrid(changes, timing, reading.fitted, remote, remoteMisfit);
  MeasureFromStart(reading.fitted, changes);
  if (reading.fitted.fault != ReadingFault::None) {
    // A slow remote's frame that the window cut short can read at the nominal period a half
    // and then a whole bit late, as a whole frame that only a fit well off the changes
    // confirms. The remote's own grid then explains them closer, though its frame cannot be
    // dispatched; where the first reading's frame disagrees with the changes on that grid, it
    // is not confirmed.
    ReadingOutcome named = reading.fixed;
    if (fixedConfirmed && explained && remoteMisfit < reading.fixed.misfit &&
        NameFirstMismatch(changes, EdgesOf(BitsOf(*reading.fixed.word, sampled.toggle)), remote,
                          WindowLimit(changes, remote, timing), named)) {
      MeasureFromStart(named, changes);
      reading.fixed = named;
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

}  // namespace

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

}  // namespace kestrix
