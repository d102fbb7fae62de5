#include "tarq/Partitioner/PipelineHooks.h"

namespace tarq {

PipelineHooks &getPipelineHooks() {
  static PipelineHooks hooks;
  return hooks;
}

namespace {
Error missing(const char *stage) {
  return MAKE_ERR(std::string("The ") + stage +
                  " stage is not linked into this program");
}
} // namespace

namespace pipeline {

Error optimizeFunction(Function *F, const Backend &B, CompilationContext &cctx,
                       const runtime::DeviceInfo *devInfo) {
  auto &hook = getPipelineHooks().optimizeFunction;
  if (!hook) {
    return missing("optimizeFunction");
  }
  return hook(F, B, cctx, devInfo);
}

Error optimizeFunctionBeforeLowering(Function *F, CompilationContext &cctx) {
  auto &hook = getPipelineHooks().optimizeFunctionBeforeLowering;
  if (!hook) {
    return missing("optimizeFunctionBeforeLowering");
  }
  return hook(F, cctx);
}

Expected<ConstantFoldingRecord> constantFoldAndRecord(Function *F,
                                                      CompilationContext &cctx) {
  auto &hook = getPipelineHooks().constantFoldAndRecord;
  if (!hook) {
    return missing("constantFoldAndRecord");
  }
  return hook(F, cctx);
}

Error cleanupConstantFolding(Module &M, const ConstantFoldingRecord &record) {
  auto &hook = getPipelineHooks().cleanupConstantFolding;
  if (!hook) {
    // Nothing was recorded without the folding stage.
    return record.empty() ? Error::success()
                          : missing("cleanupConstantFolding");
  }
  hook(M, record);
  return Error::success();
}

Error updateQuantReluTypes(Function *F) {
  auto &hook = getPipelineHooks().updateQuantReluTypes;
  if (!hook) {
    return missing("updateQuantReluTypes");
  }
  hook(F);
  return Error::success();
}

} // namespace pipeline
} // namespace tarq
