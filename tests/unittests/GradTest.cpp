/*
 * Builds small graphs, runs differentiate on them and compares the resulting function with text or
 * node members spelled out in each test. listing turns nodes into lines of text, and Net::added
 * drops the leading lines that copy the forward nodes, which relies on those copies coming first.
 * nodeOf fetches single nodes to check members the text leaves out, such as a shuffle or a
 * momentum. Without a gradient list, trainable placeholders that receive a gradient get an SGD
 * update saved back into them; with a list, gradients are saved into new placeholders and no
 * update is built. The death tests check graphs that differentiation must refuse.
 */
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/Support/Casting.h"

#include "gtest/gtest.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace tarq;

namespace {

using Dims = std::vector<dim_t>;
using List = std::vector<unsigned>;

/// "float{2, 3}": the element kind and the dimensions of \p T.
std::string typeText(TypeRef T) {
  std::string text = T->getElementName().str() + "{";
  for (size_t i = 0; i < T->dims().size(); ++i) {
    // The separator goes in front of each dimension but the first, so {2, 3} gives "2, 3" and a
    // type without dimensions gives empty braces.
    text += (i ? ", " : "") + std::to_string(T->dims()[i]);
  }
  return text + "}";
}

/// One line per node of \p F from position \p from on:
/// "name = Kind(input, input:1, ...) type-of-result-0".
std::string listing(const Function *F, size_t from = 0) {
  std::string text;
  size_t pos = 0;
  for (const Node &N : F->getNodes()) {
    // The position advances for skipped nodes too: with from = 5 the first line printed is that of
    // the sixth node.
    if (pos++ < from) {
      continue;
    }
    text += N.getName().str() + " = " + N.getKindName() + "(";
    for (unsigned i = 0; i < N.getNumInputs(); ++i) {
      // Result 0 of a node prints as the bare name and a later one with its number, as in
      // "fc_grad:1", so the text shows which result is read.
      text += (i ? ", " : "") + N.getNthInput(i).generateNodeOutputName(true);
    }
    text += ")";
    // A Save has no results, so its line ends at the bracket. For a node with several results only
    // the type of the first is shown: fc_grad prints the type of the input's gradient, not that of
    // the weights.
    if (N.getNumResults()) {
      text += " " + typeText(N.getType(0));
    }
    text += "\n";
  }
  return text;
}

/// The node of \p F named \p name, of class \p NodeTy.
template <class NodeTy> NodeTy *nodeOf(Function *F, llvm::StringRef name) {
  // A missing name records a failure but does not stop the test, and a node of another class
  // yields null without a failure of its own. Tests check the pointer where they go on to read
  // several members.
  Node *N = F->getNodeByName(name);
  EXPECT_NE(N, nullptr) << name.str();
  return N ? llvm::dyn_cast<NodeTy>(N) : nullptr;
}

/// A module with the function "net" to differentiate.
struct Net {
  Module M;
  // Members are initialised in declaration order, so M has to stand before F, which is created in
  // it.
  Function *F = M.createFunction("net");
  TrainingConfig config;

  // trainable decides whether differentiation without a gradient list builds an update for the
  // placeholder; kind is changed for index inputs.
  Placeholder *ph(llvm::StringRef name, Dims dims, bool trainable = false,
                  ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, trainable);
  }
  /// The nodes differentiation added to \p G after the copies of F's nodes.
  std::string added(const Function *G) const {
    // The node count of F gives the number of copies at the front of G. This holds because
    // differentiation leaves F itself unchanged.
    return listing(G, F->getNodes().size());
  }
};

// Net is a base class so that tests can use M, F and ph directly; tests that loop over several
// graphs create a separate Net per round, so names start out unused.
class GradTest : public ::testing::Test, public Net {};

// The whole listing is compared here, not just the added part, so the five copied nodes are
// checked as well. The backward nodes follow from the loss to the weights, each taking forward
// values plus the gradient produced by the node before it.
TEST_F(GradTest, ClassifierGetsGradientNodesAndSGDUpdates) {
  Placeholder *input = ph("input", {2, 4});
  Placeholder *W = ph("W", {4, 3}, true);
  Placeholder *B = ph("B", {3}, true);
  Placeholder *selected = ph("selected", {2, 1}, false, ElemKind::Int64ITy);
  Placeholder *labels = ph("labels", {2, 1}, false, ElemKind::Int64ITy);
  auto *fc = F->createFullyConnected("fc", input, W, B);
  auto *relu = F->createRELU("relu", fc);
  auto *sm = F->createSoftMax("sm", relu, selected);
  auto *ce = F->createCrossEntropyLoss("ce", sm, labels);
  F->createSave("loss", ce);
  ASSERT_TRUE(F->verify());
  // Taken before differentiation and compared at the end, this shows that the forward function is
  // not modified.
  const std::string before = F->toString(true);
  const size_t placeholders = M.getPlaceholders().size();

  // The five values differ from one another, so a member copied into the wrong SGD field would be
  // noticed below.
  config = {0.25f, 0.5f, 0.01f, 0.9f, 2};
  Function *G = differentiate(F, config);

  EXPECT_EQ(G->getName(), "net_grad");
  EXPECT_EQ(listing(G), "fc = FullyConnected(input, W, B) float{2, 3}\n"
                        "relu = Relu(fc) float{2, 3}\n"
                        "sm = SoftMax(relu, selected) float{2, 3}\n"
                        "ce = CrossEntropyLoss(sm, labels) float{1}\n"
                        "loss_save = Save(ce, loss)\n"
                        "loss_save_grad = Splat() float{1}\n"
                        "ce_grad = CrossEntropyLossGrad(sm, labels, ce, "
                        "loss_save_grad) float{2, 3}\n"
                        "sm_grad = SoftMaxGrad(relu, selected, sm, ce_grad) "
                        "float{2, 3}\n"
                        "relu_grad = ReluGrad(fc, relu, sm_grad) float{2, 3}\n"
                        "fc_grad = FullyConnectedGrad(input, W, B, fc, "
                        "relu_grad) float{2, 4}\n"
                        "W__1 = SGD(fc_grad:1, W) float{4, 3}\n"
                        "W_save_grad = Save(W__1, W)\n"
                        "B__1 = SGD(fc_grad:2, B) float{3}\n"
                        "B_save_grad = Save(B__1, B)\n");
  // The names W and B already belong to placeholders, so the SGD nodes get the suffix "__1".
  for (const char *name : {"W__1", "B__1"}) {
    SCOPED_TRACE(name);
    auto *sgd = nodeOf<SGDNode>(G, name);
    ASSERT_NE(sgd, nullptr);
    EXPECT_EQ(sgd->getL1Decay(), 0.25f);
    EXPECT_EQ(sgd->getL2Decay(), 0.5f);
    EXPECT_EQ(sgd->getLearningRate(), 0.01f);
    EXPECT_EQ(sgd->getMomentum(), 0.9f);
    EXPECT_EQ(sgd->getBatchSize(), 2u);
  }
  // The gradient that enters at a Save is a Splat of zeros with the type of the saved value.
  EXPECT_EQ(nodeOf<SplatNode>(G, "loss_save_grad")->getValue(), 0.0f);
  EXPECT_TRUE(G->verify());
  // Updates write the weights back: no placeholder is made.
  EXPECT_EQ(M.getPlaceholders().size(), placeholders);
  EXPECT_EQ(F->toString(true), before);
}

// All inputs get a gradient Save here, including the untrainable x and expected, because a
// gradient list was passed. The Saves stand before the gradient nodes they read, so the order of
// nodes in the function is not an order of computation.
TEST_F(GradTest, RegressionSavesEveryPlaceholderGradientInPostOrder) {
  Placeholder *x = ph("x", {2, 4});
  Placeholder *W = ph("W", {4, 3}, true);
  Placeholder *B = ph("B", {3}, true);
  Placeholder *expected = ph("expected", {2, 3});
  auto *fc = F->createFullyConnected("fc", x, W, B);
  auto *sig = F->createSigmoid("sig", fc);
  auto *reg = F->createRegression("reg", sig, expected);
  // The placeholder written by the Save has a gradient too, the zero Splat, and so appears last in
  // the list.
  Placeholder *out = F->createSave("out", reg)->getPlaceholder();

  PlaceholderGradientList gradients;
  Function *G = differentiate(F, config, "train", &gradients);

  EXPECT_EQ(G->getName(), "train");
  EXPECT_EQ(added(G),
            "_grad_x_save = Save(fc_grad, _grad_x)\n"
            "_grad_W_save = Save(fc_grad:1, _grad_W)\n"
            "_grad_B_save = Save(fc_grad:2, _grad_B)\n"
            "_grad_expected_save = Save(reg_grad:1, _grad_expected)\n"
            "_grad_out_save = Save(out_save_grad, _grad_out)\n"
            "out_save_grad = Splat() float{2, 3}\n"
            "reg_grad = RegressionGrad(sig, expected, reg, out_save_grad) "
            "float{2, 3}\n"
            "sig_grad = SigmoidGrad(fc, sig, reg_grad) float{2, 3}\n"
            "fc_grad = FullyConnectedGrad(x, W, B, fc, sig_grad) "
            "float{2, 4}\n");
  // Trainable or not, each placeholder with a gradient is listed with the
  // placeholder its Save writes.
  const Placeholder *order[] = {x, W, B, expected, out};
  // The sizes must match before the loop, since the iterator moves in step with the expected order
  // and is not checked against the end.
  ASSERT_EQ(gradients.size(), std::size(order));
  auto it = gradients.begin();
  for (const Placeholder *P : order) {
    SCOPED_TRACE(P->getName().str());
    EXPECT_EQ(it->first, P);
    EXPECT_EQ(it->second->getName(), "_grad_" + P->getName().str());
    // Types are compared by pointer, which works because a module holds equal types once.
    EXPECT_EQ(it->second->getType(0), P->getType(0));
    EXPECT_EQ(it->second,
              nodeOf<SaveNode>(G, "_grad_" + P->getName().str() + "_save")
                  ->getPlaceholder());
    ++it;
  }
  EXPECT_TRUE(G->verify());
}

// "net2" starts with the name of the function but is still a given name, so no suffix is added to
// it.
TEST_F(GradTest, EmptyNameAddsGradSuffixAndAGivenNameIsKept) {
  struct Case {
    const char *given, *expected;
  } cases[] = {{"", "net_grad"}, {"trainer", "trainer"}, {"net2", "net2"}};
  F->createSave("out", F->createRELU("relu", ph("a", {2})));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    Function *G = differentiate(F, config, c.given);
    EXPECT_EQ(G->getName(), c.expected);
    EXPECT_EQ(M.getFunction(c.expected), G);
    // Erasing the result returns the module to F alone before the next case.
    M.eraseFunction(G);
  }
}

// Three users of one value give three gradients, which need two Add nodes. The saved gradient must
// read updateGrad__1, the last sum; reading updateGrad would lose the part from r1.
TEST_F(GradTest, ContributionsOfSeveralUsersAreSummedInWalkOrder) {
  Placeholder *a = ph("a", {2, 3});
  F->createSave("o1", F->createRELU("r1", a));
  F->createSave("o2", F->createTanh("r2", a));
  F->createSave("o3", F->createSigmoid("r3", a));
  PlaceholderGradientList gradients;
  Function *G = differentiate(F, config, "", &gradients);

  // The walk runs backwards: r3's gradient first, r2's added to it, then
  // r1's added to that sum.
  EXPECT_EQ(added(G),
            "updateGrad = Add(r3_grad, r2_grad) float{2, 3}\n"
            "updateGrad__1 = Add(updateGrad, r1_grad) float{2, 3}\n"
            "_grad_a_save = Save(updateGrad__1, _grad_a)\n"
            "_grad_o1_save = Save(o1_save_grad, _grad_o1)\n"
            "_grad_o2_save = Save(o2_save_grad, _grad_o2)\n"
            "_grad_o3_save = Save(o3_save_grad, _grad_o3)\n"
            "o3_save_grad = Splat() float{2, 3}\n"
            "r3_grad = SigmoidGrad(a, r3, o3_save_grad) float{2, 3}\n"
            "o2_save_grad = Splat() float{2, 3}\n"
            "r2_grad = TanhGrad(a, r2, o2_save_grad) float{2, 3}\n"
            "o1_save_grad = Splat() float{2, 3}\n"
            "r1_grad = ReluGrad(a, r1, o1_save_grad) float{2, 3}\n");
  EXPECT_TRUE(G->verify());
}

// No node with a gradient rule lies between P and its Save, so the Splat itself is the gradient of
// P. With a list it is saved twice, for P and for the placeholder copy, and there is no SGD node
// although P is trainable.
TEST_F(GradTest, PlaceholderFeedingOnlyASaveGetsTheZeroSplat) {
  Placeholder *P = ph("P", {3}, true);
  F->createSave("copy", P);

  PlaceholderGradientList gradients;
  Function *listed = differentiate(F, config, "listed", &gradients);
  EXPECT_EQ(added(listed), "_grad_P_save = Save(copy_save_grad, _grad_P)\n"
                           "_grad_copy_save = Save(copy_save_grad, _grad_copy)\n"
                           "copy_save_grad = Splat() float{3}\n");
  EXPECT_EQ(gradients.size(), 2u);

  // The same graph without a list: P now gets an update and its gradient is not saved. The name
  // copy_save_grad can appear again because this is a different function.
  Function *updated = differentiate(F, config, "updated");
  EXPECT_EQ(added(updated), "copy_save_grad = Splat() float{3}\n"
                            "P__1 = SGD(copy_save_grad, P) float{3}\n"
                            "P_save_grad = Save(P__1, P)\n");
}

// AddGrad yields a gradient for both operands, but only result 1, the one for weight, is used.
// frozen is not trainable, and unused is trainable but receives no gradient.
TEST_F(GradTest, OnlyTrainablePlaceholdersWithAGradientAreUpdated) {
  Placeholder *frozen = ph("frozen", {2, 3});
  Placeholder *weight = ph("weight", {2, 3}, true);
  Placeholder *unused = ph("unused", {2, 3}, true);
  F->createSave("out", F->createAdd("sum", frozen, weight));
  // Nodes that reach no Save give their inputs no gradient, whether their
  // kind has a rule or not.
  F->createExp("deadExp", F->createTanh("deadTanh", unused));

  Function *G = differentiate(F, config);
  EXPECT_EQ(added(G), "out_save_grad = Splat() float{2, 3}\n"
                      "sum_grad = AddGrad(frozen, weight, sum, out_save_grad) "
                      "float{2, 3}\n"
                      "weight__1 = SGD(sum_grad:1, weight) float{2, 3}\n"
                      "weight_save_grad = Save(weight__1, weight)\n");
  EXPECT_TRUE(G->verify());
}

/// One rule: a forward node over placeholders, saved into "out", and the
/// nodes its differentiation (with a gradient list) adds.
struct RuleCase {
  const char *kind;
  // The callback creates its own placeholders in the given Net. A returned node converts to its
  // result 0, which matters for MaxPool, whose second result stays without a user.
  std::function<NodeValue(Net &)> forward;
  const char *added;
};

TEST_F(GradTest, EveryRuleBuildsItsGradientNodes) {
  const RuleCase cases[] = {
      {"Reshape",
       [](Net &t) {
         // Both shapes hold 12 elements, so the gradient needs only a Reshape back to {2, 6}.
         return t.F->createReshape("r", t.ph("a", {2, 6}), {3, 4}, "*");
       },
       "_grad_a_save = Save(r_grad_reshape, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{3, 4}\n"
       "r_grad_reshape = Reshape(out_save_grad) float{2, 6}\n"},
      {"Slice",
       [](Net &t) {
         // The slice covers rows 1 to 2 and columns 2 to 4, shape {2, 3}. Its gradient is inserted
         // into a zero Splat of shape {4, 5}, since elements outside the slice do not affect the
         // output.
         return t.F->createSlice("s", t.ph("a", {4, 5}), {1, 2}, {3, 5});
       },
       "_grad_a_save = Save(s_grad, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 3}\n"
       "s_expand = Splat() float{4, 5}\n"
       "s_grad = InsertTensor(s_expand, out_save_grad) float{4, 5}\n"},
      {"Tile along axis 0",
       [](Net &t) { return t.F->createTile("t", t.ph("a", {2, 5}), 3, 0); },
       "_grad_a_save = Save(t_grad_bra, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{6, 5}\n"
       "t_grad_reshape = Reshape(out_save_grad) float{3, 2, 5}\n"
       "t_grad_bra = BatchedReduceAdd(t_grad_reshape) float{2, 5}\n"},
      {"Tile along axis 1",
       [](Net &t) { return t.F->createTile("t", t.ph("a", {2, 5}), 3, 1); },
       "_grad_a_save = Save(t_grad_bra, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 15}\n"
       "t_grad_reshape = Reshape(out_save_grad) float{2, 3, 5}\n"
       "t_grad_bra = BatchedReduceAdd(t_grad_reshape) float{2, 5}\n"},
      {"ConvertTo",
       [](Net &t) {
         // The gradient arrives as float16, the type of the output, and is converted back to match
         // the input.
         return t.F->createConvertTo("c", t.ph("a", {2, 3}),
                                     ElemKind::Float16Ty);
       },
       "_grad_a_save = Save(c_grad, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float16{2, 3}\n"
       "c_grad = ConvertTo(out_save_grad) float{2, 3}\n"},
      {"MatMul",
       [](Net &t) {
         // The left gradient multiplies by the transposed right operand, {2, 4} x {4, 3} = {2, 3}.
         // The right one multiplies the transposed left operand by the gradient, {3, 2} x {2, 4} =
         // {3, 4}. Swapping the factors would not fit the shapes.
         return t.F->createMatMul("mm", t.ph("a", {2, 3}), t.ph("b", {3, 4}));
       },
       "mm_grad_lhs_transpose = Transpose(a) float{3, 2}\n"
       "mm_grad_rhs_transpose = Transpose(b) float{4, 3}\n"
       "_grad_a_save = Save(mm_grad_lhs, _grad_a)\n"
       "_grad_b_save = Save(mm_grad_rhs, _grad_b)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 4}\n"
       "mm_grad_lhs = MatMul(out_save_grad, mm_grad_rhs_transpose) "
       "float{2, 3}\n"
       "mm_grad_rhs = MatMul(mm_grad_lhs_transpose, out_save_grad) "
       "float{3, 4}\n"},
      {"BatchMatMul",
       [](Net &t) {
         // Same rule as MatMul, except that the transposes swap the last two dimensions and keep
         // the batch of 5 in front.
         return t.F->createBatchMatMul("bmm", t.ph("a", {5, 2, 3}),
                                       t.ph("b", {5, 3, 4}));
       },
       "bmm_grad_lhs_transpose = Transpose(a) float{5, 3, 2}\n"
       "bmm_grad_rhs_transpose = Transpose(b) float{5, 4, 3}\n"
       "_grad_a_save = Save(bmm_grad_lhs, _grad_a)\n"
       "_grad_b_save = Save(bmm_grad_rhs, _grad_b)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{5, 2, 4}\n"
       "bmm_grad_lhs = BatchMatMul(out_save_grad, bmm_grad_rhs_transpose) "
       "float{5, 2, 3}\n"
       "bmm_grad_rhs = BatchMatMul(bmm_grad_lhs_transpose, out_save_grad) "
       "float{5, 3, 4}\n"},
      {"Concat",
       [](Net &t) {
         // The output has 2 + 3 = 5 rows, and each input gets back the Slice of the gradient with
         // its own shape.
         return t.F->createConcat("cat", {t.ph("a", {2, 4}), t.ph("b", {3, 4})},
                                  0);
       },
       "_grad_a_save = Save(cat_extract, _grad_a)\n"
       "_grad_b_save = Save(cat_extract__1, _grad_b)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{5, 4}\n"
       "cat_extract = Slice(out_save_grad) float{2, 4}\n"
       "cat_extract__1 = Slice(out_save_grad) float{3, 4}\n"},
      {"Transpose",
       [](Net &t) {
         // The forward shuffle turns {2, 3, 4, 5} into {2, 5, 3, 4}; the gradient uses the inverse
         // {0, 2, 3, 1} to return to the input shape.
         return t.F->createTranspose("tr", t.ph("a", {2, 3, 4, 5}),
                                     {0, 3, 1, 2}, "NCHW");
       },
       "_grad_a_save = Save(tr_grad, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 5, 3, 4}\n"
       "tr_grad = Transpose(out_save_grad) float{2, 3, 4, 5}\n"},
      {"Gather of one-dimensional indices",
       [](Net &t) {
         // The four indices become {4, 1}, one row per index holding a single coordinate. The
         // gradient {4, 3} already has one slice per index and is scattered into zeros shaped like
         // data. The indices themselves get no gradient.
         return t.F->createGather("g", t.ph("data", {6, 3}),
                                  t.ph("idx", {4}, false, ElemKind::Int64ITy),
                                  0);
       },
       "g_grad_reshape_indices = Reshape(idx) index64{4, 1}\n"
       "g_splat = Splat() float{6, 3}\n"
       "_grad_data_save = Save(g_scatter_assign, _grad_data)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{4, 3}\n"
       "g_scatter_assign = ScatterData(g_splat, g_grad_reshape_indices, "
       "out_save_grad) float{6, 3}\n"},
      {"Gather of two-dimensional indices",
       [](Net &t) {
         // Indices of shape {2, 2} make the output {2, 2, 3}. It has to be flattened to {4, 3} so
         // that its slices line up with the four reshaped indices.
         return t.F->createGather(
             "g", t.ph("data", {6, 3}),
             t.ph("idx", {2, 2}, false, ElemKind::Int64ITy), 0);
       },
       "g_grad_reshape_indices = Reshape(idx) index64{4, 1}\n"
       "g_grad_reshape_output = Reshape(out_save_grad) float{4, 3}\n"
       "g_splat = Splat() float{6, 3}\n"
       "_grad_data_save = Save(g_scatter_assign, _grad_data)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 2, 3}\n"
       "g_scatter_assign = ScatterData(g_splat, g_grad_reshape_indices, "
       "g_grad_reshape_output) float{6, 3}\n"},
      {"BatchedReduceAdd",
       [](Net &t) {
         // Summing over axis 1 drops a dimension of size 3. The gradient gets it back as size 1,
         // {2, 1, 4}, and is then repeated three times, because each summed element contributed
         // equally.
         return t.F->createBatchedReduceAdd("bra", t.ph("a", {2, 3, 4}), {1});
       },
       "bra_grad_reshape = Reshape(out_save_grad) float{2, 1, 4}\n"
       "_grad_a_save = Save(bra_grad_tile, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 4}\n"
       "bra_grad_tile = Tile(bra_grad_reshape) float{2, 3, 4}\n"},
      {"BatchedPairwiseDotProduct",
       [](Net &t) {
         // One gradient node serves all three inputs, with one result per input in the same order.
         return t.F->createBatchedPairwiseDotProduct(
             "pdp", {t.ph("a", {2, 3}), t.ph("b", {2, 3}), t.ph("c", {2, 3})});
       },
       "_grad_a_save = Save(pdp_grad, _grad_a)\n"
       "_grad_b_save = Save(pdp_grad:1, _grad_b)\n"
       "_grad_c_save = Save(pdp_grad:2, _grad_c)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 3}\n"
       "pdp_grad = BatchedPairwiseDotProductGrad(out_save_grad, a, b, c) "
       "float{2, 3}\n"},
      {"MaxPool",
       [](Net &t) {
         // The gradient node also takes a gradient for the second result of the pool. Nothing
         // reads that result, so a Splat of its index type stands in. This Splat takes the name
         // mp_grad, and the real gradient node becomes mp_grad__1.
         return t.F->createMaxPool("mp", t.ph("a", {1, 4, 4, 2}), 2, 2, 0,
                                   ElemKind::Int64ITy, NHWC);
       },
       "_grad_a_save = Save(mp_grad__1, _grad_a)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{1, 2, 2, 2}\n"
       "mp_grad = Splat() index64{1, 2, 2, 2}\n"
       "mp_grad__1 = MaxPoolGrad(a, mp, out_save_grad, mp:1, mp_grad) "
       "float{1, 4, 4, 2}\n"},
      {"BatchNormalization",
       [](Net &t) {
         Placeholder *x = t.ph("x", {2, 3});
         Placeholder *gamma = t.ph("gamma", {3});
         Placeholder *beta = t.ph("beta", {3});
         // The create call takes beta before gamma, while the gradient node lists gamma first.
         // Besides the gradients, a MeanVarNormalization node computes new statistics, which are
         // saved into the mean and var placeholders themselves.
         return t.F->createBatchNormalization(
             "bn", x->getType(0), x, beta, gamma, t.ph("mean", {3}),
             t.ph("var", {3}), 1, 1e-5f, 0.9f);
       },
       "bn_grad_mean_save = Save(bn_grad, mean)\n"
       "bn_grad_var_save = Save(bn_grad:1, var)\n"
       "_grad_x_save = Save(bn_grad__1, _grad_x)\n"
       "_grad_gamma_save = Save(bn_grad__1:1, _grad_gamma)\n"
       "_grad_beta_save = Save(bn_grad__1:2, _grad_beta)\n"
       "_grad_mean_save = Save(bn_grad__1:3, _grad_mean)\n"
       "_grad_var_save = Save(bn_grad__1:4, _grad_var)\n"
       "_grad_out_save = Save(out_save_grad, _grad_out)\n"
       "out_save_grad = Splat() float{2, 3}\n"
       "bn_grad = MeanVarNormalization(x, mean, var) float{3}\n"
       "bn_grad__1 = BatchNormalizationGrad(x, gamma, beta, mean, var, bn, "
       "out_save_grad) float{2, 3}\n"},
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.kind);
    Net t;
    NodeValue result = c.forward(t);
    t.F->createSave("out", result);
    // Checking the forward graph first separates a badly built case from a wrong gradient rule. A
    // failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(t.F->verify());
    PlaceholderGradientList gradients;
    Function *G = differentiate(t.F, t.config, "", &gradients);
    EXPECT_EQ(t.added(G), c.added);
    EXPECT_TRUE(G->verify());
  }
}

// The inverse puts i at position shuffle[i]: for {2, 0, 1} position 2 gets 0, position 0 gets 1
// and position 1 gets 2, giving {1, 2, 0}. Applied to the output layout "abc", it picks "bca".
TEST_F(GradTest, TransposeGradientInvertsShuffleAndLayout) {
  struct Case {
    Dims dims;
    List shuffle;
    const char *layout;
    List inverse;
    const char *inverseLayout;
  } cases[] = {
      {{2, 3, 4, 5}, {0, 3, 1, 2}, "NCHW", {0, 2, 3, 1}, "NHWC"},
      {{2, 3, 4, 5}, {0, 2, 3, 1}, "NHWC", {0, 3, 1, 2}, "NCHW"},
      {{2, 3, 4}, {2, 0, 1}, "abc", {1, 2, 0}, "bca"},
      // A layout that names no dimension stays as it is.
      {{2, 3, 4}, {2, 0, 1}, "*", {1, 2, 0}, "*"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    Net t;
    Placeholder *a = t.ph("a", c.dims);
    Dims shape;
    for (unsigned s : c.shuffle) {
      // Dimension i of the output is input dimension shuffle[i], so {2, 3, 4} with {2, 0, 1}
      // becomes {4, 2, 3}.
      shape.push_back(c.dims[s]);
    }
    auto *tr = t.F->addNode(new TransposeNode(
        "tr", t.M.uniqueTypeWithNewShape(a->getType(0), shape), a, c.shuffle,
        c.layout));
    t.F->createSave("out", tr);
    Function *G = differentiate(t.F, t.config);
    // The placeholder is not trainable and no list is passed, so nothing reads this gradient, yet
    // the node is still built and can be inspected.
    auto *back = nodeOf<TransposeNode>(G, "tr_grad");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getShuffle().vec(), c.inverse);
    EXPECT_EQ(back->getLayout(), c.inverseLayout);
    EXPECT_EQ(back->getType(0), a->getType(0));
  }
}

// The start along the concatenated dimension is the sum of the sizes before it. Inputs with 2, 3
// and 1 columns start at columns 0, 2 and 5; the other dimension starts at 0.
TEST_F(GradTest, ConcatGradientSlicesStartWhereTheirInputsLie) {
  struct Case {
    unsigned dim;
    std::vector<Dims> inputs;
    std::vector<List> starts;
  } cases[] = {
      {0, {{2, 4}, {3, 4}}, {{0, 0}, {2, 0}}},
      {1, {{4, 2}, {4, 3}, {4, 1}}, {{0, 0}, {0, 2}, {0, 5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dim);
    Net t;
    std::vector<NodeValue> inputs;
    for (const Dims &dims : c.inputs) {
      inputs.push_back(t.ph("in", dims));
    }
    t.F->createSave("out", t.F->createConcat("cat", inputs, c.dim));
    Function *G = differentiate(t.F, t.config);
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string name = "cat_extract";
      if (i) {
        // The first slice keeps the bare name and later ones get "__1", "__2", which ties input i
        // to its slice.
        name += "__" + std::to_string(i);
      }
      SCOPED_TRACE(name);
      auto *slice = nodeOf<SliceNode>(G, name);
      ASSERT_NE(slice, nullptr);
      EXPECT_EQ(slice->getStart().vec(), c.starts[i]);
      EXPECT_EQ(slice->getInput(), nodeOf<SplatNode>(G, "out_save_grad")
                                       ->getResult());
      EXPECT_EQ(slice->getType(0), inputs[i].getType());
    }
    EXPECT_TRUE(G->verify());
  }
}

// Four separate chains in one graph, each ending in its own Save, check members that the text
// listing does not print.
TEST_F(GradTest, RuleMembersFollowTheForwardNode) {
  Placeholder *a = ph("a", {4, 5});
  Placeholder *b = ph("b", {2, 5});
  Placeholder *x = ph("x", {2, 3, 4});
  F->createSave("o1", F->createSlice("s", a, {1, 2}, {3, 5}));
  F->createSave("o2", F->createTile("t", b, 3, 0));
  F->createSave("o3", F->createBatchedReduceAdd("bra", x, {1}));
  F->createSave("o5", F->createBatchNormalization(
                          "bn", x->getType(0), x, ph("beta", {3}),
                          ph("gamma", {3}), ph("mean", {3}), ph("var", {3}), 1,
                          1e-5f, 0.75f));
  Function *G = differentiate(F, config);

  auto *insert = nodeOf<InsertTensorNode>(G, "s_grad");
  ASSERT_NE(insert, nullptr);
  // The insertion begins where the slice began and happens once, so the gradient lands on exactly
  // the elements that were read.
  EXPECT_EQ(insert->getStart().vec(), List({1, 2}));
  EXPECT_EQ(insert->getCount(), 1u);
  EXPECT_EQ(insert->getAxis(), 0u);
  EXPECT_EQ(nodeOf<SplatNode>(G, "s_expand")->getValue(), 0.0f);

  auto *tileSum = nodeOf<BatchedReduceAddNode>(G, "t_grad_bra");
  ASSERT_NE(tileSum, nullptr);
  // The gradient {6, 5} was first reshaped to {3, 2, 5}, which puts the three copies on an axis of
  // their own, here axis 0. Summing over it leaves {2, 5}. For a tile along axis 1 the copies
  // would sit on axis 1 instead.
  EXPECT_EQ(tileSum->getAxis(), 0u);

  auto *tile = nodeOf<TileNode>(G, "bra_grad_tile");
  ASSERT_NE(tile, nullptr);
  // The count is the size of the reduced dimension, 3 in {2, 3, 4}, and the axis is the one that
  // was reduced.
  EXPECT_EQ(tile->getCount(), 3u);
  EXPECT_EQ(tile->getAxis(), 1u);
  EXPECT_EQ(nodeOf<ReshapeNode>(G, "bra_grad_reshape")->getLayout(), "*");

  auto *stats = nodeOf<MeanVarNormalizationNode>(G, "bn_grad");
  ASSERT_NE(stats, nullptr);
  // Channel index and momentum must come from the forward node. Channel 1 of {2, 3, 4} has size 3,
  // matching the statistics of shape {3}.
  EXPECT_EQ(stats->getChannelIdx(), 1u);
  EXPECT_EQ(stats->getMomentum(), 0.75f);
  EXPECT_TRUE(G->verify());
}

TEST_F(GradTest, ReshapeGradientKeepsTheForwardLayout) {
  // Not verified: a Save wants any layout, not "NHW".
  Placeholder *x = ph("x", {2, 3, 4});
  F->createSave("out", F->createReshape("r", x, {4, 6}, "NHW"));
  Function *G = differentiate(F, config);
  auto *back = nodeOf<ReshapeNode>(G, "r_grad_reshape");
  ASSERT_NE(back, nullptr);
  // The target shape is that of the forward input, and its 24 elements match the {4, 6} of the
  // gradient.
  EXPECT_EQ(back->getDims().vec(), List({2, 3, 4}));
  EXPECT_EQ(back->getType(0), x->getType(0));
  EXPECT_EQ(back->getLayout(), "NHW");
}

TEST_F(GradTest, GatherGradientAddsTheSlicesOfRepeatedIndices) {
  Placeholder *data = ph("data", {6, 3}, true);
  Placeholder *idx = ph("idx", {4}, false, ElemKind::Int64ITy);
  F->createSave("out", F->createGather("g", data, idx, 0));
  Function *G = differentiate(F, config);
  auto *scatter = nodeOf<ScatterDataNode>(G, "g_scatter_assign");
  ASSERT_NE(scatter, nullptr);
  // Indices such as {1, 1, 4, 1} pick row 1 three times: its gradient is
  // the sum of three slices, which only a cumulative scatter keeps.
  EXPECT_TRUE(scatter->getCumulative());
  EXPECT_EQ(nodeOf<SplatNode>(G, "g_splat")->getValue(), 0.0f);
  // Since data is trainable, its update must read the scattered gradient, not the smaller gradient
  // of the gathered output.
  EXPECT_EQ(nodeOf<SGDNode>(G, "data__1")->getGradient(),
            scatter->getResult());
}

// The hash is built from the node's name and the result number. Result 0 shifts to zero and leaves
// the name hash as it is, while result 1 flips bit 8, that is 256.
TEST_F(GradTest, HashOfAResultIsTheNameHashXorTheShiftedResultNumber) {
  auto *mp = F->createMaxPool("pool", ph("a", {1, 4, 4, 2}), 2, 2, 0,
                              ElemKind::Int64ITy, NHWC);
  std::hash<NodeValue> hash;
  const size_t nameHash = std::hash<std::string_view>()("pool");
  EXPECT_EQ(hash(mp->getNthResult(0)), nameHash);
  EXPECT_EQ(hash(mp->getNthResult(1)), nameHash ^ (size_t(1) << 8));
  // The name part cancels out, which shows that the two hashes differ in nothing but the result
  // number.
  EXPECT_EQ(hash(mp->getNthResult(0)) ^ hash(mp->getNthResult(1)),
            size_t(1) << 8);
  // The standard library guarantees equal hashes for equal text in both string types, so either
  // can be used to compute the name hash.
  EXPECT_EQ(std::hash<std::string_view>()("pool"),
            std::hash<std::string>()("pool"));
}

// a feeds both r and t but must appear once, before either of them. The placeholder written by the
// Save counts as one of its inputs and so comes just before it.
TEST_F(GradTest, PostOrderListsEveryNodeOnceAfterItsInputs) {
  Placeholder *a = ph("a", {2});
  auto *r = F->createRELU("r", a);
  auto *t = F->createTanh("t", a);
  auto *sum = F->createAdd("sum", r, t);
  auto *save = F->createSave("out", sum);
  PostOrderVisitor visitor;
  for (Node &N : F->getNodes()) {
    // One visitor is shared by all these visits, so a node reached earlier as an input is not
    // listed again when the loop comes to it.
    N.visit(nullptr, &visitor);
  }
  std::vector<Node *> expected = {a, r, t, sum, save->getPlaceholder(), save};
  EXPECT_EQ(visitor.getPostOrder().vec(), expected);
}

// Here the Exp lies between a Save and a trainable placeholder, so its gradient is needed and the
// missing rule must stop the program.
TEST(GradDeathTest, NodeWithoutARuleThatNeedsAGradientStops) {
  Module M;
  Function *F = M.createFunction("net");
  Placeholder *a = M.createPlaceholder(ElemKind::FloatTy, {2}, "a", true);
  F->createSave("out", F->createExp("e", a));
  TrainingConfig config;
  EXPECT_DEATH(differentiate(F, config),
               "node 'e' of kind Exp has no gradient rule");
}

TEST(GradDeathTest, BatchNormalizationStatisticsMustBePlaceholders) {
  Module M;
  Function *F = M.createFunction("net");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  Placeholder *s = M.createPlaceholder(ElemKind::FloatTy, {3}, "s", false);
  Constant *mean = M.createConstant(ElemKind::FloatTy, {3}, "mean");
  // Mean is a Constant while Var is a Placeholder, so a single unsuitable statistic is enough to
  // stop. New statistics are saved into these two operands, and a Save writes to a Placeholder.
  F->createSave("out", F->createBatchNormalization("bn", x->getType(0), x, s,
                                                   s, mean, s, 1, 1e-5f, 0.9f));
  TrainingConfig config;
  EXPECT_DEATH(differentiate(F, config),
               "BatchNormalization 'bn' needs Placeholders for Mean and Var");
}

TEST(GradDeathTest, GatherWithBatchDimensionsStops) {
  Module M;
  Function *F = M.createFunction("net");
  Placeholder *data =
      M.createPlaceholder(ElemKind::FloatTy, {2, 5, 3}, "data", true);
  Placeholder *idx =
      M.createPlaceholder(ElemKind::Int64ITy, {2, 4}, "idx", false);
  // The last argument sets one batch dimension: the two rows of idx each pick from the matching
  // row of data. The gather tests above pass 0 there.
  F->createSave("out", F->createGather("g", data, idx, 1));
  TrainingConfig config;
  EXPECT_DEATH(differentiate(F, config),
               "Gather 'g' with batch dimensions has no gradient rule");
}

} // namespace
