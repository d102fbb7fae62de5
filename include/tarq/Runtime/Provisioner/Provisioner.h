#ifndef TARQ_RUNTIME_PROVISIONER_PROVISIONER_H
#define TARQ_RUNTIME_PROVISIONER_PROVISIONER_H

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/DeviceManager.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

class Module;
struct CompilationContext;

namespace runtime {

/// What the provisioner is asked to load.
class Network {
public:
  explicit Network(uint32_t kind) : kind(kind) {}
  virtual ~Network() = default;
  const uint32_t kind;
};

/// A partitioned network of the graph compiler: the DAGs, the module that
/// holds their functions and the compilation's context. Borrows all three.
class TarqNetwork final : public Network {
public:
  static constexpr uint32_t Kind = 1;
  TarqNetwork(DAGListTy &networks, Module &module,
              CompilationContext &compilationContext)
      : Network(Kind), networks(networks), module(module),
        compilationContext(compilationContext) {}

  DAGListTy &networks;
  Module &module;
  CompilationContext &compilationContext;
};

/// Serialized compiled functions by name hash.
using SerializedFunctionMapTy =
    std::unordered_map<std::string, std::unique_ptr<std::vector<char>>>;

/// Turns partitioned networks into functions running on devices: places
/// every logical device on a physical device, compiles each partition once
/// with its backend, adds it (and its replicas) to its devices, streams
/// static weights, and undoes all of it when a step fails. Owns one backend
/// per backend name of the host's devices and every loaded compiled
/// function; knows the devices without owning them.
class Provisioner final {
public:
  explicit Provisioner(const DeviceManagerMapTy &devices);
  ~Provisioner() = default;

  Provisioner(const Provisioner &) = delete;
  Provisioner &operator=(const Provisioner &) = delete;

  /// Compiles and loads every partition of \p networks.
  Error provision(DAGListTy &networks, Module &module,
                  CompilationContext &cctx);
  Error provisionNetwork(std::unique_ptr<Network> network);

  /// Forgets the compiled function \p name; refused while it is being
  /// provisioned.
  Error removeFunction(llvm::StringRef name);
  /// Evicts \p name and its \p replicaCount - 1 replicas from \p device.
  Error evictFunction(llvm::StringRef name, DeviceManager *device,
                      uint32_t replicaCount);

  /// The backend of \p backendName; null when the host has no device of it.
  Backend *getBackend(llvm::StringRef backendName) const;
  /// The only backend of the host.
  Expected<Backend *> getBackend() const;

  /// Later provisioning uses only these devices.
  void updateAvailableDevices(const std::vector<DeviceManager *> &devices,
                              const std::vector<DeviceIDTy> &deviceIds);

  /// The serialized form of every loaded function that has one.
  std::unique_ptr<SerializedFunctionMapTy> getAllSerializedFunctionsMap();
  void cleanUpSerializedFunctionMap();

private:
  using LogicalDeviceNodesTy = std::map<DeviceIDTy, std::vector<DAGNode *>>;
  using SizeListTy = std::vector<std::pair<DeviceIDTy, uint64_t>>;
  using MemoryByBackendTy = std::map<std::string, SizeListTy>;

  /// Claims the names of all partitions of \p networks, appending them to
  /// \p claimedNames; refused (and unclaimed) when one is already active.
  Error checkActiveNetworks(const DAGListTy &networks,
                            std::vector<std::string> &claimedNames);
  LogicalDeviceNodesTy generateLogicalDevices(const DAGListTy &networks);
  /// Chooses a device position per logical device, round-robin over each
  /// backend's devices with a fall-back to the emptiest one, and records
  /// the choice in the DAG nodes.
  Expected<std::map<DeviceIDTy, DeviceIDTy>>
  generateDeviceAssignments(const SizeListTy &logicalDeviceSizes,
                            MemoryByBackendTy &deviceMemoryByBackend,
                            const LogicalDeviceNodesTy &logicalDeviceNodes);
  /// Releases \p names; after a failure also evicts what \p addedFunctions
  /// records and forgets the compiled functions of \p names.
  void cleanupProvision(
      const std::vector<std::string> &names,
      const std::map<DeviceIDTy, std::vector<std::string>> &addedFunctions,
      bool failure);
  /// Streams the weights of the static placeholders the loaded partitions
  /// read to their devices.
  Error loadDeferredWeights(const std::map<DeviceIDTy, DeviceIDTy> &assignment,
                            const LogicalDeviceNodesTy &logicalDeviceNodes,
                            Module &module, CompilationContext &cctx);
  /// Evicts \p name from \p device and waits for the answer.
  Error evictOne(const std::string &name, DeviceManager *device);

  // Members go in reverse of the order in which they must be released:
  // compiled functions before the backends that made them.
  std::unordered_map<std::string, std::unique_ptr<Backend>> backends_;
  std::unordered_map<std::string, std::unique_ptr<CompiledFunction>> functions_;
  SerializedFunctionMapTy serializedFunctions_;
  std::set<std::string> activeFunctions_;
  std::unordered_map<std::string, uint32_t> functionReplicaCount_;
  /// Guards functions_, activeFunctions_, functionReplicaCount_ and
  /// serializedFunctions_; held across each backend compile.
  std::mutex functionsLock_;
  /// Guards devices_ and deviceIds_: shared for a whole provisioning, so
  /// that a change of the available devices waits for it.
  std::shared_timed_mutex devicesLock_;
  std::vector<DeviceManager *> devices_;
  std::vector<DeviceIDTy> deviceIds_;
};

/// The part of \p name after its last "_"; all of it without one.
std::string getNameHash(llvm::StringRef name);

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_PROVISIONER_PROVISIONER_H
