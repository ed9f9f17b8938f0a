#include "CaptureModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FrameReader.h"
#include "Ticks.h"

namespace kestrix::capture {
namespace {

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

// a + b, held at the counter's ends: a moment the counter cannot show lies beyond any window.
std::int64_t Add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kLatest : kEarliest;
}

std::int64_t Subtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? kLatest : kEarliest;
}

// to - from as the worker measures a gap: at most the largest tick count.
std::int64_t TicksBetween(std::int64_t from, std::int64_t to) {
  std::int64_t ticks = 0;
  return __builtin_sub_overflow(to, from, &ticks) ? kLatest : ticks;
}

// x rounded to whole ticks, halves away from zero, held at the counter's ends.
std::int64_t RoundTicks(double x) {
  constexpr double kEnd = 9.2e18;  // just inside the int64 range
  const double rounded = std::round(x);
  if (!(rounded > -kEnd)) return kEarliest;
  if (rounded >= kEnd) return kLatest;
  return static_cast<std::int64_t>(rounded);
}

// The stalls due at one counter read: all their lengths, and those of the stalls before the
// read's sample.
struct Delay {
  std::int64_t total = 0;
  std::int64_t beforeSample = 0;
};

// One window as the worker records it: the counter's view of the signal and the stalls, and the
// records made so far with the gaps since the last one.
class Window {
 public:
  Window(const std::vector<double>& changes, const Counter& counter,
         const std::vector<Stall>& stalls, std::int64_t horizon, EdgeCapture& capture)
      : changes_(changes),
        counter_(counter),
        frequency_(static_cast<double>(counter.frequency)),
        stalls_(stalls),
        horizon_(horizon),
        capture_(capture) {}

  std::int64_t Tick(double seconds) const {
    return Add(counter_.base, RoundTicks(seconds * frequency_));
  }

  // The changes a sample sees: those at or before it, counted from the first.
  bool ChangesLeft() const { return seen_ < changes_.size(); }
  std::int64_t NextChangeTick() const { return Tick(changes_[seen_]); }
  // Sees the changes up to `tick`; returns how many were new.
  std::size_t SeeUpTo(std::int64_t tick) {
    const std::size_t before = seen_;
    while (ChangesLeft() && NextChangeTick() <= tick) ++seen_;
    return seen_ - before;
  }
  // The same for a sample at a moment between ticks (`seconds` on the signal's time line).
  void SeeUpToMoment(double seconds) {
    while (ChangesLeft() && changes_[seen_] <= seconds) ++seen_;
  }
  // Takes the next change as seen on its own.
  void SeeNext() { ++seen_; }
  std::size_t Seen() const { return seen_; }
  // The line's level as seen: the first change starts a burst.
  int Level() const { return static_cast<int>(seen_ % 2); }

  bool StallsLeft() const { return nextStall_ < stalls_.size(); }
  std::int64_t NextStallTick() const { return Tick(stalls_[nextStall_].at); }

  // Takes the stalls that delay a counter read whose value would be `value`: each one due at the
  // value as delayed by those before it.
  Delay StallsDue(std::int64_t value) {
    Delay delay;
    while (StallsLeft() && Add(value, delay.total) >= NextStallTick()) {
      const Stall& stall = stalls_[nextStall_++];
      const std::int64_t length = std::max<std::int64_t>(0, RoundTicks(stall.length * frequency_));
      delay.total = Add(delay.total, length);
      if (stall.place == StallPlace::BeforeSample) {
        delay.beforeSample = Add(delay.beforeSample, length);
      }
    }
    return delay;
  }

  // A loop read stamped `gap` after the read before it (the start time, for the first loop read,
  // whose gap the old rule left out: `first`).
  void Read(std::int64_t gap, bool first) {
    gapSinceChange_ = std::max(gapSinceChange_, gap);
    if (!first) oldGapSinceChange_ = std::max(oldGapSinceChange_, gap);
  }

  // A record at `stamp`; `span` is the recorded change's span (none for record 0).
  void Change(std::int64_t stamp, std::int64_t span) {
    if (capture_.edgeCount > 0) capture_.longestSpan = std::max(capture_.longestSpan, span);
    capture_.edgeTimes[capture_.edgeCount++] = stamp;
    capture_.longestGap = std::max(capture_.longestGap, gapSinceChange_);
    gapWithoutGate_ = std::max(gapWithoutGate_, oldGapSinceChange_);
    gapSinceChange_ = oldGapSinceChange_ = 0;
    lastRecord_ = stamp;
  }

  // A gap of reads that recorded nothing, the first of them beginning at `begins`, none the
  // window's final read: it counts at once when it begins within the horizon after the last
  // record, where it could hide the frame's last bursts.
  void GapAfterRecord(std::int64_t begins, std::int64_t gap) {
    if (TicksBetween(lastRecord_, begins) <= horizon_) {
      capture_.longestGap = std::max(capture_.longestGap, gap);
    }
  }
  // The last stamp within the horizon after the last record.
  std::int64_t HorizonEnd() const { return Add(lastRecord_, horizon_); }

  bool Full() const { return capture_.edgeCount >= kMaxEdges; }
  std::int64_t GapWithoutGate() const { return gapWithoutGate_; }

 private:
  const std::vector<double>& changes_;
  const Counter& counter_;
  const double frequency_;
  const std::vector<Stall>& stalls_;
  const std::int64_t horizon_;
  std::size_t nextStall_ = 0;
  std::size_t seen_ = 0;
  EdgeCapture& capture_;
  std::int64_t lastRecord_ = 0;
  std::int64_t gapSinceChange_ = 0;
  std::int64_t oldGapSinceChange_ = 0;
  std::int64_t gapWithoutGate_ = 0;
};

// The loop reads' offsets from the start time, in ticks, before any stall: read k at
// round(k x ticksPerRead).
class Schedule {
 public:
  explicit Schedule(double ticksPerRead)
      : ticksPerRead_(ticksPerRead), whole_(static_cast<std::int64_t>(std::floor(ticksPerRead))) {}

  std::int64_t Offset(std::int64_t k) const {
    return RoundTicks(static_cast<double>(k) * ticksPerRead_);
  }

  // The first read from `from` on whose offset is at least `y`, y being at most a window's ticks.
  std::int64_t FirstAtOrAfter(std::int64_t from, std::int64_t y) const {
    if (Offset(from) >= y) return from;
    const double estimate = std::ceil((static_cast<double>(y) - 0.5) / ticksPerRead_);
    std::int64_t k = std::max(from, static_cast<std::int64_t>(std::min(estimate, 4e18)));
    while (k > from && Offset(k - 1) >= y) --k;
    while (Offset(k) < y) ++k;
    return k;
  }

  // The longest step from one read to the next over reads first..last (each from the one before
  // it): the steps are the period's whole ticks or one more, and the sum tells which.
  std::int64_t LongestStep(std::int64_t first, std::int64_t last) const {
    if (first > last) return 0;
    const std::int64_t sum = Offset(last) - Offset(first - 1);
    return sum > (last - first + 1) * whole_ ? whole_ + 1 : whole_;
  }

 private:
  double ticksPerRead_;
  std::int64_t whole_;
};

// Reads without pause from the start time on; false when the gate read finds no burst. The first
// sample is the opening itself (a tick only when a stall delayed the start time), then every
// change up to the deadline is a read of its own, until a stall holds the reads.
bool ReadContinuously(Window& window, double open, bool startDelayed, std::int64_t start,
                      std::int64_t deadline) {
  if (startDelayed) {
    window.SeeUpTo(start);
  } else {
    window.SeeUpToMoment(open);
  }
  if (window.Level() != 1) return false;
  window.Change(start, 0);
  while (!window.Full()) {
    if (window.StallsLeft() &&
        (!window.ChangesLeft() || window.NextStallTick() <= window.NextChangeTick())) {
      const std::int64_t held = window.NextStallTick();
      if (held > deadline) break;  // the reads ended before it
      const std::int64_t total = window.StallsDue(held).total;
      const std::int64_t end = Add(held, total);
      const std::size_t shown = window.SeeUpTo(end);
      window.Read(total, false);
      if (shown % 2 == 1) {
        window.Change(end, total);
      } else if (end <= deadline) {
        window.GapAfterRecord(held, total);
      }
      if (end > deadline) break;
    } else {
      if (!window.ChangesLeft() || window.NextChangeTick() > deadline) break;
      const std::int64_t tick = window.NextChangeTick();
      window.SeeNext();
      window.Change(tick, 0);
    }
  }
  return true;
}

// Reads every ticksPerRead from the start time on; false when the gate read finds no burst. Only
// the reads where something happens are worked out (a change comes to be seen, a stall falls,
// the first stamp after the horizon that follows the last record, the deadline passes); the plain
// reads between them see nothing new and count for their gaps, all of them within the horizon or
// all beyond it. `shift` is what the stalls before the start time delayed it by.
bool ReadPeriodically(Window& window, double ticksPerRead, std::int64_t openingTick,
                      std::int64_t shift, std::int64_t deadline) {
  const Schedule schedule(ticksPerRead);
  const std::int64_t start = Add(openingTick, shift);
  std::int64_t k = 0;  // the last read done; 0 is the start time's counter read
  std::int64_t lastStamp = start;
  std::int64_t stampBeforeLast = start;
  // The gate read samples the line at the start time, so that a stall before the first loop
  // read's sample falls between the two.
  window.SeeUpTo(start);
  if (window.Level() != 1) return false;
  int level = -1;
  for (;;) {
    // Reads after the last one done are stamped at readBase plus their offset, until a stall.
    const std::int64_t readBase = Add(openingTick, shift);
    const auto stampOf = [&](std::int64_t read) { return Add(readBase, schedule.Offset(read)); };
    std::int64_t j = k + 1;
    if (k > 0) {
      const std::int64_t pastDeadline = Subtract(Add(deadline, 1), readBase);
      j = schedule.FirstAtOrAfter(k + 1, pastDeadline);
      const auto sooner = [&](std::int64_t tick) {
        const std::int64_t offset = Subtract(tick, readBase);
        if (offset < pastDeadline) j = std::min(j, schedule.FirstAtOrAfter(k + 1, offset));
      };
      if (window.ChangesLeft()) sooner(window.NextChangeTick());
      if (window.StallsLeft()) sooner(window.NextStallTick());
      if (lastStamp <= window.HorizonEnd()) sooner(Add(window.HorizonEnd(), 1));
    }
    const std::int64_t value = stampOf(j);
    const Delay delay = window.StallsDue(value);
    const std::int64_t sample = Add(value, delay.beforeSample);
    const std::int64_t stamp = Add(value, delay.total);
    shift = Add(shift, delay.total);
    const std::int64_t before = j - 1 == k ? lastStamp : stampOf(j - 1);
    const std::int64_t twoBefore = j - 2 == k       ? lastStamp
                                   : j - 2 == k - 1 ? stampBeforeLast
                                                    : stampOf(j - 2);
    // Read 1 is only ever worked out on its own, so the plain reads before j are never it.
    const std::int64_t plainStep = schedule.LongestStep(k + 1, j - 1);
    const std::int64_t gap = TicksBetween(before, stamp);
    window.Read(std::max(plainStep, gap), j == 1);
    window.GapAfterRecord(lastStamp, plainStep);

    window.SeeUpTo(sample);
    if (window.Level() != level) {
      window.Change(stamp, TicksBetween(twoBefore, stamp));
      level = window.Level();
    } else if (stamp <= deadline) {
      window.GapAfterRecord(before, gap);
    }
    stampBeforeLast = before;
    lastStamp = stamp;
    k = j;
    if (stamp > deadline || window.Full()) return true;
  }
}

}  // namespace

Recording Record(const std::vector<double>& changes, const Counter& counter, const Reads& reads) {
  Recording recording;
  EdgeCapture& capture = recording.capture;
  capture.frequency = counter.frequency;
  if (counter.frequency <= 0) return recording;

  std::vector<Stall> sorted;
  const std::vector<Stall>* stalls = &reads.stalls;
  const auto earlier = [](const Stall& a, const Stall& b) { return a.at < b.at; };
  if (!std::is_sorted(reads.stalls.begin(), reads.stalls.end(), earlier)) {
    sorted = reads.stalls;
    std::stable_sort(sorted.begin(), sorted.end(), earlier);
    stalls = &sorted;
  }
  const auto period = TicksFor(counter.frequency, kBitPeriod);
  if (!period) return recording;
  const auto horizon =
      static_cast<std::int64_t>(std::llround(static_cast<double>(*period) * kGapHorizon));
  Window window(changes, counter, *stalls, horizon, capture);

  // The start time: the first counter read, which a stall due at the opening delays.
  const double frequency = static_cast<double>(counter.frequency);
  const double opening = std::round(reads.open * frequency);
  std::int64_t openingTick = 0;
  if (!(std::fabs(opening) < 9.2e18) ||
      __builtin_add_overflow(counter.base, static_cast<std::int64_t>(opening), &openingTick)) {
    return recording;
  }
  const std::int64_t shift = window.StallsDue(openingTick).total;
  std::int64_t start = 0;
  if (__builtin_add_overflow(openingTick, shift, &start)) return recording;
  const auto deadline = OffsetTicks(start, counter.frequency, kCaptureWindow);
  if (!deadline) return recording;
  capture.startTime = start;

  double ticksPerRead = reads.period * frequency;
  if (std::fabs(ticksPerRead - std::round(ticksPerRead)) < 1e-6) {
    ticksPerRead = std::round(ticksPerRead);  // a whole number of ticks, exactly
  }
  const bool taken = ticksPerRead >= 1e-6
                         ? ReadPeriodically(window, ticksPerRead, openingTick, shift, *deadline)
                         : ReadContinuously(window, reads.open, shift != 0, start, *deadline);
  if (!taken) {
    capture = EdgeCapture{};
    capture.frequency = counter.frequency;
    return recording;
  }

  // As the worker does: record 0 becomes one nominal bit period before the first real change.
  std::int64_t anchor = 0;
  if (capture.edgeCount >= 2 && !__builtin_sub_overflow(capture.edgeTimes[1], *period, &anchor)) {
    capture.edgeTimes[0] = anchor;
    capture.startTime = anchor;
  }
  recording.taken = true;
  recording.held = window.Seen();
  recording.gapWithoutGate = window.GapWithoutGate();
  return recording;
}

}  // namespace kestrix::capture
