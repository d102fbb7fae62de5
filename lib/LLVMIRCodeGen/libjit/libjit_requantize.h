#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H

// The rules by which the kernel library re-expresses quantized codes
// through a float (rescales, the int8 Max, Min, Relu and Clip, the quantize
// kernels) and multiplies them in fixed point (libjit_scale): plain C++ of
// one IEEE float rounding a step, without the library's types, so that the
// CPU backend computes from the same rules, at compile time, the table of
// codes that a chain of int8 element-wise layers gives each code. Built
// without float relaxations on both sides (libjit_quantize.cpp is a strict
// source; the compiler's own code contracts nothing here, no product
// feeding a sum).

#include <math.h>
#include <stdint.h>

#define LIBJIT_RQ_INLINE inline __attribute__((always_inline))

namespace libjit_rq {

/// The integer \p q, a rounded float or double, saturated to [lo, hi]
/// before the conversion, which would wrap beyond int32 (float(hi) of int32
/// is 2^31, the first value out of range); a NaN gives ifNaN.
template <typename T>
LIBJIT_RQ_INLINE int32_t saturatedCode(T q, int32_t lo, int32_t hi,
                                       int32_t ifNaN) {
  if (q != q)
    return ifNaN;
  if (q >= T(hi))
    return hi;
  if (q <= T(lo))
    return lo;
  return int32_t(q);
}

/// nearbyint(x / scale + offset), ties to even, saturated to [lo, hi]
/// before the conversion to an integer, which would wrap beyond int32. A
/// NaN gives ifNaN. The rule of requantization, which re-expresses
/// quantized integers through a float.
LIBJIT_RQ_INLINE int32_t requantizeSaturated(float x, float scale, int32_t offset,
                                          int32_t lo, int32_t hi,
                                          int32_t ifNaN) {
  return saturatedCode(nearbyintf(x / scale + float(offset)), lo, hi, ifNaN);
}

/// nearbyint(x / scale) + offset, ties to even, saturated to [lo, hi]: the
/// offset is added to the rounded quotient, as ONNX quantizes (with an odd
/// offset a tie goes to the even neighbour of x / scale). A NaN gives
/// ifNaN. The sum is formed in float, which vectorizes, where that is
/// exact whenever it matters: the offset a float, and [lo, hi] within
/// 2^24, so that a sum in range is a small integer, held exactly, and one
/// out of range stays out of it when rounded. Otherwise in double.
LIBJIT_RQ_INLINE int32_t quantizeSaturated(float x, float scale, int32_t offset,
                                        int32_t lo, int32_t hi, int32_t ifNaN) {
  float r = nearbyintf(x / scale);
  if (offset >= -16777216 && offset <= 16777216 && hi <= 16777216 &&
      lo >= -16777216) {
    // A NaN quotient stays a NaN through the sum.
    return saturatedCode(r + float(offset), lo, hi, ifNaN);
  }
  // Exact below 2^53, and beyond it the code saturates whatever the
  // rounding.
  return saturatedCode(double(r) + double(offset), lo, hi, ifNaN);
}

/// The code of real 0 in [lo, hi]: what a NaN quantizes to, as in the
/// interpreter.
LIBJIT_RQ_INLINE int32_t codeOfZero(int32_t offset, int32_t lo, int32_t hi) {
  return offset < lo ? lo : offset > hi ? hi : offset;
}

LIBJIT_RQ_INLINE int32_t quantizeTo(float x, float scale, int32_t offset,
                                 int32_t lo, int32_t hi) {
  return quantizeSaturated(x, scale, offset, lo, hi,
                           codeOfZero(offset, lo, hi));
}
/// q - o, for a code q of 8 or 16 bits, as a float: the difference is
/// formed in 32 bits where it cannot wrap there (every offset but those
/// within 2^15 of the ends of int32), so that a loop of it vectorizes in
/// 32-bit lanes, and rounds to the same float as in 64 bits.
LIBJIT_RQ_INLINE float codeDifference(int32_t q, int32_t o) {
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
LIBJIT_RQ_INLINE bool keepsScale(float s, int32_t o, float dS, int32_t dO) {
  return s == dS && s >= 0x1p-100f && s <= 0x1p100f && o >= -32768 &&
         o <= 32767 && dO >= -32768 && dO <= 32767;
}

/// The int8 q of scale s and offset o in the destination's scale and
/// offset, as the interpreter's Max and Min requantize: ((q - o) * s) / dS
/// + dO, one float rounding a step, ties to even, saturated (a NaN gives
/// -128).
LIBJIT_RQ_INLINE int8_t requantizeI8(int32_t q, float s, int32_t o, float dS,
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
LIBJIT_RQ_INLINE int32_t rescaleReal(int64_t q, int32_t outOffset,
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

/// \p x / scale + offset rounded to nearest (ties to even) and clamped to
/// [lo, hi]: a bound of an int8 Clip in its result's codes, as the code
/// generator passes it to the kernel.
inline int32_t quantizeBound(float x, float scale, int32_t offset, int32_t lo,
                             int32_t hi) {
  const float q = nearbyintf(x / scale + float(offset));
  // Clamped before the conversion, which is undefined beyond int32 (the
  // float of INT32_MAX is 2^31) and for NaN, which takes lo as the
  // interpreter's splat does.
  if (!(q > float(lo)))
    return lo;
  if (q >= float(hi))
    return hi;
  return int32_t(q);
}

/// ((input >> pre) * scale + half) >> post, plus offset, saturated to
/// int32: libjit_scale of a 32-bit input.
inline int32_t scaleI32(int32_t input, int pre, int post, int scale,
                        int offset) {
  const int64_t rtn = (post > 0) ? (int64_t(1) << (post - 1)) : 0;
  const int64_t v = (int64_t(input >> pre) * int64_t(scale) + rtn) >> post;
  const int64_t r = v + int64_t(offset);
  return r < INT32_MIN ? INT32_MIN : (r > INT32_MAX ? INT32_MAX : int32_t(r));
}

/// The largest |c - offset| of an int8 code c.
inline int64_t int8CodeDistance(int32_t offset) {
  const int64_t lo = int64_t(offset) + 128, hi = 127 - int64_t(offset);
  return lo > hi ? lo : hi;
}

/// Whether every sum of \p terms products of two int8 codes less their
/// offsets, at most \p maxA and \p maxB from them (int8CodeDistance),
/// fits int32: the bound by which a layer's straight loop sums in 32 bits,
/// or else in 64, so that the sum is exact and saturates where it leaves
/// int32, and never wraps.
inline bool int8SumsFitInt32(uint64_t terms, int64_t maxA, int64_t maxB) {
  const uint64_t product = uint64_t(maxA) * uint64_t(maxB);
  return product == 0 || terms <= uint64_t(INT32_MAX) / product;
}

} // namespace libjit_rq

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H
 // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H
