// ONNX integer data and the requantizations of quantized models on the
// interpreter and on the CPU backend at both vector widths: the operator
// models of tests/models/operators (make_operator_models.py) that cast
// integer inputs, initializers and computed values, dequantize them under
// other parameters, save a uint8 output through a Flatten, clip to a single
// value, concatenate values rounded at other scales, and a network that
// PyTorch quantized and exported at two opsets, each against its committed
// outputs (ONNX Runtime's or PyTorch's) under the manifest's tolerance.

#include "BackendTargets.h"
#include "NetworkLoaders.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test;
using namespace tarq::test_networks;

namespace {

struct ModelCase {
  std::string name;
  bool folding = false;
  onnx_test::Tolerance tolerance;
};

/// The models, with the tolerance and the folding the manifest gives them.
std::vector<ModelCase> modelCases() {
  const char *names[] = {
      "cast_integer_data",
      "dequantize_linear_other_parameters",
      "qdq_uint8_flatten_output",
      "clip_single_value",
      "clip_single_value_attributes",
      "qdq_concat_input_scales",
      "qdq_concat_conv_branches",
      "pytorch_quantized_net_opset13",
      "pytorch_quantized_net_opset17",
  };
  std::vector<ModelCase> cases;
  auto manifest =
      llvm::json::parse(readBytes(modelsDir + "/operators/manifest.json"));
  EXPECT_TRUE(bool(manifest)) << "the manifest does not parse";
  if (!manifest || !manifest->getAsArray()) {
    return cases;
  }
  for (const char *name : names) {
    bool found = false;
    for (const llvm::json::Value &v : *manifest->getAsArray()) {
      const llvm::json::Object &o = *v.getAsObject();
      if (o.getString("name").getValueOr("") != name) {
        continue;
      }
      ModelCase c;
      c.name = name;
      c.folding = o.getBoolean("folding").getValueOr(false);
      c.tolerance.rtol = o.getNumber("rtol").getValueOr(1e-5);
      c.tolerance.atol = o.getNumber("atol").getValueOr(1e-6);
      c.tolerance.intTolerance =
          int(o.getInteger("int_tolerance").getValueOr(0));
      cases.push_back(c);
      found = true;
    }
    EXPECT_TRUE(found) << name << " is not in the manifest";
  }
  return cases;
}

class ONNXIntegerModelsBackends : public OnTargets {};

TEST_P(ONNXIntegerModelsBackends, GiveTheCommittedOutputs) {
  onnx_test::FunctionRunner runner =
      [this](Function &F, PlaceholderBindings &bindings) -> Error {
    std::unique_ptr<Backend> B = backend();
    std::unique_ptr<CompiledFunction> compiled;
    ASSIGN_VALUE_OR_RETURN_ERR(compiled, llvm_test::compileFunction(*B, &F));
    return llvm_test::runOnce(*compiled, bindings);
  };
  const std::vector<ModelCase> cases = modelCases();
  ASSERT_EQ(cases.size(), 9u);
  for (const ModelCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = modelsDir + "/operators/" + c.name;
    FoldingScope folding(c.folding);
    EXPECT_EQ(ERR_TO_STRING(onnx_test::runAndCompare(
                                runner, base + ".onnx", base + ".inputs.pb",
                                base + ".outputs.pb", c.tolerance),
                            false),
              "success");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ONNXIntegerModelsBackends,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });

} // namespace
