#ifndef TARQ_GRAPH_GRAD_H
#define TARQ_GRAPH_GRAD_H

#include "tarq/Graph/NodeValue.h"

#include "llvm/ADT/DenseMap.h"

namespace tarq {

class Function;

/// The gradients of one differentiation: from an activation to the value of
/// its gradient. The differentiated nodes' getGrad read and record here.
class GraphGradMapper {
  Function *F_;
  llvm::DenseMap<NodeValue, NodeValue> map_;

public:
  explicit GraphGradMapper(Function *F) : F_(F) {}

  /// Records \p gradient for \p activation; a second contribution is summed
  /// with the first by an "updateGrad" add node in the function.
  void addGradient(NodeValue activation, NodeValue gradient);

  /// The gradient recorded for \p activation; the empty value, recorded,
  /// when there is none.
  NodeValue getGradient(NodeValue activation);

  bool hasGradient(NodeValue activation) const {
    return map_.count(activation) != 0;
  }
};

} // namespace tarq

#endif // TARQ_GRAPH_GRAD_H
