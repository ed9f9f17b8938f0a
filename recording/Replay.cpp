/*
 * Turns a stream of recording events into the worker's captures and decisions. Replayer keeps a
 * clock in microseconds: after idle, a burst opens a window, and later bursts add their starts and
 * ends as changes counted from the waking burst's start. Once the clock passes the window's end,
 * those changes go through capture::Record at a 10 MHz counter, then ReadFrame, the press tracker
 * and the diagnostic's description. Finish must follow the last event, because it closes a window
 * still open before printing the summary. FrameSplitter instead cuts the same events into frames
 * of raw changes.
 */
#include "Replay.h"

#include <algorithm>
#include <cstdio>

#include "CaptureModel.h"
#include "CaptureText.h"
#include "RemoteCommands.h"
#include "Ticks.h"

namespace kestrix::recording {
namespace {

// The worker's capture window.
constexpr std::int64_t kWindowUs = kCaptureWindow.numerator * 1000000 / kCaptureWindow.denominator;
// 10 ticks per microsecond at kReplayFrequency; it turns the recording's microseconds into counter
// ticks.
constexpr std::int64_t kTicksPerUs = kReplayFrequency / 1000000;
// Changes kept per window: the worker's 64 records, record 0 being the first sample.
constexpr std::size_t kChangesKept = kMaxEdges + 1;

// Prints the messages the dispatch sends, as the diagnostic does: no player answers.
class PrintingHost final : public HostPlayer {
 public:
  explicit PrintingHost(std::vector<std::string>& lines) : lines_(lines) {}
  // No player is found, so nothing answers the dispatch.
  WindowRef FindHostWindow() override { return nullptr; }
  std::int32_t Send(WindowRef, std::uint32_t message, std::uintptr_t wParam,
                    std::intptr_t lParam) override {
    // Each send is appended to the frame's own lines, after its decision lines, and answers 0.
    lines_.push_back(diag::DescribeSend(message, wParam, lParam));
    return 0;
  }

 private:
  std::vector<std::string>& lines_;
};

const char* ActionText(CodeWord word) {
  const RemoteAction* action = LookupAction(word);
  return action ? action->name : "not a key";
}

}  // namespace

// The checks run in order of precedence: an empty capture, then the busy-machine flags, then the
// fault of the last reading tried.
std::string RejectionReason(const EdgeCapture& capture, const FrameReading& reading) {
  if (capture.edgeCount == 0) return "nothing was recorded";
  if (reading.gapTooLong) {
    return "the line went unread too long while the frame came in (a busy machine)";
  }
  if (reading.spanTooLong) {
    return "a change could have happened anywhere in too long a span (a busy machine)";
  }
  // The fitted reading counts only when it was tried; otherwise the fixed reading's fault explains
  // the rejection.
  const ReadingOutcome& last =
      reading.fitted.fault != ReadingFault::NotTried ? reading.fitted : reading.fixed;
  std::string why = "no reading gave a confirmed word";
  switch (last.fault) {
    case ReadingFault::BadCell:
      return why + ": a bit cell could not be read";
    case ReadingFault::UnexpectedBurst:
    case ReadingFault::MissingBurst:
    case ReadingFault::UnexpectedEnd:
    case ReadingFault::MissingEnd:
      return why + ": the recorded changes did not confirm the word";
    case ReadingFault::PeriodNotRc5:
      return why + ": a bit period that is not RC-5";
    case ReadingFault::NoGrid:
      return why + ": the burst starts fit no RC-5 bit period";
    case ReadingFault::None:
    case ReadingFault::NotTried:
      break;
  }
  return why;
}

Replayer::Replayer(const ReplayOptions& options, Print print, FrameSeen seen)
    : options_(options), print_(std::move(print)), seen_(std::move(seen)) {}

void Replayer::OnEvent(const Event& event) {
  switch (event.kind) {
    // A pulse is its start, the clock moved by its length, then its end, so both of its changes
    // land at the right times.
    case Event::Kind::Pulse:
      StartBurst(event.us, event.line);
      Advance(event.us);
      EndBurst();
      break;
    case Event::Kind::Space:
      Advance(event.us);
      break;
    case Event::Kind::Gap:
      Advance(event.us);
      // A gap sets idle even when it is shorter than kIdleUs, so the next burst may wake the
      // worker.
      idle_ = true;
      break;
    case Event::Kind::Capture:
      // The comment stays pending until the next burst ends, so it belongs to the window that
      // burst opens.
      comment_ = event.capture;
      break;
    case Event::Kind::Note:
      print_("note (line " + std::to_string(event.line) + "): " + event.text);
      break;
  }
}

void Replayer::StartBurst(std::int64_t durationUs, long line) {
  // A window whose end has passed is closed before this burst is weighed, so the burst may wake a
  // new one.
  if (open_ && now_ > collectUntil_) Close();
  if (!anyPulse_) {
    anyPulse_ = true;
    firstPulse_ = now_;
  }
  if (open_) {
    // Inside an open window, each burst start is a change; past kChangesKept, further changes are
    // dropped.
    if (changes_.size() < kChangesKept) changes_.push_back(now_ - frameStart_);
    return;
  }
  const bool afterIdle = idle_ || now_ - lastBurstEnd_ >= kIdleUs;
  // No wake before awakeUntil_, the previous window's end: a worker still reading cannot be woken
  // again.
  if (!afterIdle || now_ < awakeUntil_) return;
  // The worker wakes: its window opens inside this burst.
  open_ = true;
  frameStart_ = now_;
  firstBurstUs_ = durationUs;
  frameLine_ = line;
  frameComment_ = comment_;
  // With N openings, the last one may lie almost at the burst's end, so the whole burst is
  // allowed. For example, a burst at 1000 lasting 889 with the default gives collectUntil 1000 +
  // 50 + kWindowUs.
  const std::int64_t latestOpening =
      options_.openings > 0 ? durationUs : std::min(durationUs, kDefaultOpeningUs);
  collectUntil_ = now_ + latestOpening + kWindowUs;
  // Change 0 is the waking burst's start, at 0.
  changes_.assign(1, 0);
}

void Replayer::EndBurst() {
  // A burst end past collectUntil_ lies outside the window and is not kept.
  if (open_ && now_ <= collectUntil_ && changes_.size() < kChangesKept) {
    changes_.push_back(now_ - frameStart_);
  }
  lastBurstEnd_ = now_;
  idle_ = false;
  // A comment applies only to the burst right after it.
  comment_.reset();
}

void Replayer::Advance(std::int64_t us) {
  now_ += us;
  if (open_ && now_ > collectUntil_) Close();
}

std::optional<EdgeCapture> Replayer::Capture(std::int64_t openingUs) const {
  std::vector<double> seconds;
  seconds.reserve(changes_.size());
  for (std::int64_t change : changes_) seconds.push_back(static_cast<double>(change) * 1e-6);
  capture::Counter counter;
  counter.frequency = kReplayFrequency;
  // The counter's base is the waking burst's start in ticks, so stamps come out as absolute times
  // on the recording.
  counter.base = frameStart_ * kTicksPerUs;
  capture::Reads reads;
  reads.open = static_cast<double>(openingUs) * 1e-6;
  // A period of 0 makes Record read continuously, with every change read on its own.
  reads.period = 0;
  const capture::Recording recorded = capture::Record(seconds, counter, reads);
  // Not taken means the window opened after the first burst had ended.
  if (!recorded.taken) return std::nullopt;
  EdgeCapture result = recorded.capture;
  if (frameComment_) {
    // The worker's own measure of how closely it read the line, which a replay cannot know.
    result.longestSpan = frameComment_->spanUs * kTicksPerUs;
    result.longestGap = frameComment_->gapUs * kTicksPerUs;
  }
  return result;
}

void Replayer::Close() {
  open_ = false;
  std::vector<std::int64_t> openings;
  if (options_.openings > 0) {
    for (int i = 0; i < options_.openings; ++i) {
      // Openings sit at the middles of N equal slices of the burst. For an 889 us burst with N =
      // 2, they fall at 1*889/4 = 222 and 3*889/4 = 666.
      openings.push_back((2 * i + 1) * firstBurstUs_ / (2 * options_.openings));
    }
  } else {
    openings.push_back(kDefaultOpeningUs);
  }
  // Only the first opening decides, so it alone sets how long the worker stays awake.
  awakeUntil_ = frameStart_ + openings.front() + kWindowUs;
  const std::optional<EdgeCapture> capture = Capture(openings.front());
  if (!capture) {
    // An abandoned window counts for the summary but gets no frame number.
    ++abandoned_;
    return;
  }
  Decide(*capture);
  if (options_.openings > 0) print_("  " + OpeningsLine(openings));
}

void Replayer::Decide(const EdgeCapture& capture) {
  ReplayedFrame frame;
  frame.number = ++frames_;
  frame.line = frameLine_;
  // The time is counted from the recording's first pulse, not its first event.
  frame.atUs = frameStart_ - firstPulse_;
  frame.recorded = frameComment_;
  frame.reading = ReadFrame(capture);
  // The tracker persists across frames, so repeats and holds are judged from the recording's own
  // timing.
  frame.press = presses_.Judge(frame.reading, capture.startTime, capture.frequency);
  frame.lines = diag::DescribeCapture(capture, frame.reading, frame.press);
  // Only a press that acts is dispatched; its sends are appended to the frame's lines before
  // printing.
  if (frame.press.Acts()) {
    PrintingHost host(frame.lines);
    DispatchCode(*frame.reading.word, host);
  }
  if (frame.reading.word) {
    ++wordsRead_;
    ++words_[*frame.reading.word];
  } else {
    ++rejections_[RejectionReason(capture, frame.reading)];
  }
  print_(diag::Format("frame %d (line %ld, %.3f s):", frame.number, frame.line,
                      static_cast<double>(frame.atUs) * 1e-6));
  for (const std::string& line : frame.lines) print_("  " + line);
  if (seen_) seen_(frame);
}

std::string Replayer::OpeningsLine(const std::vector<std::int64_t>& openings) {
  std::map<CodeWord, int> read;
  int none = 0;
  std::optional<CodeWord> first;
  for (std::size_t i = 0; i < openings.size(); ++i) {
    const std::optional<EdgeCapture> capture = Capture(openings[i]);
    // A failed capture counts as a reading with no word.
    const FrameReading reading = capture ? ReadFrame(*capture) : FrameReading{};
    if (reading.word) {
      ++read[*reading.word];
      if (!first) first = reading.word;
    } else {
      ++none;
    }
  }
  // Read right: the word most openings read (the earliest's on a tie).
  std::optional<CodeWord> right = first;
  for (const auto& [word, count] : read) {
    // A later word replaces the current choice only with a strictly higher count, so a tie with
    // the first opening's word keeps that word.
    if (count > read[*right]) right = word;
  }
  const int n = static_cast<int>(openings.size());
  const int rightCount = right ? read[*right] : 0;
  openingsTried_ += n;
  openingsRight_ += rightCount;
  std::string line = diag::Format("openings across the first burst (%lld us): ",
                                  static_cast<long long>(firstBurstUs_));
  if (right) {
    line += diag::Format("%d of %d read 0x%04X (%s)", rightCount, n, *right, ActionText(*right));
  } else {
    line += diag::Format("0 of %d read a word", n);
  }
  for (const auto& [word, count] : read) {
    if (right && word == *right) continue;
    line += diag::Format(", %d read 0x%04X (%s)", count, word, ActionText(word));
  }
  // A "no word" count is reported here only when some word was read; otherwise the line already
  // says 0 read.
  if (none > 0 && right) line += diag::Format(", %d read no word", none);
  return line;
}

void Replayer::Finish() {
  if (open_) Close();
  // Every decided frame either read a word or was rejected, so the difference is the rejections.
  const int rejected = frames_ - wordsRead_;
  print_(diag::Format("summary: %d frame%s, %d word%s read, %d rejected", frames_,
                      frames_ == 1 ? "" : "s", wordsRead_, wordsRead_ == 1 ? "" : "s", rejected));
  for (const auto& [reason, count] : rejections_) {
    print_(diag::Format("  rejected %d: ", count) + reason);
  }
  std::string keys, others;
  for (const auto& [word, count] : words_) {
    const RemoteAction* action = LookupAction(word);
    // Words with a named action go in the keys list; all others go in the other words list.
    std::string& list = action ? keys : others;
    list += (list.empty() ? "" : ", ") +
            (action ? diag::Format("%s (0x%04X) %d", action->name, word, count)
                    : diag::Format("0x%04X %d", word, count));
  }
  print_("  keys found: " + (keys.empty() ? std::string("none") : keys));
  if (!others.empty()) print_("  other words: " + others);
  if (abandoned_ > 0) {
    print_(diag::Format("  %d window%s abandoned: the first burst ended before the window opened",
                        abandoned_, abandoned_ == 1 ? "" : "s"));
  }
  if (options_.openings > 0) {
    print_(diag::Format("  openings: %d of %d read right", openingsRight_, openingsTried_));
  }
}

void FrameSplitter::OnEvent(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Pulse: {
      const bool afterIdle = idle_ || now_ - lastEnd_ >= kIdleUs;
      // A frame is cut either after idle or before two more changes would take it past
      // kMaxFrameChanges.
      if (inFrame_ && (afterIdle || current_.changes.size() + 2 > kMaxFrameChanges)) Flush();
      if (!inFrame_) {
        inFrame_ = true;
        current_ = RecordedFrame{};
        current_.line = event.line;
        // For the very first frame, lastEnd_ is 0, so its pause is the time since the recording
        // began.
        current_.pauseUs = now_ - lastEnd_;
        current_.recorded = comment_;
        frameStart_ = now_;
      }
      // Each pulse adds its start and end; changes therefore come in pairs and the count stays
      // even.
      current_.changes.push_back(now_ - frameStart_);
      now_ += event.us;
      current_.changes.push_back(now_ - frameStart_);
      lastEnd_ = now_;
      idle_ = false;
      comment_.reset();
      break;
    }
    case Event::Kind::Space:
      now_ += event.us;
      break;
    case Event::Kind::Gap:
      now_ += event.us;
      idle_ = true;
      break;
    case Event::Kind::Capture:
      comment_ = event.capture;
      break;
    case Event::Kind::Note:
      break;
  }
}

void FrameSplitter::Flush() {
  // Flushing with no frame under way hands nothing over, so Finish after an empty recording makes
  // no call.
  if (inFrame_) frame_(current_);
  inFrame_ = false;
}

void FrameSplitter::Finish() { Flush(); }

}  // namespace kestrix::recording
