#include "PressTracker.h"

#include <algorithm>

namespace kestrix {
namespace {

// The ticks from `from` to `to`, exact also where the counter wraps between them.
std::int64_t Elapsed(std::int64_t from, std::int64_t to) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(to) -
                                   static_cast<std::uint64_t>(from));
}

}  // namespace

bool PressTracker::Continues(CodeWord word, int toggle, std::int64_t frameTick,
                             double gapLimit) const {
  if (!pressed_ || word != word_ || toggle != toggle_) return false;
  // A frame before the previous one (which no counter gives) is as far away as can be.
  const auto sincePrevious = static_cast<std::uint64_t>(Elapsed(lastTick_, frameTick));
  return static_cast<double>(sincePrevious) <= gapLimit;
}

PressDecision PressTracker::Judge(const FrameReading& reading, std::int64_t frameTick,
                                  std::int64_t frequency) {
  PressDecision decision;
  const auto nominal = TicksFor(frequency, kBitPeriod);
  const auto jitter = TicksFor(frequency, kAnchorJitter);
  if (!nominal || !jitter) return decision;
  // The remote's own clock, as the reading measured it.
  const double clock = 1 + std::clamp(reading.clockError, -kMaxClockError, kMaxClockError);
  const double repeatPeriod = static_cast<double>(*nominal) * clock * kRepeatBitPeriods;
  const double gapLimit = kPressEndsAfterRepeats * repeatPeriod + static_cast<double>(*jitter);
  const double seconds = static_cast<double>(frequency);

  if (!reading.word) {
    // A frame the reader dropped still shows that the key is held when it matches the press.
    const bool matches =
        (reading.dropped && Continues(*reading.dropped, reading.toggle, frameTick, gapLimit)) ||
        (reading.fixed.word &&
         Continues(*reading.fixed.word, reading.fixed.toggle, frameTick, gapLimit)) ||
        (reading.fitted.word &&
         Continues(*reading.fitted.word, reading.fitted.toggle, frameTick, gapLimit));
    if (!matches) return decision;
    lastTick_ = frameTick;
    decision.step = PressStep::KeptAlive;
    decision.action = action_;
    decision.heldSeconds = static_cast<double>(Elapsed(firstTick_, frameTick)) / seconds;
    return decision;
  }

  const RemoteAction* action = LookupAction(*reading.word);
  if (!action) {
    pressed_ = false;
    decision.step = PressStep::NotAKey;
    return decision;
  }
  const double repeatDelay = kRepeatDelayRepeats * repeatPeriod;
  decision.action = action;
  decision.repeatsFromSeconds = action->repeats ? repeatDelay / seconds : 0;
  if (!Continues(*reading.word, reading.toggle, frameTick, gapLimit)) {
    pressed_ = true;
    word_ = *reading.word;
    toggle_ = reading.toggle;
    action_ = action;
    firstTick_ = lastTick_ = frameTick;
    decision.step = PressStep::NewPress;
    return decision;
  }
  lastTick_ = frameTick;
  const std::int64_t held = Elapsed(firstTick_, frameTick);
  decision.heldSeconds = static_cast<double>(held) / seconds;
  if (!action->repeats) {
    decision.step = PressStep::HeldOnce;
  } else {
    decision.step =
        static_cast<double>(held) >= repeatDelay ? PressStep::Repeat : PressStep::HeldTooSoon;
  }
  return decision;
}

}  // namespace kestrix
