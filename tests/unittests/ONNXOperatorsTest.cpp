/*
 * Loads small hand-built ONNX models and checks the graph the loader makes of them, for
 * convolutions, pools, normalizations, matrix products, constants, shape operators and softmax. A
 * test fills a TestModel with inputs, weights and nodes, loads it, then walks backwards from the
 * output value with producer to check node kinds, shuffles, shapes and parameters. Refusal tests
 * give the model to expectRefusal with the exact message and error code, and many then check that
 * the function still holds no nodes. Many tests run a table of cases and trace the case's text, so
 * a failure names its case. The last test loads two networks from disk and compares their shapes
 * with a JSON description.
 */
#include "tarq/Importer/ONNXModelLoader.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "ONNXTestModel.h"
#include "TestHelpers.h"
#include "TestImporter.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::importer_test;
using namespace tarq::onnx_test;

namespace {

using test::dimsOf;
// Copies the view into a std::vector, so that EXPECT_EQ can compare it with an expected vector and
// print both sides when they differ.
std::vector<unsigned> vec(llvm::ArrayRef<unsigned> a) { return a.vec(); }

// Entry i of a shuffle names the source dimension that becomes result dimension i: with {0, 2, 3,
// 1} the dims {1, 3, 8, 8} become {1, 8, 8, 3}.
const std::vector<unsigned> NCHW2NHWC{0, 2, 3, 1};
// The inverse of the shuffle above. Applying both restores the order, which is why a channel-last
// operator can sit between them and still give ONNX's channel-first result.
const std::vector<unsigned> NHWC2NCHW{0, 3, 1, 2};

//===----------------------------------------------------------------------===//
// Conv
//===----------------------------------------------------------------------===//

/// A Conv "conv" of x (NCHW) and the weight w into y.
void convModel(TestModel &m, const std::vector<int64_t> &in,
               const std::vector<int64_t> &filter,
               std::vector<onnx::AttributeProto> attrs, bool withBias = false) {
  m.input("x", in);
  m.weight("w", filter);
  std::vector<std::string> inputs{"x", "w"};
  // The bias is optional so that one helper serves both forms. It has one element per filter,
  // hence filter[0]: a {4, 3, 3, 3} filter gets a bias of {4}.
  if (withBias) {
    m.weight("b", {filter[0]});
    inputs.push_back("b");
  }
  m.node(makeOp("Conv", inputs, {"y"}, "conv", std::move(attrs)));
  m.output("y");
}

// Walks the whole chain for a 2-D Conv: Transpose to channel-last, convolution, Transpose back.
// With pads of 1, a kernel of 3 and strides of 2, the spatial size is (8 + 1 + 1 - 3) / 2 + 1 = 4
// by integer division.
TEST(ONNXConvTest, Conv2DRunsChannelLastBetweenTransposes) {
  TestModel m;
  convModel(m, {1, 3, 8, 8}, {4, 3, 3, 3},
            {intsAttr("strides", {2, 2}), intsAttr("pads", {1, 1, 1, 1}),
             intsAttr("kernel_shape", {3, 3})},
            /* withBias */ true);
  // messageOf gives the text "success" when there is no error. Comparing the text rather than a
  // flag makes a failing load print its reason, and ASSERT stops the test before it reads values
  // that were not registered.
  ASSERT_EQ(messageOf(m.load()), "success");

  // producer gives null when the value comes from another kind of node, so each step of the walk
  // is asserted before it is dereferenced.
  auto *out = producer<TransposeNode>(m.value("y"));
  ASSERT_TRUE(out);
  EXPECT_EQ(vec(out->getShuffle()), NHWC2NCHW);
  // Four filters and a 4 x 4 spatial size make this shape the same in both layouts, so the layout
  // is told by the shuffles and by getLayout, not by the dims.
  EXPECT_EQ(dimsOf(out->getResult()), (std::vector<dim_t>{1, 4, 4, 4}));
  auto *conv = producer<ConvolutionNode>(out->getInput());
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->getLayout(), ConvolutionLayout::NHWC);
  EXPECT_EQ(vec(conv->getKernels()), (std::vector<unsigned>{3, 3}));
  EXPECT_EQ(vec(conv->getStrides()), (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(vec(conv->getPads()), (std::vector<unsigned>{1, 1, 1, 1}));
  // The model states neither dilations nor a group, so this and the next check pin the defaults of
  // 1.
  EXPECT_EQ(vec(conv->getDilation()), (std::vector<unsigned>{1, 1}));
  EXPECT_EQ(conv->getGroup(), 1u);
  EXPECT_EQ(dimsOf(conv->getResult()), (std::vector<dim_t>{1, 4, 4, 4}));
  // Only the prefix of the name is compared, so a suffix added to the operator's name does not
  // fail the test.
  EXPECT_TRUE(llvm::StringRef(conv->getName()).startswith("conv"));

  // Data and filter are each transposed to channel-last before the convolution reads them; the 1-D
  // bias has no layout and is checked below to arrive as the initializer itself.
  auto *inT = producer<TransposeNode>(conv->getInput());
  auto *filterT = producer<TransposeNode>(conv->getFilter());
  ASSERT_TRUE(inT && filterT);
  EXPECT_EQ(vec(inT->getShuffle()), NCHW2NHWC);
  EXPECT_EQ(vec(filterT->getShuffle()), NCHW2NHWC);
  EXPECT_TRUE(llvm::isa<Placeholder>(inT->getInput().getNode()));
  EXPECT_EQ(dimsOf(filterT->getResult()), (std::vector<dim_t>{4, 3, 3, 3}));
  auto *bias = producer<Constant>(conv->getBias());
  ASSERT_TRUE(bias);
  EXPECT_EQ(bias->getName(), "b");
}

// One padding case. Both the attribute and the expected pads are ordered begin height, begin
// width, end height, end width; out is the channel-first shape after the closing Transpose.
struct ConvPadCase {
  const char *why;
  std::vector<int64_t> in, filter;
  std::vector<onnx::AttributeProto> attrs;
  std::vector<unsigned> pads;
  std::vector<dim_t> out;
};

// For SAME the output is ceil(input / stride) and the total padding is (out - 1) * stride + extent
// - input, not below 0. Input 6, kernel 3, stride 2: out 3, total 4 + 3 - 6 = 1, so the odd one
// goes to the end for SAME_UPPER and to the begin for SAME_LOWER. Input 5 gives a total of 2, one
// on each side. A kernel of 1 gives -1, hence no padding. Dilation 2 makes the extent 5, and 5 + 5
// - 6 = 4 is split 2 and 2.
TEST(ONNXConvTest, PadsFollowPadsThenAutoPad) {
  const ConvPadCase cases[] = {
      {"two pads pad only the width",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("pads", {1, 2})},
       {0, 1, 0, 2},
       {1, 1, 3, 6}},
      {"pads win over auto_pad",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {intsAttr("pads", {0, 0, 0, 0}), stringAttr("auto_pad", "SAME_UPPER")},
       {0, 0, 0, 0},
       {1, 1, 4, 4}},
      {"VALID",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "VALID")},
       {0, 0, 0, 0},
       {1, 1, 4, 4}},
      {"NOTSET",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "NOTSET")},
       {0, 0, 0, 0},
       {1, 1, 4, 4}},
      {"SAME_UPPER puts the larger half at the end",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "SAME_UPPER"), intsAttr("strides", {2, 2})},
       {0, 0, 1, 1},
       {1, 1, 3, 3}},
      {"SAME_LOWER puts it at the begin",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "SAME_LOWER"), intsAttr("strides", {2, 2})},
       {1, 1, 0, 0},
       {1, 1, 3, 3}},
      {"an even total splits evenly",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "SAME_LOWER"), intsAttr("strides", {2, 2})},
       {1, 1, 1, 1},
       {1, 1, 3, 3}},
      {"a kernel of 1 needs no padding",
       {1, 1, 6, 6},
       {1, 1, 1, 1},
       {stringAttr("auto_pad", "SAME_UPPER"), intsAttr("strides", {2, 2})},
       {0, 0, 0, 0},
       {1, 1, 3, 3}},
      {"SAME keeps the size under dilation",
       {1, 1, 6, 6},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "SAME_UPPER"), intsAttr("dilations", {2, 2})},
       {2, 2, 2, 2},
       {1, 1, 6, 6}},
  };
  for (const ConvPadCase &c : cases) {
    SCOPED_TRACE(c.why);
    // A new model for each case, so that nodes and names of one case cannot meet those of the
    // next.
    TestModel m;
    convModel(m, c.in, c.filter, c.attrs);
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *out = producer<TransposeNode>(m.value("y"));
    ASSERT_TRUE(out);
    auto *conv = producer<ConvolutionNode>(out->getInput());
    ASSERT_TRUE(conv);
    // The pads are checked as well as the shape because the shape alone cannot tell SAME_UPPER
    // from SAME_LOWER: {0, 0, 1, 1} and {1, 1, 0, 0} both give 3 x 3.
    EXPECT_EQ(vec(conv->getPads()), c.pads);
    EXPECT_EQ(dimsOf(out->getResult()), c.out);
  }
}

// The attribute here is the single integer 'dilation', not the list 'dilations', and it applies to
// both axes. The kernel extent is then 2 * (3 - 1) + 1 = 5, so an input of 9 gives 9 - 5 + 1 = 5.
// With a group of 2, each filter reads 4 / 2 = 2 input channels, which is the second size of the
// filter.
TEST(ONNXConvTest, DilationGroupAndMissingBias) {
  TestModel m;
  convModel(m, {1, 4, 9, 9}, {6, 2, 3, 3},
            {intAttr("dilation", 2), intAttr("group", 2)});
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *conv = producer<ConvolutionNode>(
      producer<TransposeNode>(m.value("y"))->getInput());
  ASSERT_TRUE(conv);
  EXPECT_EQ(vec(conv->getDilation()), (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(conv->getGroup(), 2u);
  // Taken from the convolution itself, before the closing Transpose, so the six channels come
  // last.
  EXPECT_EQ(dimsOf(conv->getResult()), (std::vector<dim_t>{1, 5, 5, 6}));
  // Without a bias input the bias is [M] zeros of the input's kind.
  auto *bias = producer<Constant>(conv->getBias());
  ASSERT_TRUE(bias);
  // The default bias is named after the operator, not after an input; only the prefix is fixed.
  EXPECT_TRUE(llvm::StringRef(bias->getName()).startswith("conv_bias"));
  EXPECT_EQ(dimsOf(bias->getOutput()), (std::vector<dim_t>{6}));
  EXPECT_EQ(bias->getPayload().getElementType(), ElemKind::FloatTy);
  auto H = bias->getPayload().getHandle<float>();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(H.raw(i), 0.0f);
  }

  // An empty third name is an absent bias too.
  TestModel e;
  // The smallest convolution that shows it: a 1 x 1 kernel with two filters. The node lists three
  // inputs, so a loader that went by their number alone would look up a value with an empty name.
  e.input("x", {1, 1, 3, 3});
  e.weight("w", {2, 1, 1, 1});
  e.node(makeOp("Conv", {"x", "w", ""}, {"y"}, "conv"));
  e.output("y");
  ASSERT_EQ(messageOf(e.load()), "success");
  EXPECT_EQ(e.count<ConvolutionNode>(), 1u);
}

TEST(ONNXConvTest, DefaultBiasOfAQuantizedInputHoldsItsZeroPoint) {
  TestModel m;
  // Quantized data as initializers: "kind:scale:offset" in the doc string.
  for (const char *name : {"x", "w"}) {
    auto *t = m.graph().add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT8);
    t->set_doc_string("i8:0.5:3");
    // 1 x 2 x 3 x 3 elements of one byte each, which is why 18 raw bytes follow. The same dims
    // serve as the data and as the filter.
    for (int64_t d : {1, 2, 3, 3}) {
      t->add_dims(d);
    }
    std::string bytes;
    for (int i = 0; i < 18; ++i) {
      bytes.push_back(char(i % 5));
    }
    t->set_raw_data(bytes);
  }
  m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv"));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  // No out_scale or out_offset is given, so this quantized Conv takes the same path between
  // transposes as a float one.
  auto *conv = producer<ConvolutionNode>(
      producer<TransposeNode>(m.value("y"))->getInput());
  ASSERT_TRUE(conv);
  auto *bias = producer<Constant>(conv->getBias());
  ASSERT_TRUE(bias);
  const Tensor &T = bias->getPayload();
  // Asserted rather than expected because the int8_t handle used below needs this element kind.
  ASSERT_EQ(T.getElementType(), ElemKind::Int8QTy);
  // The default bias takes the input's scale and offset along with its kind, so that the stored 3
  // below stands for zero.
  EXPECT_EQ(T.getType().getOffset(), 3);
  EXPECT_EQ(T.getType().getScale(), 0.5f);
  for (size_t i = 0; i < T.size(); ++i) {
    EXPECT_EQ(T.getHandle<int8_t>().raw(i), 3);
  }
}

// A height of 1 is inserted before the convolution and dropped after it, so the 1-D attributes are
// checked in their widened form: the stride {3} becomes {1, 3} and the pads {1, 2} become {0, 1,
// 0, 2}, which leave the height alone.
TEST(ONNXConvTest, Conv1DIsA2DConvolutionOverAHeightOfOne) {
  TestModel m;
  m.input("x", {2, 2, 10});
  m.weight("w", {3, 2, 3});
  m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv",
                {intsAttr("strides", {3}), intsAttr("dilations", {2}),
                 intsAttr("pads", {1, 2})}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");

  // N x M x outW with outW = (10 + 3 - 5) / 3 + 1.
  auto *out = producer<TransposeNode>(m.value("y"));
  ASSERT_TRUE(out);
  // After the height is dropped the value is N x outW x M, so swapping the last two dimensions
  // gives ONNX's N x M x outW.
  EXPECT_EQ(vec(out->getShuffle()), (std::vector<unsigned>{0, 2, 1}));
  EXPECT_EQ(dimsOf(out->getResult()), (std::vector<dim_t>{2, 3, 3}));
  auto *squeeze = producer<ReshapeNode>(out->getInput());
  ASSERT_TRUE(squeeze);
  auto *conv = producer<ConvolutionNode>(squeeze->getInput());
  ASSERT_TRUE(conv);
  EXPECT_EQ(vec(conv->getKernels()), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(vec(conv->getStrides()), (std::vector<unsigned>{1, 3}));
  // The dilation applies to both axes, which does no harm to the inserted one: a kernel height of
  // 1 has the extent 2 * (1 - 1) + 1 = 1 whatever the dilation.
  EXPECT_EQ(vec(conv->getDilation()), (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(vec(conv->getPads()), (std::vector<unsigned>{0, 1, 0, 2}));
  // Channel-last: batch 2, height 1, width 3, then the three filters. The Reshape that follows
  // removes the 1.
  EXPECT_EQ(dimsOf(conv->getResult()), (std::vector<dim_t>{2, 1, 3, 3}));
  // On the way in the order is the other one: the Reshape adds the height while the data is still
  // channel-first, giving {2, 2, 1, 10}, and the Transpose then moves the channels last.
  auto *expand = producer<ReshapeNode>(
      producer<TransposeNode>(conv->getInput())->getInput());
  ASSERT_TRUE(expand);
  EXPECT_EQ(dimsOf(expand->getResult()), (std::vector<dim_t>{2, 2, 1, 10}));
}

// ONNX lists all the begins and then all the ends, while the 3-D node takes a begin and end pair
// per axis. {1, 0, 2, 0, 1, 1} means begins 1, 0, 2 and ends 0, 1, 1, so the node gets {1, 0, 0,
// 1, 2, 1}. Unequal values on each axis are what make a wrong order visible.
TEST(ONNXConvTest, Conv3DReordersPadsPerAxis) {
  TestModel m;
  m.input("x", {1, 2, 4, 5, 6});
  m.weight("w", {3, 2, 1, 2, 3});
  m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv",
                {intsAttr("pads", {1, 0, 2, 0, 1, 1}),
                 intsAttr("kernel_shape", {1, 2, 3})}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *out = producer<TransposeNode>(m.value("y"));
  ASSERT_TRUE(out);
  EXPECT_EQ(vec(out->getShuffle()), (std::vector<unsigned>{0, 4, 1, 2, 3}));
  // Depth (4 + 1) - 1 + 1 = 5, height (5 + 1) - 2 + 1 = 5 and width (6 + 3) - 3 + 1 = 7, with the
  // three filters moved back to dimension 1.
  EXPECT_EQ(dimsOf(out->getResult()), (std::vector<dim_t>{1, 3, 5, 5, 7}));
  auto *conv = producer<Convolution3DNode>(out->getInput());
  ASSERT_TRUE(conv);
  EXPECT_EQ(vec(conv->getPads()), (std::vector<unsigned>{1, 0, 0, 1, 2, 1}));
  EXPECT_EQ(vec(conv->getKernels()), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(vec(producer<TransposeNode>(conv->getInput())->getShuffle()),
            (std::vector<unsigned>{0, 2, 3, 4, 1}));
}

// A Conv that must not load, with the exact message and code. Messages wrapped in framed carry the
// operator's context; those given bare are expected without it.
struct ConvRefusalCase {
  const char *why;
  std::vector<int64_t> in, filter;
  std::vector<onnx::AttributeProto> attrs;
  Refusal refusal;
};

// The checks differ by rank, so similar mistakes appear more than once. Two pads stand for the
// width of a 2-D Conv but are refused for three axes. Dilations other than 1 work in 2-D but not
// in 3-D, where a single 'dilation' of 2 is spread to [2, 2, 2] before it is refused. The code is
// part of the expectation, so a case with ErrorCode::UNKNOWN fails if its refusal gains a more
// specific code.
TEST(ONNXConvTest, BadConvolutionsAreRefused) {
  const ErrorCode attr = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
  const ErrorCode shape = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
  const ConvRefusalCase cases[] = {
      {"an input of two dims",
       {4, 4},
       {4, 4},
       {},
       {"Only 1D (3 dims), 2D (4 dims) and 3D (5 dims) convolution are "
        "supported by the ONNX loader but there are 2 input dims.",
        ErrorCode::UNKNOWN}},
      {"a zero stride",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("strides", {0, 1})},
       {framed("conv", "The 'strides' attribute holds 0; its values must be "
                       "positive."),
        attr}},
      {"strides shorter than the rank",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("strides", {1})},
       {framed("conv",
               "The 'strides' attribute holds 1 values for 2 spatial axes."),
        attr}},
      {"a negative pad",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("pads", {-1, 0, 0, 0})},
       {"Attribute 'pads' holds -1, outside the unsigned 32-bit integer range",
        attr}},
      {"pads shorter than twice the rank",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("pads", {1, 1, 1})},
       {"The 'pads' attribute holds 3 values, but 2 spatial axes need 4.",
        attr}},
      {"two pads for three axes",
       {1, 1, 4, 4, 4},
       {1, 1, 1, 1, 1},
       {intsAttr("pads", {1, 1})},
       {"The 'pads' attribute holds 2 values, but 3 spatial axes need 6.",
        attr}},
      {"three dilations",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("dilations", {1, 1, 1})},
       {framed("conv",
               "2D Conv dilations must be specified for 2 axes  found axes 3"),
        ErrorCode::UNKNOWN}},
      {"a zero dilation",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intsAttr("dilations", {0, 1})},
       {framed("conv", "The 'dilations' attribute holds 0; dilations must be "
                       "positive."),
        attr}},
      {"a kernel_shape that is not the filter's",
       {1, 1, 5, 5},
       {1, 1, 5, 5},
       {intsAttr("kernel_shape", {3, 3})},
       {framed("conv", "Conv The 'kernel_shape' attribute is not consistent "
                       "with the actual convolution kernel shape."),
        ErrorCode::UNKNOWN}},
      {"a kernel larger than the padded input",
       {1, 1, 2, 5},
       {1, 1, 3, 3},
       {},
       {framed("conv", "The kernel extent 3 exceeds the padded input size 2 "
                       "of spatial axis 0."),
        shape}},
      {"a group of 0",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {intAttr("group", 0)},
       {framed("conv", "The group 0 is not positive."), attr}},
      {"an unknown auto_pad",
       {1, 1, 5, 5},
       {1, 1, 3, 3},
       {stringAttr("auto_pad", "SAME")},
       {"Only auto_pad==VALID, SAME_UPPER, SAME_LOWER and NOTSET are "
        "supported",
        ErrorCode::UNKNOWN}},
      {"a filter of another rank",
       {1, 1, 5, 5},
       {1, 1, 3},
       {},
       {framed("conv", "The filter has 3 dims, the input 4."), shape}},
      {"3-D dilations other than 1",
       {1, 1, 4, 4, 4},
       {1, 1, 1, 1, 1},
       {intsAttr("dilations", {1, 2, 1})},
       {framed("conv", "3D Conv dilations currently only support the default "
                       "value of [1, 1, 1] but the model contains [1, 2, 1]"),
        ErrorCode::UNKNOWN}},
      {"a single 3-D dilation is not dropped",
       {1, 1, 4, 4, 4},
       {1, 1, 1, 1, 1},
       {intAttr("dilation", 2)},
       {framed("conv", "3D Conv dilations currently only support the default "
                       "value of [1, 1, 1] but the model contains [2, 2, 2]"),
        ErrorCode::UNKNOWN}},
      {"a 3-D kernel_shape that is not the filter's",
       {1, 1, 4, 4, 4},
       {1, 1, 1, 2, 3},
       {intsAttr("kernel_shape", {1, 2, 2})},
       {framed("conv", "The 'kernel_shape' attribute [1, 2, 2] is not "
                       "consistent with the actual convolution kernel shape "
                       "[1, 2, 3]."),
        ErrorCode::UNKNOWN}},
      {"1-D pads of four values",
       {1, 1, 5},
       {1, 1, 3},
       {intsAttr("pads", {0, 1, 0, 1})},
       {framed("conv", "1D Conv pads hold 4 values, not 2."), attr}},
  };
  for (const ConvRefusalCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    convModel(m, c.in, c.filter, c.attrs);
    // expectRefusal does the loading itself, so the model must be complete by now and its function
    // can be inspected only afterwards.
    expectRefusal(m, c.refusal);
    // Every check comes before the first node.
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }

  // A Conv without its filter: the number of inputs is checked first, so the message speaks of the
  // count and not of a missing value.
  TestModel single;
  single.input("x", {1, 1, 3, 3});
  single.node(makeOp("Conv", {"x"}, {"y"}, "conv"));
  single.output("y");
  expectRefusal(single,
                {framed("conv", "Conv takes at least 2 inputs, but the node "
                                "has 1."),
                 ErrorCode::MODEL_LOADER_INVALID_PROTOBUF});

  // The channel-last quantized form is not built as a float convolution:
  // it needs its bias.
  TestModel quantized;
  quantized.input("x", {1, 3, 3, 1}, onnx::TensorProto::INT8);
  quantized.input("w", {1, 1, 1, 1}, onnx::TensorProto::INT8);
  // Stating out_scale and out_offset selects the form whose data is already channel-last. The
  // quantized Conv without them, earlier on, loads with two inputs and a default bias; here the
  // minimum is three.
  quantized.node(
      makeOp("Conv", {"x", "w"}, {"y"}, "conv",
             {floatAttr("out_scale", 1.0f), intAttr("out_offset", 0)}));
  quantized.output("y");
  expectRefusal(quantized,
                {framed("conv", "Conv takes at least 3 inputs, but the node "
                                "has 2."),
                 ErrorCode::MODEL_LOADER_INVALID_PROTOBUF});
}

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

void poolModel(TestModel &m, const std::string &type,
               const std::vector<int64_t> &in,
               std::vector<onnx::AttributeProto> attrs,
               std::vector<std::string> outputs = {"y"},
               int32_t elemType = onnx::TensorProto::FLOAT) {
  m.input("x", in, elemType);
  m.node(makeOp(type, {"x"}, outputs, "pool", std::move(attrs)));
  // Each output name also becomes an output of the graph, so models with one, two or three results
  // come from the same helper.
  for (const std::string &o : outputs) {
    m.output(o);
  }
}

// A kernel and stride of 2 tile the input of 6 exactly: (6 - 2) / 2 + 1 = 3 on each axis.
TEST(ONNXPoolTest, MaxPoolRunsChannelLastBetweenTransposes) {
  TestModel m;
  poolModel(m, "MaxPool", {1, 2, 6, 6},
            {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {2, 2})});
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *out = producer<TransposeNode>(m.value("y"));
  ASSERT_TRUE(out);
  EXPECT_EQ(vec(out->getShuffle()), NHWC2NCHW);
  EXPECT_EQ(dimsOf(out->getResult()), (std::vector<dim_t>{1, 2, 3, 3}));
  auto *pool = producer<MaxPoolNode>(out->getInput());
  ASSERT_TRUE(pool);
  // The pool node's layout compares as an unsigned number, so the enumerator is converted first,
  // unlike in the convolution test.
  EXPECT_EQ(pool->getLayout(), unsigned(ConvolutionLayout::NHWC));
  EXPECT_EQ(vec(pool->getKernels()), (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(vec(pool->getStrides()), (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(vec(pool->getPads()), (std::vector<unsigned>{0, 0, 0, 0}));
  EXPECT_EQ(vec(producer<TransposeNode>(pool->getInput())->getShuffle()),
            NCHW2NHWC);
}

// The input is 6 x 6 in each case. A kernel of 3 gives 6 - 3 + 1 = 4, and with pads of 1 it gives
// 6 + 2 - 3 + 1 = 6. SAME_UPPER with kernel and stride 2 needs (3 - 1) * 2 + 2 - 6 = 0 pads.
// ceil_mode changes nothing here, since (6 - 2) / 2 has no remainder. The mere presence of
// global_pooling, even as 0, replaces the 1 x 1 kernel by the whole input.
TEST(ONNXPoolTest, AveragePoolAttributes) {
  struct Case {
    const char *why;
    std::vector<onnx::AttributeProto> attrs;
    // True for a value other than 0, as the case with count_include_pad 2 shows; the attribute is
    // not limited to 0 and 1.
    bool countIncludePads;
    std::vector<unsigned> pads;
    std::vector<dim_t> out;
  } cases[] = {
      {"defaults",
       {intsAttr("kernel_shape", {3, 3})},
       false,
       {0, 0, 0, 0},
       {1, 2, 4, 4}},
      {"count_include_pad 2 counts",
       {intsAttr("kernel_shape", {3, 3}), intAttr("count_include_pad", 2),
        intsAttr("pads", {1, 1, 1, 1})},
       true,
       {1, 1, 1, 1},
       {1, 2, 6, 6}},
      {"count_include_pad 0",
       {intsAttr("kernel_shape", {3, 3}), intAttr("count_include_pad", 0)},
       false,
       {0, 0, 0, 0},
       {1, 2, 4, 4}},
      {"global_pooling pools over everything, whatever its value",
       {intsAttr("kernel_shape", {1, 1}), intAttr("global_pooling", 0)},
       false,
       {0, 0, 0, 0},
       {1, 2, 1, 1}},
      {"SAME_UPPER",
       {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {2, 2}),
        stringAttr("auto_pad", "SAME_UPPER")},
       false,
       {0, 0, 0, 0},
       {1, 2, 3, 3}},
      {"ceil_mode where the windows tile the input",
       {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {2, 2}),
        intAttr("ceil_mode", 1)},
       false,
       {0, 0, 0, 0},
       {1, 2, 3, 3}},
      {"dilations of 1",
       {intsAttr("kernel_shape", {2, 2}), intsAttr("dilations", {1, 1})},
       false,
       {0, 0, 0, 0},
       {1, 2, 5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    poolModel(m, "AveragePool", {1, 2, 6, 6}, c.attrs);
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *out = producer<TransposeNode>(m.value("y"));
    ASSERT_TRUE(out);
    auto *pool = producer<AvgPoolNode>(out->getInput());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->getCountIncludePads(), c.countIncludePads);
    EXPECT_EQ(vec(pool->getPads()), c.pads);
    EXPECT_EQ(dimsOf(out->getResult()), c.out);
  }
}

// The pool counterpart of the 1-D convolution: a height of 1 is inserted, the kernel {3} becomes
// {1, 3} and the stride {2} becomes {1, 2}. The width is (10 - 3) / 2 + 1 = 4 by integer division.
TEST(ONNXPoolTest, OneDimensionalPoolUsesAHeightOfOne) {
  TestModel m;
  poolModel(m, "MaxPool", {1, 2, 10},
            {intsAttr("kernel_shape", {3}), intsAttr("strides", {2})});
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *out = producer<TransposeNode>(m.value("y"));
  ASSERT_TRUE(out);
  EXPECT_EQ(vec(out->getShuffle()), (std::vector<unsigned>{0, 2, 1}));
  EXPECT_EQ(dimsOf(out->getResult()), (std::vector<dim_t>{1, 2, 4}));
  auto *squeeze = producer<ReshapeNode>(out->getInput());
  ASSERT_TRUE(squeeze);
  auto *pool = producer<MaxPoolNode>(squeeze->getInput());
  ASSERT_TRUE(pool);
  EXPECT_EQ(vec(pool->getKernels()), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(vec(pool->getStrides()), (std::vector<unsigned>{1, 2}));
}

// With two output names a MaxPool also gives the positions of its maxima. No strides are stated,
// so they are 1: an input of 4 with a kernel of 2 gives 3, and the 1-D input of 5 gives 4.
TEST(ONNXPoolTest, MaxPoolWithIndicesRegistersBothResults) {
  struct Case {
    std::vector<int64_t> in;
    std::vector<int64_t> kernel;
    std::vector<dim_t> out;
  } cases[] = {
      {{1, 2, 4, 4}, {2, 2}, {1, 2, 3, 3}},
      // Both have Y's shape: the 1-D form drops the inserted height.
      {{1, 2, 5}, {2}, {1, 2, 4}},
  };
  for (const Case &c : cases) {
    TestModel m;
    poolModel(m, "MaxPool", c.in, {intsAttr("kernel_shape", c.kernel)},
              {"v", "i"});
    ASSERT_EQ(messageOf(m.load()), "success");
    NodeValue v = m.value("v"), i = m.value("i");
    EXPECT_EQ(dimsOf(v), c.out);
    EXPECT_EQ(dimsOf(i), c.out);
    EXPECT_EQ(v.getElementType(), ElemKind::FloatTy);
    // The positions are 64-bit integers whatever the data's kind is; only the shape is shared with
    // the values.
    EXPECT_EQ(i.getElementType(), ElemKind::Int64ITy);
    // One pool gives both; its positions in the channel-last input become
    // ONNX's positions in the channel-first one (the operator models of
    // MaxPool indices check the numbers).
    ASSERT_EQ(m.count<MaxPoolNode>(), 1u);
    // In the 1-D form with indices the Reshape that drops the height comes last, after the
    // Transpose, whereas the 1-D pool without indices reshapes first. Stepping over it lets both
    // cases continue with the same Transpose check; for the 2-D case producer gives null and
    // nothing is skipped.
    NodeValue pooled = v;
    if (auto *squeezed = producer<ReshapeNode>(v)) {
      pooled = squeezed->getInput();
    }
    auto *values = producer<TransposeNode>(pooled);
    ASSERT_TRUE(values);
    EXPECT_TRUE(llvm::isa<MaxPoolNode>(values->getInput().getNode()));
  }
}

// Two cases turn on ceil_mode. Input 5, kernel 2, stride 2: (5 - 2) / 2 rounds up to 2, so a third
// window begins at 4 and runs one past the input, which an average that counts pads cannot take.
// Input 5, kernel 1, stride 3: (5 - 1) / 3 rounds up to 2, so a third window would begin at 6,
// beyond the input altogether.
TEST(ONNXPoolTest, BadPoolsAreRefused) {
  const ErrorCode attr = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
  const ErrorCode shape = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
  // Unlike the Conv table, a case also names the operator and its outputs, since some refusals
  // depend on them: indices are refused for AveragePool only, and a third output is refused even
  // for MaxPool.
  struct Case {
    const char *why;
    std::string type;
    std::vector<int64_t> in;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<std::string> outputs;
    Refusal refusal;
  } cases[] = {
      {"a 1-D pool with two kernel sizes",
       "MaxPool",
       {1, 1, 8},
       {intsAttr("kernel_shape", {3, 3})},
       {"y"},
       {framed("pool", "Tarq handles 1D pooling with kernel dimenstion size "
                       "1, but found 2 "),
        shape}},
      {"a 3-D pool",
       "MaxPool",
       {1, 1, 4, 4, 4},
       {intsAttr("kernel_shape", {2, 2, 2})},
       {"y"},
       {framed("pool", "Tarq only handles 2D pooling currently."), shape}},
      {"a 2-D pool with one kernel size",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {3}), intsAttr("strides", {1, 1})},
       {"y"},
       {framed("pool", "The 'kernel_shape' attribute holds 1 values for 2 "
                       "spatial axes."),
        attr}},
      {"no kernel_shape",
       "MaxPool",
       {1, 1, 4, 4},
       {},
       {"y"},
       {"Node has no ints attribute with this name", ErrorCode::UNKNOWN}},
      {"a count_include_pad without an integer",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2}), floatAttr("count_include_pad", 1)},
       {"y"},
       {"Node has no Int value", ErrorCode::UNKNOWN}},
      {"a zero stride",
       "AveragePool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {1, 0})},
       {"y"},
       {framed("pool", "The 'strides' attribute holds 0; its values must be "
                       "positive."),
        attr}},
      {"a zero 1-D stride",
       "AveragePool",
       {1, 1, 4},
       {intsAttr("kernel_shape", {2}), intsAttr("strides", {0})},
       {"y"},
       {framed("pool", "The 'strides' attribute holds 0; strides must be "
                       "positive."),
        attr}},
      {"strides shorter than the rank",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {2})},
       {"y"},
       {framed("pool",
               "The 'strides' attribute holds 1 values for 2 spatial axes."),
        attr}},
      {"a negative pad",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2}), intsAttr("pads", {0, -1, 0, 0})},
       {"y"},
       {"Attribute 'pads' holds -1, outside the unsigned 32-bit integer range",
        attr}},
      {"a kernel larger than the input",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 5})},
       {"y"},
       {framed("pool", "The kernel extent 5 exceeds the padded input size 4 "
                       "of spatial axis 1."),
        shape}},
      {"a ceil_mode that adds a window an average counts the pads of",
       "AveragePool",
       {1, 1, 5, 5},
       {intsAttr("kernel_shape", {2, 2}), intsAttr("strides", {2, 2}),
        intAttr("ceil_mode", 1), intAttr("count_include_pad", 1)},
       {"y"},
       {framed("pool", "ceil_mode 1 with a partial last window on spatial "
                       "axis 0 is supported only where the pool ignores its "
                       "pads."),
        attr}},
      {"a ceil_mode whose last window begins past the input",
       "MaxPool",
       {1, 1, 5, 5},
       {intsAttr("kernel_shape", {1, 1}), intsAttr("strides", {3, 3}),
        intAttr("ceil_mode", 1)},
       {"y"},
       {framed("pool", "ceil_mode 1 makes a last window on spatial axis 0 "
                       "that begins past the input."),
        attr}},
      {"dilations other than 1",
       "MaxPool",
       {1, 1, 5, 5},
       {intsAttr("kernel_shape", {2, 2}), intsAttr("dilations", {2, 2})},
       {"y"},
       {framed("pool", "Pooling supports only dilations of 1."), attr}},
      {"an average pool with indices",
       "AveragePool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2})},
       {"v", "i"},
       {framed("pool", "Pool Argmax output is only supported for MaxPool!"),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"three outputs",
       "MaxPool",
       {1, 1, 4, 4},
       {intsAttr("kernel_shape", {2, 2})},
       {"v", "i", "k"},
       {"Output size mismatch.", ErrorCode::UNKNOWN}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    poolModel(m, c.type, c.in, c.attrs, c.outputs);
    expectRefusal(m, c.refusal);
    // A refused pool must leave nothing behind, neither the opening Transpose nor the Reshape of
    // the 1-D form.
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }
}

// The input {1, 4, 4, 3} has its three channels last already, so a kernel and stride of 2 halve
// the middle dimensions and give {1, 2, 2, 3}.
TEST(ONNXPoolTest, QuantizedPoolsWorkOnChannelLastData) {
  const std::vector<onnx::AttributeProto> out = {floatAttr("out_scale", 9.0f),
                                                 intAttr("out_offset", 4)};
  for (const char *type : {"MaxPool", "AveragePool"}) {
    SCOPED_TRACE(type);
    // Copied for each operator because the kernel and strides are appended; the shared list with
    // only the output's scale and offset is used again below without strides.
    std::vector<onnx::AttributeProto> attrs = out;
    attrs.push_back(intsAttr("kernel_shape", {2, 2}));
    attrs.push_back(intsAttr("strides", {2, 2}));
    TestModel m;
    poolModel(m, type, {1, 4, 4, 3}, attrs, {"y"}, onnx::TensorProto::INT8);
    ASSERT_EQ(messageOf(m.load()), "success");
    NodeValue y = m.value("y");
    // No transposes: the pool reads the placeholder; a maximum keeps the
    // input's parameters and a rescale gives the stated ones.
    EXPECT_EQ(m.count<TransposeNode>(), 0u);
    // Taking a maximum does not change the scale, so a MaxPool may be followed by a node that
    // rescales its result to the stated parameters. Stepping over that node reaches the pool
    // itself, and the check inside allows it for a maximum only.
    Node *pool = y.getNode();
    if (auto *R = llvm::dyn_cast<RescaleQuantizedNode>(pool)) {
      pool = R->getInput().getNode();
      EXPECT_TRUE(llvm::isa<MaxPoolNode>(pool));
    }
    EXPECT_TRUE(llvm::isa<Placeholder>(pool->getNthInput(0).getNode()));
    EXPECT_EQ(dimsOf(y), (std::vector<dim_t>{1, 2, 2, 3}));
    // out_scale and out_offset, not the input's scale and offset.
    EXPECT_EQ(y.getElementType(), ElemKind::Int8QTy);
    // 9.0 and 4 come from the attributes.
    EXPECT_EQ(y.getType()->getScale(), 9.0f);
    EXPECT_EQ(y.getType()->getOffset(), 4);
  }

  // The quantized form has no default for its strides: leaving them out is refused, while a float
  // pool without strides loads with strides of 1.
  std::vector<onnx::AttributeProto> noStrides = out;
  noStrides.push_back(intsAttr("kernel_shape", {2, 2}));
  TestModel m;
  poolModel(m, "MaxPool", {1, 4, 4, 3}, noStrides, {"y"},
            onnx::TensorProto::INT8);
  expectRefusal(
      m, {"Node has no ints attribute with this name", ErrorCode::UNKNOWN});
}

// The kernel is taken from the input's height and width, so it is 7 x 7 without a kernel_shape.
// Without strides or pads that leaves one window. With pads of 1 and strides of 2 there are (7 + 2
// - 7) / 2 + 1 = 2 windows on each axis, so the attributes are obeyed and not ignored.
TEST(ONNXPoolTest, GlobalAveragePool) {
  struct Case {
    std::vector<onnx::AttributeProto> attrs;
    std::vector<dim_t> out;
  } cases[] = {
      {{}, {1, 3, 1, 1}},
      {{intsAttr("strides", {2, 2}), intsAttr("pads", {1, 1, 1, 1})},
       {1, 3, 2, 2}},
  };
  for (const Case &c : cases) {
    TestModel m;
    poolModel(m, "GlobalAveragePool", {1, 3, 7, 7}, c.attrs);
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *out = producer<TransposeNode>(m.value("y"));
    ASSERT_TRUE(out);
    EXPECT_EQ(dimsOf(out->getResult()), c.out);
    auto *pool = producer<AvgPoolNode>(out->getInput());
    ASSERT_TRUE(pool);
    EXPECT_EQ(vec(pool->getKernels()), (std::vector<unsigned>{7, 7}));
  }

  // There is no 1-D form here, although MaxPool and AveragePool have one: three dims are refused
  // instead of being widened.
  TestModel flat;
  poolModel(flat, "GlobalAveragePool", {1, 3, 7}, {});
  expectRefusal(flat,
                {framed("pool", "GlobalAveragePool takes an N x C x H x W "
                                "input, but the input has 3 dims."),
                 ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE});
  // A second output is refused for any global pool, as it has no indices to give.
  TestModel two;
  poolModel(two, "GlobalAveragePool", {1, 3, 7, 7}, {}, {"a", "b"});
  expectRefusal(two, {framed("pool", "GlobalAveragePool has one result, but "
                                     "the node names 2 outputs."),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR});
}

//===----------------------------------------------------------------------===//
// Normalizations
//===----------------------------------------------------------------------===//

TEST(ONNXNormalizationTest, BatchNormalizationTakesEpsilonOnly) {
  // The statistics come in as operands; of the attributes only epsilon reaches the node, as the
  // second case shows by stating a momentum too.
  struct Case {
    std::vector<onnx::AttributeProto> attrs;
    float epsilon;
  } cases[] = {
      {{}, 1e-5f},
      {{floatAttr("epsilon", 0.001f), floatAttr("momentum", 0.5f)}, 0.001f},
  };
  for (const Case &c : cases) {
    TestModel m;
    m.input("x", {2, 3, 4, 4});
    // Graph inputs serve as well as constants.
    for (const char *name : {"s", "b", "mean", "var"}) {
      m.input(name, {3});
    }
    m.node(makeOp("BatchNormalization", {"x", "s", "b", "mean", "var"}, {"y"},
                  "bn", c.attrs));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *bn = producer<BatchNormalizationNode>(m.value("y"));
    ASSERT_TRUE(bn);
    EXPECT_EQ(bn->getEpsilon(), c.epsilon);
    // The same in both cases, although the second states a momentum of 0.5.
    EXPECT_EQ(bn->getMomentum(), 0.9f);
    // The channel stays at index 1: the node is told where it is, so the data needs no Transpose
    // as it does for a convolution.
    EXPECT_EQ(bn->getChannelIdx(), 1u);
    // The four operands have the same shape, so a swapped pair would load and verify; their names
    // are what shows that each one reaches its own place.
    EXPECT_EQ(bn->getScale().getNode()->getName(), "s");
    EXPECT_EQ(bn->getBias().getNode()->getName(), "b");
    EXPECT_EQ(bn->getMean().getNode()->getName(), "mean");
    EXPECT_EQ(bn->getVar().getNode()->getName(), "var");
    EXPECT_EQ(dimsOf(bn->getResult()), (std::vector<dim_t>{2, 3, 4, 4}));
  }
}

TEST(ONNXNormalizationTest, BadNormalizationsAreRefused) {
  {
    TestModel m;
    m.input("x", {1, 3, 2, 2});
    for (const char *name : {"s", "b", "mean", "var"}) {
      m.weight(name, {3});
    }
    // An epsilon stored as an integer is refused, not converted and not replaced by the default.
    m.node(makeOp("BatchNormalization", {"x", "s", "b", "mean", "var"}, {"y"},
                  "bn", {intAttr("epsilon", 1)}));
    m.output("y");
    expectRefusal(m, {"Node has no float value", ErrorCode::UNKNOWN});
  }
  {
    TestModel m;
    m.input("x", {1, 3, 2, 2});
    m.weight("s", {3});
    // Four inputs: scale, bias and mean are there, the variance is missing.
    m.node(makeOp("BatchNormalization", {"x", "s", "s", "s"}, {"y"}, "bn"));
    m.output("y");
    expectRefusal(m, {framed("bn", "BatchNormalization takes at least 5 "
                                   "inputs, but the node has 4."),
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF});
  }
  {
    // Only the first output is bound.
    TestModel m;
    m.input("x", {1, 3, 2, 2});
    for (const char *name : {"s", "b", "mean", "var"}) {
      m.weight(name, {3});
    }
    m.node(makeOp("BatchNormalization", {"x", "s", "b", "mean", "var"},
                  {"y", "m1", "v1", "m2", "v2"}, "bn"));
    // A node with five outputs loads, but just y gets a value. The failure appears only when a
    // later node asks for m1, so the message names the value and not the BatchNormalization.
    m.node(makeOp("Identity", {"m1"}, {"z"}, "id"));
    m.output("z");
    expectRefusal(m, {"No node under name m1", ErrorCode::UNKNOWN});
  }
  {
    TestModel m;
    // One dimension cannot hold both a batch and a channel, so the rank is checked before the
    // channel index 1 is used.
    m.input("x", {3});
    m.weight("s", {3});
    m.node(makeOp("InstanceNormalization", {"x", "s", "s"}, {"y"}, "in"));
    m.output("y");
    expectRefusal(m, {framed("in", "The input has 1 dims; it needs a batch "
                                   "and a channel dimension."),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE});
  }
}

// The node works on channel index 1 directly, so the result keeps the input's dims and the last
// check finds no Transpose in the function.
TEST(ONNXNormalizationTest, InstanceNormalizationKeepsTheLayout) {
  TestModel m;
  m.input("x", {1, 3, 8, 8});
  m.weight("s", {3});
  m.weight("b", {3});
  m.node(makeOp("InstanceNormalization", {"x", "s", "b"}, {"y"}, "in",
                {floatAttr("epsilon", 0.25f)}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *in = producer<InstanceNormalizationNode>(m.value("y"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->getChannelIdx(), 1u);
  EXPECT_EQ(in->getEpsilon(), 0.25f);
  EXPECT_EQ(in->getScale().getNode()->getName(), "s");
  EXPECT_EQ(in->getBias().getNode()->getName(), "b");
  EXPECT_EQ(dimsOf(in->getResult()), (std::vector<dim_t>{1, 3, 8, 8}));
  EXPECT_EQ(m.count<TransposeNode>(), 0u);
}

//===----------------------------------------------------------------------===//
// FCTransposed, Gemm, MatMul
//===----------------------------------------------------------------------===//

TEST(ONNXMatrixTest, FCTransposedFlattensTheInputAtTheAxis) {
  // The input is flattened to a matrix at the axis: the dims before it are multiplied into the
  // rows and the rest into the columns. {2, 3, 2, 2} at 1 gives {2, 12}; {2, 3, 4} at -1, which is
  // 2, gives {6, 4}. The weight is inputs x outputs, so its second size, 5, is also the bias's
  // size.
  struct Case {
    const char *why;
    std::vector<int64_t> in, w;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<dim_t> flattened; // empty: no Reshape
    std::vector<dim_t> out;
  } cases[] = {
      {"a 2-D input is used as it is; its axis is not read",
       {2, 6},
       {6, 5},
       {intAttr("axis", 7)},
       {},
       {2, 5}},
      {"a 4-D input flattens at 1", {2, 3, 2, 2}, {12, 5}, {}, {2, 12}, {2, 5}},
      {"axis -1 counts from the end",
       {2, 3, 4},
       {4, 5},
       {intAttr("axis", -1)},
       {6, 4},
       {6, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", c.in);
    m.weight("w", c.w);
    m.weight("b", {5});
    m.node(makeOp("FCTransposed", {"x", "w", "b"}, {"y"}, "fc", c.attrs));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *fc = producer<FullyConnectedNode>(m.value("y"));
    ASSERT_TRUE(fc);
    EXPECT_EQ(dimsOf(fc->getResult()), c.out);
    auto *reshape = producer<ReshapeNode>(fc->getInput());
    // producer returning null says only that the Reshape does not feed the node directly; the
    // count shows that none was made anywhere. This holds although the case's axis of 7 lies far
    // outside its rank.
    if (c.flattened.empty()) {
      EXPECT_FALSE(reshape);
      EXPECT_EQ(m.count<ReshapeNode>(), 0u);
    } else {
      ASSERT_TRUE(reshape);
      EXPECT_EQ(reshape->getName(), "fc_fc_in");
      EXPECT_EQ(dimsOf(reshape->getResult()), c.flattened);
    }
  }
}

// The weight is a constant, so it is flattened while the model loads and not by a Reshape. With
// axis_w 1 the dims {6, 1, 2, 2} become {6, 1 * 2 * 2} = {6, 4}.
TEST(ONNXMatrixTest, FCTransposedFlattensTheWeightInItsOwnType) {
  TestModel m;
  m.input("x", {2, 6});
  // An i8 weight of dims {6, 1, 2, 2}: the flattened one keeps kind, scale
  // and offset, and the bytes as they are.
  auto *t = m.graph().add_initializer();
  t->set_name("w");
  t->set_data_type(onnx::TensorProto::INT8);
  t->set_doc_string("i8:0.25:-2");
  for (int64_t d : {6, 1, 2, 2}) {
    t->add_dims(d);
  }
  std::string bytes;
  for (int i = 0; i < 24; ++i) {
    // The 24 bytes run from -12 to 11 and are all different, so a transposed or reordered copy
    // would show up in the comparison below.
    bytes.push_back(char(i - 12));
  }
  t->set_raw_data(bytes);
  m.weight("b", {4});
  m.node(makeOp("FCTransposed", {"x", "w", "b"}, {"y"}, "fc",
                {intAttr("axis_w", 1)}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *fc = producer<FullyConnectedNode>(m.value("y"));
  ASSERT_TRUE(fc);
  // The flattened weight feeds the node as a Constant.
  auto *W = producer<Constant>(fc->getWeights());
  ASSERT_TRUE(W);
  const Tensor &P = W->getPayload();
  EXPECT_EQ(P.dims().vec(), (std::vector<dim_t>{6, 4}));
  EXPECT_EQ(P.getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(P.getType().getScale(), 0.25f);
  EXPECT_EQ(P.getType().getOffset(), -2);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(P.getHandle<int8_t>().raw(i), int(i) - 12);
  }
  EXPECT_EQ(dimsOf(fc->getResult()), (std::vector<dim_t>{2, 4}));
}

// axis_w must lie between 1 and the rank, here 4: 0 would leave no dimension for the rows. The
// last case passes a valid axis, so that the refusal comes from the weight itself.
TEST(ONNXMatrixTest, BadFCTransposedIsRefused) {
  struct Case {
    const char *why;
    int64_t axisW;
    bool weightIsInput;
    Refusal refusal;
  } cases[] = {
      {"axis_w 0",
       0,
       false,
       {framed("fc", "axis_w 0 is outside [1, 4] for a weight of 4 dims."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE}},
      {"axis_w beyond the rank",
       5,
       false,
       {framed("fc", "axis_w 5 is outside [1, 4] for a weight of 4 dims."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE}},
      {"a weight that is not a constant",
       1,
       true,
       {"could not find constant with name w: the value is computed "
        "while the model runs, and the operator needs it while it loads",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", {2, 6});
    // A graph input has no contents while the model loads, and flattening the weight needs them;
    // an initializer of the same dims is accepted by the test above.
    if (c.weightIsInput) {
      m.input("w", {6, 1, 2, 2});
    } else {
      m.weight("w", {6, 1, 2, 2});
    }
    m.weight("b", {4});
    m.node(makeOp("FCTransposed", {"x", "w", "b"}, {"y"}, "fc",
                  {intAttr("axis_w", c.axisW)}));
    m.output("y");
    expectRefusal(m, c.refusal);
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }
}

// Both pairs of operands are built to give a 2 x 4 result: {2, 3} by {3, 4} as they are, and {3,
// 2} by {4, 3} when both are transposed. A flag that was dropped would leave {3, 2} by {4, 3},
// whose inner sizes differ. transA is 2 to show that values other than 0 count as true.
TEST(ONNXMatrixTest, GemmAttributes) {
  struct Case {
    const char *why;
    std::vector<std::string> inputs;
    std::vector<onnx::AttributeProto> attrs;
    float alpha, beta;
    bool transA, transB;
  } cases[] = {
      {"defaults", {"a", "b", "c"}, {}, 1.0f, 1.0f, false, false},
      {"every attribute",
       {"at", "bt", "c"},
       {floatAttr("alpha", 0.5f), floatAttr("beta", 2.0f), intAttr("transA", 2),
        intAttr("transB", 1)},
       0.5f,
       2.0f,
       true,
       true},
      {"two inputs", {"a", "b"}, {}, 1.0f, 1.0f, false, false},
      {"an empty third name", {"a", "b", ""}, {}, 1.0f, 1.0f, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // All five operands are declared for each case, and the case picks two or three by name.
    m.input("a", {2, 3});
    m.input("at", {3, 2});
    m.weight("b", {3, 4});
    m.weight("bt", {4, 3});
    m.weight("c", {4});
    m.node(makeOp("Gemm", c.inputs, {"y"}, "gemm", c.attrs));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *gemm = producer<GemmNode>(m.value("y"));
    ASSERT_TRUE(gemm);
    EXPECT_EQ(gemm->getAlpha(), c.alpha);
    EXPECT_EQ(gemm->getBeta(), c.beta);
    EXPECT_EQ(gemm->getTransposeA(), c.transA);
    EXPECT_EQ(gemm->getTransposeB(), c.transB);
    EXPECT_EQ(dimsOf(gemm->getResult()), (std::vector<dim_t>{2, 4}));
    // Without C the builder adds zeros.
    const bool hasC = c.inputs.size() == 3 && !c.inputs[2].empty();
    // A given C reaches the node as its own Constant; the zeros that stand in for a missing one
    // come from another kind of node.
    EXPECT_EQ(llvm::isa<Constant>(gemm->getC().getNode()), hasC);
  }
}

TEST(ONNXMatrixTest, BadGemmIsRefused) {
  {
    TestModel m;
    m.input("a", {2, 3});
    m.weight("b", {3, 4});
    // alpha must be stored as a float. The integer 1 equals the default, yet it is refused and not
    // converted.
    m.node(makeOp("Gemm", {"a", "b"}, {"y"}, "gemm", {intAttr("alpha", 1)}));
    m.output("y");
    expectRefusal(m, {"Node has no float value", ErrorCode::UNKNOWN});
  }
  {
    TestModel m;
    m.input("a", {3});
    m.weight("b", {3, 4});
    m.node(makeOp("Gemm", {"a", "b"}, {"y"}, "gemm"));
    m.output("y");
    expectRefusal(m, {framed("gemm", "Gemm takes 2-D A and B, but A has 1 "
                                     "dims and B 2."),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE});
  }
}

/// Models that ONNX itself accepts (onnx.checker and its shape inference)
/// and that load into a graph that verifies, with the result's shape ONNX
/// infers.
TEST(ONNXAcceptedTest, ModelsONNXAcceptsLoadAndVerify) {
  using TP = onnx::TensorProto;
  // Each case builds its whole model, since the operators differ in their inputs, types and
  // attributes; the builder must give the result the name y, which the loop reads.
  struct Case {
    const char *why;
    std::function<void(TestModel &)> build;
    std::vector<dim_t> out;
  };
  // Makes a builder for a Gemm whose C has the given dims. The inner lambda captures by value
  // because it is called long after this function's arguments are gone. With transB the weight is
  // {4, 3} instead of {3, 4}, so the result is 2 x 4 either way.
  auto gemmWithC = [](std::vector<int64_t> cdims, bool transB = false) {
    return [=](TestModel &m) {
      m.input("a", {2, 3});
      m.weight("b", transB ? std::vector<int64_t>{4, 3}
                           : std::vector<int64_t>{3, 4});
      m.weight("c", cdims);
      m.node(makeOp("Gemm", {"a", "b", "c"}, {"y"}, "gemm",
                    {intAttr("transB", transB)}));
      m.output("y");
    };
  };
  // The shapes follow ONNX's rules for the edges. Flatten multiplies the dims before the axis: at
  // the rank, {2, 3, 4} gives {24, 1}, and at minus the rank, which is axis 0, it gives {1, 24}.
  // Squeeze without axes drops each size of 1, so {1, 3, 1, 2} gives {3, 2}. A Sum of {2, 3}, {3}
  // and {2, 1} broadcasts to {2, 3}.
  const Case cases[] = {
      {"Gemm with C of [1, N]", gemmWithC({1, 4}), {2, 4}},
      {"Gemm with C of [1]", gemmWithC({1}), {2, 4}},
      {"Gemm with a scalar C", gemmWithC({}), {2, 4}},
      {"Gemm with C of [M, 1]", gemmWithC({2, 1}, true), {2, 4}},
      {"Gemm with C of [1, 1]", gemmWithC({1, 1}), {2, 4}},
      {"Pow of a float base by an int64 exponent",
       [](TestModel &m) {
         m.input("x", {2, 3});
         // The exponent is an integer while the base is float; the result keeps the base's shape
         // {2, 3}.
         m.ints("e", {1}, {2});
         m.node(makeOp("Pow", {"x", "e"}, {"y"}, "pow"));
         m.output("y");
       },
       {2, 3}},
      {"Pow of a float base by an int32 input exponent",
       [](TestModel &m) {
         m.input("x", {2, 3});
         m.input("e", {2, 3}, TP::INT32);
         m.node(makeOp("Pow", {"x", "e"}, {"y"}, "pow"));
         m.output("y");
       },
       {2, 3}},
      {"LRN with size only",
       [](TestModel &m) {
         m.input("x", {1, 4, 3, 3});
         // Only the size is given, so the remaining LRN attributes take their defaults.
         m.node(makeOp("LRN", {"x"}, {"y"}, "lrn", {intAttr("size", 3)}));
         m.output("y");
       },
       {1, 4, 3, 3}},
      {"Flatten at the rank",
       [](TestModel &m) {
         m.input("x", {2, 3, 4});
         m.node(makeOp("Flatten", {"x"}, {"y"}, "f", {intAttr("axis", 3)}));
         m.output("y");
       },
       {24, 1}},
      {"Flatten at minus the rank",
       [](TestModel &m) {
         m.input("x", {2, 3, 4});
         m.node(makeOp("Flatten", {"x"}, {"y"}, "f", {intAttr("axis", -3)}));
         m.output("y");
       },
       {1, 24}},
      {"an empty Constant as the shape of a Reshape to a scalar",
       [](TestModel &m) {
         // One element in two dimensions, the right number for a scalar. The shape is a 1-D tensor
         // of no entries, which must be read as "no dimensions" and not as a missing shape.
         m.input("x", {1, 1});
         m.node(makeOp("Constant", {}, {"shape"}, "c",
                       {tensorAttr("value", tensorOf(TP::INT64, {0}, {}))}));
         m.node(makeOp("Reshape", {"x", "shape"}, {"y"}, "r"));
         m.output("y");
       },
       {}},
      {"Squeeze without axes",
       [](TestModel &m) {
         m.input("x", {1, 3, 1, 2});
         m.node(makeOp("Squeeze", {"x"}, {"y"}, "sq"));
         m.output("y");
       },
       {3, 2}},
      {"Sum of shapes that broadcast",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.input("b", {3});
         m.input("c", {2, 1});
         m.node(makeOp("Sum", {"a", "b", "c"}, {"y"}, "sum"));
         m.output("y");
       },
       {2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    c.build(m);
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(dimsOf(m.value("y")), c.out);
    // Loading can succeed with a graph that breaks a node's rule, so the function is verified as a
    // whole too.
    EXPECT_TRUE(m.F->verify());
  }
}

/// An operator whose node the graph cannot hold is refused in the
/// operator's name, with the rule the node breaks: these said only
/// "Function verification failed." once the whole model had loaded, or
/// named the node but not the operator.
TEST(ONNXAcceptedTest, FailedVerificationNamesTheOperatorAndTheRule) {
  struct Case {
    const char *why;
    std::function<void(TestModel &)> build;
    Refusal refusal;
    // Cases that leave this out use operator set 13. Where a case sets it, the expected text is
    // framed with the same number, because the frame depends on it.
    int64_t opset = 13;
  };
  // Each model is well formed as a protobuf, so the refusal can come only from the operands'
  // shapes or values.
  const Case cases[] = {
      // Before operator set 7 Add broadcasts only when asked, so operands
      // of one rank and other sizes reach the node's own rule.
      {"an Add of other sizes without broadcasting",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.input("b", {2, 4});
         m.node(makeOp("Add", {"a", "b"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op",
               "The operator makes a node that fails verification: node 'op' "
               "(Add) of function 'main': Mismatching dimensions (expected "
               "LHS Equal RHS; LHS: {2, 3}, RHS: {2, 4})",
               6),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR},
       6},
      {"a Clip whose minimum exceeds its maximum",
       [](TestModel &m) {
         m.input("x", {2});
         // Bounds with empty dims are scalars, as Clip takes them. The minimum 2 exceeds the
         // maximum 1, and both values appear in the message.
         m.weight("lo", {}, {2.0f});
         m.weight("hi", {}, {1.0f});
         m.node(makeOp("Clip", {"x", "lo", "hi"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "The operator makes a node that fails verification: "
                     "node 'op' (Clip) of function 'main': Clip max must be "
                     "greater than min (expected LHS Less RHS; LHS: "
                     "2.000000e+00, RHS: 1.000000e+00)"),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"a Clip whose minimum is NaN",
       [](TestModel &m) {
         m.input("x", {2});
         // A comparison with NaN is false, so the rule that the minimum is less than the maximum
         // fails for any maximum. No maximum is given, and the message shows the largest float in
         // its place.
         m.weight("lo", {}, {std::nanf("")});
         m.node(makeOp("Clip", {"x", "lo"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "The operator makes a node that fails verification: "
                     "node 'op' (Clip) of function 'main': Clip max must be "
                     "greater than min (expected LHS Less RHS; LHS: nan, "
                     "RHS: 3.402823e+38)"),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"a Concat with an empty input",
       [](TestModel &m) {
         m.input("x", {2});
         // A constant of no elements. Concat could join {2} and {0} into {2}, but a tensor without
         // elements is refused wherever a node reads one.
         m.weight("e", {0});
         m.node(makeOp("Concat", {"x", "e"}, {"y"}, "op",
                       {intAttr("axis", 0)}));
         m.output("y");
       },
       {framed("op", "The node op (Concat) reads the tensor float<0> of no "
                     "elements; tensors without elements are not supported."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"a reduction over an axis of no elements",
       [](TestModel &m) {
         // Operator set 11 is used because ReduceSum takes its axes as an attribute there; from 13
         // on they are an input.
         m.input("x", {2, 0, 3});
         m.node(makeOp("ReduceSum", {"x"}, {"y"}, "op",
                       {intsAttr("axes", {1}), intAttr("keepdims", 0)}));
         m.output("y");
       },
       {framed("op",
               "The node op (BatchedReduceAdd) reads the tensor float<2 x 0 "
               "x 3> of no elements; tensors without elements are not "
               "supported.",
               11),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
       11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The operator set is fixed when the model is made, before the case adds its nodes.
    TestModel m(c.opset);
    c.build(m);
    expectRefusal(m, c.refusal);
  }
}

/// Operands that no node takes are refused before any node is built.
TEST(ONNXAcceptedTest, OperandsAreCheckedBeforeAnyNodeIsBuilt) {
  // In contrast to the test above, these shapes are compared before a node exists, so the message
  // speaks of the operator's operands and not of a node that fails verification.
  struct Case {
    const char *why;
    std::function<void(TestModel &)> build;
    Refusal refusal;
  };
  // The matrix rules in numbers: Gemm needs A's columns, 3, to equal B's rows, 4. A C of {3} does
  // not broadcast to [2, 4]. MatMul of {2, 2, 3, 4} by {3, 2, 4, 5} has matching inner sizes but
  // the batches {2, 2} and {3, 2}. A matrix by a batch, {2, 3} by {2, 3, 4}, is refused for the
  // same reason.
  const Case cases[] = {
      {"Gemm of mismatched inner sizes",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.weight("b", {4, 4});
         m.node(makeOp("Gemm", {"a", "b"}, {"y"}, "gemm"));
       },
       {framed("gemm", "Gemm: A has 3 columns but B 4 rows."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"Gemm with a C that does not broadcast",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.weight("b", {3, 4});
         m.weight("c", {3});
         m.node(makeOp("Gemm", {"a", "b", "c"}, {"y"}, "gemm"));
       },
       {framed("gemm", "Gemm: C of shape float<3> does not broadcast to the "
                       "result's [2, 4]."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"MatMul of mismatched inner sizes",
       [](TestModel &m) {
         m.input("a", {2, 2, 3});
         m.weight("b", {4, 5});
         m.node(makeOp("MatMul", {"a", "b"}, {"y"}, "mm"));
       },
       {framed("mm", "MatMul: The left operand has 3 columns, the right one "
                     "4 rows."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"MatMul of batches that do not match",
       [](TestModel &m) {
         m.input("a", {2, 2, 3, 4});
         m.weight("b", {3, 2, 4, 5});
         m.node(makeOp("MatMul", {"a", "b"}, {"y"}, "mm"));
       },
       {framed("mm", "MatMul of operands of 4 and 4 dims whose batches do "
                     "not match is not supported."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"MatMul of a matrix by a batch",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.weight("b", {2, 3, 4});
         m.node(makeOp("MatMul", {"a", "b"}, {"y"}, "mm"));
       },
       {framed("mm", "MatMul of operands of 2 and 3 dims whose batches do "
                     "not match is not supported."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"Sum of shapes that do not broadcast",
       [](TestModel &m) {
         m.input("a", {2, 3});
         m.input("b", {2, 3});
         m.input("c", {4});
         m.node(makeOp("Sum", {"a", "b", "c"}, {"y"}, "sum"));
       },
       {" [Operator-'sum'] : Sum: input 2 of shape [4] does not match the "
        "shape [2, 3] of the others. ",
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF}},
      {"Conv of a graph input whose type text makes it a fused table",
       [](TestModel &m) {
         m.input("x", {1, 1, 4, 12}, onnx::TensorProto::UINT8, "ui8fused");
         m.weight("w", {1, 1, 3, 3});
         m.node(makeOp("Conv", {"x", "w"}, {"y"}, "conv"));
       },
       // Refused as the input is read: a fused tensor is a table.
       {"The value x of the fused row-wise type ui8fused[S:1 "
        "O:0][0.000,0.000]<1 x 1 x 4 x 12> needs two dimensions and rows of "
        "at least 8 bytes",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    c.build(m);
    // The output is added here for all cases, so the builders above must name their result y and
    // must not declare it themselves.
    m.output("y");
    expectRefusal(m, c.refusal);
    // Only the storage of the inputs and weights exists.
    EXPECT_TRUE(m.F->getNodes().empty());
  }
}

// Two matrices give a plain product and equal batches a batched one. A 4-D operand by a matrix is
// brought down to a rank the batched product takes, and a Reshape gives the result its four dims
// back: {2, 3, 4, 5} by {5, 6} gives {2, 3, 4, 6}.
TEST(ONNXMatrixTest, MatMulByOperandRank) {
  struct Case {
    std::vector<int64_t> lhs, rhs;
    bool batched, reshaped;
    std::vector<dim_t> out;
  } cases[] = {
      {{2, 3}, {3, 4}, false, false, {2, 4}},
      {{5, 2, 3}, {5, 3, 4}, true, false, {5, 2, 4}},
      {{2, 3, 4, 5}, {5, 6}, true, true, {2, 3, 4, 6}},
  };
  for (const Case &c : cases) {
    TestModel m;
    m.input("l", c.lhs);
    m.input("r", c.rhs);
    m.node(makeOp("MatMul", {"l", "r"}, {"y"}, "mm"));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    NodeValue y = m.value("y");
    EXPECT_EQ(dimsOf(y), c.out);
    Node *product = y.getNode();
    // With the Reshape on top, the product is its first input; without one, the result comes
    // straight from the product.
    if (c.reshaped) {
      ASSERT_TRUE(llvm::isa<ReshapeNode>(product));
      product = product->getNthInput(0).getNode();
    }
    EXPECT_EQ(llvm::isa<BatchMatMulNode>(product), c.batched);
    EXPECT_EQ(llvm::isa<MatMulNode>(product), !c.batched);
  }

  // ONNX allows a 1-D operand, but this loader asks for at least two dims on both sides, so the
  // vector is refused and not widened to a matrix.
  TestModel vector;
  vector.input("l", {2, 3});
  vector.input("r", {3});
  vector.node(makeOp("MatMul", {"l", "r"}, {"y"}, "mm"));
  vector.output("y");
  expectRefusal(vector, {framed("mm", "MatMul takes operands of at least 2 "
                                      "dims, but they have 2 and 1."),
                         ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE});
}

//===----------------------------------------------------------------------===//
// Constant, ConstantOfShape, Splat
//===----------------------------------------------------------------------===//

TEST(ONNXConstantTest, ConstantBecomesAConstant) {
  // The attribute's type is stated explicitly, so that the value is marked as a list of integers
  // and not as a tensor.
  onnx::AttributeProto ints = intsAttr("value", {3, -1, 7});
  ints.set_type(onnx::AttributeProto::INTS);
  struct Case {
    onnx::AttributeProto value;
    ElemKind kind;
    std::vector<dim_t> dims;
  } cases[] = {
      {tensorAttr("value",
                  tensorOf(onnx::TensorProto::FLOAT, {2, 2}, {1, 2, 3, 4})),
       ElemKind::FloatTy,
       {2, 2}},
      {ints, ElemKind::Int64ITy, {3}},
  };
  for (const Case &c : cases) {
    TestModel m;
    // A Constant has no inputs, so this graph has neither inputs nor initializers, just one
    // output.
    m.node(makeOp("Constant", {}, {"c"}, "k", {c.value}));
    m.output("c");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *C = producer<Constant>(m.value("c"));
    ASSERT_TRUE(C);
    EXPECT_EQ(C->getPayload().getElementType(), c.kind);
    EXPECT_EQ(C->getPayload().dims().vec(), c.dims);
    // The contents are read back for the integer list only. The -1 among them shows that the sign
    // survives.
    if (c.kind == ElemKind::Int64ITy) {
      auto H = C->getPayload().getHandle<int64_t>();
      EXPECT_EQ(H.raw(0), 3);
      EXPECT_EQ(H.raw(1), -1);
      EXPECT_EQ(H.raw(2), 7);
    }
  }
}

TEST(ONNXConstantTest, ConstantKeepsWhatTheNameAlreadyHolds) {
  onnx::AttributeProto value =
      tensorAttr("value", tensorOf(onnx::TensorProto::FLOAT, {1}, {9}));
  {
    // An initializer of that name stays the only constant.
    TestModel m;
    // The initializer has two elements and the node's value one, so the dims alone tell which of
    // them the name c stands for.
    m.weight("c", {2});
    m.node(makeOp("Constant", {}, {"c"}, "k", {value}));
    m.output("c");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *C = producer<Constant>(m.value("c"));
    ASSERT_TRUE(C);
    EXPECT_EQ(C->getPayload().dims().vec(), (std::vector<dim_t>{2}));
    // The node's value is not added under another name either.
    EXPECT_EQ(m.mod.getConstants().size(), 1u);
  }
  {
    // A static input keeps naming its placeholder.
    TestModel m;
    // The text "offline" is what makes this input a static one.
    m.input("c", {2}, onnx::TensorProto::FLOAT, "offline");
    m.node(makeOp("Constant", {}, {"c"}, "k", {value}));
    m.node(makeOp("Identity", {"c"}, {"y"}, "id"));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_TRUE(llvm::isa<Placeholder>(m.value("c").getNode()));
    // The value 9 is dropped altogether: the name was taken, so no constant is made for it.
    EXPECT_EQ(m.mod.getConstants().size(), 0u);
  }
}

// An empty integer list has no value to store, a single float is not a supported form, and a
// missing attribute is refused in the operator's name. None of them may leave a constant in the
// module.
TEST(ONNXConstantTest, BadConstantsAreRefused) {
  onnx::AttributeProto emptyInts = intsAttr("value", {});
  emptyInts.set_type(onnx::AttributeProto::INTS);
  onnx::AttributeProto floatValue = floatAttr("value", 1.0f);
  floatValue.set_type(onnx::AttributeProto::FLOAT);
  struct Case {
    const char *why;
    std::vector<onnx::AttributeProto> attrs;
    Refusal refusal;
  } cases[] = {
      {"an empty list",
       {emptyInts},
       {"Node has no ints values", ErrorCode::UNKNOWN}},
      {"a float",
       {floatValue},
       {"Only Tensor type constants are supported.",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE}},
      {"no value",
       {},
       {framed("k", "Constant has no 'value' attribute."),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.node(makeOp("Constant", {}, {"c"}, "k", c.attrs));
    m.output("c");
    expectRefusal(m, c.refusal);
    EXPECT_EQ(m.mod.getConstants().size(), 0u);
  }
}

TEST(ONNXConstantTest, ConstantOfShapeAndSplat) {
  using TP = onnx::TensorProto;
  struct Case {
    const char *why;
    std::string type;
    std::vector<int64_t> shape; // empty: no shape input
    // Says whether the node gets a shape input at all; the loop goes by this flag and not by the
    // list being empty.
    bool hasShape;
    std::vector<onnx::AttributeProto> attrs;
    ElemKind kind;
    std::vector<dim_t> dims;
    float fill;
  } cases[] = {
      {"no value: float zeros",
       "ConstantOfShape",
       {2, 3},
       true,
       {},
       ElemKind::FloatTy,
       {2, 3},
       0.0f},
      {"an index64 value",
       "ConstantOfShape",
       {4},
       true,
       {tensorAttr("value", tensorOf(TP::INT64, {1}, {7}))},
       ElemKind::Int64ITy,
       {4},
       7.0f},
      {"the largest exact integer",
       "ConstantOfShape",
       {1},
       true,
       {tensorAttr("value", tensorOf(TP::INT64, {1}, {16777216}))},
       ElemKind::Int64ITy,
       {1},
       16777216.0f},
      {"an index32 value",
       "ConstantOfShape",
       {2},
       true,
       {tensorAttr("value", tensorOf(TP::INT32, {1}, {-3}))},
       ElemKind::Int32ITy,
       {2},
       -3.0f},
      {"only the first element fills",
       "ConstantOfShape",
       {3},
       true,
       {tensorAttr("value", tensorOf(TP::FLOAT, {2}, {1.5, 2.5}))},
       ElemKind::FloatTy,
       {3},
       1.5f},
      {"no shape input: the value's dims",
       "ConstantOfShape",
       {},
       false,
       {tensorAttr("value", tensorOf(TP::INT64, {1}, {5}))},
       ElemKind::Int64ITy,
       {1},
       5.0f},
      {"Splat takes a value of any dims",
       "Splat",
       {},
       false,
       {tensorAttr("value", tensorOf(TP::FLOAT, {2, 3}, {4, 0, 0, 0, 0, 0}))},
       ElemKind::FloatTy,
       {2, 3},
       4.0f},
  };
  // Each of these becomes a Splat, a node that holds its fill as one float and makes the tensor
  // while the model runs. That works as long as float holds the number exactly, and 16777216,
  // which is 2^24, still is such a number.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    std::vector<std::string> inputs;
    if (c.hasShape) {
      // The shape is itself a 1-D tensor: {2, 3} is passed as two values with the dims {2}.
      m.ints("shape", {int64_t(c.shape.size())}, c.shape);
      inputs.push_back("shape");
    }
    m.node(makeOp(c.type, inputs, {"y"}, "cos", c.attrs));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *splat = producer<SplatNode>(m.value("y"));
    ASSERT_TRUE(splat);
    // The element kind follows the value's data type and not the float in which the fill is kept;
    // without a value it is float.
    EXPECT_EQ(splat->getResult().getElementType(), c.kind);
    EXPECT_EQ(dimsOf(splat->getResult()), c.dims);
    EXPECT_EQ(splat->getValue(), c.fill);
  }
}

TEST(ONNXConstantTest, BadConstantOfShapeIsRefused) {
  using TP = onnx::TensorProto;
  const ErrorCode shapeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
  // The dims and the values of the shape input are given separately, so that a case can make the
  // shape tensor itself malformed, for example a scalar.
  struct Case {
    const char *why;
    std::vector<onnx::AttributeProto> attrs;
    std::vector<int64_t> shapeDims, shape;
    int32_t shapeType;
    Refusal refusal;
  } cases[] = {
      // A constant holds an integer that float rounds; beyond the size of
      // what folding makes, that constant is refused.
      {"an integer that float rounds, over too many elements",
       {tensorAttr("value", tensorOf(TP::INT64, {1}, {16777217}))},
       {2},
       {65536, 1024},
       TP::INT64,
       {framed("cos", "ConstantOfShape of index64<65536 x 1024> filled with "
                      "16777217, which float does not hold, would be a "
                      "constant of more than 268435456 bytes."),
        shapeCode}},
      {"a value of two dims",
       {tensorAttr("value", tensorOf(TP::FLOAT, {1, 1}, {1}))},
       {1},
       {2},
       TP::INT64,
       {framed("cos", "ConstantOfShape Value must be a 1D vector, but found "
                      "size 2 "),
        ErrorCode::UNKNOWN}},
      {"a value of a data type without element kind",
       {tensorAttr("value", tensorOf(TP::UINT16, {1}, {1}))},
       {1},
       {2},
       TP::INT64,
       {framed("cos", "ConstantOfShape 'value': Unsupported tensor data "
                      "type: 4 (UINT16)"),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE}},
      {"a scalar shape",
       {},
       {},
       {2},
       TP::INT64,
       {framed("cos", "ConstantOfShape Input must be a 1D vector, but found "
                      "size 0 "),
        ErrorCode::UNKNOWN}},
      {"an index32 shape",
       {},
       {1},
       {2},
       TP::INT32,
       {framed("cos", "ConstantOfShape Input element type must be Int64ITy."),
        ErrorCode::UNKNOWN}},
      {"a negative size",
       {},
       {2},
       {2, -1},
       TP::INT64,
       {framed("cos", "The shape entry -1 is not a dimension."), shapeCode}},
      {"a size beyond 32 bits",
       {},
       {1},
       {int64_t(1) << 32},
       TP::INT64,
       {framed("cos", "The shape entry 4294967296 is not a dimension."),
        shapeCode}},
      {"too many dims",
       {},
       {7},
       {1, 1, 1, 1, 1, 1, 1},
       TP::INT64,
       {framed("cos", "The shape has 7 entries; a tensor has at most 6 "
                      "dimensions."),
        shapeCode}},
  };
  // The size limit in numbers: 65536 x 1024 is 67108864 elements, and at 8 bytes each 536870912
  // bytes, above the 268435456 allowed. Without an exact float the operator would need such a
  // constant. The entry 2^32 is refused because it does not fit in 32 bits, and 7 entries because
  // a tensor has at most 6 dimensions.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // The element type is passed on too: the index32 shape differs from a valid one in nothing
    // else.
    m.ints("shape", c.shapeDims, c.shape, c.shapeType);
    m.node(makeOp("ConstantOfShape", {"shape"}, {"y"}, "cos", c.attrs));
    m.output("y");
    expectRefusal(m, c.refusal);
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }
}

TEST(ONNXConstantTest, IntegersThatFloatRoundsAreConstants) {
  // A Splat holds a float, which rounds 16777217 to 16777216 and the
  // largest index64 to 2^63, which has no index64 form: these are filled
  // into a constant while loading, which holds them exactly.
  using TP = onnx::TensorProto;
  // The values lie next to ones that float holds: -(2^60) - 1 would round to -(2^60), and the
  // largest index32, 2^31 - 1, to 2^31, which is outside index32.
  struct Case {
    const char *why;
    const char *type;
    int32_t valueType;
    int64_t value;
    std::vector<int64_t> shape; // empty: no shape input
    ElemKind kind;
    std::vector<dim_t> dims;
  } cases[] = {
      {"2^24 + 1 in index64",
       "ConstantOfShape",
       TP::INT64,
       16777217,
       {2, 3},
       ElemKind::Int64ITy,
       {2, 3}},
      {"the largest index64, without a shape",
       "ConstantOfShape",
       TP::INT64,
       std::numeric_limits<int64_t>::max(),
       {},
       ElemKind::Int64ITy,
       {1}},
      {"the lowest index64 but one",
       "ConstantOfShape",
       TP::INT64,
       std::numeric_limits<int64_t>::min() + 1,
       {4},
       ElemKind::Int64ITy,
       {4}},
      {"the largest index32",
       "ConstantOfShape",
       TP::INT32,
       std::numeric_limits<int32_t>::max(),
       {3},
       ElemKind::Int32ITy,
       {3}},
      {"Splat as ConstantOfShape",
       "Splat",
       TP::INT64,
       -(int64_t(1) << 60) - 1,
       {2},
       ElemKind::Int64ITy,
       {2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    std::vector<std::string> inputs;
    if (!c.shape.empty()) {
      m.ints("shape", {int64_t(c.shape.size())}, c.shape);
      inputs.push_back("shape");
    }
    // The tensor is made without values and the integer is then added to its own typed field, so
    // that numbers such as 2^63 - 1 reach the loader exactly.
    onnx::TensorProto value = tensorOf(c.valueType, {1}, {});
    if (c.valueType == TP::INT64) {
      value.add_int64_data(c.value);
    } else {
      value.add_int32_data(int32_t(c.value));
    }
    m.node(makeOp(c.type, inputs, {"y"}, "cos", {tensorAttr("value", value)}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    // An empty structure means that no Splat or other node was made: the output is the constant
    // itself.
    EXPECT_EQ(m.structure(), test::Lines{});
    auto *C = producer<Constant>(m.value("y"));
    ASSERT_TRUE(C);
    EXPECT_EQ(C->getPayload().getElementType(), c.kind);
    EXPECT_EQ(dimsOf(C->getOutput()), c.dims);
    const Tensor &T = C->getPayload();
    for (size_t i = 0, e = T.size(); i < e; ++i) {
      // The handle's type must match the constant's kind, so the branch follows the kind; both
      // results are widened to 64 bits for one exact comparison.
      const int64_t got = c.kind == ElemKind::Int64ITy
                              ? T.getHandle<int64_t>().raw(i)
                              : T.getHandle<int32_t>().raw(i);
      EXPECT_EQ(got, c.value) << i;
    }
  }
}

//===----------------------------------------------------------------------===//
// Squeeze, Unsqueeze, Concat
//===----------------------------------------------------------------------===//

struct ShapeCase {
  const char *why;
  std::vector<int64_t> in;
  std::vector<int64_t> axes;
  std::vector<dim_t> out;
};

// Both operators become a single Reshape. Squeeze of {1, 3, 1, 5} at -2 and 0 removes 2 and 0,
// leaving {3, 5}. Unsqueeze of {3, 4} at 0 and -1 has a result of rank 4, so -1 means 3 and the
// result is {1, 3, 4, 1}. A repeated axis is dropped by Squeeze but refused by Unsqueeze, as
// BadAxesAreRefused shows.
TEST(ONNXShapeTest, SqueezeAndUnsqueeze) {
  const ShapeCase squeezes[] = {
      {"negative axes wrap", {1, 3, 1, 5}, {-2, 0}, {3, 5}},
      {"a repeat is dropped", {1, 4}, {0, 0}, {4}},
  };
  for (const ShapeCase &c : squeezes) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", c.in);
    m.node(makeOp("Squeeze", {"x"}, {"y"}, "sq", {intsAttr("axes", c.axes)}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *r = producer<ReshapeNode>(m.value("y"));
    ASSERT_TRUE(r);
    // The whole name is compared: the operator's name with a suffix that differs between the two
    // operators.
    EXPECT_EQ(r->getName(), "sq_reshape");
    EXPECT_EQ(dimsOf(r->getResult()), c.out);
  }
  const ShapeCase unsqueezes[] = {
      {"axes wrap against the result's rank", {3, 4}, {0, -1}, {1, 3, 4, 1}},
      {"a scalar", {}, {0}, {1}},
      {"axes are sorted", {5}, {1, 0}, {1, 1, 5}},
      {"-1 is the last result axis", {2, 3}, {-1}, {2, 3, 1}},
  };
  for (const ShapeCase &c : unsqueezes) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", c.in);
    m.node(
        makeOp("Unsqueeze", {"x"}, {"y"}, "usq", {intsAttr("axes", c.axes)}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *r = producer<ReshapeNode>(m.value("y"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getName(), "usq_expanddims");
    EXPECT_EQ(dimsOf(r->getResult()), c.out);
  }
}

TEST(ONNXShapeTest, AxesAsAnInputFromOpset13) {
  // Squeeze and Unsqueeze take their axes from a constant second input.
  TestModel m;
  // The chain goes from {1, 3, 1}, squeezed at 0 and -1, to {3}, and then to {3, 1} with a 1
  // inserted at result axis 1.
  m.input("x", {1, 3, 1});
  m.ints("sqAxes", {2}, {0, -1});
  m.ints("usqAxes", {1}, {1});
  m.node(makeOp("Squeeze", {"x", "sqAxes"}, {"s"}, "sq", {}));
  m.node(makeOp("Unsqueeze", {"s", "usqAxes"}, {"y"}, "usq", {}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  EXPECT_EQ(dimsOf(m.value("s")), (std::vector<dim_t>{3}));
  EXPECT_EQ(dimsOf(m.value("y")), (std::vector<dim_t>{3, 1}));

  // The same Squeeze with 32-bit axes, which are refused and not widened.
  TestModel bad;
  bad.input("x", {1, 3});
  bad.ints("a", {1}, {0}, onnx::TensorProto::INT32);
  bad.node(makeOp("Squeeze", {"x", "a"}, {"y"}, "sq", {}));
  bad.output("y");
  // Searches for the sentence within the message, so the text around it is left open here.
  EXPECT_NE(messageOf(bad.load()).find("Axes must be a constant 1-D index64 "
                                       "tensor."),
            std::string::npos);
}

// The range in a message shows which rank was used. Squeeze checks against the input: rank 2 gives
// [-2, 1]. Unsqueeze checks against the result: {1, 4} with one new axis has rank 3, giving [-3,
// 2]. There, for an input of {4} with axes 0 and -3, the rank is 3 again, so -3 is axis 0 a second
// time.
TEST(ONNXShapeTest, BadAxesAreRefused) {
  const ErrorCode attr = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
  struct Case {
    const char *why;
    std::string type;
    std::vector<int64_t> in;
    std::vector<onnx::AttributeProto> attrs;
    Refusal refusal;
  } cases[] = {
      // The failures of the axis readers pass on without a code.
      {"an axis beyond the rank",
       "Squeeze",
       {1, 4},
       {intsAttr("axes", {2})},
       {"Axis value 2 is invalid! Should be in the range [-2, 1]!",
        ErrorCode::UNKNOWN}},
      {"an empty list",
       "Squeeze",
       {1, 4},
       {intsAttr("axes", {})},
       {"Node has no ints values", ErrorCode::UNKNOWN}},
      // One the reader cannot hold keeps its own.
      {"an axis beyond 32 bits",
       "Squeeze",
       {1, 4},
       {intsAttr("axes", {int64_t(1) << 40})},
       {"Attribute 'axes' holds 1099511627776, outside the 32-bit integer "
        "range",
        attr}},
      {"a dimension that is not 1",
       "Squeeze",
       {1, 4},
       {intsAttr("axes", {1})},
       {framed("op", "Squeeze axis 1 has size 4; only dimensions of size 1 "
                     "can be removed."),
        attr}},
      {"no axes to unsqueeze",
       "Unsqueeze",
       {1, 4},
       {},
       {"Node has no ints attribute with this name", ErrorCode::UNKNOWN}},
      // Checked against the rank of the result.
      {"an axis beyond the result's rank",
       "Unsqueeze",
       {1, 4},
       {intsAttr("axes", {3})},
       {"Axis value 3 is invalid! Should be in the range [-3, 2]!",
        ErrorCode::UNKNOWN}},
      {"an axis named twice",
       "Unsqueeze",
       {4},
       {intsAttr("axes", {0, -3})},
       {framed("op", "Unsqueeze names result axis 0 twice."), attr}},
      {"a result beyond six dims",
       "Unsqueeze",
       {1, 1, 1, 1, 1},
       {intsAttr("axes", {0, 1})},
       {framed("op", "The result would have 7 dims; a tensor has at most 6."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", c.in);
    m.node(makeOp(c.type, {"x"}, {"y"}, "op", c.attrs));
    m.output("y");
    expectRefusal(m, c.refusal);
    // The last case shows why the checks come first: five dims and two new axes would make a
    // Reshape to seven.
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }
}

// The sizes along the axis add up and the others stay: {2, 3} and {2, 5} at -1, which is 1, give
// {2, 8}. A single input still makes a Concat node and is not passed through.
TEST(ONNXShapeTest, Concat) {
  struct Case {
    std::vector<std::vector<int64_t>> ins;
    int64_t axis;
    unsigned dim;
    std::vector<dim_t> out;
  } cases[] = {
      {{{2, 3}, {2, 5}}, -1, 1, {2, 8}},
      {{{2, 3}}, 0, 0, {2, 3}},
      {{{1, 2}, {3, 2}, {1, 2}}, 0, 0, {5, 2}},
  };
  for (const Case &c : cases) {
    TestModel m;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.ins.size(); ++i) {
      // The inputs are named x0, x1 and so on; the node takes them in this order, which is the
      // order of the joined pieces.
      names.push_back("x" + std::to_string(i));
      m.input(names.back(), c.ins[i]);
    }
    m.node(makeOp("Concat", names, {"y"}, "cat", {intAttr("axis", c.axis)}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *cat = producer<ConcatNode>(m.value("y"));
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->getDim(), c.dim);
    EXPECT_EQ(cat->getInputs().size(), c.ins.size());
    EXPECT_EQ(dimsOf(cat->getResult()), c.out);
  }
}

// In the first case axis 2 exists in the input of rank 3 but not in the last one of rank 2, so the
// range is [-2, 1]. It also shows the order of the checks: the axis is refused before the
// difference in ranks is.
TEST(ONNXShapeTest, BadConcatIsRefused) {
  struct Case {
    const char *why;
    std::vector<std::vector<int64_t>> ins;
    std::vector<onnx::AttributeProto> attrs;
    Refusal refusal;
  } cases[] = {
      {"the axis is checked against the last input",
       {{2, 3, 4}, {2, 3}},
       {intAttr("axis", 2)},
       {"Axis value 2 is invalid! Should be in the range [-2, 1]!",
        ErrorCode::UNKNOWN}},
      {"an axis that is no integer",
       {{2, 3}},
       {floatAttr("axis", 1.0f)},
       {"Node has no Int value", ErrorCode::UNKNOWN}},
      {"inputs of other ranks",
       {{2, 3, 1}, {2, 3}},
       {intAttr("axis", 0)},
       {framed("cat", "Concat input 0 has 3 dims, the last input 2."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"no axis",
       {{2, 3}},
       {},
       {framed("cat", "Concat needs the 'axis' attribute."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE}},
      {"no inputs",
       {},
       {intAttr("axis", 0)},
       {framed("cat", "Concat takes at least 1 inputs, but the node has 0."),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.ins.size(); ++i) {
      names.push_back("x" + std::to_string(i));
      m.input(names.back(), c.ins[i]);
    }
    m.node(makeOp("Concat", names, {"y"}, "cat", c.attrs));
    m.output("y");
    expectRefusal(m, c.refusal);
    // This covers the case without inputs too, where no dims exist to check the axis against; the
    // number of inputs is checked there.
    EXPECT_EQ(m.F->getNodes().size(), 0u);
  }
}

//===----------------------------------------------------------------------===//
// Softmax and LogSoftmax
//===----------------------------------------------------------------------===//

struct SoftmaxCase {
  // One softmax case. An empty perm tells checkSoftmax to expect no transposes at all; a perm that
  // changes nothing, such as {0, 1, 2}, still expects both.
  const char *why;
  int64_t opset;
  std::vector<int64_t> in;
  std::vector<onnx::AttributeProto> attrs;
  std::vector<unsigned> perm; // empty: the flattening form
  std::vector<dim_t> rows;    // the normalized matrix
};

/// The opset-13 form moves the axis last, normalizes rows and moves it
/// back; earlier opsets flatten at the axis.
void checkSoftmax(const SoftmaxCase &c, const std::string &type) {
  // The check goes from the result back to the input: the closing Transpose if there is one, the
  // Reshape to the full shape, the normalization, the Reshape to rows, and the opening Transpose
  // or the placeholder.
  TestModel m(c.opset);
  m.input("x", c.in);
  m.node(makeOp(type, {"x"}, {"y"}, "sm", c.attrs));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  NodeValue y = m.value("y");
  // Normalizing never changes the shape, so the result has the input's dims whichever axis was
  // moved or flattened.
  EXPECT_EQ(dimsOf(y), std::vector<dim_t>(c.in.begin(), c.in.end()));
  Node *back = y.getNode();
  if (!c.perm.empty()) {
    auto *t = llvm::dyn_cast<TransposeNode>(back);
    ASSERT_TRUE(t);
    // The closing Transpose must undo the opening one. For perm {0, 2, 3, 1} the loop sets
    // inverse[0] = 0, inverse[2] = 1, inverse[3] = 2 and inverse[1] = 3, which is {0, 3, 1, 2}.
    std::vector<unsigned> inverse(c.perm.size());
    for (unsigned i = 0; i < c.perm.size(); ++i) {
      inverse[c.perm[i]] = i;
    }
    EXPECT_EQ(vec(t->getShuffle()), inverse);
    back = t->getInput().getNode();
  }
  auto *out = llvm::dyn_cast<ReshapeNode>(back);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->getName(), "reshapeOutput");
  Node *norm = out->getInput().getNode();
  // The pair of checks rules out both a swap of the two operators and a LogSoftmax built from a
  // Softmax and a separate logarithm.
  EXPECT_EQ(llvm::isa<LogSoftMaxNode>(norm), type == "LogSoftmax");
  EXPECT_EQ(llvm::isa<SoftMaxNode>(norm), type == "Softmax");
  auto *in = llvm::dyn_cast<ReshapeNode>(norm->getNthInput(0).getNode());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->getName(), "reshapeInput");
  EXPECT_EQ(dimsOf(in->getResult()), c.rows);
  // The labels are zeros made while the model runs.
  auto *selected = llvm::dyn_cast<SplatNode>(norm->getNthInput(1).getNode());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->getValue(), 0.0f);
  EXPECT_EQ(selected->getResult().getElementType(), ElemKind::Int64ITy);
  // Sized by the first dimension of the original input and not by the rows: for {2, 3, 4, 5} the
  // matrix may have 24 rows while the labels are {2, 1}.
  EXPECT_EQ(selected->getResult().dims().vec(),
            (std::vector<dim_t>{dim_t(c.in[0]), 1}));
  if (!c.perm.empty()) {
    auto *t = llvm::dyn_cast<TransposeNode>(in->getInput().getNode());
    ASSERT_TRUE(t);
    EXPECT_EQ(vec(t->getShuffle()), c.perm);
  } else {
    EXPECT_TRUE(llvm::isa<Placeholder>(in->getInput().getNode()));
  }
}

// From operator set 13 only the chosen axis is normalized: {2, 3, 4, 5} at axis 1 is moved to {2,
// 4, 5, 3} and becomes 2 * 4 * 5 = 40 rows of 3. Before that the dims from the axis on form one
// row: {2, 3, 4} at the default axis 1 gives 2 rows of 12, and at axis 0 a single row of 24. The
// same input can thus give different numbers under the two rules.
TEST(ONNXSoftmaxTest, AxisSemanticsFollowTheOpset) {
  const SoftmaxCase cases[] = {
      {"opset 13 defaults to the last axis",
       13,
       {2, 3, 4, 5},
       {},
       {0, 1, 2, 3},
       {24, 5}},
      {"opset 13 normalizes C of NCHW",
       13,
       {2, 3, 4, 5},
       {intAttr("axis", 1)},
       {0, 2, 3, 1},
       {40, 3}},
      {"axis -4 is axis 0",
       13,
       {2, 3, 4, 5},
       {intAttr("axis", -4)},
       {1, 2, 3, 0},
       {60, 2}},
      {"opset 13 at rank 3", 13, {2, 3, 4}, {}, {0, 1, 2}, {6, 4}},
      {"opset 13 at rank 2",
       13,
       {2, 10},
       {intAttr("axis", 1)},
       {0, 1},
       {2, 10}},
      {"opset 13 at rank 1", 13, {7}, {}, {0}, {1, 7}},
      {"opset 14 has the same semantics", 14, {2, 3, 4}, {}, {0, 1, 2}, {6, 4}},
      {"opset 12 flattens from axis 1", 12, {2, 3, 4}, {}, {}, {2, 12}},
      {"axis 0 is one row", 11, {2, 3, 4}, {intAttr("axis", 0)}, {}, {1, 24}},
  };
  // Both operators run through the same table, as they differ only in the node in the middle.
  for (const char *type : {"Softmax", "LogSoftmax"}) {
    for (const SoftmaxCase &c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.why);
      checkSoftmax(c, type);
    }
  }
}

// The least rank depends on the operator set: flattening at axis 1 needs two dims, moving one axis
// last needs one. That is why {5} is refused under 12, while {7} loads under 13 in the test above.
TEST(ONNXSoftmaxTest, BadSoftmaxIsRefused) {
  struct Case {
    int64_t opset;
    std::vector<int64_t> in;
    std::vector<onnx::AttributeProto> attrs;
    // The rank messages contain the operator's name, so each case has a text for both.
    std::string softmax, logSoftmax;
    ErrorCode code;
  } cases[] = {
      {12,
       {5},
       {},
       "SoftMax input dims must be >= 2",
       "LogSoftMax input dims must be >= 2",
       ErrorCode::UNKNOWN},
      {13,
       {},
       {},
       "SoftMax input dims must be >= 1",
       "LogSoftMax input dims must be >= 1",
       ErrorCode::UNKNOWN},
      // The axis reader's refusal, passed on as it is.
      {13,
       {1, 2, 3, 4},
       {intAttr("axis", 4)},
       "Axis value 4 is invalid! Should be in the range [-4, 3]!",
       "Axis value 4 is invalid! Should be in the range [-4, 3]!",
       ErrorCode::UNKNOWN},
  };
  for (const Case &c : cases) {
    for (const char *type : {"Softmax", "LogSoftmax"}) {
      SCOPED_TRACE(type);
      TestModel m(c.opset);
      m.input("x", c.in);
      m.node(makeOp(type, {"x"}, {"y"}, "sm", c.attrs));
      m.output("y");
      expectRefusal(
          m,
          {std::string(type) == "Softmax" ? c.softmax : c.logSoftmax, c.code});
      // Nothing is made, not even the selected constant.
      EXPECT_EQ(m.mod.getConstants().size(), 0u);
      EXPECT_EQ(m.F->getNodes().size(), 0u);
    }
  }
}

//===----------------------------------------------------------------------===//
// Networks exported by PyTorch
//===----------------------------------------------------------------------===//

/// The dims of a JSON array of integers.
std::vector<dim_t> jsonDims(const llvm::json::Value *v) {
  // A missing or non-array value gives an empty list, which equals only the dims of a scalar.
  std::vector<dim_t> dims;
  if (const llvm::json::Array *a = v ? v->getAsArray() : nullptr) {
    for (const llvm::json::Value &d : *a) {
      // An entry that is no integer becomes -1 converted to dim_t, which no real dimension equals,
      // so a malformed description fails the comparison instead of being skipped.
      dims.push_back(dim_t(d.getAsInteger().getValueOr(-1)));
    }
  }
  return dims;
}

// Each network is a pair of files with one base name: the .onnx model and a .json description with
// the input's and output's names and shapes and the shapes of the values in between.
TEST(ONNXNetworksTest, ExportedClassifiersLoadAndVerify) {
  for (const char *net : {"small_cnn", "mlp"}) {
    SCOPED_TRACE(net);
    const std::string base = std::string(TARQ_TEST_MODELS_DIR) + "/" + net;
    auto text = llvm::MemoryBuffer::getFile(base + ".json");
    ASSERT_TRUE(bool(text));
    // The parsed value owns the objects that desc, in, out and shapes point into, so it has to
    // stay alive until the end of the loop body.
    auto json = llvm::json::parse((*text)->getBuffer());
    ASSERT_TRUE(bool(json));
    const llvm::json::Object *desc = json->getAsObject();
    ASSERT_TRUE(desc);
    const llvm::json::Object *in = desc->getObject("input");
    const llvm::json::Object *out = desc->getObject("output");
    ASSERT_TRUE(in && out);
    // A missing name becomes an empty string, and the lookup after loading then fails its
    // assertion.
    const std::string inName = in->getString("name").getValueOr("").str();
    const std::string outName = out->getString("name").getValueOr("").str();

    Module mod;
    Function *F = mod.createFunction(net);
    // A constructor cannot return an error, so the loader reports through this one. It is moved
    // into messageOf and must be read before the loader's values are used.
    Error err = Error::empty();
    ONNXModelLoader loader(base + ".onnx", {}, {}, *F, &err);
    ASSERT_EQ(messageOf(std::move(err)), "success");
    EXPECT_TRUE(F->verify());

    // The lookups give either a value or an error, so each is tested before it is dereferenced.
    auto inPH = loader.getInputByName(inName);
    ASSERT_TRUE(bool(inPH));
    EXPECT_EQ(dimsOf((*inPH)->getOutput()), jsonDims(in->get("shape")));
    auto outPH = loader.getOutputByName(outName);
    ASSERT_TRUE(bool(outPH));
    EXPECT_EQ(dimsOf((*outPH)->getOutput()), jsonDims(out->get("shape")));
    // Every intermediate value has the shape PyTorch gave it.
    const llvm::json::Object *shapes = desc->getObject("shapes");
    ASSERT_TRUE(shapes);
    // The names come from the description, so a value that the loader did not register under its
    // ONNX name fails here, even when the network's final shape is right.
    for (const auto &entry : *shapes) {
      SCOPED_TRACE(entry.first.str());
      auto value = loader.getNodeValueByName(entry.first.str());
      ASSERT_TRUE(bool(value));
      EXPECT_EQ(dimsOf(*value), jsonDims(&entry.second));
    }
  }
}

} // namespace
