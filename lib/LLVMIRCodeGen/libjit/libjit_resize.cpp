// Nearest-neighbour and bilinear resizing of NHWC tensors. An output
// coordinate maps to the input at output index / scale (no half-pixel
// offset); integer elements are neither rounded nor rescaled. This source
// is built without the float relaxations of the other kernels, so that the
// bilinear weights are neither contracted nor reassociated and the results
// are the interpreter's to the last bit.

#include "libjit_defs.h"

// Every product is rounded before it is added, as in the interpreter:
// clang would otherwise fuse a product and a sum within one expression.
#pragma STDC FP_CONTRACT OFF

namespace {

/// min(trunc(o / scale), extent - 1), saturated before the conversion so
/// that a huge or undefined quotient lands on the last index.
LIBJIT_INLINE dim_t nearestIndex(dim_t o, float scale, dim_t extent) {
  float q = float(o) / scale;
  dim_t last = extent ? extent - 1 : 0;
  if (!(q < float(last)))
    return last;
  return q > 0.0f ? dim_t(q) : 0;
}

/// The unsigned truncation of a non-negative coordinate, saturated.
LIBJIT_INLINE dim_t truncIndex(float q) {
  if (!(q < 4294967040.0f))
    return q > 0.0f ? 4294967295u : 0;
  return q > 0.0f ? dim_t(q) : 0;
}

template <typename T> LIBJIT_INLINE T fromFloat(float r) { return T(r); }
template <typename T> LIBJIT_INLINE float toFloat(T v) { return float(v); }

/// Truncated toward zero and saturated for the integer kinds.
template <typename T, typename W>
LIBJIT_INLINE T truncSaturate(float r, float lo, float hi) {
  if (r != r)
    return 0;
  if (!(r > lo))
    return T(W(lo));
  if (!(r < hi))
    return T(W(hi));
  return T(r);
}
template <> LIBJIT_INLINE int8_t fromFloat<int8_t>(float r) {
  return truncSaturate<int8_t, int32_t>(r, -128.0f, 127.0f);
}
template <> LIBJIT_INLINE int32_t fromFloat<int32_t>(float r) {
  // 2^31 - 1 is not a float: everything from 2^31 on saturates.
  if (r >= 2147483648.0f)
    return INT32_MAX;
  return truncSaturate<int32_t, int64_t>(r, -2147483648.0f, 2147483648.0f);
}
/// A bool byte (taken as uint8_t, so that any non-zero byte is true) reads
/// as 0 or 1 and stores "not zero".
template <> LIBJIT_INLINE uint8_t fromFloat<uint8_t>(float r) {
  return r != 0.0f;
}
template <> LIBJIT_INLINE float toFloat<uint8_t>(uint8_t v) {
  return v ? 1.0f : 0.0f;
}
template <> LIBJIT_INLINE int64_t fromFloat<int64_t>(float r) {
  if (r >= 9223372036854775808.0f)
    return INT64_MAX;
  return truncSaturate<int64_t, int64_t>(r, -9223372036854775808.0f,
                                         9223372036854775808.0f);
}

template <typename T>
void libjit_resizenearest_generic(T *__restrict dst, const T *__restrict src,
                                  const float *scale, const dim_t *inWdims,
                                  const dim_t *outWdims) {
  const dim_t *id = inWdims, *od = outWdims;
  for (dim_t ob = 0; ob < od[0]; ob++) {
    dim_t ib = nearestIndex(ob, scale[0], id[0]);
    for (dim_t oh = 0; oh < od[1]; oh++) {
      dim_t ih = nearestIndex(oh, scale[1], id[1]);
      for (dim_t ow = 0; ow < od[2]; ow++) {
        dim_t iw = nearestIndex(ow, scale[2], id[2]);
        const T *in = src + libjit_getXYZW(id, ib, ih, iw, 0);
        T *out = dst + libjit_getXYZW(od, ob, oh, ow, 0);
        if (scale[3] == 1.0f && od[3] <= id[3]) {
          for (dim_t oc = 0; oc < od[3]; oc++)
            out[oc] = in[oc];
          continue;
        }
        for (dim_t oc = 0; oc < od[3]; oc++)
          out[oc] = in[nearestIndex(oc, scale[3], id[3])];
      }
    }
  }
}

/// The two input coordinates that output coordinate o interpolates along
/// one axis and their weights. The second weight is the fraction of the
/// unclamped coordinate; where both coordinates are the clamped last row or
/// column, that one element is taken with weights of one half each.
struct LerpAxis {
  dim_t i0, i1;
  float w0, w1;
};

LIBJIT_INLINE LerpAxis lerpAxis(dim_t o, float scale, dim_t extent) {
  float f = float(o) / scale;
  dim_t i = truncIndex(f);
  dim_t last = extent ? extent - 1 : 0;
  if (i >= last)
    return {last, last, 0.5f, 0.5f};
  float frac = f - float(i);
  return {i, i + 1, 1.0f - frac, frac};
}

/// Batch and channel map one to one. Each output is the sum of its four
/// neighbours times the products of their weights along the two axes, in
/// the order top-left, top-right, bottom-left, bottom-right: no difference
/// of neighbours is formed, so neighbours far apart do not overflow, and an
/// infinite neighbour with a weight keeps the result infinite.
template <typename T>
void libjit_resizebilinear_generic(T *__restrict dst, const T *__restrict src,
                                   const float *scale, const dim_t *inWdims,
                                   const dim_t *outWdims) {
  const dim_t *id = inWdims, *od = outWdims;
  for (dim_t ob = 0; ob < od[0]; ob++)
    for (dim_t oh = 0; oh < od[1]; oh++) {
      LerpAxis h = lerpAxis(oh, scale[1], id[1]);
      for (dim_t ow = 0; ow < od[2]; ow++) {
        LerpAxis w = lerpAxis(ow, scale[2], id[2]);
        const float w00 = w.w0 * h.w0, w01 = w.w1 * h.w0;
        const float w10 = w.w0 * h.w1, w11 = w.w1 * h.w1;
        const T *v00 = src + libjit_getXYZW(id, ob, h.i0, w.i0, 0);
        const T *v01 = src + libjit_getXYZW(id, ob, h.i0, w.i1, 0);
        const T *v10 = src + libjit_getXYZW(id, ob, h.i1, w.i0, 0);
        const T *v11 = src + libjit_getXYZW(id, ob, h.i1, w.i1, 0);
        T *out = dst + libjit_getXYZW(od, ob, oh, ow, 0);
        for (dim_t c = 0; c < od[3]; c++) {
          float r = w00 * toFloat(v00[c]);
          float p = w01 * toFloat(v01[c]);
          r = r + p;
          p = w10 * toFloat(v10[c]);
          r = r + p;
          p = w11 * toFloat(v11[c]);
          r = r + p;
          out[c] = fromFloat<T>(r);
        }
      }
    }
}

} // namespace

extern "C" {

#define LIBJIT_RESIZE(suffix, T)                                               \
  void libjit_resizenearest_##suffix(T *dst, const T *src, const float *scale, \
                                     const dim_t *inWdims,                     \
                                     const dim_t *outWdims) {                  \
    libjit_resizenearest_generic(dst, src, scale, inWdims, outWdims);          \
  }                                                                            \
  void libjit_resizebilinear_##suffix(T *dst, const T *src,                    \
                                      const float *scale,                      \
                                      const dim_t *inWdims,                    \
                                      const dim_t *outWdims) {                 \
    libjit_resizebilinear_generic(dst, src, scale, inWdims, outWdims);         \
  }
LIBJIT_RESIZE(f, float)
LIBJIT_RESIZE(i8, int8_t)
LIBJIT_RESIZE(i32, int32_t)
LIBJIT_RESIZE(u, int64_t)
LIBJIT_RESIZE(b, uint8_t)
#undef LIBJIT_RESIZE

} // extern "C"
