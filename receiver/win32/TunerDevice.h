// The tuner card's receiver line, reached through DirectShow device enumeration and the capture
// filter's Kernel Streaming interfaces. Used only on the worker thread.
#pragma once

#include <windows.h>
// dshow.h would pull in strsafe.h, which poisons the C library functions <string> relies on.
#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <ks.h>
#include <ksproxy.h>
#include <wrl/client.h>

#include <string>

#include "Handles.h"
#include "ReceiverDevice.h"

namespace kestrix {

// The name the card's driver gives its capture device, compared byte for byte with each video
// input device's "FriendlyName".
inline constexpr char kTunerFriendlyName[] = "713x BDA Analog Capture";

// The driver's private event set (line activity) and property set (line level). The simulated card
// (sim/card/CardState.cpp) and its test keep their own copies of these and of the device's name on
// purpose: the card stands in for the driver, and the test is the independent expectation.
inline constexpr GUID kRemoteActivityEventSet = {
    0x5B1FA1FB, 0x4023, 0x4950, {0x81, 0x8E, 0x7B, 0x4B, 0xC8, 0x83, 0x42, 0x58}};
inline constexpr ULONG kRemoteActivityEventId = 4;
inline constexpr GUID kRemoteLinePropertySet = {
    0x9490E589, 0x6B17, 0x44EC, {0x94, 0x35, 0x5E, 0x35, 0x87, 0xF9, 0xFB, 0xCE}};
inline constexpr DWORD kRemoteLinePropertyId = 0;

inline constexpr GUID kIidIKsControl = {
    0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr DWORD kActivityWaitMs = 100;

static_assert(sizeof(KSEVENT) == 24 && sizeof(KSEVENTDATA) == 16,
              "the driver expects the 32-bit KS event records");

// A BSTR as 8-bit text in a code page, its whole length included (embedded NULs too).
std::string NarrowText(BSTR text, UINT codePage);

// True when a friendly name, as 8-bit text in the system code page, is exactly the tuner's.
bool IsTunerName(const VARIANT& name);

class TunerDevice final : public ReceiverDevice {
 public:
  ~TunerDevice() override;

  AcquireResult Acquire() override;
  void Arm() override;
  bool WaitForActivity() override;
  std::uint8_t ReadLineLevel(const LineInstance& instance) override;
  void Disarm() noexcept override;
  void Release() noexcept override;

 private:
  // Enumeration state, emptied as each step finishes.
  Microsoft::WRL::ComPtr<ICreateDevEnum> deviceEnumerator_;
  Microsoft::WRL::ComPtr<IEnumMoniker> monikerEnumerator_;
  Microsoft::WRL::ComPtr<IMoniker> moniker_;
  ULONG fetched_ = 0;
  Microsoft::WRL::ComPtr<IPropertyBag> propertyBag_;
  UniqueVariant friendlyName_;

  // The bound filter survives from cycle to cycle.
  Microsoft::WRL::ComPtr<IBaseFilter> captureFilter_;
  Microsoft::WRL::ComPtr<IKsControl> ksControl_;
  Microsoft::WRL::ComPtr<IKsPropertySet> ksProperty_;

  // This cycle's activity event and its registration, through the control that made it.
  KSEVENT eventDescriptor_ = {};
  KSEVENTDATA eventData_ = {};
  ULONG registrationBytesReturned_ = 0;
  UniqueHandle event_;
  Microsoft::WRL::ComPtr<IKsControl> registeredWith_;

  DWORD readBytesReturned_ = 0;
  std::uint8_t lineLevel_ = 0;
};

}  // namespace kestrix
