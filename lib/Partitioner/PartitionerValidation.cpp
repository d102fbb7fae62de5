/*
 * Gives the partitions of a mapping their logical device ids and checks the outcome against what
 * the backends offer. assignLogicalDeviceID writes the id lists that logicalDevicesValidation and
 * resourceCountValidation read, so it has to run before them; memoryUsageValidation looks at
 * partition sizes alone. dagValidation is separate and checks the shape of a finished DAG. The
 * validations return an Error at the first breach they meet.
 */
#include "tarq/Partitioner/PartitionerValidation.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/PartitionerOptimizer.h"
#include "tarq/Partitioner/PartitionerUtils.h"

#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <algorithm>
#include <unordered_set>

namespace tarq {

namespace {

/// The record of \p name; a backend the map lacks has no devices.
const BackendInfo &infoOf(const BackendMapTy &backendMap,
                          const std::string &name) {
  // Static, because a reference to it is returned and has to outlive the call.
  static const BackendInfo none;
  auto it = backendMap.find(name);
  return it == backendMap.end() ? none : it->second;
}

} // namespace

// Returns how many logical ids were handed out. Ids keep counting up across backends, so two
// backends do not share one. Partitions share a device only when the whole map has more partitions
// than their backend has devices.
uint64_t assignLogicalDeviceID(NodeToFunctionMap &mapping,
                               const BackendMapTy &backendMap) {
  std::map<std::string, std::vector<Function *>> byBackend;
  for (Function *F : mapping.getPartitions()) {
    byBackend[mapping.getPartitionBackendName(F)].push_back(F);
  }
  const uint64_t totalPartitions = mapping.getNumPartitions();

  uint64_t logicalId = 0;
  for (const auto &entry : byBackend) {
    const BackendInfo &info = infoOf(backendMap, entry.first);
    const std::vector<Function *> &partitions = entry.second;
    if (totalPartitions <= info.deviceCount) {
      for (Function *F : partitions) {
        mapping.appendLogicalDeviceID(F, logicalId++);
      }
      continue;
    }

    std::vector<std::pair<Function *, uint64_t>> bySize;
    for (Function *F : partitions) {
      bySize.emplace_back(F, mapping.getMemInfo(F).getTotalMemSize());
    }
    std::sort(bySize.begin(), bySize.end(), sortMinMemory);
    uint64_t devicesLeft = info.deviceCount;
    uint64_t remaining = bySize.size();
    size_t next = 0;
    bool packed = true;
    while (remaining > 0) {
      // Reached only by a backend with no devices; the test also keeps the quota from dividing by
      // zero.
      if (devicesLeft == 0) {
        packed = false;
        break;
      }
      // The quota makes the last device take every remaining partition.
      const uint64_t quota = (remaining - 1) / devicesLeft;
      uint64_t sum = 0;
      size_t taken = 0;
      while (next + taken < bySize.size() &&
             sum + bySize[next + taken].second <= info.memorySize) {
        sum += bySize[next + taken].second;
        taken++;
      }
      // A device must take at least the rounded-up share of what is left. With 7 partitions and 3
      // devices the quota is 6 / 3 = 2, so the first device needs 3; with 4 left for 2 devices it
      // is 3 / 2 = 1, so the second needs 2; the last then needs the other 2.
      if (taken < quota + 1) {
        packed = false;
        break;
      }
      for (size_t i = 0; i < taken; i++) {
        mapping.appendLogicalDeviceID(bySize[next + i].first, logicalId);
      }
      logicalId++;
      next += taken;
      remaining -= taken;
      devicesLeft--;
    }
    if (!packed) {
      // One logical device per partition over the whole map; the
      // validation then reports the shortage of devices.
      mapping.clearLogicalDeviceIDs();
      // The ids of earlier backends were cleared as well, so numbering restarts at 0 and covers
      // the partitions of all backends.
      uint64_t position = 0;
      for (Function *F : mapping.getPartitions()) {
        mapping.appendLogicalDeviceID(F, position++);
      }
      return totalPartitions;
    }
  }
  return logicalId;
}

// Counts distinct ids per backend, so partitions sharing a device count once. The test runs after
// each partition and reports the count reached so far: with 3 devices and one id per partition, it
// fails at the fourth and reports 4.
Error logicalDevicesValidation(const NodeToFunctionMap &mapping,
                               const BackendMapTy &backendMap) {
  std::map<std::string, std::set<runtime::DeviceIDTy>> used;
  for (Function *F : mapping.getPartitions()) {
    const std::string backend = mapping.getPartitionBackendName(F);
    auto &ids = used[backend];
    for (runtime::DeviceIDTy id : mapping.getLogicalDeviceIDList(F)) {
      ids.insert(id);
    }
    const uint64_t deviceCount = infoOf(backendMap, backend).deviceCount;
    if (deviceCount < ids.size()) {
      logPartitionInfo(mapping);
      return MAKE_ERR(strFormat("Partition failed: the number of given(%s) "
                                "devices(%lu) is fewer than the required "
                                "minimal partitions(%zu).",
                                backend.c_str(), (unsigned long)deviceCount,
                                ids.size()));
    }
  }
  return Error::success();
}

// Each partition is compared alone and may fill the memory exactly. The sum for partitions sharing
// a device is bounded in assignLogicalDeviceID, while it packs.
Error memoryUsageValidation(const NodeToFunctionMap &mapping,
                            const BackendMapTy &backendMap) {
  VLOG(1) << "Entering mem validation";
  for (Function *F : mapping.getPartitions()) {
    const std::string backend = mapping.getPartitionBackendName(F);
    const uint64_t memory = mapping.getMemInfo(F).getTotalMemSize();
    const uint64_t available = infoOf(backendMap, backend).memorySize;
    VLOG(1) << "Comparing " << memory << " " << available << " for "
            << backend;
    if (memory > available) {
      logPartitionInfo(mapping);
      return MAKE_ERR(strFormat("Partition failed: the memory usage(%lu) of one "
                                "partition exceeds the available memory(%lu) "
                                "of given devices(%s).",
                                (unsigned long)memory, (unsigned long)available,
                                backend.c_str()));
    }
  }
  return Error::success();
}

Error resourceCountValidation(const NodeToFunctionMap &mapping,
                              const BackendMapTy &backendMap) {
  VLOG(1) << "Entering resource count validation";
  // Zero means that no limit was found yet. The first nonzero count becomes the limit for all
  // logical devices; if none turns up, the check passes.
  uint64_t available = 0;
  std::map<runtime::DeviceIDTy, uint64_t> usage;
  for (Function *F : mapping.getPartitions()) {
    if (available == 0) {
      available = infoOf(backendMap, mapping.getPartitionBackendName(F))
                      .availableResourceCount;
    }
    const GraphMemInfo info = mapping.getMemInfo(F);
    // Widened first, so that the product is computed in 64 bits. Partitions on one device add up:
    // 4 contexts with 3 peer inputs and 2 contexts with 5 use 12 + 10 = 22.
    const uint64_t used = uint64_t(info.contextCount) * info.inputFromPeersCount;
    for (runtime::DeviceIDTy id : mapping.getLogicalDeviceIDList(F)) {
      usage[id] += used;
    }
  }
  if (available == 0) {
    return Error::success();
  }
  for (const auto &entry : usage) {
    VLOG(1) << "Checking logical device " << entry.first
            << " resource count: " << entry.second
            << "is less than: " << available << "\n";
    if (entry.second > available) {
      return MAKE_ERR(strFormat("Partition failed: the resource count usage "
                                "(%lu) of one partition exceeds the available "
                                "resource count (%lu).",
                                (unsigned long)entry.second,
                                (unsigned long)available));
    }
  }
  return Error::success();
}

Error dagValidation(const runtime::DAG &dag) {
  const runtime::DAGNode *root = dag.root.get();
  // A root without children gives the walk nowhere to start, which is reported as a cycle too.
  if (!root || root->children.empty()) {
    return MAKE_ERR("Invalid partition: a cycle is detected.");
  }
  // A depth-first walk with an explicit stack: a child on the current path
  // closes a cycle.
  std::unordered_set<const runtime::DAGNode *> visited;
  std::unordered_set<const runtime::DAGNode *> onPath;
  std::vector<std::pair<const runtime::DAGNode *, size_t>> stack;
  visited.insert(root);
  onPath.insert(root);
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto &top = stack.back();
    const runtime::DAGNode *node = top.first;
    if (top.second == node->children.size()) {
      // The node leaves the path but stays in visited, so a second parent may point to it without
      // closing a cycle.
      onPath.erase(node);
      stack.pop_back();
      continue;
    }
    // The index advances before the push below, because emplace_back may reallocate the stack and
    // leave top dangling.
    const runtime::DAGNode *child = node->children[top.second++];
    if (onPath.count(child)) {
      return MAKE_ERR("Invalid partition: a cycle is detected.");
    }
    if (visited.insert(child).second) {
      onPath.insert(child);
      stack.emplace_back(child, 0);
    }
  }
  // The root is counted on top of dag.nodes, hence the + 1. If the walk reaches 2 of 3 nodes,
  // visited holds 3 instead of 4 and the DAG is rejected.
  if (visited.size() != dag.nodes.size() + 1) {
    return MAKE_ERR("Invalid partition: isolated node is detected.");
  }
  return Error::success();
}

} // namespace tarq
