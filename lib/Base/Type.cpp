#include "tarq/Base/Type.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/Hashing.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>

namespace tarq {

namespace {

constexpr const char *elemKindNames[] = {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) NAME,
#include "tarq/Base/ElemKinds.def"
};

constexpr unsigned elemKindSizes[] = {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) SIZE,
#include "tarq/Base/ElemKinds.def"
};

constexpr bool elemKindQuantized[] = {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) QUANTIZED,
#include "tarq/Base/ElemKinds.def"
};

constexpr bool elemKindFused[] = {
#define TARQ_ELEM_KIND(ID, NAME, SIZE, STORAGE, QUANTIZED, FUSED) FUSED,
#include "tarq/Base/ElemKinds.def"
};

static_assert(sizeof(elemKindNames) / sizeof(elemKindNames[0]) == numElemKinds,
              "one name per element kind");

bool validKind(ElemKind kind) { return unsigned(kind) < numElemKinds; }

/// The layout of a shape: strides and byte size, computed in 64 bits.
/// Returns an empty string when the shape fits a Type, else why not.
std::string computeLayout(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                          llvm::ArrayRef<dim_t> alignments,
                          dim_t strides[maxTensorDimensions]) {
  if (dims.size() > maxTensorDimensions) {
    return strFormat("a tensor has at most %u dimensions, not %zu",
                     maxTensorDimensions, dims.size());
  }
  const uint64_t elemSize = Type::getElementSize(kind);
  const size_t n = dims.size();
  if (n == 0) {
    return "";
  }
  uint64_t wide[maxTensorDimensions];
  wide[n - 1] = 1;
  for (size_t i = n - 1; i-- > 0;) {
    uint64_t align = 1;
    if (i < alignments.size() && alignments[i] != 1) {
      if (alignments[i] == 0 || alignments[i] % elemSize != 0) {
        return strFormat("alignment %u of dimension %zu is not a multiple of "
                         "the element size %u",
                         alignments[i], i, unsigned(elemSize));
      }
      align = alignments[i] / elemSize;
    }
    // dims and strides are 32-bit, so the product cannot wrap 64 bits.
    uint64_t stride = wide[i + 1] * uint64_t(dims[i + 1]);
    stride = (stride + align - 1) / align * align;
    if (stride > UINT32_MAX) {
      return strFormat("the stride of dimension %zu does not fit 32 bits", i);
    }
    wide[i] = stride;
  }
  // Every span sizes[i] * strides[i] * elemSize must fit a signed 64-bit
  // byte count.
  for (size_t i = 0; i < n; ++i) {
    uint64_t span;
    if (__builtin_mul_overflow(uint64_t(dims[i]), wide[i], &span) ||
        __builtin_mul_overflow(span, elemSize, &span) || span > INT64_MAX) {
      return "its byte size does not fit 64 bits";
    }
  }
  for (size_t i = 0; i < n; ++i) {
    strides[i] = dim_t(wide[i]);
  }
  return "";
}

std::string dimsToString(llvm::ArrayRef<dim_t> dims) {
  std::string s = "<";
  for (size_t i = 0; i < dims.size(); ++i) {
    s += (i ? " x " : "") + std::to_string(dims[i]);
  }
  return s + ">";
}

} // namespace

bool isQuantizedElemKind(ElemKind kind) {
  return validKind(kind) && elemKindQuantized[unsigned(kind)];
}

bool isFusedQuantizedElemKind(ElemKind kind) {
  return validKind(kind) && elemKindFused[unsigned(kind)];
}

bool isFloatElemKind(ElemKind kind) {
  switch (kind) {
  case ElemKind::FloatTy:
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
  case ElemKind::Float64Ty:
    return true;
  default:
    return false;
  }
}

bool isNonQuantizedIntElemKind(ElemKind kind) {
  return kind == ElemKind::UInt8ITy || kind == ElemKind::Int32ITy ||
         kind == ElemKind::Int64ITy;
}

Error checkTypeShape(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                     llvm::ArrayRef<dim_t> alignments) {
  if (!validKind(kind)) {
    return MAKE_ERR(strFormat("Invalid element kind %u", unsigned(kind)));
  }
  dim_t strides[maxTensorDimensions];
  std::string why = computeLayout(kind, dims, alignments, strides);
  if (!why.empty()) {
    return MAKE_ERR("Unsupported tensor shape " + dimsToString(dims) + ": " +
                        why,
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  }
  return Error::success();
}

unsigned Type::getElementSize(ElemKind kind) {
  if (!validKind(kind)) {
    LOG(FATAL) << "Invalid type: " << unsigned(kind);
  }
  return elemKindSizes[unsigned(kind)];
}

llvm::StringRef Type::getElementName(ElemKind kind) {
  if (!validKind(kind)) {
    LOG(FATAL) << "Invalid type: " << unsigned(kind);
  }
  return elemKindNames[unsigned(kind)];
}

void Type::setShape(llvm::ArrayRef<dim_t> dims,
                    llvm::ArrayRef<dim_t> alignments) {
  std::string why = computeLayout(elementType_, dims, alignments, strides_);
  CHECK(why.empty()) << "Invalid tensor shape " << dimsToString(dims) << ": "
                     << why;
  numSizes_ = uint8_t(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    sizes_[i] = dims[i];
  }
}

Type::Type(ElemKind elemTy, llvm::ArrayRef<dim_t> dims)
    : elementType_(elemTy) {
  setShape(dims, {});
}

Type::Type(ElemKind elemTy, llvm::ArrayRef<dim_t> dims, float scale,
           int32_t offset)
    : scale_(scale), offset_(offset), elementType_(elemTy) {
  setShape(dims, {});
}

Type Type::newShape(const Type &T, llvm::ArrayRef<dim_t> dims,
                    llvm::ArrayRef<dim_t> alignments) {
  Type ty;
  ty.elementType_ = T.elementType_;
  if (T.isQuantizedType()) {
    ty.scale_ = T.scale_;
    ty.offset_ = T.offset_;
  }
  ty.setShape(dims, alignments);
  return ty;
}

Type Type::newShape(const Type &T, llvm::ArrayRef<dim_t> dims) {
  return newShape(T, dims, {});
}

size_t Type::size() const {
  size_t count = 1;
  for (unsigned i = 0; i < numSizes_; ++i) {
    count *= sizes_[i];
  }
  return count;
}

size_t Type::getSizeInBytes() const {
  const size_t elemSize = getElementSize();
  size_t bytes = elemSize;
  for (unsigned i = 0; i < numSizes_; ++i) {
    if (sizes_[i] == 0) {
      return 0;
    }
    bytes = std::max(bytes, size_t(sizes_[i]) * strides_[i] * elemSize);
  }
  return bytes;
}

bool Type::isPaddedType() const {
  return size() < getSizeInBytes() / getElementSize();
}

bool Type::isEqual(const Type &other) const {
  if (elementType_ != other.elementType_ || numSizes_ != other.numSizes_) {
    return false;
  }
  for (unsigned i = 0; i < numSizes_; ++i) {
    if (sizes_[i] != other.sizes_[i]) {
      return false;
    }
  }
  for (unsigned i = 0; i < numSizes_; ++i) {
    if (strides_[i] != other.strides_[i]) {
      return false;
    }
  }
  if (isQuantizedType() && !isFusedQuantizedType()) {
    return scale_ == other.scale_ && offset_ == other.offset_;
  }
  return true;
}

size_t Type::equals_hash() const {
  llvm::hash_code hash = llvm::hash_combine(
      unsigned(elementType_), llvm::hash_combine_range(sizes_, sizes_ + numSizes_));
  // Scale and offset take part only where equality compares them; +0.0
  // adds 0.0f so that -0.0 hashes as 0.0.
  if (isQuantizedType() && !isFusedQuantizedType()) {
    float scale = scale_ + 0.0f;
    uint32_t scaleBits;
    std::memcpy(&scaleBits, &scale, sizeof(scaleBits));
    hash = llvm::hash_combine(hash, scaleBits, offset_);
  }
  return size_t(hash);
}

} // namespace tarq
