// Interpreter kernels: quantize, dequantize, rescale, quantization profiles, integer lookup tables and element-kind conversion.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(QuantizationProfileInst)
TARQ_PENDING_INTERPRETER_KERNEL(IntLookupTableInst)
TARQ_PENDING_INTERPRETER_KERNEL(QuantizeInst)
TARQ_PENDING_INTERPRETER_KERNEL(DequantizeInst)
TARQ_PENDING_INTERPRETER_KERNEL(RescaleQuantizedInst)
TARQ_PENDING_INTERPRETER_KERNEL(ConvertToInst)

} // namespace tarq
