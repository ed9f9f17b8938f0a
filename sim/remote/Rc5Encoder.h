// An RC-5 transmitter for tests and simulations, written from the frame format alone: 14 bits
// (two start bits, toggle, 5 address bits, 6 command bits, most significant first), Manchester
// coded with a bit period of 1.778 ms, a 1 having its burst in the second half of its cell.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace kestrix::rc5 {

// The remote's own timing, kept apart from the receiver's (kBitPeriod in receiver/Ticks.h,
// kRepeatBitPeriods in receiver/PressTracker.h) on purpose: the remote is the other side of the
// air, so whatever plays a remote (the simulated card, the demo, the diagnostic's runs on the card,
// the tests) takes these, and a wrong figure in the receiver fails against them.
inline constexpr int kFrameBits = 14;
inline constexpr double kBitPeriodSeconds = 0.001778;
inline constexpr double kRepeatSeconds = 0.113778;  // a held key repeats its frame this often

using FrameBits = std::array<bool, kFrameBits>;

// The bits a remote sends for a decoded word (frame bits 1..13 in word bits 1..13) and a toggle.
FrameBits BitsForWord(std::uint16_t word, bool toggle);

// The bits of a standard frame for an address (0..31) and command (0..63).
FrameBits BitsForFields(int address, int command, bool toggle);

// Ideal line changes in seconds from the start of cell 0: even indices start a burst, odd ones
// end it. Adjacent bursts merge, so the list alternates strictly.
std::vector<double> LineChanges(const FrameBits& bits, double bitPeriod = kBitPeriodSeconds);

// What a real remote and receiver do to the ideal waveform.
struct Distortion {
  double clockError = 0;    // relative: +0.02 makes every cell 2 % longer
  double edgeJitter = 0;    // seconds: each change moves by a uniform amount in [-j, +j]
  double burstStretch = 0;  // seconds added to every burst's end (receiver pulse lengthening)
};

// LineChanges with the distortion applied; the result stays sorted.
std::vector<double> DistortedChanges(const FrameBits& bits, const Distortion& distortion,
                                     std::mt19937& random);

}  // namespace kestrix::rc5
