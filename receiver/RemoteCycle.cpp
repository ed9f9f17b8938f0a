#include "RemoteCycle.h"

#include <limits>

#include "Ticks.h"

namespace kestrix {
namespace {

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
  instance_[0] = kLineInstanceTag;
  capture_.frequency = seams_.clock.Frequency();

  if (!seams_.device.WaitForActivity()) return EndOfCycle();
  if (!CaptureWindow()) return EndOfCycle();

  const FrameReading reading = ReadFrame(capture_);
  if (seams_.listener) seams_.listener->OnCapture(capture_, reading);
  if (reading.word) DispatchCode(*reading.word, seams_.host);
  return EndOfCycle();
}

bool RemoteCycle::CaptureWindow() {
  capture_.startTime = seams_.clock.Now();
  const auto deadline = OffsetTicks(capture_.startTime, capture_.frequency, kCaptureWindow);
  if (!deadline) return false;  // a counter that cannot time a window

  if (seams_.device.ReadLineLevel(instance_) != 0) return false;

  // Gaps between samples count up to the last recorded change: a change is recorded late by at
  // most the gap before it. The first sample's time is replaced below, and gaps after the last
  // change delay nothing.
  std::int64_t now = 0;
  std::int64_t gapSinceChange = 0;
  do {
    const std::int64_t previous = now;
    const std::uint8_t level = seams_.device.ReadLineLevel(instance_);
    now = seams_.clock.Now();
    std::int64_t gap = 0;
    if (capture_.edgeCount > 0 && __builtin_sub_overflow(now, previous, &gap)) {
      gap = std::numeric_limits<std::int64_t>::max();
    }
    if (gap > gapSinceChange) gapSinceChange = gap;
    if (level != lastLevel_) {
      capture_.edgeTimes[capture_.edgeCount] = now;
      lastLevel_ = level;
      ++capture_.edgeCount;
      if (gapSinceChange > capture_.longestGap) capture_.longestGap = gapSinceChange;
      gapSinceChange = 0;
    }
  } while (now <= *deadline && capture_.edgeCount <= kMaxEdges - 1);

  // The first record is the first sample, not a change: anchor the frame one bit period before
  // the first real change. Needs that change, so at least two records.
  if (capture_.edgeCount >= 2) {
    const auto period = TicksFor(capture_.frequency, kBitPeriod);
    std::int64_t anchor = 0;
    if (period && !__builtin_sub_overflow(capture_.edgeTimes[1], *period, &anchor)) {
      capture_.edgeTimes[0] = anchor;
      capture_.startTime = anchor;
    }
  }
  return true;
}

RemoteCycle::Next RemoteCycle::EndOfCycle() {
  seams_.device.Disarm();
  return stopRequested_.load() ? Next::End : Next::Continue;
}

}  // namespace kestrix
