// A program that uses the library as a user would, through an
// ExecutionEngine and the ONNX importer, without registering anything
// itself: operators whose constant inputs are computed from constants fold
// while the model loads and the model runs; where folding cannot run, the
// operator that needs the constant names the cause.

#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Importer/ProtobufLoader.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using TP = onnx::TensorProto;

onnx::ValueInfoProto floatValue(const std::string &name,
                                const std::vector<int64_t> &dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto *tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(TP::FLOAT);
  for (int64_t d : dims) {
    tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  return vi;
}

/// A model of opset 13 with the graph input "X" of \p inDims, the output
/// "Y" of \p outDims, the int64 vectors \p ints as initializers, and the
/// nodes \p nodes (type, inputs, output; each named after its output).
struct Node {
  std::string type;
  std::vector<std::string> inputs;
  std::string output;
};
struct IntInit {
  std::string name;
  std::vector<int64_t> values;
};

std::string modelBytes(const std::vector<int64_t> &inDims,
                       const std::vector<int64_t> &outDims,
                       const std::vector<IntInit> &ints,
                       const std::vector<Node> &nodes) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  g->set_name("g");
  *g->add_input() = floatValue("X", inDims);
  *g->add_output() = floatValue("Y", outDims);
  for (const IntInit &init : ints) {
    TP *t = g->add_initializer();
    t->set_name(init.name);
    t->set_data_type(TP::INT64);
    t->add_dims(int64_t(init.values.size()));
    for (int64_t v : init.values) {
      t->add_int64_data(v);
    }
  }
  for (const Node &n : nodes) {
    onnx::NodeProto *p = g->add_node();
    p->set_op_type(n.type);
    p->set_name(n.output);
    for (const std::string &in : n.inputs) {
      p->add_input(in);
    }
    p->add_output(n.output);
    if (n.type == "Concat") {
      onnx::AttributeProto *a = p->add_attribute();
      a->set_name("axis");
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(0);
    }
  }
  return m.SerializeAsString();
}

/// 1, 2, 3, ... with every other value negated, so that an order matters.
std::vector<float> inputValues(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = float(i + 1) * (i % 2 ? -1.0f : 1.0f) + float(i % 3);
  }
  return v;
}

struct Case {
  const char *name;
  std::string model;
  std::vector<dim_t> inDims;
  /// What the model computes from the input, written here as loops.
  std::function<std::vector<float>(const std::vector<float> &)> reference;
  std::vector<dim_t> outDims;
  /// The message when folding cannot run, and its code: the operators' own
  /// refusals carry none, the lookup's note of a computed value that of an
  /// unsupported operand.
  std::string unfolded;
  ErrorValue::ErrorCode unfoldedCode = ErrorValue::ErrorCode::UNKNOWN;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

/// Why the node \p node of type \p type did not fold without a runner.
std::string cause(const std::string &node, const std::string &type) {
  return "node '" + node + "' of type " + type +
         " did not fold while loading: constant folding needs the "
         "Interpreter backend";
}

/// The operator prefix of the ONNX importer's messages for \p node.
std::string framed(const std::string &node, const std::string &text) {
  return " [Operator-'" + node + "', opset_version-13, ir_version-7] : " +
         text + " ";
}

/// The prefix of the operator loader the importers share.
std::string framedCommon(const std::string &node, const std::string &text) {
  return " [Operator-'" + node + "'] : " + text + " ";
}

std::vector<Case> cases() {
  std::vector<Case> cs;
  // k = 1 + 2.
  cs.push_back(
      {"TopKOfAComputedK",
       modelBytes({2, 5}, {2, 3}, {{"one", {1}}, {"two", {2}}},
                  {{"Add", {"one", "two"}, "k"}, {"TopK", {"X", "k"}, "Y"}}),
       {2, 5},
       [](const std::vector<float> &x) {
         std::vector<float> out;
         for (size_t r = 0; r < 2; ++r) {
           std::vector<float> row(x.begin() + r * 5, x.begin() + r * 5 + 5);
           std::sort(row.begin(), row.end(), std::greater<float>());
           out.insert(out.end(), row.begin(), row.begin() + 3);
         }
         return out;
       },
       {2, 3},
       framed("Y", "TopK: Non-constant k is not supported by Tarq. 'k' is "
                   "not a constant: " +
                       cause("k", "Add"))});
  // shape = [3] ++ [-1].
  cs.push_back(
      {"ReshapeToAComputedShape",
       modelBytes({2, 3}, {3, 2}, {{"rows", {3}}, {"rest", {-1}}},
                  {{"Concat", {"rows", "rest"}, "shape"},
                   {"Reshape", {"X", "shape"}, "Y"}}),
       {2, 3},
       [](const std::vector<float> &x) { return x; },
       {3, 2},
       framedCommon("Y", "Reshape: Non-constant shape tensors are unsupported by "
                   "Tarq. 'shape' is not a constant: " +
                       cause("shape", "Concat"))});
  // axes = 1 - 1.
  cs.push_back(
      {"SqueezeOfComputedAxes",
       modelBytes(
           {1, 4}, {4}, {{"one", {1}}},
           {{"Sub", {"one", "one"}, "axes"}, {"Squeeze", {"X", "axes"}, "Y"}}),
       {1, 4},
       [](const std::vector<float> &x) { return x; },
       {4},
       "could not find constant with name axes: " + cause("axes", "Sub"),
       ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR});
  // starts = 1 + 1, ends = 5: elements 2, 3 and 4.
  cs.push_back(
      {"SliceFromAComputedStart",
       modelBytes({6}, {3}, {{"one", {1}}, {"end", {5}}},
                  {{"Add", {"one", "one"}, "start"},
                   {"Slice", {"X", "start", "end"}, "Y"}}),
       {6},
       [](const std::vector<float> &x) {
         return std::vector<float>(x.begin() + 2, x.begin() + 5);
       },
       {3},
       framed("Y", "Starts Tensor is not Constant. 'start' is not a "
                   "constant: " +
                       cause("start", "Add"))});
  // repeats = 2 * 1, through a chain of two folded nodes.
  cs.push_back(
      {"TileByComputedRepeats",
       modelBytes({2}, {4}, {{"one", {1}}, {"two", {2}}},
                  {{"Mul", {"two", "one"}, "twice"},
                   {"Identity", {"twice"}, "repeats"},
                   {"Tile", {"X", "repeats"}, "Y"}}),
       {2},
       [](const std::vector<float> &x) {
         return std::vector<float>{x[0], x[1], x[0], x[1]};
       },
       {4},
       // The first operator that did not fold is the cause.
       framed("Y", "Tile Only constant Repeats is supported! 'repeats' is "
                   "not a constant: " +
                       cause("twice", "Mul"))});
  return cs;
}

class LibraryFolding : public ::testing::TestWithParam<Case> {};

TEST_P(LibraryFolding, ConstantsComputedFromConstantsFoldWhileLoading) {
  const Case &c = GetParam();
  ExecutionEngine EE;
  Function *F = EE.getModule().createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, false, nullptr,
                         false, false, nullptr, &c.model);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  auto in = loader.getInputByName("X");
  auto out = loader.getOutputByName("Y");
  ASSERT_TRUE(in && out);
  Placeholder *inPH = *in, *outPH = *out;
  EXPECT_EQ(outPH->getType(0)->dims(), llvm::makeArrayRef(c.outDims));
  EE.compile(CompilationMode::Infer);

  PlaceholderBindings bindings;
  Tensor *X = bindings.allocate(inPH);
  ASSERT_EQ(X->dims(), llvm::makeArrayRef(c.inDims));
  const std::vector<float> x = inputValues(X->size());
  std::copy(x.begin(), x.end(), &X->getHandle<float>().raw(0));
  bindings.allocate(outPH);
  EE.run(bindings);
  const Tensor *Y = bindings.get(outPH);
  const float *y = &Y->getHandle<float>().raw(0);
  // Data movement and a sort: the values are copied, bit for bit.
  EXPECT_EQ(std::vector<float>(y, y + Y->size()), c.reference(x));
}

/// The loaders keep the runner they were given; without one, every
/// operator that needs a constant computed from constants says why it has
/// none.
TEST_P(LibraryFolding, WithoutAFoldingRunnerTheOperatorNamesTheCause) {
  const Case &c = GetParam();
  ExecutionEngine EE;
  setConstantFunctionRunner(nullptr);
  Function *F = EE.getModule().createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader loader("model.onnx", {}, {}, *F, &err, false, nullptr,
                         false, false, nullptr, &c.model);
  // A new engine registers the interpreter again for the next cases.
  ExecutionEngine restore;
  std::unique_ptr<ErrorValue> value = takeErrorValue(std::move(err));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->getMessage(), c.unfolded);
  EXPECT_EQ(value->getErrorCode(), c.unfoldedCode);
}

INSTANTIATE_TEST_SUITE_P(Models, LibraryFolding, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
