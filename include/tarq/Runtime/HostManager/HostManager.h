#ifndef TARQ_RUNTIME_HOSTMANAGER_HOSTMANAGER_H
#define TARQ_RUNTIME_HOSTMANAGER_HOSTMANAGER_H

#include "tarq/Backends/DeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Runtime/Executor/Executor.h"
#include "tarq/Runtime/Provisioner/Provisioner.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/ObserverRegistries.h"
#include "tarq/Support/ThreadPool.h"

#include "llvm/Support/CommandLine.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

class Module;
class PlaceholderBindings;
struct CompilationContext;

namespace runtime {

/// The device-configuration file ("load-device-configs").
extern llvm::cl::opt<std::string> loadDeviceConfigsFileOpt;

/// Appends the configurations of the "load-device-configs" file to
/// \p configs, each with \p memorySize as its memory, and returns true;
/// false without a file. A file that cannot be read or is malformed is an
/// error naming it.
Expected<bool>
loadDeviceConfigsFromFile(std::vector<std::unique_ptr<DeviceConfig>> &configs,
                          uint64_t memorySize);

/// The configurations of a run: those of the file when there is one, else
/// \p numDevices of \p backendName (with scanned IDs under the scan flag).
Expected<std::vector<std::unique_ptr<DeviceConfig>>>
generateDeviceConfigs(unsigned numDevices, llvm::StringRef backendName,
                      uint64_t memorySize);

/// The parameters of a device-configuration entry: one per line, the key
/// between the first two double quotes and the value between the next two;
/// a line without quotes is both key and value.
std::map<std::string, std::string>
parseDeviceParameters(llvm::StringRef text);

/// Request-scoped data an embedding application attaches to the thread that
/// issues a request; the host manager stamps it when the request ends.
/// Lives until the request's callback has run.
struct RequestData {
  uint64_t startTime{0};
  uint64_t stopTime{0};

  /// The data attached to the calling thread, or null.
  static RequestData *get();
  /// Attaches \p data to the calling thread (null detaches).
  static void set(RequestData *data);
};

/// The runtime's front end over the devices of one host. It adds networks
/// (optimizing, partitioning, compiling and loading them), queues requests
/// by priority, keeps at most maxActiveRequests of them in the executor and
/// hands each request's context back through its callback, exactly once.
class HostManager final {
public:
  /// An added network.
  struct NetworkData {
    DAG dag;
    /// Shared by all networks added from one module.
    std::shared_ptr<Module> module;
    /// Accepted runs not yet completed; a busy network cannot be removed.
    std::atomic<uint64_t> refcount{0};
  };

  /// A queued request.
  struct InferRequest {
    std::string networkName;
    std::unique_ptr<ExecutionContext> context;
    ResultCBTy callback;
    uint64_t priority;
    RunIdentifierTy requestId;
    uint64_t arrivalTime;
    RequestData *requestData;

    InferRequest(std::string networkName,
                 std::unique_ptr<ExecutionContext> context,
                 ResultCBTy callback, uint64_t priority,
                 RunIdentifierTy requestId, uint64_t arrivalTime,
                 RequestData *requestData)
        : networkName(std::move(networkName)), context(std::move(context)),
          callback(std::move(callback)), priority(priority),
          requestId(requestId), arrivalTime(arrivalTime),
          requestData(requestData) {}
    InferRequest(InferRequest &&) = default;
    InferRequest &operator=(InferRequest &&) = default;

    /// Smaller priorities first, then earlier requests.
    bool operator>(const InferRequest &other) const {
      return priority > other.priority ||
             (priority == other.priority && requestId > other.requestId);
    }
  };

  /// The configuration {48, 100, 3} and no devices.
  HostManager();
  /// No devices: neither networks nor runs until init.
  explicit HostManager(const HostConfig &hostConfig);
  /// Initialises the devices; a failure ends the program.
  explicit HostManager(std::vector<std::unique_ptr<DeviceConfig>> configs);
  HostManager(std::vector<std::unique_ptr<DeviceConfig>> configs,
              const HostConfig &hostConfig);
  ~HostManager();

  HostManager(const HostManager &) = delete;
  HostManager &operator=(const HostManager &) = delete;

  /// Creates and initialises one device per configuration (identifiers 0,
  /// 1, ... in order), then the provisioner and the executor.
  Error init(std::vector<std::unique_ptr<DeviceConfig>> configs);

  /// Adds every function of \p module as a network; takes the module over.
  /// Memory that the module's compile cannot have is an error.
  Error addNetwork(std::unique_ptr<Module> module, CompilationContext &cctx);
  Error removeNetwork(llvm::StringRef networkName);
  bool networkAdded(llvm::StringRef networkName);
  /// The network's DAG; it lives until the network is removed.
  Expected<DAG *> getNetworkDAG(llvm::StringRef networkName);
  /// Where each partition of \p networkName was loaded.
  std::unordered_map<std::string, std::vector<DeviceIDTy>>
  getDevicePartitionMapping(llvm::StringRef networkName);
  std::unique_ptr<SerializedFunctionMapTy> getAllSerializedFunctions();

  /// Queues a run of \p networkName and returns its identifier at once. A
  /// null \p context is refused at once through \p callback.
  RunIdentifierTy runNetwork(llvm::StringRef networkName,
                             std::unique_ptr<ExecutionContext> context,
                             ResultCBTy callback, uint64_t priority = 0);
  /// Runs over the caller's bindings and waits; the bindings receive the
  /// outputs and stay the caller's.
  Error runNetworkBlocking(llvm::StringRef networkName,
                           PlaceholderBindings &bindings);
  /// Runs and waits; the context comes back through \p context.
  Error runNetworkBlocking(llvm::StringRef networkName,
                           std::unique_ptr<ExecutionContext> &context);

  /// Stops the executor, removes every network and stops every device.
  /// Networks cannot be added afterwards (until init makes new devices).
  Error clearHost();

  Error startDeviceTrace();
  Error stopDeviceTrace();
  void setHostTraceContext(std::unique_ptr<TraceContext> traceContext) {
    hostTraceContext_ = std::move(traceContext);
  }
  TraceContext *getHostTraceContext() { return hostTraceContext_.get(); }

  void exportMemoryCounters();
  /// Later networks go only to these devices.
  void setAvailableDevices(const std::vector<DeviceIDTy> &devices);

  /// The backend of \p backendName; null when no device of the host has it.
  Backend *getBackend(llvm::StringRef backendName) const;
  /// The only backend of the host.
  Expected<Backend *> getBackend() const;

  /// The configuration now: adding a network may lower its active-request
  /// limit.
  HostConfig getHostConfig() const;
  size_t numDevices() const { return devices_.size(); }

private:
  /// addNetwork's work.
  Error addNetworkImpl(std::unique_ptr<Module> module,
                       CompilationContext &cctx);
  /// Releases the reservations of \p names; the caller holds networkLock_
  /// for writing.
  void cleanupAddNetwork(const std::vector<std::string> &names);
  /// Evicts the partitions of \p dag from their devices and drops them
  /// from the provisioner; the first error, after trying all.
  Error unprovision(DAG &dag);
  /// Hands the top queued request to the executor, or gives up the
  /// caller's active slot when the queue is empty. Nested calls on one
  /// thread are queued behind the running one instead of recursing.
  void dispatchNextRun();
  /// One step of dispatchNextRun.
  void dispatchOne();
  /// What the completion of a request handed to the executor needs.
  struct DispatchedRequest;
  /// Ends a dispatched request: its statistics, its caller's callback, and
  /// its active slot passes to the next request. What the statistics or the
  /// callback throw is logged, so that the queue goes on.
  void completeRequest(DispatchedRequest &request, RunIdentifierTy runId,
                       Error err, std::unique_ptr<ExecutionContext> ctx);
  void updateExecutionStats(uint64_t startTime, llvm::StringRef networkName,
                            const Error &err);
  void reportCurrentQueueSize(uint64_t queueSize);
  /// Makes every device a "CPU" device, with a new provisioner and executor.
  Error remakeDevicesForProfiling();
  /// The host's device 0, or null.
  DeviceManager *firstDevice() const;

  std::atomic<uint64_t> activeRequestCount_{0};
  std::atomic<uint64_t> totalRequestCount_{0};
  std::priority_queue<InferRequest, std::vector<InferRequest>,
                      std::greater<InferRequest>>
      inferQueue_;
  /// Guards inferQueue_ and the hand-over of active slots.
  std::shared_timed_mutex inferQueueLock_;
  HostConfig config_;
  std::unique_ptr<TraceContext> hostTraceContext_;
  std::unordered_map<std::string, NetworkData> networks_;
  /// Guards networks_, processingNetworks_, the active-request limit and
  /// the device restriction. Taken before inferQueueLock_.
  mutable std::shared_timed_mutex networkLock_;
  DeviceManagerMapTy devices_;
  std::vector<DeviceIDTy> availableDevices_;
  /// Initialises the devices; made by the first init.
  std::unique_ptr<ThreadPool> initPool_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<Provisioner> provisioner_;
  std::set<std::string> processingNetworks_;
  std::shared_ptr<StatsExporterRegistry> statsExporterRegistry_;
  /// Set by clearHost: the stopped devices would never answer an add.
  std::atomic<bool> devicesStopped_{false};
};

/// The process-wide pointer to the first initialised host manager.
class HostManagerRegistry final {
public:
  HostManager *getHostManager() const { return hostManager_; }
  void registerHostManager(HostManager *hostManager) {
    hostManager_ = hostManager;
  }
  /// Registers \p hostManager when none is; true when it did.
  bool registerIfNone(HostManager *hostManager) {
    HostManager *none = nullptr;
    return hostManager_.compare_exchange_strong(none, hostManager);
  }
  /// Forgets \p hostManager if it is the registered one.
  void unregisterHostManager(HostManager *hostManager) {
    HostManager *expected = hostManager;
    hostManager_.compare_exchange_strong(expected, nullptr);
  }

private:
  std::atomic<HostManager *> hostManager_{nullptr};
};

std::shared_ptr<HostManagerRegistry> ManagerRegistry();

} // namespace runtime
} // namespace tarq

#endif // TARQ_RUNTIME_HOSTMANAGER_HOSTMANAGER_H
