// The float and integer microkernels for processors with AVX2.

#define TARQ_VK_NAMESPACE avx2
#define TARQ_VK_BYTES 32
#define TARQ_VK_PIXELS 6
#define TARQ_VK_VECTORS 2
#define TARQ_VK_TABLE avx2Kernels
#define TARQ_VK_LABEL "avx2"
#include "VectorKernels.inc"
