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

#include "ONNXReferenceRunner.h"
#include "TestImporter.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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
// and Q/DQ pairs it spans; Add and Mul of two values (with a Relu after the
// Add, straight or through a pair of the Relu's own parameters, as the
// clamp of the Add's stored result), the average pools
// and Concat their quantized operators, data movement and maximum pooling
// on the stored values; no float node left, and no uint8 value, even where
// MaxPool, SpaceToDepth, Transpose and Flatten read uint8 values. A
// Softmax, and an Add of a float value, stay float. Values the model rounds
// at one scale and then requantizes to another (the inputs of a Concat of
// other scales, a maximum pool between two) go through a table each, which
// keeps the model's first rounding.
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
      {"qdq_chain_pooling", {1, 0, 3, 0, 0, 0}, "average, maximum, global"},
      {"qdq_chain_concat_movement",
       {2, 0, 0, 1, 0, 0},
       "a Concat of two scales, Transpose, Reshape, Flatten"},
      {"qdq_chain_uint8_movement",
       {1, 0, 1, 0, 0, 0},
       "MaxPool, SpaceToDepth, Transpose and Flatten of uint8 values"},
      {"qdq_chain_stays_float",
       {0, 0, 0, 0, 2, 0},
       "a Softmax and an Add of a float value"},
      // The Relu clamps the Add's stored result at its zero point: no table
      // of its own, and no float Relu.
      {"qdq_chain_add_relu", {0, 1, 0, 0, 0, 0}, "an Add, then a Relu"},
      {"qdq_chain_add_pair_relu",
       {0, 1, 0, 0, 0, 0},
       "an Add, a pair, a Relu, a Quantize of the pair's parameters"},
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

/// x [1, 2, 4, 4] quantized to uint8 (scale 0.05, zero point 100),
/// max-pooled 2 x 2 and given out as the uint8 y [1, 2, 2, 2].
std::string uint8MaxPoolModel() {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  auto value = [](onnx::ValueInfoProto *v, const char *name, int kind,
                  std::vector<int64_t> dims) {
    v->set_name(name);
    auto *t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(kind);
    for (int64_t d : dims) {
      t->mutable_shape()->add_dim()->set_dim_value(d);
    }
  };
  value(g->add_input(), "x", onnx::TensorProto::FLOAT, {1, 2, 4, 4});
  value(g->add_output(), "y", onnx::TensorProto::UINT8, {1, 2, 2, 2});
  // The parameters as Constant nodes: a model given in memory brings no
  // initializers of its own.
  auto constant = [&](const char *name, int kind, int32_t i, float f) {
    onnx::NodeProto *c = g->add_node();
    c->set_op_type("Constant");
    c->add_output(name);
    onnx::AttributeProto *a = c->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    onnx::TensorProto *t = a->mutable_t();
    t->set_data_type(kind);
    if (kind == onnx::TensorProto::FLOAT) {
      t->add_float_data(f);
    } else {
      t->set_raw_data(std::string(1, char(i)));
    }
  };
  constant("s", onnx::TensorProto::FLOAT, 0, 0.05f);
  constant("z", onnx::TensorProto::UINT8, 100, 0);
  onnx::NodeProto *q = g->add_node();
  q->set_op_type("QuantizeLinear");
  q->add_input("x");
  q->add_input("s");
  q->add_input("z");
  q->add_output("q");
  onnx::NodeProto *pool = g->add_node();
  pool->set_op_type("MaxPool");
  pool->add_input("q");
  pool->add_output("y");
  for (const char *attr : {"kernel_shape", "strides"}) {
    onnx::AttributeProto *a = pool->add_attribute();
    a->set_name(attr);
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(2);
    a->add_ints(2);
  }
  std::string bytes;
  m.SerializeToString(&bytes);
  return bytes;
}

// A uint8 value that a MaxPool reads before it is a graph output: the pool
// runs on the int8 values shifted by -128, and the output still holds the
// uint8 codes of ONNX (the largest clip(round(x / 0.05) + 100, 0, 255) of
// each window, bit for bit), with the output's own uint8 type.
TEST(ONNXQuantizedChains, UInt8OutputOfMovedValuesReadsAsUInt8) {
  if (!onnx_test::referenceRunner()) {
    GTEST_SKIP() << onnx_test::pendingReason;
  }
  const std::string bytes = uint8MaxPoolModel();
  Module mod;
  Function *F = mod.createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr, *F,
                         /*loadInputsAsPlaceholdersForOnnx=*/true, &err);
  ASSERT_EQ(importer_test::messageOf(std::move(err)), "success");
  auto in = loader.getInputByName("x");
  auto out = loader.getOutputByName("y");
  ASSERT_TRUE(bool(in));
  ASSERT_TRUE(bool(out));
  const TypeRef outTy = (*out)->getType(0);
  EXPECT_EQ(outTy->getElementType(), ElemKind::UInt8QTy);
  EXPECT_EQ(outTy->getScale(), 0.05f);
  EXPECT_EQ(outTy->getOffset(), 100);
  PlaceholderBindings bindings;
  for (Placeholder *PH : mod.getPlaceholders()) {
    bindings.allocate(PH);
  }
  // From below the lowest code to above the highest.
  auto X = bindings.get(*in)->getHandle<float>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = -5.5f + 0.85f * float((i * 7) % 19);
  }
  ASSERT_EQ(ERR_TO_STRING(onnx_test::referenceRunner()(*F, bindings), false),
            "success");
  auto code = [&](size_t i) {
    const float q = std::nearbyint(X.raw(i) / 0.05f) + 100.0f;
    return uint8_t(std::min(255.0f, std::max(0.0f, q)));
  };
  auto Y = bindings.get(*out)->getHandle<uint8_t>();
  for (dim_t c = 0; c < 2; ++c) {
    for (dim_t h = 0; h < 2; ++h) {
      for (dim_t w = 0; w < 2; ++w) {
        uint8_t want = 0;
        for (dim_t dh = 0; dh < 2; ++dh) {
          for (dim_t dw = 0; dw < 2; ++dw) {
            want = std::max(want, code(c * 16 + (2 * h + dh) * 4 + 2 * w + dw));
          }
        }
        EXPECT_EQ(int(Y.at({0, c, h, w})), int(want)) << c << h << w;
      }
    }
  }
}

/// How often loader-side folding ran a function.
unsigned foldingRuns = 0;

Error countedFoldOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  ++foldingRuns;
  return foldOnInterpreter(F, bindings);
}

/// A DequantizeLinear of constants of one scale: stored values \p stored of
/// ONNX kind \p kind (each element \p width bytes, little-endian), the
/// scale \p scale and, where \p withZero, the zero point \p zero.
struct DequantizeCase {
  const char *why;
  int kind;
  unsigned width;
  std::vector<int64_t> stored;
  float scale;
  bool withZero;
  int32_t zero;
};

std::string dequantizeConstantModel(const DequantizeCase &c) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  onnx::ValueInfoProto *out = g->add_output();
  out->set_name("y");
  auto *t = out->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  t->mutable_shape()->add_dim()->set_dim_value(int64_t(c.stored.size()));
  auto constant = [&](const char *name, int kind, unsigned width,
                      const std::vector<int64_t> &values, bool vector) {
    onnx::NodeProto *n = g->add_node();
    n->set_op_type("Constant");
    n->add_output(name);
    onnx::AttributeProto *a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    onnx::TensorProto *v = a->mutable_t();
    v->set_data_type(kind);
    if (vector) {
      v->add_dims(int64_t(values.size()));
    }
    std::string raw;
    for (int64_t x : values) {
      for (unsigned b = 0; b < width; ++b) {
        raw.push_back(char((uint64_t(x) >> (8 * b)) & 0xff));
      }
    }
    v->set_raw_data(raw);
  };
  constant("x", c.kind, c.width, c.stored, true);
  uint32_t scaleBits;
  std::memcpy(&scaleBits, &c.scale, 4);
  constant("s", onnx::TensorProto::FLOAT, 4, {int64_t(scaleBits)}, false);
  if (c.withZero) {
    constant("z", c.kind, c.width, {c.zero}, false);
  }
  onnx::NodeProto *dq = g->add_node();
  dq->set_op_type("DequantizeLinear");
  dq->add_input("x");
  dq->add_input("s");
  if (c.withZero) {
    dq->add_input("z");
  }
  dq->add_output("y");
  std::string bytes;
  m.SerializeToString(&bytes);
  return bytes;
}

/// The values of the graph output y of \p F: what its Save reads, a
/// constant where the loader folded it.
const Constant *savedConstant(Function &F) {
  for (Node &N : F.getNodes()) {
    if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
      return llvm::dyn_cast<Constant>(S->getInput().getNode());
    }
  }
  return nullptr;
}

// A DequantizeLinear of constants of one scale (a weight or a bias of a
// model quantized per tensor) folds while loading without a run of its
// own, to float(q - zero point) * scale of each stored q, bit for bit the
// values the interpreter computes for the same model loaded without
// folding.
TEST(ONNXQuantizedChains, PerTensorDequantizationOfConstantsFoldsWithoutARun) {
  const bool saved = getConstantFoldLoaderOpsFlag();
  auto restore = llvm::make_scope_exit([&] {
    setConstantFoldLoaderOpsFlag(saved);
    setConstantFunctionRunner(nullptr);
  });
  std::vector<int64_t> int8s, uint8s;
  for (int q = -128; q < 128; ++q) {
    int8s.push_back(q);
    uint8s.push_back(q + 128);
  }
  // Sums far beyond 2^24, where the float of q - 0 rounds.
  const std::vector<int64_t> int32s = {0,          1,         -1,
                                       16777217,   -16777219, 2147483647,
                                       -2147483648, 123456789, -98765};
  const DequantizeCase cases[] = {
      {"int8 weights", onnx::TensorProto::INT8, 1, int8s, 0.0371f, true, -7},
      {"int8 weights, no zero point", onnx::TensorProto::INT8, 1, int8s,
       0.013f, false, 0},
      {"uint8 values", onnx::TensorProto::UINT8, 1, uint8s, 0.0123f, true,
       131},
      {"an int32 bias", onnx::TensorProto::INT32, 4, int32s, 1.7e-5f, true,
       0},
  };
  for (const DequantizeCase &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string bytes = dequantizeConstantModel(c);
    // Unfolded: the Dequantize node, run on the interpreter.
    setConstantFoldLoaderOpsFlag(false);
    setConstantFunctionRunner(nullptr);
    Module runMod;
    Function *runF = runMod.createFunction("main");
    {
      Error err = Error::empty();
      ONNXModelLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr,
                             *runF, /*loadInputsAsPlaceholdersForOnnx=*/true,
                             &err);
      ASSERT_EQ(importer_test::messageOf(std::move(err)), "success");
    }
    ASSERT_EQ(savedConstant(*runF), nullptr);
    PlaceholderBindings bindings;
    for (Placeholder *PH : runMod.getPlaceholders()) {
      bindings.allocate(PH);
    }
    ASSERT_EQ(ERR_TO_STRING(foldOnInterpreter(*runF, bindings), false),
              "success");
    ASSERT_EQ(runMod.getPlaceholders().size(), 1u);
    const Tensor *ran = bindings.get(runMod.getPlaceholders().front());
    ASSERT_NE(ran, nullptr);

    // Folded while loading, as the tools fold.
    setConstantFoldLoaderOpsFlag(true);
    setConstantFunctionRunner(&countedFoldOnInterpreter);
    foldingRuns = 0;
    Module mod;
    Function *F = mod.createFunction("main");
    {
      Error err = Error::empty();
      ONNXModelLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr,
                             *F, /*loadInputsAsPlaceholdersForOnnx=*/true,
                             &err);
      ASSERT_EQ(importer_test::messageOf(std::move(err)), "success");
    }
    EXPECT_EQ(foldingRuns, 0u);
    const Constant *C = savedConstant(*F);
    ASSERT_NE(C, nullptr);
    const Tensor &folded = C->getPayload();
    ASSERT_EQ(folded.getElementType(), ElemKind::FloatTy);
    ASSERT_EQ(folded.size(), c.stored.size());
    ASSERT_EQ(ran->size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      const float want = float(c.stored[i] - c.zero) * c.scale;
      const float got = folded.getHandle<float>().raw(i);
      const float run = ran->getHandle<float>().raw(i);
      EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << i << ": " << got << " "
                                                << want;
      EXPECT_EQ(std::memcmp(&got, &run, 4), 0) << i << ": " << got << " "
                                               << run;
    }
  }
}

} // namespace
