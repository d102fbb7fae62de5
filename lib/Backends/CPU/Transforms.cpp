// The CPU backend's rewrites of a lowered graph: the pass set that makes
// fully-connected layers of matrix products, one walk of rules (HiFi,
// CMSIS and Cortex-M, then the host CPU's own), the folding of activations
// into the Cortex-M nodes, and dead-code elimination.

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/CortexMTransforms.h"
#include "tarq/Backends/CPU/HiFi.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "../../LLVMIRCodeGen/libjit/libjit_conv_i8_pack.h"
#include "../../LLVMIRCodeGen/libjit/libjit_requantize.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/SmallPtrSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

namespace tarq {

llvm::cl::opt<bool> useCMSIS(
    "use-cmsis",
    llvm::cl::desc("Use CMSIS-NN library for ARM Cortex M7, M4 and M33: in "
                   "a bundle for -target=thumbv7em-none-eabihf with "
                   "-mcpu=cortex-m7, cortex-m4 or cortex-m33"),
    llvm::cl::init(false), llvm::cl::cat(getLLVMTargetCat()));

/// A float NHWC convolution with a float filter constant of its own and no
/// dilation becomes a DKKC8 convolution over the filter re-laid out in
/// blocks of blockWidth output channels: any channel count for one group
/// (the last block padded with zeros), whole blocks per group for several.
/// Depthwise convolutions (one channel per group) keep their own kernel.
bool CPUBackend::isDKKC8Candidate(const ConvolutionNode &CN,
                                  unsigned blockWidth) {
  if (CN.getLayout() != NHWC) {
    return false;
  }
  auto *filter = llvm::dyn_cast<Constant>(CN.getFilter().getNode());
  if (!filter || filter->getNumUsers() != 1 ||
      filter->getOutput().getElementType() != ElemKind::FloatTy ||
      filter->getOutput().dims().size() != 4) {
    return false;
  }
  const dim_t G = CN.getGroup() ? CN.getGroup() : 1;
  const dim_t D = filter->getOutput().dims()[0];
  if (D % G != 0 || (G > 1 && (D / G) % blockWidth != 0)) {
    return false;
  }
  for (unsigned d : CN.getDilation()) {
    if (d != 1) {
      return false;
    }
  }
  return true;
}

float CPUBackend::winogradTap(const float *U, size_t stride, unsigned h,
                              unsigned w) {
  // Row h of L picks U's row 0 or 3, or takes row 1 less row 2; so do the
  // columns.
  auto at = [&](unsigned i, unsigned j) { return U[(i * 4 + j) * stride]; };
  auto row = [&](unsigned i) {
    return w == 1 ? at(i, 1) - at(i, 2) : at(i, w == 0 ? 0 : 3);
  };
  return h == 1 ? row(1) - row(2) : row(h == 0 ? 0 : 3);
}

namespace {

/// The Cortex-M kernels of "use-cmsis" are those of the prebuilt object of
/// the "mcpu" processor: code built for another processor (this machine's,
/// where no target is given) must not take them.
Error checkCortexMProcessor(const LLVMBackendOptions &opts) {
  if (llvmCPU.empty() || llvmCPU == opts.getCPU()) {
    return Error::success();
  }
  return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                  "Cannot use -use-cmsis for the processor \"" +
                      llvmCPU.getValue() +
                      "\" (-mcpu): the code is built for " + opts.getTarget() +
                      ", CPU \"" + opts.getCPU() +
                      "\" (without -target it is built for this machine); "
                      "name the processor's target with -target, for "
                      "example -target=thumbv7em-none-eabihf");
}

//===----------------------------------------------------------------------===//
// Rule groups: the HiFi group is tryHiFiRules (HiFiTransforms.cpp), the
// CMSIS and Cortex-M group and the TCM split live in TransformsCortexM.cpp.
//===----------------------------------------------------------------------===//

/// G g G^T of the 3x3 taps g[h][w] at src[(3 * h + w) * stride], tap
/// 4 * i + j of \p u at (i, j), for G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2;
/// 0 0 1].
void winogradTransform(const float *src, size_t stride, float u[16]) {
  float g[3][3], t[4][3];
  for (unsigned h = 0; h < 3; ++h) {
    for (unsigned w = 0; w < 3; ++w) {
      g[h][w] = src[(h * 3 + w) * stride];
    }
  }
  // G g, then (G g) G^T.
  for (unsigned w = 0; w < 3; ++w) {
    t[0][w] = g[0][w];
    t[1][w] = 0.5f * (g[0][w] + g[1][w] + g[2][w]);
    t[2][w] = 0.5f * (g[0][w] - g[1][w] + g[2][w]);
    t[3][w] = g[2][w];
  }
  for (unsigned i = 0; i < 4; ++i) {
    const float *r = t[i];
    u[i * 4] = r[0];
    u[i * 4 + 1] = 0.5f * (r[0] + r[1] + r[2]);
    u[i * 4 + 2] = 0.5f * (r[0] - r[1] + r[2]);
    u[i * 4 + 3] = r[2];
  }
}

/// Whether the 3x3 taps that the kernel recovers from the Winograd form of
/// the filter \p src ([D][3][3][C], see CPUBackend::winogradTap) serve its
/// direct sums of the tiles whose Winograd sums are not finite: every tap
/// finite, and every recovered one of the same sign and zero or not as the
/// tap, within 2^-20 of the largest tap of its output and input channel.
/// The sums over infinite or NaN inputs are then infinite or NaN where the
/// direct kernel's are, and finite sums within that of the direct
/// kernel's. The corners come back exact, the others within a few units of
/// rounding of the largest tap: only a filter of infinite, NaN or huge
/// taps, or of a tap so small beside its neighbours that it comes back
/// zero or of the other sign, fails (and takes the direct form).
bool winogradRecoversTaps(const float *src, dim_t D, dim_t C) {
  for (dim_t d = 0; d < D; ++d) {
    for (dim_t c = 0; c < C; ++c) {
      const float *g = src + d * 9 * C + c;
      float largest = 0.0f;
      for (unsigned t = 0; t < 9; ++t) {
        if (!std::isfinite(g[t * C])) {
          return false;
        }
        largest = std::max(largest, std::fabs(g[t * C]));
      }
      float u[16];
      winogradTransform(g, C, u);
      const float bound = std::ldexp(largest, -20);
      for (unsigned t = 0; t < 9; ++t) {
        const float want = g[t * C];
        const float got = CPUBackend::winogradTap(u, 1, t / 3, t % 3);
        // Zeros of either sign are alike: x * 0 and x * -0 differ only
        // where the sum is zero.
        if (got == 0.0f && want == 0.0f) {
          continue;
        }
        if (got == 0.0f || want == 0.0f ||
            std::signbit(got) != std::signbit(want) ||
            !(std::fabs(got - want) <= bound)) {
          return false;
        }
      }
    }
  }
  return true;
}

/// [d][h][w][c] to the Winograd form [d / B][4][4][c][d % B]: tap 4 * i + j
/// of a block is (G g G^T)[i][j] of output channel d's 3x3 taps g over
/// input channel c (see winogradTransform).
void packWinograd(const float *src, dim_t D, dim_t C, dim_t B, float *dst) {
  for (dim_t d = 0; d < D; ++d) {
    for (dim_t c = 0; c < C; ++c) {
      float u[16];
      winogradTransform(src + d * 9 * C + c, C, u);
      float *to = dst + (d / B) * 16 * C * B + c * B + d % B;
      for (unsigned p = 0; p < 16; ++p) {
        to[p * C * B] = u[p];
      }
    }
  }
}

/// Whether a DKKC8 candidate may take its filter in the Winograd form
/// F(2x2, 3x3): a 3x3 kernel of stride 1 and one group over 16 to 256
/// input channels and at most 256 output channels. Fewer input channels
/// leave the form's products too short; a larger filter, 16/9 of its size
/// in the form, is read from memory in every pass over the tiles and the
/// form gains nothing. The kernel's tiles of transformed input lie on the
/// stack (96 KiB, which holds 256 input channels), which a 32-bit Arm
/// target has too little of. The form also needs the filter \p src to come
/// back from it (see winogradRecoversTaps).
bool takesWinogradForm(const ConvolutionNode &CN, const float *src, dim_t C,
                       dim_t D, bool winograd) {
  if (!winograd || (CN.getGroup() != 0 && CN.getGroup() != 1)) {
    return false;
  }
  for (unsigned k : CN.getKernels()) {
    if (k != 3) {
      return false;
    }
  }
  for (unsigned s : CN.getStrides()) {
    if (s != 1) {
      return false;
    }
  }
  return C >= 16 && C <= 256 && D <= 256 && winogradRecoversTaps(src, D, C);
}

/// [d][h][w][c] to [d / B][h][w][c][d % B]: each output channel's
/// K_h * K_w * C run is scattered with stride B into its block.
void packDirect(const float *src, dim_t D, size_t run, dim_t B, float *dst) {
  for (dim_t d = 0; d < D; ++d) {
    const float *from = src + d * run;
    float *to = dst + (d / B) * run * B + d % B;
    for (size_t i = 0; i < run; ++i) {
      to[i * B] = from[i];
    }
  }
}

/// A DKKC8 candidate becomes a DKKC8 convolution over the filter re-laid
/// out as [blocks, Kh, Kw, C, B] (B = blockWidth), or where the Winograd
/// form serves (and \p winograd allows it) as [blocks, 4, 4, C, B] in that
/// form (see packWinograd), keeping its fused activation.
Node *convertToDKKC8(Function &F, ConvolutionNode &CN, unsigned blockWidth,
                     bool winograd) {
  if (!CPUBackend::isDKKC8Candidate(CN, blockWidth)) {
    return nullptr;
  }
  auto *filter = llvm::cast<Constant>(CN.getFilter().getNode());
  const auto dims = filter->getOutput().dims();
  const dim_t D = dims[0], Kh = dims[1], Kw = dims[2], C = dims[3];
  const dim_t G = CN.getGroup() ? CN.getGroup() : 1;
  const dim_t B = blockWidth;
  const dim_t blocks = (D + B - 1) / B;
  const float *src =
      reinterpret_cast<const float *>(filter->getPayload().getUnsafePtr());
  const bool form = takesWinogradForm(CN, src, C, D, winograd);
  // The filter's size comes from the model: without the memory the
  // convolution stays as it is and the compile ends with the failure.
  Constant *packed = F.createConstantOrFail(
      F.getParent()->uniqueType(ElemKind::FloatTy,
                                {blocks, form ? 4 : Kh, form ? 4 : Kw, C, B}),
      filter->getName(), "*");
  if (!packed) {
    return nullptr;
  }
  // The lanes past the last channel stay zero.
  packed->getPayloadMutable().zero();
  float *dst =
      reinterpret_cast<float *>(packed->getPayloadMutable().getUnsafePtr());
  if (form) {
    packWinograd(src, D, C, B, dst);
  } else {
    packDirect(src, D, size_t(Kh) * Kw * C, B, dst);
  }
  return F.addNode(new CPUConvDKKC8Node(
      CN.getName(), CN.getResult().getType(), CN.getInput(),
      packed->getOutput(), CN.getBias(), CN.getKernels().vec(),
      CN.getStrides().vec(), CN.getPads().vec(), G, CN.getFusedActivation(),
      CN.getFusedActivationArgs().vec()));
}

/// The channel lists of an int8 convolution: empty for a tensor-wide one.
struct ChannelLists {
  std::vector<float> filterScales, biasScales;
  std::vector<int> filterOffsets, biasOffsets;
};

/// The first \p n entries of the constant \p v of element kind \p kind,
/// or false.
template <typename T>
bool readEntries(NodeValue v, ElemKind kind, dim_t n, std::vector<T> &to) {
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  if (!C || C->getOutput().getElementType() != kind ||
      C->getOutput().getType()->size() < n) {
    return false;
  }
  using Elem = std::conditional_t<std::is_same<T, float>::value, float,
                                  int32_t>;
  const Elem *data =
      reinterpret_cast<const Elem *>(C->getPayload().getUnsafePtr());
  to.assign(data, data + n);
  return true;
}

/// The channel lists of \p CN, whose scales and offsets are constants of an
/// entry per output channel, or false.
bool readChannelLists(const ChannelwiseQuantizedConvolutionNode &CN,
                      ChannelLists &lists) {
  const dim_t OC = CN.getResult().dims().back();
  return readEntries(CN.getFilterScales(), ElemKind::FloatTy, OC,
                     lists.filterScales) &&
         readEntries(CN.getBiasScales(), ElemKind::FloatTy, OC,
                     lists.biasScales) &&
         readEntries(CN.getFilterOffsets(), ElemKind::Int32ITy, OC,
                     lists.filterOffsets) &&
         readEntries(CN.getBiasOffsets(), ElemKind::Int32ITy, OC,
                     lists.biasOffsets);
}

/// The CPUQConv of \p CN over its filter \p filter packed in the Winograd
/// form's blocks (libjit_i8_pack_winograd_block), [blocks][1][16][pairs][B]
/// [4]: the kernel tells it from the other layouts by its 16 positions
/// where theirs have 1.
template <class ConvNode>
Node *packWinograd(Function &F, ConvNode &CN, const CPUBackend &B,
                   const ChannelLists &lists, Constant &filter) {
  const auto dims = filter.getOutput().dims();
  const dim_t OC = dims[0], C = dims[3];
  const size_t lanes = 2 * B.getDKKC8BlockWidth();
  const size_t blocks = libjit_i8_packed_blocks(OC, lanes);
  const size_t block = libjit_i8_winograd_block(C, lanes);
  const TypeRef original = filter.getOutput().getType();
  const std::vector<dim_t> shape = {
      dim_t(blocks), 1, dim_t(kLibjitI8WinogradPositions),
      dim_t(libjit_i8_winograd_pairs(C)), dim_t(lanes), 4};
  Constant *packed = F.createConstantOrFail(
      F.getParent()->uniqueType(ElemKind::Int8QTy, shape,
                                original->getScale(), original->getOffset()),
      filter.getName(), "*");
  if (!packed) {
    return nullptr;
  }
  const int32_t tensorOffset = original->getOffset();
  const bool perChannel = !lists.filterOffsets.empty();
  const int32_t *fOff =
      perChannel ? lists.filterOffsets.data() : &tensorOffset;
  const int8_t *w =
      reinterpret_cast<const int8_t *>(filter.getPayload().getUnsafePtr());
  int8_t *dst =
      reinterpret_cast<int8_t *>(packed->getPayloadMutable().getUnsafePtr());
  for (size_t b = 0; b < blocks; ++b) {
    const size_t oc = b * lanes, count = std::min(lanes, size_t(OC) - oc);
    libjit_i8_pack_winograd_block(dst + b * block, w, C, lanes, oc, count,
                                  fOff, perChannel);
  }
  return F.addNode(new CPUQConvNode(
      CN.getName(), CN.getResult().getType(), CN.getInput(),
      packed->getOutput(), CN.getBias(), CN.getKernels().vec(),
      CN.getStrides().vec(), CN.getPads().vec(), 1, CN.getDilation().vec(),
      CN.getFusedActivation(), CN.getFusedActivationArgs().vec(),
      lists.filterScales, lists.filterOffsets, lists.biasScales,
      lists.biasOffsets));
}

/// An int8 NHWC convolution over a constant filter of its own (not a
/// depthwise one, whose kernel packs its small filter itself) becomes a
/// CPUQConv over the filter packed as the multiply-add kernel reads it, where
/// the target has that kernel and its tiled form computes the layer exactly
/// (libjit_i8_madd_exact and libjit_i8_tiling, which the kernel applies
/// too): the kernel then never needs the filter as it was. A layout that
/// pads the filter to more than twice its size keeps it (a few output
/// channels a group): the layout in blocks of 256-bit vectors at every
/// width, so that a wider target packs every layer a narrower one does.
/// For a VNNI target and an input offset that is a code the filter is
/// packed in the byte form's quads, with each output channel's correction
/// (libjit_i8_quad_block): the layers packed are the same.
template <class ConvNode>
Node *packInt8Convolution(Function &F, ConvNode &CN, const CPUBackend &B,
                          const ChannelLists &lists) {
  auto *filter = llvm::dyn_cast<Constant>(CN.getFilter().getNode());
  const ElemKind bias = CN.getBias().getElementType();
  if (!filter || filter->getNumUsers() != 1 || !B.hasInt8MultiplyAdd() ||
      filter->getOutput().getElementType() != ElemKind::Int8QTy ||
      CN.getInput().getElementType() != ElemKind::Int8QTy ||
      CN.getResult().getElementType() != ElemKind::Int8QTy ||
      (bias != ElemKind::Int8QTy && bias != ElemKind::Int32QTy) ||
      filter->getOutput().dims().size() != 4 ||
      CN.getInput().dims().size() != 4 || CN.getResult().dims().size() != 4 ||
      CN.getKernels().size() != 2 || CN.getStrides().size() != 2 ||
      CN.getPads().size() != 4 || CN.getDilation().size() != 2) {
    return nullptr;
  }
  const auto dims = filter->getOutput().dims();
  const auto in = CN.getInput().dims(), out = CN.getResult().dims();
  const dim_t OC = dims[0], kH = dims[1], kW = dims[2], Cg = dims[3];
  const dim_t G = CN.getGroup() ? CN.getGroup() : 1;
  if (OC != out[3] || OC % G != 0 || in[3] != Cg * G ||
      kH != CN.getKernels()[0] || kW != CN.getKernels()[1] ||
      (Cg == 1 && OC == G)) {
    return nullptr;
  }
  const dim_t OCg = OC / G;
  const int32_t tensorOffset = filter->getOutput().getType()->getOffset();
  const int32_t *fOff = lists.filterOffsets.empty()
                            ? &tensorOffset
                            : lists.filterOffsets.data();
  int64_t maxSum;
  LibjitI8Tiling tiling;
  const int32_t inOffset = CN.getInput().getType()->getOffset();
  const bool quads = B.hasInt8VNNI() && libjit_i8_byte_form(inOffset);
  const size_t offsets = lists.filterOffsets.empty() ? 1 : size_t(OC);
  if (!libjit_i8_madd_exact(fOff, offsets, inOffset, uint64_t(kH) * kW * Cg,
                            &maxSum)) {
    return nullptr;
  }
  // A VNNI target's byte form sums four codes a lane and keeps the direct
  // form; the 16-bit forms take Winograd's where it computes the layer
  // exactly and pays.
  if (!quads && Cg >= kLibjitI8WinogradChannels &&
      libjit_i8_winograd_exact(Cg, kH, kW, CN.getStrides()[0],
                               CN.getStrides()[1], CN.getDilation()[0],
                               CN.getDilation()[1], G, fOff, offsets,
                               inOffset, maxSum)) {
    return packWinograd(F, CN, B, lists, *filter);
  }
  if (!libjit_i8_tiling(Cg, in[2], CN.getPads()[1], out[1], out[2], kH, kW,
                        CN.getStrides()[0], CN.getStrides()[1],
                        CN.getDilation()[0], CN.getDilation()[1], &tiling)) {
    return nullptr;
  }
  const size_t lanes = 2 * B.getDKKC8BlockWidth();
  const size_t taps = size_t(kH) * kW;
  const dim_t dW = CN.getDilation()[1];
  const size_t block = libjit_i8_packed_block(kH, kW, Cg, dW, lanes);
  const size_t blocks = libjit_i8_packed_blocks(OCg, lanes);
  constexpr size_t narrowLanes = 16;
  if (G * libjit_i8_packed_blocks(OCg, narrowLanes) *
          libjit_i8_packed_block(kH, kW, Cg, dW, narrowLanes) >
      2 * size_t(OC) * taps * Cg) {
    return nullptr;
  }
  // A block's filter rows hold pairs of a tap's channels, or, where the
  // row's pairs cross its taps, the row's pairs. A VNNI target's byte form
  // (an input offset that is a code) takes the block's quads of the
  // window, [Kh * quads + 1][1][1][B][4], the last row its corrections.
  const size_t rowPairs = libjit_i8_row_pairs(kW, Cg, dW);
  const bool acrossTaps = rowPairs != size_t(kW) * ((Cg + 1) / 2);
  const size_t rows = kH * libjit_i8_row_quads(kW, Cg, dW) + 1;
  const TypeRef original = filter->getOutput().getType();
  const std::vector<dim_t> shape =
      quads ? std::vector<dim_t>{dim_t(G * blocks), dim_t(rows), 1, 1,
                                 dim_t(lanes), 4}
            : std::vector<dim_t>{dim_t(G * blocks), kH, acrossTaps ? 1 : kW,
                                 dim_t(acrossTaps ? rowPairs : (Cg + 1) / 2),
                                 dim_t(lanes), 2};
  Constant *packed = F.createConstantOrFail(
      F.getParent()->uniqueType(ElemKind::Int8QTy, shape,
                                original->getScale(), original->getOffset()),
      filter->getName(), "*");
  if (!packed) {
    return nullptr;
  }
  const int8_t *w =
      reinterpret_cast<const int8_t *>(filter->getPayload().getUnsafePtr());
  int8_t *dst =
      reinterpret_cast<int8_t *>(packed->getPayloadMutable().getUnsafePtr());
  const size_t stride =
      quads ? libjit_i8_quad_block(kH, kW, Cg, dW, lanes) : block;
  for (size_t g = 0; g < G; ++g) {
    for (size_t b = 0; b < blocks; ++b) {
      const size_t oc = b * lanes, count = std::min(lanes, size_t(OCg) - oc);
      int8_t *to = dst + (g * blocks + b) * stride;
      if (quads) {
        libjit_i8_pack_quad_block(to, w, kH, kW, Cg, dW, lanes, g * OCg + oc,
                                  count, inOffset);
      } else {
        libjit_i8_pack_block(to, w, kH, kW, Cg, dW, lanes, g * OCg + oc,
                             count);
      }
    }
  }
  return F.addNode(new CPUQConvNode(
      CN.getName(), CN.getResult().getType(), CN.getInput(),
      packed->getOutput(), CN.getBias(), CN.getKernels().vec(),
      CN.getStrides().vec(), CN.getPads().vec(), unsigned(G),
      CN.getDilation().vec(), CN.getFusedActivation(),
      CN.getFusedActivationArgs().vec(), lists.filterScales,
      lists.filterOffsets, lists.biasScales, lists.biasOffsets));
}

Node *convertToQConv(Function &F, Node &N, const CPUBackend &B) {
  if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
    if (CN->getLayout() != NHWC) {
      return nullptr;
    }
    return packInt8Convolution(F, *CN, B, ChannelLists());
  }
  auto *CN = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N);
  if (!CN) {
    return nullptr;
  }
  ChannelLists lists;
  if (!readChannelLists(*CN, lists)) {
    return nullptr;
  }
  return packInt8Convolution(F, *CN, B, lists);
}

//===----------------------------------------------------------------------===//
// Chains of int8 element-wise layers as one table
//===----------------------------------------------------------------------===//

/// The codes of an int8 result that element-wise int8 layers compute from
/// those of one source tensor alone: table[c + 128] for code c.
struct CodeTable {
  NodeValue source;
  std::array<int8_t, 256> table;
  /// The layers it stands for, and whether one of them computes through
  /// floats (the others are integer loops, which vectorize well).
  unsigned layers = 0;
  bool throughFloats = false;
};

/// The tables of the int8 results of a function, as its kernels compute
/// them from the rules they share (libjit_requantize.h).
class CodeTables {
public:
  /// The tables of \p F's results, rounded by the rule of its format.
  explicit CodeTables(const Function &F)
      : rule_(int(getHalfRule(F.getQuantizedRounding()))) {}

  /// The table of \p v, or null where \p v is no element-wise function of
  /// another int8 tensor of its shape.
  const CodeTable *of(NodeValue v) {
    const auto key = std::make_pair(v.getNode(), v.getResNo());
    auto it = known_.find(key);
    if (it != known_.end()) {
      return it->second.get();
    }
    std::unique_ptr<CodeTable> t = compute(v);
    const CodeTable *result = t.get();
    known_[key] = std::move(t);
    return result;
  }

private:
  static bool isInt8(NodeValue v) {
    return v.getElementType() == ElemKind::Int8QTy;
  }

  /// The table of \p v, or v as its own source.
  CodeTable tableOrSource(NodeValue v) {
    if (const CodeTable *t = of(v)) {
      return *t;
    }
    CodeTable t;
    t.source = v;
    for (int c = 0; c < 256; ++c) {
      t.table[c] = int8_t(c - 128);
    }
    return t;
  }

  /// \p in's codes, re-expressed from \p from's type by \p rule.
  template <typename Rule>
  std::unique_ptr<CodeTable> map(NodeValue from, Rule rule, bool floats) {
    auto t = std::make_unique<CodeTable>(tableOrSource(from));
    for (int8_t &code : t->table) {
      code = int8_t(rule(int32_t(code)));
    }
    t->layers++;
    t->throughFloats |= floats;
    return t;
  }

  std::unique_ptr<CodeTable> compute(NodeValue v) {
    Node *N = v.getNode();
    if (!isInt8(v) || N->getNumResults() != 1 || N->getNumInputs() == 0) {
      return nullptr;
    }
    const TypeRef outTy = v.getType();
    const float dS = outTy->getScale();
    const int32_t dO = outTy->getOffset();
    NodeValue in = N->getNthInput(0);
    if (!isInt8(in) || in.dims() != v.dims()) {
      return nullptr;
    }
    const float s = in.getType()->getScale();
    const int32_t o = in.getType()->getOffset();
    const bool keeps = libjit_rq::keepsScale(s, o, dS, dO);
    if (llvm::isa<RescaleQuantizedNode>(N)) {
      return map(
          in,
          [&](int32_t q) {
            return libjit_rq::rescaleReal(q, dO, o, s, dS, -128, 127);
          },
          !keeps);
    }
    if (llvm::isa<ReluNode>(N)) {
      const int32_t zero = libjit_rq::codeOfZero(dO, -128, 127);
      return map(
          in,
          [&](int32_t q) {
            const int32_t r =
                libjit_rq::requantizeI8(q, s, o, dS, float(dO), rule_);
            return r > zero ? r : zero;
          },
          !keeps);
    }
    if (auto *C = llvm::dyn_cast<ClipNode>(N)) {
      const int32_t lo = libjit_rq::quantizeBound(C->getMin(), dS, dO, -128,
                                                  127, rule_);
      const int32_t hi = libjit_rq::quantizeBound(C->getMax(), dS, dO, -128,
                                                  127, rule_);
      return map(
          in,
          [&](int32_t q) {
            int32_t r = libjit_rq::requantizeI8(q, s, o, dS, float(dO), rule_);
            r = r > lo ? r : lo;
            return r < hi ? r : hi;
          },
          !keeps);
    }
    if (auto *L = llvm::dyn_cast<IntLookupTableNode>(N)) {
      auto *mapping = llvm::dyn_cast<Constant>(L->getMapping().getNode());
      if (!mapping || mapping->getOutput().getElementType() !=
                          ElemKind::Int8QTy ||
          mapping->getOutput().getType()->size() != 256) {
        return nullptr;
      }
      const int8_t *m = reinterpret_cast<const int8_t *>(
          mapping->getPayload().getUnsafePtr());
      return map(
          in, [&](int32_t q) { return int32_t(m[q + 128]); }, false);
    }
    if (auto *M = llvm::dyn_cast<MulNode>(N)) {
      NodeValue rhs = M->getRHS();
      if (!isInt8(rhs) || rhs.dims() != v.dims()) {
        return nullptr;
      }
      CodeTable a = tableOrSource(in), b = tableOrSource(rhs);
      if (a.source != b.source) {
        return nullptr;
      }
      auto triple = quantization::quantizeScaleOffset32To8(
          s * rhs.getType()->getScale() / dS, 0);
      if (!triple) {
        ERR_TO_VOID(triple.takeError(), false);
        return nullptr;
      }
      const int32_t ro = rhs.getType()->getOffset();
      auto t = std::make_unique<CodeTable>(a);
      for (int c = 0; c < 256; ++c) {
        const int32_t r =
            libjit_rq::mulRound(a.table[c], b.table[c], o, ro, triple->pre,
                                triple->post, triple->scale, dO, rule_);
        t->table[c] = int8_t(r < -128 ? -128 : (r > 127 ? 127 : r));
      }
      t->layers = a.layers + b.layers + 1;
      t->throughFloats = a.throughFloats || b.throughFloats;
      return t;
    }
    return nullptr;
  }

  std::map<std::pair<const Node *, unsigned>, std::unique_ptr<CodeTable>>
      known_;
  /// The rule of the halves of the kernels' results (HalfRule's value).
  int rule_;
};

/// Every int8 result that element-wise int8 layers compute from one source
/// tensor alone becomes one lookup through the table of codes they give
/// each code (exact: the table holds what the layers' kernels compute),
/// where that stands for two layers or more, or for one that computes
/// through floats: a chain of rescales, activations and a product of two
/// of them (a Swish) reads and writes its tensor once. The layers whose
/// results nothing else reads are then dead.
bool foldInt8Tables(Function &F) {
  CodeTables tables(F);
  std::vector<Node *> nodes;
  for (Node &N : F.getNodes()) {
    nodes.push_back(&N);
  }
  bool changed = false;
  for (Node *N : nodes) {
    if (N->getNumResults() != 1 || N->getNumUsers() == 0) {
      continue;
    }
    const CodeTable *t = tables.of(N->getNthResult(0));
    if (!t || (t->layers < 2 && !t->throughFloats)) {
      continue;
    }
    auto *L = llvm::dyn_cast<IntLookupTableNode>(N);
    if (L && L->getInput() == t->source) {
      continue;
    }
    auto *table = F.createIntLookupTable<int8_t>(
        N->getName(), t->source, llvm::makeArrayRef(t->table),
        N->getNthResult(0).getType());
    N->getNthResult(0).replaceAllUsesOfWith(table->getResult());
    changed = true;
  }
  return changed;
}

/// The convolution \p N with its codes through the 256 codes of \p table
/// (int8 codes of \p N's result type), where the target's multiply-add
/// kernels compute it: a CPUQConv, or an int8 NHWC Convolution or
/// ChannelwiseQuantizedConvolution of two dimensions (whose filter stays as
/// it is); null otherwise.
Node *convolutionThroughTable(Function &F, Node &N, const int8_t *table,
                              TypeRef resultTy, const CPUBackend &B) {
  ChannelLists lists;
  ConvolutionNode *CN = llvm::dyn_cast<ConvolutionNode>(&N);
  auto *CW = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N);
  auto *Q = llvm::dyn_cast<CPUQConvNode>(&N);
  NodeValue input, filter, bias;
  if (Q) {
    input = Q->getInput();
    filter = Q->getFilter();
    bias = Q->getBias();
    lists = {Q->getFilterScales().vec(), Q->getBiasScales().vec(),
             Q->getFilterOffsets().vec(), Q->getBiasOffsets().vec()};
  } else if (CN && CN->getLayout() == NHWC) {
    input = CN->getInput();
    filter = CN->getFilter();
    bias = CN->getBias();
  } else if (CW) {
    input = CW->getInput();
    filter = CW->getFilter();
    bias = CW->getBias();
    if (!readChannelLists(*CW, lists)) {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  const NodeValue result = N.getNthResult(0);
  const ElemKind biasKind = bias.getElementType();
  if (!B.hasInt8MultiplyAdd() ||
      input.getElementType() != ElemKind::Int8QTy ||
      filter.getElementType() != ElemKind::Int8QTy ||
      result.getElementType() != ElemKind::Int8QTy ||
      (biasKind != ElemKind::Int8QTy && biasKind != ElemKind::Int32QTy) ||
      input.dims().size() != 4 || (!Q && filter.dims().size() != 4)) {
    return nullptr;
  }
  auto fuse = [&](auto *C) -> Node * {
    if (C->getKernels().size() != 2 || C->getStrides().size() != 2 ||
        C->getPads().size() != 4 || C->getDilation().size() != 2) {
      return nullptr;
    }
    const TypeRef codes = result.getType();
    Constant *mapping = F.getParent()->createConstant(
        ElemKind::Int8QTy, {256}, codes->getScale(), codes->getOffset(),
        "mapping", "*");
    std::copy(table, table + 256,
              reinterpret_cast<int8_t *>(
                  mapping->getPayloadMutable().getUnsafePtr()));
    return F.addNode(new CPUQConvLookupNode(
        N.getName(), resultTy, input, filter, bias, mapping->getOutput(),
        C->getKernels().vec(), C->getStrides().vec(), C->getPads().vec(),
        C->getGroup() ? unsigned(C->getGroup()) : 1u, C->getDilation().vec(),
        C->getFusedActivation(), C->getFusedActivationArgs().vec(),
        lists.filterScales, lists.filterOffsets, lists.biasScales,
        lists.biasOffsets));
  };
  return Q ? fuse(Q) : CN ? fuse(CN) : fuse(CW);
}

/// An int8 lookup through a table of 256 codes whose input is an int8
/// convolution's result that nothing else reads becomes the convolution
/// storing its codes through the table: the lookup's pass over the tensor
/// in memory is gone, and so is the convolution's own result. So does an
/// int8 Clip or Relu of its input's type (a clamp that foldInt8Tables
/// leaves as it is), as the table of the codes it gives.
bool fuseInt8Lookups(Function &F, const CPUBackend &B) {
  struct Lookup {
    Node *node;
    std::array<int8_t, 256> table;
  };
  std::vector<Lookup> lookups;
  CodeTables tables(F);
  for (Node &N : F.getNodes()) {
    if (N.getNumResults() != 1 || N.getNumInputs() == 0 ||
        N.getNthResult(0).getElementType() != ElemKind::Int8QTy) {
      continue;
    }
    if (auto *L = llvm::dyn_cast<IntLookupTableNode>(&N)) {
      auto *mapping = llvm::dyn_cast<Constant>(L->getMapping().getNode());
      if (!mapping ||
          mapping->getOutput().getElementType() != ElemKind::Int8QTy ||
          mapping->getOutput().getType()->size() != 256) {
        continue;
      }
      Lookup l{L, {}};
      std::copy_n(reinterpret_cast<const int8_t *>(
                      mapping->getPayload().getUnsafePtr()),
                  256, l.table.begin());
      lookups.push_back(l);
    } else if ((llvm::isa<ClipNode>(&N) || llvm::isa<ReluNode>(&N)) &&
               N.getNthInput(0).getType() == N.getNthResult(0).getType()) {
      const CodeTable *t = tables.of(N.getNthResult(0));
      if (t && t->layers == 1 && t->source == N.getNthInput(0)) {
        lookups.push_back({&N, t->table});
      }
    }
  }
  bool changed = false;
  for (const Lookup &l : lookups) {
    NodeValue in = l.node->getNthInput(0);
    if (in.getNode()->getNumResults() != 1 || in.getNumUsers() != 1) {
      continue;
    }
    Node *fused = convolutionThroughTable(F, *in.getNode(), l.table.data(),
                                          l.node->getNthResult(0).getType(), B);
    if (fused) {
      l.node->getNthResult(0).replaceAllUsesOfWith(fused->getNthResult(0));
      changed = true;
    }
  }
  return changed;
}

/// A Max of a tensor and a splat of the result's type becomes a max against
/// the splat's value, for the element kinds \p B has that kernel for; for
/// Cortex-M a quantized tensor of another type is rescaled to the result's
/// first.
Node *convertToMaxSplat(Function &F, MaxNode &MN, const Backend &B) {
  NodeValue other;
  SplatNode *splat = llvm::dyn_cast<SplatNode>(MN.getLHS().getNode());
  if (splat) {
    other = MN.getRHS();
  } else if ((splat = llvm::dyn_cast<SplatNode>(MN.getRHS().getNode()))) {
    other = MN.getLHS();
  } else {
    return nullptr;
  }
  const TypeRef resultTy = MN.getResult().getType();
  // The kernel keeps an element equal to the splat, as Max(splat, x) does;
  // Max(x, 0) gives 0 for -0. A splat of -0 stays with the Max kernel too:
  // folded into the kernel as a constant, it came out as -0 for +0.
  if (splat->getValue() == 0.0f && isFPType(resultTy->getElementType()) &&
      (splat == MN.getRHS().getNode() || std::signbit(splat->getValue()))) {
    return nullptr;
  }
  if (!B.isOpSupported(NodeInfo(Kinded::Kind::CPUMaxSplatNodeKind, {resultTy},
                                {resultTy}))) {
    return nullptr;
  }
  if (other.getType() != resultTy || splat->getResult().getType() != resultTy) {
    // On the host a quantized operand of another scale or offset stays with
    // the Max kernel, which requantizes both operands to the result as the
    // interpreter does (a rescale first rounds its ties otherwise); the
    // Cortex-M kernels rescale it first.
    if (!useCMSIS) {
      return nullptr;
    }
    if (other.getType() != resultTy) {
      other = F.createRescaleQuantized(MN.getName(), other, resultTy)
                  ->getResult();
    }
  }
  return F.addNode(
      new CPUMaxSplatNode(MN.getName(), other, splat->getValue()));
}

/// The value of one element per channel that \p v repeats over every other
/// axis of the NHWC shape \p dims (a squeeze-and-excitation gate made the
/// shape of its map): Tiles along axes of one element, as lowered (the
/// value inserted \p count times along the axis into a Touch it fills),
/// down to a value of dims[3] elements; null otherwise.
Node *channelsRepeated(NodeValue v, llvm::ArrayRef<dim_t> dims) {
  if (v.dims() != dims) {
    return nullptr;
  }
  for (;;) {
    unsigned axis;
    NodeValue small;
    if (auto *T = llvm::dyn_cast<TileNode>(v.getNode())) {
      axis = T->getAxis();
      small = T->getInput();
    } else if (auto *I = llvm::dyn_cast<InsertTensorNode>(v.getNode())) {
      axis = I->getAxis();
      small = I->getSmall();
      const llvm::ArrayRef<dim_t> start = I->getStart();
      if (!llvm::isa<TouchNode>(I->getBig().getNode()) ||
          std::any_of(start.begin(), start.end(),
                      [](dim_t d) { return d != 0; }) ||
          axis >= v.dims().size() || I->getCount() != v.dims()[axis]) {
        return nullptr;
      }
    } else {
      break;
    }
    if (axis >= 3 || small.dims().size() != 4 || small.dims()[axis] != 1) {
      return nullptr;
    }
    v = small;
  }
  if (v.getType()->size() != dims[3] || v.dims().back() != dims[3]) {
    return nullptr;
  }
  return v.getNode()->getNumResults() == 1 ? v.getNode() : nullptr;
}

/// A float Mul of an NHWC map by a value per channel repeated to the map's
/// shape becomes a depthwise 1 x 1 convolution whose filter is that value
/// (a bias of zeros): each pixel's channels are scaled in one pass over the
/// map, where the repeated value would be written whole and read again.
/// x * s + 0 is x * s (but for the sign of a zero product).
Node *convertToChannelScale(Function &F, MulNode &MN) {
  const TypeRef resultTy = MN.getResult().getType();
  if (resultTy->getElementType() != ElemKind::FloatTy ||
      resultTy->dims().size() != 4) {
    return nullptr;
  }
  const llvm::ArrayRef<dim_t> dims = resultTy->dims();
  NodeValue map = MN.getLHS();
  Node *scale = channelsRepeated(MN.getRHS(), dims);
  if (!scale) {
    map = MN.getRHS();
    scale = channelsRepeated(MN.getLHS(), dims);
  }
  // A map of one pixel per image gains nothing.
  if (!scale || map.getType() != resultTy || dims[1] * dims[2] == 1) {
    return nullptr;
  }
  const dim_t C = dims[3];
  auto *filter = F.createReshape(MN.getName().str() + ".scale",
                                 scale->getNthResult(0), {C, 1, 1, 1});
  Constant *zeros = F.getParent()->createConstant(
      ElemKind::FloatTy, {C}, MN.getName().str() + ".zeros");
  zeros->getPayloadMutable().zero();
  return F.createConv(MN.getName(), map, filter->getResult(),
                      zeros->getOutput(), resultTy, {1, 1}, {1, 1},
                      {0, 0, 0, 0}, unsigned(C), {1, 1}, NHWC);
}

Node *tryCPURules(Function &F, Node &N, unsigned blockWidth, bool winograd,
                  const CPUBackend &B) {
  if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
    if (Node *dkkc8 = convertToDKKC8(F, *CN, blockWidth, winograd)) {
      return dkkc8;
    }
  }
  if (Node *qconv = convertToQConv(F, N, B)) {
    return qconv;
  }
  if (auto *MN = llvm::dyn_cast<MaxNode>(&N)) {
    return convertToMaxSplat(F, *MN, B);
  }
  // The HiFi and Cortex-M rules take convolutions of constant filters.
  auto *MN = llvm::dyn_cast<MulNode>(&N);
  if (MN && !useHIFI && !useFUSION && !useCMSIS) {
    return convertToChannelScale(F, *MN);
  }
  return nullptr;
}

/// Narrows the activation bounds of a Cortex-M convolution or
/// fully-connected node by the float Relu or Clip that is the only user of
/// its result, and drops the activation.
template <class ARMNode> bool foldInto(Node &A, ARMNode &P) {
  float lo = P.getActivationMin(), hi = P.getActivationMax();
  if (llvm::isa<ReluNode>(&A)) {
    lo = 0.0f > lo ? 0.0f : lo;
  } else if (auto *C = llvm::dyn_cast<ClipNode>(&A)) {
    lo = C->getMin() > lo ? C->getMin() : lo;
    hi = C->getMax() < hi ? C->getMax() : hi;
  } else {
    return false;
  }
  P.setActivationMin(lo);
  P.setActivationMax(hi);
  P.setType(0, A.getNthResult(0).getType());
  A.getNthResult(0).replaceAllUsesOfWith(P.getNthResult(0));
  return true;
}

void foldActivations(Function &F) {
  // Folded activations still read their producer until dead-code
  // elimination; they do not count as its users, so that a chain of
  // activations folds in one walk.
  llvm::SmallPtrSet<const Node *, 8> folded;
  for (Node &A : F.getNodes()) {
    if (A.getNumInputs() != 1 || A.getNumResults() != 1 ||
        A.getNthResult(0).getElementType() != ElemKind::FloatTy) {
      continue;
    }
    NodeValue input = A.getNthInput(0);
    unsigned users = 0;
    for (const NodeUse &use : input.getUsers()) {
      users += !folded.count(use.getUser());
    }
    if (users != 1) {
      continue;
    }
    Node *P = input.getNode();
    bool done = false;
    if (auto *conv = llvm::dyn_cast<ARMCMConvolutionNode>(P)) {
      done = foldInto(A, *conv);
    } else if (auto *fc = llvm::dyn_cast<ARMCMFullyConnectedNode>(P)) {
      done = foldInto(A, *fc);
    }
    if (done) {
      folded.insert(&A);
    }
  }
}

} // namespace

Expected<bool>
CPUBackend::transformPostLowering(Function *F, CompilationContext &cctx,
                                  const runtime::DeviceInfo *) const {
  ScopedLogBlock scope(F->getLogContext(), "CPUBackend::transformPostLowering");
  if (useCMSIS) {
    RETURN_IF_ERR(checkCortexMProcessor(getOptions()));
  }

  {
    auto pipeline = std::make_unique<FunctionPassPipeline>();
    for (FunctionPassID pass : {FunctionPassID::FoldMatMulAddIntoFullyConnected,
                                FunctionPassID::ConvertMatMulToFullyConnected}) {
      pipeline->pushBack(FunctionPassConfig(pass, ConvergenceMode::OnePass,
                                            allCompilationModes(),
                                            DCERequiredMode::BeforePass));
    }
    pipeline->pushBack(getDCEPassConfig());
    FunctionPassManager FPM("transformPre", std::move(pipeline));
    if (FPM.run(F, cctx)) {
      optimize(F, cctx);
    }
  }

  if (useCMSIS && !tcmSizes.empty()) {
    splitConvolutionsForTCM(*F, cctx, tcmSizes[0]);
  }

  bool changed = false;
  const bool hifi = useHIFI || useFUSION;
  const unsigned blockWidth = getDKKC8BlockWidth();
  // Rules append their nodes at the end of the list: those are visited in
  // the same walk.
  for (auto it = F->getNodes().begin(); it != F->getNodes().end(); ++it) {
    Node &N = *it;
    Node *replacement = nullptr;
    if (hifi) {
      replacement = tryHiFiRules(*F, N);
    }
    if (!replacement && useCMSIS) {
      replacement = tryCortexMRules(*F, N);
    }
    if (!replacement) {
      replacement = tryCPURules(*F, N, blockWidth, !isArmTarget(), *this);
    }
    if (replacement) {
      N.getNthResult(0).replaceAllUsesOfWith(replacement->getNthResult(0));
      changed = true;
    }
  }

  foldActivations(*F);
  if (!hifi && !useCMSIS && foldInt8Tables(*F)) {
    changed = true;
    // The layers the tables stand for no longer read the convolutions.
    runDCEPass(F, cctx);
  }
  if (!hifi && !useCMSIS) {
    changed |= fuseInt8Lookups(*F, *this);
  }
  runDCEPass(F, cctx);
  return changed;
}

} // namespace tarq
