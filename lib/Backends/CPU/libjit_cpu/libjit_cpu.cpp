// Element kernels that only the CPU backend's own instructions use.

#include "libjit_defs.h"

extern "C" {

/// Maximum of a scalar and each element, the element second: a NaN of
/// either is the result, and an element equal to the scalar (a zero of
/// either sign) is kept.
float libjit_element_maxsplat_kernel_f(dim_t idx, const float val,
                                       const float *LHS, const float *RHS) {
  (void)RHS;
  return libjit_max_nan(val, LHS[idx]);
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
