// libFuzzer target for the recordings' reader and replay. The input bytes are a recording file in
// any form (mode2, ir-ctl, Flipper .ir, or none); it is read twice, as the replay tool reads it
// (a validating pass, then the replay), and replayed when it is valid.
//
// Beyond memory and undefined-behaviour errors, the target aborts when
//  - the two passes disagree: another outcome, error line or text, or other events;
//  - an error has no text, or a line number outside the file's lines;
//  - an event breaks the reader's promises: a pulse or space of 0 us or longer than
//    kLongestDurationUs, a gap outside 0..kLongestDurationUs, a pulse after a pulse with no gap
//    between, an event on a line before the one of the event before it;
//  - the replay counts more words read than frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingFormat.h"
#include "Replay.h"

namespace {

using kestrix::recording::Event;

void Fail(const char* what) {
  std::fprintf(stderr, "recording fuzzer: %s\n", what);
  std::abort();
}

// Checks each event as it comes and keeps a digest of them.
class Checker final : public kestrix::recording::EventSink {
 public:
  void OnEvent(const Event& event) override {
    using Kind = Event::Kind;
    if (event.line < lastLine_) Fail("an event on a line before the previous event's");
    lastLine_ = event.line;
    if (event.kind == Kind::Pulse || event.kind == Kind::Space) {
      if (event.us < 1 || event.us > kestrix::recording::kLongestDurationUs) {
        Fail("a pulse or space outside 1..kLongestDurationUs");
      }
    }
    if (event.kind == Kind::Gap &&
        (event.us < 0 || event.us > kestrix::recording::kLongestDurationUs)) {
      Fail("a gap outside 0..kLongestDurationUs");
    }
    if (event.kind == Kind::Pulse && lastWasPulse_) Fail("a pulse after a pulse without a gap");
    if (event.kind == Kind::Pulse) lastWasPulse_ = true;
    if (event.kind == Kind::Space || event.kind == Kind::Gap) lastWasPulse_ = false;
    digest_ = digest_ * 1000003u + static_cast<std::uint64_t>(event.kind) * 31u +
              static_cast<std::uint64_t>(event.us) * 7u + static_cast<std::uint64_t>(event.line);
    ++events_;
  }
  std::uint64_t Digest() const { return digest_ ^ events_; }

 private:
  long lastLine_ = 0;
  bool lastWasPulse_ = false;
  std::uint64_t digest_ = 0;
  std::uint64_t events_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long lines = 1;
  for (char c : text) lines += c == '\n';

  kestrix::recording::ParseError first, second;
  Checker a, b;
  std::istringstream inA(text), inB(text);
  const bool okA = kestrix::recording::ParseRecording(inA, a, first);
  const bool okB = kestrix::recording::ParseRecording(inB, b, second);
  if (okA != okB || a.Digest() != b.Digest() || first.line != second.line ||
      first.what != second.what) {
    Fail("two passes over one file disagree");
  }
  if (!okA) {
    if (first.what.empty()) Fail("an error without its text");
    if (first.line < 1 || first.line > lines) Fail("an error line outside the file");
    return 0;
  }
  // Valid: replay it, with one opening and with several (the first byte picks how many).
  kestrix::recording::ReplayOptions options;
  options.openings = size > 0 ? data[0] % 4 : 0;
  kestrix::recording::Replayer replayer(options, [](const std::string&) {});
  std::istringstream inC(text);
  if (!kestrix::recording::ParseRecording(inC, replayer, second)) Fail("a third pass failed");
  replayer.Finish();
  if (replayer.WordsRead() > replayer.Frames()) Fail("more words read than frames");
  return 0;
}
