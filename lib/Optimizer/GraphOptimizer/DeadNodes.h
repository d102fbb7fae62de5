#ifndef TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_DEADNODES_H
#define TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_DEADNODES_H

#include "tarq/Graph/Graph.h"

namespace tarq {
namespace detail {

/// Erases every node of \p F that has no side effects and whose results
/// nobody reads, until none is left; true when anything was erased. The
/// rewrites of the compile pipeline leave the nodes they replace this way.
inline bool eraseDeadNodes(Function &F) {
  bool changed = false;
  bool erased = true;
  while (erased) {
    erased = false;
    // Last to first: users go before the producers they leave dead.
    NodesList &nodes = F.getNodes();
    for (auto it = nodes.rbegin(); it != nodes.rend();) {
      Node *N = &*it++;
      if (N->hasUsers() || N->hasSideEffects()) {
        continue;
      }
      F.eraseNode(N);
      erased = changed = true;
    }
  }
  return changed;
}

} // namespace detail
} // namespace tarq

#endif // TARQ_LIB_OPTIMIZER_GRAPHOPTIMIZER_DEADNODES_H
