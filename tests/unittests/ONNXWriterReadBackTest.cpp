// Files of the ONNX writer read back by the importer: functions whose
// constant subgraphs were folded with a record, written in either mode;
// graph outputs computed from initializers alone, which keep their names;
// and the types of values (kind, scale, offset) in both forms of doc string,
// where parameters that would not read back are refused as they are
// written.

#include "ONNXWriterTestSupport.h"

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <tuple>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

//===----------------------------------------------------------------------===//
// Folded subgraphs
//===----------------------------------------------------------------------===//

/// The values of x, the input every case adds its folded value to.
const std::vector<float> xValues = {0.5f, -1.0f, 4.0f, 0.0f, 2.25f, -3.5f};

Constant *floatConstant(Module &M, const std::string &name,
                        llvm::ArrayRef<dim_t> dims,
                        const std::vector<float> &values) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getPayloadMutable().getHandle<float>();
  EXPECT_EQ(H.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
  return C;
}

/// Expected outputs by placeholder name.
using Outputs = std::map<std::string, std::vector<double>>;

struct FoldCase {
  const char *name;
  const char *why;
  /// Builds the function over the placeholder x (float<2 x 3>).
  std::function<void(Module &, Function &, Placeholder *)> build;
  /// What the saved placeholders hold, computed here.
  std::function<Outputs()> expected;
};

std::vector<double> plusX(const std::vector<double> &v) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out[i] = double(xValues[i]) + v[i];
  }
  return out;
}

const std::vector<float> c23 = {1.5f, -2.0f, 0.25f, 3.0f, -0.75f, 8.0f};

const FoldCase foldCases[] = {
    {"BroadcastMul", "a broadcast's Reshape needs its shape as an initializer",
     [](Module &M, Function &F, Placeholder *x) {
       Constant *c = floatConstant(M, "c", {2, 3}, c23);
       Constant *two = floatConstant(M, "two", {1}, {2.0f});
       Node *mul =
           F.createMul("mul", c, F.createBroadcast("bc", two, {2, 3}, 1));
       F.createSave("out", F.createAdd("add", x, mul));
     },
     [] {
       std::vector<double> v;
       for (float c : c23) {
         v.push_back(double(c * 2.0f));
       }
       return Outputs{{"out", plusX(v)}};
     }},
    {"Slice", "a Slice needs its starts and ends as initializers",
     [](Module &M, Function &F, Placeholder *x) {
       std::vector<float> c(12);
       std::iota(c.begin(), c.end(), -4.0f);
       Constant *C = floatConstant(M, "c", {4, 3}, c);
       Node *slice = F.createSlice("slice", C, {1, 0}, {3, 3});
       F.createSave("out", F.createAdd("add", x, F.createTanh("tanh", slice)));
     },
     [] {
       std::vector<double> v;
       for (int i = 3; i < 9; ++i) {
         v.push_back(double(std::tanh(float(i - 4))));
       }
       return Outputs{{"out", plusX(v)}};
     }},
    {"Splat", "a Splat is written as an initializer of its own",
     [](Module &M, Function &F, Placeholder *x) {
       Constant *c = floatConstant(M, "c", {2, 3}, c23);
       Node *splat = F.createSplat("splat", c->getType(0), 2.5f);
       F.createSave("out", F.createAdd("add", x, F.createAdd("sum", c, splat)));
     },
     [] {
       std::vector<double> v;
       for (float c : c23) {
         v.push_back(double(c + 2.5f));
       }
       return Outputs{{"out", plusX(v)}};
     }},
    {"TopK",
     "one fold yields two constants, and TopK needs its k as an "
     "initializer; the indices are a graph output of a constant",
     [](Module &M, Function &F, Placeholder *x) {
       const std::vector<float> c = {0.5f, 4.0f,  -1.0f, 2.0f,
                                     7.0f, -3.0f, 1.0f,  6.0f};
       Constant *C = floatConstant(M, "c", {2, 4}, c);
       TopKNode *tk = F.createTopK("tk", C, 3);
       F.createSave("out", F.createAdd("add", x, tk->getValues()));
       F.createSave("idx", tk->getIndices());
     },
     [] {
       const std::vector<float> c = {0.5f, 4.0f,  -1.0f, 2.0f,
                                     7.0f, -3.0f, 1.0f,  6.0f};
       std::vector<double> values, indices;
       for (int r = 0; r < 2; ++r) {
         std::vector<int> order = {0, 1, 2, 3};
         std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
           return c[r * 4 + a] > c[r * 4 + b];
         });
         for (int k = 0; k < 3; ++k) {
           values.push_back(double(c[r * 4 + order[k]]));
           indices.push_back(double(order[k]));
         }
       }
       return Outputs{{"out", plusX(values)}, {"idx", indices}};
     }},
    {"QuantizeDequantize",
     "QuantizeLinear needs its scale and zero point as "
     "initializers",
     [](Module &M, Function &F, Placeholder *x) {
       Constant *c = floatConstant(M, "c", {2, 3}, c23);
       Node *q = F.createQuantize("q", c, ElemKind::Int8QTy, 0.25f, -3);
       F.createSave(
           "out", F.createAdd("add", x,
                              F.createDequantize("dq", q, ElemKind::FloatTy)));
     },
     [] {
       std::vector<double> v;
       for (float c : c23) {
         const float q = std::max(
             -128.0f, std::min(127.0f, std::nearbyint(c / 0.25f) - 3.0f));
         v.push_back(double((q + 3.0f) * 0.25f));
       }
       return Outputs{{"out", plusX(v)}};
     }},
    {"AdaptiveAvgPool",
     "the layout transposes around a pool come in the "
     "order of data flow",
     [](Module &M, Function &F, Placeholder *x) {
       std::vector<float> c(24);
       for (size_t i = 0; i < c.size(); ++i) {
         c[i] = float(i % 7) - 2.5f;
       }
       // NHWC: 2 x 2 positions of 6 channels.
       Constant *C = floatConstant(M, "c", {1, 2, 2, 6}, c);
       Node *pool = F.createAdaptiveAvgPool(
           "pool", C, M.uniqueType(ElemKind::FloatTy, {1, 1, 1, 6}));
       F.createSave("out",
                    F.createAdd("add", x, F.createReshape("r", pool, {2, 3})));
     },
     [] {
       std::vector<double> v;
       for (size_t ch = 0; ch < 6; ++ch) {
         float sum = 0;
         for (size_t pos = 0; pos < 4; ++pos) {
           sum += float((pos * 6 + ch) % 7) - 2.5f;
         }
         v.push_back(double(sum / 4));
       }
       return Outputs{{"out", plusX(v)}};
     }},
    {"RNNWithoutInitialH",
     "a recurrence without initial_h or B starts from "
     "zero splats",
     [](Module &M, Function &F, Placeholder *x) {
       // One step, batch 2, input 2, hidden 3.
       Constant *X =
           floatConstant(M, "X", {1, 2, 2}, {1.0f, -0.5f, 0.25f, 2.0f});
       Constant *W = floatConstant(M, "W", {1, 3, 2},
                                   {0.5f, -1.0f, 0.25f, 0.75f, -0.5f, 1.5f});
       Constant *R =
           floatConstant(M, "R", {1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
       NodeValue Y, Y_h;
       Function *fn = &F;
       F.createOnnxRNN("RNN", X, W, R, {}, {}, Y, Y_h, 3,
                       Function::RnnDirection::Forward,
                       {[fn](llvm::StringRef name, Node *in) -> Node * {
                         return fn->createTanh(name, in->getNthResult(0));
                       }});
       F.createSave("out",
                    F.createAdd("add", x, F.createReshape("h", Y_h, {2, 3})));
     },
     [] {
       const float X[2][2] = {{1.0f, -0.5f}, {0.25f, 2.0f}};
       const float W[3][2] = {{0.5f, -1.0f}, {0.25f, 0.75f}, {-0.5f, 1.5f}};
       std::vector<double> v;
       for (int b = 0; b < 2; ++b) {
         for (int h = 0; h < 3; ++h) {
           // A zero state: R contributes nothing.
           v.push_back(std::tanh(double(W[h][0]) * X[b][0] +
                                 double(W[h][1]) * X[b][1]));
         }
       }
       return Outputs{{"out", plusX(v)}};
     }},
};

void PrintTo(const FoldCase &c, std::ostream *os) { *os << c.name; }

/// A case, the writer's mode and whether the loader folds.
using FoldParam = std::tuple<FoldCase, bool, bool>;

class FoldedSubgraphsReadBack : public ::testing::TestWithParam<FoldParam> {};

/// The elements of \p T as doubles.
std::vector<double> valuesOf(const Tensor &T) {
  std::vector<double> out;
  for (size_t i = 0, e = T.size(); i < e; ++i) {
    switch (T.getElementType()) {
    case ElemKind::FloatTy:
      out.push_back(double(T.getHandle<float>().raw(i)));
      break;
    case ElemKind::Int64ITy:
      out.push_back(double(T.getHandle<int64_t>().raw(i)));
      break;
    case ElemKind::Int32ITy:
      out.push_back(double(T.getHandle<int32_t>().raw(i)));
      break;
    default:
      ADD_FAILURE() << "no reading of " << T.getType().toString();
      return out;
    }
  }
  return out;
}

/// Runs \p loaded with the bindings \p b and checks each output that
/// \p expected names, a placeholder of that name, against its values:
/// float kernels against double loops, to 1e-6.
void expectRunGives(Loaded &loaded, PlaceholderBindings &b,
                    const Outputs &expected) {
  Error run = runOnInterpreter(*loaded.F, b);
  ASSERT_FALSE(bool(run)) << errorText(std::move(run));
  for (const auto &entry : expected) {
    SCOPED_TRACE(entry.first);
    // The graph output keeps its name.
    Placeholder *out = loaded.M->getPlaceholderByNameSlow(entry.first);
    ASSERT_NE(out, nullptr);
    const std::vector<double> got = valuesOf(*b.get(out));
    ASSERT_EQ(got.size(), entry.second.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], entry.second[i], 1e-6) << "element " << i;
    }
  }
}

/// Loads \p bytes, folding while it loads with \p foldWhileLoading, runs
/// it over x = xValues and checks the saved placeholders against
/// \p expected; the functions that replayed the folding are gone.
void expectReadBackComputes(const std::string &bytes, bool foldWhileLoading,
                            const Outputs &expected) {
  auto loaded = loadFromString(bytes, foldWhileLoading);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  EXPECT_EQ(loaded->M->getFunctions().size(), 1u);

  PlaceholderBindings b;
  for (Placeholder *PH : loaded->M->getPlaceholders()) {
    b.allocate(PH);
  }
  Placeholder *in = loaded->M->getPlaceholderByNameSlow("x");
  ASSERT_NE(in, nullptr);
  auto XH = b.get(in)->getHandle<float>();
  for (size_t i = 0; i < xValues.size(); ++i) {
    XH.raw(i) = xValues[i];
  }
  expectRunGives(*loaded, b, expected);
}

TEST_P(FoldedSubgraphsReadBack, ComputeTheFoldedValues) {
  const FoldCase &c = std::get<0>(GetParam());
  const bool custom = std::get<1>(GetParam());
  const bool foldWhileLoading = std::get<2>(GetParam());
  SCOPED_TRACE(c.why);
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  c.build(M, *F, x);
  ASSERT_TRUE(F->verify());
  CompilationContext cctx;
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record)) << errorText(record.takeError());
  ASSERT_FALSE(record->empty()) << "nothing was folded";

  std::string bytes;
  Error err = Error::empty();
  ONNXModelWriter writer("", *F, 7, 13, &err, /* textMode */ false,
                         /* zipMode */ false, custom,
                         /* includeConstantData */ true, {}, *record, {},
                         &bytes);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  cleanupConstantFolding(M, *record);

  // Every initializer lives in the root graph, where the reader finds it.
  const onnx::ModelProto model = parseModel(bytes);
  for (const auto *node : nodesOfType(model, constFoldSubgraphNodeName)) {
    const onnx::AttributeProto *g = attr(*node, "ConstFoldSubgraph");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->g().initializer_size(), 0) << node->name();
  }

  expectReadBackComputes(bytes, foldWhileLoading, c.expected());
}

std::string foldParamName(const ::testing::TestParamInfo<FoldParam> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "_Custom" : "_Standard") +
         (std::get<2>(info.param) ? "_FoldingAtLoad" : "_NoFolding");
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldedSubgraphsReadBack,
                         ::testing::Combine(::testing::ValuesIn(foldCases),
                                            ::testing::Bool(),
                                            ::testing::Bool()),
                         foldParamName);

/// The opset, the writer's mode and whether the loader folds.
using TwoStatesParam = std::tuple<uint64_t, bool, bool>;

class FoldOfTwoStatesReadsBack
    : public ::testing::TestWithParam<TwoStatesParam> {};

/// An LSTMUnit folds into its two states, the results of two nodes of its
/// lowering in one folding function: each initializer's record names the
/// subgraph output that gives its own value, and the model read back adds
/// to x the states that a loop over the unit's rule computes.
TEST_P(FoldOfTwoStatesReadsBack, EachStateIsItsOwnOutput) {
  const uint64_t opset = std::get<0>(GetParam());
  const bool custom = std::get<1>(GetParam());
  const bool foldWhileLoading = std::get<2>(GetParam());
  // Batch 2, hidden 3: the gates i, f, g, o side by side in each row.
  const std::vector<float> gates = {
      0.5f,  -1.0f,  2.0f,   0.25f, -0.5f,  1.5f,  -2.0f,  0.75f,
      1.0f,  -0.25f, 3.0f,   -1.5f, 1.25f,  0.0f,  -0.75f, 2.5f,
      -3.0f, 0.5f,   -1.25f, 1.75f, 0.125f, -2.5f, 0.625f, 1.0f};
  const std::vector<float> cell = {0.5f, -1.5f, 2.0f, -0.25f, 1.0f, -3.0f};
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  LSTMUnitNode *unit =
      F->createLSTMUnit("u", floatConstant(M, "gates", {2, 12}, gates),
                        floatConstant(M, "cell", {2, 3}, cell));
  F->createSave("h", F->createAdd("addH", x, unit->getNthResult(0)));
  F->createSave("c", F->createAdd("addC", x, unit->getNthResult(1)));
  CompilationContext cctx;
  auto record = constantFoldAndRecord(F, cctx);
  ASSERT_TRUE(bool(record)) << errorText(record.takeError());
  ASSERT_EQ(record->size(), 2u);
  std::string bytes;
  Error err = Error::empty();
  {
    ONNXModelWriter writer("", *F, 7, opset, &err, /* textMode */ false,
                           /* zipMode */ false, custom,
                           /* includeConstantData */ true, {}, *record, {},
                           &bytes);
  }
  cleanupConstantFolding(M, *record);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));

  // Both records name the one subgraph, each a number of its own.
  const onnx::ModelProto model = parseModel(bytes);
  ASSERT_EQ(nodesOfType(model, constFoldSubgraphNodeName).size(), 1u);
  std::set<std::string> numbers;
  for (const auto &init : model.graph().initializer()) {
    for (const auto &entry : init.external_data()) {
      if (entry.key() == "ConstFoldResNo") {
        numbers.insert(entry.value());
      }
    }
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1"}));

  // Result 0 is the new hidden state, result 1 the new cell state.
  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::vector<double> h, c;
  for (size_t r = 0; r < 2; ++r) {
    for (size_t k = 0; k < 3; ++k) {
      const float *row = &gates[r * 12];
      const double newC = sigmoid(row[3 + k]) * cell[r * 3 + k] +
                          sigmoid(row[k]) * std::tanh(double(row[6 + k]));
      c.push_back(newC);
      h.push_back(sigmoid(row[9 + k]) * std::tanh(newC));
    }
  }
  expectReadBackComputes(bytes, foldWhileLoading,
                         Outputs{{"h", plusX(h)}, {"c", plusX(c)}});
}

INSTANTIATE_TEST_SUITE_P(
    Opsets, FoldOfTwoStatesReadsBack,
    ::testing::Combine(::testing::Values(uint64_t(11), uint64_t(13),
                                         uint64_t(17)),
                       ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<TwoStatesParam> &info) {
      return "Opset" + std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_Custom" : "_Standard") +
             (std::get<2>(info.param) ? "_FoldingAtLoad" : "_NoFolding");
    });

//===----------------------------------------------------------------------===//
// Graph outputs computed from initializers alone
//===----------------------------------------------------------------------===//

const std::vector<float> wValues = {-1.5f, 0.25f, 2.0f};

/// A node of another tool's model: its operator type, inputs and output,
/// and its name ("<operator type>_<output>" when empty).
struct OtherNode {
  const char *opType;
  std::vector<std::string> inputs;
  std::string output;
  std::string name = {};
};

/// A graph output of another tool's model, of a one-dimensional type.
struct OtherOutput {
  std::string name;
  onnx::TensorProto::DataType elemType = onnx::TensorProto::FLOAT;
  int64_t size = 3;
};

/// A model of another tool: the graph input x (float [3]), the float
/// initializer w, the INT64 scalar initializers start 1, limit 7 and
/// delta 2, the nodes \p nodes and the outputs \p outputs.
std::string otherToolModel(const std::vector<OtherNode> &nodes,
                           const std::vector<OtherOutput> &outputs) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.set_producer_name("another tool");
  m.add_opset_import()->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  onnx::ValueInfoProto *x = g->add_input();
  x->set_name("x");
  auto *xType = x->mutable_type()->mutable_tensor_type();
  xType->set_elem_type(onnx::TensorProto::FLOAT);
  xType->mutable_shape()->add_dim()->set_dim_value(3);
  onnx::TensorProto *w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  w->add_dims(3);
  for (float v : wValues) {
    w->add_float_data(v);
  }
  for (const auto &scalar :
       {std::make_pair("start", 1), std::make_pair("limit", 7),
        std::make_pair("delta", 2)}) {
    onnx::TensorProto *t = g->add_initializer();
    t->set_name(scalar.first);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_int64_data(scalar.second);
  }
  for (const auto &n : nodes) {
    onnx::NodeProto *node = g->add_node();
    node->set_op_type(n.opType);
    node->set_name(n.name.empty() ? std::string(n.opType) + "_" + n.output
                                  : n.name);
    for (const std::string &in : n.inputs) {
      node->add_input(in);
    }
    node->add_output(n.output);
  }
  for (const OtherOutput &o : outputs) {
    onnx::ValueInfoProto *out = g->add_output();
    out->set_name(o.name);
    auto *t = out->mutable_type()->mutable_tensor_type();
    t->set_elem_type(o.elemType);
    t->mutable_shape()->add_dim()->set_dim_value(o.size);
  }
  std::string bytes;
  EXPECT_TRUE(m.SerializeToString(&bytes));
  return bytes;
}

/// A file of the writer, whose output "out" is Tanh(w).
std::string writtenTanhModel(bool custom) {
  Module M;
  Function *F = M.createFunction("main");
  Constant *w = floatConstant(M, "w", {3}, wValues);
  F->createSave("out", F->createTanh("tanh", w));
  auto bytes = custom ? writeCustom(*F) : writeStandard(*F);
  EXPECT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  return bytes ? *bytes : std::string();
}

/// The bytes of the file \p name of the operator models.
std::string operatorModelFile(const std::string &name) {
  std::ifstream in(std::string(TARQ_TEST_MODELS_DIR) + "/operators/" + name,
                   std::ios::binary);
  EXPECT_TRUE(bool(in)) << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct OutputCase {
  const char *why;
  std::string bytes;
  /// The values of the graph outputs by name, with x all zero.
  Outputs expected;
  /// A node that is loaded holds the output's name without folding: the
  /// output's placeholder then takes a suffix, as a placeholder named like
  /// any node does.
  bool foldedOnly = false;
};

std::vector<OutputCase> outputCases() {
  std::vector<double> tanhW, negTanhW;
  for (float v : wValues) {
    tanhW.push_back(double(std::tanh(v)));
    negTanhW.push_back(-double(std::tanh(v)));
  }
  const std::vector<double> w(wValues.begin(), wValues.end());
  // Range(start, limit, delta): start + i * delta while short of limit.
  auto range = [](int64_t start, int64_t limit, int64_t delta) {
    std::vector<double> v;
    for (int64_t x = start; delta > 0 ? x < limit : x > limit; x += delta) {
      v.push_back(double(x));
    }
    return v;
  };
  const OtherOutput shapeOut{"shape", onnx::TensorProto::INT64, 1};
  const OtherOutput rangeOut{"r", onnx::TensorProto::INT64, 3};
  return {
      {"a Tanh of an initializer, another tool's file",
       otherToolModel({{"Tanh", {"w"}, "out"}}, {{"out"}}),
       {{"out", tanhW}}},
      {"a chain whose both values are outputs",
       otherToolModel({{"Tanh", {"w"}, "t"}, {"Neg", {"t"}, "n"}},
                      {{"t"}, {"n"}}),
       {{"t", tanhW}, {"n", negTanhW}}},
      {"a copy of an initializer",
       otherToolModel({{"Identity", {"w"}, "copy"}}, {{"copy"}}),
       {{"copy", w}}},
      {"a Shape, whose loader makes a constant of the output's name",
       otherToolModel({{"Shape", {"w"}, "shape"}}, {shapeOut}),
       {{"shape", {3}}}},
      {"a Range of initializers, whose loader computes it",
       otherToolModel({{"Range", {"start", "limit", "delta"}, "r"}},
                      {rangeOut}),
       {{"r", range(1, 7, 2)}}},
      {"an initializer that is itself an output",
       otherToolModel({}, {{"w"}}),
       {{"w", w}}},
      {"an initializer that is an output beside a value computed from it",
       otherToolModel({{"Tanh", {"w"}, "out"}}, {{"w"}, {"out"}}),
       {{"w", w}, {"out", tanhW}}},
      {"a node named as its output, which only the folding attempt made",
       otherToolModel({{"Tanh", {"w"}, "out", "out"}}, {{"out"}}),
       {{"out", tanhW}},
       /* foldedOnly */ true},
      {"the committed Range model, whose second output is a Range of "
       "initializers",
       operatorModelFile("range.onnx"),
       // x is zero: y is the float Range(1, 2, 0.25).
       {{"ri", range(10, 1, -3)}, {"y", {1.0, 1.25, 1.5, 1.75}}}},
      {"the writer's custom-operator file",
       writtenTanhModel(true),
       {{"out", tanhW}}},
      {"the writer's standard file", writtenTanhModel(false), {{"out", tanhW}}},
  };
}

/// Loads \p bytes and runs it: every graph output is saved into a
/// placeholder of its own name and holds what \p expected gives for it.
void checkOutputs(const std::string &bytes, const Outputs &expected,
                  bool foldWhileLoading) {
  auto loaded = loadFromString(bytes, foldWhileLoading);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  PlaceholderBindings b;
  std::vector<std::string> savedNames;
  for (Placeholder *PH : loaded->M->getPlaceholders()) {
    b.allocate(PH)->zero();
    if (getOutputSave(loaded->F, PH)) {
      savedNames.push_back(PH->getName().str());
    }
  }
  std::vector<std::string> outputNames;
  for (const auto &entry : expected) {
    outputNames.push_back(entry.first);
  }
  std::sort(savedNames.begin(), savedNames.end());
  EXPECT_EQ(savedNames, outputNames);
  expectRunGives(*loaded, b, expected);
}

TEST(GraphOutputsOfInitializers, KeepTheirNamesWhenFoldedAtLoad) {
  for (const OutputCase &c : outputCases()) {
    SCOPED_TRACE(c.why);
    checkOutputs(c.bytes, c.expected, /* foldWhileLoading */ true);
  }
}

TEST(GraphOutputsOfInitializers, KeepTheirNamesWithoutFolding) {
  for (const OutputCase &c : outputCases()) {
    if (c.foldedOnly) {
      continue;
    }
    SCOPED_TRACE(c.why);
    checkOutputs(c.bytes, c.expected, /* foldWhileLoading */ false);
  }
}

//===----------------------------------------------------------------------===//
// Types of values
//===----------------------------------------------------------------------===//

struct TypeCase {
  const char *name;
  const char *why;
  ElemKind kind;
  float scale;
  int32_t offset;
  /// The writer's refusal of a type that would not read back, or null.
  const char *refusal = nullptr;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

const TypeCase typeCases[] = {
    {"TinyScale", "30 decimals write a scale of 3e-38 as 0", ElemKind::Int8QTy,
     3e-38f, 3},
    {"SmallScale", "30 decimals write the float after 1e-25 as 1e-25",
     ElemKind::Int8QTy, std::nextafter(1e-25f, 1.0f), -7},
    {"SubnormalScale", "a subnormal scale that still has a reciprocal",
     ElemKind::UInt8QTy, 3e-39f, 200},
    {"EveryMantissaBit", "a scale whose last bit counts", ElemKind::Int16QTy,
     std::nextafter(0.1f, 1.0f), -300},
    {"LargeScale", "a scale far above 1", ElemKind::Int32QTy, 3.0e30f, 5},
    {"I64", "INT64 holds index64 and i64", ElemKind::Int64QTy, 0.5f, 2},
    {"UIndex8", "UINT8 holds ui8 and uindex8", ElemKind::UInt8ITy, 0, 0},
    {"Index32", "INT32 holds i32 and index32", ElemKind::Int32ITy, 0, 0},
    {"Index64", "the plain reading of INT64", ElemKind::Int64ITy, 0, 0},
    {"Float64", "DOUBLE values", ElemKind::Float64Ty, 0, 0},
    {"Bool", "BOOL values", ElemKind::BoolTy, 0, 0},
    {"DummyScale", "a dummy scale carries an index as its offset",
     ElemKind::Int8QTy, dummyQuantScale, 300},
    // Parameters that the reader refuses are refused as they are written.
    {"SubnormalScaleWithoutReciprocal",
     "a subnormal scale whose reciprocal overflows", ElemKind::Int8QTy, 1e-40f,
     3,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization scale 9.99995e-41 of Constant w is too small: its "
     "reciprocal is not a finite float"},
    {"NaNScale", "a NaN scale, whose text no reader takes for a number",
     ElemKind::Int8QTy, std::nanf(""), 3,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization scale nan of Constant w is not a finite positive "
     "number"},
    {"InfiniteScale", "an infinite scale", ElemKind::UInt8QTy, INFINITY, 3,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization scale inf of Constant w is not a finite positive "
     "number"},
    {"ZeroScale", "a zero scale", ElemKind::Int16QTy, 0.0f, 3,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization scale 0 of Constant w is not a finite positive number"},
    {"NegativeScale", "a negative scale", ElemKind::Int32QTy, -0.5f, 3,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization scale -0.5 of Constant w is not a finite positive "
     "number"},
    {"OffsetOutsideTheKind", "an offset that no i8 value is", ElemKind::Int8QTy,
     0.5f, 300,
     "The ONNX writer cannot write a type that would not read back: The "
     "quantization offset 300 of Constant w is outside [-128, 127], the "
     "values of i8"},
};

/// Values of every kind that show a change of kind: bytes of many values,
/// doubles that no float holds.
void fillValues(Tensor &T) {
  char *bytes = T.getUnsafePtr();
  const size_t n = T.size();
  for (size_t i = 0; i < n; ++i) {
    switch (T.getElementType()) {
    case ElemKind::BoolTy:
      bytes[i] = char(i % 2);
      break;
    case ElemKind::Float64Ty: {
      const double v = double(i) * 1.25 - 3.0 + 1e-300;
      std::memcpy(bytes + i * sizeof(double), &v, sizeof(double));
      break;
    }
    default:
      for (size_t b = 0, w = T.getType().getElementSize(); b < w; ++b) {
        bytes[i * w + b] = char(i * 37 + b * 101 + 11);
      }
      break;
    }
  }
}

/// The type in full, with the bits of its scale, which its text rounds.
std::string typeBits(const Type &T) {
  uint32_t bits;
  const float scale = T.getScale();
  std::memcpy(&bits, &scale, 4);
  return T.toString() + strFormat(" scale bits 0x%08x", bits);
}

using TypeParam = std::tuple<TypeCase, bool>;

class ValueTypesReadBack : public ::testing::TestWithParam<TypeParam> {};

TEST_P(ValueTypesReadBack, SameKindScaleOffsetAndValues) {
  const TypeCase &c = std::get<0>(GetParam());
  const bool custom = std::get<1>(GetParam());
  SCOPED_TRACE(c.why);
  Module M;
  Function *F = M.createFunction("main");
  const Type ty = isQuantizedElemKind(c.kind)
                      ? Type(c.kind, {2, 3}, c.scale, c.offset)
                      : Type(c.kind, {2, 3});
  Constant *w = M.createConstant(M.uniqueType(ty), "w");
  fillValues(w->getPayloadMutable());
  Placeholder *p = M.createPlaceholder(M.uniqueType(ty), "p", false);
  F->createSave("w_out", w);
  F->createSave("p_out", p);
  auto bytes = custom ? writeCustom(*F) : writeStandard(*F);
  if (c.refusal) {
    ASSERT_FALSE(bool(bytes)) << "written";
    const std::string text = errorText(bytes.takeError());
    EXPECT_EQ(text.rfind(c.refusal, 0), 0u) << text;
    return;
  }
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());

  // The weight, the graph input and both graph outputs.
  Constant *wBack = loaded->M->getConstantByName("w");
  ASSERT_NE(wBack, nullptr);
  EXPECT_EQ(typeBits(*wBack->getType(0)), typeBits(ty));
  const Tensor &payload = wBack->getPayload();
  ASSERT_EQ(payload.getSizeInBytes(), w->getPayload().getSizeInBytes());
  EXPECT_EQ(std::memcmp(payload.getUnsafePtr(), w->getPayload().getUnsafePtr(),
                        payload.getSizeInBytes()),
            0);
  for (const char *name : {"p", "w_out", "p_out"}) {
    SCOPED_TRACE(name);
    Placeholder *PH = loaded->M->getPlaceholderByNameSlow(name);
    ASSERT_NE(PH, nullptr);
    EXPECT_EQ(typeBits(*PH->getType(0)), typeBits(ty));
  }

  // The weight's values reach its output unchanged.
  PlaceholderBindings b;
  for (Placeholder *PH : loaded->M->getPlaceholders()) {
    b.allocate(PH)->zero();
  }
  Error run = runOnInterpreter(*loaded->F, b);
  ASSERT_FALSE(bool(run)) << errorText(std::move(run));
  const Tensor *out = b.get(loaded->M->getPlaceholderByNameSlow("w_out"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out->getUnsafePtr(), w->getPayload().getUnsafePtr(),
                        out->getSizeInBytes()),
            0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueTypesReadBack,
                         ::testing::Combine(::testing::ValuesIn(typeCases),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<TypeParam> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Custom"
                                                           : "_Standard");
                         });

} // namespace
