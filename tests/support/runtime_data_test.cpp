/*
 * Checks which doubles have an exact float equivalent, and the table that maps a character to the
 * letter of its two-character escape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/float_helpers.h"
#include "support/runtime_data.h"

namespace {

// Infinities count as representable but NaN does not. The finite cases sit on both sides of each
// limit: precision, largest value and smallest subnormal.
TEST(IsFloat32Representable, Table) {
  const double kSmallestFloatSubnormal = std::ldexp(1.0, -149);
  const std::pair<double, bool> cases[] = {
      {0.5, true},
      {1.0, true},
      {-0.0, true},
      {16777216.0, true},
      {INFINITY, true},
      {-INFINITY, true},
      {double(std::numeric_limits<float>::max()), true},
      {kSmallestFloatSubnormal, true},
      {0.1, false},
      {16777217.0, false},  // 25 significant bits
      {1e39, false},        // beyond the float range
      {-1e39, false},
      {kSmallestFloatSubnormal / 2, false},  // below the smallest subnormal
      {std::numeric_limits<double>::max(), false},
      {NAN, false},
  };
  for (auto [x, representable] : cases) {
    EXPECT_EQ(orrery::IsFloat32Representable(x), representable) << x;
  }
}

TEST(TwoCharEscapes, SevenLettersAndZeroElsewhere) {
  int nonZero = 0;
  for (int c = 0; c < 256; ++c) nonZero += orrery::detail::gTwoCharEscapes[c] != 0;
  // Together with the seven lookups below, this count proves that the other 249 entries are zero.
  EXPECT_EQ(nonZero, 7);
  const char* letters = "btnfr\"\\";
  const unsigned char indices[] = {8, 9, 10, 12, 13, 34, 92};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(orrery::detail::gTwoCharEscapes[indices[i]], letters[i]) << int(indices[i]);
  }
}

}  // namespace
