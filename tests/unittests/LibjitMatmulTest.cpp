// Matrix-multiply and fully-connected kernels against naive loops. The same
// source tests the library built for 256-bit vectors (LibjitTests) and the
// one built for 512-bit vectors (LibjitConv512Tests), whose register tiles
// and panels differ: the shapes cover the paths of both.

#include "LibjitTestUtils.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <string>

using namespace tarq::libjit_test;

namespace {

struct MatCase {
  const char *name;
  dim_t n, m, k;
};

std::string caseName(const testing::TestParamInfo<MatCase> &info) {
  return info.param.name;
}

std::vector<RefSum> referenceProduct(const MatCase &c,
                                     const std::vector<float> &A,
                                     const std::vector<float> &B,
                                     const float *bias) {
  std::vector<RefSum> out(c.n * c.m);
  for (dim_t i = 0; i < c.n; i++)
    for (dim_t j = 0; j < c.m; j++) {
      RefSum &s = out[i * c.m + j];
      if (bias)
        s.add(bias[j]);
      for (dim_t p = 0; p < c.k; p++)
        s.add(double(A[i * c.k + p]) * B[p * c.m + j]);
    }
  return out;
}

/// Runs both float kernels on one shape: the product overwrites C, the
/// fully-connected layer adds its bias. The tolerance (expectAllClose) is
/// relative to the sum of the terms' magnitudes: the kernels sum in their
/// own order.
void checkShape(const MatCase &c) {
  SCOPED_TRACE(testing::Message() << c.n << "x" << c.m << "x" << c.k);
  std::vector<float> A = randomFloats(c.n * c.k, 1 + c.n),
                     B = randomFloats(c.k * c.m, 2 + c.m);
  std::vector<float> C(c.n * c.m, 123.0f);
  dim_t cDims[2] = {c.n, c.m}, aDims[2] = {c.n, c.k}, bDims[2] = {c.k, c.m};
  libjit_matmul_f(C.data(), A.data(), B.data(), cDims, aDims, bDims);
  expectAllClose(C, referenceProduct(c, A, B, nullptr));

  std::vector<float> bias = randomFloats(c.m, 5), out(c.n * c.m, -9.0f);
  dim_t bDims1[1] = {c.m};
  libjit_fc_f(out.data(), A.data(), B.data(), bias.data(), cDims, aDims,
              bDims, bDims1);
  expectAllClose(out, referenceProduct(c, A, B, bias.data()));
}

class MatrixFloat : public testing::TestWithParam<MatCase> {};

TEST_P(MatrixFloat, MatchesNaiveProduct) { checkShape(GetParam()); }

// Row counts below, at and above the register tile (6 rows at 256 bits, 8
// at 512) with partial tiles; single rows past one strip of 2048 columns; column counts that fill panels (16 or 48
// columns) and blocks of panels (128 or 288 columns) exactly and in part,
// with partial vectors; depths of zero and one, and beyond one depth block
// (256 or 128 rows of B), split evenly or not; and the pointwise layers'
// widths.
const MatCase kMatCases[] = {
    {"Vector", 1, 1000, 512},        {"VectorShort", 1, 70, 9},
    {"VectorStrips", 1, 4500, 7},
    {"FourRows", 4, 33, 20},         {"SixRows", 6, 16, 7},
    {"PartialTile", 7, 40, 13},      {"NarrowColumns", 13, 5, 11},
    {"DepthOne", 9, 24, 1},          {"DeepProduct", 8, 33, 1100},
    {"Wide", 12, 257, 64},           {"PartialBlocks", 10, 152, 300},
    {"WholeBlocks", 6, 136, 512},    {"NoDepth", 9, 20, 0},
    {"NoDepthFewRows", 2, 37, 0},    {"FewRowsDeepTail", 3, 250, 300},
    {"ManyBlocks", 20, 626, 260},    {"ExactPanels", 16, 96, 128},
    {"Pointwise", 50, 96, 192},      {"PointwiseWide", 17, 384, 96},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixFloat, testing::ValuesIn(kMatCases),
                         caseName);

// Every count of rows up to two tiles and a part at 512 bits, each with a
// partial panel and several depth blocks: every row count of the last
// tile, and every product of fewer rows than a tile.
TEST(MatrixFloatSweep, EveryRowCount) {
  for (dim_t n = 1; n <= 17; n++) {
    checkShape({"", n, 61, 300});
    if (testing::Test::HasFailure())
      return;
  }
}

// Every column count up to past two blocks at 512 bits for products of few
// rows (runs of 8, 6, 4 or 3 vectors, then halves of them, then a partial
// vector) and of more than a tile (whole and partial panels and blocks).
TEST(MatrixFloatSweep, EveryColumnCount) {
  for (dim_t n : {1u, 2u, 3u, 5u, 7u, 9u})
    for (dim_t m = 1; m <= 600; m += (m < 300 ? 1 : 7)) {
      checkShape({"", n, m, 3});
      if (testing::Test::HasFailure())
        return;
    }
}

//===----------------------------------------------------------------------===//
// Quantized: bit for bit.
//===----------------------------------------------------------------------===//

TEST(LibjitMatrixQuantized, MatmulAndFullyConnectedMatchDefinitions) {
  const dim_t n = 5, m = 7, k = 19;
  std::vector<int8_t> lhs = randomInt8(n * k, 9), rhs = randomInt8(k * m, 10);
  std::vector<int32_t> bias(m);
  for (dim_t j = 0; j < m; j++)
    bias[j] = int32_t(j * 1500) - 4000;
  dim_t oDims[2] = {n, m}, lDims[2] = {n, k}, rDims[2] = {k, m}, bDims[1] = {m};
  std::vector<int8_t> out(n * m), ref(n * m);

  libjit_matmul_i8(out.data(), lhs.data(), rhs.data(), oDims, lDims, rDims, 3,
                   -4, 6, 0, 10, 9);
  for (dim_t x = 0; x < n; x++)
    for (dim_t y = 0; y < m; y++) {
      int32_t acc = 0;
      for (dim_t i = 0; i < k; i++)
        acc += (lhs[x * k + i] + 4) * (rhs[i * m + y] - 6);
      // Halves away from zero, the offset inside the rounding.
      ref[x * m + y] = refClip(refScaleAwayOffsetInside(acc, 0, 10, 9, 3));
    }
  EXPECT_EQ(out, ref);

  libjit_fc_i8_i32(out.data(), lhs.data(), rhs.data(), bias.data(), oDims,
                   lDims, rDims, bDims, -2, 1, -3, 5, 1, 2, 3, 0, 11, 17);
  for (dim_t x = 0; x < n; x++)
    for (dim_t y = 0; y < m; y++) {
      // Halves away from zero, the offset inside the rounding.
      int32_t acc = refScaleAway(bias[y] - 5, 1, 2, 3, 0);
      for (dim_t i = 0; i < k; i++)
        acc += (lhs[x * k + i] - 1) * (rhs[i * m + y] + 3);
      ref[x * m + y] = refClip(refScaleAwayOffsetInside(acc, 0, 11, 17, -2));
    }
  EXPECT_EQ(out, ref);
}

TEST(LibjitMatrixQuantized, RowwiseWithEqualColumnsMatchesTensorWide) {
  const dim_t n = 3, m = 6, k = 10;
  std::vector<int8_t> in = randomInt8(n * k, 19), w = randomInt8(k * m, 20);
  std::vector<int8_t> wT(m * k);
  for (dim_t l = 0; l < k; l++)
    for (dim_t j = 0; j < m; j++)
      wT[j * k + l] = w[l * m + j];
  std::vector<int32_t> bias = {100, -200, 300, -400, 500, -600};
  std::vector<int32_t> wOff(m, 2), bPre(m, 0), bPost(m, 1), bScale(m, 1),
      oPre(m, 0), oPost(m, 8), oScale(m, 3);
  dim_t oDims[2] = {n, m}, iDims[2] = {n, k}, wDims[2] = {k, m}, wTDims[2] = {m, k};
  dim_t bDims[1] = {m};
  std::vector<int8_t> rowwise(n * m), wide(n * m);
  libjit_rowwise_quantized_fc_i8_i32(
      rowwise.data(), in.data(), wT.data(), bias.data(), wOff.data(),
      bPre.data(), bPost.data(), bScale.data(), oPre.data(), oPost.data(),
      oScale.data(), oDims, iDims, wTDims, bDims, m, 4, -1, 10);
  libjit_fc_i8_i32(wide.data(), in.data(), w.data(), bias.data(), oDims, iDims,
                   wDims, bDims, 4, -1, 2, 10, 0, 1, 1, 0, 8, 3);
  EXPECT_EQ(rowwise, wide);
}

} // namespace

//===----------------------------------------------------------------------===//
// Quantized, with the generator's fixed-point triples: against the real
// arithmetic the quantized types stand for.
//===----------------------------------------------------------------------===//

namespace {

/// A quantized fully-connected layer: its operands' scales and offsets.
struct RequantCase {
  const char *name;
  float inScale;
  int32_t inOffset;
  float wScale;
  int32_t wOffset;
  float biasScale;
  float outScale;
  int32_t outOffset;
  dim_t k;
};

/// The most that applying the triple \p t to \p v can miss v * exact by:
/// the multiplier's rounding, the pre-shift's floor (less than one step of
/// the shifted value) and the final rounding (none without a post-shift).
double tripleMiss(const tarq::quantization::FixedPointRescale &t, double exact,
                  double v) {
  const double applied = std::ldexp(double(t.scale), -(t.pre + t.post));
  return std::fabs(v) * std::fabs(applied - exact) +
         std::ldexp(double(t.scale), -t.post) * (1 - std::ldexp(1.0, -t.pre)) +
         (t.post > 0 ? 0.5 : 0.0);
}

} // namespace

TEST(LibjitMatrixQuantized, FullyConnectedRequantizesWithinTheTriplesBound) {
  // The digit classifier's two layers, a factor small enough for a
  // pre-shift (about 4e-6) and one near 1 (0.75).
  const RequantCase cases[] = {
      {"DigitsOutput", 0.09897405f, -24, 0.006033688f, 27, 0.00035462054f,
       0.18978052f, 32, 32},
      {"DigitsHidden", 0.054508816f, -2, 0.0058363695f, -2, 0.00016150363f,
       0.09897405f, -24, 64},
      {"TinyFactor", 0.004f, 3, 0.002f, -1, 0.004f * 0.002f, 2.0f, 0, 300},
      {"FactorNearOne", 0.5f, 0, 0.06f, 5, 0.03f, 0.04f, -7, 3},
  };
  for (const RequantCase &c : cases) {
    SCOPED_TRACE(c.name);
    const dim_t n = 16, m = 12;
    const std::vector<int8_t> in = randomInt8(n * c.k, 21),
                              w = randomInt8(c.k * m, 22);
    std::vector<int32_t> bias(m);
    for (dim_t j = 0; j < m; j++)
      bias[j] = int32_t(j * 977) - 5000;
    // The triples as the generator computes them, in float.
    const float biasFactor = c.biasScale / (c.inScale * c.wScale);
    const float outFactor = c.inScale * c.wScale / c.outScale;
    auto bt = tarq::quantization::quantizeScaleOffset32To8(biasFactor, 0);
    auto ot = tarq::quantization::quantizeScaleOffset32To8(outFactor, 0);
    ASSERT_TRUE(bool(bt) && bool(ot));
    dim_t oDims[2] = {n, m}, iDims[2] = {n, c.k}, wDims[2] = {c.k, m},
          bDims[1] = {m};
    std::vector<int8_t> out(n * m);
    libjit_fc_i8_i32(out.data(), in.data(), w.data(), bias.data(), oDims, iDims,
                     wDims, bDims, c.outOffset, c.inOffset, c.wOffset, 0,
                     bt->pre, bt->post, bt->scale, ot->pre, ot->post,
                     ot->scale);
    const double exactBias = double(c.biasScale) /
                             (double(c.inScale) * double(c.wScale));
    const double exactOut =
        double(c.inScale) * double(c.wScale) / double(c.outScale);
    double worst = 0;
    for (dim_t i = 0; i < n; i++)
      for (dim_t j = 0; j < m; j++) {
        int64_t acc = 0;
        for (dim_t l = 0; l < c.k; l++)
          acc += int64_t(in[i * c.k + l] - c.inOffset) *
                 (w[l * m + j] - c.wOffset);
        // The real result in the output's units, unrounded.
        const double real =
            (double(acc) + double(bias[j]) * exactBias) * exactOut +
            c.outOffset;
        // The bias term's miss is scaled by the output factor; clipping
        // only narrows.
        const double biasMiss = tripleMiss(*bt, exactBias, bias[j]);
        const double sum = double(acc) + double(bias[j]) * exactBias;
        const double bound = tripleMiss(*ot, exactOut,
                                        std::fabs(sum) + biasMiss) +
                             biasMiss * exactOut;
        const double want = std::min(127.0, std::max(-128.0, real));
        const double miss = std::fabs(double(out[i * m + j]) - want);
        EXPECT_LE(miss, bound) << i << "," << j << " real " << real;
        worst = std::max(worst, bound);
      }
    // The triple keeps every result within 1.5 units: at most one unit from
    // the correctly rounded one.
    EXPECT_LT(worst, 1.5);
  }
}
