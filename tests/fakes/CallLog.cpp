/*
 * Two mutex-guarded string lists: an ordered call log that several fakes may share, and a list of
 * failure texts. Each reader returns a copy taken under the lock.
 */
#include "CallLog.h"

#include <utility>

namespace kestrix::fakes {

void CallLog::Add(std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> CallLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::string CallLog::Summary() const {
  // Works on a copy, so the lock is not held while joining. For Acquire Read Read Read Release the
  // result is "Acquire Read*3 Release".
  const std::vector<std::string> entries = Entries();
  std::string summary;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t run = 1;
    while (i + run < entries.size() && entries[i + run] == entries[i]) ++run;
    if (!summary.empty()) summary += ' ';
    summary += entries[i];
    if (run > 1) summary += '*' + std::to_string(run);
    i += run;
  }
  return summary;
}

void FailureList::Add(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> FailureList::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

}  // namespace kestrix::fakes
