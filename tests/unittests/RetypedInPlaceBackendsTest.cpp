// A relu or clip that computes into other quantization parameters than its
// input's writes its result over the input where the input dies with it;
// the readers then see the buffer through a view of the result's type. On
// both backends the result must be the one computed into a buffer of its
// own, code for code, and the real result rounded into its parameters.

#include "IROptimizerTestUtils.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using llvm_test::runOnce;

struct QParams {
  float scale;
  int32_t offset;
};

/// The stored codes of \p out after one run of \p F, optimized for \p B
/// with or without buffer sharing; \p retyped counts the instructions that
/// work in place into other parameters.
std::vector<int8_t> runSharing(Backend &B, Function *F, bool share,
                               const PlaceholderBindings &inputs,
                               Placeholder *out, unsigned &retyped) {
  auto IR = std::make_unique<IRFunction>(F);
  generateIR(*IR, B);
  optimize(*IR, B, share);
  retyped = test::countWritesOverInputsOfOtherParams(*IR);
  auto *irBackend = dynamic_cast<BackendUsingTarqIR *>(&B);
  EXPECT_TRUE(irBackend);
  if (!irBackend) {
    return {};
  }
  auto compiled = irBackend->compileIR(std::move(IR));
  if (!compiled) {
    ADD_FAILURE() << ERR_TO_STRING(compiled.takeError(), false);
    return {};
  }
  PlaceholderBindings bindings = inputs.clone();
  if (!bindings.get(out)) {
    bindings.allocate(out);
  }
  Error ran = runOnce(**compiled, bindings);
  EXPECT_FALSE(bool(ran)) << ERR_TO_STRING(std::move(ran), false);
  auto H = bindings.get(out)->getHandle<int8_t>();
  std::vector<int8_t> codes;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    codes.push_back(H.raw(i));
  }
  return codes;
}

// x, doubled by a 1x1 convolution into parameters of twice its step (exact
// codes), goes through a relu or a clip to [0, 1] and a rescale, which the
// optimizer merges into the activation; a convolution doubles the result
// again into twice its step, which keeps its codes. The activation's input
// dies with it, so it may work in place.
TEST(RetypedInPlace, EqualsTheResultInABufferOfItsOwn) {
  const struct {
    const char *why;
    /// "relu" or "clip".
    const char *op;
    QParams activated;
  } cases[] = {
      {"a relu onto a grid finer by 10/7", "relu", {0.014f, -128}},
      {"a relu onto a coarser grid", "relu", {0.06f, -128}},
      {"a relu into a range that cuts its top", "relu", {0.0082f, -128}},
      {"a clip onto a grid finer by 10/7", "clip", {0.014f, -128}},
      {"a clip onto a coarser grid", "clip", {0.06f, -100}},
  };
  const QParams in = {0.01f, -10};
  // Codes that stay the codes of x.
  const QParams doubled = {0.02f, -10};
  std::vector<int> xs;
  for (int q = -128; q < 128; ++q) {
    xs.push_back(q);
  }
  const dim_t n = xs.size();
  for (const char *backend : {"Interpreter", "CPU"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(backend) + ": " + c.why);
      const bool relu = std::string(c.op) == "relu";
      Module M;
      Function *F = M.createFunction("f");
      auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, in.scale,
                                    in.offset, "x", false);
      // Twice the real value: weight 2, bias 0.
      auto doubling = [&](llvm::StringRef name, NodeValue v, QParams outQ) {
        TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1},
                                     outQ.scale, outQ.offset);
        Constant *w = M.createConstant(ElemKind::Int8QTy, {1, 1, 1, 1},
                                       1.0f / 32, 0, name.str() + "_w");
        w->getPayloadMutable().getHandle<int8_t>().raw(0) = 64;
        Constant *b =
            M.createConstant(ElemKind::Int32QTy, {1},
                             v.getType()->getScale() / 32, 0, name.str() + "_b");
        b->getPayloadMutable().zero();
        return F->createConv(name, v, w, b, outTy, {1, 1}, {1, 1},
                             {0, 0, 0, 0}, 1, {1, 1}, NHWC)
            ->getResult();
      };
      NodeValue d = doubling("first", x, doubled);
      TypeRef dTy = d.getType();
      NodeValue a =
          relu ? F->createRELU("relu", d, dTy)->getResult()
               : F->createClip("clip", d, dTy, 0.0f, 1.0f)->getResult();
      TypeRef aTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1},
                                 c.activated.scale, c.activated.offset);
      NodeValue r = F->createRescaleQuantized("rescale", a, aTy)->getResult();
      NodeValue v =
          doubling("second", r, {2 * c.activated.scale, c.activated.offset});
      Placeholder *out = F->createSave("out", v)->getPlaceholder();

      std::unique_ptr<Backend> B(createBackend(backend));
      ASSERT_TRUE(B);
      CompilationContext cctx;
      Error err = optimizeFunction(F, *B, cctx);
      ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);

      PlaceholderBindings inputs;
      auto H = inputs.allocate(x)->getHandle<int8_t>();
      for (size_t i = 0; i < xs.size(); ++i) {
        H.raw(i) = int8_t(xs[i]);
      }
      // On a CPU target with the int8 multiply-add the activation goes into
      // the convolution it reads, storing its codes: nothing works in place.
      unsigned intoConvolution = 0;
      for (const Node &N : F->getNodes()) {
        intoConvolution += N.getKind() == Kinded::Kind::CPUQConvLookupNodeKind;
      }
      unsigned retypedShared = 0, retypedApart = 0;
      const std::vector<int8_t> shared =
          runSharing(*B, F, true, inputs, out, retypedShared);
      const std::vector<int8_t> apart =
          runSharing(*B, F, false, inputs, out, retypedApart);
      // The activation works in place only where buffers are shared.
      EXPECT_EQ(retypedShared, intoConvolution ? 0u : 1u);
      EXPECT_EQ(retypedApart, 0u);
      ASSERT_EQ(shared.size(), xs.size());
      ASSERT_EQ(apart.size(), xs.size());
      for (size_t i = 0; i < xs.size(); ++i) {
        double real = 2 * double(in.scale) * (xs[i] - in.offset);
        real = relu ? std::max(real, 0.0) : std::min(std::max(real, 0.0), 1.0);
        const int want = int(std::min(
            127.0, std::max(-128.0, std::nearbyint(real / c.activated.scale) +
                                        c.activated.offset)));
        EXPECT_EQ(int(shared[i]), int(apart[i])) << "code " << xs[i];
        EXPECT_EQ(int(shared[i]), want) << "code " << xs[i];
      }
    }
  }
}

} // namespace
