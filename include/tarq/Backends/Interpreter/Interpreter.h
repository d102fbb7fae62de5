#ifndef TARQ_BACKENDS_INTERPRETER_INTERPRETER_H
#define TARQ_BACKENDS_INTERPRETER_INTERPRETER_H

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/Support/Register.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {

/// The reference backend: compiles a graph function into an
/// InterpreterFunction that runs its instruction program one instruction at
/// a time on host tensors. Registered as "Interpreter"; the tools run on it
/// by default and constant folding evaluates constant subgraphs on it. It
/// keeps no compiled state: every compile makes an independent function.
class Interpreter final : public BackendUsingTarqIR,
                          public IRInstructionProcessingHandler {
public:
  Interpreter() = default;
  ~Interpreter() override = default;

  /// The backend's own name when it has one, else "Interpreter".
  std::string getBackendName() const override;

  using Backend::compile;
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &opts) const override;

  Expected<std::unique_ptr<CompiledFunction>>
  compileIR(std::unique_ptr<IRFunction> IR) const override;
  /// Lays \p IR out and wraps it; the constants are collected later, when
  /// the function is added to a device.
  std::unique_ptr<CompiledFunction>
  compileIRWithoutConstants(std::unique_ptr<IRFunction> IR) const;

  /// The interpreter takes no backend-specific options.
  void parseBackendSpecificOptions(const BackendOptions &) const {}

  /// Gives quantized fully-connected and channelwise-quantized convolution
  /// nodes whose bias is still float an int32 bias.
  Expected<bool>
  transformPostLowering(Function *F, CompilationContext &cctx,
                        const runtime::DeviceInfo *devInfo) const override;

  bool isOpSupported(const NodeInfo &NI) const override;

  /// The function verifies, every node is supported, convolutions are NHWC
  /// or NTHWC and carry no fused activation.
  bool verify(const Function &F, bool verbose = true) const override;
  bool verify(const IRFunction &IR) const override;

  bool shouldLower(const Node *N) const override;

  /// Each trace time stamp is one 64-bit word.
  size_t getTraceEventDataSize() const override { return sizeof(uint64_t); }

  Expected<double> estimateNodeCost(const Node *) const override {
    return 1.0;
  }

  runtime::DeviceManager *
  createDeviceManager(const runtime::DeviceConfig &deviceConfig) override;
};

/// Makes Interpreter backends for the registry under "Interpreter"; one
/// device per hardware thread of the host.
class InterpreterFactory : public BaseFactory<std::string, Backend> {
public:
  Backend *create() override { return new Interpreter(); }
  std::string getRegistrationKey() const override { return "Interpreter"; }
  unsigned numDevices() const override;
  std::vector<unsigned> scanDeviceIDs() const override;
};

} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_INTERPRETER_H
