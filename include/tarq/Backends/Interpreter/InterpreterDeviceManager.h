#ifndef TARQ_BACKENDS_INTERPRETER_INTERPRETERDEVICEMANAGER_H
#define TARQ_BACKENDS_INTERPRETER_INTERPRETERDEVICEMANAGER_H

#include "tarq/Backends/QueueBackedDeviceManager.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {
namespace runtime {

/// An interpreter device: a slice of the host that holds interpreter
/// functions by name, accounts their constant memory, turns static
/// placeholders into per-function constants and runs requests one at a
/// time on its worker thread. The maps are touched only on the worker,
/// except by transferStaticPlaceholderToDevice, which the provisioner calls
/// once the additions of the functions concerned have completed.
class InterpreterDeviceManager final : public QueueBackedDeviceManager {
public:
  explicit InterpreterDeviceManager(const DeviceConfig &config);
  ~InterpreterDeviceManager() override;

  DeviceInfo getDeviceInfo() const override;

  /// Gives every added function that uses \p PH its own copy of \p T as a
  /// constant of \p PH's name.
  void transferStaticPlaceholderToDevice(Placeholder *PH, Tensor *T,
                                         std::function<void(Error)> cb) override;

protected:
  void addNetworkImpl(const Module *module, FunctionMapTy functions,
                      ReadyCBTy readyCB) override;
  void evictNetworkImpl(std::string functionName,
                        EvictFunctionCBTy evictCB) override;
  void runFunctionImpl(RunIdentifierTy id, std::string functionName,
                       std::unique_ptr<ExecutionContext> &&context,
                       ResultCBTy resultCB) override;

private:
  /// Guards both maps: the worker changes them, and a transfer of static
  /// placeholders reads them on its caller's thread.
  std::mutex functionsLock_;
  /// Functions by name; not owned.
  std::map<std::string, CompiledFunction *> loadedFunctions_;
  /// For each static placeholder, the names of the added functions that
  /// use it, in the order they were added.
  std::unordered_map<const Placeholder *, std::vector<std::string>>
      staticPlaceholderFunctions_;
};

/// A new interpreter device for \p config, owned by the caller. A non-zero
/// "tarq_interpreter_memory" (KiB) overrides the configured memory.
DeviceManager *createInterpreterDeviceManager(const DeviceConfig &config);

} // namespace runtime
} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_INTERPRETERDEVICEMANAGER_H
