// Interpreter kernels: copies, views, transposes, splats, inserts, extracts, gathers, scatters, one-hot, space-to-depth, resizes and flips.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(TensorViewInst)
TARQ_PENDING_INTERPRETER_KERNEL(CopyInst)
TARQ_PENDING_INTERPRETER_KERNEL(TransposeInst)
TARQ_PENDING_INTERPRETER_KERNEL(SplatInst)
TARQ_PENDING_INTERPRETER_KERNEL(TouchInst)
TARQ_PENDING_INTERPRETER_KERNEL(InsertTensorInst)
TARQ_PENDING_INTERPRETER_KERNEL(ExtractTensorInst)
TARQ_PENDING_INTERPRETER_KERNEL(GatherInst)
TARQ_PENDING_INTERPRETER_KERNEL(GatherNDInst)
TARQ_PENDING_INTERPRETER_KERNEL(GatherElementsInst)
TARQ_PENDING_INTERPRETER_KERNEL(GatherRangesInst)
TARQ_PENDING_INTERPRETER_KERNEL(ScatterDataInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchOneHotInst)
TARQ_PENDING_INTERPRETER_KERNEL(SpaceToDepthInst)
TARQ_PENDING_INTERPRETER_KERNEL(ResizeNearestInst)
TARQ_PENDING_INTERPRETER_KERNEL(ResizeBilinearInst)
TARQ_PENDING_INTERPRETER_KERNEL(FlipInst)

} // namespace tarq
