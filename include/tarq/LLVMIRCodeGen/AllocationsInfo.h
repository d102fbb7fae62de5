#ifndef TARQ_LLVMIRCODEGEN_ALLOCATIONSINFO_H
#define TARQ_LLVMIRCODEGEN_ALLOCATIONSINFO_H

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Base/Traits.h"
#include "tarq/Graph/Node.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/DenseMap.h"

#include <cstdint>
#include <utility>

namespace tarq {

class IRFunction;

/// Where every buffer of one or more IR functions lives in the three memory
/// areas that generated code addresses (constant weights, mutable weights,
/// activations), and the number by which generated code refers to it. The
/// JIT path lays out one function; a bundle lays all its functions into one
/// object, in turn. A graph Constant and the WeightVar that stands for it
/// share one number and one offset.
class AllocationsInfo {
public:
  enum class ValueKind {
    ConstantWeight = 0,
    MutableWeight = 1,
    Activation = 2,
  };

  AllocationsInfo();
  virtual ~AllocationsInfo() = default;

  /// Run in this order for each IR function.
  virtual void numberValues(const IRFunction *F);
  virtual void allocateWeightVars(const IRFunction *F);
  virtual void allocateActivations(const IRFunction *F);
  virtual void allocateTensorViews(const IRFunction *F);

  /// An error when an area, and so some offset, does not fit the 32-bit
  /// offsets table of generated code.
  Error checkOffsetsFit() const;

  /// The number of every buffer value: graph Constants, WeightVars,
  /// AllocActivations and TensorViews.
  llvm::DenseMap<const Kinded *, std::pair<ValueKind, uint64_t>> valueNumbers_;
  /// The offset of every buffer value inside its area.
  llvm::DenseMap<const Kinded *, uint64_t> allocatedAddress_;
  uint64_t constantWeightVarsMemSize_{0};
  uint64_t mutableWeightVarsMemSize_{0};
  uint64_t activationsMemSize_{0};
  /// The next value number, across all functions laid out here.
  uint64_t valueIdx_{0};
  MemoryAllocator constantWeightVarsAllocator_;
  MemoryAllocator mutableWeightVarsAllocator_;
  MemoryAllocator activationsAllocator_;
  runtime::SymbolTableTy symbolTable_;
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_ALLOCATIONSINFO_H
