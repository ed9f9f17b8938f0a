/*
 * A scripted fake receiver device, plus helpers that build line scripts. Acquire starts the next
 * cycle and clears the per-cycle flags. Arm, WaitForActivity and ReadLineLevel each require the
 * flag set by the step before. A call out of order is added to the failure list and thrown as
 * FakeScriptError. Every call is recorded in the device's own log and, if one is given, in the
 * shared CallLog.
 */
#include "FakeDevice.h"

#include <cmath>
#include <memory>
#include <utility>

namespace kestrix::fakes {

LineScript Bytes(std::vector<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](int read) -> std::optional<std::uint8_t> {
    // A negative or out-of-range index yields nothing, which ReadLineLevel reports as an
    // unexpected read.
    if (read < 0 || static_cast<std::size_t>(read) >= bytes.size()) return std::nullopt;
    return bytes[static_cast<std::size_t>(read)];
  };
}

LineScript Constant(std::uint8_t byte, int reads) {
  return [byte, reads](int read) -> std::optional<std::uint8_t> {
    // Constant(7, 2) answers 7 for reads 0 and 1 and nothing from read 2 on; a negative count
    // never runs out.
    if (reads >= 0 && read >= reads) return std::nullopt;
    return byte;
  };
}

LineScript Sampled(const FakeClock& clock, Waveform waveform) {
  // Holds the clock by reference, so the clock must outlive the script; the read index is ignored.
  return [&clock, waveform = std::move(waveform)](int) -> std::optional<std::uint8_t> {
    return waveform(clock.Peek());
  };
}

Waveform FrameLine(const std::vector<double>& changes, std::int64_t frequency,
                   std::int64_t cellZero, std::uint8_t pause) {
  auto ticks = std::make_shared<std::vector<std::int64_t>>();
  for (double change : changes) {
    // With frequency 1000, cellZero 500 and change 0.0025, llround(2.5) gives 3, so the change
    // falls at tick 503.
    ticks->push_back(cellZero + std::llround(change * static_cast<double>(frequency)));
  }
  return [ticks, pause](std::int64_t time) -> std::uint8_t {
    std::size_t passed = 0;
    while (passed < ticks->size() && (*ticks)[passed] <= time) ++passed;
    // An odd count of changes reached means inside a burst. With changes at 503 and 510, times 503
    // to 509 read 0 and time 510 reads pause again.
    return passed % 2 == 1 ? 0 : pause;
  };
}

FakeDevice::FakeDevice(std::vector<CycleScript> cycles, CallLog* log)
    : cycles_(std::move(cycles)), log_(log) {}

void FakeDevice::Record(const char* call) {
  calls_.Add(call);
  if (log_) log_->Add(call);
}

void FakeDevice::Unexpected(const std::string& what) {
  failures_.Add(what);
  throw FakeScriptError(what);
}

AcquireResult FakeDevice::Acquire() {
  Record("Acquire");
  const CycleScript* script = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) Unexpected("Acquire after Release");
    ++cycle_;
    // The read counter is pushed before the past-script check, so ReadsPerCycle gets an entry for
    // every Acquire.
    readsPerCycle_.push_back(0);
    bound_ = armed_ = waited_ = signalled_ = false;
    if (static_cast<std::size_t>(cycle_) >= cycles_.size()) {
      Unexpected("Acquire of cycle " + std::to_string(cycle_ + 1) + " past the script's " +
                 std::to_string(cycles_.size()) + " cycles");
    }
    script = &cycles_[static_cast<std::size_t>(cycle_)];
    // Only an Acquire that answers Bound, with no scripted failure, lets Arm proceed.
    bound_ = script->acquireFailure.empty() && script->acquire == AcquireResult::Bound;
  }
  if (!script->acquireFailure.empty()) {
    throw ReceiverFailure(script->acquireFailure.c_str(), script->failureCode);
  }
  return script->acquire;
}

void FakeDevice::Arm() {
  Record("Arm");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bound_) Unexpected("Arm without a bound filter in cycle " + std::to_string(cycle_ + 1));
  if (armed_) Unexpected("Arm twice in cycle " + std::to_string(cycle_ + 1));
  armed_ = true;
}

bool FakeDevice::WaitForActivity() {
  Record("Wait");
  std::function<void()> onWait;
  bool activity = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_) Unexpected("Wait before Arm in cycle " + std::to_string(cycle_ + 1));
    if (waited_) Unexpected("a second Wait in cycle " + std::to_string(cycle_ + 1));
    waited_ = true;
    const CycleScript& script = cycles_[static_cast<std::size_t>(cycle_)];
    // onWait is copied and run after unlocking, so it may call into this device or the clock
    // without deadlocking on mutex_.
    onWait = script.onWait;
    activity = signalled_ = script.activity;
  }
  if (onWait) onWait();
  return activity;
}

std::uint8_t FakeDevice::ReadLineLevel(const LineInstance& instance) {
  Record("Read");
  LineScript line;
  int read = 0;
  bool fail = false;
  std::int32_t failureCode = kNoResultCode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instances_.push_back(instance);
    if (!signalled_) Unexpected("Read without activity in cycle " + std::to_string(cycle_ + 1));
    const CycleScript& script = cycles_[static_cast<std::size_t>(cycle_)];
    // Counts this cycle's reads from 0, the gate read. The index is taken before failAtRead is
    // compared, so a failing read still counts.
    read = readsPerCycle_.back()++;
    fail = read == script.failAtRead;
    failureCode = script.failureCode;
    line = script.line;
  }
  if (fail) throw ReceiverFailure(kLineReadFailedText, failureCode);
  const std::optional<std::uint8_t> byte = line ? line(read) : std::nullopt;
  if (!byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    Unexpected("Read " + std::to_string(read) + " of cycle " + std::to_string(cycle_ + 1) +
               " past the line's script");
  }
  return *byte;
}

void FakeDevice::Disarm() noexcept {
  Record("Disarm");
  std::lock_guard<std::mutex> lock(mutex_);
  // noexcept, so misuse here is only recorded, not thrown.
  if (released_) failures_.Add("Disarm after Release");
  armed_ = signalled_ = false;
}

void FakeDevice::Release() noexcept {
  Record("Release");
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) failures_.Add("Release twice");
  released_ = true;
  // Clearing bound_ makes any Arm after Release fail; Acquire itself rejects a released device
  // first.
  bound_ = armed_ = signalled_ = false;
}

std::vector<std::string> FakeDevice::Calls() const { return calls_.Entries(); }

std::vector<LineInstance> FakeDevice::Instances() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_;
}

std::vector<int> FakeDevice::ReadsPerCycle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readsPerCycle_;
}

std::vector<std::string> FakeDevice::Failures() const { return failures_.Texts(); }

}  // namespace kestrix::fakes
