// The weights of Caffe2 models: the fill operators of the weights network
// (and of the network description), the typing of tensor descriptions and
// the requantization of quantized weights to a narrower range.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "Caffe2OperatorSupport.h"

#include "tarq/Base/Float16.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/Support/ErrorHandling.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tarq {

using namespace caffe2_operators;

namespace {

/// The most bytes a fill without literal values (UniformFill) may make:
/// its size comes from the model alone.
constexpr uint64_t maxGeneratedWeightBytes = uint64_t(1) << 30;

/// The shared check of quantization parameters, for a weight \p name.
Error checkWeightQuantParams(const std::string &name, ElemKind kind,
                             double scale, double offset) {
  // Scale and offset are taken as double, so a caller can have the model's own number checked
  // before it is narrowed to float or int32_t.
  return quantization::checkQuantizationParams(
      kind, scale, offset, name,
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
}

/// The dims of a tensor description: every extent in [1, 2^32 - 1], at
/// most six of them.
Expected<ShapeVector>
describedDims(const google::protobuf::RepeatedField<int64_t> &dims,
              const std::string &name, const char *zeroMessage) {
  // The count is tested before the loop, so out cannot grow past maxTensorDimensions.
  RETURN_ERR_IF_NOT(dims.size() <= int(maxTensorDimensions),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    strFormat("The tensor %s has %d dimensions, more than %u",
                              name.c_str(), dims.size(), maxTensorDimensions));
  ShapeVector out;
  for (int64_t d : dims) {
    // Zero gets its own test because each caller words that error differently; negative and
    // oversized extents share the test below.
    RETURN_ERR_IF_NOT(d != 0, zeroMessage, ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(
        d > 0 && uint64_t(d) <= maxDim,
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        strFormat("The tensor %s has the dimension %lld, outside [1, "
                  "4294967295]",
                  name.c_str(), (long long)d));
    // The narrowing loses nothing: d lies in [1, maxDim] at this point.
    out.push_back(dim_t(d));
  }
  return out;
}

} // namespace

//===----------------------------------------------------------------------===//
// Requantization
//===----------------------------------------------------------------------===//

template <typename T>
Error rescaleQTensor(const Tensor &src, Tensor &dest, float newMin,
                     float newMax, llvm::StringRef what) {
  // Each element is turned into its real value with the parameters of src, then quantized again
  // with parameters chosen for [newMin, newMax]; values outside the new range saturate. T must be
  // the storage type of src's element kind, as the buffers are reinterpreted without a check. dest
  // must be another tensor than src, because it is reset before src is read.
  const Type &srcTy = src.getType();
  const ElemKind kind = srcTy.getElementType();
  // The element kind stays as it was; only scale and offset change, so dest has the same dims and
  // element width as src.
  const TensorQuantizationParams p = quantization::chooseQuantizationParams(
      {newMin, newMax}, quantization::Schema::Asymmetric, kind);
  // A second copy of a tensor whose size the file gave.
  RETURN_IF_ERR(dest.tryReset(Type(kind, srcTy.dims(), p.scale, p.offset),
                              what));
  const float s0 = srcTy.getScale();
  // The offset is widened to 64 bits so that the subtraction in the loop cannot overflow for
  // int32_t elements: 2147483647 minus an offset of -1 is 2147483648, which 32 bits cannot hold.
  const int64_t o0 = srcTy.getOffset();
  const T *in = reinterpret_cast<const T *>(src.getUnsafePtr());
  T *out = reinterpret_cast<T *>(dest.getUnsafePtr());
  // The clamp happens in floating point: converting a value beyond int64
  // to an integer is undefined.
  const float lo = float(std::numeric_limits<T>::min());
  // For int32_t this is not exact: 2147483647 becomes the float 2147483648, one more than T can
  // hold. The integer clamp in the loop takes care of that last step.
  const float hi = float(std::numeric_limits<T>::max());
  for (size_t i = 0, e = src.size(); i < e; ++i) {
    // With s0 = 0.5 and o0 = 10, a stored 30 is the real value 10. With a new scale of 0.25 and a
    // new offset of -20 it becomes 10 / 0.25 - 20 = 20.
    const float r = float(int64_t(in[i]) - o0) * s0;
    float f = r / p.scale + float(p.offset);
    // A NaN would pass through the clamp below, since std::max and std::min return their first
    // argument when the comparison is false, and converting it to an integer is undefined. The
    // stored integer becomes 0, which means real zero only if the new offset is 0.
    if (std::isnan(f)) {
      f = 0.0f;
    }
    // Clamping comes before rounding and conversion, so infinities end at the limits too. In the
    // default rounding mode ties go to the even integer: 2.5 gives 2 and 3.5 gives 4.
    f = std::nearbyint(std::min(std::max(f, lo), hi));
    // Needed for int32_t, where f may be 2147483648 after the float clamp; here it comes down to
    // 2147483647. For the narrower types the float limits are exact and this changes nothing.
    const int64_t q = std::min<int64_t>(
        std::max<int64_t>(int64_t(f), std::numeric_limits<T>::min()),
        std::numeric_limits<T>::max());
    out[i] = T(q);
  }
  return Error::success();
}

// The template body is in a .cpp file, so other translation units can link only to the
// instantiations listed here. A further storage type needs its own line.
template Error rescaleQTensor<int8_t>(const Tensor &, Tensor &, float, float,
                                      llvm::StringRef);
template Error rescaleQTensor<int16_t>(const Tensor &, Tensor &, float, float,
                                       llvm::StringRef);
template Error rescaleQTensor<int32_t>(const Tensor &, Tensor &, float, float,
                                       llvm::StringRef);

//===----------------------------------------------------------------------===//
// Tensor descriptions
//===----------------------------------------------------------------------===//

Expected<LoadWeightResult>
Caffe2ModelLoader::createAndSetTensorType(const caffe2::TensorProto &in) {
  // Builds a result from the dims and data type alone. Extents of zero are refused here, while a
  // fill whose shape comes from an input may have them.
  ShapeVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(
      dims, describedDims(in.dims(), in.name(), "0 dimension is not supported"));
  ElemKind kind;
  bool quantized = false;
  switch (in.data_type()) {
  case caffe2::TensorProto::FLOAT:
    kind = ElemKind::FloatTy;
    break;
  case caffe2::TensorProto::INT32:
    kind = ElemKind::Int32ITy;
    break;
  // An unsigned tensor keeps its unsigned kind in this overload; the QTensorProto overload turns
  // the same data type into Int8QTy.
  case caffe2::TensorProto::UINT8:
    kind = ElemKind::UInt8QTy;
    quantized = true;
    break;
  case caffe2::TensorProto::INT8:
    kind = ElemKind::Int8QTy;
    quantized = true;
    break;
  case caffe2::TensorProto::INT64:
    kind = ElemKind::Int64ITy;
    break;
  case caffe2::TensorProto::FLOAT16:
    kind = ElemKind::Float16Ty;
    break;
  default:
    return MAKE_ERR(
        ErrorCode::UNKNOWN,
        strFormat("FP32/16, Int32/64, Int8/Uint8 are supported. Got type %s "
                  "for tensor %s.",
                  caffe2::TensorProto::DataType_Name(in.data_type()).c_str(),
                  in.name().c_str()));
  }
  // describedDims limits each extent by itself. The check of the shape together with its element
  // kind has to wait until the switch has chosen the kind.
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  LoadWeightResult result;
  // A quantized Type needs a scale and an offset, and none are read from this description. With
  // 1.0 and 0 the real value equals the stored integer.
  result.type = quantized ? Type(kind, dims, 1.0f, 0) : Type(kind, dims);
  // Only the type is read: described tensors carry no data.
  result.tensor = std::make_unique<Tensor>();
  return result;
}

// Describes a quantized tensor. A single scale and bias go into the type itself. Several pairs go
// into the separate tensors result.scales and result.offsets, one element per pair, and the type
// is then built from the neutral scale 1.0 and offset 0.
Expected<LoadWeightResult>
Caffe2ModelLoader::createAndSetTensorType(const caffe2::QTensorProto &in) {
  const std::string &name = in.name();
  ShapeVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(
      dims, describedDims(in.dims(), name, "0 dimension qtensor is not "
                                           "supported"));
  // Required even when there is a single scale and the axis selects nothing.
  RETURN_ERR_IF_NOT(in.axis() == 1, "axis must be 1", ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(in.scales_size() > 0, "No qparams found",
                    ErrorCode::UNKNOWN);
  // Together with the test above this guarantees that biases(i) exists for each scale index used
  // below.
  RETURN_ERR_IF_NOT(in.scales_size() == in.biases_size(),
                    "Found a different number of biases and scales",
                    ErrorCode::UNKNOWN);
  // kind is the element kind of the resulting type, storedKind the one in which the file expresses
  // its biases. They differ for UINT8: a bias of 200 is valid there but lies outside the int8
  // range, so the parameter checks are given storedKind.
  ElemKind kind;
  ElemKind storedKind;
  switch (in.data_type()) {
  case caffe2::TensorProto::INT8:
    kind = storedKind = ElemKind::Int8QTy;
    break;
  case caffe2::TensorProto::UINT8:
    kind = ElemKind::Int8QTy;
    storedKind = ElemKind::UInt8QTy;
    break;
  case caffe2::TensorProto::INT32:
    kind = storedKind = ElemKind::Int32QTy;
    break;
  default:
    return MAKE_ERR("Only int8, uint8, and int32 qtensors are supported",
                    ErrorCode::UNKNOWN);
  }
  RETURN_IF_ERR(checkTypeShape(kind, dims));

  LoadWeightResult result;
  float scale = 1.0f;
  int32_t offset = 0;
  if (in.scales_size() == 1) {
    // The check runs on the doubles, ahead of the casts, because converting a double that int32_t
    // cannot hold is undefined. The bias is truncated first so that the checked number is the one
    // the cast yields: 3.9 is checked, and kept, as 3.
    RETURN_IF_ERR(checkWeightQuantParams(name, storedKind, in.scales(0),
                                         std::trunc(in.biases(0))));
    scale = float(in.scales(0));
    offset = int32_t(in.biases(0));
  } else {
    // Only the vector form is refused when the map is set; a tensor with one scale and bias is
    // still accepted.
    RETURN_ERR_IF_NOT(!originNameToTQPMap_,
                      "Unsupported loading of uniqued qparams for vector of "
                      "scales/biases for " +
                          name);
    const dim_t n = dim_t(in.scales_size());
    result.scales = std::make_unique<Tensor>();
    result.offsets = std::make_unique<Tensor>();
    RETURN_IF_ERR(result.scales->tryReset(Type(ElemKind::FloatTy, {n}),
                                          "the scales of tensor " + name));
    RETURN_IF_ERR(result.offsets->tryReset(Type(ElemKind::Int32ITy, {n}),
                                           "the offsets of tensor " + name));
    auto S = result.scales->getHandle<float>();
    auto O = result.offsets->getHandle<int32_t>();
    // Every pair is checked before it is written. A bad pair ends the load, and the partly filled
    // tensors are released along with result.
    for (dim_t i = 0; i < n; ++i) {
      const double bias = std::trunc(in.biases(int(i)));
      RETURN_IF_ERR(
          checkWeightQuantParams(name, storedKind, in.scales(int(i)), bias));
      S.raw(i) = float(in.scales(int(i)));
      O.raw(i) = int32_t(bias);
    }
  }
  // True for INT32 as well as for UINT8. The scale and offset handed to loadQuantTy are still
  // those read from the file, with no shift applied in this method.
  const bool shift = in.data_type() != caffe2::TensorProto::INT8;
  TypeRef T;
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(name, kind, dims, scale, offset,
                                            shift, /* skipFP16Clip */ false));
  result.type = *T;
  result.tensor = std::make_unique<Tensor>();
  return result;
}

//===----------------------------------------------------------------------===//
// Fill operators
//===----------------------------------------------------------------------===//

Expected<ShapeVector>
Caffe2ModelLoader::getFillShape(const caffe2::OperatorDef &op,
                                const ArgumentMap &dict,
                                NodeValue *inputValue) {
  // The shape has three possible sources, in this order: the "shape" argument, the values held by
  // the first input if "input_as_shape" is nonzero, or else the dims of the first input.
  // *inputValue is written in the last case only, so a caller can tell from an untouched value
  // that no input is there to reuse.
  ShapeVector shape;
  if (const caffe2::Argument *arg = findArg(dict, "shape")) {
    std::vector<dim_t> dims;
    ASSIGN_VALUE_OR_RETURN_ERR(dims, getShape<dim_t>(arg, false));
    shape.assign(dims.begin(), dims.end());
  } else {
    // Both remaining sources read op.input(0), so an operator without inputs has to stop here.
    RETURN_ERR_IF_NOT(op.input_size() > 0,
                      "If no shape provided, must have input shape.",
                      ErrorCode::UNKNOWN);
    int32_t asShape;
    ASSIGN_VALUE_OR_RETURN_ERR(asShape, getIntOr(dict, "input_as_shape", 0));
    if (asShape) {
      Constant *C;
      // The values are needed while the model is being loaded, so the input must be a constant and
      // not the result of another node.
      ASSIGN_VALUE_OR_RETURN_ERR(C, getConstantByName(op.input(0)));
      RETURN_ERR_IF_NOT(C->getOutput().dims().size() == 1,
                        opErrMsg(op, "Input must be 1D tensor."),
                        ErrorCode::UNKNOWN);
      RETURN_ERR_IF_NOT(C->getOutput().getElementType() == ElemKind::Int64ITy,
                        opErrMsg(op, "Input must be of int64 type."),
                        ErrorCode::UNKNOWN);
      auto H = C->getPayload().getHandle<int64_t>();
      for (size_t i = 0, e = H.size(); i < e; ++i) {
        // Each element is one extent: the input {2, 0, 5} gives a shape of three dimensions with
        // no elements. Zero is allowed here, unlike in describedDims.
        const int64_t d = H.raw(i);
        RETURN_ERR_IF_NOT(
            d >= 0 && uint64_t(d) <= maxDim,
            ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
            opErrMsg(op, strFormat("The shape input holds %lld, outside [0, "
                                   "4294967295].",
                                   (long long)d)));
        // Tested before the append, so a seventh entry fails and the shape does not grow beyond
        // the limit.
        RETURN_ERR_IF_NOT(shape.size() < maxTensorDimensions,
                          ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                          opErrMsg(op, "The shape input has more than six "
                                       "dimensions."));
        shape.push_back(dim_t(d));
      }
    } else {
      NodeValue in;
      ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
      shape.assign(in.dims().begin(), in.dims().end());
      if (inputValue) {
        *inputValue = in;
      }
    }
  }
  return shape;
}

// Fills one constant from the literal values in the operator. The order matters: the shape is
// checked, then the number of values is compared with it, and only then is memory requested.
Error Caffe2ModelLoader::loadGivenTensorFill(FillOp member,
                                             const caffe2::OperatorDef &op,
                                             const ArgumentMap &dict) {
  std::vector<dim_t> dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims,
                             getShape<dim_t>(findArg(dict, "shape"), true));
  // Only output(0) is registered below. The byte string and Int8 fills loop over their outputs
  // instead.
  RETURN_ERR_IF_NOT(
      op.output_size() == 1, ErrorCode::UNKNOWN,
      opErrMsg(op, strFormat("GivenTensorFill must have exactly 1 output, but "
                             "found %d ",
                             op.output_size())));
  ElemKind kind = ElemKind::FloatTy;
  switch (member) {
  case FillOp::GivenTensorFp16Fill:
    kind = ElemKind::Float16Ty;
    break;
  case FillOp::GivenTensorIntFill:
    kind = ElemKind::Int32ITy;
    break;
  case FillOp::GivenTensorInt64Fill:
    kind = ElemKind::Int64ITy;
    break;
  case FillOp::GivenTensorFill:
    break;
  // loadFill sends these members to other methods. They are spelled out in place of a default so
  // that a compiler can point out a newly added member that is not handled here.
  case FillOp::GivenTensorByteStringToUInt8Fill:
  case FillOp::Int8GivenTensorFill:
  case FillOp::Int8GivenIntTensorFill:
  case FillOp::ConstantFill:
  case FillOp::UniformFill:
  case FillOp::GaussianFill:
    llvm_unreachable("a fill without given values of a plain kind");
  }
  RETURN_IF_ERR(checkShape(op, kind, dims));
  const caffe2::Argument *values = findArg(dict, "values");
  RETURN_ERR_IF_NOT(values, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "The fill has no \"values\" argument."));
  uint64_t count;
  elementCount(dims, count);
  // Half precision values are also given as 32-bit floats in "floats" and are narrowed when
  // stored; both integer kinds use "ints".
  const bool isFloat = kind == ElemKind::FloatTy || kind == ElemKind::Float16Ty;
  // A shape of {2, 3} needs exactly 6 values. Too many are refused just like too few, and values
  // in the wrong field count as none.
  const uint64_t given =
      uint64_t(isFloat ? values->floats_size() : values->ints_size());
  // Checked before the tensor exists: the shape alone may ask for any size.
  RETURN_ERR_IF_NOT(given == count, ErrorCode::UNKNOWN,
                    strFormat("Wrong number of values for GivenTensorFill (%lu "
                              "given, %lu expected)",
                              (unsigned long)given, (unsigned long)count));
  Tensor T;
  RETURN_IF_ERR(T.tryReset(Type(kind, dims), "tensor " + op.output(0)));
  switch (kind) {
  case ElemKind::FloatTy: {
    auto H = T.getHandle<float>();
    // The int index cannot overflow: count equals the size of a protobuf field, which is itself an
    // int.
    for (size_t i = 0; i < count; ++i) {
      H.raw(i) = values->floats(int(i));
    }
    break;
  }
  case ElemKind::Float16Ty: {
    auto H = T.getHandle<float16>();
    for (size_t i = 0; i < count; ++i) {
      H.raw(i) = float16(values->floats(int(i)));
    }
    break;
  }
  case ElemKind::Int32ITy: {
    auto H = T.getHandle<int32_t>();
    for (size_t i = 0; i < count; ++i) {
      // The "ints" field is 64 bits wide for all integer fills. Without this test 4294967296 would
      // be stored as 0.
      const int64_t v = values->ints(int(i));
      RETURN_ERR_IF_NOT(detail::fitsIn<int32_t>(v),
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                        opErrMsg(op, strFormat("The value %lld does not fit "
                                               "32 bits.",
                                               (long long)v)));
      H.raw(i) = int32_t(v);
    }
    break;
  }
  // Only Int64ITy is left here, and its values need no range test.
  default: {
    auto H = T.getHandle<int64_t>();
    for (size_t i = 0; i < count; ++i) {
      H.raw(i) = values->ints(int(i));
    }
    break;
  }
  }
  return createAndRegisterConstant(op.output(0), std::move(T), "*");
}

// Gives every output its own tensor with the same bytes. The bytes are stored as they are, without
// the shift by 128 that loadInt8GivenFill applies.
Error Caffe2ModelLoader::loadByteStringFill(const caffe2::OperatorDef &op,
                                            const ArgumentMap &dict) {
  for (const std::string &name : op.output()) {
    // An existing constant of this name is kept. The arguments are read after this point, so they
    // are not examined at all if every output already has its constant.
    if (getConstantByNameOrNull(name)) {
      continue;
    }
    std::vector<dim_t> dims;
    ASSIGN_VALUE_OR_RETURN_ERR(dims,
                               getShape<dim_t>(findArg(dict, "shape"), false));
    RETURN_IF_ERR(checkShape(op, ElemKind::UInt8QTy, dims));
    const caffe2::Argument *values = findArg(dict, "values");
    // The bytes come from the repeated field "strings" and must be its single entry;
    // Int8GivenTensorFill reads the singular field "s".
    RETURN_ERR_IF_NOT(
        values && values->strings_size() == 1,
        "Expect single string input for GivenTensorByteStringToUInt8Fill",
        ErrorCode::UNKNOWN);
    const std::string &bytes = values->strings(0);
    uint64_t count;
    elementCount(dims, count);
    // One byte per element: a shape of {2, 4} needs a string of 8 bytes. The copy below relies on
    // this equality to stay within both buffers.
    RETURN_ERR_IF_NOT(bytes.size() == count, ErrorCode::UNKNOWN,
                      strFormat("The number of serialized values (%li) does "
                                "not match the size of the tensor (%li).",
                                long(bytes.size()), long(count)));
    Tensor T;
    RETURN_IF_ERR(
        T.tryReset(Type(ElemKind::UInt8QTy, dims, 0.0f, 0), "tensor " + name));
    // An empty tensor may have no buffer, and memcpy with a null pointer is undefined even for
    // zero bytes.
    if (count) {
      std::memcpy(T.getUnsafePtr(), bytes.data(), count);
    }
    RETURN_IF_ERR(createAndRegisterConstant(name, std::move(T), "*"));
  }
  return Error::success();
}

// Per output without a constant: check the parameters, build the type, store the values under it,
// and only then narrow the range if clipping is on. Both quantized kinds share this path and
// differ in where the values are and how they are converted.
Error Caffe2ModelLoader::loadInt8GivenFill(FillOp member,
                                           const caffe2::OperatorDef &op,
                                           const ArgumentMap &dict) {
  // Int8GivenTensorFill holds its bytes in a string, Int8GivenIntTensorFill
  // its i32 values in "ints".
  const bool isInt8 = member == FillOp::Int8GivenTensorFill;
  const ElemKind kind = isInt8 ? ElemKind::Int8QTy : ElemKind::Int32QTy;
  for (const std::string &name : op.output()) {
    if (getConstantByNameOrNull(name)) {
      continue;
    }
    std::vector<dim_t> dims;
    ASSIGN_VALUE_OR_RETURN_ERR(dims,
                               getShape<dim_t>(findArg(dict, "shape"), false));
    RETURN_IF_ERR(checkShape(op, kind, dims));
    const caffe2::Argument *zeroPoint = findArg(dict, "Y_zero_point");
    RETURN_ERR_IF_NOT(zeroPoint, "missing zero point for quantized output type",
                      ErrorCode::UNKNOWN);
    const caffe2::Argument *scaleArg = findArg(dict, "Y_scale");
    RETURN_ERR_IF_NOT(scaleArg, "missing Y_scale for quantized output type",
                      ErrorCode::UNKNOWN);
    float scale;
    ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
    int32_t offset;
    ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(zeroPoint));
    // For the byte form the zero point is still in the unsigned terms of the file. The common
    // value 128 fits uint8 but not int8, hence UInt8QTy here although the tensor will be Int8QTy.
    RETURN_IF_ERR(checkWeightQuantParams(
        name, isInt8 ? ElemKind::UInt8QTy : kind, scale, offset));
    TypeRef ty;
    // Clipping is skipped for the type because the values about to be stored belong to the
    // unclipped parameters. Changing scale and offset alone would change what they mean; the step
    // after the copy converts values and parameters together.
    ASSIGN_VALUE_OR_RETURN_ERR(
        ty, Base::loadQuantTy(name, kind, dims, dict,
                              /* skipClipQuantRangeToFP16 */ true));
    const caffe2::Argument *values = findArg(dict, "values");
    RETURN_ERR_IF_NOT(values, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "The fill has no \"values\" argument."));
    uint64_t count;
    elementCount(dims, count);
    const uint64_t given =
        isInt8 ? uint64_t(values->s().size()) : uint64_t(values->ints_size());
    RETURN_ERR_IF_NOT(given == count, ErrorCode::UNKNOWN,
                      strFormat("The number of serialized values (%li) does "
                                "not match the size of the tensor (%li).",
                                long(given), long(count)));
    Tensor T;
    RETURN_IF_ERR(T.tryReset(*ty, "tensor " + name));
    if (isInt8) {
      auto H = T.getHandle<int8_t>();
      const std::string &bytes = values->s();
      for (size_t i = 0; i < count; ++i) {
        // Maps 0 to -128, 128 to 0 and 255 to 127. The cast to uint8_t comes first because char
        // may be signed, which would make byte 255 a -1. The real values are kept only if the
        // offset in ty has moved by the same 128.
        H.raw(i) = int8_t(int(uint8_t(bytes[i])) - 128);
      }
    } else {
      auto H = T.getHandle<int32_t>();
      for (size_t i = 0; i < count; ++i) {
        const int64_t v = values->ints(int(i));
        RETURN_ERR_IF_NOT(detail::fitsIn<int32_t>(v),
                          ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                          opErrMsg(op, strFormat("The value %lld does not fit "
                                                 "32 bits.",
                                                 (long long)v)));
        H.raw(i) = int32_t(v);
      }
    }
    // The real range of the type is intersected with the limits of half precision. An int8 tensor
    // with scale 0.1 and offset 0 covers -12.8 to 12.7 and is left alone; with scale 1000 it
    // covers -128000 to 127000 and has to be rescaled.
    if (clipQuantRangeToFP16_) {
      const auto range =
          getQuantizedValueRange(ty->getScale(), ty->getOffset(), kind);
      const float lo = std::max(range.first, kMinFP16);
      const float hi = std::min(range.second, kMaxFP16);
      if (lo != range.first || hi != range.second || std::isnan(lo) ||
          std::isnan(hi)) {
        Tensor clipped;
        const std::string what = "the clipped tensor " + name;
        RETURN_IF_ERR(isInt8
                          ? rescaleQTensor<int8_t>(T, clipped, lo, hi, what)
                          : rescaleQTensor<int32_t>(T, clipped, lo, hi, what));
        // From here on the type of T differs from ty: the constant is registered with the scale
        // and offset that rescaleQTensor chose.
        T = std::move(clipped);
      }
    }
    RETURN_IF_ERR(createAndRegisterConstant(name, std::move(T), "*"));
  }
  return Error::success();
}

// Produces a splat node where a float can hold the value exactly, and a filled constant otherwise.
// An output that already has a constant is left as it is.
Error Caffe2ModelLoader::loadConstantFill(const caffe2::OperatorDef &op,
                                          const ArgumentMap &dict) {
  RETURN_IF_ERR(checkOutputs(op));
  if (getConstantByNameOrNull(op.output(0))) {
    return Error::success();
  }
  ShapeVector shape;
  ASSIGN_VALUE_OR_RETURN_ERR(shape, getFillShape(op, dict, nullptr));
  int32_t dtype;
  ASSIGN_VALUE_OR_RETURN_ERR(dtype, getIntOr(dict, "dtype", 1));
  ElemKind kind;
  switch (dtype) {
  case caffe2::TensorProto::FLOAT:
    kind = ElemKind::FloatTy;
    break;
  case caffe2::TensorProto::INT32:
    kind = ElemKind::Int32ITy;
    break;
  // Booleans are widened to 64-bit integers, so later code sees Int64ITy for both.
  case caffe2::TensorProto::BOOL:
  case caffe2::TensorProto::INT64:
    kind = ElemKind::Int64ITy;
    break;
  default:
    return MAKE_ERR("Unsupported datatype for ConstantFill.",
                    ErrorCode::UNKNOWN);
  }
  RETURN_IF_ERR(checkShape(op, kind, shape));
  const caffe2::Argument *valueArg = findArg(dict, "value");
  float floatValue = 0.0f;
  int64_t intValue = 0;
  // The value is read from the field that matches the kind, "f" for floats and "i" for integers.
  // If that field is not set, the fill is zero.
  if (kind == ElemKind::FloatTy) {
    if (valueArg && valueArg->has_f()) {
      floatValue = valueArg->f();
    }
  } else if (valueArg && valueArg->has_i()) {
    // The whole 64-bit value: a float holds integers exactly only up to
    // 2^24.
    intValue = valueArg->i();
    RETURN_ERR_IF_NOT(kind == ElemKind::Int64ITy ||
                          detail::fitsIn<int32_t>(intValue),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                      opErrMsg(op, strFormat("The value %lld does not fit 32 "
                                             "bits.",
                                             (long long)intValue)));
    floatValue = float(intValue);
  }
  TypeRef ty = module_.uniqueType(kind, shape);
  const std::string opName = loadOperatorName(op);
  // The round trip through float shows whether the splat would be exact. 16777216 comes back
  // unchanged and stays a splat; 16777217 comes back as 16777216 and takes the constant path.
  if (kind == ElemKind::FloatTy || int64_t(floatValue) == intValue) {
    SplatNode *splat = function_->createSplat(opName, ty, floatValue);
    return addNodeAsOutput(op, splat);
  }
  // An integer that a splat's float would round becomes a constant.
  uint64_t count;
  elementCount(shape, count);
  // A splat holds one value whatever its shape, but this path writes out every element, and no
  // literal data in the model bounds their number. For Int64ITy the limit is 134217728 elements.
  RETURN_ERR_IF_NOT(count * ty->getElementSize() <= maxGeneratedWeightBytes,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, strFormat("The fill of %s is too large.",
                                           ty->toString().c_str())));
  Tensor T;
  RETURN_IF_ERR(T.tryReset(*ty, "tensor " + op.output(0)));
  if (kind == ElemKind::Int32ITy) {
    T.getHandle<int32_t>().clear(int32_t(intValue));
  } else {
    T.getHandle<int64_t>().clear(intValue);
  }
  return createAndRegisterConstant(op.output(0), std::move(T), "*");
}

// Draws the values while loading and registers them as a constant, so no random node enters the
// function.
Error Caffe2ModelLoader::loadUniformFill(const caffe2::OperatorDef &op,
                                         const ArgumentMap &dict) {
  RETURN_IF_ERR(checkOutputs(op));
  ShapeVector shape;
  ASSIGN_VALUE_OR_RETURN_ERR(shape, getFillShape(op, dict, nullptr));
  RETURN_IF_ERR(checkShape(op, ElemKind::FloatTy, shape));
  uint64_t count;
  elementCount(shape, count);
  // Dividing the limit avoids a multiplication that could overflow; it allows 268435456 floats.
  // The test has to precede the allocation, since the shape is all that sets the size.
  RETURN_ERR_IF_NOT(count <= maxGeneratedWeightBytes / sizeof(float),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, strFormat("A fill of %lu elements is too "
                                           "large.",
                                           (unsigned long)count)));
  const caffe2::Argument *minArg = findArg(dict, "min");
  const caffe2::Argument *maxArg = findArg(dict, "max");
  RETURN_ERR_IF_NOT(minArg && maxArg,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "UniformFill needs the arguments \"min\" and "
                                 "\"max\"."));
  float lo, hi;
  ASSIGN_VALUE_OR_RETURN_ERR(lo, loadFloatValue(minArg));
  ASSIGN_VALUE_OR_RETURN_ERR(hi, loadFloatValue(maxArg));
  Tensor T;
  RETURN_IF_ERR(
      T.tryReset(Type(ElemKind::FloatTy, shape), "tensor " + op.output(0)));
  auto H = T.getHandle<float>();
  // A reference to the generator of the module, not a copy. Each fill advances it, so the values
  // depend on what was drawn before and change if operators are loaded in another order.
  PseudoRNG &rng = module_.getPRNG();
  for (size_t i = 0; i < count; ++i) {
    H.raw(i) = float(rng.nextRandReal(lo, hi));
  }
  return createAndRegisterConstant(op.output(0), std::move(T), "*");
}

// Unlike the uniform fill, this adds a node that makes the values when the function runs; only its
// seed is drawn here.
Error Caffe2ModelLoader::loadGaussianFill(const caffe2::OperatorDef &op,
                                          const ArgumentMap &dict) {
  RETURN_IF_ERR(checkOutputs(op));
  if (getConstantByNameOrNull(op.output(0))) {
    return Error::success();
  }
  NodeValue input;
  ShapeVector shape;
  ASSIGN_VALUE_OR_RETURN_ERR(shape, getFillShape(op, dict, &input));
  // "extra_shape" counts only if the shape came from an input, and it is appended at the end:
  // input dims {2, 3} with an extra {4} give {2, 3, 4}.
  if (!findArg(dict, "shape")) {
    if (const caffe2::Argument *extra = findArg(dict, "extra_shape")) {
      std::vector<dim_t> more;
      ASSIGN_VALUE_OR_RETURN_ERR(more, getShape<dim_t>(extra, false));
      RETURN_ERR_IF_NOT(shape.size() + more.size() <= maxTensorDimensions,
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                        opErrMsg(op, "The fill has more than six "
                                     "dimensions."));
      shape.append(more.begin(), more.end());
    }
  }
  RETURN_IF_ERR(checkShape(op, ElemKind::FloatTy, shape));
  const caffe2::Argument *meanArg = findArg(dict, "mean");
  const caffe2::Argument *stdArg = findArg(dict, "std");
  RETURN_ERR_IF_NOT(meanArg && stdArg,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "GaussianFill needs the arguments \"mean\" "
                                 "and \"std\"."));
  float mean, scale;
  ASSIGN_VALUE_OR_RETURN_ERR(mean, loadFloatValue(meanArg));
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(stdArg));
  const std::string opName = loadOperatorName(op);
  // The node takes its shape from an input. A zero splat stands in when getFillShape returned
  // none, as with a "shape" argument or "input_as_shape", or when "extra_shape" made the wanted
  // shape differ from the input's.
  if (!input.getNode() || input.dims() != llvm::ArrayRef<dim_t>(shape)) {
    input = function_->createSplat("in", module_.uniqueType(ElemKind::FloatTy,
                                                            shape),
                                   0.0f);
  }
  // The seed is new on every load, so two loads of the same model give different noise. As a float
  // it keeps only about 24 significant bits of the drawn number.
  std::random_device device("default");
  const float seed = float(device());
  GaussianFillNode *fill =
      function_->createGaussianFill(opName, input, mean, scale, seed);
  // A reused input is compared by dims only, so its element kind is open. The conversion fixes the
  // output as FloatTy with the wanted shape.
  ConvertToNode *convert = function_->createConvertTo(
      opName + ".ConvertOutput", fill->getResult(),
      module_.uniqueType(ElemKind::FloatTy, shape));
  return addNodeAsOutput(op, convert);
}

// Routes each member to its handler. The member is passed on only where one handler serves several
// of them and must still choose a kind.
Error Caffe2ModelLoader::loadFill(FillOp member, const caffe2::OperatorDef &op,
                                  const ArgumentMap &dict) {
  switch (member) {
  case FillOp::GivenTensorFill:
  case FillOp::GivenTensorFp16Fill:
  case FillOp::GivenTensorIntFill:
  case FillOp::GivenTensorInt64Fill:
    return loadGivenTensorFill(member, op, dict);
  case FillOp::GivenTensorByteStringToUInt8Fill:
    return loadByteStringFill(op, dict);
  case FillOp::Int8GivenTensorFill:
  case FillOp::Int8GivenIntTensorFill:
    return loadInt8GivenFill(member, op, dict);
  case FillOp::ConstantFill:
    return loadConstantFill(op, dict);
  case FillOp::UniformFill:
    return loadUniformFill(op, dict);
  case FillOp::GaussianFill:
    return loadGaussianFill(op, dict);
  }
  llvm_unreachable("every member of the Fill family is handled above");
}

// Entry point for one operator of the weights network: finds its fill by type name, checks the
// number of inputs, indexes the arguments and hands over to loadFill.
Error Caffe2ModelLoader::loadWeight(const caffe2::OperatorDef &op) {
  // Built once, on the first call, from the operator list in the .def file. A fill added there
  // also needs a FillOp member and a case in loadFill.
  static const llvm::StringMap<FillOp> fills = {
#define TARQ_CAFFE2_FILL(Member, Name, InNetwork, Inputs)                      \
  {Name, FillOp::Member},
#include "tarq/Importer/Caffe2Operators.def"
  };
  auto it = fills.find(op.type());
  if (it == fills.end()) {
    return MAKE_ERR(unexpectedNodeErrorMessage(op, "Unsupported weight kind"),
                    ErrorCode::UNKNOWN);
  }
  RETURN_IF_ERR(checkInputCount(op));
  // The map holds pointers into op, so it must not outlive this call. If an argument name occurs
  // twice, the last one wins.
  ArgumentMap dict;
  for (const auto &arg : op.arg()) {
    dict[arg.name()] = &arg;
  }
  return loadFill(it->second, op, dict);
}

} // namespace tarq
