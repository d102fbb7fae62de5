// The table of small TFLite models over the builtin operators the importer
// loads (tests/models/tflite_operators, written by
// tests/models/make_tflite_operator_models.py): their options, tensor types
// and edge values, with the reference runtime's outputs as the expected
// values. Every case runs on the Interpreter and on the CPU backend, and on
// each it either gives the expected outputs (the shapes the model declares,
// quantized outputs in the model's scale within the case's number of steps,
// float outputs within its tolerance, integers and booleans exactly), or is
// one of the known refusals below, with a message that names its operator.
// A wrong value, a crash or another refusal fails.

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/TFLiteModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "TFLiteTestModels.h"
#include "TestHelpers.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Regex.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const std::string tableDir =
    std::string(TARQ_TEST_MODELS_DIR) + "/tflite_operators";

/// A tensor of a case: the type the model declares and the values.
struct TableTensor {
  std::string name, type;
  std::vector<dim_t> shape;
  std::string bytes;
  bool quantized{false};
  double scale{0};
  int64_t zeroPoint{0};
};

struct TableCase {
  std::string name, op, model, reference;
  int64_t steps{0};
  double rtol{0}, atol{0};
  std::vector<TableTensor> inputs, outputs;
};

std::vector<TableTensor> tensorsOf(const llvm::json::Array *list) {
  std::vector<TableTensor> tensors;
  for (const llvm::json::Value &v : *list) {
    const llvm::json::Object &o = *v.getAsObject();
    TableTensor t;
    t.name = o.getString("name")->str();
    t.type = o.getString("type")->str();
    for (const llvm::json::Value &d : *o.getArray("shape")) {
      t.shape.push_back(dim_t(*d.getAsInteger()));
    }
    t.bytes = llvm::fromHex(*o.getString("data"));
    if (auto scale = o.getNumber("scale")) {
      t.quantized = true;
      t.scale = *scale;
      t.zeroPoint = *o.getInteger("zero_point");
    }
    tensors.push_back(std::move(t));
  }
  return tensors;
}

/// The cases of \p op, from its file OPERATOR.json.
std::vector<TableCase> readCases(const std::string &op) {
  std::vector<TableCase> cases;
  auto buffer = llvm::MemoryBuffer::getFile(tableDir + "/" + op + ".json");
  if (!buffer) {
    ADD_FAILURE() << "cannot read the cases of " << op;
    return cases;
  }
  auto json = llvm::json::parse((*buffer)->getBuffer());
  if (!json || !json->getAsArray()) {
    if (!json) {
      llvm::consumeError(json.takeError());
    }
    ADD_FAILURE() << "the cases of " << op << " do not parse";
    return cases;
  }
  for (const llvm::json::Value &v : *json->getAsArray()) {
    const llvm::json::Object &o = *v.getAsObject();
    TableCase c;
    c.name = o.getString("name")->str();
    c.op = o.getString("operator")->str();
    c.model = o.getString("model")->str();
    c.reference = o.getString("reference")->str();
    const llvm::json::Object &tol = *o.getObject("tolerance");
    c.steps = *tol.getInteger("steps");
    c.rtol = *tol.getNumber("rtol");
    c.atol = *tol.getNumber("atol");
    c.inputs = tensorsOf(o.getArray("inputs"));
    c.outputs = tensorsOf(o.getArray("outputs"));
    cases.push_back(std::move(c));
  }
  return cases;
}

/// The operators of the table, by its files.
std::vector<std::string> tableOperators() {
  return test::fileStems(tableDir, ".json");
}

/// Copies the values of \p t into \p T, the tensor of its placeholder: a
/// UINT8 tensor that the importer reads as int8 moves by 128.
Error bindInput(const TableTensor &t, Tensor &T) {
  RETURN_ERR_IF_NOT(T.getSizeInBytes() == t.bytes.size(),
                    "the input " + t.name + " has another size");
  std::memcpy(T.getUnsafePtr(), t.bytes.data(), t.bytes.size());
  if (t.type == "uint8" && T.getElementType() == ElemKind::Int8QTy) {
    auto *bytes = reinterpret_cast<uint8_t *>(T.getUnsafePtr());
    for (size_t i = 0; i < t.bytes.size(); ++i) {
      bytes[i] ^= 0x80;
    }
  }
  return Error::success();
}

void allocateAll(Module &M, PlaceholderBindings &bindings) {
  for (Placeholder *PH : M.getPlaceholders()) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH);
    }
  }
}

/// Loads, compiles and runs \p c on \p backendName; its outputs in order.
Expected<std::vector<Tensor>> runCase(const TableCase &c,
                                      const std::string &backendName) {
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(tableDir + "/" + c.model, F, &err);
  RETURN_IF_ERR(std::move(err));
  PlaceholderBindings bindings;
  allocateAll(M, bindings);
  for (const TableTensor &t : c.inputs) {
    Placeholder *PH = loader.getInputPlaceholderMap().lookup(t.name);
    RETURN_ERR_IF_NOT(PH, "no placeholder for the input " + t.name);
    RETURN_IF_ERR(bindInput(t, *bindings.get(PH)));
  }
  std::vector<Placeholder *> outputs;
  for (const TableTensor &t : c.outputs) {
    Placeholder *PH = loader.getOutputPlaceholderMap().lookup(t.name);
    RETURN_ERR_IF_NOT(PH, "no placeholder for the output " + t.name);
    outputs.push_back(PH);
  }
  std::unique_ptr<Backend> B(createBackend(backendName));
  CompilationContext cctx(&bindings, nullptr);
  RETURN_IF_ERR(optimizeFunction(F, *B, cctx));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, B->compile(F, cctx.backendOptions));
  // The optimizer may have added placeholders.
  allocateAll(M, bindings);
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(bindings)));
  RETURN_IF_ERR(compiled->execute(&context));
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(context.getPlaceholderBindings()->get(PH)->clone());
  }
  return results;
}

/// Element \p i of the values of a case tensor of type \p type.
double caseValue(const std::string &bytes, const std::string &type, size_t i) {
  auto read = [&](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, bytes.data() + i * sizeof(v), sizeof(v));
    return double(v);
  };
  if (type == "float32") {
    return read(float());
  }
  if (type == "int8") {
    return read(int8_t());
  }
  if (type == "uint8" || type == "bool") {
    return read(uint8_t());
  }
  if (type == "int32") {
    return read(int32_t());
  }
  if (type == "int64") {
    return read(int64_t());
  }
  return std::nan("");
}

size_t caseElementSize(const std::string &type) {
  if (type == "float32" || type == "int32") {
    return 4;
  }
  return type == "int64" ? 8 : 1;
}

/// Whether \p kind is what the importer makes of a tensor of \p type.
bool kindFits(ElemKind kind, const std::string &type) {
  if (type == "float32") {
    return kind == ElemKind::FloatTy;
  }
  if (type == "int8" || type == "uint8") {
    return kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy;
  }
  if (type == "int32") {
    return kind == ElemKind::Int32ITy;
  }
  if (type == "int64") {
    return kind == ElemKind::Int64ITy;
  }
  return type == "bool" && kind == ElemKind::BoolTy;
}

/// Why \p got is not the expected output \p want under the case's
/// tolerance, or "".
std::string difference(const TableCase &c, const TableTensor &want,
                       const Tensor &got) {
  const Type &ty = got.getType();
  if (!kindFits(ty.getElementType(), want.type)) {
    return want.name + ": the type is " + ty.toString() + ", the model's " +
           want.type;
  }
  // A scalar of the model is a tensor of one element.
  std::vector<dim_t> shape = want.shape;
  if (shape.empty()) {
    shape = {1};
  }
  if (got.dims() != llvm::makeArrayRef(shape)) {
    return want.name + ": the shape is " + ty.toString() + ", not the model's";
  }
  const size_t n = want.bytes.size() / caseElementSize(want.type);
  if (got.size() != n) {
    return want.name + ": another number of elements";
  }
  if (want.quantized && float(ty.getScale()) != float(want.scale)) {
    return want.name + ": the scale is " + ty.toString() + ", not the model's";
  }
  // The importer reads a UINT8 tensor as int8 with its offset moved.
  const double offset = want.quantized ? double(ty.getOffset()) : 0;
  const double zeroPoint = want.quantized ? double(want.zeroPoint) : 0;
  const bool exact = c.rtol == 0 && c.atol == 0;
  for (size_t i = 0; i < n; ++i) {
    const double a = test::elementOf(got, i) - offset;
    const double b = caseValue(want.bytes, want.type, i) - zeroPoint;
    bool close;
    if (want.quantized) {
      close = std::fabs(a - b) <= double(c.steps);
    } else if (want.type != "float32") {
      close = a == b;
    } else if (std::isnan(a) || std::isnan(b)) {
      close = std::isnan(a) && std::isnan(b);
    } else if (exact || std::isinf(b)) {
      // The sign of a zero is left open (MAXIMUM of 0 and -0).
      close = a == b;
    } else {
      close = std::fabs(a - b) <= c.atol + c.rtol * std::fabs(b);
    }
    if (!close) {
      return strFormat("%s: element %zu is %.9g, the expected %.9g%s",
                       want.name.c_str(), i, a, b,
                       want.quantized ? " (steps from the zero point)" : "");
    }
  }
  return "";
}

/// The code and message of an error's text, without its stack.
std::string firstLines(const std::string &text) {
  size_t p = text.find("Error message: ");
  if (p == std::string::npos) {
    return text;
  }
  return text.substr(p, text.find('\n', p) - p);
}

/// Cases that are refused, by the importer or by a backend without the
/// kernel: a pattern of case names, the backend ("" for both) and what the
/// refusal says. Every other case must run; one of these that runs must
/// give the reference's values.
struct KnownRefusal {
  const char *cases, *backend, *says;
};

const KnownRefusal knownRefusals[] = {
    // The importer's refusals of options it does not implement.
    {"strided_slice_.*_(stride2|negative_stride|reverse_all)", "",
     "Only stride 1 is currently supported!"},
    {"strided_slice_f32_(ellipsis|new_axis)", "",
     "Begin/end/strides length invalid!"},
    {"strided_slice_f32_out_of_range", "",
     "Begin/end values out of the input's range!"},
    {"resize_.*_half_pixel", "",
     "Option 'half_pixel_centers' is not supported!"},
    {"resize_.*_align_corners", "", "Option 'align_corners' is not supported!"},
    // A rank-0 index, which the importer reads as [1].
    {"gather_f32_scalar_index", "", "Expected output type incorrect!"},
    {"fully_connected_i8_per_axis", "",
     "is quantized per axis, which only the filter and bias of a convolution "
     "can be!"},
    // Kernels the backends do not have.
    {"softmax_(i8|u8)_beta.*", "Interpreter", "SoftMax node SOFTMAX"},
    {"log_softmax_(i8|u8)", "", "node LOG_SOFTMAX"},
    // uint8 has no lookup table.
    {"tanh_u8", "", "node "},
    {"hard_swish_(i8|u8)", "Interpreter", "HardSwish node HARD_SWISH"},
    {"(abs|neg|sqrt|rsqrt)_i8", "CPU", "node "},
    {"(pow|select|arg_max|arg_min)_i32", "", "node "},
    {"transpose_i32_4d", "CPU", "Transpose node TRANSPOSE"},
    {"cast_i32_to_bool", "CPU", "ConvertTo node CAST"},
};

/// Whether the refusal \p message of \p c on \p backendName is known.
bool isKnownRefusal(const TableCase &c, const std::string &backendName,
                    const std::string &message) {
  for (const KnownRefusal &k : knownRefusals) {
    if (llvm::Regex(std::string("^(") + k.cases + ")$").match(c.name) &&
        (!*k.backend || backendName == k.backend) &&
        message.find(k.says) != std::string::npos) {
      return true;
    }
  }
  return false;
}

/// Runs \p c on \p backendName: "" when it holds, else what went wrong.
/// \p refusals collects the cases refused as known.
std::string check(const TableCase &c, const std::string &backendName,
                  std::vector<std::string> &refusals) {
  auto outputs = runCase(c, backendName);
  if (!outputs) {
    const std::string message = ERR_TO_STRING(outputs.takeError(), false);
    // The operator's message names its type, and the nodes made for it
    // carry its name, which is its type where its output is the model's.
    if (message.find(c.op) == std::string::npos) {
      return "refused without naming the operator: " + firstLines(message);
    }
    if (!isKnownRefusal(c, backendName, message)) {
      return "refused: " + firstLines(message);
    }
    refusals.push_back(c.name + ": " + firstLines(message));
    return "";
  }
  if (outputs->size() != c.outputs.size()) {
    return "another number of outputs";
  }
  for (size_t i = 0; i < c.outputs.size(); ++i) {
    std::string why = difference(c, c.outputs[i], (*outputs)[i]);
    if (!why.empty()) {
      return why + " (reference: " + c.reference + ")";
    }
  }
  return "";
}

class TFLiteOperatorTable : public ::testing::TestWithParam<std::string> {};

TEST_P(TFLiteOperatorTable, CasesGiveTheReferenceOutputsOrAreRefusedByName) {
  const std::vector<TableCase> cases = readCases(GetParam());
  ASSERT_FALSE(cases.empty());
  for (const char *backendName : {"Interpreter", "CPU"}) {
    std::vector<std::string> refusals;
    for (const TableCase &c : cases) {
      EXPECT_EQ(c.op, GetParam()) << c.name;
      const std::string why = check(c, backendName, refusals);
      if (!why.empty()) {
        ADD_FAILURE() << c.name << " on " << backendName << ": " << why;
      }
    }
    std::cout << GetParam() << " on " << backendName << ": " << cases.size()
              << " cases, " << refusals.size() << " refused\n";
    for (const std::string &r : refusals) {
      std::cout << "  " << r << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operators, TFLiteOperatorTable,
                         ::testing::ValuesIn(tableOperators()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           return info.param;
                         });

TEST(TFLiteOperatorTableCoverage,
     HasCasesOfEveryBuiltinOperatorTheImporterTakes) {
  // The importer takes a builtin code when its refusal of a one-operator
  // model is not the one of unsupported codes.
  const std::vector<std::string> ops = tableOperators();
  const std::set<std::string> have(ops.begin(), ops.end());
  unsigned taken = 0;
  for (int code = tflite::BuiltinOperator_MIN;
       code <= tflite::BuiltinOperator_MAX; ++code) {
    if (code == tflite::BuiltinOperator_CUSTOM) {
      continue;
    }
    tflite_test::ModelBuilder b;
    int x = b.input("x", {1, 2, 2, 1});
    int y = b.tensor("y", {1, 2, 2, 1});
    b.output(y);
    b.op(tflite::BuiltinOperator(code), {x}, {y});
    const std::string name =
        tflite::EnumNameBuiltinOperator(tflite::BuiltinOperator(code));
    if (tflite_test::loadMessage(b).find("Operator type '" + name +
                                         "' is not supported!") !=
        std::string::npos) {
      continue;
    }
    ++taken;
    EXPECT_TRUE(have.count(name)) << name;
  }
  // The builtin codes of the importer's dispatch but CUSTOM.
  EXPECT_EQ(taken, 71u);
}

TEST(TFLiteOperatorTableCoverage, WrongValuesAndOtherRefusalsAreFailures) {
  // The checks are no formality: a quantized output moved by one step
  // beyond the case's tolerance fails, and so does a refusal that the table
  // does not expect or that does not name the operator.
  const std::vector<TableCase> cases = readCases("CONV_2D");
  const TableCase *quantized = nullptr;
  for (const TableCase &c : cases) {
    if (c.name == "conv_2d_i8_per_axis_same_s1_relu") {
      quantized = &c;
    }
  }
  ASSERT_NE(quantized, nullptr);
  std::vector<std::string> refusals;
  EXPECT_EQ(check(*quantized, "Interpreter", refusals), "");
  TableCase moved = *quantized;
  TableTensor &out = moved.outputs[0];
  ASSERT_EQ(out.type, "int8");
  // A code away from the type's ends, so that the move is not clipped.
  size_t i = 0;
  while (out.bytes[i] < -100 || out.bytes[i] > 100) {
    ++i;
  }
  out.bytes[i] = char(out.bytes[i] + moved.steps + 1);
  EXPECT_NE(check(moved, "Interpreter", refusals).find("element"),
            std::string::npos);

  EXPECT_FALSE(isKnownRefusal(*quantized, "CPU", ""));
  TableCase unknown = *quantized;
  unknown.name = "conv_2d_not_known";
  EXPECT_FALSE(isKnownRefusal(unknown, "CPU", "Only stride 1"));
  TableCase strided = unknown;
  strided.name = "strided_slice_f32_stride2";
  EXPECT_TRUE(
      isKnownRefusal(strided, "CPU", "Only stride 1 is currently supported!"));
  EXPECT_FALSE(isKnownRefusal(strided, "CPU", "another refusal"));
}

} // namespace
