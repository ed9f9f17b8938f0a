// Owners for the Win32 values this tree holds: one template for every resource that is a single
// value closed by a single call (kernel handles, registry keys, GDI objects, windows, modules,
// device contexts), and the VARIANT owner beside it. COM interfaces are held in
// Microsoft::WRL::ComPtr. Header-only, so that the simulators and test probes use the same owners
// without linking the binding.
#pragma once

#include <oleauto.h>
#include <windows.h>

namespace kestrix {

// Owns one resource of type T and closes it with `Close` when it is replaced or the owner goes.
// `Invalid` is the value that holds nothing; it is never closed. Movable, not copyable.
template <typename T, auto Close, T Invalid = T{}>
class UniqueAny {
 public:
  UniqueAny() noexcept = default;
  explicit UniqueAny(T value) noexcept : value_(value) {}
  ~UniqueAny() { reset(); }
  UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Invalid; }
  // Gives up the value without closing it.
  T release() noexcept {
    const T value = value_;
    value_ = Invalid;
    return value;
  }
  // Closes what it holds, then takes `value`.
  void reset(T value = Invalid) noexcept {
    if (value_ != Invalid) Close(value_);
    value_ = value;
  }

 private:
  T value_ = Invalid;
};

namespace handles {
// ReleaseDC with no window: the screen's device context, as GetDC(nullptr) gave it.
inline void ReleaseScreenDc(HDC dc) noexcept { ReleaseDC(nullptr, dc); }
}  // namespace handles

// Kernel objects whose "none" is null: events, threads, processes, pipes.
using UniqueHandle = UniqueAny<HANDLE, &::CloseHandle>;
using UniqueRegKey = UniqueAny<HKEY, &::RegCloseKey>;
using UniqueFont = UniqueAny<HFONT, &::DeleteObject>;
using UniqueWindow = UniqueAny<HWND, &::DestroyWindow>;
using UniqueModule = UniqueAny<HMODULE, &::FreeLibrary>;
using UniqueScreenDc = UniqueAny<HDC, &handles::ReleaseScreenDc>;

// A claim on a window class registered by name in a module: unregisters it when it goes, which
// fails harmlessly while a window of the class still exists. Two values name the class, so it
// is an owner of its own beside the template.
class UniqueWindowClass {
 public:
  UniqueWindowClass(HINSTANCE instance, const char* name) noexcept
      : instance_(instance), name_(name) {}
  ~UniqueWindowClass() { UnregisterClassA(name_, instance_); }
  UniqueWindowClass(const UniqueWindowClass&) = delete;
  UniqueWindowClass& operator=(const UniqueWindowClass&) = delete;

 private:
  HINSTANCE instance_;
  const char* name_;
};

// Owns a VARIANT; Clear() before every call that fills it, so nothing it held leaks.
class UniqueVariant {
 public:
  UniqueVariant() { VariantInit(&value_); }
  ~UniqueVariant() { Clear(); }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;

  void Clear() { VariantClear(&value_); }
  // Clears, then hands out the address for a call to fill.
  VARIANT* ReleaseAndGetAddressOf() {
    Clear();
    return &value_;
  }
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

}  // namespace kestrix
