#ifndef TARQ_EXECUTIONENGINE_EXECUTIONENGINE_H
#define TARQ_EXECUTIONENGINE_EXECUTIONENGINE_H

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tarq {

class Backend;

/// Builds, compiles and runs one module on the devices of one backend in a
/// few synchronous calls; a failure to compile or run ends the program.
/// Calls come from one thread at a time. Constructing one registers the
/// interpreter as the model loaders' folding runner (registerFoldingRunner).
class ExecutionEngine final {
public:
  explicit ExecutionEngine(llvm::StringRef backendName = "Interpreter",
                           uint64_t deviceMemory = 0,
                           bool ignoreUserDeviceConfig = false,
                           unsigned numDevices = 1);
  ~ExecutionEngine();

  ExecutionEngine(const ExecutionEngine &) = delete;
  ExecutionEngine &operator=(const ExecutionEngine &) = delete;

  /// Starts over with a new module and a host manager of \p numDevices
  /// devices of \p backendName (or those of the device-configuration file).
  void setBackendName(llvm::StringRef backendName, unsigned numDevices = 1);
  llvm::StringRef getBackendName() const { return backendName_; }

  /// The current module, also after compile has handed it over.
  Module &getModule() const { return *rawModule_; }
  Function *getSingleFunctionFromModule() const;

  void compile(CompilationMode mode);
  void compile(CompilationContext &cctx);

  /// Runs the network \p name (the first compiled one by name when absent)
  /// over \p context and waits; the context stays the caller's.
  void run(ExecutionContext &context, llvm::StringRef name);
  void run(ExecutionContext &context);
  void run(PlaceholderBindings &bindings, llvm::StringRef name);
  void run(PlaceholderBindings &bindings);

  Backend &getBackend(llvm::StringRef backendName) const;
  Backend &getBackend() const;

  /// Drops every network and the module it still owns; the host manager
  /// stays, stopped, until setBackendName starts over.
  void clear();

  void setEnsureOutputsOnHost(bool ensure) { ensureOutputsOnHost_ = ensure; }
  void setSkipModuleStrip(bool skip) { skipModuleStrip_ = skip; }
  runtime::HostManager &getHostManager() const { return *hostManager_; }

private:
  const std::string &defaultNetwork() const;

  std::unique_ptr<Module> module_;
  Module *rawModule_{nullptr};
  std::string backendName_;
  uint64_t deviceMemory_;
  bool ignoreUserDeviceConfig_;
  std::unique_ptr<runtime::HostManager> hostManager_;
  std::set<std::string> compiledFunctions_;
  bool ensureOutputsOnHost_{true};
  bool skipModuleStrip_{false};
};

/// Resets the tensor bound to each placeholder to the type of the tensor
/// at the same position and copies its bytes in.
void updateInputPlaceholders(PlaceholderBindings &bindings,
                             llvm::ArrayRef<Placeholder *> placeholders,
                             llvm::ArrayRef<Tensor *> inputs);
/// updateInputPlaceholders with the placeholders named (legalized) in
/// \p mod.
void updateInputPlaceholdersByName(PlaceholderBindings &bindings, Module *mod,
                                   llvm::ArrayRef<llvm::StringRef> names,
                                   llvm::ArrayRef<Tensor *> inputs);

/// Runs \p iterations batches, each filled with consecutive samples of the
/// inputs from \p sampleCounter on, wrapping around; advances the counter.
void runBatch(ExecutionEngine &EE, PlaceholderBindings &bindings,
              size_t iterations, size_t &sampleCounter,
              llvm::ArrayRef<Placeholder *> placeholders,
              llvm::ArrayRef<Tensor *> inputs, llvm::StringRef name = "");

/// Called per sample of evalBatch with its input, output and label and the
/// sample's running index.
using EvalBatchCallback = std::function<void(
    const Tensor &sampleIn, const Tensor &sampleOut, const Tensor &label,
    size_t sampleIndex)>;

/// Runs \p numMinibatchRuns batches of \p samples and hands every sample's
/// result to \p cb with its label.
void evalBatch(ExecutionEngine &EE, PlaceholderBindings &bindings,
               size_t numMinibatchRuns, size_t &sampleCounter,
               Placeholder *inputPH, Placeholder *outputPH,
               const Tensor &samples, const Tensor &labels,
               llvm::StringRef name, const EvalBatchCallback &cb);

} // namespace tarq

#endif // TARQ_EXECUTIONENGINE_EXECUTIONENGINE_H
