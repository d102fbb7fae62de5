#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_POOL_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_POOL_H

// The windows of the pooling kernels over NHWC tensors, shared by the
// average pools (libjit.cpp) and the max pools (libjit_max_pool.cpp).
// Channels are innermost, so every window element is a contiguous row of
// channels and the per-channel loops vectorize.

#include "libjit_defs.h"

/// Valid part of the window of one output position.
struct PoolWindow {
  int64_t ih, iw;              // first input row and column under the window
  int64_t fhmin, fhmax, fhlen; // valid kernel rows
  int64_t fwmin, fwmax, fwlen; // valid kernel columns
};

static LIBJIT_INLINE PoolWindow poolWindow(dim_t oh, dim_t ow,
                                           const dim_t *inWdims,
                                           const dim_t *kernels,
                                           const dim_t *strides,
                                           const dim_t *pads) {
  PoolWindow w;
  w.ih = int64_t(oh) * strides[0] - int64_t(pads[0]);
  w.iw = int64_t(ow) * strides[1] - int64_t(pads[1]);
  w.fhmin = libjit_conv_flt_min(w.ih);
  w.fhmax = libjit_conv_flt_max(inWdims[1], kernels[0], w.ih);
  w.fhlen = libjit_conv_flt_len(w.fhmin, w.fhmax);
  w.fwmin = libjit_conv_flt_min(w.iw);
  w.fwmax = libjit_conv_flt_max(inWdims[2], kernels[1], w.iw);
  w.fwlen = libjit_conv_flt_len(w.fwmin, w.fwmax);
  return w;
}

/// Calls f(out, n, window) for every output position of an NHWC pooling;
/// out points at the position's row of channels.
template <typename T, typename F>
static LIBJIT_INLINE void
forEachPoolOutput(T *outW, const dim_t *inWdims, const dim_t *outWdims,
                  const dim_t *kernels, const dim_t *strides, const dim_t *pads,
                  F f) {
  dim_t C = outWdims[3];
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t oh = 0; oh < outWdims[1]; oh++)
      for (dim_t ow = 0; ow < outWdims[2]; ow++) {
        T *out = outW + ((n * outWdims[1] + oh) * outWdims[2] + ow) * C;
        f(out, n, poolWindow(oh, ow, inWdims, kernels, strides, pads));
      }
}

template <typename T>
static LIBJIT_INLINE const T *poolInputRow(const T *inW, const dim_t *inWdims,
                                           dim_t n, int64_t h, int64_t w) {
  return inW +
         ((n * inWdims[1] + dim_t(h)) * inWdims[2] + dim_t(w)) * inWdims[3];
}

/// \p sum with -0 made +0: the zero of a sum started from +0, as IEEE
/// addition gives it (a sum of -0 alone is +0 then, whatever the order).
/// The average pools are compiled with the sign of zero free, where the
/// optimizer drops the +0 a sum starts from; the test is on the bits, which
/// it keeps.
static LIBJIT_INLINE float libjit_sum_from_plus_zero(float sum) {
  uint32_t b;
  __builtin_memcpy(&b, &sum, sizeof(b));
  b = b == 0x80000000u ? 0u : b;
  float r;
  __builtin_memcpy(&r, &b, sizeof(r));
  return r;
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_POOL_H
