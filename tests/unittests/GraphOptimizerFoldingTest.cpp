// The passes that fold neighbours into convolutions, normalizations,
// activations, matrix products and concatenations: each rewrite, and a near
// miss it leaves alone. Folded weights are checked against the arithmetic
// written out in the test.
#include "GraphOptimizerTestUtils.h"

#include "tarq/Backend/Backend.h"

#include <cmath>

using namespace tarq;
using namespace tarq::graphopt_test;

namespace {

using ID = FunctionPassID;
using K = Kinded::Kind;
using T = GraphOptTest;

// The value is captured by copy, and the name matters: several cases look a constant up again with
// getConstantByName to see whether a pass wrote to it.
Constant *filled(T &t, llvm::ArrayRef<dim_t> dims, float v, const char *name) {
  return t.constant(dims, [v](size_t) { return v; }, name);
}

// The input is NHWC, so its channel count is dimension 3 and the filter has the shape {outC, 1, 1,
// inC}. The taps run through -2, -1, 0, 1, 2; with two channels each way they are -2, -1, 0, 1, so
// one tap is zero, which the cases with zero and infinite factors rely on.
ConvolutionNode *conv1x1(T &t, NodeValue in, dim_t outC, const char *name = "conv") {
  const dim_t inC = in.dims()[3];
  TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy,
                                 {in.dims()[0], in.dims()[1], in.dims()[2], outC});
  return t.F_->createConv(name, in,
                          t.constant({outC, 1, 1, inC}, [](size_t i) { return float(i % 5) - 2; }, "filter"),
                          filled(t, {outC}, 0.5f, "bias"), ty, {1, 1}, {1, 1},
                          {0, 0, 0, 0}, 1, {1, 1}, NHWC);
}

// Each entry gives a name, the pass, a function that builds the graph, whether the pass should
// report a change, and a check of the graph afterwards, or nullptr where the report alone is
// enough. The build function stores the save of interest in out_, from which result() and
// resultAs() start. The names become test names, so they must be unique and hold only letters,
// digits and underscores.
const PassCase foldingCases[] = {
    // Convolution rewrites.
    {"WholeInputKernelGetsUnitStrides", ID::OptimizeSmallConv,
     [](T &t) {
       // A 3x3 kernel on a 3x3 input without pads has one position, so the stride of 2 is never
       // taken and 1 gives the same output.
       auto *in = t.input({1, 3, 3, 2});
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 1, 1, 4});
       t.out_ = t.save(t.F_->createConv("conv", in, filled(t, {4, 3, 3, 2}, 1, "f"),
                                        filled(t, {4}, 0, "b"), ty, {3, 3}, {2, 2},
                                        {0, 0, 0, 0}, 1, {1, 1}, NHWC));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getStrides(), llvm::ArrayRef<unsigned>({1, 1}));
     }},
    {"PaddedConstantFilterIsCut", ID::OptimizeSmallConv,
     [](T &t) {
       // With a pad of 1 the 3x3 input becomes 5x5, the size of the kernel, so there is one
       // position and the outer ring of taps meets only padding zeros. The pass may cut that ring:
       // the slice starts at row 1 and column 1 of the filter, the kernel shrinks to 3x3 and the
       // pads drop to 0.
       auto *in = t.input({1, 3, 3, 2});
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 1, 1, 4});
       t.out_ = t.save(t.F_->createConv("conv", in, filled(t, {4, 5, 5, 2}, 1, "f"),
                                        filled(t, {4}, 0, "b"), ty, {5, 5}, {1, 1},
                                        {1, 1, 1, 1}, 1, {1, 1}, NHWC));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getKernels(), llvm::ArrayRef<unsigned>({3, 3}));
       EXPECT_EQ(c->getPads(), llvm::ArrayRef<unsigned>({0, 0, 0, 0}));
       auto *s = getAs<SliceNode>(c->getFilter());
       ASSERT_TRUE(s);
       EXPECT_EQ(s->getStart(), llvm::ArrayRef<unsigned>({0, 1, 1, 0}));
     }},
    // The convolution made anew would drop the fused clip.
    {"ConvWithAFusedClipStays", ID::OptimizeSmallConv,
     [](T &t) {
       auto *in = t.input({1, 3, 3, 2});
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 1, 1, 4});
       auto *conv = t.F_->createConv("conv", in, filled(t, {4, 3, 3, 2}, 1, "f"),
                                     filled(t, {4}, 0, "b"), ty, {3, 3}, {2, 2},
                                     {0, 0, 0, 0}, 1, {1, 1}, NHWC);
       conv->setFusedActivation(FusedActivation::CLIP);
       conv->setFusedActivationArgs({0.0f, 6.0f});
       t.out_ = t.save(conv);
     },
     false,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getFusedActivation(), FusedActivation::CLIP);
       EXPECT_EQ(c->getStrides(), llvm::ArrayRef<unsigned>({2, 2}));
     }},
    {"TallOutputConvStays", ID::OptimizeSmallConv,
     [](T &t) {
       // The 2x3 kernel fits a 3x3 input at 3 - 2 + 1 = 2 rows, so the output is not 1x1 and the
       // vertical stride really matters.
       auto *in = t.input({1, 3, 3, 2});
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 2, 1, 4});
       t.out_ = t.save(t.F_->createConv("conv", in, filled(t, {4, 2, 3, 2}, 1, "f"),
                                        filled(t, {4}, 0, "b"), ty, {2, 3}, {1, 1},
                                        {0, 0, 0, 0}, 1, {1, 1}, NHWC));
     },
     false, nullptr},
    {"FullyConnectedBecomesConvolution", ID::ConvertFullyConnectedToConvolution,
     [](T &t) {
       // Each of the 2 rows becomes a 1x1 image of 3 channels. The weights are stored as {inputs,
       // outputs} = {3, 4} and the filter as {outputs, 1, 1, inputs} = {4, 1, 1, 3}, so they must
       // be transposed, not just reshaped. The final Reshape restores the shape {2, 4} that the
       // users expect.
       t.out_ = t.save(t.F_->createFullyConnected("fc", t.input({2, 3}),
                                                  filled(t, {3, 4}, 1, "w"),
                                                  filled(t, {4}, 0, "b")));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       auto *c = getAs<ConvolutionNode>(r->getInput());
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getFilter().dims(), llvm::ArrayRef<dim_t>({4, 1, 1, 3}));
       EXPECT_EQ(c->getResult().dims(), llvm::ArrayRef<dim_t>({2, 1, 1, 4}));
     }},
    {"ZeroPadMergesIntoConvolution", ID::MergePadIntoConvolution,
     [](T &t) {
       auto *in = t.input({1, 4, 4, 2});
       // The pads list the four leading dimensions first, then the four trailing ones: height 4 +
       // 1 + 4 = 9, width 4 + 2 + 5 = 11. The convolution orders its own as top, left, bottom,
       // right, so adding its 1 to each side gives {1 + 1, 2 + 1, 4 + 1, 5 + 1} = {2, 3, 5, 6}.
       auto *pad = t.F_->createPad("pad", in, t.mod_.uniqueType(ElemKind::FloatTy, {1, 9, 11, 2}),
                                   0, {0, 1, 2, 0, 0, 4, 5, 0}, 0.0f);
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 11, 13, 3});
       t.out_ = t.save(t.F_->createConv("conv", pad, filled(t, {3, 1, 1, 2}, 1, "f"),
                                        filled(t, {3}, 0, "b"), ty, {1, 1}, {1, 1},
                                        {1, 1, 1, 1}, 1, {1, 1}, NHWC));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getPads(), llvm::ArrayRef<unsigned>({2, 3, 5, 6}));
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInput().getNode()));
     }},
    // A crop removes input rows: a smaller pad of the convolution would
    // read them. Cropping one row before a pad of one is no pad of zero.
    {"CroppingPadStaysBeforeConvolution", ID::MergePadIntoConvolution,
     [](T &t) {
       auto *in = t.input({1, 4, 4, 2});
       // The negative entry cuts the first row (4 - 1 = 3) while the width grows by one on the
       // left (4 + 1 = 5). Simple addition would give a top pad of -1 + 1 = 0, which looks valid
       // but lets the kernel read the row that was cut off and loses the row of zeros above.
       auto *pad = t.F_->createPad("pad", in, t.mod_.uniqueType(ElemKind::FloatTy, {1, 3, 5, 2}),
                                   0, {0, -1, 1, 0, 0, 0, 0, 0}, 0.0f);
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 3, 5, 3});
       t.out_ = t.save(t.F_->createConv("conv", pad, filled(t, {3, 3, 3, 2}, 1, "f"),
                                        filled(t, {3}, 0, "b"), ty, {3, 3}, {1, 1},
                                        {1, 1, 1, 1}, 1, {1, 1}, NHWC));
     },
     false,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getPads(), llvm::ArrayRef<unsigned>({1, 1, 1, 1}));
       EXPECT_TRUE(getAs<PadNode>(c->getInput()));
     }},
    {"CroppingPadStaysBeforePool", ID::MergePadIntoPooling,
     [](T &t) {
       // Here the last column is cut, 4 - 1 = 3, so the negative number is among the trailing
       // pads. The check for crops has to look at both halves of the list.
       auto *pad = t.F_->createPad("pad", t.input({1, 4, 4, 2}),
                                   t.mod_.uniqueType(ElemKind::FloatTy, {1, 4, 3, 2}),
                                   0, {0, 0, 0, 0, 0, 0, -1, 0}, 0.0f);
       t.out_ = t.save(t.F_->createAvgPool("pool", pad, {3, 3}, {1, 1}, {1, 1, 1, 1}, NHWC, true));
     },
     false, [](T &t) { EXPECT_TRUE(getAs<PadNode>(t.resultAs<AvgPoolNode>()->getInput())); }},
    {"NonZeroPadStaysBeforePool", ID::MergePadIntoPooling,
     [](T &t) {
       auto *in = t.input({1, 4, 4, 2});
       // The border holds 0.5, whereas a pool's own padding adds nothing to the sum, so the
       // averages at the edges would change.
       auto *pad = t.F_->createPad("pad", in, t.mod_.uniqueType(ElemKind::FloatTy, {1, 6, 6, 2}),
                                   0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.5f);
       t.out_ = t.save(t.F_->createAvgPool("pool", pad, {2, 2}, {2, 2}, {0, 0, 0, 0}, NHWC, true));
     },
     false, [](T &t) { EXPECT_TRUE(getAs<PadNode>(t.resultAs<AvgPoolNode>()->getInput())); }},
    // A zero Pad folds into a pool only where the pool's own pads give the
    // same numbers: an average that counts them, a maximum of values that
    // are never negative.
    {"ZeroPadMergesIntoAvgPoolThatCountsPads", ID::MergePadIntoPooling,
     [](T &t) {
       // The pool's last argument makes it count padded positions. A 3x3 window then divides by 9
       // whether the zeros come from the Pad node or from the pool's own pads, so the merge keeps
       // each average.
       auto *pad = t.F_->createPad("pad", t.input({1, 4, 4, 2}),
                                   t.mod_.uniqueType(ElemKind::FloatTy, {1, 6, 6, 2}),
                                   0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f);
       t.out_ = t.save(t.F_->createAvgPool("pool", pad, {3, 3}, {1, 1}, {0, 0, 0, 0}, NHWC, true));
     },
     true,
     [](T &t) {
       auto *pool = t.resultAs<AvgPoolNode>();
       ASSERT_TRUE(pool);
       EXPECT_EQ(pool->getPads(), llvm::ArrayRef<unsigned>({1, 1, 1, 1}));
       EXPECT_TRUE(llvm::isa<Placeholder>(pool->getInput().getNode()));
     }},
    {"ZeroPadStaysBeforeAvgPoolThatExcludesPads", ID::MergePadIntoPooling,
     [](T &t) {
       // Without counted pads the divisor would change. The corner window covers 2x2 real values:
       // behind the Pad node their sum is divided by 9, but with the pads moved into the pool it
       // would be divided by 4.
       auto *pad = t.F_->createPad("pad", t.input({1, 4, 4, 2}),
                                   t.mod_.uniqueType(ElemKind::FloatTy, {1, 6, 6, 2}),
                                   0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f);
       t.out_ = t.save(t.F_->createAvgPool("pool", pad, {3, 3}, {1, 1}, {0, 0, 0, 0}, NHWC, false));
     },
     false, [](T &t) { EXPECT_TRUE(getAs<PadNode>(t.resultAs<AvgPoolNode>()->getInput())); }},
    {"ZeroPadMergesIntoMaxPoolBehindRelu", ID::MergePadIntoPooling,
     [](T &t) {
       // A ReLU result is never below 0, so a zero from the border can tie with the largest value
       // of a window but not exceed it. Leaving the border out of the maximum therefore gives the
       // same value.
       auto *relu = t.F_->createRELU("relu", t.input({1, 4, 4, 2}));
       auto *pad = t.F_->createPad("pad", relu,
                                   t.mod_.uniqueType(ElemKind::FloatTy, {1, 6, 6, 2}),
                                   0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f);
       t.out_ = t.save(t.F_->createMaxPool("pool", pad, {3, 3}, {1, 1}, {0, 0, 0, 0},
                                           ElemKind::Int64ITy, NHWC)->getResult());
     },
     true,
     [](T &t) {
       auto *pool = t.resultAs<MaxPoolNode>();
       ASSERT_TRUE(pool);
       EXPECT_EQ(pool->getPads(), llvm::ArrayRef<unsigned>({1, 1, 1, 1}));
       EXPECT_TRUE(getAs<ReluNode>(pool->getInput()));
     }},
    {"ZeroPadStaysBeforeMaxPoolOfSignedValues", ID::MergePadIntoPooling,
     [](T &t) {
       // The input may be negative. A corner window holding only values such as -3 has the maximum
       // 0 with the Pad node, but -3 once the pool ignores its own padding.
       auto *pad = t.F_->createPad("pad", t.input({1, 4, 4, 2}),
                                   t.mod_.uniqueType(ElemKind::FloatTy, {1, 6, 6, 2}),
                                   0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f);
       t.out_ = t.save(t.F_->createMaxPool("pool", pad, {3, 3}, {1, 1}, {0, 0, 0, 0},
                                           ElemKind::Int64ITy, NHWC)->getResult());
     },
     false, [](T &t) { EXPECT_TRUE(getAs<PadNode>(t.resultAs<MaxPoolNode>()->getInput())); }},
    {"ChannelConstantFoldsIntoTransposedConvBias", ID::ConvTransposeBiasAddFold,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 3});
       auto *ct = t.F_->createConvTranspose(
           "ct", in, filled(t, {2, 1, 1, 3}, 1, "f"), filled(t, {2}, 0.5f, "b"),
           t.mod_.uniqueType(ElemKind::FloatTy, {1, 2, 2, 2}), {1, 1}, {1, 1},
           {0, 0, 0, 0}, 1, {1, 1});
       // The values alternate 1, 2 along the last dimension, so each channel sees a single number
       // at all positions. Only such a constant can move into the bias, which has one value per
       // channel.
       Constant *c = t.constant({1, 2, 2, 2}, [](size_t i) { return float(i % 2 + 1); }, "add");
       t.out_ = t.save(t.F_->createAdd("sum", ct, c));
     },
     true,
     [](T &t) {
       auto *ct = t.resultAs<ConvTransposeNode>();
       ASSERT_TRUE(ct);
       // The pass leaves the new bias as an Add of the old bias and the two channel values, so the
       // check reads the right operand and not a computed sum.
       auto *add = getAs<AddNode>(ct->getBias());
       ASSERT_TRUE(add);
       auto H = getAs<Constant>(add->getRHS())->getHandle<float>();
       EXPECT_EQ(H.raw(0), 1.0f);
       EXPECT_EQ(H.raw(1), 2.0f);
     }},
    // A second reader of the convolution would see the constant added too.
    {"TransposedConvReadElsewhereKeepsItsBias", ID::ConvTransposeBiasAddFold,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 3});
       auto *ct = t.F_->createConvTranspose(
           "ct", in, filled(t, {2, 1, 1, 3}, 1, "f"), filled(t, {2}, 0.5f, "b"),
           t.mod_.uniqueType(ElemKind::FloatTy, {1, 2, 2, 2}), {1, 1}, {1, 1},
           {0, 0, 0, 0}, 1, {1, 1});
       t.save(ct, "y1");
       Constant *c = t.constant({1, 2, 2, 2}, [](size_t i) { return float(i % 2 + 1); }, "add");
       t.out_ = t.save(t.F_->createAdd("sum", ct, c));
     },
     false,
     [](T &t) {
       auto *add = t.resultAs<AddNode>();
       ASSERT_TRUE(add);
       auto *ct = getAs<ConvTransposeNode>(add->getLHS());
       ASSERT_TRUE(ct);
       EXPECT_EQ(ct->getBias().getNode(), t.mod_.getConstantByName("b"));
     }},

    // Batch normalization and arithmetic chains.
    {"BatchNormFoldsIntoConvolutionWeights", ID::OptimizeBatchNorm,
     [](T &t) {
       // The normalization takes beta, scale, mean and variance in that order, then the channel
       // index 3, epsilon and momentum. Variance and epsilon add up to 4, whose root is exact, so
       // the folded weights can be compared without a tolerance.
       auto *in = t.input({1, 2, 2, 1});
       auto *conv = t.F_->createConv("conv", in, filled(t, {1, 1, 1, 1}, 2, "f"),
                                     filled(t, {1}, 1, "b"),
                                     t.mod_.uniqueType(ElemKind::FloatTy, {1, 2, 2, 1}),
                                     {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
       t.out_ = t.save(t.F_->createBatchNormalization(
           "bn", conv->getResult().getType(), conv, filled(t, {1}, 4, "beta"),
           filled(t, {1}, 3, "scale"), filled(t, {1}, 0.5f, "mean"),
           filled(t, {1}, 3, "var"), 3, 1.0f, 0.9f));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConvolutionNode>();
       ASSERT_TRUE(c);
       // a = 3 / sqrt(3 + 1) = 1.5: filter 2 * a, bias 1 * a + (4 - 0.5 * a).
       EXPECT_EQ(getAs<Constant>(c->getFilter())->getHandle<float>().raw(0), 3.0f);
       // The scaled bias is 1 * 1.5 = 1.5 and the shift is 4 - 0.75 = 3.25, together 4.75.
       EXPECT_EQ(getAs<Constant>(c->getBias())->getHandle<float>().raw(0), 4.75f);
     }},
    {"SharedFilterIsCopiedBeforeTheFold", ID::OptimizeBatchNorm,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 1});
       // Both convolutions read the same filter constant, and only the first is followed by a
       // normalization. Scaling the constant in place would change the second convolution too, so
       // the pass has to give the first one a copy: f must still hold 2 afterwards and the folded
       // convolution must read another constant.
       Constant *f = filled(t, {1, 1, 1, 1}, 2, "f");
       TypeRef ty = t.mod_.uniqueType(ElemKind::FloatTy, {1, 2, 2, 1});
       auto *conv = t.F_->createConv("conv", in, f, filled(t, {1}, 1, "b"), ty,
                                     {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
       t.save(t.F_->createConv("other", in, f, filled(t, {1}, 1, "b2"), ty, {1, 1},
                               {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC), "o2");
       t.out_ = t.save(t.F_->createBatchNormalization(
           "bn", ty, conv, filled(t, {1}, 4, "beta"), filled(t, {1}, 3, "scale"),
           filled(t, {1}, 0.5f, "mean"), filled(t, {1}, 3, "var"), 3, 1.0f, 0.9f));
     },
     true,
     [](T &t) {
       Constant *f = t.mod_.getConstantByName("f");
       ASSERT_TRUE(f);
       EXPECT_EQ(f->getHandle<float>().raw(0), 2.0f) << "the other user's view";
       auto *c = t.resultAs<ConvolutionNode>();
       EXPECT_NE(c->getFilter().getNode(), f);
     }},
    {"RedundantBatchNormIsBypassed", ID::OptimizeBatchNorm,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 2});
       // The normalization is the identity: its factor is 1 / sqrt(0.75 + 0.25) * 1 = 1 and its
       // shift is 0.5 - 0.5 * 1 = 0. Its users can read the input directly.
       t.out_ = t.save(t.F_->createBatchNormalization(
           "bn", in->getOutput().getType(), in, filled(t, {2}, 0.5f, "beta"),
           filled(t, {2}, 1, "scale"), filled(t, {2}, 0.5f, "mean"),
           filled(t, {2}, 0.75f, "var"), 3, 0.25f, 0.9f));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"BatchNormOverSharedConvolutionStays", ID::OptimizeBatchNorm,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       // This second reader needs the value from before the normalization, so the weights must not
       // absorb the factor.
       t.save(conv, "other");
       t.out_ = t.save(t.F_->createBatchNormalization(
           "bn", conv->getResult().getType(), conv, filled(t, {2}, 4, "beta"),
           filled(t, {2}, 3, "scale"), filled(t, {2}, 0.5f, "mean"),
           filled(t, {2}, 3, "var"), 3, 1.0f, 0.9f));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<BatchNormalizationNode>()); }},
    {"ChannelChainUnderConvBecomesBatchNorm", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       // Index i % 2 is the channel, so channel 0 is multiplied by 2 and channel 1 by 3, and both
       // then gain 1. The chain becomes scale {2, 3} and bias {1, 1}. Epsilon has to be 0, since
       // anything added to the variance would alter the factor.
       Constant *m = t.constant({1, 2, 2, 2}, [](size_t i) { return i % 2 ? 3.0f : 2.0f; }, "m");
       auto *mul = t.F_->createMul("mul", conv, m);
       t.out_ = t.save(t.F_->createAdd("add", mul, filled(t, {1, 2, 2, 2}, 1, "a")));
     },
     true,
     [](T &t) {
       auto *bn = t.resultAs<BatchNormalizationNode>();
       ASSERT_TRUE(bn);
       auto S = getAs<Constant>(bn->getScale())->getHandle<float>();
       auto B = getAs<Constant>(bn->getBias())->getHandle<float>();
       EXPECT_EQ(S.raw(0), 2.0f);
       EXPECT_EQ(S.raw(1), 3.0f);
       EXPECT_EQ(B.raw(0), 1.0f);
       EXPECT_EQ(B.raw(1), 1.0f);
       EXPECT_EQ(bn->getEpsilon(), 0.0f);
     }},
    // A fused clip lies between the convolution and the chain.
    {"ChainUnderAFusedClipStays", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       conv->setFusedActivation(FusedActivation::CLIP);
       conv->setFusedActivationArgs({0.0f, 6.0f});
       t.out_ = t.save(t.F_->createMul("mul", conv, filled(t, {1, 2, 2, 2}, 3, "m")));
     },
     false,
     [](T &t) {
       EXPECT_TRUE(t.resultAs<MulNode>());
       EXPECT_EQ(t.count(K::BatchNormalizationNodeKind), 0u);
     }},
    {"DivisionByTheValueEndsTheChain", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       // The value is the divisor here. 1 / x cannot be written as scale * x + bias, so the pass
       // must look at which side of the Div holds the constant.
       t.out_ = t.save(t.F_->createDiv("div", filled(t, {1, 2, 2, 2}, 1, "a"), conv));
     },
     false,
     [](T &t) {
       EXPECT_TRUE(t.resultAs<DivNode>());
       EXPECT_EQ(t.count(K::BatchNormalizationNodeKind), 0u);
     }},
    // Folded into the filter, a zero or infinite factor would meet its zero
    // taps and make NaN of every output.
    {"DivisionByZeroStays", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       // Both signs of zero are covered, 0 on channel 0 and -0 on channel 1, since a comparison of
       // bit patterns would miss the second.
       Constant *z = t.constant({1, 2, 2, 2}, [](size_t i) { return i % 2 ? -0.0f : 0.0f; }, "z");
       t.out_ = t.save(t.F_->createDiv("div", conv, z));
     },
     false,
     [](T &t) {
       EXPECT_TRUE(t.resultAs<DivNode>());
       EXPECT_EQ(t.count(K::BatchNormalizationNodeKind), 0u);
     }},
    {"InfiniteFactorStays", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       // Only channel 0 has the infinite factor; channel 1 has a plain 2. One bad channel is
       // enough to refuse the whole step, because the weights of all channels are rewritten
       // together.
       Constant *m = t.constant({1, 2, 2, 2}, [](size_t i) { return i % 2 ? 2.0f : INFINITY; }, "m");
       t.out_ = t.save(t.F_->createMul("mul", conv, m));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<MulNode>()); }},
    // The product folds; the division after it would make its scale
    // infinite, so the chain ends before it.
    {"StepThatOverflowsTheScaleEndsTheChain", ID::FoldArithmeticChainUnderConvIntoBN,
     [](T &t) {
       auto *conv = conv1x1(t, t.input({1, 2, 2, 2}), 2);
       auto *mul = t.F_->createMul("mul", conv, filled(t, {1, 2, 2, 2}, 3, "m"));
       // After the product the scale is 3. Dividing by 1e-40 would make it about 3e40, beyond the
       // largest float of about 3.4e38. The pass still reports a change, since the Mul has gone
       // into the normalization and the Div now reads that.
       t.out_ = t.save(t.F_->createDiv("div", mul, filled(t, {1, 2, 2, 2}, 1e-40f, "d")));
     },
     true,
     [](T &t) {
       auto *div = t.resultAs<DivNode>();
       ASSERT_TRUE(div);
       auto *bn = getAs<BatchNormalizationNode>(div->getLHS());
       ASSERT_TRUE(bn);
       EXPECT_EQ(getAs<Constant>(bn->getScale())->getHandle<float>().raw(1), 3.0f);
     }},
    {"ChainBelowBatchNormUpdatesCopies", ID::FoldBatchNormalizationWithArithmeticChain,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 2});
       auto *bn = t.F_->createBatchNormalization(
           "bn", in->getOutput().getType(), in, filled(t, {2}, 1, "beta"),
           filled(t, {2}, 2, "scale"), filled(t, {2}, 0, "mean"),
           filled(t, {2}, 1, "var"), 3, 0.0f, 0.9f);
       // With mean 0, variance 1 and epsilon 0 the normalization computes 2 * x + 1. Subtracting
       // it from 5 gives -2 * x + 4, so the scale changes sign and the bias becomes 5 - 1. The
       // constant is on the left; taking it for the right operand would give 2 * x - 4. The
       // constant named scale must still hold 2, so the fold writes its result elsewhere.
       t.out_ = t.save(t.F_->createSub("sub", filled(t, {1, 2, 2, 2}, 5, "c"), bn));
     },
     true,
     [](T &t) {
       auto *bn = t.resultAs<BatchNormalizationNode>();
       ASSERT_TRUE(bn);
       EXPECT_EQ(getAs<Constant>(bn->getScale())->getHandle<float>().raw(0), -2.0f);
       EXPECT_EQ(getAs<Constant>(bn->getBias())->getHandle<float>().raw(0), 4.0f);
       EXPECT_EQ(t.mod_.getConstantByName("scale")->getHandle<float>().raw(0), 2.0f);
     }},
    // The product would take the bias of 1e-30 to 0 and lose what it adds.
    {"ChainThatVanishesTheBiasStays", ID::FoldBatchNormalizationWithArithmeticChain,
     [](T &t) {
       auto *in = t.input({1, 2, 2, 2});
       auto *bn = t.F_->createBatchNormalization(
           "bn", in->getOutput().getType(), in, filled(t, {2}, 1e-30f, "beta"),
           filled(t, {2}, 2, "scale"), filled(t, {2}, 0, "mean"),
           filled(t, {2}, 1, "var"), 3, 0.0f, 0.9f);
       // The product 1e-30 * 1e-20 = 1e-50 lies below the smallest float above zero, about
       // 1.4e-45, so it becomes 0. The scale alone would fit, as 2 * 1e-20 is in range; the bias
       // is what prevents the fold.
       t.out_ = t.save(t.F_->createMul("mul", bn, filled(t, {1, 2, 2, 2}, 1e-20f, "m")));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<MulNode>()); }},
    {"MulAfterLayerNormFoldsIntoScaleAndBias", ID::FoldLayerNormArithmetic,
     [](T &t) {
       auto *in = t.input({4, 8, 16});
       auto *ln = t.F_->createLayerNormalization("ln", in->getOutput().getType(), in,
                                                 filled(t, {16}, 1, "gamma"),
                                                 filled(t, {16}, 0, "beta"), 1e-5f);
       // The constant of 16 values is broadcast along the last dimension, the one that scale and
       // bias cover. With n for the normalized value, (scale * n + bias) * r equals (scale * r) *
       // n + bias * r, so both operands have to be multiplied. The fold builds Mul nodes for this
       // and names them after the constant, as gamma_fuse_mul shows.
       auto *r = t.F_->createBroadcast("bc", filled(t, {16}, 2, "r"), {4, 8, 16}, 2);
       t.out_ = t.save(t.F_->createMul("mul", ln, r));
     },
     true,
     [](T &t) {
       auto *ln = t.resultAs<LayerNormalizationNode>();
       ASSERT_TRUE(ln);
       auto *s = getAs<MulNode>(ln->getScale());
       ASSERT_TRUE(s);
       EXPECT_EQ(s->getName(), "gamma_fuse_mul");
       EXPECT_TRUE(getAs<Constant>(s->getRHS()));
       EXPECT_TRUE(getAs<MulNode>(ln->getBias()));
     }},
    {"LayerNormWithAnotherUserStays", ID::FoldLayerNormArithmetic,
     [](T &t) {
       auto *in = t.input({4, 16});
       auto *ln = t.F_->createLayerNormalization("ln", in->getOutput().getType(), in,
                                                 filled(t, {16}, 1, "gamma"),
                                                 filled(t, {16}, 0, "beta"), 1e-5f);
       // The extra save reads the normalization without the Add, so a bias changed for the Add
       // would be wrong for it.
       t.save(ln, "other");
       t.out_ = t.save(t.F_->createAdd("add", ln, t.F_->createBroadcast(
                                                      "bc", filled(t, {16}, 2, "r"), {4, 16}, 1)));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<AddNode>()); }},

    // Activation folds, clips and identities.
    {"MaxOfScaledValueBecomesPRelu", ID::FoldLeakyRelu,
     [](T &t) {
       auto *x = t.input({4});
       auto *s = t.F_->createSplat("a", x->getOutput().getType(), 0.2f);
       // For x = -5 the maximum of -5 and -1 is -1, and for x = 5 that of 5 and 1 is 5: a PRelu
       // with slope 0.2.
       t.out_ = t.save(t.F_->createMax("max", x, t.F_->createMul("mul", x, s)));
     },
     true,
     [](T &t) {
       auto *p = t.resultAs<PReluNode>();
       ASSERT_TRUE(p);
       EXPECT_EQ(getAs<SplatNode>(p->getSlope())->getValue(), 0.2f);
     }},
    {"SlopeAboveOneStays", ID::FoldLeakyRelu,
     [](T &t) {
       auto *x = t.input({4});
       // Above 1 the larger value changes sides: for x = 2 the maximum of 2 and 3 is 3, where a
       // PRelu would give 2.
       auto *s = t.F_->createSplat("a", x->getOutput().getType(), 1.5f);
       t.out_ = t.save(t.F_->createMax("max", x, t.F_->createMul("mul", x, s)));
     },
     false, nullptr},
    {"ReshapeTransposeReshapeBecomesChannelShuffle", ID::FoldChannelShuffle,
     [](T &t) {
       // The 8 channels are split into 2 groups of 4, the two new dimensions change places and the
       // result is joined again, which orders the channels 0, 4, 1, 5, 2, 6, 3, 7. That is a
       // shuffle with group 2 on dimension 1, the number the node keeps as its kernel.
       auto *r1 = t.F_->createReshape("r1", t.input({1, 8, 4, 4}), {1, 2, 4, 4, 4});
       auto *tr = t.F_->createTranspose("tr", r1, {0, 2, 1, 3, 4});
       t.out_ = t.save(t.F_->createReshape("r2", tr, {1, 8, 4, 4}));
     },
     true,
     [](T &t) {
       auto *cs = t.resultAs<ChannelShuffleNode>();
       ASSERT_TRUE(cs);
       EXPECT_EQ(cs->getGroup(), 2u);
       EXPECT_EQ(cs->getKernel(), 1u);
     }},
    // The form of a 1-D pool of unit window once the pool is gone: the split
    // dimension's halves are not exchanged, the data is transposed.
    {"ReshapeTransposeReshapeOfAnotherOrderStays", ID::FoldChannelShuffle,
     [](T &t) {
       auto *r1 = t.F_->createReshape("r1", t.input({1, 4, 4}), {1, 4, 1, 4});
       auto *tr = t.F_->createTranspose("tr", r1, {0, 2, 3, 1});
       t.out_ = t.save(t.F_->createReshape("r2", tr, {1, 4, 4}));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReshapeNode>()); }},
    {"ShuffleOfAnotherDimensionStays", ID::FoldChannelShuffle,
     [](T &t) {
       auto *r1 = t.F_->createReshape("r1", t.input({1, 8, 4, 4}), {1, 2, 4, 4, 4});
       // The transpose swaps the last two dimensions and leaves the split pair in place. Shape
       // alone does not show it: both are 4, so the result has the same shape as a real shuffle
       // and only the permutation tells them apart.
       auto *tr = t.F_->createTranspose("tr", r1, {0, 1, 2, 4, 3});
       t.out_ = t.save(t.F_->createReshape("r2", tr, {1, 8, 4, 4}));
     },
     false, [](T &t) { EXPECT_TRUE(t.resultAs<ReshapeNode>()); }},
    {"ExpOverItsSumBecomesSoftMax", ID::FoldExpSumDivIntoSoftmax,
     [](T &t) {
       auto *x = t.input({2, 5});
       auto *e = t.F_->createExp("exp", x);
       // The sum runs over dimension 1, the one with 5 values, and is broadcast back to {2, 5}, so
       // each row is divided by its own sum. Numerator and sum must come from the same Exp node.
       auto *sum = t.F_->createBatchedReduceAdd("sum", e, {1});
       auto *b = t.F_->createBroadcast("bc", sum, {2, 5}, 0);
       t.out_ = t.save(t.F_->createDiv("div", e, b));
     },
     true, [](T &t) { EXPECT_TRUE(t.resultAs<SoftMaxNode>()); }},
    {"ClipOfClipMerges", ID::OptimizeClips,
     [](T &t) {
       // The merged range is the overlap of [-1, 4] and [0, 6]: the larger minimum, 0, and the
       // smaller maximum, 4.
       auto *c = t.F_->createClip("inner", t.input({4}), -1.0f, 4.0f);
       t.out_ = t.save(t.F_->createClip("outer", c, 0.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 0.0f);
       EXPECT_EQ(c->getMax(), 4.0f);
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInput().getNode()));
     }},
    {"DisjointClipsStay", ID::OptimizeClips,
     [](T &t) {
       // The ranges [2, 3] and [0, 1] do not overlap. The pair yields 1 for any ordinary number,
       // while the merged bounds would be a minimum of 2 and a maximum of 1, which is no range.
       auto *c = t.F_->createClip("inner", t.input({4}), 2.0f, 3.0f);
       t.out_ = t.save(t.F_->createClip("outer", c, 0.0f, 1.0f));
     },
     false, nullptr},
    {"ClipOfReluMergesWithAZeroFloor", ID::OptimizeClips,
     [](T &t) {
       auto *r = t.F_->createRELU("relu", t.input({4}));
       // A minimum of -0 compares equal to the ReLU's floor of 0, so picking the larger of the two
       // could keep either. The check on the sign bit asks for +0.
       t.out_ = t.save(t.F_->createClip("clip", r, -0.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 0.0f);
       EXPECT_FALSE(std::signbit(c->getMin()));
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInput().getNode()));
     }},
    // Quantized, the inner activation rounds onto its own result's grid:
    // 0.3 becomes 0 on a grid of step 1, which a merged Clip would keep.
    {"QuantizedClipOfReluOfAnotherGridStays", ID::OptimizeClips,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0);
       auto *r = t.F_->createRELU(
           "relu", x, t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 1.0f, 0));
       t.out_ = t.save(t.F_->createClip("clip", r, x->getOutput().getType(),
                                        -1.0f, 6.0f));
     },
     false, nullptr},
    {"QuantizedClipOfClipOfAnotherGridStays", ID::OptimizeClips,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 1.0f, 0);
       // The bound 0.4 is not on a grid of step 1. An input of 0 is clipped to 0.4, rounds to 0
       // and stays 0 in the outer clip, but a merged clip with step 0.1 could represent 0.4 and
       // would return that.
       auto *c = t.F_->createClip("inner", x, 0.4f, 100.0f);
       t.out_ = t.save(t.F_->createClip(
           "outer", c, t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, 0),
           -1.0f, 12.0f));
     },
     false, nullptr},
    {"QuantizedClipOfReluOnTheInputsGridMerges", ID::OptimizeClips,
     [](T &t) {
       auto *x = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 3);
       // The ReLU keeps the type of its input, so it rounds nothing and the clip can take over its
       // floor: the minimum is the larger of 0 and -1. The result's own grid, step 0.05, may
       // differ, since rounding onto it happens once either way.
       auto *r = t.F_->createRELU("relu", x, x->getOutput().getType());
       t.out_ = t.save(t.F_->createClip(
           "clip", r, t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 0.05f, -20),
           -1.0f, 6.0f));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), 0.0f);
       EXPECT_TRUE(llvm::isa<Placeholder>(c->getInput().getNode()));
     }},
    {"MinOfMaxBecomesClip", ID::FoldMinMaxToClip,
     [](T &t) {
       auto *x = t.input({4, 8});
       TypeRef ty = x->getOutput().getType();
       auto *mx = t.F_->createMax("max", x, t.F_->createSplat("lo", ty, -1.0f));
       t.out_ = t.save(t.F_->createMin("min", mx, t.F_->createSplat("hi", ty, 6.0f)));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ClipNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getMin(), -1.0f);
       EXPECT_EQ(c->getMax(), 6.0f);
     }},
    // Max(x, 0) gives 0 for x = -0 where the clip keeps -0.
    {"MinOfMaxAgainstZeroStays", ID::FoldMinMaxToClip,
     [](T &t) {
       auto *x = t.input({4, 8});
       TypeRef ty = x->getOutput().getType();
       auto *mx = t.F_->createMax("max", x, t.F_->createSplat("lo", ty, 0.0f));
       t.out_ = t.save(t.F_->createMin("min", mx, t.F_->createSplat("hi", ty, 6.0f)));
     },
     false, nullptr},
    {"EmptyMinMaxRangeStays", ID::FoldMinMaxToClip,
     [](T &t) {
       auto *x = t.input({4});
       TypeRef ty = x->getOutput().getType();
       // The lower bound 6 is above the upper bound 0, so Max followed by Min gives 0 for ordinary
       // numbers. A clip needs its minimum no greater than its maximum.
       auto *mx = t.F_->createMax("max", x, t.F_->createSplat("lo", ty, 6.0f));
       t.out_ = t.save(t.F_->createMin("min", mx, t.F_->createSplat("hi", ty, 0.0f)));
     },
     false, nullptr},
    {"QuantizedReluWithZeroAtMinimumGoes", ID::RemoveIdentityRelu,
     [](T &t) {
       // With offset -128 the smallest int8 value stands for 0, so the input cannot hold a
       // negative number and the ReLU changes nothing.
       auto *q = t.qinput({4}, ElemKind::Int8QTy, 0.1f, -128);
       t.out_ = t.save(t.F_->createRELU("relu", q));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"QuantizedReluOfOtherInputTypeStays", ID::RemoveIdentityRelu,
     [](T &t) {
       // With offset -100 the input reaches down to (-128 + 100) * 0.1 = -2.8, so the ReLU has
       // negatives to cut. The zero at the minimum belongs to the result type, which is the wrong
       // one to test; the node also converts between the two types.
       auto *q = t.qinput({4}, ElemKind::Int8QTy, 0.1f, -100);
       t.out_ = t.save(t.F_->createRELU(
           "relu", q, t.mod_.uniqueType(ElemKind::Int8QTy, {4}, 0.1f, -128)));
     },
     false, nullptr},
    {"ClipAtTheQuantizedLimitsGoes", ID::RemoveIdentityClip,
     [](T &t) {
       // The type itself holds only -12.8 to 12.7, well inside the clip's range, so no value can
       // be changed.
       auto *q = t.qinput({4}, ElemKind::Int8QTy, 0.1f, 0);
       t.out_ = t.save(t.F_->createClip("clip", q, -100.0f, 100.0f));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"UnsignedClipBelowZeroStays", ID::RemoveIdentityClip,
     [](T &t) {
       auto *q = t.qinput({4}, ElemKind::UInt8QTy, 0.1f, 0);
       t.out_ = t.save(t.F_->createClip("clip", q, -1.0f, 25.5f));
     },
     false, nullptr},

    // Matrix products and batched adds.
    {"ProductsSharingTheirRightOperandMerge", ID::MergeMatMulOnLHS,
     [](T &t) {
       // Both products read the same W, so their left operands can be stacked into 2 + 3 = 5 rows
       // and multiplied once. Each former result is then a slice of the {5, 4} product, the second
       // starting at row 2.
       Constant *w = filled(t, {8, 4}, 1, "W");
       auto *m1 = t.F_->createMatMul("m1", t.input({2, 8}, ElemKind::FloatTy, "x1"), w);
       auto *m2 = t.F_->createMatMul("m2", t.input({3, 8}, ElemKind::FloatTy, "x2"), w);
       t.save(m1, "o1");
       t.out_ = t.save(m2, "o2");
     },
     true,
     [](T &t) {
       auto *s = t.resultAs<SliceNode>();
       ASSERT_TRUE(s);
       EXPECT_EQ(s->getStart(), llvm::ArrayRef<unsigned>({2, 0}));
       EXPECT_EQ(getAs<MatMulNode>(s->getInput())->getResult().dims(),
                 llvm::ArrayRef<dim_t>({5, 4}));
     }},
    {"DependentOperandsStayApart", ID::MergeMatMulOnLHS,
     [](T &t) {
       Constant *w = filled(t, {4, 4}, 1, "W");
       auto *m1 = t.F_->createMatMul("m1", t.input({2, 4}), w);
       // The left operand of the second product is the result of the first. Stacking the operands
       // would make the merged product depend on its own output, a cycle in the graph.
       auto *m2 = t.F_->createMatMul("m2", m1, w);
       t.out_ = t.save(m2);
     },
     false, nullptr},
    {"TransposeFoldsIntoConstantWeights", ID::MergeTransposeIntoMatMulOrFC,
     [](T &t) {
       // The transpose turns {2, 3, 4} into {2, 4, 3}, and the reshape flattens the last two
       // dimensions to 12. Within a batch row this only reorders the 12 columns, so reordering the
       // rows of the constant W in the same way makes the transpose unnecessary.
       auto *tr = t.F_->createTranspose("tr", t.input({2, 3, 4}), {0, 2, 1});
       auto *rs = t.F_->createReshape("rs", tr, {2, 12});
       t.out_ = t.save(t.F_->createMatMul(
           "mm", rs, t.constant({12, 5}, [](size_t i) { return float(i); }, "W")));
     },
     true,
     [](T &t) {
       auto *mm = t.resultAs<MatMulNode>();
       ASSERT_TRUE(mm);
       auto *rs = getAs<ReshapeNode>(mm->getLHS());
       ASSERT_TRUE(rs);
       EXPECT_TRUE(llvm::isa<Placeholder>(rs->getInput().getNode()));
       // Row x1 * 4 + x2 of the new weights is row x2 * 3 + x1 of W.
       auto H = getAs<Constant>(mm->getRHS())->getHandle<float>();
       for (dim_t x1 = 0; x1 < 3; x1++) {
         for (dim_t x2 = 0; x2 < 4; x2++) {
           // For x1 = 1 and x2 = 2, row 6 of the new weights is row 2 * 3 + 1 = 7 of W, whose
           // column 1 holds 7 * 5 + 1 = 36. Each position has its own value, so a permutation
           // applied in the wrong direction shows up.
           EXPECT_EQ(H.at({x1 * 4 + x2, 1}), float((x2 * 3 + x1) * 5 + 1));
         }
       }
     }},
    {"TransposeMovingTheBatchStays", ID::MergeTransposeIntoMatMulOrFC,
     [](T &t) {
       // The batch dimension moves here: {2, 3, 4} becomes {3, 2, 4}, then {3, 8}, and each row
       // mixes values from both batches. No reordering of the rows of W can undo that.
       auto *tr = t.F_->createTranspose("tr", t.input({2, 3, 4}), {1, 0, 2});
       auto *rs = t.F_->createReshape("rs", tr, {3, 8});
       t.out_ = t.save(t.F_->createMatMul("mm", rs, filled(t, {8, 5}, 1, "W")));
     },
     false, nullptr},
    {"TiledBatchMatMulBecomesMatMul", ID::ConvertBroadcastedBatchMatMul,
     [](T &t) {
       // The tile repeats one 3x5 matrix for all 4 batches. The left operand can then be flattened
       // from {4, 2, 3} to {8, 3} and multiplied once, giving {8, 5}, which a Reshape takes back
       // to {4, 2, 5}.
       auto *tile = t.F_->createTile("tile", t.input({1, 3, 5}, ElemKind::FloatTy, "r"), 4, 0);
       t.out_ = t.save(t.F_->createBatchMatMul("bmm", t.input({4, 2, 3}), tile));
     },
     true,
     [](T &t) {
       auto *r = t.resultAs<ReshapeNode>();
       ASSERT_TRUE(r);
       EXPECT_EQ(getAs<MatMulNode>(r->getInput())->getResult().dims(),
                 llvm::ArrayRef<dim_t>({8, 5}));
     }},
    {"MatMulPlusRowBiasBecomesFullyConnected", ID::FoldMatMulAddIntoFullyConnected,
     [](T &t) {
       auto *mm = t.F_->createMatMul("mm", t.input({4, 3}), filled(t, {3, 5}, 1, "W"));
       // The constant has a full {4, 5} shape, but i % 5 makes its 4 rows equal. A fully connected
       // node has one bias row for the whole batch, so the values have to be compared and not only
       // the shape.
       t.out_ = t.save(t.F_->createAdd("add", mm, t.constant({4, 5}, [](size_t i) { return float(i % 5); }, "B")));
     },
     true, [](T &t) { EXPECT_TRUE(t.resultAs<FullyConnectedNode>()); }},
    {"MatMulPlusVaryingBiasStays", ID::FoldMatMulAddIntoFullyConnected,
     [](T &t) {
       auto *mm = t.F_->createMatMul("mm", t.input({4, 3}), filled(t, {3, 5}, 1, "W"));
       // Here the rows differ, 0 to 4 in the first and 5 to 9 in the second, so no single bias row
       // can replace them.
       t.out_ = t.save(t.F_->createAdd("add", mm, t.constant({4, 5}, [](size_t i) { return float(i); }, "B")));
     },
     false, nullptr},
    {"EveryMatMulBecomesFullyConnected", ID::ConvertMatMulToFullyConnected,
     [](T &t) {
       t.out_ = t.save(t.F_->createMatMul("fc1", t.input({8, 3}), filled(t, {3, 10}, 1, "W")));
     },
     true,
     [](T &t) {
       auto *fc = t.resultAs<FullyConnectedNode>();
       ASSERT_TRUE(fc);
       // The product had no bias, so the pass makes one and names it after the node: fc1 followed
       // by bias.
       EXPECT_EQ(fc->getBias().getNode()->getName(), "fc1bias");
     }},
    {"BatchedAddsOverAllSlicesMerge", ID::MergeBatchedAdd,
     [](T &t) {
       auto *x = t.input({6, 4});
       auto *s = t.input({4}, ElemKind::FloatTy, "s");
       // The slices take rows 0 to 2 and 2 to 6, all 6 rows of x, and both adds use the same s.
       // One BatchedAdd over x followed by slices of its result gives the same numbers.
       auto *a = t.F_->createBatchedAdd("a", t.F_->createSlice("s1", x, {0, 0}, {2, 4}), s);
       auto *b = t.F_->createBatchedAdd("b", t.F_->createSlice("s2", x, {2, 0}, {6, 4}), s);
       t.save(a, "o1");
       t.out_ = t.save(b, "o2");
     },
     true,
     [](T &t) {
       auto *sl = t.resultAs<SliceNode>();
       ASSERT_TRUE(sl);
       EXPECT_TRUE(getAs<BatchedAddNode>(sl->getInput()));
     }},
    {"BatchedAddsMissingAPieceStay", ID::MergeBatchedAdd,
     [](T &t) {
       auto *x = t.input({6, 4});
       auto *s = t.input({4}, ElemKind::FloatTy, "s");
       auto *a = t.F_->createBatchedAdd("a", t.F_->createSlice("s1", x, {0, 0}, {2, 4}), s);
       // The second slice ends at row 5 of 6. With the last row uncovered, the slices do not span
       // x and the adds stay apart.
       auto *b = t.F_->createBatchedAdd("b", t.F_->createSlice("s2", x, {2, 0}, {5, 4}), s);
       t.save(a, "o1");
       t.out_ = t.save(b, "o2");
     },
     false, nullptr},
    {"SpatialMeanBecomesAvgPool", ID::OptimizeReduceMean,
     [](T &t) {
       // Dimensions 2 and 3 are the 7x7 spatial ones of an NCHW input, so the mean is an average
       // pool with a window of the whole image. The result must keep the reduced shape {1, 64},
       // without the two unit dimensions that a pool leaves.
       t.out_ = t.save(t.F_->createBatchedReduceMean("mean", t.input({1, 64, 7, 7}), {2, 3}));
     },
     true,
     [](T &t) {
       EXPECT_EQ(t.count(K::AvgPoolNodeKind), 1u);
       EXPECT_EQ(t.result()->getType(0)->dims(), llvm::ArrayRef<dim_t>({1, 64}));
     }},
    {"MeanOverOtherAxesStays", ID::OptimizeReduceMean,
     [](T &t) {
       // Axes 1 and 2 cover the channels and only one spatial dimension, which no pooling window
       // over height and width can express.
       t.out_ = t.save(t.F_->createBatchedReduceMean("mean", t.input({1, 64, 7, 7}), {1, 2}));
     },
     false, nullptr},
    {"AddOfTileBecomesBatchedAdd", ID::FoldTileAddIntoBatchedAdd,
     [](T &t) {
       // The tile repeats a {3, 5} piece 4 times along dimension 0, so the Add puts the same piece
       // on each batch entry, which is what a BatchedAdd does without building the tiled tensor.
       auto *tile = t.F_->createTile("tile", t.input({1, 3, 5}, ElemKind::FloatTy, "y"), 4, 0);
       t.out_ = t.save(t.F_->createAdd("add", t.input({4, 3, 5}), tile));
     },
     true, [](T &t) { EXPECT_TRUE(t.resultAs<BatchedAddNode>()); }},

    // Concatenations and slices.
    {"NestedConcatFlattens", ID::OptimizeConcatNodes,
     [](T &t) {
       // Both concatenations run along dimension 1, so the inner inputs of widths 2 and 3 can
       // stand directly beside the third of width 4.
       auto *inner = t.F_->createConcat("inner", {t.input({1, 2}, ElemKind::FloatTy, "a"),
                                                  t.input({1, 3}, ElemKind::FloatTy, "b")}, 1);
       t.out_ = t.save(t.F_->createConcat("outer", {inner, t.input({1, 4}, ElemKind::FloatTy, "c")}, 1));
     },
     true,
     [](T &t) { EXPECT_EQ(t.resultAs<ConcatNode>()->getInputs().size(), 3u); }},
    {"NestedConcatIsKeptOnRequest", ID::OptimizeConcatNodes,
     [](T &t) {
       t.cctx_.optimizationOptions.keepNestedConcats = true;
       auto *inner = t.F_->createConcat("inner", {t.input({1, 2}, ElemKind::FloatTy, "a"),
                                                  t.input({1, 3}, ElemKind::FloatTy, "b")}, 1);
       t.out_ = t.save(t.F_->createConcat("outer", {inner, t.input({1, 4}, ElemKind::FloatTy, "c")}, 1));
     },
     false,
     [](T &t) {
       auto *outer = t.resultAs<ConcatNode>();
       ASSERT_TRUE(outer);
       ASSERT_EQ(outer->getInputs().size(), 2u);
       EXPECT_TRUE(getAs<ConcatNode>(outer->getInputs()[0]));
     }},
    // Keeping nested concatenations leaves the other simplifications on.
    {"KeptNestingStillDropsASingleInputConcat", ID::OptimizeConcatNodes,
     [](T &t) {
       t.cctx_.optimizationOptions.keepNestedConcats = true;
       auto *inner = t.F_->createConcat("inner", {t.input({1, 2}, ElemKind::FloatTy, "a"),
                                                  t.input({1, 3}, ElemKind::FloatTy, "b")}, 1);
       t.out_ = t.save(t.F_->createConcat("outer", {inner}, 1));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConcatNode>();
       ASSERT_TRUE(c);
       EXPECT_EQ(c->getName(), "inner");
     }},
    {"ConcatMergingSwitchLeavesTheFlatteningOn", ID::OptimizeConcatNodes,
     [](T &t) {
       // This option must not act like keepNestedConcats: the nested concatenation is still
       // flattened to three inputs.
       t.cctx_.optimizationOptions.concatMergingSwitch = true;
       auto *inner = t.F_->createConcat("inner", {t.input({1, 2}, ElemKind::FloatTy, "a"),
                                                  t.input({1, 3}, ElemKind::FloatTy, "b")}, 1);
       t.out_ = t.save(t.F_->createConcat("outer", {inner, t.input({1, 4}, ElemKind::FloatTy, "c")}, 1));
     },
     true,
     [](T &t) { EXPECT_EQ(t.resultAs<ConcatNode>()->getInputs().size(), 3u); }},
    {"SlicesInOrderReassembleTheirValue", ID::OptimizeConcatNodes,
     [](T &t) {
       auto *x = t.input({5, 3});
       // Rows 0 to 2 followed by rows 2 to 5 are x again, so the Concat and both slices can be
       // replaced by the placeholder.
       t.out_ = t.save(t.F_->createConcat("cat", {t.F_->createSlice("s1", x, {0, 0}, {2, 3}),
                                                  t.F_->createSlice("s2", x, {2, 0}, {5, 3})}, 0));
     },
     true, [](T &t) { EXPECT_TRUE(llvm::isa<Placeholder>(t.result())); }},
    {"SlicesOutOfOrderStay", ID::OptimizeConcatNodes,
     [](T &t) {
       auto *x = t.input({5, 3});
       // Together the slices cover x, but this order gives rows 2, 3, 4, 0, 1. The pass may not
       // sort them first and then treat the result as x.
       t.out_ = t.save(t.F_->createConcat("cat", {t.F_->createSlice("s2", x, {2, 0}, {5, 3}),
                                                  t.F_->createSlice("s1", x, {0, 0}, {2, 3})}, 0));
     },
     false, nullptr},
    {"SlicesOfConcatAtItsBordersGo", ID::EliminateConcatSlice,
     [](T &t) {
       auto *c = t.F_->createConcat("cat", {t.input({2, 3}, ElemKind::FloatTy, "A"),
                                            t.input({3, 3}, ElemKind::FloatTy, "B")}, 0);
       // The inputs take rows 0 to 2 and 2 to 5 of the concatenation. Each slice matches one of
       // them exactly and can be replaced by it, so the second save ends up reading B itself.
       t.save(t.F_->createSlice("s1", c, {0, 0}, {2, 3}), "o1");
       t.out_ = t.save(t.F_->createSlice("s2", c, {2, 0}, {5, 3}), "o2");
     },
     true, [](T &t) { EXPECT_EQ(t.result()->getName(), "B"); }},
    {"SlicesAcrossConcatBordersStay", ID::EliminateConcatSlice,
     [](T &t) {
       auto *c = t.F_->createConcat("cat", {t.input({2, 3}, ElemKind::FloatTy, "A"),
                                            t.input({3, 3}, ElemKind::FloatTy, "B")}, 0);
       // The first slice holds all of A and one row of B, and the second begins one row into B, so
       // neither equals a whole input. Both lie along the right dimension, so only the offsets
       // rule them out.
       t.save(t.F_->createSlice("s1", c, {0, 0}, {3, 3}), "o1");
       t.out_ = t.save(t.F_->createSlice("s2", c, {3, 0}, {5, 3}), "o2");
     },
     false, nullptr},
    {"AdjacentSlicesMergeIntoOne", ID::EliminateSliceConcat,
     [](T &t) {
       auto *x = t.input({4, 3});
       // The first two slices meet at row 2 and become one slice of rows 0 to 3. Y comes from
       // elsewhere and stays, so two inputs remain, the first with 3 rows.
       t.out_ = t.save(t.F_->createConcat("cat", {t.F_->createSlice("s1", x, {0, 0}, {2, 3}),
                                                  t.F_->createSlice("s2", x, {2, 0}, {3, 3}),
                                                  t.input({1, 3}, ElemKind::FloatTy, "Y")}, 0));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConcatNode>();
       ASSERT_EQ(c->getInputs().size(), 2u);
       EXPECT_EQ(c->getInputs()[0].dims(), llvm::ArrayRef<dim_t>({3, 3}));
     }},
    {"RowsAlongTheNeighbourDimBecomeAReshape", ID::EliminateSliceConcat,
     [](T &t) {
       auto *x = t.input({4, 5});
       std::vector<NodeValue> rows;
       for (dim_t i = 0; i < 3; i++) {
         // Each row is a {1, 5} slice, and they are joined along dimension 1 into {1, 15}. The
         // rows also follow each other in x, so one {3, 5} slice reshaped to {1, 15} holds the
         // same values in the same order. The Concat remains with that single input.
         rows.push_back(t.F_->createSlice("r", x, {i, 0}, {i + 1, 5}));
       }
       t.out_ = t.save(t.F_->createConcat("cat", rows, 1));
     },
     true,
     [](T &t) {
       auto *c = t.resultAs<ConcatNode>();
       ASSERT_EQ(c->getInputs().size(), 1u);
       EXPECT_TRUE(getAs<ReshapeNode>(c->getInputs()[0]));
     }},
    {"RowsOfUnequalWidthStay", ID::EliminateSliceConcat,
     [](T &t) {
       // Each row follows the one before along dimension 0, but the rows
       // are of different widths: one covering slice would be wrong.
       auto *x = t.input({4, 5});
       std::vector<NodeValue> rows = {
           t.F_->createSlice("r0", x, {0, 0}, {1, 5}),
           t.F_->createSlice("r1", x, {1, 0}, {2, 3}),
           t.F_->createSlice("r2", x, {2, 0}, {3, 5})};
       // The widths 5, 3 and 5 add up to 13, whereas a slice covering all three rows would hold 15
       // values.
       t.out_ = t.save(t.F_->createConcat("cat", rows, 1));
     },
     false, nullptr},
};

TEST_P(PassCaseTest, RewritesOrLeavesAlone) { runCase(); }

INSTANTIATE_TEST_SUITE_P(Folding, PassCaseTest,
                         ::testing::ValuesIn(foldingCases), passCaseName);

//===----------------------------------------------------------------------===//
// Folds that scale constants fold only where every scaled value stays
// finite, and non-zero where it was: elsewhere the unfused arithmetic gives
// finite numbers that the folded constants turn into infinities and NaN.
//===----------------------------------------------------------------------===//

constexpr float inf = INFINITY;

/// A 1x1 convolution of one input channel into four, channel c with the tap
/// taps[c] and the bias bias[c], then a Mul (or Div) by factor[c] on channel
/// c.
struct ChainScaleCase {
  const char *name;
  // Output channel c has a single tap, so each channel tests one product on its own. Most cases
  // put the extreme number in channel 0 and harmless ones in the others.
  float taps[4];
  float bias[4];
  bool divide;
  float factor[4];
  // True if both the chain fold and the later normalization fold should happen.
  bool folds;
};

// GoogleTest finds this overload by argument type and prints the case name in messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const ChainScaleCase &c, std::ostream *os) { *os << c.name; }

// The largest float is about 3.4e38. So 8 * 1e37 = 8e37 folds, and 8 * 1e38 = 8e38 does not. 8 /
// 2e-38 = 4e38 overflows although the reciprocal, 5e37, is finite, so testing the factor alone is
// not enough. 1e-30 * 1e-20 becomes 0, a lost value, while a tap that is already 0 may take 3e38.
const ChainScaleCase chainScaleCases[] = {
    {"TapsThatTakeALargeScale", {8, -9, 10, 12}, {0.5f, 0, 0, 0}, false,
     {1e37f, 1, 2, 3}, true},
    {"TapTimesScaleOverflows", {8, -9, 10, 12}, {0.5f, 0, 0, 0}, false,
     {1e38f, 1, 2, 3}, false},
    {"TapOverDivisorOverflows", {8, -9, 10, 12}, {0.5f, 0, 0, 0}, true,
     {2e-38f, 1, 2, 3}, false},
    {"TapOverALargeDivisorFolds", {8, -9, 10, 12}, {0.5f, 0, 0, 0}, true,
     {4, 1, 2, 3}, true},
    {"TapTimesScaleVanishes", {1e-30f, 1, 1, 1}, {0, 0, 0, 0}, false,
     {1e-20f, 1, 1, 1}, false},
    {"BiasTimesScaleOverflows", {1, 1, 1, 1}, {1e30f, 0, 0, 0}, false,
     {1e10f, 1, 1, 1}, false},
    {"ZeroTapsTakeAnyFiniteScale", {0, 1, 1, 1}, {0, 0, 0, 0}, false,
     {3e38f, 1, 1, 1}, true},
};

class ChainScaleTest : public GraphOptTest,
                       public ::testing::WithParamInterface<ChainScaleCase> {};

// The chain goes into the weights in two steps: the first pass turns it into a normalization, the
// second folds that into the convolution. The limits have to be checked in the first step, so a
// refused case must still have its original Mul or Div and no normalization.
TEST_P(ChainScaleTest, FoldsOnlyWhatTheWeightsTake) {
  const ChainScaleCase &c = GetParam();
  auto *in = input({1, 2, 2, 1});
  Constant *w = constant({4, 1, 1, 1}, [&](size_t i) { return c.taps[i]; }, "w");
  Constant *b = constant({4}, [&](size_t i) { return c.bias[i]; }, "b");
  auto *conv = F_->createConv("conv", in, w, b,
                              mod_.uniqueType(ElemKind::FloatTy, {1, 2, 2, 4}),
                              {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  // Channels are the last dimension, so i % 4 gives each channel its own factor at all four
  // pixels. A factor that varied between pixels could not become a channel scale.
  Constant *k = constant({1, 2, 2, 4}, [&](size_t i) { return c.factor[i % 4]; }, "k");
  // Div and Mul are different node classes, so one branch is cast to Node to give the conditional
  // a common type.
  Node *op = c.divide ? static_cast<Node *>(F_->createDiv("op", conv, k))
                      : F_->createMul("op", conv, k);
  out_ = save(op->getNthResult(0));

  EXPECT_EQ(runAndClean(ID::FoldArithmeticChainUnderConvIntoBN), c.folds);
  if (!c.folds) {
    EXPECT_EQ(result(), op);
    EXPECT_EQ(count(K::BatchNormalizationNodeKind), 0u);
    return;
  }
  ASSERT_TRUE(resultAs<BatchNormalizationNode>());
  EXPECT_TRUE(runAndClean(ID::OptimizeBatchNorm));
  auto *folded = resultAs<ConvolutionNode>();
  ASSERT_TRUE(folded);
  auto W = getAs<Constant>(folded->getFilter())->getHandle<float>();
  auto B = getAs<Constant>(folded->getBias())->getHandle<float>();
  for (size_t ch = 0; ch < 4; ch++) {
    // A division is carried out as multiplication by the reciprocal, since the normalization
    // stores a scale. The expected value has to be computed in the same way: s * tap can differ in
    // the last bit from tap / factor, for example with the divisor 3, and the comparisons are
    // exact.
    const float s = c.divide ? 1.0f / c.factor[ch] : c.factor[ch];
    EXPECT_EQ(W.raw(ch), s * c.taps[ch]) << "channel " << ch;
    EXPECT_EQ(B.raw(ch), s * c.bias[ch]) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Folding, ChainScaleTest,
                         ::testing::ValuesIn(chainScaleCases),
                         [](const ::testing::TestParamInfo<ChainScaleCase> &i) {
                           return std::string(i.param.name);
                         });

/// A 1x1 convolution of one channel with the tap \p tap and the bias \p b,
/// then a normalization with scale, variance, mean, beta and epsilon, all in
/// the element kind \p kind.
struct BatchNormScaleCase {
  const char *name;
  ElemKind kind;
  // All of these are given as float and converted to the element kind of the case when the
  // constants are made.
  float tap, b, scale, var, mean, beta, epsilon;
  bool folds;
};

void PrintTo(const BatchNormScaleCase &c, std::ostream *os) { *os << c.name; }

// With variance 1 and epsilon 0 the factor is the scale itself. 2 * 1e38 fits a float, 4 * 1e38
// does not, on the tap or on the bias. A mean of 1e20 times a factor of 1e20 overflows in the
// shift, though both weights are fine. Zero variance makes the reciprocal root infinite. In half
// precision the limit is 65504: 2 * 30000 = 60000 fits, 4 * 30000 = 120000 does not, although both
// fit a float.
const BatchNormScaleCase batchNormScaleCases[] = {
    {"LargeFactorThatTheTapsTake", ElemKind::FloatTy, 2, 1, 1e38f, 1, 0, 0, 0,
     true},
    {"FactorOverflowsTheTap", ElemKind::FloatTy, 4, 0, 1e38f, 1, 0, 0, 0, false},
    {"FactorOverflowsTheBias", ElemKind::FloatTy, 1, 4, 1e38f, 1, 0, 0, 0,
     false},
    {"FactorVanishesOnTheTap", ElemKind::FloatTy, 1e-30f, 0, 1e-20f, 1, 0, 0, 0,
     false},
    {"MeanTimesFactorOverflows", ElemKind::FloatTy, 1, 0, 1e20f, 1, 1e20f, 0, 0,
     false},
    {"ZeroVarianceWithoutEpsilon", ElemKind::FloatTy, 1, 0, 1, 0, 0, 0, 0,
     false},
    {"HalfPrecisionTapsTakeTheFactor", ElemKind::Float16Ty, 2, 1, 30000, 1, 0,
     0, 0, true},
    {"FactorOverflowsAHalfPrecisionTap", ElemKind::Float16Ty, 4, 0, 30000, 1, 0,
     0, 0, false},
};

class BatchNormScaleTest
    : public GraphOptTest,
      public ::testing::WithParamInterface<BatchNormScaleCase> {
protected:
  // Like filled, but for either floating kind. The typed handle must match the element kind of the
  // tensor, hence the branch; other kinds would need one of their own.
  Constant *of(ElemKind kind, llvm::ArrayRef<dim_t> dims, float v,
               const char *name) {
    Constant *C = mod_.createConstant(kind, dims, name);
    Tensor &T = C->getPayloadMutable();
    if (kind == ElemKind::FloatTy) {
      T.getHandle<float>().clear(v);
    } else {
      T.getHandle<float16>().clear(float16(v));
    }
    return C;
  }
  // Reads the first element and widens it to float, so both kinds can share one comparison. That
  // is enough here, since these constants have a single element.
  static float valueOf(Constant *C) {
    const Tensor &T = C->getPayload();
    return T.getElementType() == ElemKind::FloatTy
               ? T.getHandle<float>().raw(0)
               : float(T.getHandle<float16>().raw(0));
  }
};

TEST_P(BatchNormScaleTest, FoldsOnlyWhatTheWeightsTake) {
  const BatchNormScaleCase &c = GetParam();
  auto *in = input({1, 2, 2, 1}, c.kind);
  TypeRef ty = mod_.uniqueType(c.kind, {1, 2, 2, 1});
  auto *conv = F_->createConv("conv", in, of(c.kind, {1, 1, 1, 1}, c.tap, "w"),
                              of(c.kind, {1}, c.b, "b"), ty, {1, 1}, {1, 1},
                              {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  auto *bn = F_->createBatchNormalization(
      "bn", ty, conv, of(c.kind, {1}, c.beta, "beta"),
      of(c.kind, {1}, c.scale, "scale"), of(c.kind, {1}, c.mean, "mean"),
      of(c.kind, {1}, c.var, "var"), 3, c.epsilon, 0.9f);
  out_ = save(bn);

  // Rounds an expected number as storing it in the case's kind would, because a half-precision
  // constant cannot hold each float exactly.
  auto stored = [&](float v) {
    return c.kind == ElemKind::FloatTy ? v : float(float16(v));
  };
  EXPECT_EQ(runAndClean(ID::OptimizeBatchNorm), c.folds);
  if (!c.folds) {
    EXPECT_EQ(result(), bn);
    // A refused fold must leave the weights untouched: if the tap were scaled before the bias was
    // found to overflow, the graph would already be wrong.
    EXPECT_EQ(valueOf(getAs<Constant>(conv->getFilter())), stored(c.tap));
    return;
  }
  // Nothing else reads this convolution, so the existing node is kept and now feeds the save in
  // place of the normalization.
  ASSERT_EQ(result(), conv);
  // The factor and shift of the normalization, applied to the weights.
  const float a = (1.0f / std::sqrt(c.var + c.epsilon)) * c.scale;
  EXPECT_EQ(valueOf(getAs<Constant>(conv->getFilter())), stored(a * c.tap));
  EXPECT_EQ(valueOf(getAs<Constant>(conv->getBias())),
            stored(a * c.b + (c.beta - c.mean * a)));
}

INSTANTIATE_TEST_SUITE_P(
    Folding, BatchNormScaleTest, ::testing::ValuesIn(batchNormScaleCases),
    [](const ::testing::TestParamInfo<BatchNormScaleCase> &i) {
      return std::string(i.param.name);
    });

/// A layer normalization over [4, 16] with a uniform scale and bias, then a
/// Mul by a broadcast [16] constant holding \p factor.
struct LayerNormScaleCase {
  const char *name;
  // Each number fills a whole constant of 16 values, so one product decides for all channels.
  float scale, bias, factor;
  /// The scale comes from an input: its values are unknown.
  bool scaleIsInput;
  bool folds;
};

void PrintTo(const LayerNormScaleCase &c, std::ostream *os) { *os << c.name; }

// Both products are tested. 1 * 3e38 and 0.5 * 3e38 stay in range, 2 * 3e38 overflows. A bias of 0
// times infinity is NaN, and 1e-30 * 1e-20 vanishes. With the scale taken from an input no product
// can be checked beforehand, so even a harmless factor of 2 is refused.
const LayerNormScaleCase layerNormScaleCases[] = {
    {"ProductsInRange", 1, 0.5f, 3e38f, false, true},
    {"ScaleTimesFactorOverflows", 2, 0, 3e38f, false, false},
    {"ZeroBiasTimesInfinity", 1, 0, inf, false, false},
    {"BiasTimesFactorVanishes", 1, 1e-30f, 1e-20f, false, false},
    {"ScaleOfUnknownValues", 1, 0, 2, true, false},
};

class LayerNormScaleTest
    : public GraphOptTest,
      public ::testing::WithParamInterface<LayerNormScaleCase> {};

TEST_P(LayerNormScaleTest, FoldsOnlyProductsThatKeepTheirValues) {
  const LayerNormScaleCase &c = GetParam();
  auto *in = input({4, 16});
  // Both branches are reduced to a NodeValue, so the rest of the test can treat a placeholder and
  // a constant alike and later compare the operand with this same value.
  NodeValue scale = c.scaleIsInput
                        ? input({16}, ElemKind::FloatTy, "gamma")->getOutput()
                        : filled(*this, {16}, c.scale, "gamma")->getOutput();
  auto *ln = F_->createLayerNormalization("ln", in->getOutput().getType(), in,
                                          scale, filled(*this, {16}, c.bias, "beta"),
                                          1e-5f);
  auto *r = F_->createBroadcast("bc", filled(*this, {16}, c.factor, "r"), {4, 16}, 1);
  auto *mul = F_->createMul("mul", ln, r);
  out_ = save(mul);

  EXPECT_EQ(runAndClean(ID::FoldLayerNormArithmetic), c.folds);
  if (c.folds) {
    // The fold keeps the normalization node and replaces its operands, so the save now reads the
    // same node ln, whose scale has become a Mul.
    EXPECT_EQ(result(), ln);
    EXPECT_TRUE(getAs<MulNode>(ln->getScale()));
  } else {
    EXPECT_EQ(result(), mul);
    EXPECT_EQ(ln->getScale(), scale);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folding, LayerNormScaleTest, ::testing::ValuesIn(layerNormScaleCases),
    [](const ::testing::TestParamInfo<LayerNormScaleCase> &i) {
      return std::string(i.param.name);
    });

/// Answers yes to fusing any activation.
class FusingBackend final : public Backend {
public:
  std::string getBackendName() const override { return "Fusing"; }
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *, const BackendOptions &) const override {
    // Backend requires this override, but the tests only ask whether an activation may be fused,
    // so an attempt to compile is answered with an error.
    return MAKE_ERR("not for compiling");
  }
  bool isOpSupported(const NodeInfo &) const override { return true; }
  bool supportsFusedActivation(Node *, Node *) const override { return true; }
};

class FuseActivationTest : public GraphOptTest {};

// Goes through the refusals around one success: without a backend nothing is fused, with a willing
// one the clip moves into the convolution, and a second attempt is refused because the convolution
// can carry only one activation.
TEST_F(FuseActivationTest, FusesOnlyWhereTheBackendAgrees) {
  auto *conv = conv1x1(*this, input({1, 2, 2, 2}), 2);
  out_ = save(F_->createClip("clip", conv, 0.0f, 6.0f));
  EXPECT_FALSE(fuseActivation(conv, F_, nullptr));
  FusingBackend B;
  ASSERT_TRUE(fuseActivation(conv, F_, &B));
  EXPECT_EQ(conv->getFusedActivation(), FusedActivation::CLIP);
  EXPECT_EQ(conv->getFusedActivationArgs(), llvm::ArrayRef<float>({0.0f, 6.0f}));
  // The save reads the convolution directly, so the clip is bypassed and not applied twice.
  EXPECT_EQ(result(), conv);
  EXPECT_FALSE(fuseActivation(conv, F_, &B)) << "already carries one";
  // The bypassed Clip has no user left, and DCE clears it away before the function is verified.
  runDCEPass(F_, cctx_);
  EXPECT_TRUE(F_->verify());
}

// The second save needs the values before the ReLU. The backend agrees to any fusion, so the
// refusal here can only come from the second user.
TEST_F(FuseActivationTest, ConvolutionWithTwoUsersIsNotFused) {
  auto *conv = conv1x1(*this, input({1, 2, 2, 2}), 2);
  save(F_->createRELU("relu", conv));
  save(conv, "raw");
  FusingBackend B;
  EXPECT_FALSE(fuseActivation(conv, F_, &B));
  EXPECT_EQ(conv->getFusedActivation(), FusedActivation::NONE);
}

TEST(FindSlicesThatSpanInput, OrdersAndRefuses) {
  Module mod;
  Function *F = mod.createFunction("f");
  auto *x = mod.createPlaceholder(ElemKind::FloatTy, {5, 3}, "x", false);
  auto *a = F->createSlice("a", x, {0, 0}, {2, 3});
  auto *b = F->createSlice("b", x, {2, 0}, {5, 3});
  // Starts and ends at row 2, so it has no rows and lies exactly at the border between a and b.
  auto *empty = F->createSlice("e", x, {2, 0}, {2, 3});
  // Ends at row 4 of 5: together with a it leaves the last row uncovered, although the two join
  // without a gap.
  auto *short1 = F->createSlice("s", x, {2, 0}, {4, 3});
  std::vector<SliceNode *> order;
  // The slices are passed in reverse, and the result must list them by their start along dimension
  // 0, which lets a caller use slices collected in any order.
  EXPECT_TRUE(findSlicesThatSpanInput({b, a}, 0, order));
  EXPECT_EQ(order, (std::vector<SliceNode *>{a, b}));
  // The vector is an output that the calls fill, so it is emptied between them to keep one result
  // out of the next.
  order.clear();
  // With no slices there is no input to span, so the answer is false.
  EXPECT_FALSE(findSlicesThatSpanInput({}, 0, order));
  order.clear();
  EXPECT_FALSE(findSlicesThatSpanInput({a, short1}, 0, order));
  order.clear();
  // A slice of extent 0 follows itself; the search still ends.
  EXPECT_TRUE(findSlicesThatSpanInput({a, empty, b}, 0, order));
  // Uses the order left by the call just before, so it must not be cleared in between. The empty
  // slice adds no rows and must not break the chain 0 to 2, 2 to 2, 2 to 5.
  EXPECT_TRUE(slicesCoverInput(order, 0));
}

} // namespace
