// Helpers that the graph pass families share. Private to the passes.
#ifndef TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_PASSUTILS_H
#define TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_PASSUTILS_H

#include "tarq/Backend/NodeInfo.h"
#include "tarq/Backend/NodeSupport.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/Casting.h"

#include <cstdint>
#include <utility>

namespace tarq {
namespace passutils {

/// Every pass run logs inside a scope named after the pass.
#define TARQ_PASS_LOG_SCOPE(F) ScopedLogBlock passLogScope_((F)->getLogContext(), getName())

/// The node of \p V as a \p T, or null.
template <class T> T *getAs(NodeValue V) {
  return llvm::dyn_cast_or_null<T>(V.getNode());
}

inline bool isIdentityShuffle(llvm::ArrayRef<unsigned> shuffle) {
  for (unsigned i = 0, e = shuffle.size(); i < e; i++) {
    if (shuffle[i] != i) {
      return false;
    }
  }
  return true;
}

/// Points every user of \p from at \p to (with \p from's type); true when a
/// use moved, which is when the function changed.
inline bool replaceUses(NodeValue from, NodeValue to) {
  if (from == to || from.getNumUsers() == 0) {
    return false;
  }
  from.replaceAllUsesOfWith(to);
  return true;
}

/// The one node that holds every use of \p N's results, or null when there
/// is none or more than one.
inline Node *getSingleUserNode(const Node *N) {
  Node *user = nullptr;
  for (const NodeUse &use : N->getUsers()) {
    if (user && use.getUser() != user) {
      return nullptr;
    }
    user = use.getUser();
  }
  return user;
}

/// The element count of \p dims.
inline uint64_t product(llvm::ArrayRef<dim_t> dims) {
  uint64_t p = 1;
  for (dim_t d : dims) {
    p *= d;
  }
  return p;
}

inline std::vector<dim_t> toDims(llvm::ArrayRef<dim_t> dims) {
  return std::vector<dim_t>(dims.begin(), dims.end());
}

using quantization::getQuantizedRange;

/// The codes a value of the quantized \p kind can hold: all its integers,
/// for i32 wider than the range its parameters are chosen over. (0, 0) for
/// the kinds without a fixed integer range.
inline std::pair<int64_t, int64_t> storedCodeRange(ElemKind kind) {
  switch (kind) {
  case ElemKind::Int8QTy:
    return {INT8_MIN, INT8_MAX};
  case ElemKind::UInt8QTy:
    return {0, UINT8_MAX};
  case ElemKind::Int16QTy:
    return {INT16_MIN, INT16_MAX};
  case ElemKind::Int32QTy:
    return {INT32_MIN, INT32_MAX};
  default:
    return {0, 0};
  }
}

/// The scale and offset for values in [min, max] stored as \p kind under
/// \p schema, without calibration.
inline TensorQuantizationParams
chooseQuantizationParams(float min, float max, quantization::Schema schema,
                         ElemKind kind) {
  return quantization::chooseQuantizationParams({min, max}, schema, kind);
}

using quantization::quantizeTensor;

/// Whether Relus and Clips whose inputs and results have the types
/// \p types can be merged or reordered without changing a value. Float
/// activations select values exactly; a quantized one rounds onto its
/// result's grid, so the values must stay on one grid, and on one that
/// stores the real 0 (its offset is a code), which a Relu gives.
inline bool keepsOneGrid(llvm::ArrayRef<TypeRef> types) {
  const TypeRef T = types.front();
  for (TypeRef other : types) {
    if (!other->isEqual(*T)) {
      return false;
    }
  }
  if (!T->isQuantizedType()) {
    return true;
  }
  const int32_t o = T->getOffset();
  switch (T->getElementType()) {
  case ElemKind::Int8QTy:
    return o >= INT8_MIN && o <= INT8_MAX;
  case ElemKind::UInt8QTy:
    return o >= 0 && o <= UINT8_MAX;
  case ElemKind::Int16QTy:
    return o >= INT16_MIN && o <= INT16_MAX;
  case ElemKind::Int32QTy:
    return true;
  default:
    return false;
  }
}

/// The number that each element of the splat \p S holds, in \p value: a
/// quantized splat holds what the code its value quantizes to stands for,
/// which is not its value where the grid misses it (an offset outside the
/// kind's range has no code for 0). False for the kinds that hold no such
/// number (bool, fused and 64-bit quantized).
inline bool splatHeldValue(const SplatNode *S, float &value) {
  const TypeRef T = S->getResult().getType();
  value = S->getValue();
  if (!T->isQuantizedType()) {
    return T->getElementType() != ElemKind::BoolTy;
  }
  const TensorQuantizationParams p{T->getScale(), T->getOffset()};
  int64_t code;
  switch (T->getElementType()) {
  case ElemKind::Int8QTy:
    code = quantization::quantizeValue<int8_t>(value, p);
    break;
  case ElemKind::UInt8QTy:
    code = quantization::quantizeValue<uint8_t>(value, p);
    break;
  case ElemKind::Int16QTy:
    code = quantization::quantizeValue<int16_t>(value, p);
    break;
  case ElemKind::Int32QTy:
    code = quantization::quantizeValue<int32_t>(value, p);
    break;
  default:
    return false;
  }
  value = float(code - int64_t(p.offset)) * p.scale;
  return true;
}

/// Whether \p N is a Splat whose elements hold the number \p v.
inline bool splatHolds(const Node *N, float v) {
  const auto *S = llvm::dyn_cast_or_null<SplatNode>(N);
  float held;
  return S && splatHeldValue(S, held) && held == v;
}

/// \p v as a value of type \p ty for the readers of another value: \p v
/// itself when it has that type, a rescale of it named \p name when the
/// two differ only in scale and offset, and none otherwise. Handing \p v
/// itself to readers of another type would give it that type, and with it
/// other numbers.
inline NodeValue valueAsType(Function *F, NodeValue v, TypeRef ty,
                             llvm::StringRef name) {
  const TypeRef vTy = v.getType();
  if (vTy->isEqual(*ty)) {
    return v;
  }
  const ElemKind k = ty->getElementType();
  const bool rescalable = k == ElemKind::Int8QTy || k == ElemKind::Int16QTy ||
                          k == ElemKind::Int32QTy;
  if (!rescalable || vTy->getElementType() != k || vTy->dims() != ty->dims() ||
      vTy->strides() != ty->strides()) {
    return NodeValue();
  }
  return F->createRescaleQuantized(name, v, ty)->getResult();
}

/// Whether some backend runs a node of \p kind whose inputs and results
/// have the types \p ins and \p outs, by the catalogue of kinds. A rewrite
/// that the backends do not say they run would turn a graph that runs into
/// one that is refused.
inline bool someBackendRuns(Kinded::Kind kind, llvm::ArrayRef<TypeRef> ins,
                            llvm::ArrayRef<TypeRef> outs) {
  return NodeSupportTable::catalogue().isSupported(NodeInfo(kind, ins, outs));
}

/// nearbyint(v / scale + offset) in float, as limits are quantized.
inline float quantizeLimit(float v, float scale, int32_t offset) {
  return std::nearbyint(v / scale + float(offset));
}

} // namespace passutils
} // namespace tarq


namespace tarq {
namespace passutils {

/// Builds the element-wise arithmetic node of \p kind (Add, Mul, Sub, Div,
/// FloorDiv, Fmod, Max, Min, Pow, MatMul with \p ty; the comparisons with
/// their own bool type). Null for any other kind.
Node *createArithmetic(Function *F, Kinded::Kind kind, llvm::StringRef name,
                       TypeRef ty, NodeValue lhs, NodeValue rhs,
                       bool truncate = false);

} // namespace passutils
} // namespace tarq

namespace tarq {
namespace passutils {

/// The value \p v was before it was broadcast (through a Broadcast, or Tiles
/// of extent-1 dimensions and the reshape under them) from dimension
/// \p endDim on; \p v itself when it was not.
NodeValue unwindBroadcast(NodeValue v, unsigned endDim);

} // namespace passutils
} // namespace tarq

#endif // TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_PASSUTILS_H
