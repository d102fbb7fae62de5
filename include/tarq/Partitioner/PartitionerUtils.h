#ifndef TARQ_PARTITIONER_PARTITIONERUTILS_H
#define TARQ_PARTITIONER_PARTITIONERUTILS_H

#include "tarq/Graph/NodeValue.h"
#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseSet.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarq {

class Function;
class Node;

/// The memory of \p nodes, adding them one at a time in set order.
GraphMemInfo getGraphMemInfo(const NodesSet &nodes, unsigned contextCount);
/// \p info of \p nodes updated for \p node joining them; the output size is
/// recomputed over the grown set.
GraphMemInfo updateGraphMemInfoByAddingNode(const NodesSet &nodes,
                                            const GraphMemInfo &info,
                                            Node *node);
/// The memory of the whole function \p F.
GraphMemInfo getFunctionMemory(Function *F);
/// Bytes of \p node's results that a node outside \p nodes uses.
uint64_t getOutMemPerNode(const NodesSet &nodes, const Node *node);
/// Bytes of \p node's storage inputs, once per input slot; 0 for a Save.
uint64_t getNodeMemUsage(const Node *node);
/// A roofline estimate of \p node's run time on the backend of \p info.
float getNodeComputeTime(const Node *node, const BackendInfo &info);
/// The distinct producers of \p node's inputs, storage left out.
NodesSet getInputs(const Node *node);
/// The users of \p nodes outside them, each once, greatest name first.
SortedNodeList getOutUsers(const NodesSet &nodes);
/// The users outside \p nodes whose every input is storage or produced in
/// \p nodes, each once, greatest name first.
SortedNodeList getOutUsersWithOnePredecessor(const NodesSet &nodes);
/// The nodes of \p F by the length of their longest path to a node without
/// users: level 0 holds the nodes without users. Each level is sorted by
/// name, greatest first.
std::vector<std::vector<Node *>> getBFSLevel(Function *F);
/// The kinds of a comma-separated list of node class names without the
/// "Node" suffix; an unknown name stops the program.
std::set<Kinded::Kind> generateNodeKindsSet(llvm::StringRef names);
/// generateNodeKindsSet without the stop: an unknown name is an error.
Expected<std::set<Kinded::Kind>> parseNodeKindsSet(llvm::StringRef names);
/// Logs the memory summary of every partition of \p mapping.
void logPartitionInfo(const NodeToFunctionMap &mapping);

/// Hashes values for the standard unordered containers.
struct NodeValueHash {
  size_t operator()(const NodeValue &v) const {
    return llvm::DenseMapInfo<NodeValue>::getHashValue(v);
  }
};

/// One embedding table of a sparse network and the nodes that go with it.
struct SLSTableInfo {
  Node *node;
  std::unordered_set<Node *> neighbors;
  std::unordered_set<NodeValue, NodeValueHash> frontier;
  uint64_t numBytesInTable;
  uint32_t deviceId;
  NodeValue output;
  uint64_t cost;
};

/// One card during table placement.
struct SLSDeviceInfo {
  uint32_t deviceId;
  uint64_t availableMemoryBytes;
  uint64_t cost;
};

/// Per card, the values that leave it.
using FrontierValueSet = std::unordered_set<NodeValue, NodeValueHash>;

/// Whether \p node is one of the embedding-table kinds.
bool isSLSNode(const Node *node);
/// Whether the producer of every input of \p node is of kind \p kind.
bool checkNodeInputsAllKind(const Node *node, Kinded::Kind kind);

/// Places \p table on the first card of \p devices that can hold it, or on
/// the card of an earlier table that listed it among its neighbours.
Error assignSlsTableToFirstAvailableDevice(
    SLSTableInfo &table, std::vector<SLSDeviceInfo> &devices,
    std::vector<NodesSet> &nodesets, std::vector<FrontierValueSet> &frontiers,
    unsigned contextCount, std::unordered_map<Node *, size_t> &placed);
/// Places large tables by memory, then small ones by cost; on failure the
/// three lists are as they were.
Error assignSlsTablesToDevices(std::vector<SLSTableInfo> &tables,
                               std::vector<SLSDeviceInfo> &devices,
                               std::vector<FrontierValueSet> &frontiers,
                               unsigned contextCount);
/// Places every table, largest first, on the cheapest card that holds it;
/// on failure the three lists are as they were.
Error assignSlsTablesToDevicesGreedy(std::vector<SLSTableInfo> &tables,
                                     std::vector<SLSDeviceInfo> &devices,
                                     std::vector<FrontierValueSet> &frontiers,
                                     unsigned contextCount);
/// The table listing, as logged.
std::string formatSlsTableInfo(llvm::ArrayRef<SLSTableInfo> tables);
/// The card listing, as logged.
std::string formatSlsDeviceInfo(llvm::ArrayRef<SLSDeviceInfo> devices,
                                const std::vector<NodesSet> &nodesets,
                                unsigned contextCount);
void printSlsTableInfo(llvm::ArrayRef<SLSTableInfo> tables, bool verbose);
void printSlsDeviceInfo(llvm::ArrayRef<SLSDeviceInfo> devices,
                        const std::vector<NodesSet> &nodesets,
                        unsigned contextCount, bool verbose);

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONERUTILS_H
