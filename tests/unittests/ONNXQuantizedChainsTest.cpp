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

/// What the other chains of a loaded function compute on: the quantized
/// operators they became, and the float ones left (any node of a float
/// result but the conversions).
struct Quantized {
  unsigned tables = 0, arithmetic = 0, pools = 0, concats = 0;
  unsigned floatNodes = 0, uint8Values = 0;
};

Quantized quantizedBy(Function &F) {
  std::vector<Node *> stack;
  for (Node &N : F.getNodes()) {
    if (llvm::isa<SaveNode>(&N)) {
      stack.push_back(&N);
    }
  }
  std::unordered_set<Node *> seen;
  Quantized q;
  while (!stack.empty()) {
    Node *N = stack.back();
    stack.pop_back();
    if (!seen.insert(N).second) {
      continue;
    }
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      stack.push_back(N->getNthInput(i).getNode());
    }
    if (N->getNumResults() == 0 || N->isStorage()) {
      continue;
    }
    const ElemKind kind = N->getNthResult(0).getElementType();
    q.uint8Values += kind == ElemKind::UInt8QTy;
    if (kind == ElemKind::FloatTy) {
      q.floatNodes += !llvm::isa<DequantizeNode>(N);
      continue;
    }
    if (kind != ElemKind::Int8QTy) {
      continue;
    }
    if (llvm::isa<IntLookupTableNode>(N)) {
      q.tables++;
    } else if (llvm::isa<AddNode>(N) || llvm::isa<SubNode>(N) ||
               llvm::isa<MulNode>(N)) {
      q.arithmetic++;
    } else if (llvm::isa<AvgPoolNode>(N) || llvm::isa<MaxPoolNode>(N)) {
      q.pools++;
    } else if (llvm::isa<ConcatNode>(N)) {
      q.concats++;
    }
  }
  return q;
}

// The fixtures of other operators between DequantizeLinear and
// QuantizeLinear (make_operator_models.py; their values against ONNX
// Runtime are the operator model tests'), with what they load as: every
// element-wise function of one value one table, however many float nodes
// and Q/DQ pairs it spans; Add and Mul of two values, the average pools
// and Concat their quantized operators, data movement and maximum pooling
// on the stored values; no float node left, and no uint8 value, even where
// MaxPool, SpaceToDepth, Transpose and Flatten read uint8 values. A
// Softmax, and an Add of a float value, stay float.
TEST(ONNXQuantizedChains, OtherChainsLoadAsQuantizedOperators) {
  const struct {
    const char *model;
    Quantized want;
    const char *why;
  } cases[] = {
      {"qdq_chain_sigmoid", {1, 0, 0, 0, 0, 0}, "a Sigmoid"},
      {"qdq_chain_tanh_int8", {1, 0, 0, 0, 0, 0}, "a Tanh of int8 values"},
      {"qdq_chain_leaky_relu", {1, 0, 0, 0, 0, 0}, "a LeakyRelu"},
      {"qdq_chain_silu", {1, 0, 0, 0, 0, 0}, "x * Sigmoid(x) through a pair"},
      {"qdq_chain_clip_relu", {1, 0, 0, 0, 0, 0}, "a Clip, a pair, a Relu"},
      {"qdq_chain_squeeze_excite",
       {1, 2, 1, 0, 0, 0},
       "a global average, its Sigmoid, a broadcast Mul, an Add"},
      {"qdq_chain_add_mul", {0, 2, 0, 0, 0, 0}, "an Add and a Mul"},
      {"qdq_chain_pooling", {0, 0, 3, 0, 0, 0}, "average, maximum, global"},
      {"qdq_chain_concat_movement",
       {0, 0, 0, 1, 0, 0},
       "a Concat of two scales, Transpose, Reshape, Flatten"},
      {"qdq_chain_uint8_movement",
       {1, 0, 1, 0, 0, 0},
       "MaxPool, SpaceToDepth, Transpose and Flatten of uint8 values"},
      {"qdq_chain_stays_float",
       {0, 0, 0, 0, 2, 0},
       "a Softmax and an Add of a float value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": " + c.why);
    Module mod;
    Function *F = mod.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader(std::string(TARQ_TEST_MODELS_DIR) + "/operators/" +
                               c.model + ".onnx",
                           {}, {}, *F, &err);
    ASSERT_EQ(importer_test::messageOf(std::move(err)), "success");
    ASSERT_TRUE(F->verify());
    const Quantized got = quantizedBy(*F);
    EXPECT_EQ(got.tables, c.want.tables);
    EXPECT_EQ(got.arithmetic, c.want.arithmetic);
    EXPECT_EQ(got.pools, c.want.pools);
    EXPECT_EQ(got.concats, c.want.concats);
    EXPECT_EQ(got.floatNodes, c.want.floatNodes);
    EXPECT_EQ(got.uint8Values, c.want.uint8Values);
  }
}

} // namespace
