// The matrix instructions on the interpreter: fully-connected layers (float
// and quantized, with an integer or a float bias), matrix and batched
// matrix products and pairwise dot products with their gradient, checked
// against naive loops written here.

#include "InterpreterTestUtils.h"

#include "gtest/gtest.h"

#include <cmath>
#include <vector>

using namespace tarq;

namespace {

// Builds small one- or two-instruction programs, runs them on the interpreter and compares the
// results with loops or hand-worked values. Each test declares its variables on an IRProgram, adds
// instructions through its builder, fills the inputs through typed handles and calls runError,
// whose empty string means success; outputs are read only after that. The float tests get their
// data from ramp and recompute each expected element in double, while the quantized tests use
// small integers chosen so that the result is exact.
template <class T> void fill(Handle<T> H, const std::vector<float> &v) {
  for (size_t i = 0; i < v.size(); ++i) {
    // The conversion to T drops any fraction, so integer tensors need whole numbers in v. Elements
    // past v.size() keep what they held, and v must not be longer than the tensor.
    H.raw(i) = T(v[i]);
  }
}

// Deterministic test data: a sawtooth of period 7 with a slow downward drift. The drift keeps
// elements a whole period apart different, so that reading the wrong one changes the result: with
// start 0.5, element 0 is 0.5 and element 7 is 0.5 - 0.21 = 0.29.
std::vector<float> ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = start + step * float(i % 7) - 0.03f * float(i);
  }
  return v;
}

TEST(InterpreterMatrix, FloatFullyConnectedAddsTheBiasToEachRow) {
  // Three different extents, so that a swapped row and column index picks other elements.
  const dim_t N = 3, K = 5, M = 4;
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {N, M});
  auto *src = P.var("src", ElemKind::FloatTy, {N, K});
  auto *weights = P.var("weights", ElemKind::FloatTy, {K, M});
  auto *bias = P.var("bias", ElemKind::FloatTy, {M});
  P.builder().createFullyConnectedInst("fc", dest, src, weights, bias);
  const auto s = ramp(N * K, -1.0f, 0.3f), w = ramp(K * M, 0.5f, -0.2f),
             b = ramp(M, 0.1f, 0.7f);
  fill(P.handle<float>(src), s);
  fill(P.handle<float>(weights), w);
  fill(P.handle<float>(bias), b);
  ASSERT_EQ(P.runError(), "");
  auto D = P.handle<float>(dest);
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t m = 0; m < M; ++m) {
      // The sum starts from the bias of column m, the same for each row n.
      double sum = b[m];
      for (dim_t k = 0; k < K; ++k) {
        sum += double(s[n * K + k]) * w[k * M + m];
      }
      // The tolerance is absolute near zero and relative for large sums; the kernel may add in
      // another order or precision than this loop.
      EXPECT_NEAR(D.at({n, m}), sum, 1e-5 * (1 + std::fabs(sum)));
    }
  }
}

// One bias encoding with its result. The bias values are what is stored in the tensor: integer
// steps of biasScale for the quantized kinds, real values for FloatTy. The expected values are the
// raw destination integers, row by row.
struct QuantizedFCCase {
  const char *what;
  ElemKind biasKind;
  float biasScale;
  std::vector<float> bias;
  std::vector<int8_t> expected;
};

class QuantizedFullyConnected
    : public ::testing::TestWithParam<QuantizedFCCase> {};

TEST_P(QuantizedFullyConnected, ReadsTheBiasByItsOwnKind) {
  // Src scale 0.5, Weights scale 0.25, Dest scale 0.125: the accumulator's
  // scale is the destination's, so dest = sum(src * w) + bias / 0.125.
  const QuantizedFCCase &c = GetParam();
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::Int8QTy, {2, 2}, 0.125f, 0);
  auto *src = P.var("src", ElemKind::Int8QTy, {2, 3}, 0.5f, 0);
  auto *weights = P.var("weights", ElemKind::Int8QTy, {3, 2}, 0.25f, 0);
  // A float bias is declared without scale and offset, so biasScale matters only to the quantized
  // kinds.
  auto *bias = c.biasKind == ElemKind::FloatTy
                   ? P.var("bias", ElemKind::FloatTy, {2})
                   : P.var("bias", c.biasKind, {2}, c.biasScale, 0);
  P.builder().createFullyConnectedInst("fc", dest, src, weights, bias);
  fill(P.handle<int8_t>(src), {1, -2, 3, 4, 5, -6});
  fill(P.handle<int8_t>(weights), {2, -1, 0, 3, 1, 1});
  // The handle's element type has to match the declared kind. The last branch takes every kind
  // other than FloatTy and Int8QTy as 32-bit, so a case with a new kind needs its own branch.
  if (c.biasKind == ElemKind::FloatTy) {
    fill(P.handle<float>(bias), c.bias);
  } else if (c.biasKind == ElemKind::Int8QTy) {
    fill(P.handle<int8_t>(bias), c.bias);
  } else {
    fill(P.handle<int32_t>(bias), c.bias);
  }
  ASSERT_EQ(P.runError(), "") << c.what;
  auto D = P.handle<int8_t>(dest);
  for (size_t i = 0; i < 4; ++i) {
    // Exact equality holds because 0.5 * 0.25 equals the destination scale 0.125, which leaves
    // nothing to round, and because the largest expected value, 105, still fits int8.
    EXPECT_EQ(D.raw(i), c.expected[i]) << c.what << " at " << i;
  }
}

// The products: row 0 {2 + 0 + 3, -1 - 6 + 3} = {5, -4}; row 1
// {8 + 0 - 6, -4 + 15 - 6} = {2, 5}.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, QuantizedFullyConnected,
    ::testing::Values(
        QuantizedFCCase{"i32 bias", ElemKind::Int32QTy, 0.125f, {10, -3},
                        {15, -7, 12, 2}},
        QuantizedFCCase{"i8 bias", ElemKind::Int8QTy, 0.125f, {-5, 100},
                        {0, 96, -3, 105}},
        // A float bias is read as float: 1.25 is 10 accumulator steps.
        QuantizedFCCase{"float bias", ElemKind::FloatTy, 1.0f, {1.25f, -0.375f},
                        {15, -7, 12, 2}}));

TEST(InterpreterMatrix, MatMulAndBatchMatMulMultiplyRowsByColumns) {
  const dim_t B = 2, N = 3, K = 4, M = 2;
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {N, M});
  auto *lhs = P.var("lhs", ElemKind::FloatTy, {N, K});
  auto *rhs = P.var("rhs", ElemKind::FloatTy, {K, M});
  auto *bdest = P.var("bdest", ElemKind::FloatTy, {B, N, M});
  auto *blhs = P.var("blhs", ElemKind::FloatTy, {B, N, K});
  auto *brhs = P.var("brhs", ElemKind::FloatTy, {B, K, M});
  P.builder().createMatMulInst("mm", dest, lhs, rhs);
  // Both products run in one program and share no variables, so neither depends on the other's
  // result.
  P.builder().createBatchMatMulInst("bmm", bdest, blhs, brhs);
  const auto l = ramp(B * N * K, 0.2f, 0.5f), r = ramp(B * K * M, -0.4f, 0.3f);
  // The single product is the first of the batch.
  fill(P.handle<float>(lhs), std::vector<float>(l.begin(), l.begin() + N * K));
  fill(P.handle<float>(rhs), std::vector<float>(r.begin(), r.begin() + K * M));
  fill(P.handle<float>(blhs), l);
  fill(P.handle<float>(brhs), r);
  ASSERT_EQ(P.runError(), "");
  auto D = P.handle<float>(dest);
  auto BD = P.handle<float>(bdest);
  for (dim_t b = 0; b < B; ++b) {
    for (dim_t n = 0; n < N; ++n) {
      for (dim_t m = 0; m < M; ++m) {
        double sum = 0;
        for (dim_t k = 0; k < K; ++k) {
          // Row-major offsets into the flat inputs: the last left element, b = 1, n = 2, k = 3, is
          // (1 * 3 + 2) * 4 + 3 = 23 of 24.
          sum += double(l[(b * N + n) * K + k]) * r[(b * K + k) * M + m];
        }
        EXPECT_NEAR(BD.at({b, n, m}), sum, 1e-5 * (1 + std::fabs(sum)));
        // The unbatched operands hold only batch 0, so the same sum checks both destinations
        // there.
        if (b == 0) {
          EXPECT_NEAR(D.at({n, m}), sum, 1e-5 * (1 + std::fabs(sum)));
        }
      }
    }
  }
}

TEST(InterpreterMatrix, PairwiseDotProductsAndTheirGradient) {
  // Three inputs of [2, 3]: the pairs (1, 0), (2, 0), (2, 1) per row.
  const dim_t B = 2, D = 3;
  IRProgram P;
  std::vector<WeightVar *> inputs, grads;
  for (int i = 0; i < 3; ++i) {
    inputs.push_back(
        P.var("in" + std::to_string(i), ElemKind::FloatTy, {B, D}));
    grads.push_back(
        P.var("grad" + std::to_string(i), ElemKind::FloatTy, {B, D}));
  }
  auto *dest = P.var("dest", ElemKind::FloatTy, {B, 3});
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {B, 3});
  auto *fwd = P.builder().createBatchedPairwiseDotProductInst("pairs", dest,
                                                              3, D);
  // The inputs are appended after creation, and their order gives the indices that the pairs refer
  // to.
  for (WeightVar *in : inputs) {
    fwd->pushOperand({in, OperandKind::In});
  }
  auto *bwd = P.builder().createBatchedPairwiseDotProductGradInst(
      "pairsGrad", destGrad, 3, D);
  // The gradient outputs go before the inputs, both in input order; with destGrad that makes 1 + 3
  // + 3 = 7 operands.
  for (WeightVar *g : grads) {
    bwd->pushOperand({g, OperandKind::Out});
  }
  for (WeightVar *in : inputs) {
    bwd->pushOperand({in, OperandKind::In});
  }
  std::vector<std::vector<float>> x;
  for (int i = 0; i < 3; ++i) {
    // Each input has its own start and step, so that mixing up two inputs changes the dot
    // products.
    x.push_back(ramp(B * D, float(i) - 1.0f, 0.25f * float(i + 1)));
    fill(P.handle<float>(inputs[i]), x[i]);
  }
  const auto g = ramp(B * 3, 0.5f, -0.2f);
  fill(P.handle<float>(destGrad), g);
  ASSERT_EQ(P.runError(), "");

  // The column order of dest and destGrad: the higher input index comes first in each pair.
  const int pairs[3][2] = {{1, 0}, {2, 0}, {2, 1}};
  auto out = P.handle<float>(dest);
  for (dim_t b = 0; b < B; ++b) {
    // Starts at zero for each row, since rows are independent and the loop below accumulates into
    // it.
    std::vector<std::vector<double>> expectedGrad(3,
                                                  std::vector<double>(D, 0));
    for (int p = 0; p < 3; ++p) {
      const int i = pairs[p][0], j = pairs[p][1];
      double dot = 0;
      for (dim_t d = 0; d < D; ++d) {
        dot += double(x[i][b * D + d]) * x[j][b * D + d];
        // The derivative of a dot product by one side is the other side, weighted by the pair's
        // incoming gradient. Each input is in two pairs, so its contributions add up: input 0 gets
        // g0 * x1 + g1 * x2.
        expectedGrad[i][d] += double(g[b * 3 + p]) * x[j][b * D + d];
        expectedGrad[j][d] += double(g[b * 3 + p]) * x[i][b * D + d];
      }
      EXPECT_NEAR(out.at({b, dim_t(p)}), dot, 1e-5 * (1 + std::fabs(dot)));
    }
    for (int n = 0; n < 3; ++n) {
      auto G = P.handle<float>(grads[n]);
      for (dim_t d = 0; d < D; ++d) {
        EXPECT_NEAR(G.at({b, d}), expectedGrad[n][d],
                    1e-5 * (1 + std::fabs(expectedGrad[n][d])))
            << "gradient " << n;
      }
    }
  }
}

// The operand count is checked when the program runs, and the failure comes back as a message
// naming the instruction. Two inputs need destGrad, two gradients and two inputs, which is 5; here
// only destGrad and g0 are present.
TEST(InterpreterMatrix, AGradientWithoutItsOperandsEndsTheRun) {
  IRProgram P;
  auto *destGrad = P.var("destGrad", ElemKind::FloatTy, {2, 1});
  auto *g0 = P.var("g0", ElemKind::FloatTy, {2, 3});
  auto *bwd = P.builder().createBatchedPairwiseDotProductGradInst(
      "pairsGrad", destGrad, 2, 3);
  bwd->pushOperand({g0, OperandKind::Out});
  EXPECT_EQ(P.runError(), "Instruction pairsGrad (batchedpairwisedotproductgrad): "
                          "expected 5 operands for 2 inputs, found 2");
}

class DynamicQuantizedFullyConnected
    : public ::testing::TestWithParam<ElemKind> {};

TEST_P(DynamicQuantizedFullyConnected, ReadsTheSourceByItsOwnKind) {
  // The row [127, -127, 0] quantizes with scale 1 to itself; weights of
  // scale 0.5: column 0 is (127 - 381) * 0.5 + 0.25, column 1
  // (254 - 508) * 0.5 - 0.5, both exact in float and float16.
  const ElemKind kind = GetParam();
  IRProgram P;
  auto *dest = P.var("dest", kind, {1, 2});
  auto *src = P.var("src", kind, {1, 3});
  auto *weights = P.var("weights", ElemKind::Int8QTy, {3, 2}, 0.5f, 0);
  // The bias stays float for both source kinds; only the source and destination change with the
  // parameter.
  auto *bias = P.var("bias", ElemKind::FloatTy, {2});
  P.builder().createDynamicQuantizedFullyConnectedInst(
      "dynfc", dest, src, weights, bias, /*IsSymmetric=*/true,
      /*IsPerBatchElement=*/true);
  const std::vector<float> row = {127, -127, 0};
  if (kind == ElemKind::FloatTy) {
    fill(P.handle<float>(src), row);
  } else {
    fill(P.handle<float16>(src), row);
  }
  // The third weight row meets the zero in the source and adds nothing, so only {1, 2} and {3, 4}
  // count.
  fill(P.handle<int8_t>(weights), {1, 2, 3, 4, 5, 6});
  fill(P.handle<float>(bias), {0.25f, -0.5f});
  ASSERT_EQ(P.runError(), "");
  // Exact in float16 too: between 64 and 128 its values are 1/16 apart, so the quarter and the
  // half are kept and EXPECT_EQ can be used.
  const float expected[] = {-126.75f, -127.5f};
  for (dim_t j = 0; j < 2; ++j) {
    const float got = kind == ElemKind::FloatTy
                          ? P.handle<float>(dest).at({0, j})
                          : float(P.handle<float16>(dest).at({0, j}));
    EXPECT_EQ(got, expected[j]) << j;
  }
}

// One run per source kind, so both branches that fill the source and read the destination are
// used.
INSTANTIATE_TEST_SUITE_P(Interpreter, DynamicQuantizedFullyConnected,
                         ::testing::Values(ElemKind::FloatTy,
                                           ElemKind::Float16Ty));

} // namespace
