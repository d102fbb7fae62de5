// The conversions of float values into quantized ones: the quantize kernels,
// the rescales, the requantization of cumulative scatters and that of int8
// Max, Min, Relu and Clip. This source is built
// without the float relaxations of the other kernels, for every target, so
// that x / scale stays a division: a multiply by the reciprocal rounds some
// quotients across a half (-6.07499981 / 0.05 is -121.49999 by division,
// -121.5 by reciprocal) and they then land one unit away from the
// interpreter's.

#include "libjit_defs.h"
#include "libjit_requantize.h"

namespace {
using namespace libjit_rq;
} // namespace

extern "C" {

int8_t libjit_element_quantize_kernel_i8(dim_t idx, const float *inW,
                                         float scale, int32_t offset) {
  return int8_t(quantizeTo(inW[idx], scale, offset, -128, 127));
}

uint8_t libjit_element_quantize_kernel_u8(dim_t idx, const float *inW,
                                          float scale, int32_t offset) {
  return uint8_t(quantizeTo(inW[idx], scale, offset, 0, 255));
}

int16_t libjit_element_quantize_kernel_i16(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return int16_t(quantizeTo(inW[idx], scale, offset, -32768, 32767));
}

int32_t libjit_element_quantize_kernel_i32(dim_t idx, const float *inW,
                                           float scale, int32_t offset) {
  return quantizeTo(inW[idx], scale, offset, INT32_MIN, INT32_MAX);
}

/// The quantization of \p x saturated to int8 (a NaN gives -128, as the
/// interpreter's cumulative scatter stores it).
int8_t libjit_requantize_i8(float x, float scale, int32_t offset) {
  return int8_t(requantizeSaturated(x, scale, offset, -128, 127, -128));
}

int8_t libjit_element_rescale_kernel_i8(dim_t idx, const int8_t *inW,
                                        int32_t outOffset, int32_t inOffset,
                                        float inScale, float outScale) {
  return int8_t(
      rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale, -128, 127));
}

int16_t libjit_element_rescale_kernel_i16(dim_t idx, const int16_t *inW,
                                          int32_t outOffset, int32_t inOffset,
                                          float inScale, float outScale) {
  return int16_t(rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale,
                             -32768, 32767));
}

int32_t libjit_element_rescale_kernel_i32(dim_t idx, const int32_t *inW,
                                          int32_t outOffset, int32_t inOffset,
                                          float inScale, float outScale) {
  return rescaleReal(inW[idx], outOffset, inOffset, inScale, outScale,
                     INT32_MIN, INT32_MAX);
}

/// Max and Min of int8 operands: both requantized to the destination by
/// the rule, then compared.
#define LIBJIT_QUANTIZED_MAX_MIN(name, pick)                                   \
  int8_t name(dim_t idx, const int8_t *LHS, const int8_t *RHS, float lhsScale, \
              int32_t lhsOffset, float rhsScale, int32_t rhsOffset,            \
              float destScale, int32_t destOffset, int32_t rule) {             \
    const float dO = float(destOffset);                                        \
    const int8_t a = requantizeI8(LHS[idx], lhsScale, lhsOffset, destScale,    \
                                  dO, rule);                                   \
    const int8_t b = requantizeI8(RHS[idx], rhsScale, rhsOffset, destScale,    \
                                  dO, rule);                                   \
    return pick;                                                               \
  }
LIBJIT_QUANTIZED_MAX_MIN(libjit_element_max_kernel_i8, a > b ? a : b)
LIBJIT_QUANTIZED_MAX_MIN(libjit_element_min_kernel_i8, a < b ? a : b)
#undef LIBJIT_QUANTIZED_MAX_MIN

/// Relu and Clip of int8 values, requantized as Max and Min do: the code of
/// 0 (the destination's offset) and the bounds, already in the
/// destination's domain, are the limits.
/// Int8 batch normalization over [outer, channels, inner]: per channel the
/// multiplier and additive term of the interpreter's kernel (computed as it
/// computes them), d * mult + add in float for d = src - srcOffset, rounded
/// by the rule, then destOffset, saturated (a NaN gives the code of 0).
void libjit_batchnorm_i8(int8_t *dest, const int8_t *src, const float *mult,
                         const float *add, dim_t outer, dim_t channels,
                         dim_t inner, int32_t srcOffset, int32_t destOffset,
                         int32_t rule) {
  const int32_t zero = codeOfZero(destOffset, -128, 127);
  for (dim_t o = 0; o < outer; o++)
    for (dim_t c = 0; c < channels; c++) {
      const dim_t base = (o * channels + c) * inner;
      for (dim_t k = 0; k < inner; k++) {
        const float d = float(int32_t(src[base + k]) - srcOffset);
        dest[base + k] = int8_t(roundThenOffset(d * mult[c] + add[c],
                                                destOffset, -128, 127, zero,
                                                rule));
      }
    }
}

int8_t libjit_element_relu_i8(dim_t idx, const int8_t *src, float srcScale,
                              int32_t srcOffset, float destScale,
                              int32_t destOffset, int32_t rule) {
  const int8_t r = requantizeI8(src[idx], srcScale, srcOffset, destScale,
                                float(destOffset), rule);
  const int8_t zero = int8_t(codeOfZero(destOffset, -128, 127));
  return r > zero ? r : zero;
}

int8_t libjit_element_clip_i8(dim_t idx, const int8_t *src, int8_t clipMin,
                              int8_t clipMax, float srcScale, int32_t srcOffset,
                              float destScale, int32_t destOffset,
                              int32_t rule) {
  int8_t r = requantizeI8(src[idx], srcScale, srcOffset, destScale,
                          float(destOffset), rule);
  r = r > clipMin ? r : clipMin;
  return r < clipMax ? r : clipMax;
}

} // extern "C"
