// What the pooling, quantization and normalization kernels share beside
// KindDispatch.h: their checks of element kinds and the conversions between
// stored integers and real values. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_NNKERNELSUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_NNKERNELSUPPORT_H

#include "InterpreterKernelSupport.h"
#include "KindDispatch.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Quantization/Base/Base.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tarq {
namespace nn {

using interp::dataOf;
using interp::dispatchKind;
using interp::FloatKinds;
using interp::JoinKinds;
using interp::KindList;
using interp::TypeTag;

inline std::string kindName(ElemKind kind) {
  return Type::getElementName(kind).str();
}

/// Ends the run: \p what is not done for \p kind elements.
inline void reportKind(BoundInterpreterFunction &bound, const Instruction *I,
                       llvm::StringRef what, ElemKind kind) {
  bound.reportError(I, what.str() + " of " + kindName(kind) +
                           " elements is not supported");
}

/// Ends the run unless every value of \p values has element kind \p kind.
inline bool checkSameKind(BoundInterpreterFunction &bound,
                          const Instruction *I, ElemKind kind,
                          std::initializer_list<const Value *> values) {
  for (const Value *v : values) {
    if (v->getElementType() != kind) {
      bound.reportError(I, "operand " + v->getName().str() + " holds " +
                               kindName(v->getElementType()) +
                               " elements where " + kindName(kind) +
                               " is expected");
      return false;
    }
  }
  return true;
}

/// Element slots a tensor's buffer spans, padding included.
inline size_t slotsOf(const Tensor *T) {
  const unsigned size = T->getType().getElementSize();
  return size ? T->getSizeInBytes() / size : 0;
}

/// The scale and offset of \p v's type.
inline TensorQuantizationParams paramsOf(const Value *v) {
  return {v->getType()->getScale(), v->getType()->getOffset()};
}

/// The real value of the stored integer \p q: q - offset formed exactly in
/// 64 bits, converted to float and multiplied by the scale.
template <class Q>
inline float realValue(Q q, const TensorQuantizationParams &p) {
  return float(int64_t(q) - int64_t(p.offset)) * p.scale;
}

/// \p v clipped to the range of the integer type T.
template <class T> inline T clipTo(int64_t v) {
  constexpr int64_t lo = int64_t(std::numeric_limits<T>::min());
  constexpr int64_t hi = int64_t(std::numeric_limits<T>::max());
  return T(v < lo ? lo : v > hi ? hi : v);
}

/// The integral float \p v saturated to T; a NaN gives \p ifNaN. Compared
/// in double, where every bound of a 64-bit integer is exact enough.
template <class T> inline T saturateTo(float v, T ifNaN) {
  if (std::isnan(v)) {
    return ifNaN;
  }
  constexpr double lo = double(std::numeric_limits<T>::min());
  constexpr double hi = double(std::numeric_limits<T>::max());
  const double d = double(v);
  if (d <= lo) {
    return std::numeric_limits<T>::min();
  }
  if (d >= hi) {
    return std::numeric_limits<T>::max();
  }
  return T(d);
}

/// \p v rounded to the nearest integer, halves away from zero, and
/// saturated to T; a NaN gives \p ifNaN.
template <class T> inline T roundAwayAndClip(float v, T ifNaN) {
  return saturateTo<T>(std::round(v), ifNaN);
}

/// \p v cut toward zero and saturated to T; a NaN gives 0.
template <class T> inline T truncateTo(float v) {
  return saturateTo<T>(std::trunc(v), T(0));
}

} // namespace nn
} // namespace tarq

#endif // TARQ_LIB_BACKENDS_INTERPRETER_NNKERNELSUPPORT_H
