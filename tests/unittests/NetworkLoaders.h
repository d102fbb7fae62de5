#ifndef TARQ_TESTS_UNITTESTS_NETWORKLOADERS_H
#define TARQ_TESTS_UNITTESTS_NETWORKLOADERS_H

// The networks that the CPU tests run on every backend, each loaded into a
// fresh module with its committed inputs bound: the operator models, the
// kernel mixes, the models with one float input, the digit classifier over
// its ten images, and the profile of the small CNN that quantizes it.
// Including files define TARQ_TEST_MODELS_DIR and TARQ_EXAMPLES_DIR.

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

#include "ONNXReferenceRunner.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace test_networks {

inline const std::string modelsDir = TARQ_TEST_MODELS_DIR;

inline std::string readBytes(const std::string &path) {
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
inline Error bindInput(LoadedNetwork &net, Placeholder *PH, const Tensor &T) {
  Tensor *bound = net.bindings.get(PH);
  RETURN_ERR_IF_NOT(bound, "no tensor for " + PH->getName().str());
  RETURN_ERR_IF_NOT(bound->getSizeInBytes() == T.getSizeInBytes(),
                    "input " + PH->getName().str() + " has another size");
  std::memcpy(bound->getUnsafePtr(), T.getUnsafePtr(), T.getSizeInBytes());
  return Error::success();
}

inline void allocateAll(LoadedNetwork &net) {
  for (Placeholder *PH : net.M.getPlaceholders()) {
    if (!net.bindings.get(PH)) {
      net.bindings.allocate(PH);
    }
  }
}

/// Loader-side folding on the interpreter, as the tools register it.
inline Error foldOnInterpreter(Function &F, PlaceholderBindings &bindings) {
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
inline Loader operatorModel(const std::string &name, bool folding) {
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
inline Loader floatInputModel(const std::string &model, const std::string &input,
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
inline Loader kernelMixModel(const std::string &name) {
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
inline Loader digitsModel() {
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

/// Optimizes \p net for \p B with \p cctx, compiles and runs it once: its
/// outputs.
inline Expected<std::vector<Tensor>>
compileAndRun(const Backend &B, LoadedNetwork &net, CompilationContext &cctx) {
  RETURN_IF_ERR(optimizeFunction(net.F, B, cctx));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, B.compile(net.F, cctx.backendOptions));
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

/// The quantization profile of \p net over its bound inputs, recorded in
/// one run on \p backendName (\p net is used up).
inline std::vector<NodeProfilingInfo>
recordProfile(const std::string &backendName, LoadedNetwork &net) {
  std::unique_ptr<Backend> B(createBackend(backendName));
  LoweredInfoMap lowered;
  CompilationContext cctx(&net.bindings, &lowered);
  cctx.precisionConfiguration.quantizationMode =
      PrecisionConfiguration::QuantizationMode::Profile;
  EXPECT_FALSE(ERR_TO_BOOL(optimizeFunction(net.F, *B, cctx)));
  auto compiled = B->compile(net.F, cctx.backendOptions);
  EXPECT_TRUE(bool(compiled));
  if (!compiled) {
    return {};
  }
  allocateAll(net);
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(net.bindings)));
  EXPECT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
  return quantization::generateNodeProfilingInfos(
      *context.getPlaceholderBindings(), net.F, lowered);
}

/// The profile of the small CNN over its committed input, recorded on the
/// interpreter (once).
inline const std::vector<NodeProfilingInfo> &smallCNNProfile() {
  static std::vector<NodeProfilingInfo> profile = [] {
    LoadedNetwork net;
    EXPECT_FALSE(ERR_TO_BOOL(floatInputModel("small_cnn.onnx",
                                             "small_cnn.batch4.input.bin",
                                             {4, 3, 32, 32})(net)));
    return recordProfile("Interpreter", net);
  }();
  return profile;
}

} // namespace test_networks
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_NETWORKLOADERS_H
