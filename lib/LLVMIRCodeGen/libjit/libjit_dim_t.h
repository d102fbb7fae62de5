#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DIM_T_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DIM_T_H

#include <stdint.h>

/// Element indices, dimension sizes and counts: 32 bits on every target, the
/// width generated code uses for them.
typedef uint32_t dim_t;
/// Signed positions of padded windows.
typedef int32_t sdim_t;

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_DIM_T_H
