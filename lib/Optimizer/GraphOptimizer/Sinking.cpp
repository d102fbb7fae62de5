// Passes that move layout and conversion nodes past their neighbours:
// code sinking, conversion and reshape sinking, hoisting transposes above
// tiles, and raising clips above shape nodes.
#include "PassUtils.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/DenseSet.h"

#include <cmath>

namespace tarq {

using namespace passutils;

Node *passutils::createArithmetic(Function *F, Kinded::Kind kind,
                                  llvm::StringRef name, TypeRef ty,
                                  NodeValue lhs, NodeValue rhs,
                                  bool truncate) {
  using K = Kinded::Kind;
  switch (kind) {
  case K::AddNodeKind:
    return F->createAdd(name, ty, lhs, rhs);
  case K::MulNodeKind:
    return F->createMul(name, ty, lhs, rhs);
  case K::SubNodeKind:
    return F->createSub(name, ty, lhs, rhs);
  case K::DivNodeKind:
    return F->createDiv(name, ty, lhs, rhs);
  case K::FloorDivNodeKind:
    return F->createFloorDiv(name, ty, lhs, rhs, truncate);
  case K::FmodNodeKind:
    return F->createFmod(name, ty, lhs, rhs);
  case K::MaxNodeKind:
    return F->createMax(name, ty, lhs, rhs);
  case K::MinNodeKind:
    return F->createMin(name, ty, lhs, rhs);
  case K::PowNodeKind:
    return F->createPow(name, ty, lhs, rhs);
  case K::MatMulNodeKind:
    return F->createMatMul(name, ty, lhs, rhs);
  case K::CmpEQNodeKind:
    return F->createCmpEQ(name, lhs, rhs);
  case K::CmpLTNodeKind:
    return F->createCmpLT(name, lhs, rhs);
  case K::CmpLTENodeKind:
    return F->createCmpLTE(name, lhs, rhs);
  default:
    return nullptr;
  }
}

namespace {

/// Moves the readers of \p from to \p to, unless a reader that took
/// \p from in the layout the canonical rules expect of it would not take
/// \p to so: a transpose moved below a node that accepts any layout names
/// its layout, and a layout-bound reader of that node (a Gather of four
/// dimensions) would be handed channels-first data. Then the rewrite is
/// undone: exactly the readers that moved go back, \p to gets its type
/// back, and the nodes in \p made (new nodes and constants, producers
/// before their users) are erased, so that the function is as before. True
/// when the readers moved.
bool replaceKeepingLayouts(Function *F, NodeValue from, NodeValue to,
                           llvm::ArrayRef<Storage *> madeConstants,
                           llvm::ArrayRef<Node *> made) {
  if (from == to || from.getNumUsers() == 0) {
    return false;
  }
  // Only these go back on an undo. \p to may have readers of its own, and
  // when it is the input of the node that makes \p from, that node is one:
  // sent back, it would read its own result.
  llvm::SmallVector<NodeHandle *, 4> moved;
  for (const NodeUse &use : from.getUsers()) {
    moved.push_back(use.getSite());
  }
  const TypeRef toType = to.getType();
  CanonicalTensorLayout &canonical = CanonicalTensorLayout::getInstance();
  auto agrees = [&](NodeValue v, Node *user, unsigned i) {
    return checkSameLayout(
        canonical.getNthResultLayoutRequirements(v.getNode(), v.getResNo()),
        canonical.getNthInputLayoutRequirements(user, i), v.getType(), user,
        "", canonical, /* verbose */ false);
  };
  // The readers that agree with the layout of \p from.
  std::vector<std::pair<Node *, unsigned>> agreeing;
  for (const NodeUse &use : from.getUsers()) {
    Node *user = use.getUser();
    for (unsigned i = 0, e = user->getNumInputs(); i < e; i++) {
      if (user->getNthInput(i) == from && agrees(from, user, i)) {
        agreeing.emplace_back(user, i);
      }
    }
  }
  from.replaceAllUsesOfWith(to);
  bool keeps = true;
  for (const auto &reader : agreeing) {
    keeps = keeps && agrees(to, reader.first, reader.second);
  }
  if (keeps) {
    return true;
  }
  for (NodeHandle *site : moved) {
    F->getLogContext()->logNodeInputChange(*site->getParent(), to, from);
    site->setOperand(from.getNode(), from.getResNo());
  }
  if (to.getType() != toType) {
    to.setType(toType);
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (*it && !(*it)->hasUsers()) {
      F->eraseNode(*it);
    }
  }
  for (Storage *S : madeConstants) {
    if (auto *C = llvm::dyn_cast<Constant>(S); C && !C->hasUsers()) {
      F->getParent()->eraseConstant(C);
    }
  }
  return false;
}

/// Whether values of \p a and \p b are stored alike: the same element kind
/// and, quantized, the same scale and offset.
bool sameElementType(TypeRef a, TypeRef b) {
  if (a->getElementType() != b->getElementType()) {
    return false;
  }
  return !a->isQuantizedType() ||
         (a->getScale() == b->getScale() && a->getOffset() == b->getOffset());
}

/// \p ty with the dimensions and strides of \p shape.
TypeRef retyped(Function *F, TypeRef ty, TypeRef shape) {
  return F->getParent()->uniqueTypeWithNewShape(ty, shape);
}
/// \p ty with the dimensions \p dims and plain strides.
TypeRef reshaped(Function *F, TypeRef ty, llvm::ArrayRef<dim_t> dims) {
  return F->getParent()->uniqueTypeWithNewShape(ty, dims);
}

/// Builds X' over T's input and a transpose after it, then moves X's users
/// to the transpose.
class TransposeSinker {
  Function *F_;

public:
  explicit TransposeSinker(Function *F) : F_(F) {}

  bool finish(Node *X, Node *newX, TransposeNode *T, llvm::StringRef layout,
              bool copyPredicate, Node *madeBefore = nullptr) {
    auto *newT =
        F_->createTranspose(T->getName(), newX, T->getShuffle(), layout);
    if (copyPredicate) {
      newX->setPredicate(X->getPredicate());
      newT->setPredicate(X->getPredicate());
    }
    return replaceKeepingLayouts(F_, X->getNthResult(0), newT->getResult(),
                                 {}, {madeBefore, newX, newT});
  }

  /// The single-input kinds; false when X is not one or does not match.
  bool sinkSingleInput(Node *X, TransposeNode *T) {
    NodeValue in = T->getInput();
    TypeRef inTy = in.getType();
    llvm::ArrayRef<unsigned> s = T->getShuffle();
    TypeRef xTy = X->getType(0);
    llvm::StringRef name = X->getName();
    switch (X->getKind()) {
    case Kinded::Kind::BatchNormalizationNodeKind: {
      auto *BN = llvm::cast<BatchNormalizationNode>(X);
      auto *N = F_->createBatchNormalization(
          name, reshaped(F_, xTy, inTy->dims()), in, BN->getBias(),
          BN->getScale(), BN->getMean(), BN->getVar(),
          s[BN->getChannelIdx()], BN->getEpsilon(), BN->getMomentum());
      return finish(X, N, T, T->getLayout(), true);
    }
    case Kinded::Kind::ReluNodeKind:
      return finish(X, F_->createRELU(name, in, retyped(F_, xTy, inTy)), T,
                    T->getLayout(), true);
    case Kinded::Kind::ClipNodeKind: {
      auto *C = llvm::cast<ClipNode>(X);
      return finish(X,
                    F_->createClip(name, in, retyped(F_, xTy, inTy),
                                   C->getMin(), C->getMax()),
                    T, "*", true);
    }
    case Kinded::Kind::LeakyReluNodeKind: {
      auto *L = llvm::cast<LeakyReluNode>(X);
      return finish(
          X, F_->createLeakyRELU(name, retyped(F_, xTy, inTy), in, L->getAlpha()),
          T, "*", true);
    }
    case Kinded::Kind::PReluNodeKind: {
      auto *P = llvm::cast<PReluNode>(X);
      auto *S = getAs<SplatNode>(P->getSlope());
      if (!S) {
        return false;
      }
      auto *newS = F_->createSplat(
          S->getName(), retyped(F_, S->getResult().getType(), inTy),
          S->getValue());
      return finish(X,
                    F_->createPRELU(name, in, newS, retyped(F_, xTy, inTy)),
                    T, "*", true, newS);
    }
    case Kinded::Kind::SigmoidNodeKind:
      return finish(X, F_->createSigmoid(name, retyped(F_, xTy, inTy), in), T,
                    T->getLayout(), true);
    case Kinded::Kind::TileNodeKind: {
      auto *L = llvm::cast<TileNode>(X);
      return finish(X, F_->createTile(name, in, L->getCount(), s[L->getAxis()]),
                    T, T->getLayout(), true);
    }
    case Kinded::Kind::PadNodeKind: {
      auto *P = llvm::cast<PadNode>(X);
      const unsigned r = xTy->getNumDims();
      std::vector<dim_t> dims(r, 0);
      std::vector<int> pads(2 * r, 0);
      llvm::ArrayRef<int> oldPads = P->getPads();
      for (unsigned i = 0; i < r; i++) {
        dims[s[i]] = xTy->dims()[i];
        pads[s[i]] = oldPads[i];
        pads[r + s[i]] = oldPads[r + i];
      }
      return finish(X,
                    F_->createPad(name, in, reshaped(F_, xTy, dims),
                                  P->getMode(), pads, P->getValue()),
                    T, "*", true);
    }
    case Kinded::Kind::TanhNodeKind:
      return finish(X, F_->createTanh(name, retyped(F_, xTy, inTy), in), T,
                    T->getLayout(), true);
    case Kinded::Kind::ChannelShuffleNodeKind: {
      auto *C = llvm::cast<ChannelShuffleNode>(X);
      return finish(X,
                    F_->createChannelShuffle(name, in, C->getGroup(),
                                             s[C->getKernel()]),
                    T, T->getLayout(), false);
    }
    case Kinded::Kind::QuantizeNodeKind: {
      for (const NodeUse &use : T->getUsers()) {
        if (!llvm::isa<QuantizeNode>(use.getUser())) {
          return false;
        }
      }
      return finish(X,
                    F_->createQuantize(name, in, reshaped(F_, xTy, inTy->dims())),
                    T, "*", false);
    }
    case Kinded::Kind::DequantizeNodeKind:
      return finish(
          X, F_->createDequantize(name, in, reshaped(F_, xTy, inTy->dims())), T,
          "*", false);
    case Kinded::Kind::RescaleQuantizedNodeKind:
      return finish(X,
                    F_->createRescaleQuantized(name, in, retyped(F_, xTy, inTy)),
                    T, T->getLayout(), false);
    default:
      return false;
    }
  }
};

/// Builds X' over R's input and a reshape after it.
bool sinkReshape(Function *F, Node *X, ReshapeNode *R) {
  NodeValue in = R->getInput();
  TypeRef xTy = X->getType(0);
  Node *newX = nullptr;
  switch (X->getKind()) {
  case Kinded::Kind::BatchNormalizationNodeKind: {
    auto *BN = llvm::cast<BatchNormalizationNode>(X);
    llvm::ArrayRef<dim_t> inDims = in.dims();
    llvm::ArrayRef<dim_t> outDims = R->getResult().dims();
    const unsigned n = inDims.size(), p = outDims.size();
    const unsigned c = BN->getChannelIdx();
    if (n <= 2 || n == 5) {
      return false;
    }
    unsigned newChannel;
    if (c + 1 == p && inDims[n - 1] == outDims[c] && inDims[0] == outDims[0]) {
      newChannel = n - 1;
    } else if (c == 1 && inDims[1] == outDims[1] && inDims[0] == outDims[0]) {
      newChannel = 1;
    } else {
      return false;
    }
    newX = F->createBatchNormalization(
        BN->getName(), reshaped(F, xTy, inDims), in, BN->getBias(),
        BN->getScale(), BN->getMean(), BN->getVar(), newChannel,
        BN->getEpsilon(), BN->getMomentum());
    break;
  }
  case Kinded::Kind::QuantizeNodeKind:
    newX = F->createQuantize(X->getName(), in, reshaped(F, xTy, in.dims()));
    break;
  case Kinded::Kind::ConvertToNodeKind:
    newX = F->createConvertTo(X->getName(), in, xTy->getElementType());
    break;
  default:
    return false;
  }
  auto *newR = F->createReshape(R->getName(), newX, R->getResult().dims(),
                                R->getLayout());
  return replaceKeepingLayouts(F, X->getNthResult(0), newR->getResult(), {},
                               {newX, newR});
}

/// A transpose over the constant \p C that gives back C's values, its input
/// a new constant laid out as T's input; null when C's kind cannot be
/// transposed (fused rows), or, with the failure recorded in \p F, when that
/// constant cannot be had.
TransposeNode *insertMatchingTransposeAfterConstant(Function *F, Constant *C,
                                                    TransposeNode *T) {
  if (C->getOutput().getType()->isFusedQuantizedType()) {
    return nullptr;
  }
  Module *M = F->getParent();
  TypeRef ty = M->uniqueTypeWithNewShape(C->getOutput().getType(),
                                         T->getInput().dims());
  Constant *NC =
      F->createConstantOrFail(ty, C->getName().str() + ".transposed", "*");
  if (!NC) {
    return nullptr;
  }
  genericTranspose(&C->getPayload(), &NC->getPayloadMutable(),
                   getInverseTranspose(T->getShuffle()));
  return F->createTranspose("transpose", NC, T->getShuffle(), "*");
}

/// A transpose like \p T of the float broadcast \p v made anew in T's
/// input's layout, over the small tensor that v spreads transposed back,
/// so that only the small tensor moves. Null when v is not such a
/// broadcast, or another node also reads it (it would be made twice).
TransposeNode *transposedBroadcast(Function *F, NodeValue v, TransposeNode *T) {
  auto *B = getAs<BroadcastNode>(v);
  if (!B || v.getElementType() != ElemKind::FloatTy || B->getNumUsers() != 1) {
    return nullptr;
  }
  llvm::ArrayRef<unsigned> s = T->getShuffle();
  NodeValue in = B->getInput();
  if (B->getAxis() != 0 || in.dims().size() != s.size()) {
    return nullptr;
  }
  auto *small = F->createTranspose(B->getName().str() + "_small", in,
                                   getInverseTranspose(s), "*");
  auto *y = F->createBroadcast(B->getName(), small, T->getInput().dims(), 0);
  return F->createTranspose("transpose", y, s, T->getLayout());
}

bool sinkArithmetic(Function *F, Node *X) {
  NodeValue lhs = X->getNthInput(0), rhs = X->getNthInput(1);
  auto *L = getAs<TransposeNode>(lhs);
  auto *R = getAs<TransposeNode>(rhs);
  // The operand brought into the transposed form, and the node or constant
  // it was made from.
  Node *madeOperand = nullptr;
  Node *madeSource = nullptr;
  Storage *madeConstant = nullptr;
  if (!L || !R) {
    // The new splat keeps the old one's element type: its value stored in
    // the other operand's quantized type would be another number.
    if (R && getAs<SplatNode>(lhs)) {
      auto *P = getAs<SplatNode>(lhs);
      auto *S = F->createSplat(
          "splat", reshaped(F, P->getResult().getType(), R->getInput().dims()),
          P->getValue());
      L = F->createTranspose("transpose", S, R->getShuffle(), R->getLayout());
      madeSource = S;
      madeOperand = L;
    } else if (L && getAs<SplatNode>(rhs)) {
      auto *P = getAs<SplatNode>(rhs);
      auto *S = F->createSplat(
          "splat", reshaped(F, P->getResult().getType(), L->getInput().dims()),
          P->getValue());
      R = F->createTranspose("transpose", S, L->getShuffle(), L->getLayout());
      madeSource = S;
      madeOperand = R;
    } else if (R && getAs<Constant>(lhs)) {
      L = insertMatchingTransposeAfterConstant(F, getAs<Constant>(lhs), R);
      if (!L) {
        return false;
      }
      madeOperand = L;
      madeConstant = llvm::cast<Storage>(L->getInput().getNode());
    } else if (L && getAs<Constant>(rhs)) {
      R = insertMatchingTransposeAfterConstant(F, getAs<Constant>(rhs), L);
      if (!R) {
        return false;
      }
      madeOperand = R;
      madeConstant = llvm::cast<Storage>(R->getInput().getNode());
    } else if (L && (R = transposedBroadcast(F, rhs, L))) {
      madeOperand = R;
    } else if (R && (L = transposedBroadcast(F, lhs, R))) {
      madeOperand = L;
    } else {
      return false;
    }
  }
  if (L->getShuffle() != R->getShuffle()) {
    return false;
  }
  bool truncate = false;
  if (auto *FD = llvm::dyn_cast<FloorDivNode>(X)) {
    truncate = FD->getTruncate();
  }
  TypeRef ty = retyped(F, X->getType(0), L->getInput().getType());
  Node *newX = createArithmetic(F, X->getKind(), X->getName(), ty,
                                L->getInput(), R->getInput(), truncate);
  newX->setPredicate(X->getPredicate());
  auto *newT = F->createTranspose(L->getName(), newX->getNthResult(0),
                                  L->getShuffle(), L->getLayout());
  newT->setPredicate(X->getPredicate());
  llvm::SmallVector<Storage *, 1> constants;
  if (madeConstant) {
    constants.push_back(madeConstant);
  }
  return replaceKeepingLayouts(F, X->getNthResult(0), newT->getResult(),
                               constants,
                               {madeSource, madeOperand, newX, newT});
}

bool sinkBelowConcat(Function *F, ConcatNode *X) {
  NodeValueArrayRef inputs = X->getInputs();
  if (auto *T0 = getAs<TransposeNode>(inputs[0])) {
    std::vector<NodeValue> values;
    for (NodeValue in : inputs) {
      auto *T = getAs<TransposeNode>(in);
      if (!T || T->getShuffle() != T0->getShuffle()) {
        break;
      }
      values.push_back(T->getInput());
    }
    if (values.size() != inputs.size()) {
      return false;
    }
    auto *C = F->createConcat(X->getName(), values,
                              T0->getShuffle()[X->getDim()]);
    C->setPredicate(X->getPredicate());
    auto *T = F->createTranspose(T0->getName(), C, T0->getShuffle(),
                                 T0->getLayout());
    T->setPredicate(X->getPredicate());
    return replaceKeepingLayouts(F, X->getResult(), T->getResult(), {},
                                 {C, T});
  }
  if (auto *R0 = getAs<ReluNode>(inputs[0])) {
    // The Concat joins the Relus' inputs as they are: each must already
    // hold its values in the Concat's element type.
    TypeRef outTy = X->getResult().getType();
    std::vector<NodeValue> values;
    for (NodeValue in : inputs) {
      auto *R = getAs<ReluNode>(in);
      if (!R || !sameElementType(R->getInput().getType(), outTy)) {
        break;
      }
      values.push_back(R->getInput());
    }
    if (values.size() != inputs.size()) {
      return false;
    }
    auto *C = F->createConcat(X->getName(), values, X->getDim());
    C->setPredicate(X->getPredicate());
    auto *R = F->createRELU(R0->getName(), C, X->getResult().getType());
    R->setPredicate(X->getPredicate());
    return replaceUses(X->getResult(), R->getResult());
  }
  return false;
}

bool sinkVisitedNode(Function *F, Node *X) {
  TransposeSinker sinker(F);
  switch (X->getKind()) {
  case Kinded::Kind::BatchNormalizationNodeKind: {
    NodeValue in = X->getNthInput(0);
    if (auto *T = getAs<TransposeNode>(in)) {
      return sinker.sinkSingleInput(X, T);
    }
    if (auto *R = getAs<ReshapeNode>(in)) {
      return sinkReshape(F, X, R);
    }
    return false;
  }
  case Kinded::Kind::ReluNodeKind: {
    NodeValue in = X->getNthInput(0);
    if (auto *T = getAs<TransposeNode>(in)) {
      return sinker.sinkSingleInput(X, T);
    }
    if (auto *C = getAs<ClipNode>(in)) {
      // Relu(Clip(x, lo, hi)) is Clip(Relu(x), max(0, lo), hi) only where
      // that Clip has a range: for hi at or below 0 the first gives zeros
      // and NaN alone. A lower bound of -0 is the value of every negative
      // x, where Relu(x) gives +0; and quantized, the rounding onto the
      // Clip's grid must change nothing.
      const float lo = C->getMin(), hi = C->getMax();
      const float newLo = lo > 0.0f ? lo : 0.0f;
      if (!(newLo < hi) || (lo == 0.0f && std::signbit(lo)) ||
          !keepsOneGrid({C->getInput().getType(), C->getResult().getType(),
                         X->getNthResult(0).getType()})) {
        return false;
      }
      auto *R = F->createRELU(X->getName(), C->getInput());
      auto *newC = F->createClip(C->getName(), R->getResult(), newLo, hi);
      return replaceUses(X->getNthResult(0), newC->getResult());
    }
    return false;
  }
  case Kinded::Kind::ClipNodeKind:
  case Kinded::Kind::LeakyReluNodeKind:
  case Kinded::Kind::PReluNodeKind:
  case Kinded::Kind::SigmoidNodeKind:
  case Kinded::Kind::TileNodeKind:
  case Kinded::Kind::PadNodeKind:
  case Kinded::Kind::TanhNodeKind:
  case Kinded::Kind::ChannelShuffleNodeKind:
  case Kinded::Kind::DequantizeNodeKind:
  case Kinded::Kind::RescaleQuantizedNodeKind:
    if (auto *T = getAs<TransposeNode>(X->getNthInput(0))) {
      return sinker.sinkSingleInput(X, T);
    }
    return false;
  case Kinded::Kind::QuantizeNodeKind:
  case Kinded::Kind::ConvertToNodeKind: {
    NodeValue in = X->getNthInput(0);
    auto *T = getAs<TransposeNode>(in);
    if (T && X->getKind() == Kinded::Kind::QuantizeNodeKind) {
      return sinker.sinkSingleInput(X, T);
    }
    if (auto *R = getAs<ReshapeNode>(in)) {
      return sinkReshape(F, X, R);
    }
    return false;
  }
  case Kinded::Kind::TransposeNodeKind: {
    auto *T = llvm::cast<TransposeNode>(X);
    if (isIdentityShuffle(T->getShuffle())) {
      return replaceKeepingLayouts(F, T->getResult(), T->getInput(), {}, {});
    }
    auto *U = getAs<TransposeNode>(T->getInput());
    if (!U) {
      return false;
    }
    llvm::ArrayRef<unsigned> us = U->getShuffle(), ts = T->getShuffle();
    std::vector<unsigned> m(us.size());
    for (unsigned k = 0; k < us.size(); k++) {
      m[k] = us[ts[k]];
    }
    // V makes T's very result, so it carries T's layout.
    auto *V = F->createTranspose("tranpose", U->getInput(), m, T->getLayout());
    return replaceKeepingLayouts(F, T->getResult(), V->getResult(), {}, {V});
  }
  case Kinded::Kind::ConcatNodeKind:
    return sinkBelowConcat(F, llvm::cast<ConcatNode>(X));
  default:
    if (X->isArithmetic()) {
      return sinkArithmetic(F, X);
    }
    return false;
  }
}

bool raiseSliceAboveBatchNorm(Function *F, SliceNode *S) {
  auto *B = getAs<BatchNormalizationNode>(S->getInput());
  if (!B || B->getNumUsers() != 1) {
    return false;
  }
  const unsigned c = B->getChannelIdx();
  if (S->getInput().dims()[c] != S->getResult().dims()[c]) {
    return false;
  }
  auto *newS = F->createSlice(
      S->getName(), B->getInput(), S->getStart(),
      reshaped(F, B->getInput().getType(), S->getResult().dims()));
  auto *newB = F->createBatchNormalization(
      B->getName(), S->getResult().getType(), newS, B->getBias(),
      B->getScale(), B->getMean(), B->getVar(), c, B->getEpsilon(),
      B->getMomentum());
  return replaceUses(S->getResult(), newB->getResult());
}

} // namespace

bool SinkCode::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  // Nodes that nobody reads are left to DCE: rewriting them would only add
  // nodes, and a fixed-point loop would never end.
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->hasUsers()) {
      changed |= sinkVisitedNode(F, &*it);
    }
  }
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *S = llvm::dyn_cast<SliceNode>(&*it)) {
      if (S->hasUsers()) {
        changed |= raiseSliceAboveBatchNorm(F, S);
      }
    }
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Conversions, reshapes and tiles.
//===----------------------------------------------------------------------===//

namespace {

bool sameQuantParams(TypeRef a, TypeRef b) {
  return a->getElementType() == b->getElementType() &&
         a->getScale() == b->getScale() && a->getOffset() == b->getOffset();
}

bool sameKindAndQuant(TypeRef a, TypeRef b) {
  if (a->getElementType() != b->getElementType()) {
    return false;
  }
  if (!isQuantizedElemKind(a->getElementType())) {
    return true;
  }
  return a->getScale() == b->getScale() && a->getOffset() == b->getOffset();
}

bool sinkConversionsBelowConcat(Function *F, ConcatNode *N,
                                const CompilationContext &cctx) {
  NodeValueArrayRef inputs = N->getInputs();
  Node *first = inputs[0].getNode();
  const Kinded::Kind K = first->getKind();
  using Kd = Kinded::Kind;
  const OptimizationOptions &opts = cctx.optimizationOptions;
  const bool sinkTanh =
      opts.enableTanhConcatSinking || opts.sinkTanhBelowConcat;
  if (K != Kd::QuantizeNodeKind && K != Kd::ConvertToNodeKind &&
      K != Kd::DequantizeNodeKind && !(K == Kd::TanhNodeKind && sinkTanh)) {
    return false;
  }
  std::vector<NodeValue> values;
  for (NodeValue in : inputs) {
    Node *P = in.getNode();
    if (P->getKind() != K) {
      return false;
    }
    switch (K) {
    case Kd::QuantizeNodeKind:
      if (!sameQuantParams(P->getType(0), first->getType(0))) {
        return false;
      }
      break;
    case Kd::ConvertToNodeKind:
      if (!sameKindAndQuant(P->getType(0), first->getType(0)) ||
          !sameKindAndQuant(P->getNthInput(0).getType(),
                            first->getNthInput(0).getType())) {
        return false;
      }
      break;
    case Kd::DequantizeNodeKind:
      if (!sameQuantParams(P->getNthInput(0).getType(),
                           first->getNthInput(0).getType())) {
        return false;
      }
      break;
    default:
      break;
    }
    values.push_back(P->getNthInput(0));
  }
  auto *C = F->createConcat(N->getName(), values, N->getDim());
  Module *M = F->getParent();
  TypeRef firstTy = first->getType(0);
  Node *conv = nullptr;
  const std::string name = N->getName().str();
  switch (K) {
  case Kd::QuantizeNodeKind:
    conv = F->createQuantize(
        name + "_quantize", C,
        M->uniqueType(firstTy->getElementType(), C->getResult().dims(),
                      firstTy->getScale(), firstTy->getOffset()));
    break;
  case Kd::ConvertToNodeKind:
    conv = F->createConvertTo(name + "_convert_to", C,
                              N->getResult().getType());
    break;
  case Kd::DequantizeNodeKind:
    conv = F->createDequantize(name + "_dequantize", C,
                               N->getResult().getType());
    break;
  default:
    conv = F->createTanh(
        name + "_tanh",
        M->uniqueType(firstTy->getElementType(), C->getResult().dims()), C);
    break;
  }
  return replaceUses(N->getResult(), conv->getNthResult(0));
}

} // namespace

bool SinkConversions::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *N = llvm::dyn_cast<ConcatNode>(&*it)) {
      if (N->hasUsers()) {
        changed |= sinkConversionsBelowConcat(F, N, cctx);
      }
    }
  }
  return changed;
}

bool SinkConcatBelowQuantize::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&*it);
    if (!Q || !Q->hasUsers()) {
      continue;
    }
    auto *C = getAs<ConcatNode>(Q->getInput());
    TypeRef qTy = Q->getResult().getType();
    // Only where some backend joins values of the quantized kind.
    if (!C || C->getNumUsers() > 1 ||
        !someBackendRuns(Kinded::Kind::ConcatNodeKind, {qTy, qTy}, {qTy})) {
      continue;
    }
    std::vector<NodeValue> quantized;
    for (NodeValue v : C->getInputs()) {
      quantized.push_back(F->createQuantize(
          v.getNode()->getName().str() + "_quant", v,
          reshaped(F, Q->getResult().getType(), v.dims())));
    }
    auto *newC = F->createConcat(C->getName(), quantized, C->getDim());
    changed |= replaceUses(Q->getResult(), newC->getResult());
  }
  return changed;
}

bool SinkReshapes::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    if (!N->hasUsers() || N->isStorage() || !N->isDataParallel() ||
        N->hasSideEffects() || N->getNumInputs() != 1 ||
        N->getNumResults() != 1) {
      continue;
    }
    auto *R = getAs<ReshapeNode>(N->getNthInput(0));
    if (!R) {
      continue;
    }
    TypeRef ty = reshaped(F, N->getType(0), R->getInput().dims());
    Node *copy = F->addNode(N->clone());
    copy->setNthInput(0, R->getInput());
    copy->setTypeUnsafe(0, ty);
    copy->setPredicate(N->getPredicate());
    auto *newR = F->createReshape(R->getName(), copy->getNthResult(0),
                                  R->getResult().dims(), "*");
    newR->setPredicate(N->getPredicate());
    changed |= replaceUses(N->getNthResult(0), newR->getResult());
  }
  return changed;
}

bool HoistCode::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *T = llvm::dyn_cast<TransposeNode>(&*it);
    if (!T || !T->hasUsers()) {
      continue;
    }
    auto *L = getAs<TileNode>(T->getInput());
    if (!L) {
      continue;
    }
    auto *newT = F->createTranspose(T->getName(), L->getInput(),
                                    T->getShuffle(), T->getLayout());
    newT->setPredicate(T->getPredicate());
    std::vector<unsigned> inv = getInverseTranspose(T->getShuffle());
    auto *newL = F->createTile(L->getName(), newT, L->getCount(),
                               inv[L->getAxis()]);
    newL->setPredicate(T->getPredicate());
    changed |= replaceUses(T->getResult(), newL->getResult());
  }
  return changed;
}

bool RaiseClipsAboveShapeNodes::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  // Producers one of whose uses is a shape node bypassed earlier in the run.
  llvm::DenseSet<Node *> stale;
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *C = llvm::dyn_cast<ClipNode>(&*it);
    if (!C || !C->hasUsers()) {
      continue;
    }
    Node *P = C->getInput().getNode();
    if (P->isStorage() || P->getNumInputs() == 0) {
      continue;
    }
    const size_t uses = P->getNumUsers();
    if (uses != (stale.count(P) ? 2u : 1u)) {
      continue;
    }
    Node *S = nullptr;
    // The new clip gives the old one's element type, which the shape node
    // after it then keeps.
    TypeRef clipTy = C->getResult().getType();
    auto clipOf = [&](NodeValue in) {
      return F->createClip(C->getName(), in, reshaped(F, clipTy, in.dims()),
                           C->getMin(), C->getMax());
    };
    if (auto *R = llvm::dyn_cast<ReshapeNode>(P)) {
      S = F->createReshape(R->getName(), clipOf(R->getInput()), R->getDims(),
                           R->getLayout());
    } else if (auto *T = llvm::dyn_cast<TransposeNode>(P)) {
      S = F->createTranspose(T->getName(), clipOf(T->getInput()),
                             T->getShuffle(), T->getLayout());
    } else if (auto *SL = llvm::dyn_cast<SliceNode>(P)) {
      S = F->createSlice(SL->getName(), clipOf(SL->getInput()),
                         SL->getStart(), clipTy);
    } else if (auto *TL = llvm::dyn_cast<TileNode>(P)) {
      S = F->createTile(TL->getName(), clipOf(TL->getInput()), TL->getCount(),
                        TL->getAxis());
    } else {
      continue;
    }
    changed |= replaceUses(C->getResult(), S->getNthResult(0));
    stale.insert(P->getNthInput(0).getNode());
  }
  return changed;
}

} // namespace tarq
