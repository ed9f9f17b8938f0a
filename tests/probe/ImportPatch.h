// Reads and rewrites one loaded module's import address table: which functions the module imports
// from which DLLs, and replacing one of them, which is how a test makes a platform call fail (or
// watches it) inside a DLL it cannot otherwise reach.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrix::probe {

// One function a module imports by name.
struct Import {
  std::string dll;
  std::string function;
};

// Every function the module imports by name, DLL names as the module spells them.
std::vector<Import> ImportsOf(HMODULE module);

// Calls visit for every by-name import of the module with its DLL, its name and its address
// slot, until visit returns false.
void ForEachImport(
    HMODULE module,
    const std::function<bool(const char* dll, const char* function, void** slot)>& visit);

class ImportPatch {
 public:
  // Points module's import of function (from the DLL named dll, case-insensitive) at
  // replacement. Applied() is false when the module does not import it by that name.
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
  // Puts the original back.
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  bool Applied() const { return slot_ != nullptr; }
  void* Original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// Counts the calls a module makes through one of its imports, whatever the function's signature
// and calling convention: the slot points at a stub that counts and jumps on to the original.
class CallCounter {
 public:
  CallCounter(HMODULE module, const char* dll, const char* function);
  ~CallCounter();
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  bool Applied() const { return patch_ && patch_->Applied(); }
  // Calls since construction.
  long Calls() const;

 private:
  struct Stub;
  Stub* stub_ = nullptr;
  std::unique_ptr<ImportPatch> patch_;
};

}  // namespace kestrix::probe
