// Interpreter kernels: batched add, reductions over axes, arg-max and arg-min, cumulative sums and top-k.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(ArgMaxInst)
TARQ_PENDING_INTERPRETER_KERNEL(ArgMinInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedReduceAddInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedReduceMinInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedReduceMaxInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedReduceProdInst)
TARQ_PENDING_INTERPRETER_KERNEL(CumSumInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedAddInst)
TARQ_PENDING_INTERPRETER_KERNEL(TopKInst)

} // namespace tarq
