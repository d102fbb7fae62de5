// The int8 convolutions and fully-connected layers of x86 targets.

#include "libjit_i8_lanes.h"

#if defined(__x86_64__)

extern "C" {
void libjit_conv2d_i8_i32(int8_t *, const int8_t *, const int8_t *,
                          const int32_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, dim_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, unsigned,
                          const dim_t *, int32_t, const int32_t *, int32_t);
void libjit_conv2d_i8_i8(int8_t *, const int8_t *, const int8_t *,
                         const int8_t *, const dim_t *, const dim_t *,
                         const dim_t *, const dim_t *, const dim_t *,
                         const dim_t *, const dim_t *, dim_t, int32_t,
                         int32_t, int32_t, int32_t, int32_t, int32_t,
                         int32_t, int32_t, int32_t, int32_t, unsigned,
                         const dim_t *, int32_t, const int32_t *, int32_t);
void libjit_channelwise_quantized_conv2d_i8_i32(
    int8_t *, const int8_t *, const int8_t *, const int32_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t);
void libjit_channelwise_quantized_conv2d_i8_i8(
    int8_t *, const int8_t *, const int8_t *, const int8_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t);
}

// The forms, each in a part of this unit: the entry points inline them, and
// the inlining of what the forms share depends on all of its callers.
#include "libjit_i8_tiles.inc"

#include "libjit_i8_depthwise.inc"

#include "libjit_i8_winograd.inc"

namespace {

//===----------------------------------------------------------------------===//
// The entry points.
//===----------------------------------------------------------------------===//

/// Whether the fast forms compute the layer exactly: the sum of the
/// products fits int32 whatever the codes, and its shape fits a form.
template <typename BiasT>
LIBJIT_I8 bool convI8(int8_t *outW, const int8_t *inW, const int8_t *filterW,
                      const BiasT *biasW, const dim_t *outWdims,
                      const dim_t *inWdims, const dim_t *kernelSizes,
                      const dim_t *strides, const dim_t *pads, dim_t group,
                      const dim_t *dilation, I8Quant &qp) {
  const LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes,
                                            strides, pads, dilation);
  const dim_t N = outWdims[0];
  const dim_t inCperG = g.C / group;
  if (!maddExact(qp, g.OC, uint64_t(g.kH) * g.kW * inCperG))
    return false;
  if (depthwiseTakes(g, group, qp)) {
    convDepthwiseI8(outW, inW, filterW, biasW, N, g, qp);
    return true;
  }
#if LIBJIT_I8_VNNI
  // The byte form where the offset is a code and a block fits the buffer.
  if (libjit_i8_byte_form(qp.inOffset) &&
      libjit_i8_quad_block(g.kH, g.kW, inCperG, g.dW, blockWidth(2)) <=
          LIBJIT_I8_PACK_ELEMS) {
    I8ConvShape s;
    if (!tiledTakes(g, group, s, qp, true))
      return false;
    convTiledI8<QuadSteps>(outW, inW, filterW, biasW, N, s, qp, nullptr);
    return true;
  }
#endif
  I8ConvShape s;
  if (!tiledTakes(g, group, s, qp, false))
    return false;
  // A filter packed here needs a block to fit the buffer.
  if (libjit_i8_packed_block(g.kH, g.kW, inCperG, g.dW, blockWidth(2)) >
      LIBJIT_I8_PACK_ELEMS)
    return false;
  convTiledI8<PairSteps>(outW, inW, filterW, biasW, N, s, qp, nullptr);
  return true;
}

/// The tiled form over a filter the code generator packed: it packs one
/// only for the layers the form takes (libjit_i8_madd_exact and
/// libjit_i8_tiling hold), in pairs ([...][B][2], its six dimensions
/// \p packedDims) or, for a VNNI target and an input offset that is a code,
/// in the byte form's quads ([...][B][4]); or the Winograd form over its U
/// ([blocks][1][16][pairs][B][4], for the layers libjit_i8_winograd_exact
/// holds for).
template <typename BiasT>
LIBJIT_I8 void convPackedI8(int8_t *outW, const int8_t *inW,
                            const int8_t *packed, const BiasT *biasW,
                            const dim_t *outWdims, const dim_t *inWdims,
                            const dim_t *packedDims,
                            const dim_t *kernelSizes, const dim_t *strides,
                            const dim_t *pads, dim_t group,
                            const dim_t *dilation, I8Quant &qp) {
  const LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes,
                                            strides, pads, dilation);
  const bool bytes = packedDims[5] == 4;
  I8ConvShape s;
  if (!maddExact(qp, g.OC, uint64_t(g.kH) * g.kW * (g.C / group)))
    return;
  if (bytes && packedDims[2] == kWinogradPositions) {
    if (libjit_i8_winograd_exact(g.C, g.kH, g.kW, g.sH, g.sW, g.dH, g.dW, group,
                                 qp.fOff, qp.perChannel ? g.OC : 1,
                                 qp.inOffset, qp.maxSum))
      convWinogradI8(outW, inW, packed, biasW, outWdims[0], g, qp);
    return;
  }
  if (!tiledTakes(g, group, s, qp, bytes))
    return;
#if LIBJIT_I8_VNNI
  if (bytes) {
    if (libjit_i8_byte_form(qp.inOffset))
      convTiledI8<QuadSteps>(outW, inW, nullptr, biasW, outWdims[0], s, qp,
                             packed);
    return;
  }
#else
  if (bytes)
    return;
#endif
  convTiledI8<PairSteps>(outW, inW, nullptr, biasW, outWdims[0], s, qp,
                         packed);
}

} // namespace

extern "C" {

// The convolutions of the CPU backend's int8 layers: tensor-wide
// (perChannel 0, each array of one entry, rounding as libjit_conv2d_i8_*)
// or channelwise (an entry per output channel, rounding as
// libjit_channelwise_quantized_conv2d_i8_*). Where table is not null each
// output's code c is stored as table[c + 128], a lookup of the layer's
// result that then reads and writes no tensor of its own.
#define LIBJIT_QCONV2D_ARGS(BiasT)                                             \
  int8_t *outW, const int8_t *inW, const int8_t *filterW, const BiasT *biasW,  \
      const dim_t *outWdims, const dim_t *inWdims, const dim_t *filterWdims,   \
      const dim_t *biasWdims, const dim_t *kernelSizes, const dim_t *strides,  \
      const dim_t *pads, dim_t group, const dim_t *dilation,                   \
      int32_t outOffset, int32_t inOffset, const int32_t *filterOffsets,       \
      const int32_t *biasOffsets, const int32_t *biasPre,                      \
      const int32_t *biasPost, const int32_t *biasScale,                       \
      const int32_t *outPre, const int32_t *outPost, const int32_t *outScale,  \
      int32_t perChannel, int32_t actType, const int32_t *actArgs,             \
      const int8_t *table, int32_t rule
#define LIBJIT_QCONV2D_QUANT                                                   \
  I8Quant qp = {filterOffsets, biasOffsets,  biasPre,  biasPost,               \
                biasScale,     outPre,       outPost,  outScale,               \
                perChannel != 0, outOffset,  inOffset, actType,                \
                actArgs,       0,            nullptr,  rule};                  \
  I8Table rows;                                                                \
  if (table) {                                                                 \
    tableRows(rows, table);                                                    \
    qp.table = &rows;                                                          \
  }
#define LIBJIT_QCONV2D(suffix, BiasT)                                          \
  LIBJIT_I8_TARGET void libjit_qconv2d_##suffix(LIBJIT_QCONV2D_ARGS(BiasT)) {  \
    LIBJIT_QCONV2D_QUANT                                                       \
    if (convI8(outW, inW, filterW, biasW, outWdims, inWdims, kernelSizes,      \
               strides, pads, group, dilation, qp))                            \
      return;                                                                  \
    if (perChannel)                                                            \
      libjit_channelwise_quantized_conv2d_##suffix(                            \
          outW, inW, filterW, biasW, outWdims, inWdims, filterWdims,           \
          biasWdims, kernelSizes, strides, pads, group, dilation, outOffset,   \
          inOffset, filterOffsets, biasOffsets, biasPre, biasPost, biasScale,  \
          outPre, outPost, outScale, actType, actArgs, rule);                  \
    else                                                                       \
      libjit_conv2d_##suffix(outW, inW, filterW, biasW, outWdims, inWdims,     \
                             filterWdims, biasWdims, kernelSizes, strides,     \
                             pads, group, outOffset, inOffset,                 \
                             filterOffsets[0], biasOffsets[0], biasPre[0],     \
                             biasPost[0], biasScale[0], outPre[0], outPost[0], \
                             outScale[0], 1, dilation, actType, actArgs,       \
                             rule);                                            \
    if (table)                                                                 \
      lookupSpan(outW, outW,                                                   \
                 outWdims[0] * outWdims[1] * outWdims[2] * outWdims[3], rows); \
  }                                                                            \
  /* The same over a filter in the layout of libjit_conv_i8_pack.h, for     \
     blocks of 2 VL channels, which the code generator packs for the layers  \
     the tiled form takes. */                                                  \
  LIBJIT_I8_TARGET void libjit_qconv2d_packed_##suffix(                        \
      LIBJIT_QCONV2D_ARGS(BiasT)) {                                            \
    LIBJIT_QCONV2D_QUANT                                                       \
    (void)biasWdims;                                                           \
    convPackedI8(outW, inW, filterW, biasW, outWdims, inWdims, filterWdims,    \
                 kernelSizes, strides, pads, group, dilation, qp);             \
  }
LIBJIT_QCONV2D(i8_i32, int32_t)
LIBJIT_QCONV2D(i8_i8, int8_t)
#undef LIBJIT_QCONV2D
#undef LIBJIT_QCONV2D_QUANT
#undef LIBJIT_QCONV2D_ARGS

} // extern "C"

#include "libjit_i8_fc.inc"

#endif // defined(__x86_64__)
