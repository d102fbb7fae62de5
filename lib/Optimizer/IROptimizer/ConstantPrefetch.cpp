// Constant prefetch, for targets whose constant weights live in memory the
// operators cannot read: every read of a constant goes through a scratch
// buffer that an asynchronous transfer fills, and each transfer starts as
// early as the limits on scratch memory and on transfers under way allow.

#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace tarq {

llvm::cl::opt<bool> constPrefetchOpt(
    "const-prefetch",
    llvm::cl::desc(
        "Allocate constants externally to minimize the required memory. The "
        "constants will be transferred for each operation from the constant "
        "memory area into the activation (scratch) memory   area. The weight "
        "are assummed allocated in a memory which is  different than the one "
        "used for the implementation of the operators (external)."),
    llvm::cl::init(false), llvm::cl::Hidden);

llvm::cl::opt<unsigned> constPrefetchMaxAdvOpt(
    "const-prefetch-max-adv",
    llvm::cl::desc("The maximum advance (expressed in number of IR "
                   "instructions) used for prefetching constant operators."),
    llvm::cl::init(20), llvm::cl::Hidden);

llvm::cl::opt<unsigned> constPrefetchMaxMemOpt(
    "const-prefetch-max-mem",
    llvm::cl::desc(
        "The maximum memory size (bytes) allowed for activations (scratch) "
        "used to optimize the constant prefetching scheduling. The final "
        "memory usage might be larger than the given amount if the initial "
        "graph (without optimizing the schedule) does not allow a smaller "
        "memory."),
    llvm::cl::init(0), llvm::cl::Hidden);

llvm::cl::opt<unsigned> constPrefetchMaxNumOpt(
    "const-prefetch-max-num",
    llvm::cl::desc("The maximum number (inclusive) of simultaneous prefetch "
                   "operations used for constant data transfers."),
    llvm::cl::init(32), llvm::cl::Hidden);

namespace {

bool isMemoryBookkeeping(const Instruction *I) {
  return llvm::isa<AllocActivationInst>(I) ||
         llvm::isa<DeallocActivationInst>(I) ||
         llvm::isa<MemTransferInitInst>(I) || llvm::isa<MemTransferSyncInst>(I);
}

/// The constant weight \p V reads, itself or through views; null for any
/// other value.
const WeightVar *constantBehind(const Value *V) {
  const auto *W = llvm::dyn_cast<WeightVar>(getOrigin(V));
  return W && W->getMutability() == WeightVar::MutabilityKind::Constant
             ? W
             : nullptr;
}

/// The activation peak of the program as it stands and the most transfers
/// under way at once.
std::pair<uint64_t, int64_t> measure(const IRFunction &F) {
  MemoryAllocator activations("Activations", 0, 64);
  int64_t open = 0;
  int64_t maxOpen = 0;
  for (const Instruction &I : F.getInstrs()) {
    if (const auto *A = llvm::dyn_cast<AllocActivationInst>(&I)) {
      activations.allocate(A->getType()->getSizeInBytes(), A);
    } else if (const auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      activations.deallocate(D->getAlloc());
    } else if (llvm::isa<MemTransferInitInst>(&I)) {
      maxOpen = std::max(maxOpen, ++open);
    } else if (llvm::isa<MemTransferSyncInst>(&I)) {
      --open;
    }
  }
  return {activations.getMaxMemoryUsage(), maxOpen};
}

/// Reads of constants through their own buffers, each filled by a
/// transfer and waited for right before the reader.
void insertPrefetches(IRFunction &F, IRBuilder &B) {
  unsigned id = 0;
  std::vector<Instruction *> instrs;
  for (Instruction &I : F.getInstrs()) {
    instrs.push_back(&I);
  }
  for (Instruction *I : instrs) {
    // A view only names a part of the constant; its readers fetch that part.
    if (isMemoryBookkeeping(I) || llvm::isa<TensorViewInst>(I)) {
      continue;
    }
    for (unsigned idx = 0, e = I->getNumOperands(); idx < e; ++idx) {
      auto [value, kind] = I->getOperand(idx);
      if (kind != OperandKind::In || !constantBehind(value)) {
        continue;
      }
      // A read through a view moves only the part it views.
      auto *A = B.createAllocActivationInst("prefetch.alloc", value->getType());
      auto *init = B.createMemTransferInitInst("prefetch.init", A, value, id);
      auto *sync = B.createMemTransferSyncInst("prefetch.sync", A, id);
      B.createDeallocActivationInst("prefetch.dealloc", A);
      ++id;
      F.moveInstruction(IRFunction::InstrIterator(I), A);
      F.moveInstruction(IRFunction::InstrIterator(I), init);
      F.moveInstruction(IRFunction::InstrIterator(I), sync);
      I->setOperand(idx, A);
    }
  }
}

/// True when \p I defines a view that \p init's source is reached through.
bool definesSourceOf(const Instruction *I, const MemTransferInitInst *init) {
  for (const Value *v = init->getSrc(); isTensorView(v);
       v = llvm::cast<TensorViewInst>(v)->getSrc()) {
    if (v == I) {
      return true;
    }
  }
  return false;
}

/// Starts each transfer as early as the window and the limits allow.
void scheduleTransfers(IRFunction &F) {
  const unsigned maxAdvance = constPrefetchMaxAdvOpt;
  const uint64_t maxMem = constPrefetchMaxMemOpt;
  const int64_t maxNum = constPrefetchMaxNumOpt;
  // The most recent ordinary instructions, most recent first.
  std::deque<Instruction *> window(maxAdvance, nullptr);
  auto &instrs = F.getInstrs();
  for (auto it = instrs.begin(); it != instrs.end(); ++it) {
    Instruction *I = &*it;
    if (!isMemoryBookkeeping(I)) {
      if (maxAdvance) {
        window.push_front(I);
        window.pop_back();
      }
      continue;
    }
    if (!llvm::isa<MemTransferSyncInst>(I) || it == instrs.begin()) {
      continue;
    }
    auto *init = llvm::dyn_cast<MemTransferInitInst>(&*std::prev(it));
    if (!init || IRFunction::InstrIterator(init) == instrs.begin()) {
      continue;
    }
    auto *A = llvm::dyn_cast<AllocActivationInst>(
        &*std::prev(IRFunction::InstrIterator(init)));
    if (!A) {
      continue;
    }
    Instruction *before = I;
    for (Instruction *E : window) {
      if (!E || definesSourceOf(E, init)) {
        break;
      }
      F.moveInstruction(IRFunction::InstrIterator(E), init);
      F.moveInstruction(IRFunction::InstrIterator(init), A);
      auto [peak, open] = measure(F);
      if (peak > maxMem || open > maxNum) {
        F.moveInstruction(IRFunction::InstrIterator(before), init);
        F.moveInstruction(IRFunction::InstrIterator(init), A);
        break;
      }
      before = E;
    }
  }
}

} // namespace

bool prefetchConstants(IRFunction &F) {
  if (!constPrefetchOpt) {
    return false;
  }
  IRBuilder B(&F);
  insertPrefetches(F, B);
  hoistDealloc(F);
  scheduleTransfers(F);
  return true;
}

} // namespace tarq
