// Moving values between the two kinds of storage: hiding a module's
// constants behind placeholders while it compiles, and turning bound
// placeholders into constants.
#include "PassUtils.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "llvm/ADT/DenseSet.h"

namespace tarq {

ConstantModificationPreventer::ConstantModificationPreventer(
    Module &M, CompilationContext &cctx)
    : mod_(M), cctx_(cctx),
      origEnableConstantFolding_(
          cctx.optimizationOptions.enableConstantFolding) {}

ConstantModificationPreventer::~ConstantModificationPreventer() {
  deactivateAndRestore();
}

void ConstantModificationPreventer::activate() {
  active_ = true;
  std::vector<Constant *> constants(mod_.getConstants().begin(),
                                    mod_.getConstants().end());
  for (Constant *C : constants) {
    Placeholder *P = mod_.createPlaceholder(
        C->getOutput().getType(), C->getName().str() + "_SWAP_CONST_FOLD",
        /*isTrainable=*/false, C->getLayout());
    swappedConstants_[P] = C;
    cctx_.optimizationOptions.tempPlaceholdersForConstants.insert(P);
    C->getOutput().replaceAllUsesOfWith(P->getOutput());
  }
  cctx_.optimizationOptions.enableConstantFolding = false;
}

void ConstantModificationPreventer::deactivateAndRestore() {
  if (!active_) {
    return;
  }
  active_ = false;
  // The record is checked against the module as it is now: a placeholder
  // that is gone, or a constant that is, is skipped rather than touched, and
  // the context forgets each placeholder it erases so that it holds no
  // dangling entries afterwards.
  llvm::DenseSet<Placeholder *> livePlaceholders(
      mod_.getPlaceholders().begin(), mod_.getPlaceholders().end());
  llvm::DenseSet<Constant *> liveConstants(mod_.getConstants().begin(),
                                           mod_.getConstants().end());
  auto &temps = cctx_.optimizationOptions.tempPlaceholdersForConstants;
  for (auto &entry : swappedConstants_) {
    Placeholder *P = entry.first;
    Constant *C = entry.second;
    temps.erase(P);
    if (!livePlaceholders.count(P)) {
      continue;
    }
    if (liveConstants.count(C)) {
      P->getOutput().replaceAllUsesOfWith(C->getOutput());
    }
    if (!P->hasUsers()) {
      mod_.erasePlaceholder(P);
    }
  }
  swappedConstants_.clear();
  cctx_.optimizationOptions.enableConstantFolding = origEnableConstantFolding_;
}

void convertPlaceholdersToConstants(Function *F,
                                    const PlaceholderBindings &bindings,
                                    llvm::ArrayRef<Placeholder *> exceptions) {
  ScopedLogBlock scope(F->getLogContext(), "convertPlaceholdersToConstants");
  llvm::DenseSet<Placeholder *> skip(exceptions.begin(), exceptions.end());
  for (Placeholder *PH : F->findPlaceholders()) {
    if (skip.count(PH)) {
      continue;
    }
    const Tensor *T = bindings.get(PH);
    if (!T) {
      continue;
    }
    Constant *C = F->createConstantOrFail(PH->getName(), *T, PH->getLayout());
    if (!C) {
      return;
    }
    PH->getOutput().replaceAllUsesOfWith(C->getOutput(), F);
  }
}

} // namespace tarq
