// The passes that move nodes (sinking, hoisting, raising clips) and the
// passes that remove work decided at compile time: each rewrite, and a
// near miss it leaves alone.
#include "GraphOptimizerTestUtils.h"

#include <functional>

using namespace tarq;
using namespace tarq::graphopt_test;

namespace {

using ID = FunctionPassID;
using K = Kinded::Kind;
using T = GraphOptTest;

// Position i of a shuffle names the source dimension that lands at position i. With toNHWC an
// input of {1, 2, 3, 4} becomes {1, 3, 4, 2}; toNCHW takes that back to {1, 2, 3, 4}, so the two
// are inverses. The expected axes, pads and shapes below are worked out by reading these lists as
// maps from result position to source dimension.
const std::vector<unsigned> toNHWC = {0, 2, 3, 1};
const std::vector<unsigned> toNCHW = {0, 3, 1, 2};

// The batch normalization cases take their four parameter tensors from here. They pass {2}, since
// the channel dimension of their inputs has size 2.
Constant *ones(T &t, llvm::ArrayRef<dim_t> dims, const char *name = "c") {
  return t.constant(dims, [](size_t) { return 1.0f; }, name);
}

/// Concat(Tanh(a), Tanh(b)) along dimension 0 of two [2, 3] inputs.
Node *tanhConcat(T &t) {
  // The inputs get different names so that they are two separate placeholders, and the concat has
  // two distinct Tanh nodes to merge into one.
  auto *a = t.F_->createTanh("ta", t.input({2, 3}, ElemKind::FloatTy, "a"));
  auto *b = t.F_->createTanh("tb", t.input({2, 3}, ElemKind::FloatTy, "b"));
  return t.F_->createConcat("cat", {a, b}, 0);
}

/// One Tanh named after the concat, over the concat of the two inputs.
void checkTanhSunk(T &t) {
  // Two rows share this check, each enabling the rewrite through a different option. The new node
  // is found by a name made from the concat's name and "_tanh", and its shape {4, 3} is the joined
  // shape, 2 + 2 along dimension 0.
  auto *tanh = t.resultAs<TanhNode>();
  ASSERT_TRUE(tanh);
  EXPECT_EQ(tanh->getName(), "cat_tanh");
  EXPECT_EQ(tanh->getResult().dims(), llvm::ArrayRef<dim_t>({4, 3}));
  auto *cat = getAs<ConcatNode>(tanh->getInput());
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->getInputs().size(), 2u);
  EXPECT_TRUE(llvm::isa<Placeholder>(cat->getInputs()[0].getNode()));
  EXPECT_TRUE(llvm::isa<Placeholder>(cat->getInputs()[1].getNode()));
}

// Each row holds a test name, the pass to run, a builder, a flag and a check on the graph
// afterwards. The builder stores the Save to be observed in t.out_, and the checks start from its
// input. The flag is whether the pass is expected to change the graph, which is not the same as
// the node surviving: AddOfZeroSplatStays has true because its operands are swapped. Extra Saves
// in some builders exist to give a node a second reader.
const PassCase movementCases[] = {
    {"ReluSinksBelowTranspose", ID::SinkCode,
     [](T &t) {
       // The Relu starts on the transposed shape {1, 3, 4, 2} and must end on the placeholder's
       // own {1, 2, 3, 4}, with the transpose as the last node.
       auto *tr = t.F_->createTranspose("tr", t.input({1, 2, 3, 4}), toNHWC);
       t.out_ = t.save(t.F_->createRELU("relu", tr));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *relu = getAs<ReluNode>(tr->getInput());
       ASSERT_TRUE(relu);
       EXPECT_TRUE(llvm::isa<Placeholder>(relu->getInput().getNode()));
       EXPECT_EQ(relu->getResult().dims(), llvm::ArrayRef<dim_t>({1, 2, 3, 4}));
     }},
    {"InverseTransposesCancel", ID::SinkCode,
     [](T &t) {
       // Composing the shuffles gives toNHWC[toNCHW[i]] = 0, 1, 2, 3, the identity, so the Save
       // can read the placeholder directly.
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}), toNHWC);
       t.out_ = t.save(t.F_->createTranspose("b", a, toNCHW));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"BatchNormChannelFollowsTheShuffle", ID::SinkCode,
     [](T &t) {
       // The transposed shape is {1, 3, 4, 2}, so the channel of size 2 sits at index 3 here and
       // at index 1 in the input. The parameters of length 2 fit both.
       auto *tr = t.F_->createTranspose("tr", t.input({1, 2, 3, 4}), toNHWC);
       t.out_ = t.save(t.F_->createBatchNormalization(
           "bn", tr->getResult().getType(), tr, ones(t, {2}, "b"),
           ones(t, {2}, "s"), ones(t, {2}, "m"), ones(t, {2}, "v"), 3, 1e-5f,
           0.9f));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *bn = getAs<BatchNormalizationNode>(tr->getInput());
       ASSERT_TRUE(bn);
       // The channel index has to be mapped through the shuffle: toNHWC[3] is 1. Left at 3, it
       // would name the dimension of size 4 and the parameters would no longer fit.
       EXPECT_EQ(bn->getChannelIdx(), 1u);
     }},
    {"PadsArePermuted", ID::SinkCode,
     [](T &t) {
       // The pads are four leading amounts followed by four trailing ones, in the order of the
       // transposed shape {1, 3, 4, 2}. That gives 1+1+0, 3+2+1, 4+3+2 and 2+4+3, which is the {2,
       // 6, 9, 9} of the output type.
       auto *tr = t.F_->createTranspose("tr", t.input({1, 2, 3, 4}), toNHWC);
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {2, 6, 9, 9});
       t.out_ = t.save(t.F_->createPad("pad", tr, ty, 0,
                                       {1, 2, 3, 4, 0, 1, 2, 3}, 0.0f));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *pad = getAs<PadNode>(tr->getInput());
       ASSERT_TRUE(pad);
       // Each pad moves to the source dimension its position came from. For the leading {1, 2, 3,
       // 4}, positions 0 to 3 go to dimensions 0, 2, 3 and 1, giving {1, 4, 2, 3}; the trailing
       // {0, 1, 2, 3} becomes {0, 3, 1, 2} in the same way. The two halves are permuted
       // separately.
       EXPECT_EQ(pad->getPads(),
                 llvm::ArrayRef<int>({1, 4, 2, 3, 0, 3, 1, 2}));
     }},
    {"AddOfEqualTransposesSinks", ID::SinkCode,
     [](T &t) {
       // Both operands go through the same shuffle, so adding first and transposing once gives the
       // same elements.
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}, ElemKind::FloatTy, "x"), toNHWC);
       auto *b = t.F_->createTranspose("b", t.input({1, 2, 3, 4}, ElemKind::FloatTy, "y"), toNHWC);
       t.out_ = t.save(t.F_->createAdd("add", a, b));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       EXPECT_TRUE(getAs<AddNode>(tr->getInput()));
     }},
    {"AddOfDifferentTransposesStays", ID::SinkCode,
     [](T &t) {
       // With every dimension equal to 2, both shuffles yield the same shape and the Add is well
       // formed. The shuffles alone tell the operands apart, so a comparison of result types would
       // not be enough to reject this case.
       auto *a = t.F_->createTranspose("a", t.input({2, 2, 2, 2}, ElemKind::FloatTy, "x"), toNHWC);
       auto *b = t.F_->createTranspose("b", t.input({2, 2, 2, 2}, ElemKind::FloatTy, "y"), toNCHW);
       t.out_ = t.save(t.F_->createAdd("add", a, b));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<AddNode>()); }},
    {"SplatOperandIsTransposedToo", ID::SinkCode,
     [](T &t) {
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}), toNHWC);
       // The splat is built in the transposed shape and stands on the left. After the rewrite it
       // must have the source shape {1, 2, 3, 4}, keep its value and still be the left operand.
       auto *s = t.F_->createSplat("two", a->getResult().getType(), 2.0f);
       t.out_ = t.save(t.F_->createMul("mul", s, a));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *mul = getAs<MulNode>(tr->getInput());
       ASSERT_TRUE(mul);
       auto *s = getAs<SplatNode>(mul->getLHS());
       ASSERT_TRUE(s);
       EXPECT_EQ(s->getValue(), 2.0f);
       EXPECT_EQ(s->getResult().dims(), llvm::ArrayRef<dim_t>({1, 2, 3, 4}));
     }},
    {"ConstantOperandIsTransposedBack", ID::SinkCode,
     [](T &t) {
       auto *a = t.F_->createTranspose("a", t.input({1, 3, 4, 5}), toNHWC);
       // Every element holds its own flat index, so any misplaced element shows up in the check.
       // The shape {1, 4, 5, 3} is that of the transposed input.
       Constant *C = t.constant({1, 4, 5, 3}, [](size_t i) { return float(i); }, "C");
       t.out_ = t.save(t.F_->createSub("sub", a, C));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *sub = getAs<SubNode>(tr->getInput());
       ASSERT_TRUE(sub);
       // The constant has to stay on the right-hand side, as subtraction is not commutative.
       auto *C = getAs<Constant>(sub->getRHS());
       ASSERT_TRUE(C);
       EXPECT_EQ(C->getName(), "C_transposed") << "names are made legal";
       EXPECT_EQ(C->getOutput().dims(), llvm::ArrayRef<dim_t>({1, 3, 4, 5}));
       // Element (0, c, h, w) of the new constant is (0, h, w, c) of C.
       auto H = C->getHandle<float>();
       // Here c = 2, h = 1 and w = 3. In C, with its 5 columns and 3 channels, that element has
       // flat index (1 * 5 + 3) * 3 + 2 = 26.
       EXPECT_EQ(H.at({0, 2, 1, 3}), float((1 * 5 + 3) * 3 + 2));
     }},
    {"PlaceholderOperandStops", ID::SinkCode,
     [](T &t) {
       // The other operand has the transposed shape but is a plain placeholder: its contents are
       // not known at compile time, so the inverse transpose cannot be folded into it as it is for
       // a constant or a splat.
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}), toNHWC);
       t.out_ = t.save(t.F_->createAdd(
           "add", a, t.input({1, 3, 4, 2}, ElemKind::FloatTy, "other")));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<AddNode>()); }},
    {"ConcatOfTransposesJoinsAlongTheSourceDim", ID::SinkCode,
     [](T &t) {
       // The inputs differ in dimension 1 alone, 2 against 5. Transposed, they are {1, 3, 4, 2}
       // and {1, 3, 4, 5}, which can be joined along the last dimension.
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}, ElemKind::FloatTy, "x"), toNHWC);
       auto *b = t.F_->createTranspose("b", t.input({1, 5, 3, 4}, ElemKind::FloatTy, "y"), toNHWC);
       t.out_ = t.save(t.F_->createConcat("cat", {a, b}, 3));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *cat = getAs<ConcatNode>(tr->getInput());
       ASSERT_TRUE(cat);
       // Dimension 3 of the transposed operands is toNHWC[3] = 1 in the sources. Joined there, the
       // shape is {1, 7, 3, 4}, and transposing it gives the {1, 3, 4, 7} of the original concat.
       EXPECT_EQ(cat->getDim(), 1u);
     }},
    {"ReluMovesBelowClip", ID::SinkCode,
     [](T &t) {
       // The lower bound becomes the larger of the Clip's minimum and 0, here max(-1, 0) = 0. For
       // x = -0.5 both orders give 0, and for x = 8 both give 6.
       auto *c = t.F_->createClip("clip", t.input({4}), -1.0f, 6.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 0.0f);
       EXPECT_EQ(c->getMax(), 6.0f);
       EXPECT_TRUE(getAs<ReluNode>(c->getInput()));
     }},
    {"ReluMovesBelowClipAboveZero", ID::SinkCode,
     [](T &t) {
       // A minimum already above zero must be kept. For x = -3 the original gives Relu(2) = 2;
       // after the move the Relu gives 0 and the Clip lifts it to 2 again. Resetting the minimum
       // to 0 would change that result.
       auto *c = t.F_->createClip("clip", t.input({4}), 2.0f, 6.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 2.0f);
       EXPECT_EQ(c->getMax(), 6.0f);
       EXPECT_TRUE(getAs<ReluNode>(c->getInput()));
     }},
    // Relu(Clip(x, -5, -1)) is 0 throughout: there is no Clip of [0, -1].
    {"ReluOverClipBelowZeroStays", ID::SinkCode,
     [](T &t) {
       auto *c = t.F_->createClip("clip", t.input({4}), -5.0f, -1.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReluNode>()); }},
    {"ReluOverClipToMinusZeroStays", ID::SinkCode,
     [](T &t) {
       // Minus zero compares equal to zero, so a plain test for a negative maximum lets this bound
       // through. The row pins down that it is left alone as well.
       auto *c = t.F_->createClip("clip", t.input({4}), -1.0f, -0.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReluNode>()); }},
    // The Clip gives -0 for negative x, Relu(x) gives +0.
    {"ReluOverClipFromMinusZeroStays", ID::SinkCode,
     [](T &t) {
       auto *c = t.F_->createClip("clip", t.input({4}), -0.0f, 6.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReluNode>()); }},
    // The Clip's result lies on a grid of its own, which the Relu rounds
    // from; moved, that rounding is lost.
    {"QuantizedReluOverClipOfAnotherGridStays", ID::SinkCode,
     [](T &t) {
       // An example with these scales: 2.3 lies on the input's 0.1 grid, the Clip stores it as 2
       // on its grid of 1.0, and the Relu returns 2.0. With the Relu first and the Clip writing to
       // the 0.1 grid, the result would be 2.3.
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0);
       auto *c = t.F_->createClip(
           "clip", x, t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 1.0f, 0),
           -1.0f, 6.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c, x->getOutput().getType()));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReluNode>()); }},
    {"QuantizedReluOverClipOnOneGridMoves", ID::SinkCode,
     [](T &t) {
       // Here the input and the Relu's result share scale 0.1 and offset 3, so no rounding step is
       // lost by the move. Zero is stored as 3 in this type, while the Clip's bounds are real
       // values, hence the expected minimum of 0.0.
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 3);
       auto *c = t.F_->createClip("clip", x, -1.0f, 6.0f);
       t.out_ = t.save(t.F_->createRELU("relu", c, x->getOutput().getType()));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 0.0f);
       EXPECT_TRUE(getAs<ReluNode>(c->getInput()));
     }},
    {"PReluWithoutSplatSlopeStays", ID::SinkCode,
     [](T &t) {
       // The slope is a placeholder in the transposed shape, one value per element. Moving the
       // PRelu would require a transpose of the slope too, unlike a splat, which can simply be
       // made in the other shape.
       auto *tr = t.F_->createTranspose("tr", t.input({1, 2, 3, 4}), toNHWC);
       auto *slope = t.input({1, 3, 4, 2}, ElemKind::FloatTy, "slope");
       t.out_ = t.save(t.F_->createPRELU("prelu", tr, slope));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<PReluNode>()); }},
    // The reshape names a layout of one dimension on three; its transposes
    // pass it on, the Save refuses it. Bypassing the identity transpose is
    // undone, and only the Save goes back: the transposes keep reading the
    // reshape, none reads its own result.
    {"IdentityTransposeOverALayoutTheSaveRefusesStays", ID::SinkCode,
     [](T &t) {
       auto *r = t.F_->createReshape("r", t.input({2, 3, 4}), {4, 3, 2}, "N");
       auto *id = t.F_->createTranspose("id", r, {0, 1, 2});
       t.save(t.F_->createTranspose("swap", r, {2, 1, 0}), "other");
       t.out_ = t.save(id);
     },
     false,
     [](T &t) {
       auto *id = t.resultAs<TransposeNode>();
       ASSERT_TRUE(id);
       // The graph has two transposes over the same reshape, so the name is what proves that the
       // Save still reads the identity one.
       EXPECT_EQ(id->getName(), "id");
       auto *r = getAs<ReshapeNode>(id->getInput());
       ASSERT_TRUE(r);
       // The two users are "id" and "swap". A third would mean that the Save, or a leftover node,
       // also reads the reshape.
       EXPECT_EQ(r->getNumUsers(), 2u);
       auto *swap = llvm::dyn_cast<TransposeNode>(
           t.F_->getNodeByName("swap"));
       ASSERT_TRUE(swap);
       EXPECT_EQ(swap->getInput().getNode(), r);
       EXPECT_EQ(findNodeOnCycle(*t.F_), nullptr);
     }},
    // A product of channels by a per-channel scale spread over them moves
    // below the transpose: the small scale is transposed back, the spread
    // made in the channels' own layout.
    {"MulByABroadcastSinksBelowTranspose", ID::SinkCode,
     [](T &t) {
       // The transpose takes {1, 2, 3, 4} to {1, 4, 2, 3}. The scale has one value for each of the
       // 4 channels, and the broadcast spreads it over the 2 by 3 positions to match.
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}), toNCHW);
       auto *b = t.F_->createBroadcast(
           "b", t.input({1, 4, 1, 1}, ElemKind::FloatTy, "s"), {1, 4, 2, 3}, 0);
       t.out_ = t.save(t.F_->createMul("mul", a, b));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       // The shuffle below the product is the one that stood above it, so readers see the same
       // layout as before.
       EXPECT_EQ(tr->getShuffle(), llvm::ArrayRef<unsigned>(toNCHW));
       auto *mul = getAs<MulNode>(tr->getInput());
       ASSERT_TRUE(mul);
       EXPECT_TRUE(llvm::isa<Placeholder>(mul->getLHS().getNode()));
       auto *b = getAs<BroadcastNode>(mul->getRHS());
       ASSERT_TRUE(b);
       EXPECT_EQ(b->getResult().dims(), llvm::ArrayRef<dim_t>({1, 2, 3, 4}));
       auto *small = getAs<TransposeNode>(b->getInput());
       ASSERT_TRUE(small);
       // The scale {1, 4, 1, 1} goes through the inverse shuffle and becomes {1, 1, 1, 4}. Only
       // these 4 elements are transposed; the broadcast to {1, 2, 3, 4} comes after.
       EXPECT_EQ(small->getResult().dims(),
                 llvm::ArrayRef<dim_t>({1, 1, 1, 4}));
     }},
    {"ABroadcastReadTwiceStays", ID::SinkCode,
     [](T &t) {
       auto *a = t.F_->createTranspose("a", t.input({1, 2, 3, 4}), toNCHW);
       auto *b = t.F_->createBroadcast(
           "b", t.input({1, 4, 1, 1}, ElemKind::FloatTy, "s"), {1, 4, 2, 3}, 0);
       // This Save needs the spread in its present layout. Sinking the product would keep this
       // broadcast alive and add a second one, so a single reader is a condition of the rewrite.
       t.save(b, "spread");
       t.out_ = t.save(t.F_->createMul("mul", a, b));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<MulNode>()); }},
    {"SliceRisesAboveSingleUseBatchNorm", ID::SinkCode,
     [](T &t) {
       auto *x = t.input({2, 4, 4, 2});
       auto *bn = t.F_->createBatchNormalization(
           "bn", x->getOutput().getType(), x, ones(t, {2}, "b"),
           ones(t, {2}, "s"), ones(t, {2}, "m"), ones(t, {2}, "v"), 3, 1e-5f,
           0.9f);
       // The slice cuts dimensions 1 and 2 to the range 1 to 3 and takes the channel dimension
       // whole, 0 to 2. The parameters of length 2 therefore still match the smaller input, and
       // each channel is normalized with the same values.
       t.out_ = t.save(t.F_->createSlice("sl", bn, {0, 1, 1, 0}, {2, 3, 3, 2}));
     },
     true,
     [](T &t) {
       auto *bn = t.resultAs<BatchNormalizationNode>();
       ASSERT_TRUE(bn);
       EXPECT_TRUE(getAs<SliceNode>(bn->getInput()));
     }},
    {"QuantizedConcatSinksItsQuantize", ID::SinkConversions,
     [](T &t) {
       // Both Quantize nodes use one type, scale 0.5 and offset 1. That makes it possible to join
       // the float inputs first and quantize the result once.
       TypeRef q = t.mod_.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 1);
       auto *a = t.F_->createQuantize("qa", t.input({2, 3}, ElemKind::FloatTy, "a"), q);
       auto *b = t.F_->createQuantize("qb", t.input({2, 3}, ElemKind::FloatTy, "b"), q);
       t.out_ = t.save(t.F_->createConcat("cat", {a, b}, 0));
     },
     true,
     [](T &t) {
       auto *q = t.resultAs<QuantizeNode>();
       ASSERT_TRUE(q);
       EXPECT_EQ(q->getName(), "cat_quantize");
       EXPECT_TRUE(getAs<ConcatNode>(q->getInput()));
     }},
    {"ConversionsOfDifferentKindsStay", ID::SinkConversions,
     [](T &t) {
       // What the concat reads is a Dequantize on one side and a Relu on the other. The second
       // Dequantize sits behind the Relu, so the inputs are not all conversions and nothing can be
       // merged below the concat.
       TypeRef q = t.mod_.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 1);
       auto *a = t.F_->createQuantize("qa", t.input({2, 3}, ElemKind::FloatTy, "a"), q);
       auto *b = t.F_->createQuantize("qb", t.F_->createDequantize(
           "db", t.qinput({2, 3}, ElemKind::Int8QTy, 0.5f, 1), ElemKind::FloatTy), q);
       auto *d = t.F_->createDequantize("da", a, ElemKind::FloatTy);
       auto *e = t.F_->createDequantize("de", b, ElemKind::FloatTy);
       auto *r = t.F_->createRELU("r", e);
       t.out_ = t.save(t.F_->createConcat("cat", {d, r}, 0));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ConcatNode>()); }},
    {"TanhConcatStaysByDefault", ID::SinkConversions,
     [](T &t) { t.out_ = t.save(tanhConcat(t)); }, false,
     [](T &t) { EXPECT_TRUE(t.resultAs<ConcatNode>()); }},
    {"TanhConcatSinksWhenEnabled", ID::SinkConversions,
     [](T &t) {
       // The option is set in the builder, ahead of the pass, on the context the test object
       // holds. The graph is the same as in the row for the default, so the option alone makes the
       // difference.
       t.cctx_.optimizationOptions.enableTanhConcatSinking = true;
       t.out_ = t.save(tanhConcat(t));
     },
     true, checkTanhSunk},
    {"TanhConcatSinksForThePartitioner", ID::SinkConversions,
     [](T &t) {
       // Either option is enough by itself: enableTanhConcatSinking is not touched here, and the
       // expected graph is the same.
       t.cctx_.optimizationOptions.sinkTanhBelowConcat = true;
       t.out_ = t.save(tanhConcat(t));
     },
     true, checkTanhSunk},
    {"QuantizeOfConcatQuantizesEachInput", ID::SinkConcatBelowQuantize,
     [](T &t) {
       // The parts have 2 and 1 rows, so the concat is {3, 3}. Each new Quantize needs a type of
       // its own input's shape, with the scale and offset of the original.
       auto *c = t.F_->createConcat("cat", {t.input({2, 3}, ElemKind::FloatTy, "a"),
                                            t.input({1, 3}, ElemKind::FloatTy, "b")}, 0);
       t.out_ = t.save(t.F_->createQuantize(
           "q", c, t.mod_.uniqueType(ElemKind::Int8QTy, {3, 3}, 0.5f, 0)));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConcatNode>();
       ASSERT_TRUE(c);
       // The second input is the one examined, as its shape {1, 3} differs from the first. Its
       // Quantize is named after that input, "b" with "_quant" added.
       auto *q = getAs<QuantizeNode>(c->getInputs()[1]);
       ASSERT_TRUE(q);
       EXPECT_EQ(q->getName(), "b_quant");
       EXPECT_EQ(q->getResult().getType()->getScale(), 0.5f);
     }},
    {"SharedConcatKeepsItsQuantize", ID::SinkConcatBelowQuantize,
     [](T &t) {
       auto *c = t.F_->createConcat("cat", {t.input({2, 3}, ElemKind::FloatTy, "a"),
                                            t.input({1, 3}, ElemKind::FloatTy, "b")}, 0);
       // A second reader wants the concat as floats. The float concat would have to remain beside
       // a new quantized one, so the pass leaves the Quantize where it is.
       t.save(c, "other");
       t.out_ = t.save(t.F_->createQuantize(
           "q", c, t.mod_.uniqueType(ElemKind::Int8QTy, {3, 3}, 0.5f, 0)));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<QuantizeNode>()); }},
    {"ReluMovesAboveReshape", ID::SinkReshapes,
     [](T &t) {
       // Relu works on each element by itself and a reshape keeps the order of elements, so the
       // two can be exchanged. The Relu then runs on {2, 6} and the reshape to {3, 4} comes last.
       auto *r = t.F_->createReshape("rs", t.input({2, 6}), {3, 4});
       t.out_ = t.save(t.F_->createRELU("relu", r));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       EXPECT_EQ(getAs<ReluNode>(r->getInput())->getResult().dims(),
                 llvm::ArrayRef<dim_t>({2, 6}));
     }},
    {"TwoInputNodeStaysBelowReshape", ID::SinkReshapes,
     [](T &t) {
       // Both operands are the same reshape, and still the node does not move: the near miss is
       // having two inputs, even when they are equal.
       auto *r = t.F_->createReshape("rs", t.input({2, 6}), {3, 4});
       t.out_ = t.save(t.F_->createAdd("add", r, r));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<AddNode>()); }},
    {"TransposeRisesAboveTile", ID::HoistCode,
     [](T &t) {
       // Three copies along dimension 1 turn {1, 2, 3, 4} into {1, 6, 3, 4}, which the transpose
       // turns into {1, 3, 4, 6}.
       auto *tile = t.F_->createTile("tile", t.input({1, 2, 3, 4}), 3, 1);
       t.out_ = t.save(t.F_->createTranspose("tr", tile, toNHWC));
     },
     true,
     [](T &t) {
       auto *tile = t.resultAs<TileNode>();
       ASSERT_TRUE(tile);
       // Source dimension 1 ends up at position 3 of toNHWC, so the tiling follows it there. The
       // transpose now handles {1, 3, 4, 2}, a third of the elements, and tiling the last
       // dimension three times gives {1, 3, 4, 6} again.
       EXPECT_EQ(tile->getAxis(), 3u);
       EXPECT_TRUE(getAs<TransposeNode>(tile->getInput()));
     }},
    {"TransposeOfReluStays", ID::HoistCode,
     [](T &t) {
       // SinkCode moves a Relu below a transpose, as the first row shows. Hoisting a transpose
       // above a Relu would undo exactly that, and the two passes would work against each other.
       auto *r = t.F_->createRELU("relu", t.input({1, 2, 3, 4}));
       t.out_ = t.save(t.F_->createTranspose("tr", r, toNHWC));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<TransposeNode>()); }},
    {"ClipClimbsShapeChain", ID::RaiseClipsAboveShapeNodes,
     [](T &t) {
       // Two shape nodes stand above the Clip, so it has to climb past both, not just the nearest
       // one. Neither changes a value, only where it is placed.
       auto *r = t.F_->createReshape("rs", t.input({2, 6}), {3, 4});
       auto *tr = t.F_->createTranspose("tr", r, {1, 0});
       t.out_ = t.save(t.F_->createClip("clip", tr, 0.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *tr = t.resultAs<TransposeNode>();
       ASSERT_TRUE(tr);
       auto *r = getAs<ReshapeNode>(tr->getInput());
       ASSERT_TRUE(r);
       EXPECT_TRUE(getAs<ClipNode>(r->getInput()));
     }},
    {"ClipBelowSharedReshapeStays", ID::RaiseClipsAboveShapeNodes,
     [](T &t) {
       auto *r = t.F_->createReshape("rs", t.input({2, 6}), {3, 4});
       // The extra Save reads the unclipped values. Raising the Clip above the reshape would clip
       // them too and change that output.
       t.save(r, "other");
       t.out_ = t.save(t.F_->createClip("clip", r, 0.0f, 6.0f));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ClipNode>()); }},

    // No-ops, splats and constant transposes.
    {"WholeSliceIsBypassed", ID::EliminateNoop,
     [](T &t) {
       // The slice starts at 0 in both dimensions and has the type of its input, so it returns the
       // whole input.
       auto *x = t.input({2, 3});
       t.out_ = t.save(t.F_->createSlice("sl", x, {0, 0}, x->getOutput().getType()));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"SliceDroppingARowStays", ID::EliminateNoop,
     [](T &t) { t.out_ = t.save(t.F_->createSlice("sl", t.input({2, 3}), {0, 0}, {1, 3})); },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<SliceNode>()); }},
    {"UnitMaxPoolIsBypassedForItsResult", ID::EliminateNoop,
     [](T &t) {
       // A 1 by 1 window with stride 1 and no padding makes each maximum the element itself, so
       // the pooled result equals the input.
       auto *p = t.F_->createMaxPool("pool", t.input({1, 2, 2, 1}), {1, 1},
                                     {1, 1}, {0, 0, 0, 0}, ElemKind::Int64ITy, NHWC);
       // The second result is still in use. The pass may redirect readers of the first result, but
       // the node has to stay for the argmax, which is why one MaxPool is counted afterwards.
       t.save(p->getArgmax(), "argmax");
       t.out_ = t.save(p->getResult());
     },
     true,
     [](T &t) {
       EXPECT_TRUE(llvm::isa<Placeholder>(t.result()));
       EXPECT_EQ(t.count(K::MaxPoolNodeKind), 1u);
     }},
    {"SelectOnTrueConstantTakesLHS", ID::EliminateNoop,
     [](T &t) {
       Constant *c = t.mod_.createConstant(ElemKind::BoolTy, {2, 2}, "cond");
       // The condition must be true in every element before the whole Select can be replaced by
       // its left value. Both values are placeholders, so the check tells them apart by name.
       c->getPayloadMutable().getHandle<bool>().clear(true);
       t.out_ = t.save(t.F_->createSelect("sel", c, t.input({2, 2}, ElemKind::FloatTy, "l"),
                                          t.input({2, 2}, ElemKind::FloatTy, "r")));
     },
     true, [](T &t) { EXPECT_EQ(t.result()->getName(), "l"); }},
    {"SelectOnMixedConstantStays", ID::EliminateNoop,
     [](T &t) {
       Constant *c = t.mod_.createConstant(ElemKind::BoolTy, {2}, "cond");
       auto H = c->getPayloadMutable().getHandle<bool>();
       // One element picks each side, so neither operand can stand for the result.
       H.raw(0) = true;
       H.raw(1) = false;
       t.out_ = t.save(t.F_->createSelect("sel", c, t.input({2}, ElemKind::FloatTy, "l"),
                                          t.input({2}, ElemKind::FloatTy, "r")));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<SelectNode>()); }},
    {"ClipOfSplatFolds", ID::OptimizeSplat,
     [](T &t) {
       // The splat's 7 lies above the Clip's maximum of 6, so the folded value is 6 and not a mere
       // copy of the input.
       auto *s = t.F_->createSplat("s", t.mod_.uniqueType(ElemKind::FloatTy, {4}), 7.0f);
       t.out_ = t.save(t.F_->createClip("clip", s, 0.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *s = t.resultAs<SplatNode>();
       ASSERT_TRUE(s);
       EXPECT_EQ(s->getValue(), 6.0f);
       // The new name is the splat's followed directly by the clip's, "s" and "clip", with no
       // separator.
       EXPECT_EQ(s->getName(), "sclip");
     }},
    {"ClipOfPlaceholderStays", ID::OptimizeSplat,
     [](T &t) { t.out_ = t.save(t.F_->createClip("clip", t.input({4}), 0.0f, 6.0f)); },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ClipNode>()); }},
    {"TransposeOfConstantFolds", ID::TransposeConstants,
     [](T &t) {
       Constant *c = t.constant({2, 3}, [](size_t i) { return float(i); });
       t.out_ = t.save(t.F_->createTranspose("tr", c, {1, 0}));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<Constant>();
       ASSERT_TRUE(c);
       auto H = c->getHandle<float>();
       ASSERT_EQ(c->getOutput().dims(), llvm::ArrayRef<dim_t>({3, 2}));
       for (dim_t i = 0; i < 3; i++) {
         for (dim_t j = 0; j < 2; j++) {
           // The source element at (row, column) holds row * 3 + column. Transposed, (i, j) comes
           // from (j, i), so (2, 1) must hold 1 * 3 + 2 = 5.
           EXPECT_EQ(H.at({i, j}), float(j * 3 + i));
         }
       }
     }},
    {"TransposeBehindSharedQuantizeStays", ID::TransposeConstants,
     [](T &t) {
       Constant *c = t.constant({2, 3}, [](size_t i) { return float(i); });
       auto *q = t.F_->createQuantize("q", c, t.mod_.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 0));
       // The transpose could reach the constant through the Quantize, but this Save reads the same
       // Quantize in its original shape {2, 3}, and transposing the constant underneath would
       // change it.
       t.save(q, "other");
       t.out_ = t.save(t.F_->createTranspose("tr", q, {1, 0}));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<TransposeNode>()); }},

    // Arithmetic, transposes and reshapes.
    // x + (-0) is x for every x, -0 included.
    {"AddOfNegativeZeroSplatVanishes", ID::OptimizeArithmeticNodes,
     [](T &t) {
       auto *x = t.input({4});
       auto *z = t.F_->createSplat("z", x->getOutput().getType(), -0.0f);
       t.out_ = t.save(t.F_->createAdd("add", z, x));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    // -0 + 0 is +0: the sum is moved to have the splat on the right, and
    // stays.
    {"AddOfZeroSplatStays", ID::OptimizeArithmeticNodes,
     [](T &t) {
       auto *x = t.input({4});
       auto *z = t.F_->createSplat("z", x->getOutput().getType(), 0.0f);
       t.out_ = t.save(t.F_->createAdd("add", z, x));
     },
     true,
     [](T &t) {
       auto *A = t.resultAs<AddNode>();
       ASSERT_TRUE(A);
       // The flag of this row is true because of the exchange of operands alone. The Add itself
       // has to survive.
       EXPECT_TRUE(llvm::isa<SplatNode>(A->getRHS().getNode()));
     }},
    {"SubFromSplatStays", ID::OptimizeArithmeticNodes,
     [](T &t) {
       auto *x = t.input({4});
       // Moving the splat to the right, as is done for an Add, would turn 2 - x into x - 2. The
       // operands of a Sub have to keep their order.
       auto *s = t.F_->createSplat("s", x->getOutput().getType(), 2.0f);
       t.out_ = t.save(t.F_->createSub("sub", s, x));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<SubNode>()); }},
    {"MulByNaNSplatStays", ID::OptimizeArithmeticNodes,
     [](T &t) {
       auto *x = t.input({4});
       // NaN compares unequal to every number, so it is neither the neutral 1 nor a 0 that could
       // absorb the product. The result is NaN for every x, not x.
       auto *s = t.F_->createSplat("s", x->getOutput().getType(), NAN);
       t.out_ = t.save(t.F_->createMul("mul", x, s));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<MulNode>()); }},
    // 0 / x is NaN for x = 0 or NaN and -0 for negative x.
    {"FloatDivisionOfZeroSplatStays", ID::OptimizeArithmeticNodes,
     [](T &t) {
       auto *x = t.input({4});
       auto *z = t.F_->createSplat("z", x->getOutput().getType(), 0.0f);
       t.out_ = t.save(t.F_->createDiv("div", z, x));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<DivNode>()); }},
    // A quantized 0 / 0 is the real 0 as well.
    {"QuantizedDivisionOfZeroSplatVanishes", ID::OptimizeArithmeticNodes,
     [](T &t) {
       // Integer storage has neither NaN nor a negative zero, which are the reasons the float
       // division stays. The result type differs from the operand's: real 0 is stored as 3 in one
       // and as -1 in the other, so the value to carry over is the real one.
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.5f, 3);
       auto *z = t.F_->createSplat("z", x->getOutput().getType(), 0.0f);
       t.out_ = t.save(t.F_->createDiv(
           "div", t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 0.25f, -1), z, x));
     },
     true,
     [](T &t) {
       auto *z = t.resultAs<SplatNode>();
       ASSERT_TRUE(z);
       EXPECT_EQ(z->getValue(), 0.0f);
     }},
    {"UnitDimTransposeBecomesReshape", ID::OptimizeTransposeIntoReshape,
     [](T &t) { t.out_ = t.save(t.F_->createTranspose("tr", t.input({1, 3, 4}), {1, 0, 2})); },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       // The shuffle {1, 0, 2} on {1, 3, 4} moves only a dimension of size 1. The elements keep
       // their order in memory, and a reshape to {3, 1, 4} describes the same result.
       EXPECT_EQ(r->getResult().dims(), llvm::ArrayRef<dim_t>({3, 1, 4}));
     }},
    {"RealTransposeStays", ID::OptimizeTransposeIntoReshape,
     [](T &t) { t.out_ = t.save(t.F_->createTranspose("tr", t.input({2, 3}), {1, 0})); },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<TransposeNode>()); }},
    {"ReshapeOfReshapeMerges", ID::OptimizeReshape,
     [](T &t) {
       // All three shapes hold 12 elements, so the step through {12} has no effect on the result
       // and the second reshape can read the input itself.
       auto *r = t.F_->createReshape("r1", t.input({2, 6}), {12});
       t.out_ = t.save(t.F_->createReshape("r2", r, {3, 4}));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       EXPECT_TRUE(llvm::isa<Placeholder>(r->getInput().getNode()));
     }},
    {"ReshapeOfConstantBecomesConstant", ID::OptimizeReshape,
     [](T &t) {
       Constant *c = t.constant({2, 3}, [](size_t i) { return float(i); });
       t.out_ = t.save(t.F_->createReshape("r", c, {3, 2}));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<Constant>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getOutput().dims(), llvm::ArrayRef<dim_t>({3, 2}));
       // Reshaping keeps the flat order: (2, 1) in {3, 2} is flat index 2 * 2 + 1 = 5. A
       // transposed constant would have the same shape, but 5 is also its last element, so this
       // line checks that the final value is carried over.
       EXPECT_EQ(c->getHandle<float>().at({2, 1}), 5.0f);
     }},
    {"ReshapeOfSharedSplatStays", ID::OptimizeReshape,
     [](T &t) {
       auto *s = t.F_->createSplat("s", t.mod_.uniqueType(ElemKind::FloatTy, {2, 3}), 1.0f);
       // With another reader, the {2, 3} splat has to stay. Folding the reshape would only add a
       // second splat.
       t.save(s, "other");
       t.out_ = t.save(t.F_->createReshape("r", s, {3, 2}));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReshapeNode>()); }},

    // Resizes, gathers, inserts and slices of constants.
    {"ResizeOfUnitDimsBecomesTiles", ID::OptimizeResize,
     [](T &t) {
       // Dimensions 1 and 2 grow from 1 to 8. Resizing a dimension of size 1 can only repeat its
       // single element, which is what a Tile does.
       t.out_ = t.save(t.F_->createResizeNearest(
           "rs", t.input({1, 1, 1, 3}), t.mod_.uniqueType(ElemKind::FloatTy, {1, 8, 8, 3})));
     },
     true,
     [](T &t) {
       auto *outer = t.resultAs<TileNode>();
       ASSERT_TRUE(outer);
       // One Tile is made for each grown dimension, with the higher axis innermost: {1, 1, 1, 3}
       // becomes {1, 1, 8, 3} and then {1, 8, 8, 3}.
       EXPECT_EQ(outer->getAxis(), 1u);
       auto *inner = getAs<TileNode>(outer->getInput());
       ASSERT_TRUE(inner);
       EXPECT_EQ(inner->getAxis(), 2u);
       EXPECT_EQ(t.count(K::ResizeNearestNodeKind), 0u);
     }},
    {"ResizeWithoutUnitDimsStays", ID::OptimizeResize,
     [](T &t) {
       // Three dimensions change, 2 to 4 and twice 4 to 8, but none of them starts at 1, so no
       // Tile can take over.
       t.out_ = t.save(t.F_->createResizeBilinear(
           "rs", t.input({2, 4, 4, 3}), t.mod_.uniqueType(ElemKind::FloatTy, {4, 8, 8, 3})));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ResizeBilinearNode>()); }},
    {"SingleIndexGatherBecomesSlice", ID::GatherToSlice,
     [](T &t) {
       // The index tensor has one dimension of size 1, so gathering row 2 of {5, 3} gives {1, 3}.
       Constant *idx = t.mod_.createConstant(ElemKind::Int64ITy, {1}, "idx");
       idx->getPayloadMutable().getHandle<int64_t>().raw(0) = 2;
       t.out_ = t.save(t.F_->createGather("g", t.input({5, 3}), idx, 0));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       auto *s = getAs<SliceNode>(r->getInput());
       ASSERT_TRUE(s);
       // The gathered index becomes the start along dimension 0, and dimension 1 is taken from its
       // beginning. The check expects a Reshape on top of the Slice even though both have the
       // shape {1, 3} here.
       EXPECT_EQ(s->getStart(), llvm::ArrayRef<unsigned>({2, 0}));
     }},
    {"OutOfRangeIndexGatherStays", ID::GatherToSlice,
     [](T &t) {
       Constant *idx = t.mod_.createConstant(ElemKind::Int64ITy, {1}, "idx");
       // Dimension 0 has size 5, so 4 is the last valid index and 5 is the first one outside. A
       // slice starting there would leave the input's bounds.
       idx->getPayloadMutable().getHandle<int64_t>().raw(0) = 5;
       t.out_ = t.save(t.F_->createGather("g", t.input({5, 3}), idx, 0));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<GatherNode>()); }},
    {"NegativeIndexGatherStays", ID::GatherToSlice,
     [](T &t) {
       Constant *idx = t.mod_.createConstant(ElemKind::Int32ITy, {1}, "idx");
       // A slice's start is unsigned and cannot hold -1. This row also uses 32-bit indices, so the
       // payload is read through an int32_t handle and not the 64-bit one of the rows above.
       idx->getPayloadMutable().getHandle<int32_t>().raw(0) = -1;
       t.out_ = t.save(t.F_->createGather("g", t.input({5, 3}), idx, 0));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<GatherNode>()); }},
    {"CoveringInsertStartsFromTouch", ID::OptimizeInsert,
     [](T &t) {
       auto *big = t.F_->createSplat("big", t.mod_.uniqueType(ElemKind::FloatTy, {4, 6}), 0.0f);
       // Three copies of the {4, 2} input along axis 1 cover columns 0 to 5, all 6 of them, and
       // all 4 rows. No value of the splat can be seen in the result, so a Touch can take its
       // place.
       t.out_ = t.save(t.F_->createInsertTensor("ins", big, t.input({4, 2}), {0, 0}, 3, 1));
     },
     true,
     [](T &t) {
       auto *ins = t.resultAs<InsertTensorNode>();
       ASSERT_TRUE(ins);
       EXPECT_TRUE(getAs<TouchNode>(ins->getBig()));
     }},
    {"PartialInsertKeepsItsSplat", ID::OptimizeInsert,
     [](T &t) {
       auto *big = t.F_->createSplat("big", t.mod_.uniqueType(ElemKind::FloatTy, {4, 6}), 0.0f);
       // Two copies cover columns 0 to 3. Columns 4 and 5 still show the splat's zeros, so the
       // splat is needed.
       t.out_ = t.save(t.F_->createInsertTensor("ins", big, t.input({4, 2}), {0, 0}, 2, 1));
     },
     false,
     [](T &t) { EXPECT_TRUE(getAs<SplatNode>(t.resultAs<InsertTensorNode>()->getBig())); }},
    {"SliceOfConstantFolds", ID::FoldSlicesIntoConstants,
     [](T &t) {
       Constant *c = t.constant({4, 4}, [](size_t i) { return float(i); }, "K");
       t.out_ = t.save(t.F_->createSlice("sl", c, {1, 2}, {3, 4}));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<Constant>();
       ASSERT_TRUE(c);
       auto H = c->getHandle<float>();
       // Rows 1 and 2 and columns 2 and 3 are kept; the end {3, 4} is exclusive. With 4 columns,
       // the flat indices are 1 * 4 + 2 = 6, then 7, 10 and 11.
       EXPECT_EQ(H.raw(0), 6.0f);
       EXPECT_EQ(H.raw(1), 7.0f);
       EXPECT_EQ(H.raw(2), 10.0f);
       EXPECT_EQ(H.raw(3), 11.0f);
     }},
    {"SliceOfUI8ConstantStays", ID::FoldSlicesIntoConstants,
     [](T &t) {
       // The slice is an ordinary one inside the constant's bounds. What sets this row apart from
       // the one above is the element kind.
       Constant *c = t.mod_.createConstant(ElemKind::UInt8QTy, {4}, 1.0f, 0, "K");
       c->getPayloadMutable().zero();
       t.out_ = t.save(t.F_->createSlice("sl", c, {1}, {3}));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<SliceNode>()); }},
};

TEST_P(PassCaseTest, RewritesOrLeavesAlone) { runCase(); }

// Every row becomes a test of its own, so a new row needs no further registration. Googletest
// requires the generated names to be unique within the suite and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Movement, PassCaseTest,
                         ::testing::ValuesIn(movementCases), passCaseName);

// The pass manager walks the graph for a cycle only after a pass that
// pointed an input anew: every way of pointing one, each of which can close
// a cycle, is counted, and building or erasing nodes is not.
TEST(EdgeChanges, EveryRepointedInputIsCounted) {
  // The two answers are kept apart on purpose: whether a change closes a cycle, which the function
  // returns, and whether it must be counted, which the row states. InputToAnEarlierNode is counted
  // without closing one.
  struct Case {
    const char *name;
    /// Changes the graph of a -> t -> add (add also reads a); true when
    /// the change closes a cycle.
    std::function<bool(Function *, Node *a, TransposeNode *t, AddNode *add)>
        change;
    bool counted;
  } cases[] = {
      {"InputOfANode",
       [](Function *, Node *, TransposeNode *t, AddNode *add) {
         // The add already reads t, so making t read the add closes the loop t, add, t.
         t->setNthInput(0, add->getResult());
         return true;
       },
       true},
      {"UsesOfAValue",
       [](Function *F, Node *a, TransposeNode *, AddNode *add) {
         // Every reader of a, the add's own operand too, reads the add.
         a->getNthResult(0).replaceAllUsesOfWith(add->getResult(), F);
         // Two loops result: the add reads itself through its first operand, and t reads the add,
         // which reads t.
         return true;
       },
       true},
      {"Predicate",
       [](Function *, Node *, TransposeNode *t, AddNode *add) {
         // A predicate is an input of the node like its operands. The add depends on t through
         // data, and t now depends on the add through its predicate.
         t->setPredicate(add->getResult());
         return true;
       },
       true},
      {"InputToAnEarlierNode",
       [](Function *, Node *a, TransposeNode *, AddNode *add) {
         // Both operands of the add are now a, and t is left without a reader. No loop can arise,
         // but the counter records that an input was pointed anew, not what came of it.
         add->setNthInput(1, a->getNthResult(0));
         return false;
       },
       true},
      {"NewNodes",
       [](Function *F, Node *, TransposeNode *t, AddNode *add) {
         // The new nodes read existing ones and nothing existing reads them, so building them
         // cannot close a loop.
         F->createSave("again", F->createAdd("sum", add, t));
         return false;
       },
       false},
      {"ErasedNodes",
       [](Function *F, Node *, TransposeNode *, AddNode *add) {
         // The only user of the add is the Save named "out". It is erased first, because it still
         // reads the add.
         SaveNode *save = llvm::cast<SaveNode>(add->getUsers().front().getUser());
         F->eraseNode(save);
         F->eraseNode(add);
         return false;
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a module of its own, since the changes leave graphs with cycles or missing
    // nodes behind.
    Module M;
    Function *F = M.createFunction("f");
    // The shape is square so that a, t and add all have the type {2, 2} and can stand in for one
    // another when inputs are repointed.
    Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 2}, "x", false);
    auto *a = F->createRELU("a", x);
    auto *t = F->createTranspose("t", a, {1, 0});
    auto *add = F->createAdd("add", a, t);
    F->createSave("out", add);
    // The graph must start without a cycle; otherwise finding one at the end would say nothing
    // about the change.
    ASSERT_EQ(findNodeOnCycle(*F), nullptr);
    // The counter is read after the graph is built, so whatever building may have added is not
    // held against the case.
    const uint64_t before = F->getEdgeChanges();
    const bool closes = c.change(F, a, t, add);
    // Only a difference is asked for, not an amount: UsesOfAValue repoints two inputs in one call,
    // and the others repoint a single one or none.
    EXPECT_EQ(F->getEdgeChanges() != before, c.counted);
    EXPECT_EQ(findNodeOnCycle(*F) != nullptr, closes);
  }
}


} // namespace
