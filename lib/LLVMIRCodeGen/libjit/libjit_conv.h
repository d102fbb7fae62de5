#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H

// Helpers shared by the float convolutions of the generic library and the
// CPU backend's DKKC8 convolution: bias initialisation and the pixel-group
// driver of the register tile, in the library's vector width (floatv).

#include "libjit_defs.h"

// Stack memory of the float convolutions, in floats; a target with a small
// stack (a microcontroller) builds the library with smaller values.
#ifndef LIBJIT_CONV_PACK_FLOATS
/// Packed filter blocks.
#define LIBJIT_CONV_PACK_FLOATS 16384
#endif
#ifndef LIBJIT_CONV_ZERO_FLOATS
/// The zero row that stands for padded input positions.
#define LIBJIT_CONV_ZERO_FLOATS 4096
#endif
#ifndef LIBJIT_CONV_EDGE_FLOATS
/// Copies of the input runs of a tile's pixels whose windows cross the left
/// or right edge.
#define LIBJIT_CONV_EDGE_FLOATS 4096
#endif
/// Output pixels of one register tile of two vectors of output channels,
/// and of one of one vector: 12 accumulators either way, with the filter
/// vectors and a broadcast within the 16 vector registers of AVX2 (the
/// one-vector tile needs its 12 rows to hide the latency of the
/// multiply-adds).
#ifndef LIBJIT_CONV_ROWS
#define LIBJIT_CONV_ROWS 6
#endif
#ifndef LIBJIT_CONV_ROWS_NARROW
#define LIBJIT_CONV_ROWS_NARROW 12
#endif
/// Runs of input channels under one filter row (kW * C floats) this short
/// or shorter are copied whole at the input's edges (see
/// libjit_conv_pixel_blocks).
#define LIBJIT_CONV_SHORT_RUN 64
/// Most filter rows those copies serve.
#define LIBJIT_CONV_EDGE_ROWS 16
/// Most channel blocks one pass over the pixels computes.
#define LIBJIT_CONV_MAX_BLOCKS 256
/// Filters up to this many bytes are used whole for each group of pixels
/// (streamed from the second-level cache, twice its size on this kind of
/// host, measured); larger ones a block at a time.
#define LIBJIT_CONV_PIXEL_OUTER_BYTES (1024 * 1024)

/// Writes biasW[d] into every output element of channel d of batch entry n.
static inline void libjit_conv_init_output_with_bias(dim_t n, float *outW,
                                                     const float *biasW,
                                                     const dim_t *outWdims,
                                                     const dim_t *biasWdims) {
  (void)biasWdims;
  dim_t pixels = outWdims[1] * outWdims[2];
  dim_t C = outWdims[3];
  float *out = outW + n * pixels * C;
  for (dim_t p = 0; p < pixels; p++)
    for (dim_t d = 0; d < C; d++)
      out[p * C + d] = biasW[d];
}

/// Geometry of a 2-D NHWC convolution.
struct LibjitConvGeom {
  dim_t H, W, C;    // input height, width, channels
  dim_t OH, OW, OC; // output height, width, channels
  dim_t kH, kW;     // filter taps
  dim_t sH, sW;     // strides
  dim_t pT, pL;     // leading pads
  dim_t dH, dW;     // dilations
};

/// The geometry of an NHWC convolution from its dimension and window
/// arrays; dilation may be null (no dilation).
static inline LibjitConvGeom
libjit_conv_geom(const dim_t *outWdims, const dim_t *inWdims,
                 const dim_t *kernelSizes, const dim_t *strides,
                 const dim_t *pads, const dim_t *dilation) {
  LibjitConvGeom g;
  g.H = inWdims[1];
  g.W = inWdims[2];
  g.C = inWdims[3];
  g.OH = outWdims[1];
  g.OW = outWdims[2];
  g.OC = outWdims[3];
  g.kH = kernelSizes[0];
  g.kW = kernelSizes[1];
  g.sH = strides[0];
  g.sW = strides[1];
  g.pT = pads[0];
  g.pL = pads[1];
  g.dH = dilation ? dilation[0] : 1;
  g.dW = dilation ? dilation[1] : 1;
  return g;
}

/// Where the tile finds the filter of one block of output channels (NR
/// vectors): tap t = fx * kW + fy and input channel c (within the chunk)
/// start at base + t * tapStride + c * fStep, the next vector fNext further.
struct LibjitConvFilter {
  const float *base;
  dim_t tapStride, fStep, fNext;
};

/// One block of output channels starting at channel oc of the group, with
/// its filter: `width` channels, NR * VL but for the last block of a group
/// whose channel count is no multiple of VL, where the filter's lanes past
/// the width are zero and only `width` channels are stored.
struct LibjitConvBlock {
  dim_t oc, width;
  LibjitConvFilter f;
};

/// Lanes clamped to [lo, hi] as libjit_activation_f does for Relu and Clip
/// (a NaN stays): two vector instructions (a maximum and a minimum).
static LIBJIT_INLINE floatv libjit_clamp_floatv(floatv v, float lo, float hi) {
  return libjit_clamp(v, BroadcastFloatV(lo), BroadcastFloatV(hi));
}

/// The activation of a convolution's finished sums: Relu and Clip clamp
/// whole vectors, the others go lane by lane.
struct LibjitConvAct {
  bool clamp, perLane;
  float lo, hi;
  int32_t type;
  const float *args;
};

static inline LibjitConvAct libjit_conv_act(bool activate, int32_t actType,
                                            const float *actArgs) {
  LibjitConvAct a;
  a.clamp =
      activate && (actType == LIBJIT_ACT_RELU || actType == LIBJIT_ACT_CLIP);
  a.perLane = activate && !a.clamp && actType != LIBJIT_ACT_NONE;
  a.lo = a.clamp && actType == LIBJIT_ACT_CLIP ? actArgs[0] : 0.0f;
  a.hi = a.clamp && actType == LIBJIT_ACT_CLIP ? actArgs[1] : __builtin_inff();
  a.type = actType;
  a.args = actArgs;
  return a;
}

static LIBJIT_INLINE floatv libjit_conv_activate(floatv v,
                                                 const LibjitConvAct &act) {
  if (act.clamp)
    return libjit_clamp_floatv(v, act.lo, act.hi);
  if (act.perLane)
    for (int l = 0; l < LIBJIT_VL; l++)
      v[l] = libjit_activation_curve_f(v[l], act.type, act.args);
  return v;
}

/// The first `lanes` floats at p, zeros after them.
static LIBJIT_INLINE floatv libjit_load_lanes(const float *p, dim_t lanes) {
  if (lanes >= LIBJIT_VL)
    return LoaduFloatV(p);
  floatv v = BroadcastFloatV(0);
  for (dim_t l = 0; l < lanes; l++)
    v[l] = p[l];
  return v;
}

/// Stores the first `lanes` lanes of v at p.
static LIBJIT_INLINE void libjit_store_lanes(float *p, floatv v, dim_t lanes) {
  if (lanes >= LIBJIT_VL) {
    StoreuFloatV(p, v);
    return;
  }
  for (dim_t l = 0; l < lanes; l++)
    p[l] = v[l];
}

/// Lanes of vector r of a block `width` channels wide.
static LIBJIT_INLINE dim_t libjit_vector_lanes(dim_t width, dim_t r) {
  dim_t first = r * LIBJIT_VL;
  return width <= first ? 0 : width - first;
}

/// Stores the sums of block blk for the first nw pixels of a group, from
/// rows of NR vectors, activated, only the block's channels.
template <int NR>
static LIBJIT_INLINE void
libjit_conv_store_block(float *const *outRows, dim_t nw,
                        const LibjitConvBlock &blk,
                        const float (*sums)[2 * LIBJIT_VL],
                        const LibjitConvAct &act) {
  for (dim_t w = 0; w < nw; w++)
    for (dim_t r = 0; r < dim_t(NR); r++)
      libjit_store_lanes(
          outRows[w] + blk.oc + LIBJIT_VL * r,
          libjit_conv_activate(LoaduFloatV(sums[w] + LIBJIT_VL * r), act),
          libjit_vector_lanes(blk.width, r));
}

/// Copies the run of kW * C input channels of input row `row` under a
/// filter row whose first column is iy0, with zeros for the columns outside
/// the input.
static LIBJIT_INLINE void libjit_conv_copy_run(float *copy, const float *row,
                                               sdim_t iy0,
                                               const LibjitConvGeom &g) {
  for (dim_t fy = 0; fy < g.kW; fy++) {
    const sdim_t iy = iy0 + sdim_t(fy);
    float *to = copy + fy * g.C;
    if (iy >= 0 && iy < sdim_t(g.W)) {
      const float *from = row + dim_t(iy) * g.C;
      for (dim_t c = 0; c < g.C; c++)
        to[c] = from[c];
    } else {
      for (dim_t c = 0; c < g.C; c++)
        to[c] = 0.0f;
    }
  }
}

/// The blocks of one group of pixels with merged runs: each block one tile
/// over all filter rows, in registers throughout (see
/// libjit_conv_pixel_blocks). Pixel w's run under filter row fx starts at
/// inRows[w] + fx * rowStride.
template <int ROWS, int NR>
static LIBJIT_INLINE void
libjit_conv_merged_blocks(const float *const *inRows, dim_t rowStride,
                          float *const *outRows, dim_t nw,
                          const LibjitConvBlock *blocks, dim_t numBlocks,
                          const LibjitConvGeom &g, dim_t Cc, const float *bias,
                          const LibjitConvAct &act) {
  const dim_t NROWS = ROWS, BW = NR * LIBJIT_VL;
  for (dim_t b = 0; b < numBlocks; b++) {
    const LibjitConvBlock &blk = blocks[b];
    if (blk.width == BW) {
      libjit_tile_store<ROWS, NR>(
          inRows, g.kW * Cc, g.kH, rowStride, blk.f.base, blk.f.fStep,
          blk.f.fNext, g.kW * blk.f.tapStride, bias ? bias + blk.oc : nullptr,
          outRows, blk.oc, nw);
      if (act.clamp || act.perLane)
        for (dim_t w = 0; w < nw; w++)
          for (dim_t r = 0; r < dim_t(NR); r++) {
            float *o = outRows[w] + blk.oc + LIBJIT_VL * r;
            StoreuFloatV(o, libjit_conv_activate(LoaduFloatV(o), act));
          }
      continue;
    }
    // A block narrower than its vectors: the tile works on a copy.
    float tail[ROWS][2 * LIBJIT_VL];
    float init[2 * LIBJIT_VL];
    float *tailRows[ROWS];
    for (dim_t w = 0; w < NROWS; w++) {
      tailRows[w] = tail[w];
      if (!bias)
        for (dim_t l = 0; l < BW; l++)
          tail[w][l] = l < blk.width ? outRows[w][blk.oc + l] : 0.0f;
    }
    if (bias)
      for (dim_t l = 0; l < BW; l++)
        init[l] = l < blk.width ? bias[blk.oc + l] : 0.0f;
    libjit_tile_store<ROWS, NR>(inRows, g.kW * Cc, g.kH, rowStride,
                                blk.f.base, blk.f.fStep, blk.f.fNext,
                                g.kW * blk.f.tapStride, bias ? init : nullptr,
                                tailRows, 0, NROWS);
    libjit_conv_store_block<NR>(outRows, nw, blk, tail, act);
  }
}

/// Computes the given blocks of output channels (NR vectors, NR 1 or 2)
/// for every output pixel of one image, over the Cc input channels that
/// `in` points at (in is the image's first pixel, offset to the chunk's
/// first channel; out the image's first pixel, offset to the group's first
/// channel). The accumulators start from the bias when `bias` is given, else
/// from the output. Pixels are taken ROWS at a time in row-major order,
/// across row ends, and each group of pixels runs every block before the
/// next group.
///
/// When `merge` holds (one group, one chunk, no column dilation), the kW taps
/// of a filter row are one run of kW * C input channels. Pixels whose runs
/// all lie inside the input go through one tile over all filter rows, in
/// registers throughout, as do the others when their runs are short: from
/// copies of all their runs, with zeros outside the input. Otherwise runs
/// are read in place where they lie inside the input, else from a copy with
/// zeros outside it (a row outside the input is the zero row), a tile per
/// filter row; and without `merge` each tap is one tile over Cc channels,
/// taps outside the input reading the zero row.
template <int ROWS, int NR>
static void libjit_conv_pixel_blocks(float *out, const float *in,
                                     const LibjitConvBlock *blocks,
                                     dim_t numBlocks, const LibjitConvGeom &g,
                                     dim_t Cc, const float *bias, bool merge,
                                     const float *zeros, bool activate,
                                     int32_t actType, const float *actArgs) {
  const dim_t NROWS = ROWS;
  const dim_t pixels = g.OH * g.OW;
  const dim_t runLen = g.kW * g.C;
  const bool runsFit = merge && g.kH <= LIBJIT_CONV_EDGE_ROWS &&
                       NROWS * g.kH * runLen <= LIBJIT_CONV_EDGE_FLOATS;
  float edge[LIBJIT_CONV_EDGE_FLOATS];
  const bool copyRuns = runsFit && runLen <= LIBJIT_CONV_SHORT_RUN;
  const LibjitConvAct act = libjit_conv_act(activate, actType, actArgs);
  // A pointwise layer (one tap, stride one, no padding) reads pixel p of
  // the input for output pixel p: no rows, columns or edges to work out.
  const bool pointwise = merge && g.kH == 1 && g.kW == 1 && g.sH == 1 &&
                         g.sW == 1 && g.pT == 0 && g.pL == 0 &&
                         g.OH == g.H && g.OW == g.W;
  // Row and column of the group's first pixel, advanced without divisions.
  dim_t x0 = 0, y0 = 0;
  for (dim_t p0 = 0; p0 < pixels; p0 += NROWS) {
    dim_t nw = pixels - p0 < NROWS ? pixels - p0 : NROWS;
    sdim_t ix0[ROWS], iy0[ROWS];
    float *outRows[ROWS];
    if (pointwise) {
      // Rows past the last pixel repeat it; they are not stored.
      const float *inRows[ROWS];
      LIBJIT_UNROLL_FULL
      for (int w = 0; w < ROWS; w++) {
        const dim_t p = p0 + (dim_t(w) < nw ? dim_t(w) : nw - 1);
        inRows[w] = in + p * g.C;
        outRows[w] = out + p * g.OC;
      }
      libjit_conv_merged_blocks<ROWS, NR>(inRows, g.dH * g.W * g.C, outRows,
                                          nw, blocks, numBlocks, g, Cc, bias,
                                          act);
      continue;
    }
    bool inside = true;
    dim_t x = x0, y = y0;
    for (dim_t w = 0; w < NROWS; w++) {
      if (w > 0 && w < nw && ++y == g.OW) {
        y = 0;
        x++;
      }
      outRows[w] = out + (x * g.OW + y) * g.OC;
      ix0[w] = sdim_t(x * g.sH) - sdim_t(g.pT);
      iy0[w] = sdim_t(y * g.sW) - sdim_t(g.pL);
      if (iy0[w] < 0 || iy0[w] + sdim_t(g.kW) > sdim_t(g.W) || ix0[w] < 0 ||
          ix0[w] + sdim_t((g.kH - 1) * g.dH) >= sdim_t(g.H))
        inside = false;
    }
    for (dim_t w = 0; w < NROWS; w++)
      if (++y0 == g.OW) {
        y0 = 0;
        x0++;
      }

    if (merge && inside) {
      const float *inRows[ROWS];
      for (dim_t w = 0; w < NROWS; w++)
        inRows[w] = in + (dim_t(ix0[w]) * g.W + dim_t(iy0[w])) * g.C;
      libjit_conv_merged_blocks<ROWS, NR>(inRows, g.dH * g.W * g.C, outRows,
                                          nw, blocks, numBlocks, g, Cc, bias,
                                          act);
      continue;
    }

    // Short runs (a layer of few input channels, such as a network's
    // first) are all copied, with zeros outside the input: then one tile
    // per block covers all filter rows, where a tile per filter row would
    // load and store its accumulators for a few multiply-adds each. Longer
    // ones are read in place where they lie inside the input.
    if (copyRuns) {
      const float *inRows[ROWS];
      for (dim_t w = 0; w < NROWS; w++) {
        inRows[w] = edge + w * g.kH * runLen;
        const bool cols = iy0[w] >= 0 && iy0[w] + sdim_t(g.kW) <= sdim_t(g.W);
        for (dim_t fx = 0; fx < g.kH; fx++) {
          float *copy = edge + (w * g.kH + fx) * runLen;
          const sdim_t ix = ix0[w] + sdim_t(fx * g.dH);
          if (ix < 0 || ix >= sdim_t(g.H)) {
            for (dim_t i = 0; i < runLen; i++)
              copy[i] = 0.0f;
            continue;
          }
          const float *row = in + dim_t(ix) * g.W * g.C;
          if (cols) {
            const float *from = row + dim_t(iy0[w]) * g.C;
            for (dim_t i = 0; i < runLen; i++)
              copy[i] = from[i];
            continue;
          }
          libjit_conv_copy_run(copy, row, iy0[w], g);
        }
      }
      libjit_conv_merged_blocks<ROWS, NR>(inRows, runLen, outRows, nw, blocks,
                                          numBlocks, g, Cc, bias, act);
      continue;
    }

    // The runs of each pixel under each filter row.
    const float *runs[ROWS * LIBJIT_CONV_EDGE_ROWS];
    if (runsFit)
      for (dim_t w = 0; w < NROWS; w++) {
        bool cols = iy0[w] >= 0 && iy0[w] + sdim_t(g.kW) <= sdim_t(g.W);
        for (dim_t fx = 0; fx < g.kH; fx++) {
          sdim_t ix = ix0[w] + sdim_t(fx * g.dH);
          const float *&run = runs[w * g.kH + fx];
          if (ix < 0 || ix >= sdim_t(g.H)) {
            run = zeros;
            continue;
          }
          const float *row = in + dim_t(ix) * g.W * g.C;
          if (cols) {
            run = row + dim_t(iy0[w]) * g.C;
            continue;
          }
          float *copy = edge + (w * g.kH + fx) * runLen;
          libjit_conv_copy_run(copy, row, iy0[w], g);
          run = copy;
        }
      }

    for (dim_t b = 0; b < numBlocks; b++) {
      const LibjitConvBlock &blk = blocks[b];
      const LibjitConvFilter &flt = blk.f;
      // The accumulators in memory, one row of NR vectors per pixel.
      float acc[ROWS][2 * LIBJIT_VL];
      float *accRows[ROWS];
      for (dim_t w = 0; w < NROWS; w++) {
        accRows[w] = acc[w];
        const float *from = bias ? bias + blk.oc : outRows[w] + blk.oc;
        for (dim_t r = 0; r < dim_t(NR); r++)
          StoreuFloatV(acc[w] + LIBJIT_VL * r,
                       libjit_load_lanes(from + LIBJIT_VL * r,
                                         libjit_vector_lanes(blk.width, r)));
      }

      for (dim_t fx = 0; fx < g.kH; fx++) {
        const float *frow = flt.base + fx * g.kW * flt.tapStride;
        const float *a[ROWS];
        if (runsFit) {
          bool any = false;
          for (dim_t w = 0; w < NROWS; w++) {
            a[w] = runs[w * g.kH + fx];
            any |= a[w] != zeros;
          }
          if (any)
            libjit_tile_store<ROWS, NR>(
                a, g.kW * Cc, 1, 0, frow, flt.fStep, flt.fNext, 0, nullptr,
                accRows, 0, NROWS);
          continue;
        }
        const float *rows[ROWS];
        bool anyRow = false;
        for (dim_t w = 0; w < NROWS; w++) {
          sdim_t ix = ix0[w] + sdim_t(fx * g.dH);
          bool rowInside = ix >= 0 && ix < sdim_t(g.H);
          rows[w] = rowInside ? in + dim_t(ix) * g.W * g.C : nullptr;
          anyRow |= rowInside;
        }
        if (!anyRow)
          continue;
        for (dim_t fy = 0; fy < g.kW; fy++) {
          bool anyTap = false;
          for (dim_t w = 0; w < NROWS; w++) {
            sdim_t iy = iy0[w] + sdim_t(fy * g.dW);
            bool tapInside = rows[w] && iy >= 0 && iy < sdim_t(g.W);
            a[w] = tapInside ? rows[w] + dim_t(iy) * g.C : zeros;
            anyTap |= tapInside;
          }
          if (anyTap)
            libjit_tile_store<ROWS, NR>(
                a, Cc, 1, 0, frow + fy * flt.tapStride, flt.fStep, flt.fNext,
                0, nullptr, accRows, 0, NROWS);
        }
      }

      libjit_conv_store_block<NR>(outRows, nw, blk, acc, act);
    }
  }
}

/// Splits the output channels [0, count) of one group into blocks of two
/// vectors, the last of them narrower when more than one vector is left,
/// then one of one vector, or one narrower than a vector, for the rest;
/// filterFor(oc, lanes) gives the filter of the block of `lanes` channels
/// (a multiple of VL) starting at oc. With pixelOuter every group of pixels
/// runs all blocks of two vectors (the filter is read whole per group);
/// otherwise each block runs over all pixels before the next.
template <typename FilterFor>
static inline void libjit_conv_channel_blocks(
    float *out, const float *in, const LibjitConvGeom &g, dim_t count,
    dim_t Cc, const float *bias, bool merge, const float *zeros, bool activate,
    int32_t actType, const float *actArgs, bool pixelOuter,
    FilterFor filterFor) {
  const dim_t VL = LIBJIT_VL;
  LibjitConvBlock blocks[LIBJIT_CONV_MAX_BLOCKS];
  dim_t numBlocks = 0;
  auto flush = [&]() {
    if (numBlocks)
      libjit_conv_pixel_blocks<LIBJIT_CONV_ROWS, 2>(
          out, in, blocks, numBlocks, g, Cc, bias, merge, zeros, activate,
          actType, actArgs);
    numBlocks = 0;
  };
  dim_t oc = 0;
  // A rest of more than one vector is one narrow block of two in the same
  // pass: a pass of its own would read the input again.
  while (count - oc > VL) {
    if (!pixelOuter || numBlocks == LIBJIT_CONV_MAX_BLOCKS)
      flush();
    const dim_t width = count - oc < 2 * VL ? count - oc : 2 * VL;
    blocks[numBlocks].oc = oc;
    blocks[numBlocks].width = width;
    blocks[numBlocks].f = filterFor(oc, 2 * VL);
    numBlocks++;
    oc += width;
  }
  flush();
  // One vector, then the rest narrower than one.
  while (oc < count) {
    blocks[0].oc = oc;
    blocks[0].width = count - oc < VL ? count - oc : VL;
    blocks[0].f = filterFor(oc, VL);
    libjit_conv_pixel_blocks<LIBJIT_CONV_ROWS_NARROW, 1>(
        out, in, blocks, 1, g, Cc, bias, merge, zeros, activate, actType,
        actArgs);
    oc += blocks[0].width;
  }
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H
