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
// kernel it waits for, and must fail with the error that names it.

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
#include "ONNXReferenceRunner.h"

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

const std::string modelsDir = TARQ_TEST_MODELS_DIR;

std::string readBytes(const std::string &path) {
  auto buf = llvm::MemoryBuffer::getFile(path);
  return buf ? (*buf)->getBuffer().str() : std::string();
}

/// Loads a network into a fresh module and binds its inputs.
struct LoadedNetwork {
  Module M;
  Function *F{nullptr};
  PlaceholderBindings bindings;
  std::vector<Placeholder *> outputs;
};
using Loader = std::function<Error(LoadedNetwork &)>;

/// Copies \p T into the tensor bound to \p PH.
Error bindInput(LoadedNetwork &net, Placeholder *PH, const Tensor &T) {
  Tensor *bound = net.bindings.get(PH);
  RETURN_ERR_IF_NOT(bound, "no tensor for " + PH->getName().str());
  RETURN_ERR_IF_NOT(bound->getSizeInBytes() == T.getSizeInBytes(),
                    "input " + PH->getName().str() + " has another size");
  std::memcpy(bound->getUnsafePtr(), T.getUnsafePtr(), T.getSizeInBytes());
  return Error::success();
}

void allocateAll(LoadedNetwork &net) {
  for (Placeholder *PH : net.M.getPlaceholders()) {
    if (!net.bindings.get(PH)) {
      net.bindings.allocate(PH);
    }
  }
}

/// Loader-side folding on the interpreter, as the tools register it.
Error foldOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> B(createBackend("Interpreter"));
  CompilationContext cctx;
  return executeConstantFunction(*B, F, bindings, cctx);
}

/// Folds with the shape-arithmetic stand-in while an operator model that
/// was exported for it loads, then with the interpreter again.
struct FoldingScope {
  explicit FoldingScope(bool standIn) : standIn(standIn) {
    setConstantFunctionRunner(standIn ? &onnx_test::standInEvaluate
                                      : &foldOnInterpreter);
  }
  ~FoldingScope() { setConstantFunctionRunner(&foldOnInterpreter); }
  bool standIn;
};

/// An operator model of tests/models/operators with its inputs.pb.
Loader operatorModel(const std::string &name, bool folding) {
  return [=](LoadedNetwork &net) -> Error {
    const std::string base = modelsDir + "/operators/" + name;
    net.F = net.M.createFunction("main");
    Error err = Error::empty();
    std::unique_ptr<ONNXModelLoader> loader;
    {
      FoldingScope scope(folding);
      loader = std::make_unique<ONNXModelLoader>(base + ".onnx",
                                                 llvm::ArrayRef<const char *>(),
                                                 llvm::ArrayRef<TypeRef>(),
                                                 *net.F, &err);
    }
    RETURN_IF_ERR(std::move(err));
    allocateAll(net);
    onnx::GraphProto inputs;
    const std::string bytes = readBytes(base + ".inputs.pb");
    RETURN_ERR_IF_NOT(inputs.ParseFromString(bytes), "bad " + base);
    for (const onnx::TensorProto &t : inputs.initializer()) {
      Placeholder *PH;
      ASSIGN_VALUE_OR_RETURN_ERR(PH, loader->getInputByName(t.name()));
      Tensor T;
      RETURN_IF_ERR(loadTensor(t, &T));
      RETURN_IF_ERR(bindInput(net, PH, T));
    }
    std::map<std::string, Placeholder *> outputs;
    for (const auto &entry : loader->getOutputPlaceholdersByName()) {
      outputs[entry.getKey().str()] = entry.getValue();
    }
    for (const auto &entry : outputs) {
      net.outputs.push_back(entry.second);
    }
    return Error::success();
  };
}

/// A model with one float input named "input" read from a raw file.
Loader floatInputModel(const std::string &model, const std::string &input,
                       std::vector<dim_t> dims, bool fold = true) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Error err = Error::empty();
    const char *names[] = {"input"};
    TypeRef types[] = {net.M.uniqueType(ElemKind::FloatTy, dims)};
    FoldingScope scope(false);
    ONNXModelLoader loader(modelsDir + "/" + model, names, types, *net.F, &err,
                           false, nullptr, !fold);
    RETURN_IF_ERR(std::move(err));
    allocateAll(net);
    Tensor T(ElemKind::FloatTy, dims);
    const std::string bytes = readBytes(modelsDir + "/" + input);
    RETURN_ERR_IF_NOT(bytes.size() == T.getSizeInBytes(), "bad " + input);
    std::memcpy(T.getUnsafePtr(), bytes.data(), bytes.size());
    RETURN_IF_ERR(bindInput(net, *loader.getInputByName("input"), T));
    Placeholder *out;
    ASSIGN_VALUE_OR_RETURN_ERR(out, loader.getSingleOutput());
    net.outputs.push_back(out);
    return Error::success();
  };
}

/// A kernel-mix model of make_kernel_models.py: its JSON names the inputs,
/// whose bytes are NAME.in.N.bin.
Loader kernelMixModel(const std::string &name) {
  return [=](LoadedNetwork &net) -> Error {
    auto json = llvm::json::parse(readBytes(modelsDir + "/" + name + ".json"));
    RETURN_ERR_IF_NOT(bool(json), "bad " + name + ".json");
    const llvm::json::Object &meta = *json->getAsObject();
    net.F = net.M.createFunction("main");
    Error err = Error::empty();
    FoldingScope scope(false);
    ONNXModelLoader loader(modelsDir + "/" + name + ".onnx", {}, {}, *net.F,
                           &err);
    RETURN_IF_ERR(std::move(err));
    allocateAll(net);
    unsigned i = 0;
    for (const llvm::json::Value &v : *meta.getArray("inputs")) {
      Placeholder *PH;
      ASSIGN_VALUE_OR_RETURN_ERR(
          PH, loader.getInputByName(*v.getAsObject()->getString("name")));
      const std::string bytes = readBytes(modelsDir + "/" + name + ".in." +
                                          std::to_string(i++) + ".bin");
      Tensor *T = net.bindings.get(PH);
      RETURN_ERR_IF_NOT(bytes.size() == T->getSizeInBytes(), "bad input");
      std::memcpy(T->getUnsafePtr(), bytes.data(), bytes.size());
    }
    for (const llvm::json::Value &v : *meta.getArray("outputs")) {
      Placeholder *PH;
      ASSIGN_VALUE_OR_RETURN_ERR(
          PH, loader.getOutputByName(*v.getAsObject()->getString("name")));
      net.outputs.push_back(PH);
    }
    return Error::success();
  };
}

/// The digit classifier of examples/digits over its ten images, as the
/// README's command line reads them.
Loader digitsModel() {
  return [](LoadedNetwork &net) -> Error {
    const std::string dir = std::string(TARQ_EXAMPLES_DIR) + "/digits/";
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
      files.push_back(dir + "images/img_0" + std::to_string(i) + ".png");
    }
    initImageCmdArgVars();
    Tensor images;
    RETURN_IF_ERR(loadImagesAndPreprocess({files}, {&images},
                                          {ImageNormalizationMode::k0to1}));
    initImageCmdArgVars();
    net.F = net.M.createFunction("main");
    const char *names[] = {"input"};
    TypeRef types[] = {net.M.uniqueType(images.getType())};
    Error err = Error::empty();
    ONNXModelLoader loader(dir + "digits.onnx", names, types, *net.F, &err);
    RETURN_IF_ERR(std::move(err));
    allocateAll(net);
    RETURN_IF_ERR(bindInput(net, *loader.getInputByName("input"), images));
    net.outputs.push_back(*loader.getOutputByName("output"));
    return Error::success();
  };
}

/// The profile of the small CNN over its committed input, recorded on the
/// interpreter (once).
const std::vector<NodeProfilingInfo> &smallCNNProfile() {
  static std::vector<NodeProfilingInfo> profile = [] {
    std::unique_ptr<Backend> B(createBackend("Interpreter"));
    LoadedNetwork net;
    EXPECT_FALSE(ERR_TO_BOOL(floatInputModel("small_cnn.onnx",
                                             "small_cnn.batch4.input.bin",
                                             {4, 3, 32, 32})(net)));
    LoweredInfoMap lowered;
    CompilationContext cctx(&net.bindings, &lowered);
    cctx.precisionConfiguration.quantizationMode =
        PrecisionConfiguration::QuantizationMode::Profile;
    EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(net.F, *B, cctx)));
    auto compiled = B->compile(net.F, cctx.backendOptions);
    EXPECT_TRUE(bool(compiled));
    allocateAll(net);
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(net.bindings)));
    EXPECT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    return quantization::generateNodeProfilingInfos(
        *context.getPlaceholderBindings(), net.F, lowered);
  }();
  return profile;
}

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
};

void PrintTo(const NetworkCase &c, std::ostream *os) { *os << c.name; }

/// Loads \p c, compiles it for \p backendName and runs it once; the tensors
/// of its outputs.
Expected<std::vector<Tensor>> runCase(const NetworkCase &c,
                                      const std::string &backendName,
                                      bool skipSupportCheck = false) {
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
  RETURN_IF_ERR(optimizeFunction(net.F, *B, cctx));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, B->compile(net.F, cctx.backendOptions));
  allocateAll(net);
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(net.bindings)));
  RETURN_IF_ERR(compiled->execute(&context));
  std::vector<Tensor> results;
  for (Placeholder *PH : net.outputs) {
    results.push_back(context.getPlaceholderBindings()->get(PH)->clone());
  }
  return results;
}

class CPUNetworks : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(CPUNetworks, GiveTheInterpretersResults) {
  const NetworkCase &c = GetParam();
  if (!c.refusesKind.empty()) {
    auto refused = runCase(c, "CPU", /*skipSupportCheck=*/true);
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
  auto cpu = runCase(c, "CPU");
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

std::vector<NetworkCase> allNetworks() {
  std::vector<NetworkCase> cases;
  // The kernels the later families bring, by the model that waits for them.
  // The kernels the later families bring, by the model that waits for them
  // (none now).
  const std::map<std::string, std::string> waiting = {};

  // The networks with a node kind that the LLVM backends do not compile.
  const std::map<std::string, std::string> refused = {
      {"conv_channelwise_quantized", "ChannelwiseQuantizedConvolution"},
      {"cumsum", "CumSum"},
      {"kernels_reduce", "CumSum"},
      {"quantize_linear", "Quantize"},
      {"cast", "ConvertTo"},
      {"convert_to", "ConvertTo"},
      {"unary_math", "Asin"},
      {"roi_align", "ROIAlign"},
      {"roi_align_half_pixel", "ROIAlign"},
      // The index arithmetic of the indices output, demoted to 32 bits:
      // the library subtracts float and i8 only.
      {"max_pool_indices", "Sub"},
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
  cases.push_back({"small_cnn_int16",
                   floatInputModel("small_cnn.onnx",
                                   "small_cnn.batch4.input.bin",
                                   {4, 3, 32, 32}),
                   Precision::Int16});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    All, CPUNetworks, ::testing::ValuesIn(allNetworks()),
    [](const ::testing::TestParamInfo<NetworkCase> &info) {
      return info.param.name;
    });

} // namespace
