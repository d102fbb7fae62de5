/*
 * Declares the kernels with C linkage so that tests can call them on raw buffers, and supplies
 * reproducible inputs and reference arithmetic to judge the results. A test fills its buffers with
 * randomFloats or randomInt8, calls a kernel, and recomputes the answer in plain loops. Float sums
 * are gathered in RefSum and compared through expectAllClose, whose bound grows with the size of
 * the terms. Quantized sums pass through one of the refScale functions and then refClip, and can
 * be compared exactly. The helpers keep no state between calls, so a seed fully determines the
 * data.
 */
#ifndef TARQ_TESTS_UNITTESTS_LIBJITTESTUTILS_H
#define TARQ_TESTS_UNITTESTS_LIBJITTESTUTILS_H

// The kernel library compiled natively, as the tests call it, and the
// helpers the kernel tests share.

#include <cmath>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

// Must be the dimension type the library was compiled with. Names with C linkage carry no
// parameter types, so a mismatch would still link and the kernels would misread every dimension
// array. Being unsigned, it wraps on subtraction below zero.
typedef uint32_t dim_t;

extern "C" {
// Element-wise.
float libjit_element_add_kernel_f(dim_t, const float *, const float *,
                                  const float *);
// The element kernels return one value instead of filling a buffer, so the caller runs the loop
// over the index passed first.
int32_t libjit_element_add_kernel_i32(dim_t, const int32_t *, const int32_t *,
                                      const int32_t *);
// In these names the suffix _u goes with int64_t data, which is signed.
int64_t libjit_element_add_kernel_u(dim_t, const int64_t *, const int64_t *,
                                    const int64_t *);
int64_t libjit_element_mul_kernel_u(dim_t, const int64_t *, const int64_t *,
                                    const int64_t *);
int32_t libjit_element_div_kernel_i32(dim_t, const int32_t *, const int32_t *,
                                      const int32_t *);
int64_t libjit_element_div_kernel_u(dim_t, const int64_t *, const int64_t *,
                                    const int64_t *);
float libjit_element_max_kernel_f(dim_t, const float *, const float *,
                                  const float *);
float libjit_element_min_kernel_f(dim_t, const float *, const float *,
                                  const float *);
float libjit_element_round_kernel_f(dim_t, const float *, const float *,
                                    const float *);
// Has the three-pointer form of the binary kernels although a sigmoid depends on one value; tanh
// and round are declared the same way.
float libjit_sigmoid_kernel_f(dim_t, const float *, const float *,
                              const float *);
float libjit_tanh_kernel_f(dim_t, const float *, const float *, const float *);
// Comparison results come back as int8_t, the same type that libjit_elementselect_kernel_f reads
// through its first pointer.
int8_t libjit_element_cmp_eq_kernel_f(dim_t, const float *, const float *);
int8_t libjit_element_cmp_neq_kernel_f(dim_t, const float *, const float *);
int8_t libjit_element_cmp_lt_kernel_f(dim_t, const float *, const float *);
int8_t libjit_element_cmp_lte_kernel_f(dim_t, const float *, const float *);
int8_t libjit_element_cmp_lt_kernel_u(dim_t, const int64_t *, const int64_t *);
int8_t libjit_element_cmp_lte_kernel_u(dim_t, const int64_t *,
                                       const int64_t *);
int8_t libjit_element_cmp_eq_kernel_u(dim_t, const int64_t *, const int64_t *);
int8_t libjit_element_cmp_lt_kernel_i32(dim_t, const int32_t *,
                                        const int32_t *);
int8_t libjit_element_is_nan_kernel_f(dim_t, const float *);
int64_t libjit_element_modulo_kernel_sign_follow_u(dim_t, int64_t,
                                                   const int64_t *);
// The scalar stays int64_t even though the data and the result are int32_t.
int32_t libjit_element_modulo_kernel_sign_follow_i32(dim_t, int64_t,
                                                     const int32_t *);
int64_t libjit_element_modulo_kernel_no_sign_follow_u(dim_t, int64_t,
                                                      const int64_t *);
int32_t libjit_element_modulo_kernel_no_sign_follow_i32(dim_t, int64_t,
                                                        const int32_t *);
// Reads bool buffers, unlike the _b conversions and transpose below, whose data is int8_t.
int8_t libjit_element_xor_kernel_b(dim_t, const bool *, const bool *);
float libjit_elementselect_kernel_f(dim_t, const int8_t *, const float *,
                                    const float *);
float libjit_element_relu_f(dim_t, const float *);
float libjit_element_clip_f(dim_t, const float *, float, float);
float libjit_element_leaky_relu_f(dim_t, const float *, float);
float libjit_element_hard_swish_f(dim_t, const float *);
// The scalar operand is passed by value ahead of the pointers, so it needs no buffer of its own.
float libjit_element_maxsplat_kernel_f(dim_t, float, const float *,
                                       const float *);
int8_t libjit_element_maxsplat_kernel_i8(dim_t, int8_t, const int8_t *,
                                         const int8_t *);

// Quantized element-wise and conversions.
// The int8 kernels' last parameter is the rule of their halves (HalfRule's
// values; 0 rounds them away from zero, then the offset).
int8_t libjit_element_add_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t rule = 0);
// The default for rule is filled in by the compiler at each call. A call through a function
// pointer has no defaults and must pass the rule explicitly.
int8_t libjit_element_sub_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t rule = 0);
int8_t libjit_element_mul_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, int32_t rule = 0);
// Comparisons of int8 operands: idx, LHS, RHS, lhsOffset, rhsOffset,
// lhsMul, rhsMul, shift.
int8_t libjit_element_cmp_eq_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                       int32_t, int32_t, int32_t, int32_t,
                                       int32_t);
int8_t libjit_element_cmp_neq_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                        int32_t, int32_t, int32_t, int32_t,
                                        int32_t);
int8_t libjit_element_cmp_lt_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                       int32_t, int32_t, int32_t, int32_t,
                                       int32_t);
int8_t libjit_element_cmp_lte_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                        int32_t, int32_t, int32_t, int32_t,
                                        int32_t);
int8_t libjit_element_relu_i8(dim_t, const int8_t *, float, int32_t, float,
                              int32_t, int32_t rule = 0);
int8_t libjit_element_leaky_relu_i8(dim_t, const int8_t *, int8_t, int8_t,
                                    int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, int32_t rule = 0);
int8_t libjit_intlookuptable_kernel_i8(dim_t, const int8_t *, const int8_t *);
int8_t libjit_elementselect_kernel_i8(dim_t, const int8_t *, const int8_t *,
                                      const int8_t *, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t,
                                      int32_t, int32_t, int32_t,
                                      int32_t rule = 0);
// The integers are the destination, batch and slice offsets, then the pre, post and scale of the
// batch, then those of the slice. They all share one type, so a swapped pair compiles and shows
// only as wrong values.
void libjit_batchedadd_i8(int8_t *, const int8_t *, const int8_t *, dim_t,
                          dim_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t,
                          int32_t rule = 0);
int8_t libjit_element_quantize_kernel_i8(dim_t, const float *, float, int32_t);
int16_t libjit_element_quantize_kernel_i16(dim_t, const float *, float,
                                           int32_t);
int32_t libjit_element_quantize_kernel_i32(dim_t, const float *, float,
                                           int32_t);
// Takes the float to convert by value, with no index or buffer.
int8_t libjit_requantize_i8(float, float, int32_t);
float libjit_element_dequantize_kernel_i8(dim_t, const int8_t *, float,
                                          int32_t);
// The factors are floats here, not the pre, post and scale integers that refScale and refScaleAway
// work with.
int8_t libjit_element_rescale_kernel_i8(dim_t, const int8_t *, int32_t,
                                        int32_t, float, float);
int16_t libjit_element_rescale_kernel_i16(dim_t, const int16_t *, int32_t,
                                          int32_t, float, float);
int32_t libjit_element_rescale_kernel_i32(dim_t, const int32_t *, int32_t,
                                          int32_t, float, float);
// From here on there are also kernels that process a whole tensor: they return void and write
// through a non-const pointer.
void libjit_convertTo_b_f(int8_t *, const float *, const dim_t *, dim_t);
void libjit_convertTo_i32_f(int32_t *, const float *, const dim_t *, dim_t);
void libjit_convertTo_f_b(float *, const int8_t *, const dim_t *, dim_t);
void libjit_convertTo_i32_u(int32_t *, const int64_t *, const dim_t *, dim_t);

// Data movement.
void libjit_transpose_f(const float *, float *, const dim_t *, const dim_t *,
                        const dim_t *, dim_t);
void libjit_transpose_b(const int8_t *, int8_t *, const dim_t *,
                        const dim_t *, const dim_t *, dim_t);
void libjit_transpose_i8(const int8_t *, int8_t *, const dim_t *,
                         const dim_t *, const dim_t *, dim_t);
void libjit_transpose_u(const int64_t *, int64_t *, const dim_t *,
                        const dim_t *, const dim_t *, dim_t);
void libjit_flip_f(const float *, float *, const dim_t *, dim_t, dim_t);
// The destination comes first here, whereas the transposes and libjit_extract_tensor_f take the
// source first. Two mutable buffers of the same type can be swapped without a compile error;
// passing the source as a pointer to const lets the compiler catch it.
void libjit_insert_tensor_f(float *, const float *, const dim_t *,
                            const dim_t *, const dim_t *, dim_t, dim_t, dim_t,
                            dim_t, dim_t);
void libjit_insert_tensor_i8(int8_t *, const int8_t *, const dim_t *,
                             const dim_t *, const dim_t *, dim_t, dim_t,
                             dim_t, dim_t, dim_t);
void libjit_extract_tensor_f(const float *, float *, const dim_t *,
                             const dim_t *, const dim_t *, dim_t, dim_t,
                             dim_t);
void libjit_space_to_depth_f(const float *, float *, dim_t, const dim_t *,
                             const dim_t *);

// Pooling.
void libjit_max_pool_f(const float *, float *, const dim_t *, const dim_t *,
                       const dim_t *, const dim_t *, const dim_t *);
void libjit_max_pool_i8(const int8_t *, int8_t *, const dim_t *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, int32_t);
// Has two outputs, the pooled values and an int64_t position for each, so both buffers must be
// supplied.
void libjit_max_pool_argmax_f_u(const float *, float *, int64_t *,
                                const dim_t *, const dim_t *, const dim_t *,
                                const dim_t *, const dim_t *);
void libjit_max_pool_argmax_i8_u(const int8_t *, int8_t *, int64_t *,
                                 const dim_t *, const dim_t *, const dim_t *,
                                 const dim_t *, const dim_t *, int32_t);
// The const int64_t pointer takes positions of the type libjit_max_pool_argmax_f_u writes; the
// next declaration takes int32_t ones.
int libjit_max_pool_argmax_grad_f_u(float *, const float *, const int64_t *,
                                    const dim_t *, const dim_t *);
int libjit_max_pool_argmax_grad_f_i32(float *, const float *, const int32_t *,
                                      const dim_t *, const dim_t *);
void libjit_avg_pool_f(const float *, float *, const dim_t *, const dim_t *,
                       const dim_t *, const dim_t *, const dim_t *, bool);
void libjit_avg_pool_i8(const int8_t *, int8_t *, const dim_t *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, bool, int32_t, int32_t, int32_t,
                        int32_t, int32_t, int32_t, int32_t, int32_t,
                        int32_t rule = 0);
void libjit_adaptive_avg_pool_f(const float *, float *, const dim_t *,
                                const dim_t *);
void libjit_avg_pool_grad_f(float *, const float *, const dim_t *,
                            const dim_t *, const dim_t *, const dim_t *,
                            const dim_t *, bool);

// Softmax, cross-entropy, top-k, arg-max.
void libjit_softmax_f(const float *, float *, const dim_t *, const dim_t *);
void libjit_softmax_i8(const int8_t *, int8_t *, const dim_t *,
                       const uint32_t *, int32_t, uint32_t, uint32_t,
                       uint32_t);
void libjit_softmax_grad_f_u(float *, float *, const int64_t *, const dim_t *,
                             const dim_t *);
// Every pointer is non-const, the dimensions included, so a test has to keep all of these
// arguments in mutable storage.
int libjit_cross_entropy_loss_f_u(float *, float *, int64_t *, dim_t *);
int libjit_cross_entropy_loss_f_i32(float *, float *, int32_t *, dim_t *);
// The void pointer says nothing about the size or alignment of the memory it needs; the caller has
// to know both.
void libjit_topk_f_u(float *, int64_t *, const float *, void *, dim_t, dim_t,
                     dim_t);
void libjit_topk_i8_i32(int8_t *, int32_t *, const int8_t *, void *, dim_t,
                        dim_t, dim_t);
// Arguments are the source, the output indices, the dimensions, their number and the axis. The
// output holds one index for each position outside the axis: dimensions {2, n, 3} with axis 1 need
// 6 entries. The arg_min forms and the other arg_max forms follow the same order.
void libjit_arg_max_f_u(const float *, int64_t *, const dim_t *, size_t,
                        size_t);
void libjit_arg_min_f_i32(const float *, int32_t *, const dim_t *, size_t,
                          size_t);
void libjit_arg_max_i8_u(const int8_t *, int64_t *, const dim_t *, size_t,
                         size_t);

// Convolutions.
void libjit_conv2d_f(float *, const float *, const float *, const float *,
                     const dim_t *, const dim_t *, const dim_t *,
                     const dim_t *, const dim_t *, const dim_t *,
                     const dim_t *, dim_t, unsigned, const dim_t *, int32_t,
                     const float *);
void libjit_convDKKC8_f(float *, const float *, const float *, const float *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, dim_t, unsigned, unsigned, unsigned,
                        unsigned, int32_t, const float *);
void libjit_conv2d_i8_i32(int8_t *, const int8_t *, const int8_t *,
                          const int32_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, dim_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, unsigned,
                          const dim_t *, int32_t, const int32_t *,
                          int32_t rule = 0);
// Differs from the _i8_i32 form below only in the fourth pointer, the bias, which is int8_t here.
// The second suffix names the bias type in the other quantized convolutions and fully connected
// kernels too.
void libjit_channelwise_quantized_conv2d_i8_i8(
    int8_t *, const int8_t *, const int8_t *, const int8_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t rule = 0);
// The multiply-add int8 convolutions, over a filter as it is and over one
// packed as libjit_conv_i8_pack.h lays it out.
#define LIBJIT_TEST_QCONV2D(name, BiasT)                                       \
  void name(int8_t *, const int8_t *, const int8_t *, const BiasT *,           \
            const dim_t *, const dim_t *, const dim_t *, const dim_t *,        \
            const dim_t *, const dim_t *, const dim_t *, dim_t, const dim_t *, \
            int32_t, int32_t, const int32_t *, const int32_t *,                \
            const int32_t *, const int32_t *, const int32_t *,                 \
            const int32_t *, const int32_t *, const int32_t *, int32_t,        \
            int32_t, const int32_t *, const int8_t *, int32_t rule = 0);
// The macro already ends in a semicolon, so its uses have none. The plain and packed kernels get
// identical signatures, which means that passing a filter in the wrong layout compiles without
// complaint.
LIBJIT_TEST_QCONV2D(libjit_qconv2d_i8_i32, int32_t)
LIBJIT_TEST_QCONV2D(libjit_qconv2d_i8_i8, int8_t)
LIBJIT_TEST_QCONV2D(libjit_qconv2d_packed_i8_i32, int32_t)
LIBJIT_TEST_QCONV2D(libjit_qconv2d_packed_i8_i8, int8_t)
#undef LIBJIT_TEST_QCONV2D
void libjit_channelwise_quantized_conv2d_i8_i32(
    int8_t *, const int8_t *, const int8_t *, const int32_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t rule = 0);
// Same parameters as libjit_qfc_i8_i8 except for the bias type.
void libjit_qfc_i8_i32(int8_t *, const int8_t *, const int8_t *,
                       const int32_t *, const dim_t *, const dim_t *,
                       const dim_t *, const dim_t *, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t rule = 0);
void libjit_lookup_i8(int8_t *, const int8_t *, const int8_t *, dim_t);
void libjit_qfc_i8_i8(int8_t *, const int8_t *, const int8_t *, const int8_t *,
                      const dim_t *, const dim_t *, const dim_t *,
                      const dim_t *, int32_t, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t rule = 0);
void libjit_conv_transpose_f(float *, const float *, const float *,
                             const float *, const dim_t *, const dim_t *,
                             const dim_t *, const dim_t *, const dim_t *,
                             const dim_t *, const dim_t *, dim_t,
                             const dim_t *);
// The non-const pointers, the first, fourth and fifth, are the ones the kernel can write through;
// the buffers between and after them are read-only.
void libjit_convolution_grad_f(float *, const float *, const float *, float *,
                               float *, const float *, const dim_t *,
                               const dim_t *, const dim_t *, const dim_t *,
                               const dim_t *, const dim_t *, dim_t,
                               const dim_t *);

// Matrices.
void libjit_matmul_f(float *, const float *, const float *, const dim_t *,
                     const dim_t *, const dim_t *);
void libjit_fc_f(float *, const float *, const float *, const float *,
                 const dim_t *, const dim_t *, const dim_t *, const dim_t *);
void libjit_matmul_i8(int8_t *, const int8_t *, const int8_t *, const dim_t *,
                      const dim_t *, const dim_t *, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t rule = 0);
void libjit_fc_i8_i32(int8_t *, const int8_t *, const int8_t *,
                      const int32_t *, const dim_t *, const dim_t *,
                      const dim_t *, const dim_t *, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t, int32_t rule = 0);
// Has no rule parameter, so unlike with the other int8 matrix kernels a caller cannot choose how
// halves are rounded. Several parameters are arrays here where libjit_fc_i8_i32 takes single
// integers.
void libjit_rowwise_quantized_fc_i8_i32(
    int8_t *, const int8_t *, const int8_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, dim_t, int32_t, int32_t,
    int32_t);
}

namespace tarq {
namespace libjit_test {

#ifndef LIBJIT_VECTOR_FLOATS
// 8 floats are 256 bits. The value has to agree with the library that is linked: it tells the
// tests the vector width and does not change how any kernel was built.
#define LIBJIT_VECTOR_FLOATS 8
#endif

/// Floats per vector of the library under test: a test source built with
/// LIBJIT_VECTOR_FLOATS=16 links the library built for 512-bit vectors.
constexpr dim_t kVL = LIBJIT_VECTOR_FLOATS;

/// Deterministic pseudo-random values in [lo, hi).
inline std::vector<float> randomFloats(size_t n, uint32_t seed,
                                       float lo = -1.0f, float hi = 1.0f) {
  // A request for 0 values returns an empty vector.
  std::vector<float> v(n);
  // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence on
  // every platform. The multiplication moves neighbouring seeds such as 1 and 2 far apart, and the
  // added 1 keeps seed 0 from starting at 0.
  uint32_t s = seed * 2654435761u + 1;
  for (auto &x : v) {
    s = s * 1664525u + 1013904223u;
    // Keeps the upper 24 bits, which a float holds exactly; the low bits of such a generator
    // repeat with short periods. Dividing by 2^24 gives a fraction below 1. With the default
    // range, s = 0x80000000 gives the fraction 0.5 and so x = 0.
    x = lo + (hi - lo) * float(s >> 8) / float(1u << 24);
  }
  return v;
}

inline std::vector<int8_t> randomInt8(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  // Starts from a different state than randomFloats does for the same seed.
  uint32_t s = seed * 2654435761u + 7;
  for (auto &x : v) {
    s = s * 1664525u + 1013904223u;
    // The top byte covers the whole int8 range, -128 included, so that the extremes and saturation
    // can occur: 0x80 becomes -128 and 0xFF becomes -1.
    x = int8_t(s >> 24);
  }
  return v;
}

/// Float kernels may reassociate and contract their sums (the library is
/// built with relaxed floating-point math), so a result is checked against a
/// double-precision reference with a bound proportional to the sum of the
/// absolute values of its terms: any summation order stays within
/// n * 2^-24 of that sum, and the rounding of random-sign data within a
/// small multiple of sqrt(n) * 2^-24 of it; 2e-5 leaves room for both.
struct RefSum {
  // The signed sum, which may cancel to nearly zero; magnitude cannot, and that is why the
  // tolerance is built on it.
  double value = 0;
  double magnitude = 0;
  // Call it once for every term the kernel sums. Adding a partial sum as a single term could hide
  // cancellation, shrink magnitude and make the bound too tight.
  void add(double term) {
    value += term;
    magnitude += std::fabs(term);
  }
};

inline void expectClose(float got, const RefSum &ref, const char *what,
                        size_t index) {
  // For terms 1000 and -1000 the value is 0 and the magnitude 2000, which allows an error of about
  // 0.04. The constant 1e-6 keeps the bound above zero when there are no terms or all of them are
  // 0.
  double tol = 2e-5 * ref.magnitude + 1e-6;
  EXPECT_NEAR(got, ref.value, tol) << what << " element " << index;
}

inline void expectAllClose(const std::vector<float> &got,
                           const std::vector<RefSum> &ref) {
  // A fatal assertion returns from this function only, before ref could be indexed past its end;
  // the calling test carries on.
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < got.size(); i++) {
    expectClose(got[i], ref[i], "result", i);
    // Stops after the first mismatch instead of reporting every element. HasFailure covers the
    // whole current test, so once anything earlier has failed, just the first element is compared
    // here.
    if (testing::Test::HasFailure())
      return;
  }
}

/// The rescale triple in 64-bit arithmetic (the kernels' 32-bit sums stay
/// in range in the tests): (v >> pre) * scale, rounded half up by post.
inline int32_t refScale(int32_t v, int32_t pre, int32_t post, int32_t scale,
                        int32_t offset) {
  // Half of the divisor 2^post, added so that the shift rounds instead of flooring. With post 0
  // nothing is dropped, and the guard avoids a shift by -1.
  int64_t r = post > 0 ? (int64_t(1) << (post - 1)) : 0;
  // The pre shift floors before the multiplication: -5 >> 1 is -3. With pre 0, post 1, scale 1 and
  // offset 0, 7 gives (7 + 1) >> 1 = 4, while -7 gives (-7 + 1) >> 1 = -3, so halves move towards
  // positive infinity.
  return int32_t((((int64_t(v) >> pre) * scale + r) >> post) + offset);
}

/// (v >> pre) * scale / 2^post rounded to nearest with halves away from
/// zero, then offset added: the interpreter's rounding of a rescaled sum.
inline int32_t refScaleAway(int32_t v, int32_t pre, int32_t post,
                            int32_t scale, int32_t offset) {
  // Dividing in floating point keeps the fraction, which a right shift would floor away before the
  // rounding. The pre shift still floors, as in refScale.
  const long double x = (long double)((int64_t(v) >> pre) * scale) /
                        (long double)(int64_t(1) << post);
  // The offset is added after rounding and so cannot affect how a half is resolved: -7 with post 1
  // and scale 1 is -3.5, rounds to -4, and with offset 5 gives 1.
  return int32_t(std::llround(x)) + offset;
}

/// (v >> pre) * scale / 2^post + offset rounded to nearest with halves
/// away from zero: the interpreter's rounding with the offset inside.
inline int32_t refScaleAwayOffsetInside(int32_t v, int32_t pre, int32_t post,
                                        int32_t scale, int32_t offset) {
  // Adding the offset before rounding can change the sign of the value and with it the direction
  // of a half: -7 with post 1, scale 1 and offset 5 is -3.5 + 5 = 1.5 and gives 2, where
  // refScaleAway gives 1.
  const long double x = (long double)((int64_t(v) >> pre) * scale) /
                            (long double)(int64_t(1) << post) +
                        offset;
  return int32_t(std::llround(x));
}

// The refScale functions return unclipped values, so this has to be applied before comparing with
// an int8 result. Clamping precedes the cast, which would otherwise wrap: 200 becomes 127 here,
// not -56.
inline int8_t refClip(int32_t v) {
  return int8_t(v < -128 ? -128 : (v > 127 ? 127 : v));
}

} // namespace libjit_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_LIBJITTESTUTILS_H
