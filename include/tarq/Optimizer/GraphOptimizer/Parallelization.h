#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_PARALLELIZATION_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_PARALLELIZATION_H

#include "tarq/Graph/Graph.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/DenseMap.h"

#include <cstdint>

namespace tarq {

/// How parallelizeOps splits one node.
enum class ParallelTransformKind : uint32_t {
  /// Left alone.
  None = 0,
  /// Cut along the batch dimension.
  DataParallel = 1,
  /// Cut along axis 1 (as ModelParallelAxis1).
  ModelParallel = 2,
  ModelParallelAxis1 = 3,
  ModelParallelAxis2 = 4,
  ModelParallelAxis3 = 5,
  ModelParallelAxis4 = 6,
  ModelParallelAxis5 = 7,
};

/// Computes each node of \p F named in \p parOpts as several chunks of its
/// result (\p chunkCountMap entries, else \p defaultNumOfChunks of them; the
/// model-parallel chunks aligned to \p modelSplitAlignment elements) joined
/// by a Concat. Returns, for each node replaced, the Concat that took over
/// its users; the replaced nodes stay without users.
Expected<llvm::DenseMap<Node *, ConcatNode *>>
parallelizeOps(Function *F,
               const llvm::DenseMap<Node *, uint64_t> &chunkCountMap,
               const llvm::DenseMap<Node *, ParallelTransformKind> &parOpts,
               uint64_t defaultNumOfChunks = 1,
               uint64_t modelSplitAlignment = 1);

/// Cuts every FullyConnected of \p F whose output width is at least
/// \p minOutputsToSplit into \p numOfChunks narrower ones over bands of its
/// weight columns and bias, joined by a Concat, and cuts the new ones again
/// while they stay that wide. True when anything was cut.
bool executeVerticalFCWeightsSplit(Function *F, unsigned numOfChunks,
                                   unsigned minOutputsToSplit);

/// Gives every quantized Relu of \p F whose quantized range reaches below
/// zero the parameters of its range from zero up, and does the same for the
/// data-movement nodes (Reshape, Transpose, Concat, Slice, Tile, Broadcast)
/// that carry such a result on. A node that feeds a node with side effects
/// keeps its type.
void updateQuantReluTypes(Function *F);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_PARALLELIZATION_H
