#ifndef TARQ_BACKENDS_DEVICEMANAGER_H
#define TARQ_BACKENDS_DEVICEMANAGER_H

#include "tarq/Base/DeviceTensorTransferManager.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/ObserverRegistries.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarq {

class ExecutionContext;
class Module;
class Placeholder;
class Tensor;
class TraceContext;

namespace runtime {

/// One device of the host: its memory accounting and the operations that
/// add, evict and run compiled functions on it. Every request operation
/// reports its result through its callback, exactly once. The host manager
/// creates device managers from configurations and owns them; the
/// provisioner loads functions onto them and the executor runs them.
class DeviceManager : public DeviceTensorTransferManager {
public:
  /// The memory limit of a device whose configuration gives none.
  static constexpr uint64_t defaultMemoryBytes = 2000000000;

  explicit DeviceManager(const DeviceConfig &config);
  /// Frees the I/O buffers still allocated; stops nothing.
  ~DeviceManager() override;

  /// A device manager for \p config made by the backend registered under
  /// its backend name; an inline device manager when no backend has it.
  static std::unique_ptr<DeviceManager>
  createDeviceManager(const DeviceConfig &config);
  /// The number of devices the backend's factory reports; 0 for a name no
  /// factory has.
  static unsigned numDevices(llvm::StringRef backendName);
  /// One configuration per device of the backend: per scanned ID with
  /// \p scanDevices, else numDevices of them with IDs from 0.
  static std::vector<std::unique_ptr<DeviceConfig>>
  generateDeviceConfigs(llvm::StringRef backendName, bool scanDevices);

  void transferToDevice(Tensor &tensor, void *locationContext,
                        TransferResultCB resultCB) override;
  void transferFromDevice(Tensor &tensor, bool release,
                          TransferResultCB resultCB) override;
  bool releaseDeviceTensor(void *locationContext) override;

  virtual Error init() { return Error::success(); }

  /// A 64-byte-aligned buffer of \p size bytes that this device frees when
  /// asked or when it is destroyed; null when there is no memory for it.
  virtual void *allocateDeviceIOBuffer(uint64_t size);
  /// Frees a buffer of allocateDeviceIOBuffer; other addresses are ignored.
  virtual void freeAllocatedDeviceIOBuffer(void *buffer);

  /// Adds every function of \p functions under its name.
  virtual void addNetwork(const Module *module, FunctionMapTy functions,
                          ReadyCBTy readyCB) = 0;
  virtual void evictNetwork(std::string functionName,
                            EvictFunctionCBTy evictCB) = 0;
  /// Runs \p functionName over \p context's bindings; the callback hands
  /// the context back.
  virtual RunIdentifierTy runFunction(std::string functionName,
                                      std::unique_ptr<ExecutionContext> context,
                                      ResultCBTy resultCB) = 0;

  /// Loads the weight \p T of the static placeholder \p PH onto the device.
  virtual void transferStaticPlaceholderToDevice(Placeholder *PH, Tensor *T,
                                                 std::function<void(Error)> cb);

  virtual Error stop(bool block = true);

  /// Memory accounting over maxMemoryBytes_ and usedMemoryBytes_, which
  /// the devices of this process keep; others override it.
  virtual uint64_t getMaximumMemory() const { return maxMemoryBytes_; }
  virtual uint64_t getAvailableMemory() const {
    return maxMemoryBytes_ - usedMemoryBytes_;
  }
  virtual bool isMemoryAvailable(uint64_t estimate) const {
    const uint64_t used = usedMemoryBytes_;
    return estimate <= maxMemoryBytes_ && used <= maxMemoryBytes_ - estimate;
  }

  virtual DeviceInfo getDeviceInfo() const { return DeviceInfo(); }

  virtual Error startDeviceTrace(TraceContext *) { return Error::success(); }
  virtual Error stopDeviceTrace(TraceContext *) { return Error::success(); }

  const DeviceConfig &getDeviceConfig() const { return config_; }
  llvm::StringRef getBackendName() const { return config_.backendName; }

  /// Publishes the available and used bytes under the device's stat keys.
  void exportMemoryCounters();

protected:
  /// Collects the constants of each function of \p functions that has none
  /// yet; a function whose constants find no memory is an error naming it.
  Error collectConstants(const Module *module, const FunctionMapTy &functions);

  DeviceConfig config_;
  std::mutex ioBufferLock_;
  std::string availableMemoryKey_;
  std::string usedMemoryKey_;
  uint64_t maxMemoryBytes_;
  std::atomic<uint64_t> usedMemoryBytes_{0};
  std::shared_ptr<StatsExporterRegistry> statsExporterRegistry_;
  std::set<void *> ioBuffers_;
};

/// The devices of a host by identifier.
using DeviceManagerMapTy = std::map<DeviceIDTy, std::unique_ptr<DeviceManager>>;

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_DEVICEMANAGER_H
