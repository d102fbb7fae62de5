// The quantized operators that ONNX quantization tools write as float ones
// between QuantizeLinear and DequantizeLinear load as the quantized
// operators where the float chain means them (the values of the same
// models against ONNX Runtime are the operator model tests', on the
// interpreter and the CPU backend).

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "llvm/ADT/ScopeExit.h"

#include "TestImporter.h"

#include "gtest/gtest.h"

#include <string>
#include <unordered_set>
#include <vector>

using namespace tarq;

namespace {

/// What the outputs of a loaded function are computed from: the kinds of
/// the nodes they reach, counted by what they compute on.
struct Computed {
  unsigned int8Convolutions = 0, floatConvolutions = 0;
  unsigned channelwiseConvolutions = 0;
  unsigned int8FullyConnected = 0, floatMatrixProducts = 0;
  unsigned uint8Values = 0, quantizedRelus = 0;
};

/// Loader-side folding on the interpreter, as the tools register it.
Error foldOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend = createBackend("Interpreter");
  CompilationContext cctx;
  return executeConstantFunction(*backend, F, bindings, cctx);
}

Computed computedBy(Function &F) {
  std::vector<Node *> stack;
  for (Node &N : F.getNodes()) {
    if (llvm::isa<SaveNode>(&N)) {
      stack.push_back(&N);
    }
  }
  std::unordered_set<Node *> seen;
  Computed c;
  while (!stack.empty()) {
    Node *N = stack.back();
    stack.pop_back();
    if (!seen.insert(N).second) {
      continue;
    }
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      stack.push_back(N->getNthInput(i).getNode());
    }
    if (N->getNumResults() == 0) {
      continue;
    }
    const ElemKind kind = N->getNthResult(0).getElementType();
    c.uint8Values += kind == ElemKind::UInt8QTy;
    if (llvm::isa<ConvolutionNode>(N)) {
      (kind == ElemKind::Int8QTy ? c.int8Convolutions : c.floatConvolutions)++;
    } else if (llvm::isa<ChannelwiseQuantizedConvolutionNode>(N)) {
      c.channelwiseConvolutions++;
    } else if (llvm::isa<FullyConnectedNode>(N) && kind == ElemKind::Int8QTy) {
      c.int8FullyConnected++;
    } else if (llvm::isa<GemmNode>(N) || llvm::isa<MatMulNode>(N) ||
               llvm::isa<FullyConnectedNode>(N)) {
      c.floatMatrixProducts++;
    } else if (llvm::isa<ReluNode>(N) && kind == ElemKind::Int8QTy) {
      c.quantizedRelus++;
    }
  }
  return c;
}

// Each fixture of tests/models/operators (make_operator_models.py), with
// what its outputs are computed from once loaded: the chains that mean a
// quantized convolution or fully-connected layer are one (channelwise where
// the weights have a scale per output channel), with a quantized Relu
// where the chain has one, and no uint8 value is left that only
// dequantization reads (the CPU backend quantizes to int8 only). Alike
// whether the importer folds the dequantizations of constants while it
// loads (as the tools do) or keeps them as nodes.
TEST(ONNXQuantizedChains, LoadAsTheQuantizedOperatorsTheyMean) {
  const bool saved = getConstantFoldLoaderOpsFlag();
  auto restore = llvm::make_scope_exit([&] {
    setConstantFoldLoaderOpsFlag(saved);
    setConstantFunctionRunner(nullptr);
  });
  const struct {
    const char *model;
    Computed want;
    const char *why;
  } cases[] = {
      {"qdq_conv_uint8", {2, 0, 0, 0, 0, 0, 2}, "two layers, each with a Relu"},
      {"qdq_conv_int8", {1, 0, 0, 0, 0, 0, 0}, "int8 activations, no bias"},
      {"qdq_gemm_uint8", {0, 0, 0, 1, 0, 0, 1}, "Gemm of transposed weights"},
      {"qdq_matmul_int8", {0, 0, 0, 1, 0, 0, 0}, "MatMul"},
      {"qdq_conv_uint8_channelwise",
       {0, 0, 1, 0, 0, 0, 1},
       "weights and bias of a scale per channel, a Relu"},
      {"qdq_conv_int8_channelwise",
       {0, 0, 1, 0, 0, 0, 0},
       "weights of a scale per channel, int8 activations, no bias"},
      {"qdq_conv_int8_channelwise_relu",
       {0, 0, 2, 0, 0, 0, 2},
       "two layers of a scale per channel, each with a Relu"},
      {"qdq_conv_depthwise_channelwise",
       {0, 0, 1, 0, 0, 0, 1},
       "a depthwise convolution of a scale per channel"},
      {"qdq_conv_grouped_channelwise",
       {0, 0, 1, 0, 0, 0, 0},
       "two groups, weights of a scale and zero point per channel"},
      // No fully-connected layer takes a bias of a scale per column: a 1x1
      // channelwise convolution over the rows does.
      {"qdq_gemm_uint8_channelwise",
       {0, 0, 1, 0, 0, 0, 1},
       "Gemm of transposed weights of a scale per column"},
      {"qdq_matmul_int8_channelwise",
       {0, 0, 1, 0, 0, 0, 0},
       "MatMul of weights of a scale per column"},
      // Scales along the summed dimension do not factor out of the sum.
      {"qdq_matmul_scale_per_input",
       {0, 0, 0, 0, 1, 0, 0},
       "MatMul of weights of a scale per input row"},
      // A bias of another scale is rounded by no int8 operator as the chain
      // adds it.
      {"qdq_conv_other_bias_scale",
       {0, 1, 0, 0, 0, 0, 0},
       "a bias scale 1.5 times the input's times the weights'"},
      {"qdq_conv_float_output",
       {0, 1, 0, 0, 0, 0, 0},
       "the float convolution is an output too"},
  };
  for (bool folding : {true, false}) {
    setConstantFoldLoaderOpsFlag(folding);
    setConstantFunctionRunner(folding ? &foldOnInterpreter : nullptr);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.model) + ": " + c.why +
                   (folding ? ", folding while loading" : ", no folding"));
      Module mod;
      Function *F = mod.createFunction("main");
      Error err = Error::empty();
      ONNXModelLoader loader(std::string(TARQ_TEST_MODELS_DIR) + "/operators/" +
                                 c.model + ".onnx",
                             {}, {}, *F, &err);
      ASSERT_EQ(importer_test::messageOf(std::move(err)), "success");
      ASSERT_TRUE(F->verify());
      const Computed got = computedBy(*F);
      EXPECT_EQ(got.int8Convolutions, c.want.int8Convolutions);
      EXPECT_EQ(got.floatConvolutions, c.want.floatConvolutions);
      EXPECT_EQ(got.channelwiseConvolutions, c.want.channelwiseConvolutions);
      EXPECT_EQ(got.int8FullyConnected, c.want.int8FullyConnected);
      EXPECT_EQ(got.floatMatrixProducts, c.want.floatMatrixProducts);
      EXPECT_EQ(got.uint8Values, c.want.uint8Values);
      EXPECT_EQ(got.quantizedRelus, c.want.quantizedRelus);
    }
  }
}

} // namespace
