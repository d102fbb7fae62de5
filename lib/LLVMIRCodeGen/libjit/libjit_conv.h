#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H

// Helpers shared by the float convolutions of the generic library and the
// CPU backend's DKKC8 convolution: bias initialisation and the pixel-group
// driver of the register tile.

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
/// Copies of the input runs of six pixels whose windows cross the left or
/// right edge.
#define LIBJIT_CONV_EDGE_FLOATS 4096
#endif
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

/// Where the tile finds the filter of one block of 8 * NR output channels:
/// tap t = fx * kW + fy and input channel c (within the chunk) start at
/// base + t * tapStride + c * fStep, the second vector fNext further.
struct LibjitConvFilter {
  const float *base;
  dim_t tapStride, fStep, fNext;
};

/// One block of output channels starting at channel oc of the group, with
/// its filter.
struct LibjitConvBlock {
  dim_t oc;
  LibjitConvFilter f;
};

/// Eight lanes clamped to [lo, hi], a NaN to lo, as libjit_activation_f
/// does for Relu and Clip; without its switch per lane the loop becomes two
/// vector instructions.
static inline float8 libjit_clamp_float8(float8 v, float lo, float hi) {
  for (int l = 0; l < 8; l++) {
    float x = v[l] > lo ? v[l] : lo;
    v[l] = x < hi ? x : hi;
  }
  return v;
}

/// Computes the given blocks of 8 * NR output channels (NR 1 or 2) for
/// every output pixel of one image, over the Cc input channels that `in`
/// points at (in is the image's first pixel, offset to the chunk's first
/// channel; out the image's first pixel, offset to the group's first
/// channel). The accumulators start from the bias when `bias` is given, else
/// from the output. Pixels are taken six at a time in row-major order, across
/// row ends, and each group of six runs every block before the next group.
///
/// When `merge` holds (one group, one chunk, no column dilation), the kW taps
/// of a filter row are one run of kW * C input channels: read in place where
/// the run lies inside the input, else from a copy with zeros outside it (a
/// row outside the input is the zero row); six pixels whose runs all lie
/// inside go through one tile over all filter rows, in registers throughout.
/// Otherwise each tap is one tile over Cc channels, taps outside the input
/// reading the zero row.
template <int NR>
static void libjit_conv_pixel_blocks(float *out, const float *in,
                                     const LibjitConvBlock *blocks,
                                     dim_t numBlocks, const LibjitConvGeom &g,
                                     dim_t Cc, const float *bias, bool merge,
                                     const float *zeros, bool activate,
                                     int32_t actType, const float *actArgs) {
  const dim_t pixels = g.OH * g.OW;
  const dim_t runLen = g.kW * g.C;
  const bool runsFit = merge && g.kH <= LIBJIT_CONV_EDGE_ROWS &&
                       LIBJIT_TILE_ROWS * g.kH * runLen <=
                           LIBJIT_CONV_EDGE_FLOATS;
  float edge[LIBJIT_CONV_EDGE_FLOATS];
  // Relu and Clip are a clamp of whole vectors, the others go lane by lane.
  const bool clamp =
      activate && (actType == LIBJIT_ACT_RELU || actType == LIBJIT_ACT_CLIP);
  const bool perLane = activate && !clamp && actType != LIBJIT_ACT_NONE;
  const float lo = clamp && actType == LIBJIT_ACT_CLIP ? actArgs[0] : 0.0f;
  const float hi =
      clamp && actType == LIBJIT_ACT_CLIP ? actArgs[1] : __builtin_inff();
  // Row and column of the group's first pixel, advanced without divisions.
  dim_t x0 = 0, y0 = 0;
  for (dim_t p0 = 0; p0 < pixels; p0 += LIBJIT_TILE_ROWS) {
    dim_t nw = pixels - p0 < LIBJIT_TILE_ROWS ? pixels - p0 : LIBJIT_TILE_ROWS;
    sdim_t ix0[LIBJIT_TILE_ROWS], iy0[LIBJIT_TILE_ROWS];
    float *outRows[LIBJIT_TILE_ROWS];
    bool inside = true;
    dim_t x = x0, y = y0;
    for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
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
    for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++)
      if (++y0 == g.OW) {
        y0 = 0;
        x0++;
      }

    if (merge && inside) {
      const float *inRows[LIBJIT_TILE_ROWS];
      for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++)
        inRows[w] = in + (dim_t(ix0[w]) * g.W + dim_t(iy0[w])) * g.C;
      for (dim_t b = 0; b < numBlocks; b++) {
        const LibjitConvBlock &blk = blocks[b];
        libjit_tile_6x8n_store<NR>(
            inRows, g.kW * Cc, g.kH, g.dH * g.W * g.C, blk.f.base, blk.f.fStep,
            blk.f.fNext, g.kW * blk.f.tapStride,
            bias ? bias + blk.oc : nullptr, outRows, blk.oc, nw);
        if (clamp)
          for (dim_t w = 0; w < nw; w++)
            for (dim_t r = 0; r < dim_t(NR); r++) {
              float *o = outRows[w] + blk.oc + 8 * r;
              StoreuFloat8(o, libjit_clamp_float8(LoaduFloat8(o), lo, hi));
            }
        else if (perLane)
          for (dim_t w = 0; w < nw; w++)
            for (dim_t l = 0; l < 8 * NR; l++)
              outRows[w][blk.oc + l] = libjit_activation_f(
                  outRows[w][blk.oc + l], actType, actArgs);
      }
      continue;
    }

    // The runs of each pixel under each filter row.
    const float *runs[LIBJIT_TILE_ROWS * LIBJIT_CONV_EDGE_ROWS];
    if (runsFit)
      for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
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
          for (dim_t fy = 0; fy < g.kW; fy++) {
            sdim_t iy = iy0[w] + sdim_t(fy);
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
          run = copy;
        }
      }

    for (dim_t b = 0; b < numBlocks; b++) {
      const LibjitConvBlock &blk = blocks[b];
      const LibjitConvFilter &flt = blk.f;
      float8 acc[2 * LIBJIT_TILE_ROWS];
      for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++)
        for (dim_t r = 0; r < 2; r++) {
          if (r >= dim_t(NR))
            acc[2 * w + r] = BroadcastFloat8(0);
          else if (bias)
            acc[2 * w + r] = LoaduFloat8(bias + blk.oc + 8 * r);
          else
            acc[2 * w + r] = LoaduFloat8(outRows[w] + blk.oc + 8 * r);
        }

      for (dim_t fx = 0; fx < g.kH; fx++) {
        const float *frow = flt.base + fx * g.kW * flt.tapStride;
        const float *a[LIBJIT_TILE_ROWS];
        if (runsFit) {
          bool any = false;
          for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
            a[w] = runs[w * g.kH + fx];
            any |= a[w] != zeros;
          }
          if (any)
            libjit_tile_6x8n<NR>(acc, a, g.kW * Cc, frow, flt.fStep,
                                 flt.fNext);
          continue;
        }
        const float *rows[LIBJIT_TILE_ROWS];
        bool anyRow = false;
        for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
          sdim_t ix = ix0[w] + sdim_t(fx * g.dH);
          bool rowInside = ix >= 0 && ix < sdim_t(g.H);
          rows[w] = rowInside ? in + dim_t(ix) * g.W * g.C : nullptr;
          anyRow |= rowInside;
        }
        if (!anyRow)
          continue;
        for (dim_t fy = 0; fy < g.kW; fy++) {
          bool anyTap = false;
          for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
            sdim_t iy = iy0[w] + sdim_t(fy * g.dW);
            bool tapInside = rows[w] && iy >= 0 && iy < sdim_t(g.W);
            a[w] = tapInside ? rows[w] + dim_t(iy) * g.C : zeros;
            anyTap |= tapInside;
          }
          if (anyTap)
            libjit_tile_6x8n<NR>(acc, a, Cc, frow + fy * flt.tapStride,
                                 flt.fStep, flt.fNext);
        }
      }

      for (dim_t w = 0; w < nw; w++)
        for (dim_t r = 0; r < dim_t(NR); r++) {
          float8 v = acc[2 * w + r];
          if (clamp)
            v = libjit_clamp_float8(v, lo, hi);
          else if (perLane)
            for (int l = 0; l < 8; l++)
              v[l] = libjit_activation_f(v[l], actType, actArgs);
          StoreuFloat8(outRows[w] + blk.oc + 8 * r, v);
        }
    }
  }
}

/// Splits the output channels [0, count) of one group into blocks of 16,
/// then one of 8 when count is not a multiple of 16; filterFor(oc, width)
/// gives the filter of the block starting at oc. With pixelOuter every
/// group of pixels runs all blocks of 16 (the filter is read whole per
/// group); otherwise each block runs over all pixels before the next.
template <typename FilterFor>
static inline void libjit_conv_channel_blocks(
    float *out, const float *in, const LibjitConvGeom &g, dim_t count,
    dim_t Cc, const float *bias, bool merge, const float *zeros, bool activate,
    int32_t actType, const float *actArgs, bool pixelOuter,
    FilterFor filterFor) {
  LibjitConvBlock blocks[LIBJIT_CONV_MAX_BLOCKS];
  dim_t numBlocks = 0;
  auto flush = [&]() {
    if (numBlocks)
      libjit_conv_pixel_blocks<2>(out, in, blocks, numBlocks, g, Cc, bias,
                                  merge, zeros, activate, actType, actArgs);
    numBlocks = 0;
  };
  dim_t oc = 0;
  for (; oc + 16 <= count; oc += 16) {
    if (!pixelOuter || numBlocks == LIBJIT_CONV_MAX_BLOCKS)
      flush();
    blocks[numBlocks].oc = oc;
    blocks[numBlocks].f = filterFor(oc, 16);
    numBlocks++;
  }
  flush();
  if (oc + 8 <= count) {
    blocks[0].oc = oc;
    blocks[0].f = filterFor(oc, 8);
    libjit_conv_pixel_blocks<1>(out, in, blocks, 1, g, Cc, bias, merge, zeros,
                                activate, actType, actArgs);
  }
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_H
