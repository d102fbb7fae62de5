// Matrix multiplication and fully-connected kernels of the kernel library.

#include "libjit_defs.h"

namespace {

/// Depth and width of the block of B that is copied into panels at a time:
/// a panel of 16 columns (16 KB) and six rows of A (6 KB) stay in the first
/// cache level while a tile runs, the block (128 KB) in the second.
constexpr dim_t kPanelDepth = 256;
constexpr dim_t kPanelWidth = 128;

/// One row of C times a run of 64 columns: eight independent accumulators.
LIBJIT_INLINE void rowTimes64(float *c, const float *a, const float *b,
                              const float *bias, dim_t m, dim_t k) {
  float8 z = BroadcastFloat8(0);
  float8 s0 = bias ? LoaduFloat8(bias) : z, s1 = bias ? LoaduFloat8(bias + 8) : z,
         s2 = bias ? LoaduFloat8(bias + 16) : z,
         s3 = bias ? LoaduFloat8(bias + 24) : z,
         s4 = bias ? LoaduFloat8(bias + 32) : z,
         s5 = bias ? LoaduFloat8(bias + 40) : z,
         s6 = bias ? LoaduFloat8(bias + 48) : z,
         s7 = bias ? LoaduFloat8(bias + 56) : z;
  LIBJIT_NO_UNROLL
  for (dim_t p = 0; p < k; p++) {
    float8 x = BroadcastFloat8(a[p]);
    const float *bp = b + p * m;
    s0 += x * LoaduFloat8(bp);
    s1 += x * LoaduFloat8(bp + 8);
    s2 += x * LoaduFloat8(bp + 16);
    s3 += x * LoaduFloat8(bp + 24);
    s4 += x * LoaduFloat8(bp + 32);
    s5 += x * LoaduFloat8(bp + 40);
    s6 += x * LoaduFloat8(bp + 48);
    s7 += x * LoaduFloat8(bp + 56);
  }
  StoreuFloat8(c, s0);
  StoreuFloat8(c + 8, s1);
  StoreuFloat8(c + 16, s2);
  StoreuFloat8(c + 24, s3);
  StoreuFloat8(c + 32, s4);
  StoreuFloat8(c + 40, s5);
  StoreuFloat8(c + 48, s6);
  StoreuFloat8(c + 56, s7);
}

/// Few rows (a batch of one is a matrix-vector product): each row on its
/// own, 64 columns at a time, then 8, then single columns.
void gemmFewRows(float *C, const float *A, const float *B, const float *bias,
                 dim_t n, dim_t m, dim_t k) {
  for (dim_t r = 0; r < n; r++) {
    const float *a = A + r * k;
    float *c = C + r * m;
    dim_t c0 = 0;
    for (; c0 + 64 <= m; c0 += 64)
      rowTimes64(c + c0, a, B + c0, bias ? bias + c0 : nullptr, m, k);
    for (; c0 + 8 <= m; c0 += 8) {
      float8 s = bias ? LoaduFloat8(bias + c0) : BroadcastFloat8(0);
      for (dim_t p = 0; p < k; p++)
        s += BroadcastFloat8(a[p]) * LoaduFloat8(B + p * m + c0);
      StoreuFloat8(c + c0, s);
    }
    for (; c0 < m; c0++) {
      float s = bias ? bias[c0] : 0;
      for (dim_t p = 0; p < k; p++)
        s += a[p] * B[p * m + c0];
      c[c0] = s;
    }
  }
}

/// The tiles of B's columns [c0, c0 + 8 * NR) over the rows [p0, p0 + kb)
/// of B against all rows of A: six rows of C per register tile, the column
/// tile's part of B read from \p panel (kb rows of 8 * NR floats, one after
/// the other). The first depth block starts from the bias (or 0), later ones
/// add to the partial sums in C.
template <int NR>
void gemmPanel(float *C, const float *A, const float *panel,
               const float *bias, dim_t n, dim_t m, dim_t k, dim_t c0,
               dim_t p0, dim_t kb) {
  const float zeros[16] = {0};
  for (dim_t r0 = 0; r0 < n; r0 += LIBJIT_TILE_ROWS) {
    dim_t nw = n - r0 < LIBJIT_TILE_ROWS ? n - r0 : LIBJIT_TILE_ROWS;
    const float *a[LIBJIT_TILE_ROWS];
    float *dst[LIBJIT_TILE_ROWS];
    for (dim_t w = 0; w < LIBJIT_TILE_ROWS; w++) {
      dim_t r = r0 + (w < nw ? w : nw - 1);
      a[w] = A + r * k + p0;
      dst[w] = C + r * m;
    }
    const float *init = p0 > 0 ? nullptr : (bias ? bias + c0 : zeros);
    libjit_tile_6x8n_store<NR>(a, kb, 1, 0, panel, 8 * NR, 8, 0, init, dst, c0,
                               nw);
  }
}

/// C[n, m] = bias (or 0) + A[n, k] * B[k, m], all row-major.
void gemmF(float *C, const float *A, const float *B, const float *bias,
           dim_t n, dim_t m, dim_t k) {
  if (n < LIBJIT_TILE_ROWS) {
    gemmFewRows(C, A, B, bias, n, m, k);
    return;
  }
  // A block of B, kPanelDepth rows by kPanelWidth columns, is copied into
  // 16-column panels before its tiles run: the copy reads B's rows from
  // start to end, where a tile walking down one column strip of B would
  // take a cache line from every row (rows 768 or 3072 floats apart fall
  // into a few sets of the first-level cache, and a product of few rows
  // reads each weight from memory in that order), and each tile then reads
  // its panel contiguously.
  float panel[kPanelDepth * kPanelWidth];
  const dim_t m16 = m - m % 16;
  for (dim_t c1 = 0; c1 < m16; c1 += kPanelWidth) {
    const dim_t nc = m16 - c1 < kPanelWidth ? m16 - c1 : kPanelWidth;
    for (dim_t p0 = 0; p0 < k || p0 == 0; p0 += kPanelDepth) {
      const dim_t kb = k - p0 < kPanelDepth ? k - p0 : kPanelDepth;
      for (dim_t p = 0; p < kb; p++) {
        const float *row = B + (p0 + p) * m + c1;
        for (dim_t s = 0; s < nc; s += 16) {
          float *dst = panel + s * kb + p * 16;
          StoreuFloat8(dst, LoaduFloat8(row + s));
          StoreuFloat8(dst + 8, LoaduFloat8(row + s + 8));
        }
      }
      for (dim_t s = 0; s < nc; s += 16)
        gemmPanel<2>(C, A, panel + s * kb, bias, n, m, k, c1 + s, p0, kb);
      if (k == 0)
        break;
    }
  }
  dim_t c0 = m16;
  if (c0 + 8 <= m) {
    for (dim_t p0 = 0; p0 < k || p0 == 0; p0 += kPanelDepth) {
      const dim_t kb = k - p0 < kPanelDepth ? k - p0 : kPanelDepth;
      for (dim_t p = 0; p < kb; p++)
        StoreuFloat8(panel + p * 8, LoaduFloat8(B + (p0 + p) * m + c0));
      gemmPanel<1>(C, A, panel, bias, n, m, k, c0, p0, kb);
      if (k == 0)
        break;
    }
    c0 += 8;
  }
  for (; c0 < m; c0++)
    for (dim_t r = 0; r < n; r++) {
      float s = bias ? bias[c0] : 0;
      for (dim_t p = 0; p < k; p++)
        s += A[r * k + p] * B[p * m + c0];
      C[r * m + c0] = s;
    }
}

template <typename BiasT>
void fcGeneric(int8_t *outW, const int8_t *inW, const int8_t *weightsW,
               const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,
               int32_t outOffset, int32_t inOffset, int32_t weightsOffset,
               int32_t biasOffset, int32_t biasPre, int32_t biasPost,
               int32_t biasScale, int32_t outPre, int32_t outPost,
               int32_t outScale) {
  dim_t n = outWdims[0], m = outWdims[1], k = inWdims[1];
  for (dim_t i = 0; i < n; i++)
    for (dim_t j = 0; j < m; j++) {
      int32_t acc = libjit_scale<int32_t>(int32_t(biasW[j]) - biasOffset,
                                          biasPre, biasPost, biasScale, 0);
      uint32_t sum = 0;
      for (dim_t l = 0; l < k; l++)
        sum += uint32_t((int32_t(inW[i * k + l]) - inOffset) *
                        (int32_t(weightsW[l * m + j]) - weightsOffset));
      acc = int32_t(uint32_t(acc) + sum);
      outW[i * m + j] = libjit_clip_i8(
          libjit_scale<int32_t>(acc, outPre, outPost, outScale, outOffset));
    }
}

template <typename BiasT>
void rowwiseQuantizedFcGeneric(int8_t *outW, const int8_t *inW,
                               const int8_t *weightsW, const BiasT *biasW,
                               const int32_t *weightsOffsets,
                               const int32_t *biasPre, const int32_t *biasPost,
                               const int32_t *biasScale, const int32_t *outPre,
                               const int32_t *outPost, const int32_t *outScale,
                               const dim_t *outWdims, const dim_t *inWdims,
                               int32_t outOffset, int32_t inOffset,
                               int32_t biasOffset) {
  dim_t n = outWdims[0], m = outWdims[1], k = inWdims[1];
  for (dim_t i = 0; i < n; i++)
    for (dim_t j = 0; j < m; j++) {
      uint32_t sum = 0;
      for (dim_t l = 0; l < k; l++)
        sum += uint32_t((int32_t(weightsW[j * k + l]) - weightsOffsets[j]) *
                        (int32_t(inW[i * k + l]) - inOffset));
      int32_t acc = int32_t(
          sum + uint32_t(libjit_scale<int32_t>(int32_t(biasW[j]) - biasOffset,
                                               biasPre[j], biasPost[j],
                                               biasScale[j], 0)));
      outW[i * m + j] = libjit_clip_i8(libjit_scale<int32_t>(
          acc, outPre[j], outPost[j], outScale[j], outOffset));
    }
}

} // namespace

extern "C" {

void libjit_matmul_f(float *c, const float *a, const float *b,
                     const dim_t *cDims, const dim_t *aDims,
                     const dim_t *bDims) {
  (void)bDims;
  gemmF(c, a, b, nullptr, cDims[0], cDims[1], aDims[1]);
}

void libjit_matmul_i8(int8_t *outW, const int8_t *lhsW, const int8_t *rhsW,
                      const dim_t *outWdims, const dim_t *lhsWdims,
                      const dim_t *rhsWdims, int32_t outOffset,
                      int32_t lhsOffset, int32_t rhsOffset, int32_t outPre,
                      int32_t outPost, int32_t outScale) {
  (void)rhsWdims;
  dim_t n = outWdims[0], m = outWdims[1], k = lhsWdims[1];
  for (dim_t x = 0; x < n; x++)
    for (dim_t y = 0; y < m; y++) {
      uint32_t sum = 0;
      for (dim_t i = 0; i < k; i++)
        sum += uint32_t((int32_t(lhsW[x * k + i]) - lhsOffset) *
                        (int32_t(rhsW[i * m + y]) - rhsOffset));
      outW[x * m + y] = libjit_clip_i8(libjit_scale<int32_t>(
          int32_t(sum), outPre, outPost, outScale, outOffset));
    }
}

void libjit_fc_f(float *outW, const float *inW, const float *weightsW,
                 const float *biasW, const dim_t *outWdims,
                 const dim_t *inWdims, const dim_t *weightsWdims,
                 const dim_t *biasWdims) {
  (void)weightsWdims;
  (void)biasWdims;
  gemmF(outW, inW, weightsW, biasW, outWdims[0], outWdims[1], inWdims[1]);
}

#define LIBJIT_FC_I8(suffix, BiasT)                                            \
  void libjit_fc_##suffix(                                                     \
      int8_t *outW, const int8_t *inW, const int8_t *weightsW,                 \
      const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,         \
      const dim_t *weightsWdims, const dim_t *biasWdims, int32_t outOffset,    \
      int32_t inOffset, int32_t weightsOffset, int32_t biasOffset,             \
      int32_t biasPre, int32_t biasPost, int32_t biasScale, int32_t outPre,    \
      int32_t outPost, int32_t outScale) {                                     \
    (void)weightsWdims;                                                        \
    (void)biasWdims;                                                           \
    fcGeneric<BiasT>(outW, inW, weightsW, biasW, outWdims, inWdims, outOffset, \
                     inOffset, weightsOffset, biasOffset, biasPre, biasPost,   \
                     biasScale, outPre, outPost, outScale);                    \
  }
LIBJIT_FC_I8(i8_i32, int32_t)
LIBJIT_FC_I8(i8_i8, int8_t)
#undef LIBJIT_FC_I8

#define LIBJIT_ROWWISE_FC(suffix, BiasT)                                       \
  void libjit_rowwise_quantized_fc_##suffix(                                   \
      int8_t *outW, const int8_t *inW, const int8_t *weightsW,                 \
      const BiasT *biasW, const int32_t *weightsOffsets,                       \
      const int32_t *biasPre, const int32_t *biasPost,                         \
      const int32_t *biasScale, const int32_t *outPre,                         \
      const int32_t *outPost, const int32_t *outScale, const dim_t *outWdims,  \
      const dim_t *inWdims, const dim_t *weightsWdims, const dim_t *biasWdims, \
      dim_t rowNum, int32_t outOffset, int32_t inOffset, int32_t biasOffset) { \
    (void)weightsWdims;                                                        \
    (void)biasWdims;                                                           \
    (void)rowNum;                                                              \
    rowwiseQuantizedFcGeneric<BiasT>(outW, inW, weightsW, biasW,               \
                                     weightsOffsets, biasPre, biasPost,        \
                                     biasScale, outPre, outPost, outScale,     \
                                     outWdims, inWdims, outOffset, inOffset,   \
                                     biasOffset);                              \
  }
LIBJIT_ROWWISE_FC(i8_i32, int32_t)
LIBJIT_ROWWISE_FC(i8_i8, int8_t)
#undef LIBJIT_ROWWISE_FC

} // extern "C"
