/*
 * Makes a copy of a tensor in another element kind. The target kind picks the path: a
 * non-quantized one gets a result of the same dimensions, filled element by element, while a
 * quantized one is converted row by row between fused kinds, where each row ends in its own scale
 * and offset and may change its width. Both paths report an unsupported pair as false, which ends
 * the process in the caller; a failed allocation, or a scale or offset that float16 cannot hold,
 * comes back as an error.
 */
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarq {

namespace {

/// Converts every element of \p src into the dense \p dest (of the same
/// dimensions) with \p fn, in row-major order. A padded source is read
/// through its strides.
template <class D, class S, class Fn>
void convertElements(const Tensor &src, Tensor &dest, Fn fn) {
  const size_t n = dest.size();
  D *out = reinterpret_cast<D *>(dest.getUnsafePtr());
  // A tensor can hold fewer bytes than its type spans. The loops below read every element, so a
  // partial source would be read past its buffer.
  CHECK_GE(src.getUnpaddedSizeInBytes(), src.getSizeInBytes())
      << "The source of a conversion does not hold all of its elements";
  if (!src.getType().isPaddedType()) {
    const S *in = reinterpret_cast<const S *>(src.getUnsafePtr());
    for (size_t i = 0; i < n; ++i) {
      out[i] = fn(in[i]);
    }
    return;
  }
  // The iterator steps over padding, so i counts positions in the dense output, not in the source
  // buffer.
  size_t i = 0;
  for (const S &v : src.getHandle<S>()) {
    out[i++] = fn(v);
  }
}

/// Cut toward zero; NaN gives 0 and values beyond the range its nearest end,
/// so that no conversion is undefined.
int32_t floatToIndex32(float v) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) {
    return 0;
  }
  if (v <= -2147483648.0f) {
    return std::numeric_limits<int32_t>::min();
  }
  // INT32_MAX has no exact float, but 2^31 does and is the first value that no longer fits. The
  // largest float below it, 2147483520, still casts.
  if (v >= 2147483648.0f) {
    return std::numeric_limits<int32_t>::max();
  }
  return int32_t(v);
}

/// Converts between the non-quantized kinds; false for an unsupported pair.
bool convertDense(const Tensor &src, Tensor &dest) {
  const ElemKind from = src.getElementType();
  const ElemKind to = dest.getElementType();
  using K = ElemKind;
  if (from == K::FloatTy && to == K::Float16Ty) {
    convertElements<float16, float>(src, dest,
                                    [](float v) { return float16(v); });
  } else if (from == K::FloatTy && to == K::BFloat16Ty) {
    convertElements<bfloat16, float>(src, dest,
                                     [](float v) { return bfloat16(v); });
  } else if (from == K::FloatTy && to == K::FloatTy) {
    // Not a plain buffer copy: a padded source comes out dense.
    convertElements<float, float>(src, dest, [](float v) { return v; });
  } else if (from == K::Float16Ty && to == K::FloatTy) {
    convertElements<float, float16>(src, dest,
                                    [](float16 v) { return float(v); });
  } else if (from == K::BFloat16Ty && to == K::FloatTy) {
    convertElements<float, bfloat16>(src, dest,
                                     [](bfloat16 v) { return float(v); });
  } else if (from == K::Int32ITy && to == K::FloatTy) {
    convertElements<float, int32_t>(src, dest,
                                    [](int32_t v) { return float(v); });
  } else if (from == K::Int64ITy && to == K::FloatTy) {
    convertElements<float, int64_t>(src, dest,
                                    [](int64_t v) { return float(v); });
  } else if (from == K::FloatTy && to == K::Int32ITy) {
    convertElements<int32_t, float>(src, dest, floatToIndex32);
  } else if (from == K::Int64ITy && to == K::Int32ITy) {
    // Keeps the low 32 bits and does not clamp as the float case does: 4294967301 (2^32 + 5)
    // becomes 5.
    convertElements<int32_t, int64_t>(
        src, dest, [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); });
  } else if (from == K::Int32ITy && to == K::Int64ITy) {
    convertElements<int64_t, int32_t>(src, dest,
                                      [](int32_t v) { return int64_t(v); });
  } else {
    // Equal kinds other than float, such as Int64ITy to Int64ITy, also end here.
    return false;
  }
  return true;
}

/// How a fused kind stores a row's scale and offset.
struct FusedLayout {
  unsigned trailer;   // bytes of scale and offset at the end of each row
  bool halfParams;    // float16 scale and offset (else float)
  bool packed4;       // two 4-bit values per data byte
};

// The trailer is two floats (8 bytes) or two float16 values (4 bytes), the scale first.
FusedLayout fusedLayout(ElemKind kind) {
  switch (kind) {
  case ElemKind::UInt8FusedQTy:
    return {8, false, false};
  case ElemKind::UInt8FusedFP16QTy:
    return {4, true, false};
  case ElemKind::UInt4FusedFP16QTy:
    return {4, true, true};
  case ElemKind::UInt4FusedQTy:
    return {8, false, true};
  default:
    LOG(FATAL) << "Not a fused row-wise kind: " << Type::getElementName(kind).str();
  }
}

// Copies bytes instead of casting the pointer, because the trailer starts wherever the row's data
// ends and may be unaligned.
void readParams(const char *p, bool half, float &scale, float &offset) {
  if (half) {
    float16 s, o;
    std::memcpy(&s, p, sizeof(s));
    std::memcpy(&o, p + sizeof(s), sizeof(o));
    scale = float(s);
    offset = float(o);
    return;
  }
  std::memcpy(&scale, p, sizeof(scale));
  std::memcpy(&offset, p + sizeof(scale), sizeof(offset));
}

// Narrowing to float16 happens here without a range check; convertFused makes that check before it
// calls.
void writeParams(char *p, bool half, float scale, float offset) {
  if (half) {
    const float16 s(scale), o(offset);
    std::memcpy(p, &s, sizeof(s));
    std::memcpy(p + sizeof(s), &o, sizeof(o));
    return;
  }
  std::memcpy(p, &scale, sizeof(scale));
  std::memcpy(p + sizeof(scale), &offset, sizeof(offset));
}

/// Converts between fused row-wise kinds, row by row; false for an
/// unsupported pair, an error naming \p what when the result cannot be
/// allocated or a row's scale or offset does not fit float16.
Expected<bool> convertFused(const Tensor &src, ElemKind to, Tensor &result,
                            llvm::StringRef what) {
  const ElemKind from = src.getElementType();
  using K = ElemKind;
  // No pair packs 8-bit data into 4 bits; the data is copied as it is or unpacked.
  const bool supported =
      (to == K::UInt8FusedQTy &&
       (from == K::UInt8FusedFP16QTy || from == K::UInt4FusedFP16QTy ||
        from == K::UInt4FusedQTy)) ||
      (to == K::UInt4FusedQTy && from == K::UInt4FusedFP16QTy) ||
      (to == K::UInt8FusedFP16QTy && from == K::UInt8FusedQTy) ||
      (to == K::UInt4FusedFP16QTy && from == K::UInt4FusedQTy);
  if (!supported) {
    return false;
  }
  const FusedLayout in = fusedLayout(from);
  const FusedLayout out = fusedLayout(to);
  const Type &srcTy = src.getType();
  detail::checkFusedShape(srcTy, in.trailer);
  const size_t rows = srcTy.dims()[0];
  const size_t width = srcTy.dims()[1];
  // The elements of fused kinds are bytes, so this stride serves directly as a byte offset.
  const size_t rowStride = srcTy.strides()[0];
  // The last row needs no padding after it: 3 rows of width 12 at stride 16 need 2 * 16 + 12 = 44
  // bytes. Zero rows are handled apart, since rows - 1 would wrap.
  CHECK_GE(src.getUnpaddedSizeInBytes(),
           rows ? (rows - 1) * rowStride + width : 0)
      << "The source of a conversion does not hold all of its rows";

  const size_t dataBytes = width - in.trailer;
  // Unpacking doubles the data bytes; a packed target keeps them packed.
  const bool unpack = in.packed4 && !out.packed4;
  // For UInt4FusedFP16QTy to UInt8FusedQTy with width 12: 12 - 4 = 8 data bytes unpack to 16, and
  // with the 8-byte trailer the new width is 24.
  const size_t outData = unpack ? 2 * dataBytes : dataBytes;
  const uint64_t outWidth = uint64_t(outData) + out.trailer;
  CHECK_LE(outWidth, uint64_t(UINT32_MAX)) << "Converted rows are too wide";
  RETURN_IF_ERR(
      result.tryReset(Type(to, {dim_t(rows), dim_t(outWidth)}, 1.0f, 0), what));

  for (size_t r = 0; r < rows; ++r) {
    const char *srow = src.getUnsafePtr() + r * rowStride;
    char *drow = result.getUnsafePtr() + r * outWidth;
    if (unpack) {
      for (size_t c = 0; c < dataBytes; ++c) {
        const uint8_t byte = uint8_t(srow[c]);
        // The low half comes first: byte 0xA3 gives 3, then 10.
        drow[2 * c] = char(byte & 0x0F);
        drow[2 * c + 1] = char(byte >> 4);
      }
    } else {
      std::memcpy(drow, srow, dataBytes);
    }
    // With the same parameter format the trailer is copied bit for bit, and no range check is
    // needed.
    if (in.halfParams == out.halfParams) {
      std::memcpy(drow + outData, srow + dataBytes, in.trailer);
      continue;
    }
    float scale, offset;
    readParams(srow + dataBytes, in.halfParams, scale, offset);
    // float16 holds no scale or offset beyond 65504: the row would decode
    // to infinities.
    if (out.halfParams && std::isfinite(scale) && std::isfinite(offset) &&
        (!std::isfinite(float(float16(scale))) ||
         !std::isfinite(float(float16(offset))))) {
      // A row whose scale or offset was already infinite or NaN is not refused. The rows written
      // so far are dropped with the caller's local result.
      return MAKE_ERR(strFormat(
          "%s cannot be stored as %s: row %zu has the scale %g and the "
          "offset %g, beyond 65504, the largest float16",
          what.str().c_str(), Type::getElementName(to).str().c_str(), r,
          double(scale), double(offset)));
    }
    writeParams(drow + outData, out.halfParams, scale, offset);
  }
  return true;
}

} // namespace

Expected<Tensor>
Tensor::tryGetCopyConvertedToType(ElemKind newKind,
                                  llvm::StringRef what) const {
  CHECK(!isDeviceResident())
      << "A device-resident tensor must be brought to the host to convert it";
  Tensor result;
  bool done;
  // Only the target kind is tested, so a quantized source with a non-quantized target goes to
  // convertDense, which has no pair for it.
  if (!isQuantizedElemKind(newKind)) {
    RETURN_IF_ERR(result.tryReset(Type(newKind, dims()), what));
    done = convertDense(*this, result);
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(done, convertFused(*this, newKind, result, what));
  }
  CHECK(done) << "Conversion from " << type_.getElementName().str() << " to "
              << Type::getElementName(newKind).str() << " is not supported";
  return Expected<Tensor>(std::move(result));
}

Tensor Tensor::getCopyConvertedToType(ElemKind newKind) const {
  // Here every failure ends the process; callers that can recover use the try form.
  return EXIT_ON_ERR(tryGetCopyConvertedToType(
      newKind, "the " + Type::getElementName(newKind).str() + " copy"));
}

// The copy is complete before it replaces this tensor, so both exist for a while. Unpacking a
// fused kind also changes the second dimension, so dimensions read earlier may no longer hold.
void Tensor::convertToType(ElemKind newKind) {
  *this = getCopyConvertedToType(newKind);
}

} // namespace tarq
