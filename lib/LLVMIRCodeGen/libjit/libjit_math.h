#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_MATH_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_MATH_H

// Single-precision math of the element kernels as straight-line code:
// polynomials, integer operations on the bit patterns and selects, with no
// calls, tables or branches, so that the loop vectorizer turns an element
// loop over them into vector code of the target's width (a call of the C
// library's expf or erff keeps a loop scalar).
//
// Errors against the exact result, measured over every float:
// - libjit_expf: 1.2 ulp at most (also for denormal results, in units of
//   the smallest denormal); +inf and 0 exactly where the correctly rounded
//   result is; NaN stays NaN.
// - libjit_erff: 2.5 ulp at most (1.2e-7 absolute); erf(+-inf) = +-1; NaN
//   stays NaN.
// - libjit_sigmoidf and libjit_tanhf: 2.5 ulp at most relative to
//   the result (denormal results in units of the smallest denormal); +-inf
//   give 0, 1 and +-1; NaN stays NaN.
// - libjit_siluf, x * sigmoid(x): 3 ulp at most relative to the result,
//   denormal results included; +inf gives +inf, -inf and NaN give NaN.
// - libjit_powif: x^n for an integer n by repeated squaring, n a constant
//   of the call so that the loop over its bits unrolls away; each squaring
//   or product rounds once, so the error is at most |n| ulp.
// - libjit_rsqrtf: 1 / sqrt(x), each of the two rounded correctly, so that
//   the result is the interpreter's to the bit, and +-0, +inf, subnormals,
//   negative numbers and NaN give what the correctly rounded function does.
// The library is compiled with reassociation allowed; the code is written
// so that no regrouping the compiler may do loses accuracy (see
// libjit_minus_n_ln2).

#include "libjit_defs.h"

static LIBJIT_INLINE uint32_t libjit_float_bits(float x) {
  uint32_t b;
  __builtin_memcpy(&b, &x, sizeof(b));
  return b;
}

static LIBJIT_INLINE float libjit_bits_float(uint32_t b) {
  float x;
  __builtin_memcpy(&x, &b, sizeof(x));
  return x;
}

/// x - n ln 2, with the precision of ln 2 in two parts: clang keeps the
/// two subtractions as written where reassociation is off; other compilers
/// get the product in double (a reassociating compiler would merge the two
/// parts' products).
static LIBJIT_INLINE float libjit_minus_n_ln2(float x, float n) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
  return (x - n * 0.693145751953125f) - n * 1.42860682030941723e-6f;
#else
  return float(double(x) - double(n) * 0.6931471805599453094);
#endif
}

/// e^r - 1 for |r| <= ln 2 / 2 (and a little more): r + r^2 q(r), q of
/// degree 4; 1 + r + r^2 q(r) is within 3e-9 of e^r relative, and r + r^2
/// q(r) as close to e^r - 1 relative to itself.
static LIBJIT_INLINE float libjit_expm1_reduced(float r) {
  float q = 0.001381446490995586f;
  q = q * r + 0.008368780836462975f;
  q = q * r + 0.04166839271783829f;
  q = q * r + 0.1666651964187622f;
  q = q * r + 0.4999999403953552f;
  return (q * r) * r + r;
}

/// e^r for |r| <= ln 2 / 2 (and a little more).
static LIBJIT_INLINE float libjit_exp_reduced(float r) {
  return libjit_expm1_reduced(r) + 1.0f;
}

/// x / ln 2 rounded to an integer n for |x| < 2^21, as the float n and as
/// bits whose low 9 hold n + bias in two's complement, with no conversion:
/// adding 1.5 * 2^23 + bias leaves no fraction bits, so the sum rounds
/// x / ln 2 + bias to the nearest integer in its low bits (a NaN stays NaN
/// in the float). With bias 127 + m, the bits shifted into the exponent
/// field are 2^(n + m). The addition and subtraction must not be regrouped
/// into nothing.
struct libjit_rounded_exponent {
  float n;
  uint32_t bits;
};
static LIBJIT_INLINE libjit_rounded_exponent
libjit_round_exponent(float x, uint32_t bias = 0) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
  const float c = 12582912.0f + float(bias);
  const float k = x * 1.44269504088896341f + c;
  return {k - c, libjit_float_bits(k)};
#else
  const float t = x * 1.44269504088896341f;
  const bool number = t == t;
  const int32_t n = int32_t(number ? t + copysignf(0.5f, t) : 0.0f);
  return {number ? float(n) : t, uint32_t(n) + bias + 0x4B400000u};
#endif
}

/// e^x for x in [-86, 88], whose result is normal: 2^n e^r with |r| <=
/// ln 2 / 2, 2^n added to the exponent field. A NaN gives any number.
static LIBJIT_INLINE float libjit_exp_normal(float x) {
  const libjit_rounded_exponent n = libjit_round_exponent(x);
  const float p = libjit_exp_reduced(libjit_minus_n_ln2(x, n.n));
  // p is in [0.7, 1.5]: its exponent field is 126 or 127.
  return libjit_bits_float(libjit_float_bits(p) + (n.bits << 23));
}

/// e^x for x in [-104, 89] or NaN: 2^n e^r with n in [-150, 128], 2^n as
/// two normal factors 2^h and 2^(n - h), h = floor(n / 2), so that the last
/// multiplication rounds the result once where it is a denormal and gives
/// +inf where it overflows; e^r 2^h is one multiply-add of m = e^r - 1.
/// Multiplications rather than bits keep a NaN; the two factors must not be
/// multiplied first (2^n may be 0 or +inf).
static LIBJIT_INLINE float libjit_scale_expm1(float m, uint32_t n) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
#endif
  const uint32_t h = uint32_t(int32_t(n) >> 1);
  const float lo = libjit_bits_float((h + 127u) << 23);
  const float hi = libjit_bits_float((n - h + 127u) << 23);
  return (m * lo + lo) * hi;
}
static LIBJIT_INLINE float libjit_exp_clamped(float x) {
  const libjit_rounded_exponent n = libjit_round_exponent(x);
  const float m = libjit_expm1_reduced(libjit_minus_n_ln2(x, n.n));
  return libjit_scale_expm1(m, n.bits - 0x4B400000u);
}

/// e^x = 2^n * e^r with n = round(x / ln 2) and |r| <= ln 2 / 2; beyond
/// [-104, 89] e^x is 0 or +inf in float. The bounds are taken so that a
/// NaN passes them.
static LIBJIT_INLINE float libjit_expf(float x) {
  float xc = x < -104.0f ? -104.0f : x;
  xc = xc > 89.0f ? 89.0f : xc;
  return libjit_exp_clamped(xc);
}

/// erf(x) = x * P(x^2) for |x| < 0.84; else 1 - e^Q(|x|), Q a fit of
/// log(erfc) on [0.84, 4] (Q is within [-18, -0.2] there, e^Q normal);
/// beyond 4, erf is 1 in float. A NaN takes the first piece, which keeps
/// it.
static LIBJIT_INLINE float libjit_erff(float x) {
  const float a = fabsf(x);
  const float s = x * x;
  float p = -0.0006359558901749551f;
  p = p * s + 0.005058301147073507f;
  p = p * s - 0.026806598529219627f;
  p = p * s + 0.1128280907869339f;
  p = p * s - 0.3761257827281952f;
  p = p * s + 1.1283791065216064f;
  const float small = x * p;
  const float u = a < 4.0f ? a : 4.0f;
  float q = -1.9969647837569937e-05f;
  q = q * u + 0.0004216004454065114f;
  q = q * u - 0.004109557252377272f;
  q = q * u + 0.024959847331047058f;
  q = q * u - 0.10803734511137009f;
  q = q * u - 0.6335635185241699f;
  q = q * u - 1.129409909248352f;
  q = q * u + 0.0001532946334918961f;
  const float large = copysignf(1.0f - libjit_exp_normal(q), x);
  return a >= 0.84f ? large : small;
}

/// 2^64 e^-|x| for e^-|x| down to e^bound (a normal float: e^-|x| = 2^n e^r
/// for n in [-150, 0] is 2^(n + 64) e^r), as one multiply-add of
/// m = e^r - 1; the logistic kernels scale it by 2^-64 where they need e.
/// A NaN passes the bound and gives a NaN.
static LIBJIT_INLINE float libjit_exp_neg_abs_up64(float x, float bound) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
#endif
  const float a = libjit_bits_float(libjit_float_bits(x) | 0x80000000u);
  const float ac = a < bound ? bound : a;
  const libjit_rounded_exponent n = libjit_round_exponent(ac, 127u + 64u);
  const float m = libjit_expm1_reduced(libjit_minus_n_ln2(ac, n.n));
  const float up = libjit_bits_float(n.bits << 23);
  return m * up + up;
}

/// The logistic function 1 / (1 + e^-x), as e^x / (1 + e^x) for negative x:
/// with e = e^-|x| in (0, 1], 1 / (1 + e) or e / (1 + e), so that no
/// exponent is positive and the result is accurate relative to itself down
/// to the denormals that e^x reaches: e is libjit_exp_neg_abs_up64's normal
/// float times 2^-64, which rounds it once where it is a denormal (the two
/// must not be multiplied first).
static LIBJIT_INLINE float libjit_sigmoidf(float x) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
#endif
  const float e = libjit_exp_neg_abs_up64(x, -104.0f) *
                  5.42101086242752217e-20f /* 2^-64 */;
  // The sign bit chooses (-0 has e = 1 either way): a vector select by it
  // needs no compare.
  return (int32_t(libjit_float_bits(x)) < 0 ? e : 1.0f) / (1.0f + e);
}

/// x times the logistic function of x, as x / (1 + e) for x >= 0 and
/// x e / (1 + e) below, e = e^-|x| as in libjit_sigmoidf: below 0 the
/// numerator takes the normal 2^64 e, and the quotient is scaled by 2^-64
/// last, so that a result among the denormals (x below about -87) rounds
/// once there rather than x times a rounded denormal e. Below -110, x e^x
/// rounds to -0 (x * 0 keeps -inf a NaN, as x * sigmoid(x) gives); the
/// bound lets a NaN through.
static LIBJIT_INLINE float libjit_siluf(float x) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
#endif
  const float e64 = libjit_exp_neg_abs_up64(x, -110.0f);
  const float e = e64 * 5.42101086242752217e-20f /* 2^-64 */;
  const bool negative = int32_t(libjit_float_bits(x)) < 0;
  const float q = (negative ? x * e64 : x) / (1.0f + e);
  const float r = negative ? q * 5.42101086242752217e-20f : q;
  return x < -110.0f ? x * 0.0f : r;
}

/// tanh(a) for a >= 0 from b = -2a in [-86, 0] (or NaN, which it keeps):
/// (1 - e) / (1 + e) with e = e^b = 2^n (1 + m), m = e^r - 1, each of the
/// two as one multiply-add, -2^n m + (1 - 2^n) and 2^n m + (1 + 2^n), whose
/// constant parts are exact where they matter (2^n >= 2^-23), so that the
/// numerator is accurate relative to itself also where it is small. The
/// terms must not be regrouped, which would cancel 1 against 2^n.
static LIBJIT_INLINE float libjit_tanh_of_minus_2a(float b) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
#endif
  const libjit_rounded_exponent n = libjit_round_exponent(b, 127u);
  const float m = libjit_expm1_reduced(libjit_minus_n_ln2(b, n.n));
  const float s = libjit_bits_float(n.bits << 23);
  return (-s * m + (1.0f - s)) / (s * m + (1.0f + s));
}

/// tanh of a = |x| with the sign of x (also that of a zero); from a = 43 on,
/// e^-86 no longer changes the result. A NaN passes the bound.
static LIBJIT_INLINE float libjit_tanhf(float x) {
  const float b = -2.0f * fabsf(x);
  return copysignf(libjit_tanh_of_minus_2a(b < -86.0f ? -86.0f : b), x);
}

/// x^n for an integer n; 1 for n = 0 (also for a NaN x, as pow has it). A
/// negative power is that of 1 / x, which cannot overflow where the result
/// does not.
static LIBJIT_INLINE float libjit_powif(float x, int32_t n) {
  uint32_t m = n < 0 ? uint32_t(0) - uint32_t(n) : uint32_t(n);
  float base = n < 0 ? 1.0f / x : x;
  float result = 1.0f;
  while (m) {
    if (m & 1)
      result = result * base;
    m >>= 1;
    if (m)
      base = base * base;
  }
  return result;
}

/// 1 / sqrt(x) as a true square root and a true division. Under the
/// library's reciprocal relaxation the division of 1 by a square root may
/// become the processor's reciprocal-root estimate and a Newton step, which
/// gives NaN for +-0 and +inf (0 * inf in the step) and takes subnormals
/// for 0; the division is therefore kept exact.
static LIBJIT_INLINE float libjit_rsqrtf(float x) {
#if defined(__clang__)
#pragma float_control(precise, on)
#endif
  return 1.0f / sqrtf(x);
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_MATH_H
