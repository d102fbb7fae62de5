/*
 * Pins the kind catalogue: the number and printed name of every kind, the number ranges of the
 * families, the parsing of node names back to kinds, and the flags that each graph node kind
 * reports. One array of names, indexed by kind number, serves the numbering, range and parsing
 * tests, both as expected value and as failure label. The flag test instead builds one sample node
 * per graph node kind and looks its printed name up in a second table, so that table does not
 * depend on the numbering. A kind inserted in the middle shifts every later number, and then the
 * array, the literal bounds and the spot-checked numbers have to move together.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

/// The printed names of all kinds, in number order.
const char *const expectedKindNames[] = {
    "weightvar",
    // 1-10
    "allocactivation", "tensorview", "deallocactivation", "copy",
    "convolution", "convolutiongrad", "channelwisequantizedconvolution",
    "convtranspose", "convolution3d", "convolution3dgrad",
    // 11-20
    "batchnormalization", "maxpoolwithargmax", "maxpoolwithargmaxgrad",
    "maxpool", "avgpool", "avgpoolgrad", "argmax", "argmin",
    "adaptiveavgpool", "adaptiveavgpoolgrad",
    // 21-30
    "fullyconnected", "rowwisequantizedfullyconnected",
    "dynamicquantizedfullyconnected",
    "dynamicrowwisequantizedfullyconnected", "localresponsenormalization",
    "localresponsenormalizationgrad", "bucketize", "layernormalization",
    "softmax", "softmaxgrad",
    // 31-40
    "logsoftmax", "crossentropyloss", "crossentropylossgrad", "matmul",
    "batchmatmul", "batchedreduceadd", "batchedreducemin",
    "batchedreducemax", "batchedreduceprod", "cumsum",
    // 41-50
    "lengthssum", "sparselengthssum", "sparselengthssumgrad",
    "sparselengthsweightedsum", "sparselengthsweightedsumgrad", "embedding",
    "embeddingbag", "rowwisequantizedsparselengthsweightedsum",
    "fusedrowwisequantizedsparselengthsweightedsum",
    "fusedrowwisequantizedsparselengthssum",
    // 51-60
    "embeddingbagbyterowwiseoffsets", "lengthstoranges", "lengthsrangefill",
    "batchsparsetodense", "fillexampleswithindicator", "sparsetodensemask",
    "batchedadd", "elementadd", "elementsub", "elementmul",
    // 61-70
    "elementdiv", "elementfmod", "elementmax", "elementmin", "elementcmpeq",
    "elementcmpneq", "elementcmplt", "elementcmplte", "elementisnan",
    "elementpow",
    // 71-80
    "elementand", "elementbitwiseand", "elementor", "elementbitwiseor",
    "elementxor", "elementbitwisexor", "elementnot", "elementbitwisenot",
    "elementneg", "elementabs",
    // 81-90
    "elementfloor", "elementsign", "elementceil", "elementtruncate",
    "elementround", "elementsqrt", "elementrsqrt", "elementreciprocal",
    "elementsin", "elementcos",
    // 91-100
    "elementlog", "elementexp", "elementacos", "elementasin", "elementatan",
    "elementerf", "nonzero", "elementselect", "modulo",
    "batchedpairwisedotproduct",
    // 101-110
    "batchedpairwisedotproductgrad", "batchedunaryembeddingsbags",
    "intnbitsplitembeddingbags", "intnbitsplitembeddingweightedbags",
    "gaussianfill", "relu", "relugrad", "clip", "sigmoid", "tanh",
    // 111-120
    "leakyrelu", "hardswish", "softplus", "transpose", "concat", "splat",
    "touch", "inserttensor", "extracttensor", "gather",
    // 121-130
    "gathernd", "gatherelements", "gatherranges", "scatterdata",
    "batchonehot", "spacetodepth", "resizenearest", "resizebilinear",
    "sparselabelsplit", "flip",
    // 131-140
    "debugprint", "traceevent", "instrument", "quantizationprofile",
    "intlookuptable", "quantize", "dequantize", "rescalequantized", "topk",
    "convertto",
    // 141-150
    "externalfunctioncall", "audiospectrogram", "mfcc", "nonmaxsuppression",
    "tflitedetectionpostprocess", "roialign", "bboxtransform",
    "collectrpnproposals", "lookuptable", "fusiongroup",
    // 151-162
    "cpumaxsplat", "cpuconvdkkc8", "cpuqconv", "cpuqconvlookup",
    "memtransferinit",
    "memtransfersync",
    "armcmconvolution", "armcmcwqconvolution", "armcmfullyconnected",
    "armcmmaxpool", "armcmadd", "armcmsub",
    // 163-172
    "cmsisrelu", "cmsisclip", "cmsisrescale", "hificonvolution",
    "hificwqconvolution", "hififullyconnected", "hifimaxpool",
    "hifiavgpool", "hifisigmoid", "hifitanh",
    // 173-182
    "hifirelu", "hificlip", "hifisoftmax", "hifiadd", "hifimul", "hifisub",
    "hifidiv", "hifiint8touint8", "hifiuint8toint8", "hifiresizenearest",
    // 183-185
    "Storage", "Constant", "Placeholder",
    // 186-195
    "Save", "Pad", "Convolution", "ConvolutionGrad",
    "ChannelwiseQuantizedConvolution", "ConvTranspose", "Convolution3D",
    "Convolution3DGrad", "MaxPool", "MaxPoolGrad",
    // 196-205
    "ArgMax", "ArgMin", "AvgPool", "AvgPoolGrad", "AdaptiveAvgPool",
    "AdaptiveAvgPoolGrad", "Gemm", "FullyConnected", "FullyConnectedGrad",
    "RowwiseQuantizedFullyConnected",
    // 206-215
    "DynamicQuantizedFullyConnected",
    "DynamicRowwiseQuantizedFullyConnected", "BatchNormalization",
    "BatchNormalizationGrad", "InstanceNormalization",
    "MeanVarNormalization", "LocalResponseNormalization",
    "LocalResponseNormalizationGrad", "LayerNormalization", "BatchBoxCox",
    // 216-225
    "VectorNorm", "Bucketize", "SoftMax", "SoftMaxGrad", "LogSoftMax",
    "LogSoftMaxGrad", "CrossEntropyLoss", "CrossEntropyLossGrad",
    "Regression", "RegressionGrad",
    // 226-235
    "SigmoidCrossEntropyWithLogits", "Add", "AddGrad", "Mul", "MulGrad",
    "Sub", "SubGrad", "Div", "DivGrad", "FloorDiv",
    // 236-245
    "Fmod", "Max", "Min", "CmpEQ", "CmpNEQ", "CmpLT", "CmpLTE", "Pow",
    "And", "BitwiseAnd",
    // 246-255
    "Or", "BitwiseOr", "Xor", "BitwiseXor", "Not", "BitwiseNot", "Neg",
    "Abs", "Floor", "Sign",
    // 256-265
    "Ceil", "Round", "Truncate", "Sqrt", "Rsqrt", "Reciprocal", "Sin",
    "Cos", "Log", "Acos",
    // 266-275
    "Asin", "Atan", "Erf", "Exp", "Logit", "NonZero", "Select",
    "BatchedAdd", "BatchedMul", "MatMul",
    // 276-284
    "BatchMatMul", "BatchedReduceAdd", "BatchedReduceSumSquare",
    "BatchedReduceMean", "BatchedReduceMin", "BatchedReduceMax",
    "BatchedReduceProd", "ChannelShuffle", "CumSum",
    // 285-294
    "LengthsSum", "SparseLengthsSum", "SparseLengthsSumGrad",
    "SparseLengthsWeightedSum", "SparseLengthsWeightedSumGrad", "Embedding",
    "EmbeddingBag", "EmbeddingBagByteRowwiseOffsets",
    "RowwiseQuantizedSparseLengthsWeightedSum",
    "FusedRowwiseQuantizedSparseLengthsWeightedSum",
    // 295-304
    "FusedRowwiseQuantizedSparseLengthsSum", "LengthsToRanges",
    "LengthsRangeFill", "BatchSparseToDense", "FillExamplesWithIndicator",
    "SparseToDenseMask", "IsNaN", "ReplaceNaN", "Modulo",
    "BatchedPairwiseDotProduct",
    // 305-314
    "BatchedPairwiseDotProductGrad", "BatchedUnaryEmbeddingsBags",
    "IntNBitSplitEmbeddingBags", "IntNBitSplitEmbeddingWeightedBags",
    "GaussianFill", "Relu", "ReluGrad", "HardSwish", "Gelu", "Clip",
    // 315-324
    "PRelu", "Sigmoid", "SigmoidGrad", "Swish", "Tanh", "TanhGrad",
    "LeakyRelu", "SoftPlus", "Reshape", "Transpose",
    // 325-334
    "Concat", "Slice", "InsertTensor", "Gather", "GatherND",
    "GatherElements", "GatherRanges", "ScatterData", "Tile", "BatchOneHot",
    // 335-344
    "SpaceToDepth", "ResizeNearest", "ResizeBilinear", "Broadcast",
    "SparseLabelSplit", "Flip", "Splat", "Touch", "SGD", "TraceEvent",
    // 345-354
    "QuantizationProfile", "IntLookupTable", "Quantize", "Dequantize",
    "RescaleQuantized", "TopK", "LSTMUnit", "ConvertTo",
    "ExternalFunctionCall", "AudioSpectrogram",
    // 355-361
    "MFCC", "NonMaxSuppression", "TFLiteDetectionPostProcess", "ROIAlign",
    "BBoxTransform", "CollectRpnProposals", "LookupTable",
    // 362-373
    "CPUMaxSplat", "CPUConvDKKC8", "CPUQConv", "CPUQConvLookup",
    "ARMCMConvolution",
    "ARMCMCWQConvolution", "ARMCMFullyConnected", "ARMCMMaxPool",
    "ARMCMAdd", "ARMCMSub", "CMSISRelu", "CMSISClip",
    // 374-383
    "CMSISRescale", "HIFIConvolution", "HIFICWQConvolution",
    "HIFIFullyConnected", "HIFIMaxPool", "HIFIAvgPool", "HIFISigmoid",
    "HIFITanh", "HIFIRelu", "HIFIClip",
    // 384-391
    "HIFISoftMax", "HIFIAdd", "HIFIMul", "HIFISub", "HIFIDiv",
    "HIFIInt8toUInt8", "HIFIUInt8toInt8", "HIFIResizeNearest",
};

// A name's position in the array is the kind number it is expected to have, so swapping two kinds
// fails at both positions even though the total stays the same.
TEST(Kinds, NumbersAndNamesFollowTheCatalogue) {
  // Both sizes are asserted before the loop, because the loop runs to numKinds and indexes the
  // array with it. A failed ASSERT leaves the test, so a shorter array is never read past its end.
  ASSERT_EQ(sizeof(expectedKindNames) / sizeof(expectedKindNames[0]), 392u);
  ASSERT_EQ(numKinds, 392u);
  for (unsigned k = 0; k < numKinds; ++k) {
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare their
    // addresses. Case counts: number 58 prints "elementadd", while number 227 prints "Add".
    EXPECT_STREQ(Kinded::getKindName(Kinded::Kind(k)), expectedKindNames[k])
        << k;
  }
  // These spot checks tie enumerator names to numbers, which the loop cannot do because it only
  // casts integers to Kind. They take the first graph node, one node further in and one
  // instruction.
  EXPECT_EQ(unsigned(Kinded::Kind::SaveNodeKind), 186u);
  EXPECT_EQ(unsigned(Kinded::Kind::AddNodeKind), 227u);
  EXPECT_EQ(unsigned(Kinded::Kind::ElementAddInstKind), 58u);
}

// Each family is one range of numbers: the weight variable 0, the
// instructions 1 to 180, the storage kinds 181 to 183, the graph nodes 184
// to the end.
TEST(Kinds, FamilyMarkersBoundTheirRanges) {
  using K = Kinded::Kind;
  // The bounds are inclusive at both ends and leave no gap: 182 is followed by 183, and 185 by
  // 186. Number 0 lies before the first instruction and belongs to none of the three ranges.
  EXPECT_EQ(unsigned(Kinded::FirstInstructionKind), 1u);
  EXPECT_EQ(unsigned(Kinded::LastInstructionKind), 182u);
  EXPECT_EQ(unsigned(Kinded::FirstStorageKind), 183u);
  EXPECT_EQ(unsigned(Kinded::LastStorageKind), 185u);
  EXPECT_EQ(unsigned(Kinded::FirstGraphNodeKind), 186u);
  // The last graph node is also the last kind, number 391 of 392. A kind appended after the graph
  // nodes would break this line unless it is a graph node itself.
  EXPECT_EQ(unsigned(Kinded::LastGraphNodeKind), numKinds - 1);
  // Checking this at compile time also requires the predicate to stay usable in a constant
  // expression; if it stops being constexpr, this file no longer builds.
  static_assert(Kinded::isInstructionKind(K::CopyInstKind), "");
  static_assert(!Kinded::isInstructionKind(K::WeightVarKind), "");
  // Every number is put to all three predicates, so an overlap shows up as well as a hole. For
  // example, 182 must be an instruction only, 183 a storage kind only, and 0 must be refused by
  // all three.
  for (unsigned k = 0; k < numKinds; ++k) {
    SCOPED_TRACE(expectedKindNames[k]);
    auto kind = Kinded::Kind(k);
    EXPECT_EQ(Kinded::isInstructionKind(kind), k >= 1 && k <= 182);
    EXPECT_EQ(Kinded::isStorageKind(kind), k >= 183 && k <= 185);
    // No upper bound is needed here, since the loop ends at the last graph node kind.
    EXPECT_EQ(Kinded::isGraphNodeKind(kind), k >= 186);
  }
}

// Parsing covers the storage kinds as well as the graph nodes, so the round trip starts at 183
// ("Storage") and not at 186. The instruction names below that are expected to be refused, as the
// death test checks for two names from that part of the array.
TEST(Kinds, NodeNamesParseBack) {
  for (unsigned k = unsigned(Kinded::FirstStorageKind); k < numKinds; ++k) {
    EXPECT_EQ(unsigned(getKindFromNodeName(expectedKindNames[k])), k);
  }
  // The literal numbers are a check apart from the array. "Or" is a very short name that also
  // begins no other node name, and it must give 246.
  EXPECT_EQ(getKindFromNodeName("Or"), Kinded::Kind(246));
  // This name shares a long beginning with "FusedRowwiseQuantizedSparseLengthsSum", number 295,
  // and differs only after "SparseLengths". A match on a prefix alone could mix up the two.
  EXPECT_EQ(getKindFromNodeName("FusedRowwiseQuantizedSparseLengthsWeightedSum"),
            Kinded::Kind(294));
  // The small "t" in "toUInt8" is part of the name; the same word spelled with a capital "T" is
  // among the names that must be fatal.
  EXPECT_EQ(getKindFromNodeName("HIFIInt8toUInt8"), Kinded::Kind(389));
}

// The flags of every graph node kind against one table. Kinds not listed
// have none of the flags and write none of their inputs.
enum Flag : unsigned {
  // Each flag is a bit of its own, so a row can combine them with | and the test can read each one
  // back with &. Save has 1 | 2 = 3, and Add has 2 | 4 = 6.
  SideEffects = 1,
  DataParallel = 2,
  // In the table this bit always comes together with DataParallel, but not the other way round:
  // Relu is data parallel and not arithmetic.
  Arithmetic = 4,
  /// Not canonical: made by a backend's rewrites.
  Backend = 8,
};

// The expected answers for one graph node kind, found by name and not by position.
struct FlagRow {
  // Must match the printed name exactly, case included. A misspelt name matches no kind and makes
  // the final count of listed rows come out short.
  const char *kind;
  unsigned flags;
  /// Inputs the kind writes in place.
  std::vector<unsigned> overwritten;
};

// The order of the rows is free, but a kind may appear only once. A new kind without a row is
// expected to be canonical and to have no flags, so a backend kind always needs one.
const FlagRow flagRows[] = {
    {"Save", SideEffects | DataParallel, {1}},
    {"SGD", SideEffects, {}},
    {"TraceEvent", SideEffects, {}},
    {"QuantizationProfile", SideEffects, {1, 2}},
    {"ExternalFunctionCall", SideEffects, {}},
    // Element-wise arithmetic and their gradients; gradients are not
    // arithmetic.
    {"Add", DataParallel | Arithmetic, {}},
    {"AddGrad", DataParallel, {}},
    {"Mul", DataParallel | Arithmetic, {}},
    {"MulGrad", DataParallel, {}},
    {"Sub", DataParallel | Arithmetic, {}},
    {"SubGrad", DataParallel, {}},
    {"Div", DataParallel | Arithmetic, {}},
    {"DivGrad", DataParallel, {}},
    {"FloorDiv", DataParallel | Arithmetic, {}},
    {"Fmod", DataParallel | Arithmetic, {}},
    {"Max", DataParallel | Arithmetic, {}},
    {"Min", DataParallel | Arithmetic, {}},
    {"CmpEQ", DataParallel | Arithmetic, {}},
    // The inequality is a comparison without an arithmetic rewrite.
    {"CmpNEQ", DataParallel, {}},
    {"CmpLT", DataParallel | Arithmetic, {}},
    {"CmpLTE", DataParallel | Arithmetic, {}},
    {"Pow", DataParallel | Arithmetic, {}},
    {"And", DataParallel, {}},
    {"BitwiseAnd", DataParallel, {}},
    {"Or", DataParallel, {}},
    {"BitwiseOr", DataParallel, {}},
    {"Xor", DataParallel, {}},
    {"BitwiseXor", DataParallel, {}},
    {"Not", DataParallel, {}},
    {"BitwiseNot", DataParallel, {}},
    {"Neg", DataParallel, {}},
    {"Abs", DataParallel, {}},
    {"Floor", DataParallel, {}},
    {"Sign", DataParallel, {}},
    {"Ceil", DataParallel, {}},
    {"Round", DataParallel, {}},
    {"Truncate", DataParallel, {}},
    {"Sqrt", DataParallel, {}},
    {"Rsqrt", DataParallel, {}},
    {"Reciprocal", DataParallel, {}},
    {"Sin", DataParallel, {}},
    {"Cos", DataParallel, {}},
    {"Log", DataParallel, {}},
    {"Acos", DataParallel, {}},
    {"Asin", DataParallel, {}},
    {"Atan", DataParallel, {}},
    {"Erf", DataParallel, {}},
    {"Exp", DataParallel, {}},
    {"Logit", DataParallel, {}},
    // NonZero (positions) and CumSum (running sums) are not element-wise,
    // so no reshape may move below them: they are absent here.
    {"Select", DataParallel, {}},
    {"IsNaN", DataParallel, {}},
    {"Modulo", DataParallel, {}},
    {"Relu", DataParallel, {}},
    {"ReluGrad", DataParallel, {}},
    {"HardSwish", DataParallel, {}},
    {"Gelu", DataParallel, {}},
    {"Clip", DataParallel, {}},
    {"PRelu", DataParallel, {}},
    {"Sigmoid", DataParallel, {}},
    {"SigmoidGrad", DataParallel, {}},
    {"Swish", DataParallel, {}},
    {"Tanh", DataParallel, {}},
    {"TanhGrad", DataParallel, {}},
    {"LeakyRelu", DataParallel, {}},
    {"SoftPlus", DataParallel, {}},
    {"IntLookupTable", DataParallel, {}},
    {"Quantize", DataParallel, {}},
    {"Dequantize", DataParallel, {}},
    {"RescaleQuantized", DataParallel, {}},
    {"ConvertTo", DataParallel, {}},
    {"LookupTable", DataParallel, {}},
    // The backend-specific kinds.
    {"CPUMaxSplat", Backend, {}},
    {"CPUConvDKKC8", Backend, {}},
    {"CPUQConv", Backend, {}},
    {"CPUQConvLookup", Backend, {}},
    {"ARMCMConvolution", Backend, {}},
    {"ARMCMCWQConvolution", Backend, {}},
    {"ARMCMFullyConnected", Backend, {}},
    {"ARMCMMaxPool", Backend, {}},
    {"ARMCMAdd", Backend, {}},
    {"ARMCMSub", Backend, {}},
    {"CMSISRelu", Backend, {}},
    {"CMSISClip", Backend, {}},
    {"CMSISRescale", Backend, {}},
    {"HIFIConvolution", Backend, {}},
    {"HIFICWQConvolution", Backend, {}},
    {"HIFIFullyConnected", Backend, {}},
    {"HIFIMaxPool", Backend, {}},
    {"HIFIAvgPool", Backend, {}},
    {"HIFISigmoid", Backend, {}},
    {"HIFITanh", Backend, {}},
    {"HIFIRelu", Backend, {}},
    {"HIFIClip", Backend, {}},
    {"HIFISoftMax", Backend, {}},
    {"HIFIAdd", Backend, {}},
    {"HIFIMul", Backend, {}},
    {"HIFISub", Backend, {}},
    {"HIFIDiv", Backend, {}},
    {"HIFIInt8toUInt8", Backend, {}},
    {"HIFIUInt8toInt8", Backend, {}},
    {"HIFIResizeNearest", Backend, {}},
};

// Walks the kinds and not the rows, so kinds that are missing from the table are checked too,
// against the empty row.
TEST(Kinds, EveryNodeKindHasTheFlagsOfTheTable) {
  // The map holds pointers into flagRows, which has static storage and so outlives it. The
  // std::string key makes the lookup compare text and not pointers.
  std::map<std::string, const FlagRow *> rows;
  for (const FlagRow &row : flagRows) {
    // emplace does not replace an existing key; it reports false instead. Without this check the
    // second of two rows for one kind would be silently ignored.
    ASSERT_TRUE(rows.emplace(row.kind, &row).second) << row.kind;
  }
  Module M;
  Function *F = M.createFunction("f");
  // A single 2 x 2 float type and the same two placeholders serve for every sample, whatever the
  // kind.
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 2});
  Placeholder *a = M.createPlaceholder(ty, "a", false);
  Placeholder *b = M.createPlaceholder(ty, "b", false);
  // Counts the kinds that found a row, for comparison with the table's size after the loop.
  size_t listed = 0;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    auto kind = Kinded::Kind(k);
    const std::string name = Kinded::getKindName(kind);
    SCOPED_TRACE(name);
    // The sample is made from the kind number alone, so each number in the graph node range needs
    // a sample. The ASSERT below stops the test before a null node is used.
    Node *N = makeSampleNode(kind, name, ty, a, b);
    ASSERT_NE(N, nullptr);
    F->addNode(N);
    const FlagRow none = {"", 0, {}};
    auto it = rows.find(name);
    // Both branches are const FlagRow lvalues, so the reference binds to the row itself without a
    // copy. That is also why the empty row is a named variable that lives through the loop body.
    const FlagRow &row = it == rows.end() ? none : *it->second;
    // The comparison adds 1 when a row was found and 0 when not.
    listed += it != rows.end();
    EXPECT_EQ(N->hasSideEffects(), (row.flags & SideEffects) != 0);
    EXPECT_EQ(N->isDataParallel(), (row.flags & DataParallel) != 0);
    EXPECT_EQ(N->isArithmetic(), (row.flags & Arithmetic) != 0);
    // The only flag with its sense turned round: a set Backend bit means that isCanonical() must
    // be false.
    EXPECT_EQ(N->isCanonical(), (row.flags & Backend) == 0);
    std::set<unsigned> overwritten(row.overwritten.begin(),
                                   row.overwritten.end());
    // Two indices past the inputs too: nothing is written there.
    for (unsigned i = 0; i < N->getNumInputs() + 2; ++i) {
      // Both answers are checked at each index. For Save, whose row lists {1}, index 1 must be
      // true and index 0 and those past the inputs false.
      EXPECT_EQ(N->isOverwrittenNthInput(i), overwritten.count(i) != 0) << i;
    }
  }
  // Every row names a kind.
  EXPECT_EQ(listed, std::size(flagRows));
}

// googletest runs suites whose names end in "DeathTest" before the others, which is why this case
// has a suite name of its own.
TEST(KindsDeathTest, OtherNamesAreFatal) {
  // The names are near misses: wrong case, a trailing blank, and printed names of kinds below the
  // storage range. They show that the parser neither trims nor folds case, and that it does not
  // accept every name that getKindName can print.
  for (const char *bad : {"add", "weightvar", "elementadd", "Or ", "",
                          "HIFIInt8ToUInt8"}) {
    // The call runs in a child process, so the loop goes on after each death. The text is a
    // pattern that only has to occur somewhere in the child's error output.
    EXPECT_DEATH(getKindFromNodeName(bad), "Unknown node name: ") << bad;
  }
}

} // namespace
