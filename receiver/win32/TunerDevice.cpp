#include "TunerDevice.h"

#include <string>

namespace kestrix {
namespace {

using Microsoft::WRL::ComPtr;

// The binding's one error style: a failed checked call ends the run with its fixed text and its
// result.
void Check(HRESULT result, const char* failure) {
  if (result != S_OK) throw ReceiverFailure(failure, static_cast<std::int32_t>(result));
}

template <class Interface>
void** OutPointer(ComPtr<Interface>& pointer) {
  return reinterpret_cast<void**>(pointer.ReleaseAndGetAddressOf());
}

}  // namespace

std::string NarrowText(BSTR text, UINT codePage) {
  const int length = static_cast<int>(SysStringLen(text));
  if (length == 0) return {};
  const int size = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text, length, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

bool IsTunerName(const VARIANT& name) {
  if (V_VT(&name) == VT_BSTR) return NarrowText(V_BSTR(&name), CP_ACP) == kTunerFriendlyName;
  UniqueVariant text;
  // VariantChangeType takes its source as non-const but only reads it.
  if (FAILED(VariantChangeType(text.ReleaseAndGetAddressOf(), const_cast<VARIANT*>(&name), 0,
                               VT_BSTR))) {
    return false;
  }
  return NarrowText(V_BSTR(&text.get()), CP_ACP) == kTunerFriendlyName;
}

TunerDevice::~TunerDevice() { Release(); }

AcquireResult TunerDevice::Acquire() {
  Check(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         OutPointer(deviceEnumerator_)),
        "CoCreateInstance failed");

  // The failure texts below are kept with the worker and printed by the diagnostic as they stand
  // ("pMonker" included): reports from the field quote them.

  // S_FALSE with a null enumerator means the category is empty; any other result is as bad.
  if (deviceEnumerator_->CreateClassEnumerator(
          CLSID_VideoInputDeviceCategory, monikerEnumerator_.ReleaseAndGetAddressOf(), 0) != S_OK) {
    monikerEnumerator_.Reset();
    deviceEnumerator_.Reset();
    return AcquireResult::NoCaptureDevices;
  }

  // Every match is bound in turn, so the last one enumerated stays bound.
  fetched_ = 0;
  monikerEnumerator_->Next(1, moniker_.ReleaseAndGetAddressOf(), &fetched_);
  while (fetched_ == 1 && moniker_) {
    Check(moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, OutPointer(propertyBag_)),
          "BindToStorage failed");
    Check(propertyBag_->Read(L"FriendlyName", friendlyName_.ReleaseAndGetAddressOf(), nullptr),
          "IPropertyBag->Read failed");
    if (IsTunerName(friendlyName_.get())) {
      Check(moniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, OutPointer(captureFilter_)),
            "pMonker->BindToObject failed");
    }
    propertyBag_.Reset();
    moniker_.Reset();
    fetched_ = 0;
    monikerEnumerator_->Next(1, moniker_.ReleaseAndGetAddressOf(), &fetched_);
  }
  moniker_.Reset();
  monikerEnumerator_.Reset();
  deviceEnumerator_.Reset();

  // A filter bound in an earlier cycle stays in use when nothing matched this time.
  if (!captureFilter_) return AcquireResult::CardNotFound;
  Check(captureFilter_->QueryInterface(kIidIKsControl, OutPointer(ksControl_)),
        "QueryInterface(IKsControl,pControl)");
  ksControl_->QueryInterface(IID_IKsPropertySet, OutPointer(ksProperty_));  // not examined
  return AcquireResult::Bound;
}

void TunerDevice::Arm() {
  Disarm();
  registrationBytesReturned_ = 0;
  eventDescriptor_ = KSEVENT{};
  eventDescriptor_.Set = kRemoteActivityEventSet;
  eventDescriptor_.Id = kRemoteActivityEventId;
  eventDescriptor_.Flags = KSEVENT_TYPE_ENABLE;
  eventData_ = KSEVENTDATA{};
  eventData_.NotificationType = KSEVENTF_EVENT_HANDLE;
  event_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  eventData_.EventHandle.Event = event_.get();
  if (!event_ || !ksControl_) return;  // nothing to register: the wait still lasts its 100 ms
  // The registration's result is not examined; a failed one simply never signals.
  if (SUCCEEDED(ksControl_->KsEvent(&eventDescriptor_, sizeof eventDescriptor_, &eventData_,
                                    sizeof eventData_, &registrationBytesReturned_))) {
    registeredWith_ = ksControl_;
  }
}

bool TunerDevice::WaitForActivity() {
  if (!event_) {
    Sleep(kActivityWaitMs);
    return false;
  }
  return WaitForSingleObject(event_.get(), kActivityWaitMs) == WAIT_OBJECT_0;
}

std::uint8_t TunerDevice::ReadLineLevel(const LineInstance& instance) {
  // No property interface (its query is not examined): no call's result to carry.
  if (!ksProperty_) throw ReceiverFailure(kLineReadFailedText);
  // Get takes the instance data as a non-const pointer; the driver only reads it.
  Check(ksProperty_->Get(kRemoteLinePropertySet, kRemoteLinePropertyId,
                         const_cast<std::uint8_t*>(instance.data()), kLineInstanceSize, &lineLevel_,
                         sizeof lineLevel_, &readBytesReturned_),
        kLineReadFailedText);
  return lineLevel_;
}

void TunerDevice::Disarm() noexcept {
  if (registeredWith_) {
    ULONG bytesReturned = 0;
    // A null event descriptor disables the registration made with this event data.
    registeredWith_->KsEvent(nullptr, 0, &eventData_, sizeof eventData_, &bytesReturned);
    registeredWith_.Reset();
  }
  event_.reset();
  eventData_.EventHandle.Event = nullptr;
}

void TunerDevice::Release() noexcept {
  Disarm();
  ksProperty_.Reset();
  ksControl_.Reset();
  captureFilter_.Reset();
  propertyBag_.Reset();
  moniker_.Reset();
  monikerEnumerator_.Reset();
  deviceEnumerator_.Reset();
  friendlyName_.Clear();
}

}  // namespace kestrix
