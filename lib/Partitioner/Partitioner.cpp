/*
 * Splits the functions of a module over devices and returns a list of DAGs whose nodes name a
 * function, a backend and logical device IDs. partition() picks one flow from the context, the
 * stored configuration and the flags. A flow fills backendMap_ through genBackendMap, plans in a
 * NodeToFunctionMap that assigns nodes to functions, and has doPartitioning turn the plan into
 * DAGs; a model that fits on one device gets one DAG per function instead. Validation reads the
 * plan, so memory info and logical IDs must be set before it. Flows change the module: they create
 * partition functions and erase the source once it is split.
 */
#include "tarq/Partitioner/Partitioner.h"
#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/PartitionerOptimizer.h"
#include "tarq/Partitioner/PartitionerUtils.h"
#include "tarq/Partitioner/PartitionerValidation.h"
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringSet.h"
#include "llvm/Support/CommandLine.h"

#include "glog/logging.h"

#include <algorithm>
#include <sstream>
#include <unordered_set>

namespace tarq {

namespace {
llvm::cl::OptionCategory partitionerCat("Tarq Partitioner Options");

// External storage makes the parser write straight into the flags variable that partition() reads,
// so a program that sets the variable itself gets the same effect without a command line. The two
// options below do the same for the flags that finalize() and logTooSmall() read.
llvm::cl::opt<bool, /* ExternalStorage */ true> enableLoadBalanceOpt(
    "partitioner_enable_load_balance",
    llvm::cl::desc("Enable a partitioner pass to optimize for load balance in "
                   "addition to memory capacity constraints"),
    llvm::cl::location(flags::EnableLoadBalancedPartitioning));

llvm::cl::opt<bool, /* ExternalStorage */ true>
    logPartitionOpt("log-partition",
                    llvm::cl::desc("Enable logging partition info"),
                    llvm::cl::location(flags::LogPartition),
                    llvm::cl::cat(partitionerCat));

llvm::cl::opt<bool, /* ExternalStorage */ true>
    dumpPartitionOpt("dump-partition",
                     llvm::cl::desc("Enable dumping the graph of each "
                                    "partitions"),
                     llvm::cl::location(flags::DumpPartition),
                     llvm::cl::cat(partitionerCat));

using runtime::DAG;
using runtime::DAGNode;
using runtime::DeviceIDTy;

// Profiling matters in two places: partition() can choose quantizationProfilingPartition for it,
// and backendBasedPartition binds its pieces to the CPU backend.
bool isProfiling(const CompilationContext &cctx) {
  return cctx.precisionConfiguration.quantizationMode ==
         PrecisionConfiguration::QuantizationMode::Profile;
}

/// The module's functions, copied: flows create and erase functions while
/// they walk them.
std::vector<Function *> functionsOf(Module *M) {
  return std::vector<Function *>(M->getFunctions().begin(),
                                 M->getFunctions().end());
}

// Silent unless partition logging is on; the callers go on to createDAGWithoutPartition either
// way.
void logTooSmall(uint64_t modelSize, llvm::StringRef backendName,
                 uint64_t memory) {
  if (!flags::LogPartition) {
    return;
  }
  LOG(INFO) << "The model is too small for applying partition.\n"
            << "Model size : " << modelSize << "\n"
            << "Backend Name : " << backendName.str() << "\n"
            << "Device memory: " << memory << "\n";
}

// Callers count from 1, so a function "net" gives "net_part1", "net_part2". loadBalancedPartition
// depends on selectPartitions using the same scheme: it finds functions of the memory plan by
// these names and erases them.
std::string partitionName(Function *F, size_t index) {
  return F->getName().str() + "_part" + std::to_string(index);
}

/// Refuses a replication count that would leave a partition without copies.
Error checkReplicationCount(uint32_t count, llvm::StringRef partition) {
  if (count == 0) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "Partition " + partition.str() +
                        " has a replication count of 0");
  }
  return Error::success();
}

} // namespace

// The backends, if given, stand one per device in device order, and genBackendMap then uses these
// pointers instead of creating its own. They are not owned, so they must stay alive while the
// partitioner works. With optimized set, the flows skip pipeline::optimizeFunction.
Partitioner::Partitioner(Module *parent,
                         const std::vector<runtime::DeviceInfo> &devices,
                         const std::vector<Backend *> &backends, bool optimized)
    : module_(parent), deviceInfo_(devices), backends_(backends),
      optimized_(optimized) {
  init();
}

// Leaves backends_ empty, so genBackendMap creates the backends by name and keeps them in
// ownedBackends_. partition() may replace the configuration stored here with one from the context.
Partitioner::Partitioner(Module *parent,
                         const std::vector<runtime::DeviceInfo> &devices,
                         bool optimized,
                         runtime::PartitionConfig partitionConfig)
    : module_(parent), deviceInfo_(devices), optimized_(optimized),
      partitionConfig_(std::move(partitionConfig)) {
  init();
}

void Partitioner::init() {
  // Starts as the bytes of the constants; selectRepFunc later adds the placeholders of the
  // function it picks.
  modelSize_ = module_->getConstantsSize();
  logicalDeviceCount_ = 0;
  multiBackend_ = false;
  // Comparing with the first device is enough: if none differs from it, all are alike. Starting at
  // 1 leaves the flag false for zero devices or one, without reading an element that does not
  // exist.
  for (size_t i = 1; i < deviceInfo_.size(); i++) {
    if (deviceInfo_[i].backendName != deviceInfo_[0].backendName) {
      multiBackend_ = true;
      break;
    }
  }
}

// Runs at the head of genBackendMap. Flows rely on it when they call backends.front() afterwards,
// since an empty device list has been refused by then.
Error Partitioner::checkDevices() const {
  if (deviceInfo_.empty()) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "There are no devices to partition for");
  }
  if (!backends_.empty() && backends_.size() != deviceInfo_.size()) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    strFormat("%zu backends were given for %zu devices",
                              backends_.size(), deviceInfo_.size()));
  }
  for (const runtime::DeviceInfo &device : deviceInfo_) {
    // Registration matters when backends have to be created by name; with backends given, the name
    // serves as a key.
    if (backends_.empty() && !isBackendRegistered(device.backendName)) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Cannot find registered backend: " + device.backendName);
    }
    // Parsed here for the error alone: a bad kind list on any device stops the flow before the map
    // is touched, even on a device that genBackendMap would merge into an earlier one without
    // parsing its lists.
    RETURN_IF_ERR(parseNodeKindsSet(device.nonSupportedNodes));
    RETURN_IF_ERR(parseNodeKindsSet(device.supportedNodes));
  }
  return Error::success();
}

// Groups the devices by backend name, with one BackendInfo per name and, in backends, one pointer
// per name in order of first appearance. Devices A, A, B give device counts of 2 and 1 and two
// backends, so flows can read the number of kinds from backends.size().
Error Partitioner::genBackendMap(
    BackendMapTy &backendMap, std::vector<std::unique_ptr<Backend>> &ownedBackends,
    std::vector<Backend *> &backends) {
  RETURN_IF_ERR(checkDevices());
  // Rebuilt on every call, so that flows that call each other count every
  // device once.
  backendMap.clear();
  backends.clear();
  for (size_t i = 0; i < deviceInfo_.size(); i++) {
    const runtime::DeviceInfo &device = deviceInfo_[i];
    const std::string &name = device.backendName;
    auto it = backendMap.find(name);
    if (it != backendMap.end()) {
      it->second.deviceCount++;
      // The largest memory in the group counts: devices with 4 and 6 bytes give 6. The resource
      // figures and node kind sets stay those of the first device with that name.
      it->second.memorySize =
          std::max(it->second.memorySize, device.availableMemory);
      continue;
    }
    BackendInfo info;
    info.deviceCount = 1;
    info.memorySize = device.availableMemory;
    info.availableResourceCount = device.availableResourceCount;
    info.sramCapacity = device.sramCapacity;
    info.peakCompute = device.peakCompute;
    info.peakDramBw = device.peakDramBw;
    info.peakSramBw = device.peakSramBw;
    ASSIGN_VALUE_OR_RETURN_ERR(info.nonSupportedNodesKinds,
                               parseNodeKindsSet(device.nonSupportedNodes));
    ASSIGN_VALUE_OR_RETURN_ERR(info.supportedNodesKinds,
                               parseNodeKindsSet(device.supportedNodes));
    if (backends_.empty()) {
      // A backend made by an earlier call is used again. Pointers taken from ownedBackends stay
      // valid when the vector grows, because it moves the unique_ptr and not the backend.
      for (auto &owned : ownedBackends) {
        if (owned->getBackendName() == name) {
          info.backend = owned.get();
          break;
        }
      }
      if (!info.backend) {
        ownedBackends.push_back(createBackend(name));
        info.backend = ownedBackends.back().get();
      }
    } else {
      // The index is that of the device, not of the group; checkDevices has made sure that both
      // lists are equally long.
      info.backend = backends_[i];
    }
    backends.push_back(info.backend);
    backendMap.emplace(name, std::move(info));
  }
  return Error::success();
}

// Gives the first device of that name, or null when there is none. The result points into
// deviceInfo_, so it must not be kept across a change of that list.
const runtime::DeviceInfo *
Partitioner::getDeviceInfoForBackend(llvm::StringRef backendName) const {
  for (const runtime::DeviceInfo &device : deviceInfo_) {
    if (device.backendName == backendName) {
      return &device;
    }
  }
  return nullptr;
}

// Picks the function with the most bytes. size works both ways: on entry it holds what counts for
// every function, on return the total of the chosen one, or 0 with a null result when the module
// has no functions. Starting from 100, functions with 20 and 30 bytes of placeholders come to 120
// and 130; the second is returned and size becomes 130.
Function *Partitioner::selectRepFunc(Module *parent, uint64_t &size) {
  const uint64_t start = size;
  Function *best = nullptr;
  uint64_t bestSize = 0;
  for (Function *F : parent->getFunctions()) {
    uint64_t sum = start;
    llvm::StringSet<> seen;
    for (const Node &N : F->getNodes()) {
      // A placeholder that is used by SaveNodes alone, such as an output, adds nothing to the sum.
      if (llvm::isa<SaveNode>(N)) {
        continue;
      }
      for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
        const auto *PH =
            llvm::dyn_cast_or_null<Placeholder>(N.getNthInput(i).getNode());
        // A placeholder read by several nodes counts once per function: insert tells whether the
        // name is new.
        if (PH && seen.insert(PH->getName()).second) {
          sum += PH->getType(0)->getSizeInBytes();
        }
      }
    }
    // Testing best lets the first function be chosen even when its total is 0; the strict
    // comparison keeps the earlier function on a tie.
    if (!best || sum > bestSize) {
      best = F;
      bestSize = sum;
    }
  }
  size = best ? bestSize : 0;
  return best;
}

// Gives every function its own DAG, a root with one child that runs the whole function on logical
// device 0. The backend is looked up with find, so an unknown name becomes an error and not a new,
// empty map entry.
Expected<DAGListTy>
Partitioner::createDAGWithoutPartition(llvm::StringRef backendName,
                                       BackendMapTy &backendMap,
                                       CompilationContext &cctx) {
  RETURN_IF_ERR(checkReplicationCount(cctx.replicationCount, "of the network"));
  auto info = backendMap.find(backendName.str());
  if (info == backendMap.end() || !info->second.backend) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "No device of backend " + backendName.str());
  }
  DAGListTy partitions;
  for (Function *F : functionsOf(module_)) {
    if (!optimized_) {
      RETURN_IF_ERR(pipeline::optimizeFunction(
          F, *info->second.backend, cctx, getDeviceInfoForBackend(backendName)));
    }
    DAG dag;
    dag.root = std::make_unique<DAGNode>();
    dag.root->name = F->getName().str();
    dag.root->module = module_;
    dag.root->logicalDevices = {0};
    auto node = std::make_unique<DAGNode>();
    node->name = F->getName().str();
    node->backendName = backendName.str();
    node->logicalDevices = {0};
    node->replicationCount = cctx.replicationCount;
    // Root and child refer to each other by raw pointer while the DAG owns both on the heap, so
    // moving the DAG into the list leaves these links valid.
    node->parents.push_back(dag.root.get());
    dag.root->children.push_back(node.get());
    dag.nodes.push_back(std::move(node));
    partitions.push_back(std::move(dag));
  }
  if (cctx.saturateHost) {
    saturateHost(1, partitions, cctx.saturateDeviceCount);
  }
  // Nothing is split by this mapping; finalize needs it for its log. It is built after
  // optimizeFunction has run, so that getFunctionMemory measures the graphs as they will be used.
  NodeToFunctionMap mapping;
  for (Function *F : module_->getFunctions()) {
    mapping.createPartition(F, backendName);
    mapping.setMemInfo(F, getFunctionMemory(F));
    mapping.appendLogicalDeviceID(F, 0);
  }
  RETURN_IF_ERR(finalize(partitions, mapping));
  return partitions;
}

// Uses spare devices for further copies of the partitions by giving nodes more logical IDs. With 6
// devices and 2 logical devices there is room for 3 copies, so a node on device 1 ends up on 1, 3
// and 5. The list is const, but the nodes behind its pointers are changed.
void Partitioner::saturateHost(unsigned logicalDeviceCount,
                               const DAGListTy &partitions,
                               size_t saturateDeviceCount) {
  if (logicalDeviceCount == 0) {
    return;
  }
  size_t available = deviceInfo_.size();
  // A limit of 0 means no limit, and one above the number of devices has no effect.
  if (saturateDeviceCount != 0 && available >= saturateDeviceCount) {
    available = saturateDeviceCount;
  }
  const size_t duplications = available / logicalDeviceCount;
  if (duplications < 2) {
    return;
  }
  for (const DAG &dag : partitions) {
    for (const auto &node : dag.nodes) {
      node->instanceCount = uint32_t(duplications);
      // The new IDs are gathered apart because appending to logicalDevices inside the loop over it
      // could invalidate the iteration. IDs shift by multiples of the logical device count, so the
      // copies stay apart as long as the original IDs lie below that count.
      std::vector<DeviceIDTy> added;
      for (DeviceIDTy id : node->logicalDevices) {
        for (size_t i = 1; i < duplications; i++) {
          added.push_back(
              DeviceIDTy(uint32_t(id + i * uint64_t(logicalDeviceCount))));
        }
      }
      node->logicalDevices.insert(node->logicalDevices.end(), added.begin(),
                                  added.end());
    }
  }
}

// Logs and dumps on request; with both flags off it succeeds at once. The dump finds functions by
// the names of the DAG nodes, so the partition functions must be in the module under those names.
Error Partitioner::finalize(const DAGListTy &partitions,
                            const NodeToFunctionMap &mapping) {
  if (flags::LogPartition) {
    LOG(INFO) << "The number of partitions is : "
              << mapping.getNumPartitions();
    logPartitionInfo(mapping);
  }
  if (!flags::DumpPartition || partitions.empty()) {
    return Error::success();
  }
  LOG(INFO) << "Dumping partitioning DAG to DAG.dot file.";
  dumpDAG("DAG.dot", partitions);
  for (const auto &node : partitions.front().nodes) {
    Function *F = module_->getFunction(node->name);
    if (!F) {
      logPartitionInfo(mapping);
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Invalid function name " + node->name);
    }
    // The first logical ID becomes part of the file name below, so a node without one is passed
    // over.
    if (node->logicalDevices.empty()) {
      continue;
    }
    // Names come from the model: legalized, they stay in the folder.
    F->dumpDAG("partitionLogicalID" + std::to_string(node->logicalDevices[0]) +
               "__" + legalizeName(F->getName()) + "__" +
               legalizeName(node->backendName) + ".dot");
  }
  return Error::success();
}

// The order of the tests is the precedence: a pre-partitioned model, a partition configuration,
// the SNN scheme, profiling, then the heterogeneous or load-balanced flow. Moving a test changes
// which flow wins when several conditions hold.
Expected<DAGListTy> Partitioner::partition(CompilationContext &cctx) {
  if (cctx.prePartitionedConfig &&
      !cctx.prePartitionedConfig->funcs.empty()) {
    VLOG(1) << "Using prepartitioned config";
    return setupPrepartitionedModule(cctx);
  }
  if (cctx.partitionConfig) {
    VLOG(1) << "Using partition config";
    // The copy stays in the member, so a later call uses this configuration too unless its context
    // brings another.
    partitionConfig_ = *cctx.partitionConfig;
  }
  if (partitionConfig_.enabled()) {
    return partitionFromConfig(partitionConfig_, cctx);
  }
  if (!multiBackend_ &&
      cctx.optimizationOptions.useSparseNNPartitioningScheme) {
    VLOG(1) << "Using SNN Partition Scheme";
    return partitionSparseNN(cctx);
  }
  if (isProfiling(cctx)) {
    VLOG(1) << "Using QuantProfile Partition";
    return quantizationProfilingPartition(cctx);
  }
  if (multiBackend_ || !flags::EnableLoadBalancedPartitioning) {
    VLOG(1) << "Using Heterogenous Partition";
    return heterogeneousPartition(cctx);
  }
  VLOG(1) << "Using Load balance Partition";
  // Zero sets no minimum, which leaves the number of partitions to the memory plan.
  return loadBalancedPartition(cctx, 0);
}

// Fills partitions greedily, producers first, and opens a new one when the next node would push
// the running total past availableMemory. With 100 available and totals of 60, 90 and 110 after
// three nodes, the third node starts the second partition. The nodes stay in F: the map assigns
// them to the new functions, and doPartitioning acts on it later. partitionsAdjust then improves
// this first cut.
NodeToFunctionMap Partitioner::selectPartitions(Function *F,
                                                uint64_t availableMemory,
                                                llvm::StringRef backendName) {
  NodeToFunctionMap partitions;
  const auto levels = getBFSLevel(F);
  size_t counter = 1;
  Function *current = module_->createFunction(partitionName(F, counter));
  partitions.createPartition(current, backendName);
  NodesSet currentSet;
  GraphMemInfo memInfo;
  memInfo.contextCount = contextCount_;
  // Comparing before decrementing lets an unsigned index reach 0: three levels are visited as 2,
  // 1, 0, and an empty list is not entered at all.
  for (size_t level = levels.size(); level-- > 0;) {
    for (Node *N : levels[level]) {
      memInfo = updateGraphMemInfoByAddingNode(currentSet, memInfo, N);
      if (memInfo.getTotalMemSize() > availableMemory) {
        // A node too large on its own still gets a partition; the checks
        // refuse it later.
        current = module_->createFunction(partitionName(F, ++counter));
        partitions.createPartition(current, backendName);
        currentSet.clear();
        // The total restarts from an empty node set, so the node is measured as the first of its
        // partition and not by what it added to the previous one.
        memInfo = updateGraphMemInfoByAddingNode(currentSet, GraphMemInfo(), N);
      }
      currentSet.insert(N);
      partitions.addNode(N, current);
      // The info started afresh above was not given the context count, so it is set again before
      // the info is stored.
      memInfo.contextCount = contextCount_;
      partitions.setMemInfo(current, memInfo);
    }
  }
  partitionsAdjust(partitions, availableMemory);
  return partitions;
}

void Partitioner::partitionsAdjust(NodeToFunctionMap &partitions,
                                   uint64_t availableMemory) {
  std::unordered_set<Function *> live(partitions.getPartitions().begin(),
                                      partitions.getPartitions().end());
  PartitionNodeSets nodesSets;
  // An assignment may name a function that is no longer among the partitions; such nodes are kept
  // out of the sets.
  for (const auto &entry : partitions.getNodeAssignments()) {
    if (live.count(entry.second)) {
      nodesSets[entry.second].insert(entry.first);
    }
  }
  // Both steps get the same node sets and memory limit. Combining comes second, so it works on the
  // partitions as the communication step left them.
  optimizeCommunicationCost(partitions, nodesSets, module_, availableMemory);
  partitionsCombine(partitions, nodesSets, module_, availableMemory);
}

// Aims at partitions of similar estimated run time in two passes: selectPartitions finds how many
// devices the memory demands, then the nodes are placed anew by time. numDevices can raise that
// number but not lower it.
Expected<DAGListTy> Partitioner::loadBalancedPartition(CompilationContext &cctx,
                                                       size_t numDevices) {
  if (multiBackend_) {
    VLOG(1) << "For multi backend types, load-balanced partition can't be "
               "applied. Call heterogeneous partition instead.";
    return heterogeneousPartition(cctx);
  }
  Function *F = selectRepFunc(module_, modelSize_);
  representativeFunction_ = F;

  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  const std::string backendName = backends.front()->getBackendName();
  const uint64_t availableMemory = backendMap_[backendName].memorySize;
  // A model of exactly the available size is still partitioned. The test of F is needed for a
  // module without functions: its size is 0, which is not below a memory of 0, and the code
  // further down reads F.
  if (modelSize_ < availableMemory || !F) {
    logTooSmall(modelSize_, backendName, availableMemory);
    return createDAGWithoutPartition(backendName, backendMap_, cctx);
  }
  const std::string networkName = F->getName().str();
  if (!optimized_) {
    RETURN_IF_ERR(
        pipeline::optimizeFunction(F, *backends.front(), cctx, nullptr));
  }

  // The memory plan only fixes the number of partitions.
  {
    NodeToFunctionMap memoryPlan =
        selectPartitions(F, availableMemory, backendName);
    logicalDeviceCount_ = assignLogicalDeviceID(memoryPlan, backendMap_);
  }
  const size_t numPartitions =
      std::max<size_t>(numDevices, size_t(logicalDeviceCount_));

  struct PartitionState {
    float time{0};
    uint64_t memoryLeft;
    NodesSet nodes;
    GraphMemInfo memInfo;
  };
  NodeToFunctionMap balanced;
  std::vector<Function *> functions;
  std::vector<PartitionState> states(numPartitions);
  for (size_t i = 0; i < numPartitions; i++) {
    const std::string name = partitionName(F, i + 1);
    // selectPartitions has created functions under these same names for the memory plan. The old
    // one is erased first so that the new, empty function can take its name.
    if (Function *old = module_->getFunction(name)) {
      module_->eraseFunction(old);
    }
    Function *part = module_->createFunction(name);
    balanced.createPartition(part, backendName);
    balanced.appendLogicalDeviceID(part, i);
    functions.push_back(part);
    states[i].memoryLeft = availableMemory;
  }

  // The devices share one backend here, since multiBackend_ was ruled out above, so the figures of
  // one entry serve to time all nodes.
  const BackendInfo &timing = backendMap_[deviceInfo_[0].backendName];
  float totalTime = 0;
  for (const Node &N : F->getNodes()) {
    totalTime += getNodeComputeTime(&N, timing);
  }
  const auto levels = getBFSLevel(F);
  if (!levels.empty()) {
    const float share = totalTime / float(numPartitions);
    std::unordered_map<const Node *, size_t> indexOf;
    for (size_t level = levels.size(); level-- > 0;) {
      for (Node *N : levels[level]) {
        // Producers sit on higher levels and were placed already.
        size_t first = 0;
        // A node may not go below the highest partition among its producers. Data then flows from
        // lower to higher indices, and two partitions can never wait for each other.
        for (Node *producer : getInputs(N)) {
          auto it = indexOf.find(producer);
          if (it != indexOf.end()) {
            first = std::max(first, it->second);
          }
        }
        const float t = getNodeComputeTime(N, timing);
        const uint64_t m = getNodeMemUsage(N);
        // One past the last index stands for "not placed" and is tested after the loop.
        size_t chosen = numPartitions;
        for (size_t k = first; k < numPartitions; k++) {
          if (states[k].memoryLeft < m) {
            continue;
          }
          // A node joins a partition if its midpoint in time falls before the equal share. With a
          // total of 12 over 3 partitions the share is 4: at time 3, a node of 1 gives 3.5 and
          // stays, while a node of 2 gives 4 and moves on. The last partition takes what is left
          // whatever its time, but still needs the memory.
          if (k + 1 == numPartitions || share > 0.5f * t + states[k].time) {
            chosen = k;
            break;
          }
        }
        if (chosen == numPartitions) {
          logPartitionInfo(balanced);
          uint64_t devices = 0, deviceMemory = 0;
          for (const runtime::DeviceInfo &device : deviceInfo_) {
            if (device.backendName == backendName) {
              devices++;
              deviceMemory += device.availableMemory;
            }
          }
          return MAKE_ERR(
              ErrorValue::ErrorCode::PARTITIONER_ERROR,
              "Load balance partition error\nThe network does not fit in "
              "the given device memory: it needs " +
                  std::to_string(modelSize_) + " bytes and the " +
                  std::to_string(devices) + " " + backendName +
                  " device(s) have " + std::to_string(deviceMemory) +
                  " bytes (" + std::to_string(availableMemory) +
                  " bytes each at most); the node '" + N->getName().str() +
                  "' needs " + std::to_string(m) +
                  " bytes, more than any device it may go to has left");
        }
        PartitionState &state = states[chosen];
        balanced.addNode(N, functions[chosen]);
        indexOf[N] = chosen;
        state.time += t;
        // Cannot wrap below zero, because the loop passed over partitions with less than m left.
        state.memoryLeft -= m;
        // The update is given the set without the new node, so the node is inserted afterwards.
        // memoryLeft steers the placement, while this info goes into the mapping.
        state.memInfo =
            updateGraphMemInfoByAddingNode(state.nodes, state.memInfo, N);
        state.nodes.insert(N);
        balanced.setMemInfo(functions[chosen], state.memInfo);
      }
    }
  }
  for (size_t j = 0; j < numPartitions; j++) {
    VLOG(1) << "Partition #" << j << " has estimated runtime "
            << states[j].time;
  }

  RETURN_IF_ERR(memoryUsageValidation(balanced, backendMap_));
  // Drops the provisional IDs, one per partition, that were set when the functions were created,
  // so that assignLogicalDeviceID starts from none.
  balanced.clearLogicalDeviceIDs();
  logicalDeviceCount_ = assignLogicalDeviceID(balanced, backendMap_);
  RETURN_IF_ERR(logicalDevicesValidation(balanced, backendMap_));
  RETURN_IF_ERR(resourceCountValidation(balanced, backendMap_));

  DAGListTy partitions =
      doPartitioning(networkName, {F}, module_, balanced, true,
                     cctx.backendOptions.backendSpecificNodeInfo);
  // Must follow doPartitioning, because the mapping refers to the nodes of F.
  module_->eraseFunction(F);
  // Copies need devices left over, so a plan with as many partitions as devices stays as it is.
  if (cctx.saturateHost && balanced.getNumPartitions() < deviceInfo_.size()) {
    saturateHost(unsigned(logicalDeviceCount_), partitions,
                 cctx.saturateDeviceCount);
  }
  RETURN_IF_ERR(finalize(partitions, balanced));
  return partitions;
}

// Cuts F wherever the backend changes along the levels and records the backend of each piece in
// funcToBackend. A node goes to the first backend in the list that accepts it, so the order of the
// devices sets the preference. backendMap_ must be filled beforehand, as the kind sets are read
// from it.
Expected<DAGListTy>
Partitioner::backendBasedPartition(FunctionToBackendNameMap &funcToBackend,
                                   Function *F, std::vector<Backend *> &backends,
                                   CompilationContext &cctx) {
  std::unordered_map<const Node *, std::string> backendOf;
  for (const Node &N : F->getNodes()) {
    bool placed = false;
    for (Backend *backend : backends) {
      const std::string name = backend->getBackendName();
      const BackendInfo &info = backendMap_[name];
      if (info.nonSupportedNodesKinds.count(N.getKind())) {
        continue;
      }
      // An empty supported set means no restriction. The unsupported set is tested first and wins
      // for a kind that is in both.
      if (!info.supportedNodesKinds.empty() &&
          !info.supportedNodesKinds.count(N.getKind())) {
        continue;
      }
      // A node that the backend wants lowered is accepted without asking isOpSupported.
      if (backend->shouldLower(&N) || backend->isOpSupported(NodeInfo(N))) {
        backendOf[&N] = name;
        placed = true;
        break;
      }
    }
    if (!placed) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Node is not supported by any of the provided backends");
    }
  }

  const auto levels = getBFSLevel(F);
  if (levels.empty()) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "Function " + F->getName().str() +
                        " has no nodes to partition");
  }
  const bool profiling = isProfiling(cctx);
  NodeToFunctionMap mapping;
  // Starting with the backend of the first node visited keeps the loop from opening a second piece
  // at once and leaving the first one empty.
  std::string current = backendOf[levels.back().front()];
  size_t counter = 1;
  std::vector<Function *> pieces;
  // Captures current by reference, so current has to be updated before a piece is registered. When
  // profiling, the piece is bound to CPU although the cuts still follow the backends chosen above.
  auto registerPiece = [&](Function *piece) {
    const std::string backend = profiling ? "CPU" : current;
    mapping.createPartition(piece, backend);
    funcToBackend[piece] = backend;
    pieces.push_back(piece);
  };
  Function *piece = module_->createFunction(partitionName(F, counter));
  registerPiece(piece);
  for (size_t level = levels.size(); level-- > 0;) {
    for (Node *N : levels[level]) {
      // Nodes for backends A, A, B, A give three pieces: coming back to A opens a new piece
      // instead of extending the first. A piece therefore takes its inputs from itself or from
      // earlier pieces.
      if (backendOf[N] != current) {
        current = backendOf[N];
        piece = module_->createFunction(partitionName(F, ++counter));
        registerPiece(piece);
      }
      mapping.addNode(N, piece);
    }
  }
  // The profiling flow assigns no devices after this, so the pieces get the IDs 0, 1, 2 in the
  // order they were cut.
  if (profiling) {
    DeviceIDTy id = 0;
    for (Function *p : pieces) {
      mapping.appendLogicalDeviceID(p, id++);
    }
  }
  // heterogeneousPartition drops this list and goes on from funcToBackend;
  // quantizationProfilingPartition returns it.
  return doPartitioning(F->getName(), {F}, module_, mapping, profiling,
                        cctx.backendOptions.backendSpecificNodeInfo);
}

// Cuts by backend first, when there are several, and then cuts each piece by the memory of its
// backend. A function "net" can thus end as "net_part1_part1"; with a single backend the memory
// cut works on the function itself and gives "net_part1".
Expected<DAGListTy> Partitioner::heterogeneousPartition(CompilationContext &cctx) {
  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  Function *F = selectRepFunc(module_, modelSize_);
  representativeFunction_ = F;
  // Copied because, with several backends, F is erased before the name is used for the DAG.
  const std::string networkName = F ? F->getName().str() : "";
  const size_t numFunctions = module_->getFunctions().size();
  auto functionCountError = [&]() {
    return MAKE_ERR(
        ErrorValue::ErrorCode::PARTITIONER_ERROR,
        strFormat("Invalid : %lu functions in a module. Now in heterogeneous "
                  "partition flow, the module can only contain 1 function",
                  (unsigned long)numFunctions));
  };

  FunctionToBackendNameMap funcToBackend;
  if (backends.size() == 1) {
    const std::string name = backends.front()->getBackendName();
    const uint64_t memory = backendMap_[name].memorySize;
    // A module with several functions gets through in this early exit alone; past it, the flow
    // needs exactly one.
    if (modelSize_ < memory || !F) {
      logTooSmall(modelSize_, name, memory);
      return createDAGWithoutPartition(name, backendMap_, cctx);
    }
    if (numFunctions != 1) {
      return functionCountError();
    }
    funcToBackend[F] = name;
  } else {
    // Also keeps a null F from going further, since F is null when the count is 0.
    if (numFunctions != 1) {
      return functionCountError();
    }
    RETURN_IF_ERR(backendBasedPartition(funcToBackend, F, backends, cctx));
    // The pieces have taken the place of F. With a single backend F is itself the source and goes
    // with the sources at the end, so it is erased once on either path.
    module_->eraseFunction(F);
  }

  NodeToFunctionMap mapping;
  std::vector<Function *> sources;
  for (const auto &entry : funcToBackend) {
    Function *G = entry.first;
    const BackendInfo &info = backendMap_[entry.second];
    sources.push_back(G);
    if (!optimized_) {
      RETURN_IF_ERR(pipeline::optimizeFunction(
          G, *info.backend, cctx,
          getDeviceInfoForBackend(info.backend->getBackendName())));
    }
    // The limit belongs to the backend of this piece, so pieces of one network may be split
    // against different limits.
    NodeToFunctionMap piecePlan =
        selectPartitions(G, info.memorySize, entry.second);
    mapping.insert(piecePlan);
  }

  RETURN_IF_ERR(memoryUsageValidation(mapping, backendMap_));
  logicalDeviceCount_ = assignLogicalDeviceID(mapping, backendMap_);
  RETURN_IF_ERR(logicalDevicesValidation(mapping, backendMap_));

  DAGListTy partitions =
      doPartitioning(networkName, sources, module_, mapping, true,
                     cctx.backendOptions.backendSpecificNodeInfo);
  // Copies are made by shifting IDs, which suits interchangeable devices; with several backends a
  // shifted ID could land on a device of another kind.
  if (cctx.saturateHost && backends.size() == 1 &&
      mapping.getNumPartitions() < deviceInfo_.size()) {
    saturateHost(unsigned(logicalDeviceCount_), partitions,
                 cctx.saturateDeviceCount);
  }
  for (Function *G : sources) {
    module_->eraseFunction(G);
  }
  RETURN_IF_ERR(finalize(partitions, mapping));
  return partitions;
}

// Makes the same cuts between backends as heterogeneousPartition, but leaves out the split by
// memory and optimizes the pieces for the CPU backend.
Expected<DAGListTy>
Partitioner::quantizationProfilingPartition(CompilationContext &cctx) {
  const size_t numFunctions = module_->getFunctions().size();
  if (numFunctions != 1) {
    return MAKE_ERR(
        ErrorValue::ErrorCode::PARTITIONER_ERROR,
        strFormat("Invalid : %lu functions in a module. In quantization "
                  "profiling partition flow, the module can only contain 1 "
                  "function",
                  (unsigned long)numFunctions));
  }
  // Checked before anything changes: the pieces can run nowhere else.
  if (!isBackendRegistered("CPU")) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "Profiling partitions run on the CPU backend, which is "
                    "not linked into this program");
  }
  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  Function *F = selectRepFunc(module_, modelSize_);
  representativeFunction_ = F;

  FunctionToBackendNameMap funcToBackend;
  DAGListTy partitions;
  ASSIGN_VALUE_OR_RETURN_ERR(
      partitions, backendBasedPartition(funcToBackend, F, backends, cctx));
  // Has to precede the loop below: with F gone the module holds just the pieces, and otherwise F
  // would be optimized along with them.
  module_->eraseFunction(F);

  std::unique_ptr<Backend> cpu = createBackend("CPU");
  for (Function *G : functionsOf(module_)) {
    if (!optimized_) {
      RETURN_IF_ERR(pipeline::optimizeFunction(G, *cpu, cctx, nullptr));
    }
  }
  if (flags::LogPartition) {
    LOG(INFO) << "Profiling a model to be partitioned cross different "
                 "backends. Each sub-network will be optimized and run on cpu "
                 "backend.\n";
  }
  return partitions;
}

namespace {

/// Refuses a plan whose lists and indices do not fit its partition count,
/// before anything is created.
Error checkPlan(const runtime::PartitionConfig &config, Module *mod,
                const BackendMapTy &backendMap) {
  const uint64_t n = config.numOfPartitions;
  auto refuse = [](const std::string &why) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "Invalid partition plan: " + why);
  };
  // The sizes are compared first because the loop below reads both lists up to n.
  if (config.partitionNames.size() != n || config.backendNames.size() != n) {
    return refuse(strFormat("%lu partitions need as many names and backend "
                            "names, not %zu and %zu",
                            (unsigned long)n, config.partitionNames.size(),
                            config.backendNames.size()));
  }
  // Hints and logical IDs are optional: an empty list means none were given, while any other
  // length has to match.
  if (!config.backendHints.empty() && config.backendHints.size() != n) {
    return refuse(strFormat("%zu backend hints for %lu partitions",
                            config.backendHints.size(), (unsigned long)n));
  }
  if (!config.logicalIDs.empty() && config.logicalIDs.size() != n) {
    return refuse(strFormat("%zu logical device lists for %lu partitions",
                            config.logicalIDs.size(), (unsigned long)n));
  }
  llvm::StringSet<> names;
  for (uint64_t i = 0; i < n; i++) {
    const std::string &name = config.partitionNames[i];
    // insert also records the name, so the second of two equal names fails. The order keeps an
    // empty name out of the set.
    if (name.empty() || !names.insert(name).second || mod->hasFunction(name)) {
      return refuse("partition name \"" + name +
                    "\" is empty, repeated or names an existing function");
    }
    if (!backendMap.count(config.backendNames[i])) {
      return refuse("no device of backend \"" + config.backendNames[i] +
                    "\" for partition " + name);
    }
  }
  for (const auto &entry : config.nodeToPartition) {
    // Partitions count from 0, so with three of them the values 0 to 2 pass. partitionFromConfig
    // uses the value as an index without testing it again.
    if (entry.getValue() >= n) {
      return refuse(strFormat("node %s is given partition %lu of %lu",
                              entry.getKey().str().c_str(),
                              (unsigned long)entry.getValue(),
                              (unsigned long)n));
    }
  }
  for (const auto &entry : config.replicationCounts) {
    if (entry.first >= n) {
      return refuse(strFormat("a replication count for partition %u of %lu",
                              entry.first, (unsigned long)n));
    }
    RETURN_IF_ERR(checkReplicationCount(entry.second,
                                        config.partitionNames[entry.first]));
  }
  return Error::success();
}

} // namespace

// Carries out a plan that assigns nodes to partitions by name. Its nodes are looked up in the
// function named by the plan, which is erased once doPartitioning is done.
Expected<DAGListTy>
Partitioner::partitionFromConfig(const runtime::PartitionConfig &config,
                                 CompilationContext &cctx) {
  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  Function *F = module_->getFunction(config.funcName);
  if (!F) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    strFormat("Can't find function %s in current module.",
                              config.funcName.c_str()));
  }
  RETURN_IF_ERR(checkPlan(config, module_, backendMap_));

  const uint64_t n = config.numOfPartitions;
  NodeToFunctionMap mapping;
  std::vector<Function *> functions;
  std::vector<NodesSet> nodeSets(n);
  // Partitions that no listed node names, kept sorted so that begin() is the lowest. With four
  // partitions and nodes listed for 0 and 2 it ends as {1, 3}: the unlisted nodes go to 1, and 3
  // stays empty.
  std::set<uint64_t> unnamed;
  for (uint64_t i = 0; i < n; i++) {
    Function *part = module_->createFunction(config.partitionNames[i]);
    functions.push_back(part);
    mapping.createPartition(part, config.backendNames[i]);
    unnamed.insert(i);
  }
  // Unlisted nodes wait until the whole function has been walked, since a later node may still
  // name the partition that would have taken them.
  std::vector<Node *> unlisted;
  for (Node &N : F->getNodes()) {
    auto it = config.nodeToPartition.find(N.getName());
    if (it == config.nodeToPartition.end()) {
      unlisted.push_back(&N);
      continue;
    }
    const uint64_t p = it->getValue();
    mapping.addNode(&N, functions[p]);
    unnamed.erase(p);
    nodeSets[p].insert(&N);
  }
  if (!unlisted.empty()) {
    if (unnamed.empty()) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Invalid partition plan: node " +
                          unlisted.front()->getName().str() +
                          " has no partition and every partition is named");
    }
    // The lowest partition that no listed node names takes the rest.
    const uint64_t d = *unnamed.begin();
    for (Node *N : unlisted) {
      mapping.addNode(N, functions[d]);
      nodeSets[d].insert(N);
    }
  }
  if (!config.backendHints.empty()) {
    for (uint64_t i = 0; i < n; i++) {
      mapping.setBackendHints(functions[i], config.backendHints[i]);
    }
  }
  // Comes after the unlisted nodes are placed, so that the info covers them before
  // memoryUsageValidation runs.
  for (uint64_t i = 0; i < n; i++) {
    mapping.setMemInfo(functions[i], getGraphMemInfo(nodeSets[i], contextCount_));
  }
  RETURN_IF_ERR(memoryUsageValidation(mapping, backendMap_));
  if (config.logicalIDs.empty()) {
    logicalDeviceCount_ = assignLogicalDeviceID(mapping, backendMap_);
  } else {
    // IDs from the plan are used as given and several may belong to one partition;
    // logicalDevicesValidation below checks them.
    for (uint64_t i = 0; i < n; i++) {
      for (uint32_t id : config.logicalIDs[i]) {
        mapping.appendLogicalDeviceID(functions[i], id);
      }
    }
  }
  // Holds entries for some partitions at most; one without an entry keeps the count the mapping
  // already has. checkPlan has bounded the keys, so the index is in range.
  for (const auto &entry : config.replicationCounts) {
    mapping.setReplicationCount(functions[entry.first], entry.second);
  }
  RETURN_IF_ERR(logicalDevicesValidation(mapping, backendMap_));
  RETURN_IF_ERR(resourceCountValidation(mapping, backendMap_));

  DAGListTy partitions =
      doPartitioning(F->getName(), {F}, module_, mapping, true,
                     cctx.backendOptions.backendSpecificNodeInfo);
  module_->eraseFunction(F);
  RETURN_IF_ERR(dagValidation(partitions.front()));
  RETURN_IF_ERR(finalize(partitions, mapping));
  return partitions;
}

// Takes functions that already are the partitions, so nothing is planned here: the mapping
// describes the functions as they stand, and the settings from the configuration are matched to
// them by position.
Expected<DAGListTy>
Partitioner::setupPrepartitionedModule(CompilationContext &cctx) {
  if (multiBackend_) {
    return MAKE_ERR(
        "Do not support multiple backend kinds in prepartitioned flow.");
  }
  const runtime::PrePartitionedConfig &config = *cctx.prePartitionedConfig;
  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  Backend *B = backends.front();
  const std::string backendName = B->getBackendName();

  // The configuration comes from the model: every function must be one of
  // the module's, each at most once.
  std::unordered_set<Function *> seen;
  std::unordered_set<Function *> inModule(module_->getFunctions().begin(),
                                          module_->getFunctions().end());
  for (Function *F : config.funcs) {
    // Works on the addresses alone, so no function is dereferenced before it is known to belong to
    // the module. insert comes last and fails on a repeated function.
    if (!F || !inModule.count(F) || !seen.insert(F).second) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Invalid pre-partitioned model: its partitions are not "
                      "distinct functions of the module");
    }
  }

  if (!optimized_) {
    for (Function *F : config.funcs) {
      RETURN_IF_ERR(pipeline::optimizeFunction(
          F, *B, cctx, getDeviceInfoForBackend(backendName)));
    }
  }
  // Filled after optimization, which can replace nodes, so that the mapping refers to the nodes
  // that remain.
  NodeToFunctionMap mapping;
  for (Function *F : config.funcs) {
    mapping.createPartition(F, deviceInfo_.front().backendName);
    for (Node &N : F->getNodes()) {
      mapping.addNode(&N, F);
    }
  }
  for (Function *F : config.funcs) {
    mapping.setMemInfo(F, getFunctionMemory(F));
  }
  RETURN_IF_ERR(memoryUsageValidation(mapping, backendMap_));

  const size_t n = config.funcs.size();
  // Longer is accepted and the surplus is not read, unlike the lists below, whose length must
  // match when they are given.
  if (config.logicalIDs.size() < n) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    strFormat("Invalid pre-partitioned model: %zu partitions "
                              "but logical devices for %zu",
                              n, config.logicalIDs.size()));
  }
  for (size_t i = 0; i < n; i++) {
    for (uint64_t id : config.logicalIDs[i]) {
      mapping.appendLogicalDeviceID(config.funcs[i], id);
    }
  }
  RETURN_IF_ERR(logicalDevicesValidation(mapping, backendMap_));
  RETURN_IF_ERR(resourceCountValidation(mapping, backendMap_));

  if (config.backendSpecificOpts.size() != n) {
    return MAKE_ERR(
        "Number of Functions must equal number of backendSpecificOpts");
  }
  if (config.backendHints.size() != n) {
    return MAKE_ERR("Number of Functions must equal number of backendHints");
  }
  if (config.replicationCounts.size() != n) {
    return MAKE_ERR("Number of Functions must equal");
  }
  if (!config.backendNames.empty() && config.backendNames.size() != n) {
    return MAKE_ERR("If there are backendNames specified, there must be one "
                    "per Function");
  }
  // The lengths were matched above, so the index fits these lists; backendNames may still be empty
  // and is tested for that before it is read.
  for (size_t i = 0; i < n; i++) {
    Function *F = config.funcs[i];
    RETURN_IF_ERR(checkReplicationCount(config.replicationCounts[i],
                                        F->getName()));
    mapping.setBackendSpecificOpts(F, config.backendSpecificOpts[i]);
    mapping.setBackendHints(F, config.backendHints[i]);
    mapping.setReplicationCount(F, config.replicationCounts[i]);
    if (!config.backendNames.empty() && config.backendNames[i] != backendName) {
      return MAKE_ERR("Mismatch on backendName for partition");
    }
  }

  // With cloning skipped, the given functions themselves become the partitions, so none is erased
  // afterwards as in partitionFromConfig.
  DAGListTy partitions = doPartitioning(
      config.funcName, config.funcs, module_, mapping, true,
      cctx.backendOptions.backendSpecificNodeInfo, /*skipCloning=*/true);
  RETURN_IF_ERR(dagValidation(partitions.front()));
  RETURN_IF_ERR(finalize(partitions, mapping));
  // Runs last, so that the validation and the dump above see the IDs of the configuration and not
  // those of the copies.
  if (cctx.saturateHost) {
    // Counts a device shared by several partitions once: the lists {0}, {1} and {0, 1} make 2
    // logical devices, so 4 devices have room for 2 copies.
    std::set<uint64_t> distinct;
    for (size_t i = 0; i < n; i++) {
      distinct.insert(config.logicalIDs[i].begin(), config.logicalIDs[i].end());
    }
    saturateHost(unsigned(distinct.size()), partitions,
                 cctx.saturateDeviceCount);
  }
  return partitions;
}

} // namespace tarq
