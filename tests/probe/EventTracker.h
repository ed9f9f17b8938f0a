// Follows the event objects one module creates with CreateEventA until it closes them, through
// its import table: an exact count of the plugin's own events, untouched by the events the
// platform makes for itself on the same thread (COM makes some when an activation fails).
#pragma once

#include <windows.h>

#include <memory>

#include "ImportPatch.h"

namespace kestrix::probe {

class EventTracker {
 public:
  explicit EventTracker(HMODULE module);
  ~EventTracker();
  EventTracker(const EventTracker&) = delete;
  EventTracker& operator=(const EventTracker&) = delete;

  bool Applied() const { return create_.Applied() && close_.Applied(); }
  // Events created since construction and not closed yet; and all created.
  int Open() const;
  int Created() const;

 private:
  ImportPatch create_;
  ImportPatch close_;
};

}  // namespace kestrix::probe
