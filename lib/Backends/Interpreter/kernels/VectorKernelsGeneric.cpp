// The single-precision microkernels for any x86-64 (or other) processor.

#define TARQ_VK_NAMESPACE generic
#define TARQ_VK_BYTES 16
#define TARQ_VK_PIXELS 6
#define TARQ_VK_VECTORS 2
#define TARQ_VK_TABLE genericKernels
#define TARQ_VK_LABEL "generic"
#include "VectorKernels.inc"
