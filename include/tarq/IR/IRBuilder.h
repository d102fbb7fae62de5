#ifndef TARQ_IR_IRBUILDER_H
#define TARQ_IR_IRBUILDER_H

#include "tarq/Base/Type.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

/// The factory of the instructions, activations, views and weight
/// variables of one IRFunction. Everything it makes gets a name not yet
/// taken in the function and is appended at the end; when the builder goes
/// away, every activation without a deallocation gets one at the end. IR
/// generation keeps one builder per function; optimizer passes make
/// short-lived ones.
class IRBuilder {
public:
  explicit IRBuilder(IRFunction *F) : F_(F) {}
  ~IRBuilder();
  IRBuilder(const IRBuilder &) = delete;
  IRBuilder &operator=(const IRBuilder &) = delete;

  IRFunction *getIRFunction() const { return F_; }

  /// Appends "dealloc.<name>" for every allocation, in list order, that no
  /// deallocation uses.
  void deallocateActiveInstrs();

  // Weights, activations and views.

  /// A weight variable of \p T at the end of the function's weights; it is
  /// registered for no storage node.
  WeightVar *createWeightVar(TypeRef T, llvm::StringRef name = "",
                             WeightVar::MutabilityKind m =
                                 WeightVar::MutabilityKind::Mutable);
  WeightVar *createWeightVar(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                             llvm::StringRef name = "",
                             WeightVar::MutabilityKind m =
                                 WeightVar::MutabilityKind::Mutable);
  WeightVar *createWeightVar(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                             float scale, int32_t offset,
                             llvm::StringRef name = "",
                             WeightVar::MutabilityKind m =
                                 WeightVar::MutabilityKind::Mutable);
  /// An activation of the module's type of \p kind and \p dims.
  AllocActivationInst *createAllocActivationInst(llvm::StringRef name,
                                                 ElemKind kind,
                                                 llvm::ArrayRef<dim_t> dims);
  /// A view of \p src of type (\p kind, \p dims) at \p offsets, one per
  /// dimension of \p src (empty: all zero). A view that does not fit inside
  /// \p src stops the program.
  TensorViewInst *createTensorView(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                   Value *src, llvm::StringRef name,
                                   llvm::ArrayRef<dim_t> offsets = {});
  /// A group of \p a and \p b named \p name as it is, in no list.
  FusionGroupInst *createFusionGroupInst(llvm::StringRef name, Instruction *a,
                                         Instruction *b);

  // Operations that allocate their results, then create the instruction
  // that fills them. Layout 0 is NHWC, any other NCHW.

  /// "name.argmax" of \p argmaxKind and "name.res" of the input's kind, both
  /// of the pooled dims.
  MaxPoolWithArgmaxInst *
  createMaxPoolWithArgmaxOp(llvm::StringRef name, Value *input,
                            llvm::ArrayRef<unsigned> kernels,
                            llvm::ArrayRef<unsigned> strides,
                            llvm::ArrayRef<unsigned> pads, unsigned layout,
                            ElemKind argmaxKind);
  /// "pool.res" of the pooled dims and an AvgPoolInst "pool".
  AvgPoolInst *createAvgPoolOp(Value *input, llvm::ArrayRef<unsigned> kernels,
                               llvm::ArrayRef<unsigned> strides,
                               llvm::ArrayRef<unsigned> pads, unsigned layout,
                               bool countIncludePads);
  /// "name.argmax" of \p outKind and the input's dims without \p axis (1
  /// there with \p keepDims).
  ArgMaxInst *createArgMaxOp(llvm::StringRef name, Value *input,
                             unsigned axis, bool keepDims, ElemKind outKind);
  /// "name.res", a float [1].
  CrossEntropyLossInst *createCrossEntropyLossOp(llvm::StringRef name,
                                                 Value *P, Value *labels);
  /// "name.scale" and "name.res", both of the input's type.
  LocalResponseNormalizationInst *
  createLocalResponseNormalizationOp(llvm::StringRef name, Value *input,
                                     uint64_t halfWindowSize, float alpha,
                                     float beta, float k);
  /// "name.values" and "name.indices" (of \p indicesKind), the input's dims
  /// with the last one \p k, then the scratch buffer and the TopKInst.
  TopKInst *createTopKOp(llvm::StringRef name, Value *input, uint64_t k,
                         ElemKind indicesKind);
  /// A mutable weight "result" of the input's type and a CopyInst "return"
  /// into it; returns the weight.
  WeightVar *createReturnOp(Value *input);

  // One creation operation per generated instruction class: the name, the
  // operands in order (without the scratch buffers, which the builder
  // allocates and sizes itself), then the members in order.
#include "tarq/AutoGen/IRBuilderOps.h"

private:
  /// \p name made legal and unique among the function's taken names, which
  /// it joins.
  llvm::StringRef uniqueName(llvm::StringRef name);
  template <class InstTy> InstTy *append(InstTy *I) {
    F_->insertInstruction(I);
    return I;
  }
  /// An "i8" activation of one element named \p name followed by \p suffix.
  AllocActivationInst *createScratchBuffer(llvm::StringRef name,
                                           llvm::StringRef suffix);
  /// Gives \p scratch \p bytes elements, one when \p bytes is 0.
  void sizeScratchBuffer(AllocActivationInst *scratch, uint64_t bytes);
  /// Stops the program, with the reasons, when \p I breaks its kind's rule.
  void refuseBroken(const Instruction *I);
  Module &getModule();

  IRFunction *F_;
};

} // namespace tarq

#endif // TARQ_IR_IRBUILDER_H
