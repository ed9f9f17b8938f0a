// End to end latency of the real plugin: random keys of the table pressed on the simulated card,
// timed from the first burst of each frame to the player's window procedure, and held keys
// (a frame every 113.778 ms) counted frame by frame.
//   latency_bench [--presses 200] [--held 5] [--random-start 1]
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchCommon.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "ProcessProbe.h"
#include "RemoteCommands.h"

namespace {

using namespace kestrix;
using namespace std::chrono_literals;

// The messages a key sends with the player playing entry 50 of 100.
std::size_t MessagesFor(const RemoteAction& action) {
  switch (action.kind) {
    case ActionKind::PlayOrPause:    // playing? then pause
    case ActionKind::PreviousEntry:  // position? then set it
      return 2;
    case ActionKind::NextEntry:  // position? length? then set it
      return 3;
    case ActionKind::Command:
      break;
  }
  return 1;
}

simhost::PlayerState MidPlaylist() {
  simhost::PlayerState state;
  state.play = simhost::PlayState::Playing;
  state.entries = 100;
  state.current = 50;
  state.positionMs = 60000;
  return state;
}

double Ms(LONGLONG ticks) { return 1000.0 * static_cast<double>(ticks) / probe::Frequency(); }

void RunPresses(e2e::PluginSession& session, int presses, std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kRemoteKeys) - 1);
  // Spreads the first bursts over the worker's whole idle cycle (100 ms wait plus acquisition).
  std::uniform_real_distribution<double> delay(1.0, 130.0);
  std::vector<double> toFirst, toLast, lateness;
  int missed = 0, missedUnarmed = 0, missedAtGate = 0, missedInCapture = 0;
  LONG deafSpells = 0, longestDeafUs = 0;
  LONGLONG deafUs = 0;
  bool toggle = false;
  for (int i = 0; i < presses; ++i) {
    const RemoteKey& key = kRemoteKeys[pick(random)];
    const std::size_t expected = MessagesFor(key.action);
    session.Player().SetState(MidPlaylist());
    session.Player().ClearLog();
    SimCard_ResetStats();
    toggle = !toggle;
    const LONGLONG burst = SimCard_SendWord(key.word, toggle, delay(random));
    const bool arrived = session.Player().WaitForCount(expected, 800ms);
    // The window procedure must keep running while the frame plays out: the worker sends to it.
    simhost::PumpUntil([] { return SimCard_WaitPlayback(0) != FALSE; }, 2s);
    simhost::PumpFor(150ms);  // the worker finishes the press before the next one
    const SimCardStats stats = bench::Stats();
    lateness.push_back(stats.maxLatenessUs / 1000.0);
    deafSpells += stats.deafSpells;
    deafUs += stats.totalDeafUs;
    longestDeafUs = std::max(longestDeafUs, stats.maxDeafUs);
    if (arrived) {
      const auto log = session.Player().Log();
      toFirst.push_back(Ms(log.front().tick - burst));
      toLast.push_back(Ms(log[expected - 1].tick - burst));
      continue;
    }
    ++missed;
    if (stats.framesLost > 0) {
      ++missedUnarmed;  // the first burst came while no registration was armed
    } else if (stats.getsServed <= 1) {
      ++missedAtGate;  // woken too late: the gate read found the first burst over
    } else {
      ++missedInCapture;  // captured, but the reads came too far apart to decode
    }
  }
  std::printf("## Presses\n\n%d presses of random table words\n\n", presses);
  std::printf("| Measure | p50 | p99 | max | min |\n|---|---|---|---|---|\n");
  auto row = [](const char* name, const std::vector<double>& values) {
    std::printf("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n", name,
                bench::Percentile(values, 50), bench::Percentile(values, 99),
                bench::Percentile(values, 100), bench::Percentile(values, 0));
  };
  row("first burst to first message", toFirst);
  row("first burst to the command (last message)", toLast);
  row("card's signal after the first burst began", lateness);
  std::printf(
      "\nreceived: %zu of %d; missed %d: %d with no registration armed, %d abandoned at "
      "the gate read (woken after the first burst), %d captured but not decoded\n",
      toFirst.size(), presses, missed, missedUnarmed, missedAtGate, missedInCapture);
  std::printf(
      "deaf spells (no registration armed, one per cycle): %ld, mean %.0f us, longest %ld "
      "us\n\n",
      static_cast<long>(deafSpells), deafSpells ? static_cast<double>(deafUs) / deafSpells : 0.0,
      static_cast<long>(longestDeafUs));
}

void RunHeld(e2e::PluginSession& session, int holds) {
  constexpr int kFrames = 18;  // 2 s: the 18th frame starts 1.93 s after the first
  const CodeWord volumeUp = FirstWord(kVolumeUp);
  std::printf("## Held key\n\nvolume up held for 2 s: %d frames, one every %.3f ms\n\n", kFrames,
              e2e::kRepeatMs);
  std::printf(
      "| Hold | frames sent | commands received | frames lost unarmed |\n|---|---|---|---|\n");
  int total = 0;
  bool toggle = false;
  for (int hold = 0; hold < holds; ++hold) {
    session.Player().SetState(MidPlaylist());
    session.Player().ClearLog();
    const SimCardStats before = bench::Stats();
    toggle = !toggle;
    SimCard_SendHeld(volumeUp, toggle, kFrames, 20.0);
    simhost::PumpUntil([] { return SimCard_WaitPlayback(0) != FALSE; }, 4s);
    simhost::PumpFor(400ms);
    int commands = 0;
    for (const auto& message : session.Player().Log()) {
      if (message.message == kWmCommand && message.wParam == kCommandVolumeUp) {
        ++commands;
      }
    }
    total += commands;
    std::printf("| %d | %d | %d | %ld |\n", hold + 1, kFrames, commands,
                static_cast<long>(bench::Stats().framesLost - before.framesLost));
    simhost::PumpFor(300ms);
  }
  std::printf("\ntotal: %d commands of %d frames\n", total, kFrames * holds);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int presses = static_cast<int>(bench::Argument(argc, argv, "--presses", 200));
    const int holds = static_cast<int>(bench::Argument(argc, argv, "--held", 5));
    std::mt19937 random(static_cast<unsigned>(bench::Argument(argc, argv, "--random-start", 1)));
    e2e::CardDevices devices(e2e::kJustTheTuner);
    e2e::PluginSession session(MidPlaylist());
    if (session.Start() != 0) {
      std::fprintf(stderr, "init failed\n");
      return 1;
    }
    simhost::PumpFor(500ms);
    RunPresses(session, presses, random);
    RunHeld(session, holds);
    std::printf("\nquit took %lld ms\n", static_cast<long long>(session.Quit().count()));
    const SimCardStats end = bench::Stats();
    std::printf("contract violations: %ld\n", static_cast<long>(end.contractViolations));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "latency_bench: %s\n", error.what());
    return 1;
  }
}
