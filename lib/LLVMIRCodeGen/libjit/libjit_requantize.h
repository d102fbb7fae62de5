#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_REQUANTIZE_H

// The rules by which the kernel library re-expresses quantized codes
// through a float (rescales, the int8 Max, Min, Relu and Clip, the quantize
// kernels) and multiplies them in fixed point (libjit_scale, and the int8
// arithmetic): every int8 result is rounded once, to nearest, by the rule of
// the format its model came from (the code generator passes it as a
// constant, a HalfRule of tarq/Base/QuantizedRounding.h by value): by
// default halves away from zero before the offset is added
// (roundThenOffset and the integer rules below); a float quantized into
// codes rounds halves to even,
// as ONNX's QuantizeLinear (quantizeSaturated), and so does the rescale of a
// code (rescaleReal), as a dequantize and a quantize would. Plain C++ of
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

/// The rules of a half, by the values of HalfRule: round(y) + offset,
/// nearbyint(y) + offset, round(y + offset), floor(y + 1/2) + offset and
/// nearbyint(y + offset).
enum : int {
  kAwayThenOffset = 0,
  kEvenThenOffset = 1,
  kAwayWithOffset = 2,
  kUpThenOffset = 3,
  kEvenWithOffset = 4,
};

/// Whether \p rule rounds the value with its offset rather than before it.
LIBJIT_RQ_INLINE bool roundsWithOffset(int rule) {
  return rule == kAwayWithOffset || rule == kEvenWithOffset;
}

/// Whether a value q + 1/2 (q whole, the offset included where the rule
/// takes it) goes up to q + 1 under \p rule.
LIBJIT_RQ_INLINE bool tieGoesUp(int64_t q, int rule) {
  switch (rule) {
  case kEvenThenOffset:
  case kEvenWithOffset:
    return (q & 1) != 0;
  case kUpThenOffset:
    return true;
  default:
    return q >= 0;
  }
}

/// t / 2^post rounded by \p rule, then \p offset, for post in [0, 31] and
/// t / 2^post + offset within T: from the floor and the remainder, which
/// decides the rounding, so that one form serves every rule.
template <typename T>
LIBJIT_RQ_INLINE T shiftRound(T t, int post, T offset, int rule) {
  const T k = t >> post;
  const T r = t - k * (T(1) << post);
  const T half = post > 0 ? T(1) << (post - 1) : T(0);
  const bool with = roundsWithOffset(rule);
  const T base = with ? k + offset : k;
  const bool up = post > 0 && (r > half || (r == half && tieGoesUp(base, rule)));
  return base + T(up) + (with ? T(0) : offset);
}

/// y rounded to a whole number by \p rule (its offset included where the
/// rule takes it, which is added to y first in double, exactly), then the
/// offset where it is not, in double.
LIBJIT_RQ_INLINE double roundedByRule(float y, int32_t offset, int rule) {
  switch (rule) {
  case kEvenThenOffset:
    return double(nearbyintf(y)) + double(offset);
  case kAwayWithOffset:
    return round(double(y) + double(offset));
  case kEvenWithOffset:
    return nearbyint(double(y) + double(offset));
  case kUpThenOffset: {
    // floor(y) + 1/2 is exact below 2^23, where y + 1/2 would round; from
    // 2^23 on every float is whole.
    const float lo = floorf(y);
    return double(y - lo >= 0.5f ? lo + 1.0f : lo) + double(offset);
  }
  default:
    return double(roundf(y)) + double(offset);
  }
}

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

/// saturatedCode of a float \p q for [lo, hi] within 2^24 (held exactly as
/// floats): the bounds are taken in float, a minimum and a maximum of the
/// vector, and the conversion is of a value in range.
LIBJIT_RQ_INLINE int32_t saturatedSmallCode(float q, int32_t lo, int32_t hi,
                                            int32_t ifNaN) {
  const float c = q >= float(hi) ? float(hi) : (q <= float(lo) ? float(lo) : q);
  return q != q ? ifNaN : int32_t(c);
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
    return saturatedSmallCode(r + float(offset), lo, hi, ifNaN);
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

/// \p x rounded to nearest by \p rule, with halves away from zero by
/// default, then \p offset added, saturated to [lo, hi]; a NaN gives ifNaN.
/// The rule by which every int8 kernel turns a result in its destination's
/// scale into a code: the real value rounded once, before the offset, so
/// that the direction of a half does not depend on the offset (-1.5 into
/// offset 5 is code 3, real -2, as ONNX's QuantizeLinear adds its zero
/// point), unless the rule is one that rounds with the offset. The sum is
/// formed in float where that is exact whenever it matters (as in
/// quantizeSaturated), otherwise in double.
LIBJIT_RQ_INLINE int32_t roundThenOffset(float x, int32_t offset, int32_t lo,
                                         int32_t hi, int32_t ifNaN,
                                         int rule = kAwayThenOffset) {
  if (rule != kAwayThenOffset)
    return saturatedCode(roundedByRule(x, offset, rule), lo, hi, ifNaN);
  const float r = roundf(x);
  if (offset >= -16777216 && offset <= 16777216 && hi <= 16777216 &&
      lo >= -16777216) {
    return saturatedCode(r + float(offset), lo, hi, ifNaN);
  }
  return saturatedCode(double(r) + double(offset), lo, hi, ifNaN);
}

/// The int8 q of scale s and offset o in the destination's scale and
/// offset, as the interpreter's Max, Min, Relu and Clip requantize: ((q - o)
/// * s) / dS, one float rounding a step, rounded to a whole number by
/// \p rule, then dO, saturated (a NaN gives -128).
LIBJIT_RQ_INLINE int8_t requantizeI8(int32_t q, float s, int32_t o, float dS,
                                  float dO, int rule = kAwayThenOffset) {
  const int32_t dOffset = int32_t(dO);
  if (float(dOffset) == dO && keepsScale(s, o, dS, dOffset)) {
    const int32_t r = q - o + dOffset;
    return int8_t(r < -128 ? -128 : (r > 127 ? 127 : r));
  }
  float x = codeDifference(q, o) * s;
  x = x / dS;
  return int8_t(roundThenOffset(x, dOffset, -128, 127, -128, rule));
}
/// The rescale of quantized data, in the real domain as the interpreter
/// computes it: (q - inOffset) * inScale / outScale, one float rounding a
/// step, to nearest with ties to even, then + outOffset, saturated: a rescale
/// re-expresses a code, as a dequantize and a quantize would. A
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
  // The offset after the rounding, as QuantizeLinear adds it: a tie goes to
  // the even neighbour of the real value, whatever the offset.
  return quantizeSaturated(x, 1.0f, outOffset, lo, hi,
                           codeOfZero(outOffset, lo, hi));
}

/// The code of the real \p x in (scale, offset) as every int8 result is
/// requantized (roundThenOffset of x / scale by \p rule), saturated to
/// [lo, hi]:
/// a bound of an int8 Clip in its result's codes, as the code generator
/// passes it to the kernel (the codes of the bounds bound the codes of the
/// values, the rounding being monotone). A NaN takes lo, as the
/// interpreter's splat does.
inline int32_t quantizeBound(float x, float scale, int32_t offset, int32_t lo,
                             int32_t hi, int rule = kAwayThenOffset) {
  return roundThenOffset(x / scale, offset, lo, hi, lo, rule);
}

/// The real \p x requantized into (scale, offset) as every int8 result is,
/// saturated to [lo, hi]; a NaN gives ifNaN.
LIBJIT_RQ_INLINE int32_t requantizeSaturated(float x, float scale,
                                             int32_t offset, int32_t lo,
                                             int32_t hi, int32_t ifNaN) {
  return roundThenOffset(x / scale, offset, lo, hi, ifNaN);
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

// The int8 arithmetic of the kernels rounds as the interpreter rounds its
// real results: to nearest with halves away from zero, once, and the
// destination's offset is added to the rounded value. Each rule computes in
// 32 bits where the bound of its terms, which depends only on the offsets
// and the triples (constants where a kernel is specialized, so that the
// test folds away), keeps every value within them, and otherwise in 64: an
// AVX2 vector has no 64-bit arithmetic shift.

/// t / 2^post rounded to nearest with halves away from zero, post in
/// [0, 31] and t + 2^post within T: a negative t's half is one short, so
/// that the floor of the shift takes its halves down.
template <typename T> LIBJIT_RQ_INLINE T shiftRoundAway(T t, int post) {
  const T half = post > 0 ? T(1) << (post - 1) : T(0);
  return (t + half - T(post > 0 && t < 0)) >> post;
}

/// v saturated to int32.
LIBJIT_RQ_INLINE int32_t saturateI32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
}

/// (x >> pre) * scale / 2^post rounded by \p rule (halves away from zero
/// by default), then \p offset, saturated to int32, for every int64 x: the exact sum of a
/// layer whose int32 sum could overflow is requantized as it is, and only
/// its code saturates. A product past 2^62 (which only such a sum reaches)
/// lies past every code of 8 or 16 bits whatever the offset: it gives an
/// end of int32 without being formed.
LIBJIT_RQ_INLINE int32_t scaleRound(int64_t x, int pre, int post, int scale,
                                    int offset, int rule = kAwayThenOffset) {
  const int64_t s = x >> pre;
  if (s < INT32_MIN || s > INT32_MAX) {
    const int64_t far = int64_t(1) << 62;
    const int64_t a = s < 0 ? -s : s;
    const int64_t m = scale < 0 ? -int64_t(scale) : int64_t(scale);
    if (m != 0 && a > far / m)
      return (s < 0) != (scale < 0) ? INT32_MIN : INT32_MAX;
  }
  return saturateI32(
      shiftRound<int64_t>(s * int64_t(scale), post, int64_t(offset), rule));
}

/// The same divided by \p divisor (> 0) before the rounding, for x within
/// int32: (x >> pre) * scale / (divisor * 2^post), rounded, then \p
/// offset. The quotient is taken as a floor and a remainder, first by
/// 2^post and then by the divisor (the floor of the first floor by the
/// divisor is the floor of the whole), so that the division is one of 32
/// bits where the value fits; the value is q + r with r in [0, 1), rounded
/// up when r passes one half, or reaches it where q is not negative.
LIBJIT_RQ_INLINE int32_t scaleDivRound(int32_t x, int pre, int post,
                                       int scale, uint32_t divisor, int offset,
                                       int rule = kAwayThenOffset) {
  const int64_t t = int64_t(x >> pre) * int64_t(scale);
  const int64_t t1 = t >> post;
  const int64_t r1 = t - t1 * (int64_t(1) << post);
  int64_t q, r2;
  if (t1 >= INT32_MIN && t1 <= INT32_MAX && divisor <= uint32_t(INT32_MAX)) {
    const int32_t n = int32_t(t1), dv = int32_t(divisor);
    int32_t q32 = n / dv;
    if (n % dv != 0 && n < 0)
      q32 -= 1;
    q = q32;
    r2 = int64_t(n) - int64_t(q32) * dv;
  } else {
    q = t1 / int64_t(divisor);
    if (t1 % int64_t(divisor) != 0 && t1 < 0)
      q -= 1;
    r2 = t1 - q * int64_t(divisor);
  }
  // The sign of r - 1/2, times 2 * divisor * 2^post.
  const int64_t past = (2 * r2 - int64_t(divisor)) * (int64_t(1) << post) +
                       2 * r1;
  const bool with = roundsWithOffset(rule);
  const int64_t base = with ? q + int64_t(offset) : q;
  const bool up = past > 0 || (past == 0 && tieGoesUp(base, rule));
  return saturateI32(base + (up ? 1 : 0) + (with ? 0 : int64_t(offset)));
}

/// The largest |(x >> pre) * scale| for |x| at most \p maxX, times 2^shift,
/// or 2^62 where that is more (as it is past every int32).
inline int64_t termBound(int64_t maxX, int pre, int scale, int shift) {
  const int64_t s = scale < 0 ? -int64_t(scale) : int64_t(scale);
  const int64_t t = ((maxX >> pre) + 1) * s;
  const int64_t far = int64_t(1) << 62;
  return shift >= 62 || t > (far >> shift) ? far : t << shift;
}

/// Whether a value of at most \p term in magnitude, rounded by 2^post and
/// with \p offset added after, computes in 32 bits.
inline bool roundingFitsInt32(int64_t term, int post, int offset) {
  const int64_t off = offset < 0 ? -int64_t(offset) : int64_t(offset);
  return term + (int64_t(1) << post) < (int64_t(1) << 31) &&
         off < (int64_t(1) << 30);
}

/// Whether \p offset, in steps of 2^post, also joins a value of at most \p
/// term in magnitude in 32 bits before its rounding by 2^post.
inline bool offsetJoinsRoundingInt32(int64_t term, int post, int offset) {
  const int64_t off = offset < 0 ? -int64_t(offset) : int64_t(offset);
  return roundingFitsInt32(term, post, offset) &&
         term + (off + 1) * (int64_t(1) << post) < (int64_t(1) << 31);
}

/// shiftRoundAway(t, post) + offset, the offset added as offset * 2^post
/// before the shift (a whole number of steps comes out of the floor as
/// itself), where offsetJoinsRoundingInt32 holds: the result is then one
/// sum and a shift, which a clamp to a code saturates as it stands.
LIBJIT_RQ_INLINE int32_t shiftRoundAwayPlus(int32_t t, int post,
                                            int32_t offset) {
  const int32_t half = post > 0 ? int32_t(1) << (post - 1) : 0;
  return (t + (half + offset * (int32_t(1) << post)) -
          int32_t(post > 0 && t < 0)) >>
         post;
}

/// The int8 Mul's code: ((l - lo) * (r - ro) >> pre) * scale / 2^post
/// rounded by \p rule, then \p offset, saturated to int32.
LIBJIT_RQ_INLINE int32_t mulRound(int32_t l, int32_t r, int32_t lo, int32_t ro,
                                  int pre, int post, int scale, int offset,
                                  int rule = kAwayThenOffset) {
  const int64_t maxP = int8CodeDistance(lo) * int8CodeDistance(ro);
  if (maxP < (int64_t(1) << 31) &&
      roundingFitsInt32(termBound(maxP, pre, scale, 0), post, offset)) {
    const int32_t t = (((l - lo) * (r - ro)) >> pre) * scale;
    if (rule == kAwayThenOffset)
      return shiftRoundAway<int32_t>(t, post) + offset;
    return shiftRound<int32_t>(t, post, offset, rule);
  }
  // The product of two differences of 32-bit values is below 2^63.
  return scaleRound((int64_t(l) - lo) * (int64_t(r) - ro), pre, post, scale,
                    offset, rule);
}

/// Whether rescaleRound of a code of offset \p o computes in 32 bits.
inline bool rescaleFitsInt32(int32_t o, int pre, int post, int scale,
                             int offset) {
  return roundingFitsInt32(termBound(int8CodeDistance(o), pre, scale, 0), post,
                           offset);
}

/// rescaleRound where rescaleFitsInt32 holds.
LIBJIT_RQ_INLINE int32_t rescaleRound32(int32_t q, int32_t o, int pre,
                                        int post, int scale, int offset,
                                        int rule = kAwayThenOffset) {
  if (rule == kAwayThenOffset)
    return shiftRoundAway<int32_t>(((q - o) >> pre) * scale, post) + offset;
  return shiftRound<int32_t>(((q - o) >> pre) * scale, post, offset, rule);
}

/// The code \p q of offset \p o rescaled into \p offset: ((q - o) >> pre) *
/// scale / 2^post rounded by \p rule, then the offset, saturated to int32
/// (Select, LeakyRelu).
LIBJIT_RQ_INLINE int32_t rescaleRound(int32_t q, int32_t o, int pre, int post,
                                      int scale, int offset,
                                      int rule = kAwayThenOffset) {
  if (rescaleFitsInt32(o, pre, post, scale, offset)) {
    return rescaleRound32(q, o, pre, post, scale, offset, rule);
  }
  return scaleRound(int64_t(q) - o, pre, post, scale, offset, rule);
}

/// a / 2^aPost + b / 2^bPost for a and b below 2^62 in magnitude and posts
/// in [0, 31], rounded once by \p rule, then \p offset, saturated to int32,
/// exactly
/// and without a wider type: with a side shifted down to the other's post,
/// the sum is a floor q and a remainder below 2^max(aPost, bPost), which
/// decides the rounding.
inline int32_t sumRound64(int64_t a, int aPost, int64_t b, int bPost,
                          int offset, int rule = kAwayThenOffset) {
  // x of the smaller post, y of the larger; k the difference.
  const bool aFirst = aPost <= bPost;
  const int64_t x = aFirst ? a : b, y = aFirst ? b : a;
  const int lo = aFirst ? aPost : bPost, hi = aFirst ? bPost : aPost;
  const int k = hi - lo;
  // x / 2^lo + y / 2^hi = (z + yr / 2^k) / 2^lo with z = x + floor(y / 2^k)
  // (below 2^63), then = q + n / 2^hi with q = floor(z / 2^lo).
  const int64_t z = x + (y >> k);
  const int64_t yr = y - ((y >> k) * (int64_t(1) << k));
  int64_t q = z >> lo;
  const int64_t zr = z - q * (int64_t(1) << lo);
  const int64_t n = zr * (int64_t(1) << k) + yr;
  const int64_t half = hi > 0 ? int64_t(1) << (hi - 1) : 0;
  // Beyond 2^40 every code saturates whatever the offset adds.
  const int64_t far = int64_t(1) << 40;
  q = q < -far ? -far : (q > far ? far : q);
  const bool with = roundsWithOffset(rule);
  const int64_t base = with ? q + int64_t(offset) : q;
  const bool up = hi > 0 && (n > half || (n == half && tieGoesUp(base, rule)));
  return saturateI32(base + int64_t(up) + (with ? 0 : int64_t(offset)));
}

/// The int8 Add's code (Sub's with \p sign -1): ((l - lo) >> lPre) *
/// lScale / 2^lPost + sign * ((r - ro) >> rPre) * rScale / 2^rPost, the two
/// sides summed before the one rounding by \p rule (the interpreter sums
/// the real values), then \p offset, saturated to int32.
LIBJIT_RQ_INLINE int32_t sumRound(int32_t l, int32_t lo, int lPre, int lPost,
                                  int lScale, int32_t r, int32_t ro, int rPre,
                                  int rPost, int rScale, int sign, int offset,
                                  int rule = kAwayThenOffset) {
  const int post = lPost > rPost ? lPost : rPost;
  const int64_t term =
      termBound(int8CodeDistance(lo), lPre, lScale, post - lPost) +
      termBound(int8CodeDistance(ro), rPre, rScale, post - rPost);
  if (roundingFitsInt32(term, post, offset)) {
    const int32_t a =
        ((l - lo) >> lPre) * lScale * (int32_t(1) << (post - lPost));
    const int32_t b =
        ((r - ro) >> rPre) * rScale * (int32_t(1) << (post - rPost));
    if (rule != kAwayThenOffset)
      return shiftRound<int32_t>(a + sign * b, post, offset, rule);
    if (offsetJoinsRoundingInt32(term, post, offset))
      return shiftRoundAwayPlus(a + sign * b, post, offset);
    return shiftRoundAway<int32_t>(a + sign * b, post) + offset;
  }
  const int64_t a = ((int64_t(l) - lo) >> lPre) * int64_t(lScale);
  const int64_t b = ((int64_t(r) - ro) >> rPre) * int64_t(rScale);
  return sumRound64(a, lPost, sign * b, rPost, offset, rule);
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
