// Every node kind of the catalogue, written in custom-operator mode and read
// back: the same graph (by its hash and node by node), and, where the
// interpreter runs the kind, the same outputs bit for bit.

#include "ONNXWriterTestSupport.h"
#include "VerifyRulesTestSupport.h"

#include "tarq/Graph/Grad.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "gtest/gtest.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

using namespace tarq;
using namespace tarq::test;
using namespace tarq::writer_test;

namespace {

/// A valid node of one kind, built into the context's function.
using Maker = std::function<Node *(Ctx &)>;

// Makes one operand: a placeholder in the context's module whose type is parsed from text.
// Quantized types carry scale and offset in the brackets, so "i8[S:0.5 O:1]<2 x 3>" is int8 with
// scale 0.5 and offset 1.
NodeValue ph(Ctx &c, const std::string &type, const std::string &name) {
  return c.M.createPlaceholder(c.M.uniqueType(parseType(type)), name, false);
}
TypeRef ty(Ctx &c, const std::string &type) {
  return c.M.uniqueType(parseType(type));
}

/// The gradient node of \p fwd, from gradients bound to its results.
template <typename FwdT> Node *gradOf(Ctx &c, FwdT *fwd) {
  // The mapper must hold a gradient for the forward node's results before getGrad is called, since
  // the gradient node takes them as operands. Placeholders stand in for what a training graph
  // would compute.
  GraphGradMapper mapper(c.F);
  // Covers nodes with more than one result, such as MaxPool with its indices: the placeholders are
  // named grad0, grad1 and so on, and each takes the type of its own result.
  for (unsigned r = 0; r < fwd->getNumResults(); ++r) {
    mapper.addGradient(fwd->getNthResult(r),
                       c.M.createPlaceholder(fwd->getNthResult(r).getType(),
                                             "grad" + std::to_string(r),
                                             false));
  }
  // The forward node was already put into the function by its create call, so the function ends up
  // holding both nodes. The gradient node is the one returned and thus the one whose results are
  // saved.
  return c.F->addNode(fwd->getGrad(mapper));
}

// Shared by the Convolution and ConvolutionGrad entries. With kernel 2, stride 1 and no padding,
// each spatial side of the output is (4 - 2) / 1 + 1 = 3, and the three filters give the last
// dimension 3. The output type is passed in, so it has to agree with this arithmetic.
ConvolutionNode *conv(Ctx &c) {
  return c.F->createConv("conv", ph(c, "float<1 x 4 x 4 x 2>", "in"),
                         ph(c, "float<3 x 2 x 2 x 2>", "filter"),
                         ph(c, "float<3>", "bias"),
                         ty(c, "float<1 x 3 x 3 x 3>"), {2, 2}, {1, 1},
                         {0, 0, 0, 0}, 1, {1, 1}, NHWC);
}
// The same arithmetic in three spatial dimensions: (3 - 2) / 1 + 1 = 2 for each, and four filters
// give four output channels.
Convolution3DNode *conv3D(Ctx &c) {
  return c.F->createConv3D("conv3d", ph(c, "float<1 x 3 x 3 x 3 x 2>", "in"),
                           ph(c, "float<4 x 2 x 2 x 2 x 2>", "filter"),
                           ph(c, "float<4>", "bias"),
                           ty(c, "float<1 x 2 x 2 x 2 x 4>"), {2, 2, 2},
                           {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1);
}
// Kernel 2, stride 2 and no padding take the 4 x 4 input to 2 x 2. The element kind passed is that
// of the second result, the indices of the maxima.
MaxPoolNode *maxPool(Ctx &c) {
  return c.F->createMaxPool("maxpool", ph(c, "float<1 x 4 x 4 x 2>", "in"), 2,
                            2, 0, ElemKind::Int64ITy, NHWC);
}
AvgPoolNode *avgPool(Ctx &c) {
  return c.F->createAvgPool("avgpool", ph(c, "float<1 x 4 x 4 x 2>", "in"), 2,
                            2, 0, NHWC, true);
}
// Takes the wanted output type instead of a kernel and stride; here 4 x 4 shrinks to 2 x 2 while
// batch and channels stay as they are.
AdaptiveAvgPoolNode *adaptivePool(Ctx &c) {
  return c.F->createAdaptiveAvgPool("adaptive",
                                    ph(c, "float<1 x 4 x 4 x 2>", "in"),
                                    ty(c, "float<1 x 2 x 2 x 2>"));
}
// The product of <2 x 3> and <3 x 4> is <2 x 4>, so the bias has one entry for each of the 4
// output columns.
FullyConnectedNode *fullyConnected(Ctx &c) {
  return c.F->createFullyConnected("fc", ph(c, "float<2 x 3>", "in"),
                                   ph(c, "float<3 x 4>", "weights"),
                                   ph(c, "float<4>", "bias"));
}
// The channel index 3 picks the last dimension of <1 x 2 x 2 x 3>, whose size is 3, and the four
// per-channel vectors must have that length.
BatchNormalizationNode *batchNorm(Ctx &c) {
  return c.F->createBatchNormalization(
      "bn", ty(c, "float<1 x 2 x 2 x 3>"), ph(c, "float<1 x 2 x 2 x 3>", "in"),
      ph(c, "float<3>", "beta"), ph(c, "float<3>", "scale"),
      ph(c, "float<3>", "mean"), ph(c, "float<3>", "var"), 3, 1e-5f, 0.9f);
}

/// Builders of the kinds whose node neither a verification recipe nor the
/// sample node over float<2 x 2> operands makes valid.
const std::map<std::string, Maker> &handMade() {
  // Built once, on the first call, and returned by reference. A key must be spelled exactly as
  // Kinded::getKindName gives it, because makeValidNode looks entries up by that name; a key that
  // differs is not found and its kind falls through to the sample node.
  static const std::map<std::string, Maker> table = {
      {"Pad",
       [](Ctx &c) -> Node * {
         // The pads list the starts of all dimensions and then the ends: {1, 1} before and {0, 1}
         // after. Dimension 0 becomes 1 + 2 + 0 = 3 and dimension 1 becomes 1 + 3 + 1 = 5, which
         // is the given type <3 x 5>.
         return c.F->createPad("pad", ph(c, "float<2 x 3>", "in"),
                               ty(c, "float<3 x 5>"), 0, {1, 1, 0, 1}, 0.5f);
       }},
      {"Convolution", [](Ctx &c) -> Node * { return conv(c); }},
      {"ConvolutionGrad", [](Ctx &c) { return gradOf(c, conv(c)); }},
      {"ChannelwiseQuantizedConvolution",
       [](Ctx &c) -> Node * {
         // Built with the node's constructor and handed to addNode, which puts it into the
         // function. The four scale and offset vectors have one entry for each of the three output
         // channels, so their length follows the filter's first dimension.
         return c.F->addNode(new ChannelwiseQuantizedConvolutionNode(
             "cwq", ty(c, "i8[S:0.25 O:0]<1 x 3 x 3 x 3>"),
             ph(c, "i8[S:0.5 O:1]<1 x 4 x 4 x 2>", "in"),
             ph(c, "i8[S:1 O:0]<3 x 2 x 2 x 2>", "filter"),
             ph(c, "i32[S:1 O:0]<3>", "bias"), ph(c, "float<3>", "fscales"),
             ph(c, "index32<3>", "foffsets"), ph(c, "float<3>", "bscales"),
             ph(c, "index32<3>", "boffsets"), {2, 2}, {1, 1}, {0, 0, 0, 0}, 1,
             {1, 1}, FusedActivation::NONE, {}));
       }},
      {"ConvTranspose",
       [](Ctx &c) -> Node * {
         // A transposed convolution grows its input: (3 - 1) * 1 + 2 = 4 on each spatial side,
         // with four filters giving four channels.
         return c.F->createConvTranspose(
             "deconv", ph(c, "float<1 x 3 x 3 x 2>", "in"),
             ph(c, "float<4 x 2 x 2 x 2>", "filter"), ph(c, "float<4>", "bias"),
             ty(c, "float<1 x 4 x 4 x 4>"), {2, 2}, {1, 1}, {0, 0, 0, 0}, 1,
             {1, 1});
       }},
      {"Convolution3D", [](Ctx &c) -> Node * { return conv3D(c); }},
      {"Convolution3DGrad", [](Ctx &c) { return gradOf(c, conv3D(c)); }},
      {"MaxPool", [](Ctx &c) -> Node * { return maxPool(c); }},
      {"MaxPoolGrad", [](Ctx &c) { return gradOf(c, maxPool(c)); }},
      {"AvgPool", [](Ctx &c) -> Node * { return avgPool(c); }},
      {"AvgPoolGrad", [](Ctx &c) { return gradOf(c, avgPool(c)); }},
      {"AdaptiveAvgPool", [](Ctx &c) -> Node * { return adaptivePool(c); }},
      {"AdaptiveAvgPoolGrad",
       [](Ctx &c) { return gradOf(c, adaptivePool(c)); }},
      {"ArgMax",
       [](Ctx &c) -> Node * {
         // Keeps the reduced dimension, so the result is <2 x 1> of int64. ArgMin below takes the
         // other choices: axis 0, dimension dropped, int32, giving <3>.
         return c.F->createArgMax("argmax", ph(c, "float<2 x 3>", "in"), 1,
                                  true, ElemKind::Int64ITy);
       }},
      {"ArgMin",
       [](Ctx &c) -> Node * {
         return c.F->createArgMin("argmin", ph(c, "float<2 x 3>", "in"), 0,
                                  false, ElemKind::Int32ITy);
       }},
      {"FullyConnected", [](Ctx &c) -> Node * { return fullyConnected(c); }},
      {"FullyConnectedGrad",
       [](Ctx &c) { return gradOf(c, fullyConnected(c)); }},
      {"RowwiseQuantizedFullyConnected",
       [](Ctx &c) -> Node * {
         // The weights are stored with one row per output, <4 x 3>, and scales and offsets have
         // one entry per row. The bias scale 0.25 is the input scale 0.25 times the weight scale
         // 1.
         return c.F->addNode(new RowwiseQuantizedFullyConnectedNode(
             "rqfc", ty(c, "i8[S:0.5 O:0]<2 x 4>"),
             ph(c, "i8[S:0.25 O:0]<2 x 3>", "in"),
             ph(c, "i8[S:1 O:0]<4 x 3>", "weights"), ph(c, "float<4>", "scales"),
             ph(c, "index32<4>", "offsets"), ph(c, "i32[S:0.25 O:0]<4>", "bias")));
       }},
      {"DynamicQuantizedFullyConnected",
       [](Ctx &c) -> Node * {
         return c.F->createDynamicQuantizedFullyConnected(
             "dqfc", ph(c, "float16<2 x 3>", "in"),
             ph(c, "i8[S:0.5 O:0]<3 x 4>", "weights"),
             ph(c, "float<4>", "bias"), true, true);
       }},
      {"DynamicRowwiseQuantizedFullyConnected",
       [](Ctx &c) -> Node * {
         // Here the weights are <3 x 4>, with the outputs along the second dimension, unlike the
         // <4 x 3> of RowwiseQuantizedFullyConnected. The four scales and offsets still go one to
         // each output.
         return c.F->createDynamicRowwiseQuantizedFullyConnected(
             "drqfc", ph(c, "float16<2 x 3>", "in"),
             ph(c, "i8[S:0.5 O:0]<3 x 4>", "weights"),
             ph(c, "float<4>", "bias"), ph(c, "float<4>", "scales"),
             ph(c, "index32<4>", "offsets"), true, true);
       }},
      {"BatchNormalization", [](Ctx &c) -> Node * { return batchNorm(c); }},
      {"BatchNormalizationGrad",
       [](Ctx &c) { return gradOf(c, batchNorm(c)); }},
      {"InstanceNormalization",
       [](Ctx &c) -> Node * {
         // The channel index is 1 here, not the last dimension: the vectors of length 3 match the
         // 3 in <1 x 3 x 2 x 2>.
         return c.F->createInstanceNormalization(
             "in", ph(c, "float<1 x 3 x 2 x 2>", "in"),
             ph(c, "float<3>", "beta"), ph(c, "float<3>", "scale"), 1, 1e-5f);
       }},
      {"LayerNormalization",
       [](Ctx &c) -> Node * {
         // Scale and bias have the shape of the trailing dimension that is normalized, <3>. The
         // form in memberForms widens this to two dimensions.
         return c.F->createLayerNormalization(
             "ln", ty(c, "float<2 x 3>"), ph(c, "float<2 x 3>", "in"),
             ph(c, "float<3>", "scale"), ph(c, "float<3>", "bias"), 1e-5f);
       }},
      {"BatchBoxCox",
       [](Ctx &c) -> Node * {
         return c.F->createBatchBoxCox("boxcox", ph(c, "float<2 x 3>", "in"),
                                       ph(c, "float<3>", "l1"),
                                       ph(c, "float<3>", "l2"), 1e-6f);
       }},
      {"VectorNorm",
       [](Ctx &c) -> Node * {
         return c.F->createVectorNorm("norm", ph(c, "float<2 x 3>", "in"), 1,
                                      2);
       }},
      {"CmpEQ",
       [](Ctx &c) -> Node * {
         return c.F->createCmpEQ("eq", ph(c, "float<2 x 3>", "a"),
                                 ph(c, "float<2 x 3>", "b"));
       }},
      {"CmpNEQ",
       [](Ctx &c) -> Node * {
         return c.F->createCmpNEQ("neq", ph(c, "index32<2 x 3>", "a"),
                                  ph(c, "index32<2 x 3>", "b"));
       }},
      {"CmpLT",
       [](Ctx &c) -> Node * {
         return c.F->createCmpLT("lt", ph(c, "float<2 x 3>", "a"),
                                 ph(c, "float<2 x 3>", "b"));
       }},
      {"CmpLTE",
       [](Ctx &c) -> Node * {
         return c.F->createCmpLTE("lte", ph(c, "float<2 x 3>", "a"),
                                  ph(c, "float<2 x 3>", "b"));
       }},
      {"And",
       [](Ctx &c) -> Node * {
         return c.F->createAnd("and", ph(c, "bool<2 x 3>", "a"),
                               ph(c, "bool<2 x 3>", "b"));
       }},
      {"Or",
       [](Ctx &c) -> Node * {
         return c.F->createOr("or", ph(c, "bool<2 x 3>", "a"),
                              ph(c, "bool<2 x 3>", "b"));
       }},
      {"Xor",
       [](Ctx &c) -> Node * {
         return c.F->createXor("xor", ph(c, "bool<2 x 3>", "a"),
                               ph(c, "bool<2 x 3>", "b"));
       }},
      {"Not",
       [](Ctx &c) -> Node * {
         return c.F->createNot("not", ph(c, "bool<2 x 3>", "a"));
       }},
      {"Logit",
       [](Ctx &c) -> Node * {
         return c.F->createLogit("logit", ph(c, "float<2 x 3>", "a"), 1e-3f);
       }},
      {"NonZero",
       [](Ctx &c) -> Node * {
         return c.F->createNonZero("nonzero", ph(c, "bool<6>", "a"));
       }},
      {"Select",
       [](Ctx &c) -> Node * {
         return c.F->createSelect("select", ph(c, "bool<2 x 3>", "cond"),
                                  ph(c, "float<2 x 3>", "a"),
                                  ph(c, "float<2 x 3>", "b"));
       }},
      {"BatchedAdd",
       [](Ctx &c) -> Node * {
         // The second operand has the shape of one slice, <2 x 3>, and is combined with each of
         // the 4 slices of the first. BatchedMul below has the same operand shapes.
         return c.F->createBatchedAdd("badd", ph(c, "float<4 x 2 x 3>", "a"),
                                      ph(c, "float<2 x 3>", "b"));
       }},
      {"BatchedMul",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedMul("bmul", ph(c, "float<4 x 2 x 3>", "a"),
                                      ph(c, "float<2 x 3>", "b"));
       }},
      {"BatchMatMul",
       [](Ctx &c) -> Node * {
         // Multiplies matrix by matrix along the leading dimension: 2 times <3 x 4> by <4 x 5>
         // gives <2 x 3 x 5>.
         return c.F->createBatchMatMul("bmm", ph(c, "float<2 x 3 x 4>", "a"),
                                       ph(c, "float<2 x 4 x 5>", "b"));
       }},
      {"BatchedReduceAdd",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedReduceAdd("radd", ph(c, "float<2 x 3>", "a"),
                                            {1});
       }},
      {"BatchedReduceSumSquare",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedReduceSumSquare(
             "rss", ph(c, "float<2 x 3>", "a"), {0});
       }},
      {"BatchedReduceMean",
       [](Ctx &c) -> Node * {
         // Two axes, given in descending order. Reducing dimensions 2 and 0 of <2 x 3 x 4> leaves
         // <3>.
         return c.F->createBatchedReduceMean(
             "rmean", ph(c, "float<2 x 3 x 4>", "a"), {2, 0});
       }},
      {"BatchedReduceMin",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedReduceMin("rmin", ph(c, "float<2 x 3>", "a"),
                                            {1});
       }},
      {"BatchedReduceMax",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedReduceMax("rmax", ph(c, "float<2 x 3>", "a"),
                                            {0, 1});
       }},
      {"BatchedReduceProd",
       [](Ctx &c) -> Node * {
         return c.F->createBatchedReduceProd("rprod",
                                             ph(c, "float<2 x 3>", "a"), {1});
       }},
      {"CPUConvDKKC8",
       [](Ctx &c) -> Node * {
         // The 16 output channels are stored as 2 blocks of 8, the first and last dimensions of
         // the filter. This entry also gives the activation arguments, the two bounds of CLIP, so
         // that a vector of floats has to survive the trip.
         return c.F->addNode(new CPUConvDKKC8Node(
             "dkkc8", ty(c, "float<1 x 3 x 3 x 16>"),
             ph(c, "float<1 x 4 x 4 x 2>", "in"),
             ph(c, "float<2 x 2 x 2 x 2 x 8>", "filter"),
             ph(c, "float<16>", "bias"), {2, 2}, {1, 1}, {0, 0, 0, 0}, 1,
             FusedActivation::CLIP, {-1.5f, 6.0f}));
       }},
      {"CPUQConv",
       [](Ctx &c) -> Node * {
         // The four trailing vectors have one entry for each of the 16 output channels. The bias
         // scale follows from the other two: 0.25 * 0.125 = 0.03125, both in the bias type and in
         // its vector.
         return c.F->addNode(new CPUQConvNode(
             "qconv", ty(c, "i8[S:0.5 O:1]<1 x 3 x 3 x 16>"),
             ph(c, "i8[S:0.25 O:-2]<1 x 4 x 4 x 3>", "in"),
             ph(c, "i8[S:0.125 O:0]<1 x 2 x 2 x 2 x 16 x 2>", "filter"),
             ph(c, "i32[S:0.03125 O:0]<16>", "bias"), {2, 2}, {1, 1},
             {0, 0, 0, 0}, 1, {1, 1}, FusedActivation::RELU, {},
             std::vector<float>(16, 0.125f), std::vector<int>(16, 3),
             std::vector<float>(16, 0.03125f), std::vector<int>(16, 0)));
       }},
      {"CPUQConvLookup",
       [](Ctx &c) -> Node * {
         // Four groups over four input channels leave one input channel per filter, hence the last
         // filter dimension 1. The mapping has 256 entries, as many as int8 has values, and the
         // per-channel vectors are left empty.
         return c.F->addNode(new CPUQConvLookupNode(
             "qconvlookup", ty(c, "i8[S:0.25 O:-3]<1 x 3 x 3 x 4>"),
             ph(c, "i8[S:0.25 O:-2]<1 x 4 x 4 x 4>", "in"),
             ph(c, "i8[S:0.125 O:0]<4 x 2 x 2 x 1>", "filter"),
             ph(c, "i32[S:0.03125 O:0]<4>", "bias"),
             ph(c, "i8[S:0.5 O:1]<256>", "mapping"), {2, 2}, {1, 1},
             {0, 0, 0, 0}, 4, {1, 1}, FusedActivation::NONE, {}, {}, {}, {},
             {}));
       }},
      {"HIFIResizeNearest",
       [](Ctx &c) -> Node * {
         // One scale per dimension: {1, 2, 2, 1} takes <1 x 2 x 2 x 2> to <1 x 4 x 4 x 2>. Input
         // and output share scale 0.5 and offset 0.
         return c.F->addNode(new HIFIResizeNearestNode(
             "hifiresize", ty(c, "i8[S:0.5 O:0]<1 x 4 x 4 x 2>"),
             ph(c, "i8[S:0.5 O:0]<1 x 2 x 2 x 2>", "in"), {1.0f, 2.0f, 2.0f,
                                                          1.0f}));
       }},
  };
  return table;
}

/// A valid node of \p kind in \p ctx's function, or null.
Node *makeValidNode(Ctx &ctx, Kinded::Kind kind) {
  // Three sources are tried in a fixed order: the verification recipes, the hand-made table, then
  // the sample node. A kind with a recipe does not reach the table, so an entry added there for
  // such a kind has no effect.
  const std::string name = Kinded::getKindName(kind);
  if (recipes().count(name)) {
    return makeRecipeNode(ctx, name, {});
  }
  auto hand = handMade().find(name);
  if (hand != handMade().end()) {
    return hand->second(ctx);
  }
  // The fallback gives both operands the same type, <2 x 2> of float. makeSampleNode returns a
  // node that is not yet in a function, or null for a kind it cannot build, and the null is passed
  // on for the caller to check.
  TypeRef ty = ctx.M.uniqueType(ElemKind::FloatTy, {2, 2});
  Placeholder *a = ctx.M.createPlaceholder(ty, "a", false);
  Placeholder *b = ctx.M.createPlaceholder(ty, "b", false);
  Node *N = makeSampleNode(kind, name, ty, a, b);
  return N ? ctx.F->addNode(N) : nullptr;
}

/// Saves every result of \p N, and a copy of a placeholder so that a
/// function of a kind without results has an output too.
void saveResults(Ctx &ctx, Node *N) {
  // Saving each result makes it an output of the model, so that a node with several results, such
  // as MaxPool with save0 and save1, has all of them written and compared.
  for (unsigned r = 0; r < N->getNumResults(); ++r) {
    ctx.F->createSave("save" + std::to_string(r), N->getNthResult(r));
  }
  Placeholder *extra =
      ctx.M.createPlaceholder(ElemKind::FloatTy, {2}, "extra", false);
  ctx.F->createSave("save_extra", extra);
}

// Decides which kinds encodedKinds lists, and so which kinds the parameterized suites run on. Save
// nodes still take part in the graphs, since saveResults adds them beside the node under test.
bool hasEncoding(Kinded::Kind kind) {
  return kind != Kinded::Kind::SaveNodeKind &&
         kind != Kinded::Kind::ExternalFunctionCallNodeKind;
}

// Holds no state: each test builds its own context from the kind it gets as parameter, so the
// cases do not depend on one another or on their order.
class CustomOperatorRoundTrip
    : public ::testing::TestWithParam<Kinded::Kind> {};

// Goes through build, verify, write, load, compare, run, and ends with a predicate on the node.
// The order matters, because setting the predicate changes the graph that the earlier steps
// compare.
TEST_P(CustomOperatorRoundTrip, GivesBackTheSameGraph) {
  const Kinded::Kind kind = GetParam();
  Ctx ctx;
  Node *N = makeValidNode(ctx, kind);
  ASSERT_NE(N, nullptr);
  saveResults(ctx, N);
  // Verifying before writing separates the causes of a failure: an invalid node stops the test
  // here with the verifier's report and is not mistaken for an error of the writer or loader.
  auto [valid, report] = verifyCapturing(ctx.F);
  ASSERT_TRUE(valid) << "no valid node of this kind to write:\n" << report;

  auto bytes = writeCustom(*ctx.F);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  Function &G = *loaded->F;
  // An expectation and not an assertion, so that on a mismatch the comparison below still runs and
  // tells where the graphs differ. The hash alone says only that they do.
  EXPECT_EQ(ctx.F->getHash(), G.getHash())
      << ctx.F->toString() << "\nread back as\n" << G.toString();
  EXPECT_EQ(structuralDifference(*ctx.F, G), "");

  // The same outputs, where the interpreter runs the kind. Gradient nodes
  // run only inside the training graphs they were made for.
  const bool isGradient =
      llvm::StringRef(Kinded::getKindName(kind)).endswith("Grad");
  // The run works on a clone, so whatever running does to a function leaves ctx.F as it was built.
  // It is written once more at the end of the test.
  Function *runA = ctx.F->clone("runA");
  PlaceholderBindings a;
  // Both runs pass the same value, 7, to bindInputs. The comparison of outputs is meaningful only
  // if the two functions start from equal inputs.
  bindInputs(ctx.M, *runA, a, 7);
  if (isGradient) {
  } else if (Error err = runOnInterpreter(*runA, a)) {
    // A failure of the original function means that the interpreter does not run this kind, which
    // is no failure of the round trip. The error still has to be consumed, and the test goes on to
    // the predicate.
    ERR_TO_VOID(std::move(err), /* log */ false);
  } else {
    Function *runB = G.clone("runB");
    PlaceholderBindings b;
    bindInputs(*loaded->M, *runB, b, 7);
    // Reached only after the original has run, so an error from the graph read back counts as a
    // failure.
    Error errB = runOnInterpreter(*runB, b);
    ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
    EXPECT_EQ(outputDifference(*runA, a, *runB, b), "");
  }

  // A predicate travels with the node.
  Placeholder *pred =
      ctx.M.createPlaceholder(ElemKind::BoolTy, {1}, "pred", false);
  // Set last, after the hash, the structure and the outputs were compared without it. The function
  // is then written and loaded a second time, and the structural comparison alone checks the
  // result.
  N->setPredicate(pred);
  auto withPred = writeCustom(*ctx.F);
  ASSERT_TRUE(bool(withPred)) << errorText(withPred.takeError());
  auto loadedPred = loadFromString(*withPred);
  ASSERT_TRUE(bool(loadedPred)) << errorText(loadedPred.takeError());
  EXPECT_EQ(structuralDifference(*ctx.F, *loadedPred->F), "");
}

// Walks the enumeration from the first to the last graph node kind, both included, so a kind added
// between these bounds joins every suite below without being listed here.
std::vector<Kinded::Kind> encodedKinds() {
  std::vector<Kinded::Kind> kinds;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    if (hasEncoding(Kinded::Kind(k))) {
      kinds.push_back(Kinded::Kind(k));
    }
  }
  return kinds;
}

// Names each case after its kind, which makes single kinds selectable with a test filter.
// GoogleTest needs these names to be unique within the suite, and kind names are.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CustomOperatorRoundTrip, ::testing::ValuesIn(encodedKinds()),
    [](const ::testing::TestParamInfo<Kinded::Kind> &info) {
      return std::string(Kinded::getKindName(info.param));
    });

class StandardOperatorsOfEveryKind
    : public ::testing::TestWithParam<Kinded::Kind> {};

/// Every kind, written in standard-operator mode at every opset, gives a
/// model that the ONNX checker accepts and that a runtime loads (unique
/// node names, every graph output produced: writeStandard checks both), or
/// is refused as a kind that standard-operator mode cannot write. A lookup
/// table lists its table's entries, so a table that no Constant holds is
/// refused; held by one, it is written.
TEST_P(StandardOperatorsOfEveryKind, PassesTheCheckerAtEveryOpsetOrIsRefused) {
  const Kinded::Kind kind = GetParam();
  // The two lookup kinds carry their table as operand 1, which is why the code below inspects and
  // replaces that input.
  const bool isLookupTable = kind == Kinded::Kind::IntLookupTableNodeKind ||
                             kind == Kinded::Kind::LookupTableNodeKind;
  for (uint64_t opset = ONNXModelWriter::lowestStandardOpset;
       opset <= ONNXModelWriter::highestStandardOpset; ++opset) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    // A new context for each opset, because the lookup branch below rewires the node to a
    // Constant. A node kept from the previous opset would skip the check that a table in a
    // placeholder is refused.
    Ctx ctx;
    Node *N = makeValidNode(ctx, kind);
    ASSERT_NE(N, nullptr);
    saveResults(ctx, N);
    // Taken only if the catalogue's node does not already hold its table in a Constant. First the
    // refusal is checked with its exact message, then the same node is given a Constant and goes
    // through the common path.
    if (isLookupTable && !llvm::isa<Constant>(N->getNthInput(1).getNode())) {
      auto refused = writeStandard(*ctx.F, opset);
      ASSERT_FALSE(bool(refused));
      EXPECT_EQ(errorText(refused.takeError()),
                "Mapping must be a constant type.");
      // The Constant takes the type of the operand it replaces, so the node keeps its operand
      // types. Its entries are zeroed because the writer lists them in the model.
      Constant *table =
          ctx.M.createConstant(N->getNthInput(1).getType(), "table");
      table->getPayloadMutable().zero();
      N->setNthInput(1, table);
    }
    auto bytes = writeStandard(*ctx.F, opset);
    // Success is enough here: writeStandard has already put the model through its checks. What
    // follows handles refusals only.
    if (bytes) {
      continue;
    }
    const std::string why = errorText(bytes.takeError());
    // Once its table is a Constant, a lookup kind has to be written, so any error fails the test
    // for it.
    EXPECT_FALSE(isLookupTable) << why;
    // Tells a refusal of the kind from other errors. A complaint of the checker, for example,
    // lacks this phrase and fails the test.
    EXPECT_NE(why.find("Tarq can not export node"), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, StandardOperatorsOfEveryKind,
    ::testing::ValuesIn(encodedKinds()),
    [](const ::testing::TestParamInfo<Kinded::Kind> &info) {
      return std::string(Kinded::getKindName(info.param));
    });

class StandardOperatorsReadBack
    : public ::testing::TestWithParam<Kinded::Kind> {};

/// Nodes of a kind whose members or element kinds choose another standard
/// form than the catalogue's node has: another axis, flags, integer data.
const std::map<std::string, std::vector<std::pair<std::string, Maker>>> &
memberForms() {
  // Keyed by kind name like handMade. These forms are added to the catalogue's node and do not
  // replace it, and the text of each pair becomes part of the trace message when a form fails.
  static const std::map<std::string, std::vector<std::pair<std::string, Maker>>>
      table = {
          {"CumSum",
           {{"along dimension 1, exclusive and reversed",
             [](Ctx &c) -> Node * {
               // Exclusive leaves an element out of its own sum and reversed sums from the end: a
               // row {1, 2, 3, 4} becomes {9, 7, 4, 0}.
               return c.F->createCumSum("cs", ph(c, "float<3 x 4>", "in"), 1,
                                        true, true);
             }},
            {"exclusive along the last dimension of integers",
             [](Ctx &c) -> Node * {
               // Exclusive only: a pair {5, 6} along the last dimension becomes {0, 5}.
               return c.F->createCumSum("cs", ph(c, "index64<2 x 3 x 2>", "in"),
                                        2, true, false);
             }},
            {"reversed along dimension 0 of int32",
             [](Ctx &c) -> Node * {
               // Reversed only, so an element counts in its own sum: a column {1, 2, 3, 4} becomes
               // {10, 9, 7, 4}.
               return c.F->createCumSum("cs", ph(c, "index32<4 x 2>", "in"), 0,
                                        false, true);
             }}}},
          {"Fmod",
           {{"of integers",
             [](Ctx &c) -> Node * {
               // The remainder takes the sign of the dividend, so fmod(-7, 3) is -1, where a
               // floored modulus gives 2. An integer form has to keep that rule.
               return c.F->createFmod("fmod", ph(c, "index64<2 x 3>", "a"),
                                      ph(c, "index64<2 x 3>", "b"));
             }}}},
          {"LayerNormalization",
           {{"over the last two dimensions",
             [](Ctx &c) -> Node * {
               // Scale and bias have the shape <3 x 4>, which makes the normalization span the
               // last two dimensions of <2 x 3 x 4>.
               return c.F->createLayerNormalization(
                   "ln", ty(c, "float<2 x 3 x 4>"),
                   ph(c, "float<2 x 3 x 4>", "in"),
                   ph(c, "float<3 x 4>", "scale"), ph(c, "float<3 x 4>", "bias"),
                   1e-3f);
             }}}},
          {"GatherElements",
           {{"along dimension 0 with index32 indices",
             [](Ctx &c) -> Node * {
               // The result has the shape of the indices, <2 x 4>: element [i][j] is
               // d[index[i][j]][j], so the indices choose rows and the column stays.
               return c.F->createGatherElements("ge", ph(c, "float<3 x 4>", "d"),
                                                ph(c, "index32<2 x 4>", "i"), 0);
             }}}},
          {"CmpLT",
           {{"of integers",
             [](Ctx &c) -> Node * {
               return c.F->createCmpLT("lt", ph(c, "index64<2 x 3>", "a"),
                                       ph(c, "index64<2 x 3>", "b"));
             }}}},
          {"CmpLTE",
           {{"of integers",
             [](Ctx &c) -> Node * {
               return c.F->createCmpLTE("lte", ph(c, "index32<2 x 3>", "a"),
                                        ph(c, "index32<2 x 3>", "b"));
             }}}},
          {"CmpEQ",
           {{"of integers",
             [](Ctx &c) -> Node * {
               return c.F->createCmpEQ("eq", ph(c, "index64<2 x 3>", "a"),
                                       ph(c, "index64<2 x 3>", "b"));
             }},
            {"of bools",
             [](Ctx &c) -> Node * {
               return c.F->createCmpEQ("eq", ph(c, "bool<2 x 3>", "a"),
                                       ph(c, "bool<2 x 3>", "b"));
             }}}},
          {"ScatterData",
           {{"cumulative",
             [](Ctx &c) -> Node * {
               // The two indices pick slices of <5 x 6> along dimension 0. Cumulative adds the new
               // slices to the data instead of overwriting it, so an index that occurs twice adds
               // both of its slices.
               return c.F->createScatterData(
                   "scatter", ph(c, "float<4 x 5 x 6>", "data"),
                   ph(c, "index64<2 x 1>", "indices"),
                   ph(c, "float<2 x 5 x 6>", "slices"), true);
             }}}},
          {"GatherND",
           {{"with a batch dimension",
             [](Ctx &c) -> Node * {
               // With one batch dimension, index b looks only inside slice b of the data:
               // result[b] = d[b][i[b][0]], which gives <2 x 4>.
               return c.F->createGatherND("gnd", ph(c, "float<2 x 3 x 4>", "d"),
                                          ph(c, "index64<2 x 1>", "i"), 1);
             }}}},
          {"Max",
           {{"of integers",
             [](Ctx &c) -> Node * {
               return c.F->createMax("max", ph(c, "index64<2 x 3>", "a"),
                                     ph(c, "index64<2 x 3>", "b"));
             }}}},
          {"Min",
           {{"of integers",
             [](Ctx &c) -> Node * {
               return c.F->createMin("min", ph(c, "index32<2 x 3>", "a"),
                                     ph(c, "index32<2 x 3>", "b"));
             }}}},
      };
  return table;
}

/// The catalogue's node of \p kind, the member forms of the kind and, for
/// a kind whose valid node is the sample node over float<2 x 2>, the sample
/// node over the other element kinds of ONNX tensors (null where it does
/// not verify).
std::vector<std::pair<std::string, Maker>> standardForms(Kinded::Kind kind) {
  // The catalogue's node comes first for every kind. It must exist, so a null fails the
  // expectation inside the maker; the sample forms further down may return null, which the caller
  // takes as a form to skip.
  std::vector<std::pair<std::string, Maker>> forms = {
      {"the catalogue's node", [kind](Ctx &c) {
         Node *N = makeValidNode(c, kind);
         EXPECT_NE(N, nullptr);
         return N;
       }}};
  const std::string name = Kinded::getKindName(kind);
  auto more = memberForms().find(name);
  if (more != memberForms().end()) {
    forms.insert(forms.end(), more->second.begin(), more->second.end());
  }
  // Recipes and hand-made entries choose shapes and element kinds that fit their kind, so trying
  // other element kinds on two <2 x 2> operands applies only to the kinds that use the sample
  // node.
  if (recipes().count(name) || handMade().count(name)) {
    return forms;
  }
  for (const char *type : {"float16<2 x 2>", "bfloat16<2 x 2>",
                           "index32<2 x 2>", "index64<2 x 2>", "bool<2 x 2>"}) {
    forms.push_back({std::string("the sample node over ") + type,
                     [kind, name, type](Ctx &c) -> Node * {
                       TypeRef T = c.M.uniqueType(parseType(type));
                       Node *N = makeSampleNode(
                           kind, name, T, c.M.createPlaceholder(T, "a", false),
                           c.M.createPlaceholder(T, "b", false));
                       if (!N) {
                         return nullptr;
                       }
                       // The node joins the function before it is verified. If it turns out
                       // invalid it stays there, which does no harm as the caller gives up the
                       // whole context on null.
                       c.F->addNode(N);
                       return verifyCapturing(N).first ? N : nullptr;
                     }});
  }
  return forms;
}

/// Whether operator \p op is in the system's domain rather than the
/// standard one.
bool inCustomDomain(const onnx::NodeProto &op) {
  return op.domain() == tarqCustomOpDomain;
}

/// The node \p make builds, written in standard-operator mode at \p opset,
/// reads back with the loader's defaults and computes what the function
/// computes (floats within 1e-5 + 1e-5 |x|, other kinds exactly), where the
/// interpreter runs it; models without an operator of the domain that
/// \p customDomain names are left to the other test.
void expectStandardFormReadsBack(const Maker &make, uint64_t opset,
                                 bool customDomain) {
  // A chain of early exits: no valid node, kind refused, no operator of the wanted domain, nothing
  // to compare, or a kind the interpreter does not run. Each ends the case without a failure; what
  // must hold is that the written model loads, that it runs if the original did, and that the
  // outputs agree.
  Ctx ctx;
  Node *N = make(ctx);
  if (!N) {
    // No valid node of this form.
    return;
  }
  saveResults(ctx, N);
  auto bytes = writeStandard(*ctx.F, opset);
  if (!bytes) {
    // Refused kinds: StandardOperatorsOfEveryKind.
    ERR_TO_VOID(bytes.takeError(), /* log */ false);
    return;
  }
  const onnx::ModelProto model = parseModel(*bytes);
  // One operator of the wanted domain is enough to go on, so a model that mixes both domains is
  // checked by both tests, and a model wholly in the other domain is left out here.
  if (std::none_of(model.graph().node().begin(), model.graph().node().end(),
                   [&](const onnx::NodeProto &op) {
                     return inCustomDomain(op) == customDomain;
                   })) {
    return;
  }
  auto loaded = loadFromString(*bytes, /* foldWhileLoading */ true);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  // A node without inputs computes nothing to compare (Touch leaves its
  // result as it finds it).
  if (N->getNumInputs() == 0) {
    // This exit comes after the load on purpose of coverage: a node without inputs is still
    // required to read back, and only the comparison of values is skipped.
    return;
  }
  Function *runA = ctx.F->clone("runA");
  PlaceholderBindings a;
  bindInputs(ctx.M, *runA, a, 7);
  if (Error errA = runOnInterpreter(*runA, a)) {
    ERR_TO_VOID(std::move(errA), /* log */ false);
    return;
  }
  Function *runB = loaded->F->clone("runB");
  PlaceholderBindings b;
  bindInputs(*loaded->M, *runB, b, 7);
  Error errB = runOnInterpreter(*runB, b);
  ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
  // Compares within a tolerance, unlike the bit-for-bit check of the custom-operator test, because
  // a form made of other operators need not round the same way.
  EXPECT_EQ(closeOutputs(*runA, a, *runB, b), "");
}

/// Every kind whose standard-operator form holds operators in the system's
/// domain, in each of its forms, reads back.
TEST_P(StandardOperatorsReadBack, CustomDomainOperatorsReadBack) {
  for (const auto &form : standardForms(GetParam())) {
    // Tries the two ends of the opset range only. The other test goes through every opset, since
    // operators of the standard domain are versioned by it.
    for (uint64_t opset : {ONNXModelWriter::lowestStandardOpset,
                           ONNXModelWriter::highestStandardOpset}) {
      SCOPED_TRACE(form.first + ", opset " + std::to_string(opset));
      expectStandardFormReadsBack(form.second, opset, /* customDomain */ true);
    }
  }
}

/// Every kind whose standard-operator form holds operators of the standard
/// domain, in each of its forms, at every opset the writer writes, reads
/// back.
TEST_P(StandardOperatorsReadBack, StandardDomainOperatorsReadBack) {
  for (const auto &form : standardForms(GetParam())) {
    for (uint64_t opset = ONNXModelWriter::lowestStandardOpset;
         opset <= ONNXModelWriter::highestStandardOpset; ++opset) {
      SCOPED_TRACE(form.first + ", opset " + std::to_string(opset));
      expectStandardFormReadsBack(form.second, opset,
                                  /* customDomain */ false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, StandardOperatorsReadBack, ::testing::ValuesIn(encodedKinds()),
    [](const ::testing::TestParamInfo<Kinded::Kind> &info) {
      return std::string(Kinded::getKindName(info.param));
    });

TEST(CustomOperatorRoundTripCoverage, EveryKindButSaveAndExternalCall) {
  // Pins the number of kinds under test, so that a change of the enumeration's bounds or of
  // hasEncoding cannot quietly drop kinds from the suites. A kind added to or removed from the
  // catalogue needs this number changed as well.
  EXPECT_EQ(encodedKinds().size(), 204u);
}

/// \p F written with the record \p record of its constant folding.
Expected<std::string> writeWithRecord(Function &F,
                                      const ConstantFoldingRecordMap &record,
                                      bool custom) {
  // Both the text and the error are filled in by the writer's constructor through pointers, so
  // they are declared before it and read only after it.
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter writer("", F, 7, 13, &err, /* textMode */ false,
                         /* zipMode */ false, custom,
                         /* includeConstantData */ true, {}, record, {}, &out);
  // Checked before the text is used, so the caller gets either an error or a complete model and
  // not a partly written one.
  if (err) {
    return err;
  }
  return out;
}

/// A function folded with a record and written with it, in either mode,
/// reads back with constant folding at load on (the loader's default) and
/// off, and computes x + tanh(c) + sigmoid(c).
TEST(ConstantFoldingRecordRoundTrip, ReadsBackInEitherModeWithEitherFolding) {
  const std::vector<float> c = {-1.5f, 0.25f, 2.0f, -3.0f};
  const std::vector<float> x = {0.5f, -1.0f, 4.0f, 0.0f};
  const struct {
    bool custom;
    bool foldWhileLoading;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.custom ? "custom" : "standard") +
                 (tc.foldWhileLoading ? ", folding at load" : ", no folding"));
    // Each case gets a module of its own, because folding changes the function in place.
    Module M;
    Function *F = M.createFunction("main");
    Constant *C = M.createConstant(ElemKind::FloatTy, {4}, "c");
    auto CH = C->getPayloadMutable().getHandle<float>();
    for (size_t i = 0; i < c.size(); ++i) {
      CH.raw(i) = c[i];
    }
    Placeholder *X = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
    // Tanh and sigmoid read only the constant and can be folded. The two additions depend on the
    // placeholder X and stay, which is why the record is expected to have exactly two entries.
    Node *sum = F->createAdd("add", X, F->createTanh("tanh", C));
    sum = F->createAdd("add2", sum, F->createSigmoid("sigmoid", C));
    F->createSave("out", sum);
    CompilationContext cctx;
    auto record = constantFoldAndRecord(F, cctx);
    ASSERT_TRUE(bool(record)) << errorText(record.takeError());
    ASSERT_EQ(record->size(), 2u);

    auto bytes = writeWithRecord(*F, *record, tc.custom);
    // Must come after the writing, which reads the record, and stands before the assertion so that
    // the cleanup also happens when the writing failed: a failed ASSERT leaves the test at once.
    cleanupConstantFolding(M, *record);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    // Makes sure that the model really carries both folded subgraphs. Without this check the
    // outputs could agree although the record was not written.
    ASSERT_EQ(nodesOfType(model, constFoldSubgraphNodeName).size(), 2u);
    auto loaded = loadFromString(*bytes, tc.foldWhileLoading);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    // Loading must leave just the main function in the module, with no extra function for the
    // folded subgraphs.
    EXPECT_EQ(loaded->M->getFunctions().size(), 1u);

    PlaceholderBindings b;
    Placeholder *in = loaded->M->getPlaceholderByNameSlow("x");
    ASSERT_NE(in, nullptr);
    auto XH = b.allocate(in)->getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      XH.raw(i) = x[i];
    }
    // Gives the remaining placeholders, the output among them, a tensor to run with. The count
    // check leaves out x, which is already allocated and filled.
    for (Placeholder *PH : loaded->M->getPlaceholders()) {
      if (!b.count(PH)) {
        b.allocate(PH);
      }
    }
    Error err = runOnInterpreter(*loaded->F, b);
    ASSERT_FALSE(bool(err)) << errorText(std::move(err));
    Placeholder *outPH = nullptr;
    // Finds the output through the save node instead of by name. The graph has a single save, so
    // the loop meets one match.
    for (const Node &N : loaded->F->getNodes()) {
      if (const auto *save = llvm::dyn_cast<SaveNode>(&N)) {
        outPH = save->getPlaceholder();
      }
    }
    ASSERT_NE(outPH, nullptr);
    auto H = b.get(outPH)->getHandle<float>();
    for (size_t i = 0; i < c.size(); ++i) {
      // The expected value is computed here independently of the graph. For element 0 it is 0.5 +
      // tanh(-1.5) + sigmoid(-1.5), about 0.5 - 0.9051 + 0.1824 = -0.2227.
      const double want =
          x[i] + std::tanh(double(c[i])) + 1.0 / (1.0 + std::exp(-c[i]));
      EXPECT_NEAR(H.raw(i), want, 1e-6) << "element " << i;
    }
  }
}

/// A channelwise-quantized convolution whose per-channel scales are
/// constants: the backends rescale by their ratios, so a scale that is no
/// finite positive number is refused where the importer reads it, in one
/// line that names the channel and the constant.
TEST(ChannelScalesRoundTrip, ScalesThatAreNoPositiveNumberAreRefused) {
  const struct {
    const char *why;
    float filterScale, biasScale;
    std::string message; // empty: the model loads
  } cases[] = {
      {"ordinary scales", 0.25f, 0.125f, ""},
      {"a zero bias scale", 0.25f, 0.0f,
       "The quantization scale 0 of the bias of output channel 1 (bscales) "
       "is not a finite positive number."},
      {"a negative bias scale", 0.25f, -0.125f,
       "The quantization scale -0.125 of the bias of output channel 1 "
       "(bscales) is not a finite positive number."},
      {"a zero filter scale", 0.0f, 0.125f,
       "The quantization scale 0 of the filter of output channel 1 (fscales) "
       "is not a finite positive number."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("main");
    Tensor fs(ElemKind::FloatTy, {3}), bs(ElemKind::FloatTy, {3});
    Tensor fo(ElemKind::Int32ITy, {3}), bo(ElemKind::Int32ITy, {3});
    for (unsigned i = 0; i < 3; ++i) {
      // Only channel 1 gets the scale of the case, and channels 0 and 2 keep ordinary ones. The
      // messages must therefore single out the middle channel, counted from zero.
      fs.getHandle<float>().raw(i) = i == 1 ? c.filterScale : 0.25f;
      bs.getHandle<float>().raw(i) = i == 1 ? c.biasScale : 0.125f;
    }
    fo.zero();
    bo.zero();
    // Filter and bias are all zero because nothing is run here; the test looks only at whether the
    // model loads.
    Constant *filter = M.createConstant(
        M.uniqueType(ElemKind::Int8QTy, {3, 2, 2, 2}, 1.0f, 0), "w");
    filter->getPayloadMutable().zero();
    Constant *bias =
        M.createConstant(M.uniqueType(ElemKind::Int32QTy, {3}, 1.0f, 0), "b");
    bias->getPayloadMutable().zero();
    // The scales are Constants and not placeholders, since their values have to be known when the
    // model is loaded. The tensors are moved into the module and must not be used after this
    // statement.
    auto *conv = F->addNode(new ChannelwiseQuantizedConvolutionNode(
        "cwq", M.uniqueType(ElemKind::Int8QTy, {1, 3, 3, 3}, 2.0f, -1),
        M.createPlaceholder(ElemKind::Int8QTy, {1, 4, 4, 2}, 0.5f, 3, "x",
                            false),
        filter, bias, M.createConstant("fscales", std::move(fs)),
        M.createConstant("foffsets", std::move(fo)),
        M.createConstant("bscales", std::move(bs)),
        M.createConstant("boffsets", std::move(bo)), {2, 2}, {1, 1},
        {0, 0, 0, 0}, 1, {1, 1}, FusedActivation::NONE, {}));
    F->createSave("out", conv);
    auto bytes = writeCustom(*F);
    // Writing has to succeed for the bad scales too. The refusal is expected from the loader, so
    // an error at this point would be the wrong one.
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    auto loaded = loadFromString(*bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(bool(loaded)) << errorText(loaded.takeError());
      continue;
    }
    ASSERT_FALSE(bool(loaded));
    // Takes the error out as a value so that its code and its message can be checked separately.
    auto value = detail::takeErrorValue(loaded.takeError());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getErrorCode(),
              ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
    const std::string &text = value->getMessage();
    // Looks for the text inside the message, which may hold more around it. The next check
    // requires that the whole message has no line break.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

} // namespace
