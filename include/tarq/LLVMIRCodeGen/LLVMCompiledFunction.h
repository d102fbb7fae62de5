#ifndef TARQ_LLVMIRCODEGEN_LLVMCOMPILEDFUNCTION_H
#define TARQ_LLVMIRCODEGEN_LLVMCOMPILEDFUNCTION_H

#include "tarq/Backend/CompiledFunction.h"
#include "tarq/LLVMIRCodeGen/TarqJIT.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarq {

class PlaceholderBindings;

/// The compiled function of LLVM-based backends for in-process execution:
/// the JIT that holds the generated code and the runtime bundle of its
/// memory layout. A run allocates fresh mutable-weights and activations
/// areas, copies the bound tensors in, calls "jitmain", copies them back
/// and turns recorded time stamps into trace events. Several runs may
/// execute at once. A concrete backend supplies the backend name.
class LLVMCompiledFunction : public CompiledFunction {
public:
  LLVMCompiledFunction(std::unique_ptr<llvm::orc::TarqJIT> JIT,
                       runtime::RuntimeBundle &&bundle);
  ~LLVMCompiledFunction() override;

  Error execute(ExecutionContext *context) override;
  void collectConstants(const Module *module) override;
  void translateTraceEvents(ExecutionContext *context) const override;

  /// Copies every bound tensor that has a symbol into the mutable area at
  /// \p weightsAddress. A tensor whose size or element kind differs from
  /// its symbol's is an error (and nothing is copied).
  virtual Error loadPlaceholders(PlaceholderBindings *bindings,
                                 uint8_t *weightsAddress);
  /// Copies the symbols' bytes back into the bound tensors.
  virtual void updatePlaceholders(PlaceholderBindings *bindings,
                                  uint8_t *weightsAddress);

  /// The texts of the run-time error codes of "jitmain": code n + 1 names
  /// entry n.
  void setRuntimeErrorSites(std::vector<std::string> sites) {
    runtimeErrorSites_ = std::move(sites);
  }

protected:
  std::unique_ptr<llvm::orc::TarqJIT> JIT_;
  std::mutex lock_;
  /// The address of jitmain once looked up (under lock_).
  std::atomic<void *> entry_{nullptr};
  std::vector<std::string> runtimeErrorSites_;

private:
  /// The activations and mutable weights of one run, and the constants it
  /// reads: a copy of its own (see takeRunBuffers), or null for the
  /// bundle's.
  struct RunBuffers {
    uint8_t *activations{nullptr};
    uint8_t *mutableWeights{nullptr};
    uint8_t *constants{nullptr};
    /// The thread that ran with them last.
    std::thread::id user;
  };
  /// The buffers of a finished run, those the calling thread used last
  /// when they are free, or new ones; an area there is no memory for is an
  /// error.
  /// New buffers taken while another set exists, so for a run beside
  /// another (the threads of several devices), come with a copy of the
  /// constants: eight devices reading one copy of MobileNetV2's weights did
  /// 4-8% fewer inferences a second than with a copy each, in alternating
  /// runs on the 15-core host it was measured on. Each device counts the
  /// constants in its memory already.
  Expected<RunBuffers> takeRunBuffers();
  /// Keeps \p buffers for the next run.
  void keepRunBuffers(RunBuffers buffers);

  /// Buffers of finished runs: a run that allocated its own faulted in
  /// every page afresh, and runs on the threads of several devices waited
  /// on each other's page faults. A device's thread takes back the buffers
  /// it used, which its core's caches still hold.
  std::mutex buffersLock_;
  std::vector<RunBuffers> freeBuffers_;
  /// Buffer sets made so far (under buffersLock_).
  size_t buffersMade_{0};
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_LLVMCOMPILEDFUNCTION_H
