// Helpers that several families of graph builders share: shapes in
// messages and checked dimensions. Private to lib/Graph.

#ifndef TARQ_LIB_GRAPH_BUILDERSUPPORT_H
#define TARQ_LIB_GRAPH_BUILDERSUPPORT_H

#include "tarq/Base/Type.h"

#include "llvm/ADT/ArrayRef.h"

#include "glog/logging.h"

#include <cstdint>
#include <limits>
#include <string>

namespace tarq {
namespace builders {

/// "[2, 3]", for messages.
inline std::string dimsText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// \p value as a dimension; shapes are computed in 64 bits, and a value
/// beyond 32 bits is refused rather than wrapped into a wrong shape.
inline dim_t toDim(uint64_t value, const char *builder, const char *what) {
  CHECK_LE(value, uint64_t(std::numeric_limits<dim_t>::max()))
      << builder << ": " << what << " " << value << " does not fit a dimension";
  return dim_t(value);
}

} // namespace builders
} // namespace tarq

#endif // TARQ_LIB_GRAPH_BUILDERSUPPORT_H
