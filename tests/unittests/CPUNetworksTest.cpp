// Every network the suite runs on the interpreter, compiled for the CPU
// backend: the committed ONNX models (the operator models, the kernel mixes,
// the MLP, the small CNN, the folding model), the digit classifier and the
// small CNN quantized from a profile recorded on the interpreter. Each runs
// on both backends from the same inputs, and the CPU's outputs must be the
// interpreter's: bit for bit for integer and boolean outputs; for float
// outputs within |cpu - interp| <= 1e-4 * max(|interp|, 1e-2) (the kernel
// library is built with reassociation, contraction and reciprocals allowed,
// and the optimizer vectorizes its loops, so sums are added in another order
// and fused; over the few hundred terms of these networks' dot products that
// moves results by some ulps of the partial sums, well inside the bound);
// for outputs of quantized networks, dequantized, within two steps of the
// output scale (the kernels requantize with the same fixed-point triples,
// but float ops the quantizer leaves alone differ as above, which can tip a
// rounding). A network whose kernels are not built yet is listed with the
// kernel it waits for, and must fail with the error that names it. Two
// convolutions built in code, both blocked (DKKC8) on the CPU, run with no
// activation, a Relu and a Clip, which the CPU fuses into them; and one
// convolution of each shape the kernels have a path for (odd and few
// channels, depthwise windows of 3, 5 and 7, wide depthwise layers, groups,
// dilation, many input channels). Every case runs at both vector widths:
// the host default (256-bit, any host) and a named AVX-512 target (x86-64-v4,
// 512-bit; skipped on a host without AVX-512).

#include "HostFeatures.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Base/Image.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"

#include "LLVMTestSupport.h"
#include "NetworkLoaders.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace tarq;
using tarq::llvm_test::sameValues;

namespace {

using namespace tarq::test_networks;

/// What a case quantizes to; None for a float network.
enum class Precision { None, Int8, Int16 };

struct NetworkCase {
  NetworkCase(std::string name, Loader load,
              Precision precision = Precision::None, std::string waitsFor = "",
              std::string refusesKind = "")
      : name(std::move(name)), load(std::move(load)), precision(precision),
        waitsFor(std::move(waitsFor)), refusesKind(std::move(refusesKind)) {}

  std::string name;
  Loader load;
  Precision precision{Precision::None};
  /// Empty: runs. Otherwise the kernel whose absence the compilation must
  /// report.
  std::string waitsFor;
  /// Empty: runs. Otherwise a node kind outside the LLVM backend's
  /// supported operations, which the compilation must name.
  std::string refusesKind;
  /// How far a float output may lie from the interpreter's where it
  /// dequantizes the result of quantized operators, whose requantizations
  /// round differently on the two backends (0: the usual bound).
  double quantizedStep = 0;
};

void PrintTo(const NetworkCase &c, std::ostream *os) { *os << c.name; }

/// The vector width the CPU backend builds code for.
enum class Width { Host256, Named512 };

/// Loads \p c, compiles it for \p backendName (the CPU backend for
/// \p width) and runs it once; the tensors of its outputs.
Expected<std::vector<Tensor>> runCase(const NetworkCase &c,
                                      const std::string &backendName,
                                      bool skipSupportCheck = false,
                                      Width width = Width::Host256) {
  std::unique_ptr<llvm_test::ScopedOption> target, cpu;
  if (width == Width::Named512) {
    target = std::make_unique<llvm_test::ScopedOption>("target",
                                                       "x86_64-pc-linux-gnu");
    cpu = std::make_unique<llvm_test::ScopedOption>("mcpu", "x86-64-v4");
  }
  std::unique_ptr<Backend> B(createBackend(backendName));
  LoadedNetwork net;
  RETURN_IF_ERR(c.load(net));
  CompilationContext cctx(&net.bindings, nullptr);
  LoweredInfoMap lowered;
  if (c.precision != Precision::None) {
    cctx.loweredInfoMap = &lowered;
    PrecisionConfiguration &prec = cctx.precisionConfiguration;
    prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
    prec.quantizationConfiguration.infos = smallCNNProfile();
    prec.quantizationConfiguration.precision =
        c.precision == Precision::Int8 ? ElemKind::Int8QTy : ElemKind::Int16QTy;
  }
  // Without the pipeline's own check the backend's compile refuses an
  // unsupported node itself, naming it.
  cctx.optimizationOptions.skipBackendSupportCheck = skipSupportCheck;
  RETURN_IF_ERR(net.F->verifyOrError());
  return compileAndRun(*B, net, cctx);
}

/// Whole multiples of a step from a fixed sequence, in [-range, range]
/// steps: small enough that their sums are exact in float in any order.
struct ExactValues {
  unsigned seed;
  int next(int range) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % unsigned(2 * range + 1)) - range;
  }
  void fill(Tensor &T, int range, float step) {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = float(next(range)) * step;
    }
  }
};

/// Two NHWC convolutions of 64 and 128 output channels (a 3x3 padded one,
/// then a 1x1 of stride 2), each followed by \p act: "none", "relu" or
/// "clip" (to [-0.25, 0.75], cutting both tails). Inputs are multiples of
/// 1/4 and weights and biases of 1/8, small enough that every sum is exact
/// in float in any order: the bound has nothing to absorb.
Loader blockedConvModel(std::string act) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    ExactValues values{7u};
    auto *x = net.M.createPlaceholder(ElemKind::FloatTy, {1, 9, 7, 16}, "x",
                                      false);
    NodeValue v = x->getOutput();
    const struct {
      dim_t C, D, k, stride, pad;
    } layers[] = {{16, 64, 3, 1, 1}, {64, 128, 1, 2, 0}};
    for (const auto &l : layers) {
      auto *w = net.M.createConstant(ElemKind::FloatTy, {l.D, l.k, l.k, l.C},
                                     "w");
      auto *b = net.M.createConstant(ElemKind::FloatTy, {l.D}, "b");
      values.fill(w->getPayloadMutable(), 8, 0.125f);
      values.fill(b->getPayloadMutable(), 8, 0.125f);
      const auto in = v.dims();
      const dim_t oh = (in[1] + 2 * l.pad - l.k) / l.stride + 1;
      const dim_t ow = (in[2] + 2 * l.pad - l.k) / l.stride + 1;
      TypeRef outTy = net.M.uniqueType(ElemKind::FloatTy, {1, oh, ow, l.D});
      const unsigned k = unsigned(l.k), s = unsigned(l.stride),
                     p = unsigned(l.pad);
      v = F->createConv("conv", v, w, b, outTy, {k, k}, {s, s}, {p, p, p, p},
                        1, {1, 1}, NHWC)
              ->getResult();
      if (act == "relu") {
        v = F->createRELU("relu", v)->getResult();
      } else if (act == "clip") {
        v = F->createClip("clip", v, -0.25f, 0.75f)->getResult();
      }
    }
    net.outputs.push_back(F->createSave("out", v)->getPlaceholder());
    allocateAll(net);
    values.fill(*net.bindings.get(x), 4, 0.25f);
    return Error::success();
  };
}

/// One convolution of each shape the CPU's kernels have a path for, each
/// on its own input and each its own output, the same exact arithmetic as
/// blockedConvModel (inputs multiples of 1/4, weights and biases of 1/8):
/// 1x1 from 24 to 58 channels with a Relu; depthwise 3x3 on 58 channels
/// (Clip), at stride 2 on 116; depthwise 5x5 on 672 channels (more filter
/// than the packing buffer holds) with a Relu, 7x7 on 384; a 1x1 to 4
/// channels on one pixel; the first layer of an image network (3 channels,
/// stride 2, Clip to [0, 6]); two groups of 12 channels; a dilated 3x3; a
/// 1x1 from 3000 channels to 20; a 3x3 in the Winograd form with odd output
/// sizes and a partial vector of output channels (Relu), and a 3x3 over
/// more input channels than the form takes.
Loader convShapesModel() {
  return [](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    ExactValues values{11u};
    const struct {
      dim_t H, W, C, D, k, stride, pad, group, dilation;
      const char *act;
    } layers[] = {
        {6, 7, 24, 58, 1, 1, 0, 1, 1, "relu"},
        {7, 9, 58, 58, 3, 1, 1, 58, 1, "clip"},
        {9, 10, 116, 116, 3, 2, 1, 116, 1, ""},
        {5, 5, 672, 672, 5, 1, 2, 672, 1, "relu"},
        {7, 7, 384, 384, 7, 1, 3, 384, 1, ""},
        {1, 1, 96, 4, 1, 1, 0, 1, 1, ""},
        {9, 9, 3, 32, 3, 2, 1, 1, 1, "clip6"},
        {5, 6, 24, 24, 3, 1, 1, 2, 1, "relu"},
        {8, 8, 16, 20, 3, 1, 2, 1, 2, ""},
        {2, 3, 3000, 20, 1, 1, 0, 1, 1, ""},
        {7, 9, 40, 72, 3, 1, 1, 1, 1, "relu"},
        {6, 5, 300, 24, 3, 1, 1, 1, 1, ""},
    };
    std::vector<Placeholder *> inputs;
    for (const auto &l : layers) {
      auto *x = net.M.createPlaceholder(ElemKind::FloatTy, {1, l.H, l.W, l.C},
                                        "x", false);
      inputs.push_back(x);
      auto *w = net.M.createConstant(ElemKind::FloatTy,
                                     {l.D, l.k, l.k, l.C / l.group}, "w");
      auto *b = net.M.createConstant(ElemKind::FloatTy, {l.D}, "b");
      values.fill(w->getPayloadMutable(), 8, 0.125f);
      values.fill(b->getPayloadMutable(), 8, 0.125f);
      const dim_t span = l.dilation * (l.k - 1) + 1;
      const dim_t oh = (l.H + 2 * l.pad - span) / l.stride + 1;
      const dim_t ow = (l.W + 2 * l.pad - span) / l.stride + 1;
      TypeRef outTy = net.M.uniqueType(ElemKind::FloatTy, {1, oh, ow, l.D});
      const unsigned k = unsigned(l.k), s = unsigned(l.stride),
                     p = unsigned(l.pad), d = unsigned(l.dilation);
      NodeValue v = F->createConv("conv", x, w, b, outTy, {k, k}, {s, s},
                                  {p, p, p, p}, unsigned(l.group), {d, d},
                                  NHWC)
                        ->getResult();
      const std::string act = l.act;
      if (act == "relu") {
        v = F->createRELU("relu", v)->getResult();
      } else if (act == "clip") {
        v = F->createClip("clip", v, -0.25f, 0.75f)->getResult();
      } else if (act == "clip6") {
        v = F->createClip("clip", v, 0.0f, 6.0f)->getResult();
      }
      net.outputs.push_back(F->createSave("out", v)->getPlaceholder());
    }
    allocateAll(net);
    for (Placeholder *x : inputs) {
      values.fill(*net.bindings.get(x), 4, 0.25f);
    }
    return Error::success();
  };
}

/// The CPU backend at \p width gives the interpreter's results for \p c,
/// or refuses it as the case says.
void checkAgainstTheInterpreter(const NetworkCase &c, Width width) {
  if (!c.refusesKind.empty()) {
    auto refused = runCase(c, "CPU", /*skipSupportCheck=*/true, width);
    ASSERT_FALSE(bool(refused)) << "compiles now: list it as running";
    const std::string message = ERR_TO_STRING(refused.takeError(), false);
    EXPECT_NE(message.find("does not support " + c.refusesKind + " node"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE"),
              std::string::npos)
        << message;
    return;
  }
  auto cpu = runCase(c, "CPU", /*skipSupportCheck=*/false, width);
  if (!c.waitsFor.empty()) {
    ASSERT_FALSE(bool(cpu)) << "runs now: move it to the running networks";
    const std::string message = ERR_TO_STRING(cpu.takeError(), false);
    EXPECT_NE(message.find("Unable to load the function: " + c.waitsFor),
              std::string::npos)
        << message;
    return;
  }
  ASSERT_TRUE(bool(cpu)) << ERR_TO_STRING(cpu.takeError(), false);
  auto interp = runCase(c, "Interpreter");
  ASSERT_TRUE(bool(interp)) << ERR_TO_STRING(interp.takeError(), false);
  ASSERT_EQ(cpu->size(), interp->size());
  // The interpreter requantizes through a float multiplier rounded half away
  // from zero, the kernels through the fixed-point triple rounded half up
  // after a flooring pre-shift: a stored value may differ by one unit.
  const double storedBound = 1.0;
  const auto floatBound = [&](double b) {
    if (c.quantizedStep > 0) {
      return c.quantizedStep;
    }
    return c.precision == Precision::None
               ? 1e-4 * std::max(std::fabs(b), 1e-2)
               : 2.0 / (c.precision == Precision::Int8 ? 127.0 : 32767.0);
  };
  for (size_t o = 0; o < cpu->size(); ++o) {
    const Tensor &want = (*interp)[o];
    EXPECT_TRUE(sameValues((*cpu)[o], want, storedBound, floatBound))
        << "output " << o << " " << want.getType().toString();
  }
}

class CPUNetworks : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(CPUNetworks, GiveTheInterpretersResults) {
  checkAgainstTheInterpreter(GetParam(), Width::Host256);
}

TEST_P(CPUNetworks, GiveTheInterpretersResultsWith512BitVectors) {
  if (!tarq::test::hostRunsX86_64V4()) {
    GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "
                    "lacks";
  }
  checkAgainstTheInterpreter(GetParam(), Width::Named512);
}

std::vector<NetworkCase> allNetworks() {
  std::vector<NetworkCase> cases;
  // The kernels the later families bring, by the model that waits for them
  // (none now).
  const std::map<std::string, std::string> waiting = {};

  // The networks with a node kind that the LLVM backends do not compile.
  const std::map<std::string, std::string> refused = {
      {"conv_channelwise_quantized", "ChannelwiseQuantizedConvolution"},
      {"cumsum", "CumSum"},
      {"kernels_reduce", "CumSum"},
      {"cast", "ConvertTo"},
      {"convert_to", "ConvertTo"},
      {"unary_math", "Asin"},
      {"roi_align", "ROIAlign"},
      {"roi_align_half_pixel", "ROIAlign"},
  };
  auto statusOf = [&](NetworkCase c) {
    auto w = waiting.find(c.name);
    if (w != waiting.end()) {
      c.waitsFor = w->second;
    }
    auto r = refused.find(c.name);
    if (r != refused.end()) {
      c.refusesKind = r->second;
    }
    return c;
  };
  auto manifest = llvm::json::parse(
      readBytes(modelsDir + "/operators/manifest.json"));
  if (manifest && manifest->getAsArray()) {
    for (const llvm::json::Value &v : *manifest->getAsArray()) {
      const llvm::json::Object &o = *v.getAsObject();
      const std::string name = o.getString("name").getValueOr("").str();
      const bool folding = o.getBoolean("folding").getValueOr(false);
      cases.push_back(statusOf({name, operatorModel(name, folding)}));
      cases.back().quantizedStep =
          o.getNumber("backends_atol").getValueOr(0.0);
    }
  }
  for (const char *name : {"kernels_elementwise", "kernels_select",
                           "kernels_gather", "kernels_resize", "kernels_reduce",
                           "kernels_topk"}) {
    cases.push_back(statusOf({name, kernelMixModel(name)}));
  }
  cases.push_back({"mlp", floatInputModel("mlp.onnx", "mlp.input.bin",
                                          {2, 1, 28, 28})});
  cases.push_back({"mlp_batch1", floatInputModel("mlp.onnx",
                                                 "mlp.batch1.input.bin",
                                                 {1, 1, 28, 28})});
  cases.push_back({"small_cnn", floatInputModel("small_cnn.onnx",
                                                "small_cnn.input.bin",
                                                {1, 3, 32, 32})});
  cases.push_back({"small_cnn_batch4",
                   floatInputModel("small_cnn.onnx",
                                   "small_cnn.batch4.input.bin",
                                   {4, 3, 32, 32})});
  cases.push_back({"folding", floatInputModel("folding.onnx",
                                              "folding.input.bin", {2, 3, 2})});
  cases.push_back({"digits", digitsModel()});
  cases.push_back({"small_cnn_int8",
                   floatInputModel("small_cnn.onnx",
                                   "small_cnn.batch4.input.bin",
                                   {4, 3, 32, 32}),
                   Precision::Int8});
  for (const char *act : {"none", "relu", "clip"}) {
    cases.push_back({std::string("blocked_conv_") + act, blockedConvModel(act)});
  }
  cases.push_back({"conv_shapes", convShapesModel()});
  cases.push_back({"small_cnn_int16",
                   floatInputModel("small_cnn.onnx",
                                   "small_cnn.batch4.input.bin",
                                   {4, 3, 32, 32}),
                   Precision::Int16});
  return cases;
}

/// An operator model whose expected values ONNX Runtime gives, with the
/// tolerance of its comparison.
struct OnnxRuntimeModel {
  std::string name;
  onnx_test::Tolerance tolerance;
};

void PrintTo(const OnnxRuntimeModel &m, std::ostream *os) { *os << m.name; }

std::vector<OnnxRuntimeModel> onnxRuntimeModels() {
  std::vector<OnnxRuntimeModel> models;
  auto manifest = llvm::json::parse(
      readBytes(modelsDir + "/operators/manifest.json"));
  if (!manifest || !manifest->getAsArray()) {
    return models;
  }
  for (const llvm::json::Value &v : *manifest->getAsArray()) {
    const llvm::json::Object &o = *v.getAsObject();
    if (!o.getString("note").getValueOr("").startswith(
            "expected values from ONNX Runtime")) {
      continue;
    }
    OnnxRuntimeModel m;
    m.name = o.getString("name").getValueOr("").str();
    m.tolerance.rtol = o.getNumber("rtol").getValueOr(1e-5);
    m.tolerance.atol = o.getNumber("atol").getValueOr(1e-6);
    m.tolerance.intTolerance =
        int(o.getInteger("int_tolerance").getValueOr(0));
    models.push_back(m);
  }
  return models;
}

/// Compiles \p F for the CPU backend and runs it once over \p bindings.
Error runOnCPU(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> B(createBackend("CPU"));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, llvm_test::compileFunction(*B, &F));
  return llvm_test::runOnce(*compiled, bindings);
}

class CPUOnnxRuntimeModels
    : public ::testing::TestWithParam<OnnxRuntimeModel> {};

// The CPU backend gives ONNX Runtime's outputs itself, not only the
// interpreter's (which the operator model tests hold to them).
TEST_P(CPUOnnxRuntimeModels, GiveOnnxRuntimesOutputs) {
  const OnnxRuntimeModel &m = GetParam();
  const std::string base = modelsDir + "/operators/" + m.name;
  FoldingScope folding(false);
  EXPECT_EQ(ERR_TO_STRING(onnx_test::runAndCompare(
                              &runOnCPU, base + ".onnx", base + ".inputs.pb",
                              base + ".outputs.pb", m.tolerance),
                          false),
            "success");
}

INSTANTIATE_TEST_SUITE_P(
    All, CPUOnnxRuntimeModels, ::testing::ValuesIn(onnxRuntimeModels()),
    [](const ::testing::TestParamInfo<OnnxRuntimeModel> &info) {
      return info.param.name;
    });

INSTANTIATE_TEST_SUITE_P(
    All, CPUNetworks, ::testing::ValuesIn(allNetworks()),
    [](const ::testing::TestParamInfo<NetworkCase> &info) {
      return info.param.name;
    });

} // namespace
