// Buffer sharing: an instruction writes its result into the buffer of an
// input that dies with it (or reads the input from its result's buffer)
// when its kind allows and the two live ranges do not collide.
//
// Instruction k is numbered 4k; it reads at its number and writes at its
// number plus 2, so a buffer read by an instruction and written by it fall
// into different slots.

#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <vector>

namespace tarq {

namespace {

/// The live range of one value of a buffer: slots [begin, end).
struct Interval {
  uint64_t begin;
  uint64_t end;
  /// The buffer keeps one value throughout (no partial or in-place write).
  bool sameValue;

  bool overlaps(const Interval &o) const {
    return std::max(begin, o.begin) < std::min(end, o.end);
  }
  bool contains(uint64_t slot) const { return begin <= slot && slot < end; }
  bool encloses(const Interval &o) const {
    return begin <= o.begin && end >= o.end;
  }
  bool operator==(const Interval &o) const {
    return begin == o.begin && end == o.end && sameValue == o.sameValue;
  }
};

using Intervals = llvm::SmallVector<Interval, 4>;

bool isLocation(const Value *V) {
  return llvm::isa<AllocActivationInst>(V) || llvm::isa<WeightVar>(V);
}

/// Whether \p I may write its operand \p dest over its operand \p src in
/// one buffer: of one type, or of one layout and element kind with another
/// scale and offset where \p I computes each element from the same element
/// of its inputs alone, so that it reads every element of \p src before it
/// writes the element over it. The buffer then holds \p dest's values
/// through a view of \p dest's type, which every later reader gets in
/// place of \p dest.
bool canShareOperands(const Instruction *I, const Value *dest,
                      const Value *src) {
  const Type &d = *dest->getType();
  const Type &s = *src->getType();
  if (d.isEqual(s)) {
    return true;
  }
  // The positions of the non-zero elements depend on every element.
  const bool elementWise = I->isDataParallel() && !llvm::isa<NonZeroInst>(I);
  return elementWise && d.isQuantizedType() && !d.isFusedQuantizedType() &&
         d.getElementType() == s.getElementType() && d.dims() == s.dims() &&
         d.strides() == s.strides();
}

/// The views from the origin of \p V out to \p V, nearest the origin first.
llvm::SmallVector<TensorViewInst *, 4> viewsOf(Value *V) {
  llvm::SmallVector<TensorViewInst *, 4> views;
  while (auto *view = llvm::dyn_cast<TensorViewInst>(V)) {
    views.push_back(view);
    V = view->getSrc();
  }
  std::reverse(views.begin(), views.end());
  return views;
}

/// A value that can stand where \p val stands and that addresses in
/// \p replacement the elements that \p val addresses in its own origin,
/// the two having as many elements. The base is \p replacement when it has
/// the origin's type, else its origin when \p replacement is all of that
/// origin and the origin has the type, else a zero-offset view of
/// \p replacement with the origin's type; on it the views between \p val
/// and its origin are made again. Views are placed right before \p I (the
/// view sinking at the end puts every view before its first user). The
/// second member is the first view made, or null.
std::pair<Value *, Instruction *>
getCompatibleValueForReplacement(IRBuilder &B, Instruction *I, Value *val,
                                 Value *replacement) {
  Value *origin = getOrigin(val);
  Value *base = replacement;
  Instruction *firstMade = nullptr;
  auto place = [&](TypeRef ty, std::vector<unsigned> offsets,
                   llvm::StringRef name) {
    auto *view = B.createTensorViewInst(name, base, ty, std::move(offsets));
    B.getIRFunction()->moveInstruction(IRFunction::InstrIterator(I), view);
    firstMade = firstMade ? firstMade : view;
    base = view;
  };
  if (!replacement->getType()->isEqual(*origin->getType())) {
    Value *replacementOrigin = getOrigin(replacement);
    const bool whole = getOriginOffset(replacement) == 0 &&
                       replacement->getType()->size() ==
                           replacementOrigin->getType()->size();
    if (whole && replacementOrigin->getType()->isEqual(*origin->getType())) {
      base = replacementOrigin;
    } else {
      place(origin->getType(),
            std::vector<unsigned>(replacement->getType()->getNumDims(), 0),
            replacement->getName());
    }
  }
  for (TensorViewInst *view : viewsOf(val)) {
    place(view->getType(), view->getOffsets().vec(), view->getName());
  }
  return {base, firstMade};
}

class BufferSharingOptimizer {
public:
  explicit BufferSharingOptimizer(IRFunction &F) : F_(F), B_(&F) {
    for (Instruction &I : F.getInstrs()) {
      number_[&I] = 4 * instrs_.size();
      instrs_.push_back(&I);
    }
  }

  /// Step 1: the live intervals of every allocation and weight.
  void computeIntervals() {
    for (Instruction *I : instrs_) {
      if (llvm::isa<TensorViewInst>(I) || llvm::isa<DeallocActivationInst>(I)) {
        continue;
      }
      const uint64_t n = number_[I];
      llvm::SmallVector<Operand, 6> ops(I->getOperands().begin(),
                                        I->getOperands().end());
      // The uses of one location in the order read, update, write, whatever
      // views they go through: a read through a view and a write of the
      // whole buffer by the same instruction must not open the new value's
      // range before the read ends the old one.
      std::stable_sort(ops.begin(), ops.end(),
                       [](const Operand &a, const Operand &b) {
                         const Value *aLoc = getOrigin(a.first);
                         const Value *bLoc = getOrigin(b.first);
                         if (aLoc != bLoc) {
                           return aLoc < bLoc;
                         }
                         return unsigned(a.second) < unsigned(b.second);
                       });
      for (const Operand &op : ops) {
        Value *loc = getOrigin(op.first);
        if (!isLocation(loc)) {
          continue;
        }
        const bool partial =
            op.second == OperandKind::Out &&
            op.first->getType()->size() < loc->getType()->size();
        const bool fullWrite = op.second == OperandKind::Out && !partial;
        const uint64_t slot = fullWrite ? n + 2 : n;
        Intervals &ivs = intervals_[loc];
        if (ivs.empty()) {
          ivs.push_back({slot, slot + 1, true});
          continue;
        }
        if (op.second != OperandKind::Out) {
          ivs.back().end = slot + 1;
        }
        if (op.second == OperandKind::InOut || partial) {
          ivs.back().sameValue = false;
        }
        if (fullWrite) {
          ivs.push_back({slot, slot + 1, true});
        }
      }
    }
    // Weights are live after the function.
    for (WeightVar *W : F_.getWeights()) {
      auto it = intervals_.find(W);
      if (it != intervals_.end() && !it->second.empty()) {
        it->second.back().end = 4 * instrs_.size();
      }
    }
  }

  /// Step 2: at most one sharing per instruction, from the last to the
  /// first. True when anything was shared.
  bool share() {
    bool changed = false;
    for (auto it = instrs_.rbegin(); it != instrs_.rend(); ++it) {
      changed |= shareAt(*it);
    }
    return changed;
  }

private:
  /// The index of the first interval of \p loc that contains \p slot, or -1.
  int findInterval(const Value *loc, uint64_t slot) {
    Intervals &ivs = intervals_[loc];
    for (size_t i = 0; i < ivs.size(); ++i) {
      if (ivs[i].contains(slot)) {
        return int(i);
      }
    }
    return -1;
  }

  /// Whether an interval of \p loc other than its interval \p skip (-1 for
  /// none) overlaps \p iv.
  bool overlapsAny(const Value *loc, const Interval &iv, int skip = -1) {
    const Intervals &ivs = intervals_[loc];
    for (size_t i = 0; i < ivs.size(); ++i) {
      if (int(i) != skip && ivs[i].overlaps(iv)) {
        return true;
      }
    }
    return false;
  }

  bool shareAt(Instruction *I) {
    const uint64_t n = number_[I];
    const unsigned numOps = I->getNumOperands();
    for (unsigned first = 0; first < numOps; ++first) {
      for (unsigned second = first + 1; second < numOps; ++second) {
        Value *destVal = I->getOperand(first).first;
        Value *srcVal = I->getOperand(second).first;
        Value *dest = getAllocationOrigin(destVal);
        dest = dest ? dest : destVal;
        Value *src = getAllocationOrigin(srcVal);
        src = src ? src : srcVal;
        if (!canShareOperands(I, destVal, srcVal)) {
          continue;
        }
        const bool inPlace = Instruction::isInplaceOp(I, first, second);
        if (dest == src) {
          if (inPlace) {
            return false;
          }
          continue;
        }
        if (!inPlace || dest->getType()->size() != src->getType()->size()) {
          continue;
        }
        if (tryShare(I, n, src, dest)) {
          return true;
        }
      }
    }
    return false;
  }

  bool tryShare(Instruction *I, uint64_t n, Value *src, Value *dest) {
    Value *srcOrigin = getOrigin(src);
    Value *destOrigin = getOrigin(dest);
    const int srcIdx = findInterval(srcOrigin, n);
    const int destIdx = findInterval(destOrigin, n + 2);
    if (srcIdx < 0 || destIdx < 0) {
      return false;
    }
    const bool srcIsWeight = llvm::isa<WeightVar>(srcOrigin);
    const bool destIsWeight = llvm::isa<WeightVar>(destOrigin);
    if (srcIsWeight && destIsWeight) {
      return false;
    }
    Intervals &srcIvs = intervals_[srcOrigin];
    Intervals &destIvs = intervals_[destOrigin];
    const Interval srcIv = srcIvs[srcIdx];
    const Interval destIv = destIvs[destIdx];
    // A weight keeps its last value for whoever reads it after the run.
    const bool destLast = destIsWeight && destIdx + 1 == int(destIvs.size());
    const bool srcLast = srcIsWeight && srcIdx + 1 == int(srcIvs.size());
    // A copy between two buffers that keep one value each may share them
    // even while the source is read again: the source's own range may then
    // overlap the copy's, but no other value of the source's buffer, such
    // as one that an in-place writer merged in, may live in it.
    const bool sameValueCopy =
        llvm::isa<CopyInst>(I) && srcIv.sameValue && destIv.sameValue;
    const bool srcOverlap =
        overlapsAny(srcOrigin, destIv, sameValueCopy ? srcIdx : -1);
    const bool destOverlap = overlapsAny(destOrigin, srcIv);
    // The buffer given up is replaced whole, element for element, by the
    // kept value (which may be a view of part of a weight).
    const bool canKeepSrc = !destLast && !srcOverlap &&
                            destOrigin->getType()->size() ==
                                src->getType()->size();
    const bool canKeepDest = !srcLast && !destOverlap &&
                             srcOrigin->getType()->size() ==
                                 dest->getType()->size();
    if (!canKeepSrc && !canKeepDest) {
      return false;
    }
    bool keepSrc = canKeepSrc;
    if (canKeepSrc && canKeepDest) {
      if (srcIsWeight) {
        keepSrc = true;
      } else if (destIsWeight) {
        keepSrc = false;
      } else {
        keepSrc = !(srcIvs.size() == 1 && destIvs.size() != 1);
      }
    }
    currentSameValueCopy_ = sameValueCopy;
    if (keepSrc) {
      reuseBufferInsideInterval(destOrigin, src, destIv, srcOrigin, srcIdx,
                                destOrigin, /*insertFixupCopy=*/false);
    } else {
      reuseBufferInsideInterval(srcOrigin, dest, srcIv, destOrigin, destIdx,
                                srcOrigin, /*insertFixupCopy=*/srcIsWeight);
    }
    return true;
  }

  /// Replaces \p oldBuffer by \p newBuffer in the operands that \p oldIv
  /// covers, and hands the range over from \p oldLoc's intervals to
  /// \p newLoc's, whose interval \p newIdx the instruction shares.
  void reuseBufferInsideInterval(Value *oldBuffer, Value *newBuffer,
                                 Interval oldIv, Value *newLoc, int newIdx,
                                 Value *oldLoc, bool insertFixupCopy) {
    Value *oldOrigin = getOrigin(oldBuffer);
    Instruction *firstTouch = nullptr;
    bool overwrittenFirst = false;
    auto &list = F_.getInstrs();
    for (auto it = IRFunction::InstrIterator(instrs_[oldIv.begin / 4]);
         it != list.end(); ++it) {
      Instruction *J = &*it;
      auto numIt = number_.find(J);
      // A view is left as it is: its users outside the range still read
      // the old buffer through it, and those inside get views of their own.
      if (numIt == number_.end() || llvm::isa<DeallocActivationInst>(J) ||
          llvm::isa<TensorViewInst>(J)) {
        continue;
      }
      const uint64_t m = numIt->second;
      // How J touches the old value: J's reads come before its writes, and
      // a write of part of the buffer keeps the rest of the old value.
      bool reads = false;
      bool overwrites = false;
      Instruction *firstViewHere = nullptr;
      for (unsigned idx = 0, e = J->getNumOperands(); idx < e; ++idx) {
        auto [value, kind] = J->getOperand(idx);
        if (getOrigin(value) != oldOrigin) {
          continue;
        }
        const uint64_t slot = kind == OperandKind::In ? m : m + 2;
        if (!oldIv.contains(slot)) {
          continue;
        }
        auto [replacement, firstView] =
            getCompatibleValueForReplacement(B_, J, value, newBuffer);
        J->setOperand(idx, replacement);
        firstViewHere = firstViewHere ? firstViewHere : firstView;
        const bool whole =
            value->getType()->size() == oldOrigin->getType()->size();
        reads |= kind != OperandKind::Out || !whole;
        overwrites |= kind == OperandKind::Out && whole;
      }
      if (!firstTouch && !overwrittenFirst) {
        if (reads) {
          firstTouch = firstViewHere ? firstViewHere : J;
        } else if (overwrites) {
          overwrittenFirst = true;
        }
      }
      if (m > oldIv.end) {
        break;
      }
    }

    // The old buffer was a weight whose value is read in the range: the
    // new buffer starts as a copy of it.
    if (insertFixupCopy && firstTouch && !overwrittenFirst) {
      Value *from =
          getCompatibleValueForReplacement(B_, firstTouch, newBuffer, oldBuffer)
              .first;
      auto *copy = B_.createCopyInst(firstTouch->getName().str() + ".fixup",
                                     newBuffer, from);
      F_.moveInstruction(IRFunction::InstrIterator(firstTouch), copy);
    }

    Intervals &newIvs = intervals_[newLoc];
    if (currentSameValueCopy_) {
      Interval &kept = newIvs[newIdx];
      kept.begin = std::min(kept.begin, oldIv.begin);
      kept.end = std::max(kept.end, oldIv.end);
    }
    Intervals &oldIvs = intervals_[oldLoc];
    auto found = std::find(oldIvs.begin(), oldIvs.end(), oldIv);
    const bool enclosed =
        std::any_of(newIvs.begin(), newIvs.end(),
                    [&](const Interval &iv) { return iv.encloses(oldIv); });
    if (!enclosed) {
      newIvs.push_back(oldIv);
    }
    if (found != oldIvs.end()) {
      oldIvs.erase(found);
    }
  }

  IRFunction &F_;
  IRBuilder B_;
  std::vector<Instruction *> instrs_;
  llvm::DenseMap<const Instruction *, uint64_t> number_;
  llvm::DenseMap<const Value *, Intervals> intervals_;
  bool currentSameValueCopy_{false};
};

/// Unlinks every used view and links each again right before its first
/// user; the views that a view views go right before it, so a user of a
/// view and of its source alike finds both in place.
bool sinkTensorViews(IRFunction &F) {
  bool changed = false;
  auto &instrs = F.getInstrs();
  llvm::DenseSet<TensorViewInst *> pending;
  for (auto it = instrs.begin(); it != instrs.end();) {
    auto *view = llvm::dyn_cast<TensorViewInst>(&*it);
    if (!view || !view->hasUsers()) {
      ++it;
      continue;
    }
    it = F.removeInstruction(view);
    pending.insert(view);
    changed = true;
  }
  for (auto it = instrs.begin(); it != instrs.end() && !pending.empty();
       ++it) {
    for (const Operand &op : it->getOperands()) {
      auto where = it;
      for (auto *view = llvm::dyn_cast<TensorViewInst>(op.first);
           view && pending.erase(view);
           view = llvm::dyn_cast<TensorViewInst>(view->getSrc())) {
        where = F.insertInstruction(where, view);
      }
    }
  }
  return changed;
}

} // namespace

bool shareBuffers(IRFunction &F) {
  bool changed;
  {
    BufferSharingOptimizer optimizer(F);
    optimizer.computeIntervals();
    changed = optimizer.share();
    changed |= hoistDealloc(F);
    changed |= sinkAllocas(F);
    changed |= sinkTensorViews(F);
  }
  return changed;
}

} // namespace tarq
