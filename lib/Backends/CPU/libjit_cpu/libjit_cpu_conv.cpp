// The float convolution over a filter in the DKKC8 layout
// [blocks, kernel height, kernel width, input channels per group, VL]: VL
// consecutive output channels (the library's vector width, 8 or 16) lie
// side by side, so the filter needs no packing and feeds the register tile
// directly. Each group's output channels take whole blocks; a group whose
// channel count is no multiple of VL has zeros in the last lanes of its
// last block.

#include "libjit_conv.h"

/// Floats of the transformed input tiles of the Winograd form (see
/// convWinogradF), on the stack: at least 16 * LIBJIT_CONV_ROWS per input
/// channel, so 256 input channels at most (the CPU backend's rule for the
/// form).
#ifndef LIBJIT_CONV_WINOGRAD_FLOATS
#define LIBJIT_CONV_WINOGRAD_FLOATS 24576
#endif
/// Bytes of transformed filter one pass over the tiles reads, so that it
/// stays in the second-level cache while every tile's products use it.
#define LIBJIT_CONV_WINOGRAD_PASS_BYTES (512 * 1024)

namespace {

/// B^T d B of the Winograd form F(2x2, 3x3) for one 4x4 tile d (row-major),
/// in place.
LIBJIT_INLINE void winogradInputTransform(floatv *d) {
  floatv u[16];
  for (int j = 0; j < 4; j++) {
    u[j] = d[j] - d[8 + j];
    u[4 + j] = d[4 + j] + d[8 + j];
    u[8 + j] = d[8 + j] - d[4 + j];
    u[12 + j] = d[4 + j] - d[12 + j];
  }
  for (int i = 0; i < 4; i++) {
    const floatv *r = u + 4 * i;
    d[4 * i] = r[0] - r[2];
    d[4 * i + 1] = r[1] + r[2];
    d[4 * i + 2] = r[2] - r[1];
    d[4 * i + 3] = r[1] - r[3];
  }
}

/// Transforms tiles [t0, t0 + nt) of one image into V[p][t][c] (T tiles per
/// position p): tile t covers input rows 2 * (t / tilesW) - pT + [0, 4) and
/// columns 2 * (t % tilesW) - pL + [0, 4), zeros outside the input.
void winogradInputTiles(float *V, dim_t T, const float *in,
                        const LibjitConvGeom &g, dim_t tilesW, dim_t t0,
                        dim_t nt) {
  const dim_t C = g.C;
  for (dim_t t = 0; t < nt; t++) {
    const dim_t tile = t0 + t;
    const sdim_t x0 = sdim_t(2 * (tile / tilesW)) - sdim_t(g.pT);
    const sdim_t y0 = sdim_t(2 * (tile % tilesW)) - sdim_t(g.pL);
    const float *px[16];
    bool inside = true;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        const sdim_t ix = x0 + i, iy = y0 + j;
        const bool here =
            ix >= 0 && ix < sdim_t(g.H) && iy >= 0 && iy < sdim_t(g.W);
        px[4 * i + j] = here ? in + (dim_t(ix) * g.W + dim_t(iy)) * C : nullptr;
        inside &= here;
      }
    float *v = V + t * C;
    for (dim_t c = 0; c < C; c += LIBJIT_VL) {
      const dim_t lanes = C - c < LIBJIT_VL ? C - c : LIBJIT_VL;
      floatv d[16];
      if (inside && lanes == LIBJIT_VL) {
        for (int k = 0; k < 16; k++)
          d[k] = LoaduFloatV(px[k] + c);
      } else {
        for (int k = 0; k < 16; k++)
          d[k] =
              px[k] ? libjit_load_lanes(px[k] + c, lanes) : BroadcastFloatV(0);
      }
      winogradInputTransform(d);
      for (int p = 0; p < 16; p++)
        libjit_store_lanes(v + p * T * C + c, d[p], lanes);
    }
  }
}

/// Stores the outputs of `nw` tiles, starting at tile t0, from their
/// products M[p][w][NR * VL] of the block blk: A^T m A, plus the bias,
/// activated, for the output pixels inside the output.
template <int ROWS, int NR>
void winogradOutputTiles(float *out, const float *M, const LibjitConvBlock &blk,
                         const float *bias, const LibjitConvGeom &g,
                         dim_t tilesW, dim_t t0, dim_t nw,
                         const LibjitConvAct &act) {
  const dim_t rowFloats = NR * LIBJIT_VL;
  for (dim_t w = 0; w < nw; w++) {
    const dim_t tile = t0 + w;
    const dim_t ox = 2 * (tile / tilesW), oy = 2 * (tile % tilesW);
    const bool down = ox + 1 < g.OH, right = oy + 1 < g.OW;
    for (dim_t r = 0; r < dim_t(NR); r++) {
      const dim_t lanes = libjit_vector_lanes(blk.width, r);
      if (lanes == 0)
        continue;
      const dim_t oc = blk.oc + r * LIBJIT_VL;
      floatv m[16];
      for (int p = 0; p < 16; p++)
        m[p] = LoaduFloatV(M + (p * ROWS + w) * rowFloats + r * LIBJIT_VL);
      floatv q[8];
      for (int j = 0; j < 4; j++) {
        q[j] = m[j] + m[4 + j] + m[8 + j];
        q[4 + j] = m[4 + j] - m[8 + j] - m[12 + j];
      }
      const floatv b = libjit_load_lanes(bias + oc, lanes);
      floatv y[4];
      for (int i = 0; i < 2; i++) {
        y[2 * i] = q[4 * i] + q[4 * i + 1] + q[4 * i + 2] + b;
        y[2 * i + 1] = q[4 * i + 1] - q[4 * i + 2] - q[4 * i + 3] + b;
      }
      float *o = out + (ox * g.OW + oy) * g.OC + oc;
      libjit_store_lanes(o, libjit_conv_activate(y[0], act), lanes);
      if (right)
        libjit_store_lanes(o + g.OC, libjit_conv_activate(y[1], act), lanes);
      if (down) {
        o += g.OW * g.OC;
        libjit_store_lanes(o, libjit_conv_activate(y[2], act), lanes);
        if (right)
          libjit_store_lanes(o + g.OC, libjit_conv_activate(y[3], act), lanes);
      }
    }
  }
}

/// The products of one block of NR vectors of output channels for tiles
/// [t0, t0 + nt) of V, ROWS tiles at a time: for each of the 16 positions
/// one register tile over the C input channels, then the output transform.
template <int ROWS, int NR>
void winogradBlock(float *out, const float *V, dim_t T,
                   const LibjitConvBlock &blk, const float *bias,
                   const LibjitConvGeom &g, dim_t tilesW, dim_t t0, dim_t nt,
                   const LibjitConvAct &act) {
  const float zeros[2 * LIBJIT_VL] = {0};
  float M[16 * ROWS * NR * LIBJIT_VL];
  for (dim_t tr = 0; tr < nt; tr += ROWS) {
    const dim_t nw = nt - tr < dim_t(ROWS) ? nt - tr : dim_t(ROWS);
    for (dim_t p = 0; p < 16; p++) {
      // Rows past the last tile repeat it; they are not stored.
      const float *a[ROWS];
      float *m[ROWS];
      for (dim_t w = 0; w < dim_t(ROWS); w++) {
        a[w] = V + (p * T + tr + (w < nw ? w : nw - 1)) * g.C;
        m[w] = M + (p * ROWS + w) * NR * LIBJIT_VL;
      }
      libjit_tile_store<ROWS, NR>(a, g.C, 1, 0,
                                  blk.f.base + p * blk.f.tapStride, blk.f.fStep,
                                  blk.f.fNext, 0, zeros, m, 0, nw);
    }
    winogradOutputTiles<ROWS, NR>(out, M, blk, bias, g, tilesW, t0 + tr, nw,
                                  act);
  }
}

/// A 3x3 convolution of stride 1 and one group whose filter is in the
/// Winograd form F(2x2, 3x3): [blocks, 4, 4, C, VL], G g G^T of each output
/// and input channel's 3x3 taps g. The output is taken 2x2 pixels (a tile)
/// at a time: the 4x4 input pixels under a tile are transformed, multiplied
/// position by position with the filter (a matrix product over the input
/// channels for each of the 16 positions) and transformed back. Tiles go
/// in blocks of T, transformed into a buffer on the stack; when one pass of
/// every tile would read more filter than the cache holds, the output
/// channels are taken in groups, each a pass over all tiles.
__attribute__((noinline)) void
convWinogradF(float *outW, const float *inW, const float *filterW,
              const float *biasW, dim_t N, const LibjitConvGeom &g,
              int32_t actType, const float *actArgs) {
  const dim_t VL = LIBJIT_VL, C = g.C;
  LIBJIT_ASSERT(16 * LIBJIT_CONV_ROWS * C <= LIBJIT_CONV_WINOGRAD_FLOATS,
                "Too many input channels for the Winograd form's buffer");
  const dim_t tilesH = (g.OH + 1) / 2, tilesW = (g.OW + 1) / 2;
  const dim_t tiles = tilesH * tilesW;
  dim_t T = LIBJIT_CONV_WINOGRAD_FLOATS / (16 * C);
  if (T >= tiles)
    T = tiles;
  else if (T >= LIBJIT_CONV_ROWS_NARROW)
    T -= T % LIBJIT_CONV_ROWS_NARROW;
  else
    T -= T % LIBJIT_CONV_ROWS;
  const dim_t blockStride = 16 * C * VL;
  // Output channels per pass: all when one block of tiles holds every
  // tile, else as many whole pairs of vectors as the cache holds.
  dim_t perPass = g.OC;
  if (T < tiles) {
    const dim_t fit = LIBJIT_CONV_WINOGRAD_PASS_BYTES / (16 * C * 4);
    perPass = fit < 2 * VL ? 2 * VL : fit - fit % (2 * VL);
  }
  const LibjitConvAct act = libjit_conv_act(true, actType, actArgs);
  float V[LIBJIT_CONV_WINOGRAD_FLOATS];
  for (dim_t n = 0; n < N; n++) {
    float *out = outW + n * g.OH * g.OW * g.OC;
    const float *in = inW + n * g.H * g.W * C;
    for (dim_t o0 = 0; o0 < g.OC; o0 += perPass) {
      const dim_t o1 = g.OC - o0 < perPass ? g.OC : o0 + perPass;
      for (dim_t t0 = 0; t0 < tiles; t0 += T) {
        const dim_t nt = tiles - t0 < T ? tiles - t0 : T;
        winogradInputTiles(V, T, in, g, tilesW, t0, nt);
        for (dim_t oc = o0; oc < o1;) {
          LibjitConvBlock blk;
          blk.oc = oc;
          blk.f.base = filterW + (oc / VL) * blockStride;
          blk.f.tapStride = C * VL;
          blk.f.fStep = VL;
          blk.f.fNext = blockStride;
          if (oc + 2 * VL <= o1) {
            blk.width = 2 * VL;
            winogradBlock<LIBJIT_CONV_ROWS, 2>(out, V, T, blk, biasW, g, tilesW,
                                               t0, nt, act);
          } else {
            blk.width = o1 - oc < VL ? o1 - oc : VL;
            winogradBlock<LIBJIT_CONV_ROWS_NARROW, 1>(out, V, T, blk, biasW, g,
                                                      tilesW, t0, nt, act);
          }
          oc += blk.width;
        }
      }
    }
  }
}

} // namespace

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
  // A 4x4 filter under a 3x3 kernel is the Winograd form.
  if (filterWdims[1] != g.kH || filterWdims[2] != g.kW) {
    LIBJIT_ASSERT(filterWdims[1] == 4 && filterWdims[2] == 4 && g.kH == 3 &&
                      g.kW == 3 && g.sH == 1 && g.sW == 1 && group == 1,
                  "A DKKC8 filter must hold the kernel's taps, or 4x4 "
                  "Winograd taps of a 3x3 kernel of stride 1 and one group");
    convWinogradF(outW, inW, filterW, biasW, N, g, actType, actArgs);
    return;
  }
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
