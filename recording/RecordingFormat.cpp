#include "RecordingFormat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Ticks.h"

namespace kestrix::recording {
namespace {

// How much of a token, and of a comment, is kept: enough for any value and for the diagnostic's
// comment lines, so that a file of any size (a line of any length) takes constant memory.
constexpr std::size_t kTokenKept = 64;
constexpr std::size_t kCommentKept = 2048;

// Lines and their whitespace-separated tokens, read from a stream without holding a line: a token
// that begins with '#' takes the rest of its line (a comment).
class Scanner {
 public:
  explicit Scanner(std::istream& in) : in_(*in.rdbuf()) {}

  // Moves to the next line (the rest of the current one unread is skipped); false at the end.
  bool NextLine() {
    if (started_ && !lineEnded_) {
      for (int c = in_.sbumpc(); c != EOF && c != '\n'; c = in_.sbumpc()) {
      }
    }
    started_ = true;
    if (in_.sgetc() == EOF) return false;
    lineEnded_ = false;
    ++line_;
    return true;
  }

  long Line() const { return line_; }

  // The next token of the current line; false at its end. `cut` tells that the token was longer
  // than what is kept.
  bool NextToken(std::string& token, bool& cut) {
    token.clear();
    cut = false;
    if (lineEnded_) return false;
    int c = in_.sgetc();
    while (c != EOF && c != '\n' && IsBlank(c)) c = in_.snextc();
    if (c == EOF || c == '\n') {
      if (c == '\n') in_.sbumpc();
      lineEnded_ = true;
      return false;
    }
    const bool comment = c == '#';
    const std::size_t kept = comment ? kCommentKept : kTokenKept;
    while (c != EOF && c != '\n' && (comment || !IsBlank(c))) {
      if (token.size() < kept) {
        token.push_back(static_cast<char>(c));
      } else {
        cut = true;
      }
      c = in_.snextc();
    }
    return true;
  }

 private:
  static bool IsBlank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }

  std::streambuf& in_;
  long line_ = 0;
  bool started_ = false;
  bool lineEnded_ = true;
};

// A token as the error messages quote it.
std::string Quoted(const std::string& token, bool cut) {
  return "\"" + token + (cut ? "...\"" : "\"");
}

// A value token: an optional sign and decimal digits.
struct Value {
  char sign = 0;  // '+', '-' or 0
  std::int64_t us = 0;
};

bool LooksLikeValue(const std::string& token) {
  if (token.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(token[0]);
  return std::isdigit(first) || first == '+' || first == '-';
}

// Reads a value token; false with the problem on anything but a duration a recording may hold.
// `signedForm`: a leading '-' marks a space (ir-ctl), not a negative duration.
bool ReadValue(const std::string& token, bool cut, bool signedForm, bool zeroAllowed, Value& value,
               std::string& problem) {
  std::size_t at = 0;
  value = Value{};
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    value.sign = token[0];
    at = 1;
  }
  if (at == token.size() || cut) {
    problem = "not a number: " + Quoted(token, cut);
    return false;
  }
  for (std::size_t i = at; i < token.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) {
      problem = "not a number: " + Quoted(token, cut);
      return false;
    }
  }
  if (value.sign == '-' && !signedForm) {
    problem = "a negative duration: " + token;
    return false;
  }
  const std::string digits = token.substr(at);
  if (digits.size() > 9 || std::strtoll(digits.c_str(), nullptr, 10) > kLongestDurationUs) {
    problem = "an absurd duration: " + digits + " us (a recording holds at most " +
              std::to_string(kLongestDurationUs) + " us)";
    return false;
  }
  value.us = std::strtoll(digits.c_str(), nullptr, 10);
  if (value.us == 0 && !zeroAllowed) {
    problem = "a duration of 0 us";
    return false;
  }
  return true;
}

// "timeout 125000" in a comment (ir-ctl ends its messages so): the number, or -1 when the comment
// says nothing of the kind.
bool CommentTimeout(const std::string& text, std::string& number) {
  const char* at = text.c_str();
  while (*at == '#' || *at == ' ' || *at == '\t') ++at;
  if (std::strncmp(at, "timeout", 7) != 0 || (at[7] != ' ' && at[7] != '\t')) return false;
  at += 7;
  while (*at == ' ' || *at == '\t') ++at;
  const char* end = at;
  while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r') ++end;
  number.assign(at, end);
  return true;
}

// The diagnostic's comment before a capture:
//   # capture 3, <local time>: <decision lines joined by "; ">; longest read span 9 us, gap 5 us;
//   ...
bool ReadCaptureComment(const std::string& text, CaptureComment& comment) {
  static const char kCapture[] = "# capture ";
  static const char kSpan[] = "; longest read span ";
  static const char kGap[] = " us, gap ";
  if (text.rfind(kCapture, 0) != 0) return false;
  const std::size_t colon = text.find(": ");
  const std::size_t span = text.find(kSpan);
  if (colon == std::string::npos || span == std::string::npos || span < colon) return false;
  const std::size_t gap = text.find(kGap, span);
  if (gap == std::string::npos) return false;
  comment = CaptureComment{};
  comment.number = std::atoi(text.c_str() + sizeof kCapture - 1);
  comment.spanUs = std::atoll(text.c_str() + span + sizeof kSpan - 1);
  comment.gapUs = std::atoll(text.c_str() + gap + sizeof kGap - 1);
  const std::string decision = text.substr(colon + 2, span - colon - 2);
  for (std::size_t from = 0; from <= decision.size();) {
    const std::size_t end = std::min(decision.find("; ", from), decision.size());
    comment.decision.push_back(decision.substr(from, end - from));
    from = end + 2;
  }
  return comment.spanUs >= 0 && comment.gapUs >= 0;
}

// Reads a file in one of the forms, line by line.
class Reader {
 public:
  Reader(std::istream& in, EventSink& sink, ParseError& error)
      : scan_(in), sink_(sink), error_(error) {}

  bool Run() {
    while (scan_.NextLine()) {
      if (!NextToken()) continue;  // a blank line
      if (!flipper_ && !decided_ && token_ == "Filetype:") {
        flipper_ = true;
        decided_ = true;
        if (!FlipperHeader()) return false;
        continue;
      }
      if (token_[0] != '#') decided_ = true;
      if (!(flipper_ ? FlipperLine() : TextLine())) return false;
    }
    if (flipper_) return EndSignal();
    return true;
  }

 private:
  bool NextToken() { return scan_.NextToken(token_, cut_); }

  bool Fail(const std::string& what) {
    error_.line = scan_.Line();
    error_.what = what;
    return false;
  }

  void Emit(Event::Kind kind, std::int64_t us) {
    Event event;
    event.kind = kind;
    event.us = us;
    event.line = scan_.Line();
    sink_.OnEvent(event);
  }

  // A pulse or a space inside the current message.
  bool Pulse(std::int64_t us) {
    if (lastWasPulse_) return Fail("a pulse after a pulse inside one message");
    lastWasPulse_ = true;
    inMessage_ = true;
    Emit(Event::Kind::Pulse, us);
    return true;
  }
  void Space(std::int64_t us) {
    lastWasPulse_ = false;
    inMessage_ = true;
    Emit(Event::Kind::Space, us);
  }
  // The end of a message: what follows may start with a pulse again.
  void Gap(std::int64_t us) {
    lastWasPulse_ = false;
    inMessage_ = false;
    Emit(Event::Kind::Gap, us);
  }

  // A comment token (the rest of the line): a timeout, the diagnostic's capture comment, or text.
  bool Comment(bool& gapGiven) {
    std::string number;
    if (CommentTimeout(token_, number)) {
      Value value;
      std::string problem;
      if (!ReadValue(number, false, false, true, value, problem)) return Fail(problem);
      Gap(value.us);
      gapGiven = true;
      return true;
    }
    Event event;
    if (ReadCaptureComment(token_, event.capture)) {
      event.kind = Event::Kind::Capture;
      event.line = scan_.Line();
      sink_.OnEvent(event);
    }
    return true;
  }

  // --- mode2 and ir-ctl text ---

  bool TextLine() {
    bool gapGiven = false;
    if (token_[0] == '#') return Comment(gapGiven);
    if (token_ == "pulse" || token_ == "space" || token_ == "timeout") return LabelledLine();
    // ir-ctl's carrier and scancode lines say nothing of the timing.
    if (token_ == "carrier" || token_ == "scancode") return true;
    if (LooksLikeValue(token_)) return ValueLine();
    // mode2's and ir-ctl's own lines before the values ("Using driver ...", "Trying device ...").
    if (!sawValue_ || token_ == "Using" || token_ == "Trying") return true;
    return Fail("not a pulse, space or timeout line: " + Quoted(token_, cut_));
  }

  // "pulse 889", "space 889", "timeout 125000", a comment allowed after the value.
  bool LabelledLine() {
    const std::string label = token_;
    if (!NextToken()) return Fail(label + " without a duration");
    Value value;
    std::string problem;
    if (!ReadValue(token_, cut_, false, label == "timeout", value, problem)) return Fail(problem);
    if (value.sign == '+') return Fail("not a number: " + Quoted(token_, cut_));
    sawValue_ = true;
    if (label == "pulse") {
      if (!Pulse(value.us)) return false;
    } else if (label == "space") {
      Space(value.us);
    } else {
      Gap(value.us);
    }
    if (NextToken()) {
      bool gapGiven = false;
      if (token_[0] == '#') return Comment(gapGiven);
      return Fail("more than one value on a " + label + " line: " + Quoted(token_, cut_));
    }
    return true;
  }

  // Values without labels: "+889 -889 ..." (ir-ctl: one message a line, '+' optional on a pulse),
  // or bare values alternating from line to line (`mode2 -m`).
  bool ValueLine() {
    bool signedLine = false;
    bool gapGiven = false;
    do {
      if (token_[0] == '#') {
        if (!Comment(gapGiven)) return false;
        break;
      }
      Value value;
      std::string problem;
      const bool sign = token_[0] == '+' || token_[0] == '-';
      signedLine = signedLine || sign;
      if (!ReadValue(token_, cut_, signedLine, false, value, problem)) return Fail(problem);
      sawValue_ = true;
      bool pulse = false;
      if (value.sign != 0) {
        pulse = value.sign == '+';
      } else if (signedLine) {
        pulse = true;
      } else if (!inMessage_) {
        pulse = value.us < kIdleValueUs;  // a message opens with a pulse, or its idle space
      } else {
        pulse = !lastWasPulse_;
      }
      if (pulse) {
        if (!Pulse(value.us)) return false;
      } else {
        Space(value.us);
      }
    } while (NextToken());
    // An ir-ctl message ends with its line.
    if (signedLine && !gapGiven) Gap(kUnstatedGapUs);
    return true;
  }

  // --- Flipper .ir files ---

  // "Filetype: ..." has been read; "Version: ..." must follow.
  bool FlipperHeader() {
    while (scan_.NextLine()) {
      if (!NextToken()) continue;
      if (token_ == "Version:") return true;
      break;
    }
    return Fail("a Flipper file needs a Version: line after its Filetype: line");
  }

  bool FlipperLine() {
    if (token_[0] == '#') return EndSignal();
    if (token_.size() < 2 || token_.back() != ':') {
      return Fail("not a Flipper field (key: value): " + Quoted(token_, cut_));
    }
    const std::string key = token_.substr(0, token_.size() - 1);
    if (!inSignal_) {
      inSignal_ = true;
      signalLine_ = scan_.Line();
      type_.clear();
      name_.clear();
      protocol_.clear();
      dataValues_ = 0;
    }
    if (key == "data") return FlipperData();
    // The field's value, kept short: names and protocols only serve the notes.
    std::string value;
    while (NextToken()) {
      if (!value.empty()) value += ' ';
      value += token_;
      if (value.size() > kTokenKept) break;
    }
    if (key == "type") {
      if (value != "raw" && value != "parsed")
        return Fail("a signal type that is neither raw nor parsed: " + Quoted(value, false));
      type_ = value;
    } else if (key == "name") {
      name_ = value;
    } else if (key == "protocol") {
      protocol_ = value;
    }
    // frequency and duty_cycle (the carrier), address and command (a parsed signal's): not timing.
    return true;
  }

  // "data: 889 889 1778 ...": durations from a mark (a pulse), alternating.
  bool FlipperData() {
    if (type_ != "raw") return Fail("a data line in a signal that is not of type raw");
    if (dataValues_ == 0) dataLine_ = scan_.Line();
    while (NextToken()) {
      Value value;
      std::string problem;
      if (!ReadValue(token_, cut_, false, false, value, problem)) return Fail(problem);
      if (value.sign == '+') return Fail("not a number: " + Quoted(token_, cut_));
      if (dataValues_++ % 2 == 0) {
        if (!Pulse(value.us)) return false;
      } else {
        Space(value.us);
      }
    }
    return true;
  }

  // A '#' line or the end of the file: the signal read so far is complete.
  bool EndSignal() {
    if (!inSignal_) return true;
    inSignal_ = false;
    if (type_.empty()) {
      error_.line = signalLine_;
      error_.what = "a signal without a type";
      return false;
    }
    if (type_ == "raw") {
      if (dataValues_ == 0) {
        error_.line = signalLine_;
        error_.what = "an empty signal" + (name_.empty() ? std::string() : " (\"" + name_ + "\")");
        return false;
      }
      Gap(kUnstatedGapUs);
      return true;
    }
    Event note;
    note.kind = Event::Kind::Note;
    note.line = signalLine_;
    note.text = "signal \"" + name_ + "\" is parsed" +
                (protocol_.empty() ? std::string() : " (" + protocol_ + ")") + ", not raw: skipped";
    sink_.OnEvent(note);
    return true;
  }

  Scanner scan_;
  EventSink& sink_;
  ParseError& error_;
  std::string token_;
  bool cut_ = false;
  bool decided_ = false;  // a line other than a comment has been read
  bool flipper_ = false;
  bool sawValue_ = false;
  bool inMessage_ = false;
  bool lastWasPulse_ = false;
  // The Flipper signal being read.
  bool inSignal_ = false;
  long signalLine_ = 0;
  long dataLine_ = 0;
  long dataValues_ = 0;
  std::string type_, name_, protocol_;
};

// Ticks after the recorder's origin in whole microseconds, rounded to the nearest.
std::int64_t ToUs(std::int64_t ticks, std::int64_t origin, std::int64_t frequency) {
  return std::llround(static_cast<long double>(ticks - origin) * 1000000.0L /
                      static_cast<long double>(frequency));
}

}  // namespace

bool ParseRecording(std::istream& in, EventSink& sink, ParseError& error) {
  error = ParseError{};
  Reader reader(in, sink, error);
  return reader.Run();
}

std::string CaptureRecorder::Block(int number, const std::string& localTime,
                                   const EdgeCapture& capture,
                                   const std::vector<std::string>& decision) {
  const int count = std::min<int>(capture.edgeCount, kMaxEdges);
  if (count == 0 || capture.frequency <= 0) return "";
  if (!started_ || capture.frequency != frequency_) {
    origin_ = capture.edgeTimes[0];
    frequency_ = capture.frequency;
  }
  const auto us = [&](std::int64_t ticks) { return ToUs(ticks, origin_, frequency_); };
  // The worker's capture window, in microseconds.
  const std::int64_t window = kCaptureWindow.numerator * 1000000 / kCaptureWindow.denominator;
  // Record 0 is the anchor (a bit period before the first burst's end) or, when the line never
  // changed, the window's start: the first burst then lasts the whole window.
  const std::int64_t firstEnd = count >= 2 ? us(capture.edgeTimes[1]) : us(capture.edgeTimes[0]);
  const std::int64_t firstStart = firstEnd - kFirstPulseUs;
  std::string values;
  const auto line = [&values](const char* label, std::int64_t value) {
    values += std::string(label) + " " + std::to_string(std::max<std::int64_t>(1, value)) + "\n";
  };
  std::int64_t end = firstEnd;
  bool outlasted = false;
  if (count < 2) {
    end = firstEnd + window;
    line("pulse", end - firstStart);
    outlasted = true;
  } else {
    line("pulse", kFirstPulseUs);
    for (int i = 2; i < count; ++i) {
      const std::int64_t at = us(capture.edgeTimes[i]);
      line(i % 2 == 0 ? "space" : "pulse", at - end);
      end = at;
    }
    if (count % 2 == 1) {
      // The last record starts a burst whose end the window did not see.
      const std::int64_t burstStart = end;
      end = std::max(firstEnd + window, burstStart + 1);
      line("pulse", end - burstStart);
      outlasted = true;
    }
  }

  std::string block;
  if (!started_) {
    block += std::string(kRunHeader) + "\n";
    block += "space " + std::to_string(kLongestDurationUs) + "\n";
  } else {
    // The real time since the previous capture's signal, so that presses and holds replay as
    // they happened; never so short that the first burst would not wake the worker.
    const std::int64_t pause = std::clamp(firstStart - lastEndUs_, kIdleUs, kLongestDurationUs);
    block += "space " + std::to_string(pause) + "\n";
  }
  std::string joined;
  for (const std::string& part : decision) joined += (joined.empty() ? "" : "; ") + part;
  char limits[96];
  std::snprintf(limits, sizeof limits, "longest read span %lld us, gap %lld us",
                static_cast<long long>(ToUs(capture.longestSpan, 0, frequency_)),
                static_cast<long long>(ToUs(capture.longestGap, 0, frequency_)));
  block += "# capture " + std::to_string(number) + ", " + localTime + ": " + joined + "; " +
           limits +
           "; the first pulse stands for the second half of cell 0 (889 us): the window "
           "opened inside it, so its length was not measured";
  if (outlasted) {
    block += "; the last pulse outlasted the window: written to end 25 ms after the first";
  }
  block += "\n" + values;
  started_ = true;
  lastEndUs_ = end;
  return block;
}

}  // namespace kestrix::recording
