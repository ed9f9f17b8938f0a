// The signal diagnostic under Wine against the simulated card: frames as the diagnostic reports
// them (in this process, where the card plays them), the device listing and the exit status of
// the real kestrix_diag.exe (a child process; the card's devices live in the registry), and its
// command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiagOnSimCard.h"
#include "Rc5Encoder.h"
#include "SimCard.h"
#include "ThisProgram.h"

namespace kestrix::diag {
namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The microsecond values of a "changes (us): ..." line.
std::vector<double> ParseChanges(const std::string& line) {
  std::vector<double> values;
  const std::string prefix = "changes (us):";
  if (line.rfind(prefix, 0) != 0) return values;
  std::istringstream in(line.substr(prefix.size()));
  double value = 0;
  while (in >> value) values.push_back(value);
  return values;
}

// --- frames through the card, reported by the diagnostic in this process ---

struct FrameCase {
  const char* name;
  unsigned short word;
  double burstStretchUs;
  std::vector<std::string> expected;  // after the changes line, in order
};

const FrameCase kFrameCases[] = {
    {"VolumeUp",
     0x0212,
     0,
     {"word 0x0212 address 8 command 16 -> volume up", "sends WM_COMMAND 40058/0"}},
    // No player answers the playing-state query, so play/pause plays.
    {"PlayPause",
     0x2712,
     0,
     {"word 0x2712 address 8 command 57 -> play or pause",
      "sends WM_USER 0/104 (no player here: answered 0)", "sends WM_COMMAND 40045/0"}},
    {"OutsideTheTable", 0x3F12, 0, {"word 0x3F12 address 8 command 63 -> not a key"}},
    // Bursts 600 us too long: the first burst's end anchors the frame 600 us late, and the second
    // start bit's burst, stretched into the toggle cell, covers both samples of cell 1.
    {"StretchedBursts", 0x0212, 600, {"frame rejected: bit 1: burst in both halves"}},
};

class DiagFrames : public ::testing::TestWithParam<FrameCase> {};

// The changes of a clean frame as the capture should report them: it starts inside the first
// burst, whose end is the first real change, one bit period after the start of cell 0.
std::vector<double> IdealChanges(unsigned short word, bool toggle) {
  const auto ideal = rc5::LineChanges(rc5::BitsForWord(word, toggle));
  std::vector<double> changes{0};
  const double shift = ideal[1] * 1e6 - 1778;
  for (size_t i = 1; i < ideal.size(); ++i) changes.push_back(ideal[i] * 1e6 - shift);
  return changes;
}

// Whether each change is within `slack` microseconds of the ideal.
bool NearIdeal(const std::vector<double>& changes, const std::vector<double>& ideal, double slack) {
  if (changes.size() != ideal.size()) return false;
  for (size_t i = 0; i < ideal.size(); ++i) {
    if (std::fabs(changes[i] - ideal[i]) > slack) return false;
  }
  return true;
}

TEST_P(DiagFrames, ReportsTheFrameAsDecoded) {
  const FrameCase& c = GetParam();
  SimTuner tuner;
  const SimCardDistortion distortion{0, 0, c.burstStretchUs};
  SimCard_SetDistortion(&distortion);
  DiagOnSimCard run;
  const bool clean = c.burstStretchUs == 0;
  const auto ideal = IdealChanges(c.word, true);
  constexpr double kSlackUs = 150;

  // A frame that a busy machine garbled (the capture's busy-poll preempted, so changes are late or
  // missing) is sent again, as a person would press again.
  std::optional<std::vector<std::string>> report;
  for (int attempt = 0; attempt < 60; ++attempt) {
    report = run.Send(c.word, true);
    ASSERT_TRUE(report) << "no capture after 10 frames\n" << Join(run.Lines());
    ASSERT_FALSE(report->empty());
    if (!clean) {
      ASSERT_EQ(report->back().rfind("frame rejected", 0), 0u) << "a stretched frame decoded";
    }
    const auto changes = ParseChanges(report->front());
    const bool timed = clean ? NearIdeal(changes, ideal, kSlackUs)
                             : changes.size() >= 3 && std::fabs(changes[1] - 1778) <= kSlackUs &&
                                   std::fabs(changes[2] - (ideal[2] - 600)) <= kSlackUs;
    if (timed && std::vector<std::string>(report->begin() + 1, report->end()) == c.expected) break;
  }
  EXPECT_EQ(std::vector<std::string>(report->begin() + 1, report->end()), c.expected)
      << Join(run.Lines());
  // Changes are microseconds from the start of cell 0, the anchor first.
  const auto changes = ParseChanges(report->front());
  ASSERT_FALSE(changes.empty()) << report->front();
  EXPECT_EQ(changes.front(), 0);
  if (clean) {
    EXPECT_TRUE(NearIdeal(changes, ideal, kSlackUs)) << report->front();
  } else {
    // 600 us longer bursts: the anchor moves with the first burst's end, the next burst starts
    // 600 us earlier relative to it.
    ASSERT_GE(changes.size(), 3u) << report->front();
    EXPECT_NEAR(changes[1], 1778, kSlackUs);
    EXPECT_NEAR(changes[2], ideal[2] - 600, kSlackUs);
  }
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_EQ(run.Lines().back().rfind("stopped after ", 0), 0u) << Join(run.Lines());
}

INSTANTIATE_TEST_SUITE_P(Diag, DiagFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiagRun, StopsAfterTheRequestedNumberOfCaptures) {
  SimTuner tuner;
  DiagOptions options;
  options.captures = 2;
  DiagOnSimCard run(options);
  ASSERT_TRUE(run.Send(0x0812, true));
  ASSERT_TRUE(run.Send(0x0412, false));
  EXPECT_EQ(run.Stop(), 0);
  const auto lines = run.Lines();
  EXPECT_TRUE(Contains(lines, "stopped after 2 captures")) << Join(lines);
  EXPECT_FALSE(Contains(lines, "capture 3:")) << Join(lines);
}

// --- the real program, as a child process ---

struct ProgramResult {
  DWORD status = 0;
  std::vector<std::string> lines;
};

std::string ProgramPath() { return simhost::BesideThisProgram("kestrix_diag.exe"); }

// Runs kestrix_diag.exe with `arguments`, collecting its output lines and exit status.
ProgramResult RunProgram(const std::string& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::string command = "\"" + ProgramPath() + "\" " + arguments;
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    throw std::runtime_error("cannot start " + command);
  }
  std::string output;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, got);
  CloseHandle(readEnd);
  ProgramResult result;
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
  }
  GetExitCodeProcess(process.hProcess, &result.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.lines.push_back(line);
  }
  return result;
}

struct DeviceCase {
  const char* name;
  std::vector<SimCardDevice> devices;
  DWORD status;
  std::vector<std::string> expected;  // lines that must appear
};

const DeviceCase kDeviceCases[] = {
    {"NoDevice",
     {},
     1,
     {"video input devices:",
      "  none: there is no video input device at all (is the card's driver installed?)",
      "error: Can't find the tv tuner card."}},
    {"OnlyOtherDevices",
     {{"USB Camera", 1}, {"713x bda analog capture", 2}},
     1,
     {"  1. \"USB Camera\"",
      "  2. \"713x bda analog capture\"  (differs from the tuner's name in letter case only)",
      "none of the 2 devices is named exactly \"713x BDA Analog Capture\" (device 2 differs in "
      "letter case; case matters)",
      "error: '713x BDA Analog Capture' card couln't be found."}},
    {"TunerAmongOthers",
     {{"USB Camera", 1}, {SIMCARD_TUNER_NAME, 0}},
     0,
     {"  1. \"USB Camera\"", "  2. \"713x BDA Analog Capture\"  <- the tuner",
      "the receiver binds device 2", "stopped after 0 captures"}},
    {"TwoTuners",
     {{SIMCARD_TUNER_NAME, 0}, {SIMCARD_TUNER_NAME, 1}},
     0,
     {"2 devices match; the receiver binds the last, device 2", "stopped after 0 captures"}},
    {"UnnamedDeviceFirst",
     {{nullptr, 1}, {SIMCARD_TUNER_NAME, 0}},
     1,
     {"  1. (no readable \"FriendlyName\")",
      "device 1 has no readable name: the receiver stops there (\"IPropertyBag->Read failed\")",
      "the receiver stopped: IPropertyBag->Read failed"}},
};

class DiagDevices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DiagDevices, ListsThemAndSaysWhatTheReceiverDoes) {
  const DeviceCase& c = GetParam();
  SimCard_ResetSettings();
  ASSERT_EQ(SimCard_SetDevices(c.devices.data(), static_cast<int>(c.devices.size())), S_OK);
  const ProgramResult result = RunProgram("--seconds 1");
  SimCard_ClearDevices();
  EXPECT_EQ(result.status, c.status) << Join(result.lines);
  for (const auto& line : c.expected) {
    EXPECT_TRUE(Contains(result.lines, line)) << "missing: " << line << "\n" << Join(result.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Diag, DiagDevices, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the command line ---

struct OptionCase {
  std::vector<std::string> args;
  bool ok;
  int captures;
  double seconds;
};

TEST(DiagOptions, AcceptsOnlyPositiveLimits) {
  const OptionCase cases[] = {
      {{}, true, 0, 0},
      {{"--captures", "3"}, true, 3, 0},
      {{"--seconds", "2.5", "--captures", "1"}, true, 1, 2.5},
      {{"--captures", "0"}, false, 0, 0},
      {{"--captures", "x"}, false, 0, 0},
      {{"--seconds", "-1"}, false, 0, 0},
      {{"--seconds"}, false, 0, 0},
      {{"--verbose"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    DiagOptions options;
    std::string error;
    const bool ok = ParseOptions(c.args, options, error);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(ok, c.ok) << shown;
    if (ok) {
      EXPECT_EQ(options.captures, c.captures) << shown;
      EXPECT_EQ(options.seconds, c.seconds) << shown;
    } else {
      EXPECT_FALSE(error.empty()) << shown;
    }
  }
  EXPECT_EQ(RunProgram("--bogus").status, 2u);
}

}  // namespace
}  // namespace kestrix::diag
