/*
 * Pins down the exact behaviour of a range of graph node kinds: printed descriptions, names and
 * order of inputs and results, gradients, equality and hashing, cloning, flags and verification.
 * Most tests are tables. A case holds a lambda that builds nodes through the fixture, plus the
 * expected outcome, and one loop at the end of the test runs the checks. Cases of one test share
 * the fixture's function and placeholders, so a loop that counts users must erase its nodes before
 * the next case. Nodes that come from a clone or a gradient call belong to no function until they
 * are passed to add.
 */
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

// Compares unequal to every value, itself included. The equality cases rely on that, and
// descriptions print it as "nan". Inside this namespace the name hides the C library function of
// the same name.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

/// A module with one function, some types and placeholders of distinct
/// types to feed the nodes. Nodes made by the tests are added to the
/// function, which owns them. Public, for the case tables' lambdas.
class NodesIITest : public ::testing::Test {
public:
  // Must stay the first member: the initialisers below run in declaration order and all of them
  // use M or something made from it.
  Module M;
  Function *F = M.createFunction("main");
  TypeRef f23 = M.uniqueType(ElemKind::FloatTy, {2, 3});
  // The shape of data and other joined along dimension 1: 3 + 3 = 6 columns.
  TypeRef f26 = M.uniqueType(ElemKind::FloatTy, {2, 6});
  TypeRef i64x4 = M.uniqueType(ElemKind::Int64ITy, {4});
  // Differs from the other types in element kind as well as shape, so an input wired to the wrong
  // place shows up in a description.
  TypeRef i32x2 = M.uniqueType(ElemKind::Int32ITy, {2});
  Placeholder *data = M.createPlaceholder(f23, "data", false);
  Placeholder *other = M.createPlaceholder(f23, "other", false);
  Placeholder *indices = M.createPlaceholder(i64x4, "indices", false);
  Placeholder *lengths = M.createPlaceholder(i32x2, "lengths", false);

  // Returns the pointer with the type it came in with, so a test can go on calling methods of the
  // concrete kind. A clone that comes in as a plain Node has to be cast afterwards.
  template <class NodeTy> NodeTy *add(NodeTy *N) { return F->addNode(N); }

  Placeholder *ph(TypeRef ty, llvm::StringRef name) {
    return M.createPlaceholder(ty, name, false);
  }
  Placeholder *ph(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                  llvm::StringRef name) {
    return M.createPlaceholder(kind, dims, name, false);
  }
};

// Descriptions.

struct DescCase {
  // Shown by SCOPED_TRACE when a check fails, to tell which row of the table it was.
  const char *what;
  // Takes the fixture as an argument because the lambdas capture nothing. The node it returns is
  // already owned by the fixture's function.
  std::function<Node *(NodesIITest &)> make;
  // The whole description, compared character by character, including the newline after the last
  // line.
  const char *text;
};

// The order under test is kind, name, predicate if there is one, fixed inputs, members, user
// count, entries of input lists, and last the results. List entries therefore come after Users
// although they are inputs like the fixed ones.
TEST_F(NodesIITest, DescriptionsAreExact) {
  const DescCase cases[] = {
      {"float member NaN and an enumeration",
       [](NodesIITest &t) {
         // NaN prints in lower case, while infinities print as INF. The 64-bit and 32-bit integer
         // inputs show up as index64 and index32.
         return t.add(new SparseLengthsSumNode("sls", t.f23, t.data, t.indices,
                                               t.lengths, LengthsMode::AllOne,
                                               nan));
       },
       "SparseLengthsSum\n"
       "Name : sls\n"
       "Data : float<2 x 3>\n"
       "Indices : index64<4>\n"
       "Lengths : index32<2>\n"
       "LengthsMode : AllOne\n"
       "AvgLength : nan\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"either infinity prints INF; users are counted",
       [](NodesIITest &t) {
         // Min is negative infinity and still prints without a sign, so the text of Min and Max is
         // the same. The Relu exists only to give the Clip one user.
         auto *clip = t.add(new ClipNode("clip", t.f23, t.data, -inf, inf));
         t.add(new ReluNode("relu", t.f23, clip));
         return clip;
       },
       "Clip\n"
       "Name : clip\n"
       "Input : float<2 x 3>\n"
       "Min : INF\n"
       "Max : INF\n"
       "Users : 1\n"
       "Result : float<2 x 3>\n"},
      {"input list after Users, predicate line",
       [](NodesIITest &t) {
         auto *cat =
             t.add(new ConcatNode("cat", t.f26, {t.data, t.other}, 1));
         // The predicate adds a single Yes line and is not listed among the inputs. Nodes without
         // one have no such line at all, as the other cases show.
         cat->setPredicate(t.lengths);
         return cat;
       },
       "Concat\n"
       "Name : cat\n"
       "Predicate : Yes\n"
       "Dim : 1\n"
       "Users : 0\n"
       "Inputs0 : float<2 x 3>\n"
       "Inputs1 : float<2 x 3>\n"
       "Result : float<2 x 6>\n"},
      {"strings as they are, list entries after Users",
       [](NodesIITest &t) {
         // The two list entries have different types, and each prints its own. The implementation
         // string is printed without quotes or escapes.
         return t.add(new ExternalFunctionCallNode(
             "call", t.f23, {t.data, t.lengths}, "fn", "return x + 1;",
             "CUSTOM"));
       },
       "ExternalFunctionCall\n"
       "Name : call\n"
       "FunctionName : fn\n"
       "FunctionImpl : return x + 1;\n"
       "FunctionKind : CUSTOM\n"
       "Users : 0\n"
       "Inputs0 : float<2 x 3>\n"
       "Inputs1 : index32<2>\n"
       "Result : float<2 x 3>\n"},
      {"no results: ends with Users",
       [](NodesIITest &t) {
         // The node has no result type to pass, so nothing follows the user count.
         return t.add(new TraceEventNode("trace", t.indices, "start", "B", 3));
       },
       "TraceEvent\n"
       "Name : trace\n"
       "Data : index64<4>\n"
       "EventName : start\n"
       "EventType : B\n"
       "Index : 3\n"
       "Users : 0\n"},
      {"profile without results",
       [](NodesIITest &t) {
         return t.add(new QuantizationProfileNode(
             "profile", t.data, t.ph(ElemKind::FloatTy, {8}, "hist"),
             t.ph(ElemKind::FloatTy, {2}, "info"), "conv", 1));
       },
       "QuantizationProfile\n"
       "Name : profile\n"
       "Input : float<2 x 3>\n"
       "Histogram : float<8>\n"
       "ComputationInfo : float<2>\n"
       "ProfiledNodeName : conv\n"
       "ProfiledOutputNumber : 1\n"
       "Users : 0\n"},
      {"float list of five, signed and bool members, two results",
       [](NodesIITest &t) {
         // Only the first four of the five weights are printed and "..." stands for the rest, so
         // 4.0 never appears. Booleans print as 1 or 0, and the angle bound -90 keeps its sign.
         return t.add(new BBoxTransformNode(
             "bbox", t.f23, t.i32x2, t.data, t.other, t.lengths,
             {1.0f, 2.5f, -inf, nan, 4.0f}, true, false, true, -90, 90, 1.0f,
             false));
       },
       "BBoxTransform\n"
       "Name : bbox\n"
       "Rois : float<2 x 3>\n"
       "Deltas : float<2 x 3>\n"
       "ImInfo : index32<2>\n"
       "Weights : [1.000000e+00, 2.500000e+00, INF, nan, ...]\n"
       "ApplyScale : 1\n"
       "Rotated : 0\n"
       "AngleBoundOn : 1\n"
       "AngleBoundLo : -90\n"
       "AngleBoundHi : 90\n"
       "ClipAngleThresh : 1.000000e+00\n"
       "LegacyPlusOne : 0\n"
       "Users : 0\n"
       "BoxOut : float<2 x 3>\n"
       "RoiBatchSplits : index32<2>\n"},
      {"added results are never printed",
       [](NodesIITest &t) {
         auto *g = t.add(new BatchedPairwiseDotProductGradNode(
             "bpdp_grad", t.lengths, {t.data, t.other}));
         // The constructor makes no results; they are added one at a time afterwards. The expected
         // text ends with the list inputs even though the node now has two results.
         g->addResult(t.f23);
         g->addResult(t.f23);
         return g;
       },
       "BatchedPairwiseDotProductGrad\n"
       "Name : bpdp_grad\n"
       "OutputGrad : index32<2>\n"
       "Users : 0\n"
       "OriginalInputs0 : float<2 x 3>\n"
       "OriginalInputs1 : float<2 x 3>\n"},
      {"split embedding enumerations as numbers",
       [](NodesIITest &t) {
         // One value fills every input but Indices, which has another type, so its line shows that
         // it kept its place among the others.
         NodeValue l = t.lengths;
         // These enumerations print as numbers, EP_MEAN as 1 and EST_FLOAT as 0, unlike
         // LengthsMode and LUTOperator, which print names. TotalDims is signed, hence the -5.
         return t.add(new IntNBitSplitEmbeddingBagsNode(
             "split", t.f23, l, l, l, l, l, l, t.indices, l, -5,
             SplitEmbeddingPoolingMode::EP_MEAN,
             SplitEmbeddingSparseType::EST_FLOAT));
       },
       "IntNBitSplitEmbeddingBags\n"
       "Name : split\n"
       "DevWeights : index32<2>\n"
       "UvmWeights : index32<2>\n"
       "WeightsPlacements : index32<2>\n"
       "WeightsOffsets : index32<2>\n"
       "WeightsTys : index32<2>\n"
       "DimOffsets : index32<2>\n"
       "Indices : index64<4>\n"
       "Offsets : index32<2>\n"
       "TotalDims : -5\n"
       "PoolingMode : 1\n"
       "OutputDType : 0\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"signed divisor",
       [](NodesIITest &t) {
         return t.add(
             new ModuloNode("mod", t.i64x4, t.indices, -3, true));
       },
       "Modulo\n"
       "Name : mod\n"
       "Input : index64<4>\n"
       "Divisor : -3\n"
       "SignFollowDivisor : 1\n"
       "Users : 0\n"
       "Result : index64<4>\n"},
      {"operator outside the enumeration prints nothing, empty list",
       [](NodesIITest &t) {
         // The cast makes a value that has no name. The line then ends right after the colon and
         // space, and the empty argument list prints as a bare pair of brackets.
         return t.add(new LookupTableNode("lut", t.f23, t.data, t.other,
                                          t.lengths, LUTOperator(9), {}));
       },
       "LookupTable\n"
       "Name : lut\n"
       "Input : float<2 x 3>\n"
       "Table : float<2 x 3>\n"
       "TableIdx : index32<2>\n"
       "Operator : \n"
       "OperatorArgs : []\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"named operator and four list entries",
       [](NodesIITest &t) {
         // Four entries are the most that print in full: no "..." follows, in contrast to the five
         // weights above. Negative zero keeps its sign in the text.
         return t.add(new LookupTableNode("tanh", t.f23, t.data, t.other,
                                          t.lengths, LUTOperator::TANH,
                                          {0.5f, -0.0f, 2.0f, 1e-5f}));
       },
       "LookupTable\n"
       "Name : tanh\n"
       "Input : float<2 x 3>\n"
       "Table : float<2 x 3>\n"
       "TableIdx : index32<2>\n"
       "Operator : TANH\n"
       "OperatorArgs : [5.000000e-01, -0.000000e+00, 2.000000e+00, "
       "1.000000e-05]\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"no inputs, no members",
       [](NodesIITest &t) { return t.add(new TouchNode("touch", t.f23)); },
       "Touch\n"
       "Name : touch\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"a name of 101 characters continues on a second line",
       [](NodesIITest &t) {
         // The name is one character longer than the 100 that fit on a line, so the final x moves
         // to a line of its own.
         return t.add(new SplatNode(std::string(100, 'n') + "x", t.f23, 1.5f));
       },
       "Splat\n"
       "Name : "
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\n"
       "x\n"
       "Value : 1.500000e+00\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
  };
  for (const DescCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases leave their nodes in the function and keep using the shared placeholders. That
    // does no harm, because a description counts the users of the node itself, not those of its
    // inputs.
    Node *N = c.make(*this);
    EXPECT_EQ(N->getDebugDesc(), c.text);
  }
}

TEST_F(NodesIITest, ResultNamesOfMultiResultKinds) {
  // The two results get different element kinds, so that the check after the loop can tell whether
  // Indices kept its own type or took that of Values.
  auto *topk = add(new TopKNode("topk", f23, M.uniqueType(ElemKind::Int32ITy,
                                                          {2, 3}),
                                data, 3));
  // No result types are passed here. The node derives both from its second input, which the last
  // checks of this test confirm.
  auto *lstm = add(new LSTMUnitNode("lstm", data, other));
  auto *split = add(new SparseLabelSplitNode("split", f23, i32x2, i64x4,
                                             lengths, indices, data, 2));
  auto *nms = add(new NonMaxSuppressionNode("nms", i64x4, i32x2, data, other,
                                            0, 5, 0.5f, 0.1f, true));
  auto *tfl = add(new TFLiteDetectionPostProcessNode(
      "tfl", f23, i32x2, f23, i32x2, data, other, data, 90, 10, 1, 100, 0.5f,
      0.1f, 10.f, 10.f, 5.f, 5.f, false));
  auto *ranges = add(new GatherRangesNode("gr", f23, i32x2, data, lengths));
  // Pairs a node with the names of its results in index order.
  const std::pair<Node *, std::vector<const char *>> cases[] = {
      {topk, {"Values", "Indices"}},
      {lstm, {"newC", "newH"}},
      {split, {"LabelValues", "ExampleIds", "GradientOffsetMap"}},
      {nms, {"Indices", "NumberOfSelectedIndices"}},
      {tfl, {"DetectionBoxes", "DetectionClasses", "DetectionScores",
             "NumDetections"}},
      {ranges, {"Output", "Lengths"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first->getKindName());
    // An assertion rather than an expectation, since the loop below would otherwise ask for
    // results that do not exist. It ends the whole test, not just this case.
    ASSERT_EQ(c.first->getNumResults(), c.second.size());
    for (unsigned i = 0; i < c.second.size(); ++i) {
      EXPECT_EQ(c.first->getOutputName(i), c.second[i]);
    }
  }
  // The Indices result keeps its own element kind.
  EXPECT_EQ(topk->getIndices().getElementType(), ElemKind::Int32ITy);
  // Both LSTM results are typed after C.
  EXPECT_EQ(lstm->getType(0), other->getType(0));
  EXPECT_EQ(lstm->getType(1), other->getType(0));
}

// Variadic inputs.

struct ListCase {
  const char *what;
  // Picks its inputs from the shared placeholders by position, so that the expected table can
  // refer to them by number.
  std::function<Node *(NodesIITest &, llvm::ArrayRef<Placeholder *>)> make;
  /// Expected inputs: name and which placeholder.
  std::vector<std::pair<std::string, unsigned>> inputs;
  // Position in inputs of the entry that the loop swaps for another placeholder. It has no meaning
  // when inputs is empty.
  unsigned replaced;
};

// A node numbers all its inputs in one sequence: the fixed ones first, then the entries of each
// list. The number in an entry's name starts again at 0 for each list.
TEST_F(NodesIITest, VariadicInputsAreNumberedAfterTheFixedOnes) {
  std::vector<Placeholder *> p;
  for (unsigned i = 0; i < 12; ++i) {
    p.push_back(ph(f23, "p" + std::to_string(i)));
  }
  // Stands in for the replaced entry in each case, so its user count has to be back at zero when
  // the next case starts.
  Placeholder *fresh = ph(f23, "fresh");
  const ListCase cases[] = {
      {"gradient of a pairwise dot product",
       [](NodesIITest &t, llvm::ArrayRef<Placeholder *> p) {
         // The fixed input takes index 0, so list entry 1 is input 2. That is the one replaced,
         // and p[2] loses its use.
         return t.add(new BatchedPairwiseDotProductGradNode("g", p[0],
                                                            {p[1], p[2]}));
       },
       {{"OutputGrad", 0}, {"OriginalInputs0", 1}, {"OriginalInputs1", 2}},
       2},
      {"two lists",
       [](NodesIITest &t, llvm::ArrayRef<Placeholder *> p) {
         // Inputs 0 and 1 come from the first list and 2 to 4 from the second. Input 4 is
         // therefore entry 4 - 2 = 2 of the second list, named RoisProbsIn2.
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
       [](NodesIITest &t, llvm::ArrayRef<Placeholder *> p) {
         // Eleven entries, p[0] to p[10], so that the last name needs a number of two digits.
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
       [](NodesIITest &t, llvm::ArrayRef<Placeholder *> p) {
         // p[0] is used twice. Replacing input 1 must take its count from 2 to 1 and leave input 0
         // on p[0], which catches code that replaces by value instead of by position.
         return t.add(new BatchedPairwiseDotProductNode("bp", t.f23,
                                                        {p[0], p[0], p[1]}));
       },
       {{"Inputs0", 0}, {"Inputs1", 0}, {"Inputs2", 1}},
       1},
      {"an empty list",
       [](NodesIITest &t, llvm::ArrayRef<Placeholder *>) {
         return t.add(new ExternalFunctionCallNode("e", t.f23, {}, "f", "",
                                                   ""));
       },
       {},
       0},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.make(*this, p);
    // Has to stop the test on a mismatch, as the loop below indexes the node's inputs by the
    // length of the expected table.
    ASSERT_EQ(N->getNumInputs(), c.inputs.size());
    for (unsigned i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(N->getInputName(i), c.inputs[i].first);
      EXPECT_EQ(N->getNthInput(i), NodeValue(p[c.inputs[i].second]));
    }
    if (c.inputs.empty()) {
      // There is no entry to replace, and reading inputs[replaced] would run past the end of the
      // empty table.
      F->eraseNode(N);
      continue;
    }
    // Replacing one entry moves exactly that use.
    Placeholder *old = p[c.inputs[c.replaced].second];
    // Taken before the change and compared as a difference, because the old placeholder may have
    // more than one use in the same node.
    size_t oldUsers = old->getNumUsers();
    N->setNthInput(c.replaced, fresh);
    EXPECT_EQ(old->getNumUsers(), oldUsers - 1);
    EXPECT_EQ(fresh->getNumUsers(), 1u);
    for (unsigned i = 0; i < c.inputs.size(); ++i) {
      NodeValue expected = i == c.replaced ? NodeValue(fresh)
                                           : NodeValue(p[c.inputs[i].second]);
      // All inputs are read again, so a replacement that also shifts or changes a neighbour is
      // caught.
      EXPECT_EQ(N->getNthInput(i), expected) << i;
    }
    // Erasing the node drops its uses. Without this, fresh would start the next case with a user
    // and the count of 1 above would fail.
    F->eraseNode(N);
    EXPECT_EQ(fresh->getNumUsers(), 0u);
  }
  // Each case erased its node, so a count above zero here means that a use outlived the node that
  // held it.
  for (Placeholder *q : p) {
    EXPECT_EQ(q->getNumUsers(), 0u);
  }
}

/// Records the nodes that a walk offers to pre, in order.
struct OrderWalker : NodeWalker {
  std::vector<std::string> names;
  // Only the visited node is recorded; the first argument is ignored.
  void pre(Node *, Node *node) override {
    names.push_back(node->getName().str());
  }
};

// Order of the walk: the node itself, its predicate, then the input lists in the order of their
// input numbers. Unique placeholder names make the recorded order unambiguous.
TEST_F(NodesIITest, WalksVisitThePredicateThenTheListsInOrder) {
  Placeholder *r0 = ph(f23, "r0"), *r1 = ph(f23, "r1"), *q0 = ph(f23, "q0");
  auto *collect = add(new CollectRpnProposalsNode("collect", f23, {r0, r1},
                                                  {q0}, 6, 2, 10));
  collect->setPredicate(lengths);
  OrderWalker walker;
  collect->visit(nullptr, &walker);
  EXPECT_EQ(walker.names, (std::vector<std::string>{"collect", "lengths", "r0",
                                                    "r1", "q0"}));

  // With neither inputs nor a predicate, the walk offers just the node itself.
  auto *call = add(new ExternalFunctionCallNode("call", f23, {}, "f", "", ""));
  OrderWalker alone;
  call->visit(nullptr, &alone);
  EXPECT_EQ(alone.names, std::vector<std::string>{"call"});
}

// Gradients.

struct GradCase {
  // Used for more than the trace: the loop adds "Grad" to it to get the kind name it expects of
  // the gradient node.
  const char *kind;
  std::function<Node *(NodesIITest &)> forward;
  // The table handles plain Node pointers, so each lambda casts to the concrete class before it
  // calls that class's getGrad.
  std::function<Node *(Node *, GraphGradMapper &)> grad;
  /// Lines of the copied members in the gradient's description.
  const char *members;
};

// For a forward node with n inputs, the gradient node has n + 2 inputs and n results. The inputs
// are the forward ones in the same order, then the forward result, then the gradient of that
// result. SparseLengthsSum has n = 3 (Data, Indices, Lengths), so its gradient has 5 inputs and 3
// results.
TEST_F(NodesIITest, GetGradWiresInputsResultAndGradient) {
  const GradCase cases[] = {
      {"SparseLengthsSum",
       [](NodesIITest &t) {
         return t.add(new SparseLengthsSumNode("sls", t.f23, t.data, t.indices,
                                               t.lengths, LengthsMode::AllOne,
                                               2.5f));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SparseLengthsSumNode>(N)->getGrad(m);
       },
       "\nLengthsMode : AllOne\nAvgLength : 2.500000e+00\n"},
      {"SparseLengthsWeightedSum",
       [](NodesIITest &t) {
         // The NaN checks that the member is copied as it is. The loop compares text for this,
         // since NaN would fail a comparison by value.
         return t.add(new SparseLengthsWeightedSumNode(
             "slws", t.f23, t.data, t.ph(ElemKind::FloatTy, {4}, "weights"),
             t.indices, t.lengths, LengthsMode::Variable, nan));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SparseLengthsWeightedSumNode>(N)->getGrad(m);
       },
       "\nLengthsMode : Variable\nAvgLength : nan\n"},
      {"Relu",
       [](NodesIITest &t) { return t.add(new ReluNode("r", t.f23, t.data)); },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<ReluNode>(N)->getGrad(m);
       },
       ""},
      {"Sigmoid",
       [](NodesIITest &t) {
         return t.add(new SigmoidNode("s", t.f23, t.data));
       },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<SigmoidNode>(N)->getGrad(m);
       },
       ""},
      {"Tanh",
       [](NodesIITest &t) { return t.add(new TanhNode("t", t.f23, t.data)); },
       [](Node *N, GraphGradMapper &m) {
         return llvm::cast<TanhNode>(N)->getGrad(m);
       },
       ""},
  };
  for (const GradCase &c : cases) {
    SCOPED_TRACE(c.kind);
    Node *N = c.forward(*this);
    // A new mapper for each case is required. These nodes share data as an input, and a mapper
    // that already held a gradient for data would return a sum instead of the result of G.
    GraphGradMapper mapper(F);
    Placeholder *D = ph(N->getType(0), std::string(c.kind) + "_D");
    // The gradient of the forward result must be registered before getGrad, which reads it and
    // wires it in as the last input.
    mapper.addGradient(N->getNthResult(0), D);
    Node *G = c.grad(N, mapper);
    EXPECT_EQ(G->getKindName(), std::string(c.kind) + "Grad");
    EXPECT_EQ(G->getName(), N->getName().str() + "_grad");
    // getGrad only creates the node. It is up to the caller to put it into a function, which the
    // next line does.
    EXPECT_EQ(G->getParent(), nullptr);
    add(G);

    unsigned n = N->getNumInputs();
    ASSERT_EQ(G->getNumInputs(), n + 2);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(G->getInputName(i), N->getInputName(i));
      EXPECT_EQ(G->getNthInput(i), N->getNthInput(i));
    }
    EXPECT_EQ(G->getInputName(n), "OriginalOutputForResult");
    // The gradient uses the forward node's own result, so the forward node gets a user and stays
    // connected to it.
    EXPECT_EQ(G->getNthInput(n), N->getNthResult(0));
    EXPECT_EQ(G->getInputName(n + 1), "GradOfOriginalOutputNamedResult");
    EXPECT_EQ(G->getNthInput(n + 1), NodeValue(D));

    // One result per forward input, typed like it and recorded as its
    // gradient, index inputs included.
    ASSERT_EQ(G->getNumResults(), n);
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_EQ(G->getOutputName(i), "GradOfInputNamed" + N->getInputName(i));
      EXPECT_EQ(G->getType(i), N->getNthInput(i).getType());
      // Holds because nothing was registered for the forward inputs before. The next test covers
      // an input that already has a gradient.
      EXPECT_EQ(mapper.getGradient(N->getNthInput(i)), G->getNthResult(i));
    }
    std::string desc = G->getDebugDesc();
    // Where members are given, the leading newline ties the match to the start of a line, so it
    // cannot begin in the middle of another member's name.
    EXPECT_NE(desc.find(c.members), std::string::npos) << desc;
    EXPECT_EQ(G->isDataParallel(), N->isDataParallel());
  }
}

TEST_F(NodesIITest, GetGradSumsWithAnEarlierGradient) {
  auto *relu = add(new ReluNode("r", f23, data));
  GraphGradMapper mapper(F);
  Placeholder *D = ph(f23, "D"), *E = ph(f23, "E");
  mapper.addGradient(relu->getResult(), D);
  // Registered before getGrad runs, so the gradient that Relu contributes for data is the second
  // one and has to be added to E.
  mapper.addGradient(data, E);
  ReluGradNode *G = add(relu->getGrad(mapper));

  // The mapper no longer returns either gradient by itself but an Add node that it made to sum
  // them.
  auto *sum = llvm::dyn_cast<AddNode>(mapper.getGradient(data).getNode());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->getName(), "updateGrad");
  // The earlier gradient is on the left and the new one on the right.
  EXPECT_EQ(sum->getLHS(), NodeValue(E));
  EXPECT_EQ(sum->getRHS(), G->getGradOfInputNamedInput());
}

// Equality and hashing.

enum class Hash { Same, Differs, Unchecked };

struct PairCase {
  const char *what;
  std::function<std::pair<Node *, Node *>(NodesIITest &)> make;
  // Checked in both directions, so that an asymmetric comparison fails.
  bool equal;
  // Unchecked is for unequal pairs whose hashes the test makes no promise about; unequal nodes are
  // allowed to collide.
  Hash hash;
};

// Equality looks at members, inputs, the predicate and result types, but not at names. The hash
// leaves out the predicate and result types too, so nodes that differ only there are unequal and
// still share a hash. Zeros of opposite sign go the other way: they are equal but hash apart.
TEST_F(NodesIITest, EqualityAndHashFollowMembersInputsAndResults) {
  const PairCase cases[] = {
      {"NaN members are never equal",
       [](NodesIITest &t) {
         // Called twice to get two nodes with the same inputs and members. NaN alone makes them
         // unequal, while the hash treats the two NaNs alike.
         auto mk = [&] {
           return t.add(new SparseLengthsSumNode("s", t.f23, t.data, t.indices,
                                                 t.lengths,
                                                 LengthsMode::Variable, nan));
         };
         return std::make_pair<Node *, Node *>(mk(), mk());
       },
       false, Hash::Same},
      {"a NaN in a float list makes a node unequal to its clone",
       [](NodesIITest &t) {
         auto *r = t.add(new ResizeNearestNode("r", t.f23, t.data, {1, nan}));
         // The explicit template arguments turn the parameters into rvalue references to Node *. A
         // pointer to a derived node converts to a temporary that binds to them, but a variable
         // that is already of type Node * would not compile here.
         return std::make_pair<Node *, Node *>(r, t.add(r->clone()));
       },
       false, Hash::Same},
      {"0 and -0 are equal but hash apart",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ClipNode("c", t.f23, t.data, 0.0f, 1.0f)),
             t.add(new ClipNode("c", t.f23, t.data, -0.0f, 1.0f)));
       },
       true, Hash::Differs},
      {"0 and -0 in float lists",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ResizeBilinearNode("r", t.f23, t.data, {1, 0.0f})),
             t.add(new ResizeBilinearNode("r", t.f23, t.data, {1, -0.0f})));
       },
       true, Hash::Differs},
      {"names do not count",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TopKNode("a", t.f23, t.f23, t.data, 2)),
             t.add(new TopKNode("b", t.f23, t.f23, t.data, 2)));
       },
       true, Hash::Same},
      {"predicates count for equality only",
       [](NodesIITest &t) {
         auto *a = t.add(new SplatNode("s", t.f23, 1.0f));
         // Only the first node of the pair gets a predicate; all else matches.
         a->setPredicate(t.lengths);
         return std::make_pair<Node *, Node *>(
             a, t.add(new SplatNode("s", t.f23, 1.0f)));
       },
       false, Hash::Same},
      {"result types count for equality only",
       [](NodesIITest &t) {
         // Same element kind and shape, with 0.5 against 0.25 as the sole difference, so the
         // result type alone decides the comparison.
         TypeRef q1 = t.M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 0);
         TypeRef q2 = t.M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.25f, 0);
         return std::make_pair<Node *, Node *>(
             t.add(new QuantizeNode("q", q1, t.data)),
             t.add(new QuantizeNode("q", q2, t.data)));
       },
       false, Hash::Same},
      {"a second result type",
       [](NodesIITest &t) {
         // The first result types match. The pair differs only in the second, so comparing just
         // the first would wrongly report equality.
         return std::make_pair<Node *, Node *>(
             t.add(new GatherRangesNode("g", t.f23, t.i32x2, t.data,
                                        t.lengths)),
             t.add(new GatherRangesNode("g", t.f23, t.i64x4, t.data,
                                        t.lengths)));
       },
       false, Hash::Same},
      {"Touch nodes of different types",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TouchNode("t", t.f23)),
             t.add(new TouchNode("t", t.f26)));
       },
       false, Hash::Same},
      {"Touch nodes of one type",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TouchNode("t", t.f23)),
             t.add(new TouchNode("u", t.f23)));
       },
       true, Hash::Same},
      {"a mask in another order",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new SparseToDenseMaskNode("m", t.f23, t.indices, t.data,
                                             t.other, t.lengths, {1, 2})),
             t.add(new SparseToDenseMaskNode("m", t.f23, t.indices, t.data,
                                             t.other, t.lengths, {2, 1})));
       },
       false, Hash::Unchecked},
      {"Count and Axis swapped",
       [](NodesIITest &t) {
         // Both nodes hold the values 1 and 3, so they differ only if each member is compared with
         // its own counterpart.
         return std::make_pair<Node *, Node *>(
             t.add(new TileNode("t", t.f23, t.data, 3, 1)),
             t.add(new TileNode("t", t.f23, t.data, 1, 3)));
       },
       false, Hash::Unchecked},
      {"layout strings",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new TransposeNode("t", t.f23, t.data, {1, 0}, "NCHW")),
             t.add(new TransposeNode("t", t.f23, t.data, {1, 0}, "*")));
       },
       false, Hash::Differs},
      {"float lists of other lengths",
       [](NodesIITest &t) {
         // The first list is a prefix of the second, so the lengths must be compared as well as
         // the shared entries.
         return std::make_pair<Node *, Node *>(
             t.add(new LookupTableNode("l", t.f23, t.data, t.other, t.lengths,
                                       LUTOperator::RELU, {1, 2, 3, 4})),
             t.add(new LookupTableNode("l", t.f23, t.data, t.other, t.lengths,
                                       LUTOperator::RELU, {1, 2, 3, 4, 5})));
       },
       false, Hash::Unchecked},
      {"one more concatenated value",
       [](NodesIITest &t) {
         // Here too the shorter list is a prefix of the longer one, this time in the inputs.
         return std::make_pair<Node *, Node *>(
             t.add(new ConcatNode("c", t.f23, {t.data, t.other}, 0)),
             t.add(new ConcatNode("c", t.f23, {t.data, t.other, t.data}, 0)));
       },
       false, Hash::Unchecked},
      {"concatenated values in another order",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ConcatNode("c", t.f23, {t.data, t.other}, 0)),
             t.add(new ConcatNode("c", t.f23, {t.other, t.data}, 0)));
       },
       false, Hash::Unchecked},
      {"proposal lists swapped",
       [](NodesIITest &t) {
         // Each list has one entry, so only its position tells which list a value belongs to.
         return std::make_pair<Node *, Node *>(
             t.add(new CollectRpnProposalsNode("c", t.f23, {t.data}, {t.other},
                                               6, 2, 10)),
             t.add(new CollectRpnProposalsNode("c", t.f23, {t.other}, {t.data},
                                               6, 2, 10)));
       },
       false, Hash::Unchecked},
      {"another function kind",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new ExternalFunctionCallNode("e", t.f23, {t.data}, "f",
                                                "i", "A")),
             t.add(new ExternalFunctionCallNode("e", t.f23, {t.data}, "f",
                                                "i", "B")));
       },
       false, Hash::Differs},
      {"another profiled output",
       [](NodesIITest &t) {
         return std::make_pair<Node *, Node *>(
             t.add(new QuantizationProfileNode("p", t.data, t.other,
                                               t.lengths, "n", 0)),
             t.add(new QuantizationProfileNode("p", t.data, t.other,
                                               t.lengths, "n", 1)));
       },
       false, Hash::Differs},
      {"gradients of pairwise dot products whatever their results",
       [](NodesIITest &t) {
         auto *a = t.add(new BatchedPairwiseDotProductGradNode(
             "g", t.lengths, {t.data, t.other}));
         // Only one of the two nodes gets a result. They still compare equal, which makes this
         // kind an exception to the rule that result types count.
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

// Touch has neither inputs nor members to hash, so all Touch nodes get the same value, whatever
// their names and types.
TEST_F(NodesIITest, TouchHashesAFixedZero) {
  auto *a = add(new TouchNode("a", f23));
  auto *b = add(new TouchNode("b", M.uniqueType(ElemKind::Int8QTy, {7}, 1, 2)));
  // The expected value is computed here rather than written out, since LLVM does not promise
  // stable hash codes. The int32_t matters: a zero of another width can hash differently.
  EXPECT_EQ(a->getHash(), llvm::hash_combine(int32_t(0)));
  EXPECT_EQ(b->getHash(), a->getHash());
  EXPECT_EQ(a->getNumInputs(), 0u);
}

// Cloning.

struct CloneCase {
  const char *what;
  std::function<Node *(NodesIITest &)> make;
  /// The input whose type the results take, or -1 for given types.
  int typeFrom;
};

// Some kinds take no result type in their constructor and copy it from an input. Cloning runs that
// step again, so a type changed by setType is lost. Kinds that are given their type, such as Relu,
// pass the current one on to the copy.
TEST_F(NodesIITest, ClonesTakeCopiedTypesFromTheirInputAgain) {
  // A shape that none of the inputs has, so a type carried over from the changed node cannot be
  // mistaken for one taken from an input.
  TypeRef changed = M.uniqueType(ElemKind::FloatTy, {9});
  const CloneCase cases[] = {
      {"InsertTensor from Big",
       [](NodesIITest &t) {
         return t.add(new InsertTensorNode("i", t.data, t.other, {0, 0}, 1, 0));
       },
       0},
      {"ScatterData from Data",
       [](NodesIITest &t) {
         return t.add(new ScatterDataNode("s", t.data, t.indices, t.other,
                                          true));
       },
       0},
      {"SGD from Weight",
       [](NodesIITest &t) {
         // The result follows input 1, the second argument, hence the 1 below.
         return t.add(new SGDNode("sgd", t.other, t.data, 0, 0, 0.1f, 0, 8));
       },
       1},
      {"LSTMUnit from C, both results",
       [](NodesIITest &t) {
         return t.add(new LSTMUnitNode("lstm", t.other, t.data));
       },
       1},
      {"SigmoidGrad from Input",
       [](NodesIITest &t) {
         return t.add(new SigmoidGradNode("sg", t.data, t.other, t.other));
       },
       0},
      {"Relu keeps its current type",
       [](NodesIITest &t) { return t.add(new ReluNode("r", t.f23, t.data)); },
       -1},
  };
  for (const CloneCase &c : cases) {
    SCOPED_TRACE(c.what);
    Node *N = c.make(*this);
    // Set just to show that a clone starts without the predicate of its source.
    N->setPredicate(lengths);
    // Changes every result, so that the LSTM case checks both of its results.
    for (unsigned i = 0; i < N->getNumResults(); ++i) {
      N->setType(i, changed);
    }
    Node *copy = add(N->clone());
    EXPECT_FALSE(copy->hasPredicate());
    ASSERT_EQ(copy->getNumResults(), N->getNumResults());
    for (unsigned i = 0; i < copy->getNumResults(); ++i) {
      TypeRef expected =
          c.typeFrom < 0 ? changed : N->getNthInput(c.typeFrom).getType();
      EXPECT_EQ(copy->getType(i), expected);
    }
  }
}

// The result type is copied when the node is made and is not kept in step with the input. Here
// Weight goes from 2 x 3 to 2 x 6: the old node stays at 2 x 3, and only its clone picks up 2 x 6.
TEST_F(NodesIITest, ReplacingTheTypeSourceKeepsTheResultType) {
  auto *sgd = add(new SGDNode("sgd", other, data, 0, 0, 0.1f, 0, 8));
  Placeholder *wide = ph(f26, "wide");
  sgd->setNthInput(1, wide);
  EXPECT_EQ(sgd->getUpdatedWeight().getType(), f23);
  auto *copy = llvm::cast<SGDNode>(add(sgd->clone()));
  EXPECT_EQ(copy->getUpdatedWeight().getType(), f26);
}

TEST_F(NodesIITest, ConcatCloneHasItsOwnList) {
  auto *cat = add(new ConcatNode("cat", f26, {data, other}, 1));
  auto *copy = llvm::cast<ConcatNode>(add(cat->clone()));
  EXPECT_EQ(copy->getDim(), 1u);
  ASSERT_EQ(copy->getInputs().size(), 2u);
  // Must change the copy alone. A list shared between the two nodes would change in the original
  // as well.
  copy->setNthInput(0, other);
  EXPECT_EQ(cat->getInputs()[0], NodeValue(data));
  EXPECT_EQ(copy->getInputs()[0], NodeValue(other));
  // The count was 2 while both nodes used data; the copy has just let go of its use.
  EXPECT_EQ(data->getNumUsers(), 1u);
}

// Results of this kind come only from addResult, so a clone has to carry them over itself, with
// their types and in their order.
TEST_F(NodesIITest, PairwiseDotProductGradientCarriesAddedResults) {
  auto *g = add(new BatchedPairwiseDotProductGradNode("g", lengths,
                                                      {data, other}));
  EXPECT_EQ(g->getNumResults(), 0u);
  g->addResult(f23);
  g->addResult(f26);
  // The name is the same for every result and does not carry the index.
  EXPECT_EQ(g->getOutputName(0), "GradOfInputNamedOriginalInputs");
  EXPECT_EQ(g->getOutputName(1), "GradOfInputNamedOriginalInputs");

  // The copy keeps the results, so that users rewired to it stay valid.
  Node *copy = add(g->clone());
  ASSERT_EQ(copy->getNumResults(), 2u);
  // Two different types, so results copied in the wrong order would be noticed.
  EXPECT_EQ(copy->getType(0), f23);
  EXPECT_EQ(copy->getType(1), f26);
  EXPECT_TRUE(copy->isEqual(*g));
}

// Kinds without results.

TEST_F(NodesIITest, KindsWithoutResultsStayAliveThroughSideEffects) {
  Placeholder *hist = ph(ElemKind::FloatTy, {8}, "hist");
  Placeholder *info = ph(ElemKind::FloatTy, {2}, "info");
  auto *profile =
      add(new QuantizationProfileNode("profile", data, hist, info, "conv", 0));
  auto *trace = add(new TraceEventNode("trace", indices, "start", "B", 0));
  // The casts give both entries one type, without which the braced list cannot be deduced.
  for (Node *N : {static_cast<Node *>(profile), static_cast<Node *>(trace)}) {
    SCOPED_TRACE(N->getKindName());
    EXPECT_EQ(N->getNumResults(), 0u);
    // Without results a node can have no users, so the flag is the only sign that it is needed.
    EXPECT_TRUE(N->hasSideEffects());
    Node *copy = add(N->clone());
    EXPECT_EQ(copy->getNumResults(), 0u);
    EXPECT_TRUE(copy->isEqual(*N));
    EXPECT_EQ(copy->getHash(), N->getHash());
  }
  EXPECT_EQ(profile->getHistogramPlaceholder(), hist);
  EXPECT_EQ(profile->getComputationInfoPlaceholder(), info);
  // The earlier copies are plain nodes. This one is cast back to reach the two getters, which must
  // return the same placeholders as in the source.
  auto *copy = llvm::cast<QuantizationProfileNode>(add(profile->clone()));
  EXPECT_EQ(copy->getHistogramPlaceholder(), hist);
  EXPECT_EQ(copy->getComputationInfoPlaceholder(), info);
}

// Flags.

TEST_F(NodesIITest, FlagsOfTheKinds) {
  // Kinds are referred to by number. One that is missing from these sets is expected to answer
  // false.
  const std::set<unsigned> sideEffects = {341, 342, 343, 351};
  std::set<unsigned> dataParallel = {299, 301, 344, 345, 346, 347, 350, 359};
  // Adds 308 to 320, both included: 13 numbers on top of the 8 listed above.
  for (unsigned k = 308; k <= 320; ++k) {
    dataParallel.insert(k);
  }
  // Kind 343 writes its inputs 1 and 2 in place; no other kind writes any.
  const std::set<std::pair<unsigned, unsigned>> overwritten = {{343, 1},
                                                               {343, 2}};
  // Covers 77 kinds, from 283 to 359 inclusive.
  for (unsigned k = 283; k <= 359; ++k) {
    auto kind = Kinded::Kind(k);
    SCOPED_TRACE(Kinded::getKindName(kind));
    Node *N = makeSampleNode(kind, "n", f23, data, other);
    ASSERT_NE(N, nullptr);
    add(N);
    EXPECT_EQ(N->hasSideEffects(), sideEffects.count(k) != 0);
    EXPECT_EQ(N->isDataParallel(), dataParallel.count(k) != 0);
    EXPECT_TRUE(N->isCanonical());
    EXPECT_FALSE(N->isArithmetic());
    // Goes two past the last input on purpose: the query must answer false there instead of
    // stopping the program as getInputName does.
    for (unsigned i = 0; i < N->getNumInputs() + 2; ++i) {
      EXPECT_EQ(N->isOverwrittenNthInput(i), overwritten.count({k, i}) != 0)
          << i;
    }
  }
  // These two names anchor the numbers above. If the enumeration shifts, the sets no longer mean
  // the same kinds, and these lines say so directly.
  EXPECT_STREQ(Kinded::getKindName(Kinded::Kind(341)), "SGD");
  EXPECT_STREQ(Kinded::getKindName(Kinded::Kind(359)), "LookupTable");
}

// The trace event's index against its Data.

struct TraceIndexCase {
  ElemKind kind;
  std::vector<dim_t> dims;
  // Counted in 64-bit slots from the start of the placeholder, whatever its element kind.
  unsigned index;
  bool valid;
};

// The size of Data in bytes divided by 8 and rounded down gives the number of slots, and the index
// must be below it. A 2 x 3 tensor of 64-bit integers has 48 bytes and 6 slots, so 5 passes and 6
// fails. The largest 32-bit index is there because adding 1 to it in 32 bits would wrap to 0 and
// look valid.
TEST_F(NodesIITest, TraceEventIndexMustNameASlotOfData) {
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
    // Runs the kind's own rule. It explains a failure on stderr, which is why the capture starts
    // just before.
    bool valid = trace->verify();
    // Also ends the capture. Google Test allows one stderr capture at a time, so this has to come
    // before the next one starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.valid);
    // The function's verifier reaches the rule through the kind switch.
    ::testing::internal::CaptureStderr();
    // The qualified name is needed, as a plain call on this pointer picks the kind's own verify.
    EXPECT_EQ(trace->Node::verify(), c.valid);
    ::testing::internal::GetCapturedStderr();
    if (c.valid) {
      EXPECT_EQ(err, "");
    } else {
      // The newline after the index keeps a 4 from matching the start of a longer number.
      EXPECT_NE(
          err.find("TraceEvent Index must name a 64-bit element of its Data\n"
                   "For comparison `LHS Less RHS` with:\nLHS: " +
                   std::to_string(c.index) + "\n"),
          std::string::npos)
          << err;
    }
  }
}

// A default NodeValue refers to no node. Verification must report that and return false before it
// asks for the type of Data.
TEST_F(NodesIITest, TraceEventWithoutDataFailsVerification) {
  auto *trace = add(new TraceEventNode("trace", NodeValue(), "e", "B", 0));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(trace->verify());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TraceEvent needs a Data input"), std::string::npos);
}

// Needs no module, hence no fixture. The enumeration prints as its number, not as a name.
TEST(PoolingModeTest, PrintsItsNumber) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << PoolingMode::AVG << " " << PoolingMode::MAX;
  // Reads through str() because the stream may still hold text that has not reached the string.
  EXPECT_EQ(os.str(), "0 1");
}

// Calls outside the contract.

using NodesIIDeathTest = NodesIITest;

// Runs under an alias of the fixture whose name ends in DeathTest, which makes Google Test run it
// ahead of the ordinary suites. Each fatal call happens in a child process, so the nodes built
// here remain usable for the next check.
TEST_F(NodesIIDeathTest, IndicesPastTheEndAreFatal) {
  auto *trace = add(new TraceEventNode("trace", indices, "e", "B", 0));
  auto *splat = add(new SplatNode("splat", f23, 0));
  auto *g = add(new BatchedPairwiseDotProductGradNode("g", lengths, {data}));
  // With one result, index 1 is the first one out of range.
  g->addResult(f23);
  EXPECT_DEATH(trace->getOutputName(0), "Result index 0 out of range");
  EXPECT_DEATH(splat->getInputName(0), "Input index 0 out of range");
  EXPECT_DEATH(g->getOutputName(1), "Result index 1 out of range");
  // OutputGrad and the single list entry are inputs 0 and 1, so 2 is the first index past the end.
  EXPECT_DEATH(g->getNthInput(2), "Input index 2 out of range");
}

} // namespace
