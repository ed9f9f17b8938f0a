/*
 * Fills a Sample from inside the process: committed private memory by walking the address space,
 * kernel plus user CPU time, open Event and Key handle counts, counter time from simhost, and the
 * simulated card's stats; Describe turns one Sample into a log line.
 */
#include "ProcessProbe.h"

#include <cstdio>

#include "PluginSession.h"
#include "ThisProgram.h"

namespace kestrix::probe {

std::uint64_t PrivateBytes() {
  // Wine leaves PrivateUsage of GetProcessMemoryInfo at 0, so add up the committed private
  // regions of the address space instead: heaps, stacks and anything allocated directly.
  std::uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  // The walk starts at address zero and jumps to each region's end; it stops once VirtualQuery no
  // longer fills the struct, past the last region.
  for (auto* address = static_cast<BYTE*>(nullptr);
       VirtualQuery(address, &region, sizeof region) == sizeof region;
       address = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    // A zero-sized region would leave address where it is and loop forever.
    if (region.RegionSize == 0) break;
  }
  return total;
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    // For example, 25,000,000 units give 2.5 s.
    return static_cast<double>(value.QuadPart) / 1e7;  // 100 ns units
  };
  return seconds(kernel) + seconds(user);
}

std::int64_t Now() { return simhost::CounterNow(); }

std::int64_t Frequency() { return simhost::CounterFrequency(); }

double SecondsBetween(std::int64_t from, std::int64_t to) {
  // Negative when `to` precedes `from`; 20,000,000 ticks at 10 MHz give 2 s.
  return static_cast<double>(to - from) / static_cast<double>(Frequency());
}

Sample Take() {
  Sample sample;
  sample.tick = Now();
  sample.events = e2e::CountHandles(L"Event");
  sample.keys = e2e::CountHandles(L"Key");
  sample.privateBytes = PrivateBytes();
  sample.cpuSeconds = ProcessCpuSeconds();
  SimCard_GetStats(&sample.card);
  return sample;
}

std::string Describe(const Sample& s) {
  // snprintf cuts a longer line to 255 characters.
  char line[256];
  std::snprintf(line, sizeof line,
                "cycles %ld, events %d, keys %d, private %.2f MB, live registrations %ld, "
                "live objects %ld, outstanding refs %ld",
                static_cast<long>(s.card.totalRegistrations), s.events, s.keys,
                static_cast<double>(s.privateBytes) / (1024.0 * 1024.0),
                static_cast<long>(s.card.liveRegistrations), static_cast<long>(s.card.liveObjects),
                static_cast<long>(s.card.outstandingRefs));
  return line;
}

}  // namespace kestrix::probe
