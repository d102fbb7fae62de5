#ifndef TARQ_TESTS_GRAPHOPTIMIZERTESTUTILS_H
#define TARQ_TESTS_GRAPHOPTIMIZERTESTUTILS_H

// Helpers of the graph pass tests: a module with one function, running a
// pass by identifier, counting what is left, and the harness that runs a
// function before and after the default pipelines and compares the results.

#include "TestHelpers.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "gtest/gtest.h"

#include <functional>
#include <memory>

namespace tarq {
namespace graphopt_test {

template <class NodeTy> NodeTy *getAs(NodeValue v) {
  return llvm::dyn_cast_or_null<NodeTy>(v.getNode());
}

/// A module with one function "main" and a default context.
class GraphOptTest : public ::testing::Test {
public:
  Module mod_;
  Function *F_{mod_.createFunction("main")};
  CompilationContext cctx_;

  Placeholder *input(llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy,
                     llvm::StringRef name = "in") {
    return mod_.createPlaceholder(kind, dims, name, false);
  }
  Placeholder *qinput(llvm::ArrayRef<dim_t> dims, ElemKind kind, float scale,
                      int32_t offset, llvm::StringRef name = "qin") {
    return mod_.createPlaceholder(kind, dims, scale, offset, name, false);
  }
  /// A float constant whose element i is \p f(i).
  Constant *constant(llvm::ArrayRef<dim_t> dims,
                     std::function<float(size_t)> f,
                     llvm::StringRef name = "c") {
    Constant *C = mod_.createConstant(ElemKind::FloatTy, dims, name);
    auto H = C->getPayloadMutable().getHandle<float>();
    for (size_t i = 0, e = H.size(); i < e; i++) {
      H.raw(i) = f(i);
    }
    return C;
  }
  SaveNode *save(NodeValue v, llvm::StringRef name = "out") {
    return F_->createSave(name, v);
  }

  /// Runs the pass \p id once on the function (no DCE before it).
  bool run(FunctionPassID id) { return createFunctionPass(id)->run(F_, cctx_); }
  /// Runs the pass, then DCE, and checks that the function still verifies.
  bool runAndClean(FunctionPassID id) {
    EXPECT_TRUE(F_->verify()) << "the test graph must verify";
    bool changed = run(id);
    runDCEPass(F_, cctx_);
    EXPECT_TRUE(F_->verify());
    return changed;
  }

  /// The number of nodes of \p kind in the function.
  size_t count(Kinded::Kind kind) const { return test::countNodes(*F_, kind); }
  /// The node that \p S saves.
  static Node *saved(SaveNode *S) { return S->getInput().getNode(); }

  /// The save whose output the case checks.
  SaveNode *out_{nullptr};
  Node *result() const { return out_->getInput().getNode(); }
  template <class T> T *resultAs() const {
    return llvm::dyn_cast<T>(result());
  }
};

/// One rewrite or near miss of a pass: the graph, whether the pass reports
/// a change, and what must hold after it and DCE.
struct PassCase {
  const char *name;
  FunctionPassID pass;
  std::function<void(GraphOptTest &)> build;
  bool changes;
  std::function<void(GraphOptTest &)> check;
};

inline std::string passCaseName(const ::testing::TestParamInfo<PassCase> &info) {
  return info.param.name;
}

class PassCaseTest : public GraphOptTest,
                     public ::testing::WithParamInterface<PassCase> {
protected:
  void runCase() {
    const PassCase &c = GetParam();
    c.build(*this);
    ASSERT_TRUE(out_) << "the case names its output";
    ASSERT_TRUE(F_->verify()) << "the test graph must verify";
    EXPECT_EQ(run(c.pass), c.changes);
    runDCEPass(F_, cctx_);
    EXPECT_TRUE(F_->verify());
    if (c.check) {
      c.check(*this);
    }
  }
};

/// Runs \p F as it is and after the fold and default pipelines, and hands
/// both results of every saved placeholder to \p compare. The outputs come
/// from \p runner, which executes a function with bindings; until a backend
/// can run graphs, the tests check only that the optimized clone verifies.
struct PipelineComparison {
  using Runner = std::function<void(Function *, PlaceholderBindings &)>;
  using Compare = std::function<void(const Tensor &before, const Tensor &after,
                                     llvm::StringRef name)>;

  static void run(Function *F, const Runner &runner, const Compare &compare) {
    Module *M = F->getParent();
    Function *opt = F->clone(F->getName().str() + "_optimized");
    CompilationContext cctx;
    opt->setState(1);
    FunctionPassManager("FoldFPM", createDefaultFoldPassPipeline())
        .run(opt, cctx);
    FunctionPassManager("TargetIndependentGraphOptFPM",
                        createDefaultGraphOptimizationPassPipeline())
        .run(opt, cctx);
    EXPECT_TRUE(opt->verify());
    if (!runner) {
      M->eraseFunction(opt);
      return;
    }
    PlaceholderBindings before, after;
    runner(F, before);
    runner(opt, after);
    for (Placeholder *PH : M->getPlaceholders()) {
      const Tensor *a = before.get(PH), *b = after.get(PH);
      if (a && b) {
        compare(*a, *b, PH->getName());
      }
    }
    M->eraseFunction(opt);
  }
};

} // namespace graphopt_test
} // namespace tarq

#endif // TARQ_TESTS_GRAPHOPTIMIZERTESTUTILS_H
