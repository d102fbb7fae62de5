/*
 * Manages a typed byte buffer that a tensor either owns or borrows, along with a record of whether
 * its data lives on a device. Allocation goes through resetBuffer, while views made by getUnowned
 * share both the buffer and the residency record of their source, which must outlive them. The
 * type tells how many bytes the shape spans; unpaddedSize_ tells how many the buffer holds, which
 * is fewer for a partial tensor, so code that touches memory is bounded by the latter. The detail
 * functions at the end check shapes and sizes before raw copies, casts and random fills.
 */
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarq {

Tensor::Tensor(TypeRef ty, TensorPool *pool) : type_(*ty), tensorPool_(pool) {
  // reset() keeps a buffer only when there is one; data_ is null here.
  reset(*ty);
}

// Wraps the caller's memory without copying it. isUnowned_ stops freeData from freeing it, so the
// memory must stay valid as long as this tensor uses it.
Tensor::Tensor(void *data, const Type &ty)
    : data_(static_cast<char *>(data)), type_(ty), isUnowned_(true),
      unpaddedSize_(ty.getSizeInBytes()) {}

Tensor::Tensor(Tensor &&other) noexcept
    : data_(other.data_), type_(other.type_), isUnowned_(other.isUnowned_),
      tensorPool_(other.tensorPool_), residency_(other.residency_),
      ownsResidency_(other.ownsResidency_),
      unpaddedSize_(other.unpaddedSize_) {
  // The source becomes a borrower of nothing, so its destructor frees neither the buffer nor the
  // record that moved here. Its type and size keep their old values although its data is gone;
  // reset it before using it again.
  other.data_ = nullptr;
  other.isUnowned_ = true;
  other.tensorPool_ = nullptr;
  other.residency_ = nullptr;
  other.ownsResidency_ = false;
}

Tensor &Tensor::operator=(Tensor &&other) noexcept {
  // Without this test a self-move would free the very buffer it is about to take over.
  if (this == &other) {
    return *this;
  }
  // The old buffer and record must go before the members are overwritten, or nothing would point
  // to them any more.
  freeData();
  releaseResidency();
  data_ = other.data_;
  type_ = other.type_;
  isUnowned_ = other.isUnowned_;
  tensorPool_ = other.tensorPool_;
  residency_ = other.residency_;
  ownsResidency_ = other.ownsResidency_;
  unpaddedSize_ = other.unpaddedSize_;
  other.data_ = nullptr;
  other.isUnowned_ = true;
  other.tensorPool_ = nullptr;
  other.residency_ = nullptr;
  other.ownsResidency_ = false;
  return *this;
}

Tensor::~Tensor() {
  freeData();
  releaseResidency();
}

// A borrower just forgets the pointer. The type, size and ownership flag stay as they were, so a
// caller that goes on using the tensor has to set them.
void Tensor::freeData() {
  if (!isUnowned_) {
    alignedFree(data_);
  }
  data_ = nullptr;
}

// The owner of the record hands the device copy back to its manager and deletes the record; a view
// merely drops its pointer. The manager is called before the delete because the location is read
// from the record.
void Tensor::releaseResidency() {
  if (ownsResidency_ && residency_) {
    if (residency_->state == DeviceResidencyRecord::ResidencyState::OnDevice &&
        residency_->manager) {
      residency_->manager->releaseDeviceTensor(residency_->location);
    }
    delete residency_;
  }
  residency_ = nullptr;
  ownsResidency_ = false;
}

// An owned record is cleared in place rather than replaced, so views that borrowed it keep a valid
// pointer and see the change. Afterwards the tensor always owns its record.
void Tensor::resetResidencyToHost() {
  if (ownsResidency_ && residency_) {
    residency_->clear();
    return;
  }
  // A borrowed record stays with its owner; this tensor gets its own.
  residency_ = new DeviceResidencyRecord();
  ownsResidency_ = true;
}

// A negative size stands for the byte size of T; any other size makes a tensor holding exactly
// that many bytes, which may be fewer than T spans.
void Tensor::reset(const Type &T, int64_t size) {
  resetBuffer(T, size, /*mayFail=*/false);
}

Error Tensor::tryReset(const Type &T, llvm::StringRef what) {
  return tryReset(T, -1, what);
}

// Reports a failed allocation as an error instead of leaving it to alignedAlloc. After a failure
// the old contents are gone and the tensor is empty.
Error Tensor::tryReset(const Type &T, int64_t size, llvm::StringRef what) {
  if (resetBuffer(T, size, /*mayFail=*/true)) {
    return Error::success();
  }
  return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                  strFormat("Cannot allocate the %zu bytes of %s (%s): out "
                            "of memory",
                            size < 0 ? T.getSizeInBytes() : size_t(size),
                            what.str().c_str(), T.toString().c_str()));
}

bool Tensor::resetBuffer(const Type &T, int64_t size, bool mayFail) {
  if (size < 0) {
    size = int64_t(T.getSizeInBytes());
  }
  // With an equal type and byte count the buffer is kept along with its old contents, so callers
  // cannot count on zeroed data. This holds for borrowed memory too: a view reset to its own type
  // and size still writes into its source.
  if (data_ && type_.isEqual(T) && unpaddedSize_ == size_t(size)) {
    resetResidencyToHost();
    return true;
  }
  // The old buffer is freed before the new one is allocated, so the two never take up memory
  // together.
  freeData();
  type_ = T;
  isUnowned_ = false;
  resetResidencyToHost();
  // A size of zero allocates nothing and data_ stays null, which is why the copying methods test
  // the size before calling memcpy.
  if (size != 0) {
    void *buffer = mayFail ? tryAlignedAlloc(size_t(size), TensorAlignment)
                           : alignedAlloc(size_t(size), TensorAlignment);
    if (!buffer) {
      // Type and size are emptied to match data_, which freeData has already set to null;
      // otherwise the tensor would claim bytes it does not have.
      type_ = Type();
      unpaddedSize_ = 0;
      return false;
    }
    data_ = static_cast<char *>(buffer);
    // Padding between rows is never written by the elements' views, but
    // dumps and copies of the whole buffer read it.
    if (T.isPaddedType()) {
      std::memset(data_, 0, size_t(size));
    }
  }
  unpaddedSize_ = size_t(size);
  return true;
}

// The view is one unbroken run of bytes starting at the offsets, read with the new dims. It shows
// the box those dims describe only when that box is contiguous in the source; isSliceContiguous
// tests shapes for this.
Tensor Tensor::getUnowned(llvm::ArrayRef<dim_t> dims,
                          llvm::ArrayRef<dim_t> offsets) const {
  Type viewTy = Type::newShape(type_, dims);
  const size_t viewBytes = viewTy.getSizeInBytes();
  const size_t elemSize = type_.getElementSize();

  size_t startByte = 0;
  if (!offsets.empty()) {
    CHECK_EQ(offsets.size(), type_.getNumDims())
        << "A view needs one offset per dimension of the viewed tensor";
    CHECK(!type_.isPaddedType()) << "A view at an offset needs unpadded data";
    auto strides = type_.strides();
    for (size_t i = 0; i < offsets.size(); ++i) {
      CHECK_LE(offsets[i], type_.dims()[i]) << "View offset out of bounds";
      // Strides count elements, hence the factor elemSize. For a float tensor of shape {4, 3} with
      // strides {3, 1}, offsets {1, 0} start at byte 1 * 3 * 4 = 12; a {2, 3} view then takes 24
      // bytes and ends at 36 of 48.
      startByte += size_t(offsets[i]) * strides[i] * elemSize;
    }
  }
  if (offsets.empty()) {
    // A view of the start may span what the source's type spans; of a
    // partial source it then sees only the elements the source holds.
    CHECK_LE(viewBytes, type_.getSizeInBytes())
        << "A view of " << viewBytes << " bytes reaches past the "
        << type_.getSizeInBytes() << " bytes of its tensor's type";
  } else {
    CHECK_LE(startByte + viewBytes, unpaddedSize_)
        << "A view of " << viewBytes << " bytes at byte " << startByte
        << " reaches past the " << unpaddedSize_ << " bytes of its tensor";
  }

  Tensor view;
  view.data_ = data_ + startByte;
  view.isUnowned_ = true;
  view.type_ = viewTy;
  // The record is borrowed, so the view reports the same residency as its source and never deletes
  // the record.
  view.residency_ = residency_;
  view.ownsResidency_ = false;
  // A view without offsets keeps the source's size, but never more than its
  // own type spans, so that it iterates over its own elements only.
  view.unpaddedSize_ =
      offsets.empty() ? std::min(unpaddedSize_, viewBytes) : viewBytes;
  return view;
}

size_t Tensor::getRealNumElements() const {
  const size_t count = type_.size();
  const size_t elemSize = type_.getElementSize();
  // Without padding the type's bytes divide into exactly count elements, and the buffer's size
  // decides: a float tensor of shape {10} holding 24 bytes has 6 real elements. With padding the
  // type spans more than its elements, so the shape's count is returned.
  if (count >= type_.getSizeInBytes() / elemSize) {
    return unpaddedSize_ / elemSize;
  }
  return count;
}

namespace {

template <class ElemTy>
void fillElements(char *data, size_t bytes, ElemTy value) {
  ElemTy *elems = reinterpret_cast<ElemTy *>(data);
  // The division rounds down, so bytes at the end that do not make up a whole element are left
  // alone.
  std::fill(elems, elems + bytes / sizeof(ElemTy), value);
}

/// The byte that dequantizes to zero under a row's scale and offset. A
/// zero outside the byte range is represented by the nearest byte.
uint8_t zeroByteOfRow(float quotient) {
  // A byte q stands for q * scale + offset, which is zero at q = -offset / scale. Scale 0.5 and
  // offset -1 give a quotient of -2 and the byte 2.
  float q = std::nearbyint(-quotient);
  if (!(q >= 0.0f)) { // NaN or negative
    return 0;
  }
  return q > 255.0f ? 255 : uint8_t(q);
}

/// The rows of a fused row-wise tensor: dimension 0 counts them, dimension
/// 1 is their width in bytes, and row r starts at byte r * stride 0. Only
/// rows inside the tensor's buffer are visited.
template <class Fn> void forEachFusedRow(Tensor &t, unsigned trailer, Fn fn) {
  const Type &ty = t.getType();
  // This check also guarantees width >= trailer, so the subtraction passed to fn cannot wrap
  // around.
  detail::checkFusedShape(ty, trailer);
  const size_t rows = ty.dims()[0];
  const size_t width = ty.dims()[1];
  const size_t rowStride = ty.strides()[0];
  const size_t bytes = t.getUnpaddedSizeInBytes();
  char *data = t.getUnsafePtr();
  // A row is visited only when it fits whole. With 3 rows of width and stride 20 in a buffer of 45
  // bytes, rows 0 and 1 end at 20 and 40 and are visited; row 2 would end at 60 and is skipped.
  for (size_t r = 0; r < rows && r * rowStride + width <= bytes; ++r) {
    fn(data + r * rowStride, width - trailer);
  }
}

/// Zeroes the rows of a row-wise quantized tensor whose rows end in a scale
/// and an offset of type ScaleTy.
template <class ScaleTy> void zeroFusedRows(Tensor &t, bool reset) {
  forEachFusedRow(t, 2 * sizeof(ScaleTy), [&](char *row, size_t dataWidth) {
    ScaleTy scale, offset;
    // With reset the row gets scale 1 and offset 0, so its zero byte is 0; otherwise the stored
    // pair decides. memcpy is used because a trailer may start at an address not aligned for
    // ScaleTy.
    if (reset) {
      scale = ScaleTy(1.0f);
      offset = ScaleTy(0.0f);
      std::memcpy(row + dataWidth, &scale, sizeof(ScaleTy));
      std::memcpy(row + dataWidth + sizeof(ScaleTy), &offset, sizeof(ScaleTy));
    } else {
      std::memcpy(&scale, row + dataWidth, sizeof(ScaleTy));
      std::memcpy(&offset, row + dataWidth + sizeof(ScaleTy), sizeof(ScaleTy));
    }
    // The quotient is taken in the precision the row stores.
    const float quotient = float(ScaleTy(float(offset) / float(scale)));
    std::memset(row, zeroByteOfRow(quotient), dataWidth);
  });
}

/// \p v cut toward zero to an integer of type I; values beyond I's range
/// give its nearest end and NaN gives 0, so no conversion is undefined.
template <class I> I truncToInt(float v) {
  // NaN fails both range tests below and would reach the cast, so it is handled first.
  if (std::isnan(v)) {
    return 0;
  }
  // -2^(w-1) and 2^(w-1) are exact floats.
  const float lo = float(std::numeric_limits<I>::min());
  // The largest int32_t, 2147483647, has no exact float and would round up to 2147483648. Using
  // -lo with >= makes the bound exact.
  const float hi = -lo;
  if (v <= lo) {
    return std::numeric_limits<I>::min();
  }
  if (v >= hi) {
    return std::numeric_limits<I>::max();
  }
  return I(v);
}

/// The byte every data byte of a fused row gets from a broadcast value.
void broadcastFusedRows(Tensor &t, unsigned trailer, float val) {
  // The value is cut to int32_t and then keeps its low 8 bits, so 300 becomes 44 and -1 becomes
  // 255. Scale and offset play no part, and the trailers stay as they are.
  const uint8_t byte = uint8_t(truncToInt<int32_t>(val));
  const size_t colStride = t.getType().strides()[1];
  forEachFusedRow(t, trailer, [&](char *row, size_t dataWidth) {
    for (size_t c = 0; c < dataWidth; ++c) {
      row[c * colStride] = char(byte);
    }
  });
}

/// The filter size of a Xavier initialisation: \p val cut toward zero, 0
/// for negative values and NaN.
size_t xavierFilterSize(float val) {
  // Written as a negation so that NaN takes this branch too.
  if (!(val > 0.0f)) {
    return 0;
  }
  // This is 2^64, the first value past a 64-bit size_t; converting it or anything larger would be
  // undefined.
  if (val >= 18446744073709551616.0f) {
    return std::numeric_limits<size_t>::max();
  }
  return size_t(val);
}

} // namespace

void Tensor::zero(bool resetFusedScalesOffsets) {
  // The buffer holds unpaddedSize_ bytes, which is less than the type spans
  // for a partial tensor.
  const size_t bytes = unpaddedSize_;
  if (!data_ || bytes == 0) {
    return;
  }
  // The integer quantized kinds below store the real value zero as their offset: with offset 5, an
  // int8 tensor is filled with 5s.
  const int32_t offset = type_.getOffset();
  switch (type_.getElementType()) {
  case ElemKind::Int8QTy:
    fillElements<int8_t>(data_, bytes, int8_t(offset));
    return;
  case ElemKind::UInt8QTy:
    fillElements<uint8_t>(data_, bytes, uint8_t(offset));
    return;
  case ElemKind::Int16QTy:
    fillElements<int16_t>(data_, bytes, int16_t(offset));
    return;
  case ElemKind::Int32QTy:
    fillElements<int32_t>(data_, bytes, offset);
    return;
  case ElemKind::UInt8FusedQTy:
    zeroFusedRows<float>(*this, resetFusedScalesOffsets);
    return;
  case ElemKind::UInt8FusedFP16QTy:
    zeroFusedRows<float16>(*this, resetFusedScalesOffsets);
    return;
  default:
    std::memset(data_, 0, bytes);
    return;
  }
}

namespace {

/// Stores \p val, converted to the element type, into every real element
/// (every data byte of each row for the fused kinds).
void broadcastValue(Tensor &t, float val) {
  switch (t.getElementType()) {
  case ElemKind::FloatTy:
    t.getHandle<float>().clear(val);
    return;
  case ElemKind::Float16Ty:
    t.getHandle<float16>().clear(float16(val));
    return;
  case ElemKind::BFloat16Ty:
    t.getHandle<bfloat16>().clear(bfloat16(val));
    return;
  case ElemKind::Float64Ty:
    t.getHandle<double>().clear(double(val));
    return;
  case ElemKind::Int8QTy:
    // The value is stored as the raw integer, without applying scale or offset. Narrowing keeps
    // the low bits, so 200 is stored as -56.
    t.getHandle<int8_t>().clear(int8_t(truncToInt<int32_t>(val)));
    return;
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8ITy:
    t.getHandle<uint8_t>().clear(uint8_t(truncToInt<int32_t>(val)));
    return;
  case ElemKind::Int16QTy:
    t.getHandle<int16_t>().clear(int16_t(truncToInt<int32_t>(val)));
    return;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    t.getHandle<int32_t>().clear(truncToInt<int32_t>(val));
    return;
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    t.getHandle<int64_t>().clear(truncToInt<int64_t>(val));
    return;
  case ElemKind::BoolTy:
    t.getHandle<bool>().clear(val != 0.0f);
    return;
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt4FusedQTy:
    broadcastFusedRows(t, 2 * sizeof(float), val);
    return;
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
    broadcastFusedRows(t, 2 * sizeof(float16), val);
    return;
  }
}

void initXavierByKind(Tensor &t, size_t filterSize, PseudoRNG &PRNG) {
  switch (t.getElementType()) {
  case ElemKind::FloatTy:
    t.getHandle<float>().initXavier(filterSize, PRNG);
    return;
  case ElemKind::Float16Ty:
    t.getHandle<float16>().initXavier(filterSize, PRNG);
    return;
  case ElemKind::BFloat16Ty:
    t.getHandle<bfloat16>().initXavier(filterSize, PRNG);
    return;
  default:
    LOG(FATAL) << "Xavier initialisation needs a float, float16 or bfloat16 "
                  "tensor, not "
               << t.getType().getElementName().str();
  }
}

} // namespace

// The meaning of val depends on the kind: Zero ignores it, Broadcast stores it in the elements,
// and Xavier takes it as the filter size. PRNG is used by Xavier alone.
void Tensor::init(InitKind init, float val, PseudoRNG &PRNG) {
  switch (init) {
  case InitKind::Zero:
    zero();
    return;
  case InitKind::Broadcast:
    broadcastValue(*this, val);
    return;
  case InitKind::Xavier:
    initXavierByKind(*this, xavierFilterSize(val), PRNG);
    return;
  }
  // Any other value does nothing.
}

// Makes an owning copy of the host bytes, with the same partial size if the source is partial. The
// copy gets a fresh host record; the source's device location is not carried over.
Tensor Tensor::clone() const {
  Tensor copy;
  copy.reset(type_, int64_t(unpaddedSize_));
  if (unpaddedSize_) {
    std::memcpy(copy.data_, data_, unpaddedSize_);
  }
  return copy;
}

Expected<Tensor> Tensor::tryClone(llvm::StringRef what) const {
  Tensor copy;
  // An allocation failure returns here, before any byte is copied.
  RETURN_IF_ERR(copy.tryReset(type_, int64_t(unpaddedSize_), what));
  if (unpaddedSize_) {
    std::memcpy(copy.data_, data_, unpaddedSize_);
  }
  return Expected<Tensor>(std::move(copy));
}

// Takes the same run of bytes as getUnowned with these arguments, and under the same checks, but
// copies it, so the result may outlive this tensor.
Tensor Tensor::getOwnedSlice(llvm::ArrayRef<dim_t> dims,
                             llvm::ArrayRef<dim_t> offsets) const {
  Tensor view = getUnowned(dims, offsets);
  Tensor slice;
  slice.reset(view.getType(), int64_t(view.unpaddedSize_));
  if (view.unpaddedSize_) {
    std::memcpy(slice.data_, view.data_, view.unpaddedSize_);
  }
  return slice;
}

void Tensor::copyConsecutiveSlices(const Tensor *source,
                                   size_t startSliceIdx) {
  if (type_.getNumDims() == 0 || dims()[0] == 0) {
    return;
  }
  const size_t n = dims()[0];
  const size_t elemSize = type_.getElementSize();
  // Elements per slice are worked out first and then turned into bytes: a float tensor of shape
  // {3, 4} gives 48 / 4 / 3 * 4 = 16.
  const size_t sliceBytes = getSizeInBytes() / elemSize / n * elemSize;
  const Type &srcTy = source->getType();
  CHECK_GT(srcTy.getNumDims(), 0u) << "The source of slices needs dimensions";
  const size_t srcSlices = srcTy.dims()[0];
  CHECK_GT(srcSlices, 0u) << "The source of slices has none";
  CHECK_EQ(srcTy.getSizeInBytes() / srcSlices, sliceBytes)
      << "Slices of the source and the destination differ in size";
  CHECK_GE(source->unpaddedSize_, srcSlices * sliceBytes)
      << "The source does not hold all of its slices";
  CHECK_GE(unpaddedSize_, n * sliceBytes)
      << "The destination does not hold all of its slices";
  if (sliceBytes == 0) {
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    // Indices wrap past the end of the source. With 5 source slices, start 3 and 4 slices to fill,
    // slices 3, 4, 0 and 1 are copied.
    const size_t from = (startSliceIdx + j) % srcSlices;
    // Source and destination may be views of one buffer, where memcpy would be undefined on
    // overlap.
    std::memmove(data_ + j * sliceBytes, source->data_ + from * sliceBytes,
                 sliceBytes);
  }
}

// Gives up the buffer at once while keeping the type and size. A borrowed record stays attached,
// and isUnowned_ makes later calls to freeData do nothing but clear the pointer.
void Tensor::release() {
  freeData();
  if (ownsResidency_) {
    releaseResidency();
  }
  isUnowned_ = true;
}

// Equal bounds are allowed and describe a range of one value.
void detail::checkRandomBounds(int32_t low, int32_t high) {
  CHECK_LE(low, high) << "The bounds of a random fill are reversed";
}

// Gives the bytes at the end of each row that hold its scale and offset. Zero, which the 4-bit
// fused kinds get as well, means nothing is set aside.
unsigned detail::fusedTrailerToKeep(ElemKind kind) {
  switch (kind) {
  case ElemKind::UInt8FusedQTy:
    return 2 * sizeof(float);
  case ElemKind::UInt8FusedFP16QTy:
    return 2 * sizeof(float16);
  default:
    return 0;
  }
}

void detail::checkFusedShape(const Type &ty, unsigned trailer) {
  CHECK(ty.getNumDims() == 2 && ty.dims()[1] >= trailer)
      << "A tensor of the fused row-wise kind " << ty.getElementName().str()
      << " needs two dimensions and rows of at least " << trailer
      << " bytes, not " << ty.toString();
}

// Checks that count copies of slice, laid end to end along axis from offset, fit inside big. With
// big {6, 4}, slice {2, 4}, offset {2, 0} and axis 0, two copies reach 2 + 4 = 6 and pass; three
// reach 8 and fail.
void detail::checkBoxCopy(const Tensor &big, const Tensor &slice,
                          llvm::ArrayRef<dim_t> offset, size_t count,
                          size_t axis) {
  const Type &bigTy = big.getType();
  const Type &sliceTy = slice.getType();
  const unsigned rank = bigTy.getNumDims();
  CHECK_EQ(sliceTy.getElementSize(), bigTy.getElementSize())
      << "A slice copy needs elements of one size";
  CHECK_EQ(sliceTy.getNumDims(), rank)
      << "A slice copy needs a slice of the tensor's rank";
  CHECK_EQ(offset.size(), rank) << "A slice copy needs one offset per dimension";
  // A tensor of rank 0 has no axis to check, so any value passes and the loop below does not run.
  CHECK(rank == 0 || axis < rank) << "The axis of a slice copy is out of range";
  for (unsigned d = 0; d < rank; ++d) {
    const uint64_t times = d == axis ? count : 1;
    uint64_t extent;
    // A product that wrapped around could look small enough to fit, so overflow fails the check by
    // itself.
    CHECK(!__builtin_mul_overflow(uint64_t(sliceTy.dims()[d]), times,
                                  &extent) &&
          offset[d] + extent <= bigTy.dims()[d])
        << "A slice copy reaches past dimension " << d << " of "
        << bigTy.toString();
  }
  // A partial tensor would be read or written past its buffer.
  CHECK(big.getUnpaddedSizeInBytes() >= bigTy.getSizeInBytes() &&
        slice.getUnpaddedSizeInBytes() >= sliceTy.getSizeInBytes())
      << "A slice copy needs tensors that hold all their elements";
}

void detail::checkCastSource(const Tensor &dest, const Tensor &source,
                             size_t srcElemSize) {
  CHECK_EQ(source.getType().getElementSize(), srcElemSize)
      << "The source of a cast has elements of another size";
  CHECK_NE(&dest, &source) << "A tensor cannot be cast into itself";
  const size_t n = dest.getSizeInBytes() / dest.getType().getElementSize();
  // The source may be partial or larger, as long as it holds one element for each of the
  // destination's; the destination itself must be complete.
  CHECK_GE(source.getUnpaddedSizeInBytes() / srcElemSize, n)
      << "The source of a cast holds fewer elements than the destination";
  CHECK_GE(dest.getUnpaddedSizeInBytes(), dest.getSizeInBytes())
      << "The destination of a cast must hold all of its elements";
}

// A slice is one unbroken run when, after its leading 1s and one free dimension, it spans the
// tensor fully. In a tensor of shape {4, 3, 5}, {1, 2, 5} is contiguous, but {2, 2, 5} is not,
// since 2 differs from 3.
bool isSliceContiguous(llvm::ArrayRef<dim_t> sliceShape,
                       llvm::ArrayRef<dim_t> tensorShape) {
  CHECK_LE(sliceShape.size(), tensorShape.size())
      << "A slice has more dimensions than its tensor";
  size_t i = 0;
  while (i < sliceShape.size() && sliceShape[i] == 1) {
    ++i;
  }
  // The first dimension that is not 1 may have any size.
  for (++i; i < sliceShape.size(); ++i) {
    if (sliceShape[i] != tensorShape[i]) {
      return false;
    }
  }
  return true;
}

// A tensor without a record counts as being on the host.
bool Tensor::isDeviceResident() const {
  return residency_ &&
         residency_->state == DeviceResidencyRecord::ResidencyState::OnDevice;
}

// Records the new place but transfers nothing. An existing record is updated even when borrowed,
// so a view and its source change residency together.
void Tensor::moveToDevice(DeviceTensorTransferManager *manager,
                          void *location) {
  if (!residency_) {
    residency_ = new DeviceResidencyRecord();
    ownsResidency_ = true;
  }
  residency_->manager = manager;
  residency_->location = location;
  residency_->state = DeviceResidencyRecord::ResidencyState::OnDevice;
}

// Does nothing for a tensor already on the host, so it may be called before any host access. The
// release flag asks the manager to give up the device copy as well.
void Tensor::ensureOnHost() {
  if (isDeviceResident() && residency_->manager) {
    residency_->manager->transferFromDevice(*this, /*release=*/true);
  }
}

void Tensor::copyRawToDevice(const Tensor *source) {
  CHECK(residency_ && residency_->manager)
      << "copyRawToDevice needs a device-resident tensor";
  // Manager and location are saved first because clear() acts on the record they are read from;
  // the transfer below needs both.
  DeviceTensorTransferManager *manager = residency_->manager;
  void *location = residency_->location;
  residency_->clear();
  // The host buffer holds unpaddedSize_ bytes, fewer than the type spans
  // when the tensor is partial.
  const size_t bytes = std::min(getSizeInBytes(), unpaddedSize_);
  CHECK_LE(bytes, source->getUnpaddedSizeInBytes())
      << "copyRawToDevice source holds fewer bytes than the tensor";
  if (bytes) {
    std::memcpy(data_, source->getUnsafePtr(), bytes);
  }
  manager->transferToDevice(*this, location);
}

} // namespace tarq
