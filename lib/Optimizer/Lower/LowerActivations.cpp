// Lowering of activations and their gradients.

#include "Lowering.h"

#include "tarq/Quantization/Base/Base.h"
#include "tarq/Quantization/Quantization.h"

#include "llvm/ADT/bit.h"

#include <cmath>
#include <cstdint>

namespace tarq {
namespace lowering {

namespace {

/// The float whose bits are \p bits, for constants fixed to the last bit.
float floatFromBits(uint32_t bits) { return llvm::bit_cast<float>(bits); }

} // namespace

void lowerReluNode(Function &F, CompilationContext &cctx, ReluNode &node) {
  TypeRef T = node.getResult().getType();
  auto *zero = F.createSplat("zero", T, 0.0f);
  auto *max = F.createMax(underscored(node, "max"), T, zero, node.getInput());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       max->getResult());
}

void lowerReluGradNode(Function &F, CompilationContext &cctx,
                       ReluGradNode &node) {
  auto *zero = F.createSplat("zero", node.getInput().getType(), 0.0f);
  auto *cmp =
      F.createCmpLTE("relugrad", node.getOriginalOutputForResult(), zero);
  auto *select = F.createSelect("relugrad", cmp, zero,
                                node.getGradOfOriginalOutputNamedResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedInput(),
                       select->getResult());
}

void lowerHardSwishNode(Function &F, CompilationContext &cctx,
                        HardSwishNode &node) {
  TypeRef T = node.getResult().getType();
  // The constants 3, 6 and 1/6 have no exact quantized form; a quantized
  // HardSwish stays for a backend kernel or a table.
  if (!isFPType(T->getElementType())) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  // x * max(0, min(1, x / 6 + 1 / 2)): the factor is at most 1, so the
  // result overflows no more than x does (x * (x + 3) would from about
  // 1e38 on), and 1 / 6 is the float a model's alpha holds.
  NodeValue x = node.getInput();
  auto *sixth =
      F.createSplat(underscored(node, "C0.1667"), T, floatFromBits(0x3E2AAAAB));
  auto *half = F.createSplat(underscored(node, "C0.5"), T, 0.5f);
  auto *zero = F.createSplat(underscored(node, "zero"), T, 0.0f);
  auto *one = F.createSplat(underscored(node, "one"), T, 1.0f);
  auto *scaled = F.createMul(underscored(node, "mul1"), x, sixth);
  auto *shifted = F.createAdd(underscored(node, "add"), scaled, half);
  auto *upper = F.createMin(underscored(node, "min"), shifted, one);
  auto *factor = F.createMax(underscored(node, "max"), upper, zero);
  auto *result = F.createMul(underscored(node, "mul2"), x, factor);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

void lowerGeluNode(Function &F, CompilationContext &cctx, GeluNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue x = node.getInput();
  TypeRef Tx = x.getType();
  // sqrt(2 / pi) and 0.044715, to the float.
  auto *alpha =
      F.createSplat(dotted(node, ".alpha"), Tx, floatFromBits(0x3F4C422A));
  auto *beta =
      F.createSplat(dotted(node, ".splat"), Tx, floatFromBits(0x3D372713));
  auto *half = F.createSplat(dotted(node, ".splatHalf"), Tx, 0.5f);
  auto *one = F.createSplat(dotted(node, ".splat1"), Tx, 1.0f);
  auto *square = F.createMul(dotted(node, ".pow"), x, x);
  auto *cube = F.createMul(dotted(node, ".pow"), x, square);
  auto *scaledCube = F.createMul(dotted(node, ".mul"), cube, beta);
  auto *inner = F.createAdd(dotted(node, ".add"), x, scaledCube);
  auto *scaledInner = F.createMul(dotted(node, ".mul2"), inner, alpha);
  auto *tanh = F.createTanh(dotted(node, ".tanh"), scaledInner);
  auto *onePlus = F.createAdd(dotted(node, ".add2"), tanh, one);
  auto *halved = F.createMul(dotted(node, ".mul3"), half, onePlus);
  auto *result = F.createMul(dotted(node, ".mul4"), halved, x);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

void lowerClipNode(Function &F, CompilationContext &cctx, ClipNode &node) {
  TypeRef T = node.getResult().getType();
  // The bounds first: Max and Min give their second operand for equal
  // ones, so that x stays x (a -0 against a bound of 0 too).
  auto *lo = F.createSplat(dotted(node, ".minSplat"), T, node.getMin());
  auto *lower = F.createMax(dotted(node, ".minClip"), T, lo, node.getInput());
  auto *hi = F.createSplat(dotted(node, ".maxSplat"), T, node.getMax());
  auto *upper = F.createMin(node.getName(), T, hi, lower);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       upper->getResult());
}

void lowerPReluNode(Function &F, CompilationContext &cctx, PReluNode &node) {
  TypeRef T = node.getResult().getType();
  NodeValue x = node.getInput();
  auto *zero = F.createSplat("zero", T, 0.0f);
  auto *nonNegative = F.createCmpLTE(underscored(node, "cmplte"), zero, x);
  // The product in the result's type, which holds slope * x where the
  // input's type may not (a slope above 1 would saturate it).
  auto *scaled = F.createMul(underscored(node, "mul"), T, node.getSlope(), x);
  auto *select =
      F.createSelect(underscored(node, "select"), T, nonNegative, x, scaled);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       select->getResult());
}

namespace {

/// A quantized Sigmoid, Tanh, Exp or Log becomes an integer lookup table
/// from its input's codes straight to its result's (\p replace); a float one
/// is a kernel of every backend.
template <typename NodeT, typename Replace>
void lowerToLookupTable(Function &F, CompilationContext &cctx, NodeT &node,
                        Replace replace) {
  if (!node.getInput().getType()->isQuantizedType()) {
    return;
  }
  auto table = replace(F, node, quantization::Asymmetric);
  if (!table) {
    // Kinds without a table (wider inputs, uint8) stay with the node, which
    // the backend then refuses by name.
    ERR_TO_VOID(table.takeError(), false);
    return;
  }
  // The table already took over the users; only the record is left.
  if (cctx.loweredInfoMap) {
    NodeValue last = (*table)->getNthResult(0);
    (*cctx.loweredInfoMap)[last.generateNodeOutputName()].insert(
        NodeNameAndKind(node.getName(), 0, node.getKind()));
  }
}

} // namespace

void lowerSigmoidNode(Function &F, CompilationContext &cctx,
                      SigmoidNode &node) {
  lowerToLookupTable(F, cctx, node,
                     quantization::replaceQuantizedSigmoidWithLookupTable);
}

void lowerTanhNode(Function &F, CompilationContext &cctx, TanhNode &node) {
  lowerToLookupTable(F, cctx, node,
                     quantization::replaceQuantizedTanhWithLookupTable);
}

void lowerExpNode(Function &F, CompilationContext &cctx, ExpNode &node) {
  lowerToLookupTable(F, cctx, node,
                     quantization::replaceQuantizedExpWithLookupTable);
}

void lowerLogNode(Function &F, CompilationContext &cctx, LogNode &node) {
  lowerToLookupTable(F, cctx, node,
                     quantization::replaceQuantizedLogWithLookupTable);
}

void lowerSigmoidGradNode(Function &F, CompilationContext &cctx,
                          SigmoidGradNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue s = node.getOriginalOutputForResult();
  auto *one = F.createSplat("one", node.getInput().getType(), 1.0f);
  auto *oneMinus = F.createSub("sig.1w", one, s);
  auto *derivative = F.createMul("sig.1ww", oneMinus, s);
  auto *result = F.createMul("sigg.one.sq", derivative,
                             node.getGradOfOriginalOutputNamedResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedInput(),
                       result->getResult());
}

void lowerSwishNode(Function &F, CompilationContext &cctx, SwishNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue x = node.getInput();
  TypeRef sigmoidTy = x.getType();
  // A quantized inner sigmoid gets parameters of its own for its range
  // [0, 1].
  if (sigmoidTy->isQuantizedType()) {
    const ElemKind kind = sigmoidTy->getElementType();
    // Without a range of its own (i64, fused rows) no such parameters
    // exist: the node stays, for the backend to refuse.
    if (!quantization::hasQuantizedRange(kind)) {
      return;
    }
    TensorQuantizationParams params = quantization::chooseQuantizationParams(
        {0.0f, 1.0f},
        cctx.precisionConfiguration.quantizationConfiguration.schema, kind);
    sigmoidTy = F.getParent()->uniqueType(kind, node.getResult().dims(),
                                          params.scale, params.offset);
  }
  auto *sigmoid = F.createSigmoid(underscored(node, "sig"), sigmoidTy, x);
  auto *mul = F.createMul(underscored(node, "mul"), node.getResult().getType(),
                          sigmoid, x);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       mul->getResult());
}

void lowerTanhGradNode(Function &F, CompilationContext &cctx,
                       TanhGradNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue t = node.getOriginalOutputForResult();
  auto *square = F.createMul("tanh.in2", t, t);
  auto *one = F.createSplat("tanh.one", node.getInput().getType(), 1.0f);
  auto *derivative = F.createSub("tanh.one.sq", one, square);
  auto *result = F.createMul("tanh.one.sq", derivative,
                             node.getGradOfOriginalOutputNamedResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedInput(),
                       result->getResult());
}

namespace {

/// The type of a splat of \p alpha beside an input of type \p xTy: \p xTy
/// itself, or for a quantized input one of its kind on which \p alpha is
/// the code 64 away from the offset, exactly (the input's grid may round a
/// slope such as 0.01 to 0, and its range may not reach the slope).
TypeRef slopeType(Module &M, TypeRef xTy, float alpha) {
  const ElemKind k = xTy->getElementType();
  if (k != ElemKind::Int8QTy && k != ElemKind::UInt8QTy &&
      k != ElemKind::Int16QTy && k != ElemKind::Int32QTy) {
    return M.uniqueType(*xTy);
  }
  const float scale = alpha != 0.0f ? std::fabs(alpha) / 64.0f : 1.0f;
  const int32_t offset = k == ElemKind::UInt8QTy ? 128 : 0;
  return M.uniqueType(k, xTy->dims(), scale, offset);
}

} // namespace

void lowerLeakyReluNode(Function &F, CompilationContext &cctx,
                        LeakyReluNode &node) {
  // A slope splat in a 16-bit kind is rounded before it multiplies: the
  // product would round twice (bfloat16 -7.78125 * 0.01 gave -0.078125 for
  // -0.077636...).
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  Module &M = *F.getParent();
  NodeValue x = node.getInput();
  auto *slope = F.createSplat(underscored(node, "alpha"),
                              slopeType(M, x.getType(), node.getAlpha()),
                              node.getAlpha());
  auto *prelu = F.createPRELU(underscored(node, "prelu"), x, slope,
                              M.uniqueType(*node.getResult().getType()));
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       prelu->getResult());
}

void lowerLogitNode(Function &F, CompilationContext &cctx, LogitNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue x = node.getInput();
  const float eps = node.getEpsilon();
  auto *p = F.createClip(dotted(node, ".clip"), x, eps, 1.0f - eps);
  auto *ones = F.createSplat(dotted(node, ".onesSplat"), x.getType(), 1.0f);
  auto *q = F.createSub(dotted(node, ".sub"), ones, p);
  auto *ratio = F.createDiv(dotted(node, ".div"), p, q);
  auto *log = F.createLog(dotted(node, ".log"), ratio);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       log->getResult());
}

void lowerLogSoftMaxNode(Function &F, CompilationContext &cctx,
                         LogSoftMaxNode &node) {
  NodeValue x = node.getInput();
  // The rewrite reduces rows of an [N, C] input. Quantized, each of its
  // steps would round into the input's parameters: such a node stays.
  if (x.dims().size() != 2 || x.getType()->isQuantizedType()) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  auto *max = F.createBatchedReduceMax(dotted(node, ".res1"), x, {1});
  auto *maxB = F.createBroadcast(dotted(node, ".res2"), max, x.dims(), 0);
  auto *shifted = F.createSub(dotted(node, ".res3"), x, maxB);
  auto *exp = F.createExp(dotted(node, ".res4"), shifted);
  auto *sum = F.createBatchedReduceAdd(dotted(node, ".res5"), exp, {1});
  auto *log = F.createLog(dotted(node, ".res6"), sum);
  auto *logB = F.createBroadcast(dotted(node, ".res7"), log, x.dims(), 0);
  auto *result = F.createSub(dotted(node, ".result"), shifted, logB);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

void lowerReplaceNaNNode(Function &F, CompilationContext &cctx,
                         ReplaceNaNNode &node) {
  NodeValue x = node.getInput();
  auto *isNaN = F.createIsNaN(dotted(node, ".isNaN"), x);
  auto *value =
      F.createSplat(dotted(node, ".splat"), x.getType(), node.getValue());
  auto *select = F.createSelect(dotted(node, ".select"), isNaN, value, x);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       select->getResult());
}

} // namespace lowering
} // namespace tarq
