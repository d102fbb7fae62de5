#ifndef TARQ_GRAPH_NODECLASSSUPPORT_H
#define TARQ_GRAPH_NODECLASSSUPPORT_H

// Helpers of the generated node classes.

#include "tarq/Graph/Node.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"

namespace tarq {

class GraphGradMapper;

/// Stops the program unless \p idx names an input of \p node.
void checkInputIndex(const Node &node, unsigned idx, unsigned numInputs);
/// Stops the program unless \p idx names a result of \p node.
void checkResultIndex(const Node &node, unsigned idx, unsigned numResults);

/// The gradient \p mapper holds for \p result. A result without one would
/// leave the gradient node with an empty input: that is a broken invariant
/// of the differentiation.
NodeValue requireGradient(GraphGradMapper &mapper, NodeValue result);

/// Element-wise float equality: NaN equals nothing, 0 equals -0.
inline bool floatListsEqual(llvm::ArrayRef<float> a, llvm::ArrayRef<float> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

/// The hash of a float list: its bit patterns in order.
llvm::hash_code hashFloatRange(llvm::ArrayRef<float> list);

} // namespace tarq

#endif // TARQ_GRAPH_NODECLASSSUPPORT_H
