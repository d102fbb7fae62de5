// Small instruction programs run on the interpreter, for kernel tests: build
// with the IR builder over placeholder weights, fill the inputs, run, read
// the outputs.

#ifndef TARQ_TESTS_INTERPRETERTESTUTILS_H
#define TARQ_TESTS_INTERPRETERTESTUTILS_H

#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"

#include <map>
#include <memory>
#include <string>

namespace tarq {

class IRProgram {
public:
  IRProgram()
      : F_(mod_.createFunction("f")), IR_(std::make_unique<IRFunction>(F_)),
        builder_(std::make_unique<IRBuilder>(IR_.get())),
        context_(std::make_unique<ExecutionContext>()) {}

  Module &module() { return mod_; }
  IRBuilder &builder() { return *builder_; }
  IRFunction &ir() { return compiled_ ? *ir_ : *IR_; }

  /// A buffer of the program backed by a placeholder of \p ty; its tensor
  /// is bound (zeroed) at once and read or written with tensor().
  WeightVar *var(llvm::StringRef name, const Type &ty) {
    TypeRef T = mod_.uniqueType(ty);
    Placeholder *PH = mod_.createPlaceholder(T, name, false);
    WeightVar *W = builder_->createWeightVar(T, name);
    IR_->getVariableMap()[PH] = W;
    context_->getPlaceholderBindings()->allocate(PH)->zero();
    placeholders_[W] = PH;
    return W;
  }
  WeightVar *var(llvm::StringRef name, ElemKind kind,
                 llvm::ArrayRef<dim_t> dims) {
    return var(name, Type(kind, dims));
  }
  WeightVar *var(llvm::StringRef name, ElemKind kind,
                 llvm::ArrayRef<dim_t> dims, float scale, int32_t offset) {
    return var(name, Type(kind, dims, scale, offset));
  }

  /// The tensor bound to \p W for the next run.
  Tensor &tensor(const WeightVar *W) {
    return *context_->getPlaceholderBindings()->get(placeholders_.at(W));
  }
  template <typename T> Handle<T> handle(const WeightVar *W) {
    return tensor(W).getHandle<T>();
  }

  /// Runs the program; the first run ends building.
  Error run() {
    if (!compiled_) {
      builder_.reset();
      ir_ = IR_.get();
      compiled_ = std::make_unique<InterpreterFunction>(
          std::move(IR_), runtime::RuntimeBundle());
    }
    return compiled_->execute(context_.get());
  }

  /// The error text of a run that must fail (empty when it did not fail).
  std::string runError() {
    Error err = run();
    if (!err) {
      return "";
    }
    std::unique_ptr<ErrorValue> value = takeErrorValue(std::move(err));
    return value->getMessage();
  }

private:
  Module mod_;
  Function *F_;
  std::unique_ptr<IRFunction> IR_;
  IRFunction *ir_{nullptr};
  std::unique_ptr<IRBuilder> builder_;
  std::unique_ptr<ExecutionContext> context_;
  std::unique_ptr<InterpreterFunction> compiled_;
  std::map<const WeightVar *, Placeholder *> placeholders_;
};

} // namespace tarq

#endif // TARQ_TESTS_INTERPRETERTESTUTILS_H
