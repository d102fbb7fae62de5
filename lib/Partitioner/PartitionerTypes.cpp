/*
 * Keeps the tables that describe a partitioning: the list of partitions, the partition of each
 * node, and per-function properties. Lookups return a default for a function or node that was
 * never entered, so callers need no separate existence check.
 */
#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <algorithm>

namespace tarq {

// Functions with equal names compare as equivalent, so an ordered container using this comparator
// holds only one of them. Neither pointer may be null.
bool FunctionNameComparator::operator()(const Function *lhs,
                                        const Function *rhs) const {
  // StringRef compares bytes as unsigned; a prefix sorts first.
  return lhs->getName().compare(rhs->getName()) < 0;
}

// Appends without looking for F, so a second call for the same function lists it twice and
// replaces its backend name.
void NodeToFunctionMap::createPartition(Function *F,
                                        llvm::StringRef backendName) {
  partitions_.push_back(F);
  backendName_[F] = backendName.str();
}

// Null means the node was never assigned; doPartitioning treats that as fatal for the nodes it
// clones.
Function *NodeToFunctionMap::getPartitionOf(Node *N) const {
  auto it = partitionOfNode_.find(N);
  return it == partitionOfNode_.end() ? nullptr : it->second;
}

std::string NodeToFunctionMap::getPartitionBackendName(Function *F) const {
  auto it = backendName_.find(F);
  return it == backendName_.end() ? std::string() : it->second;
}

GraphMemInfo NodeToFunctionMap::getMemInfo(Function *F) const {
  auto it = memInfo_.find(F);
  return it == memInfo_.end() ? GraphMemInfo() : it->second;
}

BackendHints NodeToFunctionMap::getBackendHints(Function *F) const {
  auto it = backendHints_.find(F);
  return it == backendHints_.end() ? BackendHints() : it->second;
}

std::map<std::string, std::string>
NodeToFunctionMap::getBackendSpecificOpts(Function *F) const {
  auto it = backendOpts_.find(F);
  return it == backendOpts_.end() ? std::map<std::string, std::string>()
                                  : it->second;
}

std::vector<runtime::DeviceIDTy>
NodeToFunctionMap::getLogicalDeviceIDList(Function *F) const {
  auto it = logicalDevices_.find(F);
  return it == logicalDevices_.end() ? std::vector<runtime::DeviceIDTy>()
                                     : it->second;
}

// The default is 1, a single copy, rather than 0.
uint32_t NodeToFunctionMap::getReplicationCount(Function *F) const {
  auto it = replicationCount_.find(F);
  return it == replicationCount_.end() ? 1 : it->second;
}

// Entries of other win where both maps know the same node or function. other must be a different
// object, since the loop would otherwise append to the list it is walking.
void NodeToFunctionMap::insert(NodeToFunctionMap &other) {
  for (Function *F : other.partitions_) {
    createPartition(F, other.getPartitionBackendName(F));
    memInfo_[F] = other.getMemInfo(F);
  }
  for (const auto &entry : other.partitionOfNode_) {
    partitionOfNode_[entry.first] = entry.second;
  }
}

// Node assignments are not touched, so nodes have to be moved with addNode first, as the optimizer
// does.
void NodeToFunctionMap::deletePartition(Function *F) {
  partitions_.remove(F);
  backendName_.erase(F);
  memInfo_.erase(F);
  backendHints_.erase(F);
  backendOpts_.erase(F);
}

} // namespace tarq
