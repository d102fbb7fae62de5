// Passes that tidy quantized and converted element kinds: chains of
// quantize, dequantize and rescale nodes, element-kind conversions and the
// constants behind them, conversions at the model's inputs and outputs,
// clips and relus at quantization boundaries, and quantized activations.
#include "PassUtils.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/SmallPtrSet.h"

#include <algorithm>
#include <cmath>

namespace tarq {

using namespace passutils;

namespace {

/// Puts in P's place a copy of P that produces N's type, and points N's
/// users at it.
Node *mergeIntoProducer(Function *F, Node *P, RescaleQuantizedNode *N) {
  Node *copy = F->addNode(P->clone());
  copy->setType(0, N->getResult().getType());
  N->getResult().replaceAllUsesOfWith(copy->getNthResult(0));
  return copy;
}

/// Whether every number a value of \p inner can hold is one \p outer holds
/// too: requantizing from \p inner to \p outer then saturates nothing.
bool rangeWithin(TypeRef inner, TypeRef outer) {
  const auto in = getQuantizedValueRange(inner->getScale(), inner->getOffset(),
                                         inner->getElementType());
  const auto out = getQuantizedValueRange(outer->getScale(), outer->getOffset(),
                                          outer->getElementType());
  return in.first >= out.first && in.second <= out.second;
}

/// Whether \p N only moves or copies the elements it reads, so that its
/// result's quantization is its input's.
bool movesElementsOnly(const Node *N) {
  switch (N->getKind()) {
  case Kinded::Kind::ReshapeNodeKind:
  case Kinded::Kind::TransposeNodeKind:
  case Kinded::Kind::SliceNodeKind:
  case Kinded::Kind::TileNodeKind:
  case Kinded::Kind::BroadcastNodeKind:
  case Kinded::Kind::ChannelShuffleNodeKind:
    return true;
  default:
    return false;
  }
}

/// The real range that the values of the quantized \p v lie in: its type's,
/// narrowed by the Clip or Relu that computes them, through the nodes that
/// only move or pick elements in the same parameters. A clip's limit is
/// taken one code outward, whichever way a kernel rounds it.
std::pair<float, float> heldRange(NodeValue v) {
  TypeRef ty = v.getType();
  const float scale = ty->getScale();
  const int32_t offset = ty->getOffset();
  std::pair<float, float> range =
      getQuantizedValueRange(scale, offset, ty->getElementType());
  auto sameParams = [&](NodeValue w) {
    TypeRef t = w.getType();
    return t->getElementType() == ty->getElementType() &&
           t->getScale() == scale && t->getOffset() == offset;
  };
  Node *P = v.getNode();
  while (P->getNumInputs() > 0 && v.getResNo() == 0 &&
         (movesElementsOnly(P) || llvm::isa<MaxPoolNode>(P)) &&
         sameParams(P->getNthInput(0))) {
    v = P->getNthInput(0);
    P = v.getNode();
  }
  auto code = [&](float c) { return (c - float(offset)) * scale; };
  if (auto *C = llvm::dyn_cast<ClipNode>(P)) {
    const float lo = std::floor(C->getMin() / scale + float(offset));
    const float hi = std::ceil(C->getMax() / scale + float(offset));
    if (std::isfinite(lo) && code(lo) > range.first) {
      range.first = std::min(code(lo), range.second);
    }
    if (std::isfinite(hi) && code(hi) < range.second) {
      range.second = std::max(code(hi), range.first);
    }
  } else if (llvm::isa<ReluNode>(P) && range.second >= 0.0f) {
    range.first = std::max(range.first, 0.0f);
  }
  return range;
}

/// Whether every value on the grid of \p from lies on the grid of \p to:
/// from's step is a whole multiple of to's.
bool gridWithin(TypeRef from, TypeRef to) {
  const float ratio = from->getScale() / to->getScale();
  return ratio >= 1.0f && std::nearbyint(ratio) == ratio &&
         ratio * to->getScale() == from->getScale();
}

/// Whether rescaling \p x into \p to changes no value: each value \p x
/// holds lies on \p to's grid, so nothing is rounded, and within its
/// range, so nothing saturates. Only such a rescale may be skipped or
/// folded: one onto a finer grid that is not a whole division of x's still
/// moves each value by up to half a step, which the layers after it carry.
bool rescaleKeepsValues(NodeValue x, TypeRef to) {
  const auto codes = storedCodeRange(to->getElementType());
  if (codes.first == codes.second || !gridWithin(x.getType(), to)) {
    return false;
  }
  const auto held = heldRange(x);
  const double scale = to->getScale(), offset = to->getOffset();
  // A half-way code rounds to even, which may be the one past the end.
  return double(held.first) / scale + offset > double(codes.first) - 0.5 &&
         double(held.second) / scale + offset < double(codes.second) + 0.5;
}

/// Whether a code of \p from, re-expressed in \p to's scale as the
/// activations' kernels compute it, lies at an exact half: there a rescale,
/// which rounds ties to even, and a retyped activation, which rounds by its
/// function's rule and backend, may store different codes.
bool someCodeLandsOnAHalf(TypeRef from, TypeRef to) {
  const auto codes = storedCodeRange(from->getElementType());
  if (codes.second - codes.first > 65535) {
    return true;
  }
  const float s = from->getScale(), dS = to->getScale();
  const int64_t o = from->getOffset();
  for (int64_t q = codes.first; q <= codes.second; ++q) {
    const float y = (float(q - o) * s) / dS;
    if (y - std::floor(y) == 0.5f) {
      return true;
    }
  }
  return false;
}

/// A Relu or Clip that computes \p x in its input's parameters, retyped to
/// give \p R's result directly, for R's users; null where that would
/// change a value. Its values are its input's, or a limit: a limit that
/// lies on the grid, or that no value reaches, is no rounding, and the
/// rescale's one rounding and saturation are then those of the retyped
/// node.
Node *activationInRescaledType(Function *F, NodeValue x,
                               RescaleQuantizedNode *R) {
  Node *P = x.getNode();
  if (!llvm::isa<ReluNode>(P) && !llvm::isa<ClipNode>(P)) {
    return nullptr;
  }
  // A rescale before a max pool goes below it, onto the pooled values, and
  // the activation keeps its input's buffer.
  for (const NodeUse &use : R->getResult().getUsers()) {
    if (llvm::isa<MaxPoolNode>(use.getUser())) {
      return nullptr;
    }
  }
  NodeValue in = P->getNthInput(0);
  TypeRef ty = x.getType(), to = R->getResult().getType();
  if (in.getType() != ty ||
      !someBackendRuns(P->getKind(), {ty}, {to})) {
    return nullptr;
  }
  if (someCodeLandsOnAHalf(ty, to)) {
    return nullptr;
  }
  if (auto *C = llvm::dyn_cast<ClipNode>(P)) {
    const auto range = getQuantizedValueRange(
        ty->getScale(), ty->getOffset(), ty->getElementType());
    auto exact = [&](float limit) {
      if (!(limit > range.first && limit < range.second)) {
        return !std::isnan(limit);
      }
      const float q = std::nearbyint(limit / ty->getScale() +
                                     float(ty->getOffset()));
      return (q - float(ty->getOffset())) * ty->getScale() == limit;
    };
    if (!exact(C->getMin()) || !exact(C->getMax())) {
      return nullptr;
    }
    return F->createClip(C->getName(), in, to, C->getMin(), C->getMax());
  }
  return F->createRELU(P->getName(), in, to);
}

/// Whether a producer that rounds onto the grid of \p from and saturates to
/// its range may produce \p to directly in place of rescaling its result:
/// \p to's range lies within from's, so that saturating to it alone is
/// saturating to both, and \p to's grid is no coarser, so that one rounding
/// takes the place of one that the rescale would not coarsen.
bool producerMayTake(TypeRef from, TypeRef to) {
  return rangeWithin(to, from) && to->getScale() <= from->getScale();
}

/// A splat of the number that \p S holds, in \p R's type, for \p R's
/// users: what the rescale of the splat's code gives, saturation included.
bool rescaleSplat(Function *F, SplatNode *S, RescaleQuantizedNode *R) {
  float held;
  if (!splatHeldValue(S, held)) {
    return false;
  }
  auto *NS = F->createSplat(S->getName(), R->getResult().getType(), held);
  return replaceUses(R->getResult(), NS->getResult());
}

bool canTakeRescaledType(const Node *P) {
  switch (P->getKind()) {
  case Kinded::Kind::ConvolutionNodeKind:
  case Kinded::Kind::ChannelwiseQuantizedConvolutionNodeKind:
  case Kinded::Kind::FullyConnectedNodeKind:
  case Kinded::Kind::AddNodeKind:
  case Kinded::Kind::MulNodeKind:
  case Kinded::Kind::SubNodeKind:
  case Kinded::Kind::DivNodeKind:
  case Kinded::Kind::FmodNodeKind:
  case Kinded::Kind::MinNodeKind:
  case Kinded::Kind::MatMulNodeKind:
  case Kinded::Kind::SparseLengthsWeightedSumNodeKind:
    return true;
  default:
    return false;
  }
}

/// One rule of the conversion-chain worklist for \p N; true when it fired.
bool optimizeConversionNode(Function *F, Node *N,
                            const CompilationContext &cctx,
                            std::vector<Node *> &worklist) {
  NodeValue x = N->getNthInput(0);
  Node *P = x.getNode();
  NodeValue result = N->getNthResult(0);
  if (auto *Q = llvm::dyn_cast<QuantizeNode>(N)) {
    if (auto *DQ = llvm::dyn_cast<DequantizeNode>(P)) {
      NodeValue D = DQ->getInput();
      if (D.getType() == Q->getResult().getType()) {
        return replaceUses(result, D);
      }
      // A pair of kinds that no backend rescales stays a pair.
      if (!someBackendRuns(Kinded::Kind::RescaleQuantizedNodeKind,
                           {D.getType()}, {Q->getResult().getType()})) {
        return false;
      }
      auto *R = F->createRescaleQuantized(Q->getName(), D,
                                          Q->getResult().getType());
      worklist.push_back(R);
      return replaceUses(result, R->getResult());
    }
    auto *S = llvm::dyn_cast<SplatNode>(P);
    if (S && someBackendRuns(Kinded::Kind::SplatNodeKind, {},
                             {Q->getResult().getType()})) {
      auto *NS = F->createSplat(S->getName(), Q->getResult().getType(),
                                S->getValue());
      return replaceUses(result, NS->getResult());
    }
    return false;
  }
  if (auto *DQ = llvm::dyn_cast<DequantizeNode>(N)) {
    // A Quantize before it stays: the pair rounds its input onto the grid
    // and saturates it to the kind's range, which is no identity.
    auto *R = llvm::dyn_cast<RescaleQuantizedNode>(P);
    if (R && rescaleKeepsValues(R->getInput(), R->getResult().getType())) {
      auto *D = F->createDequantize(DQ->getName(), R->getInput(),
                                    DQ->getResult().getType());
      worklist.push_back(D);
      return replaceUses(result, D->getResult());
    }
    if (auto *S = llvm::dyn_cast<SplatNode>(P)) {
      // The number the quantized splat holds, not the value it rounded.
      float held;
      if (!splatHeldValue(S, held)) {
        return false;
      }
      auto *NS =
          F->createSplat(S->getName(), DQ->getResult().getType(), held);
      return replaceUses(result, NS->getResult());
    }
    return false;
  }
  auto *RQ = llvm::dyn_cast<RescaleQuantizedNode>(N);
  if (!RQ || !cctx.optimizationOptions.enableQuantParamChanges) {
    return false;
  }
  if (x.getType() == RQ->getResult().getType()) {
    return replaceUses(result, x);
  }
  if (auto *S = llvm::dyn_cast<SplatNode>(P)) {
    return rescaleSplat(F, S, RQ);
  }
  if (x.getNumUsers() != 1) {
    return false;
  }
  if (Node *A = activationInRescaledType(F, x, RQ)) {
    return replaceUses(result, A->getNthResult(0));
  }
  if (!producerMayTake(x.getType(), RQ->getResult().getType())) {
    return false;
  }
  if (canTakeRescaledType(P)) {
    mergeIntoProducer(F, P, RQ);
    return true;
  }
  if (llvm::isa<QuantizeNode>(P) || llvm::isa<RescaleQuantizedNode>(P)) {
    worklist.push_back(mergeIntoProducer(F, P, RQ));
    return true;
  }
  if (auto *MX = llvm::dyn_cast<MaxNode>(P)) {
    TypeRef ty = RQ->getResult().getType();
    auto *Rl = F->createRescaleQuantized(RQ->getName(), MX->getLHS(), ty);
    auto *Rr = F->createRescaleQuantized(RQ->getName(), MX->getRHS(), ty);
    auto *M = F->createMax(MX->getName(), Rl, Rr);
    worklist.push_back(Rl);
    worklist.push_back(Rr);
    return replaceUses(result, M->getResult());
  }
  return false;
}

bool optimizeQuantizedMaxSplat(Function *F) {
  ScopedLogBlock scope(F->getLogContext(), "optimizeQuantizedMaxSplat");
  bool changed = false;
  for (Node &N : F->getNodes()) {
    if (auto *M = llvm::dyn_cast<MaxNode>(&N)) {
      TypeRef ty = M->getResult().getType();
      if (!ty->isQuantizedType() || M->getLHS().getType() != ty ||
          M->getRHS().getType() != ty) {
        continue;
      }
      SplatNode *S = getAs<SplatNode>(M->getLHS());
      NodeValue other = M->getRHS();
      if (!S) {
        S = getAs<SplatNode>(M->getRHS());
        other = M->getLHS();
      }
      if (!S) {
        continue;
      }
      float min = getQuantizedValueRange(ty->getScale(), ty->getOffset(),
                                         ty->getElementType())
                      .first;
      if (S->getValue() <= min) {
        changed |= replaceUses(M->getResult(), other);
      }
    } else if (auto *R = llvm::dyn_cast<ReluNode>(&N)) {
      TypeRef ty = R->getResult().getType();
      if (!ty->isQuantizedType() || R->getInput().getType() != ty) {
        continue;
      }
      if (getQuantizedValueRange(ty->getScale(), ty->getOffset(),
                                 ty->getElementType())
              .first >= 0.0f) {
        changed |= replaceUses(R->getResult(), R->getInput());
      }
    }
  }
  return changed;
}

bool sinkRescaleQuantizedNode(Function *F, const CompilationContext &cctx) {
  ScopedLogBlock scope(F->getLogContext(), "sinkRescaleQuantizedNode");
  Module *M = F->getParent();
  const bool allowChanges = cctx.optimizationOptions.enableQuantParamChanges;
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    if (!N->hasUsers()) {
      continue;
    }
    auto rescaleOf = [](NodeValue v) { return getAs<RescaleQuantizedNode>(v); };
    // A rescale that a reader, which requantizes to its own result anyway,
    // may skip: one that changes no value.
    auto skippable = [](NodeValue v) -> RescaleQuantizedNode * {
      auto *R = getAs<RescaleQuantizedNode>(v);
      return R && rescaleKeepsValues(R->getInput(), R->getResult().getType())
                 ? R
                 : nullptr;
    };
    if (auto *RS = llvm::dyn_cast<ReshapeNode>(N)) {
      if (auto *R = rescaleOf(RS->getInput())) {
        auto *N2 = F->createReshape(RS->getName(), R->getInput(),
                                    RS->getResult().dims(), RS->getLayout());
        auto *R2 = F->createRescaleQuantized(R->getName(), N2,
                                             RS->getResult().getType());
        changed |= replaceUses(RS->getResult(), R2->getResult());
      }
    } else if (auto *SL = llvm::dyn_cast<SliceNode>(N)) {
      if (auto *R = rescaleOf(SL->getInput())) {
        auto *N2 = F->createSlice(
            SL->getName(), R->getInput(), SL->getStart(),
            M->uniqueTypeWithNewShape(R->getInput().getType(),
                                      SL->getResult().getType()));
        auto *R2 = F->createRescaleQuantized(R->getName(), N2,
                                             SL->getResult().getType());
        changed |= replaceUses(SL->getResult(), R2->getResult());
      }
    } else if (auto *T = llvm::dyn_cast<TransposeNode>(N)) {
      if (auto *R = rescaleOf(T->getInput())) {
        auto *N2 = F->createTranspose(T->getName(), R->getInput(),
                                      T->getShuffle(), T->getLayout());
        auto *R2 = F->createRescaleQuantized(
            R->getName(), N2,
            M->uniqueTypeWithNewShape(R->getResult().getType(),
                                      T->getResult().getType()));
        changed |= replaceUses(T->getResult(), R2->getResult());
      }
    } else if (auto *AP = llvm::dyn_cast<AvgPoolNode>(N)) {
      if (allowChanges) {
        continue;
      }
      ScopedLogBlock poolScope(F->getLogContext(),
                               "sinkDownRescaleToPoolingNode");
      if (auto *R = rescaleOf(AP->getInput())) {
        auto *N2 = F->createAvgPool(AP->getName(), R->getInput(),
                                    AP->getKernels(), AP->getStrides(),
                                    AP->getPads(),
                                    ConvolutionLayout(AP->getLayout()),
                                    AP->getCountIncludePads());
        auto *R2 = F->createRescaleQuantized(
            R->getName(), N2->getResult(),
            M->uniqueTypeWithNewShape(R->getResult().getType(),
                                      AP->getResult().getType()));
        changed |= replaceUses(AP->getResult(), R2->getResult());
      }
    } else if (auto *MP = llvm::dyn_cast<MaxPoolNode>(N)) {
      ScopedLogBlock poolScope(F->getLogContext(),
                               "sinkDownRescaleToPoolingNode");
      if (auto *R = rescaleOf(MP->getInput())) {
        auto *N2 = F->createMaxPool(MP->getName(), R->getInput(),
                                    MP->getKernels(), MP->getStrides(),
                                    MP->getPads(),
                                    MP->getArgmax().getElementType(),
                                    ConvolutionLayout(MP->getLayout()));
        auto *R2 = F->createRescaleQuantized(
            R->getName(), N2->getResult(),
            M->uniqueTypeWithNewShape(R->getResult().getType(),
                                      MP->getResult().getType()));
        changed |= replaceUses(MP->getResult(), R2->getResult());
        changed |= replaceUses(MP->getArgmax(), N2->getArgmax());
      }
    } else if (auto *FC = llvm::dyn_cast<FullyConnectedNode>(N)) {
      if (auto *R = skippable(FC->getInput())) {
        auto *N2 = F->createFullyConnected(FC->getName(), R->getInput(),
                                           FC->getWeights(), FC->getBias(),
                                           FC->getResult().getType(), 1);
        changed |= replaceUses(FC->getResult(), N2->getResult());
      }
    } else if (auto *CV = llvm::dyn_cast<ConvolutionNode>(N)) {
      auto unwrap = [&](NodeValue v) {
        auto *R = skippable(v);
        return R ? R->getInput() : v;
      };
      if (!skippable(CV->getInput()) && !skippable(CV->getFilter()) &&
          !skippable(CV->getBias())) {
        continue;
      }
      auto *N2 = F->createConv(CV->getName(), unwrap(CV->getInput()),
                               unwrap(CV->getFilter()), unwrap(CV->getBias()),
                               CV->getResult().getType(), CV->getKernels(),
                               CV->getStrides(), CV->getPads(), CV->getGroup(),
                               CV->getDilation(), CV->getLayout());
      N2->setFusedActivation(CV->getFusedActivation());
      N2->setFusedActivationArgs(std::vector<float>(
          CV->getFusedActivationArgs().begin(),
          CV->getFusedActivationArgs().end()));
      changed |= replaceUses(CV->getResult(), N2->getResult());
    } else if (llvm::isa<AddNode>(N) || llvm::isa<SubNode>(N) ||
               llvm::isa<MulNode>(N) || llvm::isa<DivNode>(N) ||
               llvm::isa<MinNode>(N) || llvm::isa<MaxNode>(N) ||
               llvm::isa<MatMulNode>(N)) {
      ScopedLogBlock arithScope(F->getLogContext(),
                                "combineDownRescaleToArithmeticNode");
      Node *cur = N;
      if (auto *R = skippable(cur->getNthInput(0))) {
        Node *N2 = createArithmetic(F, cur->getKind(), cur->getName(),
                                    cur->getType(0), R->getInput(),
                                    cur->getNthInput(1));
        changed |= replaceUses(cur->getNthResult(0), N2->getNthResult(0));
        cur = N2;
      }
      if (auto *R = skippable(cur->getNthInput(1))) {
        Node *N3 = createArithmetic(F, cur->getKind(), cur->getName(),
                                    cur->getType(0), cur->getNthInput(0),
                                    R->getInput());
        changed |= replaceUses(cur->getNthResult(0), N3->getNthResult(0));
      }
    } else if (auto *RL = llvm::dyn_cast<ReluNode>(N)) {
      if (auto *R = skippable(RL->getInput())) {
        auto *N2 = F->createRELU(RL->getName(), R->getInput(),
                                 RL->getResult().getType());
        changed |= replaceUses(RL->getResult(), N2->getResult());
      }
    }
  }
  return changed;
}

} // namespace

bool OptimizeQuantization::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  std::vector<Node *> worklist;
  for (Node &N : F->getNodes()) {
    if (llvm::isa<QuantizeNode>(&N) || llvm::isa<DequantizeNode>(&N) ||
        llvm::isa<RescaleQuantizedNode>(&N)) {
      worklist.push_back(&N);
    }
  }
  bool changed = false;
  while (!worklist.empty()) {
    Node *N = worklist.back();
    worklist.pop_back();
    // A node nobody reads is DCE's; rewriting it would only add nodes.
    if (N->hasUsers()) {
      changed |= optimizeConversionNode(F, N, cctx, worklist);
    }
  }
  if (!cctx.precisionConfiguration.loadUniqueDummyQParams) {
    changed |= optimizeQuantizedMaxSplat(F);
  }
  if (changed) {
    return true;
  }
  return sinkRescaleQuantizedNode(F, cctx);
}

//===----------------------------------------------------------------------===//
// Element-kind conversions.
//===----------------------------------------------------------------------===//

namespace {

/// The numbers an element kind holds: integers of `bits` magnitude bits,
/// or floats of `bits` significand bits (the implicit one counted) whose
/// binary exponents run from `minExp` (the smallest subnormal's) to
/// `maxExp`. The quantized and fused kinds hold what their scale and offset
/// make of their integers: no fixed set (bits 0).
struct ValueSet {
  bool isFloat = false;
  bool isSigned = false;
  int bits = 0;
  int minExp = 0;
  int maxExp = 0;
};

ValueSet valueSetOf(ElemKind k) {
  switch (k) {
  case ElemKind::FloatTy:
    return {true, true, 24, -149, 127};
  case ElemKind::Float16Ty:
    return {true, true, 11, -24, 15};
  case ElemKind::BFloat16Ty:
    return {true, true, 8, -133, 127};
  case ElemKind::Float64Ty:
    return {true, true, 53, -1074, 1023};
  case ElemKind::UInt8ITy:
    return {false, false, 8};
  case ElemKind::Int32ITy:
    return {false, true, 31};
  case ElemKind::Int64ITy:
    return {false, true, 63};
  case ElemKind::BoolTy:
    return {false, false, 1};
  default:
    return {};
  }
}

/// Whether every value of kind \p s is a value of kind \p m, so that a
/// conversion through \p m changes no value on its way. More bits alone do
/// not do: float16 has more than bfloat16 but a smaller range.
bool holdsEveryValueOf(ElemKind m, ElemKind s) {
  if (m == s) {
    return true;
  }
  const ValueSet vm = valueSetOf(m), vs = valueSetOf(s);
  if (!vm.bits || !vs.bits) {
    return false;
  }
  if (vs.isFloat) {
    return vm.isFloat && vm.bits >= vs.bits && vm.minExp <= vs.minExp &&
           vm.maxExp >= vs.maxExp;
  }
  if (vm.isFloat) {
    // Magnitudes below 2^bits: exact in as many significand bits.
    return vs.bits <= vm.bits && vs.bits <= vm.maxExp + 1;
  }
  return vm.bits >= vs.bits && (vm.isSigned || !vs.isSigned);
}

bool isIndexKind(ElemKind k) {
  return k == ElemKind::Int32ITy || k == ElemKind::Int64ITy;
}

/// \p T converted to \p kind, another kind, through float where no direct
/// conversion exists; a copy that cannot be had is an error naming \p what.
Expected<Tensor> convertedPayload(const Tensor &T, ElemKind kind,
                                  llvm::StringRef what) {
  const ElemKind from = T.getElementType();
  const bool direct = from == ElemKind::FloatTy || kind == ElemKind::FloatTy ||
                      (isIndexKind(from) && isIndexKind(kind));
  if (direct) {
    return T.tryGetCopyConvertedToType(kind, what);
  }
  Tensor floats;
  ASSIGN_VALUE_OR_RETURN_ERR(
      floats, T.tryGetCopyConvertedToType(ElemKind::FloatTy, what));
  return floats.tryGetCopyConvertedToType(kind, what);
}

/// The converted copy of constant \p C as a constant of type \p T, or an
/// empty value when there is none; a copy that cannot be had is recorded as
/// \p F's failure and leaves the graph as it was.
NodeValue convertConstant(Function &F, Constant &C, TypeRef T) {
  Module &M = *F.getParent();
  const std::string what = "the " + Type::getElementName(T->getElementType()).str() +
                           " copy of constant " + C.getName().str();
  if (C.getOutput().getType() == T) {
    return C.getOutput();
  }
  const ElemKind s = C.getOutput().getElementType(), d = T->getElementType();
  const bool floatSrc = s == ElemKind::FloatTy || s == ElemKind::Float16Ty ||
                        s == ElemKind::BFloat16Ty;
  if (C.getOutput().dims() != T->dims() || C.getOutput().getType()->isPaddedType() ||
      T->isPaddedType()) {
    return NodeValue();
  }
  // Only float data is quantized: integer data has no real range to map.
  if (floatSrc && (d == ElemKind::Int8QTy || d == ElemKind::Int16QTy ||
                   d == ElemKind::Int32QTy)) {
    Constant *K = getUniquelyUsedConstant(&F, C);
    if (!K) {
      return NodeValue();
    }
    Expected<Tensor> q = quantization::tryQuantizeTensor(
        K->getPayload(), {T->getScale(), T->getOffset()}, d, what);
    if (!q) {
      F.recordFailure(q.takeError());
      if (K != &C) {
        M.eraseConstant(K);
      }
      return NodeValue();
    }
    K->setType(0, T);
    K->getPayloadMutable() = std::move(*q);
    return K->getOutput();
  }
  if ((floatSrc && (d == ElemKind::FloatTy || d == ElemKind::Float16Ty ||
                    d == ElemKind::BFloat16Ty || d == ElemKind::Int32ITy)) ||
      (isIndexKind(s) && (isIndexKind(d) || d == ElemKind::FloatTy))) {
    Constant *K = getUniquelyUsedConstant(&F, C);
    if (!K) {
      return NodeValue();
    }
    if (s != d) {
      Expected<Tensor> converted = convertedPayload(K->getPayload(), d, what);
      if (!converted) {
        F.recordFailure(converted.takeError());
        if (K != &C) {
          M.eraseConstant(K);
        }
        return NodeValue();
      }
      K->getPayloadMutable() = std::move(*converted);
    }
    K->setType(0, T);
    return K->getOutput();
  }
  if (s == ElemKind::UInt8FusedQTy && d == ElemKind::UInt8FusedFP16QTy) {
    Expected<Tensor> converted = C.getPayload().tryGetCopyConvertedToType(
        ElemKind::UInt8FusedFP16QTy, what);
    if (!converted) {
      F.recordFailure(converted.takeError());
      return NodeValue();
    }
    Constant *K = M.createConstant(C.getName(), std::move(*converted),
                                   C.getLayout());
    K->setType(0, T);
    return K->getOutput();
  }
  return NodeValue();
}

} // namespace

bool OptimizeConversions::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *N = llvm::dyn_cast<ConvertToNode>(&*it);
    if (!N || !N->hasUsers()) {
      continue;
    }
    NodeValue x = N->getInput();
    if (x.getType() == N->getResult().getType()) {
      changed |= replaceUses(N->getResult(), x);
      continue;
    }
    if (auto *C = getAs<Constant>(x)) {
      NodeValue v = convertConstant(*F, *C, N->getResult().getType());
      if (v.getNode()) {
        N->getResult().replaceAllUsesOfWith(v, F);
        changed = true;
      }
      continue;
    }
    if (auto *N1 = getAs<ConvertToNode>(x)) {
      const ElemKind s = N1->getInput().getElementType();
      const ElemKind m = N1->getResult().getElementType();
      if (!holdsEveryValueOf(m, s)) {
        continue;
      }
      auto *N2 = F->createConvertTo(N->getName(), N1->getInput(),
                                    N->getResult().getType());
      changed |= replaceUses(N->getResult(), N2->getResult());
    }
  }
  return changed;
}

bool OptimizeOutIntermediateConversions::run(Function *F,
                                             const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *Q = llvm::dyn_cast<QuantizeNode>(&*it)) {
      auto *N1 = getAs<ConvertToNode>(Q->getInput());
      // Quantizing reads real values: integer data behind the conversion
      // must keep its conversion, and so must a value that the conversion
      // rounds (float to float16, float64 to float) before it is quantized.
      if (Q->getResult().getElementType() == ElemKind::Int8QTy && N1 &&
          isFPType(N1->getInput().getElementType()) &&
          holdsEveryValueOf(N1->getResult().getElementType(),
                            N1->getInput().getElementType())) {
        Q->setNthInput(QuantizeNode::InputIdx, N1->getInput());
        changed = true;
      }
      continue;
    }
    auto *N = llvm::dyn_cast<ConvertToNode>(&*it);
    if (!N || !N->hasUsers()) {
      continue;
    }
    auto *D = getAs<DequantizeNode>(N->getInput());
    if (D && D->getInput().getElementType() == ElemKind::Int8QTy) {
      auto *N2 = F->createDequantize(D->getName(), D->getInput(),
                                     N->getResult().getElementType());
      changed |= replaceUses(N->getResult(), N2->getResult());
    }
  }
  return changed;
}

bool FoldElemKindConversionIntoInputs::run(Function *F,
                                           const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    if (!llvm::isa<ConvertToNode>(&N) && !llvm::isa<QuantizeNode>(&N)) {
      continue;
    }
    auto *PH = getAs<Placeholder>(N.getNthInput(0));
    if (!PH || PH->getNumUsers() != 1 ||
        !(cctx.optimizationOptions.foldElemKindConversionIntoIO ||
          PH->isStatic())) {
      continue;
    }
    TypeRef ty = N.getType(0);
    if (isFusedQuantizedElemKind(ty->getElementType())) {
      PH->setTypeUnsafe(0, ty);
    } else {
      PH->setType(0, ty);
    }
    N.getNthResult(0).replaceAllUsesOfWith(PH->getOutput());
    changed = true;
  }
  return changed;
}

bool FoldElemKindConversionIntoOutputs::run(Function *F,
                                            const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  std::vector<SaveNode *> saves;
  for (Node &N : F->getNodes()) {
    if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
      saves.push_back(S);
    }
  }
  std::vector<SaveNode *> rebuilt;
  for (auto it = saves.rbegin(), e = saves.rend(); it != e; ++it) {
    SaveNode *S = *it;
    Placeholder *PH = S->getPlaceholder();
    Node *C = S->getInput().getNode();
    if (PH->getNumUsers() != 1 ||
        (!llvm::isa<ConvertToNode>(C) && !llvm::isa<DequantizeNode>(C))) {
      continue;
    }
    NodeValue y = C->getNthInput(0);
    PH->setType(0, y.getType());
    F->createSave(S->getName(), y, PH);
    rebuilt.push_back(S);
  }
  for (SaveNode *S : rebuilt) {
    F->eraseNode(S);
  }
  return !rebuilt.empty();
}

void convertQuantizedConstants(Function *F, CompilationContext &cctx) {
  for (Node &N : F->getNodes()) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
    auto *C = Q ? getAs<Constant>(Q->getInput()) : nullptr;
    if (!C) {
      continue;
    }
    NodeValue v = convertConstant(*F, *C, Q->getResult().getType());
    if (v.getNode()) {
      Q->getResult().replaceAllUsesOfWith(v);
    }
  }
  runDCEPass(F, cctx);
}

//===----------------------------------------------------------------------===//
// Clips, relus and concatenations at quantization boundaries.
//===----------------------------------------------------------------------===//

namespace {

std::pair<float, float> realRange(TypeRef ty) {
  return getQuantizedValueRange(ty->getScale(), ty->getOffset(),
                                ty->getElementType());
}

quantization::Schema contextSchema(const CompilationContext &cctx) {
  return cctx.precisionConfiguration.quantizationConfiguration.schema;
}

/// True when the limits of \p C quantize under \p scale and \p offset to the
/// ends of \p kind's range or beyond: quantizing after the clip then gives
/// what quantizing without it gives.
bool clipCutsNothing(const ClipNode *C, float scale, int32_t offset,
                     ElemKind kind) {
  const auto range = storedCodeRange(kind);
  if (range.first == range.second) {
    return false;
  }
  return quantizeLimit(C->getMin(), scale, offset) <= float(range.first) &&
         quantizeLimit(C->getMax(), scale, offset) >= float(range.second);
}

/// Whether a narrower type given to \p P's result stays a cut of its
/// values through the later passes: \p P computes into whatever type it is
/// given. The type of a Concat's or a Reshape's result is that of its
/// inputs, and a conversion or a splat goes when the conversions around it
/// fold, and the cut with it.
bool keepsANarrowedType(const Node *P) {
  switch (P->getKind()) {
  case Kinded::Kind::SplatNodeKind:
    return false;
  case Kinded::Kind::ReluNodeKind:
  case Kinded::Kind::BatchedAddNodeKind:
  case Kinded::Kind::RowwiseQuantizedFullyConnectedNodeKind:
    return true;
  default:
    return canTakeRescaledType(P);
  }
}

/// Whether \p Q's range may do the cutting of the clip \p C it reads. A
/// Dequantize or a rescale behind \p Q folds into it, and its range would
/// no longer cut. When \p C reads a Dequantize, \p Q and that Dequantize
/// become a rescale once the clip goes, which keeps cutting only where it
/// merges into the producer of the dequantized value: anywhere else a later
/// pass may fold it into the node that reads it.
bool quantizeCanCut(const QuantizeNode *Q, const ClipNode *C) {
  for (const NodeUse &use : Q->getUsers()) {
    const Node *U = use.getUser();
    if (llvm::isa<DequantizeNode>(U) || llvm::isa<RescaleQuantizedNode>(U)) {
      return false;
    }
  }
  const auto *D = getAs<DequantizeNode>(C->getInput());
  if (!D) {
    return true;
  }
  NodeValue x = D->getInput();
  TypeRef ty = x.getType();
  if (clipCutsNothing(C, ty->getScale(), ty->getOffset(),
                      ty->getElementType())) {
    return true;
  }
  return D->getNumUsers() == 1 && C->getNumUsers() == 1 &&
         x.getNode()->getNumUsers() == 1 && keepsANarrowedType(x.getNode());
}

/// Gives \p v the type \p narrow, and with it the parameters of \p narrow
/// to the results of the nodes that only move its elements, down to the
/// nodes that compute from them. True when every node that reads one of
/// these values still verifies; otherwise every type is put back and the
/// result is false. A reader bound to the old parameters (a Concat of
/// other inputs, a Save to its placeholder) refuses the change so, and
/// the function stays valid however its nodes are ordered.
bool narrowWithReaders(Module *M, NodeValue v, TypeRef narrow) {
  const TypeRef old = v.getType();
  std::vector<std::pair<NodeValue, TypeRef>> changed;
  std::vector<const Node *> readers;
  changed.emplace_back(v, old);
  v.setType(narrow);
  for (size_t i = 0; i < changed.size(); ++i) {
    const NodeValue w = changed[i].first;
    for (const NodeUse &use : w.getUsers()) {
      Node *U = use.getUser();
      readers.push_back(U);
      if (!movesElementsOnly(U)) {
        continue;
      }
      NodeValue r = U->getNthResult(0);
      const TypeRef rTy = r.getType();
      if (rTy->getElementType() != old->getElementType() ||
          rTy->getScale() != old->getScale() ||
          rTy->getOffset() != old->getOffset()) {
        continue;
      }
      changed.emplace_back(r, rTy);
      r.setType(M->uniqueType(rTy->getElementType(), rTy->dims(),
                              narrow->getScale(), narrow->getOffset()));
    }
  }
  bool valid = true;
  for (const Node *U : readers) {
    valid = valid && U->verifyInParent(nullptr);
  }
  if (!valid) {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      it->first.setType(it->second);
    }
  }
  return valid;
}

/// Whether the optimizer may choose new scales and offsets for \p F's
/// values: only in a graph that tarq quantized itself. A model that comes
/// quantized (QDQ, TFLite) fixes each grid its Quantize writes, and its
/// results depend on those grids.
bool choosesItsOwnGrids(const Function *F) {
  return F->getQuantizedRounding() == QuantizedRounding::Native;
}

/// True when \p C can go because the quantized value \p v holds nothing it
/// would cut off, after narrowing \p v's type to the clip's range if that
/// is allowed.
bool clipMergeTest(Function *F, NodeValue v, ClipNode *C, bool shared,
                   const CompilationContext &cctx) {
  Module *M = F->getParent();
  TypeRef ty = v.getType();
  if (!quantization::hasQuantizedRange(ty->getElementType())) {
    return false;
  }
  auto range = realRange(ty);
  const float lo = range.first > C->getMin() ? range.first : C->getMin();
  const float hi = range.second < C->getMax() ? range.second : C->getMax();
  if (lo == range.first && hi == range.second) {
    return true;
  }
  for (const NodeUse &use : v.getUsers()) {
    if (llvm::isa<ConcatNode>(use.getUser())) {
      return false;
    }
  }
  if (!cctx.optimizationOptions.enableQuantParamChanges || shared ||
      !choosesItsOwnGrids(F)) {
    return false;
  }
  const ElemKind kind = ty->getElementType();
  TensorQuantizationParams p =
      chooseQuantizationParams(lo, hi, contextSchema(cctx), kind);
  // A symmetric schema widens [0, hi] to about [-hi, hi]: the clip then
  // still removes the negative half and has to stay.
  if (!clipCutsNothing(C, p.scale, p.offset, kind)) {
    return false;
  }
  return narrowWithReaders(
      M, v, M->uniqueType(kind, ty->dims(), p.scale, p.offset));
}

/// Whether every Quantize among \p C's users keeps within the clip's
/// limits by its own range. Once the clip goes such a Quantize reads the
/// Dequantize in its place; the pair becomes a rescale, which may merge
/// into the producer of the dequantized value, and then only the
/// Quantize's range is left to cut.
bool quantizeUsersCut(const ClipNode *C) {
  for (const NodeUse &use : C->getUsers()) {
    const auto *Q = llvm::dyn_cast<QuantizeNode>(use.getUser());
    if (!Q) {
      continue;
    }
    TypeRef ty = Q->getResult().getType();
    if (!clipCutsNothing(C, ty->getScale(), ty->getOffset(),
                         ty->getElementType())) {
      return false;
    }
  }
  return true;
}

} // namespace

bool OptimizeQuantizeClip::run(Function *F, const CompilationContext &cctx) {
  if (cctx.precisionConfiguration.loadUniqueDummyQParams) {
    return false;
  }
  TARQ_PASS_LOG_SCOPE(F);
  std::vector<QuantizeNode *> quantizes;
  std::vector<ClipNode *> clips;
  for (Node &N : F->getNodes()) {
    if (auto *Q = llvm::dyn_cast<QuantizeNode>(&N)) {
      quantizes.push_back(Q);
    } else if (auto *C = llvm::dyn_cast<ClipNode>(&N)) {
      clips.push_back(C);
    }
  }
  bool changed = false;
  // The Quantize behind a clip first, whatever the order of the nodes: the
  // value it makes takes the clip's range where its users read it.
  for (QuantizeNode *Q : quantizes) {
    auto *C = getAs<ClipNode>(Q->getInput());
    if (!C || !quantizeCanCut(Q, C)) {
      continue;
    }
    bool shared = false;
    for (const NodeUse &use : Q->getUsers()) {
      shared |= use.getUser()->hasSideEffects();
    }
    if (clipMergeTest(F, Q->getResult(), C, shared, cctx)) {
      Q->setNthInput(QuantizeNode::InputIdx, C->getInput());
      changed = true;
    }
  }
  for (ClipNode *C : clips) {
    auto *D = getAs<DequantizeNode>(C->getInput());
    if (!D || !C->hasUsers() || !quantizeUsersCut(C)) {
      continue;
    }
    NodeValue x = D->getInput();
    const bool shared = D->getNumUsers() != 1 ||
                        x.getNode()->getNumUsers() != 1 ||
                        !keepsANarrowedType(x.getNode());
    if (clipMergeTest(F, x, C, shared, cctx)) {
      changed |= replaceUses(C->getResult(), D->getResult());
    }
  }
  return changed;
}

bool OptimizeQuantFCFloatRelu::run(Function *F, const CompilationContext &cctx) {
  if (!cctx.optimizationOptions.enableQuantParamChanges ||
      !choosesItsOwnGrids(F)) {
    return false;
  }
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *R = llvm::dyn_cast<ReluNode>(&*it);
    if (!R || !R->hasUsers() ||
        !isFPType(R->getResult().getElementType())) {
      continue;
    }
    auto singleUseFC = [](DequantizeNode *D) -> FullyConnectedNode * {
      if (!D || D->getNumUsers() != 1) {
        return nullptr;
      }
      auto *FC = getAs<FullyConnectedNode>(D->getInput());
      return FC && FC->getNumUsers() == 1 ? FC : nullptr;
    };
    std::vector<FullyConnectedNode *> fcs;
    if (auto *K = getAs<ConcatNode>(R->getInput())) {
      if (K->getNumUsers() != 1) {
        continue;
      }
      for (NodeValue in : K->getInputs()) {
        auto *FC = singleUseFC(getAs<DequantizeNode>(in));
        if (!FC) {
          break;
        }
        fcs.push_back(FC);
      }
      if (fcs.empty() || fcs.size() != K->getInputs().size()) {
        continue;
      }
    } else if (auto *D = getAs<DequantizeNode>(R->getInput())) {
      auto *FC = singleUseFC(D);
      if (!FC) {
        continue;
      }
      fcs.push_back(FC);
    } else {
      continue;
    }
    bool sideEffects = false;
    for (FullyConnectedNode *FC : fcs) {
      for (const NodeUse &use : FC->getUsers()) {
        sideEffects |= use.getUser()->hasSideEffects();
      }
    }
    // The quantized Relu needs parameters of the layer's kind and a backend
    // that runs it.
    bool runs = true;
    for (FullyConnectedNode *FC : fcs) {
      TypeRef ty = FC->getResult().getType();
      runs &= quantization::hasQuantizedRange(ty->getElementType()) &&
              someBackendRuns(Kinded::Kind::ReluNodeKind, {ty}, {ty});
    }
    if (sideEffects || !runs) {
      continue;
    }
    for (FullyConnectedNode *FC : fcs) {
      TypeRef ty = FC->getResult().getType();
      if (!cctx.precisionConfiguration.loadUniqueDummyQParams) {
        TensorQuantizationParams p = chooseQuantizationParams(
            0.0f, realRange(ty).second, contextSchema(cctx),
            ty->getElementType());
        ty = M->uniqueType(ty->getElementType(), FC->getResult().dims(),
                           p.scale, p.offset);
      }
      auto *Q = F->createRELU(R->getName().str() + "_quant", FC->getResult(),
                              ty);
      FC->getResult().typeUnsafeReplaceAllUsesOfWith(Q->getResult(), F, Q);
    }
    changed |= replaceUses(R->getResult(), R->getInput());
  }
  return changed;
}

bool OptimizeConcatQuantization::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *K = llvm::dyn_cast<ConcatNode>(&*it);
    if (!K || K->getNumUsers() != 1) {
      continue;
    }
    auto *Q = llvm::dyn_cast<QuantizeNode>(K->getUsers().begin()->getUser());
    if (!Q || !Q->hasUsers()) {
      continue;
    }
    std::vector<DequantizeNode *> dqs;
    for (NodeValue in : K->getInputs()) {
      auto *D = getAs<DequantizeNode>(in);
      if (!D || D->getNumUsers() != 1) {
        break;
      }
      dqs.push_back(D);
    }
    if (dqs.size() != K->getInputs().size()) {
      continue;
    }
    TypeRef qT = Q->getResult().getType();
    std::vector<TypeRef> pieces;
    for (DequantizeNode *D : dqs) {
      pieces.push_back(M->uniqueTypeWithNewShape(qT, D->getResult().dims()));
    }
    // An input of other parameters or another kind is rescaled to its
    // piece of the result first, where some backend runs that rescale.
    auto rescaled = [&](size_t i) {
      TypeRef xT = dqs[i]->getInput().getType();
      return xT->getElementType() != qT->getElementType() ||
             !(xT->getScale() == qT->getScale()) ||
             xT->getOffset() != qT->getOffset();
    };
    bool runs = someBackendRuns(Kinded::Kind::ConcatNodeKind, pieces, {qT});
    for (size_t i = 0; i < dqs.size() && runs; ++i) {
      runs = !rescaled(i) ||
             someBackendRuns(Kinded::Kind::RescaleQuantizedNodeKind,
                             {dqs[i]->getInput().getType()}, {pieces[i]});
    }
    if (!runs) {
      continue;
    }
    std::vector<NodeValue> values;
    for (size_t i = 0; i < dqs.size(); ++i) {
      NodeValue x = dqs[i]->getInput();
      if (rescaled(i)) {
        x = F->createRescaleQuantized(dqs[i]->getName().str() + "_rescale", x,
                                      pieces[i])
                ->getResult();
      }
      values.push_back(x);
    }
    auto *K2 = F->createConcat(K->getName(), values, K->getDim());
    changed |= replaceUses(Q->getResult(), K2->getResult());
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Quantized activations.
//===----------------------------------------------------------------------===//

bool QuantizeSwish::run(Function *F, const CompilationContext &cctx) {
  if (!cctx.optimizationOptions.enableQuantParamChanges) {
    return false;
  }
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *W = llvm::dyn_cast<SwishNode>(&*it);
    if (!W || W->getNumUsers() != 1) {
      continue;
    }
    auto *Q = llvm::dyn_cast<QuantizeNode>(W->getUsers().begin()->getUser());
    auto *D = getAs<DequantizeNode>(W->getInput());
    if (!Q || !D) {
      continue;
    }
    // A quantized Swish is lowered to a sigmoid table and a Mul of its kind.
    TypeRef qT = Q->getResult().getType();
    if (!someBackendRuns(Kinded::Kind::MulNodeKind, {qT, qT}, {qT})) {
      continue;
    }
    auto *N = F->createSwish(W->getName().str() + "_int", D->getInput(),
                             Q->getResult().getType());
    changed |= replaceUses(Q->getResult(), N->getResult());
  }
  return changed;
}

bool ReplaceZeroScaleFP16QuantNodes::run(Function *F,
                                         const CompilationContext &cctx) {
  if (cctx.precisionConfiguration.loadUniqueDummyQParams) {
    return false;
  }
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  // The float nearest to 1/65504, 65504 being the largest float16.
  const float threshold = 1.5266243e-05f;
  bool changed = false;
  auto replace = [&](NodeValue v) {
    const ElemKind k = v.getElementType();
    if (k != ElemKind::Int8QTy && k != ElemKind::UInt8QTy &&
        k != ElemKind::Int16QTy && k != ElemKind::Int32QTy &&
        k != ElemKind::Int64QTy) {
      return;
    }
    if (v.getType()->getScale() >= threshold) {
      return;
    }
    for (const NodeUse &use : v.getNode()->getUsers()) {
      if (use.getUser()->hasSideEffects()) {
        return;
      }
    }
    bool usedInF = false;
    for (const NodeUse &use : v.getUsers()) {
      usedInF |= use.getUser()->getParent() == F;
    }
    if (!usedInF) {
      return;
    }
    TypeRef ty = M->uniqueType(k, v.dims(), 1.0f, 0);
    auto *S =
        F->createSplat(v.getNode()->getName().str() + ".splatted", ty, 0.0f);
    v.typeUnsafeReplaceAllUsesOfWith(S->getResult(), F);
    changed = true;
  };
  std::vector<Node *> nodes;
  for (Node &N : F->getNodes()) {
    nodes.push_back(&N);
  }
  for (auto it = nodes.rbegin(), e = nodes.rend(); it != e; ++it) {
    if ((*it)->getNumResults() == 1) {
      replace((*it)->getNthResult(0));
    }
  }
  for (Placeholder *PH : F->findPlaceholders()) {
    replace(PH->getOutput());
  }
  for (Constant *C : F->findConstants()) {
    replace(C->getOutput());
  }
  return changed;
}

bool ReplaceQuantizedHardSwishWithLookupTable::run(Function *F,
                                                   const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *H = llvm::dyn_cast<HardSwishNode>(&*it);
    if (!H || !H->hasUsers()) {
      continue;
    }
    // The integer lookup tables map i8 to i8 and i16 to i16; a table of any
    // other kind would have too many entries or no kernel.
    const ElemKind k = H->getInput().getElementType();
    if ((k != ElemKind::Int8QTy && k != ElemKind::Int16QTy) ||
        H->getResult().getElementType() != k) {
      continue;
    }
    auto hardSwish = [](float x) {
      float c = x + 3.0f;
      c = c < 0.0f ? 0.0f : (c > 6.0f ? 6.0f : c);
      return x * c / 6.0f;
    };
    auto *L = F->createIntLookupTable(H->getName(), H->getInput(), hardSwish,
                                      H->getResult().getType());
    changed |= replaceUses(H->getResult(), L->getResult());
  }
  return changed;
}

} // namespace tarq
