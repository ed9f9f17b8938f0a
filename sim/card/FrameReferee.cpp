#include "FrameReferee.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrix::simcard {
namespace {

// The reader's limits, as shares of the bit period it measures: on the span of a recorded change
// and on a gap between its reads.
constexpr double kReaderSpanShare = 3.0 / 16;
constexpr double kReaderGapShare = 1.0 / 4;

// The card's allowances must stay below those limits, or a reader in time could drop a word that
// the card says it read in full. First by what the reader's measure of the remote's clock may lie
// below the clock as played: nothing on exact changes, and at most 0.5, 1.0 and 1.6 % on frames
// whose changes jitter by up to 50, 100 and 150 us (ReadFrame on 2000 frames of each kind).
constexpr double kClockMargin = 0.02;

// Then by one read: the gate read is stamped before its sample, by an amount the card cannot see,
// and that stamp counts in the gap before read 1 and the span of a change first seen by read 2.
// The reader's window, timed from the same stamp, may close that much before the card's too. A
// line read of the simulated card takes 0.2 us under Wine here, and 99.9 % take less than 2 us.
constexpr std::int64_t kReadAllowanceUs = 10;

// A read on its way carries a sample taken before it reached the card: a verdict that waits for
// reads still to come is given only once this long has passed since the sample it waits beyond.
constexpr std::int64_t kSettleUs = 2000;

}  // namespace

FrameReferee::FrameReferee(std::vector<std::int64_t> changes, double bitPeriod,
                           std::int64_t frequency)
    : changes_(std::move(changes)), frequency_(frequency) {
  shortestInterval_ = changes_.back() - changes_.front();
  for (std::size_t i = 1; i < changes_.size(); ++i) {
    shortestInterval_ = std::min(shortestInterval_, changes_[i] - changes_[i - 1]);
  }
  const std::int64_t read = TicksForUs(kReadAllowanceUs);
  spanAllowed_ = std::llround(bitPeriod * kReaderSpanShare * (1 - kClockMargin)) - read;
  gapAllowed_ = std::llround(bitPeriod * kReaderGapShare * (1 - kClockMargin)) - read;
}

std::int64_t FrameReferee::TicksForUs(std::int64_t us) const {
  return (us * frequency_ + 999999) / 1000000;
}

void FrameReferee::Signal(std::int64_t tick) {
  signalled_ = true;
  signal_ = tick;
}

void FrameReferee::Read(std::int64_t tick) {
  if (!signalled_ || verdict_ != FrameVerdict::Pending || tick < signal_) return;
  // One reader's samples come in order: one sampled before the latest counted is another reader's.
  if (measures_.reads > 0 && tick < previous_[0]) return;
  const long j = measures_.reads++;
  if (j == 0) {
    measures_.firstRead = tick;
    // The reader times its window from its stamp before the gate read, up to a read earlier.
    spanEnd_ =
        std::min(LastChange(), tick + TicksForUs(kCaptureWindowUs) - TicksForUs(kReadAllowanceUs));
  }
  // A capture needs its gate read and its first sample in the first burst.
  if (j <= 1 && tick >= FirstBurstEnd()) return Finish(FrameVerdict::ReadLate);
  if (j >= 2) BoundPreviousRead(tick);
  if (reachedSpanEnd_) {
    // The read after the first one at or past the span's end: every bound is known.
    return Finish(exceeded_ ? FrameVerdict::ReadGap : FrameVerdict::ReadInFull);
  }
  if (j >= 1) {
    const std::int64_t sampleGap = tick - previous_[0];
    measures_.longestSampleGap = std::max(measures_.longestSampleGap, sampleGap);
    if (sampleGap > SampleGapAllowed()) exceeded_ = true;
  }
  const std::size_t unseen = nextChange_;
  while (nextChange_ < changes_.size() && changes_[nextChange_] <= tick) ++nextChange_;
  previousSawChange_ = nextChange_ != unseen;
  reachedSpanEnd_ = tick >= spanEnd_;
  previous_[2] = previous_[1];
  previous_[1] = previous_[0];
  previous_[0] = tick;
  if (exceeded_) Finish(FrameVerdict::ReadGap);
}

void FrameReferee::BoundPreviousRead(std::int64_t tick) {
  const std::int64_t gap = tick - previous_[1];
  measures_.longestGap = std::max(measures_.longestGap, gap);
  if (gap > gapAllowed_) exceeded_ = true;
  // Read 1 never sees a change of a frame read in time, so a read that did is read 2 or later.
  if (previousSawChange_) {
    const std::int64_t span = tick - previous_[2];
    measures_.longestSpan = std::max(measures_.longestSpan, span);
    if (span > spanAllowed_) exceeded_ = true;
  }
}

void FrameReferee::Settle(std::int64_t now) {
  if (!signalled_ || verdict_ != FrameVerdict::Pending) return;
  // Every read sampled up to here has reached the card.
  const std::int64_t arrived = now - TicksForUs(kSettleUs);
  if (measures_.reads < 2) {
    if (arrived >= FirstBurstEnd()) Finish(FrameVerdict::ReadLate);
  } else if (!reachedSpanEnd_) {
    // The reads stopped before the frame's last change, or before the window's end.
    if (arrived >= spanEnd_) Finish(FrameVerdict::ReadGap);
  } else if (arrived >= previous_[0]) {
    // The read that would bound the last one within the span never came.
    Finish(FrameVerdict::ReadGap);
  }
}

}  // namespace kestrix::simcard
