// Passes that fold node groups into activations and remove activations
// that change nothing: leaky relu, channel shuffle and softmax patterns,
// merged and identity clips and relus, min/max pairs as clips.
#include "PassUtils.h"
#include "tarq/Backend/Backend.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include <cmath>
#include <numeric>

namespace tarq {

using namespace passutils;

// Looks through a broadcast that changes only dimensions before endDim and returns its input, or v
// itself when a dimension from endDim on would change. With endDim equal to the rank, as
// FoldMinMaxToClip passes it, no trailing dimension is compared. The result can have a lower rank
// than v, so a caller that needs v's shape has to broadcast again.
NodeValue passutils::unwindBroadcast(NodeValue v, unsigned endDim) {
  if (auto *B = getAs<BroadcastNode>(v)) {
    llvm::ArrayRef<unsigned> target = B->getTargetDim();
    llvm::ArrayRef<dim_t> d = B->getInput().dims();
    const unsigned n = target.size(), axis = B->getAxis();
    // The input must line up with the last target dimensions: {3, 4} at axis 2 fits {2, 5, 3, 4},
    // since 2 + 2 = 4. This also keeps d[k - axis] below in range.
    if (d.size() + axis != n) {
      return v;
    }
    for (unsigned k = endDim; k < n; k++) {
      // The test of k against axis comes first because the subtraction is unsigned and would wrap.
      // For input {5, 1, 4}, axis 1 and target {2, 5, 3, 4}, endDim 3 passes, while endDim 2 fails
      // at k = 2, where 1 became 3.
      if (k < axis || d[k - axis] != target[k]) {
        return v;
      }
    }
    return B->getInput();
  }
  if (llvm::isa_and_nonnull<TileNode>(v.getNode())) {
    NodeValue cur = v;
    while (auto *T = getAs<TileNode>(cur)) {
      // A tile is peeled only where it repeats an extent of one before endDim, which is what a
      // broadcast does. Repeating {2} into {4} is a real copy of the data, so the walk stops there
      // and returns the value reached so far.
      if (T->getAxis() >= endDim ||
          T->getAxis() >= T->getInput().dims().size() ||
          T->getInput().dims()[T->getAxis()] != 1) {
        return cur;
      }
      cur = T->getInput();
    }
    if (auto *R = getAs<ReshapeNode>(cur)) {
      return R->getInput();
    }
    return cur;
  }
  return v;
}

template <class ConvNodeTy>
bool fuseActivation(ConvNodeTy *N, Function *F, const Backend *B) {
  (void)F;
  // The activation must be the sole user: after fusion the convolution yields activated values,
  // which another reader of its plain result would wrongly receive.
  if (!N || N->hasFusedActivation() || N->getResult().getNumUsers() != 1) {
    return false;
  }
  Node *A = N->getResult().getUsers().begin()->getUser();
  if (!B || !B->supportsFusedActivation(N, A)) {
    return false;
  }
  switch (A->getKind()) {
  case Kinded::Kind::ReluNodeKind:
    N->setFusedActivation(FusedActivation::RELU);
    break;
  case Kinded::Kind::ClipNodeKind: {
    auto *C = llvm::cast<ClipNode>(A);
    N->setFusedActivation(FusedActivation::CLIP);
    // The order is minimum, then maximum; RemoveIdentityClip reads the arguments back by these
    // positions.
    N->setFusedActivationArgs({C->getMin(), C->getMax()});
    break;
  }
  case Kinded::Kind::SigmoidNodeKind:
    N->setFusedActivation(FusedActivation::SIGMOID);
    break;
  case Kinded::Kind::TanhNodeKind:
    N->setFusedActivation(FusedActivation::TANH);
    break;
  case Kinded::Kind::LeakyReluNodeKind:
    N->setFusedActivation(FusedActivation::LEAKY_RELU);
    N->setFusedActivationArgs({llvm::cast<LeakyReluNode>(A)->getAlpha()});
    break;
  default:
    // Leaves before the type or a use has changed, so an activation without a case here keeps its
    // convolution as it was.
    return false;
  }
  // A quantized activation may have another scale or offset than the convolution. The convolution
  // takes over the activation's type, so that the users redirected below still read values of the
  // type they read before.
  if (!A->getType(0)->isEqual(*N->getResult().getType())) {
    N->getResult().setType(A->getType(0));
  }
  A->getNthResult(0).replaceAllUsesOfWith(N->getResult());
  return true;
}

// The template's body is in this source, so a caller in another source can link only against the
// convolution kinds instantiated here.
template bool fuseActivation<ConvolutionNode>(ConvolutionNode *, Function *,
                                              const Backend *);
template bool fuseActivation<ChannelwiseQuantizedConvolutionNode>(
    ChannelwiseQuantizedConvolutionNode *, Function *, const Backend *);

// Turns Max(X, alpha * X) into a PRelu with a splat slope, with the operands of Max and of Mul in
// either order. For alpha = 0.1, X = -2 gives max(-2, -0.2) = -0.2 and X = 2 gives 2, as a leaky
// relu does. A slope above 1 breaks this: with alpha = 3, X = 2 gives 6. The negated comparison
// below also turns away a NaN slope.
bool FoldLeakyRelu::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *MX = llvm::dyn_cast<MaxNode>(&*it);
    if (!MX || !MX->hasUsers()) {
      continue;
    }
    MulNode *M = getAs<MulNode>(MX->getRHS());
    NodeValue X = MX->getLHS();
    if (!M) {
      M = getAs<MulNode>(MX->getLHS());
      X = MX->getRHS();
    }
    // A leaky relu is of real values: float or quantized. Of integers the
    // PRelu's lowering makes a selection no backend has.
    const ElemKind k = X.getElementType();
    if (!M || !(isFPType(k) ||
                (isQuantizedElemKind(k) && !isFusedQuantizedElemKind(k)))) {
      continue;
    }
    float alpha;
    NodeValue other;
    if (getFloatScalar(M->getRHS().getNode(), &alpha)) {
      other = M->getLHS();
    } else if (getFloatScalar(M->getLHS().getNode(), &alpha)) {
      other = M->getRHS();
    } else {
      continue;
    }
    // With X first and a slope of negative sign, Max(X, alpha * X) of a
    // zero is alpha * X, a zero of the other sign than PRelu keeps.
    if (!(alpha <= 1.0f) || other != X ||
        (X == MX->getLHS() && std::signbit(alpha))) {
      continue;
    }
    auto *S = F->createSplat(MX->getName(), M->getResult().getType(), alpha);
    auto *P = F->createPRELU(MX->getName(), X, S);
    changed |= replaceUses(MX->getResult(), P->getResult());
  }
  return changed;
}

// Replaces Reshape, Transpose, Reshape by one ChannelShuffle when the first reshape splits a
// dimension in two, the transpose swaps the parts and the last reshape restores X's type. For
// example {2, 6, 4} becomes {2, 3, 2, 4}, then {2, 2, 3, 4}, then {2, 6, 4}: a shuffle of
// dimension 1 with group 3.
bool FoldChannelShuffle::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *R2 = llvm::dyn_cast<ReshapeNode>(&*it);
    if (!R2 || !R2->hasUsers()) {
      continue;
    }
    auto *T = getAs<TransposeNode>(R2->getInput());
    auto *R1 = T ? getAs<ReshapeNode>(T->getInput()) : nullptr;
    if (!R1) {
      continue;
    }
    NodeValue X = R1->getInput();
    // Fused rows are not shuffled: each ends in its own scale and offset.
    if (X.getType() != R2->getResult().getType() ||
        X.getType()->isFusedQuantizedType()) {
      continue;
    }
    llvm::ArrayRef<unsigned> dims = R1->getDims();
    llvm::ArrayRef<dim_t> xd = X.dims();
    if (dims.size() != xd.size() + 1) {
      continue;
    }
    // The first dimension that differs is the split one. Those after it need no comparison: a
    // reshape keeps the element count and the swap moves everything behind the pair as one block.
    unsigned i = 0;
    while (i < xd.size() && xd[i] == dims[i]) {
      i++;
    }
    // Reaching the end means that the reshape only appended a 1, so nothing was split. The product
    // is taken in 64 bits because two unsigned factors such as 65536 and 65536 would wrap to 0.
    if (i == xd.size() || uint64_t(xd[i]) != uint64_t(dims[i]) * dims[i + 1]) {
      continue;
    }
    // A shuffle exchanges the two halves of the split dimension and moves
    // nothing else: any other order is another permutation of the data.
    std::vector<unsigned> swap(dims.size());
    std::iota(swap.begin(), swap.end(), 0u);
    std::swap(swap[i], swap[i + 1]);
    if (T->getShuffle() != llvm::ArrayRef<unsigned>(swap)) {
      continue;
    }
    auto *CS = F->createChannelShuffle("channel_shuffle", X, dims[i], i);
    changed |= replaceUses(R2->getResult(), CS->getResult());
  }
  return changed;
}

bool FoldExpSumDivIntoSoftmax::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *E = llvm::dyn_cast<ExpNode>(&*it);
    // A SoftMax normalises the rows of a 2-D tensor only.
    if (!E || E->getResult().getNumUsers() != 2 ||
        E->getInput().dims().size() != 2) {
      continue;
    }
    DivNode *D = nullptr;
    BatchedReduceAddNode *R = nullptr;
    for (const NodeUse &use : E->getResult().getUsers()) {
      Node *U = use.getUser();
      if (auto *d = llvm::dyn_cast<DivNode>(U)) {
        D = d;
      } else if (auto *r = llvm::dyn_cast<BatchedReduceAddNode>(U)) {
        R = r;
      }
    }
    if (!D || !R || R->getResult().getNumUsers() != 1 || !D->hasUsers()) {
      continue;
    }
    // The sum reaches the division through one node that brings it back to the shape of the
    // exponentials. That node may feed the division more than once, but no other user.
    Node *B = R->getResult().getUsers().begin()->getUser();
    if (!B->hasUsers()) {
      continue;
    }
    bool onlyD = true;
    for (const NodeUse &use : B->getUsers()) {
      onlyD &= use.getUser() == D;
    }
    if (!onlyD) {
      continue;
    }
    // SoftMax also takes an operand of selected classes, one Int64 index per row: an input of {8,
    // 10} gets a constant of {8, 1}.
    std::vector<dim_t> dims = toDims(E->getInput().dims());
    dims.back() = 1;
    Constant *sel = F->createConstantOrFail(
        M->uniqueType(ElemKind::Int64ITy, dims), "selected", "*");
    if (!sel) {
      // Earlier folds of this run have already altered the graph, so they must still be reported
      // when the constant cannot be made.
      return changed;
    }
    auto *SM = F->createSoftMax("softmax", E->getInput(), sel->getOutput());
    changed |= replaceUses(D->getResult(), SM->getResult());
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Clips and identity activations.
//===----------------------------------------------------------------------===//

bool OptimizeClips::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *C = llvm::dyn_cast<ClipNode>(&*it);
    if (!C || !C->hasUsers()) {
      continue;
    }
    // Quantized, each Clip and Relu rounds onto its own result's grid:
    // merged, the rounding onto the inner one is lost.
    if (auto *P = getAs<ClipNode>(C->getInput())) {
      // Two nested clips equal one over the intersection of their ranges: [0, 6] inside [1, 8]
      // gives [1, 6]. Disjoint ranges do not merge: [0, 1] inside [2, 3] gives lo = 2 and hi = 1,
      // and fails the test below.
      const float lo = C->getMin() > P->getMin() ? C->getMin() : P->getMin();
      const float hi = C->getMax() < P->getMax() ? C->getMax() : P->getMax();
      if (lo < hi &&
          keepsOneGrid({P->getInput().getType(), P->getResult().getType(),
                        C->getResult().getType()})) {
        auto *N = F->createClip(P->getName(), P->getInput(), lo, hi);
        changed |= replaceUses(C->getResult(), N->getResult());
      }
    } else if (auto *R = getAs<ReluNode>(C->getInput())) {
      // The Relu acts as a lower limit of 0, so a Clip to [-1, 6] after it becomes [0, 6]. With an
      // upper limit of 0 or less the range is empty or a single point, and both nodes stay.
      const float lo = C->getMin() > 0 ? C->getMin() : 0.0f;
      const float hi = C->getMax();
      if (lo < hi &&
          keepsOneGrid({R->getInput().getType(), R->getResult().getType()})) {
        auto *N = F->createClip(C->getName().str() + "_relu", R->getInput(),
                                lo, hi);
        changed |= replaceUses(C->getResult(), N->getResult());
      }
    }
  }
  return changed;
}

namespace {
/// True when [min, max] holds the whole finite float16 range; a NaN limit
/// counts as lying outside it.
bool coversFP16Range(const ClipNode *C) {
  const float lim = 65504.0f;
  return !(C->getMin() > -lim) && !(C->getMax() < lim);
}
} // namespace

bool EliminateClipsOutsideFP16Range::run(Function *F,
                                         const CompilationContext &cctx) {
  if (!cctx.precisionConfiguration.clipQuantRangeToFP16) {
    return false;
  }
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    if (auto *C = llvm::dyn_cast<ClipNode>(&N)) {
      if (getAs<DequantizeNode>(C->getInput()) && coversFP16Range(C)) {
        changed |= replaceUses(C->getResult(), C->getInput());
      }
    } else if (auto *Q = llvm::dyn_cast<QuantizeNode>(&N)) {
      auto *C = getAs<ClipNode>(Q->getInput());
      if (C && coversFP16Range(C)) {
        // Moves only this Quantize past the clip; other users of the clip still read clipped
        // values.
        Q->setNthInput(QuantizeNode::InputIdx, C->getInput());
        changed = true;
      }
    }
  }
  return changed;
}

// Turns Min(Max(x, lo), hi) and Max(Min(x, hi), lo) into one Clip. The bounds are looked for as
// splats in the second operand of each node, the value in the first, each possibly behind a
// broadcast.
bool FoldMinMaxToClip::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto unwound = [](NodeValue v) {
    return unwindBroadcast(v, v.dims().size());
  };
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    const bool isMin = llvm::isa<MinNode>(N);
    if ((!isMin && !llvm::isa<MaxNode>(N)) || !N->hasUsers()) {
      continue;
    }
    NodeValue inner = unwound(N->getNthInput(0));
    auto *outerSplat = getAs<SplatNode>(unwound(N->getNthInput(1)));
    Node *M = inner.getNode();
    if (!outerSplat || (isMin ? !llvm::isa<MaxNode>(M) : !llvm::isa<MinNode>(M))) {
      continue;
    }
    auto *innerSplat = getAs<SplatNode>(unwound(M->getNthInput(1)));
    if (!innerSplat) {
      continue;
    }
    NodeValue x = unwound(M->getNthInput(0));
    // The Max holds the lower bound and the Min the upper one, whichever is outside. Crossed
    // bounds have no single clip: with lo = 5 and hi = 3, an outer Min gives 3 and an outer Max
    // gives 5.
    const float lo = isMin ? innerSplat->getValue() : outerSplat->getValue();
    const float hi = isMin ? outerSplat->getValue() : innerSplat->getValue();
    // Max and Min give the bound for a value equal to it and Clip the
    // value: the two differ for a bound of 0 and a zero of the other sign.
    if (!(lo < hi) || lo == 0.0f || hi == 0.0f) {
      continue;
    }
    llvm::ArrayRef<dim_t> outDims = N->getType(0)->dims();
    // Unwinding may have removed the broadcast that gave x the result's shape, so it is put back:
    // {4} for a result of {2, 3, 4} goes in at axis 2. The rank test keeps that unsigned
    // difference from wrapping.
    if (x.dims() != outDims) {
      if (x.dims().size() > outDims.size()) {
        continue;
      }
      x = F->createBroadcast(x.getNode()->getName().str() + ".broadcast", x,
                             outDims, outDims.size() - x.dims().size())
              ->getResult();
    }
    auto *C = F->createClip(N->getName(), x, N->getType(0), lo, hi);
    changed |= replaceUses(N->getNthResult(0), C->getResult());
  }
  return changed;
}

namespace {

/// Quantizes the limits of a clip to the integers of \p ty's kind; true when
/// they are exactly that kind's quantized range.
bool clipCoversQuantizedRange(float min, float max, TypeRef ty) {
  const ElemKind k = ty->getElementType();
  if (k != ElemKind::Int8QTy && k != ElemKind::UInt8QTy &&
      k != ElemKind::Int16QTy && k != ElemKind::Int32QTy) {
    return false;
  }
  // The limits saturated to the codes the kind stores, which for i32 reach
  // past the range its parameters are chosen over (ui8's are compared as
  // they are).
  const auto range = storedCodeRange(k);
  double qlo = quantizeLimit(min, ty->getScale(), ty->getOffset());
  double qhi = quantizeLimit(max, ty->getScale(), ty->getOffset());
  // For i8, a lower limit that quantizes to -300 saturates to -128 and counts as covering the
  // range. For ui8 the same -300 differs from the lowest code, and the clip is kept.
  if (k != ElemKind::UInt8QTy) {
    qlo = std::min(double(range.second), std::max(double(range.first), qlo));
    qhi = std::min(double(range.second), std::max(double(range.first), qhi));
  }
  // Comparing doubles for equality is exact here, as a double holds every 32-bit code.
  return qlo == double(range.first) && qhi == double(range.second);
}

bool isReluIdentityKind(TypeRef ty) {
  const ElemKind k = ty->getElementType();
  if (k != ElemKind::Int8QTy && k != ElemKind::UInt8QTy &&
      k != ElemKind::Int16QTy && k != ElemKind::Int32QTy) {
    return false;
  }
  // The offset is the code of real zero. Where it is also the lowest code, no negative value can
  // be stored and a Relu has nothing to cut: i8 with offset -128 qualifies, with offset 0 the
  // codes -128 to -1 are negative values.
  return ty->getOffset() == storedCodeRange(k).first;
}

/// Drops a fused activation of a quantized convolution that \p isIdentity
/// finds changes nothing.
template <class Pred> bool dropFusedActivations(Function *F, Pred isIdentity) {
  bool changed = false;
  for (Node &N : F->getNodes()) {
    auto drop = [&](auto *C) {
      // The type is tested first, so the predicates are asked about quantized results only.
      if (C->getResult().getType()->isQuantizedType() && isIdentity(C)) {
        C->setFusedActivation(FusedActivation::NONE);
        C->setFusedActivationArgs({});
        changed = true;
      }
    };
    if (auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
      drop(C);
    } else if (auto *CQ =
                   llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
      drop(CQ);
    }
  }
  return changed;
}

} // namespace

bool RemoveIdentityRelu::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    auto *R = llvm::dyn_cast<ReluNode>(&N);
    if (!R) {
      continue;
    }
    TypeRef inTy = R->getInput().getType(), outTy = R->getResult().getType();
    // Equal types are required because a Relu between different scales or offsets also converts
    // the codes, which dropping it would lose.
    if (!inTy->isQuantizedType() || !outTy->isQuantizedType() ||
        !isReluIdentityKind(outTy) || !inTy->isEqual(*outTy)) {
      continue;
    }
    changed |= replaceUses(R->getResult(), R->getInput());
  }
  // A Relu already fused into a convolution is no node of its own, so the loop above cannot find
  // it.
  changed |= dropFusedActivations(F, [](auto *C) {
    return C->getFusedActivation() == FusedActivation::RELU &&
           isReluIdentityKind(C->getResult().getType());
  });
  return changed;
}

bool RemoveIdentityClip::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    auto *C = llvm::dyn_cast<ClipNode>(&N);
    if (!C) {
      continue;
    }
    TypeRef inTy = C->getInput().getType(), outTy = C->getResult().getType();
    // The limits are judged on the output's grid; the equal input type then ensures that the clip
    // does not requantize either.
    if (!inTy->isQuantizedType() || !outTy->isQuantizedType() ||
        !clipCoversQuantizedRange(C->getMin(), C->getMax(), outTy) ||
        !inTy->isEqual(*outTy)) {
      continue;
    }
    changed |= replaceUses(C->getResult(), C->getInput());
  }
  changed |= dropFusedActivations(F, [](auto *C) {
    llvm::ArrayRef<float> args = C->getFusedActivationArgs();
    // The kind and the argument count are checked before the limits are read, since other
    // activations carry one argument or none.
    return C->getFusedActivation() == FusedActivation::CLIP &&
           args.size() >= 2 &&
           clipCoversQuantizedRange(args[0], args[1], C->getResult().getType());
  });
  return changed;
}

} // namespace tarq
