#ifndef TARQ_LIB_LLVMIRCODEGEN_KERNELCALLSUPPORT_H
#define TARQ_LIB_LLVMIRCODEGEN_KERNELCALLSUPPORT_H

// The vocabulary of the per-instruction kernel calls: operand addresses,
// dimension arrays and compile-time constants of one instruction, written
// as the argument lists of the kernel library's operation kernels.

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/IR/Instrs.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include <vector>

namespace tarq {

class KernelCall {
public:
  KernelCall(LLVMIRGen &gen, llvm::IRBuilder<> &builder, const Instruction *I)
      : gen(gen), b(builder), I(I) {}

  llvm::Value *addr(const Value *V) { return gen.emitValueAddress(b, V); }
  llvm::Value *ptr8(const Value *V) {
    return b.CreatePointerCast(addr(V), b.getInt8PtrTy());
  }
  llvm::Value *dims(const Value *V) { return gen.emitValueDims(b, V); }
  llvm::Value *dimT(uint64_t v) { return gen.emitConstDimT(b, dim_t(v)); }
  llvm::Value *sizeT(uint64_t v) { return gen.emitConstSizeT(b, size_t(v)); }
  llvm::Value *i32(int64_t v) { return gen.emitConstI32(b, int32_t(v)); }
  llvm::Value *f32(float v) { return gen.emitConstF32(b, v); }
  llvm::Value *i1(bool v) { return gen.emitConstI1(b, v); }
  llvm::Value *intC(int64_t v) { return gen.emitConstInt(b, v); }
  llvm::Value *str(llvm::StringRef s) { return gen.emitStringConst(b, s); }
  template <typename T> llvm::Value *dimArr(llvm::ArrayRef<T> vals) {
    return gen.emitConstDimTArray(b, vals);
  }
  llvm::Value *dimArr(const std::vector<dim_t> &vals) {
    return gen.emitConstDimTArray(b, llvm::ArrayRef<dim_t>(vals));
  }
  llvm::Value *f32Arr(llvm::ArrayRef<float> vals) {
    return gen.emitConstFloatArray(b, vals);
  }
  llvm::Value *i32Arr(llvm::ArrayRef<int32_t> vals) {
    return gen.emitConstI32Array(b, vals);
  }
  /// The rule by which the kernel at \p site rounds the halves of its int8
  /// results: that of the format the function's model came from.
  llvm::Value *rule(RoundingSite site = RoundingSite::Result) {
    return i32(gen.halfRule(site));
  }
  /// Appends the fixed-point triple of the real factor \p ratio (of one
  /// side of a sum: \p sumSide).
  void triple(std::vector<llvm::Value *> &args, float ratio,
              bool sumSide = false) {
    for (llvm::Value *v : gen.emitScaleTriple(b, ratio, sumSide)) {
      args.push_back(v);
    }
  }

  /// Calls "libjit_" + \p name + suffixes of \p kinds with \p args; an
  /// integer result is checked (a failure ends the run, naming I).
  void call(const std::string &name, llvm::ArrayRef<ElemKind> kinds,
            llvm::ArrayRef<llvm::Value *> args) {
    gen.createKernelCall(b, I, gen.getFunction(name, kinds), args);
  }

  LLVMIRGen &gen;
  llvm::IRBuilder<> &b;
  const Instruction *I;
};

inline ElemKind kindOf(const Value *V) { return V->getElementType(); }
/// The kind of the kernels that move \p V's elements: uint8 codes are bytes
/// that the int8 kernels move as they are.
inline ElemKind movedKindOf(const Value *V) {
  return kindOf(V) == ElemKind::UInt8QTy ? ElemKind::Int8QTy : kindOf(V);
}
inline float scaleOf(const Value *V) { return V->getType()->getScale(); }
inline int32_t offsetOf(const Value *V) { return V->getType()->getOffset(); }
inline bool isQuantized(const Value *V) {
  return V->getType()->isQuantizedType();
}
inline unsigned rankOf(const Value *V) { return V->getType()->getNumDims(); }

/// The product of all dimensions in 32-bit unsigned arithmetic (1 for none).
inline uint32_t countOf(const Value *V) {
  uint32_t n = 1;
  for (dim_t d : V->dims()) {
    n *= d;
  }
  return n;
}

/// The elements of one row: count divided by the first dimension.
inline uint32_t rowSizeOf(const Value *V) {
  return V->dims().empty() || V->dims()[0] == 0 ? 0
                                                : countOf(V) / V->dims()[0];
}

/// The product of dimensions [from, to) in 32-bit unsigned arithmetic.
inline uint32_t dimProduct(const Value *V, size_t from, size_t to) {
  uint32_t n = 1;
  for (size_t i = from; i < to && i < V->dims().size(); ++i) {
    n *= V->dims()[i];
  }
  return n;
}

} // namespace tarq

#endif // TARQ_LIB_LLVMIRCODEGEN_KERNELCALLSUPPORT_H
