#include "CaptureText.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "PlayerInterface.h"
#include "RemoteCommands.h"
#include "Ticks.h"

namespace kestrix::diag {
namespace {

constexpr double kNominalBitPeriodMs = 1000.0 * static_cast<double>(kBitPeriod.numerator) /
                                       static_cast<double>(kBitPeriod.denominator);
constexpr const char* kFirstReading = "first reading (standard clock)";
constexpr const char* kSecondReading = "second reading (the remote's own clock)";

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
        "frame rejected: the line went unread for %lld us while the frame came in, more than %s of "
        "a bit "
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

}  // namespace

std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

long long Microseconds(std::int64_t ticks, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  return std::llround(static_cast<long double>(ticks) * 1000000.0L / frequency);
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

std::string DescribeSend(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  return Format("sends %s %u/%ld%s", MessageName(message), static_cast<unsigned>(wParam),
                static_cast<long>(lParam),
                message == kWmUser ? " (no player here: answered 0)" : "");
}

}  // namespace kestrix::diag
