#ifndef TARQ_BACKENDS_CPU_CORTEXMTRANSFORMS_H
#define TARQ_BACKENDS_CPU_CORTEXMTRANSFORMS_H

// The CPU backend's rewrites for Arm Cortex-M microcontrollers, run after
// lowering under "use-cmsis": quantized activations and rescales become
// CMSIS nodes (int8 kernels of power-of-two scales), convolutions,
// fully-connected layers, max pools, additions and subtractions become
// Cortex-M nodes over the prebuilt Cortex-M kernels, and 1x1 convolutions
// too large for the first tightly coupled memory are cut into row bands.

#include "tarq/Base/Type.h"
#include "tarq/Graph/NodeValue.h"

#include <cstdint>

namespace tarq {

class ARMCMConvolutionNode;
class ARMCMCWQConvolutionNode;
class ChannelwiseQuantizedConvolutionNode;
class CompilationContext;
class Constant;
class ConvolutionNode;
class Function;
class Node;

/// The replacement of \p N by the first CMSIS or Cortex-M rule that
/// applies, or null when every rule declines (nothing is changed then).
/// The caller redirects the uses of N's first result.
Node *tryCortexMRules(Function &F, Node &N);

/// Cuts the 1x1 convolutions of one image whose input rows do not fit
/// \p tcmSize bytes (the first TCM) into bands of output rows that do.
void splitConvolutionsForTCM(Function &F, CompilationContext &cctx,
                             uint32_t tcmSize);

/// The bias \p bias (a Constant) as int32 of scale s_input * s_filter and
/// offset 0: \p bias itself when it is already so, a new Constant
/// requantized from an i8 or i32 bias otherwise; null for other kinds.
Constant *convertBiasToInt32(Function &F, NodeValue input, NodeValue filter,
                             NodeValue bias);

/// The Cortex-M convolution that computes \p CN (1x1, standard or
/// depthwise, int8 or float), its constant operands prepared for the
/// kernel; null, with nothing changed, when no kernel serves it.
ARMCMConvolutionNode *optimizeARMCMConv(ConvolutionNode *CN, Function &F);

/// The same for a symmetric channelwise-quantized int8 convolution.
ARMCMCWQConvolutionNode *
optimizeARMCMCWQConv(ChannelwiseQuantizedConvolutionNode *CN, Function &F);

/// True when every input and result of \p N is i8.
bool isQuantizedInt8Node(const Node &N);

/// The fixed-point constants of the Cortex-M int8 addition (or
/// subtraction) of operands of types \p L and \p R into \p D: the kernel
/// computes (l * scaleLhs + r * scaleRhs + offsetEff + 8192) >> 14 with the
/// two scales as signed 16-bit values.
struct ARMCMAddConstants {
  int64_t scaleLhs{0};
  int64_t scaleRhs{0};
  int64_t offsetEff{0};
  /// Whether the kernel holds the constants without wrapping.
  bool fits() const;
};
ARMCMAddConstants getARMCMAddConstants(const Type &L, const Type &R,
                                       const Type &D, bool subtract);

} // namespace tarq

#endif // TARQ_BACKENDS_CPU_CORTEXMTRANSFORMS_H
