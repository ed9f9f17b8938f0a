// libFuzzer target for the frame decoder and the frame reader. The input bytes become one
// EdgeCapture, in one of three shapes (raw 64-bit times, 16-bit steps from the start time, or an
// RC-5 frame of a chosen word from a remote with a chosen clock error and burst lengthening,
// with per-change jitter, as the worker records it at a chosen read period and with chosen
// stalls, through the capture model); the capture then goes through DecodeFrame, ReadFrame,
// SampleBit for bits 0..15 and LevelAt at every edge and next to it, at the ends of the time line
// and at chosen instants.
//
// Beyond memory and undefined-behaviour errors, the target aborts when
//  - LevelAt or SampleBit disagree with a model written here in 128-bit arithmetic,
//  - DecodeFrame disagrees with SampleBit for bits 1..13, or sets a bit outside 1 and 3..13,
//  - a frame whose every change moved by at most 200 us, read without a stall, does not decode to
//    the word it carries (the sampling points sit a quarter cell, 444.5 us, from the nearest
//    ideal change, and the anchor moves too, so 2 x 200 us plus a read period of at most 25.5 us
//    plus tick rounding still leaves room), or ReadFrame does not dispatch that same word from its
//    first reading,
//  - ReadFrame's decision contradicts itself: a word with bit 0, 2, 14 or 15 set, a first
//    reading that is not DecodeFrame's word, a word from the first reading that DecodeFrame did
//    not give, a word from a reading that was not confirmed, a confirmed first reading set
//    aside for a second that fits the changes no better (or kept against one that fits them
//    better), a bit period or clock error of a dispatched word further off than kMaxClockError, a
//    bad cell outside 1..13,
//  - ReadFrame dispatches a wrong word for a frame without jitter or lengthening from a remote
//    whose clock is off by kMaxClockError at most, read without a stall.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CaptureModel.h"
#include "FrameDecoder.h"
#include "FrameReader.h"
#include "Rc5Encoder.h"
#include "Ticks.h"

namespace {

using kestrix::EdgeCapture;
using kestrix::kMaxEdges;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Counter rates seen on real PCs (10 MHz, ACPI PM timer, PIT, TSC-based) and hostile ones.
constexpr std::int64_t kFrequencies[] = {
    10000000,
    3579545,
    1193182,
    2400000000,
    14318180,
    1000000,
    0,
    -1,
    1,
    1000,
    kMax,
    kMin,
    kMax / kestrix::kBitPeriod.numerator,
    562430,
};
constexpr int kRealisticFrequencies = 6;  // the first entries, usable to build a frame

// Reads the input front to back; missing bytes read as zero.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint64_t U64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(U8()) << (8 * i);
    return value;
  }

  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }

  std::int16_t I16() {
    const std::uint16_t low = U8();
    return static_cast<std::int16_t>(low | (static_cast<std::uint16_t>(U8()) << 8));
  }

  std::size_t Left() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Two's-complement addition without undefined behaviour: garbage times are fair input.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "decoder model mismatch: %s\n", what);
  std::abort();
}

// "<what> beyond 12 %": the reader's limit as kMaxClockError sets it.
std::string BeyondMaxClockError(const char* what) {
  char text[160];
  std::snprintf(text, sizeof text, "%s beyond %g %%", what, kestrix::kMaxClockError * 100);
  return text;
}

// frequency x duration, rounded to the nearest tick, halves to even. The model's own arithmetic
// on the decoder's durations (receiver/Ticks.h): what it checks is the decoder's rounding and
// overflow, not the durations, which the core tests check against figures worked out by hand.
__int128 ModelTicks(std::int64_t frequency, kestrix::Seconds duration) {
  const __int128 product = static_cast<__int128>(frequency) * duration.numerator;
  __int128 quotient = product / duration.denominator;
  const __int128 remainder = product % duration.denominator;
  if (2 * remainder > duration.denominator ||
      (2 * remainder == duration.denominator && (quotient & 1) != 0)) {
    ++quotient;
  }
  return quotient;
}

int ModelLevel(const EdgeCapture& capture, std::int64_t t) {
  int level = 0;
  for (int i = 0; i < capture.edgeCount; ++i) {
    if (capture.edgeTimes[i] > t) break;
    level ^= 1;
  }
  return level;
}

bool FitsInt64(__int128 value) { return value >= kMin && value <= kMax; }

// Bit `bit` (1..13) as the model reads it; nothing when the frequency is unusable or a sample
// instant does not fit in 64 bits.
std::optional<int> ModelBit(const EdgeCapture& capture, int bit) {
  if (capture.frequency <= 0) return std::nullopt;
  const __int128 period = ModelTicks(capture.frequency, kestrix::kBitPeriod);
  const __int128 cell = capture.startTime + period * bit;
  const __int128 first = cell + ModelTicks(capture.frequency, kestrix::kFirstSampleOffset);
  const __int128 second = cell + ModelTicks(capture.frequency, kestrix::kSecondSampleOffset);
  if (!FitsInt64(cell) || !FitsInt64(first) || !FitsInt64(second)) return std::nullopt;
  const int a = ModelLevel(capture, static_cast<std::int64_t>(first));
  const int b = ModelLevel(capture, static_cast<std::int64_t>(second));
  if (a == b) return std::nullopt;
  return b;
}

// What the frame mode built, so that the decoded word can be checked against it.
struct Sent {
  bool known = false;  // within DecodeFrame's jitter margin: both must give the word
  bool clean = false;  // no jitter or lengthening, clock within kMaxClockError: no wrong word
  std::uint16_t word = 0;
};

// Frame mode: a table-free word, a toggle, the remote's clock error (a signed byte in steps of
// 1/8 %, so up to about 16 % either way), the receiver's burst lengthening (a byte in steps of
// 4 us), a jitter byte per change (steps of 2 us), where in the first burst the window opens, how
// often the worker reads (a byte in steps of 0.1 us, 0 reading without pause) and up to two
// stalls, recorded by the model of the worker's capture.
Sent BuildFrame(Bytes& in, EdgeCapture& capture) {
  const std::int64_t frequency = kFrequencies[in.U8() % kRealisticFrequencies];
  const std::int64_t base = in.I64();
  const std::uint16_t word = static_cast<std::uint16_t>(in.I16()) & 0x3FFE;
  const bool toggle = (in.U8() & 1) != 0;
  const int clockSteps = static_cast<std::int8_t>(in.U8());
  const int stretchSteps = in.U8();
  const double clockError = clockSteps / 800.0;
  const auto bits = kestrix::rc5::BitsForWord(word, toggle);
  auto changes =
      kestrix::rc5::LineChanges(bits, kestrix::rc5::kBitPeriodSeconds * (1 + clockError));

  int worst = 0;  // jitter steps
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto jitter = static_cast<std::int8_t>(in.U8());
    changes[i] +=
        jitter * 2e-6 + (i % 2 == 1 ? stretchSteps * 4e-6 : 0);  // odd changes end a burst
    const int moved = jitter < 0 ? -jitter : jitter;
    if (i >= 1 && moved > worst) worst = moved;  // change 0 is never recorded
  }
  // Jitter and lengthening can reorder changes; the line still toggles in time order.
  std::sort(changes.begin(), changes.end());

  kestrix::capture::Reads reads;
  reads.open = changes[0] + in.U8() / 256.0 * (changes[1] - changes[0]);
  reads.period = in.U8() * 1e-7;
  const std::uint8_t stalls = in.U8();
  for (int stall = 0; stall < 2; ++stall) {
    if ((stalls >> (2 * stall) & 1) == 0) continue;
    const auto place = (stalls >> (2 * stall + 1) & 1) != 0
                           ? kestrix::capture::StallPlace::AfterSample
                           : kestrix::capture::StallPlace::BeforeSample;
    const double at = reads.open + static_cast<std::uint16_t>(in.I16()) / 65536.0 * 0.026;
    reads.stalls.push_back({at, in.U8() * 8e-6, place});
  }
  const kestrix::capture::Recording recording =
      kestrix::capture::Record(changes, {frequency, base}, reads);
  // Field by field: the padding after edgeCount is poisoned.
  capture.startTime = recording.capture.startTime;
  capture.frequency = recording.capture.frequency;
  capture.longestGap = recording.capture.longestGap;
  capture.longestSpan = recording.capture.longestSpan;
  capture.edgeCount = recording.capture.edgeCount;
  for (int i = 0; i < capture.edgeCount; ++i) capture.edgeTimes[i] = recording.capture.edgeTimes[i];

  // Read as RC-5 only when the anchor is the end of the first burst: the second start bit is 1,
  // the worker took the window, its first loop read (a read period after the gate read, give or
  // take a tick) still found the first burst, and the worker anchored the frame.
  const auto period = static_cast<std::int64_t>(ModelTicks(frequency, kestrix::kBitPeriod));
  const double tick = 1.0 / static_cast<double>(frequency);
  std::int64_t anchor = 0;
  // The last sample instant, three quarters into cell 13, must fit too: a counter that wraps
  // before it cannot time the frame, however well its changes fit.
  std::int64_t lastSample = 0;
  const bool rc5 = (word & 2) != 0 && recording.taken &&
                   reads.open + reads.period + 2 * tick < changes[1] && capture.edgeCount >= 2 &&
                   !__builtin_sub_overflow(capture.edgeTimes[1], period, &anchor) &&
                   capture.startTime == anchor &&
                   !__builtin_add_overflow(capture.startTime, 14 * period, &lastSample);
  Sent sent;
  // Each change recorded up to a read period late, the anchor too: within the margin while twice
  // the jitter and the period stay within 425.5 us.
  sent.known =
      rc5 && clockSteps == 0 && stretchSteps == 0 && worst * 2 <= 200 && reads.stalls.empty();
  sent.clean = rc5 && std::abs(clockError) <= kestrix::kMaxClockError && stretchSteps == 0 &&
               worst == 0 && reads.stalls.empty();
  sent.word = word & 0xFFFB;
  return sent;
}

// The capture and ReadFrame's decision, printed before a failure so that the report says what
// the reader was given and what it made of it.
void PrintReading(const EdgeCapture& capture, const kestrix::FrameReading& reading,
                  const Sent& sent) {
  std::fprintf(stderr, "frequency %lld, start %lld, %d edges (ticks after start):",
               static_cast<long long>(capture.frequency), static_cast<long long>(capture.startTime),
               capture.edgeCount);
  for (int i = 0; i < capture.edgeCount && i < kMaxEdges; ++i) {
    std::fprintf(stderr, " %lld",
                 static_cast<long long>(WrapAdd(capture.edgeTimes[i], -capture.startTime)));
  }
  std::fprintf(stderr, "\nsent 0x%04x (built: %s), dispatched %s0x%04x, source %d, clock %+.4f\n",
               sent.word,
               sent.known   ? "in margin"
               : sent.clean ? "clean"
                            : "other",
               reading.word ? "" : "nothing ", reading.word ? *reading.word : 0,
               static_cast<int>(reading.source), reading.clockError);
  for (const kestrix::ReadingOutcome* o : {&reading.fixed, &reading.fitted}) {
    std::fprintf(stderr,
                 "  reading: fault %d, word %s0x%04x, cell %d, levels %d, at %.1f, period %.1f, "
                 "lengthening %.1f\n",
                 static_cast<int>(o->fault), o->word ? "" : "none ", o->word ? *o->word : 0,
                 o->cell, o->levels, o->at, o->bitPeriod, o->lengthening);
  }
}

// ReadFrame's decision on `capture`, checked against itself, against DecodeFrame's word and
// against the frame it was built from.
void CheckReading(const EdgeCapture& capture, const std::optional<kestrix::CodeWord>& decoded,
                  const Sent& sent) {
  using kestrix::FrameSource;
  using kestrix::ReadingFault;
  const kestrix::FrameReading reading = kestrix::ReadFrame(capture);
  const auto Fail = [&](const char* what) {
    PrintReading(capture, reading, sent);
    ::Fail(what);
  };
  const kestrix::ReadingOutcome* source = nullptr;
  switch (reading.source) {
    case FrameSource::None:
      if (reading.word) Fail("ReadFrame dispatches a word from no reading");
      if (!reading.dropped && (reading.fixed.fault == ReadingFault::None ||
                               reading.fitted.fault == ReadingFault::None)) {
        Fail("ReadFrame dispatches nothing after a confirmed reading");
      }
      break;
    case FrameSource::FixedGrid:
      source = &reading.fixed;
      // A confirmed first reading stands unless a confirmed second one fits the changes better.
      if (reading.fitted.fault == ReadingFault::None && reading.fitted.word != reading.word &&
          reading.fitted.misfit < reading.fixed.misfit) {
        Fail("a first reading kept against a second that fits better");
      }
      if (reading.word != decoded) Fail("ReadFrame's first-reading word is not DecodeFrame's");
      break;
    case FrameSource::FittedGrid:
      source = &reading.fitted;
      if (reading.fixed.fault == ReadingFault::None &&
          !(reading.fitted.misfit < reading.fixed.misfit)) {
        Fail("a confirmed first reading gave way to a second that fits no better");
      }
      break;
    default:
      Fail("ReadFrame source out of range");
  }
  if (reading.fixed.word != decoded) Fail("ReadFrame's first reading is not DecodeFrame");
  if (source != nullptr) {
    if (!reading.word) Fail("ReadFrame names a reading but dispatches nothing");
    if (reading.gapTooLong || reading.spanTooLong || reading.dropped) {
      Fail("ReadFrame dispatches a word it dropped for the capture's timing");
    }
    if (reading.toggle != source->toggle) Fail("ReadFrame's toggle is not its reading's");
    if (source->fault != ReadingFault::None) Fail("ReadFrame dispatches an unconfirmed reading");
    if (source->word != reading.word) Fail("ReadFrame dispatches another word than its reading's");
    if ((*reading.word & 0xC005) != 0) Fail("ReadFrame set bit 0, 2, 14 or 15");
    if (!(std::fabs(reading.clockError) <= kestrix::kMaxClockError + 1e-9)) {
      Fail(BeyondMaxClockError("ReadFrame dispatches at a clock error").c_str());
    }
    if (source->bitPeriod != 0) {
      // The reader may measure against the nominal period rounded to whole ticks.
      const double nominal =
          static_cast<double>(capture.frequency) * kestrix::InSeconds(kestrix::kBitPeriod);
      const double slack = 1e-9 + 1 / nominal;
      if (!(std::fabs(source->bitPeriod / nominal - 1) <= kestrix::kMaxClockError + slack)) {
        Fail(BeyondMaxClockError("ReadFrame dispatches at a bit period").c_str());
      }
    }
  }
  for (const kestrix::ReadingOutcome* outcome : {&reading.fixed, &reading.fitted}) {
    if (outcome->fault == ReadingFault::BadCell &&
        (outcome->cell < kestrix::kFirstDecodedBit || outcome->cell > kestrix::kLastDecodedBit ||
         (outcome->levels != 0 && outcome->levels != 1))) {
      Fail("ReadFrame reports a bad cell outside 1..13");
    }
    if (outcome->word && (*outcome->word & 0xC005) != 0) Fail("a reading set bit 0, 2, 14 or 15");
    if (!std::isfinite(outcome->bitPeriod) || !std::isfinite(outcome->lengthening) ||
        !std::isfinite(outcome->at)) {
      Fail("ReadFrame reports a figure that is not a number");
    }
  }
  if (!std::isfinite(reading.clockError)) Fail("ReadFrame's clock error is not a number");
  if (sent.known && (reading.word != sent.word || reading.source != FrameSource::FixedGrid)) {
    Fail("a frame within the jitter margin was not dispatched from the first reading");
  }
  if (sent.clean && reading.word && *reading.word != sent.word) {
    Fail("ReadFrame dispatched a wrong word for a clean frame");
  }
}

void CheckCapture(const EdgeCapture& capture, const Sent& sent, Bytes& in) {
  const bool modelled = capture.edgeCount <= kMaxEdges;

  // LevelAt at chosen instants, around every edge and at the extremes.
  std::int64_t probes[8 + 3 * kMaxEdges];
  int probeCount = 0;
  probes[probeCount++] = kMin;
  probes[probeCount++] = kMax;
  probes[probeCount++] = capture.startTime;
  while (probeCount < 8 && in.Left() >= 8) probes[probeCount++] = in.I64();
  const int edges = modelled ? capture.edgeCount : 0;
  for (int i = 0; i < edges; ++i) {
    const std::int64_t t = capture.edgeTimes[i];
    probes[probeCount++] = t;
    if (t != kMin) probes[probeCount++] = t - 1;
    if (t != kMax) probes[probeCount++] = t + 1;
  }
  for (int i = 0; i < probeCount; ++i) {
    const int level = kestrix::LevelAt(capture, probes[i]);
    if (level != 0 && level != 1) Fail("LevelAt returned neither 0 nor 1");
    if (modelled && level != ModelLevel(capture, probes[i])) Fail("LevelAt");
  }

  std::optional<int> bits[16];
  for (int bit = 0; bit < 16; ++bit) {
    bits[bit] = kestrix::SampleBit(capture, bit);
    if (bits[bit] && *bits[bit] != 0 && *bits[bit] != 1) Fail("SampleBit value");
    if (modelled && bit >= 1 && bit <= 13 && bits[bit] != ModelBit(capture, bit)) {
      Fail("SampleBit");
    }
  }

  const auto decoded = kestrix::DecodeFrame(capture);
  std::optional<std::uint16_t> composed;
  if (capture.edgeCount != 0) {
    unsigned word = 0;
    bool valid = true;
    for (int bit = 1; bit <= 13 && valid; ++bit) {
      if (!bits[bit])
        valid = false;
      else if (*bits[bit])
        word |= 1u << bit;
    }
    if (valid) composed = static_cast<std::uint16_t>(word & 0xFFFB);
  }
  if (decoded && (*decoded & 0xC005) != 0) Fail("DecodeFrame set bit 0, 2, 14 or 15");
  if (modelled && decoded != composed) Fail("DecodeFrame against SampleBit");
  if (sent.known && decoded != sent.word) Fail("a frame within the jitter margin did not decode");
  CheckReading(capture, decoded, sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // On the heap, so that a read past the object lands in the allocator's red zone. The bytes
  // after edgeCount are padding: poisoned, so that reading edgeTimes[64] through a pointer is
  // caught too. Nothing here copies the capture as a whole.
  auto capture = std::make_unique<EdgeCapture>();
  constexpr std::size_t kPadding = offsetof(EdgeCapture, edgeCount) + 1;
  char* const padding = reinterpret_cast<char*>(capture.get()) + kPadding;
  ASAN_POISON_MEMORY_REGION(padding, sizeof(EdgeCapture) - kPadding);
  Sent sent;
  const std::uint8_t mode = in.U8();
  if ((mode & 3) == 3) {
    sent = BuildFrame(in, *capture);
  } else {
    capture->startTime = in.I64();
    capture->frequency =
        (mode & 2) != 0 ? kFrequencies[in.U8() % std::size(kFrequencies)] : in.I64();
    capture->edgeCount = in.U8();  // anything up to 255, whatever the array holds
    if ((mode & 4) != 0) {
      capture->longestGap = in.I64();
      capture->longestSpan = in.I64();
    }
    std::int64_t at = capture->startTime;
    for (int i = 0; i < kMaxEdges && in.Left() > 0; ++i) {
      if ((mode & 1) != 0) {
        at = WrapAdd(at, in.I16());  // steps, including backwards ones
        capture->edgeTimes[i] = at;
      } else {
        capture->edgeTimes[i] = in.I64();
      }
    }
  }
  CheckCapture(*capture, sent, in);
  ASAN_UNPOISON_MEMORY_REGION(padding, sizeof(EdgeCapture) - kPadding);
  return 0;
}
