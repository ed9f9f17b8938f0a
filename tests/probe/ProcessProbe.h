// What a long-running plugin could accumulate, read from inside the host process: handles of the
// kinds the worker makes, private memory, CPU time, and the simulated card's view of the
// registrations and references the plugin holds.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "SimCard.h"

namespace kestrix::probe {

// The process's committed private bytes (heaps, stacks, direct allocations).
std::uint64_t PrivateBytes();

// Kernel plus user CPU time of the whole process, in seconds.
double ProcessCpuSeconds();

// Performance-counter time and its rate.
std::int64_t Now();
std::int64_t Frequency();
double SecondsBetween(std::int64_t from, std::int64_t to);

struct Sample {
  std::int64_t tick = 0;
  int events = 0;  // open handles of type Event
  int keys = 0;    // open handles of type Key
  std::uint64_t privateBytes = 0;
  double cpuSeconds = 0;
  SimCardStats card{};
};

// Reads everything above. Counting handles asks the kernel about every slot, so a sample takes
// tens of milliseconds under Wine: take a few, not one per cycle.
Sample Take();

// One line of figures for logs: "cycles 1234, events 5, keys 80, private 3.2 MB, ...".
std::string Describe(const Sample& sample);

}  // namespace kestrix::probe
