// Element-type conversion of functions: float into float16 or bfloat16 with
// clipping and kept kinds, storage passed through the 16-bit kind, fused
// rows and indices.

#include "CompilePipelineTestUtils.h"
#include "TestHelpers.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/TypeAToTypeBFunctionConverter.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using Kind = Kinded::Kind;

// Gives each test its own module, empty function and default configuration, since gtest builds a
// new fixture per test. A test builds a graph, sets fields of precision, runs a conversion and
// then inspects the nodes through the pointers it already holds: a converted node changes its type
// in place, and ConvertTo and Clip nodes are added around it.
class TypeConversionTest : public ::testing::Test {
protected:
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false);
  }
  Constant *constant(llvm::StringRef name, llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy) {
    Constant *C = M.createConstant(kind, dims, name);
    C->getPayloadMutable().zero();
    return C;
  }
  size_t count(Kind kind) const { return test::countNodes(*F, kind); }

  Module M;
  // Initialized from M, so M has to stay declared before it.
  Function *F = M.createFunction("f");
  PrecisionConfiguration precision;
};

// One clipping setup with the exact graph text expected from it.
struct ClipCase {
  const char *name;
  bool skipInputs;
  PrecisionConfiguration::Float16Format format;
  const char *converted;
};

class Float16Clipping : public TypeConversionTest,
                        public ::testing::WithParamInterface<ClipCase> {};

// A lone Relu has one float edge in and one out, so the text shows both places for a clip: after
// the conversion into the 16-bit kind, and before the conversion back to float.
TEST_P(Float16Clipping, ConversionsAtTheEdgesAreClipped) {
  const ClipCase &c = GetParam();
  F->createSave("out", F->createRELU("relu", input("x", {4})));
  precision.convertToFP16 = true;
  precision.clipFP16 = true;
  precision.clipFP16SkipInputs = c.skipInputs;
  precision.float16Format = c.format;
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(describeFunction(*F), c.converted);
  EXPECT_TRUE(F->verify());
}

// Follow the operands, not the line order: x_converted is printed after the relu that depends on
// it. BothSides runs x, x_converted, x_clipped, relu, relu_clipped, relu_converted, out. The bound
// 65504 is the largest finite float16. OutputsOnly loses just x_clipped, so relu reads x_converted
// directly while its result is still clipped.
INSTANTIATE_TEST_SUITE_P(
    Conversion, Float16Clipping,
    ::testing::Values(
        ClipCase{"BothSides", false,
                 PrecisionConfiguration::Float16Format::FP16,
                 "Relu relu(x_clipped) : float16<4>\n"
                 "Save out_save(relu_converted, out) :\n"
                 "Clip relu_clipped(relu) min=-65504 max=65504 : float16<4>\n"
                 "ConvertTo relu_converted(relu_clipped) : float<4>\n"
                 "ConvertTo x_converted(x) : float16<4>\n"
                 "Clip x_clipped(x_converted) min=-65504 max=65504 : "
                 "float16<4>\n"},
        ClipCase{"OutputsOnly", true,
                 PrecisionConfiguration::Float16Format::FP16,
                 "Relu relu(x_converted) : float16<4>\n"
                 "Save out_save(relu_converted, out) :\n"
                 "Clip relu_clipped(relu) min=-65504 max=65504 : float16<4>\n"
                 "ConvertTo relu_converted(relu_clipped) : float<4>\n"
                 "ConvertTo x_converted(x) : float16<4>\n"},
        // Into bfloat16 and back out of it the clip is to bfloat16's own
        // finite range.
        ClipCase{"BFloat16", false,
                 PrecisionConfiguration::Float16Format::BFloat16,
                 "Relu relu(x_clipped) : bfloat16<4>\n"
                 "Save out_save(relu_converted, out) :\n"
                 "Clip relu_clipped(relu) min=-3.38953e+38 max=3.38953e+38 : "
                 "bfloat16<4>\n"
                 "ConvertTo relu_converted(relu_clipped) : float<4>\n"
                 "ConvertTo x_converted(x) : bfloat16<4>\n"
                 "Clip x_clipped(x_converted) min=-3.38953e+38 "
                 "max=3.38953e+38 : bfloat16<4>\n"}),
    [](const ::testing::TestParamInfo<ClipCase> &info) {
      // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
      // and underscores.
      return std::string(info.param.name);
    });

// The Reshape's own conversions are plain; the Tanh clips what it reads.
TEST_F(TypeConversionTest, DataMovementConversionsAreNeverClipped) {
  // The data runs from x to float16, through the Reshape, back to float (reshape_converted__1), to
  // float16 again (reshape_converted), through the clip into the Tanh, then back to float. Each
  // converted node gets conversions on its own edges, so the detour through float between two
  // converted neighbours stays in the text. The Tanh's result is not clipped, unlike the Relu's
  // above; tanh lies between -1 and 1.
  auto *reshape = F->createReshape("reshape", input("x", {2, 2}), {4});
  F->createSave("out", F->createTanh("tanh", reshape));
  precision.convertToFP16 = true;
  precision.clipFP16 = true;
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(describeFunction(*F),
            "Reshape reshape(x_converted) : float16<4>\n"
            "Tanh tanh(reshape_clipped) : float16<4>\n"
            "Save out_save(tanh_converted, out) :\n"
            "ConvertTo tanh_converted(tanh) : float<4>\n"
            "ConvertTo reshape_converted(reshape_converted__1) : float16<4>\n"
            "Clip reshape_clipped(reshape_converted) min=-65504 max=65504 : "
            "float16<4>\n"
            "ConvertTo reshape_converted__1(reshape) : float<4>\n"
            "ConvertTo x_converted(x) : float16<2 x 2>\n");
}

TEST_F(TypeConversionTest, KeptKindStaysFloatBetweenConvertedNeighbours) {
  auto *selected = input("sel", {2, 1}, ElemKind::Int64ITy);
  auto *relu = F->createRELU("relu", input("x", {2, 3}));
  auto *sm = F->createSoftMax("sm", relu, selected);
  auto *tanh = F->createTanh("tanh", sm);
  F->createSave("out", tanh);
  precision.convertToFP16 = true;
  // Without useSetAsWhitelist, the set names the kinds to leave alone.
  precision.precisionModeKindSet.insert(Kind::SoftMaxNodeKind);
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(sm->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(relu->getResult().getElementType(), ElemKind::Float16Ty);
  EXPECT_EQ(tanh->getResult().getElementType(), ElemKind::Float16Ty);
  // The neighbours convert on their own edges.
  EXPECT_EQ(sm->getInput().getNode()->getKind(), Kind::ConvertToNodeKind);
  // The two conversions run in opposite directions: the one before the SoftMax takes relu's
  // float16 back to float, this one takes the float result to the float16 that tanh reads.
  EXPECT_EQ(tanh->getInput().getNode()->getKind(), Kind::ConvertToNodeKind);
  EXPECT_TRUE(F->verify());
}

TEST_F(TypeConversionTest, WhitelistConvertsOnlyItsKinds) {
  auto *selected = input("sel", {2, 1}, ElemKind::Int64ITy);
  auto *relu = F->createRELU("relu", input("x", {2, 3}));
  auto *sm = F->createSoftMax("sm", relu, selected);
  F->createSave("out", sm);
  precision.convertToFP16 = true;
  // Reverses the meaning of the set: with the same entry as in the test above, the SoftMax is now
  // converted and the Relu stays float.
  precision.useSetAsWhitelist = true;
  precision.precisionModeKindSet.insert(Kind::SoftMaxNodeKind);
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(sm->getResult().getElementType(), ElemKind::Float16Ty);
  EXPECT_EQ(relu->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_TRUE(F->verify());
}

TEST_F(TypeConversionTest, FullyConnectedOverQuantizedDataStaysFloat) {
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {2, 3}, 0.5f, 0, "x", false);
  auto *w = M.createPlaceholder(ElemKind::Int8QTy, {3, 4}, 0.5f, 0, "w", false);
  // Data and weights are Int8QTy; only the bias and the result are float. Converting just those
  // two would split the node between kinds, so it is left whole, and the zero count below shows
  // that no edge got a conversion, the bias included.
  auto *fc = F->createFullyConnected("fc", x, w, input("b", {4}),
                                     M.uniqueType(ElemKind::FloatTy, {2, 4}));
  F->createSave("out", fc);
  precision.convertToFP16 = true;
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(fc->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(fc->getBias().getNode()->getName(), "b");
  EXPECT_EQ(count(Kind::ConvertToNodeKind), 0u);
}

TEST_F(TypeConversionTest, KeptFloatBiasReadsTheResultItWasGiven) {
  // The bias is the second result of its producer, which stays float.
  auto *stats = F->addNode(new MeanVarNormalizationNode(
      "stats", input("s", {2, 4}), input("m", {4}), input("v", {4}), 1, 0.5f));
  auto *fc = F->createFullyConnected("fc", input("x", {2, 3}),
                                     input("w", {3, 4}), stats->getNewVar());
  F->createSave("out", fc);
  F->createSave("mean", stats->getNewMean());
  precision.convertToFP16 = true;
  // Two settings work together: the bias is exempt from conversion, and the producer's kind is
  // kept, so its result is still float and can feed the converted FullyConnected with no ConvertTo
  // between them.
  precision.skipBiasFP32ToFP16Convert = true;
  precision.precisionModeKindSet.insert(Kind::MeanVarNormalizationNodeKind);
  convertFunctionToFloat16(F, precision);
  EXPECT_EQ(fc->getResult().getElementType(), ElemKind::Float16Ty);
  // Compares the value rather than only its node: the producer also offers getNewMean(), so the
  // right node alone would not prove the right bias.
  EXPECT_EQ(fc->getBias(), stats->getNewVar());
  EXPECT_TRUE(F->verify());
}

TEST_F(TypeConversionTest, StorageIsPassedThroughTheHalfKind) {
  auto *x = input("x", {4});
  auto *y = input("y", {4});
  auto *bias = constant("bias", {4});
  auto *shared = constant("shared", {4});
  auto *index = constant("index", {4}, ElemKind::Int32ITy);
  auto *fc = F->createFullyConnected(
      "fc", F->createReshape("r", x, {1, 4}), constant("w", {4, 4}), bias);
  F->createSave("out", fc);
  // Only written: not an input.
  F->createSave("written", F->createAdd("add", x, shared), y);
  F->createSave("also", shared);
  F->createSave("idx", index);
  precision.convertToFP16 = true;
  precision.convertPlaceholdersToFP16 = true;
  precision.convertConstantsToFP16 = true;
  precision.clipFP16 = true;
  precision.skipBiasFP32ToFP16Convert = true;
  convertFunctionToFloat16(F, precision);

  // Finds the conversion by name among the direct users: the storage's name followed at once by
  // the suffix, such as "xconvert_to".
  auto passedThrough = [&](Storage *S) {
    for (const NodeUse &use : S->getUsers()) {
      if (use.getUser()->getName() == S->getName().str() + "convert_to") {
        return true;
      }
    }
    return false;
  };
  // x and shared are float storage that the function reads. The bias is a float constant as well,
  // but skipBiasFP32ToFP16Convert exempts it, and index holds Int32ITy, which is not the kind
  // being converted.
  EXPECT_TRUE(passedThrough(x));
  EXPECT_FALSE(passedThrough(y));
  EXPECT_TRUE(passedThrough(shared));
  EXPECT_FALSE(passedThrough(bias));
  EXPECT_FALSE(passedThrough(index));
  // A placeholder goes there, through a clip and back, and everything else
  // of the function reads what comes back.
  ASSERT_EQ(x->getNumUsers(), 1u);
  // Walks the chain x, to, clip, back. A single user is asserted before each front(), which needs
  // a non-empty list; a second user would be a reader that bypasses the chain. x started with two
  // readers, the Reshape and the Add, so one user left means that both were moved.
  Node *to = x->getUsers().front().getUser();
  ASSERT_EQ(to->getNumUsers(), 1u);
  Node *clip = to->getUsers().front().getUser();
  EXPECT_EQ(clip->getKind(), Kind::ClipNodeKind);
  ASSERT_EQ(clip->getNumUsers(), 1u);
  Node *back = clip->getUsers().front().getUser();
  EXPECT_EQ(back->getName(), clip->getName().str() + "convert_back");
  // The chain ends in the type it began with, float<4>, so what read x before can read this value
  // instead.
  EXPECT_EQ(back->getType(0), x->getType(0));
  EXPECT_TRUE(F->verify());
}

TEST_F(TypeConversionTest, FusedRowsTakeTheirHalfPrecisionForm) {
  auto *data = M.createPlaceholder(ElemKind::UInt8FusedQTy, {5, 12}, 1.0f, 0,
                                   "data", false);
  auto *sls = F->createFusedRowwiseQuantizedSparseLengthsSum(
      "sls", data, input("idx", {3}, ElemKind::Int64ITy),
      input("len", {2}, ElemKind::Int32ITy), false, LengthsMode::Variable, 0);
  F->createSave("out", sls);
  precision.convertFusedToFP16 = true;
  convertFunctionToFloat16(F, precision);
  NodeValue converted = sls->getData();
  // The operand is now a new node named after the data. A 12-byte row is 4 bytes of data plus a
  // float scale and a float offset; in half precision those two take 4 bytes instead of 8, so the
  // row shrinks to 4 + 4 = 8 while the five rows remain.
  EXPECT_EQ(converted.getNode()->getName(), "data_FP16");
  EXPECT_EQ(converted.getElementType(), ElemKind::UInt8FusedFP16QTy);
  EXPECT_EQ(converted.dims(), llvm::ArrayRef<dim_t>({5, 8}));
}

// One fused data kind with the two conversion switches; read equals data where no conversion is
// expected.
struct ScaleOffsetCase {
  const char *name;
  ElemKind data;
  bool eightBit, fourBit;
  /// The kind the data is read as afterwards.
  ElemKind read;
};

class FusedScaleOffset : public TypeConversionTest,
                         public ::testing::WithParamInterface<ScaleOffsetCase> {};

TEST_P(FusedScaleOffset, ReachesFloatWhenAsked) {
  const ScaleOffsetCase &c = GetParam();
  // The opposite direction to the test above: a row of 8 bytes is 4 of data and two half-precision
  // values, and grows to 4 + 8 = 12 once scale and offset are floats. The sum holds for both the
  // eight-bit and the four-bit kind.
  auto *data = M.createPlaceholder(c.data, {5, 8}, 1.0f, 0, "data", false);
  auto *sls = F->createFusedRowwiseQuantizedSparseLengthsSum(
      "sls", data, input("idx", {3}, ElemKind::Int64ITy),
      input("len", {2}, ElemKind::Int32ITy), false, LengthsMode::Variable, 0);
  F->createSave("out", sls);
  precision.convert8BitFusedToFP32 = c.eightBit;
  precision.convert4BitFusedToFP32 = c.fourBit;
  convertFunctionToFP32ScaleOffset(F, precision);
  EXPECT_EQ(sls->getData().getElementType(), c.read);
  // Where the kind is unchanged, the node still reads 8-byte rows under the name "data", so
  // neither check would apply.
  if (c.read != c.data) {
    EXPECT_EQ(sls->getData().dims(), llvm::ArrayRef<dim_t>({5, 12}));
    EXPECT_EQ(sls->getData().getNode()->getName(), "data_FP32");
  }
}

// EightBitNotAsked turns on the four-bit switch alone, which shows that it does not reach
// eight-bit data.
INSTANTIATE_TEST_SUITE_P(
    Conversion, FusedScaleOffset,
    ::testing::Values(
        ScaleOffsetCase{"EightBit", ElemKind::UInt8FusedFP16QTy, true, false,
                        ElemKind::UInt8FusedQTy},
        ScaleOffsetCase{"EightBitNotAsked", ElemKind::UInt8FusedFP16QTy, false,
                        true, ElemKind::UInt8FusedFP16QTy},
        ScaleOffsetCase{"FourBit", ElemKind::UInt4FusedFP16QTy, false, true,
                        ElemKind::UInt4FusedQTy}),
    [](const ::testing::TestParamInfo<ScaleOffsetCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(TypeConversionTest, IndicesBecomeIndex64OncePerNode) {
  auto *data = M.createPlaceholder(ElemKind::UInt8FusedQTy, {5, 12}, 1.0f, 0,
                                   "data", false);
  auto *weights = input("wts", {3});
  auto *lengths = input("len", {2}, ElemKind::Int32ITy);
  auto *narrow = input("idx", {3}, ElemKind::Int32ITy);
  auto *wide = input("idx64", {3}, ElemKind::Int64ITy);
  auto *a = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      "a", data, weights, narrow, lengths, false, LengthsMode::Variable, 0);
  auto *b = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      "b", data, weights, narrow, lengths, false, LengthsMode::Variable, 0);
  auto *c = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      "c", data, weights, wide, lengths, false, LengthsMode::Variable, 0);
  for (Node *N : {(Node *)a, (Node *)b, (Node *)c}) {
    F->createSave(N->getName().str() + "_out", N->getNthResult(0));
  }
  convertFunctionIndicesToInt64(F, precision);
  // One conversion for a and one for b, although both read the same narrow input: the result is
  // not shared, hence the differing nodes below. c adds none, as its indices are Int64ITy already,
  // and neither do the lengths, which are Int32ITy too but are not indices.
  EXPECT_EQ(count(Kind::ConvertToNodeKind), 2u);
  EXPECT_NE(a->getIndices().getNode(), b->getIndices().getNode());
  EXPECT_EQ(a->getIndices().getElementType(), ElemKind::Int64ITy);
  EXPECT_EQ(c->getIndices().getNode(), wide);
  EXPECT_TRUE(F->verify());
}

TEST_F(TypeConversionTest, Index64NarrowsToIndex32) {
  auto *x = input("x", {4, 3});
  auto *idx = input("idx", {2}, ElemKind::Int64ITy);
  auto *gather = F->createGather("gather", x, idx, 0);
  F->createSave("out", gather);
  PrecisionConfiguration demotion;
  // Drives the converter directly with a source and a destination kind, here narrowing where the
  // test above widens. Only Int64ITy values match the source kind, so the Gather's indices change
  // while its float data and result stay as they are.
  TypeAToTypeBFunctionConverter converter(*F, ElemKind::Int64ITy,
                                          ElemKind::Int32ITy, demotion);
  converter.convert();
  EXPECT_EQ(gather->getIndices().getElementType(), ElemKind::Int32ITy);
  EXPECT_EQ(gather->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_TRUE(F->verify());
}

} // namespace
