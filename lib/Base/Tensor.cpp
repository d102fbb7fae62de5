#include "tarq/Base/Tensor.h"
#include "tarq/Support/Memory.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarq {

Tensor::Tensor(TypeRef ty, TensorPool *pool) : type_(*ty), tensorPool_(pool) {
  // reset() keeps a buffer only when there is one; data_ is null here.
  reset(*ty);
}

Tensor::Tensor(Tensor &&other) noexcept
    : data_(other.data_), type_(other.type_), isUnowned_(other.isUnowned_),
      tensorPool_(other.tensorPool_), residency_(other.residency_),
      ownsResidency_(other.ownsResidency_),
      unpaddedSize_(other.unpaddedSize_) {
  other.data_ = nullptr;
  other.isUnowned_ = true;
  other.tensorPool_ = nullptr;
  other.residency_ = nullptr;
  other.ownsResidency_ = false;
}

Tensor &Tensor::operator=(Tensor &&other) noexcept {
  if (this == &other) {
    return *this;
  }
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

void Tensor::freeData() {
  if (!isUnowned_) {
    alignedFree(data_);
  }
  data_ = nullptr;
}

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

void Tensor::resetResidencyToHost() {
  if (ownsResidency_ && residency_) {
    residency_->clear();
    return;
  }
  // A borrowed record stays with its owner; this tensor gets its own.
  residency_ = new DeviceResidencyRecord();
  ownsResidency_ = true;
}

void Tensor::reset(const Type &T, int64_t size) {
  if (size < 0) {
    size = int64_t(T.getSizeInBytes());
  }
  if (data_ && type_.isEqual(T) && unpaddedSize_ == size_t(size)) {
    resetResidencyToHost();
    return;
  }
  freeData();
  type_ = T;
  isUnowned_ = false;
  resetResidencyToHost();
  if (size != 0) {
    data_ = static_cast<char *>(alignedAlloc(size_t(size), TensorAlignment));
  }
  unpaddedSize_ = size_t(size);
}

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
      startByte += size_t(offsets[i]) * strides[i] * elemSize;
    }
  }
  CHECK_LE(startByte + viewBytes, unpaddedSize_)
      << "A view of " << viewBytes << " bytes at byte " << startByte
      << " reaches past the " << unpaddedSize_ << " bytes of its tensor";

  Tensor view;
  view.data_ = data_ + startByte;
  view.isUnowned_ = true;
  view.type_ = viewTy;
  view.residency_ = residency_;
  view.ownsResidency_ = false;
  // A view without offsets sees what its source holds, but never more than
  // its own type spans, so that it iterates over its own elements only.
  view.unpaddedSize_ =
      offsets.empty() ? std::min(unpaddedSize_, viewBytes) : viewBytes;
  return view;
}

size_t Tensor::getRealNumElements() const {
  const size_t count = type_.size();
  const size_t elemSize = type_.getElementSize();
  if (count >= type_.getSizeInBytes() / elemSize) {
    return unpaddedSize_ / elemSize;
  }
  return count;
}

namespace {

template <class ElemTy>
void fillElements(char *data, size_t bytes, ElemTy value) {
  ElemTy *elems = reinterpret_cast<ElemTy *>(data);
  std::fill(elems, elems + bytes / sizeof(ElemTy), value);
}

/// The byte that dequantizes to zero under a row's scale and offset.
uint8_t zeroByteOfRow(float scale, float offset) {
  float q = std::nearbyint(-offset / scale);
  if (!(q >= 0.0f)) { // NaN or negative
    return 0;
  }
  return q > 255.0f ? 255 : uint8_t(q);
}

/// Zeroes the rows of a row-wise quantized tensor whose rows end in a scale
/// and an offset of type ScaleTy.
template <class ScaleTy>
void zeroFusedRows(char *data, size_t bytes, size_t rowWidth, bool reset) {
  const size_t trailer = 2 * sizeof(ScaleTy);
  if (rowWidth < trailer) {
    return;
  }
  const size_t dataWidth = rowWidth - trailer;
  for (size_t rowStart = 0; rowStart + rowWidth <= bytes;
       rowStart += rowWidth) {
    char *row = data + rowStart;
    ScaleTy scale, offset;
    if (reset) {
      scale = ScaleTy(1.0f);
      offset = ScaleTy(0.0f);
      std::memcpy(row + dataWidth, &scale, sizeof(ScaleTy));
      std::memcpy(row + dataWidth + sizeof(ScaleTy), &offset, sizeof(ScaleTy));
    } else {
      std::memcpy(&scale, row + dataWidth, sizeof(ScaleTy));
      std::memcpy(&offset, row + dataWidth + sizeof(ScaleTy), sizeof(ScaleTy));
    }
    std::memset(row, zeroByteOfRow(float(scale), float(offset)), dataWidth);
  }
}

} // namespace

void Tensor::zero(bool resetFusedScalesOffsets) {
  // The buffer holds unpaddedSize_ bytes, which is less than the type spans
  // for a partial tensor.
  const size_t bytes = unpaddedSize_;
  if (!data_ || bytes == 0) {
    return;
  }
  const int32_t offset = type_.getOffset();
  const size_t rowWidth = type_.getNumDims() ? type_.dims().back() : 1;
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
    zeroFusedRows<float>(data_, bytes, rowWidth, resetFusedScalesOffsets);
    return;
  case ElemKind::UInt8FusedFP16QTy:
    zeroFusedRows<float16>(data_, bytes, rowWidth, resetFusedScalesOffsets);
    return;
  default:
    std::memset(data_, 0, bytes);
    return;
  }
}

Tensor Tensor::clone() const {
  Tensor copy;
  copy.reset(type_, int64_t(unpaddedSize_));
  if (unpaddedSize_) {
    std::memcpy(copy.data_, data_, unpaddedSize_);
  }
  return copy;
}

bool Tensor::isDeviceResident() const {
  return residency_ &&
         residency_->state == DeviceResidencyRecord::ResidencyState::OnDevice;
}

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

void Tensor::ensureOnHost() {
  if (isDeviceResident() && residency_->manager) {
    residency_->manager->transferFromDevice(*this, /*release=*/true);
  }
}

void Tensor::copyRawToDevice(const Tensor *source) {
  CHECK(residency_ && residency_->manager)
      << "copyRawToDevice needs a device-resident tensor";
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
