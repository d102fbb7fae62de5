// The lowered form computes what the node computes: each graph is run as it
// is and after lowering, on the same inputs, by a backend that runs graphs.
// Without such a backend linked in (registered as "Interpreter") the cases
// are skipped. The normalizations are also run on each backend against a
// float64 computation of their own.

#include "CompilePipelineTestUtils.h"
#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace tarq;

namespace {

struct NumbersCase {
  const char *name;
  /// Builds the graph; every result it saves is compared.
  std::function<void(Function &F, Module &M)> build;
  float tolerance;
};

Placeholder *in(Module &M, llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
  return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
}

class LoweredNumbers : public ::testing::TestWithParam<NumbersCase> {};

TEST_P(LoweredNumbers, MatchTheNodeBeforeLowering) {
  FunctionRunner run = runnerOnBackend("Interpreter");
  if (!run) {
    GTEST_SKIP() << "no backend that runs graphs is linked in";
  }
  const NumbersCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("original");
  c.build(*F, M);
  Function *G = F->clone("lowered");
  CompilationContext cctx;
  lower(G, cctx);

  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    if (T->getElementType() == ElemKind::FloatTy) {
      T->getHandle<float>().randomize(-2.0f, 2.0f, M.getPRNG());
    }
  }
  PlaceholderBindings loweredBindings = bindings.clone();
  ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
  ASSERT_FALSE(ERR_TO_BOOL(run(G, loweredBindings)));
  for (const Node &N : F->getNodes()) {
    if (auto *save = llvm::dyn_cast<SaveNode>(&N)) {
      Placeholder *out = save->getPlaceholder();
      EXPECT_TRUE(bindings.get(out)->isEqual(*loweredBindings.get(out),
                                             c.tolerance))
          << out->getName().str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LoweredNumbers,
    ::testing::Values(
        NumbersCase{"BatchNormalization",
                    [](Function &F, Module &M) {
                      NodeValue x = in(M, "x", {2, 3, 3, 4});
                      F.createSave("out",
                                   F.createBatchNormalization(
                                       "bn", x.getType(), x, in(M, "b", {4}),
                                       in(M, "s", {4}), in(M, "m", {4}),
                                       F.createSplat("v",
                                                     M.uniqueType(
                                                         ElemKind::FloatTy,
                                                         {4}),
                                                     0.5f),
                                       3, 1e-5f, 0.9f));
                    },
                    1e-5f},
        NumbersCase{"LayerNormalization",
                    [](Function &F, Module &M) {
                      NodeValue x = in(M, "x", {3, 8});
                      F.createSave("out", F.createLayerNormalization(
                                              "ln", x.getType(), x,
                                              in(M, "s", {8}), in(M, "b", {8}),
                                              1e-5f));
                    },
                    1e-4f},
        NumbersCase{"Gemm",
                    [](Function &F, Module &M) {
                      F.createSave("out", F.createGemm("gemm", in(M, "a", {3, 2}),
                                                       in(M, "b", {4, 3}),
                                                       in(M, "c", {2, 4}), 0.5f,
                                                       2.0f, true, true));
                    },
                    1e-5f},
        NumbersCase{"BatchMatMul",
                    [](Function &F, Module &M) {
                      F.createSave("out",
                                   F.createBatchMatMul("bmm", in(M, "l", {3, 2, 4}),
                                                       in(M, "r", {3, 4, 5})));
                    },
                    1e-5f},
        NumbersCase{"Gelu",
                    [](Function &F, Module &M) {
                      F.createSave("out", F.createGELU("gelu", in(M, "x", {16})));
                    },
                    1e-5f},
        NumbersCase{"LogSoftMax",
                    [](Function &F, Module &M) {
                      auto *s = M.createPlaceholder(ElemKind::Int64ITy, {3, 1},
                                                    "s", false);
                      F.createSave("out", F.createLogSoftMax(
                                              "lsm", in(M, "x", {3, 7}), s));
                    },
                    1e-5f},
        NumbersCase{"Convolution3D",
                    [](Function &F, Module &M) {
                      F.createSave(
                          "out",
                          F.createConv3D(
                              "conv", in(M, "x", {1, 4, 3, 3, 2}),
                              in(M, "w", {2, 3, 3, 3, 2}), in(M, "b", {2}),
                              M.uniqueType(ElemKind::FloatTy, {1, 4, 3, 3, 2}),
                              {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, 1));
                    },
                    1e-4f}),
    [](const ::testing::TestParamInfo<NumbersCase> &info) {
      return std::string(info.param.name);
    });

/// One operator, lowered and optimized by a backend's pipeline, against its
/// definition computed in the test: non-finite and extreme inputs included,
/// where a fold of the lowered form would drop a NaN or overflow.
struct DefinitionCase {
  const char *name;
  /// Builds the function over the input "x" (of \p x's type) and returns
  /// the saved result.
  std::function<NodeValue(Function &F, Module &M, Placeholder *x)> build;
  /// The input: its type (float unless quantized) and its real values.
  std::function<TypeRef(Module &M)> inputType;
  std::vector<float> x;
  /// The result at every element, from the operator's definition.
  std::function<std::vector<double>(const std::vector<float> &x)> expected;
  /// Allowed difference; NaN must meet NaN, and with 0 the sign of zero
  /// counts too.
  double tolerance;
  std::vector<const char *> backends;
};

/// A case on one of its backends.
struct DefinitionRun {
  const DefinitionCase *c;
  const char *backend;
};

void PrintTo(const DefinitionRun &r, std::ostream *os) {
  *os << r.c->name << " on " << r.backend;
}

/// The real values of a float, index32 or int8-quantized tensor.
std::vector<double> realValuesOf(const Tensor &T) {
  std::vector<double> v;
  if (T.getElementType() == ElemKind::FloatTy) {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      v.push_back(H.raw(i));
    }
  } else if (T.getElementType() == ElemKind::Int32ITy) {
    auto H = T.getHandle<int32_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      v.push_back(H.raw(i));
    }
  } else {
    auto H = T.getHandle<int8_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      v.push_back((double(H.raw(i)) - T.getType().getOffset()) *
                  T.getType().getScale());
    }
  }
  return v;
}

class LoweredDefinitions : public ::testing::TestWithParam<DefinitionRun> {};

TEST_P(LoweredDefinitions, MatchTheOperator) {
  const DefinitionCase &c = *GetParam().c;
  std::string backendName = GetParam().backend;
  // "CPU512": the CPU backend building code for 512-bit vectors.
  std::unique_ptr<llvm_test::ScopedOption> target, cpu;
  if (backendName == "CPU512") {
    if (!test::hostRunsX86_64V4()) {
      GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this "
                      "host lacks";
    }
    target = std::make_unique<llvm_test::ScopedOption>("target",
                                                       "x86_64-pc-linux-gnu");
    cpu = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
    backendName = "CPU";
  }
  FunctionRunner run = runnerOnBackend(backendName);
  if (!run) {
    GTEST_SKIP() << "the backend " << backendName << " is not linked in";
  }
  Module M;
  Function *F = M.createFunction("main");
  TypeRef xTy = c.inputType(M);
  Placeholder *x = M.createPlaceholder(xTy, "x", false);
  SaveNode *save = F->createSave("out", c.build(*F, M, x));

  PlaceholderBindings bindings;
  Tensor *X = bindings.allocate(x);
  ASSERT_EQ(X->size(), c.x.size());
  for (size_t i = 0; i < c.x.size(); ++i) {
    if (xTy->isQuantizedType()) {
      X->getHandle<int8_t>().raw(i) = int8_t(
          std::nearbyint(c.x[i] / xTy->getScale()) + xTy->getOffset());
    } else {
      X->getHandle<float>().raw(i) = c.x[i];
    }
  }
  bindings.allocate(save->getPlaceholder());
  ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
  const std::vector<double> got =
      realValuesOf(*bindings.get(save->getPlaceholder()));
  const std::vector<double> want = c.expected(c.x);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    if (std::isnan(want[i]) || std::isnan(got[i])) {
      EXPECT_TRUE(std::isnan(want[i]) && std::isnan(got[i]))
          << got[i] << " where the operator gives " << want[i];
    } else if (c.tolerance == 0.0) {
      EXPECT_EQ(got[i], want[i]);
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i]))
          << "the sign of " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], c.tolerance);
    }
  }
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TypeRef floats(Module &M, llvm::ArrayRef<dim_t> dims) {
  return M.uniqueType(ElemKind::FloatTy, dims);
}

/// ONNX's HardSwish, x * max(0, min(1, alpha * x + beta)) with alpha the
/// float 1/6 and beta 0.5, in float (which ONNX Runtime gives bit for bit).
double hardSwish(float x) {
  const float alpha = 1.0f / 6.0f;
  const float t = alpha * x + 0.5f;
  const float f = std::isnan(t) ? t : std::max(0.0f, std::min(1.0f, t));
  return x * f;
}

/// The mean of the i8 values of \p x (scale 0.1, offset 0) over rows of
/// \p n, rounded onto the result's grid of the same scale.
std::vector<double> rowMeans(const std::vector<float> &x, size_t n) {
  std::vector<double> means;
  for (size_t r = 0; r < x.size() / n; ++r) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += std::nearbyint(x[r * n + i] / 0.1) * 0.1;
    }
    means.push_back(std::nearbyint(sum / double(n) / 0.1) * 0.1);
  }
  return means;
}

const DefinitionCase definitionCases[] = {
    {"QuantizedMeanOfSixteenEqualValues",
     [](Function &F, Module &M, Placeholder *x) {
       return F.createBatchedReduceMean(
                   "mean", M.uniqueType(ElemKind::Int8QTy, {2}, 0.1f, 0), x,
                   {1})
           ->getResult();
     },
     [](Module &M) { return M.uniqueType(ElemKind::Int8QTy, {2, 16}, 0.1f, 0); },
     [] {
       std::vector<float> v(32, 1.7f);
       for (size_t i = 16; i < 32; ++i) {
         v[i] = i % 2 ? -12.0f : 11.5f;
       }
       return v;
     }(),
     [](const std::vector<float> &x) { return rowMeans(x, 16); },
     // One step of the result, and half a step for the rounding of the sum.
     0.151, {"Interpreter", "CPU"}},
    {"QuantizedMeanOverTwoAxes",
     [](Function &F, Module &M, Placeholder *x) {
       return F.createBatchedReduceMean(
                   "mean", M.uniqueType(ElemKind::Int8QTy, {2}, 0.1f, 0), x,
                   {1, 2})
           ->getResult();
     },
     [](Module &M) {
       return M.uniqueType(ElemKind::Int8QTy, {2, 4, 4}, 0.1f, 0);
     },
     [] {
       std::vector<float> v(32);
       for (size_t i = 0; i < 32; ++i) {
         v[i] = i < 16 ? 9.0f + 0.3f * float(i % 5) : -10.0f + float(i % 3);
       }
       return v;
     }(),
     [](const std::vector<float> &x) { return rowMeans(x, 16); },
     // One step of the result, and half a step for each partial sum.
     0.201, {"Interpreter", "CPU"}},
    {"GemmOfAlphaZeroKeepsNaN",
     [](Function &F, Module &M, Placeholder *x) {
       auto *b = M.createConstant(ElemKind::FloatTy, {2, 2}, "b");
       auto *c = M.createConstant(ElemKind::FloatTy, {3, 2}, "c");
       for (size_t i = 0; i < 6; ++i) {
         if (i < 4) {
           b->getPayloadMutable().getHandle<float>().raw(i) = float(i + 1);
         }
         c->getPayloadMutable().getHandle<float>().raw(i) = float(i + 1);
       }
       return F.createGemm("gemm", x, b, c, 0.0f, 1.0f, false, false)
           ->getResult();
     },
     [](Module &M) { return floats(M, {3, 2}); },
     {1.0f, 2.0f, nan, 1.0f, inf, 0.0f},
     [](const std::vector<float> &x) {
       const double b[2][2] = {{1, 2}, {3, 4}};
       std::vector<double> y;
       for (size_t r = 0; r < 3; ++r) {
         for (size_t col = 0; col < 2; ++col) {
           double ab = 0;
           for (size_t k = 0; k < 2; ++k) {
             ab += double(x[r * 2 + k]) * b[k][col];
           }
           y.push_back(0.0 * ab + double(r * 2 + col + 1));
         }
       }
       return y;
     },
     0.0, {"Interpreter", "CPU"}},
    {"LeakyReluOfAlphaZeroKeepsNaN",
     [](Function &F, Module &, Placeholder *x) {
       return F.createLeakyRELU("leaky", x, 0.0f)->getResult();
     },
     [](Module &M) { return floats(M, {6}); },
     {nan, -inf, -1.0f, -0.0f, 0.0f, 2.0f},
     [](const std::vector<float> &x) {
       std::vector<double> y;
       for (float v : x) {
         y.push_back(v < 0.0f ? 0.0f * v : v);
       }
       return y;
     },
     0.0, {"Interpreter", "CPU"}},
    {"HardSwishOfExtremeValues",
     [](Function &F, Module &, Placeholder *x) {
       return F.createHardSwish("hs", x)->getResult();
     },
     [](Module &M) { return floats(M, {12}); },
     {3e38f, -3e38f, 1e38f, 3.4e38f, inf, -inf, nan, -3.0f, 3.0f, -2.9f,
      0.5f, -0.0f},
     [](const std::vector<float> &x) {
       std::vector<double> y;
       for (float v : x) {
         y.push_back(hardSwish(v));
       }
       return y;
     },
     0.0, {"Interpreter"}},
};

/// Bucketize's definition: the number of \p boundaries strictly below \p x
/// (none is below NaN).
double bucketOf(float x, llvm::ArrayRef<float> boundaries) {
  double n = 0;
  for (float b : boundaries) {
    n += b < x ? 1 : 0;
  }
  return n;
}

DefinitionCase bucketizeCase(const char *name, std::vector<float> boundaries,
                             std::vector<float> x) {
  const dim_t n = dim_t(x.size());
  return {name,
          [boundaries](Function &F, Module &, Placeholder *in) {
            return F.createBucketizeNode("bucket", in, boundaries)->getResult();
          },
          [n](Module &M) { return floats(M, {n}); },
          x,
          [boundaries](const std::vector<float> &values) {
            std::vector<double> y;
            for (float v : values) {
              y.push_back(bucketOf(v, boundaries));
            }
            return y;
          },
          0.0,
          {"Interpreter", "CPU", "CPU512"}};
}

// Bucketize runs whole on the interpreter and lowered on the CPU.
const DefinitionCase bucketizeCases[] = {
    bucketizeCase("BucketizeOfValuesOnTheBoundaries", {1, 3, 5},
                  {0, 1, 2, 3, 4, 5, 6, -inf, inf, nan, -nan}),
    bucketizeCase("BucketizeOfSignedZeros", {0},
                  {-0.0f, 0.0f, std::numeric_limits<float>::min(),
                   -std::numeric_limits<float>::min(), nan}),
    bucketizeCase("BucketizeOfEqualBoundaries", {1, 1, 2},
                  {1, 1.5f, 2, 3, 0.5f}),
};

/// The statistics of an int8 batch normalization, one entry per channel.
struct ChannelStats {
  std::vector<float> scale, bias, mean, var;
};

/// BatchNormalization of an int8 input of \p dims (channel \p channel,
/// scale \p inScale and offset \p inOffset) into an int8 result of scale
/// \p outScale and offset \p outOffset, against a float64 computation
/// rounded onto the result's grid.
DefinitionCase int8BatchNormCase(const char *name, std::vector<dim_t> dims,
                                 unsigned channel, ChannelStats stats,
                                 float inScale, int32_t inOffset,
                                 float outScale, int32_t outOffset,
                                 std::vector<float> x) {
  constexpr float epsilon = 1e-5f;
  auto constant = [](Module &M, const char *what,
                     const std::vector<float> &values) {
    Constant *C =
        M.createConstant(ElemKind::FloatTy, {dim_t(values.size())}, what);
    auto H = C->getPayloadMutable().getHandle<float>();
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    return C;
  };
  // The product of the dimensions after the channel: how far one channel's
  // run of elements goes.
  size_t inner = 1;
  for (size_t d = channel + 1; d < dims.size(); ++d) {
    inner *= dims[d];
  }
  const size_t channels = dims[channel];
  return {
      name,
      [=](Function &F, Module &M, Placeholder *in) {
        TypeRef outTy =
            M.uniqueType(ElemKind::Int8QTy, dims, outScale, outOffset);
        return F
            .createBatchNormalization(
                "bn", outTy, in, constant(M, "bias", stats.bias),
                constant(M, "scale", stats.scale),
                constant(M, "mean", stats.mean),
                constant(M, "var", stats.var), channel, epsilon, 0.9f)
            ->getResult();
      },
      [=](Module &M) {
        return M.uniqueType(ElemKind::Int8QTy, dims, inScale, inOffset);
      },
      x,
      [=](const std::vector<float> &values) {
        std::vector<double> y;
        for (size_t i = 0; i < values.size(); ++i) {
          const size_t c = (i / inner) % channels;
          const double q = std::nearbyint(values[i] / inScale) + inOffset;
          const double real = (q - inOffset) * double(inScale);
          const double norm =
              (real - stats.mean[c]) * stats.scale[c] /
                  std::sqrt(double(stats.var[c]) + double(epsilon)) +
              stats.bias[c];
          const double code = std::min(
              127.0, std::max(-128.0, std::nearbyint(norm / outScale) +
                                          outOffset));
          y.push_back((code - outOffset) * double(outScale));
        }
        return y;
      },
      // One step of the result: a value near a tie may round either way.
      double(outScale) * 1.0001,
      {"Interpreter", "CPU", "CPU512"}};
}

// The interpreter runs an int8 batch normalization whole; the CPU backend
// lowers it.
const DefinitionCase batchNormCases[] = {
    int8BatchNormCase("Int8BatchNormalizationHalvesEachChannel",
                      {1, 8, 1, 1}, 1,
                      {std::vector<float>(8, 0.5f), std::vector<float>(8, 0.0f),
                       std::vector<float>(8, 0.0f),
                       std::vector<float>(8, 1.0f)},
                      0.1f, 0, 0.1f, 0,
                      {-12.8f, -6.4f, -1.5f, -0.1f, 0.0f, 0.3f, 5.1f, 12.7f}),
    int8BatchNormCase(
        "Int8BatchNormalizationWithStatisticsPerChannel", {2, 3, 2, 2}, 1,
        {{2.0f, -0.75f, 1.25f}, {0.5f, -1.0f, 0.0f}, {0.3f, -2.0f, 1.0f},
         {4.0f, 0.25f, 1.5f}},
        0.05f, -7, 0.04f, 9,
        [] {
          std::vector<float> v(24);
          for (size_t i = 0; i < v.size(); ++i) {
            v[i] = -3.1f + 0.27f * float(i);
          }
          return v;
        }()),
    int8BatchNormCase("Int8BatchNormalizationOfTheLastDimensionSaturates",
                      {3, 2}, 1,
                      {{30.0f, 1.0f}, {0.0f, 0.0f}, {0.0f, 0.0f},
                       {1.0f, 1.0f}},
                      0.1f, 0, 0.1f, 0, {-1.0f, 2.0f, 0.5f, -0.5f, 0.05f, 1.0f}),
};

std::vector<DefinitionRun> definitionRuns() {
  std::vector<DefinitionRun> runs;
  for (llvm::ArrayRef<DefinitionCase> table :
       {llvm::makeArrayRef(definitionCases), llvm::makeArrayRef(bucketizeCases),
        llvm::makeArrayRef(batchNormCases)}) {
    for (const DefinitionCase &c : table) {
      for (const char *backend : c.backends) {
        runs.push_back({&c, backend});
      }
    }
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Operators, LoweredDefinitions, ::testing::ValuesIn(definitionRuns()),
    [](const ::testing::TestParamInfo<DefinitionRun> &info) {
      return std::string(info.param.c->name) + "On" + info.param.backend;
    });

/// Each result of an LSTM unit holds the state its name gives, computed by a
/// loop over the gate rule: with i, f, g, o the column blocks of the gate
/// sums, newC = sigmoid(f) C + sigmoid(i) tanh(g) and newH = sigmoid(o)
/// tanh(newC).
TEST(LSTMUnitNumbers, EachResultHoldsTheStateItIsNamedFor) {
  FunctionRunner run = runnerOnBackend("Interpreter");
  if (!run) {
    GTEST_SKIP() << "no backend that runs graphs is linked in";
  }
  constexpr dim_t batch = 2, hidden = 3;
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *gates = in(M, "gates", {batch, 4 * hidden});
  Placeholder *cell = in(M, "cell", {batch, hidden});
  LSTMUnitNode *unit = F->createLSTMUnit("unit", gates, cell);
  std::vector<SaveNode *> saves;
  for (unsigned r = 0; r < unit->getNumResults(); ++r) {
    saves.push_back(
        F->createSave(unit->getOutputName(r), unit->getNthResult(r)));
  }
  PlaceholderBindings bindings;
  auto G = bindings.allocate(gates)->getHandle<float>();
  auto C = bindings.allocate(cell)->getHandle<float>();
  G.randomize(-3.0f, 3.0f, M.getPRNG());
  C.randomize(-2.0f, 2.0f, M.getPRNG());
  for (SaveNode *save : saves) {
    bindings.allocate(save->getPlaceholder());
  }

  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::map<std::string, std::vector<double>> expected;
  for (dim_t b = 0; b < batch; ++b) {
    for (dim_t k = 0; k < hidden; ++k) {
      auto gate = [&](dim_t block) {
        return double(G.at({b, block * hidden + k}));
      };
      const double newC = sigmoid(gate(1)) * C.at({b, k}) +
                          sigmoid(gate(0)) * std::tanh(gate(2));
      expected["newC"].push_back(newC);
      expected["newH"].push_back(sigmoid(gate(3)) * std::tanh(newC));
    }
  }

  ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
  ASSERT_EQ(saves.size(), expected.size());
  for (SaveNode *save : saves) {
    const std::string name = save->getPlaceholder()->getName().str();
    SCOPED_TRACE(name);
    ASSERT_EQ(expected.count(name), 1u);
    auto got = bindings.get(save->getPlaceholder())->getHandle<float>();
    ASSERT_EQ(got.size(), expected[name].size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The interpreter's float sigmoid and tanh against a double loop.
      EXPECT_NEAR(got.raw(i), expected[name][i], 1e-6) << "element " << i;
    }
  }
}

/// A normalization over values far from zero. The variance taken as
/// E[x^2] - E[x]^2 cancels to noise in float there; from the deviations
/// from the mean it keeps the precision of the centred values.
struct OffsetCase {
  const char *name;
  /// LayerNormalization over the last dimension, or else
  /// InstanceNormalization with the channel at dimension 1.
  bool layer;
  std::vector<dim_t> dims;
  /// Added to inputs drawn from U(-1, 1).
  float offset;
  /// Against the float64 reference; outputs span about [-2.6, 2.6]. The
  /// float mean of n = 64 values near the offset is off by up to about
  /// sqrt(n) units of the offset's last place (6e-6 at 100), which the
  /// division by the deviation (about 0.58) and gamma (up to 1.5) enlarge:
  /// about 1e-4 at 100 and 1e-3 at 1000, with a margin of five.
  double tolerance;
};

void PrintTo(const OffsetCase &c, std::ostream *os) { *os << c.name; }

class OffsetNormalization
    : public ::testing::TestWithParam<std::tuple<OffsetCase, const char *>> {};

TEST_P(OffsetNormalization, MatchesAFloat64Reference) {
  const OffsetCase &c = std::get<0>(GetParam());
  const char *backendName = std::get<1>(GetParam());
  FunctionRunner run = runnerOnBackend(backendName);
  if (!run) {
    GTEST_SKIP() << "the backend " << backendName << " is not linked in";
  }
  Module M;
  Function *F = M.createFunction("main");
  const dim_t channels = c.layer ? c.dims.back() : c.dims[1];
  Placeholder *x = in(M, "x", c.dims);
  Placeholder *gamma = in(M, "gamma", {channels});
  Placeholder *beta = in(M, "beta", {channels});
  const float epsilon = 1e-5f;
  Node *norm =
      c.layer ? static_cast<Node *>(F->createLayerNormalization(
                    "norm", x->getOutput().getType(), x, gamma, beta, epsilon))
              : F->createInstanceNormalization("norm", x, beta, gamma, 1,
                                               epsilon);
  SaveNode *save = F->createSave("out", norm->getNthResult(0));

  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<float>();
  auto G = bindings.allocate(gamma)->getHandle<float>();
  auto B = bindings.allocate(beta)->getHandle<float>();
  bindings.allocate(save->getPlaceholder());
  X.randomize(-1.0f, 1.0f, M.getPRNG());
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) += c.offset;
  }
  G.randomize(0.5f, 1.5f, M.getPRNG());
  B.randomize(-1.0f, 1.0f, M.getPRNG());

  // Element i belongs to group groupOf(i) and takes gamma and beta at
  // channelOf(i).
  const size_t total = X.size();
  const size_t inner = c.layer ? 1 : total / (c.dims[0] * channels);
  auto channelOf = [&](size_t i) { return (i / inner) % channels; };
  auto groupOf = [&](size_t i) {
    return c.layer ? i / channels : i / inner;
  };
  const size_t groups = c.layer ? total / channels : c.dims[0] * channels;
  std::vector<double> sum(groups, 0.0), sq(groups, 0.0), count(groups, 0.0);
  for (size_t i = 0; i < total; ++i) {
    sum[groupOf(i)] += X.raw(i);
    count[groupOf(i)] += 1;
  }
  for (size_t i = 0; i < total; ++i) {
    const double d = X.raw(i) - sum[groupOf(i)] / count[groupOf(i)];
    sq[groupOf(i)] += d * d;
  }

  std::vector<double> expected(total);
  for (size_t i = 0; i < total; ++i) {
    const size_t g = groupOf(i), ch = channelOf(i);
    const double mean = sum[g] / count[g];
    const double var = sq[g] / count[g];
    expected[i] =
        (X.raw(i) - mean) / std::sqrt(var + epsilon) * G.raw(ch) + B.raw(ch);
  }

  ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
  auto Y = bindings.get(save->getPlaceholder())->getHandle<float>();
  double maxError = 0;
  for (size_t i = 0; i < total; ++i) {
    maxError = std::max(maxError, std::abs(double(Y.raw(i)) - expected[i]));
  }
  EXPECT_LE(maxError, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, OffsetNormalization,
    ::testing::Combine(
        ::testing::Values(
            OffsetCase{"InstanceNormalizationOffset100", false, {2, 3, 8, 8},
                       100.0f, 5e-4},
            OffsetCase{"InstanceNormalizationOffset1000", false, {2, 3, 8, 8},
                       1000.0f, 5e-3},
            OffsetCase{"LayerNormalizationOffset100", true, {4, 5, 64}, 100.0f,
                       5e-4},
            OffsetCase{"LayerNormalizationOffset1000", true, {4, 5, 64},
                       1000.0f, 5e-3}),
        ::testing::Values("Interpreter", "CPU")),
    [](const ::testing::TestParamInfo<std::tuple<OffsetCase, const char *>>
           &info) {
      return std::string(std::get<0>(info.param).name) + "On" +
             std::get<1>(info.param);
    });

//===----------------------------------------------------------------------===//
// Composite nodes of float16 and bfloat16
//===----------------------------------------------------------------------===//

/// A composite node of a 16-bit kind over the given inputs, and the
/// definition of its result in double precision.
struct HalfLoweringCase {
  std::string name;
  ElemKind kind;
  /// Input columns: the node's inputs, each a vector of values.
  std::vector<std::vector<double>> inputs;
  std::function<NodeValue(Function &, llvm::ArrayRef<NodeValue>)> build;
  /// The result from the definition for element i of every input.
  std::function<double(llvm::ArrayRef<double>)> definition;
};

void PrintTo(const HalfLoweringCase &c, std::ostream *os) { *os << c.name; }

/// \p v rounded once to the 16-bit \p kind, and back.
double roundedTo(ElemKind kind, double v) {
  return kind == ElemKind::Float16Ty ? double(float(float16(float(v))))
                                     : double(float(bfloat16(float(v))));
}

/// sqrt(2 / pi), 0.044715 and 1 / 6 as the lowerings' floats hold them.
const double kGeluAlpha = double(0.7978845834732056f);
const double kGeluBeta = double(0.044714998453855515f);
const double kSixth = double(0.16666667163372040f);

// The lowered form of a 16-bit composite node is the same node in float,
// rounded once: each result is its definition rounded once to the kind.
// Rounded step by step in the kind, every case gave another value (Gelu of
// -4.97 gave -0 for -3e-7, floor(100.25 / 0.754) gave 133 for 132). The
// inputs lie away from the kind's rounding boundaries (checked against a
// float32 evaluation), so the comparison is exact.
std::vector<HalfLoweringCase> halfLoweringCases() {
  std::vector<HalfLoweringCase> c;
  using EK = ElemKind;
  for (EK k : {EK::Float16Ty, EK::BFloat16Ty}) {
    const bool f16 = k == EK::Float16Ty;
    auto name = [f16](const char *what) {
      return f16 ? std::string("Float16") + what
                 : std::string("BFloat16") + what;
    };
    auto add = [&](const char *what, std::vector<std::vector<double>> in,
                   decltype(HalfLoweringCase::build) build,
                   decltype(HalfLoweringCase::definition) def) {
      c.push_back(
          {name(what), k, std::move(in), std::move(build), std::move(def)});
    };
    add("Gelu",
        {f16 ? std::vector<double>{-4.96875, -2.80078125, -1.2197265625,
                                   3.369140625}
             : std::vector<double>{-4.71875, -3.03125, -1.546875, 2.3125}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          return F.createGELU("gelu", x[0])->getResult();
        },
        [](llvm::ArrayRef<double> v) {
          const double x = v[0];
          return 0.5 * x *
                 (1 + std::tanh(kGeluAlpha * (x + kGeluBeta * x * x * x)));
        });
    add("Swish",
        {f16 ? std::vector<double>{-8.9921875, -3.740234375, 1.5595703125,
                                   8.3125}
             : std::vector<double>{-9, -4.09375, 0.080078125, 6.21875}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          return F.createSwish("swish", x[0])->getResult();
        },
        [](llvm::ArrayRef<double> v) { return v[0] / (1 + std::exp(-v[0])); });
    add("HardSwish",
        {f16 ? std::vector<double>{-2.99609375, -1.8642578125, 0.300048828125,
                                   2.955078125}
             : std::vector<double>{-2.984375, -1.9140625, 0.07177734375,
                                   2.9375}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          return F.createHardSwish("hs", x[0])->getResult();
        },
        [](llvm::ArrayRef<double> v) {
          return v[0] * std::max(0.0, std::min(1.0, v[0] * kSixth + 0.5));
        });
    add("Logit",
        {f16 ? std::vector<double>{0.0189971923828125, 0.40087890625,
                                   0.5390625, 0.97705078125}
             : std::vector<double>{0.0269775390625, 0.384765625, 0.52734375,
                                   0.97265625}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          return F.createLogit("logit", x[0], 1e-6f)->getResult();
        },
        [](llvm::ArrayRef<double> v) { return std::log(v[0] / (1 - v[0])); });
    add("FloorDiv",
        {f16 ? std::vector<double>{100.25, 197.5, 255.5, 300}
             : std::vector<double>{100, 112, 152, 192},
         f16 ? std::vector<double>{0.75390625, 0.75390625, 0.75390625,
                                   0.5078125}
             : std::vector<double>{0.75390625, 0.75390625, 0.75390625,
                                   0.75390625}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          return F.createFloorDiv("fd", x[0], x[1], false)->getResult();
        },
        [](llvm::ArrayRef<double> v) { return std::floor(v[0] / v[1]); });
    // Lambda1 0.5 and lambda2 0.25 in every row of one column.
    add("BatchBoxCox",
        {f16 ? std::vector<double>{0.0999755859375, 5.58984375, 18.265625,
                                   24.65625}
             : std::vector<double>{0.10009765625, 5.59375, 17.625, 24.625}},
        [](Function &F, llvm::ArrayRef<NodeValue> x) {
          Module &M = *F.getParent();
          TypeRef lambdaTy = M.uniqueType(x[0].getElementType(), {1});
          NodeValue data = F.createReshape("rows", x[0], {4, 1});
          NodeValue box = F.createBatchBoxCox(
              "boxcox", data, F.createSplat("l1", lambdaTy, 0.5f),
              F.createSplat("l2", lambdaTy, 0.25f), 1e-6f);
          return F.createReshape("flat", box, {4})->getResult();
        },
        [](llvm::ArrayRef<double> v) {
          return (std::sqrt(v[0] + 0.25) - 1) / (0.5 + double(1e-6f));
        });
  }
  return c;
}

class HalfLowerings : public ::testing::TestWithParam<HalfLoweringCase> {};

TEST_P(HalfLowerings, RoundEachResultOnce) {
  FunctionRunner run = runnerOnBackend("Interpreter");
  if (!run) {
    GTEST_SKIP() << "no backend that runs graphs is linked in";
  }
  const HalfLoweringCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  std::vector<NodeValue> inputs;
  std::vector<Placeholder *> placeholders;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    placeholders.push_back(M.createPlaceholder(
        c.kind, {dim_t(c.inputs[i].size())}, "in" + std::to_string(i),
        false));
    inputs.push_back(placeholders.back()->getOutput());
  }
  SaveNode *save = F->createSave("out", c.build(*F, inputs));
  CompilationContext cctx;
  lower(F, cctx);
  ASSERT_TRUE(F->verify());

  PlaceholderBindings bindings;
  for (size_t i = 0; i < placeholders.size(); ++i) {
    Tensor *T = bindings.allocate(placeholders[i]);
    for (size_t e = 0; e < c.inputs[i].size(); ++e) {
      const float v = float(c.inputs[i][e]);
      if (c.kind == ElemKind::Float16Ty) {
        T->getHandle<float16>().raw(e) = float16(v);
      } else {
        T->getHandle<bfloat16>().raw(e) = bfloat16(v);
      }
    }
  }
  bindings.allocate(save->getPlaceholder());
  ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
  const Tensor *out = bindings.get(save->getPlaceholder());
  for (size_t e = 0; e < c.inputs[0].size(); ++e) {
    std::vector<double> args;
    for (const auto &column : c.inputs) {
      args.push_back(column[e]);
    }
    const double got = c.kind == ElemKind::Float16Ty
                           ? double(float(out->getHandle<float16>().raw(e)))
                           : double(float(out->getHandle<bfloat16>().raw(e)));
    EXPECT_EQ(got, roundedTo(c.kind, c.definition(args)))
        << "element " << e << " of " << ::testing::PrintToString(args);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HalfLowerings,
                         ::testing::ValuesIn(halfLoweringCases()),
                         [](const auto &info) { return info.param.name; });

// A 16-bit fully connected layer and 3-D convolution lower to the float
// forms, rounded once: big * 1 + 1 * 1 + a bias of 1 is big + 2 (big the
// first integer whose successor the kind cannot hold). Rounded after the
// product sums (FC) or after each time step (Conv3D), each partial big + 1
// rounded to big, and the result was big.
TEST(HalfLoweringsOfSums, FullyConnectedAndConv3DRoundOnce) {
  FunctionRunner run = runnerOnBackend("Interpreter");
  if (!run) {
    GTEST_SKIP() << "no backend that runs graphs is linked in";
  }
  struct Case {
    const char *node;
    ElemKind kind;
  } cases[] = {{"FullyConnected", ElemKind::Float16Ty},
               {"FullyConnected", ElemKind::BFloat16Ty},
               {"Convolution3D", ElemKind::Float16Ty},
               {"Convolution3D", ElemKind::BFloat16Ty}};
  for (const Case &c : cases) {
    const bool f16 = c.kind == ElemKind::Float16Ty;
    SCOPED_TRACE(std::string(c.node) + (f16 ? " float16" : " bfloat16"));
    const float big = f16 ? 2048.0f : 256.0f;
    const bool fc = std::string(c.node) == "FullyConnected";
    Module M;
    Function *F = M.createFunction("f");
    // FC: x [1, 2] times w [2, 1]; Conv3D: two time steps of one pixel and
    // channel, a filter over both.
    const std::vector<dim_t> xDims = fc ? std::vector<dim_t>{1, 2}
                                        : std::vector<dim_t>{1, 2, 1, 1, 1};
    const std::vector<dim_t> wDims = fc ? std::vector<dim_t>{2, 1}
                                        : std::vector<dim_t>{1, 2, 1, 1, 1};
    Placeholder *x = M.createPlaceholder(c.kind, xDims, "x", false);
    Placeholder *w = M.createPlaceholder(c.kind, wDims, "w", false);
    Placeholder *b = M.createPlaceholder(c.kind, {1}, "b", false);
    NodeValue result;
    if (fc) {
      result = F->createFullyConnected("fc", x, w, b)->getResult();
    } else {
      TypeRef outTy = M.uniqueType(c.kind, {1, 1, 1, 1, 1});
      result = F->createConv3D("conv", x, w, b, outTy, {2, 1, 1}, {1, 1, 1},
                               {0, 0, 0, 0, 0, 0}, 1)
                   ->getResult();
    }
    SaveNode *save = F->createSave("out", result);
    CompilationContext cctx;
    lower(F, cctx);
    ASSERT_TRUE(F->verify());
    PlaceholderBindings bindings;
    const std::pair<Placeholder *, std::vector<float>> values[] = {
        {x, {big, 1}}, {w, {1, 1}}, {b, {1}}};
    for (const auto &v : values) {
      Tensor *T = bindings.allocate(v.first);
      for (size_t e = 0; e < v.second.size(); ++e) {
        if (f16) {
          T->getHandle<float16>().raw(e) = float16(v.second[e]);
        } else {
          T->getHandle<bfloat16>().raw(e) = bfloat16(v.second[e]);
        }
      }
    }
    bindings.allocate(save->getPlaceholder());
    ASSERT_FALSE(ERR_TO_BOOL(run(F, bindings)));
    const Tensor *out = bindings.get(save->getPlaceholder());
    const float got = f16 ? float(out->getHandle<float16>().raw(0))
                          : float(out->getHandle<bfloat16>().raw(0));
    EXPECT_EQ(got, big + 2);
  }
}

} // namespace
