// Matrix and batched matrix products.

#include "KernelSupport.h"
#include "MatrixKernels.h"

#include "tarq/Quantization/Base/Base.h"

#include <cmath>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::elements;
using detail::matrixOf;
using detail::MatrixRef;
using detail::widen;

// The sizes come from dest and the columns of lhs; rhs is taken to be [k, m] without a check. The
// null bias with stride 0 tells the gemm functions to add none.
template <class ElemTy>
Error matMulFloat(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                  VectorTarget target) {
  const int64_t n = dest->dims()[0];
  const int64_t m = dest->dims()[1];
  const int64_t k = lhs->dims()[1];
  if constexpr (std::is_same<ElemTy, float>::value) {
    return detail::gemmFloat(target, matrixOf<float>(lhs),
                             matrixOf<float>(rhs), matrixOf<float>(dest),
                             nullptr, 0, n, k, m);
  } else {
    // Float products summed in float, each result rounded to ElemTy once.
    return detail::gemmWidened<ElemTy>(
        target, matrixOf<ElemTy>(lhs), matrixOf<ElemTy>(rhs),
        matrixOf<ElemTy>(dest), nullptr, 0, n, k, m);
  }
}

// Forms integer sums of offset-free codes, then rescales each sum to a code of dest. A is the
// accumulator type; for int32_t the sums move to 64 bits when k and the offsets could make them
// overflow.
template <class D, class A>
Error matMulQuantized(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                      HalfRule rule) {
  using U = std::make_unsigned_t<A>;
  const int64_t n = dest->dims()[0];
  const int64_t m = dest->dims()[1];
  const int64_t k = lhs->dims()[1];
  // k == 0 is not caught here: every sum is then 0, and each element gets the code that stands for
  // zero.
  if (n == 0 || m == 0) {
    return Error::success();
  }
  const Type &lTy = lhs->getType();
  const Type &rTy = rhs->getType();
  const Type &dTy = dest->getType();
  // A sum counts in units of the product of both input scales, so dividing by the dest scale
  // converts it to dest codes. Scales 0.5 and 0.25 with a dest scale of 0.0625 give a ratio of 2:
  // a sum of 20 becomes 40 before outOffset is applied.
  const float productScale = lTy.getScale() * rTy.getScale();
  const float outRatio = productScale / dTy.getScale();
  const int32_t outOffset = dTy.getOffset();
  // Captured by value: the stores of D elements could alias anything the
  // row reads through a reference. Rounded by the rule.
  const MatrixRef<D> c = matrixOf<D>(dest);
  auto store = [=](int64_t i, int64_t j, auto sum) {
    c.data[i * c.rowStride + j] = detail::clipTo<D>(float(
        quantization::roundedCode(float(sum) * outRatio, outOffset, rule)));
  };
  // The bound depends on k and both offsets. For int8_t with offsets 0, a code lies at most 128
  // from its offset, a product reaches 16384, and up to 131071 terms fit int32.
  if constexpr (std::is_same<A, int32_t>::value) {
    if (!detail::sumsFitInt32(uint64_t(k),
                              detail::codeDistance<D>(lTy.getOffset()),
                              detail::codeDistance<D>(rTy.getOffset()))) {
      // Exact in 64 bits, and requantized so: only the code saturates.
      detail::offsetProductRows<D, int64_t>(
          matrixOf<D>(lhs), lTy.getOffset(), matrixOf<D>(rhs), rTy.getOffset(),
          n, k, m, [=](int64_t i, const uint64_t *acc) {
            // The sums arrive unsigned; the cast to the signed type of equal width brings negative
            // ones back before they are scaled.
            for (int64_t j = 0; j < m; ++j) {
              store(i, j, int64_t(acc[j]));
            }
          });
      return Error::success();
    }
  }
  // Reached when the sums fit A, or when A is not int32_t, in which case no bound is tested.
  detail::offsetProductRows<D, A>(
      matrixOf<D>(lhs), lTy.getOffset(), matrixOf<D>(rhs), rTy.getOffset(), n,
      k, m, [=](int64_t i, const U *acc) {
        for (int64_t j = 0; j < m; ++j) {
          store(i, j, A(acc[j]));
        }
      });
  return Error::success();
}

// Each batch is an independent product on views moved along dimension 0. The first error stops the
// loop, and batches already computed stay written. With zero batches the target is never looked
// up.
template <class ElemTy>
Error batchMatMulFloat(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                       VectorTarget target) {
  const int64_t batches = dest->dims()[0];
  const int64_t n = dest->dims()[1];
  const int64_t m = dest->dims()[2];
  const int64_t k = lhs->dims()[2];
  for (int64_t batch = 0; batch < batches; ++batch) {
    if constexpr (std::is_same<ElemTy, float>::value) {
      RETURN_IF_ERR(detail::gemmFloat(
          target, matrixOf<float>(lhs, batch), matrixOf<float>(rhs, batch),
          matrixOf<float>(dest, batch), nullptr, 0, n, k, m));
    } else {
      RETURN_IF_ERR(detail::gemmWidened<ElemTy>(
          target, matrixOf<ElemTy>(lhs, batch), matrixOf<ElemTy>(rhs, batch),
          matrixOf<ElemTy>(dest, batch), nullptr, 0, n, k, m));
    }
  }
  return Error::success();
}

// KernelInstances.def expands these two macros to create the instances other files link against.
// The templates are defined only here, so a type absent from its lists has no instance. Kind is
// unused in both expansions.
#define TARQ_FLOAT_INSTANCE(Kind, ElemTy)                                      \
  template Error matMulFloat<ElemTy>(Tensor *, const Tensor *, const Tensor *, \
                                     VectorTarget);                            \
  template Error batchMatMulFloat<ElemTy>(Tensor *, const Tensor *,            \
                                          const Tensor *, VectorTarget);
#define TARQ_MATMUL_QUANTIZED_INSTANCE(Kind, D, A)                             \
  template Error matMulQuantized<D, A>(Tensor *, const Tensor *,               \
                                       const Tensor *, HalfRule);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
