// The element-kind dispatch of the interpreter's kernels: the storage type
// of each element kind, the lists of kinds that a kernel family has
// instances for, and the one dispatch from an element kind known at run time
// to the instance of its type. Private to the interpreter.

#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_KINDDISPATCH_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_KINDDISPATCH_H

#include "BitExact.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/Base/Tensor.h"

#include <initializer_list>
#include <type_traits>

namespace tarq {
namespace interp {

/// Carries a type into a generic lambda.
template <class T> struct TypeTag { using type = T; };

/// The type one element of kind K is stored as. bool is a byte: a stored 2
/// must be read as it is, which a C++ bool cannot.
template <ElemKind K> struct StorageOf;
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED)              \
  template <> struct StorageOf<ElemKind::ID> {                                 \
    using type = std::conditional_t<std::is_same<STORAGE, bool>::value,        \
                                    uint8_t, STORAGE>;                         \
    static constexpr bool quantized = QUANTIZED;                               \
  };
#include "tarq/Base/ElemKinds.def"

/// What a dispatch hands its kernel: the kind and its storage type.
template <ElemKind K> struct KindTag {
  static constexpr ElemKind kind = K;
  using type = typename StorageOf<K>::type;
  static constexpr bool quantized = StorageOf<K>::quantized;
};

/// A list of the kinds a kernel family has instances for.
template <ElemKind... Ks> struct KindList {};

/// The floating-point kinds and their storage types, X(KIND, TYPE): the one
/// list of them, from which FloatKinds and the explicit instances of the
/// float kernels are made.
#define TARQ_FLOAT_KINDS(X)                                                    \
  X(FloatTy, float)                                                            \
  X(Float16Ty, float16)                                                        \
  X(BFloat16Ty, bfloat16)

namespace detail {
template <int Unused, ElemKind... Ks> struct KindListAfter {
  using type = KindList<Ks...>;
};
template <class... Lists> struct Join;
template <> struct Join<> { using type = KindList<>; };
template <ElemKind... As> struct Join<KindList<As...>> {
  using type = KindList<As...>;
};
template <ElemKind... As, ElemKind... Bs, class... Rest>
struct Join<KindList<As...>, KindList<Bs...>, Rest...> {
  using type = typename Join<KindList<As..., Bs...>, Rest...>::type;
};
} // namespace detail

// Each entry of the X-list adds ", ElemKind::KIND" after a leading 0.
#define TARQ_FLOAT_KIND_ITEM(KIND, TYPE) , ElemKind::KIND
using FloatKinds =
    detail::KindListAfter<0 TARQ_FLOAT_KINDS(TARQ_FLOAT_KIND_ITEM)>::type;
#undef TARQ_FLOAT_KIND_ITEM

using IndexKinds = KindList<ElemKind::Int32ITy, ElemKind::Int64ITy>;

/// The kinds of all \p Lists, in order.
template <class... Lists>
using JoinKinds = typename detail::Join<Lists...>::type;

/// Calls \p fn with the KindTag of \p kind when the list names it; false
/// when it does not (the caller refuses the instruction).
template <ElemKind... Ks, class Fn>
bool dispatchKind(KindList<Ks...>, ElemKind kind, Fn &&fn) {
  bool done = false;
  (void)std::initializer_list<int>{
      (!done && kind == Ks ? (fn(KindTag<Ks>{}), done = true, 0) : 0)...};
  return done;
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

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_KINDDISPATCH_H
