// The pass catalogue, the factory, the function pass manager, dead-code
// and common-subexpression elimination, and the pipelines as a whole.
#include "GraphOptimizerMix.h"
#include "GraphOptimizerTestUtils.h"

#include <chrono>

using namespace tarq;
using namespace tarq::graphopt_test;

namespace {

// The factory is checked over the whole range of identifiers, so an identifier added without a
// matching case in createFunctionPass, or mapped to another pass's class, fails here. The name is
// compared as well as the ID because the two come from separate lookups; the literal ConstantFold
// check pins one name to actual text.
TEST(GraphPassFactory, EveryIdentifierMakesItsOwnClass) {
  for (unsigned id = 0; id < numFunctionPassIDs; id++) {
    auto P = createFunctionPass(FunctionPassID(id));
    ASSERT_TRUE(P);
    EXPECT_EQ(unsigned(P->getID()), id);
    EXPECT_EQ(P->getName(), getNameOfPass(FunctionPassID(id)));
  }
  EXPECT_EQ(createFunctionPass(FunctionPassID::ConstantFold)->getName(),
            "ConstantFold");
}

// Zero stands for no limit. The option is a global, so a test that changes it has to put it back
// to 0, or this test and later CSE runs see the changed value.
TEST(GraphPassFactory, ConstDedupSizeDefaultsToNoLimit) {
  EXPECT_EQ(unsigned(constDedupSizeOpt), 0u);
}

class CatalogueTest : public GraphOptTest {};

TEST_F(CatalogueTest, EmptyPassChangesNothing) {
  auto *in = input({2, 3});
  save(F_->createRELU("relu", in));
  const std::string before = F_->toString();
  EXPECT_FALSE(run(FunctionPassID::EmptyPass));
  EXPECT_EQ(F_->toString(), before);
}

// Ten Tanh nodes hang in a chain off the input and nothing reads the last one. Removing it leaves
// the ninth without a user, and so on back to the first, and one run has to follow that to the
// end. The second run returns false, which shows that no work was left over.
TEST_F(CatalogueTest, DCERemovesDeadChainsAndKeepsEffects) {
  auto *in = input({2, 3});
  NodeValue v = in->getOutput();
  for (int i = 0; i < 10; i++) {
    v = F_->createTanh("t" + std::to_string(i), v)->getResult();
  }
  save(F_->createRELU("live", in));
  // A pool whose argmax alone is used stays.
  auto *pin = input({1, 4, 4, 1}, ElemKind::FloatTy, "pin");
  // The pool has two results and only the argmax is saved. Liveness therefore has to count users
  // of both results; looking at the first alone would erase a node that is still needed.
  auto *pool = F_->createMaxPool("pool", pin, {2, 2}, {2, 2}, {0, 0, 0, 0},
                                 ElemKind::Int64ITy, NHWC);
  save(pool->getArgmax(), "argmax");
  EXPECT_TRUE(run(FunctionPassID::DCE));
  EXPECT_EQ(count(Kinded::Kind::TanhNodeKind), 0u);
  EXPECT_EQ(count(Kinded::Kind::MaxPoolNodeKind), 1u);
  EXPECT_EQ(count(Kinded::Kind::SaveNodeKind), 2u);
  EXPECT_FALSE(run(FunctionPassID::DCE));
  EXPECT_TRUE(F_->verify());
}

// The unused constant outlives two runs for different reasons: first because constant modification
// is delayed, then because the other function still has its initial state and might yet come to
// use it. Only the third run, with the delay off and both functions at state 1, may erase it.
TEST_F(CatalogueTest, DCEErasesConstantsOnlyOnceEveryFunctionStarted) {
  Constant *C = constant({2}, [](size_t) { return 1.0f; });
  Function *G = mod_.createFunction("other");
  cctx_.optimizationOptions.delayAndRecordConstantModification = true;
  F_->setState(1);
  EXPECT_FALSE(run(FunctionPassID::DCE));
  EXPECT_EQ(mod_.getConstantByName(C->getName()), C);
  cctx_.optimizationOptions.delayAndRecordConstantModification = false;
  EXPECT_FALSE(run(FunctionPassID::DCE));
  EXPECT_EQ(mod_.getConstants().size(), 1u) << "another function is new";
  G->setState(1);
  // Erasing constants alone is no change of the function.
  EXPECT_FALSE(run(FunctionPassID::DCE));
  EXPECT_TRUE(mod_.getConstants().empty());
  EXPECT_EQ(mod_.getPlaceholders().size(), 0u);
}

// Only the last of the 50000 nodes starts without a user; each erasure frees the one before it. A
// pass that swept the whole function again for each erased node would need about 50000 sweeps, and
// one that recursed along the chain would need as deep a stack.
TEST_F(CatalogueTest, DCEIsLinearOnLongDyingChains) {
  auto *in = input({1});
  NodeValue v = in->getOutput();
  for (int i = 0; i < 50000; i++) {
    v = F_->createTanh("t", v)->getResult();
  }
  EXPECT_TRUE(run(FunctionPassID::DCE));
  EXPECT_TRUE(F_->getNodes().empty());
}

// One graph for CSE. The build function receives the fixture, the function and two float
// placeholders of shape {2, 3}, and saves its results itself so that DCE does not take the nodes
// being counted.
struct CSECase {
  const char *name;
  std::function<void(GraphOptTest &, Function *, Placeholder *, Placeholder *)>
      build;
  /// Nodes left of the kind after CSE and DCE.
  Kinded::Kind kind;
  size_t left;
};

class CSETest : public GraphOptTest,
                public ::testing::WithParamInterface<CSECase> {};

TEST_P(CSETest, MergesExactlyTheEqualNodes) {
  const CSECase &c = GetParam();
  auto *a = input({2, 3}, ElemKind::FloatTy, "a");
  auto *b = input({2, 3}, ElemKind::FloatTy, "b");
  c.build(*this, F_, a, b);
  runAndClean(FunctionPassID::CSE);
  EXPECT_EQ(count(c.kind), c.left);
  // A second run finds nothing left to merge, so fixed points are reached.
  EXPECT_FALSE(run(FunctionPassID::CSE));
}

const CSECase cseCases[] = {
    {"EqualAdds",
     [](GraphOptTest &, Function *F, Placeholder *a, Placeholder *b) {
       F->createSave("s1", F->createAdd("x", a, b));
       F->createSave("s2", F->createAdd("y", a, b));
     },
     Kinded::Kind::AddNodeKind, 1},
    {"SubsInOppositeOrder",
     [](GraphOptTest &, Function *F, Placeholder *a, Placeholder *b) {
       // Subtraction does not commute: a - b and b - a have the same operand set but different
       // values, so the operand order has to be part of the comparison.
       F->createSave("s1", F->createSub("x", a, b));
       F->createSave("s2", F->createSub("y", b, a));
     },
     Kinded::Kind::SubNodeKind, 2},
    {"TouchesStayApart",
     [](GraphOptTest &, Function *F, Placeholder *a, Placeholder *) {
       // The two Touch nodes have the same type and no operand that tells them apart, so a
       // comparison of operands and members alone would merge them.
       F->createSave("s1", F->createTouch("t1", a->getOutput().getType()));
       F->createSave("s2", F->createTouch("t2", a->getOutput().getType()));
     },
     Kinded::Kind::TouchNodeKind, 2},
    {"NaNMembersNeverEqual",
     [](GraphOptTest &, Function *F, Placeholder *a, Placeholder *) {
       // NaN compares unequal to itself, so two nodes with a NaN slope never count as equal, even
       // though they were built alike.
       F->createSave("s1", F->createLeakyRELU("l1", a, NAN));
       F->createSave("s2", F->createLeakyRELU("l2", a, NAN));
     },
     Kinded::Kind::LeakyReluNodeKind, 2},
    {"ChainsCollapseInOneRun",
     [](GraphOptTest &, Function *F, Placeholder *a, Placeholder *b) {
       // The ReLUs become equal only after their Adds have merged. One run manages both if
       // operands are handled before their users.
       F->createSave("s1", F->createRELU("r1", F->createAdd("x", a, b)));
       F->createSave("s2", F->createRELU("r2", F->createAdd("y", a, b)));
     },
     Kinded::Kind::ReluNodeKind, 1},
};

INSTANTIATE_TEST_SUITE_P(Graph, CSETest, ::testing::ValuesIn(cseCases),
                         [](const auto &info) { return info.param.name; });

// The limit is inclusive: constants of 100 elements merge and those of 101 do not. The pass runs
// on one function, yet the user of c2 in the other function moves to c1 as well, which leaves c1
// with two users and c2 with none.
TEST_F(CatalogueTest, CSEDeduplicatesConstantsAcrossFunctionsUpToTheLimit) {
  auto ones = [](size_t) { return 1.0f; };
  Constant *c1 = constant({100}, ones, "c1");
  Constant *c2 = constant({100}, ones, "c2");
  Constant *big1 = constant({101}, ones, "big1");
  Constant *big2 = constant({101}, ones, "big2");
  Constant *q1 = mod_.createConstant(ElemKind::Int8QTy, {4}, 0.5f, 0, "q1");
  Constant *q2 = mod_.createConstant(ElemKind::Int8QTy, {4}, 0.25f, 0, "q2");
  // Both payloads are zeroed so that their bytes agree and only the scale, 0.5 against 0.25, keeps
  // them apart.
  q1->getPayloadMutable().zero();
  q2->getPayloadMutable().zero();
  Function *G = mod_.createFunction("other");
  save(F_->createTanh("t1", c1));
  G->createSave("g", G->createTanh("t2", c2));
  save(F_->createTanh("b1", big1), "o1");
  save(F_->createTanh("b2", big2), "o2");
  save(F_->createRELU("q1", q1), "o3");
  save(F_->createRELU("q2", q2), "o4");
  constDedupSizeOpt = 100;
  EXPECT_TRUE(run(FunctionPassID::CSE));
  constDedupSizeOpt = 0;
  EXPECT_EQ(c2->getNumUsers(), 0u) << "the other function uses c1 now";
  EXPECT_EQ(c1->getNumUsers(), 2u);
  EXPECT_EQ(big2->getNumUsers(), 1u) << "above the limit";
  EXPECT_EQ(q2->getNumUsers(), 1u) << "other quantization, other type";
  EXPECT_TRUE(F_->verify() && G->verify());
  EXPECT_TRUE(run(FunctionPassID::CSE)) << "now without a limit";
  EXPECT_EQ(big2->getNumUsers(), 0u);
}

TEST_F(CatalogueTest, RunDCEPassReportsWhetherItErased) {
  auto *in = input({2});
  save(F_->createRELU("live", in));
  EXPECT_FALSE(runDCEPass(F_, cctx_));
  F_->createTanh("dead", in);
  EXPECT_TRUE(runDCEPass(F_, cctx_));
  EXPECT_EQ(count(Kinded::Kind::TanhNodeKind), 0u);
}

TEST_F(CatalogueTest, PipelineEntryWithoutDCESeesDeadNodes) {
  auto *in = input({2, 2});
  // A dead identity transpose: SinkCode leaves nodes nobody reads alone, so
  // only the DCE before the entry removes it.
  F_->createTranspose("dead", in, {0, 1});
  save(F_->createRELU("live", in));
  auto withMode = [&](DCERequiredMode mode) {
    auto pipeline = std::make_unique<FunctionPassPipeline>();
    // EmptyPass changes nothing itself, so whatever disappears from the function was removed by
    // the DCE that the mode asks for.
    pipeline->pushBack(FunctionPassConfig(FunctionPassID::EmptyPass,
                                          ConvergenceMode::OnePass,
                                          allCompilationModes(), mode));
    FunctionPassManager("FPM", std::move(pipeline)).run(F_, cctx_);
  };
  withMode(DCERequiredMode::None);
  EXPECT_EQ(count(Kinded::Kind::TransposeNodeKind), 1u);
  withMode(DCERequiredMode::BeforePass);
  EXPECT_EQ(count(Kinded::Kind::TransposeNodeKind), 0u);
}

TEST_F(CatalogueTest, PipelineFromFileIsAnErrorWhenMissing) {
  auto FPM = FunctionPassManager::createFromFile("FPM", "/nonexistent.yaml");
  EXPECT_FALSE(bool(FPM));
  // An Expected that holds an error must have that error taken and consumed, or its destructor
  // aborts in checking builds.
  ERR_TO_BOOL(FPM.takeError());
}

//===----------------------------------------------------------------------===//
// The pipelines as a whole.
//===----------------------------------------------------------------------===//

} // namespace

namespace tarq {
namespace graphopt_test {
/// Runs the fold, default and float16 pipelines with verification after
/// every pass.
void runAllPipelines(Function *F) {
  CompilationContext cctx;
  // State 1 marks the function as started, which DCE waits for before it erases unused constants.
  F->setState(1);
  bool verifyBefore = functionPassManagerOptions.verifyAfterAllPassesOpt;
  functionPassManagerOptions.verifyAfterAllPassesOpt = true;
  FunctionPassManager("FoldFPM", createDefaultFoldPassPipeline()).run(F, cctx);
  FunctionPassManager("DefaultFPM", createDefaultGraphOptimizationPassPipeline())
      .run(F, cctx);
  FunctionPassManager("FP16FPM", createFP16GraphOptimizationPassPipeline())
      .run(F, cctx);
  // The default pipeline runs a second time because the float16 passes may leave new work for it.
  // The verification option is global, so its earlier value is restored afterwards.
  FunctionPassManager("DefaultFPM", createDefaultGraphOptimizationPassPipeline())
      .run(F, cctx);
  functionPassManagerOptions.verifyAfterAllPassesOpt = verifyBefore;
  EXPECT_TRUE(F->verify());
}

void compareBeforeAndAfterPipelines(Function *F) {
  PipelineComparison::run(F, nullptr, nullptr);
}
} // namespace graphopt_test
} // namespace tarq

namespace {

TEST(GraphPipelines, LargeMixedFunctionConvergesAndShrinks) {
  Module mod;
  Function *F = mod.createFunction("mix");
  buildMixedGraph(F, 5000);
  const size_t before = F->getNodes().size();
  runAllPipelines(F);
  // The inverse transposes, neutral splats, reshape pairs, reassembled
  // slices, duplicates and batch normalizations all go.
  EXPECT_LT(F->getNodes().size(), before / 2);
  for (const Node &N : F->getNodes()) {
    EXPECT_FALSE(llvm::isa<BatchNormalizationNode>(&N)) << N.getName().str();
    EXPECT_FALSE(llvm::isa<TransposeNode>(&N)) << N.getName().str();
    EXPECT_FALSE(llvm::isa<ConcatNode>(&N)) << N.getName().str();
  }
}

} // namespace
