// ONNX operators whose definition decides every element, on every backend:
// the models of tests/models/onnx_definitions (written by
// tests/models/make_onnx_definitions.py, which checks ONNX Runtime's
// outputs against the definitions written out in NumPy) give ONNX Runtime's
// outputs bit for bit, with ONNX's element types and shapes, on the
// Interpreter and on the CPU backend at both vector widths (the 512-bit
// code skips on hosts without AVX-512). They hold Range (ONNX Runtime's
// count, the running sum, every element type), ScatterND with negative
// indices known only when the function runs, MaxPool with Indices of Y's
// shape counted in the channel-first input, ConstantOfShape and Pad of
// integers that float does not hold and of the narrower kinds, and tensors
// of every element type read from raw_data and from their typed fields.
// ScatterND indices outside [-dim, dim) end the run with an error on every
// backend.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"
#include "NetworkLoaders.h"
#include "ONNXTestModel.h"

#include "tarq/Importer/ONNXModelLoader.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace tarq;
using namespace tarq::test_networks;

namespace {

const std::string definitionsDir = modelsDir + "/onnx_definitions";

/// Where a model runs: the Interpreter, or the CPU backend at the host's
/// default vector width or built for 512-bit vectors.
enum class Target { Interpreter, CPU, CPU512 };

const char *nameOf(Target t) {
  switch (t) {
  case Target::Interpreter:
    return "Interpreter";
  case Target::CPU:
    return "CPU";
  case Target::CPU512:
    return "CPU512";
  }
  return "";
}

/// The CPU backend built for 512-bit vectors while the object lives.
struct Vectors512 {
  llvm_test::ScopedOption target{"target", "x86_64-pc-linux-gnu"};
  llvm_test::ScopedOption cpu{"mcpu", "x86-64-v4"};
};

/// Skips the 512-bit code on hosts that cannot run it; true when skipped.
bool skipWithout512(Target t) {
  return t == Target::CPU512 && !tarq::test::hostRunsX86_64V4();
}

/// Element \p i of \p T for a message.
std::string elementText(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    return strFormat("%.9g", double(T.getHandle<float>().raw(i)));
  case ElemKind::Float64Ty:
    return strFormat("%.17g", T.getHandle<double>().raw(i));
  case ElemKind::Int16QTy:
    return std::to_string(T.getHandle<int16_t>().raw(i));
  case ElemKind::Int32ITy:
    return std::to_string(T.getHandle<int32_t>().raw(i));
  case ElemKind::Int64ITy:
    return std::to_string(T.getHandle<int64_t>().raw(i));
  default:
    return "an element of " + T.getType().toString();
  }
}

/// Why \p got is not \p want bit for bit, or "".
std::string difference(const std::string &name, const Tensor &got,
                       const onnx::TensorProto &wantProto) {
  Tensor want;
  if (ERR_TO_BOOL(loadTensor(wantProto, &want), false)) {
    return name + ": the expected tensor does not load";
  }
  if (onnxDataTypeOfElemKind(got.getElementType()) != wantProto.data_type() ||
      got.dims() != want.dims()) {
    return name + " is " + got.getType().toString() + ", ONNX's " +
           want.getType().toString();
  }
  const size_t width = got.getType().getElementSize();
  for (size_t i = 0, e = got.size(); i < e; ++i) {
    if (std::memcmp(got.getUnsafePtr() + i * width,
                    want.getUnsafePtr() + i * width, width)) {
      return name + ": element " + std::to_string(i) + " is " +
             elementText(got, i) + ", ONNX Runtime's " + elementText(want, i);
    }
  }
  return "";
}

/// A parsed tensor file of the fixtures: its initializers.
Expected<onnx::GraphProto> tensorsOf(const std::string &file) {
  onnx::GraphProto g;
  const std::string bytes = readBytes(file);
  RETURN_ERR_IF_NOT(!bytes.empty() && g.ParseFromString(bytes),
                    "cannot read " + file);
  return g;
}

/// Loads the fixture \p name as the tools do (folding on the interpreter),
/// binds its inputs, runs it on \p target and compares every output with
/// ONNX Runtime's: "" when all are the same.
std::string runFixture(const std::string &name, Target target) {
  const std::string base = definitionsDir + "/" + name;
  LoadedNetwork net;
  net.F = net.M.createFunction("main");
  std::unique_ptr<ONNXModelLoader> loader;
  {
    FoldingScope folding(false);
    Error err = Error::empty();
    loader = std::make_unique<ONNXModelLoader>(
        base + ".onnx", llvm::ArrayRef<const char *>(),
        llvm::ArrayRef<TypeRef>(), *net.F, &err);
    if (err) {
      return "load: " + ERR_TO_STRING(std::move(err), false);
    }
  }
  allocateAll(net);
  auto inputs = tensorsOf(base + ".inputs.pb");
  auto outputs = tensorsOf(base + ".outputs.pb");
  if (!inputs || !outputs) {
    return "the fixture's tensor files do not read";
  }
  for (const onnx::TensorProto &t : inputs->initializer()) {
    auto PH = loader->getInputByName(t.name());
    Tensor T;
    if (!PH || ERR_TO_BOOL(loadTensor(t, &T), false) ||
        ERR_TO_BOOL(bindInput(net, *PH, T), false)) {
      return "input " + t.name() + " does not bind";
    }
  }
  for (const onnx::TensorProto &t : outputs->initializer()) {
    auto PH = loader->getOutputByName(t.name());
    if (!PH) {
      return "no output " + t.name();
    }
    net.outputs.push_back(*PH);
  }
  std::unique_ptr<Vectors512> vectors;
  if (target == Target::CPU512) {
    vectors = std::make_unique<Vectors512>();
  }
  std::unique_ptr<Backend> B(
      createBackend(target == Target::Interpreter ? "Interpreter" : "CPU"));
  CompilationContext cctx(&net.bindings, nullptr);
  auto results = compileAndRun(*B, net, cctx);
  if (!results) {
    return "run: " + ERR_TO_STRING(results.takeError(), false);
  }
  std::string why;
  for (int i = 0, e = outputs->initializer_size(); i < e && why.empty(); ++i) {
    why = difference(outputs->initializer(i).name(), (*results)[size_t(i)],
                     outputs->initializer(i));
  }
  return why;
}

struct Fixture {
  const char *name;
  /// Empty: the CPU backend runs the model. Otherwise what its refusal
  /// says (it has no float64, float16 or bfloat16 kernels, and copies no
  /// uint8 or int16 into a larger tensor).
  const char *cpuRefusal = "";
};

const Fixture fixtures[] = {
    {"range_float"},
    {"range_integers"},
    {"range_double", "Unsupported node(s) found after optimizing Function main "
                     "for backend CPU: Save node tenths_save"},
    {"scatter_nd_negative_indices"},
    {"max_pool_indices_1d"},
    {"max_pool_indices_2d"},
    {"constant_of_shape_integers"},
    {"pad_integers"},
    {"tensor_fields"},
    {"tensor_fields_wide", "Unsupported node(s) found after optimizing "
                           "Function main for backend CPU: Save node"},
    {"constant_of_shape_kinds"},
    {"constant_of_shape_wide_kinds", "Unsupported node(s) found after "
                                     "optimizing Function main for backend "
                                     "CPU: Save node"},
    {"pad_int8"},
    {"pad_shifts"},
    {"pad_int16", "Unsupported node(s) found after optimizing Function main "
                  "for backend CPU"},
    {"pad_uint8"},
};

void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }
void PrintTo(Target t, std::ostream *os) { *os << nameOf(t); }

using FixtureOnTarget = std::tuple<Fixture, Target>;

class ONNXDefinitions : public ::testing::TestWithParam<FixtureOnTarget> {};

TEST_P(ONNXDefinitions, GiveOnnxRuntimesOutputsBitForBit) {
  const Fixture &f = std::get<0>(GetParam());
  const Target target = std::get<1>(GetParam());
  if (skipWithout512(target)) {
    GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "
                    "lacks";
  }
  const std::string why = runFixture(f.name, target);
  if (target != Target::Interpreter && *f.cpuRefusal) {
    EXPECT_NE(why.find(f.cpuRefusal), std::string::npos) << why;
    return;
  }
  EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ONNXDefinitions,
    ::testing::Combine(::testing::ValuesIn(fixtures),
                       ::testing::Values(Target::Interpreter, Target::CPU,
                                         Target::CPU512)),
    [](const ::testing::TestParamInfo<FixtureOnTarget> &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             nameOf(std::get<1>(info.param));
    });

TEST(ONNXDefinitionsFixtures, TheTableListsEveryFixture) {
  std::vector<std::string> listed;
  for (const Fixture &f : fixtures) {
    listed.push_back(f.name);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(test::fileStems(definitionsDir, ".onnx"), listed);
}

TEST(ONNXDefinitionsFixtures, AnotherValueIsReported) {
  // The comparison is no formality: one element that differs in its last
  // bit is named.
  auto outputs = tensorsOf(definitionsDir + "/range_float.outputs.pb");
  ASSERT_TRUE(bool(outputs));
  const onnx::TensorProto &want = outputs->initializer(0);
  Tensor got;
  ASSERT_FALSE(ERR_TO_BOOL(loadTensor(want, &got), false));
  EXPECT_EQ(difference("tenths", got, want), "");
  auto H = got.getHandle<float>();
  H.raw(3) = std::nextafter(H.raw(3), 1.0f);
  EXPECT_EQ(difference("tenths", got, want),
            "tenths: element 3 is 0.300000042, ONNX Runtime's 0.300000012");
}

//===----------------------------------------------------------------------===//
// ScatterND indices outside [-dim, dim)
//===----------------------------------------------------------------------===//

struct BadIndexCase {
  const char *why;
  int64_t index;
  /// What the Interpreter says of it.
  const char *interpreterSays;
};

class ONNXScatterNDBadIndices : public ::testing::TestWithParam<Target> {};

TEST_P(ONNXScatterNDBadIndices, EndTheRunNamingTheInstruction) {
  const Target target = GetParam();
  if (skipWithout512(target)) {
    GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "
                    "lacks";
  }
  const BadIndexCase cases[] = {
      {"one past the end", 4, "index 4 is out of range [-4, 4)"},
      {"one before the first from the end", -5,
       "index -5 is out of range [-4, 4)"},
      {"far beyond", int64_t(1) << 40,
       "index 1099511627776 is out of range [-4, 4)"},
  };
  for (const BadIndexCase &c : cases) {
    SCOPED_TRACE(c.why);
    onnx_test::TestModel m;
    m.input("data", {4, 3});
    m.input("indices", {2, 1}, onnx::TensorProto::INT64);
    m.input("updates", {2, 3});
    m.node(onnx_test::makeOp("ScatterND", {"data", "indices", "updates"}, {"y"},
                             "scatter"));
    m.output("y");
    ASSERT_EQ(onnx_test::messageOf(m.load()), "success");
    PlaceholderBindings bindings;
    for (Placeholder *PH : m.mod.getPlaceholders()) {
      bindings.allocate(PH)->zero();
    }
    auto indices = m.loader->getInputByName("indices");
    ASSERT_TRUE(bool(indices));
    auto H = bindings.get(*indices)->getHandle<int64_t>();
    H.raw(0) = -4;
    H.raw(1) = c.index;
    auto output = m.loader->getOutputByName("y");
    ASSERT_TRUE(bool(output));
    std::unique_ptr<Vectors512> vectors;
    if (target == Target::CPU512) {
      vectors = std::make_unique<Vectors512>();
    }
    llvm_test::BackendOutcome run = llvm_test::runOnBackend(
        target == Target::Interpreter ? "Interpreter" : "CPU", m.F, bindings,
        {*output});
    ASSERT_NE(run.error, "") << "the bad index ran";
    EXPECT_NE(run.error.find("RUNTIME_ERROR"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find("scatter"), std::string::npos) << run.error;
    const std::string says = target == Target::Interpreter
                                 ? c.interpreterSays
                                 : "Run-time check failed in the kernel "
                                   "libjit_scatterdata";
    EXPECT_NE(run.error.find(says), std::string::npos) << run.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ONNXScatterNDBadIndices,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });

//===----------------------------------------------------------------------===//
// ConstantOfShape of every element type
//===----------------------------------------------------------------------===//

/// A value of ConstantOfShape: its data type, its element's bytes, how the
/// typed field holds it, and whether the CPU backend can save the result.
struct FillCase {
  const char *why;
  int32_t dataType;
  std::string element;
  std::function<void(onnx::TensorProto &)> typed;
  bool cpuSaves;
};

std::string bytesOf16(uint16_t bits) {
  return std::string{char(bits & 0xff), char(bits >> 8)};
}

std::vector<FillCase> fillCases() {
  using TP = onnx::TensorProto;
  auto int32 = [](int32_t v) { return [v](TP &t) { t.add_int32_data(v); }; };
  const double tiny = 5e-324;
  std::string tinyBytes(8, '\0');
  std::memcpy(&tinyBytes[0], &tiny, 8);
  return {
      {"bool true", TP::BOOL, std::string(1, '\x01'), int32(1), true},
      {"int8 least", TP::INT8, std::string(1, '\x80'), int32(-128), true},
      {"int16 least", TP::INT16, bytesOf16(0x8000), int32(-32768), true},
      {"uint8 largest", TP::UINT8, std::string(1, '\xff'), int32(255), true},
      {"double least subnormal", TP::DOUBLE, tinyBytes,
       [=](TP &t) { t.add_double_data(tiny); }, false},
      {"float16 NaN with a payload", TP::FLOAT16, bytesOf16(0x7e01),
       int32(0x7e01), false},
      {"float16 -0", TP::FLOAT16, bytesOf16(0x8000), int32(0x8000), false},
      {"bfloat16 NaN with a payload", TP::BFLOAT16, bytesOf16(0x7fc1),
       int32(0x7fc1), false},
      {"bfloat16 least subnormal", TP::BFLOAT16, bytesOf16(0x0001),
       int32(0x0001), false},
  };
}

class ONNXConstantOfShapeKinds : public ::testing::TestWithParam<Target> {};

// Every element of the result is the value, bit for bit, from raw_data and
// from the typed field; the CPU backend, which saves none of the float16,
// bfloat16 or float64 kinds, says so by name.
TEST_P(ONNXConstantOfShapeKinds, FillEveryElementWithTheValue) {
  const Target target = GetParam();
  if (skipWithout512(target)) {
    GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "
                    "lacks";
  }
  for (const FillCase &c : fillCases()) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (raw ? " in raw_data" : " typed"));
      onnx::TensorProto value;
      value.set_data_type(c.dataType);
      value.add_dims(1);
      if (raw) {
        value.set_raw_data(c.element);
      } else {
        c.typed(value);
      }
      onnx_test::TestModel m;
      m.ints("shape", {2}, {2, 3});
      m.node(onnx_test::makeOp("ConstantOfShape", {"shape"}, {"y"}, "fill",
                               {onnx_test::tensorAttr("value", value)}));
      m.output("y");
      ASSERT_EQ(onnx_test::messageOf(m.load()), "success");
      auto output = m.loader->getOutputByName("y");
      ASSERT_TRUE(bool(output));
      std::unique_ptr<Vectors512> vectors;
      if (target == Target::CPU512) {
        vectors = std::make_unique<Vectors512>();
      }
      PlaceholderBindings bindings;
      llvm_test::BackendOutcome run = llvm_test::runOnBackend(
          target == Target::Interpreter ? "Interpreter" : "CPU", m.F,
          bindings, {*output});
      if (target != Target::Interpreter && !c.cpuSaves) {
        EXPECT_NE(run.error.find("for backend CPU: Save node y_save"),
                  std::string::npos)
            << run.error;
        continue;
      }
      ASSERT_EQ(run.error, "");
      ASSERT_EQ(run.outputs.size(), 1u);
      const Tensor &T = run.outputs[0];
      EXPECT_EQ(onnxDataTypeOfElemKind(T.getElementType()), c.dataType);
      EXPECT_EQ(T.dims().vec(), std::vector<dim_t>({2, 3}));
      std::string want;
      for (int i = 0; i < 6; ++i) {
        want += c.element;
      }
      EXPECT_EQ(std::string(T.getUnsafePtr(), T.getSizeInBytes()), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ONNXConstantOfShapeKinds,
                         ::testing::Values(Target::Interpreter, Target::CPU,
                                           Target::CPU512),
                         [](const ::testing::TestParamInfo<Target> &info) {
                           return std::string(nameOf(info.param));
                         });


} // namespace
