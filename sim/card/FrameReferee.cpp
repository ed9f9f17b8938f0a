#include "FrameReferee.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "FrameReader.h"
#include "Ticks.h"

namespace kestrix::simcard {
namespace {

// The card's allowances must stay below the reader's limits (kLongestSpan and kLongestGap, shares
// of the bit period it measures), or a reader in time could drop a word that the card says it read
// in full. First by what the reader's measure of the remote's clock may lie below the clock as
// played: nothing on exact changes, and at most 0.5, 1.0 and 1.6 % on frames whose changes jitter
// by up to 50, 100 and 150 us (ReadFrame on 2000 frames of each kind).
constexpr double kClockMargin = 0.02;
constexpr double kSpanShare = kLongestSpan * (1 - kClockMargin);
constexpr double kGapShare = kLongestGap * (1 - kClockMargin);
static_assert(kSpanShare < kLongestSpan && kGapShare < kLongestGap,
              "the card's allowances stay below the reader's limits by the clock margin");

// Then by one read: the gate read is stamped before its sample, by an amount the card cannot see,
// and that stamp counts in the gap before read 1 and the span of a change first seen by read 2.
// The reader's window, timed from the same stamp, may close that much before the card's too. A
// line read of the simulated card takes 0.2 us under Wine here, and 99.9 % take less than 2 us.
constexpr std::int64_t kReadAllowanceUs = 10;
static_assert(kReadAllowanceUs > 0, "the card's allowances stay a read below the reader's limits");

// How late after the frame's last change the reader can stamp its last record, as a share of the
// bit period: a span, which a frame read in full keeps below kSpanShare.
constexpr double kLastRecordLate = 1.0 / 4;
static_assert(kSpanShare < kLastRecordLate,
              "the reader's last record is stamped within the margin");

// The card holds a reader to the window the reader polls for (kCaptureWindow, receiver/Ticks.h).
static_assert(FrameReferee::kCaptureWindowUs * kCaptureWindow.denominator ==
                  kCaptureWindow.numerator * 1000000,
              "the referee's window is the reader's");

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
  spanAllowed_ = std::llround(bitPeriod * kSpanShare) - read;
  gapAllowed_ = std::llround(bitPeriod * kGapShare) - read;
  // The reader's horizon in its own ticks (the same counter's), as the worker reckons it.
  const double nominal = static_cast<double>(TicksFor(frequency_, kBitPeriod).value_or(0));
  afterSpan_ = std::llround(nominal * kGapHorizon) + std::llround(bitPeriod * kLastRecordLate);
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
  // A read sampled at tick shows that the time is at least tick.
  if (measures_.reads >= 2) {
    Settle(tick);
    if (verdict_ != FrameVerdict::Pending) return;
  }
  const long j = measures_.reads++;
  if (j == 0) {
    measures_.firstRead = tick;
    // The reader times its window from its stamp before the gate read, up to a read earlier.
    windowClose_ = tick + TicksForUs(kCaptureWindowUs);
    spanEnd_ = std::min(LastChange(), windowClose_ - TicksForUs(kReadAllowanceUs));
    zoneEnd_ = spanEnd_ + afterSpan_;
  }
  // A capture needs its gate read and its first sample in the first burst.
  if (j <= 1 && tick >= FirstBurstEnd()) return Finish(FrameVerdict::ReadLate);
  if (j >= 2) BoundPreviousRead(tick);
  if (j >= 1 && !reachedSpanEnd_) {
    const std::int64_t sampleGap = tick - previous_[0];
    measures_.longestSampleGap = std::max(measures_.longestSampleGap, sampleGap);
    if (sampleGap > SampleGapAllowed()) exceeded_ = true;
  }
  const std::size_t unseen = nextChange_;
  while (nextChange_ < changes_.size() && changes_[nextChange_] <= tick) ++nextChange_;
  previousSawChange_ = nextChange_ != unseen;
  reachedSpanEnd_ = reachedSpanEnd_ || tick >= spanEnd_;
  previous_[2] = previous_[1];
  previous_[1] = previous_[0];
  previous_[0] = tick;
  if (exceeded_) return Finish(FrameVerdict::ReadGap);
  // Sampled after the window's latest close: the reader's final read, which no read follows. Its
  // gap counts for the reader up to the window's close, which the previous read's bound (up to
  // the close from the sample before it) already covers; or whole when it recorded a change, and
  // then nothing bounds it.
  if (tick > windowClose_) {
    Finish(previousSawChange_ ? FrameVerdict::ReadGap : FrameVerdict::ReadInFull);
  }
}

void FrameReferee::BoundPreviousRead(std::int64_t tick) {
  // Read j-1 came before the final read, so its stamp did not pass the window's close.
  const std::int64_t next = std::min(tick, windowClose_);
  if (previous_[1] <= zoneEnd_) CountGap(next - previous_[1]);
  // Read 1 never sees a change of a frame read in time, so a read that did is read 2 or later.
  if (previousSawChange_) {
    const std::int64_t span = next - previous_[2];
    measures_.longestSpan = std::max(measures_.longestSpan, span);
    if (span > spanAllowed_) exceeded_ = true;
  }
}

void FrameReferee::CountGap(std::int64_t gap) {
  measures_.longestGap = std::max(measures_.longestGap, gap);
  if (gap > gapAllowed_) exceeded_ = true;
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
  } else if (arrived >= windowClose_) {
    // Every read before the final one has come, its sample being before its stamp: the last read
    // that came is the final one, or the last before a final read held up past the window's close.
    // Then its stamp came by the close, which bounds its gap; a final read that recorded a change
    // has nothing to bound it.
    if (previous_[1] <= zoneEnd_) CountGap(windowClose_ - previous_[1]);
    Finish(exceeded_ || previousSawChange_ ? FrameVerdict::ReadGap : FrameVerdict::ReadInFull);
  }
}

}  // namespace kestrix::simcard
