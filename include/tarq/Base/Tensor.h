#ifndef TARQ_BASE_TENSOR_H
#define TARQ_BASE_TENSOR_H

#include "tarq/Base/DeviceTensorTransferManager.h"
#include "tarq/Base/Type.h"
#include "tarq/Support/Random.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarq {

/// A shape of up to six dimensions kept without heap storage.
using ShapeVector = llvm::SmallVector<dim_t, maxTensorDimensions>;

/// Elements a text dump lists when no limit is given.
constexpr unsigned defaultDumpLimit = 100;

class TensorPool;
template <class ElemTy> class Handle;

/// Where the current data of a tensor lives. Owned by one tensor and shared,
/// without ownership, by its unowned views.
struct DeviceResidencyRecord {
  enum class ResidencyState : int32_t { OnHost = 0, OnDevice = 1 };

  DeviceTensorTransferManager *manager{nullptr};
  ResidencyState state{ResidencyState::OnHost};
  void *location{nullptr};

  void clear() { *this = DeviceResidencyRecord(); }
};

/// A buffer of elements described by a Type. Either owns its buffer (64-byte
/// aligned) or is an unowned view of memory that outlives it. Tensors move;
/// copies are made with clone().
class Tensor final {
public:
  /// How init() fills a tensor.
  enum class InitKind : int32_t { Zero = 0, Broadcast = 1, Xavier = 2 };

  Tensor() = default;

  /// An owned tensor of type \p ty, made by \p pool (null when no pool makes
  /// it). The contents are not initialised.
  Tensor(TypeRef ty, TensorPool *pool);
  explicit Tensor(const Type &ty) : Tensor(&ty, nullptr) {}
  Tensor(ElemKind elemTy, llvm::ArrayRef<dim_t> dims)
      : Tensor(Type(elemTy, dims)) {}
  Tensor(ElemKind elemTy, llvm::ArrayRef<dim_t> dims, float scale,
         int32_t offset)
      : Tensor(Type(elemTy, dims, scale, offset)) {}

  /// An unowned view of \p data, which holds a buffer of type \p ty and
  /// must outlive the tensor.
  Tensor(void *data, const Type &ty);
  /// An unowned partial view: \p data holds only the first \p unpaddedSize
  /// bytes of a buffer of type \p ty (at most its byte size).
  Tensor(void *data, const Type &ty, size_t unpaddedSize) : Tensor(data, ty) {
    unpaddedSize_ = std::min(unpaddedSize, unpaddedSize_);
  }

  Tensor(Tensor &&other) noexcept;
  Tensor &operator=(Tensor &&other) noexcept;
  Tensor(const Tensor &) = delete;
  Tensor &operator=(const Tensor &) = delete;
  ~Tensor();

  /// Gives the tensor type \p T and a buffer of \p size bytes (T's byte size
  /// when negative). The buffer is kept when the type and size are those the
  /// tensor already has; otherwise a new one is allocated. Elements are not
  /// initialised either way; a new buffer of a padded type starts as zeros,
  /// so the padding between rows reads 0. The data is host resident
  /// afterwards.
  void reset(const Type &T, int64_t size = -1);
  void reset(ElemKind elemTy, llvm::ArrayRef<dim_t> dims) {
    reset(Type(elemTy, dims));
  }
  /// As reset to the byte size of \p T, for tensors whose size a file
  /// gives: a buffer that cannot be had is an error naming \p what ("tensor
  /// W") instead of the end of the program, and the tensor is left empty.
  Error tryReset(const Type &T, llvm::StringRef what);
  /// As tryReset, with a buffer of \p size bytes as reset takes it.
  Error tryReset(const Type &T, int64_t size, llvm::StringRef what);

  /// An unowned view of this tensor's buffer with dimensions \p dims that
  /// starts at the element at coordinates \p offsets (one per dimension of
  /// this tensor; empty for the start). A view at offsets must lie inside
  /// this tensor's data and needs an unpadded tensor; a view of the start
  /// may span up to this tensor's type and keeps this tensor's size, so a
  /// view of a partial tensor is partial too. All of this is checked.
  Tensor getUnowned(llvm::ArrayRef<dim_t> dims,
                    llvm::ArrayRef<dim_t> offsets = {}) const;
  /// An unowned view with this tensor's own dimensions.
  Tensor getUnowned() const { return getUnowned(dims()); }

  /// Number of elements the buffer really holds: fewer than the type's count
  /// for a partial tensor (one reset with a smaller explicit size).
  size_t getRealNumElements() const;

  const Type &getType() const { return type_; }
  llvm::ArrayRef<dim_t> dims() const { return type_.dims(); }
  ElemKind getElementType() const { return type_.getElementType(); }
  size_t size() const { return type_.size(); }
  size_t getSizeInBytes() const { return type_.getSizeInBytes(); }
  /// Bytes the buffer holds.
  size_t getUnpaddedSizeInBytes() const { return unpaddedSize_; }
  bool isUnowned() const { return isUnowned_; }
  TensorPool *getOwningPool() const { return tensorPool_; }

  char *getUnsafePtr() const { return data_; }

  /// Sets every element to the stored form of zero: the type's offset for
  /// quantized integer kinds; for "ui8fused" and "ui8fusedfp16" rows, the
  /// byte that dequantizes to zero with the row's own scale and offset (or,
  /// with \p resetFusedScalesOffsets, zero bytes under scale 1 and offset 0);
  /// zero bytes otherwise.
  void zero(bool resetFusedScalesOffsets = false);

  /// Fills the tensor in place. Zero: as zero(). Broadcast: \p val, cut
  /// toward zero for integer kinds and stored as the integer itself (the
  /// type's scale and offset are not applied), into every real element, or
  /// into every data byte of the rows of a fused row-wise kind. Xavier
  /// ("float", "float16" and "bfloat16" only): uniform values in [-s, s)
  /// with s = sqrt(3 / filter size), the filter size being \p val cut to an
  /// integer, drawn from \p PRNG. Other InitKind values do nothing.
  void init(InitKind init, float val, PseudoRNG &PRNG);

  /// A new owned tensor with this tensor's type and bytes.
  Tensor clone() const;
  /// As clone, for a tensor whose size a model gives: a copy that cannot be
  /// had is an error naming \p what.
  Expected<Tensor> tryClone(llvm::StringRef what) const;

  /// A new owned tensor holding a copy of the bytes that getUnowned(\p dims,
  /// \p offsets) views: the sub-tensor when the box is one contiguous run of
  /// this tensor's storage (isSliceContiguous), else that run of bytes.
  Tensor getOwnedSlice(llvm::ArrayRef<dim_t> dims,
                       llvm::ArrayRef<dim_t> offsets = {}) const;

  /// Fills this tensor's outermost slices from \p source's, starting at
  /// source slice \p startSliceIdx and wrapping around at its end. The
  /// outermost slices of both must have the same byte size.
  void copyConsecutiveSlices(const Tensor *source, size_t startSliceIdx);

  /// Frees the data in place (when owned) and the owned residency record,
  /// and leaves the tensor unowned. Type and byte size stay.
  void release();

  /// A new dense tensor of element kind \p newKind holding this tensor's
  /// elements converted. Supported: "float" to and from "float16",
  /// "bfloat16" and "index32"; "float" to "float"; "index32" and "index64"
  /// to "float" and to each other; and the fused row-wise pairs
  /// "ui8fusedfp16", "ui4fusedfp16", "ui4fused" to "ui8fused",
  /// "ui4fusedfp16" to "ui4fused", "ui8fused" to "ui8fusedfp16" and
  /// "ui4fused" to "ui4fusedfp16". Any other pair is fatal.
  Tensor getCopyConvertedToType(ElemKind newKind) const;
  /// As getCopyConvertedToType, for a tensor whose size a model gives: a
  /// copy that cannot be had is an error naming \p what.
  Expected<Tensor> tryGetCopyConvertedToType(ElemKind newKind,
                                             llvm::StringRef what) const;
  /// Replaces this tensor by getCopyConvertedToType(\p newKind); the tensor
  /// then owns its buffer and record and belongs to no pool.
  void convertToType(ElemKind newKind);

  /// Sets each element slot of this tensor (padding included, in storage
  /// order) from the same slot of \p source, cast through float. \p source
  /// must hold at least as many elements of SrcElemTy.
  template <class DestElemTy, class SrcElemTy>
  void copyWithCast(const Tensor *source);

  /// Whether both tensors hold the same values, each pair within
  /// \p allowedError (a NaN never passes). Tensors of different shapes,
  /// element kinds or element counts are unequal; quantized tensors compare
  /// stored integers. Device-resident tensors are equal only when both name
  /// the same device copy. With \p verbose, the reason for a difference is
  /// logged at INFO severity.
  bool isEqual(const Tensor &other, float allowedError = 0.0001f,
               bool verbose = true) const;
  /// The host-side comparison: element-wise within \p allowedError, or,
  /// with \p isBitwise, byte for byte.
  bool isEqualImpl(const Tensor &other, bool isBitwise, float allowedError,
                   bool verbose) const;
  /// Byte comparison of the buffers; tensors of different types (strides
  /// included) or byte sizes are unequal.
  bool isBitwiseEqualImpl(const Tensor &other, bool verbose) const;

  /// Whether the contents repeat with period \p size along \p axis: every
  /// element equals the one at its coordinate modulo \p size. With
  /// \p fractional the axis need not be a multiple of \p size. A float
  /// NaN or infinity never matches, not even itself.
  bool isTiled(unsigned axis, dim_t size = 1, bool fractional = false) const;
  /// isTiled for each pair of \p axes and \p sizes.
  bool isTiled(llvm::ArrayRef<unsigned> axes, llvm::ArrayRef<dim_t> sizes,
               bool fractional = false) const;

  /// Records that the data now lives on the device behind \p manager at
  /// \p location. No data moves.
  void moveToDevice(DeviceTensorTransferManager *manager, void *location);
  /// Brings device-resident data back to the host; nothing for host data.
  void ensureOnHost();
  /// Refreshes this device-resident tensor from \p source's host data.
  void copyRawToDevice(const Tensor *source);
  bool isDeviceResident() const;
  const DeviceResidencyRecord *getResidency() const { return residency_; }

  /// Text dump: shape, element kind, statistics and at most \p maxNumElem
  /// elements in nested brackets.
  void dump(llvm::raw_ostream &os,
            unsigned maxNumElem = defaultDumpLimit) const;
  void dump(unsigned maxNumElem = defaultDumpLimit) const;
  std::string toString(unsigned maxNumElem = defaultDumpLimit) const;
  /// "shape: ( 2 3 )".
  std::string getShapeToString() const;

  template <class ElemTy> Handle<ElemTy> getHandle() &;
  template <class ElemTy> const Handle<ElemTy> getHandle() const &;
  /// A handle of a temporary would dangle.
  template <class ElemTy> Handle<ElemTy> getHandle() && = delete;

private:
  /// Leaves an owned host-resident record behind.
  void resetResidencyToHost();
  void releaseResidency();
  void freeData();
  /// reset's work; false, with the tensor left empty, when \p mayFail and
  /// the buffer cannot be had.
  bool resetBuffer(const Type &T, int64_t size, bool mayFail);

  char *data_{nullptr};
  Type type_;
  bool isUnowned_{false};
  TensorPool *tensorPool_{nullptr};
  DeviceResidencyRecord *residency_{nullptr};
  bool ownsResidency_{false};
  size_t unpaddedSize_{0};
};

namespace detail {

/// The element types that Handle::randomize fills with floats.
template <class T>
struct IsFloatElem
    : std::integral_constant<bool, std::is_floating_point<T>::value ||
                                       std::is_same<T, float16>::value ||
                                       std::is_same<T, bfloat16>::value> {};

/// A float in [0, 1): one 32-bit output g of \p PRNG, g / 2^32 computed in
/// single precision; a result that rounds to 1 becomes the float below 1.
inline float drawUnitFloat(PseudoRNG &PRNG) {
  float u = float(PRNG()) / 4294967296.0f;
  if (u >= 1.0f) {
    u = std::nextafter(1.0f, 0.0f);
  }
  return u;
}

/// An integer in [low, high] (low <= high) from 32-bit outputs of \p PRNG,
/// by downscaling with rejection, so that every value is equally likely.
inline int64_t drawUniformInt(PseudoRNG &PRNG, int64_t low, int64_t high) {
  const uint64_t range = uint64_t(high - low);
  constexpr uint64_t rngRange = 0xFFFFFFFFu;
  if (range == rngRange) {
    return low + int64_t(PRNG());
  }
  const uint64_t buckets = range + 1;
  const uint64_t scaling = rngRange / buckets;
  const uint64_t past = buckets * scaling;
  uint64_t draw;
  do {
    draw = PRNG();
  } while (draw >= past);
  return low + int64_t(draw / scaling);
}

/// An integer stored as an element: cut to the element's width, or, for
/// bool, whether it is not 0.
template <class T> T storeInt(int64_t value) {
  if (std::is_same<T, bool>::value) {
    return T(value != 0);
  }
  return T(value);
}

/// Fatal unless low <= high.
void checkRandomBounds(int32_t low, int32_t high);
/// The trailing bytes of a row that hold its scale and offset, for the fused
/// kinds whose randomization keeps them ("ui8fused": 8, "ui8fusedfp16": 4);
/// 0 for every other kind.
unsigned fusedTrailerToKeep(ElemKind kind);
/// Fatal unless \p ty has two dimensions and rows of at least \p trailer
/// bytes.
void checkFusedShape(const Type &ty, unsigned trailer);
/// Fatal unless a box copy between \p big and \p slice at \p offset,
/// repeated \p count times along \p axis, stays inside both.
void checkBoxCopy(const Tensor &big, const Tensor &slice,
                  llvm::ArrayRef<dim_t> offset, size_t count, size_t axis);
/// Fatal unless \p source holds at least as many elements of
/// \p srcElemSize bytes as \p dest has element slots.
void checkCastSource(const Tensor &dest, const Tensor &source,
                     size_t srcElemSize);

/// Values as the min/max search compares them: 16-bit floats as floats.
template <class T> T comparable(T v) { return v; }
inline float comparable(float16 v) { return float(v); }
inline float comparable(bfloat16 v) { return float(v); }

} // namespace detail

/// Iterates over the elements of a handle in row-major order; for padded
/// storage each position is mapped through the strides, so gaps are never
/// visited.
template <class ElemTy, bool IsConst> class HandleIterator final {
  using HandleTy =
      std::conditional_t<IsConst, const Handle<ElemTy>, Handle<ElemTy>>;

public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = ElemTy;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<IsConst, const ElemTy *, ElemTy *>;
  using reference = std::conditional_t<IsConst, const ElemTy &, ElemTy &>;

  HandleIterator(HandleTy *handle, size_t index)
      : handle_(handle), sizes_(handle->dims()), index_(index),
        isPadded_(handle->isPadded()) {}

  static HandleIterator end(HandleTy *handle) {
    return HandleIterator(handle, handle->getRealNumElements());
  }

  reference operator*() const {
    if (!isPadded_) {
      return handle_->raw(index_);
    }
    dim_t coords[maxTensorDimensions];
    size_t rest = index_;
    for (size_t i = sizes_.size(); i-- > 0;) {
      coords[i] = dim_t(rest % sizes_[i]);
      rest /= sizes_[i];
    }
    return handle_->at(llvm::ArrayRef<dim_t>(coords, sizes_.size()));
  }

  HandleIterator &operator++() {
    if (index_ != handle_->getRealNumElements()) {
      ++index_;
    }
    return *this;
  }
  HandleIterator operator++(int) {
    HandleIterator old = *this;
    ++*this;
    return old;
  }

  /// Moves by \p n positions, clamped to [0, element count].
  HandleIterator operator+(std::ptrdiff_t n) const {
    return HandleIterator(handle_, clamp(std::ptrdiff_t(index_) + n));
  }

  /// The distance from \p other, clamped to [0, element count].
  std::ptrdiff_t operator-(const HandleIterator &other) const {
    return std::ptrdiff_t(
        clamp(std::ptrdiff_t(index_) - std::ptrdiff_t(other.index_)));
  }

  bool operator==(const HandleIterator &other) const {
    return index_ == other.index_;
  }
  bool operator!=(const HandleIterator &other) const {
    return !(*this == other);
  }

  size_t getIndex() const { return index_; }

private:
  size_t clamp(std::ptrdiff_t i) const {
    if (i < 0) {
      return 0;
    }
    return std::min(size_t(i), handle_->size());
  }

  HandleTy *handle_;
  llvm::ArrayRef<dim_t> sizes_;
  size_t index_;
  bool isPadded_;
};

/// A view of a tensor typed by its element type, for element access. It
/// copies the tensor's sizes and strides when made and is valid while the
/// tensor keeps its type and buffer. Accesses are not bounds checked in
/// release builds.
template <class ElemTy> class Handle final {
public:
  using iterator = HandleIterator<ElemTy, false>;
  using const_iterator = HandleIterator<ElemTy, true>;

  Handle() = default;

  explicit Handle(Tensor *tensor) : tensor_(tensor) {
    const Type &ty = tensor->getType();
    numDims_ = uint8_t(ty.getNumDims());
    for (unsigned i = 0; i < maxTensorDimensions; ++i) {
      sizes_[i] = ty.sizes_[i];
      strides_[i] = ty.strides_[i];
    }
    size_ = ty.size();
    isPadded_ = ty.isPaddedType();
    realNumElements_ = tensor->getRealNumElements();
  }

  llvm::ArrayRef<dim_t> dims() const { return {sizes_, numDims_}; }
  /// Element strides, one per dimension.
  llvm::ArrayRef<dim_t> strides() const { return {strides_, numDims_}; }
  size_t size() const { return size_; }
  size_t getRealNumElements() const { return realNumElements_; }
  bool isPadded() const { return isPadded_; }
  Tensor *getTensor() const { return tensor_; }
  ElemKind getElementType() const { return tensor_->getElementType(); }

  /// The slot (in elements from the start of the buffer) of the element at
  /// \p indices.
  size_t slotOf(llvm::ArrayRef<dim_t> indices) const {
    assert(indices.size() <= numDims_ && "too many indices");
    size_t slot = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
      assert(indices[i] < sizes_[i] && "index out of bounds");
      slot += size_t(indices[i]) * strides_[i];
    }
    return slot;
  }

  ElemTy &at(llvm::ArrayRef<dim_t> indices) { return raw(slotOf(indices)); }
  const ElemTy &at(llvm::ArrayRef<dim_t> indices) const {
    return raw(slotOf(indices));
  }

  /// The element at slot \p index, ignoring strides.
  ElemTy &raw(size_t index) { return data()[index]; }
  const ElemTy &raw(size_t index) const { return data()[index]; }
  ElemTy &atSlot(size_t index) { return raw(index); }
  const ElemTy &atSlot(size_t index) const { return raw(index); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator::end(this); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator::end(this); }

  /// Writes \p value into every real element; padding keeps its bytes.
  void clear(ElemTy value = ElemTy());

  /// Fills every real element, in iteration order, with a value drawn
  /// uniformly from [-s, s) with s = sqrt(3 / \p filterSize), two outputs
  /// of \p PRNG per element. For float, float16 and bfloat16.
  void initXavier(size_t filterSize, PseudoRNG &PRNG);

  /// Fills every real element with a float drawn uniformly from
  /// [\p low, \p high), one output of \p PRNG per draw.
  template <class T = ElemTy,
            std::enable_if_t<detail::IsFloatElem<T>::value, int> = 0>
  void randomize(float low, float high, PseudoRNG &PRNG) {
    const float span = high - low;
    for (auto &elem : *this) {
      float value = detail::drawUnitFloat(PRNG) * span + low;
      if (low < high && value >= high) {
        value = std::nextafter(high, low);
      }
      elem = ElemTy(value);
    }
  }

  /// Fills with integers drawn uniformly from [\p low, \p high], both ends
  /// included (bool: true for any non-zero draw). For the "ui8fused" and
  /// "ui8fusedfp16" kinds the trailing scale and offset bytes of every row
  /// are left alone; every other tensor has every real element drawn.
  template <class T = ElemTy,
            std::enable_if_t<!detail::IsFloatElem<T>::value, int> = 0>
  void randomize(int32_t low, int32_t high, PseudoRNG &PRNG) {
    detail::checkRandomBounds(low, high);
    auto draw = [&] { return detail::drawUniformInt(PRNG, low, high); };
    const unsigned trailer = detail::fusedTrailerToKeep(getElementType());
    if (trailer) {
      detail::checkFusedShape(tensor_->getType(), trailer);
      for (dim_t r = 0; r < sizes_[0]; ++r) {
        for (dim_t c = 0; c + trailer < sizes_[1]; ++c) {
          at({r, c}) = detail::storeInt<ElemTy>(draw());
        }
      }
      return;
    }
    for (auto &elem : *this) {
      elem = detail::storeInt<ElemTy>(draw());
    }
  }

  /// The slot indices (storage positions) of the first smallest and the
  /// first largest real element, in iteration order; (0, 0) for fewer than
  /// two elements. 16-bit floats compare as floats; a NaN is never chosen
  /// unless it is the first element.
  std::pair<size_t, size_t> minMaxArg() const;

  /// Copies \p slice into this handle's tensor with its first element at
  /// \p offset, \p count times one after the other along \p axis. Both
  /// tensors have the same rank and hold all their elements; the copies
  /// must fit (all checked).
  void insertTensors(const Handle<ElemTy> &slice,
                     llvm::ArrayRef<dim_t> offset, size_t count = 1,
                     size_t axis = 0);

  /// Copies the box of this handle's tensor that starts at \p offset and has
  /// \p slice's sizes into \p slice (checked as for insertTensors).
  void extractTensors(Handle<ElemTy> &slice,
                      llvm::ArrayRef<dim_t> offset) const;

private:
  /// The copy shared by insertion and extraction: the level at \p depth
  /// walks dimension depth of the slice; \p bigSlot and \p sliceSlot are
  /// the slots reached by the outer levels.
  void insertTensorsImpl(const Handle<ElemTy> &slice, bool isInsert,
                         llvm::ArrayRef<dim_t> offset, size_t count,
                         size_t axis, unsigned depth, size_t bigSlot,
                         size_t sliceSlot) const;

  ElemTy *data() const {
    assert(tensor_ && "handle of no tensor");
    return reinterpret_cast<ElemTy *>(tensor_->getUnsafePtr());
  }

  Tensor *tensor_{nullptr};
  dim_t strides_[maxTensorDimensions] = {0};
  dim_t sizes_[maxTensorDimensions] = {0};
  uint8_t numDims_{0};
  bool isPadded_{false};
  size_t size_{0};
  size_t realNumElements_{0};
};

template <class ElemTy> Handle<ElemTy> Tensor::getHandle() & {
  assert(type_.getElementSize() == sizeof(ElemTy) &&
         "handle type does not match the element kind");
  return Handle<ElemTy>(this);
}

template <class ElemTy> const Handle<ElemTy> Tensor::getHandle() const & {
  assert(type_.getElementSize() == sizeof(ElemTy) &&
         "handle type does not match the element kind");
  return Handle<ElemTy>(const_cast<Tensor *>(this));
}

template <class ElemTy> void Handle<ElemTy>::clear(ElemTy value) {
  if (!isPadded_) {
    // Dense storage: the real elements are the first slots.
    std::fill(data(), data() + realNumElements_, value);
    return;
  }
  for (auto &elem : *this) {
    elem = value;
  }
}

template <class ElemTy>
void Handle<ElemTy>::initXavier(size_t filterSize, PseudoRNG &PRNG) {
  static_assert(detail::IsFloatElem<ElemTy>::value,
                "Xavier initialisation fills floating-point tensors");
  // A filter size of 0 gives an infinite scale and NaN values.
  const double scale = std::sqrt(3.0 / double(filterSize));
  for (auto &elem : *this) {
    elem = ElemTy(float(PRNG.nextRandReal(-scale, scale)));
  }
}

template <class ElemTy>
std::pair<size_t, size_t> Handle<ElemTy>::minMaxArg() const {
  if (realNumElements_ < 2) {
    return {0, 0};
  }
  const ElemTy *base = data();
  auto it = begin();
  auto minVal = detail::comparable(*it);
  auto maxVal = minVal;
  size_t minSlot = size_t(&*it - base);
  size_t maxSlot = minSlot;
  for (++it; it != end(); ++it) {
    const auto v = detail::comparable(*it);
    if (v > maxVal) {
      maxVal = v;
      maxSlot = size_t(&*it - base);
    } else if (v < minVal) {
      minVal = v;
      minSlot = size_t(&*it - base);
    }
  }
  return {minSlot, maxSlot};
}

template <class ElemTy>
void Handle<ElemTy>::insertTensors(const Handle<ElemTy> &slice,
                                   llvm::ArrayRef<dim_t> offset, size_t count,
                                   size_t axis) {
  detail::checkBoxCopy(*tensor_, *slice.tensor_, offset, count, axis);
  insertTensorsImpl(slice, /*isInsert=*/true, offset, count, axis, 0, 0, 0);
}

template <class ElemTy>
void Handle<ElemTy>::extractTensors(Handle<ElemTy> &slice,
                                    llvm::ArrayRef<dim_t> offset) const {
  detail::checkBoxCopy(*tensor_, *slice.tensor_, offset, 1, 0);
  insertTensorsImpl(slice, /*isInsert=*/false, offset, 1, 0, 0, 0, 0);
}

template <class ElemTy>
void Handle<ElemTy>::insertTensorsImpl(const Handle<ElemTy> &slice,
                                       bool isInsert,
                                       llvm::ArrayRef<dim_t> offset,
                                       size_t count, size_t axis,
                                       unsigned depth, size_t bigSlot,
                                       size_t sliceSlot) const {
  if (depth == slice.numDims_) {
    ElemTy *big = data() + bigSlot;
    ElemTy *small = slice.data() + sliceSlot;
    // Bit for bit: an assignment could normalise a bool byte.
    if (isInsert) {
      std::memcpy(big, small, sizeof(ElemTy));
    } else {
      std::memcpy(small, big, sizeof(ElemTy));
    }
    return;
  }
  const size_t times = depth == axis ? count : 1;
  const size_t n = slice.sizes_[depth];
  for (size_t x = 0; x < times; ++x) {
    const size_t start = offset[depth] + n * x;
    for (size_t i = 0; i < n; ++i) {
      insertTensorsImpl(slice, isInsert, offset, count, axis, depth + 1,
                        bigSlot + (start + i) * strides_[depth],
                        sliceSlot + i * slice.strides_[depth]);
    }
  }
}

template <class DestElemTy, class SrcElemTy>
void Tensor::copyWithCast(const Tensor *source) {
  static_assert(!std::is_same<DestElemTy, SrcElemTy>::value,
                "a cast between equal element types is a copy");
  detail::checkCastSource(*this, *source, sizeof(SrcElemTy));
  const size_t n = getSizeInBytes() / type_.getElementSize();
  auto *dest = reinterpret_cast<DestElemTy *>(data_);
  const auto *src = reinterpret_cast<const SrcElemTy *>(source->data_);
  for (size_t i = 0; i < n; ++i) {
    dest[i] = DestElemTy(float(src[i]));
  }
}

/// Whether a box of sizes \p sliceShape is one contiguous run of the
/// storage of a dense tensor of sizes \p tensorShape (of the same rank):
/// after leading 1s, one dimension of any size, then the tensor's own
/// sizes.
bool isSliceContiguous(llvm::ArrayRef<dim_t> sliceShape,
                       llvm::ArrayRef<dim_t> tensorShape);

/// Writes the text dump of \p tensor (at most \p maxNumElem elements) to
/// \p os, or to standard output.
void dumpImpl(const Tensor *tensor, llvm::raw_ostream &os, unsigned maxNumElem);
void dumpImpl(const Tensor *tensor, unsigned maxNumElem);
void dumpImpl(const Tensor *tensor);

/// Draws a 2-D or 3-D tensor with one shade character per element (dimension
/// 0 the lines, 1 the characters, 2 the channels) to \p os or standard
/// output.
void dumpAsciiImpl(const Tensor *tensor, llvm::raw_ostream &os);
void dumpAsciiImpl(const Tensor *tensor);

/// The text dump with the default element limit.
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Tensor &t);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Tensor *t);

/// Resets \p dest to \p src with its dimensions permuted (destination
/// dimension k is source dimension shuffle[k]) and copies the elements bit
/// for bit. A destination that already has the permuted dimensions and the
/// source's element kind keeps its own type (its layout, and for quantized
/// kinds its scale and offset) and, when its layout differs from the
/// source's, is zeroed first so its gaps hold zero. The shuffle must be a
/// permutation of the source's dimensions, the source must hold all its
/// elements, and fused row-wise kinds cannot be transposed.
void genericTranspose(const Tensor *src, Tensor *dest,
                      llvm::ArrayRef<unsigned> shuffle);

/// \p dims followed by 1s up to six entries.
ShapeVector expandDimsToMax(llvm::ArrayRef<dim_t> dims);

/// The shape left after reducing \p axes of \p dims: a reduced dimension
/// becomes 1 with \p keepDims and disappears without it.
ShapeVector reduceDims(llvm::ArrayRef<dim_t> dims,
                       llvm::ArrayRef<unsigned> axes, bool keepDims);

/// The shuffle r that undoes \p shuffle: r[shuffle[k]] = k. Values missing
/// from a list that is not a permutation contribute nothing.
std::vector<unsigned> getInverseTranspose(llvm::ArrayRef<unsigned> shuffle);

} // namespace tarq

#endif // TARQ_BASE_TENSOR_H
