// The CPU backend's rewrites for Cortex-M targets, checked on the graph:
// the int32 bias conversion, the Cortex-M convolution and channelwise
// convolution variants with their prepared constants, the CMSIS and
// Cortex-M rules with the near-misses they decline, and the cutting of 1x1
// convolutions into bands for the first tightly coupled memory.

#include "LLVMTestSupport.h"

#include "tarq/Backends/CPU/CortexMTransforms.h"
#include "tarq/Graph/Nodes.h"

#include <cmath>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

/// The first node of kind \p NodeTy in \p F, or null.
template <class NodeTy> NodeTy *findNode(Function *F) {
  for (Node &N : F->getNodes()) {
    if (auto *T = llvm::dyn_cast<NodeTy>(&N)) {
      return T;
    }
  }
  return nullptr;
}

/// \p N's name without the suffix that made it unique: the names the
/// rewrites ask for, in the legal form the module gives them ('.' becomes
/// '_').
std::string baseName(const Node *N) { return Module::getPrefix(N->getName()).str(); }

// The sum adds 1 for a node of the kind asked for and 0 for another, so a count of 0 proves that a
// rewrite left none behind. Several tests rely on this to check nodes that no save reads directly.
template <class NodeTy> size_t countNodes(Function *F) {
  size_t n = 0;
  for (Node &N : F->getNodes()) {
    n += llvm::isa<NodeTy>(&N);
  }
  return n;
}

/// Runs the backend's transform after lowering with "use-cmsis".
bool transformForCortexM(Function *F) {
  // The option object is a local, so it stays alive across the call to transformPostLowering
  // below. A block scope ending earlier would run the transform after the object is gone.
  ScopedOption cmsis("use-cmsis", "true");
  CPUBackend backend;
  CompilationContext cctx;
  auto changed = backend.transformPostLowering(F, cctx, nullptr);
  // The check is an EXPECT because an ASSERT returns without a value and so cannot stand in a
  // function returning bool. The return therefore tests the result again: a failed transform is
  // reported here and comes back as false, without reading a value that is not there.
  EXPECT_TRUE(bool(changed));
  return changed && *changed;
}

// The values are copied into a vector, so a snapshot taken before a transform keeps the old
// contents even when the rewrite changes the constant in place. The filter tests compare such
// snapshots.
template <class T> std::vector<T> valuesOf(const Constant *C) {
  auto H = C->getPayload().getHandle<T>();
  return std::vector<T>(H.begin(), H.end());
}

// Values repeat until the payload is full: {10, -20} over four elements gives 10, -20, 10, -20,
// and a single value fills the whole constant. The list must not be empty, since its size is the
// divisor. T has to be spelled out when the values are a braced list, because it cannot be deduced
// from one.
template <class T> void fill(Constant *C, std::vector<T> values) {
  auto H = C->getPayloadMutable().getHandle<T>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = values[i % values.size()];
  }
}

//===----------------------------------------------------------------------===//
// Bias conversion
//===----------------------------------------------------------------------===//

TEST(CortexMTransforms, AnInt8BiasIsRequantizedOntoTheProductScale) {
  struct Case {
    const char *what;
    float inScale, filterScale, biasScale;
    int32_t biasOffset;
    std::vector<int8_t> bias;
    std::vector<int32_t> expected;
  };
  // In the first case the product scale is 0.25 * 0.5 = 0.125, so the factor is 0.5 / 0.125 = 4
  // and -128 becomes -512, 127 becomes 508. In the second the offset goes first: (10 - 10) * 4 = 0
  // and (11 - 10) * 4 = 4. Multiplying before taking off the offset would give 40 and 44.
  const Case cases[] = {
      {"scale 0.5 onto 0.125", 0.25f, 0.5f, 0.5f, 0,
       {-128, -1, 0, 1, 127},
       {-512, -4, 0, 4, 508}},
      {"offset 10 taken off first", 0.25f, 0.5f, 0.5f, 10, {10, 11}, {0, 4}},
      // (d * 0.5) / 1: 2.5, 3.5 and -2.5 go to even.
      {"halves to even", 1.0f, 1.0f, 0.5f, 0, {5, 7, -5}, {2, 4, -2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 4}, c.inScale, 0, "x",
                                  false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {4, 4}, c.filterScale, 0,
                               "w");
    auto *b = M.createConstant(ElemKind::Int8QTy, {dim_t(c.bias.size())},
                               c.biasScale, c.biasOffset, "bias");
    fill(b, c.bias);
    Constant *B32 = convertBiasToInt32(*F, x, w, b);
    // This has to be an ASSERT: the lines below read through the pointer, and the conversion
    // returns null for biases it does not take.
    ASSERT_TRUE(B32);
    EXPECT_NE(B32, b);
    EXPECT_EQ(baseName(B32), "bias_int32");
    EXPECT_EQ(B32->getOutput().getElementType(), ElemKind::Int32QTy);
    // The scales are compared exactly, which works because the test forms the same float product;
    // the scales in the table are powers of two, so the product has no rounding either.
    EXPECT_EQ(B32->getOutput().getType()->getScale(), c.inScale * c.filterScale);
    EXPECT_EQ(B32->getOutput().getType()->getOffset(), 0);
    EXPECT_EQ(valuesOf<int32_t>(B32), c.expected);
    // The bias itself is left as it was.
    EXPECT_EQ(valuesOf<int8_t>(b), c.bias);
    // A second conversion makes a second constant of its own name.
    Constant *again = convertBiasToInt32(*F, x, w, b);
    EXPECT_NE(again, B32);
    EXPECT_NE(again->getName(), B32->getName());
  }
}

// An int32 bias needs no new constant when its scale and offset already fit; otherwise it is
// requantized like an int8 one. On scale 0.25 the factor is 0.25 / 0.125 = 2, so -1000 becomes
// -2000. With offset 3 on the right scale the values only shift: -1000 - 3 = -1003 and 3 - 3 = 0.
TEST(CortexMTransforms, AnInt32BiasIsKeptOnlyOnTheProductScaleWithOffsetZero) {
  struct Case {
    const char *what;
    float biasScale;
    int32_t biasOffset;
    bool same;
    std::vector<int32_t> expected;
  };
  // Input 0.25 times filter 0.5: the kernels read the bias on scale 0.125.
  const Case cases[] = {
      {"the product scale, offset 0", 0.125f, 0, true, {-1000, 3, 7}},
      {"twice the product scale", 0.25f, 0, false, {-2000, 6, 14}},
      {"a non-zero offset", 0.125f, 3, false, {-1003, 0, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 4}, 0.25f, 0, "x",
                                  false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {4, 3}, 0.5f, 0, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {3}, c.biasScale,
                               c.biasOffset, "bias");
    fill<int32_t>(b, {-1000, 3, 7});
    Constant *B32 = convertBiasToInt32(*F, x, w, b);
    ASSERT_TRUE(B32);
    // This compares pointers, not contents: a bias already in the kernels' form must come back as
    // the same constant, while a converted one must be a different constant.
    EXPECT_EQ(B32 == b, c.same);
    EXPECT_EQ(B32->getOutput().getType()->getScale(), 0.125f);
    EXPECT_EQ(B32->getOutput().getType()->getOffset(), 0);
    EXPECT_EQ(valuesOf<int32_t>(B32), c.expected);
  }
}

TEST(CortexMTransforms, BiasesOfOtherKindsAreNotConverted) {
  for (ElemKind kind : {ElemKind::FloatTy, ElemKind::Int16QTy}) {
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 4}, 0.25f, 0, "x",
                                  false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {4, 3}, 0.5f, 0, "w");
    // A float constant takes no scale and offset, so the two kinds need different overloads.
    Constant *b = kind == ElemKind::FloatTy
                      ? M.createConstant(kind, {3}, "bias")
                      : M.createConstant(kind, {3}, 0.5f, 0, "bias");
    // The count is taken before the call so that the check after it can show that a declined bias
    // leaves no half-made constant in the module.
    const size_t constants = M.getConstants().size();
    EXPECT_EQ(convertBiasToInt32(*F, x, w, b), nullptr);
    EXPECT_EQ(M.getConstants().size(), constants);
  }
}

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

/// One convolution of a 1 x H x W x C input for the Cortex-M rewrite.
struct ConvSpec {
  // The cases fill this struct by position, so the order of the fields matters and a new field in
  // the middle would shift the values of the tables that use it.
  const char *what;
  bool quantized;
  // H serves as both height and width, and kernel, stride, pad and dilation likewise apply to both
  // spatial dimensions. A filter has C / group input channels, so C must be a multiple of group.
  dim_t batch, H, C, outC, group, kernel, stride, pad, dilation;
  /// What the rewrite makes: a kernel name, or "" for none.
  const char *kernelName;
  // The int8 standard cases follow 4 * kernel * kernel * C, the float standard case twice that,
  // and the int8 depthwise case kernel * kernel * C. For a 3x3 window and C = 8 this gives 288,
  // 576 and 72. The 1x1 and float depthwise variants expect 0.
  unsigned scratch;
};

struct BuiltConv {
  // The module is a member, so the function, nodes and constants made in it stay reachable for as
  // long as this struct lives. That is why buildConv fills a struct owned by the caller.
  Module M;
  Function *F{nullptr};
  ConvolutionNode *conv{nullptr};
  Constant *filter{nullptr};
  Constant *bias{nullptr};
  // The tests find the outcome through this node: a rewrite replaces what feeds the save, so the
  // save's input is the new node, whereas conv still names the node first built.
  SaveNode *save{nullptr};
};

// The window covers (k - 1) * d + 1 input rows, and the division rounds down, dropping a last step
// that does not fit. For in 4, k 1, s 2 the result is 3 / 2 + 1 = 2; for in 6, k 3, p 4, d 2 it is
// (14 - 5) / 1 + 1 = 10. The padded input must be at least as large as the window.
dim_t convOut(dim_t in, dim_t k, dim_t s, dim_t p, dim_t d) {
  return (in + 2 * p - ((k - 1) * d + 1)) / s + 1;
}

void buildConv(const ConvSpec &c, BuiltConv &b) {
  Module &M = b.M;
  b.F = M.createFunction("f");
  const dim_t oH = convOut(c.H, c.kernel, c.stride, c.pad, c.dilation);
  Placeholder *x;
  TypeRef outTy;
  if (c.quantized) {
    x = M.createPlaceholder(ElemKind::Int8QTy, {c.batch, c.H, c.H, c.C}, 0.5f,
                            -128, "x", false);
    b.filter = M.createConstant(ElemKind::Int8QTy,
                                {c.outC, c.kernel, c.kernel, c.C / c.group},
                                0.25f, 0, "w");
    // The bias scale 0.125 is the input scale 0.5 times the filter scale 0.25, with offset 0. This
    // is the form convertBiasToInt32 returns unchanged, so these cases test the choice of variant
    // without a bias conversion mixed in.
    b.bias = M.createConstant(ElemKind::Int32QTy, {c.outC}, 0.125f, 0, "b");
    outTy = M.uniqueType(ElemKind::Int8QTy, {c.batch, oH, oH, c.outC}, 1.0f, 3);
    auto W = b.filter->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < W.size(); ++i) {
      // The weights run through -3 to 3 and start again, so the filter holds both signs and zero
      // and its neighbouring bytes differ.
      W.raw(i) = int8_t(int(i % 7) - 3);
    }
    fill<int32_t>(b.bias, {10, -20});
  } else {
    x = M.createPlaceholder(ElemKind::FloatTy, {c.batch, c.H, c.H, c.C}, "x",
                            false);
    b.filter = M.createConstant(ElemKind::FloatTy,
                                {c.outC, c.kernel, c.kernel, c.C / c.group},
                                "w");
    b.bias = M.createConstant(ElemKind::FloatTy, {c.outC}, "b");
    b.filter->getPayloadMutable().zero();
    b.bias->getPayloadMutable().zero();
    outTy = M.uniqueType(ElemKind::FloatTy, {c.batch, oH, oH, c.outC});
  }
  b.conv = b.F->createConv("conv", x, b.filter, b.bias, outTy,
                           {c.kernel, c.kernel}, {c.stride, c.stride},
                           {c.pad, c.pad, c.pad, c.pad}, c.group,
                           {c.dilation, c.dilation}, NHWC);
  b.save = b.F->createSave("out", b.conv);
}

// Runs the whole backend transform on one convolution per case and checks which kernel was chosen,
// its scratch size, the carried-over attributes and the form of the filter. The cases with no
// kernel name are near-misses that must not become a Cortex-M node.
TEST(CortexMTransforms, ConvolutionsTakeTheVariantOfTheirShape) {
  // The pad cases mark a boundary: a pad is taken when it is smaller than the dilated window.
  // Under a 3x3 window 2 is taken and 3 is not; with dilation 2 the window spans 5, so 4 is taken;
  // a 1x1 window allows no pad at all. Of the grouped shapes, those with C = G = outC are taken,
  // while two groups of 4 and 8 inputs onto 4 outputs are not.
  const ConvSpec cases[] = {
      {"int8 1x1", true, 1, 4, 8, 16, 1, 1, 1, 0, 1, "arm_cm_conv2d_1x1_i8", 0},
      {"int8 3x3 standard, C = 8", true, 1, 5, 8, 4, 1, 3, 1, 1, 1,
       "arm_cm_conv2d_std_i8", 288},
      {"int8 depthwise, C = G = 8", true, 1, 5, 8, 8, 8, 3, 1, 1, 1,
       "arm_cm_conv2d_dw_i8", 72},
      {"int8 1x1 of stride 2 takes the standard kernel", true, 1, 4, 8, 4, 1,
       1, 2, 0, 1, "arm_cm_conv2d_std_i8", 32},
      {"float 1x1", false, 1, 4, 8, 16, 1, 1, 1, 0, 1, "arm_cm_conv2d_1x1_f",
       0},
      {"float 3x3 standard, C = 8", false, 1, 5, 8, 4, 1, 3, 1, 1, 1,
       "arm_cm_conv2d_std_f", 576},
      {"float depthwise", false, 1, 5, 8, 8, 8, 3, 1, 1, 1,
       "arm_cm_conv2d_dw_f", 0},
      {"pads of 2 under a 3x3 window", true, 1, 6, 4, 4, 1, 3, 1, 2, 1,
       "arm_cm_conv2d_std_i8", 144},
      {"pads of 4 under a 3x3 window of dilation 2", true, 1, 6, 4, 4, 1, 3, 1,
       4, 2, "arm_cm_conv2d_std_i8", 144},
      {"a batch of 2", true, 2, 4, 8, 8, 1, 3, 1, 1, 1, "", 0},
      {"two groups of 4", true, 1, 4, 8, 8, 2, 3, 1, 1, 1, "", 0},
      {"a grouped convolution with more inputs than outputs", true, 1, 4, 8, 4,
       4, 3, 1, 1, 1, "", 0},
      {"pads of 3 under a 3x3 window", true, 1, 6, 4, 4, 1, 3, 1, 3, 1, "", 0},
      {"a pad under a 1x1 window", true, 1, 4, 4, 4, 1, 1, 1, 1, 1, "", 0},
  };
  for (const ConvSpec &c : cases) {
    SCOPED_TRACE(c.what);
    BuiltConv b;
    buildConv(c, b);
    // The flag is checked only for the rewritten cases. For a declined shape the test asks that no
    // Cortex-M convolution exists, and leaves open what else the backend did to the graph.
    const bool changed = transformForCortexM(b.F);
    auto *A = llvm::dyn_cast<ARMCMConvolutionNode>(b.save->getInput().getNode());
    if (!*c.kernelName) {
      EXPECT_FALSE(A);
      EXPECT_EQ(countNodes<ARMCMConvolutionNode>(b.F), 0u);
      continue;
    }
    EXPECT_TRUE(changed);
    ASSERT_TRUE(A);
    EXPECT_EQ(A->getKernelName(), c.kernelName);
    EXPECT_EQ(A->getScratchSize(), c.scratch);
    EXPECT_EQ(A->getGroup(), c.group);
    EXPECT_EQ(baseName(A), "conv");
    // These are the lowest and highest finite floats, so the node starts with bounds that clamp no
    // finite value. Folding an activation later narrows them.
    EXPECT_EQ(A->getActivationMin(), -3.4028235e38f);
    EXPECT_EQ(A->getActivationMax(), 3.4028235e38f);
    EXPECT_EQ(A->getDilations().vec(),
              std::vector<unsigned>({c.dilation, c.dilation}));
    // A group count other than 1 is enough to mean depthwise here, because the other grouped cases
    // in the table have already left the loop as declined.
    const bool depthwise = c.group != 1;
    // Both depthwise kernels read the filter as [kH][kW][C].
    if (depthwise) {
      auto *T = llvm::dyn_cast<TransposeNode>(A->getFilter().getNode());
      ASSERT_TRUE(T);
      EXPECT_EQ(baseName(T), "conv_tr");
      // The graph's depthwise filter has dimensions {outC, kernel, kernel, 1}. The transpose moves
      // the channels last, so with 8 channels and a 3x3 window {8, 3, 3, 1} becomes {1, 3, 3, 8}.
      EXPECT_EQ(A->getFilter().dims().vec(),
                std::vector<dim_t>({1, c.kernel, c.kernel, c.outC}));
    } else {
      EXPECT_TRUE(llvm::isa<Constant>(A->getFilter().getNode()));
    }
  }
}

// The input's zero point is folded into the bias ahead of time: bias - z_in * sum(w - z_w), taken
// per output channel. The fold can leave the int32 range, so the table also covers both ends,
// where the result must saturate and not wrap.
TEST(CortexMTransforms, TheInt8OneByOneKernelGetsTheInputOffsetInItsBias) {
  struct Case {
    const char *what;
    int32_t inOffset, filterOffset, bias;
    std::vector<int8_t> channel0;
    int32_t expected;
  };
  // With filter offset 1 the weights count as 0, 1 and 2, so the bias is 10 + 128 * 3 = 394. At
  // the top, 2147483000 + 128 * 381 = 2147531768 lies above the int32 maximum; at the bottom,
  // -2147483000 - 127 * 381 = -2147531387 lies below the minimum. The minimum is written as
  // -2147483647 - 1 because 2147483648 alone does not fit an int.
  const Case cases[] = {
      // 10 - sum (w - 0) * (-128) over 1, 2, 3.
      {"z_in = -128", -128, 0, 10, {1, 2, 3}, 778},
      {"z_in = 0 keeps the bias", 0, 0, 10, {1, 2, 3}, 10},
      {"the filter offset comes off each weight", -128, 1, 10, {1, 2, 3}, 394},
      {"saturated at the top of int32", -128, 0, 2147483000, {127, 127, 127},
       2147483647},
      {"saturated at the bottom of int32", 127, 0, -2147483000,
       {127, 127, 127}, -2147483647 - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 2, 2, 3}, 0.5f,
                                  c.inOffset, "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {2, 1, 1, 3}, 0.25f,
                               c.filterOffset, "w");
    // The filter is {2, 1, 1, 3}, so its first three bytes belong to output channel 0 and the next
    // three to channel 1. Giving channel 1 other weights would expose a sum that ran over the
    // wrong channel.
    std::vector<int8_t> weights = c.channel0;
    weights.insert(weights.end(), {5, 6, 7});
    fill(w, weights);
    auto *b = M.createConstant(ElemKind::Int8QTy, {2}, 1.0f, 0, "b");
    fill<int8_t>(b, {0, 0});
    // An i8 bias goes through the int32 conversion first; here its values
    // are set on the converted constant's scale directly.
    auto *b32 = M.createConstant(ElemKind::Int32QTy, {2}, 0.125f, 0, "b32");
    fill<int32_t>(b32, {c.bias, 0});
    auto *conv = F->createConv(
        "conv", x, w, b32,
        M.uniqueType(ElemKind::Int8QTy, {1, 2, 2, 2}, 1.0f, 0), {1, 1}, {1, 1},
        {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    auto *save = F->createSave("out", conv);
    transformForCortexM(F);
    auto *A = llvm::dyn_cast<ARMCMConvolutionNode>(save->getInput().getNode());
    ASSERT_TRUE(A);
    auto *NB = llvm::cast<Constant>(A->getBias().getNode());
    // The name shows the path taken: b32 is already on scale 0.5 * 0.25 = 0.125 and skips the
    // conversion, so the fold adds its suffix straight to b32. A converted bias would carry the
    // int32 suffix as well, as in the next test.
    EXPECT_EQ(baseName(NB), "b32New");
    EXPECT_EQ(valuesOf<int32_t>(NB)[0], c.expected);
    // The int32 bias itself keeps its values.
    EXPECT_EQ(valuesOf<int32_t>(b32)[0], c.bias);
  }
}

// Follows an int8 bias through both steps: convertBiasToInt32 makes the int32 constant, and the
// 1x1 variant then makes a second one holding the folded input offset. The names of both constants
// are checked along with the value.
TEST(CortexMTransforms, AnInt8BiasGetsTwoNewConstantsInTheOneByOneVariant) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 2, 2, 3}, 0.5f, -128,
                                "x", false);
  auto *w = M.createConstant(ElemKind::Int8QTy, {2, 1, 1, 3}, 0.25f, 0, "w");
  // The three values repeat over the six weights, so both output channels have the weight sum 6.
  fill<int8_t>(w, {1, 2, 3});
  auto *b = M.createConstant(ElemKind::Int8QTy, {2}, 1.25f, 0, "b");
  fill<int8_t>(b, {1, 0});
  auto *save = F->createSave(
      "out", F->createConv("conv", x, w, b,
                           M.uniqueType(ElemKind::Int8QTy, {1, 2, 2, 2}, 1.0f,
                                        0),
                           {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC));
  transformForCortexM(F);
  auto *A = llvm::dyn_cast<ARMCMConvolutionNode>(save->getInput().getNode());
  ASSERT_TRUE(A);
  auto *NB = llvm::cast<Constant>(A->getBias().getNode());
  EXPECT_EQ(baseName(NB), "b_int32New");
  // The intermediate constant is looked up by name after the transform: the fold writes its result
  // to a new constant and leaves the converted one in the module.
  EXPECT_TRUE(M.getConstantByName("b_int32"));
  // 1 * 1.25 / 0.125 = 10, then 10 + 128 * (1 + 2 + 3).
  EXPECT_EQ(valuesOf<int32_t>(NB)[0], 778);
}

// The standard int8 kernel expects bytes 1 and 2 of each full group of four to be swapped. Groups
// are counted from the start of each output channel's run of 3 * 3 * C bytes, and a remainder
// shorter than four stays in place. A filter with one reader is reordered in place, a shared one
// through a copy.
TEST(CortexMTransforms, TheStandardInt8FilterHasThePairsOfEachGroupOfFourSwapped) {
  struct Case {
    const char *what;
    dim_t C;
    bool shared;
  };
  const Case cases[] = {
      {"eight channels: 72 bytes a run", 8, false},
      {"three channels: 27 bytes, the last three stay", 3, false},
      {"a filter another convolution reads is copied", 8, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 4, 4, c.C}, 0.5f, 0,
                                  "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {2, 3, 3, c.C}, 0.25f, 0,
                               "w");
    auto W = w->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < W.size(); ++i) {
      // The largest filter has 2 * 72 = 144 bytes. Values above 127 wrap to negative ones, but 144
      // is below 256, so no two bytes are equal and a misplaced one cannot go unnoticed.
      W.raw(i) = int8_t(i);
    }
    const std::vector<int8_t> before = valuesOf<int8_t>(w);
    auto *b = M.createConstant(ElemKind::Int32QTy, {2}, 0.125f, 0, "b");
    fill<int32_t>(b, {0});
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 2}, 1.0f, 0);
    auto *save = F->createSave(
        "out", F->createConv("conv", x, w, b, outTy, {3, 3}, {1, 1},
                             {1, 1, 1, 1}, 1, {1, 1}, NHWC));
    SaveNode *other = nullptr;
    if (c.shared) {
      // A float-typed neighbour the Cortex-M rules leave alone would do too;
      // a second i8 convolution reads the same constant.
      other = F->createSave(
          "out2", F->createConv("conv2", x, w, b, outTy, {3, 3}, {2, 2},
                                {1, 1, 1, 1}, 1, {1, 1}, NHWC));
    }
    transformForCortexM(F);
    auto *A = llvm::dyn_cast<ARMCMConvolutionNode>(save->getInput().getNode());
    ASSERT_TRUE(A);
    auto *filter = llvm::cast<Constant>(A->getFilter().getNode());
    const std::vector<int8_t> after = valuesOf<int8_t>(filter);
    const size_t run = 9 * c.C;
    ASSERT_EQ(after.size(), before.size());
    for (size_t o = 0; o < 2; ++o) {
      for (size_t i = 0; i < run; ++i) {
        // The expected source index is worked out here independently of the rewrite. With C = 3
        // the run is 27 bytes and 27 / 4 = 6 groups are full, so bytes 24 to 26 have i / 4 = 6 and
        // keep their place. In a full group 1 ^ 3 = 2 and 2 ^ 3 = 1, while bytes 0 and 3 stay.
        size_t from = i;
        if (i / 4 < run / 4 && (i % 4 == 1 || i % 4 == 2)) {
          from = i ^ 3; // 1 <-> 2 within the group
        }
        EXPECT_EQ(after[o * run + i], before[o * run + from]) << o << " " << i;
      }
    }
    if (c.shared) {
      // Each convolution reorders a copy: the graph's weights stay.
      EXPECT_NE(filter, w);
      EXPECT_EQ(valuesOf<int8_t>(w), before);
      auto *A2 =
          llvm::dyn_cast<ARMCMConvolutionNode>(other->getInput().getNode());
      ASSERT_TRUE(A2);
      EXPECT_EQ(valuesOf<int8_t>(llvm::cast<Constant>(A2->getFilter().getNode())),
                after);
    } else {
      // With a single reader no copy is needed, so the node must still point to the constant it
      // had, now with reordered contents.
      EXPECT_EQ(filter, w);
    }
  }
}

// Each case differs from a plain 3x3 convolution in one respect, and none may become a Cortex-M
// node. What the transform makes of the convolution otherwise is not checked.
TEST(CortexMTransforms, ConvolutionsTheKernelsCannotComputeAreDeclined) {
  struct Case {
    const char *what;
    ElemKind in;
    bool biasPlaceholder, nchw, fused;
  };
  const Case cases[] = {
      {"a float bias in a placeholder", ElemKind::FloatTy, true, false, false},
      {"an int16 input", ElemKind::Int16QTy, false, false, false},
      {"a channels-first convolution", ElemKind::Int8QTy, false, true, false},
      {"a fused activation", ElemKind::Int8QTy, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    const bool q = c.in != ElemKind::FloatTy;
    // The filter and the output take the input's element kind as well, so the int16 case is an
    // int16 layer apart from its int32 bias. The quantized types share scale 0.5 and offset 0,
    // whatever their role.
    auto mk = [&](ElemKind k, llvm::ArrayRef<dim_t> dims) {
      return q ? M.uniqueType(k, dims, 0.5f, 0) : M.uniqueType(k, dims);
    };
    const ElemKind biasKind = q ? ElemKind::Int32QTy : ElemKind::FloatTy;
    auto *x = M.createPlaceholder(mk(c.in, {1, 4, 4, 4}), "x", false);
    auto *w = M.createConstant(mk(c.in, {4, 3, 3, 4}), "w");
    w->getPayloadMutable().zero();
    // Storage is the base that lets one variable hold either a placeholder or a constant. The
    // constant is first kept under its own type because its payload has to be zeroed.
    Storage *b;
    if (c.biasPlaceholder) {
      b = M.createPlaceholder(mk(biasKind, {4}), "b", false);
    } else {
      auto *bc = M.createConstant(mk(biasKind, {4}), "b");
      bc->getPayloadMutable().zero();
      b = bc;
    }
    auto *conv = F->createConv("conv", x, w, b, mk(c.in, {1, 4, 4, 4}),
                               {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, {1, 1},
                               c.nchw ? NCHW : NHWC);
    if (c.fused) {
      conv->setFusedActivation(FusedActivation::RELU);
    }
    F->createSave("out", conv);
    transformForCortexM(F);
    EXPECT_EQ(countNodes<ARMCMConvolutionNode>(F), 0u);
  }
}

// Uses the shape of the "int8 1x1" case above, which does become a Cortex-M node when the option
// is set. The missing option is therefore the difference that keeps the node away.
TEST(CortexMTransforms, WithoutUseCMSISNoCortexMNodeIsMade) {
  BuiltConv b;
  buildConv({"int8 1x1", true, 1, 4, 8, 16, 1, 1, 1, 0, 1, "", 0}, b);
  CPUBackend backend;
  CompilationContext cctx;
  auto changed = backend.transformPostLowering(b.F, cctx, nullptr);
  ASSERT_TRUE(bool(changed));
  // The host's own rule may take its filter packed.
  const Node *N = b.save->getInput().getNode();
  // The reported change must agree with the graph: true when the host's rule replaced the
  // convolution, false when it still stands.
  EXPECT_EQ(*changed, llvm::isa<CPUQConvNode>(N));
  EXPECT_TRUE(llvm::isa<ConvolutionNode>(N) || llvm::isa<CPUQConvNode>(N));
  EXPECT_EQ(countNodes<ARMCMConvolutionNode>(b.F), 0u);
}

//===----------------------------------------------------------------------===//
// Channelwise-quantized convolutions
//===----------------------------------------------------------------------===//

/// A channelwise-quantized convolution with symmetric parameters that a
/// case may spoil.
struct CWQSpec {
  const char *what;
  dim_t C, outC, group, kernel;
  // Each value breaks one condition of the rewrite and leaves the rest in order, so a declined
  // case points to the condition it names. None leaves the parameters symmetric, with bias scales
  // that match exactly.
  enum Spoil {
    None,
    FilterOffset,
    BiasOffset,
    BiasScaleLastBit,
    BiasScaleNaN,
    ScalesComputed,
    Int8Bias,
  } spoil;
  const char *kernelName;
  unsigned scratch;
};

// The channelwise rewrite needs constant filter scales, zero filter and bias offsets, an int32
// bias, and bias scales equal to input scale times filter scale. Scratch sizes follow the
// per-tensor variants: 4 * 9 * 16 = 576 for the standard kernel and 9 * 32 = 288 for the depthwise
// one.
TEST(CortexMTransforms, SymmetricChannelwiseConvolutionsBecomeCortexMNodes) {
  const CWQSpec cases[] = {
      {"1x1", 3, 2, 1, 1, CWQSpec::None, "arm_cm_conv2d_cwq_1x1_i8", 0},
      {"3x3 standard, C = 16", 16, 4, 1, 3, CWQSpec::None,
       "arm_cm_conv2d_cwq_std_i8", 576},
      {"depthwise, C = G = 32", 32, 32, 32, 3, CWQSpec::None,
       "arm_cm_conv2d_cwq_dw_i8", 288},
      {"a non-zero filter offset", 16, 4, 1, 3, CWQSpec::FilterOffset, "", 0},
      {"a non-zero bias offset", 16, 4, 1, 3, CWQSpec::BiasOffset, "", 0},
      {"a bias scale one bit off", 16, 4, 1, 3, CWQSpec::BiasScaleLastBit, "",
       0},
      {"a NaN bias scale", 16, 4, 1, 3, CWQSpec::BiasScaleNaN, "", 0},
      {"filter scales computed by a node", 16, 4, 1, 3,
       CWQSpec::ScalesComputed, "", 0},
      {"an i8 bias", 16, 4, 1, 3, CWQSpec::Int8Bias, "", 0},
  };
  for (const CWQSpec &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    const float inScale = 0.5f;
    const int32_t inOffset = -128;
    // Half the odd kernel size, rounded down, keeps the output at H rows and columns with stride
    // 1: pad 0 for 1x1 and pad 1 for 3x3. The output type below relies on this.
    const dim_t H = 5, pad = c.kernel / 2;
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, H, H, c.C}, inScale,
                                  inOffset, "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy,
                               {c.outC, c.kernel, c.kernel, c.C / c.group},
                               1.0f, 0, "w");
    auto W = w->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < W.size(); ++i) {
      // The weights repeat 1 to 5. In the 1x1 case channel 0 therefore holds 1, 2, 3, which the
      // bias check at the end uses; in the standard case neighbouring bytes differ, so swapping
      // pairs visibly changes the filter.
      W.raw(i) = int8_t(int(i % 5) + 1);
    }
    Constant *b = c.spoil == CWQSpec::Int8Bias
                      ? M.createConstant(ElemKind::Int8QTy, {c.outC}, 1.0f, 0,
                                         "b")
                      : M.createConstant(ElemKind::Int32QTy, {c.outC}, 1.0f, 0,
                                         "b");
    if (c.spoil == CWQSpec::Int8Bias) {
      fill<int8_t>(b, {10});
    } else {
      fill<int32_t>(b, {10});
    }
    auto *fs = M.createConstant(ElemKind::FloatTy, {c.outC}, "fs");
    auto *fo = M.createConstant(ElemKind::Int32ITy, {c.outC}, "fo");
    auto *bs = M.createConstant(ElemKind::FloatTy, {c.outC}, "bs");
    auto *bo = M.createConstant(ElemKind::Int32ITy, {c.outC}, "bo");
    std::vector<float> scales;
    for (dim_t i = 0; i < c.outC; ++i) {
      scales.push_back(0.01f * float(i + 1) + 0.003f);
    }
    fill(fs, scales);
    std::vector<float> biasScales;
    for (float s : scales) {
      // The products are formed in float from the same two factors the rewrite has to compare
      // with. The match must be exact, as the one-bit case below shows, so computing them in
      // another precision or order could turn good cases into declined ones.
      biasScales.push_back(s * inScale);
    }
    if (c.spoil == CWQSpec::BiasScaleLastBit) {
      // The scale moves to the next representable float towards 1, the smallest step possible. A
      // comparison with a tolerance would let it through, and the case expects a refusal.
      biasScales[1] = std::nextafter(biasScales[1], 1.0f);
    } else if (c.spoil == CWQSpec::BiasScaleNaN) {
      // NaN is unequal to every number, itself included, and ordered comparisons with it are
      // false. A test that looks for a difference above some bound would miss it.
      biasScales[0] = NAN;
    }
    fill(bs, biasScales);
    fill<int32_t>(fo, {0});
    fill<int32_t>(bo, {0});
    if (c.spoil == CWQSpec::FilterOffset) {
      // The filter offset is spoiled in the last channel and the bias offset below in the first,
      // so checking just one end of the arrays would not pass both cases.
      fo->getPayloadMutable().getHandle<int32_t>().raw(c.outC - 1) = 1;
    } else if (c.spoil == CWQSpec::BiasOffset) {
      bo->getPayloadMutable().getHandle<int32_t>().raw(0) = -1;
    }
    NodeValue filterScales = fs;
    if (c.spoil == CWQSpec::ScalesComputed) {
      // The sum is the output of a node, so its values are not at hand as a constant when the
      // graph is rewritten.
      filterScales = F->createAdd("scales", fs, fs);
    }
    auto *cwq = F->createChannelwiseQuantizedConv(
        "cwq", x, w, b, filterScales, fo, bs, bo,
        M.uniqueType(ElemKind::Int8QTy, {1, H, H, c.outC}, 1.0f, 0),
        {c.kernel, c.kernel}, {1, 1}, {pad, pad, pad, pad}, c.group, {1, 1},
        false, false, quantization::Schema::Symmetric, ElemKind::Int8QTy,
        ElemKind::Int32QTy);
    auto *save = F->createSave("out", cwq);
    const std::vector<int8_t> before = valuesOf<int8_t>(w);
    transformForCortexM(F);
    auto *A =
        llvm::dyn_cast<ARMCMCWQConvolutionNode>(save->getInput().getNode());
    if (!*c.kernelName) {
      EXPECT_FALSE(A);
      // The standard variant reorders the filter in place, so all conditions have to be tested
      // before the weights are touched. A refusal after the swap would leave the convolution with
      // scrambled weights.
      EXPECT_EQ(valuesOf<int8_t>(w), before);
      continue;
    }
    ASSERT_TRUE(A);
    EXPECT_EQ(A->getKernelName(), c.kernelName);
    EXPECT_EQ(A->getScratchSize(), c.scratch);
    EXPECT_EQ(A->getFilterScales().vec(), scales);
    if (c.group != 1) {
      EXPECT_EQ(baseName(A->getFilter().getNode()), "conv_tr");
      EXPECT_EQ(A->getFilter().dims().vec(),
                std::vector<dim_t>({1, 3, 3, c.outC}));
    } else if (c.kernel == 3) {
      // With one reader the filter is swapped in place: the node keeps the same constant, while
      // its values differ from the snapshot.
      EXPECT_EQ(A->getFilter().getNode(), w);
      EXPECT_NE(valuesOf<int8_t>(w), before);
    } else {
      auto *NB = llvm::cast<Constant>(A->getBias().getNode());
      EXPECT_EQ(baseName(NB), "bNew");
      // Weights 1, 2, 3 of channel 0: 10 + 128 * 6.
      EXPECT_EQ(valuesOf<int32_t>(NB)[0], 778);
    }
  }
}

//===----------------------------------------------------------------------===//
// CMSIS activations and rescales
//===----------------------------------------------------------------------===//

TEST(CortexMTransforms, QuantizedActivationsOfPowerOfTwoScalesBecomeCMSISNodes) {
  struct Case {
    const char *what;
    bool clip;
    float inScale, outScale;
    int32_t inOffset;
    bool rewritten, rescaled;
  };
  const Case cases[] = {
      {"a clip of equal scales", true, 0.25f, 0.25f, 0, true, false},
      {"a clip from 0.5 to 0.25", true, 0.5f, 0.25f, 0, true, true},
      {"a relu of equal scales", false, 0.125f, 0.125f, 0, true, false},
      {"a relu from 1 to 0.5", false, 1.0f, 0.5f, 0, true, true},
      {"a relu of offset 3", false, 0.25f, 0.25f, 3, false, false},
      {"a relu of scale 0.3", false, 0.3f, 0.3f, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {16}, c.inScale,
                                  c.inOffset, "x", false);
    // The output type takes the input's offset, so the offset 3 case has it on both sides and is
    // not declined over a mismatch between the two.
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {16}, c.outScale,
                                 c.inOffset);
    // The two calls return pointers to different node classes, and the conditional needs one
    // common type, hence the cast to Node on the first branch.
    Node *act = c.clip ? static_cast<Node *>(F->createClip("act", x, outTy,
                                                            -1.0f, 6.0f))
                       : F->createRELU("act", x, outTy);
    auto *save = F->createSave("out", act);
    transformForCortexM(F);
    Node *result = save->getInput().getNode();
    if (!c.rewritten) {
      EXPECT_EQ(result->getKind(), act->getKind());
      continue;
    }
    // Holds the new activation's operand whichever class it is, so the checks on the rescale below
    // are written once. Without a rescale it must be x itself.
    NodeValue input;
    if (c.clip) {
      auto *C = llvm::dyn_cast<CMSISClipNode>(result);
      ASSERT_TRUE(C);
      EXPECT_EQ(C->getMin(), -1.0f);
      EXPECT_EQ(C->getMax(), 6.0f);
      EXPECT_EQ(C->getKernelKind(), 3u);
      EXPECT_EQ(C->getKernelName(), "arm_cm7_clip_q7");
      input = C->getInput();
    } else {
      auto *R = llvm::dyn_cast<CMSISReluNode>(result);
      ASSERT_TRUE(R);
      EXPECT_EQ(R->getKernelKind(), 2u);
      EXPECT_EQ(R->getKernelName(), "arm_cm7_relu_q7");
      input = R->getInput();
    }
    EXPECT_EQ(baseName(result), "act");
    if (c.rescaled) {
      auto *S = llvm::dyn_cast<CMSISRescaleNode>(input.getNode());
      ASSERT_TRUE(S);
      EXPECT_EQ(baseName(S), "act");
      EXPECT_EQ(S->getResult().getType()->getScale(), c.outScale);
      EXPECT_EQ(S->getInput().getNode(), x);
    } else {
      EXPECT_EQ(input.getNode(), x);
    }
  }
}

// Both scales must be powers of two, they must differ, and the offsets must be 0. 0.25 to 1 and 2
// to 0.5 show that the step may go either way and by more than one power. Equal scales are not
// taken by this rule even though 0.5 is a power of two.
TEST(CortexMTransforms, RescalesBetweenDifferentPowersOfTwoBecomeCMSISRescales) {
  struct Case {
    float from, to;
    int32_t toOffset;
    bool rewritten;
  };
  const Case cases[] = {
      {0.25f, 1.0f, 0, true},
      {2.0f, 0.5f, 0, true},
      {0.5f, 0.5f, 0, false},
      {0.5f, 0.25f, 1, false},
      {0.5f, 0.3f, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {16}, c.from, 0, "x",
                                  false);
    auto *r = F->createRescaleQuantized(
        "r", x, M.uniqueType(ElemKind::Int8QTy, {16}, c.to, c.toOffset));
    auto *save = F->createSave("out", r);
    transformForCortexM(F);
    EXPECT_EQ(llvm::isa<CMSISRescaleNode>(save->getInput().getNode()),
              c.rewritten);
  }
}

// The input is on scale 0.25 while the maximum and its splat are on 0.5, so the max-splat rule has
// to rescale the input first. That rescale is created during the transform, and it must still be
// turned into the CMSIS form, both scales being powers of two. A walk over just the nodes present
// at the start would leave it, and the final count would be 1.
TEST(CortexMTransforms, ARescaleMadeForAMaxSplatIsTakenInTheSameWalk) {
  Module M;
  Function *F = M.createFunction("f");
  TypeRef ty = M.uniqueType(ElemKind::Int8QTy, {8}, 0.5f, 0);
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.25f, 0, "x", false);
  auto *max = F->createMax("max", ty, x, F->createSplat("s", ty, 1.0f));
  auto *save = F->createSave("out", max);
  transformForCortexM(F);
  auto *MS = llvm::dyn_cast<CPUMaxSplatNode>(save->getInput().getNode());
  ASSERT_TRUE(MS);
  EXPECT_TRUE(llvm::isa<CMSISRescaleNode>(MS->getInput().getNode()));
  EXPECT_EQ(countNodes<RescaleQuantizedNode>(F), 0u);
}

//===----------------------------------------------------------------------===//
// Fully-connected layers, max pools, additions and subtractions
//===----------------------------------------------------------------------===//

TEST(CortexMTransforms, FullyConnectedLayersGetTransposedWeightsAndAFoldedBias) {
  struct Case {
    const char *what;
    int32_t inOffset;
    int32_t bias;
    bool sharedBias;
    int32_t expected;
  };
  const Case cases[] = {
      {"z_x = -128 over weights 1, 2, 3", -128, 10, false, 778},
      {"z_x = 0 keeps the bias", 0, 10, false, 10},
      {"a saturated fold", -128, 2147483000, false, 2147483647},
      {"a bias other nodes read is copied first", -128, 10, true, 778},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {2, 3}, 0.5f, c.inOffset,
                                  "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {3, 2}, 0.25f, 0, "w");
    // Column 0 holds 1, 2, 3.
    fill<int8_t>(w, {1, 4, 2, 5, 3, 6});
    auto *b = M.createConstant(ElemKind::Int32QTy, {2}, 0.125f, 0, "b");
    fill<int32_t>(b, {c.bias, 0});
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {2, 2}, 1.0f, 0);
    auto *save = F->createSave(
        "out", F->createFullyConnected("fc", x, w, b, outTy));
    if (c.sharedBias) {
      // The addition reads the bias outside the layer, and its save keeps it in use. Folding in
      // place would change the addition's result too, so the layer needs its own copy.
      F->createSave("bias", F->createAdd("use", b, b));
    }
    transformForCortexM(F);
    auto *A =
        llvm::dyn_cast<ARMCMFullyConnectedNode>(save->getInput().getNode());
    ASSERT_TRUE(A);
    EXPECT_EQ(baseName(A), "fc");
    auto *T = llvm::dyn_cast<TransposeNode>(A->getWeights().getNode());
    ASSERT_TRUE(T);
    EXPECT_EQ(baseName(T), "fc_tr");
    EXPECT_EQ(T->getShuffle().vec(), std::vector<unsigned>({1, 0}));
    EXPECT_EQ(A->getActivationMin(), -3.4028235e38f);
    EXPECT_EQ(A->getActivationMax(), 3.4028235e38f);
    auto *B2 = llvm::cast<Constant>(A->getBias().getNode());
    EXPECT_EQ(valuesOf<int32_t>(B2)[0], c.expected);
    // Unlike the 1x1 convolution, which puts its fold in a new constant, this rewrite changes a
    // bias with no other reader in place. The node then still holds b itself.
    EXPECT_EQ(B2 == b, !c.sharedBias);
    if (c.sharedBias) {
      EXPECT_EQ(valuesOf<int32_t>(b)[0], c.bias);
    }
  }
}

// The float layer is the accepted counterpart to two refusals: weights that are not constant, and
// an int16 input. The accepted layer shows that quantization is not itself a condition.
TEST(CortexMTransforms, FullyConnectedLayersOutsideTheKernelsAreDeclined) {
  struct Case {
    const char *what;
    bool floatLayer, weightsPlaceholder, int16Input;
    bool rewritten;
  };
  const Case cases[] = {
      {"a float layer", true, false, false, true},
      {"weights in a placeholder", false, true, false, false},
      {"an int16 input", false, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    Storage *x, *w;
    Constant *b;
    TypeRef outTy;
    if (c.floatLayer) {
      x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
      w = M.createConstant(ElemKind::FloatTy, {3, 2}, "w");
      b = M.createConstant(ElemKind::FloatTy, {2}, "b");
      outTy = M.uniqueType(ElemKind::FloatTy, {2, 2});
    } else {
      const ElemKind k = c.int16Input ? ElemKind::Int16QTy : ElemKind::Int8QTy;
      x = M.createPlaceholder(k, {2, 3}, 0.5f, 0, "x", false);
      w = c.weightsPlaceholder
              ? static_cast<Storage *>(M.createPlaceholder(
                    ElemKind::Int8QTy, {3, 2}, 0.25f, 0, "w", false))
              : M.createConstant(ElemKind::Int8QTy, {3, 2}, 0.25f, 0, "w");
      b = M.createConstant(ElemKind::Int32QTy, {2}, 0.125f, 0, "b");
      outTy = M.uniqueType(k, {2, 2}, 1.0f, 0);
    }
    // The weights may be a placeholder, which has no payload to zero here; the cast yields null
    // for it and the loop passes over it. The cast on b gives the braced list a single element
    // type.
    for (Storage *s : {static_cast<Storage *>(b), w}) {
      if (auto *C = llvm::dyn_cast<Constant>(s)) {
        C->getPayloadMutable().zero();
      }
    }
    auto *save = F->createSave(
        "out", F->createFullyConnected("fc", x, w, b, outTy));
    transformForCortexM(F);
    auto *A =
        llvm::dyn_cast<ARMCMFullyConnectedNode>(save->getInput().getNode());
    ASSERT_EQ(A != nullptr, c.rewritten);
    if (A) {
      // A float layer has no zero point to fold, so its bias must be the very constant it was
      // given. Of the cases here, just the float one gets this far.
      EXPECT_EQ(A->getBias().getNode(), b);
      EXPECT_EQ(baseName(A->getWeights().getNode()), "fc_tr");
    }
  }
}

// The pool copies bytes without rescaling, so input and output must share scale and offset. The
// pad has to be smaller than the window: with a 2x2 window 1 is taken and 2 is not.
TEST(CortexMTransforms, MaxPoolsOfSignedBytesWithEqualParametersBecomeCortexM) {
  struct Case {
    const char *what;
    ElemKind kind;
    dim_t batch;
    float outScale;
    unsigned pad;
    bool rewritten;
  };
  const Case cases[] = {
      {"i8, equal parameters", ElemKind::Int8QTy, 1, 0.5f, 0, true},
      {"i8 with a pad", ElemKind::Int8QTy, 1, 0.5f, 1, true},
      {"ui8: bytes of 128 and more would compare as negative",
       ElemKind::UInt8QTy, 1, 0.5f, 0, false},
      {"float", ElemKind::FloatTy, 1, 0.5f, 0, false},
      {"a batch of 2", ElemKind::Int8QTy, 2, 0.5f, 0, false},
      {"another output scale", ElemKind::Int8QTy, 1, 0.25f, 0, false},
      {"a pad as wide as the window", ElemKind::Int8QTy, 1, 0.5f, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    const bool q = c.kind != ElemKind::FloatTy;
    auto *x = q ? M.createPlaceholder(c.kind, {c.batch, 6, 6, 3}, 0.5f, 1, "x",
                                      false)
                : M.createPlaceholder(c.kind, {c.batch, 6, 6, 3}, "x", false);
    // This is the usual output size for window 2 and stride 2 on 6 rows: pad 0 gives 3, pad 1
    // gives 4 and pad 2 gives 5. The scratch check then expects 6 * 3 * 3 = 54 without a pad and 6
    // * 4 * 3 = 72 with a pad of 1.
    const dim_t out = (6 + 2 * c.pad - 2) / 2 + 1;
    auto *mp = F->createMaxPool("mp", x, {2, 2}, {2, 2},
                                {c.pad, c.pad, c.pad, c.pad},
                                ElemKind::Int64ITy, NHWC);
    if (q) {
      // createMaxPool is given no output type, so the result's type is replaced afterwards. This
      // is how one case gets an output scale other than the input's.
      mp->getNthResult(0).setType(
          M.uniqueType(c.kind, {c.batch, out, out, 3}, c.outScale, 1));
    }
    auto *save = F->createSave("out", mp->getResult());
    transformForCortexM(F);
    auto *A = llvm::dyn_cast<ARMCMMaxPoolNode>(save->getInput().getNode());
    ASSERT_EQ(A != nullptr, c.rewritten);
    if (A) {
      EXPECT_EQ(A->getKernelName(), "arm_cm_maxpool_i8");
      // Input height x output width x channels.
      EXPECT_EQ(A->getScratchSize(), 6u * out * 3u);
      EXPECT_EQ(A->getPads().vec(),
                std::vector<unsigned>({c.pad, c.pad, c.pad, c.pad}));
    }
  }
}

// Each operand's scale over the output scale becomes a factor in units of 1 / 16384, which must
// fit a signed 16-bit value. The ratio 0.999 / 0.5 = 1.998 gives about 32735 and fits below 32767;
// a ratio of exactly 2 gives 32768 and does not. The limit holds for both operands and for
// subtraction as well.
TEST(CortexMTransforms, Int8AdditionsAndSubtractionsWithinTheKernelsScaleRange) {
  struct Case {
    const char *what;
    bool subtract;
    ElemKind rhsKind;
    float lhsScale, rhsScale, outScale;
    bool rewritten;
  };
  const Case cases[] = {
      {"an addition of three scales", false, ElemKind::Int8QTy, 0.5f, 0.25f,
       0.3f, true},
      {"a subtraction of three scales", true, ElemKind::Int8QTy, 0.5f, 0.25f,
       0.3f, true},
      {"an i32 operand", false, ElemKind::Int32QTy, 0.5f, 0.5f, 0.5f, false},
      // 2 * 16384 does not fit the kernel's 16-bit factor.
      {"a left ratio of 2", false, ElemKind::Int8QTy, 1.0f, 0.5f, 0.5f, false},
      {"a right ratio of 3 in a subtraction", true, ElemKind::Int8QTy, 0.5f,
       1.5f, 0.5f, false},
      {"a ratio just below 2", false, ElemKind::Int8QTy, 0.999f, 0.5f, 0.5f,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *l = M.createPlaceholder(ElemKind::Int8QTy, {8}, c.lhsScale, 1, "l",
                                  false);
    auto *r = M.createPlaceholder(c.rhsKind, {8}, c.rhsScale, -2, "r", false);
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {8}, c.outScale, 3);
    Node *op = c.subtract ? static_cast<Node *>(F->createSub("op", outTy, l, r))
                          : F->createAdd("op", outTy, l, r);
    auto *save = F->createSave("out", op);
    transformForCortexM(F);
    Node *result = save->getInput().getNode();
    const bool isCortexM = c.subtract ? llvm::isa<ARMCMSubNode>(result)
                                      : llvm::isa<ARMCMAddNode>(result);
    EXPECT_EQ(isCortexM, c.rewritten);
  }
}

TEST(CortexMTransforms, TheAdditionConstantsAreTheScaleRatiosInQ14) {
  struct Case {
    const char *what;
    bool subtract;
    float lhsScale, rhsScale, outScale;
    int32_t lhsOffset, rhsOffset, outOffset;
    int64_t scaleLhs, scaleRhs, offsetEff;
  };
  const Case cases[] = {
      {"equal scales, zero offsets", false, 0.5f, 0.5f, 0.5f, 0, 0, 0, 16384,
       16384, 0},
      {"the same subtracted", true, 0.5f, 0.5f, 0.5f, 0, 0, 0, 16384, -16384,
       0},
      // off = 3 - 1 * 0.5 - (-2) * 0.25 = 3.
      {"offsets on three scales", false, 0.25f, 0.125f, 0.5f, 1, -2, 3, 8192,
       4096, 49152},
      // off = (3 - 1 * 0.5) + (-2) * 0.25 = 2.
      {"the same subtracted", true, 0.25f, 0.125f, 0.5f, 1, -2, 3, 8192,
       -4096, 32768},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Type L(ElemKind::Int8QTy, {4}, c.lhsScale, c.lhsOffset);
    Type R(ElemKind::Int8QTy, {4}, c.rhsScale, c.rhsOffset);
    Type D(ElemKind::Int8QTy, {4}, c.outScale, c.outOffset);
    const ARMCMAddConstants k = getARMCMAddConstants(L, R, D, c.subtract);
    EXPECT_EQ(k.scaleLhs, c.scaleLhs);
    EXPECT_EQ(k.scaleRhs, c.scaleRhs);
    EXPECT_EQ(k.offsetEff, c.offsetEff);
    EXPECT_TRUE(k.fits());
  }
}

//===----------------------------------------------------------------------===//
// Activation folding into the Cortex-M nodes
//===----------------------------------------------------------------------===//

TEST(CortexMTransforms, FloatActivationsFoldIntoTheCortexMNodesBounds) {
  struct Case {
    const char *what;
    bool fc;
    std::vector<std::pair<float, float>> clips; // {-inf,-inf} for a Relu
    float lo, hi;
  };
  // A pair holding this value twice stands for a Relu in the table. The loop recognizes it by
  // exact comparison of the first element, so a real clip must not use it as its lower bound.
  const float relu = -1e30f;
  const Case cases[] = {
      {"a relu after a convolution", false, {{relu, relu}}, 0.0f,
       3.4028235e38f},
      {"a clip after a fully-connected layer", true, {{-1.0f, 6.0f}}, -1.0f,
       6.0f},
      {"a clip, then another", true, {{-1.0f, 6.0f}, {0.0f, 4.0f}}, 0.0f, 4.0f},
      {"a relu, then a clip", false, {{relu, relu}, {-1.0f, 6.0f}}, 0.0f, 6.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    NodeValue v;
    if (c.fc) {
      auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy, {3, 4}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {4}, "b");
      v = F->createFullyConnected("fc", x, w, b,
                                  M.uniqueType(ElemKind::FloatTy, {2, 4}));
    } else {
      auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 3, 3, 2}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy, {4, 1, 1, 2}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {4}, "b");
      v = F->createConv("conv", x, w, b,
                        M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 4}), {1, 1},
                        {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    }
    // Each activation takes the previous value as its input, so the order in the table is the
    // order in the graph, with the first one next to the layer.
    for (auto clip : c.clips) {
      v = clip.first == relu ? F->createRELU("relu", v)->getResult()
                             : F->createClip("clip", v, clip.first, clip.second)
                                   ->getResult();
    }
    auto *save = F->createSave("out", v);
    transformForCortexM(F);
    Node *P = save->getInput().getNode();
    if (c.fc) {
      auto *A = llvm::dyn_cast<ARMCMFullyConnectedNode>(P);
      ASSERT_TRUE(A);
      EXPECT_EQ(A->getActivationMin(), c.lo);
      EXPECT_EQ(A->getActivationMax(), c.hi);
    } else {
      auto *A = llvm::dyn_cast<ARMCMConvolutionNode>(P);
      ASSERT_TRUE(A);
      EXPECT_EQ(A->getActivationMin(), c.lo);
      EXPECT_EQ(A->getActivationMax(), c.hi);
    }
    // Matching bounds are not enough: a clip left in the graph as well would clamp twice, so none
    // may remain anywhere in the function.
    EXPECT_EQ(countNodes<ReluNode>(F) + countNodes<ClipNode>(F), 0u);
  }
}

//===----------------------------------------------------------------------===//
// Cutting 1x1 convolutions for the first TCM
//===----------------------------------------------------------------------===//

/// A 1x1 (or K x K) convolution of a 1 x H x 32 x 64 input, with its
/// output's users.
struct SplitSpec {
  const char *what;
  bool quantized;
  dim_t batch, H, W, C, kernel, stride, group;
  // The budget in bytes that the input rows of one band may fill. One row takes W * C * the
  // element size.
  uint32_t tcm;
  bool reluUser, twoUsers;
  std::vector<dim_t> bands; // output rows of each piece; empty: not cut
};

// Calls the cut on its own, so the pieces are still plain convolutions and can be counted as such.
// The cases that expect no bands must keep their single convolution with all its output rows.
TEST(CortexMTransforms, LargeOneByOneConvolutionsAreCutIntoBandsOfRows) {
  // An i8 row is 32 * 64 = 2048 bytes, so 65536 bytes hold 32 rows and 64 rows make two bands.
  // Float rows are four times as large, so 8 fit and eight bands result. A budget of 2048 holds
  // one row, fewer than the stride of 2 needs. With width 0 a row has 0 bytes, which cannot serve
  // as a divisor for the budget.
  const SplitSpec cases[] = {
      {"i8, 32 rows of 2048 bytes fit 64 KB", true, 1, 64, 32, 64, 1, 1, 1,
       65536, false, false, {32, 32}},
      {"float, eight rows fit", false, 1, 64, 32, 64, 1, 1, 1, 65536, false,
       false, {8, 8, 8, 8, 8, 8, 8, 8}},
      {"float with a relu cut together", false, 1, 64, 32, 64, 1, 1, 1, 65536,
       true, false, {8, 8, 8, 8, 8, 8, 8, 8}},
      {"70 rows: 32, 32 and 6", true, 1, 70, 32, 64, 1, 1, 1, 65536, false,
       false, {32, 32, 6}},
      {"all rows fit", true, 1, 16, 32, 64, 1, 1, 1, 65536, false, false, {}},
      {"a row budget below the stride", true, 1, 64, 32, 64, 1, 2, 1, 2048,
       false, false, {}},
      {"a 3x3 convolution", true, 1, 64, 32, 64, 3, 1, 1, 65536, false, false,
       {}},
      {"a grouped convolution", true, 1, 64, 32, 64, 1, 1, 2, 65536, false,
       false, {}},
      {"a batch of two", true, 2, 64, 32, 64, 1, 1, 1, 65536, false, false, {}},
      {"an input of height 1", true, 1, 1, 32, 64, 1, 1, 1, 1024, false, false,
       {}},
      {"an i8 result read twice stays whole", true, 1, 64, 32, 64, 1, 1, 1,
       65536, false, true, {}},
      {"an input of width 0", true, 1, 64, 0, 64, 1, 1, 1, 65536, false, false,
       {}},
  };
  for (const SplitSpec &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    const dim_t pad = c.kernel / 2;
    const dim_t oH = (c.H + 2 * pad - c.kernel) / c.stride + 1;
    // The guard covers the case of width 0: with a 1x1 kernel and no pad the subtraction would
    // give 0 - 1, which is no valid size.
    const dim_t oW = c.W ? (c.W + 2 * pad - c.kernel) / c.stride + 1 : 0;
    auto type = [&](llvm::ArrayRef<dim_t> dims) {
      return c.quantized ? M.uniqueType(ElemKind::Int8QTy, dims, 0.5f, 0)
                         : M.uniqueType(ElemKind::FloatTy, dims);
    };
    auto *x = M.createPlaceholder(type({c.batch, c.H, c.W, c.C}), "x", false);
    auto *w = M.createConstant(type({16, c.kernel, c.kernel, c.C / c.group}),
                               "w");
    auto *b = M.createConstant(
        c.quantized ? M.uniqueType(ElemKind::Int32QTy, {16}, 0.25f, 0)
                    : M.uniqueType(ElemKind::FloatTy, {16}),
        "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    auto *conv = F->createConv("conv", x, w, b, type({c.batch, oH, oW, 16}),
                               {c.kernel, c.kernel}, {c.stride, c.stride},
                               {pad, pad, pad, pad}, c.group, {1, 1}, NHWC);
    NodeValue out = conv->getResult();
    if (c.reluUser) {
      out = F->createRELU("relu", out)->getResult();
    }
    F->createSave("out", out);
    // A second save gives the convolution's result two readers, which is the condition this case
    // is about.
    if (c.twoUsers) {
      F->createSave("out2", conv);
    }
    CompilationContext cctx;
    splitConvolutionsForTCM(*F, cctx, c.tcm);
    std::vector<dim_t> bands;
    for (Node &N : F->getNodes()) {
      if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
        bands.push_back(CN->getResult().dims()[1]);
      }
    }
    if (c.bands.empty()) {
      EXPECT_EQ(bands, std::vector<dim_t>({oH}));
      continue;
    }
    // The order in which the pieces stand in the function is not part of the expectation, so the
    // bands are sorted from large to small before comparing. The tables must list them that way,
    // with the shorter last band at the end.
    std::sort(bands.begin(), bands.end(), std::greater<dim_t>());
    EXPECT_EQ(bands, c.bands);
    if (c.reluUser) {
      // The activation is cut along with the convolution: each band gets its own Relu, so there
      // must be as many as there are bands.
      EXPECT_EQ(countNodes<ReluNode>(F), c.bands.size());
    }
  }
}

// Goes through the whole backend transform to show that the cut happens only with both options
// set. Rows of 2048 bytes and a budget of 65536 give two pieces of 32 rows; with either option
// missing the convolution stays whole.
TEST(CortexMTransforms, TheCutNeedsUseCMSISAndATCMSize) {
  struct Case {
    bool cmsis;
    const char *tcm;
    size_t pieces;
  };
  const Case cases[] = {{true, "65536", 2}, {false, "65536", 1}, {true, "", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cmsis ? "use-cmsis" : "no use-cmsis") +
                 ", tcm-size " + c.tcm);
    // The pointers make each option optional while keeping it alive until the end of the
    // iteration, past the transform. Objects declared inside the if blocks would be gone before
    // the backend runs.
    std::unique_ptr<ScopedOption> cmsis, tcm;
    if (c.cmsis) {
      cmsis = std::make_unique<ScopedOption>("use-cmsis", "true");
    }
    if (*c.tcm) {
      tcm = std::make_unique<ScopedOption>("tcm-size", c.tcm);
    }
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 64, 32, 64}, 0.5f, 0,
                                  "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {16, 1, 1, 64}, 0.5f, 0, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {16}, 0.25f, 0, "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    F->createSave("out",
                  F->createConv("conv", x, w, b,
                                M.uniqueType(ElemKind::Int8QTy, {1, 64, 32, 16},
                                             1.0f, 0),
                                {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC));
    CPUBackend backend;
    CompilationContext cctx;
    ASSERT_TRUE(bool(backend.transformPostLowering(F, cctx, nullptr)));
    // The later rewrites may turn the pieces into Cortex-M nodes or, without the option, into the
    // host's own kind. Adding up the three kinds counts the pieces whatever they became.
    EXPECT_EQ(countNodes<ConvolutionNode>(F) + countNodes<CPUQConvNode>(F) +
                  countNodes<ARMCMConvolutionNode>(F),
              c.pieces);
  }
}

} // namespace
