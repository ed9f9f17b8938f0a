// The simulated card's judgement of how one frame it played was read: whether a reader that lost
// it was in time (the reader's loss) or was held up by a busy machine (the machine's). Plain C++:
// counter ticks and the counter's frequency in, a verdict and its measures out.
//
// The reader polls the line. Its read k samples the line at s_k, which is all the card sees, and
// the reader stamps it with its counter after the call returns: s_k < stamp_k < s_(k+1). Read 0
// is the gate read, stamped just before the call; the reader's window closes 25 ms after that
// stamp, and its final read is the first stamped later. A change first seen by read j lies
// between stamp_(j-2) and stamp_j; the reader drops its word when that span exceeds kLongestSpan
// of the remote's bit period, or when a gap stamp_j - stamp_(j-1) exceeds kLongestGap: a gap up to
// the read that recorded the last change, or one that begins within kGapHorizon after that read's
// stamp (receiver/FrameReader.h), but not the final read's unless it recorded a change. The card
// bounds both from above by the next sample: the span by s_(j+1) - s_(j-2), the gap by
// s_(j+1) - s_(j-1), and a read before the final one by the window's close too, which its stamp
// did not pass. A stall between a sample and its stamp shows only in s_(j+1), so a read's bounds
// are known once the read after it has come.
//
// The frame's span runs from the gate read to the frame's last change, or to the window's close if
// that comes first; the reader's last recorded change is stamped at most a span bound after the
// span's end. So the card counts the gap bounds of the reads within the span, and of those after
// it whose previous sample lies within kGapHorizon nominal bit periods and a quarter bit period
// of the span's end, and follows the reads to the window's close: a read sampled after it is the
// final one, and once the reads have stopped, so is the last one that came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix::simcard {

enum class FrameVerdict {
  Pending,     // not settled yet
  ReadLate,    // fewer than two reads between the signal and the end of the first burst
  ReadGap,     // the reads were held up where the reader could not trust what it recorded
  ReadInFull,  // a reader in time had all it needed
};

// What the referee measured of the reads, in ticks.
struct RefereeMeasures {
  std::int64_t firstRead = 0;    // the gate read's sample; valid when reads > 0
  long reads = 0;                // reads counted, from the first after the signal to the verdict
  std::int64_t longestSpan = 0;  // the longest span bound of a change the reader recorded
  std::int64_t longestGap = 0;   // the longest gap bound of a read counted (see above)
  std::int64_t longestSampleGap = 0;  // the longest time between two samples within the span
};

class FrameReferee {
 public:
  // The window a reader polls for, timed from its gate read.
  static constexpr std::int64_t kCaptureWindowUs = 25000;

  // changes: the frame's level changes as played, the first burst's start and end first; bitPeriod:
  // its bit period as played. Both in ticks of a counter running at frequency.
  FrameReferee(std::vector<std::int64_t> changes, double bitPeriod, std::int64_t frequency);

  // The card signalled the frame at tick (at or after its first burst's start); reads sampled
  // before that are not the frame's.
  void Signal(std::int64_t tick);

  // A line read answered, the card having sampled the line at tick. A read that comes after the
  // reads have stopped is another window's: it settles the frame first.
  void Read(std::int64_t tick);

  // Gives the verdict that no read still on its way to the card can change by now.
  void Settle(std::int64_t now);

  FrameVerdict Verdict() const { return verdict_; }
  const RefereeMeasures& Measures() const { return measures_; }

  // The longest span bound and gap bound a frame read in full may have.
  std::int64_t SpanAllowed() const { return spanAllowed_; }
  std::int64_t GapAllowed() const { return gapAllowed_; }
  // The longest time between two samples within the span: half the shortest burst or pause.
  std::int64_t SampleGapAllowed() const { return shortestInterval_ / 2; }

  std::int64_t FirstBurstEnd() const { return changes_[1]; }
  std::int64_t LastChange() const { return changes_.back(); }
  std::int64_t ShortestInterval() const { return shortestInterval_; }

 private:
  // Ticks for a time in microseconds, rounded up.
  std::int64_t TicksForUs(std::int64_t us) const;
  // Takes the bounds of read j-1 into the measures, now that read j has come at tick.
  void BoundPreviousRead(std::int64_t tick);
  // Takes a gap bound into the measures; an allowance exceeded ends the frame's chances.
  void CountGap(std::int64_t gap);
  void Finish(FrameVerdict verdict) { verdict_ = verdict; }

  std::vector<std::int64_t> changes_;
  std::int64_t frequency_;
  std::int64_t shortestInterval_ = 0;
  std::int64_t spanAllowed_ = 0;
  std::int64_t gapAllowed_ = 0;
  std::int64_t afterSpan_ = 0;  // how far after the span's end a read's gap still counts

  bool signalled_ = false;
  std::int64_t signal_ = 0;
  FrameVerdict verdict_ = FrameVerdict::Pending;
  RefereeMeasures measures_;
  bool exceeded_ = false;  // a bound or a sample gap went over its allowance
  // Known from the first read: the latest moment the reader's window can close (no read before
  // its final one is stamped later), the span's end (the last change, or the window's earliest
  // close), and the last previous sample of a read whose gap counts.
  std::int64_t windowClose_ = 0;
  std::int64_t spanEnd_ = 0;
  std::int64_t zoneEnd_ = 0;
  // The samples of the last three reads counted, the latest first: s_(j-1), s_(j-2), s_(j-3) when
  // read j comes.
  std::int64_t previous_[3] = {};
  bool previousSawChange_ = false;  // read j-1 was the first to see a change
  std::size_t nextChange_ = 1;      // the first change no read has seen yet
  bool reachedSpanEnd_ = false;     // a read counted is at or past the span's end
};

}  // namespace kestrix::simcard
