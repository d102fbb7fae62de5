// kestrel on ONNX models of integer data, as exported image models take
// their pixels: a uint8 input cast to float and scaled, and a float input
// quantized to uint8, cast to UINT8 and dequantized, as PyTorch exports a
// quantized model. Each classifies an image on the interpreter and the CPU
// backend, its labels and values those of the pixels, and the uint8 model
// compiles into a bundle that takes its declared input type.

#include "KestrelTestSupport.h"

#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

const std::vector<int64_t> dims = {1, 1, 2, 3};

onnx::NodeProto *addNode(onnx::GraphProto *graph, const std::string &type,
                         const std::vector<std::string> &inputs,
                         const std::string &output) {
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type(type);
  node->set_name(output);
  for (const std::string &in : inputs) {
    node->add_input(in);
  }
  node->add_output(output);
  return node;
}

void addIntAttr(onnx::NodeProto *node, const std::string &name, int64_t v) {
  onnx::AttributeProto *a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

void addScalar(onnx::GraphProto *graph, const std::string &name, float v) {
  onnx::TensorProto *t = graph->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  t->add_float_data(v);
}

/// A model of graph \p name whose input x of \p dims and ONNX type
/// \p inputType goes through \p build to "v", flattened into the output y.
std::string writeModel(const ScratchDir &dir, const std::string &name,
                       int32_t inputType,
                       const std::function<void(onnx::GraphProto *)> &build) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name(name);
  onnx::ValueInfoProto *x = graph->add_input();
  x->set_name("x");
  auto *type = x->mutable_type()->mutable_tensor_type();
  type->set_elem_type(inputType);
  for (int64_t d : dims) {
    type->mutable_shape()->add_dim()->set_dim_value(d);
  }
  build(graph);
  addIntAttr(addNode(graph, "Flatten", {"v"}, "y"), "axis", 1);
  addFloatValue(graph->mutable_output(), "y", {1, 6});
  return dir.write(name + ".onnx", model.SerializeAsString());
}

/// uint8 pixels cast to float and scaled to [0, 1].
std::string writePixelsModel(const ScratchDir &dir) {
  return writeModel(dir, "pixels", onnx::TensorProto::UINT8,
                    [](onnx::GraphProto *g) {
                      addIntAttr(addNode(g, "Cast", {"x"}, "f"), "to",
                                 onnx::TensorProto::FLOAT);
                      addScalar(g, "k", 1.0f / 255);
                      addNode(g, "Mul", {"f", "k"}, "v");
                    });
}

/// A float input in [0, 1] quantized to uint8 by steps of 1/255, cast to
/// UINT8 and dequantized.
std::string writeQuantizedModel(const ScratchDir &dir) {
  return writeModel(dir, "quantized", onnx::TensorProto::FLOAT,
                    [](onnx::GraphProto *g) {
                      addScalar(g, "s", 1.0f / 255);
                      onnx::TensorProto *z = g->add_initializer();
                      z->set_name("z");
                      z->set_data_type(onnx::TensorProto::UINT8);
                      z->set_raw_data(std::string(1, '\0'));
                      addNode(g, "QuantizeLinear", {"x", "s", "z"}, "q");
                      addIntAttr(addNode(g, "Cast", {"q"}, "c"), "to",
                                 onnx::TensorProto::UINT8);
                      addNode(g, "DequantizeLinear", {"c", "s", "z"}, "v");
                    });
}

TEST(KestrelIntegerData, ModelsOfIntegerPixelsClassifyOnBothBackends) {
  ScratchDir dir;
  const std::vector<uint8_t> pixels = {10, 200, 30, 255, 0, 120};
  const std::string png = writeGreyPng(dir, "img.png", 3, 2, pixels);
  // Both models give pixel / 255, one rounding; the top three labels are
  // the brightest pixels.
  std::vector<size_t> order(pixels.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return pixels[a] > pixels[b]; });
  std::vector<std::string> labels;
  for (unsigned k = 0; k < 3; ++k) {
    labels.push_back(strFormat("Label-K%u: %zu (probability: %.4f)", k + 1,
                               order[k], double(pixels[order[k]]) / 255));
  }
  const struct {
    std::string model;
    const char *mode;
  } models[] = {{writePixelsModel(dir), "-image-mode=0to255"},
                {writeQuantizedModel(dir), "-image-mode=0to1"}};
  for (const auto &m : models) {
    for (const char *backend : {"Interpreter", "CPU"}) {
      SCOPED_TRACE(m.model + " on " + backend);
      ProgramResult r =
          runProgram({TARQ_KESTREL, "-m", m.model, "-model-input=x", m.mode,
                      "-topk=3", std::string("-backend=") + backend, png},
                     dir);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      for (const std::string &label : labels) {
        EXPECT_NE(r.out.find(label), std::string::npos) << label << r.out;
      }
    }
  }
}

TEST(KestrelIntegerData, AUInt8InputCompilesIntoABundleOfItsType) {
  ScratchDir dir;
  const std::string model = writePixelsModel(dir);
  // Without input files and with the input named alone, the bundle takes
  // the model's uint8 input.
  for (const std::vector<std::string> &inputs :
       {std::vector<std::string>{}, {"-model-input=x"}}) {
    SCOPED_TRACE(inputs.empty() ? "no -model-input" : inputs[0]);
    const std::string out = dir.path("bundle");
    llvm::sys::fs::remove_directories(out);
    std::vector<std::string> argv = {TARQ_KESTREL, "-m", model, "-backend=CPU",
                                     "-emit-bundle=" + out};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    ProgramResult r = runProgram(argv, dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(llvm::sys::fs::exists(out + "/pixels.o")) << r.out;
  }
}

} // namespace
