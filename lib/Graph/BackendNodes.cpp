// The hand-written rules of the backend-specific node kinds, and the HiFi
// kernel names.

#include "tarq/Graph/HiFiKernels.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cmath>
#include <string>

namespace tarq {

namespace hifi {

const char *getKernelName(KernelKind kind) {
  static const char *const names[] = {
      "",
#define TARQ_HIFI_KERNEL_NAME(NAME) #NAME,
      TARQ_HIFI_KERNELS(TARQ_HIFI_KERNEL_NAME)
#undef TARQ_HIFI_KERNEL_NAME
  };
  static_assert(sizeof(names) / sizeof(names[0]) == numKernelKinds,
                "one name per kernel kind");
  unsigned idx = static_cast<unsigned>(kind);
  CHECK_LT(idx, numKernelKinds) << "Unknown HiFi kernel kind " << idx;
  return names[idx];
}

namespace {

/// A height or width factor the kernels take: a whole number, at least 1.
bool isWholeFactor(float f) {
  return std::isfinite(f) && f >= 1.0f && std::trunc(f) == f;
}

} // namespace

bool isSupportedResizeScale(llvm::ArrayRef<float> scale) {
  return scale.size() == 4 && scale[0] == 1.0f && scale[3] == 1.0f &&
         isWholeFactor(scale[1]) && isWholeFactor(scale[2]);
}

} // namespace hifi

namespace {

/// The first four dimensions of a tensor read as batch, height, width and
/// channels; printed as "NHWC: {n, h, w, c}".
struct NHWCShape {
  dim_t n, h, w, c;

  bool operator==(const NHWCShape &other) const {
    return n == other.n && h == other.h && w == other.w && c == other.c;
  }
};

void reportContext(const NHWCShape &s) {
  verifyReport("NHWC: {" + std::to_string(s.n) + ", " + std::to_string(s.h) + ", " +
         std::to_string(s.w) + ", " + std::to_string(s.c) + "}");
}

/// The types of \p a and \p b are equal; reported as "Mismatching type".
template <typename NodeTy>
bool checkSameType(NodeValue a, NodeValue b, const NodeTy *parent) {
  return expectCompareTrue("Mismatching type", *a.getType(), *b.getType(),
                           parent);
}

/// A list of \p size entries has \p expected of them.
template <typename NodeTy>
bool checkListSize(const char *msg, size_t size, uint64_t expected,
                   const NodeTy *parent) {
  return expectCompareTrue(msg, uint64_t(size), expected, parent);
}

/// \p v has at least \p rank dimensions.
template <typename NodeTy>
bool checkMinRank(const char *msg, NodeValue v, uint64_t rank,
                  const NodeTy *parent) {
  return expectCompareTrue(msg, uint64_t(v.dims().size()), rank, parent,
                           CompareOperatorGreaterEqual<uint64_t>());
}

/// The window and fused activation of a CPU convolution kind: two kernel
/// sizes and strides (none zero), four pads, and the arguments of its
/// activation (the kernel reads the bounds of a Clip and the slope of a
/// LeakyRelu).
template <typename NodeTy> bool checkConvMembers(const NodeTy *N) {
  bool wellFormed = true;
  wellFormed &= checkListSize("Kernels must hold height and width",
                              N->getKernels().size(), 2, N);
  wellFormed &= checkListSize("Strides must hold height and width",
                              N->getStrides().size(), 2, N);
  wellFormed &= checkListSize("Pads must hold top, left, bottom and right",
                              N->getPads().size(), 4, N);
  for (unsigned s : N->getStrides()) {
    wellFormed &= expectCompareTrue("Strides must not be zero", s, 0u, N,
                                    CompareOperatorGreaterThan<unsigned>());
  }
  const FusedActivation act = N->getFusedActivation();
  const uint64_t actArgs = act == FusedActivation::CLIP         ? 2
                           : act == FusedActivation::LEAKY_RELU ? 1
                                                                : 0;
  wellFormed &= expectCompareTrue(
      "The fused activation must have its arguments",
      uint64_t(N->getFusedActivationArgs().size()), actArgs, N,
      CompareOperatorGreaterEqual<uint64_t>());
  return wellFormed;
}

} // namespace

bool CPUMaxSplatNode::verify() const {
  return checkSameType(getInput(), getResult(), this);
}

bool CPUConvDKKC8Node::verify() const {
  // The output shape reads two kernel sizes and strides, four pads, three
  // input dimensions, the bias length and four result dimensions, and
  // divides by the strides: anything less has no expected shape.
  bool wellFormed = checkConvMembers(this);
  wellFormed &= checkMinRank("Input must be an NHWC tensor", getInput(), 3,
                             this);
  wellFormed &= checkMinRank("Bias must have one entry per output channel",
                             getBias(), 1, this);
  wellFormed &= checkMinRank("Result must be an NHWC tensor", getResult(), 4,
                             this);
  if (!wellFormed) {
    return false;
  }

  llvm::ArrayRef<unsigned> kernels = getKernels();
  llvm::ArrayRef<unsigned> strides = getStrides();
  llvm::ArrayRef<unsigned> pads = getPads();
  llvm::ArrayRef<dim_t> in = getInput().dims();
  // Unsigned 64-bit sums and difference; each quotient is taken as 32 bits.
  auto outSize = [](uint64_t size, uint64_t padBefore, uint64_t padAfter,
                    uint64_t kernel, uint64_t stride) {
    return dim_t((size + padBefore + padAfter - kernel) / stride) + 1;
  };
  NHWCShape expected{
      in[0], outSize(in[1], pads[0], pads[2], kernels[0], strides[0]),
      outSize(in[2], pads[1], pads[3], kernels[1], strides[1]),
      getBias().dims()[0]};
  llvm::ArrayRef<dim_t> out = getResult().dims();
  NHWCShape actual{out[0], out[1], out[2], out[3]};
  bool valid =
      expectCompareTrue("Invalid output dimensions", expected, actual, this);

  // The kernel reads the filter as [blocks, Kh, Kw, C / Group, B], whole
  // blocks of B output channels for each group, or as [blocks, 4, 4, C, B]
  // in the Winograd form.
  llvm::ArrayRef<dim_t> f = getFilter().dims();
  const uint64_t group = getGroup();
  if (!expectCompareTrue("Filter must be blocked as [blocks, Kh, Kw, C / "
                         "Group, B]",
                         uint64_t(f.size()), uint64_t(5), this) ||
      !expectCompareTrue("Group must not be zero", group, uint64_t(0), this,
                         CompareOperatorGreaterThan<uint64_t>())) {
    return false;
  }
  valid &= expectCompareTrue("Filter blocks must hold 8 or 16 output channels",
                             f[4] == 8 || f[4] == 16, true, this);
  // A 3x3 kernel of stride 1 and one group may hold its filter in the
  // Winograd form F(2x2, 3x3), 4x4 taps.
  const bool winograd = f[1] == 4 && f[2] == 4 && kernels[0] == 3 &&
                        kernels[1] == 3 && strides[0] == 1 &&
                        strides[1] == 1 && group == 1;
  if (!winograd) {
    valid &= expectCompareTrue("Filter must hold the kernel's rows",
                               uint64_t(f[1]), uint64_t(kernels[0]), this);
    valid &= expectCompareTrue("Filter must hold the kernel's columns",
                               uint64_t(f[2]), uint64_t(kernels[1]), this);
  }
  valid &= expectCompareTrue("Filter must hold the input channels of a group",
                             uint64_t(f[3]) * group, uint64_t(in.back()),
                             this);
  valid &= expectCompareTrue("Output channels must divide into the groups",
                             uint64_t(out[3]) % group, uint64_t(0), this);
  if (f[4] == 8 || f[4] == 16) {
    const uint64_t perGroup = (uint64_t(out[3]) / group + f[4] - 1) / f[4];
    valid &= expectCompareTrue("Filter must hold a block for every output "
                               "channel of every group",
                               uint64_t(f[0]), group * perGroup, this,
                               CompareOperatorGreaterEqual<uint64_t>());
  }
  return valid;
}

namespace {

/// The checks of an int8 convolution over a packed filter, or where
/// \p asConvolution allows it over one laid out as Convolution's.
template <class QConvNode>
bool verifyQConv(const QConvNode *N, bool asConvolution) {
  bool wellFormed = checkConvMembers(N);
  wellFormed &= checkListSize("Dilation must hold height and width",
                              N->getDilation().size(), 2, N);
  wellFormed &= checkListSize("Input must be an NHWC tensor",
                              N->getInput().dims().size(), 4, N);
  wellFormed &= checkListSize("Result must be an NHWC tensor",
                              N->getResult().dims().size(), 4, N);
  const bool packed = N->getFilter().dims().size() == 6;
  if (!asConvolution || packed) {
    wellFormed &= checkListSize("Filter must be packed as [G * blocks, Kh, "
                                "Kw, pairs, B, 2]",
                                N->getFilter().dims().size(), 6, N);
  } else {
    wellFormed &= checkListSize("Filter must be packed as [G * blocks, Kh, "
                                "Kw, pairs, B, 2] or laid out as [OC, Kh, "
                                "Kw, C / G]",
                                N->getFilter().dims().size(), 4, N);
  }
  wellFormed &= expectCompareTrue("Group must not be zero", N->getGroup(), 0u,
                                  N, CompareOperatorGreaterThan<unsigned>());
  for (unsigned d : N->getDilation()) {
    wellFormed &= expectCompareTrue("Dilation must not be zero", d, 0u, N,
                                    CompareOperatorGreaterThan<unsigned>());
  }
  if (!wellFormed) {
    return false;
  }

  llvm::ArrayRef<unsigned> kernels = N->getKernels();
  llvm::ArrayRef<unsigned> strides = N->getStrides();
  llvm::ArrayRef<unsigned> pads = N->getPads();
  llvm::ArrayRef<unsigned> dilation = N->getDilation();
  llvm::ArrayRef<dim_t> in = N->getInput().dims();
  llvm::ArrayRef<dim_t> out = N->getResult().dims();
  // A window wider than the padded input leaves no output.
  auto outSize = [](uint64_t size, uint64_t padBefore, uint64_t padAfter,
                    uint64_t kernel, uint64_t stride, uint64_t dil) {
    const uint64_t span = (kernel - 1) * dil + 1;
    const uint64_t padded = size + padBefore + padAfter;
    return padded < span ? dim_t(0) : dim_t((padded - span) / stride + 1);
  };
  NHWCShape expected{
      in[0],
      outSize(in[1], pads[0], pads[2], kernels[0], strides[0], dilation[0]),
      outSize(in[2], pads[1], pads[3], kernels[1], strides[1], dilation[1]),
      out[3]};
  NHWCShape actual{out[0], out[1], out[2], out[3]};
  bool valid =
      expectCompareTrue("Invalid output dimensions", expected, actual, N);
  const uint64_t group = N->getGroup();
  valid &= expectCompareTrue("Input channels must divide into the groups",
                             uint64_t(in[3]) % group, uint64_t(0), N);
  valid &= expectCompareTrue("Output channels must divide into the groups",
                             uint64_t(out[3]) % group, uint64_t(0), N);
  llvm::ArrayRef<dim_t> f = N->getFilter().dims();
  // Packed as the Winograd form's U of a 3 x 3 layer of stride and
  // dilation 1 and one group: a block is its 16 tile positions of the
  // channels in pairs, each pair two int16.
  const bool winograd = packed && f[5] == 4 && f[2] == 16;
  // Packed in quads (the byte form of VNNI targets): a block is one row of
  // the quads of its window, kH rows of kW taps of the group's channels
  // (rounded up to four where the columns are dilated, to even where one
  // channel), and one of its corrections.
  const bool quads = packed && f[5] == 4 && !winograd;
  if (winograd) {
    valid &= expectCompareTrue(
        "Filter of tile positions must be of a 3x3 layer of stride 1, "
        "dilation 1 and one group",
        kernels[0] == 3 && kernels[1] == 3 && strides[0] == 1 &&
            strides[1] == 1 && dilation[0] == 1 && dilation[1] == 1 &&
            group == 1,
        true, N);
    valid &= expectCompareTrue(
        "Filter must hold the tile positions of the channels in pairs",
        uint64_t(f[1]) == 1 && uint64_t(f[3]) == (uint64_t(in[3]) + 1) / 2,
        true, N);
  } else if (quads) {
    const uint64_t Cg = in[3] / group, kW = kernels[1];
    const uint64_t Cq = dilation[1] != 1 ? (Cg + 3) / 4 * 4
                        : Cg >= 3        ? Cg
                                         : (Cg + 1) / 2 * 2;
    valid &= expectCompareTrue(
        "Filter must hold the quads of the window and the corrections",
        uint64_t(f[1]), uint64_t(kernels[0]) * ((kW * Cq + 3) / 4) + 1, N);
    valid &= expectCompareTrue("Filter must hold the quads in one column",
                               uint64_t(f[2]) == 1 && uint64_t(f[3]) == 1,
                               true, N);
  } else {
    valid &= expectCompareTrue("Filter must hold the kernel's rows",
                               uint64_t(f[1]), uint64_t(kernels[0]), N);
  }
  // Packed pairs that cross the taps of an undilated row: the row is one
  // column of its taps' channels in pairs.
  const bool acrossTaps =
      packed && dilation[1] == 1 && f[2] == 1 && kernels[1] > 1 &&
      uint64_t(f[3]) == (uint64_t(kernels[1]) * (in[3] / group) + 1) / 2;
  if (!quads && !winograd) {
    valid &= expectCompareTrue("Filter must hold the kernel's columns",
                               uint64_t(acrossTaps ? kernels[1] : f[2]),
                               uint64_t(kernels[1]), N);
  }
  if (!packed) {
    valid &= expectCompareTrue("Filter must hold the input channels of a "
                               "group",
                               uint64_t(f[3]) * group, uint64_t(in[3]), N);
    valid &= expectCompareTrue("Filter must hold every output channel",
                               uint64_t(f[0]), uint64_t(out[3]), N);
  } else {
    if (!acrossTaps && !quads && !winograd) {
      valid &= expectCompareTrue("Filter must hold the input channels of a "
                                 "group in pairs",
                                 uint64_t(f[3]),
                                 (uint64_t(in[3]) / group + 1) / 2, N);
    }
    valid &= expectCompareTrue("Filter must hold pairs or quads",
                               f[5] == 2 || f[5] == 4, true, N);
    valid &= expectCompareTrue("Filter blocks must hold 16 or 32 output "
                               "channels",
                               f[4] == 16 || f[4] == 32, true, N);
  }
  if (packed && (f[4] == 16 || f[4] == 32)) {
    const uint64_t perGroup = (uint64_t(out[3]) / group + f[4] - 1) / f[4];
    valid &= expectCompareTrue("Filter must hold a block for every output "
                               "channel of every group",
                               uint64_t(f[0]), group * perGroup, N);
  }
  valid &= expectCompareTrue("Bias must have one entry per output channel",
                             uint64_t(N->getBias().getType()->size()),
                             uint64_t(out[3]), N);
  // Tensor-wide with no entries, channelwise with one per output channel.
  const uint64_t entries = N->getFilterScales().size();
  valid &= expectCompareTrue("The channel lists must be empty or hold an "
                             "entry per output channel",
                             entries == 0 || entries == uint64_t(out[3]), true,
                             N);
  valid &= checkListSize("FilterOffsets must match FilterScales",
                         N->getFilterOffsets().size(), entries, N);
  valid &= checkListSize("BiasScales must match FilterScales",
                         N->getBiasScales().size(), entries, N);
  valid &= checkListSize("BiasOffsets must match FilterScales",
                         N->getBiasOffsets().size(), entries, N);
  return valid;
}

} // namespace

bool CPUQConvNode::verify() const { return verifyQConv(this, false); }

bool CPUQConvLookupNode::verify() const {
  if (!verifyQConv(this, true)) {
    return false;
  }
  // The table holds the 256 codes of an int8 result.
  const TypeRef mapping = getMapping().getType();
  bool valid = expectCompareTrue("Mapping must hold 256 int8 codes",
                                 mapping->getElementType() ==
                                         ElemKind::Int8QTy &&
                                     mapping->dims().size() == 1 &&
                                     mapping->size() == 256,
                                 true, this);
  valid &= expectCompareTrue("Result must be int8",
                             getResult().getElementType() == ElemKind::Int8QTy,
                             true, this);
  return valid;
}

bool HIFIResizeNearestNode::verify() const {
  llvm::ArrayRef<float> scale = getScale();
  if (!checkListSize("Scale must hold one factor per NHWC dimension",
                     scale.size(), 4, this)) {
    return false;
  }
  // The kernels resize by whole factors in height and width only; a factor
  // that merely truncates to a whole number would resize to another size.
  bool valid = true;
  valid &= expectCompareTrue("Batch scale must be exactly 1", scale[0], 1.0f,
                             this);
  valid &= expectCompareTrue("Channel scale must be exactly 1", scale[3], 1.0f,
                             this);
  valid &= expectCompareTrue(
      "Height scale must be a whole number of at least 1",
      hifi::isWholeFactor(scale[1]), true, this);
  valid &= expectCompareTrue(
      "Width scale must be a whole number of at least 1",
      hifi::isWholeFactor(scale[2]), true, this);
  return valid;
}

} // namespace tarq
