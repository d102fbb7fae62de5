#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DEFS_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DEFS_H

// Shared types and helpers of the kernel library. The library is compiled to
// bitcode for each target it serves and, for tests and benchmarks, natively;
// it includes C headers only, so that a bare-metal target's C library serves.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "libjit_dim_t.h"
#include "libjit_requantize.h"

#define LIBJIT_INLINE inline __attribute__((always_inline))

/// Keeps a helper out of line in every build of the library: code
/// generation and the prebuilt kernels keep its noinline, where every other
/// helper is inlined. A large body that several callers (or several
/// specialized copies of a kernel) reach, such as a set of register tiles,
/// then exists once instead of once per caller, which kept compile time and
/// code size growing with each copy.
#define LIBJIT_OUTLINE __attribute__((noinline))

/// Keeps a loop rolled: a register-tile loop, whose body already holds every
/// register the tile has (an unrolled copy would spill; the optimizer at JIT
/// time unrolls small loops on its own), or a loop over channels whose count
/// specialization makes constant, which would otherwise be unrolled whole
/// into a block of thousands of instructions, slow to compile and no faster.
#if defined(__clang__)
#define LIBJIT_NO_UNROLL _Pragma("clang loop unroll(disable)")
#elif defined(__GNUC__)
#define LIBJIT_NO_UNROLL _Pragma("GCC unroll 1")
#else
#define LIBJIT_NO_UNROLL
#endif

/// Keeps a loop over cells scalar whose body is already a row of vectors:
/// vectorized across the cells, it would gather codes a row apart.
#if defined(__clang__)
#define LIBJIT_NO_VECTORIZE _Pragma("clang loop vectorize(disable)")
#else
#define LIBJIT_NO_VECTORIZE
#endif

/// Unrolls a loop whose trip count is a constant of a template: its body is
/// a row of a register tile, and the tile is only in registers once every
/// row has its own copy.
#if defined(__clang__)
#define LIBJIT_UNROLL_FULL _Pragma("clang loop unroll(full)")
#elif defined(__GNUC__)
#define LIBJIT_UNROLL_FULL _Pragma("GCC unroll 32")
#else
#define LIBJIT_UNROLL_FULL
#endif

/// A vector of 8 floats (32 bytes). Clang and GCC both lower the operators
/// of the vector types here lane by lane.
typedef float float8 __attribute__((vector_size(32)));

/// The floats of the library's own vector, floatv: 8 in the build for
/// 256-bit registers, where floatv is float8, and 16 in the build for
/// 512-bit ones. The kernels written in floatv are the same source for both.
#ifndef LIBJIT_VECTOR_FLOATS
#define LIBJIT_VECTOR_FLOATS 8
#endif
#define LIBJIT_VL LIBJIT_VECTOR_FLOATS
#if LIBJIT_VL == 8
typedef float8 floatv;
#elif LIBJIT_VL == 16
typedef float floatv __attribute__((vector_size(64)));
#else
#error "the library's vector holds 8 or 16 floats"
#endif

extern "C" {
/// Reports a broken precondition and ends the program. The library's own
/// hook: C libraries disagree on the name of theirs (__assert_fail,
/// __assert_func).
void libjit_assert_failed(const char *msg, const char *file, int line);
}

/// Assertions stay active in every build of the library.
#define LIBJIT_ASSERT(cond, msg)                                               \
  do {                                                                         \
    if (!(cond))                                                               \
      libjit_assert_failed(msg, __FILE__, __LINE__);                           \
  } while (0)

//===----------------------------------------------------------------------===//
// Index helpers: row-major flat indices in dim_t arithmetic (wrapping).
//===----------------------------------------------------------------------===//

inline dim_t libjit_getXY(const dim_t *dims, dim_t x, dim_t y) {
  return x * dims[1] + y;
}

inline dim_t libjit_getXYZ(const dim_t *dims, dim_t x, dim_t y, dim_t z) {
  return x * dims[1] * dims[2] + y * dims[2] + z;
}

inline dim_t libjit_getXYZW(const dim_t *dims, dim_t x, dim_t y, dim_t z,
                            dim_t w) {
  return x * dims[1] * dims[2] * dims[3] + y * dims[2] * dims[3] +
         z * dims[3] + w;
}

inline dim_t libjit_getXYZWQ(const dim_t *dims, dim_t x, dim_t y, dim_t z,
                             dim_t w, dim_t q) {
  return libjit_getXYZW(dims, x, y, z, w) * dims[4] + q;
}

inline dim_t libjit_getXYZWQR(const dim_t *dims, dim_t x, dim_t y, dim_t z,
                              dim_t w, dim_t q, dim_t r) {
  return libjit_getXYZWQ(dims, x, y, z, w, q) * dims[5] + r;
}

//===----------------------------------------------------------------------===//
// Vector helpers: no alignment beyond that of float is required.
//===----------------------------------------------------------------------===//

/// The 8 floats at p.
static LIBJIT_INLINE float8 LoaduFloat8(const float *p) {
  float8 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

/// Stores the 8 floats of v at p.
static LIBJIT_INLINE void StoreuFloat8(float *p, float8 v) {
  __builtin_memcpy(p, &v, sizeof(v));
}

/// p[0..7] += v[0..7].
static LIBJIT_INLINE void AdduFloat8(float *p, float8 v) {
  StoreuFloat8(p, LoaduFloat8(p) + v);
}

/// The LIBJIT_VL floats at p.
static LIBJIT_INLINE floatv LoaduFloatV(const float *p) {
#if LIBJIT_VL == 8
  return LoaduFloat8(p);
#else
  floatv v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
#endif
}

/// Stores the LIBJIT_VL floats of v at p.
static LIBJIT_INLINE void StoreuFloatV(float *p, floatv v) {
#if LIBJIT_VL == 8
  StoreuFloat8(p, v);
#else
  __builtin_memcpy(p, &v, sizeof(v));
#endif
}

/// v in every lane.
static LIBJIT_INLINE floatv BroadcastFloatV(float v) {
#if LIBJIT_VL == 8
  float8 r = {v, v, v, v, v, v, v, v};
#else
  floatv r = {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
#endif
  return r;
}

//===----------------------------------------------------------------------===//
// Quantized arithmetic.
//===----------------------------------------------------------------------===//

/// a - b modulo 2^32: the difference of a quantized bias and its offset,
/// as the interpreter forms it.
inline int32_t libjit_wrap_sub_i32(int32_t a, int32_t b) {
  return int32_t(uint32_t(a) - uint32_t(b));
}

/// \p v limited to the range of int32_t.
inline int32_t libjit_sat_i32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
}

/// Applies the rescale triple: ((input >> pre) * scale + round) >> post, then
/// adds the offset. The pre-shift floors; the post-shift rounds halves toward
/// +infinity. The 32-bit form multiplies in 64 bits and saturates the result
/// to int's range, so that a factor too large for the value gives an end of
/// the range, which the kernels' clip keeps, instead of a wrapped value; the
/// 64-bit form (for 32-bit differences of 16- and 32-bit data, whose
/// products with a 31-bit multiplier fit) saturates its result the same way.
/// pre and post lie in [0, 31], so every shift is defined: the triples come
/// from quantizeScaleOffset32To8, which makes factors of 2^-32 and below the
/// multiplier 0 rather than shifting by 32 or more.
template <typename T> inline int libjit_scale(T input, int pre, int post,
                                              int scale, int offset);

template <> inline int libjit_scale<int32_t>(int32_t input, int pre, int post,
                                             int scale, int offset) {
  return libjit_rq::scaleI32(input, pre, post, scale, offset);
}

template <> inline int libjit_scale<int64_t>(int64_t input, int pre, int post,
                                             int scale, int offset) {
  uint64_t rtn = (post > 0) ? (uint64_t(1) << (post - 1)) : 0;
  int64_t v = int64_t(uint64_t(input >> pre) * uint64_t(int64_t(scale)) + rtn);
  return libjit_sat_i32(int64_t(uint64_t(v >> post) + uint64_t(int64_t(offset))));
}

/// The rescale of libjit_scale rounded as the interpreter rounds its real
/// results, to nearest by \p rule (a HalfRule; halves away from zero by
/// default), and then the offset: (input >> pre) * scale / 2^post, +
/// offset, saturated to int's range. Exact for every 64-bit input (the
/// exact sums of the layers whose int32 sums could overflow).
inline int libjit_scale_round(int64_t input, int pre, int post, int scale,
                              int offset,
                              int rule = libjit_rq::kAwayThenOffset) {
  return libjit_rq::scaleRound(input, pre, post, scale, offset, rule);
}

/// The same divided by \p divisor (> 0) before the rounding.
inline int libjit_scale_div_round(int32_t input, int pre, int post, int scale,
                                  uint32_t divisor, int offset,
                                  int rule = libjit_rq::kAwayThenOffset) {
  return libjit_rq::scaleDivRound(input, pre, post, scale, divisor, offset,
                                  rule);
}

/// \p val saturated to int8, from 64 bits.
inline int8_t libjit_clip_i8_i64(int64_t val) {
  return int8_t(val < -128 ? -128 : (val > 127 ? 127 : val));
}

inline int8_t libjit_clip_i8(int32_t val) {
  return int8_t(val < -128 ? -128 : (val > 127 ? 127 : val));
}

inline int16_t libjit_clip_i16(int32_t val) {
  return int16_t(val < -32768 ? -32768 : (val > 32767 ? 32767 : val));
}

/// Integer division rounding halves away from zero.
inline int32_t libjit_div_round_i32(int32_t input, int32_t divider) {
  int32_t rnd = divider >> 1;
  return (input > 0) ? (input + rnd) / divider : (input - rnd) / divider;
}

//===----------------------------------------------------------------------===//
// Activations.
//===----------------------------------------------------------------------===//

/// The larger and the smaller of a and b, for floats, integers and floatv
/// alike: a NaN of either operand is the result, and of equal operands (+0
/// and -0 among them) b is. The comparison selects rather than calls
/// fmaxf, which would drop a NaN; on x86 each is a max (or min) and a
/// blend where a is NaN.
template <typename T> LIBJIT_INLINE T libjit_max_nan(T a, T b) {
  return a != a ? a : (a > b ? a : b);
}
template <typename T> LIBJIT_INLINE T libjit_min_nan(T a, T b) {
  return a != a ? a : (a < b ? a : b);
}

/// x limited to [lo, hi]: a NaN stays NaN, and x stays x (its zero's sign
/// too) unless it lies outside. One max and one min on x86.
template <typename T> LIBJIT_INLINE T libjit_clamp(T x, T lo, T hi) {
  x = x < lo ? lo : x;
  return x > hi ? hi : x;
}

/// Relu as the clamp to [0, +inf): a NaN and -0 stay.
LIBJIT_INLINE float libjit_relu(float x) { return x < 0.0f ? 0.0f : x; }

/// Numbering of the fused activations.
enum LibjitActivation {
  LIBJIT_ACT_NONE = 0,
  LIBJIT_ACT_RELU = 1,
  LIBJIT_ACT_CLIP = 2,
  LIBJIT_ACT_TANH = 3,
  LIBJIT_ACT_SIGMOID = 4,
  LIBJIT_ACT_LEAKY_RELU = 5,
};

/// 1 / (1 + e^-|x|) mirrored for negative x: the exponent is never positive.
inline float libjit_sigmoid_f(float x) {
  float s = 1.0f / (1.0f + expf(-fabsf(x)));
  return float(signbit(x) ? 1 : 0) + copysignf(s, x);
}

inline float libjit_tanh_f(float x) {
  float t = 2.0f / (expf(-2.0f * fabsf(x)) + 1.0f) - 1.0f;
  return copysignf(t, x);
}

inline int32_t libjit_activation_i32(int32_t input, int32_t offset,
                                     int32_t actType, const int32_t *actArgs) {
  switch (actType) {
  case LIBJIT_ACT_NONE:
    return input;
  case LIBJIT_ACT_RELU:
    return input > offset ? input : offset;
  case LIBJIT_ACT_CLIP: {
    int32_t v = input > actArgs[0] ? input : actArgs[0];
    return v < actArgs[1] ? v : actArgs[1];
  }
  case LIBJIT_ACT_TANH:
    LIBJIT_ASSERT(false, "Fused Tanh for quantized type not supported!");
    return input;
  case LIBJIT_ACT_SIGMOID:
    LIBJIT_ASSERT(false, "Fused Sigmoid for quantized type not supported!");
    return input;
  default:
    // LeakyRelu: the negative side's slope, rounded as every int8 result
    // is, halves away from zero and then the offset; the difference wraps,
    // as the vector form's does.
    if (input >= offset)
      return input;
    return libjit_scale_round(libjit_wrap_sub_i32(input, offset), actArgs[0],
                              actArgs[1], actArgs[2], offset);
  }
}

/// The activations that are no clamp (Tanh, Sigmoid, and any other value
/// as LeakyRelu), which the convolutions apply lane by lane: they clamp
/// whole vectors for Relu and Clip, so that those cases are not compiled
/// into their lane loops.
inline float libjit_activation_curve_f(float input, int32_t actType,
                                       const float *actArgs) {
  switch (actType) {
  case LIBJIT_ACT_TANH:
    return libjit_tanh_f(input);
  case LIBJIT_ACT_SIGMOID:
    return libjit_sigmoid_f(input);
  default:
    return input >= 0 ? input : actArgs[0] * input;
  }
}

inline float libjit_activation_f(float input, int32_t actType,
                                 const float *actArgs) {
  switch (actType) {
  case LIBJIT_ACT_NONE:
    return input;
  case LIBJIT_ACT_RELU:
    return libjit_relu(input);
  case LIBJIT_ACT_CLIP:
    return libjit_clamp(input, actArgs[0], actArgs[1]);
  default:
    return libjit_activation_curve_f(input, actType, actArgs);
  }
}

//===----------------------------------------------------------------------===//
// Padded windows (64-bit signed): the part of a window of flt_size positions
// starting at input coordinate inp_min that lies inside [0, inp_size).
//===----------------------------------------------------------------------===//

inline int64_t libjit_conv_flt_min(int64_t inp_min) {
  return inp_min < 0 ? -inp_min : 0;
}

inline int64_t libjit_conv_flt_max(int64_t inp_size, int64_t flt_size,
                                   int64_t inp_min) {
  int64_t rest = inp_size - inp_min;
  return flt_size < rest ? flt_size : rest;
}

inline int64_t libjit_conv_flt_len(int64_t flt_min, int64_t flt_max) {
  int64_t len = flt_max - flt_min;
  return len > 0 ? len : 0;
}

//===----------------------------------------------------------------------===//
// The register tile of the float convolutions and matrix products.
//===----------------------------------------------------------------------===//

/// The register tile of the library's vector width: for rows w < ROWS and
/// vectors r < NR, with dst_w = dst[w] + dstOffset,
///   dst_w[VL r .. VL r + VL - 1] = init_w[VL r ..] + sum over rr < R, k < K
///     of a[w][rr * aRowStride + k] * f[rr * fRowStride + k * fStep + r * fNext]
/// where init_w is `init` for every row, or dst_w itself when init is null;
/// stored for the first nw rows only (the others may repeat row pointers).
/// ROWS * NR accumulators, NR filter vectors and one broadcast must fit the
/// target's vector registers.
template <int ROWS, int NR>
static LIBJIT_INLINE void
libjit_tile_store(const float *const *a, dim_t K, dim_t R, dim_t aRowStride,
                  const float *f, dim_t fStep, dim_t fNext, dim_t fRowStride,
                  const float *init, float *const *dst, dim_t dstOffset,
                  dim_t nw) {
  floatv c[ROWS][NR];
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < ROWS; w++) {
    const float *i = init ? init : dst[w] + dstOffset;
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < NR; r++)
      c[w][r] = LoaduFloatV(i + LIBJIT_VL * r);
  }
  LIBJIT_NO_UNROLL
  for (dim_t rr = 0; rr < R; rr++) {
    const float *ap[ROWS];
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < ROWS; w++)
      ap[w] = a[w] + rr * aRowStride;
    const float *fp = f + rr * fRowStride;
    LIBJIT_NO_UNROLL
    for (dim_t k = 0; k < K; k++) {
      floatv fv[NR];
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < NR; r++)
        fv[r] = LoaduFloatV(fp + r * fNext);
      LIBJIT_UNROLL_FULL
      for (int w = 0; w < ROWS; w++) {
        floatv b = BroadcastFloatV(ap[w][k]);
        LIBJIT_UNROLL_FULL
        for (int r = 0; r < NR; r++)
          c[w][r] += b * fv[r];
      }
      fp += fStep;
    }
  }
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < ROWS; w++)
    if (w == 0 || dim_t(w) < nw) {
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < NR; r++)
        StoreuFloatV(dst[w] + dstOffset + LIBJIT_VL * r, c[w][r]);
    }
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DEFS_H
