// The float and integer microkernels for any processor (SSE2 on x86-64).

#define TARQ_VK_NAMESPACE generic
#define TARQ_VK_BYTES 16
#define TARQ_VK_PIXELS 6
#define TARQ_VK_VECTORS 2
#define TARQ_VK_TABLE genericKernels
#define TARQ_VK_LABEL "generic"
#include "VectorKernels.inc"
