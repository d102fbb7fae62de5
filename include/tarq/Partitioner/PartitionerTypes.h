#ifndef TARQ_PARTITIONER_PARTITIONERTYPES_H
#define TARQ_PARTITIONER_PARTITIONERTYPES_H

#include "tarq/Graph/Node.h"
#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/Runtime/RuntimeTypes.h"

#include "llvm/ADT/StringMap.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

class Backend;
class Function;

/// Nodes ordered by address.
using NodesSet = std::set<Node *>;
/// Node lists the partitioner hands out are sorted by name, greatest first.
using SortedNodeList = std::vector<Node *>;

/// The memory a node set needs: what it reads from outside, what it
/// produces for outside use and the constants it reads. Its total on a
/// device is constantSize + contextCount * (inputSize + outputSize).
struct GraphMemInfo {
  uint64_t inputSize{0};
  uint64_t outputSize{0};
  /// Constants and static placeholders read.
  uint64_t constantSize{0};
  uint32_t contextCount{1};
  uint32_t inputCount{0};
  /// Input placeholders that another function of the module writes.
  uint32_t inputFromPeersCount{0};
  /// The part of constantSize from static placeholders.
  uint64_t deferredConstantSize{0};

  uint64_t getTotalMemSize() const {
    return constantSize + uint64_t(contextCount) * (inputSize + outputSize);
  }
  bool operator==(const GraphMemInfo &o) const {
    return inputSize == o.inputSize && outputSize == o.outputSize &&
           constantSize == o.constantSize && contextCount == o.contextCount &&
           inputCount == o.inputCount &&
           inputFromPeersCount == o.inputFromPeersCount &&
           deferredConstantSize == o.deferredConstantSize;
  }
};

/// What the partitioner knows of one backend of the host.
struct BackendInfo {
  uint64_t deviceCount{0};
  /// The largest available memory among the backend's devices.
  uint64_t memorySize{0};
  uint64_t availableResourceCount{0};
  uint64_t sramCapacity{0};
  float peakCompute{0};
  float peakDramBw{0};
  float peakSramBw{0};
  /// Not owned.
  Backend *backend{nullptr};
  /// Kinds that must not go to the backend.
  std::set<Kinded::Kind> nonSupportedNodesKinds;
  /// Kinds the backend is restricted to; empty: no restriction.
  std::set<Kinded::Kind> supportedNodesKinds;
};

/// Orders functions by name, byte by byte as unsigned; a prefix first.
struct FunctionNameComparator {
  bool operator()(const Function *lhs, const Function *rhs) const;
};

/// Functions by name with their backend.
using FunctionToBackendNameMap =
    std::map<Function *, std::string, FunctionNameComparator>;

/// The working plan of a partitioning flow: the partition of each node and
/// the backend, memory, hints, options, logical devices and replication
/// count of each partition. The functions belong to the module.
class NodeToFunctionMap final {
public:
  void createPartition(Function *F, llvm::StringRef backendName);
  void addNode(Node *N, Function *F) { partitionOfNode_[N] = F; }
  /// Null for a node without partition.
  Function *getPartitionOf(Node *N) const;
  const std::list<Function *> &getPartitions() const { return partitions_; }
  /// Every node's partition, deleted partitions included.
  const std::unordered_map<Node *, Function *> &getNodeAssignments() const {
    return partitionOfNode_;
  }
  size_t getNumPartitions() const { return partitions_.size(); }
  std::string getPartitionBackendName(Function *F) const;

  void setMemInfo(Function *F, const GraphMemInfo &info) { memInfo_[F] = info; }
  GraphMemInfo getMemInfo(Function *F) const;
  void setBackendHints(Function *F, const BackendHints &hints) {
    backendHints_[F] = hints;
  }
  BackendHints getBackendHints(Function *F) const;
  void setBackendSpecificOpts(Function *F,
                              const std::map<std::string, std::string> &opts) {
    backendOpts_[F] = opts;
  }
  std::map<std::string, std::string> getBackendSpecificOpts(Function *F) const;
  void appendLogicalDeviceID(Function *F, runtime::DeviceIDTy id) {
    logicalDevices_[F].push_back(id);
  }
  std::vector<runtime::DeviceIDTy> getLogicalDeviceIDList(Function *F) const;
  /// Forgets every partition's logical devices.
  void clearLogicalDeviceIDs() { logicalDevices_.clear(); }
  void setReplicationCount(Function *F, uint32_t count) {
    replicationCount_[F] = count;
  }
  uint32_t getReplicationCount(Function *F) const;

  /// Takes over \p other's partitions with their backends and memory, and
  /// its node assignments.
  void insert(NodeToFunctionMap &other);
  /// Forgets \p F as a partition; its node assignments, logical devices and
  /// replication count stay.
  void deletePartition(Function *F);

private:
  std::list<Function *> partitions_;
  std::unordered_map<Node *, Function *> partitionOfNode_;
  std::map<Function *, std::string, FunctionNameComparator> backendName_;
  std::unordered_map<Function *, GraphMemInfo> memInfo_;
  std::unordered_map<Function *, BackendHints> backendHints_;
  std::unordered_map<Function *, std::map<std::string, std::string>>
      backendOpts_;
  std::map<Function *, std::vector<runtime::DeviceIDTy>> logicalDevices_;
  std::map<Function *, uint32_t> replicationCount_;
};

namespace runtime {

/// A user's partition plan: the partitions of one function, by index.
struct PartitionConfig {
  std::string funcName;
  /// 0: no plan.
  uint64_t numOfPartitions{0};
  std::vector<std::string> backendNames;
  std::vector<std::string> partitionNames;
  std::vector<BackendHints> backendHints;
  /// Empty: the partitioner assigns logical devices.
  std::vector<std::vector<uint32_t>> logicalIDs;
  llvm::StringMap<uint64_t> nodeToPartition;
  std::map<uint32_t, uint32_t> replicationCounts;

  bool enabled() const { return numOfPartitions > 0; }
};

} // namespace runtime

using runtime::DAGListTy;

/// Backend summaries by backend name.
using BackendMapTy = std::map<std::string, BackendInfo>;

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONERTYPES_H
