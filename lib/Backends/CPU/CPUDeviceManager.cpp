/*
 * Runs compiled CPU functions behind a queue-backed device manager, keeping a table from function
 * name to compiled function and a total of the bytes their constants take. Adding a network checks
 * names, backend and memory and collects constants before it fills the table; running and evicting
 * look functions up by name. Outcomes, failures included, are reported through the callback passed
 * in. The memory counters are exported again whenever the total changes.
 */
#include "tarq/Backends/CPU/CPUDeviceManager.h"

#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Backends/DeviceMemoryParser.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Flags/Flags.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Support/ObserverRegistries.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FormatVariadic.h"

namespace tarq {
namespace runtime {

namespace {

// The option writes straight into flags::CPUMemory, the variable createCPUDeviceManager reads, so
// it must be parsed before a device is created to have an effect.
llvm::cl::opt<int32_t, /*ExternalStorage=*/true, DeviceMemoryParser>
    cpuMaxMemOpt("cpu-memory",
                 llvm::cl::desc("CPU DeviceManager maximum memory in "
                                "kilobytes."),
                 llvm::cl::location(flags::CPUMemory),
                 llvm::cl::cat(getLLVMBackendCat()));

constexpr const char *devicesUsedKey = "tarq.devices_used.cpu";

} // namespace

DeviceManager *createCPUDeviceManager(const DeviceConfig &config) {
  // A positive flag overrides the configured size, in a copy because the caller's config is const.
  // The value is widened before the multiplication: 2097152 kilobytes times 1024 is 2^31, too
  // large for int32_t.
  if (flags::CPUMemory > 0) {
    DeviceConfig sized = config;
    sized.deviceMemory = uint64_t(flags::CPUMemory) * 1024;
    return new CPUDeviceManager(sized);
  }
  return new CPUDeviceManager(config);
}

CPUDeviceManager::CPUDeviceManager(const DeviceConfig &config)
    : QueueBackedDeviceManager(config) {
  statsExporterRegistry_->incrementCounter(devicesUsedKey, 1);
  exportMemoryCounters();
}

CPUDeviceManager::~CPUDeviceManager() {
  // The worker may still hold tasks that read the table: let it finish.
  ERR_TO_VOID(stop(/*block=*/true));
  // The counters are reset after the stop, since a queued add or evict that ran later would export
  // them again.
  statsExporterRegistry_->incrementCounter(devicesUsedKey, -1);
  statsExporterRegistry_->setCounter(availableMemoryKey_, 0);
  statsExporterRegistry_->setCounter(usedMemoryKey_, 0);
}

DeviceInfo CPUDeviceManager::getDeviceInfo() const {
  DeviceInfo info;
  // These figures are constants, not measurements of the machine.
  info.sramCapacity = 256 * 1024 * 1024;
  info.peakCompute = 2.2f * 1024 * 1024 * 1024 * 1024;
  info.peakDramBw = 110.0f * 1024 * 1024 * 1024;
  info.peakSramBw = 1024.0f * 1024 * 1024 * 1024;
  info.peakPCIeBw = 16.0f * 1024 * 1024 * 1024;
  return info;
}

void CPUDeviceManager::addNetworkImpl(const Module *module,
                                      FunctionMapTy functions,
                                      ReadyCBTy readyCB) {
  // This loop only checks and sums, so a network refused because of its last function leaves none
  // of the earlier ones in the table.
  uint64_t cost = 0;
  for (const auto &entry : functions) {
    if (functions_.count(entry.first)) {
      readyCB(module, MAKE_ERR(llvm::formatv("Failed to add network: already "
                                             "have a function called {0}",
                                             entry.first)
                                   .str()));
      return;
    }
    if (entry.second->getCompileBackendName() != "CPU") {
      readyCB(module, MAKE_ERR(llvm::formatv("Failed to add network: function "
                                             "{0} is not a CPUFunction",
                                             entry.first)
                                   .str()));
      return;
    }
    cost += entry.second->getRuntimeBundle().getConstantWeightSize();
  }
  const uint64_t used = usedMemoryBytes_;
  // Comparing with the difference avoids a wrap in used + cost, and the first test keeps the
  // difference from going below zero. With a maximum of 100 and 70 used, a cost of 30 fits
  // exactly, while 40 is refused because 70 > 60.
  if (cost > maxMemoryBytes_ || used > maxMemoryBytes_ - cost) {
    readyCB(module,
            MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                     "Failed to add network: not enough memory"));
    return;
  }
  // This is the last step that can fail, so it comes before the table and the memory total change.
  if (Error err = collectConstants(module, functions)) {
    readyCB(module, std::move(err));
    return;
  }
  for (const auto &entry : functions) {
    functions_.emplace(entry.first, entry.second);
  }
  usedMemoryBytes_ += cost;
  exportMemoryCounters();
  readyCB(module, Error::success());
}

void CPUDeviceManager::evictNetworkImpl(std::string functionName,
                                        EvictFunctionCBTy evictCB) {
  auto it = functions_.find(functionName);
  if (it == functions_.end()) {
    evictCB(functionName,
            MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                     strFormat("Could not find function with name %s to evict",
                               functionName.c_str())));
    return;
  }
  // The size is read before the erase, which invalidates the iterator. It is the same quantity
  // that was added for this function, so the total returns to its earlier value.
  usedMemoryBytes_ -= it->second->getRuntimeBundle().getConstantWeightSize();
  functions_.erase(it);
  exportMemoryCounters();
  evictCB(functionName, Error::success());
}

void CPUDeviceManager::runFunctionImpl(
    RunIdentifierTy id, std::string functionName,
    std::unique_ptr<ExecutionContext> &&context, ResultCBTy resultCB) {
  TraceContext *traceContext = context->getTraceContext();
  ScopedTraceBlock block(traceContext, TraceEvent::RUNTIME,
                         "DeviceManager::run");
  if (traceContext) {
    traceContext->setThreadName("CPU DeviceManager");
  }
  auto it = functions_.find(functionName);
  if (it == functions_.end()) {
    block.addArg("reason", "function not found");
    // The trace block ends before the callback, while this function still holds the context its
    // trace context came from; the time spent in the callback is not counted either.
    block.end();
    resultCB(id,
             MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND,
                      llvm::formatv("Function {0} not found", functionName)
                          .str()),
             std::move(context));
    return;
  }
  // An execution error is passed on rather than handled here, and the context goes back to the
  // caller whether the run succeeded or not.
  Error err = it->second->execute(context.get());
  block.end();
  resultCB(id, std::move(err), std::move(context));
}

} // namespace runtime
} // namespace tarq
