// The two small seams of the worker: its message boxes and its COM apartment.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "CallLog.h"
#include "ReceiverDevice.h"

namespace kestrix::fakes {

struct ShownBox {
  WindowRef owner;
  std::string text;
};

// Records each box instead of showing it; returns at once, as if the user pressed OK.
class FakeBoxes : public ErrorBoxes {
 public:
  explicit FakeBoxes(CallLog* log = nullptr) : log_(log) {}

  void ShowError(WindowRef owner, const char* text) override;

  std::vector<ShownBox> Shown() const;

 private:
  mutable std::mutex mutex_;
  CallLog* const log_;
  std::vector<ShownBox> shown_;
};

// Counts joins and leaves ("Enter", "LeaveAll" in the log).
class FakeApartment : public ComApartment {
 public:
  explicit FakeApartment(CallLog* log = nullptr) : log_(log) {}

  void Enter() override;
  void LeaveAll() noexcept override;

  int Enters() const;
  int LeaveAlls() const;

 private:
  mutable std::mutex mutex_;
  CallLog* const log_;
  int enters_ = 0;
  int leaveAlls_ = 0;
};

}  // namespace kestrix::fakes
