#ifndef TARQ_OPTIMIZER_LOWER_LOWER_H
#define TARQ_OPTIMIZER_LOWER_LOWER_H

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

namespace tarq {

class Backend;
class Function;
class Node;

/// Replaces the high-level nodes of \p F by equivalent subgraphs of simpler
/// kinds (matrix products, element-wise arithmetic, reshapes, slices), so
/// that a backend needs kernels for the simple kinds only. A node is left in
/// place when \p B (if given) does not want it lowered or its kind is in
/// \p doNotLowerKinds. Every replaced result is recorded in the context's
/// lowered-node map, when it has one. Replaced nodes are removed at the end.
void lower(Function *F, CompilationContext &cctx, const Backend *B = nullptr,
           const KindSet &doNotLowerKinds = {});

/// Rewrites one node of \p F. True for every kind that has a lowering, also
/// when the node did not meet its conditions and stayed as it was; false
/// for the other kinds and for a convolution that is no fully-connected
/// layer.
bool lowerNode(Function *F, Node *node, CompilationContext &cctx);

} // namespace tarq

#endif // TARQ_OPTIMIZER_LOWER_LOWER_H
