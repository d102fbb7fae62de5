// The conversions of float values into quantized ones: the quantize kernels
// and the requantization of cumulative scatters. This source is built
// without the float relaxations of the other kernels, for every target, so
// that x / scale stays a division: a multiply by the reciprocal rounds some
// quotients across a half (-6.07499981 / 0.05 is -121.49999 by division,
// -121.5 by reciprocal) and they then land one unit away from the
// interpreter's.

#include "libjit_defs.h"

namespace {
/// nearbyint(x / scale + offset), ties to even, saturated to [lo, hi]
/// before the conversion to an integer, which would wrap beyond int32. A
/// NaN gives ifNaN.
LIBJIT_INLINE int32_t quantizeSaturated(float x, float scale, int32_t offset,
                                        int32_t lo, int32_t hi, int32_t ifNaN) {
  float q = nearbyintf(x / scale + float(offset));
  if (q != q)
    return ifNaN;
  // float(hi) of int32 is 2^31, the first value out of range.
  if (q >= float(hi))
    return hi;
  if (q <= float(lo))
    return lo;
  return int32_t(q);
}

/// The code of real 0 in [lo, hi]: what a NaN quantizes to, as in the
/// interpreter.
LIBJIT_INLINE int32_t codeOfZero(int32_t offset, int32_t lo, int32_t hi) {
  return offset < lo ? lo : offset > hi ? hi : offset;
}

LIBJIT_INLINE int32_t quantizeTo(float x, float scale, int32_t offset,
                                 int32_t lo, int32_t hi) {
  return quantizeSaturated(x, scale, offset, lo, hi,
                           codeOfZero(offset, lo, hi));
}
} // namespace

extern "C" {

int8_t libjit_element_quantize_kernel_i8(dim_t idx, const float *inW,
                                         float scale, int32_t offset) {
  return int8_t(quantizeTo(inW[idx], scale, offset, -128, 127));
}

int16_t libjit_element_quantize_kernel_i16(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return int16_t(quantizeTo(inW[idx], scale, offset, -32768, 32767));
}

int32_t libjit_element_quantize_kernel_i32(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return quantizeTo(inW[idx], scale, offset, INT32_MIN, INT32_MAX);
}

/// The quantization of \p x saturated to int8 (a NaN gives -128, as the
/// interpreter's cumulative scatter stores it).
int8_t libjit_requantize_i8(float x, float scale, int32_t offset) {
  return int8_t(quantizeSaturated(x, scale, offset, -128, 127, -128));
}

} // extern "C"
