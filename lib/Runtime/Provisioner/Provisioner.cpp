/*
 * Places the partitions of a network on devices, compiles them and keeps the compiled functions.
 * The main path, provisionNetwork, claims the partition names, groups the partitions by logical
 * device, matches those groups to physical devices by free memory, compiles and adds each group,
 * and then streams in the deferred weights. functionsLock_ guards the claims and the compiled
 * functions, while devicesLock_ is held shared through a whole provision so that positions into
 * devices_ stay valid. Device requests answer through callbacks, and each is waited for here by
 * way of a promise. A failure after the claim evicts what was added and releases the names.
 */
#include "tarq/Runtime/Provisioner/Provisioner.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Runtime/DeferredWeightLoader.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"

#include "glog/logging.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_set>

namespace tarq {
namespace runtime {

namespace {

/// Largest available memory first.
bool moreMemoryFirst(const std::pair<DeviceIDTy, uint64_t> &a,
                     const std::pair<DeviceIDTy, uint64_t> &b) {
  // Strictly greater, as std::sort requires: two equal entries must compare false both ways round.
  // The same order serves the device lists, as position and free bytes, and the logical device
  // list, as id and size.
  return a.second > b.second;
}

/// A copy of \p bundle that refers to the same constant block.
std::unique_ptr<RuntimeBundle> copyBundle(const RuntimeBundle &bundle) {
  // An invalid bundle gives an empty bundle rather than null, so callers can store the result
  // without a special case.
  if (!bundle.isValid()) {
    return std::make_unique<RuntimeBundle>();
  }
  auto copy = std::make_unique<RuntimeBundle>(
      bundle.getSymbolTable(), bundle.getConstantWeightSize(),
      bundle.getMutableWeightSize(), bundle.getActivationsSize());
  copy->setConstants(bundle.getConstants());
  return copy;
}

/// Whether Tensor::convertToType converts \p from into \p to.
bool isSupportedConversion(ElemKind from, ElemKind to) {
  using K = ElemKind;
  // Direction matters: Int64ITy to FloatTy is listed but FloatTy to Int64ITy is not. Kinds such as
  // Int8QTy do not occur at all, so a weight already in Int8QTy cannot be turned back into floats.
  // Quantizing floats to a tensor-wide kind is not listed either, because convertWeight handles it
  // before it asks here.
  static const std::pair<K, K> pairs[] = {
      {K::FloatTy, K::Float16Ty},         {K::FloatTy, K::BFloat16Ty},
      {K::FloatTy, K::FloatTy},           {K::Float16Ty, K::FloatTy},
      {K::BFloat16Ty, K::FloatTy},        {K::Int32ITy, K::FloatTy},
      {K::Int64ITy, K::FloatTy},          {K::FloatTy, K::Int32ITy},
      {K::Int64ITy, K::Int32ITy},         {K::Int32ITy, K::Int64ITy},
      {K::UInt8FusedFP16QTy, K::UInt8FusedQTy},
      {K::UInt4FusedFP16QTy, K::UInt8FusedQTy},
      {K::UInt4FusedQTy, K::UInt8FusedQTy},
      {K::UInt4FusedFP16QTy, K::UInt4FusedQTy},
      {K::UInt8FusedQTy, K::UInt8FusedFP16QTy},
      {K::UInt4FusedQTy, K::UInt4FusedFP16QTy},
  };
  for (const auto &pair : pairs) {
    if (pair.first == from && pair.second == to) {
      return true;
    }
  }
  return false;
}

bool isFusedKind(ElemKind kind) {
  return kind == ElemKind::UInt8FusedQTy || kind == ElemKind::UInt8FusedFP16QTy ||
         kind == ElemKind::UInt4FusedQTy || kind == ElemKind::UInt4FusedFP16QTy;
}

bool isFloatKind(ElemKind kind) {
  return kind == ElemKind::FloatTy || kind == ElemKind::Float16Ty ||
         kind == ElemKind::BFloat16Ty;
}

/// The quantized kinds with one scale and offset for the whole tensor.
bool isTensorWideQuantizedKind(ElemKind kind) {
  return kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
         kind == ElemKind::Int16QTy || kind == ElemKind::Int32QTy;
}

/// Whether a weight of type \p weight must be converted for \p target.
bool typesDiffer(const Type &weight, const Type &target) {
  if (weight.getElementType() != target.getElementType() ||
      weight.dims() != target.dims() || weight.strides() != target.strides()) {
    return true;
  }
  if (target.isQuantizedType() && !isFusedKind(target.getElementType())) {
    return weight.getScale() != target.getScale() ||
           weight.getOffset() != target.getOffset();
  }
  return false;
}

std::string dimsToString(llvm::ArrayRef<dim_t> dims) {
  // Dimensions 2 and 3 give "[2, 3]"; a scalar without dimensions gives "[]".
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); i++) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// Brings \p weight to the type of \p PH, or says why it cannot be.
Error convertWeight(Tensor &weight, const Placeholder *PH) {
  const Type &target = *PH->getType(0);
  const std::string name = PH->getName().str();
  // A tensor may carry fewer real bytes than its type spans. One whose type spans 400 bytes but
  // which holds 100 is refused here, before a conversion or a device copy could read past the 100.
  if (weight.getUnpaddedSizeInBytes() < weight.getSizeInBytes()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                    "Deferred weight " + name +
                        " does not hold all the elements of its type");
  }
  if (typesDiffer(weight.getType(), target)) {
    // Going from an unquantized to a quantized type needs a scale and an offset, which only the
    // placeholder can supply. That works for float sources and for targets with a single scale and
    // offset; a fused target or an integer source is refused.
    if (!weight.getType().isQuantizedType() && target.isQuantizedType()) {
      if (!isFloatKind(weight.getElementType()) ||
          !isTensorWideQuantizedKind(target.getElementType())) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                        "Deferred weight " + name + " of element kind " +
                            weight.getType().getElementName().str() +
                            " cannot be quantized to " +
                            target.getElementName().str());
      }
      // The weight is replaced in place, so the tensor the loader handed out now holds the
      // converted data and the caller's pointer to it stays good.
      weight = quantization::quantizeTensor(
          weight, {target.getScale(), target.getOffset()},
          target.getElementType());
    } else if (weight.getElementType() != target.getElementType()) {
      // The pair is checked first so that an unsupported one comes back as an error naming the
      // weight and both kinds.
      if (!isSupportedConversion(weight.getElementType(),
                                 target.getElementType())) {
        return MAKE_ERR(
            ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
            "Deferred weight " + name + " of element kind " +
                weight.getType().getElementName().str() +
                " cannot be converted to " +
                target.getElementName().str());
      }
      ASSIGN_VALUE_OR_RETURN_ERR(
          weight, weight.tryGetCopyConvertedToType(
                      target.getElementType(), "deferred weight " + name));
    }
  }
  // The device copies as many bytes as the placeholder's type spans.
  if (weight.dims() != target.dims() ||
      weight.getElementType() != target.getElementType() ||
      weight.getUnpaddedSizeInBytes() < target.getSizeInBytes()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                    "Deferred weight " + name + " has dimensions " +
                        dimsToString(weight.dims()) +
                        " but its placeholder has " +
                        dimsToString(target.dims()));
  }
  return Error::success();
}

} // namespace

// Returns the text after the last underscore: "net_part_7f" gives "7f", "net" stays "net", and a
// name that ends in an underscore gives an empty string. getAllSerializedFunctionsMap uses the
// result as its key.
std::string getNameHash(llvm::StringRef name) {
  const size_t pos = name.rfind('_');
  if (pos == llvm::StringRef::npos) {
    return name.str();
  }
  return name.substr(pos + 1).str();
}

// Records the devices in the order the map yields them and numbers them from 0. One backend is
// created per distinct backend name, so several devices of the same kind share it. The pointers in
// devices_ are borrowed from the map's owner, which must keep the device managers alive.
Provisioner::Provisioner(const DeviceManagerMapTy &devices) {
  DeviceIDTy position = 0;
  for (const auto &entry : devices) {
    devices_.push_back(entry.second.get());
    deviceIds_.push_back(position++);
    const std::string &backendName = entry.second->getBackendName().str();
    if (backends_.count(backendName)) {
      continue;
    }
    if (!isBackendRegistered(backendName)) {
      // Such a device can take no partition; provisioning onto it fails.
      LOG(ERROR) << "No backend is registered as " << backendName
                 << "; nothing can be provisioned onto device "
                 << entry.second->getDeviceConfig().name;
      continue;
    }
    backends_.emplace(backendName, createBackend(backendName));
  }
}

// Returns null for a name without a backend, which provisionNetwork turns into an error. The
// pointer stays owned by backends_.
Backend *Provisioner::getBackend(llvm::StringRef backendName) const {
  auto it = backends_.find(backendName.str());
  return it == backends_.end() ? nullptr : it->second.get();
}

// Works only when all the devices share one backend. Three devices of one kind count as one and
// succeed; two kinds, or no usable device, give an error with the count found.
Expected<Backend *> Provisioner::getBackend() const {
  if (backends_.size() != 1) {
    return MAKE_ERR(strFormat("Expected exactly 1 backend to be found but "
                              "instead found %zu",
                              backends_.size()));
  }
  return backends_.begin()->second.get();
}

// Both lists are indexed by the same position, so they must have equal length and matching order.
// The exclusive lock waits for running provisions, which hold it shared and keep positions into
// devices_ for their whole run, including roll-back. Backends are not created here; a partition
// can only be compiled for a backend the constructor set up.
void Provisioner::updateAvailableDevices(
    const std::vector<DeviceManager *> &devices,
    const std::vector<DeviceIDTy> &deviceIds) {
  std::unique_lock<std::shared_timed_mutex> lock(devicesLock_);
  devices_ = devices;
  deviceIds_ = deviceIds;
}

// Claims every partition name or none. The names go into activeFunctions_ under one lock, so two
// provisions cannot both claim the same one. If a name is already taken, the names claimed by this
// call are released before the error is returned. A name that occurs twice within the given
// networks also counts as taken.
Error Provisioner::checkActiveNetworks(const DAGListTy &networks,
                                       std::vector<std::string> &claimedNames) {
  std::lock_guard<std::mutex> lock(functionsLock_);
  for (const DAG &dag : networks) {
    for (const auto &node : dag.nodes) {
      if (activeFunctions_.insert(node->name).second) {
        claimedNames.push_back(node->name);
        continue;
      }
      for (const std::string &name : claimedNames) {
        activeFunctions_.erase(name);
      }
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_BUSY,
                      llvm::formatv("Cannot add the network {0}, as it is "
                                    "currently being provisioned.",
                                    node->name)
                          .str());
    }
  }
  return Error::success();
}

// Inverts the node-to-logical-device lists. A node that names logical devices 0 and 2 appears
// under both, so its function will be added to both. The node pointers are borrowed from the DAGs,
// which must outlive the table.
Provisioner::LogicalDeviceNodesTy
Provisioner::generateLogicalDevices(const DAGListTy &networks) {
  LogicalDeviceNodesTy table;
  for (const DAG &dag : networks) {
    for (const auto &node : dag.nodes) {
      for (DeviceIDTy logical : node->logicalDevices) {
        table[logical].push_back(node.get());
      }
    }
  }
  return table;
}

// Hands out devices in rounds, with a separate cursor for each backend. The caller passes logical
// devices largest first and device lists sorted by free memory. With devices A=10 and B=8 and
// sizes 6, 5 and 4, A takes 6 and keeps 4, B takes 5 and keeps 3, the list is sorted again, and A
// takes the last 4. The keys of the result are logical devices and its values are positions in
// devices_, not device ids.
Expected<std::map<DeviceIDTy, DeviceIDTy>>
Provisioner::generateDeviceAssignments(
    const SizeListTy &logicalDeviceSizes,
    MemoryByBackendTy &deviceMemoryByBackend,
    const LogicalDeviceNodesTy &logicalDeviceNodes) {
  std::map<std::string, uint32_t> cursors;
  for (const auto &entry : deviceMemoryByBackend) {
    cursors[entry.first] = 0;
  }
  std::map<DeviceIDTy, DeviceIDTy> assignment;
  for (const auto &sized : logicalDeviceSizes) {
    const DeviceIDTy logical = sized.first;
    const uint64_t size = sized.second;
    // The first node's backend stands for the whole logical device, so nodes that share a logical
    // device must be meant for the same backend.
    const DAGNode *first = logicalDeviceNodes.at(logical).front();
    auto memIt = deviceMemoryByBackend.find(first->backendName);
    if (memIt == deviceMemoryByBackend.end()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                      llvm::formatv("Cannot add the network {0}, as the "
                                    "requested backend: {1} is unavailable.",
                                    first->name, first->backendName)
                          .str());
    }
    SizeListTy &devices = memIt->second;
    uint32_t &cursor = cursors[first->backendName];
    if (devices[cursor].second >= size) {
      assignment[logical] = devices[cursor].first;
      devices[cursor].second -= size;
      // The round is over once each device has had its turn. Sorting again makes the next round
      // start with the device that now has the most room.
      if (cursor + 1 == devices.size()) {
        std::sort(devices.begin(), devices.end(), moreMemoryFirst);
        cursor = 0;
      } else {
        cursor++;
      }
      continue;
    }
    // The device whose turn it is has too little room, so the one with the most free memory is
    // tried out of turn. With A=10 and B=3 and sizes 6 and 4, A takes 6, B cannot hold 4, and A
    // takes it with its remaining 4. If even the largest is too small, no device fits and the
    // provision fails.
    std::sort(devices.begin(), devices.end(), moreMemoryFirst);
    if (devices[0].second < size) {
      return MAKE_ERR(
          ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
          strFormat("Logical Device is too large to fit in available device "
                    "memory. Largest device memory: %lu, logic device size: "
                    "%lu",
                    (unsigned long)devices[0].second, (unsigned long)size));
    }
    assignment[logical] = devices[0].first;
    devices[0].second -= size;
    // Slot 0 was just used, so the round goes on with slot 1; a lone device stays at slot 0.
    cursor = devices.size() > 1 ? 1 : 0;
  }

  // The DAG nodes learn their devices only once every logical device fits.
  // All devices of one node start at one time, so that none is preferred.
  std::unordered_map<const DAGNode *, std::chrono::steady_clock::time_point>
      startTimes;
  for (const auto &entry : assignment) {
    // Positions are turned into device ids here, because the nodes store ids while the rest of the
    // provisioning code works with positions.
    const DeviceIDTy deviceId = deviceIds_[entry.second];
    for (DAGNode *node : logicalDeviceNodes.at(entry.first)) {
      // emplace keeps the first time stored for a node, so later logical devices of that node
      // reuse it.
      auto time = startTimes.emplace(node, std::chrono::steady_clock::now());
      DeviceRuntimeInfo info;
      info.lastUseTime = time.first->second;
      std::lock_guard<std::mutex> lock(node->devicesLock);
      node->deviceRuntimeInfos[deviceId] = info;
    }
  }
  return assignment;
}

// Sends one eviction and blocks until the device answers. The promise sits in a shared_ptr because
// a callback stored in a std::function must be copyable, which a promise is not. Moving the
// pointer into the callback leaves no owner here, so a dropped callback ends the wait with the
// error built below instead of blocking forever.
Error Provisioner::evictOne(const std::string &name, DeviceManager *device) {
  // Only the callback holds the promise: a device that drops the request
  // breaks it.
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = done->get_future();
  device->evictNetwork(name, [done = std::move(done)](std::string, Error err) {
    done->set_value(std::move(err));
  });
  return waitForAnswer(answer, [&]() -> Error {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Cannot evict the function " + name + " from " +
                        describeDevice(device->getDeviceConfig()) +
                        ": the device dropped the request unanswered");
  });
}

// Evicts the function and its replicas. Replica numbers start at 1 because the plain name is the
// first copy: a count of 3 evicts the name and replicas 1 and 2, while counts of 0 and 1 both
// evict the plain name alone. A failed eviction does not stop the remaining ones; one error is
// kept for the caller.
Error Provisioner::evictFunction(llvm::StringRef name, DeviceManager *device,
                                 uint32_t replicaCount) {
  OneErrOnly errors;
  errors.set(evictOne(name.str(), device));
  for (uint32_t i = 1; i < replicaCount; i++) {
    errors.set(evictOne(getReplicatedName(name, i), device));
  }
  return errors.get();
}

// Drops the compiled function kept under this name; an unknown name is not an error. Devices are
// not told to evict it, although they were given raw pointers to it when it was added, so
// evictFunction has to run for them first. A name that is still being provisioned is refused.
Error Provisioner::removeFunction(llvm::StringRef name) {
  std::lock_guard<std::mutex> lock(functionsLock_);
  if (activeFunctions_.count(name.str())) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_BUSY,
                    llvm::formatv("Could not remove network: {0} as it is "
                                  "currently being provisioned.",
                                  name)
                        .str());
  }
  functions_.erase(name.str());
  return Error::success();
}

// Ends a provision. On success it only releases the claimed names; on failure it also evicts the
// added functions and forgets the compiled ones. The keys of addedFunctions are positions in
// devices_, so the caller must still hold devicesLock_.
void Provisioner::cleanupProvision(
    const std::vector<std::string> &names,
    const std::map<DeviceIDTy, std::vector<std::string>> &addedFunctions,
    bool failure) {
  std::lock_guard<std::mutex> lock(functionsLock_);
  if (failure) {
    for (const auto &entry : addedFunctions) {
      for (const std::string &name : entry.second) {
        auto count = functionReplicaCount_.find(name);
        const uint32_t replicas =
            count == functionReplicaCount_.end() ? 0 : count->second;
        // An eviction error is logged and not returned, so that the roll-back carries on with the
        // other functions and the names are released in any case.
        if (ERR_TO_BOOL(evictFunction(name, devices_[entry.first], replicas),
                        /*log=*/false)) {
          LOG(ERROR) << "Unable to evict network: " << name << "\n";
        }
      }
    }
  }
  for (const std::string &name : names) {
    activeFunctions_.erase(name);
    if (failure) {
      functions_.erase(name);
    }
  }
}

Error Provisioner::provision(DAGListTy &networks, Module &module,
                             CompilationContext &cctx) {
  RETURN_IF_ERR(provisionNetwork(
      std::make_unique<TarqNetwork>(networks, module, cctx)));
  return Error::success();
}

// Runs a whole provision and blocks until the devices have answered. Several calls may run at once
// on different partition names, but they compile one at a time because compilation holds
// functionsLock_. On success the nodes carry their devices and runtime bundles, and functions_
// owns the compiled functions.
Error Provisioner::provisionNetwork(std::unique_ptr<Network> network) {
  VLOG(1) << "Started provisioner";
  // The kind is checked before the static_cast below, which does no check of its own.
  if (network->kind != TarqNetwork::Kind) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Only networks of the graph compiler can be provisioned");
  }
  auto &tarqNetwork = static_cast<TarqNetwork &>(*network);
  DAGListTy &networks = tarqNetwork.networks;
  Module &module = tarqNetwork.module;
  CompilationContext &cctx = tarqNetwork.compilationContext;

  // The devices stay those of the start until the end, roll-back included.
  std::shared_lock<std::shared_timed_mutex> devicesLock(devicesLock_);
  std::vector<std::string> claimedNames;
  RETURN_IF_ERR(checkActiveNetworks(networks, claimedNames));

  // From here on every way out but success rolls back.
  std::map<DeviceIDTy, std::vector<std::string>> addedFunctions;
  // Declared after devicesLock, so it is destroyed first and the roll-back still runs with the
  // devices locked. The names and the added functions are held by reference, so it sees whatever
  // was recorded up to the point of failure.
  struct CleanupGuard {
    Provisioner *self;
    std::vector<std::string> &names;
    std::map<DeviceIDTy, std::vector<std::string>> &added;
    bool armed{true};
    ~CleanupGuard() {
      if (armed) {
        self->cleanupProvision(names, added, /*failure=*/true);
      }
    }
  } guard{this, claimedNames, addedFunctions};

  for (const DAG &dag : networks) {
    for (const auto &node : dag.nodes) {
      // A repeated logical device would put the node into that device's list twice and count its
      // size twice when the device is placed.
      std::unordered_set<DeviceIDTy> seen;
      for (DeviceIDTy logical : node->logicalDevices) {
        if (!seen.insert(logical).second) {
          return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                          strFormat("Partition %s lists logical device %lu "
                                    "twice",
                                    node->name.c_str(),
                                    (unsigned long)logical));
        }
      }
    }
  }

  LogicalDeviceNodesTy logicalDeviceNodes = generateLogicalDevices(networks);
  if (cctx.backendOptions.collectConstants) {
    VLOG(1) << "Warning: collectConstants is set in a Runtime compile, "
               "ignoring it.";
  }
  if (cctx.backendOptions.backendHints.executionUnits ||
      !cctx.backendOptions.backendHints.hintNames.empty()) {
    VLOG(1) << "Warning: backendHints is set in a Runtime compile, ignoring "
               "it.";
  }
  // This changes the caller's context, and the value stays false after the call.
  cctx.backendOptions.collectConstants = false;

  SizeListTy logicalDeviceSizes;
  for (const auto &entry : logicalDeviceNodes) {
    // Partitions on one logical device must end up on the same physical device, so their sizes add
    // up: nodes of 3 and 4 need a device with 7 free.
    uint64_t size = 0;
    for (const DAGNode *node : entry.second) {
      size += node->size;
    }
    logicalDeviceSizes.emplace_back(entry.first, size);
  }
  // Large logical devices go first, while the devices still have the most room; small ones fit
  // more easily into what is left.
  std::sort(logicalDeviceSizes.begin(), logicalDeviceSizes.end(),
            moreMemoryFirst);
  MemoryByBackendTy deviceMemoryByBackend;
  for (size_t i = 0; i < devices_.size(); i++) {
    deviceMemoryByBackend[devices_[i]->getBackendName().str()].emplace_back(
        i, devices_[i]->getAvailableMemory());
  }
  for (auto &entry : deviceMemoryByBackend) {
    std::sort(entry.second.begin(), entry.second.end(), moreMemoryFirst);
  }
  auto assignmentOrErr = generateDeviceAssignments(
      logicalDeviceSizes, deviceMemoryByBackend, logicalDeviceNodes);
  VLOG(1) << "Before device assignment";
  std::map<DeviceIDTy, DeviceIDTy> assignment;
  ASSIGN_VALUE_OR_RETURN_ERR(assignment, std::move(assignmentOrErr));
  VLOG(1) << "Before compile";

  llvm::StringMap<BackendOptions> optionsByFunction;
  std::unordered_map<std::string, uint64_t> remainingDeviceCount;
  std::unordered_map<std::string, std::unique_ptr<CompiledFunction>>
      compiledFunctions;

  for (const auto &placed : assignment) {
    const DeviceIDTy logical = placed.first;
    const DeviceIDTy position = placed.second;
    const std::vector<DAGNode *> &nodes = logicalDeviceNodes.at(logical);
    const std::string &backendName = nodes.front()->backendName;
    Backend *backend = getBackend(backendName);
    if (!backend) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                      "Unable to find device of type: " + backendName);
    }

    std::vector<Function *> functionsToCompile;
    for (DAGNode *node : nodes) {
      // The node was already compiled for an earlier logical device, so only its count of devices
      // still to come goes down. A node on three logical devices starts at 2, drops to 1 at the
      // second and to 0 at the third, where its compiled function can be handed over.
      if (optionsByFunction.count(node->name)) {
        remainingDeviceCount[node->name]--;
        continue;
      }
      // The lock ends with each pass of this loop. It must be free before the compile step below
      // locks the same mutex, and before an early return lets the guard roll back, because
      // cleanupProvision locks it too and std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(functionsLock_);
      Function *F = module.getFunction(node->name);
      if (!F) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                        "Partition " + node->name +
                            " names no function of the module");
      }
      functionsToCompile.push_back(F);
      BackendOptions opts = cctx.backendOptions;
      // The hints come from the node and replace those of the context, whereas the node's
      // backend-specific options are merged in and win over a context option with the same key.
      opts.backendHints = node->backendHints;
      for (const auto &opt : node->backendSpecificOpts) {
        opts.backendSpecificOpts[opt.first] = opt.second;
      }
      optionsByFunction[node->name] = std::move(opts);
      functionReplicaCount_.emplace(node->name, node->replicationCount);
      remainingDeviceCount[node->name] = node->logicalDevices.size() - 1;
    }

    // The lambda limits the lock to the compilation, so it is not held while the device loads the
    // functions. removeFunction and the claims of other provisions wait until the compilation
    // ends.
    Expected<::tarq::FunctionMapTy> compiled = [&]() {
      std::lock_guard<std::mutex> lock(functionsLock_);
      auto result = backend->compileFunctions(functionsToCompile,
                                              optionsByFunction);
      VLOG(1) << "After compile";
      return result;
    }();

    // The result is checked only after this loop, so graph dumps and logs are also written for a
    // compilation that failed.
    for (Function *F : functionsToCompile) {
      if (cctx.dumpFinalGraph) {
        const std::string fname =
            strFormat("%sfinal_graph_%s_%s.dot", cctx.dumpGraphPath.c_str(),
                      legalizeName(backendName).c_str(),
                      legalizeName(F->getName()).c_str());
        LOG(INFO) << "Dumping final graph to " << fname;
        F->dumpDAG(fname);
        std::map<std::string, int> kindCounts;
        for (const Node &N : F->getNodes()) {
          kindCounts[N.getKindName()]++;
        }
        std::string stats = "Dump of Node stats for Function:\n";
        stats += strFormat("%30s %13s \n", "NodeKind", "Count");
        for (const auto &entry : kindCounts) {
          stats += strFormat("%30s %13d \n", entry.first.c_str(), entry.second);
        }
        LOG(INFO) << stats;
      }
      if (tarq::flags::DumpCompilationLog) {
        llvm::SmallString<64> path;
        const std::string prefix =
            llvm::formatv("{0}-{1}", legalizeName(cctx.compilationLogPrefix),
                          legalizeName(F->getName()))
                .str();
        if (auto ec = llvm::sys::fs::createTemporaryFile(prefix, "log", path)) {
          LOG(ERROR) << "Failed to create temp file for Tarq compilation log: "
                     << ec.category().name() << ":" << ec.value();
        }
        ERR_TO_VOID(F->getLogContext()->dumpLog(path));
      }
    }

    if (!compiled) {
      RETURN_IF_ERR(compiled.takeError());
    }
    for (auto &entry : *compiled) {
      std::unique_ptr<CompiledFunction> function = std::move(entry.getValue());
      // When deserializing, the compiled function is filled from the blob stored under its name; a
      // missing or null blob fails the provision.
      if (cctx.backendOptions.deserializeCompiledFunctions) {
        auto blob = cctx.namedBlobs.find(entry.getKey().str());
        if (blob == cctx.namedBlobs.end() || !blob->second) {
          return MAKE_ERR("Cannot find compiled function when deserializing " +
                          entry.getKey().str());
        }
        RETURN_IF_ERR(function->deserialize(*blob->second));
      }
      compiledFunctions[entry.getKey().str()] = std::move(function);
    }

    FunctionMapTy functionMap;
    for (DAGNode *node : nodes) {
      auto it = compiledFunctions.find(node->name);
      if (it == compiledFunctions.end()) {
        return MAKE_ERR("Can't find corresponding compiled function " +
                        node->name);
      }
      CompiledFunction *function = it->second.get();
      functionMap[node->name] = function;
      // Replicas are extra names for one compiled function. With a replication count of 3, the map
      // holds the plain name and replicas 1 and 2, all pointing to the same object.
      for (uint32_t i = 1; i < node->replicationCount; i++) {
        functionMap[getReplicatedName(node->name, i)] = function;
      }
      if (tarq::flags::DumpBackendSpecificIRJSON) {
        function->dumpJSON(strFormat("%sbackend_specific_ir_%s.json",
                                     cctx.dumpGraphPath.c_str(),
                                     legalizeName(node->name).c_str()));
      }
      // The node gets a bundle of its own before the compilation resources may be freed below.
      // loadDeferredWeights later reads the symbol table from it.
      node->runtimeBundle = copyBundle(function->getRuntimeBundle());
    }

    DeviceManager *device = devices_[position];
    auto added = std::make_shared<std::promise<Error>>();
    std::future<Error> answer = added->get_future();
    device->addNetwork(&module, functionMap,
                       [added = std::move(added)](const Module *, Error err) {
                         added->set_value(std::move(err));
                       });
    // The wait comes before the names are recorded below, so the roll-back evicts only functions
    // the device has accepted.
    RETURN_IF_ERR(waitForAnswer(answer, [&]() -> Error {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Cannot add the partitions of logical device " +
                          std::to_string(logical) + " to " +
                          describeDevice(device->getDeviceConfig()) +
                          ": the device dropped the request unanswered");
    }));
    for (const auto &entry : functionMap) {
      addedFunctions[position].push_back(entry.first);
    }
    VLOG(1) << "Added networks";

    for (DAGNode *node : nodes) {
      auto remaining = remainingDeviceCount.find(node->name);
      // The function is needed again for a later logical device, so it stays in compiledFunctions
      // and keeps its compilation resources until the last one has been served.
      if (remaining != remainingDeviceCount.end() && remaining->second != 0) {
        continue;
      }
      auto it = compiledFunctions.find(node->name);
      if (it == compiledFunctions.end()) {
        continue;
      }
      if (!tarq::flags::DisableFreeCompilationResource) {
        it->second->freeCompilationResources();
      }
      {
        std::lock_guard<std::mutex> lock(functionsLock_);
        functions_.emplace(node->name, std::move(it->second));
      }
      compiledFunctions.erase(it);
    }
  }

  // An entry is left over if a backend returned a function under a name that no node carries,
  // since only the nodes' names are taken out above.
  if (!compiledFunctions.empty()) {
    return MAKE_ERR("compiledFunctions should be empty because all compiled "
                    "functions should be moved to Provisioner::function_");
  }

  // This needs every partition to be on its device and every node to have its runtime bundle, so
  // it comes after the whole loop.
  RETURN_IF_ERR(
      loadDeferredWeights(assignment, logicalDeviceNodes, module, cctx));

  for (DAG &dag : networks) {
    for (auto &node : dag.nodes) {
      node->initAlternateState();
    }
  }

  // The guard is disarmed first, and the call below then just releases the claimed names.
  guard.armed = false;
  cleanupProvision(claimedNames, {}, /*failure=*/false);
  return Error::success();
}

// Streams the weights of static placeholders to the devices that use them, one weight at a time.
// Without a loader, a module with a static placeholder is an error and any other module needs no
// work.
Error Provisioner::loadDeferredWeights(
    const std::map<DeviceIDTy, DeviceIDTy> &assignment,
    const LogicalDeviceNodesTy &logicalDeviceNodes, Module &module,
    CompilationContext &cctx) {
  DeferredWeightLoader *loader = cctx.deferredWeightLoader;
  if (!loader) {
    for (const Placeholder *PH : module.getPlaceholders()) {
      if (PH->isStatic()) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                        llvm::formatv("Error Placholder: {0} is marked as "
                                      "static but no deferredWeightLoader is "
                                      "provided.",
                                      PH->getName())
                            .str());
      }
    }
    return Error::success();
  }

  // Lists, for each static placeholder, the positions of the devices whose partitions use it.
  // Entries are erased as weights arrive, so what remains at the end is what the loader did not
  // deliver. A static placeholder that no partition uses is not listed and so is not required.
  std::unordered_map<Placeholder *, std::vector<DeviceIDTy>> placeholderDevices;
  for (const auto &placed : assignment) {
    for (const DAGNode *node : logicalDeviceNodes.at(placed.first)) {
      if (!node->runtimeBundle) {
        continue;
      }
      for (const auto &symbol : node->runtimeBundle->getSymbolTable()) {
        if (symbol.second.symbolCategory != SymbolCategory::Placeholder) {
          continue;
        }
        Placeholder *PH = module.getPlaceholderByNameSlow(symbol.first);
        if (PH && PH->isStatic()) {
          placeholderDevices[PH].push_back(placed.second);
        }
      }
    }
  }

  const size_t total = placeholderDevices.size();
  LOG(INFO) << "Loading " << total << " deferred weights";
  const auto start = std::chrono::steady_clock::now();
  auto loaderError = [](Error err) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                    ERR_TO_STRING(std::move(err)));
  };

  // The loader is advanced once before its first name is read. An empty name marks the end of the
  // weights, so a loader with nothing to offer skips the loop.
  if (Error err = loader->loadNextWeight()) {
    return loaderError(std::move(err));
  }
  std::string name = loader->getName();
  for (size_t k = 1; !name.empty(); k++) {
    LOG(INFO) << "Loading deferred weight (" << k << " / " << total
              << "): " << name;
    Placeholder *PH = module.getPlaceholderByNameSlow(name);
    if (!PH) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                      llvm::formatv("Error loading deferred weight. Name: {0} "
                                    "not found in module.",
                                    name)
                          .str());
    }
    Tensor *weight = loader->getTensor();
    if (!weight) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                      "The loader gave no tensor for deferred weight " + name);
    }
    RETURN_IF_ERR(convertWeight(*weight, PH));

    // A weight that no device uses is still looked up and converted but not sent. The same holds
    // for a weight delivered a second time, as its entry is gone by then.
    auto devicesIt = placeholderDevices.find(PH);
    if (devicesIt != placeholderDevices.end()) {
      const std::vector<DeviceIDTy> &positions = devicesIt->second;
      std::vector<std::future<Error>> answers;
      for (DeviceIDTy position : positions) {
        auto done = std::make_shared<std::promise<Error>>();
        answers.push_back(done->get_future());
        devices_[position]->transferStaticPlaceholderToDevice(
            PH, weight, [done = std::move(done)](Error err) {
              done->set_value(std::move(err));
            });
      }
      OneErrOnly errors;
      // All transfers of this weight must finish, even after one has failed, because the devices
      // read from the loader's tensor and the next load may reuse it. One of the errors is then
      // returned.
      for (size_t i = 0; i < positions.size(); i++) {
        errors.set(waitForAnswer(answers[i], [&]() -> Error {
          return MAKE_ERR(
              ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
              "Cannot transfer the deferred weight " + name + " to " +
                  describeDevice(devices_[positions[i]]->getDeviceConfig()) +
                  ": the device dropped the request unanswered");
        }));
      }
      RETURN_IF_ERR(errors.get());
    }

    if (Error err = loader->loadNextWeight()) {
      return loaderError(std::move(err));
    }
    name = loader->getName();
    placeholderDevices.erase(PH);
  }

  if (!placeholderDevices.empty()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEFERRED_WEIGHT_ERROR,
                    "Error not all static placeholders were initialized.");
  }
  const double seconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start)
          .count() /
      1e9;
  LOG(INFO) << "Done loading deferred weights in " << seconds << " seconds";
  return Error::success();
}

// Serializes each kept function under the ending of its name and hands the map to the caller. A
// function whose serialize gives null is left out. The lock is held throughout, so no function can
// be removed meanwhile.
std::unique_ptr<SerializedFunctionMapTy>
Provisioner::getAllSerializedFunctionsMap() {
  std::lock_guard<std::mutex> lock(functionsLock_);
  serializedFunctions_.clear();
  for (auto &entry : functions_) {
    if (auto stream = entry.second->serialize()) {
      serializedFunctions_.emplace(getNameHash(entry.first), std::move(stream));
    }
  }
  auto result =
      std::make_unique<SerializedFunctionMapTy>(std::move(serializedFunctions_));
  // A moved-from container is valid but its content is unspecified, so it is cleared explicitly.
  serializedFunctions_.clear();
  return result;
}

void Provisioner::cleanUpSerializedFunctionMap() {
  std::lock_guard<std::mutex> lock(functionsLock_);
  serializedFunctions_.clear();
}

} // namespace runtime
} // namespace tarq
