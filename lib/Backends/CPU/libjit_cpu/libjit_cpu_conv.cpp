// The float convolution over a filter in the DKKC8 layout
// [output channels / 8, kernel height, kernel width, input channels per
// group, 8]: eight consecutive output channels lie side by side, so the
// filter needs no packing and feeds the register tile directly.

#include "libjit_conv.h"

extern "C" {

/// The four blocking arguments are the caller's tuning hints for a
/// traversal of its own choosing; this kernel always runs the pixel-group
/// tile (six pixels by sixteen channels), whose result equals every
/// traversal's up to float reassociation. The activation actType (with
/// actArgs) is applied as the last pass over the input channels stores the
/// tile.
void libjit_convDKKC8_f(float *outW, const float *inW, const float *filterW,
                        const float *biasW, const dim_t *outWdims,
                        const dim_t *inWdims, const dim_t *filterWdims,
                        const dim_t *biasWdims, const dim_t *kernelSizes,
                        const dim_t *strides, const dim_t *pads, dim_t group,
                        unsigned pixelScanFirst, unsigned numDepthRegs,
                        unsigned sizeGroupY, unsigned depthStrips,
                        int32_t actType, const float *actArgs) {
  (void)filterWdims;
  (void)biasWdims;
  (void)pixelScanFirst;
  (void)numDepthRegs;
  (void)sizeGroupY;
  (void)depthStrips;
  LibjitConvGeom g =
      libjit_conv_geom(outWdims, inWdims, kernelSizes, strides, pads, nullptr);
  const dim_t N = outWdims[0];
  const dim_t inCperG = g.C / group, outCperG = g.OC / group;
  const dim_t blockStride = g.kH * g.kW * inCperG * 8;

  // Input channels per pass: one pass when the zero row holds them.
  dim_t Cc = inCperG < LIBJIT_CONV_ZERO_FLOATS ? inCperG
                                                : LIBJIT_CONV_ZERO_FLOATS;
  bool merge = group == 1 && Cc == inCperG &&
               g.kW * Cc <= LIBJIT_CONV_ZERO_FLOATS;
  const bool pixelOuter = uint64_t(blockStride) * (outCperG / 8) * 4 <=
                          LIBJIT_CONV_PIXEL_OUTER_BYTES;
  float zeros[LIBJIT_CONV_ZERO_FLOATS];
  dim_t zeroLen = merge ? g.kW * Cc : Cc;
  for (dim_t i = 0; i < zeroLen; i++)
    zeros[i] = 0;

  for (dim_t gi = 0; gi < group; gi++)
    for (dim_t c0 = 0; c0 < inCperG; c0 += Cc) {
      dim_t cn = inCperG - c0 < Cc ? inCperG - c0 : Cc;
      bool first = c0 == 0, last = c0 + cn == inCperG;
      dim_t ocBase = gi * outCperG;
      auto filterFor = [&](dim_t oc, dim_t width) {
        (void)width;
        LibjitConvFilter f;
        f.base = filterW + ((ocBase + oc) / 8) * blockStride + c0 * 8;
        f.tapStride = inCperG * 8;
        f.fStep = 8;
        f.fNext = blockStride;
        return f;
      };
      for (dim_t n = 0; n < N; n++) {
        float *out = outW + n * g.OH * g.OW * g.OC + ocBase;
        const float *in = inW + n * g.H * g.W * g.C + gi * inCperG + c0;
        libjit_conv_channel_blocks(out, in, g, outCperG, cn,
                                   first ? biasW + ocBase : nullptr,
                                   merge && cn == inCperG, zeros, last,
                                   actType, actArgs, pixelOuter,
                                   filterFor);
      }
    }
}

} // extern "C"
