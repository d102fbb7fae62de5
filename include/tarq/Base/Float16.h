#ifndef TARQ_BASE_FLOAT16_H
#define TARQ_BASE_FLOAT16_H

#include <cstdint>
#include <cstring>

namespace tarq {

/// Bit-level conversions between IEEE 754 single and half precision.
/// float to half rounds to nearest even; half to float is exact.
uint16_t floatToHalfBits(float value);
float halfBitsToFloat(uint16_t bits);

/// IEEE 754 half-precision element type. Arithmetic goes through float.
class float16 {
public:
  float16() = default;
  float16(float value) : bits_(floatToHalfBits(value)) {}

  operator float() const { return halfBitsToFloat(bits_); }

  static float16 fromBits(uint16_t bits) {
    float16 h;
    h.bits_ = bits;
    return h;
  }
  uint16_t getBits() const { return bits_; }

  float16 &operator+=(float16 rhs) { return *this = float(*this) + float(rhs); }
  float16 &operator-=(float16 rhs) { return *this = float(*this) - float(rhs); }
  float16 &operator*=(float16 rhs) { return *this = float(*this) * float(rhs); }
  float16 &operator/=(float16 rhs) { return *this = float(*this) / float(rhs); }

private:
  uint16_t bits_{0};
};

static_assert(sizeof(float16) == 2, "float16 must be two bytes");

} // namespace tarq

#endif // TARQ_BASE_FLOAT16_H
