/*
 * Finds one function that a loaded module imports by name from a given DLL, by walking the
 * module's import descriptors, and points that import's address-table slot at a replacement. The
 * constructor records the slot and its old pointer only on a match, and the destructor writes the
 * old pointer back only then.
 */
#include "ImportPatch.h"

namespace kestrix::probe {
namespace {

// Writes a pointer into a (normally read-only) import slot.
void WriteSlot(void** slot, void* value) {
  DWORD old = 0;
  // When the page's protection cannot be lifted, the slot is left as it was.
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
  *slot = value;
  // Puts back whatever protection the page had, reusing old as the required output.
  VirtualProtect(slot, sizeof *slot, old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    // The DLL name is compared case-insensitively, the function name (below) exactly.
    if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    // The name table (OriginalFirstThunk) and the address table (FirstThunk) run in parallel.
    const DWORD names =
        entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
    auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names);
    auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++address) {
      // Imports by ordinal carry no name, so they can never match.
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      slot_ = reinterpret_cast<void**>(&address->u1.Function);
      // The pointer is saved before being overwritten, so the destructor can restore it.
      original_ = *slot_;
      WriteSlot(slot_, replacement);
      return;
    }
  }
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

}  // namespace kestrix::probe
