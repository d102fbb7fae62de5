#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_TYPEATOTYPEBFUNCTIONCONVERTER_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_TYPEATOTYPEBFUNCTIONCONVERTER_H

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionConverter.h"

namespace tarq {

class Function;
class Module;
class Storage;

/// Whether \p kind is converted under \p precConfig: a kind of its
/// precisionModeKindSet stays in the source kind, or, with useSetAsWhitelist,
/// only the kinds of the set are converted.
bool isConvertedKind(const PrecisionConfiguration &precConfig,
                     Kinded::Kind kind);

/// Converts every value of one element kind in a function into another (float
/// into float16 or bfloat16, index64 into index32), with conversions at the
/// edges of what is converted, optional clipping to the 16-bit float range,
/// and the kinds that the precision configuration keeps. The configuration is
/// borrowed for the converter's lifetime.
class TypeAToTypeBFunctionConverter : public FunctionConverter {
public:
  TypeAToTypeBFunctionConverter(Function &F, ElemKind fromKind,
                                ElemKind toKind,
                                const PrecisionConfiguration &precConfig);

  /// Passes the function's input placeholders and its constants, as the
  /// configuration asks, through the destination kind: a conversion there, an
  /// optional clip and a conversion back in front of their uses.
  void convertAndClipStorage();

protected:
  TypeRef getTargetTypeForOutput(const NodeValue &out) const override;
  TypeRef getTargetTypeForInput(const Node &use, unsigned idx) const override;
  bool canConvert(const Node &node) const override;
  Node *createConversion(Function &function, const Node &node, NodeValue &val,
                         TypeRef destTy, bool isInput) override;
  void convertTensor(Tensor &tensor, TypeRef destTy) override;

private:
  /// Converts \p storage there and back, clipped when \p clip is set.
  void convertAndClipStorageNode(Storage &storage, bool clip);

  Module &mod_;
  ElemKind dstKind_;
  ElemKind srcKind_;
  const PrecisionConfiguration &precConfig_;
};

/// Float computation of \p F into float16 or bfloat16 (the configuration's
/// float16Format), input placeholders and constants passed through that
/// format, and 8-bit fused rows to their half-precision fused form, as
/// \p precConfig asks.
void convertFunctionToFloat16(Function *F,
                              const PrecisionConfiguration &precConfig);

/// The half-precision scales and offsets of fused rows read by embedding-bag
/// nodes back to float.
void convertFunctionToFP32ScaleOffset(Function *F,
                                      const PrecisionConfiguration &precConfig);

/// The indices of fused row-wise weighted sparse sums to index64.
void convertFunctionIndicesToInt64(Function *F,
                                   const PrecisionConfiguration &precConfig);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_TYPEATOTYPEBFUNCTIONCONVERTER_H
