// Interpreter kernels: fully-connected layers, matrix and batched matrix multiplication, pairwise dot products.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(FullyConnectedInst)
TARQ_PENDING_INTERPRETER_KERNEL(RowwiseQuantizedFullyConnectedInst)
TARQ_PENDING_INTERPRETER_KERNEL(DynamicQuantizedFullyConnectedInst)
TARQ_PENDING_INTERPRETER_KERNEL(DynamicRowwiseQuantizedFullyConnectedInst)
TARQ_PENDING_INTERPRETER_KERNEL(MatMulInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchMatMulInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedPairwiseDotProductInst)
TARQ_PENDING_INTERPRETER_KERNEL(BatchedPairwiseDotProductGradInst)

} // namespace tarq
