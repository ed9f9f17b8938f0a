// Small helpers shared by the Windows benchmarks: arguments, percentiles, the card's counters.
#pragma once

#include <string>
#include <vector>

#include "SimCard.h"

namespace kestrix::bench {

// The value after `--name` on the command line, or `fallback`.
double Argument(int argc, char** argv, const char* name, double fallback);
bool Flag(int argc, char** argv, const char* name);

// The p-th percentile (0..100) of values, nearest rank; 0 for none.
double Percentile(std::vector<double> values, double p);

SimCardStats Stats();

// The mean of the deaf spells between two readings of the counters, in microseconds.
double MeanDeafUs(const SimCardStats& from, const SimCardStats& to);

}  // namespace kestrix::bench
