// A fixture for the IR optimizer's tests: a module, an IR function over a
// graph function, a builder and float weights to write small programs with.

#ifndef TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H
#define TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H

#include "IRGenTestUtils.h"

#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"

#include "gtest/gtest.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq {
namespace test {

/// The pieces of a small program and the helpers that write it.
struct IRProgram {
  TypeRef ty(std::vector<dim_t> dims, ElemKind kind = ElemKind::FloatTy) {
    return M_.uniqueType(kind, dims);
  }
  /// A quantized type of \p kind.
  TypeRef qty(std::vector<dim_t> dims, float scale, int32_t offset,
              ElemKind kind = ElemKind::Int8QTy) {
    return M_.uniqueType(kind, dims, scale, offset);
  }
  /// A weight of the program that stands for a placeholder (mutable) or a
  /// constant (const) of the graph.
  WeightVar *mutableWeight(llvm::StringRef name, std::vector<dim_t> dims,
                           ElemKind kind = ElemKind::FloatTy) {
    return mutableWeight(name, ty(dims, kind));
  }
  WeightVar *mutableWeight(llvm::StringRef name, TypeRef T) {
    auto *PH = M_.createPlaceholder(T, name, false);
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
    return alloc(name, ty(dims, kind));
  }
  AllocActivationInst *alloc(llvm::StringRef name, TypeRef T) {
    return B_->createAllocActivationInst(name, T);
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

/// The type of every operand of \p F, by instruction name and operand index.
inline std::map<std::pair<std::string, unsigned>, TypeRef>
operandTypes(const IRFunction &F) {
  std::map<std::pair<std::string, unsigned>, TypeRef> types;
  for (const Instruction &I : F.getInstrs()) {
    for (unsigned idx = 0; idx < I.getNumOperands(); ++idx) {
      types[{I.getName().str(), idx}] = I.getOperand(idx).first->getType();
    }
  }
  return types;
}

/// The data-parallel instructions of \p F that write a result of other
/// quantization parameters into the buffer of one of their inputs.
inline unsigned countWritesOverInputsOfOtherParams(const IRFunction &F) {
  unsigned n = 0;
  for (const Instruction &I : F.getInstrs()) {
    if (!I.isDataParallel()) {
      continue;
    }
    const Value *dest = I.getOperand(0).first;
    for (unsigned idx = 1; idx < I.getNumOperands(); ++idx) {
      const Value *src = I.getOperand(idx).first;
      if (getOrigin(src) == getOrigin(dest) &&
          !src->getType()->isEqual(*dest->getType())) {
        ++n;
        break;
      }
    }
  }
  return n;
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_IROPTIMIZERTESTUTILS_H
