/*
 * Turns tensor-shaped ONNX nodes into nodes of the function being built, or into registered
 * constants when the result is already known while loading. Operands are looked up by name and
 * attributes in dict, then shapes, kinds and ranges are checked, and the last node built goes to
 * addNodeAsOutput, which ties it to the op's outputs. Operands that settle a shape or an axis
 * (target shape, axes, k) have to be constants when the op loads, because the nodes take them as
 * fixed numbers. The first failed check or lookup ends a loader and travels back as an Error or
 * Expected. Negative axes are turned into positions before a node is built.
 */
#include "ONNXModelLoaderSupport.h"
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

// The tensor operators of the ONNX table: Constant, ConstantOfShape, Splat,
// Squeeze, Unsqueeze, Concat, Softmax and LogSoftmax, and the reductions
// and selections along axes: ArgMin, ArgMax, ReduceL2, CumSum and TopK.
// Every check of a loader comes before its first builder call.

namespace {

using namespace onnx_operators;

/// loadTensor of the "value" of \p op, whose refusals name the node: the
/// value's own tensor rarely has a name.
Error loadValueAttribute(const ONNXModelLoader &L, const onnx::NodeProto &op,
                         const onnx::TensorProto &value, Tensor *T,
                         bool useTarqCustomOps) {
  // The Error is opened up here rather than returned, because its message needs the node's name in
  // front. A null pointer means the tensor loaded.
  std::unique_ptr<ErrorValue> why =
      takeErrorValue(loadTensor(value, T, useTarqCustomOps));
  if (!why) {
    return Error::success();
  }
  // The new value keeps the old error code, so a caller that tests the code sees the same one as
  // from loadTensor itself.
  auto named = std::make_unique<ErrorValue>(
      L.opErrMsg(op, op.op_type() + " 'value': " + why->getMessage()),
      why->getErrorCode());
  // The stack entries are copied over in their order, so the trace still starts where the tensor
  // was refused; this function's own entry is appended after them.
  for (const ErrorValue::StackEntry &entry : why->getStack()) {
    named->addToStack(entry.fileName, entry.lineNumber, entry.message);
  }
  // The Error takes over the value, so named is empty from here on and must not be read.
  Error err(std::move(named));
  err.appendToReturnStack(__FILE__, __LINE__);
  return err;
}

} // namespace

//===----------------------------------------------------------------------===//
// Constants
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadConstant(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  // Checked first because output(0) is read on the next line, and a repeated protobuf field must
  // not be indexed past its size.
  RETURN_ERR_IF_NOT(op.output_size() >= 1,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "Constant has no output."));
  const std::string &outName = op.output(0);
  // A constant already registered under the output's name stands as it is: the node counts as
  // loaded and none of its attributes is looked at.
  if (getConstantByNameOrNull(outName)) {
    return Error::success();
  }
  // From opset 12 on the value may be a scalar or a list of one attribute
  // each; strings and sparse tensors have no element kind here.
  for (const char *name : {"sparse_value", "value_string", "value_strings"}) {
    // Refused by name before the other forms are tried, so the message says what is wrong instead
    // of reporting a missing 'value'.
    RETURN_ERR_IF_NOT(
        !findAttr(dict, name), ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Constant '%s' is not supported.", name)));
  }
  Tensor T;
  if (const onnx::AttributeProto *arg = findAttr(dict, "value_float")) {
    float v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadFloatValue(arg));
    // Empty dims make a 0-D tensor, which still has one element, so raw(0) is valid. The list
    // forms below give a 1-D tensor even for one entry.
    T.reset(ElemKind::FloatTy, {});
    T.getHandle<float>().raw(0) = v;
    return createAndRegisterConstant(outName, std::move(T), "*");
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "value_int")) {
    int64_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadInt64Value(arg));
    T.reset(ElemKind::Int64ITy, {});
    T.getHandle<int64_t>().raw(0) = v;
    return createAndRegisterConstant(outName, std::move(T), "*");
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "value_floats")) {
    std::vector<float> floats;
    ASSIGN_VALUE_OR_RETURN_ERR(floats, getFloats(arg));
    // The copy below takes the address of element 0, which an empty tensor does not have.
    RETURN_ERR_IF_NOT(!floats.empty(), ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                      opErrMsg(op, "Constant 'value_floats' holds no value."));
    // The size comes from the model, so the memory is asked for through tryReset, whose failure is
    // returned as an Error naming the constant.
    RETURN_IF_ERR(T.tryReset(Type(ElemKind::FloatTy, {dim_t(floats.size())}),
                             "constant " + outName));
    std::copy(floats.begin(), floats.end(), &T.getHandle<float>().raw(0));
    return createAndRegisterConstant(outName, std::move(T), "*");
  }
  // The list form wins over 'value' when a node carries both. Both end up in the same pointer,
  // since 'value' may itself be a list of integers and then loads the same way.
  const onnx::AttributeProto *ints = findAttr(dict, "value_ints");
  const onnx::AttributeProto *value = ints ? ints : findAttr(dict, "value");
  RETURN_ERR_IF_NOT(value, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "Constant has no 'value' attribute."));
  // The attribute's own type decides only for 'value'; a 'value_ints' goes straight to the list
  // branch, where the reader deals with it.
  if (!ints && value->type() == onnx::AttributeProto::TENSOR) {
    RETURN_IF_ERR(
        loadValueAttribute(*this, op, value->t(), &T, useTarqCustomOps_));
  } else if (ints || value->type() == onnx::AttributeProto::INTS) {
    std::vector<int64_t> ints;
    ASSIGN_VALUE_OR_RETURN_ERR(ints, getShape<int64_t>(value, false));
    RETURN_IF_ERR(T.tryReset(Type(ElemKind::Int64ITy, {dim_t(ints.size())}),
                             "constant " + outName));
    std::copy(ints.begin(), ints.end(), &T.getHandle<int64_t>().raw(0));
  } else {
    return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    "Only Tensor type constants are supported.");
  }
  RETURN_IF_ERR(createAndRegisterConstant(outName, std::move(T), "*"));
  return Error::success();
}

namespace {
/// The element kinds of ConstantOfShape values: those of the ONNX data
/// types the importer holds, as tensors of them load.
bool isConstantOfShapeKind(ElemKind kind) {
  // This list and the switch over the value's kind in loadConstantOfShape belong together: a kind
  // allowed here without a case there would reach its llvm_unreachable.
  switch (kind) {
  case ElemKind::FloatTy:
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
  case ElemKind::Float64Ty:
  case ElemKind::Int8QTy:
  case ElemKind::UInt8QTy:
  case ElemKind::Int16QTy:
  case ElemKind::Int32ITy:
  case ElemKind::Int64ITy:
  case ElemKind::BoolTy:
    return true;
  default:
    return false;
  }
}

/// Whether float holds \p v exactly, with that float in \p f.
template <typename IntT> bool floatHolds(IntT v, float &f) {
  // The conversion rounds when the integer has more significant bits than a float holds: 16777217
  // becomes 16777216. The result lands in f even when the answer is false, so callers use f only
  // after a true.
  f = float(v);
  // Beyond the integer range the conversion back is undefined: a loss too.
  const float limit = -float(std::numeric_limits<IntT>::min());
  // The limit comes from the minimum, a power of two that float holds exactly, while the maximum
  // would round up. The largest int32_t, 2147483647, becomes 2147483648, which equals the limit
  // and is refused before the cast back. For 16777217 the range passes, but the cast back gives
  // 16777216, so the last comparison fails.
  return f >= -limit && f < limit && IntT(f) == v;
}
} // namespace

// Works in three steps: read the fill value into T, work out the result type ty, then choose
// between a Splat node and a constant filled here. The isSplat flag drops only the demand that the
// value be 1-D; everything after it is shared.
Error ONNXModelLoader::loadConstantOfShape(const onnx::NodeProto &op,
                                           ArgumentMap &dict, bool isSplat) {
  const std::string name = loadOperatorName(op);
  // Without a 'value' attribute the fill is a single float zero, which also makes the result
  // float.
  Tensor T(ElemKind::FloatTy, {1});
  T.getHandle<float>().raw(0) = 0.0f;
  if (const onnx::AttributeProto *value = findAttr(dict, "value")) {
    RETURN_IF_ERR(
        loadValueAttribute(*this, op, value->t(), &T, useTarqCustomOps_));
    // Only element 0 is read as the fill, so for Splat the rank of the value makes no difference,
    // and a 0-D value works too.
    if (!isSplat) {
      RETURN_ERR_IF_NOT(T.dims().size() == 1,
                        opErrMsg(op, strFormat("ConstantOfShape Value must be "
                                               "a 1D vector, but found size "
                                               "%zu ",
                                               T.dims().size())),
                        ErrorValue::ErrorCode::UNKNOWN);
    }
    // Done before the kind is switched on, whose default case counts on it. The message gives both
    // the ONNX type and the kind it was held as, since the two can differ.
    RETURN_ERR_IF_NOT(
        isConstantOfShapeKind(T.getElementType()),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
        opErrMsg(op, strFormat("ConstantOfShape of a value of ONNX data type "
                               "%s held as %s is not supported.",
                               onnx_loader::describeDataType(
                                   value->t().data_type())
                                   .c_str(),
                               T.getType().toString().c_str())));
    // Each path further down reads element 0 of the value, so an empty tensor has to stop here.
    RETURN_ERR_IF_NOT(T.size() > 0,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "The value tensor holds no element."));
  }

  TypeRef ty;
  // With a shape input the result takes its dims from there; without one it has the value tensor's
  // own type, dims included.
  if (hasInput(op, 0)) {
    Constant *S;
    // The type of a node is fixed when it is built, so a shape that is only computed while the
    // model runs cannot be used.
    ASSIGN_VALUE_OR_RETURN_ERR(S, getConstantByName(op.input(0)));
    const Tensor &shape = S->getPayload();
    RETURN_ERR_IF_NOT(shape.dims().size() == 1,
                      opErrMsg(op, strFormat("ConstantOfShape Input must be a "
                                             "1D vector, but found size %d ",
                                             int(shape.dims().size()))),
                      ErrorValue::ErrorCode::UNKNOWN);
    // The entries are read through an int64_t handle below, so another element kind must not get
    // that far.
    RETURN_ERR_IF_NOT(shape.getElementType() == ElemKind::Int64ITy,
                      opErrMsg(op, "ConstantOfShape Input element type must "
                                   "be Int64ITy."),
                      ErrorValue::ErrorCode::UNKNOWN);
    // Bounds the number of entries before they are turned into a type. A vector with no entries
    // passes and leaves dims empty, which means a 0-D result.
    RETURN_ERR_IF_NOT(
        shape.size() <= maxTensorDimensions,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("The shape has %zu entries; a tensor has at "
                               "most %u dimensions.",
                               shape.size(), maxTensorDimensions)));
    std::vector<dim_t> dims;
    auto H = shape.getHandle<int64_t>();
    for (size_t i = 0, e = shape.size(); i < e; ++i) {
      const int64_t d = H.raw(i);
      // Testing d >= 0 first makes the unsigned comparison valid: -1 would otherwise turn into a
      // huge number. Zero is a legal size and gives an empty result.
      RETURN_ERR_IF_NOT(
          d >= 0 && uint64_t(d) <= std::numeric_limits<dim_t>::max(),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("The shape entry %ld is not a dimension.",
                                 long(d))));
      dims.push_back(dim_t(d));
    }
    // The element kind comes from the value's type, and only the dims are new. The byte copy in
    // filledConstant depends on this: an element of ty must be as wide as an element of T.
    ASSIGN_VALUE_OR_RETURN_ERR(ty, resultType(op, &T.getType(), dims));
  } else {
    ty = module_.uniqueType(T.getType());
  }

  // A Splat holds its value as a float, and the backends splat only some
  // kinds. Any other value becomes a constant filled while loading with the
  // value's own bytes, which holds it exactly.
  auto filledConstant = [&](const std::string &valueText,
                            const char *why = "a splat") -> Error {
    // This path registers under output(0) itself instead of going through addNodeAsOutput, so it
    // has to make sure that there is an output.
    RETURN_ERR_IF_NOT(op.output_size() >= 1,
                      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                      opErrMsg(op, "ConstantOfShape has no output."));
    // Unlike a splat, a filled constant takes memory for each element while loading, so its size
    // is bounded before anything is allocated. An int64 fill of shape {1000, 1000} would need
    // 8000000 bytes.
    RETURN_ERR_IF_NOT(
        ty->getSizeInBytes() <= constantFoldSizeLimit,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("ConstantOfShape of %s filled with %s, "
                               "which %s does not hold, would be a "
                               "constant of more than %zu bytes.",
                               ty->toString().c_str(), valueText.c_str(), why,
                               constantFoldSizeLimit)));
    Tensor filled;
    RETURN_IF_ERR(filled.tryReset(*ty, "the value of " + op.output(0)));
    // Copying whole elements as bytes serves every kind alike, with no conversion: a double is
    // repeated as its 8 bytes, a quantized code as its stored integer.
    const size_t width = ty->getElementSize();
    char *dst = filled.getUnsafePtr();
    for (size_t i = 0, e = filled.size(); i < e; ++i) {
      std::memcpy(dst + i * width, T.getUnsafePtr(), width);
    }
    return createAndRegisterConstant(op.output(0), std::move(filled), "*");
  };
  float fill = 0.0f;
  // Each case either leaves the exact fill value in fill and breaks to the splat below, or returns
  // a filled constant and never gets there.
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    fill = T.getHandle<float>().raw(0);
    break;
  case ElemKind::Int64ITy: {
    const int64_t v = T.getHandle<int64_t>().raw(0);
    // The value 16777216 passes and is splatted, while 16777217 would come out as 16777216 and so
    // becomes a constant instead.
    if (!floatHolds(v, fill)) {
      return filledConstant(std::to_string(v), "float");
    }
    break;
  }
  case ElemKind::Int32ITy: {
    const int32_t v = T.getHandle<int32_t>().raw(0);
    // The same test with the int32_t range. Small values such as -1 or 7 pass, so the common fills
    // stay splats and take no constant memory.
    if (!floatHolds(v, fill)) {
      return filledConstant(std::to_string(v), "float");
    }
    break;
  }
  case ElemKind::BoolTy:
    fill = T.getHandle<bool>().raw(0) ? 1.0f : 0.0f;
    break;
  case ElemKind::Int8QTy:
  case ElemKind::Int16QTy: {
    // Both backends splat these, quantizing the value by the type's
    // parameters: codes of scale 1 and offset 0 come back exactly.
    const int64_t v = T.getElementType() == ElemKind::Int8QTy
                          ? T.getHandle<int8_t>().raw(0)
                          : T.getHandle<int16_t>().raw(0);
    // At scale 1 and offset 0 a code equals the number it stands for, so the code can serve as the
    // splat's value. At scale 0.5 it cannot: code 6 stands for 3.0, and splatting 6.0 would
    // quantize to code 12. Such codes are copied as bytes instead.
    if (ty->getScale() != 1.0f || ty->getOffset() != 0) {
      return filledConstant(std::to_string(v));
    }
    // Exact without a check, since float holds each integer of 8 or 16 bits.
    fill = float(v);
    break;
  }
  case ElemKind::UInt8QTy:
    return filledConstant(std::to_string(T.getHandle<uint8_t>().raw(0)));
  case ElemKind::Float64Ty:
    // The text is used only in the refusal of an oversized constant. 17 significant digits tell
    // any two doubles apart; the 16-bit kinds pass through float, for which 9 are enough.
    return filledConstant(strFormat("%.17g", T.getHandle<double>().raw(0)));
  case ElemKind::Float16Ty:
    return filledConstant(
        strFormat("%.9g", double(float(T.getHandle<float16>().raw(0)))));
  case ElemKind::BFloat16Ty:
    return filledConstant(
        strFormat("%.9g", double(float(T.getHandle<bfloat16>().raw(0)))));
  default:
    llvm_unreachable("refused above");
  }
  // Reached only with a fill that float represents exactly, so the splat gives the same elements a
  // filled constant would.
  SplatNode *splat = function_->createSplat(name, ty, fill);
  RETURN_IF_ERR(addNodeAsOutput(op, splat));
  return Error::success();
}

Error ONNXModelLoader::loadSplat(const onnx::NodeProto &op, ArgumentMap &dict) {
  return loadConstantOfShape(op, dict, true);
}

//===----------------------------------------------------------------------===//
// Squeeze, Unsqueeze, Concat
//===----------------------------------------------------------------------===//

Expected<const onnx::AttributeProto *>
ONNXModelLoader::loadAxesOperand(const onnx::NodeProto &op, ArgumentMap &dict,
                                 onnx::AttributeProto &scratch) {
  // An absent input and one with an empty name both mean that the axes were not given this way.
  // The result is then the attribute, or null if there is none, so callers have to tell null from
  // a list.
  if (op.input_size() < 2 || op.input(1).empty()) {
    return findAttr(dict, "axes");
  }
  // Refused rather than ranked, as the two lists could disagree.
  RETURN_ERR_IF_NOT(!findAttr(dict, "axes"),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "Axes are given both as an attribute and as "
                                 "an input."));
  Constant *C = nullptr;
  ASSIGN_VALUE_OR_RETURN_ERR(C, getConstantByName(op.input(1)));
  const Tensor &axes = C->getPayload();
  // A 0-D tensor is accepted too and counts as a list of one axis.
  RETURN_ERR_IF_NOT(axes.getElementType() == ElemKind::Int64ITy &&
                        axes.dims().size() <= 1,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "Axes must be a constant 1-D index64 "
                                 "tensor."));
  // The same reader then checks them as it checks the attribute.
  scratch.set_name("axes");
  scratch.set_type(onnx::AttributeProto::INTS);
  // An empty tensor adds nothing, yet the pointer returned is not null: axes were given, and there
  // are none of them.
  for (int64_t axis : axes.getHandle<int64_t>()) {
    scratch.add_ints(axis);
  }
  // This points into the caller's object, so scratch has to outlive every use of the result. Both
  // callers declare it next to the pointer for that reason.
  return &scratch;
}

// Removes dimensions of size 1, either those named or all of them. For dims {1, 3, 1, 5} without
// axes the list becomes {0, 2} and the result {3, 5}.
Error ONNXModelLoader::loadSqueeze(const onnx::NodeProto &op,
                                   ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> dims = data.dims();
  onnx::AttributeProto scratch;
  const onnx::AttributeProto *axesArg = nullptr;
  ASSIGN_VALUE_OR_RETURN_ERR(axesArg, loadAxesOperand(op, dict, scratch));
  std::vector<dim_t> axes;
  if (axesArg) {
    // Axes of a squeeze name positions of the input, so negative ones count from the input's rank;
    // loadUnsqueeze counts from the result's rank instead.
    ASSIGN_VALUE_OR_RETURN_ERR(axes,
                               loadAxes<dim_t>(axesArg, int32_t(dims.size())));
  } else {
    // Without axes every dimension of size 1 goes.
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] == 1) {
        axes.push_back(dim_t(i));
      }
    }
  }
  for (dim_t axis : axes) {
    // Removing a larger dimension would change the number of elements, which the reshape behind a
    // squeeze cannot do. Indexing dims is valid because the axes were resolved against the same
    // rank.
    RETURN_ERR_IF_NOT(
        dims[axis] == 1, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("Squeeze axis %u has size %u; only dimensions "
                               "of size 1 can be removed.",
                               axis, dims[axis])));
  }
  ReshapeNode *node = function_->createSqueeze(name, data, axes);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

// Inserts dimensions of size 1. With dims {3, 4} and axes {0, -1} the result has rank 4, -1
// becomes 3, and the result is {1, 3, 4, 1}.
Error ONNXModelLoader::loadUnsqueeze(const onnx::NodeProto &op,
                                     ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue data;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  onnx::AttributeProto scratch;
  const onnx::AttributeProto *axesArg = nullptr;
  ASSIGN_VALUE_OR_RETURN_ERR(axesArg, loadAxesOperand(op, dict, scratch));
  std::vector<int32_t> listed;
  // The list is read twice. This first reading is only for its length, which gives the result's
  // rank; the second, through loadAxes, needs that rank to resolve negative entries.
  ASSIGN_VALUE_OR_RETURN_ERR(listed, getShape<int32_t>(axesArg, false));
  // Axes name positions of the result, whose rank counts every entry.
  const size_t outRank = data.dims().size() + listed.size();
  RETURN_ERR_IF_NOT(
      outRank <= maxTensorDimensions, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The result would have %zu dims; a tensor has "
                             "at most %u.",
                             outRank, maxTensorDimensions)));
  std::vector<dim_t> axes;
  // Passing the input's rank here would refuse valid axes: for dims {3, 4} and one new axis, 2 is
  // a legal position of the result but not of the input.
  ASSIGN_VALUE_OR_RETURN_ERR(axes, loadAxes<dim_t>(axesArg, int32_t(outRank)));
  // A sorted copy brings equal axes next to each other for adjacent_find, and the builder still
  // gets the order the model gave. Comparing resolved axes also catches two spellings of one
  // position: at result rank 4, 0 and -4 are both 0.
  std::vector<dim_t> sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
  RETURN_ERR_IF_NOT(
      repeat == sorted.end(), ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("Unsqueeze names result axis %u "
                             "twice.",
                             repeat == sorted.end() ? 0 : *repeat)));
  ReshapeNode *node = function_->createExpandDims(name, data, axes);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadConcat(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  // At least one input is needed below, where the last one supplies the rank.
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  std::vector<NodeValue> inputs;
  inputs.reserve(op.input_size());
  for (const std::string &inputName : op.input()) {
    NodeValue v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(inputName));
    inputs.push_back(v);
  }
  const onnx::AttributeProto *axisArg = findAttr(dict, "axis");
  RETURN_ERR_IF_NOT(axisArg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "Concat needs the 'axis' attribute."));
  // The last input stands as the reference, and the loop below holds the others to its rank.
  const size_t rank = inputs.back().dims().size();
  unsigned axis;
  ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(axisArg, int32_t(rank)));
  // Sizes outside the axis are the verifier's to check; the builder needs
  // the axis in every input and a joined size that is a dimension.
  uint64_t joined = 0;
  // The rank comparison has to come before the sum in each round, since an input of lower rank may
  // have no dimension at the axis.
  for (size_t i = 0, e = inputs.size(); i < e; ++i) {
    const size_t r = inputs[i].dims().size();
    RETURN_ERR_IF_NOT(
        r == rank, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Concat input %zu has %zu dims, the last "
                               "input %zu.",
                               i, r, rank)));
    // Summed in 64 bits so that an overflow shows: two inputs of 3000000000 add up to 6000000000,
    // which is then refused, where 32 bits would wrap to 1705032704 and pass.
    joined += inputs[i].dims()[axis];
  }
  RETURN_ERR_IF_NOT(
      joined <= std::numeric_limits<dim_t>::max(),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "The joined size along the axis does not fit 32 bits."));
  ConcatNode *node = function_->createConcat(name, inputs, axis);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Softmax and LogSoftmax
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadSoftmaxFamily(const onnx::NodeProto &op,
                                         ArgumentMap &dict, bool isLog) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  const char *kind = isLog ? "LogSoftMax" : "SoftMax";
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  llvm::ArrayRef<dim_t> dims = X.dims();
  const size_t rank = dims.size();
  // From opset 13 on the operator normalizes along one axis; before, it
  // normalizes over everything from the axis on.
  const bool singleAxis = opsetVersion_ >= 13;
  // The older form has 1 as its default axis, which needs a second dimension. The newer one
  // normalizes along the last axis by default, and a single dimension is enough for that.
  const size_t minRank = singleAxis ? 1 : 2;
  RETURN_ERR_IF_NOT(rank >= minRank,
                    strFormat("%s input dims must be >= %zu", kind, minRank),
                    ErrorValue::ErrorCode::UNKNOWN);
  // This default holds only when the attribute is absent; rank - 1 cannot wrap, because rank was
  // just checked to be at least 1.
  unsigned axis = singleAxis ? unsigned(rank - 1) : 1;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, int32_t(rank)));
  }

  // The axis moves last; the rows are every position of the others.
  std::vector<unsigned> toLast, fromLast(rank);
  std::vector<dim_t> movedDims;
  // With dims {2, 3, 4} and axis 0, toLast becomes {1, 2, 0}: the other axes keep their order and
  // the normalized one follows them.
  for (unsigned i = 0; i < rank; ++i) {
    if (i != axis) {
      toLast.push_back(i);
    }
  }
  toLast.push_back(axis);
  // Builds the inverse permutation along with the moved dims. In the same example movedDims is {3,
  // 4, 2} and fromLast is {2, 0, 1}, which takes {3, 4, 2} back to {2, 3, 4}.
  for (unsigned i = 0; i < rank; ++i) {
    fromLast[toLast[i]] = i;
    movedDims.push_back(dims[toLast[i]]);
  }
  // The groups checked are those the flatten below merges into one extent. The newer form merges
  // all but the moved axis, the older one both sides of the axis: dims {2, 3, 4} with axis 1 give
  // 2 rows of 12.
  if (singleAxis) {
    RETURN_IF_ERR(
        flattenedExtent(op, llvm::ArrayRef<dim_t>(movedDims).drop_back()));
  } else {
    RETURN_IF_ERR(flattenedExtent(op, dims.take_front(axis)));
    RETURN_IF_ERR(flattenedExtent(op, dims.drop_front(axis)));
  }

  // The labels the node reads only while training: zeros made while the
  // model runs, never a constant that grows with a dimension the model
  // computes.
  TypeRef selectedTy;
  ASSIGN_VALUE_OR_RETURN_ERR(selectedTy,
                             resultType(op, ElemKind::Int64ITy, {dims[0], 1}));
  NodeValue selected =
      function_->createSplat("selected", selectedTy, 0.0f)->getResult();
  NodeValue in = X;
  // Both branches end in a matrix whose rows are normalized one by one. For dims {2, 3, 4} and
  // axis 0 the transpose gives {3, 4, 2} and the flatten {12, 2}, so each row holds the 2 values
  // along the axis.
  if (singleAxis) {
    in = function_->createTranspose(name, X, toLast, "*");
    in = function_->createFlattenV1("reshapeInput", in, unsigned(rank - 1));
  } else {
    in = function_->createFlatten("reshapeInput", X, axis);
  }
  // The two builders return different node classes, so both are wrapped as NodeValue to give the
  // conditional one type.
  NodeValue normalized =
      isLog ? NodeValue(function_->createLogSoftMax(name, in, selected))
            : NodeValue(function_->createSoftMax(name, in, selected));
  Node *result;
  // The steps are undone in reverse order: first the reshape to the moved dims, then the transpose
  // back. Reshaping straight to dims would have the right size but put the elements in the wrong
  // places. The older form moved no axis, so one reshape restores it.
  if (singleAxis) {
    NodeValue back =
        function_->createReshape("reshapeOutput", normalized, movedDims, "*");
    result = function_->createTranspose(name, back, fromLast, "*");
  } else {
    result = function_->createReshape("reshapeOutput", normalized, dims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

Error ONNXModelLoader::loadSoftmax(const onnx::NodeProto &op,
                                   ArgumentMap &dict) {
  return loadSoftmaxFamily(op, dict, /* isLog */ false);
}

Error ONNXModelLoader::loadLogSoftmax(const onnx::NodeProto &op,
                                      ArgumentMap &dict) {
  return loadSoftmaxFamily(op, dict, /* isLog */ true);
}

//===----------------------------------------------------------------------===//
// ArgMin, ArgMax and ReduceL2
//===----------------------------------------------------------------------===//

namespace {
/// "keepdims", true when absent; any non-zero value is true.
Expected<bool> readKeepDims(const ArgumentMap &dict) {
  const onnx::AttributeProto *arg = findAttr(dict, "keepdims");
  if (!arg) {
    return true;
  }
  int32_t keep;
  ASSIGN_VALUE_OR_RETURN_ERR(keep, loadIntValue(arg));
  return keep != 0;
}

/// Refuses an input without dimensions, which has no axis to reduce.
Error checkHasAxis(const ONNXModelLoader &L, const onnx::NodeProto &op,
                   NodeValue X) {
  // TopK also depends on this check, since it reads the last entry of dims right after it.
  RETURN_ERR_IF_NOT(
      !X.dims().empty(), ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      L.opErrMsg(op, op.op_type() + " needs an input with dimensions."));
  return Error::success();
}
} // namespace

Error ONNXModelLoader::loadArgMinMax(const onnx::NodeProto &op,
                                     ArgumentMap &dict, bool isMin) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const int32_t R = int32_t(X.dims().size());
  // Axis 0 applies when the attribute is absent. Nothing has compared that default with the rank,
  // which is why checkHasAxis still has to run before the node is built.
  unsigned axis = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, R));
  }
  bool keepDims;
  ASSIGN_VALUE_OR_RETURN_ERR(keepDims, readKeepDims(dict));
  // Ties go to the first index; the last one cannot be asked for.
  if (const onnx::AttributeProto *arg = findAttr(dict, "select_last_index")) {
    int32_t last;
    ASSIGN_VALUE_OR_RETURN_ERR(last, loadIntValue(arg));
    RETURN_ERR_IF_NOT(last == 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "select_last_index 1 is not supported."));
  }
  RETURN_IF_ERR(checkHasAxis(*this, op, X));
  // The casts bring the two node classes to a common pointer type. Both forms yield the positions
  // as 64-bit integers, whatever the kind of the input.
  Node *node =
      isMin ? static_cast<Node *>(function_->createArgMin(
                  name, X, axis, keepDims, ElemKind::Int64ITy))
            : static_cast<Node *>(function_->createArgMax(
                  name, X, axis, keepDims, ElemKind::Int64ITy));
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadReduceL2(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const int32_t R = int32_t(X.dims().size());
  std::vector<unsigned> axes;
  // Axes may come from the attribute or from a second input. The input is read later and replaces
  // the attribute's list if both are present.
  if (const onnx::AttributeProto *arg = findAttr(dict, "axes")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axes, loadAxes<unsigned>(arg, R));
  }
  if (hasInput(op, 1)) {
    // Looked up with the form that returns null, so that the refusal can name the input and add
    // why it was not folded to a constant.
    const Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "ReduceL2 axes given as an input must be "
                                   "a constant, but '" +
                                       op.input(1) + "' is computed." +
                                       notFoldedNote(op.input(1))));
    ASSIGN_VALUE_OR_RETURN_ERR(axes, constantAxes(op, C, R));
  }
  // One sort serves two purposes: equal axes become neighbours for the check that follows, and the
  // reduction further down can walk the list from its highest axis.
  std::sort(axes.begin(), axes.end());
  RETURN_ERR_IF_NOT(std::adjacent_find(axes.begin(), axes.end()) == axes.end(),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "ReduceL2 Axes values are not unique."));
  // No axes, or an empty list of them, means a reduction over all dimensions. For a 0-D input the
  // list stays empty, the loop below does nothing, and the result is sqrt(x * x).
  if (axes.empty()) {
    for (int32_t i = 0; i < R; ++i) {
      axes.push_back(unsigned(i));
    }
  }
  bool keepDims;
  ASSIGN_VALUE_OR_RETURN_ERR(keepDims, readKeepDims(dict));

  // sqrt(sum(x * x)), one axis at a time from the highest, so that the
  // numbers of the axes still to come stay valid. A 16-bit input is
  // squared and summed in float and the norm rounded once: its squares
  // would overflow from 256 on and vanish below 1.7e-4 in float16.
  const ElemKind kind = X.getElementType();
  const bool half = kind == ElemKind::Float16Ty || kind == ElemKind::BFloat16Ty;
  // The original X stays untouched, and kind remembers its element kind for the conversion back at
  // the end.
  NodeValue x =
      half ? function_->createConvertTo(name, X, ElemKind::FloatTy)->getResult()
           : X;
  NodeValue current = function_->createMul(name, x, x);
  // For dims {2, 3, 4} and axes {0, 2} the sum over axis 2 leaves {2, 3}, and the sum over 0 then
  // leaves {3}. Starting with axis 0 would leave {3, 4}, which has no axis 2 any more.
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    current = function_->createBatchedReduceAdd(name, current, {*it});
    if (keepDims) {
      // The reduced axis comes back at once with size 1, in its old place, so {2, 3, 4} turns into
      // {2, 3, 1} and then {1, 3, 1}. Lower axes keep their numbers either way.
      current = function_->createExpandDims(name, current, {dim_t(*it)});
    }
  }
  Node *result = function_->createPow(name, current, 0.5f);
  // The output has to have the input's kind, and converting after the root means that only the
  // norm itself must fit into 16 bits.
  if (half) {
    result = function_->createConvertTo(name, result, kind);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// CumSum and TopK
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadCumSum(const onnx::NodeProto &op,
                                  ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  // An axis name that names nothing is no axis: the sums run along 0.
  int64_t axis = 0;
  // The axis is an input here, not an attribute, and a node may leave it out.
  if (op.input_size() >= 2) {
    NodeValue axisV = getNodeValueByNameOrNullNodeValue(op.input(1));
    if (axisV.getNode()) {
      auto *C = llvm::dyn_cast<Constant>(axisV.getNode());
      // The node stores the axis as a plain number, so an axis that is computed while the model
      // runs cannot be used.
      RETURN_ERR_IF_NOT(
          C, ErrorCode::UNKNOWN,
          opErrMsg(op, "Axis must be Constant" + notFoldedNote(op.input(1))));
      const Tensor &T = C->getPayload();
      // ONNX gives the axis as a scalar; a one-element vector is taken too.
      RETURN_ERR_IF_NOT(T.size() == 1 && T.dims().size() <= 1,
                        opErrMsg(op, "CumSum axis must be 0-D"),
                        ErrorValue::ErrorCode::UNKNOWN);
      // Both integer kinds are widened to 64 bits and meet in one range check below, so nothing is
      // cut off before it is tested.
      if (T.getElementType() == ElemKind::Int64ITy) {
        axis = T.getHandle<int64_t>().raw(0);
      } else if (T.getElementType() == ElemKind::Int32ITy) {
        axis = T.getHandle<int32_t>().raw(0);
      } else {
        return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                        opErrMsg(op, "The CumSum axis must be an integer."));
      }
    }
  }
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  // For the input {1, 2, 3} the plain sums are {1, 3, 6}. With exclusive they leave out the
  // element itself, {0, 1, 3}; with reverse they run from the end, {6, 5, 3}; with both they are
  // {5, 3, 0}.
  bool exclusive = false, reverse = false;
  if (const onnx::AttributeProto *arg = findAttr(dict, "exclusive")) {
    int32_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadIntValue(arg));
    exclusive = v != 0;
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "reverse")) {
    int32_t v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, loadIntValue(arg));
    reverse = v != 0;
  }
  // Placed before the range check so that a 0-D input gets a message of its own: with rank 0 no
  // axis could pass, not even the default.
  RETURN_IF_ERR(checkHasAxis(*this, op, X));
  // A negative axis counts from the last dimension.
  const int64_t rank = int64_t(X.dims().size());
  RETURN_ERR_IF_NOT(
      axis >= -rank && axis < rank,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("The CumSum axis %lld is outside [%lld, %lld] "
                             "of the input's dimensions.",
                             (long long)axis, (long long)-rank,
                             (long long)(rank - 1))));
  // The axis is resolved only here, after the range check, so that the message could show the
  // number the model gave. At rank 3, -1 becomes 2.
  CumSumNode *node = function_->createCumSum(
      name, X, axis < 0 ? axis + rank : axis, exclusive, reverse);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadGatherElements(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  // Two inputs are required: the data and the indices, whose shape is allowed to differ from the
  // data's along the axis only upwards or downwards, and elsewhere only downwards.
  RETURN_IF_ERR(checkInputCount(op, 2));
  const std::string name = loadOperatorName(op);
  NodeValue data, indices;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  RETURN_IF_ERR(checkHasAxis(*this, op, data));
  const int32_t rank = int32_t(data.dims().size());
  unsigned axis = 0;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<unsigned>(arg, rank));
  }
  const ElemKind indexKind = indices.getElementType();
  RETURN_ERR_IF_NOT(
      indexKind == ElemKind::Int64ITy || indexKind == ElemKind::Int32ITy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, strFormat("The GatherElements indices are %s, not 32- or "
                             "64-bit integers.",
                             Type::getElementName(indexKind).str().c_str())));
  // Each index picks along the axis; elsewhere the index's own coordinate
  // must lie inside the data.
  llvm::ArrayRef<dim_t> d = data.dims(), i = indices.dims();
  // Equal ranks are settled first and fits is tested at the head of the loop, so i[q] is never
  // read past the end when the indices have fewer dimensions.
  bool fits = i.size() == d.size();
  for (size_t q = 0; fits && q < d.size(); ++q) {
    // For data {3, 4} and axis 1, indices of {2, 9} fit: row numbers stay below 3, and any number
    // of picks along the axis is fine. Indices of {4, 1} do not, as there is no fourth row.
    fits = q == axis || i[q] <= d[q];
  }
  RETURN_ERR_IF_NOT(
      fits, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "The GatherElements indices must have the data's rank and "
                   "no larger extent off the axis."));
  // Constant indices are checked now; others when the function runs.
  if (auto *C = llvm::dyn_cast<Constant>(indices.getNode())) {
    const Tensor &T = C->getPayload();
    // Widened to a signed 64-bit number because it is negated below for the lower bound.
    const int64_t extent = int64_t(d[axis]);
    for (size_t j = 0, e = T.size(); j < e; ++j) {
      // A negative index counts from the end, so an extent of 4 allows -4 to 3. The handle has to
      // match the stored kind. The values are only checked, and the node gets them as they stand,
      // negative ones included.
      const int64_t w = indexKind == ElemKind::Int64ITy
                            ? T.getHandle<int64_t>().raw(j)
                            : int64_t(T.getHandle<int32_t>().raw(j));
      RETURN_ERR_IF_NOT(
          w >= -extent && w < extent, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
          opErrMsg(op, strFormat("The GatherElements index %lld is outside "
                                 "[%lld, %lld) of axis %u.",
                                 (long long)w, (long long)-extent,
                                 (long long)extent, axis)));
    }
  }
  GatherElementsNode *node =
      function_->createGatherElements(name, data, indices, axis);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadTopK(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue X;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNodeValueByName(op.input(0)));
  const int32_t R = int32_t(X.dims().size());
  RETURN_ERR_IF_NOT(op.input_size() <= 2,
                    opErrMsg(op, strFormat("TopK: Maximum number of inputs is "
                                           "2, but found input size %d ",
                                           op.input_size())),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Kept in 64 bits until the range check, so a k beyond 32 bits is refused there and not cut to a
  // small number that passes.
  int64_t k;
  // The number of inputs alone decides where k is read from: with two inputs a 'k' attribute is
  // not consulted, with one it is required.
  if (op.input_size() == 2) {
    Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C, ErrorCode::UNKNOWN,
                      opErrMsg(op, "TopK: Non-constant k is not supported by "
                                   "Tarq." +
                                       notFoldedNote(op.input(1))));
    const ElemKind kind = C->getPayload().getElementType();
    RETURN_ERR_IF_NOT(
        kind == ElemKind::Int64ITy,
        opErrMsg(op, strFormat("TopK: k input must be of type Int64, but found "
                               "input type '%s' ",
                               Type::getElementName(kind).str().c_str())),
        ErrorValue::ErrorCode::UNKNOWN);
    // Element 0 is read as k just below, and an empty tensor has none.
    RETURN_ERR_IF_NOT(C->getPayload().size() > 0,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "TopK: the k input holds no element."));
    k = C->getPayload().getHandle<int64_t>().raw(0);
  } else {
    const onnx::AttributeProto *arg = findAttr(dict, "k");
    RETURN_ERR_IF_NOT(arg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "TopK needs k as an input or an "
                                   "attribute."));
    int32_t kAttr;
    ASSIGN_VALUE_OR_RETURN_ERR(kAttr, loadIntValue(arg));
    k = kAttr;
  }
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    int32_t axis;
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadAxis<int32_t>(arg, R));
    // The builder call takes no axis and selects along the last dimension. At rank 3 this accepts
    // 2, and -1 too if loadAxis has resolved it.
    RETURN_ERR_IF_NOT(axis == R - 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, strFormat("TopK: Currently only support "
                                             "axis %d being last dimension %d ",
                                             axis, R - 1)));
  }
  // "sorted" 0 lets the values come in any order, the node's sorted one
  // included.
  (void)findAttr(dict, "sorted");
  // The node yields the largest values; the smallest cannot be asked for.
  if (const onnx::AttributeProto *arg = findAttr(dict, "largest")) {
    int32_t largest;
    ASSIGN_VALUE_OR_RETURN_ERR(largest, loadIntValue(arg));
    RETURN_ERR_IF_NOT(largest != 0,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "TopK with largest=0 (the k smallest "
                                   "values) is not supported."));
  }
  // Has to run before the last dimension is read, since back() on empty dims is not valid.
  RETURN_IF_ERR(checkHasAxis(*this, op, X));
  const dim_t last = X.dims().back();
  // Testing k >= 1 first keeps the cast to unsigned meaningful. With a last dimension of 5, k may
  // be 1 to 5, and with one of size 0 no k passes. The upper bound also means that k fits the
  // unsigned the builder takes.
  RETURN_ERR_IF_NOT(
      k >= 1 && uint64_t(k) <= last, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("TopK: k %ld must lie in [1, %u], the size of the "
                             "last dimension.",
                             long(k), last)));
  // The node has two results, the values and their indices, so a third output name would have
  // nothing to refer to. Fewer names are accepted here.
  RETURN_ERR_IF_NOT(op.output_size() <= 2,
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, strFormat("TopK has two results, but the node "
                                           "names %d outputs.",
                                           op.output_size())));
  TopKNode *node = function_->createTopK(name, X, unsigned(k));
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

} // namespace tarq
