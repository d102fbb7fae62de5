#include "tarq/Base/Type.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/Hashing.h"

#include "glog/logging.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>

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

/// The integer range of the quantized kinds that have one.
bool getIntegerRange(ElemKind kind, int64_t &qmin, int64_t &qmax) {
  switch (kind) {
  case ElemKind::Int8QTy:
    qmin = std::numeric_limits<int8_t>::min();
    qmax = std::numeric_limits<int8_t>::max();
    return true;
  case ElemKind::UInt8QTy:
    qmin = 0;
    qmax = std::numeric_limits<uint8_t>::max();
    return true;
  case ElemKind::Int16QTy:
    qmin = std::numeric_limits<int16_t>::min();
    qmax = std::numeric_limits<int16_t>::max();
    return true;
  case ElemKind::Int32QTy:
    qmin = std::numeric_limits<int32_t>::min();
    qmax = std::numeric_limits<int32_t>::max();
    return true;
  default:
    return false;
  }
}

/// The shortest text that reads back as the same float.
void writeShortestFloat(llvm::raw_ostream &os, float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  os << llvm::StringRef(buf, size_t(res.ptr - buf));
}

/// Fixed notation with three decimals, never cut short (a float has at most
/// 39 integer digits); "nan", "INF" and "-INF" for the special values.
void writeFixed3(llvm::raw_ostream &os, double value) {
  if (std::isnan(value)) {
    os << "nan";
    return;
  }
  if (std::isinf(value)) {
    os << (value < 0 ? "-INF" : "INF");
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", value);
  os << buf;
}

/// Finds the kind named exactly \p name.
bool lookupElemKind(llvm::StringRef name, ElemKind &kind) {
  for (unsigned i = 0; i < numElemKinds; ++i) {
    if (name == elemKindNames[i]) {
      kind = ElemKind(i);
      return true;
    }
  }
  return false;
}

constexpr const char *elemFieldMsg = "Type string element type field invalid!";
constexpr const char *scaleFieldMsg = "Type string scale field invalid!";
constexpr const char *offsetFieldMsg = "Type string offset field invalid!";
constexpr const char *shapeFieldMsg = "Type string shape field invalid!";
constexpr const char *alignmentMsg = "Type with alignment field not supported!";

Error typeTextError(const char *what, const std::string &why,
                    llvm::StringRef text) {
  return MAKE_ERR(std::string(what) + " " + why + " in \"" + text.str() +
                  "\"");
}

/// Why a number of a type text was not read.
enum class NumberFault { None, Malformed, OutOfRange };

/// An integer of a type text, the whole of \p text: an optional "-" when
/// \p min is negative, then digits in the radix that their prefix gives,
/// as C's strtol with base 0 reads them ("0x" or "0X" hexadecimal, "0b" or
/// "0B" binary, "0o" or a leading 0 octal, else decimal). No blanks, no
/// "+". The value must lie in [\p min, \p max].
NumberFault parseTypeTextInteger(llvm::StringRef text, int64_t min,
                                 int64_t max, int64_t &value) {
  const bool negative = min < 0 && text.consume_front("-");
  unsigned radix = 10;
  if (text.consume_front("0x") || text.consume_front("0X")) {
    radix = 16;
  } else if (text.consume_front("0b") || text.consume_front("0B")) {
    radix = 2;
  } else if (text.consume_front("0o")) {
    radix = 8;
  } else if (text.size() > 1 && text[0] == '0') {
    radix = 8;
    text = text.drop_front();
  }
  if (text.empty()) {
    return NumberFault::Malformed;
  }
  // The magnitude stops growing past the limit, but the rest of the digits
  // must still be digits: "99999999999x" is malformed, not out of range.
  const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t magnitude = 0;
  bool tooLarge = false;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A') + 10;
    } else {
      return NumberFault::Malformed;
    }
    if (digit >= radix) {
      return NumberFault::Malformed;
    }
    if (tooLarge || digit > limit || magnitude > (limit - digit) / radix) {
      tooLarge = true;
      continue;
    }
    magnitude = magnitude * radix + digit;
  }
  if (tooLarge) {
    return NumberFault::OutOfRange;
  }
  // The limits are 32-bit values: the magnitude fits int64_t either way.
  value = negative ? -int64_t(magnitude) : int64_t(magnitude);
  return NumberFault::None;
}

/// The parenthesised reason why \p part, the \p what of a type text, was
/// not read.
std::string numberFaultText(NumberFault fault, const char *what,
                            llvm::StringRef part, int64_t min, int64_t max) {
  if (fault == NumberFault::OutOfRange) {
    return strFormat("(%s '%s' is outside [%lld, %lld])", what,
                     part.str().c_str(), (long long)min, (long long)max);
  }
  return strFormat("(bad %s '%s')", what, part.str().c_str());
}

constexpr const char *blanks = " \t\n\v\f\r";

/// A type text names only a scale that a tensor can have: finite and
/// positive. Any 32-bit offset reads back, as the printer writes every one;
/// whether it suits the kind is for the user of the type to judge. The
/// fused kinds keep their scale and offset per row, so the type's pair is
/// not looked at.
Error checkTypeTextScale(ElemKind kind, float scale, llvm::StringRef text) {
  if (isFusedQuantizedElemKind(kind) || (std::isfinite(scale) && scale > 0)) {
    return Error::success();
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), scale);
  return typeTextError(scaleFieldMsg,
                       "(scale " + std::string(buf, res.ptr) +
                           " is not a finite positive number)",
                       text);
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

unsigned getFusedRowTrailerBytes(ElemKind kind) {
  switch (kind) {
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt4FusedQTy:
    return 2 * sizeof(float);
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
    return 2 * sizeof(uint16_t);
  default:
    return 0;
  }
}

bool isFPType(ElemKind kind) {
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

ElemKind Type::getElementKindFromName(llvm::StringRef name) {
  ElemKind kind;
  if (!lookupElemKind(name, kind)) {
    LOG(ERROR) << "Invalid ElemKind string: " << name.str();
    return ElemKind::FloatTy;
  }
  return kind;
}

llvm::Optional<ElemKind> Type::findElementKind(llvm::StringRef name) {
  ElemKind kind;
  if (!lookupElemKind(name, kind)) {
    return llvm::None;
  }
  return kind;
}

Expected<Type> Type::withStrides(const Type &T,
                                 llvm::ArrayRef<dim_t> strides) {
  llvm::ArrayRef<dim_t> dims = T.dims();
  if (strides.size() != dims.size()) {
    return MAKE_ERR(strFormat("%zu strides were given for the type %s of %zu "
                              "dimensions",
                              strides.size(), T.toString().c_str(),
                              dims.size()));
  }
  bool empty = false;
  for (dim_t d : dims) {
    empty |= d == 0;
  }
  // Every element of a type needs a place of its own (and the printed form
  // divides by strides), so a type with elements has no zero stride.
  for (size_t i = 0; i < strides.size() && !empty; ++i) {
    if (strides[i] == 0) {
      return MAKE_ERR(strFormat("Stride %zu of the type %s is 0", i,
                                T.toString().c_str()));
    }
  }
  // The byte size of a type is the largest dims[i] * strides[i]; the last
  // element must lie below it.
  uint64_t span = 0, lastOffset = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    span = std::max(span, uint64_t(dims[i]) * strides[i]);
    if (dims[i] > 0) {
      lastOffset += uint64_t(dims[i] - 1) * strides[i];
    }
  }
  uint64_t bytes;
  if (!empty &&
      (lastOffset >= span ||
       __builtin_mul_overflow(span, uint64_t(T.getElementSize()), &bytes) ||
       bytes > uint64_t(INT64_MAX))) {
    return MAKE_ERR(strFormat("The strides do not fit the type %s",
                              T.toString().c_str()));
  }
  Type out = T;
  for (size_t i = 0; i < strides.size(); ++i) {
    out.strides_[i] = strides[i];
  }
  return out;
}

std::pair<float, float> getQuantizedValueRange(float scale, int32_t offset,
                                               ElemKind kind) {
  int64_t qmin = 0, qmax = 0;
  getIntegerRange(kind, qmin, qmax);
  // Both differences fit 64 bits; each is rounded to float, then scaled.
  const float lo = scale * float(qmin - int64_t(offset));
  const float hi = scale * float(qmax - int64_t(offset));
  return {lo, hi};
}

void Type::dump(llvm::raw_ostream &os) const {
  os << getElementName();
  if (isQuantizedType()) {
    os << "[S:";
    writeShortestFloat(os, scale_);
    os << " O:" << offset_ << "][";
    auto range = getQuantizedValueRange(scale_, offset_, elementType_);
    writeFixed3(os, range.first);
    os << ",";
    writeFixed3(os, range.second);
    os << "]";
  }
  os << "<";
  for (unsigned i = 0; i < numSizes_; ++i) {
    if (i) {
      os << " x ";
    }
    os << sizes_[i];
    // A padded extent of the next dimension shows as ":" and its length.
    if (i + 1 < numSizes_ && strides_[i + 1] != 0 &&
        uint64_t(strides_[i]) != uint64_t(sizes_[i + 1]) * strides_[i + 1]) {
      os << ":" << strides_[i] / strides_[i + 1];
    }
  }
  os << ">";
}

void Type::dump() const { dump(llvm::outs()); }

std::string Type::toString() const {
  std::string text;
  llvm::raw_string_ostream os(text);
  dump(os);
  return os.str();
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Type &type) {
  type.dump(os);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Type *type) {
  if (!type) {
    return os << "<none>";
  }
  return os << *type;
}

Expected<Type> Type::fromString(llvm::StringRef text) {
  // The kind's name runs up to the first "[" or "<".
  const size_t kindEnd = text.find_first_of("[<");
  llvm::StringRef kindName = text.substr(0, kindEnd);
  llvm::StringRef rest = text.substr(kindName.size());
  if (kindName.empty()) {
    return typeTextError(elemFieldMsg, "(no element kind)", text);
  }
  ElemKind kind;
  if (!lookupElemKind(kindName, kind)) {
    return typeTextError(elemFieldMsg,
                         "(unknown element kind '" + kindName.str() + "')",
                         text);
  }

  float scale = 0.0f;
  int32_t offset = 0;
  const bool quantized = isQuantizedElemKind(kind);
  if (quantized) {
    if (!rest.consume_front("[S:")) {
      return typeTextError(scaleFieldMsg, "(expected \"[S:\")", text);
    }
    const size_t scaleEnd = rest.find(' ');
    llvm::StringRef scaleText = rest.substr(0, scaleEnd);
    rest = rest.substr(scaleText.size());
    auto res = std::from_chars(scaleText.begin(), scaleText.end(), scale);
    if (scaleText.empty() || res.ec != std::errc() ||
        res.ptr != scaleText.end()) {
      return typeTextError(scaleFieldMsg,
                           "(bad scale '" + scaleText.str() + "')", text);
    }
    if (!rest.consume_front(" O:")) {
      return typeTextError(offsetFieldMsg, "(expected \" O:\")", text);
    }
    const size_t offsetEnd = rest.find(']');
    llvm::StringRef offsetText = rest.substr(0, offsetEnd);
    rest = rest.substr(offsetText.size());
    if (!rest.consume_front("]")) {
      return typeTextError(offsetFieldMsg,
                           "(bad offset '" + offsetText.str() + "')", text);
    }
    int64_t value = 0;
    const NumberFault fault =
        parseTypeTextInteger(offsetText, INT32_MIN, INT32_MAX, value);
    if (fault != NumberFault::None) {
      return typeTextError(offsetFieldMsg,
                           numberFaultText(fault, "offset", offsetText,
                                           INT32_MIN, INT32_MAX),
                           text);
    }
    offset = int32_t(value);
    // The value range is derived from the rest; it is skipped unread.
    if (rest.consume_front("[")) {
      const size_t rangeEnd = rest.find(']');
      if (rangeEnd == llvm::StringRef::npos) {
        return typeTextError(shapeFieldMsg, "(unclosed value range)", text);
      }
      rest = rest.substr(rangeEnd + 1);
    }
  }

  if (!rest.consume_front("<")) {
    return typeTextError(shapeFieldMsg, "(expected \"<\")", text);
  }
  const size_t shapeEnd = rest.find('>');
  if (shapeEnd == llvm::StringRef::npos) {
    return typeTextError(shapeFieldMsg, "(expected \">\")", text);
  }
  if (shapeEnd + 1 != rest.size()) {
    return typeTextError(shapeFieldMsg, "(text after \">\")", text);
  }
  llvm::StringRef shape = rest.substr(0, shapeEnd);

  dim_t dims[maxTensorDimensions];
  unsigned numDims = 0;
  // "<>" is the shape of a type without dimensions, as it is printed.
  if (!shape.trim(blanks).empty()) {
    while (true) {
      auto split = shape.split('x');
      llvm::StringRef part = split.first.trim(blanks);
      if (part.contains(':')) {
        return typeTextError(alignmentMsg, "(padded dimension)", text);
      }
      if (numDims == maxTensorDimensions) {
        return typeTextError(
            shapeFieldMsg,
            strFormat("(more than %u dimensions)", maxTensorDimensions), text);
      }
      int64_t value = 0;
      const NumberFault fault =
          parseTypeTextInteger(part, 0, UINT32_MAX, value);
      if (fault != NumberFault::None) {
        return typeTextError(
            shapeFieldMsg,
            numberFaultText(fault, "dimension", part, 0, UINT32_MAX), text);
      }
      dims[numDims++] = dim_t(value);
      if (split.first.size() == shape.size()) {
        break;
      }
      shape = split.second;
    }
  }
  llvm::ArrayRef<dim_t> dimsRef(dims, numDims);
  RETURN_IF_ERR(checkTypeShape(kind, dimsRef));
  if (quantized) {
    RETURN_IF_ERR(checkTypeTextScale(kind, scale, text));
    return Type(kind, dimsRef, scale, offset);
  }
  return Type(kind, dimsRef);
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

bool Type::hasFusedRowShape() const {
  if (!isFusedQuantizedType()) {
    return true;
  }
  return numSizes_ == 2 && sizes_[1] >= getFusedRowTrailerBytes(elementType_);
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
