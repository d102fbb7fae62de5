// The CMSIS and Cortex-M rule group of the CPU backend's walk after
// lowering, the convolution and bias rewrites it calls, and the cutting of
// convolutions into bands that fit the first tightly coupled memory.

#include "tarq/Backends/CPU/CortexMTransforms.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/NodeSplitting.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Base/Base.h"

#include <cmath>
#include <limits>
#include <vector>

namespace tarq {

namespace {

/// Bounds that leave a Cortex-M node's output unclamped.
constexpr float kNoClampMin = -3.4028235e38f;
// With kNoClampMin this is the full finite float range, so clamping to the pair changes no finite
// value.
constexpr float kNoClampMax = 3.4028235e38f;

// Gives null for a value computed at run time. The rewrites below read and change weights and
// biases while compiling, so they take null as a reason to leave the node alone.
Constant *constantOf(NodeValue v) {
  return llvm::dyn_cast<Constant>(v.getNode());
}

int32_t saturateToInt32(int64_t v) {
  return int32_t(std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                   std::min<int64_t>(
                                       std::numeric_limits<int32_t>::max(), v)));
}

/// A float already rounded to an integer, saturated to int32 (NaN gives 0).
int32_t saturateToInt32(float r) {
  if (!(r == r)) {
    return 0;
  }
  // The bounds are powers of two because a float holds 2^31 exactly but not 2^31 - 1. The largest
  // float below 2^31 is 2147483520, so each value that reaches the cast fits; casting one outside
  // the int32 range would be undefined.
  if (r >= 2147483648.0f) {
    return std::numeric_limits<int32_t>::max();
  }
  if (r <= -2147483648.0f) {
    return std::numeric_limits<int32_t>::min();
  }
  return int32_t(r);
}

/// An i8 type of power-of-two scale and offset 0: the q7 format of the
/// CMSIS kernels, whose rescales are shifts.
bool isPowerOf2Q7(const Type &T) {
  return T.getElementType() == ElemKind::Int8QTy &&
         quantization::isFloatPowerOf2(T.getScale()) && T.getOffset() == 0;
}

/// Unequal when either is NaN.
bool sameScale(float a, float b) { return a == b; }

/// A copy of \p C in a new Constant of the same type, named after it, for a
/// rewrite that must change values other nodes also read.
Constant *copyConstant(Function &F, Constant *C) {
  return F.getParent()->createConstant(C->getName(), C->getPayload().clone(),
                                       "*");
}

/// The folding of the input offset into an int32 bias, for kernels that
/// take no input offset: out[o] = bias[o] - sum_k (w(o, k) - zW) * zIn,
/// saturated, with w(o, k) = filter[o * strideO + k * strideK].
void foldInputOffset(const int32_t *bias, const int8_t *filter, size_t O,
                     size_t K, size_t strideO, size_t strideK, int32_t zW,
                     int32_t zIn, int32_t *out) {
  // With bias 100, weights 3 and -2, zW = 1 and zIn = -5, the products are -10 and 15, so out is
  // 100 + 10 - 15 = 95. bias and out may be the same array, since each bias[o] is read before
  // out[o] is written; rewriteFullyConnected relies on this.
  for (size_t o = 0; o < O; ++o) {
    int64_t acc = bias[o];
    for (size_t k = 0; k < K; ++k) {
      const int32_t w = filter[o * strideO + k * strideK];
      // One product fits 32 bits for int8 offsets, but a sum over many weights may not, hence the
      // 64-bit accumulator that is saturated once at the end.
      acc -= int64_t(int32_t((w - zW) * zIn));
    }
    out[o] = saturateToInt32(acc);
  }
}

/// Swaps the second and third byte of every whole group of four in each
/// output channel's run of \p runBytes bytes: the order in which the int8
/// standard kernel unpacks pairs of weights.
void reorderStandardFilter(int8_t *data, size_t channels, size_t runBytes) {
  // A run a b c d e f becomes a c b d e f: the last runBytes % 4 bytes stay in place, and groups
  // restart at each channel. The swap is its own inverse, so reordering the same data twice would
  // bring back the plain order.
  for (size_t o = 0; o < channels; ++o) {
    int8_t *run = data + o * runBytes;
    for (size_t i = 0; i + 4 <= runBytes; i += 4) {
      std::swap(run[i + 1], run[i + 2]);
    }
  }
}

int8_t *int8Data(Constant *C) {
  // Ownership comes before the pointer is taken, so that writes go to a buffer the constant holds
  // itself. The same order matters in int32Data.
  C->ensureIsOwned();
  return reinterpret_cast<int8_t *>(C->getPayloadMutable().getUnsafePtr());
}

int32_t *int32Data(Constant *C) {
  C->ensureIsOwned();
  return reinterpret_cast<int32_t *>(C->getPayloadMutable().getUnsafePtr());
}

/// The filter of an int8 standard variant: \p filter reordered in place, or
/// a reordered copy when other nodes read it too.
Constant *reorderedStandardFilter(Function &F, Constant *filter) {
  // The convolution being rewritten counts as one user, so a count of 1 means that nobody else
  // reads these weights.
  Constant *target = filter->getNumUsers() > 1 ? copyConstant(F, filter)
                                               : filter;
  const auto dims = target->getOutput().dims();
  // The payload size counts elements, which equal bytes for int8. A filter of 8x3x3x4 has 288 of
  // them, so each of its 8 output channels has a run of 36 bytes.
  const size_t run = target->getPayload().size() / dims[0];
  reorderStandardFilter(int8Data(target), dims[0], run);
  return target;
}

/// The geometry of a batch-1 NHWC convolution, checked for the Cortex-M
/// kernels; false when a kernel cannot compute it.
struct ConvShape {
  // H, W, C come from the input, the f fields from the filter in the order output channel, height,
  // width, channel, and the o fields from the result.
  dim_t H, W, C, fO, fH, fW, fC, oH, oW, oC;
  unsigned kH, kW, sH, sW, dH, dW, G;
  bool oneByOne;
};

bool getConvShape(NodeValue input, NodeValue filter, NodeValue result,
                  llvm::ArrayRef<unsigned> kernels,
                  llvm::ArrayRef<unsigned> strides,
                  llvm::ArrayRef<unsigned> pads,
                  llvm::ArrayRef<unsigned> dilation, unsigned group,
                  ConvShape &s) {
  // Fills s as soon as the ranks are known and rejects some shapes afterwards, so s means
  // something only when true is returned.
  const auto in = input.dims(), flt = filter.dims(), out = result.dims();
  if (in.size() != 4 || flt.size() != 4 || out.size() != 4 ||
      kernels.size() != 2 || strides.size() != 2 || pads.size() != 4 ||
      dilation.size() != 2) {
    return false;
  }
  s = ConvShape{in[1],   in[2],   in[3],   flt[0],  flt[1],
                flt[2],  flt[3],  out[1],  out[2],  out[3],
                kernels[0], kernels[1], strides[0], strides[1], dilation[0],
                dilation[1], group, false};
  // Either one group or one group per output channel. A convolution with G = 1 and a single output
  // channel meets both and is treated as standard, because the callers test G == 1 first.
  if (out[0] != 1 || !(s.G == 1 || s.G == s.oC)) {
    return false;
  }
  // Dilated window extents: a pad as wide as the window would make a
  // window of padding only.
  const uint32_t eH = (s.kH - 1) * s.dH + 1, eW = (s.kW - 1) * s.dW + 1;
  // Pads are ordered top, left, bottom, right. A kernel of 3 with dilation 2 spans (3 - 1) * 2 + 1
  // = 5 inputs, so pads up to 4 pass. A kernel of 1 spans 1 whatever its dilation, so it passes
  // only with zero pads.
  if (!(pads[0] < eH && pads[2] < eH && pads[1] < eW && pads[3] < eW)) {
    return false;
  }
  // The depthwise kernels make one output channel of each input channel.
  if (s.G != 1 && s.fC != 1) {
    return false;
  }
  // The 1x1 kernels map input rows to output rows one to one.
  s.oneByOne = s.G == 1 && s.fH == 1 && s.fW == 1 && s.sH == 1 && s.sW == 1;
  return true;
}

} // namespace

//===----------------------------------------------------------------------===//
// Shared checks and constants
//===----------------------------------------------------------------------===//

bool isQuantizedInt8Node(const Node &N) {
  // Looks at each input, constants included, so one int32 operand is enough to fail. A node
  // without inputs and results would pass.
  for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
    if (N.getNthInput(i).getElementType() != ElemKind::Int8QTy) {
      return false;
    }
  }
  for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
    if (N.getNthResult(i).getElementType() != ElemKind::Int8QTy) {
      return false;
    }
  }
  return true;
}

// The factors have 14 fraction bits: a ratio of 1.5 gives 24576 and fits, 2.0 gives 32768 and does
// not. The range is not symmetric, so a negated ratio of exactly -2.0 still fits. Testing the
// 64-bit values before any narrowing is what makes an overflow visible.
bool ARMCMAddConstants::fits() const {
  auto isInt16 = [](int64_t v) { return v >= -32768 && v <= 32767; };
  return isInt16(scaleLhs) && isInt16(scaleRhs) &&
         offsetEff >= std::numeric_limits<int32_t>::min() &&
         offsetEff <= std::numeric_limits<int32_t>::max();
}

ARMCMAddConstants getARMCMAddConstants(const Type &L, const Type &R,
                                       const Type &D, bool subtract) {
  // The output value is qL * sL + qR * sR + off, with the sign of the right term turned for a
  // subtraction. For scales 0.5 and 0.25 into 1.0, and offsets 10 and -4 into 3, an addition has
  // off = 3 - 5 + 1 = -1, and the constants are 8192, 4096 and -16384.
  const float sL = L.getScale() / D.getScale();
  const float sR = R.getScale() / D.getScale();
  float off;
  // The branches round differently: this one multiplies the offsets by the ratios already rounded
  // to float, the other divides last. Merging them into one formula can change the last bits of
  // offsetEff.
  if (subtract) {
    off = (float(D.getOffset()) - float(L.getOffset()) * sL) +
          float(R.getOffset()) * sR;
  } else {
    off = float(D.getOffset()) -
          (float(L.getOffset()) * L.getScale()) / D.getScale() -
          (float(R.getOffset()) * R.getScale()) / D.getScale();
  }
  // Halves away from zero, in double.
  auto toQ14 = [](float v) { return int64_t(std::round(double(v) * 16384.0)); };
  ARMCMAddConstants c;
  c.scaleLhs = toQ14(sL);
  c.scaleRhs = toQ14(subtract ? -sR : sR);
  c.offsetEff = toQ14(off);
  return c;
}

Constant *convertBiasToInt32(Function &F, NodeValue input, NodeValue filter,
                             NodeValue bias) {
  // May return the constant it was given, a new one, or null when the bias is not a constant or
  // has another element type. A caller that writes to the result must therefore check whether it
  // is still the original.
  Constant *B = constantOf(bias);
  if (!B) {
    return nullptr;
  }
  const Type &bt = *B->getOutput().getType();
  const float s = input.getType()->getScale() * filter.getType()->getScale();
  const ElemKind kind = bt.getElementType();
  if (kind == ElemKind::Int32QTy) {
    // The kernels read the bias on the scale of the products, offset 0.
    if (bt.getScale() == s && bt.getOffset() == 0) {
      return B;
    }
  } else if (kind != ElemKind::Int8QTy) {
    return nullptr;
  }
  // The original bias stays as it is, since the converted values go to a new constant that has no
  // other readers yet.
  Constant *B32 = F.getParent()->createConstant(
      ElemKind::Int32QTy, bias.dims(), s, 0, B->getName().str() + ".int32",
      "*");
  const float sB = bt.getScale();
  const int32_t oB = bt.getOffset();
  const size_t n = B->getPayload().size();
  int32_t *out = int32Data(B32);
  const char *raw = B->getPayload().getUnsafePtr();
  for (size_t k = 0; k < n; ++k) {
    const int64_t q = kind == ElemKind::Int8QTy
                          ? int64_t(reinterpret_cast<const int8_t *>(raw)[k])
                          : int64_t(reinterpret_cast<const int32_t *>(raw)[k]);
    // An int8 value of 10 with offset 2 and scale 0.5 stands for 4.0, which on a product scale of
    // 0.125 becomes 32. The arithmetic is in float, so int32 values beyond 2^24 can lose low bits.
    // In the default rounding mode nearbyint takes halves to the even neighbour, unlike the
    // rounding in getARMCMAddConstants.
    const float x = (float(q - oB) * sB) / s + 0.0f;
    out[k] = saturateToInt32(std::nearbyint(x));
  }
  return B32;
}

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

ARMCMConvolutionNode *optimizeARMCMConv(ConvolutionNode *CN, Function &F) {
  // The kernels read NHWC tensors and apply no activation of their own
  // beyond their clamp.
  if (CN->getLayout() != NHWC || CN->hasFusedActivation()) {
    return nullptr;
  }
  ConvShape s;
  if (!getConvShape(CN->getInput(), CN->getFilter(), CN->getResult(),
                    CN->getKernels(), CN->getStrides(), CN->getPads(),
                    CN->getDilation(), CN->getGroup(), s)) {
    return nullptr;
  }
  Constant *filter = constantOf(CN->getFilter());
  // Folding and reordering need the numbers at compile time. The test covers float convolutions
  // too, although their constants are passed on unchanged.
  if (!filter || !constantOf(CN->getBias())) {
    return nullptr;
  }
  const ElemKind inK = CN->getInput().getElementType(),
                 fK = CN->getFilter().getElementType(),
                 bK = CN->getBias().getElementType(),
                 oK = CN->getResult().getElementType();
  NodeValue newFilter = CN->getFilter(), newBias = CN->getBias();
  unsigned scratch = 0;
  const char *kernel = nullptr;
  if (isQuantizedElemKind(inK)) {
    if (inK != ElemKind::Int8QTy || fK != ElemKind::Int8QTy ||
        (bK != ElemKind::Int8QTy && bK != ElemKind::Int32QTy) ||
        oK != ElemKind::Int8QTy) {
      return nullptr;
    }
    // Cannot be null here, as the bias is known to be a constant of one of the two accepted kinds.
    // From this point the quantized path has no failing return, so CN is altered only when a
    // replacement for it is returned.
    Constant *B32 =
        convertBiasToInt32(F, CN->getInput(), CN->getFilter(), CN->getBias());
    CN->setNthInput(ConvolutionNode::BiasIdx, B32->getOutput());
    newBias = B32->getOutput();
    if (s.oneByOne) {
      // A fresh constant takes the folded values, because B32 can be the original bias and other
      // nodes may read that.
      Constant *NB = F.getParent()->createConstant(
          B32->getOutput().getType(), B32->getName().str() + "New", "*");
      const size_t K = size_t(s.fH) * s.fW * s.fC;
      // Each output channel's weights lie together in the filter, so channels are K bytes apart
      // and the weights of one channel 1 byte apart. CN is then pointed at the folded bias, which
      // suits the new kernel but no longer CN itself, so the caller has to put the returned node
      // in its place.
      foldInputOffset(int32Data(B32), int8Data(filter), s.fO, K, K, 1,
                      CN->getFilter().getType()->getOffset(),
                      CN->getInput().getType()->getOffset(), int32Data(NB));
      CN->setNthInput(ConvolutionNode::BiasIdx, NB->getOutput());
      newBias = NB->getOutput();
      kernel = "arm_cm_conv2d_1x1_i8";
    } else if (s.G == 1) {
      // No folding here: the standard kernel is handed the input offset and applies it itself. The
      // reordering ignores dilation, so the plain and the dilated kernel both get the swapped byte
      // order.
      newFilter = reorderedStandardFilter(F, filter)->getOutput();
      // Four bytes for each value of the kernel window: a 3x3 window over 16 channels needs 576.
      // The float branch below asks for eight, the int8 depthwise one for a single byte. The 1x1
      // variants leave scratch at 0.
      scratch = 4 * s.kH * s.kW * uint32_t(s.C);
      kernel = "arm_cm_conv2d_std_i8";
    } else {
      // Moves the channels last: a depthwise filter of 16x3x3x1 becomes 1x3x3x16. This adds a node
      // to the graph and leaves the filter constant untouched, so other readers of it need no
      // copy.
      newFilter = F.createTranspose("conv.tr", CN->getFilter(), {3, 1, 2, 0},
                                    "*")
                      ->getResult();
      scratch = s.kH * s.kW * uint32_t(s.C);
      kernel = "arm_cm_conv2d_dw_i8";
    }
  } else {
    if (inK != ElemKind::FloatTy || fK != ElemKind::FloatTy ||
        bK != ElemKind::FloatTy || oK != ElemKind::FloatTy) {
      return nullptr;
    }
    if (s.oneByOne) {
      kernel = "arm_cm_conv2d_1x1_f";
    } else if (s.G == 1) {
      scratch = 8 * s.kH * s.kW * uint32_t(s.C);
      kernel = "arm_cm_conv2d_std_f";
    } else {
      // The float depthwise kernel reads [kH][kW][C] as the int8 one does.
      newFilter = F.createTranspose("conv.tr", CN->getFilter(), {3, 1, 2, 0},
                                    "*")
                      ->getResult();
      kernel = "arm_cm_conv2d_dw_f";
    }
  }
  // The new node has the result type of CN, so users of CN can be switched to it. That switch is
  // not made here; the node is just added and returned.
  return F.addNode(new ARMCMConvolutionNode(
      CN->getName(), CN->getResult().getType(), CN->getInput(), newFilter,
      newBias, CN->getKernels().vec(), CN->getStrides().vec(),
      CN->getDilation().vec(), CN->getPads().vec(), s.G, scratch, kernel,
      kNoClampMin, kNoClampMax));
}

ARMCMCWQConvolutionNode *
optimizeARMCMCWQConv(ChannelwiseQuantizedConvolutionNode *CN, Function &F) {
  if (CN->getFusedActivation() != FusedActivation::NONE) {
    return nullptr;
  }
  ConvShape s;
  if (!getConvShape(CN->getInput(), CN->getFilter(), CN->getResult(),
                    CN->getKernels(), CN->getStrides(), CN->getPads(),
                    CN->getDilation(), CN->getGroup(), s)) {
    return nullptr;
  }
  Constant *filter = constantOf(CN->getFilter());
  Constant *bias = constantOf(CN->getBias());
  if (!filter || !bias) {
    return nullptr;
  }
  if (CN->getInput().getElementType() != ElemKind::Int8QTy ||
      CN->getFilter().getElementType() != ElemKind::Int8QTy ||
      CN->getBias().getElementType() != ElemKind::Int32QTy ||
      CN->getResult().getElementType() != ElemKind::Int8QTy) {
    return nullptr;
  }
  Constant *fScales = constantOf(CN->getFilterScales());
  Constant *fOffsets = constantOf(CN->getFilterOffsets());
  Constant *bScales = constantOf(CN->getBiasScales());
  Constant *bOffsets = constantOf(CN->getBiasOffsets());
  if (!fScales || !fOffsets || !bScales || !bOffsets) {
    return nullptr;
  }
  // One entry per output channel in each, as the scale test reads them in
  // step.
  const size_t channels = s.oC;
  // Comes before the loops below, which index the four tables by output channel without further
  // checks.
  for (Constant *C : {fScales, fOffsets, bScales, bOffsets}) {
    if (C->getPayload().size() != channels) {
      return nullptr;
    }
  }
  // The typed handles below read raw payloads, so the element types have to be settled first.
  if (fScales->getOutput().getElementType() != ElemKind::FloatTy ||
      bScales->getOutput().getElementType() != ElemKind::FloatTy ||
      fOffsets->getOutput().getElementType() != ElemKind::Int32ITy ||
      bOffsets->getOutput().getElementType() != ElemKind::Int32ITy) {
    return nullptr;
  }
  auto FS = fScales->getPayload().getHandle<float>();
  auto BS = bScales->getPayload().getHandle<float>();
  auto FO = fOffsets->getPayload().getHandle<int32_t>();
  auto BO = bOffsets->getPayload().getHandle<int32_t>();
  std::vector<float> S(channels);
  for (size_t i = 0; i < channels; ++i) {
    S[i] = FS.raw(i);
  }
  // The channelwise kernels take no filter offset, so a single channel with a nonzero one rules
  // the rewrite out.
  for (size_t i = 0; i < channels; ++i) {
    if (FO.raw(i) != 0) {
      return nullptr;
    }
  }
  const float inScale = CN->getInput().getType()->getScale();
  for (size_t i = 0; i < channels; ++i) {
    // The kernels add the bias straight to the products, which needs one common scale: with an
    // input scale of 0.5 and a filter scale of 0.25 the bias scale must be 0.125 exactly. Written
    // as a negated equality, the test rejects NaN as well.
    if (!(BS.raw(i) == FS.raw(i) * inScale)) {
      return nullptr;
    }
  }
  for (size_t i = 0; i < channels; ++i) {
    if (BO.raw(i) != 0) {
      return nullptr;
    }
  }

  NodeValue newFilter = CN->getFilter(), newBias = CN->getBias();
  unsigned scratch = 0;
  const char *kernel = nullptr;
  if (s.oneByOne) {
    // The same three-way choice as in optimizeARMCMConv. The bias is already int32 on the right
    // scale, so no conversion is needed, but the folding still writes to a new constant and spares
    // other readers of the old one.
    Constant *NB = F.getParent()->createConstant(
        bias->getOutput().getType(), bias->getName().str() + "New", "*");
    const size_t K = size_t(s.fH) * s.fW * s.fC;
    foldInputOffset(int32Data(bias), int8Data(filter), s.fO, K, K, 1,
                    CN->getFilter().getType()->getOffset(),
                    CN->getInput().getType()->getOffset(), int32Data(NB));
    CN->setNthInput(ChannelwiseQuantizedConvolutionNode::BiasIdx,
                    NB->getOutput());
    newBias = NB->getOutput();
    kernel = "arm_cm_conv2d_cwq_1x1_i8";
  } else if (s.G == 1) {
    newFilter = reorderedStandardFilter(F, filter)->getOutput();
    scratch = 4 * s.kH * s.kW * uint32_t(s.C);
    kernel = "arm_cm_conv2d_cwq_std_i8";
  } else {
    newFilter =
        F.createTranspose("conv.tr", CN->getFilter(), {3, 1, 2, 0}, "*")
            ->getResult();
    scratch = s.kH * s.kW * uint32_t(s.C);
    kernel = "arm_cm_conv2d_cwq_dw_i8";
  }
  // Only the filter scales travel with the node. The bias scales follow from them and the input
  // scale, and the offsets were checked to be zero.
  return F.addNode(new ARMCMCWQConvolutionNode(
      CN->getName(), CN->getResult().getType(), CN->getInput(), newFilter,
      newBias, std::move(S), CN->getKernels().vec(), CN->getStrides().vec(),
      CN->getDilation().vec(), CN->getPads().vec(), s.G, scratch, kernel));
}

//===----------------------------------------------------------------------===//
// The rule group
//===----------------------------------------------------------------------===//

namespace {

/// Clip and Relu on q7 data; a rescale first when the scales differ.
template <class MakeNode>
Node *rewriteQ7Activation(Function &F, Node &N, NodeValue X, MakeNode make) {
  // Both types must be q7 before anything is added to the graph, so a refusal leaves no stray
  // rescale behind. The rescale gives X the type of the output, and the node built by make then
  // has one scale on both sides.
  NodeValue Y = N.getNthResult(0);
  if (!isPowerOf2Q7(*X.getType()) || !isPowerOf2Q7(*Y.getType())) {
    return nullptr;
  }
  if (!sameScale(X.getType()->getScale(), Y.getType()->getScale())) {
    X = F.addNode(new CMSISRescaleNode(N.getName(),
                                       F.getParent()->uniqueType(*Y.getType()),
                                       X, 4, "arm_cm7_rescale_q7"))
            ->getResult();
  }
  return F.addNode(make(X, Y.getType()));
}

Node *rewriteRescale(Function &F, RescaleQuantizedNode &R) {
  if (!isPowerOf2Q7(*R.getInput().getType()) ||
      !isPowerOf2Q7(*R.getResult().getType())) {
    return nullptr;
  }
  // Both offsets are 0 here, so equal scales mean there is nothing to shift and no kernel is worth
  // calling.
  if (sameScale(R.getInput().getType()->getScale(),
                R.getResult().getType()->getScale())) {
    return nullptr;
  }
  return F.addNode(new CMSISRescaleNode(R.getName(), R.getResult().getType(),
                                        R.getInput(), 4,
                                        "arm_cm7_rescale_q7"));
}

Node *rewriteFullyConnected(Function &F, FullyConnectedNode &FC) {
  NodeValue X = FC.getInput(), W = FC.getWeights(), B = FC.getBias(),
            Y = FC.getResult();
  Constant *weights = constantOf(W);
  Constant *bias = constantOf(B);
  if (!weights || !bias || X.dims().size() != 2 || W.dims().size() != 2) {
    return nullptr;
  }
  if (isQuantizedElemKind(X.getElementType())) {
    if (X.getElementType() != ElemKind::Int8QTy ||
        W.getElementType() != ElemKind::Int8QTy ||
        (B.getElementType() != ElemKind::Int8QTy &&
         B.getElementType() != ElemKind::Int32QTy) ||
        Y.getElementType() != ElemKind::Int8QTy) {
      return nullptr;
    }
    // Not null, because the bias is a constant of an accepted kind. It is either a new constant,
    // free to be overwritten, or the original, which is copied first if shared.
    Constant *B2 = convertBiasToInt32(F, X, W, B);
    // The folding below writes the bias: other readers keep their values.
    if (B2 == bias && bias->getNumUsers() > 1) {
      B2 = copyConstant(F, bias);
    }
    FC.setNthInput(FullyConnectedNode::BiasIdx, B2->getOutput());
    const dim_t K = W.dims()[0], M = W.dims()[1];
    int32_t *b = int32Data(B2);
    // Weights are [K][M], one column per output, so outputs are 1 byte apart and the weights of
    // one output M bytes apart: with K = 3 and M = 2, output 1 reads bytes 1, 3 and 5. The folding
    // is done in place, and afterwards FC reads the folded bias too, so it must be replaced by the
    // node returned.
    foldInputOffset(b, int8Data(weights), M, K, 1, M, W.getType()->getOffset(),
                    X.getType()->getOffset(), b);
    // The kernel gets [M][K], where the weights of one output lie side by side. The folding above
    // used the untransposed constant, so its strides must change if the two are ever combined.
    NodeValue T = F.createTranspose("fc.tr", W, {1, 0}, "*")->getResult();
    return F.addNode(new ARMCMFullyConnectedNode(FC.getName(), Y.getType(), X,
                                                 T, B2->getOutput(),
                                                 kNoClampMin, kNoClampMax));
  }
  if (X.getElementType() != ElemKind::FloatTy ||
      W.getElementType() != ElemKind::FloatTy ||
      B.getElementType() != ElemKind::FloatTy ||
      Y.getElementType() != ElemKind::FloatTy) {
    return nullptr;
  }
  NodeValue T = F.createTranspose("fc.tr", W, {1, 0}, "*")->getResult();
  return F.addNode(new ARMCMFullyConnectedNode(FC.getName(), Y.getType(), X, T,
                                               B, kNoClampMin, kNoClampMax));
}

Node *rewriteMaxPool(Function &F, MaxPoolNode &MP) {
  NodeValue X = MP.getInput(), Y = MP.getResult();
  const auto in = X.dims(), out = Y.dims();
  if (MP.getLayout() != NHWC || in.size() != 4 || out.size() != 4 ||
      MP.getKernels().size() != 2 || MP.getStrides().size() != 2 ||
      MP.getPads().size() != 4) {
    return nullptr;
  }
  // The kernel compares signed bytes: ui8 values of 128 and above would
  // compare as negative.
  if (in[0] != 1 || X.getElementType() != ElemKind::Int8QTy ||
      !sameScale(X.getType()->getScale(), Y.getType()->getScale()) ||
      X.getType()->getOffset() != Y.getType()->getOffset()) {
    return nullptr;
  }
  // Every window holds at least one input value.
  auto k = MP.getKernels();
  auto p = MP.getPads();
  if (p[0] >= k[0] || p[2] >= k[0] || p[1] >= k[1] || p[3] >= k[1]) {
    return nullptr;
  }
  // One byte for each input row, output column and channel: a 24x24x8 input pooled to a width of
  // 12 takes 24 * 12 * 8 = 2304.
  const unsigned scratch = unsigned(in[1]) * unsigned(out[2]) * unsigned(in[3]);
  return F.addNode(new ARMCMMaxPoolNode(
      MP.getName(), Y.getType(), X, MP.getKernels().vec(),
      MP.getStrides().vec(), MP.getPads().vec(), scratch, "arm_cm_maxpool_i8"));
}

/// Add and Sub of i8 tensors whose scale ratios the kernel's 16-bit
/// factors hold (a ratio of 2 or more would wrap).
template <class ARMNode>
Node *rewriteAddSub(Function &F, Node &N, NodeValue L, NodeValue R,
                    bool subtract) {
  // The kernel walks two arrays with a single element count, so there is no broadcasting and both
  // shapes must agree.
  if (!isQuantizedInt8Node(N) || L.dims() != R.dims()) {
    return nullptr;
  }
  NodeValue Y = N.getNthResult(0);
  // The constants are computed here just to test their range. The new node carries only the
  // operands and the result type they derive from.
  if (!getARMCMAddConstants(*L.getType(), *R.getType(), *Y.getType(), subtract)
           .fits()) {
    return nullptr;
  }
  return F.addNode(new ARMNode(N.getName(), Y.getType(), L, R));
}

} // namespace

// Returns the replacement, or null when no rule applies and the node should take another path. The
// rules add nodes and may change inputs of N, but none of them replaces N in the graph; that is
// left to the caller.
Node *tryCortexMRules(Function &F, Node &N) {
  switch (N.getKind()) {
  case Kinded::Kind::ClipNodeKind: {
    auto &C = llvm::cast<ClipNode>(N);
    return rewriteQ7Activation(F, N, C.getInput(), [&](NodeValue X, TypeRef T) {
      return new CMSISClipNode(C.getName(), T, X, C.getMin(), C.getMax(), 3,
                               "arm_cm7_clip_q7");
    });
  }
  case Kinded::Kind::ReluNodeKind: {
    auto &R = llvm::cast<ReluNode>(N);
    return rewriteQ7Activation(F, N, R.getInput(), [&](NodeValue X, TypeRef T) {
      return new CMSISReluNode(R.getName(), T, X, 2, "arm_cm7_relu_q7");
    });
  }
  case Kinded::Kind::RescaleQuantizedNodeKind:
    return rewriteRescale(F, llvm::cast<RescaleQuantizedNode>(N));
  case Kinded::Kind::ConvolutionNodeKind:
    return optimizeARMCMConv(llvm::cast<ConvolutionNode>(&N), F);
  case Kinded::Kind::ChannelwiseQuantizedConvolutionNodeKind:
    return optimizeARMCMCWQConv(
        llvm::cast<ChannelwiseQuantizedConvolutionNode>(&N), F);
  case Kinded::Kind::FullyConnectedNodeKind:
    return rewriteFullyConnected(F, llvm::cast<FullyConnectedNode>(N));
  case Kinded::Kind::MaxPoolNodeKind:
    return rewriteMaxPool(F, llvm::cast<MaxPoolNode>(N));
  case Kinded::Kind::AddNodeKind: {
    auto &A = llvm::cast<AddNode>(N);
    return rewriteAddSub<ARMCMAddNode>(F, N, A.getLHS(), A.getRHS(), false);
  }
  case Kinded::Kind::SubNodeKind: {
    auto &S = llvm::cast<SubNode>(N);
    return rewriteAddSub<ARMCMSubNode>(F, N, S.getLHS(), S.getRHS(), true);
  }
  default:
    return nullptr;
  }
}

//===----------------------------------------------------------------------===//
// Cutting convolutions for the first TCM
//===----------------------------------------------------------------------===//

namespace {

/// The band height R of a convolution whose input rows do not fit
/// \p tcmSize bytes, or 0 when it is not cut.
dim_t rowBudget(NodeValue input, NodeValue filter, NodeValue result,
                llvm::ArrayRef<unsigned> strides, unsigned group,
                ElemKind kind, uint32_t tcmSize) {
  // The caller picks one element kind per pass, so a convolution of the other kind gets 0 here.
  if (input.getElementType() != kind) {
    return 0;
  }
  const auto in = input.dims(), out = result.dims(), flt = filter.dims();
  if (in.size() != 4 || out.size() != 4 || flt.size() != 4 ||
      strides.empty()) {
    return 0;
  }
  const uint64_t e = kind == ElemKind::FloatTy ? 4 : 1;
  const uint64_t rowBytes = e * uint64_t(uint32_t(in[2] * in[3]));
  const uint32_t sH = strides[0];
  // An input without width or channels, or a zero stride, is never cut.
  if (rowBytes == 0 || sH == 0) {
    return 0;
  }
  // The number of whole input rows that fit. For float data 56 wide with 64 channels a row is
  // 14336 bytes, so 65536 bytes hold 4 rows; with a 1x1 filter and stride 1 the bands are then 4
  // rows high.
  uint32_t q = uint32_t(tcmSize / rowBytes);
  q = uint32_t(std::floor(float(q)));
  // R output rows read (R - 1) * sH + flt[1] input rows, and for the 1x1 filters accepted below
  // that stays within q. Signed arithmetic lets a filter taller than q give zero or less, which
  // the next test catches.
  const int64_t R = (int64_t(q) - int64_t(flt[2]) + 1) / int64_t(sH);
  // R >= out[1] means that one band would cover the whole output, so a cut gains nothing. With 1x1
  // filters and no groups, neighbouring bands share no input rows.
  if (in[0] != 1 || out[0] != 1 || R <= 0 || in[1] < 2 || group != 1 ||
      R >= int64_t(out[1]) || flt[2] != 1 || flt[1] != 1) {
    return 0;
  }
  return dim_t(R);
}

// A cut noted during the walk and made after it, because splitting changes the node list being
// walked.
struct PendingSplit {
  Node *node;
  SplitNodeByChunkSize option;
  unsigned depth;
};

void runSplits(Function &F, CompilationContext &cctx,
               std::vector<PendingSplit> &pending) {
  if (pending.empty()) {
    return;
  }
  for (PendingSplit &p : pending) {
    auto split = splitNodeRecursively(p.node, p.option, p.depth, true);
    if (!split) {
      // The error has to be consumed, as an unhandled llvm::Expected failure aborts in checking
      // builds. The other cuts go on regardless.
      ERR_TO_VOID(split.takeError(), false);
    }
  }
  // One optimization run serves the whole batch, and none happens when nothing was cut. It may
  // delete nodes, so the pointers in pending are dropped right after it.
  optimize(&F, cctx);
  pending.clear();
}

/// The one node that uses every result of \p N, or null.
Node *soleUser(Node &N) {
  // Several uses by the same node count as one user; a node without uses gives null.
  Node *user = nullptr;
  for (const NodeUse &use : N.getUsers()) {
    if (user && use.getUser() != user) {
      return nullptr;
    }
    user = use.getUser();
  }
  return user;
}

} // namespace

void splitConvolutionsForTCM(Function &F, CompilationContext &cctx,
                             uint32_t tcmSize) {
  std::vector<PendingSplit> pending;
  // Dimension 1 is the height in NHWC, so a band is R full-width output rows.
  auto bands = [](dim_t R) { return SplitNodeByChunkSize({1}, {R}, true); };

  // Quantized convolutions.
  for (auto it = F.getNodes().rbegin(); it != F.getNodes().rend(); ++it) {
    Node &N = *it;
    dim_t R = 0;
    if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
      if (CN->getLayout() == NHWC) {
        R = rowBudget(CN->getInput(), CN->getFilter(), CN->getResult(),
                      CN->getStrides(), CN->getGroup(), ElemKind::Int8QTy,
                      tcmSize);
      }
    } else if (auto *CW =
                   llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
      R = rowBudget(CW->getInput(), CW->getFilter(), CW->getResult(),
                    CW->getStrides(), CW->getGroup(), ElemKind::Int8QTy,
                    tcmSize);
    }
    if (R) {
      pending.push_back({&N, bands(R), 1});
    }
  }
  // Runs before the second walk starts, so that walk begins on the list as the cuts and the
  // optimizer left it.
  runSplits(F, cctx, pending);

  // Float convolutions, cut together with a Relu or Clip that is their only
  // user.
  for (auto it = F.getNodes().rbegin(); it != F.getNodes().rend(); ++it) {
    auto *CN = llvm::dyn_cast<ConvolutionNode>(&*it);
    if (!CN || CN->getLayout() != NHWC) {
      continue;
    }
    const dim_t R =
        rowBudget(CN->getInput(), CN->getFilter(), CN->getResult(),
                  CN->getStrides(), CN->getGroup(), ElemKind::FloatTy, tcmSize);
    if (!R) {
      continue;
    }
    // Starting from the activation with depth 2 lets the cut reach the convolution behind it, so
    // each band is convolved and activated together. Relu and Clip keep the shape, so the R
    // computed for the convolution holds for them. With other users the convolution is cut alone.
    Node *user = soleUser(*CN);
    if (user && (llvm::isa<ReluNode>(user) || llvm::isa<ClipNode>(user))) {
      pending.push_back({user, bands(R), 2});
    } else {
      pending.push_back({CN, bands(R), 1});
    }
  }
  runSplits(F, cctx, pending);
}

} // namespace tarq
