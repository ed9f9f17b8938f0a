// A long soak of worker cycles: fast ones (the line stuck at a non-zero byte, so every cycle is
// an acquisition and an abandoned window) or real idle ones (--idle), sampling the plugin's
// events, the registry keys, private memory and the card's registrations, objects and
// references. First, the same device enumeration done by hand shows what the platform itself
// keeps per enumeration.
//   soak_bench [--cycles 10000] [--samples 10] [--idle] [--baseline 1000]
#include <windows.h>
//
#include <dshow.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>

#include "BenchCommon.h"
#include "EventTracker.h"
#include "MessagePump.h"
#include "PluginSession.h"
#include "ProcessProbe.h"

namespace {

using namespace kestrix;
using namespace std::chrono_literals;
using Microsoft::WRL::ComPtr;

// One enumeration of the video input category with every name read, everything released.
void EnumerateOnce() {
  // If the system device enumerator cannot be created, the enumeration is skipped without a
  // message.
  ComPtr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&devices)))) {
    return;
  }
  ComPtr<IEnumMoniker> monikers;
  // Only S_OK goes on. For an empty category CreateClassEnumerator returns S_FALSE and no
  // enumerator.
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK) return;
  ComPtr<IMoniker> moniker;
  // ReleaseAndGetAddressOf drops the previous moniker before Next fills the pointer again, so no
  // moniker stays referenced across iterations.
  while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_PPV_ARGS(&bag)))) {
      VARIANT name;
      // VariantInit before Read and VariantClear after it free the returned name whether or not
      // Read succeeded.
      VariantInit(&name);
      bag->Read(L"FriendlyName", &name, nullptr);
      VariantClear(&name);
    }
  }
}

void PlatformBaseline(int enumerations) {
  CoInitialize(nullptr);
  // One enumeration runs before the counts are taken, so whatever the first one sets up once stays
  // out of the differences.
  EnumerateOnce();
  const int keys = e2e::CountHandles(L"Key");
  const int events = e2e::CountHandles(L"Event");
  const std::uint64_t memory = probe::PrivateBytes();
  for (int i = 0; i < enumerations; ++i) EnumerateOnce();
  std::printf(
      "platform alone, %d enumerations by hand: registry keys %+d, events %+d, private "
      "memory %+.1f KB\n\n",
      enumerations, e2e::CountHandles(L"Key") - keys, e2e::CountHandles(L"Event") - events,
      (static_cast<double>(probe::PrivateBytes()) - memory) / 1024.0);
  CoUninitialize();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const LONG cycles = static_cast<LONG>(bench::Argument(argc, argv, "--cycles", 10000));
    // At least one sample, because the cycle targets are divided by the sample count.
    const int samples = std::max(1, static_cast<int>(bench::Argument(argc, argv, "--samples", 10)));
    const bool idle = bench::Flag(argc, argv, "--idle");
    const int baseline = static_cast<int>(bench::Argument(argc, argv, "--baseline", 1000));

    e2e::CardDevices devices(e2e::kJustTheTuner);
    // The baseline runs before the plugin session exists, so its counts reflect the platform
    // alone.
    if (baseline > 0) PlatformBaseline(baseline);
    e2e::PluginSession session;
    probe::EventTracker events(session.Plugin().Module());
    if (session.Start() != 0) {
      std::fprintf(stderr, "init failed\n");
      return 1;
    }
    if (!idle) SimCard_StickLine(1);
    // Warm-up: up to 60 s for the first 100 registrations before the first sample is taken.
    simhost::PumpUntil([] { return bench::Stats().totalRegistrations >= 100; }, 60s);

    std::printf("%ld %s cycles, %d samples\n\n", static_cast<long>(cycles),
                idle ? "idle" : "fast (line stuck at 1)", samples);
    std::printf(
        "| cycles | seconds | cycles/s | mean deaf spell | plugin events open | Event handles "
        "| Key handles | private memory | max live registrations | max live objects | "
        "max outstanding refs |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    const probe::Sample first = probe::Take();
    probe::Sample previous = first;
    for (int sample = 1; sample <= samples; ++sample) {
      // Targets are evenly spaced from the first sample. With 10000 cycles and 10 samples, sample
      // 3 waits for first + 3000 registrations.
      const LONG target = first.card.totalRegistrations + cycles * sample / samples;
      LONG live = 0, objects = 0, refs = 0;
      int open = 0;
      // The predicate reads the counters on every check and keeps their maxima. These maxima start
      // again at zero for each sample, because they are declared inside the loop.
      simhost::PumpUntil(
          [&] {
            const SimCardStats stats = bench::Stats();
            live = std::max(live, stats.liveRegistrations);
            objects = std::max(objects, stats.liveObjects);
            refs = std::max(refs, stats.outstandingRefs);
            open = std::max(open, events.Open());
            return stats.totalRegistrations >= target;
          },
          std::chrono::hours(2));
      const probe::Sample now = probe::Take();
      // The rate covers only the time since the previous sample, while the seconds column counts
      // from the first sample.
      const double seconds = probe::SecondsBetween(previous.tick, now.tick);
      std::printf("| %ld | %.1f | %.0f | %.0f us | %d | %d | %d | %.2f MB | %ld | %ld | %ld |\n",
                  static_cast<long>(now.card.totalRegistrations - first.card.totalRegistrations),
                  probe::SecondsBetween(first.tick, now.tick),
                  (now.card.totalRegistrations - previous.card.totalRegistrations) / seconds,
                  bench::MeanDeafUs(previous.card, now.card), open, now.events, now.keys,
                  static_cast<double>(now.privateBytes) / (1024.0 * 1024.0),
                  static_cast<long>(live), static_cast<long>(objects), static_cast<long>(refs));
      std::fflush(stdout);
      previous = now;
    }
    // The stuck line is released before Quit, in idle mode as well.
    SimCard_StickLine(-1);
    std::printf("\nquit took %lld ms\n", static_cast<long long>(session.Quit().count()));
    const SimCardStats end = bench::Stats();
    // These are read after Quit. Any live registrations, objects, outstanding references or open
    // plugin events shown here outlasted the plugin's quit.
    std::printf(
        "after quit: live registrations %ld, live objects %ld, outstanding refs %ld, "
        "plugin events open %d of %d made, contract violations %ld\n",
        static_cast<long>(end.liveRegistrations), static_cast<long>(end.liveObjects),
        static_cast<long>(end.outstandingRefs), events.Open(), events.Created(),
        static_cast<long>(end.contractViolations));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "soak_bench: %s\n", error.what());
    return 1;
  }
}
