// Makes creating the system device enumerator fail for the whole process: its in-process server
// path is pointed at a file that does not exist, and put back afterwards. The original path is
// kept in a value beside it until then, so a run that dies half way is repaired by the next.
#pragma once

#include <windows.h>

#include <string>

namespace kestrix::probe {

class DeviceEnumeratorFault {
 public:
  DeviceEnumeratorFault();
  ~DeviceEnumeratorFault();
  DeviceEnumeratorFault(const DeviceEnumeratorFault&) = delete;
  DeviceEnumeratorFault& operator=(const DeviceEnumeratorFault&) = delete;

  // Whether the server path was replaced.
  bool Applied() const { return applied_; }

  // Puts back a path left replaced by an earlier run that did not finish.
  static void RepairLeftovers();

 private:
  bool applied_ = false;
};

}  // namespace kestrix::probe
