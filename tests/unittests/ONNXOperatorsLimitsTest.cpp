// Models whose attributes or shapes ask for results no tensor can hold, and
// models whose computed shapes inflate what the loader itself builds. Each
// is refused with a clear error, never a fatal check or a huge allocation.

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

constexpr int64_t huge = int64_t(1) << 30;
/// The largest dimension a model may state.
constexpr int64_t maxDim32 = 4294967295;

/// One model whose result type no Type can describe.
struct HugeShapeCase {
  const char *name;
  const char *why;
  std::function<void(TestModel &)> build;
};

const HugeShapeCase hugeShapeCases[] = {
    {"Conv2DPads", "pads of 2^30 make an output of 2^62 elements",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.weight("w", {1, 1, 3, 3});
       m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv",
                     {intsAttr("pads", {huge, huge, huge, huge})}));
     }},
    {"Conv3DPads", "pads of 2^30 on three spatial axes",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4, 4});
       m.weight("w", {1, 1, 3, 3, 3});
       m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv",
                     {intsAttr("pads", {huge, huge, huge, huge, huge, huge})}));
     }},
    {"MaxPoolPads", "a window padded by 2^30 on each side",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.node(makeOp("MaxPool", {"x"}, {"y"}, "pool",
                     {intsAttr("kernel_shape", {3, 3}),
                      intsAttr("pads", {huge, huge, huge, huge})}));
     }},
    {"AveragePoolPads", "a window padded by 2^30 on each side",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.node(makeOp("AveragePool", {"x"}, {"y"}, "pool",
                     {intsAttr("kernel_shape", {3, 3}),
                      intsAttr("pads", {huge, huge, huge, huge})}));
     }},
    {"ConvTransposePads", "an output padding of 2^30",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.weight("w", {1, 1, 3, 3});
       m.node(makeOp("ConvTranspose", {"x", "w"}, {"y"}, "deconv",
                     {intsAttr("strides", {huge, huge})}));
     }},
    {"ResizeSizes", "a resize to 2^31 by 2^31",
     [](TestModel &m) {
       m.input("x", {1, 1, 4, 4});
       m.ints("sizes", {4}, {1, 1, int64_t(1) << 31, int64_t(1) << 31});
       m.node(makeOp(
           "Resize", {"x", "", "", "sizes"}, {"y"}, "resize",
           {stringAttr("nearest_mode", "floor"),
            stringAttr("coordinate_transformation_mode", "asymmetric")}));
     }},
    {"MatMul", "a 2^32 - 1 by 2^32 - 1 product",
     [](TestModel &m) {
       m.input("a", {maxDim32, 1});
       m.input("b", {1, maxDim32});
       m.node(makeOp("MatMul", {"a", "b"}, {"y"}, "matmul"));
     }},
    {"BatchedMatMul", "a batch of 2^32 - 1 by 2^32 - 1 products",
     [](TestModel &m) {
       m.input("a", {2, maxDim32, 1});
       m.input("b", {2, 1, maxDim32});
       m.node(makeOp("MatMul", {"a", "b"}, {"y"}, "matmul"));
     }},
    {"Gemm", "a 2^32 - 1 by 2^32 - 1 product",
     [](TestModel &m) {
       m.input("a", {maxDim32, 1});
       m.input("b", {1, maxDim32});
       m.node(makeOp("Gemm", {"a", "b"}, {"y"}, "gemm"));
     }},
    {"GemmTransposed", "a 2^32 - 1 by 2^32 - 1 product of transposes",
     [](TestModel &m) {
       m.input("a", {1, maxDim32});
       m.input("b", {maxDim32, 1});
       m.node(makeOp("Gemm", {"a", "b"}, {"y"}, "gemm",
                     {intAttr("transA", 1), intAttr("transB", 1)}));
     }},
};

class HugeShapes : public ::testing::TestWithParam<HugeShapeCase> {};

TEST_P(HugeShapes, AreRefusedAsUnsupportedShapes) {
  const HugeShapeCase &c = GetParam();
  SCOPED_TRACE(c.why);
  TestModel m;
  c.build(m);
  m.output("y");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE) << o.message;
  EXPECT_NE(o.message.find("Unsupported tensor shape"), std::string::npos)
      << o.message;
}

INSTANTIATE_TEST_SUITE_P(ONNXLimits, HugeShapes,
                         ::testing::ValuesIn(hugeShapeCases),
                         [](const ::testing::TestParamInfo<HugeShapeCase> &i) {
                           return std::string(i.param.name);
                         });

} // namespace

namespace {

/// One model whose computed shapes are far larger than the file: what the
/// loader makes must not grow with them.
struct InflatedShapeCase {
  const char *name;
  const char *why;
  std::function<void(TestModel &)> build;
};

/// An input [1, 4] padded on its batch dimension by 285,220,608 rows, then
/// \p type: the model of 162 bytes whose Softmax made a 2.3 GB constant.
void paddedBatch(TestModel &m, const char *type) {
  m.input("x", {1, 4});
  m.ints("pads", {4}, {285220608, 0, 0, 0});
  m.node(makeOp("Pad", {"x", "pads"}, {"padded"}, "pad"));
  m.node(makeOp(type, {"padded"}, {"y"}, "norm"));
}

const InflatedShapeCase inflatedShapeCases[] = {
    {"PaddedSoftmax", "the Softmax labels of 285,220,609 rows",
     [](TestModel &m) { paddedBatch(m, "Softmax"); }},
    {"PaddedLogSoftmax", "the LogSoftmax labels of 285,220,609 rows",
     [](TestModel &m) { paddedBatch(m, "LogSoftmax"); }},
    // A Loop of no iteration with a scan is refused (its scan would have
    // no rows); one iteration stacks the body's value, computed at run time.
    {"LoopOfAHugeScan", "the scan of a body value of 2^30 floats",
     [](TestModel &m) {
       onnx::GraphProto body;
       GraphBuilder b{&body};
       b.input("i", {}, TP::INT64);
       b.input("cond_in", {}, TP::BOOL);
       b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
       b.node(makeOp("Expand", {"x", "shape"}, {"scan"}, "expand"));
       b.output(valueInfo("cond_out", {}, TP::BOOL));
       b.output(valueInfo("scan", {huge}));
       m.input("x", {1});
       m.ints("shape", {1}, {huge});
       m.tensor(tensorOf(TP::INT64, {}, {1}, "M"));
       m.bools("cond", {}, {true});
       m.node(makeOp("Loop", {"M", "cond"}, {"y"}, "loop",
                     {graphAttr("body", body)}));
     }},
};

class InflatedShapes : public ::testing::TestWithParam<InflatedShapeCase> {};

TEST_P(InflatedShapes, MakeNoConstantOfTheirSize) {
  const InflatedShapeCase &c = GetParam();
  SCOPED_TRACE(c.why);
  TestModel m;
  c.build(m);
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  // The model's own initializers are a few bytes; nothing else may be
  // stored.
  size_t bytes = 0;
  for (const Constant *C : m.mod.getConstants()) {
    bytes += C->getPayload().getSizeInBytes();
  }
  EXPECT_LT(bytes, 1024u);
}

INSTANTIATE_TEST_SUITE_P(
    ONNXLimits, InflatedShapes, ::testing::ValuesIn(inflatedShapeCases),
    [](const ::testing::TestParamInfo<InflatedShapeCase> &i) {
      return std::string(i.param.name);
    });

} // namespace
