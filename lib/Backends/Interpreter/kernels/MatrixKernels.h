#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_MATRIXKERNELS_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_MATRIXKERNELS_H

// The interpreter's matrix kernels over bound tensors: matrix and batched
// matrix products, fully-connected layers (float, quantized, row-wise and
// dynamically quantized) and batched pairwise dot products. Operands come
// in the order the interpreter's kernel members pass them. Elements are
// addressed through each type's strides; results are those of the
// reference loop order to the last bit. A kernel fails only where its Error
// says so, or when the instruction set asked for is missing.

#include "VectorKernels.h"

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>

namespace tarq {
namespace interpreter {

/// Dest [N, M] = LHS [N, K] x RHS [K, M] for float, float16 and bfloat16:
/// a float sum in ascending k; half-precision products are rounded to
/// ElemTy before they are added.
template <class ElemTy>
Error matMulFloat(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                 VectorTarget target = VectorTarget::Best);

/// The quantized matrix product (int8_t with int32_t, int16_t with
/// int64_t): the offset is added before the final rounding.
template <class D, class A>
Error matMulQuantized(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                      HalfRule rule = HalfRule::AwayThenOffset);

/// Dest [B, N, M] = LHS [B, N, K] x RHS [B, K, M], batch by batch; products
/// stay in float for every ElemTy.
template <class ElemTy>
Error batchMatMulFloat(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                      VectorTarget target = VectorTarget::Best);

/// Dest [N, M] = Src [N, K] x Weights [K, M] + Bias [M]: products and sums
/// in float, the bias added once at the end, one conversion to ElemTy.
template <class ElemTy>
Error fwdFullyConnectedInstFloatImpl(Tensor *dest, const Tensor *src,
                                     const Tensor *weights, const Tensor *bias,
                                     VectorTarget target = VectorTarget::Best);

/// The quantized fully-connected layer, data D, accumulator A, bias B; the
/// destination offset is added before the final rounding. A float bias
/// (B = float) is first quantized to int32 with the product scale and
/// offset 0, as the backend quantizes a constant one.
template <class D, class A, class B>
Error fwdFullyConnectedInstQuantizedImpl(
    Tensor *dest, const Tensor *src, const Tensor *weights, const Tensor *bias,
    HalfRule rule = HalfRule::AwayThenOffset);

/// The row-wise quantized fully-connected layer: Weights [M, K], row j
/// with Scales[j] (float) and Offsets[j] (index32).
template <class D, class A, class B>
Error rowwiseQuantizedFullyConnected(const Tensor *src, Tensor *dest,
                                    const Tensor *weights, const Tensor *bias,
                                    const Tensor *scales,
                                    const Tensor *offsets);

/// The dynamically quantized fully-connected layer's shared computation:
/// each row of Src (float16 or float, ElemTy, as Dest) quantized
/// symmetrically to int8 by its own range, multiplied with the int8
/// Weights [K, M] whose column j has Scales[j] and Offsets[j], the float
/// Bias added. Only the symmetric, per-row form is computed: with either
/// flag false Dest is left alone.
template <class ElemTy>
Error fwdDynRowwiseQuantizedFullyConnectedInstPreimpl(
    const Tensor *src, const Tensor *weights, const Tensor *bias, Tensor *dest,
    const Tensor *scales, const Tensor *offsets, bool isSymmetric,
    bool isPerBatchElement);

/// Dest [B, N(N-1)/2] of the dot products of rows b of every pair (i, j),
/// j < i, of the first \p numInputs of \p inputs, in the arithmetic of
/// ElemTy (float: float sum; float16 and bfloat16: every product and partial
/// sum rounded; integers: wrapping; bool: or of ands). An Error, writing
/// nothing, when the operands cannot hold the pairs.
template <class ElemTy>
Error batchedPairwiseDotProduct(Tensor *dest,
                                llvm::ArrayRef<const Tensor *> inputs,
                                unsigned numInputs);

/// The gradient: \p grads[n] (reset with Tensor::zero) gathers
/// DestGrad[b, pair] x input m[b, d] over the other inputs m, in ascending
/// m. An Error, writing nothing, when the operands cannot hold the pairs.
template <class ElemTy>
Error batchedPairwiseDotProductGrad(const Tensor *destGrad,
                                    llvm::ArrayRef<Tensor *> grads,
                                    llvm::ArrayRef<const Tensor *> inputs,
                                    unsigned numInputs);

//===----------------------------------------------------------------------===//
// Selection by element kind, once per instruction
//===----------------------------------------------------------------------===//

// Each is the kernel of the instruction it is named after: it picks the
// template instance by element kind. A combination of element kinds without
// an instance is an Error.

Error matMulInst(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                 HalfRule rule = HalfRule::AwayThenOffset);
/// A quantized LHS computes nothing and leaves Dest as it was.
Error batchMatMulInst(Tensor *dest, const Tensor *lhs, const Tensor *rhs);
Error fullyConnectedInst(Tensor *dest, const Tensor *src, const Tensor *weights,
                         const Tensor *bias,
                         HalfRule rule = HalfRule::AwayThenOffset);
Error rowwiseQuantizedFullyConnectedInst(Tensor *dest, const Tensor *src,
                                     const Tensor *weights, const Tensor *bias,
                                     const Tensor *scales,
                                     const Tensor *offsets);
/// The weights' own scale and offset stand for every column.
Error dynamicQuantizedFullyConnectedInst(Tensor *dest, const Tensor *src,
                                     const Tensor *weights, const Tensor *bias,
                                     bool isSymmetric, bool isPerBatchElement);
Error dynamicRowwiseQuantizedFullyConnectedInst(
    Tensor *dest, const Tensor *src, const Tensor *weights, const Tensor *bias,
    const Tensor *scales, const Tensor *offsets, bool isSymmetric,
    bool isPerBatchElement);
Error batchedPairwiseDotProductInst(Tensor *dest,
                                llvm::ArrayRef<const Tensor *> inputs,
                                unsigned numInputs);
Error batchedPairwiseDotProductGradInst(const Tensor *destGrad,
                                    llvm::ArrayRef<Tensor *> grads,
                                    llvm::ArrayRef<const Tensor *> inputs,
                                    unsigned numInputs);

} // namespace interpreter
} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_MATRIXKERNELS_H
