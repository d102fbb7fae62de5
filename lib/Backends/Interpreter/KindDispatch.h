// What every kernel family of the interpreter shares: the tag that carries
// an element type into a generic lambda, the dispatch over the float kinds
// and typed access to a tensor's storage. Private to the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_KINDDISPATCH_H
#define TARQ_LIB_BACKENDS_INTERPRETER_KINDDISPATCH_H

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/Base/Tensor.h"

namespace tarq {
namespace interp {

/// Carries an element type into a generic lambda.
template <class T> struct TypeTag { using type = T; };

/// The element types of the float kernels, one instance per kind.
#define TARQ_INTERP_FLOAT_KINDS(X)                                             \
  X(FloatTy, float)                                                            \
  X(Float16Ty, float16)                                                        \
  X(BFloat16Ty, bfloat16)

/// Calls \p fn with the tag of the floating-point type of \p kind (float,
/// float16 or bfloat16); false for any other kind, without calling it.
template <class Fn> bool forFloatKind(ElemKind kind, Fn &&fn) {
  switch (kind) {
#define TARQ_INTERP_FLOAT_CASE(KIND, TYPE)                                     \
  case ElemKind::KIND:                                                         \
    fn(TypeTag<TYPE>{});                                                       \
    return true;
    TARQ_INTERP_FLOAT_KINDS(TARQ_INTERP_FLOAT_CASE)
#undef TARQ_INTERP_FLOAT_CASE
  default:
    return false;
  }
}

/// The storage of \p t as elements of type T, by flat position.
template <class T> inline T *dataOf(Tensor *t) {
  return reinterpret_cast<T *>(t->getUnsafePtr());
}
template <class T> inline const T *dataOf(const Tensor *t) {
  return reinterpret_cast<const T *>(t->getUnsafePtr());
}

} // namespace interp
} // namespace tarq

#endif // TARQ_LIB_BACKENDS_INTERPRETER_KINDDISPATCH_H
