// The float and integer microkernels for processors with AVX-512.

#define TARQ_VK_NAMESPACE avx512
#define TARQ_VK_BYTES 64
#define TARQ_VK_PIXELS 6
#define TARQ_VK_VECTORS 4
#define TARQ_VK_TABLE avx512Kernels
#define TARQ_VK_LABEL "avx512"
#include "VectorKernels.inc"
