#ifndef TARQ_LIB_IMPORTER_COMMONOPERATORLOADERSUPPORT_H
#define TARQ_LIB_IMPORTER_COMMONOPERATORLOADERSUPPORT_H

// What the source files of the common operator loaders share beyond the
// class: shape texts for messages and the broadcast of two shapes.

#include "tarq/Importer/CommonOperatorLoader.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/ADT/ArrayRef.h"

#include <algorithm>
#include <string>

namespace tarq {
namespace detail {

/// "[2, 3]", for messages.
inline std::string shapeText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// The common shape of \p a and \p b aligned at their last dims, or false
/// when a pair of sizes differs with neither being 1.
inline bool broadcastShape(llvm::ArrayRef<dim_t> a, llvm::ArrayRef<dim_t> b,
                           ShapeVector &shape) {
  const size_t rank = std::max(a.size(), b.size());
  shape.assign(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const dim_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const dim_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) {
      return false;
    }
    shape[rank - 1 - i] = x == 1 ? y : x;
  }
  return true;
}

} // namespace detail
} // namespace tarq

#endif // TARQ_LIB_IMPORTER_COMMONOPERATORLOADERSUPPORT_H
