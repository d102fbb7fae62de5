// A Relu or Clip left in float between quantized layers, quantized under
// every schema and precision and run on both backends: through the library
// (profile recorded on the interpreter, then quantized and compiled) and
// through kestrel (-dump-profile, then -load-profile with the schema and the
// precision). A symmetric schema gives the narrowed range a negative half,
// so the activation must stay.

#include "KestrelTestSupport.h"
#include "NetworkLoaders.h"
#include "NumpyTestFiles.h"
#include "QuantizationSchemas.h"

#include "tarq/Quantization/Base/Base.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::quantization_test;
using namespace tarq::test_networks;
using tarq::testing_support::ScratchDir;
using tarq::testing_support::runProgram;

namespace {

constexpr dim_t width = 8;

/// y = FC(act(FC(x, -I)), I): the activation of -x between two quantized
/// layers; "relu" or "relu6" (Clip[0, 6]).
Loader negatedActivationNet(const std::string &act, std::vector<float> x) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    auto *in = net.M.createPlaceholder(
        ElemKind::FloatTy, {dim_t(x.size()) / width, width}, "x", false);
    auto layer = [&](NodeValue v, float diagonal, const char *name) {
      auto *w = net.M.createConstant(ElemKind::FloatTy, {width, width}, "w");
      auto *b = net.M.createConstant(ElemKind::FloatTy, {width}, "b");
      auto W = w->getPayloadMutable().getHandle<float>();
      W.clear(0.0f);
      for (dim_t i = 0; i < width; ++i) {
        W.at({i, i}) = diagonal;
      }
      b->getPayloadMutable().zero();
      return F->createFullyConnected(name, v, w, b)->getResult();
    };
    NodeValue v = layer(in, -1.0f, "neg");
    v = act == "relu" ? F->createRELU("act", v)->getResult()
                      : F->createClip("act", v, 0.0f, 6.0f)->getResult();
    v = layer(v, 1.0f, "id");
    net.outputs.push_back(F->createSave("y", v)->getPlaceholder());
    allocateAll(net);
    auto H = net.bindings.get(in)->getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      H.raw(i) = x[i];
    }
    return Error::success();
  };
}

/// Both signs in [-8, 7.5], steps of 0.5: the profile's input.
std::vector<float> profileInput() {
  std::vector<float> x;
  for (int i = 0; i < 32; ++i) {
    x.push_back(0.5f * float(i) - 8.0f);
  }
  return x;
}

/// Positive values only, where the activation gives 0 everywhere, then a
/// row of each sign.
std::vector<float> runInput() {
  std::vector<float> x;
  for (int i = 0; i < 16; ++i) {
    x.push_back(0.25f + 0.375f * float(i));
  }
  for (int i = 0; i < 16; ++i) {
    x.push_back(float(i % 2 ? 1 : -1) * (0.5f + 0.4f * float(i)));
  }
  return x;
}

const ElemKind precisions[] = {ElemKind::Int8QTy, ElemKind::Int16QTy};

TEST(QuantizedActivationBetweenLayers, KeepsItsRangeUnderEverySchema) {
  for (const char *act : {"relu", "relu6"}) {
    LoadedNetwork profiled;
    ASSERT_FALSE(
        ERR_TO_BOOL(negatedActivationNet(act, profileInput())(profiled)));
    const std::vector<NodeProfilingInfo> profile =
        recordProfile("Interpreter", profiled);
    for (const SchemaCase &s : schemas) {
      for (ElemKind precision : precisions) {
        for (const char *backend : {"Interpreter", "CPU"}) {
          SCOPED_TRACE(std::string(act) + " " + s.name + " " +
                       Type::getElementName(precision).str() + " " + backend);
          LoadedNetwork net;
          const std::vector<float> x = runInput();
          ASSERT_FALSE(ERR_TO_BOOL(negatedActivationNet(act, x)(net)));
          std::unique_ptr<Backend> B(createBackend(backend));
          LoweredInfoMap lowered;
          CompilationContext cctx(&net.bindings, &lowered);
          PrecisionConfiguration &prec = cctx.precisionConfiguration;
          prec.quantizationMode =
              PrecisionConfiguration::QuantizationMode::Quantize;
          prec.quantizationConfiguration.infos = profile;
          prec.quantizationConfiguration.schema = s.schema;
          prec.quantizationConfiguration.precision = precision;
          auto out = compileAndRun(*B, net, cctx);
          ASSERT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
          auto H = (*out)[0].getHandle<float>();
          // Three layers, each off by at most one step of a range of 16
          // (the coarsest: int8 at a power-of-two scale of 1/8).
          const float tolerance = 0.4f;
          for (size_t i = 0; i < x.size(); ++i) {
            float want = std::max(-x[i], 0.0f);
            if (std::string(act) == "relu6") {
              want = std::min(want, 6.0f);
            }
            EXPECT_NEAR(H.raw(i), want, tolerance) << "x = " << x[i];
          }
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Through kestrel
//===----------------------------------------------------------------------===//

onnx::TensorProto *addInitializer(onnx::GraphProto *graph,
                                  const std::string &name,
                                  onnx::TensorProto::DataType type,
                                  const std::vector<int64_t> &dims) {
  onnx::TensorProto *t = graph->add_initializer();
  t->set_name(name);
  t->set_data_type(type);
  for (int64_t d : dims) {
    t->add_dims(d);
  }
  return t;
}

void addNode(onnx::GraphProto *graph, const std::string &op,
             const std::vector<std::string> &inputs, const std::string &out) {
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type(op);
  for (const std::string &in : inputs) {
    node->add_input(in);
  }
  node->add_output(out);
}

/// An ONNX classifier of a 1x1x2x5 image: output = Gemm(act(Gemm(x, -I)),
/// I) with x the image flattened to 1x10.
std::string writeNegatedActivationModel(const ScratchDir &dir,
                                        const std::string &act) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("negated");
  testing_support::addFloatValue(graph->mutable_input(), "input", {1, 1, 2, 5});
  testing_support::addFloatValue(graph->mutable_output(), "output", {1, 10});
  onnx::TensorProto *shape =
      addInitializer(graph, "shape", onnx::TensorProto::INT64, {2});
  shape->add_int64_data(1);
  shape->add_int64_data(10);
  for (float diagonal : {-1.0f, 1.0f}) {
    onnx::TensorProto *w =
        addInitializer(graph, diagonal < 0 ? "wneg" : "wid",
                       onnx::TensorProto::FLOAT, {10, 10});
    for (int i = 0; i < 100; ++i) {
      w->add_float_data(i % 11 == 0 ? diagonal : 0.0f);
    }
  }
  onnx::TensorProto *b =
      addInitializer(graph, "b", onnx::TensorProto::FLOAT, {10});
  for (int i = 0; i < 10; ++i) {
    b->add_float_data(0.0f);
  }
  addNode(graph, "Reshape", {"input", "shape"}, "flat");
  addNode(graph, "Gemm", {"flat", "wneg", "b"}, "neg");
  if (act == "relu") {
    addNode(graph, "Relu", {"neg"}, "act");
  } else {
    onnx::TensorProto *lo =
        addInitializer(graph, "lo", onnx::TensorProto::FLOAT, {});
    lo->add_float_data(0.0f);
    onnx::TensorProto *hi =
        addInitializer(graph, "hi", onnx::TensorProto::FLOAT, {});
    hi->add_float_data(6.0f);
    addNode(graph, "Clip", {"neg", "lo", "hi"}, "act");
  }
  addNode(graph, "Gemm", {"act", "wid", "b"}, "output");
  return dir.write(act + ".onnx", model.SerializeAsString());
}

/// Every probability that kestrel printed.
std::vector<float> probabilitiesOf(const std::string &out) {
  std::vector<float> values;
  const std::regex number("probability: (-?[0-9.]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), number), end;
       it != end; ++it) {
    values.push_back(std::stof((*it)[1].str()));
  }
  return values;
}

/// y = act(FC(x, I)): a layer whose result a Clip to [lo, hi] bounds, or a
/// LeakyRelu of slope lo (\p leaky) takes.
Loader clippedLayerNet(float lo, float hi, std::vector<float> x,
                       bool leaky = false) {
  return [=](LoadedNetwork &net) -> Error {
    net.F = net.M.createFunction("main");
    Function *F = net.F;
    auto *in = net.M.createPlaceholder(
        ElemKind::FloatTy, {dim_t(x.size()) / width, width}, "x", false);
    auto *w = net.M.createConstant(ElemKind::FloatTy, {width, width}, "w");
    auto *b = net.M.createConstant(ElemKind::FloatTy, {width}, "b");
    auto W = w->getPayloadMutable().getHandle<float>();
    W.clear(0.0f);
    for (dim_t i = 0; i < width; ++i) {
      W.at({i, i}) = 1.0f;
    }
    b->getPayloadMutable().zero();
    NodeValue v = F->createFullyConnected("fc", in, w, b)->getResult();
    v = leaky ? F->createLeakyRELU("leaky", v, lo)->getResult()
              : F->createClip("clip", v, lo, hi)->getResult();
    net.outputs.push_back(F->createSave("y", v)->getPlaceholder());
    allocateAll(net);
    auto H = net.bindings.get(in)->getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      H.raw(i) = x[i];
    }
    return Error::success();
  };
}

/// The outputs of \p load on \p backend, quantized to int8 from \p profile
/// under symmetric_with_power2_scale.
Expected<std::vector<Tensor>>
runPower2Int8(const char *backend, const Loader &load,
              const std::vector<NodeProfilingInfo> &profile) {
  LoadedNetwork net;
  RETURN_IF_ERR(load(net));
  std::unique_ptr<Backend> B(createBackend(backend));
  LoweredInfoMap lowered;
  CompilationContext cctx(&net.bindings, &lowered);
  PrecisionConfiguration &prec = cctx.precisionConfiguration;
  prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
  prec.quantizationConfiguration.infos = profile;
  prec.quantizationConfiguration.schema =
      quantization::SymmetricWithPower2Scale;
  prec.quantizationConfiguration.precision = ElemKind::Int8QTy;
  return compileAndRun(*B, net, cctx);
}

// The bounds of a Clip quantized from a profile are the result's nearest
// codes: [1.8516, 2.0735] at a scale of 2^-5 is codes 59 and 66, 1.84375
// and 2.0625. Quantized on grids of their own (the Clip lowered to a Max
// and a Min of splats before the quantization), the floor became 1.875.
TEST(QuantizedClipBounds, AreTheResultsNearestCodesOnBothBackends) {
  const float lo = 1.8516f, hi = 2.0735f;
  LoadedNetwork profiled;
  ASSERT_FALSE(ERR_TO_BOOL(clippedLayerNet(lo, hi, profileInput())(profiled)));
  const std::vector<NodeProfilingInfo> profile =
      recordProfile("Interpreter", profiled);
  std::vector<float> x;
  for (int i = 0; i < 16; ++i) {
    x.push_back(-7.5f + 0.5f * float(i));
  }
  for (int i = 0; i < 16; ++i) {
    x.push_back(2.5f + 0.25f * float(i));
  }
  for (const char *backend : {"Interpreter", "CPU"}) {
    SCOPED_TRACE(backend);
    auto out = runPower2Int8(backend, clippedLayerNet(lo, hi, x), profile);
    ASSERT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
    auto H = (*out)[0].getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(H.raw(i), x[i] < lo ? 1.84375f : 2.0625f) << "x = " << x[i];
    }
  }
}

// A LeakyRelu quantized from a profile multiplies by its slope as it
// stands and rounds once: 0.2 x onto the result's grid of 2^-4 (a range of
// [-1.6, 7.5] under symmetric_with_power2_scale), never near a half for x
// on a grid of 0.5. Lowered before the quantization, the slope was a splat
// on a grid of its own (0.1992) and the product rounded twice.
TEST(QuantizedLeakyReluSlope, IsTheSlopeAsItStandsOnBothBackends) {
  LoadedNetwork profiled;
  ASSERT_FALSE(ERR_TO_BOOL(
      clippedLayerNet(0.2f, 0.0f, profileInput(), /*leaky=*/true)(profiled)));
  const std::vector<NodeProfilingInfo> profile =
      recordProfile("Interpreter", profiled);
  std::vector<float> x = profileInput();
  for (const char *backend : {"Interpreter", "CPU"}) {
    SCOPED_TRACE(backend);
    auto out = runPower2Int8(
        backend, clippedLayerNet(0.2f, 0.0f, x, /*leaky=*/true), profile);
    ASSERT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
    auto H = (*out)[0].getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      const double y = x[i] >= 0 ? x[i] : 0.2 * double(x[i]);
      EXPECT_EQ(H.raw(i), float(std::round(y * 16) / 16)) << "x = " << x[i];
    }
  }
}

TEST(QuantizedActivationBetweenLayers, KestrelPrintsNoNegativeProbability) {
  ScratchDir dir;
  // Grey levels 20 to 140: positive inputs in [0.08, 0.55] under 0to1, so
  // that the activation of -x is 0 everywhere.
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 10; ++i) {
    pixels.push_back(uint8_t(20 + 12 * i));
  }
  const std::string image =
      testing_support::writeGreyPng(dir, "grey.png", 5, 2, pixels);
  for (const char *act : {"relu", "relu6"}) {
    const std::string model = writeNegatedActivationModel(dir, act);
    const std::string profile = dir.path(std::string(act) + ".yaml");
    const std::vector<std::string> common = {
        TARQ_KESTREL, "-m", model, "-model-input=input", "-image-mode=0to1"};
    std::vector<std::string> record = common;
    record.push_back("-dump-profile=" + profile);
    record.push_back(image);
    const auto recorded = runProgram(record, dir);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    for (const SchemaCase &s : schemas) {
      for (const char *precision : {"Int8", "Int16"}) {
        for (const char *backend : {"Interpreter", "CPU"}) {
          SCOPED_TRACE(std::string(act) + " " + s.name + " " + precision +
                       " " + backend);
          std::vector<std::string> run = common;
          for (const std::string &option :
               {"-load-profile=" + profile,
                std::string("-quantization-schema=") + s.name,
                std::string("-quantization-precision=") + precision,
                std::string("-backend=") + backend, std::string("-topk=3"),
                image}) {
            run.push_back(option);
          }
          const auto r = runProgram(run, dir);
          ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
          const std::vector<float> p = probabilitiesOf(r.out);
          ASSERT_EQ(p.size(), 3u) << r.out;
          // The activation's 0 is exact in every quantized type.
          for (float v : p) {
            EXPECT_EQ(v, 0.0f) << r.out;
          }
        }
      }
    }
  }
}

/// A float initializer of \p dims with values from a fixed sequence in
/// [-scale, scale).
void addWeights(onnx::GraphProto *graph, const std::string &name,
                const std::vector<int64_t> &dims, float scale,
                uint32_t &state) {
  onnx::TensorProto *t =
      addInitializer(graph, name, onnx::TensorProto::FLOAT, dims);
  int64_t n = 1;
  for (int64_t d : dims) {
    n *= d;
  }
  for (int64_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    t->add_float_data(scale * (float(state >> 8) / float(1u << 23) - 1.0f));
  }
}

onnx::NodeProto *addNodeWithInts(onnx::GraphProto *graph, const std::string &op,
                                 const std::vector<std::string> &inputs,
                                 const std::vector<std::string> &outputs,
                                 const std::string &attr,
                                 const std::vector<int64_t> &values) {
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type(op);
  for (const std::string &in : inputs) {
    node->add_input(in);
  }
  for (const std::string &out : outputs) {
    node->add_output(out);
  }
  if (!attr.empty()) {
    onnx::AttributeProto *a = node->add_attribute();
    a->set_name(attr);
    a->set_type(values.size() == 1 && attr == "axis"
                    ? onnx::AttributeProto::INT
                    : onnx::AttributeProto::INTS);
    if (a->type() == onnx::AttributeProto::INT) {
      a->set_i(values[0]);
    } else {
      for (int64_t v : values) {
        a->add_ints(v);
      }
    }
  }
  return node;
}

/// A ShuffleNet unit as an ONNX classifier of a 1x4x6x6 tensor: the
/// channels split in two, one half through Conv and Relu, joined again and
/// shuffled (Reshape, Transpose, Reshape), then average and Gemm to three
/// outputs.
std::string writeShuffleNetUnit(const ScratchDir &dir) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("shuffle");
  testing_support::addFloatValue(graph->mutable_input(), "input", {1, 4, 6, 6});
  testing_support::addFloatValue(graph->mutable_output(), "output", {1, 3});
  uint32_t state = 7;
  addWeights(graph, "w", {2, 2, 1, 1}, 1.0f, state);
  addWeights(graph, "b", {2}, 0.2f, state);
  addWeights(graph, "wfc", {3, 4}, 1.0f, state);
  addWeights(graph, "bfc", {3}, 0.2f, state);
  for (const auto &shape : std::vector<std::pair<std::string,
                                                 std::vector<int64_t>>>{
           {"groups", {1, 2, 2, 6, 6}}, {"joined", {1, 4, 6, 6}}}) {
    onnx::TensorProto *t =
        addInitializer(graph, shape.first, onnx::TensorProto::INT64,
                       {int64_t(shape.second.size())});
    for (int64_t d : shape.second) {
      t->add_int64_data(d);
    }
  }
  addNodeWithInts(graph, "Split", {"input"}, {"left", "right"}, "axis", {1});
  addNode(graph, "Conv", {"right", "w", "b"}, "conv");
  addNode(graph, "Relu", {"conv"}, "relu");
  addNodeWithInts(graph, "Concat", {"left", "relu"}, {"cat"}, "axis", {1});
  addNode(graph, "Reshape", {"cat", "groups"}, "g");
  addNodeWithInts(graph, "Transpose", {"g"}, {"t"}, "perm", {0, 2, 1, 3, 4});
  addNode(graph, "Reshape", {"t", "joined"}, "shuffled");
  addNode(graph, "GlobalAveragePool", {"shuffled"}, "pool");
  addNode(graph, "Flatten", {"pool"}, "flat");
  onnx::NodeProto *gemm =
      addNodeWithInts(graph, "Gemm", {"flat", "wfc", "bfc"}, {"output"}, "",
                      {});
  onnx::AttributeProto *transB = gemm->add_attribute();
  transB->set_name("transB");
  transB->set_type(onnx::AttributeProto::INT);
  transB->set_i(1);
  return dir.write("shuffle.onnx", model.SerializeAsString());
}

TEST(ShuffleNetUnit, KestrelRunsItQuantizedToInt16UnderEverySchema) {
  ScratchDir dir;
  // Both signs: the Relu has something to cut.
  std::vector<float> values;
  for (int i = 0; i < 144; ++i) {
    values.push_back(std::sin(0.7f * float(i)));
  }
  const std::string input =
      dir.write("input.npy", testing_support::npyFile(
                                 "<f4", "(1, 4, 6, 6)",
                                 testing_support::bytesOf(values)));
  const std::string model = writeShuffleNetUnit(dir);
  const std::string profile = dir.path("shuffle.yaml");
  const std::vector<std::string> common = {
      TARQ_KESTREL, "-m", model, "-model-input=input",
      "-image-layout=NonImage", "-topk=3"};
  std::vector<std::string> record = common;
  record.push_back("-dump-profile=" + profile);
  record.push_back(input);
  const auto recorded = runProgram(record, dir);
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  std::vector<std::string> plain = common;
  plain.push_back(input);
  const auto inFloat = runProgram(plain, dir);
  ASSERT_EQ(inFloat.exitCode, 0) << inFloat.err;
  std::vector<float> floatOutputs = probabilitiesOf(inFloat.out);
  ASSERT_EQ(floatOutputs.size(), 3u) << inFloat.out;
  std::sort(floatOutputs.begin(), floatOutputs.end());
  for (const SchemaCase &s : schemas) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> run = common;
    for (const std::string &option :
         {"-load-profile=" + profile,
          std::string("-quantization-schema=") + s.name,
          std::string("-quantization-precision=Int16"), input}) {
      run.push_back(option);
    }
    const auto r = runProgram(run, dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<float> p = probabilitiesOf(r.out);
    ASSERT_EQ(p.size(), 3u) << r.out;
    std::sort(p.begin(), p.end());
    // Sixteen bits keep the outputs within a hundredth of the float run's,
    // which prints four places.
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_NEAR(p[i], floatOutputs[i], 0.01) << r.out;
    }
  }
}

} // namespace
