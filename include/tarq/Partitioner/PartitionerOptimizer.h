#ifndef TARQ_PARTITIONER_PARTITIONEROPTIMIZER_H
#define TARQ_PARTITIONER_PARTITIONEROPTIMIZER_H

#include "tarq/Partitioner/PartitionerTypes.h"

#include <map>
#include <utility>

namespace tarq {

class Module;

/// The nodes of each partition, partitions in ascending name order.
using PartitionNodeSets = std::map<Function *, NodesSet, FunctionNameComparator>;

/// Moves boundary nodes into the partition that feeds them when that fits
/// in \p availableMemory and does not raise the partition's output bytes;
/// a partition that empties disappears, with its function.
void optimizeCommunicationCost(NodeToFunctionMap &partitions,
                               PartitionNodeSets &nodesSets, Module *mod,
                               uint64_t availableMemory);
/// Merges a partition into its only successor while the estimate stays
/// below \p availableMemory.
void partitionsCombine(NodeToFunctionMap &partitions,
                       PartitionNodeSets &nodesSets, Module *mod,
                       uint64_t availableMemory);
/// Smaller memory first.
bool sortMinMemory(const std::pair<Function *, uint64_t> &lhs,
                   const std::pair<Function *, uint64_t> &rhs);

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONEROPTIMIZER_H
