// Local response normalization over the channels of NHWC float tensors. The
// forward kernel writes each element's scale, which the gradient reads back.

#include "libjit_defs.h"

extern "C" {

void libjit_local_response_normalization_f(
    float *outW, const float *inW, float *scaleCache, const dim_t *outWdims,
    const dim_t *inWdims, dim_t halfWindow, float alpha, float beta, float k) {
  const dim_t C = inWdims[3];
  const dim_t window = 2 * halfWindow + 1;
  const float normedAlpha = alpha / float(window);
  for (dim_t n = 0; n < inWdims[0]; n++)
    for (dim_t h = 0; h < inWdims[1]; h++)
      for (dim_t w = 0; w < inWdims[2]; w++) {
        const float *in = inW + libjit_getXYZW(inWdims, n, h, w, 0);
        float *scale = scaleCache + libjit_getXYZW(inWdims, n, h, w, 0);
        float *out = outW + libjit_getXYZW(outWdims, n, h, w, 0);
        for (dim_t c = 0; c < C; c++) {
          dim_t lo = c >= halfWindow ? c - halfWindow : 0;
          dim_t hi = C - 1 - c > halfWindow ? c + halfWindow : C - 1;
          float m2 = 0;
          for (dim_t i = lo; i <= hi; i++)
            m2 += in[i] * in[i];
          float s = k + normedAlpha * m2;
          scale[c] = s;
          out[c] = in[c] * powf(s, -beta);
        }
      }
}

/// One running sum of outG * outW / scale over the window per pixel: the
/// channel entering on the right is added, the one leaving on the left
/// taken away, before each channel's gradient is formed.
void libjit_local_response_normalization_grad_f(
    float *inG, const float *outG, const float *inW, const float *outW,
    const float *scaleCache, const dim_t *outWdims, dim_t halfWindow,
    float alpha, float beta) {
  const dim_t C = outWdims[3];
  const dim_t window = 2 * halfWindow + 1;
  const float normedAlpha = alpha / float(window);
  const float coeff = (2 * normedAlpha) * beta;
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t h = 0; h < outWdims[1]; h++)
      for (dim_t w = 0; w < outWdims[2]; w++) {
        const dim_t base = libjit_getXYZW(outWdims, n, h, w, 0);
        const float *g = outG + base, *x = inW + base, *y = outW + base,
                    *s = scaleCache + base;
        float *out = inG + base;
        float sum = 0;
        for (dim_t i = 0; i < (halfWindow < C ? halfWindow : C); i++)
          sum += g[i] * (y[i] / s[i]);
        for (dim_t c = 0; c < C; c++) {
          if (c > halfWindow)
            sum -= g[c - halfWindow - 1] *
                   (y[c - halfWindow - 1] / s[c - halfWindow - 1]);
          if (C - c > halfWindow)
            sum += g[c + halfWindow] * (y[c + halfWindow] / s[c + halfWindow]);
          out[c] = g[c] * powf(s[c], -beta) - (coeff * x[c]) * sum;
        }
      }
}

} // extern "C"
