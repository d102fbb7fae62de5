// Interpreter kernels: max, average and adaptive average pooling and their gradients.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(MaxPoolWithArgmaxInst)
TARQ_PENDING_INTERPRETER_KERNEL(MaxPoolWithArgmaxGradInst)
TARQ_PENDING_INTERPRETER_KERNEL(MaxPoolInst)
TARQ_PENDING_INTERPRETER_KERNEL(AvgPoolInst)
TARQ_PENDING_INTERPRETER_KERNEL(AvgPoolGradInst)
TARQ_PENDING_INTERPRETER_KERNEL(AdaptiveAvgPoolInst)
TARQ_PENDING_INTERPRETER_KERNEL(AdaptiveAvgPoolGradInst)

} // namespace tarq
