/*
 * Compiles neural network modules onto a set of devices and runs inference requests on them.
 * Configurations become device managers in init, addNetwork takes a module through optimization,
 * partitioning, folding, provisioning and pool creation before it publishes the DAGs in networks_,
 * and runNetwork queues requests that a bounded number of active slots feed to the executor. When
 * a run completes, its slot takes the next queued request, or is given back if the queue is empty.
 * networkLock_ guards the network tables and inferQueueLock_ the request queue; where both are
 * needed, networkLock_ is taken first. init must succeed before networks can be added, and a
 * network's refcount keeps it from being removed while requests are queued or running.
 */
#include "tarq/Runtime/HostManager/HostManager.h"
#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Optimizer/GraphOptimizer/Parallelization.h"
#include "tarq/Partitioner/Partitioner.h"
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Runtime/Executor/ThreadPoolExecutor.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FormatVariadic.h"

#include "glog/logging.h"

#include <future>
#include <mutex>
#include <optional>

namespace tarq {
namespace runtime {

namespace {
llvm::cl::OptionCategory hostManagerCat("HostManager Options");

llvm::cl::opt<std::string> loadBackendSpecificOptionsOpt(
    "load-backend-specific-opts",
    llvm::cl::desc("Load backend-specific options for compilation."),
    llvm::cl::value_desc("options.yaml"), llvm::cl::Optional,
    llvm::cl::cat(hostManagerCat));

// The value lives in runtime::flags::DeviceInitTimeoutMs and not in the option, so init reads the
// same variable whether it was set on the command line or in code.
llvm::cl::opt<int32_t, /* ExternalStorage */ true> deviceInitTimeoutMsOpt(
    "device_init_timeout_ms",
    llvm::cl::desc("Set device init timeout in milliseconds"),
    llvm::cl::location(runtime::flags::DeviceInitTimeoutMs),
    llvm::cl::cat(hostManagerCat));

// One pointer per thread: runNetwork picks up what its own calling thread has set, and a value set
// on another thread is not seen.
thread_local RequestData *currentRequestData = nullptr;

/// A dispatch loop running on this thread for one host manager, and how
/// many more dispatches nested calls have asked it for.
struct DispatchFrame {
  const HostManager *host;
  unsigned pending;
  // The enclosing frame on this thread, or null. Frames nest when a callback that runs inside one
  // host manager's loop starts a dispatch on another host manager.
  DispatchFrame *outer;
};
thread_local DispatchFrame *currentDispatch = nullptr;

/// Runs \p action when it goes out of scope, unless disarmed.
template <typename Fn> class ScopeGuard {
public:
  explicit ScopeGuard(Fn action) : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (armed_) {
      action_();
    }
  }
  void disarm() { armed_ = false; }

private:
  Fn action_;
  bool armed_{true};
};
// The guard is returned as a temporary, which C++17 builds directly in the caller's variable. A
// real copy would run the action twice, because the class does not disarm the source of a copy.
template <typename Fn> ScopeGuard<Fn> makeScopeGuard(Fn action) {
  return ScopeGuard<Fn>(std::move(action));
}

} // namespace

llvm::cl::opt<std::string> loadDeviceConfigsFileOpt(
    "load-device-configs",
    llvm::cl::desc("Load device configs used in Runtime"),
    llvm::cl::value_desc("configs.yaml"), llvm::cl::Optional,
    llvm::cl::cat(hostManagerCat));

RequestData *RequestData::get() { return currentRequestData; }
void RequestData::set(RequestData *data) { currentRequestData = data; }

// The registry is built on the first call. It is handed out as a shared pointer, so whoever keeps
// a copy also keeps the registry alive past the destruction of the static.
std::shared_ptr<HostManagerRegistry> ManagerRegistry() {
  static auto registry = std::make_shared<HostManagerRegistry>();
  return registry;
}

// Turns one parameter per line into a map. The line "a" : "b" has quotes at 0, 2, 6 and 8, so the
// key is the text between the first pair, a, and the value the text between the second pair, b. A
// line without quotes becomes both key and value. When a key appears twice, the later line wins.
std::map<std::string, std::string>
parseDeviceParameters(llvm::StringRef text) {
  std::map<std::string, std::string> parameters;
  if (text.empty()) {
    return parameters;
  }
  llvm::SmallVector<llvm::StringRef, 8> lines;
  text.split(lines, '\n');
  // A line feed at the very end ends the last line; it starts none.
  if (text.endswith("\n")) {
    lines.pop_back();
  }
  for (llvm::StringRef line : lines) {
    llvm::SmallVector<size_t, 4> quotes;
    // Four quotes delimit a key and a value, so the scan stops there and whatever follows the
    // fourth is ignored.
    for (size_t i = 0; i < line.size() && quotes.size() < 4; i++) {
      if (line[i] == '"') {
        quotes.push_back(i);
      }
    }
    if (quotes.empty()) {
      parameters[line.str()] = line.str();
      continue;
    }
    // Gives the text after quote number open up to the next quote, or up to the end of the line if
    // the quote is never closed. With fewer than three quotes there is no value to start, so
    // between(2) gives an empty string.
    auto between = [&](size_t open) -> std::string {
      if (open >= quotes.size()) {
        return "";
      }
      const size_t begin = quotes[open] + 1;
      const size_t end =
          open + 1 < quotes.size() ? quotes[open + 1] : line.size();
      return line.slice(begin, end).str();
    };
    parameters[between(0)] = between(2);
  }
  return parameters;
}

// Returns false, leaving configs untouched, when no file was named, so that the caller can build
// its own. Otherwise it appends one configuration per entry, numbered from 0 in file order, each
// with the same memorySize.
Expected<bool>
loadDeviceConfigsFromFile(std::vector<std::unique_ptr<DeviceConfig>> &configs,
                          uint64_t memorySize) {
  if (loadDeviceConfigsFileOpt.empty()) {
    return false;
  }
  std::vector<DeviceConfigHelper> helpers;
  ASSIGN_VALUE_OR_RETURN_ERR(
      helpers, deserializeDeviceConfigFromYaml(loadDeviceConfigsFileOpt));
  unsigned id = 0;
  for (const DeviceConfigHelper &helper : helpers) {
    auto config = std::make_unique<DeviceConfig>(
        helper.backendName_, helper.name_,
        parseDeviceParameters(helper.parameters_.str));
    config->deviceID = id++;
    config->deviceMemory = memorySize;
    configs.push_back(std::move(config));
  }
  return true;
}

Expected<std::vector<std::unique_ptr<DeviceConfig>>>
generateDeviceConfigs(unsigned numDevices, llvm::StringRef backendName,
                      uint64_t memorySize) {
  std::vector<std::unique_ptr<DeviceConfig>> configs;
  bool fromFile = false;
  ASSIGN_VALUE_OR_RETURN_ERR(fromFile,
                             loadDeviceConfigsFromFile(configs, memorySize));
  // A file decides alone: numDevices and backendName are not used once it has been loaded.
  if (fromFile) {
    return configs;
  }
  std::vector<unsigned> scanned;
  if (tarq::flags::ScanDevices) {
    auto &factories = BackendRegistry::factories();
    auto it = factories.find(backendName.str());
    if (it != factories.end()) {
      scanned = it->second->scanDeviceIDs();
    }
    // Ends the program when the scan found too few devices, which includes a backend name that is
    // not registered when at least one device is wanted. The loop below relies on this, since
    // back() on an empty vector is undefined.
    CHECK(scanned.size() >= numDevices) << "Not enough devices found.";
  }
  for (unsigned i = 0; i < numDevices; i++) {
    auto config = std::make_unique<DeviceConfig>(backendName);
    config->deviceMemory = memorySize;
    if (tarq::flags::ScanDevices) {
      // Scanned IDs are handed out from the end: a scan of 0, 1, 2 with numDevices 2 gives the
      // first configuration ID 2 and the second ID 1.
      config->deviceID = scanned.back();
      scanned.pop_back();
    } else {
      config->deviceID = i;
    }
    configs.push_back(std::move(config));
  }
  return configs;
}

HostManager::HostManager() : HostManager(HostConfig()) {}

HostManager::HostManager(const HostConfig &hostConfig)
    : config_(hostConfig),
      statsExporterRegistry_(StatsExporterRegistry::Stats()) {
  if (config_.maxActiveRequests == 0) {
    // Requests would queue forever.
    LOG(WARNING) << "A host manager needs at least one active request; "
                    "using 1";
    config_.maxActiveRequests = 1;
  }
  statsExporterRegistry_->setCounter("tarq.queue.max.size",
                                     int64_t(config_.maxQueueSize));
}

HostManager::HostManager(std::vector<std::unique_ptr<DeviceConfig>> configs)
    : HostManager(std::move(configs), HostConfig()) {}

HostManager::HostManager(std::vector<std::unique_ptr<DeviceConfig>> configs,
                         const HostConfig &hostConfig)
    : HostManager(hostConfig) {
  // A constructor has no Error to return, so a failed init goes to EXIT_ON_ERR. A caller that
  // wants to handle the failure can construct without configurations and call init itself.
  EXIT_ON_ERR(reportOnError(init(std::move(configs))));
}

HostManager::~HostManager() {
  LOG(INFO) << "Destroying host manager...";
  ERR_TO_VOID(clearHost());
  // A failed clear leaves devices running; none may outlive what it runs.
  for (auto &entry : devices_) {
    ERR_TO_VOID(entry.second->stop(/*block=*/true));
  }
  exportMemoryCounters();
  ManagerRegistry()->unregisterHostManager(this);
}

// Devices are keyed by their position in configs, from 0 up, and not by config->deviceID. The rest
// of the class relies on this, for example when firstDevice looks up key 0. A failure returns at
// once and leaves the devices made so far in devices_, where the destructor stops them.
Error HostManager::init(std::vector<std::unique_ptr<DeviceConfig>> configs) {
  // The monitors belong to the process, so they are started once however many host managers are
  // created.
  static std::once_flag monitorsStarted;
  std::call_once(monitorsStarted,
                 [] { DeviceHealthMonitorRegistry::Monitors()->start(); });

  // A single thread runs the device initializations, and the wait in the loop lets each finish
  // before the next is submitted. The pool is a member so that a task that outlasts its time-out
  // still has a thread to run on.
  if (!initPool_) {
    ASSIGN_VALUE_OR_RETURN_ERR(initPool_, ThreadPool::create(1));
  }
  DeviceIDTy deviceCount = 0;
  for (auto &config : configs) {
    if (config->name.empty()) {
      config->name = "device_" + std::to_string(deviceCount);
    }
    // Matters when init is called again: the assignment below destroys the old manager in this
    // slot, so it has to be stopped first.
    if (auto old = devices_.find(deviceCount); old != devices_.end()) {
      ERR_TO_VOID(old->second->stop(/*block=*/true));
    }
    devices_[deviceCount] = DeviceManager::createDeviceManager(*config);
    DeviceManager *device = devices_[deviceCount].get();

    // The slot is the task's alone, so that a late answer after a time-out
    // lands somewhere harmless, and a task dropped unrun breaks it.
    auto slot = std::make_shared<std::promise<Error>>();
    std::future<Error> result = slot->get_future();
    initPool_->submit([slot = std::move(slot), device]() {
      Error err = Error::empty();
      // An exception must become an Error here. If it escaped, the promise would never be given a
      // value by this task and the waiting side would lose the reason.
      try {
        err = device->init();
      } catch (...) {
        err = errorOfException(std::current_exception(),
                               "Cannot initialize " +
                                   describeDevice(device->getDeviceConfig()));
      }
      slot->set_value(std::move(err));
    });
    // A negative time-out is treated as 0, which gives up on a device that is not ready
    // immediately.
    if (result.wait_for(std::chrono::milliseconds(std::max(
            0, runtime::flags::DeviceInitTimeoutMs))) !=
        std::future_status::ready) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Timeout encountered when initializing device: " +
                          config->name);
    }
    // The future is ready by now, so this does not wait for the device. It yields the result of
    // init, or the error below if the task was destroyed without ever setting the promise.
    RETURN_IF_ERR(waitForAnswer(result, [&]() -> Error {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "The initialization of device " + config->name +
                          " was dropped unrun");
    }));
    // Reached only after a successful init, so a device that failed or timed out is never offered
    // to the partitioner.
    availableDevices_.push_back(deviceCount);
    deviceCount++;
  }

  std::unique_ptr<ThreadPoolExecutor> executor;
  ASSIGN_VALUE_OR_RETURN_ERR(
      executor,
      ThreadPoolExecutor::create(devices_, unsigned(config_.executorThreads),
                                 "HostManager"));
  // The executor and the provisioner are built from the complete device map, hence after the loop.
  // addNetwork takes their absence as the sign that there are no devices.
  executor_ = std::move(executor);
  provisioner_ = std::make_unique<Provisioner>(devices_);
  devicesStopped_ = false;
  exportMemoryCounters();

  // The flag narrows the list that was just filled. A value of "0, 2,,5" gives 0, 2 and 5: empty
  // pieces are dropped and blanks around a number are trimmed.
  if (!runtime::flags::AvailableDevices.empty()) {
    llvm::SmallVector<llvm::StringRef, 8> pieces;
    llvm::StringRef(runtime::flags::AvailableDevices)
        .split(pieces, ',', -1, /*KeepEmpty=*/false);
    std::vector<DeviceIDTy> chosen;
    for (llvm::StringRef piece : pieces) {
      unsigned id;
      // getAsInteger returns true on failure, so this branch also catches negative numbers,
      // numbers too large for unsigned, and pieces made only of blanks.
      if (piece.trim().getAsInteger(10, id)) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                        "tarq_available_devices holds \"" + piece.str() +
                            "\", which is not a device number");
      }
      chosen.push_back(id);
    }
    setAvailableDevices(chosen);
  }
  // Done last, so a host manager whose init failed is not registered here.
  ManagerRegistry()->registerIfNone(this);
  return Error::success();
}

// Sums over all devices, including those left out of availableDevices_. Two devices with a maximum
// of 100 each and 60 and 100 available are reported as 40 used, 160 available and 200 maximum.
void HostManager::exportMemoryCounters() {
  uint64_t maxMem = 0;
  uint64_t availableMem = 0;
  for (const auto &entry : devices_) {
    maxMem += entry.second->getMaximumMemory();
    availableMem += entry.second->getAvailableMemory();
  }
  statsExporterRegistry_->setCounter("tarq.devices.used_memory.total",
                                     int64_t(maxMem - availableMem));
  statsExporterRegistry_->setCounter("tarq.devices.available_memory.total",
                                     int64_t(availableMem));
  statsExporterRegistry_->setCounter("tarq.devices.maximum_memory.total",
                                     int64_t(maxMem));
}

// Takes networkLock_ exclusively, so it must not be called with that lock held. IDs without a
// device are skipped silently, and if none is left the partitioner gets an empty device list.
void HostManager::setAvailableDevices(const std::vector<DeviceIDTy> &devices) {
  std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
  availableDevices_.clear();
  std::vector<DeviceManager *> managers;
  std::vector<DeviceIDTy> ids;
  for (DeviceIDTy id : devices) {
    auto it = devices_.find(id);
    if (it == devices_.end()) {
      continue;
    }
    availableDevices_.push_back(id);
    managers.push_back(it->second.get());
    // Entry i of ids names the manager at entry i of managers; the two lists must grow together.
    ids.push_back(id);
  }
  if (provisioner_) {
    provisioner_->updateAvailableDevices(managers, ids);
  }
}

// Stops at the first device that fails; the devices before it have already begun tracing.
Error HostManager::startDeviceTrace() {
  LOG(INFO) << "start device tracing\n";
  for (auto &entry : devices_) {
    RETURN_IF_ERR(entry.second->startDeviceTrace(hostTraceContext_.get()));
  }
  return Error::success();
}

Error HostManager::stopDeviceTrace() {
  if (!hostTraceContext_) {
    LOG(INFO) << "No HostManager TraceContext registered, skipping call to "
                 "stopDeviceTrace";
    return Error::success();
  }
  LOG(INFO) << "stop device tracing";
  for (auto &entry : devices_) {
    RETURN_IF_ERR(entry.second->stopDeviceTrace(hostTraceContext_.get()));
  }
  return Error::success();
}

// Shuts down the executor, removes each network, then stops the devices. The first removal that
// fails ends it early: the devices keep running and devicesStopped_ stays as it was.
Error HostManager::clearHost() {
  if (executor_) {
    executor_->shutdown();
  }
  while (true) {
    // The name is copied under a lock that is released before removeNetwork, which takes the same
    // non-recursive lock exclusively. Starting again from begin() each time avoids keeping an
    // iterator across the erase.
    std::string name;
    {
      std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
      if (networks_.empty()) {
        break;
      }
      name = networks_.begin()->first;
    }
    RETURN_IF_ERR(removeNetwork(name));
  }
  std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
  // Collects the errors so that one device that fails to stop does not prevent the others from
  // being stopped.
  OneErrOnly errors;
  for (auto &entry : devices_) {
    errors.set(entry.second->stop(/*block=*/true));
  }
  devicesStopped_ = true;
  statsExporterRegistry_->setCounter("tarq.devices.used_memory.total", 0);
  statsExporterRegistry_->setCounter("tarq.devices.available_memory.total", 0);
  statsExporterRegistry_->setCounter("tarq.devices.maximum_memory.total", 0);
  RETURN_IF_ERR(errors.get());
  return Error::success();
}

// Returns null when device 0 does not exist, so callers have to check before they ask for its
// backend.
DeviceManager *HostManager::firstDevice() const {
  auto it = devices_.find(0);
  return it == devices_.end() ? nullptr : it->second.get();
}

Backend *HostManager::getBackend(llvm::StringRef backendName) const {
  return provisioner_ ? provisioner_->getBackend(backendName) : nullptr;
}

Expected<Backend *> HostManager::getBackend() const {
  if (!provisioner_) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The host manager has no devices");
  }
  return provisioner_->getBackend();
}

// The caller must hold networkLock_ exclusively, because processingNetworks_ is changed here
// without locking. Names that are no longer reserved are simply not found.
void HostManager::cleanupAddNetwork(const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    processingNetworks_.erase(name);
  }
  exportMemoryCounters();
}

// Replaces every device with a CPU device under the same ID and name, so that availableDevices_
// stays valid. No network may be registered at this point, since whatever was loaded on the old
// devices goes with them. Pointers to devices or backends obtained earlier must be fetched again.
Error HostManager::remakeDevicesForProfiling() {
  if (!isBackendRegistered("CPU")) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Profiling runs on the CPU backend, which is not linked "
                    "into this program");
  }
  for (auto &entry : devices_) {
    DeviceConfig config("CPU", entry.second->getDeviceConfig().name);
    ERR_TO_VOID(entry.second->stop(/*block=*/true));
    entry.second = DeviceManager::createDeviceManager(config);
    RETURN_IF_ERR(entry.second->init());
  }
  // Executor and provisioner were made for the old device managers and would go on using destroyed
  // ones, so both are rebuilt.
  std::unique_ptr<ThreadPoolExecutor> executor;
  ASSIGN_VALUE_OR_RETURN_ERR(
      executor, ThreadPoolExecutor::create(
                    devices_, unsigned(config_.executorThreads), ""));
  executor_ = std::move(executor);
  provisioner_ = std::make_unique<Provisioner>(devices_);
  return Error::success();
}

namespace {

/// Writes the partitioned network as an ONNX text model in custom-operator
/// mode: to the path in TARQ_DAG_SERIALIZATION_LOC, else to the first DAG's
/// root name followed by ".onnxtxt", or into the context's string.
Error serializeCompiledNetwork(DAGListTy &nodeList, CompilationContext &cctx,
                               const ConstantFoldingRecordMap &record) {
  // Stays empty if the variable is not set and there is no DAG with a root.
  std::string path;
  if (const char *loc = std::getenv("TARQ_DAG_SERIALIZATION_LOC")) {
    path = loc;
  } else if (!nodeList.empty() && nodeList[0].root) {
    // A name from a model must not lead the file out of the folder.
    path = legalizeName(nodeList[0].root->name) + ".onnxtxt";
  }
  LOG(INFO) << "Serializing final compiled DAG to " << path;
  llvm::StringMap<std::string> metadata;
  const PrecisionConfiguration &precision = cctx.precisionConfiguration;
  if (precision.originNameToTQPMap) {
    RETURN_IF_ERR(ONNXModelWriter::insertLoaderNameUniqueOffsetMetadata(
        metadata, *precision.originNameToTQPMap));
  }
  if (precision.clipQuantRangeToFP16) {
    metadata[clipQuantRangeToFP16Key] = "1";
  }
  // Stays null unless the caller asked for a string. A string that the caller supplied is filled
  // in place, and one is created only if there is none.
  std::string *output = nullptr;
  if (cctx.returnSerializedDAGString) {
    if (!cctx.serializedDAGString) {
      cctx.serializedDAGString = std::make_shared<std::string>();
    }
    output = cctx.serializedDAGString.get();
  }
  Error err = Error::empty();
  // The writer reports through err while it is being constructed, so the result is complete right
  // after this statement. The placeholder names and types are passed only when provisioning is
  // skipped.
  ONNXModelWriter writer(
      path, nodeList, /* irVersion */ 7, /* opsetVersion */ 9, &err,
      /* textMode */ true, cctx.saveCompiledDAGInZipMode,
      cctx.saveConstantInSerializeCompiledDAG, metadata, record,
      cctx.backendOptions.backendSpecificNodeInfo,
      cctx.skipProvisioning ? &cctx.loadedPlaceholderNames : nullptr,
      cctx.skipProvisioning ? &cctx.staticPlaceholderTypes : nullptr, output);
  return err;
}

} // namespace

Error HostManager::addNetwork(std::unique_ptr<Module> module,
                              CompilationContext &cctx) {
  // The buffers that a model sizes are allocated as errors of their own,
  // naming what they hold; what else runs out (a container, a kernel's
  // scratch while constants fold) is an error of the whole network.
  std::string name = "(no module)";
  if (module) {
    // Read before the module is moved into the lambda below. The first function stands for the
    // whole network in the error message.
    name = module->getFunctions().empty()
               ? std::string("(no function)")
               : module->getFunctions().front()->getName().str();
  }
  return errorWhenOutOfMemory(
      "Cannot add the network " + name + ": out of memory",
      [&] { return addNetworkImpl(std::move(module), cctx); });
}

// Runs the stages in an order that matters, each reading what the previous ones left in the
// module, nodeList and cctx. Three objects undo work on an early return, in reverse order of
// declaration: the reservation frees the names, the preventer is destroyed, and then the failure
// dump draws the functions.
Error HostManager::addNetworkImpl(std::unique_ptr<Module> module,
                                  CompilationContext &cctx) {
  VLOG(1) << "addNetwork";
  if (!module) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR, "No module to add");
  }
  if (!executor_ || !provisioner_) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The host manager has no devices");
  }
  if (devicesStopped_) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The host manager was cleared and its devices are "
                    "stopped: add networks to a new host manager");
  }
  // This value is a factor of the request limit computed near the end, where zero would leave no
  // room for any request.
  if (cctx.maxActiveRequestsPerInstance == 0) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "maxActiveRequestsPerInstance must be at least 1");
  }

  // Stays usable after ownership changes hands, because moving a unique_ptr into a shared_ptr does
  // not move the module itself.
  Module *M = module.get();
  auto failureDump = makeScopeGuard([M, &cctx] {
    if (!cctx.dumpFinalGraph) {
      return;
    }
    for (Function *F : M->getFunctions()) {
      const std::string path =
          strFormat("%sfinal_graph_dbg_err_%s.dot", cctx.dumpGraphPath.c_str(),
                    legalizeName(F->getName()).c_str());
      LOG(INFO) << "Dumping final graph due to error to " << path;
      F->dumpDAG(path);
    }
  });
  // Destroyed before the failure dump runs: the drawings show the
  // constants.
  ConstantModificationPreventer preventer(*M, cctx);
  // From here until deactivateAndRestore the constants are kept unmodified, so that folding can be
  // recorded later, once per partition.
  if (cctx.optimizationOptions.delayAndRecordConstantModification) {
    preventer.activate();
  }

  // Reserve the names; every failure from here on releases them.
  std::vector<std::string> names;
  {
    // Check and insertion happen under one exclusive lock, so of two threads adding the same name
    // only one gets through. A name counts as taken while it is registered and also while another
    // call is still compiling it.
    std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
    for (Function *F : M->getFunctions()) {
      const std::string name = F->getName().str();
      if (networks_.count(name) || processingNetworks_.count(name)) {
        // names holds only what this call has reserved so far, so the reservation of the other
        // network stays in place. The guard does not exist yet, which is why the release is done
        // by hand, with the lock already held.
        cleanupAddNetwork(names);
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                        "Failed to add network: already have a function "
                        "called " +
                            name);
      }
      processingNetworks_.insert(name);
      names.push_back(name);
    }
  }
  // Created only after the block above has released networkLock_, since the action takes that lock
  // itself.
  auto reservation = makeScopeGuard([this, &names] {
    std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
    cleanupAddNetwork(names);
  });

  auto &backendOpts = cctx.backendOptions.backendSpecificOpts;
  // The command-line file replaces the options in the context altogether; nothing is merged.
  // Without it, an entry called loadBackendSpecificOptions may name a file that replaces the
  // options in the same way, including that entry.
  if (!loadBackendSpecificOptionsOpt.empty()) {
    if (!backendOpts.empty()) {
      VLOG_EVERY_N(1, 1000) << "Warning: backendSpecificOpts is set via the "
                               "HostManager, ignoring previously set options.";
    }
    ASSIGN_VALUE_OR_RETURN_ERR(
        backendOpts, deserializeStrStrMapFromYaml(loadBackendSpecificOptionsOpt));
  } else {
    auto it = backendOpts.find("loadBackendSpecificOptions");
    if (it != backendOpts.end()) {
      // A copy, because the string lives in the map that the next statement overwrites.
      const std::string file = it->second;
      ASSIGN_VALUE_OR_RETURN_ERR(backendOpts,
                                 deserializeStrStrMapFromYaml(file));
    }
  }

  // A snapshot for the partitioner. Memory may change once the lock is released, so a plan that
  // fits here can still fail when it is provisioned.
  std::vector<DeviceInfo> deviceInfos;
  {
    std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
    for (DeviceIDTy id : availableDevices_) {
      DeviceManager *device = devices_[id].get();
      DeviceInfo info = device->getDeviceInfo();
      info.availableMemory = device->getAvailableMemory();
      info.backendName = device->getBackendName().str();
      const auto &params = device->getDeviceConfig().parameters;
      auto nonSupported = params.find("nonSupportedNodes");
      info.nonSupportedNodes =
          nonSupported == params.end() ? "" : nonSupported->second;
      auto supported = params.find("supportedNodes");
      info.supportedNodes = supported == params.end() ? "" : supported->second;
      if (cctx.enableP2P) {
        info.availableResourceCount = 256;
      }
      deviceInfos.push_back(std::move(info));
    }
  }

  // Such a module has already been through the optimizer: the step before lowering is skipped, and
  // the partitioner is told so through its last argument.
  const bool optimized = cctx.loadingAOTModel ||
                         !cctx.backendOptions.backendSpecificNodeInfo.empty();
  if (!optimized) {
    for (Function *F : M->getFunctions()) {
      RETURN_IF_ERR(pipeline::optimizeFunctionBeforeLowering(F, cctx));
    }
  }

  VLOG(1) << "Before partitioner";
  DeviceManager *device0 = firstDevice();
  Backend *backend0 =
      device0 ? provisioner_->getBackend(device0->getBackendName()) : nullptr;
  // Device 0 answers for the whole host here: its backend gives the context count for partitioning
  // and later decides whether the module is stripped.
  if (!backend0) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                    device0 ? "No backend is registered as " +
                                  device0->getBackendName().str() +
                                  ", the backend of device 0"
                            : std::string("The host manager has no device 0"));
  }
  Partitioner partitioner(M, deviceInfos, optimized);
  partitioner.setContextCount(backend0->getContextCount(cctx));
  DAGListTy nodeList;
  ASSIGN_VALUE_OR_RETURN_ERR(nodeList, partitioner.partition(cctx));
  VLOG(1) << "After partitioner";

  VLOG(1) << "Before quantmode";
  const auto &precision = cctx.precisionConfiguration;
  if (precision.quantizationMode ==
      PrecisionConfiguration::QuantizationMode::Profile) {
    {
      // A shared lock is enough to look at networks_, and it has to be released before the error
      // path, where the reservation guard takes the lock exclusively.
      std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
      if (!networks_.empty()) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                        "For quantization profiling flow, there can't be "
                        "other registered networks before this one");
      }
    }
    RETURN_IF_ERR(remakeDevicesForProfiling());
    // The devices and the provisioner (with its backends) are new.
    device0 = firstDevice();
    backend0 = device0 ? provisioner_->getBackend(device0->getBackendName())
                       : nullptr;
    if (!backend0) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                      "No backend for the profiling devices");
    }
  }

  VLOG(1) << "Before replace dummy TQPs";
  if (precision.replaceDummyTQPs || precision.loadUniqueDummyQParams) {
    RETURN_IF_ERR(M->verifyDummyQParams(precision.loadUniqueDummyQParams));
  }
  if (cctx.loadingAOTModel && precision.replaceDummyTQPs) {
    LOG(INFO) << "Updating quantized Relu types given real TQPs";
    for (Function *F : M->getFunctions()) {
      updateQuantReluTypes(F);
    }
  }

  VLOG(1) << "Before constant folding";
  ConstantFoldingRecordMap record;
  if (cctx.optimizationOptions.delayAndRecordConstantModification) {
    // Partitioning is over, so constants may change again. The restore comes first because the
    // folding below works on the real constants.
    preventer.deactivateAndRestore();
    // The record is written for one network only, so a module that was split into several DAGs is
    // refused.
    if (nodeList.size() != 1) {
      return MAKE_ERR("Expect only one DAG.");
    }
    for (auto &node : nodeList[0].nodes) {
      Function *F = M->getFunction(node->name);
      if (!F) {
        return MAKE_ERR(strFormat("Function %s not found", node->name.c_str()));
      }
      ConstantFoldingRecordMap folded;
      ASSIGN_VALUE_OR_RETURN_ERR(folded, constantFoldAndRecord(F, cctx));
      // A constant recorded twice keeps its first Save.
      for (const auto &entry : folded) {
        record.try_emplace(entry.first, entry.second);
      }
      // Folding leaves behind nodes whose results are now constants; they are removed before the
      // backend judges the function.
      runDCEPass(F, cctx);
      Backend *B = provisioner_->getBackend(node->backendName);
      if (!B) {
        return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                        "Unable to find device of type: " + node->backendName);
      }
      // The function has changed since partitioning, so the backend has to accept it once more.
      // Without this, an unsupported node would surface only at provisioning.
      if (!B->verify(*F, cctx.verboseCompilation)) {
        return refuseForBackend(*F, *B, "delayed constant folding");
      }
    }
  }

  VLOG(1) << "Before loading AOT";
  // Skipped for a model compiled ahead of time, and when a DAG optimizer is in charge of the
  // functions.
  if (!cctx.loadingAOTModel && !cctx.callDAGOptimizer) {
    VLOG(1) << "No DAG optimizer";
    for (DAG &dag : nodeList) {
      for (auto &node : dag.nodes) {
        Function *F = M->getFunction(node->name);
        if (!F) {
          return MAKE_ERR(
              strFormat("Function %s not found", node->name.c_str()));
        }
        // Functions in this set do not get the backend's later transformations, and so are not
        // verified again here either.
        if (cctx.optimizationOptions.onlyLowerFunctions.count(F)) {
          continue;
        }
        Backend *B = provisioner_->getBackend(node->backendName);
        if (!B) {
          return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_DEVICE_NOT_FOUND,
                          "Unable to find device of type: " +
                              node->backendName);
        }
        // Only a failure matters: the function is verified below whether or not the backend
        // reports a change.
        auto changed = B->transformPostOptPipeline(F, cctx);
        if (!changed) {
          RETURN_IF_ERR(changed.takeError());
        }
        if (!B->verify(*F, cctx.verboseCompilation)) {
          return refuseForBackend(*F, *B, "transformPostOptPipeline()");
        }
      }
    }
  }

  VLOG(1) << "Before serialize compile DAG";
  // Has to come before cleanupConstantFolding, because the writer is given the folding record and
  // the module together.
  if (cctx.serializeCompiledDAG) {
    RETURN_IF_ERR(serializeCompiledNetwork(nodeList, cctx, record));
    // A compile-only run ends here with success, but the network is not registered: the
    // reservation guard frees the names, the module is destroyed on return, and runNetwork will
    // not find it.
    if (cctx.skipProvisioning ||
        (cctx.callDAGOptimizer && cctx.useDAGOptimizerAOT)) {
      LOG(INFO) << "Host manager skipping provisioning";
      failureDump.disarm();
      cleanupConstantFolding(*M, record);
      if (cctx.dumpFinalGraph) {
        for (Function *F : M->getFunctions()) {
          const std::string path =
              strFormat("%sfinal_graph_aot_%s.dot", cctx.dumpGraphPath.c_str(),
                        F->getName().str().c_str());
          LOG(INFO) << "Dumping final graph to " << path;
          F->dumpDAG(path);
        }
      }
      return Error::success();
    }
  }
  cleanupConstantFolding(*M, record);

  VLOG(1) << "Before provisioning";
  if (Error err = provisioner_->provision(nodeList, *M, cctx)) {
    // The code is read while err still holds its value; the return below moves it away.
    if (err.peekErrorValue()->getErrorCode() ==
        ErrorValue::ErrorCode::RUNTIME_DEVICE_NONRECOVERABLE) {
      statsExporterRegistry_->setCounter("tarq.devices.fatal_compilation_error",
                                         1);
    }
    RETURN_IF_ERR(std::move(err));
  }
  // The graph is known to compile and load from here on, so later failures, such as a pool that
  // cannot be created, produce no error drawing.
  failureDump.disarm();

  VLOG(1) << "Calculation of maxActiveRequests";
  {
    std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
    uint32_t minReplication = 1;
    for (const DAG &dag : nodeList) {
      for (const auto &node : dag.nodes) {
        minReplication = std::min(minReplication, node->replicationCount);
      }
    }
    // The limit below reads the first node of the first DAG, so both must exist.
    if (nodeList.empty() || nodeList[0].nodes.empty()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "NodeList is empty.");
    }
    const uint32_t limit = minReplication * nodeList[0].nodes[0]->instanceCount *
                           cctx.maxActiveRequestsPerInstance;
    // The limit can only go down. With 10 configured, a replication of 1, 2 instances and 3
    // requests per instance, it becomes 6; a later network that would allow 96 leaves it at 6. A
    // product of 0 still leaves 1, so that queued requests can move.
    config_.maxActiveRequests =
        std::max<uint64_t>(1, std::min<uint64_t>(config_.maxActiveRequests,
                                                 limit));
    for (size_t i = 0; i < nodeList.size(); i++) {
      // The pool belongs to the root pointer. That pointer stays the same when the DAG is moved
      // into networks_, so removeNetwork can free the pool by it.
      Error err = executor_->createPool(nodeList[i].root.get(),
                                        unsigned(config_.maxActiveRequests),
                                        cctx.enableP2P, cctx.enableDRT);
      if (!err) {
        continue;
      }
      // The network is not added: nothing of it stays on the devices.
      for (size_t j = 0; j < nodeList.size(); j++) {
        // Pools exist only for the DAGs before i, while provisioning covered all of them. If the
        // second of three fails, pool 0 is freed and DAGs 0, 1 and 2 are unprovisioned.
        if (j < i) {
          executor_->freePool(nodeList[j].root.get());
        }
        ERR_TO_VOID(unprovision(nodeList[j]));
      }
      exportMemoryCounters();
      RETURN_IF_ERR(std::move(err));
    }
  }

  // Comes after provisioning, which is the last stage to be given the module in full.
  if (backend0->shouldStripModule() && !cctx.keepModuleAfterCompile) {
    M->strip();
  }

  VLOG(1) << "Cleanup";
  // The networks of one module share it, so it lives until the last of them is removed.
  std::shared_ptr<Module> shared(std::move(module));
  {
    std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
    for (DAG &dag : nodeList) {
      // The network becomes visible to runNetwork here, when its functions are on the devices and
      // its pool exists. Publishing it earlier would let a request reach an executor that has no
      // pool for it.
      NetworkData &network = networks_[dag.root->name];
      network.dag = std::move(dag);
      network.module = shared;
    }
    // Reservations are dropped in the same critical section that registers the networks, so no
    // other thread sees a name as free in between. The guard is disarmed because it would
    // otherwise release the names again later, when another call might hold them.
    cleanupAddNetwork(names);
    reservation.disarm();
  }
  VLOG(1) << "After cleanup";
  return Error::success();
}

HostConfig HostManager::getHostConfig() const {
  std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
  return config_;
}

// Removing a name that is not registered counts as success. If unprovisioning reports an error,
// the network is gone from networks_ all the same, so a second call succeeds.
Error HostManager::removeNetwork(llvm::StringRef networkName) {
  std::unique_lock<std::shared_timed_mutex> lock(networkLock_);
  auto it = networks_.find(networkName.str());
  if (it == networks_.end()) {
    return Error::success();
  }
  if (processingNetworks_.count(networkName.str())) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_BUSY,
                    llvm::formatv("Cannot remove the network {0}, as it is "
                                  "currently being modified.",
                                  networkName)
                        .str());
  }
  // Counts queued requests as well as running ones; both still need the DAG.
  if (it->second.refcount) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_BUSY,
                    llvm::formatv("Cannot remove the network {0}, as there "
                                  "are still outstanding runs",
                                  networkName)
                        .str());
  }
  DAG &dag = it->second.dag;
  executor_->freePool(dag.root.get());
  Error err = unprovision(dag);
  networks_.erase(it);
  exportMemoryCounters();
  RETURN_IF_ERR(std::move(err));
  return Error::success();
}

// Carries on after an error so that one failed eviction does not keep the rest on the devices.
// Both callers hold networkLock_ exclusively. Each function is evicted from its devices before the
// provisioner forgets it.
Error HostManager::unprovision(DAG &dag) {
  OneErrOnly errors;
  for (auto &node : dag.nodes) {
    for (const auto &entry : node->deviceRuntimeInfos) {
      auto device = devices_.find(entry.first);
      if (device == devices_.end()) {
        continue;
      }
      errors.set(provisioner_->evictFunction(node->name, device->second.get(),
                                             node->replicationCount));
    }
    errors.set(provisioner_->removeFunction(node->name));
  }
  return errors.get();
}

// False while addNetwork is still working on the name, since only finished networks are in
// networks_.
bool HostManager::networkAdded(llvm::StringRef networkName) {
  std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
  return networks_.count(networkName.str()) != 0;
}

// The pointer leads into networks_ and is used after the lock is released, so it is valid only
// until the network is removed.
Expected<DAG *> HostManager::getNetworkDAG(llvm::StringRef networkName) {
  std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
  auto it = networks_.find(networkName.str());
  if (it == networks_.end()) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR, "Network not found.");
  }
  return &it->second.dag;
}

// Maps each partition to the devices it is loaded on. An unknown network gives an empty map, not
// an error.
std::unordered_map<std::string, std::vector<DeviceIDTy>>
HostManager::getDevicePartitionMapping(llvm::StringRef networkName) {
  std::unordered_map<std::string, std::vector<DeviceIDTy>> mapping;
  std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
  auto it = networks_.find(networkName.str());
  if (it == networks_.end()) {
    return mapping;
  }
  for (const auto &node : it->second.dag.nodes) {
    std::vector<DeviceIDTy> ids;
    for (const auto &entry : node->deviceRuntimeInfos) {
      ids.push_back(entry.first);
    }
    mapping[node->name] = std::move(ids);
  }
  return mapping;
}

std::unique_ptr<SerializedFunctionMapTy>
HostManager::getAllSerializedFunctions() {
  if (!provisioner_) {
    return std::make_unique<SerializedFunctionMapTy>();
  }
  return provisioner_->getAllSerializedFunctionsMap();
}

void HostManager::reportCurrentQueueSize(uint64_t queueSize) {
  // Avoids a division by zero. With a limit of 0, runNetwork refuses each request anyway.
  if (config_.maxQueueSize == 0) {
    return;
  }
  const float occupancy =
      float(queueSize) / float(config_.maxQueueSize) * 100000.0f;
  statsExporterRegistry_->setCounter("tarq.queue.current.occupancy.10k",
                                     int64_t(occupancy));
}

// Records each value twice, under the network's name and under "global". completeRequest passes
// the dispatch time as startTime, so time spent in the queue is not part of the duration.
void HostManager::updateExecutionStats(uint64_t startTime,
                                       llvm::StringRef networkName,
                                       const Error &err) {
  const uint64_t duration = TraceEvent::now() - startTime;
  for (const std::string &suffix : {networkName.str(), std::string("global")}) {
    statsExporterRegistry_->addTimeSeriesValue(
        "tarq.execution_duration_e2e." + suffix, double(duration));
    statsExporterRegistry_->incrementCounter("tarq.requests_processed." + suffix,
                                             1);
    statsExporterRegistry_->incrementCounter(
        (err ? "tarq.requests_failed." : "tarq.requests_succeeded.") + suffix,
        1);
  }
}

// Returns the request's ID, which is also passed to the callback. The callback may already have
// run by then, on this thread, for example when the request is refused. A request is accepted only
// if its network exists and the queue has room.
RunIdentifierTy
HostManager::runNetwork(llvm::StringRef networkName,
                        std::unique_ptr<ExecutionContext> context,
                        ResultCBTy callback, uint64_t priority) {
  ScopedTraceBlock block(context.get(), TraceEvent::RUNTIME,
                         "HostManager::runNetwork");
  // Refused requests use up an ID too, so accepted IDs can have gaps.
  const RunIdentifierTy id = totalRequestCount_++;
  block.addArg("tarqRequestId", std::to_string(id));
  const uint64_t arrival = TraceEvent::now();

  // Refusals call back after the locks are released, so that a callback
  // may use the host manager.
  Error refusal = Error::empty();
  bool dispatch = false;
  if (!context) {
    // The executor needs the context for its bindings.
    refusal = MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED,
                       llvm::formatv("The run of {0} has no execution context",
                                     networkName)
                           .str());
  } else {
    std::shared_lock<std::shared_timed_mutex> netLock(networkLock_);
    auto it = networks_.find(networkName.str());
    if (it == networks_.end()) {
      refusal = MAKE_ERR(
          ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
          llvm::formatv("Function {0} not found", networkName).str());
    } else {
      // Raised before the request enters the queue and lowered in completeRequest, so the network
      // cannot be removed at any point in between.
      it->second.refcount++;
      std::unique_lock<std::shared_timed_mutex> queueLock(inferQueueLock_);
      const uint64_t queued = inferQueue_.size();
      // With a limit of 2 and 2 requests waiting, the third is refused and its reference is given
      // back at once. Requests already running do not count.
      if (queued >= config_.maxQueueSize) {
        it->second.refcount--;
        refusal = MAKE_ERR(
            ErrorValue::ErrorCode::RUNTIME_REQUEST_REFUSED,
            strFormat("The number of allowed queued requests has been "
                      "exceeded. queued requests: %lu allowed requests: %zu",
                      (unsigned long)queued, size_t(config_.maxQueueSize)));
      } else {
        reportCurrentQueueSize(queued);
        // The trace block uses the context, which the next statement gives away to the queue, from
        // where another thread may run it.
        block.end();
        // The RequestData pointer of the calling thread travels with the request and is written on
        // completion, so the object must live until the callback is called.
        inferQueue_.emplace(networkName.str(), std::move(context), callback,
                            priority, id, arrival, RequestData::get());
        // The slot count changes only under the queue lock, so that a
        // queued request always has a dispatcher.
        if (activeRequestCount_ < config_.maxActiveRequests) {
          activeRequestCount_++;
          dispatch = true;
        }
      }
    }
  }
  if (refusal) {
    block.end();
    callback(id, std::move(refusal), std::move(context));
    return id;
  }
  // dispatchOne takes both locks, so it can start only after the block above has released them.
  if (dispatch) {
    dispatchNextRun();
  }
  return id;
}

// Each call stands for one active slot, which either starts a queued request or is given back when
// the queue is empty. If three requests all complete at once on this thread, each completion only
// raises pending, and the loop below starts the next one from the same stack depth.
void HostManager::dispatchNextRun() {
  // The whole chain is searched, not just the innermost frame, because a loop of this host manager
  // may lie beneath one of another.
  for (DispatchFrame *frame = currentDispatch; frame; frame = frame->outer) {
    if (frame->host == this) {
      // A completion that came back at once on this thread: the running
      // loop dispatches for it, so that the stack stays flat.
      frame->pending++;
      return;
    }
  }
  // Starts at 1 for the slot of this call. The frame lives on the stack, so currentDispatch must
  // go back to the outer frame before returning.
  DispatchFrame frame{this, 1, currentDispatch};
  currentDispatch = &frame;
  while (frame.pending > 0) {
    frame.pending--;
    dispatchOne();
  }
  currentDispatch = frame.outer;
}

// What is needed to finish a request after the executor has it. The context is not held here; it
// travels with the run and comes back through the completion.
struct HostManager::DispatchedRequest {
  DispatchedRequest(HostManager *host, ResultCBTy callback,
                    std::string networkName, uint64_t dispatchTime,
                    uint64_t arrivalTime, RequestData *requestData)
      : host(host), callback(std::move(callback)),
        networkName(std::move(networkName)), dispatchTime(dispatchTime),
        arrivalTime(arrivalTime), requestData(requestData) {}
  // Declaring the move constructor rules out copies, so the callback is always in exactly one
  // place.
  DispatchedRequest(DispatchedRequest &&) = default;

  HostManager *host;
  ResultCBTy callback;
  std::string networkName;
  uint64_t dispatchTime;
  uint64_t arrivalTime;
  RequestData *requestData;
};

void HostManager::dispatchOne() {
  DAGNode *root = nullptr;
  // Nothing below allocates until the request has left the queue, so that a
  // request is either queued or answered.
  std::optional<InferRequest> request;
  {
    std::shared_lock<std::shared_timed_mutex> netLock(networkLock_);
    {
      std::unique_lock<std::shared_timed_mutex> queueLock(inferQueueLock_);
      if (inferQueue_.empty()) {
        // Giving the slot back under the queue lock closes a gap: a request added just before is
        // seen here, and one added just after finds the lower count and dispatches itself.
        activeRequestCount_--;
        return;
      }
      // The queue's top is const; its request moves out right before pop.
      request.emplace(std::move(const_cast<InferRequest &>(inferQueue_.top())));
      inferQueue_.pop();
    }
    // Its refcount keeps the network from being removed until it ends.
    root = networks_.find(request->networkName)->second.dag.root.get();
  }

  DispatchedRequest local(this, std::move(request->callback),
                          std::move(request->networkName), TraceEvent::now(),
                          request->arrivalTime, request->requestData);
  std::shared_ptr<DispatchedRequest> dispatched;
  ResultCBTy completion;
  // make_shared allocates before it moves from local, so if that throws, local is intact. If
  // creating the completion throws, the data is already in dispatched. The context and the ID are
  // still in request in both cases.
  try {
    dispatched = std::make_shared<DispatchedRequest>(std::move(local));
    completion = [dispatched](RunIdentifierTy runId, Error err,
                              std::unique_ptr<ExecutionContext> ctx) {
      dispatched->host->completeRequest(*dispatched, runId, std::move(err),
                                        std::move(ctx));
    };
  } catch (...) {
    // An allocation failed; the request is whole in one of the two places.
    DispatchedRequest &whole = dispatched ? *dispatched : local;
    Error err = errorOfException(std::current_exception(),
                                 "Cannot dispatch request " +
                                     std::to_string(request->requestId) +
                                     " of the network " + whole.networkName);
    // Answers the caller with the error and also passes the slot on, as after a normal run;
    // returning without it would lose the slot for good.
    completeRequest(whole, request->requestId, std::move(err),
                    std::move(request->context));
    return;
  }
  // No lock is held here, because the executor may call the completion before run returns, and
  // that takes networkLock_.
  executor_->run(root, std::move(request->context), request->requestId,
                 std::move(completion));
}

// The order matters: the reference is dropped first so that the callback may remove the network,
// the statistics read err before it is moved away, and the slot is passed on last.
void HostManager::completeRequest(DispatchedRequest &request,
                                  RunIdentifierTy runId, Error err,
                                  std::unique_ptr<ExecutionContext> ctx) {
  {
    std::shared_lock<std::shared_timed_mutex> lock(networkLock_);
    auto it = networks_.find(request.networkName);
    if (it != networks_.end()) {
      it->second.refcount--;
    }
  }
  // A failure to record statistics must not cost the caller its answer, nor the host manager a
  // slot.
  try {
    updateExecutionStats(request.dispatchTime, request.networkName, err);
  } catch (...) {
    LOG(ERROR) << "The statistics of request " << runId
               << " are lost: " << describeException(std::current_exception());
  }
  // Filled in before the callback runs, so that the callback can read the times. The start is when
  // the request arrived, so waiting in the queue is included.
  if (request.requestData) {
    request.requestData->startTime = request.arrivalTime;
    request.requestData->stopTime = TraceEvent::now();
  }
  // An exception from the callback is logged and goes no further; otherwise the dispatch below
  // would be skipped and the slot lost.
  try {
    request.callback(runId, std::move(err), std::move(ctx));
  } catch (...) {
    LOG(ERROR) << "The callback of request " << runId << " of the network "
               << request.networkName
               << " failed: " << describeException(std::current_exception());
  }
  // The slot is held until the callback has returned. A callback that blocks on another run of
  // this host manager may therefore wait for the very slot it is holding.
  dispatchNextRun();
}

namespace {

/// The error of a blocking run whose request was destroyed unanswered.
Error droppedRun(llvm::StringRef networkName) {
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                  "The run of " + networkName.str() +
                      " was dropped unanswered");
}

} // namespace

// The bindings and their tensors must stay alive and unresized until this returns, because the run
// works on them directly. The returned context is dropped; the results are already in the caller's
// tensors.
Error HostManager::runNetworkBlocking(llvm::StringRef networkName,
                                      PlaceholderBindings &bindings) {
  // The run writes through views straight into the caller's tensors.
  auto context = std::make_unique<ExecutionContext>();
  for (const auto &pair : bindings.pairs()) {
    context->getPlaceholderBindings()->insert(pair.first,
                                              pair.second.getUnowned());
  }
  // Only the callback holds the promise: a request dropped unanswered
  // breaks it.
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = done->get_future();
  runNetwork(networkName, std::move(context),
             [done = std::move(done)](RunIdentifierTy, Error err,
                                      std::unique_ptr<ExecutionContext>) {
               done->set_value(std::move(err));
             });
  return waitForAnswer(answer, [&] { return droppedRun(networkName); });
}

// The context is lent to the run and handed back through the reference, also when the request is
// refused. If the request was dropped unanswered, the context is lost with it and the reference is
// null on return.
Error HostManager::runNetworkBlocking(llvm::StringRef networkName,
                                      std::unique_ptr<ExecutionContext> &context) {
  using Result = std::pair<Error, std::unique_ptr<ExecutionContext>>;
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> answer = done->get_future();
  runNetwork(networkName, std::move(context),
             [done = std::move(done)](RunIdentifierTy, Error err,
                                      std::unique_ptr<ExecutionContext> ctx) {
               done->set_value(Result(std::move(err), std::move(ctx)));
             });
  // The error and the context come back as one value, so there is no moment at which the waiting
  // thread could see one without the other.
  Result result = waitForAnswer(
      answer, [&] { return Result(droppedRun(networkName), nullptr); });
  context = std::move(result.second);
  return std::move(result.first);
}

} // namespace runtime
} // namespace tarq
