// The ONNX quantization and conversion operators, the elementwise and
// selection operators, the operators named after the system's own node
// kinds, and the detection and audio operators: the graphs they build and
// the models they refuse.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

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

// Loads models built around single operators or small groups of them and checks the graph that
// results, or the message and code of the refusal. A successful test puts several operators into
// one TestModel, loads it once, and then compares the node listing or follows an output back
// through its producers to read types, members and constants. Refusals are rows of a table, each
// with a function that fills a model; expectAllRefused gives every row its own model. Small
// lambdas return such functions, so that a row states just the operands or attributes that matter
// to it.
const ErrorCode unknown = ErrorCode::UNKNOWN;
const ErrorCode shapeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
const ErrorCode attrCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
const ErrorCode typeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE;
const ErrorCode opCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR;
const ErrorCode protoCode = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;

// One row of a refusal table. The build function is called once, on a model that is still empty.
struct Refused {
  const char *why;
  std::function<void(TestModel &)> build;
  Refusal refusal;
  // Rows about operators of another opset override this value. Where the expected text comes from
  // framed, the row passes the same number there too, as the Clip rows do with 11, since the text
  // depends on it.
  int64_t opset = 13;
};

void expectAllRefused(llvm::ArrayRef<Refused> cases) {
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.why);
    // A new model per row keeps names and nodes of one row out of the next, so rows can all use x,
    // y and op.
    TestModel m(c.opset);
    c.build(m);
    expectRefusal(m, c.refusal);
  }
}

/// One operator "op" of \p type over the float input x of \p dims into y.
std::function<void(TestModel &)>
unary(const char *type, std::vector<int64_t> dims,
      std::vector<onnx::AttributeProto> attrs = {}) {
  // The arguments are captured by copy because the returned function runs later, when the vectors
  // passed in are gone. The type is copied as a pointer, so it has to be a string literal or live
  // as long.
  return [=](TestModel &m) {
    m.input("x", dims);
    m.node(makeOp(type, {"x"}, {"y"}, "op", attrs));
    m.output("y");
  };
}

//===----------------------------------------------------------------------===//
// Quantization and conversion
//===----------------------------------------------------------------------===//

TEST(ONNXQuantizationTest, ResultTypes) {
  // All operators share one model and one scale constant, so each result type must come from the
  // operator's own inputs or attributes and not from a neighbour.
  TestModel m;
  m.input("x", {2, 3});
  m.weight("s", {1}, {0.25f});
  m.quantized("zp_i8", {}, "", {-128});
  m.quantized("zp_u8", {}, "", {200}, TP::UINT8);
  m.quantized("zp_128", {}, "", {128}, TP::UINT8);
  // These codes are stored without a scale. They get their meaning from the DequantizeLinear that
  // reads them further down.
  m.quantized("stored", {3}, "", {0, 17, 255}, TP::UINT8);
  // Without a zero point the result is uint8 with offset 0. With one, the zero point's element
  // type also decides between int8 and uint8.
  m.node(makeOp("QuantizeLinear", {"x", "s"}, {"q_default"}, "q_default"));
  m.node(makeOp("QuantizeLinear", {"x", "s", "zp_i8"}, {"q_i8"}, "q_i8"));
  m.node(makeOp("QuantizeLinear", {"x", "s", "zp_u8"}, {"q_u8"}, "q_u8"));
  m.node(makeOp("QuantizeLinear", {"x", "s", "zp_128"}, {"q_128"}, "q_128"));
  // This form takes scale, offset and kind from attributes instead of constant inputs.
  m.node(makeOp("Quantize", {"x"}, {"q_sys"}, "q_sys",
                {floatAttr("scale", 0.5f), intAttr("offset", 3),
                 stringAttr("elem_kind", "ui8")}));
  // The input has scale 0.25 and offset -128. The result keeps its int8 kind and takes both
  // numbers from the attributes.
  m.node(makeOp("RescaleQuantized", {"q_i8"}, {"rescaled"}, "rescale",
                {floatAttr("scale", 0.75f), intAttr("offset", 5)}));
  m.node(makeOp("Dequantize", {"q_sys"}, {"deq"}, "deq"));
  // x_scale and x_zero_point equal to the input's own parameters.
  m.node(makeOp("DequantizeLinear", {"q_u8", "s", "zp_u8"}, {"deq_linear"},
                "deq_linear"));
  // A constant takes on the parameters the operator states.
  m.node(makeOp("DequantizeLinear", {"stored", "s", "zp_128"},
                {"deq_const"}, "deq_const"));
  for (const char *out : {"q_default", "q_i8", "q_u8", "q_128", "q_sys",
                          "rescaled", "deq", "deq_linear", "deq_const"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  struct Expected {
    const char *name;
    ElemKind kind;
    float scale;
    int32_t offset;
  };
  // The float results are listed with scale 0 and offset 0, so that one loop can compare all rows
  // in the same way.
  const Expected expected[] = {
      {"q_default", ElemKind::UInt8QTy, 0.25f, 0},
      {"q_i8", ElemKind::Int8QTy, 0.25f, -128},
      {"q_u8", ElemKind::UInt8QTy, 0.25f, 200},
      // No shift between the unsigned and the signed convention.
      {"q_128", ElemKind::UInt8QTy, 0.25f, 128},
      {"q_sys", ElemKind::UInt8QTy, 0.5f, 3},
      {"rescaled", ElemKind::Int8QTy, 0.75f, 5},
      {"deq", ElemKind::FloatTy, 0.0f, 0},
      {"deq_linear", ElemKind::FloatTy, 0.0f, 0},
      {"deq_const", ElemKind::FloatTy, 0.0f, 0},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.name);
    TypeRef ty = m.value(e.name).getType();
    EXPECT_EQ(ty->getElementType(), e.kind);
    EXPECT_EQ(ty->getScale(), e.scale);
    EXPECT_EQ(ty->getOffset(), e.offset);
    // The comparison with a std::string compares characters; two const char pointers would be
    // compared by address. Just deq_const has another shape, as it reads the three stored codes.
    EXPECT_EQ(ty->dims().vec(), e.name == std::string("deq_const")
                                    ? Dims{3}
                                    : (Dims{2, 3}));
  }
  // The constant in front of the node must already carry the stated scale and offset, rather than
  // being corrected by a later operator.
  auto *deq = producer<DequantizeNode>(m.value("deq_const"));
  ASSERT_TRUE(deq);
  auto *retyped = producer<Constant>(deq->getInput());
  ASSERT_TRUE(retyped);
  EXPECT_EQ(retyped->getType(0)->getScale(), 0.25f);
  EXPECT_EQ(retyped->getType(0)->getOffset(), 128);
  // Only the type changes, and the stored codes stay as they were. Under scale 0.25 and offset 128
  // the code 17 now means (17 - 128) x 0.25 = -27.75.
  EXPECT_EQ(payloadOf<uint8_t>(retyped), (std::vector<uint8_t>{0, 17, 255}));
}

// An int8 graph input, whose ONNX type states no scale, takes the scale and
// zero point of the DequantizeLinear that reads it, as a constant does: it
// was refused as "computed" unless they were 1 and 0.
TEST(ONNXQuantizationTest, Int8GraphInputsTakeTheStatedParameters) {
  struct Case {
    const char *why;
    float scale;
    int32_t offset;
    /// Whether a second DequantizeLinear of the same parameters reads it.
    bool twice;
  };
  const Case cases[] = {
      {"a scale and a zero point", 0.5f, -3, false},
      {"a scale alone", 0.125f, 0, false},
      {"two readers of the same parameters", 0.25f, 7, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // The ONNX type of this input says int8 and nothing about a scale, so the parameters checked
    // below can come only from the constants of the operator.
    m.input("q", {2, 3}, TP::INT8);
    m.weight("s", {}, {c.scale});
    std::vector<std::string> inputs{"q", "s"};
    // An offset of 0 leaves the zero point out altogether, which covers the operator's form with
    // two inputs.
    if (c.offset) {
      m.quantized("zp", {}, "", {c.offset});
      inputs.push_back("zp");
    }
    m.node(makeOp("DequantizeLinear", inputs, {"y"}, "deq"));
    m.output("y");
    // The first reader gives the input its scale and zero point. The second states the same ones
    // and so must be accepted on an input that has already changed.
    if (c.twice) {
      m.node(makeOp("DequantizeLinear", inputs, {"y2"}, "deq2"));
      m.output("y2");
    }
    ASSERT_EQ(messageOf(m.load()), "success");
    auto PH = m.loader->getInputByName("q");
    // The lookup can fail, so its result is tested before it is dereferenced below.
    ASSERT_TRUE(bool(PH));
    TypeRef ty = (*PH)->getType(0);
    EXPECT_EQ(ty->getElementType(), ElemKind::Int8QTy);
    EXPECT_EQ(ty->getScale(), c.scale);
    EXPECT_EQ(ty->getOffset(), c.offset);
    auto *deq = producer<DequantizeNode>(m.value("y"));
    ASSERT_TRUE(deq);
    // The node reads the graph input itself. A conversion in between would mean that the input had
    // kept other parameters.
    EXPECT_EQ(deq->getInput().getNode(), *PH);
  }
}

TEST(ONNXQuantizationTest, AnEmptyConstantToRetypeEndsInAnError) {
  // The constant takes on the stated parameters with nothing to copy (the
  // fuzz build's sanitizers caught the copy from an empty payload's missing
  // storage); the graph then refuses the empty operand, in the name of the
  // operator that reads it.
  TestModel m;
  m.weight("s", {1}, {0.25f});
  m.quantized("zp", {}, "", {128}, TP::UINT8);
  // The dimension 0 makes a tensor that is declared and typed but has no data.
  m.quantized("empty", {0}, "", {}, TP::UINT8);
  m.input("x", {2});
  m.node(makeOp("DequantizeLinear", {"empty", "s", "zp"}, {"d"}, "deq"));
  // The Concat gives the empty result a reader, but the expected error names the DequantizeLinear,
  // the first operator to read an empty tensor.
  m.node(makeOp("Concat", {"d", "x"}, {"y"}, "concat", {intAttr("axis", 0)}));
  m.output("y");
  Outcome o = outcomeOf(m.load());
  // The type in the text shows that the stated parameters had been taken on: scale 0.25 and offset
  // 128 put the range of uint8 at (0 - 128) x 0.25 = -32 to (255 - 128) x 0.25 = 31.75.
  EXPECT_EQ(o.message,
            framed("deq", "The node deq (Dequantize) reads the tensor "
                          "ui8[S:0.25 O:128][-32.000,31.750]<0> of no "
                          "elements; tensors without elements are not "
                          "supported."));
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
}

TEST(ONNXQuantizationTest, BadQuantizationsAreRefused) {
  // Returns a build function for one operator over x. The callback adds the constants, so a row
  // chooses the scale and zero point and lists in inputs the names it created.
  auto linear = [](const char *type, std::function<void(TestModel &)> consts,
                   std::vector<std::string> inputs,
                   int32_t xType = TP::FLOAT) {
    return [=](TestModel &m) {
      m.input("x", {2}, xType);
      consts(m);
      m.node(makeOp(type, inputs, {"y"}, "op"));
      m.output("y");
    };
  };
  // Covers the rows that need a scale and no zero point. The name s must then appear in their
  // input list.
  auto scale = [](std::vector<int64_t> dims, std::vector<float> v) {
    return [=](TestModel &m) { m.weight("s", dims, v); };
  };
  // The expected texts are exact. Those made by framed name the operator op, while a refusal
  // raised in a shared lookup or attribute reader, such as "Node has no Int value", comes without
  // that frame.
  const Refused cases[] = {
      {"a float16 input",
       linear("QuantizeLinear", scale({1}, {1}), {"x", "s"}, TP::FLOAT16),
       {framed("op", "QuantizeLinear supports input to be Float or Int32."),
        ErrorCode::UNKNOWN}},
      {"a per-axis scale",
       linear("QuantizeLinear", scale({2}, {1, 2}), {"x", "s"}),
       {framed("op", "QuantizeLinear: y_scale scalar value is only "
                     "supported."),
        ErrorCode::UNKNOWN}},
      {"a zero point of int32",
       linear("QuantizeLinear",
              [](TestModel &m) {
                // The scale here is valid, so the int32 element type of the zero point is the
                // reason for the refusal.
                m.weight("s", {}, {1});
                m.ints("zp", {}, {0}, TP::INT32);
              },
              {"x", "s", "zp"}),
       {framed("op", "QuantizeLinear: Supports only uint8 or int8 data in "
                     "y_zero_point"),
        ErrorCode::UNKNOWN}},
      {"a zero scale",
       linear("QuantizeLinear", scale({}, {0}), {"x", "s"}),
       {framed("op", "The quantization scale 0 of the result is not a finite "
                     "positive number."),
        attrCode}},
      {"a computed scale",
       [](TestModel &m) {
         m.input("x", {2});
         // As a graph input the scale has no value during loading, yet it would have to become
         // part of the result type.
         m.input("s", {});
         m.node(makeOp("QuantizeLinear", {"x", "s"}, {"y"}, "op"));
         m.output("y");
       },
       {"could not find constant with name s: the value is computed "
        "while the model runs, and the operator needs it while it loads",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"a Quantize without its kind",
       unary("Quantize", {2}, {floatAttr("scale", 1), intAttr("offset", 0)}),
       {framed("op", "Quantize needs the 'elem_kind' attribute."), attrCode}},
      {"a Quantize with a float offset",
       unary("Quantize", {2},
             {floatAttr("scale", 1), floatAttr("offset", 0),
              stringAttr("elem_kind", "i8")}),
       {"Node has no Int value", ErrorCode::UNKNOWN}},
      {"an offset outside i8",
       unary("Quantize", {2},
             {floatAttr("scale", 1), intAttr("offset", 300),
              stringAttr("elem_kind", "i8")}),
       {framed("op", "The quantization offset 300 of the result is outside "
                     "[-128, 127], the values of i8."),
        attrCode}},
      // The scale of DequantizeLinear is used, never ignored.
      {"a DequantizeLinear whose scale is computed",
       [](TestModel &m) {
         // The data is a constant and its type is fine, so the computed scale is what stops the
         // load.
         m.quantized("w", {2}, "", {1, 2}, TP::UINT8);
         m.input("s", {});
         m.node(makeOp("DequantizeLinear", {"w", "s"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "DequantizeLinear: x_scale must be a constant."), opCode}},
      // A DequantizeLinear of other parameters than those of its input's
      // type reads the input's stored values (the operator models
      // dequantize_linear_other_parameters check the values); a fused
      // row-wise table has no stored values of one scale.
      {"a uint8 graph input whose type text makes it a fused table",
       [](TestModel &m) {
         // The shape [2, 8] is a valid fused table, with rows of exactly 8 bytes. The value is
         // thus accepted, and the refusal comes from the operator that tries to give it another
         // scale.
         m.input("q", {2, 8}, TP::UINT8, "ui8fused");
         m.weight("s", {}, {0.5f});
         m.node(makeOp("DequantizeLinear", {"q", "s"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "DequantizeLinear with x_scale cannot read q of the "
                     "fused row-wise type ui8fused[S:1 O:0][0.000,0.000]<2 x "
                     "8>: a fused row-wise table holds rows that end in their "
                     "own scale and offset, so it takes no other."),
        typeCode}},
      // Found by fuzzing: the builder refuses such a table fatally.
      {"a fused input that is no table",
       [](TestModel &m) {
         // Four dimensions cannot be a table of rows. The value is refused as such, so the text
         // names x and not the Dequantize.
         m.input("x", {1, 2, 4, 4}, TP::UINT8, "ui8fused");
         m.node(makeOp("Dequantize", {"x"}, {"y"}, "op"));
         m.output("y");
       },
       {"The value x of the fused row-wise type ui8fused[S:1 "
        "O:0][0.000,0.000]<1 x 2 x 4 x 4> needs two dimensions and rows of at "
        "least 8 bytes",
        shapeCode}},
      {"a zero point of another kind than the data",
       [](TestModel &m) {
         m.quantized("w", {2}, "", {1, 2}, TP::UINT8);
         m.weight("s", {}, {0.5f});
         // The data is uint8 and this zero point int8. Its value 0 would fit both kinds, so the
         // mismatch of kinds alone is refused.
         m.quantized("zp", {}, "", {0});
         m.node(makeOp("DequantizeLinear", {"w", "s", "zp"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "DequantizeLinear: x_zero_point must be one value of the "
                     "input's element kind."),
        attrCode}},
  };
  expectAllRefused(cases);
}

TEST(ONNXConversionTest, CastAndConvertTo) {
  TestModel m;
  m.input("x", {2, 3});
  m.input("i", {2, 3}, TP::INT64);
  m.node(makeOp("Cast", {"x"}, {"d"}, "d", {intAttr("to", TP::DOUBLE)}));
  m.node(makeOp("Cast", {"i"}, {"f"}, "f", {intAttr("to", TP::FLOAT)}));
  // ConvertTo reads its target from the type and dimensions of this tensor. No elements are set,
  // because none are needed.
  onnx::TensorProto shape;
  shape.set_data_type(TP::FLOAT16);
  shape.add_dims(2);
  shape.add_dims(3);
  m.node(makeOp("ConvertTo", {"x"}, {"h"}, "h", {tensorAttr("shape", shape)}));
  for (const char *out : {"d", "f", "h"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The two Casts and the ConvertTo end in the same node kind. The listing shows no element types,
  // which is why they are checked separately below.
  EXPECT_EQ(m.structure(),
            (Lines{"ConvertTo d [2, 3] <- x", "ConvertTo f [2, 3] <- i",
                   "ConvertTo h [2, 3] <- x"}));
  EXPECT_EQ(m.value("d").getElementType(), ElemKind::Float64Ty);
  EXPECT_EQ(m.value("f").getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(m.value("h").getElementType(), ElemKind::Float16Ty);
}

TEST(ONNXConversionTest, BadConversionsAreRefused) {
  onnx::TensorProto uint16Shape;
  uint16Shape.set_data_type(TP::UINT16);
  uint16Shape.add_dims(2);
  onnx::TensorProto doubleShape;
  doubleShape.set_data_type(TP::DOUBLE);
  doubleShape.add_dims(2);
  // The Cast rows run through a missing code, codes outside the known range and a known code
  // without an element kind. The messages differ, so a row cannot pass for the reason of another.
  const Refused cases[] = {
      {"no target",
       unary("Cast", {2}),
       {framed("op", "Cast missing 'to' attribute"), ErrorCode::UNKNOWN}},
      {"a target beyond the codes",
       unary("Cast", {2}, {intAttr("to", 17)}),
       {framed("op", "Cast invalid target type"), protoCode}},
      {"a negative target",
       unary("Cast", {2}, {intAttr("to", -1)}),
       {framed("op", "Cast invalid target type"), protoCode}},
      {"a target of no element kind",
       unary("Cast", {2}, {intAttr("to", TP::UINT8)}),
       {framed("op", "Cast to UINT8 (data type 2): Non supported ONNX type"),
        ErrorCode::UNKNOWN}},
      // Integer data casts to its values (the operator model
      // cast_integer_data); a fused row-wise table holds no such values.
      {"a fused row-wise table",
       [](TestModel &m) {
         // The table has a valid shape, and the target code 1 is float, which the test above casts
         // to. The fused input is therefore the reason for the refusal.
         m.input("q", {2, 8}, TP::UINT8, "ui8fused");
         m.node(makeOp("Cast", {"q"}, {"y"}, "op", {intAttr("to", 1)}));
         m.output("y");
       },
       {framed("op", "Cast Unsupported types (Supports only non quantized "
                     "types)"),
        ErrorCode::UNKNOWN}},
      {"a shape given as integers",
       unary("ConvertTo", {2}, {intsAttr("shape", {2})}),
       {framed("op", "ConvertTo should have t() field as \"shape\""),
        ErrorCode::UNKNOWN}},
      {"no shape",
       unary("ConvertTo", {2}),
       {framed("op", "ConvertTo should have t() field as \"shape\""),
        ErrorCode::UNKNOWN}},
      {"a shape of uint16",
       unary("ConvertTo", {2}, {tensorAttr("shape", uint16Shape)}),
       {framed("op", "ConvertTo: Don't know how to convert ONNX tensor "
                     "data type 4 (UINT16) to ElemKind"),
        ErrorCode::UNKNOWN}},
      // Cast reaches float64; the operator's own table has no such target.
      {"a shape of double",
       unary("ConvertTo", {2}, {tensorAttr("shape", doubleShape)}),
       {framed("op", "ConvertTo: Don't know how to convert ONNX tensor "
                     "data type 11 (DOUBLE) to ElemKind"),
        ErrorCode::UNKNOWN}},
  };
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// Elementwise and selection
//===----------------------------------------------------------------------===//

TEST(ONNXElementwiseTest, UnaryAndActivations) {
  // Opset 11 is the version from which Clip takes its bounds as inputs, which the clip6 and
  // clipMax nodes rely on.
  TestModel m(11);
  m.input("x", {2, 3, 4});
  // Aligned from the right, [3, 1] covers dimensions 1 and 2 of [2, 3, 4]. The listing shows this
  // as a Broadcast at axis 1, ahead of the PRelu.
  m.weight("slope", {3, 1}, {1, 2, 3});
  m.weight("six", {}, {6.0f});
  m.node(makeOp("PRelu", {"x", "slope"}, {"prelu"}, "prelu"));
  for (const char *type : {"Sin", "Cos", "Erf", "Asin", "Acos", "Atan",
                           "Sign"}) {
    // The operator type also serves as output name and node name, which is why the listing repeats
    // it, as in "Sin Sin".
    m.node(makeOp(type, {"x"}, {type}, type));
    m.output(type);
  }
  // No attributes are given, so the graph is built from the defaults: alpha times x plus beta,
  // clipped to the range from 0 to 1.
  m.node(makeOp("HardSigmoid", {"x"}, {"hs"}, "hs"));
  m.node(makeOp("LeakyRelu", {"x"}, {"lr"}, "lr"));
  m.node(makeOp("Clip", {"x"}, {"clip"}, "clip"));
  // The second input of Clip is the lower bound, so this node clips from 6 upwards and has no
  // upper limit.
  m.node(makeOp("Clip", {"x", "six"}, {"clip6"}, "clip6"));
  // The empty name skips the lower bound so that six becomes the upper one. The lower bound then
  // comes from the min attribute, which still counts when the input is absent.
  m.node(makeOp("Clip", {"x", "", "six"}, {"clipMax"}, "clipMax",
                {floatAttr("min", -1.0f)}));
  for (const char *out : {"prelu", "hs", "lr", "clip", "clip6", "clipMax"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The Broadcast of the slope is created first and takes the name prelu, so the PRelu itself
  // becomes prelu__1. Constant bounds of Clip do not appear as operands, since they turn into
  // members of the node.
  EXPECT_EQ(m.structure(),
            (Lines{"Broadcast prelu [2, 3, 4] axis 1 <- slope",
                   "PRelu prelu__1 [2, 3, 4] <- x, prelu",
                   "Sin Sin [2, 3, 4] <- x", "Cos Cos [2, 3, 4] <- x",
                   "Erf Erf [2, 3, 4] <- x", "Asin Asin [2, 3, 4] <- x",
                   "Acos Acos [2, 3, 4] <- x", "Atan Atan [2, 3, 4] <- x",
                   "Sign Sign [2, 3, 4] <- x", "Splat hs_alpha [2, 3, 4]",
                   "Splat hs_beta [2, 3, 4]",
                   "Mul hs_mul [2, 3, 4] <- hs_alpha, x",
                   "Add hs_add [2, 3, 4] <- hs_mul, hs_beta",
                   "Clip hs_clip [2, 3, 4] <- hs_add",
                   "LeakyRelu lr [2, 3, 4] <- x", "Clip clip [2, 3, 4] <- x",
                   "Clip clip6 [2, 3, 4] <- x",
                   "Clip clipMax [2, 3, 4] <- x"}));
  struct ClipBounds {
    const char *name;
    float min, max;
  };
  const float lowest = std::numeric_limits<float>::lowest();
  const float highest = std::numeric_limits<float>::max();
  // A bound that is given nowhere is the end of the float range. The last entry is the Clip that
  // closes the HardSigmoid.
  for (const ClipBounds &b : {ClipBounds{"clip", lowest, highest},
                              ClipBounds{"clip6", 6.0f, highest},
                              ClipBounds{"clipMax", -1.0f, 6.0f},
                              ClipBounds{"hs", 0.0f, 1.0f}}) {
    SCOPED_TRACE(b.name);
    auto *clip = producer<ClipNode>(m.value(b.name));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->getMin(), b.min);
    EXPECT_EQ(clip->getMax(), b.max);
  }
  EXPECT_EQ(producer<LeakyReluNode>(m.value("lr"))->getAlpha(), 0.01f);
  // Walks back from the Clip through the Add and the Mul to the first Splat. The left operands
  // lead there, because the Mul was built as alpha times x and the Add as that product plus beta.
  auto *alpha = producer<SplatNode>(
      producer<MulNode>(producer<AddNode>(
                            producer<ClipNode>(m.value("hs"))->getInput())
                            ->getLHS())
          ->getLHS());
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->getValue(), 0.2f);
}

TEST(ONNXElementwiseTest, ClipBoundsOfTheInputsType) {
  // From opset 11 on the bounds are inputs of the input's type; a float
  // bound is taken for any input. The bounds are exact in every kind.
  struct Case {
    const char *why;
    int32_t input, lo, hi;
  };
  // The rows pair kinds that are allowed together: the input's own kind, plain float for any of
  // these inputs, and a mix of both in one node.
  const Case cases[] = {
      {"float16 bounds of a float16 input", TP::FLOAT16, TP::FLOAT16,
       TP::FLOAT16},
      {"bfloat16 bounds of a bfloat16 input", TP::BFLOAT16, TP::BFLOAT16,
       TP::BFLOAT16},
      {"float bounds of a float16 input", TP::FLOAT16, TP::FLOAT, TP::FLOAT},
      {"one of each for a bfloat16 input", TP::BFLOAT16, TP::FLOAT,
       TP::BFLOAT16},
      {"float bounds of a float input", TP::FLOAT, TP::FLOAT, TP::FLOAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(13);
    m.input("x", {2, 3}, c.input);
    // The values -1.5 and 2.25 need at most three fraction bits, so float16 and bfloat16 hold them
    // exactly and the members can be compared without a tolerance.
    m.tensor(tensorOf(c.lo, {}, {-1.5}, "lo"));
    m.tensor(tensorOf(c.hi, {}, {2.25}, "hi"));
    m.node(makeOp("Clip", {"x", "lo", "hi"}, {"y"}, "clip"));
    // The empty name leaves out the lower bound, so the loader has to choose one that suits the
    // input type.
    m.node(makeOp("Clip", {"x", "", "hi"}, {"z"}, "clipHi"));
    m.output("y");
    m.output("z");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *clip = producer<ClipNode>(m.value("y"));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->getMin(), -1.5f);
    EXPECT_EQ(clip->getMax(), 2.25f);
    // The result must keep the input's type even where the bounds are float.
    EXPECT_EQ(clip->getResult().getType(), m.value("x").getType());
    auto *clipHi = producer<ClipNode>(m.value("z"));
    ASSERT_TRUE(clipHi);
    // An absent bound is the end of the input type's range: float16's is
    // finite, so that an infinity clips to -65504 as ONNX Runtime's does.
    EXPECT_EQ(clipHi->getMin(), c.input == TP::FLOAT16
                                    ? -65504.0f
                                    : std::numeric_limits<float>::lowest());
    EXPECT_EQ(clipHi->getMax(), 2.25f);
  }
}

TEST(ONNXElementwiseTest, ComparisonMeanAndSelection) {
  TestModel m;
  m.input("a", {3, 1});
  m.input("b", {4});
  m.input("p", {2, 3});
  m.input("q", {3});
  m.input("c", {1}, TP::BOOL);
  m.input("s", {2, 3});
  // Neither operand has the result shape. [3, 1] and [4] meet in [3, 4], so both get a Broadcast.
  m.node(makeOp("Equal", {"a", "b"}, {"eq"}, "eq"));
  m.node(makeOp("CmpLTE", {"p", "p"}, {"lte"}, "lte"));
  m.node(makeOp("Where", {"c", "p", "s"}, {"where"}, "where"));
  // The mask is the bool result of the CmpLTE above, which shows that a computed condition is
  // accepted. All operands already have the stated shape, so no Broadcast is listed.
  m.node(makeOp("Select", {"lte", "p", "s"}, {"select"}, "select",
                {intsAttr("shape", {2, 3})}));
  // The operands are broadcast to a common shape, given a leading dimension of 1, joined to [2, 2,
  // 3] and averaged over that dimension. The first operand gets a Broadcast even though it already
  // is [2, 3].
  m.node(makeOp("Mean", {"p", "q"}, {"mean"}, "mean"));
  m.node(makeOp("Mean", {"q"}, {"mean1"}, "mean1"));
  for (const char *out : {"eq", "lte", "where", "select", "mean", "mean1"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The axis of a Broadcast tells where the operand's dimensions start in the result: b with one
  // dimension in a result of two starts at 2 - 1 = 1.
  EXPECT_EQ(m.structure(),
            (Lines{"Broadcast broadcast_a [3, 4] axis 0 <- a",
                   "Broadcast broadcast_b [3, 4] axis 1 <- b",
                   "CmpEQ eq [3, 4] <- broadcast_a, broadcast_b",
                   "CmpLTE lte [2, 3] <- p, p",
                   "Broadcast broadcast_c [2, 3] axis 1 <- c",
                   "Select where [2, 3] <- broadcast_c, p, s",
                   "Select select [2, 3] <- lte, p, s",
                   "Broadcast mean [2, 3] axis 0 <- p",
                   "Reshape mean_expanddims [1, 2, 3] <- mean",
                   "Broadcast mean__1 [2, 3] axis 1 <- q",
                   "Reshape mean_expanddims__1 [1, 2, 3] <- mean__1",
                   "Concat mean__2 [2, 2, 3] <- mean_expanddims, "
                   "mean_expanddims__1",
                   "BatchedReduceMean mean__3 [2, 3] <- mean__2"}));
  EXPECT_EQ(m.value("eq").getElementType(), ElemKind::BoolTy);
  // One input is its own mean.
  EXPECT_TRUE(llvm::isa<Placeholder>(m.value("mean1").getNode()));
}

TEST(ONNXElementwiseTest, BadOperandsAreRefused) {
  // Both operands are float graph inputs, so a row differs from the next by operator and shapes
  // alone.
  auto binary = [](const char *type, std::vector<int64_t> a,
                   std::vector<int64_t> b) {
    return [=](TestModel &m) {
      m.input("a", a);
      m.input("b", b);
      m.node(makeOp(type, {"a", "b"}, {"y"}, "op"));
      m.output("y");
    };
  };
  // In the shape rows every operator is valid apart from its dimensions. The slope rows differ
  // from the others in direction: a slope may be stretched to the input, but the input never to
  // the slope.
  const Refused cases[] = {
      // The builders refuse such shapes fatally.
      {"Equal of shapes that do not broadcast",
       binary("Equal", {3, 2}, {4, 2}),
       {framed("op", "The operand shape [4, 2] does not broadcast with the "
                     "others."),
        shapeCode}},
      {"Mean of shapes that do not broadcast",
       binary("Mean", {2, 3}, {4, 3}),
       {framed("op", "The operand shape [4, 3] does not broadcast with the "
                     "others."),
        shapeCode}},
      {"a slope that does not broadcast onto X",
       binary("PRelu", {2, 3}, {2}),
       {framed("op", "The slope shape [2] does not broadcast onto the input "
                     "shape [2, 3]."),
        shapeCode}},
      {"a slope of more dims than X",
       binary("PRelu", {3}, {1, 3}),
       {framed("op", "The slope shape [1, 3] does not broadcast onto the "
                     "input shape [3]."),
        shapeCode}},
      {"a computed Clip bound",
       [](TestModel &m) {
         m.input("x", {2});
         // The bound is a graph input. A Clip node stores its bounds as numbers, so a value that
         // arrives at run time cannot be used.
         m.input("lo", {});
         m.node(makeOp("Clip", {"x", "lo"}, {"y"}, "op"));
         m.output("y");
       },
       {"Expect constant for min value in Clip operator.", ErrorCode::UNKNOWN},
       11},
      {"an integer Clip bound",
       [](TestModel &m) {
         m.input("x", {2});
         // The value 6 would convert to float without loss, but the element type is checked and
         // not the value.
         m.ints("hi", {}, {6});
         m.node(makeOp("Clip", {"x", "", "hi"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op",
               "The Clip bound hi must be a float constant with an "
               "element, but it is index64<>.",
               11),
        typeCode},
       11},
      {"a float16 Clip bound of a float input",
       [](TestModel &m) {
         m.input("x", {2});
         // A float16 bound belongs to a float16 input. For a float input the text therefore names
         // float as the one accepted kind.
         m.tensor(tensorOf(TP::FLOAT16, {}, {6}, "hi"));
         m.node(makeOp("Clip", {"x", "", "hi"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op",
               "The Clip bound hi must be a float constant with an "
               "element, but it is float16<>.",
               11),
        typeCode},
       11},
      {"a bfloat16 Clip bound of a float16 input",
       [](TestModel &m) {
         m.input("x", {2}, TP::FLOAT16);
         // Both kinds have 16 bits, yet they are different formats. The text now lists float and
         // float16, as it depends on the kind of the input.
         m.tensor(tensorOf(TP::BFLOAT16, {}, {6}, "lo"));
         m.node(makeOp("Clip", {"x", "lo"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op",
               "The Clip bound lo must be a float or float16 constant with "
               "an element, but it is bfloat16<>.",
               11),
        typeCode},
       11},
      {"an empty float16 Clip bound",
       [](TestModel &m) {
         m.input("x", {2}, TP::FLOAT16);
         // The kind is right but there is no element to read. The message is the one for a wrong
         // kind, with the type float16<0> showing the cause.
         m.tensor(tensorOf(TP::FLOAT16, {0}, {}, "hi"));
         m.node(makeOp("Clip", {"x", "", "hi"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op",
               "The Clip bound hi must be a float or float16 constant with "
               "an element, but it is float16<0>.",
               11),
        typeCode},
       11},
      {"a computed float16 Clip bound",
       [](TestModel &m) {
         m.input("x", {2}, TP::FLOAT16);
         // The kind fits the input, so what remains is that the bound is no constant.
         m.input("hi", {}, TP::FLOAT16);
         m.node(makeOp("Clip", {"x", "", "hi"}, {"y"}, "op"));
         m.output("y");
       },
       {"Expect constant for max value in Clip operator.", ErrorCode::UNKNOWN},
       11},
      {"an alpha that is no float",
       unary("LeakyRelu", {2}, {intAttr("alpha", 1)}),
       {"Node has no float value", ErrorCode::UNKNOWN}},
      {"Select without a shape",
       [](TestModel &m) {
         // Select needs its result shape as an attribute, unlike Where, which derives it from its
         // operands.
         m.input("c", {2}, TP::BOOL);
         m.input("x", {2});
         m.node(makeOp("Select", {"c", "x", "x"}, {"y"}, "op"));
         m.output("y");
       },
       {"Node has no ints attribute with this name", ErrorCode::UNKNOWN}},
      {"Where of two inputs",
       binary("Where", {2}, {2}),
       {framed("op", "Where takes at least 3 inputs, but the node has 2."),
        protoCode}},
  };
  expectAllRefused(cases);
}

// Constant negative indices of GatherND and ScatterND count from the end of
// their dimension, one per coordinate of a tuple, as Gather's do: they were
// kept and the run then stopped ("index -1 is out of range").
TEST(ONNXGatherScatterTest, ConstantNegativeIndicesCountFromTheEnd) {
  struct Case {
    const char *op;
    // The tuples are stored flat: indexDims of [3, 2] means three tuples of two coordinates. The
    // vector want holds the same tuples after every negative coordinate has been raised by the
    // extent of its dimension.
    std::vector<int64_t> indexDims, indices, want;
  };
  // Data [4, 3]: a coordinate 0 counts in 4, a coordinate 1 in 3.
  const Case cases[] = {
      {"GatherND", {3, 2}, {-1, -3, 0, 2, -4, -1}, {3, 0, 0, 2, 0, 2}},
      {"GatherND", {2, 1}, {-2, 1}, {2, 1}},
      {"ScatterND", {2, 2}, {-4, -1, 2, 0}, {0, 2, 2, 0}},
      {"ScatterND", {2, 1}, {-1, 1}, {3, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " of " + std::to_string(c.indices[0]));
    TestModel m;
    m.input("d", {4, 3});
    m.ints("i", c.indexDims, c.indices);
    std::vector<std::string> inputs{"d", "i"};
    if (std::string(c.op) == "ScatterND") {
      // The width of a tuple decides how much one update covers. One coordinate picks a whole row
      // of [4, 3], so the updates are [n, 3]; two coordinates pick a single element, so they are
      // [n].
      const int64_t q = c.indexDims[1];
      m.input("u", q == 1 ? std::vector<int64_t>{c.indexDims[0], 3}
                          : std::vector<int64_t>{c.indexDims[0]});
      inputs.push_back("u");
    }
    m.node(makeOp(c.op, inputs, {"y"}, "op"));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    const Node *N = m.value("y").getNode();
    ASSERT_TRUE(N);
    // The two operators become different node classes without a common accessor for the indices,
    // so the cast follows the operator name.
    NodeValue indices = std::string(c.op) == "GatherND"
                            ? llvm::cast<GatherNDNode>(N)->getIndices()
                            : llvm::cast<ScatterDataNode>(N)->getIndices();
    auto *C = producer<Constant>(indices);
    ASSERT_TRUE(C);
    // The indices must already be rewritten in the constant. The tuple (-1, -3) over [4, 3]
    // becomes (4 - 1, 3 - 3) = (3, 0), while coordinates that were not negative stay as they are.
    EXPECT_EQ(payloadOf<int64_t>(C), c.want);
  }
}

TEST(ONNXElementwiseTest, BadStandardOperatorsAreRefused) {
  // Two operands a and b of their element types and dims into y.
  auto binary = [](const char *type, int32_t aType, std::vector<int64_t> a,
                   int32_t bType, std::vector<int64_t> b,
                   std::vector<onnx::AttributeProto> attrs = {}) {
    // Unlike the helper of the previous refusal test, this one also takes element types and
    // attributes, since many rows are about a kind or an attribute value.
    return [=](TestModel &m) {
      m.input("a", a, aType);
      m.input("b", b, bType);
      m.node(makeOp(type, {"a", "b"}, {"y"}, "op", attrs));
      m.output("y");
    };
  };
  // GatherElements of data [3, 2] by the constant indices i.
  auto gather = [](int32_t indexType, std::vector<int64_t> dims,
                   std::vector<double> indices,
                   std::vector<onnx::AttributeProto> attrs = {}) {
    return [=](TestModel &m) {
      m.input("x", {3, 2});
      // The indices come as doubles so that one helper can serve integer rows and the row with
      // float indices. tensorOf stores them in the given type.
      m.tensor(tensorOf(indexType, dims, indices, "i"));
      m.node(makeOp("GatherElements", {"x", "i"}, {"y"}, "op", attrs));
      m.output("y");
    };
  };
  // LayerNormalization of x [2, 3, 4] with the float Scale and B of
  // \p paramDims.
  auto layerNorm = [](std::vector<int64_t> paramDims,
                      std::vector<onnx::AttributeProto> attrs,
                      std::vector<std::string> outputs = {"y"},
                      int32_t xType = TP::FLOAT) {
    // Scale and B always share the same dimensions, so a row varies them together. The messages
    // speak of the Scale, the first of the two.
    return [=](TestModel &m) {
      m.input("x", {2, 3, 4}, xType);
      m.weight("s", paramDims);
      m.weight("b", paramDims);
      m.node(
          makeOp("LayerNormalization", {"x", "s", "b"}, outputs, "op", attrs));
      // Only y becomes a graph output, even in the row that names four outputs. That row is about
      // how many the node has.
      m.output("y");
    };
  };
  // An index is checked against the extent of its own axis. In data of [3, 2], axis 0 allows -3 to
  // 2, so the index 3 fails there; axis 1 allows -2 to 1, so -3 fails although it would fit axis
  // 0.
  const Refused cases[] = {
      {"a Mod whose fmod is neither 0 nor 1",
       binary("Mod", TP::INT64, {2}, TP::INT64, {2}, {intAttr("fmod", 2)}),
       {framed("op", "The fmod 2 is neither 0 nor 1."), attrCode}},
      {"a Mod of floats that would take the divisor's sign",
       binary("Mod", TP::FLOAT, {2}, TP::FLOAT, {2}),
       {framed("op", "Mod of floating-point numbers needs fmod 1."), attrCode}},
      {"a Mod of two integer kinds",
       binary("Mod", TP::INT64, {2}, TP::INT32, {2}),
       {framed("op", "Mod takes two numbers of one element kind, not index64 "
                     "and index32."),
        typeCode}},
      {"a Mod of bools",
       binary("Mod", TP::BOOL, {2}, TP::BOOL, {2}),
       {framed("op", "Mod of bool values is not supported: it computes on "
                     "floating-point numbers and on 32- and 64-bit integers "
                     "only."),
        typeCode}},
      // The ONNX integers of 8 and 16 bits load as quantized kinds.
      {"a Mod of INT8 numbers",
       binary("Mod", TP::INT8, {2}, TP::INT8, {2}),
       {framed("op", "Mod of i8 numbers (the quantized kind that INT8 loads "
                     "as) is not supported: it computes on floating-point "
                     "numbers and on 32- and 64-bit integers only."),
        typeCode}},
      {"a Mod of INT16 numbers",
       binary("Mod", TP::INT16, {2}, TP::INT16, {2}),
       {framed("op", "Mod of i16 numbers (the quantized kind that INT16 "
                     "loads as) is not supported: it computes on "
                     "floating-point numbers and on 32- and 64-bit integers "
                     "only."),
        typeCode}},
      {"a Mod of shapes that do not broadcast",
       binary("Mod", TP::INT32, {2, 3}, TP::INT32, {2}),
       {framed("op", "The operand shape [2] does not broadcast with the "
                     "others."),
        shapeCode}},
      {"a Greater of shapes that do not broadcast",
       binary("Greater", TP::FLOAT, {3, 2}, TP::FLOAT, {4, 2}),
       {framed("op", "The operand shape [4, 2] does not broadcast with the "
                     "others."),
        shapeCode}},
      {"a legacy Greater whose right operand does not fit at the axis",
       binary("Greater", TP::FLOAT, {2, 3}, TP::FLOAT, {3},
              {intAttr("broadcast", 1), intAttr("axis", 0)}),
       {framed("op",
               "The right operand does not broadcast onto the left one "
               "at axis 0.",
               6),
        protoCode},
       6},
      {"a GatherElements index past the end of the axis",
       gather(TP::INT64, {1, 2}, {2, 3}),
       {framed("op", "The GatherElements index 3 is outside [-3, 3) of axis "
                     "0."),
        protoCode}},
      {"a GatherElements index before the start of the axis",
       gather(TP::INT32, {3, 1}, {0, -3, -1}, {intAttr("axis", -1)}),
       {framed("op", "The GatherElements index -3 is outside [-2, 2) of axis "
                     "1."),
        protoCode}},
      {"a GatherND coordinate before the start of its dimension",
       [](TestModel &m) {
         m.input("x", {3, 2});
         // The tuples are (0, 1) and (2, -3). The first is fine; in the second the coordinate -3
         // belongs to the dimension of 2, where -3 + 2 is still below 0.
         m.ints("i", {2, 2}, {0, 1, 2, -3});
         m.node(makeOp("GatherND", {"x", "i"}, {"y"}, "op"));
         m.output("y");
       },
       {" [Operator-'op'] : GatherND: index -3 is outside a dimension of 2 "
        "elements. ",
        protoCode}},
      {"a ScatterND coordinate past the end of its dimension",
       [](TestModel &m) {
         m.input("x", {3, 2});
         // One tuple with one coordinate picks a row of the three, numbered 0 to 2, so 3 is the
         // first index past the end.
         m.ints("i", {1, 1}, {3});
         m.input("u", {1, 2});
         m.node(makeOp("ScatterND", {"x", "i", "u"}, {"y"}, "op"));
         m.output("y");
       },
       {" [Operator-'op'] : ScatterND: index 3 is outside a dimension of 3 "
        "elements. ",
        protoCode}},
      {"GatherElements indices of another rank",
       gather(TP::INT64, {2}, {0, 1}),
       {framed("op", "The GatherElements indices must have the data's rank "
                     "and no larger extent off the axis."),
        shapeCode}},
      {"GatherElements indices wider than the data off the axis",
       gather(TP::INT64, {1, 3}, {0, 1, 2}),
       {framed("op", "The GatherElements indices must have the data's rank "
                     "and no larger extent off the axis."),
        shapeCode}},
      {"float GatherElements indices",
       gather(TP::FLOAT, {1, 2}, {0, 1}),
       {framed("op", "The GatherElements indices are float, not 32- or 64-bit "
                     "integers."),
        typeCode}},
      {"a GatherElements axis past the last dim",
       gather(TP::INT64, {1, 2}, {0, 1}, {intAttr("axis", 2)}),
       {"Axis value 2 is invalid! Should be in the range [-2, 1]!",
        ErrorCode::UNKNOWN}},
      {"statistics in another type than float",
       layerNorm({4}, {intAttr("stash_type", TP::DOUBLE)}),
       {framed("op",
               "The stash_type 11 is not supported; the statistics are "
               "kept in float (1).",
               17),
        attrCode},
       17},
      {"a Scale that does not broadcast onto the normalized dims",
       layerNorm({3}, {}),
       {framed("op",
               "The Scale of 1 dims does not broadcast onto the 1 "
               "normalized dims of the input.",
               17),
        shapeCode},
       17},
      {"a Scale of more dims than the normalized ones",
       layerNorm({2, 4}, {}),
       {framed("op",
               "The Scale of 2 dims does not broadcast onto the 1 "
               "normalized dims of the input.",
               17),
        shapeCode},
       17},
      {"a LayerNormalization axis before the first dim",
       layerNorm({4}, {intAttr("axis", -4)}),
       {"Axis value -4 is invalid! Should be in the range [-3, 2]!",
        ErrorCode::UNKNOWN},
       17},
      {"an integer LayerNormalization input",
       layerNorm({4}, {}, {"y"}, TP::INT64),
       {framed("op",
               "LayerNormalization takes X, Scale and B of one "
               "floating-point kind.",
               17),
        typeCode},
       17},
      {"a fourth LayerNormalization output",
       layerNorm({4}, {}, {"y", "mean", "inv", "more"}),
       {framed("op", "LayerNormalization has at most 3 outputs.", 17),
        protoCode},
       17},
  };
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// Node-kind data operators
//===----------------------------------------------------------------------===//

TEST(ONNXDataTest, NodesOfTheirKinds) {
  TestModel m;
  m.input("x", {2, 3, 4});
  m.input("e", {2, 3, 4});
  m.input("slice", {3, 4});
  m.input("d", {5, 3});
  m.input("u", {2, 3});
  // Two tuples of one coordinate name the rows 1 and 3 of d, and u brings one row of three values
  // for each.
  m.ints("idx", {2, 1}, {1, 3});
  // The lengths add up to 5, the size given to the LengthsRangeFill below, so the result is filled
  // exactly.
  m.ints("lengths", {2}, {2, 3}, TP::INT32);
  m.weight("w", {12, 5});
  m.weight("b", {5});
  // The input is flattened from dimension 1 on: 3 x 4 = 12 columns, which must equal the rows of
  // w. The listing shows this as a Reshape to [2, 12].
  m.node(makeOp("FullyConnected", {"x", "w", "b"}, {"fc"}, "fc"));
  m.node(makeOp("Regression", {"x", "e"}, {"reg"}, "reg"));
  // The slice has the dimensions of x without the first one and is added to each of the two
  // batches.
  m.node(makeOp("BatchedAdd", {"x", "slice"}, {"badd"}, "badd"));
  m.node(makeOp("ScatterND", {"d", "idx", "u"}, {"nd"}, "nd"));
  // Any value other than 0 counts as true, so 2 works like 1.
  m.node(makeOp("ScatterData", {"d", "idx", "u"}, {"acc"}, "acc",
                {intAttr("cumulative", 2)}));
  m.node(makeOp("LengthsRangeFill", {"lengths"}, {"fill"}, "fill",
                {intAttr("size", 5)}));
  for (const char *out : {"fc", "reg", "badd", "nd", "acc", "fill"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // ScatterND and ScatterData both become a ScatterData node. The listing does not show whether
  // they accumulate, so the two checks below tell them apart.
  EXPECT_EQ(m.structure(),
            (Lines{"Reshape fc_reshape2D [2, 12] <- x",
                   "FullyConnected fc [2, 5] <- fc_reshape2D, w, b",
                   "Regression reg [2, 3, 4] <- x, e",
                   "BatchedAdd badd [2, 3, 4] <- x, slice",
                   "ScatterData nd [5, 3] <- d, idx, u",
                   "ScatterData acc [5, 3] <- d, idx, u",
                   "LengthsRangeFill fill [5] <- lengths"}));
  EXPECT_FALSE(producer<ScatterDataNode>(m.value("nd"))->getCumulative());
  EXPECT_TRUE(producer<ScatterDataNode>(m.value("acc"))->getCumulative());
}

/// An operator of the system's own kind, in the custom domain as the
/// writer writes it.
onnx::NodeProto ownKind(const char *type, std::vector<std::string> inputs,
                        const char *name,
                        std::vector<onnx::AttributeProto> attrs) {
  // The name serves as node name and as output name, so a test looks the result up under the name
  // it gave to the operator.
  onnx::NodeProto op = makeOp(type, inputs, {name}, name, attrs);
  op.set_domain("ai.tarq");
  // Every attribute is marked as an integer, whatever it held before. Callers must therefore pass
  // integer attributes only.
  for (auto &a : *op.mutable_attribute()) {
    a.set_type(onnx::AttributeProto::INT);
  }
  return op;
}

TEST(ONNXDataTest, ModuloAndChannelShuffleAsTheWriterWritesThem) {
  TestModel m;
  // The operators belong to a custom domain, so the model imports an opset for that domain next to
  // the standard one.
  auto *imp = m.model.add_opset_import();
  imp->set_domain("ai.tarq");
  imp->set_version(1);
  m.input("i", {2, 6}, TP::INT64);
  m.input("x", {1, 6, 2, 2});
  m.node(ownKind("Modulo", {"i"}, "mod",
                 {intAttr("divisor", 5), intAttr("sign_follow_divisor", 1)}));
  // Leaving out sign_follow_divisor must give false, which is checked below on mod0.
  m.node(ownKind("Modulo", {"i"}, "mod0", {intAttr("divisor", 3)}));
  // The kernel is the index of the dimension to shuffle. Dimension 1 of [1, 6, 2, 2] has 6
  // channels, which 3 groups divide evenly.
  m.node(ownKind("ChannelShuffle", {"x"}, "shuffle",
                 {intAttr("group", 3), intAttr("kernel", 1)}));
  for (const char *out : {"mod", "mod0", "shuffle"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  EXPECT_EQ(m.structure(), (Lines{"Modulo mod [2, 6] <- i",
                                  "Modulo mod0 [2, 6] <- i",
                                  "ChannelShuffle shuffle [1, 6, 2, 2] <- x"}));
  auto *mod = producer<ModuloNode>(m.value("mod"));
  // The producer is null when the node is of another kind, so it is tested before its members are
  // read.
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->getDivisor(), 5);
  EXPECT_TRUE(mod->getSignFollowDivisor());
  EXPECT_FALSE(producer<ModuloNode>(m.value("mod0"))->getSignFollowDivisor());
  auto *shuffle = producer<ChannelShuffleNode>(m.value("shuffle"));
  ASSERT_NE(shuffle, nullptr);
  EXPECT_EQ(shuffle->getGroup(), 3u);
  EXPECT_EQ(shuffle->getKernel(), 1u);
}

TEST(ONNXDataTest, BadModuloAndChannelShuffleAreRefused) {
  // The input and its type are valid in all rows, so the attributes decide the outcome.
  auto modulo = [](std::vector<onnx::AttributeProto> attrs) {
    return [=](TestModel &m) {
      m.input("i", {2, 6}, TP::INT64);
      m.node(ownKind("Modulo", {"i"}, "op", attrs));
      m.output("op");
    };
  };
  // The input always has four dimensions and 6 channels, the two numbers that appear in the
  // expected texts.
  auto shuffle = [](std::vector<onnx::AttributeProto> attrs) {
    return [=](TestModel &m) {
      m.input("x", {1, 6, 2, 2});
      m.node(ownKind("ChannelShuffle", {"x"}, "op", attrs));
      m.output("op");
    };
  };
  // A kernel must lie in 0 to 3 for four dimensions, so 4 and -1 are tested on either side; a
  // negative kernel does not count from the end. A group of 4 leaves a remainder of 2 in 6
  // channels, and a group of 0 gets the same text.
  const Refused cases[] = {
      {"a Modulo without a divisor", modulo({}),
       {framed("op", "Modulo needs the 'divisor' attribute."), attrCode}},
      {"a Modulo by 0", modulo({intAttr("divisor", 0)}),
       {framed("op", "The divisor 0 is not at least 1."), attrCode}},
      {"a Modulo by -3", modulo({intAttr("divisor", -3)}),
       {framed("op", "The divisor -3 is not at least 1."), attrCode}},
      {"a ChannelShuffle without a kernel", shuffle({intAttr("group", 2)}),
       {framed("op", "ChannelShuffle needs the 'kernel' attribute."),
        attrCode}},
      {"a ChannelShuffle without a group", shuffle({intAttr("kernel", 1)}),
       {framed("op", "ChannelShuffle needs the 'group' attribute."),
        attrCode}},
      {"a kernel beyond the rank",
       shuffle({intAttr("group", 2), intAttr("kernel", 4)}),
       {framed("op", "The kernel 4 is no dimension of an input of 4 "
                     "dimensions."),
        attrCode}},
      {"a negative kernel",
       shuffle({intAttr("group", 2), intAttr("kernel", -1)}),
       {framed("op", "The kernel -1 is no dimension of an input of 4 "
                     "dimensions."),
        attrCode}},
      {"a group that does not divide the channels",
       shuffle({intAttr("group", 4), intAttr("kernel", 1)}),
       {framed("op", "The group 4 does not divide the 6 channels of "
                     "dimension 1."),
        attrCode}},
      {"a group of 0", shuffle({intAttr("group", 0), intAttr("kernel", 1)}),
       {framed("op", "The group 0 does not divide the 6 channels of "
                     "dimension 1."),
        attrCode}},
  };
  expectAllRefused(cases);
}

TEST(ONNXDataTest, LookupTablesTakeTheInputsParameters) {
  TestModel m;
  m.input("x", {2, 4});
  m.weight("s", {}, {0.02f});
  m.quantized("zp", {}, "", {0});
  // The lookup needs quantized data, so the float input is quantized first. This also gives the
  // table a scale, 0.02, to pass on to its result.
  m.node(makeOp("QuantizeLinear", {"x", "s", "zp"}, {"q"}, "q"));
  std::vector<int64_t> table(256);
  for (int i = 0; i < 256; ++i) {
    // The table has one entry for each of the 256 int8 codes. Entry 0 is set to a number that int8
    // cannot hold, and the others run from -127 to 127 in order.
    table[size_t(i)] = i == 0 ? 300 : i - 128;
  }
  m.node(makeOp("IntLookupTable", {"q"}, {"y"}, "lut",
                {intsAttr("values", table), intsAttr("shape", {2, 4})}));
  m.output("y");
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *lut = producer<IntLookupTableNode>(m.value("y"));
  ASSERT_TRUE(lut);
  // The attributes of the lookup state values and a shape but no scale, so the kind and scale of
  // the result have to come from its input.
  TypeRef ty = lut->getResult().getType();
  EXPECT_EQ(ty->getElementType(), ElemKind::Int8QTy);
  EXPECT_EQ(ty->getScale(), 0.02f);
  auto *mapping = producer<Constant>(lut->getMapping());
  ASSERT_TRUE(mapping);
  std::vector<int8_t> values = payloadOf<int8_t>(mapping);
  // The size is asserted first, because the checks below index the first and the last entry.
  ASSERT_EQ(values.size(), 256u);
  // Each value keeps its low 8 bits: 300 is stored as 44.
  EXPECT_EQ(values[0], 44);
  EXPECT_EQ(values[255], 127);
}

TEST(ONNXDataTest, RowwiseQuantizedOperators) {
  TestModel m;
  // The 15 codes fill the table of [5, 3]. The scales and offsets have one entry for each of its
  // five rows.
  m.quantized("data", {5, 3}, "", std::vector<int>(15, 7), TP::UINT8);
  m.weight("scales", {5});
  m.weight("offsets", {5});
  m.input("weights", {4});
  m.ints("indices", {4}, {0, 1, 2, 3});
  // The lengths 1 and 3 split the four indices into two segments, so every result below has two
  // rows.
  m.ints("lengths", {2}, {1, 3}, TP::INT32);
  // A fused table: rows of 4 codes, a float scale and a float offset.
  m.quantized("fused", {5, 12}, "ui8fused", std::vector<int>(60, 0),
              TP::UINT8);
  // The attribute length1 must appear in the node as the AllOne mode. It is read as stated and not
  // derived from the lengths, which are 1 and 3 here.
  m.node(makeOp("RowwiseQuantizedSparseLengthsWeightedSum",
                {"data", "scales", "offsets", "weights", "indices", "lengths"},
                {"rw"}, "rw", {intAttr("length1", 1)}));
  m.node(makeOp("FusedRowwiseQuantizedSparseLengthsWeightedSum",
                {"fused", "weights", "indices", "lengths"}, {"fw"}, "fw"));
  m.node(makeOp("FusedRowwiseQuantizedSparseLengthsSum",
                {"fused", "indices", "lengths"}, {"fs"}, "fs"));
  for (const char *out : {"rw", "fw", "fs"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  EXPECT_EQ(dimsOf(m.value("rw")), (Dims{2, 3}));
  // A fused row has 12 bytes, of which a float scale and a float offset take 4 each. That leaves
  // 12 - 8 = 4 values per row, whereas the plain table keeps its 3 columns.
  EXPECT_EQ(dimsOf(m.value("fw")), (Dims{2, 4}));
  EXPECT_EQ(dimsOf(m.value("fs")), (Dims{2, 4}));
  auto *rw =
      producer<RowwiseQuantizedSparseLengthsWeightedSumNode>(m.value("rw"));
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->getLengthsMode(), LengthsMode::AllOne);
  // An average length that the model does not state is stored as NaN. NaN is unequal even to
  // itself, so a comparison with EXPECT_EQ could not be used.
  EXPECT_TRUE(std::isnan(rw->getAvgLength()));
  EXPECT_FALSE(rw->getUseFP16Accumulation());
}

TEST(ONNXDataTest, BadDataOperatorsAreRefused) {
  const Refused cases[] = {
      {"ScatterData of 3-D indices",
       [](TestModel &m) {
         m.input("d", {5, 3});
         m.input("u", {2, 3});
         // The indices hold the same two numbers as in the successful test, but with a third
         // dimension, so their rank is the only difference.
         m.ints("idx", {2, 1, 1}, {1, 3});
         m.node(makeOp("ScatterData", {"d", "idx", "u"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "Indices must be a 2D tensor!"), ErrorCode::UNKNOWN}},
      {"ScatterData of more indices than slices",
       [](TestModel &m) {
         m.input("d", {5, 3});
         m.input("u", {3, 3});
         // Four indices stand against the three slices of u. Each index itself lies within the
         // five rows of d.
         m.ints("idx", {4, 1}, {1, 3, 0, 2});
         m.node(makeOp("ScatterData", {"d", "idx", "u"}, {"y"}, "op",
                       {floatAttr("cumulative", 1)}));
         m.output("y");
       },
       {framed("op", "Indices and values must have same lengths!"),
        ErrorCode::UNKNOWN}},
      {"a float lookup table",
       [](TestModel &m) {
         // The lookup is indexed by integer codes, and a float input has none.
         m.input("x", {2});
         m.node(makeOp("IntLookupTable", {"x"}, {"y"}, "op",
                       {intsAttr("values", {1}), intsAttr("shape", {2})}));
         m.output("y");
       },
       {"Lookup table type 'float' not supported!", ErrorCode::UNKNOWN}},
      {"a lookup table over data of no scale, whose lookups divide by zero",
       [](TestModel &m) {
         // The type text gives the stored tensor the scale 0. The table below has all 256 entries,
         // so nothing else about the operator is at fault.
         m.quantized("x", {2}, "i8:0:0", {1, 2});
         m.node(makeOp("IntLookupTable", {"x"}, {"y"}, "op",
                       {intsAttr("values", std::vector<int64_t>(256, 0)),
                        intsAttr("shape", {2})}));
         m.output("y");
       },
       // Refused as the initializer is read: no tensor has a zero scale.
       {"The quantization scale 0 of the type text 'i8:0:0' of the tensor x "
        "is not a finite positive number",
        protoCode}},
      {"a negative range fill",
       [](TestModel &m) {
         m.ints("l", {2}, {1, 2}, TP::INT32);
         m.node(makeOp("LengthsRangeFill", {"l"}, {"y"}, "op",
                       {intAttr("size", -3)}));
         m.output("y");
       },
       {framed("op", "The LengthsRangeFill size -3 is negative."), attrCode}},
      {"a negative constant length",
       [](TestModel &m) {
         // The lengths add up to 2 and would fit the size of 3, so a check of the sum alone would
         // let the -1 pass. Constant lengths are therefore also checked one by one.
         m.ints("l", {2}, {3, -1}, TP::INT32);
         m.node(makeOp("LengthsRangeFill", {"l"}, {"y"}, "op",
                       {intAttr("size", 3)}));
         m.output("y");
       },
       {framed("op", "The LengthsRangeFill length -1 is negative."),
        shapeCode}},
      {"constant lengths that overfill the result",
       [](TestModel &m) {
         // The sum of 3 + 4 = 7 is above the size of 5. Both lengths are valid by themselves, and
         // the first would still fit.
         m.ints("l", {2}, {3, 4}, TP::INT32);
         m.node(makeOp("LengthsRangeFill", {"l"}, {"y"}, "op",
                       {intAttr("size", 5)}));
         m.output("y");
       },
       {framed("op", "The lengths fill 7 elements of a result of 5."),
        shapeCode}},
      {"a range fill without a size",
       [](TestModel &m) {
         m.ints("l", {2}, {1, 2}, TP::INT32);
         m.node(makeOp("LengthsRangeFill", {"l"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "LengthsRangeFill needs the 'size' attribute."),
        attrCode}},
      {"row-wise data computed by a node",
       [](TestModel &m) {
         // The other inputs are names that nothing in the model defines. The text speaks of data,
         // so the load stops before it looks at them.
         m.input("data", {5, 3});
         m.node(makeOp("RowwiseQuantizedSparseLengthsWeightedSum",
                       {"data", "s", "o", "w", "i", "l"}, {"y"}, "op"));
         m.output("y");
       },
       {"could not find constant with name data: the value is computed "
        "while the model runs, and the operator needs it while it loads",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"fused data of a plain kind",
       [](TestModel &m) {
         // The dimensions are those of a valid fused table with 12 bytes per row, but the elements
         // are float, so the kind decides.
         m.input("data", {5, 12});
         m.input("w", {2});
         m.ints("i", {2}, {0, 1});
         m.ints("l", {1}, {2}, TP::INT32);
         m.node(makeOp("FusedRowwiseQuantizedSparseLengthsWeightedSum",
                       {"data", "w", "i", "l"}, {"y"}, "op"));
         m.output("y");
       },
       {framed("op", "The data must be of a fused row-wise kind, but it is "
                     "float<5 x 12>."),
        typeCode}},
      {"fully-connected weights that are computed",
       [](TestModel &m) {
         m.input("x", {2, 4});
         // The weights are a graph input while the scales, offsets and bias are constants. One
         // computed operand among the four is enough for the refusal.
         m.input("w", {3, 4}, TP::INT8);
         m.quantized("s", {3}, "", {1, 1, 1});
         m.ints("o", {3}, {0, 0, 0}, TP::INT32);
         m.ints("b", {3}, {0, 0, 0}, TP::INT32);
         m.node(makeOp("RowwiseQuantizedFullyConnected",
                       {"x", "w", "s", "o", "b"}, {"y"}, "op",
                       {floatAttr("out_scale", 1), intAttr("out_offset", 0)}));
         m.output("y");
       },
       {framed("op", "The weights, scales, offsets and bias must be "
                     "constants."),
        opCode}},
      {"an axis beyond the input",
       [](TestModel &m) {
         m.input("x", {2, 3, 4});
         m.weight("w", {12, 5});
         m.weight("b", {5});
         // The constants would fit the default axis. The input has three dimensions, so the axis
         // may be -3 to 2 and 3 is the first value beyond.
         m.node(makeOp("FullyConnected", {"x", "w", "b"}, {"y"}, "op",
                       {intAttr("axis", 3)}));
         m.output("y");
       },
       {"Axis value 3 is invalid! Should be in the range [-3, 2]!",
        ErrorCode::UNKNOWN}},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(c.opset);
    c.build(m);
    // Message and code are compared separately, so that a failure shows which of the two differs.
    Outcome o = outcomeOf(m.load());
    if (c.refusal.message.empty()) {
      EXPECT_NE(o.message, "success");
    } else {
      EXPECT_EQ(o.message, c.refusal.message);
    }
    EXPECT_EQ(o.code, c.refusal.code);
  }
}

//===----------------------------------------------------------------------===//
// Detection, adaptive pooling and audio
//===----------------------------------------------------------------------===//

TEST(ONNXDetectionTest, NonMaxSuppressionRoiAlignAdaptivePool) {
  TestModel m;
  // The boxes are [batches, boxes, 4] and the scores [batches, classes, boxes]; the 6 boxes must
  // agree in both. The version-4 operator takes the same without batches and classes.
  m.input("boxes", {1, 6, 4});
  m.input("scores", {1, 2, 6});
  m.input("boxes4", {6, 4});
  m.input("scores4", {6});
  m.input("x", {1, 256, 14, 14});
  m.input("rois", {10, 4});
  m.input("batch", {10}, TP::INT64);
  m.input("nhwc", {2, 7, 7, 64});
  m.ints("max", {1}, {4});
  m.weight("iou", {1}, {0.5f});
  // The thresholds are left out, so this node runs with defaults. Its result has room for 1 batch
  // x 2 classes x 4 boxes = 8 rows of three numbers.
  m.node(makeOp("NonMaxSuppression", {"boxes", "scores", "max"}, {"sel"},
                "nms"));
  m.node(makeOp("NonMaxSuppression", {"boxes", "scores", "max", "iou"},
                {"sel2", "count2"}, "nms2", {intAttr("center_point_box", 1)}));
  // This form has to ask for padding to the maximum, as a row of the refusal test below shows. Its
  // outputs then have the fixed length of max4, which is 3.
  m.node(makeOp("NonMaxSuppressionV4", {"boxes4", "scores4", "max4"},
                {"sel4", "count4"}, "nms4",
                {intAttr("pad_to_max_output_size", 1)}));
  // The initializer is added after the node that reads it. An ONNX graph keeps initializers in a
  // list apart from its nodes, so the order of these calls does not matter.
  m.ints("max4", {1}, {3});
  m.node(makeOp("RoiAlign", {"x", "rois", "batch"}, {"roi"}, "roi",
                {intAttr("output_height", 7), intAttr("output_width", 7),
                 stringAttr("mode", "max")}));
  // The input and the result of this operator keep the channels last: [2, 7, 7, 64] is pooled to
  // [2, 1, 1, 64].
  m.node(makeOp("AdaptiveAvgPool", {"nhwc"}, {"pool"}, "pool",
                {intsAttr("output_size", {1, 1})}));
  for (const char *out : {"sel", "sel2", "count2", "sel4", "count4", "roi",
                          "pool"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The maximum of every class: [batches x classes x maximum, 3].
  EXPECT_EQ(dimsOf(m.value("sel")), (Dims{8, 3}));
  EXPECT_EQ(dimsOf(m.value("count2")), (Dims{4}));
  auto *nms2 = producer<NonMaxSuppressionNode>(m.value("sel2"));
  ASSERT_TRUE(nms2);
  EXPECT_EQ(nms2->getIouThreshold(), 0.5f);
  EXPECT_EQ(nms2->getCenterPointBox(), 1u);
  EXPECT_EQ(dimsOf(m.value("sel4")), (Dims{3}));
  EXPECT_EQ(dimsOf(m.value("count4")), (Dims{3}));
  EXPECT_EQ(dimsOf(m.value("roi")), (Dims{10, 256, 7, 7}));
  // The operator works with the channels last and a Transpose restores the ONNX order. The
  // producer of the output is thus the Transpose, and the ROIAlign stands one step before it.
  auto *roi = producer<ROIAlignNode>(
      producer<TransposeNode>(m.value("roi"))->getInput());
  ASSERT_TRUE(roi);
  EXPECT_EQ(dimsOf(roi->getResult()), (Dims{10, 7, 7, 256}));
  EXPECT_EQ(roi->getMode(), unsigned(PoolingMode::MAX));
  EXPECT_EQ(dimsOf(m.value("pool")), (Dims{2, 1, 1, 64}));
}

TEST(ONNXAudioTest, SpectrogramAndMFCC) {
  TestModel m;
  m.input("signal", {1, 16000});
  // The window moves by 160 samples from the start while all of its 400 samples fit: (16000 - 400)
  // / 160 is 97.5, which gives 97 + 1 = 98 frames.
  m.node(makeOp("AudioSpectrogram", {"signal"}, {"spec"}, "spec",
                {intAttr("window_size", 400), intAttr("stride", 160),
                 floatAttr("magnitude_squared", 0.0f)}));
  // The MFCC reads the spectrogram computed above, so its number of rows follows from there and
  // its number of columns from the 13 coefficients.
  m.node(makeOp("MFCC", {"spec"}, {"mfcc"}, "mfcc",
                {floatAttr("sample_rate", 16000), floatAttr(
                                                      "lower_frequency_limit",
                                                      20),
                 floatAttr("upper_frequency_limit", 4000),
                 intAttr("filterbank_channel_count", 40),
                 intAttr("dct_coefficient_count", 13)}));
  m.output("mfcc");
  ASSERT_EQ(messageOf(m.load()), "success");
  // The spectrogram is no graph output, but its value can still be looked up by the name it has in
  // the model.
  auto *spec = producer<AudioSpectrogramNode>(m.value("spec"));
  ASSERT_TRUE(spec);
  // The 98 frames have 257 frequencies each, which is 512 / 2 + 1; 512 is the next power of two
  // from the window of 400 upwards.
  EXPECT_EQ(dimsOf(spec->getSpectrogram()), (Dims{98, 257}));
  // A magnitude_squared that is no integer is ignored.
  EXPECT_TRUE(spec->getMagnitudeSquared());
  EXPECT_EQ(dimsOf(m.value("mfcc")), (Dims{98, 13}));
}

TEST(ONNXDetectionAudioTest, BadOperatorsAreRefused) {
  // The callback adds the constants and the list names the inputs, so a row can leave one out with
  // an empty name. The flag v4 switches to the other operator type over the same boxes and scores.
  auto nms = [](std::function<void(TestModel &)> consts,
                std::vector<std::string> inputs, bool v4 = false,
                std::vector<onnx::AttributeProto> attrs = {}) {
    return [=](TestModel &m) {
      m.input("boxes", {1, 6, 4});
      m.input("scores", {1, 1, 6});
      consts(m);
      m.node(makeOp(v4 ? "NonMaxSuppressionV4" : "NonMaxSuppression", inputs,
                    {"y"}, "op", attrs));
      m.output("y");
    };
  };
  // The signal has 64 samples, the number that the row with a window of 65 exceeds by one.
  auto spectrogram = [](std::vector<onnx::AttributeProto> attrs) {
    return [=](TestModel &m) {
      m.input("signal", {1, 64});
      m.node(makeOp("AudioSpectrogram", {"signal"}, {"y"}, "op", attrs));
      m.output("y");
    };
  };
  // The row with 4294967301 guards against a silent cut to 32 bits: the number is 4294967296 + 5,
  // so its low half alone would read as a harmless maximum of 5. An absent maximum and a maximum
  // of 0 are both refused, with texts that tell them apart.
  const Refused cases[] = {
      {"a float maximum",
       nms([](TestModel &m) { m.weight("max", {1}, {3}); },
           {"boxes", "scores", "max"}),
       {"NMS: Unsupported type for maxoutputboxesperclass.",
        ErrorCode::UNKNOWN}},
      // ONNX selects no box then: the result would have no rows.
      {"no maximum",
       nms([](TestModel &) {}, {"boxes", "scores"}),
       {framed("op", "NMS: maxOutputBoxesPerClass is absent (0), so no box "
                     "is selected and the result would have no rows."),
        attrCode}},
      {"a maximum of 0",
       nms([](TestModel &m) { m.ints("max", {1}, {0}); },
           {"boxes", "scores", "max"}),
       {framed("op", "NMS: maxOutputBoxesPerClass is 0, so no box is "
                     "selected and the result would have no rows."),
        attrCode}},
      {"a maximum beyond 32 bits, counted in 64",
       nms([](TestModel &m) { m.ints("max", {1}, {4294967301}); },
           {"boxes", "scores", "max"}),
       {framed("op", "NMS: maxOutputBoxesPerClass 4294967301 is not a count "
                     "of at most 32 bits."),
        attrCode}},
      {"a computed threshold",
       nms([](TestModel &m) { m.input("t", {1}); },
           {"boxes", "scores", "", "t"}),
       {"NMS: iouThreshold is not a constant tensor.", ErrorCode::UNKNOWN}},
      {"the version-4 form without padding",
       nms([](TestModel &) {}, {"boxes", "scores"}, true),
       {framed("op", "NonMaxSuppressionV4 does not support non-padding "
                     "mode."),
        ErrorCode::UNKNOWN}},
      {"selections beyond a dimension",
       [](TestModel &m) {
         m.input("boxes", {1, 6, 4});
         // Each factor fits 32 bits, but 65536 batches x 65536 classes x 65536 boxes is 2 to the
         // power of 48, too many rows for one dimension.
         m.input("scores", {65536, 65536, 6});
         m.ints("max", {1}, {65536});
         m.node(makeOp("NonMaxSuppression", {"boxes", "scores", "max"}, {"y"},
                       "op"));
         m.output("y");
       },
       {framed("op", "NMS: the selections do not fit a dimension."),
        shapeCode}},
      {"an upper-case pooling mode",
       [](TestModel &m) {
         m.input("x", {1, 2, 4, 4});
         m.input("r", {1, 4});
         m.input("b", {1}, TP::INT64);
         // The mode is compared with regard to case: "max" loads in the test above, and "MAX" does
         // not.
         m.node(makeOp("RoiAlign", {"x", "r", "b"}, {"y"}, "op",
                       {stringAttr("mode", "MAX")}));
         m.output("y");
       },
       {"Invalid PoolingMode: MAX", ErrorCode::UNKNOWN}},
      {"adaptive pooling of one size",
       [](TestModel &m) {
         m.input("x", {1, 4, 4, 2});
         // The attribute has to hold a height and a width; a single number is not used for both.
         m.node(makeOp("AdaptiveAvgPool", {"x"}, {"y"}, "op",
                       {intsAttr("output_size", {2})}));
         m.output("y");
       },
       {framed("op", "AdaptiveAvgPool needs a positive output height and "
                     "width."),
        attrCode}},
      {"a spectrogram without a window",
       spectrogram({intAttr("stride", 2)}),
       {"ONNX AudioSpectrogram 'window_size' attribute is required!",
        ErrorCode::UNKNOWN}},
      {"a stride of 0",
       spectrogram({intAttr("window_size", 16), intAttr("stride", 0)}),
       {framed("op", "The AudioSpectrogram stride 0 is not positive."),
        attrCode}},
      {"a window longer than the signal",
       spectrogram({intAttr("window_size", 65), intAttr("stride", 1)}),
       {framed("op", "The AudioSpectrogram signal of 64 samples is not a "
                     "float signal of at least one window of 65."),
        shapeCode}},
      {"a window of float",
       spectrogram({floatAttr("window_size", 16), intAttr("stride", 1)}),
       {"Node has no Int value", ErrorCode::UNKNOWN}},
      {"MFCC without a sample rate",
       [](TestModel &m) {
         // The input is a valid spectrogram shape, and the rate is reported as missing although
         // the other attributes are absent too.
         m.input("s", {3, 33});
         m.node(makeOp("MFCC", {"s"}, {"y"}, "op"));
         m.output("y");
       },
       {"ONNX MFCC 'sample_rate' attribute is required!", ErrorCode::UNKNOWN}},
      {"MFCC tables beyond what a model may hold",
       [](TestModel &m) {
         m.input("s", {3, 33});
         m.node(makeOp("MFCC", {"s"}, {"y"}, "op",
                       {floatAttr("sample_rate", 16000),
                        floatAttr("lower_frequency_limit", 20),
                        floatAttr("upper_frequency_limit", 4000),
                        intAttr("filterbank_channel_count", 1 << 20),
                        intAttr("dct_coefficient_count", 1 << 20)}));
         m.output("y");
       },
       {framed("op", "MFCC with 1048576 filters and 1048576 coefficients is "
                     "not supported."),
        attrCode}},
      {"a window whose tables would be too large",
       [](TestModel &m) {
         // The signal has 4194304 samples, more than the window of 1048577. The row therefore
         // passes the check of the window against the signal and meets the limit on the window
         // size itself.
         m.input("signal", {1, 1 << 22});
         m.node(makeOp("AudioSpectrogram", {"signal"}, {"y"}, "op",
                       {intAttr("window_size", (1 << 20) + 1),
                        intAttr("stride", 1)}));
         m.output("y");
       },
       {framed("op", "The AudioSpectrogram window size 1048577 is not "
                     "supported."),
        attrCode}},
  };
  expectAllRefused(cases);
}

} // namespace
