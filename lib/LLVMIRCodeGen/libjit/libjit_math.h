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
// - libjit_sigmoidf and libjit_tanhf: a few ulp relative to the result
//   (denormal results in units of the smallest denormal); +-inf give 0, 1
//   and +-1; NaN stays NaN.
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
static LIBJIT_INLINE float libjit_minus_n_ln2(float x, int32_t n) {
#if defined(__clang__)
#pragma clang fp reassociate(off)
  const float fn = float(n);
  return (x - fn * 0.693145751953125f) - fn * 1.42860682030941723e-6f;
#else
  return float(double(x) - double(n) * 0.6931471805599453094);
#endif
}

/// e^r for |r| <= ln 2 / 2 (and a little more): 1 + r + r^2 q(r), q of
/// degree 4, within 3e-9 relative before rounding.
static LIBJIT_INLINE float libjit_exp_reduced(float r) {
  float q = 0.001381446490995586f;
  q = q * r + 0.008368780836462975f;
  q = q * r + 0.04166839271783829f;
  q = q * r + 0.1666651964187622f;
  q = q * r + 0.4999999403953552f;
  return (q * r) * r + r + 1.0f;
}

/// e^x = 2^n * e^r with n = round(x / ln 2) and |r| <= ln 2 / 2; e^r by a
/// degree-6 polynomial, 2^n added to the exponent field (a result below the
/// normal range takes one more multiplication, which rounds it once).
static LIBJIT_INLINE float libjit_expf(float x) {
  // Beyond these e^x is 0 or +inf in float; a NaN is clamped to the lower
  // bound here and given back at the end.
  float xc = x > -104.0f ? x : -104.0f;
  xc = xc < 89.0f ? xc : 89.0f;
  const float t = xc * 1.44269504088896341f;
  const int32_t n = int32_t(t + (t < 0.0f ? -0.5f : 0.5f));
  const float p = libjit_exp_reduced(libjit_minus_n_ln2(xc, n));
  // p is in [0.7, 1.5]: its exponent field is 126 or 127.
  const uint32_t pb = libjit_float_bits(p);
  const bool tiny = n < -125;
  const uint32_t shift = uint32_t(tiny ? n + 64 : n) << 23;
  float y = libjit_bits_float(pb + shift);
  y = tiny ? y * 5.42101086242752217e-20f /* 2^-64 */ : y;
  // The largest float whose e^x is finite.
  y = x > 88.72283172607421875f ? __builtin_inff() : y;
  return x != x ? x : y;
}

/// erf(x) = x * P(x^2) for |x| < 0.84; else 1 - e^Q(|x|), Q a fit of
/// log(erfc) on [0.84, 4]; beyond 4, erf is 1 in float.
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
  const float large = copysignf(1.0f - libjit_expf(q), x);
  const float y = a < 0.84f ? small : large;
  return x != x ? x : y;
}

/// The logistic function 1 / (1 + e^-x), as e^x / (1 + e^x) for negative x
/// (with e = e^-|x| in (0, 1] both are 1 / (1 + e) and e / (1 + e)), so
/// that no exponent is positive and the result is accurate relative to
/// itself down to the denormals that e^x reaches.
static LIBJIT_INLINE float libjit_sigmoidf(float x) {
  const float e = libjit_expf(-fabsf(x));
  const float r = 1.0f / (1.0f + e);
  const float y = x < 0.0f ? e * r : r;
  return x != x ? x : y;
}

/// tanh(a) = a + a^3 q(a^2) for a = |x| < 0.625, q of degree 4 within
/// 4.4e-9 relative; beyond it (1 - e) / (1 + e) with e = e^-2a <= 0.29,
/// whose difference loses no digits; then the sign of x (also that of a
/// zero).
static LIBJIT_INLINE float libjit_tanhf(float x) {
  const float a = fabsf(x);
  const float s = a * a;
  float q = -0.0057049887254834175f;
  q = q * s + 0.02063908986747265f;
  q = q * s - 0.05373971536755562f;
  q = q * s + 0.13331441581249237f;
  q = q * s - 0.3333328068256378f;
  const float small = a + (a * s) * q;
  const float e = libjit_expf(-2.0f * a);
  const float large = (1.0f - e) / (1.0f + e);
  const float y = copysignf(a < 0.625f ? small : large, x);
  return x != x ? x : y;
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
