// The function optimization driver: the whole road for a backend, context
// errors, the only-lower path, profiling and quantization hashes, index
// demotion, conversions into inputs and outputs, and the final check.

#include "CompilePipelineTestUtils.h"
#include "TestHelpers.h"

#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using Kind = Kinded::Kind;
using Code = ErrorValue::ErrorCode;
using QuantMode = PrecisionConfiguration::QuantizationMode;

// An Error reduced to plain values that can be compared and printed.
struct Outcome {
  std::string message;
  Code code;
};

// Consumes the error. Success is reported with Code::UNKNOWN, which real failures carry as well,
// so the message is what tells the two apart.
Outcome outcomeOf(Error err) {
  if (!err) {
    return {"success", Code::UNKNOWN};
  }
  auto value = takeErrorValue(std::move(err));
  return {value->getMessage(), value->getErrorCode()};
}

/// The simple kinds that a small backend runs: what lowering leaves of
/// image classifiers.
const std::set<Kind> simpleKinds = {
    Kind::SaveNodeKind,        Kind::ConvolutionNodeKind,
    Kind::MaxPoolNodeKind,     Kind::AvgPoolNodeKind,
    Kind::MatMulNodeKind,      Kind::BatchedAddNodeKind,
    Kind::AddNodeKind,         Kind::SubNodeKind,
    Kind::MulNodeKind,         Kind::DivNodeKind,
    Kind::MaxNodeKind,         Kind::MinNodeKind,
    Kind::PowNodeKind,         Kind::SplatNodeKind,
    Kind::ReshapeNodeKind,     Kind::TransposeNodeKind,
    Kind::ConcatNodeKind,      Kind::SliceNodeKind,
    Kind::TouchNodeKind,       Kind::InsertTensorNodeKind,
    Kind::SoftMaxNodeKind,     Kind::BatchedReduceAddNodeKind,
    Kind::ConvertToNodeKind,   Kind::ClipNodeKind,
    Kind::TanhNodeKind,        Kind::SigmoidNodeKind};

// Runs nothing outside simpleKinds. FullyConnected and Relu are not in that set, so a model that
// uses them passes only if the pipeline replaces them.
class SmallBackend : public PipelineTestBackend {
public:
  SmallBackend() {
    supportAll = false;
    supported = simpleKinds;
  }
};

// The loader builds the graph into F while it is constructed and reports failure through the
// pointer to `err`. The loader itself is gone on return; F keeps the nodes.
Error loadONNXModel(const std::string &path, Function &F) {
  Error err = Error::empty();
  ONNXModelLoader loader(path, {}, {}, F, &err);
  return err;
}

// TARQ_TEST_MODELS_DIR is a macro that has to be defined when this file is compiled. "mlp" becomes
// that directory followed by "/mlp.onnx".
std::string modelPath(llvm::StringRef name) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/" + name.str() + ".onnx";
}

// The parameter is a model's name without directory or extension. gtest builds a new fixture for
// each test, so each one starts from an empty module.
class ModelRoad : public ::testing::TestWithParam<const char *> {
protected:
  // Returns void because gtest's ASSERT macros need that. Verifying here separates a badly loaded
  // graph from one that the optimizer broke.
  void load() {
    ASSERT_FALSE(ERR_TO_BOOL(loadONNXModel(modelPath(GetParam()), *F)));
    ASSERT_TRUE(F->verify());
  }

  Module M;
  Function *F = M.createFunction("main");
};

TEST_P(ModelRoad, EndsInKindsTheBackendRuns) {
  load();
  SmallBackend backend;
  LoweredInfoMap lowered;
  // No bindings are passed, as this test does not profile. The map is passed so that lowering can
  // record into it, which the last check reads.
  CompilationContext cctx(nullptr, &lowered);
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  ASSERT_EQ(o.message, "success") << describeFunction(*F);
  EXPECT_TRUE(F->verify());
  for (const Node &N : F->getNodes()) {
    EXPECT_TRUE(simpleKinds.count(N.getKind())) << N.getKindName();
  }
  // Lowering recorded what it replaced.
  EXPECT_FALSE(lowered.empty());
}

TEST_P(ModelRoad, ConvertedToHalfKeepsFloatAtTheEdges) {
  load();
  for (auto format : {PrecisionConfiguration::Float16Format::FP16,
                      PrecisionConfiguration::Float16Format::BFloat16}) {
    SCOPED_TRACE(int(format));
    // The driver rewrites a function in place, so each format loads the model again into a module
    // of its own; otherwise the second format would start from a graph already converted to the
    // first.
    Module mod;
    Function *G = mod.createFunction("main");
    ASSERT_FALSE(ERR_TO_BOOL(loadONNXModel(modelPath(GetParam()), *G)));
    const ElemKind half =
        format == PrecisionConfiguration::Float16Format::FP16
            ? ElemKind::Float16Ty
            : ElemKind::BFloat16Ty;

    PipelineTestBackend backend;
    LoweredInfoMap lowered;
    CompilationContext cctx(nullptr, &lowered);
    cctx.precisionConfiguration.convertToFP16 = true;
    cctx.precisionConfiguration.float16Format = format;
    ASSERT_EQ(outcomeOf(optimizeFunction(G, backend, cctx)).message,
              "success");
    EXPECT_TRUE(G->verify());

    // Inputs and outputs stay float; a conversion stands at each edge.
    for (Placeholder *PH : G->findPlaceholders()) {
      EXPECT_EQ(PH->getElementType(0), ElemKind::FloatTy) << PH->getName().str();
      // A placeholder used by a Save is an output: the saved value must come from a ConvertTo
      // whose own input is in the half kind. Any other user reads an input and must itself be a
      // ConvertTo that yields the half kind. The expected chain is float input, ConvertTo to half,
      // computation, ConvertTo to float, Save.
      for (const NodeUse &use : PH->getUsers()) {
        const Node *user = use.getUser();
        if (auto *save = llvm::dyn_cast<SaveNode>(user)) {
          EXPECT_EQ(save->getInput().getNode()->getKind(),
                    Kind::ConvertToNodeKind);
          EXPECT_EQ(save->getInput().getNode()->getNthInput(0).getElementType(),
                    half);
        } else {
          EXPECT_EQ(user->getKind(), Kind::ConvertToNodeKind);
          EXPECT_EQ(user->getType(0)->getElementType(), half);
        }
      }
    }
    // The computation in between is in the half kind.
    size_t computed = 0;
    // Several kinds are accepted because the model and the lowering decide which of them are left
    // at the end.
    for (const Node &N : G->getNodes()) {
      if (N.getKind() == Kind::ConvolutionNodeKind ||
          N.getKind() == Kind::MatMulNodeKind ||
          N.getKind() == Kind::FullyConnectedNodeKind) {
        EXPECT_EQ(N.getType(0)->getElementType(), half) << N.getName().str();
        computed++;
      }
    }
    // Without this the loop above would pass on a graph that has none of these kinds.
    EXPECT_GT(computed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelRoad,
                         ::testing::Values("small_cnn", "mlp"));

//===----------------------------------------------------------------------===//
// The driver on small graphs
//===----------------------------------------------------------------------===//

class OptimizerTest : public ::testing::Test {
protected:
  // Makes a float placeholder unless another kind is given. It binds no tensor, so a test can ask
  // for very large shapes, and it serves for output placeholders as well as for inputs.
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false);
  }
  size_t count(Kind kind) const { return test::countNodes(*F, kind); }

  Module M;
  Function *F = M.createFunction("f");
  PlaceholderBindings bindings;
  LoweredInfoMap lowered;
  // Holds the addresses of the two members above, so they are declared first. With both set, the
  // context is complete for profiling and quantization, and a test that needs one missing resets
  // the pointer.
  CompilationContext cctx{&bindings, &lowered};
  PipelineTestBackend backend;
};

// One way to spoil the fixture's context, with the exact message and code that the driver must
// answer. setUp runs on a context that already has bindings and a lowered map.
struct ContextCase {
  const char *name;
  std::function<void(CompilationContext &)> setUp;
  const char *message;
  Code code;
};

// Joins the fixture with a parameter: WithParamInterface adds GetParam to a class that already
// derives from ::testing::Test.
class InconsistentContext
    : public OptimizerTest,
      public ::testing::WithParamInterface<ContextCase> {};

// The graph holds a fully-connected node, which lowering would replace, so work done before the
// refusal would show up as a difference between the two descriptions.
TEST_P(InconsistentContext, IsAnErrorBeforeAnyChange) {
  const ContextCase &c = GetParam();
  auto *x = input("x", {2, 3});
  F->createSave("out", F->createFullyConnected("fc", x, input("w", {3, 4}),
                                               input("b", {4})));
  c.setUp(cctx);
  const std::string before = describeFunction(*F);
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  EXPECT_EQ(o.message, c.message);
  EXPECT_EQ(o.code, c.code);
  EXPECT_EQ(describeFunction(*F), before);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, InconsistentContext,
    ::testing::Values(
        ContextCase{"WhitelistWithoutConversion",
                    [](CompilationContext &c) {
                      // convertToFP16 keeps its default here, and that is what makes the whitelist
                      // invalid.
                      c.precisionConfiguration.useSetAsWhitelist = true;
                    },
                    "Can only use the precisionModeKindSet as a whitelist in "
                    "convertToFP16 mode.",
                    Code::UNKNOWN},
        ContextCase{"QuantizeWithoutLoweredMap",
                    [](CompilationContext &c) {
                      // The fixture supplies this map, so the case has to take it away.
                      c.loweredInfoMap = nullptr;
                      c.precisionConfiguration.quantizationMode =
                          QuantMode::Quantize;
                    },
                    "In Quantization mode, but loweredInfoMap was not set.\n",
                    Code::COMPILE_CONTEXT_MALFORMED},
        ContextCase{"ProfileWithoutBindings",
                    [](CompilationContext &c) {
                      // Only the bindings are removed. The lowered map stays, so that its absence
                      // cannot be the reason for the refusal.
                      c.bindings = nullptr;
                      c.precisionConfiguration.quantizationMode =
                          QuantMode::Profile;
                    },
                    "In Profiling mode, but bindings was not set.\n",
                    Code::COMPILE_CONTEXT_MALFORMED},
        ContextCase{"ProfileInHalfPrecision",
                    [](CompilationContext &c) {
                      // Bindings and map are both present, which leaves the conflict between
                      // profiling and conversion as the only cause.
                      c.precisionConfiguration.quantizationMode =
                          QuantMode::Profile;
                      c.precisionConfiguration.convertToFP16 = true;
                    },
                    "Converting to FP16 while profiling is unsupported.\n",
                    Code::COMPILE_CONTEXT_MALFORMED},
        ContextCase{"FoldIntoIOWhileDelaying",
                    [](CompilationContext &c) {
                      // Each of these two options is accepted without the other, as
                      // ConversionsIntoIO and FinalCheck show; the combination is what is refused.
                      c.optimizationOptions.foldElemKindConversionIntoIO = true;
                      c.optimizationOptions
                          .delayAndRecordConstantModification = true;
                    },
                    "Cannot currently perform elem kind merging into PHs when "
                    "also preventing constant modification.",
                    Code::UNKNOWN},
        ContextCase{"SerializedWithoutConstants",
                    [](CompilationContext &c) {
                      // Refused because delayAndRecordConstantModification is not set along with
                      // these two.
                      c.serializeCompiledDAG = true;
                      c.skipProvisioning = true;
                    },
                    "When serializing the compiled DAG while skipping "
                    "provisioning, C2 must also enable "
                    "delayAndRecordConstantModification. PyTorch does not "
                    "enable delayAndRecordConstantModification in this case, "
                    "but saveConstantInSerializeCompiledDAG should be enabled",
                    Code::UNKNOWN},
        ContextCase{"DummyParametersWithoutTheirMap",
                    [](CompilationContext &c) {
                      c.precisionConfiguration.loadUniqueDummyQParams = true;
                    },
                    "If loading unique dummy QParams, must have valid "
                    "originNameToTQPMap",
                    Code::UNKNOWN},
        ContextCase{"ClippedRangesWithoutConversion",
                    [](CompilationContext &c) {
                      c.precisionConfiguration.clipQuantRangeToFP16 = true;
                    },
                    "Assuming quant ranges are clipped to fp16 should only be "
                    "done along with fp16 conversion.",
                    Code::UNKNOWN}),
    [](const ::testing::TestParamInfo<ContextCase> &info) {
      // gtest appends this to the test's name, so each case name must be unique within its suite
      // and made of letters, digits or underscores.
      return std::string(info.param.name);
    });

TEST_F(OptimizerTest, OnlyLoweredFunctionIsNeitherFoldedNorOptimized) {
  // A transpose of a transpose would be optimized away.
  auto *x = input("x", {2, 3});
  auto *t1 = F->createTranspose("t1", x, {1, 0});
  auto *t2 = F->createTranspose("t2", t1, {1, 0});
  F->createSave("out", F->createFullyConnected("fc", t2, input("w", {3, 4}),
                                               input("b", {4})));
  // The set holds function pointers, so the choice applies to this function and not to the whole
  // module.
  cctx.optimizationOptions.onlyLowerFunctions.insert(F);
  // The context is not even checked for it before lowering.
  cctx.precisionConfiguration.useSetAsWhitelist = true;
  EXPECT_EQ(outcomeOf(optimizeFunctionBeforeLowering(F, cctx)).message,
            "success");
  EXPECT_EQ(count(Kind::TransposeNodeKind), 2u);
  // The whole driver accepts this context too, although InconsistentContext sees the same
  // whitelist setting refused for a function that is not in the set.
  EXPECT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  EXPECT_EQ(count(Kind::TransposeNodeKind), 2u);
  // Lowering did take place: the fully-connected node is gone and a MatMul stands for it, while
  // both transposes are still there.
  EXPECT_EQ(count(Kind::FullyConnectedNodeKind), 0u);
  EXPECT_EQ(count(Kind::MatMulNodeKind), 1u);
}

TEST_F(OptimizerTest, OnlyLoweredFunctionIsCheckedForSupport) {
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  cctx.optimizationOptions.onlyLowerFunctions.insert(F);
  backend.supportAll = false;
  // Tanh is left out, so the node that survives lowering is one the backend does not run.
  backend.supported = {Kind::SaveNodeKind};
  cctx.verboseCompilation = false;
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  // The wording "after only-lowering path" tells this refusal from the "after optimizing" one that
  // FinalCheck expects on the normal path.
  EXPECT_EQ(o.message, "Unsupported node(s) found after only-lowering path "
                       "for Function f for backend PipelineTest: Tanh node "
                       "tanh of type float<4>");
  EXPECT_EQ(o.code, Code::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE);
}

// An insertion of a value in other parameters than the tensor it is written
// into breaks a rule of its own: the refusal says which node and rule, where
// it said only "Unsupported node(s)" of a function whose every kind is
// supported.
TEST_F(OptimizerTest, OnlyLoweredFunctionThatBreaksARuleIsRefusedByItsNode) {
  auto *big = M.createPlaceholder(ElemKind::Int8QTy, {4}, 0.05f, -10, "big",
                                  false);
  auto *small =
      M.createPlaceholder(ElemKind::Int8QTy, {2}, 0.1f, 3, "small", false);
  // Writes elements 1 and 2 of the four in `big`. Kind and shape fit, so the quantization
  // parameters are all that is wrong: scale 0.05 against 0.1 and offset -10 against 3.
  F->createSave("out", F->createInsertTensor("insert", big, small, {1}));
  cctx.optimizationOptions.onlyLowerFunctions.insert(F);
  cctx.verboseCompilation = false;
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  // Searched for and not compared whole, since the message may hold more than the broken rule.
  EXPECT_NE(o.message.find("node 'insert' (InsertTensor) of function 'f': "
                           "Scales of Big and Small must match"),
            std::string::npos)
      << o.message;
}

// `delay` goes into delayAndRecordConstantModification and `skipCheck` into
// skipBackendSupportCheck. Success is paired with Code::UNKNOWN because that is what outcomeOf
// returns for it.
struct FinalCheckCase {
  const char *name;
  bool delay, skipCheck;
  const char *message;
  Code code;
};

class FinalCheck : public OptimizerTest,
                   public ::testing::WithParamInterface<FinalCheckCase> {};

// The Tanh is never supported here, so an outcome of "success" means that the support check did
// not run, not that it passed.
TEST_P(FinalCheck, StructureOrSupport) {
  const FinalCheckCase &c = GetParam();
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  backend.supportAll = false;
  backend.supported = {Kind::SaveNodeKind};
  cctx.verboseCompilation = false;
  cctx.optimizationOptions.delayAndRecordConstantModification = c.delay;
  cctx.optimizationOptions.skipBackendSupportCheck = c.skipCheck;
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  EXPECT_EQ(o.message, c.message);
  EXPECT_EQ(o.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FinalCheck,
    ::testing::Values(
        FinalCheckCase{"UnsupportedNode", false, false,
                       "Unsupported node(s) found after optimizing Function f "
                       "for backend PipelineTest: Tanh node tanh of type "
                       "float<4>",
                       Code::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE},
        FinalCheckCase{"DelayedConstantsCheckStructureOnly", true, false,
                       "success", Code::UNKNOWN},
        FinalCheckCase{"SkippedSupportCheck", false, true, "success",
                       Code::UNKNOWN}),
    [](const ::testing::TestParamInfo<FinalCheckCase> &info) {
      return std::string(info.param.name);
    });

/// A backend whose transform after lowering fails.
class FailingTransformBackend : public PipelineTestBackend {
public:
  // Stands in for a backend hook that the driver calls after lowering. It returns an error in
  // place of the bool, so the graph is left as lowering made it.
  Expected<bool>
  transformPostLowering(Function *, CompilationContext &,
                        const runtime::DeviceInfo *) const override {
    return MAKE_ERR("the transform failed");
  }
};

TEST_F(OptimizerTest, BackendTransformErrorIsPassedOn) {
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  FailingTransformBackend failing;
  // The error is kept whole instead of going through outcomeOf, because its return stack is needed
  // further down. Peeking leaves it in `err`; ERR_TO_STRING then consumes it.
  Error err = optimizeFunction(F, failing, cctx);
  ASSERT_TRUE(bool(err));
  EXPECT_EQ(err.peekErrorValue()->getMessage(), "the transform failed");
  std::string text = ERR_TO_STRING(std::move(err));
  // The driver's own source path in the text shows that the error gained a stack entry on its way
  // up, and was not just passed through silently.
  EXPECT_NE(text.find("lib/Optimizer/GraphOptimizer/Optimizer.cpp"),
            std::string::npos)
      << text;
}

/// A small graph with a fully-connected layer, built into \p F.
void buildLayer(Function &F) {
  // The profiling and hash tests compare the hash of a graph built here in the fixture's function
  // with one built here in foldedLayerHash, so both have to come from this one builder. A 2x3
  // input times 3x4 weights plus a bias of 4 gives a 2x4 result.
  Module &M = *F.getParent();
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  auto *w = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "w", false);
  auto *b = M.createPlaceholder(ElemKind::FloatTy, {4}, "b", false);
  auto *fc = F.createFullyConnected("fc", x, w, b);
  F.createSave("out", F.createTanh("tanh", fc));
}

/// The graph hash of the layer once folded and optimized.
uint64_t foldedLayerHash() {
  // Works in a module of its own, so the caller's function is neither changed nor optimized early.
  Module M;
  Function *F = M.createFunction("f");
  buildLayer(*F);
  CompilationContext cctx;
  // Stops before lowering, because that is the stage whose hash the driver records and compares.
  // Lowering would replace the fully-connected node and so change the graph being hashed.
  EXIT_ON_ERR(optimizeFunctionBeforeLowering(F, cctx));
  return quantization::getStableFunctionHash(*F);
}

TEST_F(OptimizerTest, ProfileKeepsTheKindsItNamesAndRecordsTheHash) {
  buildLayer(*F);
  cctx.precisionConfiguration.quantizationMode = QuantMode::Profile;
  // While profiling, a kind in this set is kept from being lowered. Without the entry the
  // fully-connected node would be replaced, as it is in the only-lower test.
  cctx.precisionConfiguration.precisionModeKindSet.insert(
      Kind::FullyConnectedNodeKind);
  ASSERT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  EXPECT_EQ(count(Kind::FullyConnectedNodeKind), 1u);
  EXPECT_GT(count(Kind::QuantizationProfileNodeKind), 0u);
  // The driver writes the hash back into the context. It equals the one computed separately, so it
  // was taken from the folded and optimized graph before profile nodes and lowering changed it.
  EXPECT_EQ(cctx.precisionConfiguration.profiledGraphHash, foldedLayerHash());
}

// `check` turns the comparison on, `matching` chooses the right or a wrong stored hash, and
// `fails` is the expected result. Only a wrong hash that is also checked is an error.
struct HashCase {
  const char *name;
  bool check;
  bool matching;
  bool fails;
};

// Uses the fixture's lowered map, without which quantization mode is refused before a hash is
// looked at.
class ProfileHash : public OptimizerTest,
                    public ::testing::WithParamInterface<HashCase> {};

TEST_P(ProfileHash, IsComparedOnlyWhenAsked) {
  const HashCase &c = GetParam();
  buildLayer(*F);
  const uint64_t hash = foldedLayerHash();

  auto &config = cctx.precisionConfiguration.quantizationConfiguration;
  cctx.precisionConfiguration.quantizationMode = QuantMode::Quantize;
  config.checkGraphPreLowerHash = c.check;
  // Adding one always gives another value, even at the top of the range, where unsigned arithmetic
  // wraps to 0.
  config.graphPreLowerHash = c.matching ? hash : hash + 1;
  Outcome o = outcomeOf(optimizeFunction(F, backend, cctx));
  if (!c.fails) {
    EXPECT_EQ(o.message, "success");
    return;
  }
  EXPECT_EQ(o.code, Code::UNKNOWN);
  // A position of 0 means that the message starts with this text.
  EXPECT_EQ(o.message.find("Graph hash mismatch!\nProfile graph hash: 0x"), 0u)
      << o.message;
  // The hash that the driver computed is checked digit for digit in upper-case hex. The cast makes
  // the argument's type match %lX.
  EXPECT_NE(o.message.find(strFormat("\nCurrent graph hash: 0x%lX\n"
                                     "Potential causes:\n1. The profile",
                                     (unsigned long)hash)),
            std::string::npos)
      << o.message;
  EXPECT_NE(o.message.find("'model-input' option.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ProfileHash,
    ::testing::Values(HashCase{"Matching", true, true, false},
                      HashCase{"Mismatching", true, false, true},
                      HashCase{"NotChecked", false, false, false}),
    [](const ::testing::TestParamInfo<HashCase> &info) {
      return std::string(info.param.name);
    });

// `elements` is the size of a tensor that has nothing to do with the gather. Demotion needs the
// backend's consent and the option, and in addition every size has to fit.
struct DemotionCase {
  const char *name;
  dim_t elements;
  bool backendAgrees, enabled;
  bool demoted;
};

class IndexDemotion : public OptimizerTest,
                      public ::testing::WithParamInterface<DemotionCase> {};

TEST_P(IndexDemotion, NarrowsIndicesWhenEverythingFits) {
  // The gather picks 2 of 4 rows, so its own sizes would always allow 32-bit indices; what varies
  // is the other tensor.
  const DemotionCase &c = GetParam();
  // A gather of index64 rows and a large value elsewhere in the function.
  auto *gather = F->createGather("gather", input("data", {4, 3}),
                                 input("idx", {2}, ElemKind::Int64ITy), 0);
  F->createSave("out", gather);
  // In the largest cases this placeholder has about two billion elements. The test only compiles
  // and binds no tensor to it.
  F->createSave("big", F->createTanh("tanh", input("big", {c.elements},
                                                   ElemKind::Float16Ty)));
  auto *trace = F->createTraceEvent("ev", "B", gather, 0);
  (void)trace;
  backend.allowIndexDemotion = c.backendAgrees;
  cctx.optimizationOptions.enableIndexTypeDemotion = c.enabled;
  ASSERT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  // Reads the node made above after the whole pipeline has run, so this relies on the gather being
  // changed in place and not replaced by a new node.
  EXPECT_EQ(gather->getIndices().getElementType(),
            c.demoted ? ElemKind::Int32ITy : ElemKind::Int64ITy);
}

// The first two cases pin the limit from both sides: 2147483646 elements are demoted, and
// 2147483647, the largest signed 32-bit value, is already too many. The other two use a size of
// 16, so only the refusing backend or the disabled option can explain the missing demotion.
INSTANTIATE_TEST_SUITE_P(
    Driver, IndexDemotion,
    ::testing::Values(
        DemotionCase{"Demoted", 2147483646, true, true, true},
        DemotionCase{"TooLarge", 2147483647, true, true, false},
        DemotionCase{"BackendRefuses", 16, false, true, false},
        DemotionCase{"Disabled", 16, true, false, false}),
    [](const ::testing::TestParamInfo<DemotionCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(OptimizerTest, TraceEventsKeepTheirIndex64Data) {
  auto *events = input("events", {4}, ElemKind::Int64ITy);
  F->createTraceEvent("ev", "B", events, 0);
  F->createSave("out", F->createTanh("tanh", input("x", {4})));
  backend.allowIndexDemotion = true;
  ASSERT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  for (const Node &N : F->getNodes()) {
    if (auto *trace = llvm::dyn_cast<TraceEventNode>(&N)) {
      // Comparing the producer, and not just the type, also rules out a ConvertTo placed between
      // the placeholder and the event.
      EXPECT_EQ(trace->getData().getNode(), events);
    }
  }
}

// `staticOnly` and `io` are the two folding options of the context, each tried on its own and both
// off.
struct IOCase {
  const char *name;
  bool staticOnly, io;
  /// The output keeps its float16 conversion.
  bool outputConversionStays;
};

class ConversionsIntoIO : public OptimizerTest,
                          public ::testing::WithParamInterface<IOCase> {};

// The value is computed in float, converted to float16 and saved into a float16 placeholder. With
// the input/output option the conversion disappears and the placeholder itself becomes float, so
// whoever binds a tensor to it must use the new type. The static option leaves this output alone.
TEST_P(ConversionsIntoIO, OutputsOnlyWithTheIOOption) {
  const IOCase &c = GetParam();
  auto *out = input("result", {4}, ElemKind::Float16Ty);
  auto *tanh = F->createTanh("tanh", input("x", {4}));
  F->createSave("out", F->createConvertTo("toHalf", tanh, ElemKind::Float16Ty),
                out);
  cctx.optimizationOptions.foldConversionsIntoStaticPlaceholders = c.staticOnly;
  cctx.optimizationOptions.foldElemKindConversionIntoIO = c.io;
  ASSERT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  EXPECT_EQ(count(Kind::ConvertToNodeKind), c.outputConversionStays ? 1u : 0u);
  EXPECT_EQ(out->getElementType(0),
            c.outputConversionStays ? ElemKind::Float16Ty : ElemKind::FloatTy);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ConversionsIntoIO,
    ::testing::Values(IOCase{"Neither", false, false, true},
                      IOCase{"StaticPlaceholdersOnly", true, false, true},
                      IOCase{"InputsAndOutputs", false, true, false}),
    [](const ::testing::TestParamInfo<IOCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(OptimizerTest, HalfPrecisionSparseSumsAccumulateInHalf) {
  auto *data = M.createPlaceholder(ElemKind::UInt8FusedFP16QTy, {5, 8}, 1.0f,
                                   0, "data", false);
  // Three weights and three indices are split by two lengths into two sums over the rows of
  // `data`.
  auto *sls = F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      "sls", data, input("w", {3}, ElemKind::Float16Ty),
      input("idx", {3}, ElemKind::Int64ITy),
      input("len", {2}, ElemKind::Int32ITy), false, LengthsMode::Variable, 0);
  F->createSave("out", sls);
  // The result has to be float16 before the run, because that is the case under test; the
  // optimizer then switches the accumulation flag on in this same node.
  ASSERT_EQ(sls->getResult().getElementType(), ElemKind::Float16Ty);
  ASSERT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message, "success");
  EXPECT_TRUE(sls->getUseFP16Accumulation());
}

TEST_F(OptimizerTest, FoldingFusesActivationsTheBackendSupports) {
  // Accepts Relu as the activation and ignores the node it would be fused into.
  class FusingBackend : public PipelineTestBackend {
  public:
    bool supportsFusedActivation(Node *, Node *A) const override {
      return A->getKind() == Kind::ReluNodeKind;
    }
  } fusing;
  // Two 1x1 filters over two channels, with stride 1 and no padding, keep the shape at {1, 3, 3,
  // 2}, so the Relu's type equals the convolution's.
  auto *conv = F->createConv("conv", input("x", {1, 3, 3, 2}),
                             input("w", {2, 1, 1, 2}), input("b", {2}),
                             M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 2}),
                             {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  F->createSave("out", F->createRELU("relu", conv));
  // Without a backend there is nobody to ask, so the pair stays as it is. Running this first on
  // the same graph shows that the second call fuses because of the backend it is given.
  fold(F, cctx);
  EXPECT_FALSE(conv->hasFusedActivation());
  fold(F, cctx, &fusing);
  EXPECT_EQ(conv->getFusedActivation(), FusedActivation::RELU);
}

TEST_F(OptimizerTest, IdentityTransposeOverAOneDimensionLayoutEnds) {
  // A reshape naming a layout of one dimension on three, read by an
  // identity transpose: code sinking's undone bypass once made the
  // transpose read itself, and the passes after it never returned. The
  // layout itself is refused by the final verification.
  auto *r = F->createReshape("r", input("x", {2, 3, 4}), {4, 3, 2}, "N");
  F->createSave("out", F->createTranspose("id", r, {0, 1, 2}));
  // The graph is valid at this point, so a cycle found later was made by the passes.
  ASSERT_TRUE(F->verify());
  const std::string message =
      outcomeOf(optimizeFunction(F, backend, cctx)).message;
  // The run is not required to succeed; what matters is that it returns and does not complain of a
  // cycle.
  EXPECT_EQ(message.find("cycle"), std::string::npos) << message;
  // Checks the graph itself as well, since the message alone would not show a cycle that no check
  // had met.
  EXPECT_EQ(findNodeOnCycle(*F), nullptr);
}

TEST_F(OptimizerTest, CyclicGraphIsAnErrorAndNoPassRunsOnIt) {
  // A constant added to a transpose of the sum: the passes that walk
  // producers (constant folding first) would never end on it.
  Constant *c = M.createConstant(ElemKind::FloatTy, {2, 2}, "c");
  c->getPayloadMutable().zero();
  // The cycle needs two steps, as a node can only be created on operands that exist: `t` first
  // reads `c`, `add` reads `t`, and then input 0 of `t` is turned to `add`. The 2x2 shape is the
  // same when transposed, so the types still agree.
  auto *t = F->createTranspose("t", c, {1, 0});
  auto *add = F->createAdd("add", c, t);
  F->createSave("out", add);
  t->setNthInput(0, add);
  const std::string before = describeFunction(*F);

  // The pass manager reports no change when it meets the cycle, and the unchanged description
  // confirms it. It gives no error of its own here; the two driver calls below do, each naming the
  // node.
  EXPECT_FALSE(FunctionPassManager("FoldFPM", createDefaultFoldPassPipeline())
                   .run(F, cctx));
  EXPECT_EQ(describeFunction(*F), before);
  EXPECT_EQ(outcomeOf(optimizeFunctionBeforeLowering(F, cctx)).message,
            "The graph of function f has a cycle through node 't'");
  EXPECT_EQ(outcomeOf(optimizeFunction(F, backend, cctx)).message,
            "The graph of function f has a cycle through node 't'");
  EXPECT_EQ(describeFunction(*F), before);
}

} // namespace
