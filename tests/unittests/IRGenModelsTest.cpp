// The committed models through the compile pipeline, IR generation and the
// IR optimizer.

#include "IRGenTestUtils.h"

#include "tarq/Backends/IRGeneration.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

using namespace tarq;
using namespace tarq::test;

namespace {

std::string modelPath(llvm::StringRef name) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/" + name.str() + ".onnx";
}

/// A model loaded and compiled for a backend that lowers everything.
class ModelIR : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override {
    Error err = Error::empty();
    ONNXModelLoader loader(modelPath(GetParam()), {}, {}, *F_, &err);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F_, B_, cctx)));
  }

  Module M_;
  Function *F_ = M_.createFunction("main");
  IRTestBackend B_;
};

struct BufferCounts {
  unsigned allocations{0};
  /// Allocations that nothing but their release uses.
  unsigned dead{0};
  /// Instructions that write a buffer they also read.
  unsigned inPlace{0};
};

BufferCounts countBuffers(const IRFunction &F) {
  BufferCounts counts;
  for (const Instruction &I : F.getInstrs()) {
    if (llvm::isa<AllocActivationInst>(&I)) {
      counts.allocations++;
      counts.dead += I.getNumUsers() <= 1;
      continue;
    }
    if (llvm::isa<CopyInst>(&I) || I.getNumOperands() < 2) {
      continue;
    }
    Value *dest = I.getOperand(0).first;
    for (unsigned i = 1; i < I.getNumOperands(); ++i) {
      if (I.getOperand(i).first == dest) {
        counts.inPlace++;
        break;
      }
    }
  }
  return counts;
}

TEST_P(ModelIR, TheOptimizedProgramSharesBuffersAndDropsDeadOnes) {
  IRFunction plain(F_);
  generateIR(plain, B_);
  EXPECT_FALSE(ERR_TO_BOOL(plain.verifyOrError()));
  const BufferCounts before = countBuffers(plain);

  std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F_, B_, true);
  EXPECT_FALSE(ERR_TO_BOOL(IR->verifyOrError()));
  const BufferCounts after = countBuffers(*IR);
  EXPECT_EQ(before.inPlace, 0u);
  EXPECT_GT(after.inPlace, 0u);
  EXPECT_LT(after.allocations, before.allocations);
  EXPECT_EQ(after.dead, 0u);

  // Without sharing, results keep buffers of their own.
  std::unique_ptr<IRFunction> unshared = generateAndOptimizeIR(F_, B_, false);
  EXPECT_FALSE(ERR_TO_BOOL(unshared->verifyOrError()));
  EXPECT_EQ(countBuffers(*unshared).inPlace, 0u);
  EXPECT_LT(after.allocations, countBuffers(*unshared).allocations);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelIR,
                         ::testing::Values("small_cnn", "mlp"));

TEST(ModelIRText, TheMLPProgram) {
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader loader(modelPath("mlp"), {}, {}, *F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  IRTestBackend B;
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, B, cctx)));
  std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F, B, true);
  // The flattening reads the input through a view, the bias works in the
  // matrix product's buffer, the ReLU (a maximum of a splat of zero and x)
  // in the splat's, and the softmax writes the output directly.
  EXPECT_EQ(
      codeOf(*IR),
      "%_net_net_0_Flatten_tensorview = tensorview @in %input { Ty: float<2 "
      "x 784>, Offsets: [0, 0, 0, 0]}\n"
      "%_net_net_1_Gemm__1_dot_res = allocactivation  { Ty: float<2 x 64>}\n"
      "%_net_net_1_Gemm__1_dot = matmul @out %_net_net_1_Gemm__1_dot_res, "
      "@in %_net_net_0_Flatten_tensorview, @in %net_1_weight__1\n"
      "%_net_net_1_Gemm__1_bias = batchedadd @out "
      "%_net_net_1_Gemm__1_dot_res, @in %_net_net_1_Gemm__1_dot_res, @in "
      "%net_1_bias\n"
      "%zero_res = allocactivation  { Ty: float<2 x 64>}\n"
      "%zero = splat @out %zero_res { Value: 0.000000e+00}\n"
      "%_net_net_2_Relu_max = elementmax @out %zero_res, @in %zero_res, @in "
      "%_net_net_1_Gemm__1_dot_res\n"
      "%dealloc__net_net_1_Gemm__1_dot_res = deallocactivation @out "
      "%_net_net_1_Gemm__1_dot_res\n"
      "%_net_net_3_Gemm__1_dot_res = allocactivation  { Ty: float<2 x 10>}\n"
      "%_net_net_3_Gemm__1_dot = matmul @out %_net_net_3_Gemm__1_dot_res, "
      "@in %zero_res, @in %net_3_weight__1\n"
      "%dealloc_zero_res = deallocactivation @out %zero_res\n"
      "%_net_net_3_Gemm__1_bias = batchedadd @out "
      "%_net_net_3_Gemm__1_dot_res, @in %_net_net_3_Gemm__1_dot_res, @in "
      "%net_3_bias\n"
      "%_Softmax__1 = softmax @out %output, @in %_net_net_3_Gemm__1_dot_res\n"
      "%dealloc__net_net_3_Gemm__1_dot_res = deallocactivation @out "
      "%_net_net_3_Gemm__1_dot_res\n");
}

} // namespace
