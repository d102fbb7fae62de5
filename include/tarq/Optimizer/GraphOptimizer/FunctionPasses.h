#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSES_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSES_H

#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"

#include "llvm/ADT/StringRef.h"

namespace tarq {

class Function;

/// One class per graph pass identifier, named as the identifier. A pass
/// holds only its name and keeps nothing from one run to the next; `run`
/// rewrites the function and returns true when it changed it. The
/// definitions live in the family files of lib/Optimizer/GraphOptimizer;
/// `ConstantFold` lives with constant folding.
#define FUN_PASS(NAME)                                                         \
  class NAME final : public FunctionPass {                                     \
  public:                                                                      \
    explicit NAME(llvm::StringRef name = #NAME) : FunctionPass(name) {}        \
    bool run(Function *F, const CompilationContext &cctx) override;           \
    FunctionPassID getID() const override { return FunctionPassID::NAME; }     \
  };
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSES_H
