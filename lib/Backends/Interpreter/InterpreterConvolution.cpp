// Interpreter kernels: 2-D, 3-D, transposed and channelwise-quantized convolutions and the convolution gradient.

#include "InterpreterKernelSupport.h"

namespace tarq {

// Kinds whose kernels are still to be written end the run with an error.
TARQ_PENDING_INTERPRETER_KERNEL(ConvolutionInst)
TARQ_PENDING_INTERPRETER_KERNEL(ConvolutionGradInst)
TARQ_PENDING_INTERPRETER_KERNEL(ChannelwiseQuantizedConvolutionInst)
TARQ_PENDING_INTERPRETER_KERNEL(ConvTransposeInst)
TARQ_PENDING_INTERPRETER_KERNEL(Convolution3DInst)

} // namespace tarq
