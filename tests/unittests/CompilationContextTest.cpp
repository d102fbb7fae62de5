/*
 * Drives the check a CompilationContext makes of itself through a table of small
 * misconfigurations. The parameterized test builds a context with bindings and a lowered-node map,
 * lets the row's callback alter it, calls verify() and compares the error with the row. Nothing is
 * shared between rows, since the context and the objects it points to are locals of the test body.
 * A separate test pins the values a context has when built without arguments, and several rows
 * lean on those values by setting just the flags they are about.
 */
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using QuantMode = PrecisionConfiguration::QuantizationMode;
using Code = ErrorValue::ErrorCode;

// One row of the table. `setUp` receives a context whose two pointers are already set, so a row
// that needs a null pointer must clear it itself.
struct ContextCase {
  const char *name;
  std::function<void(CompilationContext &)> setUp;
  /// Empty when the context is consistent.
  const char *message;
  // Compared only when `message` is not empty; in the consistent rows the UNKNOWN is a filler that
  // is never read.
  Code code;
};

class CompilationContextVerify : public ::testing::TestWithParam<ContextCase> {};

TEST_P(CompilationContextVerify, ChecksInOrder) {
  const ContextCase &c = GetParam();
  // Declared before the context, which keeps pointers to both, so they are destroyed after it.
  PlaceholderBindings bindings;
  LoweredInfoMap lowered;
  CompilationContext cctx(&bindings, &lowered);
  c.setUp(cctx);
  Error err = cctx.verify();
  // Looks at the first character, so a row must use "" and not a null pointer to say that verify()
  // succeeds.
  if (!*c.message) {
    EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
    return;
  }
  // Fatal on purpose: when verify() unexpectedly succeeds there is no error value to take, and the
  // lines below would dereference nothing.
  ASSERT_TRUE(err);
  std::unique_ptr<ErrorValue> value = takeErrorValue(std::move(err));
  EXPECT_EQ(value->getErrorCode(), c.code);
  // The whole text must match, including the newline that ends the profiling and quantization
  // messages.
  EXPECT_EQ(value->getMessage(), c.message);
}

const ContextCase contextCases[] = {
    {"DefaultPasses", [](CompilationContext &) {}, "", Code::UNKNOWN},
    // Bindings are checked before the lowered-node map.
    {"ProfileWithoutAnything",
     [](CompilationContext &c) {
       c.bindings = nullptr;
       c.loweredInfoMap = nullptr;
       c.precisionConfiguration.quantizationMode = QuantMode::Profile;
     },
     "In Profiling mode, but bindings was not set.\n",
     Code::COMPILE_CONTEXT_MALFORMED},
    {"ProfileWithoutLoweredMap",
     [](CompilationContext &c) {
       c.loweredInfoMap = nullptr;
       c.precisionConfiguration.quantizationMode = QuantMode::Profile;
     },
     "In Profiling mode, but loweredInfoMap was not set.\n",
     Code::COMPILE_CONTEXT_MALFORMED},
    {"ProfileWithFP16",
     [](CompilationContext &c) {
       // Both pointers stay set here, so the pointer checks pass and the FP16 combination is what
       // gets reported.
       c.precisionConfiguration.quantizationMode = QuantMode::Profile;
       c.precisionConfiguration.convertToFP16 = true;
     },
     "Converting to FP16 while profiling is unsupported.\n",
     Code::COMPILE_CONTEXT_MALFORMED},
    {"QuantizeWithFP16Passes",
     [](CompilationContext &c) {
       // The same FP16 flag that is refused while profiling is accepted while quantizing.
       c.precisionConfiguration.quantizationMode = QuantMode::Quantize;
       c.precisionConfiguration.convertToFP16 = true;
     },
     "", Code::UNKNOWN},
    {"QuantizeWithoutLoweredMap",
     [](CompilationContext &c) {
       c.loweredInfoMap = nullptr;
       c.precisionConfiguration.quantizationMode = QuantMode::Quantize;
     },
     "In Quantization mode, but loweredInfoMap was not set.\n",
     Code::COMPILE_CONTEXT_MALFORMED},
    // The whitelist check comes before every mode check.
    {"WhitelistWithoutFP16",
     [](CompilationContext &c) {
       // Null bindings in Profile mode would give COMPILE_CONTEXT_MALFORMED, as in
       // ProfileWithoutAnything; getting the whitelist message instead is what proves the order.
       c.bindings = nullptr;
       c.precisionConfiguration.quantizationMode = QuantMode::Profile;
       c.precisionConfiguration.useSetAsWhitelist = true;
     },
     "Can only use the precisionModeKindSet as a whitelist in convertToFP16 "
     "mode.",
     Code::UNKNOWN},
    {"FoldIntoIOWhileDelaying",
     [](CompilationContext &c) {
       c.optimizationOptions.foldElemKindConversionIntoIO = true;
       c.optimizationOptions.delayAndRecordConstantModification = true;
     },
     "Cannot currently perform elem kind merging into PHs when also "
     "preventing constant modification.",
     Code::UNKNOWN},
    {"SerializeSkippingProvisioning",
     [](CompilationContext &c) {
       // These two flags together need one of two companions. The next two rows add one companion
       // each and expect success, so either is enough.
       c.serializeCompiledDAG = true;
       c.skipProvisioning = true;
     },
     "When serializing the compiled DAG while skipping provisioning, C2 must "
     "also enable delayAndRecordConstantModification. PyTorch does not "
     "enable delayAndRecordConstantModification in this case, but "
     "saveConstantInSerializeCompiledDAG should be enabled",
     Code::UNKNOWN},
    {"SerializeSkippingProvisioningWithDelay",
     [](CompilationContext &c) {
       c.serializeCompiledDAG = true;
       c.skipProvisioning = true;
       c.optimizationOptions.delayAndRecordConstantModification = true;
     },
     "", Code::UNKNOWN},
    {"SerializeSkippingProvisioningWithConstants",
     [](CompilationContext &c) {
       c.serializeCompiledDAG = true;
       c.skipProvisioning = true;
       c.saveConstantInSerializeCompiledDAG = true;
     },
     "", Code::UNKNOWN},
    {"UniqueDummyQParamsWithoutMap",
     [](CompilationContext &c) {
       c.precisionConfiguration.loadUniqueDummyQParams = true;
     },
     "If loading unique dummy QParams, must have valid originNameToTQPMap",
     Code::UNKNOWN},
    {"ClipQuantRangeWithoutFP16",
     [](CompilationContext &c) {
       // Relies on convertToFP16 being off by default.
       c.precisionConfiguration.clipQuantRangeToFP16 = true;
     },
     "Assuming quant ranges are clipped to fp16 should only be done along "
     "with fp16 conversion.",
     Code::UNKNOWN},
};

// The row's name becomes the suffix of the test's name, so names must be unique and hold just
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, CompilationContextVerify,
                         ::testing::ValuesIn(contextCases),
                         [](const auto &info) { return info.param.name; });

TEST(CompilationContext, DefaultsFollowTheirDocumentation) {
  CompilationContext cctx;
  EXPECT_EQ(cctx.bindings, nullptr);
  EXPECT_EQ(cctx.loweredInfoMap, nullptr);
  EXPECT_EQ(cctx.compilationMode, CompilationMode::Infer);
  EXPECT_EQ(cctx.maxActiveRequestsPerInstance, 48u);
  EXPECT_EQ(cctx.compilationLogPrefix, "tarq");
  EXPECT_EQ(cctx.dumpGraphPath, "./");
  EXPECT_TRUE(cctx.verboseCompilation);
  EXPECT_TRUE(cctx.backendOptions.collectConstants);
  EXPECT_TRUE(cctx.optimizationOptions.enableConstantFolding);
  // The size and the lookup together pin the set to exactly one kind, Convolution. The splat test
  // of constant folding depends on this default.
  EXPECT_EQ(cctx.optimizationOptions.foldSplatUserKinds.size(), 1u);
  EXPECT_TRUE(cctx.optimizationOptions.foldSplatUserKinds.count(
      Kinded::Kind::ConvolutionNodeKind));
  EXPECT_TRUE(cctx.precisionConfiguration.forceFP16AccumSLS);
  EXPECT_EQ(cctx.precisionConfiguration.profilingConfiguration.numHistogramBins,
            10u);
  const auto &qc = cctx.precisionConfiguration.quantizationConfiguration;
  EXPECT_EQ(qc.precision, ElemKind::Int8QTy);
  EXPECT_EQ(qc.precisionBias, ElemKind::Int32QTy);
  EXPECT_EQ(qc.schema, quantization::Asymmetric);
  EXPECT_EQ(qc.calibration, quantization::Calibration::None);
  EXPECT_FALSE(qc.checkGraphPreLowerHash);
}

} // namespace
