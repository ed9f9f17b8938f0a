// The signal diagnostic under Wine against the simulated card: frames as the diagnostic reports
// them and the failures that end a run, with the result the card gave (in this process, where the
// card plays them), the device listing and the exit status of the real kestrix_diag.exe (a child
// process; the card's devices live in the registry), and its command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DiagOnSimCard.h"
#include "Handles.h"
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

// The level (1: burst) at t microseconds, from a capture's changes (level 0 before the first).
int LevelAt(const std::vector<double>& changes, double t) {
  return static_cast<int>(
      std::count_if(changes.begin(), changes.end(), [t](double change) { return change <= t; }) %
      2);
}

// --- frames through the card, reported by the diagnostic in this process ---

// A report line given literally, as a pattern.
std::string Literal(const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(line, special, R"(\$&)");
}

const std::string kReadByFirst = Literal("first reading (standard clock): read and confirmed");
const std::string kReadBySecond =
    Literal("second reading (the remote's own clock): read and confirmed");
// At the standard clock a remote 5 % off reads a bad cell, or a word the capture does not confirm.
const std::string kFirstFails =
    R"(first reading \(standard clock\): (bit \d+: (burst in both halves|no burst in either half)|)"
    R"(word 0x[0-9A-F]{4} \(.*\) not confirmed: .*))";
// Every frame sent on its own is a new press: its toggle bit is the opposite of the last frame's.
const std::string kNewPress = Literal("new press");
// The clock line's form; ClockMatches checks its figures against the case's clock.
const std::string kClockLine = R"(remote clock [-+]\d+\.\d % \(bit period \d\.\d{3} ms\))";

struct FrameCase {
  const char* name;
  unsigned short word;
  SimCardDistortion distortion;
  std::vector<std::string> expected;  // patterns of the lines after the changes, in order
  // A frame of this word starts 13 bit periods after the first, so that its first burst (in the
  // second half of its cell 0) joins the first frame's cell 13 burst into one over the whole cell.
  std::optional<unsigned short> overlapping = std::nullopt;
};

const FrameCase kFrameCases[] = {
    {"VolumeUp",
     0x0212,
     {0, 0, 0},
     {Literal("word 0x0212 address 8 command 16 -> volume up"), kNewPress, kReadByFirst, kClockLine,
      Literal("sends WM_COMMAND 40058/0")}},
    // No player answers the playing-state query, so play/pause plays.
    {"PlayPause",
     0x2712,
     {0, 0, 0},
     {Literal("word 0x2712 address 8 command 57 -> play or pause"), kNewPress, kReadByFirst,
      kClockLine, Literal("sends WM_USER 0/104 (no player here: answered 0)"),
      Literal("sends WM_COMMAND 40045/0")}},
    {"OutsideTheTable",
     0x3F12,
     {0, 0, 0},
     {Literal("word 0x3F12 address 8 command 63 -> not a key"),
      Literal("not a key: ends any press under way, nothing sent"), kReadByFirst, kClockLine}},
    // Bursts 600 us too long: the first burst's end anchors the standard sampling 600 us late,
    // and the second start bit's burst, stretched into the toggle cell, covers both samples of
    // cell 1. The second reading fits the lengthening and places its cells by it.
    {"StretchedBursts",
     0x0212,
     {0, 0, 600},
     {Literal("word 0x0212 address 8 command 16 -> volume up"), kNewPress,
      Literal("first reading (standard clock): bit 1: burst in both halves"), kReadBySecond,
      kClockLine, Literal("sends WM_COMMAND 40058/0")}},
    // Real remotes with a 455 kHz resonator run about 5 % fast; slow ones exist too.
    {"FastRemote",
     0x0212,
     {-0.05, 0, 0},
     {Literal("word 0x0212 address 8 command 16 -> volume up"), kNewPress, kFirstFails,
      kReadBySecond, kClockLine, Literal("sends WM_COMMAND 40058/0")}},
    {"SlowRemote",
     0x0612,
     {+0.05, 0, 0},
     {Literal("word 0x0612 address 8 command 24 -> volume down"), kNewPress, kFirstFails,
      kReadBySecond, kClockLine, Literal("sends WM_COMMAND 40059/0")}},
    // Cell 13 of volume up (a 0: burst in its first half) is covered by one burst from its start
    // to its end, the first burst of another frame joining it; every other cell is clean. No
    // reading may make a word of it.
    {"BurstOverAWholeCell",
     0x0212,
     {0, 0, 0},
     {Literal("frame rejected: no reading gave a confirmed word"),
      Literal("first reading (standard clock): bit 13: burst in both halves"),
      Literal("second reading (the remote's own clock): bit 13: burst in both halves"), kClockLine},
     0x3F12},
};

class DiagFrames : public ::testing::TestWithParam<FrameCase> {};

// The changes of a frame as the capture should report them: it starts inside the first burst,
// whose end is the first real change, one standard bit period (1778 us, the test's own figure for
// the receiver's anchor) after the anchor (0). The frame is the remote's, at its bit period.
// Bursts are lengthened as the card does it; an overlapping frame's bursts join the first's.
std::vector<double> IdealChanges(const FrameCase& c, bool toggle) {
  const double period = rc5::kBitPeriodSeconds * 1e6 * (1 + c.distortion.clockError);
  std::vector<std::pair<double, double>> bursts;
  const auto addFrame = [&](unsigned short word, double start) {
    const auto line = rc5::LineChanges(rc5::BitsForWord(word, toggle), period * 1e-6);
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const double from = start + line[i] * 1e6, to = start + line[i + 1] * 1e6;
      // Touching bursts join (the half microsecond absorbs rounding).
      if (!bursts.empty() && from <= bursts.back().second + 0.5) {
        bursts.back().second = std::max(bursts.back().second, to + c.distortion.burstStretchUs);
      } else {
        bursts.push_back({from, to + c.distortion.burstStretchUs});
      }
    }
  };
  addFrame(c.word, 0);
  if (c.overlapping) addFrame(*c.overlapping, 13 * period);
  std::vector<double> changes{0};
  const double shift = bursts.front().second - 1778;
  for (size_t i = 0; i < bursts.size(); ++i) {
    if (i > 0) changes.push_back(bursts[i].first - shift);
    changes.push_back(bursts[i].second - shift);
  }
  return changes;
}

// Whether each change is within `slack` microseconds of the ideal. The window closes about 25 ms
// after the receiver wakes: changes past 25.5 ms may or may not have been recorded. Ideal changes
// from `comparedUntil` on are only counted, not compared.
bool NearIdeal(const std::vector<double>& changes, const std::vector<double>& ideal, double slack,
               double comparedUntil) {
  const auto inWindow =
      std::count_if(ideal.begin(), ideal.end(), [](double t) { return t < 25500; });
  if (changes.size() < static_cast<size_t>(inWindow) || changes.size() > ideal.size()) return false;
  for (size_t i = 0; i < changes.size() && ideal[i] < comparedUntil; ++i) {
    if (std::fabs(changes[i] - ideal[i]) > slack) return false;
  }
  return true;
}

// Whether the clock line reports the remote's clock (within half a percent) and a bit period
// that agrees with it.
bool ClockMatches(const std::string& line, double clockError) {
  double percent = 0, periodMs = 0;
  if (std::sscanf(line.c_str(), "remote clock %lf %% (bit period %lf ms)", &percent, &periodMs) !=
      2) {
    return false;
  }
  return std::fabs(percent - clockError * 100) <= 0.5 &&
         std::fabs(periodMs - 1.778 * (1 + percent / 100)) <= 0.002;
}

// The report's lines after the changes, against the case's patterns and clock.
bool ReportMatches(const std::vector<std::string>& report, const FrameCase& c) {
  if (report.size() != c.expected.size() + 1) return false;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    if (!std::regex_match(report[i + 1], std::regex(c.expected[i]))) return false;
    if (c.expected[i] == kClockLine && !ClockMatches(report[i + 1], c.distortion.clockError)) {
      return false;
    }
  }
  return true;
}

TEST_P(DiagFrames, ReportsTheWorkersDecision) {
  const FrameCase& c = GetParam();
  SimTuner tuner;
  SimCard_SetDistortion(&c.distortion);
  DiagOnSimCard run;
  // The overlapping frame is scheduled by a call of its own right after Send has scheduled the
  // first, 13 bit periods after the first's tick: its changes (from cell 13 on) are placed only as
  // well as the time between the two calls allows, and are not compared.
  const double comparedUntil = c.overlapping ? 13.5 * 1778 : 1e9;

  // The capture of a frame the receiver read in full; frames the busy machine lost are sent again.
  // Send sends its own frame again on its own: the overlapping one is scheduled again until a
  // capture shows the two joined (both samples of cell 13 in a burst).
  constexpr int kOverlapTries = 5;
  std::optional<std::vector<std::string>> report;
  bool joined = false;
  const auto scheduleOverlapping = [&](LONGLONG tick) {
    const double startMs = static_cast<double>(tick - simhost::CounterNow()) * 1000.0 /
                               static_cast<double>(simhost::CounterFrequency()) +
                           13 * rc5::kBitPeriodSeconds * 1000 * (1 + c.distortion.clockError);
    if (startMs > 0) SimCard_SendWord(*c.overlapping, run.LastToggle(), startMs);
  };
  for (int tries = 0; tries < (c.overlapping ? kOverlapTries : 1) && !joined; ++tries) {
    report = c.overlapping ? run.Send(c.word, scheduleOverlapping) : run.Send(c.word);
    ASSERT_TRUE(report) << "no frame read in full after " << run.Resent() << " sent again\n"
                        << Join(run.Lines());
    const auto changes = ParseChanges(report->front());
    joined = !c.overlapping || (LevelAt(changes, 13 * 1778 + 444.5) == 1 &&
                                LevelAt(changes, 13 * 1778 + 1333.5) == 1);
  }
  ASSERT_TRUE(joined) << "the two frames never joined in " << kOverlapTries << " tries\n"
                      << Join(run.Lines());
  EXPECT_EQ(run.ReceiverLosses(), 0) << "frames read in full that brought no capture";
  std::printf("frames sent again: %d\n", run.Resent());
  ASSERT_GE(report->size(), 2u);
  EXPECT_TRUE(ReportMatches(*report, c)) << Join(run.Lines());
  // Changes are microseconds from the start of cell 0, the anchor first. Each is recorded late by
  // less than the card's longest gap bound (it came after one read's sample and was stamped before
  // the sample of the read after the next), and so is the anchor (the first burst's end).
  const double slackUs = run.LastFrame().longestGapUs + 2;
  const auto ideal = IdealChanges(c, run.LastToggle());
  const auto changes = ParseChanges(report->front());
  ASSERT_FALSE(changes.empty()) << report->front();
  EXPECT_EQ(changes.front(), 0);
  EXPECT_TRUE(NearIdeal(changes, ideal, slackUs, comparedUntil))
      << report->front() << " slack " << slackUs;
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_EQ(run.Lines().back().rfind("stopped after ", 0), 0u) << Join(run.Lines());
}

INSTANTIATE_TEST_SUITE_P(Diag, DiagFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- presses: what the worker did with each frame of a key pressed or held ---

// The press lines give times to the hundredth of a second: "held 0.34 s".
const std::string kHeld = R"(held (\d\.\d\d) s: )";

const std::string kVolumeUpWord = "word 0x0212 address 8 command 16 -> volume up";
const std::string kNextWord = "word 0x0812 address 8 command 4 -> next entry";
const std::string kPlayPauseWord = "word 0x2712 address 8 command 57 -> play or pause";
const std::vector<std::string> kVolumeUpSends = {"sends WM_COMMAND 40058/0"};
// No player answers: the playlist is at position 0 of 0 entries, so next moves nothing.
const std::vector<std::string> kNextSends = {"sends WM_USER 0/125 (no player here: answered 0)",
                                             "sends WM_USER 0/124 (no player here: answered 0)"};
const std::vector<std::string> kPlayPauseSends = {
    "sends WM_USER 0/104 (no player here: answered 0)", "sends WM_COMMAND 40045/0"};

struct PressFrame {
  DiagOnSimCard::SequenceFrame frame;
  std::string wordLine;
  std::string pressLine;  // a pattern; a time in it (kHeld) is the frame's, from the press's first
  std::vector<std::string> sends;
};

struct PressCase {
  const char* name;
  std::vector<PressFrame> frames;
};

// Volume repeats from 3.5 repeat periods (0.398 s) after the press's first frame. A held key
// survives one lost frame: its frames here are the first, third and fifth of a hold (which also
// keeps the sending short on a busy machine), and the fifth, at 0.455 s, acts again. Next acts
// once per press. A word outside the keymap ends the press, so the same key with the same toggle
// bit right after it is a new press; so is a frame whose toggle bit is flipped.
const PressCase kPressCases[] = {
    {"HeldVolumeRepeatsAfterTheDelay",
     {{{0x0212, false, 0}, kVolumeUpWord, Literal("new press"), kVolumeUpSends},
      {{0x0212, false, 2},
       kVolumeUpWord,
       kHeld + Literal("volume up repeats from 0.40 s, not sent"),
       {}},
      {{0x0212, false, 4}, kVolumeUpWord, kHeld + Literal("sent again"), kVolumeUpSends}}},
    {"HeldNextActsOnce",
     {{{0x0812, false, 0}, kNextWord, Literal("new press"), kNextSends},
      {{0x0812, false, 1},
       kNextWord,
       kHeld + Literal("next entry acts once per press, not sent"),
       {}}}},
    {"AWordOutsideTheKeymapEndsThePress",
     {{{0x0812, false, 0}, kNextWord, Literal("new press"), kNextSends},
      {{0x3F12, false, 1},
       "word 0x3F12 address 8 command 63 -> not a key",
       Literal("not a key: ends any press under way, nothing sent"),
       {}},
      {{0x0812, false, 2}, kNextWord, Literal("new press"), kNextSends}}},
    {"AFlippedToggleIsANewPress",
     {{{0x2712, false, 0}, kPlayPauseWord, Literal("new press"), kPlayPauseSends},
      {{0x2712, true, 1}, kPlayPauseWord, Literal("new press"), kPlayPauseSends}}},
};

class DiagPresses : public ::testing::TestWithParam<PressCase> {};

// Whether a frame's report has its word, its press line (with the frame's time since the press's
// first frame, to the hundredth of a second and the reading's few microseconds) and its sends.
bool PressReportMatches(const std::vector<std::string>& report, const PressFrame& expected) {
  if (report.size() < 3 || report[1] != expected.wordLine) return false;
  std::smatch match;
  if (!std::regex_match(report[2], match, std::regex(expected.pressLine))) return false;
  if (match.size() > 1) {
    const double held = std::stod(match[1].str());
    if (std::fabs(held - expected.frame.period * rc5::kRepeatSeconds) > 0.006) return false;
  }
  std::vector<std::string> sends;
  for (const auto& line : report) {
    if (line.rfind("sends ", 0) == 0) sends.push_back(line);
  }
  return sends == expected.sends;
}

TEST_P(DiagPresses, SaysWhatTheWorkerDidWithEachFrame) {
  const PressCase& c = GetParam();
  SimTuner tuner;
  DiagOnSimCard run;
  std::vector<DiagOnSimCard::SequenceFrame> frames;
  for (const PressFrame& frame : c.frames) frames.push_back(frame.frame);
  // Sent again until every frame was read in full: a frame the machine lost changes what the
  // worker makes of the frames after it.
  const auto reports = run.SendSequence(frames);
  ASSERT_TRUE(reports) << "no sending read in full after " << run.Resent() << " sent again\n"
                       << Join(run.Lines());
  EXPECT_EQ(run.ReceiverLosses(), 0) << "sendings read in full that brought too few captures";
  std::printf("sequences sent again: %d\n", run.Resent());
  ASSERT_EQ(reports->size(), c.frames.size());
  for (size_t i = 0; i < c.frames.size(); ++i) {
    EXPECT_TRUE(PressReportMatches((*reports)[i], c.frames[i]))
        << "frame " << i + 1 << ":\n"
        << Join((*reports)[i]) << "expected " << c.frames[i].wordLine << " / "
        << c.frames[i].pressLine;
  }
  EXPECT_EQ(run.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Diag, DiagPresses, ::testing::ValuesIn(kPressCases),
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

// --- internal failures of the receiver, printed with the result the card gave ---

struct FailureCase {
  const char* name;
  std::function<void()> fault;  // set on the card before the run starts
  std::string last;             // the run's last line
};

const FailureCase kFailureCases[] = {
    // A stuck line makes every wait see activity, so the run reaches its first line read.
    {"LineReadFails",
     [] {
       SimCard_StickLine(0);
       SimCard_FailGets(0, SIMCARD_FOREVER, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
     },
     "the receiver stopped: KsProp.Get didn't return 0 (HRESULT 0x8007001F)"},
    // Only S_OK passes a checked call: a success code ends the run too, and is printed as it is.
    {"LineReadAnswersFalse",
     [] {
       SimCard_StickLine(0);
       SimCard_FailGets(0, SIMCARD_FOREVER, S_FALSE);
     },
     "the receiver stopped: KsProp.Get didn't return 0 (HRESULT 0x00000001)"},
    {"KsControlRefused", [] { SimCard_FailQueryInterface(SIMCARD_IFACE_KSCONTROL, E_NOINTERFACE); },
     "the receiver stopped: QueryInterface(IKsControl,pControl) (HRESULT 0x80004002)"},
    // The query for the property interface is not examined; the read that needs it then fails
    // with no call's result behind it.
    {"NoPropertyInterface",
     [] {
       SimCard_FailQueryInterface(SIMCARD_IFACE_KSPROPERTYSET, E_NOINTERFACE);
       SimCard_StickLine(0);
     },
     "the receiver stopped: KsProp.Get didn't return 0"},
};

class DiagFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DiagFailures, PrintsTheTextAndTheResultThatEndedTheRun) {
  const FailureCase& c = GetParam();
  SimTuner tuner;
  c.fault();
  DiagOnSimCard run;
  EXPECT_EQ(run.Stop(), 1);
  const auto lines = run.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), c.last) << Join(lines);
}

INSTANTIATE_TEST_SUITE_P(Diag, DiagFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the real program, as a child process ---

struct ProgramResult {
  DWORD status = 0;
  bool ended = false;               // by itself, within the time given; otherwise it was terminated
  double seconds = 0;               // from its start to its end (or to the time-out)
  std::vector<std::string> lines;   // standard output
  std::vector<std::string> errors;  // standard error
};

std::string ProgramPath() { return simhost::BesideThisProgram("kestrix_diag.exe"); }

// Text lines, with the console's "\r\n" ends taken off.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A pipe whose write end a child inherits and whose read end is drained on a thread of its own,
// so that a child that writes much or hangs cannot hang the test.
class OutputPipe {
 public:
  OutputPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe");
    readEnd_.reset(readEnd);
    writeEnd_.reset(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  }
  ~OutputPipe() { Text(); }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  HANDLE WriteEnd() const { return writeEnd_.get(); }
  // Once the child has started (or failed to): our write end goes, and the reading begins. The
  // pipe ends when the child (and anything that inherited its end) has gone.
  void Drain() {
    writeEnd_.reset();
    reader_ = std::thread([this] {
      char buffer[512];
      DWORD got = 0;
      while (ReadFile(readEnd_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        text_.append(buffer, got);
    });
  }
  // Everything written, once the pipe has ended.
  const std::string& Text() {
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  UniqueHandle readEnd_, writeEnd_;
  std::thread reader_;
  std::string text_;
};

// Runs kestrix_diag.exe with `arguments`, collecting its output and error lines and its exit
// status. A program that has not ended after `limit` is terminated.
ProgramResult RunProgram(const std::string& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  OutputPipe output, errors;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.WriteEnd();
  startup.hStdError = errors.WriteEnd();
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::string command = "\"" + ProgramPath() + "\" " + arguments;
  const auto begin = std::chrono::steady_clock::now();
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  output.Drain();
  errors.Drain();
  if (!started) throw std::runtime_error("cannot start " + command);
  const UniqueHandle processHandle(process.hProcess), threadHandle(process.hThread);
  ProgramResult result;
  result.ended =
      WaitForSingleObject(processHandle.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!result.ended) {
    TerminateProcess(processHandle.get(), 99);
    WaitForSingleObject(processHandle.get(), INFINITE);
  }
  result.lines = SplitLines(output.Text());
  result.errors = SplitLines(errors.Text());
  GetExitCodeProcess(processHandle.get(), &result.status);
  return result;
}

struct DeviceCase {
  const char* name;
  std::vector<SimCardDevice> devices;
  DWORD status;
  std::vector<std::string> expected;  // lines that must appear
  // Lines that must appear, given by their start: the result of a platform call that failed
  // follows it, and is the platform's to choose.
  std::vector<std::string> expectedStarts = {};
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
      "device 1 has no readable name: the receiver stops there (\"IPropertyBag->Read failed\")"},
     {"the receiver stopped: IPropertyBag->Read failed (HRESULT 0x"}},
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
  EXPECT_EQ(result.status, c.status) << Join(result.lines) << Join(result.errors);
  for (const auto& line : c.expected) {
    EXPECT_TRUE(Contains(result.lines, line)) << "missing: " << line << "\n" << Join(result.lines);
  }
  for (const auto& start : c.expectedStarts) {
    EXPECT_TRUE(std::any_of(result.lines.begin(), result.lines.end(),
                            [&](const std::string& line) { return line.rfind(start, 0) == 0; }))
        << "no line starts with: " << start << "\n"
        << Join(result.lines);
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

// A word the worker dropped because the line was not read closely enough: the report says which
// limit the capture broke and by how much (a quarter of the bit period for a gap between reads,
// 3/16 for the span a change could lie in), what the dropped word did to the press under way,
// and still shows what each reading made of the capture. The lines are written out as the user
// guide quotes them, shares included: the expectation, not built from kLongestGap or kLongestSpan.
struct DroppedCase {
  const char* name;
  std::int64_t longestGap;   // ticks of 0.1 us
  std::int64_t longestSpan;  // ticks of 0.1 us
  bool gapTooLong;
  bool spanTooLong;
  PressDecision press;
  std::vector<std::string> expected;  // the lines between the changes and the first reading
};

TEST(DiagCapture, ADroppedWordSaysWhichLimitTheCaptureBroke) {
  PressDecision keptAlive;
  keptAlive.step = PressStep::KeptAlive;
  keptAlive.action = &kVolumeUp;
  keptAlive.heldSeconds = 0.2276;
  const std::string gapLine =
      "frame rejected: the line went unread for 612 us while the frame came in, more than a "
      "quarter of a "
      "bit period (a busy machine)";
  const std::string spanLine =
      "frame rejected: a change could have happened anywhere in 401 us, more than 3/16 of a bit "
      "period (a busy machine)";
  const DroppedCase cases[] = {
      {"Gap", 6123, 3000, true, false, {}, {gapLine}},
      {"Span", 3000, 4012, false, true, {}, {spanLine}},
      {"Both", 6123, 4012, true, true, {}, {gapLine, spanLine}},
      {"KeepsThePressGoing",
       3000,
       4012,
       false,
       true,
       keptAlive,
       {spanLine, "held 0.23 s: keeps the volume up press going, not sent"}},
  };
  for (const DroppedCase& c : cases) {
    EdgeCapture capture;
    capture.frequency = 10000000;
    capture.startTime = 1000000;
    capture.edgeTimes[0] = 1000000;
    capture.edgeTimes[1] = 1017780;
    capture.edgeCount = 2;
    capture.longestGap = c.longestGap;
    capture.longestSpan = c.longestSpan;
    // The first reading confirmed volume up; the worker dropped it.
    FrameReading reading;
    reading.fixed.fault = ReadingFault::None;
    reading.fixed.word = 0x0212;
    reading.dropped = 0x0212;
    reading.gapTooLong = c.gapTooLong;
    reading.spanTooLong = c.spanTooLong;
    const auto lines = DescribeCapture(capture, reading, c.press);
    ASSERT_EQ(lines.size(), c.expected.size() + 3) << c.name << "\n" << Join(lines);
    EXPECT_EQ(lines[0], "changes (us): 0 1778") << c.name;
    const std::vector<std::string> between(lines.begin() + 1, lines.end() - 2);
    EXPECT_EQ(between, c.expected) << c.name;
    EXPECT_EQ(lines[lines.size() - 2].rfind("first reading (standard clock): ", 0), 0u) << c.name;
  }
}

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
      {{"--help"}, true, 0, 0},
      {{"-h", "--captures", "2"}, true, 2, 0},
      {{"--help", "--verbose"}, false, 0, 0},
      {{"--record", "presses.mode2", "--captures", "2"}, true, 2, 0},
      {{"--record"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    DiagOptions options;
    std::string error;
    const bool ok = ParseOptions(c.args, options, error);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(ok, c.ok) << shown;
    if (ok) {
      const bool help = std::find(c.args.begin(), c.args.end(), "--help") != c.args.end() ||
                        std::find(c.args.begin(), c.args.end(), "-h") != c.args.end();
      EXPECT_EQ(options.help, help) << shown;
      EXPECT_EQ(options.captures, c.captures) << shown;
      EXPECT_EQ(options.seconds, c.seconds) << shown;
    } else {
      EXPECT_FALSE(error.empty()) << shown;
    }
  }
}

const std::vector<std::string> kUsageLines = {
    "usage: kestrix_diag [--captures N] [--seconds S] [--record FILE] [--help]",
    "  lists the video input devices, then prints every frame the tuner's remote",
    "  receiver records until Ctrl+C (or N captures, or S seconds)",
    "  --record FILE  also appends every capture to FILE as mode2 text (pulse and",
    "                 space lines in microseconds), which kestrix_replay replays",
    "  --help         prints this text"};

// kUsageLines after `first`.
std::vector<std::string> AfterLine(const std::string& first) {
  std::vector<std::string> lines{first};
  lines.insert(lines.end(), kUsageLines.begin(), kUsageLines.end());
  return lines;
}

struct CommandLineCase {
  const char* name;
  const char* arguments;
  DWORD status;
  std::vector<std::string> output;  // standard output, in full
  std::vector<std::string> errors;  // standard error, in full
};

class DiagCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Help is asked for: the usage on standard output, success, and no run (no device listing). A
// command line it cannot run: the problem and the usage on standard error, status 2.
TEST_P(DiagCommandLine, HelpSucceedsAndABadLineFails) {
  const CommandLineCase& c = GetParam();
  const ProgramResult result = RunProgram(c.arguments);
  ASSERT_TRUE(result.ended) << "still running after 30 s\n" << Join(result.lines);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.lines, c.output);
  EXPECT_EQ(result.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Diag, DiagCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", "--help", 0, kUsageLines, {}},
        CommandLineCase{"ShortHelp", "-h", 0, kUsageLines, {}},
        CommandLineCase{"UnknownArgument",
                        "--bogus",
                        2,
                        {},
                        AfterLine("kestrix_diag: unknown argument: --bogus")},
        CommandLineCase{"HelpWithAnUnknownArgument",
                        "--help --bogus",
                        2,
                        {},
                        AfterLine("kestrix_diag: unknown argument: --bogus")},
        CommandLineCase{"BadLimit",
                        "--captures 0",
                        2,
                        {},
                        AfterLine("kestrix_diag: --captures needs a whole number of at least 1")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::diag
