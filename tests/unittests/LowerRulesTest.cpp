// The lowered form of every lowering rule: a small graph with one node of
// the kind, lowered by a backend that lowers only that kind, so that the
// listing shows exactly what the rule builds.

#include "CompilePipelineTestUtils.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using Kind = Kinded::Kind;

// The placeholder belongs to the module rather than the function, so no listing below has a line
// for it; it shows up only as an operand. Its name is therefore part of the expected text, and
// renaming an input in a case means editing that case's listing too.
Placeholder *input(Function &F, llvm::StringRef name, ElemKind kind,
                   llvm::ArrayRef<dim_t> dims) {
  return F.getParent()->createPlaceholder(kind, dims, name, false);
}

// Float shorthand. The overload is picked by the third argument: a braced list of dimensions lands
// here, while an ElemKind before the dimensions selects the general form.
Placeholder *input(Function &F, llvm::StringRef name,
                   llvm::ArrayRef<dim_t> dims) {
  return input(F, name, ElemKind::FloatTy, dims);
}

// Input with a quantized type, where a stored integer q stands for scale * (q - offset). With
// Int8QTy, scale 0.1 and offset 0 the representable range is -12.8 to 12.7, which is how such
// types are printed in the listings.
Placeholder *quantized(Function &F, llvm::StringRef name, ElemKind kind,
                       llvm::ArrayRef<dim_t> dims, float scale,
                       int32_t offset) {
  // Scale and offset go before the name in this overload, unlike the parameter order of the helper
  // itself.
  return F.getParent()->createPlaceholder(kind, dims, scale, offset, name,
                                          false);
}

// One row of the table below. The rows are brace-initialized by position, so the order of the
// fields is fixed by the table: moving a field means rewriting every row.
struct RuleCase {
  // Becomes the suffix of the gtest name, so it has to be unique in the table and may hold only
  // letters, digits and underscores.
  const char *name;
  /// The kind whose rule is shown.
  Kind kind;
  /// Builds the graph; the value it returns is saved as "out".
  std::function<NodeValue(Function &F)> build;
  /// The whole function after lowering.
  const char *lowered;
};

// Carries no state of its own. Each case makes a fresh Module in the test body, so names handed
// out in one case can't change the suffixes expected in another.
class LoweringRule : public ::testing::TestWithParam<RuleCase> {};

// Runs one row: build the graph, check it, lower the single kind in place, then compare the entire
// listing as text. Because the comparison covers names, types and node order, reordering the
// create calls inside a rule fails its case even when the arithmetic is unchanged.
TEST_P(LoweringRule, BuildsTheLoweredForm) {
  const RuleCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  // The Save gives the result a user, and after lowering its operand names the node that took
  // over. It exists before the rule runs, so it is listed ahead of the nodes the rule adds; where
  // the original node survives, that node comes first and the Save second.
  F->createSave("out", c.build(*F));
  // A fatal check: an ill-formed input graph ends the case here, with its listing printed, instead
  // of surfacing later as a confusing mismatch in the lowered text.
  ASSERT_TRUE(F->verify()) << describeFunction(*F);

  PipelineTestBackend backend;
  // Without this the nodes a rule produces could be lowered in turn. With it, a FullyConnected
  // made from a Gemm, or a Sigmoid made from a Swish, stays visible in the listing.
  backend.lowerAll = false;
  backend.lowerKinds = {c.kind};
  // The context is given only a pointer to this map, so the map must be declared first and outlive
  // the context.
  LoweredInfoMap lowered;
  CompilationContext cctx(nullptr, &lowered);
  lower(F, cctx, &backend);

  // Suffixes such as "__1" are part of the match. They appear when a rule asks for a name that is
  // already in use, for instance that of the node it is replacing, which is still in the function
  // at that moment.
  EXPECT_EQ(describeFunction(*F), c.lowered);
  // Non-fatal like the comparison above, so a wrong listing and an invalid graph are both reported
  // in one run.
  EXPECT_TRUE(F->verify());
}

// clang-format off
const RuleCase ruleCases[] = {
    // Convolution and pooling.
    {"PadIsASplatWithTheInputInserted", Kind::PadNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // The pads list all leading amounts and then all trailing ones: {0, 1, 0, 2} puts 1 before
       // and 2 after in dimension 1. That gives 1 + 3 + 2 = 6 columns, and the input is inserted
       // at [0,1] over a splat of the fill value.
       return F.createPad("pad", input(F, "x", {1, 3}),
                          M.uniqueType(ElemKind::FloatTy, {1, 6}), 0,
                          {0, 1, 0, 2}, 0.5f)->getResult();
     },
     "Save out_save(pad_insert, out) :\n"
     "Splat pad_pad_const() value=0.5 : float<1 x 6>\n"
     "InsertTensor pad_insert(pad_pad_const, x) start=[0,1] count=1 axis=0 : float<1 x 6>\n"},
    // Negative amounts crop: the kept part is sliced out first.
    {"CroppingPadSlicesBeforeInserting", Kind::PadNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // Dimension 0 grows by 1 in front, 2 + 1 = 3. Dimension 1 loses 2 in front and gains 1
       // behind, 5 - 2 + 1 = 4. The negative amount becomes the slice start [0,2], leaving 2 x 3,
       // and counts as 0 for the insertion, hence start [1,0].
       return F.createPad("pad", input(F, "x", {2, 5}),
                          M.uniqueType(ElemKind::FloatTy, {3, 4}), 0,
                          {1, -2, 0, 1}, 1.5f)->getResult();
     },
     "Save out_save(pad_insert, out) :\n"
     "Slice pad_crop(x) start=[0,2] : float<2 x 3>\n"
     "Splat pad_pad_const() value=1.5 : float<3 x 4>\n"
     "InsertTensor pad_insert(pad_pad_const, pad_crop) start=[1,0] count=1 axis=0 : float<3 x 4>\n"},
    {"PerPixelConvolutionIsAFullyConnectedLayer", Kind::ConvolutionNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // With a 1 x 1 kernel, unit strides, no padding and one group, each pixel is computed
       // alone. The 1 * 7 * 7 = 49 pixels become rows of 64 channels, and the result is folded
       // back to 1 x 7 x 7 x 128. The filter is stored output-first, 128 x 64, and needs the
       // transpose because FullyConnected wants its weights as input by output.
       return F.createConv("conv", input(F, "x", {1, 7, 7, 64}),
                           input(F, "w", {128, 1, 1, 64}),
                           input(F, "b", {128}),
                           M.uniqueType(ElemKind::FloatTy, {1, 7, 7, 128}),
                           {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
           ->getResult();
     },
     "Save out_save(conv_ReshapeOutput, out) :\n"
     "Reshape conv_ReshapeInput(x) : float<49 x 64>\n"
     "Reshape conv_ReshapeWeights(w) : float<128 x 64>\n"
     "Transpose conv_TransposeWeights(conv_ReshapeWeights) shuffle=[1,0] : float<64 x 128>\n"
     "FullyConnected conv__1(conv_ReshapeInput, conv_TransposeWeights, b) : float<49 x 128>\n"
     "Reshape conv_ReshapeOutput(conv__1) : float<1 x 7 x 7 x 128>\n"},
    {"GlobalAdaptivePoolIsAnAvgPool", Kind::AdaptiveAvgPoolNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // An output of one pixel has a single window, the whole image, so the kernel is the input's
       // 7 x 7 with stride 1 and no padding.
       return F.createAdaptiveAvgPool(
                   "pool", input(F, "x", {1, 7, 7, 8}),
                   M.uniqueType(ElemKind::FloatTy, {1, 1, 1, 8}))
           ->getResult();
     },
     "Save out_save(pool__1, out) :\n"
     "AvgPool pool__1(x) kernels=[7,7] strides=[1,1] pads=[0,0,0,0] : float<1 x 1 x 1 x 8>\n"},
    {"AdaptivePoolToSeveralPixelsStays", Kind::AdaptiveAvgPoolNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // The kind is enabled for lowering here as well, but the rule declines an output of 2 x 2,
       // so the node is kept. That is why the pool line precedes the Save.
       return F.createAdaptiveAvgPool(
                   "pool", input(F, "x", {1, 7, 7, 8}),
                   M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 8}))
           ->getResult();
     },
     "AdaptiveAvgPool pool(x) : float<1 x 2 x 2 x 8>\n"
     "Save out_save(pool, out) :\n"},
    {"ChannelShuffleSwapsTheGroupDimensions", Kind::ChannelShuffleNodeKind,
     [](Function &F) {
       // Two groups split the 6 channels of dimension 1 into 2 x 3; swapping those two dimensions
       // and merging them again interleaves the groups. Channels 0 1 2 3 4 5 come out as 0 3 1 4 2
       // 5.
       return F.createChannelShuffle("shuffle", input(F, "x", {1, 6, 4}), 2, 1)
           ->getResult();
     },
     "Save out_save(shuffle_reshape2, out) :\n"
     "Reshape shuffle_reshape1(x) : float<1 x 2 x 3 x 4>\n"
     "Transpose shuffle_transpose(shuffle_reshape1) shuffle=[0,2,1,3] : float<1 x 3 x 2 x 4>\n"
     "Reshape shuffle_reshape2(shuffle_transpose) : float<1 x 6 x 4>\n"},

    // Matrix operators.
    {"GemmOfAFullyConnectedLayer", Kind::GemmNodeKind,
     [](Function &F) {
       // Both factors are 1 and the addend is a vector as wide as the result, which is exactly a
       // FullyConnected bias. Only b needs work: its transpose turns 4 x 3 into the 3 x 4 that the
       // weights require.
       return F.createGemm("gemm", input(F, "a", {2, 3}),
                           input(F, "b", {4, 3}), input(F, "c", {4}), 1.0f,
                           1.0f, false, true)->getResult();
     },
     "Save out_save(gemm__1, out) :\n"
     "Transpose gemm_TransposeB(b) shuffle=[1,0] : float<3 x 4>\n"
     "FullyConnected gemm__1(a, gemm_TransposeB, c) : float<2 x 4>\n"},
    {"GemmWithAMatrixAddend", Kind::GemmNodeKind,
     [](Function &F) {
       // Here c already has the full 2 x 4 shape of the product, so it can't serve as a bias
       // vector and a plain Add is used. Factors of 1 leave no Splat or Mul behind.
       return F.createGemm("gemm", input(F, "a", {2, 3}),
                           input(F, "b", {3, 4}), input(F, "c", {2, 4}), 1.0f,
                           1.0f, false, false)->getResult();
     },
     "Save out_save(gemm_AddC, out) :\n"
     "MatMul gemm_MatMul(a, b) : float<2 x 4>\n"
     "Add gemm_AddC(gemm_MatMul, c) : float<2 x 4>\n"},
    {"GemmScalesBothTerms", Kind::GemmNodeKind,
     [](Function &F) {
       // Factors other than 1 rule out the FullyConnected form. Beta is applied to c while it is
       // still 4 elements long, so its splat is float<4>, and the scaled vector is spread over the
       // rows by the BatchedAdd. Alpha has to scale the full 2 x 4 product.
       return F.createGemm("gemm", input(F, "a", {3, 2}),
                           input(F, "b", {3, 4}), input(F, "c", {4}), 2.0f,
                           3.0f, true, false)->getResult();
     },
     "Save out_save(gemm_AddC, out) :\n"
     "Transpose gemm_TransposeA(a) shuffle=[1,0] : float<2 x 3>\n"
     "MatMul gemm_MatMul(gemm_TransposeA, b) : float<2 x 4>\n"
     "Splat gemm_AlphaSplat() value=2 : float<2 x 4>\n"
     "Mul gemm_AlphaMul(gemm_AlphaSplat, gemm_MatMul) : float<2 x 4>\n"
     "Splat gemm_BetaSplat() value=3 : float<4>\n"
     "Mul gemm_BetaMul(gemm_BetaSplat, c) : float<4>\n"
     "BatchedAdd gemm_AddC(gemm_AlphaMul, gemm_BetaMul) : float<2 x 4>\n"},
    {"GemmWithoutBetaIgnoresItsAddend", Kind::GemmNodeKind,
     [](Function &F) {
       // A beta of 0 drops the addend altogether instead of multiplying it by zero, so c has no
       // user in the result. With no addend there is no bias either, and the bare MatMul remains.
       return F.createGemm("gemm", input(F, "a", {2, 3}),
                           input(F, "b", {3, 4}), input(F, "c", {4}), 1.0f,
                           0.0f, false, false)->getResult();
     },
     "Save out_save(gemm_MatMul, out) :\n"
     "MatMul gemm_MatMul(a, b) : float<2 x 4>\n"},
    {"FullyConnectedIsAMatMulAndABatchedAdd", Kind::FullyConnectedNodeKind,
     [](Function &F) {
       // The product of 2 x 3 and 3 x 4 is 2 x 4, and the 4 biases are added to both rows.
       return F.createFullyConnected("fc", input(F, "x", {2, 3}),
                                     input(F, "w", {3, 4}),
                                     input(F, "b", {4}))->getResult();
     },
     "Save out_save(fc_bias, out) :\n"
     "MatMul fc_dot(x, w) : float<2 x 4>\n"
     "BatchedAdd fc_bias(fc_dot, b) : float<2 x 4>\n"},
    {"FullyConnectedGradIsThreeProducts", Kind::FullyConnectedGradNodeKind,
     [](Function &F) {
       // The inputs are kept in variables because the forward node and the gradient node must
       // share them. Calling the helper twice would create two different placeholders.
       NodeValue x = input(F, "x", {2, 3});
       NodeValue w = input(F, "w", {3, 4});
       NodeValue b = input(F, "b", {4});
       auto *fc = F.createFullyConnected("fc", x, w, b);
       // The gradients come out as dx = dy * transpose(w), dw = transpose(x) * dy and db = the sum
       // of dy over its rows. The forward result is an operand of the gradient node, yet no
       // product reads it, so the FullyConnected has lost its last user and is absent from the
       // listing.
       auto *grad = F.addNode(new FullyConnectedGradNode(
           "fcg", x, w, b, fc->getResult(), input(F, "dy", {2, 4})));
       // A node with several results needs one Save per result, otherwise the part computing it
       // would have no user. Saves are listed in creation order, so these two come before "out",
       // which the test adds once the builder returns.
       F.createSave("dw", grad->getGradOfInputNamedWeights());
       F.createSave("db", grad->getGradOfInputNamedBias());
       return grad->getGradOfInputNamedInput();
     },
     "Save dw_save(fcg_weight_dot, dw) :\n"
     "Save db_save(fcg_bias_reduce, db) :\n"
     "Save out_save(fcg_output_reshape, out) :\n"
     "Transpose fcg_weight_transpose(w) shuffle=[1,0] : float<4 x 3>\n"
     "MatMul fcg_output_dot(dy, fcg_weight_transpose) : float<2 x 3>\n"
     "Reshape fcg_output_reshape(fcg_output_dot) : float<2 x 3>\n"
     "Reshape fcg_output_flatten(x) : float<2 x 3>\n"
     "Transpose fcg_output_transpose(fcg_output_flatten) shuffle=[1,0] : float<3 x 2>\n"
     "MatMul fcg_weight_dot(fcg_output_transpose, dy) : float<3 x 4>\n"
     "BatchedReduceAdd fcg_bias_reduce(dy) axis=0 : float<4>\n"},
    {"BatchedMulTilesItsSlice", Kind::BatchedMulNodeKind,
     [](Function &F) {
       // The 5 elements are viewed as one row of 1 x 5 and repeated 4 times, once per batch entry,
       // so that an ordinary elementwise Mul fits.
       return F.createBatchedMul("bm", input(F, "batch", {4, 5}),
                                 input(F, "slice", {5}))->getResult();
     },
     "Save out_save(batched_mul, out) :\n"
     "Reshape slice_tiled(slice) : float<1 x 5>\n"
     "Tile slice_tiled__1(slice_tiled) count=4 axis=0 : float<4 x 5>\n"
     "Mul batched_mul(batch, slice_tiled__1) : float<4 x 5>\n"},
    {"BatchMatMulIsOneMatMulPerBatch", Kind::BatchMatMulNodeKind,
     [](Function &F) {
       // Both batches take the same path: slice out one entry, drop the leading 1, multiply.
       // Concat joins along an existing dimension, so the two 3 x 5 products stack to 6 x 5, and
       // the last Reshape restores the batch dimension as 2 x 3 x 5.
       return F.createBatchMatMul("bmm", input(F, "l", {2, 3, 4}),
                                  input(F, "r", {2, 4, 5}))->getResult();
     },
     "Save out_save(bmm_reshapeResult, out) :\n"
     "Slice bmm_sliceA_0(l) start=[0,0,0] : float<1 x 3 x 4>\n"
     "Slice bmm_sliceB_0(r) start=[0,0,0] : float<1 x 4 x 5>\n"
     "Reshape bmm_sliceA_0_reshape(bmm_sliceA_0) : float<3 x 4>\n"
     "Reshape bmm_sliceB_0_reshape(bmm_sliceB_0) : float<4 x 5>\n"
     "MatMul bmm_MatMul_0(bmm_sliceA_0_reshape, bmm_sliceB_0_reshape) : float<3 x 5>\n"
     "Slice bmm_sliceA_1(l) start=[1,0,0] : float<1 x 3 x 4>\n"
     "Slice bmm_sliceB_1(r) start=[1,0,0] : float<1 x 4 x 5>\n"
     "Reshape bmm_sliceA_1_reshape(bmm_sliceA_1) : float<3 x 4>\n"
     "Reshape bmm_sliceB_1_reshape(bmm_sliceB_1) : float<4 x 5>\n"
     "MatMul bmm_MatMul_1(bmm_sliceA_1_reshape, bmm_sliceB_1_reshape) : float<3 x 5>\n"
     "Concat bmm_concat(bmm_MatMul_0, bmm_MatMul_1) dim=0 : float<6 x 5>\n"
     "Reshape bmm_reshapeResult(bmm_concat) : float<2 x 3 x 5>\n"},
    {"BatchMatMulOfOneBatchStillConcatenates", Kind::BatchMatMulNodeKind,
     [](Function &F) {
       // A batch of one has no shortcut: the slices and a Concat with a single operand are still
       // emitted. A special case added to the rule would change this listing.
       return F.createBatchMatMul("bmm", input(F, "l", {1, 3, 4}),
                                  input(F, "r", {1, 4, 5}))->getResult();
     },
     "Save out_save(bmm_reshapeResult, out) :\n"
     "Slice bmm_sliceA_0(l) start=[0,0,0] : float<1 x 3 x 4>\n"
     "Slice bmm_sliceB_0(r) start=[0,0,0] : float<1 x 4 x 5>\n"
     "Reshape bmm_sliceA_0_reshape(bmm_sliceA_0) : float<3 x 4>\n"
     "Reshape bmm_sliceB_0_reshape(bmm_sliceB_0) : float<4 x 5>\n"
     "MatMul bmm_MatMul_0(bmm_sliceA_0_reshape, bmm_sliceB_0_reshape) : float<3 x 5>\n"
     "Concat bmm_concat(bmm_MatMul_0) dim=0 : float<3 x 5>\n"
     "Reshape bmm_reshapeResult(bmm_concat) : float<1 x 3 x 5>\n"},
    {"TileIsAnInsertionIntoATouch", Kind::TileNodeKind,
     [](Function &F) {
       // Four copies of 2 rows along axis 0, starting at [0,0], cover all 8 rows. No element of
       // the touched tensor is left over, which is why it doesn't need to be filled first.
       return F.createTile("tile", input(F, "x", {2, 3}), 4, 0)->getResult();
     },
     "Save out_save(tile__1, out) :\n"
     "Touch init() : float<8 x 3>\n"
     "InsertTensor tile__1(init, x) start=[0,0] count=4 axis=0 : float<8 x 3>\n"},
    {"BroadcastIsAReshapeAndATile", Kind::BroadcastNodeKind,
     [](Function &F) {
       // Axis 1 says where the input's first dimension lands in the output. The dimension it lacks
       // is added as a 1 by the Reshape, and then each dimension whose extent differs gets a Tile,
       // here 1 to 2 in dimension 0.
       return F.createBroadcast("bc", input(F, "x", {3}), {2, 3}, 1)
           ->getResult();
     },
     "Save out_save(bc_tile0, out) :\n"
     "Reshape bc_reshape(x) : float<1 x 3>\n"
     "Tile bc_tile0(bc_reshape) count=2 axis=0 : float<2 x 3>\n"},
    {"BroadcastToItsOwnShapeHasNoTile", Kind::BroadcastNodeKind,
     [](Function &F) {
       // After the Reshape the shape already equals the target {1, 3}, so no dimension needs
       // repeating and the Save reads the Reshape directly.
       return F.createBroadcast("bc", input(F, "x", {3}), {1, 3}, 1)
           ->getResult();
     },
     "Save out_save(bc_reshape, out) :\n"
     "Reshape bc_reshape(x) : float<1 x 3>\n"},
    {"BatchNormalizationIsBroadcastArithmetic",
     Kind::BatchNormalizationNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // The result is (x - mean) * gamma / sqrt(var + epsilon) + beta. The root and the quotient
       // are computed on 3 channel values and only then broadcast to 1 x 2 x 2 x 3. This call
       // takes beta before gamma; the listing shows which is which, gamma in the Div and beta in
       // the last Add. The 0.9 has no effect on the lowered form.
       return F.createBatchNormalization(
                   "bn", M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 3}),
                   input(F, "x", {1, 2, 2, 3}), input(F, "beta", {3}),
                   input(F, "gamma", {3}), input(F, "mean", {3}),
                   input(F, "var", {3}), 3, 1e-5f, 0.9f)
           ->getResult();
     },
     "Save out_save(bn_result, out) :\n"
     "Splat bn_epsilon() value=1e-05 : float<3>\n"
     "Add bn_var_plus_eps(var, bn_epsilon) : float<3>\n"
     "Splat bn_sqrt_var_plus_eps() value=0.5 : float<3>\n"
     "Pow bn_sqrt_var_plus_eps__1(bn_var_plus_eps, bn_sqrt_var_plus_eps) : float<3>\n"
     "Div bn_inverse_sqrt_var_plus_eps(gamma, bn_sqrt_var_plus_eps__1) : float<3>\n"
     "Broadcast bn_muBroadcasted(mean) axis=3 : float<1 x 2 x 2 x 3>\n"
     "Broadcast bn_coefBroadcasted(bn_inverse_sqrt_var_plus_eps) axis=3 : float<1 x 2 x 2 x 3>\n"
     "Broadcast bn_betaBroadcasted(beta) axis=3 : float<1 x 2 x 2 x 3>\n"
     "Sub bn_in_minus_mean(x, bn_muBroadcasted) : float<1 x 2 x 2 x 3>\n"
     "Mul bn_mul_coef(bn_in_minus_mean, bn_coefBroadcasted) : float<1 x 2 x 2 x 3>\n"
     "Add bn_result(bn_mul_coef, bn_betaBroadcasted) : float<1 x 2 x 2 x 3>\n"},
    {"BatchNormalizationGradOfChannelsFirst",
     Kind::BatchNormalizationGradNodeKind,
     [](Function &F) {
       // Channels sit in dimension 1 here. The sums per channel therefore swap dimensions 1 and 3
       // first and flatten to 2 * 5 * 4 = 40 rows of 3 channels, so that reducing axis 0 leaves
       // one value per channel.
       NodeValue x = input(F, "x", {2, 3, 4, 5});
       // With N = 40 samples per channel and h = x - mean, dx is gamma / (N * sqrt(var + epsilon))
       // * (N * dy - sum(dy) - h * sum(dy * h) / (var + epsilon)); 1 / N is the 0.025 splat. The
       // constructor takes gamma before beta, the reverse of createBatchNormalization in the case
       // above.
       auto *grad = F.addNode(new BatchNormalizationGradNode(
           "bng", x, input(F, "gamma", {3}), input(F, "beta", {3}),
           input(F, "mean", {3}), input(F, "var", {3}), input(F, "y", {2, 3, 4, 5}),
           input(F, "dy", {2, 3, 4, 5}), 1, 1e-5f, 0.9f));
       // dgamma is sum(dy * h) / sqrt(var + epsilon), built from values the input gradient has
       // already computed.
       F.createSave("dgamma", grad->getGradOfInputNamedScale());
       // dbeta is simply the sum of dy over the 40 samples of each channel, the same node that is
       // broadcast for the input gradient.
       F.createSave("dbeta", grad->getGradOfInputNamedBias());
       // The running mean and variance receive no gradient: this result and the variance's below
       // are one shared zero splat, which the rule creates last.
       F.createSave("dmean", grad->getGradOfInputNamedMean());
       F.createSave("dvar", grad->getGradOfInputNamedVar());
       return grad->getGradOfInputNamedInput();
     },
     "Save dgamma_save(bng_gammaG, dgamma) :\n"
     "Save dbeta_save(bng_sumDy_reduced, dbeta) :\n"
     "Save dmean_save(zero, dmean) :\n"
     "Save dvar_save(zero, dvar) :\n"
     "Save out_save(bng_inG, out) :\n"
     "Broadcast bng_mean_broadcasted(mean) axis=1 : float<2 x 3 x 4 x 5>\n"
     "Sub bng_x_minus_mean(x, bng_mean_broadcasted) : float<2 x 3 x 4 x 5>\n"
     "Mul bng_dy_mul_h_minus_mu(dy, bng_x_minus_mean) : float<2 x 3 x 4 x 5>\n"
     "Transpose bng_sumDyhmu_transpose(bng_dy_mul_h_minus_mu) shuffle=[0,3,2,1] : float<2 x 5 x 4 x 3>\n"
     "Transpose bng_sumDy_transpose(dy) shuffle=[0,3,2,1] : float<2 x 5 x 4 x 3>\n"
     "Reshape bng_sumDyhmu_flat(bng_sumDyhmu_transpose) : float<40 x 3>\n"
     "Reshape bng_sumDy_flat(bng_sumDy_transpose) : float<40 x 3>\n"
     "BatchedReduceAdd bng_sumDyhmu_reduced(bng_sumDyhmu_flat) axis=0 : float<3>\n"
     "BatchedReduceAdd bng_sumDy_reduced(bng_sumDy_flat) axis=0 : float<3>\n"
     "Splat bng_epsilon() value=1e-05 : float<3>\n"
     "Splat one() value=1 : float<3>\n"
     "Splat bng_invNSplat() value=0.025 : float<3>\n"
     "Add bng_var_plus_eps(var, bng_epsilon) : float<3>\n"
     "Div bng_inverse_var_plus_eps(one, bng_var_plus_eps) : float<3>\n"
     "Splat bng_invVarSqrt() value=0.5 : float<3>\n"
     "Pow bng_invVarSqrt__1(bng_inverse_var_plus_eps, bng_invVarSqrt) : float<3>\n"
     "Mul bng_invN_gamma(bng_invNSplat, gamma) : float<3>\n"
     "Mul bng_invN_gamma_invVarSqrt(bng_invN_gamma, bng_invVarSqrt__1) : float<3>\n"
     "Mul bng_invVar_sumDyhmu(bng_inverse_var_plus_eps, bng_sumDyhmu_reduced) : float<3>\n"
     "Broadcast bng_coef1_broadcasted(bng_invN_gamma_invVarSqrt) axis=1 : float<2 x 3 x 4 x 5>\n"
     "Broadcast bng_coef2_broadcasted(bng_invVar_sumDyhmu) axis=1 : float<2 x 3 x 4 x 5>\n"
     "Broadcast bng_sumDy_broadcasted(bng_sumDy_reduced) axis=1 : float<2 x 3 x 4 x 5>\n"
     "Splat bng_samplesPerChannel() value=40 : float<2 x 3 x 4 x 5>\n"
     "Mul bng_NSplat_outG(bng_samplesPerChannel, dy) : float<2 x 3 x 4 x 5>\n"
     "Sub bng_inBrackets_2ops(bng_NSplat_outG, bng_sumDy_broadcasted) : float<2 x 3 x 4 x 5>\n"
     "Mul bng_hmu_coef2(bng_x_minus_mean, bng_coef2_broadcasted) : float<2 x 3 x 4 x 5>\n"
     "Sub bng_inBrackets(bng_inBrackets_2ops, bng_hmu_coef2) : float<2 x 3 x 4 x 5>\n"
     "Mul bng_inG(bng_coef1_broadcasted, bng_inBrackets) : float<2 x 3 x 4 x 5>\n"
     "Mul bng_gammaG(bng_sumDyhmu_reduced, bng_invVarSqrt__1) : float<3>\n"
     "Splat zero() value=0 : float<3>\n"},
    {"InstanceNormalizationOfChannelsFirst",
     Kind::InstanceNormalizationNodeKind,
     [](Function &F) {
       // Statistics are taken per instance and channel, over 4 * 5 = 20 samples. Instead of
       // normalizing and then scaling, the rule merges both steps: scale = gamma / sqrt(var +
       // epsilon) and bias = beta - scale * mean, so that the result is x * scale + bias. The
       // shuffle [0,3,2,1] is its own inverse, so the same one restores the channel position at
       // the end.
       return F.createInstanceNormalization(
                   "in", input(F, "x", {2, 3, 4, 5}), input(F, "beta", {3}),
                   input(F, "gamma", {3}), 1, 1e-5f)
           ->getResult();
     },
     "Save out_save(in_result_transpose, out) :\n"
     "Transpose in_in_transpose(x) shuffle=[0,3,2,1] : float<2 x 5 x 4 x 3>\n"
     "Reshape in_in_flat(in_in_transpose) : float<2 x 20 x 3>\n"
     "BatchedReduceAdd in_in_sum(in_in_flat) axis=1 : float<2 x 3>\n"
     "Splat in_samplesPerInstanceSplat() value=20 : float<2 x 3>\n"
     "Div in_localMean(in_in_sum, in_samplesPerInstanceSplat) : float<2 x 3>\n"
     "Reshape in_localMean_reshape(in_localMean) : float<2 x 1 x 3>\n"
     "Tile in_localMean_tile(in_localMean_reshape) count=20 axis=1 : float<2 x 20 x 3>\n"
     "Sub in_x_mu(in_in_flat, in_localMean_tile) : float<2 x 20 x 3>\n"
     "BatchedReduceSumSquare in_x_mu_sum_square(in_x_mu) axis=1 : float<2 x 3>\n"
     "Div in_localVar(in_x_mu_sum_square, in_samplesPerInstanceSplat) : float<2 x 3>\n"
     "Splat in_epsilonSplat() value=1e-05 : float<2 x 3>\n"
     "Add in_locaVar2(in_localVar, in_epsilonSplat) : float<2 x 3>\n"
     "Splat in_locaVar() value=0.5 : float<2 x 3>\n"
     "Pow in_locaVar__1(in_locaVar2, in_locaVar) : float<2 x 3>\n"
     "Reshape in_scale_reshape(gamma) : float<1 x 3>\n"
     "Tile in_scale_tile(in_scale_reshape) count=2 axis=0 : float<2 x 3>\n"
     "Reshape in_bias_reshape(beta) : float<1 x 3>\n"
     "Tile in_bias_tile1(in_bias_reshape) count=2 axis=0 : float<2 x 3>\n"
     "Div in_merged_scale(in_scale_tile, in_locaVar__1) : float<2 x 3>\n"
     "Mul in_scaled_mean(in_merged_scale, in_localMean) : float<2 x 3>\n"
     "Sub in_merged_bias(in_bias_tile1, in_scaled_mean) : float<2 x 3>\n"
     "Reshape in_merged_scale_reshape(in_merged_scale) : float<2 x 1 x 3>\n"
     "Tile in_merged_scale_tile(in_merged_scale_reshape) count=20 axis=1 : float<2 x 20 x 3>\n"
     "Reshape in_merged_bias_reshape(in_merged_bias) : float<2 x 1 x 3>\n"
     "Tile in_merged_bias_tile(in_merged_bias_reshape) count=20 axis=1 : float<2 x 20 x 3>\n"
     "Mul in_mul(in_in_flat, in_merged_scale_tile) : float<2 x 20 x 3>\n"
     "Add in_result(in_mul, in_merged_bias_tile) : float<2 x 20 x 3>\n"
     "Reshape in_result_reshape(in_result) : float<2 x 5 x 4 x 3>\n"
     "Transpose in_result_transpose(in_result_reshape) shuffle=[0,3,2,1] : float<2 x 3 x 4 x 5>\n"},
    {"InstanceNormalizationOfChannelsLast",
     Kind::InstanceNormalizationNodeKind,
     [](Function &F) {
       // The channel dimension is already last, so both transposes disappear and the Save reads
       // the closing Reshape. The Reshapes stay even though 2 x 4 x 3 maps to itself. The divisor
       // is 4, the samples of one channel in one instance.
       return F.createInstanceNormalization(
                   "in", input(F, "x", {2, 4, 3}), input(F, "beta", {3}),
                   input(F, "gamma", {3}), 2, 1e-5f)
           ->getResult();
     },
     "Save out_save(in_result_reshape, out) :\n"
     "Reshape in_in_flat(x) : float<2 x 4 x 3>\n"
     "BatchedReduceAdd in_in_sum(in_in_flat) axis=1 : float<2 x 3>\n"
     "Splat in_samplesPerInstanceSplat() value=4 : float<2 x 3>\n"
     "Div in_localMean(in_in_sum, in_samplesPerInstanceSplat) : float<2 x 3>\n"
     "Reshape in_localMean_reshape(in_localMean) : float<2 x 1 x 3>\n"
     "Tile in_localMean_tile(in_localMean_reshape) count=4 axis=1 : float<2 x 4 x 3>\n"
     "Sub in_x_mu(in_in_flat, in_localMean_tile) : float<2 x 4 x 3>\n"
     "BatchedReduceSumSquare in_x_mu_sum_square(in_x_mu) axis=1 : float<2 x 3>\n"
     "Div in_localVar(in_x_mu_sum_square, in_samplesPerInstanceSplat) : float<2 x 3>\n"
     "Splat in_epsilonSplat() value=1e-05 : float<2 x 3>\n"
     "Add in_locaVar2(in_localVar, in_epsilonSplat) : float<2 x 3>\n"
     "Splat in_locaVar() value=0.5 : float<2 x 3>\n"
     "Pow in_locaVar__1(in_locaVar2, in_locaVar) : float<2 x 3>\n"
     "Reshape in_scale_reshape(gamma) : float<1 x 3>\n"
     "Tile in_scale_tile(in_scale_reshape) count=2 axis=0 : float<2 x 3>\n"
     "Reshape in_bias_reshape(beta) : float<1 x 3>\n"
     "Tile in_bias_tile1(in_bias_reshape) count=2 axis=0 : float<2 x 3>\n"
     "Div in_merged_scale(in_scale_tile, in_locaVar__1) : float<2 x 3>\n"
     "Mul in_scaled_mean(in_merged_scale, in_localMean) : float<2 x 3>\n"
     "Sub in_merged_bias(in_bias_tile1, in_scaled_mean) : float<2 x 3>\n"
     "Reshape in_merged_scale_reshape(in_merged_scale) : float<2 x 1 x 3>\n"
     "Tile in_merged_scale_tile(in_merged_scale_reshape) count=4 axis=1 : float<2 x 4 x 3>\n"
     "Reshape in_merged_bias_reshape(in_merged_bias) : float<2 x 1 x 3>\n"
     "Tile in_merged_bias_tile(in_merged_bias_reshape) count=4 axis=1 : float<2 x 4 x 3>\n"
     "Mul in_mul(in_in_flat, in_merged_scale_tile) : float<2 x 4 x 3>\n"
     "Add in_result(in_mul, in_merged_bias_tile) : float<2 x 4 x 3>\n"
     "Reshape in_result_reshape(in_result) : float<2 x 4 x 3>\n"},
    {"MeanVarNormalizationUpdatesTheStatistics",
     Kind::MeanVarNormalizationNodeKind,
     [](Function &F) {
       // The momentum weighs the fresh statistics, not the old ones: new = 0.25 * local + 0.75 *
       // old. A batch mean of 4 with a stored mean of 2 gives 1 + 1.5 = 2.5. Each channel has 2 *
       // 4 = 8 samples, the divisor for both mean and variance.
       auto *mvn = F.addNode(new MeanVarNormalizationNode(
           "mvn", input(F, "x", {2, 3, 4}), input(F, "mean", {3}),
           input(F, "var", {3}), 1, 0.25f));
       // The variance is measured around the mean of this batch, not around the updated running
       // mean, although the broadcast node's name suggests the latter.
       F.createSave("newvar", mvn->getNewVar());
       return mvn->getNewMean();
     },
     "Save newvar_save(mvn_newVar, newvar) :\n"
     "Save out_save(mvn_newMean, out) :\n"
     "Transpose mvn_in_transpose(x) shuffle=[0,2,1] : float<2 x 4 x 3>\n"
     "Reshape mvn_in_flat(mvn_in_transpose) : float<8 x 3>\n"
     "BatchedReduceAdd mvn_in_sum(mvn_in_flat) axis=0 : float<3>\n"
     "Splat mvn_samplesPerChannelSplat() value=8 : float<3>\n"
     "Div mvn_localMean(mvn_in_sum, mvn_samplesPerChannelSplat) : float<3>\n"
     "Broadcast mvn_new_mean_broadcasted(mvn_localMean) axis=1 : float<8 x 3>\n"
     "Sub mvn_x_mu(mvn_in_flat, mvn_new_mean_broadcasted) : float<8 x 3>\n"
     "Splat mvn_x_mu2() value=2 : float<8 x 3>\n"
     "Pow mvn_x_mu2__1(mvn_x_mu, mvn_x_mu2) : float<8 x 3>\n"
     "BatchedReduceAdd mvn_x_mu2_sum(mvn_x_mu2__1) axis=0 : float<3>\n"
     "Div mvn_localVar(mvn_x_mu2_sum, mvn_samplesPerChannelSplat) : float<3>\n"
     "Splat mvn_momentumSplat() value=0.25 : float<3>\n"
     "Splat mvn_oneMinusMomentumSplat() value=0.75 : float<3>\n"
     "Mul mvn_momentum_by_localMean(mvn_momentumSplat, mvn_localMean) : float<3>\n"
     "Mul mvn_1_momentum_by_oldMean(mvn_oneMinusMomentumSplat, mean) : float<3>\n"
     "Add mvn_newMean(mvn_momentum_by_localMean, mvn_1_momentum_by_oldMean) : float<3>\n"
     "Mul mvn_momentum_by_localVar(mvn_momentumSplat, mvn_localVar) : float<3>\n"
     "Mul mvn_1_momentum_by_oldVar(mvn_oneMinusMomentumSplat, var) : float<3>\n"
     "Add mvn_newVar(mvn_momentum_by_localVar, mvn_1_momentum_by_oldVar) : float<3>\n"},
    {"LayerNormalizationOfTheLastDimension",
     Kind::LayerNormalizationNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // The leading dimensions fold into 4 * 10 = 40 rows, each normalized over its 16 elements.
       // With s = 1 / sqrt(var + epsilon), the rule computes x * s + (-mean * s), then multiplies
       // by gamma and adds beta. Epsilon goes under the root, so a constant row gives a finite s.
       // Gamma comes before beta in this call.
       return F.createLayerNormalization(
                   "ln", M.uniqueType(ElemKind::FloatTy, {4, 10, 16}),
                   input(F, "x", {4, 10, 16}), input(F, "gamma", {16}),
                   input(F, "beta", {16}), 1e-5f)
           ->getResult();
     },
     "Save out_save(ln__1, out) :\n"
     "Reshape ln_reshape(x) : float<40 x 16>\n"
     "BatchedReduceAdd ln_mean_add(ln_reshape) axis=1 : float<40>\n"
     "Splat ln_n() value=16 : float<40>\n"
     "Splat ln_epsilon() value=1e-05 : float<40>\n"
     "Splat one() value=1 : float<40>\n"
     "Splat minusOne() value=-1 : float<40>\n"
     "Div ln_mean_div(ln_mean_add, ln_n) : float<40>\n"
     "Reshape ln_mean_reshape(ln_mean_div) : float<40 x 1>\n"
     "Tile ln_mean_tile(ln_mean_reshape) count=16 axis=1 : float<40 x 16>\n"
     "Sub ln_centered(ln_reshape, ln_mean_tile) : float<40 x 16>\n"
     "Mul ln_squared(ln_centered, ln_centered) : float<40 x 16>\n"
     "BatchedReduceAdd ln_stddev_add(ln_squared) axis=1 : float<40>\n"
     "Div ln_stddev_div(ln_stddev_add, ln_n) : float<40>\n"
     "Add ln_stddev_add__1(ln_stddev_div, ln_epsilon) : float<40>\n"
     "Splat ln_stddev_pow() value=0.5 : float<40>\n"
     "Pow ln_stddev_pow__1(ln_stddev_add__1, ln_stddev_pow) : float<40>\n"
     "Div ln_stddev_reciprocal(one, ln_stddev_pow__1) : float<40>\n"
     "Mul ln_bias_mul(ln_stddev_reciprocal, minusOne) : float<40>\n"
     "Mul ln_bias_mul__1(ln_bias_mul, ln_mean_div) : float<40>\n"
     "Reshape ln_scale_reshape(ln_stddev_reciprocal) : float<40 x 1>\n"
     "Reshape ln_bias_reshape(ln_bias_mul__1) : float<40 x 1>\n"
     "Tile ln_scale_tile(ln_scale_reshape) count=16 axis=1 : float<40 x 16>\n"
     "Tile ln_bias_tile(ln_bias_reshape) count=16 axis=1 : float<40 x 16>\n"
     "Reshape ln_beta_reshape(beta) : float<1 x 16>\n"
     "Reshape ln_gamma_reshape(gamma) : float<1 x 16>\n"
     "Tile ln_beta_tile(ln_beta_reshape) count=40 axis=0 : float<40 x 16>\n"
     "Tile ln_gamma_tile(ln_gamma_reshape) count=40 axis=0 : float<40 x 16>\n"
     "Mul ln_output_scale(ln_reshape, ln_scale_tile) : float<40 x 16>\n"
     "Add ln_output_bias(ln_output_scale, ln_bias_tile) : float<40 x 16>\n"
     "Mul ln_output_gamma(ln_output_bias, ln_gamma_tile) : float<40 x 16>\n"
     "Add ln_output_beta(ln_output_gamma, ln_beta_tile) : float<40 x 16>\n"
     "Reshape ln__1(ln_output_beta) : float<4 x 10 x 16>\n"},
    {"QuantizedLayerNormalizationComputesInFloat",
     Kind::LayerNormalizationNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // All three operands are dequantized, the float sequence of the previous case runs
       // unchanged, and the one Quantize at the end applies the requested type. Its scale 0.1 and
       // offset 2 give the printed range: (-128 - 2) * 0.1 = -13 to (127 - 2) * 0.1 = 12.5.
       return F.createLayerNormalization(
                   "ln", M.uniqueType(ElemKind::Int8QTy, {2, 4}, 0.1f, 2),
                   quantized(F, "x", ElemKind::Int8QTy, {2, 4}, 0.05f, 1),
                   quantized(F, "gamma", ElemKind::Int8QTy, {4}, 0.02f, 0),
                   quantized(F, "beta", ElemKind::Int8QTy, {4}, 0.03f, 0),
                   1e-5f)
           ->getResult();
     },
     "Save out_save(layernorm_output_quant, out) :\n"
     "Dequantize layernorm_input_dequant(x) : float<2 x 4>\n"
     "Dequantize layernorm_scale_dequant(gamma) : float<4>\n"
     "Dequantize layernorm_bias_dequant(beta) : float<4>\n"
     "Reshape ln_reshape(layernorm_input_dequant) : float<2 x 4>\n"
     "BatchedReduceAdd ln_mean_add(ln_reshape) axis=1 : float<2>\n"
     "Splat ln_n() value=4 : float<2>\n"
     "Splat ln_epsilon() value=1e-05 : float<2>\n"
     "Splat one() value=1 : float<2>\n"
     "Splat minusOne() value=-1 : float<2>\n"
     "Div ln_mean_div(ln_mean_add, ln_n) : float<2>\n"
     "Reshape ln_mean_reshape(ln_mean_div) : float<2 x 1>\n"
     "Tile ln_mean_tile(ln_mean_reshape) count=4 axis=1 : float<2 x 4>\n"
     "Sub ln_centered(ln_reshape, ln_mean_tile) : float<2 x 4>\n"
     "Mul ln_squared(ln_centered, ln_centered) : float<2 x 4>\n"
     "BatchedReduceAdd ln_stddev_add(ln_squared) axis=1 : float<2>\n"
     "Div ln_stddev_div(ln_stddev_add, ln_n) : float<2>\n"
     "Add ln_stddev_add__1(ln_stddev_div, ln_epsilon) : float<2>\n"
     "Splat ln_stddev_pow() value=0.5 : float<2>\n"
     "Pow ln_stddev_pow__1(ln_stddev_add__1, ln_stddev_pow) : float<2>\n"
     "Div ln_stddev_reciprocal(one, ln_stddev_pow__1) : float<2>\n"
     "Mul ln_bias_mul(ln_stddev_reciprocal, minusOne) : float<2>\n"
     "Mul ln_bias_mul__1(ln_bias_mul, ln_mean_div) : float<2>\n"
     "Reshape ln_scale_reshape(ln_stddev_reciprocal) : float<2 x 1>\n"
     "Reshape ln_bias_reshape(ln_bias_mul__1) : float<2 x 1>\n"
     "Tile ln_scale_tile(ln_scale_reshape) count=4 axis=1 : float<2 x 4>\n"
     "Tile ln_bias_tile(ln_bias_reshape) count=4 axis=1 : float<2 x 4>\n"
     "Reshape ln_beta_reshape(layernorm_bias_dequant) : float<1 x 4>\n"
     "Reshape ln_gamma_reshape(layernorm_scale_dequant) : float<1 x 4>\n"
     "Tile ln_beta_tile(ln_beta_reshape) count=2 axis=0 : float<2 x 4>\n"
     "Tile ln_gamma_tile(ln_gamma_reshape) count=2 axis=0 : float<2 x 4>\n"
     "Mul ln_output_scale(ln_reshape, ln_scale_tile) : float<2 x 4>\n"
     "Add ln_output_bias(ln_output_scale, ln_bias_tile) : float<2 x 4>\n"
     "Mul ln_output_gamma(ln_output_bias, ln_gamma_tile) : float<2 x 4>\n"
     "Add ln_output_beta(ln_output_gamma, ln_beta_tile) : float<2 x 4>\n"
     "Reshape ln__1(ln_output_beta) : float<2 x 4>\n"
     "Quantize layernorm_output_quant(ln__1) : i8[S:0.1 O:2][-13.000,12.500]<2 x 4>\n"},
    {"VectorNormIsTheRootOfASumOfSquares", Kind::VectorNormNodeKind,
     [](Function &F) {
       // Each row is squared, summed along axis 1 and raised to 0.5, so a row 3 4 0 0 yields 5.
       // The reduced axis disappears, leaving one value for each of the 3 rows.
       return F.createVectorNorm("norm", input(F, "x", {3, 4}), 1, 2)
           ->getResult();
     },
     "Save out_save(norm_sqrt, out) :\n"
     "Splat norm_pow_2() value=2 : float<3 x 4>\n"
     "Pow norm_pow_2__1(x, norm_pow_2) : float<3 x 4>\n"
     "BatchedReduceAdd norm_reduceAdd(norm_pow_2__1) axis=1 : float<3>\n"
     "Splat norm_exp() value=0.5 : float<3>\n"
     "Pow norm_sqrt(norm_reduceAdd, norm_exp) : float<3>\n"},
    {"BoxCoxSelectsLogOrPower", Kind::BatchBoxCoxNodeKind,
     [](Function &F) {
       // With y = max(x + l2, 1e-6), the result is log(y) where l1 is 0 and (pow(y, l1) - 1) / (l1
       // + 0.5) elsewhere. Both branches are computed for every element and Select picks
       // afterwards, so the epsilon in the divisor keeps the unused branch from dividing by zero.
       // It also affects the used one: l1 = 2 and y = 3 give 8 / 2.5 = 3.2.
       return F.createBatchBoxCox("boxcox", input(F, "x", {2, 3}),
                                  input(F, "l1", {3}), input(F, "l2", {3}),
                                  0.5f)
           ->getResult();
     },
     "Save out_save(boxcox_select, out) :\n"
     "Broadcast boxcox_broadcast_1(l1) axis=1 : float<2 x 3>\n"
     "Broadcast boxcox_broadcast_2(l2) axis=1 : float<2 x 3>\n"
     "Splat boxcox_eps() value=0.5 : float<2 x 3>\n"
     "Add boxcox_lambda1eps(boxcox_broadcast_1, boxcox_eps) : float<2 x 3>\n"
     "Add boxcox_add(x, boxcox_broadcast_2) : float<2 x 3>\n"
     "Splat boxcox_logpowmin() value=1e-06 : float<2 x 3>\n"
     "Max boxcox_max(boxcox_add, boxcox_logpowmin) : float<2 x 3>\n"
     "Log boxcox_log(boxcox_max) : float<2 x 3>\n"
     "Pow boxcox_pow(boxcox_max, boxcox_broadcast_1) : float<2 x 3>\n"
     "Splat boxcox_ones() value=1 : float<2 x 3>\n"
     "Sub boxcox_sub(boxcox_pow, boxcox_ones) : float<2 x 3>\n"
     "Div boxcox_div(boxcox_sub, boxcox_lambda1eps) : float<2 x 3>\n"
     "Splat boxcox_zeroes() value=0 : float<2 x 3>\n"
     "CmpEQ boxcox_cmpeq(boxcox_broadcast_1, boxcox_zeroes) : bool<2 x 3>\n"
     "Select boxcox_select(boxcox_cmpeq, boxcox_log, boxcox_div) : float<2 x 3>\n"},

    // Activations.
    {"ReluIsAMaxWithZero", Kind::ReluNodeKind,
     [](Function &F) {
       // The zero splat is the left operand of the Max; the listing pins that order as well as the
       // shape taken from x.
       return F.createRELU("relu", input(F, "x", {2, 3}))->getResult();
     },
     "Save out_save(relu_max, out) :\n"
     "Splat zero() value=0 : float<2 x 3>\n"
     "Max relu_max(zero, x) : float<2 x 3>\n"},
    {"QuantizedReluKeepsItsType", Kind::ReluNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // Input and result have different quantization parameters. Both the zero splat and the Max
       // take the result's, whose range begins exactly at 0: (-128 + 128) * 0.25 = 0 up to 255 *
       // 0.25 = 63.75. That covers the input's largest value, (127 - 3) * 0.5 = 62.
       return F.createRELU("relu",
                           quantized(F, "x", ElemKind::Int8QTy, {4}, 0.5f, 3),
                           M.uniqueType(ElemKind::Int8QTy, {4}, 0.25f, -128))
           ->getResult();
     },
     "Save out_save(relu_max, out) :\n"
     "Splat zero() value=0 : i8[S:0.25 O:-128][0.000,63.750]<4>\n"
     "Max relu_max(zero, x) : i8[S:0.25 O:-128][0.000,63.750]<4>\n"},
    {"ReluGradSelectsWhereTheOutputWasPositive", Kind::ReluGradNodeKind,
     [](Function &F) {
       // A real forward node supplies the output operand. The lowered comparison still reads it,
       // so the Relu stays in the listing, ahead of the Save; only the gradient kind is lowered.
       auto *relu = F.createRELU("relu", input(F, "x", {4}));
       // Where the forward output is at or below 0 the gradient is 0, otherwise dy passes through.
       // The comparison is inclusive, so an input of exactly 0 gets no gradient.
       return F.addNode(new ReluGradNode("rg", relu->getInput(),
                                         relu->getResult(),
                                         input(F, "dy", {4})))
           ->getGradOfInputNamedInput();
     },
     "Relu relu(x) : float<4>\n"
     "Save out_save(relugrad__1, out) :\n"
     "Splat zero() value=0 : float<4>\n"
     "CmpLTE relugrad(relu, zero) : bool<4>\n"
     "Select relugrad__1(relugrad, zero, dy) : float<4>\n"},
    // x times a factor clamped to [0, 1]: no product beyond x's magnitude.
    {"HardSwishIsClampedArithmetic", Kind::HardSwishNodeKind,
     [](Function &F) {
       // The factor is x / 6 + 0.5, cut to [0, 1]. For x = 1 it is about 0.667, so the result is
       // about 0.667; from x = 3 upwards it is 1 and x passes unchanged; from x = -3 downwards it
       // is 0.
       return F.createHardSwish("hs", input(F, "x", {4}))->getResult();
     },
     "Save out_save(hs_mul2, out) :\n"
     "Splat hs_C0_1667() value=0.166667 : float<4>\n"
     "Splat hs_C0_5() value=0.5 : float<4>\n"
     "Splat hs_zero() value=0 : float<4>\n"
     "Splat hs_one() value=1 : float<4>\n"
     "Mul hs_mul1(x, hs_C0_1667) : float<4>\n"
     "Add hs_add(hs_mul1, hs_C0_5) : float<4>\n"
     "Min hs_min(hs_add, hs_one) : float<4>\n"
     "Max hs_max(hs_min, hs_zero) : float<4>\n"
     "Mul hs_mul2(x, hs_max) : float<4>\n"},
    {"QuantizedHardSwishStays", Kind::HardSwishNodeKind,
     [](Function &F) {
       // The arithmetic form is for float input. A quantized node is left as it was even with its
       // kind enabled, so a backend meeting one has to handle HardSwish itself.
       return F.createHardSwish(
                   "hs", quantized(F, "x", ElemKind::Int8QTy, {4}, 0.1f, 0))
           ->getResult();
     },
     "HardSwish hs(x) : i8[S:0.1 O:0][-12.800,12.700]<4>\n"
     "Save out_save(hs, out) :\n"},
    {"GeluIsTheTanhApproximation", Kind::GeluNodeKind,
     [](Function &F) {
       // The formula is 0.5 * x * (1 + tanh(0.797885 * (x + 0.044715 * x^3))), where 0.797885 is
       // sqrt(2 / pi). The nodes named "pow" are two multiplications that build the cube, not Pow
       // nodes.
       return F.createGELU("gelu", input(F, "x", {4}))->getResult();
     },
     "Save out_save(gelu_mul4, out) :\n"
     "Splat gelu_alpha() value=0.797885 : float<4>\n"
     "Splat gelu_splat() value=0.044715 : float<4>\n"
     "Splat gelu_splatHalf() value=0.5 : float<4>\n"
     "Splat gelu_splat1() value=1 : float<4>\n"
     "Mul gelu_pow(x, x) : float<4>\n"
     "Mul gelu_pow__1(x, gelu_pow) : float<4>\n"
     "Mul gelu_mul(gelu_pow__1, gelu_splat) : float<4>\n"
     "Add gelu_add(x, gelu_mul) : float<4>\n"
     "Mul gelu_mul2(gelu_add, gelu_alpha) : float<4>\n"
     "Tanh gelu_tanh(gelu_mul2) : float<4>\n"
     "Add gelu_add2(gelu_tanh, gelu_splat1) : float<4>\n"
     "Mul gelu_mul3(gelu_splatHalf, gelu_add2) : float<4>\n"
     "Mul gelu_mul4(gelu_mul3, x) : float<4>\n"},
    {"ClipIsAMaxAndAMin", Kind::ClipNodeKind,
     [](Function &F) {
       // The lower bound is applied first and the upper bound to its result: -3 becomes -1 and
       // stays there, while 5 passes the Max and is cut to 2.
       return F.createClip("clip", input(F, "x", {4}), -1.0f, 2.0f)
           ->getResult();
     },
     "Save out_save(clip__1, out) :\n"
     "Splat clip_minSplat() value=-1 : float<4>\n"
     "Max clip_minClip(clip_minSplat, x) : float<4>\n"
     "Splat clip_maxSplat() value=2 : float<4>\n"
     "Min clip__1(clip_maxSplat, clip_minClip) : float<4>\n"},
    {"PReluSelectsTheSlopeBelowZero", Kind::PReluNodeKind,
     [](Function &F) {
       // The comparison is 0 <= x, so zero takes the identity branch. The product with the slope
       // is computed for all elements and discarded where x is not negative. For x = -2 and a
       // slope of 0.25 the result is -0.5.
       return F.createPRELU("prelu", input(F, "x", {4}),
                            input(F, "slope", {4}))
           ->getResult();
     },
     "Save out_save(prelu_select, out) :\n"
     "Splat zero() value=0 : float<4>\n"
     "CmpLTE prelu_cmplte(zero, x) : bool<4>\n"
     "Mul prelu_mul(slope, x) : float<4>\n"
     "Select prelu_select(prelu_cmplte, x, prelu_mul) : float<4>\n"},
    {"FloatSigmoidStays", Kind::SigmoidNodeKind,
     [](Function &F) {
       // Counterpart of the quantized case that follows: a float input has no small set of values
       // to tabulate, and the rule leaves the node alone.
       return F.createSigmoid("sig", input(F, "x", {4}))->getResult();
     },
     "Sigmoid sig(x) : float<4>\n"
     "Save out_save(sig, out) :\n"},
    {"QuantizedSigmoidIsATableFromItsInputToItsResult", Kind::SigmoidNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // An 8-bit input has 256 possible values, so one table holds every answer. The result type
       // is given separately, with scale 1/256 and offset -128, so its top value is 255/256 =
       // 0.996. An input of 0 has sigmoid 0.5, stored as 0.5 * 256 - 128 = 0. The table is an
       // operand called "mapping", not a node with a line of its own.
       return F.createSigmoid(
                   "sig", M.uniqueType(ElemKind::Int8QTy, {4}, 0.00390625f, -128),
                   quantized(F, "x", ElemKind::Int8QTy, {4}, 0.1f, 0))
           ->getResult();
     },
     "Save out_save(sig__1, out) :\n"
     "IntLookupTable sig__1(x, mapping) : "
     "i8[S:0.00390625 O:-128][0.000,0.996]<4>\n"},
    {"QuantizedSwishHasASigmoidOfItsOwnRange", Kind::SwishNodeKind,
     [](Function &F) {
       // The inner Sigmoid can't reuse the input's type, because a scale of 0.1 would leave about
       // ten steps between 0 and 1. It gets scale 1/255 and offset -128, which spans exactly 0 to
       // 1, while the product keeps the scale 0.1 of the input.
       return F.createSwish("swish",
                            quantized(F, "x", ElemKind::Int8QTy, {4}, 0.1f, 0))
           ->getResult();
     },
     "Save out_save(swish_mul, out) :\n"
     "Sigmoid swish_sig(x) : i8[S:0.003921569 O:-128][0.000,1.000]<4>\n"
     "Mul swish_mul(swish_sig, x) : i8[S:0.1 O:0][-12.800,12.700]<4>\n"},
    {"SigmoidGradUsesTheForwardOutput", Kind::SigmoidGradNodeKind,
     [](Function &F) {
       // The derivative is s * (1 - s), where s is the forward output, so x isn't read again. The
       // forward Sigmoid keeps a user and stays in the listing. An output of 0.5 passes on a
       // quarter of dy.
       auto *sig = F.createSigmoid("sig", input(F, "x", {4}));
       return F.addNode(new SigmoidGradNode("sg", sig->getInput(),
                                            sig->getResult(),
                                            input(F, "dy", {4})))
           ->getGradOfInputNamedInput();
     },
     "Sigmoid sig(x) : float<4>\n"
     "Save out_save(sigg_one_sq, out) :\n"
     "Splat one() value=1 : float<4>\n"
     "Sub sig_1w(one, sig) : float<4>\n"
     "Mul sig_1ww(sig_1w, sig) : float<4>\n"
     "Mul sigg_one_sq(sig_1ww, dy) : float<4>\n"},
    {"SwishIsASigmoidTimesItsInput", Kind::SwishNodeKind,
     [](Function &F) {
       // Same two nodes as in the quantized case, but with a float input there is no separate
       // range to choose for the Sigmoid.
       return F.createSwish("swish", input(F, "x", {4}))->getResult();
     },
     "Save out_save(swish_mul, out) :\n"
     "Sigmoid swish_sig(x) : float<4>\n"
     "Mul swish_mul(swish_sig, x) : float<4>\n"},
    {"TanhGradUsesTheForwardOutput", Kind::TanhGradNodeKind,
     [](Function &F) {
       // The derivative is 1 - t * t for a forward output t, so the Tanh node is reused and x is
       // not read. An output of 0 passes dy unchanged, and outputs near 1 or -1 pass almost
       // nothing.
       auto *tanh = F.createTanh("tanh", input(F, "x", {4}));
       return F.addNode(new TanhGradNode("tg", tanh->getInput(),
                                         tanh->getResult(),
                                         input(F, "dy", {4})))
           ->getGradOfInputNamedInput();
     },
     "Tanh tanh(x) : float<4>\n"
     "Save out_save(tanh_one_sq__1, out) :\n"
     "Mul tanh_in2(tanh, tanh) : float<4>\n"
     "Splat tanh_one() value=1 : float<4>\n"
     "Sub tanh_one_sq(tanh_one, tanh_in2) : float<4>\n"
     "Mul tanh_one_sq__1(tanh_one_sq, dy) : float<4>\n"},
    {"LeakyReluIsAPReluOfASplat", Kind::LeakyReluNodeKind,
     [](Function &F) {
       // The scalar slope turns into a splat with the shape of x, since PRelu takes one slope per
       // element. The PRelu itself stays, its kind not being enabled here.
       return F.createLeakyRELU("leaky", input(F, "x", {4}), 0.1f)
           ->getResult();
     },
     "Save out_save(leaky_prelu, out) :\n"
     "Splat leaky_alpha() value=0.1 : float<4>\n"
     "PRelu leaky_prelu(x, leaky_alpha) : float<4>\n"},
    {"LogitIsALogOfTheOdds", Kind::LogitNodeKind,
     [](Function &F) {
       // The clip to [0.01, 0.99] comes first and feeds both sides of the quotient, so neither the
       // divisor nor the argument of the log can reach 0. An input of 1 becomes 0.99 / 0.01 = 99,
       // whose log is about 4.6.
       return F.createLogit("logit", input(F, "x", {4}), 0.01f)->getResult();
     },
     "Save out_save(logit_log, out) :\n"
     "Clip logit_clip(x) min=0.01 max=0.99 : float<4>\n"
     "Splat logit_onesSplat() value=1 : float<4>\n"
     "Sub logit_sub(logit_onesSplat, logit_clip) : float<4>\n"
     "Div logit_div(logit_clip, logit_sub) : float<4>\n"
     "Log logit_log(logit_div) : float<4>\n"},
    {"LogSoftMaxOfRows", Kind::LogSoftMaxNodeKind,
     [](Function &F) {
       Module &M = *F.getParent();
       // Required to build the node, but the lowered form doesn't read it: the name appears
       // nowhere in the listing.
       NodeValue selected = M.createPlaceholder(ElemKind::Int64ITy, {2, 1},
                                                "selected", false);
       // The row maximum is subtracted before the exponential, so each exponent is at most 0 and
       // the Exp can't overflow for large finite inputs. The result is d - log(sum(exp(d))) with d
       // = x - max, equal to the plain definition because the maximum cancels out.
       return F.createLogSoftMax("lsm", input(F, "x", {2, 5}), selected)
           ->getResult();
     },
     "Save out_save(lsm_result, out) :\n"
     "BatchedReduceMax lsm_res1(x) axes=[1] : float<2>\n"
     "Broadcast lsm_res2(lsm_res1) axis=0 : float<2 x 5>\n"
     "Sub lsm_res3(x, lsm_res2) : float<2 x 5>\n"
     "Exp lsm_res4(lsm_res3) : float<2 x 5>\n"
     "BatchedReduceAdd lsm_res5(lsm_res4) axis=1 : float<2>\n"
     "Log lsm_res6(lsm_res5) : float<2>\n"
     "Broadcast lsm_res7(lsm_res6) axis=0 : float<2 x 5>\n"
     "Sub lsm_result(lsm_res3, lsm_res7) : float<2 x 5>\n"},
    {"ReplaceNaNSelectsTheValue", Kind::ReplaceNaNNodeKind,
     [](Function &F) {
       // NaN compares unequal even to itself, so a dedicated IsNaN node makes the mask. Elements
       // that are not NaN come straight from x.
       return F.createReplaceNaN("rn", input(F, "x", {4}), 7.0f)->getResult();
     },
     "Save out_save(rn_select, out) :\n"
     "IsNaN rn_isNaN(x) : bool<4>\n"
     "Splat rn_splat() value=7 : float<4>\n"
     "Select rn_select(rn_isNaN, rn_splat, x) : float<4>\n"},

    // Losses, gradients and training updates.
    {"RegressionIsItsInput", Kind::RegressionNodeKind,
     [](Function &F) {
       // The rule creates no nodes. Users of the result are pointed at the input, so the Save
       // reads the placeholder x, and the expected values in e are not used in the forward
       // direction.
       return F.createRegression("reg", input(F, "x", {2, 3}),
                                 input(F, "e", {2, 3}))
           ->getResult();
     },
     "Save out_save(x, out) :\n"},
    {"RegressionGradIsADifference", Kind::RegressionGradNodeKind,
     [](Function &F) {
       NodeValue x = input(F, "x", {2, 3});
       // The gradient for the input is x - e. Neither the forward output y nor the incoming dy is
       // read, so the node acts as the start of the backward pass.
       auto *grad = F.addNode(new RegressionGradNode(
           "rg", x, input(F, "e", {2, 3}), input(F, "y", {2, 3}),
           input(F, "dy", {2, 3})));
       // The expected values get a zero gradient, a splat that is still created so that this
       // result has a value to stand for it.
       F.createSave("de", grad->getGradOfInputNamedExpected());
       return grad->getGradOfInputNamedInput();
     },
     "Save de_save(rg_grad_exp, de) :\n"
     "Save out_save(rg_grad, out) :\n"
     "Sub rg_grad(x, e) : float<2 x 3>\n"
     "Splat rg_grad_exp() value=0 : float<2 x 3>\n"},
    {"SigmoidCrossEntropyIsStable", Kind::SigmoidCrossEntropyWithLogitsNodeKind,
     [](Function &F) {
       // For x >= 0 the term is log(1 + e^-x) - x * (t - 1), otherwise log(1 + e^x) - x * t. Both
       // equal the cross entropy, but the exponent is never positive, so large logits don't
       // overflow. The exponential is a Pow of a splat of e. The mean over axis 1 leaves one loss
       // per row.
       return F.createSigmoidCrossEntropyWithLogits(
                   "sce", input(F, "x", {2, 3}), input(F, "t", {2, 3}))
           ->getResult();
     },
     "Save out_save(sigmoid_xent_lowered, out) :\n"
     "Splat zeroSplat() value=0 : float<2 x 3>\n"
     "Splat oneSplat() value=1 : float<2 x 3>\n"
     "Splat oneSplat__1() value=2.71828 : float<2 x 3>\n"
     "CmpLTE cmp_0_lgt(zeroSplat, x) : bool<2 x 3>\n"
     "Sub tgt_m1(t, oneSplat) : float<2 x 3>\n"
     "Select select(cmp_0_lgt, tgt_m1, t) : float<2 x 3>\n"
     "Sub neg_lgt(zeroSplat, x) : float<2 x 3>\n"
     "Select exp_arg(cmp_0_lgt, neg_lgt, x) : float<2 x 3>\n"
     "Pow exp(oneSplat__1, exp_arg) : float<2 x 3>\n"
     "Add log_arg(oneSplat, exp) : float<2 x 3>\n"
     "Log log(log_arg) : float<2 x 3>\n"
     "Mul lhs(x, select) : float<2 x 3>\n"
     "Sub sigmoid_xent_pointwise(log, lhs) : float<2 x 3>\n"
     "BatchedReduceMean sigmoid_xent_lowered(sigmoid_xent_pointwise) axes=[1] : float<2>\n"},
    {"AddGradPassesTheGradientOn", Kind::AddGradNodeKind,
     [](Function &F) {
       // The derivative of a sum is 1 for either operand, so both results are replaced by dy
       // itself and no node is created. Both Saves end up reading the same placeholder.
       auto *grad = F.addNode(new AddGradNode(
           "ag", input(F, "l", {4}), input(F, "r", {4}), input(F, "y", {4}),
           input(F, "dy", {4})));
       F.createSave("dr", grad->getGradOfInputNamedRHS());
       return grad->getGradOfInputNamedLHS();
     },
     "Save dr_save(dy, dr) :\n"
     "Save out_save(dy, out) :\n"},
    {"MulGradMultipliesByTheOtherOperand", Kind::MulGradNodeKind,
     [](Function &F) {
       // The left gradient is dy * r and the right one dy * l. The node names follow the operand
       // multiplied by, not the operand the gradient belongs to: mg_grad_rhs is the gradient of
       // the left side.
       auto *grad = F.addNode(new MulGradNode(
           "mg", input(F, "l", {4}), input(F, "r", {4}), input(F, "y", {4}),
           input(F, "dy", {4})));
       F.createSave("dr", grad->getGradOfInputNamedRHS());
       return grad->getGradOfInputNamedLHS();
     },
     "Save dr_save(mg_grad_lhs, dr) :\n"
     "Save out_save(mg_grad_rhs, out) :\n"
     "Mul mg_grad_rhs(dy, r) : float<4>\n"
     "Mul mg_grad_lhs(dy, l) : float<4>\n"},
    {"SubGradNegatesTheRightGradient", Kind::SubGradNodeKind,
     [](Function &F) {
       // The left gradient is dy unchanged, and the right one is 0 - dy, built from a splat and a
       // Sub.
       auto *grad = F.addNode(new SubGradNode(
           "sg", input(F, "l", {4}), input(F, "r", {4}), input(F, "y", {4}),
           input(F, "dy", {4})));
       F.createSave("dr", grad->getGradOfInputNamedRHS());
       return grad->getGradOfInputNamedLHS();
     },
     "Save dr_save(sg_grad, dr) :\n"
     "Save out_save(dy, out) :\n"
     "Splat zero() value=0 : float<4>\n"
     "Sub sg_grad(zero, dy) : float<4>\n"},
    {"DivGradIsTheQuotientRule", Kind::DivGradNodeKind,
     [](Function &F) {
       // The left gradient is dy / r and the right one -dy * l / (r * r). With l = 6, r = 3 and dy
       // = 1 they are 1/3 and -6/9. The forward quotient y is not reused.
       auto *grad = F.addNode(new DivGradNode(
           "dg", input(F, "l", {4}), input(F, "r", {4}), input(F, "y", {4}),
           input(F, "dy", {4})));
       F.createSave("dr", grad->getGradOfInputNamedRHS());
       return grad->getGradOfInputNamedLHS();
     },
     "Save dr_save(dg_grad_div_rhs, dr) :\n"
     "Save out_save(dg_grad_lhs, out) :\n"
     "Div dg_grad_lhs(dy, r) : float<4>\n"
     "Splat zero() value=0 : float<4>\n"
     "Sub dg_grad(zero, dy) : float<4>\n"
     "Mul dg_grad_mul_lhs(dg_grad, l) : float<4>\n"
     "Mul dg_grad_square_rhs(r, r) : float<4>\n"
     "Div dg_grad_div_rhs(dg_grad_mul_lhs, dg_grad_square_rhs) : float<4>\n"},
    // Integers divide as integers: the quotient cut toward zero, less one
    // where the remainder and the divisor differ in sign.
    {"IndexFloorDivStepsDownFromTheCutQuotient", Kind::FloorDivNodeKind,
     [](Function &F) {
       // For -7 and 2, Div gives -3 and the remainder is -7 - (-6) = -1. Remainder below zero with
       // a divisor above zero makes the step 1, and the result is -4. For 7 and -2 the other
       // product supplies the step. At most one product is 1, and with a remainder of 0 both are
       // 0. The comparisons are converted to integers so that Mul can act as a logical and.
       return F.createFloorDiv("fd", input(F, "l", ElemKind::Int64ITy, {4}),
                               input(F, "r", ElemKind::Int64ITy, {4}), false)
           ->getResult();
     },
     "Save out_save(fd_floor, out) :\n"
     "Div fd_lhs_rhs(l, r) : index64<4>\n"
     "Mul fd_quotient_rhs(fd_lhs_rhs, r) : index64<4>\n"
     "Sub fd_remainder(l, fd_quotient_rhs) : index64<4>\n"
     "Splat fd_zero() value=0 : index64<4>\n"
     "CmpLT fd_remainder_lt(fd_remainder, fd_zero) : bool<4>\n"
     "ConvertTo fd_remainder_lt_int(fd_remainder_lt) : index64<4>\n"
     "CmpLT fd_rhs_gt(fd_zero, r) : bool<4>\n"
     "ConvertTo fd_rhs_gt_int(fd_rhs_gt) : index64<4>\n"
     "CmpLT fd_remainder_gt(fd_zero, fd_remainder) : bool<4>\n"
     "ConvertTo fd_remainder_gt_int(fd_remainder_gt) : index64<4>\n"
     "CmpLT fd_rhs_lt(r, fd_zero) : bool<4>\n"
     "ConvertTo fd_rhs_lt_int(fd_rhs_lt) : index64<4>\n"
     "Mul fd_negative_remainder(fd_remainder_lt_int, fd_rhs_gt_int) : "
     "index64<4>\n"
     "Mul fd_positive_remainder(fd_remainder_gt_int, fd_rhs_lt_int) : "
     "index64<4>\n"
     "Add fd_step(fd_negative_remainder, fd_positive_remainder) : index64<4>\n"
     "Sub fd_floor(fd_lhs_rhs, fd_step) : index64<4>\n"},
    {"IndexTruncatingDivIsTheIntegerDiv", Kind::FloorDivNodeKind,
     [](Function &F) {
       // Integer Div already cuts toward zero, so asking for truncation needs no correction: -7
       // and 2 give -3 straight away.
       return F.createFloorDiv("fd", input(F, "l", ElemKind::Int32ITy, {4}),
                               input(F, "r", ElemKind::Int32ITy, {4}), true)
           ->getResult();
     },
     "Save out_save(fd_lhs_rhs, out) :\n"
     "Div fd_lhs_rhs(l, r) : index32<4>\n"},
    {"FloatTruncatingDivIsADivAndATruncate", Kind::FloorDivNodeKind,
     [](Function &F) {
       // A float Div keeps the fraction, so the cut has to be a node of its own: -7 and 2 give
       // -3.5, then -3.
       return F.createFloorDiv("fd", input(F, "l", {4}), input(F, "r", {4}),
                               true)
           ->getResult();
     },
     "Save out_save(fd_truncate, out) :\n"
     "Div fd_lhs_rhs(l, r) : float<4>\n"
     "Truncate fd_truncate(fd_lhs_rhs) : float<4>\n"},
    // i8 operands: the exact results of all 65536 pairs in a table, read
    // at 256 (x + 128) + (y + 128); the identity tables only re-type each
    // operand's stored integers onto its axis of the table.
    {"QuantizedFloorDivReadsATableOfExactResults", Kind::FloorDivNodeKind,
     [](Function &F) {
       // With the stored values 70 and 20, meaning 7.0 and 2.0, the row type reads 70 as 256 * 198
       // = 50688 and the column type reads 20 as 148. The index is 50836, and the entry there is
       // 3. The largest index, 65280 + 255 = 65535, is exact in float, so the conversion to an
       // integer loses nothing.
       return F.createFloorDiv(
                  "fd", F.getParent()->uniqueType(ElemKind::Int8QTy, {4}, 1.0f,
                                                  0),
                  quantized(F, "l", ElemKind::Int8QTy, {4}, 0.1f, 0),
                  quantized(F, "r", ElemKind::Int8QTy, {4}, 0.1f, 0), false)
           ->getResult();
     },
     "Save out_save(fd_quotient, out) :\n"
     "IntLookupTable fd_lhs_row(l, mapping) : "
     "i8[S:256 O:-128][0.000,65280.000]<4>\n"
     "Dequantize fd_lhs_row_value(fd_lhs_row) : float<4>\n"
     "IntLookupTable fd_rhs_column(r, mapping__1) : "
     "i8[S:1 O:-128][0.000,255.000]<4>\n"
     "Dequantize fd_rhs_column_value(fd_rhs_column) : float<4>\n"
     "Add fd_pair(fd_lhs_row_value, fd_rhs_column_value) : float<4>\n"
     "ConvertTo fd_pair_index(fd_pair) : index32<4>\n"
     "Gather fd_quotient(fd_table, fd_pair_index) : "
     "i8[S:1 O:0][-128.000,127.000]<4>\n"},
    {"PlainSGDIsThreeNodes", Kind::SGDNodeKind,
     [](Function &F) {
       Placeholder *w = input(F, "w", {4});
       // Both decays and the momentum are 0 and the batch size is 1, so each of these steps is
       // left out. The learning rate is negated in its splat, which lets the update be an Add: w =
       // 1 and g = 2 give 1 - 0.2 = 0.8.
       auto *sgd = F.addNode(
           new SGDNode("sgd", input(F, "g", {4}), w, 0, 0, 0.1f, 0, 1));
       return sgd->getUpdatedWeight();
     },
     "Save out_save(sgd_weight_update, out) :\n"
     "Splat sgd_learningRateSplat() value=-0.1 : float<4>\n"
     "Mul sgd_dx(sgd_learningRateSplat, g) : float<4>\n"
     "Add sgd_weight_update(w, sgd_dx) : float<4>\n"},
    {"SGDWithDecaysBatchAndMomentum", Kind::SGDNodeKind,
     [](Function &F) {
       Placeholder *w = input(F, "w", {4});
       // The decays are added before the division by 8, so they are averaged as well. A weight of
       // 0 counts as positive for the L1 direction. With w = 1, g = 2 and an empty history, (2 +
       // 0.01 + 0.02) / 8 * -0.1 = -0.025375 is added to w. The rule also introduces sgd_gsum,
       // which holds the last step; the Save in the middle of the listing stores the new one for
       // the next run.
       auto *sgd = F.addNode(new SGDNode("sgd", input(F, "g", {4}), w, 0.01f,
                                         0.02f, 0.1f, 0.9f, 8));
       return sgd->getUpdatedWeight();
     },
     "Save out_save(sgd_weight_update, out) :\n"
     "Splat sgd_splat_l1_decay() value=0.01 : float<4>\n"
     "Splat zero() value=0 : float<4>\n"
     "Splat one() value=1 : float<4>\n"
     "Splat minusOne() value=-1 : float<4>\n"
     "CmpLTE sgd_Wcmp(zero, w) : bool<4>\n"
     "Select sgd_Wdir(sgd_Wcmp, one, minusOne) : float<4>\n"
     "Mul sgd_L1Grad(sgd_splat_l1_decay, sgd_Wdir) : float<4>\n"
     "Add sgd_gij_with_l1(g, sgd_L1Grad) : float<4>\n"
     "Splat sgd_L2DecaySplat() value=0.02 : float<4>\n"
     "Mul sgd_L2Grad(sgd_L2DecaySplat, w) : float<4>\n"
     "Add sgd_gij_with_l2(sgd_gij_with_l1, sgd_L2Grad) : float<4>\n"
     "Splat sgd_batchSizeSplat() value=8 : float<4>\n"
     "Div sgd_gij_div_batchSz(sgd_gij_with_l2, sgd_batchSizeSplat) : float<4>\n"
     "Splat sgd_learningRateSplat() value=-0.1 : float<4>\n"
     "Mul sgd_dx(sgd_learningRateSplat, sgd_gij_div_batchSz) : float<4>\n"
     "Splat sgd_momentumSplat() value=0.9 : float<4>\n"
     "Mul sgd_GsumMult(sgd_momentumSplat, sgd_gsum) : float<4>\n"
     "Add sgd_dx_with_momentum(sgd_GsumMult, sgd_dx) : float<4>\n"
     "Save sgd_save_gsum_save(sgd_dx_with_momentum, sgd_gsum) :\n"
     "Add sgd_weight_update(w, sgd_dx_with_momentum) : float<4>\n"},

    // Reductions, sparse sums, bucketize and the LSTM unit.
    {"SumOfSquaresIsAMulAndASum", Kind::BatchedReduceSumSquareNodeKind,
     [](Function &F) {
       // Squares are formed with one Mul of x by itself, which reads x twice, rather than with a
       // Pow and its splat.
       return F.createBatchedReduceSumSquare("ss", input(F, "x", {4, 10}), {1})
           ->getResult();
     },
     "Save out_save(ss_reduceAdd, out) :\n"
     "Mul ss_mul(x, x) : float<4 x 10>\n"
     "BatchedReduceAdd ss_reduceAdd(ss_mul) axis=1 : float<4>\n"},
    {"MeanIsASumOverTheExtent", Kind::BatchedReduceMeanNodeKind,
     [](Function &F) {
       // The divisor is the extent of the reduced axis, 10, as a splat in the already reduced
       // shape of 4 elements.
       return F.createBatchedReduceMean("mean", input(F, "x", {4, 10}), {1})
           ->getResult();
     },
     "Save out_save(mean_div, out) :\n"
     "BatchedReduceAdd mean_reduceAdd(x) axis=1 : float<4>\n"
     "Splat mean_splat() value=10 : float<4>\n"
     "Div mean_div(mean_reduceAdd, mean_splat) : float<4>\n"},
    {"MeanOverTwoAxesDividesOnce", Kind::BatchedReduceMeanNodeKind,
     [](Function &F) {
       // The axes are reduced from the highest down. Summing axis 2 first leaves axis 0 in its
       // place, whereas starting with axis 0 would shift the other one to position 1. The single
       // division uses the product of both extents, 2 * 4 = 8.
       return F.createBatchedReduceMean("mean", input(F, "x", {2, 3, 4}),
                                        {0, 2})
           ->getResult();
     },
     "Save out_save(mean_div, out) :\n"
     "BatchedReduceAdd mean_reduceAdd(x) axis=2 : float<2 x 3>\n"
     "BatchedReduceAdd mean_reduceAdd__1(mean_reduceAdd) axis=0 : float<3>\n"
     "Splat mean_splat() value=8 : float<3>\n"
     "Div mean_div(mean_reduceAdd__1, mean_splat) : float<3>\n"},
    {"SparseLengthsSumWeighsByOnes", Kind::SparseLengthsSumNodeKind,
     [](Function &F) {
       // An unweighted sum is the weighted one with a weight of 1 per index, so the splat has 7
       // elements like idx. It takes the element kind of the data, float16, and not float. The two
       // lengths give the 2 rows of the result.
       return F.createSparseLengthsSum(
                   "sls", input(F, "data", ElemKind::Float16Ty, {10, 3}),
                   input(F, "idx", ElemKind::Int64ITy, {7}),
                   input(F, "len", ElemKind::Int32ITy, {2}),
                   LengthsMode::Variable, 0)
           ->getResult();
     },
     "Save out_save(sls__1, out) :\n"
     "Splat sls_ones() value=1 : float16<7>\n"
     "SparseLengthsWeightedSum sls__1(data, sls_ones, idx, len) : float16<2 x 3>\n"},
    {"FusedSparseLengthsSumWeighsByOnes",
     Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind,
     [](Function &F) {
       // Each row of 8 bytes holds 4 data bytes followed by its own scale and offset as two
       // float16 values. This is why the result has 4 columns, and why the scale 1.0 and offset 0
       // given for the whole tensor don't describe the data.
       Placeholder *data = F.getParent()->createPlaceholder(
           ElemKind::UInt8FusedFP16QTy, {10, 8}, 1.0f, 0, "data", false);
       // The flag passed as true has to survive the rewrite: it appears as fp16acc=1 on the
       // weighted node. The weights are float16, matching the result.
       return F.createFusedRowwiseQuantizedSparseLengthsSum(
                   "fsls", data, input(F, "idx", ElemKind::Int64ITy, {7}),
                   input(F, "len", ElemKind::Int32ITy, {2}), true,
                   LengthsMode::Variable, 0)
           ->getResult();
     },
     "Save out_save(fsls__1, out) :\n"
     "Splat fsls_ones() value=1 : float16<7>\n"
     "FusedRowwiseQuantizedSparseLengthsWeightedSum fsls__1(data, fsls_ones, idx, len) fp16acc=1 : float16<2 x 4>\n"},
    {"BucketizeCountsBoundariesPerElement", Kind::BucketizeNodeKind,
     [](Function &F) {
       // The bucket is the number of boundaries strictly below the element: 0.5 gives 0, 3 gives
       // 1, and 5 still gives 1 because 5 < 5 is false. Each element gets its own slice,
       // comparison and sum, so the lowered graph grows with the input. Counting is done in float,
       // and the last node converts to index32.
       return F.createBucketizeNode("bucket", input(F, "x", {2}), {1.0f, 5.0f})
           ->getResult();
     },
     "Save out_save(bucket_convertTo, out) :\n"
     "Splat zeroSplat() value=0 : float<2>\n"
     "Splat oneSplat() value=1 : float<2>\n"
     "Reshape bucket_reshape_input(x) : float<2>\n"
     "Slice bucket_0_slice(bucket_reshape_input) start=[0] : float<1>\n"
     "Broadcast bucket_0_input(bucket_0_slice) axis=0 : float<2>\n"
     "CmpLT bucket_0_cmpLT(bucket_const, bucket_0_input) : bool<2>\n"
     "Select bucket_0_select(bucket_0_cmpLT, oneSplat, zeroSplat) : float<2>\n"
     "BatchedReduceAdd bucket_0_reduceAdd(bucket_0_select) axis=0 : float<1>\n"
     "Slice bucket_1_slice(bucket_reshape_input) start=[1] : float<1>\n"
     "Broadcast bucket_1_input(bucket_1_slice) axis=0 : float<2>\n"
     "CmpLT bucket_1_cmpLT(bucket_const, bucket_1_input) : bool<2>\n"
     "Select bucket_1_select(bucket_1_cmpLT, oneSplat, zeroSplat) : float<2>\n"
     "BatchedReduceAdd bucket_1_reduceAdd(bucket_1_select) axis=0 : float<1>\n"
     "Concat bucket_concat(bucket_0_reduceAdd, bucket_1_reduceAdd) dim=0 : float<2>\n"
     "Reshape bucket_reshape_output(bucket_concat) : float<2>\n"
     "ConvertTo bucket_convertTo(bucket_reshape_output) : index32<2>\n"},
    {"LSTMUnitIsTheGateArithmetic", Kind::LSTMUnitNodeKind,
     [](Function &F) {
       // The 8 columns of x are four blocks of 2, one per gate, so x must be four times as wide as
       // the cell state c. With the blocks I, F, G and O, the new cell is sigmoid(F) * c +
       // sigmoid(I) * tanh(G), and the output is sigmoid(O) * tanh(new cell).
       auto *unit = F.createLSTMUnit("lstm", input(F, "x", {2, 8}),
                                     input(F, "c", {2, 2}));
       // Result 1 is the new cell state and result 0 the output. The output depends on the cell,
       // so lstm_addC has two users: this Save and the final Tanh.
       F.createSave("cell", unit->getNthResult(1));
       return unit->getNthResult(0);
     },
     "Save cell_save(lstm_addC, cell) :\n"
     "Save out_save(lstm_mulH, out) :\n"
     "Slice lstm_sliceI(x) start=[0,0] : float<2 x 2>\n"
     "Slice lstm_sliceF(x) start=[0,2] : float<2 x 2>\n"
     "Slice lstm_sliceG(x) start=[0,4] : float<2 x 2>\n"
     "Slice lstm_sliceO(x) start=[0,6] : float<2 x 2>\n"
     "Sigmoid lstm_sigmoid2(lstm_sliceI) : float<2 x 2>\n"
     "Sigmoid lstm_sigmoid1(lstm_sliceF) : float<2 x 2>\n"
     "Tanh lstm_tanh1(lstm_sliceG) : float<2 x 2>\n"
     "Sigmoid lstm_sigmoid3(lstm_sliceO) : float<2 x 2>\n"
     "Mul lstm_mul1(lstm_sigmoid1, c) : float<2 x 2>\n"
     "Mul lstm_mul2(lstm_sigmoid2, lstm_tanh1) : float<2 x 2>\n"
     "Add lstm_addC(lstm_mul1, lstm_mul2) : float<2 x 2>\n"
     "Tanh lstm_tanh2(lstm_addC) : float<2 x 2>\n"
     "Mul lstm_mulH(lstm_sigmoid3, lstm_tanh2) : float<2 x 2>\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    Rules, LoweringRule, ::testing::ValuesIn(ruleCases),
    [](const ::testing::TestParamInfo<RuleCase> &info) {
      // Replaces gtest's default numeric suffix, so a failure or a filter names the rule's case
      // and inserting a row doesn't rename the others.
      return std::string(info.param.name);
    });

} // namespace
