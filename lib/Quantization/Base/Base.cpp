// Conversion of tensors into and out of quantized forms: tensor-wide,
// per-channel, row-wise and fused row-wise, and the lookup tables of
// quantized one-argument functions.

#include "tarq/Quantization/Base/Base.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarq {

// Copies the histogram tensor into the member of the same name, which the parameter hides, hence
// the explicit this. The data is read as a flat run of floats, so the tensor has to hold
// contiguous float elements.
TensorProfilingParams::TensorProfilingParams(float min, float max,
                                             const Tensor &histogram)
    : min(min), max(max) {
  // A tensor without dimensions still holds one element.
  size_t count = 1;
  // Dimensions {2, 3} give 6 elements; an extent of 0 gives 0 and leaves the histogram empty.
  for (dim_t d : histogram.dims()) {
    count *= d;
  }
  const float *data = reinterpret_cast<const float *>(histogram.getUnsafePtr());
  this->histogram.assign(data, data + count);
}

namespace quantization {

namespace {

// The product starts at 1, so a tensor without dimensions counts as one element, while a single
// zero extent makes the count 0. Callers test for that 0 before they touch any data.
size_t numElements(llvm::ArrayRef<dim_t> dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

// The pointer is passed to %s and to std::string, so the element names must be null-terminated and
// outlive the call.
const char *kindName(ElemKind kind) {
  return Type::getElementName(kind).data();
}

/// What the messages call the \p floatKind values of \p tensor.
std::string dequantizedCopyOf(const Tensor &tensor, ElemKind floatKind) {
  return std::string("the ") + kindName(floatKind) + " values of a " +
         tensor.getType().toString() + " tensor";
}

//===----------------------------------------------------------------------===//
// Tensor-wide
//===----------------------------------------------------------------------===//

template <class SrcT, class QT>
void quantizeElements(const Tensor &src, Tensor &dst,
                      const TensorQuantizationParams &params, size_t n) {
  // A flat walk without strides: element i of src becomes element i of dst. Going through float
  // lets one quantizeValue serve float, float16 and bfloat16 sources.
  const SrcT *in = reinterpret_cast<const SrcT *>(src.getUnsafePtr());
  QT *out = reinterpret_cast<QT *>(dst.getUnsafePtr());
  for (size_t i = 0; i < n; ++i) {
    out[i] = quantizeValue<QT>(float(in[i]), params);
  }
}

// Second half of a two-step dispatch: tryQuantizeTensor picks the source type, this function the
// code type. The default case aborts the process, so an unsupported destination is treated as a
// caller's mistake and not as a returned error.
template <class SrcT>
void quantizeFrom(const Tensor &src, Tensor &dst,
                  const TensorQuantizationParams &params, size_t n) {
  switch (dst.getElementType()) {
  case ElemKind::Int8QTy:
    return quantizeElements<SrcT, int8_t>(src, dst, params, n);
  case ElemKind::UInt8QTy:
    return quantizeElements<SrcT, uint8_t>(src, dst, params, n);
  case ElemKind::Int16QTy:
    return quantizeElements<SrcT, int16_t>(src, dst, params, n);
  case ElemKind::Int32QTy:
    return quantizeElements<SrcT, int32_t>(src, dst, params, n);
  default:
    LOG(FATAL) << "Cannot quantize to " << kindName(dst.getElementType());
  }
}

/// Writes \p x as element \p i of a float, float16 or bfloat16 buffer.
template <class DstT> void storeFloat(char *base, size_t i, float x) {
  reinterpret_cast<DstT *>(base)[i] = DstT(x);
}

// Computes (code - offset) * scale with the scale and offset of the source's type: code 10 with
// offset -5 and scale 0.5 gives 7.5. The destination is written flat, so it must be unpadded and
// have the source's element count.
template <class QT, class DstT>
void dequantizeElements(const Tensor &src, Tensor &dst) {
  const float scale = src.getType().getScale();
  // Held in 64 bits so that the subtraction cannot overflow for 32-bit codes: the lowest int32
  // code minus an offset of 1 does not fit in an int32.
  const int64_t offset = src.getType().getOffset();
  char *out = dst.getUnsafePtr();
  size_t i = 0;
  if (!src.getType().isPaddedType()) {
    const QT *in = reinterpret_cast<const QT *>(src.getUnsafePtr());
    for (size_t n = dst.size(); i < n; ++i) {
      storeFloat<DstT>(out, i, float(int64_t(in[i]) - offset) * scale);
    }
    return;
  }
  // Padded storage is read in index order through the strides.
  for (QT q : src.getHandle<QT>()) {
    storeFloat<DstT>(out, i++, float(int64_t(q) - offset) * scale);
  }
}

// Unlike quantizeFrom, an unsupported destination is returned as an error, so a caller may ask for
// a kind that turns out not to be a float one and recover.
template <class QT>
Error dequantizeFrom(const Tensor &src, Tensor &dst) {
  switch (dst.getElementType()) {
  case ElemKind::FloatTy:
    dequantizeElements<QT, float>(src, dst);
    return Error::success();
  case ElemKind::Float16Ty:
    dequantizeElements<QT, float16>(src, dst);
    return Error::success();
  case ElemKind::BFloat16Ty:
    dequantizeElements<QT, bfloat16>(src, dst);
    return Error::success();
  default:
    RETURN_ERR(strFormat("Cannot dequantize %s into %s",
                         kindName(src.getElementType()),
                         kindName(dst.getElementType())));
  }
}

//===----------------------------------------------------------------------===//
// Fused rows
//===----------------------------------------------------------------------===//

bool isFourBitFused(ElemKind kind) {
  return kind == ElemKind::UInt4FusedQTy || kind == ElemKind::UInt4FusedFP16QTy;
}

/// Bytes of the scale and offset at the end of a fused row of \p kind.
dim_t fusedTail(ElemKind kind) {
  return kind == ElemKind::UInt8FusedFP16QTy ||
                 kind == ElemKind::UInt4FusedFP16QTy
             ? 4
             : 8;
}

/// The scale and offset stored at the end of fused row \p row.
std::pair<float, float> readFusedTail(const uint8_t *row, dim_t width,
                                      dim_t stride, bool fp16) {
  // The scale comes first, the offset second. In a float16 row of width 20, bytes 16 and 17 hold
  // the scale, 18 and 19 the offset. The bytes are gathered one at a time because the stride may
  // set them apart, then copied with memcpy because the row gives no alignment for a wider read.
  if (fp16) {
    uint8_t bytes[4];
    for (dim_t b = 0; b < 4; ++b) {
      bytes[b] = row[(width - 4 + b) * stride];
    }
    uint16_t scale, offset;
    std::memcpy(&scale, bytes, 2);
    std::memcpy(&offset, bytes + 2, 2);
    return {float(float16::fromBits(scale)), float(float16::fromBits(offset))};
  }
  uint8_t bytes[8];
  for (dim_t b = 0; b < 8; ++b) {
    bytes[b] = row[(width - 8 + b) * stride];
  }
  float scale, offset;
  std::memcpy(&scale, bytes, 4);
  std::memcpy(&offset, bytes + 4, 4);
  return {scale, offset};
}

/// Checks that \p tensor is a 2-D fused table whose rows hold their scale
/// and offset.
Error checkFusedTable(const Tensor &tensor, const char *what) {
  // Has to pass before a row's tail is located: callers subtract fusedTail(kind) from the width,
  // and a narrower row would take that below zero. A width equal to the tail is accepted and means
  // a table with no code bytes.
  const ElemKind kind = tensor.getElementType();
  RETURN_ERR_IF_NOT(tensor.dims().size() == 2,
                    strFormat("%s: a %s table must be 2-D, not of rank %zu",
                              what, kindName(kind), tensor.dims().size()));
  RETURN_ERR_IF_NOT(
      tensor.dims()[1] >= fusedTail(kind),
      strFormat("%s: rows of %u bytes cannot hold the %u bytes of a %s "
                "row's scale and offset",
                what, unsigned(tensor.dims()[1]), unsigned(fusedTail(kind)),
                kindName(kind)));
  return Error::success();
}

// Reads tables with one code per byte, where a value is code * scale + offset and both numbers
// come from the row's own tail. Code 200 with scale 0.5 and offset -10 gives 90. Only float and
// float16 results are offered; bfloat16 is refused here although the tensor-wide path accepts it.
Expected<Tensor> dequantizeFused(const Tensor &src, ElemKind floatKind) {
  RETURN_IF_ERR(checkFusedTable(src, "Dequantization"));
  RETURN_ERR_IF_NOT(floatKind == ElemKind::FloatTy ||
                        floatKind == ElemKind::Float16Ty,
                    strFormat("Cannot dequantize %s into %s",
                              kindName(src.getElementType()),
                              kindName(floatKind)));
  const ElemKind kind = src.getElementType();
  const bool fp16 = kind == ElemKind::UInt8FusedFP16QTy;
  const dim_t rows = src.dims()[0], width = src.dims()[1];
  const dim_t columns = width - fusedTail(kind);
  Tensor result;
  RETURN_IF_ERR(result.tryReset(Type(floatKind, {rows, columns}),
                                dequantizedCopyOf(src, floatKind)));
  // With no values to produce, return before strides and data pointers are used.
  if (rows == 0 || columns == 0) {
    return Expected<Tensor>(std::move(result));
  }
  const llvm::ArrayRef<dim_t> strides = src.getType().strides();
  const auto *base = reinterpret_cast<const uint8_t *>(src.getUnsafePtr());
  // Both pointers view the same result buffer; floatKind decides which of them is written through,
  // so the other must stay unused.
  float *outF = reinterpret_cast<float *>(result.getUnsafePtr());
  float16 *outH = reinterpret_cast<float16 *>(result.getUnsafePtr());
  for (dim_t r = 0; r < rows; ++r) {
    const uint8_t *row = base + r * strides[0];
    const auto tail = readFusedTail(row, width, strides[1], fp16);
    for (dim_t j = 0; j < columns; ++j) {
      const float product = float(row[j * strides[1]]) * tail.first;
      const float x = product + tail.second;
      if (floatKind == ElemKind::FloatTy) {
        outF[r * columns + j] = x;
      } else {
        outH[r * columns + j] = float16(x);
      }
    }
  }
  return Expected<Tensor>(std::move(result));
}

/// The first value seeds both bounds; each later one replaces the maximum
/// when larger, else the minimum when smaller.
template <class Get>
std::pair<float, float> rowRange(size_t n, const Get &get) {
  // Guards get(0), which needs at least one value. The else in the loop is sound because both
  // bounds start from the same value, so min never exceeds max and one x cannot move both: 2, 5,
  // -1 gives {-1, 5}.
  if (n == 0) {
    return {0.0f, 0.0f};
  }
  float min = get(0), max = min;
  for (size_t j = 1; j < n; ++j) {
    const float x = get(j);
    if (x > max) {
      max = x;
    } else if (x < min) {
      min = x;
    }
  }
  return {min, max};
}

/// The scale of a row spanning [min, max] in \p levels steps; 1 for a flat
/// row.
float spanScale(float min, float max, double levels) {
  // The difference is taken in double because two finite floats of opposite sign can differ by
  // more than the largest float. Spans under 1e-10 count as flat; a scale of 1 avoids dividing by
  // zero in codeOf and gives a constant row code 0, which decodes to its minimum. A span of [0, 3]
  // in 15 levels has scale 0.2.
  if (double(max) - double(min) < double(1e-10f)) {
    return 1.0f;
  }
  return float((double(max) - double(min)) / levels);
}

/// (x - min) / scale rounded half away from zero and limited to
/// [0, \p top]; finite rows never need the limit.
uint8_t codeOf(float x, float min, float scale, float top) {
  // With min -1 and scale 0.5, x = 2 gives code 6. The limits are applied while the code is still
  // a float, since converting an out-of-range float to uint8_t is undefined. Writing the test as a
  // negated comparison sends NaN to 0 as well.
  const float code = std::round((x - min) / scale);
  if (!(code > 0.0f)) {
    return 0;
  }
  return uint8_t(code < top ? code : top);
}

//===----------------------------------------------------------------------===//
// Per-channel
//===----------------------------------------------------------------------===//

/// A tensor viewed as [outer, extent of qDim, inner].
struct ChannelView {
  // Element (o, k, r) lies at (o * extent + k) * inner + r. Dimensions {2, 6, 4} with qDim 1 give
  // outer 2, extent 6 and inner 4. The defaults of 1 describe a scalar, which is one channel of
  // one value.
  size_t outer{1}, extent{1}, inner{1};
};

// Checks the preconditions shared by choosing and applying channel parameters: float data, no
// padding, an existing dimension and a step that divides it. A violation aborts. Padding has to be
// excluded because the callers compute flat positions from the three extents.
ChannelView channelView(const Tensor &tensor, dim_t qDim, dim_t qStep) {
  llvm::ArrayRef<dim_t> dims = tensor.dims();
  CHECK(tensor.getElementType() == ElemKind::FloatTy)
      << "Per-channel quantization of a " << kindName(tensor.getElementType())
      << " tensor";
  CHECK(!tensor.getType().isPaddedType())
      << "Per-channel quantization of a padded tensor";
  // The lower limit of 1 lets a scalar through with qDim 0; the dims.empty() branch below then
  // returns before dims[qDim] is read.
  CHECK_LT(size_t(qDim), std::max<size_t>(dims.size(), 1))
      << "Per-channel quantization along a dimension the tensor lacks";
  ChannelView v;
  if (dims.empty()) {
    CHECK_EQ(qStep, 1u) << "The channel step must divide the extent";
    return v;
  }
  for (size_t i = 0; i < qDim; ++i) {
    v.outer *= dims[i];
  }
  v.extent = dims[qDim];
  for (size_t i = qDim + 1; i < dims.size(); ++i) {
    v.inner *= dims[i];
  }
  // qStep is tested first so that the remainder is never taken by zero. An extent of 0 passes and
  // yields zero channels.
  CHECK(qStep > 0 && v.extent % qStep == 0)
      << "The channel step " << qStep << " must divide the extent "
      << v.extent;
  return v;
}

// Each run of qStep neighbouring indices along the channel dimension shares one entry of params:
// with extent 6 and step 3, k = 0 to 2 use params[0] and k = 3 to 5 use params[1]. params must
// hold at least extent / qStep entries, which tryQuantizeTensor checks beforehand.
template <class QT>
void quantizeChannels(const Tensor &tensor, Tensor &result,
                      llvm::ArrayRef<TensorQuantizationParams> params,
                      const ChannelView &v, dim_t qStep) {
  const float *in = reinterpret_cast<const float *>(tensor.getUnsafePtr());
  QT *out = reinterpret_cast<QT *>(result.getUnsafePtr());
  for (size_t o = 0; o < v.outer; ++o) {
    for (size_t k = 0; k < v.extent; ++k) {
      const TensorQuantizationParams &p = params[k / qStep];
      const size_t base = (o * v.extent + k) * v.inner;
      for (size_t r = 0; r < v.inner; ++r) {
        out[base + r] = quantizeValue<QT>(in[base + r], p);
      }
    }
  }
}

} // namespace

// Form for callers that do not handle errors: a failure goes to EXIT_ON_ERR instead of being
// returned, with a label built from the kind to say which tensor was being made.
Tensor quantizeTensor(const Tensor &tensor,
                      const TensorQuantizationParams &params, ElemKind kind) {
  return EXIT_ON_ERR(tryQuantizeTensor(tensor, params, kind,
                                       std::string("the ") + kindName(kind) +
                                           " copy"));
}

// Creates the result first, so a failed tryReset comes back as an error that can name the tensor
// through what. An empty tensor returns before the element kinds are looked at; for a non-empty
// one, an unsupported kind aborts.
Expected<Tensor> tryQuantizeTensor(const Tensor &tensor,
                                   const TensorQuantizationParams &params,
                                   ElemKind kind, llvm::StringRef what) {
  Tensor result;
  RETURN_IF_ERR(result.tryReset(
      Type(kind, tensor.dims(), params.scale, params.offset), what));
  const size_t n = numElements(tensor.dims());
  if (n == 0) {
    return Expected<Tensor>(std::move(result));
  }
  // Quantizes with the scale and offset read back from the result's type, because dequantizeTensor
  // will decode with exactly those.
  const TensorQuantizationParams p{result.getType().getScale(),
                                   result.getType().getOffset()};
  switch (tensor.getElementType()) {
  case ElemKind::FloatTy:
    quantizeFrom<float>(tensor, result, p, n);
    break;
  case ElemKind::Float16Ty:
    quantizeFrom<float16>(tensor, result, p, n);
    break;
  case ElemKind::BFloat16Ty:
    quantizeFrom<bfloat16>(tensor, result, p, n);
    break;
  default:
    LOG(FATAL) << "Cannot quantize a " << kindName(tensor.getElementType())
               << " tensor";
  }
  return Expected<Tensor>(std::move(result));
}

// Sends fused 8-bit tables to dequantizeFused, since their scales sit in the rows and not in the
// type. The other supported kinds decode with the single scale and offset of the type. Fused 4-bit
// tables are not handled here; tensor4BitsFusedRowwiseDequantization reads them.
Expected<Tensor> dequantizeTensor(const Tensor &tensor, ElemKind floatKind) {
  const ElemKind kind = tensor.getElementType();
  if (kind == ElemKind::UInt8FusedQTy || kind == ElemKind::UInt8FusedFP16QTy) {
    return dequantizeFused(tensor, floatKind);
  }
  Tensor result;
  RETURN_IF_ERR(result.tryReset(Type(floatKind, tensor.dims()),
                                dequantizedCopyOf(tensor, floatKind)));
  if (numElements(tensor.dims()) == 0) {
    // The target kind is checked here because an empty tensor never reaches dequantizeFrom, which
    // refuses a kind that is not a float one for non-empty input.
    RETURN_ERR_IF_NOT(isFPType(floatKind),
                      strFormat("Cannot dequantize into %s",
                                kindName(floatKind)));
    return Expected<Tensor>(std::move(result));
  }
  switch (kind) {
  case ElemKind::Int8QTy:
    RETURN_IF_ERR(dequantizeFrom<int8_t>(tensor, result));
    break;
  case ElemKind::UInt8QTy:
    RETURN_IF_ERR(dequantizeFrom<uint8_t>(tensor, result));
    break;
  case ElemKind::Int16QTy:
    RETURN_IF_ERR(dequantizeFrom<int16_t>(tensor, result));
    break;
  case ElemKind::Int32QTy:
    RETURN_IF_ERR(dequantizeFrom<int32_t>(tensor, result));
    break;
  default:
    RETURN_ERR(strFormat("Cannot dequantize a %s tensor", kindName(kind)));
  }
  return Expected<Tensor>(std::move(result));
}

// Gives each slice along the first dimension its own scale and offset. With int8_t codes,
// chooseQuantizationParams and the schema decide and the offset is an integer. Otherwise the
// schema plays no part: the offset is the row's minimum as a real number, and a code decodes as
// code * scale + offset.
template <class ScaleT, class OffsetT, class QT>
void tensorRowwiseQuantization(const Tensor &input, Tensor &output,
                               Tensor &scales, Tensor &offsets,
                               Schema schema) {
  CHECK(input.getElementType() == ElemKind::FloatTy)
      << "Row-wise quantization of a " << kindName(input.getElementType())
      << " tensor";
  CHECK(!input.getType().isPaddedType())
      << "Row-wise quantization of a padded tensor";
  CHECK_GE(input.dims().size(), 1u) << "Row-wise quantization of a scalar";
  const size_t rows = input.dims()[0];
  // All dimensions after the first are folded into one row, so {4, 3, 2} gives 4 rows of 6 values.
  // The test of rows avoids dividing by zero for an empty tensor.
  const size_t columns = rows ? numElements(input.dims()) / rows : 0;
  // The outputs may be larger than needed; they are filled from the front and any surplus elements
  // keep their old contents.
  CHECK_GE(output.getType().size(), rows * columns);
  CHECK_GE(scales.getType().size(), rows);
  CHECK_GE(offsets.getType().size(), rows);
  const float *in = reinterpret_cast<const float *>(input.getUnsafePtr());
  QT *out = reinterpret_cast<QT *>(output.getUnsafePtr());
  ScaleT *scaleOut = reinterpret_cast<ScaleT *>(scales.getUnsafePtr());
  OffsetT *offsetOut = reinterpret_cast<OffsetT *>(offsets.getUnsafePtr());
  for (size_t i = 0; i < rows; ++i) {
    const float *row = in + i * columns;
    QT *dst = out + i * columns;
    const auto range = rowRange(columns, [row](size_t j) { return row[j]; });
    // Chosen at compile time, so each instantiation contains only the arithmetic of its own code
    // type.
    if constexpr (std::is_same<QT, int8_t>::value) {
      const TensorQuantizationParams p = chooseQuantizationParams(
          {range.first, range.second}, schema, ElemKind::Int8QTy);
      for (size_t j = 0; j < columns; ++j) {
        dst[j] = quantizeValue<int8_t>(row[j], p);
      }
      scaleOut[i] = ScaleT(p.scale);
      offsetOut[i] = OffsetT(p.offset);
    } else {
      const float min = range.first;
      const float scale = spanScale(min, range.second, 255.0);
      for (size_t j = 0; j < columns; ++j) {
        dst[j] = codeOf(row[j], min, scale, 255.0f);
      }
      scaleOut[i] = ScaleT(scale);
      offsetOut[i] = OffsetT(min);
    }
  }
}

// The template's body is visible only in this source file, so callers elsewhere can link only
// against the combinations instantiated here. A new combination needs its own line.
template void tensorRowwiseQuantization<float, int32_t, int8_t>(
    const Tensor &, Tensor &, Tensor &, Tensor &, Schema);
template void tensorRowwiseQuantization<float, float, uint8_t>(
    const Tensor &, Tensor &, Tensor &, Tensor &, Schema);
template void tensorRowwiseQuantization<float16, float16, uint8_t>(
    const Tensor &, Tensor &, Tensor &, Tensor &, Schema);

// Five columns take 5 code bytes in an 8-bit table but (5 + 1) / 2 = 3 in a 4-bit one, where an
// odd last value gets a byte to itself. With a float scale and offset the widths are 13 and 11,
// with float16 ones 9 and 7.
dim_t getFusedRowWidth(ElemKind kind, dim_t columns) {
  const dim_t codes = isFourBitFused(kind) ? (columns + 1) / 2 : columns;
  return codes + fusedTail(kind);
}

// Writes each row as its codes followed by the scale and offset needed to decode them. Mismatched
// kinds or shapes abort through CHECK, while values that cannot be represented return an error
// naming the row. Rows are processed in order, so after an error the output already holds the rows
// before the failing one and must not be used as a complete table.
template <class T>
Error tensorFusedRowwiseQuantization(const Tensor &input, Tensor &output,
                                     llvm::StringRef what) {
  static_assert(std::is_same<T, float>::value ||
                    std::is_same<T, float16>::value,
                "fused rows store their scale and offset as float or float16");
  const ElemKind kind = output.getElementType();
  CHECK(isFusedQuantizedElemKind(kind))
      << "Fused row-wise quantization into " << kindName(kind);
  // Ties T to the output kind: 8 tail bytes require float, 4 require float16. The tail copy at the
  // end of each row relies on this equality.
  CHECK_EQ(fusedTail(kind), 2 * sizeof(T))
      << "The scale and offset of " << kindName(kind) << " rows are not "
      << (sizeof(T) == 4 ? "float" : "float16");
  CHECK(input.getElementType() == ElemKind::FloatTy &&
        input.dims().size() == 2)
      << "Fused row-wise quantization of a tensor that is not a float matrix";
  CHECK_EQ(output.dims().size(), 2u);
  const dim_t rows = input.dims()[0], columns = input.dims()[1];
  CHECK_EQ(output.dims()[0], rows);
  CHECK_EQ(output.dims()[1], getFusedRowWidth(kind, columns))
      << "A fused row of " << columns << " values";
  const bool fourBit = isFourBitFused(kind);
  const dim_t width = output.dims()[1];
  const dim_t tail = fusedTail(kind);
  const auto inStrides = input.getType().strides();
  const auto outStrides = output.getType().strides();
  const float *in = reinterpret_cast<const float *>(input.getUnsafePtr());
  uint8_t *out = reinterpret_cast<uint8_t *>(output.getUnsafePtr());
  for (dim_t r = 0; r < rows; ++r) {
    const float *row = in + r * inStrides[0];
    uint8_t *dst = out + r * outStrides[0];
    // Captures row by reference and applies the column stride, so padded input reads correctly. It
    // serves both the finite check and rowRange, and is valid only within this iteration.
    const auto at = [&](size_t j) { return row[j * inStrides[1]]; };
    // An infinity or a NaN has no code: the row's scale would be infinite
    // or its range undefined, and every value of it would decode wrongly.
    for (dim_t j = 0; j < columns; ++j) {
      if (!std::isfinite(at(j))) {
        return MAKE_ERR(strFormat(
            "%s cannot be stored as %s: row %u holds %g at column %u, which "
            "is not finite",
            what.str().c_str(), kindName(kind), unsigned(r), double(at(j)),
            unsigned(j)));
      }
    }
    const auto range = rowRange(columns, at);
    const float min = range.first;
    const double levels = fourBit ? 15.0 : 255.0;
    // The span in double, which holds any two floats' difference; a row
    // whose top code would decode past the largest float is refused.
    if ((double(range.second) - double(min)) >
        double(std::numeric_limits<float>::max())) {
      return MAKE_ERR(strFormat(
          "%s cannot be stored as %s: row %u spans [%g, %g], wider than the "
          "largest float, so that its codes would not decode to it",
          what.str().c_str(), kindName(kind), unsigned(r), double(min),
          double(range.second)));
    }
    const float scale = spanScale(min, range.second, levels);
    // A row of finite values must keep a finite scale and offset: float16
    // holds neither beyond 65504.
    const T values[2] = {T(scale), T(min)};
    // Tested after conversion to T, since a float that is too large for float16 becomes infinite
    // only then. A row spanning [-70000, 0] has a modest 8-bit scale of about 274.5, but its
    // offset of -70000 does not fit and the row is refused.
    if (!std::isfinite(float(values[0])) || !std::isfinite(float(values[1]))) {
      return MAKE_ERR(strFormat(
          "%s cannot be stored as %s: row %u spans [%g, %g], whose scale %g "
          "or offset %g lies beyond 65504, the largest float16",
          what.str().c_str(), kindName(kind), unsigned(r), double(min),
          double(range.second), double(scale), double(min)));
    }
    for (dim_t j = 0; j < columns; ++j) {
      if (fourBit) {
        const uint8_t code = codeOf(at(j), min, scale, 15.0f);
        uint8_t &byte = dst[(j / 2) * outStrides[1]];
        // Even columns fill the low half and odd ones the high half. The even step assigns the
        // whole byte, clearing what the buffer held, so columns must be visited in ascending
        // order: code 3 and then 10 give 0x03 and then 0xA3.
        byte = j % 2 ? uint8_t(byte | (code << 4)) : code;
      } else {
        dst[j * outStrides[1]] = codeOf(at(j), min, scale, 255.0f);
      }
    }
    // An odd count leaves the upper half of the last code byte empty.
    if (fourBit && columns % 2) {
      dst[(columns / 2) * outStrides[1]] &= 0x0F;
    }
    uint8_t bytes[2 * sizeof(T)];
    std::memcpy(bytes, values, sizeof(bytes));
    // Places the bytes one by one through the column stride, scale first, in the order that
    // readFusedTail expects.
    for (dim_t b = 0; b < tail; ++b) {
      dst[(width - tail + b) * outStrides[1]] = bytes[b];
    }
  }
  return Error::success();
}

template Error tensorFusedRowwiseQuantization<float>(const Tensor &, Tensor &,
                                                     llvm::StringRef);
template Error tensorFusedRowwiseQuantization<float16>(const Tensor &, Tensor &,
                                                       llvm::StringRef);

// Unpacks two values from each code byte and decodes them with the row's own scale and offset. The
// original column count is not stored, so the result always has an even width: a row quantized
// from 5 values comes back with 6, the last decoded from the empty half as code 0, which is the
// row's offset.
Expected<Tensor> tensor4BitsFusedRowwiseDequantization(const Tensor &input) {
  const ElemKind kind = input.getElementType();
  RETURN_ERR_IF_NOT(isFourBitFused(kind),
                    strFormat("4-bit fused dequantization of a %s tensor",
                              kindName(kind)));
  RETURN_IF_ERR(checkFusedTable(input, "4-bit fused dequantization"));
  const dim_t rows = input.dims()[0], width = input.dims()[1];
  const dim_t codes = width - fusedTail(kind);
  const dim_t columns = 2 * codes;
  Tensor result;
  RETURN_IF_ERR(result.tryReset(Type(ElemKind::FloatTy, {rows, columns}),
                                dequantizedCopyOf(input, ElemKind::FloatTy)));
  const auto strides = input.getType().strides();
  const auto *base = reinterpret_cast<const uint8_t *>(input.getUnsafePtr());
  float *out = reinterpret_cast<float *>(result.getUnsafePtr());
  const bool fp16 = kind == ElemKind::UInt4FusedFP16QTy;
  for (dim_t r = 0; r < rows; ++r) {
    const uint8_t *row = base + r * strides[0];
    const auto tail = readFusedTail(row, width, strides[1], fp16);
    for (dim_t l = 0; l < columns; ++l) {
      const uint8_t byte = row[(l / 2) * strides[1]];
      // Mirrors the packing: from byte 0xA3, column 0 takes 3 and column 1 takes 10.
      const uint8_t code = l % 2 ? byte >> 4 : byte & 0x0F;
      const float product = float(code) * tail.first;
      out[r * columns + l] = product + tail.second;
    }
  }
  return Expected<Tensor>(std::move(result));
}

// Finds the range of each channel over the whole tensor and turns it into a scale and offset. For
// dimensions {2, 6, 4} with qDim 1 and qStep 3 there are 2 channels, each gathered from 2 * 3 * 4
// = 24 values. The returned order is the channel order that the quantizing overloads index by.
std::vector<TensorQuantizationParams>
getTensorQuantizationParams(const Tensor &tensor, Schema schema, ElemKind qTy,
                            dim_t qDim, dim_t qStep) {
  const ChannelView v = channelView(tensor, qDim, qStep);
  const size_t channels = v.extent / qStep;
  // The bounds start reversed, so an ordinary first value moves both of them. That is why the loop
  // needs two separate tests, unlike rowRange, which starts from a real value.
  std::vector<float> mins(channels, std::numeric_limits<float>::max());
  std::vector<float> maxs(channels, std::numeric_limits<float>::lowest());
  const float *in = reinterpret_cast<const float *>(tensor.getUnsafePtr());
  if (numElements(tensor.dims()) != 0) {
    for (size_t o = 0; o < v.outer; ++o) {
      for (size_t k = 0; k < v.extent; ++k) {
        float &lo = mins[k / qStep];
        float &hi = maxs[k / qStep];
        const float *slice = in + (o * v.extent + k) * v.inner;
        for (size_t r = 0; r < v.inner; ++r) {
          // A NaN compares false both ways and moves neither bound.
          if (slice[r] < lo) {
            lo = slice[r];
          }
          if (slice[r] > hi) {
            hi = slice[r];
          }
        }
      }
    }
  }
  std::vector<TensorQuantizationParams> params;
  params.reserve(channels);
  for (size_t c = 0; c < channels; ++c) {
    params.push_back(
        chooseQuantizationParams({mins[c], maxs[c]}, schema, qTy));
  }
  return params;
}

// Stores the same parameters in two tensors, entry c describing channel c. The tensors may have
// spare room, which is left untouched. The int32 offsets and float scales match what the overload
// of tryQuantizeTensor taking tensors reads back.
void getTensorQuantizationParams(const Tensor &tensor, Tensor &scales,
                                 Tensor &offsets, Schema schema, ElemKind qTy,
                                 dim_t qDim, dim_t qStep) {
  const auto params =
      getTensorQuantizationParams(tensor, schema, qTy, qDim, qStep);
  CHECK(scales.getElementType() == ElemKind::FloatTy &&
        offsets.getElementType() == ElemKind::Int32ITy)
      << "Channel scales must be float and offsets index32";
  CHECK_GE(scales.getType().size(), params.size());
  CHECK_GE(offsets.getType().size(), params.size());
  float *scaleOut = reinterpret_cast<float *>(scales.getUnsafePtr());
  int32_t *offsetOut = reinterpret_cast<int32_t *>(offsets.getUnsafePtr());
  for (size_t c = 0; c < params.size(); ++c) {
    scaleOut[c] = params[c].scale;
    offsetOut[c] = params[c].offset;
  }
}

Tensor quantizeTensor(const Tensor &tensor,
                      llvm::ArrayRef<TensorQuantizationParams> params,
                      ElemKind qTy, dim_t qDim, dim_t qStep) {
  return EXIT_ON_ERR(tryQuantizeTensor(tensor, params, qTy, qDim, qStep,
                                       std::string("the ") + kindName(qTy) +
                                           " copy"));
}

// Quantizes each channel with its own parameters. Surplus entries in params are accepted and
// ignored, but too few abort, since quantizeChannels indexes without a check.
Expected<Tensor>
tryQuantizeTensor(const Tensor &tensor,
                  llvm::ArrayRef<TensorQuantizationParams> params,
                  ElemKind qTy, dim_t qDim, dim_t qStep, llvm::StringRef what) {
  const ChannelView v = channelView(tensor, qDim, qStep);
  CHECK_GE(params.size(), v.extent / qStep)
      << "Fewer channel parameters than channels";
  Tensor result;
  // A type holds one scale and offset, which cannot describe several channels, so 1 and 0 are
  // stored instead. The caller has to keep params to decode the result; dequantizeTensor would
  // apply the stored pair.
  RETURN_IF_ERR(result.tryReset(Type(qTy, tensor.dims(), 1.0f, 0), what));
  if (numElements(tensor.dims()) == 0) {
    return Expected<Tensor>(std::move(result));
  }
  switch (qTy) {
  case ElemKind::Int8QTy:
    quantizeChannels<int8_t>(tensor, result, params, v, qStep);
    break;
  case ElemKind::UInt8QTy:
    quantizeChannels<uint8_t>(tensor, result, params, v, qStep);
    break;
  case ElemKind::Int16QTy:
    quantizeChannels<int16_t>(tensor, result, params, v, qStep);
    break;
  case ElemKind::Int32QTy:
    quantizeChannels<int32_t>(tensor, result, params, v, qStep);
    break;
  default:
    LOG(FATAL) << "Cannot quantize to " << kindName(qTy);
  }
  return Expected<Tensor>(std::move(result));
}

Tensor quantizeTensor(const Tensor &tensor, const Tensor &scales,
                      const Tensor &offsets, ElemKind qTy, dim_t qDim,
                      dim_t qStep) {
  return EXIT_ON_ERR(tryQuantizeTensor(tensor, scales, offsets, qTy, qDim,
                                       qStep,
                                       std::string("the ") + kindName(qTy) +
                                           " copy"));
}

// Rebuilds the parameter list from the two tensors and passes it to the overload above, which
// checks it against the channel count. The number of scales sets the length; there must be at
// least as many offsets, and extra ones are ignored.
Expected<Tensor> tryQuantizeTensor(const Tensor &tensor, const Tensor &scales,
                                   const Tensor &offsets, ElemKind qTy,
                                   dim_t qDim, dim_t qStep,
                                   llvm::StringRef what) {
  CHECK(scales.getElementType() == ElemKind::FloatTy &&
        offsets.getElementType() == ElemKind::Int32ITy)
      << "Channel scales must be float and offsets index32";
  const size_t n = scales.getType().size();
  CHECK_GE(offsets.getType().size(), n);
  const float *s = reinterpret_cast<const float *>(scales.getUnsafePtr());
  const int32_t *o = reinterpret_cast<const int32_t *>(offsets.getUnsafePtr());
  std::vector<TensorQuantizationParams> params(n);
  for (size_t c = 0; c < n; ++c) {
    params[c] = {s[c], o[c]};
  }
  return tryQuantizeTensor(tensor, params, qTy, qDim, qStep, what);
}

// Tabulates func over every code the input type can hold, so that applying it needs only a lookup.
// Entry i belongs to code lowest + i: for an int8 input, entry 0 stands for -128 and entry 128 for
// code 0, and a reader has to shift its index accordingly.
template <class T>
Expected<std::vector<T>>
createMapping(TypeRef inTy, TypeRef outTy,
              const std::function<float(float)> &func) {
  const ElemKind inKind = inTy->getElementType();
  RETURN_ERR_IF_NOT(
      inKind == ElemKind::Int8QTy || inKind == ElemKind::UInt8QTy ||
          inKind == ElemKind::Int16QTy,
      strFormat("A lookup table over a %s input would need 2^%u entries; "
                "inputs of at most 16 bits are supported",
                kindName(inKind), 8 * inTy->getElementSize()));
  // One-byte inputs give 2^8 = 256 entries, two-byte inputs 2^16 = 65536.
  const size_t entries = size_t(1) << (8 * inTy->getElementSize());
  const float inScale = inTy->getScale();
  const float outScale = outTy->getScale();
  const float outOffset = float(outTy->getOffset());
  // The limits are held in double because float cannot represent the largest int32 value exactly;
  // clamping against a rounded-up limit would let an out-of-range value reach the conversion.
  constexpr double lo = double(std::numeric_limits<T>::min());
  constexpr double hi = double(std::numeric_limits<T>::max());
  std::vector<T> table(entries);
  // Each entry's input is its code's own value, as a Dequantize gives it:
  // adding the scale up from the lowest code would drift from it over the
  // 65536 entries of a 16-bit table.
  const int64_t lowest = quantization::getQuantizedRange(inKind).first;
  const int64_t inOffset = inTy->getOffset();
  for (size_t i = 0; i < entries; ++i) {
    const float x = float(lowest + int64_t(i) - inOffset) * inScale;
    // The real result rounded to even first, then the offset, as the
    // Quantize the table stands for: a half's direction does not depend on
    // the parity of the offset.
    const float q = std::nearbyint(func(x) / outScale);
    // No code stands for NaN: take the one of 0.
    const double v =
        std::isnan(q) ? double(outOffset) : double(q) + double(outOffset);
    // Clamping comes before the conversion because an out-of-range conversion is undefined. An
    // infinite result ends at the matching limit; a NaN would pass both comparisons unchanged,
    // which is why it is replaced above.
    table[i] = T(v < lo ? lo : v > hi ? hi : v);
  }
  return Expected<std::vector<T>>(std::move(table));
}

template Expected<std::vector<int8_t>>
createMapping<int8_t>(TypeRef, TypeRef, const std::function<float(float)> &);
template Expected<std::vector<uint8_t>>
createMapping<uint8_t>(TypeRef, TypeRef, const std::function<float(float)> &);
template Expected<std::vector<int16_t>>
createMapping<int16_t>(TypeRef, TypeRef, const std::function<float(float)> &);
template Expected<std::vector<int32_t>>
createMapping<int32_t>(TypeRef, TypeRef, const std::function<float(float)> &);

} // namespace quantization
} // namespace tarq
