// Quantization parameters read from model files, across the importers: a
// scale that is not a finite positive number or has no finite reciprocal,
// and an offset outside the integers of the element kind, are refused
// wherever a file makes a quantized type, with the one shared check, and
// valid parameters load.

#include "ONNXTestModel.h"
#include "TFLiteTestModels.h"

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <fstream>
#include <functional>
#include <limits>
#include <string>

using namespace tarq;

namespace {

using TP = onnx::TensorProto;

//===----------------------------------------------------------------------===//
// One model per importer, with the parameters of the case
//===----------------------------------------------------------------------===//

/// The message of a load, "success" when it loads.
std::string messageOf(Error err) {
  // A null value means the load left no error. The word returned then is the same one the table's
  // expected field and the test body compare with, so the three spellings have to change together.
  if (auto value = takeErrorValue(std::move(err))) {
    return value->getMessage();
  }
  return "success";
}

/// A Caffe2 network over the float input x {1, 2, 4, 4} (its weights net
/// \p init), loaded from files of a folder removed afterwards.
std::string loadCaffe2(const std::string &predict, const std::string &init) {
  llvm::SmallString<128> dir;
  // A fresh folder for each call keeps the fixed names predict.pbtxt and init.pbtxt from colliding
  // when several test processes run at once.
  llvm::sys::fs::createUniqueDirectory("tarq-quant", dir);
  const std::string predictPath = dir.str().str() + "/predict.pbtxt";
  const std::string initPath = dir.str().str() + "/init.pbtxt";
  // Each stream is a temporary that is destroyed at the end of its statement, which flushes and
  // closes the file. The loader therefore finds the whole text on disk; a named stream still open
  // at that point could leave part of it in a buffer.
  std::ofstream(predictPath) << predict;
  std::ofstream(initPath) << init;
  Module M;
  Function *F = M.createFunction("main");
  // The input has 2 * 4 * 4 = 32 values for its single batch entry and 2 channels. fcWeights (2 x
  // 32) and convWeights (2 input channels) are sized to this shape, so a change here has to be
  // carried over to them.
  Type xTy(ElemKind::FloatTy, {1, 2, 4, 4});
  Error err = Error::empty();
  {
    // The constructor does the loading and reports through err. The block ends the loader's life
    // before the folder is removed and before err is moved into messageOf, so nothing still holds
    // the pointer to err by then.
    Caffe2ModelLoader loader(predictPath, initPath, {"x"}, {&xTy}, *F, &err);
  }
  llvm::sys::fs::remove_directories(dir);
  return messageOf(std::move(err));
}

/// The output parameters of an int8 Caffe2 operator.
std::string outParams(const std::string &scale, const std::string &zeroPoint) {
  // Both values are spliced in as text, so a case controls exactly what the protobuf text parser
  // reads, including "inf" and "1e-45". With "0.5" and "128" the result is two args, Y_scale in
  // the float field f and Y_zero_point in the integer field i.
  return "arg { name: \"Y_scale\" f: " + scale +
         " } arg { name: \"Y_zero_point\" i: " + zeroPoint + " }";
}

/// An Int8Quantize of x followed by the int8 operator \p op, whose output
/// parameters are \p params.
std::string caffe2Int8(const std::string &type, const std::string &params,
                       const std::string &extra = "") {
  // The leading Int8Quantize has valid parameters (0.25 and 128), so only the operator that makes
  // y can be refused for its own. The text in extra follows the input q, so it may add further
  // inputs in order, args, or both.
  return "op { type: \"Int8Quantize\" input: \"x\" output: \"q\" " +
         outParams("0.25", "128") + " }\nop { type: \"" + type +
         "\" input: \"q\" " + extra + " output: \"y\" " + params +
         " }\nexternal_output: \"y\"";
}

// Init net for the Int8Conv cases: a filter w of 2 output channels, 2 input channels and a 1 x 1
// kernel, hence 2 * 2 * 1 * 1 = 4 bytes. The doubled backslashes leave octal escapes in the file,
// which the protobuf text parser turns into single bytes. There is no bias.
const char *convWeights =
    "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
    "ints: 2 ints: 2 ints: 1 ints: 1 } arg { name: \"values\" s: "
    "\"\\201\\177\\200\\202\" } arg { name: \"Y_scale\" f: 0.5 } arg { name: "
    "\"Y_zero_point\" i: 128 } }";

// Init net for the Int8FC case. The weights are 2 x 32, so the values string must hold exactly 64
// bytes, here 16 characters four times. The bias b has one value per output, zero point 0 and the
// scale 0.125, the product of the scale 0.25 of q and the scale 0.5 of w.
const char *fcWeights =
    "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
    "ints: 2 ints: 32 } arg { name: \"values\" s: "
    "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\" } "
    "arg { name: \"Y_scale\" f: 0.5 } arg { name: \"Y_zero_point\" i: 128 } "
    "}\n"
    "op { type: \"Int8GivenIntTensorFill\" output: \"b\" arg { name: "
    "\"shape\" ints: 2 } arg { name: \"values\" ints: 0 ints: 0 } arg { name: "
    "\"Y_scale\" f: 0.125 } arg { name: \"Y_zero_point\" i: 0 } }";

/// An ONNX model whose graph \p build makes, loaded from its bytes.
std::string loadONNX(const std::function<void(onnx_test::TestModel &)> &build,
                     bool customOps = false) {
  // The model is local and build is called before this function returns, which is why callers may
  // pass lambdas that capture their own parameters by reference.
  onnx_test::TestModel m;
  // The producer name is set before build runs, so that the model already counts as one of the
  // system's own writer. The custom-operator cases and the case of a graph input typed by its doc
  // string ask for it.
  if (customOps) {
    m.model.set_producer_name("TarqONNXModelWriter");
  }
  build(m);
  return messageOf(m.load());
}

/// The doc string of a value of the system's writer of kind \p kind.
std::string items(const std::string &kind, const std::string &quant = "") {
  // The text is a run of $key:value items, and quant is appended as it is, so it must begin with
  // its own $. For example, kind i8 with "$qScale:0.5$qOffset:3" ends in
  // "$elemKind:i8$qScale:0.5$qOffset:3", while a float value passes no quant at all.
  return "$offline:0$trainable:0$layout:*$elemKind:" + kind + quant;
}

/// A custom-operator model: Tarq_Quantize of x {2, 3} to i8 with the result
/// parameters \p scale and \p offset.
void customQuantize(onnx_test::TestModel &m, float scale, int64_t offset) {
  onnx::ValueInfoProto *x = m.g->add_input();
  *x = onnx_test::valueInfo("x", {2, 3});
  // This has to come after the assignment above, which replaces the whole message and would wipe a
  // doc string set earlier.
  x->set_doc_string(items("float"));
  // The node carries its own types in attributes: i0_ for operand 0 and o0_ for result 0. The
  // scale and offset under test go only into o0_qScale and o0_qOffset, and the refusals
  // accordingly speak of "result 0".
  onnx::NodeProto op = importer_test::makeOp("Tarq_Quantize", {"x"}, {"y"},
                                             "quantize");
  *op.add_attribute() = importer_test::stringAttr("i0_elemKind", "float");
  *op.add_attribute() = importer_test::intsAttr("i0_shape", {2, 3});
  *op.add_attribute() = importer_test::stringAttr("o0_elemKind", "i8");
  *op.add_attribute() = importer_test::intsAttr("o0_shape", {2, 3});
  *op.add_attribute() = importer_test::floatAttr("o0_qScale", scale);
  *op.add_attribute() = importer_test::intAttr("o0_qOffset", offset);
  // The type of each attribute is derived from the field that was filled: o0_shape becomes INTS,
  // o0_elemKind STRING, o0_qScale FLOAT, and what remains, o0_qOffset, INT. A repeated field has
  // no presence flag, so ints is tested by its size; an empty list would fall through to INT, so
  // the shapes here must not be empty.
  for (auto &a : *op.mutable_attribute()) {
    a.set_type(a.ints_size() ? onnx::AttributeProto::INTS
               : a.has_s()   ? onnx::AttributeProto::STRING
               : a.has_f()   ? onnx::AttributeProto::FLOAT
                             : onnx::AttributeProto::INT);
  }
  m.node(op);
  onnx::ValueInfoProto *y = m.g->add_output();
  *y = onnx_test::valueInfo("y", {2, 3}, TP::INT8);
  // The declared output type stays at scale 0.5 and offset 3 whatever the arguments are. The valid
  // case passes the same pair, so node and graph output agree there; the other cases differ from
  // it, and their expected texts name the node's result.
  y->set_doc_string(items("i8", "$qScale:0.5$qOffset:3"));
}

/// An ONNX DequantizeLinear "op" of the int8 constant q {2, 3} with the
/// scales \p scales, one for each row (axis 0).
std::string loadONNXPerAxis(std::vector<float> scales) {
  return loadONNX([&](onnx_test::TestModel &m) {
    // Row 0 holds 1, 2, 3 and row 1 holds 4, 5, 6. With the scales {0.5, 0.25} and no zero point,
    // which ONNX takes as 0, they stand for 0.5, 1, 1.5 and 1, 1.25, 1.5.
    m.quantized("q", {2, 3}, "", {1, 2, 3, 4, 5, 6});
    // The shape is fixed at {2}, one scale per row of q, so callers must pass exactly two scales.
    // A bad one at index 1 is reported as slice 1.
    m.weight("s", {2}, scales);
    m.node(importer_test::makeOp("DequantizeLinear", {"q", "s"}, {"y"}, "op",
                                 {importer_test::intAttr("axis", 0)}));
    m.output("y");
  });
}

/// An ONNX DequantizeLinear "op" of the int32 constant b {2} with the zero
/// points \p zeroPoints: one for the whole, or one for each element.
std::string loadONNXInt32(std::vector<int64_t> zeroPoints) {
  return loadONNX([&](onnx_test::TestModel &m) {
    // The size of the vector selects the form: {3} makes a scalar scale and zero point for the
    // whole tensor, {0, 3} makes one of each per element. Since b has two elements, only one or
    // two zero points make a well-formed model.
    const bool perAxis = zeroPoints.size() > 1;
    m.ints("b", {2}, {1, 2}, TP::INT32);
    // There are as many scales as zero points and both get the same shape, as ONNX requires. All
    // of them are the valid 0.25, which leaves the zero point as the only thing to refuse.
    m.weight("s", perAxis ? std::vector<int64_t>{2} : std::vector<int64_t>{},
             std::vector<float>(zeroPoints.size(), 0.25f));
    m.ints("z", perAxis ? std::vector<int64_t>{2} : std::vector<int64_t>{},
           zeroPoints, TP::INT32);
    // The axis is given in both forms. ONNX ignores it when the scale is a scalar, so the
    // whole-tensor case needs no separate node.
    m.node(importer_test::makeOp("DequantizeLinear", {"b", "s", "z"}, {"y"},
                                 "op", {importer_test::intAttr("axis", 0)}));
    m.output("y");
  });
}

/// A TFLite model whose input of \p type has one scale and zero point.
std::string loadTFLite(tflite::TensorType type, float scale,
                       int64_t zeroPoint) {
  tflite_test::ModelBuilder b;
  tflite_test::Quant q{{scale}, {zeroPoint}, 0};
  int in = b.input("t", {2}, type, &q);
  // The input is also the output and the model has no operator, so a refusal can only come from
  // the type of the tensor t itself.
  b.output(in);
  return tflite_test::loadMessage(b);
}

/// A TFLite convolution of a filter quantized per output channel with the
/// scales \p filterScales, its bias with \p biasScales.
std::string loadTFLitePerAxisConv(std::vector<float> filterScales,
                                  std::vector<float> biasScales) {
  tflite_test::ModelBuilder b;
  // TFLite expects the bias scale of a channel to be the input scale times the filter scale. With
  // the input at 0.5, filter scales {0.5, 0.25} call for bias scales {0.25, 0.125}, which is what
  // the valid case passes.
  tflite_test::Quant inQ{{0.5f}, {0}, 0}, outQ{{0.25f}, {0}, 0};
  // Two zero points are written because the filter has two output channels, its first dimension.
  // Both scale vectors passed in therefore need two entries as well.
  tflite_test::Quant fQ{filterScales, {0, 0}, 0};
  tflite_test::Quant bQ{biasScales, {0, 0}, 0};
  int x = b.input("x", {1, 2, 2, 2}, tflite::TensorType_INT8, &inQ);
  // The TFLite filter layout is output channels, height, width, input channels, so {2, 1, 1, 2}
  // takes 2 * 1 * 1 * 2 = 4 values. All are 1, as only the parameters matter to the cases.
  int w = b.constant<int8_t>("w", {2, 1, 1, 2}, std::vector<int8_t>(4, 1),
                             tflite::TensorType_INT8, &fQ);
  int bias =
      b.constant<int32_t>("b", {2}, {0, 0}, tflite::TensorType_INT32, &bQ);
  int y = b.tensor("y", {1, 2, 2, 2}, tflite::TensorType_INT8, &outQ);
  b.output(y);
  tflite::Conv2DOptionsT opts;
  // A 1 x 1 filter moved by 1 keeps the 2 x 2 height and width, which is why y can be declared
  // with the shape of x.
  opts.stride_w = opts.stride_h = 1;
  b.op(tflite::BuiltinOperator_CONV_2D, {x, w, bias}, {y}, 3)
      .builtin_options.Set(opts);
  return tflite_test::loadMessage(b);
}

//===----------------------------------------------------------------------===//
// The table
//===----------------------------------------------------------------------===//

struct QuantCase {
  // Names the case in googletest's output through PrintTo; it plays no part in the check.
  const char *what;
  // Builds and loads the model when the test runs, not when the table is built during static
  // initialization, so that one failing load stays within its own case. It returns the text made
  // by messageOf or by the TFLite helper.
  std::function<std::string()> load;
  /// A part of the refusal, or "success".
  const char *expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuantCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const QuantCase &c, std::ostream *os) { *os << c.what; }

class ImporterQuantizationTest : public ::testing::TestWithParam<QuantCase> {};

TEST_P(ImporterQuantizationTest, RefusesParametersNoTensorCanHave) {
  const QuantCase &c = GetParam();
  const std::string message = c.load();
  // The conversion to std::string compares the characters; comparing the two const char pointers
  // would test addresses instead.
  if (std::string(c.expected) == "success") {
    EXPECT_EQ(message, "success");
  } else {
    // A refusal is matched as a substring, so a case may leave out the context around it: "outside
    // [0, 255]" also matches a message that goes on with ", the values of ui8". A model that loads
    // against expectation gives "success", which lacks the text, and the case fails with the
    // actual message printed.
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

// It has static storage, so the captureless lambdas of the table can use it.
const float nan = std::numeric_limits<float>::quiet_NaN();

// No name generator is given, so googletest numbers the cases by position. Inserting a case in the
// middle shifts the numbers of those after it, which matters to filters that select by number.
INSTANTIATE_TEST_SUITE_P(
    Importers, ImporterQuantizationTest,
    ::testing::Values(
        // Caffe2: the outputs of the int8 operators.
        QuantCase{"Caffe2 Int8Relu of valid parameters",
                  [] {
                    // This is the control for the Int8Relu cases below: they differ from it in one
                    // parameter only, so their refusals can be put down to that parameter. The
                    // operator has no weights, hence the empty init net.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("0.5", "128")), "");
                  },
                  "success"},
        QuantCase{"Caffe2 Int8Relu with Y_scale 0",
                  [] {
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("0", "128")), "");
                  },
                  "The quantization scale 0 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8Relu with a negative Y_scale",
                  [] {
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("-0.5", "128")), "");
                  },
                  "The quantization scale -0.5 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8Relu with an infinite Y_scale",
                  [] {
                    // The protobuf text format reads inf as the float infinity. It is positive, so
                    // a test of the sign alone would let it through.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("inf", "128")), "");
                  },
                  "The quantization scale inf of y is not a finite positive "
                  "number"},
        // A subnormal scale is positive and finite, but backends quantize
        // by its reciprocal, which overflows.
        QuantCase{"Caffe2 Int8Relu with a subnormal Y_scale",
                  [] {
                    // 1e-45 rounds to the smallest subnormal float, 2^-149, which prints as
                    // 1.4013e-45; that is why the message does not repeat the text of the file.
                    // Its reciprocal is about 7.1e44, beyond the largest float of about 3.4e38.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("1e-45", "128")), "");
                  },
                  "The quantization scale 1.4013e-45 of y is too small: its "
                  "reciprocal is not a finite float"},
        QuantCase{"Caffe2 Int8Relu with the smallest normal Y_scale",
                  [] {
                    // This is 2^-126, whose reciprocal 2^126 is about 8.5e37 and still a finite
                    // float, so the scale has to load.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu",
                                   outParams("1.17549435e-38", "128")),
                        "");
                  },
                  "success"},
        QuantCase{"Caffe2 Int8Relu with Y_zero_point 300",
                  [] {
                    // The expected range is that of the unsigned zero point as the file states it,
                    // so the message shows 300 itself and not a value shifted to the signed range.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("0.5", "300")), "");
                  },
                  "The quantization offset 300 of y is outside [0, 255], the "
                  "values of ui8"},
        QuantCase{"Caffe2 Int8Relu with Y_zero_point -1",
                  [] {
                    // The value just below the range; 256, used for Int8Conv further down, is the
                    // value just above it.
                    return loadCaffe2(
                        caffe2Int8("Int8Relu", outParams("0.5", "-1")), "");
                  },
                  "The quantization offset -1 of y is outside [0, 255]"},
        QuantCase{"Caffe2 Int8Quantize with Y_scale 0",
                  [] {
                    // The net is written out here because caffe2Int8 would put a valid
                    // Int8Quantize in front. In this case the quantizing operator itself makes y
                    // with the bad scale.
                    return loadCaffe2(
                        "op { type: \"Int8Quantize\" input: \"x\" output: "
                        "\"y\" " +
                            outParams("0", "128") +
                            " }\nexternal_output: \"y\"",
                        "");
                  },
                  "The quantization scale 0 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8Conv with Y_scale 0",
                  [] {
                    // The kernel of 1 matches the 1 x 1 filter in convWeights, so the scale of y
                    // is the only thing wrong with the convolution.
                    return loadCaffe2(
                        caffe2Int8("Int8Conv", outParams("0", "128"),
                                   "input: \"w\" arg { name: \"kernel\" i: 1 "
                                   "}"),
                        convWeights);
                  },
                  "The quantization scale 0 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8Conv with Y_zero_point 256",
                  [] {
                    return loadCaffe2(
                        caffe2Int8("Int8Conv", outParams("0.5", "256"),
                                   "input: \"w\" arg { name: \"kernel\" i: 1 "
                                   "}"),
                        convWeights);
                  },
                  "The quantization offset 256 of y is outside [0, 255]"},
        QuantCase{"Caffe2 Int8FC with Y_scale 0",
                  [] {
                    // The extra inputs follow q, giving the operand order q, w, b: data, weights,
                    // bias.
                    return loadCaffe2(
                        caffe2Int8("Int8FC", outParams("0", "128"),
                                   "input: \"w\" input: \"b\""),
                        fcWeights);
                  },
                  "The quantization scale 0 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8AveragePool with Y_scale 0",
                  [] {
                    return loadCaffe2(
                        caffe2Int8("Int8AveragePool", outParams("0", "128"),
                                   "arg { name: \"kernel\" i: 2 }"),
                        "");
                  },
                  "The quantization scale 0 of y is not a finite positive "
                  "number"},
        QuantCase{"Caffe2 Int8SumRelu with Y_zero_point 300",
                  [] {
                    // The extra input makes q both operands of the sum, so no second quantized
                    // value is needed.
                    return loadCaffe2(
                        caffe2Int8("Int8SumRelu", outParams("0.5", "300"),
                                   "input: \"q\""),
                        "");
                  },
                  "The quantization offset 300 of y is outside [0, 255]"},

        // ONNX: the doc-string types of initializers and values.
        QuantCase{"ONNX initializer of the type text i8:0.5:3",
                  [] {
                    // The type text reads as element kind, scale and offset. The offset 3 lies
                    // within [-128, 127], and the cases after this one spoil one part at a time.
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.quantized("w", {2}, "i8:0.5:3", {1, 2});
                      m.output("w");
                    });
                  },
                  "success"},
        QuantCase{"ONNX initializer of the type text i8:0.5:300",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.quantized("w", {2}, "i8:0.5:300", {1, 2});
                      m.output("w");
                    });
                  },
                  "The quantization offset 300 of the type text 'i8:0.5:300' "
                  "of the tensor w is outside [-128, 127], the values of i8"},
        QuantCase{"ONNX initializer of the type text i8:-1:0",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.quantized("w", {2}, "i8:-1:0", {1, 2});
                      m.output("w");
                    });
                  },
                  "The quantization scale -1 of the type text 'i8:-1:0' of "
                  "the tensor w is not a finite positive number"},
        QuantCase{"ONNX initializer of the type text i8:1e-45:0",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.quantized("w", {2}, "i8:1e-45:0", {1, 2});
                      m.output("w");
                    });
                  },
                  // The text reads as the smallest subnormal float, which
                  // no backend can divide by.
                  "The quantization scale 1.4013e-45 of the type text "
                  "'i8:1e-45:0' of the tensor w is too small: its reciprocal "
                  "is not a finite float"},
        QuantCase{"ONNX Quantize to i8 with a subnormal scale",
                  [] {
                    // 2e-39 is subnormal and its reciprocal, 5e38, exceeds the largest float of
                    // about 3.4e38. Together with the accepted 3e-39 below, it brackets the limit
                    // closely.
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.input("x", {2});
                      m.node(importer_test::makeOp(
                          "Quantize", {"x"}, {"y"}, "op",
                          {importer_test::floatAttr("scale", 2e-39f),
                           importer_test::intAttr("offset", 0),
                           importer_test::stringAttr("elem_kind", "i8")}));
                      m.output("y");
                    });
                  },
                  "The quantization scale 2e-39 of the result is too small: "
                  "its reciprocal is not a finite float"},
        QuantCase{"ONNX QuantizeLinear with a subnormal scale",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.input("x", {2});
                      // The empty shape makes s a scalar, one scale for the whole tensor. Here the
                      // scale arrives as an operand and not as an attribute, yet the refusal has
                      // to read the same.
                      m.weight("s", {}, {1e-45f});
                      m.node(importer_test::makeOp("QuantizeLinear",
                                                   {"x", "s"}, {"y"}, "op"));
                      m.output("y");
                    });
                  },
                  "The quantization scale 1.4013e-45 of the result is too "
                  "small: its reciprocal is not a finite float"},
        QuantCase{"ONNX QuantizeLinear with a subnormal scale whose "
                  "reciprocal is finite",
                  [] {
                    // The reciprocal of 3e-39 is about 3.33e38, just under the largest float of
                    // about 3.40e38. The case pins down that the reciprocal decides, so a check
                    // refusing all subnormal scales would fail here.
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.input("x", {2});
                      m.weight("s", {}, {3e-39f});
                      m.node(importer_test::makeOp("QuantizeLinear",
                                                   {"x", "s"}, {"y"}, "op"));
                      m.output("y");
                    });
                  },
                  "success"},
        QuantCase{"ONNX DequantizeLinear with a subnormal scale",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.quantized("q", {2}, "", {1, 2});
                      m.weight("s", {}, {1e-45f});
                      m.node(importer_test::makeOp("DequantizeLinear",
                                                   {"q", "s"}, {"y"}, "op"));
                      m.output("y");
                    });
                  },
                  "The quantization scale 1.4013e-45 of the input is too "
                  "small"},
        // A scale for each slice: each one is a scale a type could have,
        // or 0, whose slice dequantizes to zeros.
        QuantCase{"ONNX DequantizeLinear per axis of valid scales",
                  [] { return loadONNXPerAxis({0.5f, 0.25f}); }, "success"},
        QuantCase{"ONNX DequantizeLinear per axis with a slice of scale 0",
                  [] { return loadONNXPerAxis({0.5f, 0.0f}); }, "success"},
        QuantCase{"ONNX DequantizeLinear per axis with a NaN scale",
                  [] { return loadONNXPerAxis({0.5f, nan}); },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear: The quantization scale nan of slice 1 "
                  "of the x_scale s is not a finite positive number. "},
        QuantCase{"ONNX DequantizeLinear per axis with an infinite scale",
                  [] {
                    // The bad scale comes first here, so the message must say slice 0, where the
                    // neighbouring cases expect slice 1. These expected texts also include the
                    // node name "op" and the opset and IR versions, so changing any of those in
                    // the test model breaks them.
                    return loadONNXPerAxis(
                        {std::numeric_limits<float>::infinity(), 0.5f});
                  },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear: The quantization scale inf of slice 0 "
                  "of the x_scale s is not a finite positive number. "},
        QuantCase{"ONNX DequantizeLinear per axis with a negative scale",
                  [] { return loadONNXPerAxis({0.5f, -0.25f}); },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear: The quantization scale -0.25 of slice 1 "
                  "of the x_scale s is not a finite positive number. "},
        QuantCase{"ONNX DequantizeLinear per axis with a subnormal scale",
                  [] { return loadONNXPerAxis({0.5f, 1e-45f}); },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear: The quantization scale 1.4013e-45 of "
                  "slice 1 of the x_scale s is too small: its reciprocal is "
                  "not a finite float. "},
        // ONNX dequantizes int32 around 0 only (ONNX Runtime refuses
        // another zero point).
        QuantCase{"ONNX DequantizeLinear of int32 with zero point 0",
                  [] { return loadONNXInt32({0}); }, "success"},
        QuantCase{"ONNX DequantizeLinear of int32 with zero point 3",
                  [] { return loadONNXInt32({3}); },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear of the int32 data b takes the zero point "
                  "0 only, not 3. "},
        QuantCase{"ONNX DequantizeLinear per axis of int32 with zero point 3",
                  [] { return loadONNXInt32({0, 3}); },
                  " [Operator-'op', opset_version-13, ir_version-7] : "
                  "DequantizeLinear of the int32 data b takes the zero point "
                  "0 only, not 3 (slice 1). "},
        QuantCase{"ONNX Quantize to i8 with offset 300",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.input("x", {2});
                      m.node(importer_test::makeOp(
                          "Quantize", {"x"}, {"y"}, "op",
                          {importer_test::floatAttr("scale", 0.5f),
                           importer_test::intAttr("offset", 300),
                           importer_test::stringAttr("elem_kind", "i8")}));
                      m.output("y");
                    });
                  },
                  "The quantization offset 300 of the result is outside "
                  "[-128, 127], the values of i8"},
        QuantCase{"ONNX QuantizeLinear with a NaN scale",
                  [] {
                    return loadONNX([](onnx_test::TestModel &m) {
                      m.input("x", {2});
                      // Every ordered comparison with NaN is false, so a check that only refused
                      // scale <= 0 would accept it. The case keeps the check covering what is not
                      // a number at all.
                      m.weight("s", {}, {nan});
                      m.node(importer_test::makeOp("QuantizeLinear",
                                                   {"x", "s"}, {"y"}, "op"));
                      m.output("y");
                    });
                  },
                  "The quantization scale nan of the result is not a finite "
                  "positive number"},
        QuantCase{"ONNX graph input of the writer with qOffset 300",
                  [] {
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          onnx::ValueInfoProto *x = m.g->add_input();
                          *x = onnx_test::valueInfo("x", {2}, TP::INT8);
                          x->set_doc_string(
                              items("i8", "$qScale:0.5$qOffset:300"));
                          // The output is a full copy of the input, name and doc string included,
                          // so the graph needs no node and the type text is the only source of the
                          // bad offset.
                          onnx::ValueInfoProto *y = m.g->add_output();
                          *y = *x;
                        },
                        /* customOps */ true);
                  },
                  "The quantization offset 300 of the type text"},

        // The custom-operator reader: the result types of a node.
        QuantCase{"custom operator of valid result parameters",
                  [] {
                    // The scale 0.5 and offset 3 equal those in the doc string that customQuantize
                    // gives the output y, so the types agree throughout and the model loads.
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          customQuantize(m, 0.5f, 3);
                        },
                        /* customOps */ true);
                  },
                  "success"},
        QuantCase{"custom operator of an i8 result with qOffset 300",
                  [] {
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          customQuantize(m, 0.5f, 300);
                        },
                        /* customOps */ true);
                  },
                  "The quantization offset 300 of result 0 is outside [-128, "
                  "127], the values of i8"},
        QuantCase{"custom operator of an i8 result with qOffset -129",
                  [] {
                    // -129 is one below the smallest i8 value, which tests the lower bound
                    // exactly; the 300 above lies well past the upper one.
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          customQuantize(m, 0.5f, -129);
                        },
                        /* customOps */ true);
                  },
                  "The quantization offset -129 of result 0 is outside"},
        QuantCase{"custom operator of a negative result scale",
                  [] {
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          customQuantize(m, -0.5f, 3);
                        },
                        /* customOps */ true);
                  },
                  "The quantization scale -0.5 of result 0 is not a finite "
                  "positive number"},
        QuantCase{"custom operator of a subnormal result scale",
                  [] {
                    return loadONNX(
                        [](onnx_test::TestModel &m) {
                          customQuantize(m, 1e-45f, 3);
                        },
                        /* customOps */ true);
                  },
                  "The quantization scale 1.4013e-45 of result 0 is too "
                  "small: its reciprocal is not a finite float"},

        // TFLite: the parameters of tensors.
        QuantCase{"TFLite int8 of valid parameters",
                  [] {
                    // A negative zero point is valid for the signed kind: -3 lies within [-128,
                    // 127].
                    return loadTFLite(tflite::TensorType_INT8, 0.5f, -3);
                  },
                  "success"},
        QuantCase{"TFLite int8 with scale 0",
                  [] { return loadTFLite(tflite::TensorType_INT8, 0, 0); },
                  "TensorFlowLite: The quantization scale 0 of tensor 't' is "
                  "not a finite positive number"},
        QuantCase{"TFLite int8 with a subnormal scale",
                  [] {
                    return loadTFLite(tflite::TensorType_INT8, 1e-45f, 0);
                  },
                  "TensorFlowLite: The quantization scale 1.4013e-45 of "
                  "tensor 't' is too small: its reciprocal is not a finite "
                  "float"},
        QuantCase{"TFLite per-axis convolution of valid scales",
                  [] {
                    return loadTFLitePerAxisConv({0.5f, 0.25f},
                                                 {0.25f, 0.125f});
                  },
                  "success"},
        QuantCase{"TFLite per-axis convolution with a channel of zeros",
                  [] {
                    // A scale of 0 is refused for a whole tensor, as the case with tensor t shows,
                    // but accepted for a single channel. The bias scale of that channel is 0.5 * 0
                    // = 0, so it is 0 as well.
                    return loadTFLitePerAxisConv({0.5f, 0.0f},
                                                 {0.25f, 0.0f});
                  },
                  "success"},
        QuantCase{"TFLite per-axis convolution with a subnormal filter "
                  "scale",
                  [] {
                    // The bias scales stay at the valid pair and no longer match the second filter
                    // scale. The expected message names the filter w, so its scale has to be
                    // refused before any complaint about the bias.
                    return loadTFLitePerAxisConv({0.5f, 1e-45f},
                                                 {0.25f, 0.125f});
                  },
                  "TensorFlowLite: The quantization scale 1.4013e-45 of "
                  "tensor 'w' is too small: its reciprocal is not a finite "
                  "float"},
        QuantCase{"TFLite per-axis convolution with a negative filter "
                  "scale",
                  [] {
                    return loadTFLitePerAxisConv({0.5f, -0.25f},
                                                 {0.25f, 0.125f});
                  },
                  "TensorFlowLite: The quantization scale -0.25 of tensor "
                  "'w' is not a finite positive number"},
        QuantCase{"TFLite uint8 with zero point 256",
                  [] {
                    // 256 is one above the largest ui8 value, so an upper bound that is off by one
                    // shows up here.
                    return loadTFLite(tflite::TensorType_UINT8, 0.5f, 256);
                  },
                  "TensorFlowLite: The quantization offset 256 of tensor 't' "
                  "is outside [0, 255], the values of ui8"},
        QuantCase{"TFLite int16 with zero point 40000",
                  [] {
                    // 40000 would fit an unsigned 16-bit integer but exceeds 32767, so the range
                    // must follow the signed element kind and not merely its width. The zero point
                    // is passed as int64_t and reaches the model builder without being narrowed
                    // first.
                    return loadTFLite(tflite::TensorType_INT16, 0.5f, 40000);
                  },
                  "TensorFlowLite: The quantization offset 40000 of tensor "
                  "'t' is outside [-32768, 32767], the values of i16"}));

} // namespace
