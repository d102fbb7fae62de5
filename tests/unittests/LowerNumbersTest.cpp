// The lowered form computes what the node computes: each graph is run as it
// is and after lowering, on the same inputs, by a backend that runs graphs.
// Without such a backend linked in (registered as "Interpreter") the cases
// are skipped.

#include "CompilePipelineTestUtils.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <functional>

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

} // namespace
