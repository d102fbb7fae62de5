#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>

using namespace tarq;

namespace {

/// Nearest-even rounding to half precision, by brute force: the half whose
/// value is closest (ties to the even bit pattern) among all finite halves.
uint16_t referenceHalf(float f) {
  if (std::isnan(f)) {
    return 0x7E00;
  }
  uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  double a = std::fabs(double(f));
  if (a >= 65520.0) {
    return sign | 0x7C00;
  }
  uint16_t best = 0;
  double bestErr = INFINITY;
  for (uint32_t bits = 0; bits < 0x7C00; ++bits) {
    double v = double(halfBitsToFloat(uint16_t(bits)));
    double err = std::fabs(v - a);
    if (err < bestErr || (err == bestErr && (bits & 1) == 0)) {
      best = uint16_t(bits);
      bestErr = err;
    }
  }
  return sign | best;
}

TEST(Float16, HalfToFloatIsExactForEveryPattern) {
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    float f = halfBitsToFloat(uint16_t(bits));
    uint32_t exp = (bits >> 10) & 0x1F, mant = bits & 0x3FF;
    double expected;
    if (exp == 0x1F) {
      EXPECT_TRUE(mant ? std::isnan(f) : std::isinf(f)) << bits;
      continue;
    }
    expected = exp ? std::ldexp(1.0 + mant / 1024.0, int(exp) - 15)
                   : std::ldexp(mant / 1024.0, -14);
    if (bits & 0x8000) {
      expected = -expected;
    }
    EXPECT_EQ(double(f), expected) << bits;
    // Every half survives the round trip.
    EXPECT_EQ(floatToHalfBits(f), uint16_t(bits)) << bits;
  }
}

TEST(Float16, FloatToHalfRoundsToNearestEven) {
  const float samples[] = {0.0f,     -0.0f,        1.0f,       1.0009765f,
                           1.00048828125f,        1.0014648f, 65504.0f,
                           65519.99f, 65520.0f,    1e10f,      -1e10f,
                           5.96e-8f, 2.98e-8f,     2.9802322e-8f,
                           2.9802326e-8f, 6.1e-5f, 6.097e-5f,  3.14159f,
                           -2.71828f, 1e-10f,      0.1f,       1234.5678f};
  for (float f : samples) {
    EXPECT_EQ(floatToHalfBits(f), referenceHalf(f)) << f;
  }
  // A sweep over many exponents and mantissas.
  for (uint32_t u = 0x30000000u; u < 0x47800000u; u += 0x00012345u) {
    float f;
    std::memcpy(&f, &u, 4);
    ASSERT_EQ(floatToHalfBits(f), referenceHalf(f)) << f;
  }
}

TEST(Float16, SpecialValues) {
  EXPECT_EQ(floatToHalfBits(std::numeric_limits<float>::infinity()), 0x7C00);
  EXPECT_EQ(floatToHalfBits(-std::numeric_limits<float>::infinity()), 0xFC00);
  EXPECT_TRUE(std::isnan(float(float16(std::nanf("")))));
  float16 h = 2.0f;
  h += float16(0.5f);
  EXPECT_EQ(float(h), 2.5f);
}

TEST(BFloat16, RoundsToNearestEven) {
  struct {
    uint32_t floatBits;
    uint16_t bits;
  } cases[] = {
      {0x3F800000u, 0x3F80}, // 1.0
      {0x3F80FFFFu, 0x3F81}, // rounded up
      {0x3F808000u, 0x3F80}, // a tie goes to the even 1.0
      {0x3F818000u, 0x3F82}, // a tie goes to the even 1.015625
      {0x7F7FFFFFu, 0x7F80}, // the largest float rounds to infinity
      {0xC0490FDBu, 0xC049}, // -pi
      {0x7F800000u, 0x7F80}, // infinity
      {0x7FC00001u, 0x7FC0}, // quiet NaN
      {0x7F800001u, 0x7FC0}, // NaN with payload in the low half only
      {0xFF800001u, 0x7FC0},
      {0x7F810000u, 0x7F81}, // NaN with payload in the upper half
  };
  for (const auto &c : cases) {
    float f;
    std::memcpy(&f, &c.floatBits, 4);
    EXPECT_EQ(bfloat16(f).getBits(), c.bits) << std::hex << c.floatBits;
  }
  EXPECT_EQ(float(bfloat16::fromBits(0x4049)), 3.140625f);
}

} // namespace
