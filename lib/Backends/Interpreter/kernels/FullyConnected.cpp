// Fully-connected layers: float, quantized, row-wise quantized and
// dynamically quantized.

#include "KernelSupport.h"
#include "MatrixKernels.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::elements;
using detail::matrixOf;
using detail::MatrixRef;
using detail::widen;

// Computes fully-connected layers, a matrix product plus a bias for each output column, in four
// forms. The float form hands the work to the gemm helpers. The two statically quantized forms
// subtract the offsets from the codes, sum products in integers, add a bias rescaled to the same
// units, then scale, round and clip to the output code. The dynamic form quantizes each float row
// as it comes and returns floats. The three integer forms check whether a sum could leave int32
// and, if so, add up in 64 bits. The explicit instances at the end follow the table in
// KernelInstances.def.
template <class ElemTy>
Error fwdFullyConnectedInstFloatImpl(Tensor *dest, const Tensor *src,
                                     const Tensor *weights, const Tensor *bias,
                                     VectorTarget target) {
  const int64_t n = src->dims()[0];
  const int64_t k = src->dims()[1];
  const int64_t m = dest->dims()[1];
  // Bias elements need not lie next to each other, so the bias is passed with the step between
  // them.
  const int64_t biasStride = detail::strideOf(bias, 0);
  // Only float has a kernel that works on the stored elements directly; the other element types go
  // through gemmWidened. With n = 2, k = 3 and m = 4, src is 2 by 3, the weights 3 by 4 and dest 2
  // by 4.
  if constexpr (std::is_same<ElemTy, float>::value) {
    return detail::gemmFloat(target, matrixOf<float>(src),
                             matrixOf<float>(weights), matrixOf<float>(dest),
                             elements<float>(bias), biasStride, n, k, m);
  } else {
    return detail::gemmWidened<ElemTy>(
        target, matrixOf<ElemTy>(src), matrixOf<ElemTy>(weights),
        matrixOf<ElemTy>(dest), elements<ElemTy>(bias), biasStride, n, k, m);
  }
}

// D is the type of the codes, A the accumulator and B the stored bias. A code stands for scale *
// (code - offset), so all sums are taken over codes less their offsets, in units of the product
// scale. The scales of the source, weights and output must be nonzero, as they end up in divisors.
template <class D, class A, class B>
Error fwdFullyConnectedInstQuantizedImpl(Tensor *dest, const Tensor *src,
                                         const Tensor *weights,
                                         const Tensor *bias, HalfRule rule) {
  using U = std::make_unsigned_t<A>;
  const int64_t n = src->dims()[0];
  const int64_t k = src->dims()[1];
  const int64_t m = dest->dims()[1];
  if (n == 0 || m == 0) {
    return Error::success();
  }
  const Type &inTy = src->getType();
  const Type &wTy = weights->getType();
  const Type &outTy = dest->getType();
  // The real value of one unit in the integer sums: with an input scale of 0.5 and a weight scale
  // of 0.25, a sum of 8 stands for 8 * 0.125 = 1.
  const float productScale = inTy.getScale() * wTy.getScale();
  // A float bias is quantized as the backend quantizes a constant one: to
  // int32 with the product scale and offset 0.
  float biasScale = productScale;
  int32_t biasOffset = 0;
  if constexpr (!std::is_same<B, float>::value) {
    biasScale = bias->getType().getScale();
    biasOffset = bias->getType().getOffset();
  }
  // Converts bias units to product units. With a bias scale of 0.25 and a product scale of 0.125
  // the ratio is 2, so bias code 10 with offset 2 becomes (10 - 2) * 2 = 16. For a float bias both
  // scales are equal and the ratio is 1.
  const float biasRatio = biasScale / productScale;
  const float outRatio = productScale / outTy.getScale();
  const int32_t outOffset = outTy.getOffset();

  // biasQ depends on the column only.
  const B *b = elements<B>(bias);
  const int64_t biasStride = detail::strideOf(bias, 0);
  std::vector<A> biasQ(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) {
    int32_t q;
    if constexpr (std::is_same<B, float>::value) {
      q = quantization::quantizeValue<int32_t>(b[j * biasStride],
                                               {productScale, 0});
    } else {
      q = int32_t(b[j * biasStride]);
    }
    // Both operands can be any int32, so a plain signed subtraction could overflow, which is
    // undefined; the helper avoids that.
    const int32_t diff = detail::wrapSub(q, biasOffset);
    // This rounding takes halves away from zero whatever rule was passed; the rule applies to the
    // output codes only.
    biasQ[size_t(j)] =
        detail::toAccumulator<A>(std::roundf(float(diff) * biasRatio));
  }

  // Captured by value: the stores of D elements could alias anything the
  // row reads through a reference.
  const MatrixRef<D> c = matrixOf<D>(dest);
  // The lambdas below copy this pointer instead of the vector. It stays valid because biasQ is not
  // resized again and outlives the calls that use it.
  const A *bq = biasQ.data();
  // The total rounded by the rule, as every quantized result is (the CPU
  // backend computes a product of matrices as a fully-connected layer, and
  // rounds both so).
  auto store = [=](int64_t i, int64_t j, auto total) {
    // With outRatio 0.25 and outOffset 3, a total of 100 gives 25 + 3 = 28. A total of 1000 gives
    // 253, which an int8 code cannot hold and which is therefore clipped to 127.
    c.data[i * c.rowStride + j] = detail::clipTo<D>(float(
        quantization::roundedCode(float(total) * outRatio, outOffset, rule)));
  };
  // Only an int32 accumulator needs the check. With int8 codes and zero offsets a product can
  // reach 128 * 128 = 16384, so 131072 of them can reach 2^31, one more than int32 holds. The test
  // goes by k and the offsets, not by the data, so it is made once for the whole product.
  if constexpr (std::is_same<A, int32_t>::value) {
    if (!detail::sumsFitInt32(uint64_t(k),
                              detail::codeDistance<D>(inTy.getOffset()),
                              detail::codeDistance<D>(wTy.getOffset()))) {
      // Exact in 64 bits with the bias, and requantized so: only the code
      // saturates.
      detail::offsetProductRows<D, int64_t>(
          matrixOf<D>(src), inTy.getOffset(), matrixOf<D>(weights),
          wTy.getOffset(), n, k, m, [=](int64_t i, const uint64_t *acc) {
            for (int64_t j = 0; j < m; ++j) {
              // The sums arrive as unsigned words; the cast to int64_t gives back their sign
              // before the bias is added.
              store(i, j, int64_t(acc[j]) + int64_t(bq[j]));
            }
          });
      return Error::success();
    }
  }
  // Reached by accumulators other than int32 and by int32 sums that were shown to fit.
  detail::offsetProductRows<D, A>(
      matrixOf<D>(src), inTy.getOffset(), matrixOf<D>(weights), wTy.getOffset(),
      n, k, m, [=](int64_t i, const U *acc) {
        for (int64_t j = 0; j < m; ++j) {
          // The sum itself fits, but adding the bias may still pass the end of A, so this addition
          // saturates where a plain one would overflow. The cast to A comes first to recover
          // negative sums.
          store(i, j, detail::saturatingAdd(A(acc[j]), bq[j]));
        }
      });
  return Error::success();
}

// Each output column has its own weight scale and offset, so the scale and offset in the type of
// the weights are not used. The weights are stored transposed compared with the other forms: one
// row of k codes for each output column.
template <class D, class A, class B>
Error rowwiseQuantizedFullyConnected(const Tensor *src, Tensor *dest,
                                     const Tensor *weights, const Tensor *bias,
                                     const Tensor *scales,
                                     const Tensor *offsets) {
  using U = std::make_unsigned_t<A>;
  const int64_t n = src->dims()[0];
  const int64_t k = src->dims()[1];
  const int64_t m = dest->dims()[1];
  // Nothing to write. An empty k is not caught here: the sums are then 0 and each output is just
  // its requantized bias.
  if (n == 0 || m == 0) {
    return Error::success();
  }
  const float inScale = src->getType().getScale();
  const int32_t inOffset = src->getType().getOffset();
  const float biasScale = bias->getType().getScale();
  const int32_t biasOffset = bias->getType().getOffset();
  const float outScale = dest->getType().getScale();
  const int32_t outOffset = dest->getType().getOffset();
  const float *rowScale = elements<float>(scales);
  const int32_t *rowOffset = elements<int32_t>(offsets);
  const B *b = elements<B>(bias);
  const int64_t biasStride = detail::strideOf(bias, 0);

  // The factors of a column are the same for every row: computed once.
  std::vector<A> biasQ(static_cast<size_t>(m));
  std::vector<float> outRatio(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) {
    // With an input scale of 0.5 and row scales of 0.5 and 0.25, the product scales are 0.25 and
    // 0.125. A bias scale of 0.25 then gives ratios 1 and 2, so the same bias code has a different
    // value in each column.
    const float productScale = rowScale[j] * inScale;
    const float biasRatio = biasScale / productScale;
    const int32_t diff =
        detail::wrapSub(int32_t(b[j * biasStride]), biasOffset);
    biasQ[size_t(j)] =
        detail::toAccumulator<A>(std::roundf(float(diff) * biasRatio));
    outRatio[size_t(j)] = productScale / outScale;
  }
  MatrixRef<const D> s = matrixOf<D>(src);
  MatrixRef<const D> w = matrixOf<D>(weights);
  MatrixRef<D> c = matrixOf<D>(dest);
  // An int32 sum that might not fit is taken exact in 64 bits and, with the
  // bias, requantized so: only the code saturates.
  bool wide = false;
  if constexpr (std::is_same<A, int32_t>::value) {
    // One column whose sum might not fit switches all columns to 64 bits; the flag is not kept per
    // column.
    for (int64_t j = 0; j < m; ++j) {
      wide = wide || !detail::sumsFitInt32(
                         uint64_t(k), detail::codeDistance<D>(inOffset),
                         detail::codeDistance<D>(rowOffset[j]));
    }
  }
  // The source codes less their offset, worked out once per row and reused for each of the m
  // columns. The 64-bit path does not read them.
  std::vector<U> row(static_cast<size_t>(k));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t x = 0; x < k; ++x) {
      // Unsigned arithmetic wraps where signed overflow would be undefined. With a 32-bit A, code
      // -5 less offset 3 is held as 2^32 - 8, and products and sums formed from it stay correct
      // modulo 2^32.
      row[size_t(x)] = U(A(s.data[i * s.rowStride + x])) - U(A(inOffset));
    }
    for (int64_t j = 0; j < m; ++j) {
      const D *wr = w.data + j * w.rowStride;
      float total;
      if (wide) {
        int64_t acc = 0;
        for (int64_t x = 0; x < k; ++x) {
          // Goes back to the stored codes and widens before subtracting, so neither the
          // differences nor the products are limited to 32 bits.
          acc += (int64_t(s.data[i * s.rowStride + x]) - inOffset) *
                 (int64_t(wr[x]) - rowOffset[j]);
        }
        total = float(acc + int64_t(biasQ[size_t(j)]));
      } else {
        const U wo = U(A(rowOffset[j]));
        U acc = 0;
        for (int64_t x = 0; x < k; ++x) {
          acc += row[size_t(x)] * (U(A(wr[x])) - wo);
        }
        // The cast to A turns the wrapped sum back into a signed one: 2^32 - 8 times 2^32 - 2
        // leaves 16, the product of -8 and -2. The bias may then push it past the range, hence the
        // saturating addition.
        total = float(detail::saturatingAdd(A(acc), biasQ[size_t(j)]));
      }
      // Halves away from zero, then the offset.
      c.data[i * c.rowStride + j] = detail::clipTo<D>(float(
          quantization::roundedCode(outRatio[size_t(j)] * total, outOffset)));
    }
  }
  return Error::success();
}

// Source, bias and output are real numbers; only the product is computed in integers. Each row is
// quantized with parameters from its own range, multiplied by int8 weights of k rows and m
// columns, and scaled back, so the output needs no scale or offset.
template <class ElemTy>
Error fwdDynRowwiseQuantizedFullyConnectedInstPreimpl(
    const Tensor *src, const Tensor *weights, const Tensor *bias, Tensor *dest,
    const Tensor *scales, const Tensor *offsets, bool isSymmetric,
    bool isPerBatchElement) {
  if (!isSymmetric || !isPerBatchElement) {
    return Error::success();
  }
  const int64_t n = src->dims()[0];
  const int64_t k = src->dims()[1];
  const int64_t m = dest->dims()[1];
  if (n == 0) {
    return Error::success();
  }
  MatrixRef<const ElemTy> s = matrixOf<ElemTy>(src);
  MatrixRef<const int8_t> w = matrixOf<int8_t>(weights);
  MatrixRef<ElemTy> c = matrixOf<ElemTy>(dest);
  const float *b = elements<float>(bias);
  const int64_t biasStride = detail::strideOf(bias, 0);
  const float *colScale = elements<float>(scales);
  const int32_t *colOffset = elements<int32_t>(offsets);

  // One quantized row and one row of sums, reused for every row. A row
  // whose sums might leave int32 is summed exactly in 64 bits, and each
  // exact sum is taken as it is.
  std::vector<int8_t> quantized(static_cast<size_t>(k));
  std::vector<uint32_t> acc(static_cast<size_t>(m));
  std::vector<int64_t> wideAcc;
  std::vector<int64_t> sums(static_cast<size_t>(m));
  // The widest distance over all columns, so that a single check per row covers every column's
  // sum.
  int64_t maxW = 0;
  for (int64_t j = 0; j < m; ++j) {
    maxW = std::max(maxW, detail::codeDistance<int8_t>(colOffset[j]));
  }
  for (int64_t i = 0; i < n; ++i) {
    const ElemTy *row = s.data + i * s.rowStride;
    // The range as a search over the row: the first element starts both
    // ends, a later one replaces the largest when greater, otherwise the
    // smallest when smaller. An empty row has the range [0, 0].
    float rowMin = 0.0f, rowMax = 0.0f;
    if (k > 0) {
      rowMin = rowMax = widen(row[0]);
      for (int64_t x = 1; x < k; ++x) {
        const float v = widen(row[x]);
        if (v > rowMax) {
          rowMax = v;
        } else if (v < rowMin) {
          rowMin = v;
        }
      }
    }
    // Chosen anew for each row, so a row of small values keeps its resolution whatever the other
    // rows hold. The offset is still subtracted below and not assumed to be zero.
    const TensorQuantizationParams params =
        quantization::chooseQuantizationParams(
            {rowMin, rowMax}, quantization::Symmetric, ElemKind::Int8QTy,
            quantization::Calibration::None);
    for (int64_t x = 0; x < k; ++x) {
      quantized[size_t(x)] =
          quantization::quantizeValue<int8_t>(widen(row[x]), params);
    }
    // Decided row by row because params.offset belongs to the row; one row may take the 32-bit
    // path and the next the 64-bit one.
    if (detail::sumsFitInt32(
            uint64_t(k), detail::codeDistance<int8_t>(params.offset), maxW)) {
      // The buffer is shared by all rows, so the previous row's sums must be cleared first.
      std::fill(acc.begin(), acc.end(), 0u);
      // The source column is the outer loop, so the inner one runs along a stored row of weights
      // and adds to all m sums in turn.
      for (int64_t x = 0; x < k; ++x) {
        const uint32_t q =
            uint32_t(int32_t(quantized[size_t(x)]) - params.offset);
        const int8_t *wr = w.data + x * w.rowStride;
        for (int64_t j = 0; j < m; ++j) {
          acc[size_t(j)] += q * uint32_t(int32_t(wr[j]) - colOffset[j]);
        }
      }
      for (int64_t j = 0; j < m; ++j) {
        // The int32_t cast has to come before the widening: a sum of -1 is held as 4294967295 and
        // would otherwise be stored as that large positive number.
        sums[size_t(j)] = int32_t(acc[size_t(j)]);
      }
    } else {
      // Sizes the buffer on its first use and zeroes it each time, so nothing is allocated for it
      // while the sums fit int32.
      wideAcc.assign(static_cast<size_t>(m), 0);
      for (int64_t x = 0; x < k; ++x) {
        const int64_t q = int64_t(quantized[size_t(x)]) - params.offset;
        const int8_t *wr = w.data + x * w.rowStride;
        for (int64_t j = 0; j < m; ++j) {
          wideAcc[size_t(j)] += q * (int64_t(wr[j]) - colOffset[j]);
        }
      }
      for (int64_t j = 0; j < m; ++j) {
        sums[size_t(j)] = wideAcc[size_t(j)];
      }
    }
    for (int64_t j = 0; j < m; ++j) {
      const float p = colScale[j] * params.scale;
      // The bias is added as a real number after scaling, so it is never quantized here. With a
      // column scale of 0.5 and a row scale of 0.25, a sum of 40 gives 40 * 0.125 = 5, and a bias
      // of 1.5 makes it 6.5.
      const float res = float(sums[size_t(j)]) * p + b[j * biasStride];
      c.data[i * c.rowStride + j] = ElemTy(res);
    }
  }
  return Error::success();
}

// The templates are defined in a source file, so code elsewhere can link only to the instances
// emitted here.
#define TARQ_FLOAT_INSTANCE(Kind, ElemTy)                                      \
  template Error fwdFullyConnectedInstFloatImpl<ElemTy>(                       \
      Tensor *, const Tensor *, const Tensor *, const Tensor *, VectorTarget);
// One row emits both the plain and the row-wise kernel, so a pair of kinds added to the table must
// compile for both.
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  template Error fwdFullyConnectedInstQuantizedImpl<D, A, B>(                  \
      Tensor *, const Tensor *, const Tensor *, const Tensor *, HalfRule);     \
  template Error rowwiseQuantizedFullyConnected<D, A, B>(                      \
      const Tensor *, Tensor *, const Tensor *, const Tensor *,                \
      const Tensor *, const Tensor *);
// Only the plain kernel is emitted with a float bias; the row-wise one reads the bias type's scale
// and offset and has no branch for float.
#define TARQ_FC_FLOAT_BIAS_INSTANCE(SrcKind, D, A)                             \
  template Error fwdFullyConnectedInstQuantizedImpl<D, A, float>(              \
      Tensor *, const Tensor *, const Tensor *, const Tensor *, HalfRule);
#define TARQ_DYNAMIC_FC_INSTANCE(Kind, ElemTy)                                 \
  template Error fwdDynRowwiseQuantizedFullyConnectedInstPreimpl<ElemTy>(      \
      const Tensor *, const Tensor *, const Tensor *, Tensor *,                \
      const Tensor *, const Tensor *, bool, bool);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
