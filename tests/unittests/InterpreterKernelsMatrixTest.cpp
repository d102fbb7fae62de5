// The matrix kernels (matrix and batched matrix products, fully-connected
// layers in every form, batched pairwise dot products and their gradient)
// against naive loops written from their formulas, over tables of shapes,
// and their worked examples.

#include "InterpreterKernelsTestUtils.h"
#include "MatrixKernels.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tarq;
using namespace tarq::interpreter;
using namespace tarq::test;

namespace {

// Each check function draws its inputs from a fixed seed, computes the expected tensor with plain
// loops, runs the kernel under test on the same operands and compares the two tensors element by
// element. The element type is a template argument, which kindOf turns into the ElemKind a tensor
// is built with, so one check serves several types. GemmFloatTest runs the float checks on each
// pair of a shape and an instruction set, while GemmTest runs the quantized ones per shape. The
// worked tests instead use operands small enough to follow by hand, and pin down rounding order,
// wrapping, empty dimensions, untouched destinations and errors. The expected loops must keep the
// kernels' order of float operations, because a different order can round to a different element.
template <class T> ElemKind kindOf();
template <> ElemKind kindOf<float>() { return ElemKind::FloatTy; }
template <> ElemKind kindOf<float16>() { return ElemKind::Float16Ty; }
template <> ElemKind kindOf<bfloat16>() { return ElemKind::BFloat16Ty; }
template <> ElemKind kindOf<int8_t>() { return ElemKind::Int8QTy; }
template <> ElemKind kindOf<int16_t>() { return ElemKind::Int16QTy; }
template <> ElemKind kindOf<int32_t>() { return ElemKind::Int32QTy; }
template <> ElemKind kindOf<int64_t>() { return ElemKind::Int64ITy; }
template <> ElemKind kindOf<bool>() { return ElemKind::BoolTy; }

// Saturates in int64 first and narrows last, so a value outside D is clamped and not wrapped: for
// int8_t, 130 gives 127 and -300 gives -128.
template <class D> D clipRef(int64_t v) {
  return D(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<D>::min()),
                             std::numeric_limits<D>::max()));
}

// The shape of an N x K by K x M product. With padded set, the checks build their matrices with
// padding, so a kernel that assumed rows follow one another without gaps would read or write the
// wrong elements.
struct GemmCase {
  const char *name;
  dim_t N, K, M;
  bool padded;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages in place of the struct's raw bytes.
void PrintTo(const GemmCase &c, std::ostream *os) { *os << c.name; }

// The names become part of the test names, so they must be unique and made of letters and digits.
// The cases with a zero dimension hold the kernels to the empty-sum rule: with K = 0 an N x M
// result still has to be written, from the offset or the bias alone, while N = 0 or M = 0 leaves
// no element to write.
const GemmCase gemmCases[] = {
    {"OneByOne", 1, 1, 1, false},
    {"ClassifierHead", 1, 512, 1000, false},
    {"OddTails", 5, 7, 19, false},
    {"WholeBlocks", 12, 32, 64, false},
    {"PaddedRows", 13, 70, 133, true},
    {"EmptyInnerDimension", 3, 0, 5, false},
    {"NoRows", 0, 4, 4, false},
    {"NoColumns", 2, 3, 0, false},
};

// Carries the kernels that are called without a VectorTarget; each case of the table is one run.
class GemmTest : public ::testing::TestWithParam<GemmCase> {};

/// sum over k ascending of term(i, k, j) from +0.0, in float.
template <class Term> float sequentialSum(dim_t K, const Term &term) {
  // Starting from +0.0 settles two cases: an empty sum is +0.0, and a sum of negative zeros is
  // +0.0 as well, since +0.0 + -0.0 is +0.0.
  float sum = 0.0f;
  for (dim_t k = 0; k < K; ++k) {
    // One addition per k, in order: float addition is not associative, so adding in blocks or
    // pairs could end in a different last bit.
    sum += term(k);
  }
  return sum;
}

// The generator is seeded on each call, so a given shape and type sees the same operands on every
// target and a failure can be repeated.
template <class T> void checkMatMul(const GemmCase &p, VectorTarget target) {
  std::mt19937 rng(21);
  const ElemKind kind = kindOf<T>();
  Tensor lhs = makeTensor(kind, {p.N, p.K}, p.padded);
  Tensor rhs = makeTensor(kind, {p.K, p.M}, p.padded);
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded);
  // Built with the same shape and padding as dest, so that the two tensors can be compared as they
  // stand.
  Tensor expected = makeTensor(kind, {p.N, p.M}, p.padded);
  fillRandom<T>(lhs, rng);
  fillRandom<T>(rhs, rng);
  auto l = lhs.getHandle<T>(), r = rhs.getHandle<T>();
  auto e = expected.getHandle<T>();
  for (dim_t i = 0; i < p.N; ++i) {
    for (dim_t j = 0; j < p.M; ++j) {
      // Float products summed in float, rounded to T once.
      e.at({i, j}) = T(sequentialSum(p.K, [&](dim_t k) {
        return float(l.at({i, k})) * float(r.at({k, j}));
      }));
    }
  }
  // A fatal assertion returns from this helper only, not from the test that called it, so the
  // checks for the remaining element types still run. It also requires the helper to return void.
  ASSERT_FALSE(ERR_TO_BOOL(matMulFloat<T>(&dest, &lhs, &rhs, target)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

/// The float products on one instruction set each.
class GemmFloatTest : public CaseOnTarget<GemmCase> {};

TEST_P(GemmFloatTest, MatMulMatchesReference) {
  checkMatMul<float>(param(), target());
  checkMatMul<float16>(param(), target());
  checkMatMul<bfloat16>(param(), target());
}

template <class T>
void checkBatchMatMul(const GemmCase &p, VectorTarget target) {
  std::mt19937 rng(22);
  const ElemKind kind = kindOf<T>();
  // The three batches come from one running generator and so differ in content; a kernel that
  // reused one batch's operands for another would not match.
  const dim_t B = 3;
  Tensor lhs = makeTensor(kind, {B, p.N, p.K}, p.padded);
  Tensor rhs = makeTensor(kind, {B, p.K, p.M}, p.padded);
  Tensor dest = makeTensor(kind, {B, p.N, p.M}, p.padded);
  Tensor expected = makeTensor(kind, {B, p.N, p.M}, p.padded);
  fillRandom<T>(lhs, rng);
  fillRandom<T>(rhs, rng);
  auto l = lhs.getHandle<T>(), r = rhs.getHandle<T>();
  auto e = expected.getHandle<T>();
  for (dim_t b = 0; b < B; ++b) {
    for (dim_t i = 0; i < p.N; ++i) {
      for (dim_t j = 0; j < p.M; ++j) {
        // Products stay in float.
        e.at({b, i, j}) = T(sequentialSum(p.K, [&](dim_t k) {
          return float(l.at({b, i, k})) * float(r.at({b, k, j}));
        }));
      }
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(batchMatMulFloat<T>(&dest, &lhs, &rhs, target)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

TEST_P(GemmFloatTest, BatchMatMulMatchesReference) {
  checkBatchMatMul<float>(param(), target());
  checkBatchMatMul<float16>(param(), target());
  checkBatchMatMul<bfloat16>(param(), target());
}

template <class T>
void checkFullyConnected(const GemmCase &p, VectorTarget target) {
  std::mt19937 rng(23);
  const ElemKind kind = kindOf<T>();
  Tensor src = makeTensor(kind, {p.N, p.K}, p.padded);
  Tensor weights = makeTensor(kind, {p.K, p.M}, p.padded);
  // The bias is one vector of M values shared by the N rows, and it is built without padding even
  // in the padded cases.
  Tensor bias = makeTensor(kind, {p.M});
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded);
  Tensor expected = makeTensor(kind, {p.N, p.M}, p.padded);
  fillRandom<T>(src, rng);
  fillRandom<T>(weights, rng);
  fillRandom<T>(bias, rng);
  auto s = src.getHandle<T>(), w = weights.getHandle<T>();
  auto b = bias.getHandle<T>();
  auto e = expected.getHandle<T>();
  for (dim_t i = 0; i < p.N; ++i) {
    for (dim_t j = 0; j < p.M; ++j) {
      const float sum = sequentialSum(p.K, [&](dim_t k) {
        return float(s.at({i, k})) * float(w.at({k, j}));
      });
      // The bias joins after the whole sum, still in float, and the result is rounded to T once.
      // Starting the sum from the bias could round differently, and so could rounding the sum to T
      // before the addition.
      e.at({i, j}) = T(sum + float(b.at({j})));
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(
      fwdFullyConnectedInstFloatImpl<T>(&dest, &src, &weights, &bias, target)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

TEST_P(GemmFloatTest, FullyConnectedMatchesReference) {
  checkFullyConnected<float>(param(), target());
  checkFullyConnected<float16>(param(), target());
  checkFullyConnected<bfloat16>(param(), target());
}

// Combine makes the full product of shapes and targets, and the name generator has to tell both
// apart, because GoogleTest requires unique test names within a suite.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmFloatTest,
                         ::testing::Combine(::testing::ValuesIn(gemmCases),
                                            everyTarget()),
                         caseOnTargetName<GemmCase>);

/// The quantized matrix product: the destination offset added after the
/// rounding.
template <class D, class A> void checkMatMulQuantized(const GemmCase &p) {
  std::mt19937 rng(24);
  const bool wide = sizeof(D) == 2;
  // An int16 operand stays within 3000 in magnitude, yet with K = 512 a sum can still reach 3070 x
  // 3090 x 512, about 4.9e9, which needs the int64 accumulator. The int8 bound, 135 x 136 x 512,
  // is about 9.4e6 and fits int32.
  const int64_t lo = wide ? -3000 : -128, hi = wide ? 3000 : 127;
  const ElemKind kind = kindOf<D>();
  // The scale grows with K so that longer sums still land around the destination's range. Taking
  // at least 1 for K keeps the scale above zero when the inner dimension is empty, as outRatio
  // divides by it.
  const float sOut = 0.02f * 0.03f * float(std::max<dim_t>(p.K, 1)) * 40.0f;
  Tensor lhs = makeTensor(kind, {p.N, p.K}, p.padded, 0.02f, wide ? 70 : 7);
  Tensor rhs = makeTensor(kind, {p.K, p.M}, p.padded, 0.03f, wide ? -90 : -9);
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded, sOut, wide ? 50 : -5);
  Tensor expected =
      makeTensor(kind, {p.N, p.M}, p.padded, sOut, wide ? 50 : -5);
  fillRandomInt<D>(lhs, rng, lo, hi);
  fillRandomInt<D>(rhs, rng, lo, hi);
  auto l = lhs.getHandle<D>(), r = rhs.getHandle<D>();
  auto e = expected.getHandle<D>();
  // Nearly 1 / (40 x K), computed in float. For K = 1 the largest int8 product, 135 x 136 =
  // 18,360, becomes about 459 and saturates, while small products stay inside the range, so both
  // outcomes can occur.
  const float outRatio = (0.02f * 0.03f) / sOut;
  const float outOffset = float(dest.getType().getOffset());
  for (dim_t i = 0; i < p.N; ++i) {
    for (dim_t j = 0; j < p.M; ++j) {
      // With K = 0 the sum stays 0, and each expected element is the destination offset.
      A acc = 0;
      for (dim_t k = 0; k < p.K; ++k) {
        // Both operands are widened to A before the offsets are subtracted: -128 - 7 = -135 does
        // not fit int8.
        acc += (A(l.at({i, k})) - A(lhs.getType().getOffset())) *
               (A(r.at({k, j})) - A(rhs.getType().getOffset()));
      }
      // The real value is rounded with halves away from zero, then shifted, then clipped. For int8
      // with K = 1 a sum of 110 is about 2.75, rounds to 3 and with the offset -5 is stored as -2.
      e.at({i, j}) = clipRef<D>(
          int64_t(std::roundf(float(acc) * outRatio) + outOffset));
    }
  }
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  ASSERT_FALSE(ERR_TO_BOOL((matMulQuantized<D, A>(&dest, &lhs, &rhs))));
  EXPECT_TRUE(sameElements<D>(dest, expected));
}

TEST_P(GemmTest, QuantizedMatMulMatchesReference) {
  // The accumulator goes with the element width: int32 sums for int8 data, int64 sums for int16
  // data.
  checkMatMulQuantized<int8_t, int32_t>(GetParam());
  checkMatMulQuantized<int16_t, int64_t>(GetParam());
}

/// The quantized fully-connected layer: the bias rounded onto the product
/// scale and added in A, the sum rounded with halves away from zero and the
/// destination offset added after the rounding, as a matrix product's is.
template <class D, class A, class B>
void checkFullyConnectedQuantized(const GemmCase &p) {
  std::mt19937 rng(25);
  const bool wide = sizeof(D) == 2;
  const int64_t lo = wide ? -3000 : -128, hi = wide ? 3000 : 127;
  const ElemKind kind = kindOf<D>();
  const float prod = 0.02f * 0.03f;
  const float sOut = prod * float(std::max<dim_t>(p.K, 1)) * 40.0f;
  Tensor src = makeTensor(kind, {p.N, p.K}, p.padded, 0.02f, 3);
  Tensor weights = makeTensor(kind, {p.K, p.M}, p.padded, 0.03f, -4);
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded, sOut, -6);
  Tensor expected = makeTensor(kind, {p.N, p.M}, p.padded, sOut, -6);
  constexpr bool floatBias = std::is_same<B, float>::value;
  // The quantized bias has three times the product's scale, so its codes really are rescaled: an
  // int8 code of 10 with offset 2 stands for 8 bias steps, or about 24 product steps. Only the
  // narrow bias types get an offset other than zero.
  Tensor bias = floatBias ? makeTensor(ElemKind::FloatTy, {p.M})
                          : makeTensor(kindOf<B>(), {p.M}, false,
                                       prod * 3.0f, sizeof(B) == 4 ? 0 : 2);
  fillRandomInt<D>(src, rng, lo, hi);
  fillRandomInt<D>(weights, rng, lo, hi);
  // The branch has to be resolved at compile time, so that the integer fill is not instantiated
  // for a float bias, nor the float fill for an integer one.
  if constexpr (floatBias) {
    fillRandom<float>(bias, rng, -2.0f, 2.0f);
  } else {
    fillRandomInt<B>(bias, rng, sizeof(B) == 4 ? -40000 : lo,
                     sizeof(B) == 4 ? 40000 : hi);
  }
  auto s = src.getHandle<D>(), w = weights.getHandle<D>();
  auto b = bias.getHandle<B>();
  auto e = expected.getHandle<D>();
  // A float bias is quantized as the backend would quantize a constant
  // one: to i32 with the product scale, ties to even.
  const float biasScale = floatBias ? prod : bias.getType().getScale();
  // A float bias becomes a code with offset 0 on the product scale itself, which makes biasRatio
  // exactly 1 and the later rounding of the bias a no-op.
  const int32_t biasOffset = floatBias ? 0 : bias.getType().getOffset();
  const float biasRatio = biasScale / prod;
  const float outRatio = prod / sOut;
  for (dim_t i = 0; i < p.N; ++i) {
    for (dim_t j = 0; j < p.M; ++j) {
      A acc = 0;
      for (dim_t k = 0; k < p.K; ++k) {
        // The literals -4 and 3 repeat the offsets given to weights and src above; changing one
        // place means changing the other.
        acc += (A(w.at({k, j})) - A(-4)) * (A(s.at({i, k})) - A(3));
      }
      // nearbyint follows the current rounding mode, by default to nearest with ties to even. A
      // float bias is at most 2 in magnitude, about 3,333 steps of 0.0006, so the conversion to
      // int32 cannot overflow.
      const int32_t q = floatBias ? int32_t(std::nearbyint(
                                        float(b.at({j})) / prod))
                                  : int32_t(b.at({j}));
      // This second rounding takes halves away from zero, unlike the one that quantizes a float
      // bias. The bias is a whole number of product steps from here on, so it adds to the sum
      // without any float error.
      const A biasQ = A(std::roundf(float(q - biasOffset) * biasRatio));
      acc += biasQ;
      // The -6 is dest's offset, added to a value that is already whole. Adding it inside roundf
      // would move some halves: -2.5 + 6 and -2.5 - 6 do not round as -3 + 6 and -3 - 6 do.
      const float r = std::roundf(float(acc) * outRatio) + float(-6);
      e.at({i, j}) = clipRef<D>(int64_t(r));
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL((fwdFullyConnectedInstQuantizedImpl<D, A, B>(
      &dest, &src, &weights, &bias))));
  EXPECT_TRUE(sameElements<D>(dest, expected));
}

TEST_P(GemmTest, QuantizedFullyConnectedMatchesReference) {
  // Each integer width is tried with a bias as narrow as its data and with a 32-bit one; the float
  // bias is tried with int8 data.
  checkFullyConnectedQuantized<int8_t, int32_t, int8_t>(GetParam());
  checkFullyConnectedQuantized<int8_t, int32_t, int32_t>(GetParam());
  checkFullyConnectedQuantized<int16_t, int64_t, int16_t>(GetParam());
  checkFullyConnectedQuantized<int16_t, int64_t, int32_t>(GetParam());
  checkFullyConnectedQuantized<int8_t, int32_t, float>(GetParam());
}

/// The row-wise form: Weights [M, K] with a scale and offset per row; the
/// factors per column; the destination offset added after the rounding.
template <class D, class A, class B>
void checkRowwise(const GemmCase &p) {
  std::mt19937 rng(26);
  const bool wide = sizeof(D) == 2;
  const int64_t lo = wide ? -3000 : -128, hi = wide ? 3000 : 127;
  const ElemKind kind = kindOf<D>();
  const float sIn = 0.02f;
  const float sOut = sIn * 0.03f * float(std::max<dim_t>(p.K, 1)) * 40.0f;
  Tensor src = makeTensor(kind, {p.N, p.K}, p.padded, sIn, 5);
  // The weight tensor's own scale 123 and offset 77 take no part in the expected result, so a
  // kernel that read them in place of Scales and Offsets would store other codes.
  Tensor weights = makeTensor(kind, {p.M, p.K}, p.padded, 123.0f, 77);
  Tensor bias = makeTensor(kindOf<B>(), {p.M}, false, 0.0004f,
                           sizeof(B) == 4 ? 0 : -3);
  Tensor scales = makeTensor(ElemKind::FloatTy, {p.M});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {p.M});
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded, sOut, 4);
  Tensor expected = makeTensor(kind, {p.N, p.M}, p.padded, sOut, 4);
  fillRandomInt<D>(src, rng, lo, hi);
  fillRandomInt<D>(weights, rng, lo, hi);
  fillRandomInt<B>(bias, rng, sizeof(B) == 4 ? -40000 : lo,
                   sizeof(B) == 4 ? 40000 : hi);
  // With these scales the product scale runs from 0.0002 to 0.001, so the bias scale of 0.0004 is
  // sometimes larger and sometimes smaller: the ratio lies between about 2 and 0.4.
  fillRandom<float>(scales, rng, 0.01f, 0.05f);
  fillRandomInt<int32_t>(offsets, rng, -10, 10);
  auto s = src.getHandle<D>(), w = weights.getHandle<D>();
  auto b = bias.getHandle<B>();
  auto sc = scales.getHandle<float>();
  auto of = offsets.getHandle<int32_t>();
  auto e = expected.getHandle<D>();
  for (dim_t i = 0; i < p.N; ++i) {
    for (dim_t j = 0; j < p.M; ++j) {
      A acc = 0;
      for (dim_t k = 0; k < p.K; ++k) {
        // Row j of the weights feeds output column j, so the weight index is {j, k} and its offset
        // depends on j, while the source offset 5 is the same for the whole tensor.
        acc += (A(s.at({i, k})) - A(5)) * (A(w.at({j, k})) - A(of.at({j})));
      }
      // Each output column has its own product scale, so both the bias ratio and the output ratio
      // must be worked out again for every j; one shared factor would fit only a single column.
      const float productScale = sc.at({j}) * sIn;
      const float biasRatio = bias.getType().getScale() / productScale;
      const A biasQ = A(std::roundf(
          float(int32_t(b.at({j})) - bias.getType().getOffset()) * biasRatio));
      // Source sum and bias are added as integers on the column's product scale, before the single
      // conversion to float.
      const A total = acc + biasQ;
      const float outRatio = productScale / sOut;
      e.at({i, j}) = clipRef<D>(
          int64_t(std::roundf(outRatio * float(total)) + float(4)));
    }
  }
  // This kernel takes the source before the destination, the reverse of
  // rowwiseQuantizedFullyConnectedInst. Both arguments are tensors of the same kind, so check the
  // order when editing this call.
  ASSERT_FALSE(ERR_TO_BOOL((rowwiseQuantizedFullyConnected<D, A, B>(
      &src, &dest, &weights, &bias, &scales, &offsets))));
  EXPECT_TRUE(sameElements<D>(dest, expected));
}

TEST_P(GemmTest, RowwiseQuantizedFullyConnectedMatchesReference) {
  checkRowwise<int8_t, int32_t, int8_t>(GetParam());
  checkRowwise<int8_t, int32_t, int32_t>(GetParam());
  checkRowwise<int16_t, int64_t, int16_t>(GetParam());
  checkRowwise<int16_t, int64_t, int32_t>(GetParam());
}

/// The dynamically quantized layer from its formula: per row the range,
/// the symmetric scale max(-lo / 128, hi / 127) in double, the row rounded
/// to even into int8, the int32 sums, float(acc) x (Scales[j] x row scale)
/// + Bias[j].
template <class T> void checkDynamic(const GemmCase &p) {
  std::mt19937 rng(27);
  const ElemKind kind = kindOf<T>();
  Tensor src = makeTensor(kind, {p.N, p.K}, p.padded);
  Tensor weights = makeTensor(ElemKind::Int8QTy, {p.K, p.M}, p.padded, 0.5f, 0);
  Tensor bias = makeTensor(ElemKind::FloatTy, {p.M});
  Tensor scales = makeTensor(ElemKind::FloatTy, {p.M});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {p.M});
  Tensor dest = makeTensor(kind, {p.N, p.M}, p.padded);
  Tensor expected = makeTensor(kind, {p.N, p.M}, p.padded);
  // The range is lopsided, so either end may set a row's scale: -3 alone would need 3/128, about
  // 0.0234, and 2 alone 2/127, about 0.0157.
  fillRandom<T>(src, rng, -3.0f, 2.0f);
  fillRandomInt<int8_t>(weights, rng, -128, 127);
  fillRandom<float>(bias, rng);
  fillRandom<float>(scales, rng, 0.001f, 0.01f);
  fillRandomInt<int32_t>(offsets, rng, -5, 5);
  auto s = src.getHandle<T>();
  auto w = weights.getHandle<int8_t>();
  auto e = expected.getHandle<T>();
  for (dim_t i = 0; i < p.N; ++i) {
    // An empty row has no first element to read, so its range is taken as 0 to 0.
    float rowMin = p.K ? float(s.at({i, 0})) : 0.0f, rowMax = rowMin;
    for (dim_t k = 1; k < p.K; ++k) {
      rowMin = std::min(rowMin, float(s.at({i, k})));
      rowMax = std::max(rowMax, float(s.at({i, k})));
    }
    // The range is widened to include zero. A row of positive values then has lo = 0 and takes its
    // scale from hi alone, and neither candidate for the scale can be negative.
    const double lo = std::min(rowMin, 0.0f), hi = std::max(rowMax, 0.0f);
    // A row of zeros would give a scale of 0 and then 0 / 0, so it takes 0.1 instead; its codes
    // are 0 whatever the scale. Otherwise the larger candidate wins, so that neither end of the
    // row goes past its int8 limit.
    const float rowScale =
        (lo == 0 && hi == 0) ? 0.1f : float(std::max(-lo / 128.0, hi / 127.0));
    std::vector<int32_t> q(p.K);
    for (dim_t k = 0; k < p.K; ++k) {
      // The clamp comes before the conversion to int32, and the code needs no offset because the
      // scale is symmetric about zero. With scale 3/127 an input of 1 is 42.33 and becomes 42.
      q[k] = int32_t(std::max(-128.0f, std::min(127.0f, std::nearbyint(
                                                           float(s.at({i, k})) /
                                                           rowScale))));
    }
    for (dim_t j = 0; j < p.M; ++j) {
      int32_t acc = 0;
      for (dim_t k = 0; k < p.K; ++k) {
        // An int32 is wide enough for these shapes: 128 x 133 x 512 is about 8.7 million.
        acc += q[k] * (int32_t(w.at({k, j})) - offsets.getHandle<int32_t>().at({j}));
      }
      // The two scales are multiplied first and the sum second. Float products depend on the
      // order, so (acc x scale) x rowScale could differ in the last bit.
      const float pj = scales.getHandle<float>().at({j}) * rowScale;
      // The bias is a real number here, not a code, so it is added after the sum has been scaled
      // back, and T rounds the total once.
      e.at({i, j}) = T(float(acc) * pj + bias.getHandle<float>().at({j}));
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(dynamicRowwiseQuantizedFullyConnectedInst(
      &dest, &src, &weights, &bias, &scales, &offsets, true, true)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

TEST_P(GemmTest, DynamicQuantizedFullyConnectedMatchesReference) {
  checkDynamic<float16>(GetParam());
  // A float source is read as float, not as float16.
  checkDynamic<float>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmTest, ::testing::ValuesIn(gemmCases),
    [](const ::testing::TestParamInfo<GemmCase> &info) {
      return std::string(info.param.name);
    });

//===----------------------------------------------------------------------===//
// Worked examples and edge cases
//===----------------------------------------------------------------------===//

/// A 2-D tensor of \p rows x \p cols holding \p values row by row.
template <class T>
Tensor matrix(dim_t rows, dim_t cols, llvm::ArrayRef<float> values,
              float scale = 1.0f, int32_t offset = 0) {
  Tensor t = makeTensor(kindOf<T>(), {rows, cols}, false, scale, offset);
  // The values are written to the flat storage as they are. For a quantized T they are therefore
  // codes and not real numbers: 3 with scale 0.5 and offset 1 stands for 1.0. There must be no
  // more than rows x cols of them.
  for (size_t i = 0; i < values.size(); ++i) {
    t.getHandle<T>().raw(i) = T(values[i]);
  }
  return t;
}

// The products need more bits than the 16-bit types hold, and the second term cancels the leading
// 1, so what is left shows whether a product was rounded before it was summed.
TEST(MatrixWorkedTest, HalfProductsKeepTheirLowBits) {
  {
    // (1 + 2^-10)(1 - 2^-11) - 1: rounded to float16, the product would be
    // 1 and cancel.
    Tensor l = matrix<float16>(1, 2, {1.0f + 0x1p-10f, -1});
    Tensor r = matrix<float16>(2, 1, {1.0f - 0x1p-11f, 1});
    Tensor d = makeTensor(ElemKind::Float16Ty, {1, 1});
    ASSERT_FALSE(ERR_TO_BOOL(matMulFloat<float16>(&d, &l, &r)));
    // The exact product is 1 + 2^-11 - 2^-21, just under halfway to the next float16 above 1. The
    // remainder has ten significant bits, which float16 holds exactly, so the comparison needs no
    // tolerance.
    EXPECT_EQ(float(d.getHandle<float16>().raw(0)), 0x1p-11f - 0x1p-21f);
    Tensor l3 = makeTensor(ElemKind::Float16Ty, {1, 1, 2});
    Tensor r3 = makeTensor(ElemKind::Float16Ty, {1, 2, 1});
    Tensor d3 = makeTensor(ElemKind::Float16Ty, {1, 1, 1});
    // Four bytes are the two float16 elements; the tensors have no padding, so both lie next to
    // each other.
    std::memcpy(l3.getUnsafePtr(), l.getUnsafePtr(), 4);
    std::memcpy(r3.getUnsafePtr(), r.getUnsafePtr(), 4);
    ASSERT_FALSE(ERR_TO_BOOL(batchMatMulFloat<float16>(&d3, &l3, &r3)));
    EXPECT_EQ(float(d3.getHandle<float16>().raw(0)),
              float(float16(0x1p-11f - 0x1p-21f)));
  }
  {
    Tensor l = makeTensor(ElemKind::BFloat16Ty, {1, 1, 2});
    Tensor r = makeTensor(ElemKind::BFloat16Ty, {1, 2, 1});
    Tensor d = makeTensor(ElemKind::BFloat16Ty, {1, 1, 1});
    l.getHandle<bfloat16>().raw(0) = 1.0f + 0x1p-7f;
    l.getHandle<bfloat16>().raw(1) = -1.0f;
    r.getHandle<bfloat16>().raw(0) = 1.0f - 0x1p-8f;
    r.getHandle<bfloat16>().raw(1) = 1.0f;
    ASSERT_FALSE(ERR_TO_BOOL(batchMatMulFloat<bfloat16>(&d, &l, &r)));
    // (1 + 2^-7)(1 - 2^-8) - 1 = 2^-8 - 2^-15. In bfloat16 the spacing above 1 is 2^-7, so a
    // product rounded early would be 1 and the result 0.
    EXPECT_EQ(float(d.getHandle<bfloat16>().raw(0)), 0.003875732421875f);
  }
}

/// A 1 x 2 by 2 x 1 int8 product or fully-connected layer into scale 1:
/// the operands' codes (of scale 0.5 and offset 2, and of scale 0.25 and
/// offset 0), the bias code (of scale 1/16 and offset 0: whole steps of the
/// product's 1/8, so that its rounding onto them is exact), the
/// destination's offset, and whether the result is an exact half that the
/// two orders of rounding and offset store as different codes.
struct WorkedInt8Case {
  // Codes, kept as float because matrix takes its values that way.
  float lhs[2], rhs[2];
  int8_t bias;
  int32_t destOffset;
  bool halfOfTwoOrders;
  // The arithmetic in words, shown with a failure through SCOPED_TRACE.
  const char *why;
};

/// The real result of \p c rounded to nearest with halves away from zero,
/// then the destination's offset added and the sum saturated; with \p
/// offsetFirst the offset is added before the rounding instead.
int naiveWorkedCode(const WorkedInt8Case &c, bool offsetFirst) {
  // Every term is a multiple of 1/16 and small, so double holds the sum exactly and a half is a
  // true half, not an approximation of one.
  double real = double(c.bias) / 16;
  for (unsigned k = 0; k < 2; ++k) {
    // For the codes {10, 20} and {3, 4} the terms are 8 x 0.5 x 3 x 0.25 = 3 and 18 x 0.5 x 4 x
    // 0.25 = 9.
    real += (double(c.lhs[k]) - 2) * 0.5 * double(c.rhs[k]) * 0.25;
  }
  const double code = offsetFirst ? std::round(real + c.destOffset)
                                  : std::round(real) + c.destOffset;
  return int(std::min(127.0, std::max(-128.0, code)));
}

/// Runs each of \p cases through \p run and compares its code with the
/// naive one; a case meant to tell the orders apart is checked to do so.
template <class Run>
void expectWorkedCodes(llvm::ArrayRef<WorkedInt8Case> cases, const Run &run) {
  // The kernel comes in as a callable taking the destination, both operands and the case, so that
  // a fully-connected layer can build its bias from the case while a matrix product ignores it.
  for (const WorkedInt8Case &c : cases) {
    SCOPED_TRACE(c.why);
    Tensor l = matrix<int8_t>(1, 2, c.lhs, 0.5f, 2);
    Tensor r = matrix<int8_t>(2, 1, c.rhs, 0.25f, 0);
    Tensor d = makeTensor(ElemKind::Int8QTy, {1, 1}, false, 1.0f, c.destOffset);
    ASSERT_FALSE(ERR_TO_BOOL(run(d, l, r, c)));
    const int want = naiveWorkedCode(c, false);
    EXPECT_EQ(int(d.getHandle<int8_t>().raw(0)), want);
    // Guards the table itself: a case marked as telling the orders apart must give two codes, and
    // an unmarked one must not. With 2.5 and offset 126 both orders saturate at 127, so that case
    // is unmarked.
    EXPECT_EQ(naiveWorkedCode(c, true) != want, c.halfOfTwoOrders);
  }
}

TEST(MatrixWorkedTest, QuantizedMatMulRoundsHalvesAwayFromZeroBeforeTheOffset) {
  // A left code of 2 equals the offset and stands for 0, so in the cases with a 2 in second place
  // the first product alone makes the result: (7 - 2) x 0.5 x 4 x 0.25 = 2.5.
  const WorkedInt8Case cases[] = {
      {{10, 20}, {3, 4}, 0, -5, false, "3 + 9 = 12, - 5 is 7"},
      {{-3, 2}, {4, 1}, 0, 3, true,
       "-2.5 is -3, + 3 is 0 (-2.5 + 3 = 0.5 would be 1; ties to even, 1)"},
      {{7, 2}, {4, 1}, 0, -3, true,
       "2.5 is 3, - 3 is 0 (2.5 - 3 = -0.5 would be -1)"},
      {{-2, 2}, {3, 1}, 0, 5, true,
       "-1.5 is -2, + 5 is 3 (-1.5 + 5 = 3.5 would be 4)"},
      {{-2, 2}, {3, 1}, 0, 127, true,
       "-1.5 is -2, + 127 is 125 (125.5 would be 126)"},
      {{7, 2}, {4, 1}, 0, 126, false, "2.5 is 3, + 126 saturates at 127"},
  };
  expectWorkedCodes(cases, [](Tensor &d, Tensor &l, Tensor &r,
                              const WorkedInt8Case &) {
    return matMulInst(&d, &l, &r);
  });
  // K = 0 fills Dest with its offset.
  Tensor l0 = makeTensor(ElemKind::Int8QTy, {2, 0}, false, 0.5f, 2);
  // The inner dimension is 0 on both sides, yet the destination still has four elements for the
  // kernel to write.
  Tensor r0 = makeTensor(ElemKind::Int8QTy, {0, 2}, false, 0.5f, 2);
  Tensor d0 = makeTensor(ElemKind::Int8QTy, {2, 2}, false, 1.0f, -3);
  ASSERT_FALSE(ERR_TO_BOOL(matMulInst(&d0, &l0, &r0)));
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(d0.getHandle<int8_t>().raw(i), -3);
  }
}

// The first case is a half on which the two orders agree, since 12.5 - 5 = 7.5 also rounds to 8;
// it separates halves away from zero from ties to even instead.
TEST(MatrixWorkedTest, FullyConnectedRoundsHalvesAwayFromZeroBeforeTheOffset) {
  // The bias code 8 is 0.5, 4 steps of the product.
  const WorkedInt8Case cases[] = {
      {{10, 20}, {3, 4}, 8, -5, false,
       "12 + 0.5 = 12.5 is 13, - 5 is 8 (ties to even would give 7)"},
      {{6, 2}, {4, 1}, 8, -3, true,
       "2 + 0.5 = 2.5 is 3, - 3 is 0 (2.5 - 3 = -0.5 would be -1)"},
      {{-4, 2}, {4, 1}, 8, 3, true,
       "-3 + 0.5 = -2.5 is -3, + 3 is 0 (-2.5 + 3 = 0.5 would be 1)"},
      {{2, 2}, {3, 1}, -24, 5, true,
       "0 - 1.5 is -2, + 5 is 3 (-1.5 + 5 = 3.5 would be 4)"},
  };
  expectWorkedCodes(cases, [](Tensor &d, Tensor &l, Tensor &r,
                              const WorkedInt8Case &c) {
    // One bias step is 1/16 and one product step 1/8, so a bias code is halved on its way to the
    // product scale: -24 becomes -12 steps, or -1.5.
    Tensor bias = makeTensor(ElemKind::Int8QTy, {1}, false, 0.0625f, 0);
    bias.getHandle<int8_t>().raw(0) = c.bias;
    return fullyConnectedInst(&d, &l, &r, &bias);
  });
}

// Compares two runs of the kernel with each other, not with a naive loop, so it shows that the two
// bias forms agree and leaves the value itself to the reference checks.
TEST(MatrixWorkedTest, FullyConnectedWithFloatBiasMatchesItsQuantizedForm) {
  // A float bias reaches the i8 kernel when it is not a constant; it gives
  // what the i32 bias the backend makes of a constant one gives.
  std::mt19937 rng(28);
  Tensor src = makeTensor(ElemKind::Int8QTy, {3, 9}, false, 0.1f, 1);
  Tensor w = makeTensor(ElemKind::Int8QTy, {9, 5}, false, 0.05f, -2);
  fillRandomInt<int8_t>(src, rng, -128, 127);
  fillRandomInt<int8_t>(w, rng, -128, 127);
  Tensor fBias = makeTensor(ElemKind::FloatTy, {5});
  fillRandom<float>(fBias, rng, -5.0f, 5.0f);
  const float prod = 0.1f * 0.05f;
  Tensor qBias = makeTensor(ElemKind::Int32QTy, {5}, false, prod, 0);
  for (dim_t j = 0; j < 5; ++j) {
    // On the product scale of 0.005 a bias of at most 5 in magnitude is at most about 1,000 steps.
    // The rounding has to be ties to even here, as it is for a float bias, or a half could end one
    // step apart.
    qBias.getHandle<int32_t>().raw(j) =
        int32_t(std::nearbyint(fBias.getHandle<float>().raw(j) / prod));
  }
  Tensor a = makeTensor(ElemKind::Int8QTy, {3, 5}, false, 0.3f, 4);
  Tensor b = makeTensor(ElemKind::Int8QTy, {3, 5}, false, 0.3f, 4);
  ASSERT_FALSE(ERR_TO_BOOL(fullyConnectedInst(&a, &src, &w, &fBias)));
  ASSERT_FALSE(ERR_TO_BOOL(fullyConnectedInst(&b, &src, &w, &qBias)));
  EXPECT_TRUE(sameElements<int8_t>(a, b));
}

TEST(MatrixWorkedTest, RowwiseAddsTheOffsetAfterTheRounding) {
  Tensor src = matrix<int8_t>(1, 2, {3, -2}, 0.5f, 1);
  // The column's factors are the 0.25 and 2 set below, not the 99 and 17 given here. The sum is
  // then (3 - 1) x (4 - 2) + (-2 - 1) x (6 - 2) = 4 - 12 = -8.
  Tensor w = matrix<int8_t>(1, 2, {4, 6}, 99.0f, 17);
  Tensor bias = makeTensor(ElemKind::Int8QTy, {1}, false, 0.125f, 0);
  bias.getHandle<int8_t>().raw(0) = 13;
  Tensor scales = makeTensor(ElemKind::FloatTy, {1});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {1});
  // 0.25 times the source scale 0.5 is 0.125, the bias scale, so the bias code 13 passes to the
  // product scale unchanged.
  scales.getHandle<float>().raw(0) = 0.25f;
  offsets.getHandle<int32_t>().raw(0) = 2;
  Tensor d = makeTensor(ElemKind::Int8QTy, {1, 1}, false, 0.25f, -3);
  ASSERT_FALSE(ERR_TO_BOOL(rowwiseQuantizedFullyConnectedInst(
      &d, &src, &w, &bias, &scales, &offsets)));
  // acc -8 + biasQ 13 = 5; 0.5 x 5 = 2.5 rounds to 3, - 3 stores 0 (with
  // the offset inside the rounding -0.5 stored -1).
  EXPECT_EQ(d.getHandle<int8_t>().raw(0), 0);
}

TEST(MatrixWorkedTest, RowwiseRefusesPairsWithoutAnInstance) {
  // Any other pair would be read with 16-bit elements and a 32-bit bias.
  Tensor src = matrix<int8_t>(1, 2, {3, -2}, 0.5f, 1);
  Tensor w = matrix<int8_t>(1, 2, {4, 6}, 1.0f, 0);
  Tensor bias = makeTensor(ElemKind::Int16QTy, {1}, false, 0.125f, 0);
  Tensor scales = makeTensor(ElemKind::FloatTy, {1});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {1});
  Tensor d = makeTensor(ElemKind::Int8QTy, {1, 1}, false, 0.25f, -3);
  // The whole text is compared, so rewording the kernel's message, or the way it names the types,
  // means changing this string too.
  EXPECT_EQ(errorMessage(rowwiseQuantizedFullyConnectedInst(
                &d, &src, &w, &bias, &scales, &offsets)),
            "No row-wise quantized fully-connected kernel for i8 data with a "
            "i16 bias");
}

TEST(MatrixWorkedTest, DynamicRowExample) {
  // Row [1, 2, 3]: scale 3/127, codes [42, 85, 127]; column [1, -2, 3] with
  // weight scale 0.5, bias 0.25: acc 253, Dest 3.23828125 (0x427A).
  Tensor src = makeTensor(ElemKind::Float16Ty, {1, 3});
  for (unsigned i = 0; i < 3; ++i) {
    src.getHandle<float16>().raw(i) = float(i + 1);
  }
  // This form of the layer takes no Scales or Offsets, so the 0.5 comes from the weight tensor's
  // own type and applies to every column.
  Tensor w = matrix<int8_t>(3, 1, {1, -2, 3}, 0.5f, 0);
  Tensor bias = makeTensor(ElemKind::FloatTy, {1});
  bias.getHandle<float>().raw(0) = 0.25f;
  Tensor d = makeTensor(ElemKind::Float16Ty, {1, 1});
  ASSERT_FALSE(ERR_TO_BOOL(
      dynamicQuantizedFullyConnectedInst(&d, &src, &w, &bias, true, true)));
  // 253 x 0.5 x 3/127 + 0.25 is about 3.23819. Float16 values between 2 and 4 are 1/512 apart, and
  // the nearest is 2 + 634/512. Comparing the bits leaves no room for a neighbouring value.
  EXPECT_EQ(d.getHandle<float16>().raw(0).getBits(), 0x427A);
  // Either flag false leaves Dest alone.
  Tensor untouched = makeTensor(ElemKind::Float16Ty, {1, 1});
  // d2 is compared with a second new tensor that no kernel has seen, which relies on makeTensor
  // starting both with the same contents.
  Tensor d2 = makeTensor(ElemKind::Float16Ty, {1, 1});
  ASSERT_FALSE(ERR_TO_BOOL(
      dynamicQuantizedFullyConnectedInst(&d2, &src, &w, &bias, false, true)));
  ASSERT_FALSE(ERR_TO_BOOL(
      dynamicQuantizedFullyConnectedInst(&d2, &src, &w, &bias, true, false)));
  EXPECT_TRUE(sameElements<float16>(d2, untouched));
}

TEST(MatrixWorkedTest, DynamicRowOfZerosGivesTheBias) {
  Tensor src = makeTensor(ElemKind::FloatTy, {2, 4});
  src.getHandle<float>().clear(0.0f);
  Tensor w = makeTensor(ElemKind::Int8QTy, {4, 3}, false, 0.5f, 3);
  // Each weight is 100 - 3 = 97 after its offset, so the sums are zero because of the source codes
  // and not because of the weights.
  w.getHandle<int8_t>().clear(100);
  Tensor bias = makeTensor(ElemKind::FloatTy, {3});
  for (unsigned j = 0; j < 3; ++j) {
    bias.getHandle<float>().raw(j) = 0.1f * float(j) - 0.7f;
  }
  Tensor d = makeTensor(ElemKind::FloatTy, {2, 3});
  ASSERT_FALSE(ERR_TO_BOOL(
      dynamicQuantizedFullyConnectedInst(&d, &src, &w, &bias, true, true)));
  for (unsigned i = 0; i < 6; ++i) {
    // Both rows must hold the bias exactly: 0 times any finite scale adds nothing. The destination
    // has two rows of three, so i % 3 is the column.
    EXPECT_EQ(d.getHandle<float>().raw(i), bias.getHandle<float>().raw(i % 3));
  }
}

// A row whose int32 sums leave int32 keeps them exact: 70,000 inputs of -1
// (codes -128 of scale 1/128) or 1 (127 of scale 1/127) against weights
// -128 of the column offset 127 sum to 2,284,800,000 and -2,266,950,000,
// which wrapped to -2,010,167,296 and 2,028,017,296 (the signs swapped) and
// then saturated to int32; a row of both, whose sum fits, is exact too.
TEST(MatrixWorkedTest, DynamicRowSumsBeyondInt32StayExact) {
  constexpr dim_t K = 70000, negatives = 40000;
  struct Row {
    const char *name;
    /// The inputs before position `from` are -1, the rest 1.
    dim_t from;
    double rowScale;
    int64_t sum;
  };
  // The casts make each product signed 64-bit arithmetic, so the expected sums cannot wrap
  // themselves. The mixed row has 1 as its largest value, which sets its scale to 1/127 and makes
  // the code of -1 equal to -127, not -128; its sum is 10,000 x 127 x 255 = 323,850,000.
  const Row rows[] = {
      {"every input -1", K, 1.0 / 128, int64_t(K) * -128 * -255},
      {"every input 1", 0, 1.0 / 127, int64_t(K) * 127 * -255},
      {"a sum that fits", negatives, 1.0 / 127,
       int64_t(negatives) * -127 * -255 + int64_t(K - negatives) * 127 * -255},
  };
  Tensor src = makeTensor(ElemKind::FloatTy, {3, K});
  auto s = src.getHandle<float>();
  for (dim_t i = 0; i < 3; ++i) {
    for (dim_t k = 0; k < K; ++k) {
      s.at({i, k}) = k < rows[i].from ? -1.0f : 1.0f;
    }
  }
  Tensor w = makeTensor(ElemKind::Int8QTy, {K, 1}, false, 1.0f, 0);
  // With the column offset of 127 each weight counts as -128 - 127 = -255, the largest magnitude
  // int8 weights can reach with that offset.
  w.getHandle<int8_t>().clear(-128);
  Tensor bias = makeTensor(ElemKind::FloatTy, {1});
  bias.getHandle<float>().raw(0) = 0.5f;
  Tensor scales = makeTensor(ElemKind::FloatTy, {1});
  // A column scale of 1 leaves the row scale as the only factor between the integer sum and the
  // result.
  scales.getHandle<float>().raw(0) = 1.0f;
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {1});
  offsets.getHandle<int32_t>().raw(0) = 127;
  Tensor d = makeTensor(ElemKind::FloatTy, {3, 1});
  ASSERT_FALSE(ERR_TO_BOOL(dynamicRowwiseQuantizedFullyConnectedInst(
      &d, &src, &w, &bias, &scales, &offsets, true, true)));
  for (dim_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    // For the first row this is 2,284,800,000 / 128 + 0.5 = 17,850,000.5, with a tolerance of
    // about 18. A wrapped or saturated sum would be off by more than a million.
    const double want = double(rows[i].sum) * rows[i].rowScale + 0.5;
    // Within float's rounding of the scale and of the product.
    EXPECT_NEAR(d.getHandle<float>().at({i, 0}), want, std::abs(want) * 1e-6);
  }
}

// Declining is not an error: the call succeeds and leaves the destination as it was. Multiplying
// the codes would have stored 3 x 4 = 12.
TEST(MatrixWorkedTest, BatchMatMulDeclinesQuantizedOperands) {
  Tensor l = makeTensor(ElemKind::Int8QTy, {1, 1, 1}, false, 1.0f, 0);
  Tensor r = makeTensor(ElemKind::Int8QTy, {1, 1, 1}, false, 1.0f, 0);
  Tensor d = makeTensor(ElemKind::Int8QTy, {1, 1, 1}, false, 1.0f, 0);
  Tensor untouched = makeTensor(ElemKind::Int8QTy, {1, 1, 1}, false, 1.0f, 0);
  l.getHandle<int8_t>().raw(0) = 3;
  r.getHandle<int8_t>().raw(0) = 4;
  ASSERT_FALSE(ERR_TO_BOOL(batchMatMulInst(&d, &l, &r)));
  EXPECT_TRUE(sameElements<int8_t>(d, untouched));
}

// The parameter is the instruction set alone, for a test whose operands are fixed.
class MatrixTargetTest : public VectorTargetTest<VectorTarget> {};

TEST_P(MatrixTargetTest, FloatSumsAreSequential) {
  // 2^24 + 1 rounds back to 2^24, each time.
  Tensor l = matrix<float>(1, 3, {16777216.0f, 1, 1});
  Tensor r = matrix<float>(3, 1, {1, 1, 1});
  Tensor d = makeTensor(ElemKind::FloatTy, {1, 1});
  ASSERT_FALSE(ERR_TO_BOOL(matMulFloat<float>(&d, &l, &r, target())));
  // Adding the two ones to each other first would give 2^24 + 2, which float does hold, so a
  // kernel that reordered or split the sum would be seen here.
  EXPECT_EQ(d.getHandle<float>().raw(0), 16777216.0f);
}

INSTANTIATE_TEST_SUITE_P(Targets, MatrixTargetTest, everyTarget(),
                         targetTestName);

// -1 x 0 is -0.0, and a kernel that began with the first product instead of +0.0 would return it.
// The sign bit is tested because -0.0 == 0.0 is true, so an equality check could not tell them
// apart.
TEST(MatrixWorkedTest, FloatSumsStartFromPositiveZero) {
  Tensor d = makeTensor(ElemKind::FloatTy, {1, 1});
  Tensor ln = matrix<float>(1, 1, {-1});
  Tensor rz = matrix<float>(1, 1, {0});
  ASSERT_FALSE(ERR_TO_BOOL(matMulFloat<float>(&d, &ln, &rz)));
  EXPECT_FALSE(std::signbit(d.getHandle<float>().raw(0)));
  // A float16 sum stays in float: 2^12 ones give 2^12.
  Tensor ones = makeTensor(ElemKind::Float16Ty, {1, 4096});
  // In float16 the values above 2048 are 2 apart, so a sum rounded after each term would stop at
  // 2048: 2048 + 1 ties back to 2048.
  Tensor col = makeTensor(ElemKind::Float16Ty, {4096, 1});
  ones.getHandle<float16>().clear(1.0f);
  col.getHandle<float16>().clear(1.0f);
  Tensor b = makeTensor(ElemKind::Float16Ty, {1});
  b.getHandle<float16>().raw(0) = 0.0f;
  Tensor dh = makeTensor(ElemKind::Float16Ty, {1, 1});
  ASSERT_FALSE(ERR_TO_BOOL(fullyConnectedInst(&dh, &ones, &col, &b)));
  EXPECT_EQ(float(dh.getHandle<float16>().raw(0)), 4096.0f);
}

//===----------------------------------------------------------------------===//
// Batched pairwise dot products
//===----------------------------------------------------------------------===//

/// What the reference sums T's products in: float for the 16-bit floats,
/// whose sums are rounded to T once, T itself otherwise.
template <class T>
using RefAcc = std::conditional_t<std::is_same<T, float16>::value ||
                                      std::is_same<T, bfloat16>::value,
                                  float, T>;

/// acc + a x b in the arithmetic of RefAcc<T>.
template <class T> RefAcc<T> refMultiplyAdd(RefAcc<T> acc, T a, T b) {
  // For bool the product is AND and the sum is OR, so the result says whether any position is true
  // in both operands.
  if constexpr (std::is_same<T, bool>::value) {
    return acc || (a && b);
  } else if constexpr (std::is_integral<T>::value) {
    // The work is done in uint64, where overflow wraps by definition, and not in a signed type,
    // where it would be undefined. Narrowing to T after each step gives the same low bits as
    // narrowing once at the end.
    return T(uint64_t(int64_t(acc)) + uint64_t(int64_t(a)) * uint64_t(int64_t(b)));
  } else {
    return acc + float(a) * float(b);
  }
}

template <class T> void fillPairwise(Tensor &t, std::mt19937 &rng) {
  if constexpr (std::is_same<T, bool>::value) {
    fillRandomInt<bool>(t, rng, 0, 1);
  } else if constexpr (std::is_integral<T>::value) {
    // Nine products of up to 100 x 100 can reach 90,000, beyond both int8 and int16, so the narrow
    // types can wrap in these sums.
    fillRandomInt<T>(t, rng, -100, 100);
  } else {
    fillRandom<T>(t, rng);
  }
}

template <class T> void checkPairwise(dim_t numInputs, dim_t B, dim_t D) {
  std::mt19937 rng(29);
  const ElemKind kind = kindOf<T>();
  std::vector<Tensor> inputs;
  std::vector<const Tensor *> in;
  for (dim_t n = 0; n < numInputs; ++n) {
    // Odd-numbered inputs are padded and even-numbered ones are not, so a kernel has to follow
    // each input's own row stride.
    inputs.push_back(makeTensor(kind, {B, D}, n % 2 == 1, 1.0f, 0));
    fillPairwise<T>(inputs.back(), rng);
  }
  // The pointers are collected once all inputs are in place: a push_back may move the tensors to
  // new storage and would leave earlier pointers dangling.
  for (auto &t : inputs) {
    in.push_back(&t);
  }
  // One column for each unordered pair: 2 inputs give 1, 3 give 3 and 5 give 10.
  const dim_t P = numInputs * (numInputs - 1) / 2;
  Tensor dest = makeTensor(kind, {B, P}, true, 1.0f, 0);
  Tensor expected = makeTensor(kind, {B, P}, true, 1.0f, 0);
  auto e = expected.getHandle<T>();
  dim_t p = 0;
  // Fixes the column order of the pairs: (1,0), (2,0), (2,1), (3,0) and so on. The gradient below
  // walks the pairs in the same order, and p must advance with j in both.
  for (dim_t i = 1; i < numInputs; ++i) {
    for (dim_t j = 0; j < i; ++j, ++p) {
      for (dim_t b = 0; b < B; ++b) {
        RefAcc<T> acc(0);
        for (dim_t d = 0; d < D; ++d) {
          acc = refMultiplyAdd<T>(acc, inputs[i].getHandle<T>().at({b, d}),
                                  inputs[j].getHandle<T>().at({b, d}));
        }
        e.at({b, p}) = T(acc);
      }
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(
      batchedPairwiseDotProductInst(&dest, in, unsigned(numInputs))));
  EXPECT_TRUE(sameElements<T>(dest, expected));

  // The gradient: gradient n gathers DestGrad x input m over the other
  // inputs m, ascending.
  Tensor destGrad = makeTensor(kind, {B, P}, false, 1.0f, 0);
  fillPairwise<T>(destGrad, rng);
  std::vector<Tensor> grads, eGrads;
  std::vector<Tensor *> g;
  for (dim_t n = 0; n < numInputs; ++n) {
    grads.push_back(makeTensor(kind, {B, D}, n % 2 == 0, 1.0f, 0));
    eGrads.push_back(makeTensor(kind, {B, D}, n % 2 == 0, 1.0f, 0));
    eGrads.back().zero();
  }
  for (auto &t : grads) {
    g.push_back(&t);
  }
  // The sums are kept in RefAcc and not in the gradient tensors, so that a 16-bit float gradient
  // is rounded once, after its last term, and not after each pair.
  std::vector<std::vector<RefAcc<T>>> sums(
      numInputs, std::vector<RefAcc<T>>(B * D, RefAcc<T>(0)));
  p = 0;
  // This walk meets the partners of each input in ascending order. Of three inputs, input 1 meets
  // 0 in pair (1,0) and 2 in pair (2,1). The order matters for the float types, whose sums depend
  // on it.
  for (dim_t i = 1; i < numInputs; ++i) {
    for (dim_t j = 0; j < i; ++j, ++p) {
      for (dim_t b = 0; b < B; ++b) {
        const T v = destGrad.getHandle<T>().at({b, p});
        for (dim_t d = 0; d < D; ++d) {
          const dim_t k = b * D + d;
          // One DestGrad value serves both members of its pair: the derivative of a dot product
          // with respect to one input is the other input.
          sums[i][k] = refMultiplyAdd<T>(sums[i][k], v,
                                         inputs[j].getHandle<T>().at({b, d}));
          sums[j][k] = refMultiplyAdd<T>(sums[j][k], v,
                                         inputs[i].getHandle<T>().at({b, d}));
        }
      }
    }
  }
  for (dim_t n = 0; n < numInputs; ++n) {
    for (dim_t b = 0; b < B; ++b) {
      for (dim_t d = 0; d < D; ++d) {
        eGrads[n].getHandle<T>().at({b, d}) = T(sums[n][b * D + d]);
      }
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductGradInst(
      &destGrad, g, in, unsigned(numInputs))));
  for (dim_t n = 0; n < numInputs; ++n) {
    // The reset clears the gaps of padded rows too.
    EXPECT_TRUE(sameElements<T>(grads[n], eGrads[n], /*checkGaps=*/false))
        << "gradient " << n;
  }
}

TEST(PairwiseDotProductTest, MatchesReferenceInEveryElementType) {
  // The counts give one, three and ten pairs. With two inputs each gradient has a single term, so
  // the order of the terms first matters with three.
  for (dim_t n : {2u, 3u, 5u}) {
    checkPairwise<float>(n, 3, 7);
    checkPairwise<float16>(n, 2, 33);
    checkPairwise<bfloat16>(n, 2, 33);
    checkPairwise<int8_t>(n, 3, 9);
    checkPairwise<int16_t>(n, 3, 9);
    checkPairwise<int32_t>(n, 3, 9);
    checkPairwise<int64_t>(n, 3, 9);
    checkPairwise<bool>(n, 4, 5);
  }
}

TEST(PairwiseDotProductTest, WorkedExamples) {
  // Inputs (1, 2), (3, 4), (5, 6): pairs (1,0), (2,0), (2,1) give 11, 17, 39;
  // DestGrad (1, 10, 100) gives (53, 64), (501, 602), (310, 420).
  std::vector<Tensor> in;
  for (float v : {1.0f, 3.0f, 5.0f}) {
    in.push_back(matrix<float>(1, 2, {v, v + 1}));
  }
  std::vector<const Tensor *> ptrs{&in[0], &in[1], &in[2]};
  Tensor dest = makeTensor(ElemKind::FloatTy, {1, 3});
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductInst(&dest, ptrs, 3)));
  const float forward[] = {11, 17, 39};
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(dest.getHandle<float>().raw(p), forward[p]);
  }
  // Gradient 0 is 1 x (3, 4) + 10 x (5, 6), gradient 1 is 1 x (1, 2) + 100 x (5, 6) and gradient 2
  // is 10 x (1, 2) + 100 x (3, 4). The powers of ten show which pair a wrong term came from.
  Tensor dg = matrix<float>(1, 3, {1, 10, 100});
  std::vector<Tensor> grads;
  for (unsigned n = 0; n < 3; ++n) {
    grads.push_back(makeTensor(ElemKind::FloatTy, {1, 2}));
  }
  std::vector<Tensor *> gptrs{&grads[0], &grads[1], &grads[2]};
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductGradInst(&dg, gptrs, ptrs, 3)));
  const float backward[3][2] = {{53, 64}, {501, 602}, {310, 420}};
  for (unsigned n = 0; n < 3; ++n) {
    for (unsigned d = 0; d < 2; ++d) {
      EXPECT_EQ(grads[n].getHandle<float>().raw(d), backward[n][d]);
    }
  }
  // float16 sums round once: [2048, 1, 1] . [1, 1, 1] = 2050, which float16
  // holds (rounded after each term, 2048 + 1 would tie to 2048, twice).
  Tensor a = makeTensor(ElemKind::Float16Ty, {1, 3});
  Tensor b = makeTensor(ElemKind::Float16Ty, {1, 3});
  a.getHandle<float16>().clear(1.0f);
  b.getHandle<float16>().clear(1.0f);
  a.getHandle<float16>().raw(0) = 2048.0f;
  Tensor d16 = makeTensor(ElemKind::Float16Ty, {1, 1});
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductInst(&d16, {&b, &a}, 2)));
  EXPECT_EQ(float(d16.getHandle<float16>().raw(0)), 2050.0f);
  // i8 wraps: [100, 100] . [1, 1] = -56; index32 runs the int instance.
  Tensor x = matrix<int8_t>(1, 2, {100, 100});
  Tensor y = matrix<int8_t>(1, 2, {1, 1});
  Tensor d8 = makeTensor(ElemKind::Int8QTy, {1, 1}, false, 1.0f, 0);
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductInst(&d8, {&y, &x}, 2)));
  // 100 + 100 = 200, and 200 - 256 = -56: the sum wraps in the element type and does not saturate,
  // unlike the quantized products above.
  EXPECT_EQ(d8.getHandle<int8_t>().raw(0), -56);
  Tensor xi = makeTensor(ElemKind::Int32ITy, {1, 1});
  Tensor yi = makeTensor(ElemKind::Int32ITy, {1, 1});
  Tensor di = makeTensor(ElemKind::Int32ITy, {1, 1});
  xi.getHandle<int32_t>().raw(0) = 6;
  yi.getHandle<int32_t>().raw(0) = 7;
  ASSERT_FALSE(ERR_TO_BOOL(batchedPairwiseDotProductInst(&di, {&yi, &xi}, 2)));
  EXPECT_EQ(di.getHandle<int32_t>().raw(0), 42);
}

TEST(PairwiseDotProductTest, OperandsThatCannotHoldThePairsAreAnError) {
  Tensor a = makeTensor(ElemKind::FloatTy, {2, 3});
  Tensor b = makeTensor(ElemKind::FloatTy, {2, 2});
  Tensor dest = makeTensor(ElemKind::FloatTy, {2, 1});
  Tensor untouched = makeTensor(ElemKind::FloatTy, {2, 1});
  // More inputs named than given.
  EXPECT_FALSE(
      errorMessage(batchedPairwiseDotProductInst(&dest, {&a, &a}, 3)).empty());
  // Input 1 is longer than input 0.
  EXPECT_FALSE(
      errorMessage(batchedPairwiseDotProductInst(&dest, {&b, &a}, 2)).empty());
  // Three inputs need three columns.
  EXPECT_FALSE(errorMessage(
                   batchedPairwiseDotProductInst(&dest, {&a, &a, &a}, 3))
                   .empty());
  // None of the refused calls may have written to dest, so the operands must be checked before the
  // first store. This has to stay ahead of the last call below, which succeeds and fills dest.
  EXPECT_TRUE(sameElements<float>(dest, untouched));
  // One gradient tensor is given for two inputs, so the second input has nowhere to put its
  // gradient.
  Tensor g0 = makeTensor(ElemKind::FloatTy, {2, 3});
  EXPECT_FALSE(errorMessage(batchedPairwiseDotProductGradInst(&dest, {&g0},
                                                              {&a, &a}, 2))
                   .empty());
  // The counterpart to the refusals: the same dest is accepted with two inputs of equal shape, so
  // the errors above come from the operands that were changed and not from dest itself.
  EXPECT_EQ(errorMessage(batchedPairwiseDotProductInst(
                &dest, {&a, &a}, 2)),
            "");
}

} // namespace
