#ifndef TARQ_BASE_TENSOR_H
#define TARQ_BASE_TENSOR_H

#include "tarq/Base/DeviceTensorTransferManager.h"
#include "tarq/Base/Type.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

#include <cassert>
#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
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

  Tensor(Tensor &&other) noexcept;
  Tensor &operator=(Tensor &&other) noexcept;
  Tensor(const Tensor &) = delete;
  Tensor &operator=(const Tensor &) = delete;
  ~Tensor();

  /// Gives the tensor type \p T and a buffer of \p size bytes (T's byte size
  /// when negative). The buffer is kept when the type and size are those the
  /// tensor already has; otherwise a new one is allocated. Contents are not
  /// initialised either way. The data is host resident afterwards.
  void reset(const Type &T, int64_t size = -1);
  void reset(ElemKind elemTy, llvm::ArrayRef<dim_t> dims) {
    reset(Type(elemTy, dims));
  }

  /// An unowned view of this tensor's buffer with dimensions \p dims that
  /// starts at the element at coordinates \p offsets (one per dimension of
  /// this tensor; empty for the start). The view must lie inside this
  /// tensor's data, and offsets need an unpadded tensor: both are checked.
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

  /// A new owned tensor with this tensor's type and bytes.
  Tensor clone() const;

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

  char *data_{nullptr};
  Type type_;
  bool isUnowned_{false};
  TensorPool *tensorPool_{nullptr};
  DeviceResidencyRecord *residency_{nullptr};
  bool ownsResidency_{false};
  size_t unpaddedSize_{0};
};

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

private:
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
