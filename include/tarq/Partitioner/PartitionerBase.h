#ifndef TARQ_PARTITIONER_PARTITIONERBASE_H
#define TARQ_PARTITIONER_PARTITIONERBASE_H

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Runtime/RuntimeTypes.h"

#include "llvm/ADT/StringRef.h"

#include <vector>

namespace tarq {

class Function;
class Module;

/// Per function, per node: the backend's named option lists.
using BackendSpecificNodeInfo =
    decltype(BackendOptions::backendSpecificNodeInfo);

/// What every partitioning flow ends with: turning a plan into partition
/// functions joined by placeholders, and the DAG of those partitions.
class PartitionerBase {
public:
  virtual ~PartitionerBase() = default;

  /// Materialises \p mapping: clones the nodes of \p funcs into their
  /// partitions (unless \p skipCloning, when they already live there), cuts
  /// every edge between two partitions with a Save and a placeholder, and
  /// builds the DAG named \p funcName. The DAG is returned when \p saveDAG.
  DAGListTy doPartitioning(llvm::StringRef funcName,
                           std::vector<Function *> funcs, Module *mod,
                           NodeToFunctionMap &mapping, bool saveDAG,
                           BackendSpecificNodeInfo &nodeInfo,
                           bool skipCloning = false);

  /// Draws the first DAG of \p dags as a DOT file.
  void dumpDAG(llvm::StringRef dotFilename, const DAGListTy &dags) const;
};

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONERBASE_H
