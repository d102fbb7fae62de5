/*
 * Pins the pass identifiers, their names and the contents of the default pipelines, so that a
 * reordering or a changed setting is noticed. The describe and names helpers flatten a pipeline
 * into one string per entry, and words splits a comma-separated list into the same form, so whole
 * pipelines compare as vectors of strings. The IR pipeline also depends on global command-line
 * switches, which IRSwitches sets for the length of a scope.
 */
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"

#include "llvm/ADT/StringExtras.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// One entry as a line: name, then "fixpoint", "infer" (mask 2) and "nodce"
/// where the entry differs from the usual one.
std::string describe(const FunctionPassConfig &c) {
  std::string s = c.getNameOfPass().str();
  if (c.getConvergenceMode() == ConvergenceMode::UntilFixedPoint) {
    s += " fixpoint";
  }
  if (c.getEnabledCompilationModes() == 2) {
    s += " infer";
  } else {
    // Masks other than 2 and 3 have no word in the line, so they fail here instead of passing as
    // the usual setting.
    EXPECT_EQ(c.getEnabledCompilationModes(), 3u) << s;
  }
  if (c.getDCERequiredMode() == DCERequiredMode::None) {
    s += " nodce";
  }
  return s;
}

std::vector<std::string> describe(const FunctionPassPipeline &p) {
  std::vector<std::string> out;
  for (const auto &c : p) {
    out.push_back(describe(c));
  }
  return out;
}

std::vector<std::string> names(const IRFunctionPassPipeline &p) {
  std::vector<std::string> out;
  for (const auto &c : p) {
    // Only names are returned, so the settings are checked on the way: each IR entry must run once
    // and in both modes. A comparison of names then covers the whole entry.
    EXPECT_EQ(c.getConvergenceMode(), ConvergenceMode::OnePass);
    EXPECT_EQ(c.getEnabledCompilationModes(), 3u);
    out.push_back(c.getNameOfPass().str());
  }
  return out;
}

std::vector<std::string> words(llvm::StringRef text) {
  llvm::SmallVector<llvm::StringRef, 64> parts;
  // No limit on the number of splits, and empty pieces are dropped. The trim removes the space
  // after each comma, so "DSE, HoistDealloc" gives the two bare names.
  text.split(parts, ',', -1, false);
  std::vector<std::string> out;
  for (auto p : parts) {
    out.push_back(p.trim().str());
  }
  return out;
}

TEST(PassIDs, NamesAndLookups) {
  EXPECT_EQ(numFunctionPassIDs, 61u);
  EXPECT_EQ(numIRFunctionPassIDs, 15u);
  // Fixed numbers at the start, inside and at the end of each enumeration catch a pass inserted or
  // moved without its name following.
  EXPECT_EQ(getNameOfPass(FunctionPassID(0)), "DCE");
  EXPECT_EQ(getNameOfPass(FunctionPassID(35)), "FoldTileAddIntoBatchedAdd");
  EXPECT_EQ(getNameOfPass(FunctionPassID(60)), "EmptyPass");
  EXPECT_EQ(getNameOfPass(IRFunctionPassID(11)), "IRVerify");
  EXPECT_EQ(getNameOfPass(IRFunctionPassID(14)), "EmptyPass");
  EXPECT_EQ(unsigned(*lookupFunctionPassID("OptimizeReshape")), 24u);
  // Lookups are case sensitive: a lower-case first letter finds nothing.
  EXPECT_FALSE(lookupFunctionPassID("optimizeReshape").hasValue());
  EXPECT_FALSE(lookupIRFunctionPassID("dse").hasValue());
  // Going from identifier to name and back must give the same number, which also proves that no
  // two identifiers share a name.
  for (unsigned i = 0; i < numFunctionPassIDs; ++i) {
    EXPECT_EQ(unsigned(*lookupFunctionPassID(getNameOfPass(FunctionPassID(i)))),
              i);
  }
  for (unsigned i = 0; i < numIRFunctionPassIDs; ++i) {
    EXPECT_EQ(
        unsigned(*lookupIRFunctionPassID(getNameOfPass(IRFunctionPassID(i)))),
        i);
  }
}

TEST(PassIDs, GraphPassesInIdentifierOrder) {
  auto expected = words(
      "DCE, SinkCode, SinkConversions, SinkReshapes, HoistCode, "
      "MergeMatMulOnLHS, MergeMatMulOnRHS, MergePadIntoConvolution, "
      "MergePadIntoPooling, OptimizeSmallConv, MergeTransposeIntoMatMulOrFC, "
      "ConvertBroadcastedBatchMatMul, MergeBatchedAdd, OptimizeReduceMean, "
      "FoldArithmeticChainUnderConvIntoBN, "
      "FoldBatchNormalizationWithArithmeticChain, ConvTransposeBiasAddFold, "
      "OptimizeBatchNorm, OptimizeConcatNodes, OptimizeArithmeticNodes, "
      "TransposeConstants, CSE, OptimizeSplat, OptimizeTransposeIntoReshape, "
      "OptimizeReshape, OptimizeResize, OptimizeInsert, EliminateNoop, "
      "OptimizeClips, OptimizeConversions, OptimizeQuantization, "
      "FoldLeakyRelu, FoldChannelShuffle, ConstantFold, GatherToSlice, "
      "FoldTileAddIntoBatchedAdd, FoldElemKindConversionIntoOutputs, "
      "FoldElemKindConversionIntoInputs, FoldMatMulAddIntoFullyConnected, "
      "ConvertMatMulToFullyConnected, FoldSlicesIntoConstants, "
      "FoldDilatedConv, EliminateConcatSlice, EliminateSliceConcat, "
      "RaiseClipsAboveShapeNodes, EliminateClipsOutsideFP16Range, "
      "OptimizeQuantizeClip, OptimizeOutIntermediateConversions, "
      "OptimizeQuantFCFloatRelu, OptimizeConcatQuantization, "
      "SinkConcatBelowQuantize, FoldLayerNormArithmetic, QuantizeSwish, "
      "ConvertFullyConnectedToConvolution, FoldMinMaxToClip, "
      "ReplaceZeroScaleFP16QuantNodes, "
      "ReplaceQuantizedHardSwishWithLookupTable, FoldExpSumDivIntoSoftmax, "
      "RemoveIdentityRelu, RemoveIdentityClip, EmptyPass");
  // Fatal on a mismatch, because the loop below indexes the expected list by identifier.
  ASSERT_EQ(expected.size(), numFunctionPassIDs);
  for (unsigned i = 0; i < numFunctionPassIDs; ++i) {
    EXPECT_EQ(getNameOfPass(FunctionPassID(i)), expected[i]) << i;
  }
  auto ir = words("DSE, HoistDealloc, SinkAllocas, DeleteDeadAllocs, "
                  "MakeWeightsConst, ShareBuffers, OptimizeInserts, "
                  "OptimizeExtracts, DebugInstrument, ConstPrefetch, "
                  "PeepholeOptimizations, IRVerify, IRDumper, IRInstrument, "
                  "EmptyPass");
  for (unsigned i = 0; i < numIRFunctionPassIDs; ++i) {
    EXPECT_EQ(getNameOfPass(IRFunctionPassID(i)), ir[i]) << i;
  }
}

TEST(DefaultPipelines, GraphOptimization) {
  auto pipeline = createDefaultGraphOptimizationPassPipeline();
  // Order and repetition are part of the expectation: CSE appears three times and OptimizeReshape
  // four times. An entry without a suffix runs once, in both modes, with DCE before it.
  EXPECT_EQ(describe(*pipeline),
            words("EliminateNoop, SinkCode fixpoint, ConvTransposeBiasAddFold, "
                  "OptimizeTransposeIntoReshape, OptimizeArithmeticNodes, "
                  "FoldLayerNormArithmetic, OptimizeReshape, "
                  "TransposeConstants infer, CSE, MergePadIntoConvolution, "
                  "MergePadIntoPooling, OptimizeSmallConv, MergeMatMulOnLHS, "
                  "MergeMatMulOnRHS, MergeBatchedAdd, OptimizeReduceMean, "
                  "OptimizeResize, OptimizeInsert, "
                  "ConvertBroadcastedBatchMatMul, EliminateNoop, CSE, "
                  "OptimizeArithmeticNodes, OptimizeSplat, OptimizeConcatNodes, "
                  "EliminateConcatSlice, MergeTransposeIntoMatMulOrFC, "
                  "OptimizeConversions, EliminateClipsOutsideFP16Range, "
                  "OptimizeQuantFCFloatRelu, EliminateClipsOutsideFP16Range, "
                  "OptimizeClips, OptimizeQuantization fixpoint, "
                  "OptimizeConcatQuantization, OptimizeReshape, ConstantFold, "
                  "GatherToSlice, OptimizeQuantizeClip, RemoveIdentityRelu, "
                  "RemoveIdentityClip, FoldDilatedConv, OptimizeReshape, "
                  "SinkCode fixpoint, "
                  "FoldBatchNormalizationWithArithmeticChain infer, "
                  "OptimizeBatchNorm fixpoint infer, EliminateSliceConcat, CSE, "
                  "HoistCode fixpoint, SinkReshapes fixpoint, OptimizeReshape, "
                  "DCE nodce"));
  EXPECT_EQ(pipeline->size(), 50u);
  // The last entry must equal the shared DCE configuration in each field, not just in the ones
  // that describe prints.
  EXPECT_TRUE(getDCEPassConfig().equals(pipeline->at(49)));
}

TEST(DefaultPipelines, HalfPrecisionAndFolding) {
  EXPECT_EQ(describe(*createFP16GraphOptimizationPassPipeline()),
            words("OptimizeConversions, EliminateClipsOutsideFP16Range, "
                  "OptimizeQuantFCFloatRelu, EliminateClipsOutsideFP16Range, "
                  "OptimizeClips"));
  EXPECT_EQ(describe(*createDefaultFoldPassPipeline()),
            words("OptimizeArithmeticNodes, OptimizeReshape, FoldLeakyRelu, "
                  "FoldChannelShuffle, FoldMatMulAddIntoFullyConnected, "
                  "FoldMinMaxToClip, FoldExpSumDivIntoSoftmax, "
                  "FoldArithmeticChainUnderConvIntoBN infer, DCE nodce"));
}

/// Sets the IR optimizer switches for one test and restores them.
struct IRSwitches {
  // Writes the global switches that createDefaultIRFunctionOptimizationPipeline reads, so the
  // pipeline has to be created while the object is alive.
  IRSwitches(bool optimize, bool debug, bool instrument, bool dump) {
    optimizeIROpt = optimize;
    instrumentDebugOpt = debug;
    instrumentIROpt = instrument;
    dumpIROpt = dump;
  }
  // Puts back fixed defaults, optimization on and the other three off, not the values found at
  // construction. Nested objects would therefore not restore the outer one's settings.
  ~IRSwitches() {
    optimizeIROpt = true;
    instrumentDebugOpt = instrumentIROpt = dumpIROpt = false;
  }
};

TEST(DefaultPipelines, IROptimizationFollowsTheSwitches) {
  const std::string usual =
      "PeepholeOptimizations, DSE, OptimizeInserts, OptimizeExtracts, "
      "ShareBuffers, PeepholeOptimizations, HoistDealloc, SinkAllocas, DSE, "
      "DeleteDeadAllocs, MakeWeightsConst";
  // Confirms the default that the destructor of IRSwitches writes back; the first expectation
  // relies on it.
  EXPECT_TRUE(optimizeIROpt);
  EXPECT_EQ(names(*createDefaultIRFunctionOptimizationPipeline()),
            words(usual + ", ConstPrefetch, IRVerify"));
  {
    // The two instrumentation passes go in after the optimizations and before ConstPrefetch, while
    // the dumper comes last, after IRVerify.
    IRSwitches all(true, true, true, true);
    EXPECT_EQ(names(*createDefaultIRFunctionOptimizationPipeline()),
              words(usual + ", DebugInstrument, IRInstrument, ConstPrefetch, "
                            "IRVerify, IRDumper"));
  }
  {
    // With optimization off the result is empty even though the three other switches are on.
    IRSwitches off(false, true, true, true);
    EXPECT_TRUE(createDefaultIRFunctionOptimizationPipeline()->empty());
  }
}

} // namespace
