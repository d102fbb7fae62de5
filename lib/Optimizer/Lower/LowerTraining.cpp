// Lowering of losses, element-wise gradients, floor division and
// stochastic-gradient-descent updates.

#include "Lowering.h"

#include "llvm/ADT/bit.h"

#include <cmath>
#include <cstdint>
#include <vector>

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
  if (computeInFloat(F, cctx, node)) {
    return;
  }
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
  if (computeInFloat(F, cctx, node)) {
    return;
  }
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

/// The exact results of an i8 FloorDiv for every pair of stored operands.
/// The real quotient sL (x - oL) / (sR (y - oR)) is rounded toward negative
/// infinity (toward zero when truncating) as a rational number, so that an
/// integer quotient stays that integer, and the integer is then stored as a
/// Quantize stores it: to the nearest step of Result, ties to even, then
/// shifted by Result's offset and saturated. A quotient through float falls
/// one below an integer whenever the dequantized dividend rounds down (-124
/// * 0.1f / 0.1f).
class FloorDivTable {
public:
  FloorDivTable(const Type &L, const Type &R, const Type &D, bool truncate)
      : oL_(L.getOffset()), oR_(R.getOffset()), oD_(D.getOffset()),
        sL_(L.getScale()), sR_(R.getScale()), sD_(D.getScale()),
        truncate_(truncate) {
    exact_ = usable(sL_) && usable(sR_) && usable(sD_);
    if (exact_) {
      split(sL_, mL_, kL_);
      split(sR_, mR_, kR_);
      split(sD_, mD_, kD_);
      // Beyond these bounds the 128-bit steps below could overflow.
      exact_ = kD_ <= 60 && maxFloor() < 0x1p62;
    }
  }

  /// The stored result for the stored operands \p x and \p y.
  int8_t entry(int32_t x, int32_t y) const {
    const int64_t a = int64_t(x) - oL_;
    const int64_t b = int64_t(y) - oR_;
    if (b == 0) {
      // Infinite by the dividend's sign; 0 / 0 reads as 0.
      return a > 0 ? 127 : a < 0 ? -128 : clip(oD_);
    }
    if (a == 0) {
      return clip(oD_);
    }
    // Within a few ulp of the quotient: enough to see saturation.
    const double q = double(sL_) * double(a) / (double(sR_) * double(b));
    if (!exact_) {
      return approximate(q);
    }
    if (std::fabs(q) > (maxFloor() + 2) * (1 + 0x1p-40)) {
      return q > 0 ? 127 : -128;
    }
    return quantize(exactFloor(a, b));
  }

private:
  using Wide = __int128;

  static bool usable(float s) { return std::isfinite(s) && s > 0; }

  /// \p s as m * 2^k, m an integer below 2^24.
  static void split(float s, int64_t &m, int &k) {
    int e = 0;
    const float f = std::frexp(s, &e);
    m = int64_t(std::ldexp(f, 24));
    k = e - 24;
  }

  static Wide pow2(int e) { return Wide(1) << e; }

  static int8_t clip(int64_t v) {
    return v > 127 ? 127 : v < -128 ? -128 : int8_t(v);
  }

  /// The magnitude from which on an integer result saturates.
  double maxFloor() const {
    return double(sD_) * (129.0 + std::fabs(double(oD_)));
  }

  /// n / d rounded toward negative infinity, or toward zero when
  /// truncating; d is not 0.
  Wide divide(Wide n, Wide d) const {
    Wide q = n / d;
    if (!truncate_ && n % d != 0 && ((n < 0) != (d < 0))) {
      --q;
    }
    return q;
  }

  /// The rounded quotient (a mL 2^kL) / (b mR 2^kR), a and b not 0, of a
  /// magnitude below 2^62 + 3.
  int64_t exactFloor(int64_t a, int64_t b) const {
    const Wide n = Wide(a) * mL_;
    const Wide d = Wide(b) * mR_;
    const int e = kL_ - kR_;
    if (e >= 0) {
      // |n 2^e| is |q d|, below 2^63 * 2^56.
      return int64_t(divide(n * pow2(e), d));
    }
    if (e < -70) {
      // |q| < 2^56 / 2^70: only the sign is left.
      const bool negative = (n < 0) != (d < 0);
      return negative && !truncate_ ? -1 : 0;
    }
    return int64_t(divide(n, d * pow2(-e)));
  }

  /// The integer \p f stored as a Quantize to Result stores it.
  int8_t quantize(int64_t f) const {
    if (f == 0) {
      return clip(oD_);
    }
    const double t = double(f) / double(sD_) + double(oD_);
    if (t >= 129 || t <= -130) {
      return t > 0 ? 127 : -128;
    }
    // f / sD as num / den exactly: |f / sD| is below 2^32 here, so sD is
    // above 2^-32.
    Wide num = f, den = mD_;
    if (kD_ <= 0) {
      num *= pow2(-kD_);
    } else {
      den *= pow2(kD_);
    }
    // f / sD rounded to nearest, ties to even, and then the offset added.
    Wide r = num / den;
    Wide rem = num - r * den;
    if (rem < 0) {
      --r;
      rem += den;
    }
    if (2 * rem > den || (2 * rem == den && (r & 1) != 0)) {
      ++r;
    }
    return clip(int64_t(r) + oD_);
  }

  /// For scales beyond the exact steps: the quotient in double.
  int8_t approximate(double q) const {
    const double f = truncate_ ? std::trunc(q) : std::floor(q);
    const double v = std::nearbyint(f / double(sD_)) + double(oD_);
    if (std::isnan(v)) {
      return clip(oD_);
    }
    return v >= 127 ? 127 : v <= -128 ? -128 : int8_t(v);
  }

  int32_t oL_, oR_, oD_;
  float sL_, sR_, sD_;
  bool truncate_;
  bool exact_{false};
  int64_t mL_{0}, mR_{0}, mD_{0};
  int kL_{0}, kR_{0}, kD_{0};
};

/// A FloorDiv of i8 operands into i8: every result comes from a table of
/// the exact results over all 65536 pairs of stored operands, which a
/// Gather reads at 256 (x + 128) + (y + 128). Each operand's stored
/// integers reach the index through an identity table into a type whose
/// scale and offset put them on their axis, so that the dequantized values
/// are the exact index terms.
NodeValue quantizedFloorDivByTable(Function &F, FloorDivNode &node) {
  Module &M = *F.getParent();
  const Type &D = *node.getResult().getType();
  const FloorDivTable table(*node.getLHS().getType(), *node.getRHS().getType(),
                            D, node.getTruncate());
  Constant *T = M.createConstant(ElemKind::Int8QTy, {65536}, D.getScale(),
                                 D.getOffset(), underscored(node, "table"));
  auto H = T->getPayloadMutable().getHandle<int8_t>();
  for (int32_t x = -128; x < 128; ++x) {
    for (int32_t y = -128; y < 128; ++y) {
      H.raw(size_t(x + 128) * 256 + size_t(y + 128)) = table.entry(x, y);
    }
  }
  std::vector<int8_t> identity(256);
  for (int i = 0; i < 256; ++i) {
    identity[i] = int8_t(i - 128);
  }
  auto indexTerm = [&](NodeValue v, const char *name, float step) {
    TypeRef ty = M.uniqueType(ElemKind::Int8QTy, v.dims(), step, -128);
    auto *raw = F.createIntLookupTable<int8_t>(underscored(node, name), v,
                                               identity, ty);
    return F.createDequantize(underscored(node, std::string(name) + "_value"),
                              raw, ElemKind::FloatTy);
  };
  NodeValue row = indexTerm(node.getLHS(), "lhs_row", 256.0f);
  NodeValue column = indexTerm(node.getRHS(), "rhs_column", 1.0f);
  auto *sum = F.createAdd(underscored(node, "pair"), row, column);
  auto *index = F.createConvertTo(underscored(node, "pair_index"), sum,
                                  ElemKind::Int32ITy);
  return F.createGather(underscored(node, "quotient"), T, index, 0)
      ->getResult();
}

} // namespace

void lowerFloorDivNode(Function &F, CompilationContext &cctx,
                       FloorDivNode &node) {
  NodeValue lhs = node.getLHS();
  NodeValue rhs = node.getRHS();
  TypeRef outTy = node.getResult().getType();
  const ElemKind k = outTy->getElementType();
  // Fused rows hold their own scales, which no quotient keeps: such a node
  // stays, for the backend to refuse.
  if (outTy->isFusedQuantizedType() || lhs.getType()->isFusedQuantizedType() ||
      rhs.getType()->isFusedQuantizedType()) {
    return;
  }
  // The floor of a quotient rounded to a 16-bit kind may be an integer
  // above the true floor.
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue result;
  if (k == ElemKind::Int8QTy && lhs.getElementType() == ElemKind::Int8QTy &&
      rhs.getElementType() == ElemKind::Int8QTy) {
    result = quantizedFloorDivByTable(F, node);
    replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
    return;
  }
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
  if (computeInFloat(F, cctx, node)) {
    return;
  }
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
