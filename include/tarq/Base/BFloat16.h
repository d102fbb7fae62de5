#ifndef TARQ_BASE_BFLOAT16_H
#define TARQ_BASE_BFLOAT16_H

#include <cstdint>
#include <cstring>

namespace tarq {

/// Brain floating point: the upper 16 bits of an IEEE 754 float.
class bfloat16 {
public:
  bfloat16() = default;
  bfloat16(float value) : bits_(fromFloatBits(value)) {}

  /// The stored bits become the upper half of a float; the lower half is 0.
  operator float() const {
    uint32_t wide = uint32_t(bits_) << 16;
    float f;
    std::memcpy(&f, &wide, sizeof(f));
    return f;
  }

  static bfloat16 fromBits(uint16_t bits) {
    bfloat16 b;
    b.bits_ = bits;
    return b;
  }
  uint16_t getBits() const { return bits_; }

  bfloat16 &operator+=(bfloat16 rhs) { return *this = float(*this) + float(rhs); }
  bfloat16 &operator-=(bfloat16 rhs) { return *this = float(*this) - float(rhs); }
  bfloat16 &operator*=(bfloat16 rhs) { return *this = float(*this) * float(rhs); }
  bfloat16 &operator/=(bfloat16 rhs) { return *this = float(*this) / float(rhs); }

private:
  /// Rounds to the nearest value, ties to even (a carry into the exponent
  /// is right, up to infinity). A NaN keeps its sign and upper payload bits;
  /// one whose payload lies only in the lower half would read as an
  /// infinity, so it becomes the quiet NaN 0x7FC0.
  static uint16_t fromFloatBits(float value) {
    uint32_t wide;
    std::memcpy(&wide, &value, sizeof(wide));
    const bool isNaN =
        (wide & 0x7F800000u) == 0x7F800000u && (wide & 0x007FFFFFu);
    if (isNaN) {
      return (wide & 0x007F0000u) == 0 ? 0x7FC0 : uint16_t(wide >> 16);
    }
    const uint32_t lsb = (wide >> 16) & 1u;
    return uint16_t((wide + 0x7FFFu + lsb) >> 16);
  }

  uint16_t bits_{0};
};

static_assert(sizeof(bfloat16) == 2, "bfloat16 must be two bytes");

} // namespace tarq

#endif // TARQ_BASE_BFLOAT16_H
