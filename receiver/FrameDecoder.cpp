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
  const auto period = TicksFor(capture.frequency, kBitPeriod);
  const auto firstOffset = TicksFor(capture.frequency, kFirstSampleOffset);
  const auto secondOffset = TicksFor(capture.frequency, kSecondSampleOffset);
  if (!period || !firstOffset || !secondOffset) return std::nullopt;

  std::int64_t cellOffset = 0, cellStart = 0, firstAt = 0, secondAt = 0;
  if (__builtin_mul_overflow(*period, static_cast<std::int64_t>(bit), &cellOffset) ||
      __builtin_add_overflow(capture.startTime, cellOffset, &cellStart) ||
      __builtin_add_overflow(cellStart, *firstOffset, &firstAt) ||
      __builtin_add_overflow(cellStart, *secondOffset, &secondAt)) {
    return std::nullopt;
  }
  const int first = LevelAt(capture, firstAt);
  const int second = LevelAt(capture, secondAt);
  if (first == second) return std::nullopt;
  return second;
}

std::optional<CodeWord> DecodeFrame(const EdgeCapture& capture) {
  return SampleFrame(capture).word;
}

SampledFrame SampleFrame(const EdgeCapture& capture) {
  SampledFrame frame;
  if (capture.edgeCount == 0 || capture.edgeCount > kMaxEdges) return frame;
  unsigned word = 0;
  for (int bit = kFirstDecodedBit; bit <= kLastDecodedBit; ++bit) {
    const auto value = SampleBit(capture, bit);
    if (!value) {
      frame.badCell = bit;  // later bits are not looked at
      return frame;
    }
    if (*value) word |= 1u << bit;
  }
  frame.toggle = (word >> kToggleBit) & 1;
  word &= ~(1u << kToggleBit);
  frame.word = static_cast<CodeWord>(word);
  return frame;
}

int WordAddress(CodeWord word) { return FieldValue(word, kFirstAddressBit, kAddressBits); }

int WordCommand(CodeWord word) { return FieldValue(word, kFirstCommandBit, kCommandBits); }

}  // namespace kestrix
