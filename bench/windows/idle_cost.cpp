// What the idle plugin costs its host: CPU time per minute of the whole host process, the cost
// of one worker cycle, and memory after start and after each minute of idle cycles.
//   idle_cost [--minutes 10] [--baseline-seconds 30]
#include <cstdio>

#include "BenchCommon.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "ProcessProbe.h"

int main(int argc, char** argv) {
  using namespace kestrix;
  using namespace std::chrono_literals;
  try {
    // The count is truncated to an int. A value of 0 or less prints the table header with no rows.
    const int minutes = static_cast<int>(bench::Argument(argc, argv, "--minutes", 10));
    const double baselineSeconds = bench::Argument(argc, argv, "--baseline-seconds", 30);
    e2e::CardDevices devices(e2e::kJustTheTuner);
    e2e::PluginSession session;

    // The host alone: a player window pumping its messages, the plugin loaded but not started.
    simhost::PumpFor(1s);
    const probe::Sample loaded = probe::Take();
    // The baseline runs from `loaded`, taken after a first second of pumping. Host CPU is then
    // scaled to a minute: 0.15 s used over 30 s gives 0.3 s per minute.
    simhost::PumpFor(std::chrono::milliseconds(static_cast<int>(baselineSeconds * 1000)));
    const double hostCpu = (probe::ProcessCpuSeconds() - loaded.cpuSeconds) / baselineSeconds * 60;

    // A nonzero result from Start ends the run with status 1 before any table row.
    if (session.Start() != 0) {
      std::fprintf(stderr, "init failed\n");
      return 1;
    }
    simhost::PumpFor(2s);
    // The after-start sample comes after two more seconds of pumping. Every row's deltas and the
    // final memory growth are measured from it.
    const probe::Sample started = probe::Take();
    std::printf("host alone (plugin loaded, not started): %.3f s CPU per minute\n", hostCpu);
    std::printf("after start: %s\n\n", probe::Describe(started).c_str());
    std::printf(
        "| Minute | cycles | cycle period | CPU per minute | CPU per cycle | mean deaf spell "
        "| private memory | events | registry keys |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    probe::Sample previous = started;
    for (int minute = 1; minute <= minutes; ++minute) {
      simhost::PumpFor(60s);
      const probe::Sample now = probe::Take();
      // A cycle is counted as a new registration on the card since the previous sample.
      const LONG cycles = now.card.totalRegistrations - previous.card.totalRegistrations;
      const double seconds = probe::SecondsBetween(previous.tick, now.tick);
      const double cpu = now.cpuSeconds - previous.cpuSeconds;
      // The period is seconds × 1000 / cycles, so 60 s over 600 cycles gives 100 ms. CPU is scaled
      // by the measured seconds, not a nominal 60. Zero cycles print 0 instead of dividing.
      std::printf("| %d | %ld | %.2f ms | %.3f s | %.0f us | %.0f us | %.2f MB | %d | %d |\n",
                  minute, static_cast<long>(cycles), cycles ? seconds * 1000 / cycles : 0.0,
                  cpu * 60 / seconds, cycles ? cpu * 1e6 / cycles : 0.0,
                  bench::MeanDeafUs(previous.card, now.card),
                  static_cast<double>(now.privateBytes) / (1024.0 * 1024.0), now.events, now.keys);
      std::fflush(stdout);
      // Advancing `previous` makes each row cover only its own minute.
      previous = now;
    }
    std::printf("\nafter %d minutes: %s\n", minutes, probe::Describe(previous).c_str());
    std::printf("private memory: %+.1f KB since start\n",
                (static_cast<double>(previous.privateBytes) - started.privateBytes) / 1024.0);
    std::printf("quit took %lld ms\n", static_cast<long long>(session.Quit().count()));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "idle_cost: %s\n", error.what());
    return 1;
  }
}
