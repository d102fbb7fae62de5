// Placement of allocations and deallocations next to their uses, removal
// of what nothing needs, and dead-store elimination.

#include "tarq/IR/IR.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"
#include "tarq/Optimizer/IROptimizer/ValueUses.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SetVector.h"

#include <vector>

namespace tarq {

// Moves each deallocation up to just behind the last instruction that uses its buffer, which
// shortens the buffer's lifetime. The first walk only records, so no instruction is relinked while
// the list is being traversed.
bool hoistDealloc(IRFunction &F) {
  bool changed = false;
  llvm::DenseMap<const AllocActivationInst *, Instruction *> lastUser;
  std::vector<DeallocActivationInst *> deallocs;
  for (Instruction &I : F.getInstrs()) {
    if (auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      deallocs.push_back(D);
      changed = true;
      continue;
    }
    if (auto *A = llvm::dyn_cast<AllocActivationInst>(&I)) {
      // An allocation counts as its own last user until another instruction uses it, so the
      // deallocation of an unused buffer lands right behind the allocation.
      lastUser[A] = A;
      continue;
    }
    for (const Operand &op : I.getOperands()) {
      if (AllocActivationInst *A = getAllocationOrigin(op.first)) {
        lastUser[A] = &I;
      }
    }
  }
  for (DeallocActivationInst *D : deallocs) {
    AllocActivationInst *A = getAllocationOrigin(D->getSrc());
    auto it = lastUser.find(A);
    if (it == lastUser.end()) {
      continue;
    }
    // For alloc A, write A, X, dealloc A, the last user is the write, so the deallocation moves in
    // front of X. If it already follows the last user, nothing is moved.
    auto after = std::next(IRFunction::InstrIterator(it->second));
    if (after != IRFunction::InstrIterator(D)) {
      F.moveInstruction(after, D);
      changed = true;
    }
  }
  return changed;
}

// Moves each allocation down to just before the first instruction that refers to it, by unlinking
// them all and then putting each back on demand.
bool sinkAllocas(IRFunction &F) {
  bool changed = false;
  llvm::DenseSet<AllocActivationInst *> pending;
  auto &instrs = F.getInstrs();
  for (auto it = instrs.begin(); it != instrs.end();) {
    auto *A = llvm::dyn_cast<AllocActivationInst>(&*it);
    if (!A) {
      ++it;
      continue;
    }
    // This only unlinks the allocation; the object stays alive for reinsertion. The returned
    // iterator replaces the one that the removal invalidates.
    it = F.removeInstruction(A);
    pending.insert(A);
    changed = true;
  }
  for (auto it = instrs.begin(); it != instrs.end() && !pending.empty(); ++it) {
    for (const Operand &op : it->getOperands()) {
      auto *A = llvm::dyn_cast<AllocActivationInst>(getOrigin(op.first));
      // Erasing from pending succeeds once per allocation, so an instruction that names the same
      // buffer twice, or a later user, does not insert it again.
      if (A && pending.erase(A)) {
        F.insertInstruction(it, A);
      }
    }
  }
  // What no instruction refers to is no longer part of the function.
  for (AllocActivationInst *A : pending) {
    if (!A->hasUsers()) {
      Instruction::destroyInstruction(A);
    }
  }
  return changed;
}

bool deleteDeadAllocs(IRFunction &F) {
  bool changed = false;
  std::vector<Instruction *> backwards;
  for (Instruction &I : F.getInstrs()) {
    backwards.push_back(&I);
  }
  std::reverse(backwards.begin(), backwards.end());
  std::vector<Instruction *> survivors;
  // A view of a view comes later than its source, so both go in one walk.
  for (Instruction *I : backwards) {
    if (llvm::isa<TensorViewInst>(I) && !I->hasUsers()) {
      F.eraseInstruction(I);
      changed = true;
    } else {
      survivors.push_back(I);
    }
  }
  // Survivors are still in reverse order, so a deallocation is visited before its allocation.
  // Erasing it drops the last use, and the allocation can then go in the same walk.
  for (Instruction *I : survivors) {
    if (auto *D = llvm::dyn_cast<DeallocActivationInst>(I)) {
      const Value *A = getOrigin(D->getSrc());
      // The deallocation is itself a user, so a count of one means that nothing else refers to the
      // buffer.
      if (A->getNumUsers() <= 1) {
        F.eraseInstruction(D);
        changed = true;
      }
    } else if (llvm::isa<AllocActivationInst>(I) && !I->hasUsers()) {
      F.eraseInstruction(I);
      changed = true;
    }
  }
  return changed;
}

bool makeWeightsConst(IRFunction &F) {
  bool changed = false;
  for (WeightVar *W : F.getWeights()) {
    if (W->getMutability() != WeightVar::MutabilityKind::Constant) {
      continue;
    }
    bool onlyRead = true;
    for (const Use &U : ValueUses(W)) {
      if (U.getOperand().second != OperandKind::In) {
        onlyRead = false;
        break;
      }
    }
    if (onlyRead) {
      W->setMutability(WeightVar::MutabilityKind::Constant);
      changed = true;
    }
  }
  return changed;
}

// Walks backwards and drops instructions whose every written location is overwritten or abandoned
// before being read. A null entry in pendingReader means that no later instruction needs the
// current contents.
bool eliminateDeadStores(IRFunction &F) {
  auto &instrs = F.getInstrs();
  if (instrs.empty()) {
    return true;
  }
  // The instruction that reads each location after the current point.
  llvm::DenseMap<const Value *, const Instruction *> pendingReader;
  // Weights are read after the function ends.
  for (const WeightVar *W : F.getWeights()) {
    // The last instruction merely serves as a non-null marker here, and taking it relies on the
    // early return for an empty list.
    pendingReader[W] = &instrs.back();
  }
  std::vector<Instruction *> dead;
  for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) {
    Instruction *I = &*it;
    if (llvm::isa<AllocActivationInst>(I) || llvm::isa<TensorViewInst>(I) ||
        llvm::isa<DeallocActivationInst>(I)) {
      continue;
    }
    unsigned writes = 0;
    unsigned deadWrites = 0;
    for (const Operand &op : I->getOperands()) {
      const Value *loc = getOrigin(op.first);
      const Instruction *&reader = pendingReader[loc];
      if (op.second == OperandKind::In) {
        continue;
      }
      ++writes;
      deadWrites += reader == nullptr;
      // Only a write that covers the whole location ends the need for earlier contents. Writing 4
      // elements of a 10-element buffer through a view keeps the reader, since earlier stores may
      // supply the other 6.
      if (op.first->getType()->size() >= loc->getType()->size()) {
        reader = nullptr;
      }
    }
    // What acts beyond its operands stays whether or not its results are
    // read.
    if (writes > 0 && writes == deadWrites && !I->hasSideEffects()) {
      dead.push_back(I);
      // Skipping the reads below leaves a dead instruction's inputs unmarked, so stores that fed
      // only it are found dead in this same walk.
      continue;
    }
    for (const Operand &op : I->getOperands()) {
      // Reads are recorded after writes have cleared their entries, so an InOut operand still
      // keeps the earlier store to its buffer alive.
      if (op.second != OperandKind::Out) {
        pendingReader[getOrigin(op.first)] = I;
      }
    }
  }
  // Erasing waits until the walk is over, so the reverse iterator stays valid.
  for (Instruction *I : dead) {
    F.eraseInstruction(I);
  }
  return true;
}

// Null means either no writer or more than one, so callers cannot tell the two apart. InOut
// operands count as writes, and deallocations are ignored.
Instruction *getSingleWriter(const Value *V) {
  Instruction *writer = nullptr;
  for (const Use &U : ValueUses(V)) {
    if (llvm::isa<DeallocActivationInst>(U.getUser()) ||
        U.getOperand().second == OperandKind::In) {
      continue;
    }
    if (writer) {
      return nullptr;
    }
    writer = U.getUser();
  }
  return writer;
}

} // namespace tarq
