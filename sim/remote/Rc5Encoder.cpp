/*
 * Builds a frame's bits from a whole word or from address and command fields, turns them into the
 * seconds at which the line enters and leaves a burst, and can distort those times with clock
 * error, burst stretch and random jitter.
 */
#include "Rc5Encoder.h"

#include <algorithm>

namespace kestrix::rc5 {

FrameBits BitsForWord(std::uint16_t word, bool toggle) {
  FrameBits bits{};
  bits[0] = true;
  for (int i = 1; i < kFrameBits; ++i) bits[i] = ((word >> i) & 1) != 0;
  // The toggle replaces bit 2 of the word, just as the leading 1 replaces bit 0.
  bits[2] = toggle;
  return bits;
}

FrameBits BitsForFields(int address, int command, bool toggle) {
  FrameBits bits{};
  bits[0] = bits[1] = true;
  bits[2] = toggle;
  // Only the low 5 address bits and the low 6 command bits are taken, most significant first.
  for (int i = 0; i < 5; ++i) bits[3 + i] = ((address >> (4 - i)) & 1) != 0;
  for (int i = 0; i < 6; ++i) bits[8 + i] = ((command >> (5 - i)) & 1) != 0;
  return bits;
}

std::vector<double> LineChanges(const FrameBits& bits, double bitPeriod) {
  std::vector<double> changes;
  const double half = bitPeriod / 2;
  // The line starts out of a burst, so a leading 1 bit makes its first change at half a bit
  // period.
  bool burst = false;
  for (int i = 0; i < kFrameBits; ++i) {
    // Burst in the first half for a 0, in the second half for a 1.
    const bool halves[2] = {!bits[i], bits[i]};
    for (int h = 0; h < 2; ++h) {
      if (halves[h] != burst) {
        changes.push_back(i * bitPeriod + h * half);
        burst = halves[h];
      }
    }
  }
  // A frame ending in a 1 leaves the line in a burst, and this closing change ends it.
  if (burst) changes.push_back(kFrameBits * bitPeriod);
  return changes;
}

std::vector<double> DistortedChanges(const FrameBits& bits, const Distortion& distortion,
                                     std::mt19937& random) {
  std::vector<double> changes = LineChanges(bits, kBitPeriodSeconds * (1 + distortion.clockError));
  std::uniform_real_distribution<double> jitter(-distortion.edgeJitter, distortion.edgeJitter);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Odd indices are burst ends, since the first change always starts a burst, so this lengthens
    // every burst.
    if (i % 2 == 1) changes[i] += distortion.burstStretch;
    if (distortion.edgeJitter > 0) changes[i] += jitter(random);
  }
  // Jitter can swap close changes, so sorting keeps the times ascending.
  std::sort(changes.begin(), changes.end());
  return changes;
}

}  // namespace kestrix::rc5
