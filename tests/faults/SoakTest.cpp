// A short soak: thousands of worker cycles made fast by a line stuck at a non-zero byte (every
// wait sees activity, every gate read abandons the window, so a cycle is little more than an
// acquisition). Nothing the worker makes per cycle may pile up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "EventTracker.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "ProcessProbe.h"

namespace kestrix::e2e {
namespace {

constexpr LONG kWarmUpCycles = 300;
// Private memory may move with the heap's housekeeping; a per-cycle leak of even 64 bytes
// would show 192 KB more than this over the soak.
constexpr std::int64_t kMemorySlack = 2 * 1024 * 1024;

LONG Cycles() { return CardStats().totalRegistrations; }

// Parameterised by the number of cycles to soak.
class SoakTest : public ::testing::TestWithParam<LONG> {};

TEST_P(SoakTest, ThousandsOfFastCyclesLeaveNothingBehind) {
  const LONG soakCycles = GetParam();
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  ASSERT_EQ(session.Start(), 0);
  SimCard_StickLine(1);
  ASSERT_TRUE(simhost::PumpUntil([] { return Cycles() >= kWarmUpCycles; }, 60s))
      << "too few cycles: " << Cycles();

  const probe::Sample first = probe::Take();
  LONG mostLive = 0, mostObjects = 0, mostRefs = 0;
  int mostEvents = 0;
  const bool done = simhost::PumpUntil(
      [&] {
        const SimCardStats stats = CardStats();
        mostLive = std::max(mostLive, stats.liveRegistrations);
        mostObjects = std::max(mostObjects, stats.liveObjects);
        mostRefs = std::max(mostRefs, stats.outstandingRefs);
        mostEvents = std::max(mostEvents, events.Open());
        return stats.totalRegistrations >= first.card.totalRegistrations + soakCycles;
      },
      90s);
  const probe::Sample last = probe::Take();
  const LONG cycles = last.card.totalRegistrations - first.card.totalRegistrations;
  std::printf("soak: %ld cycles in %.1f s\n  first: %s\n  last:  %s\n", static_cast<long>(cycles),
              probe::SecondsBetween(first.tick, last.tick), probe::Describe(first).c_str(),
              probe::Describe(last).c_str());
  ASSERT_TRUE(done) << "only " << cycles << " cycles";

  EXPECT_LE(last.events - first.events, 1) << "one event may be armed at either count";
  // Fixed bounds over thousands of cycles: anything kept per cycle would break them at once.
  EXPECT_LE(mostLive, 1);
  EXPECT_LE(mostEvents, 1) << "the plugin's own events";
  // Each acquisition binds the tuner afresh while the KS interfaces still hold the object bound
  // before, so for a moment two filter objects live: the old one with its two interface
  // references, the new one with its own and those of the enumeration in flight.
  EXPECT_LE(mostObjects, 2);
  EXPECT_LE(mostRefs, 6);
  EXPECT_LT(
      static_cast<std::int64_t>(last.privateBytes) - static_cast<std::int64_t>(first.privateBytes),
      kMemorySlack);
  EXPECT_EQ(last.card.contractViolations, 0);

  SimCard_StickLine(-1);
  EXPECT_LT(session.Quit(), 2000ms);
  const SimCardStats after = CardStats();
  EXPECT_EQ(after.liveRegistrations, 0);
  EXPECT_EQ(after.liveObjects, 0);
  EXPECT_EQ(after.outstandingRefs, 0);
  EXPECT_EQ(events.Open(), 0);
  EXPECT_GE(events.Created(), soakCycles);
}

INSTANTIATE_TEST_SUITE_P(Cycles, SoakTest, ::testing::Values(3000));

}  // namespace
}  // namespace kestrix::e2e
