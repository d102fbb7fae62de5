/*
 * Sends two optimizer entry points through replaceable hooks held in one process-wide object; an
 * empty hook falls through to the tarq function of the same name.
 */
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

namespace tarq {

PipelineHooks &getPipelineHooks() {
  static PipelineHooks hooks;
  return hooks;
}

namespace pipeline {

Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo) {
  auto &hook = getPipelineHooks().optimizeFunction;
  // The full qualification keeps the call from resolving to this wrapper.
  return hook ? hook(F, B, cctx, devInfo)
              : ::tarq::optimizeFunction(F, B, cctx, devInfo);
}

Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx) {
  auto &hook = getPipelineHooks().optimizeFunctionBeforeLowering;
  return hook ? hook(F, cctx) : ::tarq::optimizeFunctionBeforeLowering(F, cctx);
}

} // namespace pipeline
} // namespace tarq
