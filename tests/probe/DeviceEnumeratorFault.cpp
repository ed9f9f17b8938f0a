#include "DeviceEnumeratorFault.h"

#include <vector>

#include "Handles.h"

namespace kestrix::probe {
namespace {

// The machine's registration, the one COM reads under Wine (a per-user override under
// HKCU\Software\Classes was not tried).
const char kServerKey[] =
    "Software\\Classes\\CLSID\\{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}\\InprocServer32";
const char kSavedValue[] = "KestrixSavedServer";
const char kMissingServer[] = "C:\\windows\\system32\\kestrix-no-such-devenum.dll";

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

bool ReadValue(HKEY key, const char* name, Value* value) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &value->type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  value->bytes.resize(size);
  return RegQueryValueExA(key, name, nullptr, &value->type, value->bytes.data(), &size) ==
         ERROR_SUCCESS;
}

bool WriteValue(HKEY key, const char* name, const Value& value) {
  return RegSetValueExA(key, name, 0, value.type, value.bytes.data(),
                        static_cast<DWORD>(value.bytes.size())) == ERROR_SUCCESS;
}

// The server's key, open for reading and writing; holds nothing when it cannot be opened.
UniqueRegKey OpenServerKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  return UniqueRegKey(key);
}

// Moves the saved path back to the default value.
void RestoreSaved(const UniqueRegKey& key) {
  Value saved;
  if (!key || !ReadValue(key.get(), kSavedValue, &saved)) return;
  if (WriteValue(key.get(), nullptr, saved)) RegDeleteValueA(key.get(), kSavedValue);
}

}  // namespace

DeviceEnumeratorFault::DeviceEnumeratorFault() {
  const UniqueRegKey key = OpenServerKey();
  if (!key) return;
  RestoreSaved(key);
  Value original;
  if (!ReadValue(key.get(), nullptr, &original) || !WriteValue(key.get(), kSavedValue, original)) {
    return;
  }
  Value missing;
  missing.type = REG_SZ;
  missing.bytes.assign(kMissingServer, kMissingServer + sizeof kMissingServer);
  applied_ = WriteValue(key.get(), nullptr, missing);
  if (!applied_) RegDeleteValueA(key.get(), kSavedValue);
}

DeviceEnumeratorFault::~DeviceEnumeratorFault() {
  if (applied_) RestoreSaved(OpenServerKey());
}

void DeviceEnumeratorFault::RepairLeftovers() { RestoreSaved(OpenServerKey()); }

}  // namespace kestrix::probe
