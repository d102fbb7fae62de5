#ifndef TARQ_BASE_TYPE_H
#define TARQ_BASE_TYPE_H

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tarq {

/// The type of one dimension, stride or index of a tensor.
using dim_t = uint32_t;
/// A signed dimension value, for offsets that may be negative.
using sdim_t = int32_t;

/// The most dimensions a tensor has.
constexpr unsigned maxTensorDimensions = 6;

/// The kind of the elements of a tensor.
enum class ElemKind : uint8_t {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) ID,
#include "tarq/Base/ElemKinds.def"
};

/// Number of element kinds.
constexpr unsigned numElemKinds = 0
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) +1
#include "tarq/Base/ElemKinds.def"
    ;

/// Kinds whose Type scale and offset describe the data (row-wise fused
/// kinds included).
bool isQuantizedElemKind(ElemKind kind);
/// Row-wise quantized kinds whose rows carry their own scale and offset.
bool isFusedQuantizedElemKind(ElemKind kind);
/// The bytes at the end of every row of a fused row-wise kind that hold the
/// row's scale and offset: 8 when they are float, 4 when float16; 0 for the
/// other kinds.
unsigned getFusedRowTrailerBytes(ElemKind kind);
/// "float", "float16", "bfloat16" and "float64".
bool isFPType(ElemKind kind);
/// Kinds that hold plain integers: "uindex8", "index32", "index64".
bool isNonQuantizedIntElemKind(ElemKind kind);

/// Why a shape cannot be a Type: too many dimensions, or a stride or byte
/// size that does not fit. Callers that read shapes from files check with
/// this before they make a Type, which treats the same conditions as broken
/// invariants.
Error checkTypeShape(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                     llvm::ArrayRef<dim_t> alignments = {});

/// The real values (min, max) that the stored integers of \p kind span under
/// \p scale and \p offset. Kinds without a fixed integer range ("i64", the
/// fused and the non-quantized kinds) give scale * -offset for both.
std::pair<float, float> getQuantizedValueRange(float scale, int32_t offset,
                                               ElemKind kind);

/// The type of a tensor: element kind, dimensions with a stride (in
/// elements) for each, and, for quantized kinds, a scale and an offset.
/// A small value without heap storage; modules keep one copy of each.
struct Type final {
  dim_t sizes_[maxTensorDimensions] = {0};
  dim_t strides_[maxTensorDimensions] = {0};
  uint8_t numSizes_{0};
  float scale_{0};
  int32_t offset_{0};
  ElemKind elementType_{ElemKind::Int64ITy};

  Type() = default;

  /// A dense type (row-major strides).
  Type(ElemKind elemTy, llvm::ArrayRef<dim_t> dims);

  /// A dense type with a scale and an offset, stored as given.
  Type(ElemKind elemTy, llvm::ArrayRef<dim_t> dims, float scale,
       int32_t offset);

  /// A type of \p T's element kind (and scale and offset, when quantized)
  /// with new dimensions. \p alignments gives one alignment in bytes per
  /// dimension (1 for none); the stride of every dimension but the last is
  /// rounded up to it.
  static Type newShape(const Type &T, llvm::ArrayRef<dim_t> dims,
                       llvm::ArrayRef<dim_t> alignments);
  static Type newShape(const Type &T, llvm::ArrayRef<dim_t> dims);

  static unsigned getElementSize(ElemKind kind);
  static llvm::StringRef getElementName(ElemKind kind);

  /// The kind named \p name (compared exactly). An unknown name is logged
  /// as an error and gives "float"; fromString refuses it instead.
  static ElemKind getElementKindFromName(llvm::StringRef name);
  /// The kind named \p name (compared exactly), None for an unknown name.
  static llvm::Optional<ElemKind> findElementKind(llvm::StringRef name);

  /// \p T with \p strides (in elements, one per dimension) in place of its
  /// own. Read from files, so refused with an Error: a count that differs
  /// from the rank, a zero stride, or strides that place an element at or
  /// beyond the bytes the type spans or make that span overflow.
  static Expected<Type> withStrides(const Type &T,
                                    llvm::ArrayRef<dim_t> strides);

  /// Whether \p kind stores its elements as \p ElemTy: "float" as float,
  /// "i8" as int8_t, "index32" and "i32" as int32_t, and so on. Fatal for
  /// a value that is not an element kind.
  template <class ElemTy> static bool isType(ElemKind kind);

  /// Parses the text form written by toString: the kind's name, for
  /// quantized kinds "[S:" scale " O:" offset "]" with an optional value
  /// range in brackets, then the sizes, "<2 x 3>" (or "<>" for none).
  /// Numbers are decimal. A malformed text, a padded shape (":" marks) and a
  /// shape that checkTypeShape refuses are errors.
  static Expected<Type> fromString(llvm::StringRef text);

  /// The text form, for example "float<2 x 3>", "float<2:4 x 3>" for rows
  /// padded to 4 elements, "i8[S:0.5 O:3][-65.500,62.000]<2 x 3>". The scale
  /// is written in the shortest form that reads back as the same float.
  std::string toString() const;
  void dump(llvm::raw_ostream &os) const;
  /// To standard output, without a line break.
  void dump() const;

  llvm::ArrayRef<dim_t> dims() const { return {sizes_, numSizes_}; }
  llvm::ArrayRef<dim_t> strides() const { return {strides_, numSizes_}; }
  unsigned getNumDims() const { return numSizes_; }
  ElemKind getElementType() const { return elementType_; }
  float getScale() const { return scale_; }
  int32_t getOffset() const { return offset_; }
  unsigned getElementSize() const { return getElementSize(elementType_); }
  llvm::StringRef getElementName() const {
    return getElementName(elementType_);
  }

  /// Number of elements: the product of the dimensions (1 without any).
  size_t size() const;

  /// Bytes a buffer of this type spans, padding between rows included.
  size_t getSizeInBytes() const;

  /// True when the strides leave gaps between rows.
  bool isPaddedType() const;

  bool isQuantizedType() const { return isQuantizedElemKind(elementType_); }
  /// float, float16, bfloat16 or float64.
  bool isFPType() const { return tarq::isFPType(elementType_); }
  bool isFusedQuantizedType() const {
    return isFusedQuantizedElemKind(elementType_);
  }
  /// Whether the type can hold fused row-wise rows: two dimensions and rows
  /// wide enough for their scale and offset. Types of the other kinds have
  /// no rows of their own and always can.
  bool hasFusedRowShape() const;

  /// Equal kinds, dimensions and strides; scale and offset too for quantized
  /// kinds that are not fused (a NaN scale is never equal).
  bool isEqual(const Type &other) const;
  bool isEqual(const Type *other) const { return isEqual(*other); }
  bool operator==(const Type &other) const { return isEqual(other); }
  bool operator!=(const Type &other) const { return !isEqual(other); }

  /// A hash that agrees with isEqual: equal types hash alike.
  size_t equals_hash() const;

private:
  void setShape(llvm::ArrayRef<dim_t> dims, llvm::ArrayRef<dim_t> alignments);
};

using TypeRef = const Type *;

template <class ElemTy> bool Type::isType(ElemKind kind) {
  switch (kind) {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED)              \
  case ElemKind::ID:                                                           \
    return std::is_same<ElemTy, STORAGE>::value;
#include "tarq/Base/ElemKinds.def"
  }
  // Reports the bad value and stops.
  getElementSize(kind);
  return false;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Type &type);
/// "<none>" for a null pointer.
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Type *type);

} // namespace tarq

#endif // TARQ_BASE_TYPE_H
