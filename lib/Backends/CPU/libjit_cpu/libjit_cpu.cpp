// Element kernels that only the CPU backend's own instructions use.

#include "libjit_defs.h"

extern "C" {

/// Maximum of each element and a scalar (a NaN element yields the scalar).
float libjit_element_maxsplat_kernel_f(dim_t idx, const float val,
                                       const float *LHS, const float *RHS) {
  (void)RHS;
  float L = LHS[idx];
  return L > val ? L : val;
}

/// The same on raw int8 values: input and output share scale and offset.
int8_t libjit_element_maxsplat_kernel_i8(dim_t idx, const int8_t val,
                                         const int8_t *LHS,
                                         const int8_t *RHS) {
  (void)RHS;
  int8_t L = LHS[idx];
  return L > val ? L : val;
}

} // extern "C"
