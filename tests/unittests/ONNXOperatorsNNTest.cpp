// The ONNX transposed and quantized convolutions, Upsample and Resize, and
// the recurrent operators: the graphs they build and the models they
// refuse.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "llvm/ADT/ScopeExit.h"

using namespace tarq;
using namespace tarq::onnx_test;
using test::Dims;
using test::dimsOf;
using test::Lines;
using TP = onnx::TensorProto;
using importer_test::floatAttr;
using importer_test::intAttr;
using importer_test::intsAttr;
using importer_test::stringAttr;

namespace {

const ErrorCode unknown = ErrorCode::UNKNOWN;
// Short names for the codes that the refusal tables pair with a message. The code is expected
// along with the text, so moving a check to another code needs a change in these tables too.
const ErrorCode shapeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
const ErrorCode attrCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
const ErrorCode typeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE;
const ErrorCode protoCode = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;

// Copies the ArrayRef into a vector, so that gtest compares two values of one type and prints
// their elements when they differ.
std::vector<unsigned> vec(llvm::ArrayRef<unsigned> a) { return a.vec(); }

//===----------------------------------------------------------------------===//
// ConvTranspose
//===----------------------------------------------------------------------===//

/// A ConvTranspose "ct" of x and the filter w into y.
void convTransposeModel(TestModel &m, const std::vector<int64_t> &in,
                        const std::vector<int64_t> &filter,
                        std::vector<onnx::AttributeProto> attrs) {
  // The input is N x C x H x W, and the filter is C x M x kH x kW with the input channels first.
  // The result therefore takes its channels from the filter's second dimension: {2, 5, 3, 3} turns
  // 2 channels into 5.
  m.input("x", in);
  m.weight("w", filter);
  // No third input is named, so each model built here also exercises the bias that the loader
  // makes up itself.
  m.node(makeOp("ConvTranspose", {"x", "w"}, {"y"}, "ct", std::move(attrs)));
  m.output("y");
}

// One accepted ConvTranspose. The pads are those expected on the built node, in the order top,
// left, bottom, right, and the output is expected in N x C x H x W, after the result has been
// transposed back.
struct ConvTransposeCase {
  const char *why;
  std::vector<int64_t> in, filter;
  std::vector<onnx::AttributeProto> attrs;
  std::vector<unsigned> pads;
  Dims out;
};

// Checks how explicit pads, output_shape and auto_pad all end up as four explicit pads on the
// node, and that the output dims agree with them.
TEST(ONNXConvTransposeTest, PadsAndOutputSizes) {
  // The full extent of an axis is (in - 1) * stride + dilated kernel, so 3 rows with stride 2 and
  // kernel 3 give 2 * 2 + 3 = 7. Explicit pads are subtracted from it: 7 - (1 + 2) = 4 rows and 7
  // - (0 + 1) = 6 columns. An output_shape works backwards: 5 leaves a total pad of 2, split 1 and
  // 1, while 6 leaves a total of 1, which has to go to one side. A kernel of 3 dilated by 2 spans
  // 5, so 4 rows give 3 + 5 = 8.
  const ConvTransposeCase cases[] = {
      {"the full result of a stride", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2})}, {0, 0, 0, 0}, {1, 5, 7, 7}},
      {"explicit pads", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("pads", {1, 0, 2, 1})},
       {1, 0, 2, 1}, {1, 5, 4, 6}},
      {"an output_shape of an even total", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("output_shape", {5, 5})},
       {1, 1, 1, 1}, {1, 5, 5, 5}},
      // ONNX puts the larger half at the begin unless SAME_UPPER.
      {"an odd total without auto_pad", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("output_shape", {6, 6})},
       {1, 1, 0, 0}, {1, 5, 6, 6}},
      {"an odd total with SAME_LOWER", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("output_shape", {6, 6}),
        stringAttr("auto_pad", "SAME_LOWER")},
       {1, 1, 0, 0}, {1, 5, 6, 6}},
      {"an odd total with SAME_UPPER", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("output_shape", {6, 6}),
        stringAttr("auto_pad", "SAME_UPPER")},
       {0, 0, 1, 1}, {1, 5, 6, 6}},
      {"only the first two of four output_shape values", {1, 2, 3, 3},
       {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), intsAttr("output_shape", {1, 5, 7, 7})},
       {3, 1, 3, 1}, {1, 5, 1, 5}},
      {"SAME makes the input times the stride", {1, 2, 3, 3}, {2, 5, 3, 3},
       {intsAttr("strides", {2, 2}), stringAttr("auto_pad", "SAME_UPPER")},
       {0, 0, 1, 1}, {1, 5, 6, 6}},
      {"output_padding of zeros is no output padding", {1, 2, 3, 3},
       {2, 5, 3, 3}, {intsAttr("output_padding", {0, 0})}, {0, 0, 0, 0},
       {1, 5, 5, 5}},
      {"a single dilation", {1, 2, 4, 4}, {2, 5, 3, 3},
       {intAttr("dilation", 2)}, {0, 0, 0, 0}, {1, 5, 8, 8}},
      {"groups multiply the filter's output channels", {1, 4, 3, 3},
       {4, 4, 3, 3}, {intAttr("group", 2)}, {0, 0, 0, 0}, {1, 8, 5, 5}},
  };
  // Each case loads a model of its own, so node names and graph contents do not carry over from
  // one case to the next.
  for (const ConvTransposeCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    convTransposeModel(m, c.in, c.filter, c.attrs);
    // An ASSERT returns from the whole test, so a case that fails to load also keeps the later
    // cases from running. The trace above tells which case it was.
    ASSERT_EQ(messageOf(m.load()), "success");
    // The node that makes y is the transpose back to channel-first order. The convolution is its
    // input, so the pads have to be looked up one step further back.
    auto *out = producer<TransposeNode>(m.value("y"));
    ASSERT_TRUE(out);
    EXPECT_EQ(dimsOf(out->getResult()), c.out);
    auto *ct = producer<ConvTransposeNode>(out->getInput());
    ASSERT_TRUE(ct);
    // The output dims alone cannot tell how an odd total was split: pads {1, 1, 0, 0} and {0, 0,
    // 1, 1} both give 6 x 6. This comparison separates SAME_UPPER from SAME_LOWER.
    EXPECT_EQ(vec(ct->getPads()), c.pads);
  }
}

// Checks the exact nodes around a transposed convolution: the filter and the data are transposed
// to channel-last order, the convolution runs there, and its result is transposed back.
TEST(ONNXConvTransposeTest, ChannelLastBetweenTransposes) {
  TestModel m;
  // The strides differ per axis so that swapped axes would show: the height is 2 * 2 + 3 = 7 and
  // the width 2 * 1 + 3 = 5. The kernel_shape repeats the filter's own 3 x 3, which is accepted,
  // while a different one is refused in the test below.
  convTransposeModel(m, {1, 2, 3, 3}, {2, 5, 3, 3},
                     {intsAttr("strides", {2, 1}), intsAttr("kernel_shape",
                                                           {3, 3})});
  ASSERT_EQ(messageOf(m.load()), "success");
  // The lines pin names as well as shapes. The filter's transpose takes the plain name "ct"
  // because it is created first, and the later nodes get the suffixes __1 to __3, so creating the
  // nodes in another order changes this text.
  EXPECT_EQ(m.structure(),
            (Lines{"Transpose ct [5, 3, 3, 2] <- w",
                   "Transpose ct__1 [1, 3, 3, 2] <- x",
                   "ConvTranspose ct__2 [1, 7, 5, 5] <- ct__1, ct, conv_bias",
                   "Transpose ct__3 [1, 5, 7, 5] <- ct__2"}));
  auto *ct = producer<ConvTransposeNode>(
      producer<TransposeNode>(m.value("y"))->getInput());
  EXPECT_EQ(vec(ct->getKernels()), (std::vector<unsigned>{3, 3}));
  EXPECT_EQ(vec(ct->getStrides()), (std::vector<unsigned>{2, 1}));
  // The model sets no group attribute, so this is the default.
  EXPECT_EQ(ct->getGroup(), 1u);
  // The filter C x M x kH x kW becomes M x kH x kW x C.
  EXPECT_EQ(vec(producer<TransposeNode>(ct->getFilter())->getShuffle()),
            (std::vector<unsigned>{1, 2, 3, 0}));
  // Without a bias input the node still gets one: a constant of zeros with one value per output
  // channel, 5 for this filter.
  auto *bias = producer<Constant>(ct->getBias());
  ASSERT_TRUE(bias);
  EXPECT_EQ(payloadOf<float>(bias), std::vector<float>(5, 0.0f));
}

// One model that must not load. The build step is kept as a function and run later on a fresh
// model, since the opset has to be known when that model is constructed.
struct Refused {
  const char *why;
  std::function<void(TestModel &)> build;
  Refusal refusal;
  // Cases that need an older operator set override this default. The same number then has to be
  // passed to framed() as well, because the expected text depends on it.
  int64_t opset = 13;
};

// Runs each case on a new model and checks two things: the refusal itself, and that the refused
// operator left no nodes of its own in the graph.
void expectAllRefused(llvm::ArrayRef<Refused> cases) {
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(c.opset);
    c.build(m);
    expectRefusal(m, c.refusal);
    // Nothing but the quantization of the data comes before the refusal.
    for (const std::string &line : m.structure()) {
      // The line must match what quantizedData() builds, with its name xq and its dims. For a
      // model that fails before any node is made the structure is empty and the loop has nothing
      // to compare, which passes as well.
      EXPECT_EQ(line, "Quantize xq [1, 8, 8, 4] <- xf");
    }
  }
}

// Covers attributes that disagree with the filter or with the spatial axes, output sizes that
// cannot be reached, and inputs of the wrong kind, rank or number.
TEST(ONNXConvTransposeTest, BadTransposedConvolutionsAreRefused) {
  auto ct = [](std::vector<int64_t> in, std::vector<int64_t> filter,
               std::vector<onnx::AttributeProto> attrs) {
    // Captures by value, because the returned function runs after this lambda's parameters are
    // gone.
    return [=](TestModel &m) { convTransposeModel(m, in, filter, attrs); };
  };
  // The limits follow from the full extent. With stride 2 it is 2 * 2 + 3 = 7, so an output of 8
  // would need a total pad of -1. With stride 1 it is 2 + 3 = 5, and pads of 3 + 2 = 5 leave 0
  // rows. Messages wrapped in framed() are reported for the node "ct"; the others are compared as
  // bare text.
  const Refused cases[] = {
      {"three dilations",
       ct({1, 2, 3, 3}, {2, 5, 3, 3}, {intsAttr("dilations", {1, 1, 1})}),
       {framed("ct", "ConvTranspose dilations must be specified for 2 axes, "
                     "found 3 "),
        ErrorCode::UNKNOWN}},
      {"a kernel_shape other than the filter's",
       ct({1, 2, 3, 3}, {2, 5, 2, 2}, {intsAttr("kernel_shape", {3, 3})}),
       {framed("ct", "The 'kernel_shape' attribute is not consistent with the "
                     "actual convolution kernel shape."),
        ErrorCode::UNKNOWN}},
      {"output padding, which the node cannot make",
       ct({1, 2, 3, 3}, {2, 5, 3, 3},
          {intsAttr("strides", {2, 2}), intsAttr("output_padding", {0, 1})}),
       {framed("ct", "ConvTranspose argument 'output_padding' is not "
                     "supported."),
        ErrorCode::UNKNOWN}},
      {"an output_shape beyond the full result, which unsigned pads would "
       "wrap",
       ct({1, 2, 3, 3}, {2, 5, 3, 3},
          {intsAttr("strides", {2, 2}), intsAttr("output_shape", {8, 7})}),
       {framed("ct", "ConvTranspose cannot produce an output size 8 on "
                     "spatial axis 0: it must lie in [1, 7]."),
        attrCode}},
      {"pads that leave no output",
       ct({1, 2, 3, 3}, {2, 5, 3, 3}, {intsAttr("pads", {3, 0, 2, 0})}),
       {framed("ct", "The pads 5 of spatial axis 0 leave no output of the "
                     "extent 5."),
        shapeCode}},
      {"a fused input, whose default bias would be no table",
       [](TestModel &m) {
         // The type string makes x a fused row-wise tensor. Such a type needs two dimensions, and
         // x has four, so the load stops at the input and the message names x rather than the
         // node.
         m.input("x", {1, 2, 3, 3}, TP::UINT8, "ui8fused");
         m.weight("w", {2, 5, 3, 3});
         m.node(makeOp("ConvTranspose", {"x", "w"}, {"y"}, "ct"));
         m.output("y");
       },
       // Refused as the input is read: a fused tensor is a table.
       {"The value x of the fused row-wise type ui8fused[S:1 "
        "O:0][0.000,0.000]<1 x 2 x 3 x 3> needs two dimensions and rows of at "
        "least 8 bytes",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"a one-dimensional input",
       ct({1, 2, 3}, {2, 5, 3}, {}),
       {framed("ct", "The input has 3 dims; 4 are expected."), shapeCode}},
      {"one input",
       [](TestModel &m) {
         // The filter is missing altogether, so the count of inputs has to be checked before the
         // second one is looked up.
         m.input("x", {1, 2, 3, 3});
         m.node(makeOp("ConvTranspose", {"x"}, {"y"}, "ct"));
         m.output("y");
       },
       {framed("ct", "ConvTranspose takes at least 2 inputs, but the node has "
                     "1."),
        protoCode}},
  };
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// Tensorwise and channelwise quantized convolutions
//===----------------------------------------------------------------------===//

/// Channel-last i8 data x, 1 x 8 x 8 x 4 with scale 0.5, quantized from the
/// float input xf.
void quantizedData(TestModel &m) {
  // The data is already channel-last: 8 x 8 are the spatial dims and the last 4 the channels. The
  // quantized convolutions below take it in this order.
  m.input("xf", {1, 8, 8, 4});
  // Empty dims make the scale a scalar, so one scale and one offset hold for the whole tensor.
  m.weight("xs", {}, {0.5f});
  m.quantized("xz", {}, "", {0});
  // The value is called x but its node xq. The structure lines print the node's name, and
  // expectAllRefused() relies on it.
  m.node(makeOp("QuantizeLinear", {"xf", "xs", "xz"}, {"x"}, "xq"));
}

// A Conv of quantized data takes its result type from the attributes out_scale and out_offset, and
// its float bias is quantized on the way in.
TEST(ONNXQuantizedConvTest, TensorwiseOutputType) {
  TestModel m;
  quantizedData(m);
  // The filter is channel-last too, with the 16 output channels first, and so needs 16 * 3 * 3 * 4
  // = 576 values. Its scale of 0.25 enters the bias scale checked at the end.
  m.quantized("w", {16, 3, 3, 4}, "i8:0.25:0", std::vector<int>(576, 1));
  m.weight("b", {16});
  // The offset of -3 and the dilation of 2 differ from the usual 0 and 1, so a dropped attribute
  // would show in the checks below.
  m.node(makeOp("Conv", {"x", "w", "b"}, {"y"}, "qconv",
                {intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
                 intsAttr("pads", {1, 1, 1, 1}), intAttr("group", 1),
                 floatAttr("out_scale", 0.5f), intAttr("out_offset", -3),
                 intsAttr("dilations", {2, 2})}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  // No transposes; a float bias becomes its i32 quantization. The 3 x 3
  // kernel dilated by 2 spans 5 rows: (8 + 2 - 5) / 1 + 1 = 6.
  EXPECT_EQ(m.structure(),
            (Lines{"Quantize xq [1, 8, 8, 4] <- xf",
                   "Quantize quantized_bias [16] <- b",
                   "Convolution qconv [1, 6, 6, 16] <- xq, w, "
                   "quantized_bias"}));
  // Here y is made by the convolution itself, without a transpose to step through as in the float
  // ConvTranspose tests.
  auto *conv = producer<ConvolutionNode>(m.value("y"));
  ASSERT_TRUE(conv);
  TypeRef ty = conv->getResult().getType();
  EXPECT_EQ(ty->getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(ty->getScale(), 0.5f);
  EXPECT_EQ(ty->getOffset(), -3);
  EXPECT_EQ(vec(conv->getDilation()), (std::vector<unsigned>{2, 2}));
  // The bias is added to sums of data times filter, so it has to use the product of both scales:
  // 0.5 * 0.25 = 0.125.
  TypeRef biasTy = conv->getBias().getType();
  EXPECT_EQ(biasTy->getElementType(), ElemKind::Int32QTy);
  // Exact comparison is fine here, since both scales are powers of two and their product has no
  // rounding error.
  EXPECT_EQ(biasTy->getScale(), 0.5f * 0.25f);
}

// Filter and bias arrive as floats, and the scales and offsets as inputs. The loader turns the
// filter into i8 with one pair per output channel, but leaves the bias in float.
TEST(ONNXQuantizedConvTest, ChannelwiseQuantizesTheFilter) {
  TestModel m;
  quantizedData(m);
  m.weight("w", {16, 3, 3, 4});
  m.weight("b", {16});
  // One scale per output channel, 16 in all, matching the filter's first dimension. The offsets
  // below need the same length.
  m.weight("scales", {16}, std::vector<float>(16, 0.5f));
  m.ints("offsets", {16}, std::vector<int64_t>(16, 0), TP::INT32);
  m.node(makeOp("ChannelwiseQuantizedConvolution",
                {"x", "w", "b", "scales", "offsets"}, {"y"}, "cwq",
                {intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
                 intsAttr("pads", {0, 0, 0, 0}), intAttr("group", 1),
                 intsAttr("dilations", {2, 2}), floatAttr("out_scale", 0.5f),
                 intAttr("out_offset", 3)}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *conv = producer<ChannelwiseQuantizedConvolutionNode>(m.value("y"));
  ASSERT_TRUE(conv);
  // (8 - 5) / 1 + 1 with the dilated kernel.
  EXPECT_EQ(dimsOf(conv->getResult()), (Dims{1, 4, 4, 16}));
  EXPECT_EQ(conv->getResult().getType()->getOffset(), 3);
  EXPECT_EQ(conv->getFilter().getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(conv->getBias().getElementType(), ElemKind::FloatTy);
  // The scales operand carries the name of the input constant, so the node is handed the given
  // scales and not newly derived ones.
  EXPECT_EQ(conv->getFilterScales().getNode()->getName(), "scales");
}

// Covers both kinds of quantized convolution: scales and offsets that i8 or float arithmetic
// cannot use, missing attributes, and kernels that do not fit the data.
TEST(ONNXQuantizedConvTest, BadQuantizedConvolutionsAreRefused) {
  // Builds a channelwise convolution whose defaults are all valid. Each case spoils one of them,
  // so that the expected refusal cannot come from anything else.
  auto cwq = [](std::vector<onnx::AttributeProto> attrs,
                bool computedScales = false,
                std::vector<float> filterScales = std::vector<float>(16, 0.5f),
                std::vector<int64_t> filterOffsets =
                    std::vector<int64_t>(16, 0)) {
    return [=](TestModel &m) {
      quantizedData(m);
      m.weight("w", {16, 3, 3, 4});
      m.weight("b", {16});
      m.weight("scales", {16}, filterScales);
      m.ints("offsets", {16}, filterOffsets, TP::INT32);
      std::string scales = "scales";
      // The scales come from a graph input of the right length instead of a constant. Their values
      // are then unknown while loading, although the filter would have to be quantized with them
      // at that point.
      if (computedScales) {
        m.input("s", {16});
        scales = "s";
      }
      m.node(makeOp("ChannelwiseQuantizedConvolution",
                    {"x", "w", "b", scales, "offsets"}, {"y"}, "cwq", attrs));
      m.output("y");
    };
  };
  // Valid attributes except for out_offset, which is left out so that a case can append its own
  // without naming the attribute twice.
  const std::vector<onnx::AttributeProto> good{
      intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
      intsAttr("pads", {0, 0, 0, 0}), intAttr("group", 1),
      floatAttr("out_scale", 0.5f)};
  // A tensorwise Conv of the 8 x 8 data with a 3 x 3 i8 filter and \p extra
  // attributes.
  auto tensorwise = [&](std::vector<onnx::AttributeProto> extra) {
    // The copy capture also copies the shared attributes and the extra ones, so the function does
    // not depend on either when it runs later.
    return [=](TestModel &m) {
      quantizedData(m);
      m.quantized("w", {2, 3, 3, 4}, "i8:0.25:0", std::vector<int>(72, 1));
      m.weight("b", {2});
      // The captured vector is const inside this lambda, so the additions go to a local copy.
      std::vector<onnx::AttributeProto> attrs = good;
      attrs.push_back(intAttr("out_offset", 0));
      // The shared attributes hold no dilations, so the ones appended here are the only dilations
      // of the node.
      attrs.insert(attrs.end(), extra.begin(), extra.end());
      m.node(makeOp("Conv", {"x", "w", "b"}, {"y"}, "qconv", attrs));
      m.output("y");
    };
  };
  // Returns a copy with one attribute added and leaves the shared list as it is for the next case.
  auto with = [&](onnx::AttributeProto a) {
    std::vector<onnx::AttributeProto> v = good;
    v.push_back(a);
    return v;
  };
  // The offset of 300 lies above 127, the top of i8. The smallest float, about 1.4e-45, is
  // positive and finite, but its reciprocal of about 7e44 is beyond the float maximum of about
  // 3.4e38. A 3 x 3 kernel dilated by 4 spans 4 * (3 - 1) + 1 = 9 rows, one more than the 8 rows
  // of the unpadded data. The auto_pad case leaves out pads, and looking up that missing attribute
  // gives the bare message.
  const Refused cases[] = {
      {"an output offset outside i8",
       cwq(with(intAttr("out_offset", 300))),
       {framed("cwq", "The quantization offset 300 of the i8 result is "
                      "outside [-128, 127], the values of i8."),
        attrCode}},
      {"filter scales that are not constants",
       cwq(with(intAttr("out_offset", 0)), /* computedScales */ true),
       {framed("cwq", "The filter scales must be a constant of float holding "
                      "one value per output channel (16)."),
        typeCode}},
      {"auto_pad in place of pads",
       cwq({intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
            stringAttr("auto_pad", "SAME_UPPER"), intAttr("group", 1),
            floatAttr("out_scale", 0.5f), intAttr("out_offset", 0)}),
       {"Node has no ints attribute with this name",
        ErrorCode::UNKNOWN}},
      {"no group",
       cwq({intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
            intsAttr("pads", {0, 0, 0, 0}), floatAttr("out_scale", 0.5f),
            intAttr("out_offset", 0)}),
       {framed("cwq", "The 'group' attribute is required."), attrCode}},
      {"a zero output scale",
       cwq({intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
            intsAttr("pads", {0, 0, 0, 0}), intAttr("group", 1),
            floatAttr("out_scale", 0.0f), intAttr("out_offset", 0)}),
       {framed("cwq", "The quantization scale 0 of the i8 result is not a "
                      "finite positive number."),
        attrCode}},
      {"a subnormal output scale, whose reciprocal overflows",
       cwq({intsAttr("kernel_shape", {3, 3}), intsAttr("strides", {1, 1}),
            intsAttr("pads", {0, 0, 0, 0}), intAttr("group", 1),
            floatAttr("out_scale", 1e-45f), intAttr("out_offset", 0)}),
       {framed("cwq", "The quantization scale 1.4013e-45 of the i8 result is "
                      "too small: its reciprocal is not a finite float."),
        attrCode}},
      // The float filter of each channel is quantized with its own pair.
      {"a zero filter scale of one channel",
       cwq(with(intAttr("out_offset", 0)), false,
           [] {
             // One bad value among fifteen good ones: the check has to look at each channel and
             // report the index of the one that fails.
             std::vector<float> v(16, 0.5f);
             v[3] = 0.0f;
             return v;
           }()),
       {framed("cwq", "The quantization scale 0 of the filter of output "
                      "channel 3 is not a finite positive number."),
        attrCode}},
      {"a subnormal filter scale of one channel",
       cwq(with(intAttr("out_offset", 0)), false,
           [] {
             // The bad scale sits in the last channel, 15, so a check that stopped short of the
             // end would miss it.
             std::vector<float> v(16, 0.5f);
             v[15] = 1e-45f;
             return v;
           }()),
       {framed("cwq", "The quantization scale 1.4013e-45 of the filter of "
                      "output channel 15 is too small: its reciprocal is not "
                      "a finite float."),
        attrCode}},
      {"a filter offset outside i8",
       cwq(with(intAttr("out_offset", 0)), false,
           std::vector<float>(16, 0.5f), [] {
             // 128 is one above the largest i8 value, so this tests the exact edge of the range.
             std::vector<int64_t> v(16, 0);
             v[0] = 128;
             return v;
           }()),
       {framed("cwq", "The quantization offset 128 of the filter of output "
                      "channel 0 is outside [-128, 127], the values of i8."),
        attrCode}},
      {"a tensorwise Conv with three pads",
       [](TestModel &m) {
         // A small 1 x 1 kernel keeps the rest of the node valid. Two spatial axes need a begin
         // and an end each, so 4 pads, and the node gives 3.
         quantizedData(m);
         m.quantized("w", {1, 1, 1, 4}, "i8:0.25:0", {1, 1, 1, 1});
         m.weight("b", {1});
         m.node(makeOp("Conv", {"x", "w", "b"}, {"y"}, "qconv",
                       {intsAttr("kernel_shape", {1, 1}),
                        intsAttr("strides", {1, 1}),
                        intsAttr("pads", {0, 0, 0}), intAttr("group", 1),
                        floatAttr("out_scale", 0.5f),
                        intAttr("out_offset", 0)}));
         m.output("y");
       },
       {framed("qconv", "The 'pads' attribute holds 3 values, but 2 spatial "
                        "axes need 4."),
        attrCode}},
      {"a tensorwise Conv with three dilations",
       tensorwise({intsAttr("dilations", {2, 2, 2})}),
       {framed("qconv", "The dilations hold 3 values for 2 spatial axes."),
        attrCode}},
      {"a tensorwise Conv whose dilated kernel is wider than the input",
       // A 3 x 3 kernel dilated by 4 spans 9 of the 8 rows.
       tensorwise({intsAttr("dilations", {4, 1})}),
       {framed("qconv", "The kernel extent 9 exceeds the padded input size 8 "
                        "of spatial axis 0."),
        shapeCode}},
      {"a tensorwise Conv with a zero dilation",
       tensorwise({intsAttr("dilations", {1, 0})}),
       {framed("qconv", "The 'dilations' attribute holds 0; dilations must "
                        "be positive."),
        attrCode}},
  };
  expectAllRefused(cases);
}

// The bias scales that the loader derives for a zero float bias are the
// filter's times the data's: for data and filter scales of 1e-30 the
// product is 0 in float, which the backends cannot rescale by.
TEST(ONNXQuantizedConvTest, DerivedBiasScalesOfZeroAreRefused) {
  // The second filter scale is the control. The product 1e-30 * 1e-30 = 1e-60 lies below the
  // smallest float and becomes 0, while 1e-30 * 0.5 = 5e-31 is an ordinary float, and that model
  // loads.
  for (float filterScale : {1e-30f, 0.5f}) {
    SCOPED_TRACE(filterScale);
    TestModel m;
    m.input("xf", {1, 8, 8, 4});
    // Taken alone this scale is usable: its reciprocal, 1e30, still fits in a float. What fails is
    // the product with the filter's scale, so checking each scale separately is not enough.
    m.weight("xs", {}, {1e-30f});
    m.quantized("xz", {}, "", {0});
    m.node(makeOp("QuantizeLinear", {"xf", "xs", "xz"}, {"x"}, "xq"));
    m.weight("w", {16, 3, 3, 4});
    // The zeros matter here: the bias scales are derived for a zero float bias.
    m.weight("b", {16}, std::vector<float>(16, 0.0f));
    m.weight("scales", {16}, std::vector<float>(16, filterScale));
    m.ints("offsets", {16}, std::vector<int64_t>(16, 0), TP::INT32);
    m.node(makeOp("ChannelwiseQuantizedConvolution",
                  {"x", "w", "b", "scales", "offsets"}, {"y"}, "cwq",
                  {intsAttr("kernel_shape", {3, 3}),
                   intsAttr("strides", {1, 1}), intsAttr("pads", {0, 0, 0, 0}),
                   intAttr("group", 1), floatAttr("out_scale", 0.5f),
                   intAttr("out_offset", 0)}));
    m.output("y");
    // Comparing floats for equality works because both sides are the same literal, with no
    // arithmetic in between.
    if (filterScale == 0.5f) {
      EXPECT_EQ(messageOf(m.load()), "success");
      continue;
    }
    // All channels share the same scale, so the first one, channel 0, is the one reported.
    expectRefusal(m, {framed("cwq", "The quantization scale 0 of the bias of "
                                    "output channel 0 (biasScales) is not a "
                                    "finite positive number."),
                      attrCode});
  }
}

//===----------------------------------------------------------------------===//
// Upsample and Resize
//===----------------------------------------------------------------------===//

TEST(ONNXResizeTest, NearestAndBilinear) {
  // The inputs function adds what the node needs besides x, and names is the node's input list, in
  // which an empty name leaves out an optional input. The structure lists the expected nodes in
  // order.
  struct ResizeCase {
    const char *why;
    int64_t opset;
    const char *type;
    std::vector<int64_t> in;
    std::function<void(TestModel &)> inputs;
    std::vector<std::string> names;
    std::vector<onnx::AttributeProto> attrs;
    Lines structure;
  };
  // Nearest resizes from opset 11 on have to state both attributes, since the defaults half_pixel
  // and round_prefer_floor are refused, as the next test shows.
  const std::vector<onnx::AttributeProto> v11{
      stringAttr("coordinate_transformation_mode", "asymmetric"),
      stringAttr("nearest_mode", "floor")};
  // The linear mode has no use for a nearest_mode, but it still has to state the asymmetric
  // coordinates.
  const std::vector<onnx::AttributeProto> linear{
      stringAttr("mode", "linear"),
      stringAttr("coordinate_transformation_mode", "asymmetric")};
  // Adds an empty roi next to the scales, for the cases that name it. The scales are given in the
  // order of the ONNX dims, N, C and then the spatial ones.
  auto scales = [](std::vector<float> s) {
    return [=](TestModel &m) {
      m.weight("roi", {0});
      m.weight("s", {int64_t(s.size())}, s);
    };
  };
  // Upsample and bilinear resizes are wrapped in transposes and run channel-last, while a nearest
  // Resize works directly on the channel-first data. Each output dim is the input dim times its
  // scale, so a width of 4 with a scale of 1.5 becomes 6. Sizes may also shrink a dimension: the
  // last case takes a height of 4 to 2 and a width of 4 to 12.
  const ResizeCase cases[] = {
      {"Upsample of opset 7 transposes around the resize", 7, "Upsample",
       {1, 3, 4, 4}, [](TestModel &) {}, {"x"},
       {floatsAttr("scales", {1, 1, 2, 2})},
       {"Transpose up [1, 4, 4, 3] <- x",
        "ResizeNearest up__1 [1, 8, 8, 3] <- up",
        "Transpose up__2 [1, 3, 8, 8] <- up__1"}},
      {"Upsample of opset 9 reads a constant, five scales", 9, "Upsample",
       {1, 3, 2, 4, 4}, scales({1, 1, 2, 2, 2}), {"x", "s"}, {},
       {"Transpose up [1, 2, 4, 4, 3] <- x",
        "ResizeNearest up__1 [1, 4, 8, 8, 3] <- up",
        "Transpose up__2 [1, 3, 4, 8, 8] <- up__1"}},
      {"Resize of opset 10 in nearest mode needs no transposes", 10, "Resize",
       {1, 3, 4, 4}, scales({1, 1, 2, 2}), {"x", "s"}, {},
       {"ResizeNearest up [1, 3, 8, 8] <- x"}},
      {"Resize of opset 13 without a roi", 13, "Resize", {1, 3, 4, 4},
       scales({1, 1, 2, 1.5f}), {"x", "", "s"}, v11,
       {"ResizeNearest up [1, 3, 8, 6] <- x"}},
      {"bilinear is channel-last", 11, "Resize", {1, 3, 4, 4},
       scales({1, 1, 2, 2}), {"x", "roi", "s"}, linear,
       {"Transpose up [1, 4, 4, 3] <- x",
        "ResizeBilinear up__1 [1, 8, 8, 3] <- up",
        "Transpose up__2 [1, 3, 8, 8] <- up__1"}},
      {"sizes in place of empty scales", 11, "Resize", {1, 3, 4, 4},
       [](TestModel &m) {
         m.weight("roi", {0});
         m.weight("s", {0});
         m.ints("sizes", {4}, {1, 3, 8, 6});
       },
       {"x", "roi", "s", "sizes"}, linear,
       {"Transpose up [1, 4, 4, 3] <- x",
        "ResizeBilinear up__1 [1, 8, 6, 3] <- up",
        "Transpose up__2 [1, 3, 8, 6] <- up__1"}},
      {"absent scales of opset 13 are empty", 13, "Resize", {1, 3, 4, 4},
       [](TestModel &m) { m.ints("sizes", {4}, {1, 3, 2, 12}); },
       {"x", "", "", "sizes"}, v11, {"ResizeNearest up [1, 3, 2, 12] <- x"}},
  };
  for (const ResizeCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(c.opset);
    m.input("x", c.in);
    c.inputs(m);
    m.node(makeOp(c.type, c.names, {"y"}, "up", c.attrs));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    // Compares the whole list of nodes, so a superfluous transpose fails the test even when the
    // output shape is right.
    EXPECT_EQ(m.structure(), c.structure);
  }
  // Scales from sizes are the ratios of the dims, channel-last.
  TestModel m(11);
  m.input("x", {1, 3, 4, 4});
  // Registers roi and an s of zero elements. With empty scales the sizes decide the result.
  scales({})(m);
  m.ints("sizes", {4}, {1, 3, 8, 6});
  m.node(makeOp("Resize", {"x", "roi", "s", "sizes"}, {"y"}, "up", linear));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  // The bilinear node lies behind the transpose that restores the channel-first order, hence the
  // step through its input.
  auto *bilinear = producer<ResizeBilinearNode>(
      producer<TransposeNode>(m.value("y"))->getInput());
  ASSERT_TRUE(bilinear);
  // From 1 x 3 x 4 x 4 to 1 x 3 x 8 x 6 the ratios are 1, 1, 8 / 4 = 2 and 6 / 4 = 1.5. The
  // channel's 1 moves to the end, as the node works on channel-last data.
  EXPECT_EQ(bilinear->getScale().vec(), (std::vector<float>{1, 2, 1.5f, 1}));
}

// Covers the modes and attributes that are not supported, scales and sizes that do not fit the
// input, and operators used with the wrong opset.
TEST(ONNXResizeTest, BadResizesAreRefused) {
  // Builds an Upsample or Resize with constant scales. The opset given here shapes the node's
  // inputs and must equal the one in the Refused entry, which sets up the model itself.
  auto resize = [](int64_t opset, std::vector<float> s,
                   std::vector<onnx::AttributeProto> attrs,
                   std::vector<int64_t> in = {1, 3, 4, 4},
                   const char *type = nullptr) {
    return [=](TestModel &m) {
      m.input("x", in);
      m.weight("s", {int64_t(s.size())}, s);
      std::vector<std::string> names{"x"};
      // From opset 11 on the roi stands between x and the scales. The empty name skips it but
      // keeps the scales in third place.
      if (opset >= 11) {
        names.push_back("");
      }
      names.push_back("s");
      // The operator follows from the opset unless the case names one, which is how an Upsample
      // gets into a model of opset 10.
      const char *op = type ? type : opset >= 10 ? "Resize" : "Upsample";
      m.node(makeOp(op, names, {"y"}, "up", attrs));
      m.output("y");
    };
  };
  const std::vector<onnx::AttributeProto> v11{
      stringAttr("coordinate_transformation_mode", "asymmetric"),
      stringAttr("nearest_mode", "floor")};
  // Adds one attribute to an otherwise valid nearest resize, so that this attribute is the reason
  // for the refusal.
  auto v11with = [&](onnx::AttributeProto a) {
    std::vector<onnx::AttributeProto> v = v11;
    v.push_back(a);
    return v;
  };
  // Some messages print a scale as an int: 0.5 appears as 0, and -6.9e10 as the lowest int. A
  // scale of 0.1 is positive, and so passes the test against zero, but 4 * 0.1 = 0.4 leaves no
  // whole element, which is refused by a later check with a code of its own.
  const Refused cases[] = {
      {"Upsample beyond opset 9",
       resize(10, {1, 1, 2, 2}, {}, {1, 3, 4, 4}, "Upsample"),
       {framed("up",
               "Version mismatch issue found, Upsample operator is "
               "supported for opset_version between 7 and 9use resize "
               "operator if opset_version > 9",
               10),
        ErrorCode::UNKNOWN},
       10},
      {"Upsample in linear mode",
       resize(9, {1, 1, 2, 2}, {stringAttr("mode", "linear")}),
       {framed("up",
               "UpSample Operator has nearest mode support only, found "
               "mode 'linear' ",
               9),
        ErrorCode::UNKNOWN},
       9},
      {"Upsample scales below 1",
       resize(9, {1, 1, 0.5f, 0.5f}, {}),
       {framed("up",
               "UpSample Scales value can only be  greater than or "
               "equal to 1, but found 0",
               9),
        ErrorCode::UNKNOWN},
       9},
      {"Upsample of three scales",
       resize(9, {1, 2, 2}, {}, {1, 4, 4}),
       {framed("up",
               "UpSample Scales dimension invalid. Mode: nearest Scale "
               "Size: 3",
               9),
        ErrorCode::UNKNOWN},
       9},
      {"the half-pixel default of opset 11",
       resize(13, {1, 1, 2, 2}, {stringAttr("nearest_mode", "floor")}),
       {framed("up", "Resize 'asymmetric' coordinate transformation mode "
                     "supported only, but found half_pixel"),
        ErrorCode::UNKNOWN}},
      {"the round_prefer_floor default",
       resize(13, {1, 1, 2, 2},
              {stringAttr("coordinate_transformation_mode", "asymmetric")}),
       {framed("up", "Resize 'floor' and 'nearest' mode supported only, but "
                     "found mode 'round_prefer_floor' "),
        ErrorCode::UNKNOWN}},
      {"an extrapolation value",
       resize(13, {1, 1, 2, 2},
              v11with(floatAttr("extrapolation_value", 0.5f))),
       {framed("up", "Resize extrapolation value 0 supported only, but found "
                     "value 0.500000"),
        ErrorCode::UNKNOWN}},
      {"points outside excluded",
       resize(13, {1, 1, 2, 2}, v11with(intAttr("exclude_outside", 1))),
       {framed("up", "ONNX Resize exclude outside  not supported."),
        ErrorCode::UNKNOWN}},
      {"five scales of a linear resize",
       resize(13, {1, 1, 1, 2, 2}, v11with(stringAttr("mode", "linear")),
              {1, 1, 3, 4, 4}),
       {framed("up", "Resize Scales dimension invalid. Mode: linear Scale "
                     "Size: 5"),
        ErrorCode::UNKNOWN}},
      {"a cubic mode",
       resize(13, {1, 1, 2, 2}, v11with(stringAttr("mode", "cubic"))),
       {framed("up", "Resize Supports nearest or bilinear interpolation only, "
                     "but found mode as 'cubic' "),
        attrCode}},
      // Found by fuzzing: the scale is printed as an int.
      {"a scale below the range of int",
       resize(13, {1, 1, -6.9e10f, 2}, v11),
       {framed("up", "Resize Scale value must be greater than zero, but "
                     "found -2147483648"),
        ErrorCode::UNKNOWN}},
      {"a zero scale",
       resize(13, {1, 1, 0, 2}, v11),
       {framed("up", "Resize Scale value must be greater than zero, but "
                     "found 0"),
        ErrorCode::UNKNOWN}},
      {"fewer scales than dims",
       resize(13, {1, 2, 2}, v11),
       {framed("up", "3 scales for an input of 4 dims."), shapeCode}},
      {"a scale that empties a dimension",
       resize(13, {1, 1, 0.1f, 1}, v11),
       {framed("up", "Dimension 2 of size 4 scaled by 0.1 is no dimension."),
        shapeCode}},
      {"scales that are a graph input",
       [](TestModel &m) {
         m.input("x", {1, 3, 4, 4});
         // The input has the right length of 4, one scale per dim of x. What is wrong is that its
         // values are not known while the model loads.
         m.input("s", {4});
         m.node(makeOp("Resize", {"x", "", "s"}, {"y"}, "up",
                       {stringAttr("coordinate_transformation_mode",
                                   "asymmetric"),
                        stringAttr("nearest_mode", "floor")}));
         m.output("y");
       },
       {framed("up", "Resize Scales Tensor 's' is not Constant."),
        ErrorCode::UNKNOWN}},
      {"index32 sizes",
       [](TestModel &m) {
         m.input("x", {1, 3, 4, 4});
         // The number of sizes and their values would do; the element type alone differs from the
         // 64-bit sizes accepted in the test above.
         m.ints("sizes", {4}, {1, 3, 8, 8}, TP::INT32);
         m.node(makeOp("Resize", {"x", "", "", "sizes"}, {"y"}, "up",
                       {stringAttr("coordinate_transformation_mode",
                                   "asymmetric"),
                        stringAttr("nearest_mode", "floor")}));
         m.output("y");
       },
       {framed("up", "Resize Input element type must be Int64ITy, but found "
                     "type 'index32' "),
        ErrorCode::UNKNOWN}},
      {"three sizes of a 4-D input",
       [](TestModel &m) {
         m.input("x", {1, 3, 4, 4});
         // One size per dim is needed, and x has 4 dims.
         m.ints("sizes", {3}, {1, 3, 8});
         m.node(
             makeOp("Resize", {"x", "", "", "sizes"}, {"y"}, "up",
                    {stringAttr("coordinate_transformation_mode", "asymmetric"),
                     stringAttr("nearest_mode", "floor")}));
         m.output("y");
       },
       {framed("up", "Data input 4 and sizes input 3 must match in size."),
        ErrorCode::UNKNOWN}},
      {"neither scales nor sizes",
       [](TestModel &m) {
         m.input("x", {1, 3, 4, 4});
         // The node ends after the skipped roi, so it has neither a third input for scales nor a
         // fourth for sizes.
         m.node(makeOp("Resize", {"x", ""}, {"y"}, "up",
                       {stringAttr("coordinate_transformation_mode",
                                   "asymmetric"),
                        stringAttr("nearest_mode", "floor")}));
         m.output("y");
       },
       {framed("up", "Resize Neither scales or sizes are set."), attrCode}},
  };
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// RNN, GRU and LSTM
//===----------------------------------------------------------------------===//

/// A recurrent operator "rec" of \p type over X [T=2, N=3, I=4] with hidden
/// size 5, the weights of \p dirs directions and the inputs \p names.
void recurrentModel(TestModel &m, const std::string &type, int64_t dirs,
                    std::vector<std::string> names,
                    std::vector<std::string> outputs,
                    std::vector<onnx::AttributeProto> attrs) {
  // The gates are stacked in the second dimension of the weights, so this factor sets their sizes:
  // with H = 5 an RNN has 5 rows, a GRU 15 and an LSTM 20. Any type other than RNN and GRU is
  // treated as an LSTM.
  const int64_t gates = type == "RNN" ? 1 : type == "GRU" ? 3 : 4;
  const int64_t H = 5;
  m.input("X", {2, 3, 4});
  // W, R, B, h0, c0 and P are registered in each model, whether the node names them or not. A test
  // picks the optional inputs through the names alone.
  m.weight("W", {dirs, gates * H, 4});
  m.weight("R", {dirs, gates * H, H});
  // Holds a bias for W and one for R per gate, hence the factor of 2: 40 values per direction for
  // an LSTM.
  m.weight("B", {dirs, 2 * gates * H});
  m.weight("h0", {dirs, 3, H});
  m.weight("c0", {dirs, 3, H});
  // The peephole weights of an LSTM, one vector of H values for each of its three gates.
  m.weight("P", {dirs, 3 * H});
  // The list was passed by value, so the caller's own attributes stay unchanged. As hidden_size is
  // added here, a test that wants it missing has to clear it afterwards.
  attrs.push_back(intAttr("hidden_size", H));
  m.node(makeOp(type, names, outputs, "rec", attrs));
  for (const std::string &o : outputs) {
    // An empty name stands for an optional output that the node leaves out, and there is no value
    // to export for it.
    if (!o.empty()) {
      m.output(o);
    }
  }
}

// Loads each recurrent type with different optional inputs and directions, and checks the shapes
// of the outputs.
TEST(ONNXRecurrentTest, OutputsOfEveryDirection) {
  struct RecurrentCase {
    const char *type;
    int64_t dirs;
    std::vector<std::string> names, outputs;
    std::vector<onnx::AttributeProto> attrs;
  };
  // The position in the list gives an input its meaning: B is fourth, the sequence lengths fifth,
  // h0 sixth, c0 seventh and P eighth. The empty names keep the later ones in place. The
  // bidirectional cases need weights for 2 directions.
  const RecurrentCase cases[] = {
      {"RNN", 1, {"X", "W", "R", "B", "", "h0"}, {"Y", "Y_h"}, {}},
      {"RNN", 1, {"X", "W", "R"}, {"Y"}, {stringAttr("direction", "reverse")}},
      {"GRU", 2, {"X", "W", "R", "", "", "h0"}, {"Y", "Y_h"},
       {stringAttr("direction", "bidirectional"),
        intAttr("linear_before_reset", 5)}},
      {"LSTM", 1, {"X", "W", "R", "B", "", "h0", "c0", "P"},
       {"Y", "Y_h", "Y_c"},
       {stringsAttr("activations", {"Sigmoid", "Tanh", "Relu"})}},
      {"LSTM", 2, {"X", "W", "R", "B"}, {"Y", "Y_h", "Y_c"},
       {stringAttr("direction", "bidirectional"),
        floatAttr("input_forget", 1.0f)}},
  };
  for (const RecurrentCase &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.dirs));
    TestModel m;
    recurrentModel(m, c.type, c.dirs, c.names, c.outputs, c.attrs);
    ASSERT_EQ(messageOf(m.load()), "success");
    // Loading without an error does not prove a well-formed graph, so the function is verified as
    // well.
    EXPECT_TRUE(m.F->verify());
    const dim_t nd = dim_t(c.dirs);
    // Y holds the hidden state of each step: T = 2 steps, the directions, N = 3 batch entries and
    // H = 5.
    EXPECT_EQ(dimsOf(m.value("Y")), (Dims{2, nd, 3, 5}));
    // Starts at 1 because the first output, Y, has the extra dimension for the steps. Y_h and Y_c
    // hold a final state per direction.
    for (size_t i = 1; i < c.outputs.size(); ++i) {
      EXPECT_EQ(dimsOf(m.value(c.outputs[i])), (Dims{nd, 3, 5}));
    }
  }

  // The third activation of the forward LSTM is the one "activations"
  // names.
  TestModel lstm;
  recurrentModel(lstm, "LSTM", 1, {"X", "W", "R"}, {"Y"},
                 {stringsAttr("activations", {"Sigmoid", "Tanh", "Relu"})});
  ASSERT_EQ(messageOf(lstm.load()), "success");
  EXPECT_GT(lstm.count<ReluNode>(), 0u);
  // The recurrence is unrolled into separate nodes per step: 2 steps with a sigmoid for each of
  // the 3 gates make 6. A Sigmoid used in place of Tanh or Relu would raise this count.
  EXPECT_EQ(lstm.count<SigmoidNode>(), 2u * 3u);
}

// With the export option on, the final states are written to placeholders that also serve as the
// initial states, so a state can carry over from one run to the next.
TEST(ONNXRecurrentTest, ExportedStatesArePlaceholders) {
  // This option is global and read while loading, so it has to be set before the model is loaded.
  onnxExportRnnStatesOpt = true;
  // Resets the option when the test is left, also through a failing ASSERT. Otherwise the tests
  // that run later in the same process would export states too.
  auto restore = llvm::make_scope_exit([] { onnxExportRnnStatesOpt = false; });
  TestModel m;
  // Passes h0 and c0 explicitly, so that the test can show that the placeholders take their place.
  recurrentModel(m, "LSTM", 2, {"X", "W", "R", "B", "", "h0", "c0"},
                 {"Y", "Y_h", "Y_c"},
                 {stringAttr("direction", "bidirectional")});
  ASSERT_EQ(messageOf(m.load()), "success");
  // A placeholder is named after the node and the output, joined by a dot.
  for (const char *state : {"rec.Y_h", "rec.Y_c"}) {
    SCOPED_TRACE(state);
    auto PH = m.loader->getInputByName(state);
    // The lookup may return an error instead of a placeholder, so the result is tested before it
    // is dereferenced below.
    ASSERT_TRUE(bool(PH));
    // The shape of one state: 2 directions, 3 batch entries and a hidden size of 5.
    EXPECT_EQ(dimsOf((*PH)->getOutput()), (Dims{2, 3, 5}));
    // One Save writes the final state back.
    size_t saves = 0;
    for (const Node &N : m.F->getNodes()) {
      if (auto *save = llvm::dyn_cast<SaveNode>(&N)) {
        // The comparison adds 1 for a Save into this placeholder and 0 for the others, such as the
        // Saves of the model's outputs.
        saves += save->getPlaceholder() == *PH;
      }
    }
    EXPECT_EQ(saves, 1u);
  }
  // The operator's own initial states are no longer read.
  auto *h0 = m.mod.getConstantByName("h0");
  // Both outcomes are accepted: the constant may be gone from the module, or still be there
  // without users.
  EXPECT_TRUE(!h0 || h0->getUsers().empty());
}

// Covers the attributes, the counts of inputs and outputs, the shapes and types of the inputs, and
// the sequence lengths.
TEST(ONNXRecurrentTest, BadRecurrencesAreRefused) {
  auto rec = [](const std::string &type, int64_t dirs,
                std::vector<std::string> names,
                std::vector<std::string> outputs,
                std::vector<onnx::AttributeProto> attrs) {
    // Keeps copies of the arguments, since the model is built later, inside expectAllRefused().
    return [=](TestModel &m) {
      recurrentModel(m, type, dirs, names, outputs, attrs);
    };
  };
  // The three inputs a recurrent operator cannot do without.
  const std::vector<std::string> xwr{"X", "W", "R"};
  // The activations are counted per direction. An LSTM takes 3, so a bidirectional one needs 6 and
  // a list of 3 is refused. The direction is matched with its case, so "Forward" is not "forward".
  // Some of these messages carry the node's frame and some do not, and the text is compared as it
  // is.
  const Refused cases[] = {
      {"a capital direction",
       rec("LSTM", 1, xwr, {"Y"}, {stringAttr("direction", "Forward")}),
       {"ONNX LSTM 'direction' attribute is invalid!", attrCode}},
      {"three activations of a bidirectional LSTM",
       rec("LSTM", 2, xwr, {"Y"},
           {stringAttr("direction", "bidirectional"),
            stringsAttr("activations", {"Sigmoid", "Tanh", "Tanh"})}),
       {"ONNX LSTM 'activations' attribute has invalid number of functions! "
        "Expected number is 6!",
        ErrorCode::UNKNOWN}},
      {"an unknown activation",
       rec("GRU", 1, xwr, {"Y"},
           {stringsAttr("activations", {"Sigmoid", "LeakyRelu"})}),
       {"ONNX GRU activation 'LeakyRelu' not supported!", attrCode}},
      {"activation parameters",
       rec("RNN", 1, xwr, {"Y"}, {floatsAttr("activation_alpha", {1.0f})}),
       {"ONNX RNN 'activation_alpha' attribute not supported!",
        ErrorCode::UNKNOWN}},
      {"a clip",
       rec("RNN", 1, xwr, {"Y"}, {floatAttr("clip", 1.0f)}),
       {framed("rec", "ONNX RNN 'clip' attribute not supported!"),
        ErrorCode::UNKNOWN}},
      {"nine inputs",
       rec("LSTM", 1, {"X", "W", "R", "B", "", "h0", "c0", "P", "P"}, {"Y"},
           {}),
       {framed("rec", "ONNX LSTM should have minimum 3 and maximum 8 inputs, "
                      "but found 9 "),
        ErrorCode::UNKNOWN}},
      {"three outputs of an RNN",
       rec("RNN", 1, xwr, {"Y", "Y_h", "Y_c"}, {}),
       {framed("rec", "ONNX RNN should have minimum 1 and maximum 2 outputs, "
                      "but found 3 "),
        ErrorCode::UNKNOWN}},
      {"weights of another direction count, which the builder refuses "
       "fatally",
       [](TestModel &m) {
         // Builds a valid GRU first and then points its second input at W2, which has weights for
         // 2 directions where the node has 1. The 15 rows, 3 gates times 5, are right, so only the
         // direction count differs.
         recurrentModel(m, "GRU", 1, {"X", "W", "R"}, {"Y"}, {});
         m.graph().mutable_node(0)->set_input(1, "W2");
         m.weight("W2", {2, 15, 4});
       },
       {framed("rec", "ONNX GRU input 'W' has the shape float<2 x 15 x 4>, "
                      "but float<1 x 15 x 4> is expected."),
        shapeCode}},
      {"an X of two dims",
       [](TestModel &m) {
         // Names an X of its own with 2 dims in place of 3; the regular X stays in the model
         // unused.
         recurrentModel(m, "LSTM", 1, {"Xs", "W", "R"}, {"Y"}, {});
         m.input("Xs", {2, 4});
       },
       {framed("rec", "ONNX LSTM input 'X' should have 3 dimensions!"),
        ErrorCode::UNKNOWN}},
      {"an integer X",
       [](TestModel &m) {
         // The shape is that of a valid X, so the element type is the only reason to refuse it.
         recurrentModel(m, "RNN", 1, {"Xi", "W", "R"}, {"Y"}, {});
         m.input("Xi", {2, 3, 4}, TP::INT64);
       },
       {framed("rec", "ONNX RNN input 'X' must be float, but it is "
                      "index64<2 x 3 x 4>."),
        typeCode}},
      {"no hidden size",
       [](TestModel &m) {
         recurrentModel(m, "RNN", 1, {"X", "W", "R"}, {"Y"}, {});
         // Removes the attributes that recurrentModel() added. For this call hidden_size is the
         // only one.
         m.graph().mutable_node(0)->clear_attribute();
       },
       {framed("rec", "ONNX RNN 'hidden_size' attribute is required!"),
        ErrorCode::UNKNOWN}},
      // The lengths decide the unrolled graph; they were ignored, and every
      // entry ran every step.
      {"sequence lengths given when the model runs",
       [](TestModel &m) {
         // The fifth input holds the sequence lengths. They are declared as a graph input with the
         // right type and shape, so what is refused is that their values come too late.
         recurrentModel(m, "LSTM", 1, {"X", "W", "R", "B", "lens"}, {"Y"},
                        {});
         m.input("lens", {3}, TP::INT32);
       },
       {framed("rec", "ONNX LSTM input 'sequence_lens' is not a constant: "
                      "the recurrence is unrolled while the model loads, so "
                      "lengths known only when it runs cannot be honoured."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"a sequence length beyond the steps",
       [](TestModel &m) {
         recurrentModel(m, "GRU", 1, {"X", "W", "R", "", "lens"}, {"Y"}, {});
         // X has 2 steps, so the 2 of entry 0 is the largest length allowed and the 3 of entry 1
         // is one too many. Entries are counted from 0.
         m.ints("lens", {3}, {2, 3, 1}, TP::INT32);
       },
       {framed("rec", "ONNX GRU input 'sequence_lens' holds 3 for batch "
                      "entry 1; a length lies in [0, 2], the steps of X."),
        protoCode}},
      {"a negative sequence length",
       [](TestModel &m) {
         recurrentModel(m, "RNN", 1, {"X", "W", "R", "", "lens"}, {"Y"}, {});
         // Tests the lower end of the range. The valid length before it shows that the index in
         // the message is that of the failing entry.
         m.ints("lens", {3}, {2, -1, 1}, TP::INT32);
       },
       {framed("rec", "ONNX RNN input 'sequence_lens' holds -1 for batch "
                      "entry 1; a length lies in [0, 2], the steps of X."),
        protoCode}},
      {"sequence lengths of another batch",
       [](TestModel &m) {
         recurrentModel(m, "RNN", 1, {"X", "W", "R", "", "lens"}, {"Y"}, {});
         // Both lengths lie within the steps of X, but the batch has 3 entries, so one of them
         // would have no length.
         m.ints("lens", {2}, {2, 1}, TP::INT32);
       },
       {framed("rec", "ONNX RNN input 'sequence_lens' is index32<2>; one "
                      "int32 length per batch entry, [3], is expected."),
        shapeCode}},
  };
  expectAllRefused(cases);
}

} // namespace
