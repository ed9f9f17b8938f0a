#include "Ticks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "CaseNames.h"

namespace kestrix {
namespace {

struct RoundingCase {
  std::int64_t base;
  std::int64_t frequency;
  Seconds duration;
  std::int64_t expected;
};

void PrintTo(const RoundingCase& c, std::ostream* out) {
  *out << c.base << " + " << c.frequency << " Hz x " << c.duration.numerator << "/"
       << c.duration.denominator << " s = " << c.expected;
}

// "At1000000Hz_4445per10000000s_From0": frequency, duration and start, which together tell
// every case apart.
std::string RoundingName(const ::testing::TestParamInfo<RoundingCase>& info) {
  const RoundingCase& c = info.param;
  return "At" + std::to_string(c.frequency) + "Hz_" + std::to_string(c.duration.numerator) + "per" +
         std::to_string(c.duration.denominator) + "s_From" + testing_support::NameNumber(c.base);
}

class RoundingTest : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(RoundingTest, NearestTickHalvesToEven) {
  const RoundingCase& c = GetParam();
  EXPECT_EQ(OffsetTicks(c.base, c.frequency, c.duration), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, RoundingTest,
    ::testing::Values(
        // 1 MHz: 444.5 -> 444 (even), 1333.5 -> 1334 (even), 1778 exact.
        RoundingCase{0, 1000000, kFirstSampleOffset, 444},
        RoundingCase{0, 1000000, kSecondSampleOffset, 1334},
        RoundingCase{0, 1000000, kBitPeriod, 1778},
        // HPET 14,318,180 Hz: 25 ms is 357,954.5 ticks; the sum with the start rounds as a whole.
        RoundingCase{0, 14318180, kCaptureWindow, 357954},
        RoundingCase{1000, 14318180, kCaptureWindow, 1000 + 357954},
        RoundingCase{1001, 14318180, kCaptureWindow, 1001 + 357955},
        RoundingCase{-1, 14318180, kCaptureWindow, -1 + 357955},
        // 10 MHz (Wine): everything exact.
        RoundingCase{0, 10000000, kBitPeriod, 17780},
        RoundingCase{0, 10000000, kFirstSampleOffset, 4445},
        RoundingCase{0, 10000000, kCaptureWindow, 250000},
        // 3,579,545 Hz (ACPI PM timer): 6364.43... -> 6364; 1591.107... -> 1591.
        RoundingCase{0, 3579545, kBitPeriod, 6364},
        RoundingCase{0, 3579545, kFirstSampleOffset, 1591},
        // Just above and below a half.
        RoundingCase{0, 2001, Seconds{1, 2}, 1000},    // 1000.5 -> 1000
        RoundingCase{0, 2003, Seconds{1, 2}, 1002},    // 1001.5 -> 1002
        RoundingCase{0, 10001, Seconds{1, 10}, 1000},  // 1000.1 -> 1000
        RoundingCase{0, 10009, Seconds{1, 10}, 1001},  // 1000.9 -> 1001
        // No time at all is the base itself.
        RoundingCase{5000, 10000000, Seconds{0, 1000}, 5000}),
    RoundingName);

TEST(TicksTest, RejectsFrequenciesThatCannotTimeAnything) {
  EXPECT_EQ(TicksFor(0, kBitPeriod), std::nullopt);
  EXPECT_EQ(TicksFor(-10000000, kBitPeriod), std::nullopt);
  // Durations that are no decimal fraction of a second.
  EXPECT_EQ(TicksFor(10000000, Seconds{1, 0}), std::nullopt);
  EXPECT_EQ(TicksFor(10000000, Seconds{-1, 1000}), std::nullopt);
  EXPECT_EQ(OffsetTicks(std::numeric_limits<std::int64_t>::max(), 10000000, kCaptureWindow),
            std::nullopt);
}

TEST(TicksTest, LargestFrequenciesStayExact) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 0.025 x (2^63 - 1) fits; 9,223,372,036,854,775,807 x 25 / 1000 = 230,584,300,921,369,395.175.
  EXPECT_EQ(TicksFor(kMax, kCaptureWindow), 230584300921369395);
}

}  // namespace
}  // namespace kestrix
