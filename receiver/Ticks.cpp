#include "Ticks.h"

namespace kestrix {

std::optional<std::int64_t> OffsetTicks(std::int64_t base, std::int64_t frequency,
                                        Seconds duration) {
  const std::int64_t num = duration.numerator;
  const std::int64_t den = duration.denominator;
  if (frequency <= 0 || num < 0 || den <= 0) return std::nullopt;

  // frequency x num / den = quotient x num + remainder x num / den, where remainder x num stays
  // far below 2^63 because remainder < den <= 10^9 and num < den.
  const std::int64_t quotient = frequency / den;
  const std::int64_t remainder = frequency % den;
  std::int64_t whole = 0;
  if (__builtin_mul_overflow(quotient, num, &whole)) return std::nullopt;
  const std::int64_t fraction = remainder * num;
  if (__builtin_add_overflow(whole, fraction / den, &whole)) return std::nullopt;
  const std::int64_t leftover = fraction % den;  // the sum's fractional part is leftover / den

  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, whole, &sum)) return std::nullopt;
  const bool roundUp = 2 * leftover > den || (2 * leftover == den && (sum & 1) != 0);
  if (roundUp && __builtin_add_overflow(sum, 1, &sum)) return std::nullopt;
  return sum;
}

}  // namespace kestrix
