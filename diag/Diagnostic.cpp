#include "Diagnostic.h"

#include <windows.h>
// dshow.h would pull in strsafe.h, which poisons the C library functions <string> relies on.
#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <wrl/client.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Handles.h"
#include "RecordingFormat.h"
#include "RemoteCommands.h"
#include "RemoteThread.h"
#include "Ticks.h"
#include "TunerDevice.h"
#include "Win32Platform.h"

namespace kestrix::diag {
namespace {

using Microsoft::WRL::ComPtr;

// Each byte goes through unsigned char, because passing a negative char to tolower is undefined;
// used only to compare names without regard to case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// " (HRESULT 0x80004005)": the result of the call behind a failure; empty when there was none.
std::string DescribeResultCode(std::int32_t code) {
  // kNoResultCode marks a failure that has no call behind it, so the suffix is empty.
  if (code == kNoResultCode) return "";
  // Going through uint32_t prints the code's bit pattern: -2147467259 prints as 0x80004005.
  return Format(" (HRESULT 0x%08lX)", static_cast<unsigned long>(static_cast<std::uint32_t>(code)));
}

// Prints what the receiver reports, and stays quiet about captures past the limit.
class Printer {
 public:
  Printer(LineSink& sink, std::atomic<int>& captures, int limit)
      : sink_(sink), captures_(captures), limit_(limit) {}

  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once BeginCapture has refused a capture, quiet_ stays set for the rest of the run, so later
    // lines, such as sends, are dropped too.
    if (!quiet_) sink_(line);
  }
  // Starts a capture's report and returns its number; 0 once the limit has been reached.
  int BeginCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the increment happen under one lock, so two captures cannot both take the last
    // slot; a limit of 0 means no limit. With a limit of 2 and two captures counted, a third gets
    // 0.
    if (limit_ > 0 && captures_.load() >= limit_) {
      quiet_ = true;
      return 0;
    }
    // captures_ is the counter Run polls to decide when the limit is reached.
    const int number = ++captures_;
    sink_(Format("capture %d:", number));
    return number;
  }
  void Error(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_(std::string("error: ") + text);
    // errorShown_ is atomic because Run reads it on its own thread.
    errorShown_ = true;
  }
  bool ErrorShown() const { return errorShown_; }

 private:
  LineSink& sink_;
  std::atomic<int>& captures_;
  const int limit_;
  std::mutex mutex_;
  bool quiet_ = false;
  std::atomic<bool> errorShown_{false};
};

// "2024-05-01 14:03:12.345": the local time, for the recording's comment on each capture.
std::string LocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return Format("%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
}

// The recording file, appended to (never truncated) and closed with the run.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using RecordingFile = std::unique_ptr<std::FILE, FileCloser>;

class PrintingListener final : public CaptureListener {
 public:
  PrintingListener(Printer& printer, std::FILE* recording)
      : printer_(printer), recording_(recording) {}
  void OnCapture(const EdgeCapture& capture, const FrameReading& reading,
                 const PressDecision& press) override {
    // The number is taken first: a capture past the limit is neither printed nor recorded.
    const int number = printer_.BeginCapture();
    if (number == 0) return;
    const std::vector<std::string> lines = DescribeCapture(capture, reading, press);
    for (const auto& line : lines) printer_.Line("  " + line);
    if (recording_) {
      // The capture's block in one write, flushed at once: a run stopped at any moment leaves
      // whole blocks behind.
      const std::string block = recorder_.Block(
          number, LocalTime(), capture, std::vector<std::string>(lines.begin() + 1, lines.end()));
      std::fwrite(block.data(), 1, block.size(), recording_);
      std::fflush(recording_);
    }
  }

 private:
  Printer& printer_;
  std::FILE* recording_;
  recording::CaptureRecorder recorder_;
};

// There is no player here: every message is printed and answered 0, as a missing window would.
class PrintingHost final : public HostPlayer {
 public:
  explicit PrintingHost(Printer& printer) : printer_(printer) {}
  // No window is found, as when no player is running.
  WindowRef FindHostWindow() override { return nullptr; }
  std::int32_t Send(WindowRef, std::uint32_t message, std::uintptr_t wParam,
                    std::intptr_t lParam) override {
    printer_.Line("  " + DescribeSend(message, wParam, lParam));
    // Every query the receiver sends is answered 0.
    return 0;
  }

 private:
  Printer& printer_;
};

// The two errors the user must act on, printed instead of shown in a box.
class PrintingBoxes final : public ErrorBoxes {
 public:
  explicit PrintingBoxes(Printer& printer) : printer_(printer) {}
  // Printed as "error: ..."; ErrorShown then makes Run return 1.
  void ShowError(WindowRef, const char* text) override { printer_.Error(text); }

 private:
  Printer& printer_;
};

}  // namespace

// Arguments are read left to right, and a repeated option overwrites the earlier one. A value
// option that is the last argument has no value and falls through to the unknown-argument case, so
// "--seconds" alone gives "unknown argument: --seconds".
bool ParseOptions(const std::vector<std::string>& args, DiagOptions& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    char* end = nullptr;
    if (arg == "--captures" && hasValue) {
      const long value = std::strtol(args[++i].c_str(), &end, 10);
      // An empty text leaves end on '\0' with a value of 0, so the value < 1 test rejects it; "3x"
      // stops end on 'x'.
      if (*end != '\0' || value < 1) {
        error = "--captures needs a whole number of at least 1";
        return false;
      }
      options.captures = static_cast<int>(value);
    } else if (arg == "--seconds" && hasValue) {
      const double value = std::strtod(args[++i].c_str(), &end);
      // Written as !(value > 0) so that NaN is rejected as well.
      if (*end != '\0' || !(value > 0)) {
        error = "--seconds needs a number above 0";
        return false;
      }
      options.seconds = value;
    } else if (arg == "--record" && hasValue) {
      options.record = args[++i];
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      error = "unknown argument: " + arg;
      return false;
    }
  }
  return true;
}

bool ListVideoInputs(std::vector<VideoInput>& devices, std::string& problem) {
  devices.clear();
  ComPtr<ICreateDevEnum> deviceEnumerator;
  // Needs COM entered on the calling thread.
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum,
                              reinterpret_cast<void**>(deviceEnumerator.GetAddressOf())))) {
    problem = "the system device enumerator cannot be created (is DirectShow installed?)";
    return false;
  }
  ComPtr<IEnumMoniker> monikers;
  // An empty category gives S_FALSE and no enumerator, so both the result and the pointer are
  // checked.
  if (deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory,
                                              monikers.GetAddressOf(), 0) != S_OK ||
      !monikers) {
    problem = "there is no video input device at all (is the card's driver installed?)";
    return false;
  }
  for (;;) {
    ComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    // The walk ends at the end of the list or at the first failed fetch.
    if (monikers->Next(1, moniker.GetAddressOf(), &fetched) != S_OK || fetched != 1 || !moniker) {
      break;
    }
    VideoInput device;
    ComPtr<IPropertyBag> bag;
    UniqueVariant name;
    // A device whose property bag cannot be bound or read is still added, with hasName false, so
    // numbering follows enumeration order.
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                         reinterpret_cast<void**>(bag.GetAddressOf()))) &&
        bag->Read(L"FriendlyName", name.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      device.hasName = true;
      // The tuner match is judged on the raw VARIANT; the text conversion only serves printing,
      // and when it fails the name stays empty while hasName stays true.
      device.isTuner = IsTunerName(name.get());
      UniqueVariant text;
      if (SUCCEEDED(VariantChangeType(text.ReleaseAndGetAddressOf(),
                                      const_cast<VARIANT*>(&name.get()), 0, VT_BSTR))) {
        device.name = NarrowText(V_BSTR(&text.get()), CP_UTF8);
      }
    }
    devices.push_back(device);
  }
  return true;
}

std::vector<std::string> DescribeDevices(bool listed, const std::vector<VideoInput>& devices,
                                         const std::string& problem, bool& bindable) {
  std::vector<std::string> lines{"video input devices:"};
  bindable = false;
  if (!listed) {
    lines.push_back("  none: " + problem);
    return lines;
  }
  // tuners counts exact matches, lastTuner keeps the last of them, and nearMiss keeps the last
  // case-only match.
  int tuners = 0, lastTuner = 0, nearMiss = 0;
  int unnamed = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const VideoInput& device = devices[i];
    if (!device.hasName) {
      lines.push_back(Format("  %d. (no readable \"FriendlyName\")", number));
      // Only the first unnamed device is kept, because the receiver stops there.
      if (unnamed == 0) unnamed = number;
      continue;
    }
    std::string line = Format("  %d. \"%s\"", number, device.name.c_str());
    if (device.isTuner) {
      line += "  <- the tuner";
      ++tuners;
      lastTuner = number;
    } else if (Lower(device.name) == Lower(kTunerFriendlyName)) {
      line += "  (differs from the tuner's name in letter case only)";
      nearMiss = number;
    }
    lines.push_back(line);
  }
  // An unnamed device outranks any tuner: with device 1 unnamed and device 2 the tuner, the
  // listing names device 1 and bindable stays false.
  if (unnamed > 0) {
    lines.push_back(Format(
        "device %d has no readable name: the receiver stops there (\"IPropertyBag->Read failed\")",
        unnamed));
    return lines;
  }
  if (tuners == 0) {
    std::string line = Format("none of the %d devices is named exactly \"%s\"",
                              static_cast<int>(devices.size()), kTunerFriendlyName);
    if (nearMiss > 0) line += Format(" (device %d differs in letter case; case matters)", nearMiss);
    lines.push_back(line);
    return lines;
  }
  bindable = true;
  // With exact matches at devices 1 and 2, this prints "2 devices match; the receiver binds the
  // last, device 2".
  lines.push_back(tuners == 1 ? Format("the receiver binds device %d", lastTuner)
                              : Format("%d devices match; the receiver binds the last, device %d",
                                       tuners, lastTuner));
  return lines;
}

int Diagnostic::Run(const DiagOptions& options) {
  RecordingFile recording;
  if (!options.record.empty()) {
    // "ab" keeps earlier runs' blocks and writes bytes without newline translation.
    recording.reset(std::fopen(options.record.c_str(), "ab"));
    if (!recording) {
      sink_("the recording file " + options.record + " cannot be opened for appending");
      return 2;
    }
  }
  {
    // COM for the listing, joined and left as the worker does.
    Win32ComApartment com;
    // The apartment is left when com goes out of scope at the end of this block, before the
    // receiver thread starts.
    com.Enter();
    std::vector<VideoInput> devices;
    std::string problem;
    const bool listed = ListVideoInputs(devices, problem);
    bool bindable = false;
    for (const auto& line : DescribeDevices(listed, devices, problem, bindable)) sink_(line);
  }

  Printer printer(sink_, captures_, options.captures);
  RemoteThreadParts parts;
  try {
    parts = PlatformRemoteParts();
    parts.boxes = std::make_shared<PrintingBoxes>(printer);
    parts.host = std::make_shared<PrintingHost>(printer);
    parts.listener = std::make_shared<PrintingListener>(printer, recording.get());
  } catch (...) {
    // Any exception while building the parts ends the run with status 3.
    sink_("the receiver cannot be set up");
    return 3;
  }
  auto thread = TRemoteThread::Create(nullptr, parts);
  if (!thread) {
    sink_("the receiver thread cannot be started");
    return 3;
  }
  sink_(options.seconds > 0 || options.captures > 0 ? "listening to the remote..."
                                                    : "listening to the remote (Ctrl+C ends)...");

  const ULONGLONG begin = GetTickCount64();
  // Seconds become whole milliseconds, so 2.5 gives 2500.
  const auto limitMs = static_cast<ULONGLONG>(options.seconds * 1000);
  bool stopAsked = false;
  while (!thread->Finished()) {
    const bool limitReached = (options.captures > 0 && captures_.load() >= options.captures) ||
                              (options.seconds > 0 && GetTickCount64() - begin >= limitMs);
    // Terminate is asked only once; the loop keeps waiting until the thread reports itself
    // finished, and captures that arrive meanwhile are silenced by the Printer.
    if (!stopAsked && (stopRequested_.load() || limitReached)) {
      thread->Terminate();
      stopAsked = true;
    }
    Sleep(10);
  }
  // The failure is read before the thread is destroyed.
  const std::string failure = thread->FatalError();
  const std::int32_t failureCode = thread->FailureCode();
  // Once the thread is destroyed, nothing uses printer or the recording file any more.
  thread.reset();

  if (!failure.empty()) {
    sink_("the receiver stopped: " + failure + DescribeResultCode(failureCode));
    return 1;
  }
  // A shown error box gives status 1 even when the receiver reported no failure.
  if (printer.ErrorShown()) return 1;
  // "stopped after 1 capture", but "stopped after 0 captures".
  sink_(Format("stopped after %d capture%s", captures_.load(), captures_.load() == 1 ? "" : "s"));
  return 0;
}

}  // namespace kestrix::diag
