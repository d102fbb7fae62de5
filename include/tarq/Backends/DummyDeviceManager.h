#ifndef TARQ_BACKENDS_DUMMYDEVICEMANAGER_H
#define TARQ_BACKENDS_DUMMYDEVICEMANAGER_H

#include "tarq/Backends/DeviceManager.h"

#include <map>
#include <string>

namespace tarq {
namespace runtime {

/// A device of unlimited memory that runs compiled functions inline, on the
/// caller's thread: what a configuration of an unknown backend gets, and the
/// default device of a backend without one of its own. Adding and evicting
/// must not overlap with runs. An exception of the work becomes the error
/// its callback receives.
class DummyDeviceManager final : public DeviceManager {
public:
  explicit DummyDeviceManager(const DeviceConfig &config)
      : DeviceManager(config) {}

  void addNetwork(const Module *module, FunctionMapTy functions,
                  ReadyCBTy readyCB) override;
  void evictNetwork(std::string functionName,
                    EvictFunctionCBTy evictCB) override;
  /// Calls back before returning; the identifier is always 0.
  RunIdentifierTy runFunction(std::string functionName,
                              std::unique_ptr<ExecutionContext> context,
                              ResultCBTy resultCB) override;

  uint64_t getMaximumMemory() const override { return UINT64_MAX; }
  uint64_t getAvailableMemory() const override { return UINT64_MAX; }
  bool isMemoryAvailable(uint64_t) const override { return true; }

private:
  /// Adds all of \p functions or, on an error, none.
  Error addFunctions(const Module *module, const FunctionMapTy &functions);

  std::map<std::string, CompiledFunction *> functions_;
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_DUMMYDEVICEMANAGER_H
