// Replaces one imported function of one loaded module by rewriting the module's import address
// table: how a test makes a platform call fail inside a DLL it cannot otherwise reach.
#pragma once

#include <windows.h>

namespace kestrix::probe {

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

}  // namespace kestrix::probe
