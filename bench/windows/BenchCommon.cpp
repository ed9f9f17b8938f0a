/*
 * Command-line lookups, a nearest-rank percentile and differences of the simulated card's counters
 * for the Windows benchmarks.
 */
#include "BenchCommon.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrix::bench {

double Argument(int argc, char** argv, const char* name, double fallback) {
  // The loop stops before the last argument, so a name given last, with no value after it, gets
  // the fallback. A non-number value reads as 0.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is 1-based and clamped. With 200 values, p = 99 gives rank 198, index 197. p = 0
  // gives the smallest value and p = 100 the largest.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * values.size()));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

SimCardStats Stats() {
  SimCardStats stats{};
  SimCard_GetStats(&stats);
  return stats;
}

double MeanDeafUs(const SimCardStats& from, const SimCardStats& to) {
  const LONG spells = to.deafSpells - from.deafSpells;
  // With no spells between the readings the result is 0, not a division by zero.
  return spells > 0 ? static_cast<double>(to.totalDeafUs - from.totalDeafUs) / spells : 0;
}

}  // namespace kestrix::bench
