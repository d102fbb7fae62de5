// Every convolution kernel of the CPU backend against the interpreter over
// pads of each side (top, left, bottom and right alone, and all four at
// once) from 0 to two past the window, windows of 1, 3, 5 and 7 and a 3x5
// one, strides 1 and 2. A pad past the window leaves output rows or columns
// with no tap inside the input: the kernels must then read nothing outside
// the input and give the bias. Each form is chosen by its channel counts,
// groups and filter (a constant the backend re-lays out, or a placeholder
// it cannot) to reach one kernel, which the generated module must call:
// float depthwise (the 3x3 windows, the 5x5 and 7x7 ones and the general
// form; channels fewer than a vector take the straight loops), tiled (few
// channels copied whole, runs read in place, groups), DKKC8 pixel first,
// filter first and grouped, the Winograd form; int8 depthwise, tiled over a
// filter packed at compile time and at run time, grouped, channelwise, and
// the straight loops of a target without the int8 multiply-add. Each form
// runs at the host default (256-bit vectors) and for a named AVX-512 target
// (skipped on a host without it).
//
// Float inputs are multiples of 1/4 and weights and biases of 1/8, so that
// every sum (the Winograd form's transforms too) is exact in float in any
// order: the results must be the interpreter's exactly. Stored int8 codes
// may differ by one: the interpreter requantizes through a float
// multiplier rounded half away from zero, the kernels through a fixed-point
// multiplier rounded half up.

#include "ConvPadSweep.h"
#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;
using namespace tarq::conv_pads;

namespace {

/// The target a form is compiled for.
enum class Target {
  /// The host default: 256-bit vectors, the int8 multiply-add where the
  /// host has AVX2.
  Host,
  /// x86-64-v4: 512-bit vectors.
  Named512,
  /// Plain x86-64: no int8 multiply-add, so int8 layers take the straight
  /// loops.
  Baseline,
};

/// One kernel of the backend and the layers that reach it.
struct ConvForm {
  const char *name;
  bool int8;
  dim_t C, OC, group;
  /// A constant filter the backend may re-lay out, or a placeholder.
  bool constantFilter;
  /// An int8 layer quantized per output channel.
  bool channelwise;
  /// Only the window the form serves: 3x3 at stride 1 (Winograd).
  bool winogradOnly;
  /// The target of the first test (the second one is always Named512,
  /// where the form has a 512-bit form).
  Target target;
  /// The library kernel every layer must be a call of (libjit_conv2d_f
  /// hands depthwise layers to libjit_conv_depthwise_f, the others to
  /// libjit_conv_tiled_f).
  const char *kernel;
};

void PrintTo(const ConvForm &f, std::ostream *os) { *os << f.name; }

/// A fixed sequence of integers in [-range, range].
struct Sequence {
  unsigned seed;
  int next(int range) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % unsigned(2 * range + 1)) - range;
  }
};

void fillFloats(Tensor &T, Sequence &s, int range, float step) {
  auto H = T.getHandle<float>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = float(s.next(range)) * step;
  }
}

template <class E> void fillCodes(Tensor &T, Sequence &s, int range) {
  auto H = T.getHandle<E>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = E(s.next(range));
  }
}

// The int8 layers' quantization: the input's offset is not 0, so that a
// tap in the pads read as code 0 instead of the offset shows.
constexpr float kInScale = 0.1f, kFilterScale = 0.05f;
constexpr int32_t kInOffset = 3, kOutOffset = -2;

/// The layers of \p form over every window of the sweep, each on its own
/// input into its own output, built into \p F with the inputs (and
/// placeholder filters) in \p bindings.
std::vector<Placeholder *> buildLayers(const ConvForm &form, Module &M,
                                       Function *F,
                                       PlaceholderBindings &bindings,
                                       const std::vector<PadWindow> &windows) {
  Sequence s{17u + unsigned(form.C * 31 + form.OC)};
  const dim_t Cg = form.C / form.group;
  std::vector<Placeholder *> outputs;
  for (const PadWindow &w : windows) {
    const dim_t OH = outputRows(w), OW = outputColumns(w);
    const std::vector<dim_t> inDims = {1, kPadSweepH, kPadSweepW, form.C};
    const std::vector<dim_t> filterDims = {form.OC, w.kH, w.kW, Cg};
    const std::vector<dim_t> outDims = {1, OH, OW, form.OC};
    TypeRef inTy, filterTy, biasTy, outTy;
    if (form.int8) {
      // Codes in [-60, 60] less the offset, weights in [-50, 50]: the
      // output scale takes three standard deviations of a sum to 100 codes.
      const float rms = std::sqrt(float(w.kH * w.kW * Cg)) * 35.0f * kInScale *
                        29.0f * kFilterScale;
      inTy = M.uniqueType(ElemKind::Int8QTy, inDims, kInScale, kInOffset);
      filterTy = M.uniqueType(ElemKind::Int8QTy, filterDims, kFilterScale, 0);
      biasTy = M.uniqueType(ElemKind::Int32QTy, {form.OC},
                            kInScale * kFilterScale, 0);
      outTy = M.uniqueType(ElemKind::Int8QTy, outDims, 3.0f * rms / 100.0f,
                           kOutOffset);
    } else {
      inTy = M.uniqueType(ElemKind::FloatTy, inDims);
      filterTy = M.uniqueType(ElemKind::FloatTy, filterDims);
      biasTy = M.uniqueType(ElemKind::FloatTy, {form.OC});
      outTy = M.uniqueType(ElemKind::FloatTy, outDims);
    }
    // Each tensor is filled as it is made: a later allocation may move the
    // bindings' tensors.
    auto fill = [&](Tensor &T, int codes, float step) {
      if (form.int8) {
        fillCodes<int8_t>(T, s, codes);
      } else {
        fillFloats(T, s, 8, step);
      }
    };
    Placeholder *x = M.createPlaceholder(inTy, "x", false);
    fill(*bindings.allocate(x), 60, 0.25f);
    Storage *filter;
    if (form.constantFilter) {
      Constant *c = M.createConstant(filterTy, "w");
      filter = c;
      fill(c->getPayloadMutable(), 50, 0.125f);
    } else {
      Placeholder *p = M.createPlaceholder(filterTy, "w", false);
      filter = p;
      fill(*bindings.allocate(p), 50, 0.125f);
    }
    Constant *bias = M.createConstant(biasTy, "b");
    if (form.int8) {
      fillCodes<int32_t>(bias->getPayloadMutable(), s, 3000);
    } else {
      fillFloats(bias->getPayloadMutable(), s, 8, 0.125f);
    }
    const std::vector<unsigned> kernels = {w.kH, w.kW},
                                strides = {w.stride, w.stride},
                                pads(w.pads, w.pads + 4);
    Node *conv;
    if (form.channelwise) {
      // Scales and offsets of their own for each output channel.
      auto *fs = M.createConstant(ElemKind::FloatTy, {form.OC}, "fs");
      auto *fo = M.createConstant(ElemKind::Int32ITy, {form.OC}, "fo");
      auto *bs = M.createConstant(ElemKind::FloatTy, {form.OC}, "bs");
      auto *bo = M.createConstant(ElemKind::Int32ITy, {form.OC}, "bo");
      for (dim_t d = 0; d < form.OC; ++d) {
        const float scale = kFilterScale * (0.75f + 0.125f * float(d % 5));
        fs->getPayloadMutable().getHandle<float>().raw(d) = scale;
        fo->getPayloadMutable().getHandle<int32_t>().raw(d) = int32_t(d % 3) - 1;
        bs->getPayloadMutable().getHandle<float>().raw(d) = kInScale * scale;
        bo->getPayloadMutable().getHandle<int32_t>().raw(d) = 0;
      }
      conv = F->createChannelwiseQuantizedConv(
          "conv", x, filter->getOutput(), bias, fs, fo, bs, bo, outTy, kernels,
          strides, pads, unsigned(form.group), {1, 1}, false, false,
          quantization::Schema::Asymmetric, ElemKind::Int8QTy,
          ElemKind::Int32QTy);
    } else {
      conv = F->createConv("conv", x, filter->getOutput(), bias, outTy,
                           kernels, strides, pads, unsigned(form.group),
                           {1, 1}, NHWC);
    }
    outputs.push_back(F->createSave("out", conv)->getPlaceholder());
  }
  return outputs;
}

/// Compiles \p F for the CPU backend at \p target, runs it once on a copy of
/// \p inputs and gives the tensors of \p outputs; the text of the module
/// it generated in \p module.
Expected<std::vector<Tensor>> runOnCPU(Function *F, Target target,
                                       const PlaceholderBindings &inputs,
                                       const std::vector<Placeholder *> &outputs,
                                       std::string &module) {
  InspectingCPUBackend B;
  if (target != Target::Host) {
    // The named processor's features alone, not the host's.
    B.getOptions().setTarget("x86_64-pc-linux-gnu");
    B.getOptions().setCPU(target == Target::Named512 ? "x86-64-v4" : "x86-64");
    B.getOptions().getTargetFeatures().clear();
  }
  auto compiled = compileFunction(B, F);
  RETURN_IF_ERR(compiled.takeError());
  module = B.record->beforeOptimization;
  PlaceholderBindings bindings = inputs.clone();
  for (Placeholder *PH : outputs) {
    bindings.allocate(PH)->zero();
  }
  RETURN_IF_ERR(runOnce(**compiled, bindings));
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

/// The calls of \p kernel in the functions of \p module that code generation
/// made (the library's own functions call their helpers too).
size_t generatedCallsOf(llvm::StringRef module, llvm::StringRef kernel) {
  const std::string call = "call void @" + kernel.str() + "(";
  size_t n = 0;
  size_t pos = 0;
  while ((pos = module.find("\ndefine ", pos)) != llvm::StringRef::npos) {
    size_t end = module.find("\n}\n", pos);
    llvm::StringRef def = module.slice(pos + 1, end);
    const llvm::StringRef head = def.take_until([](char c) { return c == '('; });
    if (!head.contains("@libjit_")) {
      n += countOf(def, call);
    }
    pos = end;
  }
  return n;
}

/// The CPU backend at \p target gives the interpreter's results for every
/// layer of \p form, each layer a call of the form's kernel. Where the
/// kernels are inlined and compiled for each layer (the straight loops of
/// the plain target, which has no prebuilt kernels), a function holds a
/// few layers: one of many takes minutes to compile, more than in
/// proportion to its layers.
void checkForm(const ConvForm &form, Target target) {
  const std::vector<PadWindow> all = padSweepWindows(form.winogradOnly);
  const size_t perFunction = target == Target::Baseline ? 8 : all.size();
  for (size_t first = 0; first < all.size();) {
    const size_t end = std::min(all.size(), first + perFunction);
    const std::vector<PadWindow> windows(all.begin() + first,
                                         all.begin() + end);
    first = end;
    SCOPED_TRACE("layers from " + describe(windows[0]));
    // The same layers built twice, each backend its own: a constant
    // filter that two functions read is one the CPU backend may not
    // re-lay out.
    Module refM, cpuM;
    Function *reference = refM.createFunction("pads");
    Function *F = cpuM.createFunction("pads");
    PlaceholderBindings refInputs, inputs;
    const std::vector<Placeholder *> refOutputs =
        buildLayers(form, refM, reference, refInputs, windows);
    const std::vector<Placeholder *> outputs =
        buildLayers(form, cpuM, F, inputs, windows);
    ASSERT_TRUE(F->verify());
    BackendOutcome want = runOnBackend("Interpreter", reference, refInputs,
                                       refOutputs, /*inPlace=*/true);
    ASSERT_EQ(want.error, "");
    std::string module;
    auto got = runOnCPU(F, target, inputs, outputs, module);
    ASSERT_TRUE(bool(got)) << ERR_TO_STRING(got.takeError(), false);
    EXPECT_EQ(generatedCallsOf(module, form.kernel), windows.size())
        << "every layer should be a call of " << form.kernel;
    ASSERT_EQ(got->size(), windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_TRUE(sameValues((*got)[i], want.outputs[i], /*storedBound=*/1.0,
                             [](double) { return 0.0; }))
          << describe(windows[i]);
    }
  }
}

class CPUConvPads : public ::testing::TestWithParam<ConvForm> {};

TEST_P(CPUConvPads, EveryPadOfEverySideGivesTheInterpretersResults) {
  const ConvForm &form = GetParam();
  if (form.int8 && form.target == Target::Host &&
      !tarq::test::hostRunsAVX2()) {
    GTEST_SKIP() << "the int8 multiply-add kernels need AVX2";
  }
  checkForm(form, form.target);
}

TEST_P(CPUConvPads, EveryPadOfEverySideGivesTheInterpretersResultsWith512Bits) {
  const ConvForm &form = GetParam();
  if (form.target == Target::Baseline) {
    GTEST_SKIP() << "the straight loops have no 512-bit form";
  }
  if (!tarq::test::hostRunsX86_64V4()) {
    GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "
                    "lacks";
  }
  checkForm(form, Target::Named512);
}

// Channel counts: 20 and 40 are at least one vector of floats and two of
// int8 lanes at either width and no multiple of either (so a partial
// vector ends each group of channels); fewer than a vector (5) takes the
// straight loops; 3 input channels make runs short enough to copy whole,
// 24 runs to read in place; 8 input channels per group take DKKC8 pixel
// first, 72 filter first (beyond a 2x2 window; 3x3 at stride 1 goes
// Winograd); groups of 16 output channels are whole DKKC8 blocks at both
// widths, groups of 10 are not.
const ConvForm kForms[] = {
    {"FloatDepthwise", false, 20, 20, 20, true, false, false, Target::Host,
     "libjit_conv2d_f"},
    {"FloatDepthwiseNarrowerThanAVector", false, 5, 5, 5, true, false, false,
     Target::Host, "libjit_conv2d_f"},
    {"FloatTiledFewChannels", false, 3, 20, 1, false, false, false,
     Target::Host, "libjit_conv2d_f"},
    {"FloatTiled", false, 24, 20, 1, false, false, false, Target::Host,
     "libjit_conv2d_f"},
    {"FloatTiledGrouped", false, 12, 20, 2, true, false, false, Target::Host,
     "libjit_conv2d_f"},
    {"FloatDKKC8PixelFirst", false, 8, 20, 1, true, false, false, Target::Host,
     "libjit_convDKKC8_f"},
    {"FloatDKKC8FilterFirst", false, 72, 20, 1, true, false, false,
     Target::Host, "libjit_convDKKC8_f"},
    {"FloatDKKC8Grouped", false, 16, 32, 2, true, false, false, Target::Host,
     "libjit_convDKKC8_f"},
    {"FloatWinograd", false, 24, 20, 1, true, false, true, Target::Host,
     "libjit_convDKKC8_f"},
    {"Int8Depthwise", true, 40, 40, 40, true, false, false, Target::Host,
     "libjit_qconv2d_i8_i32"},
    {"Int8DepthwiseNarrow", true, 5, 5, 5, true, false, false, Target::Host,
     "libjit_qconv2d_i8_i32"},
    {"Int8TiledPacked", true, 24, 20, 1, true, false, false, Target::Host,
     "libjit_qconv2d_packed_i8_i32"},
    {"Int8Tiled", true, 24, 20, 1, false, false, false, Target::Host,
     "libjit_qconv2d_i8_i32"},
    {"Int8TiledGrouped", true, 12, 20, 2, true, false, false, Target::Host,
     "libjit_qconv2d_packed_i8_i32"},
    {"Int8Channelwise", true, 24, 20, 1, true, true, false, Target::Host,
     "libjit_qconv2d_packed_i8_i32"},
    {"Int8StraightLoops", true, 6, 5, 1, true, false, false, Target::Baseline,
     "libjit_conv2d_i8_i32"},
    {"Int8StraightLoopsDepthwise", true, 8, 8, 8, true, false, false,
     Target::Baseline, "libjit_conv2d_i8_i32"},
    {"Int8ChannelwiseStraightLoops", true, 6, 5, 1, true, true, false,
     Target::Baseline, "libjit_channelwise_quantized_conv2d_i8_i32"},
};

INSTANTIATE_TEST_SUITE_P(Kernels, CPUConvPads, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<ConvForm> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
