// RC-5 frame decoding from the times at which the receiver line changed level.
//
// A frame is 14 Manchester-coded bits of one bit period each; frame bit 0 (the first start bit)
// anchors the capture's start time. Bits 1 to 13 are read by sampling the level a quarter and
// three quarters into each cell: a valid cell has its burst in exactly one half.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrix {

inline constexpr int kMaxEdges = 64;

// Frame layout, in transmission order: start bits, toggle, address, command.
inline constexpr int kStartBits = 2;
inline constexpr int kToggleBits = 1;
inline constexpr int kAddressBits = 5;
inline constexpr int kCommandBits = 6;
inline constexpr int kFrameBits = kStartBits + kToggleBits + kAddressBits + kCommandBits;
static_assert(kFrameBits == 14, "an RC-5 frame has 14 bits");

inline constexpr int kFirstDecodedBit = 1;  // bit 0 is consumed as the time reference
inline constexpr int kLastDecodedBit = kFrameBits - 1;
inline constexpr int kToggleBit = kStartBits;
inline constexpr int kFirstAddressBit = kStartBits + kToggleBits;
inline constexpr int kFirstCommandBit = kFirstAddressBit + kAddressBits;

// Frame bits 1..13 in word bits 1..13, toggle bit cleared.
using CodeWord = std::uint16_t;

// `value`'s low `count` bits placed from word bit `first` on, the most significant first: a
// field as the frame sends it.
constexpr unsigned FieldBits(int value, int first, int count) {
  unsigned bits = 0;
  for (int i = 0; i < count; ++i) {
    bits |= ((static_cast<unsigned>(value) >> (count - 1 - i)) & 1u) << (first + i);
  }
  return bits;
}

// The word DecodeFrame builds from a frame with this address (0..31) and command (0..63): second
// start bit 1, toggle cleared. Keys are written with it as the remote's documentation gives them.
constexpr CodeWord Rc5Word(int address, int command) {
  return static_cast<CodeWord>(FieldBits(1, kFirstDecodedBit, 1) |
                               FieldBits(address, kFirstAddressBit, kAddressBits) |
                               FieldBits(command, kFirstCommandBit, kCommandBits));
}

// One capture window: a reference start time (the start of frame bit 0), the counter frequency
// and the times at which the signal toggled. Before edgeTimes[0] the level is 0 (no burst).
struct EdgeCapture {
  std::int64_t startTime = 0;
  std::int64_t frequency = 0;
  // How closely the line was read, in ticks; 0 when unknown (a capture not taken by polling).
  // Each read is stamped with the counter after it returns, while the line is sampled inside it;
  // the gate read's stamp is the start time, taken just before it. The longest time between two
  // stamps that could hide part of the frame: every gap up to the read that recorded the last
  // change, and every gap that begins (its earlier stamp) within kGapHorizon nominal bit periods
  // after that read's stamp, where it could hide the frame's last bursts. The gap of the window's
  // final read (the one stamped past the window's end) is left out unless that read recorded the
  // last change: no read follows it, so nothing outside the worker can bound it.
  std::int64_t longestGap = 0;
  // The longest span of a recorded change (record 0, the first sample, is none): the change lies
  // between the stamp of the read before the previous one and the stamp of the read that saw it,
  // since a stall between a sample and its stamp dates the next change late by the whole stall.
  std::int64_t longestSpan = 0;
  std::int64_t edgeTimes[kMaxEdges] = {};
  std::uint8_t edgeCount = 0;
};

// The level (0 or 1) at instant t; an edge at exactly t has already happened.
int LevelAt(const EdgeCapture& capture, std::int64_t t);

// Frame bit `bit` (1..13): 1 when the burst is in the cell's second half, 0 when in its first,
// nothing when both samples agree or the capture cannot be measured.
std::optional<int> SampleBit(const EdgeCapture& capture, int bit);

// The code word, or nothing when the capture does not hold a clean frame.
std::optional<CodeWord> DecodeFrame(const EdgeCapture& capture);

// DecodeFrame's sampling with what it saw: the word (toggle bit cleared) and the toggle bit when
// every cell was read, else the first cell that could not be.
struct SampledFrame {
  std::optional<CodeWord> word;
  int toggle = 0;
  int badCell = 0;  // 1..13; 0 when the word was read or the capture holds no records
};
SampledFrame SampleFrame(const EdgeCapture& capture);

// The address and command fields of a word, as the remote sent them (most significant bit first).
int WordAddress(CodeWord word);
int WordCommand(CodeWord word);

}  // namespace kestrix
