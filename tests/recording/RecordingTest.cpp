// The recordings: each form read to the frames its writer put in (files made here from the RC-5
// encoder, with clock errors, jitter and lengthening), malformed files refused with their line,
// and the diagnostic's own recording replayed to the decisions the worker made on its captures.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureModel.h"
#include "CaptureText.h"
#include "FrameReader.h"
#include "PressTracker.h"
#include "Rc5Encoder.h"
#include "RecordingFormat.h"
#include "RemoteCommands.h"
#include "Replay.h"

namespace kestrix::recording {
namespace {

// One frame a remote sends: its word and toggle, how its remote and receiver distort it, and the
// pause after it (microseconds).
struct Sent {
  std::uint16_t word;
  bool toggle;
  rc5::Distortion distortion;
  std::int64_t pauseUs;
};

// The frame's pulse and space durations in whole microseconds, from its first burst.
std::vector<std::int64_t> Durations(const Sent& sent, std::mt19937& random) {
  const auto changes =
      rc5::DistortedChanges(rc5::BitsForWord(sent.word, sent.toggle), sent.distortion, random);
  std::vector<std::int64_t> durations;
  for (size_t i = 1; i < changes.size(); ++i) {
    durations.push_back(std::llround((changes[i] - changes[i - 1]) * 1e6));
  }
  return durations;
}

// The frames a replay read: their words, in order.
struct Read {
  bool parsed = false;
  ParseError error;
  std::vector<std::optional<CodeWord>> words;
  std::vector<PressStep> steps;
  std::vector<std::string> notes;
};

Read ReplayText(const std::string& text, const ReplayOptions& options = {}) {
  Read read;
  Replayer replayer(
      options,
      [&](const std::string& line) {
        if (line.rfind("note ", 0) == 0) read.notes.push_back(line);
      },
      [&](const ReplayedFrame& frame) {
        read.words.push_back(frame.reading.word);
        read.steps.push_back(frame.press.step);
      });
  std::istringstream in(text);
  read.parsed = ParseRecording(in, replayer, read.error);
  replayer.Finish();
  return read;
}

// Remotes 5 % fast, 3 % slow and on the clock, changes moved by up to 40 us, bursts lengthened by
// 100 us; volume up held for three frames (one repeat period of its clock apart) and taps.
std::vector<Sent> Presses() {
  const rc5::Distortion fast{-0.05, 40e-6, 0}, slow{0.03, 40e-6, 100e-6}, clean{0, 40e-6, 0};
  // A held frame's successor starts 64 bit periods after it: 113.778 ms less the frame.
  const auto heldPause = [](double clock, std::int64_t frameUs) {
    return std::llround(113778 * (1 + clock)) - frameUs;
  };
  return {{0x0212, false, fast, heldPause(-0.05, 23000)},
          {0x0212, false, fast, heldPause(-0.05, 23000)},
          {0x0212, false, fast, 400000},
          {0x2712, true, slow, 400000},
          {0x0812, false, clean, 400000},
          {0x3F12, true, clean, 400000}};
}

const std::vector<std::optional<CodeWord>> kPressWords = {0x0212, 0x0212, 0x0212,
                                                          0x2712, 0x0812, 0x3F12};
const std::vector<PressStep> kPressSteps = {PressStep::NewPress,    PressStep::HeldTooSoon,
                                            PressStep::HeldTooSoon, PressStep::NewPress,
                                            PressStep::NewPress,    PressStep::NotAKey};

// --- each form, as its tools write it

// mode2: driver lines, the idle space before the first pulse, one value a line; a timeout line
// after the last frame.
std::string Mode2(const std::vector<Sent>& frames, std::mt19937& random) {
  std::string text =
      "Using driver default on device /dev/lirc0\nTrying device: /dev/lirc0\n"
      "Using device: /dev/lirc0\nspace 16777215\n";
  for (const Sent& sent : frames) {
    const auto durations = Durations(sent, random);
    for (size_t i = 0; i < durations.size(); ++i) {
      text += (i % 2 == 0 ? "pulse " : "space ") + std::to_string(durations[i]) + "\n";
    }
    text += "space " + std::to_string(sent.pauseUs) + "\n";
  }
  return text + "timeout 125000\n";
}

// `mode2 -m`: bare values six a line, alternating, the first the idle space.
std::string Mode2Columns(const std::vector<Sent>& frames, std::mt19937& random) {
  std::vector<std::int64_t> values{16777215};
  for (const Sent& sent : frames) {
    const auto durations = Durations(sent, random);
    values.insert(values.end(), durations.begin(), durations.end());
    values.push_back(sent.pauseUs);
  }
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    text += (i % 6 == 0 ? "" : " ") + std::to_string(values[i]) + (i % 6 == 5 ? "\n" : "");
  }
  return text + "\n";
}

// ir-ctl: a message a line ("+889 -889 ... # timeout 125000"), a held key's frames in one message;
// carrier and scancode lines between them.
std::string IrCtl(const std::vector<Sent>& frames, std::mt19937& random) {
  std::string text = "carrier 36000\n", line;
  for (const Sent& sent : frames) {
    const auto durations = Durations(sent, random);
    for (size_t i = 0; i < durations.size(); ++i) {
      line += (line.empty() ? "" : " ") + std::string(i % 2 == 0 ? "+" : "-") +
              std::to_string(durations[i]);
    }
    if (sent.pauseUs < 125000) {
      line += " -" + std::to_string(sent.pauseUs);
    } else {
      text += line + " # timeout 125000\nscancode rc5:0x1e10\n";
      line.clear();
    }
  }
  return text;
}

// ir-ctl's pulse/space form: "pulse N", "space N", a timeout line ending each message.
std::string IrCtlPulseSpace(const std::vector<Sent>& frames, std::mt19937& random) {
  std::string text = "carrier 36000\n";
  for (const Sent& sent : frames) {
    const auto durations = Durations(sent, random);
    for (size_t i = 0; i < durations.size(); ++i) {
      text += (i % 2 == 0 ? "pulse " : "space ") + std::to_string(durations[i]) + "\n";
    }
    text += sent.pauseUs < 125000 ? "space " + std::to_string(sent.pauseUs) + "\n"
                                  : std::string("timeout 125000\n");
  }
  return text;
}

// Flipper: header, a parsed signal, then raw signals, a held key's frames as repeats in one
// signal's data split by their long spaces, each data ending on a mark; CRLF line ends.
std::string Flipper(const std::vector<Sent>& frames, std::mt19937& random) {
  std::string text =
      "Filetype: IR signals file\r\nVersion: 1\r\n#\r\nname: Power\r\ntype: parsed\r\n"
      "protocol: RC5\r\naddress: 08 00 00 00\r\ncommand: 0C 00 00 00\r\n";
  std::string data;
  int signal = 0;
  for (const Sent& sent : frames) {
    for (std::int64_t duration : Durations(sent, random)) {
      data += (data.empty() ? "" : " ") + std::to_string(duration);
    }
    if (sent.pauseUs < 125000) {
      data += " " + std::to_string(sent.pauseUs);
      continue;
    }
    text += "#\r\nname: Button_" + std::to_string(++signal) +
            "\r\ntype: raw\r\nfrequency: 36000\r\nduty_cycle: 0.330000\r\ndata: " + data + "\r\n";
    data.clear();
  }
  return text;
}

struct FormCase {
  const char* name;
  std::string (*write)(const std::vector<Sent>&, std::mt19937&);
  size_t notes;
};

class RecordingForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(RecordingForms, ReadToTheWordsSent) {
  const FormCase& c = GetParam();
  std::mt19937 random(20240611);
  const std::string text = c.write(Presses(), random);
  const Read read = ReplayText(text);
  ASSERT_TRUE(read.parsed) << "line " << read.error.line << ": " << read.error.what << "\n" << text;
  EXPECT_EQ(read.words, kPressWords) << text;
  EXPECT_EQ(read.steps, kPressSteps) << text;
  EXPECT_EQ(read.notes.size(), c.notes);
}

INSTANTIATE_TEST_SUITE_P(Recording, RecordingForms,
                         ::testing::Values(FormCase{"Mode2", &Mode2, 0},
                                           FormCase{"Mode2Columns", &Mode2Columns, 0},
                                           FormCase{"IrCtl", &IrCtl, 0},
                                           FormCase{"IrCtlPulseSpace", &IrCtlPulseSpace, 0},
                                           FormCase{"Flipper", &Flipper, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pulse may follow a pulse across a message's end: an ir-ctl line, a timeout, a Flipper signal.
TEST(Recording, APulseMayFollowAPulseAcrossMessages) {
  const char* texts[] = {
      "+889 -889 +1778\n+889 -889 +889\n",
      "pulse 889\ntimeout 125000\npulse 889\n",
      "pulse 889\n# timeout 125000\npulse 889\n",
      ("Filetype: IR signals file\nVersion: 1\n#\nname: A\ntype: raw\ndata: 889 889 889\n#\n"
       "name: B\ntype: raw\ndata: 889\n"),
  };
  for (const char* text : texts) {
    std::istringstream in(text);
    struct : EventSink {
      void OnEvent(const Event&) override {}
    } discard;
    ParseError error;
    EXPECT_TRUE(ParseRecording(in, discard, error)) << text << error.what;
  }
}

struct BadCase {
  const char* name;
  std::string text;
  long line;
  std::string what;
};

TEST(Recording, AMalformedFileGivesItsLineAndWhatIsWrong) {
  const std::string flipper = "Filetype: IR signals file\r\nVersion: 1\r\n#\r\n";
  const BadCase cases[] = {
      {"NotANumber", "space 16777215\npulse 889\nspace 88x\n", 3, "not a number: \"88x\""},
      {"NegativePulse", "pulse -889\n", 1, "a negative duration: -889"},
      {"AbsurdSpace", "pulse 889\nspace 16777216\n", 2,
       "an absurd duration: 16777216 us (a recording holds at most 16777215 us)"},
      {"ZeroPulse", "pulse 0\n", 1, "a duration of 0 us"},
      {"PulseAfterPulse", "pulse 889\nspace 889\npulse 889\n# a comment\npulse 889\n", 5,
       "a pulse after a pulse inside one message"},
      {"PulseAfterPulseInOneIrCtlLine", "+889 -889\r\n+889 -889 +889 +889\r\n", 2,
       "a pulse after a pulse inside one message"},
      {"PulseAfterPulseInColumns", "889 889 889\n+889 +889\n", 2,
       "a pulse after a pulse inside one message"},
      {"TwoValuesOnAPulseLine", "pulse 889 889\n", 1,
       "more than one value on a pulse line: \"889\""},
      {"GarbageAfterValues", "pulse 889\nspace 889\nhello there\n", 3,
       "not a pulse, space or timeout line: \"hello\""},
      {"BadTimeoutComment", "+889 -889 +889 # timeout soon\n", 1, "not a number: \"soon\""},
      {"FlipperWithoutVersion", "Filetype: IR signals file\nname: A\n", 2,
       "a Flipper file needs a Version: line after its Filetype: line"},
      {"FlipperEmptySignal", flipper + "name: Vol_up\r\ntype: raw\r\nfrequency: 38000\r\ndata:\r\n",
       4, "an empty signal (\"Vol_up\")"},
      {"FlipperNegativeValue", flipper + "name: A\r\ntype: raw\r\ndata: 889 -889 889\r\n", 6,
       "a negative duration: -889"},
      {"FlipperDataInAParsedSignal", flipper + "name: A\r\ntype: parsed\r\ndata: 889\r\n", 6,
       "a data line in a signal that is not of type raw"},
      {"FlipperNotAField", flipper + "name: A\r\ntype raw\r\n", 5,
       "not a Flipper field (key: value): \"type\""},
  };
  for (const BadCase& c : cases) {
    std::istringstream in(c.text);
    struct : EventSink {
      void OnEvent(const Event&) override {}
    } discard;
    ParseError error;
    EXPECT_FALSE(ParseRecording(in, discard, error)) << c.name;
    EXPECT_EQ(error.line, c.line) << c.name;
    EXPECT_EQ(error.what, c.what) << c.name;
  }
}

// --- the diagnostic's recording

// What the worker made of one capture, and the capture.
struct Worked {
  EdgeCapture capture;
  std::vector<std::string> lines;  // DescribeCapture's
};

// Frames recorded as the worker records them (read every 4 us, through the capture model), judged
// and described as the worker does, written by the recorder; the replay of the text makes the same
// decisions. Frames: volume up held (four frames: a hold replays as a hold), a stall over a change
// (a span too long: the recorded span drops the word again), a remote 10 % slow whose last burst
// outlasts the window, a burst over the whole window, a remote 5 % fast.
TEST(Recording, TheDiagnosticsRecordingReplaysToItsDecisions) {
  struct Frame {
    std::uint16_t word;
    bool toggle;
    double clock;
    double startS;  // when its first burst starts, on the counter's time line
    std::vector<capture::Stall> stalls;
    bool whole = false;  // one burst over the whole window instead of a frame
  };
  const double repeat = rc5::kRepeatSeconds;
  const std::vector<Frame> frames = {
      {0x0212, false, 0, 1.0, {}},
      {0x0212, false, 0, 1.0 + repeat, {}},
      {0x0212, false, 0, 1.0 + 2 * repeat, {}},
      {0x0212, false, 0, 1.0 + 4 * repeat, {}},
      {0x0812, true, 0, 2.0, {{0.0086, 0.0004, capture::StallPlace::AfterSample}}},
      {0x0612, false, 0.10, 3.0, {}},
      {0x0612, true, 0, 4.0, {}, true},
      {0x2712, false, -0.05, 5.0, {}},
  };
  capture::Counter counter{10000000, 123456789};
  PressTracker presses;
  CaptureRecorder recorder;
  std::string text = "# the diagnostic's file, as appended to by an earlier run\n";
  std::vector<Worked> worked;
  for (const Frame& frame : frames) {
    std::vector<double> changes =
        frame.whole ? std::vector<double>{0, 0.040}
                    : rc5::LineChanges(rc5::BitsForWord(frame.word, frame.toggle),
                                       rc5::kBitPeriodSeconds * (1 + frame.clock));
    const double burst = changes.front();
    for (double& change : changes) change += frame.startS - burst;
    std::vector<capture::Stall> stalls = frame.stalls;
    for (capture::Stall& stall : stalls) stall.at += frame.startS;
    capture::Reads reads{frame.startS + 0.0001, 4e-6, stalls};
    const capture::Recording recording = capture::Record(changes, counter, reads);
    ASSERT_TRUE(recording.taken);
    const FrameReading reading = ReadFrame(recording.capture);
    const PressDecision press =
        presses.Judge(reading, recording.capture.startTime, recording.capture.frequency);
    Worked w{recording.capture, diag::DescribeCapture(recording.capture, reading, press)};
    text += recorder.Block(static_cast<int>(worked.size()) + 1, "2024-06-11 10:00:00.000",
                           w.capture, std::vector<std::string>(w.lines.begin() + 1, w.lines.end()));
    worked.push_back(w);
  }
  // The frames are what they are meant to be: a hold, a dropped word, a slow remote's frame cut
  // by the window, a burst with no change, a fast remote.
  ASSERT_EQ(worked[1].lines[2], "held 0.11 s: volume up repeats from 0.40 s, not sent");
  ASSERT_EQ(worked[3].lines[2], "held 0.46 s: sent again");
  ASSERT_EQ(worked[4].lines[1].rfind("frame rejected: a change could have happened anywhere", 0),
            0u);
  ASSERT_EQ(worked[5].capture.edgeCount % 2, 1) << "the last record starts a burst";
  ASSERT_EQ(worked[6].capture.edgeCount, 1);

  std::vector<ReplayedFrame> replayed;
  Replayer replayer(
      {}, [](const std::string&) {},
      [&](const ReplayedFrame& frame) { replayed.push_back(frame); });
  std::istringstream in(text);
  ParseError error;
  ASSERT_TRUE(ParseRecording(in, replayer, error)) << error.line << ": " << error.what << text;
  replayer.Finish();
  ASSERT_EQ(replayed.size(), worked.size()) << text;
  for (size_t i = 0; i < worked.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    // The changes as the diagnostic printed them: microseconds from the anchor, recorded at 10 MHz
    // and written rounded to the microsecond.
    // (A capture without a change prints its first sample, which the replay reads at once and the
    // worker a read after the start time.)
    if (worked[i].capture.edgeCount >= 2) {
      EXPECT_EQ(replayed[i].lines[0], worked[i].lines[0]);
    }
    // The decision lines, then the dispatch's (the worker's own dispatch is not in `lines`).
    ASSERT_GE(replayed[i].lines.size(), worked[i].lines.size());
    EXPECT_EQ(std::vector<std::string>(replayed[i].lines.begin() + 1,
                                       replayed[i].lines.begin() + worked[i].lines.size()),
              std::vector<std::string>(worked[i].lines.begin() + 1, worked[i].lines.end()))
        << text;
    ASSERT_TRUE(replayed[i].recorded);
    EXPECT_EQ(replayed[i].recorded->number, static_cast<int>(i) + 1);
  }
}

// Each block starts with the idle space (the run's first) or the real time since the previous
// capture, then the comment, then the first burst as 889 us.
TEST(Recording, TheRecorderWritesEachCaptureAsABlock) {
  EdgeCapture capture;
  capture.frequency = 10000000;
  // A frame whose first burst ends at 1.000 s (anchored a bit period before), a pause of 889 us, a
  // burst of 1778 us.
  const std::int64_t end = 10000000;
  capture.startTime = capture.edgeTimes[0] = end - 17780;
  capture.edgeTimes[1] = end;
  capture.edgeTimes[2] = end + 8890;
  capture.edgeTimes[3] = end + 26670;
  capture.edgeCount = 4;
  capture.longestSpan = 93;
  capture.longestGap = 45;
  CaptureRecorder recorder;
  const std::string first = recorder.Block(1, "T1", capture, {"word", "new press"});
  EXPECT_EQ(first, std::string(CaptureRecorder::kRunHeader) +
                       "\nspace 16777215\n"
                       "# capture 1, T1: word; new press; longest read span 9 us, gap 5 us; the "
                       "first pulse stands for the second half of cell 0 (889 us): the window "
                       "opened inside it, so its length was not measured\n"
                       "pulse 889\nspace 889\npulse 1778\n");
  // The next capture half a second later: the space runs from the last change to its first
  // burst's start, 889 us before that burst's end.
  for (int i = 0; i < 4; ++i) capture.edgeTimes[i] += 5000000;
  const std::string second = recorder.Block(2, "T2", capture, {"word"});
  EXPECT_EQ(second.substr(0, second.find('\n')), "space " + std::to_string(500000 - 2667 - 889));
}

}  // namespace
}  // namespace kestrix::recording
