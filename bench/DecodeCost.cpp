// decode_cost: the time one DecodeFrame call takes on the captures that bound its work, and a
// check that decoding allocates nothing. The binary replaces the global allocation functions
// with counting ones; each benchmark reports the allocations made while it ran as "allocs", and
// before the benchmarks run every capture is decoded a thousand times between two counter reads.
// Any allocation makes the program exit with 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "FrameDecoder.h"
#include "Rc5Encoder.h"
#include "WorkerCapture.h"

namespace {

std::atomic<long> gAllocations{0};

void* Allocate(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded =
      (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every replaceable allocation function counts; the deallocation functions only free.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using kestrix::EdgeCapture;

constexpr std::int64_t kFrequency = 10000000;
constexpr kestrix::CodeWord kPlayPause = 0x2712;
bool gAllocated = false;

kestrix::bench::CaptureClock FixedClock() {
  kestrix::bench::CaptureClock clock;
  clock.frequency = kFrequency;
  clock.base = 36000 * kFrequency;  // ten hours of uptime
  clock.startDelay = 0.0001;
  return clock;
}

std::vector<double> CleanChanges() {
  return kestrix::rc5::LineChanges(kestrix::rc5::BitsForWord(kPlayPause, false));
}

EdgeCapture CleanFrame() { return kestrix::bench::RecordCapture(CleanChanges(), FixedClock()); }

// The clean frame without the change in the middle of cell `bit`: that cell then has the same
// level in both halves, so decoding stops there.
EdgeCapture BrokenAt(int bit) {
  auto changes = CleanChanges();
  const double middle = (bit + 0.5) * kestrix::rc5::kBitPeriodSeconds;
  const auto near = std::min_element(changes.begin(), changes.end(), [&](double a, double b) {
    return std::abs(a - middle) < std::abs(b - middle);
  });
  changes.erase(near);
  return kestrix::bench::RecordCapture(changes, FixedClock());
}

// A capture full to its 64 records that still decodes: the clean frame plus 2 us glitches placed
// clear of the sampling points, so that every one of the 26 level look-ups has edges to walk.
EdgeCapture NoisyFrame() {
  auto changes = CleanChanges();
  const double period = kestrix::rc5::kBitPeriodSeconds;
  constexpr double kClear[] = {0.05, 0.35, 0.55, 0.85};  // cell fractions away from samples
  for (int slot = 0; changes.size() + 1 < kestrix::kMaxEdges; ++slot) {
    const double at = (1 + slot / 4 + kClear[slot % 4]) * period;
    changes.push_back(at);
    changes.push_back(at + 0.000002);
  }
  std::sort(changes.begin(), changes.end());
  return kestrix::bench::RecordCapture(changes, FixedClock());
}

// 64 records of line noise scattered over the window: what a capture of interference looks like.
EdgeCapture RandomEdges() {
  std::mt19937 random(4711);
  std::uniform_real_distribution<double> when(0, 0.025);
  std::vector<double> changes(kestrix::kMaxEdges + 8);
  for (double& t : changes) t = when(random);
  std::sort(changes.begin(), changes.end());
  return kestrix::bench::RecordCapture(changes, FixedClock());
}

void Decode(benchmark::State& state, const EdgeCapture& capture) {
  const long before = gAllocations.load();
  for (auto _ : state) {
    auto word = kestrix::DecodeFrame(capture);
    benchmark::DoNotOptimize(word);
  }
  const long allocations = gAllocations.load() - before;
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["edges"] = capture.edgeCount;
  if (allocations != 0) {
    gAllocated = true;
    state.SkipWithError("DecodeFrame allocated");
  }
}

struct Case {
  const char* name;
  EdgeCapture capture;
  bool decodes;
};

std::vector<Case>& Cases() {
  static std::vector<Case> cases = {
      {"clean_frame", CleanFrame(), true},         {"rejected_at_bit_1", BrokenAt(1), false},
      {"rejected_at_bit_13", BrokenAt(13), false}, {"noisy_64_edges_decodes", NoisyFrame(), true},
      {"random_64_edges", RandomEdges(), false},
  };
  return cases;
}

// Decodes every case 1000 times with nothing else running between the two counter reads; true
// when nothing was allocated and every case decodes as built.
bool CheckCases() {
  // The compiler may drop a new/delete pair; DoNotOptimize keeps this one.
  const long probe = gAllocations.load();
  int* p = new int(1);
  benchmark::DoNotOptimize(p);
  delete p;
  if (gAllocations.load() == probe) {
    std::printf("the allocation counter does not count: the replacement is not in effect\n");
    return false;
  }
  bool ok = true;
  for (const Case& c : Cases()) {
    const long before = gAllocations.load();
    std::optional<kestrix::CodeWord> word;
    for (int i = 0; i < 1000; ++i) word = kestrix::DecodeFrame(c.capture);
    const long allocations = gAllocations.load() - before;
    std::printf("%-24s edges %2d  decoded %-6s  allocations in 1000 calls: %ld\n", c.name,
                c.capture.edgeCount, word ? "yes" : "no", allocations);
    if (allocations != 0) ok = false;
    if (word.has_value() != c.decodes || (word && *word != kPlayPause)) {
      std::printf("  %s does not decode as built\n", c.name);
      ok = false;
    }
  }
  std::printf("\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool casesOk = CheckCases();
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark(c.name, Decode, c.capture);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!casesOk || gAllocated) {
    std::printf("FAILED: a capture did not decode as built, or decoding allocated\n");
    return 1;
  }
  return 0;
}
