// Follows the heap blocks one module allocates through its C runtime imports (malloc, calloc,
// realloc, _strdup; operator new of a statically linked C++ runtime comes down to malloc) until it
// frees them: an exact count of the module's own live blocks, which the process's memory figures
// cannot give (the platform's heaps move on their own).
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ImportPatch.h"

namespace kestrix::probe {

class HeapTracker {
 public:
  explicit HeapTracker(HMODULE module);
  ~HeapTracker();
  HeapTracker(const HeapTracker&) = delete;
  HeapTracker& operator=(const HeapTracker&) = delete;

  // Whether malloc and free are followed.
  bool Applied() const;
  // Functions the module imports that hand out memory and that the tracker does not follow
  // ("kernel32.dll!HeapAlloc"); a count is exact only when there are none.
  std::vector<std::string> Unfollowed() const;

  // Blocks allocated since construction and not freed yet, and their bytes; all allocations.
  long LiveBlocks() const;
  std::size_t LiveBytes() const;
  long Allocations() const;

 private:
  HMODULE module_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
};

}  // namespace kestrix::probe
