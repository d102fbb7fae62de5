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

// x * max(0, min(1, x * (1 / 6) + 1 / 2)), each step rounded on its own
// as the lowered graph rounds it: near x = -3 the sum cancels, and another
// order or a fused multiply-add gives other last bits.
float libjit_element_hard_swish_f(dim_t idx, const float *src) {
  const float x = src[idx];
  const float sixth = 0x1.555556p-3f;
  const float scaled = x * sixth;
  const float shifted = scaled + 0.5f;
  const float upper = libjit_min_nan(shifted, 1.0f);
  const float factor = libjit_max_nan(upper, 0.0f);
  return x * factor;
}

float libjit_element_relu_f(dim_t idx, const float *src) {
  return libjit_relu(src[idx]);
}

float libjit_element_clip_f(dim_t idx, const float *src, float min,
                            float max) {
  return libjit_clamp(src[idx], min, max);
}

} // extern "C"
