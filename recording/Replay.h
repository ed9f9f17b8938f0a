// Replays a recording as the worker would have captured it: the recording's signal is continuous,
// and after idle its first burst wakes the worker, whose window opens inside that burst and takes
// 25 ms of the signal (at most 64 records) through the model of the worker's capture. The reader
// and a press tracker kept across the whole recording decide on each capture as the worker does
// (frame times come from the recording, so that holds replay as holds), and the same decision
// lines as the diagnostic's are printed, with a summary at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "PressTracker.h"
#include "RecordingFormat.h"

namespace kestrix::recording {

// How far into the waking burst the window opens by default.
inline constexpr std::int64_t kDefaultOpeningUs = 50;
// The counter the replay reads the recording with.
inline constexpr std::int64_t kReplayFrequency = 10000000;

struct ReplayOptions {
  // 0: the window opens kDefaultOpeningUs into the waking burst. N: N windows spread evenly
  // across the burst, the first of which decides; the frame's line tells how many read right.
  int openings = 0;
};

// One capture as replayed.
struct ReplayedFrame {
  int number = 0;
  long line = 0;                   // of the waking pulse
  std::int64_t atUs = 0;           // the waking pulse's start, from the recording's first pulse
  std::vector<std::string> lines;  // the diagnostic's decision lines, then the "sends" lines
  FrameReading reading;
  PressDecision press;
  std::optional<CaptureComment> recorded;  // the diagnostic's comment before it, if any
};

class Replayer final : public EventSink {
 public:
  using Print = std::function<void(const std::string& line)>;
  using FrameSeen = std::function<void(const ReplayedFrame& frame)>;

  // Lines go to `print`; `seen`, when given, gets every frame's decisions as well.
  Replayer(const ReplayOptions& options, Print print, FrameSeen seen = {});

  void OnEvent(const Event& event) override;
  // Closes the last window and prints the summary.
  void Finish();

  int Frames() const { return frames_; }
  int WordsRead() const { return wordsRead_; }

 private:
  void StartBurst(std::int64_t durationUs, long line);
  void EndBurst();
  void Advance(std::int64_t us);
  void Close();
  // The capture of the window opened `openingUs` into the waking burst; nothing when the worker
  // abandons it (the burst over before the window opens).
  std::optional<EdgeCapture> Capture(std::int64_t openingUs) const;
  void Decide(const EdgeCapture& capture);
  std::string OpeningsLine(const std::vector<std::int64_t>& openings);

  ReplayOptions options_;
  Print print_;
  FrameSeen seen_;
  PressTracker presses_;

  // The signal: where it stands, and its bursts.
  std::int64_t now_ = 0;
  bool anyPulse_ = false;
  std::int64_t firstPulse_ = 0;
  std::int64_t lastBurstEnd_ = 0;
  bool idle_ = true;  // the next burst follows idle (a long space, a gap, or nothing yet)
  std::int64_t awakeUntil_ = 0;  // the last window's end: no wake before it
  std::optional<CaptureComment> comment_;

  // The window being filled: its changes from the waking burst's start, in microseconds.
  bool open_ = false;
  std::int64_t frameStart_ = 0;
  std::int64_t firstBurstUs_ = 0;
  std::int64_t collectUntil_ = 0;
  long frameLine_ = 0;
  std::optional<CaptureComment> frameComment_;
  std::vector<std::int64_t> changes_;

  // The summary.
  int frames_ = 0;
  int wordsRead_ = 0;
  int abandoned_ = 0;
  int openingsTried_ = 0;
  int openingsRight_ = 0;
  std::map<std::string, int> rejections_;
  std::map<CodeWord, int> words_;
};

// Why a capture gave no word, without its figures: the rejections the summary counts.
std::string RejectionReason(const EdgeCapture& capture, const FrameReading& reading);

// A recording's frames as a remote sent them: runs of bursts between idle spaces, for playing a
// recording through a simulated card. Holds a frame's changes only (at most kMaxFrameChanges:
// a longer run is cut into frames of that many).
struct RecordedFrame {
  long line = 0;                      // of its first pulse
  std::int64_t pauseUs = 0;           // the idle time before it (since the previous frame's end)
  std::vector<std::int64_t> changes;  // from its first burst's start: starts and ends in turn
  std::optional<CaptureComment> recorded;  // the diagnostic's comment before it, if any
};

inline constexpr std::size_t kMaxFrameChanges = 256;

class FrameSplitter final : public EventSink {
 public:
  explicit FrameSplitter(std::function<void(const RecordedFrame&)> frame)
      : frame_(std::move(frame)) {}
  void OnEvent(const Event& event) override;
  // Hands over the last frame.
  void Finish();

 private:
  void Flush();

  std::function<void(const RecordedFrame&)> frame_;
  RecordedFrame current_;
  bool inFrame_ = false;
  std::int64_t now_ = 0;
  std::int64_t frameStart_ = 0;
  std::int64_t lastEnd_ = 0;
  bool idle_ = true;
  std::optional<CaptureComment> comment_;
};

}  // namespace kestrix::recording
