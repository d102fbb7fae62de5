// Small readers of values that the verification rules of every family
// share. Private to lib/Graph.

#ifndef TARQ_LIB_GRAPH_VERIFYRULESSUPPORT_H
#define TARQ_LIB_GRAPH_VERIFYRULESSUPPORT_H

#include "tarq/Graph/Node.h"
#include "tarq/Graph/NodeValue.h"
#include "tarq/Graph/VerifierHelper.h"

#include "llvm/ADT/ArrayRef.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarq {
namespace rules {

using EqU64 = CompareOperatorEqual<uint64_t>;
using GeU64 = CompareOperatorGreaterEqual<uint64_t>;
using GtU64 = CompareOperatorGreaterThan<uint64_t>;
using LeU64 = CompareOperatorLessEqual<uint64_t>;
using LtU64 = CompareOperatorLess<uint64_t>;
using Dims = llvm::ArrayRef<dim_t>;

constexpr ElemKind kIndexKinds[] = {ElemKind::Int64ITy, ElemKind::Int32ITy};

inline uint64_t rankOf(NodeValue v) { return v.dims().size(); }

/// Dimension \p i of \p v, or 0 past its rank: rules go on reading a value
/// whose rank check has failed, and must stay within its dimensions.
inline dim_t dimOf(NodeValue v, uint64_t i) {
  Dims d = v.dims();
  return i < d.size() ? d[i] : 0;
}

inline dim_t lastDimOf(NodeValue v) {
  Dims d = v.dims();
  return d.empty() ? 0 : d.back();
}

/// The dims of \p v without the first one (none for a value without dims).
inline llvm::ArrayRef<unsigned> dimsAfterFirst(NodeValue v) {
  Dims d = v.dims();
  return d.empty() ? d : d.drop_front();
}

/// The dimensions of \p v from \p from on (none past its rank).
inline std::vector<dim_t> dimsFrom(NodeValue v, uint64_t from) {
  Dims d = v.dims();
  return from < d.size() ? std::vector<dim_t>(d.begin() + from, d.end())
                         : std::vector<dim_t>();
}

/// Number of elements, in 64 bits.
inline uint64_t countOf(NodeValue v) { return v.getType()->size(); }

inline bool isQuantized(NodeValue v) {
  return v.getType()->isQuantizedType();
}

/// \p N as a plain Node, so that a check reports the short context.
inline const Node *shortOf(const Node *N) { return N; }

inline bool isKindOneOf(ElemKind kind, llvm::ArrayRef<ElemKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

/// A message followed by a decimal index.
inline std::string indexed(const char *msg, uint64_t i) {
  return msg + std::to_string(i);
}

} // namespace rules
} // namespace tarq

#endif // TARQ_LIB_GRAPH_VERIFYRULESSUPPORT_H
