/*
 * Checks the node that getGrad builds for each differentiable kind and what it records in the
 * GraphGradMapper. Control runs the same way in each test: build a forward node, record a gradient
 * for its results, call getGrad, then inspect the new node and the mapper. The gradient node takes
 * the forward inputs followed by each result paired with its gradient, copies the members, and
 * yields one result per forward input. A table of plain functions drives the general checks, and a
 * second table covers the sparse-lengths and activation kinds. The remaining tests cover gradients
 * that are summed, and the fatal error when one is missing.
 */
#include "NodeClassesFixture.h"

#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/StringExtras.h"

#include "gtest/gtest.h"

#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

/// The gradient kinds and the getGrad of their forward kinds.
using NodeGradients = NodeClassesFixture;

/// One differentiable kind: how to build a node of it over the fixture's
/// inputs, and how to ask it for its gradient node.
struct GradCase {
  // Compared with the forward node's kind name; with "Grad" appended it is also the expected name
  // of the gradient's kind.
  const char *name;
  Kinded::Kind gradKind;
  // Returns a node that is not yet in a function; the caller adds it. Only MaxPool uses argmax,
  // and kinds that derive their own result type ignore res too.
  Node *(*make)(NodeClassesFixture &f, TypeRef res, TypeRef argmax);
  Node *(*grad)(Node *fwd, GraphGradMapper &mapper);
  // Number of member lines in the description, with inputs and results not counted.
  unsigned numMembers;
};

// Turns the typed getGrad of one kind into a plain function that fits GradCase::grad. The cast
// requires that the node really is an FwdTy, so a row's make and grad must name the same kind.
template <class FwdTy> Node *gradOf(Node *fwd, GraphGradMapper &mapper) {
  return llvm::cast<FwdTy>(fwd)->getGrad(mapper);
}

// Convolution has to stay the first row, because a later test takes gradCases[0] and casts it to
// ConvolutionNode.
const GradCase gradCases[] = {
    {"Convolution", Kinded::Kind::ConvolutionGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       // The eight members are kernels, strides, pads, group, dilation, layout, activation and
       // activation arguments. Each has to reappear in the gradient node.
       return new ConvolutionNode("n", r, f.in(0), f.in(1), f.in(2), {3, 3}, {2, 2},
                                  {1, 1, 1, 1}, 1, {2, 2}, NCHW,
                                  FusedActivation::RELU, {0.5f, 6.0f});
     },
     gradOf<ConvolutionNode>, 8},
    {"Convolution3D", Kinded::Kind::Convolution3DGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new Convolution3DNode("n", r, f.in(0), f.in(1), f.in(2), {3, 3, 3},
                                    {1, 2, 1}, {0, 1, 0, 1, 0, 1}, 2);
     },
     gradOf<Convolution3DNode>, 4},
    {"MaxPool", Kinded::Kind::MaxPoolGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef a) -> Node * {
       // The one pooling kind here with two results, so its gradient has 1 + 2 * 2 = 5 inputs but
       // a single result.
       return new MaxPoolNode("n", r, a, f.in(0), {2, 2}, {2, 1}, {0, 0, 1, 1},
                              1);
     },
     gradOf<MaxPoolNode>, 4},
    {"AvgPool", Kinded::Kind::AvgPoolGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AvgPoolNode("n", r, f.in(0), {3, 3, 3}, {1, 1, 1},
                              {1, 1, 1, 1, 1, 1}, 3, true);
     },
     gradOf<AvgPoolNode>, 5},
    {"AdaptiveAvgPool", Kinded::Kind::AdaptiveAvgPoolGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AdaptiveAvgPoolNode("n", r, f.in(0));
     },
     gradOf<AdaptiveAvgPoolNode>, 0},
    {"FullyConnected", Kinded::Kind::FullyConnectedGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new FullyConnectedNode("n", r, f.in(0), f.in(1), f.in(2));
     },
     gradOf<FullyConnectedNode>, 0},
    {"BatchNormalization", Kinded::Kind::BatchNormalizationGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       // Five inputs and one result: the gradient node gets 5 + 2 = 7 inputs and 5 results.
       return new BatchNormalizationNode("n", r, f.in(0), f.in(1), f.in(2), f.in(3),
                                         f.in(4), 3, 1e-5f, 0.9f);
     },
     gradOf<BatchNormalizationNode>, 3},
    {"LocalResponseNormalization",
     Kinded::Kind::LocalResponseNormalizationGradNodeKind,
     [](NodeClassesFixture &f, TypeRef, TypeRef) -> Node * {
       // No result type is passed, so both type parameters stay unnamed.
       return new LocalResponseNormalizationNode("n", f.in(0), 2, 1e-4f, 0.75f,
                                                 2.0f);
     },
     gradOf<LocalResponseNormalizationNode>, 4},
    {"SoftMax", Kinded::Kind::SoftMaxGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new SoftMaxNode("n", r, f.in(0), f.in(1));
     },
     gradOf<SoftMaxNode>, 0},
    {"LogSoftMax", Kinded::Kind::LogSoftMaxGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new LogSoftMaxNode("n", r, f.in(0), f.in(1));
     },
     gradOf<LogSoftMaxNode>, 0},
    {"CrossEntropyLoss", Kinded::Kind::CrossEntropyLossGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new CrossEntropyLossNode("n", r, f.in(0), f.in(1));
     },
     gradOf<CrossEntropyLossNode>, 0},
    {"Regression", Kinded::Kind::RegressionGradNodeKind,
     [](NodeClassesFixture &f, TypeRef, TypeRef) -> Node * {
       return new RegressionNode("n", f.in(0), f.in(1));
     },
     gradOf<RegressionNode>, 0},
    {"Add", Kinded::Kind::AddGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new AddNode("n", r, f.in(0), f.in(1));
     },
     gradOf<AddNode>, 0},
    {"Mul", Kinded::Kind::MulGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new MulNode("n", r, f.in(0), f.in(1));
     },
     gradOf<MulNode>, 0},
    {"Sub", Kinded::Kind::SubGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new SubNode("n", r, f.in(0), f.in(1));
     },
     gradOf<SubNode>, 0},
    {"Div", Kinded::Kind::DivGradNodeKind,
     [](NodeClassesFixture &f, TypeRef r, TypeRef) -> Node * {
       return new DivNode("n", r, f.in(0), f.in(1));
     },
     gradOf<DivNode>, 0},
};

/// The member lines of a description: after the inputs, before "Users".
std::vector<std::string> memberLines(const Node *n) {
  // Works on the printed text, so one function serves forward and gradient nodes of any kind in
  // the table.
  std::vector<std::string> all = NodeClassesFixture::lines(n->getDebugDesc());
  auto users = std::find_if(all.begin(), all.end(), [](const std::string &l) {
    return llvm::StringRef(l).startswith("Users : ");
  });
  // Skips the kind line, the name line and one line per input. For Convolution that is 2 + 3
  // lines, for its gradient 2 + 5, and both leave the same eight. This holds only for nodes with
  // no predicate, no empty input and no input list, as those change the number of lines before the
  // members.
  return std::vector<std::string>(all.begin() + 2 + n->getNumInputs(), users);
}

TEST_F(NodeGradients, EveryDifferentiableKindBuildsItsGradient) {
  // A guard on the table's size: adding or removing a row means changing this number too.
  EXPECT_EQ(std::size(gradCases), 16u);
  for (const GradCase &c : gradCases) {
    SCOPED_TRACE(c.name);
    Node *fwd = F->addNode(c.make(*this, resTy, argmaxTy));
    ASSERT_EQ(fwd->getKindName(), std::string(c.name));
    // A fresh mapper for each row. The rows share their inputs, so a gradient left by an earlier
    // row would be summed with the new one.
    GraphGradMapper mapper(F);
    std::vector<NodeValue> resultGrads;
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      // Each result gets its own placeholder of the result's type, so that a gradient attached to
      // the wrong result is noticed.
      resultGrads.push_back(M.createPlaceholder(
          fwd->getType(r), "g" + std::to_string(r), false));
      mapper.addGradient(fwd->getNthResult(r), resultGrads.back());
    }
    const unsigned numIn = fwd->getNumInputs();

    // All results must have a gradient by now, since getGrad fails fatally on one without.
    Node *g = c.grad(fwd, mapper);
    ASSERT_EQ(g->getKind(), c.gradKind);
    EXPECT_EQ(g->getKindName(), std::string(c.name) + "Grad");
    EXPECT_EQ(g->getName(), fwd->getName().str() + "_grad");
    // getGrad only creates the node; it belongs to no function until F->addNode(g) at the end of
    // the loop.
    EXPECT_EQ(g->getParent(), nullptr);

    // Inputs: the forward inputs, then each result with its gradient.
    ASSERT_EQ(g->getNumInputs(), numIn + 2 * fwd->getNumResults());
    // Input values and input names both carry over at the same index.
    for (unsigned i = 0; i < numIn; ++i) {
      EXPECT_EQ(g->getNthInput(i), fwd->getNthInput(i));
      EXPECT_EQ(g->getInputName(i), fwd->getInputName(i));
    }
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      std::string out = fwd->getOutputName(r).str();
      // Results and gradients alternate after the forward inputs. For MaxPool, with one input,
      // result 0 is at index 1, its gradient at 2, result 1 at 3 and its gradient at 4.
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
    // The fixed count keeps the comparison above from passing when both lists lack the same
    // member.
    EXPECT_EQ(memberLines(fwd).size(), c.numMembers);

    // One result per forward input, typed like it and recorded for it.
    ASSERT_EQ(g->getNumResults(), numIn);
    for (unsigned i = 0; i < numIn; ++i) {
      EXPECT_EQ(g->getType(i), fwd->getNthInput(i).getType());
      EXPECT_EQ(g->getOutputName(i).str(),
                "GradOfInputNamed" + fwd->getInputName(i));
      // The inputs are distinct values here, so the mapper returns the node's own result and not a
      // sum.
      EXPECT_EQ(mapper.getGradient(fwd->getNthInput(i)), g->getNthResult(i));
    }
    F->addNode(g);
  }
}

TEST_F(NodeGradients, TwoInputsOfOneValueSumTheirGradientsInInputOrder) {
  // Must be set before the nodes are made: it lets the first two inputs be the same value, ins[0].
  aliasFirstTwo = true;
  for (const GradCase &c : gradCases) {
    Node *fwd = F->addNode(c.make(*this, resTy, argmaxTy));
    // One input cannot alias another, so kinds such as the pooling ones are left out.
    if (fwd->getNumInputs() < 2) {
      continue;
    }
    SCOPED_TRACE(c.name);
    GraphGradMapper mapper(F);
    for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
      // One value can stand for every result's gradient, because only the gradients of the inputs
      // are checked.
      mapper.addGradient(fwd->getNthResult(r), ins[6]);
    }
    Node *g = F->addNode(c.grad(fwd, mapper));
    // The second record for ins[0] does not replace the first; the mapper joins them with an Add
    // node. If there were no sum, dyn_cast would give null and the assertion would stop the test
    // before the pointer is used.
    auto *sum = llvm::dyn_cast<AddNode>(mapper.getGradient(ins[0]).getNode());
    ASSERT_NE(sum, nullptr);
    // Left is the gradient of input 0, right that of input 1, so inputs are recorded in ascending
    // order.
    EXPECT_EQ(sum->getLHS(), g->getNthResult(0));
    EXPECT_EQ(sum->getRHS(), g->getNthResult(1));
  }
}

TEST_F(NodeGradients, ConvolutionGradientKeepsTheFusedActivation) {
  Node *fwd = F->addNode(gradCases[0].make(*this, resTy, argmaxTy));
  auto *conv = llvm::cast<ConvolutionNode>(fwd);
  EXPECT_TRUE(conv->hasFusedActivation());
  GraphGradMapper mapper(F);
  mapper.addGradient(conv->getResult(), ins[6]);
  // The concrete return type gives access to the getters below, which compare members as values
  // and not as printed text.
  ConvolutionGradNode *g = F->addNode(conv->getGrad(mapper));
  EXPECT_EQ(g->getFusedActivation(), FusedActivation::RELU);
  EXPECT_EQ(g->getFusedActivationArgs(), conv->getFusedActivationArgs());
  EXPECT_EQ(g->getLayout(), NCHW);
  EXPECT_EQ(g->getDilation(), conv->getDilation());
}

// Like GradCase, but forward also adds the node to the function, and the expected members are
// given as text. Here kind is both the trace label and the stem of the gradient's kind name.
struct GradWiringCase {
  const char *kind;
  std::function<Node *(NodeClassesFixture &)> forward;
  std::function<Node *(Node *, GraphGradMapper &)> grad;
  /// Lines of the copied members in the gradient's description.
  const char *members;
};

TEST_F(NodeGradients, GetGradWiresInputsResultAndGradient) {
  // These kinds all have a single result, which the fixed indices and names in the loop below rely
  // on.
  const GradWiringCase cases[] = {
      {"SparseLengthsSum",
       [](NodeClassesFixture &t) {
         return t.add(new SparseLengthsSumNode("sls", t.f23, t.data, t.indices,
                                               t.lengths, LengthsMode::AllOne,
                                               2.5f));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SparseLengthsSumNode>(N)->getGrad(m);
       },
       "\nLengthsMode : AllOne\nAvgLength : 2.500000e+00\n"},
      {"SparseLengthsWeightedSum",
       [](NodeClassesFixture &t) {
         // The members are compared as text, so the NaN length can be checked although NaN never
         // equals itself.
         return t.add(new SparseLengthsWeightedSumNode(
             "slws", t.f23, t.data, t.ph(ElemKind::FloatTy, {4}, "weights"),
             t.indices, t.lengths, LengthsMode::Variable, nan));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SparseLengthsWeightedSumNode>(N)->getGrad(m);
       },
       "\nLengthsMode : Variable\nAvgLength : nan\n"},
      {"Relu",
       [](NodeClassesFixture &t) { return t.add(new ReluNode("r", t.f23, t.data)); },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<ReluNode>(N)->getGrad(m);
       },
       ""},
      {"Sigmoid",
       [](NodeClassesFixture &t) {
         return t.add(new SigmoidNode("s", t.f23, t.data));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SigmoidNode>(N)->getGrad(m);
       },
       ""},
      {"Tanh",
       [](NodeClassesFixture &t) { return t.add(new TanhNode("t", t.f23, t.data)); },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<TanhNode>(N)->getGrad(m);
       },
       ""},
  };
  for (const GradWiringCase &c : cases) {
    SCOPED_TRACE(c.kind);
    Node *N = c.forward(*this);
    GraphGradMapper mapper(F);
    // The placeholder takes the type of the forward result, and its name is made unique per row by
    // the kind.
    Placeholder *D = ph(N->getType(0), std::string(c.kind) + "_D");
    mapper.addGradient(N->getNthResult(0), D);
    Node *G = c.grad(N, mapper);
    EXPECT_EQ(G->getKindName(), std::string(c.kind) + "Grad");
    EXPECT_EQ(G->getName(), N->getName().str() + "_grad");
    EXPECT_EQ(G->getParent(), nullptr);
    // Done after the parent check, since adding the node gives it a parent.
    add(G);

    unsigned n = N->getNumInputs();
    // The two extra inputs are the forward result and its gradient. With three inputs,
    // SparseLengthsSum gives a gradient node with five.
    ASSERT_EQ(G->getNumInputs(), n + 2);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(G->getInputName(i), N->getInputName(i));
      EXPECT_EQ(G->getNthInput(i), N->getNthInput(i));
    }
    EXPECT_EQ(G->getInputName(n), "OriginalOutputForResult");
    EXPECT_EQ(G->getNthInput(n), N->getNthResult(0));
    EXPECT_EQ(G->getInputName(n + 1), "GradOfOriginalOutputNamedResult");
    EXPECT_EQ(G->getNthInput(n + 1), NodeValue(D));

    // One result per forward input, typed like it and recorded as its
    // gradient, index inputs included.
    ASSERT_EQ(G->getNumResults(), n);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(G->getOutputName(i), "GradOfInputNamed" + N->getInputName(i));
      EXPECT_EQ(G->getType(i), N->getNthInput(i).getType());
      // Indices and lengths get a recorded gradient like the data does, so the mapper holds an
      // entry for integer inputs too.
      EXPECT_EQ(mapper.getGradient(N->getNthInput(i)), G->getNthResult(i));
    }
    std::string desc = G->getDebugDesc();
    // On failure the whole description is shown, since find alone would not tell what differs.
    EXPECT_NE(desc.find(c.members), std::string::npos) << desc;
    // A gradient node reports the same data-parallel property as its forward node.
    EXPECT_EQ(G->isDataParallel(), N->isDataParallel());
  }
}

TEST_F(NodeGradients, GetGradSumsWithAnEarlierGradient) {
  auto *relu = add(new ReluNode("r", f23, data));
  GraphGradMapper mapper(F);
  Placeholder *D = ph(f23, "D"), *E = ph(f23, "E");
  mapper.addGradient(relu->getResult(), D);
  // Recorded before getGrad runs, as if another user of data had already contributed its gradient.
  mapper.addGradient(data, E);
  ReluGradNode *G = add(relu->getGrad(mapper));

  // The earlier gradient E becomes the left side and the new one the right, so the order of
  // recording decides the operand order.
  auto *sum = llvm::dyn_cast<AddNode>(mapper.getGradient(data).getNode());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->getName(), "updateGrad");
  EXPECT_EQ(sum->getLHS(), NodeValue(E));
  // The named accessor must return the gradient node's result for the input called Input.
  EXPECT_EQ(sum->getRHS(), G->getGradOfInputNamedInput());
}

using NodeGradientsDeathTest = NodeClassesFixture;

TEST_F(NodeGradientsDeathTest, GradientOfAResultWithoutGradientIsFatal) {
  // MaxPool has two results and only the first gets a gradient here, which leaves result 1 without
  // one.
  auto *pool = F->addNode(new MaxPoolNode("pool", resTy, argmaxTy, in(0),
                                          {2, 2}, {2, 2}, {0, 0, 0, 0}, 0));
  GraphGradMapper mapper(F);
  mapper.addGradient(pool->getResult(), ins[6]);
  // The call runs in a child process, which must die and print the message. The text names the
  // result's index and the node, so renaming the node means changing it here too.
  EXPECT_DEATH(pool->getGrad(mapper), "No gradient recorded for result 1 of 'pool'");
}

} // namespace
