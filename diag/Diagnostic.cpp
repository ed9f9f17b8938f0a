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
#include "RemoteCommands.h"
#include "RemoteThread.h"
#include "Ticks.h"
#include "TunerDevice.h"
#include "Win32Platform.h"

namespace kestrix::diag {
namespace {

using Microsoft::WRL::ComPtr;

constexpr double kNominalBitPeriodMs = 1000.0 * static_cast<double>(kBitPeriod.numerator) /
                                       static_cast<double>(kBitPeriod.denominator);
constexpr const char* kFirstReading = "first reading (standard clock)";
constexpr const char* kSecondReading = "second reading (the remote's own clock)";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// A tick difference in whole microseconds, rounded to the nearest.
long long Microseconds(std::int64_t ticks, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  return std::llround(static_cast<long double>(ticks) * 1000000.0L / frequency);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A time in ticks after the frame start, in milliseconds.
double Milliseconds(double ticks, std::int64_t frequency) {
  return frequency > 0 ? ticks * 1000.0 / static_cast<double>(frequency) : 0;
}

// The button a word stands for, or "not a key".
const char* ActionText(CodeWord word) {
  const RemoteAction* action = LookupAction(word);
  return action ? action->name : "not a key";
}

// What one reading made of the capture: confirmed, or why it gave nothing to dispatch.
std::string DescribeOutcome(const ReadingOutcome& outcome, std::int64_t frequency) {
  const double atMs = Milliseconds(outcome.at, frequency);
  // "word 0x0612 (volume down) ": the word this reading made of the capture, if any.
  const std::string word =
      outcome.word ? Format("word 0x%04X (%s) ", *outcome.word, ActionText(*outcome.word)) : "";
  switch (outcome.fault) {
    case ReadingFault::None:
      return "read and confirmed";
    case ReadingFault::NotTried:
      return "not tried";
    case ReadingFault::BadCell:
      return Format("bit %d: %s", outcome.cell,
                    outcome.levels ? "burst in both halves" : "no burst in either half");
    case ReadingFault::UnexpectedBurst:
      return word +
             Format("not confirmed: a burst starts at %.1f ms where the frame has none", atMs);
    case ReadingFault::MissingBurst:
      return word + Format(
                        "not confirmed: the frame has a burst starting at %.1f ms that was "
                        "not recorded",
                        atMs);
    case ReadingFault::UnexpectedEnd:
      return word + Format("not confirmed: a burst ends at %.1f ms where the frame has none", atMs);
    case ReadingFault::MissingEnd:
      return word + Format(
                        "not confirmed: the frame has a burst ending at %.1f ms that was not "
                        "recorded",
                        atMs);
    case ReadingFault::PeriodNotRc5:
      return Format("bit period %.3g ms is not RC-5 (%.3f to %.3f ms)",
                    Milliseconds(outcome.bitPeriod, frequency),
                    kNominalBitPeriodMs * (1 - kMaxClockError),
                    kNominalBitPeriodMs * (1 + kMaxClockError));
    case ReadingFault::NoGrid:
      return "the burst starts fit no RC-5 bit period";
  }
  return "unknown outcome";
}

// "remote clock -5.1 % (bit period 1.687 ms)", from the fit behind the decision; -5 % is a bit
// period 5 % short, a fast remote.
std::string DescribeClock(const FrameReading& reading, std::int64_t frequency) {
  const ReadingOutcome& fit =
      reading.source == FrameSource::FixedGrid                                    ? reading.fixed
      : reading.source == FrameSource::FittedGrid || reading.fitted.bitPeriod > 0 ? reading.fitted
                                                                                  : reading.fixed;
  if (!(fit.bitPeriod > 0) || frequency <= 0) return "remote clock not measured";
  // Rounded first, so that a clock just short of nominal does not print as "-0.0".
  double percent = std::round(reading.clockError * 1000.0) / 10.0;
  if (percent == 0) percent = 0;
  return Format("remote clock %+.1f %% (bit period %.3f ms)", percent,
                Milliseconds(fit.bitPeriod, frequency));
}

// "a quarter", "3/16": a share of the bit period as the reports word it, from the constant that
// sets the limit.
std::string ShareText(double share) {
  for (int denominator = 1; denominator <= 64; denominator *= 2) {
    const double numerator = share * denominator;
    if (numerator != std::round(numerator)) continue;
    const int whole = static_cast<int>(numerator);
    if (whole == 1 && denominator == 2) return "half";
    if (whole == 1 && denominator == 4) return "a quarter";
    return Format("%d/%d", whole, denominator);
  }
  return Format("%.3g", share);
}

// Why the reader dropped the word it read: the line was not read closely enough. One line for
// each limit the capture broke. The user guide quotes these lines: keep their wording.
void DescribeDropped(const EdgeCapture& capture, const FrameReading& reading,
                     std::vector<std::string>& lines) {
  if (reading.gapTooLong) {
    lines.push_back(Format(
        "frame rejected: the line went unread for %lld us while the frame came in, more than %s of a bit "
        "period (a busy machine)",
        Microseconds(capture.longestGap, capture.frequency), ShareText(kLongestGap).c_str()));
  }
  if (reading.spanTooLong) {
    lines.push_back(Format(
        "frame rejected: a change could have happened anywhere in %lld us, more than %s of a bit "
        "period (a busy machine)",
        Microseconds(capture.longestSpan, capture.frequency), ShareText(kLongestSpan).c_str()));
  }
}

// What the worker did with the frame for the press under way; empty when it read no word and
// the press is untouched. Times are seconds from the press's first frame. The user guide quotes
// these lines: keep their wording.
std::string DescribePress(const PressDecision& press) {
  const char* name = press.action ? press.action->name : "?";
  switch (press.step) {
    case PressStep::None:
      return "";
    case PressStep::NewPress:
      return "new press";
    case PressStep::Repeat:
      return Format("held %.2f s: sent again", press.heldSeconds);
    case PressStep::HeldTooSoon:
      return Format("held %.2f s: %s repeats from %.2f s, not sent", press.heldSeconds, name,
                    press.repeatsFromSeconds);
    case PressStep::HeldOnce:
      return Format("held %.2f s: %s acts once per press, not sent", press.heldSeconds, name);
    case PressStep::KeptAlive:
      return Format("held %.2f s: keeps the %s press going, not sent", press.heldSeconds, name);
    case PressStep::NotAKey:
      return "not a key: ends any press under way, nothing sent";
  }
  return "unknown press step";
}

// " (HRESULT 0x80004005)": the result of the call behind a failure; empty when there was none.
std::string DescribeResultCode(std::int32_t code) {
  if (code == kNoResultCode) return "";
  return Format(" (HRESULT 0x%08lX)", static_cast<unsigned long>(static_cast<std::uint32_t>(code)));
}

// Prints what the receiver reports, and stays quiet about captures past the limit.
class Printer {
 public:
  Printer(LineSink& sink, std::atomic<int>& captures, int limit)
      : sink_(sink), captures_(captures), limit_(limit) {}

  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet_) sink_(line);
  }
  // Starts a capture's report; false once the limit has been reached.
  bool BeginCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (limit_ > 0 && captures_.load() >= limit_) {
      quiet_ = true;
      return false;
    }
    sink_(Format("capture %d:", ++captures_));
    return true;
  }
  void Error(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_(std::string("error: ") + text);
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

class PrintingListener final : public CaptureListener {
 public:
  explicit PrintingListener(Printer& printer) : printer_(printer) {}
  void OnCapture(const EdgeCapture& capture, const FrameReading& reading,
                 const PressDecision& press) override {
    if (!printer_.BeginCapture()) return;
    for (const auto& line : DescribeCapture(capture, reading, press)) printer_.Line("  " + line);
  }

 private:
  Printer& printer_;
};

// There is no player here: every message is printed and answered 0, as a missing window would.
class PrintingHost final : public HostPlayer {
 public:
  explicit PrintingHost(Printer& printer) : printer_(printer) {}
  WindowRef FindHostWindow() override { return nullptr; }
  std::int32_t Send(WindowRef, std::uint32_t message, std::uintptr_t wParam,
                    std::intptr_t lParam) override {
    printer_.Line(Format("  sends %s %u/%ld%s", MessageName(message), static_cast<unsigned>(wParam),
                         static_cast<long>(lParam),
                         message == kWmUser ? " (no player here: answered 0)" : ""));
    return 0;
  }

 private:
  Printer& printer_;
};

// The two errors the user must act on, printed instead of shown in a box.
class PrintingBoxes final : public ErrorBoxes {
 public:
  explicit PrintingBoxes(Printer& printer) : printer_(printer) {}
  void ShowError(WindowRef, const char* text) override { printer_.Error(text); }

 private:
  Printer& printer_;
};

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, DiagOptions& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    char* end = nullptr;
    if (arg == "--captures" && hasValue) {
      const long value = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value < 1) {
        error = "--captures needs a whole number of at least 1";
        return false;
      }
      options.captures = static_cast<int>(value);
    } else if (arg == "--seconds" && hasValue) {
      const double value = std::strtod(args[++i].c_str(), &end);
      if (*end != '\0' || !(value > 0)) {
        error = "--seconds needs a number above 0";
        return false;
      }
      options.seconds = value;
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
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ICreateDevEnum,
                              reinterpret_cast<void**>(deviceEnumerator.GetAddressOf())))) {
    problem = "the system device enumerator cannot be created (is DirectShow installed?)";
    return false;
  }
  ComPtr<IEnumMoniker> monikers;
  if (deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory,
                                              monikers.GetAddressOf(), 0) != S_OK ||
      !monikers) {
    problem = "there is no video input device at all (is the card's driver installed?)";
    return false;
  }
  for (;;) {
    ComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, moniker.GetAddressOf(), &fetched) != S_OK || fetched != 1 || !moniker) {
      break;
    }
    VideoInput device;
    ComPtr<IPropertyBag> bag;
    UniqueVariant name;
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                         reinterpret_cast<void**>(bag.GetAddressOf()))) &&
        bag->Read(L"FriendlyName", name.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      device.hasName = true;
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
  int tuners = 0, lastTuner = 0, nearMiss = 0;
  int unnamed = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const VideoInput& device = devices[i];
    if (!device.hasName) {
      lines.push_back(Format("  %d. (no readable \"FriendlyName\")", number));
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
  lines.push_back(tuners == 1 ? Format("the receiver binds device %d", lastTuner)
                              : Format("%d devices match; the receiver binds the last, device %d",
                                       tuners, lastTuner));
  return lines;
}

std::vector<std::string> DescribeCapture(const EdgeCapture& capture, const FrameReading& reading,
                                         const PressDecision& press) {
  std::vector<std::string> lines;
  const int edges = capture.edgeCount <= kMaxEdges ? capture.edgeCount : kMaxEdges;
  std::string changes = "changes (us):";
  for (int i = 0; i < edges; ++i) {
    changes += " " + std::to_string(
                         Microseconds(capture.edgeTimes[i] - capture.startTime, capture.frequency));
  }
  lines.push_back(changes);
  if (edges == 0) {
    lines.push_back("frame rejected: nothing was recorded");
    return lines;
  }

  if (reading.word) {
    lines.push_back(Format("word 0x%04X address %d command %d -> %s", *reading.word,
                           WordAddress(*reading.word), WordCommand(*reading.word),
                           ActionText(*reading.word)));
  } else if (reading.gapTooLong || reading.spanTooLong) {
    DescribeDropped(capture, reading, lines);
  } else {
    std::string rejected = "frame rejected: no reading gave a confirmed word";
    if (edges == 1) rejected += " (the line did not change after the first read)";
    if (edges == kMaxEdges) rejected += " (the window filled up with 64 changes: a noisy line?)";
    lines.push_back(rejected);
  }
  const std::string pressLine = DescribePress(press);
  if (!pressLine.empty()) lines.push_back(pressLine);
  lines.push_back(std::string(kFirstReading) + ": " +
                  DescribeOutcome(reading.fixed, capture.frequency));
  if (reading.fitted.fault != ReadingFault::NotTried) {
    lines.push_back(std::string(kSecondReading) + ": " +
                    DescribeOutcome(reading.fitted, capture.frequency));
  }
  lines.push_back(DescribeClock(reading, capture.frequency));
  return lines;
}

int Diagnostic::Run(const DiagOptions& options) {
  {
    // COM for the listing, joined and left as the worker does.
    Win32ComApartment com;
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
    parts.listener = std::make_shared<PrintingListener>(printer);
  } catch (...) {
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
  const auto limitMs = static_cast<ULONGLONG>(options.seconds * 1000);
  bool stopAsked = false;
  while (!thread->Finished()) {
    const bool limitReached = (options.captures > 0 && captures_.load() >= options.captures) ||
                              (options.seconds > 0 && GetTickCount64() - begin >= limitMs);
    if (!stopAsked && (stopRequested_.load() || limitReached)) {
      thread->Terminate();
      stopAsked = true;
    }
    Sleep(10);
  }
  const std::string failure = thread->FatalError();
  const std::int32_t failureCode = thread->FailureCode();
  thread.reset();

  if (!failure.empty()) {
    sink_("the receiver stopped: " + failure + DescribeResultCode(failureCode));
    return 1;
  }
  if (printer.ErrorShown()) return 1;
  sink_(Format("stopped after %d capture%s", captures_.load(), captures_.load() == 1 ? "" : "s"));
  return 0;
}

}  // namespace kestrix::diag
