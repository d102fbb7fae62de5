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

constexpr unsigned NHWC2NCHW[] = {0, 3, 1, 2};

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

/// The constant of \p kind that \p v dequantizes, a Dequantize node or a
/// dequantization \p folded while loading; null when there is none.
Constant *dequantizedConstant(Function &F, NodeValue v,
                              const DequantizedConstants &folded,
                              ElemKind kind) {
  if (auto *DQ = llvm::dyn_cast<DequantizeNode>(v.getNode())) {
    auto *C = llvm::dyn_cast<Constant>(DQ->getInput().getNode());
    return C && C->getOutput().getElementType() == kind ? C : nullptr;
  }
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  auto it = C ? folded.find(C) : folded.end();
  if (it == folded.end() || it->second.kind != kind) {
    return nullptr;
  }
  // The stored values under their quantization parameters.
  const DequantizedConstant &d = it->second;
  Module &M = *F.getParent();
  Constant *Q = M.createConstant(
      M.uniqueType(kind, C->getOutput().dims(), d.scale, d.offset),
      d.stored->getName());
  std::memcpy(Q->getPayloadMutable().getUnsafePtr(),
              d.stored->getPayload().getUnsafePtr(),
              Q->getPayload().getSizeInBytes());
  return Q;
}

/// Whether \p T, a transpose, has the shuffle \p shuffle.
bool shuffles(const TransposeNode *T, llvm::ArrayRef<unsigned> shuffle) {
  return T && T->getShuffle() == shuffle;
}

/// The int32 bias of scale \p accScale (the product of the input's and the
/// filter's scales) for \p n outputs that the float bias \p bias means: a
/// dequantized int32 constant of that scale (to a relative 2^-20, which a
/// tool's float rounding of the product keeps) and zero point 0, or the
/// zeros the importer gives a convolution without one; else empty.
NodeValue int32Bias(Function &F, NodeValue bias, float accScale, dim_t n,
                    const DequantizedConstants &folded, llvm::StringRef name) {
  Constant *stored =
      bias.getNode() ? dequantizedConstant(F, bias, folded, ElemKind::Int32QTy)
                     : nullptr;
  if (stored) {
    TypeRef T = stored->getOutput().getType();
    if (T->getOffset() != 0 || T->dims().size() != 1 || T->dims()[0] != n ||
        !(std::fabs(double(T->getScale()) - double(accScale)) <=
          std::ldexp(double(accScale), -20))) {
      return NodeValue();
    }
    bias = stored->getOutput();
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
      M.uniqueType(ElemKind::Int32QTy, {n}, accScale, 0), name.str() + ".bias");
  Tensor &payload = out->getPayloadMutable();
  payload.zero();
  if (bias.getNode()) {
    const Tensor &from = llvm::cast<Constant>(bias.getNode())->getPayload();
    std::memcpy(payload.getUnsafePtr(), from.getUnsafePtr(),
                payload.getSizeInBytes());
  }
  return out->getOutput();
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

/// Dequantize -> Transpose -> Conv (NHWC) -> Transpose [-> Relu] ->
/// Quantize, as the importer loads an ONNX Conv: a quantized convolution of
/// the int8 input over a per-tensor int8 filter constant.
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
  Constant *w = x.getNode() ? dequantizedConstant(F, filterT->getInput(),
                                                  folded, ElemKind::Int8QTy)
                            : nullptr;
  if (!w) {
    return false;
  }
  const float accScale =
      x.getType()->getScale() * w->getOutput().getType()->getScale();
  const dim_t depth = conv->getResult().dims()[3];
  NodeValue bias =
      int32Bias(F, conv->getBias(), accScale, depth, folded, conv->getName());
  if (!bias.getNode()) {
    return false;
  }
  const TypeRef qTy = Q->getResult().getType();
  Module &M = *F.getParent();
  TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, conv->getResult().dims(),
                               qTy->getScale(), qTy->getOffset());
  const llvm::StringRef name = conv->getName();
  auto *qconv = F.createConv(name, F.createTranspose(name, x, NCHW2NHWC),
                             F.createTranspose(name, w->getOutput(), NCHW2NHWC),
                             bias, outTy, conv->getKernels(),
                             conv->getStrides(), conv->getPads(),
                             conv->getGroup(), conv->getDilation(), NHWC);
  replaceChain(F, Q, relu, F.createTranspose(name, qconv, NHWC2NCHW));
  return true;
}

/// Dequantize -> Gemm (alpha = beta = 1, A not transposed) or 2-D MatMul,
/// over a per-tensor int8 weight constant [-> Relu] -> Quantize: a
/// quantized fully-connected layer.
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
  Constant *w = x.getNode()
                    ? dequantizedConstant(F, b, folded, ElemKind::Int8QTy)
                    : nullptr;
  if (!w) {
    return false;
  }
  const float accScale =
      x.getType()->getScale() * w->getOutput().getType()->getScale();
  NodeValue bias = int32Bias(F, c, accScale, y.dims()[1], folded, name);
  if (!bias.getNode()) {
    return false;
  }
  NodeValue weights = w->getOutput();
  if (transB) {
    weights = F.createTranspose(name, weights, {1, 0})->getResult();
  }
  const TypeRef qTy = Q->getResult().getType();
  TypeRef outTy = F.getParent()->uniqueType(ElemKind::Int8QTy, y.dims(),
                                            qTy->getScale(), qTy->getOffset());
  replaceChain(
      F, Q, relu,
      F.createFullyConnected(name, x, weights, bias, outTy)->getResult());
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

} // namespace

DequantizedConstants foldedDequantizations(
    const onnx::GraphProto &graph,
    llvm::function_ref<Constant *(llvm::StringRef)> constantNamed) {
  DequantizedConstants folded;
  auto scalar = [](const Constant *C) {
    llvm::ArrayRef<dim_t> dims = C->getOutput().dims();
    return dims.empty() || (dims.size() == 1 && dims[0] == 1);
  };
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
    if (!result || !stored || !scale || !scalar(scale) ||
        scale->getOutput().getElementType() != ElemKind::FloatTy ||
        (zero && !scalar(zero)) ||
        result->getOutput().getElementType() != ElemKind::FloatTy) {
      continue;
    }
    const ElemKind kind = stored->getOutput().getElementType();
    int32_t offset = 0;
    if (kind == ElemKind::Int8QTy) {
      if (zero && zero->getOutput().getElementType() != ElemKind::Int8QTy) {
        continue;
      }
      offset = zero ? zero->getPayload().getHandle<int8_t>().raw(0) : 0;
    } else if (kind == ElemKind::Int32ITy) {
      if (zero && zero->getOutput().getElementType() != ElemKind::Int32ITy) {
        continue;
      }
      offset = zero ? zero->getPayload().getHandle<int32_t>().raw(0) : 0;
    } else {
      continue;
    }
    folded[result] = {stored,
                      kind == ElemKind::Int8QTy ? kind : ElemKind::Int32QTy,
                      scale->getPayload().getHandle<float>().raw(0), offset};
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
