#include "HeapTracker.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kestrix::probe {
namespace {

// The hooks are plain functions, so the one tracker's state is global. The map allocates through
// this program's own runtime, never through the module's import slots.
std::mutex g_mutex;
std::map<void*, std::size_t> g_live;
long g_allocations = 0;
// The module's own functions, called on by the hooks.
decltype(&std::malloc) g_malloc = nullptr;
decltype(&std::calloc) g_calloc = nullptr;
decltype(&std::realloc) g_realloc = nullptr;
decltype(&_strdup) g_strdup = nullptr;
decltype(&std::free) g_free = nullptr;

void Allocated(void* block, std::size_t size) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live[block] = size;
  ++g_allocations;
}

void Freed(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live.erase(block);  // blocks from before the tracker began are not in the map
}

void* __cdecl TrackedMalloc(std::size_t size) {
  void* block = g_malloc(size);
  Allocated(block, size);
  return block;
}

void* __cdecl TrackedCalloc(std::size_t count, std::size_t size) {
  void* block = g_calloc(count, size);
  Allocated(block, count * size);
  return block;
}

void* __cdecl TrackedRealloc(void* old, std::size_t size) {
  void* block = g_realloc(old, size);
  // A failed realloc leaves the old block alone; realloc to 0 may free it and return null.
  if (block != nullptr || size == 0) Freed(old);
  Allocated(block, size);
  return block;
}

char* __cdecl TrackedStrdup(const char* text) {
  char* copy = g_strdup(text);
  Allocated(copy, copy != nullptr ? std::strlen(copy) + 1 : 0);
  return copy;
}

void __cdecl TrackedFree(void* block) {
  Freed(block);
  g_free(block);
}

struct Hook {
  const char* function;
  void* replacement;
  void** original;
};

const Hook kHooks[] = {
    {"malloc", reinterpret_cast<void*>(&TrackedMalloc), reinterpret_cast<void**>(&g_malloc)},
    {"calloc", reinterpret_cast<void*>(&TrackedCalloc), reinterpret_cast<void**>(&g_calloc)},
    {"realloc", reinterpret_cast<void*>(&TrackedRealloc), reinterpret_cast<void**>(&g_realloc)},
    {"_strdup", reinterpret_cast<void*>(&TrackedStrdup), reinterpret_cast<void**>(&g_strdup)},
    {"free", reinterpret_cast<void*>(&TrackedFree), reinterpret_cast<void**>(&g_free)},
};

// Functions of the platform that hand out memory a caller must give back.
const char* const kAllocators[] = {
    "HeapAlloc",
    "HeapReAlloc",
    "LocalAlloc",
    "LocalReAlloc",
    "GlobalAlloc",
    "GlobalReAlloc",
    "VirtualAlloc",
    "VirtualAllocEx",
    "CoTaskMemAlloc",
    "CoTaskMemRealloc",
    "SysAllocString",
    "SysAllocStringLen",
    "SysAllocStringByteLen",
    "SysReAllocString",
    "SysReAllocStringLen",
    "_aligned_malloc",
    "_aligned_realloc",
    "_recalloc",
    "_expand",
    "_wcsdup",
    "_mbsdup",
    "_malloc_dbg",
    "??2@YAPAXI@Z",
    "??_U@YAPAXI@Z",
    "malloc",
    "calloc",
    "realloc",
    "_strdup",
};

}  // namespace

HeapTracker::HeapTracker(HMODULE module) : module_(module) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_live.clear();
    g_allocations = 0;
  }
  // Every original is in place before any slot points at a hook that calls it.
  for (const Hook& hook : kHooks) {
    *hook.original = nullptr;
    ForEachImport(module, [&](const char* dll, const char* function, void** slot) {
      if (lstrcmpiA(dll, "msvcrt.dll") != 0 || lstrcmpA(function, hook.function) != 0) return true;
      *hook.original = *slot;
      return false;
    });
  }
  for (const Hook& hook : kHooks) {
    if (*hook.original == nullptr) continue;
    patches_.push_back(
        std::make_unique<ImportPatch>(module, "msvcrt.dll", hook.function, hook.replacement));
  }
}

HeapTracker::~HeapTracker() = default;

bool HeapTracker::Applied() const { return g_malloc != nullptr && g_free != nullptr; }

std::vector<std::string> HeapTracker::Unfollowed() const {
  std::vector<std::string> unfollowed;
  for (const Import& import : ImportsOf(module_)) {
    bool allocates = false;
    for (const char* allocator : kAllocators) allocates |= import.function == allocator;
    bool followed = false;
    for (const Hook& hook : kHooks) {
      followed |=
          lstrcmpiA(import.dll.c_str(), "msvcrt.dll") == 0 && import.function == hook.function;
    }
    if (allocates && !followed) unfollowed.push_back(import.dll + "!" + import.function);
  }
  return unfollowed;
}

long HeapTracker::LiveBlocks() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<long>(g_live.size());
}

std::size_t HeapTracker::LiveBytes() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::size_t bytes = 0;
  for (const auto& block : g_live) bytes += block.second;
  return bytes;
}

long HeapTracker::Allocations() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_allocations;
}

}  // namespace kestrix::probe
