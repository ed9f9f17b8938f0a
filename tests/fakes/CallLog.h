// What the fakes share: one ordered record of calls across several fakes, and the error a fake
// throws when the code under test goes where the test's script does not lead.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix::fakes {

// Thrown when the code under test calls a fake beyond or against its script. Deliberately not a
// ReceiverFailure, so that the worker's own failure handling cannot pass it off as expected.
class FakeScriptError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An ordered, thread-safe list of call names ("Enter", "Acquire", "Read", ...). Several fakes
// may write into one log, so a test can check the order of calls across seams.
class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;

  // The entries joined by spaces, with a run of n > 1 equal entries written as "Name*n".
  std::string Summary() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A list of failure texts a fake recorded: unexpected calls, calls past the end of a script.
class FailureList {
 public:
  void Add(std::string text);
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace kestrix::fakes
