// The HiFi rules of the CPU backend's walk after lowering: convolutions,
// channelwise convolutions, fully-connected layers, pools, clips, relus,
// softmax, sigmoid, tanh, float element-wise arithmetic and nearest resize
// become HiFi nodes that name the HiFi NN kernel computing them, with the
// scratch memory that kernel needs.
//
// A rule declines (returns null, builds nothing) whenever the kernel would
// not compute what the node computes: besides the shapes and element kinds
// the kernels take, that means NHWC data, no dilation or fused activation,
// zero points and power-of-two scale ratios where a kernel takes only
// shifts, 32-bit biases in the units of the accumulator, and pools whose
// quantization and padding convention the kernel shares.

#include "tarq/Backends/CPU/HiFi.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/StringRef.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

namespace tarq {

namespace hifi {

// Decides whether a graph node can be computed by a HiFi NN kernel and builds the node that takes
// its place. tryHiFiRules dispatches on the node kind; a rule then reads shapes and types, picks a
// kernel kind, sizes the scratch memory where the kernel needs some, and returns the new node
// without redirecting the uses of the old one. An int8 convolution with a 32-bit bias is enclosed
// in conversions to unsigned bytes and back, and its filter constant is rewritten in place, so
// that step has to follow the last check that can decline. A quantized clip or relu is computed in
// the input's units and then rescaled. The code generator relies on what is checked here and does
// not check it again.
bool isKernelAllowed(KernelKind kind) {
  if (useHIFI) {
    return true;
  }
  // With useFUSION alone the decision rests on the text of the kernel's name: a float kernel whose
  // name lacked "f32" would be let through.
  return useFUSION &&
         !llvm::StringRef(getKernelName(kind)).contains("f32");
}

// The payload is changed in place, so any other user of the constant would see the new bytes. It
// must run exactly once: a second run restores the original values.
void adjustInt8toUint8(Constant *c) {
  auto H = c->getPayloadMutable().getHandle<int8_t>();
  size_t n = 1;
  for (dim_t d : c->getOutput().dims()) {
    n *= d;
  }
  for (size_t i = 0; i < n; ++i) {
    // Subtracting 128 and keeping the low 8 bits equals adding 128: -128 becomes byte 0, 0 becomes
    // 128 and 127 becomes 255. The byte goes back into an int8_t, so the constant's type does not
    // change.
    H.raw(i) = int8_t(uint8_t(int32_t(H.raw(i)) - 128));
  }
}

} // namespace hifi

namespace {

using hifi::KernelKind;

constexpr ElemKind FloatK = ElemKind::FloatTy;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind UI8 = ElemKind::UInt8QTy;
constexpr ElemKind I16 = ElemKind::Int16QTy;
constexpr ElemKind I32 = ElemKind::Int32QTy;

uint32_t align8(uint32_t x) { return (x + 7) & ~7u; }
// The division makes this work for an m that is not a power of two, as long as it is not 0.
// roundUp(5, 4) is 8, and a multiple of m stays as it is.
uint32_t roundUp(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }
// The comparison is signed, so a size that has wrapped to 2^31 or more counts as negative and
// loses against an ordinary one.
uint32_t maxSigned(uint32_t a, uint32_t b) {
  return int32_t(a) > int32_t(b) ? a : b;
}

/// S raised by steps of A to a multiple of 16.
uint32_t raiseTo16(uint32_t S, uint32_t A) {
  // (rows + j) * A is a multiple of 16 for some j < 16.
  for (unsigned j = 0; j < 16 && S % 16 != 0; ++j) {
    // For S = 84 and A = 12, 84 % 16 is 4 and a single step reaches 96. An S that is already a
    // multiple of 16 is left alone.
    S += A;
  }
  return S;
}

/// The NHWC window of a convolution or pool: every size it reads, from
/// operands whose ranks were checked.
struct Window {
  // readWindow fills the fields by position, in the order they are declared here. Moving a field
  // without changing that list would silently mix up sizes.
  uint32_t N, H, W, C;       // input
  uint32_t oH, oW, oC;       // result
  uint32_t kH, kW, sH, sW;   // kernel and strides
  uint32_t pT, pL, pB, pR;   // pads

  /// The windows cover the padded input exactly, rows and columns alike
  /// (32-bit arithmetic with wrap-around, as the kernels compute).
  bool coversInput() const {
    // With 5 rows, pads of 1 and 1, a kernel of 3, stride 2 and 3 result rows, both sides are 4.
    // With 6 rows the right side is 5 while the result still has 3 rows: the last padded row would
    // stay unread, and the node is declined.
    return sH * (oH - 1) == H + pT + pB - kH &&
           sW * (oW - 1) == W + pL + pR - kW;
  }
};

/// The window of an NHWC operation, or false when a rank is not the one
/// the kernels read.
bool readWindow(NodeValue input, NodeValue result,
                llvm::ArrayRef<unsigned> kernels,
                llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
                Window &w) {
  // The entries are read by fixed index below, so the ranks and array lengths have to be checked
  // first.
  if (input.dims().size() != 4 || result.dims().size() != 4 ||
      kernels.size() != 2 || strides.size() != 2 || pads.size() != 4) {
    return false;
  }
  auto in = input.dims();
  auto out = result.dims();
  w = {in[0],      in[1],      in[2],   in[3],   out[1],  out[2],
       out[3],     kernels[0], kernels[1], strides[0], strides[1],
       pads[0],    pads[1],    pads[2], pads[3]};
  return true;
}

bool allOnes(llvm::ArrayRef<unsigned> v) {
  return std::all_of(v.begin(), v.end(), [](unsigned d) { return d == 1; });
}

// Needed before a filter is replaced or rewritten: with a second user, changing the bytes in place
// would change that user's result too.
bool isSoleUseConstant(NodeValue v) {
  auto *C = llvm::dyn_cast<Constant>(v.getNode());
  return C && C->getNumUsers() == 1;
}

/// The fixed-point kernels take only shifts: every zero point is 0 and the
/// accumulator and bias rescales are powers of two.
bool fitsShifts(TypeRef S, TypeRef F, TypeRef B, TypeRef D) {
  // The shift-only kernels are called without any zero point argument, so a nonzero one could not
  // be honoured.
  if (S->getOffset() || F->getOffset() || B->getOffset() || D->getOffset()) {
    return false;
  }
  // This is the product that fixedPointShifts computes at code generation, so the ratios tested
  // here are the ones whose exponents are taken there.
  const float p = S->getScale() * F->getScale();
  return quantization::isFloatPowerOf2(p / D->getScale()) &&
         quantization::isFloatPowerOf2(B->getScale() / p);
}

/// A 32-bit bias is added to the accumulator unscaled: its zero point is 0
/// and its scale the product of the input and weight scales.
bool isAccumulatorBias(TypeRef S, TypeRef F, TypeRef B) {
  // The equality is exact, with no tolerance, because no bias rescale is passed to the kernels
  // that need this. Scales of 0.5 and 0.25 call for a bias scale of exactly 0.125.
  return B->getOffset() == 0 && B->getScale() == S->getScale() * F->getScale();
}

// The kernels that are given an accumulator shift and a bias shift, and for which fitsShifts must
// therefore hold.
bool isFixedPointConv(KernelKind k) {
  switch (k) {
  case KernelKind::xa_nn_conv2d_std_8x8:
  case KernelKind::xa_nn_conv2d_std_8x16:
  case KernelKind::xa_nn_conv2d_std_16x16:
  case KernelKind::xa_nn_conv2d_depthwise_8x8:
  case KernelKind::xa_nn_conv2d_depthwise_8x16:
  case KernelKind::xa_nn_conv2d_depthwise_16x16:
  case KernelKind::xa_nn_conv2d_pointwise_8x8:
  case KernelKind::xa_nn_conv2d_pointwise_8x16:
  case KernelKind::xa_nn_conv2d_pointwise_16x16:
    return true;
  default:
    return false;
  }
}

// The kernels whose input, filter and result optimizeHIFIConv has to re-encode between int8 and
// unsigned bytes.
bool isUnsignedConv(KernelKind k) {
  return k == KernelKind::xa_nn_conv2d_std_asym8uxasym8u ||
         k == KernelKind::xa_nn_conv2d_depthwise_asym8uxasym8u ||
         k == KernelKind::xa_nn_conv2d_pointwise_asym8uxasym8u;
}

enum class ConvFamily { Standard, Depthwise, Pointwise };

/// The kernel of a convolution of \p family over these element kinds;
/// None when no kernel computes it.
KernelKind chooseConvKernel(ConvFamily family, ElemKind in, ElemKind out,
                            ElemKind flt, ElemKind bias) {
  // Depthwise returns before p is used, so further down p false means the standard family.
  const bool p = family == ConvFamily::Pointwise;
  if (family == ConvFamily::Depthwise) {
    if (in == FloatK && out == FloatK && flt == FloatK && bias == FloatK) {
      return KernelKind::xa_nn_conv2d_depthwise_f32;
    }
    // The first width in a kernel's name is the filter's and the second the data's: an int8 filter
    // over int16 data selects 8x16.
    if (in == I16 && out == I16 && bias == I16) {
      if (flt == I16) {
        return KernelKind::xa_nn_conv2d_depthwise_16x16;
      }
      if (flt == I8) {
        return KernelKind::xa_nn_conv2d_depthwise_8x16;
      }
    }
    if (in == I8 && out == I8 && flt == I8) {
      // The bias kind decides how the result is rescaled: a 32-bit bias leads to the kernel with a
      // multiplier and a shift, an 8-bit bias to the kernel that takes only shifts.
      if (bias == I32) {
        return KernelKind::xa_nn_conv2d_depthwise_asym8uxasym8u;
      }
      if (bias == I8) {
        return KernelKind::xa_nn_conv2d_depthwise_8x8;
      }
    }
    return KernelKind::None;
  }
  // The unsigned 8-bit kernels read int8 data re-encoded: the input must be
  // int8 like the filter and the result.
  if (in == I8) {
    if (out != I8 || flt != I8) {
      return KernelKind::None;
    }
    if (bias == I8) {
      return p ? KernelKind::xa_nn_conv2d_pointwise_8x8
               : KernelKind::xa_nn_conv2d_std_8x8;
    }
    if (bias == I32) {
      return p ? KernelKind::xa_nn_conv2d_pointwise_asym8uxasym8u
               : KernelKind::xa_nn_conv2d_std_asym8uxasym8u;
    }
    return KernelKind::None;
  }
  if (in == FloatK) {
    if (out == FloatK && flt == FloatK && bias == FloatK) {
      return p ? KernelKind::xa_nn_conv2d_pointwise_f32
               : KernelKind::xa_nn_conv2d_std_f32;
    }
    return KernelKind::None;
  }
  if (in == I16 && out == I16 && bias == I16) {
    if (flt == I16) {
      return p ? KernelKind::xa_nn_conv2d_pointwise_16x16
               : KernelKind::xa_nn_conv2d_std_16x16;
    }
    if (flt == I8) {
      return p ? KernelKind::xa_nn_conv2d_pointwise_8x16
               : KernelKind::xa_nn_conv2d_std_8x16;
    }
  }
  return KernelKind::None;
}

/// The scratch bytes of convolution kernel \p k over \p w with a filter of
/// fH x fW, \p rows padded input rows.
uint32_t convScratchSize(KernelKind k, const Window &w, uint32_t fH,
                         uint32_t fW, uint32_t rows) {
  // C4 and C2 are the input channels rounded up to the 4 or 2 that the kernels work in.
  const uint32_t C4 = roundUp(w.C, 4), C2 = roundUp(w.C, 2);
  switch (k) {
  case KernelKind::xa_nn_conv2d_std_8x8:
  case KernelKind::xa_nn_conv2d_std_asym8uxasym8u: {
    // A is the size in bytes of one padded input row, fW positions wide. For fW = 3, 3 channels
    // and 7 rows, A is 12, the 84 bytes are raised to 96, and adding 62 gives 158.
    const uint32_t A = fW * C4;
    uint32_t S = raiseTo16(rows * A, A) + 62;
    // The added term is the size of the filter with its channels padded to a multiple of 4, plus
    // 7. For these kernels the filter constant is not padded at compile time. In the example above
    // with fH = 3 and 8 result channels it is 8 * 3 * 12 + 7 = 295, for a total of 453.
    if (w.C % 4 != 0) {
      S += w.oC * fH * A + 7;
    }
    return S;
  }
  case KernelKind::xa_nn_conv2d_std_8x16:
  case KernelKind::xa_nn_conv2d_std_16x16: {
    // Two bytes for each 16-bit input value. There is no share for the filter here, because
    // padFilterChannels has already brought its channels to a multiple of 4.
    const uint32_t A = 2 * fW * C4;
    return raiseTo16(rows * A, A) + 62;
  }
  case KernelKind::xa_nn_conv2d_std_f32: {
    // Four bytes for each float, with channels rounded up to 2 only, the same alignment that the
    // filter of this kernel is padded to.
    const uint32_t A = 4 * fW * C2;
    return raiseTo16(rows * A, A) + 62;
  }
  case KernelKind::xa_nn_conv2d_depthwise_8x8:
  case KernelKind::xa_nn_conv2d_depthwise_asym8uxasym8u:
  case KernelKind::xa_nn_conv2d_depthwise_8x16:
  case KernelKind::xa_nn_conv2d_depthwise_16x16:
  case KernelKind::xa_nn_conv2d_depthwise_f32: {
    uint32_t P, extra;
    if (k == KernelKind::xa_nn_conv2d_depthwise_8x8 ||
        k == KernelKind::xa_nn_conv2d_depthwise_asym8uxasym8u) {
      P = C4 * fW * rows;
      // This is align8(4 * fH * fW + 48): a 3x3 filter needs 36 + 48 = 84, rounded up to 88.
      extra = (4 * fH * fW + 55) & ~7u;
    } else if (k == KernelKind::xa_nn_conv2d_depthwise_f32) {
      // The channels of one position are rounded up to 8 bytes, that is to an even number of
      // floats: 3 channels take 16 bytes.
      P = fW * align8(4 * w.C) * rows;
      extra = 48;
    } else {
      P = C4 * 2 * fW * rows;
      extra = 8 * fH * fW + 48;
    }
    if (int32_t(P) <= -2) {
      P = uint32_t(-1);
    }
    const uint32_t T = align8(P);
    return int32_t(T) < 0 ? ~0u : T + extra;
  }
  // The pointwise kernels end up here: their calls carry no scratch argument.
  default:
    return 0;
  }
}

/// Copies \p filter into a new constant whose channels are padded with the
/// filter's zero to a multiple of \p align; null for an element kind the
/// copy does not handle (the constant then stays unused in the module), or
/// when the copy cannot be had (the failure is then recorded in \p F).
Constant *padFilterChannels(Function &F, Constant *filter, uint32_t align) {
  const TypeRef T = filter->getOutput().getType();
  auto d = T->dims();
  const dim_t fO = d[0], fH = d[1], fW = d[2], fC = d[3];
  const dim_t fCp = roundUp(fC, align);
  Module *M = F.getParent();
  TypeRef paddedTy =
      T->isQuantizedType()
          ? M->uniqueType(T->getElementType(), {fO, fH, fW, fCp},
                          T->getScale(), T->getOffset())
          : M->uniqueType(T->getElementType(), {fO, fH, fW, fCp});
  // On failure nothing in the graph has been altered yet, so the caller can still decline the
  // node.
  Constant *padded = F.createConstantOrFail(paddedTy, filter->getName(), "*");
  if (!padded) {
    return nullptr;
  }
  // The copy below writes only the fC real channels of each row, so the added channels keep the
  // value they are given here.
  padded->getPayloadMutable().zero(false);
  // Only the type of the argument matters: it selects the element width of the copy.
  auto copy = [&](auto zeroOfKind) {
    using ElemTy = decltype(zeroOfKind);
    const auto *src = reinterpret_cast<const ElemTy *>(
        filter->getPayload().getUnsafePtr());
    auto *dst = reinterpret_cast<ElemTy *>(
        padded->getPayloadMutable().getUnsafePtr());
    // A row here is one filter position with all its channels, so the copy treats the filter as fO
    // * fH * fW rows of fC elements.
    const size_t rows = size_t(fO) * fH * fW;
    for (size_t r = 0; r < rows; ++r) {
      // With fC = 3 and an alignment of 4, row 2 is read from element 6 and written at element 8,
      // which leaves element 11 as padding.
      std::copy(src + r * fC, src + r * fC + fC, dst + r * fCp);
    }
  };
  switch (T->getElementType()) {
  case FloatK:
    copy(float());
    return padded;
  case I8:
    copy(int8_t());
    return padded;
  case I16:
    copy(int16_t());
    return padded;
  case I32:
  case ElemKind::Int32ITy:
    copy(int32_t());
    return padded;
  default:
    return nullptr;
  }
}

} // namespace

// All checks come before the first change. Once adjustInt8toUint8 has run, CN itself would compute
// with the altered filter, so no step after it may return null: the new node then has to replace
// CN.
Node *optimizeHIFIConv(ConvolutionNode *CN, Function *F) {
  if (CN->getLayout() != NHWC || CN->hasFusedActivation() ||
      !allOnes(CN->getDilation())) {
    return nullptr;
  }
  Window w;
  NodeValue filter = CN->getFilter(), bias = CN->getBias();
  if (!readWindow(CN->getInput(), CN->getResult(), CN->getKernels(),
                  CN->getStrides(), CN->getPads(), w) ||
      filter.dims().size() != 4) {
    return nullptr;
  }
  const uint32_t fH = filter.dims()[1], fW = filter.dims()[2],
                 fC = filter.dims()[3];
  // The kernels get no batch argument, hence a batch of 1. The filter also has to fit into the
  // input without the help of the pads.
  if (w.N != 1 || !w.coversInput() || fW > w.W || fH > w.H) {
    return nullptr;
  }
  const uint32_t G = CN->getGroup();
  ConvFamily family;
  if (G == 1) {
    // The pointwise kernels are used only for a channel count that is a multiple of 4. A 1x1
    // convolution over 6 channels goes to the standard kernel instead.
    const bool pointwise = w.C >= 4 && w.C % 4 == 0 && w.kW == 1 &&
                           w.kH == 1 && w.sW == 1 && w.sH == 1 && !w.pT &&
                           !w.pL && !w.pB && !w.pR;
    family = pointwise ? ConvFamily::Pointwise : ConvFamily::Standard;
  } else {
    // The depthwise kernels are called with a channel multiplier of 1.
    if (w.sW > fW || w.sH > fH || G != w.C || w.oC != w.C) {
      return nullptr;
    }
    family = ConvFamily::Depthwise;
  }

  const TypeRef S = CN->getInput().getType(), D = CN->getResult().getType(),
                FT = filter.getType(), BT = bias.getType();
  const KernelKind kind =
      chooseConvKernel(family, S->getElementType(), D->getElementType(),
                       FT->getElementType(), BT->getElementType());
  if (kind == KernelKind::None) {
    return nullptr;
  }
  if (isFixedPointConv(kind) && !fitsShifts(S, FT, BT, D)) {
    return nullptr;
  }
  if (isUnsignedConv(kind) && !isAccumulatorBias(S, FT, BT)) {
    return nullptr;
  }
  // Given exact coverage, the first term is the padded height. With 5 rows, pads of 1 and 1, fH =
  // 3, stride 2 and 3 result rows it is 2 * 2 + 3 = 7, against 1 + 5 = 6 for the second.
  const uint32_t rows = maxSigned(w.sH * (w.oH - 1) + fH, w.pT + w.H);
  const uint32_t scratch = convScratchSize(kind, w, fH, fW, rows);
  if (!hifi::isKernelAllowed(kind)) {
    return nullptr;
  }

  // The filter: converted to unsigned bytes, padded to the kernel's channel
  // alignment or transposed for the depthwise kernels. Every condition is
  // checked before the filter is touched.
  uint32_t align = 1;
  // Kernels that are not named here keep an alignment of 1, so their filters are never padded at
  // compile time.
  if (kind == KernelKind::xa_nn_conv2d_std_8x16 ||
      kind == KernelKind::xa_nn_conv2d_std_16x16) {
    align = 4;
  } else if (kind == KernelKind::xa_nn_conv2d_std_f32) {
    align = 2;
  }
  // Padding and conversion exclude each other: the unsigned standard kernel has an alignment of 1,
  // and the other families do not pad. This is why the conversion below can work on the original
  // constant.
  const bool pad = family == ConvFamily::Standard && fC % align != 0;
  const bool convert = isUnsignedConv(kind);
  if ((pad || convert || family == ConvFamily::Depthwise) &&
      !isSoleUseConstant(filter)) {
    return nullptr;
  }
  NodeValue filterInput = filter;
  if (pad) {
    Constant *padded =
        padFilterChannels(*F, llvm::cast<Constant>(filter.getNode()), align);
    if (!padded) {
      return nullptr;
    }
    filterInput = padded->getOutput();
  }
  // From here on the filter is modified. filterInput may already refer to this same constant, and
  // it sees the new bytes because the change is made in place.
  if (convert) {
    hifi::adjustInt8toUint8(llvm::cast<Constant>(filter.getNode()));
  }
  if (family == ConvFamily::Depthwise) {
    // The result-channel axis moves last: a filter of {8, 3, 3, 1} becomes {3, 3, 1, 8}. For the
    // unsigned kernel the constant has been converted by now, so the transpose reads the
    // re-encoded bytes.
    filterInput =
        F->createTranspose("conv.flt.transpose", filter, {1, 2, 3, 0}, "*")
            ->getResult();
  }

  NodeValue input = CN->getInput();
  HIFIInt8toUInt8Node *toUnsigned = nullptr;
  if (convert) {
    // The converted data keep the int8 type S although they hold unsigned bytes. The code
    // generator counts on this when it moves the zero points by 128.
    toUnsigned = F->addNode(new HIFIInt8toUInt8Node(
        CN->getName().str() + "_Int8toUInt8", S, input));
    input = toUnsigned->getResult();
  }
  auto *conv = F->addNode(new HIFIConvolutionNode(
      CN->getName(), D, input, filterInput, bias, CN->getKernels().vec(),
      CN->getStrides().vec(), CN->getPads().vec(), G, pad, scratch,
      unsigned(kind), hifi::getKernelName(kind)));
  if (!convert) {
    return conv;
  }
  // The convolution's result has type D but holds unsigned bytes until this node turns them back
  // into int8. This node, not the convolution, is what replaces CN.
  return F->addNode(new HIFIUInt8toInt8Node(
      CN->getName().str() + "_UInt8toInt8", D, conv->getResult()));
}

namespace {

/// Copies of \p C's float payload (the per-channel scales).
std::vector<float> floatsOf(const Constant *C) {
  auto H = C->getPayload().getHandle<float>();
  return std::vector<float>(H.begin(), H.end());
}

template <typename T> bool allZero(const Constant *C) {
  auto H = C->getPayload().getHandle<T>();
  return std::all_of(H.begin(), H.end(), [](T v) { return v == 0; });
}

// The per-channel kernels read int8 data directly, so unlike optimizeHIFIConv this rule adds no
// conversion nodes and never rewrites the filter in place.
Node *convertCWQConvolution(Function &F,
                            ChannelwiseQuantizedConvolutionNode &CN) {
  if (CN.hasFusedActivation() || !allOnes(CN.getDilation())) {
    return nullptr;
  }
  Window w;
  NodeValue filter = CN.getFilter();
  if (!readWindow(CN.getInput(), CN.getResult(), CN.getKernels(),
                  CN.getStrides(), CN.getPads(), w) ||
      filter.dims().size() != 4) {
    return nullptr;
  }
  const uint32_t fH = filter.dims()[1], fW = filter.dims()[2];
  if (w.N != 1 || !w.coversInput() || fW > w.W || fH > w.H) {
    return nullptr;
  }
  const TypeRef S = CN.getInput().getType();
  if (S->getElementType() != I8 || filter.getElementType() != I8 ||
      CN.getBias().getElementType() != I32 ||
      CN.getResult().getElementType() != I8) {
    return nullptr;
  }
  // The scales have to be known at compile time: the code generator folds the filter scales into
  // constant tables of multipliers and shifts.
  auto *filterScales = llvm::dyn_cast<Constant>(CN.getFilterScales().getNode());
  auto *filterOffsets =
      llvm::dyn_cast<Constant>(CN.getFilterOffsets().getNode());
  auto *biasScales = llvm::dyn_cast<Constant>(CN.getBiasScales().getNode());
  auto *biasOffsets = llvm::dyn_cast<Constant>(CN.getBiasOffsets().getNode());
  if (!filterScales || !filterOffsets || !biasScales || !biasOffsets ||
      filterScales->getOutput().getElementType() != FloatK ||
      biasScales->getOutput().getElementType() != FloatK ||
      filterOffsets->getOutput().getElementType() != ElemKind::Int32ITy ||
      biasOffsets->getOutput().getElementType() != ElemKind::Int32ITy) {
    return nullptr;
  }
  const std::vector<float> scales = floatsOf(filterScales);
  const std::vector<float> bScales = floatsOf(biasScales);
  // The kernels take one multiplier per result channel and no zero points for filter or bias. A
  // different count would not match the channels, and a nonzero offset could not be passed on.
  if (scales.size() != w.oC || bScales.size() != scales.size() ||
      !allZero<int32_t>(filterOffsets) || !allZero<int32_t>(biasOffsets)) {
    return nullptr;
  }
  for (size_t j = 0; j < scales.size(); ++j) {
    // The rule of isAccumulatorBias applied channel by channel: an input scale of 0.5 and a
    // channel scale of 0.25 require a bias scale of 0.125. The negated equality declines on NaN
    // too.
    if (!(bScales[j] == scales[j] * S->getScale())) {
      return nullptr;
    }
  }

  const uint32_t G = CN.getGroup();
  const uint32_t rows = maxSigned(w.sH * (w.oH - 1) + fH, w.pT + w.H);
  const uint32_t c4 = roundUp(w.C, 4);
  KernelKind kind;
  uint32_t scratch = 0;
  // As in optimizeHIFIConv, a 1x1 window whose channel count is not a multiple of 4 falls through
  // to the standard kernel.
  if (G == 1 && w.kW == 1 && w.kH == 1 && w.sW == 1 && w.sH == 1 && !w.pT &&
      !w.pL && !w.pB && !w.pR && w.C >= 4 && w.C % 4 == 0) {
    kind = KernelKind::xa_nn_conv2d_pointwise_per_chan_sym8sxasym8s;
  } else if (G == 1) {
    kind = KernelKind::xa_nn_conv2d_std_per_chan_sym8sxasym8s;
    // The same size as for xa_nn_conv2d_std_8x8 in convScratchSize, including room for the padded
    // filter when the channels are not a multiple of 4. A change to one formula probably concerns
    // the other.
    const uint32_t rb = fW * c4;
    scratch = raiseTo16(rows * rb, rb) + 62;
    if (w.C % 4 != 0) {
      scratch += rb * fH * w.oC + 7;
    }
  } else {
    // Called with a channel multiplier of 1.
    if (w.sW > fW || w.sH > fH || G != w.C || w.oC != w.C) {
      return nullptr;
    }
    kind = KernelKind::xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s;
    const int32_t s = int32_t(c4 * fW * rows);
    const uint32_t t = s < 0 ? 0 : align8(uint32_t(s));
    scratch = int32_t(t) < 0 ? ~0u : t + ((4 * fH * fW + 55) & ~7u);
  }

  NodeValue filterInput = filter;
  // Like the other depthwise kernels, this one reads the filter with the result-channel axis last.
  if (kind == KernelKind::xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s) {
    if (!isSoleUseConstant(filter)) {
      return nullptr;
    }
    filterInput =
        F.createTranspose("conv.flt.transpose", filter, {1, 2, 3, 0}, "*")
            ->getResult();
  }
  // The node carries the filter scales themselves, and the multipliers are derived from them at
  // code generation. The bias scales are dropped, since the check above has tied them to the
  // filter scales.
  return F.addNode(new HIFICWQConvolutionNode(
      CN.getName(), CN.getResult().getType(), CN.getInput(), filterInput,
      CN.getBias(), scales, CN.getKernels().vec(), CN.getStrides().vec(),
      CN.getPads().vec(), G, false, scratch, unsigned(kind),
      hifi::getKernelName(kind)));
}

// Chooses the kernel by element kinds first, then tests the scales and zero points that this
// kernel cannot be told about, and only then adds nodes.
Node *convertFullyConnected(Function &F, FullyConnectedNode &FC) {
  NodeValue input = FC.getInput(), weights = FC.getWeights(),
            bias = FC.getBias();
  // A single input row is required because the call passes the two depths but no batch.
  if (input.dims().size() != 2 || weights.dims().size() != 2 ||
      input.dims()[0] != 1) {
    return nullptr;
  }
  const uint32_t K = input.dims()[1];
  const TypeRef S = input.getType(), W = weights.getType(), B = bias.getType(),
                D = FC.getResult().getType();
  const ElemKind in = S->getElementType(), out = D->getElementType(),
                 wk = W->getElementType(), bk = B->getElementType();
  KernelKind kind = KernelKind::None;
  if (in == FloatK && out == FloatK && wk == FloatK && bk == FloatK) {
    kind = KernelKind::xa_nn_fully_connected_f32;
  } else if (in == I8 && out == I8 && wk == I8 && bk == I32) {
    // A 32-bit bias leads to the kernel with a multiplier and a shift, whatever the input depth.
    // The 8-bit bias of the next branch leads to the shift-only kernel, which is used only when
    // the depth K is a multiple of 4.
    kind = KernelKind::xa_nn_fully_connected_sym8sxasym8s_asym8s;
  } else if (in == I8 && out == I8 && wk == I8 && bk == I8 && K % 4 == 0) {
    kind = KernelKind::xa_nn_fully_connected_8x8_8;
  } else if (in == UI8 && out == UI8 && wk == UI8 && bk == I32) {
    kind = KernelKind::xa_nn_fully_connected_asym8uxasym8u_asym8u;
  } else if (in == I16 && out == I16 && wk == I8 && bk == I16 && K % 4 == 0) {
    kind = KernelKind::xa_nn_fully_connected_8x16_16;
  } else if (in == I16 && out == I16 && wk == I16 && bk == I16 && K % 4 == 0) {
    kind = KernelKind::xa_nn_fully_connected_16x16_16;
  } else {
    return nullptr;
  }
  switch (kind) {
  case KernelKind::xa_nn_fully_connected_8x8_8:
  case KernelKind::xa_nn_fully_connected_8x16_16:
  case KernelKind::xa_nn_fully_connected_16x16_16:
    if (!fitsShifts(S, W, B, D)) {
      return nullptr;
    }
    break;
  case KernelKind::xa_nn_fully_connected_sym8sxasym8s_asym8s:
    // Symmetric weights: the kernel takes no weight zero point.
    if (W->getOffset() != 0 || !isAccumulatorBias(S, W, B)) {
      return nullptr;
    }
    break;
  case KernelKind::xa_nn_fully_connected_asym8uxasym8u_asym8u:
    // The weight zero point is not restricted here, because this kernel receives it as an
    // argument.
    if (!isAccumulatorBias(S, W, B)) {
      return nullptr;
    }
    break;
  default:
    break;
  }
  if (!hifi::isKernelAllowed(kind)) {
    return nullptr;
  }
  // Weights of {K, outputs} become {outputs, K}, so that the K weights of one output lie side by
  // side. The transpose is added after the last check, since a declined node must leave nothing
  // behind in the graph.
  auto *T = F.createTranspose("weights.tr", weights, {1, 0}, "*");
  return F.addNode(new HIFIFullyConnectedNode(
      FC.getName(), D, input, T->getResult(), bias, true, 0, unsigned(kind),
      hifi::getKernelName(kind)));
}

/// The scratch bytes of pool kernel \p k (\p isMax: a max pool) over \p w.
uint32_t poolScratchSize(KernelKind k, bool isMax, const Window &w) {
  const bool isFloat = k == KernelKind::xa_nn_maxpool_f32 ||
                       k == KernelKind::xa_nn_avgpool_f32;
  if (w.C == 1) {
    // M is the padded width in columns. With stride 2, 3 result columns, a kernel of 3, 5 input
    // columns and a left pad of 1, it is max(2 * 2 + 3, 5 + 1) = 7.
    const uint32_t M = isMax ? maxSigned(w.sW * (w.oW - 1) + w.kW, w.W + w.pL)
                             : maxSigned(w.sW * (w.oW - 1) + w.kW,
                                         roundUp(w.pL, 2) + w.W);
    // In that example X is 8 + 3 = 11. An 8-bit max pool then needs ((44 + 12) & ~15) + 8 = 56
    // bytes, and a float one ((88 + 24) & ~31) + 8 = 104.
    const uint32_t X = roundUp(M, 4) + w.kW;
    if (isMax) {
      if (isFloat || k == KernelKind::xa_nn_maxpool_asym8u) {
        return ((8 * X + 24) & ~31u) + 8;
      }
      return ((4 * X + 12) & ~15u) + 8;
    }
    const uint32_t row = (8 * X + 24) & ~31u;
    return isFloat ? row + 24 : row + ((4 * (w.oH + w.oW) + 31) & ~7u);
  }
  if (isMax) {
    // For 5 columns of 3 channels, the float pool takes 60 bytes rounded up to 64, and the others
    // 2 * 6 * 3 = 36 rounded up to 40.
    return isFloat ? align8(4 * w.W * w.C) : align8(2 * (w.W + 1) * w.C);
  }
  if (isFloat) {
    return ((8 * w.C * w.W + 14) & ~15u) + align8(4 * w.oH * w.oW);
  }
  // Three separately aligned tables of 4-byte entries, sized by the result columns, the channels
  // and the result rows. With 3 of each they take 16 bytes apiece, 48 in all.
  const uint32_t P = align8(4 * w.oW) + align8(4 * w.C) + align8(4 * w.oH);
  const uint32_t WC = w.W * w.C;
  if (k == KernelKind::xa_nn_avgpool_16) {
    return align8(P + std::max(2 * WC, 4 * w.C) + align8(4 * WC));
  }
  // Up to 127 rows, a column of 8-bit values sums to at most 127 * 255 = 32385, which fits into 16
  // bits, and the last term is 2 * WC; above that it is 4 * WC. For 5 columns of 3 channels and P
  // = 48, the size is 48 + 15 + 32 = 95, rounded up to 96.
  if (int32_t(w.kH) <= 127) {
    return align8(P + std::max(2 * w.C, WC) + align8(2 * WC));
  }
  return align8(P + std::max(4 * w.C, WC) + align8(4 * WC));
}

// PoolNode selects the type of the HiFi node and isMax selects the kernel, so the two have to
// agree: the code generator refuses a max pool that names an average pool kernel.
template <class PoolNode>
Node *convertPool(Function &F, PoolNode &PN, bool isMax) {
  if (PN.getLayout() != NHWC) {
    return nullptr;
  }
  NodeValue input = PN.getInput(), result = PN.getResult();
  const TypeRef S = input.getType(), D = result.getType();
  // The kernels neither requantize nor, for averages, count pads.
  if (S->isQuantizedType() && D->isQuantizedType() &&
      (!(S->getScale() == D->getScale()) || S->getOffset() != D->getOffset())) {
    return nullptr;
  }
  Window w;
  if (!readWindow(input, result, PN.getKernels(), PN.getStrides(),
                  PN.getPads(), w)) {
    return nullptr;
  }
  // The window has to fit into the input without its pads, and it has to reach the padded edge
  // exactly, because the kernels are not told the bottom and right pads.
  if (w.N != 1 || w.kH > w.H || w.kW > w.W || !w.coversInput()) {
    return nullptr;
  }
  // A pair of one float and one quantized type gets past the scale comparison above and is
  // declined here, as are quantized types of different widths.
  if (S->getElementType() != D->getElementType()) {
    return nullptr;
  }
  KernelKind kind;
  switch (S->getElementType()) {
  case FloatK:
    kind = isMax ? KernelKind::xa_nn_maxpool_f32 : KernelKind::xa_nn_avgpool_f32;
    break;
  case I8:
    kind = isMax ? KernelKind::xa_nn_maxpool_8 : KernelKind::xa_nn_avgpool_8;
    break;
  case I16:
    kind = isMax ? KernelKind::xa_nn_maxpool_16 : KernelKind::xa_nn_avgpool_16;
    break;
  case UI8:
    kind = isMax ? KernelKind::xa_nn_maxpool_asym8u
                 : KernelKind::xa_nn_avgpool_asym8u;
    break;
  default:
    return nullptr;
  }
  const uint32_t scratch = poolScratchSize(kind, isMax, w);
  if (!hifi::isKernelAllowed(kind)) {
    return nullptr;
  }
  using HiFiNode =
      typename std::conditional<std::is_same<PoolNode, MaxPoolNode>::value,
                                HIFIMaxPoolNode, HIFIAvgPoolNode>::type;
  return F.addNode(new HiFiNode(PN.getName(), D, input, PN.getKernels().vec(),
                                PN.getStrides().vec(), PN.getPads().vec(),
                                scratch, unsigned(kind),
                                hifi::getKernelName(kind)));
}

Node *convertAvgPool(Function &F, AvgPoolNode &AP) {
  // The kernels average over the window positions inside the input.
  const auto pads = AP.getPads();
  const bool padded =
      std::any_of(pads.begin(), pads.end(), [](unsigned p) { return p != 0; });
  // Without pads the flag makes no difference, so only padded pools that count them are declined.
  // A 2x2 corner window holding one real value of 8 and three pads averages to 8 in the kernel,
  // but to 2 when pads count.
  if (padded && AP.getCountIncludePads()) {
    return nullptr;
  }
  return convertPool(F, AP, /*isMax=*/false);
}

/// The kernel of a quantized clamp of \p in to \p out: \p zeroOffsets for
/// both zero points 0; None when the kinds differ or are not i8 or i16.
KernelKind quantizedClampKernel(TypeRef in, TypeRef out, KernelKind zeroI8,
                                KernelKind zeroI16) {
  const bool zeroOffsets = in->getOffset() == 0 && out->getOffset() == 0;
  if (in->getElementType() == I8 && out->getElementType() == I8) {
    // With both zero points 0, the real 0 is also the stored 0 and a kernel with a fixed floor
    // works. Otherwise the min/max kernel is used, for which the code generator computes the
    // bounds from the input's scale and offset.
    return zeroOffsets ? zeroI8 : KernelKind::xa_nn_vec_activation_min_max_8_8;
  }
  if (in->getElementType() == I16 && out->getElementType() == I16) {
    return zeroOffsets ? zeroI16
                       : KernelKind::xa_nn_vec_activation_min_max_16_16;
  }
  return KernelKind::None;
}

/// The quantized clamp \p clamp (built in \p in's units) followed by the
/// rescale to \p result's type.
Node *withRescale(Function &F, Node *clamp, TypeRef result) {
  // The result may have another scale or zero point than the input; this node converts the clamped
  // values, so the clamp kernels need no rescale of their own.
  return F.createRescaleQuantized(clamp->getName().str() + "_rescale",
                                  clamp->getNthResult(0), result);
}

bool isFloatUnary(NodeValue in, NodeValue out) {
  return in.getElementType() == FloatK && out.getElementType() == FloatK;
}

Node *convertClip(Function &F, ClipNode &CN) {
  // A minimum of -0 passes this test, as -0 equals 0. That is harmless for quantized data, which
  // store both alike, and the float path tests the sign separately.
  if (!(CN.getMin() == 0.0f)) {
    return nullptr;
  }
  NodeValue input = CN.getInput(), result = CN.getResult();
  const TypeRef S = input.getType(), D = result.getType();
  if (S->isQuantizedType() && D->isQuantizedType()) {
    const KernelKind kind = quantizedClampKernel(
        S, D, KernelKind::xa_nn_vec_relu_8_8, KernelKind::xa_nn_vec_relu_16_16);
    if (kind == KernelKind::None || !hifi::isKernelAllowed(kind)) {
      return nullptr;
    }
    // The node has the input's type S, not D, to match bounds that are quantized in the input's
    // units.
    auto *clip = F.addNode(new HIFIClipNode(CN.getName(), S, input, CN.getMin(),
                                            CN.getMax(), unsigned(kind),
                                            hifi::getKernelName(kind)));
    return withRescale(F, clip, D);
  }
  // The float kernels read and write floats. A Clip from -0 gives -0 for
  // every negative x, which a relu's floor of 0 does not.
  if (!isFloatUnary(input, result) || std::signbit(CN.getMin())) {
    return nullptr;
  }
  // The default kernel gets the maximum as an argument. The relu1 and relu6 kernels have theirs
  // built in, so only an exact match may select them.
  KernelKind kind = KernelKind::xa_nn_vec_relu_f32_f32;
  if (CN.getMax() == 1.0f) {
    kind = KernelKind::xa_nn_vec_relu1_f32_f32;
  } else if (CN.getMax() == 6.0f) {
    kind = KernelKind::xa_nn_vec_relu6_f32_f32;
  }
  if (!hifi::isKernelAllowed(kind)) {
    return nullptr;
  }
  return F.addNode(new HIFIClipNode(CN.getName(), D, input, CN.getMin(),
                                    CN.getMax(), unsigned(kind),
                                    hifi::getKernelName(kind)));
}

Node *convertRelu(Function &F, ReluNode &RN) {
  NodeValue input = RN.getInput(), result = RN.getResult();
  const TypeRef S = input.getType(), D = result.getType();
  if (S->isQuantizedType() && D->isQuantizedType()) {
    const KernelKind kind =
        quantizedClampKernel(S, D, KernelKind::xa_nn_vec_relu_std_8_8,
                             KernelKind::xa_nn_vec_relu_std_16_16);
    if (kind == KernelKind::None || !hifi::isKernelAllowed(kind)) {
      return nullptr;
    }
    // As with the clip, the result stays in the input's units until the rescale that follows.
    auto *relu = F.addNode(new HIFIReluNode(RN.getName(), S, input,
                                            unsigned(kind),
                                            hifi::getKernelName(kind)));
    return withRescale(F, relu, D);
  }
  const KernelKind kind = KernelKind::xa_nn_vec_relu_std_f32_f32;
  if (!isFloatUnary(input, result) || !hifi::isKernelAllowed(kind)) {
    return nullptr;
  }
  return F.addNode(new HIFIReluNode(RN.getName(), D, input, unsigned(kind),
                                    hifi::getKernelName(kind)));
}

/// SoftMax, Sigmoid and Tanh over floats.
template <class HiFiNode, class SrcNode>
Node *convertFloatUnary(Function &F, SrcNode &N, KernelKind kind) {
  if (!hifi::isKernelAllowed(kind) ||
      !isFloatUnary(N.getInput(), N.getResult())) {
    return nullptr;
  }
  return F.addNode(new HiFiNode(N.getName(), N.getResult().getType(),
                                N.getInput(), unsigned(kind),
                                hifi::getKernelName(kind)));
}

/// Add, Mul, Sub and Div over floats.
template <class HiFiNode, class SrcNode>
Node *convertFloatBinary(Function &F, SrcNode &N, KernelKind kind) {
  // All three types must be float, because the accepted kernels take two float operands and write
  // floats.
  if (!hifi::isKernelAllowed(kind) || N.getLHS().getElementType() != FloatK ||
      N.getRHS().getElementType() != FloatK ||
      N.getResult().getElementType() != FloatK) {
    return nullptr;
  }
  return F.addNode(new HiFiNode(N.getName(), N.getResult().getType(),
                                N.getLHS(), N.getRHS(), unsigned(kind),
                                hifi::getKernelName(kind)));
}

Node *convertResizeNearest(Function &F, ResizeNearestNode &RN) {
  NodeValue input = RN.getInput(), result = RN.getResult();
  KernelKind kind;
  // A pair of one quantized and one float type takes the other branch, where isFloatUnary declines
  // it.
  if (input.getType()->isQuantizedType() &&
      result.getType()->isQuantizedType()) {
    if (input.getElementType() != I8 || result.getElementType() != I8) {
      return nullptr;
    }
    kind = KernelKind::resizenearest_8;
  } else {
    if (!isFloatUnary(input, result)) {
      return nullptr;
    }
    kind = KernelKind::resizenearest_f32;
  }
  // Whole height and width factors only: the kernels take no fractions.
  if (!hifi::isKernelAllowed(kind) ||
      !hifi::isSupportedResizeScale(RN.getScale()) ||
      input.dims().size() != 4) {
    return nullptr;
  }
  // The node stores no kernel kind: the code generator picks the variant by the element type. The
  // kind computed here serves only the isKernelAllowed test.
  return F.addNode(new HIFIResizeNearestNode(
      RN.getName(), result.getType(), input, RN.getScale().vec()));
}

} // namespace

// Returns the node that computes N's result, or null when N has no rule or its rule declines. N
// and its uses stay as they are, so putting the result in place is up to the caller.
Node *tryHiFiRules(Function &F, Node &N) {
  switch (N.getKind()) {
  case Kinded::Kind::ConvolutionNodeKind:
    return optimizeHIFIConv(llvm::cast<ConvolutionNode>(&N), &F);
  case Kinded::Kind::ChannelwiseQuantizedConvolutionNodeKind:
    return convertCWQConvolution(
        F, *llvm::cast<ChannelwiseQuantizedConvolutionNode>(&N));
  case Kinded::Kind::FullyConnectedNodeKind:
    return convertFullyConnected(F, *llvm::cast<FullyConnectedNode>(&N));
  case Kinded::Kind::MaxPoolNodeKind:
    return convertPool(F, *llvm::cast<MaxPoolNode>(&N), /*isMax=*/true);
  case Kinded::Kind::AvgPoolNodeKind:
    return convertAvgPool(F, *llvm::cast<AvgPoolNode>(&N));
  case Kinded::Kind::ClipNodeKind:
    return convertClip(F, *llvm::cast<ClipNode>(&N));
  case Kinded::Kind::ReluNodeKind:
    return convertRelu(F, *llvm::cast<ReluNode>(&N));
  case Kinded::Kind::SoftMaxNodeKind: {
    auto &SM = *llvm::cast<SoftMaxNode>(&N);
    // The kernel normalizes over the whole element count it is given. A {2, 3} result would be
    // treated as one vector of 6 values instead of two of 3.
    if (SM.getResult().dims().size() != 1) {
      return nullptr;
    }
    return convertFloatUnary<HIFISoftMaxNode>(
        F, SM, KernelKind::xa_nn_vec_softmax_f32_f32);
  }
  case Kinded::Kind::SigmoidNodeKind:
    return convertFloatUnary<HIFISigmoidNode>(
        F, *llvm::cast<SigmoidNode>(&N), KernelKind::xa_nn_vec_sigmoid_f32_f32);
  case Kinded::Kind::TanhNodeKind:
    return convertFloatUnary<HIFITanhNode>(F, *llvm::cast<TanhNode>(&N),
                                           KernelKind::xa_nn_vec_tanh_f32_f32);
  case Kinded::Kind::AddNodeKind:
    return convertFloatBinary<HIFIAddNode>(F, *llvm::cast<AddNode>(&N),
                                           KernelKind::xa_nn_elm_add_f32xf32_f32);
  case Kinded::Kind::MulNodeKind:
    return convertFloatBinary<HIFIMulNode>(F, *llvm::cast<MulNode>(&N),
                                           KernelKind::xa_nn_elm_mul_f32xf32_f32);
  case Kinded::Kind::SubNodeKind:
    return convertFloatBinary<HIFISubNode>(F, *llvm::cast<SubNode>(&N),
                                           KernelKind::xa_nn_elm_sub_f32xf32_f32);
  case Kinded::Kind::DivNodeKind:
    return convertFloatBinary<HIFIDivNode>(F, *llvm::cast<DivNode>(&N),
                                           KernelKind::xa_nn_elm_div_f32xf32_f32);
  case Kinded::Kind::ResizeNearestNodeKind:
    return convertResizeNearest(F, *llvm::cast<ResizeNearestNode>(&N));
  default:
    return nullptr;
  }
}

} // namespace tarq
