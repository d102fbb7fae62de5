// Graphs whose folds would scale constants out of range, run through each
// backend's whole pipeline and compared with the unfused arithmetic written
// out in the test: a convolution with a per-channel Mul or Div after it, a
// convolution with a normalization after it, and a layer normalization with
// a Mul after it. Folded, a tap or a scale times a huge factor overflows and
// meets the zeros of the input as NaN, or turns finite results infinite;
// unfused, every finite result stays finite. The CPU runs at both vector
// widths (512-bit only on hosts with AVX-512).

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace tarq;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

struct FoldCase {
  const char *name;
  /// The input's dimensions and values.
  std::vector<dim_t> dims;
  std::vector<float> x;
  /// Builds the function over the input and returns the saved value.
  std::function<NodeValue(Function &F, Module &M, Placeholder *x)> build;
  /// The unfused result at every element.
  std::function<std::vector<float>(const std::vector<float> &x)> expected;
  /// Allowed relative difference of finite results; infinities must match.
  double tolerance;
};

void PrintTo(const FoldCase &c, std::ostream *os) { *os << c.name; }

Constant *floats(Module &M, llvm::ArrayRef<dim_t> dims,
                 std::function<float(size_t)> f, const char *name) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getPayloadMutable().getHandle<float>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = f(i);
  }
  return C;
}

/// A 1x1 convolution of the one channel of \p x into one channel per tap.
ConvolutionNode *conv1x1(Function &F, Module &M, Placeholder *x,
                         std::vector<float> taps, std::vector<float> bias) {
  const dim_t outC = taps.size();
  llvm::ArrayRef<dim_t> d = x->getOutput().dims();
  return F.createConv(
      "conv", x, floats(M, {outC, 1, 1, 1}, [=](size_t i) { return taps[i]; }, "w"),
      floats(M, {outC}, [=](size_t i) { return bias[i]; }, "b"),
      M.uniqueType(ElemKind::FloatTy, {d[0], d[1], d[2], outC}), {1, 1}, {1, 1},
      {0, 0, 0, 0}, 1, {1, 1}, NHWC);
}

/// The convolution's value at pixel p, channel c: x[p] * taps[c] + bias[c],
/// in float.
float convAt(const std::vector<float> &x, size_t p, const std::vector<float> &taps,
             const std::vector<float> &bias, size_t c) {
  return x[p] * taps[c] + bias[c];
}

const std::vector<float> kTaps = {8, -9, 10, 12};
const std::vector<float> kBias = {0, 0, 0.5f, 0};
/// Zero, small, negative and large pixels: multiples of 2^-7, so the
/// convolution is exact in any order.
const std::vector<float> kPixels = {0, 0.0078125f, -0.25f, 4};

/// Per channel c of a [1, 2, 2, 4] convolution: conv op k[c].
FoldCase channelCase(const char *name, bool divide, std::vector<float> k) {
  return {name,
          {1, 2, 2, 1},
          kPixels,
          [=](Function &F, Module &M, Placeholder *x) {
            auto *conv = conv1x1(F, M, x, kTaps, kBias);
            Constant *K = floats(M, {1, 2, 2, 4},
                                 [=](size_t i) { return k[i % 4]; }, "k");
            return divide ? F.createDiv("div", conv, K)->getResult()
                          : F.createMul("mul", conv, K)->getResult();
          },
          [=](const std::vector<float> &x) {
            std::vector<float> y;
            for (size_t p = 0; p < 4; ++p) {
              for (size_t c = 0; c < 4; ++c) {
                const float v = convAt(x, p, kTaps, kBias, c);
                y.push_back(divide ? v / k[c] : v * k[c]);
              }
            }
            return y;
          },
          0.0};
}

/// LayerNormalization over rows of 16 of [4, 8, 16], then a Mul by a [16]
/// constant. Every row alternates +a and -a (a a power of two), so its
/// normalized values are +-a / sqrt(a^2 + epsilon), both signs in every
/// channel. Channel j has scale, bias and factor of pattern j % 4: the
/// factors +-inf and +-3e38 times a scale or bias overflow, while
/// (n * scale + bias) * factor is an infinity of a definite sign or finite.
FoldCase layerNormCase() {
  static const float scale[4] = {1, 1, 2, 0.5f};
  static const float bias[4] = {0.5f, 0.25f, -1.9f, 0.1f};
  static const float factor[4] = {inf, -inf, 3e38f, -3e38f};
  const float epsilon = 1e-5f;
  std::vector<float> x;
  for (size_t r = 0; r < 32; ++r) {
    const float a = std::ldexp(1.0f, int(r % 4) - 1);
    for (size_t j = 0; j < 16; ++j) {
      x.push_back((j + r) % 2 ? -a : a);
    }
  }
  return {"LayerNormTimesInfiniteAndHugeFactors",
          {4, 8, 16},
          x,
          [=](Function &F, Module &M, Placeholder *in) {
            auto pattern = [](const float *v) {
              return [v](size_t j) { return v[j % 4]; };
            };
            auto *ln = F.createLayerNormalization(
                "ln", in->getOutput().getType(), in,
                floats(M, {16}, pattern(scale), "gamma"),
                floats(M, {16}, pattern(bias), "beta"), epsilon);
            auto *r = F.createBroadcast(
                "bc", floats(M, {16}, pattern(factor), "r"), {4, 8, 16}, 2);
            return F.createMul("mul", ln, r)->getResult();
          },
          [=](const std::vector<float> &v) {
            std::vector<float> y;
            for (size_t r = 0; r < 32; ++r) {
              double mean = 0, var = 0;
              for (size_t j = 0; j < 16; ++j) {
                mean += v[r * 16 + j] / 16.0;
              }
              for (size_t j = 0; j < 16; ++j) {
                const double d = v[r * 16 + j] - mean;
                var += d * d / 16.0;
              }
              for (size_t j = 0; j < 16; ++j) {
                const float n =
                    float((v[r * 16 + j] - mean) / std::sqrt(var + epsilon));
                y.push_back((n * scale[j % 4] + bias[j % 4]) * factor[j % 4]);
              }
            }
            return y;
          },
          // The normalized values differ by some ulps between the kernels.
          1e-4};
}

const FoldCase foldCases[] = {
    channelCase("ConvTimesAFactorBeyondTheTaps", false, {1e38f, 1, 2, 3}),
    channelCase("ConvOverADivisorBeyondTheTaps", true, {2e-38f, 1, 2, 3}),
    {"LargeTapTimesLargeFactor",
     {1, 2, 2, 1},
     {1e-20f, 0, -1e-20f, 1},
     [](Function &F, Module &M, Placeholder *x) {
       auto *conv = conv1x1(F, M, x, {1e30f}, {0});
       return F.createMul("mul", conv, floats(M, {1, 2, 2, 1},
                                              [](size_t) { return 1e10f; }, "k"))
           ->getResult();
     },
     [](const std::vector<float> &x) {
       std::vector<float> y;
       for (size_t p = 0; p < 4; ++p) {
         y.push_back(convAt(x, p, {1e30f}, {0}, 0) * 1e10f);
       }
       return y;
     },
     1e-6},
    {"BatchNormBeyondTheTaps",
     {1, 2, 2, 1},
     {0, 0.25f, -0.5f, 1},
     [](Function &F, Module &M, Placeholder *x) {
       auto *conv = conv1x1(F, M, x, {2}, {0});
       auto one = [](float v) { return [v](size_t) { return v; }; };
       return F
           .createBatchNormalization(
               "bn", conv->getResult().getType(), conv,
               floats(M, {1}, one(0), "beta"), floats(M, {1}, one(3e38f), "scale"),
               floats(M, {1}, one(0), "mean"), floats(M, {1}, one(1), "var"), 3,
               0.0f, 0.9f)
           ->getResult();
     },
     [](const std::vector<float> &x) {
       std::vector<float> y;
       for (size_t p = 0; p < 4; ++p) {
         y.push_back((convAt(x, p, {2}, {0}, 0) - 0.0f) / std::sqrt(1.0f) *
                         3e38f +
                     0.0f);
       }
       return y;
     },
     1e-6},
    layerNormCase(),
};

class FoldedConstants
    : public ::testing::TestWithParam<std::tuple<FoldCase, const char *>> {};

TEST_P(FoldedConstants, KeepTheUnfusedResults) {
  const FoldCase &c = std::get<0>(GetParam());
  std::string backend = std::get<1>(GetParam());
  std::unique_ptr<llvm_test::ScopedOption> target, cpu;
  if (backend == "CPU512") {
    if (!test::hostRunsX86_64V4()) {
      GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this "
                      "host lacks";
    }
    target = std::make_unique<llvm_test::ScopedOption>("target",
                                                       "x86_64-pc-linux-gnu");
    cpu = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
    backend = "CPU";
  }
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, c.dims, "x", false);
  SaveNode *save = F->createSave("out", c.build(*F, M, x));
  ASSERT_TRUE(F->verify());

  PlaceholderBindings inputs;
  auto X = inputs.allocate(x)->getHandle<float>();
  ASSERT_EQ(X.size(), c.x.size());
  for (size_t i = 0; i < c.x.size(); ++i) {
    X.raw(i) = c.x[i];
  }
  // In place: a copy of the function would share the constants, which the
  // layer-normalization fold then leaves alone.
  llvm_test::BackendOutcome run = llvm_test::runOnBackend(
      backend.c_str(), F, inputs, {save->getPlaceholder()}, /*inPlace=*/true);
  ASSERT_EQ(run.error, "");
  auto got = run.outputs[0].getHandle<float>();
  const std::vector<float> want = c.expected(c.x);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const float g = got.raw(i), w = want[i];
    ASSERT_FALSE(std::isnan(w)) << "element " << i << " of the reference";
    if (std::isinf(w)) {
      EXPECT_EQ(g, w) << "element " << i;
    } else {
      EXPECT_LE(std::fabs(double(g) - double(w)), c.tolerance * std::fabs(w))
          << "element " << i << ": " << g << ", unfused " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, FoldedConstants,
    ::testing::Combine(::testing::ValuesIn(foldCases),
                       ::testing::Values("Interpreter", "CPU", "CPU512")),
    [](const ::testing::TestParamInfo<std::tuple<FoldCase, const char *>> &i) {
      return std::string(std::get<0>(i.param).name) + "On" +
             std::get<1>(i.param);
    });

} // namespace
