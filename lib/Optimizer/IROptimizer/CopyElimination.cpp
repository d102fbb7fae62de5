// Passes that remove copies of data: producers that write straight into
// the slice an insertion puts their result in, readers of an extracted
// slice that read it in place, and a few cheaper forms of instruction
// patterns.

#include "tarq/Base/Tensor.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"
#include "tarq/Optimizer/IROptimizer/ValueUses.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallPtrSet.h"

#include <vector>

namespace tarq {

namespace {

/// Points every use of \p from but deallocations (and \p except) at \p to.
void replaceUsesWith(Value *from, Value *to, const Instruction *except) {
  std::vector<Use> uses(from->getUsers().begin(), from->getUsers().end());
  for (const Use &U : uses) {
    Instruction *user = U.getUser();
    if (user == except || llvm::isa<DeallocActivationInst>(user)) {
      continue;
    }
    user->setOperand(U.getOperandIdx(), to);
  }
}

/// Links \p I right before \p where.
void moveBefore(IRFunction &F, Instruction *I, Instruction *where) {
  F.moveInstruction(IRFunction::InstrIterator(where), I);
}

/// Puts \p replacement where \p old stands, with \p old's predicate, and
/// erases \p old.
Instruction *replaceInstruction(IRFunction &F, Instruction *old,
                                Instruction *replacement) {
  if (old->hasPredicate()) {
    replacement->setPredicate(old->getPredicate());
  }
  F.insertInstruction(IRFunction::InstrIterator(old), replacement);
  F.eraseInstruction(old);
  return replacement;
}

std::vector<unsigned> zeroOffsets(const Value *V) {
  return std::vector<unsigned>(V->getType()->getNumDims(), 0);
}

/// The byte position of \p V within its origin.
uint64_t byteOffset(const Value *V) {
  const auto *view = llvm::dyn_cast<TensorViewInst>(V);
  return view ? calculateTensorViewOffset(view) : 0;
}

bool writtenOnlyBySplat(const Value *V) {
  Instruction *writer = getSingleWriter(V);
  return writer && llvm::isa<SplatInst>(writer);
}

/// Whether \p I computes the same when it runs right before \p where, a
/// later instruction: nothing in between writes what \p I reads, or reads
/// or writes what \p I writes.
bool canMoveDownTo(Instruction *I, Instruction *where) {
  llvm::SmallPtrSet<const Value *, 4> read, written;
  for (const Operand &op : I->getOperands()) {
    (op.second == OperandKind::Out ? written : read).insert(getOrigin(op.first));
    if (op.second == OperandKind::InOut) {
      written.insert(getOrigin(op.first));
    }
  }
  for (auto it = std::next(IRFunction::InstrIterator(I));
       &*it != where; ++it) {
    if (llvm::isa<DeallocActivationInst>(&*it)) {
      continue;
    }
    for (const Operand &op : it->getOperands()) {
      const Value *loc = getOrigin(op.first);
      if (written.count(loc) ||
          (op.second != OperandKind::In && read.count(loc))) {
        return false;
      }
    }
  }
  return true;
}

/// Whether V holds a splat that a Max gives the same result with on either
/// side: any but a float zero, since of equal operands Max gives the second
/// (Max(0, -0) is -0, Max(-0, 0) is 0).
bool writtenOnlyByCommutingSplat(const Value *V) {
  auto *splat = llvm::dyn_cast_or_null<SplatInst>(getSingleWriter(V));
  return splat && (!isFPType(V->getElementType()) || splat->getValue() != 0.0f);
}

} // namespace

bool optimizeInserts(IRFunction &F) {
  bool changed = false;
  IRBuilder B(&F);
  std::vector<Instruction *> erased;
  for (Instruction &I : F.getInstrs()) {
    auto *insert = llvm::dyn_cast<InsertTensorInst>(&I);
    if (!insert || insert->getCount() > 1 ||
        !isSliceContiguous(insert->getSrc()->dims(),
                           insert->getDest()->dims())) {
      continue;
    }
    // The small tensor lives only to be written once and inserted.
    auto *src = llvm::dyn_cast<AllocActivationInst>(insert->getSrc());
    if (!src || src->getNumUsers() != 3) {
      continue;
    }
    Instruction *writer = nullptr;
    for (const Use &U : ValueUses(src)) {
      Instruction *user = U.getUser();
      if (user != insert && !llvm::isa<DeallocActivationInst>(user)) {
        writer = user;
        break;
      }
    }
    if (!writer || !canMoveDownTo(writer, insert)) {
      continue;
    }
    auto *view = B.createTensorViewInst(insert->getName().str() + ".tv.dest",
                                        insert->getDest(), src->getType(),
                                        insert->getOffsets().vec());
    replaceUsesWith(src, view, view);
    moveBefore(F, view, insert);
    moveBefore(F, writer, insert);
    erased.push_back(insert);
    changed = true;
  }
  for (Instruction *I : erased) {
    F.eraseInstruction(I);
  }
  return changed;
}

bool optimizeExtracts(IRFunction &F) {
  bool changed = false;
  IRBuilder B(&F);
  llvm::SetVector<Instruction *> erased;
  llvm::DenseMap<const Instruction *, size_t> position;
  for (Instruction &I : F.getInstrs()) {
    position[&I] = position.size();
  }
  for (Instruction &I : F.getInstrs()) {
    auto *extract = llvm::dyn_cast<ExtractTensorInst>(&I);
    if (!extract || !isSliceContiguous(extract->getDest()->dims(),
                                       extract->getSrc()->dims())) {
      continue;
    }
    // Reading in place needs a source that keeps its value from the
    // extraction on (at most one writer, before it), and a slice that
    // nothing but the extraction writes, since writes to the slice would
    // then land in the source.
    unsigned writers = 0;
    bool writtenLater = false;
    for (const Use &U : ValueUses(getOrigin(extract->getSrc()))) {
      Instruction *user = U.getUser();
      if (!llvm::isa<DeallocActivationInst>(user) &&
          U.getOperand().second != OperandKind::In && !erased.count(user)) {
        ++writers;
        writtenLater |= position.lookup(user) > position.lookup(extract);
      }
    }
    auto *dest = llvm::dyn_cast<AllocActivationInst>(extract->getDest());
    if (writers >= 2 || writtenLater || !dest ||
        getSingleWriter(dest) != extract) {
      continue;
    }
    auto *view = B.createTensorViewInst(extract->getName().str() + ".tv.dest",
                                        extract->getSrc(), dest->getType(),
                                        extract->getOffsets().vec());
    replaceUsesWith(dest, view, view);
    moveBefore(F, view, extract);
    erased.insert(extract);
    changed = true;
  }
  for (Instruction *I : erased) {
    F.eraseInstruction(I);
  }
  return changed;
}

bool performPeepholeOptimizations(IRFunction &F) {
  bool changed = false;
  IRBuilder B(&F);
  auto &instrs = F.getInstrs();
  for (auto it = instrs.begin(); it != instrs.end();) {
    Instruction *I = &*it;
    Instruction *replacement = nullptr;

    if (auto *pool = llvm::dyn_cast<MaxPoolWithArgmaxInst>(I)) {
      // An argmax that only its deallocation uses need not be computed.
      auto *argmax = llvm::dyn_cast<AllocActivationInst>(pool->getArgmax());
      if (argmax && argmax->getNumUsers() == 2) {
        replacement = replaceInstruction(
            F, pool,
            new MaxPoolInst(pool->getName(), pool->getDest(), pool->getSrc(),
                            pool->getKernels().vec(), pool->getStrides().vec(),
                            pool->getPads().vec(), pool->getLayout()));
      }
    } else if (auto *transpose = llvm::dyn_cast<TransposeInst>(I)) {
      // A splat holds one value everywhere: its transpose is a copy.
      Value *src = transpose->getSrc();
      if (writtenOnlyBySplat(src)) {
        Value *dest = transpose->getDest();
        if (!src->getType()->isEqual(*dest->getType())) {
          auto *view = B.createTensorViewInst(
              transpose->getName(), src, dest->getType(), zeroOffsets(src));
          moveBefore(F, view, transpose);
          src = view;
        }
        replacement = replaceInstruction(
            F, transpose, new CopyInst(transpose->getName(), dest, src));
      }
    } else if (auto *max = llvm::dyn_cast<ElementMaxInst>(I)) {
      // The splat goes to the right.
      if (writtenOnlyByCommutingSplat(max->getLHS()) &&
          !writtenOnlyBySplat(max->getRHS())) {
        replacement = replaceInstruction(
            F, max,
            new ElementMaxInst(max->getName(), max->getDest(), max->getRHS(),
                               max->getLHS()));
      }
    } else if (auto *view = llvm::dyn_cast<TensorViewInst>(I)) {
      // A view of the whole buffer is the buffer.
      if (view->getType()->isEqual(*view->getSrc()->getType())) {
        replaceUsesWith(view, view->getSrc(), nullptr);
        changed = true;
      }
    } else if (auto *copy = llvm::dyn_cast<CopyInst>(I)) {
      const Value *src = copy->getSrc();
      const Value *dest = copy->getDest();
      if (getOrigin(src) == getOrigin(dest) &&
          src->getType()->size() == dest->getType()->size() &&
          byteOffset(src) == byteOffset(dest)) {
        ++it;
        F.eraseInstruction(copy);
        changed = true;
        continue;
      }
    }

    if (replacement) {
      changed = true;
      it = IRFunction::InstrIterator(replacement);
      continue;
    }
    ++it;
  }
  return changed;
}

} // namespace tarq
