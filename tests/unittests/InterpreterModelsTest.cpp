// Whole ONNX models of element-wise mixes, selects, gathers, resizes,
// reductions and top-k, loaded and run on the interpreter through the
// execution engine, against the NumPy outputs that tests/models/
// make_kernel_models.py recorded when it made them.

#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tarq;

namespace {

std::string modelPath(const std::string &file) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/" + file;
}

std::string readBytes(const std::string &path) {
  auto buf = llvm::MemoryBuffer::getFile(path);
  EXPECT_TRUE(bool(buf)) << path;
  return buf ? (*buf)->getBuffer().str() : std::string();
}

struct TensorMeta {
  std::string name, type;
  std::vector<dim_t> shape;
};

std::vector<TensorMeta> metaList(const llvm::json::Object &o,
                                 llvm::StringRef key) {
  std::vector<TensorMeta> list;
  for (const llvm::json::Value &v : *o.getArray(key)) {
    const llvm::json::Object &t = *v.getAsObject();
    TensorMeta m{t.getString("name")->str(), t.getString("type")->str(), {}};
    for (const llvm::json::Value &d : *t.getArray("shape")) {
      m.shape.push_back(dim_t(*d.getAsInteger()));
    }
    list.push_back(m);
  }
  return list;
}

/// The elements of \p t as doubles, whatever its element kind.
std::vector<double> valuesOf(const Tensor &t) {
  std::vector<double> v(t.size());
  const char *p = t.getUnsafePtr();
  for (size_t i = 0; i < v.size(); ++i) {
    switch (t.getElementType()) {
    case ElemKind::FloatTy: {
      float f;
      std::memcpy(&f, p + 4 * i, 4);
      v[i] = f;
      break;
    }
    case ElemKind::Int32ITy: {
      int32_t x;
      std::memcpy(&x, p + 4 * i, 4);
      v[i] = x;
      break;
    }
    case ElemKind::Int64ITy: {
      int64_t x;
      std::memcpy(&x, p + 8 * i, 8);
      v[i] = double(x);
      break;
    }
    default:
      ADD_FAILURE() << "unexpected output kind " << t.getType().toString();
      return v;
    }
  }
  return v;
}

/// The reference values of \p file, stored as \p type.
std::vector<double> referenceOf(const std::string &file,
                                const std::string &type) {
  const std::string bytes = readBytes(file);
  std::vector<double> v;
  if (type == "float32") {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float f;
      std::memcpy(&f, bytes.data() + i, 4);
      v.push_back(f);
    }
  } else {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      int64_t x;
      std::memcpy(&x, bytes.data() + i, 8);
      v.push_back(double(x));
    }
  }
  return v;
}

class InterpreterModelsTest : public ::testing::TestWithParam<const char *> {};

// Pending: running a loaded model needs the interpreter backend registered
// under "Interpreter" and IR generation from graphs, which are not on main
// yet; enable this suite once they are (and once the importer loads Where,
// GatherElements, Resize, ArgMax, ArgMin, CumSum and TopK).
TEST_P(InterpreterModelsTest, MatchesNumPy) {
  const std::string name = GetParam();
  auto json = llvm::json::parse(readBytes(modelPath(name + ".json")));
  ASSERT_TRUE(bool(json)) << llvm::toString(json.takeError());
  const llvm::json::Object &meta = *json->getAsObject();
  const auto inputs = metaList(meta, "inputs");
  const auto outputs = metaList(meta, "outputs");

  ExecutionEngine EE("Interpreter");
  Function *F = EE.getModule().createFunction(name);
  Error err = Error::empty();
  ONNXModelLoader loader(modelPath(name + ".onnx"), {}, {}, *F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));

  PlaceholderBindings bindings;
  for (Placeholder *PH : EE.getModule().getPlaceholders()) {
    bindings.allocate(PH);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto PH = loader.getInputByName(inputs[i].name);
    ASSERT_TRUE(bool(PH)) << inputs[i].name;
    Tensor *T = bindings.get(*PH);
    const std::string bytes =
        readBytes(modelPath(name + ".in." + std::to_string(i) + ".bin"));
    ASSERT_EQ(bytes.size(), T->getSizeInBytes()) << inputs[i].name;
    std::memcpy(T->getUnsafePtr(), bytes.data(), bytes.size());
  }
  std::vector<Placeholder *> outs;
  for (const TensorMeta &m : outputs) {
    auto PH = loader.getOutputByName(m.name);
    ASSERT_TRUE(bool(PH)) << m.name;
    outs.push_back(*PH);
  }
  EE.compile(CompilationMode::Infer);
  EE.run(bindings);

  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i].name);
    const Tensor *T = bindings.get(outs[i]);
    EXPECT_EQ(T->dims().vec(), outputs[i].shape);
    const std::vector<double> got = valuesOf(*T);
    const std::vector<double> want = referenceOf(
        modelPath(name + ".out." + std::to_string(i) + ".bin"),
        outputs[i].type);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      if (outputs[i].type == "float32") {
        // Sums and library functions may differ from NumPy's in the last
        // places: a relative tolerance of 1e-5.
        EXPECT_NEAR(got[k], want[k], 1e-5 * std::max(1.0, std::fabs(want[k])))
            << "element " << k;
      } else {
        EXPECT_EQ(got[k], want[k]) << "element " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Models, InterpreterModelsTest,
                         ::testing::Values("kernels_elementwise",
                                           "kernels_select", "kernels_gather",
                                           "kernels_resize", "kernels_reduce",
                                           "kernels_topk"));

/// The committed fixtures are whole: every model has its files.
TEST(InterpreterModelFixtures, EveryModelHasItsFiles) {
  for (const char *name : {"kernels_elementwise", "kernels_select",
                           "kernels_gather", "kernels_resize",
                           "kernels_reduce", "kernels_topk"}) {
    SCOPED_TRACE(name);
    auto json = llvm::json::parse(readBytes(modelPath(std::string(name) +
                                                      ".json")));
    ASSERT_TRUE(bool(json)) << llvm::toString(json.takeError());
    const auto outputs = metaList(*json->getAsObject(), "outputs");
    for (size_t i = 0; i < outputs.size(); ++i) {
      size_t n = 1;
      for (dim_t d : outputs[i].shape) {
        n *= d;
      }
      const size_t width = outputs[i].type == "float32" ? 4 : 8;
      EXPECT_EQ(readBytes(modelPath(std::string(name) + ".out." +
                                    std::to_string(i) + ".bin"))
                    .size(),
                n * width);
    }
    EXPECT_FALSE(readBytes(modelPath(std::string(name) + ".onnx")).empty());
  }
}

} // namespace
