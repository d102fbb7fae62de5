#ifndef TARQ_GRAPH_HIFIKERNELS_H
#define TARQ_GRAPH_HIFIKERNELS_H

#include "llvm/ADT/ArrayRef.h"

namespace tarq {
namespace hifi {

/// The kernels of the HiFi NN library that the HiFi node kinds select, in
/// value order. Each enumerator is spelled as the kernel's name; value 0
/// is no kernel. The last two are the resize names that the HiFi resize
/// rewrite tests; no node stores them.
#define TARQ_HIFI_KERNELS(X)                                                   \
  X(xa_nn_conv2d_std_8x8)                                                      \
  X(xa_nn_conv2d_std_8x16)                                                     \
  X(xa_nn_conv2d_std_16x16)                                                    \
  X(xa_nn_conv2d_std_f32)                                                      \
  X(xa_nn_conv2d_std_asym8uxasym8u)                                            \
  X(xa_nn_conv2d_std_per_chan_sym8sxasym8s)                                    \
  X(xa_nn_conv2d_depthwise_8x8)                                                \
  X(xa_nn_conv2d_depthwise_8x16)                                               \
  X(xa_nn_conv2d_depthwise_16x16)                                              \
  X(xa_nn_conv2d_depthwise_f32)                                                \
  X(xa_nn_conv2d_depthwise_asym8uxasym8u)                                      \
  X(xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s)                              \
  X(xa_nn_conv2d_pointwise_8x8)                                                \
  X(xa_nn_conv2d_pointwise_8x16)                                               \
  X(xa_nn_conv2d_pointwise_16x16)                                              \
  X(xa_nn_conv2d_pointwise_f32)                                                \
  X(xa_nn_conv2d_pointwise_asym8uxasym8u)                                      \
  X(xa_nn_conv2d_pointwise_per_chan_sym8sxasym8s)                              \
  X(xa_nn_fully_connected_8x8_8)                                               \
  X(xa_nn_fully_connected_8x16_16)                                             \
  X(xa_nn_fully_connected_16x16_16)                                            \
  X(xa_nn_fully_connected_f32)                                                 \
  X(xa_nn_fully_connected_asym8uxasym8u_asym8u)                                \
  X(xa_nn_fully_connected_sym8sxasym8s_asym8s)                                 \
  X(xa_nn_maxpool_8)                                                           \
  X(xa_nn_maxpool_16)                                                          \
  X(xa_nn_maxpool_f32)                                                         \
  X(xa_nn_maxpool_asym8u)                                                      \
  X(xa_nn_avgpool_8)                                                           \
  X(xa_nn_avgpool_16)                                                          \
  X(xa_nn_avgpool_f32)                                                         \
  X(xa_nn_avgpool_asym8u)                                                      \
  X(xa_nn_vec_softmax_32_32)                                                   \
  X(xa_nn_vec_softmax_f32_f32)                                                 \
  X(xa_nn_vec_sigmoid_32_32)                                                   \
  X(xa_nn_vec_sigmoid_f32_f32)                                                 \
  X(xa_nn_vec_tanh_32_32)                                                      \
  X(xa_nn_vec_tanh_f32_f32)                                                    \
  X(xa_nn_vec_relu_std_32_32)                                                  \
  X(xa_nn_vec_relu_std_f32_f32)                                                \
  X(xa_nn_vec_relu_std_16_16)                                                  \
  X(xa_nn_vec_relu_std_8_8)                                                    \
  X(xa_nn_vec_relu_8_8)                                                        \
  X(xa_nn_vec_relu_16_16)                                                      \
  X(xa_nn_vec_relu_32_32)                                                      \
  X(xa_nn_vec_relu_f32_f32)                                                    \
  X(xa_nn_vec_relu1_32_32)                                                     \
  X(xa_nn_vec_relu1_f32_f32)                                                   \
  X(xa_nn_vec_relu6_32_32)                                                     \
  X(xa_nn_vec_relu6_f32_f32)                                                   \
  X(xa_nn_vec_activation_min_max_8_8)                                          \
  X(xa_nn_vec_activation_min_max_16_16)                                        \
  X(xa_nn_vec_activation_min_max_f32_f32)                                      \
  X(xa_nn_elm_add_f32xf32_f32)                                                 \
  X(xa_nn_elm_mul_f32xf32_f32)                                                 \
  X(xa_nn_elm_sub_f32xf32_f32)                                                 \
  X(xa_nn_elm_div_f32xf32_f32)                                                 \
  X(resizenearest_f32)                                                         \
  X(resizenearest_8)

/// A HiFi kernel; the HiFi node kinds keep its value in their unsigned
/// member KernelKind.
enum class KernelKind : unsigned {
  None = 0,
#define TARQ_HIFI_KERNEL_ENUM(NAME) NAME,
  TARQ_HIFI_KERNELS(TARQ_HIFI_KERNEL_ENUM)
#undef TARQ_HIFI_KERNEL_ENUM
};

/// The number of values of KernelKind, None included.
constexpr unsigned numKernelKinds =
    1
#define TARQ_HIFI_KERNEL_COUNT(NAME) +1
    TARQ_HIFI_KERNELS(TARQ_HIFI_KERNEL_COUNT)
#undef TARQ_HIFI_KERNEL_COUNT
    ;

/// The name of \p kind's kernel: the empty name for None. The kernel
/// library wraps each kernel it uses as "libjit_" followed by the name.
/// \p kind must be one of the values above (fatal otherwise).
const char *getKernelName(KernelKind kind);

/// True when \p scale, one factor per NHWC dimension, is a resize that the
/// HiFi nearest-neighbour kernels perform: exactly four entries, batch and
/// channel factors exactly 1, height and width factors whole numbers of at
/// least 1.
bool isSupportedResizeScale(llvm::ArrayRef<float> scale);

} // namespace hifi
} // namespace tarq

#endif // TARQ_GRAPH_HIFIKERNELS_H
