// The interpreter backend: its registry entry, which nodes it runs, which it
// wants lowered, the verification of functions and programs, and the
// post-lowering rewrite of quantized biases.

#include "tarq/Backends/Interpreter/Interpreter.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Backends/Interpreter/InterpreterDeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarq;

namespace {

using EK = ElemKind;
using K = Kinded::Kind;

//===----------------------------------------------------------------------===//
// Registry
//===----------------------------------------------------------------------===//

TEST(InterpreterBackend, TheRegistryMakesItUnderItsName) {
  // The registration is asserted before the factory call, so a missing entry ends the test here
  // and not at a later use of the pointer.
  ASSERT_TRUE(isBackendRegistered("Interpreter"));
  std::unique_ptr<Backend> B = createBackend("Interpreter");
  ASSERT_TRUE(B);
  EXPECT_EQ(B->getBackendName(), "Interpreter");
  // The trace test at the end of the file expects the same 8 as the eventDataSize of a compiled
  // function, so the two change together.
  EXPECT_EQ(B->getTraceEventDataSize(), 8u);
  // Two products are independent backends.
  std::unique_ptr<Backend> other = createBackend("Interpreter");
  // Both objects are alive at this point, so equal addresses could only mean that the registry
  // handed out one shared instance.
  EXPECT_NE(B.get(), other.get());

  // A name given to the backend is its name.
  Interpreter named;
  named.setName("Ref");
  EXPECT_EQ(named.getBackendName(), "Ref");
}

// The expected ids run from 0 to threads - 1. The standard lets hardware_concurrency return 0 when
// the count is unknown; the test then asks for no devices and an empty id list.
TEST(InterpreterBackend, OneDevicePerHardwareThread) {
  InterpreterFactory factory;
  const unsigned threads = std::thread::hardware_concurrency();
  EXPECT_EQ(factory.numDevices(), threads);
  std::vector<unsigned> expected;
  for (unsigned i = 0; i < threads; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(factory.scanDeviceIDs(), expected);
}

// The cost must not depend on support: the float Add is accepted and the float Relu refused by the
// support cases below, yet both cost 1.0. Neither node is saved, since the estimate needs only the
// node itself.
TEST(InterpreterBackend, EveryNodeCostsOne) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {2}, "x", false);
  Node *supported = F->createAdd("add", x, x);
  Node *refused = F->createRelu("relu", x);
  Interpreter B;
  for (Node *N : {supported, refused}) {
    Expected<double> cost = B.estimateNodeCost(N);
    ASSERT_TRUE(bool(cost));
    EXPECT_EQ(*cost, 1.0);
  }
}

//===----------------------------------------------------------------------===//
// Operator support
//===----------------------------------------------------------------------===//

struct SupportCase {
  // Names the case in failures and, after the clean-up at the end of the table, in the test's own
  // name. Descriptions therefore have to differ in more than punctuation, as gtest wants unique
  // parameter names.
  const char *what;
  Kinded::Kind kind;
  // Element kinds in the order of the node's operands, and below of its results. An operator
  // without inputs, such as Splat, leaves this list empty and is judged by its result alone.
  std::vector<EK> inputs;
  std::vector<EK> results;
  bool supported;
};

class OperatorSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(OperatorSupport, AnswersByKindAndElementKinds) {
  const SupportCase &c = GetParam();
  Module M;
  // Gives each element kind a type that can be made: plain quantized kinds need a scale and an
  // offset, while fused and unquantized ones take neither here. The shape is {4} whatever the
  // operator, since no node is built and the cases vary only in kinds.
  auto typeOf = [&](EK kind) {
    return isQuantizedElemKind(kind) && !isFusedQuantizedElemKind(kind)
               ? M.uniqueType(kind, {4}, 0.5f, 1)
               : M.uniqueType(kind, {4});
  };
  std::vector<TypeRef> in, out;
  for (EK kind : c.inputs) {
    in.push_back(typeOf(kind));
  }
  for (EK kind : c.results) {
    out.push_back(typeOf(kind));
  }
  // The question is put with a NodeInfo made of a kind and types, so combinations can be asked
  // about without building a graph that holds them.
  Interpreter B;
  EXPECT_EQ(B.isOpSupported(NodeInfo(c.kind, in, out)), c.supported) << c.what;
}

constexpr EK F32 = EK::FloatTy;
constexpr EK F16 = EK::Float16Ty;
constexpr EK BF16 = EK::BFloat16Ty;
constexpr EK I8 = EK::Int8QTy;
constexpr EK UI8 = EK::UInt8QTy;
constexpr EK I16 = EK::Int16QTy;
// I32 and I32I are different kinds of the same width: the first is quantized and gets a scale and
// an offset from typeOf, the second is a plain index. Swapping them in a case asks another
// question.
constexpr EK I32 = EK::Int32QTy;
constexpr EK I32I = EK::Int32ITy;
constexpr EK I64I = EK::Int64ITy;
constexpr EK BOOL = EK::BoolTy;
constexpr EK UI8F = EK::UInt8FusedQTy;
constexpr EK UI8F16 = EK::UInt8FusedFP16QTy;
constexpr EK UI4F = EK::UInt4FusedQTy;

// Each row reads: description, node kind, input kinds, result kinds, answer. Equal element kinds
// may get different answers from different operators: {I8, I8, F32} giving I8 is refused for a
// convolution and accepted for a fully-connected layer. One operator's row therefore says nothing
// about another's.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, OperatorSupport,
    ::testing::Values(
        // Kinds outside the tables.
        SupportCase{"lookup table", K::LookupTableNodeKind, {I8, I8}, {I8}, false},
        SupportCase{"placeholder", K::PlaceholderKind, {}, {F32}, false},
        SupportCase{"constant", K::ConstantKind, {}, {F32}, false},
        // Kinds that must be lowered away.
        SupportCase{"relu float", K::ReluNodeKind, {F32}, {F32}, false},
        SupportCase{"relu i8", K::ReluNodeKind, {I8}, {I8}, false},
        SupportCase{"pad", K::PadNodeKind, {F32}, {F32}, false},
        SupportCase{"gemm", K::GemmNodeKind, {F32, F32, F32}, {F32}, false},
        // A kernel of its own, which the clip's and slope's values reach
        // unquantized.
        SupportCase{"leaky relu", K::LeakyReluNodeKind, {F32}, {F32}, true},
        SupportCase{"leaky relu i8", K::LeakyReluNodeKind, {I8}, {I8}, true},
        // Any kind.
        SupportCase{"save ui8fused", K::SaveNodeKind, {UI8F, UI8F}, {}, true},
        SupportCase{"transpose i16", K::TransposeNodeKind, {I16}, {I16}, true},
        // One shared kind.
        SupportCase{"add float", K::AddNodeKind, {F32, F32}, {F32}, true},
        SupportCase{"add float and float16", K::AddNodeKind, {F32, F16}, {F32},
                    false},
        SupportCase{"add i8", K::AddNodeKind, {I8, I8}, {I8}, true},
        SupportCase{"add i16", K::AddNodeKind, {I16, I16}, {I16}, false},
        SupportCase{"clip float", K::ClipNodeKind, {F32}, {F32}, true},
        SupportCase{"slice i32", K::SliceNodeKind, {I32}, {I32}, true},
        SupportCase{"slice i16", K::SliceNodeKind, {I16}, {I16}, false},
        SupportCase{"concat i16", K::ConcatNodeKind, {I16, I16}, {I16}, true},
        SupportCase{"concat i32", K::ConcatNodeKind, {I32, I32}, {I32}, false},
        SupportCase{"neg index32", K::NegNodeKind, {I32I}, {I32I}, true},
        SupportCase{"neg float16", K::NegNodeKind, {F16}, {F16}, false},
        SupportCase{"space to depth index32", K::SpaceToDepthNodeKind, {I32I},
                    {I32I}, true},
        SupportCase{"avg pool index64", K::AvgPoolNodeKind, {I64I}, {I64I},
                    false},
        SupportCase{"splat has only its result", K::SplatNodeKind, {}, {BOOL},
                    true},
        SupportCase{"touch i32", K::TouchNodeKind, {}, {I32}, false},
        // Shared kind with exceptions.
        SupportCase{"max pool", K::MaxPoolNodeKind, {F32}, {F32, I64I}, true},
        SupportCase{"max pool index32 argmax", K::MaxPoolNodeKind, {F32},
                    {F32, I32I}, false},
        SupportCase{"argmax bfloat16", K::ArgMaxNodeKind, {BF16}, {I64I}, false},
        SupportCase{"argmax float", K::ArgMaxNodeKind, {F32}, {I32I}, true},
        SupportCase{"compare i16", K::CmpLTNodeKind, {I16, I16}, {BOOL}, true},
        SupportCase{"select", K::SelectNodeKind, {BOOL, F32, F32}, {F32}, true},
        SupportCase{"softmax", K::SoftMaxNodeKind, {F32, I64I}, {F32}, true},
        SupportCase{"embedding bag mixed indices", K::EmbeddingBagNodeKind,
                    {F32, F32, I32I, I64I}, {F32}, false},
        SupportCase{"embedding bag index64", K::EmbeddingBagNodeKind,
                    {F32, F32, I64I, I64I}, {F32}, true},
        SupportCase{"gather ranges", K::GatherRangesNodeKind, {F16, I32I},
                    {F16, I32I}, true},
        // Biased operations.
        SupportCase{"conv i8 bias i8", K::ConvolutionNodeKind, {I8, I8, I8},
                    {I8}, true},
        SupportCase{"conv i8 bias i32", K::ConvolutionNodeKind, {I8, I8, I32},
                    {I8}, true},
        SupportCase{"conv i8 bias float", K::ConvolutionNodeKind,
                    {I8, I8, F32}, {I8}, false},
        SupportCase{"fc i8 bias float", K::FullyConnectedNodeKind,
                    {I8, I8, F32}, {I8}, true},
        SupportCase{"conv i16 bias i32", K::ConvolutionNodeKind,
                    {I16, I16, I32}, {I16}, true},
        SupportCase{"conv i16 input, i8 filter", K::ConvolutionNodeKind,
                    {I16, I8, I32}, {I16}, false},
        SupportCase{"conv ui8", K::ConvolutionNodeKind, {UI8, UI8, I32}, {UI8},
                    false},
        SupportCase{"conv float", K::ConvolutionNodeKind, {F32, F32, F32},
                    {F32}, true},
        SupportCase{"conv float, float16 bias", K::ConvolutionNodeKind,
                    {F32, F32, F16}, {F32}, false},
        SupportCase{"batched add i8 slice i32", K::BatchedAddNodeKind,
                    {I8, I32}, {I8}, true},
        // Fixed kinds.
        SupportCase{"batch norm i8", K::BatchNormalizationNodeKind,
                    {I8, F32, F32, F32, F32}, {I8}, true},
        SupportCase{"batch norm float input, i8 result",
                    K::BatchNormalizationNodeKind, {F32, F32, F32, F32, F32},
                    {I8}, false},
        SupportCase{"convert i8 to float", K::ConvertToNodeKind, {I8}, {F32},
                    false},
        SupportCase{"convert bool to float", K::ConvertToNodeKind, {BOOL},
                    {F32}, true},
        SupportCase{"convert ui8fused to ui8fusedfp16", K::ConvertToNodeKind,
                    {UI8F}, {UI8F16}, true},
        SupportCase{"convert ui8fusedfp16 to ui8fused", K::ConvertToNodeKind,
                    {UI8F16}, {UI8F}, false},
        SupportCase{"gaussian fill float", K::GaussianFillNodeKind, {F32},
                    {F32}, false},
        SupportCase{"gaussian fill float16", K::GaussianFillNodeKind, {F32},
                    {F16}, true},
        SupportCase{"channelwise conv i32 bias",
                    K::ChannelwiseQuantizedConvolutionNodeKind,
                    {I8, I8, I32, F32, I32I, F32, I32I}, {I8}, true},
        SupportCase{"channelwise conv float bias",
                    K::ChannelwiseQuantizedConvolutionNodeKind,
                    {I8, I8, F32, F32, I32I, F32, I32I}, {I8}, false},
        SupportCase{"quantize to i16", K::QuantizeNodeKind, {F16}, {I16}, true},
        SupportCase{"quantize to i8 from i8", K::QuantizeNodeKind, {I8}, {I8},
                    false},
        SupportCase{"embedding bag rowwise ui4fused",
                    K::EmbeddingBagByteRowwiseOffsetsNodeKind,
                    {UI4F, F32, I32I, I32I}, {F32}, false},
        SupportCase{"fused rowwise sls ui4fused",
                    K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind,
                    {UI4F, F32, I32I, I32I}, {F32}, true},
        SupportCase{"fused rowwise sls ui8fusedfp16 float result",
                    K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind,
                    {UI8F16, F32, I32I, I32I}, {F32}, false}),
    [](const ::testing::TestParamInfo<SupportCase> &info) {
      // Turns the description into a legal gtest name, which may hold only letters, digits and
      // underscores: "conv i8 bias i8" becomes "conv_i8_bias_i8".
      std::string name = info.param.what;
      for (char &c : name) {
        // The cast matters because isalnum is undefined for negative values other than EOF, and a
        // plain char may be negative.
        if (!isalnum(static_cast<unsigned char>(c))) {
          c = '_';
        }
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// Lowering
//===----------------------------------------------------------------------===//

TEST(InterpreterBackend, KeepsItsOwnKernelsUnlowered) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {2, 4}, "x", false);
  auto *w = M.createPlaceholder(EK::FloatTy, {4, 3}, "w", false);
  auto *b = M.createPlaceholder(EK::FloatTy, {3}, "b", false);
  auto *lhs = M.createPlaceholder(EK::FloatTy, {2, 2, 4}, "lhs", false);
  auto *rhs = M.createPlaceholder(EK::FloatTy, {2, 4, 2}, "rhs", false);
  // The shapes only have to satisfy the node builders: {2, 4} times {4, 3} plus a bias of 3 for
  // the layer, and two 2x4 by 4x2 products for the batched multiplication. Nothing is compiled or
  // run.
  Node *fc = F->createFullyConnected("fc", x, w, b);
  Node *add = F->createAdd("add", x, x);
  Node *bmm = F->createBatchMatMul("bmm", lhs, rhs);
  auto *scale = M.createPlaceholder(EK::FloatTy, {4}, "scale", false);
  auto *shift = M.createPlaceholder(EK::FloatTy, {4}, "shift", false);
  Node *ln = F->createLayerNormalization("ln", x->getOutput().getType(), x,
                                         scale, shift, 1e-5f);

  Interpreter B;
  // shouldLower is a separate question from support: the answer for the Add is true although the
  // cases above list a float Add as supported.
  EXPECT_FALSE(B.shouldLower(fc));
  EXPECT_TRUE(B.shouldLower(add));

  // The flags are global to the process, so their values are kept and put back at the end for the
  // tests that run later. Only EXPECT checks stand in between, because a failing ASSERT would
  // return before the restore. The next two checks also need both flags to be true on entry.
  const bool savedBMM = interpreter::flags::LowerBatchMatMul;
  const bool savedLN = interpreter::flags::LowerLayerNormalization;
  EXPECT_TRUE(B.shouldLower(bmm));
  EXPECT_TRUE(B.shouldLower(ln));
  // The flags go off one at a time, which shows that each governs its own operator. The backend
  // was constructed before the change, so the new answers also show that a flag is read when the
  // question is asked.
  interpreter::flags::LowerBatchMatMul = false;
  EXPECT_FALSE(B.shouldLower(bmm));
  EXPECT_TRUE(B.shouldLower(ln));
  interpreter::flags::LowerLayerNormalization = false;
  EXPECT_FALSE(B.shouldLower(ln));
  interpreter::flags::LowerBatchMatMul = savedBMM;
  interpreter::flags::LowerLayerNormalization = savedLN;
}

//===----------------------------------------------------------------------===//
// Verification
//===----------------------------------------------------------------------===//

/// A float 3x3 convolution of a 1x4x4x3 input (or 1x3x4x4 in NCHW).
ConvolutionNode *buildConv(Module &M, Function *F, ConvolutionLayout layout) {
  const bool nchw = layout == NCHW;
  auto *in = M.createPlaceholder(
      EK::FloatTy, nchw ? std::vector<dim_t>{1, 3, 4, 4} : std::vector<dim_t>{1, 4, 4, 3},
      "in", false);
  // The two layouts give the same filter shape because the kernel is 3x3 and the input has 3
  // channels: {2, 3, 3, 3} reads as count, height, width, channels or as count, channels, height,
  // width. With another kernel size or channel count the two branches would have to differ.
  auto *filter = M.createPlaceholder(
      EK::FloatTy, nchw ? std::vector<dim_t>{2, 3, 3, 3} : std::vector<dim_t>{2, 3, 3, 3},
      "filter", false);
  auto *bias = M.createPlaceholder(EK::FloatTy, {2}, "bias", false);
  // Without padding and with stride 1 each side shrinks from 4 to 4 - 3 + 1 = 2, and there are 2
  // filters, so the result is {1, 2, 2, 2} in either layout.
  TypeRef outTy = M.uniqueType(EK::FloatTy, nchw ? std::vector<dim_t>{1, 2, 2, 2}
                                               : std::vector<dim_t>{1, 2, 2, 2});
  auto *conv = F->createConv("conv", in, filter, bias, outTy, {3, 3}, {1, 1},
                             {0, 0, 0, 0}, 1, {1, 1}, layout);
  F->createSave("out", conv);
  // The node is returned so that a caller can set a fused activation on it after construction; the
  // call above passes none.
  return conv;
}

/// What verification wrote to the error stream, and its answer.
std::pair<bool, std::string> verifyCapturing(const std::function<bool()> &v) {
  ::testing::internal::CaptureStderr();
  // The check has to run between the start and the end of the capture, and its answer is kept
  // before the text is fetched. gtest allows one capture of stderr at a time, so these calls must
  // not be nested.
  const bool ok = v();
  return {ok, ::testing::internal::GetCapturedStderr()};
}

TEST(InterpreterVerify, AcceptsChannelsLastConvolutions) {
  Module M;
  Function *F = M.createFunction("f");
  buildConv(M, F, NHWC);
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(*F, true); });
  EXPECT_TRUE(result.first) << result.second;
}

TEST(InterpreterVerify, RefusesChannelsFirstConvolutions) {
  Module M;
  Function *F = M.createFunction("f");
  buildConv(M, F, NCHW);
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(*F, true); });
  EXPECT_FALSE(result.first);
  // The message is searched for within the captured text, so other output of the graph
  // verification does not matter. The program tests further down compare the whole text instead.
  EXPECT_NE(result.second.find("Tarq Interpreter supports only NHWC and NTHWC"),
            std::string::npos)
      << result.second;
}

TEST(InterpreterVerify, RefusesFusedActivations) {
  Module M;
  Function *F = M.createFunction("f");
  buildConv(M, F, NHWC)->setFusedActivation(FusedActivation::RELU);
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(*F, true); });
  EXPECT_FALSE(result.first);
  EXPECT_NE(result.second.find(
                "Tarq backend does not support fused Activations for: "),
            std::string::npos)
      << result.second;
}

TEST(InterpreterVerify, AcceptsAFusedFloatClip) {
  Module M;
  Function *F = M.createFunction("f");
  ConvolutionNode *conv = buildConv(M, F, NHWC);
  conv->setFusedActivation(FusedActivation::CLIP);
  // The clip's two bounds travel as separate arguments. They are needed for acceptance: the
  // program cases below refuse a fused clip that has none.
  conv->setFusedActivationArgs({0.0f, 6.0f});
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(*F, true); });
  EXPECT_TRUE(result.first) << result.second;
}

TEST(InterpreterVerify, RefusesUnsupportedNodes) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {4}, "x", false);
  // The Relu goes to verification as it was created, with no lowering before it, so it meets the
  // refusal that the support table lists for a float Relu.
  F->createSave("out", F->createRelu("relu", x));
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(*F, true); });
  EXPECT_FALSE(result.first);
  EXPECT_NE(result.second.find("Unsupported node found while compiling "
                               "Function f for backend Interpreter"),
            std::string::npos)
      << result.second;
}

// One convolution instruction and what verification of its program must answer. The last two
// members have defaults, so only the cases with clip bounds or another element kind spell them
// out.
struct ProgramCase {
  const char *what;
  ConvolutionLayout layout;
  FusedActivation activation;
  bool accepted;
  // The complete text expected on stderr, compared for equality; an accepted program has to write
  // nothing at all.
  const char *message;
  std::vector<float> args = {};
  EK kind = EK::FloatTy;
};

class ProgramVerify : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramVerify, ChecksConvolutionInstructions) {
  const ProgramCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  // The program is assembled by hand from a function that stays empty, so the check sees exactly
  // one convolution instruction and no graph verification comes before it.
  IRFunction IR(F);
  IRBuilder builder(&IR);
  // Each operand is a weight variable of the case's element kind, so the float16 case changes
  // input, filter, bias and result together.
  auto var = [&](llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
    return builder.createWeightVar(M.uniqueType(c.kind, dims), name);
  };
  // The operand shapes are the same for every layout, so the outcome turns on the layout, the
  // activation, its arguments and the element kind, and not on the dimensions.
  builder.createConvolutionInst("conv", var("out", {1, 2, 2, 2}),
                                var("in", {1, 4, 4, 3}),
                                var("filter", {2, 3, 3, 3}), var("bias", {2}),
                                {3, 3}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1},
                                c.layout, c.activation, c.args);
  Interpreter B;
  auto result = verifyCapturing([&] { return B.verify(IR); });
  EXPECT_EQ(result.first, c.accepted) << c.what;
  EXPECT_EQ(result.second, c.message) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, ProgramVerify,
    ::testing::Values(
        ProgramCase{"NHWC", NHWC, FusedActivation::NONE, true, ""},
        ProgramCase{"NTHWC", NTHWC, FusedActivation::NONE, true, ""},
        ProgramCase{"NCHW", NCHW, FusedActivation::NONE, false,
                    "Tarq Interpreter supports only NHWC and NTHWC"},
        // The fusion check comes first for programs.
        ProgramCase{"NCHW with a fused ReLU", NCHW, FusedActivation::RELU,
                    false,
                    "Tarq backend does not support fused Activations for: "
                    "convolution"},
        // The kernel clips float results as it stores them.
        ProgramCase{"a fused float clip", NHWC, FusedActivation::CLIP, true,
                    "", {0.0f, 6.0f}},
        ProgramCase{"a fused clip without bounds", NHWC, FusedActivation::CLIP,
                    false,
                    "Tarq backend does not support fused Activations for: "
                    "convolution"},
        ProgramCase{"a fused float16 clip", NHWC, FusedActivation::CLIP, false,
                    "Tarq backend does not support fused Activations for: "
                    "convolution",
                    {0.0f, 6.0f}, EK::Float16Ty},
        ProgramCase{"a fused tanh", NHWC, FusedActivation::TANH, false,
                    "Tarq backend does not support fused Activations for: "
                    "convolution"}));

//===----------------------------------------------------------------------===//
// Post-lowering rewrites
//===----------------------------------------------------------------------===//

/// The node of kind \p NodeT in \p F that has users (the live one).
template <class NodeT> NodeT *liveNode(Function *F) {
  // A rewrite may leave the replaced node in the function without users, so a search by kind alone
  // could return the old one. The first match wins, which suits functions with one live node of
  // the kind; with none the result is null, and callers assert on it.
  for (Node &N : F->getNodes()) {
    if (auto *X = llvm::dyn_cast<NodeT>(&N)) {
      if (X->hasUsers()) {
        return X;
      }
    }
  }
  return nullptr;
}

/// An i8 fully-connected layer with input scale 0.5 and weights scale 0.25.
FullyConnectedNode *buildQuantizedFC(Module &M, Function *F, NodeValue bias) {
  // The bias length sets the number of outputs: a bias of 4 gives weights {2, 4} and a result {1,
  // 4}. The bias comes in as a NodeValue, so it can be a constant or a placeholder. The scales 0.5
  // and 0.25 are the source of the 0.125 that the tests expect.
  auto *in = M.createPlaceholder(EK::Int8QTy, {1, 2}, 0.5f, 0, "in", false);
  Constant *w = M.createConstant(EK::Int8QTy, {2, bias.dims()[0]}, 0.25f, 0,
                                 "w");
  // The weights are zeroed only to have defined contents; the tests built on this helper look at
  // the bias and its type.
  w->getPayloadMutable().zero();
  auto *fc = F->createFullyConnected(
      "fc", in, w, bias,
      M.uniqueType(EK::Int8QTy, {1, bias.dims()[0]}, 1.0f, 0));
  F->createSave("out", fc);
  return fc;
}

Constant *floatConstant(Module &M, llvm::StringRef name,
                        std::vector<float> values) {
  Constant *C = M.createConstant(EK::FloatTy, {dim_t(values.size())}, name);
  auto H = C->getHandle<float>();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
  return C;
}

/// The interpreter's post-lowering transforms of \p F: "changed",
/// "unchanged" or the text of their error.
std::string postLowering(Function *F) {
  // The function is changed in place by a fresh backend under default options. Callers have to
  // look their nodes up again afterwards, since a pointer taken earlier may refer to a node that
  // was replaced.
  Interpreter B;
  CompilationContext cctx;
  Expected<bool> changed = B.transformPostLowering(F, cctx, nullptr);
  if (!changed) {
    return ERR_TO_STRING(changed.takeError());
  }
  return *changed ? "changed" : "unchanged";
}

template <class T> std::vector<T> valuesOf(NodeValue v) {
  // The cast asserts that the value is a Constant, so reading a bias through this helper also
  // requires that it was converted at compile time and not left behind a Quantize node.
  auto *C = llvm::cast<Constant>(v.getNode());
  auto H = C->getHandle<T>();
  return std::vector<T>(H.begin(), H.end());
}

// Float biases and the integers they become: each value is divided by the scale 0.125, rounded and
// held within the int32 range. Both lists have the same length.
struct BiasCase {
  const char *what;
  std::vector<float> bias;
  std::vector<int32_t> expected;
};

class QuantizedFCBias : public ::testing::TestWithParam<BiasCase> {};

TEST_P(QuantizedFCBias, BecomesInt32WithTheAccumulatorScale) {
  const BiasCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  buildQuantizedFC(M, F, floatConstant(M, "bias", c.bias));
  // Asserted first, because the checks that follow read the bias as an int32 constant, which it is
  // only after the rewrite.
  ASSERT_EQ(postLowering(F), "changed");
  auto *fc = liveNode<FullyConnectedNode>(F);
  ASSERT_TRUE(fc);
  TypeRef biasTy = fc->getBias().getType();
  EXPECT_EQ(biasTy->getElementType(), EK::Int32QTy);
  // The accumulator adds products of input and weight, so the bias has to share the product of
  // their scales: 0.5 * 0.25 = 0.125. The comparison is exact, as all three are powers of two.
  EXPECT_EQ(biasTy->getScale(), 0.125f);
  EXPECT_EQ(biasTy->getOffset(), 0);
  EXPECT_EQ(valuesOf<int32_t>(fc->getBias()), c.expected) << c.what;
}

// Worked through: 2.0 / 0.125 = 16, -1.0 / 0.125 = -8 and 0.1875 / 0.125 = 1.5. For saturation
// 3.75e8 / 0.125 = 3e9, which is beyond the largest int32, 2147483647, so it must stop there and
// not wrap. The negative ties are -1.5, giving -2, and -0.5, giving 0.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, QuantizedFCBias,
    ::testing::Values(
        // 1.5 rounds to 2 and 0.5 to 0: ties go to even.
        BiasCase{"ties to even", {2.0f, -1.0f, 0.1875f, 0.0625f},
                 {16, -8, 2, 0}},
        BiasCase{"saturates", {3.75e8f, -3.75e8f}, {INT32_MAX, INT32_MIN}},
        BiasCase{"negative ties", {-0.1875f, -0.0625f}, {-2, 0}}));

TEST(InterpreterPostLowering, AComputedFloatBiasIsQuantizedWhereItIsComputed) {
  Module M;
  Function *F = M.createFunction("f");
  // A placeholder has no value at compile time, so the conversion cannot be done on a constant and
  // has to appear in the graph as a Quantize node.
  auto *bias = M.createPlaceholder(EK::FloatTy, {3}, "bias", false);
  buildQuantizedFC(M, F, bias);
  ASSERT_EQ(postLowering(F), "changed");
  auto *fc = liveNode<FullyConnectedNode>(F);
  ASSERT_TRUE(fc);
  auto *Q = llvm::dyn_cast<QuantizeNode>(fc->getBias().getNode());
  ASSERT_TRUE(Q);
  // The quantization has to read the placeholder directly, and its result type carries the same
  // scale and offset as a converted constant: 0.5 * 0.25 and 0.
  EXPECT_EQ(Q->getInput().getNode(), bias);
  EXPECT_EQ(Q->getResult().getType()->getElementType(), EK::Int32QTy);
  EXPECT_EQ(Q->getResult().getType()->getScale(), 0.125f);
  EXPECT_EQ(Q->getResult().getType()->getOffset(), 0);
}

TEST(InterpreterPostLowering, LeavesQuantizedBiasesAndFloatLayers) {
  Module M;
  Function *F = M.createFunction("f");
  // This bias already has the kind, scale and offset that the rewrite would give it, so there is
  // nothing left to do for the first layer.
  Constant *i32Bias = M.createConstant(EK::Int32QTy, {3}, 0.125f, 0, "b32");
  i32Bias->getPayloadMutable().zero();
  buildQuantizedFC(M, F, i32Bias);
  auto *x = M.createPlaceholder(EK::FloatTy, {1, 2}, "x", false);
  auto *w = M.createPlaceholder(EK::FloatTy, {2, 3}, "wf", false);
  // The second layer has a float constant as bias, as the rewritten layers above do, but its input
  // and weights are float too. A float bias alone must not set off the rewrite.
  F->createSave("outf", F->createFullyConnected("fcf", x, w,
                                                floatConstant(M, "bf",
                                                              {1, 2, 3})));
  // The node count is compared as well as the answer, so that nodes added without being reported
  // would show.
  const size_t nodes = F->getNodes().size();
  ASSERT_EQ(postLowering(F), "unchanged");
  EXPECT_EQ(F->getNodes().size(), nodes);

  Function *empty = M.createFunction("empty");
  EXPECT_EQ(postLowering(empty), "unchanged");
}

/// A 1x1 channelwise-quantized convolution of two output channels over an
/// i8 input of scale \p inScale.
ChannelwiseQuantizedConvolutionNode *
buildChannelwise(Module &M, Function *F, llvm::StringRef name, float inScale,
                 NodeValue bias, std::vector<float> filterScales) {
  // A 1x1 kernel over a 2x2 image with one channel and two filters gives {1, 2, 2, 2}.
  // filterScales and the bias need two entries, one for each output channel. The names derive from
  // the given one, which keeps the values of two such convolutions apart in one module.
  auto *in = M.createPlaceholder(EK::Int8QTy, {1, 2, 2, 1}, inScale, 0,
                                 name.str() + "_in", false);
  Constant *filter = M.createConstant(EK::Int8QTy, {2, 1, 1, 1}, 1.0f, 0,
                                      name.str() + "_filter");
  filter->getPayloadMutable().zero();
  Constant *fScales = floatConstant(M, name.str() + "_fs", filterScales);
  Constant *fOffsets =
      M.createConstant(EK::Int32ITy, {2}, name.str() + "_fo");
  fOffsets->getPayloadMutable().zero();
  // These starting bias scales are plain ones, which the rewrite has to replace by the product of
  // input and filter scale for each channel.
  Constant *bScales = floatConstant(M, name.str() + "_bs", {1.0f, 1.0f});
  Constant *bOffsets =
      M.createConstant(EK::Int32ITy, {2}, name.str() + "_bo");
  bOffsets->getPayloadMutable().zero();
  // Both quantize arguments are false, so the float bias is still in place when the post-lowering
  // step runs.
  auto *conv = F->createChannelwiseQuantizedConv(
      name, in, filter, bias, fScales, fOffsets, bScales, bOffsets,
      M.uniqueType(EK::Int8QTy, {1, 2, 2, 2}, 1.0f, 0), {1, 1}, {1, 1},
      {0, 0, 0, 0}, 1, {1, 1}, /*quantizeFilter=*/false,
      /*quantizeBias=*/false, quantization::Schema::Asymmetric, EK::Int8QTy,
      EK::Int32QTy);
  F->createSave(name.str() + "_out", conv);
  return conv;
}

TEST(InterpreterPostLowering, ChannelwiseBiasesGetPerChannelScales) {
  Module M;
  Function *F = M.createFunction("f");
  // Input scale 2.0 times the filter scales {0.5, 0.25} gives bias scales {1.0, 0.5}. The bias {3,
  // -1} then becomes {3 / 1.0, -1 / 0.5} = {3, -2}.
  auto *old = buildChannelwise(M, F, "cw", 2.0f,
                               floatConstant(M, "bias", {3.0f, -1.0f}),
                               {0.5f, 0.25f});
  ASSERT_EQ(postLowering(F), "changed");
  auto *cw = liveNode<ChannelwiseQuantizedConvolutionNode>(F);
  ASSERT_TRUE(cw);
  // The rewrite makes a new node and moves the users over to it. The old pointer is read again
  // below, which works because the replaced node is still in the function at that point.
  EXPECT_NE(cw, old);
  EXPECT_EQ(cw->getBias().getType()->getElementType(), EK::Int32QTy);
  // The scale in the bias type is a plain 1.0; the scales that apply are the per-channel ones
  // checked next.
  EXPECT_EQ(cw->getBias().getType()->getScale(), 1.0f);
  EXPECT_EQ(valuesOf<int32_t>(cw->getBias()), (std::vector<int32_t>{3, -2}));
  EXPECT_EQ(valuesOf<float>(cw->getBiasScales()),
            (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(valuesOf<int32_t>(cw->getBiasOffsets()),
            (std::vector<int32_t>{0, 0}));
  // The new bias scales are a constant of their own, so another reader of the old one would not
  // see its values change. The filter scales are not altered and stay the same node.
  EXPECT_NE(cw->getBiasScales().getNode(), old->getBiasScales().getNode());
  EXPECT_EQ(cw->getFilterScales().getNode(), old->getFilterScales().getNode());

  // Its own output is left alone.
  EXPECT_EQ(postLowering(F), "unchanged");
}

TEST(InterpreterPostLowering, TwoChannelwiseConvolutionsGetTheirOwnScales) {
  Module M;
  Function *F = M.createFunction("f");
  // Both convolutions work out to the same bias scales, 1.0 * 1.0 for each channel, so equal
  // contents cannot tell the two constants apart; only their names can.
  buildChannelwise(M, F, "a", 1.0f, floatConstant(M, "ba", {1.0f, 2.0f}),
                   {1.0f, 1.0f});
  buildChannelwise(M, F, "b", 1.0f, floatConstant(M, "bb", {1.0f, 2.0f}),
                   {1.0f, 1.0f});
  ASSERT_EQ(postLowering(F), "changed");
  std::vector<std::string> scaleNames;
  // liveNode would return just the first match, so this loop gathers both convolutions itself. The
  // check for users skips the two nodes that were replaced.
  for (Node &N : F->getNodes()) {
    if (auto *cw = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
      if (cw->hasUsers()) {
        scaleNames.push_back(cw->getBiasScales().getNode()->getName().str());
      }
    }
  }
  // Asserted because the lines below index the vector.
  ASSERT_EQ(scaleNames.size(), 2u);
  EXPECT_NE(scaleNames[0], scaleNames[1]);
  // rfind with position 0 matches only at the start, so this is a prefix test. Whatever follows
  // the prefix is left open, as long as the two names differ.
  EXPECT_EQ(scaleNames[0].rfind("biasScales", 0), 0u) << scaleNames[0];
}

/// What a case builds: a lowered clip, Min(Splat hi, Max(Splat lo, x)), or
/// one of its halves alone (a lowered Relu is the Max).
enum class ClipForm { Both, MaxOnly, MinOnly };

/// What x is: the placeholder itself, a 1x1 convolution of it (which
/// "other" reads too when shared), or a concatenation of two such
/// convolutions or of one and the placeholder.
enum class ClipSource { Input, Conv, SharedConv, ConvConcat, MixedConcat };

// One pattern of splats, Max and Min, what feeds it, and the graph that must result, written as
// text in the notation of expressionOf.
struct LoweredClipCase {
  const char *what;
  EK kind;
  // MaxOnly uses lo alone and MinOnly hi alone, since the other splat is not created. The other
  // number in those cases has no effect.
  float lo, hi;
  ClipForm form;
  /// The splats are the RHS of the Max and the Min: Max(x, Splat 0) gives
  /// the bound for an equal x, 0 for -0.
  bool splatLast;
  /// The Max has a user besides the Min.
  bool maxShared;
  PrecisionConfiguration::QuantizationMode mode;
  /// What "out" (and "other", the Max's second reader) compute afterwards.
  const char *out;
  // Compared only when a second reader exists, that is with maxShared or a shared convolution;
  // other cases leave it empty.
  const char *other;
  ClipSource source = ClipSource::Input;
};

/// \p v as an expression: x, splat, max(a,b), min(a,b), clip(a,lo,hi),
/// conv or conv[lo,hi] with a fused clip.
std::string expressionOf(NodeValue v) {
  // The recursion follows the operands in order, so "max(splat,x)" and "max(x,splat)" are
  // different texts. That matters because the operand order decides which rewrites are allowed.
  Node *N = v.getNode();
  // A stream prints 6.0f as "6" and the infinities as "inf" and "-inf", the forms used in the
  // expected texts; std::to_string would give "6.000000".
  auto bound = [](float f) {
    std::ostringstream os;
    os << f;
    return os.str();
  };
  if (auto *CN = llvm::dyn_cast<ConvolutionNode>(N)) {
    llvm::ArrayRef<float> args = CN->getFusedActivationArgs();
    // A fused activation other than a clip with two bounds is shown as "conv?", which no case
    // expects, so it fails the comparison instead of passing for a plain convolution.
    if (CN->getFusedActivation() != FusedActivation::CLIP || args.size() != 2) {
      return CN->hasFusedActivation() ? "conv?" : "conv";
    }
    return "conv[" + bound(args[0]) + "," + bound(args[1]) + "]";
  }
  if (auto *C = llvm::dyn_cast<ConcatNode>(N)) {
    std::string parts;
    for (NodeValue in : C->getInputs()) {
      parts += (parts.empty() ? "" : ",") + expressionOf(in);
    }
    return "concat(" + parts + ")";
  }
  if (auto *C = llvm::dyn_cast<ClipNode>(N)) {
    return "clip(" + expressionOf(C->getInput()) + "," + bound(C->getMin()) +
           "," + bound(C->getMax()) + ")";
  }
  if (auto *X = llvm::dyn_cast<MaxNode>(N)) {
    return "max(" + expressionOf(X->getLHS()) + "," +
           expressionOf(X->getRHS()) + ")";
  }
  if (auto *X = llvm::dyn_cast<MinNode>(N)) {
    return "min(" + expressionOf(X->getLHS()) + "," +
           expressionOf(X->getRHS()) + ")";
  }
  // The splat's value is left out of the text. It becomes visible only once it has turned into a
  // bound of a clip.
  if (llvm::isa<SplatNode>(N)) {
    return "splat";
  }
  // Anything else is shown by its name, which is how the placeholders "x" and "y" get into the
  // expected texts; renaming them breaks the cases.
  return N->getName().str();
}

class LoweredClip : public ::testing::TestWithParam<LoweredClipCase> {};

TEST_P(LoweredClip, BecomesClipsWhereTheClipKernelGivesTheSameBits) {
  const LoweredClipCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  TypeRef ty = isQuantizedElemKind(c.kind)
                   ? M.uniqueType(c.kind, {1, 2, 2, 8}, 0.25f, 3)
                   : M.uniqueType(c.kind, {1, 2, 2, 8});
  NodeValue x = M.createPlaceholder(ty, "x", false)->getOutput();
  SaveNode *other = nullptr;
  const bool halves = c.source == ClipSource::ConvConcat ||
                      c.source == ClipSource::MixedConcat;
  if (c.source != ClipSource::Input) {
    // A convolution of x of 8 output channels, or 4 in a concatenation.
    auto convOf = [&](dim_t channels) {
      // The kernel is 1x1, so only the channel count changes. The weight and bias constants are
      // made without scale or offset, which suits the float kinds of the cases that use a
      // convolution.
      TypeRef outTy = M.uniqueTypeWithNewShape(ty, {1, 2, 2, channels});
      return F
          ->createConv("conv", x,
                       M.createConstant(c.kind, {channels, 1, 1, 8}, "w"),
                       M.createConstant(c.kind, {channels}, "b"), outTy, {1, 1},
                       {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
          ->getResult();
    };
    // In a concatenation each part has 4 channels, so joining two of them along dimension 3
    // restores the 8 channels of ty, the type the Max, the Min and the splats share.
    NodeValue conv = convOf(halves ? 4 : 8);
    if (c.source == ClipSource::SharedConv) {
      other = F->createSave("other", conv);
    }
    if (halves) {
      NodeValue second =
          c.source == ClipSource::ConvConcat
              ? convOf(4)
              : M.createPlaceholder(conv.getType(), "y", false)->getOutput();
      conv = F->createConcat("cat", {conv, second}, 3)->getResult();
    }
    x = conv;
  }
  // The value is built up in steps: source, then Max unless the form is MinOnly, then Min unless
  // it is MaxOnly. For Both the Min therefore reads the Max.
  NodeValue result = x;
  if (c.form != ClipForm::MinOnly) {
    auto *lo = F->createSplat("lo", ty, c.lo);
    result = c.splatLast ? F->createMax("max", ty, x, lo)->getResult()
                         : F->createMax("max", ty, lo, x)->getResult();
    if (c.maxShared) {
      // This is the same pointer that a shared convolution sets, so a case can check one second
      // reader and not both.
      other = F->createSave("other", result);
    }
  }
  if (c.form != ClipForm::MaxOnly) {
    auto *hi = F->createSplat("hi", ty, c.hi);
    result = c.splatLast ? F->createMin("clip", ty, result, hi)->getResult()
                         : F->createMin("clip", ty, hi, result)->getResult();
  }
  SaveNode *out = F->createSave("out", result);
  // Taken before the transformation so that its answer can be checked: it has to report a change
  // exactly when the text differs. The int8 clip expects the text it started with, so there the
  // answer must be false.
  const std::string before = expressionOf(out->getInput());
  Interpreter B;
  CompilationContext cctx;
  cctx.precisionConfiguration.quantizationMode = c.mode;
  Expected<bool> changed = B.transformPostLowering(F, cctx, nullptr);
  ASSERT_TRUE(bool(changed)) << ERR_TO_STRING(changed.takeError());
  EXPECT_EQ(expressionOf(out->getInput()), c.out) << c.what;
  EXPECT_EQ(*changed, before != c.out) << c.what;
  if (other) {
    EXPECT_EQ(expressionOf(other->getInput()), c.other) << c.what;
  }
  // The loop covers every clip in the function, also those without users. Types are uniqued in the
  // module, so comparing the pointers compares the whole type.
  for (const Node &N : F->getNodes()) {
    if (auto *clip = llvm::dyn_cast<ClipNode>(&N)) {
      EXPECT_EQ(clip->getResult().getType(), ty) << c.what;
    }
  }
}

constexpr auto kNone = PrecisionConfiguration::QuantizationMode::None;
constexpr auto kProfile = PrecisionConfiguration::QuantizationMode::Profile;
constexpr auto kBoth = ClipForm::Both;
constexpr auto kMax = ClipForm::MaxOnly;
constexpr auto kMin = ClipForm::MinOnly;
constexpr auto kConv = ClipSource::Conv;

// A Max alone has no upper limit and becomes a clip up to inf; a Min alone starts at -inf. When
// the Max has another reader, the two stay separate: clip(clip(x,0,inf),-inf,6) for "out" and
// clip(x,0,inf) for "other". With lo 6 and hi 0 the bounds do not form one range, so the Min
// becomes clip(...,-inf,0) over a Max that is kept.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, LoweredClip,
    ::testing::Values(
        LoweredClipCase{"float relu6", EK::FloatTy, 0, 6, kBoth, false, false,
                        kNone, "clip(x,0,6)", ""},
        LoweredClipCase{"float16", EK::Float16Ty, -1, 1, kBoth, false, false,
                        kNone, "clip(x,-1,1)", ""},
        LoweredClipCase{"bfloat16", EK::BFloat16Ty, 0, 6, kBoth, false, false,
                        kNone, "clip(x,0,6)", ""},
        LoweredClipCase{"an unbounded side", EK::FloatTy, -INFINITY, 2, kBoth,
                        false, false, kNone, "clip(x,-inf,2)", ""},
        LoweredClipCase{"float relu", EK::FloatTy, 0, 0, kMax, false, false,
                        kNone, "clip(x,0,inf)", ""},
        LoweredClipCase{"a lone minimum", EK::Float16Ty, 0, 1, kMin, false,
                        false, kNone, "clip(x,-inf,1)", ""},
        // Quantized maxima and minima requantize their operands.
        LoweredClipCase{"int8", EK::Int8QTy, 0, 6, kBoth, false, false, kNone,
                        "min(splat,max(splat,x))", ""},
        LoweredClipCase{"int8 relu", EK::Int8QTy, 0, 0, kMax, false, false,
                        kNone, "max(splat,x)", ""},
        // Max(x, Splat 0) gives the bound for an equal x, +0 for -0, where
        // the clip keeps -0; the Min above it is a clip of its own.
        LoweredClipCase{"a zero splat as the Max's RHS", EK::FloatTy, 0, 6,
                        kBoth, true, false, kNone, "clip(max(x,splat),-inf,6)",
                        ""},
        LoweredClipCase{"relu with the zero last", EK::FloatTy, 0, 0, kMax,
                        true, false, kNone, "max(x,splat)", ""},
        // Another bound has the bits of an equal x.
        LoweredClipCase{"nonzero splats as the RHS", EK::FloatTy, -1, 6, kBoth,
                        true, false, kNone, "clip(x,-1,6)", ""},
        LoweredClipCase{"the Max read elsewhere", EK::FloatTy, 0, 6, kBoth,
                        false, true, kNone, "clip(clip(x,0,inf),-inf,6)",
                        "clip(x,0,inf)"},
        LoweredClipCase{"bounds out of order", EK::FloatTy, 6, 0, kBoth, false,
                        false, kNone, "clip(max(splat,x),-inf,0)", ""},
        LoweredClipCase{"an empty range", EK::FloatTy, 0, -INFINITY, kMin,
                        false, false, kNone, "min(splat,x)", ""},
        // A profile names the nodes of the graph it was recorded on.
        LoweredClipCase{"while profiling", EK::FloatTy, 0, 6, kBoth, false,
                        false, kProfile, "min(splat,max(splat,x))", ""},
        LoweredClipCase{"relu while profiling", EK::FloatTy, 0, 0, kMax, false,
                        false, kProfile, "max(splat,x)", ""},
        // A float convolution read only by the lowered form clips as it
        // stores its results.
        LoweredClipCase{"relu6 after a convolution", EK::FloatTy, 0, 6, kBoth,
                        false, false, kNone, "conv[0,6]", "", kConv},
        LoweredClipCase{"relu after a convolution", EK::FloatTy, 0, 0, kMax,
                        false, false, kNone, "conv[0,inf]", "", kConv},
        LoweredClipCase{"a minimum after a convolution", EK::FloatTy, 0, 2,
                        kMin, false, false, kNone, "conv[-inf,2]", "", kConv},
        LoweredClipCase{"a convolution read elsewhere", EK::FloatTy, 0, 6,
                        kBoth, false, false, kNone, "clip(conv,0,6)", "conv",
                        ClipSource::SharedConv},
        LoweredClipCase{"a shared Max after a convolution", EK::FloatTy, 0, 6,
                        kBoth, false, true, kNone,
                        "clip(conv[0,inf],-inf,6)", "conv[0,inf]", kConv},
        LoweredClipCase{"a float16 convolution", EK::Float16Ty, 0, 6, kBoth,
                        false, false, kNone, "clip(conv,0,6)", "", kConv},
        LoweredClipCase{"a convolution while profiling", EK::FloatTy, 0, 6,
                        kBoth, false, false, kProfile,
                        "min(splat,max(splat,conv))", "", kConv},
        // Clipping every part of a concatenation clips the whole.
        LoweredClipCase{"relu after a concatenation of convolutions",
                        EK::FloatTy, 0, 0, kMax, false, false, kNone,
                        "concat(conv[0,inf],conv[0,inf])", "",
                        ClipSource::ConvConcat},
        LoweredClipCase{"a concatenation with another part", EK::FloatTy, 0, 6,
                        kBoth, false, false, kNone, "clip(concat(conv,y),0,6)",
                        "", ClipSource::MixedConcat}));

//===----------------------------------------------------------------------===//
// Compilation
//===----------------------------------------------------------------------===//

/// out = x * w + w over [4], w a constant.
struct SmallNetwork {
  // Members are initialized in the order of declaration, and the function, the placeholder and the
  // constant are all created through M, so M has to stay first.
  Module M;
  Function *F = M.createFunction("net");
  Placeholder *x = M.createPlaceholder(EK::FloatTy, {4}, "x", false);
  Constant *w = M.createConstant(EK::FloatTy, {4}, "w");
  Placeholder *out;

  SmallNetwork() {
    auto W = w->getHandle<float>();
    for (dim_t i = 0; i < 4; ++i) {
      // The weights are -1, -0.5, 0 and 0.5. expectOutput repeats this formula, so both have to
      // change together.
      W.raw(i) = 0.5f * float(i) - 1.0f;
    }
    // The constant is read by the multiplication and by the addition. The placeholder behind the
    // save is kept, as it is the key under which the result is looked up.
    out = F->createSave("out", F->createAdd("add", F->createMul("mul", x, w),
                                            w))
              ->getPlaceholder();
  }

  // Optimizes F in place and compiles it. The backend is local and gone on return, so the compiled
  // function is used without it. On failure the result is null, which the callers' ASSERT_TRUE
  // catches.
  std::unique_ptr<CompiledFunction> compile(const BackendOptions &opts) {
    Interpreter B;
    CompilationContext cctx;
    cctx.backendOptions = opts;
    EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(F, B, cctx)));
    auto compiled = B.compile(F, opts);
    EXPECT_TRUE(bool(compiled));
    return compiled ? std::move(*compiled) : nullptr;
  }

  // Binds x to 1, 2, 3, 4 and makes room for the result. No other placeholder is bound, so a test
  // whose function has more, such as one for traces, has to allocate it itself.
  std::unique_ptr<ExecutionContext> context() {
    auto ctx = std::make_unique<ExecutionContext>();
    auto X = ctx->getPlaceholderBindings()->allocate(x)->getHandle<float>();
    for (dim_t i = 0; i < 4; ++i) {
      X.raw(i) = float(i) + 1.0f;
    }
    ctx->getPlaceholderBindings()->allocate(out);
    return ctx;
  }

  void expectOutput(ExecutionContext &ctx) {
    auto Y = ctx.getPlaceholderBindings()->get(out)->getHandle<float>();
    for (dim_t i = 0; i < 4; ++i) {
      const float wv = 0.5f * float(i) - 1.0f;
      // The expected results are -2, -1.5, 0 and 2.5; for i = 3 that is 4 * 0.5 + 0.5. Every
      // intermediate value is exact in float, so plain equality holds.
      EXPECT_EQ(Y.raw(i), (float(i) + 1.0f) * wv + wv) << i;
    }
  }
};

TEST(InterpreterCompile, AFloatClipIsRunAsOneClipWithoutSplats) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(EK::FloatTy, {3, 5}, "x", false);
  F->createSave("out", F->createClip("relu6", x, 0.0f, 6.0f));
  Interpreter B;
  CompilationContext cctx;
  // Only the optimized graph is examined here; nothing is compiled or run.
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, B, cctx)));
  unsigned clips = 0;
  for (const Node &N : F->getNodes()) {
    EXPECT_FALSE(llvm::isa<SplatNode>(&N) || llvm::isa<MaxNode>(&N) ||
                 llvm::isa<MinNode>(&N))
        << N.getKindName();
    // The test for the node type yields a bool, so each clip adds 1. The total of one rules out
    // both a vanished clip and a pair of half-open ones.
    clips += llvm::isa<ClipNode>(&N);
  }
  EXPECT_EQ(clips, 1u);
}

/// A float convolution followed by an activation that lowers to a clip.
struct ActivationAfterConvCase {
  const char *what;
  /// A Relu when false, else Clip(lo, hi).
  bool clip;
  // Not read for a Relu, whose lower bound is taken as 0 with no upper one.
  float lo, hi;
};

class ActivationAfterConv
    : public ::testing::TestWithParam<ActivationAfterConvCase> {};

TEST_P(ActivationAfterConv, RunsInsideTheConvolutionWithTheSameBits) {
  const ActivationAfterConvCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  // Height, width, input channels and output channels all differ, so mixing up two axes changes
  // the result or the shape. Padding 1 with a 3x3 kernel keeps the 5x6 image size.
  const dim_t H = 5, W = 6, C = 3, OC = 4;
  auto *x = M.createPlaceholder(EK::FloatTy, {1, H, W, C}, "x", false);
  Constant *filter = M.createConstant(EK::FloatTy, {OC, 3, 3, C}, "filter");
  Constant *bias = M.createConstant(EK::FloatTy, {OC}, "bias");
  // The fixed seed makes runs repeatable with a given standard library. The range lies around
  // zero, so values of both signs enter the sums. The same generator goes on to fill the input
  // below, so the order of the fills is part of the data.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  for (float &v : filter->getPayloadMutable().getHandle<float>()) {
    v = dist(gen);
  }
  for (float &v : bias->getPayloadMutable().getHandle<float>()) {
    v = dist(gen);
  }
  TypeRef outTy = M.uniqueType(EK::FloatTy, {1, H, W, OC});
  auto *conv = F->createConv("conv", x, filter, bias, outTy, {3, 3}, {1, 1},
                             {1, 1, 1, 1}, 1, {1, 1}, NHWC);
  NodeValue act = c.clip ? F->createClip("act", conv, c.lo, c.hi)->getResult()
                         : F->createRelu("act", conv)->getResult();
  Placeholder *out = F->createSave("out", act)->getPlaceholder();

  Interpreter B;
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, B, cctx)));
  unsigned convs = 0;
  // No separate activation may remain in any form, and the one convolution has to carry it.
  // Without this the comparison of results could pass with the activation still run as a node of
  // its own.
  for (const Node &N : F->getNodes()) {
    EXPECT_FALSE(llvm::isa<ClipNode>(&N) || llvm::isa<MaxNode>(&N) ||
                 llvm::isa<MinNode>(&N) || llvm::isa<SplatNode>(&N))
        << c.what << ": " << N.getKindName();
    if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
      ++convs;
      EXPECT_EQ(CN->getFusedActivation(), FusedActivation::CLIP) << c.what;
    }
  }
  EXPECT_EQ(convs, 1u);
  auto compiled = B.compile(F, BackendOptions());
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError());

  ExecutionContext ctx;
  auto X = ctx.getPlaceholderBindings()->allocate(x)->getHandle<float>();
  for (float &v : X) {
    v = dist(gen);
  }
  // A negative zero and a NaN are planted among the random inputs. Element 7 is row 0, column 2,
  // channel 1, so the NaN reaches the outputs of rows 0 and 1 and columns 1 to 3 in all 4
  // channels, 24 values in total.
  X.raw(5) = -0.0f;
  X.raw(7) = NAN;
  ctx.getPlaceholderBindings()->allocate(out);
  ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&ctx)));

  // The convolution's loops (taps in row, column, channel order, bias
  // last), then the lowered activation: Max(x, Splat 0) for a Relu,
  // Min(Max(x, Splat lo), Splat hi) for a clip.
  auto Fh = filter->getPayload().getHandle<float>();
  auto Bh = bias->getPayload().getHandle<float>();
  auto Y = ctx.getPlaceholderBindings()->get(out)->getHandle<float>();
  for (dim_t h = 0; h < H; ++h) {
    for (dim_t w = 0; w < W; ++w) {
      for (dim_t d = 0; d < OC; ++d) {
        float sum = 0.0f;
        for (dim_t fx = 0; fx < 3; ++fx) {
          for (dim_t fy = 0; fy < 3; ++fy) {
            // The conversion to signed comes before the padding of 1 is taken off: for h = 0 and
            // fx = 0 the row is -1 and the tap is skipped, where an unsigned value would wrap to a
            // huge one.
            const int64_t ih = int64_t(h + fx) - 1, iw = int64_t(w + fy) - 1;
            if (ih < 0 || iw < 0 || ih >= int64_t(H) || iw >= int64_t(W)) {
              continue;
            }
            for (dim_t ch = 0; ch < C; ++ch) {
              const float p =
                  Fh.at({d, fx, fy, ch}) * X.at({0, dim_t(ih), dim_t(iw), ch});
              // The product is held in a float of its own before it is added. The results are
              // compared by bits, so the order of the taps and the rounding of each step matter; a
              // fused multiply-add rounds once and can end in another last bit.
              sum = sum + p;
            }
          }
        }
        sum = sum + Bh.at({d});
        const float lo = c.clip ? c.lo : 0.0f;
        // The sum is kept unless the bound is strictly greater. A NaN fails both this comparison
        // and the one with hi and comes through unchanged, and a sum of -0 against a bound of 0
        // stays -0.
        float y = lo > sum ? lo : sum;
        if (c.clip) {
          y = c.hi < y ? c.hi : y;
        }
        const float got = Y.at({0, h, w, d});
        // The bits are compared because == takes -0 and 0 for equal and a NaN for different from
        // itself. Where a NaN is expected any NaN will do, whatever its payload.
        uint32_t gotBits, wantBits;
        std::memcpy(&gotBits, &got, 4);
        std::memcpy(&wantBits, &y, 4);
        EXPECT_TRUE(std::isnan(y) ? std::isnan(got) : gotBits == wantBits)
            << c.what << " at " << h << ", " << w << ", " << d << ": " << got
            << " instead of " << y;
      }
    }
  }
}

// The Relu checks a range open above, relu6 one that starts at zero, and the narrow clip a range
// with a negative lower bound that cuts on both sides.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, ActivationAfterConv,
    ::testing::Values(ActivationAfterConvCase{"relu", false, 0, 0},
                      ActivationAfterConvCase{"relu6", true, 0, 6},
                      ActivationAfterConvCase{"narrow clip", true, -0.5f,
                                              0.25f}));

TEST(InterpreterCompile, CollectsConstantsWhenAsked) {
  SmallNetwork net;
  BackendOptions opts;
  opts.collectConstants = true;
  auto compiled = net.compile(opts);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->getCompileBackendName(), "Interpreter");
  // With the constants held by the bundle, the function runs right after compilation, with no
  // device manager involved.
  EXPECT_NE(compiled->getRuntimeBundle().getConstants(), nullptr);
  auto ctx = net.context();
  ASSERT_FALSE(ERR_TO_BOOL(compiled->execute(ctx.get())));
  net.expectOutput(*ctx);
}

TEST(InterpreterCompile, LeavesConstantsToTheDeviceOtherwise) {
  SmallNetwork net;
  BackendOptions opts;
  opts.collectConstants = false;
  auto compiled = net.compile(opts);
  ASSERT_TRUE(compiled);
  // The cast is needed to reach getConstants, which is asked on the interpreter's own function
  // type.
  auto *IF = static_cast<InterpreterFunction *>(compiled.get());
  EXPECT_EQ(compiled->getRuntimeBundle().getConstants(), nullptr);
  EXPECT_TRUE(IF->getConstants().empty());
  // The size is known from compilation although the data is absent, so whoever supplies the
  // constants can tell how much room they take.
  EXPECT_GT(compiled->getRuntimeBundle().getConstantWeightSize(), 0u);
  // A run before the constants are there is refused, not a crash.
  auto early = net.context();
  EXPECT_TRUE(ERR_TO_BOOL(compiled->execute(early.get())));

  // Declared after the compiled function, so it is destroyed first; the device is given just a raw
  // pointer to that function, which stays owned by this test.
  std::unique_ptr<runtime::DeviceManager> device(
      runtime::createInterpreterDeviceManager(
          runtime::DeviceConfig("Interpreter")));
  std::promise<Error> added;
  // The outcome arrives through a callback, possibly on another thread, so the test waits on the
  // future before it looks at the bundle. The callback refers to the local promise, which
  // therefore has to live until the callback has run.
  device->addNetwork(&net.M, {{"net", compiled.get()}},
                     [&](const Module *, Error err) {
                       added.set_value(std::move(err));
                     });
  ASSERT_FALSE(ERR_TO_BOOL(added.get_future().get()));
  EXPECT_NE(compiled->getRuntimeBundle().getConstants(), nullptr);
  EXPECT_FALSE(IF->getConstants().empty());
  auto ctx = net.context();
  // The function is run directly and not through the device: adding the network put the constants
  // into this same object, so the call that was refused before now succeeds.
  ASSERT_FALSE(ERR_TO_BOOL(compiled->execute(ctx.get())));
  net.expectOutput(*ctx);
  ERR_TO_VOID(device->stop());
}

TEST(InterpreterCompile, AutoInstrumentationTracesEveryInstruction) {
  SmallNetwork net;
  BackendOptions opts;
  opts.autoInstrument = true;
  auto compiled = net.compile(opts);
  ASSERT_TRUE(compiled);
  const TraceInfo &info = compiled->getTraceInfo();
  EXPECT_TRUE(info.enabled);
  EXPECT_TRUE(info.automatic);
  EXPECT_EQ(info.eventDataSize, 8u);
  // All events of the function are recorded into one placeholder, which is the key of the map; its
  // value lists the events expected for a run.
  ASSERT_EQ(info.events.size(), 1u);
  Placeholder *tracePH = info.events.begin()->first;
  const size_t expectedEvents = info.events.begin()->second.size();
  EXPECT_GT(expectedEvents, 0u);

  auto ctx = net.context();
  // The compiled function writes its time stamps into this extra placeholder, which context() does
  // not bind. It is zeroed so that it starts with defined contents.
  ctx->getPlaceholderBindings()->allocate(tracePH)->zero();
  ctx->setTraceContext(std::make_unique<TraceContext>(
      TraceEvent::OPERATOR | TraceEvent::RUNTIME));
  ASSERT_FALSE(ERR_TO_BOOL(compiled->execute(ctx.get())));
  net.expectOutput(*ctx);
  size_t operatorEvents = 0;
  for (const TraceEvent &event : ctx->getTraceContext()->getTraceEvents()) {
    // Instruction events are recognized by their "kind" argument, so other events recorded in the
    // same context do not disturb the count.
    if (event.args.count("kind")) {
      operatorEvents++;
      EXPECT_FALSE(event.args.at("kind").empty()) << event.name;
    }
  }
  EXPECT_EQ(operatorEvents, expectedEvents);

  // Without OPERATOR in the level mask nothing is translated.
  auto quiet = net.context();
  // The same compiled function is run again with a context of its own, so the events of the first
  // run cannot leak into this check.
  quiet->getPlaceholderBindings()->allocate(tracePH)->zero();
  quiet->setTraceContext(std::make_unique<TraceContext>(TraceEvent::RUNTIME));
  ASSERT_FALSE(ERR_TO_BOOL(compiled->execute(quiet.get())));
  for (const TraceEvent &event :
       quiet->getTraceContext()->getTraceEvents()) {
    EXPECT_EQ(event.args.count("kind"), 0u) << event.name;
  }
}

TEST(InterpreterCompile, TheCompilePipelineFoldsConstantsOnIt) {
  // (w + w) * 3 folds into one constant whose values are computed here.
  Module M;
  Function *F = M.createFunction("f");
  Constant *w = M.createConstant(EK::FloatTy, {3}, "w");
  auto W = w->getHandle<float>();
  W.raw(0) = 1.25f;
  W.raw(1) = -2.5f;
  // 0.1 has no exact float value, so this element would show a difference in rounding that 1.25
  // and -2.5, which give 7.5 and -15, would hide.
  W.raw(2) = 0.1f;
  auto *three = F->createSplat("three", M.uniqueType(EK::FloatTy, {3}), 3.0f);
  auto *x = M.createPlaceholder(EK::FloatTy, {3}, "x", false);
  Node *sum = F->createMul("mul", F->createAdd("add", w, w), three);
  // The addition of the placeholder keeps the last node from being constant and gives the product
  // a user. Folding is asked for the product alone.
  F->createSave("out", F->createAdd("use", sum, x));
  Expected<std::vector<Constant *>> folded = constantFold(sum);
  ASSERT_TRUE(bool(folded));
  // The inner sum must not turn up as a constant of its own: one folded result stands for the
  // whole expression.
  ASSERT_EQ(folded->size(), 1u);
  auto C = (*folded)[0]->getHandle<float>();
  for (dim_t i = 0; i < 3; ++i) {
    // The expectation performs the same two float operations in the same order as the graph, so
    // exact equality is the right test. It reads w after the folding, which must therefore leave
    // that constant's values alone.
    EXPECT_EQ(C.raw(i), (W.raw(i) + W.raw(i)) * 3.0f) << i;
  }
}

} // namespace
