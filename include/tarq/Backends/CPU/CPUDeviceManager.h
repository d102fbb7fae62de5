#ifndef TARQ_BACKENDS_CPU_CPUDEVICEMANAGER_H
#define TARQ_BACKENDS_CPU_CPUDEVICEMANAGER_H

#include "tarq/Backends/QueueBackedDeviceManager.h"

#include <map>
#include <string>

namespace tarq {
namespace runtime {

/// A CPU device: holds CPU functions by name, accounts their constant
/// memory against its limit and runs requests one at a time on its worker
/// thread. The table is touched only on the worker.
class CPUDeviceManager final : public QueueBackedDeviceManager {
public:
  explicit CPUDeviceManager(const DeviceConfig &config);
  ~CPUDeviceManager() override;

  DeviceInfo getDeviceInfo() const override;

protected:
  void addNetworkImpl(const Module *module, FunctionMapTy functions,
                      ReadyCBTy readyCB) override;
  void evictNetworkImpl(std::string functionName,
                        EvictFunctionCBTy evictCB) override;
  void runFunctionImpl(RunIdentifierTy id, std::string functionName,
                       std::unique_ptr<ExecutionContext> &&context,
                       ResultCBTy resultCB) override;

private:
  /// Functions by name; not owned.
  std::map<std::string, CompiledFunction *> functions_;
};

/// A new CPU device for \p config, owned by the caller; a non-zero
/// "cpu-memory" (KiB) overrides the configured memory.
DeviceManager *createCPUDeviceManager(const DeviceConfig &config);

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_CPU_CPUDEVICEMANAGER_H
