/*
 * Turns a graph function into instruction IR, optimizes it and has the backend verify the result;
 * one entry point returns failures as Expected, the other exits on them.
 */
#include "tarq/Backends/IRGeneration.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"

namespace tarq {

Expected<std::unique_ptr<IRFunction>>
tryGenerateAndOptimizeIR(IRContainer *F, const Backend &B,
                         bool shouldShareBuffers) {
  // F must be a graph Function; llvm::cast asserts on any other container.
  auto IR = std::make_unique<IRFunction>(llvm::cast<Function>(F));
  RETURN_IF_ERR(tryGenerateIR(*IR, B));
  optimize(*IR, B, shouldShareBuffers);
  // Checked after optimize, so the backend judges the instructions that will actually be compiled.
  if (!B.verify(*IR)) {
    return MAKE_ERR(
        ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_OPTIMIZE,
        "Unsupported instruction(s) found after optimizing IR " +
            IR->getName().str() + " for backend " + B.getBackendName());
  }
  return Expected<std::unique_ptr<IRFunction>>(std::move(IR));
}

std::unique_ptr<IRFunction> generateAndOptimizeIR(IRContainer *F,
                                                  const Backend &B,
                                                  bool shouldShareBuffers) {
  auto IR = tryGenerateAndOptimizeIR(F, B, shouldShareBuffers);
  // The error must be taken before the dereference below, which needs a held value.
  EXIT_ON_ERR(IR.takeError());
  return std::move(*IR);
}

} // namespace tarq
