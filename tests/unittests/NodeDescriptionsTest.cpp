/*
 * Builds single graph nodes of many kinds and compares the text of getDebugDesc with a literal, so
 * a changed label, order or number format fails here. The text runs in a fixed order: kind, name,
 * an optional predicate line, single inputs, members, the user count, entries of input lists, then
 * results. The fixture supplies the module, the function, ready-made types and input values, and
 * helpers that create nodes inside the function. Most kinds are rows of one table, while
 * Convolution, Pad and Gemm have tests of their own because they are changed after the first
 * check. Two further tests cover the names of multiple results and the printing of PoolingMode.
 */
#include "NodeClassesFixture.h"

#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

// NaN compares unequal to itself, so a member holding it can be checked through its printed text
// but not with ==.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

/// The text of the generated node descriptions, kind by kind.
using NodeDescriptions = NodeClassesFixture;

// The types are created first because the same outTy serves both the node's result and the
// placeholder that SaveNode writes to.
TEST_F(NodeDescriptions, ConvolutionDescriptionIsExact) {
  TypeRef inTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 3});
  TypeRef filterTy = M.uniqueType(ElemKind::FloatTy, {2, 1, 1, 3});
  TypeRef biasTy = M.uniqueType(ElemKind::FloatTy, {2});
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 2});
  // Five kernels are given on purpose: a list prints its first four entries and then "...", so the
  // 5 never shows. The empty dilation list prints as [].
  auto *conv = F->addNode(new ConvolutionNode(
      "conv", outTy, M.createPlaceholder(inTy, "x", false),
      M.createPlaceholder(filterTy, "w", false),
      M.createPlaceholder(biasTy, "b", false), {1, 2, 3, 4, 5}, {1, 1},
      {0, 1, 0, 1}, 2, {}, NCHW, FusedActivation::LEAKY_RELU, {0.5f, -1.5f}));
  // The save node takes conv as input, which makes it conv's one user and gives "Users : 1" below.
  F->addNode(new SaveNode("save", conv, M.createPlaceholder(outTy, "y", false)));
  // The shared text starts after the name line, so that a predicate line can later be put between
  // the name and the inputs.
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
  // Both setters act on the existing node, so the second description shows that the text is built
  // from the current members. The activation arguments stay at 0.5 and -1.5.
  conv->setLayout(NHWC);
  conv->setFusedActivation(FusedActivation::SIGMOID);
  std::string withPredicate = body;
  // The lengths 4 and 10 are those of "NCHW" and "LEAKY_RELU" and must change with these words.
  // Each word occurs once in the body, so find hits the right line.
  withPredicate.replace(withPredicate.find("NCHW"), 4, "NHWC");
  withPredicate.replace(withPredicate.find("LEAKY_RELU"), 10, "SIGMOID");
  // Calling through a Node pointer checks that the base class reaches the same kind-specific text
  // as the call on the concrete type above. The user count stays 1, because a predicate makes conv
  // a user of p and not the reverse.
  EXPECT_EQ(static_cast<Node *>(conv)->getDebugDesc(),
            "Convolution\nName : conv\nPredicate : Yes\n" + withPredicate);
}

TEST_F(NodeDescriptions, PadDescriptionIsExact) {
  TypeRef inTy = M.uniqueType(ElemKind::FloatTy, {2, 3});
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {4, 6});
  // The fifth pad entry is there to force the shortened list. The description prints what the node
  // holds, so the list need not fit the rank of 2.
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
  // Four entries are the longest list printed in full, so this is the boundary: five end in "...",
  // four do not.
  pad->setPads({-1, 2, 0, 3});
  EXPECT_NE(pad->getDebugDesc().find("\nPads : [-1, 2, 0, 3]\n"),
            std::string::npos);
}

// A Gemm may have no addend C: the description and the walk leave it out,
// and equality, hashing and cloning treat it as one more (empty) input.
TEST_F(NodeDescriptions, GemmWithoutAddendPrintsWalksAndClones) {
  // NodeValue() leaves C empty. The fixture's inputs differ in length, float<1> for the first and
  // float<2> for the second, so swapped inputs would show in the text.
  auto *gemm = F->addNode(new GemmNode("g", resTy, in(0), in(1), NodeValue(),
                                       2.0f, 1.0f, true, false));
  // There is no line for C, not even an empty one, and the bool members print as 1 and 0.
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

  // Records the nodes in the order in which the walk enters them. The parent argument is ignored.
  struct Collect : NodeWalker {
    std::vector<const Node *> seen;
    void pre(Node *, Node *n) override { seen.push_back(n); }
  } walker;
  static_cast<Node *>(gemm)->visit(nullptr, &walker);
  // The node itself comes first, then its inputs in order. A visit to the empty C would add a
  // fourth entry and fail the comparison.
  EXPECT_EQ(walker.seen, (std::vector<const Node *>{gemm, ins[0], ins[1]}));

  // The copy is not added to F, so the test has to destroy it itself.
  Node *copy = gemm->clone();
  EXPECT_TRUE(static_cast<Node *>(gemm)->isEqual(*copy));
  // Equal nodes must hash alike, and the empty input takes part in both.
  EXPECT_EQ(gemm->getHash(), copy->getHash());
  // Slot 2 still exists on the copy and can be asked for; it just holds no node.
  EXPECT_EQ(copy->getNthInput(2).getNode(), nullptr);
  Node::destroyNode(copy);

  // An absent addend differs from a present one.
  auto *withC = F->addNode(new GemmNode("g", resTy, in(0), in(1), in(2), 2.0f,
                                        1.0f, true, false));
  // Equality is asked in both directions, because the empty C is on the left side in one call and
  // on the right in the other.
  EXPECT_FALSE(static_cast<Node *>(gemm)->isEqual(*withC));
  EXPECT_FALSE(static_cast<Node *>(withC)->isEqual(*gemm));

  // Once C holds a value it is printed and walked like any input.
  gemm->setNthInput(2, in(2));
  // The searched text spans two lines, so it checks both that C is printed and that it directly
  // follows B.
  EXPECT_NE(gemm->getDebugDesc().find("\nB : float<2>\nC : float<3>\n"),
            std::string::npos);
}

// One row of the description table: a label for failure messages, a builder and the exact text.
// The builder gets the fixture as an argument, since the lambdas capture nothing.
struct DescCase {
  const char *what;
  std::function<Node *(NodeClassesFixture &)> make;
  const char *text;
};

// Each row targets one formatting rule, named in its label. To add a kind, add a row whose builder
// puts the node into the fixture's function and returns it.
TEST_F(NodeDescriptions, DescriptionsAreExact) {
  const DescCase cases[] = {
      {"float member NaN and an enumeration",
       [](NodeClassesFixture &t) {
         // The enumeration prints by name and the NaN prints as "nan".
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
       [](NodeClassesFixture &t) {
         // The sign of an infinity is dropped, so -inf and inf give the same text. The Relu exists
         // only to give clip a user.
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
       [](NodeClassesFixture &t) {
         // Entries of an input list are numbered from 0 and come after the Users line, unlike
         // single inputs, which come before the members.
         auto *cat =
             t.add(new ConcatNode("cat", t.f26, {t.data, t.other}, 1));
         // The line says only "Yes" and nothing about the value, so any value at hand can serve as
         // the predicate.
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
       [](NodeClassesFixture &t) {
         // The strings are printed without quotes or escapes.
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
       [](NodeClassesFixture &t) {
         // The kind has no results, so the text stops at the Users line.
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
       [](NodeClassesFixture &t) {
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
       [](NodeClassesFixture &t) {
         // The list prints 1, 2.5, INF and nan, then "..." in place of the 4. Both results are
         // listed under their own names, and the negative bound keeps its sign.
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
       [](NodeClassesFixture &t) {
         // This kind is built without result types; results are attached afterwards.
         auto *g = t.add(new BatchedPairwiseDotProductGradNode(
             "bpdp_grad", t.lengths, {t.data, t.other}));
         // Two results are added, yet the expected text ends with the list inputs.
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
       [](NodeClassesFixture &t) {
         // One value fills seven of the eight inputs. Only Indices has another type, so its place
         // in the order is what the text pins down.
         NodeValue l = t.lengths;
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
       [](NodeClassesFixture &t) {
         // A divisor read as unsigned would print a large number instead of -3.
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
       [](NodeClassesFixture &t) {
         // The cast makes a value with no name in the enumeration. The label and its trailing
         // space are still printed.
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
       [](NodeClassesFixture &t) {
         // Four entries print in full, without "...". Negative zero keeps its sign, unlike
         // negative infinity.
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
       [](NodeClassesFixture &t) { return t.add(new TouchNode("touch", t.f23)); },
       "Touch\n"
       "Name : touch\n"
       "Users : 0\n"
       "Result : float<2 x 3>\n"},
      {"a name of 101 characters continues on a second line",
       [](NodeClassesFixture &t) {
         // The name is broken after 100 characters, so the final x stands alone on the next line.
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
    // Adds the row's label to a failure, which would otherwise point at the same line for every
    // row.
    SCOPED_TRACE(c.what);
    // All rows share one function and one set of inputs. The user count is that of the new node,
    // so earlier rows do not disturb it.
    Node *N = c.make(*this);
    EXPECT_EQ(N->getDebugDesc(), c.text);
  }
}

// Checks the number, order and names of the results for kinds with more than one.
TEST_F(NodeDescriptions, ResultNamesOfMultiResultKinds) {
  auto *topk = add(new TopKNode("topk", f23, M.uniqueType(ElemKind::Int32ITy,
                                                          {2, 3}),
                                data, 3));
  // No result type is passed here; the constructor takes both from its second input, as checked at
  // the end.
  auto *lstm = add(new LSTMUnitNode("lstm", data, other));
  auto *split = add(new SparseLabelSplitNode("split", f23, i32x2, i64x4,
                                             lengths, indices, data, 2));
  auto *nms = add(new NonMaxSuppressionNode("nms", i64x4, i32x2, data, other,
                                            0, 5, 0.5f, 0.1f, true));
  auto *tfl = add(new TFLiteDetectionPostProcessNode(
      "tfl", f23, i32x2, f23, i32x2, data, other, data, 90, 10, 1, 100, 0.5f,
      0.1f, 10.f, 10.f, 5.f, 5.f, false));
  auto *ranges = add(new GatherRangesNode("gr", f23, i32x2, data, lengths));
  const std::pair<Node *, std::vector<const char *>> cases[] = {
      {topk, {"Values", "Indices"}},
      {lstm, {"newH", "newC"}},
      {split, {"LabelValues", "ExampleIds", "GradientOffsetMap"}},
      {nms, {"Indices", "NumberOfSelectedIndices"}},
      {tfl, {"DetectionBoxes", "DetectionClasses", "DetectionScores",
             "NumDetections"}},
      {ranges, {"Output", "Lengths"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first->getKindName());
    // A wrong count must stop the test, since the loop below uses the expected list's size to
    // index the node's results.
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

// The streamed enumerators appear as numbers, AVG as 0 and MAX as 1, not as names.
TEST(PoolingModeTest, PrintsItsNumber) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << PoolingMode::AVG << " " << PoolingMode::MAX;
  // os.str() flushes the stream before returning the text, so text should not be read directly
  // without it.
  EXPECT_EQ(os.str(), "0 1");
}

} // namespace
