// The fused row-wise types of ONNX models: tables whose rows end in their
// scale and offset. A UINT8 value whose type text names such a kind, a
// doc-string type or a custom operator's result type of such a kind that is
// not two-dimensional with rows wide enough for both is refused as it is
// read; a table loads, and its tensors can be zeroed. A UINT8 value without
// a type text is uint8 data of any shape.

#include "ONNXTestModel.h"

#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;

namespace {

using TP = onnx::TensorProto;

/// The doc string of a value of the system's writer of kind \p kind.
std::string items(const std::string &kind) {
  return "$offline:0$trainable:0$layout:*$elemKind:" + kind +
         "$qScale:1$qOffset:0";
}

/// A graph input x of \p dims and ONNX type \p type, passed to the graph
/// output y.
std::function<void(TestModel &)> passThrough(std::vector<int64_t> dims,
                                             int32_t type = TP::UINT8,
                                             const std::string &doc = "") {
  return [=](TestModel &m) {
    m.input("x", dims, type, doc);
    m.node(makeOp("Identity", {"x"}, {"y"}, "id"));
    onnx::ValueInfoProto *y = m.g->add_output();
    *y = valueInfo("y", dims, type);
    y->set_doc_string(doc);
  };
}

/// A custom operator Tarq_Relu of a float input whose result type is of
/// \p kind and \p dims.
std::function<void(TestModel &)> customResult(const std::string &kind,
                                              std::vector<int64_t> dims) {
  return [=](TestModel &m) {
    m.input("x", {2, 8}, TP::FLOAT,
            "$offline:0$trainable:0$layout:*$elemKind:float");
    onnx::NodeProto op = makeOp("Tarq_Relu", {"x"}, {"y"}, "relu");
    auto attr = [&](onnx::AttributeProto a,
                    onnx::AttributeProto::AttributeType t) {
      a.set_type(t);
      *op.add_attribute() = a;
    };
    attr(importer_test::stringAttr("i0_elemKind", "float"),
         onnx::AttributeProto::STRING);
    attr(importer_test::intsAttr("i0_shape", {2, 8}),
         onnx::AttributeProto::INTS);
    attr(importer_test::stringAttr("o0_elemKind", kind),
         onnx::AttributeProto::STRING);
    attr(importer_test::intsAttr("o0_shape", dims), onnx::AttributeProto::INTS);
    attr(importer_test::floatAttr("o0_qScale", 1.0f),
         onnx::AttributeProto::FLOAT);
    attr(importer_test::intAttr("o0_qOffset", 0), onnx::AttributeProto::INT);
    m.node(op);
    onnx::ValueInfoProto *y = m.g->add_output();
    *y = valueInfo("y", dims, TP::UINT8);
    y->set_doc_string(items(kind));
  };
}

struct FusedCase {
  const char *what;
  std::function<void(TestModel &)> build;
  bool customOps;
  /// A part of the refusal, or "success".
  std::string expected;
};

void PrintTo(const FusedCase &c, std::ostream *os) { *os << c.what; }

std::string noTable(const std::string &what, const std::string &type,
                    unsigned bytes = 8) {
  return what + " of the fused row-wise type " + type +
         " needs two dimensions and rows of at least " +
         std::to_string(bytes) + " bytes";
}

class ONNXFusedTypesTest : public ::testing::TestWithParam<FusedCase> {};

TEST_P(ONNXFusedTypesTest, TablesLoadAndOtherShapesAreRefused) {
  const FusedCase &c = GetParam();
  TestModel m;
  if (c.customOps) {
    m.model.set_producer_name("TarqONNXModelWriter");
  }
  c.build(m);
  Outcome o = outcomeOf(m.load());
  if (c.expected != "success") {
    EXPECT_NE(o.message.find(c.expected), std::string::npos) << o.message;
    EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    return;
  }
  ASSERT_EQ(o.message, "success");
  // Every placeholder of a loaded model can be allocated and zeroed.
  PlaceholderBindings bindings;
  for (Placeholder *PH : m.mod.getPlaceholders()) {
    bindings.allocate(PH)->zero();
  }
}

const std::string fused = "ui8fused[S:1 O:0][0.000,0.000]";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ONNXFusedTypesTest,
    ::testing::Values(
        FusedCase{"a UINT8 input whose type text makes it a table",
                  passThrough({2, 8}, TP::UINT8, "ui8fused"), false, "success"},
        FusedCase{"a table of rank 0", passThrough({}, TP::UINT8, "ui8fused"),
                  false, noTable("The value x", fused + "<>")},
        FusedCase{"a table of rank 1", passThrough({8}, TP::UINT8, "ui8fused"),
                  false, noTable("The value x", fused + "<8>")},
        FusedCase{"a table of rows of 7 bytes",
                  passThrough({2, 7}, TP::UINT8, "ui8fused"), false,
                  noTable("The value x", fused + "<2 x 7>")},
        FusedCase{"a table [1, 1] passed to the output",
                  passThrough({1, 1}, TP::UINT8, "ui8fused"), false,
                  noTable("The value x", fused + "<1 x 1>")},
        FusedCase{"a table of rank 3",
                  passThrough({2, 2, 8}, TP::UINT8, "ui8fused"), false,
                  noTable("The value x", fused + "<2 x 2 x 8>")},
        // Without a type text the same shapes are uint8 data.
        FusedCase{"a UINT8 input of rank 0", passThrough({}), false, "success"},
        FusedCase{"a UINT8 input of rank 1", passThrough({8}), false,
                  "success"},
        FusedCase{"a UINT8 input [1, 1]", passThrough({1, 1}), false,
                  "success"},
        FusedCase{"a UINT8 input of rank 4", passThrough({1, 3, 2, 2}), false,
                  "success"},
        FusedCase{"a writer's input of half-precision rows of 4 bytes",
                  passThrough({3, 4}, TP::UINT8, items("ui8fusedfp16")), true,
                  "success"},
        FusedCase{"a writer's input of half-precision rows of 3 bytes",
                  passThrough({3, 3}, TP::UINT8, items("ui8fusedfp16")), true,
                  noTable("The value x",
                          "ui8fusedfp16[S:1 O:0][0.000,0.000]<3 x 3>", 4)},
        FusedCase{"a writer's input [1, 1]",
                  passThrough({1, 1}, TP::UINT8, items("ui8fused")), true,
                  noTable("The value x", fused + "<1 x 1>")},
        FusedCase{"a custom operator's result [1, 1]",
                  customResult("ui8fused", {1, 1}), true,
                  noTable("The type of result 0", fused + "<1 x 1>")},
        FusedCase{"a custom operator's result of rank 1",
                  customResult("ui8fused", {16}), true,
                  noTable("The type of result 0", fused + "<16>")}));

} // namespace
