// The generic kernels of the kernel library: element-wise, quantized
// element-wise and conversion, data movement, pooling, softmax, cross-entropy,
// top-k and arg-max/arg-min. Every external name begins with "libjit_"; the
// code generator looks the kernels up by name and inlines them.

#include <stdio.h>
#include <stdlib.h>

#include "libjit_defs.h"
#include "libjit_math.h"
#include "libjit_pool.h"

extern "C" {

/// Read by code generation for the widths of the library's size_t, dim_t and
/// int on the target the library was compiled for.
size_t libjit_sizeTVar;
dim_t libjit_dimTVar;
int libjit_intVar;

void libjit_assert_failed(const char *msg, const char *file, int line) {
  printf("%s:%d: kernel library assertion failed: %s\n", file, line, msg);
  abort();
}

} // extern "C"

//===----------------------------------------------------------------------===//
// Element-wise kernels. Each returns element idx of the destination.
//===----------------------------------------------------------------------===//

// Two-operand shape (idx, LHS, RHS, op3); unary members read LHS only.
#define LIBJIT_BINARY(name, T, expr)                                           \
  T name(dim_t idx, const T *LHS, const T *RHS, const T *op3) {                \
    (void)op3;                                                                 \
    T L = LHS[idx];                                                            \
    T R = RHS[idx];                                                            \
    return expr;                                                               \
  }
#define LIBJIT_UNARY(name, T, expr)                                            \
  T name(dim_t idx, const T *LHS, const T *RHS, const T *op3) {                \
    (void)RHS;                                                                 \
    (void)op3;                                                                 \
    T x = LHS[idx];                                                            \
    return expr;                                                               \
  }
// Comparison shape (idx, LHS, RHS) -> 1 or 0.
#define LIBJIT_COMPARE(name, T, op)                                            \
  int8_t name(dim_t idx, const T *LHS, const T *RHS) {                         \
    return (LHS[idx] op RHS[idx]) ? 1 : 0;                                     \
  }

namespace {
// Integer arithmetic wraps in two's complement: computed unsigned.
template <typename T, typename U> LIBJIT_INLINE T wrapAdd(T a, T b) {
  return T(U(a) + U(b));
}
template <typename T, typename U> LIBJIT_INLINE T wrapSub(T a, T b) {
  return T(U(a) - U(b));
}
template <typename T, typename U> LIBJIT_INLINE T wrapMul(T a, T b) {
  return T(U(a) * U(b));
}
// Division truncating toward zero; a zero divisor gives 0 and the most
// negative value divided by -1 wraps, instead of trapping (the loop's check
// of divisionFails then ends the run). Selects rather than branches, so
// that the element loop has no switch and vectorizes around the scalar
// divisions.
template <typename T, typename U> LIBJIT_INLINE T safeDiv(T a, T b) {
  const bool special = (b == 0) | (b == -1);
  const T q = a / (special ? T(1) : b);
  const T negated = T(U(0) - U(a));
  return special ? (b == 0 ? T(0) : negated) : q;
}
// Remainder of a 64-bit division with the dividend's sign (0 for a zero
// divisor).
LIBJIT_INLINE int64_t remainderNoSignFollow(int64_t x, int64_t divisor) {
  if (divisor == 0 || divisor == -1)
    return 0;
  return x % divisor;
}
LIBJIT_INLINE int64_t remainderSignFollow(int64_t x, int64_t divisor) {
  int64_t res = remainderNoSignFollow(x, divisor);
  if (res != 0 && ((res > 0) != (divisor > 0)))
    res += divisor;
  return res;
}
// 1 where an integer division has no quotient: a zero divisor, or the
// lowest value divided by -1. Code generation checks every element of an
// integer division with it and ends the run with an error naming the
// instruction.
template <typename T> LIBJIT_INLINE int8_t divisionFails(T l, T r, T lowest) {
  return int8_t((r == 0) | ((r == -1) & (l == lowest)));
}
} // namespace

extern "C" {

LIBJIT_BINARY(libjit_element_add_kernel_f, float, L + R)
LIBJIT_BINARY(libjit_element_add_kernel_i32, int32_t,
              (wrapAdd<int32_t, uint32_t>(L, R)))
LIBJIT_BINARY(libjit_element_add_kernel_u, int64_t,
              (wrapAdd<int64_t, uint64_t>(L, R)))
LIBJIT_BINARY(libjit_element_sub_kernel_f, float, L - R)
LIBJIT_BINARY(libjit_element_sub_kernel_i32, int32_t,
              (wrapSub<int32_t, uint32_t>(L, R)))
LIBJIT_BINARY(libjit_element_sub_kernel_u, int64_t,
              (wrapSub<int64_t, uint64_t>(L, R)))
LIBJIT_BINARY(libjit_element_mul_kernel_f, float, L *R)
LIBJIT_BINARY(libjit_element_mul_kernel_i32, int32_t,
              (wrapMul<int32_t, uint32_t>(L, R)))
LIBJIT_BINARY(libjit_element_mul_kernel_u, int64_t,
              (wrapMul<int64_t, uint64_t>(L, R)))
LIBJIT_BINARY(libjit_element_div_kernel_f, float, L / R)
LIBJIT_BINARY(libjit_element_div_kernel_i32, int32_t,
              (safeDiv<int32_t, uint32_t>(L, R)))
LIBJIT_BINARY(libjit_element_div_kernel_u, int64_t,
              (safeDiv<int64_t, uint64_t>(L, R)))
int8_t libjit_element_div_check_kernel_i32(dim_t idx, const int32_t *LHS,
                                           const int32_t *RHS) {
  return divisionFails(LHS[idx], RHS[idx], int32_t(INT32_MIN));
}
int8_t libjit_element_div_check_kernel_u(dim_t idx, const int64_t *LHS,
                                         const int64_t *RHS) {
  return divisionFails(LHS[idx], RHS[idx], int64_t(INT64_MIN));
}
LIBJIT_BINARY(libjit_element_pow_kernel_f, float, powf(L, R))

LIBJIT_UNARY(libjit_element_log_kernel_f, float, logf(x))
LIBJIT_UNARY(libjit_element_exp_kernel_f, float, libjit_expf(x))
// The sign bit cleared or flipped in the bits: the library's float
// relaxations (signed zeros ignored) may otherwise compute -x as 0 - x,
// which quiets a signalling NaN.
LIBJIT_UNARY(libjit_element_abs_kernel_f, float,
             libjit_bits_float(libjit_float_bits(x) & 0x7FFFFFFFu))
LIBJIT_UNARY(libjit_element_neg_kernel_f, float,
             libjit_bits_float(libjit_float_bits(x) ^ 0x80000000u))
LIBJIT_UNARY(libjit_element_floor_kernel_f, float, floorf(x))
LIBJIT_UNARY(libjit_element_ceil_kernel_f, float, ceilf(x))
LIBJIT_UNARY(libjit_element_truncate_kernel_f, float, truncf(x))
LIBJIT_UNARY(libjit_element_round_kernel_f, float, nearbyintf(x))
LIBJIT_UNARY(libjit_element_sqrt_kernel_f, float, sqrtf(x))
LIBJIT_UNARY(libjit_element_rsqrt_kernel_f, float, libjit_rsqrtf(x))
LIBJIT_UNARY(libjit_element_reciprocal_kernel_f, float, 1.0f / x)
LIBJIT_UNARY(libjit_element_erf_kernel_f, float, libjit_erff(x))
LIBJIT_UNARY(libjit_element_sin_kernel_f, float, sinf(x))
LIBJIT_UNARY(libjit_element_cos_kernel_f, float, cosf(x))
LIBJIT_UNARY(libjit_sigmoid_kernel_f, float, libjit_sigmoidf(x))
LIBJIT_UNARY(libjit_silu_kernel_f, float, libjit_siluf(x))
LIBJIT_UNARY(libjit_tanh_kernel_f, float, libjit_tanhf(x))

/// Pow by an integer exponent that code generation found constant.
float libjit_element_powi_kernel_f(dim_t idx, const float *LHS, int32_t n) {
  return libjit_powif(LHS[idx], n);
}

int64_t libjit_element_modulo_kernel_sign_follow_u(dim_t idx,
                                                   const int64_t divisor,
                                                   const int64_t *input) {
  return remainderSignFollow(input[idx], divisor);
}
int32_t libjit_element_modulo_kernel_sign_follow_i32(dim_t idx,
                                                     const int64_t divisor,
                                                     const int32_t *input) {
  return int32_t(remainderSignFollow(int64_t(input[idx]), divisor));
}
int64_t libjit_element_modulo_kernel_no_sign_follow_u(dim_t idx,
                                                      const int64_t divisor,
                                                      const int64_t *input) {
  return remainderNoSignFollow(input[idx], divisor);
}
int32_t libjit_element_modulo_kernel_no_sign_follow_i32(dim_t idx,
                                                        const int64_t divisor,
                                                        const int32_t *input) {
  return int32_t(remainderNoSignFollow(int64_t(input[idx]), divisor));
}

// Bool bytes are read as bytes, any non-zero one true: read as C++ bools
// (assumed 0 or 1), Not(2) would flip a bit and Or(0, 2) give 2. Results
// are 0 or 1.
int8_t libjit_element_not_kernel_b(dim_t idx, const uint8_t *input) {
  return input[idx] == 0;
}
int8_t libjit_element_and_kernel_b(dim_t idx, const uint8_t *LHS,
                                   const uint8_t *RHS) {
  return (LHS[idx] != 0) & (RHS[idx] != 0);
}
int8_t libjit_element_or_kernel_b(dim_t idx, const uint8_t *LHS,
                                  const uint8_t *RHS) {
  return (LHS[idx] | RHS[idx]) != 0;
}
int8_t libjit_element_xor_kernel_b(dim_t idx, const uint8_t *LHS,
                                   const uint8_t *RHS) {
  return (LHS[idx] != 0) != (RHS[idx] != 0);
}

// Index kinds compare as signed 64-bit values, so that -1 < 0.
LIBJIT_COMPARE(libjit_element_cmp_eq_kernel_f, float, ==)
LIBJIT_COMPARE(libjit_element_cmp_eq_kernel_i32, int32_t, ==)
LIBJIT_COMPARE(libjit_element_cmp_eq_kernel_u, int64_t, ==)
LIBJIT_COMPARE(libjit_element_cmp_neq_kernel_f, float, !=)
LIBJIT_COMPARE(libjit_element_cmp_neq_kernel_i32, int32_t, !=)
LIBJIT_COMPARE(libjit_element_cmp_neq_kernel_u, int64_t, !=)
LIBJIT_COMPARE(libjit_element_cmp_lt_kernel_f, float, <)
LIBJIT_COMPARE(libjit_element_cmp_lt_kernel_i32, int32_t, <)
LIBJIT_COMPARE(libjit_element_cmp_lt_kernel_u, int64_t, <)
LIBJIT_COMPARE(libjit_element_cmp_lte_kernel_f, float, <=)
LIBJIT_COMPARE(libjit_element_cmp_lte_kernel_i32, int32_t, <=)
LIBJIT_COMPARE(libjit_element_cmp_lte_kernel_u, int64_t, <=)

int8_t libjit_element_is_nan_kernel_f(dim_t idx, const float *input) {
  return isnan(input[idx]) ? 1 : 0;
}

float libjit_elementselect_kernel_f(dim_t idx, const int8_t *cond,
                                    const float *LHS, const float *RHS) {
  return (cond[idx] != 0) ? LHS[idx] : RHS[idx];
}

#define LIBJIT_COPY_SPLAT(suffix, T)                                           \
  T libjit_copy_kernel_##suffix(dim_t idx, const T *LHS, const T *RHS,         \
                                const T *op3) {                                \
    (void)RHS;                                                                 \
    (void)op3;                                                                 \
    return LHS[idx];                                                           \
  }
LIBJIT_COPY_SPLAT(f, float)
LIBJIT_COPY_SPLAT(u, int64_t)
LIBJIT_COPY_SPLAT(i8, int8_t)
LIBJIT_COPY_SPLAT(u8, uint8_t)
LIBJIT_COPY_SPLAT(i16, int16_t)
LIBJIT_COPY_SPLAT(i32, int32_t)
LIBJIT_COPY_SPLAT(b, int8_t)
#undef LIBJIT_COPY_SPLAT

#define LIBJIT_SPLAT(suffix, T)                                                \
  T libjit_splat_kernel_##suffix(dim_t idx, const T val, const T *LHS,         \
                                 const T *RHS) {                               \
    (void)idx;                                                                 \
    (void)LHS;                                                                 \
    (void)RHS;                                                                 \
    return val;                                                                \
  }
LIBJIT_SPLAT(f, float)
LIBJIT_SPLAT(u, int64_t)
LIBJIT_SPLAT(i8, int8_t)
LIBJIT_SPLAT(i16, int16_t)
LIBJIT_SPLAT(i32, int32_t)
LIBJIT_SPLAT(b, int8_t)
#undef LIBJIT_SPLAT

float libjit_element_leaky_relu_f(dim_t idx, const float *src, float alpha) {
  float x = src[idx];
  return x >= 0 ? x : alpha * x;
}

//===----------------------------------------------------------------------===//
// Quantized element-wise kernels (int8 affine values).
//===----------------------------------------------------------------------===//

// Both operands in the destination's scale, summed exactly and rounded
// once by the rule (halves away from zero, or as the model's format rounds),
// as the interpreter rounds its sum of the real values, then the offset;
// saturated.
#define LIBJIT_QUANTIZED_BINARY(name, sign)                                    \
  int8_t name(dim_t idx, const int8_t *LHS, const int8_t *RHS,                 \
              int32_t destOffset, int32_t lhsOffset, int32_t rhsOffset,        \
              int32_t lhsPre, int32_t lhsPost, int32_t lhsScale,               \
              int32_t rhsPre, int32_t rhsPost, int32_t rhsScale,               \
              int32_t rule) {                                                  \
    return libjit_clip_i8(libjit_rq::sumRound(                                 \
        LHS[idx], lhsOffset, lhsPre, lhsPost, lhsScale, RHS[idx], rhsOffset,   \
        rhsPre, rhsPost, rhsScale, sign, destOffset, rule));                   \
  }
LIBJIT_QUANTIZED_BINARY(libjit_element_add_kernel_i8, 1)
LIBJIT_QUANTIZED_BINARY(libjit_element_sub_kernel_i8, -1)
#undef LIBJIT_QUANTIZED_BINARY

int8_t libjit_element_mul_kernel_i8(dim_t idx, const int8_t *LHS,
                                    const int8_t *RHS, int32_t destOffset,
                                    int32_t lhsOffset, int32_t rhsOffset,
                                    int32_t pre, int32_t post, int32_t scale,
                                    int32_t rule) {
  // Rounded by the rule before the offset, as the interpreter rounds.
  return libjit_clip_i8(libjit_rq::mulRound(LHS[idx], RHS[idx], lhsOffset,
                                            rhsOffset, pre, post, scale,
                                            destOffset, rule));
}

int8_t libjit_element_div_kernel_i8(dim_t idx, const int8_t *LHS,
                                    const int8_t *RHS, int32_t destOffset,
                                    int32_t lhsOffset, int32_t rhsOffset,
                                    int32_t pre, int32_t post, int32_t scale) {
  // The real quotient, (L - lhsOffset) * m / (R - rhsOffset) with m =
  // scale / 2^(pre + post), in 64 bits and rounded half away from zero once:
  // truncating the integer quotient first lost everything below the
  // operands' own steps (10 / 100 became 0 whatever m was). A zero divisor
  // gives the end of the range on the dividend's side, 0 / 0 the offset;
  // the side is the stored dividend's, whatever the multiplier (which is 0
  // for a ratio below 2^-32).
  const int64_t a = int64_t(LHS[idx]) - lhsOffset;
  const int64_t b = int64_t(RHS[idx]) - rhsOffset;
  if (b == 0)
    return a > 0 ? 127 : (a < 0 ? -128 : libjit_clip_i8(destOffset));
  const int64_t num = a * int64_t(scale);
  const int64_t den = b << (pre + post);
  const int64_t n = den < 0 ? -num : num, d = den < 0 ? -den : den;
  const int64_t q = n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
  return libjit_clip_i8(libjit_sat_i32(q + int64_t(destOffset)));
}

} // extern "C"

namespace {
/// The sign of a * 2^k - b, exactly, for k >= 0 and |a|, |b| < 2^57. With
/// b = q * 2^k + r (q floored, 0 <= r < 2^k) the difference is
/// (a - q) * 2^k - r. From k = 57 on the answer no longer changes with k,
/// so k is cut at 62, where the shifts stay defined.
LIBJIT_INLINE int32_t signOfShiftedDifference(int64_t a, int64_t b, int32_t k) {
  k = k > 62 ? 62 : k;
  int64_t q = b >> k;
  int64_t r = b & ((int64_t(1) << k) - 1);
  if (a != q)
    return a > q ? 1 : -1;
  return r != 0 ? -1 : 0;
}

/// The sign of the real value of L minus that of R, for scales of
/// lhsMul * 2^(e + shift) and rhsMul * 2^e (integer mantissas): the
/// products (L - lhsOffset) * lhsMul * 2^shift and (R - rhsOffset) * rhsMul
/// compared in integers. Rounding either side into the other's scale would
/// make values a fraction of a unit apart equal.
LIBJIT_INLINE int32_t compareQuantizedI8(int8_t L, int8_t R, int32_t lhsOffset,
                                         int32_t rhsOffset, int32_t lhsMul,
                                         int32_t rhsMul, int32_t shift) {
  int64_t a = (int64_t(L) - lhsOffset) * lhsMul;
  int64_t b = (int64_t(R) - rhsOffset) * rhsMul;
  if (shift >= 0)
    return signOfShiftedDifference(a, b, shift);
  return -signOfShiftedDifference(b, a, shift < -62 ? 62 : -shift);
}
} // namespace

extern "C" {

#define LIBJIT_COMPARE_I8(name, op)                                            \
  int8_t name(dim_t idx, const int8_t *LHS, const int8_t *RHS,                 \
              int32_t lhsOffset, int32_t rhsOffset, int32_t lhsMul,            \
              int32_t rhsMul, int32_t shift) {                                 \
    int32_t sign = compareQuantizedI8(LHS[idx], RHS[idx], lhsOffset,           \
                                      rhsOffset, lhsMul, rhsMul, shift);       \
    return (sign op 0) ? 1 : 0;                                                \
  }
LIBJIT_COMPARE_I8(libjit_element_cmp_eq_kernel_i8, ==)
LIBJIT_COMPARE_I8(libjit_element_cmp_neq_kernel_i8, !=)
LIBJIT_COMPARE_I8(libjit_element_cmp_lt_kernel_i8, <)
LIBJIT_COMPARE_I8(libjit_element_cmp_lte_kernel_i8, <=)
#undef LIBJIT_COMPARE_I8

int8_t libjit_elementselect_kernel_i8(dim_t idx, const int8_t *cond,
                                      const int8_t *LHS, const int8_t *RHS,
                                      int32_t destOffset, int32_t lhsOffset,
                                      int32_t rhsOffset, int32_t lhsPre,
                                      int32_t lhsPost, int32_t lhsScale,
                                      int32_t rhsPre, int32_t rhsPost,
                                      int32_t rhsScale, int32_t rule) {
  // Rounded by the rule, then the offset, as the interpreter rounds.
  // Where both sides compute in 32 bits the chosen side's terms are picked
  // first, so that one rescale serves both (and vectorizes).
  const bool lhs = cond[idx] != 0;
  if (libjit_rq::rescaleFitsInt32(lhsOffset, lhsPre, lhsPost, lhsScale,
                                  destOffset) &&
      libjit_rq::rescaleFitsInt32(rhsOffset, rhsPre, rhsPost, rhsScale,
                                  destOffset))
    return libjit_clip_i8(libjit_rq::rescaleRound32(
        lhs ? LHS[idx] : RHS[idx], lhs ? lhsOffset : rhsOffset,
        lhs ? lhsPre : rhsPre, lhs ? lhsPost : rhsPost,
        lhs ? lhsScale : rhsScale, destOffset, rule));
  if (lhs)
    return libjit_clip_i8(libjit_rq::rescaleRound(
        LHS[idx], lhsOffset, lhsPre, lhsPost, lhsScale, destOffset, rule));
  return libjit_clip_i8(libjit_rq::rescaleRound(
      RHS[idx], rhsOffset, rhsPre, rhsPost, rhsScale, destOffset, rule));
}

int8_t libjit_element_leaky_relu_i8(dim_t idx, const int8_t *src,
                                    int8_t srcOffset, int8_t destOffset,
                                    int32_t posPre, int32_t posPost,
                                    int32_t posScale, int32_t negPre,
                                    int32_t negPost, int32_t negScale,
                                    int32_t rule) {
  // Each side rescaled as every int8 result is rounded: by the rule, then
  // the offset.
  const int32_t x = src[idx];
  const bool pos = x >= srcOffset;
  return libjit_clip_i8(libjit_rq::rescaleRound(
      x, srcOffset, pos ? posPre : negPre, pos ? posPost : negPost,
      pos ? posScale : negScale, destOffset, rule));
}

int8_t libjit_intlookuptable_kernel_i8(dim_t idx, const int8_t *src,
                                       const int8_t *mapping) {
  return mapping[int32_t(src[idx]) + 128];
}

int16_t libjit_intlookuptable_kernel_i16(dim_t idx, const int16_t *src,
                                         const int16_t *mapping) {
  return mapping[int32_t(src[idx]) + 32768];
}

// The quantize kernels are in libjit_quantize.cpp, which is built without
// the float relaxations.

// The difference of a stored value and the offset is exact in 64 bits, as
// the interpreter forms it: in 32 bits an int32 value (or an extreme offset)
// wraps.
float libjit_element_dequantize_kernel_i8(dim_t idx, const int8_t *inW,
                                          float scale, int32_t offset) {
  return scale * float(int64_t(inW[idx]) - int64_t(offset));
}
float libjit_element_dequantize_kernel_u8(dim_t idx, const uint8_t *inW,
                                          float scale, int32_t offset) {
  return scale * float(int64_t(inW[idx]) - int64_t(offset));
}
float libjit_element_dequantize_kernel_i16(dim_t idx, const int16_t *inW,
                                           float scale, int32_t offset) {
  return scale * float(int64_t(inW[idx]) - int64_t(offset));
}
float libjit_element_dequantize_kernel_i32(dim_t idx, const int32_t *inW,
                                           float scale, int32_t offset) {
  return scale * float(int64_t(inW[idx]) - int64_t(offset));
}

} // extern "C"

//===----------------------------------------------------------------------===//
// Whole-buffer conversions.
//===----------------------------------------------------------------------===//

namespace {
LIBJIT_INLINE dim_t elementCount(const dim_t *dims, dim_t numDims) {
  dim_t n = 1;
  for (dim_t i = 0; i < numDims; i++)
    n *= dims[i];
  return n;
}

template <typename D, typename S, typename F>
LIBJIT_INLINE void convertBuffer(D *__restrict dst, const S *__restrict src,
                                 const dim_t *dims, dim_t numDims, F f) {
  dim_t n = elementCount(dims, numDims);
  for (dim_t i = 0; i < n; i++)
    dst[i] = f(src[i]);
}
} // namespace

extern "C" {

// A bool byte is true when it is not zero, whatever its other bits.
void libjit_convertTo_f_b(float *dstPtr, const int8_t *srcPtr,
                          const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int8_t v) { return v != 0 ? 1.0f : 0.0f; });
}
void libjit_convertTo_b_f(int8_t *dstPtr, const float *srcPtr,
                          const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](float v) { return int8_t(v != 0.0f ? 1 : 0); });
}
void libjit_convertTo_f_i32(float *dstPtr, const int32_t *srcPtr,
                            const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int32_t v) { return float(v); });
}
void libjit_convertTo_i32_u(int32_t *dstPtr, const int64_t *srcPtr,
                            const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); });
}
void libjit_convertTo_u_i32(int64_t *dstPtr, const int32_t *srcPtr,
                            const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int32_t v) { return int64_t(v); });
}
void libjit_convertTo_i32_b(int32_t *dstPtr, const int8_t *srcPtr,
                            const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int8_t v) { return int32_t(v != 0); });
}
void libjit_convertTo_u_b(int64_t *dstPtr, const int8_t *srcPtr,
                          const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims,
                [](int8_t v) { return int64_t(v != 0); });
}
/// Cut toward zero and saturated, a NaN giving 0, as the interpreter does:
/// the plain conversion wraps beyond int32.
void libjit_convertTo_i32_f(int32_t *dstPtr, const float *srcPtr,
                            const dim_t *dims, dim_t numDims) {
  convertBuffer(dstPtr, srcPtr, dims, numDims, [](float v) {
    if (v != v)
      return int32_t(0);
    if (v >= 2147483648.0f)
      return INT32_MAX;
    if (v <= -2147483648.0f)
      return INT32_MIN;
    return int32_t(v);
  });
}

} // extern "C"

//===----------------------------------------------------------------------===//
// Data movement.
//===----------------------------------------------------------------------===//

namespace {

constexpr dim_t kMaxDims = 6;

/// Row-major strides of the first numDims entries of dims.
LIBJIT_INLINE void rowMajorStrides(const dim_t *dims, dim_t numDims,
                                   dim_t *strides) {
  dim_t s = 1;
  for (dim_t i = numDims; i > 0; i--) {
    strides[i - 1] = s;
    s *= dims[i - 1];
  }
}

/// Visits every coordinate of a shape except the last dimension in row-major
/// order, calling f(outer index vector) with coords[numDims - 1] = 0.
template <typename F>
LIBJIT_INLINE void forEachRow(const dim_t *dims, dim_t numDims, F f) {
  dim_t coords[kMaxDims] = {0, 0, 0, 0, 0, 0};
  for (dim_t d = 0; d + 1 < numDims; d++)
    if (dims[d] == 0)
      return;
  if (numDims == 0 || dims[numDims - 1] == 0)
    return;
  while (true) {
    f(coords);
    dim_t d = numDims - 1;
    while (d > 0) {
      d--;
      if (++coords[d] < dims[d])
        break;
      coords[d] = 0;
      if (d == 0)
        return;
    }
    if (numDims == 1)
      return;
  }
}

template <typename T>
void transposeGeneric(const T *__restrict inW, T *__restrict outW,
                      const dim_t *idim, const dim_t *odim,
                      const dim_t *shuffle, dim_t numDims, bool normalize) {
  dim_t istrides[kMaxDims];
  rowMajorStrides(idim, numDims, istrides);
  // Stride in the input of one step along each output dimension.
  dim_t step[kMaxDims];
  for (dim_t k = 0; k < numDims; k++)
    step[k] = istrides[shuffle[k]];
  dim_t last = numDims - 1;
  dim_t rowLen = odim[last];
  dim_t lastStep = step[last];
  T *out = outW;
  forEachRow(odim, numDims, [&](const dim_t *c) {
    dim_t base = 0;
    for (dim_t k = 0; k < last; k++)
      base += c[k] * step[k];
    for (dim_t i = 0; i < rowLen; i++) {
      T v = inW[base + i * lastStep];
      *out++ = normalize ? T(v != 0) : v;
    }
  });
}

constexpr dim_t kTransposeTile = 64;

template <typename T>
void transpose3D(const T *__restrict inW, T *__restrict outW,
                 const dim_t *idim, const dim_t *odim, const dim_t *shuffle,
                 bool normalize) {
  dim_t istrides[3] = {idim[1] * idim[2], idim[2], 1};
  dim_t s0 = istrides[shuffle[0]], s1 = istrides[shuffle[1]],
        s2 = istrides[shuffle[2]];
  for (dim_t c0 = 0; c0 < odim[0]; c0++)
    for (dim_t t1 = 0; t1 < odim[1]; t1 += kTransposeTile) {
      dim_t e1 = t1 + kTransposeTile < odim[1] ? t1 + kTransposeTile : odim[1];
      for (dim_t t2 = 0; t2 < odim[2]; t2 += kTransposeTile) {
        dim_t e2 =
            t2 + kTransposeTile < odim[2] ? t2 + kTransposeTile : odim[2];
        for (dim_t c1 = t1; c1 < e1; c1++)
          for (dim_t c2 = t2; c2 < e2; c2++) {
            T v = inW[c0 * s0 + c1 * s1 + c2 * s2];
            outW[(c0 * odim[1] + c1) * odim[2] + c2] = normalize ? T(v != 0) : v;
          }
      }
    }
}

/// Calls \p f(r0, r1, c0, c1) on each square tile of \p tile of a plane of
/// \p rows x \p cols, so that the lines of both sides of a tile stay in
/// the first-level cache while its elements cross.
template <typename F>
static LIBJIT_INLINE void forEachTile(dim_t rows, dim_t cols, dim_t tile, F f) {
  for (dim_t r0 = 0; r0 < rows; r0 += tile) {
    dim_t r1 = r0 + tile < rows ? r0 + tile : rows;
    for (dim_t c0 = 0; c0 < cols; c0 += tile)
      f(r0, r1, c0, c0 + tile < cols ? c0 + tile : cols);
  }
}

/// The elements of a plane outside its first \p blockRows rows and
/// \p blockCols columns, which the blocks cover, by the element loop.
template <typename T>
static LIBJIT_INLINE void
transposeEdges(const T *__restrict in, T *__restrict out, dim_t rows,
               dim_t cols, dim_t blockRows, dim_t blockCols, bool normalize) {
  for (dim_t r = 0; r < rows; r++)
    for (dim_t c = r < blockRows ? blockCols : 0; c < cols; c++) {
      T v = in[r * cols + c];
      out[c * rows + r] = normalize ? T(v != 0) : v;
    }
}

/// Transposes one plane: \p in holds \p rows rows of \p cols elements and
/// \p out gets its \p cols rows of \p rows, by the element loop in tiles.
template <typename T>
void transposePlane(const T *__restrict in, T *__restrict out, dim_t rows,
                    dim_t cols, bool normalize) {
  forEachTile(rows, cols, 32, [&](dim_t r0, dim_t r1, dim_t c0, dim_t c1) {
    for (dim_t c = c0; c < c1; c++)
      for (dim_t r = r0; r < r1; r++) {
        T v = in[r * cols + c];
        out[c * rows + r] = normalize ? T(v != 0) : v;
      }
  });
}

/// A plane of \p R rows (as an image's channels before the pixels) into
/// its columns, or of \p R columns into its rows: the element loop with R
/// a constant, whose interleaved stores or loads the vectorizer turns into
/// shuffles of whole registers. Blocks of 8 or 16 rows would leave such a
/// plane to the edges' element loop.
template <int R, bool Normalize, typename T>
static void transposeFewRows(const T *__restrict in, T *__restrict out,
                             size_t cols) {
  for (size_t c = 0; c < cols; c++) {
    LIBJIT_UNROLL_FULL
    for (size_t r = 0; r < R; r++) {
      T v = in[r * cols + c];
      out[c * R + r] = Normalize ? T(v != 0) : v;
    }
  }
}

template <int R, bool Normalize, typename T>
static void transposeFewCols(const T *__restrict in, T *__restrict out,
                             size_t rows) {
  for (size_t r = 0; r < rows; r++) {
    LIBJIT_UNROLL_FULL
    for (size_t c = 0; c < R; c++) {
      T v = in[r * R + c];
      out[c * rows + r] = Normalize ? T(v != 0) : v;
    }
  }
}

/// Transposes a plane of 2 to 4 rows or columns by the loops above; false
/// for any other plane.
template <bool Normalize, typename T>
static bool transposeNarrow(const T *__restrict in, T *__restrict out,
                            dim_t rows, dim_t cols) {
  switch (rows) {
  case 2:
    transposeFewRows<2, Normalize>(in, out, cols);
    return true;
  case 3:
    transposeFewRows<3, Normalize>(in, out, cols);
    return true;
  case 4:
    transposeFewRows<4, Normalize>(in, out, cols);
    return true;
  }
  switch (cols) {
  case 2:
    transposeFewCols<2, Normalize>(in, out, rows);
    return true;
  case 3:
    transposeFewCols<3, Normalize>(in, out, rows);
    return true;
  case 4:
    transposeFewCols<4, Normalize>(in, out, rows);
    return true;
  }
  return false;
}

/// Transposes the 8 x 8 block at \p in (rows \p inStride apart) into \p out
/// (rows \p outStride apart) in registers.
static LIBJIT_INLINE void transposeBlock8(const float *in, size_t inStride,
                                          float *out, size_t outStride) {
  float8 r0 = LoaduFloat8(in), r1 = LoaduFloat8(in + inStride),
         r2 = LoaduFloat8(in + 2 * inStride),
         r3 = LoaduFloat8(in + 3 * inStride),
         r4 = LoaduFloat8(in + 4 * inStride),
         r5 = LoaduFloat8(in + 5 * inStride),
         r6 = LoaduFloat8(in + 6 * inStride),
         r7 = LoaduFloat8(in + 7 * inStride);
  // Pairs of rows interleaved, then pairs of pairs, then the halves.
  float8 t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
  float8 t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
  float8 t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
  float8 t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
  float8 t4 = __builtin_shufflevector(r4, r5, 0, 8, 1, 9, 4, 12, 5, 13);
  float8 t5 = __builtin_shufflevector(r4, r5, 2, 10, 3, 11, 6, 14, 7, 15);
  float8 t6 = __builtin_shufflevector(r6, r7, 0, 8, 1, 9, 4, 12, 5, 13);
  float8 t7 = __builtin_shufflevector(r6, r7, 2, 10, 3, 11, 6, 14, 7, 15);
  float8 s0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  float8 s1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  float8 s2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  float8 s3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  float8 s4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
  float8 s5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
  float8 s6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
  float8 s7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
  StoreuFloat8(out, __builtin_shufflevector(s0, s4, 0, 1, 2, 3, 8, 9, 10, 11));
  StoreuFloat8(out + outStride,
               __builtin_shufflevector(s1, s5, 0, 1, 2, 3, 8, 9, 10, 11));
  StoreuFloat8(out + 2 * outStride,
               __builtin_shufflevector(s2, s6, 0, 1, 2, 3, 8, 9, 10, 11));
  StoreuFloat8(out + 3 * outStride,
               __builtin_shufflevector(s3, s7, 0, 1, 2, 3, 8, 9, 10, 11));
  StoreuFloat8(out + 4 * outStride,
               __builtin_shufflevector(s0, s4, 4, 5, 6, 7, 12, 13, 14, 15));
  StoreuFloat8(out + 5 * outStride,
               __builtin_shufflevector(s1, s5, 4, 5, 6, 7, 12, 13, 14, 15));
  StoreuFloat8(out + 6 * outStride,
               __builtin_shufflevector(s2, s6, 4, 5, 6, 7, 12, 13, 14, 15));
  StoreuFloat8(out + 7 * outStride,
               __builtin_shufflevector(s3, s7, 4, 5, 6, 7, 12, 13, 14, 15));
}

/// Floats cross in 8 x 8 blocks of registers; the ragged edges take the
/// element loop. Out of line: the specialized copies of the transposes
/// share one copy of the blocks.
template <>
LIBJIT_OUTLINE void transposePlane<float>(const float *__restrict in,
                                          float *__restrict out, dim_t rows,
                                          dim_t cols, bool normalize) {
  if (transposeNarrow<false>(in, out, rows, cols))
    return;
  dim_t rows8 = rows - rows % 8, cols8 = cols - cols % 8;
  // Pointer-wide strides and stepped pointers: products of 32-bit indices
  // may wrap, so the compiler would keep each block's addresses apart.
  const size_t inStride = cols, outStride = rows;
  forEachTile(rows8, cols8, 32, [&](dim_t r0, dim_t r1, dim_t c0, dim_t c1) {
    for (dim_t c = c0; c < c1; c += 8) {
      const float *src = in + r0 * inStride + c;
      float *dst = out + c * outStride + r0;
      for (dim_t r = r0; r < r1; r += 8, src += 8 * inStride, dst += 8)
        transposeBlock8(src, inStride, dst, outStride);
    }
  });
  (void)normalize; // floats are never normalised
  transposeEdges(in, out, rows, cols, rows8, cols8, false);
}

/// 16 and 32 bytes: a plane of bytes crosses in blocks of 16 rows of either.
typedef int8_t byte16 __attribute__((vector_size(16)));
typedef int8_t byte32 __attribute__((vector_size(32)));
typedef int16_t short8 __attribute__((vector_size(16)));
typedef int16_t short16 __attribute__((vector_size(32)));
typedef int32_t int4 __attribute__((vector_size(16)));
typedef int32_t int8v __attribute__((vector_size(32)));
typedef int64_t long2 __attribute__((vector_size(16)));
typedef int64_t long4 __attribute__((vector_size(32)));

/// The low (\p High false) or high halves of \p a and \p b interleaved in
/// units of \p E bytes; a vector of 32 bytes interleaves each half of 16 on
/// its own, as one instruction does on 256-bit registers.
template <int E, bool High>
static LIBJIT_INLINE byte16 interleave(byte16 a, byte16 b) {
  if constexpr (E == 1) {
    if constexpr (High)
      return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                     13, 29, 14, 30, 15, 31);
    else
      return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5,
                                     21, 6, 22, 7, 23);
  } else if constexpr (E == 2) {
    short8 x = (short8)a, y = (short8)b;
    if constexpr (High)
      return (byte16)__builtin_shufflevector(x, y, 4, 12, 5, 13, 6, 14, 7, 15);
    else
      return (byte16)__builtin_shufflevector(x, y, 0, 8, 1, 9, 2, 10, 3, 11);
  } else if constexpr (E == 4) {
    int4 x = (int4)a, y = (int4)b;
    if constexpr (High)
      return (byte16)__builtin_shufflevector(x, y, 2, 6, 3, 7);
    else
      return (byte16)__builtin_shufflevector(x, y, 0, 4, 1, 5);
  } else {
    long2 x = (long2)a, y = (long2)b;
    if constexpr (High)
      return (byte16)__builtin_shufflevector(x, y, 1, 3);
    else
      return (byte16)__builtin_shufflevector(x, y, 0, 2);
  }
}

template <int E, bool High>
static LIBJIT_INLINE byte32 interleave(byte32 a, byte32 b) {
  if constexpr (E == 1) {
    if constexpr (High)
      return __builtin_shufflevector(
          a, b, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47,
          24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63);
    else
      return __builtin_shufflevector(a, b, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5,
                                     37, 6, 38, 7, 39, 16, 48, 17, 49, 18, 50,
                                     19, 51, 20, 52, 21, 53, 22, 54, 23, 55);
  } else if constexpr (E == 2) {
    short16 x = (short16)a, y = (short16)b;
    if constexpr (High)
      return (byte32)__builtin_shufflevector(x, y, 4, 20, 5, 21, 6, 22, 7, 23,
                                             12, 28, 13, 29, 14, 30, 15, 31);
    else
      return (byte32)__builtin_shufflevector(x, y, 0, 16, 1, 17, 2, 18, 3, 19,
                                             8, 24, 9, 25, 10, 26, 11, 27);
  } else if constexpr (E == 4) {
    int8v x = (int8v)a, y = (int8v)b;
    if constexpr (High)
      return (byte32)__builtin_shufflevector(x, y, 2, 10, 3, 11, 6, 14, 7, 15);
    else
      return (byte32)__builtin_shufflevector(x, y, 0, 8, 1, 9, 4, 12, 5, 13);
  } else {
    long4 x = (long4)a, y = (long4)b;
    if constexpr (High)
      return (byte32)__builtin_shufflevector(x, y, 1, 5, 3, 7);
    else
      return (byte32)__builtin_shufflevector(x, y, 0, 4, 2, 6);
  }
}

/// Vector i and i + 8 of \p v interleaved into 2i and 2i + 1, in units of
/// \p E bytes.
template <int E, typename V> static LIBJIT_INLINE void interleaveRows(V *v) {
  V w[16];
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < 8; i++) {
    w[2 * i] = interleave<E, false>(v[i], v[i + 8]);
    w[2 * i + 1] = interleave<E, true>(v[i], v[i + 8]);
  }
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < 16; i++)
    v[i] = w[i];
}

/// Transposes the block of 16 rows of sizeof(V) bytes at \p in (rows
/// \p inStride apart) into \p out (rows \p outStride apart) in registers,
/// with booleans made 0 or 1 when \p Normalize. Four rounds of interleaving
/// rows i and i + 8 leave column i in vector i when the rows are loaded in
/// the order of their indices' bits reversed; a vector of 32 bytes holds
/// column i in its low half and column 16 + i in its high half.
template <typename V, bool Normalize>
static LIBJIT_INLINE void transposeByteBlock(const int8_t *in, size_t inStride,
                                             int8_t *out, size_t outStride) {
  constexpr int bitReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14,
                                   1, 9, 5, 13, 3, 11, 7, 15};
  V v[16];
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < 16; i++) {
    __builtin_memcpy(&v[i], in + bitReversed[i] * inStride, sizeof(V));
    if (Normalize)
      v[i] = (V)(-(v[i] != 0));
  }
  interleaveRows<1>(v);
  interleaveRows<2>(v);
  interleaveRows<4>(v);
  interleaveRows<8>(v);
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < 16; i++) {
    __builtin_memcpy(out + i * outStride, &v[i], 16);
    if (sizeof(V) == 32)
      __builtin_memcpy(out + (16 + i) * outStride, (int8_t *)&v[i] + 16, 16);
  }
}

/// Blocks of 16 rows from \p r0 to \p r1 of the sizeof(V) columns from
/// \p c.
template <typename V, bool Normalize>
static LIBJIT_INLINE void transposeByteColumn(const int8_t *in, int8_t *out,
                                              size_t inStride, size_t outStride,
                                              dim_t r0, dim_t r1, dim_t c) {
  const int8_t *src = in + r0 * inStride + c;
  int8_t *dst = out + c * outStride + r0;
  for (dim_t r = r0; r < r1; r += 16, src += 16 * inStride, dst += 16)
    transposeByteBlock<V, Normalize>(src, inStride, dst, outStride);
}

template <bool Normalize>
static void transposeBytePlane(const int8_t *__restrict in,
                               int8_t *__restrict out, dim_t rows, dim_t cols) {
  if (transposeNarrow<Normalize>(in, out, rows, cols))
    return;
  dim_t rows16 = rows - rows % 16, cols16 = cols - cols % 16;
  const size_t inStride = cols, outStride = rows;
  // Tiles of 64: each writes whole lines of 64 bytes of its output rows.
  forEachTile(rows16, cols16, 64, [&](dim_t r0, dim_t r1, dim_t c0, dim_t c1) {
    dim_t c = c0;
    for (; c + 32 <= c1; c += 32)
      transposeByteColumn<byte32, Normalize>(in, out, inStride, outStride, r0,
                                             r1, c);
    if (c < c1)
      transposeByteColumn<byte16, Normalize>(in, out, inStride, outStride, r0,
                                             r1, c);
  });
  transposeEdges(in, out, rows, cols, rows16, cols16, Normalize);
}

/// Bytes (int8 and booleans) cross in blocks of 16 rows of 32 or 16 bytes;
/// the ragged edges take the element loop.
template <>
LIBJIT_OUTLINE void transposePlane<int8_t>(const int8_t *__restrict in,
                                           int8_t *__restrict out, dim_t rows,
                                           dim_t cols, bool normalize) {
  if (normalize)
    transposeBytePlane<true>(in, out, rows, cols);
  else
    transposeBytePlane<false>(in, out, rows, cols);
}

/// Rewrites a transpose as one of fewer dimensions that moves the same
/// elements: dimensions of size 1 are dropped, and output dimensions that
/// stay neighbours in the input become one. NCHW to NHWC becomes a tiled
/// [N, C, HW] to [N, HW, C], which reads whole cache lines. Returns the new
/// number of dimensions (0 when every dimension has size 1).
dim_t simplifyTranspose(const dim_t *odim, const dim_t *shuffle,
                        dim_t numDims, dim_t *sIdim, dim_t *sOdim,
                        dim_t *sShuffle) {
  // Output dimensions that matter, with their input axes.
  dim_t axis[kMaxDims], size[kMaxDims], n = 0;
  for (dim_t k = 0; k < numDims; k++)
    if (odim[k] != 1) {
      axis[n] = shuffle[k];
      size[n++] = odim[k];
    }
  // Merge runs of consecutive input axes; a run keeps its first axis.
  dim_t first[kMaxDims], m = 0;
  for (dim_t k = 0; k < n; k++) {
    bool follows = false;
    if (m > 0) {
      // The next input axis that is not of size 1 after axis[k - 1].
      follows = axis[k] > axis[k - 1];
      for (dim_t j = 0; j < n && follows; j++)
        if (axis[j] > axis[k - 1] && axis[j] < axis[k])
          follows = false;
    }
    if (follows) {
      sOdim[m - 1] *= size[k];
    } else {
      first[m] = axis[k];
      sOdim[m++] = size[k];
    }
  }
  // Input order of the merged dimensions: rank of each run's first axis.
  for (dim_t j = 0; j < m; j++) {
    dim_t rank = 0;
    for (dim_t i = 0; i < m; i++)
      rank += first[i] < first[j];
    sShuffle[j] = rank;
    sIdim[rank] = sOdim[j];
  }
  return m;
}

template <typename T>
void transposeAny(const T *inW, T *outW, const dim_t *idim, const dim_t *odim,
                  const dim_t *shuffle, dim_t numDims, bool normalize) {
  (void)idim; // the output's dimensions and the shuffle give the input's
  if (numDims > kMaxDims)
    return;
  dim_t sIdim[kMaxDims], sOdim[kMaxDims], sShuffle[kMaxDims];
  dim_t m = simplifyTranspose(odim, shuffle, numDims, sIdim, sOdim, sShuffle);
  if (m <= 1) {
    dim_t total = m ? sOdim[0] : 1;
    for (dim_t i = 0; i < total; i++)
      outW[i] = normalize ? T(inW[i] != 0) : inW[i];
  } else if (m == 2) {
    transposePlane(inW, outW, sIdim[0], sIdim[1], normalize);
  } else if (m == 3 && sShuffle[0] == 0) {
    // A batch of planes, as NCHW to NHWC of several images.
    dim_t plane = sIdim[1] * sIdim[2];
    for (dim_t b = 0; b < sIdim[0]; b++)
      transposePlane(inW + b * plane, outW + b * plane, sIdim[1], sIdim[2],
                     normalize);
  } else if (m == 3) {
    transpose3D(inW, outW, sIdim, sOdim, sShuffle, normalize);
  } else {
    transposeGeneric(inW, outW, sIdim, sOdim, sShuffle, m, normalize);
  }
}

template <typename T>
void flipAny(const T *__restrict inW, T *__restrict outW, const dim_t *dims,
             dim_t axis, dim_t numDims, bool normalize) {
  dim_t outer = 1, inner = 1;
  for (dim_t i = 0; i < axis; i++)
    outer *= dims[i];
  for (dim_t i = axis + 1; i < numDims; i++)
    inner *= dims[i];
  dim_t len = dims[axis];
  for (dim_t o = 0; o < outer; o++)
    for (dim_t i = 0; i < len; i++) {
      const T *src = inW + (o * len + i) * inner;
      T *dst = outW + (o * len + (len - 1 - i)) * inner;
      for (dim_t j = 0; j < inner; j++)
        dst[j] = normalize ? T(src[j] != 0) : src[j];
    }
}

/// Fills rows of count codes, row r with src[r], in stores of W bytes that
/// may run over the row's end into the next row, which its own stores then
/// overwrite; returns the number of rows filled (those whose last store
/// stays inside the rows). Calls to memset per row are what it avoids.
template <int W, typename T>
__attribute__((no_builtin("memset"))) LIBJIT_INLINE dim_t
fillRowsInStores(T *dst, const T *src, dim_t rows, dim_t count) {
  const dim_t span = (count + W - 1) / W * W, end = rows * count;
  dim_t r = 0;
  for (; r * count + span <= end; r++) {
    const uint64_t v = 0x0101010101010101ull * uint8_t(src[r]);
    const uint64_t lanes[4] = {v, v, v, v};
    T *row = dst + r * count;
    for (dim_t c = 0; c < count; c += W)
      __builtin_memcpy(row + c, lanes, W);
  }
  return r;
}

/// Fills a dense run of rows of count elements, row r with src[r]. A
/// broadcast of a block's scales over its pixels fills a row of a few to a
/// hundred codes per channel and pixel row.
template <typename T>
LIBJIT_INLINE void fillRows(T *dst, const T *src, dim_t rows, dim_t count) {
  dim_t r = 0;
  if (sizeof(T) == 1 && count > 1) {
    r = count <= 8    ? fillRowsInStores<8>(dst, src, rows, count)
        : count <= 16 ? fillRowsInStores<16>(dst, src, rows, count)
                      : fillRowsInStores<32>(dst, src, rows, count);
  }
  for (; r < rows; r++) {
    const T v = src[r];
    T *row = dst + r * count;
    for (dim_t c = 0; c < count; c++)
      row[c] = v;
  }
}

/// Copies count slices into the tensor, one after another along axis, each
/// innermost row as one contiguous run.
template <typename T>
void insertTensor(T *tensor, const T *slice, const dim_t *offset,
                  const dim_t *tensorDim, const dim_t *sliceDim,
                  dim_t numDims, dim_t count, dim_t axis) {
  if (numDims == 0 || numDims > kMaxDims)
    return;
  dim_t tstrides[kMaxDims];
  rowMajorStrides(tensorDim, numDims, tstrides);
  dim_t off[kMaxDims];
  for (dim_t d = 0; d < numDims; d++)
    off[d] = offset[d];
  dim_t last = numDims - 1;
  dim_t rowLen = sliceDim[last];
  // Where the row of the slice at x lands in the tensor.
  auto rowAt = [&](const dim_t *x) {
    dim_t base = 0;
    for (dim_t d = 0; d < numDims; d++)
      base += (x[d] + off[d]) * tstrides[d];
    return tensor + base;
  };
  if (axis == last) {
    // The copies of a row lie side by side: one contiguous run of count
    // rows (a broadcast along the innermost axis fills one run per row).
    const T *src = slice;
    forEachRow(sliceDim, numDims, [&](const dim_t *x) {
      T *dst = rowAt(x);
      if (rowLen == 1) {
        const T v = *src;
        for (dim_t c = 0; c < count; c++)
          dst[c] = v;
      } else {
        for (dim_t c = 0; c < count; c++, dst += rowLen)
          for (dim_t i = 0; i < rowLen; i++)
            dst[i] = src[i];
      }
      src += rowLen;
    });
    return;
  }
  // Each row of the slice once, its count copies a slice apart along the
  // axis: the row's place is computed once for all of them (a broadcast
  // along an outer axis copies one row many times).
  const dim_t step = axis < numDims ? sliceDim[axis] * tstrides[axis] : 0;
  const T *src = slice;
  forEachRow(sliceDim, numDims, [&](const dim_t *x) {
    T *dst = rowAt(x);
    for (dim_t c = 0; c < count; c++, dst += step)
      for (dim_t i = 0; i < rowLen; i++)
        dst[i] = src[i];
    src += rowLen;
  });
}

/// insertTensor for shapes known only at run time (the int8 insert is one
/// shared kernel): a dimension the slice covers whole, not copied along,
/// first joins the one outside it, so that a broadcast of [1, C, 1, 1] over
/// [1, C, H, W] becomes C x H rows of W, filled by fillRows, or one run of C
/// for each pixel in the other layout. (The kernels specialized to their
/// shapes keep the plain form, which their constants reduce as well.)
template <typename T>
void insertTensorJoined(T *tensor, const T *slice, const dim_t *offset,
                        const dim_t *tensorDim, const dim_t *sliceDim,
                        dim_t numDims, dim_t count, dim_t axis) {
  if (numDims == 0 || numDims > kMaxDims)
    return;
  dim_t tdim[kMaxDims], sdim[kMaxDims], off[kMaxDims];
  dim_t n = 0, ax = numDims;
  for (dim_t d = 0; d < numDims; d++) {
    if (n > 0 && sliceDim[d] == tensorDim[d] && offset[d] == 0 &&
        (d != axis || count == 1)) {
      tdim[n - 1] *= tensorDim[d];
      sdim[n - 1] *= sliceDim[d];
      off[n - 1] *= tensorDim[d];
    } else {
      tdim[n] = tensorDim[d];
      sdim[n] = sliceDim[d];
      off[n] = offset[d];
      n++;
    }
    if (d == axis)
      ax = n - 1;
  }
  const dim_t last = n - 1;
  if (ax == last && sdim[last] == 1 && n <= 2 && off[last] == 0 &&
      tdim[last] == count) {
    // Each element of the slice fills a row of the tensor, the rows one
    // after another.
    fillRows(tensor + (n == 2 ? off[0] * count : 0), slice,
             n == 2 ? sdim[0] : 1, count);
    return;
  }
  insertTensor(tensor, slice, off, tdim, sdim, n, count, ax);
}

template <typename T>
void extractTensor(const T *tensor, T *slice, const dim_t *offset,
                   const dim_t *tensorDim, const dim_t *sliceDim,
                   dim_t numDims) {
  if (numDims == 0 || numDims > kMaxDims)
    return;
  dim_t tstrides[kMaxDims];
  rowMajorStrides(tensorDim, numDims, tstrides);
  dim_t last = numDims - 1;
  dim_t rowLen = sliceDim[last];
  T *dst = slice;
  forEachRow(sliceDim, numDims, [&](const dim_t *x) {
    dim_t base = 0;
    for (dim_t d = 0; d < numDims; d++)
      base += (x[d] + offset[d]) * tstrides[d];
    const T *src = tensor + base;
    for (dim_t i = 0; i < rowLen; i++)
      dst[i] = src[i];
    dst += rowLen;
  });
}

template <typename T>
void spaceToDepth(const T *__restrict inTensor, T *__restrict outTensor,
                  dim_t blockSize, const dim_t *inDims, const dim_t *outDims) {
  dim_t inHeight = inDims[1], inWidth = inDims[2], inDepth = inDims[3];
  dim_t outBatch = outDims[0], outHeight = outDims[1], outWidth = outDims[2],
        outDepth = outDims[3];
  for (dim_t b = 0; b < outBatch; b++)
    for (dim_t h = 0; h < outHeight; h++)
      for (dim_t w = 0; w < outWidth; w++)
        for (dim_t c = 0; c < outDepth; c++) {
          dim_t layer = c / inDepth;
          dim_t iw = w * blockSize + layer % blockSize;
          dim_t ih = h * blockSize + layer / blockSize;
          dim_t id = c % inDepth;
          outTensor[((b * outHeight + h) * outWidth + w) * outDepth + c] =
              inTensor[((b * inHeight + ih) * inWidth + iw) * inDepth + id];
        }
}

} // namespace

extern "C" {

#define LIBJIT_TRANSPOSE(suffix, T, normalize)                                 \
  void libjit_transpose_##suffix(const T *inW, T *outW, const dim_t *idim,     \
                                 const dim_t *odim, const dim_t *shuffle,      \
                                 dim_t numDims) {                              \
    transposeAny(inW, outW, idim, odim, shuffle, numDims, normalize);          \
  }
LIBJIT_TRANSPOSE(i8, int8_t, false)
LIBJIT_TRANSPOSE(f, float, false)
LIBJIT_TRANSPOSE(u, int64_t, false)
LIBJIT_TRANSPOSE(b, int8_t, true)
#undef LIBJIT_TRANSPOSE

#define LIBJIT_FLIP(suffix, T, normalize)                                      \
  void libjit_flip_##suffix(const T *inW, T *outW, const dim_t *dims,          \
                            dim_t axis, dim_t numDims) {                       \
    flipAny(inW, outW, dims, axis, numDims, normalize);                        \
  }
LIBJIT_FLIP(i8, int8_t, false)
LIBJIT_FLIP(i16, int16_t, false)
LIBJIT_FLIP(i32, int32_t, false)
LIBJIT_FLIP(u, int64_t, false)
LIBJIT_FLIP(f, float, false)
LIBJIT_FLIP(b, int8_t, true)
#undef LIBJIT_FLIP

#define LIBJIT_INSERT(suffix, T, insert)                                       \
  void libjit_insert_tensor_##suffix(                                          \
      T *tensor, const T *slice, const dim_t *offset, const dim_t *tensorDim,  \
      const dim_t *sliceDim, dim_t numDimsTensor, dim_t numDimsSlice,          \
      dim_t offsetDim, dim_t count, dim_t axis) {                              \
    (void)numDimsTensor;                                                       \
    (void)offsetDim;                                                           \
    insert(tensor, slice, offset, tensorDim, sliceDim, numDimsSlice, count,    \
           axis);                                                              \
  }
LIBJIT_INSERT(f, float, insertTensor)
LIBJIT_INSERT(i32, int32_t, insertTensor)
LIBJIT_INSERT(u, int64_t, insertTensor)
LIBJIT_INSERT(i8, int8_t, insertTensorJoined)
LIBJIT_INSERT(b, int8_t, insertTensor)
#undef LIBJIT_INSERT

#define LIBJIT_EXTRACT(suffix, T)                                              \
  void libjit_extract_tensor_##suffix(                                         \
      const T *tensor, T *slice, const dim_t *offset, const dim_t *tensorDim,  \
      const dim_t *sliceDim, dim_t numDimsTensor, dim_t numDimsSlice,          \
      dim_t offsetDim) {                                                       \
    (void)numDimsTensor;                                                       \
    (void)offsetDim;                                                           \
    extractTensor(tensor, slice, offset, tensorDim, sliceDim, numDimsSlice);   \
  }
LIBJIT_EXTRACT(f, float)
LIBJIT_EXTRACT(i8, int8_t)
LIBJIT_EXTRACT(i32, int32_t)
LIBJIT_EXTRACT(u, int64_t)
#undef LIBJIT_EXTRACT

#define LIBJIT_SPACE_TO_DEPTH(suffix, T)                                       \
  void libjit_space_to_depth_##suffix(const T *inTensor, T *outTensor,         \
                                      dim_t blockSize, const dim_t *inDims,    \
                                      const dim_t *outDims) {                  \
    spaceToDepth(inTensor, outTensor, blockSize, inDims, outDims);             \
  }
LIBJIT_SPACE_TO_DEPTH(f, float)
LIBJIT_SPACE_TO_DEPTH(i8, int8_t)
LIBJIT_SPACE_TO_DEPTH(i32, int32_t)
LIBJIT_SPACE_TO_DEPTH(u, int64_t)
#undef LIBJIT_SPACE_TO_DEPTH

} // extern "C"

//===----------------------------------------------------------------------===//
// Pooling over NHWC tensors (the max pools are in libjit_max_pool.cpp).
//===----------------------------------------------------------------------===//

namespace {

/// Returns 1, before touching memory outside inG, when a recorded position
/// lies outside the input gradient.
template <typename TI>
int maxPoolArgmaxGrad(float *inG, const float *outG, const TI *argmax,
                      const dim_t *inGdims, const dim_t *outWdims) {
  dim_t inSize = inGdims[0] * inGdims[1] * inGdims[2] * inGdims[3];
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t c = 0; c < outWdims[3]; c++) {
      for (dim_t h = 0; h < inGdims[1]; h++)
        for (dim_t w = 0; w < inGdims[2]; w++)
          inG[libjit_getXYZW(inGdims, n, h, w, c)] = 0;
      for (dim_t oh = 0; oh < outWdims[1]; oh++)
        for (dim_t ow = 0; ow < outWdims[2]; ow++) {
          dim_t o = libjit_getXYZW(outWdims, n, oh, ow, c);
          TI idx = argmax[o];
          if (idx < 0 || uint64_t(idx) >= uint64_t(inSize))
            return 1;
          inG[idx] += outG[o];
        }
    }
  return 0;
}

void avgPoolF(const float *__restrict inW, float *__restrict outW,
              const dim_t *inWdims, const dim_t *outWdims,
              const dim_t *kernels, const dim_t *strides, const dim_t *pads,
              bool countIncludePads) {
  dim_t C = outWdims[3];
  float fullArea = float(kernels[0] * kernels[1]);
  forEachPoolOutput(
      outW, inWdims, outWdims, kernels, strides, pads,
      [&](float *out, dim_t n, const PoolWindow &w) {
        LIBJIT_NO_UNROLL
        for (dim_t c = 0; c < C; c++)
          out[c] = 0;
        float area = countIncludePads ? fullArea : float(w.fhlen * w.fwlen);
        if (area == 0)
          return;
        for (int64_t fh = w.fhmin; fh < w.fhmax; fh++)
          for (int64_t fw = w.fwmin; fw < w.fwmax; fw++) {
            const float *in =
                poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + fw);
            LIBJIT_NO_UNROLL
            for (dim_t c = 0; c < C; c++)
              out[c] += in[c];
          }
        LIBJIT_NO_UNROLL
        for (dim_t c = 0; c < C; c++)
          out[c] = libjit_sum_from_plus_zero(out[c]) / area;
      });
}

typedef int8_t i8x8 __attribute__((vector_size(8)));
typedef int32_t i32x8 __attribute__((vector_size(32)));

/// The sums of the codes of channels c0 to c0 + 8 V over the window's cells,
/// in V vectors that stay in registers over the window.
template <int V>
LIBJIT_INLINE void sumPoolWindowI8(int32_t *sum, const int8_t *inW,
                                   const dim_t *inWdims, dim_t n,
                                   const PoolWindow &w, dim_t c0) {
  i32x8 acc[V];
  LIBJIT_UNROLL_FULL
  for (int v = 0; v < V; v++)
    acc[v] = i32x8{0, 0, 0, 0, 0, 0, 0, 0};
  const dim_t C = inWdims[3];
  for (int64_t fh = w.fhmin; fh < w.fhmax; fh++) {
    const int8_t *in =
        poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + w.fwmin) + c0;
    LIBJIT_NO_VECTORIZE
    for (int64_t fw = w.fwmin; fw < w.fwmax; fw++, in += C) {
      LIBJIT_UNROLL_FULL
      for (int v = 0; v < V; v++) {
        i8x8 codes;
        __builtin_memcpy(&codes, in + 8 * v, sizeof(codes));
        acc[v] += __builtin_convertvector(codes, i32x8);
      }
    }
  }
  __builtin_memcpy(sum, acc, sizeof(acc));
}

/// The sum of the codes of channel c over the window's cells.
LIBJIT_INLINE int32_t sumPoolWindowI8(const int8_t *inW, const dim_t *inWdims,
                                      dim_t n, const PoolWindow &w, dim_t c) {
  int32_t acc = 0;
  const dim_t C = inWdims[3];
  for (int64_t fh = w.fhmin; fh < w.fhmax; fh++) {
    const int8_t *in =
        poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + w.fwmin) + c;
    LIBJIT_NO_VECTORIZE
    for (int64_t fw = w.fwmin; fw < w.fwmax; fw++, in += C)
      acc += int32_t(*in);
  }
  return acc;
}

void avgPoolI8(const int8_t *__restrict inW, int8_t *__restrict outW,
               const dim_t *inWdims, const dim_t *outWdims,
               const dim_t *kernels, const dim_t *strides, const dim_t *pads,
               bool countIncludePads, int32_t outOffset, int32_t inOffset,
               int32_t outPre, int32_t outPost, int32_t outScale,
               int32_t windowPre, int32_t windowPost, int32_t windowScale,
               int32_t rule) {
  constexpr dim_t kChunk = 64;
  dim_t C = outWdims[3];
  const uint32_t fullArea = uint32_t(kernels[0] * kernels[1]);
  forEachPoolOutput(
      outW, inWdims, outWdims, kernels, strides, pads,
      [&](int8_t *out, dim_t n, const PoolWindow &w) {
        const uint32_t area = uint32_t(w.fhlen * w.fwlen);
        for (dim_t c0 = 0; c0 < C; c0 += kChunk) {
          dim_t cn = C - c0 < kChunk ? C - c0 : kChunk;
          int32_t sum[kChunk];
          // Blocks of a fixed width keep their sums in registers over the
          // window; the codes' offset comes off once, times the cells.
          dim_t c = 0;
          for (; c + 64 <= cn; c += 64)
            sumPoolWindowI8<8>(sum + c, inW, inWdims, n, w, c0 + c);
          for (; c + 16 <= cn; c += 16)
            sumPoolWindowI8<2>(sum + c, inW, inWdims, n, w, c0 + c);
          for (; c < cn; c++)
            sum[c] = sumPoolWindowI8(inW, inWdims, n, w, c0 + c);
          const int32_t cells = int32_t(area) * inOffset;
          for (c = 0; c < cn; c++)
            sum[c] -= cells;
          // The mean in the output's scale rounded once by the rule
          // (halves away from zero, then the offset, or as the model's
          // format rounds). The kernel's area is the divisor of a
          // window inside the input and of every window when the pads
          // count; the out factor holds it already where it is a power of
          // two, which the factor takes exactly. Otherwise, and for a
          // window cut by the pads, the sum divides by its area, so that a
          // mean that is a half (7 / 6 at a step of 1 / 3) stays one.
          const uint32_t divisor = countIncludePads ? fullArea : area;
          if (divisor == fullArea && (fullArea & (fullArea - 1)) == 0) {
            for (dim_t c = 0; c < cn; c++)
              out[c0 + c] = libjit_clip_i8(libjit_scale_round(
                  sum[c], outPre, outPost, outScale, outOffset, rule));
          } else if (divisor == 0) {
            for (dim_t c = 0; c < cn; c++)
              out[c0 + c] = libjit_clip_i8(outOffset);
          } else {
            for (dim_t c = 0; c < cn; c++)
              out[c0 + c] = libjit_clip_i8(libjit_scale_div_round(
                  sum[c], windowPre, windowPost, windowScale, divisor,
                  outOffset, rule));
          }
        }
      });
}

void adaptiveAvgPoolF(const float *__restrict inW, float *__restrict outW,
                      const dim_t *inWdims, const dim_t *outWdims) {
  dim_t H = inWdims[1], W = inWdims[2], C = inWdims[3];
  dim_t OH = outWdims[1], OW = outWdims[2];
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t oh = 0; oh < OH; oh++) {
      // The window's ends as the floor and the ceiling of exact quotients:
      // in float they would be multiplications by a rounded reciprocal
      // (3 * 7 / 7 gave 2.9999998), which take one row too many.
      dim_t h0 = oh * H / OH;
      dim_t h1 = ((oh + 1) * H + OH - 1) / OH;
      for (dim_t ow = 0; ow < OW; ow++) {
        dim_t w0 = ow * W / OW;
        dim_t w1 = ((ow + 1) * W + OW - 1) / OW;
        float *out = outW + ((n * OH + oh) * OW + ow) * C;
        for (dim_t c = 0; c < C; c++)
          out[c] = 0;
        for (dim_t h = h0; h < h1; h++)
          for (dim_t w = w0; w < w1; w++) {
            const float *in = inW + ((n * H + h) * W + w) * C;
            for (dim_t c = 0; c < C; c++)
              out[c] += in[c];
          }
        float ww = float(w1 - w0), wh = float(h1 - h0);
        for (dim_t c = 0; c < C; c++)
          out[c] = libjit_sum_from_plus_zero(out[c]) / ww / wh;
      }
    }
}

void avgPoolGradF(float *inG, const float *outG, const dim_t *inGdims,
                  const dim_t *outWdims, const dim_t *kernels,
                  const dim_t *strides, const dim_t *pads,
                  bool countIncludePads) {
  int32_t H = int32_t(inGdims[1]), W = int32_t(inGdims[2]);
  int32_t kh = int32_t(kernels[0]), kw = int32_t(kernels[1]);
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t c = 0; c < outWdims[3]; c++) {
      for (dim_t h = 0; h < inGdims[1]; h++)
        for (dim_t w = 0; w < inGdims[2]; w++)
          inG[libjit_getXYZW(inGdims, n, h, w, c)] = 0;
      for (dim_t oh = 0; oh < outWdims[1]; oh++)
        for (dim_t ow = 0; ow < outWdims[2]; ow++) {
          int32_t x = int32_t(oh * strides[0]) - int32_t(pads[0]);
          int32_t y = int32_t(ow * strides[1]) - int32_t(pads[1]);
          int32_t area = kh * kw;
          if (!countIncludePads) {
            int32_t px = (x < 0 ? -x : 0) + (x + kh > H ? x + kh - H : 0);
            int32_t py = (y < 0 ? -y : 0) + (y + kw > W ? y + kw - W : 0);
            area = kh * kw - px * kw - py * kh + px * py;
          }
          // A window wholly in the pads covers no input cell: it has
          // nothing to hand back, and its area (of cells inside) is 0.
          if (area <= 0)
            continue;
          float g = outG[libjit_getXYZW(outWdims, n, oh, ow, c)] / float(area);
          for (int32_t fh = 0; fh < kh; fh++)
            for (int32_t fw = 0; fw < kw; fw++) {
              int32_t h = x + fh, w = y + fw;
              if (h < 0 || w < 0 || h >= H || w >= W)
                continue;
              inG[libjit_getXYZW(inGdims, n, dim_t(h), dim_t(w), c)] += g;
            }
        }
    }
}

} // namespace

extern "C" {

int libjit_max_pool_argmax_grad_f_u(float *inG, const float *outG,
                                    const int64_t *argmax,
                                    const dim_t *inGdims,
                                    const dim_t *outWdims) {
  return maxPoolArgmaxGrad(inG, outG, argmax, inGdims, outWdims);
}

int libjit_max_pool_argmax_grad_f_i32(float *inG, const float *outG,
                                      const int32_t *argmax,
                                      const dim_t *inGdims,
                                      const dim_t *outWdims) {
  return maxPoolArgmaxGrad(inG, outG, argmax, inGdims, outWdims);
}

void libjit_avg_pool_f(const float *inW, float *outW, const dim_t *inWdims,
                       const dim_t *outWdims, const dim_t *kernelSizes,
                       const dim_t *strides, const dim_t *pads,
                       bool countIncludePads) {
  avgPoolF(inW, outW, inWdims, outWdims, kernelSizes, strides, pads,
           countIncludePads);
}

void libjit_avg_pool_i8(const int8_t *inW, int8_t *outW, const dim_t *inWdims,
                        const dim_t *outWdims, const dim_t *kernelSizes,
                        const dim_t *strides, const dim_t *pads,
                        bool countIncludePads, int32_t outOffset,
                        int32_t inOffset, int32_t outPre, int32_t outPost,
                        int32_t outScale, int32_t windowPre,
                        int32_t windowPost, int32_t windowScale,
                        int32_t rule) {
  avgPoolI8(inW, outW, inWdims, outWdims, kernelSizes, strides, pads,
            countIncludePads, outOffset, inOffset, outPre, outPost, outScale,
            windowPre, windowPost, windowScale, rule);
}

void libjit_adaptive_avg_pool_f(const float *inW, float *outW,
                                const dim_t *inWdims, const dim_t *outWdims) {
  adaptiveAvgPoolF(inW, outW, inWdims, outWdims);
}

void libjit_avg_pool_grad_f(float *inG, const float *outG,
                            const dim_t *inGdims, const dim_t *outWdims,
                            const dim_t *kernels, const dim_t *strides,
                            const dim_t *pads, bool countIncludePads) {
  avgPoolGradF(inG, outG, inGdims, outWdims, kernels, strides, pads,
               countIncludePads);
}

} // extern "C"

//===----------------------------------------------------------------------===//
// Softmax, cross-entropy, top-k, arg-max and arg-min.
//===----------------------------------------------------------------------===//

namespace {

template <typename TI>
void softmaxGrad(float *inG, const float *outW, const TI *selectedW,
                 const dim_t *idim, const dim_t *selectdim) {
  for (dim_t n = 0; n < idim[0]; n++) {
    TI s = selectedW[n * selectdim[1]];
    for (dim_t i = 0; i < idim[1]; i++) {
      dim_t k = libjit_getXY(idim, n, i);
      inG[k] = outW[k] - (s == TI(i) ? 1.0f : 0.0f);
    }
  }
}

/// Returns 1 when a label lies outside its row of P.
template <typename TI>
int crossEntropyLoss(float *CE, const float *P, const TI *labels,
                     const dim_t *dims) {
  CE[0] = 0;
  for (dim_t n = 0; n < dims[0]; n++) {
    TI y = labels[n];
    if (y < 0 || uint64_t(y) >= uint64_t(dims[1]))
      return 1;
    CE[0] = CE[0] - logf(P[libjit_getXY(dims, n, dim_t(y))]);
  }
  return 0;
}

template <typename T, typename TI> struct value_index {
  TI index;
  T value;
};

/// Descending values, NaNs last, equal values (and NaNs among themselves)
/// by ascending index: a strict order, whatever the row holds.
template <typename T, typename TI>
int value_index_sort(const void *va, const void *vb) {
  const value_index<T, TI> *a = static_cast<const value_index<T, TI> *>(va);
  const value_index<T, TI> *b = static_cast<const value_index<T, TI> *>(vb);
  if (a->value > b->value)
    return -1;
  if (a->value < b->value)
    return 1;
  const bool aNaN = a->value != a->value, bNaN = b->value != b->value;
  if (aNaN != bNaN)
    return aNaN ? 1 : -1;
  if (a->index == b->index)
    return 0;
  return a->index < b->index ? -1 : 1;
}

template <typename T, typename TI>
void libjit_topk(T *values, TI *indices, const T *input, void *scratch,
                 dim_t k, dim_t n, dim_t size) {
  value_index<T, TI> *buffer = static_cast<value_index<T, TI> *>(scratch);
  memset(scratch, 0, 2 * size_t(n) * sizeof(TI));
  dim_t out = 0;
  if (k == 1) {
    for (dim_t row = 0; row < size; row += n) {
      // The first number of the row starts the scan (a row of NaNs keeps
      // its first); against a number a NaN never compares greater.
      dim_t first = 0;
      while (first < n && input[row + first] != input[row + first])
        first++;
      if (first == n)
        first = 0;
      TI bestIdx = TI(first);
      T best = input[row + first];
      for (dim_t i = first + 1; i < n; i++)
        if (input[row + i] > best) {
          bestIdx = TI(i);
          best = input[row + i];
        }
      indices[out] = bestIdx;
      values[out] = best;
      out++;
    }
    return;
  }
  for (dim_t row = 0; row < size; row += n) {
    for (dim_t i = 0; i < n; i++) {
      buffer[i].index = TI(i);
      buffer[i].value = input[row + i];
    }
    qsort(buffer, n, sizeof(value_index<T, TI>), value_index_sort<T, TI>);
    for (dim_t i = 0; i < k; i++) {
      indices[out] = buffer[i].index;
      values[out] = buffer[i].value;
      out++;
    }
  }
}

template <typename T, typename TI, bool IsMax>
void argExtreme(const T *inW, TI *outW, const dim_t *inWdims,
                size_t inWNumDims, size_t axis, T start) {
  dim_t outerLen = 1, innerLen = 1;
  for (size_t i = 0; i < axis; i++)
    outerLen *= inWdims[i];
  for (size_t i = axis + 1; i < inWNumDims; i++)
    innerLen *= inWdims[i];
  dim_t axisLen = inWdims[axis];
  for (dim_t o = 0; o < outerLen; o++)
    for (dim_t i = 0; i < innerLen; i++) {
      T best = start;
      TI bestIdx = 0;
      for (dim_t a = 0; a < axisLen; a++) {
        T v = inW[(o * axisLen + a) * innerLen + i];
        if (IsMax ? (v > best) : (v < best)) {
          best = v;
          bestIdx = TI(a);
        }
      }
      outW[o * innerLen + i] = bestIdx;
    }
}

} // namespace

extern "C" {

void libjit_softmax_f(const float *inW, float *outW, const dim_t *idim,
                      const dim_t *odim) {
  for (dim_t n = 0; n < idim[0]; n++) {
    const float *in = inW + libjit_getXY(idim, n, 0);
    float *out = outW + libjit_getXY(odim, n, 0);
    float max = in[0];
    for (dim_t i = 1; i < idim[1]; i++)
      max = (max > in[i]) ? max : in[i];
    float sum = 0;
    for (dim_t i = 0; i < idim[1]; i++) {
      float e = expf(in[i] - max);
      sum += e;
      out[i] = e;
    }
    for (dim_t i = 0; i < idim[1]; i++)
      out[i] = out[i] / sum;
  }
}

void libjit_softmax_i8(const int8_t *inW, int8_t *outW, const dim_t *dims,
                       const uint32_t *expData, int32_t outputOffset,
                       uint32_t invScale, uint32_t integerPoint,
                       uint32_t invScalePoint) {
  dim_t C = dims[1];
  for (dim_t n = 0; n < dims[0]; n++) {
    const int8_t *in = inW + n * C;
    int8_t *out = outW + n * C;
    int32_t max = -128;
    for (dim_t i = 0; i < C; i++)
      max = (max > in[i]) ? max : in[i];
    uint32_t sum = 0;
    for (dim_t i = 0; i < C; i++)
      sum += expData[255 + in[i] - max] >> (integerPoint - 1);
    int32_t sumPoint = int32_t(integerPoint);
    while (sum && (sum & 0x80000000u) == 0) {
      sum <<= 1;
      sumPoint--;
    }
    sum >>= 16;
    if (sum == 0)
      sum = 1;
    uint32_t division = (invScale + sum / 2) / sum;
    int32_t size = 16 - int32_t(invScalePoint) + sumPoint;
    int32_t point = 31 + size;
    uint64_t rnd = uint64_t(1) << (point - 1);
    for (dim_t i = 0; i < C; i++) {
      uint64_t mul = uint64_t(division) * expData[255 + in[i] - max];
      int32_t res = int32_t((mul + rnd) >> point) + outputOffset;
      out[i] = libjit_clip_i8(res);
    }
  }
}

void libjit_softmax_grad_f_u(float *inG, float *outW, const int64_t *selectedW,
                             const dim_t *idim, const dim_t *selectdim) {
  softmaxGrad(inG, outW, selectedW, idim, selectdim);
}

void libjit_softmax_grad_f_i32(float *inG, float *outW,
                               const int32_t *selectedW, const dim_t *idim,
                               const dim_t *selectdim) {
  softmaxGrad(inG, outW, selectedW, idim, selectdim);
}

int libjit_cross_entropy_loss_f_u(float *CE, float *P, int64_t *labels,
                                  dim_t *dims) {
  return crossEntropyLoss(CE, P, labels, dims);
}

int libjit_cross_entropy_loss_f_i32(float *CE, float *P, int32_t *labels,
                                    dim_t *dims) {
  return crossEntropyLoss(CE, P, labels, dims);
}

#define LIBJIT_TOPK(suffix, T, TI)                                             \
  void libjit_topk_##suffix(T *values, TI *indices, const T *input,            \
                            void *scratch, dim_t k, dim_t n, dim_t size) {     \
    libjit_topk<T, TI>(values, indices, input, scratch, k, n, size);           \
  }
LIBJIT_TOPK(f_u, float, int64_t)
LIBJIT_TOPK(f_i32, float, int32_t)
LIBJIT_TOPK(i8_u, int8_t, int64_t)
LIBJIT_TOPK(i8_i32, int8_t, int32_t)
#undef LIBJIT_TOPK

#define LIBJIT_ARG(name, suffix, T, TI, isMax, start)                          \
  void libjit_##name##_##suffix(const T *inW, TI *outW, const dim_t *inWdims,  \
                                size_t inWNumDims, size_t axis) {              \
    argExtreme<T, TI, isMax>(inW, outW, inWdims, inWNumDims, axis, start);     \
  }
// The search starts beyond every value at position 0: a float start of
// the largest finite value would never be replaced by an equal element, and
// the row [-inf, -3.4e38] would give 0.
LIBJIT_ARG(arg_max, f_u, float, int64_t, true, -INFINITY)
LIBJIT_ARG(arg_max, f_i32, float, int32_t, true, -INFINITY)
LIBJIT_ARG(arg_max, i8_u, int8_t, int64_t, true, -128)
LIBJIT_ARG(arg_max, i8_i32, int8_t, int32_t, true, -128)
LIBJIT_ARG(arg_min, f_u, float, int64_t, false, INFINITY)
LIBJIT_ARG(arg_min, f_i32, float, int32_t, false, INFINITY)
LIBJIT_ARG(arg_min, i8_u, int8_t, int64_t, false, 127)
LIBJIT_ARG(arg_min, i8_i32, int8_t, int32_t, false, 127)
#undef LIBJIT_ARG

} // extern "C"
