// Batched pairwise dot products and their gradient.

#include "KernelSupport.h"
#include "MatrixKernels.h"

#include "tarq/Support/Support.h"

#include <type_traits>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::elements;

namespace {

/// What a sum of products of T elements is kept in: float for the 16-bit
/// floats, whose results are rounded to T once, T itself otherwise.
template <class T>
using AccumulatorOf =
    std::conditional_t<std::is_same<T, float16>::value ||
                           std::is_same<T, bfloat16>::value,
                       float, T>;

/// acc + a x b in the arithmetic of the accumulator A of T: float rounds
/// the product and the sum; integers wrap; bool is acc or (a and b).
template <class T, class A = AccumulatorOf<T>>
inline A multiplyAdd(A acc, T a, T b) {
  if constexpr (std::is_same<T, bool>::value) {
    return acc || (a && b);
  } else if constexpr (std::is_integral<T>::value) {
    using U = std::make_unsigned_t<
        std::conditional_t<(sizeof(T) < 4), int32_t, T>>;
    // The arithmetic is done unsigned because signed overflow is undefined, and narrow types go
    // through 32 bits because two uint16_t factors would otherwise promote to int and could
    // overflow it. The cast back keeps the low bits: for int8_t, 0 + 100 x 2 is 200, which comes
    // out as -56.
    return T(U(acc) + U(a) * U(b));
  } else {
    return acc + float(a) * float(b);
  }
}

/// Element (r, c) of a 2-D tensor.
template <class T> struct Rows {
  T *data;
  int64_t stride;
  T &at(int64_t r, int64_t c) const { return data[r * stride + c]; }
};

// Drops the tensor's constness so that one helper serves results and operands; a caller that only
// reads can ask for a const T, as the gradient does. The row stride is taken from the tensor, not
// assumed to equal its column count.
template <class T> Rows<T> rowsOf(const Tensor *t) {
  return {const_cast<T *>(elements<T>(t)), detail::strideOf(t, 0)};
}

/// Whether \p t is a matrix of at least \p rows x \p cols.
bool holds(const Tensor *t, int64_t rows, int64_t cols) {
  // The order matters: null is ruled out before the type is read, and the rank before dims()[1].
  // Passing 0 for cols checks only rank and rows.
  return t && t->getType().getNumDims() == 2 && t->dims()[0] >= rows &&
         t->dims()[1] >= cols;
}

} // namespace

// Column p of the result belongs to the pair (i, j) with j < i, in the order (1,0), (2,0), (2,1),
// (3,0) and so on, so p = i(i - 1)/2 + j. The gradient walks the pairs in the same order, and the
// two must stay in step. Columns past the last pair are left as they were.
template <class ElemTy>
Error batchedPairwiseDotProduct(Tensor *dest,
                                llvm::ArrayRef<const Tensor *> inputs,
                                unsigned numInputs) {
  RETURN_ERR_IF_NOT(dest->getType().getNumDims() == 2,
                    "Pairwise dot product result must be a matrix");
  RETURN_ERR_IF_NOT(numInputs <= inputs.size(),
                    strFormat("Pairwise dot product of %u inputs has %zu",
                              numInputs, inputs.size()));
  const int64_t batch = dest->dims()[0];
  // Widened before the subtraction, so that zero inputs give 0 x -1 / 2 = 0 where unsigned
  // arithmetic would wrap. Four inputs give 6 pairs.
  const int64_t pairs = int64_t(numInputs) * (int64_t(numInputs) - 1) / 2;
  RETURN_ERR_IF_NOT(numInputs < 2 || holds(dest, batch, pairs),
                    "Pairwise dot product result has fewer columns than "
                    "pairs");
  // This pass must come first: the next one reads dims()[1] of each later input, which needs a
  // non-null matrix.
  for (unsigned i = 0; i < numInputs; ++i) {
    RETURN_ERR_IF_NOT(holds(inputs[i], batch, 0),
                      "Pairwise dot product input is not a matrix of the "
                      "result's rows");
  }
  // The later input of a pair sets its length d, and each earlier one must have at least d
  // columns. Lengths 5 then 3 pass and use three elements; 3 then 5 fail.
  for (unsigned i = 1; i < numInputs; ++i) {
    const int64_t d = inputs[i]->dims()[1];
    for (unsigned j = 0; j < i; ++j) {
      RETURN_ERR_IF_NOT(holds(inputs[j], batch, d),
                        "Pairwise dot product inputs differ in length");
    }
  }

  const Rows<ElemTy> out = rowsOf<ElemTy>(dest);
  int64_t p = 0;
  for (unsigned i = 1; i < numInputs; ++i) {
    const int64_t d = inputs[i]->dims()[1];
    const Rows<ElemTy> a = rowsOf<ElemTy>(inputs[i]);
    for (unsigned j = 0; j < i; ++j, ++p) {
      const Rows<ElemTy> b = rowsOf<ElemTy>(inputs[j]);
      for (int64_t r = 0; r < batch; ++r) {
        // Starts afresh for each row and pair, so inputs of length 0 still write a zero.
        AccumulatorOf<ElemTy> acc(0);
        for (int64_t x = 0; x < d; ++x) {
          acc = multiplyAdd(acc, a.at(r, x), b.at(r, x));
        }
        out.at(r, p) = ElemTy(acc);
      }
    }
  }
  return Error::success();
}

// The derivative of xi . xj is xj with respect to xi and xi with respect to xj, so each pair adds
// to two gradients. With three inputs and one row of destGrad (g0, g1, g2), input 0 gets g0 x1 +
// g1 x2, input 1 gets g0 x0 + g2 x2 and input 2 gets g1 x0 + g2 x1.
template <class ElemTy>
Error batchedPairwiseDotProductGrad(const Tensor *destGrad,
                                    llvm::ArrayRef<Tensor *> grads,
                                    llvm::ArrayRef<const Tensor *> inputs,
                                    unsigned numInputs) {
  RETURN_ERR_IF_NOT(destGrad->getType().getNumDims() == 2,
                    "Pairwise dot product gradient must be a matrix");
  RETURN_ERR_IF_NOT(numInputs <= inputs.size() && numInputs <= grads.size(),
                    strFormat("Pairwise dot product gradient of %u inputs has "
                              "%zu inputs and %zu gradients",
                              numInputs, inputs.size(), grads.size()));
  // Has to precede the reads of inputs[0] below.
  if (numInputs == 0) {
    return Error::success();
  }
  const int64_t batch = destGrad->dims()[0];
  const int64_t pairs = int64_t(numInputs) * (int64_t(numInputs) - 1) / 2;
  RETURN_ERR_IF_NOT(holds(destGrad, batch, pairs),
                    "Pairwise dot product gradient has fewer columns than "
                    "pairs");
  RETURN_ERR_IF_NOT(holds(inputs[0], batch, 0),
                    "Pairwise dot product input is not a matrix of the "
                    "gradient's rows");
  // Input 0 sets the length for all; columns past d in a longer input are not read.
  const int64_t d = inputs[0]->dims()[1];
  for (unsigned n = 0; n < numInputs; ++n) {
    RETURN_ERR_IF_NOT(holds(inputs[n], batch, d) && holds(grads[n], batch, d),
                      "Pairwise dot product inputs or gradients differ in "
                      "shape");
  }

  using A = AccumulatorOf<ElemTy>;
  constexpr bool inPlace = std::is_same<A, ElemTy>::value;
  // Each gradient sums over the pairs its input is in: in place, or for the
  // 16-bit floats in float rows rounded to ElemTy once at the end.
  std::vector<std::vector<A>> sums(inPlace ? 0 : numInputs);
  std::vector<Rows<A>> acc;
  for (unsigned n = 0; n < numInputs; ++n) {
    // Rows<ElemTy> is the type Rows<A> only in this case, so the choice must be made at compile
    // time. All gradients are cleared before any input is read, so here a gradient must not share
    // storage with an input or with destGrad.
    if constexpr (inPlace) {
      grads[n]->zero(false);
      acc.push_back(rowsOf<ElemTy>(grads[n]));
    } else {
      sums[n].assign(size_t(batch * d), A(0));
      // The pointer stays valid because the outer vector already has its final size and sums[n] is
      // not resized after this.
      acc.push_back({sums[n].data(), d});
    }
  }
  const Rows<const ElemTy> g = rowsOf<const ElemTy>(destGrad);
  int64_t p = 0;
  for (unsigned i = 1; i < numInputs; ++i) {
    const Rows<A> gi = acc[i];
    const Rows<const ElemTy> xi = rowsOf<const ElemTy>(inputs[i]);
    for (unsigned j = 0; j < i; ++j, ++p) {
      const Rows<A> gj = acc[j];
      const Rows<const ElemTy> xj = rowsOf<const ElemTy>(inputs[j]);
      for (int64_t r = 0; r < batch; ++r) {
        const ElemTy v = g.at(r, p);
        for (int64_t x = 0; x < d; ++x) {
          // Both updates read only the inputs and v, not each other's sums, so their order does
          // not matter.
          gi.at(r, x) = multiplyAdd(gi.at(r, x), v, xj.at(r, x));
          gj.at(r, x) = multiplyAdd(gj.at(r, x), v, xi.at(r, x));
        }
      }
    }
  }
  if constexpr (!inPlace) {
    for (unsigned n = 0; n < numInputs; ++n) {
      // Clears the whole tensor, so that anything outside batch x d ends up zero, as it does in
      // the in-place case.
      grads[n]->zero(false);
      const Rows<ElemTy> out = rowsOf<ElemTy>(grads[n]);
      for (int64_t r = 0; r < batch; ++r) {
        for (int64_t x = 0; x < d; ++x) {
          out.at(r, x) = ElemTy(acc[n].at(r, x));
        }
      }
    }
  }
  return Error::success();
}

// The template bodies are visible only in this source file, so other files can link only to the
// element types instantiated here.
#define TARQ_PAIRWISE_INSTANCE(Kind, ElemTy)                                   \
  template Error batchedPairwiseDotProduct<ElemTy>(                            \
      Tensor *, llvm::ArrayRef<const Tensor *>, unsigned);                     \
  template Error batchedPairwiseDotProductGrad<ElemTy>(                        \
      const Tensor *, llvm::ArrayRef<Tensor *>,                                \
      llvm::ArrayRef<const Tensor *>, unsigned);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
