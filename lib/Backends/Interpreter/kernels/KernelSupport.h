#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_KERNELSUPPORT_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_KERNELSUPPORT_H

// What the interpreter's heavy kernels share: element arithmetic of the
// float kinds, the integer arithmetic and rounding of the quantized kernels,
// and the geometry of a convolution read from its tensors and members.

#include "KindDispatch.h"
#include "VectorKernels.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace tarq {
namespace interpreter {
namespace detail {

//===----------------------------------------------------------------------===//
// Float kinds
//===----------------------------------------------------------------------===//

/// A float, float16 or bfloat16 element widened to float (exact).
template <class T> inline float widen(T v) { return float(v); }

/// The element at \p slot of a tensor's storage.
template <class T> inline T *elements(Tensor *t) {
  return reinterpret_cast<T *>(t->getUnsafePtr());
}
template <class T> inline const T *elements(const Tensor *t) {
  return reinterpret_cast<const T *>(t->getUnsafePtr());
}

/// The element stride of dimension \p dim of \p t.
inline int64_t strideOf(const Tensor *t, unsigned dim) {
  return int64_t(t->getType().strides()[dim]);
}

//===----------------------------------------------------------------------===//
// Quantized arithmetic
//===----------------------------------------------------------------------===//

// Sums of products are taken modulo 2^bits of the accumulator (unsigned
// arithmetic, which has no overflow), exact in any order where the
// kernel's bound (sumsFitInt32) says the sum fits the accumulator; the
// 32-bit kernels sum in 64 bits where it might not.

template <class A> inline A wrapAdd(A a, A b) {
  using U = std::make_unsigned_t<A>;
  return A(U(a) + U(b));
}
template <class A> inline A wrapSub(A a, A b) {
  using U = std::make_unsigned_t<A>;
  return A(U(a) - U(b));
}
/// a + b limited to A's range: a bias term that saturated the accumulator
/// stays at its end instead of wrapping to the other.
template <class A> inline A saturatingAdd(A a, A b) {
  A r;
  if (!__builtin_add_overflow(a, b, &r)) {
    return r;
  }
  return b < 0 ? std::numeric_limits<A>::min() : std::numeric_limits<A>::max();
}
template <class A> inline A wrapMul(A a, A b) {
  using U = std::make_unsigned_t<A>;
  return A(U(a) * U(b));
}

/// The largest |q - offset| of a code q of D.
template <class D> inline int64_t codeDistance(int32_t offset) {
  const int64_t lo = int64_t(offset) - int64_t(std::numeric_limits<D>::min());
  const int64_t hi = int64_t(std::numeric_limits<D>::max()) - int64_t(offset);
  return lo > hi ? lo : hi;
}

/// Whether every sum of \p terms products of two codes less their offsets,
/// at most \p maxA and \p maxB from them (codeDistance), fits int32. Where
/// one might not, an int32 accumulator gives way to an int64 one whose
/// exact sum saturates to int32: a wrapped sum is no result.
inline bool sumsFitInt32(uint64_t terms, int64_t maxA, int64_t maxB) {
  const uint64_t product = uint64_t(maxA) * uint64_t(maxB);
  return product == 0 || terms <= uint64_t(INT32_MAX) / product;
}

/// \p v limited to int32's range.
inline int32_t saturateInt32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
}

/// \p v (integral, from roundf) converted to A by truncation; values beyond
/// A's range saturate and a NaN becomes 0, where a plain conversion would be
/// undefined.
template <class A> inline A toAccumulator(float v) {
  constexpr float lo = float(std::numeric_limits<A>::min());
  // 2^31 or 2^63: the first float above A's range.
  constexpr float hi = -lo;
  if (v >= lo && v < hi) {
    return A(v);
  }
  if (v >= hi) {
    return std::numeric_limits<A>::max();
  }
  if (v < lo) {
    return std::numeric_limits<A>::min();
  }
  return 0;
}

/// \p v clipped to the range of the data type D, however far outside it
/// lies; a NaN stores 0.
template <class D> inline D clipTo(float v) {
  constexpr float lo = float(std::numeric_limits<D>::min());
  constexpr float hi = float(std::numeric_limits<D>::max());
  if (v >= hi) {
    return std::numeric_limits<D>::max();
  }
  if (v <= lo) {
    return std::numeric_limits<D>::min();
  }
  if (v == v) {
    return D(v);
  }
  return 0;
}

/// An integer value of the accumulator clipped to D's range.
template <class D, class A> inline D clipInt(A v) {
  if (v >= A(std::numeric_limits<D>::max())) {
    return std::numeric_limits<D>::max();
  }
  if (v <= A(std::numeric_limits<D>::min())) {
    return std::numeric_limits<D>::min();
  }
  return D(v);
}

//===----------------------------------------------------------------------===//
// Float matrix products
//===----------------------------------------------------------------------===//

/// A matrix view: element (i, j) at data[i * rowStride + j].
template <class T> struct MatrixRef {
  T *data;
  int64_t rowStride;
};

/// The 2-D view of \p t, or of matrix \p batch of a 3-D \p t.
template <class T> MatrixRef<T> matrixOf(Tensor *t, int64_t batch = -1) {
  const unsigned inner = t->getType().getNumDims() - 1;
  T *base = elements<T>(t);
  if (batch >= 0) {
    base += batch * strideOf(t, 0);
  }
  return {base, strideOf(t, inner - 1)};
}
template <class T>
MatrixRef<const T> matrixOf(const Tensor *t, int64_t batch = -1) {
  const unsigned inner = t->getType().getNumDims() - 1;
  const T *base = elements<T>(t);
  if (batch >= 0) {
    base += batch * strideOf(t, 0);
  }
  return {base, strideOf(t, inner - 1)};
}

/// The integer product of \p a [n, k] and \p b [k, m], quantized D
/// elements with their offsets taken off, summed in the unsigned form of
/// the accumulator A (wrapping modulo 2^bits): calls \p row(i, sums) with
/// the m sums of row i. The sums are exact in any order, so a row
/// accumulates all its columns together over \p b, whose offset is taken
/// off once.
template <class D, class A, class RowFn>
void offsetProductRows(MatrixRef<const D> a, int32_t aOffset,
                       MatrixRef<const D> b, int32_t bOffset, int64_t n,
                       int64_t k, int64_t m, RowFn row) {
  using U = std::make_unsigned_t<A>;
  std::vector<U> bMinusOffset(static_cast<size_t>(k * m)),
      acc(static_cast<size_t>(m));
  const U bOff = U(A(bOffset));
  const U aOff = U(A(aOffset));
  for (int64_t x = 0; x < k; ++x) {
    for (int64_t j = 0; j < m; ++j) {
      bMinusOffset[size_t(x * m + j)] =
          U(A(b.data[x * b.rowStride + j])) - bOff;
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    std::fill(acc.begin(), acc.end(), U(0));
    for (int64_t x = 0; x < k; ++x) {
      const U l = U(A(a.data[i * a.rowStride + x])) - aOff;
      const U *r = bMinusOffset.data() + (x * m);
      for (int64_t j = 0; j < m; ++j) {
        acc[size_t(j)] += l * r[j];
      }
    }
    row(i, static_cast<const U *>(acc.data()));
  }
}

/// C [n, m] = A [n, k] x B [k, m], plus bias[j * biasStride] when \p bias
/// is not null, with the float kernels of \p target: for each element a
/// float sum of the products (each rounded as \p rounding says) in
/// ascending k from +0.0, the bias last.
Error gemmFloat(VectorTarget target, MatrixRef<const float> a,
                MatrixRef<const float> b, MatrixRef<float> c,
                const float *bias, int64_t biasStride, int64_t n, int64_t k,
                int64_t m,
                ProductRounding rounding = ProductRounding::None);

/// gemmFloat for float16 and bfloat16 elements: the operands widened to
/// float (exactly) first, the float sums converted to T once.
template <class T>
Error gemmWidened(VectorTarget target, MatrixRef<const T> a,
                  MatrixRef<const T> b, MatrixRef<T> c, const T *bias,
                  int64_t biasStride, int64_t n, int64_t k, int64_t m);

//===----------------------------------------------------------------------===//
// Convolution geometry
//===----------------------------------------------------------------------===//

/// The geometry of a 2-D convolution (4-D Src, Dest and Filter, pads {top,
/// left, bottom, right}) or, with \p is3D, of a 3-D one (5-D tensors, pads
/// {front, back, top, bottom, left, right}, no dilation). An Error for a
/// group of 0 or a member list shorter than the kernel reads. \p filter
/// and \p bias may be null (their strides are then 0).
Expected<ConvGeometry> getConvGeometry(const Tensor *src, const Tensor *dest,
                                       const Tensor *filter,
                                       const Tensor *bias,
                                       llvm::ArrayRef<unsigned> kernels,
                                       llvm::ArrayRef<unsigned> strides,
                                       llvm::ArrayRef<unsigned> pads,
                                       uint64_t group,
                                       llvm::ArrayRef<unsigned> dilation,
                                       bool is3D);

} // namespace detail
} // namespace interpreter
} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_KERNELSUPPORT_H
