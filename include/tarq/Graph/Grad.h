#ifndef TARQ_GRAPH_GRAD_H
#define TARQ_GRAPH_GRAD_H

#include "tarq/Graph/Node.h"
#include "tarq/Graph/NodeValue.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarq {
class Placeholder;
} // namespace tarq

namespace std {
/// The hash of tables keyed by node results: the string hash of the node's
/// name XOR the result number shifted left by 8 bits. Nodes of equal names
/// collide and are told apart by equality, so a key's node must keep its
/// name while it is in a table.
template <> struct hash<tarq::NodeValue> {
  size_t operator()(const tarq::NodeValue &value) const {
    llvm::StringRef name;
    if (value.getNode()) {
      name = value.getNode()->getName();
    }
    return hash<string_view>()(string_view(name.data(), name.size())) ^
           (size_t(value.getResNo()) << 8);
  }
};
} // namespace std

namespace tarq {

class Function;

/// The gradients of one differentiation: from an activation to the value of
/// its gradient. The differentiated nodes' getGrad read and record here.
class GraphGradMapper {
  Function *F_;
  std::unordered_map<NodeValue, NodeValue> map_;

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

/// Lists every node a walk reaches once, each after all of its inputs.
class PostOrderVisitor : public NodeWalker {
  std::vector<Node *> postOrder_;
  llvm::DenseSet<const Node *> visited_;

public:
  void post(Node *parent, Node *node) override;
  bool shouldVisit(Node *parent, Node *node) override;
  bool shouldVisit(const Node *parent, const Node *node) override;

  /// The nodes in the order their walks were completed.
  llvm::ArrayRef<Node *> getPostOrder() const { return postOrder_; }
};

/// The settings of the stochastic-gradient-descent updates.
struct TrainingConfig {
  float L1Decay{0.0f};
  float L2Decay{0.0f};
  float learningRate{0.0f};
  float momentum{0.0f};
  unsigned batchSize{1};
};

/// Pairs of a placeholder and the placeholder its gradient is saved into.
using PlaceholderGradientList =
    std::list<std::pair<Placeholder *, Placeholder *>>;

/// A training copy of \p F, named \p newFunctionName (or F's name followed
/// by "_grad"), holding F's nodes, their gradients and, without
/// \p gradients, an SGD update saved into every trainable placeholder; with
/// \p gradients, the placeholders' gradients are saved into new
/// placeholders instead and listed there. \p F is not changed. Nodes that
/// no gradient reaches are passed over; a node that needs a gradient but
/// whose kind has no rule ends the program.
Function *differentiate(Function *F, const TrainingConfig &config,
                        llvm::StringRef newFunctionName = "",
                        PlaceholderGradientList *gradients = nullptr);

} // namespace tarq

#endif // TARQ_GRAPH_GRAD_H
