// Lowering of padding, convolutions, adaptive pooling and channel shuffles.

#include "Lowering.h"

#include "tarq/Graph/Log.h"

#include "glog/logging.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarq {
namespace lowering {

namespace {

std::string dimsText(llvm::ArrayRef<dim_t> dims) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    os << (i ? ", " : "") << dims[i];
  }
  os << "]";
  return os.str();
}

} // namespace

void lowerPadNode(Function &F, CompilationContext &cctx, PadNode &node) {
  // Only constant padding is a splat with the input written into it.
  if (node.getMode() != 0) {
    return;
  }
  TypeRef outTy = node.getResult().getType();
  llvm::ArrayRef<int> pads = node.getPads();
  const size_t rank = outTy->dims().size();
  NodeValue input = node.getInput();
  llvm::ArrayRef<dim_t> inDims = input.dims();
  if (pads.size() != 2 * rank || inDims.size() != rank) {
    return;
  }

  // Negative amounts crop: slice them off first, so the insertion below
  // only ever writes a tensor that fits.
  std::vector<dim_t> keepStart(rank), keepEnd(inDims.begin(), inDims.end());
  bool crops = false;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t before = pads[i], after = pads[rank + i];
    const int64_t kept = int64_t(inDims[i]) + std::min<int64_t>(before, 0) +
                         std::min<int64_t>(after, 0);
    const int64_t padded =
        kept + std::max<int64_t>(before, 0) + std::max<int64_t>(after, 0);
    if (kept <= 0 || padded != int64_t(outTy->dims()[i])) {
      return;
    }
    if (before < 0) {
      keepStart[i] = dim_t(-before);
      crops = true;
    }
    if (after < 0) {
      keepEnd[i] = dim_t(int64_t(inDims[i]) + after);
      crops = true;
    }
  }
  if (crops) {
    input = F.createSlice(underscored(node, "crop"), input, keepStart, keepEnd)
                ->getResult();
  }

  // The input is written in the result's parameters: rescaled there first
  // where they differ. A change of kind has no rescale; the Pad stays.
  TypeRef inTy = input.getType();
  if (outTy->isQuantizedType() && (inTy->getScale() != outTy->getScale() ||
                                   inTy->getOffset() != outTy->getOffset())) {
    if (inTy->getElementType() != outTy->getElementType()) {
      return;
    }
    input = F.createRescaleQuantized(
                 underscored(node, "rescale"), input,
                 F.getParent()->uniqueTypeWithNewShape(outTy, input.dims()))
                ->getResult();
  }
  auto *splat =
      F.createSplat(underscored(node, "pad_const"), outTy, node.getValue());
  std::vector<dim_t> start;
  for (size_t i = 0; i < rank; ++i) {
    start.push_back(dim_t(std::max(pads[i], 0)));
  }
  auto *insert = F.createInsertTensor(underscored(node, "insert"), splat, input,
                                      start, 1, 0);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       insert->getResult());
}

bool lowerConvolutionNode(Function &F, CompilationContext &cctx,
                          ConvolutionNode &node) {
  if (!isConvolutionSameAsFullyConnected(&node, /*enforceInput1x1=*/false)) {
    return false;
  }
  ScopedLogBlock block(F.getLogContext(), "lowerConvolutionToFullyConnected");
  llvm::ArrayRef<dim_t> in = node.getInput().dims();
  llvm::ArrayRef<dim_t> filter = node.getFilter().dims();
  TypeRef outTy = node.getResult().getType();
  llvm::ArrayRef<dim_t> out = outTy->dims();

  auto *input =
      F.createReshape(underscored(node, "ReshapeInput"), node.getInput(),
                      {in[0] * in[1] * in[2], in[3]}, "*");
  auto *weights =
      F.createReshape(underscored(node, "ReshapeWeights"), node.getFilter(),
                      {filter[0], filter[3]}, "*");
  auto *transposed = F.createTranspose(underscored(node, "TransposeWeights"),
                                       weights, {1, 0}, "*");
  TypeRef fcTy = F.getParent()->uniqueTypeWithNewShape(
      outTy, {out[0] * out[1] * out[2], out[3]});
  auto *fc = F.createFullyConnected(node.getName(), input, transposed,
                                    node.getBias(), fcTy, 3);
  auto *result =
      F.createReshape(underscored(node, "ReshapeOutput"), fc, out, "*");
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
  return true;
}

namespace {

/// The parameters of a 3-D convolution that both of its lowered forms read.
struct Conv3DShape {
  // Input {B, T, H, W, C}, Filter {F, fT, fH, fW, C / group}, Result
  // {B, oT, oH, oW, F}; pads {near, far, top, bottom, left, right}.
  dim_t B, T, H, W, C, oT, oH, oW, OC, fT;
  unsigned group;
  std::vector<unsigned> kernels2D, strides2D, pads2D;
  unsigned timeStride, nearPad;
  /// The first input time step that output step \p at reads (negative in
  /// the near pad).
  int64_t base(dim_t at) const {
    return int64_t(at) * timeStride - int64_t(nearPad);
  }
};

/// Float data: per output step, one 2-D convolution for each filter time
/// step that meets the input, and their sum.
std::vector<NodeValue> floatConv3DSteps(Function &F, Convolution3DNode &node,
                                        const Conv3DShape &s) {
  NodeValue input = node.getInput();
  NodeValue filter = node.getFilter();
  NodeValue bias = node.getBias();
  llvm::ArrayRef<dim_t> fl = filter.dims();
  Module &M = *F.getParent();
  TypeRef partialTy = M.uniqueTypeWithNewShape(node.getResult().getType(),
                                               {s.B, s.oH, s.oW, s.OC});

  // The 2-D filter of time step ft.
  auto filterAt = [&](dim_t ft) {
    auto *slice =
        F.createSlice(dotted(node, "_FilterSlice"), filter, {0, ft, 0, 0, 0},
                      {fl[0], ft + 1, fl[2], fl[3], fl[4]});
    return F.createSqueeze(dotted(node, "_FilterSqueeze"), slice, {1});
  };
  // Each output element must hold Bias once: the first partial convolution
  // of a step carries it, the others add a zero bias. The zero bias is a
  // constant (zero() stores a quantized kind's offset), like the bias a
  // convolution usually has: a backend that runs the partial convolutions
  // need not make a splat of the bias's kind, such as 32-bit quantized.
  Constant *zeroBias = nullptr;
  auto partial = [&](NodeValue in2D, NodeValue filter2D, bool withBias) {
    NodeValue b = bias;
    if (!withBias) {
      if (!zeroBias) {
        zeroBias = M.createConstant(bias.getType(), dotted(node, "_ZeroBias"));
        zeroBias->getPayloadMutable().zero();
      }
      b = zeroBias;
    }
    auto *conv = F.createConv(dotted(node, "_PartialOutput"), in2D, filter2D, b,
                              partialTy, s.kernels2D, s.strides2D, s.pads2D,
                              s.group, {1, 1}, NHWC);
    VLOG(5) << "Partial output: " << dimsText(conv->getResult().dims());
    return F.createReshape(dotted(node, "_ReshapedOutput"), conv,
                           {s.B, 1, s.oH, s.oW, s.OC}, "*");
  };

  std::vector<NodeValue> steps;
  for (dim_t at = 0; at < s.oT; ++at) {
    const int64_t base = s.base(at);
    NodeValue sum;
    for (dim_t ft = 0; ft < s.fT; ++ft) {
      const int64_t t = base + ft;
      VLOG(5) << "t: " << base << "\tat: " << at << "\tft: " << ft
              << "\tot: " << t;
      if (t < 0 || t >= int64_t(s.T)) {
        continue;
      }
      auto *slice = F.createSlice(dotted(node, "_InputSlice"), input,
                                  {0, dim_t(t), 0, 0, 0},
                                  {s.B, dim_t(t) + 1, s.H, s.W, s.C});
      auto *squeezed =
          F.createSqueeze(dotted(node, "_InputSqueeze"), slice, {1});
      NodeValue step = partial(squeezed, filterAt(ft), !sum.getNode());
      sum = sum.getNode()
                ? NodeValue(F.createAdd(dotted(node, "_FilterAdd"), sum, step))
                : step;
    }
    if (!sum.getNode()) {
      // No tap meets the input: a convolution of zeros yields the bias alone.
      TypeRef zeroTy =
          M.uniqueTypeWithNewShape(input.getType(), {s.B, s.H, s.W, s.C});
      auto *zeros = F.createSplat(dotted(node, "_Splat"), zeroTy, 0);
      sum = partial(zeros, filterAt(0), true);
    }
    steps.push_back(sum);
  }
  return steps;
}

/// Quantized data: one 2-D convolution over all output steps at once, each
/// step an image of the batch whose channels are the step's fT input time
/// steps side by side, with the filter's time steps moved into its
/// channels. The whole sum is formed in integers and requantized once,
/// with Bias once, as the node computes it; a sum of partial convolutions
/// would round and clip every partial at the output's scale. Time steps in
/// the pads hold the input's zero point. The lowered form has a fixed number
/// of nodes whatever the number of time steps.
NodeValue quantizedConv3D(Function &F, Convolution3DNode &node,
                          const Conv3DShape &s) {
  NodeValue input = node.getInput();
  NodeValue filter = node.getFilter();
  llvm::ArrayRef<dim_t> fl = filter.dims();
  const dim_t Cg = s.C / s.group, HWC = s.H * s.W * s.C;
  const dim_t stride = s.timeStride, near = s.nearPad;
  Module &M = *F.getParent();

  // Filter time step a of output step j reads padded time step a + j *
  // stride, which is row (a / stride + j, a % stride) of the padded input
  // viewed as {B, Tq, stride, H * W * C}: each filter time step reads one
  // slice of that view.
  const dim_t Tq = (s.fT - 1) / stride + s.oT, Tp = Tq * stride;
  NodeValue padded = input;
  const dim_t kept = Tp > near ? std::min(s.T, Tp - near) : 0;
  if (kept != 0 && kept < s.T) {
    padded = F.createSlice(dotted(node, "_InputSlice"), input, {0, 0, 0, 0, 0},
                           {s.B, kept, s.H, s.W, s.C});
  }
  if (near != 0 || kept < Tp) {
    // 0 is stored as the input's offset.
    auto *zeros = F.createSplat(
        dotted(node, "_Splat"),
        M.uniqueTypeWithNewShape(input.getType(), {s.B, Tp, s.H, s.W, s.C}), 0);
    padded =
        kept
            ? NodeValue(F.createInsertTensor(dotted(node, "_PaddedInput"),
                                             zeros, padded, {0, near, 0, 0, 0}))
            : NodeValue(zeros);
  }
  auto *steps = F.createReshape(dotted(node, "_InputSteps"), padded,
                                {s.B, Tq, stride, HWC}, "*");

  // Within a group, channel a * Cg + k of a step's input is channel k of
  // filter time step a: the windows are viewed as {B * oT * H * W, group,
  // Cg} and joined along the last dimension.
  const std::vector<dim_t> windowDims = {s.B * s.oT * s.H * s.W, s.group, Cg};
  std::vector<NodeValue> windows;
  for (dim_t a = 0; a < s.fT; ++a) {
    const dim_t q = a / stride, r = a % stride;
    auto *window = F.createSlice(dotted(node, "_InputWindow"), steps,
                                 {0, q, r, 0}, {s.B, q + s.oT, r + 1, HWC});
    windows.push_back(
        F.createReshape(dotted(node, "_InputGroups"), window, windowDims, "*"));
  }
  NodeValue joined =
      windows.size() == 1
          ? windows[0]
          : NodeValue(F.createConcat(dotted(node, "_InputConcat"), windows, 2));
  auto *in2D = F.createReshape(dotted(node, "_InputReshape"), joined,
                               {s.B * s.oT, s.H, s.W, s.fT * s.C}, "*");

  auto *tapsLast = F.createTranspose(dotted(node, "_FilterTranspose"), filter,
                                     {0, 2, 3, 1, 4}, "*");
  auto *filter2D = F.createReshape(dotted(node, "_FilterReshape"), tapsLast,
                                   {fl[0], fl[2], fl[3], s.fT * Cg}, "*");
  TypeRef convTy = M.uniqueTypeWithNewShape(node.getResult().getType(),
                                            {s.B * s.oT, s.oH, s.oW, s.OC});
  auto *conv = F.createConv(dotted(node, "_StepsConvolution"), in2D, filter2D,
                            node.getBias(), convTy, s.kernels2D, s.strides2D,
                            s.pads2D, s.group, {1, 1}, NHWC);
  VLOG(5) << "Steps output: " << dimsText(conv->getResult().dims());
  return F.createReshape(dotted(node, "_ReshapedOutput"), conv,
                         node.getResult().dims(), "*");
}

} // namespace

void lowerConvolution3DNode(Function &F, CompilationContext &cctx,
                            Convolution3DNode &node) {
  NodeValue input = node.getInput();
  NodeValue filter = node.getFilter();
  NodeValue bias = node.getBias();
  TypeRef outTy = node.getResult().getType();
  llvm::ArrayRef<unsigned> pads = node.getPads();
  llvm::ArrayRef<unsigned> kernels = node.getKernels();
  llvm::ArrayRef<unsigned> strides = node.getStrides();
  VLOG(1) << "Lowering Convolution3D Node";
  VLOG(1) << "Input " << dimsText(input.dims());
  VLOG(1) << "Result " << dimsText(outTy->dims());
  VLOG(1) << "Bias " << dimsText(bias.dims());
  VLOG(1) << "Filter " << dimsText(filter.dims());
  VLOG(1) << "Pads " << dimsText(pads);
  VLOG(1) << "Kernels " << dimsText(kernels);
  VLOG(1) << "Strides " << dimsText(strides);

  llvm::ArrayRef<dim_t> in = input.dims();
  llvm::ArrayRef<dim_t> out = outTy->dims();
  Conv3DShape s;
  s.B = in[0];
  s.T = in[1];
  s.H = in[2];
  s.W = in[3];
  s.C = in[4];
  s.oT = out[1];
  s.oH = out[2];
  s.oW = out[3];
  s.OC = out[4];
  s.fT = filter.dims()[1];
  s.group = node.getGroup();
  s.kernels2D = {kernels[1], kernels[2]};
  s.strides2D = {strides[1], strides[2]};
  s.pads2D = {pads[2], pads[4], pads[3], pads[5]};
  s.timeStride = strides[0];
  s.nearPad = pads[0];

  NodeValue result;
  // The partial convolutions of the time steps and their sums, in a 16-bit
  // kind, would each round.
  if (!outTy->isQuantizedType() && computeInFloat(F, cctx, node)) {
    return;
  }
  if (outTy->isQuantizedType()) {
    result = quantizedConv3D(F, node, s);
  } else {
    auto *concat = F.createConcat(dotted(node, "_ConcatOutput"),
                                  floatConv3DSteps(F, node, s), 1);
    VLOG(5) << "concatedOutput" << dimsText(concat->getResult().dims());
    result = concat->getResult();
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
}

void lowerAdaptiveAvgPoolNode(Function &F, CompilationContext &cctx,
                              AdaptiveAvgPoolNode &node) {
  TypeRef outTy = node.getResult().getType();
  llvm::ArrayRef<dim_t> out = outTy->dims();
  llvm::ArrayRef<dim_t> in = node.getInput().dims();
  // Only global pooling is one fixed window.
  if (out.size() != 4 || out[1] != 1 || out[2] != 1) {
    return;
  }
  auto *pool = F.createAvgPool(node.getName(), node.getInput(), outTy,
                               {in[1], in[2]}, {1, 1}, {0, 0, 0, 0}, NHWC,
                               /*countIncludePads=*/true);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       pool->getResult());
}

void lowerChannelShuffleNode(Function &F, CompilationContext &cctx,
                             ChannelShuffleNode &node) {
  const unsigned group = node.getGroup();
  const unsigned kernel = node.getKernel();
  llvm::ArrayRef<dim_t> in = node.getInput().dims();
  if (group == 0 || kernel >= in.size() || in[kernel] % group != 0) {
    return;
  }
  std::vector<dim_t> dims(in.begin(), in.end());
  dims[kernel] = group;
  dims.insert(dims.begin() + kernel + 1, in[kernel] / group);
  auto *grouped =
      F.createReshape(dotted(node, ".reshape1"), node.getInput(), dims, "*");
  std::vector<unsigned> perm(dims.size());
  for (unsigned i = 0; i < perm.size(); ++i) {
    perm[i] = i;
  }
  std::swap(perm[kernel], perm[kernel + 1]);
  auto *transposed = F.createTranspose(dotted(node, ".transpose"), grouped,
                                       perm, grouped->getLayout());
  auto *result = F.createReshape(dotted(node, ".reshape2"), transposed, in,
                                 transposed->getLayout());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

} // namespace lowering
} // namespace tarq
