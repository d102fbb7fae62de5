// Runs the ONNX operator model tests on the interpreter: installs it as the
// runner of their numeric checks.

#include "ONNXReferenceRunner.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

namespace {

using namespace tarq;

/// Optimizes and compiles \p F for the interpreter and runs it once.
Error runOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend = createBackend("Interpreter");
  CompilationContext cctx;
  return executeConstantFunction(*backend, F, bindings, cctx);
}

const bool installed = [] {
  onnx_test::referenceRunner() = runOnInterpreter;
  return true;
}();

} // namespace
