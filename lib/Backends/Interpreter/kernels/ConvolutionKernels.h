#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_CONVOLUTIONKERNELS_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_CONVOLUTIONKERNELS_H

// The interpreter's convolution kernels over bound tensors. Each takes the
// operands and members of its instruction in the order the interpreter's
// kernel members pass them, so that those members only resolve values to
// tensors. Data is NHWC (NTHWC in 3-D) whatever the instruction's layout;
// only the leading pads are read; taps outside Src are skipped. Results are
// those of the reference loop order to the last bit.
//
// A kernel fails, writing nothing, only where its members cannot describe
// a convolution (a group of 0, member lists shorter than it reads, tensors
// of another rank) or the instruction set asked for is missing; shapes
// otherwise are those that node verification guarantees.

#include "VectorKernels.h"

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"

#include <cstdint>

namespace tarq {
namespace interpreter {

/// A member list of the instruction: kernel sizes, strides, pads, dilation.
using MemberList = llvm::ArrayRef<unsigned>;

/// Float 2-D convolution for float, float16 and bfloat16: Src [N, H, W, C],
/// Dest [N, OH, OW, OC], Filter [OC, KH, KW, C / group], Bias [OC], all of
/// ElemTy. Sums in float; half-precision products are rounded to ElemTy
/// before they are added. \p target picks the float kernels' instruction
/// set (tests and benchmarks compare them); each result in ElemTy is
/// clipped as \p clip says.
template <class ElemTy>
Error convolutionFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                       const Tensor *bias, MemberList kernels,
                       MemberList strides, MemberList pads, uint64_t group,
                       MemberList dilation,
                       VectorTarget target = VectorTarget::Best,
                       const ConvClip &clip = ConvClip());

/// Quantized 2-D convolution with data D (int8_t, int16_t), accumulator A
/// (int32_t, int64_t) and bias B (the data type or int32_t). Scales and
/// offsets come from the tensors' types. \p target picks the instruction
/// set of the 32-bit integer sums.
template <class D, class A, class B>
Error convolutionQuantized(const Tensor *src, Tensor *dest,
                           const Tensor *filter, const Tensor *bias,
                           MemberList kernels, MemberList strides,
                           MemberList pads, uint64_t group,
                           MemberList dilation,
                           VectorTarget target = VectorTarget::Best,
                           HalfRule rule = HalfRule::AwayThenOffset);

/// Float 3-D convolution: Src [N, T, H, W, C], Filter [OC, KT, KH, KW,
/// C / group], pads {front, back, top, bottom, left, right}; no dilation.
template <class ElemTy>
Error convolution3DFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                         const Tensor *bias, MemberList kernels,
                         MemberList strides, MemberList pads, uint64_t group,
                         VectorTarget target = VectorTarget::Best);

/// Quantized 3-D convolution, the arithmetic of convolutionQuantized.
template <class D, class A, class B>
Error convolution3DQuantized(const Tensor *src, Tensor *dest,
                             const Tensor *filter, const Tensor *bias,
                             MemberList kernels, MemberList strides,
                             MemberList pads, uint64_t group,
                             VectorTarget target = VectorTarget::Best,
                             HalfRule rule = HalfRule::AwayThenOffset);

/// Transposed 2-D convolution in scatter form: Filter [OC / group, KH, KW,
/// C]; Dest starts as the bias and every product is added to the stored
/// ElemTy value.
template <class ElemTy>
Error convTransposeFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                         const Tensor *bias, MemberList kernels,
                         MemberList strides, MemberList pads, uint64_t group,
                         MemberList dilation);

/// The gradients of a float 2-D convolution, in the instruction's operand
/// order; SrcGrad, FilterGrad and BiasGrad are overwritten.
Error convolutionGradInst(const Tensor *src, const Tensor *filter,
                      const Tensor *destGrad, Tensor *srcGrad,
                      Tensor *filterGrad, Tensor *biasGrad, MemberList kernels,
                      MemberList strides, MemberList pads, uint64_t group,
                      MemberList dilation);

/// Channelwise-quantized convolution, in the instruction's operand order:
/// per output channel d, FilterScales[d] (float), FilterOffsets[d]
/// (index32), BiasScales[d] and BiasOffsets[d] replace the scales and
/// offsets of the Filter and Bias types. The 2-D form reads Dilation; the
/// 3-D form (5-D Src) takes its taps next to one another whatever Dilation
/// holds.
template <class D, class A, class B>
Error channelwiseQuantizedConv2D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation,
    VectorTarget target = VectorTarget::Best,
    HalfRule rule = HalfRule::AwayThenOffset);
template <class D, class A, class B>
Error channelwiseQuantizedConv3D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation,
    VectorTarget target = VectorTarget::Best,
    HalfRule rule = HalfRule::AwayThenOffset);

//===----------------------------------------------------------------------===//
// Selection by element kind, once per instruction
//===----------------------------------------------------------------------===//

// Each is the kernel of the instruction it is named after. A quantized Src
// picks its instance by the kinds of Src and Bias, a float one the instance
// of its kind; a combination without an instance is an Error.

/// A float convolution clips its results as \p clip says; a quantized one
/// with a clip is an Error.
Error convolutionInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                  const Tensor *bias, MemberList kernels, MemberList strides,
                  MemberList pads, uint64_t group, MemberList dilation,
                  const ConvClip &clip = ConvClip(),
                  HalfRule rule = HalfRule::AwayThenOffset);
Error convolution3DInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                    const Tensor *bias, MemberList kernels, MemberList strides,
                    MemberList pads, uint64_t group,
                    HalfRule rule = HalfRule::AwayThenOffset);
Error convTransposeInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                    const Tensor *bias, MemberList kernels, MemberList strides,
                    MemberList pads, uint64_t group, MemberList dilation);
/// The 3-D form for a 5-D Src, the 2-D form otherwise.
Error channelwiseQuantizedConvolutionInst(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation,
    HalfRule rule = HalfRule::AwayThenOffset);

} // namespace interpreter
} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_CONVOLUTIONKERNELS_H
