// The table of small ONNX models over every ONNX operator type the importer
// loads (tests/models/operator_table, written by
// tests/models/make_operator_table.py): their attributes, optional inputs,
// operator sets, element types and edge values, with ONNX Runtime's
// outputs as the expected values. Every case runs on the Interpreter and on
// the CPU backend, and on each it either gives the expected outputs (the
// element types ONNX gives them, the same shapes, and float values within
// the case's tolerance, or the same bits where the case asks for them;
// integers and booleans exactly), or is refused, at load, compile or run
// time, with a message that names its node (by name or operator type). A
// wrong value, a crash or a refusal that does not say which node fails.

#include "tarq/Importer/ONNXModelLoader.h"

#include "NetworkLoaders.h"
#include "TestHelpers.h"

#include "llvm/ADT/StringRef.h"
#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test_networks;

namespace {

const std::string tableDir = modelsDir + "/operator_table";

/// One case of the table.
struct TableCase {
  std::string name;
  std::string model;
  std::vector<onnx::TensorProto> inputs, outputs;
  double rtol = 0, atol = 0;
  std::string reference;
  /// What a refusal of the case must say where one is allowed, by backend
  /// ("" for every backend).
  std::map<std::string, std::string> refusals;
  /// The names and operator types of the model's nodes, and the names of
  /// its graph inputs and outputs.
  std::set<std::string> nodeNames, opTypes, valueNames;
};

std::vector<TableCase> readTable(const std::string &file) {
  std::vector<TableCase> cases;
  onnx::GraphProto g;
  const std::string bytes = readBytes(file);
  if (bytes.empty() || !g.ParseFromString(bytes)) {
    ADD_FAILURE() << "cannot read " << file;
    return cases;
  }
  for (const onnx::NodeProto &n : g.node()) {
    TableCase c;
    c.name = n.name();
    for (const onnx::AttributeProto &a : n.attribute()) {
      if (a.name() == "model") {
        c.model = a.s();
      } else if (a.name() == "inputs") {
        c.inputs.assign(a.tensors().begin(), a.tensors().end());
      } else if (a.name() == "outputs") {
        c.outputs.assign(a.tensors().begin(), a.tensors().end());
      } else if (a.name() == "rtol") {
        c.rtol = a.f();
      } else if (a.name() == "atol") {
        c.atol = a.f();
      } else if (a.name() == "reference") {
        c.reference = a.s();
      } else if (llvm::StringRef(a.name()).startswith("refusal")) {
        // "refusal", or "refusal_" and the backend's name.
        c.refusals[llvm::StringRef(a.name()).drop_front(7).ltrim('_').str()] =
            a.s();
      }
    }
    onnx::ModelProto m;
    if (!m.ParseFromString(c.model)) {
      ADD_FAILURE() << c.name << ": the model does not parse";
      continue;
    }
    for (const onnx::NodeProto &node : m.graph().node()) {
      c.nodeNames.insert(node.name());
      c.opTypes.insert(node.op_type());
    }
    for (const auto *values : {&m.graph().input(), &m.graph().output()}) {
      for (const onnx::ValueInfoProto &v : *values) {
        c.valueNames.insert(v.name());
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

/// The groups of cases in \p dir, by its files.
std::vector<std::string> tableGroups(const std::string &dir) {
  return test::fileStems(dir, ".pb");
}

/// The operator types of the table, by its files.
std::vector<std::string> tableOperators() { return tableGroups(tableDir); }

/// Element \p i of \p T as a number: stored integers of quantized kinds.
long double valueAt(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    return T.getHandle<float>().raw(i);
  case ElemKind::Float16Ty:
    return float(T.getHandle<float16>().raw(i));
  case ElemKind::BFloat16Ty:
    return float(T.getHandle<bfloat16>().raw(i));
  case ElemKind::Float64Ty:
    return T.getHandle<double>().raw(i);
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8ITy:
    return T.getHandle<uint8_t>().raw(i);
  case ElemKind::Int16QTy:
    return T.getHandle<int16_t>().raw(i);
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return T.getHandle<int32_t>().raw(i);
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    return T.getHandle<int64_t>().raw(i);
  case ElemKind::BoolTy:
    return T.getHandle<bool>().raw(i);
  default:
    return std::nanl("");
  }
}

/// Why \p got is not \p want under the case's tolerance, or "".
std::string difference(const TableCase &c, const std::string &name,
                       const Tensor &got, const onnx::TensorProto &wantProto) {
  Tensor want;
  if (ERR_TO_BOOL(loadTensor(wantProto, &want), false)) {
    return name + ": the expected tensor does not load";
  }
  if (onnxDataTypeOfElemKind(got.getElementType()) != wantProto.data_type()) {
    return name + ": the element type is " + got.getType().toString() +
           ", ONNX's is " + want.getType().toString();
  }
  if (got.dims() != want.dims()) {
    return name + ": the shape is " + got.getType().toString() +
           ", the expected " + want.getType().toString();
  }
  const bool fp = isFPType(got.getElementType());
  const bool sameBits = c.rtol == 0 && c.atol == 0;
  for (size_t i = 0, e = got.size(); i < e; ++i) {
    const long double a = valueAt(got, i), b = valueAt(want, i);
    bool close = a == b;
    if (fp) {
      const double x = double(a), y = double(b);
      if (std::isnan(x) || std::isnan(y)) {
        close = std::isnan(x) && std::isnan(y);
      } else if (sameBits) {
        close = x == y && std::signbit(x) == std::signbit(y);
      } else if (!close && std::isfinite(y)) {
        close = std::fabs(x - y) <= c.atol + c.rtol * std::fabs(y);
      }
    }
    if (!close) {
      return strFormat("%s: element %zu is %.9Lg, the expected %.9Lg",
                       name.c_str(), i, a, b);
    }
  }
  return "";
}

/// Whether \p message names a node of \p c, or the graph input or output
/// it refuses (which no node holds).
bool namesTheNode(const TableCase &c, const std::string &message) {
  for (const std::set<std::string> *names :
       {&c.nodeNames, &c.opTypes, &c.valueNames}) {
    for (const std::string &n : *names) {
      if (!n.empty() && message.find(n) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

/// What running \p c on \p backendName gave: success with the outputs, or
/// the error. With \p asHostManager the function is optimized before it is
/// compiled, as the host manager does before it partitions a network, so
/// that every pass also meets what the passes made of it.
Expected<std::vector<Tensor>> runCase(const TableCase &c,
                                      const std::string &backendName,
                                      bool asHostManager = false) {
  LoadedNetwork net;
  net.F = net.M.createFunction("main");
  std::unique_ptr<ONNXModelLoader> loader;
  {
    FoldingScope folding(false);
    Error err = Error::empty();
    loader = std::make_unique<ONNXModelLoader>(
        c.name + ".onnx", llvm::ArrayRef<const char *>(),
        llvm::ArrayRef<TypeRef>(), *net.F, &err, false, nullptr, false, false,
        nullptr, &c.model);
    RETURN_IF_ERR(std::move(err));
  }
  allocateAll(net);
  for (const onnx::TensorProto &t : c.inputs) {
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(PH, loader->getInputByName(t.name()));
    Tensor T;
    RETURN_IF_ERR(loadTensor(t, &T));
    RETURN_IF_ERR(bindInput(net, PH, T));
  }
  for (const onnx::TensorProto &t : c.outputs) {
    Placeholder *PH;
    ASSIGN_VALUE_OR_RETURN_ERR(PH, loader->getOutputByName(t.name()));
    net.outputs.push_back(PH);
  }
  RETURN_IF_ERR(net.F->verifyOrError());
  std::unique_ptr<Backend> B(createBackend(backendName));
  CompilationContext cctx(&net.bindings, nullptr);
  if (asHostManager) {
    RETURN_IF_ERR(optimizeFunctionBeforeLowering(net.F, cctx));
  }
  return compileAndRun(*B, net, cctx);
}

/// The code and message of an error's text, without its stack.
std::string firstLines(const std::string &text) {
  std::string out;
  size_t at = 0;
  for (const char *key : {"Error code: ", "Error message: "}) {
    size_t p = text.find(key, at);
    if (p == std::string::npos) {
      continue;
    }
    size_t end = text.find('\n', p);
    out += (out.empty() ? "" : "; ") + text.substr(p, end - p);
    at = end;
  }
  return out.empty() ? text : out;
}

/// Why \p outputs are not the expected outputs of \p c, or "".
std::string differences(const TableCase &c,
                        const std::vector<Tensor> &outputs) {
  if (outputs.size() != c.outputs.size()) {
    return "another number of outputs";
  }
  for (size_t i = 0; i < c.outputs.size(); ++i) {
    std::string why =
        difference(c, c.outputs[i].name(), outputs[i], c.outputs[i]);
    if (!why.empty()) {
      return why + " (" + c.reference + ")";
    }
  }
  return "";
}

/// Runs \p c on \p backendName: "" if it holds, else what went wrong.
/// \p refusals counts the named refusals.
std::string check(const TableCase &c, const std::string &backendName,
                  unsigned &refusals) {
  auto outputs = runCase(c, backendName);
  if (!outputs) {
    const std::string message = ERR_TO_STRING(outputs.takeError(), false);
    if (namesTheNode(c, message)) {
      ++refusals;
      return "";
    }
    return "refused without naming the node: " + firstLines(message);
  }
  return differences(c, *outputs);
}

class ONNXOperatorTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ONNXOperatorTable, CasesGiveTheExpectedOutputsOrAreRefusedByName) {
  const std::vector<TableCase> cases =
      readTable(tableDir + "/" + GetParam() + ".pb");
  ASSERT_FALSE(cases.empty());
  for (const char *backendName : {"Interpreter", "CPU"}) {
    unsigned refusals = 0;
    for (const TableCase &c : cases) {
      const std::string why = check(c, backendName, refusals);
      if (!why.empty()) {
        ADD_FAILURE() << c.name << " on " << backendName << ": " << why;
      }
    }
    std::cout << GetParam() << " on " << backendName << ": " << cases.size()
              << " cases, " << refusals << " refused by name\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operators, ONNXOperatorTable, ::testing::ValuesIn(tableOperators()),
    [](const ::testing::TestParamInfo<std::string> &info) {
      return info.param;
    });

//===----------------------------------------------------------------------===//
// The layout sweep: operators fed by other operators
//===----------------------------------------------------------------------===//

// tests/models/layout_sweep (written by tests/models/make_layout_sweep.py):
// every operator of the table that takes a 3-D to 5-D tensor, fed by a
// Conv, a MaxPool, a Transpose pair and a Reshape round trip and read by a
// Conv, and the chains of detection and segmentation networks, and a few
// operators over graph inputs. A value that an operator reads in another
// layout than it was made in is refused or read wrong, and a pass that
// meets what other passes made rewrites it wrong: every case is optimized
// twice, as the host manager does, and must give ONNX Runtime's outputs or
// be refused with a text the case allows (a limit of the importer or of a
// backend, never a layout).

const std::string sweepDir = modelsDir + "/layout_sweep";

/// Runs a case of the sweep on \p backendName: "" if it gives the expected
/// outputs, or is refused naming its node with the text that the case
/// allows on that backend; else what went wrong.
std::string checkSweepCase(const TableCase &c,
                           const std::string &backendName) {
  auto outputs = runCase(c, backendName, true);
  if (outputs) {
    return differences(c, *outputs);
  }
  const std::string message = ERR_TO_STRING(outputs.takeError(), false);
  for (const std::string &key : {backendName, std::string()}) {
    auto allowed = c.refusals.find(key);
    if (allowed != c.refusals.end() && namesTheNode(c, message) &&
        message.find(allowed->second) != std::string::npos) {
      return "";
    }
  }
  return "refused: " + firstLines(message);
}

class ONNXLayoutSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(ONNXLayoutSweep, FedOperatorsGiveTheExpectedOutputs) {
  const std::vector<TableCase> cases =
      readTable(sweepDir + "/" + GetParam() + ".pb");
  ASSERT_FALSE(cases.empty());
  for (const char *backendName : {"Interpreter", "CPU"}) {
    for (const TableCase &c : cases) {
      const std::string why = checkSweepCase(c, backendName);
      if (!why.empty()) {
        ADD_FAILURE() << c.name << " on " << backendName << ": " << why;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, ONNXLayoutSweep, ::testing::ValuesIn(tableGroups(sweepDir)),
    [](const ::testing::TestParamInfo<std::string> &info) {
      return info.param;
    });

TEST(ONNXLayoutSweepCoverage, FeedsEveryOperatorOfTheTableThatTakesATensor) {
  const std::vector<std::string> swept = tableGroups(sweepDir);
  const std::set<std::string> have(swept.begin(), swept.end());
  // Scalars, shapes, 2-D matrices and control flow: no 3-D to 5-D input.
  const std::set<std::string> without = {"Constant", "ConstantOfShape",
                                         "Gemm",     "If",
                                         "Loop",     "Range"};
  for (const std::string &op : tableOperators()) {
    EXPECT_TRUE(have.count(op) || without.count(op)) << op;
  }
}

TEST(ONNXLayoutSweepCoverage, RefusalsFailUnlessTheCaseAllowsThem) {
  // A refusal that names its node still fails a case that allows none, or
  // allows another text, or allows it on another backend only.
  const std::string name = "split_sizes_input_from_conv";
  TableCase c;
  for (const TableCase &k : readTable(sweepDir + "/Split.pb")) {
    if (k.name == name) {
      c = k;
    }
  }
  ASSERT_EQ(c.name, name);
  ASSERT_EQ(c.refusals.size(), 1u);
  const std::string allowed = c.refusals[""];
  EXPECT_EQ(checkSweepCase(c, "Interpreter"), "");
  c.refusals.clear();
  EXPECT_NE(checkSweepCase(c, "Interpreter").find("refused: "),
            std::string::npos);
  c.refusals["CPU"] = allowed;
  EXPECT_NE(checkSweepCase(c, "Interpreter"), "");
  EXPECT_EQ(checkSweepCase(c, "CPU"), "");
  c.refusals[""] = "Split sizes are fine.";
  EXPECT_NE(checkSweepCase(c, "Interpreter"), "");
}

//===----------------------------------------------------------------------===//
// The table covers the importer's operator types and attributes
//===----------------------------------------------------------------------===//

enum class Status { HANDLED, REFUSED, OPERATOR };

struct AttributeRow {
  const char *op, *attr;
  Status status;
  int first, last;
};

const AttributeRow attributeRows[] = {
#define ONNX_ATTRIBUTE(OP, ATTR, STATUS, FIRST, LAST, TYPE, VALUE)             \
  {#OP, #ATTR, Status::STATUS, FIRST, LAST},
#include "ONNXAttributeTable.def"
};

/// The operator types of ONNX that the importer loads.
std::set<std::string> onnxOperators() {
  std::set<std::string> ops;
  for (const AttributeRow &r : attributeRows) {
    ops.insert(r.op);
  }
#define ONNX_OPERATOR_WITHOUT_ATTRIBUTES(OP) ops.insert(#OP);
#include "ONNXAttributeTable.def"
  return ops;
}

TEST(ONNXOperatorTableCoverage, HasCasesOfEveryONNXOperatorTheImporterLoads) {
  const std::vector<std::string> files = tableOperators();
  const std::set<std::string> have(files.begin(), files.end());
  for (const std::string &op : onnxOperators()) {
    EXPECT_TRUE(have.count(op)) << op;
  }
}

TEST(ONNXOperatorTableCoverage, SetsEveryAttributeAtAnOperatorSetDefiningIt) {
  // (operator, attribute) pairs that some case's node sets, at an operator
  // set within the attribute's versions.
  std::set<std::pair<std::string, std::string>> set;
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> byOp;
  for (const std::string &op : tableOperators()) {
    for (const TableCase &c : readTable(tableDir + "/" + op + ".pb")) {
      onnx::ModelProto m;
      ASSERT_TRUE(m.ParseFromString(c.model));
      const int64_t opset = m.opset_import(0).version();
      for (const onnx::NodeProto &n : m.graph().node()) {
        for (const onnx::AttributeProto &a : n.attribute()) {
          byOp[n.op_type()].push_back({a.name(), opset});
        }
      }
    }
  }
  // ONNX Runtime has no kernels of operator sets below 7, and returns
  // strings and sparse tensors, which the system has not: the cases of
  // those attributes have no reference.
  const std::set<std::pair<std::string, std::string>> withoutReference = {
      {"Constant", "sparse_value"},
      {"Constant", "value_string"},
      {"Constant", "value_strings"}};
  for (const AttributeRow &r : attributeRows) {
    if (r.last < 7 || withoutReference.count({r.op, r.attr})) {
      continue;
    }
    bool found = false;
    for (const auto &entry : byOp[r.op]) {
      found |= entry.first == r.attr && entry.second >= r.first &&
               entry.second <= r.last;
    }
    EXPECT_TRUE(found) << r.op << "." << r.attr << " (operator sets "
                       << r.first << " to " << r.last << ")";
  }
}

TEST(ONNXOperatorTableCoverage, WrongValuesAndUnnamedRefusalsAreFailures) {
  // The checks are no formality: a case whose expected output is moved
  // by one ulp fails where it asks for the same bits, and a refusal that
  // names no node of the case is reported.
  std::vector<TableCase> cases = readTable(tableDir + "/Abs.pb");
  ASSERT_FALSE(cases.empty());
  TableCase c = cases.front();
  ASSERT_EQ(c.rtol, 0.0);
  onnx::TensorProto &out = c.outputs[0];
  ASSERT_EQ(out.data_type(), onnx::TensorProto::FLOAT);
  std::string raw = out.raw_data();
  float v;
  std::memcpy(&v, raw.data(), sizeof(v));
  v = std::nextafter(v, INFINITY);
  std::memcpy(&raw[0], &v, sizeof(v));
  out.set_raw_data(raw);
  unsigned refusals = 0;
  EXPECT_NE(check(c, "Interpreter", refusals).find("element 0"),
            std::string::npos);
  EXPECT_TRUE(namesTheNode(c, "in node " + *c.nodeNames.begin()));
  EXPECT_TRUE(namesTheNode(c, "Abs is refused"));
  EXPECT_FALSE(namesTheNode(c, "Function verification failed."));
}

} // namespace
