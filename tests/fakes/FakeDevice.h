// The tuner's receiver line, scripted cycle by cycle: what Acquire answers, whether the wait sees
// activity and which byte each line read returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CallLog.h"
#include "FakeClock.h"
#include "ReceiverDevice.h"

namespace kestrix::fakes {

// The byte that line read `read` (0 is the gate read) of a cycle returns; nothing means the
// script did not expect that read.
using LineScript = std::function<std::optional<std::uint8_t>(int read)>;

// The level of the line at a counter time.
using Waveform = std::function<std::uint8_t(std::int64_t time)>;

// One cycle, from Acquire to the last line read.
struct CycleScript {
  AcquireResult acquire = AcquireResult::Bound;
  // Not empty: Acquire throws ReceiverFailure with this text instead of answering.
  std::string acquireFailure;
  // What WaitForActivity reports.
  bool activity = false;
  // Runs inside WaitForActivity, before it returns: the place to request a stop or change the
  // clock between cycles.
  std::function<void()> onWait;
  // The line; empty when the cycle must not read it.
  LineScript line;
  // Read k of the cycle (0 = the gate read) throws ReceiverFailure("KsProp.Get didn't return 0").
  int failAtRead = -1;
  // The result code that the failure of Acquire or of a read carries.
  std::int32_t failureCode = kNoResultCode;
};

// These bytes in order; a read past the last one is unexpected.
LineScript Bytes(std::vector<std::uint8_t> bytes);

// The same byte for up to `reads` reads (unbounded when negative).
LineScript Constant(std::uint8_t byte, int reads = -1);

// The waveform's value at the time the clock's next Now() returns: a loop that reads the line and
// then the counter records each change at a time when the line already showed it.
LineScript Sampled(const FakeClock& clock, Waveform waveform);

// A receiver line carrying one frame: `changes` are the line's changes in seconds from the start
// of the frame's cell 0 (even indices start a burst, odd ones end it), cell 0 starts at tick
// `cellZero`. The line reads 0 during a burst and `pause` otherwise.
Waveform FrameLine(const std::vector<double>& changes, std::int64_t frequency,
                   std::int64_t cellZero, std::uint8_t pause = 1);

class FakeDevice : public ReceiverDevice {
 public:
  // `log`, when given, receives the same call names as Calls(), interleaved with other fakes.
  explicit FakeDevice(std::vector<CycleScript> cycles, CallLog* log = nullptr);

  AcquireResult Acquire() override;
  void Arm() override;
  bool WaitForActivity() override;
  std::uint8_t ReadLineLevel(const LineInstance& instance) override;
  void Disarm() noexcept override;
  void Release() noexcept override;

  // "Acquire", "Arm", "Wait", "Read", "Disarm", "Release" in call order.
  std::vector<std::string> Calls() const;
  // The instance buffer of every read, in order.
  std::vector<LineInstance> Instances() const;
  // Line reads of each cycle begun so far (gate read included).
  std::vector<int> ReadsPerCycle() const;
  // Unexpected calls and calls past the script, in order; empty when the run kept to the script.
  std::vector<std::string> Failures() const;

 private:
  void Record(const char* call);
  // Records the failure and throws it as a FakeScriptError.
  [[noreturn]] void Unexpected(const std::string& what);

  mutable std::mutex mutex_;
  const std::vector<CycleScript> cycles_;
  CallLog* const log_;
  CallLog calls_;
  FailureList failures_;
  std::vector<LineInstance> instances_;
  std::vector<int> readsPerCycle_;
  int cycle_ = -1;  // index of the cycle begun by the last Acquire
  bool bound_ = false;
  bool armed_ = false;
  bool waited_ = false;
  bool signalled_ = false;
  bool released_ = false;
};

}  // namespace kestrix::fakes
