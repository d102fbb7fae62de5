#include "ONNXModelLoaderSupport.h"
#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Quantization/Base/Base.h"


#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

// The quantization and element-type conversion operators of the ONNX
// table: Quantize, QuantizeLinear, Dequantize, DequantizeLinear,
// RescaleQuantized, Cast and ConvertTo. Each becomes one node; the
// quantization parameters of a result come from attributes, from scalar
// constant inputs, or from the input's own quantized type.

namespace {

using namespace onnx_operators;

/// Whether \p T holds one element: rank 0, or one dimension of 1.
bool isScalar(const Tensor &T) {
  return T.dims().empty() || (T.dims().size() == 1 && T.dims()[0] == 1);
}

/// Element \p i of \p T of kind i8, ui8 or (an ONNX int32) index32, as a
/// zero point or a stored value.
int32_t storedAt(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
    return T.getHandle<uint8_t>().raw(i);
  default:
    return T.getHandle<int32_t>().raw(i);
  }
}

/// Writes float(q - zero point) * scale of each stored value q of \p in
/// (i8, ui8 or index32) into \p out, the slice of each run of \p inner
/// elements picking its zero point and scale.
template <class T>
void dequantizeSlices(const T *in, size_t count, size_t inner,
                      llvm::ArrayRef<int32_t> zeroPoints, const float *scales,
                      float *out) {
  const size_t n = zeroPoints.size();
  for (size_t i = 0; i < count;) {
    for (size_t slice = 0; slice < n && i < count; ++slice) {
      const int32_t zero = zeroPoints[slice];
      const float scale = scales[slice];
      for (size_t j = 0; j < inner; ++j, ++i) {
        out[i] = float(int32_t(in[i]) - zero) * scale;
      }
    }
  }
}

void dequantizeSlices(const Tensor &in, size_t inner,
                      llvm::ArrayRef<int32_t> zeroPoints, const Tensor &scales,
                      Tensor &out) {
  const size_t count = out.size();
  const float *s = reinterpret_cast<const float *>(scales.getUnsafePtr());
  float *o = reinterpret_cast<float *>(out.getUnsafePtr());
  switch (in.getElementType()) {
  case ElemKind::Int8QTy:
    dequantizeSlices(reinterpret_cast<const int8_t *>(in.getUnsafePtr()),
                     count, inner, zeroPoints, s, o);
    break;
  case ElemKind::UInt8QTy:
    dequantizeSlices(reinterpret_cast<const uint8_t *>(in.getUnsafePtr()),
                     count, inner, zeroPoints, s, o);
    break;
  default:
    dequantizeSlices(reinterpret_cast<const int32_t *>(in.getUnsafePtr()),
                     count, inner, zeroPoints, s, o);
    break;
  }
}

/// The zero point held by the scalar \p T of kind i8 or ui8.
int32_t zeroPointOf(const Tensor &T) { return storedAt(T, 0); }

/// Whether \p kind holds an ONNX integer tensor (INT8, UINT8, INT16) as its
/// stored values, whatever scale and offset the graph reads them with.
bool isIntegerDataKind(ElemKind kind) {
  return kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
         kind == ElemKind::Int16QTy;
}

/// Refuses integer data of the type \p T whose stored values
/// storedValuesLess cannot read back: a Dequantize of them would not be
/// finite.
Error checkStoredValuesInFloat(const ONNXModelLoader &L,
                               const onnx::NodeProto &op, TypeRef T) {
  // No stored value lies further than 65535 from the offset.
  RETURN_ERR_IF_NOT(
      std::isfinite(float(double(T->getScale()) * 65535.0)),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      L.opErrMsg(op, strFormat("%s reads the stored values of %s, whose "
                               "scale %g takes them beyond the float range.",
                               op.op_type().c_str(), T->toString().c_str(),
                               double(T->getScale()))));
  return Error::success();
}

/// The stored integers q of \p x (of an integer data kind), less \p base,
/// as floats: ONNX reads an integer tensor as its stored values, whatever
/// scale s and offset z its type gives them. A Dequantize gives s (q - z);
/// divided by s it lies within a hundredth of q - z (at most 65535 away
/// from 0, each of the two roundings off by 2^-24 of it), so rounding gives
/// q - z exactly, and adding z - base is exact too.
NodeValue storedValuesLess(Function &F, llvm::StringRef name, NodeValue x,
                           int32_t base) {
  const TypeRef T = x.getType();
  const TypeRef floatTy =
      F.getParent()->uniqueType(ElemKind::FloatTy, x.dims());
  auto splat = [&](float value) {
    return F.createSplat(name, floatTy, value)->getResult();
  };
  NodeValue v = F.createDequantize(name, x, ElemKind::FloatTy)->getResult();
  if (T->getScale() != 1.0f) {
    v = F.createRound(name, F.createDiv(name, v, splat(T->getScale())))
            ->getResult();
  }
  const int64_t shift = int64_t(T->getOffset()) - int64_t(base);
  if (shift) {
    v = F.createAdd(name, v, splat(float(shift)))->getResult();
  }
  return v;
}

/// The constant that the DequantizeLinear \p op names as its zero point.
Expected<const Tensor *> zeroPointInput(const ONNXModelLoader &L,
                                        const onnx::NodeProto &op) {
  Constant *zpC = L.getConstantByNameOrNull(op.input(2));
  RETURN_ERR_IF_NOT(zpC, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    L.opErrMsg(op, "DequantizeLinear: x_zero_point must be "
                                   "a constant." +
                                       L.notFoldedNote(op.input(2))));
  return &zpC->getPayload();
}

} // namespace

//===----------------------------------------------------------------------===//
// Quantize, QuantizeLinear, Dequantize, RescaleQuantized
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadQuantize(const onnx::NodeProto &op,
                                    ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *scaleArg, *offsetArg, *kindArg;
  ASSIGN_VALUE_OR_RETURN_ERR(scaleArg, requiredAttr(*this, op, dict, "scale"));
  ASSIGN_VALUE_OR_RETURN_ERR(offsetArg,
                             requiredAttr(*this, op, dict, "offset"));
  ASSIGN_VALUE_OR_RETURN_ERR(kindArg,
                             requiredAttr(*this, op, dict, "elem_kind"));
  float scale;
  int32_t offset;
  std::string kindName;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(offsetArg));
  ASSIGN_VALUE_OR_RETURN_ERR(kindName, loadStringValue(kindArg));
  // An unknown name reads as float, whose Quantize the verifier refuses.
  const ElemKind kind = Type::getElementKindFromName(kindName);
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy,
                             resultType(op, kind, in.dims(), scale, offset));
  QuantizeNode *node =
      function_->createQuantize(loadOperatorName(op), in, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadQuantizeLinear(const onnx::NodeProto &op,
                                          ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 2));
  // "axis" picks the dimension of a per-axis scale; the scale must be one
  // value, for which every axis is the same.
  (void)findAttr(dict, "axis");
  NodeValue x;
  ASSIGN_VALUE_OR_RETURN_ERR(x, getNodeValueByName(op.input(0)));
  const ElemKind xKind = x.getElementType();
  RETURN_ERR_IF_NOT(xKind == ElemKind::FloatTy || xKind == ElemKind::Int32ITy,
                    opErrMsg(op, "QuantizeLinear supports input to be Float or "
                                 "Int32."),
                    ErrorValue::ErrorCode::UNKNOWN);
  Constant *scaleC;
  ASSIGN_VALUE_OR_RETURN_ERR(scaleC, getConstantByName(op.input(1)));
  RETURN_ERR_IF_NOT(isScalar(scaleC->getPayload()),
                    opErrMsg(op, "QuantizeLinear: y_scale scalar value is only "
                                 "supported."),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(
      scaleC->getPayload().getElementType() == ElemKind::FloatTy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, "QuantizeLinear: y_scale must be float."));
  const float scale = scaleC->getPayload().getHandle<float>().raw(0);
  // Without a zero point ONNX quantizes to uint8 around 0; an absent
  // optional input has an empty name.
  ElemKind kind = ElemKind::UInt8QTy;
  int32_t offset = 0;
  if (hasInput(op, 2)) {
    Constant *zpC;
    ASSIGN_VALUE_OR_RETURN_ERR(zpC, getConstantByName(op.input(2)));
    const Tensor &zp = zpC->getPayload();
    RETURN_ERR_IF_NOT(isScalar(zp),
                      opErrMsg(op, "QuantizeLinear: y_zero_point scalar value "
                                   "is only supported."),
                      ErrorValue::ErrorCode::UNKNOWN);
    kind = zp.getElementType();
    RETURN_ERR_IF_NOT(kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy,
                      opErrMsg(op, "QuantizeLinear: Supports only uint8 or "
                                   "int8 data in y_zero_point"),
                      ErrorValue::ErrorCode::UNKNOWN);
    offset = zeroPointOf(zp);
  }
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy,
                             resultType(op, kind, x.dims(), scale, offset));
  QuantizeNode *node = function_->createQuantize(loadOperatorName(op), x, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadDequantize(const onnx::NodeProto &op,
                                      ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  // As for QuantizeLinear: one scale, whatever the axis.
  (void)findAttr(dict, "axis");
  const std::string name = loadOperatorName(op);
  NodeValue x;
  ASSIGN_VALUE_OR_RETURN_ERR(x, getNodeValueByName(op.input(0)));
  // DequantizeLinear states the scale and zero point it dequantizes with;
  // they must be constants, and the input's type must carry them or take
  // them on.
  if (op.op_type() == "DequantizeLinear" && hasInput(op, 1)) {
    Constant *scaleC = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(scaleC, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      opErrMsg(op, "DequantizeLinear: x_scale must be a "
                                   "constant." +
                                       notFoldedNote(op.input(1))));
    const Tensor &scaleT = scaleC->getPayload();
    if (!isScalar(scaleT)) {
      return loadPerAxisDequantize(op, dict, x, *scaleC);
    }
    RETURN_ERR_IF_NOT(
        isScalar(scaleT) && scaleT.getElementType() == ElemKind::FloatTy,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, "DequantizeLinear: x_scale must be one float."));
    const float scale = scaleT.getHandle<float>().raw(0);
    // An int32 constant (a bias, as quantization tools write it) holds
    // int32 data of that scale.
    const bool int32Data = x.getElementType() == ElemKind::Int32ITy &&
                           llvm::isa<Constant>(x.getNode());
    const ElemKind kind = int32Data ? ElemKind::Int32QTy : x.getElementType();
    // A fused row-wise table's rows hold their own scales and offsets.
    RETURN_ERR_IF_NOT(
        !isFusedQuantizedElemKind(kind),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
        opErrMsg(op, strFormat("DequantizeLinear with x_scale cannot read %s "
                               "of the fused row-wise type %s: a fused "
                               "row-wise table holds rows that end in their "
                               "own scale and offset, so it takes no other.",
                               op.input(0).c_str(),
                               x.getType()->toString().c_str())));
    RETURN_ERR_IF_NOT(
        kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy || int32Data,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
        opErrMsg(op, strFormat("DequantizeLinear with x_scale takes int8 or "
                               "uint8 data, or an int32 constant, but the "
                               "input is %s.",
                               x.getType()->toString().c_str())));
    int32_t offset = 0;
    if (hasInput(op, 2)) {
      const Tensor *zpT;
      ASSIGN_VALUE_OR_RETURN_ERR(zpT, zeroPointInput(*this, op));
      const Tensor &zp = *zpT;
      RETURN_ERR_IF_NOT(
          isScalar(zp) && zp.getElementType() == x.getElementType(),
          ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, "DequantizeLinear: x_zero_point must be one value of "
                       "the input's element kind."));
      offset = zeroPointOf(zp);
    }
    // ONNX dequantizes int32 data around 0 only.
    RETURN_ERR_IF_NOT(
        !int32Data || offset == 0, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("DequantizeLinear of the int32 data %s takes "
                               "the zero point 0 only, not %d.",
                               op.input(0).c_str(), offset)));
    RETURN_IF_ERR(checkQuantParams(op, kind, scale, offset, "the input"));
    const TypeRef xTy = x.getType();
    const bool retype =
        int32Data || xTy->getScale() != scale || xTy->getOffset() != offset;
    auto *PH = llvm::dyn_cast<Placeholder>(x.getNode());
    auto *C = llvm::dyn_cast<Constant>(x.getNode());
    if (retype && PH && unscaledQuantizedInputs_.count(PH) && !PH->hasUsers()) {
      // The caller binds the stored values; they are read under the
      // operator's parameters.
      PH->setType(0, module_.uniqueType(Type(kind, xTy->dims(), scale,
                                             offset)));
      unscaledQuantizedInputs_.erase(PH);
      x = PH->getOutput();
    } else if (retype && C) {
      // The same stored values under the parameters the operator states.
      Tensor retyped;
      RETURN_IF_ERR(
          retyped.tryReset(Type(kind, C->getPayload().dims(), scale, offset),
                           "constant " + C->getName().str()));
      // An empty payload may have no storage at all.
      if (retyped.getSizeInBytes()) {
        std::memcpy(retyped.getUnsafePtr(), C->getPayload().getUnsafePtr(),
                    retyped.getSizeInBytes());
      }
      x = module_.createConstant(C->getName(), std::move(retyped), "*")
              ->getOutput();
    } else if (retype) {
      // Computed values, or a graph input that another operator reads or
      // whose type is stated, hold their stored values under other
      // parameters: (q - zero point) * scale of those values, as ONNX
      // computes it, one rounding.
      RETURN_IF_ERR(checkStoredValuesInFloat(*this, op, xTy));
      NodeValue q = storedValuesLess(*function_, name, x, offset);
      NodeValue s =
          function_
              ->createSplat(
                  name, module_.uniqueType(ElemKind::FloatTy, x.dims()), scale)
              ->getResult();
      RETURN_IF_ERR(assignNodeOutputs(
          op, {function_->createMul(name, q, s)->getResult()}));
      return Error::success();
    }
  }
  // A fused table dequantizes row by row: rows that end in their scale and
  // offset.
  if (isFusedQuantizedElemKind(x.getElementType())) {
    const ElemKind kind = x.getElementType();
    const bool fp16Params = kind == ElemKind::UInt8FusedFP16QTy ||
                            kind == ElemKind::UInt4FusedFP16QTy;
    RETURN_ERR_IF_NOT(
        x.dims().size() == 2 && x.dims()[1] >= (fp16Params ? 4u : 8u),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("Dequantize of the fused type %s: a fused "
                               "tensor is a table of rows that end in their "
                               "scale and offset.",
                               x.getType()->toString().c_str())));
  }
  DequantizeNode *node = function_->createDequantize(name, x, ElemKind::FloatTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadPerAxisDequantize(const onnx::NodeProto &op,
                                             ArgumentMap &dict, NodeValue x,
                                             const Constant &scaleC) {
  // A scale per slice along "axis" (1 by default) has no node: the stored
  // values must be a constant, dequantized here as ONNX defines it,
  // float(q - zero point) * scale, one rounding per element.
  auto *C = llvm::dyn_cast<Constant>(x.getNode());
  const ElemKind kind = x.getElementType();
  RETURN_ERR_IF_NOT(
      C && (kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
            kind == ElemKind::Int32ITy),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
      opErrMsg(op, strFormat("DequantizeLinear with a scale per axis reads "
                             "the int8, uint8 or int32 values of a constant, "
                             "but the input is %s%s.",
                             x.getType()->toString().c_str(),
                             C ? "" : ", which is computed")));
  const size_t rank = x.dims().size();
  int64_t axis = 1;
  if (const onnx::AttributeProto *arg = findAttr(dict, "axis")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axis, loadInt64Value(arg));
  }
  RETURN_ERR_IF_NOT(
      axis >= -int64_t(rank) && axis < int64_t(rank),
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("DequantizeLinear: the axis %ld is not one of "
                             "the input's %zu dims.",
                             long(axis), rank)));
  if (axis < 0) {
    axis += int64_t(rank);
  }
  const Tensor &scaleT = scaleC.getPayload();
  const dim_t n = x.dims()[axis];
  RETURN_ERR_IF_NOT(
      scaleT.dims().size() == 1 && scaleT.dims()[0] == n &&
          scaleT.getElementType() == ElemKind::FloatTy,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("DequantizeLinear: x_scale must be one float or "
                             "%u floats, one for each slice along the axis.",
                             n)));
  std::vector<int32_t> zeroPoints(n, 0);
  if (hasInput(op, 2)) {
    const Tensor *zpT;
    ASSIGN_VALUE_OR_RETURN_ERR(zpT, zeroPointInput(*this, op));
    const Tensor &zp = *zpT;
    RETURN_ERR_IF_NOT(
        zp.dims().size() == 1 && zp.dims()[0] == n &&
            zp.getElementType() == kind,
        ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
        opErrMsg(op, strFormat("DequantizeLinear: x_zero_point must be %u "
                               "values of the input's element kind, as "
                               "x_scale is.",
                               n)));
    for (dim_t i = 0; i < n; ++i) {
      zeroPoints[i] = storedAt(zp, i);
      RETURN_ERR_IF_NOT(
          kind != ElemKind::Int32ITy || zeroPoints[i] == 0,
          ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
          opErrMsg(op, strFormat("DequantizeLinear of the int32 data %s takes "
                                 "the zero point 0 only, not %d (slice %u).",
                                 op.input(0).c_str(), zeroPoints[i], i)));
    }
  }
  // A slice of scale 0 dequantizes to zeros, as ONNX defines it; any other
  // scale is one a quantized type could have.
  auto S = scaleT.getHandle<float>();
  for (dim_t i = 0; i < n; ++i) {
    if (S.raw(i) == 0.0f) {
      continue;
    }
    Error bad = quantization::checkQuantizationScale(
        S.raw(i), strFormat("slice %u of the x_scale %s", i,
                            op.input(1).c_str()));
    if (auto why = takeErrorValue(std::move(bad))) {
      return MAKE_ERR(ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                      opErrMsg(op, "DequantizeLinear: " + why->getMessage() +
                                       "."));
    }
  }
  Tensor out;
  RETURN_IF_ERR(out.tryReset(Type(ElemKind::FloatTy, x.dims()),
                             "constant " + C->getName().str()));
  // Elements of one slice along the axis lie in runs of `inner`.
  size_t inner = 1;
  for (size_t d = size_t(axis) + 1; d < rank; ++d) {
    inner *= x.dims()[d];
  }
  dequantizeSlices(C->getPayload(), inner, zeroPoints, scaleT, out);
  Constant *folded =
      module_.createConstant(loadOperatorName(op), std::move(out), "*");
  RETURN_IF_ERR(assignNodeOutputs(op, {folded->getOutput()}));
  return Error::success();
}

Error ONNXModelLoader::loadRescaleQuantized(const onnx::NodeProto &op,
                                            ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *scaleArg, *offsetArg;
  ASSIGN_VALUE_OR_RETURN_ERR(scaleArg, requiredAttr(*this, op, dict, "scale"));
  ASSIGN_VALUE_OR_RETURN_ERR(offsetArg,
                             requiredAttr(*this, op, dict, "offset"));
  float scale;
  int32_t offset;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(offsetArg));
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(
      outTy, resultType(op, in.getElementType(), in.dims(), scale, offset));
  RescaleQuantizedNode *node =
      function_->createRescaleQuantized(loadOperatorName(op), in, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Cast and ConvertTo
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadCast(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  const std::string name = loadOperatorName(op);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *toArg = findAttr(dict, "to");
  RETURN_ERR_IF_NOT(toArg, opErrMsg(op, "Cast missing 'to' attribute"),
                    ErrorValue::ErrorCode::UNKNOWN);
  int32_t to;
  ASSIGN_VALUE_OR_RETURN_ERR(to, loadIntValue(toArg));
  RETURN_ERR_IF_NOT(onnx::TensorProto_DataType_IsValid(to),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    opErrMsg(op, "Cast invalid target type"));
  // A cast of integer data to its own type is the identity: a quantized
  // export casts to UINT8 after each QuantizeLinear.
  const bool integerData = isIntegerDataKind(in.getElementType());
  if (integerData && onnxDataTypeOfElemKind(in.getElementType()) == to) {
    RETURN_IF_ERR(assignNodeOutputs(op, {in}));
    return Error::success();
  }
  Expected<ElemKind> target =
      convertTensorProtoDataType(onnx::TensorProto_DataType(to));
  if (!target) {
    std::unique_ptr<ErrorValue> why = takeErrorValue(target.takeError());
    return MAKE_ERR(
        opErrMsg(op, strFormat("Cast to %s (data type %d): %s",
                               onnx::TensorProto_DataType_Name(
                                   onnx::TensorProto_DataType(to))
                                   .c_str(),
                               int(to), why->getMessage().c_str())),
        why->getErrorCode());
  }
  const ElemKind kind = *target;
  RETURN_ERR_IF_NOT(integerData || !isQuantizedElemKind(in.getElementType()),
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "Cast Unsupported types (Supports only non "
                                 "quantized types)"));
  RETURN_IF_ERR(resultType(op, kind, in.dims()).takeError());
  if (integerData) {
    // The stored values, exact in float, then converted once.
    RETURN_IF_ERR(checkStoredValuesInFloat(*this, op, in.getType()));
    NodeValue v = storedValuesLess(*function_, name, in, 0);
    if (kind != ElemKind::FloatTy) {
      v = function_->createConvertTo(name, v, kind)->getResult();
    }
    RETURN_IF_ERR(assignNodeOutputs(op, {v}));
    return Error::success();
  }
  ConvertToNode *node = function_->createConvertTo(name, in, kind);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

Error ONNXModelLoader::loadConvertTo(const onnx::NodeProto &op,
                                     ArgumentMap &dict) {
  RETURN_IF_ERR(checkInputCount(op, 1));
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNodeValueByName(op.input(0)));
  const onnx::AttributeProto *shape = findAttr(dict, "shape");
  RETURN_ERR_IF_NOT(shape && shape->has_t(),
                    opErrMsg(op, "ConvertTo should have t() field as "
                                 "\"shape\""),
                    ErrorValue::ErrorCode::UNKNOWN);
  const onnx::TensorProto &t = shape->t();
  RETURN_ERR_IF_NOT(
      size_t(t.dims_size()) <= maxTensorDimensions,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, strFormat("The \"shape\" tensor has %d dims; a tensor has "
                             "at most %u.",
                             t.dims_size(), maxTensorDimensions)));
  std::vector<dim_t> dims;
  for (int64_t d : t.dims()) {
    RETURN_ERR_IF_NOT(
        d >= 0 && uint64_t(d) <= std::numeric_limits<dim_t>::max(),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
        opErrMsg(op, strFormat("The \"shape\" dimension %ld is not a "
                               "dimension.",
                               long(d))));
    dims.push_back(dim_t(d));
  }
  // The operator's own table of targets has no float64: only Cast
  // converts to it.
  ElemKind kind;
  RETURN_ERR_IF_NOT(
      t.data_type() != onnx::TensorProto_DataType_DOUBLE &&
          !ERR_TO_BOOL(onnxTensorDataTypeToElemKind(t.data_type(), &kind),
                       /* log */ false),
      opErrMsg(op, strFormat("ConvertTo: Don't know how to convert ONNX "
                             "tensor data type %s to ElemKind",
                             onnx_loader::describeDataType(t.data_type())
                                 .c_str())),
      ErrorValue::ErrorCode::UNKNOWN);
  TypeRef outTy;
  ASSIGN_VALUE_OR_RETURN_ERR(outTy, resultType(op, kind, dims));
  ConvertToNode *node =
      function_->createConvertTo(loadOperatorName(op), in, outTy);
  RETURN_IF_ERR(addNodeAsOutput(op, node));
  return Error::success();
}

} // namespace tarq
