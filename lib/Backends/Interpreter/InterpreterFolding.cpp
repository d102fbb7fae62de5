// The model loaders fold operators whose inputs are constants by running
// them once on the interpreter, through the runner a program registers.

#include "tarq/Backends/Interpreter/InterpreterFolding.h"

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

namespace tarq {

namespace {

/// Optimizes, compiles and runs \p F once; its saves fill \p bindings.
Error runOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend = createBackend("Interpreter");
  CompilationContext cctx;
  cctx.compilationMode = CompilationMode::Infer;
  cctx.backendOptions.collectConstants = true;
  cctx.optimizationOptions.enableConstantFolding = false;
  cctx.optimizationOptions.enableConstantDeduplication = false;
  cctx.verboseCompilation = false;
  return executeConstantFunction(*backend, F, bindings, cctx,
                                 /*enableQuantizeConstFolding=*/false);
}

} // namespace

void registerFoldingRunner() { setConstantFunctionRunner(&runOnInterpreter); }

} // namespace tarq
