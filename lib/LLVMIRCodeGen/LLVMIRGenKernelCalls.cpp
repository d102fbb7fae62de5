// Per-instruction kernel calls: the dispatch, and the convolution, pooling,
// matrix, normalization, softmax, loss and batched-add families.

#include "KernelCallSupport.h"

#include "tarq/Graph/Storage.h"
#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tarq {

void LLVMIRGen::generateLLVMIRForInstr(llvm::IRBuilder<> &builder,
                                       const Instruction *I) {
  setCurrentDebugLocation(builder, I);
  currentInstr_ = I;
  switch (I->getKind()) {
  case Kinded::Kind::AllocActivationInstKind:
  case Kinded::Kind::TensorViewInstKind:
  case Kinded::Kind::DeallocActivationInstKind:
    // Allocations and views are resolved by the memory layout.
    return;
  default:
    break;
  }
  if (emitKernelCallsI(builder, I) || emitKernelCallsII(builder, I)) {
    return;
  }
  reportError("Cannot select the instruction: " + I->toString());
}

namespace {

/// 8 when the output channels of a group are a multiple of 8.
int32_t depthUnroll(const ConvolutionInst *C) {
  const dim_t group = C->getGroup() ? C->getGroup() : 1;
  const dim_t perGroup = C->getDest()->dims()[3] / group;
  return perGroup % 8 == 0 ? 8 : 1;
}

/// The per-channel (or per-row) rescale triples of a channelwise-quantized
/// convolution or a row-wise quantized fully-connected layer: for channel
/// i, m = inScale * scales[i], the bias triple of biasScales[i] / m (or
/// biasScale / m) and the output triple of m / outScale.
struct ChannelTriples {
  std::vector<int32_t> biasPre, biasPost, biasScale;
  std::vector<int32_t> outPre, outPost, outScale;
  /// The ratios, for the rule of the layer's halves.
  std::vector<float> ratios;

  void add(LLVMIRGen &gen, float biasRatio, float outRatio) {
    // A channel whose sum is rescaled by 0 (a scale of 0) gives the output
    // offset whatever its bias: the bias ratio, 0 / 0 there, is not needed.
    LLVMIRGen::ScaleTriple bias =
        outRatio == 0.0f ? LLVMIRGen::ScaleTriple{0, 0, 0}
                         : gen.getScaleTriple(biasRatio);
    LLVMIRGen::ScaleTriple out = gen.getScaleTriple(outRatio);
    biasPre.push_back(bias.pre);
    biasPost.push_back(bias.post);
    biasScale.push_back(bias.scale);
    outPre.push_back(out.pre);
    outPost.push_back(out.post);
    outScale.push_back(out.scale);
    if (outRatio != 0.0f) {
      ratios.push_back(biasRatio);
    }
    ratios.push_back(outRatio);
  }
};

/// The leading arguments of the convolution kernels: the buffers of the
/// result, the input, the filter and the bias, their dimensions, the
/// window's kernels, strides and pads, and the group.
template <class InstTy>
std::vector<llvm::Value *> convolutionArgs(KernelCall &k, const InstTy *C) {
  Value *dest = C->getDest(), *src = C->getSrc(), *filter = C->getFilter(),
        *bias = C->getBias();
  return {k.addr(dest),  k.addr(src),    k.addr(filter), k.addr(bias),
          k.dims(dest),  k.dims(src),    k.dims(filter), k.dims(bias),
          k.dimArr(C->getKernels()),     k.dimArr(C->getStrides()),
          k.dimArr(C->getPads()),        k.dimT(C->getGroup())};
}

/// The quantization arguments of the quantized convolution and
/// fully-connected kernels: the offsets of the result, the input, the
/// weights and the bias, the triple that brings the bias to the scale of
/// the products, and the one that brings the products to the result's.
void pushMatrixQuantization(KernelCall &k, std::vector<llvm::Value *> &args,
                            Value *dest, Value *src, Value *weights,
                            Value *bias) {
  args.push_back(k.i32(offsetOf(dest)));
  args.push_back(k.i32(offsetOf(src)));
  args.push_back(k.i32(offsetOf(weights)));
  args.push_back(k.i32(offsetOf(bias)));
  k.triple(args, scaleOf(bias) / (scaleOf(src) * scaleOf(weights)));
  k.triple(args, scaleOf(src) * scaleOf(weights) / scaleOf(dest));
}

/// The rule of the halves of a layer that pushMatrixQuantization rescales.
llvm::Value *matrixRule(KernelCall &k, Value *dest, Value *src,
                        Value *weights, Value *bias) {
  return k.i32(k.gen.fixedPointRule(
      {scaleOf(bias) / (scaleOf(src) * scaleOf(weights)),
       scaleOf(src) * scaleOf(weights) / scaleOf(dest)}));
}

/// The outputs of the float convolution \p C that a weight in the pads
/// makes NaN: found now for a constant filter, at run time for another.
void emitNonFinitePads(KernelCall &k, const ConvolutionInst *C) {
  const Value *filter = C->getFilter();
  std::vector<bool> taps;
  const Constant *constant = k.gen.findConstantBehind(filter);
  if (constant && constant->getOutput().getElementType() == ElemKind::FloatTy &&
      filter->dims().size() == 4) {
    const auto dims = filter->dims();
    const float *w =
        reinterpret_cast<const float *>(constant->getPayload().getUnsafePtr());
    const size_t perTap = dims[3];
    for (size_t t = 0, e = size_t(dims[0]) * dims[1] * dims[2]; t < e; ++t) {
      bool nonFinite = false;
      for (size_t c = 0; c < perTap; ++c) {
        nonFinite = nonFinite || !std::isfinite(w[t * perTap + c]);
      }
      taps.push_back(nonFinite);
    }
  }
  k.gen.emitNonFinitePads(k.b, C, C->getDest(), C->getSrc(), filter,
                          constant ? &taps : nullptr, C->getKernels(),
                          C->getStrides(), C->getPads(), C->getDilation());
}

/// Whether the int8 layer of \p dest, \p src, \p weights and \p bias (int8
/// or int32) takes the library's multiply-add kernels.
bool takesMultiplyAdd(KernelCall &k, const Value *dest, const Value *src,
                      const Value *weights, const Value *bias) {
  return k.gen.hasInt8MultiplyAdd() && kindOf(dest) == ElemKind::Int8QTy &&
         kindOf(src) == ElemKind::Int8QTy &&
         kindOf(weights) == ElemKind::Int8QTy &&
         (kindOf(bias) == ElemKind::Int8QTy ||
          kindOf(bias) == ElemKind::Int32QTy);
}

/// The value of the type of the codes the convolution \p C computes: its
/// result, or for one whose codes go through a table, the table.
template <class InstTy> const Value *codesOf(const InstTy *C) {
  return C->getDest();
}
const Value *codesOf(const CPUQConvLookupInst *C) { return C->getMapping(); }

/// The arguments that the channelwise and the multiply-add int8
/// convolutions of \p C share: its buffers, dimensions and window, the
/// offsets of the result and the input, \p filterOffsets and
/// \p biasOffsets, and the arrays of \p triples.
template <class InstTy>
std::vector<llvm::Value *>
quantizedConvolutionArgs(KernelCall &k, const InstTy *C,
                         llvm::Value *filterOffsets, llvm::Value *biasOffsets,
                         const ChannelTriples &triples) {
  Value *dest = C->getDest(), *src = C->getSrc();
  return {
      k.addr(dest),
      k.addr(src),
      k.addr(C->getFilter()),
      k.addr(C->getBias()),
      k.dims(dest),
      k.dims(src),
      k.dims(C->getFilter()),
      k.dims(C->getBias()),
      k.dimArr(C->getKernels()),
      k.dimArr(C->getStrides()),
      k.dimArr(C->getPads()),
      k.dimT(C->getGroup()),
      k.dimArr(C->getDilation()),
      k.i32(offsetOf(codesOf(C))),
      k.i32(offsetOf(src)),
      filterOffsets,
      biasOffsets,
      k.i32Arr(triples.biasPre),
      k.i32Arr(triples.biasPost),
      k.i32Arr(triples.biasScale),
      k.i32Arr(triples.outPre),
      k.i32Arr(triples.outPost),
      k.i32Arr(triples.outScale)};
}

/// The call of libjit_qconv2d_* (or, for a filter packed at compile time,
/// \p kernel libjit_qconv2d_packed_*) for the 2-D int8 convolution \p C:
/// its filter and bias offsets and its two rescalings, one entry per output
/// channel where \p perChannel is set, one for the tensor otherwise; and
/// the table its codes go through as they are stored (\p table), or null.
template <class InstTy>
void emitMultiplyAddConvolution(KernelCall &k, const InstTy *C,
                                llvm::Value *filterOffsets,
                                llvm::Value *biasOffsets,
                                const ChannelTriples &triples, bool perChannel,
                                const char *kernel = "qconv2d",
                                const Value *table = nullptr) {
  std::vector<llvm::Value *> args =
      quantizedConvolutionArgs(k, C, filterOffsets, biasOffsets, triples);
  args.push_back(k.i32(perChannel ? 1 : 0));
  args.push_back(k.i32(int32_t(C->getFusedActivation())));
  args.push_back(k.gen.emitConstQuantActivationArgs(k.b, C));
  args.push_back(table ? k.ptr8(table)
                       : llvm::ConstantPointerNull::get(k.b.getInt8PtrTy()));
  args.push_back(k.i32(k.gen.fixedPointRule(triples.ratios)));
  k.call(kernel, {kindOf(C->getDest()), kindOf(C->getBias())}, args);
}

/// The int8 convolution over a filter the CPU backend packed (or, for one
/// whose codes go through \p table, over a filter of six dimensions packed,
/// of four as it is): tensor-wide with empty channel lists, channelwise
/// otherwise.
template <class InstTy>
void emitPackedConvolution(KernelCall &k, const InstTy *C,
                           const Value *table = nullptr) {
  const Value *codes = codesOf(C);
  Value *src = C->getSrc(), *filter = C->getFilter(), *bias = C->getBias();
  const char *kernel =
      rankOf(filter) == 6 ? "qconv2d_packed" : "qconv2d";
  llvm::ArrayRef<float> filterScales = C->getFilterScales();
  ChannelTriples triples;
  if (filterScales.empty()) {
    triples.add(k.gen, scaleOf(bias) / (scaleOf(src) * scaleOf(filter)),
                scaleOf(src) * scaleOf(filter) / scaleOf(codes));
    emitMultiplyAddConvolution(k, C, k.i32Arr({offsetOf(filter)}),
                               k.i32Arr({offsetOf(bias)}), triples, false,
                               kernel, table);
    return;
  }
  llvm::ArrayRef<float> biasScales = C->getBiasScales();
  for (size_t i = 0; i < filterScales.size(); ++i) {
    const float m = scaleOf(src) * filterScales[i];
    triples.add(k.gen, biasScales[i] / m, m / scaleOf(codes));
  }
  const std::vector<int32_t> filterOffsets(C->getFilterOffsets().begin(),
                                           C->getFilterOffsets().end());
  const std::vector<int32_t> biasOffsets(C->getBiasOffsets().begin(),
                                         C->getBiasOffsets().end());
  emitMultiplyAddConvolution(k, C, k.i32Arr(filterOffsets),
                             k.i32Arr(biasOffsets), triples, true, kernel,
                             table);
}

void emitConvolution(KernelCall &k, const ConvolutionInst *C) {
  Value *dest = C->getDest(), *src = C->getSrc(), *filter = C->getFilter(),
        *bias = C->getBias();
  std::vector<llvm::Value *> args = convolutionArgs(k, C);
  if (!isQuantized(src)) {
    args.push_back(k.i32(depthUnroll(C)));
    args.push_back(k.dimArr(C->getDilation()));
    args.push_back(k.i32(int32_t(C->getFusedActivation())));
    args.push_back(k.f32Arr(C->getFusedActivationArgs()));
    k.call("conv2d", {kindOf(dest)}, args);
    emitNonFinitePads(k, C);
    return;
  }
  if (takesMultiplyAdd(k, dest, src, filter, bias)) {
    ChannelTriples triples;
    triples.add(k.gen, scaleOf(bias) / (scaleOf(src) * scaleOf(filter)),
                scaleOf(src) * scaleOf(filter) / scaleOf(dest));
    emitMultiplyAddConvolution(k, C, k.i32Arr({offsetOf(filter)}),
                               k.i32Arr({offsetOf(bias)}), triples, false);
    return;
  }
  pushMatrixQuantization(k, args, dest, src, filter, bias);
  args.push_back(k.i32(depthUnroll(C)));
  args.push_back(k.dimArr(C->getDilation()));
  args.push_back(k.i32(int32_t(C->getFusedActivation())));
  args.push_back(k.gen.emitConstQuantActivationArgs(k.b, C));
  args.push_back(matrixRule(k, dest, src, filter, bias));
  k.call("conv2d", {kindOf(dest), kindOf(bias)}, args);
}

void emitChannelwiseConvolution(KernelCall &k,
                                const ChannelwiseQuantizedConvolutionInst *C) {
  Value *dest = C->getDest(), *src = C->getSrc();
  Tensor filterScales = k.gen.getTensorForConstantValue(C->getFilterScales());
  Tensor biasScales = k.gen.getTensorForConstantValue(C->getBiasScales());
  const dim_t channels = dest->dims().back();
  if (filterScales.getElementType() != ElemKind::FloatTy ||
      biasScales.getElementType() != ElemKind::FloatTy ||
      filterScales.size() < channels || biasScales.size() < channels) {
    k.gen.reportError("The channel scales of a channelwise-quantized "
                      "convolution must be float constants with one entry "
                      "per output channel");
    return;
  }
  auto filterH = filterScales.getHandle<float>();
  auto biasH = biasScales.getHandle<float>();
  ChannelTriples triples;
  for (dim_t i = 0; i < channels; ++i) {
    const float m = scaleOf(src) * filterH.raw(i);
    triples.add(k.gen, biasH.raw(i) / m, m / scaleOf(dest));
  }
  if (rankOf(src) == 4 &&
      takesMultiplyAdd(k, dest, src, C->getFilter(), C->getBias())) {
    emitMultiplyAddConvolution(k, C, k.addr(C->getFilterOffsets()),
                               k.addr(C->getBiasOffsets()), triples, true);
    return;
  }
  std::vector<llvm::Value *> args =
      quantizedConvolutionArgs(k, C, k.addr(C->getFilterOffsets()),
                               k.addr(C->getBiasOffsets()), triples);
  args.push_back(k.i32(int32_t(C->getFusedActivation())));
  args.push_back(k.gen.emitConstQuantActivationArgs(k.b, C));
  args.push_back(k.i32(k.gen.fixedPointRule(triples.ratios)));
  k.call(rankOf(src) == 5 ? "channelwise_quantized_conv3d"
                          : "channelwise_quantized_conv2d",
         {kindOf(dest), kindOf(C->getBias())}, args);
}

void emitConvTranspose(KernelCall &k, const ConvTransposeInst *C) {
  Value *dest = C->getDest(), *src = C->getSrc(), *filter = C->getFilter();
  std::vector<llvm::Value *> args = convolutionArgs(k, C);
  if (isQuantized(src)) {
    args.push_back(k.i32(offsetOf(dest)));
    args.push_back(k.i32(offsetOf(src)));
    args.push_back(k.i32(offsetOf(filter)));
    k.triple(args, scaleOf(src) * scaleOf(filter) / scaleOf(dest));
  }
  args.push_back(k.dimArr(C->getDilation()));
  k.call("conv_transpose", {kindOf(dest)}, args);
}

void emitConvolutionGrad(KernelCall &k, const ConvolutionGradInst *C) {
  k.call("convolution_grad", {kindOf(C->getSrcGrad())},
         {k.addr(C->getSrcGrad()), k.addr(C->getDestGrad()),
          k.addr(C->getSrc()), k.addr(C->getFilterGrad()),
          k.addr(C->getBiasGrad()), k.addr(C->getFilter()),
          k.dims(C->getDestGrad()), k.dims(C->getSrc()),
          k.dims(C->getFilterGrad()), k.dimArr(C->getKernels()),
          k.dimArr(C->getStrides()), k.dimArr(C->getPads()),
          k.dimT(C->getGroup()), k.dimArr(C->getDilation())});
}

template <class PoolInst>
std::vector<llvm::Value *> windowArgs(KernelCall &k, const PoolInst *P) {
  return {k.dimArr(P->getKernels()), k.dimArr(P->getStrides()),
          k.dimArr(P->getPads())};
}

/// Both max pools: the quantized kernels take Dest's offset, the code of 0
/// that a window wholly in the pads gives.
template <class PoolInst> void emitMaxPool(KernelCall &k, const PoolInst *P) {
  constexpr bool withArgmax = std::is_same<PoolInst, MaxPoolWithArgmaxInst>();
  std::vector<llvm::Value *> args = {k.addr(P->getSrc()), k.addr(P->getDest())};
  std::vector<ElemKind> kinds = {kindOf(P->getDest())};
  if constexpr (withArgmax) {
    args.push_back(k.addr(P->getArgmax()));
    kinds.push_back(kindOf(P->getArgmax()));
  }
  args.push_back(k.dims(P->getSrc()));
  args.push_back(k.dims(P->getDest()));
  for (llvm::Value *v : windowArgs(k, P)) {
    args.push_back(v);
  }
  if (isQuantized(P->getSrc())) {
    args.push_back(k.i32(offsetOf(P->getDest())));
  }
  k.call(withArgmax ? "max_pool_argmax" : "max_pool", kinds, args);
}

void emitAvgPool(KernelCall &k, const AvgPoolInst *P) {
  Value *src = P->getSrc(), *dest = P->getDest();
  std::vector<llvm::Value *> args = {k.addr(src), k.addr(dest), k.dims(src),
                                     k.dims(dest)};
  for (llvm::Value *v : windowArgs(k, P)) {
    args.push_back(v);
  }
  args.push_back(k.i1(P->getCountIncludePads()));
  if (isQuantized(src)) {
    // The factor of the windows that divide by the kernel's area (all of
    // them when the pads count), which the kernel takes where the area is a
    // power of two, then the factor of the scales alone, which the other
    // windows divide by their area.
    const float ratio = scaleOf(src) / scaleOf(dest);
    dim_t area = 1;
    for (unsigned k : P->getKernels()) {
      area *= k;
    }
    args.push_back(k.i32(offsetOf(dest)));
    args.push_back(k.i32(offsetOf(src)));
    k.triple(args, ratio / float(area));
    k.triple(args, ratio);
    args.push_back(k.rule(poolRoundingSite(P->getCountIncludePads())));
  }
  k.call("avg_pool", {kindOf(dest)}, args);
}

/// The int8 normalization over constant float statistics: per channel the
/// multiplier and additive term, as the interpreter computes them, so that
/// both backends round the same value.
void emitBatchNormalization(KernelCall &k, const BatchNormalizationInst *B) {
  Value *dest = B->getDest(), *src = B->getSrc();
  Tensor scale = k.gen.getTensorForConstantValue(B->getScale());
  Tensor bias = k.gen.getTensorForConstantValue(B->getBias());
  Tensor mean = k.gen.getTensorForConstantValue(B->getMean());
  Tensor var = k.gen.getTensorForConstantValue(B->getVar());
  const unsigned axis = B->getChannelIdx();
  llvm::ArrayRef<dim_t> dims = dest->dims();
  const dim_t channels = axis < dims.size() ? dims[axis] : 0;
  for (const Tensor *T : {&scale, &bias, &mean, &var}) {
    if (T->getElementType() != ElemKind::FloatTy || T->size() != channels ||
        channels == 0) {
      k.gen.reportError("An int8 batch normalization needs float statistics, "
                        "one per channel");
      return;
    }
  }
  const float sSrc = scaleOf(src), sDest = scaleOf(dest);
  const float r = sSrc / sDest;
  const float epsilon = B->getEpsilon();
  std::vector<float> mult(channels), add(channels);
  auto S = scale.getHandle<float>(), Bi = bias.getHandle<float>(),
       M = mean.getHandle<float>(), V = var.getHandle<float>();
  for (dim_t c = 0; c < channels; ++c) {
    const float stdvar = 1.0f / std::sqrt(V.raw(c) + epsilon);
    mult[c] = (S.raw(c) * stdvar) * r;
    add[c] = (Bi.raw(c) - (stdvar * M.raw(c)) * S.raw(c)) / sDest;
  }
  dim_t outer = 1, inner = 1;
  for (unsigned i = 0; i < dims.size(); ++i) {
    if (i < axis) {
      outer *= dims[i];
    } else if (i > axis) {
      inner *= dims[i];
    }
  }
  k.call("batchnorm", {kindOf(dest)},
         {k.addr(dest), k.addr(src), k.f32Arr(mult), k.f32Arr(add),
          k.dimT(outer), k.dimT(channels), k.dimT(inner),
          k.i32(offsetOf(src)), k.i32(offsetOf(dest)), k.rule()});
}

void emitFullyConnected(KernelCall &k, const FullyConnectedInst *F) {
  Value *dest = F->getDest(), *src = F->getSrc(), *weights = F->getWeights(),
        *bias = F->getBias();
  std::vector<llvm::Value *> args = {k.addr(dest),    k.addr(src),
                                     k.addr(weights), k.addr(bias),
                                     k.dims(dest),    k.dims(src),
                                     k.dims(weights), k.dims(bias)};
  if (!isQuantized(src)) {
    k.call("fc", {kindOf(dest)}, args);
    return;
  }
  pushMatrixQuantization(k, args, dest, src, weights, bias);
  args.push_back(matrixRule(k, dest, src, weights, bias));
  k.call(takesMultiplyAdd(k, dest, src, weights, bias) ? "qfc" : "fc",
         {kindOf(dest), kindOf(bias)}, args);
}

void emitRowwiseQuantizedFullyConnected(
    KernelCall &k, const RowwiseQuantizedFullyConnectedInst *F) {
  Value *dest = F->getDest(), *src = F->getSrc(), *bias = F->getBias();
  Tensor scales = k.gen.getTensorForConstantValue(F->getScales());
  if (scales.getElementType() != ElemKind::FloatTy || scales.dims().empty()) {
    k.gen.reportError("The row scales of a row-wise quantized "
                      "fully-connected layer must be a float constant");
    return;
  }
  auto scalesH = scales.getHandle<float>();
  ChannelTriples triples;
  for (dim_t i = 0, e = scales.dims()[0]; i < e; ++i) {
    const float m = scalesH.raw(i) * scaleOf(src);
    triples.add(k.gen, scaleOf(bias) / m, m / scaleOf(dest));
  }
  const char *name = nullptr;
  if (kindOf(dest) == ElemKind::Int8QTy) {
    name = kindOf(bias) == ElemKind::Int32QTy   ? "rowwise_quantized_fc_i8_i32"
           : kindOf(bias) == ElemKind::Int8QTy ? "rowwise_quantized_fc_i8_i8"
                                                : nullptr;
  }
  if (!name) {
    k.gen.reportError(
        "Unsupported element/bias type for RowwiseQuantizedFullyConnectedInst");
    return;
  }
  k.call(name, {},
         {k.addr(dest), k.addr(src), k.addr(F->getWeights()), k.addr(bias),
          k.addr(F->getOffsets()), k.i32Arr(triples.biasPre),
          k.i32Arr(triples.biasPost), k.i32Arr(triples.biasScale),
          k.i32Arr(triples.outPre), k.i32Arr(triples.outPost),
          k.i32Arr(triples.outScale), k.dims(dest), k.dims(src),
          k.dims(F->getWeights()), k.dims(bias),
          k.dimT(F->getOffsets()->dims()[0]), k.i32(offsetOf(dest)),
          k.i32(offsetOf(src)), k.i32(offsetOf(bias))});
}

/// The exponent table, integer point and inverse scale of the quantized
/// softmax kernel.
void emitQuantizedSoftMax(KernelCall &k, const SoftMaxInst *S) {
  Value *src = S->getSrc(), *dest = S->getDest();
  std::vector<int32_t> expData;
  expData.reserve(256);
  for (int i = -255; i <= 0; ++i) {
    const float e = float(std::exp(double(float(i) * scaleOf(src))));
    const double scaled = std::round(double(e) * 2147483648.0);
    expData.push_back(int32_t(uint32_t(uint64_t(int64_t(scaled)))));
  }
  const dim_t rowLength = src->dims().size() > 1 ? src->dims()[1] : 1;
  const double lg = std::log2(double(float(rowLength)));
  int32_t integerPoint = int32_t(std::ceil(lg));
  if (std::ceil(lg) == std::floor(lg)) {
    integerPoint += 1;
  }
  const float inv = 1.0f / scaleOf(dest);
  const uint32_t v = uint32_t(inv);
  int lz = 32;
  for (int bit = 31; bit >= 0; --bit) {
    if (v & (1u << bit)) {
      lz = 31 - bit;
      break;
    }
  }
  const double invScale = std::round(std::ldexp(double(inv), lz));
  k.call("softmax", {kindOf(dest)},
         {k.addr(src), k.addr(dest), k.dims(src), k.i32Arr(expData),
          k.i32(offsetOf(dest)),
          k.i32(int32_t(uint32_t(uint64_t(int64_t(invScale))))),
          k.i32(integerPoint), k.i32(32 - lz)});
}

void emitBatchedAdd(KernelCall &k, const BatchedAddInst *A) {
  Value *dest = A->getDest(), *batch = A->getBatch(), *slice = A->getSlice();
  const uint32_t sliceSize = dimProduct(batch, 1, rankOf(batch));
  std::vector<llvm::Value *> args = {
      k.addr(dest), k.addr(batch), k.addr(slice),
      k.dimT(batch->dims().empty() ? 1 : batch->dims()[0]), k.dimT(sliceSize)};
  if (!isQuantized(batch)) {
    k.call("batchedadd", {kindOf(dest)}, args);
    return;
  }
  const char *name = kindOf(slice) == ElemKind::Int8QTy    ? "batchedadd"
                     : kindOf(slice) == ElemKind::Int32QTy ? "batchedadd_i32"
                                                           : nullptr;
  if (!name) {
    k.gen.reportError("Type is not supported: " +
                      Type::getElementName(kindOf(slice)).str());
    return;
  }
  args.push_back(k.i32(offsetOf(dest)));
  args.push_back(k.i32(offsetOf(batch)));
  args.push_back(k.i32(offsetOf(slice)));
  k.triple(args, scaleOf(batch) / scaleOf(dest), true);
  k.triple(args, scaleOf(slice) / scaleOf(dest), true);
  args.push_back(k.rule());
  k.call(name, {kindOf(dest)}, args);
}

} // namespace

bool LLVMIRGen::emitKernelCallsI(llvm::IRBuilder<> &builder,
                                 const Instruction *I) {
  KernelCall k(*this, builder, I);
  using K = Kinded::Kind;
  switch (I->getKind()) {
  case K::ConvolutionInstKind:
    emitConvolution(k, llvm::cast<ConvolutionInst>(I));
    return true;
  case K::ChannelwiseQuantizedConvolutionInstKind:
    emitChannelwiseConvolution(k,
                               llvm::cast<ChannelwiseQuantizedConvolutionInst>(I));
    return true;
  case K::CPUQConvInstKind:
    emitPackedConvolution(k, llvm::cast<CPUQConvInst>(I));
    return true;
  case K::CPUQConvLookupInstKind: {
    auto *C = llvm::cast<CPUQConvLookupInst>(I);
    emitPackedConvolution(k, C, C->getMapping());
    return true;
  }
  case K::ConvTransposeInstKind:
    emitConvTranspose(k, llvm::cast<ConvTransposeInst>(I));
    return true;
  case K::ConvolutionGradInstKind:
    emitConvolutionGrad(k, llvm::cast<ConvolutionGradInst>(I));
    return true;
  case K::MaxPoolInstKind:
    emitMaxPool(k, llvm::cast<MaxPoolInst>(I));
    return true;
  case K::MaxPoolWithArgmaxInstKind:
    emitMaxPool(k, llvm::cast<MaxPoolWithArgmaxInst>(I));
    return true;
  case K::MaxPoolWithArgmaxGradInstKind: {
    auto *P = llvm::cast<MaxPoolWithArgmaxGradInst>(I);
    k.call("max_pool_argmax_grad",
           {kindOf(P->getSrcGrad()), kindOf(P->getArgmax())},
           {k.addr(P->getSrcGrad()), k.addr(P->getDestGrad()),
            k.addr(P->getArgmax()), k.dims(P->getSrcGrad()),
            k.dims(P->getDest())});
    return true;
  }
  case K::AvgPoolInstKind:
    emitAvgPool(k, llvm::cast<AvgPoolInst>(I));
    return true;
  case K::AvgPoolGradInstKind: {
    auto *P = llvm::cast<AvgPoolGradInst>(I);
    k.call("avg_pool_grad", {kindOf(P->getSrcGrad())},
           {k.addr(P->getSrcGrad()), k.addr(P->getDestGrad()),
            k.dims(P->getSrcGrad()), k.dims(P->getDest()),
            k.dimArr(P->getKernels()), k.dimArr(P->getStrides()),
            k.dimArr(P->getPads()), k.i1(P->getCountIncludePads())});
    return true;
  }
  case K::AdaptiveAvgPoolInstKind: {
    auto *P = llvm::cast<AdaptiveAvgPoolInst>(I);
    k.call("adaptive_avg_pool", {kindOf(P->getDest())},
           {k.addr(P->getSrc()), k.addr(P->getDest()), k.dims(P->getSrc()),
            k.dims(P->getDest())});
    return true;
  }
  case K::MatMulInstKind: {
    auto *M = llvm::cast<MatMulInst>(I);
    Value *dest = M->getDest(), *lhs = M->getLHS(), *rhs = M->getRHS();
    std::vector<llvm::Value *> args = {k.addr(dest), k.addr(lhs), k.addr(rhs),
                                       k.dims(dest), k.dims(lhs), k.dims(rhs)};
    if (isQuantized(lhs)) {
      args.push_back(k.i32(offsetOf(dest)));
      args.push_back(k.i32(offsetOf(lhs)));
      args.push_back(k.i32(offsetOf(rhs)));
      k.triple(args, scaleOf(lhs) * scaleOf(rhs) / scaleOf(dest));
      args.push_back(k.rule());
    }
    k.call("matmul", {kindOf(dest)}, args);
    return true;
  }
  case K::FullyConnectedInstKind:
    emitFullyConnected(k, llvm::cast<FullyConnectedInst>(I));
    return true;
  case K::RowwiseQuantizedFullyConnectedInstKind:
    emitRowwiseQuantizedFullyConnected(
        k, llvm::cast<RowwiseQuantizedFullyConnectedInst>(I));
    return true;
  case K::BatchNormalizationInstKind:
    emitBatchNormalization(k, llvm::cast<BatchNormalizationInst>(I));
    return true;
  case K::LocalResponseNormalizationInstKind: {
    auto *L = llvm::cast<LocalResponseNormalizationInst>(I);
    k.call("local_response_normalization", {kindOf(L->getDest())},
           {k.addr(L->getDest()), k.addr(L->getSrc()), k.addr(L->getScale()),
            k.dims(L->getDest()), k.dims(L->getSrc()),
            k.dimT(L->getHalfWindowSize()), k.f32(L->getAlpha()),
            k.f32(L->getBeta()), k.f32(L->getK())});
    return true;
  }
  case K::LocalResponseNormalizationGradInstKind: {
    auto *L = llvm::cast<LocalResponseNormalizationGradInst>(I);
    k.call("local_response_normalization_grad", {kindOf(L->getSrcGrad())},
           {k.addr(L->getSrcGrad()), k.addr(L->getDestGrad()),
            k.addr(L->getSrc()), k.addr(L->getDest()), k.addr(L->getScale()),
            k.dims(L->getDest()), k.dimT(L->getHalfWindowSize()),
            k.f32(L->getAlpha()), k.f32(L->getBeta())});
    return true;
  }
  case K::SoftMaxInstKind: {
    auto *S = llvm::cast<SoftMaxInst>(I);
    if (isQuantized(S->getSrc())) {
      emitQuantizedSoftMax(k, S);
      return true;
    }
    k.call("softmax", {kindOf(S->getDest())},
           {k.addr(S->getSrc()), k.addr(S->getDest()), k.dims(S->getSrc()),
            k.dims(S->getDest())});
    return true;
  }
  case K::SoftMaxGradInstKind: {
    auto *S = llvm::cast<SoftMaxGradInst>(I);
    k.call("softmax_grad", {kindOf(S->getSrcGrad()), kindOf(S->getSelected())},
           {k.addr(S->getSrcGrad()), k.addr(S->getOrigDest()),
            k.addr(S->getSelected()), k.dims(S->getSrcGrad()),
            k.dims(S->getSelected())});
    return true;
  }
  case K::CrossEntropyLossInstKind: {
    auto *C = llvm::cast<CrossEntropyLossInst>(I);
    k.call("cross_entropy_loss", {kindOf(C->getCE()), kindOf(C->getLabels())},
           {k.addr(C->getCE()), k.addr(C->getP()), k.addr(C->getLabels()),
            k.dims(C->getP())});
    return true;
  }
  case K::BatchedAddInstKind:
    emitBatchedAdd(k, llvm::cast<BatchedAddInst>(I));
    return true;
  default:
    return false;
  }
}

} // namespace tarq
