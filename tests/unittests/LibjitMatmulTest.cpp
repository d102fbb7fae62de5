// Matrix-multiply and fully-connected kernels against naive loops.

#include "LibjitTestUtils.h"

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

class MatrixFloat : public testing::TestWithParam<MatCase> {};

TEST_P(MatrixFloat, MatmulMatchesNaiveProduct) {
  const MatCase &c = GetParam();
  std::vector<float> A = randomFloats(c.n * c.k, 1), B = randomFloats(c.k * c.m, 2);
  std::vector<float> C(c.n * c.m, 123.0f);
  dim_t cDims[2] = {c.n, c.m}, aDims[2] = {c.n, c.k}, bDims[2] = {c.k, c.m};
  libjit_matmul_f(C.data(), A.data(), B.data(), cDims, aDims, bDims);
  expectAllClose(C, referenceProduct(c, A, B, nullptr));
}

TEST_P(MatrixFloat, FullyConnectedAddsBias) {
  const MatCase &c = GetParam();
  std::vector<float> in = randomFloats(c.n * c.k, 3), w = randomFloats(c.k * c.m, 4);
  std::vector<float> bias = randomFloats(c.m, 5), out(c.n * c.m, -9.0f);
  dim_t oDims[2] = {c.n, c.m}, iDims[2] = {c.n, c.k}, wDims[2] = {c.k, c.m};
  dim_t bDims[1] = {c.m};
  libjit_fc_f(out.data(), in.data(), w.data(), bias.data(), oDims, iDims,
              wDims, bDims);
  expectAllClose(out, referenceProduct(c, in, w, bias.data()));
}

// Row counts below, at and above the six-row tile (with a partial tile);
// column counts with blocks of 64, 16 and 8 and single-column tails; depths
// of one, and beyond one pass over the shared dimension.
const MatCase kMatCases[] = {
    {"Vector", 1, 1000, 512},   {"VectorShort", 1, 70, 9},
    {"FourRows", 4, 33, 20},    {"SixRows", 6, 16, 7},
    {"PartialTile", 7, 40, 13}, {"NarrowColumns", 13, 5, 11},
    {"DepthOne", 9, 24, 1},     {"DeepProduct", 8, 33, 1100},
    {"Wide", 12, 257, 64},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixFloat, testing::ValuesIn(kMatCases),
                         caseName);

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
      ref[x * m + y] = refClip(refScale(acc, 0, 10, 9, 3));
    }
  EXPECT_EQ(out, ref);

  libjit_fc_i8_i32(out.data(), lhs.data(), rhs.data(), bias.data(), oDims,
                   lDims, rDims, bDims, -2, 1, -3, 5, 1, 2, 3, 0, 11, 17);
  for (dim_t x = 0; x < n; x++)
    for (dim_t y = 0; y < m; y++) {
      int32_t acc = refScale(bias[y] - 5, 1, 2, 3, 0);
      for (dim_t i = 0; i < k; i++)
        acc += (lhs[x * k + i] - 1) * (rhs[i * m + y] + 3);
      ref[x * m + y] = refClip(refScale(acc, 0, 11, 17, -2));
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
