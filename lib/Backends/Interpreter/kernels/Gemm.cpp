/*
 * Computes float matrix products through a table of vector kernels chosen by instruction set, and
 * brings half-precision types onto the same path. gemmFloat packs views, sizes and scratch memory
 * into one argument block and calls the table. gemmWidened copies its operands into dense float
 * buffers, runs gemmFloat on them and narrows the finished sums into the caller's matrix.
 */
#include "KernelSupport.h"

#include <vector>

namespace tarq {
namespace interpreter {
namespace detail {

Error gemmFloat(VectorTarget target, MatrixRef<const float> a,
                MatrixRef<const float> b, MatrixRef<float> c,
                const float *bias, int64_t biasStride, int64_t n, int64_t k,
                int64_t m, ProductRounding rounding) {
  const VectorKernels *kernels = getVectorKernels(target);
  RETURN_ERR_IF_NOT(kernels,
                    "The processor lacks the instruction set asked for");
  // Only an empty result ends early. With k == 0 the kernel still runs, because C must then
  // receive the empty sum plus any bias.
  if (n == 0 || m == 0) {
    return Error::success();
  }
  // Scratch space for the kernel, sized by the chosen table and k; it has to stay alive until the
  // call below returns.
  std::vector<float> pack(static_cast<size_t>(gemmPackFloats(*kernels, k)));
  GemmFloatArgs args;
  args.a = a.data;
  args.lda = a.rowStride;
  args.b = b.data;
  args.ldb = b.rowStride;
  args.c = c.data;
  args.ldc = c.rowStride;
  args.bias = bias;
  args.biasStride = biasStride;
  args.n = n;
  args.k = k;
  args.m = m;
  args.pack = pack.data();
  // The enumerator's value is the table index, so ProductRounding and the order of the gemm
  // entries must agree.
  kernels->gemm[int(rounding)](args);
  return Error::success();
}

template <class T>
Error gemmWidened(VectorTarget target, MatrixRef<const T> a,
                  MatrixRef<const T> b, MatrixRef<T> c, const T *bias,
                  int64_t biasStride, int64_t n, int64_t k, int64_t m) {
  // Returns before any target lookup, so an empty result succeeds here even when gemmFloat would
  // refuse the target.
  if (n == 0 || m == 0) {
    return Error::success();
  }
  // The copies are dense, so their row strides are simply k, m and m: n = 2, k = 3, m = 4 takes 6,
  // 12 and 8 floats.
  std::vector<float> wa(static_cast<size_t>(n * k)), wb(static_cast<size_t>(k * m)), wc(static_cast<size_t>(n * m));
  std::vector<float> wbias(bias ? size_t(m) : 0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t x = 0; x < k; ++x) {
      wa[size_t(i * k + x)] = widen(a.data[i * a.rowStride + x]);
    }
  }
  for (int64_t x = 0; x < k; ++x) {
    for (int64_t j = 0; j < m; ++j) {
      wb[size_t(x * m + j)] = widen(b.data[x * b.rowStride + j]);
    }
  }
  // Gathers a strided bias into stride 1. Without a bias the vector is empty and the loop does
  // nothing.
  for (size_t j = 0; j < wbias.size(); ++j) {
    wbias[j] = widen(bias[int64_t(j) * biasStride]);
  }
  // An error leaves here before c is written, so the caller's result keeps its old contents.
  RETURN_IF_ERR(gemmFloat(target, {wa.data(), k}, {wb.data(), m},
                          {wc.data(), m}, bias ? wbias.data() : nullptr, 1, n,
                          k, m));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      c.data[i * c.rowStride + j] = T(wc[size_t(i * m + j)]);
    }
  }
  return Error::success();
}

template Error gemmWidened<float16>(VectorTarget, MatrixRef<const float16>,
                                    MatrixRef<const float16>,
                                    MatrixRef<float16>, const float16 *,
                                    int64_t, int64_t, int64_t, int64_t);
template Error gemmWidened<bfloat16>(VectorTarget, MatrixRef<const bfloat16>,
                                     MatrixRef<const bfloat16>,
                                     MatrixRef<bfloat16>, const bfloat16 *,
                                     int64_t, int64_t, int64_t, int64_t);

} // namespace detail
} // namespace interpreter
} // namespace tarq
