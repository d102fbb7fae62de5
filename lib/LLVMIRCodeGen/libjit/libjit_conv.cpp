// Convolutions of the kernel library: float (blocked, with a fused
// activation), quantized int8 with tensor-wide and per-channel
// requantization, 3-D channelwise, transposed and the gradient. The float
// kernels are written in the library's vector (floatv): the same source
// serves the build for 256-bit and the one for 512-bit registers.

#include "libjit_conv.h"

namespace {

/// Straight loops over every output element: the path for shapes the tiled
/// paths do not serve (filters whose taps alone overflow the stack buffers,
/// depthwise layers narrower than one vector).
void convDirectF(float *outW, const float *inW, const float *filterW,
                 const float *biasW, dim_t N, const LibjitConvGeom &g,
                 dim_t group, int32_t actType, const float *actArgs) {
  dim_t inCperG = g.C / group, outCperG = g.OC / group;
  for (dim_t n = 0; n < N; n++)
    for (dim_t x = 0; x < g.OH; x++)
      for (dim_t y = 0; y < g.OW; y++)
        for (dim_t d = 0; d < g.OC; d++) {
          dim_t gi = d / outCperG;
          float sum = biasW[d];
          for (dim_t fx = 0; fx < g.kH; fx++) {
            sdim_t ix = sdim_t(x * g.sH) - sdim_t(g.pT) + sdim_t(fx * g.dH);
            if (ix < 0 || ix >= sdim_t(g.H))
              continue;
            for (dim_t fy = 0; fy < g.kW; fy++) {
              sdim_t iy =
                  sdim_t(y * g.sW) - sdim_t(g.pL) + sdim_t(fy * g.dW);
              if (iy < 0 || iy >= sdim_t(g.W))
                continue;
              const float *in =
                  inW + ((n * g.H + dim_t(ix)) * g.W + dim_t(iy)) * g.C +
                  gi * inCperG;
              const float *f = filterW + ((d * g.kH + fx) * g.kW + fy) *
                                             inCperG;
              for (dim_t c = 0; c < inCperG; c++)
                sum += f[c] * in[c];
            }
          }
          outW[((n * g.OH + x) * g.OW + y) * g.OC + d] =
              libjit_activation_f(sum, actType, actArgs);
        }
}

//===----------------------------------------------------------------------===//
// Depthwise convolutions (one filter per channel: group = C = OC). The
// filter of a chunk of channels is transposed to [tap][channel] on the
// stack. Each output is computed whole (every tap, then the activation) in
// registers: the 3 x 3 windows a run of outputs at a time for all the
// chunk's channels, the other windows a vector of channels at a time along
// a whole output row. A chunk whose channel count is no multiple of VL ends
// with a vector that overlaps the one before it: its channels are computed
// twice, in the same order, to the same values.
//===----------------------------------------------------------------------===//

/// Outputs of one depthwise run along a row.
constexpr dim_t kDepthwiseRun = 4;

/// The channel vectors of a chunk of cs channels (cs >= VL): 0, VL, ... and,
/// when VL does not divide cs, cs - VL.
template <typename Body>
LIBJIT_INLINE void forEachChannelVector(dim_t cs, Body body) {
  dim_t j = 0;
  for (; j + LIBJIT_VL <= cs; j += LIBJIT_VL)
    body(j);
  if (j < cs)
    body(cs - LIBJIT_VL);
}

/// Stores the first `count` (at most kDepthwiseRun) of the run's outputs,
/// C apart, activated.
LIBJIT_INLINE void storeRun(float *out, dim_t C, dim_t count, floatv a0,
                            floatv a1, floatv a2, floatv a3,
                            const LibjitConvAct &act) {
  StoreuFloatV(out, libjit_conv_activate(a0, act));
  if (count > 1)
    StoreuFloatV(out + C, libjit_conv_activate(a1, act));
  if (count > 2)
    StoreuFloatV(out + 2 * C, libjit_conv_activate(a2, act));
  if (count > 3)
    StoreuFloatV(out + 3 * C, libjit_conv_activate(a3, act));
}

/// Any window, stride and dilation, for the channels [c0, c0 + cs) whose
/// transposed filter is `packed` ([tap][cs]). Runs of four outputs whose
/// windows lie inside the input columns load each filter vector once for
/// four outputs; runs at the left and right edges check every column.
void depthwiseChunkF(float *outW, const float *inW, const float *biasW,
                     dim_t N, const LibjitConvGeom &g, dim_t c0, dim_t cs,
                     const float *packed, const LibjitConvAct &act) {
  const dim_t C = g.C;
  const sdim_t span = sdim_t((g.kW - 1) * g.dW);
  const dim_t step = g.sW * C;
  for (dim_t n = 0; n < N; n++) {
    const float *image = inW + n * g.H * g.W * C + c0;
    for (dim_t x = 0; x < g.OH; x++) {
      const sdim_t ixs = sdim_t(x * g.sH) - sdim_t(g.pT);
      float *outRow = outW + (n * g.OH + x) * g.OW * C + c0;
      forEachChannelVector(cs, [&](dim_t j) {
        const floatv bias = LoaduFloatV(biasW + c0 + j);
        for (dim_t y = 0; y < g.OW; y += kDepthwiseRun) {
          const dim_t count =
              g.OW - y < kDepthwiseRun ? g.OW - y : kDepthwiseRun;
          const sdim_t iys = sdim_t(y * g.sW) - sdim_t(g.pL);
          const bool interior =
              count == kDepthwiseRun && iys >= 0 &&
              iys + sdim_t((kDepthwiseRun - 1) * g.sW) + span < sdim_t(g.W);
          floatv a0 = bias, a1 = bias, a2 = bias, a3 = bias;
          for (dim_t fx = 0; fx < g.kH; fx++) {
            sdim_t ix = ixs + sdim_t(fx * g.dH);
            if (ix < 0 || ix >= sdim_t(g.H))
              continue;
            const float *row = image + dim_t(ix) * g.W * C + j;
            const float *f = packed + fx * g.kW * cs + j;
            if (interior) {
              const float *r = row + dim_t(iys) * C;
              LIBJIT_NO_UNROLL
              for (dim_t fy = 0; fy < g.kW; fy++) {
                floatv k = LoaduFloatV(f + fy * cs);
                const float *p = r + fy * g.dW * C;
                a0 += LoaduFloatV(p) * k;
                a1 += LoaduFloatV(p + step) * k;
                a2 += LoaduFloatV(p + 2 * step) * k;
                a3 += LoaduFloatV(p + 3 * step) * k;
              }
              continue;
            }
            for (dim_t fy = 0; fy < g.kW; fy++) {
              floatv k = LoaduFloatV(f + fy * cs);
              floatv *acc[kDepthwiseRun] = {&a0, &a1, &a2, &a3};
              for (dim_t w = 0; w < count; w++) {
                sdim_t iy = iys + sdim_t(w * g.sW + fy * g.dW);
                if (iy >= 0 && iy < sdim_t(g.W))
                  *acc[w] += LoaduFloatV(row + dim_t(iy) * C) * k;
              }
            }
          }
          storeRun(outRow + y * C + j, C, count, a0, a1, a2, a3, act);
        }
      });
    }
  }
}

/// Outputs of one run of the square-window path: as many accumulators as
/// the vector registers leave room for beside a row of filter vectors.
constexpr int kWindowRun = LIBJIT_VL == 16 ? 8 : 4;

/// One filter row of a K x K window at stride S for R horizontally adjacent
/// outputs: each of the (R - 1) * S + K input vectors under the run (`step`
/// floats apart from r on) is loaded once and multiplied by every one of
/// the K filter vectors k it meets. The input pointer steps from column to
/// column: offsets of every column from r would each take a register, more
/// than there are.
template <int K, int S, int R>
LIBJIT_INLINE void depthwiseWindowRow(const float *r, dim_t step,
                                      const floatv *k, floatv *acc) {
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < (R - 1) * S + K; i++) {
    const floatv v = LoaduFloatV(r);
    r += step;
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < R; w++) {
      const int fy = i - w * S;
      if (fy >= 0 && fy < K)
        acc[w] += v * k[fy];
    }
  }
}

/// depthwiseWindowRow for a run whose columns cross the left or right edge
/// of the input (or run past the row's last output): column iy + i of the
/// input row `row` (columns `step` floats apart, `width` of them) where it
/// exists, zeros elsewhere.
template <int K, int S, int R>
LIBJIT_INLINE void depthwiseWindowRowEdge(const float *row, dim_t step,
                                          sdim_t iy, dim_t width,
                                          const floatv *k, floatv *acc) {
  LIBJIT_UNROLL_FULL
  for (int i = 0; i < (R - 1) * S + K; i++) {
    const sdim_t col = iy + i;
    const floatv v = col >= 0 && col < sdim_t(width)
                         ? LoaduFloatV(row + dim_t(col) * step)
                         : BroadcastFloatV(0);
    LIBJIT_UNROLL_FULL
    for (int w = 0; w < R; w++) {
      const int fy = i - w * S;
      if (fy >= 0 && fy < K)
        acc[w] += v * k[fy];
    }
  }
}

/// Whether the K x K filter vectors, R accumulators and an input vector
/// all fit the vector registers (32 with AVX-512, 16 below it): then the
/// filter of a channel vector is loaded once per output row, not once per
/// run.
template <int K, int R> constexpr bool depthwiseFilterInRegisters() {
  return K * K + R + 1 <= (LIBJIT_VL == 16 ? 32 : 16);
}

/// The depthwise K x K convolution at stride S, no dilation, for the
/// channels [c0, c0 + cs): for each output row and each channel vector,
/// runs of R outputs stream their input rows past the filter, one filter row
/// at a time. A run whose window crosses the left or right edge (or the
/// last, shorter run of a row) reads zeros for the columns outside the
/// input. The input rows under one output row stay in the
/// first-level cache while their channels are walked.
template <int K, int S>
void depthwiseWindowChunkF(float *outW, const float *inW, const float *biasW,
                           dim_t N, const LibjitConvGeom &g, dim_t c0,
                           dim_t cs, const float *packed,
                           const LibjitConvAct &actRef) {
  constexpr int R = kWindowRun, SPAN = (R - 1) * S + K;
  constexpr bool kHoist = depthwiseFilterInRegisters<K, R>();
  // A copy: the stores to the output could otherwise change it, as far as
  // the compiler knows, and it would be read again for every vector.
  const LibjitConvAct act = actRef;
  const dim_t C = g.C;
  const dim_t rowStride = g.W * C;
  for (dim_t n = 0; n < N; n++) {
    const float *image = inW + n * g.H * g.W * C + c0;
    for (dim_t x = 0; x < g.OH; x++) {
      const sdim_t ix = sdim_t(x * S) - sdim_t(g.pT);
      // The filter rows whose input rows lie inside the input, [fx0, fx1):
      // none for a window wholly in the top or the bottom pads, which may be
      // wider than the window.
      const sdim_t rowsBelow = sdim_t(g.H) - ix;
      const dim_t fx0 = ix < 0 ? (-ix < K ? dim_t(-ix) : dim_t(K)) : 0;
      const dim_t fx1 = rowsBelow < sdim_t(fx0) ? fx0
                        : rowsBelow < K         ? dim_t(rowsBelow)
                                                : dim_t(K);
      float *outRow = outW + (n * g.OH + x) * g.OW * C + c0;
      forEachChannelVector(cs, [&](dim_t c) {
        const floatv bias = LoaduFloatV(biasW + c0 + c);
        floatv k[kHoist ? K * K : 1];
        if (kHoist) {
          LIBJIT_UNROLL_FULL
          for (int t = 0; t < (kHoist ? K * K : 0); t++)
            k[t] = LoaduFloatV(packed + t * cs + c);
        }
        // The filter row fx's vectors.
        auto filterRow = [&](dim_t fx, floatv *row) -> const floatv * {
          if (kHoist)
            return k + fx * K;
          LIBJIT_UNROLL_FULL
          for (int fy = 0; fy < K; fy++)
            row[fy] = LoaduFloatV(packed + (fx * K + fy) * cs + c);
          return row;
        };
        const float *rows = image + c;
        for (dim_t y = 0; y < g.OW; y += R) {
          const sdim_t iy = sdim_t(y * S) - sdim_t(g.pL);
          const dim_t count = g.OW - y < dim_t(R) ? g.OW - y : dim_t(R);
          const bool inside = count == dim_t(R) && iy >= 0 &&
                              iy + sdim_t(SPAN) <= sdim_t(g.W);
          floatv acc[R];
          LIBJIT_UNROLL_FULL
          for (int w = 0; w < R; w++)
            acc[w] = bias;
          floatv loaded[K];
          if (inside) {
            if (fx0 < fx1) {
              const float *r =
                  rows + dim_t(ix + sdim_t(fx0)) * rowStride + dim_t(iy) * C;
              LIBJIT_NO_UNROLL
              for (dim_t fx = fx0; fx < fx1; fx++, r += rowStride)
                depthwiseWindowRow<K, S, R>(r, C, filterRow(fx, loaded), acc);
            }
            float *out = outRow + y * C + c;
            LIBJIT_UNROLL_FULL
            for (int w = 0; w < R; w++)
              StoreuFloatV(out + w * C, libjit_conv_activate(acc[w], act));
            continue;
          }
          LIBJIT_NO_UNROLL
          for (dim_t fx = fx0; fx < fx1; fx++)
            depthwiseWindowRowEdge<K, S, R>(
                rows + dim_t(ix + sdim_t(fx)) * rowStride, C, iy, g.W,
                filterRow(fx, loaded), acc);
          // The last run of a row may hold fewer than R outputs.
          float *out = outRow + y * C + c;
          for (dim_t w = 0; w < count; w++)
            StoreuFloatV(out + w * C, libjit_conv_activate(acc[w], act));
        }
      });
    }
  }
}

/// The three filter vectors of one row of a 3 x 3 window.
struct DepthwiseRow3 {
  floatv k0, k1, k2;
};

/// The accumulators of four horizontally adjacent outputs. Named members,
/// not an array: every access has a fixed register from the start, so the
/// run stays in registers under any optimization pipeline.
struct DepthwiseAcc4 {
  floatv a0, a1, a2, a3;
};

/// Filter tap FY of a 3-wide row times v, added to a (no tap outside the
/// row).
template <int FY>
LIBJIT_INLINE void depthwiseTap3(floatv v, const DepthwiseRow3 &k,
                                 floatv &a) {
  if (FY == 0)
    a += v * k.k0;
  else if (FY == 1)
    a += v * k.k1;
  else if (FY == 2)
    a += v * k.k2;
}

/// Input column I of a run of four outputs at stride S: output w meets it
/// with filter tap I - w * S.
template <int S, int I>
LIBJIT_INLINE void depthwiseColumn3(floatv v, const DepthwiseRow3 &k,
                                    DepthwiseAcc4 &a) {
  depthwiseTap3<I>(v, k, a.a0);
  depthwiseTap3<I - S>(v, k, a.a1);
  depthwiseTap3<I - 2 * S>(v, k, a.a2);
  depthwiseTap3<I - 3 * S>(v, k, a.a3);
}

/// One filter row for a run of four outputs whose 3 * S + 3 input columns,
/// `step` floats apart from p on, all lie inside the input: each column is
/// loaded once for every output it meets.
template <int S, int I = 0>
LIBJIT_INLINE void depthwiseRow3Inside(const float *p, dim_t step,
                                       const DepthwiseRow3 &k,
                                       DepthwiseAcc4 &a) {
  depthwiseColumn3<S, I>(LoaduFloatV(p), k, a);
  if constexpr (I + 1 < 3 * S + 3)
    depthwiseRow3Inside<S, I + 1>(p + step, step, k, a);
}

/// A vector of zeros in memory: the column that stands for one outside the
/// input, so that a run at an edge loads every column without a branch.
alignas(64) const float kDepthwiseZeros[LIBJIT_VL] = {};

/// depthwiseRow3Inside for a run whose columns start at column iy of the
/// input row `row` and may cross its left or right edge (`width` columns):
/// the columns outside read zeros.
template <int S, int I = 0>
LIBJIT_INLINE void depthwiseRow3Edge(const float *row, dim_t step, sdim_t iy,
                                     dim_t width, const DepthwiseRow3 &k,
                                     DepthwiseAcc4 &a) {
  const sdim_t col = iy + I;
  const float *p = col >= 0 && col < sdim_t(width) ? row + dim_t(col) * step
                                                   : kDepthwiseZeros;
  depthwiseColumn3<S, I>(LoaduFloatV(p), k, a);
  if constexpr (I + 1 < 3 * S + 3)
    depthwiseRow3Edge<S, I + 1>(row, step, iy, width, k, a);
}

/// How the 3 x 3 and 1 x 1 paths activate their finished sums, fixed for a
/// whole call so that no test of the activation is left in their loops: not
/// at all, by clamping whole vectors (Relu, Clip), or lane by lane (the
/// others).
enum DepthwiseActKind {
  kDepthwiseActNone,
  kDepthwiseActClamp,
  kDepthwiseActLanes
};

/// Stores the first `count` (at most four) of a run's outputs, C apart,
/// activated as A says.
template <int A>
LIBJIT_INLINE void depthwiseStore4(float *out, dim_t C, dim_t count,
                                   const DepthwiseAcc4 &a,
                                   const LibjitConvAct &act) {
  auto activate = [&](floatv v) {
    if (A == kDepthwiseActClamp)
      return libjit_clamp_floatv(v, act.lo, act.hi);
    if (A == kDepthwiseActLanes)
      return libjit_conv_activate(v, act);
    return v;
  };
  StoreuFloatV(out, activate(a.a0));
  if (count > 1)
    StoreuFloatV(out + C, activate(a.a1));
  if (count > 2)
    StoreuFloatV(out + 2 * C, activate(a.a2));
  if (count > 3)
    StoreuFloatV(out + 3 * C, activate(a.a3));
}

/// The filter vectors of row fx of the channels at c of a chunk of cs
/// channels packed [tap][channel].
LIBJIT_INLINE DepthwiseRow3 depthwiseFilterRow3(const float *packed, dim_t cs,
                                                dim_t fx, dim_t c) {
  const float *f = packed + fx * 3 * cs + c;
  return DepthwiseRow3{LoaduFloatV(f), LoaduFloatV(f + cs),
                       LoaduFloatV(f + 2 * cs)};
}

/// The depthwise 3 x 3 convolution at stride S (1 or 2), no dilation, for
/// the channels [c0, c0 + cs), activated as A says: for each output row,
/// runs of four outputs along it, and for each run every channel vector in
/// turn. A run's input columns hold all their channels side by side, so
/// the run reads each of its input rows as one stretch of memory, which the
/// prefetcher follows; the sums and their activation stay in registers. A
/// run whose three input rows and 3 * S + 3 columns all lie inside the
/// input goes through a loop over the channels without a branch; the
/// others (at the edges, and the last, shorter run of a row) skip the rows
/// outside the input and read zeros for the columns outside it.
template <int S, int A>
void depthwise3x3ChunkF(float *outW, const float *inW, const float *biasW,
                        dim_t N, const LibjitConvGeom &g, dim_t c0, dim_t cs,
                        const float *packed, const LibjitConvAct &actRef) {
  constexpr dim_t kRun = 4, kSpan = 3 * S + 3;
  // A copy: the stores to the output could otherwise change it, as far as
  // the compiler knows, and it would be read again for every run.
  const LibjitConvAct act = actRef;
  const dim_t C = g.C;
  const dim_t rowStride = g.W * C;
  const float *bias = biasW + c0;
  for (dim_t n = 0; n < N; n++) {
    const float *image = inW + n * g.H * g.W * C + c0;
    for (dim_t x = 0; x < g.OH; x++) {
      const sdim_t ix = sdim_t(x * S) - sdim_t(g.pT);
      const bool has0 = ix >= 0 && ix < sdim_t(g.H);
      const bool has1 = ix + 1 >= 0 && ix + 1 < sdim_t(g.H);
      const bool has2 = ix + 2 >= 0 && ix + 2 < sdim_t(g.H);
      const float *row0 = has0 ? image + dim_t(ix) * rowStride : image;
      const float *row1 = has1 ? image + dim_t(ix + 1) * rowStride : image;
      const float *row2 = has2 ? image + dim_t(ix + 2) * rowStride : image;
      float *outRow = outW + (n * g.OH + x) * g.OW * C + c0;
      for (dim_t y = 0; y < g.OW; y += kRun) {
        const sdim_t iy = sdim_t(y * S) - sdim_t(g.pL);
        const dim_t count = g.OW - y < kRun ? g.OW - y : kRun;
        float *out = outRow + y * C;
        if (has0 && has1 && has2 && count == kRun && iy >= 0 &&
            iy + sdim_t(kSpan) <= sdim_t(g.W)) {
          const dim_t off = dim_t(iy) * C;
          const float *r0 = row0 + off, *r1 = row1 + off, *r2 = row2 + off;
          forEachChannelVector(cs, [&](dim_t c) {
            const floatv b = LoaduFloatV(bias + c);
            DepthwiseAcc4 a{b, b, b, b};
            depthwiseRow3Inside<S>(r0 + c, C,
                                   depthwiseFilterRow3(packed, cs, 0, c), a);
            depthwiseRow3Inside<S>(r1 + c, C,
                                   depthwiseFilterRow3(packed, cs, 1, c), a);
            depthwiseRow3Inside<S>(r2 + c, C,
                                   depthwiseFilterRow3(packed, cs, 2, c), a);
            depthwiseStore4<A>(out + c, C, kRun, a, act);
          });
          continue;
        }
        forEachChannelVector(cs, [&](dim_t c) {
          const floatv b = LoaduFloatV(bias + c);
          DepthwiseAcc4 a{b, b, b, b};
          if (has0)
            depthwiseRow3Edge<S>(row0 + c, C, iy, g.W,
                                 depthwiseFilterRow3(packed, cs, 0, c), a);
          if (has1)
            depthwiseRow3Edge<S>(row1 + c, C, iy, g.W,
                                 depthwiseFilterRow3(packed, cs, 1, c), a);
          if (has2)
            depthwiseRow3Edge<S>(row2 + c, C, iy, g.W,
                                 depthwiseFilterRow3(packed, cs, 2, c), a);
          depthwiseStore4<A>(out + c, C, count, a, act);
        });
      }
    }
  }
}

/// depthwise3x3ChunkF with the activation kind of `act`.
template <int S>
void depthwise3x3ChunkF(float *outW, const float *inW, const float *biasW,
                        dim_t N, const LibjitConvGeom &g, dim_t c0, dim_t cs,
                        const float *packed, const LibjitConvAct &act) {
  if (act.clamp)
    depthwise3x3ChunkF<S, kDepthwiseActClamp>(outW, inW, biasW, N, g, c0, cs,
                                              packed, act);
  else if (act.perLane)
    depthwise3x3ChunkF<S, kDepthwiseActLanes>(outW, inW, biasW, N, g, c0, cs,
                                              packed, act);
  else
    depthwise3x3ChunkF<S, kDepthwiseActNone>(outW, inW, biasW, N, g, c0, cs,
                                             packed, act);
}

/// The depthwise 1 x 1 window at stride 1 without pads, for the channels
/// [c0, c0 + cs): each pixel's channels times their weights plus the bias,
/// activated, in one pass over the pixels (a scale per channel).
template <int A>
void depthwise1x1ChunkF(float *outW, const float *inW, const float *biasW,
                        dim_t N, const LibjitConvGeom &g, dim_t c0, dim_t cs,
                        const float *packed, const LibjitConvAct &actRef) {
  const LibjitConvAct act = actRef;
  const dim_t C = g.C, pixels = N * g.H * g.W;
  const float *bias = biasW + c0;
  for (dim_t p = 0; p < pixels; p++) {
    const float *in = inW + p * C + c0;
    float *out = outW + p * C + c0;
    forEachChannelVector(cs, [&](dim_t c) {
      DepthwiseAcc4 a{LoaduFloatV(bias + c), {}, {}, {}};
      a.a0 += LoaduFloatV(in + c) * LoaduFloatV(packed + c);
      depthwiseStore4<A>(out + c, C, 1, a, act);
    });
  }
}

/// Depthwise layers of at least one vector of channels: chunks of as many
/// channels as the packing buffer holds filters for (a multiple of VL, the
/// last chunk reaching back to hold at least VL), each through the path of
/// its window when it has one (1 x 1 at stride 1 without pads, square
/// ones), else the general one.
void convDepthwiseF(float *outW, const float *inW, const float *filterW,
                    const float *biasW, dim_t N, const LibjitConvGeom &g,
                    float *packed, int32_t actType, const float *actArgs) {
  const dim_t C = g.C, taps = g.kH * g.kW;
  const dim_t chunk = LIBJIT_CONV_PACK_FLOATS / taps / LIBJIT_VL * LIBJIT_VL;
  const LibjitConvAct act = libjit_conv_act(true, actType, actArgs);
  // Square windows of 3 and 5 at stride 1 or 2 and of 7 at stride 1, all
  // without dilation, have a path each.
  const bool square = g.kH == g.kW && g.dH == 1 && g.dW == 1 &&
                      g.sH == g.sW && (g.sH == 1 || g.sH == 2) &&
                      (g.kH == 3 || g.kH == 5 || g.kH == 7);
  const dim_t window = square ? g.kH * 2 + g.sH : 0;
  const bool pointwise = g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 &&
                         g.pT == 0 && g.pL == 0 && g.OH == g.H && g.OW == g.W;
  for (dim_t c0 = 0; c0 < C; c0 += chunk) {
    dim_t ce = C - c0 < chunk ? C : c0 + chunk;
    dim_t cb = ce - c0 < LIBJIT_VL ? ce - LIBJIT_VL : c0;
    dim_t cs = ce - cb;
    for (dim_t c = 0; c < cs; c++)
      for (dim_t t = 0; t < taps; t++)
        packed[t * cs + c] = filterW[(cb + c) * taps + t];
    if (pointwise) {
      if (act.clamp)
        depthwise1x1ChunkF<kDepthwiseActClamp>(outW, inW, biasW, N, g, cb, cs,
                                               packed, act);
      else if (act.perLane)
        depthwise1x1ChunkF<kDepthwiseActLanes>(outW, inW, biasW, N, g, cb, cs,
                                               packed, act);
      else
        depthwise1x1ChunkF<kDepthwiseActNone>(outW, inW, biasW, N, g, cb, cs,
                                              packed, act);
      continue;
    }
    switch (window) {
    case 3 * 2 + 1:
      depthwise3x3ChunkF<1>(outW, inW, biasW, N, g, cb, cs, packed, act);
      break;
    case 3 * 2 + 2:
      depthwise3x3ChunkF<2>(outW, inW, biasW, N, g, cb, cs, packed, act);
      break;
    case 5 * 2 + 1:
      depthwiseWindowChunkF<5, 1>(outW, inW, biasW, N, g, cb, cs, packed, act);
      break;
    case 5 * 2 + 2:
      depthwiseWindowChunkF<5, 2>(outW, inW, biasW, N, g, cb, cs, packed, act);
      break;
    case 7 * 2 + 1:
      depthwiseWindowChunkF<7, 1>(outW, inW, biasW, N, g, cb, cs, packed, act);
      break;
    default:
      depthwiseChunkF(outW, inW, biasW, N, g, cb, cs, packed, act);
    }
  }
}

//===----------------------------------------------------------------------===//
// Convolutions with several input channels per group.
//===----------------------------------------------------------------------===//

/// Blocks of two vectors (then one, then one narrower than a vector) of
/// output channels, their filter packed to [tap][channel][lane] on the
/// stack with zeros in the lanes past a narrow block's channels. A filter
/// that fits the buffer whole is packed once and every group of pixels runs
/// all blocks; otherwise one block at a time is packed, a chunk of Cc input
/// channels at a time.
void convTiledF(float *outW, const float *inW, const float *filterW,
                const float *biasW, dim_t N, const LibjitConvGeom &g,
                dim_t group, dim_t Cc, bool pixelOuter, float *packed,
                const float *zeros, int32_t actType, const float *actArgs) {
  const dim_t inCperG = g.C / group, outCperG = g.OC / group;
  const dim_t taps = g.kH * g.kW;
  const bool merge = group == 1 && Cc == inCperG && g.dW == 1 &&
                     g.kW * Cc <= LIBJIT_CONV_ZERO_FLOATS;
  for (dim_t gi = 0; gi < group; gi++)
    for (dim_t c0 = 0; c0 < inCperG; c0 += Cc) {
      dim_t cn = inCperG - c0 < Cc ? inCperG - c0 : Cc;
      bool first = c0 == 0, last = c0 + cn == inCperG;
      dim_t ocBase = gi * outCperG;
      auto filterFor = [&](dim_t oc, dim_t lanes) {
        // block[(t * cn + c) * lanes + l] =
        //   filter[ocBase + oc + l][t][c0 + c], zero past the group's end.
        float *block = packed + (pixelOuter ? oc * taps * cn : 0);
        for (dim_t l = 0; l < lanes; l++) {
          if (oc + l >= outCperG) {
            for (dim_t i = 0; i < taps * cn; i++)
              block[i * lanes + l] = 0.0f;
            continue;
          }
          const float *src = filterW + (ocBase + oc + l) * taps * inCperG + c0;
          for (dim_t t = 0; t < taps; t++)
            for (dim_t c = 0; c < cn; c++)
              block[(t * cn + c) * lanes + l] = src[t * inCperG + c];
        }
        LibjitConvFilter f;
        f.base = block;
        f.tapStride = cn * lanes;
        f.fStep = lanes;
        f.fNext = LIBJIT_VL;
        return f;
      };
      for (dim_t n = 0; n < N; n++) {
        // Filters are repacked per image; batches are small in inference.
        float *out = outW + n * g.OH * g.OW * g.OC + ocBase;
        const float *in = inW + n * g.H * g.W * g.C + gi * inCperG + c0;
        libjit_conv_channel_blocks(out, in, g, outCperG, cn,
                                   first ? biasW + ocBase : nullptr,
                                   merge && cn == inCperG, zeros, last,
                                   actType, actArgs, pixelOuter, filterFor);
      }
    }
}

//===----------------------------------------------------------------------===//
// Quantized convolutions. Integer sums are exact, so the loop order is free.
//===----------------------------------------------------------------------===//

/// The sum over c < n of (f[c] - fOff) * (in[c] - inOffset): in 32 bits
/// where the layer's bound says that every such sum fits them (Wide false),
/// else in 64, so that it is exact either way.
template <bool Wide>
inline int64_t channelDot(const int8_t *f, int32_t fOff, const int8_t *in,
                          int32_t inOffset, dim_t n) {
  if (Wide) {
    int64_t sum = 0;
    for (dim_t c = 0; c < n; c++)
      sum += (int64_t(f[c]) - fOff) * (int64_t(in[c]) - inOffset);
    return sum;
  }
  uint32_t sum = 0;
  for (dim_t c = 0; c < n; c++)
    sum += uint32_t((int32_t(f[c]) - fOff) * (int32_t(in[c]) - inOffset));
  return int32_t(sum);
}

/// Whether the sums of \p n products of the input's channels and the
/// filter's (\p count weight offsets) need 64 bits.
inline bool wideChannelSums(dim_t n, int32_t inOffset, const int32_t *fOff,
                            dim_t count) {
  int64_t maxF = 0;
  for (dim_t d = 0; d < count; d++) {
    const int64_t m = libjit_rq::int8CodeDistance(fOff[d]);
    maxF = m > maxF ? m : maxF;
  }
  return !libjit_rq::int8SumsFitInt32(n, libjit_rq::int8CodeDistance(inOffset),
                                      maxF);
}

template <bool Wide, typename BiasT>
void quantizedConv2DLoops(
    int8_t *outW, const int8_t *inW, const int8_t *filterW, const BiasT *biasW,
    const dim_t *outWdims, const dim_t *inWdims, const dim_t *filterWdims,
    const dim_t *kernelSizes, const dim_t *strides, const dim_t *pads,
    dim_t group, const dim_t *dilation, int32_t outOffset, int32_t inOffset,
    const int32_t *filterOffsets, bool perChannel, int32_t biasOffsetAll,
    const int32_t *biasOffsets, const int32_t *biasPre, const int32_t *biasPost,
    const int32_t *biasScale, const int32_t *outPre, const int32_t *outPost,
    const int32_t *outScale, int32_t actType, const int32_t *actArgs,
    int32_t rule) {
  LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes, strides, pads,
                              dilation);
  (void)filterWdims;
  dim_t inCperG = g.C / group, outCperG = g.OC / group;
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t x = 0; x < g.OH; x++)
      for (dim_t y = 0; y < g.OW; y++)
        for (dim_t d = 0; d < g.OC; d++) {
          dim_t q = perChannel ? d : 0;
          dim_t gi = d / outCperG;
          int32_t bOff = perChannel ? biasOffsets[d] : biasOffsetAll;
          // In 64 bits: where the sums may leave int32 (Wide), the exact sum
          // with its bias term is requantized and only its code saturates;
          // otherwise the total saturates to int32 as the tiles' does. Both
          // round as the interpreter's do, by the rule, then the offset. The bias less its offset wraps in 32 bits, as the
          // interpreter's does.
          const int32_t bDiff = libjit_wrap_sub_i32(int32_t(biasW[d]), bOff);
          int64_t acc = libjit_scale_round(bDiff, biasPre[q], biasPost[q],
                                                biasScale[q], 0);
          int32_t fOff = filterOffsets[q];
          for (dim_t fx = 0; fx < g.kH; fx++) {
            sdim_t ix = sdim_t(x * g.sH) - sdim_t(g.pT) + sdim_t(fx * g.dH);
            if (ix < 0 || ix >= sdim_t(g.H))
              continue;
            for (dim_t fy = 0; fy < g.kW; fy++) {
              sdim_t iy = sdim_t(y * g.sW) - sdim_t(g.pL) + sdim_t(fy * g.dW);
              if (iy < 0 || iy >= sdim_t(g.W))
                continue;
              const int8_t *in =
                  inW + ((n * g.H + dim_t(ix)) * g.W + dim_t(iy)) * g.C +
                  gi * inCperG;
              const int8_t *f =
                  filterW + ((d * g.kH + fx) * g.kW + fy) * inCperG;
              acc += channelDot<Wide>(f, fOff, in, inOffset, inCperG);
            }
          }
          int32_t r = libjit_scale_round(Wide ? acc : libjit_sat_i32(acc),
                                         outPre[q], outPost[q], outScale[q],
                                         outOffset, rule);
          r = libjit_activation_i32(r, outOffset, actType, actArgs);
          outW[((n * g.OH + x) * g.OW + y) * g.OC + d] = libjit_clip_i8(r);
        }
}

template <typename BiasT>
void quantizedConv2D(
    int8_t *outW, const int8_t *inW, const int8_t *filterW, const BiasT *biasW,
    const dim_t *outWdims, const dim_t *inWdims, const dim_t *filterWdims,
    const dim_t *kernelSizes, const dim_t *strides, const dim_t *pads,
    dim_t group, const dim_t *dilation, int32_t outOffset, int32_t inOffset,
    const int32_t *filterOffsets, bool perChannel, int32_t biasOffsetAll,
    const int32_t *biasOffsets, const int32_t *biasPre, const int32_t *biasPost,
    const int32_t *biasScale, const int32_t *outPre, const int32_t *outPost,
    const int32_t *outScale, int32_t actType, const int32_t *actArgs,
    int32_t rule) {
  // Over the whole window: a window of channel sums that each fit int32
  // may still sum past it.
  const bool wide = wideChannelSums(kernelSizes[0] * kernelSizes[1] *
                                        (inWdims[3] / group),
                                    inOffset, filterOffsets,
                                    perChannel ? outWdims[3] : 1);
  auto *loops = wide ? quantizedConv2DLoops<true, BiasT>
                     : quantizedConv2DLoops<false, BiasT>;
  loops(outW, inW, filterW, biasW, outWdims, inWdims, filterWdims, kernelSizes,
        strides, pads, group, dilation, outOffset, inOffset, filterOffsets,
        perChannel, biasOffsetAll, biasOffsets, biasPre, biasPost, biasScale,
        outPre, outPost, outScale, actType, actArgs, rule);
}

template <bool Wide, typename BiasT>
void channelwiseConv3DLoops(
    int8_t *outW, const int8_t *inW, const int8_t *filterW, const BiasT *biasW,
    const dim_t *outWdims, const dim_t *inWdims, const dim_t *kernels,
    const dim_t *strides, const dim_t *pads, dim_t group, int32_t outOffset,
    int32_t inOffset, const int32_t *filterOffsets, const int32_t *biasOffsets,
    const int32_t *biasPre, const int32_t *biasPost, const int32_t *biasScale,
    const int32_t *outPre, const int32_t *outPost, const int32_t *outScale,
    int32_t actType, const int32_t *actArgs, int32_t rule) {
  dim_t T = inWdims[1], H = inWdims[2], W = inWdims[3], C = inWdims[4];
  dim_t OT = outWdims[1], OH = outWdims[2], OW = outWdims[3],
        OC = outWdims[4];
  dim_t kT = kernels[0], kH = kernels[1], kW = kernels[2];
  dim_t inCperG = C / group, outCperG = OC / group;
  for (dim_t n = 0; n < outWdims[0]; n++)
    for (dim_t d = 0; d < OC; d++) {
      dim_t gi = d / outCperG;
      for (dim_t t = 0; t < OT; t++)
        for (dim_t x = 0; x < OH; x++)
          for (dim_t y = 0; y < OW; y++) {
            int64_t acc = libjit_scale_round(
                libjit_wrap_sub_i32(int32_t(biasW[d]), biasOffsets[d]),
                biasPre[d], biasPost[d], biasScale[d], 0);
            for (dim_t ft = 0; ft < kT; ft++) {
              sdim_t it = sdim_t(t * strides[0]) - sdim_t(pads[0]) + sdim_t(ft);
              if (it < 0 || it >= sdim_t(T))
                continue;
              for (dim_t fx = 0; fx < kH; fx++) {
                sdim_t ix =
                    sdim_t(x * strides[1]) - sdim_t(pads[2]) + sdim_t(fx);
                if (ix < 0 || ix >= sdim_t(H))
                  continue;
                for (dim_t fy = 0; fy < kW; fy++) {
                  sdim_t iy =
                      sdim_t(y * strides[2]) - sdim_t(pads[4]) + sdim_t(fy);
                  if (iy < 0 || iy >= sdim_t(W))
                    continue;
                  const int8_t *in =
                      inW +
                      (((n * T + dim_t(it)) * H + dim_t(ix)) * W + dim_t(iy)) *
                          C +
                      gi * inCperG;
                  const int8_t *f =
                      filterW + (((d * kT + ft) * kH + fx) * kW + fy) * inCperG;
                  acc += channelDot<Wide>(f, filterOffsets[d], in, inOffset,
                                          inCperG);
                }
              }
            }
            // The exact sum where it may leave int32 (Wide), else the
            // total saturated, as in quantizedConv2DLoops.
            int32_t r = libjit_scale_round(
                Wide ? acc : libjit_sat_i32(acc), outPre[d], outPost[d],
                outScale[d], outOffset, rule);
            r = libjit_activation_i32(r, outOffset, actType, actArgs);
            outW[(((n * OT + t) * OH + x) * OW + y) * OC + d] =
                libjit_clip_i8(r);
          }
    }
}

template <typename BiasT>
void channelwiseConv3D(int8_t *outW, const int8_t *inW, const int8_t *filterW,
                       const BiasT *biasW, const dim_t *outWdims,
                       const dim_t *inWdims, const dim_t *kernels,
                       const dim_t *strides, const dim_t *pads, dim_t group,
                       int32_t outOffset, int32_t inOffset,
                       const int32_t *filterOffsets, const int32_t *biasOffsets,
                       const int32_t *biasPre, const int32_t *biasPost,
                       const int32_t *biasScale, const int32_t *outPre,
                       const int32_t *outPost, const int32_t *outScale,
                       int32_t actType, const int32_t *actArgs, int32_t rule) {
  const bool wide =
      wideChannelSums(kernels[0] * kernels[1] * kernels[2] * (inWdims[4] / group),
                      inOffset, filterOffsets, outWdims[4]);
  auto *loops = wide ? channelwiseConv3DLoops<true, BiasT>
                     : channelwiseConv3DLoops<false, BiasT>;
  loops(outW, inW, filterW, biasW, outWdims, inWdims, kernels, strides, pads,
        group, outOffset, inOffset, filterOffsets, biasOffsets, biasPre,
        biasPost, biasScale, outPre, outPost, outScale, actType, actArgs,
        rule);
}

} // namespace

extern "C" {

// libjit_conv2d_f hands its layers to two kernels of their own, so that
// code generation keeps one copy of each per module instead of one in every
// copy of libjit_conv2d_f that specialization makes (neither gains from
// constant dimensions: their register tiles and windows have fixed trip
// counts).

/// The depthwise layers of libjit_conv2d_f (group = input channels = output
/// channels).
void libjit_conv_depthwise_f(float *outW, const float *inW,
                             const float *filterW, const float *biasW,
                             const dim_t *outWdims, const dim_t *inWdims,
                             const dim_t *kernelSizes, const dim_t *strides,
                             const dim_t *pads, const dim_t *dilation,
                             int32_t actType, const float *actArgs) {
  LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes, strides,
                                      pads, dilation);
  const dim_t N = outWdims[0];
  float packed[LIBJIT_CONV_PACK_FLOATS];
  if (g.C >= LIBJIT_VL && g.kH * g.kW * LIBJIT_VL <= LIBJIT_CONV_PACK_FLOATS)
    convDepthwiseF(outW, inW, filterW, biasW, N, g, packed, actType, actArgs);
  else
    convDirectF(outW, inW, filterW, biasW, N, g, g.C, actType, actArgs);
}

/// The layers of libjit_conv2d_f with several input or output channels per
/// group.
void libjit_conv_tiled_f(float *outW, const float *inW, const float *filterW,
                         const float *biasW, const dim_t *outWdims,
                         const dim_t *inWdims, const dim_t *kernelSizes,
                         const dim_t *strides, const dim_t *pads, dim_t group,
                         const dim_t *dilation, int32_t actType,
                         const float *actArgs) {
  LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes, strides,
                                      pads, dilation);
  const dim_t N = outWdims[0];
  const dim_t inCperG = g.C / group, outCperG = g.OC / group;
  const dim_t taps = g.kH * g.kW;
  // A filter that fits the packing buffer is packed whole (its channels
  // rounded up to whole vectors); else each block of two vectors over all
  // taps must fit it, a chunk of input channels at a time, and a chunk the
  // zero row.
  const dim_t paddedOut = (outCperG + LIBJIT_VL - 1) / LIBJIT_VL * LIBJIT_VL;
  bool pixelOuter =
      uint64_t(taps) * inCperG * paddedOut <= LIBJIT_CONV_PACK_FLOATS;
  dim_t Cc = pixelOuter ? inCperG
                        : LIBJIT_CONV_PACK_FLOATS / (2 * LIBJIT_VL * taps);
  if (Cc > LIBJIT_CONV_ZERO_FLOATS) {
    Cc = LIBJIT_CONV_ZERO_FLOATS;
    pixelOuter = false;
  }
  if (Cc > inCperG)
    Cc = inCperG;
  if (Cc == 0) {
    convDirectF(outW, inW, filterW, biasW, N, g, group, actType, actArgs);
    return;
  }
  float packed[LIBJIT_CONV_PACK_FLOATS];
  float zeros[LIBJIT_CONV_ZERO_FLOATS];
  dim_t zeroLen = g.kW * Cc < LIBJIT_CONV_ZERO_FLOATS ? g.kW * Cc
                                                       : LIBJIT_CONV_ZERO_FLOATS;
  for (dim_t i = 0; i < zeroLen; i++)
    zeros[i] = 0;
  convTiledF(outW, inW, filterW, biasW, N, g, group, Cc, pixelOuter, packed,
             zeros, actType, actArgs);
}

void libjit_conv2d_f(float *outW, const float *inW, const float *filterW,
                     const float *biasW, const dim_t *outWdims,
                     const dim_t *inWdims, const dim_t *filterWdims,
                     const dim_t *biasWdims, const dim_t *kernelSizes,
                     const dim_t *strides, const dim_t *pads, dim_t group,
                     unsigned depthUnroll, const dim_t *dilation,
                     int32_t actType, const float *actArgs) {
  // The blocking is the kernels' own: depthUnroll is a hint of the
  // caller's that the tiled paths do not need.
  (void)filterWdims;
  (void)biasWdims;
  (void)depthUnroll;
  if (inWdims[3] == group && outWdims[3] == group)
    libjit_conv_depthwise_f(outW, inW, filterW, biasW, outWdims, inWdims,
                            kernelSizes, strides, pads, dilation, actType,
                            actArgs);
  else
    libjit_conv_tiled_f(outW, inW, filterW, biasW, outWdims, inWdims,
                        kernelSizes, strides, pads, group, dilation, actType,
                        actArgs);
}

/// A tap in the pads is a tap of value zero: a weight that is not finite
/// makes NaN (w * 0) of every output whose window meets it there. The float
/// kernels skip the pads or read zeros only where a vector meets them, so
/// the code generator calls this after them, where such a weight may be:
/// it sets those outputs to NaN, which every fused activation would keep.
/// \p filterW is [OC, kH, kW, filterC]: the filter itself, or a summary
/// with one element per output channel and tap (NaN where a weight of the
/// tap is not finite).
void libjit_conv_nonfinite_pads_f(float *outW, const float *filterW,
                                  const dim_t *outWdims, const dim_t *inWdims,
                                  const dim_t *filterWdims,
                                  const dim_t *kernelSizes,
                                  const dim_t *strides, const dim_t *pads,
                                  const dim_t *dilation) {
  LibjitConvGeom g =
      libjit_conv_geom(outWdims, inWdims, kernelSizes, strides, pads, dilation);
  const dim_t N = outWdims[0], filterC = filterWdims[3];
  const float nan = __builtin_nanf("");
  for (dim_t d = 0; d < g.OC; d++)
    for (dim_t fx = 0; fx < g.kH; fx++)
      for (dim_t fy = 0; fy < g.kW; fy++) {
        const float *w = filterW + ((d * g.kH + fx) * g.kW + fy) * filterC;
        uint32_t nonFinite = 0;
        for (dim_t c = 0; c < filterC; c++) {
          uint32_t bits;
          memcpy(&bits, w + c, sizeof(bits));
          // All exponent bits set: an infinity or a NaN.
          nonFinite |= (bits & 0x7F800000u) == 0x7F800000u;
        }
        if (!nonFinite)
          continue;
        for (dim_t x = 0; x < g.OH; x++) {
          const sdim_t ix = sdim_t(x * g.sH) - sdim_t(g.pT) + sdim_t(fx * g.dH);
          const bool rowInPads = ix < 0 || ix >= sdim_t(g.H);
          for (dim_t y = 0; y < g.OW; y++) {
            const sdim_t iy =
                sdim_t(y * g.sW) - sdim_t(g.pL) + sdim_t(fy * g.dW);
            if (!rowInPads && iy >= 0 && iy < sdim_t(g.W))
              continue;
            for (dim_t n = 0; n < N; n++)
              outW[((n * g.OH + x) * g.OW + y) * g.OC + d] = nan;
          }
        }
      }
}

#define LIBJIT_QUANTIZED_CONV2D(suffix, BiasT)                                 \
  void libjit_conv2d_##suffix(                                                 \
      int8_t *outW, const int8_t *inW, const int8_t *filterW,                  \
      const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,         \
      const dim_t *filterWdims, const dim_t *biasWdims,                        \
      const dim_t *kernelSizes, const dim_t *strides, const dim_t *pads,       \
      dim_t group, int32_t outOffset, int32_t inOffset, int32_t filterOffset,  \
      int32_t biasOffset, int32_t biasPre, int32_t biasPost,                   \
      int32_t biasScale, int32_t outPre, int32_t outPost, int32_t outScale,    \
      unsigned depthUnroll, const dim_t *dilation, int32_t actType,            \
      const int32_t *actArgs, int32_t rule) {                                  \
    (void)biasWdims;                                                           \
    (void)depthUnroll;                                                         \
    quantizedConv2D<BiasT>(outW, inW, filterW, biasW, outWdims, inWdims,       \
                           filterWdims, kernelSizes, strides, pads, group,     \
                           dilation, outOffset, inOffset, &filterOffset,       \
                           false, biasOffset, nullptr, &biasPre, &biasPost,    \
                           &biasScale, &outPre, &outPost, &outScale, actType,  \
                           actArgs, rule);                                     \
  }
LIBJIT_QUANTIZED_CONV2D(i8_i32, int32_t)
LIBJIT_QUANTIZED_CONV2D(i8_i8, int8_t)
#undef LIBJIT_QUANTIZED_CONV2D

// The 3-D kernel is computed without dilation (every network's 3-D
// dilations are 1; the argument is accepted for the common signature).
#define LIBJIT_CHANNELWISE_CONV(dims, suffix, BiasT)                           \
  void libjit_channelwise_quantized_conv##dims##_##suffix(                     \
      int8_t *outW, const int8_t *inW, const int8_t *filterW,                  \
      const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,         \
      const dim_t *filterWdims, const dim_t *biasWdims, const dim_t *kernels,  \
      const dim_t *strides, const dim_t *pads, dim_t group,                    \
      const dim_t *dilation, int32_t outOffset, int32_t inOffset,              \
      const int32_t *filterOffsetsPtr, const int32_t *biasOffsetsPtr,          \
      const int32_t *biasPrePtr, const int32_t *biasPostPtr,                   \
      const int32_t *biasScalePtr, const int32_t *outPrePtr,                   \
      const int32_t *outPostPtr, const int32_t *outScalePtr, int32_t actType,  \
      const int32_t *actArgs, int32_t rule) {                                  \
    (void)biasWdims;                                                           \
    if (#dims[0] == '2')                                                       \
      quantizedConv2D<BiasT>(outW, inW, filterW, biasW, outWdims, inWdims,     \
                             filterWdims, kernels, strides, pads, group,       \
                             dilation, outOffset, inOffset, filterOffsetsPtr,  \
                             true, 0, biasOffsetsPtr, biasPrePtr, biasPostPtr, \
                             biasScalePtr, outPrePtr, outPostPtr, outScalePtr, \
                             actType, actArgs, rule);                          \
    else                                                                       \
      channelwiseConv3D<BiasT>(outW, inW, filterW, biasW, outWdims, inWdims,   \
                               kernels, strides, pads, group, outOffset,       \
                               inOffset, filterOffsetsPtr, biasOffsetsPtr,     \
                               biasPrePtr, biasPostPtr, biasScalePtr,          \
                               outPrePtr, outPostPtr, outScalePtr, actType,    \
                               actArgs, rule);                                 \
  }
LIBJIT_CHANNELWISE_CONV(2d, i8_i32, int32_t)
LIBJIT_CHANNELWISE_CONV(2d, i8_i8, int8_t)
LIBJIT_CHANNELWISE_CONV(3d, i8_i32, int32_t)
LIBJIT_CHANNELWISE_CONV(3d, i8_i8, int8_t)
#undef LIBJIT_CHANNELWISE_CONV

void libjit_conv_transpose_f(float *outW, const float *inW,
                             const float *filterW, const float *biasW,
                             const dim_t *outWdims, const dim_t *inWdims,
                             const dim_t *filterWdims, const dim_t *biasWdims,
                             const dim_t *kernels, const dim_t *strides,
                             const dim_t *pads, dim_t group,
                             const dim_t *dilation) {
  (void)filterWdims;
  LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernels, strides, pads,
                              dilation);
  dim_t N = inWdims[0];
  dim_t inCperG = g.C / group, outCperG = g.OC / group;
  for (dim_t n = 0; n < N; n++) {
    libjit_conv_init_output_with_bias(n, outW, biasW, outWdims, biasWdims);
    for (dim_t gi = 0; gi < group; gi++)
      for (dim_t d = gi * inCperG; d < (gi + 1) * inCperG; d++)
        for (dim_t bx = 0; bx < g.H; bx++)
          for (dim_t by = 0; by < g.W; by++) {
            float v = inW[libjit_getXYZW(inWdims, n, bx, by, d)];
            for (dim_t kx = 0; kx < g.kH; kx++) {
              sdim_t ax = sdim_t(bx * g.sH) - sdim_t(g.pT) + sdim_t(kx * g.dH);
              if (ax < 0 || ax >= sdim_t(g.OH))
                continue;
              for (dim_t ky = 0; ky < g.kW; ky++) {
                sdim_t ay =
                    sdim_t(by * g.sW) - sdim_t(g.pL) + sdim_t(ky * g.dW);
                if (ay < 0 || ay >= sdim_t(g.OW))
                  continue;
                float *out =
                    outW + libjit_getXYZW(outWdims, n, dim_t(ax), dim_t(ay),
                                          gi * outCperG);
                for (dim_t c = 0; c < outCperG; c++)
                  out[c] += filterW[((c * g.kH + kx) * g.kW + ky) * g.C + d] *
                            v;
              }
            }
          }
  }
}

void libjit_convolution_grad_f(float *inG, const float *outG, const float *inW,
                               float *filterG, float *biasG,
                               const float *filterW, const dim_t *outGdims,
                               const dim_t *inWdims, const dim_t *filterGdims,
                               const dim_t *kernels, const dim_t *strides,
                               const dim_t *pads, dim_t group,
                               const dim_t *dilation) {
  LibjitConvGeom g = libjit_conv_geom(outGdims, inWdims, kernels, strides, pads,
                              dilation);
  dim_t N = outGdims[0];
  dim_t inCperG = g.C / group, outCperG = g.OC / group;
  dim_t inSize = inWdims[0] * g.H * g.W * g.C;
  dim_t filterSize = filterGdims[0] * filterGdims[1] * filterGdims[2] *
                     filterGdims[3];
  for (dim_t i = 0; i < inSize; i++)
    inG[i] = 0;
  for (dim_t i = 0; i < filterSize; i++)
    filterG[i] = 0;
  for (dim_t i = 0; i < g.OC; i++)
    biasG[i] = 0;
  for (dim_t n = 0; n < N; n++)
    for (dim_t gi = 0; gi < group; gi++)
      for (dim_t d = gi * outCperG; d < (gi + 1) * outCperG; d++)
        for (dim_t bx = 0; bx < g.OH; bx++)
          for (dim_t by = 0; by < g.OW; by++) {
            float grad = outG[libjit_getXYZW(outGdims, n, bx, by, d)];
            for (dim_t kx = 0; kx < g.kH; kx++) {
              sdim_t ax = sdim_t(bx * g.sH) - sdim_t(g.pT) + sdim_t(kx * g.dH);
              if (ax < 0 || ax >= sdim_t(g.H))
                continue;
              for (dim_t ky = 0; ky < g.kW; ky++) {
                sdim_t ay =
                    sdim_t(by * g.sW) - sdim_t(g.pL) + sdim_t(ky * g.dW);
                if (ay < 0 || ay >= sdim_t(g.W))
                  continue;
                dim_t inBase = libjit_getXYZW(inWdims, n, dim_t(ax), dim_t(ay),
                                              gi * inCperG);
                dim_t fBase = ((d * g.kH + kx) * g.kW + ky) * inCperG;
                for (dim_t c = 0; c < inCperG; c++) {
                  inG[inBase + c] += filterW[fBase + c] * grad;
                  filterG[fBase + c] += inW[inBase + c] * grad;
                }
              }
            }
            biasG[d] += grad;
          }
}

} // extern "C"
