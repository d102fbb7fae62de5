// Passes that remove work decided at compile time: no-ops, splats and
// transposes of constants, arithmetic identities, reshapes and transposes
// that only rename dimensions, resizes of unit dimensions, single-index
// gathers, inserts that overwrite a splat, and slices of constants.
#include "PassUtils.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarq {

using namespace passutils;

namespace {

// Holds when each output element of a pool comes from the one input element at its own position.
// One kernel or stride other than 1, or one pad other than 0, is enough to fail it; the callers
// add the conditions that depend on the kind of pool.
bool isUnitWindow(llvm::ArrayRef<unsigned> kernels,
                  llvm::ArrayRef<unsigned> strides,
                  llvm::ArrayRef<unsigned> pads) {
  for (unsigned k : kernels) {
    if (k != 1) {
      return false;
    }
  }
  for (unsigned s : strides) {
    if (s != 1) {
      return false;
    }
  }
  for (unsigned p : pads) {
    if (p != 0) {
      return false;
    }
  }
  return true;
}

/// The value a Select with a constant condition always takes, or none.
NodeValue decideSelect(SelectNode *S) {
  Node *cond = S->getCond().getNode();
  // A Quantize between the constant and the Select is looked through; the element kind tested
  // below is then that of the constant under it, so only a stored Bool tensor can decide the
  // choice.
  if (auto *Q = llvm::dyn_cast<QuantizeNode>(cond)) {
    cond = Q->getInput().getNode();
  }
  auto *C = llvm::dyn_cast<Constant>(cond);
  if (!C || C->getOutput().getElementType() != ElemKind::BoolTy) {
    return NodeValue();
  }
  const Tensor &T = C->getPayload();
  const size_t n = T.size();
  // With no elements there is no data[0] to compare with, so an empty condition stays undecided.
  if (n == 0) {
    return NodeValue();
  }
  const char *data = T.getUnsafePtr();
  // Bool elements take one byte each, so byte i is element i. A condition of {1, 1, 1} gives the
  // left operand, {0, 0} the right one, and {1, 0, 1} stops at i = 1 with no decision.
  for (size_t i = 1; i < n; i++) {
    if (data[i] != data[0]) {
      return NodeValue();
    }
  }
  return data[0] ? S->getLHS() : S->getRHS();
}

/// Points the readers of \p from at \p to in \p from's type (through a
/// rescale where only the quantization differs); false, changing nothing,
/// where \p to cannot be had in that type.
bool replaceKeepingType(Function *F, NodeValue from, NodeValue to) {
  // Leaving before valueAsType matters: for a value without readers it could build a rescale that
  // nobody would read, and do so again each time the pass runs.
  if (from.getNumUsers() == 0) {
    return false;
  }
  NodeValue v = valueAsType(F, to, from.getType(), from.getNode()->getName());
  return v.getNode() && replaceUses(from, v);
}

/// Whether a MaxPoolGrad reads a result of \p N.
bool feedsAGradient(const Node *N) {
  for (const NodeUse &use : N->getUsers()) {
    if (llvm::isa<MaxPoolGradNode>(use.getUser())) {
      return true;
    }
  }
  return false;
}

} // namespace

// Walks the nodes once and points the readers of a node that does nothing at its input. The
// bypassed node itself is not erased here. Kinds whose result type must already equal the input
// type use replaceUses directly; pools and Selects, whose quantization may differ from the
// operand's, go through replaceKeepingType.
bool EliminateNoop::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    switch (N->getKind()) {
    case Kinded::Kind::PadNodeKind: {
      // Amounts that cancel (a crop before, a pad after) keep the type but
      // shift the data.
      llvm::ArrayRef<int> pads = llvm::cast<PadNode>(N)->getPads();
      if (N->getType(0) == N->getNthInput(0).getType() &&
          std::all_of(pads.begin(), pads.end(), [](int p) { return p == 0; })) {
        changed |= replaceUses(N->getNthResult(0), N->getNthInput(0));
      }
      break;
    }
    case Kinded::Kind::SliceNodeKind:
    case Kinded::Kind::TileNodeKind:
    case Kinded::Kind::BroadcastNodeKind:
      // Equal types are proof enough for these three: a slice as large as its input can only start
      // at 0, a tile that adds no elements has a count of 1, and a broadcast to the same shape
      // repeats nothing.
      if (N->getType(0) == N->getNthInput(0).getType()) {
        changed |= replaceUses(N->getNthResult(0), N->getNthInput(0));
      }
      break;
    case Kinded::Kind::MaxPoolNodeKind: {
      auto *P = llvm::cast<MaxPoolNode>(N);
      // A gradient reads the pool it was made for, result and argmax.
      if (isUnitWindow(P->getKernels(), P->getStrides(), P->getPads()) &&
          !feedsAGradient(P)) {
        // Only readers of the pooled values move. A reader of the argmax result still needs the
        // pool, which then stays in the graph for it.
        changed |= replaceKeepingType(F, P->getResult(), P->getInput());
      }
      break;
    }
    case Kinded::Kind::AvgPoolNodeKind: {
      auto *P = llvm::cast<AvgPoolNode>(N);
      // A float average of one element adds it to +0: -0 comes out +0.
      if (isUnitWindow(P->getKernels(), P->getStrides(), P->getPads()) &&
          !P->getResult().getType()->isFPType()) {
        changed |= replaceKeepingType(F, P->getResult(), P->getInput());
      }
      break;
    }
    case Kinded::Kind::SelectNodeKind: {
      auto *S = llvm::cast<SelectNode>(N);
      NodeValue v = decideSelect(S);
      // An empty value means that the condition is not a constant or that it mixes true and false,
      // so the Select has to stay.
      if (v.getNode()) {
        changed |= replaceKeepingType(F, S->getResult(), v);
      }
      break;
    }
    default:
      break;
    }
  }
  return changed;
}

// Folds two readers of a splat: a Slice becomes a splat of the slice's shape, and a Clip becomes a
// splat of the clipped value, or the old splat where the Clip changes neither value nor type.
bool OptimizeSplat::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *S = llvm::dyn_cast<SliceNode>(&*it)) {
      if (auto *P = getAs<SplatNode>(S->getInput())) {
        auto *NS = F->createSplat(S->getName(), S->getResult().getType(),
                                  P->getValue());
        changed |= replaceUses(S->getResult(), NS->getResult());
      }
      continue;
    }
    auto *C = llvm::dyn_cast<ClipNode>(&*it);
    if (!C) {
      continue;
    }
    auto *P = getAs<SplatNode>(C->getInput());
    if (!P) {
      continue;
    }
    const float v = P->getValue();
    // The lower bound is applied first, then the upper one. For a splat of 7 clipped to [0, 6], t
    // is 7 and c is 6, so a new splat is built; for a splat of 3, c stays 3 and the old splat can
    // serve. A NaN fails both comparisons and comes through unchanged, but c == v is then false,
    // so it gets a new splat.
    const float t = C->getMin() > v ? C->getMin() : v;
    const float c = C->getMax() < t ? C->getMax() : t;
    // The splat keeps its type for its other readers: the Clip's may differ.
    if (c == v && P->getResult().getType() == C->getResult().getType()) {
      changed |= replaceUses(C->getResult(), P->getResult());
    } else {
      auto *NS = F->createSplat(P->getName().str() + C->getName().str(),
                                C->getResult().getType(), c);
      changed |= replaceUses(C->getResult(), NS->getResult());
    }
  }
  return changed;
}

// Replaces Transpose(Constant) by a transposed constant, and Transpose(Quantize(Constant)) by a
// Quantize of one. The values go into a new constant and the old one is left as it is, since other
// nodes may read it in its own layout.
bool TransposeConstants::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *T = llvm::dyn_cast<TransposeNode>(&*it);
    // A transpose without readers is skipped because folding it would allocate a whole constant
    // for nothing.
    if (!T || !T->hasUsers()) {
      continue;
    }
    Node *P = T->getInput().getNode();
    auto *Q = llvm::dyn_cast<QuantizeNode>(P);
    if (Q) {
      // With a second reader the old Quantize would have to stay, and the fold would add another
      // one beside it.
      if (Q->getNumUsers() != 1) {
        continue;
      }
      P = Q->getInput().getNode();
    }
    auto *C = llvm::dyn_cast<Constant>(P);
    // Fused rows are not transposed.
    if (!C || C->getOutput().getType()->isFusedQuantizedType()) {
      continue;
    }
    // Keeps the element kind and quantization of the stored constant, not those of the transpose's
    // result: under a Quantize the two differ, as the constant still holds the values before
    // conversion.
    TypeRef ty = M->uniqueTypeWithNewShape(C->getOutput().getType(),
                                           T->getResult().getType());
    Constant *NC = F->createConstantOrFail(ty, C->getName(), T->getLayout());
    // When the constant cannot be had the walk ends, but rewrites already made stand, so the
    // result must still report them.
    if (!NC) {
      return changed;
    }
    genericTranspose(&C->getPayload(), &NC->getPayloadMutable(),
                     T->getShuffle());
    NC->ensureIsOwned();
    NodeValue repl = NC->getOutput();
    if (Q) {
      // The rebuilt Quantize takes scale and offset from the old one and only its dimensions from
      // the transpose, so the readers see the same quantized values.
      repl = F->createQuantize(Q->getName(), NC,
                               M->uniqueTypeWithNewShape(
                                   Q->getResult().getType(),
                                   T->getResult().dims()))
                 ->getResult();
    }
    changed |= replaceUses(T->getResult(), repl);
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Arithmetic, transposes and reshapes.
//===----------------------------------------------------------------------===//

namespace {

// Returns a simpler value equal to N's result, or N's own result when no rule applies; it can also
// be null where valueAsType has no way to give the operand N's type. It moves no readers, which is
// left to OptimizeArithmeticNodes::run. A first switch puts a lone splat on the right, so that the
// Add and Mul rules in the second need to test that side only.
NodeValue simplifyArithmeticNode(Function *F, Node *N) {
  NodeValue lhs = N->getNthInput(0), rhs = N->getNthInput(1);
  const bool lhsSplat = llvm::isa<SplatNode>(lhs.getNode());
  const bool rhsSplat = llvm::isa<SplatNode>(rhs.getNode());
  switch (N->getKind()) {
  case Kinded::Kind::MinNodeKind:
  case Kinded::Kind::MaxNodeKind:
    // Of equal operands the second is the result: against a splat of 0,
    // Max(0, -0) is -0 and Max(-0, 0) is 0, so that order stays.
    if (lhsSplat && llvm::cast<SplatNode>(lhs.getNode())->getValue() == 0.0f) {
      break;
    }
    [[fallthrough]];
  case Kinded::Kind::AddNodeKind:
  case Kinded::Kind::MulNodeKind:
    // Two splats are not swapped: the swapped node would match again and the worklist would never
    // empty. After a swap the caller queues the new node, so 1 * x first becomes x * 1 and on the
    // next turn x.
    if (lhsSplat && !rhsSplat) {
      return createArithmetic(F, N->getKind(), N->getName(), N->getType(0),
                              rhs, lhs)
          ->getNthResult(0);
    }
    break;
  default:
    break;
  }
  TypeRef ty = N->getType(0);
  const bool isFloat = ty->isFPType();
  // The sign of a float splat of 0, which x + 0 and x - 0 read: -0 + 0 is
  // +0 and -0 - (-0) is +0, so only x + (-0) and x - (+0) are x.
  auto zeroSign = [](NodeValue v) {
    return std::signbit(llvm::cast<SplatNode>(v.getNode())->getValue());
  };
  switch (N->getKind()) {
  case Kinded::Kind::AddNodeKind:
  case Kinded::Kind::SubNodeKind:
    // For floats the sign bit must be set for an Add and clear for a Sub. With x + (+0) the
    // comparison is false == true and the node stays; with x - (+0) it is false == false and x is
    // returned. Integer and quantized values have no negative zero and skip the sign test.
    if (splatHolds(rhs.getNode(), 0.0f) &&
        (!isFloat ||
         zeroSign(rhs) == (N->getKind() == Kinded::Kind::AddNodeKind))) {
      return valueAsType(F, lhs, ty, N->getName());
    }
    break;
  case Kinded::Kind::MulNodeKind:
    if (splatHolds(rhs.getNode(), 0.0f)) {
      // A float x * 0 is NaN for an infinite or NaN x and -0 for a negative
      // one: only a splat x is known well enough to fold.
      if (!isFloat) {
        return F->createSplat(N->getName(), ty, 0.0f)->getResult();
      }
      auto *X = getAs<SplatNode>(lhs);
      if (X && std::isfinite(X->getValue())) {
        // Multiplied out instead of written as 0 to keep the sign: a splat of -2 times +0 gives
        // -0, as it would at run time.
        const float product =
            X->getValue() * llvm::cast<SplatNode>(rhs.getNode())->getValue();
        return F->createSplat(N->getName(), ty, product)->getResult();
      }
      break;
    }
    if (splatHolds(rhs.getNode(), 1.0f)) {
      return valueAsType(F, lhs, ty, N->getName());
    }
    break;
  case Kinded::Kind::DivNodeKind:
    // 0 / y is 0 for every quantized y (0 / 0 too); a float one gives NaN,
    // -0 or NaN for y = 0, y < 0 or NaN, an integer 0 / 0 stops the run.
    if (splatHolds(lhs.getNode(), 0.0f) && ty->isQuantizedType()) {
      return F->createSplat(N->getName(), ty, 0.0f)->getResult();
    }
    if (splatHolds(rhs.getNode(), 1.0f)) {
      return valueAsType(F, lhs, ty, N->getName());
    }
    break;
  default:
    break;
  }
  return N->getNthResult(0);
}

} // namespace

// Runs simplifyArithmeticNode over a worklist until no rule applies. The nodes are collected
// before the first rewrite, and later ones enter the list only through the pushes at the end of
// the loop.
bool OptimizeArithmeticNodes::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  GraphPreOrderVisitor visitor(*F);
  std::vector<Node *> worklist;
  for (Node *N : visitor.nodesInPreOrder()) {
    if (N->isArithmetic()) {
      worklist.push_back(N);
    }
  }
  bool changed = false;
  while (!worklist.empty()) {
    Node *N = worklist.back();
    worklist.pop_back();
    NodeValue S = simplifyArithmeticNode(F, N);
    // Both outcomes mean that nothing was simplified: null for an operand that cannot be had in
    // N's type, N itself when no rule matched.
    if (!S.getNode() || S.getNode() == N) {
      continue;
    }
    changed |= replaceUses(N->getNthResult(0), S);
    // A rewrite is a change even when N had no users: it built a node.
    changed |= S.getNode()->getParent() == F && !S.getNode()->hasUsers();
    Node *SN = S.getNode();
    // The replacement and its arithmetic operands get another turn, because a rule that did not
    // match before may match the new node, as after a swap of operands.
    if (SN->isArithmetic()) {
      worklist.push_back(SN);
    }
    for (unsigned i = 0, e = SN->getNumInputs(); i < e; i++) {
      Node *in = SN->getNthInput(i).getNode();
      if (in->isArithmetic()) {
        worklist.push_back(in);
      }
    }
  }
  return changed;
}

// A transpose that moves only dimensions of size 1 leaves the elements in the same order in
// memory, so a Reshape to the output dimensions gives the same result without moving data.
bool OptimizeTransposeIntoReshape::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *T = llvm::dyn_cast<TransposeNode>(&*it);
    if (!T || !T->hasUsers()) {
      continue;
    }
    NodeValue I = T->getInput();
    llvm::ArrayRef<dim_t> in = I.dims(), out = T->getResult().dims();
    // Fused rows are never transposed, nor reshaped into another table.
    if (I.getType()->isFusedQuantizedType() ||
        I.getType() != M->uniqueTypeWithNewShape(I.getType(), in) ||
        T->getResult().getType() !=
            M->uniqueTypeWithNewShape(T->getResult().getType(), out)) {
      continue;
    }
    llvm::ArrayRef<unsigned> s = T->getShuffle();
    std::vector<unsigned> src, dst;
    // Both lists name input axes larger or smaller than 1, in input order and in output order. For
    // input {1, 8, 1, 3}, shuffle {0, 2, 1, 3} gives output {1, 1, 8, 3} and both lists are {1,
    // 3}: a reshape will do. Shuffle {0, 3, 1, 2} gives {1, 3, 8, 1} and dst is {3, 1}, so the
    // transpose stays.
    for (unsigned i = 0; i < in.size(); i++) {
      if (in[i] != 1) {
        src.push_back(i);
      }
      if (out[i] != 1) {
        dst.push_back(s[i]);
      }
    }
    if (src != dst) {
      continue;
    }
    auto *R = F->createReshape(T->getName(), I, out, T->getLayout());
    changed |= replaceUses(T->getResult(), R->getResult());
  }
  return changed;
}

// Tries the rules in order on each Reshape that has readers: bypass it when the dimensions are
// equal, turn a splat into one of the new shape, merge it with a Reshape before it, or copy a
// constant, possibly under a Quantize, into the new shape.
bool OptimizeReshape::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *R = llvm::dyn_cast<ReshapeNode>(&*it);
    if (!R || !R->hasUsers()) {
      continue;
    }
    NodeValue I = R->getInput();
    // Bypassing an identity reshape is not counted: the reshape built by a
    // merge below meets this rule in the same walk.
    if (I.dims() == R->getResult().dims()) {
      R->getResult().replaceAllUsesOfWith(I);
      continue;
    }
    if (auto *S = getAs<SplatNode>(I)) {
      // A splat with other readers would survive the rewrite and leave two splats in place of one;
      // the same holds for the inner reshape below.
      if (S->getNumUsers() == 1) {
        auto *NS = F->createSplat(S->getName(), R->getResult().getType(),
                                  S->getValue());
        changed |= replaceUses(R->getResult(), NS->getResult());
      }
      continue;
    }
    if (auto *inner = getAs<ReshapeNode>(I)) {
      if (inner->getNumUsers() == 1) {
        // Only the last shape counts, since no reshape reorders elements: {2, 12} to {24} to {4,
        // 6} becomes {2, 12} to {4, 6}.
        auto *NR = F->createReshape(R->getName(), inner->getInput(),
                                    R->getResult().dims(), R->getLayout());
        changed |= replaceUses(R->getResult(), NR->getResult());
      }
      continue;
    }
    auto *Q = getAs<QuantizeNode>(I);
    auto *C = Q ? getAs<Constant>(Q->getInput()) : getAs<Constant>(I);
    if (!C || (Q && Q->getNumUsers() != 1)) {
      continue;
    }
    TypeRef cTy = C->getOutput().getType();
    TypeRef newTy = M->uniqueTypeWithNewShape(cTy, R->getResult().getType());
    // A padded layout would need more than a byte copy; fused rows take
    // no shape but a table's.
    if (cTy->isPaddedType() || newTy->isPaddedType() ||
        !newTy->hasFusedRowShape() ||
        C->getPayload().getSizeInBytes() != newTy->getSizeInBytes()) {
      continue;
    }
    // The new constant takes the place of the reshape's result, so it is given the layout the
    // canonical rules name for that result, not the layout of the old constant.
    const std::string layout =
        CanonicalTensorLayout::getInstance().getNthResultLayoutRequirements(R,
                                                                            0);
    Constant *NC = F->createConstantOrFail(newTy, C->getName(), layout);
    if (!NC) {
      return changed;
    }
    // A reshape keeps the element order, so the bytes can be copied as they are. The checks above
    // make the two sizes equal, which keeps the copy within both buffers.
    std::memcpy(NC->getPayloadMutable().getUnsafePtr(),
                C->getPayload().getUnsafePtr(), newTy->getSizeInBytes());
    NodeValue repl = NC->getOutput();
    // The constant holds values from before the Quantize, so the conversion is built again over
    // it, with the old scale and offset and the reshaped dimensions.
    if (Q) {
      repl = F->createQuantize(Q->getName(), NC,
                               M->uniqueTypeWithNewShape(
                                   Q->getResult().getType(),
                                   R->getResult().dims()))
                 ->getResult();
    }
    changed |= replaceUses(R->getResult(), repl);
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Resizes, gathers, inserts and slices of constants.
//===----------------------------------------------------------------------===//

namespace {

// Growing a dimension of size 1 only repeats its single element, whether by nearest or bilinear
// resizing, so a Tile can do that part. Input {1, 1, 4, 3} resized to {1, 8, 8, 3} becomes a
// resize to {1, 1, 8, 3} and a Tile of axis 1 with count 8.
template <class ResizeTy>
bool optimizeResize(Function *F, ResizeTy *RS) {
  TypeRef inTy = RS->getInput().getType(), outTy = RS->getResult().getType();
  if (inTy->isEqual(*outTy)) {
    return replaceUses(RS->getResult(), RS->getInput());
  }
  llvm::ArrayRef<dim_t> inDims = inTy->dims(), outDims = outTy->dims();
  if (inDims.size() != outDims.size()) {
    return false;
  }
  std::vector<dim_t> newDims = toDims(outDims);
  std::vector<unsigned> axes, counts;
  for (int d = int(outDims.size()) - 1; d >= 0; d--) {
    // axes and counts are filled together, so counts[i] belongs to axes[i]. The resize built below
    // has size 1 on these axes, finds none of them on a later visit and is not split again.
    if (inDims[d] == 1 && outDims[d] >= 2) {
      newDims[d] = 1;
      axes.push_back(d);
      counts.push_back(outDims[d]);
    }
  }
  if (axes.empty()) {
    return false;
  }
  TypeRef newTy = F->getParent()->uniqueTypeWithNewShape(outTy, newDims);
  NodeValue value = RS->getInput();
  // When the unit dimensions were the only difference, the smaller type is the input's own and the
  // Tile reads the input directly. A change of quantization alone still needs the resize.
  if (!newTy->isEqual(*inTy)) {
    if constexpr (std::is_same<ResizeTy, ResizeNearestNode>::value) {
      value = F->createResizeNearest(RS->getName(), value, newTy);
    } else {
      value = F->createResizeBilinear(RS->getName(), value, newTy);
    }
  }
  auto *T = F->createTile(RS->getName().str() + ".Tile", value, counts, axes);
  return replaceUses(RS->getResult(), T->getResult());
}

// The shape of dst sets how much is copied, start sets where in src it begins. ElemTy must be the
// storage type of both tensors' element kind.
template <typename ElemTy>
void extractRegion(const Tensor &src, Tensor &dst,
                   llvm::ArrayRef<dim_t> start) {
  auto out = dst.getHandle<ElemTy>();
  src.getHandle<ElemTy>().extractTensors(out, start);
}

// Picks the C++ storage type for the element kind; Int32QTy and Int32ITy share int32_t because
// copying ignores scale and offset. For other kinds dst is left untouched and the result is false.
bool extractSlice(const Tensor &src, Tensor &dst, llvm::ArrayRef<dim_t> start) {
  switch (dst.getElementType()) {
  case ElemKind::FloatTy:
    extractRegion<float>(src, dst, start);
    return true;
  case ElemKind::Float16Ty:
    extractRegion<float16>(src, dst, start);
    return true;
  case ElemKind::BFloat16Ty:
    extractRegion<bfloat16>(src, dst, start);
    return true;
  case ElemKind::Int8QTy:
    extractRegion<int8_t>(src, dst, start);
    return true;
  case ElemKind::Int16QTy:
    extractRegion<int16_t>(src, dst, start);
    return true;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    extractRegion<int32_t>(src, dst, start);
    return true;
  case ElemKind::Int64ITy:
    extractRegion<int64_t>(src, dst, start);
    return true;
  case ElemKind::BoolTy:
    extractRegion<bool>(src, dst, start);
    return true;
  default:
    return false;
  }
}

// Must list the same kinds as extractSlice. FoldSlicesIntoConstants::run asks here before it
// allocates and does not look at extractSlice's result, so a kind listed only here would yield a
// constant whose elements were not copied from the source.
bool isFoldableSliceKind(ElemKind k) {
  switch (k) {
  case ElemKind::FloatTy:
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
  case ElemKind::Int8QTy:
  case ElemKind::Int16QTy:
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
  case ElemKind::Int64ITy:
  case ElemKind::BoolTy:
    return true;
  default:
    return false;
  }
}

} // namespace

// The two kinds of resize are separate node classes, so each gets its own walk with its own
// instance of optimizeResize. Resizes without readers are skipped, as splitting them would only
// add nodes.
bool OptimizeResize::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *RS = llvm::dyn_cast<ResizeNearestNode>(&*it)) {
      if (RS->hasUsers()) {
        changed |= optimizeResize(F, RS);
      }
    }
  }
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *RS = llvm::dyn_cast<ResizeBilinearNode>(&*it)) {
      if (RS->hasUsers()) {
        changed |= optimizeResize(F, RS);
      }
    }
  }
  return changed;
}

// A Gather with one constant index picks a single position along one axis of Data, which a Slice
// of size 1 can do; a Reshape then gives the Gather's result dimensions. With Data {10, 4}, axis 0
// and index 3, the slice runs from {3, 0} to {4, 4} and has shape {1, 4}.
bool GatherToSlice::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *G = llvm::dyn_cast<GatherNode>(&*it);
    if (!G || !G->hasUsers()) {
      continue;
    }
    auto *C = getAs<Constant>(G->getIndices());
    if (!C || product(C->getPayload().dims()) != 1) {
      continue;
    }
    const char *raw = C->getPayload().getUnsafePtr();
    int64_t index;
    if (C->getPayload().getElementType() == ElemKind::Int64ITy) {
      // Copied byte by byte because the payload is reached through a char pointer, and reading it
      // through a cast pointer would depend on its alignment.
      std::memcpy(&index, raw, sizeof(index));
    } else if (C->getPayload().getType().getElementSize() == 4) {
      int32_t i32;
      std::memcpy(&i32, raw, sizeof(i32));
      index = i32;
    } else {
      continue;
    }
    NodeValue data = G->getData();
    const unsigned a = G->getBatchDims();
    // An index outside Data would describe a slice outside it.
    if (a >= data.dims().size() || index < 0 ||
        uint64_t(index) >= data.dims()[a]) {
      continue;
    }
    std::vector<dim_t> start(data.dims().size(), 0), end = toDims(data.dims());
    start[a] = dim_t(index);
    end[a] = dim_t(index) + 1;
    std::vector<dim_t> sliced = toDims(data.dims());
    sliced[a] = 1;
    TypeRef sliceTy =
        F->getParent()->uniqueTypeWithNewShape(data.getType(), sliced);
    // A gather of a kind that no backend slices stays a gather.
    if (!someBackendRuns(Kinded::Kind::SliceNodeKind, {data.getType()},
                         {sliceTy}) ||
        !someBackendRuns(Kinded::Kind::ReshapeNodeKind, {sliceTy},
                         {G->getResult().getType()})) {
      continue;
    }
    auto *S = F->createSlice(G->getName(), data, start, end);
    auto *R = F->createReshape(G->getName(), S, G->getResult().dims(), "*");
    changed |= replaceUses(G->getResult(), R->getResult());
  }
  return changed;
}

// Where the inserted copies overwrite the whole of Big, the splat's values are never seen in the
// result, so Big is replaced by a Touch of the same type. A node changed this way no longer has a
// splat as Big, so another run leaves it alone.
bool OptimizeInsert::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *N = llvm::dyn_cast<InsertTensorNode>(&*it);
    if (!N) {
      continue;
    }
    bool zeroStart = true;
    for (unsigned s : N->getStart()) {
      zeroStart &= s == 0;
    }
    if (!zeroStart || !getAs<SplatNode>(N->getBig())) {
      continue;
    }
    std::vector<dim_t> covered = toDims(N->getSmall().dims());
    // The axis comes from the node and is used as an index next, so one beyond Small's dimensions
    // must be refused first.
    if (N->getAxis() >= covered.size()) {
      continue;
    }
    // The region written is Small with its size along the axis multiplied by the count. Small {2,
    // 4} inserted 3 times along axis 0 covers {6, 4}: a Big of {6, 4} qualifies, while one of {7,
    // 4} has a row that still shows the splat.
    covered[N->getAxis()] *= N->getCount();
    if (llvm::ArrayRef<dim_t>(covered) != N->getBig().dims()) {
      continue;
    }
    auto *T = F->createTouch(N->getName().str() + ".Touch",
                             N->getBig().getType());
    // Changes the input of this insert alone; other readers of the splat keep it.
    N->setNthInput(0, T->getResult());
    changed = true;
  }
  return changed;
}

// Copies the sliced region of a constant into a constant of its own, which the slice's readers
// then use. The source constant keeps its contents for its other readers.
bool FoldSlicesIntoConstants::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *S = llvm::dyn_cast<SliceNode>(&*it);
    if (!S || !S->hasUsers()) {
      continue;
    }
    auto *K = getAs<Constant>(S->getInput());
    if (!K || !isFoldableSliceKind(S->getResult().getElementType())) {
      continue;
    }
    Tensor R;
    // A failed allocation is recorded on the function and ends the walk; slices folded before it
    // stay folded, so changed is still returned.
    if (Error err = R.tryReset(*S->getResult().getType(),
                               "the slice " + S->getName().str() +
                                   " of constant " + K->getName().str())) {
      F->recordFailure(std::move(err));
      return changed;
    }
    extractSlice(K->getPayload(), R, S->getStart());
    // The tensor is moved into the new constant, so R must not be used after this line.
    Constant *NC = M->createConstant(K->getName(), std::move(R), "*");
    changed |= replaceUses(S->getResult(), NC->getOutput());
  }
  return changed;
}

} // namespace tarq
