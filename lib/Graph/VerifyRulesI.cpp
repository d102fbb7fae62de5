// The verification rules of the graph node kinds from Save to CumSum.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule that passes itself
// as its own class heads its reports with its whole description; checks made
// through a plain Node print the short context. Rules never read a dimension
// or a list entry that does not exist: where the geometry they compute needs
// operands that are missing, they report that and stop.

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarq {

namespace {

// An index result may be stored in either width. ArgMax, ArgMin and the Argmax output of MaxPool
// are checked against this list.
constexpr ElemKind kIndexKinds[] = {ElemKind::Int64ITy, ElemKind::Int32ITy};

// The rank comes back as uint64_t, the type in which the rank comparisons below write their
// expected values, such as uint64_t(2).
uint64_t rankOf(NodeValue v) { return v.dims().size(); }

/// Dimension \p i of \p v, or 0 when \p v has no such dimension (its rank
/// check has failed then).
dim_t dimOf(NodeValue v, size_t i) {
  // Answering 0 lets a rule go on and report its size checks after a rank check has failed. Two
  // absent dimensions both read as 0 and compare equal, so a size check made through this helper
  // says nothing about the rank: the rule's own rank check has to do that.
  llvm::ArrayRef<dim_t> dims = v.dims();
  return i < dims.size() ? dims[i] : 0;
}

// Channelwise convolution takes its channel count from here, since the channel is the last
// dimension in both NHWC and NTHWC. A value without dims yields 0 instead of reading back() of an
// empty list.
dim_t lastDimOf(NodeValue v) {
  llvm::ArrayRef<dim_t> dims = v.dims();
  return dims.empty() ? 0 : dims.back();
}

/// The dims of \p v without the first one (none for a value without dims).
llvm::ArrayRef<unsigned> dimsAfterFirst(NodeValue v) {
  // drop_front() requires at least one entry, so an empty list is handed back as it is. The answer
  // is a view of the dims, not a copy: {32, 10, 5} gives the view {10, 5}.
  llvm::ArrayRef<dim_t> dims = v.dims();
  return dims.empty() ? dims : dims.drop_front();
}

// Callers may pass a braced list directly. Its elements live until the end of the full expression
// holding the call, which is long enough because the search finishes before that.
bool isKindOneOf(ElemKind kind, llvm::ArrayRef<ElemKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

/// A message followed by a decimal index.
std::string indexed(const char *msg, uint64_t i) {
  return msg + std::to_string(i);
}

// ---------------------------------------------------------------------------
// Convolution and pooling geometry.

/// The lists and ranks that a window routine reads, with strides that it
/// may divide by. \p spatial is 2 or 3.
bool checkWindowOperands(const Node *parent, NodeValue input, NodeValue result,
                         llvm::ArrayRef<unsigned> kernels,
                         llvm::ArrayRef<unsigned> strides,
                         llvm::ArrayRef<unsigned> pads, unsigned spatial) {
  // Batch and channel come on top of the spatial dimensions, so 2 spatial dimensions demand rank 4
  // and 3 demand rank 5. Each check here runs even after an earlier one has failed, so a single
  // call reports all the malformed operands. Callers must stop on false, because they index the
  // lists and read the shapes without further tests.
  const uint64_t rank = spatial + 2;
  const bool twoD = spatial == 2;
  bool valid = expectCompareTrue(
      twoD ? "Input must be a 4D tensor" : "Input must be a 5D tensor",
      rankOf(input), rank, parent);
  valid &= expectCompareTrue(
      twoD ? "Result must be a 4D tensor" : "Result must be a 5D tensor",
      rankOf(result), rank, parent);
  valid &= expectCompareTrue("Kernels must hold one entry per spatial "
                             "dimension",
                             uint64_t(kernels.size()), uint64_t(spatial),
                             parent);
  valid &= expectCompareTrue("Strides must hold one entry per spatial "
                             "dimension",
                             uint64_t(strides.size()), uint64_t(spatial),
                             parent);
  // Four pads are needed in 2-D and six in 3-D, but the two forms order them differently. The 2-D
  // routines pair P[0] with P[2] for height and P[1] with P[3] for width. The 3-D routines read
  // neighbours: P[0] and P[1] for time, P[2] and P[3] for height, P[4] and P[5] for width.
  valid &= expectCompareTrue("Pads must hold two entries per spatial "
                             "dimension",
                             uint64_t(pads.size()), uint64_t(2 * spatial),
                             parent);
  // outputSize divides by the stride, so a zero must be caught before any geometry is computed.
  // The loop follows the list's real length and is therefore usable even when the count check
  // above has failed.
  for (unsigned s : strides) {
    valid &= expectCompareTrue("Strides must not be zero", s, 0u, parent,
                               CompareOperatorGreaterThan<unsigned>());
  }
  return valid;
}

// The convolution rules compute in.c % group, in.c / group and out.c % group, and a zero group
// would make these undefined. The check stands apart from checkWindowOperands because pooling
// shares that one and has no group.
bool checkGroup(const Node *parent, unsigned group) {
  return expectCompareTrue("Group must not be zero", group, 0u, parent,
                           CompareOperatorGreaterThan<unsigned>());
}

/// (size + both pads - effective kernel) / stride + 1, in 64 bits, the
/// difference wrapping when the padded size is smaller; truncated to 32.
dim_t outputSize(dim_t size, unsigned padBefore, unsigned padAfter,
                 unsigned kernel, unsigned stride, dim_t dilationExtra = 0) {
  // With size 224, pads 3 and 3, kernel 7 and stride 2, the extent is 230 and the result is (230 -
  // 7) / 2 + 1 = 112, the division rounding down. Widening size first keeps the sum with the pads
  // from wrapping at 32 bits. A padded size below the kernel gives a huge quotient instead of a
  // negative one, which is why the callers also compare the padded size with the kernel. The
  // stride must already be known to be nonzero.
  uint64_t extent = uint64_t(size) + padBefore + padAfter;
  return dim_t((extent - kernel - dilationExtra) / stride + 1);
}

/// The four dims of a 2-D convolution operand in letter order.
struct Conv2DDims {
  dim_t n, h, w, c;
};

// Both layouts are brought into one struct, so that verifyConvolution and verifyPool can write
// their height, width and channel formulas once. The value must have rank 4; both callers
// establish that through checkWindowOperands before they come here.
Conv2DDims readDims(NodeValue v, bool nhwc) {
  if (nhwc) {
    ShapeNHWC s(v.dims());
    return {s.n, s.h, s.w, s.c};
  }
  ShapeNCHW s(v.dims());
  return {s.n, s.h, s.w, s.c};
}

/// Bias kinds the quantized convolutions accept for an i8 input.
bool checkConvBiasKind(const Node *parent, NodeValue input, NodeValue bias,
                       const char *int8Msg) {
  // A float input demands a float bias. An Int8QTy input leaves a choice of three kinds, so
  // membership is worked out first and reported as a single comparison under the caller's message.
  if (input.getElementType() == ElemKind::FloatTy) {
    return checkType(bias, ElemKind::FloatTy, parent);
  }
  if (input.getElementType() == ElemKind::Int8QTy) {
    bool ok = isKindOneOf(bias.getElementType(),
                          {ElemKind::FloatTy, ElemKind::Int8QTy,
                           ElemKind::Int32QTy});
    return expectCompareTrue(int8Msg, ok, true, parent);
  }
  // Input kinds other than FloatTy and Int8QTy put no limit on the bias here.
  return true;
}

/// verifyConvolution: \p nhwc selects the layout of input and result and
/// of the filter dims; \p checkBiasKind the bias-kind check, which the NCHW
/// form always makes.
bool verifyConvolution(NodeValue src, NodeValue dest, NodeValue filter,
                       NodeValue bias, llvm::ArrayRef<unsigned> K,
                       llvm::ArrayRef<unsigned> S, llvm::ArrayRef<unsigned> P,
                       unsigned group, llvm::ArrayRef<unsigned> D, bool nhwc,
                       bool checkBiasKind) {
  // Reports are headed by the node that dest belongs to. For a forward convolution that is the
  // convolution itself. The gradient rule passes the gradient of the output as dest, so there the
  // heading comes from that value's node.
  const Node *parent = dest.getNode();
  // The operand checks and the group check both run before the early return, so one pass reports
  // both sorts of failure. Everything after the return relies on them: rank 4 shapes, two kernels,
  // two nonzero strides, four pads and a nonzero group.
  bool wellFormed = checkWindowOperands(parent, src, dest, K, S, P, 2);
  wellFormed &= checkGroup(parent, group);
  if (!wellFormed) {
    return false;
  }
  Conv2DDims in = readDims(src, nhwc);
  Conv2DDims out = readDims(dest, nhwc);

  bool valid = checkType(src, dest.getElementType(), parent);
  valid &= checkType(src, filter.getElementType(), parent);
  // The channelwise quantized convolution passes checkBiasKind as false together with the NHWC
  // layout, because it checks the bias against its own list of kinds afterwards.
  if (checkBiasKind || !nhwc) {
    valid &= checkConvBiasKind(parent, src, bias,
                               "Bias type should be float, Int8 or Int32 for "
                               "Conv");
  }
  // This gives a plain message for the case in which the subtraction in outputSize would wrap. For
  // example, height 3 with no padding and kernel 5 fails here, and the output height computed
  // below is then meaningless.
  valid &= expectCompareTrue("buffer height too small for selected stride",
                             in.h + P[0] + P[2], K[0], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer width too small for selected stride",
                             in.w + P[1] + P[3], K[1], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  // The filter's input depth is in.c / group, which would silently drop channels if the division
  // left a remainder. With 32 channels, group 4 gives 8 channels a group, while group 5 is
  // rejected.
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, parent);
  valid &= expectCompareTrue("Dilation should have same length as Stride",
                             uint64_t(D.size()), uint64_t(S.size()), parent);
  // D[0] and D[1] are read next, so a shorter list must stop the rule. No report is lost: S has
  // exactly two entries by now, so the comparison above has already reported the wrong length. A
  // list longer than two also fails that comparison, but the remaining checks can still run.
  if (D.size() < 2) {
    return false;
  }
  // Dilation d spreads a kernel of k entries over k + (k - 1) * (d - 1) positions, and the last
  // term is passed separately. Height 32 with pads 2 and 2, kernel 3, stride 1 and dilation 2 has
  // an extra of 2 and gives (36 - 3 - 2) / 1 + 1 = 32.
  dim_t outH = outputSize(in.h, P[0], P[2], K[0], S[0],
                          (K[0] - 1) * (D[0] - 1));
  dim_t outW = outputSize(in.w, P[1], P[3], K[1], S[1],
                          (K[1] - 1) * (D[1] - 1));
  valid &= expectCompareTrue("Invalid output dimension N", out.n, in.n,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension H", out.h, outH,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension W", out.w, outW,
                             parent);
  // The output channel count cannot be derived from the input, since it is the number of filters.
  // It only has to split evenly among the groups; the filter and bias checks below then have to
  // agree with it.
  valid &= expectCompareTrue("Invalid output dimension C", out.c % group, 0u,
                             parent);
  // The filter holds one kernel per output channel, each as deep as one input group. A depthwise
  // case with 32 input channels, 32 output channels, group 32 and a 3x3 kernel expects {32, 3, 3,
  // 1} in NHWC and {32, 1, 3, 3} in NCHW. The list is a named local because the view passed to the
  // comparison does not own its entries.
  llvm::SmallVector<unsigned, 4> filterDims;
  if (nhwc) {
    filterDims = {out.c, K[0], K[1], in.c / group};
  } else {
    filterDims = {out.c, in.c / group, K[0], K[1]};
  }
  valid &= expectCompareTrue("Invalid filter dimensions", filter.dims(),
                             llvm::ArrayRef<unsigned>(filterDims), parent);
  // The braced list behind this ArrayRef lives only until the end of the full expression. Passing
  // it straight to the comparison is fine, but storing the ArrayRef in a variable first would
  // leave it dangling.
  valid &= expectCompareTrue("Invalid bias dimensions", bias.dims(),
                             llvm::ArrayRef<unsigned>({out.c}), parent);
  return valid;
}

// The 3-D form reads input and result as NTHWC and takes no dilation, so its output sizes use the
// plain kernel. Kernels and strides are ordered time, height, width, and the pads come as a before
// and after pair for each of these in the same order. Like the 2-D form it reports through the
// node of dest and stops early only when the operand or group checks fail.
bool verifyConvolution3D(NodeValue src, NodeValue dest, NodeValue filter,
                         NodeValue bias, llvm::ArrayRef<unsigned> K,
                         llvm::ArrayRef<unsigned> S,
                         llvm::ArrayRef<unsigned> P, unsigned group) {
  const Node *parent = dest.getNode();
  bool wellFormed = checkWindowOperands(parent, src, dest, K, S, P, 3);
  wellFormed &= checkGroup(parent, group);
  if (!wellFormed) {
    return false;
  }
  // Both shapes are read only after checkWindowOperands has confirmed rank 5 for input and result.
  ShapeNTHWC in(src.dims());
  ShapeNTHWC out(dest.dims());

  bool valid = checkType(src, dest.getElementType(), parent);
  valid &= checkType(src, filter.getElementType(), parent);
  valid &= checkConvBiasKind(parent, src, bias,
                             "Bias type should be Float, Int8 or Int32 for "
                             "Conv3D");
  valid &= expectCompareTrue("buffer height too small for selected stride",
                             in.h + P[2] + P[3], K[1], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer width too small for selected stride",
                             in.w + P[4] + P[5], K[2], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer time too small for selected stride",
                             in.t + P[0] + P[1], K[0], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, parent);
  // With 16 frames, pads 1 and 1, kernel 3 and stride 1 the time size is (18 - 3) / 1 + 1 = 16.
  // Height and width follow the same formula with their own pad pair, so a change to the pad order
  // must be made here and in the three size checks above together.
  dim_t outT = outputSize(in.t, P[0], P[1], K[0], S[0]);
  dim_t outH = outputSize(in.h, P[2], P[3], K[1], S[1]);
  dim_t outW = outputSize(in.w, P[4], P[5], K[2], S[2]);
  valid &= expectCompareTrue("Invalid output dimension N", out.n, in.n,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension T", out.t, outT,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension H", out.h, outH,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension W", out.w, outW,
                             parent);
  valid &= expectCompareTrue("Invalid output dimension C", out.c % group, 0u,
                             parent);
  // As in 2-D, one kernel per output channel is expected, as deep as one input group. With 64
  // output channels, a 3x3x3 kernel, 32 input channels and group 2 the filter must be {64, 3, 3,
  // 3, 16}.
  valid &= expectCompareTrue(
      "Invalid filter dimensions", filter.dims(),
      llvm::ArrayRef<unsigned>({out.c, K[0], K[1], K[2], in.c / group}),
      parent);
  valid &= expectCompareTrue("Invalid bias dimensions", bias.dims(),
                             llvm::ArrayRef<unsigned>({out.c}), parent);
  return valid;
}

/// verifyPool, NHWC or NCHW.
bool verifyPool(NodeValue src, NodeValue dest, llvm::ArrayRef<unsigned> K,
                llvm::ArrayRef<unsigned> S, llvm::ArrayRef<unsigned> P,
                bool nhwc, bool isAvgPool) {
  // As in the convolution routines, reports go to the node of dest, and malformed windows end the
  // rule before any list is indexed. There is no group or dilation to check, since pooling works
  // on every channel by itself.
  const Node *parent = dest.getNode();
  if (!checkWindowOperands(parent, src, dest, K, S, P, 2)) {
    return false;
  }
  Conv2DDims in = readDims(src, nhwc);
  bool valid = expectCompareTrue("buffer height too small for selected stride",
                                 in.h + P[0] + P[2], K[0], parent,
                                 CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer width too small for selected stride",
                             in.w + P[1] + P[3], K[1], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  // An input of 224 with no padding, kernel 2 and stride 2 gives (224 - 2) / 2 + 1 = 112.
  dim_t outH = outputSize(in.h, P[0], P[2], K[0], S[0]);
  dim_t outW = outputSize(in.w, P[1], P[3], K[1], S[1]);
  // The expected shape is put together in the layout of dest and compared as a whole. Batch and
  // channel are taken over from the input, so a pool that changed either one fails here together
  // with wrong heights and widths.
  if (nhwc) {
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNHWC(in.n, outH, outW, in.c),
                               ShapeNHWC(dest.dims()), parent);
  } else {
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNCHW(in.n, in.c, outH, outW),
                               ShapeNCHW(dest.dims()), parent);
  }
  // Input and result must be both quantized or both not. This is the one type check an average
  // pool gets here, which leaves its result free to have a scale and offset of its own.
  valid &= checkSameIsQuantized(src.getType(), dest.getType(), parent);
  // Max pooling hands on input values without computing new ones, so the result has to describe
  // its elements the same way as the input. An average is a new value, hence the exception.
  if (!isAvgPool) {
    valid &= checkTypeIgnoreShape(src, dest, parent);
  }
  return valid;
}

/// verifyPool3D, NTHWC or NCTHW.
bool verifyPool3D(NodeValue src, NodeValue dest, llvm::ArrayRef<unsigned> K,
                  llvm::ArrayRef<unsigned> S, llvm::ArrayRef<unsigned> P,
                  bool nthwc) {
  const Node *parent = dest.getNode();
  if (!checkWindowOperands(parent, src, dest, K, S, P, 3)) {
    return false;
  }
  // Reading the five sizes into plain variables lets one set of formulas serve both layouts. Only
  // the source is read here; dest is interpreted in the matching layout at the final shape
  // comparison.
  dim_t n, c, t, h, w;
  if (nthwc) {
    ShapeNTHWC s(src.dims());
    n = s.n, c = s.c, t = s.t, h = s.h, w = s.w;
  } else {
    ShapeNCTHW s(src.dims());
    n = s.n, c = s.c, t = s.t, h = s.h, w = s.w;
  }
  bool valid = expectCompareTrue("buffer height too small for selected stride",
                                 h + P[2] + P[3], K[1], parent,
                                 CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer width too small for selected stride",
                             w + P[4] + P[5], K[2], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue(
      "buffer temporal_frames are too small for selected stride",
      t + P[0] + P[1], K[0], parent, CompareOperatorGreaterEqual<unsigned>());
  // Time uses K[0] and S[0], height K[1] and S[1], width K[2] and S[2], with the pads in
  // neighbouring pairs as in verifyConvolution3D.
  dim_t outT = outputSize(t, P[0], P[1], K[0], S[0]);
  dim_t outH = outputSize(h, P[2], P[3], K[1], S[1]);
  dim_t outW = outputSize(w, P[4], P[5], K[2], S[2]);
  if (nthwc) {
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNTHWC(n, outT, outH, outW, c),
                               ShapeNTHWC(dest.dims()), parent);
  } else {
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNCTHW(n, c, outT, outH, outW),
                               ShapeNCTHW(dest.dims()), parent);
  }
  // Quantization is compared only once the geometry is right. It is also the sole type requirement
  // of this routine: it has no counterpart to the stricter max pool check of verifyPool.
  if (!valid) {
    return false;
  }
  return checkSameIsQuantized(src.getType(), dest.getType(), parent);
}

/// The pooling routine an average pool (or its gradient) uses for \p layout.
bool verifyAvgPoolLayout(NodeValue src, NodeValue dest,
                         llvm::ArrayRef<unsigned> K,
                         llvm::ArrayRef<unsigned> S,
                         llvm::ArrayRef<unsigned> P, unsigned layout) {
  // Layouts without a case of their own, NHWC among them, are treated as 2-D NHWC. A 5-D input
  // given such a layout is then turned down by the rank check of the 2-D routine.
  switch (layout) {
  case NCHW:
    return verifyPool(src, dest, K, S, P, /* nhwc */ false,
                      /* isAvgPool */ true);
  case NTHWC:
    return verifyPool3D(src, dest, K, S, P, /* nthwc */ true);
  case NCTHW:
    return verifyPool3D(src, dest, K, S, P, /* nthwc */ false);
  default:
    return verifyPool(src, dest, K, S, P, /* nhwc */ true,
                      /* isAvgPool */ true);
  }
}

// ---------------------------------------------------------------------------
// Softmax, losses and normalizations.

bool verifySoftMax(NodeValue src, NodeValue dest) {
  // For a quantized source only the element kind and the shape must agree, so source and result
  // may differ in scale and offset. Otherwise the whole types must match. The kind is tested
  // first, and a mismatch there ends the rule without a shape report.
  const Node *parent = dest.getNode();
  if (src.getType()->isQuantizedType()) {
    if (!checkType(src, dest.getElementType(), parent)) {
      return false;
    }
    return checkSameShape(src, dest, parent);
  }
  return checkSameType(src, dest, parent);
}

// P and labels must agree in their first dimension, one entry per sample. CE supplies the element
// kind that P has to match and the node that heads the reports; its shape is not compared.
bool verifyCrossEntropyLoss(NodeValue P, NodeValue CE, NodeValue labels) {
  const Node *parent = CE.getNode();
  bool valid = checkType(P, CE.getElementType(), parent);
  valid &= expectCompareTrue("Mismatching shape", dimOf(P, 0),
                             dimOf(labels, 0), parent);
  return valid;
}

/// The channel count of \p src at \p channel, when that is a dimension.
bool checkChannelIdx(const Node *parent, NodeValue src, unsigned channel) {
  // The comparison is strict, so a rank 4 input accepts the indices 0 to 3. Callers index the
  // input's dims with the channel right after this check and must return when it fails.
  return expectCompareTrue("Channel index must be a dimension of the input",
                           uint64_t(channel), rankOf(src), parent,
                           CompareOperatorLess<uint64_t>());
}

// The checks form a chain in which the first failure ends the rule. The order matters for the last
// link: the channel size is read from src only after the channel index is known to name a
// dimension. Bias, scale, mean and var are then each held to a 1-D shape with one entry per
// channel.
bool verifyBatchNormalization(NodeValue src, NodeValue dest, NodeValue bias,
                              NodeValue scale, NodeValue mean, NodeValue var,
                              unsigned channel) {
  const Node *parent = dest.getNode();
  if (!checkSameShape(dest, src, parent) ||
      !checkType(dest, src.getElementType(), parent) ||
      !expectCompareTrue("Require at least two input dims i.e., batch and "
                         "channel dimensions",
                         rankOf(src), uint64_t(1), parent,
                         CompareOperatorGreaterThan<uint64_t>()) ||
      !checkChannelIdx(parent, src, channel)) {
    return false;
  }
  const unsigned channelCount = src.dims()[channel];
  // This constructor makes a view of the single element channelCount, not a list of that many
  // entries. With 64 channels it stands for the shape {64}. It points at the local variable, so
  // that variable must stay alive and unchanged while the comparisons run.
  llvm::ArrayRef<unsigned> channels(channelCount);
  return expectCompareTrue("Invalid bias dimension", bias.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid scale dimension", scale.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid mean dimension", mean.dims(), channels,
                           parent) &&
         expectCompareTrue("Invalid var dimension", var.dims(), channels,
                           parent);
}

// ---------------------------------------------------------------------------
// Elementwise kinds.

/// Binary arithmetic: shapes as the result's, and the element kind too.
bool verifyArithmetic(const Node *parent, NodeValue lhs, NodeValue rhs,
                      NodeValue res) {
  // Both operands need the exact shape of the result; there is no broadcasting. If the left one
  // already differs the rule stops, since comparing the right one against it would tell little.
  // Element kinds are compared without scale and offset, so quantized operands may each carry
  // their own.
  if (!checkSameShape(res, lhs, parent)) {
    return false;
  }
  bool valid = checkSameShape(lhs, rhs, parent);
  valid &= checkType(lhs, res.getElementType(), parent);
  valid &= checkType(rhs, res.getElementType(), parent);
  return valid;
}

// First each gradient is matched with the value it belongs to, and these reports go to the
// gradient node. Then the gradients are checked among themselves like the operands and result of
// an arithmetic node, with reports going to the node of grad. Because of the first group, the
// second also constrains the original operands.
bool verifyArithmeticGrad(const Node *parent, NodeValue lhs, NodeValue rhs,
                          NodeValue original, NodeValue grad,
                          NodeValue gradLHS, NodeValue gradRHS) {
  bool valid = checkSameType(lhs, gradLHS, parent);
  valid &= checkSameType(rhs, gradRHS, parent);
  valid &= checkSameType(original, grad, parent);
  const Node *gradParent = grad.getNode();
  // The remaining comparisons are all related to the shape shared by grad and gradLHS, so a
  // mismatch here ends the rule.
  if (!checkSameShape(grad, gradLHS, gradParent)) {
    return false;
  }
  valid &= checkSameShape(gradLHS, gradRHS, gradParent);
  valid &= checkType(gradLHS, grad.getElementType(), gradParent);
  valid &= checkType(gradRHS, grad.getElementType(), gradParent);
  return valid;
}

// Operands and result must be BoolTy and have one common shape. The five checks are independent,
// so a node wrong in several ways reports all of them.
bool verifyLogical(const Node *parent, NodeValue lhs, NodeValue rhs,
                   NodeValue res) {
  bool valid = checkSameShape(lhs, res, parent);
  valid &= checkSameShape(rhs, res, parent);
  valid &= checkType(lhs, ElemKind::BoolTy, parent);
  valid &= checkType(rhs, ElemKind::BoolTy, parent);
  valid &= checkType(res, ElemKind::BoolTy, parent);
  return valid;
}

// Whole types are compared here, unlike in verifyArithmetic, so both operands must match the
// result beyond their element kind.
bool verifyBitwise(const Node *parent, NodeValue lhs, NodeValue rhs,
                   NodeValue res) {
  bool valid = checkSameShape(lhs, res, parent);
  valid &= checkSameShape(rhs, res, parent);
  valid &= checkSameType(lhs, res, parent);
  valid &= checkSameType(rhs, res, parent);
  return valid;
}

// Only shape and element kind are tied together. A quantized input and result may therefore use
// different scales and offsets, which suits functions whose results cover another range than their
// inputs.
bool verifyUnaryMath(const Node *parent, NodeValue input, NodeValue res) {
  bool valid = checkSameShape(input, res, parent);
  valid &= checkType(input, res.getElementType(), parent);
  return valid;
}

// The operands must agree with each other in shape and kind, while the result has their shape but
// is BoolTy. Nothing limits which kind the operands share.
bool verifyComparison(const Node *parent, NodeValue lhs, NodeValue rhs,
                      NodeValue res) {
  bool valid = checkSameShape(lhs, rhs, parent);
  valid &= checkSameShape(res, lhs, parent);
  valid &= checkType(lhs, rhs.getElementType(), parent);
  valid &= checkType(res, ElemKind::BoolTy, parent);
  return valid;
}

// ---------------------------------------------------------------------------
// Reductions and fully-connected layers.

/// A reduction of the listed axes of Batch (one for the kinds with a single
/// Axis): the result drops those dimensions, or keeps them as 1, and has
/// every other dimension of Batch.
template <typename NodeTy>
bool verifyReduction(const NodeTy *node, llvm::ArrayRef<unsigned> axes) {
  // The same node seen as a plain Node gives the short report context, while passing node itself
  // gives the whole description. Both are used below, so replacing one by the other changes the
  // text of the reports.
  const Node *self = node;
  NodeValue batch = node->getBatch();
  NodeValue result = node->getResult();
  bool valid = checkType(result, batch.getElementType(), self);
  valid &= expectCompareTrue("Invalid shape", rankOf(batch), uint64_t(0),
                             node, CompareOperatorGreaterThan<uint64_t>());
  // An empty axis list ends the rule here. A value without dims has been reported just above and
  // needs no return of its own, because no axis can pass the bounds check that follows.
  if (!expectCompareTrue("Reductions need an axis", uint64_t(axes.size()),
                         uint64_t(0), node,
                         CompareOperatorGreaterThan<uint64_t>())) {
    return false;
  }
  // Bit i of this mask records that axis i has been listed.
  uint64_t seen = 0;
  for (unsigned axis : axes) {
    // This check comes before the shift by axis and before reduceDims, both of which need an axis
    // within the rank.
    if (!expectCompareTrue("Axis must be a dimension of Batch",
                           uint64_t(axis), rankOf(batch), node,
                           CompareOperatorLess<uint64_t>())) {
      return false;
    }
    // For the axes {1, 1} the first round sets the mask to binary 10, and the second finds that
    // bit already set and fails. Order does not matter: {2, 0} passes just as {0, 2} does.
    if (!expectCompareTrue("Axes must not repeat",
                           bool(seen & (uint64_t(1) << axis)), false, node)) {
      return false;
    }
    seen |= uint64_t(1) << axis;
  }
  // The node has no flag for keeping reduced dimensions, so the choice is inferred from the
  // result's rank. For a batch {2, 3, 4} reduced over axis 1, a result of rank 3 must be {2, 1,
  // 4}. A result of any other rank is compared with {2, 4}.
  bool keepDims = rankOf(result) == rankOf(batch);
  ShapeVector expected = reduceDims(batch.dims(), axes, keepDims);
  valid &= expectCompareTrue("Invalid output dims", result.dims(),
                             llvm::ArrayRef<unsigned>(expected), node);
  return valid;
}

/// ArgMax and ArgMin.
template <typename NodeTy> bool verifyArg(const NodeTy *node) {
  const Node *self = node;
  NodeValue input = node->getInput();
  NodeValue result = node->getResult();
  // The result holds positions, so its kind is independent of the input's and must be one of the
  // index kinds.
  bool valid = checkType(result, kIndexKinds, self);
  if (!expectCompareTrue("Axis must be a dimension of Input",
                         uint64_t(node->getAxis()), rankOf(input), node,
                         CompareOperatorLess<uint64_t>())) {
    return false;
  }
  // Here the node itself says whether the reduced dimension stays, so nothing is inferred from the
  // result. Input {2, 3, 4} with axis 2 expects {2, 3, 1} when dimensions are kept and {2, 3} when
  // not. The early return above makes sure that the axis handed to reduceDims exists.
  ShapeVector expected =
      reduceDims(input.dims(), {node->getAxis()}, node->getKeepDims());
  valid &= expectCompareTrue("Invalid output dims", result.dims(),
                             llvm::ArrayRef<unsigned>(expected), node);
  return valid;
}

// Weights are laid out as (input size, output size). A source of {8, 512} with weights {512, 10}
// needs a bias of {10} and a result of {8, 10}. The size checks run even when a rank is wrong,
// which is possible because dimOf never reads a missing dimension.
bool verifyFullyConnected(NodeValue src, NodeValue weights, NodeValue bias,
                          NodeValue dest) {
  const Node *parent = dest.getNode();
  bool valid = expectCompareTrue("FC input must be 2D", uint64_t(2),
                                 rankOf(src), parent);
  valid &= expectCompareTrue("FC weights must be 2D", uint64_t(2),
                             rankOf(weights), parent);
  valid &= expectCompareTrue("FC bias must be 1D", uint64_t(1), rankOf(bias),
                             parent);
  valid &= expectCompareTrue("Mismatch between source and dest dimensions",
                             dimOf(src, 0), dimOf(dest, 0), parent);
  valid &= expectCompareTrue("Mismatch between source and weight dimensions",
                             dimOf(src, 1), dimOf(weights, 0), parent);
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(weights, 1), parent);
  valid &= expectCompareTrue("Inconsistent weights/dest sizes",
                             dimOf(weights, 1), dimOf(dest, 1), parent);
  // The bias kind is restricted only for an Int8QTy source. It may then be quantized in 8 or 32
  // bits, or be left in float.
  if (src.getElementType() == ElemKind::Int8QTy) {
    bool ok = isKindOneOf(bias.getElementType(),
                          {ElemKind::Int8QTy, ElemKind::Int32QTy,
                           ElemKind::FloatTy});
    valid &= expectCompareTrue("Bias type should be Int8, Int32 or FP32 for FC",
                               ok, true, parent);
  }
  return valid;
}

/// The checks the two dynamically quantized fully-connected kinds share
/// before their own.
template <typename NodeTy> bool verifyDynamicFCShapes(const NodeTy *node) {
  // This part covers the ranks and the two supported modes; sizes are left to
  // verifyDynamicFCSizes. Keeping them apart lets the row-wise kind put its rank checks for scales
  // and offsets in between, so that its rank reports come before its size reports.
  bool valid = expectCompareTrue("Inputs should be 2D tensor",
                                 rankOf(node->getInput()), uint64_t(2), node);
  valid &= expectCompareTrue(
      "Only per batch quantized input DynQuantizedFC is supported now",
      node->getIsPerBatchElement(), true, node);
  valid &= expectCompareTrue(
      "Only symmetric quantized DynQuantizedFC is supported now",
      node->getIsSymmetric(), true, node);
  valid &= expectCompareTrue("Weights should be 2D tensor",
                             rankOf(node->getWeights()), uint64_t(2), node);
  valid &= expectCompareTrue("Result should be 2D tensor",
                             rankOf(node->getResult()), uint64_t(2), node);
  valid &= expectCompareTrue("Bias should be 1D tensor",
                             rankOf(node->getBias()), uint64_t(1), node);
  return valid;
}

// Weights are (input size, output size), as in verifyFullyConnected. With an input of {4, 256} and
// weights {256, 32} the bias must be {32} and the result {4, 32}. The weights are tied to the
// result through the bias, which is compared with both.
template <typename NodeTy> bool verifyDynamicFCSizes(const NodeTy *node) {
  NodeValue input = node->getInput();
  NodeValue weights = node->getWeights();
  NodeValue bias = node->getBias();
  NodeValue result = node->getResult();
  bool valid = expectCompareTrue("Mismatch on expected source dimension 0",
                                 dimOf(input, 0), dimOf(result, 0), node);
  valid &= expectCompareTrue("Mismatch on expected source dimension 1",
                             dimOf(input, 1), dimOf(weights, 0), node);
  valid &= expectCompareTrue("Inconsistent bias/weights sizes",
                             dimOf(bias, 0), dimOf(weights, 1), node);
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(result, 1), node);
  return valid;
}

} // namespace

// ---------------------------------------------------------------------------
// Storage and padding.

bool SaveNode::verify() const {
  // Saving stores the value as it is, so input and output must have the same type, shape included.
  return checkSameType(getInput(), getOutput(), this);
}

// Constant padding is the mode accepted here. The result's size is worked out for each dimension
// from signed pad amounts, after the length of the pad list and the result's rank have been
// confirmed.
bool PadNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<int> pads = getPads();
  bool valid = expectCompareTrue(
      "only the 'constant' mode is currrently supported", getMode() == 0,
      true, self);
  // Pads holds the begin amount of every dimension, then every end amount.
  const uint64_t rank = rankOf(input);
  // For rank 4 there must be 8 amounts. Both this check and the rank check have to hold before the
  // loop, which reads pads[rank + i] and result.dims()[i] without testing them.
  bool wellFormed = expectCompareTrue(
      "Pads must hold a begin and an end amount for every dimension",
      uint64_t(pads.size()), 2 * rank, self);
  wellFormed &= expectCompareTrue("Result must have the rank of Input",
                                  rankOf(result), rank, self);
  if (!wellFormed) {
    return false;
  }
  for (size_t i = 0; i < rank; ++i) {
    // The sum is signed and 64 bits wide because pads may be negative, which crops. Input {4, 5}
    // with pads {1, 0, -1, 2} gives 4 + 1 - 1 = 4 and 5 + 0 + 2 = 7. If cropping takes away more
    // than there is, the sum is negative and cannot equal any result dimension.
    int64_t expected = int64_t(input.dims()[i]) + pads[i] + pads[rank + i];
    // The string that indexed() returns lives until the end of this statement, so the pointer from
    // c_str() is valid for the whole call but must not be kept beyond it.
    valid &= expectCompareTrue(
        indexed("Invalid output dimension ", i).c_str(),
        int64_t(result.dims()[i]), expected, self);
  }
  return valid;
}

// ---------------------------------------------------------------------------
// Convolutions.

bool ConvolutionNode::verify() const {
  // Any layout other than NHWC is verified as NCHW.
  bool nhwc = getLayout() == NHWC;
  return verifyConvolution(getInput(), getResult(), getFilter(), getBias(),
                           getKernels(), getStrides(), getPads(), getGroup(),
                           getDilation(), nhwc, /* checkBiasKind */ true);
}

bool ConvolutionGradNode::verify() const {
  const Node *self = this;
  // Each gradient must have the type of its original, and then the gradients themselves go through
  // the forward rule. Matching types mean matching shapes, so this checks the geometry of the
  // original operands as well. The forward rule runs even when a type differs, and both groups of
  // reports appear.
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getFilter(), getGradOfInputNamedFilter(), self);
  valid &= checkSameType(getBias(), getGradOfInputNamedBias(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  bool nhwc = getLayout() == NHWC;
  valid &= verifyConvolution(getGradOfInputNamedInput(),
                             getGradOfOriginalOutputNamedResult(),
                             getGradOfInputNamedFilter(),
                             getGradOfInputNamedBias(), getKernels(),
                             getStrides(), getPads(), getGroup(),
                             getDilation(), nhwc, /* checkBiasKind */ true);
  return valid;
}

bool ChannelwiseQuantizedConvolutionNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid;
  // An input of rank 5 is taken as NTHWC and any other rank as 2-D NHWC. A rank that fits neither
  // is reported by the operand checks of the 2-D routine.
  if (rankOf(input) == 5) {
    valid = verifyConvolution3D(input, result, getFilter(), getBias(),
                                getKernels(), getStrides(), getPads(),
                                getGroup());
    llvm::ArrayRef<unsigned> dilation = getDilation();
    if (std::any_of(dilation.begin(), dilation.end(),
                    [](unsigned d) { return d != 1; })) {
      verifyReport("For Conv3D dilation must be 1");
    }
  } else {
    valid = verifyConvolution(input, result, getFilter(), getBias(),
                              getKernels(), getStrides(), getPads(),
                              getGroup(), getDilation(), /* nhwc */ true,
                              /* checkBiasKind */ false);
  }
  valid &= checkType(result, ElemKind::Int8QTy, self);
  valid &= checkType(input, ElemKind::Int8QTy, self);
  valid &= checkType(getFilter(), ElemKind::Int8QTy, self);
  // The bias may have one of three kinds whatever the input is. This list replaces the bias check
  // that was switched off in the 2-D call above.
  valid &= checkType(getBias(),
                     {ElemKind::Int8QTy, ElemKind::Int32QTy, ElemKind::FloatTy},
                     self);
  valid &= checkType(getFilterOffsets(), ElemKind::Int32ITy, self);
  valid &= checkType(getFilterScales(), ElemKind::FloatTy, self);
  valid &= checkType(getBiasOffsets(), ElemKind::Int32ITy, self);
  valid &= checkType(getBiasScales(), ElemKind::FloatTy, self);
  valid &= expectCompareTrue("Filter offsets must be a 1D vector",
                             rankOf(getFilterOffsets()), uint64_t(1), this);
  valid &= expectCompareTrue("Filter scales must be a 1D vector",
                             rankOf(getFilterScales()), uint64_t(1), this);
  valid &= expectCompareTrue("Bias offsets must be a 1D vector",
                             rankOf(getBiasOffsets()), uint64_t(1), this);
  valid &= expectCompareTrue("Bias scales must be a 1D vector",
                             rankOf(getBiasScales()), uint64_t(1), this);
  // The channel is the last dimension of the result in both the 2-D and the 3-D form. A result
  // with 64 channels therefore needs 64 entries in each of the four vectors: filter offsets,
  // filter scales, bias offsets and bias scales. The rank checks above make sure these really are
  // vectors, since dimOf looks only at their first dimension.
  dim_t channels = lastDimOf(result);
  valid &= expectCompareTrue(
      "There must be one filter offset qparam per output channel",
      dimOf(getFilterOffsets(), 0), channels, this);
  valid &= expectCompareTrue(
      "There must be one filter scale qparam per output channel",
      dimOf(getFilterScales(), 0), channels, this);
  valid &= expectCompareTrue(
      "There must be one bias offset qparam per output channel",
      dimOf(getBiasOffsets(), 0), channels, this);
  valid &= expectCompareTrue(
      "There must be one bias scale qparam per output channel",
      dimOf(getBiasScales(), 0), channels, this);
  return valid;
}

bool ConvTransposeNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<unsigned> K = getKernels();
  llvm::ArrayRef<unsigned> S = getStrides();
  llvm::ArrayRef<unsigned> P = getPads();
  llvm::ArrayRef<unsigned> D = getDilation();
  const unsigned group = getGroup();
  bool wellFormed = checkWindowOperands(self, input, result, K, S, P, 2);
  wellFormed &= checkGroup(self, group);
  // At least two entries are required here because D[0] and D[1] are read below. A longer list
  // passes this test and is rejected later, where the length is compared with that of the strides.
  wellFormed &= expectCompareTrue("Dilation must hold one entry per spatial "
                                  "dimension",
                                  uint64_t(D.size()), uint64_t(2), self,
                                  CompareOperatorGreaterEqual<uint64_t>());
  if (!wellFormed) {
    return false;
  }
  // Transposed convolution is verified in NHWC only. Reading the shapes is possible once both
  // ranks are known to be 4.
  ShapeNHWC in(input.dims());
  ShapeNHWC out(result.dims());
  bool valid = checkType(input, result.getElementType(), self);
  valid &= checkType(input, getFilter().getElementType(), self);
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, self);
  // Equality passes: a stride of 2 with a kernel of 2 is accepted, while a stride of 3 with a
  // kernel of 2 is not.
  valid &= expectCompareTrue("Stride should be less than kernel.",
                             S[0] <= K[0], true, self);
  valid &= expectCompareTrue("Stride should be less than kernel.",
                             S[1] <= K[1], true, self);
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, self);
  valid &= expectCompareTrue("Dilation should have same length as Stride",
                             uint64_t(D.size()), uint64_t(S.size()), self);
  // This is the convolution size formula turned round: (in - 1) * stride, plus the dilated kernel
  // (K - 1) * D + 1, minus both pads. Height 4 with stride 2, kernel 3, dilation 1 and pads 1 and
  // 1 gives 3 * 2 + 2 + 1 - 2 = 7.
  dim_t outH = (in.h - 1) * S[0] + (K[0] - 1) * D[0] + 1 - P[0] - P[2];
  dim_t outW = (in.w - 1) * S[1] + (K[1] - 1) * D[1] + 1 - P[1] - P[3];
  valid &= expectCompareTrue("Invalid output dimension N", out.n, in.n, self);
  // The computed size is a lower bound. Several output sizes can belong to one input size because
  // a strided convolution rounds down, so with a bound of 7 a result of height 8 is accepted too.
  valid &= expectCompareTrue("Invalid output dimension HT", out.h, outH, self,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("Invalid output dimension WT", out.w, outW, self,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("Invalid output dimension CT", out.c % group, 0u,
                             self);
  // The channel roles are swapped compared with an ordinary NHWC convolution: the output depth
  // comes first and is divided by the group, and the full input depth comes last. With 64 input
  // channels, 32 output channels, group 1 and a 3x3 kernel the filter must be {32, 3, 3, 64}.
  valid &= expectCompareTrue(
      "Invalid filter dimensions", getFilter().dims(),
      llvm::ArrayRef<unsigned>({out.c / group, K[0], K[1], in.c}), self);
  // One bias value is added to every output channel.
  valid &= expectCompareTrue("Invalid bias dimensions", getBias().dims(),
                             llvm::ArrayRef<unsigned>({out.c}), self);
  return valid;
}

bool Convolution3DNode::verify() const {
  return verifyConvolution3D(getInput(), getResult(), getFilter(), getBias(),
                             getKernels(), getStrides(), getPads(),
                             getGroup());
}

// This follows the same scheme as the 2-D gradient: types are matched pair by pair, then the
// forward 3-D rule runs on the gradients whatever the outcome was.
bool Convolution3DGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getFilter(), getGradOfInputNamedFilter(), self);
  valid &= checkSameType(getBias(), getGradOfInputNamedBias(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  valid &= verifyConvolution3D(
      getGradOfInputNamedInput(), getGradOfOriginalOutputNamedResult(),
      getGradOfInputNamedFilter(), getGradOfInputNamedBias(), getKernels(),
      getStrides(), getPads(), getGroup());
  return valid;
}

// ---------------------------------------------------------------------------
// Pooling.

bool MaxPoolNode::verify() const {
  const Node *self = this;
  bool valid;
  // Only the two 2-D layouts are supported. Any other one ends the rule before the Argmax checks,
  // which is also why valid needs no initial value: each case that goes on assigns it.
  switch (getLayout()) {
  case NHWC:
    valid = verifyPool(getInput(), getResult(), getKernels(), getStrides(),
                       getPads(), /* nhwc */ true, /* isAvgPool */ false);
    break;
  case NCHW:
    valid = verifyPool(getInput(), getResult(), getKernels(), getStrides(),
                       getPads(), /* nhwc */ false, /* isAvgPool */ false);
    break;
  default:
    return false;
  }
  // The kernel writes one position per result element into Argmax.
  valid &= checkType(getArgmax(), kIndexKinds, self);
  valid &= checkSameShape(getArgmax(), getResult(), self);
  return valid;
}

// The forward rule is run on the gradients in its max pool form, so they must also agree in their
// element type. A layout other than NHWC is read as NCHW here.
bool MaxPoolGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  valid &= verifyPool(getGradOfInputNamedInput(),
                      getGradOfOriginalOutputNamedResult(), getKernels(),
                      getStrides(), getPads(), getLayout() == NHWC,
                      /* isAvgPool */ false);
  return valid;
}

bool ArgMaxNode::verify() const { return verifyArg(this); }

bool ArgMinNode::verify() const { return verifyArg(this); }

bool AvgPoolNode::verify() const {
  return verifyAvgPoolLayout(getInput(), getResult(), getKernels(),
                             getStrides(), getPads(), getLayout());
}

bool AvgPoolGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  // Unlike the max pool gradient, this rule stops when a gradient's type differs from its
  // original, so geometry is reported only for matching types.
  if (!valid) {
    return false;
  }
  return verifyAvgPoolLayout(getGradOfInputNamedInput(),
                             getGradOfOriginalOutputNamedResult(),
                             getKernels(), getStrides(), getPads(),
                             getLayout());
}

// There are no kernels, strides or pads to compute a size from, since the pooling areas follow
// from the two shapes. The rule can therefore only bound the result's height and width by those of
// the input.
bool AdaptiveAvgPoolNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(input, result, self);
  valid &= expectCompareTrue("Input should have 4 dimensions", rankOf(input),
                             uint64_t(4), this);
  valid &= expectCompareTrue("Output should have 4 dimensions",
                             rankOf(result), uint64_t(4), this);
  // Reading both shapes as NHWC needs four dimensions on each side. A type mismatch found above
  // ends the rule here as well.
  if (!valid) {
    return false;
  }
  ShapeNHWC in(input.dims());
  ShapeNHWC out(result.dims());
  valid &= expectCompareTrue(
      "Output should have the same number of batches as the input", in.n,
      out.n, this);
  valid &= expectCompareTrue(
      "Output should have the same number of channels as the input", in.c,
      out.c, this);
  // An input of 7x7 may be pooled to any height and width up to 7, but not to 8, which would need
  // more areas than there are rows or columns.
  valid &= expectCompareTrue("Output should not have more height than the "
                             "input",
                             in.h, out.h, this,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("Output should not have more width than the "
                             "input",
                             in.w, out.w, this,
                             CompareOperatorGreaterEqual<unsigned>());
  return valid;
}

bool AdaptiveAvgPoolGradNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue original = getOriginalOutputForResult();
  bool valid = checkSameType(input, getGradOfInputNamedInput(), self);
  valid &= checkSameType(original, getGradOfOriginalOutputNamedResult(), self);
  // Only the two rank checks decide about stopping. A gradient with the wrong type is recorded in
  // valid, and the comparisons of batch, channel, height and width still run.
  bool wellFormed = expectCompareTrue("Input should have 4 dimensions",
                                      rankOf(input), uint64_t(4), this);
  wellFormed &= expectCompareTrue("Output should have 4 dimensions",
                                  rankOf(original), uint64_t(4), this);
  if (!wellFormed) {
    return false;
  }
  ShapeNHWC in(input.dims());
  ShapeNHWC out(original.dims());
  valid &= expectCompareTrue(
      "expected the same number of channels for input and output", out.c,
      in.c, this);
  valid &= expectCompareTrue(
      "expected the same number of batches for input and output", out.n, in.n,
      this);
  // These are the bounds of the forward rule written from the other side: the output may not
  // exceed the input in height or width. Both shapes come from the original values, not from the
  // gradients, whose types are matched above.
  valid &= expectCompareTrue("height too small for averaging area", out.h,
                             in.h, this, CompareOperatorLessEqual<unsigned>());
  valid &= expectCompareTrue("width too small for averaging area", out.w,
                             in.w, this, CompareOperatorLessEqual<unsigned>());
  return valid;
}

// ---------------------------------------------------------------------------
// Dense products.

bool GemmNode::verify() const {
  const Node *self = this;
  NodeValue A = getA();
  NodeValue B = getB();
  NodeValue C = getC();
  NodeValue result = getResult();
  // C is optional, and a null node means that it was not given. Everything that looks at C's type
  // or dims must stay behind this flag.
  const bool hasC = C.getNode() != nullptr;
  const ElemKind kindA = A.getElementType();
  bool valid = checkType(B, kindA, self);
  if (hasC) {
    // For the two float kinds listed here C must have the kind of A. For an Int8QTy A it may also
    // be the wider Int32QTy. Other kinds of A leave C unrestricted.
    if (kindA == ElemKind::FloatTy || kindA == ElemKind::Float16Ty) {
      valid &= checkType(C, kindA, self);
    } else if (kindA == ElemKind::Int8QTy) {
      bool ok = isKindOneOf(C.getElementType(),
                            {ElemKind::Int8QTy, ElemKind::Int32QTy});
      valid &= expectCompareTrue("Bias type should be Int8 or Int32 for Gemm",
                                 ok, true, self);
    }
  }
  valid &= checkType(result, kindA, self);
  valid &= expectCompareTrue("Input A must be 2D", rankOf(A), uint64_t(2),
                             this);
  valid &= expectCompareTrue("Input B must be 2D", rankOf(B), uint64_t(2),
                             this);
  if (hasC) {
    valid &= expectCompareTrue("Input C must be 1D or 2D", rankOf(C),
                               uint64_t(2), this,
                               CompareOperatorLessEqual<uint64_t>());
  }
  valid &= expectCompareTrue("Output must be 2D", rankOf(result), uint64_t(2),
                             this);
  // The sizes are copied so that a transpose is just a swap and the checks below need no separate
  // cases. A of {3, 4} with transposeA becomes 4 by 3; with an untransposed B of {3, 5} the inner
  // sizes agree at 3 and the result must be {4, 5}.
  dim_t a0 = dimOf(A, 0), a1 = dimOf(A, 1);
  dim_t b0 = dimOf(B, 0), b1 = dimOf(B, 1);
  if (getTransposeA()) {
    std::swap(a0, a1);
  }
  if (getTransposeB()) {
    std::swap(b0, b1);
  }
  valid &= expectCompareTrue("Input A (transposed) dimension 0 size invalid",
                             a0, dimOf(result, 0), this);
  valid &= expectCompareTrue("Input A (transposed) dimension 1 size invalid",
                             a1, b0, this);
  valid &= expectCompareTrue("Input B (transposed) dimension 1 size invalid",
                             b1, dimOf(result, 1), this);
  if (hasC) {
    // A 1-D C is matched with the result's columns, so it holds one value per column. A C of
    // another rank must have the result's size in both dimensions; a dimension of 1 is not
    // stretched.
    if (rankOf(C) == 1) {
      valid &= expectCompareTrue("Input C size invalid", dimOf(C, 0),
                                 dimOf(result, 1), this);
    } else {
      valid &= expectCompareTrue("Input C dimension 0 size invalid",
                                 dimOf(C, 0), dimOf(result, 0), this);
      valid &= expectCompareTrue("Input C dimension 1 size invalid",
                                 dimOf(C, 1), dimOf(result, 1), this);
    }
  }
  return valid;
}

bool FullyConnectedNode::verify() const {
  return verifyFullyConnected(getInput(), getWeights(), getBias(),
                              getResult());
}

bool FullyConnectedGradNode::verify() const {
  const Node *self = this;
  // The four type checks are chained, so the first mismatch ends the rule and the sizes are
  // checked only for gradients that match their originals.
  if (!checkSameType(getBias(), getGradOfInputNamedBias(), self) ||
      !checkSameType(getInput(), getGradOfInputNamedInput(), self) ||
      !checkSameType(getWeights(), getGradOfInputNamedWeights(), self) ||
      !checkSameType(getOriginalOutputForResult(),
                     getGradOfOriginalOutputNamedResult(), self)) {
    return false;
  }
  return verifyFullyConnected(
      getGradOfInputNamedInput(), getGradOfInputNamedWeights(),
      getGradOfInputNamedBias(), getGradOfOriginalOutputNamedResult());
}

// Scales and offsets hold one entry per row of the weights, and here a row belongs to one output.
// An input of {8, 512} with weights {10, 512} needs 10 scales, 10 offsets, a bias of {10} and a
// result of {8, 10}. This is the reverse of the weight order in verifyFullyConnected.
bool RowwiseQuantizedFullyConnectedNode::verify() const {
  NodeValue input = getInput();
  NodeValue weights = getWeights();
  NodeValue scales = getScales();
  NodeValue offsets = getOffsets();
  NodeValue bias = getBias();
  NodeValue result = getResult();
  // Weights is laid out as (output size, input size).
  bool valid = expectCompareTrue("Inputs should be 2D tensor", rankOf(input),
                                 uint64_t(2), this);
  valid &= expectCompareTrue("Weights should be 2D tensor", rankOf(weights),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Result should be 2D tensor", rankOf(result),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Offsets should be 1D tensor", rankOf(offsets),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales should be 1D tensor", rankOf(scales),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Bias should be 1D tensor", rankOf(bias),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Mismatch on expected source dimension 0",
                             dimOf(input, 0), dimOf(result, 0), this);
  valid &= expectCompareTrue("Mismatch on expected source dimension 1",
                             dimOf(input, 1), dimOf(weights, 1), this);
  valid &= expectCompareTrue("Inconsistent bias/dest sizes", dimOf(bias, 0),
                             dimOf(weights, 0), this);
  valid &= expectCompareTrue("Inconsistent weights/dest sizes",
                             dimOf(weights, 0), dimOf(result, 1), this);
  valid &= expectCompareTrue("Inconsistent scales/offsets sizes",
                             dimOf(scales, 0), dimOf(offsets, 0), this);
  valid &= expectCompareTrue("Inconsistent scales/weights sizes",
                             dimOf(scales, 0), dimOf(weights, 0), this);
  return valid;
}

bool DynamicQuantizedFullyConnectedNode::verify() const {
  bool valid = verifyDynamicFCShapes(this);
  valid &= verifyDynamicFCSizes(this);
  return valid;
}

bool DynamicRowwiseQuantizedFullyConnectedNode::verify() const {
  NodeValue scales = getScales();
  NodeValue offsets = getOffsets();
  bool valid = verifyDynamicFCShapes(this);
  valid &= expectCompareTrue("Offsets should be 1D tensor", rankOf(offsets),
                             uint64_t(1), this);
  valid &= expectCompareTrue("Scales should be 1D tensor", rankOf(scales),
                             uint64_t(1), this);
  valid &= verifyDynamicFCSizes(this);
  valid &= expectCompareTrue("Inconsistent scales/offsets sizes",
                             dimOf(scales, 0), dimOf(offsets, 0), this);
  // Weights are (input size, output size) in this kind, so one scale per output means matching
  // dimension 1. RowwiseQuantizedFullyConnectedNode compares with dimension 0 because its weights
  // are stored the other way round.
  valid &= expectCompareTrue("Inconsistent scales/weights sizes",
                             dimOf(scales, 0), dimOf(getWeights(), 1), this);
  return valid;
}

// ---------------------------------------------------------------------------
// Normalizations and feature transforms.

bool BatchNormalizationNode::verify() const {
  return verifyBatchNormalization(getInput(), getResult(), getBias(),
                                  getScale(), getMean(), getVar(),
                                  getChannelIdx());
}

// Each gradient is matched with its original first, then the set of gradients goes through the
// forward rule with the same channel index. That second step runs even if a type differed.
bool BatchNormalizationGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getBias(), getGradOfInputNamedBias(), self);
  valid &= checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getMean(), getGradOfInputNamedMean(), self);
  valid &= checkSameType(getScale(), getGradOfInputNamedScale(), self);
  valid &= checkSameType(getVar(), getGradOfInputNamedVar(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  valid &= verifyBatchNormalization(
      getGradOfInputNamedInput(), getGradOfOriginalOutputNamedResult(),
      getGradOfInputNamedBias(), getGradOfInputNamedScale(),
      getGradOfInputNamedMean(), getGradOfInputNamedVar(), getChannelIdx());
  return valid;
}

bool InstanceNormalizationNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid;
  // A quantized result may have another scale and offset than the input, so only kind and shape
  // are compared. Without quantization the whole types must be the same.
  if (input.getType()->isQuantizedType()) {
    valid = checkType(input, result.getElementType(), self);
    valid &= checkSameShape(input, result, self);
  } else {
    valid = checkSameType(input, result, self);
  }
  valid &= expectCompareTrue("Require at least two input dims i.e., batch and "
                             "channel dimensions",
                             rankOf(input), uint64_t(1), self,
                             CompareOperatorGreaterThan<uint64_t>());
  // The channel index is used to read the input's dims just below, so a bad index must end the
  // rule, while the failures above are only recorded.
  if (!checkChannelIdx(self, input, getChannelIdx())) {
    return false;
  }
  const unsigned channelCount = input.dims()[getChannelIdx()];
  // This is a one-entry view of channelCount, the 1-D shape that bias and scale must both have. It
  // refers to the local variable and does not copy it.
  llvm::ArrayRef<unsigned> channels(channelCount);
  valid &= expectCompareTrue("Invalid bias dimension", getBias().dims(),
                             channels, self);
  valid &= expectCompareTrue("Invalid scale dimension", getScale().dims(),
                             channels, self);
  return valid;
}

bool MeanVarNormalizationNode::verify() const {
  const Node *self = this;
  // Mean is fixed to FloatTy first, so the comparison of whole types below makes Var a FloatTy of
  // the same shape too.
  if (!checkType(getMean(), ElemKind::FloatTy, self)) {
    return false;
  }
  return checkSameType(getMean(), getVar(), self);
}

bool LocalResponseNormalizationNode::verify() const {
  return checkSameType(getInput(), getResult(), this);
}

bool LocalResponseNormalizationGradNode::verify() const {
  const Node *self = this;
  NodeValue grad = getGradOfOriginalOutputNamedResult();
  // Input, output and both gradients end up with one common type. The first two checks tie each
  // gradient to its original, and the last ties the two gradients together and reports through the
  // node of grad.
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(), grad, self);
  valid &= checkSameType(getGradOfInputNamedInput(), grad, grad.getNode());
  return valid;
}

bool LayerNormalizationNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue scale = getScale();
  bool valid = checkType(input, getResult().getElementType(), self);
  valid &= checkType(getBias(), scale.getElementType(), self);
  valid &= checkSameShape(input, getResult(), self);
  valid &= checkSameShape(scale, getBias(), self);
  // The input needs at least one more dimension than scale, so at least one leading dimension is
  // left over which the normalization is repeated.
  valid &= expectCompareTrue("Expected input to have more dims than scale",
                             rankOf(input), rankOf(scale), this,
                             CompareOperatorGreaterThan<uint64_t>());
  llvm::ArrayRef<dim_t> inDims = input.dims();
  llvm::ArrayRef<dim_t> scaleDims = scale.dims();
  // A rank failure above does not stop the rule, so the loop is limited to the shorter list to
  // keep both indices in range.
  size_t common = std::min(inDims.size(), scaleDims.size());
  // Counting from the back lines up the trailing dimensions. For input {8, 16, 32} and scale {16,
  // 32}, j = 1 compares 32 with 32 and j = 2 compares 16 with 16; the leading 8 is not looked at.
  for (size_t j = 1; j <= common; ++j) {
    valid &= expectCompareTrue(
        "Expected scale dims to match the end of src dims",
        scaleDims[scaleDims.size() - j], inDims[inDims.size() - j], this);
  }
  return valid;
}

bool BatchBoxCoxNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue lambda1 = getLambda1();
  // The three checks that follow chain the types: the two lambdas match, input and result match,
  // and the input shares its element kind with the lambdas. Restricting the input to the float
  // kinds therefore restricts all four values.
  bool valid = checkSameType(lambda1, getLambda2(), self);
  valid &= checkSameType(input, getResult(), self);
  valid &= checkType(input, lambda1.getElementType(), self);
  valid &= checkType(input,
                     {ElemKind::FloatTy, ElemKind::Float16Ty,
                      ElemKind::BFloat16Ty},
                     self);
  valid &= expectCompareTrue("Input must be a 2D tensor", rankOf(input),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Lambda1 must be a 1D vector", rankOf(lambda1),
                             uint64_t(1), this);
  // The comparison below reads input.dims()[1] and lambda1.dims()[0] directly, so the ranks must
  // be right before it. There is one lambda pair per column: an input of {32, 6} needs lambdas of
  // {6}.
  if (!valid) {
    return false;
  }
  return expectCompareTrue("Data dim 1 must equal lambda dim",
                           input.dims()[1], lambda1.dims()[0], this);
}

bool VectorNormNode::verify() const {
  NodeValue input = getInput();
  bool valid = expectCompareTrue("Only support Frobenius, p should be 2",
                                 getP(), 2u, this);
  // Reducing an axis the input does not have would read past its end.
  if (!expectCompareTrue("Axis must be a dimension of Input",
                         uint64_t(getAxis()), rankOf(input), this,
                         CompareOperatorLess<uint64_t>())) {
    return false;
  }
  // The reduced axis is dropped, not kept as 1: input {4, 8} with axis 1 expects {4}.
  ShapeVector expected = reduceDims(input.dims(), {getAxis()}, false);
  valid &= expectCompareTrue("Invalid output dims", getResult().dims(),
                             llvm::ArrayRef<unsigned>(expected), this);
  return valid;
}

bool BucketizeNode::verify() const {
  bool valid = checkSameShape(getInput(), getResult(), this);
  llvm::ArrayRef<float> boundaries = getBoundaries();
  // At least one boundary is required, and the loop below demands that they do not decrease. Equal
  // neighbours pass, so {1, 1, 2} is accepted and {2, 1} is not. A single boundary skips the loop.
  valid &= !boundaries.empty();
  for (size_t i = 1; i < boundaries.size(); ++i) {
    // A NaN neighbour counts as in order.
    valid &= !(boundaries[i - 1] > boundaries[i]);
  }
  return valid;
}

// ---------------------------------------------------------------------------
// Softmax and losses.

/// The gradient of a softmax: each gradient has the type of the value it
/// belongs to.
template <typename GradTy> bool verifySoftMaxGrad(const GradTy *node) {
  // The softmax and log-softmax gradients share this routine as they offer the same accessors.
  // After the types are matched, the forward softmax rule runs on the gradients, with the source
  // gradient as input and the output's gradient as result.
  const Node *self = node;
  bool valid = checkSameType(node->getInput(), node->getGradOfInputNamedInput(),
                             self);
  valid &= checkSameType(node->getSelected(),
                         node->getGradOfInputNamedSelected(), self);
  valid &= checkSameType(node->getOriginalOutputForResult(),
                         node->getGradOfOriginalOutputNamedResult(), self);
  valid &= verifySoftMax(node->getGradOfInputNamedInput(),
                         node->getGradOfOriginalOutputNamedResult());
  return valid;
}

bool SoftMaxNode::verify() const {
  return verifySoftMax(getInput(), getResult());
}

bool SoftMaxGradNode::verify() const { return verifySoftMaxGrad(this); }

bool LogSoftMaxNode::verify() const {
  return verifySoftMax(getInput(), getResult());
}

bool LogSoftMaxGradNode::verify() const { return verifySoftMaxGrad(this); }

bool CrossEntropyLossNode::verify() const {
  return verifyCrossEntropyLoss(getP(), getCE(), getLabels());
}

// The forward rule runs on the gradients too, so the gradients of P and labels must agree in their
// first dimension just as P and labels do.
bool CrossEntropyLossGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getLabels(), getGradOfInputNamedLabels(), self);
  valid &= checkSameType(getP(), getGradOfInputNamedP(), self);
  valid &= checkSameType(getOriginalOutputForCE(),
                         getGradOfOriginalOutputNamedCE(), self);
  valid &= verifyCrossEntropyLoss(getGradOfInputNamedP(),
                                  getGradOfOriginalOutputNamedCE(),
                                  getGradOfInputNamedLabels());
  return valid;
}

bool RegressionNode::verify() const {
  const Node *self = this;
  // Input and result are compared first, then result and expected, which gives the three one
  // common type.
  if (!checkSameType(getInput(), getResult(), self)) {
    return false;
  }
  return checkSameType(getResult(), getExpected(), self);
}

bool RegressionGradNode::verify() const {
  const Node *self = this;
  NodeValue grad = getGradOfOriginalOutputNamedResult();
  // The chain stops at the first mismatch. When it holds to the end, input, expected, result and
  // their gradients share a single type. The last two links report through the node of grad, the
  // others through this node.
  return checkSameType(getExpected(), getGradOfInputNamedExpected(), self) &&
         checkSameType(getInput(), getGradOfInputNamedInput(), self) &&
         checkSameType(getOriginalOutputForResult(), grad, self) &&
         checkSameType(getGradOfInputNamedInput(), grad, grad.getNode()) &&
         checkSameType(grad, getGradOfInputNamedExpected(), grad.getNode());
}

bool SigmoidCrossEntropyWithLogitsNode::verify() const {
  const Node *self = this;
  // For the result only the element kind is compared, not the shape. Logits and targets must match
  // completely.
  bool valid = checkType(getResult(), getLogits().getElementType(), self);
  valid &= checkSameType(getLogits(), getTargets(), self);
  return valid;
}

// ---------------------------------------------------------------------------
// Elementwise arithmetic, comparison and logic.

#define TARQ_VERIFY_BINARY(CLASS, ROUTINE)                                     \
  bool CLASS::verify() const {                                                 \
    return ROUTINE(this, getLHS(), getRHS(), getResult());                     \
  }
// The gradient accessors have long generated names, so this macro spells them out once and in the
// argument order of verifyArithmeticGrad. Its parameters are all NodeValue, so a swapped pair
// would still compile.
#define TARQ_VERIFY_ARITHMETIC_GRAD(CLASS)                                     \
  bool CLASS::verify() const {                                                 \
    return verifyArithmeticGrad(                                               \
        this, getLHS(), getRHS(), getOriginalOutputForResult(),                \
        getGradOfOriginalOutputNamedResult(), getGradOfInputNamedLHS(),        \
        getGradOfInputNamedRHS());                                             \
  }
// BitwiseNot goes through this macro too: with one operand it needs just the shape and element
// kind to be preserved.
#define TARQ_VERIFY_UNARY_MATH(CLASS)                                          \
  bool CLASS::verify() const {                                                 \
    return verifyUnaryMath(this, getInput(), getResult());                     \
  }

// Each line expands to a complete verify() definition, which is why no semicolon follows. The
// class must offer the accessors its macro calls: getLHS, getRHS and getResult for the binary
// kinds, getInput and getResult for the unary ones. Choosing the routine decides the rule, for
// instance whether the result takes the operands' kind or is BoolTy.
TARQ_VERIFY_BINARY(AddNode, verifyArithmetic)
TARQ_VERIFY_BINARY(MulNode, verifyArithmetic)
TARQ_VERIFY_BINARY(SubNode, verifyArithmetic)
TARQ_VERIFY_BINARY(DivNode, verifyArithmetic)
TARQ_VERIFY_BINARY(FloorDivNode, verifyArithmetic)
TARQ_VERIFY_BINARY(MaxNode, verifyArithmetic)
TARQ_VERIFY_BINARY(MinNode, verifyArithmetic)
TARQ_VERIFY_BINARY(PowNode, verifyArithmetic)
TARQ_VERIFY_ARITHMETIC_GRAD(AddGradNode)
TARQ_VERIFY_ARITHMETIC_GRAD(MulGradNode)
TARQ_VERIFY_ARITHMETIC_GRAD(SubGradNode)
TARQ_VERIFY_ARITHMETIC_GRAD(DivGradNode)
TARQ_VERIFY_BINARY(CmpEQNode, verifyComparison)
TARQ_VERIFY_BINARY(CmpNEQNode, verifyComparison)
TARQ_VERIFY_BINARY(CmpLTNode, verifyComparison)
TARQ_VERIFY_BINARY(CmpLTENode, verifyComparison)
TARQ_VERIFY_BINARY(AndNode, verifyLogical)
TARQ_VERIFY_BINARY(OrNode, verifyLogical)
TARQ_VERIFY_BINARY(XorNode, verifyLogical)
TARQ_VERIFY_BINARY(BitwiseAndNode, verifyBitwise)
TARQ_VERIFY_BINARY(BitwiseOrNode, verifyBitwise)
TARQ_VERIFY_BINARY(BitwiseXorNode, verifyBitwise)
TARQ_VERIFY_UNARY_MATH(BitwiseNotNode)
TARQ_VERIFY_UNARY_MATH(NegNode)
TARQ_VERIFY_UNARY_MATH(AbsNode)
TARQ_VERIFY_UNARY_MATH(FloorNode)
TARQ_VERIFY_UNARY_MATH(CeilNode)
TARQ_VERIFY_UNARY_MATH(RoundNode)
TARQ_VERIFY_UNARY_MATH(TruncateNode)
TARQ_VERIFY_UNARY_MATH(SqrtNode)
TARQ_VERIFY_UNARY_MATH(RsqrtNode)
TARQ_VERIFY_UNARY_MATH(ReciprocalNode)
TARQ_VERIFY_UNARY_MATH(SinNode)
TARQ_VERIFY_UNARY_MATH(CosNode)
TARQ_VERIFY_UNARY_MATH(AcosNode)
TARQ_VERIFY_UNARY_MATH(AsinNode)
TARQ_VERIFY_UNARY_MATH(AtanNode)
TARQ_VERIFY_UNARY_MATH(ErfNode)

#undef TARQ_VERIFY_BINARY
#undef TARQ_VERIFY_ARITHMETIC_GRAD
#undef TARQ_VERIFY_UNARY_MATH

bool FmodNode::verify() const {
  const Node *self = this;
  NodeValue result = getResult();
  // A shape mismatch ends the rule before the kinds are looked at. Comparing result with LHS and
  // LHS with RHS ties the three shapes together.
  if (!checkSameShape(result, getLHS(), self) ||
      !checkSameShape(getLHS(), getRHS(), self)) {
    return false;
  }
  bool valid = checkType(getLHS(), result.getElementType(), self);
  valid &= checkType(getRHS(), result.getElementType(), self);
  // The kernels have no i8 remainder.
  return valid && getLHS().getElementType() != ElemKind::Int8QTy &&
         getRHS().getElementType() != ElemKind::Int8QTy;
}

bool NotNode::verify() const {
  const Node *self = this;
  bool valid = checkSameShape(getInput(), getResult(), self);
  valid &= checkType(getInput(), ElemKind::BoolTy, self);
  valid &= checkType(getResult(), ElemKind::BoolTy, self);
  return valid;
}

bool SignNode::verify() const {
  const Node *self = this;
  // The result decides the branch. A quantized result must have the input's kind and shape, but
  // scale and offset may differ; otherwise the whole types must be the same.
  if (getResult().getType()->isQuantizedType()) {
    bool valid = checkSameShape(getInput(), getResult(), self);
    valid &= checkType(getResult(), getInput().getElementType(), self);
    return valid;
  }
  return checkSameType(getInput(), getResult(), self);
}

bool LogNode::verify() const {
  const Node *self = this;
  // With a quantized result only the shapes have to agree. Otherwise the whole types must be the
  // same, as for Sign.
  if (getResult().getType()->isQuantizedType()) {
    return checkSameShape(getInput(), getResult(), self);
  }
  return checkSameType(getInput(), getResult(), self);
}

bool ExpNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Checking first that both sides are quantized or neither is lets the branch below look at the
  // input alone.
  bool valid = checkSameIsQuantized(input.getType(), result.getType(), self);
  if (input.getType()->isQuantizedType()) {
    valid &= checkType(input, result.getElementType(), self);
    valid &= checkSameShape(input, result, self);
  } else {
    valid &= checkSameType(input, result, self);
  }
  return valid;
}

bool LogitNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getResult(), self);
  valid &= checkSameShape(getInput(), getResult(), self);
  // The two comparisons leave the open range from 0 to 0.5. Clamping to the range from eps to 1 -
  // eps keeps the logarithms of logit finite only for a positive eps, and at 0.5 that range would
  // shrink to a single point.
  valid &= expectCompareTrue("Clamping parameter eps must be strictly positive",
                             getEpsilon(), 0.0f, this,
                             CompareOperatorGreaterThan<float>());
  valid &= expectCompareTrue("Clamping parameter eps must be less than 0.5",
                             getEpsilon(), 0.5f, this,
                             CompareOperatorLess<float>());
  return valid;
}

bool NonZeroNode::verify() const {
  const Node *self = this;
  // Only the kinds are checked. How many elements of Cond are true depends on the data, so the
  // result's shape cannot be derived from the shape of Cond.
  if (!checkType(getCond(), ElemKind::BoolTy, self)) {
    return false;
  }
  return checkType(getResult(), ElemKind::Int32ITy, self);
}

bool SelectNode::verify() const {
  const Node *self = this;
  NodeValue result = getResult();
  // Cond picks between the two sides element by element, so it needs the full shape of the result;
  // no operand is broadcast.
  bool valid = checkSameShape(result, getLHS(), self);
  valid &= checkSameShape(result, getRHS(), self);
  valid &= checkSameShape(result, getCond(), self);
  valid &= checkType(getLHS(), getRHS().getElementType(), self);
  valid &= checkType(getLHS(), result.getElementType(), self);
  valid &= checkType(getCond(), ElemKind::BoolTy, self);
  return valid;
}

// ---------------------------------------------------------------------------
// Batched and matrix products.

namespace {

template <typename NodeTy> bool verifyBatchedArithmetic(const NodeTy *node) {
  const Node *self = node;
  NodeValue batch = node->getBatch();
  NodeValue slice = node->getSlice();
  // One slice is applied to every entry along the batch's first dimension, so its shape must be
  // the batch's without that dimension. A batch of {32, 10, 5} needs a slice of {10, 5}.
  bool valid = expectCompareTrue("Invalid shape", dimsAfterFirst(batch),
                                 slice.dims(), node);
  valid &= checkSameShape(batch, node->getResult(), self);
  // With a quantized batch the slice must be quantized too, but it may use another quantized kind.
  // Without quantization the two kinds must be equal.
  if (batch.getType()->isQuantizedType()) {
    valid &= expectCompareTrue("Mismatched slice element types",
                               slice.getType()->isQuantizedType(), true, node);
  } else {
    valid &= checkType(batch, slice.getElementType(), self);
  }
  return valid;
}

} // namespace

bool BatchedAddNode::verify() const { return verifyBatchedArithmetic(this); }

bool BatchedMulNode::verify() const { return verifyBatchedArithmetic(this); }

bool MatMulNode::verify() const {
  const Node *self = this;
  NodeValue lhs = getLHS();
  NodeValue rhs = getRHS();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("LHS input must be 2 dimensional.",
                                 rankOf(lhs), uint64_t(2), this);
  valid &= expectCompareTrue("RHS input must be 2 dimensional.", rankOf(rhs),
                             uint64_t(2), this);
  valid &= expectCompareTrue("Invalid MatMul dimensions", rankOf(result),
                             uint64_t(2), this);
  valid &= checkType(lhs, result.getElementType(), self);
  valid &= checkType(rhs, result.getElementType(), self);
  // A product of {2, 3} by {3, 4} must give {2, 4}: rows come from the left operand and columns
  // from the right one. The inner sizes are not visible in the result, which is why they need the
  // separate check below.
  valid &= expectCompareTrue("Invalid row dimensions", dimOf(lhs, 0),
                             dimOf(result, 0), this);
  valid &= expectCompareTrue("Invalid column dimensions", dimOf(rhs, 1),
                             dimOf(result, 1), this);
  // The kernel walks the columns of LHS and the rows of RHS together.
  valid &= expectCompareTrue("Invalid inner dimensions", dimOf(lhs, 1),
                             dimOf(rhs, 0), this);
  return valid;
}

bool BatchMatMulNode::verify() const {
  const Node *self = this;
  NodeValue lhs = getLHS();
  NodeValue rhs = getRHS();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("LHS input must be 3 dimensional.",
                                 rankOf(lhs), uint64_t(3), this);
  valid &= expectCompareTrue("RHS input must be 3 dimensional.", rankOf(rhs),
                             uint64_t(3), this);
  valid &= expectCompareTrue("Result must be 3 dimensional.", rankOf(result),
                             uint64_t(3), this);
  valid &= expectCompareTrue("LHS and RHS inputs must have same batch size.",
                             dimOf(lhs, 0), dimOf(rhs, 0), this);
  valid &= expectCompareTrue("Result must have same batch size as inputs.",
                             dimOf(lhs, 0), dimOf(result, 0), this);
  valid &= expectCompareTrue("Inputs have invalid dimensions.", dimOf(rhs, 1),
                             dimOf(lhs, 2), this);
  // Missing dimensions enter this list as 0, so it can be built even after a failed rank check.
  // Operands of {8, 2, 3} and {8, 3, 4} expect {8, 2, 4}. The list is a temporary that lasts just
  // for this statement.
  valid &= expectCompareTrue(
      "Result has invalid dimensions given inputs.", result.dims(),
      llvm::ArrayRef<unsigned>({dimOf(lhs, 0), dimOf(lhs, 1), dimOf(rhs, 2)}),
      this);
  valid &= checkType(lhs, result.getElementType(), self);
  valid &= checkType(rhs, result.getElementType(), self);
  return valid;
}

// ---------------------------------------------------------------------------
// Reductions, channel shuffle and cumulative sum.

bool BatchedReduceAddNode::verify() const {
  // The single axis is wrapped in a one-element list, so that kinds with one axis and kinds with a
  // list share a routine. That list lives until the call has returned.
  return verifyReduction(this, {getAxis()});
}

bool BatchedReduceSumSquareNode::verify() const {
  return verifyReduction(this, {getAxis()});
}

bool BatchedReduceMeanNode::verify() const {
  // This kind takes a whole list of axes, so the tests for an empty list and for repeated axes in
  // verifyReduction matter here.
  return verifyReduction(this, getAxes());
}

bool BatchedReduceMinNode::verify() const {
  return verifyReduction(this, getAxes());
}

bool BatchedReduceMaxNode::verify() const {
  return verifyReduction(this, getAxes());
}

bool BatchedReduceProdNode::verify() const {
  return verifyReduction(this, {getAxis()});
}

// The shuffle regroups elements along one dimension, whose index is what getKernel() returns. The
// rule requires an unchanged shape and a group that divides that dimension.
bool ChannelShuffleNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Counts in 64 bits: a 32-bit product wraps for large tensors.
  bool valid = expectCompareTrue("Channel shuffle into a different size.",
                                 uint64_t(result.getType()->size()),
                                 uint64_t(input.getType()->size()), this);
  valid &= checkTypeIgnoreShape(result, input, self);
  // The shuffle moves elements within the input's shape.
  valid &= checkSameShape(result, input, self);
  bool axisOk = expectCompareTrue("Kernel must be a dimension of Input",
                                  uint64_t(getKernel()), rankOf(input), this,
                                  CompareOperatorLess<uint64_t>());
  bool groupOk = expectCompareTrue("Group must not be zero", getGroup(), 0u,
                                   this,
                                   CompareOperatorGreaterThan<unsigned>());
  // Both operand checks have run by now, so both can be reported. The remainder below needs each
  // of them: the index must exist and the divisor must not be zero.
  if (!axisOk || !groupOk) {
    return false;
  }
  // A dimension of 12 can be shuffled in 3 groups of 4, while 5 groups would leave a remainder of
  // 2 and fail.
  valid &= expectCompareTrue(
      "Group must divide the shuffled dimension",
      input.dims()[getKernel()] % getGroup(), 0u, this);
  return valid;
}

bool CumSumNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getResult(), getInput(), self);
  // Dim counts from the back when negative.
  int64_t rank = int64_t(rankOf(getInput()));
  // The accepted range is -rank up to rank - 1. For rank 3 that is -3 to 2, where -1 names the
  // last dimension. The rank is held as a signed value so that negating it gives a real negative
  // number. An input without dims has no valid Dim, because no number is both at least 0 and below
  // 0.
  valid &= expectCompareTrue("Dim must be a dimension of Input", getDim(),
                             -rank, this,
                             CompareOperatorGreaterEqual<int64_t>());
  valid &= expectCompareTrue("Dim must be a dimension of Input", getDim(),
                             rank, this, CompareOperatorLess<int64_t>());
  return valid;
}

} // namespace tarq
