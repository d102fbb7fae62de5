// Lowering of losses, element-wise gradients, floor division and
// stochastic-gradient-descent updates.

#include "Lowering.h"

#include "llvm/ADT/bit.h"

namespace tarq {
namespace lowering {

void lowerRegressionGradNode(Function &F, CompilationContext &cctx,
                             RegressionGradNode &node) {
  auto *diff = F.createSub(underscored(node, "grad"), node.getInput(),
                           node.getExpected());
  auto *zero = F.createSplat(underscored(node, "grad_exp"),
                             node.getExpected().getType(), 0.0f);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedInput(),
                       diff->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap,
                       node.getGradOfInputNamedExpected(), zero->getResult());
}

void lowerSigmoidCrossEntropyWithLogitsNode(
    Function &F, CompilationContext &cctx,
    SigmoidCrossEntropyWithLogitsNode &node) {
  NodeValue x = node.getLogits();
  NodeValue t = node.getTargets();
  TypeRef T = x.getType();
  auto *zero = F.createSplat("zeroSplat", T, 0.0f);
  auto *one = F.createSplat("oneSplat", T, 1.0f);
  // Euler's number to the float; the exponential is a power of it.
  auto *e = F.createSplat("oneSplat", T, llvm::bit_cast<float>(0x402DF854u));
  auto *nonNegative = F.createCmpLTE("cmp.0.lgt", zero, x);
  auto *targetMinusOne = F.createSub("tgt.m1", t, one);
  auto *factor = F.createSelect("select", nonNegative, targetMinusOne, t);
  auto *negated = F.createSub("neg.lgt", zero, x);
  // -|x|.
  auto *exponent = F.createSelect("exp.arg", nonNegative, negated, x);
  auto *exp = F.createPow("exp", e, exponent);
  auto *logArg = F.createAdd("log.arg", one, exp);
  auto *log = F.createLog("log", logArg);
  auto *lhs = F.createMul("lhs", x, factor);
  auto *pointwise = F.createSub("sigmoid.xent.pointwise", log, lhs);
  const unsigned last = unsigned(x.dims().size()) - 1;
  auto *mean =
      F.createBatchedReduceMean("sigmoid.xent.lowered", pointwise, {last});
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       mean->getResult());
}

void lowerAddGradNode(Function &, CompilationContext &cctx,
                      AddGradNode &node) {
  NodeValue grad = node.getGradOfOriginalOutputNamedResult();
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedLHS(),
                       grad);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedRHS(),
                       grad);
}

void lowerMulGradNode(Function &F, CompilationContext &cctx,
                      MulGradNode &node) {
  NodeValue grad = node.getGradOfOriginalOutputNamedResult();
  // Each product is named after the operand it multiplies by.
  auto *lhsGrad = F.createMul(underscored(node, "grad_rhs"), grad,
                              node.getRHS());
  auto *rhsGrad = F.createMul(underscored(node, "grad_lhs"), grad,
                              node.getLHS());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedLHS(),
                       lhsGrad->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedRHS(),
                       rhsGrad->getResult());
}

void lowerSubGradNode(Function &F, CompilationContext &cctx,
                      SubGradNode &node) {
  NodeValue grad = node.getGradOfOriginalOutputNamedResult();
  auto *zero = F.createSplat("zero", grad.getType(), 0.0f);
  auto *negated = F.createSub(underscored(node, "grad"), zero, grad);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedLHS(),
                       grad);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedRHS(),
                       negated->getResult());
}

void lowerDivGradNode(Function &F, CompilationContext &cctx,
                      DivGradNode &node) {
  NodeValue grad = node.getGradOfOriginalOutputNamedResult();
  NodeValue lhs = node.getLHS();
  NodeValue rhs = node.getRHS();
  auto *lhsGrad = F.createDiv(underscored(node, "grad_lhs"), grad, rhs);
  auto *zero = F.createSplat("zero", grad.getType(), 0.0f);
  auto *negated = F.createSub(underscored(node, "grad"), zero, grad);
  auto *scaled = F.createMul(underscored(node, "grad_mul_lhs"), negated, lhs);
  auto *square = F.createMul(underscored(node, "grad_square_rhs"), rhs, rhs);
  auto *rhsGrad = F.createDiv(underscored(node, "grad_div_rhs"), scaled, square);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedLHS(),
                       lhsGrad->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedRHS(),
                       rhsGrad->getResult());
}

namespace {

/// The integer quotient of \p node rounded toward negative infinity: the
/// quotient cut toward zero, less one where a remainder is left whose sign
/// is not the divisor's. The comparisons count as 0 and 1 in the result's
/// kind; nothing goes through float, which holds integers only to 2^24.
NodeValue floorOfIntegerQuotient(Function &F, FloorDivNode &node,
                                 NodeValue quotient) {
  TypeRef ty = node.getResult().getType();
  NodeValue rhs = node.getRHS();
  auto *product =
      F.createMul(underscored(node, "quotient_rhs"), ty, quotient, rhs);
  auto *remainder =
      F.createSub(underscored(node, "remainder"), ty, node.getLHS(), product);
  auto *zero = F.createSplat(underscored(node, "zero"), ty, 0.0f);
  auto below = [&](const char *name, NodeValue a, NodeValue b) {
    auto *lt = F.createCmpLT(underscored(node, name), a, b);
    return F.createConvertTo(underscored(node, std::string(name) + "_int"),
                             lt, ty)
        ->getResult();
  };
  // Made one after the other, so that the order of the nodes is fixed.
  NodeValue remNegative = below("remainder_lt", remainder, zero);
  NodeValue rhsPositive = below("rhs_gt", zero, rhs);
  NodeValue remPositive = below("remainder_gt", zero, remainder);
  NodeValue rhsNegative = below("rhs_lt", rhs, zero);
  auto *negative = F.createMul(underscored(node, "negative_remainder"), ty,
                               remNegative, rhsPositive);
  auto *positive = F.createMul(underscored(node, "positive_remainder"), ty,
                               remPositive, rhsNegative);
  auto *step = F.createAdd(underscored(node, "step"), ty, negative, positive);
  return F.createSub(underscored(node, "floor"), ty, quotient, step)
      ->getResult();
}

} // namespace

void lowerFloorDivNode(Function &F, CompilationContext &cctx,
                       FloorDivNode &node) {
  NodeValue lhs = node.getLHS();
  NodeValue rhs = node.getRHS();
  TypeRef outTy = node.getResult().getType();
  const ElemKind k = outTy->getElementType();
  NodeValue result;
  if (outTy->isQuantizedType()) {
    // A quantized Div rounds the quotient onto Result's grid, and the floor
    // of a rounded 3.5 is 4: the real quotient is floored in float and only
    // the floor is quantized.
    auto *l = F.createDequantize(underscored(node, "lhs_dequantize"), lhs,
                                 ElemKind::FloatTy);
    auto *r = F.createDequantize(underscored(node, "rhs_dequantize"), rhs,
                                 ElemKind::FloatTy);
    auto *q = F.createDiv(underscored(node, "lhs_rhs"), l, r);
    NodeValue t =
        node.getTruncate()
            ? F.createTruncate(underscored(node, "truncate"), q)->getResult()
            : F.createFloor(underscored(node, "floor"), q)->getResult();
    result = F.createQuantize(underscored(node, "quantize"), t, outTy);
    replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
    return;
  }
  auto *q = F.createDiv(underscored(node, "lhs_rhs"), outTy, lhs, rhs);
  if (k == ElemKind::Int32ITy || k == ElemKind::Int64ITy) {
    // Integer division cuts toward zero.
    result = node.getTruncate() ? q->getResult()
                                : floorOfIntegerQuotient(F, node, q);
  } else if (node.getTruncate()) {
    result = F.createTruncate(underscored(node, "truncate"), q);
  } else {
    result = F.createFloor(underscored(node, "floor"), q);
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
}

void lowerSGDNode(Function &F, CompilationContext &cctx, SGDNode &node) {
  NodeValue W = node.getWeight();
  NodeValue g = node.getGradient();
  TypeRef T = g.getType();
  const float l1 = node.getL1Decay();
  const float l2 = node.getL2Decay();

  // A NaN decay is not 0 and is applied.
  if (!(l1 == 0.0f)) {
    auto *l1Splat = F.createSplat(underscored(node, "splat_l1_decay"), T, l1);
    auto *zero = F.createSplat("zero", T, 0.0f);
    auto *one = F.createSplat("one", T, 1.0f);
    auto *minusOne = F.createSplat("minusOne", T, -1.0f);
    auto *nonNegative = F.createCmpLTE(underscored(node, "Wcmp"), zero, W);
    // The sign of W, with +1 at 0.
    auto *sign = F.createSelect(underscored(node, "Wdir"), nonNegative, one,
                                minusOne);
    auto *l1Grad = F.createMul(underscored(node, "L1Grad"), l1Splat, sign);
    g = F.createAdd(underscored(node, "gij_with_l1"), g, l1Grad);
  }
  if (!(l2 == 0.0f)) {
    auto *l2Splat = F.createSplat(underscored(node, "L2DecaySplat"), T, l2);
    auto *l2Grad = F.createMul(underscored(node, "L2Grad"), l2Splat, W);
    g = F.createAdd(underscored(node, "gij_with_l2"), g, l2Grad);
  }
  if (node.getBatchSize() >= 2) {
    auto *batch = F.createSplat(underscored(node, "batchSizeSplat"), T,
                                float(node.getBatchSize()));
    g = F.createDiv(underscored(node, "gij_div_batchSz"), g, batch);
  }
  auto *rate = F.createSplat(underscored(node, "learningRateSplat"), T,
                             -node.getLearningRate());
  NodeValue dx = F.createMul(underscored(node, "dx"), rate, g);
  if (node.getMomentum() > 0.0f) {
    // The accumulated update carries over from one run to the next.
    Placeholder *gsum = F.getParent()->createPlaceholder(
        W.getType(), underscored(node, "gsum"), false, "*");
    gsum->setAllocZero(true);
    auto *momentum = F.createSplat(underscored(node, "momentumSplat"), T,
                                   node.getMomentum());
    auto *carried = F.createMul(underscored(node, "GsumMult"), momentum, gsum);
    dx = F.createAdd(underscored(node, "dx_with_momentum"), carried, dx);
    F.createSave(underscored(node, "save_gsum"), dx, gsum);
  }
  auto *update = F.createAdd(underscored(node, "weight_update"), W, dx);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getUpdatedWeight(),
                       update->getResult());
}

} // namespace lowering
} // namespace tarq
