// The signal diagnostic under Wine against the simulated card: frames as the diagnostic reports
// them (in this process, where the card plays them), the device listing and the exit status of
// the real kestrix_diag.exe (a child process; the card's devices live in the registry), and its
// command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DiagOnSimCard.h"
#include "MessagePump.h"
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
  const auto ideal = IdealChanges(c.word, true);

  // The capture of a frame the receiver read in full; frames the busy machine lost are sent again.
  const auto report = run.Send(c.word, true);
  ASSERT_TRUE(report) << "no frame read in full after " << run.Resent() << " sent again\n"
                      << Join(run.Lines());
  EXPECT_EQ(run.ReceiverLosses(), 0) << "frames read in full that brought no capture";
  std::printf("frames sent again: %d\n", run.Resent());
  ASSERT_FALSE(report->empty());
  EXPECT_EQ(std::vector<std::string>(report->begin() + 1, report->end()), c.expected)
      << Join(run.Lines());
  // Changes are microseconds from the start of cell 0, the anchor first. Each is recorded late by
  // no more than the longest gap between the reads, and so is the anchor (the first burst's end).
  const double slackUs = run.LastFrame().longestGapUs + 2;
  const auto changes = ParseChanges(report->front());
  ASSERT_FALSE(changes.empty()) << report->front();
  EXPECT_EQ(changes.front(), 0);
  if (c.burstStretchUs == 0) {
    EXPECT_TRUE(NearIdeal(changes, ideal, slackUs)) << report->front() << " slack " << slackUs;
  } else {
    // Longer bursts: the anchor moves with the first burst's end, the next burst starts that much
    // earlier relative to it.
    ASSERT_GE(changes.size(), 3u) << report->front();
    EXPECT_NEAR(changes[1], 1778, slackUs);
    EXPECT_NEAR(changes[2], ideal[2] - c.burstStretchUs, slackUs);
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
  // Every capture counts here, whatever the machine made of its frame; a third frame then comes
  // while the run is stopping or stopped, and must not be reported.
  int frames = 0;
  for (; frames < DiagOnSimCard::kMaxFrames && run.Captures() < 2; ++frames) {
    const int before = run.Captures();
    SimCard_SendWord(frames % 2 ? 0x0412 : 0x0812, frames % 2 != 0, 5.0);
    simhost::PumpUntil([&] { return run.Captures() > before || SimCard_WaitPlayback(0); },
                       std::chrono::seconds(2));
    SimCard_WaitPlayback(1000);
  }
  ASSERT_EQ(run.Captures(), 2) << "after " << frames << " frames";
  SimCard_SendWord(0x0812, true, 5.0);
  SimCard_WaitPlayback(1000);
  EXPECT_EQ(run.Stop(), 0);
  const auto lines = run.Lines();
  EXPECT_TRUE(Contains(lines, "stopped after 2 captures")) << Join(lines);
  EXPECT_FALSE(Contains(lines, "capture 3:")) << Join(lines);
}

// --- the real program, as a child process ---

struct ProgramResult {
  DWORD status = 0;
  bool ended = false;  // by itself, within the time given; otherwise it was terminated
  double seconds = 0;  // from its start to its end (or to the time-out)
  std::vector<std::string> lines;
};

std::string ProgramPath() { return simhost::BesideThisProgram("kestrix_diag.exe"); }

// Runs kestrix_diag.exe with `arguments`, collecting its output lines and exit status. A program
// that has not ended after `limit` is terminated: the output is read on a thread of its own, so a
// program that hangs cannot hang the test.
ProgramResult RunProgram(const std::string& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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
  const auto begin = std::chrono::steady_clock::now();
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    throw std::runtime_error("cannot start " + command);
  }
  // The pipe ends when the program (and anything that inherited its end) has gone.
  std::string output;
  std::thread reader([&] {
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
      output.append(buffer, got);
  });
  ProgramResult result;
  result.ended =
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!result.ended) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  reader.join();
  CloseHandle(readEnd);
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
  // --seconds 1 ends the run after a second, however the receiver fares; the rest is Wine's start.
  ASSERT_TRUE(result.ended) << "still running after 30 s\n" << Join(result.lines);
  std::printf("kestrix_diag.exe --seconds 1 took %.1f s\n", result.seconds);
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
