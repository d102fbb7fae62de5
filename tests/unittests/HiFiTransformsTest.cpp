// The HiFi rewrites of the CPU backend: which nodes of small networks become
// which HiFi kernels, with what scratch memory, how filters are padded,
// transposed and re-encoded on the way, and the near-misses that stay as
// they are.

#include "LLVMTestSupport.h"

#include "tarq/Backends/CPU/HiFi.h"
#include "tarq/Graph/Nodes.h"

#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

using K = hifi::KernelKind;

/// A function of one module with helpers for typed values.
struct Net {
  // M comes before F because F's initializer calls it and members are built in declaration order.
  // Nodes and constants are made through M and F, so a test must be done with them before its Net
  // goes out of scope.
  Module M;
  Function *F{M.createFunction("f")};

  // Scale and offset are dropped for kinds that are not quantized, so the case tables can pass
  // them for float nodes as well.
  TypeRef type(ElemKind kind, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
               int32_t offset = 0) {
    return isQuantizedElemKind(kind) ? M.uniqueType(kind, dims, scale, offset)
                                     : M.uniqueType(kind, dims);
  }
  Placeholder *input(TypeRef T, const char *name = "in") {
    return M.createPlaceholder(T, name, false);
  }
  /// A constant whose element i holds i % 7 - 3 (in its storage kind).
  Constant *constant(TypeRef T, const char *name) {
    Constant *C = M.createConstant(T, name);
    Tensor &payload = C->getPayloadMutable();
    // The pattern runs from -3 to 3 and starts over at i = 7. These values fit the float, int8,
    // int16 and int32 kinds handled below, so a test can compute expected contents from the flat
    // index alone.
    for (size_t i = 0; i < payload.size(); ++i) {
      const int v = int(i % 7) - 3;
      switch (T->getElementType()) {
      case ElemKind::FloatTy:
        payload.getHandle<float>().raw(i) = float(v);
        break;
      case ElemKind::Int8QTy:
        payload.getHandle<int8_t>().raw(i) = int8_t(v);
        break;
      case ElemKind::Int16QTy:
        payload.getHandle<int16_t>().raw(i) = int16_t(v);
        break;
      case ElemKind::Int32QTy:
      case ElemKind::Int32ITy:
        payload.getHandle<int32_t>().raw(i) = v;
        break;
      // Other kinds, such as UInt8QTy and Float16Ty, get no pattern. The cases that use them check
      // node kinds and shapes, not the values of a constant.
      default:
        break;
      }
    }
    return C;
  }
};

/// Sets "use-hifi" and "use-fusion" for a scope.
struct Options {
  // An empty pointer means that the option is not touched at all, rather than set to false. The
  // settings last as long as this object, so a test must hold it in a named variable across the
  // rule calls.
  std::unique_ptr<ScopedOption> hifi, fusion;
  Options(bool useHifi, bool useFusion) {
    if (useHifi) {
      hifi = std::make_unique<ScopedOption>("use-hifi", "true");
    }
    if (useFusion) {
      fusion = std::make_unique<ScopedOption>("use-fusion", "true");
    }
  }
};

/// Offers \p N to the HiFi rules; when \p declined, checks that they left
/// it and added nothing.
Node *offer(Function &F, Node &N, bool declined) {
  // Comparing the count catches a rule that adds a helper node, say a transpose, and then gives
  // up. When a rewrite is expected, the returned node goes back unchecked and the caller has to
  // test it for null.
  const size_t before = F.getNodes().size();
  Node *R = tryHiFiRules(F, N);
  if (declined) {
    EXPECT_EQ(R, nullptr);
    EXPECT_EQ(F.getNodes().size(), before);
  }
  return R;
}

/// The kernel kind and scratch size of a HiFi node (None for another node).
struct Kernel {
  K kind{K::None};
  unsigned scratch{0};
};
Kernel kernelOf(const Node *N) {
  if (!N) {
    return {};
  }
  if (auto *C = llvm::dyn_cast<HIFIConvolutionNode>(N)) {
    return {K(C->getKernelKind()), C->getScratchSize()};
  }
  if (auto *C = llvm::dyn_cast<HIFICWQConvolutionNode>(N)) {
    return {K(C->getKernelKind()), C->getScratchSize()};
  }
  if (auto *C = llvm::dyn_cast<HIFIFullyConnectedNode>(N)) {
    return {K(C->getKernelKind()), C->getScratchSize()};
  }
  if (auto *P = llvm::dyn_cast<HIFIMaxPoolNode>(N)) {
    return {K(P->getKernelKind()), P->getScratchSize()};
  }
  if (auto *P = llvm::dyn_cast<HIFIAvgPoolNode>(N)) {
    return {K(P->getKernelKind()), P->getScratchSize()};
  }
  // For the unsigned kernels the rules return the byte conversion that follows the convolution, so
  // the kernel is looked up one node further back.
  if (auto *U = llvm::dyn_cast<HIFIUInt8toInt8Node>(N)) {
    return kernelOf(U->getInput().getNode());
  }
  // Quantized clips and relus end in a rescale node; the clamp that carries the kernel kind is its
  // input.
  if (auto *R = llvm::dyn_cast<RescaleQuantizedNode>(N)) {
    return kernelOf(R->getInput().getNode());
  }
// These nodes are read for their kind alone, so the scratch size is given as 0. The macro tests
// one class and returns from the function on a match.
#define TARQ_KIND_OF(CLASS)                                                    \
  if (auto *X = llvm::dyn_cast<CLASS>(N)) {                                    \
    return {K(X->getKernelKind()), 0};                                         \
  }
  TARQ_KIND_OF(HIFIClipNode)
  TARQ_KIND_OF(HIFIReluNode)
  TARQ_KIND_OF(HIFISoftMaxNode)
  TARQ_KIND_OF(HIFISigmoidNode)
  TARQ_KIND_OF(HIFITanhNode)
  TARQ_KIND_OF(HIFIAddNode)
  TARQ_KIND_OF(HIFIMulNode)
  TARQ_KIND_OF(HIFISubNode)
  TARQ_KIND_OF(HIFIDivNode)
#undef TARQ_KIND_OF
  // Resizes carry no kernel kind: every resize reads as the float one.
  if (llvm::isa<HIFIResizeNearestNode>(N)) {
    // A caller cannot tell an int8 resize from a float one by this kind, which is why the i8
    // resize case further down expects the float kind too.
    return {K::resizenearest_f32, 0};
  }
  return {};
}

//===----------------------------------------------------------------------===//
// Kernel names and the option gate
//===----------------------------------------------------------------------===//

TEST(HiFiKernels, NamesAndTheOptionGate) {
  // The numbers matter as well as the names: a node hands out its kind as a value that kernelOf()
  // casts back to K, and the tables below refer to kinds by number. A kind inserted in the middle
  // would shift the later ones and break them.
  EXPECT_STREQ(hifi::getKernelName(K::None), "");
  EXPECT_STREQ(hifi::getKernelName(K(34)), "xa_nn_vec_softmax_f32_f32");
  EXPECT_STREQ(hifi::getKernelName(K(59)), "resizenearest_8");
  EXPECT_STREQ(hifi::getKernelName(K(1)), "xa_nn_conv2d_std_8x8");
  EXPECT_STREQ(hifi::getKernelName(K(24)),
               "xa_nn_fully_connected_sym8sxasym8s_asym8s");

  struct Case {
    bool hifi, fusion;
    K kind;
    bool allowed;
  };
  // With neither option on, kernel 25 is refused. use-fusion alone admits 25 and 59 but not 34 and
  // 58, and the rows with use-hifi expect 34, 58 and 25 to pass. Kind 34 is the float softmax and
  // kind 59 the 8-bit resize, as the names above show.
  const Case cases[] = {
      {false, false, K(25), false}, {false, true, K(34), false},
      {false, true, K(25), true},   {false, true, K(58), false},
      {false, true, K(59), true},   {true, false, K(34), true},
      {true, true, K(58), true},    {true, true, K(25), true},
  };
  for (const Case &c : cases) {
    Options opts(c.hifi, c.fusion);
    EXPECT_EQ(hifi::isKernelAllowed(c.kind), c.allowed)
        << c.hifi << c.fusion << " " << hifi::getKernelName(c.kind);
  }
}

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

struct ConvCase {
  // One row of the convolution table. k and stride hold for both height and width, and pad for the
  // four sides. The text in what becomes the trace message of a failing check.
  const char *what;
  ElemKind in, flt, bias, out;
  dim_t N, H, W, C;
  unsigned k, stride, pad, outC, group;
  K kind;              // None: declined
  // ~0u means that the size is not compared.
  unsigned scratch;
  bool padded;
  // Variations.
  float sScale = 0.5f, fScale = 0.25f, dScale = 0.5f, bScale = 0.125f;
  int32_t sOffset = 0, dOffset = 0;
  unsigned dilation = 1;
  // A value other than 0 replaces the computed output height; the width is still computed.
  dim_t oHOverride = 0;
  bool fusionOnly = false;
  bool filterIsPlaceholder = false;
  // Gives the filter a second user, which would also see a change made to the filter's content.
  bool filterShared = false;
};

/// A convolution of \p c in \p net; returns it.
ConvolutionNode *buildConv(Net &net, const ConvCase &c) {
  // The integer division rounds down: 8 rows with pad 1, kernel 3 and stride 1 give (8 + 2 - 3) /
  // 1 + 1 = 8, and 10 rows without pads at stride 2 give 7 / 2 + 1 = 4.
  const dim_t oH = c.oHOverride
                       ? c.oHOverride
                       : (c.H + 2 * c.pad - c.k) / c.stride + 1;
  const dim_t oW = (c.W + 2 * c.pad - c.k) / c.stride + 1;
  auto *in = net.input(net.type(c.in, {c.N, c.H, c.W, c.C}, c.sScale,
                                c.sOffset));
  // The filter is laid out as [outC, k, k, C / group]. With 8 groups over 8 channels the last
  // extent is 1, the depthwise shape.
  TypeRef fltTy =
      net.type(c.flt, {c.outC, c.k, c.k, c.C / c.group}, c.fScale, 0);
  // A placeholder's content is not known when the graph is compiled, so a rule that must rewrite
  // the filter's values has nothing to work on.
  NodeValue flt = c.filterIsPlaceholder
                      ? NodeValue(net.M.createPlaceholder(fltTy, "w", false))
                      : NodeValue(net.constant(fltTy, "w"));
  if (c.filterShared) {
    net.F->createSave("other", flt);
  }
  NodeValue bias = net.constant(net.type(c.bias, {c.outC}, c.bScale, 0), "b");
  TypeRef outTy = net.type(c.out, {c.N, oH, oW, c.outC}, c.dScale, c.dOffset);
  auto *conv = net.F->addNode(new ConvolutionNode(
      "conv", outTy, in, flt, bias, {c.k, c.k}, {c.stride, c.stride},
      {c.pad, c.pad, c.pad, c.pad}, c.group, {c.dilation, c.dilation}, NHWC,
      FusedActivation::NONE, {}));
  // The save gives the convolution a user, so its result counts as needed by the function.
  net.F->createSave("out", conv);
  return conv;
}

constexpr ElemKind FL = ElemKind::FloatTy, I8 = ElemKind::Int8QTy,
                   I16 = ElemKind::Int16QTy, I32 = ElemKind::Int32QTy,
                   UI8 = ElemKind::UInt8QTy, F16 = ElemKind::Float16Ty;

// Builds a row with batch 1 and W = H. With the default scales the accumulator rescale is 0.5 *
// 0.25 / 0.5 = 0.25, a power of two, which suits the shifting kernels. convCases() changes single
// fields afterwards to turn an accepted row into a near-miss.
ConvCase conv(const char *what, ElemKind in, ElemKind flt, ElemKind bias,
              ElemKind out, dim_t H, dim_t C, unsigned k, unsigned stride,
              unsigned pad, unsigned outC, unsigned group, K kind,
              unsigned scratch, bool padded = false) {
  ConvCase c{what, in,  flt, bias, out,   1,    H,       H,
             C,    k,   stride, pad, outC, group, kind, scratch, padded};
  if (in == FL) {
    c.sScale = c.fScale = c.dScale = c.bScale = 1.0f;
  }
  // This has to follow the float adjustment, since it multiplies the final scales: 0.5 * 0.25 =
  // 0.125 for a quantized input, 1 for a float one.
  if (bias == I32) {
    c.bScale = c.sScale * c.fScale;
  }
  return c;
}

std::vector<ConvCase> convCases() {
  // The first rows go through the pointwise, standard and depthwise shapes in several element
  // kinds. With i8 data the bias kind picks the family: an I32 bias instead of an I8 one moves the
  // standard shape from K(1) to K(5). The float rows show when a filter is padded: with 3 channels
  // it is, with 4 it is not.
  std::vector<ConvCase> v = {
      conv("pointwise i8", I8, I8, I8, I8, 4, 8, 1, 1, 0, 4, 1, K(13), 0),
      conv("1x1 over 3 channels is standard", I8, I8, I8, I8, 4, 3, 1, 1, 0,
           4, 1, K(1), 101),
      conv("standard i8", I8, I8, I8, I8, 8, 3, 3, 1, 1, 16, 1, K(1), 789),
      conv("standard 16x16 pads its filter", I16, I16, I16, I16, 8, 3, 3, 1,
           1, 16, 1, K(3), 302, true),
      conv("standard 8x16 pads its filter", I16, I8, I16, I16, 8, 3, 3, 1, 1,
           16, 1, K(2), 302, true),
      conv("standard float pads its filter", FL, FL, FL, FL, 8, 3, 3, 1, 1,
           16, 1, K(4), 542, true),
      conv("standard float over 4 channels", FL, FL, FL, FL, 8, 4, 3, 1, 1,
           16, 1, K(4), 542, false),
      conv("standard unsigned", I8, I8, I32, I8, 8, 3, 3, 1, 1, 16, 1, K(5),
           789),
      conv("pointwise unsigned", I8, I8, I32, I8, 4, 8, 1, 1, 0, 4, 1, K(17),
           0),
      conv("pointwise float", FL, FL, FL, FL, 4, 8, 1, 1, 0, 4, 1, K(16), 0),
      conv("pointwise 16x16", I16, I16, I16, I16, 4, 8, 1, 1, 0, 4, 1, K(15),
           0),
      conv("depthwise i8", I8, I8, I8, I8, 8, 8, 3, 1, 1, 8, 8, K(7), 328),
      conv("depthwise 16x16", I16, I16, I16, I16, 8, 8, 3, 1, 1, 8, 8, K(9),
           600),
      conv("depthwise 8x16", I16, I8, I16, I16, 8, 8, 3, 1, 1, 8, 8, K(8),
           600),
      conv("depthwise float", FL, FL, FL, FL, 8, 8, 3, 1, 1, 8, 8, K(10),
           1008),
      conv("depthwise unsigned", I8, I8, I32, I8, 8, 8, 3, 1, 1, 8, 8, K(11),
           328),
      conv("i8 with an i16 bias", I8, I8, I16, I8, 8, 3, 3, 1, 1, 16, 1,
           K::None, 0),
      conv("float input to i8 (unsigned kernels read int8 only)", FL, I8, I32,
           I8, 8, 3, 3, 1, 1, 16, 1, K::None, 0),
      conv("i16 input to i8", I16, I8, I32, I8, 4, 8, 1, 1, 0, 4, 1, K::None,
           0),
      conv("float16", F16, F16, F16, F16, 4, 8, 1, 1, 0, 4, 1, K::None, 0),
      conv("grouped, not depthwise", I8, I8, I8, I8, 8, 8, 3, 1, 1, 8, 4,
           K::None, 0),
      conv("depthwise stride 3 over a 2x2 filter", I8, I8, I8, I8, 8, 8, 2,
           3, 0, 8, 8, K::None, 0),
      conv("depthwise with a channel multiplier", I8, I8, I8, I8, 8, 8, 3, 1,
           1, 16, 8, K::None, 0),
  };
  ConvCase c = conv("batch of 2", I8, I8, I8, I8, 4, 8, 1, 1, 0, 4, 1,
                    K::None, 0);
  c.N = 2;
  v.push_back(c);
  // 9 rows, kernel 3, stride 2: windows cover rows 0-8 exactly.
  c = conv("9 rows covered by 4 windows", I8, I8, I8, I8, 9, 3, 3, 2, 0, 4, 1,
           K(1), 0);
  c.W = 9;
  c.scratch = ~0u; // not checked
  v.push_back(c);
  // The 4 windows start at rows 0, 2, 4 and 6 and reach down to row 8, so row 9 is read by none of
  // them and the rules must decline.
  c = conv("10 rows, 4 windows: one left over", I8, I8, I8, I8, 10, 3, 3, 2,
           0, 4, 1, K::None, 0);
  c.oHOverride = 4;
  v.push_back(c);
  c = conv("dilated", I8, I8, I8, I8, 8, 3, 3, 1, 2, 16, 1, K::None, 0);
  c.dilation = 2;
  v.push_back(c);
  // The same shape and kinds are accepted as K(1) when the zero points are 0. This row moves the
  // input's zero point, the next one the output's on a pointwise shape.
  c = conv("shifting kernel with a zero point", I8, I8, I8, I8, 8, 3, 3, 1, 1,
           16, 1, K::None, 0);
  c.sOffset = 3;
  v.push_back(c);
  c = conv("shifting kernel with an output zero point", I8, I8, I8, I8, 4, 8,
           1, 1, 0, 4, 1, K::None, 0);
  c.dOffset = -1;
  v.push_back(c);
  // 0.5 * 0.25 / 0.3 is about 0.417, which a shift cannot express; the default output scale gives
  // 0.25, a shift by two.
  c = conv("accumulator rescale not a power of two", I8, I8, I8, I8, 8, 3, 3,
           1, 1, 16, 1, K::None, 0);
  c.dScale = 0.3f;
  v.push_back(c);
  // The accumulator rescale is still 0.25 here. It is the bias that does not fit, as 0.1 / 0.125 =
  // 0.8 is no power of two.
  c = conv("bias rescale not a power of two", I16, I16, I16, I16, 8, 3, 3, 1,
           1, 16, 1, K::None, 0);
  c.bScale = 0.1f;
  v.push_back(c);
  // 0.5 is four times the accumulator's scale of 0.125. The ratio is a power of two, yet the row
  // is declined, because the I32 bias has to be in accumulator units already.
  c = conv("unsigned kernel, bias not in accumulator units", I8, I8, I32, I8,
           8, 3, 3, 1, 1, 16, 1, K::None, 0);
  c.bScale = 0.5f;
  v.push_back(c);
  // In contrast to the shifting kernels above, the unsigned kernel is expected to take zero points
  // on both input and output, with the same scratch size as without them.
  c = conv("unsigned kernel with zero points", I8, I8, I32, I8, 8, 3, 3, 1, 1,
           16, 1, K(5), 789);
  c.sOffset = -7;
  c.dOffset = 12;
  v.push_back(c);
  // The same row with a constant filter of its own becomes K(7), so the placeholder here and the
  // second user in the next row are the sole reasons for declining.
  c = conv("depthwise over a placeholder filter", I8, I8, I8, I8, 8, 8, 3, 1,
           1, 8, 8, K::None, 0);
  c.filterIsPlaceholder = true;
  v.push_back(c);
  c = conv("depthwise over a shared filter", I8, I8, I8, I8, 8, 8, 3, 1, 1,
           8, 8, K::None, 0);
  c.filterShared = true;
  v.push_back(c);
  // 3 channels call for a padded filter, and the filter has a second user here. With 4 channels,
  // as in the next row, the filter can stay as it is, so even a placeholder will do.
  c = conv("padding a shared filter", FL, FL, FL, FL, 8, 3, 3, 1, 1, 16, 1,
           K::None, 0);
  c.filterShared = true;
  v.push_back(c);
  c = conv("standard float over a placeholder (no padding needed)", FL, FL,
           FL, FL, 8, 4, 3, 1, 1, 16, 1, K(4), 0);
  c.filterIsPlaceholder = true;
  c.scratch = ~0u;
  v.push_back(c);
  // This row and the next share the pointwise shape and differ in element kind: use-fusion alone
  // refuses the float kernel and admits the i8 one.
  c = conv("use-fusion alone refuses float", FL, FL, FL, FL, 4, 8, 1, 1, 0, 4,
           1, K::None, 0);
  c.fusionOnly = true;
  v.push_back(c);
  c = conv("use-fusion alone takes i8", I8, I8, I8, I8, 4, 8, 1, 1, 0, 4, 1,
           K(13), 0);
  c.fusionOnly = true;
  v.push_back(c);
  return v;
}

TEST(HiFiTransforms, ConvolutionsBecomeTheirKernels) {
  for (const ConvCase &c : convCases()) {
    SCOPED_TRACE(c.what);
    // Exactly one of the two options is on in a case. The new Net per case keeps the nodes of one
    // rewrite out of the counts that offer() compares in the next.
    Options opts(!c.fusionOnly, c.fusionOnly);
    Net net;
    ConvolutionNode *CN = buildConv(net, c);
    Node *R = offer(*net.F, *CN, c.kind == K::None);
    if (c.kind == K::None) {
      continue;
    }
    ASSERT_NE(R, nullptr);
    // An unchanged result type lets the users of the old convolution take the new node without a
    // conversion.
    EXPECT_EQ(R->getNthResult(0).getType(), CN->getResult().getType());
    const Kernel k = kernelOf(R);
    EXPECT_EQ(k.kind, c.kind);
    if (c.scratch != ~0u) {
      EXPECT_EQ(k.scratch, c.scratch);
    }
    // For the unsigned kernels R is the trailing byte conversion, and the convolution is its
    // input. In the other cases R is the convolution itself.
    auto *conv = llvm::dyn_cast<HIFIConvolutionNode>(R);
    if (!conv) {
      conv = llvm::cast<HIFIConvolutionNode>(
          llvm::cast<HIFIUInt8toInt8Node>(R)->getInput().getNode());
    }
    EXPECT_EQ(conv->getFilterPadded(), c.padded);
    EXPECT_EQ(conv->getKernelName(), hifi::getKernelName(c.kind));
    // The new node is made beside the old one, which is still there at this point, so the two need
    // different names.
    EXPECT_NE(conv->getName(), CN->getName());
  }
}

TEST(HiFiTransforms, PaddedFiltersKeepEveryValueAndFillTheZeroPoint) {
  struct Case {
    ElemKind kind;
    dim_t padTo;
  };
  for (const Case &c : {Case{FL, 4}, Case{I16, 4}}) {
    Options opts(true, false);
    Net net;
    ConvCase spec = conv("", c.kind, c.kind, c.kind, c.kind, 8, 3, 3, 1, 1, 16,
                         1, c.kind == FL ? K(4) : K(3), 0, true);
    ConvolutionNode *CN = buildConv(net, spec);
    // The filter is noted before the rewrite so that the check below can tell a new constant from
    // one changed in place.
    auto *old = llvm::cast<Constant>(CN->getFilter().getNode());
    auto *R = llvm::cast<HIFIConvolutionNode>(tryHiFiRules(*net.F, *CN));
    auto *padded = llvm::cast<Constant>(R->getFilter().getNode());
    ASSERT_NE(padded, old);
    EXPECT_NE(padded->getName(), old->getName());
    EXPECT_EQ(padded->getOutput().dims().vec(),
              std::vector<dim_t>({16, 3, 3, c.padTo}));
    EXPECT_EQ(padded->getOutput().getElementType(), c.kind);
    // Element [n, h, w, ch] of the old filter is i % 7 - 3 for its flat
    // index i; the added channel holds the zero point (0).
    for (dim_t n = 0; n < 16; ++n) {
      for (dim_t h = 0; h < 3; ++h) {
        for (dim_t w = 0; w < 3; ++w) {
          for (dim_t ch = 0; ch < c.padTo; ++ch) {
            // Pixel [0, 0, 1] starts at flat index 3 in the old filter, where the value is 3 % 7 -
            // 3 = 0, and at index 4 in the new one. For ch = 3 oldIdx already points at the next
            // pixel, so the expected value ignores it and is 0.
            const size_t oldIdx = ((n * 3 + h) * 3 + w) * 3 + ch;
            const double want = ch < 3 ? double(int(oldIdx % 7) - 3) : 0.0;
            const size_t newIdx = ((n * 3 + h) * 3 + w) * c.padTo + ch;
            EXPECT_EQ(elementOf(padded->getPayload(), newIdx), want)
                << n << " " << h << " " << w << " " << ch;
          }
        }
      }
    }
  }
}

TEST(HiFiTransforms, DepthwiseFiltersAreTransposedToHeightWidthChannels) {
  Options opts(true, false);
  Net net;
  ConvolutionNode *CN = buildConv(
      net, conv("", I8, I8, I8, I8, 8, 8, 3, 1, 1, 8, 8, K(7), 328));
  auto *R = llvm::cast<HIFIConvolutionNode>(tryHiFiRules(*net.F, *CN));
  auto *T = llvm::dyn_cast<TransposeNode>(R->getFilter().getNode());
  ASSERT_NE(T, nullptr);
  // Requested as "conv.flt.transpose"; the module legalizes the name.
  EXPECT_TRUE(llvm::StringRef(T->getName()).startswith("conv_flt_transpose"))
      << T->getName().str();
  // Output axis i takes input axis shuffle[i], so the filter [8, 3, 3, 1] turns into [3, 3, 1, 8],
  // with the output channels last.
  EXPECT_EQ(T->getShuffle().vec(), std::vector<unsigned>({1, 2, 3, 0}));
  EXPECT_EQ(T->getResult().dims().vec(), std::vector<dim_t>({3, 3, 1, 8}));
  EXPECT_EQ(T->getInput().getNode(), CN->getFilter().getNode());
}

TEST(HiFiTransforms, UnsignedKernelsRunBetweenByteReencodings) {
  Options opts(true, false);
  Net net;
  ConvolutionNode *CN = buildConv(
      net, conv("", I8, I8, I32, I8, 8, 3, 3, 1, 1, 16, 1, K(5), 789));
  auto *filter = llvm::cast<Constant>(CN->getFilter().getNode());
  // The bytes are written through this handle before the rules run and read back through it
  // afterwards. That works because the rule re-encodes the payload in place, as the check that the
  // filter is still the same constant confirms.
  auto H = filter->getPayloadMutable().getHandle<int8_t>();
  const int8_t bytes[] = {int8_t(0x80), int8_t(0xFF), 0x00, 0x7F};
  const uint8_t want[] = {0x00, 0x7F, 0x80, 0xFF};
  for (size_t i = 0; i < 4; ++i) {
    H.raw(i) = bytes[i];
  }
  // The old value has to be saved now, as the rewrite overwrites it. Element 4 holds 4 - 3 = 1
  // from the pattern and must turn into 129.
  const int8_t fifth = H.raw(4);
  Node *R = tryHiFiRules(*net.F, *CN);
  // Walking back from the result gives the conversion to int8, the convolution, the conversion to
  // unsigned bytes and then the original input. Both ends of the pattern stay int8, so
  // neighbouring nodes need no change.
  auto *down = llvm::dyn_cast<HIFIUInt8toInt8Node>(R);
  ASSERT_NE(down, nullptr);
  EXPECT_TRUE(llvm::StringRef(down->getName()).endswith("_UInt8toInt8"));
  EXPECT_EQ(down->getResult().getType(), CN->getResult().getType());
  auto *hconv = llvm::cast<HIFIConvolutionNode>(down->getInput().getNode());
  auto *up = llvm::dyn_cast<HIFIInt8toUInt8Node>(hconv->getInput().getNode());
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(llvm::StringRef(up->getName()).endswith("_Int8toUInt8"));
  EXPECT_EQ(up->getInput(), CN->getInput());
  EXPECT_EQ(hconv->getFilter().getNode(), filter);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uint8_t(H.raw(i)), want[i]) << i;
  }
  EXPECT_EQ(uint8_t(H.raw(4)), uint8_t(fifth + 128));
  // The type, zero point included, is the int8 one.
  EXPECT_EQ(filter->getOutput().getElementType(), I8);
}

TEST(HiFiTransforms, ByteReencodingOfConstants) {
  Net net;
  Constant *C = net.M.createConstant(I8, {2, 3}, 0.5f, -4, "c");
  auto H = C->getPayloadMutable().getHandle<int8_t>();
  const int8_t in[] = {-128, -1, 0, 127, 5, -5};
  const uint8_t want[] = {0, 127, 128, 255, 133, 123};
  for (size_t i = 0; i < 6; ++i) {
    H.raw(i) = in[i];
  }
  // The bytes move by 128 but the type keeps its scale and its offset of -4, so nothing in the
  // constant tells that it has been re-encoded. Adding 128 a second time would bring the old bytes
  // back, so a filter must go through this once.
  hifi::adjustInt8toUint8(C);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(uint8_t(H.raw(i)), want[i]) << i;
  }
  EXPECT_EQ(C->getOutput().getType()->getOffset(), -4);
  EXPECT_EQ(C->getOutput().getType()->getScale(), 0.5f);
}

//===----------------------------------------------------------------------===//
// Channelwise-quantized convolutions
//===----------------------------------------------------------------------===//

struct CWQCase {
  const char *what;
  // H serves as both height and width. Element kinds are not listed because buildCWQ() fixes them:
  // I8 for input, filter and output, I32 for the bias.
  dim_t H, C;
  unsigned k, stride, pad, outC, group;
  K kind;
  unsigned scratch;
  // The number of float steps by which the last channel's bias scale is raised.
  int biasScaleUlps = 0;
  // These zero points go to channel 0; the other channels get 0.
  int32_t filterOffset = 0, biasOffset = 0;
  bool shareFilter = false;
  dim_t oHOverride = 0;
};

ChannelwiseQuantizedConvolutionNode *buildCWQ(Net &net, const CWQCase &c) {
  const float inScale = 0.5f;
  const dim_t oH = c.oHOverride ? c.oHOverride
                                : (c.H + 2 * c.pad - c.k) / c.stride + 1;
  const dim_t oW = (c.H + 2 * c.pad - c.k) / c.stride + 1;
  // Input and output have the zero points 3 and -2 in all rows, so an accepted row also shows that
  // the per-channel kernels take them.
  auto *in = net.input(net.type(I8, {1, c.H, c.H, c.C}, inScale, 3));
  // The scale 1.0 in this type is not the effective one: the scales and offsets per channel are in
  // the constants made below.
  Constant *flt = net.constant(
      net.type(I8, {c.outC, c.k, c.k, c.C / c.group}, 1.0f, 0), "w");
  if (c.shareFilter) {
    net.F->createSave("other", flt);
  }
  Constant *bias = net.constant(net.type(I32, {c.outC}, 1.0f, 0), "b");
  Constant *fScales = net.M.createConstant(FL, {c.outC}, "fs");
  Constant *fOffsets = net.M.createConstant(ElemKind::Int32ITy, {c.outC}, "fo");
  Constant *bScales = net.M.createConstant(FL, {c.outC}, "bs");
  Constant *bOffsets = net.M.createConstant(ElemKind::Int32ITy, {c.outC}, "bo");
  for (dim_t j = 0; j < c.outC; ++j) {
    // The matching bias scale is the filter scale times the input scale, so channel 1 has about
    // 0.02 for the filter and 0.01 for the bias.
    const float s = 0.01f * float(j + 1);
    fScales->getPayloadMutable().getHandle<float>().raw(j) = s;
    float b = s * inScale;
    // Just the last channel is moved, so a check that stops after the first channels would miss
    // it. One step is the smallest change a float can have, so declining this case takes an exact
    // comparison.
    for (int u = 0; u < c.biasScaleUlps && j == c.outC - 1; ++u) {
      b = std::nextafter(b, 1.0f);
    }
    bScales->getPayloadMutable().getHandle<float>().raw(j) = b;
    // In contrast to the bias scale, the odd zero point sits in the first channel.
    fOffsets->getPayloadMutable().getHandle<int32_t>().raw(j) =
        j == 0 ? c.filterOffset : 0;
    bOffsets->getPayloadMutable().getHandle<int32_t>().raw(j) =
        j == 0 ? c.biasOffset : 0;
  }
  auto *cwq = net.F->addNode(new ChannelwiseQuantizedConvolutionNode(
      "cwq", net.type(I8, {1, oH, oW, c.outC}, 0.25f, -2), in, flt, bias,
      fScales, fOffsets, bScales, bOffsets, {c.k, c.k}, {c.stride, c.stride},
      {c.pad, c.pad, c.pad, c.pad}, c.group, {1, 1}, FusedActivation::NONE,
      {}));
  net.F->createSave("out", cwq);
  return cwq;
}

TEST(HiFiTransforms, ChannelwiseConvolutionsBecomePerChannelKernels) {
  std::vector<CWQCase> cases = {
      {"pointwise", 4, 8, 1, 1, 0, 4, 1, K(18), 0},
      {"1x1 over 3 channels is standard", 4, 3, 1, 1, 0, 4, 1, K(6), 101},
      {"standard", 8, 3, 3, 1, 1, 16, 1, K(6), 789},
      {"depthwise", 8, 8, 3, 1, 1, 8, 8, K(12), 328},
      {"grouped, not depthwise", 8, 8, 3, 1, 1, 8, 2, K::None, 0},
      {"depthwise stride 3 over 2x2", 8, 8, 2, 3, 0, 8, 8, K::None, 0},
      {"depthwise with a channel multiplier", 8, 8, 3, 1, 1, 16, 8, K::None,
       0},
      {"9 rows covered", 9, 3, 3, 2, 0, 4, 1, K(6), ~0u},
  };
  CWQCase c{"bias scale one bit off", 8, 3, 3, 1, 1, 16, 1, K::None, 0};
  c.biasScaleUlps = 1;
  cases.push_back(c);
  c = {"filter zero point", 8, 3, 3, 1, 1, 16, 1, K::None, 0};
  c.filterOffset = 1;
  cases.push_back(c);
  c = {"bias zero point", 8, 3, 3, 1, 1, 16, 1, K::None, 0};
  c.biasOffset = -1;
  cases.push_back(c);
  c = {"depthwise over a shared filter", 8, 8, 3, 1, 1, 8, 8, K::None, 0};
  c.shareFilter = true;
  cases.push_back(c);
  c = {"10 rows, one left over", 10, 3, 3, 2, 0, 4, 1, K::None, 0};
  c.oHOverride = 4;
  cases.push_back(c);

  for (const CWQCase &c : cases) {
    SCOPED_TRACE(c.what);
    // use-fusion alone is on, so the accepted rows also show that this option is enough for the
    // per-channel kernels.
    Options opts(false, true);
    Net net;
    auto *CN = buildCWQ(net, c);
    Node *R = offer(*net.F, *CN, c.kind == K::None);
    if (c.kind == K::None) {
      continue;
    }
    auto *H = llvm::dyn_cast_or_null<HIFICWQConvolutionNode>(R);
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(K(H->getKernelKind()), c.kind);
    if (c.scratch != ~0u) {
      EXPECT_EQ(H->getScratchSize(), c.scratch);
    }
    EXPECT_FALSE(H->getFilterPadded());
    // The size has to hold before the loop indexes the scales. Inside the loop the same expression
    // as in buildCWQ() gives identical floats, so comparing them exactly is right.
    ASSERT_EQ(H->getFilterScales().size(), c.outC);
    for (dim_t j = 0; j < c.outC; ++j) {
      EXPECT_EQ(H->getFilterScales()[j], 0.01f * float(j + 1));
    }
    // The depthwise kernel gets its filter with the output channels last; the standard and
    // pointwise kernels read the original constant.
    if (c.kind == K(12)) {
      auto *T = llvm::cast<TransposeNode>(H->getFilter().getNode());
      EXPECT_EQ(T->getShuffle().vec(), std::vector<unsigned>({1, 2, 3, 0}));
    } else {
      EXPECT_EQ(H->getFilter(), CN->getFilter());
    }
  }
}

//===----------------------------------------------------------------------===//
// Fully-connected layers
//===----------------------------------------------------------------------===//

struct FCCase {
  const char *what;
  ElemKind in, w, bias, out;
  // B is the batch and K_ the number of inputs per batch row; the underscore keeps it apart from
  // the alias K.
  dim_t B, K_;
  K kind;
  bool fusionOnly = false;
  int32_t wOffset = 0, sOffset = 0;
  float bScale = 0.0f; // 0: the accumulator's scale
};

TEST(HiFiTransforms, FullyConnectedLayersGetTransposedWeights) {
  // The kernels reached with an I8 or I16 bias accept 8 inputs, and the rows that offer i8 by i8
  // and i16 by i16 with 6 are declined. The float, ui8 and I32-bias kernels take 6 as well.
  std::vector<FCCase> cases = {
      {"float", FL, FL, FL, FL, 1, 6, K(22)},
      {"float under use-fusion alone", FL, FL, FL, FL, 1, 6, K::None, true},
      {"i8 with i32 bias under use-fusion", I8, I8, I32, I8, 1, 6, K(24),
       true},
      {"i8 with i8 bias, K = 8", I8, I8, I8, I8, 1, 8, K(19)},
      {"i8 with i8 bias, K = 6", I8, I8, I8, I8, 1, 6, K::None},
      {"ui8", UI8, UI8, I32, UI8, 1, 6, K(23)},
      {"i16 by i8", I16, I8, I16, I16, 1, 8, K(20)},
      {"i16 by i16", I16, I16, I16, I16, 1, 8, K(21)},
      {"i16 by i16, K = 6", I16, I16, I16, I16, 1, 6, K::None},
      {"batch of 2", I8, I8, I32, I8, 2, 6, K::None},
      {"float16", F16, F16, F16, F16, 1, 8, K::None},
  };
  // The same kinds are accepted as K(24) when the weights' zero point is 0. The input is under no
  // such limit for this kernel: the last row gives it -9.
  FCCase c{"symmetric kernel, weights with a zero point", I8, I8, I32, I8, 1,
           6, K::None};
  c.wOffset = 2;
  cases.push_back(c);
  c = {"shifting kernel with an input zero point", I8, I8, I8, I8, 1, 8,
       K::None};
  c.sOffset = 1;
  cases.push_back(c);
  // The I32 bias must be in units of 0.5 * 0.25 = 0.125, the accumulator's scale, so 1.0 is
  // refused.
  c = {"i32 bias in other units", I8, I8, I32, I8, 1, 6, K::None};
  c.bScale = 1.0f;
  cases.push_back(c);
  c = {"asymmetric input is fine for the symmetric kernel", I8, I8, I32, I8,
       1, 6, K(24)};
  c.sOffset = -9;
  cases.push_back(c);

  for (const FCCase &c : cases) {
    SCOPED_TRACE(c.what);
    Options opts(!c.fusionOnly, c.fusionOnly);
    Net net;
    // M differs from the input counts used in the table, 6 and 8, so a transpose that left the
    // extents in place would show in the shape check.
    const dim_t M = 5;
    const float sScale = 0.5f, wScale = 0.25f;
    auto *in = net.input(net.type(c.in, {c.B, c.K_}, sScale, c.sOffset));
    Constant *w = net.constant(net.type(c.w, {c.K_, M}, wScale, c.wOffset), "w");
    // For the other bias kinds 0.0625 is half of the accumulator's 0.125, a power-of-two ratio
    // that a shift can express.
    const float accScale = c.bias == I32 ? sScale * wScale : 0.0625f;
    Constant *b = net.constant(
        net.type(c.bias, {M}, c.bScale ? c.bScale : accScale, 0), "b");
    auto *FC = net.F->addNode(new FullyConnectedNode(
        "fc", net.type(c.out, {c.B, M}, 0.5f, 0), in, w, b));
    net.F->createSave("out", FC);
    Node *R = offer(*net.F, *FC, c.kind == K::None);
    if (c.kind == K::None) {
      continue;
    }
    auto *H = llvm::dyn_cast_or_null<HIFIFullyConnectedNode>(R);
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(K(H->getKernelKind()), c.kind);
    EXPECT_EQ(H->getKernelName(), hifi::getKernelName(c.kind));
    EXPECT_TRUE(H->getWeightsTransposed());
    EXPECT_EQ(H->getScratchSize(), 0u);
    // The graph holds the weights as [inputs, outputs] while the kernel node wants one row per
    // output, so [6, 5] must arrive as [5, 6]. The transpose is a node over the old constant,
    // which the last check of the loop confirms.
    auto *T = llvm::dyn_cast<TransposeNode>(H->getWeights().getNode());
    ASSERT_NE(T, nullptr);
    EXPECT_TRUE(llvm::StringRef(T->getName()).startswith("weights_tr"))
        << T->getName().str();
    EXPECT_EQ(T->getShuffle().vec(), std::vector<unsigned>({1, 0}));
    EXPECT_EQ(T->getResult().dims().vec(), std::vector<dim_t>({M, c.K_}));
    EXPECT_EQ(T->getInput().getNode(), w);
  }
}

//===----------------------------------------------------------------------===//
// Pools
//===----------------------------------------------------------------------===//

struct PoolCase {
  const char *what;
  bool isMax;
  ElemKind kind;
  // H serves as both height and width of the input.
  dim_t N, H, C;
  unsigned k, stride, pad;
  K want;
  unsigned scratch;
  float outScale = 1.0f;
  int32_t outOffset = 0;
  // Read for average pools alone, where it says whether pads count in the divisor.
  bool countPads = false;
  dim_t oHOverride = 0;
  bool fusionOnly = false;
};

TEST(HiFiTransforms, PoolsWithTheirScratch) {
  std::vector<PoolCase> cases = {
      {"float max, one channel", true, FL, 1, 4, 1, 2, 2, 0, K(27), 72},
      {"i8 max, 8 channels", true, I8, 1, 4, 8, 2, 2, 0, K(25), 80},
      {"float max, 8 channels", true, FL, 1, 4, 8, 2, 2, 0, K(27), 128},
      {"i16 max, one channel", true, I16, 1, 4, 1, 2, 2, 0, K(26), 40},
      {"ui8 max, 8 channels", true, UI8, 1, 4, 8, 2, 2, 0, K(28), 80},
      {"float average, one channel", false, FL, 1, 4, 1, 2, 2, 0, K(31), 88},
      {"i8 average, 8 channels", false, I8, 1, 4, 8, 2, 2, 0, K(29), 144},
      {"i8 average, one channel", false, I8, 1, 4, 1, 2, 2, 0, K(29), 104},
      {"i16 average, 8 channels", false, I16, 1, 4, 8, 2, 2, 0, K(30), 240},
      {"float average, 8 channels", false, FL, 1, 4, 8, 2, 2, 0, K(31), 272},
      {"float max under use-fusion", true, FL, 1, 4, 1, 2, 2, 0, K::None, 0},
      {"max of a batch of 2", true, I8, 2, 4, 8, 2, 2, 0, K::None, 0},
      {"3x3 over 2x2", true, I8, 1, 2, 8, 3, 1, 1, K::None, 0},
      {"float16 max", true, F16, 1, 4, 8, 2, 2, 0, K::None, 0},
      {"padded average without the pads", false, FL, 1, 4, 8, 3, 1, 1, K(31),
       ~0u},
  };
  // The row is addressed by position: index 10 is "float max under use-fusion". A row put in ahead
  // of it would move the flag to another case.
  cases[10].fusionOnly = true;
  // The input scale is 1.0 throughout this table, so an output scale of 0.5 would ask the pool to
  // rescale as well. The next row reuses c for the average pool with the same mismatch.
  PoolCase c{"i8 max, other output scale", true, I8, 1, 4, 8, 2, 2, 0,
             K::None, 0};
  c.outScale = 0.5f;
  cases.push_back(c);
  c.what = "i8 average, other output scale";
  c.isMax = false;
  cases.push_back(c);
  c = {"i8 average, other output offset", false, I8, 1, 4, 8, 2, 2, 0,
       K::None, 0};
  c.outOffset = 1;
  cases.push_back(c);
  c = {"padded average counting the pads", false, FL, 1, 4, 8, 3, 1, 1,
       K::None, 0};
  // Counting the pads changes the divisor at the edges: with a 3x3 window and pad 1, a corner
  // window holds 4 pixels but would be divided by 9.
  c.countPads = true;
  cases.push_back(c);
  // Without pads both ways of counting give the same divisor, so the flag must not stop the
  // rewrite.
  c = {"unpadded average counting the pads", false, FL, 1, 4, 8, 2, 2, 0,
       K(31), 272};
  c.countPads = true;
  cases.push_back(c);
  // Two windows of 2 at stride 2 cover rows 0 to 3 of the 5, so row 4 is left over.
  c = {"a row left over", true, I8, 1, 5, 8, 2, 2, 0, K::None, 0};
  c.oHOverride = 2;
  cases.push_back(c);

  for (const PoolCase &c : cases) {
    SCOPED_TRACE(c.what);
    Options opts(!c.fusionOnly, c.fusionOnly);
    Net net;
    const dim_t o = (c.H + 2 * c.pad - c.k) / c.stride + 1;
    const dim_t oH = c.oHOverride ? c.oHOverride : o;
    auto *in = net.input(net.type(c.kind, {c.N, c.H, c.H, c.C}, 1.0f, 0));
    TypeRef outTy =
        net.type(c.kind, {c.N, oH, o, c.C}, c.outScale, c.outOffset);
    Node *pool;
    std::vector<unsigned> pads(4, c.pad);
    if (c.isMax) {
      // A max pool has a second result, the Argmax, with the same shape in Int64ITy. Just result 0
      // is saved here, so the Argmax has no user; the last test covers one that has.
      pool = net.F->addNode(new MaxPoolNode(
          "pool", outTy, net.type(ElemKind::Int64ITy, {c.N, oH, o, c.C}), in,
          {c.k, c.k}, {c.stride, c.stride}, pads, NHWC));
    } else {
      pool = net.F->addNode(new AvgPoolNode("pool", outTy, in, {c.k, c.k},
                                            {c.stride, c.stride}, pads, NHWC,
                                            c.countPads));
    }
    net.F->createSave("out", pool->getNthResult(0));
    Node *R = offer(*net.F, *pool, c.want == K::None);
    if (c.want == K::None) {
      continue;
    }
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(c.isMax, llvm::isa<HIFIMaxPoolNode>(R));
    const Kernel k = kernelOf(R);
    EXPECT_EQ(k.kind, c.want);
    if (c.scratch != ~0u) {
      EXPECT_EQ(k.scratch, c.scratch);
    }
    EXPECT_EQ(R->getNthResult(0).getType(), pool->getNthResult(0).getType());
  }
}

//===----------------------------------------------------------------------===//
// Activations, arithmetic and resize
//===----------------------------------------------------------------------===//

struct UnaryCase {
  const char *what;
  // The loop calls this once the options are set and a fresh Net exists. The table holds functions
  // rather than nodes because a node needs the Net of its own case.
  std::function<Node *(Net &)> build;
  K want;
  bool fusionOnly = false;
  // Set for the quantized clips and relus, whose rewrite must end in a rescale; for the other
  // accepted cases a rescale must be absent.
  bool rescaled = false;
};

Node *clip(Net &net, ElemKind in, int32_t inOffset, ElemKind out,
           int32_t outOffset, float lo, float hi) {
  auto *x = net.input(net.type(in, {2, 8}, 0.5f, inOffset));
  return net.F->addNode(new ClipNode(
      "clip", net.type(out, {2, 8}, 0.5f, outOffset), x, lo, hi));
}

Node *relu(Net &net, ElemKind in, int32_t inOffset, ElemKind out,
           int32_t outOffset) {
  auto *x = net.input(net.type(in, {2, 8}, 0.5f, inOffset));
  // The output scale is 0.25 against 0.5 for the input, so for quantized kinds the units really
  // change across the node.
  return net.F->addNode(
      new ReluNode("relu", net.type(out, {2, 8}, 0.25f, outOffset), x));
}

template <class NodeTy> Node *unary(Net &net, ElemKind kind,
                                    std::vector<dim_t> dims) {
  auto *x = net.input(net.type(kind, dims));
  return net.F->addNode(new NodeTy("u", net.type(kind, dims), x));
}

template <class NodeTy> Node *binary(Net &net, ElemKind kind) {
  auto *a = net.input(net.type(kind, {1, 8, 8, 16}), "a");
  auto *b = net.input(net.type(kind, {1, 8, 8, 16}), "b");
  return net.F->addNode(new NodeTy("bin", net.type(kind, {1, 8, 8, 16}), a, b));
}

Node *softmax(Net &net, std::vector<dim_t> dims) {
  auto *x = net.input(net.type(FL, dims));
  auto *sel = net.input(net.type(ElemKind::Int64ITy, {1}), "sel");
  return net.F->addNode(new SoftMaxNode("sm", net.type(FL, dims), x, sel));
}

Node *resize(Net &net, ElemKind kind, std::vector<float> scale) {
  auto *x = net.input(net.type(kind, {1, 2, 2, 2}, 0.5f, 0));
  std::vector<dim_t> out;
  const dim_t in[] = {1, 2, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    // The product is truncated: 2 * 2.5 = 5, but 1 * 1.5 = 1. The case with batch scale 1.5 thus
    // has the same output shape as one with scale 1, and only the scale list can make the rule
    // decline it.
    out.push_back(dim_t(float(in[i]) * scale[i]));
  }
  return net.F->addNode(
      new ResizeNearestNode("rs", net.type(kind, out, 0.5f, 0), x, scale));
}

TEST(HiFiTransforms, ActivationsArithmeticAndResize) {
  // The float clips start at 0 and each tested upper bound has its own kernel: 1, 3 and 6 give
  // K(48), K(46) and K(50). -0.0f compares equal to 0.0f, so declining it takes a look at the
  // sign. For quantized clips and relus, a zero point on either input or output moves i8 to K(51)
  // and i16 to K(52).
  const UnaryCase cases[] = {
      {"clip from -1", [](Net &n) { return clip(n, FL, 0, FL, 0, -1, 6); },
       K::None},
      {"float clip to 6", [](Net &n) { return clip(n, FL, 0, FL, 0, 0, 6); },
       K(50)},
      {"float clip from -0 to 6",
       [](Net &n) { return clip(n, FL, 0, FL, 0, -0.0f, 6); }, K::None},
      {"float clip to 6 under use-fusion",
       [](Net &n) { return clip(n, FL, 0, FL, 0, 0, 6); }, K::None, true},
      {"float clip to 1", [](Net &n) { return clip(n, FL, 0, FL, 0, 0, 1); },
       K(48)},
      {"float clip to 3", [](Net &n) { return clip(n, FL, 0, FL, 0, 0, 3); },
       K(46)},
      {"float16 clip", [](Net &n) { return clip(n, F16, 0, F16, 0, 0, 6); },
       K::None},
      {"i8 clip", [](Net &n) { return clip(n, I8, 0, I8, 0, 0, 6); }, K(43),
       false, true},
      {"i8 clip under use-fusion",
       [](Net &n) { return clip(n, I8, 0, I8, 0, 0, 6); }, K(43), true, true},
      {"i8 clip with a zero point",
       [](Net &n) { return clip(n, I8, -128, I8, 0, 0, 6); }, K(51), false,
       true},
      {"i16 clip", [](Net &n) { return clip(n, I16, 0, I16, 0, 0, 6); }, K(44),
       false, true},
      {"i16 clip with a zero point",
       [](Net &n) { return clip(n, I16, 0, I16, 5, 0, 6); }, K(52), false,
       true},
      {"i8 clip to ui8", [](Net &n) { return clip(n, I8, 0, UI8, 0, 0, 6); },
       K::None},
      {"float relu", [](Net &n) { return relu(n, FL, 0, FL, 0); }, K(40)},
      {"float16 relu", [](Net &n) { return relu(n, F16, 0, F16, 0); },
       K::None},
      {"i8 relu", [](Net &n) { return relu(n, I8, 0, I8, 0); }, K(42), false,
       true},
      {"i16 relu", [](Net &n) { return relu(n, I16, 0, I16, 0); }, K(41),
       false, true},
      {"i8 relu with a zero point",
       [](Net &n) { return relu(n, I8, 0, I8, -3); }, K(51), false, true},
      {"i16 relu with a zero point",
       [](Net &n) { return relu(n, I16, 7, I16, 0); }, K(52), false, true},
      {"i8 relu to i16", [](Net &n) { return relu(n, I8, 0, I16, 0); },
       K::None},
      {"softmax of a vector", [](Net &n) { return softmax(n, {10}); }, K(34)},
      {"softmax of a matrix", [](Net &n) { return softmax(n, {1, 10}); },
       K::None},
      {"softmax under use-fusion", [](Net &n) { return softmax(n, {10}); },
       K::None, true},
      {"sigmoid", [](Net &n) { return unary<SigmoidNode>(n, FL, {4, 4}); },
       K(36)},
      {"float16 sigmoid",
       [](Net &n) { return unary<SigmoidNode>(n, F16, {4, 4}); }, K::None},
      {"tanh", [](Net &n) { return unary<TanhNode>(n, FL, {4, 4}); }, K(38)},
      {"add", [](Net &n) { return binary<AddNode>(n, FL); }, K(54)},
      {"mul", [](Net &n) { return binary<MulNode>(n, FL); }, K(55)},
      {"sub", [](Net &n) { return binary<SubNode>(n, FL); }, K(56)},
      {"div", [](Net &n) { return binary<DivNode>(n, FL); }, K(57)},
      {"float16 add", [](Net &n) { return binary<AddNode>(n, F16); }, K::None},
      {"add under use-fusion", [](Net &n) { return binary<AddNode>(n, FL); },
       K::None, true},
      {"float resize", [](Net &n) { return resize(n, FL, {1, 2, 2, 1}); },
       K::resizenearest_f32},
      {"float resize under use-fusion",
       [](Net &n) { return resize(n, FL, {1, 2, 2, 1}); }, K::None, true},
      {"i8 resize under use-fusion",
       [](Net &n) { return resize(n, I8, {1, 2, 2, 1}); },
       K::resizenearest_f32, true},
      {"resize of channels",
       [](Net &n) { return resize(n, FL, {1, 2, 2, 2}); }, K::None},
      {"batch scale 1.5", [](Net &n) { return resize(n, FL, {1.5, 2, 2, 1}); },
       K::None},
      {"height scale 2.5",
       [](Net &n) { return resize(n, FL, {1, 2.5, 2, 1}); }, K::None},
  };
  for (const UnaryCase &c : cases) {
    SCOPED_TRACE(c.what);
    Options opts(!c.fusionOnly, c.fusionOnly);
    Net net;
    Node *N = c.build(net);
    net.F->createSave("out", N->getNthResult(0));
    Node *R = offer(*net.F, *N, c.want == K::None);
    if (c.want == K::None) {
      continue;
    }
    ASSERT_NE(R, nullptr);
    // kernelOf() looks through a rescale, so the kind compared here is the clamp's in those cases.
    EXPECT_EQ(kernelOf(R).kind, c.want);
    EXPECT_EQ(R->getNthResult(0).getType(), N->getNthResult(0).getType());
    auto *rescale = llvm::dyn_cast<RescaleQuantizedNode>(R);
    EXPECT_EQ(rescale != nullptr, c.rescaled);
    if (rescale) {
      // The clamp works in its input's units, the rescale moves to the
      // result's.
      Node *clamp = rescale->getInput().getNode();
      EXPECT_EQ(rescale->getName(), clamp->getName().str() + "_rescale");
      EXPECT_EQ(clamp->getNthResult(0).getType(), N->getNthInput(0).getType());
    }
  }
}

//===----------------------------------------------------------------------===//
// The walk after lowering
//===----------------------------------------------------------------------===//

TEST(HiFiTransforms, TheWalkRewritesOnlyWithAnOptionAndKeepsArgmaxUsers) {
  // The round without an option shows that the same graph is left alone and reported as unchanged.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Options opts(on, false);
    Net net;
    auto *x = net.input(net.type(FL, {1, 4, 4, 8}));
    auto *pool = net.F->addNode(new MaxPoolNode(
        "pool", net.type(FL, {1, 2, 2, 8}),
        net.type(ElemKind::Int64ITy, {1, 2, 2, 8}), x, {2, 2}, {2, 2},
        {0, 0, 0, 0}, NHWC));
    auto *tanh = net.F->addNode(
        new TanhNode("tanh", net.type(FL, {1, 2, 2, 8}), pool->getResult()));
    net.F->createSave("out", tanh);
    // This save uses the pool's second result, which keeps the old pool needed even after the tanh
    // reads its values from the HiFi pool.
    net.F->createSave("argmax", pool->getArgmax());
    CPUBackend backend;
    CompilationContext cctx;
    auto changed = backend.transformPostLowering(net.F, cctx, nullptr);
    // The walk returns either an error or a flag, and the flag may be read only on success, so
    // this check has to stop the test before the dereference below.
    ASSERT_TRUE(bool(changed));
    EXPECT_EQ(*changed, on);
    size_t hifiNodes = 0, pools = 0;
    for (const Node &N : net.F->getNodes()) {
      hifiNodes += llvm::isa<HIFIMaxPoolNode>(&N) || llvm::isa<HIFITanhNode>(&N);
      pools += llvm::isa<MaxPoolNode>(&N);
    }
    // The pool and the tanh account for one HiFi node each, so a walk that stopped after its first
    // rewrite would be noticed.
    EXPECT_EQ(hifiNodes, on ? 2u : 0u);
    // The old pool stays for its Argmax.
    EXPECT_EQ(pools, 1u);
    // The function must still be consistent in the rewritten round, where the old pool and its
    // HiFi counterpart stand side by side.
    EXPECT_TRUE(net.F->verify());
  }
}

} // namespace
