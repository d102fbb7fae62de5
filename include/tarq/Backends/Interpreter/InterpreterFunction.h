#ifndef TARQ_BACKENDS_INTERPRETER_INTERPRETERFUNCTION_H
#define TARQ_BACKENDS_INTERPRETER_INTERPRETERFUNCTION_H

#include "tarq/Backend/CompiledFunction.h"
#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Tensor.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringMap.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace tarq {

class ExecutionContext;
class Module;

/// When the instruction-processing handler is called: before (0) or after
/// (1) an instruction's kernel.
enum class IRInstructionProcessingStage : uint32_t {
  PROCESSING = 0,
  POSTPROCESSING = 1,
};

/// Called around every instruction of a run with the instruction, the stage
/// and the bound function; returning true before a kernel skips it.
using IRInstructionProcessingFn =
    std::function<bool(const Instruction *, IRInstructionProcessingStage,
                       void *)>;

/// A mix-in that carries an instruction-processing handler, empty by
/// default. The backend, its compiled functions and every run copy it on.
class IRInstructionProcessingHandler {
public:
  virtual ~IRInstructionProcessingHandler() = default;
  virtual void setIRInstructionProcessingHandler(IRInstructionProcessingFn fn) {
    handler_ = std::move(fn);
  }
  virtual const IRInstructionProcessingFn &
  getIRInstructionProcessingHandler() const {
    return handler_;
  }

private:
  IRInstructionProcessingFn handler_;
};

/// Constant tensors of a compiled function by constant name; the map owns
/// the Tensor objects (views of the constant area, or private copies).
using ConstantTensorMap = std::unordered_map<std::string, Tensor *>;

/// What the interpreter compiles a function into: the instruction program,
/// its memory layout and the tensors of its constants. Each run binds a
/// BoundInterpreterFunction and walks the program once.
class InterpreterFunction final : public CompiledFunction,
                                  public IRInstructionProcessingHandler {
public:
  InterpreterFunction(std::unique_ptr<IRFunction> F,
                      runtime::RuntimeBundle &&bundle);
  ~InterpreterFunction() override;

  Error execute(ExecutionContext *context) override;
  /// Fills the bundle's constant area from \p module and, the first time,
  /// the constant map with views of it.
  void collectConstants(const Module *module) override;
  void translateTraceEvents(ExecutionContext *context) const override;
  std::string getCompileBackendName() const override { return "Interpreter"; }

  /// Keeps a private copy of \p T under \p name (the value of a static
  /// placeholder), replacing an earlier one.
  void addConstant(std::string name, Tensor *T);

  const IRFunction *getIR() const { return F_.get(); }
  const ConstantTensorMap &getConstants() const { return constants_; }

private:
  std::unique_ptr<IRFunction> F_;
  ConstantTensorMap constants_;
};

/// One run of an InterpreterFunction: the tensors bound to the program's
/// values and the kernels, one member per instruction kind. Kernels read
/// their operands through getTensor; a kernel that meets run-time data it
/// cannot handle (an index or length out of range) calls reportError and
/// returns, and the run ends with that Error.
class BoundInterpreterFunction final : public IRInstructionProcessingHandler {
public:
  explicit BoundInterpreterFunction(const ConstantTensorMap &constants)
      : constants_(constants) {}
  ~BoundInterpreterFunction() override;

  /// Runs \p F over the bindings of \p context. The first kernel error ends
  /// the run and is returned.
  Error execute(IRFunction *F, ExecutionContext *context);

  /// The tensor bound to \p v for this run.
  Tensor *getTensor(const Value *v) const;
  /// \p v's tensor, created with \p v's type when it has none; null when
  /// the memory for it cannot be had.
  Tensor *getOrCreateTensor(const Value *v);
  /// Binds the view \p v to an unowned tensor over \p src's buffer at
  /// \p offsets.
  Tensor *getOrCreateUnownedTensor(const Value *v, const Value *src,
                                   llvm::ArrayRef<dim_t> offsets);
  /// Releases \p v's owned tensor, if any.
  void deleteTensor(const Value *v);

  template <class ElemTy> Handle<ElemTy> getWeightHandle(const Value *v) const {
    return getTensor(v)->getHandle<ElemTy>();
  }

  /// Ends the run after the current kernel with an error that names \p I,
  /// of \p code.
  void reportError(
      const Instruction *I, llvm::StringRef reason,
      ErrorValue::ErrorCode code = ErrorValue::ErrorCode::RUNTIME_ERROR);
  bool hasError() const { return error_.hasValue(); }

  /// How this run's quantized kernels at \p site round a result that lies
  /// at a half: by the rule of the format the program's model came from.
  HalfRule halfRule(RoundingSite site = RoundingSite::Result) const {
    return getHalfRule(rounding_, site);
  }

  // One kernel per instruction kind of a kernel family, written in the
  // interpreter's source of that family (InterpreterFunction.cpp for Core).
#define TARQ_INSTR_FAMILY(CLASS, ENUM, FAMILY) void fwd##CLASS(const CLASS *I);
#include "tarq/AutoGen/Instrs.def"

private:
  /// The kernel of \p I, through the dispatch table.
  void dispatch(const Instruction *I);
  /// The stop of the kinds without a kernel here.
  [[noreturn]] void noKernel(const Instruction *I);

  llvm::DenseMap<const Value *, Tensor *> ownedTensors_;
  /// The buffers of the owned tensors that this run allocated itself.
  llvm::DenseMap<const Value *, void *> ownedBuffers_;
  llvm::DenseMap<const Value *, Tensor *> placeholderTensors_;
  const ConstantTensorMap &constants_;
  llvm::Optional<std::string> error_;
  QuantizedRounding rounding_ = QuantizedRounding::Native;
  ErrorValue::ErrorCode errorCode_ = ErrorValue::ErrorCode::RUNTIME_ERROR;
};

} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_INTERPRETERFUNCTION_H
