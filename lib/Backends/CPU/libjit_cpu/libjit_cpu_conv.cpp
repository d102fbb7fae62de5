// The float convolution over a filter in the DKKC8 layout
// [blocks, kernel height, kernel width, input channels per group, VL]: VL
// consecutive output channels (the library's vector width, 8 or 16) lie
// side by side. Each group's output channels take whole blocks; a group
// whose channel count is no multiple of VL has zeros in the last lanes of
// its last block. The direct form traverses the image pixel first or filter
// first, in depth strips of vectors of output channels: pixel first in
// register tiles of several pixels (of runs across rows, or of copies of
// the edge pixels' windows) over all taps, filter first in tiles of
// neighbouring columns per tap; a layer of few input channels per group or
// of few taps goes pixel first. A 4x4 filter under a 3x3 kernel is the
// Winograd form.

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

/// The taps of one output channel's filter block in the Winograd form,
/// each over C input channels of VL lanes.
#define LIBJIT_WINOGRAD_TAPS 16

/// The lanes of a float vector as 32-bit integers.
typedef int32_t libjit_intv __attribute__((vector_size(sizeof(floatv))));

/// The largest |x| bits of v's lanes and `worst`: above those of the
/// largest finite float where a lane is infinite or NaN. Integer
/// operations, which no float relaxation may rewrite.
LIBJIT_INLINE libjit_intv winogradWorst(libjit_intv worst, floatv v) {
  const libjit_intv bits = (libjit_intv)v & 0x7fffffff;
  return worst > bits ? worst : bits;
}

/// Whether some lane of `worst` (see winogradWorst) is infinite or NaN.
LIBJIT_INLINE bool winogradNonFinite(libjit_intv worst) {
  bool any = false;
  for (int l = 0; l < LIBJIT_VL; l++)
    any |= worst[l] > 0x7f7fffff;
  return any;
}

/// A^T m A plus the bias b: the sums y of one tile's 2x2 output pixels
/// (row-major), for one vector of output channels, from its 16 products
/// m[p][w] at M + p * ROWS * rowFloats.
template <int ROWS>
LIBJIT_INLINE void winogradOutputTransform(const float *M, dim_t rowFloats,
                                           floatv b, floatv *y) {
  floatv m[16];
  for (int p = 0; p < 16; p++)
    m[p] = LoaduFloatV(M + p * ROWS * rowFloats);
  floatv q[8];
  for (int j = 0; j < 4; j++) {
    q[j] = m[j] + m[4 + j] + m[8 + j];
    q[4 + j] = m[4 + j] - m[8 + j] - m[12 + j];
  }
  for (int i = 0; i < 2; i++) {
    y[2 * i] = q[4 * i] + q[4 * i + 1] + q[4 * i + 2] + b;
    y[2 * i + 1] = q[4 * i + 1] - q[4 * i + 2] - q[4 * i + 3] + b;
  }
}

/// Tap (h, w) of the 3x3 filter whose Winograd form G g G^T has its tap p
/// at U + p * tapStride: (L U L^T)[h][w] for the left inverse
/// L = [1 0 0 0; 0 1 -1 0; 0 0 0 1] of G, as the CPU backend's
/// CPUBackend::winogradTap computes it when it checks that the taps come
/// back (exact at the corners, within rounding of the largest tap
/// elsewhere, of the tap's sign and zero where it is).
LIBJIT_INLINE floatv winogradTap(const float *U, dim_t tapStride, dim_t h,
                                 dim_t w) {
#pragma clang fp reassociate(off)
  const dim_t rows[3] = {0, 1, 3}, cols[3] = {0, 1, 3};
  const float *r = U + rows[h] * 4 * tapStride;
  floatv v = LoaduFloatV(r + cols[w] * tapStride);
  if (w == 1)
    v = v - LoaduFloatV(r + 2 * tapStride);
  if (h != 1)
    return v;
  r += 4 * tapStride;
  floatv below = LoaduFloatV(r + cols[w] * tapStride);
  if (w == 1)
    below = below - LoaduFloatV(r + 2 * tapStride);
  return v - below;
}

/// The transforms add and subtract the inputs of a tile and their products,
/// so that an infinite or NaN input, or a product beyond the float range,
/// reaches pixels whose window does not hold it, and +inf and -inf meet as
/// NaN where the direct sums give an infinity or a finite value. A sum that
/// is not finite is computed again over the 3x3 taps, recovered from the
/// transformed ones (see winogradTap), as the direct kernel computes it:
/// for the tiles [t0, t0 + nw) of the image `in`, each pixel and vector of
/// the block blk whose Winograd sum has a lane that is infinite or NaN
/// takes the direct sum, activated. Rare (the inputs of a network are
/// finite), so out of line.
template <int ROWS, int NR>
LIBJIT_OUTLINE void
winogradDirectWhereNotFinite(float *out, const float *M,
                             const LibjitConvBlock &blk, const float *bias,
                             const float *in, const LibjitConvGeom &g,
                             dim_t tilesW, dim_t t0, dim_t nw,
                             const LibjitConvAct &act) {
  const dim_t rowFloats = NR * LIBJIT_VL, C = g.C;
  for (dim_t w = 0; w < nw; w++) {
    const dim_t tile = t0 + w;
    const dim_t ox = 2 * (tile / tilesW), oy = 2 * (tile % tilesW);
    for (dim_t r = 0; r < dim_t(NR); r++) {
      const dim_t lanes = libjit_vector_lanes(blk.width, r);
      if (lanes == 0)
        continue;
      const dim_t oc = blk.oc + r * LIBJIT_VL;
      const floatv b = libjit_load_lanes(bias + oc, lanes);
      floatv y[4];
      winogradOutputTransform<ROWS>(M + w * rowFloats + r * LIBJIT_VL,
                                    rowFloats, b, y);
      const float *U = blk.f.base + r * blk.f.fNext;
      for (int i = 0; i < 4; i++) {
        const dim_t x = ox + i / 2, yy = oy + i % 2;
        if (x >= g.OH || yy >= g.OW ||
            !winogradNonFinite(winogradWorst(libjit_intv{}, y[i])))
          continue;
        floatv sum = b;
        for (dim_t fx = 0; fx < 3; fx++) {
          const sdim_t ix = sdim_t(x + fx) - sdim_t(g.pT);
          if (ix < 0 || ix >= sdim_t(g.H))
            continue;
          for (dim_t fy = 0; fy < 3; fy++) {
            const sdim_t iy = sdim_t(yy + fy) - sdim_t(g.pL);
            if (iy < 0 || iy >= sdim_t(g.W))
              continue;
            const float *px = in + (dim_t(ix) * g.W + dim_t(iy)) * C;
            LIBJIT_NO_UNROLL
            for (dim_t c = 0; c < C; c++)
              sum += BroadcastFloatV(px[c]) *
                     winogradTap(U + c * LIBJIT_VL, blk.f.tapStride, fx, fy);
          }
        }
        libjit_store_lanes(out + (x * g.OW + yy) * g.OC + oc,
                           libjit_conv_activate(sum, act), lanes);
      }
    }
  }
}

/// Stores the outputs of `nw` tiles, starting at tile t0, from their
/// products M[p][w][NR * VL] of the block blk: A^T m A, plus the bias,
/// activated, for the output pixels inside the output; the direct sums
/// where those are not finite.
template <int ROWS, int NR>
void winogradOutputTiles(float *out, const float *M, const LibjitConvBlock &blk,
                         const float *bias, const float *in,
                         const LibjitConvGeom &g, dim_t tilesW, dim_t t0,
                         dim_t nw, const LibjitConvAct &act) {
  const dim_t rowFloats = NR * LIBJIT_VL;
  libjit_intv worst = {};
  for (dim_t w = 0; w < nw; w++) {
    const dim_t tile = t0 + w;
    const dim_t ox = 2 * (tile / tilesW), oy = 2 * (tile % tilesW);
    const bool down = ox + 1 < g.OH, right = oy + 1 < g.OW;
    for (dim_t r = 0; r < dim_t(NR); r++) {
      const dim_t lanes = libjit_vector_lanes(blk.width, r);
      if (lanes == 0)
        continue;
      const dim_t oc = blk.oc + r * LIBJIT_VL;
      floatv y[4];
      winogradOutputTransform<ROWS>(M + w * rowFloats + r * LIBJIT_VL,
                                    rowFloats,
                                    libjit_load_lanes(bias + oc, lanes), y);
      for (int i = 0; i < 4; i++)
        worst = winogradWorst(worst, y[i]);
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
  if (winogradNonFinite(worst))
    winogradDirectWhereNotFinite<ROWS, NR>(out, M, blk, bias, in, g, tilesW,
                                           t0, nw, act);
}

/// The products of one block of NR vectors of output channels for tiles
/// [t0, t0 + nt) of V, ROWS tiles at a time: for each of the 16 positions
/// one register tile over the C input channels, then the output transform.
template <int ROWS, int NR>
void winogradBlock(float *out, const float *V, dim_t T,
                   const LibjitConvBlock &blk, const float *bias,
                   const float *in, const LibjitConvGeom &g, dim_t tilesW,
                   dim_t t0, dim_t nt, const LibjitConvAct &act) {
  const float zeros[2 * LIBJIT_VL] = {0};
  alignas(64) float M[16 * ROWS * NR * LIBJIT_VL];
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
    winogradOutputTiles<ROWS, NR>(out, M, blk, bias, in, g, tilesW, t0 + tr,
                                  nw, act);
  }
}

/// A 3x3 convolution of stride 1 and one group whose filter is in the
/// Winograd form F(2x2, 3x3): [blocks, 4, 4, C, VL], G g G^T of each
/// output and input channel's 3x3 taps g, from which the sums the form
/// cannot give recover g (see winogradDirectWhereNotFinite). The output is
/// taken 2x2 pixels (a tile) at a time: the 4x4 input pixels under a tile are
/// transformed, multiplied position by position with the filter (a matrix
/// product over the input channels for each of the 16 positions) and
/// transformed back. Tiles go in blocks of T, transformed into a buffer on the
/// stack; when one pass of every tile would read more filter than the cache
/// holds, the output channels are taken in groups, each a pass over all tiles.
LIBJIT_OUTLINE void convWinogradF(float *outW, const float *inW,
                                  const float *filterW, const float *biasW,
                                  dim_t N, const LibjitConvGeom &g,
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
  const dim_t blockStride = LIBJIT_WINOGRAD_TAPS * C * VL;
  // Output channels per pass: all when one block of tiles holds every
  // tile, else as many whole pairs of vectors as the cache holds.
  dim_t perPass = g.OC;
  if (T < tiles) {
    const dim_t fit = LIBJIT_CONV_WINOGRAD_PASS_BYTES / (16 * C * 4);
    perPass = fit < 2 * VL ? 2 * VL : fit - fit % (2 * VL);
  }
  const LibjitConvAct act = libjit_conv_act(true, actType, actArgs);
  alignas(64) float V[LIBJIT_CONV_WINOGRAD_FLOATS];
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
            winogradBlock<LIBJIT_CONV_ROWS, 2>(out, V, T, blk, biasW, in, g,
                                               tilesW, t0, nt, act);
          } else {
            blk.width = o1 - oc < VL ? o1 - oc : VL;
            winogradBlock<LIBJIT_CONV_ROWS_NARROW, 1>(out, V, T, blk, biasW, in,
                                                      g, tilesW, t0, nt, act);
          }
          oc += blk.width;
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// The direct form: two traversals of the image over the filter's taps.
//===----------------------------------------------------------------------===//

/// Vector registers: 16 with AVX2, 32 with AVX-512.
#define LIBJIT_DKKC8_REGS (LIBJIT_VL == 16 ? 32 : 16)
/// Most output vectors and most pixels of one tile.
#define LIBJIT_DKKC8_TILE_VECTORS 8
#define LIBJIT_DKKC8_TILE_PIXELS 6

/// Vectors of a tile of yt pixels: its yt accumulators per vector, the
/// vector's filter (loaded once for all pixels) and one broadcast input
/// value fit in the registers. A tile of one pixel reads its filter vectors
/// as operands of the multiply-adds.
constexpr int dkkc8TileVectors(int yt) {
  const int fit =
      yt == 1 ? LIBJIT_DKKC8_REGS - 1 : (LIBJIT_DKKC8_REGS - 1) / (yt + 1);
  return fit < LIBJIT_DKKC8_TILE_VECTORS ? fit : LIBJIT_DKKC8_TILE_VECTORS;
}

/// A span of output vectors in tiles of at most the vectors the accumulator
/// budget leaves for a number of pixels, split evenly (a tile of few vectors
/// over one pixel waits on its own multiply-adds): countA tiles of rtA
/// vectors, then countB of rtA - 1.
struct DKKC8Tiles {
  dim_t rtA, countA, countB;
};

static DKKC8Tiles dkkc8SplitVectors(dim_t vectors, dim_t most) {
  const dim_t tiles = (vectors + most - 1) / most;
  DKKC8Tiles t;
  t.rtA = (vectors + tiles - 1) / tiles;
  t.countA = vectors - tiles * (t.rtA - 1);
  t.countB = tiles - t.countA;
  return t;
}

/// One call's tensors and geometry, read once.
struct DKKC8Conv {
  float *out;
  const float *in, *filter, *bias;
  LibjitConvGeom g;
  dim_t inCperG, outCperG, blocksPerGroup;
  /// Floats of one filter block (kH * kW * inCperG * VL) and of one tap's
  /// part of a block (inCperG * VL).
  dim_t blockStride, tapStride;
  LibjitConvAct act;
  bool activate;
};

/// The output channels one traversal computes, from channel oc: `vectors`
/// vectors, the last of them `lanes` channels wide (fewer than VL only at
/// the end of a group whose channel count is no multiple of VL), and their
/// tiles for each number of pixels.
struct DKKC8Span {
  dim_t oc, vectors, lanes;
  DKKC8Tiles tiles[LIBJIT_DKKC8_TILE_PIXELS + 1];
};

/// The span of the depth strips from channel d: depthStrips strips of
/// numDepthRegs vectors, stopping at the group's end channel. The strips
/// lie side by side in the filter and in the output, so a visit runs them
/// as one span.
static DKKC8Span dkkc8Strips(dim_t d, dim_t numDepthRegs, dim_t depthStrips,
                             dim_t end) {
  const dim_t width = LIBJIT_VL * numDepthRegs * depthStrips;
  const dim_t stop = end - d < width ? end : d + width;
  DKKC8Span s;
  s.oc = d;
  s.vectors = (stop - d + LIBJIT_VL - 1) / LIBJIT_VL;
  s.lanes = stop - d - (s.vectors - 1) * LIBJIT_VL;
  s.tiles[0] = DKKC8Tiles();
  for (dim_t yt = 1; yt <= LIBJIT_DKKC8_TILE_PIXELS; yt++)
    s.tiles[yt] = dkkc8SplitVectors(s.vectors, dkkc8TileVectors(int(yt)));
  return s;
}

/// Where the tiles of one visit read and write, pixel by pixel: each
/// pixel's output (at the span's first channel), the partial sums it adds
/// to (the output itself, or the bias at the first tap) and its input (at
/// the group's first channel); the span's filter at the visit's tap and the
/// step to its next filter vector.
struct DKKC8TileArgs {
  float *out[LIBJIT_DKKC8_TILE_PIXELS];
  const float *from[LIBJIT_DKKC8_TILE_PIXELS];
  const float *in[LIBJIT_DKKC8_TILE_PIXELS];
  const float *f;
  dim_t fNext, C;
  /// Whether the sums are finished and clamped before they are stored (a
  /// Relu or Clip at the last tap), to [lo, hi].
  bool clamp;
  float lo, hi;
};

/// A register tile of RT output vectors by YT pixels for one tap, at
/// channel offset oc of the span and its filter fp: zeroed accumulators,
/// one broadcast input value per pixel and input channel feeding the RT
/// filter vectors of that channel, then the tap's partial sums added to
/// `from` and stored. Only `lanes` lanes of the last vector are stored (the
/// filter's lanes past them are zero).
template <int RT, int YT>
static LIBJIT_INLINE void dkkc8Tile(const DKKC8TileArgs &t, dim_t oc,
                                    const float *fp, dim_t lanes) {
  floatv acc[YT][RT];
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++) {
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < RT; r++)
      acc[w][r] = BroadcastFloatV(0);
  }
  const float *ip[YT];
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++)
    ip[w] = t.in[w];
  const float *f = fp;
  LIBJIT_NO_UNROLL
  for (dim_t c = 0; c < t.C; c++) {
    floatv fv[RT];
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < RT; r++)
      fv[r] = LoaduFloatV(f + r * t.fNext);
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < YT; w++) {
      const floatv b = BroadcastFloatV(ip[w][c]);
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < RT; r++)
        acc[w][r] += b * fv[r];
    }
    f += LIBJIT_VL;
  }
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++) {
    const float *from = t.from[w] + oc;
    LIBJIT_UNROLL_FULL
    for (int r = 0; r + 1 < RT; r++)
      acc[w][r] += LoaduFloatV(from + r * LIBJIT_VL);
    acc[w][RT - 1] += libjit_load_lanes(from + (RT - 1) * LIBJIT_VL, lanes);
  }
  if (t.clamp) {
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < YT; w++) {
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < RT; r++)
        acc[w][r] = libjit_clamp_floatv(acc[w][r], t.lo, t.hi);
    }
  }
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++) {
    float *o = t.out[w] + oc;
    LIBJIT_UNROLL_FULL
    for (int r = 0; r + 1 < RT; r++)
      StoreuFloatV(o + r * LIBJIT_VL, acc[w][r]);
    libjit_store_lanes(o + (RT - 1) * LIBJIT_VL, acc[w][RT - 1], lanes);
  }
}

/// The tile of rt <= RT vectors by YT pixels.
template <int YT, int RT>
static LIBJIT_INLINE void dkkc8TileOf(dim_t rt, const DKKC8TileArgs &t,
                                      dim_t oc, const float *fp, dim_t lanes) {
  if constexpr (RT > 1) {
    if (rt < dim_t(RT)) {
      dkkc8TileOf<YT, RT - 1>(rt, t, oc, fp, lanes);
      return;
    }
  }
  dkkc8Tile<RT, YT>(t, oc, fp, lanes);
}

/// The tiles of span s for YT pixels.
template <int YT>
static void dkkc8SpanTiles(const DKKC8TileArgs &t, const DKKC8Span &s) {
  constexpr int most = dkkc8TileVectors(YT);
  const DKKC8Tiles &tiles = s.tiles[YT];
  const dim_t count = tiles.countA + tiles.countB;
  dim_t oc = 0;
  const float *fp = t.f;
  for (dim_t i = 0; i < count; i++) {
    const dim_t rt = i < tiles.countA ? tiles.rtA : tiles.rtA - 1;
    dkkc8TileOf<YT, most>(rt, t, oc, fp, i + 1 == count ? s.lanes : LIBJIT_VL);
    oc += rt * LIBJIT_VL;
    fp += rt * t.fNext;
  }
}

/// The tiles of span s for yt <= YT pixels.
template <int YT>
static LIBJIT_INLINE void dkkc8PixelTiles(dim_t yt, const DKKC8TileArgs &t,
                                          const DKKC8Span &s) {
  if constexpr (YT > 1) {
    if (yt < dim_t(YT)) {
      dkkc8PixelTiles<YT - 1>(yt, t, s);
      return;
    }
  }
  dkkc8SpanTiles<YT>(t, s);
}

/// The tiles of span s for yt pixels, out of line: the tail and the grouped
/// phase of the filter-first traversal share one copy of the tiles.
LIBJIT_OUTLINE static void dkkc8ColumnTiles(dim_t yt, const DKKC8TileArgs &t,
                                            const DKKC8Span &s) {
  dkkc8PixelTiles<LIBJIT_DKKC8_TILE_PIXELS>(yt, t, s);
}

/// A block of output columns in tiles of at most LIBJIT_DKKC8_TILE_PIXELS
/// columns, split evenly: `chunks` tiles, the first wideChunks of them
/// `wide` columns, the others one fewer.
struct DKKC8Columns {
  dim_t chunks, wide, wideChunks;
};

static DKKC8Columns dkkc8SplitColumns(dim_t columns) {
  DKKC8Columns c;
  c.chunks =
      (columns + LIBJIT_DKKC8_TILE_PIXELS - 1) / LIBJIT_DKKC8_TILE_PIXELS;
  c.wide = (columns + c.chunks - 1) / c.chunks;
  c.wideChunks = columns - c.chunks * (c.wide - 1);
  return c;
}

/// One output row's pass of one tap: the row's output, input row and the
/// span's filter at the tap, and whether the pass adds the partial sums to
/// the bias (at the first tap).
struct DKKC8RowPass {
  float *out;
  const float *in, *f;
  bool first, clamp;
};

/// The tail columns of one tap's pass over the rows, gathered across rows
/// into full tiles: columns of one column each, independent, so that the
/// tail of a short row shares its filter vectors with the next rows'
/// tails. `row` is the output row of the first column waiting.
struct DKKC8Tail {
  DKKC8TileArgs t;
  dim_t count, row;
};

/// Runs the tiles of the columns waiting in the tail.
static void dkkc8FlushTail(DKKC8Tail &tail, const DKKC8Span &s) {
  DKKC8TileArgs &t = tail.t;
  const DKKC8Columns cols = dkkc8SplitColumns(tail.count);
  DKKC8TileArgs part;
  part.f = t.f;
  part.fNext = t.fNext;
  part.C = t.C;
  part.clamp = t.clamp;
  part.lo = t.lo;
  part.hi = t.hi;
  dim_t w0 = 0;
  for (dim_t i = 0; i < cols.chunks; i++) {
    const dim_t yt = i < cols.wideChunks ? cols.wide : cols.wide - 1;
    for (dim_t w = 0; w < yt; w++) {
      part.out[w] = t.out[w0 + w];
      part.from[w] = t.from[w0 + w];
      part.in[w] = t.in[w0 + w];
    }
    dkkc8ColumnTiles(yt, part, s);
    w0 += yt;
  }
  tail.count = 0;
}

/// The partial sums of the pass's tap over the input channels of the group
/// for the output channels of span s, for the block of sizeGroupY columns
/// from y whose input columns are iy, iy + stride, ... (the grouped phase),
/// in tiles of at most LIBJIT_DKKC8_TILE_PIXELS columns.
static void libjit_convDKKC8_convolve_channel(const DKKC8Conv &k,
                                              const DKKC8Span &s,
                                              const DKKC8RowPass &p,
                                              const DKKC8Columns &cols, dim_t y,
                                              dim_t iy) {
  const LibjitConvGeom &g = k.g;
  DKKC8TileArgs t;
  t.f = p.f;
  t.fNext = k.blockStride;
  t.C = k.inCperG;
  t.clamp = p.clamp;
  t.lo = k.act.lo;
  t.hi = k.act.hi;
  float *out = p.out + y * g.OC;
  const float *in = p.in + iy * g.C;
  const dim_t inStep = g.sW * g.C;
  for (dim_t i = 0; i < cols.chunks; i++) {
    const dim_t yt = i < cols.wideChunks ? cols.wide : cols.wide - 1;
    for (dim_t w = 0; w < yt; w++) {
      t.out[w] = out + w * g.OC;
      t.from[w] = p.first ? k.bias + s.oc : t.out[w];
      t.in[w] = in + w * inStep;
    }
    dkkc8ColumnTiles(yt, t, s);
    out += yt * g.OC;
    in += yt * inStep;
  }
}

/// Writes the bias of span s into `count` output pixels from out on.
static void dkkc8WriteBias(const DKKC8Conv &k, const DKKC8Span &s, float *out,
                           dim_t count) {
  const float *b = k.bias + s.oc;
  const floatv last =
      libjit_load_lanes(b + (s.vectors - 1) * LIBJIT_VL, s.lanes);
  for (dim_t i = 0; i < count; i++, out += k.g.OC) {
    for (dim_t v = 0; v + 1 < s.vectors; v++)
      StoreuFloatV(out + v * LIBJIT_VL, LoaduFloatV(b + v * LIBJIT_VL));
    libjit_store_lanes(out + (s.vectors - 1) * LIBJIT_VL, last, s.lanes);
  }
}

/// Activates the finished sums of span s at `count` output pixels from out
/// on: Relu and Clip clamp whole vectors, the others go lane by lane.
static void dkkc8Activate(const DKKC8Conv &k, const DKKC8Span &s, float *out,
                          dim_t count) {
  for (dim_t i = 0; i < count; i++, out += k.g.OC) {
    for (dim_t v = 0; v + 1 < s.vectors; v++)
      StoreuFloatV(
          out + v * LIBJIT_VL,
          libjit_conv_activate(LoaduFloatV(out + v * LIBJIT_VL), k.act));
    float *last = out + (s.vectors - 1) * LIBJIT_VL;
    libjit_store_lanes(
        last, libjit_conv_activate(libjit_load_lanes(last, s.lanes), k.act),
        s.lanes);
  }
}

/// Input position of output position o at tap f: o * stride - pad + f.
static LIBJIT_INLINE sdim_t dkkc8InputPos(dim_t o, dim_t stride, dim_t pad,
                                          dim_t f) {
  return sdim_t(o * stride) - sdim_t(pad) + sdim_t(f);
}

/// Where a pixel tile finds vector r of the filter of its i-th (tap, input
/// channel) pair: at f + i * VL + r * fNext in the DKKC8 blocks, or at
/// f + (i * RT + r) * VL in a copy packed for the tile, where one pointer
/// reaches all RT vectors.
template <int RT, bool Packed> struct DKKC8PixelFilter {
  static LIBJIT_INLINE dim_t vectorStep(dim_t fNext) {
    return Packed ? LIBJIT_VL : fNext;
  }
  static constexpr dim_t pairStep = Packed ? RT * LIBJIT_VL : LIBJIT_VL;
};

/// Adds the products of `count` consecutive (tap, input channel) pairs,
/// the input values from ip and the filter vectors from fp, to acc: first
/// to last, or last to first when Back holds.
template <int RT, bool Packed, bool Back>
static LIBJIT_INLINE void dkkc8Accumulate(floatv *acc, const float *ip,
                                          const float *fp, dim_t fNext,
                                          dim_t count) {
  typedef DKKC8PixelFilter<RT, Packed> F;
  const dim_t vStep = F::vectorStep(fNext);
  if (Back)
    fp += (count - 1) * F::pairStep;
  LIBJIT_NO_UNROLL
  for (dim_t i = 0; i < count; i++) {
    const floatv b = BroadcastFloatV(ip[Back ? count - 1 - i : i]);
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < RT; r++)
      acc[r] += b * LoaduFloatV(fp + r * vStep);
    if (Back)
      fp -= F::pairStep;
    else
      fp += F::pairStep;
  }
}

/// One pixel's tile of RT output vectors over every tap inside the input,
/// from the bias on. Nothing else touches the pixel's output between its
/// taps, so its sums stay in registers: each tap's products are added to
/// them as that tap's partial sum would be. The kW taps of a filter row
/// whose input columns all lie inside the input read, with one group, one
/// run of kW * C channels, in the input as in the filter, in the same order
/// as tap by tap. With Back the taps go from the last to the first (so
/// that a pixel after one that went forward starts with the part of the
/// filter still in the cache). A Relu or Clip clamps the finished sums
/// before they are stored.
template <int RT, bool Packed, bool Back>
static LIBJIT_INLINE void dkkc8PixelTile(const DKKC8Conv &k, float *out,
                                         const float *bias, const float *in,
                                         sdim_t ix0, sdim_t iy0, const float *f,
                                         dim_t lanes) {
  typedef DKKC8PixelFilter<RT, Packed> F;
  const LibjitConvGeom &g = k.g;
  const dim_t C = k.inCperG, fNext = k.blockStride;
  const dim_t tapStep = C * F::pairStep;
  floatv acc[RT];
  LIBJIT_UNROLL_FULL
  for (int r = 0; r + 1 < RT; r++)
    acc[r] = LoaduFloatV(bias + r * LIBJIT_VL);
  acc[RT - 1] = libjit_load_lanes(bias + (RT - 1) * LIBJIT_VL, lanes);
  const bool runs = C == g.C && iy0 >= 0 && iy0 + sdim_t(g.kW) <= sdim_t(g.W);
  for (dim_t i = 0; i < g.kH; i++) {
    const dim_t fx = Back ? g.kH - 1 - i : i;
    const sdim_t ix = ix0 + sdim_t(fx);
    if (ix < 0 || ix >= sdim_t(g.H))
      continue;
    const float *row = in + dim_t(ix) * g.W * g.C;
    const float *frow = f + fx * g.kW * tapStep;
    if (runs) {
      dkkc8Accumulate<RT, Packed, Back>(acc, row + dim_t(iy0) * g.C, frow,
                                        fNext, g.kW * C);
      continue;
    }
    for (dim_t j = 0; j < g.kW; j++) {
      const dim_t fy = Back ? g.kW - 1 - j : j;
      const sdim_t iy = iy0 + sdim_t(fy);
      if (iy >= 0 && iy < sdim_t(g.W))
        dkkc8Accumulate<RT, Packed, Back>(acc, row + dim_t(iy) * g.C,
                                          frow + fy * tapStep, fNext, C);
    }
  }
  if (k.act.clamp) {
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < RT; r++)
      acc[r] = libjit_clamp_floatv(acc[r], k.act.lo, k.act.hi);
  }
  LIBJIT_UNROLL_FULL
  for (int r = 0; r + 1 < RT; r++)
    StoreuFloatV(out + r * LIBJIT_VL, acc[r]);
  libjit_store_lanes(out + (RT - 1) * LIBJIT_VL, acc[RT - 1], lanes);
}

/// The pixel tile of rt <= RT vectors, forward or back.
template <int RT, bool Packed>
static LIBJIT_INLINE void
dkkc8PixelTileOf(dim_t rt, const DKKC8Conv &k, float *out, const float *bias,
                 const float *in, sdim_t ix0, sdim_t iy0, const float *f,
                 dim_t lanes, bool back) {
  if constexpr (RT > 1) {
    if (rt < dim_t(RT)) {
      dkkc8PixelTileOf<RT - 1, Packed>(rt, k, out, bias, in, ix0, iy0, f, lanes,
                                       back);
      return;
    }
  }
  if (back)
    dkkc8PixelTile<RT, Packed, true>(k, out, bias, in, ix0, iy0, f, lanes);
  else
    dkkc8PixelTile<RT, Packed, false>(k, out, bias, in, ix0, iy0, f, lanes);
}

/// Copies the filter of rt vectors from f (blocks fNext apart) for `pairs`
/// (tap, input channel) pairs into packed[pair][r][VL].
static void dkkc8PackTile(float *packed, const float *f, dim_t fNext, dim_t rt,
                          dim_t pairs) {
  for (dim_t i = 0; i < pairs; i++)
    for (dim_t r = 0; r < rt; r++)
      StoreuFloatV(packed + (i * rt + r) * LIBJIT_VL,
                   LoaduFloatV(f + r * fNext + i * LIBJIT_VL));
}

/// Pixels of a run tile of one vector: twice those of a wider tile, so that
/// enough independent multiply-adds hide their latency.
#define LIBJIT_DKKC8_NARROW_PIXELS 12
/// Pixels of a run whose tiles take turns: each tile passes over all of
/// them before the next, so that its filter vectors stay in the first-level
/// cache while the chunk's inputs serve every tile.
#define LIBJIT_DKKC8_RUN_CHUNK 48
/// Floats of the copies of the edge pixels' windows (see dkkc8EdgePixels),
/// on the stack.
#define LIBJIT_DKKC8_EDGE_FLOATS (LIBJIT_CONV_PACK_FLOATS / 2)

/// Output columns [lo, hi) of a row whose kW taps all lie inside the input
/// row.
static void dkkc8InsideColumns(const LibjitConvGeom &g, dim_t &lo,
                               dim_t &hi) {
  lo = (g.pL + g.sW - 1) / g.sW;
  hi = g.W + g.pL < g.kW ? 0 : (g.W + g.pL - g.kW) / g.sW + 1;
  if (hi > g.OW)
    hi = g.OW;
  if (lo > hi)
    lo = hi;
}

/// Where the tiles of a run of output pixels read: the first pixel's input
/// at its first filter row and first tap (the group's first channel), the
/// step to the next pixel's input, to the next filter row and to the next
/// tap; the filter rows to take and the span's filter at the first of
/// them. With `merged` the kW taps of a filter row are one run of
/// kW * inCperG channels, in the input as in the filter.
struct DKKC8Run {
  const float *in;
  dim_t inStep, rowStride, tapStep, rows;
  bool merged;
  const float *f;
};

/// A register tile of RT output vectors by YT pixels of a run over all its
/// taps, from the bias, its filter vectors loaded once for all pixels: the
/// sums stay in registers from the first tap to the last, each output
/// taking its taps row by row, tap by tap, channel by channel. Pixel w
/// reads its input from ins[w] on, as the run steps through it, and its
/// sums go to outs[w] + oc. A Relu or Clip clamps the finished sums before
/// they are stored; only `lanes` lanes of the last vector are stored.
template <int RT, int YT>
static LIBJIT_INLINE void dkkc8RunTile(const DKKC8Conv &k, const DKKC8Run &run,
                                       const float *const *ins,
                                       float *const *outs, dim_t oc,
                                       const float *bias, const float *f,
                                       dim_t lanes) {
  const LibjitConvGeom &g = k.g;
  const dim_t segments = run.merged ? 1 : g.kW;
  const dim_t len = run.merged ? g.kW * k.inCperG : k.inCperG;
  floatv b[RT];
  LIBJIT_UNROLL_FULL
  for (int r = 0; r + 1 < RT; r++)
    b[r] = LoaduFloatV(bias + r * LIBJIT_VL);
  b[RT - 1] = libjit_load_lanes(bias + (RT - 1) * LIBJIT_VL, lanes);
  floatv acc[YT][RT];
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++) {
    LIBJIT_UNROLL_FULL
    for (int r = 0; r < RT; r++)
      acc[w][r] = b[r];
  }
  // The filter's (row, tap, channel) triples lie one after the other, so
  // its pointer only moves on; each pixel's input pointer steps from
  // segment to segment and from row to row.
  const float *ip[YT];
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++)
    ip[w] = ins[w];
  const dim_t rowRest = run.rowStride - segments * run.tapStep;
  const float *fp = f;
  const dim_t steps = run.rows * segments;
  LIBJIT_NO_UNROLL
  for (dim_t j = 0, s = 0; j < steps; j++) {
    LIBJIT_NO_UNROLL
    for (dim_t c = 0; c < len; c++) {
      floatv fv[RT];
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < RT; r++)
        fv[r] = LoaduFloatV(fp + r * k.blockStride);
      LIBJIT_UNROLL_FULL
      for (int w = 0; w < YT; w++) {
        const floatv x = BroadcastFloatV(ip[w][c]);
        LIBJIT_UNROLL_FULL
        for (int r = 0; r < RT; r++)
          acc[w][r] += x * fv[r];
      }
      fp += LIBJIT_VL;
    }
    dim_t step = run.tapStep;
    if (++s == segments) {
      s = 0;
      step += rowRest;
    }
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < YT; w++)
      ip[w] += step;
  }
  if (k.act.clamp) {
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < YT; w++) {
      LIBJIT_UNROLL_FULL
      for (int r = 0; r < RT; r++)
        acc[w][r] = libjit_clamp_floatv(acc[w][r], k.act.lo, k.act.hi);
    }
  }
  LIBJIT_UNROLL_FULL
  for (int w = 0; w < YT; w++) {
    float *o = outs[w] + oc;
    LIBJIT_UNROLL_FULL
    for (int r = 0; r + 1 < RT; r++)
      StoreuFloatV(o + r * LIBJIT_VL, acc[w][r]);
    libjit_store_lanes(o + (RT - 1) * LIBJIT_VL, acc[w][RT - 1], lanes);
  }
}

/// The run tile of RT vectors by yt <= YT pixels.
template <int RT, int YT>
static LIBJIT_INLINE void
dkkc8RunTileOf(dim_t yt, const DKKC8Conv &k, const DKKC8Run &run,
               const float *const *ins, float *const *outs, dim_t oc,
               const float *bias, const float *f, dim_t lanes) {
  if constexpr (YT > 1) {
    if (yt < dim_t(YT)) {
      dkkc8RunTileOf<RT, YT - 1>(yt, k, run, ins, outs, oc, bias, f, lanes);
      return;
    }
  }
  dkkc8RunTile<RT, YT>(k, run, ins, outs, oc, bias, f, lanes);
}

/// `count` pixels of a run (pixel p's input at ins[p], its output at
/// outs[p]) with tiles of RT vectors: as few tiles of at most YT pixels as
/// hold them, split evenly (a tile of few pixels waits on its own
/// multiply-adds).
template <int RT>
static void dkkc8RunPixelsOf(const DKKC8Conv &k, const DKKC8Run &run,
                             const float *const *ins, float *const *outs,
                             dim_t oc, dim_t count, const float *bias,
                             const float *f, dim_t lanes) {
  constexpr int YT =
      RT == 1 ? LIBJIT_DKKC8_NARROW_PIXELS : LIBJIT_DKKC8_TILE_PIXELS;
  const dim_t tiles = (count + YT - 1) / YT;
  const dim_t wide = (count + tiles - 1) / tiles;
  const dim_t wideTiles = count - tiles * (wide - 1);
  dim_t p = 0;
  for (dim_t i = 0; i < tiles; i++) {
    const dim_t yt = i < wideTiles ? wide : wide - 1;
    dkkc8RunTileOf<RT, YT>(yt, k, run, ins + p, outs + p, oc, bias, f, lanes);
    p += yt;
  }
}

/// The run's pixels with tiles of rt <= RT vectors.
template <int RT>
static LIBJIT_INLINE void
dkkc8RunVectors(dim_t rt, const DKKC8Conv &k, const DKKC8Run &run,
                const float *const *ins, float *const *outs, dim_t oc,
                dim_t count, const float *bias, const float *f, dim_t lanes) {
  if constexpr (RT > 1) {
    if (rt < dim_t(RT)) {
      dkkc8RunVectors<RT - 1>(rt, k, run, ins, outs, oc, count, bias, f,
                              lanes);
      return;
    }
  }
  dkkc8RunPixelsOf<RT>(k, run, ins, outs, oc, count, bias, f, lanes);
}

/// What the code of a run's tiles may take for known: nothing, that each
/// filter row is one run of channels (`merged`), or that the run is the
/// pointwise image's (one step of merged channels).
enum DKKC8RunKind { kDKKC8RunAny, kDKKC8RunMerged, kDKKC8RunPointwise };

/// The span's sums at `count` pixels of a run (pixel p's input at ins[p],
/// its output at outs[p]), finished and activated: the span's tiles take
/// turns over them. The tiles' loops keep the steps that the kind of run
/// fixes as constants (with fewer values live, the tiles' pointers stay in
/// registers).
template <int Kind>
static LIBJIT_INLINE void
dkkc8RunChunkTiles(const DKKC8Conv &k, const DKKC8Span &s,
                   const DKKC8Run &given, const float *const *ins,
                   float *const *outs, dim_t count) {
  DKKC8Run run = given;
  if (Kind != kDKKC8RunAny)
    run.merged = true;
  if (Kind == kDKKC8RunPointwise) {
    run.rows = 1;
    run.rowStride = 0;
    run.tapStep = 0;
  }
  constexpr int most = dkkc8TileVectors(LIBJIT_DKKC8_TILE_PIXELS);
  const DKKC8Tiles &tiles = s.tiles[LIBJIT_DKKC8_TILE_PIXELS];
  const dim_t n = tiles.countA + tiles.countB;
  dim_t oc = 0;
  const float *f = run.f;
  for (dim_t i = 0; i < n; i++) {
    const dim_t rt = i < tiles.countA ? tiles.rtA : tiles.rtA - 1;
    dkkc8RunVectors<most>(rt, k, run, ins, outs, oc, count, k.bias + s.oc + oc,
                          f, i + 1 == n ? s.lanes : LIBJIT_VL);
    oc += rt * LIBJIT_VL;
    f += rt * k.blockStride;
  }
  if (k.act.perLane)
    for (dim_t p = 0; p < count; p++)
      dkkc8Activate(k, s, outs[p], 1);
}

/// dkkc8RunChunkTiles out of line, one copy per kind of run.
template <int Kind>
LIBJIT_OUTLINE static void
dkkc8RunChunk(const DKKC8Conv &k, const DKKC8Span &s, const DKKC8Run &run,
              const float *const *ins, float *const *outs, dim_t count) {
  dkkc8RunChunkTiles<Kind>(k, s, run, ins, outs, count);
}

/// dkkc8RunChunk of the run's kind, merged or not.
static void dkkc8RunChunkOf(const DKKC8Conv &k, const DKKC8Span &s,
                            const DKKC8Run &run, const float *const *ins,
                            float *const *outs, dim_t count) {
  if (run.merged)
    dkkc8RunChunk<kDKKC8RunMerged>(k, s, run, ins, outs, count);
  else
    dkkc8RunChunk<kDKKC8RunAny>(k, s, run, ins, outs, count);
}

/// The span's sums at `count` output pixels from out on (OC apart), whose
/// inputs the run gives, in chunks of pixels; the last chunk takes the
/// rest, up to twice a chunk, so that no chunk is left with a partial tile
/// of few pixels. Pointwise says that the run is the pointwise image's,
/// whose chunks' tiles are then inlined here.
template <bool Pointwise>
LIBJIT_OUTLINE static void
dkkc8RunPixels(const DKKC8Conv &k, const DKKC8Span &s, const DKKC8Run &run,
               float *out, dim_t count) {
  const float *ins[2 * LIBJIT_DKKC8_RUN_CHUNK];
  float *outs[2 * LIBJIT_DKKC8_RUN_CHUNK];
  for (dim_t p0 = 0, m; p0 < count; p0 += m) {
    m = count - p0 < 2 * LIBJIT_DKKC8_RUN_CHUNK ? count - p0
                                                 : LIBJIT_DKKC8_RUN_CHUNK;
    for (dim_t p = 0; p < m; p++) {
      ins[p] = run.in + (p0 + p) * run.inStep;
      outs[p] = out + (p0 + p) * k.g.OC;
    }
    if (Pointwise)
      dkkc8RunChunkTiles<kDKKC8RunPointwise>(k, s, run, ins, outs, m);
    else
      dkkc8RunChunkOf(k, s, run, ins, outs, m);
  }
}

/// The output pixels at the left and right edges of the rows, whose taps
/// are partly outside the input, gathered into runs: each pixel's window
/// (kH x kW taps of inCperG channels) copied, with zeros for the taps
/// outside the input (their products add nothing), so that the copies are
/// runs of equally spaced pixels with one run of channels per filter row.
struct DKKC8Edges {
  float *copies;
  float *outs[LIBJIT_DKKC8_NARROW_PIXELS];
  dim_t count, most, window;
};

/// Runs the tiles of the edge pixels waiting.
static void dkkc8FlushEdges(const DKKC8Conv &k, const DKKC8Span &s,
                            const float *f, DKKC8Edges &e) {
  if (e.count == 0)
    return;
  DKKC8Run run;
  run.in = e.copies;
  run.inStep = e.window;
  run.rowStride = k.g.kW * k.inCperG;
  run.tapStep = k.inCperG;
  run.rows = k.g.kH;
  run.merged = true;
  run.f = f;
  const float *ins[LIBJIT_DKKC8_NARROW_PIXELS];
  for (dim_t p = 0; p < e.count; p++)
    ins[p] = e.copies + p * e.window;
  dkkc8RunChunk<kDKKC8RunMerged>(k, s, run, ins, e.outs, e.count);
  e.count = 0;
}

/// Adds the edge pixel (x, y) to the waiting ones, its window copied from
/// the image's input in (at the group's first channel).
static void dkkc8AddEdge(const DKKC8Conv &k, const DKKC8Span &s,
                         const float *in, const float *f, float *out, dim_t x,
                         dim_t y, DKKC8Edges &e) {
  const LibjitConvGeom &g = k.g;
  const dim_t Cg = k.inCperG;
  float *copy = e.copies + e.count * e.window;
  const sdim_t ix0 = dkkc8InputPos(x, g.sH, g.pT, 0);
  const sdim_t iy0 = dkkc8InputPos(y, g.sW, g.pL, 0);
  for (dim_t fx = 0; fx < g.kH; fx++) {
    const sdim_t ix = ix0 + sdim_t(fx);
    for (dim_t fy = 0; fy < g.kW; fy++, copy += Cg) {
      const sdim_t iy = iy0 + sdim_t(fy);
      if (ix < 0 || ix >= sdim_t(g.H) || iy < 0 || iy >= sdim_t(g.W)) {
        for (dim_t c = 0; c < Cg; c++)
          copy[c] = 0.0f;
        continue;
      }
      const float *from = in + (dim_t(ix) * g.W + dim_t(iy)) * g.C;
      for (dim_t c = 0; c < Cg; c++)
        copy[c] = from[c];
    }
  }
  e.outs[e.count] = out;
  if (++e.count == e.most)
    dkkc8FlushEdges(k, s, f, e);
}

/// Whether every output pixel reads the input pixel of its own index (one
/// tap, stride one, no padding): the image is one run of pixels.
static bool dkkc8Pointwise(const LibjitConvGeom &g) {
  return g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.pT == 0 &&
         g.pL == 0 && g.OH == g.H && g.OW == g.W;
}

/// The edge pixel (x, y) alone with the span's tiles of one pixel, their
/// filters one after the other from f (packed when Packed holds), then its
/// activation when it goes lane by lane; every other column takes its taps
/// back to front. Out of line: its tiles once for every edge of the rows.
template <bool Packed>
LIBJIT_OUTLINE static void
dkkc8EdgePixel(const DKKC8Conv &k, const DKKC8Span &s, const float *in,
               const float *f, float *out, dim_t x, dim_t y) {
  const LibjitConvGeom &g = k.g;
  const DKKC8Tiles &tiles = s.tiles[1];
  const dim_t count = tiles.countA + tiles.countB;
  const dim_t pairs = g.kH * g.kW * k.inCperG;
  const sdim_t ix0 = dkkc8InputPos(x, g.sH, g.pT, 0);
  const sdim_t iy0 = dkkc8InputPos(y, g.sW, g.pL, 0);
  float *o = out;
  const float *b = k.bias + s.oc;
  for (dim_t i = 0; i < count; i++) {
    const dim_t rt = i < tiles.countA ? tiles.rtA : tiles.rtA - 1;
    dkkc8PixelTileOf<dkkc8TileVectors(1), Packed>(
        rt, k, o, b, in, ix0, iy0, f, i + 1 == count ? s.lanes : LIBJIT_VL,
        y % 2 == 1);
    o += rt * LIBJIT_VL;
    b += rt * LIBJIT_VL;
    f += Packed ? pairs * rt * LIBJIT_VL : rt * k.blockStride;
  }
  if (k.act.perLane)
    dkkc8Activate(k, s, out, 1);
}

/// Each output row in turn: the columns whose taps all lie inside the
/// input row are one run of the image (the filter rows outside the input
/// left out; the rows with all of them inside make one run together), the
/// edge columns are gathered across rows into runs of their windows'
/// copies, with `edges` (when their copies fit its buffer), else computed
/// one pixel at a time from edgeF (packed when Packed holds).
template <bool Packed>
static void dkkc8PixelsFilter(const DKKC8Conv &k, dim_t n, const DKKC8Span &s,
                              const float *in, const float *f,
                              const float *edgeF, DKKC8Edges *edges) {
  const LibjitConvGeom &g = k.g;
  float *image = k.out + n * g.OH * g.OW * g.OC + s.oc;
  dim_t lo, hi;
  dkkc8InsideColumns(g, lo, hi);
  auto edge = [&](dim_t x, dim_t y) {
    float *out = image + (x * g.OW + y) * g.OC;
    if (edges)
      dkkc8AddEdge(k, s, in, f, out, x, y, *edges);
    else
      dkkc8EdgePixel<Packed>(k, s, in, edgeF, out, x, y);
  };
  // The inside columns of the rows whose filter rows all lie inside the
  // input take the same taps: they are one run across the rows, so that
  // no tile stops at a row's end.
  DKKC8Run full;
  full.in = in;
  full.inStep = g.sW * g.C;
  full.rowStride = g.W * g.C;
  full.tapStep = g.C;
  full.merged = k.inCperG == g.C;
  full.rows = g.kH;
  full.f = f;
  const float *ins[LIBJIT_DKKC8_RUN_CHUNK];
  float *outs[LIBJIT_DKKC8_RUN_CHUNK];
  dim_t pending = 0;
  for (dim_t x = 0; x < g.OH; x++) {
    const sdim_t ix0 = dkkc8InputPos(x, g.sH, g.pT, 0);
    float *row = image + x * g.OW * g.OC;
    for (dim_t y = 0; y < lo; y++)
      edge(x, y);
    if (lo < hi) {
      // The filter rows inside the input.
      const sdim_t top = ix0 < 0 ? -ix0 : 0;
      const sdim_t bottom = ix0 + sdim_t(g.kH) > sdim_t(g.H)
                                ? sdim_t(g.H) - ix0
                                : sdim_t(g.kH);
      DKKC8Run run;
      run.inStep = g.sW * g.C;
      run.rowStride = g.W * g.C;
      run.tapStep = g.C;
      run.merged = k.inCperG == g.C;
      run.rows = bottom > top ? dim_t(bottom - top) : 0;
      run.in = in;
      run.f = f;
      if (run.rows) {
        run.in += (dim_t(ix0 + top) * g.W + dim_t(lo * g.sW - g.pL)) * g.C;
        run.f += dim_t(top) * g.kW * k.tapStride;
      }
      if (run.rows < g.kH) {
        dkkc8RunPixels<false>(k, s, run, row + lo * g.OC, hi - lo);
      } else {
        for (dim_t y = lo; y < hi; y++) {
          ins[pending] = run.in + (y - lo) * run.inStep;
          outs[pending] = row + y * g.OC;
          if (++pending == LIBJIT_DKKC8_RUN_CHUNK) {
            dkkc8RunChunkOf(k, s, full, ins, outs, pending);
            pending = 0;
          }
        }
      }
    }
    for (dim_t y = hi; y < g.OW; y++)
      edge(x, y);
  }
  if (pending)
    dkkc8RunChunkOf(k, s, full, ins, outs, pending);
  if (edges)
    dkkc8FlushEdges(k, s, f, *edges);
}

/// The pixels of span s with the edge pixels' windows copied into runs of
/// `fit` pixels at most. (Each stack buffer in a function of its own, so
/// that a call holds one of them.)
LIBJIT_OUTLINE static void dkkc8PixelsCopiedEdges(const DKKC8Conv &k, dim_t n,
                                                  const DKKC8Span &s,
                                                  const float *in,
                                                  const float *f, dim_t fit) {
  alignas(64) float copies[LIBJIT_DKKC8_EDGE_FLOATS];
  DKKC8Edges e;
  e.copies = copies;
  e.count = 0;
  e.window = k.g.kH * k.g.kW * k.inCperG;
  e.most = fit < LIBJIT_DKKC8_NARROW_PIXELS ? fit : LIBJIT_DKKC8_NARROW_PIXELS;
  dkkc8PixelsFilter<false>(k, n, s, in, f, f, &e);
}

/// The pixels of span s with the edge pixels one at a time, reading the
/// span's filter packed for their tiles.
LIBJIT_OUTLINE static void dkkc8PixelsPackedEdges(const DKKC8Conv &k, dim_t n,
                                                  const DKKC8Span &s,
                                                  const float *in,
                                                  const float *f) {
  const dim_t pairs = k.g.kH * k.g.kW * k.inCperG;
  alignas(64) float packed[LIBJIT_CONV_PACK_FLOATS];
  const DKKC8Tiles &tiles = s.tiles[1];
  float *p = packed;
  const float *from = f;
  for (dim_t i = 0; i < tiles.countA + tiles.countB; i++) {
    const dim_t rt = i < tiles.countA ? tiles.rtA : tiles.rtA - 1;
    dkkc8PackTile(p, from, k.blockStride, rt, pairs);
    p += pairs * rt * LIBJIT_VL;
    from += rt * k.blockStride;
  }
  dkkc8PixelsFilter<true>(k, n, s, in, f, packed, nullptr);
}

/// Pixel first: each output pixel takes every tap inside the input, its
/// sums finished, and activated, before they are stored. A pointwise layer
/// is one run of pixels over the whole image; otherwise each row's pixels
/// whose taps all lie inside the input are a run, and the pixels at the
/// edges are runs of copies of their windows. Edge pixels whose windows are
/// too large for runs of a wide tile's pixels go one at a time, reading a
/// copy of the span's filter packed for their tiles when it fits the stack
/// buffer, else in shorter runs while two windows fit.
static void libjit_convDKKC8_foreach_xy_pixels_filter(const DKKC8Conv &k,
                                                      dim_t n, dim_t d,
                                                      dim_t numDepthRegs,
                                                      dim_t depthStrips,
                                                      dim_t grp, dim_t end) {
  const LibjitConvGeom &g = k.g;
  const DKKC8Span s = dkkc8Strips(d, numDepthRegs, depthStrips, end);
  const dim_t block =
      grp * k.blocksPerGroup + (s.oc - grp * k.outCperG) / LIBJIT_VL;
  const float *in = k.in + n * g.H * g.W * g.C + grp * k.inCperG;
  const float *f = k.filter + block * k.blockStride;
  if (dkkc8Pointwise(g)) {
    DKKC8Run run;
    run.in = in;
    run.inStep = g.C;
    run.rowStride = 0;
    run.tapStep = 0;
    run.rows = 1;
    run.merged = true;
    run.f = f;
    dkkc8RunPixels<true>(k, s, run, k.out + n * g.OH * g.OW * g.OC + s.oc,
                         g.OH * g.OW);
    return;
  }
  dim_t lo, hi;
  dkkc8InsideColumns(g, lo, hi);
  const dim_t pairs = g.kH * g.kW * k.inCperG;
  if (lo == 0 && hi == g.OW) {
    dkkc8PixelsFilter<false>(k, n, s, in, f, f, nullptr);
    return;
  }
  // Runs of the edges' copies, of as many pixels as a tile of one vector
  // takes when they fit, else at least as many as a wider tile takes; or
  // one pixel at a time over a packed filter, which the first-level cache
  // holds; or else runs of fewer copies, whose tiles still read each
  // filter vector once for several pixels.
  const dim_t fit = LIBJIT_DKKC8_EDGE_FLOATS / pairs;
  const bool packs =
      uint64_t(pairs) * s.vectors * LIBJIT_VL <= LIBJIT_CONV_PACK_FLOATS;
  if (fit >= LIBJIT_DKKC8_TILE_PIXELS || (!packs && fit >= 2)) {
    dkkc8PixelsCopiedEdges(k, n, s, in, f, fit);
    return;
  }
  if (!packs) {
    dkkc8PixelsFilter<false>(k, n, s, in, f, f, nullptr);
    return;
  }
  dkkc8PixelsPackedEdges(k, n, s, in, f);
}

/// The `count` output pixels from out on that the pass's tap does not
/// reach: the first tap writes their bias, the last one (when its tiles
/// clamp what they finish) activates them.
static void dkkc8Untouched(const DKKC8Conv &k, const DKKC8Span &s,
                           const DKKC8RowPass &p, float *out, dim_t count) {
  if (p.first)
    dkkc8WriteBias(k, s, out, count);
  if (p.clamp)
    dkkc8Activate(k, s, out, count);
}

/// One pass of tap (fx, fy) over output row x: the grouped phase, then
/// the tail phase, whose columns join the tail's waiting columns (run
/// whenever a tile's worth waits). The first tap's pass adds its partial
/// sums to the bias and writes the bias where it adds none; the last tap's
/// tiles clamp (Relu, Clip) the sums they finish.
static void dkkc8FilterRow(const DKKC8Conv &k, dim_t n, const DKKC8Span &s,
                           dim_t x, dim_t fx, dim_t fy, dim_t grp,
                           dim_t sizeGroupY, const DKKC8Columns &group,
                           bool first, DKKC8Tail &tail) {
  const LibjitConvGeom &g = k.g;
  DKKC8RowPass p;
  p.out = k.out + (n * g.OH + x) * g.OW * g.OC + s.oc;
  p.first = first;
  p.clamp = tail.t.clamp;
  const sdim_t ix = dkkc8InputPos(x, g.sH, g.pT, fx);
  if (ix < 0 || ix >= sdim_t(g.H)) {
    dkkc8Untouched(k, s, p, p.out, g.OW);
    return;
  }
  p.in = k.in + ((n * g.H + dim_t(ix)) * g.W) * g.C + grp * k.inCperG;
  p.f = tail.t.f;
  const sdim_t W = sdim_t(g.W);
  const sdim_t groupReach = sdim_t(g.sW * sizeGroupY);
  dim_t y = 0;
  while (y < g.OW) {
    const sdim_t iy = dkkc8InputPos(y, g.sW, g.pL, fy);
    if (iy + groupReach >= W || y + sizeGroupY > g.OW)
      break;
    if (iy < 0) {
      dkkc8Untouched(k, s, p, p.out + y * g.OC, 1);
      y++;
      continue;
    }
    libjit_convDKKC8_convolve_channel(k, s, p, group, y, dim_t(iy));
    y += sizeGroupY;
  }
  // The tail's columns inside the input are consecutive.
  dim_t start = y;
  while (start < g.OW && dkkc8InputPos(start, g.sW, g.pL, fy) < 0)
    start++;
  dim_t stop = start;
  while (stop < g.OW && dkkc8InputPos(stop, g.sW, g.pL, fy) < W)
    stop++;
  dkkc8Untouched(k, s, p, p.out + y * g.OC, start - y);
  dkkc8Untouched(k, s, p, p.out + stop * g.OC, g.OW - stop);
  const float *in =
      p.in + dim_t(dkkc8InputPos(start, g.sW, g.pL, fy)) * g.C;
  for (dim_t c = start; c < stop; c++, in += g.sW * g.C) {
    if (tail.count == 0)
      tail.row = x;
    float *o = p.out + c * g.OC;
    tail.t.out[tail.count] = o;
    tail.t.from[tail.count] = first ? k.bias + s.oc : o;
    tail.t.in[tail.count] = in;
    if (++tail.count == LIBJIT_DKKC8_TILE_PIXELS)
      dkkc8FlushTail(tail, s);
  }
}

/// Input channels per group below which a tap's pass over the image does
/// too little work per partial sum: pixel first keeps the sums of up to 64
/// channels per group in registers over all taps, reading a tile's filter
/// (taps x channels x its vectors) from the first- or second-level cache,
/// where loading and storing them at every tap costs more (measured on
/// ResNeXt's groups of 16 and 32 channels and on 3x3 layers of 16 to 64).
#define LIBJIT_DKKC8_FEW_CHANNELS 65
/// Taps up to which a layer keeps its sums in registers over all taps
/// whatever its channel count (ConvNeXt's 2x2 downsampling): the filter
/// first traversal would reuse each tap's filter over only a few passes.
#define LIBJIT_DKKC8_FEW_TAPS 4

/// Bytes of a span's partial sums that stay in the second-level cache
/// while every tap passes over them.
#define LIBJIT_DKKC8_SUMS_BYTES (128 * 1024)

/// Filter first: each tap in turn scans the image, sizeGroupY neighbouring
/// output columns of a row per block so that the filter vectors serve them
/// all. A group is taken only while the input column one stride past it
/// lies inside the input row and its output columns inside the output row;
/// the columns from where the groups stop to the row's end are the tail,
/// one column at a time. The last tap's pass activates each row once its
/// tail is done. (A tap of a group with few input channels, or one of a few
/// taps, would load and store its partial sums for a few multiply-adds
/// each, or reuse its filter little: such a layer goes pixel first.)
static void libjit_convDKKC8_foreach_xy_filter_pixels(
    const DKKC8Conv &k, dim_t n, dim_t d, dim_t numDepthRegs, dim_t depthStrips,
    dim_t sizeGroupY, dim_t grp, dim_t end) {
  const LibjitConvGeom &g = k.g;
  const DKKC8Span s = dkkc8Strips(d, numDepthRegs, depthStrips, end);
  const DKKC8Columns group = dkkc8SplitColumns(sizeGroupY);
  const dim_t block =
      grp * k.blocksPerGroup + (s.oc - grp * k.outCperG) / LIBJIT_VL;
  float *out = k.out + n * g.OH * g.OW * g.OC + s.oc;
  DKKC8Tail tail;
  tail.t.fNext = k.blockStride;
  tail.t.C = k.inCperG;
  tail.t.lo = k.act.lo;
  tail.t.hi = k.act.hi;
  // Rows in blocks whose partial sums stay in the cache from one tap to
  // the next: every tap passes over a block before the next block (each
  // output still takes its taps' partial sums in their order).
  const dim_t rowBytes = g.OW * s.vectors * LIBJIT_VL * sizeof(float);
  dim_t rows = g.OH;
  if (g.kH * g.kW > 1 && uint64_t(rowBytes) * g.OH > LIBJIT_DKKC8_SUMS_BYTES)
    rows = rowBytes * 2 > LIBJIT_DKKC8_SUMS_BYTES
               ? 1
               : LIBJIT_DKKC8_SUMS_BYTES / 2 / rowBytes;
  for (dim_t x0 = 0; x0 < g.OH; x0 += rows) {
    const dim_t x1 = g.OH - x0 < rows ? g.OH : x0 + rows;
    for (dim_t fx = 0; fx < g.kH; fx++)
      for (dim_t fy = 0; fy < g.kW; fy++) {
        const bool first = fx == 0 && fy == 0;
        const bool lastTap = fx + 1 == g.kH && fy + 1 == g.kW;
        // The last tap's tiles clamp the sums they finish; a row activated
        // otherwise is activated once its tail is done.
        tail.t.clamp = lastTap && k.act.clamp;
        const bool last = lastTap && k.activate && !k.act.clamp;
        tail.t.f =
            k.filter + block * k.blockStride + (fx * g.kW + fy) * k.tapStride;
        tail.count = 0;
        dim_t done = x0;
        for (dim_t x = x0; x < x1; x++) {
          dkkc8FilterRow(k, n, s, x, fx, fy, grp, sizeGroupY, group, first,
                         tail);
          const dim_t finished = tail.count ? tail.row : x + 1;
          if (last && finished > done) {
            dkkc8Activate(k, s, out + done * g.OW * g.OC,
                          (finished - done) * g.OW);
            done = finished;
          }
        }
        if (tail.count)
          dkkc8FlushTail(tail, s);
        if (last && done < x1)
          dkkc8Activate(k, s, out + done * g.OW * g.OC, (x1 - done) * g.OW);
      }
  }
}

/// The direct form: for each batch entry and group the chosen traversal,
/// filter first for each span of depth strips, pixel first for all of the
/// group's strips at once; a layer of few input channels per group or few
/// taps goes pixel first, keeping its sums in registers over all taps.
/// Each traversal writes the bias into its span's output before the first
/// partial sum reaches it (a pixel's sums start from it, a row takes it at
/// the first tap's pass), where the output is still in the cache.
static void convDKKC8Direct(const DKKC8Conv &k, dim_t N, dim_t group,
                            unsigned pixelScanFirst, unsigned numDepthRegs,
                            unsigned sizeGroupY, unsigned depthStrips) {
  const LibjitConvGeom &g = k.g;
  const dim_t step = LIBJIT_VL * numDepthRegs * depthStrips;
  // Pixel first takes all of a group's strips in one visit of each pixel:
  // a chunk's inputs then serve every tile of the group's channels.
  const bool pixelFirst = pixelScanFirst ||
                          k.inCperG < LIBJIT_DKKC8_FEW_CHANNELS ||
                          g.kH * g.kW <= LIBJIT_DKKC8_FEW_TAPS;
  const dim_t groupStrips =
      (k.outCperG + LIBJIT_VL * numDepthRegs - 1) / (LIBJIT_VL * numDepthRegs);
  for (dim_t n = 0; n < N; n++)
    for (dim_t grp = 0; grp < group; grp++) {
      const dim_t start = grp * k.outCperG, end = start + k.outCperG;
      if (pixelFirst) {
        libjit_convDKKC8_foreach_xy_pixels_filter(k, n, start, numDepthRegs,
                                                  groupStrips, grp, end);
        continue;
      }
      for (dim_t d = start; d < end; d += step)
        libjit_convDKKC8_foreach_xy_filter_pixels(
            k, n, d, numDepthRegs, depthStrips, sizeGroupY, grp, end);
    }
}

} // namespace

extern "C" {

/// pixelScanFirst selects the traversal (pixel first, else filter first);
/// a depth strip is numDepthRegs vectors of output channels, depthStrips
/// strips are computed at each visit of a (pixel, tap) pair, and the filter
/// first traversal takes sizeGroupY output pixels of a row per block. The
/// activation actType (with actArgs) is applied once to every finished sum,
/// taps in the padding included: a Relu or Clip as the finished sums are
/// stored (by the tiles over all taps, pixel first; by the last tap's,
/// filter first), the others after the tiles of a run of pixels or at each
/// row after the last tap's pass.
void libjit_convDKKC8_f(float *outW, const float *inW, const float *filterW,
                        const float *biasW, const dim_t *outWdims,
                        const dim_t *inWdims, const dim_t *filterWdims,
                        const dim_t *biasWdims, const dim_t *kernelSizes,
                        const dim_t *strides, const dim_t *pads, dim_t group,
                        unsigned pixelScanFirst, unsigned numDepthRegs,
                        unsigned sizeGroupY, unsigned depthStrips,
                        int32_t actType, const float *actArgs) {
  (void)biasWdims;
  LIBJIT_ASSERT(filterWdims[4] == LIBJIT_VL,
                "The DKKC8 filter's blocks must be as wide as the kernel "
                "library's vectors");
  LIBJIT_ASSERT(numDepthRegs > 0 && sizeGroupY > 0 && depthStrips > 0,
                "The DKKC8 blocking parameters must be positive");
  LibjitConvGeom g =
      libjit_conv_geom(outWdims, inWdims, kernelSizes, strides, pads, nullptr);
  const dim_t N = outWdims[0];
  // A 4x4 filter under a 3x3 kernel is the Winograd form.
  if (filterWdims[1] != g.kH || filterWdims[2] != g.kW) {
    LIBJIT_ASSERT(filterWdims[1] == 4 && filterWdims[2] == 4 && g.kH == 3 &&
                      g.kW == 3 && g.sH == 1 && g.sW == 1 && group == 1,
                  "A DKKC8 filter must hold the kernel's taps, or the 4x4 "
                  "Winograd taps of a 3x3 kernel of stride 1 and one group");
    convWinogradF(outW, inW, filterW, biasW, N, g, actType, actArgs);
    return;
  }
  DKKC8Conv k;
  k.out = outW;
  k.in = inW;
  k.filter = filterW;
  k.bias = biasW;
  k.g = g;
  k.inCperG = g.C / group;
  k.outCperG = g.OC / group;
  k.blocksPerGroup = (k.outCperG + LIBJIT_VL - 1) / LIBJIT_VL;
  k.tapStride = k.inCperG * LIBJIT_VL;
  k.blockStride = g.kH * g.kW * k.tapStride;
  k.act = libjit_conv_act(true, actType, actArgs);
  k.activate = k.act.clamp || k.act.perLane;
  convDKKC8Direct(k, N, group, pixelScanFirst, numDepthRegs, sizeGroupY,
                  depthStrips);
}

} // extern "C"
