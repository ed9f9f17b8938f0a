// What the worker's cycle needs of the platform: the tuner's receiver line, a clock, the user's
// attention for the two errors the user must act on, and the worker thread's COM apartment.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

#include "FrameReader.h"
#include "PressTracker.h"
#include "RemoteCommands.h"

namespace kestrix {

// The result code of a failure that no platform call's result stands behind. A failed call never
// reports it: the binding treats every other result, success codes included, as a failure.
inline constexpr std::int32_t kNoResultCode = 0;

// An internal failure: ends the worker's run, is kept with the worker and never shown. Carries its
// fixed text and the result (HRESULT, as a plain 32-bit value) of the platform call that failed,
// so that the diagnostic can say which result ended a run.
class ReceiverFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ReceiverFailure(const char* text, std::int32_t code) : std::runtime_error(text), code_(code) {}

  // The failed call's result; kNoResultCode when the failure has none.
  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_ = kNoResultCode;
};

enum class AcquireResult { Bound, NoCaptureDevices, CardNotFound };

inline constexpr std::size_t kLineInstanceSize = 25;
inline constexpr std::uint8_t kLineInstanceTag = 18;  // byte 0 of every line read
using LineInstance = std::array<std::uint8_t, kLineInstanceSize>;

// The texts of the two error boxes, shown to users as is ("couln't" included), and the text a
// failed line read is kept under. Change none of them.
inline constexpr char kNoCaptureDevicesText[] = "Can't find the tv tuner card.";
inline constexpr char kCardNotFoundText[] = "'713x BDA Analog Capture' card couln't be found.";
inline constexpr char kLineReadFailedText[] = "KsProp.Get didn't return 0";

class ReceiverDevice {
 public:
  virtual ~ReceiverDevice() = default;
  // Finds and binds the tuner's capture filter; a filter bound earlier survives a cycle without a
  // match. Throws ReceiverFailure on an internal failure.
  virtual AcquireResult Acquire() = 0;
  // Registers a fresh event as the target of the driver's line-activity event.
  virtual void Arm() = 0;
  // Waits up to 100 ms for the armed event; true only when it was signalled.
  virtual bool WaitForActivity() = 0;
  // One synchronous read of the receiver line. Throws ReceiverFailure(kLineReadFailedText).
  virtual std::uint8_t ReadLineLevel(const LineInstance& instance) = 0;
  // Gives back this cycle's registration and event; harmless when nothing is armed.
  virtual void Disarm() noexcept = 0;
  // Drops every device reference. Called on the worker thread as its run ends.
  virtual void Release() noexcept = 0;
};

// The performance counter.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t Now() = 0;
  virtual std::int64_t Frequency() = 0;
};

// Message boxes for the failures the user must act on: caption "Error", one OK button.
class ErrorBoxes {
 public:
  virtual ~ErrorBoxes() = default;
  // Blocks until the user has closed the box.
  virtual void ShowError(WindowRef owner, const char* text) = 0;
};

// The worker thread's COM apartment.
class ComApartment {
 public:
  virtual ~ComApartment() = default;
  // Joins a single-threaded apartment; called at the start of every cycle.
  virtual void Enter() = 0;
  // Undoes every successful Enter, as the run ends.
  virtual void LeaveAll() noexcept = 0;
};

// Optional observer of every completed capture, of what the worker read from it and of what the
// reading did to the press under way, for diagnostics: it is handed the worker's own decisions,
// not second ones. Called before the worker dispatches.
class CaptureListener {
 public:
  virtual ~CaptureListener() = default;
  virtual void OnCapture(const EdgeCapture& capture, const FrameReading& reading,
                         const PressDecision& press) = 0;
};

}  // namespace kestrix
