// Weights handed over as tensor descriptors, quantized storage types and
// the dummy quantization parameters of the common operator loaders.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

#include <onnx/onnxifi.h>

#include <cstring>

namespace tarq {

//===----------------------------------------------------------------------===//
// ONNXIFI weights
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<LoadWeightResult> CommonOperatorLoader<OpType, AttrType>::loadWeight(
    const onnxTensorDescriptorV1 &in) {
  RETURN_ERR_IF_NOT(in.memoryType == ONNXIFI_MEMORY_TYPE_CPU,
                    "Only support CPU memory tensors.",
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
  RETURN_ERR_IF_NOT(in.name, "A weight descriptor has no name.",
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_ERR_IF_NOT(in.dimensions <= maxTensorDimensions,
                    strFormat("Weight %s has %u dimensions, more than %u.",
                              in.name, unsigned(in.dimensions),
                              maxTensorDimensions),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  RETURN_ERR_IF_NOT(in.dimensions == 0 || in.shape,
                    strFormat("Weight %s has no shape.", in.name),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  LoadWeightResult result;
  result.tensor = std::make_unique<Tensor>();
  ShapeVector dims;
  for (uint32_t i = 0; i < in.dimensions; ++i) {
    RETURN_ERR_IF_NOT(
        in.shape[i] <= std::numeric_limits<dim_t>::max(),
        strFormat("Weight %s has the dimension %lu, which does not fit in 32 "
                  "bits.",
                  in.name, (unsigned long)in.shape[i]),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    dims.push_back(dim_t(in.shape[i]));
  }

  ElemKind kind;
  switch (in.dataType) {
  case ONNXIFI_DATATYPE_FLOAT32:
    kind = ElemKind::FloatTy;
    break;
  case ONNXIFI_DATATYPE_UINT8:
    kind = ElemKind::UInt8QTy;
    break;
  case ONNXIFI_DATATYPE_INT32:
    kind = ElemKind::Int32ITy;
    break;
  case ONNXIFI_DATATYPE_INT64:
  case ONNXIFI_DATATYPE_UINT64:
    kind = ElemKind::Int64ITy;
    break;
  case ONNXIFI_DATATYPE_FLOAT16:
    kind = ElemKind::Float16Ty;
    break;
  case ONNXIFI_DATATYPE_BFLOAT16:
    kind = ElemKind::BFloat16Ty;
    break;
  default:
    return MAKE_ERR(strFormat("Only float, index, and uint8 unquantized "
                              "tensors are supported, got input with "
                              "ONNXIFI_DATATYPE: %zu",
                              size_t(in.dataType)),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
  }
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  result.type =
      kind == ElemKind::UInt8QTy ? Type(kind, dims, 1.0f, 0) : Type(kind, dims);
  const size_t bytes = result.type.getSizeInBytes();
  const char *data = reinterpret_cast<const char *>(in.buffer);
  RETURN_ERR_IF_NOT(bytes == 0 || data,
                    strFormat("Weight %s has no data.", in.name),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  if (in.dataType == ONNXIFI_DATATYPE_UINT64) {
    // Values from 2^63 on have no int64 form.
    for (size_t i = 0, e = result.type.size(); i < e; ++i) {
      int64_t v;
      std::memcpy(&v, data + i * sizeof(v), sizeof(v));
      RETURN_ERR_IF_NOT(
          v >= 0,
          "Disallow overflow of loaded UINT64 data into "
          "Int64ITy.",
          ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
    }
  }
  // The constant views the caller's buffer, which outlives the module's use
  // of it; nothing is copied.
  *result.tensor = Tensor(const_cast<char *>(data), result.type);
  return result;
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadWeights(
    uint32_t weightsCount, const onnxTensorDescriptorV1 *weightDescriptors) {
  RETURN_ERR_IF_NOT(weightsCount == 0 || weightDescriptors,
                    "Weight descriptors are missing.",
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  for (uint32_t i = 0; i < weightsCount; ++i) {
    const onnxTensorDescriptorV1 &in = weightDescriptors[i];
    LoadWeightResult loaded;
    ASSIGN_VALUE_OR_RETURN_ERR(loaded, loadWeight(in));
    RETURN_IF_ERR(
        createAndRegisterConstant(in.name, std::move(*loaded.tensor), "*"));
  }
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Quantized storage types and dummy quantization parameters
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<TypeRef> CommonOperatorLoader<OpType, AttrType>::loadQuantTy(
    const std::string &name, ElemKind kind, llvm::ArrayRef<dim_t> dims,
    const AttributeMap &dict, bool skipClipQuantRangeToFP16) {
  const AttrType *scaleArg = findAttribute(dict, "Y_scale");
  RETURN_ERR_IF_NOT(scaleArg,
                    "missing Y_scale for quantized output type for " + name,
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const AttrType *offsetArg = findAttribute(dict, "Y_zero_point");
  RETURN_ERR_IF_NOT(offsetArg,
                    "missing zero point for quantized output type for " + name,
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  float scale;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
  int32_t offset;
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(offsetArg));
  TypeRef T;
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(name, kind, dims, scale, offset,
                                            /* shiftOffsetToInt8 */ true,
                                            skipClipQuantRangeToFP16));
  return T;
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::setFusedTy(Storage *S,
                                                         TypeRef fusedTy) {
  CHECK(S && fusedTy) << "setFusedTy: null argument";
  TypeRef current = S->getType(0);
  if (current->isEqual(*fusedTy)) {
    return Error::success();
  }
  RETURN_ERR_IF_NOT(current->getElementType() == ElemKind::UInt8QTy,
                    "Data must be UInt8QTy, but was " +
                        current->getElementName().str(),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
  RETURN_IF_ERR(checkFusedRows(*fusedTy, "The value " + S->getName().str()));
  auto *C = llvm::dyn_cast<Constant>(S);
  if (C) {
    // The bytes are read as fused rows from now on; both types must span
    // the same bytes.
    const Tensor &payload = C->getPayload();
    RETURN_ERR_IF_NOT(
        payload.getSizeInBytes() == fusedTy->getSizeInBytes(),
        strFormat("The fused type %s does not span the %zu bytes of %s",
                  fusedTy->toString().c_str(), payload.getSizeInBytes(),
                  C->getName().str().c_str()),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    Tensor retyped;
    RETURN_IF_ERR(
        retyped.tryReset(*fusedTy, "constant " + C->getName().str()));
    if (payload.getSizeInBytes()) {
      std::memcpy(retyped.getUnsafePtr(), payload.getUnsafePtr(),
                  payload.getSizeInBytes());
    }
    C->getPayloadMutable() = std::move(retyped);
  }
  S->setType(0, fusedTy);
  return Error::success();
}

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::verifyDummyQParams() {
  RETURN_ERR_IF_NOT(!(replaceDummyTQPs_ && loadUniquedDummyQParams_),
                    "Cannot replace dummy TQPs when loading uniqued TQPs.",
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  if (!replaceDummyTQPs_ && !loadUniquedDummyQParams_) {
    return Error::success();
  }
  RETURN_IF_ERR(
      detail::withCode(module_.verifyDummyQParams(loadUniquedDummyQParams_),
                       ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  return Error::success();
}

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq
