// The interpreter's activation, softmax, loss and normalization kernels
// against naive loops in the documented order, bit for bit.

#include "NNKernelTestSupport.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>

using namespace tarq;
using namespace tarq::nntest;

namespace {

// Checks interpreter kernels by building a small IRProgram per case, filling its variables,
// running it and comparing the output with a plain loop written here. The loops repeat the
// kernels' order of operations in float and round to the element kind at the end, so a reordered
// sum or an extra rounding shows as a failure. Most sections pair a table of cases with a
// templated run function, which withKind instantiates for the case's element type. Other tests pin
// literal values, compare against double-precision formulas within a tolerance, or give a program
// bad input and look at the error text. Inputs are read back, or rounded to the kind, before the
// expected values are computed, so both sides start from the same numbers.
const float nan = std::nanf("");
const float inf = INFINITY;

// Lets one case table serve quantized and plain kinds: for a kind that is not quantized, scale and
// offset are dropped and have no effect on the type.
Type typeOf(ElemKind kind, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
            int32_t offset = 0) {
  return isQuantizedElemKind(kind) ? Type(kind, dims, scale, offset)
                                   : Type(kind, dims);
}

/// The stored i8 value of real \p y under (scale, offset): y / scale +
/// offset rounded to nearest, ties to even, and clipped.
int8_t toI8(float y, float scale, int32_t offset) {
  // The offset is added before rounding, so the tie is decided on the final stored value. Under
  // the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
  const float q = std::nearbyint(y / scale + float(offset));
  // NaN is stored as the offset, which stands for real 0. Without this branch the clip below would
  // turn it into -128, because std::max(-128, NaN) returns its first argument.
  if (std::isnan(q)) {
    return int8_t(std::min(127, std::max(-128, offset)));
  }
  // Clipping happens while the value is still a float: converting a float outside the int8_t range
  // is undefined, and q can be infinite here.
  return int8_t(std::min(127.0f, std::max(-128.0f, q)));
}

//===----------------------------------------------------------------------===//
// Activations
//===----------------------------------------------------------------------===//

enum class Act { Sigmoid, Tanh, SoftPlus, Relu, LeakyRelu, HardSwish, Clip };

/// The functions as documented, in single precision.
float reference(Act op, float x, float a, float b) {
  // Expects x already rounded to the element kind and widened back to float. The caller rounds the
  // float result to the kind once, so the steps in each branch stay in single precision.
  switch (op) {
  case Act::Sigmoid:
    // e^x where e^-x overflows (1 + e^x is 1 there).
    return std::isinf(std::exp(-x)) ? std::exp(x)
                                    : 1.0f / (std::exp(-x) + 1.0f);
  case Act::Tanh:
    return std::tanh(x);
  // NaN fails x > 0 and so goes through log1p, which returns NaN. The split at 0 keeps small
  // results: at -20, e^x + 1 rounds to 1 in float and its logarithm would be 0.
  case Act::SoftPlus:
    // log1p(e^x) up to 0; above, x itself where e^x overflows.
    if (!(x > 0.0f)) {
      return std::log1p(std::exp(x));
    }
    return std::isinf(std::exp(x)) ? x : std::log(std::exp(x) + 1.0f);
  case Act::Relu:
    // The argument order matters for the sign of zero: std::max returns its first argument on a
    // tie, so -0.0 stays -0.0.
    return std::isnan(x) ? x : std::max(x, 0.0f);
  case Act::LeakyRelu:
    // -0.0 >= 0 holds, so negative zero passes through unscaled. With a = 0.1, -100 becomes -10.
    return x >= 0.0f || std::isnan(x) ? x : a * x;
  case Act::HardSwish:
    // x where the product overflows: the factor is 6 there.
    if (std::isinf(x * 6.0f) && !std::isinf(x)) {
      return x;
    }
    // The product is formed before the division by 6, and that order fixes the last bit. For -1.25
    // the factor is 1.75 and the result about -0.3646; for 7 the factor is capped at 6 and x comes
    // back.
    return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f;
  case Act::Clip:
    // NaN fails both comparisons and is returned unchanged.
    return x < a ? a : x > b ? b : x;
  }
  return 0.0f;
}

/// Whether \p got is within \p n units in the last place of \p want (of
/// the kind's precision, a subnormal's unit below the normal range).
::testing::AssertionResult withinUlps(float got, double want, ElemKind kind,
                                      double n) {
  // The defaults describe float: 23 stored mantissa bits and -126 as the smallest normal exponent.
  int mantissa = 23, minExp = -126;
  if (kind == ElemKind::Float16Ty) {
    mantissa = 10;
    minExp = -14;
  } else if (kind == ElemKind::BFloat16Ty) {
    // bfloat16 has float's exponent range, so minExp stays at -126 and only the mantissa is
    // shorter.
    mantissa = 7;
  }
  // NaN and infinity have no unit to measure by, so they are settled first: NaN accepts a NaN
  // result, an infinity must match in sign as well.
  if (std::isnan(want) || std::isinf(want)) {
    if (std::isnan(want) ? std::isnan(got) : double(got) == want) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << got << " for " << want;
  }
  int e = 0;
  // frexp scales the fraction into [0.5, 1), so its exponent is one above the usual one: for 1.0
  // it gives e = 1, hence the e - 1 below.
  std::frexp(want, &e);
  // Holding the exponent at minExp gives subnormals their fixed spacing: 2^-149 for float, 2^-24
  // for float16 and 2^-133 for bfloat16.
  const double ulp = std::ldexp(1.0, std::max(e - 1, minExp) - mantissa);
  if (std::fabs(double(got) - want) <= n * ulp) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << got << " for " << want << ": "
         << std::fabs(double(got) - want) / ulp << " units apart";
}

// One activation run. The values in are rounded to kind before use; a is the LeakyRelu slope or
// the lower Clip bound, b the upper Clip bound, and the other functions ignore both.
struct ActCase {
  const char *name;
  Act op;
  ElemKind kind;
  std::vector<float> in;
  float a, b;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const ActCase &c, std::ostream *os) { *os << c.name; }

// Must stay above actCases and be defined in this file: namespace-scope objects of one file are
// initialized in order of definition, and the table copies this vector while it is being built.
// 88.8 is just past the point where e^x overflows float, and 1e38 turns into infinity in float16.
const std::vector<float> edgeValues = {0.0f,  -0.0f, 0.5f,  -1.25f, 3.0f,
                                       -100.0f, 100.0f, 88.8f, -16.7f, -3.5f,
                                       7.0f,  nan,   inf,   -inf, 1e38f};

/// The edge values among a ramp over [-20, 20), long enough for several
/// blocks of a kernel that works in blocks, and an odd length.
std::vector<float> longValues() {
  std::vector<float> v;
  // Of each 23 positions the first 14 take edge values and the other 9 take the ramp, so special
  // values land at shifting places within a block. Position 14 holds -20 + 40 * 14 / 301, about
  // -18.14. The last edge value, 1e38, has index 14 and is not reached.
  for (int i = 0; i < 301; ++i) {
    v.push_back(i % 23 < 14 ? edgeValues[size_t(i % 23)]
                            : -20.0f + 40.0f * float(i) / 301.0f);
  }
  return v;
}

/// Values below the point where e^-x overflows and e^x reaches the
/// subnormals, in blocks of the kernel's with values above it.
std::vector<float> tinyValues() {
  std::vector<float> v;
  // Odd positions fall from -88.125 to -104.125 and even ones rise from -90 to 102 in steps of 3.
  // Neighbours therefore need different branches of the sigmoid, which a kernel that picks one
  // branch for a whole block would get wrong.
  for (int i = 0; i < 130; ++i) {
    v.push_back(i % 2 ? -88.0f - 0.125f * float(i) : 1.5f * float(i) - 90.0f);
  }
  return v;
}

// The names become part of the GoogleTest test names, so they must be unique within a table and
// use letters, digits and underscores alone. The empty case checks that a tensor of no elements
// still runs.
const ActCase actCases[] = {
    {"sigmoid_f32", Act::Sigmoid, ElemKind::FloatTy, edgeValues, 0, 0},
    {"sigmoid_f32_long", Act::Sigmoid, ElemKind::FloatTy, longValues(), 0, 0},
    {"sigmoid_f32_tiny", Act::Sigmoid, ElemKind::FloatTy, tinyValues(), 0, 0},
    {"sigmoid_bf16_tiny", Act::Sigmoid, ElemKind::BFloat16Ty, tinyValues(), 0,
     0},
    {"softplus_f32_tiny", Act::SoftPlus, ElemKind::FloatTy, tinyValues(), 0,
     0},
    {"sigmoid_f16", Act::Sigmoid, ElemKind::Float16Ty, edgeValues, 0, 0},
    {"sigmoid_bf16", Act::Sigmoid, ElemKind::BFloat16Ty, edgeValues, 0, 0},
    {"tanh_f32", Act::Tanh, ElemKind::FloatTy, edgeValues, 0, 0},
    {"tanh_f16", Act::Tanh, ElemKind::Float16Ty, edgeValues, 0, 0},
    {"tanh_bf16", Act::Tanh, ElemKind::BFloat16Ty, edgeValues, 0, 0},
    {"softplus_f32", Act::SoftPlus, ElemKind::FloatTy, edgeValues, 0, 0},
    {"softplus_f16", Act::SoftPlus, ElemKind::Float16Ty, edgeValues, 0, 0},
    {"softplus_bf16", Act::SoftPlus, ElemKind::BFloat16Ty, edgeValues, 0, 0},
    {"empty", Act::Sigmoid, ElemKind::FloatTy, {}, 0, 0},
    {"relu_f32", Act::Relu, ElemKind::FloatTy, edgeValues, 0, 0},
    {"relu_bf16", Act::Relu, ElemKind::BFloat16Ty, edgeValues, 0, 0},
    {"leaky_relu_f32", Act::LeakyRelu, ElemKind::FloatTy, edgeValues, 0.1f, 0},
    {"leaky_relu_f16", Act::LeakyRelu, ElemKind::Float16Ty, edgeValues, 0.3f,
     0},
    {"hard_swish_f32", Act::HardSwish, ElemKind::FloatTy, edgeValues, 0, 0},
    {"hard_swish_f16", Act::HardSwish, ElemKind::Float16Ty, edgeValues, 0, 0},
    {"clip_f32", Act::Clip, ElemKind::FloatTy, edgeValues, -1.0f, 6.0f},
    {"clip_f16", Act::Clip, ElemKind::Float16Ty, edgeValues, 0.0f, 1.0f},
    {"clip_bf16", Act::Clip, ElemKind::BFloat16Ty, edgeValues, -2.5f, 2.5f},
};

class ActivationTest : public ::testing::TestWithParam<ActCase> {};

// Appends one instruction named "act" to P, reading src and writing dest. Both variables must
// already belong to P. The arguments a and b reach the instruction for LeakyRelu and Clip and are
// dropped for the rest.
IRProgram &buildActivation(IRProgram &P, Act op, WeightVar *dest,
                           WeightVar *src, float a, float b) {
  IRBuilder &B = P.builder();
  switch (op) {
  case Act::Sigmoid:
    B.createSigmoidInst("act", dest, src);
    break;
  case Act::Tanh:
    B.createTanhInst("act", dest, src);
    break;
  case Act::SoftPlus:
    B.createSoftPlusInst("act", dest, src);
    break;
  case Act::Relu:
    B.createReluInst("act", dest, src);
    break;
  case Act::LeakyRelu:
    // Here a is the slope for negative inputs; b is not used.
    B.createLeakyReluInst("act", dest, src, a);
    break;
  case Act::HardSwish:
    B.createHardSwishInst("act", dest, src);
    break;
  case Act::Clip:
    B.createClipInst("act", dest, src, a, b);
    break;
  }
  return P;
}

// Fills src and works out the expected results in the same loop, then runs the program once and
// compares the whole output.
template <class T> void runActivation(const ActCase &tc) {
  IRProgram P;
  const dim_t n = dim_t(tc.in.size());
  auto *src = P.var("src", tc.kind, {n});
  auto *dest = P.var("dest", tc.kind, {n});
  buildActivation(P, tc.op, dest, src, tc.a, tc.b);
  std::vector<T> expected;
  for (dim_t i = 0; i < n; ++i) {
    // The input is rounded to T before the reference sees it. In bfloat16 0.3 is stored as
    // 0.30078125, and a reference computed from 0.3 itself could differ in the last bit.
    const T x = T(tc.in[i]);
    P.handle<T>(src).raw(i) = x;
    // A single conversion to T after the float computation. A kernel that rounded its intermediate
    // values to 16 bits would not match.
    expected.push_back(T(reference(tc.op, float(x), tc.a, tc.b)));
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

TEST_P(ActivationTest, ComputesTheFunctionInSinglePrecision) {
  // withKind turns the run-time element kind into a compile-time type: it calls the generic lambda
  // with a tag whose nested type is the element's C++ type.
  withKind(GetParam().kind, [&](auto tag) {
    runActivation<typename decltype(tag)::type>(GetParam());
  });
}

// The lambda supplies the last part of the test's name, as in
// Cases/ActivationTest.ComputesTheFunctionInSinglePrecision/sigmoid_f32, which lets a filter pick
// out a single case.
INSTANTIATE_TEST_SUITE_P(Cases, ActivationTest, ::testing::ValuesIn(actCases),
                         [](const auto &info) { return info.param.name; });

TEST(ActivationValues, DocumentedLimits) {
  // Runs op on a single element in a fresh program and returns the result widened to float. The
  // parameters a and b are passed as 0, so this helper suits functions that take none.
  auto one = [](Act op, ElemKind kind, float x) {
    IRProgram P;
    auto *src = P.var("src", kind, {1});
    auto *dest = P.var("dest", kind, {1});
    buildActivation(P, op, dest, src, 0, 0);
    float out = 0;
    withKind(kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      P.handle<T>(src).raw(0) = T(x);
      EXPECT_EQ(P.runError(), "");
      out = float(P.handle<T>(dest).raw(0));
    });
    return out;
  };
  // Below -88.72 the sigmoid is e^x, a subnormal from -87.3 on: 1 / (e^-x
  // + 1) gave 0 there. e^-100 is 3.78e-44, 27 units of the smallest
  // subnormal; e^-104 is below half of one.
  EXPECT_TRUE(withinUlps(one(Act::Sigmoid, ElemKind::FloatTy, -100.0f),
                         std::exp(-100.0), ElemKind::FloatTy, 1));
  EXPECT_EQ(one(Act::Sigmoid, ElemKind::FloatTy, -104.0f), 0.0f);
  EXPECT_EQ(one(Act::Sigmoid, ElemKind::FloatTy, -inf), 0.0f);
  // e^-100 is far below half a unit at 1, so the denominator rounds to 1 and the result is exactly
  // 1.
  EXPECT_EQ(one(Act::Sigmoid, ElemKind::FloatTy, 100.0f), 1.0f);
  EXPECT_EQ(one(Act::Sigmoid, ElemKind::Float16Ty, 0.0f), 0.5f);
  // e^88.8 is infinite in float and its logarithm would be too, so the kernel has to return x
  // itself here.
  EXPECT_EQ(one(Act::SoftPlus, ElemKind::FloatTy, 88.8f), 88.8f);
  EXPECT_EQ(one(Act::SoftPlus, ElemKind::FloatTy, 1e30f), 1e30f);
  EXPECT_EQ(one(Act::SoftPlus, ElemKind::FloatTy, inf), inf);
  EXPECT_EQ(one(Act::SoftPlus, ElemKind::FloatTy, -inf), 0.0f);
  // log(e^x + 1) gave 0 from -16.64 on, where e^x + 1 rounds to 1, for
  // 5.59e-8, 2.06e-9, 9.36e-14, 1.65e-38 and 3.78e-44 (ONNX Runtime's).
  for (float x : {-16.7f, -20.0f, -30.0f, -87.0f, -100.0f}) {
    // The expected value is computed in double from the same float x, so the rounding of the
    // decimal literal cancels out.
    EXPECT_TRUE(withinUlps(one(Act::SoftPlus, ElemKind::FloatTy, x),
                           std::log1p(std::exp(double(x))), ElemKind::FloatTy,
                           1))
        << x;
  }
  // bfloat16 rounds to nearest: 0.3 is stored as 0.30078125 and its tanh,
  // 0.292027..., as 0.29296875 (PyTorch's bits), not cut to 0.291015625.
  EXPECT_EQ(floatBits(one(Act::Tanh, ElemKind::BFloat16Ty, 0.3f)),
            0x3E960000u);
}

/// The functions in double precision, each arranged so that no digit of
/// the result is lost.
double exactActivation(Act op, double x) {
  // Covers Sigmoid, Tanh and SoftPlus; the default branch returns 0 for other functions, so a new
  // one needs its formula here before it is tested against this.
  switch (op) {
  case Act::Sigmoid:
    // Both forms take the exponential of a number that is not positive, so it cannot overflow.
    // Using the first form at 3e38 would give infinity / infinity, which is NaN, where the answer
    // is 1.
    return x < 0 ? std::exp(x) / (1 + std::exp(x)) : 1 / (1 + std::exp(-x));
  case Act::Tanh:
    return std::tanh(x);
  case Act::SoftPlus:
    // For positive x the identity log(1 + e^x) = x + log(1 + e^-x) avoids the overflow of e^x, so
    // an input of 3e38 gives 3e38 and not infinity.
    return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
  default:
    return 0;
  }
}

// Sigmoid, Tanh and SoftPlus over the whole range of each kind, down to the
// subnormal results, against the double-precision functions: within 2 units
// in the last place of float (the library's exp, log1p and tanh, and one
// division or addition), and for the 16-bit kinds, which round the float
// result once, within one unit of theirs.
TEST(ActivationValues, AccurateRelativeToTheResultOverTheRange) {
  std::vector<float> xs;
  // Magnitudes from 2^-40 up to 1.75 * 2^7 = 224 in both signs. They reach the small inputs where
  // tanh(x) is close to x and its relative error is easiest to lose.
  for (int e = -40; e <= 7; ++e) {
    for (float m : {1.0f, 1.37f, 1.75f}) {
      xs.push_back(std::ldexp(m, e));
      xs.push_back(-std::ldexp(m, e));
    }
  }
  // An even sweep across the exponential's range. It starts below -104, where a float sigmoid has
  // already rounded to 0, and so passes through the subnormal results above that.
  for (float x = -110.0f; x < 100.0f; x += 0.37f) {
    xs.push_back(x);
  }
  // Points near the branch changes, together with subnormal inputs and inputs close to the largest
  // float.
  for (float x : {-16.7f, -20.0f, -30.0f, -87.0f, -88.8f, -100.0f, -103.0f,
                  1e-40f, -1e-40f, 3e38f, -3e38f}) {
    xs.push_back(x);
  }
  for (Act op : {Act::Sigmoid, Act::Tanh, Act::SoftPlus}) {
    for (ElemKind kind :
         {ElemKind::FloatTy, ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
      IRProgram P;
      const dim_t n = dim_t(xs.size());
      auto *src = P.var("src", kind, {n});
      auto *dest = P.var("dest", kind, {n});
      buildActivation(P, op, dest, src, 0, 0);
      // Holds the inputs as the kind stores them. In float16 3e38 becomes infinity and 1e-40
      // becomes 0, and the exact function has to be evaluated at those values, not at the ones in
      // xs.
      std::vector<float> in(xs.size());
      withKind(kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (dim_t i = 0; i < n; ++i) {
          P.handle<T>(src).raw(i) = T(xs[i]);
          in[i] = float(P.handle<T>(src).raw(i));
        }
      });
      TARQ_EXPECT_RUNS(P);
      withKind(kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (dim_t i = 0; i < n; ++i) {
          const float got = float(P.handle<T>(dest).raw(i));
          // The want argument stays in double. Rounding it to the kind first would add up to half
          // a unit of error to the comparison.
          EXPECT_TRUE(withinUlps(got, exactActivation(op, double(in[i])),
                                 kind, kind == ElemKind::FloatTy ? 2 : 1))
              << int(op) << " of " << in[i] << " in "
              << Type::getElementName(kind).str();
        }
      });
    }
  }
}

// One quantized activation run. A stored q stands for the real value (q - offset) * scale, with
// separate parameters for source and result; a and b are the function's own parameters, in real
// units.
struct QuantActCase {
  const char *name;
  Act op;
  float a, b;
  float srcScale;
  int32_t srcOffset;
  float destScale;
  int32_t destOffset;
};

void PrintTo(const QuantActCase &c, std::ostream *os) { *os << c.name; }

// In relu_requantizes a stored 30 is (30 + 20) * 0.1 = 5, which becomes 5 / 0.05 - 128 = -28. A
// stored 127 is 14.7, which would land at 166 and is clipped to 127.
const QuantActCase quantActCases[] = {
    {"relu_same_params", Act::Relu, 0, 0, 0.1f, 3, 0.1f, 3},
    {"relu_requantizes", Act::Relu, 0, 0, 0.1f, -20, 0.05f, -128},
    {"leaky_relu", Act::LeakyRelu, 0.2f, 0, 0.25f, 0, 0.125f, 5},
    {"hard_swish", Act::HardSwish, 0, 0, 0.05f, 0, 0.03f, -100},
    {"clip", Act::Clip, -1.5f, 2.0f, 0.1f, 0, 0.02f, 1},
};

class QuantizedActivationTest : public ::testing::TestWithParam<QuantActCase> {
};

TEST_P(QuantizedActivationTest, MapsRealValuesBetweenTheParameters) {
  const QuantActCase &tc = GetParam();
  IRProgram P;
  // 256 elements hold each i8 value once, so the mapping is tested exhaustively.
  auto *src = P.var("src", ElemKind::Int8QTy, {256}, tc.srcScale, tc.srcOffset);
  auto *dest =
      P.var("dest", ElemKind::Int8QTy, {256}, tc.destScale, tc.destOffset);
  buildActivation(P, tc.op, dest, src, tc.a, tc.b);
  std::vector<int8_t> expected;
  // The counter is an int because an int8_t cannot hold the end value 128. Value q is stored at
  // index q + 128.
  for (int q = -128; q < 128; ++q) {
    P.handle<int8_t>(src).raw(q + 128) = int8_t(q);
    // The offset is subtracted in integers, where it is exact, and the scale is applied afterwards
    // in float.
    const float x = float(q - tc.srcOffset) * tc.srcScale;
    expected.push_back(
        toI8(reference(tc.op, x, tc.a, tc.b), tc.destScale, tc.destOffset));
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<int8_t>(dest), expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizedActivationTest,
                         ::testing::ValuesIn(quantActCases),
                         [](const auto &info) { return info.param.name; });

TEST(ClipValues, IndexKindsClipToTheIntegersInsideTheBounds) {
  IRProgram P;
  auto *src32 = P.var("src32", ElemKind::Int32ITy, {5});
  auto *dest32 = P.var("dest32", ElemKind::Int32ITy, {5});
  auto *src64 = P.var("src64", ElemKind::Int64ITy, {3});
  auto *dest64 = P.var("dest64", ElemKind::Int64ITy, {3});
  // The integers within [-2.5, 3] run from -2 to 3, so the lower bound rounds up: -7 becomes -2,
  // not -3, and 100 becomes 3.
  P.builder().createClipInst("clip32", dest32, src32, -2.5f, 3.0f);
  // Both bounds lie outside the int64 range, so no element may change. Converting such a bound
  // straight to int64_t would be undefined behaviour in C++.
  P.builder().createClipInst("clip64", dest64, src64, -1e30f, 1e30f);
  const int32_t in32[] = {-7, -2, 0, 3, 100};
  for (dim_t i = 0; i < 5; ++i) {
    P.handle<int32_t>(src32).raw(i) = in32[i];
  }
  // The extremes also show whether elements take a detour through float: INT64_MAX rounds up to
  // 2^63 there, which int64 cannot hold.
  const int64_t in64[] = {INT64_MIN, -5, INT64_MAX};
  for (dim_t i = 0; i < 3; ++i) {
    P.handle<int64_t>(src64).raw(i) = in64[i];
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<int32_t>(dest32), {-2, -2, 0, 3, 3}));
  EXPECT_TRUE(sameBits(P.handle<int64_t>(dest64),
                       {INT64_MIN, int64_t(-5), INT64_MAX}));
}

TEST(ReluGrad, PassesTheGradientWhereTheResultIsPositive) {
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::Float16Ty, {5});
  auto *destGrad = P.var("destGrad", ElemKind::Float16Ty, {5});
  auto *srcGrad = P.var("srcGrad", ElemKind::Float16Ty, {5});
  // The gradient is decided by dest, the result of the forward Relu, and the forward input is not
  // needed.
  P.builder().createReluGradInst("grad", dest, destGrad, srcGrad);
  // Either sign of zero counts as not positive and blocks the gradient, while the small 1e-3 lets
  // it through.
  const float y[] = {0.0f, 2.0f, -0.0f, 1e-3f, 5.0f};
  // These values are exact in float16, so the expected list can be compared by equality.
  const float g[] = {1.0f, -3.0f, 4.0f, 0.5f, 7.0f};
  for (dim_t i = 0; i < 5; ++i) {
    P.handle<float16>(dest).raw(i) = y[i];
    P.handle<float16>(destGrad).raw(i) = g[i];
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_EQ(valuesOf(P.handle<float16>(srcGrad)),
            (std::vector<float>{0.0f, -3.0f, 0.0f, 0.5f, 7.0f}));
}

//===----------------------------------------------------------------------===//
// Softmax and log-softmax
//===----------------------------------------------------------------------===//

struct SoftMaxCase {
  const char *name;
  ElemKind kind;
  // The number of rows and of columns; each row is normalized on its own.
  dim_t n, c;
  /// Rows given explicitly; random values when empty.
  std::vector<float> values;
  /// The result's rows padded to 8 elements.
  bool paddedDest;
};

void PrintTo(const SoftMaxCase &c, std::ostream *os) { *os << c.name; }

// The equal 1000s would overflow e^x without the subtraction of the row's maximum. A NaN makes its
// whole row NaN, and so does an infinite maximum, since inf - inf is NaN. The tables without rows
// or without columns check that empty loops and an absent first element are handled.
const SoftMaxCase softMaxCases[] = {
    {"f32_random", ElemKind::FloatTy, 3, 5, {}, false},
    {"f16_random", ElemKind::Float16Ty, 4, 7, {}, false},
    {"bf16_random", ElemKind::BFloat16Ty, 2, 9, {}, false},
    {"f32_padded_result", ElemKind::FloatTy, 3, 5, {}, true},
    {"single_column", ElemKind::FloatTy, 3, 1, {-4, 0, 1e30f}, false},
    {"large_equal", ElemKind::FloatTy, 1, 2, {1000, 1000}, false},
    {"underflow", ElemKind::FloatTy, 1, 2, {0, -200}, false},
    {"nan_rows", ElemKind::FloatTy, 2, 3, {nan, 1, 2, 1, nan, 2}, false},
    {"infinite_rows", ElemKind::FloatTy, 2, 3, {inf, 1, 2, -inf, -inf, -inf},
     false},
    {"f16_equal_thirds", ElemKind::Float16Ty, 1, 3, {0, 0, 0}, false},
    {"no_rows", ElemKind::FloatTy, 0, 3, {}, false},
    {"no_columns", ElemKind::FloatTy, 2, 0, {}, false},
};

class SoftMaxTest : public ::testing::TestWithParam<SoftMaxCase> {};

template <class T> void runSoftMax(const SoftMaxCase &tc) {
  IRProgram P;
  auto *src = P.var("src", tc.kind, {tc.n, tc.c});
  // With padding, a float row of 5 elements takes up 8, so the kernels must step by the result's
  // row stride and not by its column count. The source stays unpadded.
  const Type destTy =
      tc.paddedDest
          ? Type::newShape(Type(tc.kind, {tc.n, tc.c}), {tc.n, tc.c},
                           {32, 1})
          : Type(tc.kind, {tc.n, tc.c});
  auto *soft = P.var("soft", destTy);
  auto *logSoft = P.var("logSoft", destTy);
  // Both instructions read the same src in one run, so softmax also has to leave its input intact
  // for the logarithm that follows.
  P.builder().createSoftMaxInst("softmax", soft, src);
  P.builder().createLogSoftMaxInst("logsoftmax", logSoft, src);
  // A fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937 gen(13);
  Handle<T> S = P.handle<T>(src);
  if (tc.values.empty()) {
    fill(S, uniformFloat(gen, -6.0f, 6.0f));
  } else {
    for (size_t i = 0; i < tc.values.size(); ++i) {
      S.raw(i) = T(tc.values[i]);
    }
  }
  std::vector<T> expSoft, expLog;
  for (dim_t n = 0; n < tc.n; ++n) {
    std::vector<float> x;
    for (dim_t i = 0; i < tc.c; ++i) {
      x.push_back(float(S.at({n, i})));
    }
    // Without columns there is no x[0] to read; the 0 is a placeholder that the empty loops below
    // do not use.
    float max = tc.c ? x[0] : 0.0f;
    for (dim_t i = 1; i < tc.c; ++i) {
      // A NaN in the first column stays the maximum, because comparisons with it are false. A
      // later NaN is passed over here but enters the sum through its exponential, so the row ends
      // up NaN either way.
      max = x[i] > max ? x[i] : max;
    }
    // Softmax divides each exponential by their sum, in float, and rounds
    // the quotient to T once.
    float sum = 0.0f;
    std::vector<float> e;
    for (dim_t i = 0; i < tc.c; ++i) {
      // After the subtraction the largest exponent is 0, so no exponential of a finite row
      // overflows: {1000, 1000} gives 1 and 1, a sum of 2 and the result 0.5 each.
      e.push_back(std::exp(x[i] - max));
      sum += e.back();
    }
    for (dim_t i = 0; i < tc.c; ++i) {
      expSoft.push_back(T(e[i] / sum));
    }
    for (dim_t i = 0; i < tc.c; ++i) {
      // Uses the logarithm of the sum, not of the softmax result. For {0, -200} the second
      // exponential underflows to 0 and its logarithm would be -infinity, while this form gives
      // -200 - log(1) = -200.
      expLog.push_back(T((x[i] - max) - std::log(sum)));
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(soft), expSoft));
  EXPECT_TRUE(sameBits(P.handle<T>(logSoft), expLog));
}

TEST_P(SoftMaxTest, NormalizesEachRow) {
  withKind(GetParam().kind, [&](auto tag) {
    runSoftMax<typename decltype(tag)::type>(GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftMaxTest, ::testing::ValuesIn(softMaxCases),
                         [](const auto &info) { return info.param.name; });

TEST(SoftMaxValues, DocumentedRows) {
  IRProgram P;
  auto *src = P.var("src", ElemKind::Float16Ty, {1, 3});
  auto *dest = P.var("dest", ElemKind::Float16Ty, {1, 3});
  // src is not filled here: the expected thirds depend on its three elements starting out equal.
  P.builder().createSoftMaxInst("softmax", dest, src);
  TARQ_EXPECT_RUNS(P);
  // 1 / 3 rounded to float16: the three do not sum to 1.
  EXPECT_EQ(valuesOf(P.handle<float16>(dest)),
            std::vector<float>(3, 0.333251953125f));

  IRProgram Q;
  auto *qsrc = Q.var("src", ElemKind::FloatTy, {2, 2});
  auto *soft = Q.var("soft", ElemKind::FloatTy, {2, 2});
  auto *logSoft = Q.var("logSoft", ElemKind::FloatTy, {2, 2});
  Q.builder().createSoftMaxInst("softmax", soft, qsrc);
  Q.builder().createLogSoftMaxInst("logsoftmax", logSoft, qsrc);
  // In the second row e^-200 is 0 in float, so softmax gives exactly 1 and 0, yet the log-softmax
  // of the last element still has to be -200.
  const float rows[] = {1000, 1000, 0, -200};
  for (dim_t i = 0; i < 4; ++i) {
    Q.handle<float>(qsrc).raw(i) = rows[i];
  }
  TARQ_EXPECT_RUNS(Q);
  EXPECT_EQ(valuesOf(Q.handle<float>(soft)),
            (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f}));
  EXPECT_EQ(Q.handle<float>(logSoft).raw(2), 0.0f);
  EXPECT_EQ(Q.handle<float>(logSoft).raw(3), -200.0f);
}

TEST(SoftMaxGrad, SubtractsOneAtTheSelectedClassOnly) {
  IRProgram P;
  auto *origDest = P.var("origDest", ElemKind::FloatTy, {4, 3});
  auto *origSrc = P.var("origSrc", ElemKind::FloatTy, {4, 3});
  auto *selected = P.var("selected", ElemKind::Int64ITy, {4, 1});
  auto *srcGrad = P.var("srcGrad", ElemKind::FloatTy, {4, 3});
  // The expected result is built from origDest and selected alone, which is why origSrc is left
  // unfilled.
  P.builder().createSoftMaxGradInst("grad", origDest, origSrc, selected,
                                    srcGrad);
  std::mt19937 gen(1);
  fill(P.handle<float>(origDest), uniformFloat(gen, 0.0f, 1.0f));
  // With three classes, 5 and -1 select nothing: rows 1 and 2 must come out equal to origDest,
  // without an error and without a write outside the row.
  const int64_t sel[] = {1, 5, -1, 0};
  for (dim_t i = 0; i < 4; ++i) {
    P.handle<int64_t>(selected).raw(i) = sel[i];
  }
  std::vector<float> expected = valuesOf(P.handle<float>(origDest));
  // Row 0 selected class 1 and row 3 class 0, flat indices 1 and 9. The value is taken from
  // origDest before the run.
  expected[0 * 3 + 1] -= 1.0f;
  expected[3 * 3 + 0] -= 1.0f;
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), expected));
}

//===----------------------------------------------------------------------===//
// Cross-entropy loss
//===----------------------------------------------------------------------===//

/// The loss of \p probs (rows of \p c) at \p labels in the kernel's order:
/// each logarithm in double, the running loss in float, rounded to T once.
template <class T>
T referenceLoss(const std::vector<T> &probs, const std::vector<int64_t> &labels,
                size_t c) {
  // Labels must lie in [0, c), as they index probs directly. With no rows the loss is 0.
  float loss = 0.0f;
  for (size_t n = 0; n < labels.size(); ++n) {
    const float p = float(probs[n * c + size_t(labels[n])]);
    // The subtraction is done in double and its result rounded to float once per row. Subtracting
    // a logarithm already rounded to float can give another last bit. A probability of 0 makes the
    // loss infinite and a negative one makes it NaN.
    loss = float(double(loss) - std::log(double(p)));
  }
  return T(loss);
}

// One loss run over n rows of c classes. Empty probs are replaced by random values, and a label
// list shorter than n is completed with random labels.
struct LossCase {
  const char *name;
  ElemKind kind;
  dim_t n, c;
  std::vector<float> probs;
  std::vector<int64_t> labels;
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

const LossCase lossCases[] = {
    {"f32_certain", ElemKind::FloatTy, 2, 2, {1, 0, 0, 1}, {0, 1}},
    {"f32_halves", ElemKind::FloatTy, 2, 2, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 1}},
    {"f32_zero_probability", ElemKind::FloatTy, 1, 3, {0.5f, 0, 0.5f}, {1}},
    {"f32_negative_probability", ElemKind::FloatTy, 1, 2, {-0.5f, 1}, {0}},
    {"f32_random", ElemKind::FloatTy, 6, 4, {}, {3, 0, 2, 2, 1, 3}},
    {"f16_random", ElemKind::Float16Ty, 6, 4, {}, {3, 0, 2, 2, 1, 3}},
    {"bf16_random", ElemKind::BFloat16Ty, 6, 4, {}, {3, 0, 2, 2, 1, 3}},
    {"no_rows", ElemKind::FloatTy, 0, 4, {}, {}},
    // Rows whose loss differs when the subtraction is done in float.
    {"f32_subtraction_in_double",
     ElemKind::FloatTy,
     2,
     1,
     {0.0101132374f, 0.136843204f},
     {0, 0}},
    // Two rows: the half-precision kinds round the sum once, not each
    // logarithm or partial sum.
    {"f16_two_rows",
     ElemKind::Float16Ty,
     2,
     1,
     {0.9453125f, 0.0394897461f},
     {0, 0}},
    {"bf16_two_rows",
     ElemKind::BFloat16Ty,
     2,
     1,
     {0.87890625f, 0.236328125f},
     {0, 0}},
    // Many rows: each row's rounding of the running float loss shows.
    {"f32_many_rows", ElemKind::FloatTy, 64, 3, {}, {}},
    {"f16_many_rows", ElemKind::Float16Ty, 64, 3, {}, {}},
    {"bf16_many_rows", ElemKind::BFloat16Ty, 64, 3, {}, {}},
};

class CrossEntropyTest : public ::testing::TestWithParam<LossCase> {};

template <class T> void runLoss(const LossCase &given) {
  // A copy, since the missing labels are added to it and the test parameter is const.
  LossCase tc = given;
  std::mt19937 labelGen(4);
  // A complete list is left as it stands; otherwise labels are drawn from 0 to c - 1 until there
  // is one per row.
  while (tc.labels.size() < tc.n) {
    tc.labels.push_back(uniformInt(labelGen, 0, int(tc.c) - 1)());
  }
  IRProgram P;
  auto *probs = P.var("P", tc.kind, {tc.n, tc.c});
  auto *labels = P.var("labels", ElemKind::Int64ITy, {tc.n});
  auto *ce = P.var("CE", tc.kind, {1});
  P.builder().createCrossEntropyLossInst("loss", probs, labels, ce);
  std::vector<T> p;
  std::mt19937 gen(21);
  for (size_t i = 0; i < size_t(tc.n) * tc.c; ++i) {
    // Random probabilities start at 0.01, so their logarithms are finite; zero and negative ones
    // come from explicit cases.
    p.push_back(T(tc.probs.empty() ? uniformFloat(gen, 0.01f, 1.0f)()
                                   : tc.probs[i]));
    P.handle<T>(probs).raw(i) = p.back();
  }
  for (dim_t i = 0; i < tc.n; ++i) {
    P.handle<int64_t>(labels).raw(i) = tc.labels[i];
  }
  // A leftover value in the result shows a kernel that adds to it or returns without writing. The
  // case without rows must replace it by 0.
  P.handle<T>(ce).raw(0) = T(123.0f);
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(ce), {referenceLoss(p, tc.labels, tc.c)}));

  // The gradient is checked for float alone. This is a plain if, so the block is compiled for the
  // 16-bit types too and has to be valid for them.
  if (std::is_same<T, float>::value) {
    IRProgram G;
    auto *gp = G.var("P", tc.kind, {tc.n, tc.c});
    auto *gl = G.var("labels", ElemKind::Int64ITy, {tc.n});
    auto *ceGrad = G.var("CEGrad", tc.kind, {1});
    auto *pgrad = G.var("Pgrad", tc.kind, {tc.n, tc.c});
    auto *lgrad = G.var("Labelsgrad", ElemKind::Int64ITy, {tc.n});
    G.builder().createCrossEntropyLossGradInst("lossgrad", ceGrad, gp, gl,
                                               pgrad, lgrad);
    // The expected gradient is 0 except at each row's label, where it is -1 / p. ceGrad is left
    // unfilled and does not enter these values.
    std::vector<float> expected(p.size(), 0.0f);
    for (size_t i = 0; i < p.size(); ++i) {
      G.handle<T>(gp).raw(i) = p[i];
      // Filled with 5 beforehand, so the kernel has to write the zeros at the other classes and
      // not just the labelled entries.
      G.handle<T>(pgrad).raw(i) = T(5.0f);
    }
    for (dim_t i = 0; i < tc.n; ++i) {
      G.handle<int64_t>(gl).raw(i) = tc.labels[i];
      const size_t at = i * tc.c + size_t(tc.labels[i]);
      // The derivative of -log(p): a probability of 0.5 gives -2, and 0 gives -infinity.
      expected[at] = -1.0f / float(p[at]);
    }
    TARQ_EXPECT_RUNS(G);
    EXPECT_TRUE(sameBits(G.handle<float>(pgrad), expected));
  }
}

TEST_P(CrossEntropyTest, SumsTheNegativeLogOfTheLabelledProbabilities) {
  withKind(GetParam().kind,
           [&](auto tag) { runLoss<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossEntropyTest,
                         ::testing::ValuesIn(lossCases),
                         [](const auto &info) { return info.param.name; });

// The half-precision losses of many rows against the float64 sum: within
// half a unit of the kind at the sum, plus the float sum's own error (one
// rounding of at most 2^-24 of the sum per row). Summed in the kind itself,
// a loss stops growing once one row's term is below half its unit (1,024
// bfloat16 rows summed to 756 for 2,632).
TEST(CrossEntropyValues, HalfPrecisionLossesOfManyRowsAreSummedInFloat) {
  struct Case {
    ElemKind kind;
    dim_t rows;
    /// Bits of the kind's significand, the implicit one included.
    int digits;
  } cases[] = {{ElemKind::BFloat16Ty, 1024, 8},
               {ElemKind::BFloat16Ty, 64, 8},
               {ElemKind::Float16Ty, 1024, 11},
               {ElemKind::Float16Ty, 64, 11}};
  for (const Case &tc : cases) {
    // Adds the kind and the row count to failure messages, as the loop runs several cases inside
    // one test.
    SCOPED_TRACE(std::string(Type::getElementName(tc.kind)) + " x " +
                 std::to_string(tc.rows));
    const dim_t classes = 10;
    IRProgram P;
    auto *probs = P.var("P", tc.kind, {tc.rows, classes});
    auto *labels = P.var("labels", ElemKind::Int64ITy, {tc.rows});
    auto *ce = P.var("CE", tc.kind, {1});
    P.builder().createCrossEntropyLossInst("loss", probs, labels, ce);
    std::mt19937 gen(5);
    auto prob = uniformFloat(gen, 0.02f, 0.3f);
    auto label = uniformInt(gen, 0, int(classes) - 1);
    double want = 0;
    float got = 0;
    withKind(tc.kind, [&](auto tag) {
      using T = typename decltype(tag)::type;
      Handle<T> H = P.handle<T>(probs);
      for (size_t i = 0; i < H.size(); ++i) {
        H.raw(i) = T(prob());
      }
      for (dim_t n = 0; n < tc.rows; ++n) {
        const int64_t y = label();
        P.handle<int64_t>(labels).raw(n) = y;
        // Takes the logarithm of the probability as stored, after rounding to the kind, so that
        // input rounding is not counted as an error of the kernel.
        want -= std::log(double(float(H.raw(n * classes + size_t(y)))));
      }
      TARQ_EXPECT_RUNS(P);
      got = float(P.handle<T>(ce).raw(0));
    });
    int e = 0;
    // want lies in [2^(e-1), 2^e), where neighbouring values of the kind are 2^(e - digits) apart.
    // At a loss of 2,632 e is 12, so the bfloat16 unit is 16 and half of it 8.
    std::frexp(want, &e);
    const double halfUnit = std::ldexp(1.0, e - tc.digits - 1);
    // For 1,024 rows and a loss of 2,632 this adds about 0.16, small beside the half unit.
    const double floatError = double(tc.rows) * std::ldexp(want, -24);
    EXPECT_NEAR(got, want, halfUnit + floatError);
  }
}

TEST(CrossEntropyValues, DocumentedLosses) {
  IRProgram P;
  auto *probs = P.var("P", ElemKind::FloatTy, {2, 2});
  auto *labels = P.var("labels", ElemKind::Int64ITy, {2});
  auto *ce = P.var("CE", ElemKind::FloatTy, {1});
  P.builder().createCrossEntropyLossInst("loss", probs, labels, ce);
  fill(P.handle<float>(probs), [] { return 0.5f; });
  // The label of row 0 is not written and is taken to start as 0; the second run below depends on
  // it, since it clears the probability of class 0 in that row.
  P.handle<int64_t>(labels).raw(1) = 1;
  TARQ_EXPECT_RUNS(P);
  // Two rows at probability 0.5 give 2 * ln 2.
  EXPECT_NEAR(P.handle<float>(ce).raw(0), 1.3862944f, 2e-7f);
  P.handle<float>(probs).raw(0) = 0.0f;
  // Runs the same program again with changed input, so the loss has to be computed anew from the
  // variables' current contents.
  TARQ_EXPECT_RUNS(P);
  EXPECT_EQ(P.handle<float>(ce).raw(0), inf);
}

//===----------------------------------------------------------------------===//
// Batch normalization
//===----------------------------------------------------------------------===//

struct BatchNormCase {
  const char *name;
  // The data and the statistics may differ in kind: i8 or float16 data can go with float
  // statistics.
  ElemKind kind, paramKind;
  std::vector<dim_t> dims;
  // The position in dims of the channel dimension, whose size is the length of the scale, bias,
  // mean and variance vectors.
  unsigned channelIdx;
  float epsilon;
  float srcScale;
  int32_t srcOffset;
  float destScale;
  int32_t destOffset;
};

void PrintTo(const BatchNormCase &c, std::ostream *os) { *os << c.name; }

// Layouts with the channel last and with it second are paired at several ranks, because they walk
// memory differently while following the same formula. The scales and offsets matter to the i8
// cases; the others carry 1 and 0.
const BatchNormCase batchNormCases[] = {
    {"f32_nhwc", ElemKind::FloatTy, ElemKind::FloatTy, {2, 3, 4, 5}, 3, 1e-5f,
     1, 0, 1, 0},
    {"f32_nchw", ElemKind::FloatTy, ElemKind::FloatTy, {2, 5, 3, 4}, 1, 1e-5f,
     1, 0, 1, 0},
    {"f32_nwc", ElemKind::FloatTy, ElemKind::FloatTy, {2, 7, 3}, 2, 0.1f, 1, 0,
     1, 0},
    {"f32_ncw", ElemKind::FloatTy, ElemKind::FloatTy, {2, 3, 7}, 1, 0.1f, 1, 0,
     1, 0},
    {"f32_nthwc", ElemKind::FloatTy, ElemKind::FloatTy, {1, 2, 3, 2, 4}, 4,
     1e-3f, 1, 0, 1, 0},
    {"f32_ncthw", ElemKind::FloatTy, ElemKind::FloatTy, {1, 4, 2, 3, 2}, 1,
     1e-3f, 1, 0, 1, 0},
    {"f32_rows", ElemKind::FloatTy, ElemKind::FloatTy, {6, 4}, 1, 1e-5f, 1, 0,
     1, 0},
    {"f16_nhwc", ElemKind::Float16Ty, ElemKind::Float16Ty, {2, 3, 3, 4}, 3,
     1e-3f, 1, 0, 1, 0},
    {"bf16_nchw", ElemKind::BFloat16Ty, ElemKind::BFloat16Ty, {2, 4, 3, 3}, 1,
     1e-3f, 1, 0, 1, 0},
    {"f16_data_float_statistics", ElemKind::Float16Ty, ElemKind::FloatTy,
     {2, 3, 2, 5}, 3, 1e-3f, 1, 0, 1, 0},
    {"i8_float_statistics", ElemKind::Int8QTy, ElemKind::FloatTy, {2, 3, 4, 5},
     3, 1e-5f, 0.1f, 3, 0.05f, -10},
    {"i8_float_statistics_nchw", ElemKind::Int8QTy, ElemKind::FloatTy,
     {1, 5, 3, 3}, 1, 1e-5f, 0.2f, -4, 0.3f, 2},
    {"i8_float16_statistics", ElemKind::Int8QTy, ElemKind::Float16Ty,
     {2, 2, 3, 4}, 3, 1e-3f, 0.1f, 0, 0.08f, 1},
    {"i8_rows", ElemKind::Int8QTy, ElemKind::FloatTy, {5, 3}, 1, 1e-5f, 0.1f,
     0, 0.1f, 0},
};

class BatchNormTest : public ::testing::TestWithParam<BatchNormCase> {};

template <class T, class PT> void runBatchNorm(const BatchNormCase &tc) {
  const dim_t C = tc.dims[tc.channelIdx];
  IRProgram P;
  auto *src = P.var("src", typeOf(tc.kind, tc.dims, tc.srcScale, tc.srcOffset));
  auto *dest =
      P.var("dest", typeOf(tc.kind, tc.dims, tc.destScale, tc.destOffset));
  auto *scale = P.var("scale", tc.paramKind, {C});
  auto *bias = P.var("bias", tc.paramKind, {C});
  auto *mean = P.var("mean", tc.paramKind, {C});
  auto *var = P.var("var", tc.paramKind, {C});
  // The last argument, 0.9f, enters none of the expected values: the result depends on the given
  // statistics and epsilon.
  P.builder().createBatchNormalizationInst("bn", dest, src, scale, bias, mean,
                                           var, tc.channelIdx, tc.epsilon,
                                           0.9f);
  std::mt19937 gen(17);
  // The i8 data cover the full stored range, so clipping of the result can occur as well.
  if (std::is_same<T, int8_t>::value) {
    fill(P.handle<T>(src), uniformInt(gen, -128, 127));
  } else {
    fill(P.handle<T>(src), uniformFloat(gen, -3.0f, 3.0f));
  }
  fill(P.handle<PT>(scale), uniformFloat(gen, 0.5f, 2.0f));
  fill(P.handle<PT>(bias), uniformFloat(gen, -1.0f, 1.0f));
  fill(P.handle<PT>(mean), uniformFloat(gen, -0.5f, 0.5f));
  // Variances are drawn from 0.1 upwards, which keeps the square root's argument positive.
  fill(P.handle<PT>(var), uniformFloat(gen, 0.1f, 2.0f));

  Handle<T> S = P.handle<T>(src);
  Handle<PT> Sc = P.handle<PT>(scale), B = P.handle<PT>(bias),
             M = P.handle<PT>(mean), V = P.handle<PT>(var);
  // Converts steps of the source scale into steps of the result scale. It is used in the i8 branch
  // below.
  const float r = tc.srcScale / tc.destScale;
  std::vector<T> expected(count(tc.dims));
  std::vector<size_t> idx(tc.dims.size(), 0);
  for (size_t i = 0; i < expected.size(); ++i) {
    // Row-major coordinates of element i; its channel is the one at
    // ChannelIdx.
    size_t rest = i;
    // Peels off the last dimension first. For dims {2, 5, 3, 4} element 50 gives 2, then 0, then
    // 4, then 0, that is {0, 4, 0, 2}, so with the channel at index 1 it belongs to channel 4. The
    // condition d-- > 0 ends the unsigned countdown without wrapping.
    for (size_t d = tc.dims.size(); d-- > 0;) {
      idx[d] = rest % tc.dims[d];
      rest /= tc.dims[d];
    }
    const dim_t c = dim_t(idx[tc.channelIdx]);
    const T x = S.raw(i);
    if (std::is_same<T, int8_t>::value) {
      // The statistics widened, the terms in float whatever their kind.
      const float stdvar = 1.0f / std::sqrt(float(V.raw(c)) + tc.epsilon);
      // stdvar is the reciprocal of the standard deviation. Scale, deviation and the ratio of the
      // scales fold into one factor per channel, multiplied in this order because each product
      // rounds.
      const float mult = (float(Sc.raw(c)) * stdvar) * r;
      // The part that does not depend on x, bias - mean * scale / deviation, expressed in steps of
      // the result scale.
      const float add =
          (float(B.raw(c)) - (stdvar * float(M.raw(c))) * float(Sc.raw(c))) /
          tc.destScale;
      const float d = float(int32_t(x) - tc.srcOffset);
      // The result's offset is added last and the sum rounded once, so ties are decided on the
      // final stored value.
      const float y = (d * mult + add) + float(tc.destOffset);
      // Rounds, then clips, and converts to an integer last, since a float outside the int8_t
      // range has no defined conversion.
      expected[i] = T(std::min(127.0f, std::max(-128.0f, std::nearbyint(y))));
    } else {
      // Plain kinds use another arrangement than i8: the mean is subtracted from x first and scale
      // / sqrt(variance + epsilon) is a single quotient. The two forms agree mathematically but
      // not in every bit.
      const float factor =
          float(Sc.raw(c)) / std::sqrt(float(V.raw(c)) + tc.epsilon);
      expected[i] =
          T((float(x) - float(M.raw(c))) * factor + float(B.raw(c)));
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

TEST_P(BatchNormTest, NormalizesWithTheGivenStatistics) {
  const BatchNormCase &tc = GetParam();
  withKind(tc.kind, [&](auto tag) {
    withKind(tc.paramKind, [&](auto ptag) {
      using T = typename decltype(tag)::type;
      using PT = typename decltype(ptag)::type;
      // The inner lambda is instantiated for integer kinds too, and this discards them at compile
      // time. A case with an integer paramKind would compare nothing, so table entries need
      // floating-point statistics.
      if constexpr (!std::is_integral<PT>::value) {
        runBatchNorm<T, PT>(tc);
      }
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchNormTest,
                         ::testing::ValuesIn(batchNormCases),
                         [](const auto &info) { return info.param.name; });

TEST(BatchNormValues, Int8TiesGoToEvenAndResultsSaturate) {
  IRProgram P;
  auto *src = P.var("src", ElemKind::Int8QTy, {1, 4}, 1.0f, 0);
  auto *dest = P.var("dest", ElemKind::Int8QTy, {1, 4}, 1.0f, 0);
  auto *scale = P.var("scale", ElemKind::FloatTy, {4});
  auto *bias = P.var("bias", ElemKind::FloatTy, {4});
  auto *mean = P.var("mean", ElemKind::FloatTy, {4});
  auto *var = P.var("var", ElemKind::FloatTy, {4});
  P.builder().createBatchNormalizationInst("bn", dest, src, scale, bias, mean,
                                           var, 1, 0.0f, 0.0f);
  // Unit variance and mean 0: each result is x * Scale.
  const int8_t x[] = {5, -7, 127, -128};
  // The products are 2.5, -3.5, 508 and -512: the ties go to the even neighbours 2 and -4, and the
  // last two clip to 127 and -128. Mean and bias are left unfilled and count as 0.
  const float s[] = {0.5f, 0.5f, 4.0f, 4.0f};
  for (dim_t i = 0; i < 4; ++i) {
    P.handle<int8_t>(src).raw(i) = x[i];
    P.handle<float>(scale).raw(i) = s[i];
    P.handle<float>(var).raw(i) = 1.0f;
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<int8_t>(dest),
                       {int8_t(2), int8_t(-4), int8_t(127), int8_t(-128)}));
}

// float16 statistics are widened and the terms computed in float: here the
// additive term (1000.5 - 0) / 0.01 = 100050 and the product 1000 * -100
// are both beyond float16's range, their sum 50 is not.
TEST(BatchNormValues, Int8WithFloat16StatisticsComputesInFloat) {
  IRProgram P;
  auto *src = P.var("src", ElemKind::Int8QTy, {1, 2}, 10.0f, 0);
  auto *dest = P.var("dest", ElemKind::Int8QTy, {1, 2}, 0.01f, 0);
  auto *scale = P.var("scale", ElemKind::Float16Ty, {2});
  auto *bias = P.var("bias", ElemKind::Float16Ty, {2});
  auto *mean = P.var("mean", ElemKind::Float16Ty, {2});
  auto *var = P.var("var", ElemKind::Float16Ty, {2});
  P.builder().createBatchNormalizationInst("bn", dest, src, scale, bias, mean,
                                           var, 1, 0.0f, 0.0f);
  const int8_t x[] = {-100, 0};
  for (dim_t i = 0; i < 2; ++i) {
    P.handle<int8_t>(src).raw(i) = x[i];
    P.handle<float16>(scale).raw(i) = float16(1.0f);
    // Both biases are exact in float16, whose spacing between 512 and 1,024 is 0.5, so the
    // expected 50 and 25 are not shifted by rounding of the inputs.
    P.handle<float16>(bias).raw(i) = float16(i == 0 ? 1000.5f : 0.25f);
    P.handle<float16>(mean).raw(i) = float16(0.0f);
    P.handle<float16>(var).raw(i) = float16(1.0f);
  }
  TARQ_EXPECT_RUNS(P);
  // (-100 * 10 + 1000.5) / 0.01 = 50; 0.25 / 0.01 = 25.
  EXPECT_TRUE(sameBits(P.handle<int8_t>(dest), {int8_t(50), int8_t(25)}));
}

//===----------------------------------------------------------------------===//
// Layer normalization
//===----------------------------------------------------------------------===//

struct LayerNormCase {
  const char *name;
  ElemKind kind;
  // scaleDims repeats the trailing dimensions of dims that are normalized together; the leading
  // ones just count rows.
  std::vector<dim_t> dims, scaleDims;
  float epsilon;
  /// Rows given explicitly; random values when empty.
  std::vector<float> values;
};

void PrintTo(const LayerNormCase &c, std::ostream *os) { *os << c.name; }

// A zero row has no deviation, so with an epsilon the result is the bias, and without one 0 / 0
// makes it NaN. A single column equals its own mean and also gives the bias. In f16_large_values
// the first two elements already sum to 120000, beyond float16, so the sums have to be kept in
// float.
const LayerNormCase layerNormCases[] = {
    {"f32", ElemKind::FloatTy, {4, 7}, {7}, 1e-5f, {}},
    {"f16", ElemKind::Float16Ty, {3, 8}, {8}, 1e-3f, {}},
    {"bf16", ElemKind::BFloat16Ty, {5, 6}, {6}, 1e-3f, {}},
    {"f32_leading_dims_are_rows", ElemKind::FloatTy, {2, 3, 5}, {5}, 1e-5f, {}},
    {"f32_two_normalized_dims", ElemKind::FloatTy, {2, 3, 4}, {3, 4}, 1e-5f,
     {}},
    {"zero_row", ElemKind::FloatTy, {1, 3}, {3}, 1e-5f, {0, 0, 0}},
    {"zero_row_no_epsilon", ElemKind::FloatTy, {1, 3}, {3}, 0.0f, {0, 0, 0}},
    {"single_column", ElemKind::FloatTy, {3, 1}, {1}, 1e-5f, {2, -1, 9}},
    {"f16_large_values", ElemKind::Float16Ty, {1, 4}, {4}, 1e-3f,
     {60000, 60000, -60000, 30000}},
};

class LayerNormTest : public ::testing::TestWithParam<LayerNormCase> {};

template <class T> void runLayerNorm(const LayerNormCase &tc) {
  IRProgram P;
  auto *src = P.var("src", tc.kind, tc.dims);
  auto *dest = P.var("dest", tc.kind, tc.dims);
  auto *scale = P.var("scale", tc.kind, tc.scaleDims);
  auto *bias = P.var("bias", tc.kind, tc.scaleDims);
  P.builder().createLayerNormalizationInst("ln", dest, src, scale, bias,
                                           tc.epsilon);
  std::mt19937 gen(23);
  if (tc.values.empty()) {
    fill(P.handle<T>(src), uniformFloat(gen, -4.0f, 4.0f));
  } else {
    for (size_t i = 0; i < tc.values.size(); ++i) {
      P.handle<T>(src).raw(i) = T(tc.values[i]);
    }
  }
  fill(P.handle<T>(scale), uniformFloat(gen, 0.5f, 1.5f));
  fill(P.handle<T>(bias), uniformFloat(gen, -1.0f, 1.0f));
  // K is the number of elements in a normalized row and M the number of rows. Dims {2, 3, 4} with
  // scaleDims {3, 4} give K = 12 and M = 2.
  const size_t K = count(tc.scaleDims), M = count(tc.dims) / K;
  // The inputs are read back as float after rounding to T, and scale and bias likewise, so the
  // loops below start from what the kernel sees.
  std::vector<float> x = valuesOf(P.handle<T>(src));
  std::vector<float> sc = valuesOf(P.handle<T>(scale));
  std::vector<float> b = valuesOf(P.handle<T>(bias));
  std::vector<T> expected;
  for (size_t m = 0; m < M; ++m) {
    float sum = 0.0f;
    for (size_t k = 0; k < K; ++k) {
      sum += x[m * K + k];
    }
    const float mean = sum / float(K);
    float sq = 0.0f;
    for (size_t k = 0; k < K; ++k) {
      // A second pass over the row, since the deviations need the finished mean. Deriving the
      // variance from a sum of squares would round differently.
      sq += (x[m * K + k] - mean) * (x[m * K + k] - mean);
    }
    // Divides by K, not K - 1, and adds epsilon inside the root. A row {1, 3} has mean 2 and
    // squares summing to 2, so denom is about 1 and the normalized row about {-1, 1}.
    const float denom = std::sqrt(sq / float(K) + tc.epsilon);
    for (size_t k = 0; k < K; ++k) {
      // Each element is divided by denom; multiplying by its reciprocal could change the last bit.
      expected.push_back(T(((x[m * K + k] - mean) / denom) * sc[k] + b[k]));
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

TEST_P(LayerNormTest, NormalizesEachRow) {
  withKind(GetParam().kind, [&](auto tag) {
    runLayerNorm<typename decltype(tag)::type>(GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerNormTest,
                         ::testing::ValuesIn(layerNormCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Local response normalization
//===----------------------------------------------------------------------===//

struct LRNCase {
  const char *name;
  ElemKind kind;
  std::vector<dim_t> dims;
  // The number of neighbours on either side, so a full window spans 2 * halfWindow + 1 channels.
  unsigned halfWindow;
  float alpha, beta, k;
};

void PrintTo(const LRNCase &c, std::ostream *os) { *os << c.name; }

// LRNGradTest takes the first five entries and reads them as float, so float cases must stay in
// front; one added among them needs that count changed. The rows include a window wider than the
// channel count, a window of one channel, and beta 0, where the power is 1 and the result equals
// the source.
const LRNCase lrnCases[] = {
    {"f32", ElemKind::FloatTy, {2, 3, 3, 7}, 2, 1e-2f, 0.75f, 2.0f},
    {"f32_no_window", ElemKind::FloatTy, {1, 2, 2, 5}, 0, 0.5f, 0.75f, 1.0f},
    {"f32_window_covers_all", ElemKind::FloatTy, {1, 2, 3, 4}, 6, 0.3f, 0.5f,
     1.0f},
    {"f32_beta_zero", ElemKind::FloatTy, {1, 1, 2, 6}, 1, 0.3f, 0.0f, 1.0f},
    {"f32_one_channel", ElemKind::FloatTy, {1, 2, 2, 1}, 2, 0.5f, 0.75f, 1.0f},
    {"f16", ElemKind::Float16Ty, {1, 3, 2, 6}, 1, 1e-1f, 0.75f, 2.0f},
    {"bf16", ElemKind::BFloat16Ty, {2, 2, 2, 5}, 2, 1e-1f, 0.6f, 1.5f},
};

class LRNTest : public ::testing::TestWithParam<LRNCase> {};

template <class T> void runLRN(const LRNCase &tc) {
  IRProgram P;
  auto *src = P.var("src", tc.kind, tc.dims);
  auto *dest = P.var("dest", tc.kind, tc.dims);
  auto *scale = P.var("scale", tc.kind, tc.dims);
  P.builder().createLocalResponseNormalizationInst(
      "lrn", dest, src, scale, tc.halfWindow, tc.alpha, tc.beta, tc.k);
  std::mt19937 gen(29);
  fill(P.handle<T>(src), uniformFloat(gen, -3.0f, 3.0f));
  const size_t C = tc.dims.back(), pixels = count(tc.dims) / C;
  // alpha is divided by the full window size even at the edges, where fewer channels are summed:
  // with alpha 0.01 and halfWindow 2 it is 0.002 for each channel.
  const float normedAlpha = tc.alpha / float(2 * tc.halfWindow + 1);
  std::vector<float> x = valuesOf(P.handle<T>(src));
  std::vector<T> expDest, expScale;
  for (size_t px = 0; px < pixels; ++px) {
    for (size_t c = 0; c < C; ++c) {
      // The comparison comes first because c - halfWindow would wrap around in unsigned
      // arithmetic. With 7 channels and halfWindow 2, channel 1 sums channels 0 to 3 and channel 6
      // sums 4 to 6.
      const size_t lo = c >= tc.halfWindow ? c - tc.halfWindow : 0;
      const size_t hi = std::min(c + tc.halfWindow, C - 1);
      float ssq = 0.0f;
      for (size_t j = lo; j <= hi; ++j) {
        ssq += x[px * C + j] * x[px * C + j];
      }
      const float s = ssq * normedAlpha + tc.k;
      // The scale output receives the base of the power, without beta applied; the gradient
      // instruction takes it as an input.
      expScale.push_back(T(s));
      // The power uses s in float, not the value just rounded to T for the scale output.
      expDest.push_back(T(std::pow(s, -tc.beta) * x[px * C + c]));
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expDest));
  EXPECT_TRUE(sameBits(P.handle<T>(scale), expScale));
}

TEST_P(LRNTest, DividesByThePowerOfTheWindowSum) {
  withKind(GetParam().kind,
           [&](auto tag) { runLRN<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, LRNTest, ::testing::ValuesIn(lrnCases),
                         [](const auto &info) { return info.param.name; });

class LRNGradTest : public ::testing::TestWithParam<LRNCase> {};

/// Forward then gradient: the gradient follows the running window sum bit
/// for bit, and agrees with the derivative of the forward function worked
/// out in double precision.
TEST_P(LRNGradTest, MatchesTheRunningSumAndTheDerivative) {
  const LRNCase &tc = GetParam();
  IRProgram P;
  auto *src = P.var("src", tc.kind, tc.dims);
  auto *dest = P.var("dest", tc.kind, tc.dims);
  auto *scale = P.var("scale", tc.kind, tc.dims);
  auto *destGrad = P.var("destGrad", tc.kind, tc.dims);
  auto *srcGrad = P.var("srcGrad", tc.kind, tc.dims);
  P.builder().createLocalResponseNormalizationInst(
      "lrn", dest, src, scale, tc.halfWindow, tc.alpha, tc.beta, tc.k);
  // Has to follow the forward instruction in the program, as it reads the dest and scale written
  // there.
  P.builder().createLocalResponseNormalizationGradInst(
      "lrngrad", dest, src, scale, destGrad, srcGrad, tc.halfWindow, tc.alpha,
      tc.beta, tc.k);
  std::mt19937 gen(31);
  fill(P.handle<float>(src), uniformFloat(gen, -3.0f, 3.0f));
  fill(P.handle<float>(destGrad), uniformFloat(gen, -1.0f, 1.0f));
  TARQ_EXPECT_RUNS(P);
  const std::vector<float> x = valuesOf(P.handle<float>(src));
  // Result and scale are read back after the run, so the reference gradient uses the same forward
  // values as the kernel.
  const std::vector<float> y = valuesOf(P.handle<float>(dest));
  const std::vector<float> s = valuesOf(P.handle<float>(scale));
  const std::vector<float> g = valuesOf(P.handle<float>(destGrad));
  const size_t C = tc.dims.back(), pixels = count(tc.dims) / C;
  const size_t hw = tc.halfWindow;
  const float normedAlpha = tc.alpha / float(2 * hw + 1);
  // The factor 2 * a' * beta comes from differentiating a' * x^2 raised to the power -beta.
  const float coeff = (normedAlpha + normedAlpha) * tc.beta;
  std::vector<float> expected;
  for (size_t px = 0; px < pixels; ++px) {
    const size_t b = px * C;
    // Since y_j = x_j * s_j^-beta, dividing by s_j yields the x_j * s_j^(-beta - 1) of the
    // derivative without a second power.
    auto term = [&](size_t j) { return (y[b + j] / s[b + j]) * g[b + j]; };
    float sum = 0.0f;
    // Starts with the window of channel 0: itself and up to hw channels above, limited by the
    // channel count.
    for (size_t j = 0; j <= std::min(hw, C - 1); ++j) {
      sum += term(j);
    }
    for (size_t c = 0; c < C; ++c) {
      expected.push_back(g[b + c] * std::pow(s[b + c], -tc.beta) -
                         (x[b + c] * coeff) * sum);
      // Moves the window from c to c + 1. With hw = 2 and 7 channels, after c = 2 term 0 leaves
      // and term 5 enters, giving 1 to 5 for c = 3. The removal comes first, and the rounding left
      // in the running sum is part of the expected bits, so summing each window afresh would not
      // match.
      if (c >= hw) {
        sum -= term(c - hw);
      }
      if (c + hw + 1 < C) {
        sum += term(c + hw + 1);
      }
    }
    // d/dx_c of sum_j g_j x_j s_j^-beta, s_j = k + a' sum_{i in w(j)} x_i^2.
    for (size_t c = 0; c < C; ++c) {
      // The scale of channel j worked out again in double from the inputs, independent of the
      // float values stored by the forward kernel.
      auto sj = [&](size_t j) {
        double acc = 0;
        for (size_t i = j >= hw ? j - hw : 0; i <= std::min(j + hw, C - 1);
             ++i) {
          acc += double(x[b + i]) * x[b + i];
        }
        return tc.k + double(normedAlpha) * acc;
      };
      // The direct part of the derivative, from the factor x_c in the channel's own result.
      double d = g[b + c] * std::pow(sj(c), -double(tc.beta));
      for (size_t j = 0; j < C; ++j) {
        // Says |j - c| <= hw using additions alone, as unsigned differences could wrap: x_c
        // influences result j when c lies in j's window.
        if ((j + hw >= c) && (c + hw >= j)) {
          d += g[b + j] * x[b + j] * -double(tc.beta) *
               std::pow(sj(j), -double(tc.beta) - 1) * normedAlpha * 2 *
               x[b + c];
        }
      }
      // Checks the reference formula itself against the derivative, relative for large values and
      // absolute near 0. The bit comparison after the loop then ties the kernel to that formula.
      EXPECT_NEAR(expected[b + c], d, 1e-4 * (1 + std::fabs(d)));
    }
  }
  EXPECT_TRUE(sameBits(P.handle<float>(srcGrad), expected));
}

// The gradient is a float kernel: the float cases.
INSTANTIATE_TEST_SUITE_P(Cases, LRNGradTest,
                         ::testing::ValuesIn(lrnCases, lrnCases + 5),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Bad run-time inputs
//===----------------------------------------------------------------------===//

struct BadLabelCase {
  // One invalid label, placed in row 1 of a table of three classes, for either the loss or its
  // gradient.
  const char *name;
  bool gradient;
  int64_t label;
};

void PrintTo(const BadLabelCase &c, std::ostream *os) { *os << c.name; }

// The aliasing labels look valid when cut to 32 bits: 2^32 + 1 becomes 1 and 2^32 becomes 0. The
// range check therefore has to be made on the full 64-bit value.
const BadLabelCase badLabelCases[] = {
    {"loss_label_equal_to_columns", false, 3},
    {"loss_negative_label", false, -1},
    {"loss_label_aliasing_a_column", false, (int64_t(1) << 32) + 1},
    {"loss_huge_label", false, INT64_MAX},
    {"grad_label_equal_to_columns", true, 3},
    {"grad_negative_label", true, -2},
    {"grad_label_aliasing_a_column", true, int64_t(1) << 32},
};

class BadLabelsTest : public ::testing::TestWithParam<BadLabelCase> {};

TEST_P(BadLabelsTest, EndTheRunAndTheNextRunSucceeds) {
  const BadLabelCase &tc = GetParam();
  IRProgram P;
  auto *probs = P.var("P", ElemKind::FloatTy, {2, 3});
  auto *labels = P.var("labels", ElemKind::Int64ITy, {2});
  // The instruction's output takes the shape of the probabilities for the gradient and a single
  // element for the loss.
  auto *out = P.var("out", ElemKind::FloatTy, tc.gradient ? std::vector<dim_t>{2, 3}
                                                          : std::vector<dim_t>{1});
  if (tc.gradient) {
    auto *ceGrad = P.var("CEGrad", ElemKind::FloatTy, {1});
    auto *lgrad = P.var("Labelsgrad", ElemKind::Int64ITy, {2});
    P.builder().createCrossEntropyLossGradInst("ce", ceGrad, probs, labels,
                                               out, lgrad);
  } else {
    P.builder().createCrossEntropyLossInst("ce", probs, labels, out);
  }
  fill(P.handle<float>(probs), [] { return 0.25f; });
  Handle<int64_t> L = P.handle<int64_t>(labels);
  // Row 0 is valid, so the message must name row 1, which shows that the rows are checked one by
  // one and reported by their own index.
  L.raw(0) = 2;
  L.raw(1) = tc.label;
  // runError returns the message as a string, empty after a successful run, so a bad label ends
  // the run and not the process.
  const std::string err = P.runError();
  EXPECT_NE(err.find("label " + std::to_string(tc.label) +
                     " of row 1 is outside [0, 3)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Instruction ce"), std::string::npos) << err;
  // Repairs the label and runs the same program object again: a failed run must not leave it
  // unusable.
  L.raw(1) = 0;
  TARQ_EXPECT_RUNS(P);
  if (tc.gradient) {
    // -1 / 0.25 at row 1, class 0, the label just set.
    EXPECT_EQ(P.handle<float>(out).at({1, 0}), -4.0f);
  } else {
    // Follows the kernel's rounding: the first row's loss is rounded to float, the second is added
    // in double, and the sum, about 2.7726, is rounded to float again.
    EXPECT_EQ(P.handle<float>(out).raw(0),
              float(double(float(-std::log(0.25))) - std::log(0.25)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadLabelsTest,
                         ::testing::ValuesIn(badLabelCases),
                         [](const auto &info) { return info.param.name; });

TEST(NormalizationErrors, KindsWithoutAKernelEndTheRun) {
  IRProgram P;
  auto *src = P.var("src", ElemKind::Int8QTy, {4}, 1.0f, 0);
  auto *dest = P.var("dest", ElemKind::Int8QTy, {4}, 1.0f, 0);
  // Building the instruction on i8 operands succeeds; the missing kernel is reported when the
  // program runs, as an error that names the operation and the element kind.
  P.builder().createSigmoidInst("sigmoid", dest, src);
  EXPECT_NE(P.runError().find("sigmoid of i8 elements is not supported"),
            std::string::npos);
}

} // namespace
