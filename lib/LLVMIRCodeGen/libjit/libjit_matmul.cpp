// Matrix multiplication and fully-connected kernels of the kernel library.

#include "libjit_defs.h"

namespace {

/// The register tile of the products: kTileRows rows of C by kTileVectors
/// vectors. At 256 bits 6 x 2 keeps 12 accumulators, 2 vectors of B and a
/// broadcast in the 16 registers; at 512 bits 8 x 3 keeps 24 of the 32 and
/// its 48 columns divide the widths of the pointwise layers (96 * 2^i).
#if LIBJIT_VL == 16
constexpr int kTileRows = 8;
constexpr int kTileVectors = 3;
#else
constexpr int kTileRows = 6;
constexpr int kTileVectors = 2;
#endif
/// Columns of one panel of B.
constexpr dim_t kPanelWidth = kTileVectors * LIBJIT_VL;

/// The block of B copied into panels at a time: kBlockDepth rows by
/// kBlockPanels panels, 128 KB or 144 KB of stack, in the second cache
/// level. At 256 bits a panel (16 KB) stays in the first level while the
/// tiles of all rows of A run over it; at 512 bits a panel is 24 KB, and a
/// tile's rows of A (4 KB) stay in the first level while it runs over the
/// block's panels instead. Both orders and sizes as measured on the
/// pointwise layers of ConvNeXt-T (other depths and wider blocks were
/// slower).
constexpr dim_t kBlockDepth = LIBJIT_VL == 16 ? 128 : 256;
constexpr dim_t kBlockPanels = LIBJIT_VL == 16 ? 6 : 8;
constexpr dim_t kBlockWidth = kBlockPanels * kPanelWidth;
constexpr bool kPanelsOuter = LIBJIT_VL == 8;

/// For a product of fewer rows than a tile (but more than one), B is read
/// where it lies, once for all rows: the vectors of a tile row by the
/// number of rows, enough accumulators to cover the multiply-add's latency
/// within the registers.
constexpr int fewRowsVectors(int rows) {
#if LIBJIT_VL == 16
  return rows == 2 ? 6 : rows <= 4 ? 4 : 3;
#else
  return rows == 2 ? 4 : rows == 3 ? 3 : 2;
#endif
}

/// One register tile of C, \p cols (at most NR * VL) columns of ROWS rows:
///   C[w][j] = start[w][j] + sum over p < kb of A[w][p] * B[p][j]
/// with A's rows \p lda apart and B's \p ldb, where start is C itself when
/// \p accumulate is set, else \p init (a row of NR * VL floats, the same
/// for every row). A tile narrower than its vectors passes through a
/// buffer, whose columns beyond \p cols B must hold as zeros (or anything
/// finite: they are not stored).
template <int ROWS, int NR>
void productTile(float *C, dim_t ldc, const float *A, dim_t lda,
                 const float *B, dim_t ldb, dim_t kb, const float *init,
                 bool accumulate, dim_t cols) {
  constexpr dim_t W = NR * LIBJIT_VL;
  const float *a[ROWS];
  float *dst[ROWS];
  for (int w = 0; w < ROWS; w++) {
    a[w] = A + w * lda;
    dst[w] = C + w * ldc;
  }
  if (cols == W) {
    libjit_tile_store<ROWS, NR>(a, kb, 1, 0, B, ldb, LIBJIT_VL, 0,
                                accumulate ? nullptr : init, dst, 0, ROWS);
    return;
  }
  float buf[ROWS * W];
  float *tmp[ROWS];
  for (int w = 0; w < ROWS; w++) {
    tmp[w] = buf + w * W;
    const float *from = accumulate ? dst[w] : init;
    for (dim_t j = 0; j < W; j++)
      tmp[w][j] = j < cols ? from[j] : 0.0f;
  }
  libjit_tile_store<ROWS, NR>(a, kb, 1, 0, B, ldb, LIBJIT_VL, 0, nullptr, tmp,
                              0, ROWS);
  for (int w = 0; w < ROWS; w++)
    for (dim_t j = 0; j < cols; j++)
      dst[w][j] = tmp[w][j];
}

/// productTile of kTileVectors vectors for `rows` rows (1 to kTileRows).
template <int ROWS>
LIBJIT_INLINE void panelTile(dim_t rows, float *C, dim_t ldc, const float *A,
                             dim_t lda, const float *B, dim_t kb,
                             const float *init, bool accumulate, dim_t cols) {
  if (rows == ROWS || ROWS == 1)
    productTile<ROWS, kTileVectors>(C, ldc, A, lda, B, kPanelWidth, kb, init,
                                    accumulate, cols);
  else
    panelTile<(ROWS > 1 ? ROWS - 1 : 1)>(rows, C, ldc, A, lda, B, kb, init,
                                         accumulate, cols);
}

/// The start of a product's first depth block for columns [c0, c0 + W):
/// the bias, zero-padded past m, or zeros.
void startRow(float *row, const float *bias, dim_t c0, dim_t m, dim_t W) {
  for (dim_t j = 0; j < W; j++)
    row[j] = bias && c0 + j < m ? bias[c0 + j] : 0.0f;
}

/// Fewer rows than a tile: ROWS rows against B read in place, the columns
/// from c0 on in runs of NR vectors over the whole depth, then of half as
/// many, down to one; the last, partial vector from a zero-padded copy of
/// B, a depth block at a time.
template <int ROWS, int NR>
void gemmFewRows(float *C, const float *A, const float *B, const float *bias,
                 dim_t m, dim_t k, dim_t c0) {
  constexpr dim_t W = NR * LIBJIT_VL;
  float init[W];
  for (; c0 + W <= m; c0 += W) {
    startRow(init, bias, c0, m, W);
    productTile<ROWS, NR>(C + c0, m, A, k, B + c0, m, k, init, false, W);
  }
  if (c0 == m)
    return;
  if (NR > 1) {
    gemmFewRows<ROWS, (NR > 1 ? NR / 2 : 1)>(C, A, B, bias, m, k, c0);
    return;
  }
  const dim_t cols = m - c0;
  startRow(init, bias, c0, m, W);
  float panel[kBlockDepth * W];
  for (dim_t p0 = 0; p0 < k || p0 == 0; p0 += kBlockDepth) {
    const dim_t kb = k - p0 < kBlockDepth ? k - p0 : kBlockDepth;
    for (dim_t p = 0; p < kb; p++)
      for (dim_t j = 0; j < W; j++)
        panel[p * W + j] = j < cols ? B[(p0 + p) * m + c0 + j] : 0.0f;
    productTile<ROWS, NR>(C + c0, m, A + p0, k, panel, W, kb, init, p0 > 0,
                          cols);
    if (k == 0)
      break;
  }
}

/// gemmFewRows for `rows` rows (2 to ROWS).
template <int ROWS>
LIBJIT_INLINE void fewRows(dim_t rows, float *C, const float *A,
                           const float *B, const float *bias, dim_t m,
                           dim_t k) {
  if (rows == ROWS || ROWS == 2)
    gemmFewRows<ROWS, fewRowsVectors(ROWS)>(C, A, B, bias, m, k, 0);
  else
    fewRows<(ROWS > 2 ? ROWS - 1 : 2)>(rows, C, A, B, bias, m, k);
}

/// Columns of C one pass of a single-row product keeps in the first-level
/// cache (8 KB).
constexpr dim_t kRowStrip = 2048;
/// Rows of B one sweep over the strip adds in.
constexpr dim_t kRowStep = 4;

/// A product of one row (a fully-connected layer at batch 1): B is read row
/// after row, kRowStep rows at a time, each row's strip of C-columns added
/// into C, which stays in the first-level cache. The walk down a column
/// strip of the tiles instead takes one cache line from each row of B, a
/// page apart for the wide layers, and waits on memory for each.
void gemvRow(float *C, const float *A, const float *B, const float *bias,
             dim_t m, dim_t k) {
  for (dim_t c0 = 0; c0 < m; c0 += kRowStrip) {
    const dim_t w = m - c0 < kRowStrip ? m - c0 : kRowStrip;
    float *c = C + c0;
    for (dim_t j = 0; j < w; j++)
      c[j] = bias ? bias[c0 + j] : 0.0f;
    dim_t p = 0;
    for (; p + kRowStep <= k; p += kRowStep) {
      const float *b0 = B + p * m + c0, *b1 = b0 + m, *b2 = b1 + m,
                  *b3 = b2 + m;
      const floatv a0 = BroadcastFloatV(A[p]), a1 = BroadcastFloatV(A[p + 1]),
                   a2 = BroadcastFloatV(A[p + 2]),
                   a3 = BroadcastFloatV(A[p + 3]);
      dim_t j = 0;
      for (; j + LIBJIT_VL <= w; j += LIBJIT_VL) {
        floatv acc = LoaduFloatV(c + j);
        acc += a0 * LoaduFloatV(b0 + j);
        acc += a1 * LoaduFloatV(b1 + j);
        acc += a2 * LoaduFloatV(b2 + j);
        acc += a3 * LoaduFloatV(b3 + j);
        StoreuFloatV(c + j, acc);
      }
      for (; j < w; j++)
        c[j] += A[p] * b0[j] + A[p + 1] * b1[j] + A[p + 2] * b2[j] +
                A[p + 3] * b3[j];
    }
    for (; p < k; p++) {
      const float *b = B + p * m + c0;
      for (dim_t j = 0; j < w; j++)
        c[j] += A[p] * b[j];
    }
  }
}

/// Asks for the cache lines of a block of B, a few after each tile of the
/// block before it: the block's copy then finds them in the cache, its
/// reads from memory having overlapped the tiles (a product of few rows,
/// whose tiles are short, otherwise waits for each block's weights).
class BlockPrefetch {
public:
  /// The block of \p rows rows and \p cols columns at \p base, rows \p ldb
  /// floats apart, over \p tiles tiles.
  void start(const float *base, dim_t rows, dim_t cols, dim_t ldb,
             dim_t tiles) {
    base_ = base;
    rows_ = rows;
    ldb_ = ldb;
    lines_ = (cols + kLineFloats - 1) / kLineFloats;
    row_ = line_ = 0;
    const dim_t total = rows * lines_;
    perTile_ = tiles ? (total + tiles - 1) / tiles : total;
  }

  void afterTile() {
    for (dim_t i = 0; i < perTile_ && row_ < rows_; i++) {
      __builtin_prefetch(base_ + row_ * ldb_ + line_ * kLineFloats, 0, 2);
      if (++line_ == lines_) {
        line_ = 0;
        row_++;
      }
    }
  }

private:
  static constexpr dim_t kLineFloats = 16;
  const float *base_ = nullptr;
  dim_t rows_ = 0, ldb_ = 0, lines_ = 0, row_ = 0, line_ = 0, perTile_ = 0;
};

/// C[n, m] = bias (or 0) + A[n, k] * B[k, m], all row-major.
void gemmF(float *C, const float *A, const float *B, const float *bias,
           dim_t n, dim_t m, dim_t k) {
  if (n == 0 || m == 0)
    return;
  if (n == 1) {
    gemvRow(C, A, B, bias, m, k);
    return;
  }
  if (n < dim_t(kTileRows)) {
    fewRows<kTileRows - 1>(n, C, A, B, bias, m, k);
    return;
  }
  // A block of B is copied into panels of kPanelWidth columns (the last
  // zero-padded past m) before its tiles run: the copy reads B's rows from
  // start to end, where a tile walking down one column strip of B would
  // take a cache line from every row (rows 768 or 3072 floats apart fall
  // into a few sets of the first-level cache, and a product of few rows
  // reads each weight from memory in that order), and each tile then reads
  // its panel contiguously.
  float panel[kBlockDepth * kBlockWidth];
  float init[kBlockWidth];
  BlockPrefetch prefetch;
  // Depth blocks of equal size.
  const dim_t depthBlocks = (k + kBlockDepth - 1) / kBlockDepth;
  const dim_t depthStep = depthBlocks ? (k + depthBlocks - 1) / depthBlocks : 0;
  for (dim_t c1 = 0; c1 < m; c1 += kBlockWidth) {
    const dim_t nc = m - c1 < kBlockWidth ? m - c1 : kBlockWidth;
    const dim_t panels = (nc + kPanelWidth - 1) / kPanelWidth;
    startRow(init, bias, c1, m, panels * kPanelWidth);
    for (dim_t p0 = 0; p0 < k || p0 == 0; p0 += depthStep) {
      const dim_t kb = k - p0 < depthStep ? k - p0 : depthStep;
      for (dim_t p = 0; p < kb; p++) {
        const float *row = B + (p0 + p) * m + c1;
        dim_t s = 0;
        for (; s + kPanelWidth <= nc; s += kPanelWidth) {
          float *dst = panel + s * kb + p * kPanelWidth;
          for (int v = 0; v < kTileVectors; v++)
            StoreuFloatV(dst + v * LIBJIT_VL,
                         LoaduFloatV(row + s + v * LIBJIT_VL));
        }
        if (s < nc) {
          float *dst = panel + s * kb + p * kPanelWidth;
          for (dim_t j = 0; j < kPanelWidth; j++)
            dst[j] = s + j < nc ? row[s + j] : 0.0f;
        }
      }
      // Panels outside the rows at 256 bits, inside at 512 (kPanelsOuter).
      const dim_t rowTiles = (n + kTileRows - 1) / kTileRows;
      const dim_t outer = kPanelsOuter ? panels : rowTiles;
      const dim_t inner = kPanelsOuter ? rowTiles : panels;
      // The next block: the next depth step, or the next columns' first.
      if (p0 + kb < k)
        prefetch.start(B + (p0 + kb) * m + c1,
                       k - (p0 + kb) < depthStep ? k - (p0 + kb) : depthStep,
                       nc, m, outer * inner);
      else if (c1 + nc < m)
        prefetch.start(B + c1 + nc, depthStep < k ? depthStep : k,
                       m - (c1 + nc) < kBlockWidth ? m - (c1 + nc)
                                                   : kBlockWidth,
                       m, outer * inner);
      else
        prefetch.start(nullptr, 0, 0, m, 1);
      for (dim_t i = 0; i < outer; i++)
        for (dim_t j = 0; j < inner; j++) {
          const dim_t r0 = (kPanelsOuter ? j : i) * kTileRows;
          const dim_t s = (kPanelsOuter ? i : j) * kPanelWidth;
          const dim_t rows = n - r0 < dim_t(kTileRows) ? n - r0 : kTileRows;
          const dim_t cols = nc - s < kPanelWidth ? nc - s : kPanelWidth;
          panelTile<kTileRows>(rows, C + r0 * m + c1 + s, m, A + r0 * k + p0,
                               k, panel + s * kb, kb, init + s, p0 > 0, cols);
          prefetch.afterTile();
        }
      if (k == 0)
        break;
    }
  }
}

/// The sum over l < k of (a[l * aStep] - aOffset) * (b[l * bStep] -
/// bOffset): in 32 bits where the layer's bound says that every such sum
/// fits them (Wide false), else in 64, so that it is exact either way.
template <bool Wide>
inline int64_t offsetDot(const int8_t *a, dim_t aStep, int32_t aOffset,
                         const int8_t *b, dim_t bStep, int32_t bOffset,
                         dim_t k) {
  if (Wide) {
    int64_t sum = 0;
    for (dim_t l = 0; l < k; l++)
      sum +=
          (int64_t(a[l * aStep]) - aOffset) * (int64_t(b[l * bStep]) - bOffset);
    return sum;
  }
  uint32_t sum = 0;
  for (dim_t l = 0; l < k; l++)
    sum += uint32_t((int32_t(a[l * aStep]) - aOffset) *
                    (int32_t(b[l * bStep]) - bOffset));
  return int32_t(sum);
}

/// Whether the sums of \p k products of int8 codes less \p aOffset and
/// \p bOffset need 64 bits.
inline bool wideSums(dim_t k, int32_t aOffset, int32_t bOffset) {
  return !libjit_rq::int8SumsFitInt32(k, libjit_rq::int8CodeDistance(aOffset),
                                      libjit_rq::int8CodeDistance(bOffset));
}

template <bool Wide, typename BiasT>
void fcLoops(int8_t *outW, const int8_t *inW, const int8_t *weightsW,
             const BiasT *biasW, dim_t n, dim_t m, dim_t k, int32_t outOffset,
             int32_t inOffset, int32_t weightsOffset, int32_t biasOffset,
             int32_t biasPre, int32_t biasPost, int32_t biasScale,
             int32_t outPre, int32_t outPost, int32_t outScale, int32_t rule) {
  for (dim_t i = 0; i < n; i++)
    for (dim_t j = 0; j < m; j++) {
      // The bias less its offset wraps in 32 bits, as the interpreter's
      // does. Where the sums may leave int32 (Wide) the exact total is
      // requantized and only its code saturates, else the total saturates
      // to int32 as the tiles' does; rounded by the rule, then the output
      // offset.
      const int64_t acc =
          int64_t(libjit_scale_round(
              libjit_wrap_sub_i32(int32_t(biasW[j]), biasOffset), biasPre,
              biasPost, biasScale, 0)) +
          offsetDot<Wide>(inW + i * k, 1, inOffset, weightsW + j, m,
                          weightsOffset, k);
      outW[i * m + j] = libjit_clip_i8(
          libjit_scale_round(Wide ? acc : libjit_sat_i32(acc), outPre,
                             outPost, outScale, outOffset, rule));
    }
}

template <typename BiasT>
void fcGeneric(int8_t *outW, const int8_t *inW, const int8_t *weightsW,
               const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,
               int32_t outOffset, int32_t inOffset, int32_t weightsOffset,
               int32_t biasOffset, int32_t biasPre, int32_t biasPost,
               int32_t biasScale, int32_t outPre, int32_t outPost,
               int32_t outScale, int32_t rule) {
  dim_t n = outWdims[0], m = outWdims[1], k = inWdims[1];
  auto *loops = wideSums(k, inOffset, weightsOffset) ? fcLoops<true, BiasT>
                                                     : fcLoops<false, BiasT>;
  loops(outW, inW, weightsW, biasW, n, m, k, outOffset, inOffset, weightsOffset,
        biasOffset, biasPre, biasPost, biasScale, outPre, outPost, outScale,
        rule);
}

template <bool Wide, typename BiasT>
void rowwiseFcLoops(int8_t *outW, const int8_t *inW, const int8_t *weightsW,
                    const BiasT *biasW, const int32_t *weightsOffsets,
                    const int32_t *biasPre, const int32_t *biasPost,
                    const int32_t *biasScale, const int32_t *outPre,
                    const int32_t *outPost, const int32_t *outScale, dim_t n,
                    dim_t m, dim_t k, int32_t outOffset, int32_t inOffset,
                    int32_t biasOffset) {
  for (dim_t i = 0; i < n; i++)
    for (dim_t j = 0; j < m; j++) {
      const int64_t sum = offsetDot<Wide>(
          weightsW + j * k, 1, weightsOffsets[j], inW + i * k, 1, inOffset, k);
      // The exact total where the sums may leave int32 (Wide), else
      // saturated; rounded as the interpreter rounds, halves away from
      // zero, then the offset.
      const int64_t acc =
          sum + libjit_scale_round(
                    libjit_wrap_sub_i32(int32_t(biasW[j]), biasOffset),
                    biasPre[j], biasPost[j], biasScale[j], 0);
      outW[i * m + j] = libjit_clip_i8(libjit_scale_round(
          Wide ? acc : libjit_sat_i32(acc), outPre[j], outPost[j],
          outScale[j], outOffset));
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
  bool wide = false;
  for (dim_t j = 0; j < m; j++)
    wide = wide || wideSums(k, inOffset, weightsOffsets[j]);
  auto *loops =
      wide ? rowwiseFcLoops<true, BiasT> : rowwiseFcLoops<false, BiasT>;
  loops(outW, inW, weightsW, biasW, weightsOffsets, biasPre, biasPost,
        biasScale, outPre, outPost, outScale, n, m, k, outOffset, inOffset,
        biasOffset);
}

template <bool Wide>
void matmulLoops(int8_t *outW, const int8_t *lhsW, const int8_t *rhsW, dim_t n,
                 dim_t m, dim_t k, int32_t outOffset, int32_t lhsOffset,
                 int32_t rhsOffset, int32_t outPre, int32_t outPost,
                 int32_t outScale, int32_t rule) {
  for (dim_t x = 0; x < n; x++)
    for (dim_t y = 0; y < m; y++) {
      const int64_t sum = offsetDot<Wide>(lhsW + x * k, 1, lhsOffset, rhsW + y,
                                          m, rhsOffset, k);
      // The exact sum, rounded as the interpreter rounds, by the rule, then
      // the offset.
      outW[x * m + y] = libjit_clip_i8(libjit_scale_round(
          sum, outPre, outPost, outScale, outOffset, rule));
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
                      int32_t outPost, int32_t outScale, int32_t rule) {
  (void)rhsWdims;
  dim_t n = outWdims[0], m = outWdims[1], k = lhsWdims[1];
  auto *loops = wideSums(k, lhsOffset, rhsOffset) ? matmulLoops<true>
                                                  : matmulLoops<false>;
  loops(outW, lhsW, rhsW, n, m, k, outOffset, lhsOffset, rhsOffset, outPre,
        outPost, outScale, rule);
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
      int32_t outPost, int32_t outScale, int32_t rule) {                       \
    (void)weightsWdims;                                                        \
    (void)biasWdims;                                                           \
    fcGeneric<BiasT>(outW, inW, weightsW, biasW, outWdims, inWdims, outOffset, \
                     inOffset, weightsOffset, biasOffset, biasPre, biasPost,   \
                     biasScale, outPre, outPost, outScale, rule);              \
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
