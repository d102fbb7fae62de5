#ifndef TARQ_PARTITIONER_PIPELINEHOOKS_H
#define TARQ_PARTITIONER_PIPELINEHOOKS_H

#include "tarq/Support/Error.h"

#include <functional>
#include <unordered_map>

namespace tarq {

class Backend;
class Constant;
class Function;
class Module;
class SaveNode;
struct CompilationContext;

namespace runtime {
struct DeviceInfo;
} // namespace runtime

/// The folded constants of a recording constant fold, each with the Save
/// node of the function that computed it.
using ConstantFoldingRecord = std::unordered_map<Constant *, SaveNode *>;

/// The entry points of the per-function compile pipeline that partitioning
/// and the host manager call. The pipeline's driver is linked above the
/// runtime; whoever links it installs its functions here at start-up (a
/// test installs its own). An entry left empty makes the operation that
/// needs it fail with an error that names it. Set before any network is
/// added; read without a lock.
struct PipelineHooks {
  std::function<Error(Function *F, const Backend &B, CompilationContext &cctx,
                      const runtime::DeviceInfo *devInfo)>
      optimizeFunction;
  std::function<Error(Function *F, CompilationContext &cctx)>
      optimizeFunctionBeforeLowering;
  std::function<Expected<ConstantFoldingRecord>(Function *F,
                                                CompilationContext &cctx)>
      constantFoldAndRecord;
  std::function<void(Module &M, const ConstantFoldingRecord &record)>
      cleanupConstantFolding;
  std::function<void(Function *F)> updateQuantReluTypes;
};

/// The process-wide hooks.
PipelineHooks &getPipelineHooks();

/// Calls of the hooks, each an error when its hook is not installed.
namespace pipeline {
Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo = nullptr);
Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx);
Expected<ConstantFoldingRecord> constantFoldAndRecord(Function *F,
                                                      CompilationContext &cctx);
Error cleanupConstantFolding(Module &M, const ConstantFoldingRecord &record);
Error updateQuantReluTypes(Function *F);
} // namespace pipeline

} // namespace tarq

#endif // TARQ_PARTITIONER_PIPELINEHOOKS_H
