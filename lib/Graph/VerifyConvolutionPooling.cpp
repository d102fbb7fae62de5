// The verification rules of padding, convolution (2-D, 3-D, transposed,
// channelwise quantized) and pooling.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule's own checks pass
// the node as its own class, so that a report begins with the node's whole
// description; checks through the helpers, and checks a rule marks as short,
// pass a plain Node and begin with its name. Rules never read a dimension or
// a list entry that does not exist, and sizes derived from dimensions are
// computed in 64 bits so that a wrapped product cannot let a shape pass.

#include "VerifyRulesSupport.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

using namespace rules;

namespace {

/// The lists and ranks that a window routine reads, with strides that it
/// may divide by. \p spatial is 2 or 3.
bool checkWindowOperands(const Node *parent, NodeValue input, NodeValue result,
                         llvm::ArrayRef<unsigned> kernels,
                         llvm::ArrayRef<unsigned> strides,
                         llvm::ArrayRef<unsigned> pads, unsigned spatial) {
  // The batch and channel dimensions come on top of the spatial ones, giving rank 4 for 2-D
  // windows and 5 for 3-D windows.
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
  valid &= expectCompareTrue("Pads must hold two entries per spatial "
                             "dimension",
                             uint64_t(pads.size()), uint64_t(2 * spatial),
                             parent);
  // Callers return when this routine fails, before outputSize divides by a stride. The loop covers
  // however many entries there are, so a list of the wrong length still has its zeros reported.
  for (unsigned s : strides) {
    valid &= expectCompareTrue("Strides must not be zero", s, 0u, parent,
                               CompareOperatorGreaterThan<unsigned>());
  }
  return valid;
}

// Kept apart from the window checks because pooling has no groups. The convolution rules take
// remainders and quotients by the group, so they must stop when this fails.
bool checkGroup(const Node *parent, unsigned group) {
  return expectCompareTrue("Group must not be zero", group, 0u, parent,
                           CompareOperatorGreaterThan<unsigned>());
}

/// (size + both pads - effective kernel) / stride + 1, in 64 bits, the
/// difference wrapping when the padded size is smaller; truncated to 32.
dim_t outputSize(dim_t size, unsigned padBefore, unsigned padAfter,
                 unsigned kernel, unsigned stride, dim_t dilationExtra = 0) {
  // For size 224, pads 3 and 3, kernel 7 and stride 2, the extent is 230 and the result is (230 -
  // 7) / 2 + 1 = 112, the division rounding down. Widening the first operand makes the whole sum
  // 64-bit. The stride must already be known to be nonzero.
  uint64_t extent = uint64_t(size) + padBefore + padAfter;
  return dim_t((extent - kernel - dilationExtra) / stride + 1);
}

/// The four dims of a 2-D convolution operand in letter order.
struct Conv2DDims {
  // The order of these fields is fixed, whatever the layout of the tensor. readDims fills them by
  // position, so changing the order here means changing both of its return statements.
  dim_t n, h, w, c;
};

// The shape constructors abort below four dimensions, so callers run checkWindowOperands on the
// value first.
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
  // A float input requires a float bias, and an Int8QTy input allows the three kinds listed below.
  // Any other input kind passes unchecked here, so a rule that accepts one must look at the bias
  // itself, as the channelwise node does.
  if (input.getElementType() == ElemKind::FloatTy) {
    return checkType(bias, ElemKind::FloatTy, parent);
  }
  if (input.getElementType() == ElemKind::Int8QTy) {
    bool ok = isKindOneOf(bias.getElementType(),
                          {ElemKind::FloatTy, ElemKind::Int8QTy,
                           ElemKind::Int32QTy});
    return expectCompareTrue(int8Msg, ok, true, parent);
  }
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
  // Reports are attached to the node that dest belongs to, passed as a plain Node, so they begin
  // with its name and not its whole description.
  const Node *parent = dest.getNode();
  // Both checks run before the return, so a bad stride and a zero group are reported together.
  // Past this point the four dims, the entries of K, S and P and the divisions by group and stride
  // can be relied on.
  bool wellFormed = checkWindowOperands(parent, src, dest, K, S, P, 2);
  wellFormed &= checkGroup(parent, group);
  if (!wellFormed) {
    return false;
  }
  Conv2DDims in = readDims(src, nhwc);
  Conv2DDims out = readDims(dest, nhwc);

  bool valid = checkType(src, dest.getElementType(), parent);
  valid &= checkType(src, filter.getElementType(), parent);
  // The NHWC form can leave this out for a caller that applies its own bias rule, which the
  // channelwise quantized node does.
  if (checkBiasKind || !nhwc) {
    valid &= checkConvBiasKind(parent, src, bias,
                               "Bias type should be float, Int8 or Int32 for "
                               "Conv");
  }
  // In 2-D the pads hold both begin amounts and then both end amounts: P[0] and P[2] belong to the
  // height, P[1] and P[3] to the width. K and S list height before width.
  valid &= expectCompareTrue("buffer height too small for selected stride",
                             in.h + P[0] + P[2], K[0], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("buffer width too small for selected stride",
                             in.w + P[1] + P[3], K[1], parent,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, parent);
  valid &= expectCompareTrue("Dilation should have same length as Stride",
                             uint64_t(D.size()), uint64_t(S.size()), parent);
  // The length check above has already reported this case, since S has two entries by now;
  // returning keeps D[0] and D[1] from being read. A longer list also fails that check, but the
  // remaining checks still run with its first two entries.
  if (D.size() < 2) {
    return false;
  }
  // The last argument is how much dilation widens the kernel. With K = 3 and D = 2 it is 2 * 1 =
  // 2, so the window spans 5; a height of 32 with pads 2 and 2 and stride 1 gives (36 - 3 - 2) / 1
  // + 1 = 32.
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
  // The result's channel count cannot be derived from the input, so only its divisibility is
  // tested here; the filter and bias checks below tie it to the weights.
  valid &= expectCompareTrue("Invalid output dimension C", out.c % group, 0u,
                             parent);
  // The filter has one slice per output channel, each covering the input channels of a single
  // group. With 32 input channels, 64 output channels, 4 groups and a 3x3 kernel, this is {64, 3,
  // 3, 8} for NHWC and {64, 8, 3, 3} for NCHW.
  llvm::SmallVector<unsigned, 4> filterDims;
  if (nhwc) {
    filterDims = {out.c, K[0], K[1], in.c / group};
  } else {
    filterDims = {out.c, in.c / group, K[0], K[1]};
  }
  valid &= expectCompareTrue("Invalid filter dimensions", filter.dims(),
                             llvm::ArrayRef<unsigned>(filterDims), parent);
  // The bias is a vector with one value per output channel, so 64 output channels need the dims
  // {64}.
  valid &= expectCompareTrue("Invalid bias dimensions", bias.dims(),
                             llvm::ArrayRef<unsigned>({out.c}), parent);
  return valid;
}

bool verifyConvolution3D(NodeValue src, NodeValue dest, NodeValue filter,
                         NodeValue bias, llvm::ArrayRef<unsigned> K,
                         llvm::ArrayRef<unsigned> S,
                         llvm::ArrayRef<unsigned> P, unsigned group) {
  // The 3-D form handles the NTHWC layout alone and takes no dilation. As in the 2-D form,
  // everything after the early return depends on the ranks, list lengths, strides and group having
  // passed.
  const Node *parent = dest.getNode();
  bool wellFormed = checkWindowOperands(parent, src, dest, K, S, P, 3);
  wellFormed &= checkGroup(parent, group);
  if (!wellFormed) {
    return false;
  }
  ShapeNTHWC in(src.dims());
  ShapeNTHWC out(dest.dims());

  bool valid = checkType(src, dest.getElementType(), parent);
  valid &= checkType(src, filter.getElementType(), parent);
  valid &= checkConvBiasKind(parent, src, bias,
                             "Bias type should be Float, Int8 or Int32 for "
                             "Conv3D");
  // Pads are paired by dimension here, unlike in 2-D: P[0] and P[1] for time, P[2] and P[3] for
  // height, P[4] and P[5] for width. Kernels and strides run time, height, width, so height uses
  // entry 1.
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
  // The dilation argument is left at zero, so the kernel counts at its plain size. Eight frames
  // with pads 1 and 1, kernel 3 and stride 1 give (10 - 3) / 1 + 1 = 8 frames.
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
  // Output channels come first, then the kernel in time, height, width order, then the input
  // channels of one group. For 16 input and 32 output channels, 2 groups and a 3x3x3 kernel the
  // filter is {32, 3, 3, 3, 8}.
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
  // Pooling reads no filter, group or dilation, so the window checks alone decide whether the
  // shapes can be computed.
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
  // The division rounds down, so trailing rows that do not fill a window are left out: height 7
  // with kernel 2, stride 2 and no pads gives (7 - 2) / 2 + 1 = 3, and the last row is not
  // covered.
  dim_t outH = outputSize(in.h, P[0], P[2], K[0], S[0]);
  dim_t outW = outputSize(in.w, P[1], P[3], K[1], S[1]);
  if (nhwc) {
    // The expected shape is compared as a whole, so one report shows all four dimensions. Batch
    // and channels must pass through unchanged.
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNHWC(in.n, outH, outW, in.c),
                               ShapeNHWC(dest.dims()), parent);
  } else {
    valid &= expectCompareTrue("Unexpected output dimensions",
                               ShapeNCHW(in.n, in.c, outH, outW),
                               ShapeNCHW(dest.dims()), parent);
  }
  valid &= checkSameIsQuantized(src.getType(), dest.getType(), parent);
  // An average pool may have a result whose scale and offset differ from the input's, so for it
  // only being quantized or not has to agree. Otherwise the element kind, scale and offset must
  // match as well.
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
  dim_t n, c, t, h, w;
  // Both layouts are reduced to the same five named sizes, so the window arithmetic below is
  // written once and only the final comparison depends on the layout.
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
  // Uses the paired pads of the 3-D convolution rule. Sixteen frames with kernel 2, stride 2 and
  // no pads give (16 - 2) / 2 + 1 = 8.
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
  // Whether the two types agree on being quantized is checked only once the shapes have passed, so
  // a shape fault is reported without it.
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
  // The layout picks both the rank and the order of the dimensions. NHWC has no case of its own:
  // it takes the default branch, along with any value not named above it.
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

} // namespace

bool PadNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<int> pads = getPads();
  bool valid =
      expectCompareTrue("only the 'constant' mode is currently supported",
                        getMode() == 0, true, self);
  // Pads holds the begin amount of every dimension, then every end amount.
  const uint64_t rank = rankOf(input);
  // This guards the loop below, which indexes the pads up to 2 * rank - 1 and the result's dims up
  // to rank - 1. A rank 4 input needs eight pads.
  bool wellFormed = expectCompareTrue(
      "Pads must hold a begin and an end amount for every dimension",
      uint64_t(pads.size()), 2 * rank, self);
  wellFormed &= expectCompareTrue("Result must have the rank of Input",
                                  rankOf(result), rank, self);
  if (!wellFormed) {
    return false;
  }
  for (size_t i = 0; i < rank; ++i) {
    // Pads are signed, so a negative amount crops: a dimension of 5 with pads 1 and 2 must become
    // 8, and with -1 and -1 it must become 3. In rank 4, dimension 1 uses pads[1] and pads[5]. The
    // signed 64-bit sum lets a negative expectation show up as a mismatch instead of wrapping.
    int64_t expected = int64_t(input.dims()[i]) + pads[i] + pads[rank + i];
    valid &= expectCompareTrue(
        indexed("Invalid output dimension ", i).c_str(),
        int64_t(result.dims()[i]), expected, self);
  }
  return valid;
}

bool ConvolutionNode::verify() const {
  // The layout is reduced to a yes or no, so every layout other than NHWC is checked with the NCHW
  // dimension order.
  bool nhwc = getLayout() == NHWC;
  return verifyConvolution(getInput(), getResult(), getFilter(), getBias(),
                           getKernels(), getStrides(), getPads(), getGroup(),
                           getDilation(), nhwc, /* checkBiasKind */ true);
}

bool ConvolutionGradNode::verify() const {
  const Node *self = this;
  // Each gradient must have exactly the type of the value it belongs to. With that established,
  // checking the gradients' shapes as a convolution below covers the forward values too, so the
  // rule runs once.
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
  // The input's rank selects the rule, as the node serves both 2-D and 3-D. Any rank other than 5
  // goes to the 2-D rule, which reports it unless it is 4.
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
    // The shared bias check is switched off because the permitted kinds depend on the data's kind
    // and are tested below for both ranks.
    valid = verifyConvolution(input, result, getFilter(), getBias(),
                              getKernels(), getStrides(), getPads(),
                              getGroup(), getDilation(), /* nhwc */ true,
                              /* checkBiasKind */ false);
  }
  // 8-bit or 16-bit data, filter and result alike, as the kernels take them.
  const ElemKind kind = input.getElementType() == ElemKind::Int16QTy
                            ? ElemKind::Int16QTy
                            : ElemKind::Int8QTy;
  valid &= checkType(result, kind, self);
  valid &= checkType(input, kind, self);
  valid &= checkType(getFilter(), kind, self);
  // The bias may have the kind of the data itself, so an Int16QTy input allows an Int16QTy bias
  // but not an Int8QTy one; Int32QTy and FloatTy are accepted with either.
  valid &=
      checkType(getBias(), {kind, ElemKind::Int32QTy, ElemKind::FloatTy}, self);
  valid &= checkType(getFilterOffsets(), ElemKind::Int32ITy, self);
  valid &= checkType(getFilterScales(), ElemKind::FloatTy, self);
  valid &= checkType(getBiasOffsets(), ElemKind::Int32ITy, self);
  valid &= checkType(getBiasScales(), ElemKind::FloatTy, self);
  // From here on the checks pass this instead of self, which selects the report that begins with
  // the node's full description.
  valid &= expectCompareTrue("Filter offsets must be a 1D vector",
                             rankOf(getFilterOffsets()), uint64_t(1), this);
  valid &= expectCompareTrue("Filter scales must be a 1D vector",
                             rankOf(getFilterScales()), uint64_t(1), this);
  valid &= expectCompareTrue("Bias offsets must be a 1D vector",
                             rankOf(getBiasOffsets()), uint64_t(1), this);
  valid &= expectCompareTrue("Bias scales must be a 1D vector",
                             rankOf(getBiasScales()), uint64_t(1), this);
  // Channels are last in both the 4-D and the 5-D result. No return separates the rank checks from
  // these lines, so they can run on a value of the wrong rank and therefore go through lastDimOf
  // and dimOf instead of indexing the dims. A result of {1, 8, 8, 16} calls for 16 entries in each
  // of the four vectors.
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
  // The dilation belongs to the well-formedness checks because D[0] and D[1] are read below. At
  // this point two or more entries are enough; the later comparison with the strides demands
  // exactly two.
  wellFormed &= expectCompareTrue("Dilation must hold one entry per spatial "
                                  "dimension",
                                  uint64_t(D.size()), uint64_t(2), self,
                                  CompareOperatorGreaterEqual<uint64_t>());
  if (!wellFormed) {
    return false;
  }
  ShapeNHWC in(input.dims());
  ShapeNHWC out(result.dims());
  bool valid = checkType(input, result.getElementType(), self);
  valid &= checkType(input, getFilter().getElementType(), self);
  // A stride above the kernel is sound: the kernels scatter every input
  // element's window onto a result that starts as the bias, and the
  // positions no window reaches keep it.
  valid &= expectCompareTrue("channels number must be divisible by groups",
                             in.c % group, 0u, self);
  valid &= expectCompareTrue("Dilation should have same length as Stride",
                             uint64_t(D.size()), uint64_t(S.size()), self);
  // The forward size formula turned around: the first window spans (K - 1) * D + 1 and each
  // further input element moves it by one stride. Height 4 with stride 2, kernel 3, dilation 1 and
  // pads 1 and 1 gives 3 * 2 + 2 + 1 - 2 = 7.
  dim_t outH = (in.h - 1) * S[0] + (K[0] - 1) * D[0] + 1 - P[0] - P[2];
  dim_t outW = (in.w - 1) * S[1] + (K[1] - 1) * D[1] + 1 - P[1] - P[3];
  valid &= expectCompareTrue("Invalid output dimension N", out.n, in.n, self);
  // The computed size is a lower bound, not an exact match: where it is 7, a result height of 8
  // also passes. Several input sizes of a strided convolution lead to the same output size, so the
  // result's own type decides which one is meant.
  valid &= expectCompareTrue("Invalid output dimension HT", out.h, outH, self,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("Invalid output dimension WT", out.w, outW, self,
                             CompareOperatorGreaterEqual<unsigned>());
  valid &= expectCompareTrue("Invalid output dimension CT", out.c % group, 0u,
                             self);
  // The channel roles are swapped compared with a convolution: the output channels of one group
  // come first and all the input channels last. From 64 to 32 channels with 1 group and a 4x4
  // kernel the filter is {32, 4, 4, 64}.
  valid &= expectCompareTrue(
      "Invalid filter dimensions", getFilter().dims(),
      llvm::ArrayRef<unsigned>({out.c / group, K[0], K[1], in.c}), self);
  // One bias value is added to every output channel.
  valid &= expectCompareTrue("Invalid bias dimensions", getBias().dims(),
                             llvm::ArrayRef<unsigned>({out.c}), self);
  return valid;
}

bool Convolution3DNode::verify() const {
  // The node's own values and lists go straight to the shared 3-D rule, which expects NTHWC dims
  // for input and result.
  return verifyConvolution3D(getInput(), getResult(), getFilter(), getBias(),
                             getKernels(), getStrides(), getPads(),
                             getGroup());
}

bool Convolution3DGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getFilter(), getGradOfInputNamedFilter(), self);
  valid &= checkSameType(getBias(), getGradOfInputNamedBias(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  // The gradients stand in for the forward operands. The type checks above compare the two sets,
  // so a mismatch is reported there even when the gradients form a valid convolution by
  // themselves.
  valid &= verifyConvolution3D(
      getGradOfInputNamedInput(), getGradOfOriginalOutputNamedResult(),
      getGradOfInputNamedFilter(), getGradOfInputNamedBias(), getKernels(),
      getStrides(), getPads(), getGroup());
  return valid;
}

bool MaxPoolNode::verify() const {
  const Node *self = this;
  bool valid;
  // The two 2-D layouts differ only in the flag that tells verifyPool how to read the dims. Both
  // ask for the strict type match, since a maximum is one of the input's own elements and needs no
  // new scale or offset.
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

bool MaxPoolGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  // The pooling rule is applied to the gradients, with the same strict type match as for the
  // forward node. A layout other than NHWC is read as NCHW.
  valid &= verifyPool(getGradOfInputNamedInput(),
                      getGradOfOriginalOutputNamedResult(), getKernels(),
                      getStrides(), getPads(), getLayout() == NHWC,
                      /* isAvgPool */ false);
  return valid;
}

bool AvgPoolNode::verify() const {
  // The shared helper chooses between 2-D and 3-D pooling from the layout, so this node covers
  // both ranks.
  return verifyAvgPoolLayout(getInput(), getResult(), getKernels(),
                             getStrides(), getPads(), getLayout());
}

bool AvgPoolGradNode::verify() const {
  const Node *self = this;
  bool valid = checkSameType(getInput(), getGradOfInputNamedInput(), self);
  valid &= checkSameType(getOriginalOutputForResult(),
                         getGradOfOriginalOutputNamedResult(), self);
  // Unlike the max pool gradient, a type mismatch ends the rule here, and the window checks run
  // only on gradients that match their originals.
  if (!valid) {
    return false;
  }
  return verifyAvgPoolLayout(getGradOfInputNamedInput(),
                             getGradOfOriginalOutputNamedResult(),
                             getKernels(), getStrides(), getPads(),
                             getLayout());
}

bool AdaptiveAvgPoolNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Scale and offset must match too, which is stricter than the rule for the plain average pool.
  bool valid = checkTypeIgnoreShape(input, result, self);
  valid &= expectCompareTrue("Input should have 4 dimensions", rankOf(input),
                             uint64_t(4), this);
  valid &= expectCompareTrue("Output should have 4 dimensions",
                             rankOf(result), uint64_t(4), this);
  // The return is needed before the shapes are built, since their constructors abort on fewer than
  // four dims. It is also taken for a type mismatch, so in that case the size checks below are not
  // made.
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
  // There are no kernels or strides to check; the requested size is bounded by the input alone. An
  // input height of 7 allows results from 1 to 7, an equal size included, while 8 is reported.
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
  // Rank faults are kept apart from valid so that a type mismatch above does not hide the size
  // checks; only a wrong rank prevents the shapes from being read.
  bool wellFormed = expectCompareTrue("Input should have 4 dimensions",
                                      rankOf(input), uint64_t(4), this);
  wellFormed &= expectCompareTrue("Output should have 4 dimensions",
                                  rankOf(original), uint64_t(4), this);
  if (!wellFormed) {
    return false;
  }
  // The shapes come from the forward values, not the gradients. The type checks above already
  // require each gradient to have the same dims.
  ShapeNHWC in(input.dims());
  ShapeNHWC out(original.dims());
  valid &= expectCompareTrue(
      "expected the same number of channels for input and output", out.c,
      in.c, this);
  valid &= expectCompareTrue(
      "expected the same number of batches for input and output", out.n, in.n,
      this);
  // The same bound as in the forward rule with the operands exchanged: the report shows the output
  // height on the left, and it must be less than or equal to the input height on the right.
  valid &= expectCompareTrue("height too small for averaging area", out.h,
                             in.h, this, CompareOperatorLessEqual<unsigned>());
  valid &= expectCompareTrue("width too small for averaging area", out.w,
                             in.w, this, CompareOperatorLessEqual<unsigned>());
  return valid;
}

} // namespace tarq
