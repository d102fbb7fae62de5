// The element kernels that choose one of their operands or a bound: Max,
// Min, Relu and Clip. A NaN of an operand is the result and of equal
// operands the second is, +0 against -0 included, as the interpreter
// computes them. This source is built without the float relaxations of the
// other kernels, for every target: with the sign of zero free, the
// optimizer may turn the choice around (max(-0, x) then gives -0 for +0).

#include "libjit_defs.h"

extern "C" {

#define LIBJIT_SELECT_BINARY(name, T, pick)                                    \
  T name(dim_t idx, const T *LHS, const T *RHS, const T *op3) {                \
    (void)op3;                                                                 \
    return pick(LHS[idx], RHS[idx]);                                           \
  }
LIBJIT_SELECT_BINARY(libjit_element_max_kernel_f, float, libjit_max_nan)
LIBJIT_SELECT_BINARY(libjit_element_max_kernel_i32, int32_t, libjit_max_nan)
LIBJIT_SELECT_BINARY(libjit_element_max_kernel_u, int64_t, libjit_max_nan)
LIBJIT_SELECT_BINARY(libjit_element_min_kernel_f, float, libjit_min_nan)
LIBJIT_SELECT_BINARY(libjit_element_min_kernel_i32, int32_t, libjit_min_nan)
LIBJIT_SELECT_BINARY(libjit_element_min_kernel_u, int64_t, libjit_min_nan)
#undef LIBJIT_SELECT_BINARY

float libjit_element_relu_f(dim_t idx, const float *src) {
  return libjit_relu(src[idx]);
}

float libjit_element_clip_f(dim_t idx, const float *src, float min,
                            float max) {
  return libjit_clamp(src[idx], min, max);
}

} // extern "C"
