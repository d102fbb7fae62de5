// ONNX attributes that change what an operator computes: the values no node
// kind expresses are refused with MODEL_LOADER_UNSUPPORTED_ATTRIBUTE naming
// the attribute and its value; those honoured build the right graph (the
// operator models of tests/models/operators check their numbers).

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using TP = onnx::TensorProto;
using importer_test::intAttr;
using importer_test::intsAttr;
using importer_test::stringAttr;

namespace {

/// One model whose attribute value no node kind expresses.
struct AttributeRefusal {
  const char *name;
  int64_t opset;
  std::function<void(TestModel &)> build;
  /// Texts the message holds: the attribute and its value.
  std::vector<std::string> mentions;
};

void recurrent(TestModel &m, const char *type,
               std::vector<onnx::AttributeProto> attrs) {
  const int64_t gates = std::string(type) == "RNN"   ? 1
                        : std::string(type) == "GRU" ? 3
                                                     : 4;
  m.input("x", {2, 3, 4});
  m.weight("w", {1, gates * 5, 4});
  m.weight("r", {1, gates * 5, 5});
  attrs.push_back(intAttr("hidden_size", 5));
  m.node(makeOp(type, {"x", "w", "r"}, {"y"}, "rec", attrs));
}

void dropout(TestModel &m, std::vector<std::string> inputs,
             std::vector<onnx::AttributeProto> attrs = {}) {
  m.input("x", {2, 3});
  m.node(makeOp("Dropout", inputs, {"y"}, "drop", attrs));
}

const AttributeRefusal attributeRefusals[] = {
    {"ScatterNDMultiplies",
     16,
     [](TestModel &m) {
       m.input("d", {4, 3});
       m.ints("i", {1, 1}, {2});
       m.input("u", {1, 3});
       m.node(makeOp("ScatterND", {"d", "i", "u"}, {"y"}, "scatter",
                     {stringAttr("reduction", "mul")}));
     },
     {"'reduction'", "'mul'"}},
    {"RNNLayoutTwo",
     14,
     [](TestModel &m) { recurrent(m, "RNN", {intAttr("layout", 2)}); },
     {"'layout'", "2"}},
    {"GRUActivationAlpha",
     14,
     [](TestModel &m) {
       recurrent(m, "GRU", {floatsAttr("activation_alpha", {0.5f})});
     },
     {"'activation_alpha'"}},
    {"LSTMClip",
     14,
     [](TestModel &m) {
       recurrent(m, "LSTM", {importer_test::floatAttr("clip", 3.0f)});
     },
     {"'clip'"}},
    {"RoiAlignOtherCoordinates",
     16,
     [](TestModel &m) {
       m.input("x", {1, 2, 4, 4});
       m.input("r", {1, 4});
       m.ints("b", {1}, {0});
       m.node(makeOp(
           "RoiAlign", {"x", "r", "b"}, {"y"}, "roi",
           {stringAttr("coordinate_transformation_mode", "align_corners")}));
     },
     {"'coordinate_transformation_mode'", "'align_corners'"}},
    {"MaxPoolStorageOrderTwo",
     12,
     [](TestModel &m) {
       m.input("x", {1, 2, 4, 4});
       m.node(makeOp(
           "MaxPool", {"x"}, {"y", "i"}, "pool",
           {intsAttr("kernel_shape", {2, 2}), intAttr("storage_order", 2)}));
     },
     {"'storage_order'", "2"}},
    {"DropoutTrainingMode",
     13,
     [](TestModel &m) {
       m.bools("train", {}, {true});
       dropout(m, {"x", "", "train"});
     },
     {"'training_mode' true", "ratio 0.5"}},
    {"DropoutTrainingWithARatio",
     13,
     [](TestModel &m) {
       m.bools("train", {}, {true});
       m.tensor(tensorOf(TP::FLOAT, {}, {0.25}, "ratio"));
       dropout(m, {"x", "ratio", "train"});
     },
     {"'training_mode' true", "ratio 0.25"}},
    {"DropoutComputedTrainingMode",
     13,
     [](TestModel &m) {
       m.input("train", {}, TP::BOOL);
       dropout(m, {"x", "", "train"});
     },
     {"'training_mode' must be a constant"}},
    {"DropoutOfAnOldTrainingModel",
     6,
     [](TestModel &m) { dropout(m, {"x"}, {intAttr("is_test", 0)}); },
     {"'is_test' 0"}},
    {"GatherNDBatchBeyondTheIndices",
     13,
     [](TestModel &m) {
       m.input("d", {2, 3});
       m.ints("i", {2, 1}, {0, 1});
       m.node(makeOp("GatherND", {"d", "i"}, {"y"}, "gather",
                     {intAttr("batch_dims", 2)}));
     },
     {"'batch_dims' 2"}},
    {"ResizeCubic",
     13,
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.tensor(tensorOf(TP::FLOAT, {4}, {1, 1, 2, 2}, "scales"));
       m.node(makeOp(
           "Resize", {"x", "", "scales"}, {"y"}, "resize",
           {stringAttr("mode", "cubic"),
            stringAttr("coordinate_transformation_mode", "asymmetric")}));
     },
     {"'cubic'"}},
};

class AttributeRefusals : public ::testing::TestWithParam<AttributeRefusal> {};

TEST_P(AttributeRefusals, NameTheAttributeAndItsValue) {
  const AttributeRefusal &c = GetParam();
  TestModel m(c.opset);
  c.build(m);
  m.output("y");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE) << o.message;
  for (const std::string &text : c.mentions) {
    EXPECT_NE(o.message.find(text), std::string::npos)
        << "'" << text << "' in " << o.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ONNXAttributes, AttributeRefusals, ::testing::ValuesIn(attributeRefusals),
    [](const ::testing::TestParamInfo<AttributeRefusal> &i) {
      return std::string(i.param.name);
    });

TEST(ONNXShapeTest, StartAndEndSelectDims) {
  // ONNX's rule: negative bounds count from the rank and both clamp to
  // [0, rank].
  struct Case {
    const char *why;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<int64_t> dims;
  } cases[] = {
      {"all dims", {}, {2, 3, 4, 5}},
      {"from 1", {intAttr("start", 1)}, {3, 4, 5}},
      {"up to the last", {intAttr("end", -1)}, {2, 3, 4}},
      {"the middle", {intAttr("start", 1), intAttr("end", 3)}, {3, 4}},
      {"the last two", {intAttr("start", -2)}, {4, 5}},
      {"bounds beyond the rank",
       {intAttr("start", -10), intAttr("end", 10)},
       {2, 3, 4, 5}},
      {"one dim", {intAttr("start", 3), intAttr("end", 4)}, {5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(15);
    m.input("x", {2, 3, 4, 5});
    m.node(makeOp("Shape", {"x"}, {"s"}, "shape", c.attrs));
    // A user keeps the constant, an empty one too, after the load.
    m.ints("k", {1}, {7});
    m.node(makeOp("Concat", {"s", "k"}, {"y"}, "concat", {intAttr("axis", 0)}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *C = llvm::dyn_cast<Constant>(m.value("s").getNode());
    ASSERT_TRUE(C);
    EXPECT_EQ(payloadOf<int64_t>(C), c.dims);
  }
}

TEST(ONNXUnfoldedConstantTest, NamesTheOperatorThatDidNotFold) {
  // An Expand's shape computed by a Where over constants: without a runner
  // the Where cannot fold, and the Expand says which node and why.
  TestModel m;
  m.fold = true;
  m.input("x", {1, 3});
  m.bools("cond", {2}, {true, false});
  m.ints("a", {2}, {2, 3});
  m.ints("b", {2}, {1, 1});
  m.node(makeOp("Where", {"cond", "a", "b"}, {"/Where_output_0"}, "/Where"));
  m.node(makeOp("Identity", {"/Where_output_0"}, {"shape"}, "/Identity"));
  m.node(makeOp("Expand", {"x", "shape"}, {"y"}, "/Expand"));
  m.output("y");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR) << o.message;
  EXPECT_EQ(o.message.rfind("could not find constant with name shape: node "
                            "'/Where' of type Where did not fold while "
                            "loading: ",
                            0),
            0u)
      << o.message;
}

} // namespace
