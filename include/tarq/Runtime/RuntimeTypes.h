#ifndef TARQ_RUNTIME_RUNTIMETYPES_H
#define TARQ_RUNTIME_RUNTIMETYPES_H

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tarq {

class CompiledFunction;
class ExecutionContext;
class Module;

namespace runtime {

class DeviceManager;

/// Devices and logical devices are numbered with 64-bit identifiers.
using DeviceIDTy = uint64_t;
/// The identifier of one run on one device, or of one request of a host.
using RunIdentifierTy = uint64_t;

/// Compiled functions by name, as a device receives them; not owned.
using FunctionMapTy = std::map<std::string, CompiledFunction *>;

/// Called once when a run ends; hands the context back to the caller.
using ResultCBTy = std::function<void(RunIdentifierTy, Error,
                                      std::unique_ptr<ExecutionContext>)>;
/// Called once when adding functions to a device ends.
using ReadyCBTy = std::function<void(const Module *, Error)>;
/// Called once when evicting a function from a device ends.
using EvictFunctionCBTy = std::function<void(std::string, Error)>;

/// One device to create: the backend that drives it and its settings. The
/// host manager names devices that arrive without a name.
struct DeviceConfig {
  std::string backendName;
  std::string name;
  /// Position in the configuration file, a scanned ID or an index.
  unsigned deviceID{0};
  /// Bytes; 0 leaves the device manager's default.
  uint64_t deviceMemory{0};
  /// Device parameters; "nonSupportedNodes" and "supportedNodes" restrict
  /// the node kinds the partitioner may place on the device.
  std::map<std::string, std::string> parameters;

  explicit DeviceConfig(llvm::StringRef backendName, llvm::StringRef name = "")
      : backendName(backendName.str()), name(name.str()) {}
  DeviceConfig(llvm::StringRef backendName, llvm::StringRef name,
               const std::map<std::string, std::string> &parameters)
      : backendName(backendName.str()), name(name.str()),
        parameters(parameters) {}
};

/// What a device offers to the partitioner. Every field is zero or empty
/// unless the device or the host manager sets it.
struct DeviceInfo {
  uint64_t availableMemory{0};
  std::string backendName;
  /// Comma-separated node kind names that must not go to the device.
  std::string nonSupportedNodes;
  /// Comma-separated node kind names the device is restricted to.
  std::string supportedNodes;
  uint64_t sramCapacity{0};
  float peakCompute{0};
  float peakDramBw{0};
  float peakSramBw{0};
  float peakPCIeBw{0};
  /// Resources one partition may use; 0 means no limit.
  uint64_t availableResourceCount{0};
};

/// The limits of a host manager.
struct HostConfig {
  /// Requests handed to the executor and not yet completed.
  uint64_t maxActiveRequests{48};
  /// Requests waiting in the queue; a request beyond it is refused.
  uint64_t maxQueueSize{100};
  uint64_t executorThreads{3};
};

/// How much one physical device of a partition is in use.
struct DeviceRuntimeInfo {
  /// Executions handed to the device whose result is not taken up yet.
  uint32_t useCount{0};
  std::chrono::steady_clock::time_point lastUseTime{
      std::chrono::steady_clock::now()};
};

/// One partition of a partitioned network: the function that the provisioner
/// compiles and loads onto its devices and that the executor runs once its
/// parents are done. The root of a network has no function of its own.
struct DAGNode {
  /// Not owned: the DAG owns every node.
  std::vector<DAGNode *> children;
  std::vector<DAGNode *> parents;

  /// Guards deviceRuntimeInfos while runs choose devices.
  std::mutex devicesLock;
  /// The physical devices that hold the partition.
  std::map<DeviceIDTy, DeviceRuntimeInfo> deviceRuntimeInfos;
  /// Per device, the replica name to hand out next.
  std::map<DeviceIDTy, uint32_t> alternateIndex;
  /// Copies of the compiled function each device holds; at least 1.
  uint32_t replicationCount{1};
  std::mutex alternateLock;
  /// Copies of the whole network the host holds.
  uint32_t instanceCount{1};

  std::string backendName;
  std::vector<DeviceIDTy> logicalDevices;
  /// The partition function's name; on the root, the network's name.
  std::string name;
  std::unique_ptr<RuntimeBundle> runtimeBundle;
  /// Estimated bytes of the partition.
  uint64_t size{0};
  BackendHints backendHints;
  std::map<std::string, std::string> backendSpecificOpts;
  /// On the root: the module that holds the partitions.
  Module *module{nullptr};

  DAGNode() = default;
  DAGNode(const DAGNode &) = delete;
  DAGNode &operator=(const DAGNode &) = delete;

  /// The least-loaded device holding the partition (among equals the most
  /// recently chosen, then the lowest identifier); counts the new use. The
  /// node must have a device.
  DeviceIDTy getNextDevice();
  /// The name under which to run the partition on \p device next: the
  /// replicas take turns per device.
  std::string getNextName(DeviceIDTy device);
  /// Starts every device's replica rotation at the plain name.
  void initAlternateState();
};

/// A partitioned network: an empty root whose children are the partitions
/// without producers, and the partitions in creation order. Nodes stay at
/// their addresses when the DAG moves.
struct DAG {
  std::unique_ptr<DAGNode> root;
  std::vector<std::unique_ptr<DAGNode>> nodes;
};

using DAGListTy = std::vector<DAG>;

/// One partition's context of a run, with the device it is pinned to.
struct ContextBinding {
  ExecutionContext *context;
  DeviceManager *device;
  std::string name;
};

/// The name of replica \p index (from 1) of \p name; the name itself stands
/// for replica 0.
std::string getReplicatedName(llvm::StringRef name, uint32_t index);

/// The device of \p config as messages name it: "device_0 (CPU)", or "the
/// CPU device" when it has no name.
std::string describeDevice(const DeviceConfig &config);

/// What \p exception says: "out of memory" for std::bad_alloc, the text of
/// any other std::exception.
std::string describeException(std::exception_ptr exception);

/// The error of \p exception, which escaped the work that \p failed
/// describes ("Cannot run the function f on device_0 (CPU)"): out of device
/// memory for std::bad_alloc, a runtime error with the exception's text
/// otherwise.
Error errorOfException(std::exception_ptr exception, const std::string &failed);

/// Waits for \p answer, whose promise only the callback of a request holds.
/// A callback destroyed without being called (its request dropped unrun)
/// breaks the promise, and the wait then returns what \p dropped makes
/// instead of lasting forever.
template <typename T, typename DroppedFn>
T waitForAnswer(std::future<T> &answer, DroppedFn dropped) {
  try {
    return answer.get();
  } catch (const std::future_error &e) {
    if (e.code() != std::future_errc::broken_promise) {
      throw;
    }
    return dropped();
  }
}

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_RUNTIMETYPES_H
