// The committed TFLite models of tests/models/tflite, one per operator family
// and the two digit classifiers, run on the interpreter and compared with
// the outputs that the reference runtime wrote for them (make_reference.js).

#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/TFLiteModelLoader.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <string>
#include <vector>

using namespace tarq;

namespace {

// Reads a JSON manifest of models and turns each entry into one parameterized test. The test loads
// the model into a fresh engine, copies the input files into the placeholders' tensors, compiles,
// runs, and compares each output with its file. Both sides of the comparison are widened to
// double, so one loop serves float, integer, bool and quantized outputs. File and parse failures
// come back as empty results, which the size checks in the tests turn into failures.
std::string modelPath(const std::string &file) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/tflite/" + file;
}

struct TensorSpec {
  std::string name, type, file, referenceFile, referenceType;
};

/// One entry of models.json: a model, its inputs and reference outputs.
struct ModelCase {
  std::string name, model;
  double tolerance{0};
  std::vector<TensorSpec> inputs, outputs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

std::vector<TensorSpec> specsOf(const llvm::json::Array *list) {
  std::vector<TensorSpec> specs;
  for (const llvm::json::Value &v : *list) {
    const llvm::json::Object &o = *v.getAsObject();
    TensorSpec s;
    s.name = o.getString("name")->str();
    s.type = o.getString("type")->str();
    s.file = o.getString("file")->str();
    s.referenceFile = o.getString("reference_file").getValueOr("").str();
    // An entry without a reference_type falls back to its own type, so one of type int8 is decoded
    // as int8.
    s.referenceType = o.getString("reference_type").getValueOr(s.type).str();
    specs.push_back(s);
  }
  return specs;
}

std::vector<ModelCase> readManifest() {
  auto buffer = llvm::MemoryBuffer::getFile(modelPath("models.json"));
  if (!buffer) {
    return {};
  }
  auto json = llvm::json::parse((*buffer)->getBuffer());
  if (!json) {
    // An llvm::Error must be consumed before it is destroyed, or builds with LLVM's error checks
    // abort.
    llvm::consumeError(json.takeError());
    return {};
  }
  std::vector<ModelCase> cases;
  for (const llvm::json::Value &v : *json->getAsArray()) {
    const llvm::json::Object &o = *v.getAsObject();
    ModelCase c;
    c.name = o.getString("name")->str();
    c.model = o.getString("model")->str();
    c.tolerance = *o.getNumber("tolerance");
    c.inputs = specsOf(o.getArray("inputs"));
    c.outputs = specsOf(o.getArray("outputs"));
    cases.push_back(c);
  }
  return cases;
}

std::string readFile(const std::string &file) {
  auto buffer = llvm::MemoryBuffer::getFile(modelPath(file));
  return buffer ? (*buffer)->getBuffer().str() : std::string();
}

/// The values of a reference file of element type \p type.
std::vector<double> referenceValues(const std::string &bytes,
                                    const std::string &type) {
  std::vector<double> values;
  // The argument only carries the element type to the generic lambda; its value is never used.
  auto read = [&](auto zero) {
    using T = decltype(zero);
    // Stops before an incomplete last element: 10 bytes of float32 give two values and the last
    // two bytes are dropped.
    for (size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
      T v;
      std::memcpy(&v, bytes.data() + i, sizeof(T));
      values.push_back(double(v));
    }
  };
  if (type == "float32") {
    read(float());
  } else if (type == "int32") {
    read(int32_t());
  } else if (type == "int64") {
    read(int64_t());
  } else if (type == "int8") {
    read(int8_t());
  } else if (type == "uint8" || type == "bool") {
    read(uint8_t());
  } else if (type == "int16") {
    read(int16_t());
  }
  // A type that matches no branch gives an empty vector, which the caller sees as a different
  // element count.
  return values;
}

/// The real values that a tarq output tensor holds: quantized elements
/// through their scale and offset.
std::vector<double> realValues(const Tensor &T) {
  std::vector<double> values;
  const Type &ty = T.getType();
  size_t n = T.getRealNumElements();
  auto read = [&](auto zero) {
    using E = decltype(zero);
    auto H = const_cast<Tensor &>(T).getHandle<E>();
    for (size_t i = 0; i < n; ++i) {
      double v = double(H.raw(i));
      if (ty.isQuantizedType()) {
        // With scale 0.5 and offset -10, a stored -4 becomes (-4 + 10) * 0.5 = 3.
        v = (v - ty.getOffset()) * ty.getScale();
      }
      values.push_back(v);
    }
  };
  switch (ty.getElementType()) {
  case ElemKind::FloatTy:
    read(float());
    break;
  case ElemKind::Int8QTy:
    read(int8_t());
    break;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    read(int32_t());
    break;
  case ElemKind::Int64ITy:
    read(int64_t());
    break;
  case ElemKind::BoolTy:
    read(bool());
    break;
  default:
    ADD_FAILURE() << "unexpected output kind " << ty.getElementName().str();
  }
  return values;
}

class TFLiteReferenceTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TFLiteReferenceTest, InterpreterAgreesWithReferenceRuntime) {
  const ModelCase &c = GetParam();
  ExecutionEngine EE("Interpreter");
  Function *F = EE.getModule().createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(modelPath(c.model), F, &err);
  // Stops here on a load error, because the placeholder lookups below depend on a loaded model.
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err))) << c.model;

  PlaceholderBindings bindings;
  for (const TensorSpec &in : c.inputs) {
    Placeholder *PH = loader.getInputPlaceholderMap().lookup(in.name);
    ASSERT_NE(PH, nullptr) << in.name;
    Tensor *T = bindings.allocate(PH);
    std::string bytes = readFile(in.file);
    // The sizes must match before the raw copy, which would otherwise overrun the tensor or leave
    // part of it unset. An unreadable file arrives as zero bytes and is caught here too.
    ASSERT_EQ(bytes.size(), T->getSizeInBytes()) << in.file;
    std::memcpy(T->getUnsafePtr(), bytes.data(), bytes.size());
  }
  std::vector<Placeholder *> outputs;
  for (const TensorSpec &out : c.outputs) {
    Placeholder *PH = loader.getOutputPlaceholderMap().lookup(out.name);
    ASSERT_NE(PH, nullptr) << out.name;
    bindings.allocate(PH);
    // Keeps the manifest's order, so outputs[i] belongs to c.outputs[i] in the comparison after
    // the run.
    outputs.push_back(PH);
  }
  EE.compile(CompilationMode::Infer);
  EE.run(bindings);

  for (size_t i = 0; i < c.outputs.size(); ++i) {
    const TensorSpec &out = c.outputs[i];
    const Tensor &T = *bindings.get(outputs[i]);
    std::vector<double> got = realValues(T);
    std::vector<double> want =
        referenceValues(readFile(out.file), out.referenceType);
    ASSERT_EQ(got.size(), want.size()) << out.name;
    // Quantized outputs: the tolerance counts quantization steps; float
    // outputs: an absolute tolerance that grows with the value.
    const Type &ty = T.getType();
    bool quantized = ty.isQuantizedType();
    for (size_t k = 0; k < got.size(); ++k) {
      // With tolerance 1 and scale 0.5 the limit is 0.50005: one step off passes despite rounding,
      // two steps fail. A float output with tolerance 0.001 and expected value 9 may differ by
      // 0.01.
      double allowed = quantized ? c.tolerance * ty.getScale() * 1.0001
                                 : c.tolerance * (1.0 + std::fabs(want[k]));
      double error = std::fabs(got[k] - want[k]);
      // Written as a negation so that a NaN difference fails, since any ordered comparison with
      // NaN is false.
      if (!(error <= allowed)) {
        ADD_FAILURE() << out.name << "[" << k << "]: " << got[k] << " vs "
                      << want[k] << " (allowed " << allowed << ")";
        // Reports only the first mismatch of an output; the outputs after it are still compared.
        break;
      }
    }
  }
}

// GoogleTest accepts only letters, digits and underscores here, so "a-b.c" becomes "a_b_c". Names
// must stay distinct after this replacement, because duplicate test names are rejected.
std::string caseName(const ::testing::TestParamInfo<ModelCase> &info) {
  std::string name = info.param.name;
  for (char &ch : name) {
    // The cast matters where char is signed: passing a negative value other than EOF to
    // std::isalnum is undefined.
    if (!std::isalnum(static_cast<unsigned char>(ch))) {
      ch = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Models, TFLiteReferenceTest,
                         ::testing::ValuesIn(readManifest()), caseName);

TEST(TFLiteReferenceTest, ManifestListsEveryFamily) {
  // A manifest that fails to parse would leave the suite above empty.
  EXPECT_GE(readManifest().size(), 40u);
}

} // namespace
