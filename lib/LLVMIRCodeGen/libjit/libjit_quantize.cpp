// The conversions of float values into quantized ones: the quantize kernels,
// the rescales, the requantization of cumulative scatters and that of int8
// Max, Min, Relu and Clip. This source is built
// without the float relaxations of the other kernels, for every target, so
// that x / scale stays a division: a multiply by the reciprocal rounds some
// quotients across a half (-6.07499981 / 0.05 is -121.49999 by division,
// -121.5 by reciprocal) and they then land one unit away from the
// interpreter's.

#include "libjit_defs.h"

namespace {
/// nearbyint(x / scale + offset), ties to even, saturated to [lo, hi]
/// before the conversion to an integer, which would wrap beyond int32. A
/// NaN gives ifNaN. The rule of requantization, which re-expresses
/// quantized integers through a float.
LIBJIT_INLINE int32_t requantizeSaturated(float x, float scale, int32_t offset,
                                          int32_t lo, int32_t hi,
                                          int32_t ifNaN) {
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

/// nearbyint(x / scale) + offset, ties to even, saturated to [lo, hi]: the
/// offset is added to the rounded quotient, as ONNX quantizes (with an odd
/// offset a tie goes to the even neighbour of x / scale). A NaN gives
/// ifNaN. The sum is formed in float, which vectorizes, where that is
/// exact whenever it matters: the offset a float, and [lo, hi] within
/// 2^24, so that a sum in range is a small integer, held exactly, and one
/// out of range stays out of it when rounded. Otherwise in double.
LIBJIT_INLINE int32_t quantizeSaturated(float x, float scale, int32_t offset,
                                        int32_t lo, int32_t hi, int32_t ifNaN) {
  float r = nearbyintf(x / scale);
  if (offset >= -16777216 && offset <= 16777216 && hi <= 16777216 &&
      lo >= -16777216) {
    // A NaN quotient stays a NaN through the sum.
    float q = r + float(offset);
    if (q != q)
      return ifNaN;
    if (q >= float(hi))
      return hi;
    if (q <= float(lo))
      return lo;
    return int32_t(q);
  }
  // Exact below 2^53, and beyond it the code saturates whatever the
  // rounding.
  double q = double(r) + double(offset);
  if (q != q)
    return ifNaN;
  if (q >= double(hi))
    return hi;
  if (q <= double(lo))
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
/// q - o, for a code q of 8 or 16 bits, as a float: the difference is
/// formed in 32 bits where it cannot wrap there (every offset but those
/// within 2^15 of the ends of int32), so that a loop of it vectorizes in
/// 32-bit lanes, and rounds to the same float as in 64 bits.
LIBJIT_INLINE float codeDifference(int32_t q, int32_t o) {
  if (o > INT32_MIN + 32768 && o < INT32_MAX - 32768)
    return float(q - o);
  return float(int64_t(q) - int64_t(o));
}

/// Whether a code of 16 bits or fewer of scale s and offset o, re-expressed
/// through a float in the scale dS (= s) and the offset dO, is q - o + dO:
/// (q - o) * s / s errs from q - o by at most a unit in its last place (no
/// more than 2^-7 for differences within 2^16), which the rounding to an
/// integer takes back, where neither the product nor the quotient can
/// overflow or underflow. A layer that keeps its scale then computes in
/// integers (which the code generator folds, the scales being constants).
LIBJIT_INLINE bool keepsScale(float s, int32_t o, float dS, int32_t dO) {
  return s == dS && s >= 0x1p-100f && s <= 0x1p100f && o >= -32768 &&
         o <= 32767 && dO >= -32768 && dO <= 32767;
}

/// The int8 q of scale s and offset o in the destination's scale and
/// offset, as the interpreter's Max and Min requantize: ((q - o) * s) / dS
/// + dO, one float rounding a step, ties to even, saturated (a NaN gives
/// -128).
LIBJIT_INLINE int8_t requantizeI8(int32_t q, float s, int32_t o, float dS,
                                  float dO) {
  const int32_t dOffset = int32_t(dO);
  if (float(dOffset) == dO && keepsScale(s, o, dS, dOffset)) {
    const int32_t r = q - o + dOffset;
    return int8_t(r < -128 ? -128 : (r > 127 ? 127 : r));
  }
  float x = codeDifference(q, o) * s;
  x = x / dS;
  x = x + dO;
  return int8_t(requantizeSaturated(x, 1.0f, 0, -128, 127, -128));
}
/// The rescale of quantized data, in the real domain as the interpreter
/// computes it: (q - inOffset) * inScale / outScale + outOffset, one float
/// rounding a step, to nearest with ties to even, and saturated. A
/// fixed-point factor of the 8-bit kernels' precision (nine bits) would be
/// off by many steps at 16 and 32 bits, and by one at 8 bits wherever the
/// real value lies near a half (a factor of 1.588 held as 407 / 256 moved
/// 62 * 1.588 = 98.45 to 99).
LIBJIT_INLINE int32_t rescaleReal(int64_t q, int32_t outOffset,
                                  int32_t inOffset, float inScale,
                                  float outScale, int32_t lo, int32_t hi) {
  if (lo >= -32768 && hi <= 32767 &&
      keepsScale(inScale, inOffset, outScale, outOffset)) {
    const int32_t r = int32_t(q) - inOffset + outOffset;
    return r < lo ? lo : (r > hi ? hi : r);
  }
  float x = (lo >= -32768 && hi <= 32767 ? codeDifference(int32_t(q), inOffset)
                                         : float(q - int64_t(inOffset))) *
            inScale;
  x = x / outScale;
  x = x + float(outOffset);
  return quantizeSaturated(x, 1.0f, 0, lo, hi, codeOfZero(outOffset, lo, hi));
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
  return int8_t(requantizeSaturated(x, scale, offset, -128, 127, -128));
}

int8_t libjit_element_rescale_kernel_i8(dim_t idx, const int8_t *inW,
                                        int32_t outOffset, int32_t inOffset,
                                        float inScale, float outScale) {
  return int8_t(
      rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale, -128, 127));
}

int16_t libjit_element_rescale_kernel_i16(dim_t idx, const int16_t *inW,
                                          int32_t outOffset, int32_t inOffset,
                                          float inScale, float outScale) {
  return int16_t(rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale,
                             -32768, 32767));
}

int32_t libjit_element_rescale_kernel_i32(dim_t idx, const int32_t *inW,
                                          int32_t outOffset, int32_t inOffset,
                                          float inScale, float outScale) {
  return rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale,
                     INT32_MIN, INT32_MAX);
}

/// Max and Min of int8 operands: both requantized to the destination, then
/// compared.
#define LIBJIT_QUANTIZED_MAX_MIN(name, pick)                                   \
  int8_t name(dim_t idx, const int8_t *LHS, const int8_t *RHS, float lhsScale, \
              int32_t lhsOffset, float rhsScale, int32_t rhsOffset,            \
              float destScale, int32_t destOffset) {                           \
    const float dO = float(destOffset);                                        \
    const int8_t a = requantizeI8(LHS[idx], lhsScale, lhsOffset, destScale,    \
                                  dO);                                         \
    const int8_t b = requantizeI8(RHS[idx], rhsScale, rhsOffset, destScale,    \
                                  dO);                                         \
    return pick;                                                               \
  }
LIBJIT_QUANTIZED_MAX_MIN(libjit_element_max_kernel_i8, a > b ? a : b)
LIBJIT_QUANTIZED_MAX_MIN(libjit_element_min_kernel_i8, a < b ? a : b)
#undef LIBJIT_QUANTIZED_MAX_MIN

/// Relu and Clip of int8 values, requantized as Max and Min do: the code of
/// 0 (the destination's offset) and the bounds, already in the
/// destination's domain, are the limits.
int8_t libjit_element_relu_i8(dim_t idx, const int8_t *src, float srcScale,
                              int32_t srcOffset, float destScale,
                              int32_t destOffset) {
  const int8_t r =
      requantizeI8(src[idx], srcScale, srcOffset, destScale, float(destOffset));
  const int8_t zero = int8_t(codeOfZero(destOffset, -128, 127));
  return r > zero ? r : zero;
}

int8_t libjit_element_clip_i8(dim_t idx, const int8_t *src, int8_t clipMin,
                              int8_t clipMax, float srcScale, int32_t srcOffset,
                              float destScale, int32_t destOffset) {
  int8_t r =
      requantizeI8(src[idx], srcScale, srcOffset, destScale, float(destOffset));
  r = r > clipMin ? r : clipMin;
  return r < clipMax ? r : clipMax;
}

} // extern "C"
