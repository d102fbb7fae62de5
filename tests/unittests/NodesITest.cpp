/*
 * Checks the graph's node classes: the text they print, the gradient nodes they build, how cloning
 * retypes results, the flags of each kind, and the queries that compare a convolution or Gemm with
 * a fully connected layer. Tests build nodes over the fixture's placeholders and add them to F,
 * while clones stay outside F and are destroyed by hand. The gradient tests share one table, whose
 * builders fetch inputs through in(), so one flag on the fixture rewires every row that has a
 * second input. GoogleTest makes a new fixture for each test, so neither that flag nor the module
 * carries over.
 */
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/StringExtras.h"

#include "gtest/gtest.h"

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

/// A module with one function and seven inputs of pairwise different types
/// (float<1>, float<2>, ...), so that a result typed from the wrong input
/// shows.
class NodesIFixture : public ::testing::Test {
public:
  // Must stay the first member: F and both types are initialised from M, and members are
  // initialised in declaration order.
  Module M;
  Function *F = M.createFunction("main");
  // Size 9 matches none of the inputs, whose sizes run from 1 to 7, so a result that wrongly takes
  // an input's type cannot pass for resTy.
  TypeRef resTy = M.uniqueType(ElemKind::FloatTy, {9});
  // Same shape as resTy but another element kind, so swapping the two results of a MaxPool shows
  // up as a type mismatch.
  TypeRef argmaxTy = M.uniqueType(ElemKind::Int64ITy, {9});
  std::vector<Placeholder *> ins;
  /// When set, in(1) answers in(0): two inputs of one value.
  bool aliasFirstTwo = false;

  NodesIFixture() {
    for (dim_t i = 0; i < 7; ++i) {
      ins.push_back(M.createPlaceholder(M.uniqueType(ElemKind::FloatTy, {i + 1}),
                                        "in" + std::to_string(i), false));
    }
  }

  // The flag is read at call time, so it has to be set before a node is built. Only index 1 is
  // redirected; ins[1] itself remains a separate placeholder.
  NodeValue in(unsigned i) { return ins[aliasFirstTwo && i == 1 ? 0 : i]; }

  // The pieces are views into the text and are copied into strings before returning. Empty pieces
  // are kept, so a text that ends in a newline yields a last empty line.
  static std::vector<std::string> lines(const std::string &text) {
    llvm::SmallVector<llvm::StringRef, 16> parts;
    llvm::StringRef(text).split(parts, '\n');
    return std::vector<std::string>(parts.begin(), parts.end());
  }
};

using NodesITest = NodesIFixture;

// Descriptions.

TEST_F(NodesITest, ConvolutionDescriptionIsExact) {
  TypeRef inTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 3});
  TypeRef filterTy = M.uniqueType(ElemKind::FloatTy, {2, 1, 1, 3});
  TypeRef biasTy = M.uniqueType(ElemKind::FloatTy, {2});
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 2});
  // Five kernel values are passed because a list prints at most four entries before the ellipsis;
  // the empty dilation covers the "[]" form.
  auto *conv = F->addNode(new ConvolutionNode(
      "conv", outTy, M.createPlaceholder(inTy, "x", false),
      M.createPlaceholder(filterTy, "w", false),
      M.createPlaceholder(biasTy, "b", false), {1, 2, 3, 4, 5}, {1, 1},
      {0, 1, 0, 1}, 2, {}, NCHW, FusedActivation::LEAKY_RELU, {0.5f, -1.5f}));
  // This save is the one user that the description counts. Without it the "Users" line would read
  // 0.
  F->addNode(new SaveNode("save", conv, M.createPlaceholder(outTy, "y", false)));
  // Leaves out the kind and name lines so that the same text can be reused below with a predicate
  // line placed in front of it.
  const std::string body =
      "Input : float<1 x 4 x 4 x 3>\n"
      "Filter : float<2 x 1 x 1 x 3>\n"
      "Bias : float<2>\n"
      "Kernels : [1, 2, 3, 4, ...]\n"
      "Strides : [1, 1]\n"
      "Pads : [0, 1, 0, 1]\n"
      "Group : 2\n"
      "Dilation : []\n"
      "Layout : NCHW\n"
      "FusedActivation : LEAKY_RELU\n"
      "FusedActivationArgs : [5.000000e-01, -1.500000e+00]\n"
      "Users : 1\n"
      "Result : float<1 x 4 x 4 x 2>\n";
  EXPECT_EQ(conv->getDebugDesc(), "Convolution\nName : conv\n" + body);

  // The predicate line follows the name line; the node's own layout and
  // activation names come from their enumerations.
  conv->setPredicate(M.createPlaceholder(ElemKind::BoolTy, {1}, "p", false));
  conv->setLayout(NHWC);
  conv->setFusedActivation(FusedActivation::SIGMOID);
  // The lengths 4 and 10 are those of the old words "NCHW" and "LEAKY_RELU"; the new word may
  // differ in length, as "SIGMOID" does with 7. The user count stays 1, since a predicate is
  // something the convolution uses, not a user of it.
  std::string withPredicate = body;
  withPredicate.replace(withPredicate.find("NCHW"), 4, "NHWC");
  withPredicate.replace(withPredicate.find("LEAKY_RELU"), 10, "SIGMOID");
  EXPECT_EQ(static_cast<Node *>(conv)->getDebugDesc(),
            "Convolution\nName : conv\nPredicate : Yes\n" + withPredicate);
}

TEST_F(NodesITest, PadDescriptionIsExact) {
  TypeRef inTy = M.uniqueType(ElemKind::FloatTy, {2, 3});
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {4, 6});
  // Negative pads must print with their sign, so the list is signed, unlike the convolution's.
  // Nothing uses this node, hence "Users : 0".
  auto *pad = F->addNode(new PadNode("pad", outTy,
                                     M.createPlaceholder(inTy, "x", false), 1,
                                     {-1, 2, 0, 3, 4}, -0.25f));
  EXPECT_EQ(pad->getDebugDesc(), "Pad\n"
                                 "Name : pad\n"
                                 "Input : float<2 x 3>\n"
                                 "Mode : 1\n"
                                 "Pads : [-1, 2, 0, 3, ...]\n"
                                 "Value : -2.500000e-01\n"
                                 "Users : 0\n"
                                 "Result : float<4 x 6>\n");
  // Four entries are the longest list printed in full. The newlines around the searched text make
  // it match the whole line, so a trailing ellipsis would fail.
  pad->setPads({-1, 2, 0, 3});
  EXPECT_NE(pad->getDebugDesc().find("\nPads : [-1, 2, 0, 3]\n"),
            std::string::npos);
}

// A Gemm may have no addend C: the description and the walk leave it out,
// and equality, hashing and cloning treat it as one more (empty) input.
TEST_F(NodesITest, GemmWithoutAddendPrintsWalksAndClones) {
  auto *gemm = F->addNode(new GemmNode("g", resTy, in(0), in(1), NodeValue(),
                                       2.0f, 1.0f, true, false));
  EXPECT_EQ(gemm->getDebugDesc(), "Gemm\n"
                                  "Name : g\n"
                                  "A : float<1>\n"
                                  "B : float<2>\n"
                                  "Alpha : 2.000000e+00\n"
                                  "Beta : 1.000000e+00\n"
                                  "TransposeA : 1\n"
                                  "TransposeB : 0\n"
                                  "Users : 0\n"
                                  "Result : float<9>\n");

  // Records each visited node in visiting order and ignores the first argument, the parent, which
  // is null for the root of the walk.
  struct Collect : NodeWalker {
    std::vector<const Node *> seen;
    void pre(Node *, Node *n) override { seen.push_back(n); }
  } walker;
  static_cast<Node *>(gemm)->visit(nullptr, &walker);
  // The node comes before its inputs, and the inputs follow in index order. The empty C adds no
  // entry, not even a null one.
  EXPECT_EQ(walker.seen, (std::vector<const Node *>{gemm, ins[0], ins[1]}));

  // The clone is not added to F, so the test has to destroy it itself. Input 2 still exists on the
  // copy and holds no node.
  Node *copy = gemm->clone();
  EXPECT_TRUE(static_cast<Node *>(gemm)->isEqual(*copy));
  EXPECT_EQ(gemm->getHash(), copy->getHash());
  EXPECT_EQ(copy->getNthInput(2).getNode(), nullptr);
  Node::destroyNode(copy);

  // Once C holds a value it is printed and walked like any input.
  gemm->setNthInput(2, in(2));
  // Searching for B and C as neighbouring lines also fixes the place where C is printed, not just
  // its presence.
  EXPECT_NE(gemm->getDebugDesc().find("\nB : float<2>\nC : float<3>\n"),
            std::string::npos);
}

// Gradients.

/// One differentiable kind: how to build a node of it over the fixture's
/// inputs, and how to ask it for its gradient node.
struct GradCase {
  // Serves as the expected kind name of the forward node; with "Grad" appended it is also the
  // expected kind name of the gradient node.
  const char *name;
  Kinded::Kind gradKind;
  // Receives both result types, and a row ignores what its kind does not take. The returned node
  // belongs to no function until the caller adds it to F.
  Node *(*make)(NodesIFixture &f, TypeRef res, TypeRef argmax);
  Node *(*grad)(Node *fwd, GraphGradMapper &mapper);
  // Number of description lines between the inputs and "Users". Convolution has 8: kernels,
  // strides, pads, group, dilation, layout, fused activation and its arguments.
  unsigned numMembers;
};

// Turns the typed getGrad of one node class into a plain function with a common signature, so that
// the table can hold a pointer to it. The cast requires that the row's make built that same class.
template <class FwdTy> Node *gradOf(Node *fwd, GraphGradMapper &mapper) {
  return llvm::cast<FwdTy>(fwd)->getGrad(mapper);
}

// Convolution has to stay the first row because a later test reads gradCases[0]. Adding a row also
// means raising the expected table size of 16. The lambdas capture nothing, which is what lets
// them convert to function pointers.
const GradCase gradCases[] = {
    {"Convolution", Kinded::Kind::ConvolutionGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new ConvolutionNode("n", r, f.in(0), f.in(1), f.in(2), {3, 3}, {2, 2},
                                  {1, 1, 1, 1}, 1, {2, 2}, NCHW,
                                  FusedActivation::RELU, {0.5f, 6.0f});
     },
     gradOf<ConvolutionNode>, 8},
    {"Convolution3D", Kinded::Kind::Convolution3DGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new Convolution3DNode("n", r, f.in(0), f.in(1), f.in(2), {3, 3, 3},
                                    {1, 2, 1}, {0, 1, 0, 1, 0, 1}, 2);
     },
     gradOf<Convolution3DNode>, 4},
    {"MaxPool", Kinded::Kind::MaxPoolGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef a) -> Node * {
       // The only row whose node has two results, so it is the one that exercises the per-result
       // loops beyond index 0.
       return new MaxPoolNode("n", r, a, f.in(0), {2, 2}, {2, 1}, {0, 0, 1, 1},
                              1);
     },
     gradOf<MaxPoolNode>, 4},
    {"AvgPool", Kinded::Kind::AvgPoolGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AvgPoolNode("n", r, f.in(0), {3, 3, 3}, {1, 1, 1},
                              {1, 1, 1, 1, 1, 1}, 3, true);
     },
     gradOf<AvgPoolNode>, 5},
    {"AdaptiveAvgPool", Kinded::Kind::AdaptiveAvgPoolGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AdaptiveAvgPoolNode("n", r, f.in(0));
     },
     gradOf<AdaptiveAvgPoolNode>, 0},
    {"FullyConnected", Kinded::Kind::FullyConnectedGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new FullyConnectedNode("n", r, f.in(0), f.in(1), f.in(2));
     },
     gradOf<FullyConnectedNode>, 0},
    {"BatchNormalization", Kinded::Kind::BatchNormalizationGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new BatchNormalizationNode("n", r, f.in(0), f.in(1), f.in(2), f.in(3),
                                         f.in(4), 3, 1e-5f, 0.9f);
     },
     gradOf<BatchNormalizationNode>, 3},
    {"LocalResponseNormalization",
     Kinded::Kind::LocalResponseNormalizationGradNodeKind,
     [](NodesIFixture &f, TypeRef, TypeRef) -> Node * {
       // No result type is passed, so both type parameters stay unnamed.
       return new LocalResponseNormalizationNode("n", f.in(0), 2, 1e-4f, 0.75f,
                                                 2.0f);
     },
     gradOf<LocalResponseNormalizationNode>, 4},
    {"SoftMax", Kinded::Kind::SoftMaxGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new SoftMaxNode("n", r, f.in(0), f.in(1));
     },
     gradOf<SoftMaxNode>, 0},
    {"LogSoftMax", Kinded::Kind::LogSoftMaxGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new LogSoftMaxNode("n", r, f.in(0), f.in(1));
     },
     gradOf<LogSoftMaxNode>, 0},
    {"CrossEntropyLoss", Kinded::Kind::CrossEntropyLossGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new CrossEntropyLossNode("n", r, f.in(0), f.in(1));
     },
     gradOf<CrossEntropyLossNode>, 0},
    {"Regression", Kinded::Kind::RegressionGradNodeKind,
     [](NodesIFixture &f, TypeRef, TypeRef) -> Node * {
       return new RegressionNode("n", f.in(0), f.in(1));
     },
     gradOf<RegressionNode>, 0},
    {"Add", Kinded::Kind::AddGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AddNode("n", r, f.in(0), f.in(1));
     },
     gradOf<AddNode>, 0},
    {"Mul", Kinded::Kind::MulGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new MulNode("n", r, f.in(0), f.in(1));
     },
     gradOf<MulNode>, 0},
    {"Sub", Kinded::Kind::SubGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new SubNode("n", r, f.in(0), f.in(1));
     },
     gradOf<SubNode>, 0},
    {"Div", Kinded::Kind::DivGradNodeKind,
     [](NodesIFixture &f, TypeRef r, TypeRef) -> Node * {
       return new DivNode("n", r, f.in(0), f.in(1));
     },
     gradOf<DivNode>, 0},
};

/// The member lines of a description: after the inputs, before "Users".
std::vector<std::string> memberLines(const Node *n) {
  // Works only for a node without a predicate and with no empty input: a predicate adds a line,
  // and an empty input is counted but not printed.
  std::vector<std::string> all = NodesIFixture::lines(n->getDebugDesc());
  auto users = std::find_if(all.begin(), all.end(), [](const std::string &l) {
    return llvm::StringRef(l).startswith("Users : ");
  });
  // Skips the kind line, the name line and one line per input. A Convolution with 3 inputs starts
  // at index 5; its gradient node has 3 + 2 = 5 inputs and starts at index 7.
  return std::vector<std::string>(all.begin() + 2 + n->getNumInputs(), users);
}

TEST_F(NodesITest, EveryDifferentiableKindBuildsItsGradient) {
  EXPECT_EQ(std::size(gradCases), 16u);
  for (const GradCase &c : gradCases) {
    SCOPED_TRACE(c.name);
    Node *fwd = F->addNode(c.make(*this, resTy, argmaxTy));
    ASSERT_EQ(fwd->getKindName(), std::string(c.name));
    // A new mapper for each row is needed because the rows share placeholders. Gradients recorded
    // for in(0) by an earlier row would otherwise be summed with this one's, and the lookup below
    // would not return the node's own result.
    GraphGradMapper mapper(F);
    std::vector<NodeValue> resultGrads;
    // Every result needs a recorded gradient before the gradient node is built; a missing one ends
    // the process, as the death test at the end shows.
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      resultGrads.push_back(M.createPlaceholder(
          fwd->getType(r), "g" + std::to_string(r), false));
      mapper.addGradient(fwd->getNthResult(r), resultGrads.back());
    }
    const unsigned numIn = fwd->getNumInputs();

    Node *g = c.grad(fwd, mapper);
    ASSERT_EQ(g->getKind(), c.gradKind);
    EXPECT_EQ(g->getKindName(), std::string(c.name) + "Grad");
    EXPECT_EQ(g->getName(), fwd->getName().str() + "_grad");
    // Building the gradient does not insert it into the function; the caller does that, here at
    // the end of the loop body.
    EXPECT_EQ(g->getParent(), nullptr);

    // Inputs: the forward inputs, then each result with its gradient.
    ASSERT_EQ(g->getNumInputs(), numIn + 2 * fwd->getNumResults());
    for (unsigned i = 0; i < numIn; ++i) {
      EXPECT_EQ(g->getNthInput(i), fwd->getNthInput(i));
      EXPECT_EQ(g->getInputName(i), fwd->getInputName(i));
    }
    // For MaxPool, with 1 input and 2 results, the gradient node has 1 + 2 * 2 = 5 inputs: the
    // forward input at 0, result 0 and its gradient at 1 and 2, result 1 and its gradient at 3 and
    // 4.
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      std::string out = fwd->getOutputName(r).str();
      EXPECT_EQ(g->getNthInput(numIn + 2 * r), fwd->getNthResult(r));
      EXPECT_EQ(g->getInputName(numIn + 2 * r), "OriginalOutputFor" + out);
      EXPECT_EQ(g->getNthInput(numIn + 2 * r + 1), resultGrads[r]);
      EXPECT_EQ(g->getInputName(numIn + 2 * r + 1),
                "GradOfOriginalOutputNamed" + out);
      // Only input gradients are recorded; the results' stay as they were.
      EXPECT_EQ(mapper.getGradient(fwd->getNthResult(r)), resultGrads[r]);
    }

    // Members copied in order.
    EXPECT_EQ(memberLines(g), memberLines(fwd));
    // Comparing the two lists alone would also pass if both were empty, so the size is checked
    // against the table too.
    EXPECT_EQ(memberLines(fwd).size(), c.numMembers);

    // One result per forward input, typed like it and recorded for it.
    ASSERT_EQ(g->getNumResults(), numIn);
    // The inputs have pairwise different types and are distinct values here, so each recorded
    // gradient is exactly result i, with no sum in between.
    for (unsigned i = 0; i < numIn; ++i) {
      EXPECT_EQ(g->getType(i), fwd->getNthInput(i).getType());
      EXPECT_EQ(g->getOutputName(i).str(),
                "GradOfInputNamed" + fwd->getInputName(i));
      EXPECT_EQ(mapper.getGradient(fwd->getNthInput(i)), g->getNthResult(i));
    }
    F->addNode(g);
  }
}

TEST_F(NodesITest, TwoInputsOfOneValueSumTheirGradientsInInputOrder) {
  // Has to come before the first make call, since the builders read the flag while they fetch
  // their inputs.
  aliasFirstTwo = true;
  for (const GradCase &c : gradCases) {
    Node *fwd = F->addNode(c.make(*this, resTy, argmaxTy));
    // Kinds with one input, such as MaxPool and AvgPool, have nothing to alias.
    if (fwd->getNumInputs() < 2) {
      continue;
    }
    SCOPED_TRACE(c.name);
    GraphGradMapper mapper(F);
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      // One placeholder stands in for every result's gradient. No row uses ins[6] as an input, so
      // it cannot be mixed up with the value under test.
      mapper.addGradient(fwd->getNthResult(r), ins[6]);
    }
    Node *g = F->addNode(c.grad(fwd, mapper));
    // The second gradient recorded for ins[0] makes the mapper combine both in an Add node. A
    // third input is another value, so the sum still has just two operands.
    auto *sum = llvm::dyn_cast<AddNode>(mapper.getGradient(ins[0]).getNode());
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->getLHS(), g->getNthResult(0));
    EXPECT_EQ(sum->getRHS(), g->getNthResult(1));
  }
}

TEST_F(NodesITest, ConvolutionGradientKeepsTheFusedActivation) {
  Node *fwd = F->addNode(gradCases[0].make(*this, resTy, argmaxTy));
  auto *conv = llvm::cast<ConvolutionNode>(fwd);
  EXPECT_TRUE(conv->hasFusedActivation());
  GraphGradMapper mapper(F);
  mapper.addGradient(conv->getResult(), ins[6]);
  ConvolutionGradNode *g = F->addNode(conv->getGrad(mapper));
  EXPECT_EQ(g->getFusedActivation(), FusedActivation::RELU);
  EXPECT_EQ(g->getFusedActivationArgs(), conv->getFusedActivationArgs());
  EXPECT_EQ(g->getLayout(), NCHW);
  EXPECT_EQ(g->getDilation(), conv->getDilation());
}

/// Results typed from an input keep their type when the input changes;
/// a clone takes the new input's type.
TEST_F(NodesITest, ResultsTypedFromInputsFollowThemInClones) {
  // Names the input to replace and the result whose type was taken from that input.
  struct Case {
    Node *node;
    unsigned input, result;
  };
  // No result type is passed: result 0 takes its type from input 1 and result 1 from input 2.
  auto *mvn = new MeanVarNormalizationNode("mvn", in(0), in(1), in(2), 1, 0.5f);
  EXPECT_EQ(mvn->getType(0), in(1).getType());
  EXPECT_EQ(mvn->getType(1), in(2).getType());
  const Case cases[] = {
      {F->addNode(mvn), 2, 1},
      {F->addNode(new RegressionNode("r", in(0), in(1))), 0, 0},
      {F->addNode(new FullyConnectedGradNode("fg", in(0), in(1), in(2),
                                             in(3), in(4))),
       1, 1},
      {F->addNode(new BatchBoxCoxNode("bc", in(0), in(1), in(2), 0.f)), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node->getKindName());
    TypeRef before = c.node->getType(c.result);
    // For the first case, result 1 is float<3>, from in(2). It stays float<3> after input 2
    // becomes the float<7> placeholder, and only the clone, built from the present inputs, reports
    // float<7>.
    c.node->setNthInput(c.input, ins[6]);
    EXPECT_EQ(c.node->getType(c.result), before);
    Node *copy = c.node->clone();
    EXPECT_EQ(copy->getType(c.result), ins[6]->getType(0));
    Node::destroyNode(copy);
  }
}

// Extra operations.

TEST_F(NodesITest, HasFusedActivationIsTrueForAnythingButNone) {
  // Relies on LEAKY_RELU being the last enumerator and on the values running from 0 without gaps;
  // an activation added after it would not be covered.
  for (int a = 0; a <= int(FusedActivation::LEAKY_RELU); ++a) {
    auto act = FusedActivation(a);
    SCOPED_TRACE(a);
    auto *conv = F->addNode(new ConvolutionNode(
        "c", resTy, in(0), in(1), in(2), {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
        {1, 1}, NHWC, act, {}));
    // Uses all seven fixture inputs. The activation arguments stay empty even for LEAKY_RELU,
    // since the query depends on the activation alone.
    auto *cwq = F->addNode(new ChannelwiseQuantizedConvolutionNode(
        "q", resTy, in(0), in(1), in(2), in(3), in(4), in(5), in(6), {1, 1},
        {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, act, {}));
    EXPECT_EQ(conv->hasFusedActivation(), act != FusedActivation::NONE);
    EXPECT_EQ(cwq->hasFusedActivation(), act != FusedActivation::NONE);
  }
}

// Flags.

TEST_F(NodesITest, KindFlagsAreTheCatalogueTables) {
  // Complete in both directions: a kind in the loop below that is not named here is expected to
  // report false, so a new element-wise kind must be added.
  const std::set<std::string> dataParallel = {
      "Save",  "Add",        "AddGrad", "Mul",        "MulGrad", "Sub",
      "SubGrad", "Div",      "DivGrad", "FloorDiv",   "Fmod",    "Max",
      "Min",   "CmpEQ",      "CmpNEQ",  "CmpLT",      "CmpLTE",  "Pow",
      "And",   "BitwiseAnd", "Or",      "BitwiseOr",  "Xor",     "BitwiseXor",
      "Not",   "BitwiseNot", "Neg",     "Abs",        "Floor",   "Sign",
      "Ceil",  "Round",      "Truncate", "Sqrt",      "Rsqrt",   "Reciprocal",
      "Sin",   "Cos",        "Log",     "Acos",       "Asin",    "Atan",
      "Erf",   "Exp",        "Logit",   "Select"};
  // A subset of the set above. The gradient kinds and CmpNEQ are data-parallel but not arithmetic.
  const std::set<std::string> arithmetic = {
      "Add", "Mul", "Sub",   "Div",   "FloorDiv", "Fmod",
      "Max", "Min", "CmpEQ", "CmpLT", "CmpLTE",   "Pow"};

  unsigned count = 0;
  // Walks the enumeration by value, so it depends on Save being first and CumSum last. The count
  // of 99 after the loop shows when a kind was added or removed between them.
  for (unsigned k = unsigned(Kinded::Kind::SaveNodeKind);
       k <= unsigned(Kinded::Kind::CumSumNodeKind); ++k) {
    auto kind = Kinded::Kind(k);
    const std::string name = Kinded::getKindName(kind);
    SCOPED_TRACE(name);
    Node *n = makeSampleNode(kind, name, resTy, in(0), in(1));
    ASSERT_NE(n, nullptr);
    ++count;
    F->addNode(n);
    EXPECT_EQ(n->hasSideEffects(), name == "Save");
    EXPECT_EQ(n->isDataParallel(), dataParallel.count(name) != 0);
    EXPECT_EQ(n->isArithmetic(), arithmetic.count(name) != 0);
    EXPECT_TRUE(n->isCanonical());
    for (unsigned i = 0; i < n->getNumInputs(); ++i) {
      // Save's second input is the placeholder it stores into, which makes it the one input that
      // any of these nodes overwrites.
      EXPECT_EQ(n->isOverwrittenNthInput(i), name == "Save" && i == 1) << i;
    }
  }
  EXPECT_EQ(count, 99u);
}

// Moving a reshape below a data-parallel node is only sound for element-wise
// kinds: the non-zero positions and the running sums are not.
TEST_F(NodesITest, NonZeroAndCumSumAreNotDataParallel) {
  Node *nz = F->addNode(new NonZeroNode("nz", resTy, in(0)));
  Node *cs = F->addNode(new CumSumNode("cs", resTy, in(0), -1, 1, 0));
  Node *sel = F->addNode(new SelectNode("sel", resTy, in(0), in(1), in(2)));
  EXPECT_FALSE(nz->isDataParallel());
  EXPECT_FALSE(cs->isDataParallel());
  EXPECT_TRUE(sel->isDataParallel());
  Node *lte = F->addNode(new CmpLTENode("lte", resTy, in(0), in(1)));
  Node *neq = F->addNode(new CmpNEQNode("neq", resTy, in(0), in(1)));
  Node *addGrad =
      F->addNode(new AddGradNode("ag", in(0), in(1), in(2), in(3)));
  // Being a comparison does not settle the arithmetic flag: CmpLTE has it and CmpNEQ does not.
  EXPECT_TRUE(lte->isArithmetic());
  EXPECT_FALSE(neq->isArithmetic());
  EXPECT_FALSE(addGrad->isArithmetic());
  EXPECT_TRUE(addGrad->isDataParallel());
}

// Same-as-fully-connected queries.

TEST_F(NodesITest, ConvolutionSameAsFullyConnected) {
  struct Case {
    const char *what;
    std::vector<dim_t> input, filter;
    std::vector<unsigned> kernels, strides, pads;
    unsigned group;
    std::vector<unsigned> dilation;
    ConvolutionLayout layout;
    FusedActivation act;
    // Expected answers with the second argument false and true. When true, the query also demands
    // an input of height and width 1, so a 5x5 input passes only the first.
    bool same, sameWith1x1;
  };
  using FA = FusedActivation;
  // Shapes are in NHWC order, so in4 is a 5x5 image with 8 channels and in1x1 is a single pixel
  // with 8 channels. The filter shape holds 4 filters of 1x1 over those channels.
  const std::vector<dim_t> in4 = {2, 5, 5, 8}, in1x1 = {2, 1, 1, 8};
  const std::vector<dim_t> f1x1 = {4, 1, 1, 8};
  const std::vector<unsigned> k1 = {1, 1}, s1 = {1, 1}, p0 = {0, 0, 0, 0};
  // Most failing rows start from the accepted 1x1 input and change one field. That way the
  // stricter query also fails because of that field and not because of the image size.
  const Case cases[] = {
      {"1x1 conv", in4, f1x1, k1, s1, p0, 1, {1, 1}, NHWC, FA::NONE, true,
       false},
      {"1x1 conv over 1x1 input", in1x1, f1x1, k1, s1, p0, 1, {1, 1}, NHWC,
       FA::NONE, true, true},
      {"empty dilation", in4, f1x1, k1, s1, p0, 1, {}, NHWC, FA::NONE, true,
       false},
      {"3-D input", {5, 5, 8}, f1x1, k1, s1, p0, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"NCHW", in1x1, f1x1, k1, s1, p0, 1, {1, 1}, NCHW, FA::NONE, false,
       false},
      {"fused relu", in1x1, f1x1, k1, s1, p0, 1, {1, 1}, NHWC, FA::RELU, false,
       false},
      {"3x3 filter", in1x1, {4, 3, 3, 8}, k1, s1, p0, 1, {1, 1}, NHWC,
       FA::NONE, false, false},
      {"kernel 3", in1x1, f1x1, {1, 3}, s1, p0, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"stride 2", in1x1, f1x1, k1, {2, 1}, p0, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"padded", in1x1, f1x1, k1, s1, {0, 0, 0, 1}, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"two groups", in1x1, f1x1, k1, s1, p0, 2, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"dilated", in1x1, f1x1, k1, s1, p0, 1, {1, 2}, NHWC, FA::NONE, false,
       false},
      // Malformed nodes answer false instead of reading past their lists.
      {"short kernels", in1x1, f1x1, {1}, s1, p0, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"short pads", in1x1, f1x1, k1, s1, {0, 0}, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
      {"2-D filter", in1x1, {4, 1}, k1, s1, p0, 1, {1, 1}, NHWC, FA::NONE,
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Result type and bias are the same for every row, so the answers can differ only through the
    // fields listed in the table.
    auto *conv = F->addNode(new ConvolutionNode(
        "c", resTy, M.createPlaceholder(ElemKind::FloatTy, c.input, "x", false),
        M.createPlaceholder(ElemKind::FloatTy, c.filter, "w", false), in(0),
        c.kernels, c.strides, c.pads, c.group, c.dilation, c.layout, c.act,
        {}));
    EXPECT_EQ(isConvolutionSameAsFullyConnected(conv, false), c.same);
    EXPECT_EQ(isConvolutionSameAsFullyConnected(conv, true), c.sameWith1x1);
  }
}

TEST_F(NodesITest, GemmSameAsFullyConnected) {
  // The addend must be one-dimensional, like a fully connected bias; the 2-D one below is the
  // counterexample.
  Placeholder *vec = M.createPlaceholder(ElemKind::FloatTy, {4}, "c1", false);
  Placeholder *mat =
      M.createPlaceholder(ElemKind::FloatTy, {2, 4}, "c2", false);
  struct Case {
    const char *what;
    NodeValue C;
    float alpha, beta;
    bool transA, transB, same;
  };
  // Scaling by anything but 1 disqualifies the node, and so does a missing addend. Transposes do
  // not, so code that acts on a true answer has to handle them itself.
  const Case cases[] = {
      {"plain", vec, 1.0f, 1.0f, false, false, true},
      {"transposes are the caller's", vec, 1.0f, 1.0f, true, true, true},
      {"no addend", NodeValue(), 1.0f, 1.0f, false, false, false},
      {"2-D addend", mat, 1.0f, 1.0f, false, false, false},
      {"alpha 2", vec, 2.0f, 1.0f, false, false, false},
      {"beta 0.5", vec, 1.0f, 0.5f, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *gemm = F->addNode(new GemmNode("g", resTy, in(0), in(1), c.C,
                                         c.alpha, c.beta, c.transA, c.transB));
    EXPECT_EQ(isGemmSameAsFullyConnected(gemm), c.same);
  }
}

using NodesIDeathTest = NodesIFixture;

// MaxPool has two results and only result 0 gets a gradient, so the lookup for result 1 fails. The
// message must give both the result index and the node's name. EXPECT_DEATH runs the call in a
// child process, so the test itself survives.
TEST_F(NodesIDeathTest, GradientOfAResultWithoutGradientIsFatal) {
  auto *pool = F->addNode(new MaxPoolNode("pool", resTy, argmaxTy, in(0),
                                          {2, 2}, {2, 2}, {0, 0, 0, 0}, 0));
  GraphGradMapper mapper(F);
  mapper.addGradient(pool->getResult(), ins[6]);
  EXPECT_DEATH(pool->getGrad(mapper), "No gradient recorded for result 1 of 'pool'");
}

} // namespace
