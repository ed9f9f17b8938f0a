#include "FakeSeams.h"

namespace kestrix::fakes {

// Two recording fakes. FakeBoxes stores each error box with its owner, and FakeApartment counts
// Enter and LeaveAll calls. Each adds its name to the shared log before taking its own lock.
void FakeBoxes::ShowError(WindowRef owner, const char* text) {
  if (log_) log_->Add("Box");
  std::lock_guard<std::mutex> lock(mutex_);
  // A null text is stored as "(null)".
  shown_.push_back({owner, text ? text : "(null)"});
}

std::vector<ShownBox> FakeBoxes::Shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

void FakeApartment::Enter() {
  if (log_) log_->Add("Enter");
  std::lock_guard<std::mutex> lock(mutex_);
  ++enters_;
}

void FakeApartment::LeaveAll() noexcept {
  if (log_) log_->Add("LeaveAll");
  std::lock_guard<std::mutex> lock(mutex_);
  ++leaveAlls_;
}

int FakeApartment::Enters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enters_;
}

int FakeApartment::LeaveAlls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leaveAlls_;
}

}  // namespace kestrix::fakes
