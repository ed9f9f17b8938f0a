#include "FrameDecoder.h"

#include "Ticks.h"

namespace kestrix {
namespace {

// The capture's edges, limited to what the capture can really hold.
int UsableEdges(const EdgeCapture& capture) {
  return capture.edgeCount <= kMaxEdges ? capture.edgeCount : 0;
}

// Reads `count` word bits from `first` on as a number, the first bit the most significant.
int FieldValue(CodeWord word, int first, int count) {
  int value = 0;
  for (int bit = first; bit < first + count; ++bit) value = (value << 1) | ((word >> bit) & 1);
  return value;
}

// The levels at a cell's two sampling points, a quarter and three quarters into it; each one
// nothing when its instant cannot be timed (no counter frequency, or past the counter's range).
struct CellSamples {
  std::optional<int> first;
  std::optional<int> second;
};

CellSamples SampleCell(const EdgeCapture& capture, int bit) {
  CellSamples samples;
  const auto period = TicksFor(capture.frequency, kBitPeriod);
  if (!period) return samples;
  std::int64_t cellOffset = 0, cellStart = 0;
  if (__builtin_mul_overflow(*period, static_cast<std::int64_t>(bit), &cellOffset) ||
      __builtin_add_overflow(capture.startTime, cellOffset, &cellStart)) {
    return samples;
  }
  const auto levelAfter = [&](Seconds offset) -> std::optional<int> {
    const auto ticks = TicksFor(capture.frequency, offset);
    std::int64_t at = 0;
    if (!ticks || __builtin_add_overflow(cellStart, *ticks, &at)) return std::nullopt;
    return LevelAt(capture, at);
  };
  samples.first = levelAfter(kFirstSampleOffset);
  samples.second = levelAfter(kSecondSampleOffset);
  return samples;
}

}  // namespace

int LevelAt(const EdgeCapture& capture, std::int64_t t) {
  int level = 0;
  const int edges = UsableEdges(capture);
  for (int i = 0; i < edges; ++i) {
    if (capture.edgeTimes[i] > t) break;
    level ^= 1;
  }
  return level;
}

std::optional<int> SampleBit(const EdgeCapture& capture, int bit) {
  if (bit < kFirstDecodedBit || bit > kLastDecodedBit) return std::nullopt;
  const CellSamples samples = SampleCell(capture, bit);
  if (!samples.first || !samples.second || *samples.first == *samples.second) return std::nullopt;
  return samples.second;
}

std::optional<CodeWord> DecodeFrame(const EdgeCapture& capture) {
  return SampleFrame(capture).word;
}

SampledFrame SampleFrame(const EdgeCapture& capture) {
  SampledFrame frame;
  if (capture.edgeCount == 0 || capture.edgeCount > kMaxEdges) return frame;
  unsigned word = 0;
  for (int bit = kFirstDecodedBit; bit <= kLastDecodedBit; ++bit) {
    const CellSamples samples = SampleCell(capture, bit);
    if (!samples.first || !samples.second || *samples.first == *samples.second) {
      frame.badCell = bit;  // later bits are not looked at
      frame.badLevel = samples.first.value_or(0);
      return frame;
    }
    if (*samples.second) word |= 1u << bit;
  }
  frame.toggle = (word >> kToggleBit) & 1;
  word &= ~(1u << kToggleBit);
  frame.word = static_cast<CodeWord>(word);
  return frame;
}

int WordAddress(CodeWord word) { return FieldValue(word, kFirstAddressBit, kAddressBits); }

int WordCommand(CodeWord word) { return FieldValue(word, kFirstCommandBit, kCommandBits); }

}  // namespace kestrix
