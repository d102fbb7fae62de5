#ifndef TARQ_BACKENDS_CPU_HIFI_H
#define TARQ_BACKENDS_CPU_HIFI_H

// The CPU backend's rewrites for the HiFi NN library of HiFi4 and Fusion
// DSPs ("use-hifi", "use-fusion"), and the fixed-point parameters that
// code generation computes for its kernels.

#include "tarq/Graph/HiFiKernels.h"

#include <cstdint>

namespace tarq {

class Constant;
class ConvolutionNode;
class Function;
class Node;

/// Offers \p N to the HiFi rules (call only with "use-hifi" or
/// "use-fusion" set). Returns the node whose first result is to take over
/// the uses of \p N's first result, or null when no rule applies; a rule
/// that declines builds nothing.
Node *tryHiFiRules(Function &F, Node &N);

/// Builds the HiFi convolution that replaces \p CN (with the byte
/// re-encodings around the unsigned 8-bit kernels) and returns the node
/// whose result replaces \p CN's; null when it declines.
Node *optimizeHIFIConv(ConvolutionNode *CN, Function *F);

namespace hifi {

/// Whether the options allow \p kind: always with "use-hifi"; with
/// "use-fusion" alone only kernels that are not float ("f32").
bool isKernelAllowed(KernelKind kind);

/// Re-encodes the int8 payload of \p c in place as unsigned bytes (each
/// byte minus 128, its top bit inverted); the type stays as it is.
void adjustInt8toUint8(Constant *c);

/// A real multiplier as the kernels take it: m = multiplier / 2^31 *
/// 2^shift, multiplier in [2^30, 2^31) (0 for m = 0 or m below 2^-32).
struct QuantizedMultiplier {
  int32_t multiplier;
  int32_t shift;
};
QuantizedMultiplier quantizeMultiplier(double m);

} // namespace hifi
} // namespace tarq

#endif // TARQ_BACKENDS_CPU_HIFI_H
