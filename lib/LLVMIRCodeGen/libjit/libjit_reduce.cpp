// The kernels that combine a batch of slices: the batched add, the sum and
// product along one axis, and the minimum and maximum over the axes that
// the destination reduces to extent 1. Shapes of the reductions are six
// extents, padded with 1.

#include "libjit_defs.h"

namespace {

constexpr dim_t kReduceDims = 6;

/// A six-dimensional shape split at one axis: [outer, axis, inner].
struct AxisSplit {
  dim_t outer = 1, len = 1, inner = 1;
};

LIBJIT_INLINE AxisSplit splitAt(const dim_t *dims, dim_t axis) {
  AxisSplit s;
  for (dim_t d = 0; d < axis; d++)
    s.outer *= dims[d];
  s.len = dims[axis];
  for (dim_t d = axis + 1; d < kReduceDims; d++)
    s.inner *= dims[d];
  return s;
}

/// The bits of -0.0f.
constexpr uint32_t kNegativeZero = 0x80000000u;

LIBJIT_INLINE uint32_t floatBits(float x) {
  uint32_t b;
  __builtin_memcpy(&b, &x, sizeof(b));
  return b;
}

/// dest[o, i] = dest[o, i] op batch[o, a, i] for a in axis order: each
/// destination element accumulates its batch elements in row-major order,
/// and the innermost loop runs over contiguous elements. A sum that comes
/// out zero takes the sign IEEE addition gives it in any order: -0 when
/// every addend is -0, else +0 (the library's relaxations ignore the sign of
/// zeros, and a vectorized sum starts its lanes from +0).
template <bool IsProd>
void reduceAxisF(float *__restrict dest, const float *__restrict batch,
                 dim_t destSize, const dim_t *batchDims, dim_t axis) {
  for (dim_t i = 0; i < destSize; i++)
    dest[i] = IsProd ? 1.0f : 0.0f;
  if (axis >= kReduceDims)
    return;
  AxisSplit s = splitAt(batchDims, axis);
  for (dim_t o = 0; o < s.outer; o++) {
    float *out = dest + o * s.inner;
    for (dim_t a = 0; a < s.len; a++) {
      const float *in = batch + (o * s.len + a) * s.inner;
      for (dim_t i = 0; i < s.inner; i++)
        out[i] = IsProd ? out[i] * in[i] : out[i] + in[i];
    }
    if (IsProd)
      continue;
    for (dim_t i = 0; i < s.inner; i++) {
      if (out[i] != 0.0f)
        continue;
      uint32_t allNegative = s.len > 0;
      for (dim_t a = 0; a < s.len; a++)
        allNegative &= floatBits(batch[(o * s.len + a) * s.inner + i]) ==
                       kNegativeZero;
      // Stored as bits: a float constant's sign could be dropped.
      const uint32_t bits = allNegative ? kNegativeZero : 0u;
      __builtin_memcpy(out + i, &bits, sizeof(bits));
    }
  }
}

/// Destination strides of a walk over the batch: row-major over destDims,
/// 0 in every dimension that destDims reduces to 1.
LIBJIT_INLINE void walkStrides(const dim_t *destDims, dim_t *strides) {
  dim_t s = 1;
  for (dim_t d = kReduceDims; d > 0; d--) {
    strides[d - 1] = destDims[d - 1] == 1 ? 0 : s;
    s *= destDims[d - 1];
  }
}

/// The value a group of elements starts from: an integer group the type's
/// extreme, \p empty; a float group NaN, which its first element replaces
/// whatever it is, so that a group of NaN alone gives NaN.
template <typename T> LIBJIT_INLINE T groupStart(T empty) { return empty; }
LIBJIT_INLINE float groupStart(float) { return NAN; }

/// Keeps the current value on ties and against a NaN: a batch element
/// replaces it only when strictly better, or when the current value is a
/// NaN. Groups without elements keep \p empty.
template <typename T, bool IsMax>
void reduceExtreme(T *__restrict dest, const T *__restrict batch,
                   size_t destSize, const dim_t *destDims,
                   const dim_t *batchDims, T empty) {
  bool none = false;
  for (dim_t d = 0; d < kReduceDims; d++)
    none |= batchDims[d] == 0;
  const T init = none ? empty : groupStart(empty);
  for (size_t i = 0; i < destSize; i++)
    dest[i] = init;
  dim_t st[kReduceDims];
  walkStrides(destDims, st);
  const dim_t *b = batchDims;
  const T *in = batch;
  for (dim_t x0 = 0; x0 < b[0]; x0++)
    for (dim_t x1 = 0; x1 < b[1]; x1++)
      for (dim_t x2 = 0; x2 < b[2]; x2++)
        for (dim_t x3 = 0; x3 < b[3]; x3++)
          for (dim_t x4 = 0; x4 < b[4]; x4++) {
            T *out = dest + x0 * st[0] + x1 * st[1] + x2 * st[2] +
                     x3 * st[3] + x4 * st[4];
            for (dim_t x5 = 0; x5 < b[5]; x5++) {
              T v = *in++;
              T &d = out[x5 * st[5]];
              d = (IsMax ? v > d : v < d) || d != d ? v : d;
            }
          }
}

/// ((x - offset) >> pre) * scale for a 32-bit slice element: within 2^62
/// in magnitude, where the code of any sum with it is an end of int32 (the
/// int8 side, a code distance times a 31-bit multiplier, lies below 2^40).
inline int64_t sliceTerm(int64_t d, int32_t pre, int32_t scale) {
  const int64_t s = d >> pre;
  const int64_t far = (int64_t(1) << 62) - 1;
  const int64_t m = scale < 0 ? -int64_t(scale) : int64_t(scale);
  if (m != 0 && (s < 0 ? -s : s) > far / m)
    return (s < 0) != (scale < 0) ? -far : far;
  return s * int64_t(scale);
}

/// The batch element and the slice element in the destination's scale,
/// summed exactly and rounded once by the rule, then the offset, as the
/// int8 Add rounds.
template <typename TS>
void batchedAddI8(int8_t *__restrict dest, const int8_t *__restrict batch,
                  const TS *__restrict slice, dim_t numSlice, dim_t sliceSize,
                  int32_t destOffset, int32_t batchOffset, int32_t sliceOffset,
                  int32_t batchPre, int32_t batchPost, int32_t batchScale,
                  int32_t slicePre, int32_t slicePost, int32_t sliceScale,
                  int32_t rule) {
  for (dim_t n = 0; n < numSlice; n++)
    for (dim_t i = 0; i < sliceSize; i++) {
      dim_t e = n * sliceSize + i;
      if (sizeof(TS) == 1) {
        dest[e] = libjit_clip_i8(libjit_rq::sumRound(
            batch[e], batchOffset, batchPre, batchPost, batchScale,
            int32_t(slice[i]), sliceOffset, slicePre, slicePost, sliceScale, 1,
            destOffset, rule));
        continue;
      }
      // In 64 bits: an int32 slice less its offset may leave int32.
      const int64_t b =
          ((int64_t(batch[e]) - batchOffset) >> batchPre) * int64_t(batchScale);
      const int64_t s =
          sliceTerm(int64_t(slice[i]) - sliceOffset, slicePre, sliceScale);
      dest[e] = libjit_clip_i8(
          libjit_rq::sumRound64(b, batchPost, s, slicePost, destOffset, rule));
    }
}

} // namespace

extern "C" {

void libjit_batchedadd_f(float *dest, const float *batch, const float *slice,
                         dim_t numSlice, dim_t sliceSize) {
  for (dim_t n = 0; n < numSlice; n++) {
    float *__restrict out = dest + n * sliceSize;
    const float *__restrict in = batch + n * sliceSize;
    for (dim_t i = 0; i < sliceSize; i++)
      out[i] = in[i] + slice[i];
  }
}

void libjit_batchedadd_i8(int8_t *dest, const int8_t *batch,
                          const int8_t *slice, dim_t numSlice, dim_t sliceSize,
                          int32_t destOffset, int32_t batchOffset,
                          int32_t sliceOffset, int32_t batchPre,
                          int32_t batchPost, int32_t batchScale,
                          int32_t slicePre, int32_t slicePost,
                          int32_t sliceScale, int32_t rule) {
  batchedAddI8(dest, batch, slice, numSlice, sliceSize, destOffset,
               batchOffset, sliceOffset, batchPre, batchPost, batchScale,
               slicePre, slicePost, sliceScale, rule);
}

void libjit_batchedadd_i32_i8(int8_t *dest, const int8_t *batch,
                              const int32_t *slice, dim_t numSlice,
                              dim_t sliceSize, int32_t destOffset,
                              int32_t batchOffset, int32_t sliceOffset,
                              int32_t batchPre, int32_t batchPost,
                              int32_t batchScale, int32_t slicePre,
                              int32_t slicePost, int32_t sliceScale,
                              int32_t rule) {
  batchedAddI8(dest, batch, slice, numSlice, sliceSize, destOffset,
               batchOffset, sliceOffset, batchPre, batchPost, batchScale,
               slicePre, slicePost, sliceScale, rule);
}

void libjit_batchedreduceadd_f(float *dest, const float *batch,
                               dim_t destSize, const dim_t *destDims,
                               const dim_t *batchDims, dim_t axis) {
  (void)destDims;
  reduceAxisF<false>(dest, batch, destSize, batchDims, axis);
}

void libjit_batchedreduceprod_f(float *dest, const float *batch,
                                dim_t destSize, const dim_t *destDims,
                                const dim_t *batchDims, dim_t axis) {
  (void)destDims;
  reduceAxisF<true>(dest, batch, destSize, batchDims, axis);
}

/// Each destination element is written once, from a 32-bit sum of its
/// batch elements less the offset; the sums of a run of contiguous outputs
/// are kept side by side.
void libjit_batchedreduceadd_i8(int8_t *dest, const int8_t *batch,
                                const dim_t *destDims, const dim_t *batchDims,
                                int32_t destOffset, int32_t batchOffset,
                                int32_t batchPre, int32_t batchPost,
                                int32_t batchScale, dim_t axis, int32_t rule) {
  (void)destDims;
  if (axis >= kReduceDims)
    return;
  constexpr dim_t kRun = 64;
  AxisSplit s = splitAt(batchDims, axis);
  for (dim_t o = 0; o < s.outer; o++)
    for (dim_t i0 = 0; i0 < s.inner; i0 += kRun) {
      dim_t n = s.inner - i0 < kRun ? s.inner - i0 : kRun;
      int32_t sum[kRun];
      for (dim_t i = 0; i < n; i++)
        sum[i] = 0;
      for (dim_t a = 0; a < s.len; a++) {
        const int8_t *in = batch + (o * s.len + a) * s.inner + i0;
        for (dim_t i = 0; i < n; i++)
          sum[i] += int32_t(in[i]) - batchOffset;
      }
      // The sum in the destination's scale rounded by the rule, then the
      // offset.
      int8_t *out = dest + o * s.inner + i0;
      for (dim_t i = 0; i < n; i++)
        out[i] = libjit_clip_i8_i64(libjit_rq::shiftRound<int64_t>(
            int64_t(sum[i] >> batchPre) * int64_t(batchScale), batchPost,
            destOffset, rule));
    }
}

#define LIBJIT_REDUCE_EXTREME(suffix, T, lowest, highest)                      \
  void libjit_reducemin_##suffix(T *dest, const T *batch, size_t destSize,     \
                                 const dim_t *destDims,                        \
                                 const dim_t *batchDims) {                     \
    reduceExtreme<T, false>(dest, batch, destSize, destDims, batchDims,        \
                            highest);                                          \
  }                                                                            \
  void libjit_reducemax_##suffix(T *dest, const T *batch, size_t destSize,     \
                                 const dim_t *destDims,                        \
                                 const dim_t *batchDims) {                     \
    reduceExtreme<T, true>(dest, batch, destSize, destDims, batchDims,         \
                           lowest);                                            \
  }
LIBJIT_REDUCE_EXTREME(f, float, -INFINITY, INFINITY)
LIBJIT_REDUCE_EXTREME(u, int64_t, INT64_MIN, INT64_MAX)
LIBJIT_REDUCE_EXTREME(i32, int32_t, INT32_MIN, INT32_MAX)
#undef LIBJIT_REDUCE_EXTREME

} // extern "C"
