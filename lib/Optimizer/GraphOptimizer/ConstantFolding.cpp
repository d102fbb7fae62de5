// Constant folding evaluates subgraphs on the interpreter; until that runs
// here the pass leaves every function as it is.
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"

namespace tarq {

bool ConstantFold::run(Function *, const CompilationContext &) {
  return false;
}

} // namespace tarq
