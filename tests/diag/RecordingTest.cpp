// The diagnostic's recording under Wine against the simulated card: what it writes replays to the
// same decisions, and a run stopped at any moment leaves a file that replays.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DiagOnSimCard.h"
#include "MessagePump.h"
#include "Rc5Encoder.h"
#include "RecordingFormat.h"
#include "RemoteCommands.h"
#include "Replay.h"
#include "SimCard.h"
#include "ThisProgram.h"

namespace kestrix::diag {
namespace {

using namespace std::chrono_literals;

// A file of its own in the temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const char* name) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    path_ = std::string(folder) + name + "-" + std::to_string(GetCurrentProcessId()) + ".mode2";
    DeleteFileA(path_.c_str());
  }
  ~TempFile() { DeleteFileA(path_.c_str()); }
  const std::string& Path() const { return path_; }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

// Each capture's report as the diagnostic printed it, its lines after "capture N:", indentation
// removed, in the order of the run.
std::vector<std::vector<std::string>> CaptureReports(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> reports;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind("capture ", 0) == 0) {
      reports.emplace_back();
      inside = true;
    } else if (inside && line.rfind("  ", 0) == 0) {
      reports.back().push_back(line.substr(2));
    } else {
      inside = false;
    }
  }
  return reports;
}

// The recording's frames as the replay decides them.
struct Replayed {
  bool parsed = false;
  recording::ParseError error;
  std::vector<recording::ReplayedFrame> frames;
};

Replayed Replay(const std::string& text) {
  Replayed replayed;
  recording::Replayer replayer(
      {}, [](const std::string&) {},
      [&](const recording::ReplayedFrame& frame) { replayed.frames.push_back(frame); });
  std::istringstream in(text);
  replayed.parsed = recording::ParseRecording(in, replayer, replayed.error);
  replayer.Finish();
  return replayed;
}

// "remote clock -5.0 % (bit period 1.689 ms)": the replay reads changes rounded to the
// microsecond, so the fitted clock may differ in its last digit.
bool SameClock(const std::string& a, const std::string& b) {
  double percentA = 0, periodA = 0, percentB = 0, periodB = 0;
  const char* form = "remote clock %lf %% (bit period %lf ms)";
  if (std::sscanf(a.c_str(), form, &percentA, &periodA) != 2 ||
      std::sscanf(b.c_str(), form, &percentB, &periodB) != 2) {
    return a == b;
  }
  return std::fabs(percentA - percentB) <= 0.11 && std::fabs(periodA - periodB) <= 0.0011;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The decisions of a capture and of its replay agree: the word (or the rejection, with its figures:
// the recorded read span and gap are applied again), the press decision, which readings were made
// and which confirmed the word, and the clock (by SameClock). The recording holds each change to
// the microsecond, while the worker timed it to the tick: a change within half a microsecond of a
// sample instant may fall on its other side, and a reading that fails may then fail at another
// cell, so the failing cell is not compared. Nor is the clock of a capture that gave no word: the
// fit of a failing reading (a frame the busy machine garbled) may find a bit period on one side
// and none on the other. The changes are not compared either (rounded differently).
void ExpectSameDecisions(const std::vector<std::string>& diag,
                         const std::vector<std::string>& replay, const std::string& which) {
  ASSERT_EQ(diag.size(), replay.size()) << which << "\n" << Join(diag) << "--\n" << Join(replay);
  const std::string confirmed = ": read and confirmed";
  const bool noWord = std::any_of(diag.begin(), diag.end(), [](const std::string& line) {
    return line.rfind("frame rejected: no reading gave a confirmed word", 0) == 0;
  });
  for (size_t i = 1; i < diag.size(); ++i) {
    const std::string& a = diag[i];
    const std::string& b = replay[i];
    if (a.rfind("remote clock", 0) == 0) {
      if (!noWord) {
        EXPECT_TRUE(SameClock(a, b)) << which << ": " << a << " / " << b;
      }
    } else if (a.rfind("first reading", 0) == 0 || a.rfind("second reading", 0) == 0) {
      EXPECT_EQ(a.substr(0, a.find(':')), b.substr(0, b.find(':'))) << which;
      EXPECT_EQ(a.find(confirmed) != std::string::npos, b.find(confirmed) != std::string::npos)
          << which << ": " << a << " / " << b;
    } else {
      EXPECT_EQ(a, b) << which;
    }
  }
}

// Two runs append to one file: every key at the standard clock; then remotes 5 % fast and slow,
// a receiver that lengthens bursts by 150 us, and volume up held (new press, a frame before the
// repeat delay, one after it: sent again). Replayed, every capture gets the decisions the
// worker made, its press decision included (the hold replays as a hold).
TEST(DiagRecording, ReplaysToTheWorkersDecisions) {
  TempFile file("kestrix-roundtrip");
  DiagOptions options;
  options.record = file.Path();
  std::vector<std::vector<std::string>> reports;
  {
    SimTuner tuner;
    DiagOnSimCard run(options);
    for (const RemoteKey& key : kRemoteKeys) {
      ASSERT_TRUE(run.Send(key.word)) << Join(run.Lines());
    }
    EXPECT_EQ(run.Stop(), 0);
    reports = CaptureReports(run.Lines());
  }
  {
    SimTuner tuner;
    DiagOnSimCard run(options);
    const struct {
      SimCardDistortion distortion;
      unsigned short word;
    } sends[] = {{{-0.05, 0, 0}, 0x0212},
                 {{-0.05, 0, 0}, 0x2712},
                 {{0.05, 0, 0}, 0x0612},
                 {{0.05, 0, 0}, 0x0812},
                 {{0, 0, 150}, 0x2312}};
    for (const auto& send : sends) {
      SimCard_SetDistortion(&send.distortion);
      ASSERT_TRUE(run.Send(send.word)) << Join(run.Lines());
    }
    const SimCardDistortion none{0, 0, 0};
    SimCard_SetDistortion(&none);
    std::vector<DiagOnSimCard::SequenceFrame> held;
    // The first, third and fifth frames of a hold, as DiagPresses sends them (shorter to send on
    // a busy machine): held too soon, then sent again.
    for (int period : {0, 2, 4}) held.push_back({0x0212, false, period});
    const auto heldReports = run.SendSequence(held);
    ASSERT_TRUE(heldReports) << Join(run.Lines());
    EXPECT_EQ((*heldReports)[2][2].rfind("held 0.4", 0), 0u) << Join((*heldReports)[2]);
    EXPECT_EQ(run.Stop(), 0);
    const auto more = CaptureReports(run.Lines());
    reports.insert(reports.end(), more.begin(), more.end());
  }

  const Replayed replayed = Replay(file.Text());
  ASSERT_TRUE(replayed.parsed) << "line " << replayed.error.line << ": " << replayed.error.what;
  ASSERT_EQ(replayed.frames.size(), reports.size()) << file.Text();
  for (size_t i = 0; i < reports.size(); ++i) {
    const recording::ReplayedFrame& frame = replayed.frames[i];
    ASSERT_TRUE(frame.recorded) << "frame " << i + 1 << " has no comment before it";
    ExpectSameDecisions(reports[i], frame.lines, "capture " + std::to_string(i + 1));
    // The comment holds the same decision, without the dispatch's lines.
    std::vector<std::string> decision;
    for (size_t j = 1; j < reports[i].size(); ++j) {
      if (reports[i][j].rfind("sends ", 0) != 0) decision.push_back(reports[i][j]);
    }
    EXPECT_EQ(frame.recorded->decision, decision) << "capture " << i + 1;
  }
}

// A run stopped at any moment (Ctrl+C asks the same stop) leaves whole blocks: the file parses
// without an error and replays to as many frames as the run reported captures.
TEST(DiagRecording, AStoppedRunLeavesAFileThatReplays) {
  struct Case {
    const char* name;
    int captures;     // stop once this many captures have been reported...
    bool windowOpen;  // ...and the worker reads the next frame's window
  };
  const Case cases[] = {
      {"BeforeAnyCapture", 0, false},
      {"RightAfterACapture", 2, false},
      {"WhileAWindowIsOpen", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("kestrix-stopped");
    DiagOptions options;
    options.record = file.Path();
    SimTuner tuner;
    DiagOnSimCard run(options);
    const LONGLONG first = SimCard_SendHeld(0x0612, TRUE, 8, 5.0);
    simhost::PumpUntil([&] { return run.Captures() >= c.captures; }, 10s);
    if (c.windowOpen) {
      // The frame after the last reported capture is being read once the card has answered the
      // worker's first read after its signal.
      const auto frequency = static_cast<double>(simhost::CounterFrequency());
      const int captured = run.Captures();
      simhost::PumpUntil(
          [&] {
            for (int n = captured; n < 8; ++n) {
              SimCardFrameReport report{};
              const LONGLONG tick =
                  first + static_cast<LONGLONG>(std::llround(n * rc5::kRepeatSeconds * frequency));
              if (SimCard_GetFrameReport(tick, &report) && report.firstReadUs >= 0 &&
                  report.verdict == SIMCARD_FRAME_PENDING) {
                return true;
              }
            }
            return false;
          },
          10s);
    }
    EXPECT_EQ(run.Stop(), 0);
    const std::string text = file.Text();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    const Replayed replayed = Replay(text);
    EXPECT_TRUE(replayed.parsed) << "line " << replayed.error.line << ": " << replayed.error.what;
    EXPECT_EQ(static_cast<int>(replayed.frames.size()), run.Captures()) << text;
  }
}

}  // namespace
}  // namespace kestrix::diag
