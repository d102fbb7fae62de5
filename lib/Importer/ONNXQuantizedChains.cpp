// The quantized operators that ONNX quantization tools write as float ones
// between QuantizeLinear and DequantizeLinear nodes: once a model is loaded,
// each chain Dequantize -> Conv, Gemm or MatMul (-> Relu) -> Quantize whose
// float computation is that of the quantized operator becomes the quantized
// operator, so that it runs on the int8 kernels; and a uint8 value that only
// dequantization reads is held as int8 with its zero point 128 lower.
//
// What is equal: a Dequantize of int8 data q (scale s, zero point z) is the
// real number s (q - z). The float chain over the input (s_x, z_x), the
// filter (s_w, z_w) and an int32 bias b of scale s_x s_w sums, in real
// numbers, s_x s_w (sum (q_x - z_x)(q_w - z_w) + b) = s_x s_w A, A the
// integer sum that the quantized operator accumulates exactly; the
// Quantize of scale s_y then rounds A s_x s_w / s_y once, as the quantized
// operator's requantization does, and Relu before it is max(y, 0), which
// the Quantize turns into max(q_y, z_y), a quantized Relu. The two differ
// only by the float rounding of the chain's products and sums and by the
// fixed-point multiplier of the requantization: by at most one step of the
// output, and only where A s_x s_w / s_y lies within those roundings of a
// half-integer.
//
// Weights of a scale s_w[c] and zero point z_w[c] per output channel c, with
// a bias of scale s_x s_w[c] in channel c, are the same channel by channel:
// a channelwise quantized convolution. A Gemm or MatMul of such weights (a
// scale per output column) is one too, of a 1x1 kernel over its rows seen as
// 1x1 images: the row-wise quantized fully-connected layer takes a bias of
// one scale, which each backend would rescale to every column's scale, and
// the CPU backend's fixed-point rescale is not exact.

#include "ONNXQuantizedChains.h"
#include "ONNXOperatorSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace tarq {

namespace {

using onnx_operators::NCHW2NHWC;
using onnx_operators::NHWC2NCHW;

/// Whether \p v is read by one node only.
bool usedOnce(NodeValue v) { return v.getNumUsers() == 1; }

/// The int8 value that \p v dequantizes, or an empty value.
NodeValue dequantizedInt8(NodeValue v) {
  auto *DQ = llvm::dyn_cast<DequantizeNode>(v.getNode());
  if (!DQ || DQ->getInput().getElementType() != ElemKind::Int8QTy) {
    return NodeValue();
  }
  return DQ->getInput();
}

/// The stored values of a dequantized constant. With one scale and zero
/// point, `values` carries them in its type; with one for each slice along
/// `axis`, its type carries the placeholder scale 1 and zero point 0 of a
/// per-channel tensor, and `scales` and `offsets` the slices' own.
struct Stored {
  Constant *values = nullptr;
  unsigned axis = 0;
  std::vector<float> scales;
  std::vector<int32_t> offsets;

  bool perSlice() const { return scales.size() > 1; }
  /// The scale and zero point of slice \p i (of the whole, per tensor).
  float scale(size_t i) const { return scales[perSlice() ? i : 0]; }
  int32_t offset(size_t i) const { return offsets[perSlice() ? i : 0]; }
};

/// The constant of \p kind that \p v dequantizes, a Dequantize node or a
/// dequantization \p folded while loading; no values when there is none.
Stored dequantizedConstant(Function &F, NodeValue v,
                           const DequantizedConstants &folded, ElemKind kind) {
  Stored s;
  if (auto *DQ = llvm::dyn_cast<DequantizeNode>(v.getNode())) {
    auto *C = llvm::dyn_cast<Constant>(DQ->getInput().getNode());
    if (C && C->getOutput().getElementType() == kind) {
      TypeRef T = C->getOutput().getType();
      s.values = C;
      s.scales = {T->getScale()};
      s.offsets = {T->getOffset()};
    }
    return s;
  }
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  auto it = C ? folded.find(C) : folded.end();
  if (it == folded.end() || it->second.kind != kind) {
    return s;
  }
  // The stored values under their quantization parameters.
  const DequantizedConstant &d = it->second;
  s.axis = d.axis;
  s.scales = d.scales;
  s.offsets = d.offsets;
  Module &M = *F.getParent();
  s.values = M.createConstant(
      s.perSlice() ? M.uniqueType(kind, C->getOutput().dims(), 1.0f, 0)
                   : M.uniqueType(kind, C->getOutput().dims(), s.scales[0],
                                  s.offsets[0]),
      d.stored->getName());
  std::memcpy(s.values->getPayloadMutable().getUnsafePtr(),
              d.stored->getPayload().getUnsafePtr(),
              s.values->getPayload().getSizeInBytes());
  return s;
}

/// The scales of the integer sums of input \p x over weights \p w, one for
/// the whole result or one for each of \p n output channels, along the
/// weights' \p outputAxis; empty when the weights have a scale per slice
/// along another axis.
std::vector<float> accumulatorScales(NodeValue x, const Stored &w,
                                     unsigned outputAxis, dim_t n) {
  const float inScale = x.getType()->getScale();
  if (!w.perSlice()) {
    return {inScale * w.scales[0]};
  }
  if (w.axis != outputAxis || w.scales.size() != n) {
    return {};
  }
  std::vector<float> scales(n);
  for (dim_t c = 0; c < n; ++c) {
    scales[c] = inScale * w.scales[c];
  }
  return scales;
}

/// The int32 bias for \p n outputs that the float bias \p bias means, of
/// the scales \p accScales of the integer sums (one for all outputs, or
/// one for each): a dequantized int32 constant of those scales (to a
/// relative 2^-20, which a tool's float rounding of the products keeps) and
/// zero point 0, or the zeros the importer gives a convolution without one;
/// else empty. With one scale it is the bias's type; with one per output,
/// the type has the placeholder scale 1 of a per-channel tensor.
NodeValue int32Bias(Function &F, NodeValue bias,
                    llvm::ArrayRef<float> accScales, dim_t n,
                    const DequantizedConstants &folded, llvm::StringRef name) {
  const Stored stored =
      bias.getNode() ? dequantizedConstant(F, bias, folded, ElemKind::Int32QTy)
                     : Stored();
  if (stored.values) {
    llvm::ArrayRef<dim_t> dims = stored.values->getOutput().dims();
    if (dims.size() != 1 || dims[0] != n) {
      return NodeValue();
    }
    for (dim_t c = 0; c < n; ++c) {
      const double acc = accScales[accScales.size() > 1 ? c : 0];
      if (stored.offset(c) != 0 ||
          !(std::fabs(double(stored.scale(c)) - acc) <= std::ldexp(acc, -20))) {
        return NodeValue();
      }
    }
    bias = stored.values->getOutput();
  } else if (!bias.getNode()) {
    bias = NodeValue();
  } else if (auto *C = llvm::dyn_cast<Constant>(bias.getNode())) {
    // The zeros of a convolution without a bias.
    if (C->getOutput().getElementType() != ElemKind::FloatTy) {
      return NodeValue();
    }
    auto H = C->getPayload().getHandle<float>();
    for (size_t i = 0, e = H.size(); i < e; ++i) {
      if (H.raw(i) != 0.0f) {
        return NodeValue();
      }
    }
    bias = NodeValue();
  } else {
    return NodeValue();
  }
  // The accumulator's scale exactly, so that no backend rescales the bias.
  Module &M = *F.getParent();
  Constant *out = M.createConstant(
      M.uniqueType(ElemKind::Int32QTy, {n},
                   accScales.size() > 1 ? 1.0f : accScales[0], 0),
      name.str() + ".bias");
  Tensor &payload = out->getPayloadMutable();
  payload.zero();
  if (bias.getNode()) {
    const Tensor &from = llvm::cast<Constant>(bias.getNode())->getPayload();
    std::memcpy(payload.getUnsafePtr(), from.getUnsafePtr(),
                payload.getSizeInBytes());
  }
  return out->getOutput();
}

/// The channelwise quantized convolution of the int8 NHWC \p input over the
/// int8 \p filter (NHWC, [output channels, kernel, input channels]) of
/// \p w's scales and zero points per output channel, plus the int32
/// \p bias whose scales are the sums' \p accScales.
NodeValue channelwiseConvolution(Function &F, llvm::StringRef name,
                                 NodeValue input, NodeValue filter,
                                 NodeValue bias, const Stored &w,
                                 llvm::ArrayRef<float> accScales, TypeRef outTy,
                                 llvm::ArrayRef<unsigned> kernels,
                                 llvm::ArrayRef<unsigned> strides,
                                 llvm::ArrayRef<unsigned> pads, unsigned group,
                                 llvm::ArrayRef<unsigned> dilation) {
  Module &M = *F.getParent();
  const dim_t n = accScales.size();
  Constant *filterScales =
      M.createConstant(ElemKind::FloatTy, {n}, name.str() + ".filterScales");
  Constant *filterOffsets =
      M.createConstant(ElemKind::Int32ITy, {n}, name.str() + ".filterOffsets");
  Constant *biasScales =
      M.createConstant(ElemKind::FloatTy, {n}, name.str() + ".biasScales");
  Constant *biasOffsets =
      M.createConstant(ElemKind::Int32ITy, {n}, name.str() + ".biasOffsets");
  auto fS = filterScales->getPayloadMutable().getHandle<float>();
  auto fO = filterOffsets->getPayloadMutable().getHandle<int32_t>();
  auto bS = biasScales->getPayloadMutable().getHandle<float>();
  auto bO = biasOffsets->getPayloadMutable().getHandle<int32_t>();
  for (dim_t c = 0; c < n; ++c) {
    fS.raw(c) = w.scales[c];
    fO.raw(c) = w.offsets[c];
    bS.raw(c) = accScales[c];
    bO.raw(c) = 0;
  }
  return F
      .createChannelwiseQuantizedConv(
          name, input, filter, bias, filterScales->getOutput(),
          filterOffsets->getOutput(), biasScales->getOutput(),
          biasOffsets->getOutput(), outTy, kernels, strides, pads, group,
          dilation, /*quantizeFilter=*/false, /*quantizeBias=*/false,
          quantization::Schema::Asymmetric, ElemKind::Int8QTy,
          ElemKind::Int32QTy)
      ->getResult();
}

/// Whether \p T, a transpose, has the shuffle \p shuffle.
bool shuffles(const TransposeNode *T, llvm::ArrayRef<unsigned> shuffle) {
  return T && T->getShuffle() == shuffle;
}

/// The float value that the quantize \p Q quantizes, with the Relu between
/// them taken off into \p relu; \p relu is null when there is none.
NodeValue quantizedFloat(QuantizeNode *Q, ReluNode *&relu) {
  NodeValue y = Q->getInput();
  relu = llvm::dyn_cast<ReluNode>(y.getNode());
  if (relu) {
    if (!usedOnce(y)) {
      return NodeValue();
    }
    y = relu->getInput();
  }
  return usedOnce(y) ? y : NodeValue();
}

/// The result \p r of the quantized operator standing for \p Q's chain,
/// with the chain's Relu after it; \p Q's users read it.
void replaceChain(Function &F, QuantizeNode *Q, ReluNode *relu, NodeValue r) {
  if (relu) {
    r = F.createRELU(relu->getName(), r, r.getType())->getResult();
  }
  Q->getResult().replaceAllUsesOfWith(r);
}

/// The int8 type of \p dims that \p Q quantizes to.
TypeRef quantizedType(Function &F, QuantizeNode *Q,
                      llvm::ArrayRef<dim_t> dims) {
  const TypeRef qTy = Q->getResult().getType();
  return F.getParent()->uniqueType(ElemKind::Int8QTy, dims, qTy->getScale(),
                                   qTy->getOffset());
}

/// Dequantize -> Transpose -> Conv (NHWC) -> Transpose [-> Relu] ->
/// Quantize, as the importer loads an ONNX Conv: a quantized convolution of
/// the int8 input over an int8 filter constant, tensorwise or channelwise.
bool fuseConvolution(Function &F, QuantizeNode *Q,
                     const DequantizedConstants &folded) {
  ReluNode *relu;
  NodeValue y = quantizedFloat(Q, relu);
  auto *back = llvm::dyn_cast_or_null<TransposeNode>(y.getNode());
  if (!shuffles(back, NHWC2NCHW) || !usedOnce(back->getInput())) {
    return false;
  }
  auto *conv = llvm::dyn_cast<ConvolutionNode>(back->getInput().getNode());
  if (!conv || conv->getLayout() != NHWC ||
      conv->getFusedActivation() != FusedActivation::NONE ||
      conv->getResult().getElementType() != ElemKind::FloatTy) {
    return false;
  }
  auto *inT = llvm::dyn_cast<TransposeNode>(conv->getInput().getNode());
  auto *filterT = llvm::dyn_cast<TransposeNode>(conv->getFilter().getNode());
  if (!shuffles(inT, NCHW2NHWC) || !shuffles(filterT, NCHW2NHWC)) {
    return false;
  }
  NodeValue x = dequantizedInt8(inT->getInput());
  const Stored w = x.getNode() ? dequantizedConstant(F, filterT->getInput(),
                                                     folded, ElemKind::Int8QTy)
                               : Stored();
  if (!w.values) {
    return false;
  }
  // The ONNX filter is [output channels, input channels, kernel].
  const dim_t depth = conv->getResult().dims()[3];
  const std::vector<float> accScales = accumulatorScales(x, w, 0, depth);
  if (accScales.empty()) {
    return false;
  }
  const llvm::StringRef name = conv->getName();
  NodeValue bias =
      int32Bias(F, conv->getBias(), accScales, depth, folded, name);
  if (!bias.getNode()) {
    return false;
  }
  TypeRef outTy = quantizedType(F, Q, conv->getResult().dims());
  NodeValue input = F.createTranspose(name, x, NCHW2NHWC);
  NodeValue filter = F.createTranspose(name, w.values->getOutput(), NCHW2NHWC);
  NodeValue r;
  if (w.perSlice()) {
    r = channelwiseConvolution(F, name, input, filter, bias, w, accScales,
                               outTy, conv->getKernels(), conv->getStrides(),
                               conv->getPads(), conv->getGroup(),
                               conv->getDilation());
  } else {
    r = F.createConv(name, input, filter, bias, outTy, conv->getKernels(),
                     conv->getStrides(), conv->getPads(), conv->getGroup(),
                     conv->getDilation(), NHWC);
  }
  replaceChain(F, Q, relu, F.createTranspose(name, r, NHWC2NCHW));
  return true;
}

/// Dequantize -> Gemm (alpha = beta = 1, A not transposed) or 2-D MatMul,
/// over an int8 weight constant [-> Relu] -> Quantize: a quantized
/// fully-connected layer, or with a scale per output column a channelwise
/// quantized convolution of a 1x1 kernel over the rows as 1x1 images.
bool fuseMatrixProduct(Function &F, QuantizeNode *Q,
                       const DequantizedConstants &folded) {
  ReluNode *relu;
  NodeValue y = quantizedFloat(Q, relu);
  NodeValue a, b, c;
  bool transB = false;
  llvm::StringRef name;
  if (auto *G = llvm::dyn_cast_or_null<GemmNode>(y.getNode())) {
    if (G->getAlpha() != 1.0f || G->getBeta() != 1.0f || G->getTransposeA()) {
      return false;
    }
    a = G->getA(), b = G->getB(), c = G->getC(), transB = G->getTransposeB();
    name = G->getName();
  } else if (auto *MM = llvm::dyn_cast_or_null<MatMulNode>(y.getNode())) {
    a = MM->getLHS(), b = MM->getRHS(), name = MM->getName();
  } else {
    return false;
  }
  if (y.getElementType() != ElemKind::FloatTy || y.dims().size() != 2) {
    return false;
  }
  NodeValue x = dequantizedInt8(a);
  const Stored w = x.getNode()
                       ? dequantizedConstant(F, b, folded, ElemKind::Int8QTy)
                       : Stored();
  if (!w.values) {
    return false;
  }
  // The weights are [inputs, outputs], or [outputs, inputs] transposed.
  const dim_t rows = y.dims()[0], columns = y.dims()[1];
  const std::vector<float> accScales =
      accumulatorScales(x, w, transB ? 0 : 1, columns);
  if (accScales.empty()) {
    return false;
  }
  NodeValue bias = int32Bias(F, c, accScales, columns, folded, name);
  if (!bias.getNode()) {
    return false;
  }
  NodeValue weights = w.values->getOutput();
  if (!w.perSlice()) {
    if (transB) {
      weights = F.createTranspose(name, weights, {1, 0})->getResult();
    }
    replaceChain(F, Q, relu,
                 F.createFullyConnected(name, x, weights, bias,
                                        quantizedType(F, Q, y.dims()))
                     ->getResult());
    return true;
  }
  if (!transB) {
    weights = F.createTranspose(name, weights, {1, 0})->getResult();
  }
  const dim_t inputs = x.dims()[1];
  NodeValue images = F.createReshape(name, x, {rows, 1, 1, inputs});
  NodeValue filter = F.createReshape(name, weights, {columns, 1, 1, inputs});
  NodeValue r =
      channelwiseConvolution(F, name, images, filter, bias, w, accScales,
                             quantizedType(F, Q, {rows, 1, 1, columns}), {1, 1},
                             {1, 1}, {0, 0, 0, 0}, 1, {1, 1});
  replaceChain(F, Q, relu, F.createReshape(name, r, {rows, columns}));
  return true;
}

/// Holds as int8 [s, z - 128] each uint8 [s, z] quantization that only
/// dequantizations read: clip(round(x / s) + z, 0, 255) - 128 is
/// clip(round(x / s) + z - 128, -128, 127), and each Dequantize subtracts
/// the zero point it reads in the type, so every dequantized value stays.
void holdUInt8AsInt8(Function &F) {
  Module &M = *F.getParent();
  for (Node &N : F.getNodes()) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
    if (!Q || Q->getResult().getElementType() != ElemKind::UInt8QTy ||
        !Q->hasUsers()) {
      continue;
    }
    bool dequantizedOnly = true;
    for (const NodeUse &U : Q->getUsers()) {
      dequantizedOnly &= llvm::isa<DequantizeNode>(U.getUser());
    }
    if (!dequantizedOnly) {
      continue;
    }
    const TypeRef T = Q->getResult().getType();
    Q->setType(QuantizeNode::ResultIdx,
               M.uniqueType(ElemKind::Int8QTy, T->dims(), T->getScale(),
                            T->getOffset() - 128));
  }
}

/// The "axis" of the ONNX node \p op, \p otherwise when it has none.
int64_t axisOf(const onnx::NodeProto &op, int64_t otherwise) {
  for (const onnx::AttributeProto &arg : op.attribute()) {
    if (arg.name() == "axis") {
      return arg.i();
    }
  }
  return otherwise;
}

} // namespace

DequantizedConstants foldedDequantizations(
    const onnx::GraphProto &graph,
    llvm::function_ref<Constant *(llvm::StringRef)> constantNamed) {
  DequantizedConstants folded;
  for (const onnx::NodeProto &op : graph.node()) {
    if (op.op_type() != "DequantizeLinear" || op.input_size() < 2 ||
        op.output_size() < 1) {
      continue;
    }
    Constant *result = constantNamed(op.output(0));
    Constant *stored = constantNamed(op.input(0));
    Constant *scale = constantNamed(op.input(1));
    Constant *zero = op.input_size() > 2 && !op.input(2).empty()
                         ? constantNamed(op.input(2))
                         : nullptr;
    if (!result || !stored || !scale ||
        scale->getOutput().getElementType() != ElemKind::FloatTy ||
        result->getOutput().getElementType() != ElemKind::FloatTy ||
        result->getOutput().dims() != stored->getOutput().dims()) {
      continue;
    }
    // One scale, or one per slice along the axis (the loader checked that
    // there is one per slice).
    llvm::ArrayRef<dim_t> scaleDims = scale->getOutput().dims();
    llvm::ArrayRef<dim_t> dims = stored->getOutput().dims();
    const bool one =
        scaleDims.empty() || (scaleDims.size() == 1 && scaleDims[0] == 1);
    int64_t axis = one ? 0 : axisOf(op, 1);
    axis += axis < 0 ? int64_t(dims.size()) : 0;
    if (!one &&
        (scaleDims.size() != 1 || axis < 0 || axis >= int64_t(dims.size()) ||
         dims[size_t(axis)] != scaleDims[0])) {
      continue;
    }
    const size_t n = one ? 1 : scaleDims[0];
    if (zero && zero->getOutput().getType()->size() != n) {
      continue;
    }
    const ElemKind kind = stored->getOutput().getElementType();
    if ((kind != ElemKind::Int8QTy && kind != ElemKind::Int32ITy) ||
        (zero && zero->getOutput().getElementType() != kind)) {
      continue;
    }
    DequantizedConstant d{
        stored, kind == ElemKind::Int8QTy ? kind : ElemKind::Int32QTy,
        std::vector<float>(n), std::vector<int32_t>(n, 0), unsigned(axis)};
    auto scales = scale->getPayload().getHandle<float>();
    for (size_t i = 0; i < n; ++i) {
      d.scales[i] = scales.raw(i);
      if (zero && kind == ElemKind::Int8QTy) {
        d.offsets[i] = zero->getPayload().getHandle<int8_t>().raw(i);
      } else if (zero) {
        d.offsets[i] = zero->getPayload().getHandle<int32_t>().raw(i);
      }
    }
    folded[result] = std::move(d);
  }
  return folded;
}

void fuseQuantizedChains(Function &F, const DequantizedConstants &folded) {
  holdUInt8AsInt8(F);
  std::vector<QuantizeNode *> quantizations;
  for (Node &N : F.getNodes()) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
    if (Q && Q->getResult().getElementType() == ElemKind::Int8QTy &&
        Q->getInput().getElementType() == ElemKind::FloatTy) {
      quantizations.push_back(Q);
    }
  }
  for (QuantizeNode *Q : quantizations) {
    if (!fuseConvolution(F, Q, folded)) {
      fuseMatrixProduct(F, Q, folded);
    }
  }
}

} // namespace tarq
