// Names for the cases of parameterized test suites, so that test names (and the ctest names made
// from them) stay the same from build to build and say which case ran.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kestrix::testing_support {

// Names each case after its `name` member.
struct ByCaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// A whole number as it may stand in a test name: digits, with "Minus" for a negative sign.
inline std::string NameNumber(long long value) {
  return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value);
}

}  // namespace kestrix::testing_support
