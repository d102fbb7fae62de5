#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Backends/DeviceManager.h"
#include "tarq/Backends/DummyDeviceManager.h"
#include "tarq/Backends/QueueBackedDeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Support/Memory.h"

#include "llvm/Support/FormatVariadic.h"

#include <cstdlib>

namespace tarq {
namespace runtime {

namespace {

/// The device of \p config as messages name it: "device_0 (CPU)", or "the
/// CPU device" when it has no name.
std::string deviceText(const DeviceConfig &config) {
  if (config.name.empty()) {
    return "the " + config.backendName + " device";
  }
  return config.name + " (" + config.backendName + ")";
}

} // namespace

DeviceManager::DeviceManager(const DeviceConfig &config)
    : config_(config),
      availableMemoryKey_("tarq.device.available_memory.device" +
                          std::to_string(config.deviceID)),
      usedMemoryKey_("tarq.device.used_memory.device" +
                     std::to_string(config.deviceID)),
      maxMemoryBytes_(config.deviceMemory ? config.deviceMemory
                                          : defaultMemoryBytes),
      statsExporterRegistry_(StatsExporterRegistry::Stats()) {}

DeviceManager::~DeviceManager() {
  std::lock_guard<std::mutex> lock(ioBufferLock_);
  for (void *buffer : ioBuffers_) {
    alignedFree(buffer);
  }
  ioBuffers_.clear();
}

void DeviceManager::transferToDevice(Tensor &, void *,
                                     TransferResultCB resultCB) {
  resultCB(MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                    "Direct transfer not supported on this device"));
}

void DeviceManager::transferFromDevice(Tensor &, bool,
                                       TransferResultCB resultCB) {
  resultCB(MAKE_ERR(ErrorValue::ErrorCode::DEVICE_FEATURE_NOT_SUPPORTED,
                    "Direct transfer not supported on this device"));
}

bool DeviceManager::releaseDeviceTensor(void *) { return false; }

void *DeviceManager::allocateDeviceIOBuffer(uint64_t size) {
  // A zero-byte request still gets a buffer of its own, so that every
  // address this device hands out is distinct and freeable.
  void *buffer = nullptr;
  if (posix_memalign(&buffer, TensorAlignment, std::max<uint64_t>(size, 1))) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(ioBufferLock_);
  ioBuffers_.insert(buffer);
  return buffer;
}

void DeviceManager::freeAllocatedDeviceIOBuffer(void *buffer) {
  std::lock_guard<std::mutex> lock(ioBufferLock_);
  auto it = ioBuffers_.find(buffer);
  if (it == ioBuffers_.end()) {
    return;
  }
  alignedFree(buffer);
  ioBuffers_.erase(it);
}

void DeviceManager::transferStaticPlaceholderToDevice(
    Placeholder *, Tensor *, std::function<void(Error)> cb) {
  cb(MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
              "Unsupported feature, cannot copy Placeholder."));
}

Error DeviceManager::stop(bool) { return Error::success(); }

Error DeviceManager::collectConstants(const Module *module,
                                      const FunctionMapTy &functions) {
  for (const auto &entry : functions) {
    CompiledFunction *function = entry.second;
    const RuntimeBundle &bundle = function->getRuntimeBundle();
    if (bundle.getConstants()) {
      continue;
    }
    function->collectConstants(module);
    if (bundle.constantsFoundNoMemory()) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                      llvm::formatv("Cannot allocate the {0} bytes of "
                                    "constants of function {1} on {2}: out "
                                    "of memory",
                                    bundle.getConstantWeightSize(), entry.first,
                                    deviceText(config_))
                          .str());
    }
  }
  return Error::success();
}

void DeviceManager::exportMemoryCounters() {
  const uint64_t used = usedMemoryBytes_;
  statsExporterRegistry_->setCounter(availableMemoryKey_,
                                     int64_t(maxMemoryBytes_ - used));
  statsExporterRegistry_->setCounter(usedMemoryKey_, int64_t(used));
}

void DummyDeviceManager::addNetwork(const Module *module,
                                    FunctionMapTy functions,
                                    ReadyCBTy readyCB) {
  // Nothing of the request is added when one name is taken.
  for (const auto &entry : functions) {
    if (functions_.count(entry.first)) {
      readyCB(module,
              MAKE_ERR(llvm::formatv("Failed to add network: already have a "
                                     "function called {0}",
                                     entry.first)
                           .str()));
      return;
    }
  }
  if (Error err = collectConstants(module, functions)) {
    readyCB(module, std::move(err));
    return;
  }
  for (const auto &entry : functions) {
    functions_.emplace(entry.first, entry.second);
  }
  readyCB(module, Error::success());
}

void DummyDeviceManager::evictNetwork(std::string functionName,
                                      EvictFunctionCBTy evictCB) {
  functions_.erase(functionName);
  evictCB(functionName, Error::success());
}

RunIdentifierTy
DummyDeviceManager::runFunction(std::string functionName,
                                std::unique_ptr<ExecutionContext> context,
                                ResultCBTy resultCB) {
  auto it = functions_.find(functionName);
  if (it == functions_.end()) {
    resultCB(0,
             MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                      llvm::formatv("Function {0} not found", functionName)
                          .str()),
             std::move(context));
    return 0;
  }
  Error err = it->second->execute(context.get());
  resultCB(0, std::move(err), std::move(context));
  return 0;
}

QueueBackedDeviceManager::QueueBackedDeviceManager(const DeviceConfig &config)
    : DeviceManager(config) {
  auto pool = ThreadPool::create(1, config.backendName + " device");
  if (pool) {
    workerThread_ = std::move(*pool);
  } else {
    workerFailure_ = takeErrorValue(pool.takeError())->getMessage();
  }
}

QueueBackedDeviceManager::~QueueBackedDeviceManager() {
  ERR_TO_VOID(stop(/*block=*/true));
}

Error QueueBackedDeviceManager::workerMissing() const {
  if (workerThread_) {
    return Error::success();
  }
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                  "No worker thread for " + deviceText(config_) + ": " +
                      workerFailure_);
}

Error QueueBackedDeviceManager::init() { return workerMissing(); }

void QueueBackedDeviceManager::addNetwork(const Module *module,
                                          FunctionMapTy functions,
                                          ReadyCBTy readyCB) {
  if (Error err = workerMissing()) {
    readyCB(module, std::move(err));
    return;
  }
  workerThread_->submit([this, module, functions = std::move(functions),
                         readyCB = std::move(readyCB)]() mutable {
    addNetworkImpl(module, std::move(functions), std::move(readyCB));
  });
}

void QueueBackedDeviceManager::evictNetwork(std::string functionName,
                                            EvictFunctionCBTy evictCB) {
  if (Error err = workerMissing()) {
    evictCB(functionName, std::move(err));
    return;
  }
  workerThread_->submit([this, functionName, evictCB]() {
    evictNetworkImpl(functionName, evictCB);
  });
}

RunIdentifierTy
QueueBackedDeviceManager::runFunction(std::string functionName,
                                      std::unique_ptr<ExecutionContext> context,
                                      ResultCBTy resultCB) {
  const RunIdentifierTy id = nextIdentifier_.fetch_add(1);
  if (Error err = workerMissing()) {
    resultCB(id, std::move(err), std::move(context));
    return id;
  }
  workerThread_->submit([this, id, functionName = std::move(functionName),
                         context = std::move(context),
                         resultCB = std::move(resultCB)]() mutable {
    runFunctionImpl(id, std::move(functionName), std::move(context),
                    std::move(resultCB));
  });
  return id;
}

Error QueueBackedDeviceManager::stop(bool block) {
  if (workerThread_) {
    workerThread_->stop(block);
  }
  return Error::success();
}

} // namespace runtime
} // namespace tarq
