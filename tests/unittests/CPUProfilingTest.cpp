// Recording a quantization profile through the runtime, whose profiling
// mode runs the network on CPU devices whatever devices it was given: the
// profile must be the one the interpreter records directly. The network's
// operations are exact (the same values on both backends), so the profiles
// agree bit for bit: the profiling kernels bin every value as the
// interpreter does.

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>

using namespace tarq;

namespace {

/// A small network of exact operations over one placeholder input: a relu,
/// a maximum pooling, a transpose and a sum of two of its values.
Function *buildNetwork(Module &M) {
  Function *F = M.createFunction("main");
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, {2, 6, 6, 3}, "input", false);
  auto *relu = F->createRelu("relu", in);
  auto *pool = F->createMaxPool("pool", relu, 2, 2, 0, ElemKind::Int64ITy,
                                NHWC);
  auto *t = F->createTranspose("t", pool->getResult(), {0, 3, 1, 2});
  auto *sum = F->createAdd("sum", t, t);
  F->createSave("out", F->createSub("diff", sum, F->createNeg("neg", t)));
  return F;
}

/// Fills every bound float tensor the same way on each call.
void fillInputs(Module &M, PlaceholderBindings &bindings) {
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.get(PH);
    if (!T) {
      T = bindings.allocate(PH);
    }
    const llvm::StringRef name = PH->getName();
    if (T->getElementType() != ElemKind::FloatTy ||
        name.startswith("histogram_") || name.startswith("CI_")) {
      continue;
    }
    auto H = T->getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = std::sin(float(i) * 0.37f + float(name.size()));
    }
  }
}

std::vector<NodeProfilingInfo> sorted(std::vector<NodeProfilingInfo> infos) {
  std::sort(infos.begin(), infos.end(),
            [](const NodeProfilingInfo &a, const NodeProfilingInfo &b) {
              return a.nodeOutputName < b.nodeOutputName;
            });
  return infos;
}

TEST(CPUProfiling, RuntimeProfileIsTheInterpretersProfile) {
  // Directly on the interpreter.
  std::vector<NodeProfilingInfo> want;
  {
    Module M;
    PlaceholderBindings bindings;
    Function *F = buildNetwork(M);
    std::unique_ptr<Backend> B = createBackend("Interpreter");
    LoweredInfoMap lowered;
    CompilationContext cctx(&bindings, &lowered);
    cctx.precisionConfiguration.quantizationMode =
        PrecisionConfiguration::QuantizationMode::Profile;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
    auto compiled = B->compile(F, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    fillInputs(M, bindings);
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(bindings)));
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    want = sorted(quantization::generateNodeProfilingInfos(
        *context.getPlaceholderBindings(), F, lowered));
  }
  // Through the runtime, given an interpreter device.
  ExecutionEngine EE("Interpreter");
  // The profile is read from the compiled function's nodes.
  EE.setSkipModuleStrip(true);
  PlaceholderBindings bindings;
  buildNetwork(EE.getModule());
  LoweredInfoMap lowered;
  CompilationContext cctx(&bindings, &lowered);
  cctx.precisionConfiguration.quantizationMode =
      PrecisionConfiguration::QuantizationMode::Profile;
  EE.compile(cctx);
  fillInputs(EE.getModule(), bindings);
  EE.run(bindings);
  // The runtime may have put the network into functions of its own.
  std::vector<NodeProfilingInfo> infos;
  for (Function *F : EE.getModule().getFunctions()) {
    auto part = quantization::generateNodeProfilingInfos(bindings, F, lowered);
    infos.insert(infos.end(), part.begin(), part.end());
  }
  auto got = sorted(infos);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].nodeOutputName);
    EXPECT_EQ(got[i].nodeOutputName, want[i].nodeOutputName);
    EXPECT_EQ(got[i].min(), want[i].min());
    EXPECT_EQ(got[i].max(), want[i].max());
    EXPECT_EQ(got[i].histogram(), want[i].histogram());
  }
}

} // namespace
