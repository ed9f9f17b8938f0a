// Performance-counter arithmetic: exact conversion of decimal durations to ticks.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrix {

// A duration in seconds held as an exact decimal fraction, so that frequency x seconds can be
// computed without binary floating point.
struct Seconds {
  std::int64_t numerator;
  std::int64_t denominator;  // a power of ten, at most 10^9
};

inline constexpr Seconds kBitPeriod{1778, 1000000};             // one RC-5 bit cell, 1.778 ms
inline constexpr Seconds kFirstSampleOffset{4445, 10000000};    // a quarter cell, 0.4445 ms
inline constexpr Seconds kSecondSampleOffset{13335, 10000000};  // three quarters, 1.3335 ms
inline constexpr Seconds kCaptureWindow{25, 1000};              // 25 ms

// base + frequency x duration, the sum rounded as a whole to the nearest tick with halves going
// to the even neighbour. Nothing when the frequency is not positive or the result would not fit.
std::optional<std::int64_t> OffsetTicks(std::int64_t base, std::int64_t frequency,
                                        Seconds duration);

// frequency x duration rounded to the nearest tick, halves to the even neighbour.
inline std::optional<std::int64_t> TicksFor(std::int64_t frequency, Seconds duration) {
  return OffsetTicks(0, frequency, duration);
}

// The duration in binary floating point, for figures that need no exact tick (reports, tests,
// benchmarks): the nearest double to the decimal fraction.
constexpr double InSeconds(Seconds duration) {
  return static_cast<double>(duration.numerator) / static_cast<double>(duration.denominator);
}

}  // namespace kestrix
