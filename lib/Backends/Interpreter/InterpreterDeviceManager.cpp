/*
 * Runs compiled interpreter functions as a device that lives in host memory, with a budget that
 * counts constant weights. Adding a network checks and registers its functions by name, running
 * looks one up and executes it on the given context, and evicting removes it and returns its
 * bytes. The name map and the placeholder map are shared between the worker and threads that
 * transfer static placeholders, so functionsLock_ guards both. Callbacks are invoked after that
 * lock is released, with the outcome passed as an Error.
 */
#include "tarq/Backends/Interpreter/InterpreterDeviceManager.h"

#include "tarq/Backends/DeviceMemoryParser.h"
#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/ObserverRegistries.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FormatVariadic.h"

#include <algorithm>
#include <cstdlib>

namespace tarq {
namespace runtime {

namespace {

llvm::cl::OptionCategory interpreterBackendCat(
    "Tarq Interpreter Backend Options");

// The parsed value lands in flags::InterpreterMemory, which is read when a manager is created;
// changing it later does not resize an existing one.
llvm::cl::opt<int32_t, /*ExternalStorage=*/true, DeviceMemoryParser>
    interpreterMaxMemOpt(
        "interpreter-memory",
        llvm::cl::desc("Interpreter DeviceManager maximum memory in "
                       "kilobytes"),
        llvm::cl::location(flags::InterpreterMemory),
        llvm::cl::cat(interpreterBackendCat));

// Shared by the constructor and destructor so that their +1 and -1 act on the same counter.
constexpr const char *devicesUsedKey = "tarq.devices_used.interpreter";

/// The interpreter's own compiled function, or null for another backend's.
InterpreterFunction *asInterpreterFunction(CompiledFunction *F) {
  // The backend name is what justifies the static_cast, so it has to be compared first.
  return F->getCompileBackendName() == "Interpreter"
             ? static_cast<InterpreterFunction *>(F)
             : nullptr;
}

} // namespace

DeviceManager *createInterpreterDeviceManager(const DeviceConfig &config) {
  // A positive flag overrides the configured memory; zero or a negative value leaves the config as
  // given.
  if (flags::InterpreterMemory > 0) {
    DeviceConfig sized = config;
    // Widened before multiplying: 4194304 kilobytes times 1024 is 2^32, which 32 bits cannot hold.
    sized.deviceMemory = uint64_t(flags::InterpreterMemory) * 1024;
    return new InterpreterDeviceManager(sized);
  }
  return new InterpreterDeviceManager(config);
}

InterpreterDeviceManager::InterpreterDeviceManager(const DeviceConfig &config)
    : QueueBackedDeviceManager(config) {
  statsExporterRegistry_->incrementCounter(devicesUsedKey, 1);
  exportMemoryCounters();
}

InterpreterDeviceManager::~InterpreterDeviceManager() {
  // The worker may still hold tasks that read the maps: let it finish first.
  ERR_TO_VOID(stop(/*block=*/true));
  statsExporterRegistry_->incrementCounter(devicesUsedKey, -1);
  statsExporterRegistry_->setCounter(availableMemoryKey_, 0);
  statsExporterRegistry_->setCounter(usedMemoryKey_, 0);
}

DeviceInfo InterpreterDeviceManager::getDeviceInfo() const {
  DeviceInfo info;
  info.sramCapacity = 256 * 1024 * 1024;
  // The float literal comes first so the whole product is computed in float; 1024 * 1024 * 1024 *
  // 1024 in int would overflow.
  info.peakCompute = 2.2f * 1024 * 1024 * 1024 * 1024;
  info.peakDramBw = 110.0f * 1024 * 1024 * 1024;
  info.peakSramBw = 1024.0f * 1024 * 1024 * 1024;
  info.peakPCIeBw = 16.0f * 1024 * 1024 * 1024;
  return info;
}

void InterpreterDeviceManager::addNetworkImpl(const Module *module,
                                              FunctionMapTy functions,
                                              ReadyCBTy readyCB) {
  // The checks run in a lambda called on the spot, so each early return releases the lock and
  // still reaches the single readyCB call below.
  Error err = [&]() -> Error {
    std::lock_guard<std::mutex> lock(functionsLock_);
    uint64_t total = 0;
    for (const auto &entry : functions) {
      if (loadedFunctions_.count(entry.first)) {
        return MAKE_ERR(llvm::formatv("Failed to add network: already have a "
                                      "function called {0}",
                                      entry.first)
                            .str());
      }
      InterpreterFunction *IF = asInterpreterFunction(entry.second);
      if (!IF) {
        return MAKE_ERR(llvm::formatv("Failed to add network: function {0} "
                                      "is not a InterpreterFunction",
                                      entry.first)
                            .str());
      }
      total += IF->getRuntimeBundle().getConstantWeightSize();
      // A function whose IR has no graph simply registers no placeholders.
      if (const Function *graph = IF->getIR()->getGraph()) {
        for (const Placeholder *PH : graph->findPlaceholders()) {
          if (PH->isStatic()) {
            // Names are stored rather than function pointers, so a transfer must go through
            // loadedFunctions_ and cannot reach an evicted function.
            staticPlaceholderFunctions_[PH].push_back(entry.first);
          }
        }
      }
    }

    const uint64_t used = usedMemoryBytes_;
    // Testing total first keeps the unsigned subtraction from wrapping. With a maximum of 1000 and
    // 700 used, a total of 300 fits exactly (700 > 700 is false), while 400 is refused (700 >
    // 600).
    if (total > maxMemoryBytes_ || used > maxMemoryBytes_ - total) {
      return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                      "Failed to add network: not enough memory");
    }
    // Runs before any function is registered or any byte counted, so an error here leaves
    // loadedFunctions_ and usedMemoryBytes_ as they were.
    RETURN_IF_ERR(collectConstants(module, functions));
    for (const auto &entry : functions) {
      loadedFunctions_.emplace(entry.first, entry.second);
    }
    usedMemoryBytes_ += total;
    return Error::success();
  }();
  if (!err) {
    exportMemoryCounters();
  }
  readyCB(module, std::move(err));
}

void InterpreterDeviceManager::evictNetworkImpl(std::string functionName,
                                                EvictFunctionCBTy evictCB) {
  // Carries the outcome out of the locked scope, so that evictCB runs without the lock.
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(functionsLock_);
    auto it = loadedFunctions_.find(functionName);
    if (it != loadedFunctions_.end()) {
      found = true;
      // Subtracts the same constant weight size that the addition counted, and must precede the
      // erase, which invalidates the iterator.
      usedMemoryBytes_ -=
          it->second->getRuntimeBundle().getConstantWeightSize();
      loadedFunctions_.erase(it);
    }
  }
  if (!found) {
    evictCB(functionName,
            MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                     strFormat("Could not find function with name %s to evict",
                               functionName.c_str())));
    return;
  }
  exportMemoryCounters();
  evictCB(functionName, Error::success());
}

void InterpreterDeviceManager::runFunctionImpl(
    RunIdentifierTy id, std::string functionName,
    std::unique_ptr<ExecutionContext> &&context, ResultCBTy resultCB) {
  TraceContext *traceContext = context->getTraceContext();
  ScopedTraceBlock block(traceContext, TraceEvent::RUNTIME,
                         "DeviceManager::run");
  if (traceContext) {
    traceContext->setThreadName("Interpreter");
  }
  // Only this worker evicts: the function stays while it runs.
  CompiledFunction *function = nullptr;
  {
    // Held for the lookup only; execution proceeds without the lock.
    std::lock_guard<std::mutex> lock(functionsLock_);
    auto it = loadedFunctions_.find(functionName);
    function = it == loadedFunctions_.end() ? nullptr : it->second;
  }
  if (!function) {
    block.addArg("reason", "function not found");
    block.end();
    resultCB(id,
             MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                      llvm::formatv("Function {0} not found", functionName)
                          .str()),
             std::move(context));
    return;
  }
  Error err = function->execute(context.get());
  // Ends the trace block while the context is still owned here, since the next call moves it to
  // the callback.
  block.end();
  resultCB(id, std::move(err), std::move(context));
}

void InterpreterDeviceManager::transferStaticPlaceholderToDevice(
    Placeholder *PH, Tensor *T, std::function<void(Error)> cb) {
  // On the caller's thread, beside the worker's additions and evictions.
  std::unique_lock<std::mutex> lock(functionsLock_);
  auto it = staticPlaceholderFunctions_.find(PH);
  if (it == staticPlaceholderFunctions_.end()) {
    // Released before the callback, because std::mutex is not recursive and a callback that called
    // back into this manager would otherwise deadlock.
    lock.unlock();
    cb(MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_ERROR,
                llvm::formatv("Unable to transfer PH: {0}", PH->getName())
                    .str()));
    return;
  }
  for (const std::string &name : it->second) {
    // A name whose addition failed, or that was evicted since, has no
    // function any more.
    auto loaded = loadedFunctions_.find(name);
    if (loaded == loadedFunctions_.end()) {
      continue;
    }
    // The cast relies on addNetworkImpl, which registers a function only after
    // asInterpreterFunction has accepted it.
    static_cast<InterpreterFunction *>(loaded->second)
        ->addConstant(PH->getName().str(), T);
  }
  lock.unlock();
  cb(Error::success());
}

} // namespace runtime
} // namespace tarq
