// The float convolution over a filter in the DKKC8 layout
// [blocks, kernel height, kernel width, input channels per group, VL]: VL
// consecutive output channels (the library's vector width, 8 or 16) lie
// side by side, so the filter needs no packing and feeds the register tile
// directly. Each group's output channels take whole blocks; a group whose
// channel count is no multiple of VL has zeros in the last lanes of its
// last block.

#include "libjit_conv.h"

extern "C" {

/// The four blocking arguments are the caller's tuning hints for a
/// traversal of its own choosing; this kernel always runs the pixel-group
/// tile (LIBJIT_CONV_ROWS pixels by two vectors of channels), whose result
/// equals every traversal's up to float reassociation. The activation
/// actType (with actArgs) is applied as the last pass over the input
/// channels stores the tile.
void libjit_convDKKC8_f(float *outW, const float *inW, const float *filterW,
                        const float *biasW, const dim_t *outWdims,
                        const dim_t *inWdims, const dim_t *filterWdims,
                        const dim_t *biasWdims, const dim_t *kernelSizes,
                        const dim_t *strides, const dim_t *pads, dim_t group,
                        unsigned pixelScanFirst, unsigned numDepthRegs,
                        unsigned sizeGroupY, unsigned depthStrips,
                        int32_t actType, const float *actArgs) {
  (void)biasWdims;
  (void)pixelScanFirst;
  (void)numDepthRegs;
  (void)sizeGroupY;
  (void)depthStrips;
  LIBJIT_ASSERT(filterWdims[4] == LIBJIT_VL,
                "The DKKC8 filter's blocks must be as wide as the kernel "
                "library's vectors");
  LibjitConvGeom g =
      libjit_conv_geom(outWdims, inWdims, kernelSizes, strides, pads, nullptr);
  const dim_t N = outWdims[0];
  const dim_t inCperG = g.C / group, outCperG = g.OC / group;
  const dim_t blocksPerGroup = (outCperG + LIBJIT_VL - 1) / LIBJIT_VL;
  const dim_t blockStride = g.kH * g.kW * inCperG * LIBJIT_VL;

  // Input channels per pass: one pass when the zero row holds them.
  dim_t Cc = inCperG < LIBJIT_CONV_ZERO_FLOATS ? inCperG
                                                : LIBJIT_CONV_ZERO_FLOATS;
  bool merge = group == 1 && Cc == inCperG &&
               g.kW * Cc <= LIBJIT_CONV_ZERO_FLOATS;
  const bool pixelOuter = uint64_t(blockStride) * blocksPerGroup * 4 <=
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
      const float *groupFilter = filterW + gi * blocksPerGroup * blockStride;
      auto filterFor = [&](dim_t oc, dim_t lanes) {
        (void)lanes;
        LibjitConvFilter f;
        f.base = groupFilter + (oc / LIBJIT_VL) * blockStride + c0 * LIBJIT_VL;
        f.tapStride = inCperG * LIBJIT_VL;
        f.fStep = LIBJIT_VL;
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
