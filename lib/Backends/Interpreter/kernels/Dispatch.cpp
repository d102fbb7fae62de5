// The kernels of the instructions: one template instance chosen by element
// kind, once per instruction, from the tables of KernelInstances.def.

#include "ConvolutionKernels.h"
#include "KernelSupport.h"
#include "MatrixKernels.h"

#include "tarq/Support/Support.h"

#include "llvm/ADT/Optional.h"

namespace tarq {
namespace interpreter {

namespace {

// Picks the kernel template instance that fits the element kinds of an instruction's tensors and
// calls it with the instruction's arguments. Choices from tables are comparisons that
// KernelInstances.def expands from a macro defined just before the include; float choices go
// through onFloatKind, which turns a run-time kind into a compile-time type. Where an instruction
// has both, the quantized choice is settled before the float one. A lookup that finds no row ends
// in noInstance, so the caller gets an error naming the kinds. The arithmetic is left to the
// kernels, and nothing is kept between calls.
const char *kindName(const Tensor *t) {
  return Type::getElementName(t->getElementType()).data();
}

// A non-null bias means the choice hung on the pair of source and bias kinds, so the message names
// both. Callers that choose by a single tensor pass null and get the shorter text.
Error noInstance(const char *what, const Tensor *src, const Tensor *bias) {
  if (bias) {
    return MAKE_ERR(strFormat("No %s kernel for %s data with a %s bias", what,
                              kindName(src), kindName(bias)));
  }
  return MAKE_ERR(strFormat("No %s kernel for %s data", what, kindName(src)));
}

bool isQuantized(const Tensor *t) { return t->getType().isQuantizedType(); }

} // namespace

/// What \p run returns for the float type of \p kind, given as a KindTag;
/// nothing for any other kind. A float instance is chosen by its own kind
/// only: every other kind would be read with the wrong element width.
template <class Run>
llvm::Optional<Error> onFloatKind(ElemKind kind, Run &&run) {
  // Empty and failed are different answers: an empty result says that no float kind matched, while
  // a held Error is the outcome of a kernel that did run, success or failure.
  llvm::Optional<Error> result;
  // The lambda is generic because each float kind passes a tag of its own type; the caller reads
  // the element type back with decltype(tag)::type and uses it as a template argument.
  interp::dispatchKind(interp::FloatKinds{}, kind,
                       [&](auto tag) { result = run(tag); });
  return result;
}

// A quantized source is matched by its kind together with the bias kind, a float source by its own
// kind alone. The clip reaches only the float kernel and the rounding rule only the quantized one.
Error convolutionInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                      const Tensor *bias, MemberList kernels,
                      MemberList strides, MemberList pads, uint64_t group,
                      MemberList dilation, const ConvClip &clip,
                      HalfRule rule) {
  // The bias kind is read before the branch, so a bias tensor must be given for float data too.
  const ElemKind s = src->getElementType(), b = bias->getElementType();
  if (isQuantized(src)) {
    // The quantized kernel takes no clip argument, so a fused clip is refused here; passing it
    // over would give results without the clip.
    RETURN_ERR_IF_NOT(!clip.on,
                      "A quantized convolution has no fused clip");
// Each row of the table becomes one if that returns from this function, so the first matching row
// decides. D, A and B reach the kernel as template arguments, and a new pair of kinds needs a
// table row, not an edit here.
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  if (s == ElemKind::SrcKind && b == ElemKind::BiasKind) {                     \
    return convolutionQuantized<D, A, B>(src, dest, filter, bias, kernels,     \
                                         strides, pads, group, dilation,       \
                                         VectorTarget::Best, rule);            \
  }
#include "KernelInstances.def"
    // Reached when no row matched. Returning here keeps a quantized source out of the float lookup
    // and lets the message name the bias kind, which may be the half of the pair that has no row.
    return noInstance("convolution", src, bias);
  }
  // The condition tests whether a kernel ran, not whether it succeeded: a kernel's failure is also
  // held in the optional and must be returned as it is, not replaced by the missing-kernel error
  // below.
  if (auto result = onFloatKind(s, [&](auto tag) {
        return convolutionFloat<typename decltype(tag)::type>(
            src, dest, filter, bias, kernels, strides, pads, group, dilation,
            VectorTarget::Best, clip);
      })) {
    return std::move(*result);
  }
  return noInstance("convolution", src, nullptr);
}

// Works as convolutionInst does, but takes neither a dilation nor a clip, so there is no clip to
// refuse on the quantized path. The float kernel is called without a vector target.
Error convolution3DInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                        const Tensor *bias, MemberList kernels,
                        MemberList strides, MemberList pads, uint64_t group,
                        HalfRule rule) {
  const ElemKind s = src->getElementType(), b = bias->getElementType();
  if (isQuantized(src)) {
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  if (s == ElemKind::SrcKind && b == ElemKind::BiasKind) {                     \
    return convolution3DQuantized<D, A, B>(src, dest, filter, bias, kernels,   \
                                           strides, pads, group,               \
                                           VectorTarget::Best, rule);          \
  }
#include "KernelInstances.def"
    return noInstance("3-D convolution", src, bias);
  }
  if (auto result = onFloatKind(s, [&](auto tag) {
        return convolution3DFloat<typename decltype(tag)::type>(
            src, dest, filter, bias, kernels, strides, pads, group);
      })) {
    return std::move(*result);
  }
  return noInstance("3-D convolution", src, nullptr);
}

// Only float kinds are looked up, so a quantized source ends in the error below. The bias is
// handed on without its kind being examined here.
Error convTransposeInst(const Tensor *src, Tensor *dest, const Tensor *filter,
                        const Tensor *bias, MemberList kernels,
                        MemberList strides, MemberList pads, uint64_t group,
                        MemberList dilation) {
  if (auto result = onFloatKind(src->getElementType(), [&](auto tag) {
        return convTransposeFloat<typename decltype(tag)::type>(
            src, dest, filter, bias, kernels, strides, pads, group, dilation);
      })) {
    return std::move(*result);
  }
  return noInstance("transposed convolution", src, nullptr);
}

// Filter and bias carry scales and offsets in tensors of their own, which are passed through
// unread. The table is searched without a check for a quantized source first: a float source
// matches no row that names a quantized kind and falls to the error.
Error channelwiseQuantizedConvolutionInst(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation,
    HalfRule rule) {
  const ElemKind s = src->getElementType(), b = bias->getElementType();
  // Five dimensions select the 3-D kernel, and any other rank goes to the 2-D one.
  const bool is3D = src->getType().getNumDims() == 5;
// The rank is tested inside the matched row, so one row of the table instantiates both the 2-D and
// the 3-D kernel for its types. Both take dest before src, unlike the plain convolutions.
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  if (s == ElemKind::SrcKind && b == ElemKind::BiasKind) {                     \
    return is3D ? channelwiseQuantizedConv3D<D, A, B>(                         \
                      dest, src, filter, bias, filterScales, filterOffsets,    \
                      biasScales, biasOffsets, kernels, strides, pads, group,  \
                      dilation, VectorTarget::Best, rule)                      \
                : channelwiseQuantizedConv2D<D, A, B>(                         \
                      dest, src, filter, bias, filterScales, filterOffsets,    \
                      biasScales, biasOffsets, kernels, strides, pads, group,  \
                      dilation, VectorTarget::Best, rule);                     \
  }
#include "KernelInstances.def"
  return noInstance("channelwise-quantized convolution", src, bias);
}

// The kind of lhs alone makes the choice; rhs is passed on without its kind being compared here.
Error matMulInst(Tensor *dest, const Tensor *lhs, const Tensor *rhs,
                 HalfRule rule) {
  const ElemKind l = lhs->getElementType();
// These rows have no bias kind, hence a macro of their own with only a code type and an
// accumulator type. A kind without a row falls through to the float lookup, which matches float
// kinds only, and from there to the error.
#define TARQ_MATMUL_QUANTIZED_INSTANCE(Kind, D, A)                             \
  if (l == ElemKind::Kind) {                                                   \
    return matMulQuantized<D, A>(dest, lhs, rhs, rule);                        \
  }
#include "KernelInstances.def"
  if (auto result = onFloatKind(l, [&](auto tag) {
        return matMulFloat<typename decltype(tag)::type>(dest, lhs, rhs);
      })) {
    return std::move(*result);
  }
  return noInstance("matrix product", lhs, nullptr);
}

Error batchMatMulInst(Tensor *dest, const Tensor *lhs, const Tensor *rhs) {
  // A quantized batched product is declined: Dest keeps what it held.
  if (isQuantized(lhs)) {
    return Error::success();
  }
  // Reached for a source that is not quantized; the kind of lhs fixes the element type for all
  // three tensors.
  if (auto result = onFloatKind(lhs->getElementType(), [&](auto tag) {
        return batchMatMulFloat<typename decltype(tag)::type>(dest, lhs, rhs);
      })) {
    return std::move(*result);
  }
  return noInstance("batched matrix product", lhs, nullptr);
}

// A quantized source may come with an integer or a float bias, and each has its own set of table
// rows. A float source is chosen by its kind alone.
Error fullyConnectedInst(Tensor *dest, const Tensor *src,
                         const Tensor *weights, const Tensor *bias,
                         HalfRule rule) {
  const ElemKind s = src->getElementType(), b = bias->getElementType();
  if (isQuantized(src)) {
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  if (s == ElemKind::SrcKind && b == ElemKind::BiasKind) {                     \
    return fwdFullyConnectedInstQuantizedImpl<D, A, B>(dest, src, weights,     \
                                                       bias, rule);            \
  }
// Rows for a float bias: the same kernel is used with B set to float, which makes it quantize the
// bias itself. Both macros are expanded by the one include below, so either set of rows can match
// before the error is reached.
#define TARQ_FC_FLOAT_BIAS_INSTANCE(SrcKind, D, A)                             \
  if (s == ElemKind::SrcKind && b == ElemKind::FloatTy) {                      \
    return fwdFullyConnectedInstQuantizedImpl<D, A, float>(dest, src, weights, \
                                                           bias, rule);        \
  }
#include "KernelInstances.def"
    return noInstance("fully-connected", src, bias);
  }
  if (auto result = onFloatKind(s, [&](auto tag) {
        return fwdFullyConnectedInstFloatImpl<typename decltype(tag)::type>(
            dest, src, weights, bias);
      })) {
    return std::move(*result);
  }
  return noInstance("fully-connected", src, nullptr);
}

// Takes no rounding rule, since the kernel has none to choose. The kernel expects src before dest,
// the reverse of the order here.
Error rowwiseQuantizedFullyConnectedInst(Tensor *dest, const Tensor *src,
                                         const Tensor *weights,
                                         const Tensor *bias,
                                         const Tensor *scales,
                                         const Tensor *offsets) {
  const ElemKind s = src->getElementType(), b = bias->getElementType();
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  if (s == ElemKind::SrcKind && b == ElemKind::BiasKind) {                     \
    return rowwiseQuantizedFullyConnected<D, A, B>(src, dest, weights, bias,   \
                                                   scales, offsets);           \
  }
#include "KernelInstances.def"
  return noInstance("row-wise quantized fully-connected", src, bias);
}

// The source kind alone selects the instance: the kernel reads the weights as int8 and the bias as
// float whatever ElemTy is. Its parameters also come in another order, with dest after bias.
Error dynamicRowwiseQuantizedFullyConnectedInst(
    Tensor *dest, const Tensor *src, const Tensor *weights, const Tensor *bias,
    const Tensor *scales, const Tensor *offsets, bool isSymmetric,
    bool isPerBatchElement) {
  const ElemKind s = src->getElementType();
#define TARQ_DYNAMIC_FC_INSTANCE(Kind, ElemTy)                                 \
  if (s == ElemKind::Kind) {                                                   \
    return fwdDynRowwiseQuantizedFullyConnectedInstPreimpl<ElemTy>(            \
        src, weights, bias, dest, scales, offsets, isSymmetric,                \
        isPerBatchElement);                                                    \
  }
#include "KernelInstances.def"
  return noInstance("dynamically quantized fully-connected", src, nullptr);
}

// Reduces the case of one scale and offset for all weights to the per-column one, so a single
// kernel serves both. Weights of scale 0.5 and offset 3 with four output columns become scales
// {0.5, 0.5, 0.5, 0.5} and offsets {3, 3, 3, 3}.
Error dynamicQuantizedFullyConnectedInst(Tensor *dest, const Tensor *src,
                                         const Tensor *weights,
                                         const Tensor *bias, bool isSymmetric,
                                         bool isPerBatchElement) {
  // One entry for each output column, because the kernel indexes both tensors by column. They are
  // locals, which is enough as the kernel reads them only during the call.
  const dim_t m = dest->dims()[1];
  Tensor scales(ElemKind::FloatTy, {m});
  Tensor offsets(ElemKind::Int32ITy, {m});
  scales.getHandle<float>().clear(weights->getType().getScale());
  offsets.getHandle<int32_t>().clear(weights->getType().getOffset());
  return dynamicRowwiseQuantizedFullyConnectedInst(
      dest, src, weights, bias, &scales, &offsets, isSymmetric,
      isPerBatchElement);
}

// The kind of dest selects the instance, after kinds that share another's kernel have been
// replaced by that one.
Error batchedPairwiseDotProductInst(Tensor *dest,
                                    llvm::ArrayRef<const Tensor *> inputs,
                                    unsigned numInputs) {
  ElemKind kind = dest->getElementType();
// Rewrites the local copy only. This has to come before the switch, which has cases just for the
// kinds with an instance of their own.
#define TARQ_PAIRWISE_ALIAS(Kind, SameAs)                                      \
  if (kind == ElemKind::Kind) {                                                \
    kind = ElemKind::SameAs;                                                   \
  }
#include "KernelInstances.def"
  // Each table row becomes a case label, so a kind listed twice would fail to compile instead of
  // being shadowed by the first.
  switch (kind) {
#define TARQ_PAIRWISE_INSTANCE(Kind, ElemTy)                                   \
  case ElemKind::Kind:                                                         \
    return batchedPairwiseDotProduct<ElemTy>(dest, inputs, numInputs);
#include "KernelInstances.def"
  default:
    break;
  }
  // Names the kind dest really has, not the alias put in its place, because noInstance reads it
  // from the tensor again.
  return noInstance("pairwise dot product", dest, nullptr);
}

// Mirrors batchedPairwiseDotProductInst with the same alias and instance rows, so a kind accepted
// there is accepted here. The kind is taken from destGrad; those of grads and inputs are not
// compared.
Error batchedPairwiseDotProductGradInst(const Tensor *destGrad,
                                        llvm::ArrayRef<Tensor *> grads,
                                        llvm::ArrayRef<const Tensor *> inputs,
                                        unsigned numInputs) {
  ElemKind kind = destGrad->getElementType();
#define TARQ_PAIRWISE_ALIAS(Kind, SameAs)                                      \
  if (kind == ElemKind::Kind) {                                                \
    kind = ElemKind::SameAs;                                                   \
  }
#include "KernelInstances.def"
  switch (kind) {
#define TARQ_PAIRWISE_INSTANCE(Kind, ElemTy)                                   \
  case ElemKind::Kind:                                                         \
    return batchedPairwiseDotProductGrad<ElemTy>(destGrad, grads, inputs,      \
                                                 numInputs);
#include "KernelInstances.def"
  default:
    break;
  }
  return noInstance("pairwise dot product gradient", destGrad, nullptr);
}

} // namespace interpreter
} // namespace tarq
