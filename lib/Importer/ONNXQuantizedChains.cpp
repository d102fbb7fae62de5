// The quantized operators that ONNX quantization tools write as float ones
// between QuantizeLinear and DequantizeLinear nodes: once a model is loaded,
// each chain Dequantize -> Conv, Gemm or MatMul (-> Relu or Clip) ->
// Quantize whose float computation is that of the quantized operator
// becomes the quantized operator, so that it runs on the int8 kernels; so
// do the chains of element-wise functions of one value (a table of its 256
// stored values), of Add, Sub and Mul (with a Relu or Clip after them, the
// clamp of their stored result), average pooling and Concat; data
// movement and maximum pooling run on the stored values; and a uint8 value
// that only dequantization reads, directly or through data movement, is
// held as int8 with its zero point 128 lower.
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
// The other chains: a function f of one int8 value, whatever float nodes
// and Quantize -> Dequantize pairs compute it, takes 256 values, which a
// table holds as the chain computes and rounds them, and so does a table
// hold a Quantize of a Dequantize of other parameters (the requantization
// of each input of a Concat, or a pair the model writes) exactly as the
// pair computes it; the quantized Add, Sub and Mul and the average compute
// the real sum, product or mean of their stored operands and round it once,
// as the Quantize does (one step at most, as above). Moving, repeating or
// picking values commutes with a Dequantize, a Quantize of the same
// parameters and the shift of uint8 values to int8, and so does a maximum,
// as every increasing map does. A node whose quantized form would compute
// something else (a Softmax, a normalization), or an operand that no
// Dequantize gives, leaves its chain in float.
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

#include "llvm/ADT/DenseSet.h"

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

/// The float value that the quantize \p Q quantizes, with the Relu or Clip
/// between them taken off into \p act; \p act is null when there is none.
/// Either is a monotone clamp, which the Quantize turns into a clamp of the
/// stored values: Q(max(y, 0)) = max(Q(y), Q(0)), and so for Clip.
NodeValue quantizedFloat(QuantizeNode *Q, Node *&act) {
  NodeValue y = Q->getInput();
  act = llvm::isa<ReluNode>(y.getNode()) || llvm::isa<ClipNode>(y.getNode())
            ? y.getNode()
            : nullptr;
  if (act) {
    if (!usedOnce(y)) {
      return NodeValue();
    }
    y = act->getNthInput(0);
  }
  return usedOnce(y) ? y : NodeValue();
}

/// The result \p r of the quantized operator standing for \p Q's chain,
/// with the chain's Relu or Clip after it; \p Q's users read it.
void replaceChain(Function &F, QuantizeNode *Q, Node *act, NodeValue r) {
  if (auto *relu = llvm::dyn_cast_or_null<ReluNode>(act)) {
    r = F.createRELU(relu->getName(), r, r.getType())->getResult();
  } else if (auto *clip = llvm::dyn_cast_or_null<ClipNode>(act)) {
    r = F.createClip(clip->getName(), r, r.getType(), clip->getMin(),
                     clip->getMax())
            ->getResult();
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

/// Dequantize -> Transpose -> Conv (NHWC) -> Transpose [-> Relu or Clip] ->
/// Quantize, as the importer loads an ONNX Conv: a quantized convolution of
/// the int8 input over an int8 filter constant, tensorwise or channelwise.
bool fuseConvolution(Function &F, QuantizeNode *Q,
                     const DequantizedConstants &folded) {
  Node *act;
  NodeValue y = quantizedFloat(Q, act);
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
  replaceChain(F, Q, act, F.createTranspose(name, r, NHWC2NCHW));
  return true;
}

/// Dequantize -> Gemm (alpha = beta = 1, A not transposed) or 2-D MatMul,
/// over an int8 weight constant [-> Relu or Clip] -> Quantize: a quantized
/// fully-connected layer, or with a scale per output column a channelwise
/// quantized convolution of a 1x1 kernel over the rows as 1x1 images.
bool fuseMatrixProduct(Function &F, QuantizeNode *Q,
                       const DequantizedConstants &folded) {
  Node *act;
  NodeValue y = quantizedFloat(Q, act);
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
    replaceChain(F, Q, act,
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
  replaceChain(F, Q, act, F.createReshape(name, r, {rows, columns}));
  return true;
}

/// Whether \p N only moves, repeats or picks the values of its one input:
/// then it commutes with a Dequantize and with a Quantize (of the input's
/// scale and zero point), and with the shift of a uint8 value to int8.
/// A maximum commutes with them too, as every increasing map does, when
/// nothing reads where it found its values.
bool movesData(const Node *N) {
  if (N->getNumInputs() != 1) {
    return false;
  }
  switch (N->getKind()) {
  case Kinded::Kind::TransposeNodeKind:
  case Kinded::Kind::ReshapeNodeKind:
  case Kinded::Kind::BroadcastNodeKind:
  case Kinded::Kind::TileNodeKind:
  case Kinded::Kind::SliceNodeKind:
  case Kinded::Kind::FlipNodeKind:
  case Kinded::Kind::SpaceToDepthNodeKind:
  case Kinded::Kind::ResizeNearestNodeKind:
    return true;
  case Kinded::Kind::MaxPoolNodeKind:
    return !llvm::cast<MaxPoolNode>(N)->getArgmax().getNumUsers();
  default:
    return false;
  }
}

/// The nodes that a rewrite below left unread. They stay in the function
/// until dead code elimination, since the loader still knows them by their
/// ONNX names, and they are no readers of what they read.
using DeadNodes = llvm::DenseSet<const Node *>;

/// Whether the function still needs what \p U computes.
bool liveReader(const Node *U, const DeadNodes &dead) {
  return !dead.count(U) && (U->hasUsers() || U->hasSideEffects());
}

/// Whether one live node reads \p v.
bool readOnce(NodeValue v, const DeadNodes &dead) {
  unsigned readers = 0;
  for (const NodeUse &U : v.getUsers()) {
    readers += liveReader(U.getUser(), dead);
  }
  return readers == 1;
}

/// A copy of the data-moving \p N that reads \p input, its result of
/// \p input's element kind, scale and zero point.
Node *moveOver(Function &F, Node *N, NodeValue input) {
  Node *moved = F.addNode(N->clone());
  moved->setNthInput(0, input);
  moved->setType(0, F.getParent()->uniqueTypeWithNewShape(input.getType(),
                                                          N->dims(0)));
  return moved;
}

/// Moves each data-moving node that reads a dequantization of int8 data
/// above it, N(Dequantize(x)) = Dequantize(N(x)): the same values, and the
/// chains below then start at a Dequantize.
void moveDataAboveDequantize(Function &F, DeadNodes &dead) {
  std::vector<Node *> nodes;
  for (Node &N : F.getNodes()) {
    nodes.push_back(&N);
  }
  // Nodes are in the order they were made, so each reader comes after
  // what it reads and sees its input already moved.
  for (Node *N : nodes) {
    if (!movesData(N) || !N->getNthResult(0).getNumUsers() ||
        N->getElementType(0) != ElemKind::FloatTy) {
      continue;
    }
    auto *DQ = llvm::dyn_cast<DequantizeNode>(N->getNthInput(0).getNode());
    if (!DQ || DQ->getInput().getElementType() != ElemKind::Int8QTy ||
        DQ->getResult().getElementType() != ElemKind::FloatTy) {
      continue;
    }
    Node *moved = moveOver(F, N, DQ->getInput());
    N->getNthResult(0).replaceAllUsesOfWith(
        F.createDequantize(DQ->getName(), moved->getNthResult(0),
                           N->getType(0))
            ->getResult());
    dead.insert(N);
  }
}

/// Q(N(y)) = N(Q(y)) for a data-moving N that only \p Q reads: moves \p Q
/// above every such node and returns the Quantize that then reads the
/// values computed.
QuantizeNode *moveQuantizeAboveData(Function &F, QuantizeNode *Q,
                                    DeadNodes &dead) {
  Module &M = *F.getParent();
  for (;;) {
    NodeValue y = Q->getInput();
    Node *N = y.getNode();
    if (!movesData(N) || !readOnce(y, dead) ||
        N->getNthInput(0).getElementType() != ElemKind::FloatTy) {
      return Q;
    }
    NodeValue in = N->getNthInput(0);
    QuantizeNode *inner = F.createQuantize(
        Q->getName(), in,
        M.uniqueTypeWithNewShape(Q->getResult().getType(), in.dims()));
    Node *moved = moveOver(F, N, inner->getResult());
    Q->getResult().replaceAllUsesOfWith(moved->getNthResult(0));
    dead.insert(Q);
    dead.insert(N);
    Q = inner;
  }
}

/// The int8 data that \p v dequantizes, of its dims, or an empty value.
NodeValue int8Operand(NodeValue v, llvm::ArrayRef<dim_t> dims) {
  NodeValue x = dequantizedInt8(v);
  return x.getNode() && x.dims() == dims ? x : NodeValue();
}

/// The one value of every element of \p v, when \p v is a Splat, a constant
/// of equal elements or a copy of one that moves data.
bool uniformValue(NodeValue v, float &value) {
  Node *N = v.getNode();
  if (auto *S = llvm::dyn_cast<SplatNode>(N)) {
    value = S->getValue();
    return true;
  }
  if (auto *C = llvm::dyn_cast<Constant>(N)) {
    if (C->getOutput().getElementType() != ElemKind::FloatTy) {
      return false;
    }
    auto H = C->getPayload().getHandle<float>();
    const size_t n = H.size();
    if (!n) {
      return false;
    }
    value = H.raw(0);
    for (size_t i = 1; i < n; ++i) {
      // Bit for bit, so that -0 and NaN count as themselves.
      if (std::memcmp(&H.raw(i), &value, sizeof(float))) {
        return false;
      }
    }
    return true;
  }
  return N->getNumInputs() == 1 && movesData(N) &&
         uniformValue(N->getNthInput(0), value);
}

/// Operands of the steps below: the chain's input x, none, and what a
/// chain cannot compute.
constexpr int chainInput = -1, noOperand = -2, notInChain = -3;

/// One step of an element-wise float computation of one int8 value x:
/// the result of `kind` over earlier steps (by index), or a constant.
struct Step {
  Kinded::Kind kind;
  int lhs = noOperand, rhs = noOperand;
  float a = 0, b = 0;
};

/// An element-wise float function of the codes of one int8 value, as the
/// chain of float nodes between a Dequantize of it and a Quantize computes
/// it, the Quantize -> Dequantize pairs inside the chain included.
class ElementwiseChain {
  std::vector<Step> steps_;
  llvm::DenseMap<const Node *, int> index_;
  /// The nodes that only the chain may read.
  std::vector<const Node *> inner_;
  /// The nodes of index_ in the order they entered it.
  std::vector<const Node *> added_;
  NodeValue source_;
  llvm::ArrayRef<dim_t> dims_;

  int note(const Node *N, int step) {
    added_.push_back(N);
    return index_[N] = step;
  }

  int add(const Node *N, Step s) {
    steps_.push_back(s);
    return note(N, int(steps_.size()) - 1);
  }

  /// What the chain holds, to go back to when a branch fails.
  struct Mark {
    size_t steps, inner, added;
    NodeValue source;
  };
  Mark mark() const {
    return {steps_.size(), inner_.size(), added_.size(), source_};
  }
  void restore(const Mark &m) {
    steps_.resize(m.steps);
    inner_.resize(m.inner);
    while (added_.size() > m.added) {
      index_.erase(added_.back());
      added_.pop_back();
    }
    source_ = m.source;
  }

  /// The step that computes \p v, or notInChain.
  int visit(NodeValue v) {
    Node *N = v.getNode();
    auto it = index_.find(N);
    if (it != index_.end()) {
      return it->second;
    }
    float value;
    if (v.getElementType() == ElemKind::FloatTy && uniformValue(v, value)) {
      Step s{Kinded::Kind::SplatNodeKind};
      s.a = value;
      return add(N, s);
    }
    if (v.dims() != dims_) {
      return notInChain;
    }
    if (auto *DQ = llvm::dyn_cast<DequantizeNode>(N)) {
      // A Quantize -> Dequantize pair inside the chain rounds to its
      // stored values, where the chain computes what the Quantize reads;
      // else the Dequantize is of the chain's input.
      auto *inner = llvm::dyn_cast<QuantizeNode>(DQ->getInput().getNode());
      if (inner && inner->getResult().getElementType() == ElemKind::Int8QTy &&
          inner->getInput().getElementType() == ElemKind::FloatTy &&
          evaluable(inner->getInput().getNode())) {
        const Mark before = mark();
        const int in = visit(inner->getInput());
        if (in != notInChain) {
          const TypeRef T = inner->getResult().getType();
          Step s{Kinded::Kind::QuantizeNodeKind, in};
          s.a = T->getScale();
          s.b = float(T->getOffset());
          note(inner, in);
          inner_.push_back(inner);
          inner_.push_back(N);
          return add(N, s);
        }
        restore(before);
      }
      NodeValue x = DQ->getInput();
      if (x.getElementType() != ElemKind::Int8QTy ||
          (source_.getNode() && source_ != x)) {
        return notInChain;
      }
      source_ = x;
      return note(N, chainInput);
    }
    if (!evaluable(N) || v.getElementType() != ElemKind::FloatTy) {
      return notInChain;
    }
    Step s{N->getKind()};
    if (auto *C = llvm::dyn_cast<ClipNode>(N)) {
      s.a = C->getMin(), s.b = C->getMax();
    } else if (auto *L = llvm::dyn_cast<LeakyReluNode>(N)) {
      s.a = L->getAlpha();
    }
    s.lhs = visit(N->getNthInput(0));
    if (s.lhs == notInChain) {
      return notInChain;
    }
    if (N->getNumInputs() == 2) {
      s.rhs = visit(N->getNthInput(1));
      if (s.rhs == notInChain) {
        return notInChain;
      }
    }
    inner_.push_back(N);
    return add(N, s);
  }

public:
  /// The kinds whose float function the chain evaluates.
  static bool evaluable(const Node *N) {
    switch (N->getKind()) {
    case Kinded::Kind::SigmoidNodeKind:
    case Kinded::Kind::TanhNodeKind:
    case Kinded::Kind::ExpNodeKind:
    case Kinded::Kind::ReluNodeKind:
    case Kinded::Kind::ClipNodeKind:
    case Kinded::Kind::LeakyReluNodeKind:
    case Kinded::Kind::NegNodeKind:
    case Kinded::Kind::AbsNodeKind:
      return N->getNumInputs() == 1;
    case Kinded::Kind::AddNodeKind:
    case Kinded::Kind::SubNodeKind:
    case Kinded::Kind::MulNodeKind:
    case Kinded::Kind::DivNodeKind:
    case Kinded::Kind::MaxNodeKind:
    case Kinded::Kind::MinNodeKind:
      return true;
    default:
      return false;
    }
  }

  /// The chain that computes \p y from one int8 value, where every node in
  /// it but \p y is read by the chain only; false when there is none.
  bool build(NodeValue y, const DeadNodes &dead) {
    dims_ = y.dims();
    if (!evaluable(y.getNode()) || visit(y) < 0 || !source_.getNode()) {
      return false;
    }
    for (const Node *N : inner_) {
      if (N == y.getNode()) {
        continue;
      }
      for (const NodeUse &U : N->getUsers()) {
        if (!index_.count(U.getUser()) && liveReader(U.getUser(), dead)) {
          return false;
        }
      }
    }
    return true;
  }

  NodeValue source() const { return source_; }

  /// The chain's value at \p x, in float as the float nodes compute it.
  float operator()(float x) const {
    std::vector<float> v(steps_.size());
    auto at = [&](int i) {
      return i == chainInput ? x : i == noOperand ? 0.0f : v[size_t(i)];
    };
    for (size_t i = 0, e = steps_.size(); i < e; ++i) {
      const Step &s = steps_[i];
      const float l = at(s.lhs), r = at(s.rhs);
      switch (s.kind) {
      case Kinded::Kind::SplatNodeKind:
        v[i] = s.a;
        break;
      case Kinded::Kind::QuantizeNodeKind: {
        const float q = std::nearbyint(l / s.a) + s.b;
        v[i] = (std::fmin(std::fmax(q, -128.0f), 127.0f) - s.b) * s.a;
        break;
      }
      case Kinded::Kind::SigmoidNodeKind:
        v[i] = 1.0f / (1.0f + std::exp(-l));
        break;
      case Kinded::Kind::TanhNodeKind:
        v[i] = std::tanh(l);
        break;
      case Kinded::Kind::ExpNodeKind:
        v[i] = std::exp(l);
        break;
      case Kinded::Kind::ReluNodeKind:
        v[i] = l > 0.0f ? l : 0.0f;
        break;
      case Kinded::Kind::ClipNodeKind:
        v[i] = std::fmin(std::fmax(l, s.a), s.b);
        break;
      case Kinded::Kind::LeakyReluNodeKind:
        v[i] = l < 0.0f ? s.a * l : l;
        break;
      case Kinded::Kind::NegNodeKind:
        v[i] = -l;
        break;
      case Kinded::Kind::AbsNodeKind:
        v[i] = std::fabs(l);
        break;
      case Kinded::Kind::AddNodeKind:
        v[i] = l + r;
        break;
      case Kinded::Kind::SubNodeKind:
        v[i] = l - r;
        break;
      case Kinded::Kind::MulNodeKind:
        v[i] = l * r;
        break;
      case Kinded::Kind::DivNodeKind:
        v[i] = l / r;
        break;
      case Kinded::Kind::MaxNodeKind:
        v[i] = std::fmax(l, r);
        break;
      default:
        v[i] = std::fmin(l, r);
        break;
      }
    }
    return v.back();
  }
};

/// Dequantize -> element-wise float nodes of that one value (Sigmoid,
/// x * Sigmoid(x), a Clip, ..., with Quantize -> Dequantize pairs among
/// them) -> Quantize: a function of the 256 stored values, a table that
/// holds each one's result as the chain computes and rounds it.
bool fuseTable(Function &F, QuantizeNode *Q, const DeadNodes &dead) {
  NodeValue y = Q->getInput();
  ElementwiseChain chain;
  if (!chain.build(y, dead)) {
    return false;
  }
  Q->getResult().replaceAllUsesOfWith(
      F.createIntLookupTable(y.getNode()->getName(), chain.source(), chain,
                             Q->getResult().getType())
          ->getResult());
  return true;
}

/// The float arithmetic that \p Q's chain ends in, with the Relu or Clip
/// after it taken off into \p act: a Quantize -> Dequantize pair between the
/// two of \p Q's own parameters changes no value that reaches \p Q, as
/// Q(max(DQ(q), 0)) = max(q, Q(0)) for every stored q.
Node *activatedArithmetic(QuantizeNode *Q, Node *&act, const DeadNodes &dead) {
  act = nullptr;
  NodeValue y = Q->getInput();
  Node *N = y.getNode();
  if (llvm::isa<ReluNode>(N) || llvm::isa<ClipNode>(N)) {
    act = N;
    y = N->getNthInput(0);
    if (!readOnce(y, dead)) {
      return nullptr;
    }
    auto *DQ = llvm::dyn_cast<DequantizeNode>(y.getNode());
    auto *inner = DQ ? llvm::dyn_cast<QuantizeNode>(DQ->getInput().getNode())
                     : nullptr;
    if (inner && inner->getResult().getType() == Q->getResult().getType() &&
        readOnce(inner->getResult(), dead) &&
        readOnce(inner->getInput(), dead)) {
      y = inner->getInput();
    }
  }
  N = y.getNode();
  return llvm::isa<AddNode>(N) || llvm::isa<SubNode>(N) ||
                 llvm::isa<MulNode>(N)
             ? N
             : nullptr;
}

/// Dequantize -> Add, Sub or Mul of two int8 values of the result's shape
/// [-> Relu or Clip] -> Quantize: the quantized operator, whose
/// requantization rounds the exact sum or product once, as the Quantize
/// does, then the chain's clamp of the stored values (none at all where
/// the result's range starts at the clamp: the optimizer drops it).
bool fuseArithmetic(Function &F, QuantizeNode *Q, const DeadNodes &dead) {
  Node *act;
  Node *N = activatedArithmetic(Q, act, dead);
  if (!N) {
    return false;
  }
  const TypeRef outTy = Q->getResult().getType();
  NodeValue a = int8Operand(N->getNthInput(0), outTy->dims());
  NodeValue b = int8Operand(N->getNthInput(1), outTy->dims());
  if (!a.getNode() || !b.getNode()) {
    return false;
  }
  NodeValue r;
  if (llvm::isa<AddNode>(N)) {
    r = F.createAdd(N->getName(), outTy, a, b)->getResult();
  } else if (llvm::isa<SubNode>(N)) {
    r = F.createSub(N->getName(), outTy, a, b)->getResult();
  } else {
    r = F.createMul(N->getName(), outTy, a, b)->getResult();
  }
  replaceChain(F, Q, act, r);
  return true;
}

/// Dequantize -> AvgPool -> Quantize: the quantized average, which divides
/// the exact sum of the stored values and rounds once into the result's
/// parameters.
bool fuseAveragePool(Function &F, QuantizeNode *Q) {
  auto *P = llvm::dyn_cast<AvgPoolNode>(Q->getInput().getNode());
  if (!P) {
    return false;
  }
  NodeValue x = dequantizedInt8(P->getInput());
  if (!x.getNode()) {
    return false;
  }
  Q->getResult().replaceAllUsesOfWith(
      F.createAvgPool(P->getName(), x, Q->getResult().getType(),
                      P->getKernels(), P->getStrides(), P->getPads(),
                      ConvolutionLayout(P->getLayout()),
                      P->getCountIncludePads())
          ->getResult());
  return true;
}

/// The int8 \p x requantized to \p T, of x's dims, as a Dequantize ->
/// Quantize pair of the model computes it: (q - z) * s in float, divided by
/// T's scale, rounded half to even and saturated; a table of x's 256 codes.
/// A rescale would do as well, but the optimizer merges a rescale into the
/// node that computes x, which then rounds onto T's grid once in place of
/// the model's two roundings, the first onto x's own grid.
NodeValue requantized(Function &F, llvm::StringRef name, NodeValue x,
                      TypeRef T) {
  const TypeRef from = x.getType();
  if (from == T) {
    return x;
  }
  std::vector<int8_t> table(256);
  for (int q = -128; q < 128; ++q) {
    const float v = float(q - from->getOffset()) * from->getScale();
    const float r = std::nearbyint(v / T->getScale()) + float(T->getOffset());
    table[size_t(q + 128)] = int8_t(std::fmin(std::fmax(r, -128.0f), 127.0f));
  }
  return F.createIntLookupTable<int8_t>(name, x, table, T)->getResult();
}

/// Dequantize -> Concat -> Quantize: the concatenation of the int8 inputs,
/// each requantized to the result's parameters where its own differ (one
/// rounding, as the Quantize's).
bool fuseConcat(Function &F, QuantizeNode *Q) {
  auto *C = llvm::dyn_cast<ConcatNode>(Q->getInput().getNode());
  if (!C) {
    return false;
  }
  Module &M = *F.getParent();
  const TypeRef outTy = Q->getResult().getType();
  std::vector<NodeValue> inputs;
  for (NodeValue in : C->getInputs()) {
    NodeValue x = dequantizedInt8(in);
    if (!x.getNode()) {
      return false;
    }
    inputs.push_back(requantized(F, C->getName(), x,
                                 M.uniqueTypeWithNewShape(outTy, x.dims())));
  }
  Q->getResult().replaceAllUsesOfWith(
      F.createConcat(C->getName(), inputs, C->getDim(), outTy)->getResult());
  return true;
}

/// The quantized operator that \p Q's chain means, if any: the element-wise
/// tables, arithmetic, average pooling and concatenation, with the data
/// movement between the operator and \p Q taken below \p Q first.
bool fuseQuantizedOperator(Function &F, QuantizeNode *Q, DeadNodes &dead) {
  Q = moveQuantizeAboveData(F, Q, dead);
  if (!readOnce(Q->getInput(), dead)) {
    return false;
  }
  // An activation after arithmetic clamps the arithmetic's result, before a
  // table of it would be tried.
  Node *act = nullptr;
  if (activatedArithmetic(Q, act, dead) && act && fuseArithmetic(F, Q, dead)) {
    return true;
  }
  return fuseTable(F, Q, dead) || fuseArithmetic(F, Q, dead) ||
         fuseAveragePool(F, Q) || fuseConcat(F, Q);
}

/// The nodes that move the uint8 values of \p v to where they are read:
/// the data-moving nodes, into \p moved, and the graph outputs, into
/// \p saves; false when anything else reads them.
bool readersOfUInt8(NodeValue v, std::vector<Node *> &moved,
                    std::vector<SaveNode *> &saves) {
  for (const NodeUse &U : v.getUsers()) {
    Node *N = U.getUser();
    if (llvm::isa<DequantizeNode>(N)) {
      continue;
    }
    if (auto *S = llvm::dyn_cast<SaveNode>(N)) {
      saves.push_back(S);
      continue;
    }
    if (!movesData(N) ||
        !readersOfUInt8(N->getNthResult(0), moved, saves)) {
      return false;
    }
    moved.push_back(N);
  }
  return true;
}

/// Holds as int8 [s, z - 128] each uint8 [s, z] quantization whose values
/// reach dequantizations only, directly or through nodes that move data:
/// clip(round(x / s) + z, 0, 255) - 128 is clip(round(x / s) + z - 128,
/// -128, 127), the moves commute with the shift, and each Dequantize
/// subtracts the zero point it reads in the type, so every dequantized
/// value stays. A graph output among the readers is given its uint8 values
/// back by a Dequantize and a Quantize of its own parameters, as its
/// placeholder holds them.
void holdUInt8AsInt8(Function &F) {
  Module &M = *F.getParent();
  std::vector<QuantizeNode *> quantizations;
  for (Node &N : F.getNodes()) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
    if (Q && Q->getResult().getElementType() == ElemKind::UInt8QTy &&
        Q->hasUsers()) {
      quantizations.push_back(Q);
    }
  }
  for (QuantizeNode *Q : quantizations) {
    std::vector<Node *> moved;
    std::vector<SaveNode *> saves;
    if (!readersOfUInt8(Q->getResult(), moved, saves) ||
        (moved.empty() && !saves.empty())) {
      continue;
    }
    std::vector<TypeRef> saved;
    for (SaveNode *S : saves) {
      saved.push_back(S->getInput().getType());
    }
    auto shifted = [&](TypeRef T) {
      return M.uniqueType(ElemKind::Int8QTy, T->dims(), T->getScale(),
                          T->getOffset() - 128);
    };
    Q->setType(QuantizeNode::ResultIdx, shifted(Q->getResult().getType()));
    for (Node *N : moved) {
      N->setType(0, shifted(N->getType(0)));
    }
    for (size_t i = 0, e = saves.size(); i < e; ++i) {
      SaveNode *S = saves[i];
      NodeValue v = F.createDequantize(S->getName(), S->getInput(),
                                       ElemKind::FloatTy)
                        ->getResult();
      S->setNthInput(SaveNode::InputIdx,
                     F.createQuantize(S->getName(), v, saved[i])->getResult());
    }
  }
}

/// Each Quantize left that reads a Dequantize of int8 data of other
/// parameters than its own, the model's requantization, as a table.
void requantizePairs(Function &F) {
  std::vector<QuantizeNode *> pairs;
  for (Node &N : F.getNodes()) {
    auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
    auto *DQ =
        Q ? llvm::dyn_cast<DequantizeNode>(Q->getInput().getNode()) : nullptr;
    if (DQ && Q->hasUsers() &&
        Q->getResult().getElementType() == ElemKind::Int8QTy &&
        DQ->getInput().getElementType() == ElemKind::Int8QTy &&
        DQ->getInput().getType() != Q->getResult().getType()) {
      pairs.push_back(Q);
    }
  }
  for (QuantizeNode *Q : pairs) {
    NodeValue x =
        llvm::cast<DequantizeNode>(Q->getInput().getNode())->getInput();
    Q->getResult().replaceAllUsesOfWith(
        requantized(F, Q->getName(), x, Q->getResult().getType()));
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
  auto int8Quantizations = [&F] {
    std::vector<QuantizeNode *> quantizations;
    for (Node &N : F.getNodes()) {
      auto *Q = llvm::dyn_cast<QuantizeNode>(&N);
      if (Q && Q->getResult().getElementType() == ElemKind::Int8QTy &&
          Q->getInput().getElementType() == ElemKind::FloatTy &&
          Q->hasUsers()) {
        quantizations.push_back(Q);
      }
    }
    return quantizations;
  };
  for (QuantizeNode *Q : int8Quantizations()) {
    if (!fuseConvolution(F, Q, folded)) {
      fuseMatrixProduct(F, Q, folded);
    }
  }
  // A matrix product may read its input through a Reshape or a Flatten.
  DeadNodes dead;
  moveDataAboveDequantize(F, dead);
  for (QuantizeNode *Q : int8Quantizations()) {
    fuseMatrixProduct(F, Q, folded);
  }
  // From the outputs back, so that a chain through Quantize -> Dequantize
  // pairs is seen whole before its pieces are.
  std::vector<QuantizeNode *> quantizations = int8Quantizations();
  for (auto it = quantizations.rbegin(), e = quantizations.rend(); it != e;
       ++it) {
    if ((*it)->hasUsers()) {
      fuseQuantizedOperator(F, *it, dead);
    }
  }
  requantizePairs(F);
}

} // namespace tarq
