#ifndef TARQ_PARTITIONER_PIPELINEHOOKS_H
#define TARQ_PARTITIONER_PIPELINEHOOKS_H

#include "tarq/Support/Error.h"

#include <functional>

namespace tarq {

class Backend;
class Function;
struct CompilationContext;

namespace runtime {
struct DeviceInfo;
} // namespace runtime

/// Stand-ins for the two optimization entry points that partitioning and
/// the host manager run on every function. They exist for tests that run
/// the runtime on a backend that needs its graph as it was built; an entry
/// left empty, as in every program, runs the compile pipeline itself. Set
/// before any network is added; read without a lock.
struct PipelineHooks {
  std::function<Error(Function *F, const Backend &B, CompilationContext &cctx,
                      const runtime::DeviceInfo *devInfo)>
      optimizeFunction;
  std::function<Error(Function *F, CompilationContext &cctx)>
      optimizeFunctionBeforeLowering;
};

/// The process-wide stand-ins.
PipelineHooks &getPipelineHooks();

/// The entry points as partitioning and the host manager call them: the
/// stand-in when one is set, the compile pipeline otherwise.
namespace pipeline {
Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo = nullptr);
Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx);
} // namespace pipeline

} // namespace tarq

#endif // TARQ_PARTITIONER_PIPELINEHOOKS_H
