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

  // Input {B, T, H, W, C}, Filter {F, fT, fH, fW, C / group}, Result
  // {B, oT, oH, oW, F}; pads {near, far, top, bottom, left, right}.
  llvm::ArrayRef<dim_t> in = input.dims();
  llvm::ArrayRef<dim_t> fl = filter.dims();
  llvm::ArrayRef<dim_t> out = outTy->dims();
  const dim_t B = in[0], T = in[1], H = in[2], W = in[3], C = in[4];
  const dim_t oT = out[1], oH = out[2], oW = out[3], OC = out[4];
  const dim_t fT = fl[1];
  Module &M = *F.getParent();
  TypeRef partialTy = M.uniqueTypeWithNewShape(outTy, {B, oH, oW, OC});
  const std::vector<unsigned> kernels2D = {kernels[1], kernels[2]};
  const std::vector<unsigned> strides2D = {strides[1], strides[2]};
  const std::vector<unsigned> pads2D = {pads[2], pads[4], pads[3], pads[5]};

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
                              partialTy, kernels2D, strides2D, pads2D,
                              node.getGroup(), {1, 1}, NHWC);
    VLOG(5) << "Partial output: " << dimsText(conv->getResult().dims());
    return F.createReshape(dotted(node, "_ReshapedOutput"), conv,
                           {B, 1, oH, oW, OC}, "*");
  };

  std::vector<NodeValue> steps;
  for (dim_t at = 0; at < oT; ++at) {
    const int64_t base = int64_t(at) * strides[0] - int64_t(pads[0]);
    NodeValue sum;
    for (dim_t ft = 0; ft < fT; ++ft) {
      const int64_t t = base + ft;
      VLOG(5) << "t: " << base << "\tat: " << at << "\tft: " << ft
              << "\tot: " << t;
      if (t < 0 || t >= int64_t(T)) {
        continue;
      }
      auto *slice =
          F.createSlice(dotted(node, "_InputSlice"), input,
                        {0, dim_t(t), 0, 0, 0}, {B, dim_t(t) + 1, H, W, C});
      auto *squeezed =
          F.createSqueeze(dotted(node, "_InputSqueeze"), slice, {1});
      NodeValue step = partial(squeezed, filterAt(ft), !sum.getNode());
      sum = sum.getNode()
                ? NodeValue(F.createAdd(dotted(node, "_FilterAdd"), sum, step))
                : step;
    }
    if (!sum.getNode()) {
      // No tap meets the input: a convolution of zeros yields the bias alone.
      TypeRef zeroTy = M.uniqueTypeWithNewShape(input.getType(), {B, H, W, C});
      auto *zeros = F.createSplat(dotted(node, "_Splat"), zeroTy, 0);
      sum = partial(zeros, filterAt(0), true);
    }
    steps.push_back(sum);
  }
  auto *concat = F.createConcat(dotted(node, "_ConcatOutput"), steps, 1);
  VLOG(5) << "concatedOutput" << dimsText(concat->getResult().dims());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       concat->getResult());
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
