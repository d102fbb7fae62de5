/*
 * Improves an existing partitioning in place, before the graph itself is cut.
 * optimizeCommunicationCost pulls single nodes into the partition that produces all their graph
 * inputs, and partitionsCombine joins a whole partition to its only successor. Both check
 * availableMemory first and then update the mapping, the node sets and the module together, so a
 * partition that has lost its nodes disappears from all three.
 */
#include "tarq/Partitioner/PartitionerOptimizer.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/PartitionerUtils.h"

namespace tarq {

bool sortMinMemory(const std::pair<Function *, uint64_t> &lhs,
                   const std::pair<Function *, uint64_t> &rhs) {
  return lhs.second < rhs.second;
}

namespace {

/// Whether \p N reads a Constant or Placeholder value that other nodes read
/// too: moving it would need the storage in two partitions.
bool readsSharedStorage(Node *N) {
  for (unsigned i = 0, e = N->getNumInputs(); i < e; i++) {
    NodeValue v = N->getNthInput(i);
    if (v.getNode() && v.getNode()->isStorage() && v.getNumUsers() != 1) {
      return true;
    }
  }
  return false;
}

} // namespace

void optimizeCommunicationCost(NodeToFunctionMap &partitions,
                               PartitionNodeSets &nodesSets, Module *mod,
                               uint64_t availableMemory) {
  // Every move puts a node into the partition of its producers, earlier in
  // the pipeline, so the passes end.
  bool moved = true;
  while (moved && !nodesSets.empty()) {
    moved = false;
    for (auto it = nodesSets.begin(); it != nodesSets.end(); ++it) {
      Function *C = it->first;
      NodesSet &setC = it->second;
      // This list is a snapshot. It stays usable while candidates move, because setC only grows
      // and so keeps containing their producers.
      const SortedNodeList candidates = getOutUsersWithOnePredecessor(setC);
      if (candidates.empty()) {
        continue;
      }
      GraphMemInfo cost = partitions.getMemInfo(C);
      const unsigned contextCount = cost.contextCount;
      for (Node *X : candidates) {
        const GraphMemInfo grown =
            updateGraphMemInfoByAddingNode(setC, cost, X);
        if (grown.getTotalMemSize() > availableMemory) {
          continue;
        }
        if (readsSharedStorage(X)) {
          continue;
        }
        // Looked up again for each candidate, since an earlier move may have emptied and deleted a
        // partition.
        Function *D = partitions.getPartitionOf(X);
        auto dIt = D ? nodesSets.find(D) : nodesSets.end();
        if (dIt == nodesSets.end()) {
          continue;
        }
        // Bytes of X that already have readers outside D are not held against the move. If C puts
        // out 80 bytes now and 100 with X, and 30 of X's bytes already leave D, then 70 is not
        // above 80 and X moves.
        const uint64_t out = getOutMemPerNode(dIt->second, X);
        // Unsigned on purpose: a difference below zero wraps and skips.
        if (grown.outputSize - out > cost.outputSize) {
          continue;
        }
        setC.insert(X);
        dIt->second.erase(X);
        cost = grown;
        partitions.addNode(X, C);
        partitions.setMemInfo(C, grown);
        // D leaves the mapping and the sets before the module erases it, so neither keeps a
        // pointer to an erased function.
        if (dIt->second.empty()) {
          partitions.deletePartition(D);
          nodesSets.erase(dIt);
          mod->eraseFunction(D);
        } else {
          partitions.setMemInfo(D, getGraphMemInfo(dIt->second, contextCount));
        }
        moved = true;
      }
    }
  }
}

void partitionsCombine(NodeToFunctionMap &partitions,
                       PartitionNodeSets &nodesSets, Module *mod,
                       uint64_t availableMemory) {
  if (partitions.getNumPartitions() == 0) {
    return;
  }
  size_t before;
  // Repeats because a merge can leave C with a new single successor that an earlier pass could not
  // join.
  do {
    before = partitions.getNumPartitions();
    for (auto it = nodesSets.begin(); it != nodesSets.end(); ++it) {
      Function *C = it->first;
      NodesSet &setC = it->second;
      const SortedNodeList users = getOutUsers(setC);
      if (users.empty()) {
        continue;
      }
      bool oneSuccessor = true;
      for (size_t i = 1; i < users.size() && oneSuccessor; i++) {
        oneSuccessor = partitions.getPartitionOf(users[i - 1]) ==
                       partitions.getPartitionOf(users[i]);
      }
      if (!oneSuccessor) {
        continue;
      }
      Function *D = partitions.getPartitionOf(users.front());
      auto dIt = D ? nodesSets.find(D) : nodesSets.end();
      if (dIt == nodesSets.end() || dIt == it) {
        continue;
      }
      // A copy, because the nodes are still needed for merging while the entry behind dIt is about
      // to be erased.
      const NodesSet setD = dIt->second;
      const GraphMemInfo c = partitions.getMemInfo(C);
      const GraphMemInfo d = partitions.getMemInfo(D);
      // With constants 10 and 5, inputs 20 and 30, outputs 30 and 8 and one context each, this
      // gives 15 + 50 + 38 - 30 = 73. An estimate equal to availableMemory is refused.
      const uint64_t estimate =
          c.constantSize + d.constantSize +
          uint64_t(c.contextCount) * (c.inputSize + c.outputSize) +
          uint64_t(d.contextCount) * (d.inputSize + d.outputSize) -
          c.outputSize;
      if (estimate >= availableMemory) {
        continue;
      }
      for (Node *N : setD) {
        partitions.addNode(N, C);
      }
      GraphMemInfo merged;
      // C's whole output goes to D, so it drops out of the joint input: 20 + 30 - 30 = 20 in the
      // same example.
      merged.inputSize = c.inputSize + d.inputSize - c.outputSize;
      merged.outputSize = d.outputSize;
      merged.constantSize = c.constantSize + d.constantSize;
      merged.contextCount = 1;
      partitions.setMemInfo(C, merged);
      setC.insert(setD.begin(), setD.end());
      partitions.deletePartition(D);
      nodesSets.erase(dIt);
      mod->eraseFunction(D);
    }
  } while (partitions.getNumPartitions() != before);
}

} // namespace tarq
