#include "DeviceEnumeratorFault.h"

#include <vector>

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

class ServerKey {
 public:
  ServerKey() {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ | KEY_WRITE, &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~ServerKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;
  HKEY get() const { return key_; }

  // Moves the saved path back to the default value.
  void Restore() {
    Value saved;
    if (key_ == nullptr || !ReadValue(key_, kSavedValue, &saved)) return;
    if (WriteValue(key_, nullptr, saved)) RegDeleteValueA(key_, kSavedValue);
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

DeviceEnumeratorFault::DeviceEnumeratorFault() {
  ServerKey key;
  if (key.get() == nullptr) return;
  key.Restore();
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
  if (applied_) ServerKey().Restore();
}

void DeviceEnumeratorFault::RepairLeftovers() { ServerKey().Restore(); }

}  // namespace kestrix::probe
