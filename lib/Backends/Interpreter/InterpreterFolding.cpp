// The model loaders fold operators whose inputs are constants by running
// them once on the interpreter. The loaders cannot name the interpreter, so
// the interpreter hands them its runner when it is linked in.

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

struct LoaderFoldingRegistration {
  LoaderFoldingRegistration() { setConstantFunctionRunner(&runOnInterpreter); }
  ~LoaderFoldingRegistration() { setConstantFunctionRunner(nullptr); }
};

LoaderFoldingRegistration loaderFoldingRegistration;

} // namespace

} // namespace tarq
