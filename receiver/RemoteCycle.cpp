#include "RemoteCycle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Ticks.h"

namespace kestrix {
namespace {

// to - from in ticks, at most the largest tick count (a counter that jumped that far is a gap
// too long for any frame).
std::int64_t TicksBetween(std::int64_t from, std::int64_t to) {
  std::int64_t ticks = 0;
  return __builtin_sub_overflow(to, from, &ticks) ? std::numeric_limits<std::int64_t>::max()
                                                  : ticks;
}

// Gives back the device and the apartment however the run ends.
class RunCleanup {
 public:
  explicit RunCleanup(WorkerSeams& seams) : seams_(seams) {}
  ~RunCleanup() {
    seams_.device.Disarm();
    seams_.device.Release();
    seams_.apartment.LeaveAll();
  }
  RunCleanup(const RunCleanup&) = delete;
  RunCleanup& operator=(const RunCleanup&) = delete;

 private:
  WorkerSeams& seams_;
};

}  // namespace

RemoteCycle::RemoteCycle(WorkerSeams seams, WindowRef owner, const std::atomic<bool>& stopRequested)
    : seams_(seams), owner_(owner), stopRequested_(stopRequested) {}

void RemoteCycle::Run() {
  RunCleanup cleanup(seams_);
  while (RunCycle() == Next::Continue) {
  }
}

RemoteCycle::Next RemoteCycle::RunCycle() {
  seams_.apartment.Enter();
  switch (seams_.device.Acquire()) {
    case AcquireResult::Bound:
      break;
    case AcquireResult::NoCaptureDevices:
      seams_.boxes.ShowError(owner_, kNoCaptureDevicesText);
      return Next::End;
    case AcquireResult::CardNotFound:
      seams_.boxes.ShowError(owner_, kCardNotFoundText);
      return Next::End;
  }
  seams_.device.Arm();

  lastLevel_ = kNoLevelYet;
  capture_.edgeCount = 0;
  capture_.longestGap = 0;
  capture_.longestSpan = 0;
  instance_[0] = kLineInstanceTag;
  capture_.frequency = seams_.clock.Frequency();

  if (!seams_.device.WaitForActivity()) return EndOfCycle();
  if (!CaptureWindow()) return EndOfCycle();

  const FrameReading reading = ReadFrame(capture_);
  const PressDecision press = presses_.Judge(reading, capture_.startTime, capture_.frequency);
  if (seams_.listener) seams_.listener->OnCapture(capture_, reading, press);
  if (press.Acts()) DispatchCode(*reading.word, seams_.host);
  return EndOfCycle();
}

bool RemoteCycle::CaptureWindow() {
  capture_.startTime = seams_.clock.Now();
  const auto deadline = OffsetTicks(capture_.startTime, capture_.frequency, kCaptureWindow);
  const auto period = TicksFor(capture_.frequency, kBitPeriod);
  if (!deadline || !period) return false;  // a counter that cannot time a window
  const auto horizon =
      static_cast<std::int64_t>(std::llround(static_cast<double>(*period) * kGapHorizon));

  if (seams_.device.ReadLineLevel(instance_) != 0) return false;

  // Each read samples the line inside the call and is stamped after it returns, so a change
  // first seen by a read happened after the stamp of the read before the previous one: a stall
  // between a sample and its stamp dates the next change late by the whole stall, although the gap
  // before the read that sees it is short. The gate read's stamp is the start time. Gaps count up
  // to the last recorded change (record 0, the first sample, included), and so do those that begin
  // within the horizon after it, where they could hide the frame's last bursts, except the final
  // read's (stamped past the deadline) when it records nothing. Later gaps count only once a
  // change follows them.
  std::int64_t stampBeforeLast = capture_.startTime;
  std::int64_t lastStamp = capture_.startTime;
  std::int64_t lastChangeStamp = capture_.startTime;
  std::int64_t now = 0;
  std::int64_t gapSinceChange = 0;
  do {
    const std::uint8_t level = seams_.device.ReadLineLevel(instance_);
    now = seams_.clock.Now();
    const std::int64_t gap = TicksBetween(lastStamp, now);
    if (level != lastLevel_) {
      if (capture_.edgeCount > 0) {
        capture_.longestSpan = std::max(capture_.longestSpan, TicksBetween(stampBeforeLast, now));
      }
      capture_.edgeTimes[capture_.edgeCount] = now;
      lastLevel_ = level;
      ++capture_.edgeCount;
      capture_.longestGap = std::max({capture_.longestGap, gapSinceChange, gap});
      gapSinceChange = 0;
      lastChangeStamp = now;
    } else if (now <= *deadline && TicksBetween(lastChangeStamp, lastStamp) <= horizon) {
      capture_.longestGap = std::max(capture_.longestGap, gap);
    } else {
      gapSinceChange = std::max(gapSinceChange, gap);
    }
    stampBeforeLast = lastStamp;
    lastStamp = now;
  } while (now <= *deadline && capture_.edgeCount <= kMaxEdges - 1);

  // The first record is the first sample, not a change: anchor the frame one bit period before
  // the first real change. Needs that change, so at least two records.
  std::int64_t anchor = 0;
  if (capture_.edgeCount >= 2 && !__builtin_sub_overflow(capture_.edgeTimes[1], *period, &anchor)) {
    capture_.edgeTimes[0] = anchor;
    capture_.startTime = anchor;
  }
  return true;
}

RemoteCycle::Next RemoteCycle::EndOfCycle() {
  seams_.device.Disarm();
  return stopRequested_.load() ? Next::End : Next::Continue;
}

}  // namespace kestrix
