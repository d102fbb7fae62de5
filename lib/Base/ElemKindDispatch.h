#ifndef TARQ_LIB_BASE_ELEMKINDDISPATCH_H
#define TARQ_LIB_BASE_ELEMKINDDISPATCH_H

#include "tarq/Base/Type.h"

namespace tarq {
namespace detail {

/// Names a storage type for a generic callable.
template <class T> struct StorageTag { using type = T; };

/// Calls \p fn with the StorageTag of \p kind's storage type. Kinds that
/// share a storage type ("ui8", "uindex8" and the fused kinds; "i32" and
/// "index32"; "index64" and "i64") reach the same instance of \p fn. Returns
/// false, calling nothing, for a value outside the element kinds.
template <class Fn> bool dispatchOnStorage(ElemKind kind, Fn &&fn) {
  switch (kind) {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED)              \
  case ElemKind::ID:                                                           \
    fn(StorageTag<STORAGE>{});                                                 \
    return true;
#include "tarq/Base/ElemKinds.def"
  }
  return false;
}

} // namespace detail
} // namespace tarq

#endif // TARQ_LIB_BASE_ELEMKINDDISPATCH_H
