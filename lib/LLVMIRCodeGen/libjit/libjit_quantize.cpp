// The conversions of float values into quantized ones: the quantize kernels
// and the requantization of cumulative scatters. This source is built
// without the float relaxations of the other kernels, for every target, so
// that x / scale stays a division: a multiply by the reciprocal rounds some
// quotients across a half (-6.07499981 / 0.05 is -121.49999 by division,
// -121.5 by reciprocal) and they then land one unit away from the
// interpreter's.

#include "libjit_defs.h"

namespace {
/// nearbyint(x / scale + offset), ties to even.
LIBJIT_INLINE float quantizeToFloat(float x, float scale, int32_t offset) {
  return nearbyintf(x / scale + float(offset));
}
} // namespace

extern "C" {

int8_t libjit_element_quantize_kernel_i8(dim_t idx, const float *inW,
                                         float scale, int32_t offset) {
  return libjit_clip_i8(int32_t(quantizeToFloat(inW[idx], scale, offset)));
}

int16_t libjit_element_quantize_kernel_i16(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return libjit_clip_i16(int32_t(quantizeToFloat(inW[idx], scale, offset)));
}

int32_t libjit_element_quantize_kernel_i32(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return int32_t(quantizeToFloat(inW[idx], scale, offset));
}

/// The quantization of \p x saturated to int8 (a NaN gives -128).
int8_t libjit_requantize_i8(float x, float scale, int32_t offset) {
  float q = quantizeToFloat(x, scale, offset);
  if (!(q > -128.0f))
    return -128;
  if (q > 127.0f)
    return 127;
  return int8_t(q);
}

} // extern "C"
