#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Backends/DeviceManager.h"
#include "tarq/Backends/DummyDeviceManager.h"
#include "tarq/Backends/QueueBackedDeviceManager.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Support/Memory.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FormatVariadic.h"

#include "glog/logging.h"

#include <cstdlib>
#include <mutex>

namespace tarq {
namespace runtime {

namespace {

/// The fault hook of the queue-backed devices, and whether there is one,
/// so that requests look at the lock only in tests.
std::mutex faultHookLock;
std::shared_ptr<const QueueBackedDeviceManager::FaultHookTy> faultHook;
std::atomic<bool> faultHookSet{false};

/// A request's callback, called at most once: by the work, or with an
/// error when the work fails before it has answered.
template <typename... Args> class Answer {
public:
  explicit Answer(std::function<void(Args...)> callback)
      : callback_(std::move(callback)) {}

  void operator()(Args... args) {
    if (given_.exchange(true)) {
      return;
    }
    callback_(std::forward<Args>(args)...);
  }
  bool given() const { return given_; }

private:
  std::function<void(Args...)> callback_;
  std::atomic<bool> given_{false};
};

/// "the function a", or "the functions a, b" in map order.
std::string functionList(const FunctionMapTy &functions) {
  if (functions.empty()) {
    return "an empty set of functions";
  }
  std::vector<llvm::StringRef> names;
  for (const auto &entry : functions) {
    names.push_back(entry.first);
  }
  return (names.size() == 1 ? "the function " : "the functions ") +
         llvm::join(names, ", ");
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
                                    describeDevice(config_))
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

Error DummyDeviceManager::addFunctions(const Module *module,
                                       const FunctionMapTy &functions) {
  // Nothing of the request is added when one name is taken.
  for (const auto &entry : functions) {
    if (functions_.count(entry.first)) {
      return MAKE_ERR(llvm::formatv("Failed to add network: already have a "
                                    "function called {0}",
                                    entry.first)
                          .str());
    }
  }
  RETURN_IF_ERR(collectConstants(module, functions));
  for (const auto &entry : functions) {
    functions_.emplace(entry.first, entry.second);
  }
  return Error::success();
}

void DummyDeviceManager::addNetwork(const Module *module,
                                    FunctionMapTy functions,
                                    ReadyCBTy readyCB) {
  Error err = Error::empty();
  try {
    err = addFunctions(module, functions);
  } catch (...) {
    err = errorOfException(std::current_exception(),
                           "Cannot add " + functionList(functions) + " to " +
                               describeDevice(config_));
  }
  readyCB(module, std::move(err));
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
  Error err = Error::empty();
  try {
    auto it = functions_.find(functionName);
    if (it == functions_.end()) {
      err =
          MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                   llvm::formatv("Function {0} not found", functionName).str());
    } else {
      err = it->second->execute(context.get());
    }
  } catch (...) {
    err = errorOfException(std::current_exception(),
                           "Cannot run the function " + functionName + " on " +
                               describeDevice(config_));
  }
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

void QueueBackedDeviceManager::setFaultHookForTesting(FaultHookTy hook) {
  std::shared_ptr<const FaultHookTy> installed;
  if (hook) {
    installed = std::make_shared<const FaultHookTy>(std::move(hook));
  }
  std::lock_guard<std::mutex> lock(faultHookLock);
  faultHook = std::move(installed);
  faultHookSet = bool(faultHook);
}

void QueueBackedDeviceManager::runFaultHook(RequestKind kind,
                                            RequestStage stage) const {
  if (!faultHookSet) {
    return;
  }
  std::shared_ptr<const FaultHookTy> hook;
  {
    std::lock_guard<std::mutex> lock(faultHookLock);
    hook = faultHook;
  }
  if (hook) {
    (*hook)(kind, stage, config_);
  }
}

Error QueueBackedDeviceManager::workerMissing() const {
  if (workerThread_) {
    return Error::success();
  }
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                  "No worker thread for " + describeDevice(config_) + ": " +
                      workerFailure_);
}

Error QueueBackedDeviceManager::init() {
  RETURN_IF_ERR(workerMissing());
  runFaultHook(RequestKind::Init, RequestStage::Working);
  return Error::success();
}

template <typename Work, typename Fail>
void QueueBackedDeviceManager::queueRequest(RequestKind kind, Work work,
                                            Fail fail) {
  // Leaving now destroys the request, and its callback, unrun.
  if (stopped_) {
    return;
  }
  // Reporting allocates too; when that fails as well, only the log is left.
  auto report = [](const DeviceConfig &device, Fail &fail,
                   std::exception_ptr exception) {
    try {
      fail(exception);
    } catch (...) {
      LOG(ERROR) << "The failure of a request to " << device.name << " ("
                 << device.backendName
                 << ") could not be reported to its caller";
    }
  };
  try {
    runFaultHook(kind, RequestStage::Queuing);
    workerThread_->submit(
        [this, kind, work = std::move(work), fail, report]() mutable {
          try {
            runFaultHook(kind, RequestStage::Working);
            work();
          } catch (...) {
            report(config_, fail, std::current_exception());
          }
        });
  } catch (...) {
    report(config_, fail, std::current_exception());
  }
}

void QueueBackedDeviceManager::addNetwork(const Module *module,
                                          FunctionMapTy functions,
                                          ReadyCBTy readyCB) {
  if (Error err = workerMissing()) {
    readyCB(module, std::move(err));
    return;
  }
  struct Request {
    Request(FunctionMapTy functions, ReadyCBTy readyCB)
        : functions(std::move(functions)), answer(std::move(readyCB)) {}
    FunctionMapTy functions;
    Answer<const Module *, Error> answer;
  };
  auto failed = [this](const FunctionMapTy &functions) {
    return "Cannot add " + functionList(functions) + " to " +
           describeDevice(config_);
  };
  // Only the allocation can fail, and before anything moves.
  std::shared_ptr<Request> request;
  try {
    request =
        std::make_shared<Request>(std::move(functions), std::move(readyCB));
  } catch (...) {
    readyCB(module,
            errorOfException(std::current_exception(), failed(functions)));
    return;
  }
  queueRequest(
      RequestKind::AddNetwork,
      [this, module, request]() {
        addNetworkImpl(module, request->functions,
                       [request](const Module *added, Error err) {
                         request->answer(added, std::move(err));
                       });
      },
      [module, request, failed](std::exception_ptr exception) {
        if (!request->answer.given()) {
          request->answer(
              module, errorOfException(exception, failed(request->functions)));
        }
      });
}

void QueueBackedDeviceManager::evictNetwork(std::string functionName,
                                            EvictFunctionCBTy evictCB) {
  if (Error err = workerMissing()) {
    evictCB(functionName, std::move(err));
    return;
  }
  struct Request {
    Request(std::string name, EvictFunctionCBTy evictCB)
        : name(std::move(name)), answer(std::move(evictCB)) {}
    std::string name;
    Answer<std::string, Error> answer;
  };
  auto failed = [this](const std::string &name) {
    return "Cannot evict the function " + name + " from " +
           describeDevice(config_);
  };
  std::shared_ptr<Request> request;
  try {
    request =
        std::make_shared<Request>(std::move(functionName), std::move(evictCB));
  } catch (...) {
    evictCB(functionName,
            errorOfException(std::current_exception(), failed(functionName)));
    return;
  }
  queueRequest(
      RequestKind::EvictNetwork,
      [this, request]() {
        evictNetworkImpl(request->name, [request](std::string name, Error err) {
          request->answer(std::move(name), std::move(err));
        });
      },
      [request, failed](std::exception_ptr exception) {
        if (!request->answer.given()) {
          request->answer(request->name,
                          errorOfException(exception, failed(request->name)));
        }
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
  using RunAnswer =
      Answer<RunIdentifierTy, Error, std::unique_ptr<ExecutionContext>>;
  struct Request {
    Request(std::string name, std::unique_ptr<ExecutionContext> context,
            ResultCBTy resultCB)
        : name(std::move(name)), context(std::move(context)),
          answer(std::move(resultCB)) {}
    std::string name;
    std::unique_ptr<ExecutionContext> context;
    RunAnswer answer;
  };
  auto failed = [this](const std::string &name) {
    return "Cannot run the function " + name + " on " + describeDevice(config_);
  };
  std::shared_ptr<Request> request;
  try {
    request = std::make_shared<Request>(
        std::move(functionName), std::move(context), std::move(resultCB));
  } catch (...) {
    resultCB(id,
             errorOfException(std::current_exception(), failed(functionName)),
             std::move(context));
    return id;
  }
  queueRequest(
      RequestKind::RunFunction,
      [this, id, request]() {
        runFunctionImpl(id, request->name, std::move(request->context),
                        [request](RunIdentifierTy ran, Error err,
                                  std::unique_ptr<ExecutionContext> ctx) {
                          request->answer(ran, std::move(err), std::move(ctx));
                        });
      },
      [id, request, failed](std::exception_ptr exception) {
        if (!request->answer.given()) {
          request->answer(id,
                          errorOfException(exception, failed(request->name)),
                          std::move(request->context));
        }
      });
  return id;
}

Error QueueBackedDeviceManager::stop(bool block) {
  stopped_ = true;
  if (workerThread_) {
    workerThread_->stop(block);
  }
  return Error::success();
}

} // namespace runtime
} // namespace tarq
