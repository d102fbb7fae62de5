/*
 * Checks node objects of a graph by building small instances over the fixture's placeholders and
 * comparing what they answer with tables of expected values. Most tests loop over cases whose
 * lambdas create nodes and hand them to the fixture's function, which owns them from then on.
 * Operand access, walks, equality with hashing, and cloning come first; queries of single node
 * kinds, verification of trace events and fatal index errors follow. Use counts on shared
 * placeholders serve as evidence that an operand was really linked or dropped, so cases that count
 * uses must leave the placeholders as they found them.
 */
#include "NodeClassesFixture.h"

#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace tarq;

namespace {

// Compares unequal even to itself, which is what makes the NaN cases below unequal although both
// nodes are built from the same value.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

/// The generated node classes: operand access, walks, equality, hashing,
/// cloning and the hand-written queries of their kinds.
using NodeClasses = NodeClassesFixture;

// Variadic inputs.

struct ListCase {
  const char *what;
  // Builds the node from the test's placeholders and adds it to the fixture's function, so the
  // caller must erase it there rather than delete it.
  std::function<Node *(NodeClassesFixture &, llvm::ArrayRef<Placeholder *>)> make;
  /// Expected inputs: name and which placeholder.
  std::vector<std::pair<std::string, unsigned>> inputs;
  // The position in `inputs` to overwrite, not a placeholder number: with inputs {0, 0, 1} and
  // replaced 1, the use that goes away is one of p[0]'s. Ignored when `inputs` is empty.
  unsigned replaced;
};

// Each case builds one node, checks the name and value at every input index, replaces one input,
// then erases the node. Fixed inputs take the first indices, and list entries follow with the
// list's name and their position in that list.
TEST_F(NodeClasses, VariadicInputsAreNumberedAfterTheFixedOnes) {
  std::vector<Placeholder *> p;
  // All twelve share one type, so nothing but identity tells them apart in the comparisons. The
  // longest case takes eleven of them.
  for (unsigned i = 0; i < 12; ++i) {
    p.push_back(ph(f23, "p" + std::to_string(i)));
  }
  // Has no users at the start of each case, so a count of exactly 1 after the replacement shows
  // that a single input was rewired.
  Placeholder *fresh = ph(f23, "fresh");
  const ListCase cases[] = {
      {"gradient of a pairwise dot product",
       [](NodeClassesFixture &t, llvm::ArrayRef<Placeholder *> p) {
         // The fixed gradient is index 0, so list entry k sits at index k + 1: replacing index 2
         // changes OriginalInputs1, which holds p[2].
         return t.add(new BatchedPairwiseDotProductGradNode("g", p[0],
                                                            {p[1], p[2]}));
       },
       {{"OutputGrad", 0}, {"OriginalInputs0", 1}, {"OriginalInputs1", 2}},
       2},
      {"two lists",
       [](NodeClassesFixture &t, llvm::ArrayRef<Placeholder *> p) {
         // The name suffix starts again at 0 for the second list while the input index runs on:
         // after two RoisIn entries, RoisProbsIn0 is index 2 and the last entry, RoisProbsIn2, is
         // index 4.
         return t.add(new CollectRpnProposalsNode(
             "c", t.f23, {p[0], p[1]}, {p[2], p[3], p[4]}, 6, 2, 10));
       },
       {{"RoisIn0", 0},
        {"RoisIn1", 1},
        {"RoisProbsIn0", 2},
        {"RoisProbsIn1", 3},
        {"RoisProbsIn2", 4}},
       4},
      {"eleven concatenated values",
       [](NodeClassesFixture &t, llvm::ArrayRef<Placeholder *> p) {
         // Eleven entries reach the two-digit suffix of Inputs10. Index 1 is the one replaced, so
         // that a mix-up between Inputs1 and Inputs10 would show.
         std::vector<NodeValue> vals(p.begin(), p.begin() + 11);
         return t.add(new ConcatNode("cat", t.f23, vals, 0));
       },
       {{"Inputs0", 0},
        {"Inputs1", 1},
        {"Inputs2", 2},
        {"Inputs3", 3},
        {"Inputs4", 4},
        {"Inputs5", 5},
        {"Inputs6", 6},
        {"Inputs7", 7},
        {"Inputs8", 8},
        {"Inputs9", 9},
        {"Inputs10", 10}},
       1},
      {"a list that holds one value twice",
       [](NodeClassesFixture &t, llvm::ArrayRef<Placeholder *> p) {
         // p[0] has two uses here. Replacing index 1 must lower its count from 2 to 1 and leave
         // index 0 alone.
         return t.add(new BatchedPairwiseDotProductNode("bp", t.f23,
                                                        {p[0], p[0], p[1]}));
       },
       {{"Inputs0", 0}, {"Inputs1", 0}, {"Inputs2", 1}},
       1},
      {"an empty list",
       [](NodeClassesFixture &t, llvm::ArrayRef<Placeholder *>) {
         return t.add(new ExternalFunctionCallNode("e", t.f23, {}, "f", "",
                                                   ""));
       },
       {},
       0},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.make(*this, p);
    ASSERT_EQ(N->getNumInputs(), c.inputs.size());
    for (unsigned i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(N->getInputName(i), c.inputs[i].first);
      EXPECT_EQ(N->getNthInput(i), NodeValue(p[c.inputs[i].second]));
    }
    // With no inputs there is nothing to replace, and the lookup of inputs[replaced] below would
    // read past an empty vector.
    if (c.inputs.empty()) {
      F->eraseNode(N);
      continue;
    }
    // Replacing one entry moves exactly that use.
    Placeholder *old = p[c.inputs[c.replaced].second];
    // Read after the node is built, because a value may be listed more than once; the check is
    // therefore for one use fewer, not for zero.
    size_t oldUsers = old->getNumUsers();
    N->setNthInput(c.replaced, fresh);
    EXPECT_EQ(old->getNumUsers(), oldUsers - 1);
    EXPECT_EQ(fresh->getNumUsers(), 1u);
    for (unsigned i = 0; i < c.inputs.size(); ++i) {
      NodeValue expected = i == c.replaced ? NodeValue(fresh)
                                           : NodeValue(p[c.inputs[i].second]);
      EXPECT_EQ(N->getNthInput(i), expected) << i;
    }
    // Erasing the node must release its uses, `fresh` included. The next case depends on this,
    // since it again expects `fresh` to go from no users to one.
    F->eraseNode(N);
    EXPECT_EQ(fresh->getNumUsers(), 0u);
  }
  // Every node is gone by now, so a count left above zero means that some case leaked a use.
  for (Placeholder *q : p) {
    EXPECT_EQ(q->getNumUsers(), 0u);
  }
}

/// Records the nodes that a walk offers to pre, in order.
struct OrderWalker : NodeWalker {
  // Filled in the order of the pre calls, so comparing the whole vector checks order and
  // completeness at once.
  std::vector<std::string> names;
  void pre(Node *, Node *node) override {
    names.push_back(node->getName().str());
  }
};

// The expected order is the node itself, its predicate, then the entries of the first list and of
// the second. A node with neither predicate nor inputs yields just its own name.
TEST_F(NodeClasses, WalksVisitThePredicateThenTheListsInOrder) {
  Placeholder *r0 = ph(f23, "r0"), *r1 = ph(f23, "r1"), *q0 = ph(f23, "q0");
  auto *collect = add(new CollectRpnProposalsNode("collect", f23, {r0, r1},
                                                  {q0}, 6, 2, 10));
  // The predicate is set after construction and is not part of the two lists, yet the walk must
  // reach it before any list entry.
  collect->setPredicate(lengths);
  OrderWalker walker;
  collect->visit(nullptr, &walker);
  EXPECT_EQ(walker.names, (std::vector<std::string>{"collect", "lengths", "r0",
                                                    "r1", "q0"}));

  auto *call = add(new ExternalFunctionCallNode("call", f23, {}, "f", "", ""));
  OrderWalker alone;
  call->visit(nullptr, &alone);
  EXPECT_EQ(alone.names, std::vector<std::string>{"call"});
}

// Equality and hashing.

enum class Hash { Same, Differs, Unchecked };

// Two nodes with the answers expected of them. Equality and hash are stated separately because
// they do not always agree: some unequal pairs share a hash, and the signed-zero pairs are equal
// with different hashes.
struct PairCase {
  const char *what;
  std::function<std::pair<Node *, Node *>(NodeClassesFixture &)> make;
  bool equal;
  // Unchecked is for unequal pairs where the test makes no demand on the hashes, whether they
  // collide or not.
  Hash hash;
};

// Each pair differs in one respect, so a wrong answer points at the member, input, predicate or
// result type that was treated wrongly.
TEST_F(NodeClasses, EqualityAndHashFollowMembersInputsAndResults) {
  const PairCase cases[] = {
      {"NaN members are never equal",
       [](NodeClassesFixture &t) {
         // Both calls use the same inputs, mode and NaN, leaving the NaN as the only possible
         // reason for the pair to be unequal.
         auto mk = [&] {
           return t.add(new SparseLengthsSumNode("s", t.f23, t.data, t.indices,
                                                 t.lengths,
                                                 LengthsMode::Variable, nan));
         };
         // The explicit Node * arguments convert the concrete node pointers, so that the lambda
         // returns the pair type that `make` declares.
         return std::make_pair<Node *, Node *>(mk(), mk());
       },
       false, Hash::Same},
      {"a NaN in a float list makes a node unequal to its clone",
       [](NodeClassesFixture &t) {
         // The clone belongs to no function until it is added, hence the add around it. Both lists
         // hold {1, nan}, and the element-wise comparison fails at the second entry.
         auto *r = t.add(new ResizeNearestNode("r", t.f23, t.data, {1, nan}));
         return std::make_pair<Node *, Node *>(r, t.add(r->clone()));
       },
       false, Hash::Same},
      {"0 and -0 are equal but hash apart",
       [](NodeClassesFixture &t) {
         // 0.0f == -0.0f holds for floats, but their sign bits differ and so do the hashes. Code
         // that looks nodes up by hash before comparing them can therefore miss this equal pair.
         return std::make_pair<Node *, Node *>(
             t.add(new ClipNode("c", t.f23, t.data, 0.0f, 1.0f)),
             t.add(new ClipNode("c", t.f23, t.data, -0.0f, 1.0f)));
       },
       true, Hash::Differs},
      {"0 and -0 in float lists",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ResizeBilinearNode("r", t.f23, t.data, {1, 0.0f})),
             t.add(new ResizeBilinearNode("r", t.f23, t.data, {1, -0.0f})));
       },
       true, Hash::Differs},
      {"names do not count",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TopKNode("a", t.f23, t.f23, t.data, 2)),
             t.add(new TopKNode("b", t.f23, t.f23, t.data, 2)));
       },
       true, Hash::Same},
      {"predicates count for equality only",
       [](NodeClassesFixture &t) {
         // The predicate is set on one node only. The hash stays the same, so nodes under
         // different predicates land together and isEqual has to tell them apart.
         auto *a = t.add(new SplatNode("s", t.f23, 1.0f));
         a->setPredicate(t.lengths);
         return std::make_pair<Node *, Node *>(
             a, t.add(new SplatNode("s", t.f23, 1.0f)));
       },
       false, Hash::Same},
      {"result types count for equality only",
       [](NodeClassesFixture &t) {
         // Shape, element kind and offset agree; the scales 0.5 and 0.25 alone make the types
         // differ.
         TypeRef q1 = t.M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 0);
         TypeRef q2 = t.M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.25f, 0);
         return std::make_pair<Node *, Node *>(
             t.add(new QuantizeNode("q", q1, t.data)),
             t.add(new QuantizeNode("q", q2, t.data)));
       },
       false, Hash::Same},
      {"a second result type",
       [](NodeClassesFixture &t) {
         // The first result type is the same in both nodes, so the comparison has to go on to the
         // second one to find the difference.
         return std::make_pair<Node *, Node *>(
             t.add(new GatherRangesNode("g", t.f23, t.i32x2, t.data,
                                        t.lengths)),
             t.add(new GatherRangesNode("g", t.f23, t.i64x4, t.data,
                                        t.lengths)));
       },
       false, Hash::Same},
      {"Touch nodes of different types",
       [](NodeClassesFixture &t) {
         // Neither node has inputs, which leaves the result type as the one thing that can
         // separate them.
         return std::make_pair<Node *, Node *>(
             t.add(new TouchNode("t", t.f23)),
             t.add(new TouchNode("t", t.f26)));
       },
       false, Hash::Same},
      {"Touch nodes of one type",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TouchNode("t", t.f23)),
             t.add(new TouchNode("u", t.f23)));
       },
       true, Hash::Same},
      {"a mask in another order",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new SparseToDenseMaskNode("m", t.f23, t.indices, t.data,
                                             t.other, t.lengths, {1, 2})),
             t.add(new SparseToDenseMaskNode("m", t.f23, t.indices, t.data,
                                             t.other, t.lengths, {2, 1})));
       },
       false, Hash::Unchecked},
      {"Count and Axis swapped",
       [](NodeClassesFixture &t) {
         // The same two numbers in swapped members: a comparison that ignored which member holds
         // which value would call these equal.
         return std::make_pair<Node *, Node *>(
             t.add(new TileNode("t", t.f23, t.data, 3, 1)),
             t.add(new TileNode("t", t.f23, t.data, 1, 3)));
       },
       false, Hash::Unchecked},
      {"layout strings",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TransposeNode("t", t.f23, t.data, {1, 0}, "NCHW")),
             t.add(new TransposeNode("t", t.f23, t.data, {1, 0}, "*")));
       },
       false, Hash::Differs},
      {"float lists of other lengths",
       [](NodeClassesFixture &t) {
         // The second table begins with all four values of the first, so comparing just the common
         // prefix would wrongly report equality.
         return std::make_pair<Node *, Node *>(
             t.add(new LookupTableNode("l", t.f23, t.data, t.other, t.lengths,
                                       LUTOperator::RELU, {1, 2, 3, 4})),
             t.add(new LookupTableNode("l", t.f23, t.data, t.other, t.lengths,
                                       LUTOperator::RELU, {1, 2, 3, 4, 5})));
       },
       false, Hash::Unchecked},
      {"one more concatenated value",
       [](NodeClassesFixture &t) {
         // The shorter list is a prefix of the longer one, so the number of inputs has to be
         // compared as well as the inputs themselves.
         return std::make_pair<Node *, Node *>(
             t.add(new ConcatNode("c", t.f23, {t.data, t.other}, 0)),
             t.add(new ConcatNode("c", t.f23, {t.data, t.other, t.data}, 0)));
       },
       false, Hash::Unchecked},
      {"concatenated values in another order",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ConcatNode("c", t.f23, {t.data, t.other}, 0)),
             t.add(new ConcatNode("c", t.f23, {t.other, t.data}, 0)));
       },
       false, Hash::Unchecked},
      {"proposal lists swapped",
       [](NodeClassesFixture &t) {
         // Both nodes have the same number of inputs and the same members; only which list holds
         // which value differs.
         return std::make_pair<Node *, Node *>(
             t.add(new CollectRpnProposalsNode("c", t.f23, {t.data}, {t.other},
                                               6, 2, 10)),
             t.add(new CollectRpnProposalsNode("c", t.f23, {t.other}, {t.data},
                                               6, 2, 10)));
       },
       false, Hash::Unchecked},
      {"another function kind",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ExternalFunctionCallNode("e", t.f23, {t.data}, "f",
                                                "i", "A")),
             t.add(new ExternalFunctionCallNode("e", t.f23, {t.data}, "f",
                                                "i", "B")));
       },
       false, Hash::Differs},
      {"another profiled output",
       [](NodeClassesFixture &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new QuantizationProfileNode("p", t.data, t.other,
                                               t.lengths, "n", 0)),
             t.add(new QuantizationProfileNode("p", t.data, t.other,
                                               t.lengths, "n", 1)));
       },
       false, Hash::Differs},
      {"gradients of pairwise dot products whatever their results",
       [](NodeClassesFixture &t) {
         // One node has a result and the other has none, and they still count as equal with the
         // same hash. Equality for this kind rests on the inputs, not on the results added
         // afterwards.
         auto *a = t.add(new BatchedPairwiseDotProductGradNode(
             "g", t.lengths, {t.data, t.other}));
         a->addResult(t.f23);
         auto *b = t.add(new BatchedPairwiseDotProductGradNode(
             "g", t.lengths, {t.data, t.other}));
         return std::make_pair<Node *, Node *>(a, b);
       },
       true, Hash::Same},
  };
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.what);
    auto nodes = c.make(*this);
    // Asked in both directions, since each node runs its own comparison and an asymmetric answer
    // could depend on which node is asked.
    EXPECT_EQ(nodes.first->isEqual(*nodes.second), c.equal);
    EXPECT_EQ(nodes.second->isEqual(*nodes.first), c.equal);
    if (c.hash == Hash::Same) {
      EXPECT_EQ(nodes.first->getHash(), nodes.second->getHash());
    } else if (c.hash == Hash::Differs) {
      EXPECT_NE(nodes.first->getHash(), nodes.second->getHash());
    }
    // Only identity makes a NaN node equal to itself.
    EXPECT_TRUE(nodes.first->isEqual(*nodes.first));
  }
}

// Types of different kinds, shapes and quantization must give the same hash, because a Touch node
// has no input or member that could enter it. Telling such nodes apart is left to isEqual.
TEST_F(NodeClasses, TouchHashesAFixedZero) {
  auto *a = add(new TouchNode("a", f23));
  auto *b = add(new TouchNode("b", M.uniqueType(ElemKind::Int8QTy, {7}, 1, 2)));
  // Computed here rather than written as a number, since LLVM does not promise stable hash values
  // between runs. The zero keeps its int32_t type because hash_combine works on the bytes of its
  // argument, so a zero of another width may hash differently.
  EXPECT_EQ(a->getHash(), llvm::hash_combine(int32_t(0)));
  EXPECT_EQ(b->getHash(), a->getHash());
  EXPECT_EQ(a->getNumInputs(), 0u);
}

// Cloning.

struct CloneCase {
  const char *what;
  std::function<Node *(NodeClassesFixture &)> make;
  /// The input whose type the results take, or -1 for given types.
  int typeFrom;
};

// Every result is first overwritten with a type that no input has. A clone that rebuilds its
// results from an input then shows that input's type, and one that passes the current type on
// shows the overwritten one.
TEST_F(NodeClasses, ClonesTakeCopiedTypesFromTheirInputAgain) {
  // float<9> differs from the types of all placeholders used in the cases, so the two outcomes
  // cannot be confused.
  TypeRef changed = M.uniqueType(ElemKind::FloatTy, {9});
  const CloneCase cases[] = {
      {"InsertTensor from Big",
       [](NodeClassesFixture &t) {
         return t.add(new InsertTensorNode("i", t.data, t.other, {0, 0}, 1, 0));
       },
       0},
      {"ScatterData from Data",
       [](NodeClassesFixture &t) {
         return t.add(new ScatterDataNode("s", t.data, t.indices, t.other,
                                          true));
       },
       0},
      {"SGD from Weight",
       [](NodeClassesFixture &t) {
         // The gradient is input 0 and the weight input 1, so the updated weight takes its type
         // from index 1.
         return t.add(new SGDNode("sgd", t.other, t.data, 0, 0, 0.1f, 0, 8));
       },
       1},
      {"LSTMUnit from C, both results",
       [](NodeClassesFixture &t) {
         // Both results are typed from input 1, so the loop below has to check each of them, not
         // just the first.
         return t.add(new LSTMUnitNode("lstm", t.other, t.data));
       },
       1},
      {"SigmoidGrad from Input",
       [](NodeClassesFixture &t) {
         return t.add(new SigmoidGradNode("sg", t.data, t.other, t.other));
       },
       0},
      {"Relu keeps its current type",
       [](NodeClassesFixture &t) { return t.add(new ReluNode("r", t.f23, t.data)); },
       -1},
  };
  for (const CloneCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.make(*this);
    // Set on the original so that the check on the copy means something: clone leaves the
    // predicate behind, and a caller that needs it must set it again.
    N->setPredicate(lengths);
    for (unsigned i = 0; i < N->getNumResults(); ++i) {
      N->setType(i, changed);
    }
    Node *copy = add(N->clone());
    EXPECT_FALSE(copy->hasPredicate());
    ASSERT_EQ(copy->getNumResults(), N->getNumResults());
    for (unsigned i = 0; i < copy->getNumResults(); ++i) {
      // For typeFrom -1 the overwritten type must survive, as the given type is what clone hands
      // to the new node. Otherwise the type is read from the original's input.
      TypeRef expected =
          c.typeFrom < 0 ? changed : N->getNthInput(c.typeFrom).getType();
      EXPECT_EQ(copy->getType(i), expected);
    }
  }
}

// The result type is fixed at construction, so rewiring the weight from float<2, 3> to float<2, 6>
// leaves the node's result at the old type. Cloning constructs the node anew from its current
// inputs and picks up float<2, 6>. A pass that clones after rewiring must expect the change.
TEST_F(NodeClasses, ReplacingTheTypeSourceKeepsTheResultType) {
  auto *sgd = add(new SGDNode("sgd", other, data, 0, 0, 0.1f, 0, 8));
  Placeholder *wide = ph(f26, "wide");
  sgd->setNthInput(1, wide);
  EXPECT_EQ(sgd->getUpdatedWeight().getType(), f23);
  auto *copy = llvm::cast<SGDNode>(add(sgd->clone()));
  EXPECT_EQ(copy->getUpdatedWeight().getType(), f26);
}

TEST_F(NodeClasses, ConcatCloneHasItsOwnList) {
  auto *cat = add(new ConcatNode("cat", f26, {data, other}, 1));
  auto *copy = llvm::cast<ConcatNode>(add(cat->clone()));
  EXPECT_EQ(copy->getDim(), 1u);
  ASSERT_EQ(copy->getInputs().size(), 2u);
  // A list shared between the two nodes would let this write show through in `cat` as well.
  copy->setNthInput(0, other);
  EXPECT_EQ(cat->getInputs()[0], NodeValue(data));
  EXPECT_EQ(copy->getInputs()[0], NodeValue(other));
  // `data` had two uses, one in each node; the replacement in the copy leaves only the one in
  // `cat`.
  EXPECT_EQ(data->getNumUsers(), 1u);
}

// This kind starts without results, and addResult appends them one at a time. The test checks that
// they can be read back and that a clone carries them along.
TEST_F(NodeClasses, PairwiseDotProductGradientCarriesAddedResults) {
  auto *g = add(new BatchedPairwiseDotProductGradNode("g", lengths,
                                                      {data, other}));
  EXPECT_EQ(g->getNumResults(), 0u);
  g->addResult(f23);
  g->addResult(f26);
  // Both results answer the same name, so a name does not identify a result of this node; its
  // index does.
  EXPECT_EQ(g->getOutputName(0), "GradOfInputNamedOriginalInputs");
  EXPECT_EQ(g->getOutputName(1), "GradOfInputNamedOriginalInputs");

  // The copy keeps the results, so that users rewired to it stay valid.
  Node *copy = add(g->clone());
  ASSERT_EQ(copy->getNumResults(), 2u);
  EXPECT_EQ(copy->getType(0), f23);
  EXPECT_EQ(copy->getType(1), f26);
  // Equality ignores the results of this kind, which is why their number and types are checked one
  // by one above.
  EXPECT_TRUE(copy->isEqual(*g));
}

// Kinds without results.

TEST_F(NodeClasses, KindsWithoutResultsStayAliveThroughSideEffects) {
  Placeholder *hist = ph(ElemKind::FloatTy, {8}, "hist");
  Placeholder *info = ph(ElemKind::FloatTy, {2}, "info");
  auto *profile =
      add(new QuantizationProfileNode("profile", data, hist, info, "conv", 0));
  auto *trace = add(new TraceEventNode("trace", indices, "start", "B", 0));
  // The casts give the braced list a single element type; without them the two different pointer
  // types could not be deduced to one.
  for (Node *N : {static_cast<Node *>(profile), static_cast<Node *>(trace)}) {
    SCOPED_TRACE(N->getKindName());
    EXPECT_EQ(N->getNumResults(), 0u);
    // With no results, no other node can use these as an input, so the side effect is what tells
    // dead-code removal to keep them.
    EXPECT_TRUE(N->hasSideEffects());
    Node *copy = add(N->clone());
    EXPECT_EQ(copy->getNumResults(), 0u);
    EXPECT_TRUE(copy->isEqual(*N));
    EXPECT_EQ(copy->getHash(), N->getHash());
  }
  EXPECT_EQ(profile->getHistogramPlaceholder(), hist);
  EXPECT_EQ(profile->getComputationInfoPlaceholder(), info);
  // The placeholders are looked up through the node's operands, so the clone must refer to the
  // same histogram and info placeholders, not to new ones.
  auto *copy = llvm::cast<QuantizationProfileNode>(add(profile->clone()));
  EXPECT_EQ(copy->getHistogramPlaceholder(), hist);
  EXPECT_EQ(copy->getComputationInfoPlaceholder(), info);
}

/// Results typed from an input keep their type when the input changes;
/// a clone takes the new input's type.
TEST_F(NodeClasses, ResultsTypedFromInputsFollowThemInClones) {
  // `result` is the result whose type was copied from operand `input`; both are indices into the
  // node.
  struct Case {
    Node *node;
    unsigned input, result;
  };
  // The inputs have pairwise different types, so these checks prove which one each result came
  // from: result 0 from input 1, float<2>, and result 1 from input 2, float<3>.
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
    // ins[6] is float<7> and is not an operand of any case, so the new type differs from the one
    // recorded in `before`.
    c.node->setNthInput(c.input, ins[6]);
    EXPECT_EQ(c.node->getType(c.result), before);
    Node *copy = c.node->clone();
    EXPECT_EQ(copy->getType(c.result), ins[6]->getType(0));
    // This clone was never added to the function, so nothing else owns it and the test has to
    // destroy it.
    Node::destroyNode(copy);
  }
}

// Extra operations.

TEST_F(NodeClasses, HasFusedActivationIsTrueForAnythingButNone) {
  // Relies on the activations being numbered without gaps from 0 to LEAKY_RELU. One added after
  // LEAKY_RELU would not be covered until this bound moves.
  for (int a = 0; a <= int(FusedActivation::LEAKY_RELU); ++a) {
    auto act = FusedActivation(a);
    SCOPED_TRACE(a);
    // The operand shapes make no sense for a convolution, which is fine because these nodes are
    // never verified; the query needs the activation alone.
    auto *conv = F->addNode(new ConvolutionNode(
        "c", resTy, in(0), in(1), in(2), {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
        {1, 1}, NHWC, act, {}));
    auto *cwq = F->addNode(new ChannelwiseQuantizedConvolutionNode(
        "q", resTy, in(0), in(1), in(2), in(3), in(4), in(5), in(6), {1, 1},
        {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, act, {}));
    EXPECT_EQ(conv->hasFusedActivation(), act != FusedActivation::NONE);
    EXPECT_EQ(cwq->hasFusedActivation(), act != FusedActivation::NONE);
  }
}

// Same-as-fully-connected queries.

TEST_F(NodeClasses, ConvolutionSameAsFullyConnected) {
  // `same` is the answer when the second argument of the query is false, and `sameWith1x1` the
  // answer when it is true, which also demands a height and width of 1 from the input.
  struct Case {
    const char *what;
    std::vector<dim_t> input, filter;
    std::vector<unsigned> kernels, strides, pads;
    unsigned group;
    std::vector<unsigned> dilation;
    ConvolutionLayout layout;
    FusedActivation act;
    bool same, sameWith1x1;
  };
  using FA = FusedActivation;
  // Both are NHWC shapes with eight channels. The 5x5 input passes only the looser query, while
  // the 1x1 input passes both, which is why most rejecting cases use the 1x1 one: the property
  // under test is then the sole reason for a false.
  const std::vector<dim_t> in4 = {2, 5, 5, 8}, in1x1 = {2, 1, 1, 8};
  const std::vector<dim_t> f1x1 = {4, 1, 1, 8};
  const std::vector<unsigned> k1 = {1, 1}, s1 = {1, 1}, p0 = {0, 0, 0, 0};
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
    // Input and filter are created per case because their shapes vary. The malformed cases build
    // without complaint, so it is up to the query to check list lengths and ranks before indexing.
    auto *conv = F->addNode(new ConvolutionNode(
        "c", resTy, M.createPlaceholder(ElemKind::FloatTy, c.input, "x", false),
        M.createPlaceholder(ElemKind::FloatTy, c.filter, "w", false), in(0),
        c.kernels, c.strides, c.pads, c.group, c.dilation, c.layout, c.act,
        {}));
    EXPECT_EQ(isConvolutionSameAsFullyConnected(conv, false), c.same);
    EXPECT_EQ(isConvolutionSameAsFullyConnected(conv, true), c.sameWith1x1);
  }
}

// Only a product with a 1-D addend and both factors equal to 1 qualifies. The transpose flags do
// not affect the answer, so a caller that converts such a node has to apply them itself.
TEST_F(NodeClasses, GemmSameAsFullyConnected) {
  Placeholder *vec = M.createPlaceholder(ElemKind::FloatTy, {4}, "c1", false);
  Placeholder *mat =
      M.createPlaceholder(ElemKind::FloatTy, {2, 4}, "c2", false);
  struct Case {
    const char *what;
    // A default NodeValue stands for the absent addend, and the query must handle it before asking
    // for the addend's shape.
    NodeValue C;
    float alpha, beta;
    bool transA, transB, same;
  };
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

// The trace event's index against its Data.

struct TraceIndexCase {
  ElemKind kind;
  std::vector<dim_t> dims;
  // Counts 64-bit slots of the data, whatever its element kind, not elements of that kind.
  unsigned index;
  bool valid;
};

// The number of slots is the size of Data in bytes divided by eight, rounded down. For Int64 {2,
// 3} that is 48 / 8 = 6, so index 5 is the last valid one; for Int32 {3} it is 12 / 8 = 1, so only
// index 0 is valid.
TEST_F(NodeClasses, TraceEventIndexMustNameASlotOfData) {
  // The index 0xffffffff catches a bound computed as index + 1 in 32 bits, which would wrap to 0
  // and accept it.
  const TraceIndexCase cases[] = {
      {ElemKind::Int64ITy, {4}, 0, true},
      {ElemKind::Int64ITy, {4}, 3, true},
      {ElemKind::Int64ITy, {4}, 4, false},
      {ElemKind::Int64ITy, {2, 3}, 5, true},
      {ElemKind::Int64ITy, {2, 3}, 6, false},
      {ElemKind::Int64ITy, {4}, 0xffffffffu, false},
      // Twelve bytes hold one 64-bit slot, not two.
      {ElemKind::Int32ITy, {3}, 0, true},
      {ElemKind::Int32ITy, {3}, 1, false},
      // One byte holds none.
      {ElemKind::BoolTy, {1}, 0, false},
  };
  for (const TraceIndexCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << Type::getElementName(c.kind).str()
                                      << " index " << c.index);
    Placeholder *dest = ph(c.kind, c.dims, "events");
    auto *trace = add(new TraceEventNode("trace", dest, "e", "B", c.index));
    ::testing::internal::CaptureStderr();
    bool valid = trace->verify();
    // Ends the capture as well as returning the text. gtest allows one stderr capture at a time,
    // so this has to happen before the next one starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.valid);
    // The function's verifier reaches the rule through the kind switch.
    ::testing::internal::CaptureStderr();
    // The qualified name calls the base class version even though the pointer has the concrete
    // type, so this takes the route through the kind switch instead of calling the node's own
    // check directly.
    EXPECT_EQ(trace->Node::verify(), c.valid);
    ::testing::internal::GetCapturedStderr();
    if (c.valid) {
      EXPECT_EQ(err, "");
    } else {
      // The text ends with the offending index and a newline, for example "LHS: 4\n". The newline
      // keeps a longer number such as 42 from matching.
      EXPECT_NE(
          err.find("TraceEvent Index must name a 64-bit element of its Data\n"
                   "For comparison `LHS Less RHS` with:\nLHS: " +
                   std::to_string(c.index) + "\n"),
          std::string::npos)
          << err;
    }
  }
}

// A trace event can be built with an empty operand, so verify has to report it and return false
// before it looks at the size of the data.
TEST_F(NodeClasses, TraceEventWithoutDataFailsVerification) {
  auto *trace = add(new TraceEventNode("trace", NodeValue(), "e", "B", 0));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(trace->verify());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TraceEvent needs a Data input"), std::string::npos);
}

// Calls outside the contract.

using NodeClassesDeathTest = NodeClassesFixture;

// Each index is the first one past the end for its node. The DeathTest suffix makes gtest run this
// suite ahead of the others, and each statement dies in a child process, so the nodes here stay
// usable for the next check.
TEST_F(NodeClassesDeathTest, IndicesPastTheEndAreFatal) {
  auto *trace = add(new TraceEventNode("trace", indices, "e", "B", 0));
  auto *splat = add(new SplatNode("splat", f23, 0));
  // Two inputs, the gradient and one list entry, make index 2 the first invalid input. The single
  // result added below makes index 1 the first invalid result.
  auto *g = add(new BatchedPairwiseDotProductGradNode("g", lengths, {data}));
  g->addResult(f23);
  EXPECT_DEATH(trace->getOutputName(0), "Result index 0 out of range");
  EXPECT_DEATH(splat->getInputName(0), "Input index 0 out of range");
  EXPECT_DEATH(g->getOutputName(1), "Result index 1 out of range");
  EXPECT_DEATH(g->getNthInput(2), "Input index 2 out of range");
}

} // namespace
