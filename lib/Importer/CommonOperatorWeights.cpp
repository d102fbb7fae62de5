// Weights handed over as tensor descriptors, quantized storage types and
// the dummy quantization parameters of the common operator loaders.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

#include "tarq/Quantization/Base/Base.h"

#include <onnx/onnxifi.h>

#include <cstddef>
#include <cstring>

// The descriptor begins as the ONNXIFI descriptor of version 1 does, so that
// a framework's array of the longer published form reads field for field.
#define TARQ_CHECK_DESCRIPTOR_FIELD(FIELD)                                     \
  static_assert(offsetof(tarq::onnxTensorDescriptorV1, FIELD) ==               \
                    offsetof(::onnxTensorDescriptorV1, FIELD),                 \
                "field " #FIELD " is not where ONNXIFI has it");
// Turns a caller's weight descriptors into constants and placeholders of the module. loadWeights
// walks the array and hands each descriptor to loadWeight, which picks the element kind from one
// of two tables, builds the type and then either views the caller's memory or copies it. Weights
// marked offline get a type but no data and become static placeholders. Two optional steps touch
// the quantization: a dummy scale and offset are replaced before the type is built, and the range
// is narrowed to float16 once the data is in place. Retyping a storage as fused rows and verifying
// dummy parameters stand apart from that path.
TARQ_CHECK_DESCRIPTOR_FIELD(tag)
TARQ_CHECK_DESCRIPTOR_FIELD(name)
TARQ_CHECK_DESCRIPTOR_FIELD(dataType)
TARQ_CHECK_DESCRIPTOR_FIELD(memoryType)
TARQ_CHECK_DESCRIPTOR_FIELD(dimensions)
TARQ_CHECK_DESCRIPTOR_FIELD(shape)
TARQ_CHECK_DESCRIPTOR_FIELD(buffer)
#undef TARQ_CHECK_DESCRIPTOR_FIELD
static_assert(offsetof(tarq::onnxTensorDescriptorV1, quantizationParams) ==
                  sizeof(::onnxTensorDescriptorV1),
              "the quantization fields follow the ONNXIFI ones");

namespace tarq {

//===----------------------------------------------------------------------===//
// Weights handed over as tensor descriptors
//===----------------------------------------------------------------------===//

namespace {

using ErrorCode = ErrorValue::ErrorCode;

/// The element kind of a data-type code.
struct DescribedKind {
  // The lookup key, compared with the descriptor's dataType.
  uint64_t dataType;
  // The kind the tensor has in the module, which may differ from the caller's bytes: quantized
  // uint8 data becomes Int8QTy.
  ElemKind kind;
  /// For quantized data: whether the offset is asked to shift from unsigned
  /// to signed 8 bits (which changes only "i8" types).
  bool shiftOffsetToInt8;
};

/// The codes of unquantized weights.
constexpr DescribedKind unquantizedKinds[] = {
    {onnxifi::DataTypeFloat32, ElemKind::FloatTy, false},
    // Unquantized bytes are a "ui8" tensor of scale 1 and offset 0.
    {onnxifi::DataTypeUInt8, ElemKind::UInt8QTy, false},
    {onnxifi::DataTypeInt32, ElemKind::Int32ITy, false},
    {onnxifi::DataTypeInt64, ElemKind::Int64ITy, false},
    {onnxifi::DataTypeFloat16, ElemKind::Float16Ty, false},
    // Read as signed 64 bits; values from 2^63 on are refused.
    {onnxifi::DataTypeUInt64, ElemKind::Int64ITy, false},
    {onnxifi::DataTypeBFloat16, ElemKind::BFloat16Ty, false},
};

/// The codes of quantized weights.
constexpr DescribedKind quantizedKinds[] = {
    // The bytes are copied minus 128 into "i8".
    {onnxifi::DataTypeUInt8, ElemKind::Int8QTy, true},
    {onnxifi::DataTypeInt8, ElemKind::Int8QTy, false},
    {onnxifi::DataTypeInt32, ElemKind::Int32QTy, true},
};

// Returns the first row for the code, or null when the table does not list it, which callers turn
// into an error. The row lives in a constant table, so the pointer stays valid. The choice of
// table matters: uint8 is UInt8QTy in the unquantized one and Int8QTy in the quantized one.
const DescribedKind *findKind(llvm::ArrayRef<DescribedKind> table,
                              uint64_t dataType) {
  for (const DescribedKind &row : table) {
    if (row.dataType == dataType) {
      return &row;
    }
  }
  return nullptr;
}

/// The dimensions of \p in, each checked to fit a dimension.
Expected<ShapeVector> describedDims(const onnxTensorDescriptorV1 &in) {
  // Bounds the rank before the loop below reads that many entries of the caller's shape array.
  RETURN_ERR_IF_NOT(in.dimensions <= maxTensorDimensions,
                    strFormat("Weight %s has %u dimensions, more than %u.",
                              in.name, unsigned(in.dimensions),
                              maxTensorDimensions),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // A scalar has no dimensions and may come with a null shape; it yields an empty vector.
  RETURN_ERR_IF_NOT(in.dimensions == 0 || in.shape,
                    strFormat("Weight %s has no shape.", in.name),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  ShapeVector dims;
  for (uint32_t i = 0; i < in.dimensions; ++i) {
    // Compared in the descriptor's wider type, before the cast: a size of 2^32 + 3 would otherwise
    // be cut to 3 and pass as a small tensor.
    RETURN_ERR_IF_NOT(
        in.shape[i] <= std::numeric_limits<dim_t>::max(),
        strFormat("Weight %s has the dimension %lu, which does not fit in 32 "
                  "bits.",
                  in.name, (unsigned long)in.shape[i]),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    dims.push_back(dim_t(in.shape[i]));
  }
  return dims;
}

/// The caller's data of \p in, which must be there when \p T has elements.
Expected<const char *> describedData(const onnxTensorDescriptorV1 &in,
                                     const Type &T) {
  // The descriptor holds the address as an integer, hence the detour through uintptr_t.
  const char *data = reinterpret_cast<const char *>(uintptr_t(in.buffer));
  RETURN_ERR_IF_NOT(T.getSizeInBytes() == 0 || data,
                    strFormat("Weight %s has no data.", in.name),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return data;
}

/// A tensor of type \p T over the caller's \p data, in place: the module
/// refers to the caller's memory, which outlives it.
std::unique_ptr<Tensor> viewOf(const void *data, const Type &T) {
  return std::make_unique<Tensor>(const_cast<void *>(data), T);
}

/// Refuses unsigned 64-bit data with a value from 2^63 on, which has no
/// "index64" form.
Error checkUInt64Data(const char *data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    int64_t v;
    // Copied out rather than dereferenced, since the caller's buffer need not be aligned for
    // 64-bit reads.
    std::memcpy(&v, data + i * sizeof(v), sizeof(v));
    // Read as signed, a value has its top bit set exactly when it is negative: 2^63 - 1 passes,
    // while 2^63 reads as -2^63 and is refused.
    RETURN_ERR_IF_NOT(v >= 0,
                      "Disallow overflow of loaded UINT64 data into "
                      "Int64ITy.",
                      ErrorCode::UNKNOWN);
  }
  return Error::success();
}

/// Checks the per-channel pairs of \p in against the kind \p storedKind of
/// the caller's data.
Error checkChannelParams(const onnxTensorDescriptorV1 &in,
                         ElemKind storedKind) {
  for (uint32_t i = 0; i < in.quantizationParams; ++i) {
    // The biases are checked as the caller wrote them, so storedKind must be the kind before any
    // shift to signed bytes. The message names the pair by its index.
    RETURN_IF_ERR(quantization::checkQuantizationParams(
        storedKind, in.scales[i], in.biases[i],
        strFormat("pair %u of weight %s", unsigned(i), in.name),
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF));
  }
  return Error::success();
}

/// Requantizes \p result into the half-precision range when its own range
/// reaches beyond it.
Error narrowToFP16(const onnxTensorDescriptorV1 &in, LoadWeightResult &result) {
  const Type &T = result.type;
  const ElemKind kind = T.getElementType();
  const auto range = getQuantizedValueRange(T.getScale(), T.getOffset(), kind);
  // Intersects the type's real range with that of float16. For scale 1000 and offset 0 in "i8",
  // -128000 to 127000 shrinks to the float16 limits on both sides; a range already inside comes
  // out unchanged and nothing is rescaled.
  const float lo = std::max(kMinFP16, range.first);
  const float hi = std::min(kMaxFP16, range.second);
  if (lo == range.first && hi == range.second) {
    return Error::success();
  }
  // Rescaling rewrites the stored values, and an offline weight has none here. Offline weights
  // whose range already fits have returned above.
  RETURN_ERR_IF_NOT(!in.isOffline,
                    strFormat("For clipQuantRangeToFP16, currently do not "
                              "support offline quantizated weights: %s",
                              in.name),
                    ErrorCode::UNKNOWN);
  // A rescale yields one new scale and offset for the whole tensor, which cannot stand for a
  // separate pair per channel.
  RETURN_ERR_IF_NOT(!result.offsets && !result.scales,
                    strFormat("For clipQuantRangeToFP16, currently do not "
                              "support multiple qparams: %s",
                              in.name),
                    ErrorCode::UNKNOWN);
  switch (kind) {
  case ElemKind::Int16QTy:
    return rescaleQTensorResult<int16_t>(result, lo, hi);
  case ElemKind::Int32QTy:
    return rescaleQTensorResult<int32_t>(result, lo, hi);
  default:
    return rescaleQTensorResult<int8_t>(result, lo, hi);
  }
}

} // namespace

// Replaces the tensor of the result by one requantized to the range from min to max. The new
// tensor is built separately, so a failure leaves the result as it was.
template <typename T>
Error rescaleQTensorResult(LoadWeightResult &result, float min, float max) {
  auto rescaled = std::make_unique<Tensor>();
  RETURN_IF_ERR(rescaleQTensor<T>(*result.tensor, *rescaled, min, max,
                                  "a weight narrowed to float16"));
  result.tensor = std::move(rescaled);
  // The type is taken from the new tensor so that the two agree; loadWeights registers offline
  // weights from the type alone.
  result.type = result.tensor->getType();
  return Error::success();
}

// The template body is visible only in this source file, so other files can link only against the
// element types instantiated here.
template Error rescaleQTensorResult<int8_t>(LoadWeightResult &, float, float);
template Error rescaleQTensorResult<int16_t>(LoadWeightResult &, float, float);
template Error rescaleQTensorResult<int32_t>(LoadWeightResult &, float, float);

// Builds the tensor, its type and, for several pairs, the scales and offsets of one descriptor,
// without registering anything in the module. The tensor stays empty for an offline weight.
template <typename OpType, typename AttrType>
Expected<LoadWeightResult> CommonOperatorLoader<OpType, AttrType>::loadWeight(
    const onnxTensorDescriptorV1 &in) {
  RETURN_ERR_IF_NOT(in.memoryType == onnxifi::MemoryTypeCPU,
                    "Only support CPU memory tensors.",
                    ErrorCode::UNKNOWN);
  // Checked before the messages below, which print the name as a C string.
  RETURN_ERR_IF_NOT(in.name, "A weight descriptor has no name.",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const uint32_t numPairs = in.quantizationParams;
  // The axis must be 1 even for a single pair; without pairs it is ignored.
  RETURN_ERR_IF_NOT(numPairs == 0 || in.quantizationAxis == 1,
                    strFormat("Tarq can only import quantized tensors with "
                              "quantizationAxis=1 but the tensor %s has "
                              "quantizationAxis=%u",
                              in.name, unsigned(in.quantizationAxis)),
                    ErrorCode::UNKNOWN);
  ShapeVector dims;
  ASSIGN_VALUE_OR_RETURN_ERR(dims, describedDims(in));
  LoadWeightResult result;
  result.tensor = std::make_unique<Tensor>();

  if (numPairs == 0) {
    const DescribedKind *row = findKind(unquantizedKinds, in.dataType);
    RETURN_ERR_IF_NOT(row,
                      strFormat("Only float, index, and uint8 unquantized "
                                "tensors are supported, got input with "
                                "ONNXIFI_DATATYPE: %zu",
                                size_t(in.dataType)),
                      ErrorCode::UNKNOWN);
    // The dimensions come from the caller, so they are checked against the kind before a Type is
    // built from them.
    RETURN_IF_ERR(checkTypeShape(row->kind, dims));
    result.type = row->kind == ElemKind::UInt8QTy
                      ? Type(row->kind, dims, 1.0f, 0)
                      : Type(row->kind, dims);
    // Returns before the buffer is looked at, so an offline weight may leave it null.
    if (in.isOffline) {
      return result;
    }
    const char *data;
    ASSIGN_VALUE_OR_RETURN_ERR(data, describedData(in, result.type));
    // Tested on the descriptor's code, because signed and unsigned 64-bit data share the kind
    // Int64ITy.
    if (in.dataType == onnxifi::DataTypeUInt64) {
      RETURN_IF_ERR(checkUInt64Data(data, result.type.size()));
    }
    // Unquantized weights are never narrowed to float16.
    result.tensor = viewOf(data, result.type);
    return result;
  }

  RETURN_ERR_IF_NOT(in.scales && in.biases,
                    strFormat("Weight %s has %u quantization pairs but no "
                              "scales or offsets.",
                              in.name, unsigned(numPairs)),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  float scale = 1.0f;
  int32_t offset = 0;
  if (numPairs == 1) {
    scale = in.scales[0];
    offset = in.biases[0];
    // A scale equal to dummyQuantScale marks a placeholder pair whose offset is the key for the
    // real parameters. Both values are replaced, and this must happen before the type is built
    // from them.
    if (scale == dummyQuantScale && replaceDummyTQPs_) {
      TensorQuantizationParams updated;
      ASSIGN_VALUE_OR_RETURN_ERR(updated, getUpdatedTQP(offset));
      scale = updated.scale;
      offset = updated.offset;
    }
  } else {
    RETURN_ERR_IF_NOT(!loadUniquedDummyQParams_,
                      strFormat("Unsupported loading of uniqued qparams for "
                                "vector of scales/biases for %s",
                                in.name),
                      ErrorCode::UNKNOWN);
    // The tensor's own type carries neutral parameters; the scales, and the
    // offsets of signed data, stay in the caller's arrays.
    const dim_t n = dim_t(numPairs);
    // A view over the caller's array, which therefore has to outlive the module just as the weight
    // data does.
    result.scales = viewOf(in.scales, Type(ElemKind::FloatTy, {n}));
    if (in.dataType == onnxifi::DataTypeUInt8) {
      // Unsigned bytes are stored shifted into i8: their offsets move with
      // them, so that every real value stays.
      result.offsets = std::make_unique<Tensor>(Type(ElemKind::Int32ITy, {n}));
      auto O = result.offsets->getHandle<int32_t>();
      for (dim_t i = 0; i < n; ++i) {
        // With a byte of 200 and an offset of 130, the stored byte becomes 72 and the offset 2;
        // the difference stays 70. The subtraction is done in 64 bits so that it cannot overflow.
        O.raw(i) = int32_t(int64_t(in.biases[i]) - 128);
      }
    } else {
      result.offsets = viewOf(in.biases, Type(ElemKind::Int32ITy, {n}));
    }
  }

  const DescribedKind *row = findKind(quantizedKinds, in.dataType);
  RETURN_ERR_IF_NOT(row,
                    strFormat("Only uint8, int32, and int8, quantized tensors "
                              "are supported, got input with "
                              "ONNXIFI_DATATYPE: %zu",
                              size_t(in.dataType)),
                    ErrorCode::UNKNOWN);
  if (numPairs > 1) {
    // For uint8 the row says Int8QTy, but the caller's offsets are still in unsigned terms.
    const ElemKind storedKind =
        in.dataType == onnxifi::DataTypeUInt8 ? ElemKind::UInt8QTy : row->kind;
    RETURN_IF_ERR(checkChannelParams(in, storedKind));
  }
  TypeRef T;
  // Clipping is skipped here because narrowToFP16 changes the values together with the type; a
  // type clipped alone would no longer describe the bytes.
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(in.name, row->kind, dims, scale,
                                            offset, row->shiftOffsetToInt8,
                                            /* skipFP16Clip */ true));
  result.type = *T;
  if (!in.isOffline) {
    const char *data;
    ASSIGN_VALUE_OR_RETURN_ERR(data, describedData(in, result.type));
    if (in.dataType == onnxifi::DataTypeUInt8) {
      // The shift needs memory of its own, as the caller's bytes must not be changed.
      RETURN_IF_ERR(result.tensor->tryReset(result.type,
                                            strFormat("weight %s", in.name)));
      auto H = result.tensor->getHandle<int8_t>();
      for (size_t i = 0, e = H.size(); i < e; ++i) {
        // Maps 0 to -128, 128 to 0 and 255 to 127. The cast to uint8_t matters where char is
        // signed: byte 200 would otherwise read as -56 and leave the "i8" range.
        H.raw(i) = int8_t(int(uint8_t(data[i])) - 128);
      }
    } else {
      result.tensor = viewOf(data, result.type);
    }
  }
  // Runs last, since rescaling reads the values and the final type.
  if (clipQuantRangeToFP16_) {
    RETURN_IF_ERR(narrowToFP16(in, result));
  }
  return result;
}

// Registers the weights in array order and stops at the first error; those registered before it
// stay in the module.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadWeights(
    uint32_t weightsCount, const onnxTensorDescriptorV1 *weightDescriptors) {
  RETURN_ERR_IF_NOT(weightsCount == 0 || weightDescriptors,
                    "Weight descriptors are missing.",
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  for (uint32_t i = 0; i < weightsCount; ++i) {
    const onnxTensorDescriptorV1 &in = weightDescriptors[i];
    LoadWeightResult loaded;
    ASSIGN_VALUE_OR_RETURN_ERR(loaded, loadWeight(in));
    if (in.isOffline) {
      const ElemKind kind = loaded.type.getElementType();
      // Stricter than loadWeight, which lets an offline weight through when its range already fits
      // float16.
      RETURN_ERR_IF_NOT(!clipQuantRangeToFP16_ || !isQuantizedElemKind(kind) ||
                            isFusedQuantizedElemKind(kind),
                        strFormat("Do not support clipQuantRangeToFP16 with "
                                  "unfused quantized input Placeholders: %s",
                                  in.name),
                        ErrorCode::UNKNOWN);
      // The placeholder needs a type held by the module, as the loaded one dies with this
      // iteration. Only the error of the result is passed on.
      RETURN_IF_ERR(createAndRegisterPlaceholder(
                        in.name, module_.uniqueType(loaded.type),
                        /* isStatic */ true, /* isTrainable */ false, "*")
                        .takeError());
    } else {
      RETURN_IF_ERR(
          createAndRegisterConstant(in.name, std::move(*loaded.tensor), "*"));
    }
    // Present only for weights with several pairs. A weight "w" adds the constants
    // "w_loaded_offsets" and "w_loaded_scales", even when "w" itself is an offline placeholder.
    if (loaded.offsets) {
      RETURN_IF_ERR(
          createAndRegisterConstant(strFormat("%s_loaded_offsets", in.name),
                                    std::move(*loaded.offsets), "*"));
    }
    if (loaded.scales) {
      RETURN_IF_ERR(
          createAndRegisterConstant(strFormat("%s_loaded_scales", in.name),
                                    std::move(*loaded.scales), "*"));
    }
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
  // Both attributes are required; no default scale or offset is assumed.
  const AttrType *scaleArg = findAttribute(dict, "Y_scale");
  RETURN_ERR_IF_NOT(scaleArg,
                    "missing Y_scale for quantized output type for " + name,
                    ErrorValue::ErrorCode::UNKNOWN);
  const AttrType *offsetArg = findAttribute(dict, "Y_zero_point");
  RETURN_ERR_IF_NOT(offsetArg,
                    "missing zero point for quantized output type for " + name,
                    ErrorValue::ErrorCode::UNKNOWN);
  float scale;
  ASSIGN_VALUE_OR_RETURN_ERR(scale, loadFloatValue(scaleArg));
  int32_t offset;
  ASSIGN_VALUE_OR_RETURN_ERR(offset, loadIntValue(offsetArg));
  TypeRef T;
  // The shift is requested for each kind, because it affects only "i8" types.
  ASSIGN_VALUE_OR_RETURN_ERR(T, loadQuantTy(name, kind, dims, scale, offset,
                                            /* shiftOffsetToInt8 */ true,
                                            skipClipQuantRangeToFP16));
  return T;
}

// Gives a byte storage a fused type. A constant also has its payload rebuilt, while other storages
// change only their type. The checks come before any change, so an error leaves the storage
// untouched.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::setFusedTy(Storage *S,
                                                         TypeRef fusedTy) {
  CHECK(S && fusedTy) << "setFusedTy: null argument";
  TypeRef current = S->getType(0);
  // Makes a repeated call harmless: a storage that already has this type would fail the UInt8QTy
  // test below.
  if (current->isEqual(*fusedTy)) {
    return Error::success();
  }
  RETURN_ERR_IF_NOT(current->getElementType() == ElemKind::UInt8QTy,
                    "Data must be UInt8QTy, but was " +
                        current->getElementName().str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_IF_ERR(checkFusedRows(*fusedTy, "The value " + S->getName().str()));
  auto *C = llvm::dyn_cast<Constant>(S);
  if (C) {
    // The bytes are read as fused rows from now on; both types must span
    // the same bytes.
    const Tensor &payload = C->getPayload();
    // The copy below writes the payload's size into a tensor allocated for the fused type, so 160
    // bytes of payload need a fused type of exactly 160 bytes.
    RETURN_ERR_IF_NOT(
        payload.getSizeInBytes() == fusedTy->getSizeInBytes(),
        strFormat("The fused type %s does not span the %zu bytes of %s",
                  fusedTy->toString().c_str(), payload.getSizeInBytes(),
                  C->getName().str().c_str()),
        ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    Tensor retyped;
    RETURN_IF_ERR(
        retyped.tryReset(*fusedTy, "constant " + C->getName().str()));
    // An empty tensor may have a null pointer, which memcpy does not accept even for a size of
    // zero.
    if (payload.getSizeInBytes()) {
      std::memcpy(retyped.getUnsafePtr(), payload.getUnsafePtr(),
                  payload.getSizeInBytes());
    }
    C->getPayloadMutable() = std::move(retyped);
  }
  // Set after the payload, so that a constant's own type and its tensor's type match on return.
  S->setType(0, fusedTy);
  return Error::success();
}

// The two modes exclude each other, and with neither set there is nothing to verify. Past both
// tests exactly one flag is true, so the argument tells the module which mode is active.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::verifyDummyQParams() {
  RETURN_ERR_IF_NOT(!(replaceDummyTQPs_ && loadUniquedDummyQParams_),
                    "Cannot replace dummy TQPs when loading uniqued TQPs.",
                    ErrorValue::ErrorCode::UNKNOWN);
  if (!replaceDummyTQPs_ && !loadUniquedDummyQParams_) {
    return Error::success();
  }
  RETURN_IF_ERR(module_.verifyDummyQParams(loadUniquedDummyQParams_));
  return Error::success();
}

// Has to stay inside the namespace, since the macro names the class template unqualified, and
// below the member definitions above.
TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq
