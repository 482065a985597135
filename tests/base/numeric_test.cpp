/*
 * Checks that converting a floating value to an integer clamps to the target type's range instead
 * of overflowing, with NaN becoming 0, and that rounding sends halves away from zero.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zib {
namespace {

TEST(SatCast, SaturatesAndMapsNaNToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sat_cast<std::int64_t>(nan), 0);
  EXPECT_EQ(sat_cast<std::int64_t>(inf), INT64_MAX);
  EXPECT_EQ(sat_cast<std::int64_t>(-inf), INT64_MIN);
  EXPECT_EQ(sat_cast<std::int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(sat_cast<std::int64_t>(9223372036854775807.0), INT64_MAX);  // 2^63 after rounding
  EXPECT_EQ(sat_cast<std::int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(sat_cast<std::int32_t>(3e9), INT32_MAX);
  // In range, the fraction is cut off toward zero: -2.9 gives -2, where rounding would give -3.
  EXPECT_EQ(sat_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(sat_cast<std::uint8_t>(300.0f), 255);
  EXPECT_EQ(sat_cast<std::uint8_t>(-1.0f), 0);
  EXPECT_EQ(sat_cast<std::uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(sat_cast<std::uint32_t>(4294967295.0), UINT32_MAX);
}

TEST(SatRound, HalfAwayFromZero) {
  EXPECT_EQ(sat_round<int>(2.5), 3);
  EXPECT_EQ(sat_round<int>(-2.5), -3);
  EXPECT_EQ(sat_round<int>(2.4999), 2);
  // Rounding clamps too: 1e12 is far past what an int holds.
  EXPECT_EQ(sat_round<int>(1e12), INT32_MAX);
  EXPECT_EQ(round_half_away(0.5), 1.0);
}

}  // namespace
}  // namespace zib
