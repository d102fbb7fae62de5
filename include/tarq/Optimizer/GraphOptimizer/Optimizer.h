#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_OPTIMIZER_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_OPTIMIZER_H

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Support/Error.h"

namespace tarq {

class Backend;
class Function;

namespace runtime {
struct DeviceInfo;
} // namespace runtime

/// The driver of the compile pipeline: it takes one function from the form
/// an importer left it in to the form \p B compiles. It checks the context,
/// folds, profiles or quantizes or converts precision, lowers, optimizes
/// around the backend's transforms and checks that \p B supports every node
/// left. The partitioner and the loader call it per function.
Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo = nullptr);

/// The error that refuses \p F, which \p B's check refused \p when (a
/// phrase such as "optimizing"): the verification failures of a function
/// that breaks a rule of its own, else the nodes \p B does not support, by
/// kind, name and type.
Error refuseForBackend(const Function &F, const Backend &B,
                       llvm::StringRef when);

/// Makes optimizeFunction also require of each function it optimizes that
/// it passes Function::verify() without a backend (structure and the
/// canonical layouts, which the backends' own check leaves out and a
/// reader of the function's written record checks), and fail otherwise.
/// Off by default; the test programs turn it on for every function they
/// compile.
void setVerifyOptimizedFunctions(bool on);

/// The context check and the target-independent cleanup that is safe before
/// partitioning: folding and the default graph pipeline.
Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx);

/// Profiling or quantization, the half-precision conversion and the other
/// element-type transforms that the precision configuration asks for.
Error transformForPrecisionMode(const Backend &B, Function *F,
                                CompilationContext &cctx);

/// Folds patterns into higher-level nodes, and activations into the
/// convolutions that \p B (if given) can fuse them with.
void fold(Function *F, const CompilationContext &cctx,
          const Backend *B = nullptr);

/// The default graph optimization pipeline.
void optimize(Function *F, const CompilationContext &cctx);
/// The graph pipeline of \p B.
void optimize(Function *F, const CompilationContext &cctx, const Backend &B);
/// The default graph pipeline under a default context of \p mode.
void optimize(Function *F, CompilationMode mode);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_OPTIMIZER_H
