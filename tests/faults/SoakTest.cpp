// A short soak: thousands of worker cycles made fast by a line stuck at a non-zero byte (every
// wait sees activity, every gate read abandons the window, so a cycle is little more than an
// acquisition). Nothing the worker makes per cycle may pile up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "EventTracker.h"
#include "HeapTracker.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "ProcessProbe.h"

namespace kestrix::e2e {
namespace {

constexpr LONG kWarmUpCycles = 300;
// The plugin's own heap blocks in use at once: what one cycle holds (its worker, the card's name
// read as text) and no more. A block kept per cycle would exceed it a thousandfold.
constexpr long kBlocksInFlight = 16;

LONG Cycles() { return CardStats().totalRegistrations; }

// Parameterised by the number of cycles to soak.
class SoakTest : public ::testing::TestWithParam<LONG> {};

TEST_P(SoakTest, ThousandsOfFastCyclesLeaveNothingBehind) {
  const LONG soakCycles = GetParam();
  CardDevices devices(kJustTheTuner);
  PluginSession session;
  probe::EventTracker events(session.Plugin().Module());
  ASSERT_TRUE(events.Applied());
  probe::HeapTracker heap(session.Plugin().Module());
  ASSERT_TRUE(heap.Applied());
  EXPECT_TRUE(heap.Unfollowed().empty())
      << "the plugin allocates through " << ::testing::PrintToString(heap.Unfollowed());
  ASSERT_EQ(session.Start(), 0);
  SimCard_StickLine(1);
  ASSERT_TRUE(simhost::PumpUntil([] { return Cycles() >= kWarmUpCycles; }, 60s))
      << "too few cycles: " << Cycles();

  const probe::Sample first = probe::Take();
  const long firstBlocks = heap.LiveBlocks();
  const long firstAllocations = heap.Allocations();
  LONG mostLive = 0, mostObjects = 0, mostRefs = 0;
  int mostEvents = 0;
  long mostBlocks = 0;
  const bool done = simhost::PumpUntil(
      [&] {
        const SimCardStats stats = CardStats();
        mostLive = std::max(mostLive, stats.liveRegistrations);
        mostObjects = std::max(mostObjects, stats.liveObjects);
        mostRefs = std::max(mostRefs, stats.outstandingRefs);
        mostEvents = std::max(mostEvents, events.Open());
        mostBlocks = std::max(mostBlocks, heap.LiveBlocks());
        return stats.totalRegistrations >= first.card.totalRegistrations + soakCycles;
      },
      90s);
  const probe::Sample last = probe::Take();
  const long lastBlocks = heap.LiveBlocks();
  const LONG cycles = last.card.totalRegistrations - first.card.totalRegistrations;
  std::printf(
      "soak: %ld cycles in %.1f s\n  first: %s\n  last:  %s\n  the plugin's heap: %ld blocks "
      "allocated, live %ld then %ld (at most %ld), %zu bytes live\n",
      static_cast<long>(cycles), probe::SecondsBetween(first.tick, last.tick),
      probe::Describe(first).c_str(), probe::Describe(last).c_str(),
      heap.Allocations() - firstAllocations, firstBlocks, lastBlocks, mostBlocks, heap.LiveBytes());
  ASSERT_TRUE(done) << "only " << cycles << " cycles";

  // Fixed bounds over thousands of cycles: anything kept per cycle would break them at once.
  // (The process's own handle and memory figures above move with the platform; printed only.)
  EXPECT_LE(mostLive, 1);
  EXPECT_LE(mostEvents, 1) << "the plugin's own events";
  // Each acquisition binds the tuner afresh while the KS interfaces still hold the object bound
  // before, so for a moment two filter objects live: the old one with its two interface
  // references, the new one with its own and those of the enumeration in flight.
  EXPECT_LE(mostObjects, 2);
  EXPECT_LE(mostRefs, 6);
  EXPECT_LE(mostBlocks, kBlocksInFlight) << "the plugin's own heap blocks";
  EXPECT_LE(lastBlocks - firstBlocks, kBlocksInFlight);
  EXPECT_EQ(last.card.contractViolations, 0);

  SimCard_StickLine(-1);
  EXPECT_LT(session.Quit(), 2000ms);
  const SimCardStats after = CardStats();
  EXPECT_EQ(after.liveRegistrations, 0);
  EXPECT_EQ(after.liveObjects, 0);
  EXPECT_EQ(after.outstandingRefs, 0);
  EXPECT_EQ(events.Open(), 0);
  EXPECT_GE(events.Created(), soakCycles);
  EXPECT_EQ(heap.LiveBlocks(), 0) << heap.LiveBytes() << " bytes of the session kept";
}

INSTANTIATE_TEST_SUITE_P(Cycles, SoakTest, ::testing::Values(3000));

}  // namespace
}  // namespace kestrix::e2e
