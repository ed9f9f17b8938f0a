#include "ImportPatch.h"

#include <cstdint>
#include <cstring>

namespace kestrix::probe {
namespace {

// Writes a pointer into a (normally read-only) import slot.
void WriteSlot(void** slot, void* value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
}

}  // namespace

void ForEachImport(
    HMODULE module,
    const std::function<bool(const char* dll, const char* function, void** slot)>& visit) {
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
    const auto* dll = reinterpret_cast<const char*>(base + entry->Name);
    // The name table (OriginalFirstThunk) and the address table (FirstThunk) run in parallel.
    const DWORD names =
        entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
    auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names);
    auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++address) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (!visit(dll, reinterpret_cast<const char*>(byName->Name),
                 reinterpret_cast<void**>(&address->u1.Function))) {
        return;
      }
    }
  }
}

std::vector<Import> ImportsOf(HMODULE module) {
  std::vector<Import> imports;
  ForEachImport(module, [&](const char* dll, const char* function, void**) {
    imports.push_back({dll, function});
    return true;
  });
  return imports;
}

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
  ForEachImport(module, [&](const char* importDll, const char* name, void** slot) {
    if (lstrcmpiA(importDll, dll) != 0 || lstrcmpA(name, function) != 0) return true;
    slot_ = slot;
    original_ = *slot_;
    WriteSlot(slot_, replacement);
    return false;
  });
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

// The counter, the original's address and the code that uses both, in one executable block.
struct CallCounter::Stub {
  volatile LONG calls;
  void* original;
  unsigned char code[16];
};

CallCounter::CallCounter(HMODULE module, const char* dll, const char* function) {
  static_assert(sizeof(void*) == 4, "the stub is 32-bit x86 code");
  stub_ = static_cast<Stub*>(
      VirtualAlloc(nullptr, sizeof(Stub), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (stub_ == nullptr) return;
  stub_->calls = 0;
  stub_->original = nullptr;
  // lock inc dword ptr [calls]; jmp dword ptr [original]: the stack and every register are left
  // as the caller set them, so the stub suits any signature.
  const auto calls = reinterpret_cast<std::uintptr_t>(&stub_->calls);
  const auto original = reinterpret_cast<std::uintptr_t>(&stub_->original);
  unsigned char* code = stub_->code;
  const unsigned char increment[] = {0xF0, 0xFF, 0x05};
  std::memcpy(code, increment, sizeof increment);
  std::memcpy(code + 3, &calls, 4);
  const unsigned char jump[] = {0xFF, 0x25};
  std::memcpy(code + 7, jump, sizeof jump);
  std::memcpy(code + 9, &original, 4);
  FlushInstructionCache(GetCurrentProcess(), stub_, sizeof(Stub));
  // Read the original before the slot points at the stub: ImportPatch does both at once, so look
  // the slot up first.
  ForEachImport(module, [&](const char* importDll, const char* name, void** slot) {
    if (lstrcmpiA(importDll, dll) != 0 || lstrcmpA(name, function) != 0) return true;
    stub_->original = *slot;
    return false;
  });
  if (stub_->original == nullptr) return;
  patch_ = std::make_unique<ImportPatch>(module, dll, function, stub_->code);
}

// The stub stays allocated: a thread of the module may still be inside it as the slot is put back.
CallCounter::~CallCounter() = default;

long CallCounter::Calls() const { return stub_ != nullptr ? stub_->calls : 0; }

}  // namespace kestrix::probe
