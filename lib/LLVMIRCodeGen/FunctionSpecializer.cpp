// Kernel-call specialization: each distinct (kernel, constant arguments)
// pair gets its own copy of the kernel with the constants in place of the
// parameters, and the calls pass only the remaining arguments, so that the
// optimizer compiles every copy for its dimensions and parameters.

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Transforms/Scalar.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace tarq {

namespace {

llvm::cl::opt<bool> jitSpecializeDims(
    "jit-specialize",
    llvm::cl::desc("Create specialized functions for operations with "
                   "constant dimensions"),
    llvm::cl::init(true), llvm::cl::cat(getLLVMBackendCat()));

/// Positions at and beyond this are never specialized.
constexpr unsigned maxSpecializedArgs = 64;

/// A call that first produced a key and the positions it specializes; keys
/// are equal when the callee, the mask and the values at the masked
/// positions are the same.
struct SpecializationKey {
  llvm::CallInst *call;
  uint64_t mask;

  bool operator==(const SpecializationKey &other) const {
    if (call->getCalledFunction() != other.call->getCalledFunction() ||
        mask != other.mask) {
      return false;
    }
    for (unsigned i = 0; i < maxSpecializedArgs && i < call->arg_size(); ++i) {
      if ((mask >> i) & 1 && call->getArgOperand(i) !=
                                 other.call->getArgOperand(i)) {
        return false;
      }
    }
    return true;
  }
};

struct SpecializationKeyHash {
  size_t operator()(const SpecializationKey &key) const {
    llvm::hash_code hash =
        llvm::hash_value(key.call->getCalledFunction()->getName());
    for (unsigned i = 0; i < maxSpecializedArgs && i < key.call->arg_size();
         ++i) {
      if ((key.mask >> i) & 1) {
        hash = llvm::hash_combine(hash, key.call->getArgOperand(i));
      }
    }
    return size_t(hash);
  }
};

bool isSpecializableConstant(llvm::Value *arg) {
  if (auto *G = llvm::dyn_cast<llvm::GlobalVariable>(arg)) {
    return G->isConstant() && G->hasInitializer();
  }
  return llvm::isa<llvm::Constant>(arg);
}

/// Buffers (pointers to float and to i8) stay arguments.
bool isBufferType(llvm::Type *T) {
  if (!T->isPointerTy()) {
    return false;
  }
  llvm::Type *elem = T->getPointerElementType();
  return elem->isFloatTy() || elem->isIntegerTy(8);
}

class FunctionSpecializer {
public:
  explicit FunctionSpecializer(LLVMIRGen &gen) : gen_(gen) {}
  ~FunctionSpecializer() {
    if (simplifier_) {
      simplifier_->doFinalization();
    }
  }

  void run() {
    std::vector<llvm::CallInst *> candidates;
    for (llvm::Function *F : gen_.getEmittedLLVMFunctions()) {
      for (llvm::BasicBlock &BB : *F) {
        for (llvm::Instruction &I : BB) {
          auto *call = llvm::dyn_cast<llvm::CallInst>(&I);
          if (call && isCandidate(call)) {
            candidates.push_back(call);
          }
        }
      }
    }
    std::vector<std::pair<llvm::CallInst *, llvm::CallInst *>> replacements;
    for (llvm::CallInst *call : candidates) {
      if (llvm::CallInst *replacement = specialize(call)) {
        replacements.emplace_back(call, replacement);
      }
    }
    for (auto &entry : replacements) {
      if (!entry.first->getType()->isVoidTy()) {
        entry.first->replaceAllUsesWith(entry.second);
      }
      entry.first->eraseFromParent();
    }
  }

private:
  bool isCandidate(llvm::CallInst *call) {
    llvm::Function *callee = call->getCalledFunction();
    return callee && !callee->getName().startswith("llvm.") &&
           !callee->isDeclaration() && gen_.isEligibleForSpecialization(call) &&
           !callee->hasFnAttribute(llvm::Attribute::NoInline);
  }

  llvm::CallInst *specialize(llvm::CallInst *call) {
    uint64_t mask = 0;
    std::vector<llvm::Value *> kept;
    const auto &dontSpecialize = gen_.getDontSpecializeArgs();
    for (unsigned i = 0; i < call->arg_size(); ++i) {
      llvm::Value *arg = call->getArgOperand(i);
      if (i >= maxSpecializedArgs || dontSpecialize.count(arg) ||
          isBufferType(arg->getType())) {
        kept.push_back(arg);
        continue;
      }
      if (!isSpecializableConstant(arg)) {
        return nullptr;
      }
      mask |= uint64_t(1) << i;
    }
    llvm::Function *&clone = table_[SpecializationKey{call, mask}];
    if (!clone) {
      clone = makeClone(call, mask);
    }
    llvm::IRBuilder<> builder(call);
    return gen_.createUncheckedCall(builder, clone, kept);
  }

  llvm::Function *makeClone(llvm::CallInst *call, uint64_t mask) {
    llvm::Function *callee = call->getCalledFunction();
    llvm::ValueToValueMapTy map;
    for (unsigned i = 0; i < call->arg_size() && i < maxSpecializedArgs; ++i) {
      if ((mask >> i) & 1) {
        map[callee->getArg(i)] = call->getArgOperand(i);
      }
    }
    llvm::Function *clone = llvm::CloneFunction(callee, map);
    clone->setLinkage(llvm::GlobalValue::InternalLinkage);
    clone->addFnAttr(llvm::Attribute::NoInline);
    clone->setName(callee->getName() + "_" + std::to_string(counter_++) +
                   "_specialized");
    simplify(clone);
    return clone;
  }

  /// Folds the constants into the clone's branches before the module
  /// pipeline inlines the library into it: the paths of a kernel that its
  /// constants rule out are gone before anything is inlined into them or
  /// optimized.
  void simplify(llvm::Function *clone) {
    if (!simplifier_) {
      simplifier_ =
          std::make_unique<llvm::legacy::FunctionPassManager>(clone->getParent());
      simplifier_->add(llvm::createSROAPass());
      simplifier_->add(llvm::createSCCPPass());
      simplifier_->add(llvm::createCFGSimplificationPass());
      simplifier_->doInitialization();
    }
    simplifier_->run(*clone);
  }

  LLVMIRGen &gen_;
  std::unique_ptr<llvm::legacy::FunctionPassManager> simplifier_;
  std::unordered_map<SpecializationKey, llvm::Function *, SpecializationKeyHash>
      table_;
  unsigned counter_{0};
};

} // namespace

void LLVMIRGen::performSpecialization() {
  if (!jitSpecializeDims) {
    return;
  }
  FunctionSpecializer(*this).run();
}

} // namespace tarq
