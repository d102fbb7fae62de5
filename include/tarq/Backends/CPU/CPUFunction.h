#ifndef TARQ_BACKENDS_CPU_CPUFUNCTION_H
#define TARQ_BACKENDS_CPU_CPUFUNCTION_H

#include "tarq/LLVMIRCodeGen/LLVMCompiledFunction.h"

namespace tarq {

/// The compiled function of the CPU backend: JIT-compiled code that names
/// "CPU" as its backend, which is how CPU devices recognise it.
class CPUFunction final : public LLVMCompiledFunction {
public:
  CPUFunction(std::unique_ptr<llvm::orc::TarqJIT> JIT,
              runtime::RuntimeBundle &&bundle)
      : LLVMCompiledFunction(std::move(JIT), std::move(bundle)) {}

  Error execute(ExecutionContext *context) override {
    return LLVMCompiledFunction::execute(context);
  }
  std::string getCompileBackendName() const override { return "CPU"; }
};

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_CPUFUNCTION_H
