// The max pools, with and without the position of each maximum. Each window
// gives the maximum of a scan from its first element inside the input that
// takes a later one when it compares greater or equal, or any element while
// the maximum is a NaN: a NaN is passed over wherever the window holds a
// number, a window of NaN alone gives NaN, and of equal maxima the last
// wins, +0 against -0 included, as the interpreter computes them. A window
// wholly in the pads gives 0 (the code of 0 for int8) at position 0, the
// same for every form. This source is built without the
// float relaxations of the other kernels, for every target: with the sign
// of zero free, the optimizer may keep the earlier of -0 and +0.

#include "libjit_pool.h"

namespace {

/// Whether \p v, read after the window's first element, replaces the
/// running maximum \p cur: when it compares greater or equal, or when cur
/// is a NaN (never for integers).
template <typename T> LIBJIT_INLINE bool maxReplaces(T v, T cur) {
  return v >= cur || cur != cur;
}

/// Whether any lane of the comparison mask \p m is set.
template <typename M> LIBJIT_INLINE bool anyLane(M m) {
  bool any = false;
  for (int l = 0; l < LIBJIT_VL; l++)
    any |= m[l] != 0;
  return any;
}

/// The float maximum over window w of the whole vectors of channels of
/// output pixel `out`, each kept in a register across the window's taps;
/// returns the first channel left (C rounded down to whole vectors). A lane
/// starts at -inf and takes an input that compares greater or equal, one
/// compare and one select a tap, as fast as a scan without NaN: NaN never
/// passes, and of equal maxima the last wins, as in the channel loop. A lane
/// left at -inf held no number or -inf: a second scan, for pixels with such
/// a lane only, tells NaN from -inf.
LIBJIT_INLINE dim_t maxPoolVectors(const float *inW, float *out,
                                   const dim_t *inWdims, dim_t n,
                                   const PoolWindow &w, dim_t C) {
  const floatv negInf = BroadcastFloatV(-INFINITY);
  auto low = negInf != negInf;
  dim_t c = 0;
  for (; c + LIBJIT_VL <= C; c += LIBJIT_VL) {
    floatv best = negInf;
    for (int64_t fh = w.fhmin; fh < w.fhmax; fh++)
      for (int64_t fw = w.fwmin; fw < w.fwmax; fw++) {
        const floatv v = LoaduFloatV(
            poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + fw) + c);
        best = (v >= best) ? v : best;
      }
    low |= best == negInf;
    StoreuFloatV(out + c, best);
  }
  if (!anyLane(low))
    return c;
  for (dim_t d = 0; d < c; d += LIBJIT_VL) {
    const floatv best = LoaduFloatV(out + d);
    const auto lowHere = best == negInf;
    if (!anyLane(lowHere))
      continue;
    auto seen = lowHere & 0;
    for (int64_t fh = w.fhmin; fh < w.fhmax; fh++)
      for (int64_t fw = w.fwmin; fw < w.fwmax; fw++)
        seen |= LoaduFloatV(poolInputRow(inW, inWdims, n, w.ih + fh,
                                         w.iw + fw) +
                            d) == negInf;
    StoreuFloatV(out + d, (lowHere & ~seen) ? BroadcastFloatV(NAN) : best);
  }
  return c;
}

/// 32 int8 codes, one register at 256 bits.
typedef int8_t int8x32 __attribute__((vector_size(32)));

LIBJIT_INLINE int8x32 loadInt8x32(const int8_t *p) {
  int8x32 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

/// The int8 maxima over window w of channels [c, c + 32 * K) of output
/// pixel `out`, kept in K registers across the window's taps (a loop over
/// the channels read and wrote the maxima in memory at every tap). Codes
/// have one maximum whatever the order of the scan.
template <int K>
LIBJIT_INLINE void maxPoolBlock(const int8_t *inW, int8_t *out,
                                const dim_t *inWdims, dim_t n,
                                const PoolWindow &w, dim_t c) {
  const dim_t step = inWdims[3];
  int8x32 best[K];
  const int8_t *first =
      poolInputRow(inW, inWdims, n, w.ih + w.fhmin, w.iw + w.fwmin) + c;
  for (int k = 0; k < K; k++)
    best[k] = loadInt8x32(first + 32 * k);
  for (int64_t fh = w.fhmin; fh < w.fhmax; fh++) {
    const int8_t *in =
        poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + w.fwmin) + c;
    for (int64_t fw = w.fwmin; fw < w.fwmax; fw++, in += step)
      for (int k = 0; k < K; k++) {
        const int8x32 v = loadInt8x32(in + 32 * k);
        best[k] = v > best[k] ? v : best[k];
      }
  }
  for (int k = 0; k < K; k++)
    __builtin_memcpy(out + c + 32 * k, &best[k], sizeof(best[k]));
}

/// The int8 maxima of output pixel `out` in blocks of 64 and 32 channels;
/// returns the first channel left.
LIBJIT_INLINE dim_t maxPoolVectors(const int8_t *inW, int8_t *out,
                                   const dim_t *inWdims, dim_t n,
                                   const PoolWindow &w, dim_t C) {
  dim_t c = 0;
  for (; c + 64 <= C; c += 64)
    maxPoolBlock<2>(inW, out, inWdims, n, w, c);
  if (c + 32 <= C) {
    maxPoolBlock<1>(inW, out, inWdims, n, w, c);
    c += 32;
  }
  return c;
}

/// The maximum of the window's elements inside the input, starting from
/// the first of them in window order and taking a later element as
/// maxReplaces says. A window wholly in the pads gives \p empty.
template <typename T>
void maxPool(const T *__restrict inW, T *__restrict outW, const dim_t *inWdims,
             const dim_t *outWdims, const dim_t *kernels, const dim_t *strides,
             const dim_t *pads, T empty) {
  dim_t C = outWdims[3];
  forEachPoolOutput(
      outW, inWdims, outWdims, kernels, strides, pads,
      [&](T *out, dim_t n, const PoolWindow &w) {
        if (w.fhlen <= 0 || w.fwlen <= 0) {
          for (dim_t c = 0; c < C; c++)
            out[c] = empty;
          return;
        }
        const dim_t c0 = maxPoolVectors(inW, out, inWdims, n, w, C);
        const T *first =
            poolInputRow(inW, inWdims, n, w.ih + w.fhmin, w.iw + w.fwmin);
        LIBJIT_NO_UNROLL
        for (dim_t c = c0; c < C; c++)
          out[c] = first[c];
        for (int64_t fh = w.fhmin; fh < w.fhmax; fh++)
          for (int64_t fw = w.fwmin; fw < w.fwmax; fw++) {
            // The walk reads the first element again, which leaves it.
            const T *in = poolInputRow(inW, inWdims, n, w.ih + fh, w.iw + fw);
            LIBJIT_NO_UNROLL
            for (dim_t c = c0; c < C; c++)
              out[c] = maxReplaces(in[c], out[c]) ? in[c] : out[c];
          }
      });
}

/// The maximum of each window and its position, as maxPool scans it. A
/// window wholly in the pads gives \p empty at position 0.
template <typename T, typename TI>
void maxPoolArgmax(const T *inW, T *outW, TI *argmax, const dim_t *inWdims,
                   const dim_t *outWdims, const dim_t *kernels,
                   const dim_t *strides, const dim_t *pads, T empty) {
  int32_t H = int32_t(inWdims[1]), W = int32_t(inWdims[2]);
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t oh = 0; oh < outWdims[1]; oh++)
      for (dim_t ow = 0; ow < outWdims[2]; ow++)
        for (dim_t c = 0; c < outWdims[3]; c++) {
          int32_t ih0 = int32_t(oh * strides[0]) - int32_t(pads[0]);
          int32_t iw0 = int32_t(ow * strides[1]) - int32_t(pads[1]);
          bool first = true;
          T best = empty;
          TI bestIdx = 0;
          for (dim_t fh = 0; fh < kernels[0]; fh++)
            for (dim_t fw = 0; fw < kernels[1]; fw++) {
              int32_t h = ih0 + int32_t(fh), w = iw0 + int32_t(fw);
              if (h < 0 || w < 0 || h >= H || w >= W)
                continue;
              dim_t flat = libjit_getXYZW(inWdims, n, dim_t(h), dim_t(w), c);
              T v = inW[flat];
              if (first || maxReplaces(v, best)) {
                best = v;
                bestIdx = TI(flat);
                first = false;
              }
            }
          dim_t o = libjit_getXYZW(outWdims, n, oh, ow, c);
          outW[o] = best;
          argmax[o] = bestIdx;
        }
}

} // namespace

extern "C" {

void libjit_max_pool_f(const float *inW, float *outW, const dim_t *inWdims,
                       const dim_t *outWdims, const dim_t *kernelSizes,
                       const dim_t *strides, const dim_t *pads) {
  maxPool<float>(inW, outW, inWdims, outWdims, kernelSizes, strides, pads,
                 0.0f);
}

void libjit_max_pool_i8(const int8_t *inW, int8_t *outW, const dim_t *inWdims,
                        const dim_t *outWdims, const dim_t *kernelSizes,
                        const dim_t *strides, const dim_t *pads,
                        int32_t outOffset) {
  // A window wholly in the pads gives the code of 0: the offset saturated.
  maxPool<int8_t>(inW, outW, inWdims, outWdims, kernelSizes, strides, pads,
                  libjit_clip_i8(outOffset));
}

#define LIBJIT_MAX_POOL_ARGMAX_F(suffix, TI)                                   \
  void libjit_max_pool_argmax_##suffix(                                        \
      const float *inW, float *outW, TI *argmax, const dim_t *inWdims,         \
      const dim_t *outWdims, const dim_t *kernels, const dim_t *strides,       \
      const dim_t *pads) {                                                     \
    maxPoolArgmax<float, TI>(inW, outW, argmax, inWdims, outWdims, kernels,    \
                             strides, pads, 0.0f);                             \
  }
#define LIBJIT_MAX_POOL_ARGMAX_I8(suffix, TI)                                  \
  void libjit_max_pool_argmax_##suffix(                                        \
      const int8_t *inW, int8_t *outW, TI *argmax, const dim_t *inWdims,       \
      const dim_t *outWdims, const dim_t *kernels, const dim_t *strides,       \
      const dim_t *pads, int32_t outOffset) {                                  \
    maxPoolArgmax<int8_t, TI>(inW, outW, argmax, inWdims, outWdims, kernels,   \
                              strides, pads, libjit_clip_i8(outOffset));       \
  }
LIBJIT_MAX_POOL_ARGMAX_F(f_u, int64_t)
LIBJIT_MAX_POOL_ARGMAX_F(f_i32, int32_t)
LIBJIT_MAX_POOL_ARGMAX_I8(i8_u, int64_t)
LIBJIT_MAX_POOL_ARGMAX_I8(i8_i32, int32_t)
#undef LIBJIT_MAX_POOL_ARGMAX_F
#undef LIBJIT_MAX_POOL_ARGMAX_I8

} // extern "C"
