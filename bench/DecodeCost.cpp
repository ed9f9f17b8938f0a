// decode_cost: the time one DecodeFrame call and one ReadFrame call take on the same captures,
// chosen to bound their work, the ratio of the two per capture, and a check that neither
// allocates. The binary replaces the global allocation functions with counting ones; each
// benchmark reports the allocations made while it ran as "allocs", and before the benchmarks run
// every capture is read a thousand times each way between two counter reads. Any allocation, or
// a capture that does not read as built, makes the program exit with 1; the timings are only
// reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "FrameReader.h"
#include "Rc5Encoder.h"
#include "Ticks.h"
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

EdgeCapture Record(const std::vector<double>& changes) {
  return kestrix::bench::RecordCapture(changes, FixedClock());
}

// The frame's changes from a remote whose bit period is off by `clockError` (-0.05: 5 % short).
std::vector<double> CleanChanges(double clockError = 0) {
  return kestrix::rc5::LineChanges(kestrix::rc5::BitsForWord(kPlayPause, false),
                                   kestrix::rc5::kBitPeriodSeconds * (1 + clockError));
}

EdgeCapture CleanFrame() { return Record(CleanChanges()); }

// The clean frame without the change in the middle of cell `bit`: that cell then has the same
// level in both halves, so decoding stops there.
EdgeCapture BrokenAt(int bit) {
  auto changes = CleanChanges();
  const double middle = (bit + 0.5) * kestrix::rc5::kBitPeriodSeconds;
  const auto near = std::min_element(changes.begin(), changes.end(), [&](double a, double b) {
    return std::abs(a - middle) < std::abs(b - middle);
  });
  changes.erase(near);
  return Record(changes);
}

// A capture full to its 64 records that still reads: the frame of a remote `clockError` off
// plus 2 us glitches placed clear of that remote's sampling points, so that every level look-up
// has edges to walk.
EdgeCapture NoisyFrame(double clockError = 0) {
  auto changes = CleanChanges(clockError);
  const double period = kestrix::rc5::kBitPeriodSeconds * (1 + clockError);
  constexpr double kClear[] = {0.05, 0.35, 0.55, 0.85};  // cell fractions away from samples
  for (int slot = 0; changes.size() + 1 < kestrix::kMaxEdges; ++slot) {
    const double at = (1 + slot / 4 + kClear[slot % 4]) * period;
    changes.push_back(at);
    changes.push_back(at + 0.000002);
  }
  std::sort(changes.begin(), changes.end());
  return Record(changes);
}

// The clean frame with every burst ended `seconds` late, as a receiver lengthens them.
EdgeCapture LengthenedFrame(double seconds) {
  auto changes = CleanChanges();
  for (std::size_t i = 1; i < changes.size(); i += 2) changes[i] += seconds;
  return Record(changes);
}

// 64 records of line noise scattered over the window: what a capture of interference looks like.
EdgeCapture RandomEdges() {
  std::mt19937 random(4711);
  std::uniform_real_distribution<double> when(0, kestrix::InSeconds(kestrix::kCaptureWindow));
  std::vector<double> changes(kestrix::kMaxEdges + 8);
  for (double& t : changes) t = when(random);
  std::sort(changes.begin(), changes.end());
  return Record(changes);
}

// Times `decode` on one capture and reports the allocations made while it ran; any allocation
// fails the benchmark and, at the end, the program.
template <class Decoder>
void Measure(benchmark::State& state, const EdgeCapture& capture, const char* name,
             Decoder decode) {
  const long before = gAllocations.load();
  for (auto _ : state) {
    auto result = decode(capture);
    benchmark::DoNotOptimize(result);
  }
  const long allocations = gAllocations.load() - before;
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["edges"] = capture.edgeCount;
  if (allocations != 0) {
    gAllocated = true;
    state.SkipWithError((std::string(name) + " allocated").c_str());
  }
}

void Decode(benchmark::State& state, const EdgeCapture& capture) {
  Measure(state, capture, "DecodeFrame", kestrix::DecodeFrame);
}

void Read(benchmark::State& state, const EdgeCapture& capture) {
  Measure(state, capture, "ReadFrame", kestrix::ReadFrame);
}

struct Case {
  const char* name;
  EdgeCapture capture;
  std::optional<bool> decodes;  // whether DecodeFrame gives 0x2712; not checked when empty
  bool reads;                   // whether ReadFrame dispatches 0x2712 (otherwise nothing)
};

std::vector<Case>& Cases() {
  static std::vector<Case> cases = {
      {"clean_frame", CleanFrame(), true, true},
      {"rejected_at_bit_1", BrokenAt(1), false, false},
      {"rejected_at_bit_13", BrokenAt(13), false, false},
      {"noisy_64_edges_decodes", NoisyFrame(), true, true},
      {"random_64_edges", RandomEdges(), false, false},
      // The second reading's work: a fast remote, lengthened bursts, and both with 64 records.
      {"fast_remote_5_percent", Record(CleanChanges(-0.05)), std::nullopt, true},
      {"slow_remote_5_percent", Record(CleanChanges(0.05)), std::nullopt, true},
      {"lengthened_600_us", LengthenedFrame(0.0006), std::nullopt, true},
      {"noisy_64_edges_fast_remote", NoisyFrame(-0.05), std::nullopt, true},
  };
  return cases;
}

// Reads every case 1000 times each way with nothing else running between the counter reads;
// true when nothing was allocated and every case reads as built.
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
    long before = gAllocations.load();
    std::optional<kestrix::CodeWord> word;
    for (int i = 0; i < 1000; ++i) word = kestrix::DecodeFrame(c.capture);
    const long decodeAllocations = gAllocations.load() - before;
    before = gAllocations.load();
    kestrix::FrameReading reading;
    for (int i = 0; i < 1000; ++i) reading = kestrix::ReadFrame(c.capture);
    const long readAllocations = gAllocations.load() - before;
    std::printf(
        "%-28s edges %2d  DecodeFrame %-6s ReadFrame %-6s allocations in 1000 calls: %ld "
        "and %ld\n",
        c.name, c.capture.edgeCount, word ? "word" : "none", reading.word ? "word" : "none",
        decodeAllocations, readAllocations);
    if (decodeAllocations != 0 || readAllocations != 0) ok = false;
    if ((c.decodes && word.has_value() != *c.decodes) || (word && *word != kPlayPause)) {
      std::printf("  DecodeFrame does not read %s as built\n", c.name);
      ok = false;
    }
    if (reading.word.has_value() != c.reads || (reading.word && *reading.word != kPlayPause)) {
      std::printf("  ReadFrame does not read %s as built\n", c.name);
      ok = false;
    }
  }
  std::printf("\n");
  return ok;
}

// The console output, plus each benchmark's CPU times kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With aggregates only, the library's own median stands for the repetitions.
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }

  // The median CPU time per call of a benchmark, if it ran.
  std::optional<double> Median(const std::string& name) const {
    if (const auto median = medians_.find(name); median != medians_.end()) return median->second;
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return std::nullopt;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

// ReadFrame's time against DecodeFrame's on each capture (medians over the repetitions).
void PrintRatios(const RatioReporter& reporter) {
  // DecodeFrame's slowest capture, for the captures it gives up on early.
  double slowest = 0;
  for (const Case& c : Cases()) {
    slowest = std::max(slowest, reporter.Median(std::string("DecodeFrame/") + c.name).value_or(0));
  }
  std::printf(
      "\nCPU time per call (median), ReadFrame against DecodeFrame on the same capture and "
      "against DecodeFrame's slowest capture:\n%-28s %5s %14s %14s %8s %8s\n",
      "capture", "edges", "DecodeFrame", "ReadFrame", "ratio", "slowest");
  for (const Case& c : Cases()) {
    const auto decode = reporter.Median(std::string("DecodeFrame/") + c.name);
    const auto read = reporter.Median(std::string("ReadFrame/") + c.name);
    if (!decode || !read) continue;
    std::printf("%-28s %5d %11.0f ns %11.0f ns %7.2fx %7.2fx\n", c.name, c.capture.edgeCount,
                *decode, *read, *read / *decode, *read / slowest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool casesOk = CheckCases();
  for (const Case& c : Cases()) {
    benchmark::RegisterBenchmark((std::string("DecodeFrame/") + c.name).c_str(), Decode, c.capture);
    benchmark::RegisterBenchmark((std::string("ReadFrame/") + c.name).c_str(), Read, c.capture);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  if (!casesOk || gAllocated) {
    std::printf("FAILED: a capture did not read as built, or reading allocated\n");
    return 1;
  }
  return 0;
}
