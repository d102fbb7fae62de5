#ifndef TARQ_TESTS_RUNTIMETESTBACKEND_H
#define TARQ_TESTS_RUNTIMETESTBACKEND_H

// A small backend for the runtime's tests, registered as "Test" and
// "TestAlt". Its compile turns a function of float Add, Sub, Mul, Div, Max,
// Min, Relu, Splat and Save nodes into a closure over the run's bindings
// (a Save of a placeholder copies any element kind); a division by zero
// fails the run. Its devices are queue-backed, account
// the constants of what they hold, keep the weights of static placeholders
// and log every execution. It makes no IR.

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/QueueBackedDeviceManager.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <set>
#include <string>
#include <vector>

namespace tarq {
namespace testing {

/// Switches the tests set on the test backends. Set them before devices
/// run; they are read on device threads.
struct TestBackendControl {
  /// Kinds the named backend refuses (isOpSupported false).
  static void setUnsupportedKinds(const std::string &backend,
                                  std::set<Kinded::Kind> kinds);
  /// Runs wait while the gate is closed.
  static void closeGate();
  static void openGate();
  /// (device name, function name) of every run, in execution order.
  static std::vector<std::pair<std::string, std::string>> executions();
  static void clearExecutions();
  /// Restores every switch.
  static void reset();
};

/// Compile-pipeline hooks that change nothing, as the test backend runs the
/// graph it is given.
void installNoOpPipeline();

/// \p count configurations of \p backend named "dev0", "dev1", ...
std::vector<std::unique_ptr<runtime::DeviceConfig>>
testDeviceConfigs(unsigned count, uint64_t memory = 0,
                  const std::string &backend = "Test");

/// Sets element i of the float tensor \p T to base + i * step.
void fillFloats(Tensor &T, float base, float step);

/// A queue-backed device of the test backends.
class TestDeviceManager final : public runtime::QueueBackedDeviceManager {
public:
  explicit TestDeviceManager(const runtime::DeviceConfig &config);
  ~TestDeviceManager() override;

  /// Waits the milliseconds of the parameter "initDelayMs", if any.
  Error init() override;

  uint64_t getMaximumMemory() const override { return maxMemoryBytes_; }
  uint64_t getAvailableMemory() const override {
    return maxMemoryBytes_ - usedMemoryBytes_;
  }
  bool isMemoryAvailable(uint64_t estimate) const override {
    return estimate <= getAvailableMemory();
  }
  void transferStaticPlaceholderToDevice(Placeholder *PH, Tensor *T,
                                         std::function<void(Error)> cb) override;
  /// Names currently held.
  std::vector<std::string> functionNames();
  /// The weight the device holds for \p PH, or null.
  const Tensor *staticWeight(const Placeholder *PH);

protected:
  void addNetworkImpl(const Module *module, runtime::FunctionMapTy functions,
                      runtime::ReadyCBTy readyCB) override;
  void evictNetworkImpl(std::string functionName,
                        runtime::EvictFunctionCBTy evictCB) override;
  void runFunctionImpl(runtime::RunIdentifierTy id, std::string functionName,
                       std::unique_ptr<ExecutionContext> &&context,
                       runtime::ResultCBTy resultCB) override;

private:
  std::mutex lock_;
  std::map<std::string, CompiledFunction *> functions_;
  std::map<const Placeholder *, Tensor> staticWeights_;
};

} // namespace testing
} // namespace tarq

#endif // TARQ_TESTS_RUNTIMETESTBACKEND_H
