#include "tarq/Backends/IRGeneration.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"

namespace tarq {

std::unique_ptr<IRFunction> generateAndOptimizeIR(IRContainer *F,
                                                  const Backend &B,
                                                  bool shouldShareBuffers) {
  auto IR = std::make_unique<IRFunction>(llvm::cast<Function>(F));
  generateIR(*IR, B);
  optimize(*IR, B, shouldShareBuffers);
  if (!B.verify(*IR)) {
    EXIT_ON_ERR(MAKE_ERR(
        ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE,
        "Unsupported instruction(s) found after optimizing IR " +
            IR->getName().str() + " for backend " + B.getBackendName()));
  }
  return IR;
}

} // namespace tarq
