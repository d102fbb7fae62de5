// The interpreter's rewrites of a lowered graph: quantized fully-connected
// layers and channelwise-quantized convolutions get int32 biases, the only
// bias kinds their kernels read; float clips that lowering split into a
// Max and a Min against splats are clips again, or run inside the float
// convolution they follow.

#include "tarq/Backends/Interpreter/Interpreter.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Base/Base.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tarq {

namespace {

/// \p x / \p scale rounded to nearest, ties to even, saturated to int32. A
/// quotient that is not a number stores 0.
int32_t quantizeBiasValue(float x, float scale) {
  const float q = std::nearbyint(x / scale);
  if (std::isnan(q)) {
    return 0;
  }
  if (q >= 2147483648.0f) {
    return INT32_MAX;
  }
  if (q <= -2147483648.0f) {
    return INT32_MIN;
  }
  return int32_t(q);
}

/// The float constant behind \p v, or null.
Constant *floatConstant(NodeValue v) {
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  if (!C || C->getOutput().getElementType() != ElemKind::FloatTy) {
    return nullptr;
  }
  return C;
}

bool rewriteChannelwiseConvolution(Function &F,
                                   ChannelwiseQuantizedConvolutionNode &CQC) {
  Constant *bias = floatConstant(CQC.getBias());
  Constant *filterScales = floatConstant(CQC.getFilterScales());
  if (!bias || !filterScales ||
      filterScales->getPayload().size() < bias->getPayload().size()) {
    return false;
  }
  Module &M = *F.getParent();
  const float inScale = CQC.getInput().getType()->getScale();
  const auto biasDims = bias->getPayload().dims();
  Constant *newBias = M.createConstant(ElemKind::Int32QTy, biasDims, 1.0f, 0,
                                       bias->getName());
  Constant *biasScales =
      M.createConstant(ElemKind::FloatTy, biasDims, "biasScales");
  Constant *biasOffsets =
      M.createConstant(ElemKind::Int32ITy, biasDims, "biasOffsets");
  auto oldB = bias->getHandle<float>();
  auto fS = filterScales->getHandle<float>();
  auto newB = newBias->getHandle<int32_t>();
  auto bS = biasScales->getHandle<float>();
  auto bO = biasOffsets->getHandle<int32_t>();
  for (dim_t i = 0, e = oldB.size(); i < e; ++i) {
    const float scale = fS.raw(i) * inScale;
    newB.raw(i) = quantizeBiasValue(oldB.raw(i), scale);
    bS.raw(i) = scale;
    bO.raw(i) = 0;
  }
  auto *replacement = F.createChannelwiseQuantizedConv(
      CQC.getName(), CQC.getInput(), CQC.getFilter(), newBias,
      CQC.getFilterScales(), CQC.getFilterOffsets(), biasScales, biasOffsets,
      CQC.getResult().getType(), CQC.getKernels(), CQC.getStrides(),
      CQC.getPads(), CQC.getGroup(), CQC.getDilation(),
      /*quantizeFilter=*/true, /*quantizeBias=*/true,
      quantization::Schema::Asymmetric, ElemKind::Int8QTy,
      ElemKind::Int32QTy);
  CQC.getResult().replaceAllUsesOfWith(replacement->getResult());
  return true;
}

bool rewriteFullyConnected(Function &F, FullyConnectedNode &FC) {
  NodeValue bias = FC.getBias();
  if (bias.getType()->getElementType() != ElemKind::FloatTy) {
    return false;
  }
  const float scale = FC.getInput().getType()->getScale() *
                      FC.getWeights().getType()->getScale();
  Module &M = *F.getParent();
  NodeValue newBias;
  if (Constant *C = floatConstant(bias)) {
    Tensor quantized(ElemKind::Int32QTy, C->getPayload().dims(), scale, 0);
    auto in = C->getHandle<float>();
    auto out = quantized.getHandle<int32_t>();
    for (dim_t i = 0, e = in.size(); i < e; ++i) {
      out.raw(i) = quantizeBiasValue(in.raw(i), scale);
    }
    newBias = M.createConstant(C->getName(), std::move(quantized));
  } else {
    // A bias computed at run time is quantized where it is computed; the
    // kernels read only integer biases.
    newBias = F.createQuantize(
        FC.getName().str() + ".bias", bias,
        M.uniqueType(ElemKind::Int32QTy, bias.getType()->dims(), scale, 0));
  }
  auto *replacement =
      F.createFullyConnected(FC.getName(), FC.getInput(), FC.getWeights(),
                             newBias, FC.getResult().getType(), 1);
  FC.getResult().replaceAllUsesOfWith(replacement->getResult());
  return true;
}

bool rewriteRowwiseFullyConnected(Function &F,
                                  RowwiseQuantizedFullyConnectedNode &RFC) {
  Constant *bias = floatConstant(RFC.getBias());
  auto *scales = llvm::dyn_cast<Constant>(RFC.getScales().getNode());
  auto *offsets = llvm::dyn_cast<Constant>(RFC.getOffsets().getNode());
  if (!bias || !scales || !offsets ||
      !llvm::isa<Constant>(RFC.getWeights().getNode())) {
    return false;
  }
  const Tensor &values = bias->getPayload();
  TensorQuantizationParams params;
  if (values.size() > 0) {
    params = quantization::getTensorQuantizationParams(
        values, quantization::Schema::Asymmetric, ElemKind::Int32QTy, 0,
        values.dims()[0])[0];
  }
  Module &M = *F.getParent();
  Constant *newBias = M.createConstant(
      bias->getName(),
      quantization::quantizeTensor(values, params, ElemKind::Int32QTy));
  auto *replacement = F.createRowwiseQuantizedFullyConnected(
      RFC.getName(), RFC.getInput(), RFC.getWeights(), scales, offsets,
      newBias, RFC.getResult().getType());
  RFC.getResult().replaceAllUsesOfWith(replacement->getResult());
  return true;
}

/// The splat behind \p v, or null.
const SplatNode *splatOf(NodeValue v) {
  return llvm::dyn_cast<SplatNode>(v.getNode());
}

/// The splat bound of \p N, a Max or a Min of x and a splat over a float
/// kind, when Clip(x) gives the same bits: every operand the result's type,
/// and the splat on the left (of equal operands Max and Min give the
/// second, x, as Clip does) or on the right but for a zero (Max(-0, 0) is
/// 0, the clip -0). x in \p x; null otherwise.
const SplatNode *splatBound(const Node &N, NodeValue &x) {
  TypeRef ty = N.getNthResult(0).getType();
  const NodeValue lhs = N.getNthInput(0), rhs = N.getNthInput(1);
  const SplatNode *s = splatOf(lhs);
  x = rhs;
  if (!s) {
    s = splatOf(rhs);
    x = lhs;
    if (s && s->getValue() == 0.0f) {
      return nullptr;
    }
  }
  if (!s || !isFPType(ty->getElementType()) || x.getType() != ty ||
      s->getResult().getType() != ty) {
    return nullptr;
  }
  return s;
}

/// \p x when it is the result of a float convolution without a fused
/// activation that only \p reader reads, else null.
ConvolutionNode *soleReaderConv(NodeValue x, const Node &reader) {
  auto *conv = llvm::dyn_cast<ConvolutionNode>(x.getNode());
  if (!conv || conv->hasFusedActivation() ||
      conv->getResult().getNumUsers() != 1 ||
      conv->getResult().getUsers().begin()->getUser() != &reader ||
      conv->getResult().getElementType() != ElemKind::FloatTy) {
    return nullptr;
  }
  return conv;
}

/// The convolutions to clip instead of \p x, read only by \p reader: x's
/// own, or those of every input of a concatenation that only reader reads
/// (clipping the parts clips the whole, element by element). Empty when
/// there are none.
std::vector<ConvolutionNode *> convolutionsToClip(NodeValue x,
                                                  const Node &reader) {
  if (ConvolutionNode *conv = soleReaderConv(x, reader)) {
    return {conv};
  }
  auto *cat = llvm::dyn_cast<ConcatNode>(x.getNode());
  if (!cat || cat->getResult().getNumUsers() != 1 ||
      cat->getResult().getUsers().begin()->getUser() != &reader) {
    return {};
  }
  std::vector<ConvolutionNode *> convs;
  for (NodeValue in : cat->getInputs()) {
    ConvolutionNode *conv = soleReaderConv(in, *cat);
    if (!conv) {
      return {};
    }
    convs.push_back(conv);
  }
  return convs;
}

/// Replaces \p N's result by Clip(x, lo, hi) where a Clip's bounds are
/// ordered; others keep their lowered form. Where x is made by float
/// convolutions that only \p reader (the first node of the lowered form)
/// reads, they clip each result as they store it, with the clip kernel's
/// comparisons: one pass over the result fewer.
bool replaceByClip(Function &F, Node &N, const Node &reader, NodeValue x,
                   float lo, float hi) {
  if (!(lo < hi)) {
    return false;
  }
  TypeRef ty = N.getNthResult(0).getType();
  const std::vector<ConvolutionNode *> convs = convolutionsToClip(x, reader);
  if (!convs.empty() && x.getType() == ty) {
    for (ConvolutionNode *conv : convs) {
      conv->setFusedActivation(FusedActivation::CLIP);
      conv->setFusedActivationArgs({lo, hi});
    }
    N.getNthResult(0).replaceAllUsesOfWith(x);
    return true;
  }
  auto *clip = F.createClip(N.getName(), x, ty, lo, hi);
  N.getNthResult(0).replaceAllUsesOfWith(clip->getResult());
  return true;
}

/// Min(Max(x, Splat lo), Splat hi) over a float kind, what a Clip is
/// lowered into (with the splats on either side, as splatBound takes
/// them), becomes Clip(x, lo, hi), and a lone Min(x, Splat hi) Clip(x,
/// -inf, hi): the clip kernel computes the same bits in one pass and no
/// splat is filled on every run. A Max under the Min must have no other
/// user.
bool rewriteLoweredClip(Function &F, MinNode &min) {
  NodeValue inner;
  const SplatNode *hi = splatBound(min, inner);
  if (!hi) {
    return false;
  }
  auto *max = llvm::dyn_cast<MaxNode>(inner.getNode());
  NodeValue x;
  const SplatNode *lo =
      max && max->getNumUsers() == 1 ? splatBound(*max, x) : nullptr;
  if (lo && replaceByClip(F, min, *max, x, lo->getValue(), hi->getValue())) {
    return true;
  }
  return replaceByClip(F, min, min, inner, -INFINITY, hi->getValue());
}

/// A lone Max(x, Splat lo) over a float kind (a lowered Relu) becomes
/// Clip(x, lo, +inf), which gives the same bits: the upper comparison never
/// holds. A Max under a Min is left for the Min's rewrite.
bool rewriteLoweredBound(Function &F, MaxNode &max) {
  if (max.getNumUsers() == 1) {
    auto *min = llvm::dyn_cast<MinNode>(max.getUsers().begin()->getUser());
    NodeValue inner;
    if (min && splatBound(*min, inner) && inner.getNode() == &max) {
      return false;
    }
  }
  NodeValue x;
  const SplatNode *lo = splatBound(max, x);
  return lo && replaceByClip(F, max, max, x, lo->getValue(), INFINITY);
}

/// A float Clip of what only it reads from float convolutions: they clip
/// each result as they store it, with the clip kernel's comparisons.
bool fuseClip(ClipNode &C) {
  NodeValue x = C.getInput();
  if (C.getResult().getElementType() != ElemKind::FloatTy ||
      !(C.getMin() < C.getMax()) || x.getType() != C.getResult().getType()) {
    return false;
  }
  const std::vector<ConvolutionNode *> convs = convolutionsToClip(x, C);
  if (convs.empty()) {
    return false;
  }
  for (ConvolutionNode *conv : convs) {
    conv->setFusedActivation(FusedActivation::CLIP);
    conv->setFusedActivationArgs({C.getMin(), C.getMax()});
  }
  C.getResult().replaceAllUsesOfWith(x);
  return true;
}

} // namespace

Expected<bool>
Interpreter::transformPostLowering(Function *F, CompilationContext &cctx,
                                   const runtime::DeviceInfo *) const {
  ScopedLogBlock scope(F->getLogContext(), "Interpreter::transformPostLowering");
  bool changed = false;
  // A profiled graph keeps the nodes that its profile names.
  const bool profiling = cctx.precisionConfiguration.quantizationMode ==
                         PrecisionConfiguration::QuantizationMode::Profile;
  // Replacements are appended and met later in the walk; their biases are
  // int32 and match no rule.
  for (auto it = F->getNodes().begin(); it != F->getNodes().end(); ++it) {
    Node &N = *it;
    // What nothing reads (a node replaced earlier) is left for dead-code
    // elimination.
    if (!N.hasUsers()) {
      continue;
    }
    if (auto *CQC = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
      if (!isQuantizedElemKind(CQC->getBias().getElementType())) {
        changed |= rewriteChannelwiseConvolution(*F, *CQC);
      }
      continue;
    }
    if (auto *FC = llvm::dyn_cast<FullyConnectedNode>(&N)) {
      if (!isQuantizedElemKind(FC->getBias().getElementType()) &&
          isQuantizedElemKind(FC->getWeights().getElementType())) {
        changed |= rewriteFullyConnected(*F, *FC);
      }
      continue;
    }
    if (auto *RFC = llvm::dyn_cast<RowwiseQuantizedFullyConnectedNode>(&N)) {
      if (!isQuantizedElemKind(RFC->getBias().getElementType()) &&
          isQuantizedElemKind(RFC->getWeights().getElementType())) {
        changed |= rewriteRowwiseFullyConnected(*F, *RFC);
      }
      continue;
    }
    if (profiling) {
      continue;
    }
    if (auto *C = llvm::dyn_cast<ClipNode>(&N)) {
      changed |= fuseClip(*C);
    } else if (auto *MN = llvm::dyn_cast<MinNode>(&N)) {
      changed |= rewriteLoweredClip(*F, *MN);
    } else if (auto *MX = llvm::dyn_cast<MaxNode>(&N)) {
      changed |= rewriteLoweredBound(*F, *MX);
    }
  }
  return changed;
}

} // namespace tarq
