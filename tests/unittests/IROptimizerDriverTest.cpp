// The IR optimizer's driver: the pass factory, the pass manager of the
// low-level IR and the road from a graph function to an optimized program.

#include "IROptimizerTestUtils.h"

#include "tarq/Backends/IRGeneration.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPassManager.h"
#include "tarq/PassManager/PassManager.h"

#include "gtest/gtest.h"

#include <set>

using namespace tarq;
using namespace tarq::test;

namespace {

TEST(IRPassFactory, EveryIdentifierMakesItsPass) {
  for (unsigned i = 0; i < numIRFunctionPassIDs; ++i) {
    auto id = IRFunctionPassID(i);
    std::unique_ptr<IRFunctionPass> pass = createFunctionPass(id);
    EXPECT_EQ(pass->getID(), id);
    EXPECT_EQ(pass->getName(), getNameOfPass(id));
  }
}

TEST(IRPassFactoryDeathTest, AnUnknownIdentifierIsAnError) {
  EXPECT_DEATH(createFunctionPass(IRFunctionPassID(numIRFunctionPassIDs)),
               "Unknown IR pass identifier 15");
}

/// A graph whose program the optimizer changes: a max-pool whose argmax
/// nobody reads, and a chain of activations that can share one buffer.
class IROptimizerDriver : public ::testing::Test {
protected:
  IROptimizerDriver() {
    auto *in =
        M_.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 1}, "in", false);
    auto *out =
        M_.createPlaceholder(ElemKind::FloatTy, {1, 2, 2, 1}, "out", false);
    auto *pool =
        F_->createMaxPool("pool", in, 2, 2, 0, ElemKind::Int64ITy, NHWC);
    Node *act = F_->createTanh("tanh", F_->createRELU("relu", pool));
    F_->createSave("save", act, out, true);
  }

  /// Runs \p pipeline over the IR of F, capturing what it prints.
  std::string runCapturing(std::unique_ptr<IRFunctionPassPipeline> pipeline,
                           IRFunction &IR) {
    IRFunctionPassManager manager("test", std::move(pipeline));
    CompilationContext cctx;
    cctx.compilationMode = CompilationMode::Infer;
    testing::internal::CaptureStdout();
    manager.run(&IR, cctx);
    llvm::outs().flush();
    return testing::internal::GetCapturedStdout();
  }

  Module M_;
  Function *F_ = M_.createFunction("main");
  IRTestBackend B_;
};

TEST_F(IROptimizerDriver, TheDefaultPipelineGivesAnOptimizedProgram) {
  std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F_, B_, true);
  // The argmax is gone, and every result of the chain, which has the
  // output's type, lands in the output: no buffer is left.
  EXPECT_EQ(codeOf(*IR),
            "%pool = maxpool @out %out, @in %in { Kernels: [2, 2], Strides: "
            "[2, 2], Pads: [0, 0, 0, 0], Layout: 0}\n"
            "%relu = relu @out %out, @in %out\n"
            "%tanh = tanh @out %out, @in %out\n");
}

TEST_F(IROptimizerDriver, WithoutOptimizationTheProgramIsAsGenerated) {
  IRFunction generated(F_);
  generateIR(generated, B_);
  auto off = setOption(optimizeIROpt, false);
  auto dump = setOption(dumpIROpt, true);
  testing::internal::CaptureStdout();
  std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F_, B_, true);
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(IR->toString(), generated.toString());
}

TEST_F(IROptimizerDriver, BackendsThatShareNoBuffersLoseEveryShareBuffers) {
  // A pipeline that shares twice with a dump between.
  auto pipeline = std::make_unique<IRFunctionPassPipeline>();
  pipeline->pushBack(IRFunctionPassID::ShareBuffers);
  pipeline->pushBack(IRFunctionPassID::DeleteDeadAllocs);
  pipeline->pushBack(IRFunctionPassID::ShareBuffers);
  for (bool share : {true, false}) {
    IRFunction IR(F_);
    generateIR(IR, B_);
    auto copy = std::make_unique<IRFunctionPassPipeline>(*pipeline);
    if (!share) {
      copy->removeAllInstancesOfPass(IRFunctionPassID::ShareBuffers);
    }
    EXPECT_EQ(copy->size(), share ? 3u : 1u);
    runCapturing(std::move(copy), IR);
    EXPECT_EQ(IR.toString().find("relu @out %out, @in %out") !=
                  std::string::npos,
              share);
  }
}

TEST_F(IROptimizerDriver, TheStopOptionEndsTheRunAfterThatManyEntries) {
  auto pipeline = std::make_unique<IRFunctionPassPipeline>();
  for (int i = 0; i < 5; ++i) {
    pipeline->pushBack(IRFunctionPassID::IRDumper);
  }
  IRFunction IR(F_);
  generateIR(IR, B_);
  auto stop = setOption(irFunctionPassManagerOptions.stopAfterPassNumOpt, 3u);
  std::string printed = runCapturing(std::move(pipeline), IR);
  size_t dumps = 0;
  for (size_t at = printed.find("function main"); at != std::string::npos;
       at = printed.find("function main", at + 1)) {
    ++dumps;
  }
  EXPECT_EQ(dumps, 3u);
}

TEST_F(IROptimizerDriver, PassesReportTheirChanges) {
  struct Report {
    IRFunctionPassID id;
    bool changed;
  };
  for (const Report &r : {Report{IRFunctionPassID::IRVerify, true},
                          Report{IRFunctionPassID::DSE, true},
                          Report{IRFunctionPassID::IRDumper, false},
                          Report{IRFunctionPassID::EmptyPass, false},
                          Report{IRFunctionPassID::ConstPrefetch, false}}) {
    IRFunction IR(F_);
    generateIR(IR, B_);
    CompilationContext cctx;
    testing::internal::CaptureStdout();
    EXPECT_EQ(createFunctionPass(r.id)->run(&IR, cctx), r.changed)
        << getNameOfPass(r.id).str();
    llvm::outs().flush();
    testing::internal::GetCapturedStdout();
  }
}

/// Accepts the generated program but refuses the max-pool without argmax
/// that the optimizer makes of it.
class NoPlainMaxPool : public IRTestBackend {
public:
  bool verify(const IRFunction &IR) const override {
    for (const Instruction &I : IR.getInstrs()) {
      if (llvm::isa<MaxPoolInst>(&I)) {
        return false;
      }
    }
    return true;
  }
};

using IROptimizerDriverDeathTest = IROptimizerDriver;

TEST_F(IROptimizerDriverDeathTest, ARefusedOptimizedProgramStopsTheCompile) {
  NoPlainMaxPool backend;
  EXPECT_DEATH(generateAndOptimizeIR(F_, backend, true),
               "COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE.*Unsupported "
               "instruction\\(s\\) found after optimizing IR main for "
               "backend IRTest");
}

} // namespace
