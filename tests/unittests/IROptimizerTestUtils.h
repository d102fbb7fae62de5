// A fixture for the IR optimizer's tests: a module, an IR function over a
// graph function, a builder and float weights to write small programs with.

#ifndef TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H
#define TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H

#include "IRGenTestUtils.h"

#include "tarq/IR/IRBuilder.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"

#include "gtest/gtest.h"

#include <memory>
#include <vector>

namespace tarq {
namespace test {

/// The pieces of a small program and the helpers that write it.
struct IRProgram {
  TypeRef ty(std::vector<dim_t> dims, ElemKind kind = ElemKind::FloatTy) {
    return M_.uniqueType(kind, dims);
  }
  /// A weight of the program that stands for a placeholder (mutable) or a
  /// constant (const) of the graph.
  WeightVar *mutableWeight(llvm::StringRef name, std::vector<dim_t> dims,
                           ElemKind kind = ElemKind::FloatTy) {
    auto *PH = M_.createPlaceholder(kind, dims, name, false);
    WeightVar *W = B_->createWeightVar(PH->getOutput().getType(), name,
                                       WeightVar::MutabilityKind::Mutable);
    F_.getVariableMap()[PH] = W;
    return W;
  }
  WeightVar *constWeight(llvm::StringRef name, std::vector<dim_t> dims,
                         ElemKind kind = ElemKind::FloatTy) {
    auto *C = M_.createConstant(kind, dims, name);
    WeightVar *W = B_->createWeightVar(C->getOutput().getType(), name,
                                       WeightVar::MutabilityKind::Constant);
    F_.getVariableMap()[C] = W;
    return W;
  }
  AllocActivationInst *alloc(llvm::StringRef name, std::vector<dim_t> dims,
                             ElemKind kind = ElemKind::FloatTy) {
    return B_->createAllocActivationInst(name, ty(dims, kind));
  }
  DeallocActivationInst *dealloc(Value *A) {
    return B_->createDeallocActivationInst("free_" + A->getName().str(), A);
  }
  TensorViewInst *view(llvm::StringRef name, Value *src,
                       std::vector<dim_t> dims,
                       std::vector<unsigned> offsets = {}) {
    if (offsets.empty()) {
      offsets.assign(src->getType()->getNumDims(), 0);
    }
    return B_->createTensorViewInst(name, src, ty(dims), offsets);
  }

  /// The instruction list as the printer writes it.
  std::string code() const { return codeOf(F_); }

  Module M_;
  Function *G_ = M_.createFunction("main");
  IRFunction F_{G_};
  std::unique_ptr<IRBuilder> B_ = std::make_unique<IRBuilder>(&F_);
};

class IRProgramTest : public ::testing::Test, public IRProgram {};

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H
