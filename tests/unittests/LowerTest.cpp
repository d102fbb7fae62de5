// The lowering driver: which nodes are lowered, the records of replaced
// results, the removal of what was replaced, and the nodes that stay.

#include "CompilePipelineTestUtils.h"
#include "TestHelpers.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using Kind = Kinded::Kind;

// Google Test builds a new fixture for each test, so graphs and records never carry over between
// tests. Members are initialised in declaration order: M has to stay above F, whose initialiser
// calls it, and `lowered` above `cctx`, which is given its address.
class LowerTest : public ::testing::Test {
protected:
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims,
                     ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false);
  }

  // Looks at the fixture's F only. A test that builds a second function has to inspect that one by
  // other means.
  size_t count(Kind kind) const { return test::countNodes(*F, kind); }

  Module M;
  Function *F = M.createFunction("f");
  LoweredInfoMap lowered;
  // Holds a pointer to `lowered`, so lower() leaves its records there and the tests read them from
  // the fixture afterwards.
  CompilationContext cctx{nullptr, &lowered};
};

// One row of the decision table. backendLowers has three states: -1 passes a null backend, 0
// passes a backend that is given no kinds to lower, and 1 passes one that lists FullyConnected.
// `lowered` is the expected outcome, not an input.
struct FilterCase {
  const char *name;
  /// Whether the backend wants FullyConnected lowered; no backend if unset.
  int backendLowers;
  bool keepFullyConnected;
  bool lowered;
};

class LowerFilter : public LowerTest,
                    public ::testing::WithParamInterface<FilterCase> {};

// Builds one FullyConnected, {2, 3} times {3, 4} plus a bias of {4}, and reads the decision from
// the node counts: a lowered layer leaves one MatMul and no FullyConnected, a kept one the
// reverse.
TEST_P(LowerFilter, BackendAndKeptKindsDecide) {
  const FilterCase &c = GetParam();
  auto *fc = F->createFullyConnected("fc", input("x", {2, 3}),
                                     input("w", {3, 4}), input("b", {4}));
  // The save gives the layer a reader. lower() also drops dead nodes, so without it a count of
  // zero would not show that a rewrite took place.
  F->createSave("out", fc);
  PipelineTestBackend backend;
  // Switched off so that lowerKinds alone decides which kinds this backend wants lowered.
  backend.lowerAll = false;
  if (c.backendLowers == 1) {
    backend.lowerKinds = {Kind::FullyConnectedNodeKind};
  }
  KindSet keep;
  if (c.keepFullyConnected) {
    keep.insert(Kind::FullyConnectedNodeKind);
  }
  lower(F, cctx, c.backendLowers < 0 ? nullptr : &backend, keep);
  EXPECT_EQ(count(Kind::FullyConnectedNodeKind), c.lowered ? 0u : 1u);
  EXPECT_EQ(count(Kind::MatMulNodeKind), c.lowered ? 1u : 0u);
  EXPECT_TRUE(F->verify());
}

INSTANTIATE_TEST_SUITE_P(
    Driver, LowerFilter,
    ::testing::Values(FilterCase{"NoBackendLowers", -1, false, true},
                      FilterCase{"NoBackendKeepsTheKeptKind", -1, true, false},
                      FilterCase{"BackendLowers", 1, false, true},
                      // The kinds to keep win over the backend's wish.
                      FilterCase{"KeptKindWinsOverBackend", 1, true, false},
                      FilterCase{"BackendKeeps", 0, false, false}),
    [](const ::testing::TestParamInfo<FilterCase> &info) {
      // Google Test appends this string to the test's name, so it must be unique within the suite
      // and use only letters, digits and underscores. A new case needs a name that keeps to this.
      return std::string(info.param.name);
    });

// The FullyConnected exists only once the Gemm has been rewritten, so a single call to lower() has
// to reach nodes that it adds itself. Both kinds are listed for the backend; leaving out the
// second would stop the chain halfway.
TEST_F(LowerTest, CreatedNodesAreLoweredInTheSameWalk) {
  // Gemm becomes a FullyConnected, which becomes a MatMul and a BatchedAdd.
  auto *gemm = F->createGemm("gemm", input("a", {2, 3}), input("b", {3, 4}),
                             input("c", {4}), 1.0f, 1.0f, false, false);
  F->createSave("out", gemm);
  PipelineTestBackend backend;
  backend.lowerAll = false;
  backend.lowerKinds = {Kind::GemmNodeKind, Kind::FullyConnectedNodeKind};
  lower(F, cctx, &backend);
  // The list follows the function's node order. The save was there before lowering and comes
  // first, and the nodes made by the rewrites follow it in the order they were added.
  EXPECT_EQ(kindsOf(*F),
            (std::vector<std::string>{"Save", "MatMul", "BatchedAdd"}));
  EXPECT_TRUE(F->verify());
}

// Separates the clean-up from the rewriting: the unread Sub disappears, the saved Add stays
// although no backend or keep set restrains the call, and no record is made. The function's state
// still moves from 0 to 1, so that step does not depend on a rewrite having happened.
TEST_F(LowerTest, FunctionWithoutLoweredKindsOnlyLosesDeadNodes) {
  NodeValue x = input("x", {4});
  auto *add = F->createAdd("add", x, x);
  F->createSub("dead", x, x);
  F->createSave("out", add);
  EXPECT_EQ(F->getState(), 0);
  lower(F, cctx);
  EXPECT_EQ(kindsOf(*F), (std::vector<std::string>{"Add", "Save"}));
  EXPECT_EQ(F->getState(), 1);
  EXPECT_TRUE(lowered.empty());
}

// The map's key names the replacement as "node:result", and the records under it name the results
// that were replaced. The two units cover both directions: two results with a key each, and two
// results that share one key.
TEST_F(LowerTest, EveryReplacedResultIsRecordedUnderItsReplacement) {
  // LSTMUnit: two results replaced by two values; AddGrad: one value
  // replaces two results.
  auto *unit = F->createLSTMUnit("lstm", input("gates", {2, 8}),
                                 input("c", {2, 2}));
  F->createSave("h", unit->getNthResult(0));
  F->createSave("cell", unit->getNthResult(1));
  // Both gradients of the addition have the shape of dy, so dy itself stands in for each of them.
  // That is why the key below is the placeholder's own name and not that of a new node.
  NodeValue dy = input("dy", {4});
  auto *grad = F->addNode(new AddGradNode("ag", input("l", {4}),
                                          input("r", {4}), input("y", {4}),
                                          dy));
  F->createSave("dl", grad->getGradOfInputNamedLHS());
  F->createSave("dr", grad->getGradOfInputNamedRHS());
  lower(F, cctx);

  // Turns the records under a key into text such as "lstm:1 LSTMUnit". A missing key yields an
  // empty list, so it shows up as a failed comparison instead of a dereference of end().
  auto names = [&](llvm::StringRef key) {
    std::vector<std::string> out;
    auto it = lowered.find(key);
    if (it == lowered.end()) {
      return out;
    }
    for (const NodeNameAndKind &record : it->second) {
      out.push_back(record.getName().str() + ":" +
                    std::to_string(record.getResNo()) + " " +
                    Kinded::getKindName(record.getKind()));
    }
    return out;
  };
  EXPECT_EQ(names("lstm_mulH:0"),
            (std::vector<std::string>{"lstm:0 LSTMUnit"}));
  EXPECT_EQ(names("lstm_addC:0"),
            (std::vector<std::string>{"lstm:1 LSTMUnit"}));
  EXPECT_EQ(names("dy:0"),
            (std::vector<std::string>{"ag:0 AddGrad", "ag:1 AddGrad"}));
  // One key for each LSTM result and one shared by both AddGrad results. The exact size also
  // catches records filed under some further key.
  EXPECT_EQ(lowered.size(), 3u);
}

// With scale 1/256 and offset -128, the int8 range -128..127 stands for 0 to 255/256, which is the
// range of a sigmoid. The node becomes a lookup table, and the map must then hold one key with one
// record.
TEST_F(LowerTest, QuantizedSigmoidTableIsRecordedOnce) {
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {4}, 0.1f, 0, "x", false);
  auto *sig = F->createSigmoid(
      "sig", M.uniqueType(ElemKind::Int8QTy, {4}, 1.0f / 256, -128), x);
  auto *save = F->createSave("out", sig);
  lower(F, cctx);
  // The sigmoid is replaced by the call above, so the test does not go through `sig` again. The
  // save survives, and its input leads to whatever took the sigmoid's place.
  Node *last = save->getInput().getNode();
  ASSERT_EQ(last->getKind(), Kind::IntLookupTableNodeKind);
  ASSERT_EQ(lowered.size(), 1u);
  auto it = lowered.find(last->getName().str() + ":0");
  // The asserts from here back to the kind check stop the test early, because the lines below
  // dereference the iterator and the first record.
  ASSERT_NE(it, lowered.end());
  ASSERT_EQ(it->second.size(), 1u);
  EXPECT_EQ(it->second.begin()->getName(), "sig");
  EXPECT_EQ(it->second.begin()->getKind(), Kind::SigmoidNodeKind);
  EXPECT_TRUE(F->verify());
}

// Lowers the same graph twice, once with the map and once with a default context, and compares the
// textual descriptions. Keeping records must not influence which nodes are created or what they
// are called.
TEST_F(LowerTest, WithoutALoweredNodeMapTheRewritesAreTheSame) {
  auto build = [](Function &G, Module &mod) {
    auto *x = mod.createPlaceholder(ElemKind::FloatTy, {2, 5}, "x", false);
    auto *sel = mod.createPlaceholder(ElemKind::Int64ITy, {2, 1}, "s", false);
    G.createSave("out", G.createLogSoftMax("lsm", x, sel));
  };
  build(*F, M);
  lower(F, cctx);
  // A module of its own lets the second graph use the same function, placeholder and node names as
  // the first, which a comparison of whole descriptions depends on.
  Module other;
  Function *G = other.createFunction("f");
  build(*G, other);
  CompilationContext noMap;
  lower(G, noMap);
  EXPECT_EQ(describeFunction(*G), describeFunction(*F));
  // Shows that the first run really did keep records; otherwise the comparison would be between
  // two runs without any.
  EXPECT_FALSE(lowered.empty());
}

TEST_F(LowerTest, ReplacementTakesTheTypeOfWhatItReplaces) {
  // A Gelu whose result is float16 while its input is float: it is
  // computed in float, and the conversion that ends it takes the result's
  // type.
  Placeholder *x = input("x", {4});
  // The node is constructed directly so that its result type can be given separately from the
  // input's.
  auto *gelu = F->addNode(new GeluNode(
      "gelu", M.uniqueType(ElemKind::Float16Ty, {4}), x));
  auto *save = F->createSave("out", gelu);
  lower(F, cctx);
  NodeValue result = save->getInput();
  EXPECT_EQ(result.getNode()->getKind(), Kind::ConvertToNodeKind);
  // uniqueType() hands out one object for equal types within a module, so comparing with its
  // result compares element kind and shape together.
  EXPECT_EQ(result.getType(), M.uniqueType(ElemKind::Float16Ty, {4}));
  // The float16 type must land on the conversion alone; the placeholder that feeds the computation
  // keeps float.
  EXPECT_EQ(x->getType(0), M.uniqueType(ElemKind::FloatTy, {4}));
  EXPECT_EQ(count(Kind::GeluNodeKind), 0u);
}

TEST_F(LowerTest, AValueThatOthersReadIsNeverRetyped) {
  // The gradient of this AddGrad is float16 while its results are float:
  // passing it on would retype the placeholder under its other readers.
  Placeholder *dy = input("dy", {4}, ElemKind::Float16Ty);
  auto *grad = F->addNode(new AddGradNode("ag", input("l", {4}),
                                          input("r", {4}), input("y", {4}),
                                          dy));
  auto *saveL = F->createSave("dl", grad->getGradOfInputNamedLHS());
  // This is the other reader of dy. Its input must still be the same float16 placeholder after
  // lowering.
  auto *other = F->createSave("dyCopy", dy);
  lower(F, cctx);
  EXPECT_EQ(dy->getType(0), M.uniqueType(ElemKind::Float16Ty, {4}));
  // The save still reads the original AddGrad: where the replacement cannot take the result's
  // type, the node is left in place rather than half replaced.
  EXPECT_EQ(saveL->getInput().getNode(), grad);
  EXPECT_EQ(other->getInput().getNode(), dy);
  EXPECT_EQ(count(Kind::AddGradNodeKind), 1u);
}

/// A training step: a fully-connected layer, its regression loss and the
/// gradient descent update of its weights, saved back into them.
struct TrainingGraph {
  // Chains the forward pass, the loss, its gradient, the layer's gradient and the update. The
  // shapes have to agree along the way: x {2, 3} times w {3, 4} gives {2, 4}, which is also the
  // shape of the expected values e.
  TrainingGraph(Function &F, Module &M) {
    x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
    w = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "w", true);
    auto *b = M.createPlaceholder(ElemKind::FloatTy, {4}, "b", true);
    auto *e = M.createPlaceholder(ElemKind::FloatTy, {2, 4}, "e", false);
    auto *fc = F.createFullyConnected("fc", x, w, b);
    auto *loss = F.createRegression("loss", fc, e);
    // The loss result fills both of the last two operands, so the graph needs no further input for
    // a gradient to start from.
    auto *lossGrad = F.addNode(new RegressionGradNode(
        "lossGrad", fc, e, loss->getResult(), loss->getResult()));
    auto *fcGrad = F.addNode(new FullyConnectedGradNode(
        "fcGrad", x, w, b, fc->getResult(),
        lossGrad->getGradOfInputNamedInput()));
    sgd = F.addNode(new SGDNode("sgd", fcGrad->getGradOfInputNamedWeights(),
                                w, 0, 0, 0.1f, 0, 1));
    // This save is what keeps the whole chain alive. Without it nothing would read the update, and
    // the SGD node would go as dead code whether or not it was lowered.
    F.createSave("update", sgd->getUpdatedWeight(), w);
  }
  Placeholder *x;
  Placeholder *w;
  // Points at a node owned by the function, so it may be read after lower() only when the SGD kind
  // was kept.
  SGDNode *sgd;
};

TEST_F(LowerTest, LoweredTrainingStepHasNoSGDLeft) {
  TrainingGraph graph(*F, M);
  lower(F, cctx);
  EXPECT_EQ(count(Kind::SGDNodeKind), 0u);
  EXPECT_EQ(count(Kind::FullyConnectedGradNodeKind), 0u);
  EXPECT_TRUE(F->verify());
}

// Checks both ways of keeping a kind on the same graph: first through the keep set without a
// backend, then through a backend that asks for nothing to be lowered. The second call passes no
// keep set, so there only the backend protects the SGD node.
TEST_F(LowerTest, KeptSGDThatIsReadStays) {
  TrainingGraph graph(*F, M);
  KindSet keep;
  keep.insert(Kind::SGDNodeKind);
  lower(F, cctx, nullptr, keep);
  // The update still feeds the save into the weights.
  ASSERT_EQ(count(Kind::SGDNodeKind), 1u);
  // The one user is the save into w. It shows that the node is still wired into the graph and not
  // merely left in the list.
  EXPECT_EQ(graph.sgd->getUpdatedWeight().getNumUsers(), 1u);
  EXPECT_TRUE(F->verify());

  PipelineTestBackend backend;
  backend.lowerAll = false;
  lower(F, cctx, &backend);
  EXPECT_EQ(count(Kind::SGDNodeKind), 1u);
  EXPECT_TRUE(F->verify());
}

// A predicate set on the layer has to be carried over to the MatMul and to the BatchedAdd, since
// the layer that held it is gone after lowering.
TEST_F(LowerTest, PredicatedFullyConnectedPredicatesBothProducts) {
  Placeholder *pred = input("pred", {1}, ElemKind::BoolTy);
  auto *fc = F->createFullyConnected("fc", input("x", {2, 3}),
                                     input("w", {3, 4}), input("b", {4}));
  fc->setPredicate(pred);
  F->createSave("out", fc);
  lower(F, cctx);
  for (const Node &N : F->getNodes()) {
    // The save was created without a predicate and is not a product of the rewrite, so it is left
    // out of the check.
    if (N.getKind() == Kind::SaveNodeKind) {
      continue;
    }
    EXPECT_EQ(N.getPredicate().getNode(), pred) << N.getName().str();
  }
  // A function holding nothing but the save would pass the loop above, so the counts make sure
  // that both products were there to be checked.
  EXPECT_EQ(count(Kind::MatMulNodeKind), 1u);
  EXPECT_EQ(count(Kind::BatchedAddNodeKind), 1u);
}

TEST_F(LowerTest, EachRewriteOpensItsScopeInsideTheLoweringScope) {
  F->createSave("out", F->createRELU("relu", input("x", {4})));
  lower(F, cctx);
  // Depth-first search that tests an event before its children and returns null if no name
  // matches. It is a std::function because the lambda calls itself, which a lambda held in a plain
  // `auto` variable cannot do by name.
  std::function<const LogEvent *(const LogEvent &, llvm::StringRef)> find =
      [&](const LogEvent &event, llvm::StringRef name) -> const LogEvent * {
    if (event.getName() == name) {
      return &event;
    }
    for (const auto &child : event.getChildren()) {
      if (const LogEvent *found = find(*child, name)) {
        return found;
      }
    }
    return nullptr;
  };
  const LogEvent *scope =
      find(F->getLogContext()->getRootScope(), "tarq::lower");
  ASSERT_TRUE(scope);
  // The search starts at the lowering scope and not at the root, so a rewrite logged beside that
  // scope would not be found.
  EXPECT_TRUE(find(*scope, "lowerReluNode"));
  // The current scope is the root again, which means that each scope opened during lowering has
  // also been closed.
  EXPECT_EQ(F->getLogContext()->getCurrentScope(),
            &F->getLogContext()->getRootScope());
}

struct ConvCase {
  const char *name;
  std::vector<dim_t> input;
  std::vector<unsigned> kernels, strides, pads;
  unsigned group;
  std::vector<unsigned> dilation;
  ConvolutionLayout layout;
  FusedActivation activation;
};

class LowerConvolution : public LowerTest,
                         public ::testing::WithParamInterface<ConvCase> {};

// The cases are the ones to be declined: each departs from a plain 1x1 product over the channels
// in one respect, and the convolution must stay.
TEST_P(LowerConvolution, OnlyAPerPixelProductBecomesFullyConnected) {
  const ConvCase &c = GetParam();
  // Four channels match the channel dimension in each case's input. The filter's last dimension is
  // divided by the group count, so the grouped case has filters of {6, 1, 1, 2}.
  const dim_t channels = 4, filters = 6;
  auto *conv = F->addNode(new ConvolutionNode(
      "conv", M.uniqueType(ElemKind::FloatTy, {1, 1, 1, filters}),
      input("x", c.input),
      input("w", {filters, c.kernels[0], c.kernels[1], channels / c.group}),
      input("b", {filters}), c.kernels, c.strides, c.pads, c.group,
      c.dilation, c.layout, c.activation, {}));
  // Calls lowerNode() directly to see its answer. No clean-up of dead nodes follows, so the
  // convolution needs no save, and the node count of one below shows that nothing was added before
  // the rewrite was declined.
  EXPECT_FALSE(lowerNode(F, conv, cctx));
  EXPECT_EQ(count(Kind::ConvolutionNodeKind), 1u);
  EXPECT_EQ(F->getNodes().size(), 1u);
}

// The input shape follows the property under test. "Strided" has a 2x2 image, where stride 2 skips
// pixels and leaves one output; "Dilated" is declined although a 1x1 kernel covers the same pixel
// at any dilation.
INSTANTIATE_TEST_SUITE_P(
    Driver, LowerConvolution,
    ::testing::Values(
        ConvCase{"Strided", {1, 2, 2, 4}, {1, 1}, {2, 2}, {0, 0, 0, 0}, 1,
                 {1, 1}, NHWC, FusedActivation::NONE},
        ConvCase{"Padded", {1, 1, 1, 4}, {1, 1}, {1, 1}, {1, 0, 0, 0}, 1,
                 {1, 1}, NHWC, FusedActivation::NONE},
        ConvCase{"ThreeByThree", {1, 3, 3, 4}, {3, 3}, {1, 1}, {0, 0, 0, 0},
                 1, {1, 1}, NHWC, FusedActivation::NONE},
        ConvCase{"Grouped", {1, 1, 1, 4}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 2,
                 {1, 1}, NHWC, FusedActivation::NONE},
        ConvCase{"Dilated", {1, 1, 1, 4}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
                 {2, 2}, NHWC, FusedActivation::NONE},
        ConvCase{"FusedRelu", {1, 1, 1, 4}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
                 {1, 1}, NHWC, FusedActivation::RELU},
        ConvCase{"ChannelsFirst", {1, 4, 1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0},
                 1, {1, 1}, NCHW, FusedActivation::NONE}),
    [](const ::testing::TestParamInfo<ConvCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(LowerTest, LowerNodeAnswersForItsKinds) {
  NodeValue x = input("x", {1, 7, 7, 8});
  auto *pool = F->createAdaptiveAvgPool(
      "pool", x, M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 8}));
  auto *add = F->createAdd("add", x, x);
  // A kind with a lowering answers true even when it stays.
  EXPECT_TRUE(lowerNode(F, pool, cctx));
  EXPECT_FALSE(lowerNode(F, add, cctx));
  // Nothing was added for the pool or for the addition, so a true answer alone does not mean that
  // the graph has changed.
  EXPECT_EQ(F->getNodes().size(), 2u);
}

/// The counts per time step of a lowered three-dimensional convolution.
struct Conv3DCase {
  const char *name;
  dim_t T;
  dim_t fT;
  unsigned stride;
  // Padding before and after the time axis only. The padding of height and width is fixed at 1 in
  // the test.
  unsigned nearPad, farPad;
  /// For each output step, how many partial convolutions it sums.
  std::vector<unsigned> tapsPerStep;
};

class LowerConvolution3D : public LowerTest,
                           public ::testing::WithParamInterface<Conv3DCase> {};

// A three-dimensional convolution is expected to become one sum of two-dimensional convolutions
// per output step, with the steps joined by a Concat. The test takes that structure apart instead
// of computing values.
TEST_P(LowerConvolution3D, EveryStepSumsItsTapsAndHoldsTheBiasOnce) {
  const Conv3DCase &c = GetParam();
  // The usual output size along time: "ThreeTapsPadded" gives (4 + 1 + 1 - 3) / 1 + 1 = 4 and
  // "Strided" gives (5 - 3) / 2 + 1 = 2. The operands are unsigned, so a new case needs T plus
  // both pads to be at least fT.
  const dim_t oT = (c.T + c.nearPad + c.farPad - c.fT) / c.stride + 1;
  Placeholder *bias = input("b", {2});
  auto *conv = F->createConv3D(
      "conv", input("x", {1, c.T, 3, 3, 2}), input("w", {2, c.fT, 3, 3, 2}),
      bias, M.uniqueType(ElemKind::FloatTy, {1, oT, 3, 3, 2}),
      {c.fT, 3, 3}, {c.stride, 1, 1}, {c.nearPad, c.farPad, 1, 1, 1, 1}, 1);
  auto *save = F->createSave("out", conv);
  // Verified before lowering as well, so that a failure afterwards points to the rewrite and not
  // to the way the case was set up.
  ASSERT_TRUE(F->verify());
  lower(F, cctx);
  ASSERT_TRUE(F->verify());

  auto *concat = llvm::dyn_cast<ConcatNode>(save->getInput().getNode());
  ASSERT_TRUE(concat);
  // An assert, because the loop uses one index for both the Concat's inputs and the expected
  // counts.
  ASSERT_EQ(concat->getInputs().size(), c.tapsPerStep.size());
  for (size_t step = 0; step < c.tapsPerStep.size(); ++step) {
    SCOPED_TRACE(step);
    // Walk the sum of the step down to its partial convolutions.
    std::vector<const ConvolutionNode *> partials;
    // Follows both sides of an Add and looks through a Reshape. It ends at a convolution, which it
    // records, and at a node of any other kind, which it ignores.
    std::function<void(NodeValue)> collect = [&](NodeValue v) {
      if (auto *add = llvm::dyn_cast<AddNode>(v.getNode())) {
        collect(add->getLHS());
        collect(add->getRHS());
      } else if (auto *reshape = llvm::dyn_cast<ReshapeNode>(v.getNode())) {
        collect(reshape->getInput());
      } else if (auto *conv2D =
                     llvm::dyn_cast<ConvolutionNode>(v.getNode())) {
        partials.push_back(conv2D);
      }
    };
    collect(concat->getInputs()[step]);
    EXPECT_EQ(partials.size(), c.tapsPerStep[step]);
    unsigned withBias = 0;
    // Exactly one partial may read the bias. The partials are summed, so a step with three taps
    // that all carried it would add the bias three times.
    for (const ConvolutionNode *partial : partials) {
      withBias += partial->getBias().getNode() == bias;
      // Only the height and width padding is left on a partial; padding in time has become a
      // choice of which taps exist.
      EXPECT_EQ(partial->getPads(), llvm::ArrayRef<unsigned>({1, 1, 1, 1}));
    }
    EXPECT_EQ(withBias, 1u);
  }
}

// In "ThreeTapsPadded" step 0 covers times -1, 0 and 1, of which two exist, and step 3 covers 2, 3
// and 4, again with two, hence {2, 3, 3, 2}. In "Strided" the steps cover 0 to 2 and 2 to 4, three
// taps each.
INSTANTIATE_TEST_SUITE_P(
    Driver, LowerConvolution3D,
    ::testing::Values(
        Conv3DCase{"OneTap", 3, 1, 1, 0, 0, {1, 1, 1}},
        Conv3DCase{"ThreeTapsPadded", 4, 3, 1, 1, 1, {2, 3, 3, 2}},
        Conv3DCase{"Strided", 5, 3, 2, 0, 0, {3, 3}},
        // The outer steps meet no input; a convolution of zeros gives the
        // bias alone there.
        Conv3DCase{"StepsBeyondTheInput", 1, 1, 1, 1, 1, {1, 1, 1}}),
    [](const ::testing::TestParamInfo<Conv3DCase> &info) {
      return std::string(info.param.name);
    });

// Holds a builder rather than a node, because the parameters are created before there is a fixture
// with a module to build in.
struct EmptyCase {
  const char *name;
  std::function<Node *(Function &F, Module &M)> build;
};

class LowerEmpty : public LowerTest,
                   public ::testing::WithParamInterface<EmptyCase> {};

// An empty dimension leaves no elements to compute on, and the expected behaviour is that lower()
// keeps the node as it is.
TEST_P(LowerEmpty, NodesWithAnEmptyDimensionStay) {
  Node *N = GetParam().build(*F, M);
  const Kind kind = N->getKind();
  // Each result gets a save, so a node with several results stays live whichever of them a rewrite
  // looks at.
  for (unsigned r = 0; r < N->getNumResults(); ++r) {
    F->createSave("out" + std::to_string(r), N->getNthResult(r));
  }
  // The verdict before lowering is stored and compared, not required to be true. A graph that the
  // verifier rejects can therefore serve as a case too, as long as lowering does not change the
  // verdict.
  const bool valid = F->verify();
  lower(F, cctx);
  EXPECT_EQ(count(kind), 1u);
  EXPECT_EQ(F->verify(), valid);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, LowerEmpty,
    ::testing::Values(
        EmptyCase{"BatchNormalizationGradWithoutChannels",
                  [](Function &F, Module &M) -> Node * {
                    auto ph = [&](const char *n, llvm::ArrayRef<dim_t> d) {
                      return M.createPlaceholder(ElemKind::FloatTy, d, n,
                                                 false);
                    };
                    // The channel index is 1, which is the dimension of size 0 in {2, 0, 3}. That
                    // is why the per-channel operands all have the shape {0}.
                    return F.addNode(new BatchNormalizationGradNode(
                        "bng", ph("x", {2, 0, 3}), ph("g", {0}), ph("b", {0}),
                        ph("m", {0}), ph("v", {0}), ph("y", {2, 0, 3}),
                        ph("dy", {2, 0, 3}), 1, 1e-5f, 0.9f));
                  }},
        EmptyCase{"InstanceNormalizationOfAnEmptyBatch",
                  [](Function &F, Module &M) -> Node * {
                    auto *x = M.createPlaceholder(ElemKind::FloatTy,
                                                  {0, 3, 4}, "x", false);
                    auto *s = M.createPlaceholder(ElemKind::FloatTy, {3}, "s",
                                                  false);
                    return F.createInstanceNormalization("in", x, s, s, 1,
                                                         1e-5f);
                  }},
        EmptyCase{"LayerNormalizationOfAnEmptyScale",
                  [](Function &F, Module &M) -> Node * {
                    auto *x = M.createPlaceholder(ElemKind::FloatTy, {4, 0},
                                                  "x", false);
                    auto *s = M.createPlaceholder(ElemKind::FloatTy, {0}, "s",
                                                  false);
                    return F.createLayerNormalization(
                        "ln", M.uniqueType(ElemKind::FloatTy, {4, 0}), x, s, s,
                        1e-5f);
                  }},
        EmptyCase{"BatchMatMulOfNoBatches",
                  [](Function &F, Module &M) -> Node * {
                    auto *l = M.createPlaceholder(ElemKind::FloatTy, {0, 2, 3},
                                                  "l", false);
                    auto *r = M.createPlaceholder(ElemKind::FloatTy, {0, 3, 4},
                                                  "r", false);
                    return F.addNode(new BatchMatMulNode(
                        "bmm", M.uniqueType(ElemKind::FloatTy, {0, 2, 4}), l,
                        r));
                  }},
        EmptyCase{"BucketizeOfNoElements",
                  [](Function &F, Module &M) -> Node * {
                    auto *x = M.createPlaceholder(ElemKind::FloatTy, {0, 3},
                                                  "x", false);
                    return F.createBucketizeNode("bucket", x, {1.0f});
                  }},
        EmptyCase{"MeanOverAnEmptyAxis",
                  [](Function &F, Module &M) -> Node * {
                    auto *x = M.createPlaceholder(ElemKind::FloatTy, {4, 0},
                                                  "x", false);
                    // Reduces the axis of size 0, so each of the four means would be taken over no
                    // elements.
                    return F.createBatchedReduceMean("mean", x, {1});
                  }},
        EmptyCase{"TileZeroTimes",
                  [](Function &F, Module &M) -> Node * {
                    auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3},
                                                  "x", false);
                    // The input {2, 3} is not empty here. Zero copies along axis 0 make the result
                    // empty instead, so looking at the input's shape alone would miss this case.
                    return F.createTile("tile", x, 0, 0);
                  }}),
    [](const ::testing::TestParamInfo<EmptyCase> &info) {
      return std::string(info.param.name);
    });

struct StayCase {
  const char *name;
  std::function<Node *(Function &F, Module &M)> build;
};

class LowerStays : public LowerTest,
                   public ::testing::WithParamInterface<StayCase> {};

// Unlike the empty cases, these nodes have elements to compute; something else about each of them
// lies outside the rewrite. Only result 0 is saved, so a builder should return a node for which
// that is enough.
TEST_P(LowerStays, NodesOutsideWhatTheRewriteComputesStay) {
  Node *N = GetParam().build(*F, M);
  const Kind kind = N->getKind();
  F->createSave("out", N->getNthResult(0));
  const bool valid = F->verify();
  lower(F, cctx);
  EXPECT_EQ(count(kind), 1u);
  EXPECT_EQ(F->verify(), valid);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, LowerStays,
    ::testing::Values(
        // An insertion into a splat fills with the value only.
        StayCase{"ReflectingPad",
                 [](Function &F, Module &M) -> Node * {
                   auto *x = M.createPlaceholder(ElemKind::FloatTy, {3}, "x",
                                                 false);
                   // The amounts fit the result, 3 + 1 + 1 = 5, which leaves the mode set below as
                   // the only reason for this pad to stay.
                   auto *pad = F.createPad(
                       "pad", x, M.uniqueType(ElemKind::FloatTy, {5}), 0,
                       {1, 1}, 0);
                   pad->setMode(1);
                   return pad;
                 }},
        // Amounts that do not add up to the result's shape.
        StayCase{"PadOfTheWrongSize",
                 [](Function &F, Module &M) -> Node * {
                   auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x",
                                                 false);
                   // Taking two from the front of four elements leaves 4 - 2 + 0 = 2, while the
                   // result type says 3.
                   return F.createPad("pad", x,
                                      M.uniqueType(ElemKind::FloatTy, {3}), 0,
                                      {-2, 0}, 0);
                 }},
        StayCase{"LogSoftMaxOfThreeDimensions",
                 [](Function &F, Module &M) -> Node * {
                   auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3, 4},
                                                 "x", false);
                   auto *s = M.createPlaceholder(ElemKind::Int64ITy, {2, 1},
                                                 "s", false);
                   return F.addNode(new LogSoftMaxNode("lsm", x->getType(0), x,
                                                       s));
                 }},
        StayCase{"BucketizeOfHalfPrecision",
                 [](Function &F, Module &M) -> Node * {
                   auto *x = M.createPlaceholder(ElemKind::Float16Ty, {3}, "x",
                                                 false);
                   // The input has three elements, so it is the Float16 element kind and not
                   // emptiness that keeps this node, in contrast to "BucketizeOfNoElements".
                   return F.createBucketizeNode("bucket", x, {1.0f});
                 }}),
    [](const ::testing::TestParamInfo<StayCase> &info) {
      return std::string(info.param.name);
    });

} // namespace
