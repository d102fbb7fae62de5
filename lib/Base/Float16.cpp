#include "tarq/Base/Float16.h"

namespace tarq {

namespace {
uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}
float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}
} // namespace

uint16_t floatToHalfBits(float value) {
  const uint32_t f = floatBits(value);
  const uint16_t sign = uint16_t((f >> 16) & 0x8000u);
  const uint32_t absBits = f & 0x7FFFFFFFu;

  if (absBits >= 0x7F800000u) {
    // Infinity stays infinity; every NaN becomes the quiet NaN 0x7E00 with
    // its sign.
    if (absBits == 0x7F800000u) {
      return sign | 0x7C00u;
    }
    return uint16_t(sign | 0x7E00u);
  }
  // 65520 and above round to infinity.
  if (absBits >= 0x477FF000u) {
    return sign | 0x7C00u;
  }
  // Normal halves: exponent at least -14.
  if (absBits >= 0x38800000u) {
    uint32_t mant = absBits & 0x007FFFFFu;
    uint32_t exp = (absBits >> 23) - 127 + 15;
    uint32_t half = (exp << 10) | (mant >> 13);
    uint32_t rest = mant & 0x1FFFu;
    // Round to nearest, ties to even; a carry into the exponent is right.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) {
      ++half;
    }
    return uint16_t(sign | half);
  }
  // Subnormal halves (and zero): value = m * 2^-24 with m below 1024.
  if (absBits < 0x33000000u) {
    // Below half the smallest subnormal: rounds to zero (2^-25 exactly is a
    // tie with even 0).
    return sign;
  }
  uint32_t exp = absBits >> 23;
  uint32_t mant = (absBits & 0x007FFFFFu) | 0x00800000u;
  // Shift the 24-bit significand so that one unit is 2^-24.
  uint32_t shift = 126 - exp; // 14 .. 24 for these exponents
  uint32_t half = mant >> shift;
  uint32_t rest = mant & ((1u << shift) - 1);
  uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (half & 1u))) {
    ++half;
  }
  return uint16_t(sign | half);
}

float halfBitsToFloat(uint16_t bits) {
  const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
  const uint32_t exp = (bits >> 10) & 0x1Fu;
  uint32_t mant = bits & 0x3FFu;
  if (exp == 0x1Fu) {
    // A NaN keeps its payload as the top mantissa bits and comes out quiet.
    const uint32_t quiet = mant ? 0x00400000u : 0;
    return bitsFloat(sign | 0x7F800000u | quiet | (mant << 13));
  }
  if (exp != 0) {
    return bitsFloat(sign | ((exp - 15 + 127) << 23) | (mant << 13));
  }
  if (mant == 0) {
    return bitsFloat(sign);
  }
  // Subnormal: normalise the significand.
  int e = -1;
  do {
    ++e;
    mant <<= 1;
  } while ((mant & 0x400u) == 0);
  mant &= 0x3FFu;
  return bitsFloat(sign | uint32_t(127 - 15 - e) << 23 | (mant << 13));
}

} // namespace tarq
