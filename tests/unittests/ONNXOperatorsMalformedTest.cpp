// Malformed models of every ONNX operator the importer's tables hold beyond
// the common ones: missing inputs, attributes of the wrong types, operands
// of shapes that do not fit. Each load ends in an Error or in a graph that
// verifies, never in a crash or a fatal check.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using TP = onnx::TensorProto;

namespace {

const char *const operatorTypes[] = {
    "Conv", "ChannelwiseQuantizedConvolution", "ConvTranspose", "Upsample",
    "Resize", "RNN", "GRU", "LSTM", "Loop", "If", "Range", "Slice",
    "InsertTensor", "Flip", "Pad", "Tile", "Expand", "DepthToSpace",
    "SpaceToDepth", "ArgMin", "ArgMax", "ReduceL2", "NonZero", "CumSum",
    "TopK", "Quantize", "QuantizeLinear", "Dequantize", "DequantizeLinear",
    "RescaleQuantized", "Cast", "ConvertTo",
    "RowwiseQuantizedSparseLengthsWeightedSum",
    "FusedRowwiseQuantizedSparseLengthsWeightedSum",
    "FusedRowwiseQuantizedSparseLengthsSum", "FullyConnected",
    "RowwiseQuantizedFullyConnected", "PRelu", "Sin", "Cos", "Erf", "Asin",
    "Acos", "Atan", "Sign", "HardSigmoid", "LeakyRelu", "Clip", "Equal",
    "CmpLTE", "Mean", "Select", "Where", "Regression", "BatchedAdd",
    "ScatterAssign", "ScatterND", "ScatterData", "IntLookupTable",
    "LengthsRangeFill", "NonMaxSuppression", "NonMaxSuppressionV4",
    "RoiAlign", "AdaptiveAvgPool", "AudioSpectrogram", "MFCC", "Round",
    "IsNaN", "HardSwish", "Softplus", "Greater", "LessOrEqual",
    "GreaterOrEqual", "Mod", "GatherElements", "LayerNormalization"};

/// Every attribute name the loaders of these operators read.
const char *const attributeNames[] = {
    "axis", "axes", "keepdims", "k", "largest", "sorted", "mode", "pads",
    "value", "blocksize", "starts", "ends", "start", "count", "scale",
    "offset", "elem_kind", "to", "shape", "alpha", "beta", "min", "max",
    "size", "values", "output_size", "window_size", "stride", "sample_rate",
    "lower_frequency_limit", "upper_frequency_limit",
    "filterbank_channel_count", "dct_coefficient_count", "hidden_size",
    "direction", "activations", "body", "then_branch", "else_branch",
    "kernel_shape", "strides", "dilations", "dilation", "group", "out_scale",
    "out_offset", "output_shape", "output_padding", "auto_pad", "scales",
    "center_point_box", "pad_to_max_output_size", "output_height",
    "output_width", "sampling_ratio", "spatial_scale", "exclusive",
    "reverse", "cumulative", "length1", "select_last_index",
    "linear_before_reset", "input_forget", "clip",
    "coordinate_transformation_mode", "nearest_mode", "exclude_outside",
    "extrapolation_value", "magnitude_squared", "activation_alpha", "fmod",
    "epsilon", "stash_type", "broadcast"};

/// One way to fill every attribute: a value of one type.
enum class AttrFill { None, Strings, Ints, BigInts, NaNs, EmptyLists };

onnx::AttributeProto fillAttr(const char *name, AttrFill fill) {
  onnx::AttributeProto a;
  a.set_name(name);
  switch (fill) {
  case AttrFill::Strings:
    a.set_type(onnx::AttributeProto::STRING);
    a.set_s("bogus");
    break;
  case AttrFill::Ints:
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(-1);
    break;
  case AttrFill::BigInts:
    a.set_type(onnx::AttributeProto::INTS);
    for (int64_t v : {int64_t(1) << 40, int64_t(-7), int64_t(0),
                      std::numeric_limits<int64_t>::max()}) {
      a.add_ints(v);
    }
    a.set_i(std::numeric_limits<int64_t>::min());
    break;
  case AttrFill::NaNs:
    a.set_type(onnx::AttributeProto::FLOAT);
    a.set_f(std::numeric_limits<float>::quiet_NaN());
    a.add_floats(std::numeric_limits<float>::infinity());
    break;
  case AttrFill::EmptyLists:
    a.set_type(onnx::AttributeProto::INTS);
    break;
  case AttrFill::None:
    break;
  }
  return a;
}

/// The input patterns: names and the values behind them.
struct InputPattern {
  const char *why;
  std::vector<std::string> names;
};

const InputPattern inputPatterns[] = {
    {"no inputs", {}},
    {"a scalar", {"s"}},
    {"a vector", {"v"}},
    {"an image", {"img"}},
    {"an image and weights", {"img", "w4", "b"}},
    {"a vector and integers", {"v", "i64", "i64", "i64", "i64"}},
    {"empty names", {"", "", ""}},
    {"a bool, an int and a quantized tensor", {"bool", "i32", "q", "q", "q"}},
    {"many", {"img", "w4", "b", "v", "i64", "s", "img", "w4", "b"}},
};

/// Graph inputs and constants every pattern may name.
void addValues(TestModel &m) {
  m.input("s", {});
  m.input("v", {4});
  m.input("img", {1, 2, 4, 4});
  m.weight("w4", {2, 2, 1, 1});
  m.weight("b", {2});
  m.ints("i64", {2}, {1, -1});
  m.ints("i32", {1}, {2}, TP::INT32);
  m.bools("bool", {1}, {true});
  m.quantized("q", {2, 2}, "i8:0.5:1", {1, 2, 3, 4});
}

/// The refusals these malformations reach that carry no code: those of
/// the shared lookups, readers and output registration, which every loader
/// passes on as they are, and the loaders' own checks that the importer's
/// conventions leave without one. Each is the start of a message, after the
/// operator frame.
const char *const uncodedRefusals[] = {
    // Shared lookups, readers and output registration.
    "No node under name ",
    "Null is under that name??",
    "Node has no Int value",
    "Node has no float value",
    "Node has no str value",
    "Node has no ints attribute with this name",
    "Node has no ints values",
    "Node has no floats attribute with this name",
    "Node has no strings attribute with this name",
    "Node has no strings values",
    "Axis value ",
    "Can't register more than outputs in the operation.",
    "Output size mismatch.",
    // The loaders' own checks.
    "Only constant condition is supported!",
    "Then branch not found!",
    "Only Subgraph branches are supported.",
    "Mismatched inputs/outputs of Loop and subgraph.",
    "Loop operator M input must be a constant.",
    "Loop operator M input must be int64.",
    "NMS: Unsupported type for maxoutputboxesperclass.",
    "Invalid PoolingMode: ",
    "Lookup table type '",
    "Indices must be a 2D tensor!",
    "Version mismatch issue found, Upsample operator is supported",
    "UpSample Operator has nearest mode support only",
    "UpSample Scales value can only be  greater than or equal to 1",
    "UpSample Scales Tensor should have float type",
    "Resize Scales Tensor should have float type",
    "Resize Scale value must be greater than zero",
    "Resize 'floor' and 'nearest' mode supported only",
    "QuantizeLinear supports input to be Float or Int32.",
    "QuantizeLinear: y_scale scalar value is only supported.",
    "Cast missing 'to' attribute",
    "ConvertTo should have t() field as \"shape\"",
    "CumSum axis must be 0-D",
    "TopK: Maximum number of inputs is 2",
    "TopK: Currently only support axis ",
    "Tile Repeats must be a single-dimensional tensor!",
    "Tile Repeats should have one value for each dimension of input!",
    "Expand Invalid repeat value",
    "Only 1D (3 dims), 2D (4 dims) and 3D (5 dims) convolution",
    "ONNX RNN 'hidden_size' attribute is required!",
    "ONNX GRU 'hidden_size' attribute is required!",
    "ONNX LSTM 'hidden_size' attribute is required!",
    "ONNX MFCC '",
    "ONNX AudioSpectrogram '",
    "DepthToSpace: missing 'blocksize' attribute",
    "SpaceToDepth: missing 'blocksize' attribute",
    "Data type not supported",
    "Slice Starts Tensor has unsupported type",
    "Slice Ends Tensor has unsupported type",
    "Axes indexes must be within the input tensor range.",
    "Pad: The 'pads' property is mandatory",
    "Pad: The 'pads' is mandatory as input(1) from opsetv11.",
    "Value in Pad should be float type.",
    "SoftMax input dims must be >= ",
    "LogSoftMax input dims must be >= ",
    "ConstantOfShape Input element type must be Int64ITy.",
    "X and Y must have the same dimensions",
    "BatchMatMul operands dimensions are invalid.",
    "BatchMatMul 1D operands are not yet supported.",
    "Reshape: Cannot specify new shape by both argument and input.",
    "Reshape: Missing output shape information for the Reshape operator.",
    "GatherRanges: Data must be a 1D vector",
    "GatherRanges: Ranges must be a 3D vector",
    "LengthsSum: Lengths must be a 1D vector",
    "SparseToDense operator must have three inputs",
    "SparseToDenseMask operator must have 3 or 4 inputs",
    "Indices must be 1D or 2D tensor.",
};

/// Whether \p message is a refusal without a code (uncodedRefusals). Every
/// other refusal carries one, which names what kind of failure it is.
bool isUncodedRefusal(const std::string &message) {
  llvm::StringRef m(message);
  // The operator frame of the loaders' own messages.
  if (m.startswith(" [Operator-")) {
    m = m.drop_front(m.find("] : ") + 4);
  }
  for (const char *uncoded : uncodedRefusals) {
    if (m.startswith(uncoded)) {
      return true;
    }
  }
  // The lookup of a constant says why a registered value is none after a
  // colon, as an unsupported operand with a code.
  return m.startswith("could not find constant with name ") &&
         !m.contains(": ");
}

/// Loads one \p type node over \p inputs with every attribute name filled
/// by \p fill: whatever loads verifies, and a refusal carries the code its
/// source gives (isUncodedRefusal). True if refused.
bool loadRefuses(const std::string &type, const InputPattern &inputs,
                 AttrFill fill, int64_t opset) {
  TestModel m(opset);
  addValues(m);
  std::vector<onnx::AttributeProto> attrs;
  if (fill != AttrFill::None) {
    for (const char *name : attributeNames) {
      attrs.push_back(fillAttr(name, fill));
    }
  }
  m.node(makeOp(type, inputs.names, {"y", "z"}, "op", attrs));
  m.output("y");
  Outcome o = outcomeOf(m.load());
  if (o.message == "success") {
    EXPECT_TRUE(m.F->verify());
    return false;
  }
  if (isUncodedRefusal(o.message)) {
    EXPECT_EQ(o.code, ErrorCode::UNKNOWN) << o.message;
  } else {
    EXPECT_NE(o.code, ErrorCode::UNKNOWN) << o.message;
  }
  return true;
}

TEST(ONNXMalformedModelsTest, EveryLoadEndsInAnErrorOrAVerifiedGraph) {
  const AttrFill fills[] = {AttrFill::None,   AttrFill::Strings,
                            AttrFill::Ints,   AttrFill::BigInts,
                            AttrFill::NaNs,   AttrFill::EmptyLists};
  size_t loads = 0, refused = 0;
  for (const char *type : operatorTypes) {
    for (const InputPattern &inputs : inputPatterns) {
      for (AttrFill fill : fills) {
        for (int64_t opset : {9, 13}) {
          SCOPED_TRACE(std::string(type) + " with " + inputs.why + ", fill " +
                       std::to_string(int(fill)) + ", opset " +
                       std::to_string(opset));
          ++loads;
          refused += loadRefuses(type, inputs, fill, opset);
          // Without inputs no operator has anything to work on.
          if (inputs.names.empty() && std::string(type) != "Range") {
            EXPECT_GT(refused, 0u);
          }
        }
      }
    }
  }
  EXPECT_EQ(loads, sizeof(operatorTypes) / sizeof(operatorTypes[0]) *
                       sizeof(inputPatterns) / sizeof(inputPatterns[0]) * 6 *
                       2);
  EXPECT_GT(refused, loads / 2);
}

TEST(ONNXMalformedModelsTest, EveryRefusalOfTheOtherOperatorsHasACode) {
  // The operator types of the common table, and the rest of the ONNX
  // table, under the same malformations at one opset.
  std::set<std::string> above(std::begin(operatorTypes),
                              std::end(operatorTypes));
  size_t refused = 0;
  for (const std::string &type : ONNXModelLoader::operatorTypes()) {
    if (above.count(type)) {
      continue;
    }
    for (const InputPattern &inputs : inputPatterns) {
      for (AttrFill fill : {AttrFill::None, AttrFill::Strings,
                            AttrFill::BigInts, AttrFill::EmptyLists}) {
        SCOPED_TRACE(type + " with " + inputs.why + ", fill " +
                     std::to_string(int(fill)));
        refused += loadRefuses(type, inputs, fill, 13);
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(ONNXMalformedModelsTest, WithoutInputsEveryOperatorIsRefused) {
  for (const char *type : operatorTypes) {
    SCOPED_TRACE(type);
    TestModel m;
    m.node(makeOp(type, {}, {"y"}, "op"));
    m.output("y");
    const std::string message = messageOf(m.load());
    EXPECT_NE(message, "success");
    // Its own loader refuses it: the dispatch knows every name.
    EXPECT_EQ(message.find("Failed to load operator"), std::string::npos)
        << message;
    EXPECT_EQ(m.structure(), test::Lines{});
  }
}

} // namespace
