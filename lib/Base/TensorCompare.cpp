#include "ElemKindDispatch.h"

#include "tarq/Base/Tensor.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarq {

namespace {

/// The arithmetic of one element type in a comparison: the error of a pair,
/// the sum its relative error divides by, and how a value is printed.
/// Integers are subtracted in 128 bits, so no difference overflows.
template <class T> struct IntArith {
  using Value = T;
  static double diff(T a, T b) { return double(__int128(a) - __int128(b)); }
  static double sum(T a, T b) { return double(__int128(a) + __int128(b)); }
  static int64_t print(T v) { return int64_t(v); }
};

template <class T> struct Arith : IntArith<T> {};

// Equal values have no error: two infinities of one sign are equal, though
// their difference is NaN.
template <> struct Arith<float> {
  using Value = float;
  static double diff(float a, float b) {
    return a == b ? 0.0 : double(a - b);
  }
  static double sum(float a, float b) { return double(a + b); }
  static double print(float v) { return double(v); }
};

template <> struct Arith<double> {
  using Value = double;
  static double diff(double a, double b) { return a == b ? 0.0 : a - b; }
  static double sum(double a, double b) { return a + b; }
  static double print(double v) { return v; }
};

/// The 16-bit floats round each result to their own precision.
template <class Half> struct HalfArith {
  using Value = Half;
  static double diff(Half a, Half b) {
    if (float(a) == float(b)) {
      return 0.0;
    }
    return double(float(Half(float(a) - float(b))));
  }
  static double sum(Half a, Half b) {
    return double(float(Half(float(a) + float(b))));
  }
  static double print(Half v) { return double(float(v)); }
};
template <> struct Arith<float16> : HalfArith<float16> {};
template <> struct Arith<bfloat16> : HalfArith<bfloat16> {};

/// A bool is read as its stored byte (a byte other than 0 counts as true),
/// since loading a bool that holds another byte is undefined.
struct BoolArith {
  using Value = uint8_t;
  static double diff(uint8_t a, uint8_t b) { return double(!!a - !!b); }
  static double sum(uint8_t a, uint8_t b) { return double(!!a + !!b); }
  static int print(uint8_t v) { return v ? 1 : 0; }
};

template <class A>
bool isEqualElements(const Tensor &lhs, const Tensor &rhs, float allowedError,
                     bool verbose) {
  using V = typename A::Value;
  const auto lh = lhs.getHandle<V>();
  const auto rh = rhs.getHandle<V>();
  const double allowed = allowedError;

  size_t failures = 0;
  double maxErr = 0.0, maxRel = 0.0;
  size_t maxErrIdx = 0, maxRelIdx = 0;
  V maxErrL{}, maxErrR{}, maxRelL{}, maxRelR{};
  // The maxima start at 0 at index 0: the values reported there, until a
  // larger error replaces them, are that index's.
  if (lh.begin() != lh.end() && rh.begin() != rh.end()) {
    maxErrL = maxRelL = *lh.begin();
    maxErrR = maxRelR = *rh.begin();
  }

  size_t i = 0;
  for (auto l = lh.begin(), r = rh.begin(), le = lh.end(), re = rh.end();
       l != le && r != re; ++l, ++r, ++i) {
    const V a = *l, b = *r;
    const double err = std::fabs(A::diff(a, b));
    if (allowed >= err) {
      continue;
    }
    if (!verbose) {
      return false;
    }
    ++failures;
    // "Not less or equal" lets a NaN in and lets the next failure replace a
    // kept NaN; an equal error keeps the first index.
    if (!(err <= maxErr)) {
      maxErr = err;
      maxErrIdx = i;
      maxErrL = a;
      maxErrR = b;
    }
    double rel = err / std::fabs(A::sum(a, b));
    // inf / inf has a NaN whose sign the processor chooses; the report
    // prints one NaN everywhere.
    if (std::isnan(rel)) {
      rel = std::numeric_limits<double>::quiet_NaN();
    }
    if (!(rel <= maxRel)) {
      maxRel = rel;
      maxRelIdx = i;
      maxRelL = a;
      maxRelR = b;
    }
  }
  if (failures == 0) {
    return true;
  }
  const size_t slots =
      lhs.getSizeInBytes() / lhs.getType().getElementSize();
  LOG(INFO) << "Tensors not equal: " << failures << " out of " << slots
            << " elements exceeded allowed error threshold " << allowed
            << ". Maximum error found was " << maxErr << " at index "
            << maxErrIdx << ": " << A::print(maxErrL) << " vs. "
            << A::print(maxErrR);
  LOG(INFO) << "Maximum relative error found was: " << maxRel
            << " at index: " << maxRelIdx << ": " << A::print(maxRelL)
            << " v.s. " << A::print(maxRelR);
  return false;
}

bool sameDeviceCopy(const DeviceResidencyRecord *a,
                    const DeviceResidencyRecord *b) {
  return a->manager == b->manager && a->location == b->location;
}

/// Whether two elements differ for the tiling test: floats when their
/// difference is not exactly 0 (so a NaN or an infinity never matches),
/// everything else when the stored values differ.
template <class T> bool tileDiffers(T a, T b) { return a != b; }
template <> bool tileDiffers(float a, float b) { return a - b != 0.0f; }
template <> bool tileDiffers(double a, double b) { return a - b != 0.0; }
template <> bool tileDiffers(float16 a, float16 b) {
  return float(float16(float(a) - float(b))) != 0.0f;
}
template <> bool tileDiffers(bfloat16 a, bfloat16 b) {
  return float(bfloat16(float(a) - float(b))) != 0.0f;
}

/// Compares every element with the one at its coordinate along \p axis
/// modulo \p period, walking the coordinates with an odometer so that each
/// step costs one stride addition.
template <class T>
bool isTiledImpl(const Tensor &t, unsigned axis, size_t period) {
  const size_t n = t.size();
  if (n == 0) {
    return true;
  }
  const T *data = reinterpret_cast<const T *>(t.getUnsafePtr());
  const auto dims = t.dims();
  const auto strides = t.getType().strides();
  const unsigned rank = dims.size();
  const size_t axisStride = strides[axis];
  dim_t coords[maxTensorDimensions] = {0};
  size_t slot = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t tileStart = coords[axis] - coords[axis] % period;
    if (tileDiffers(data[slot], data[slot - tileStart * axisStride])) {
      return false;
    }
    for (unsigned i = rank; i-- > 0;) {
      if (++coords[i] < dims[i]) {
        slot += strides[i];
        break;
      }
      slot -= size_t(coords[i] - 1) * strides[i];
      coords[i] = 0;
    }
  }
  return true;
}

} // namespace

bool Tensor::isEqual(const Tensor &other, float allowedError,
                     bool verbose) const {
  const bool here = isDeviceResident();
  const bool there = other.isDeviceResident();
  if (here && there) {
    return sameDeviceCopy(residency_, other.residency_);
  }
  // The host buffer of a device-resident tensor is stale, whichever side it
  // is on.
  if (here || there) {
    if (verbose) {
      LOG(INFO) << "Tensors cannot be compared as they are not resident in "
                   "the same location.";
    }
    return false;
  }
  return isEqualImpl(other, /*isBitwise=*/false, allowedError, verbose);
}

bool Tensor::isEqualImpl(const Tensor &other, bool isBitwise,
                         float allowedError, bool verbose) const {
  if (dims() != other.dims()) {
    if (verbose) {
      LOG(INFO) << "Tensors are not equal as they have different shapes: "
                << getShapeToString() << " vs. " << other.getShapeToString();
    }
    return false;
  }
  // Each side is read with its own element type and up to its own end.
  if (getElementType() != other.getElementType()) {
    if (verbose) {
      LOG(INFO) << "Tensors are not equal as they have different element "
                   "kinds: "
                << type_.getElementName().str() << " vs. "
                << other.type_.getElementName().str();
    }
    return false;
  }
  if (getRealNumElements() != other.getRealNumElements()) {
    if (verbose) {
      LOG(INFO) << "Tensors are not equal as they hold different numbers of "
                   "elements: "
                << getRealNumElements() << " vs. "
                << other.getRealNumElements();
    }
    return false;
  }
  if (isBitwise) {
    return isBitwiseEqualImpl(other, verbose);
  }
  if (getElementType() == ElemKind::BoolTy) {
    return isEqualElements<BoolArith>(*this, other, allowedError, verbose);
  }
  bool equal = false;
  detail::dispatchOnStorage(getElementType(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same<T, bool>::value) {
      equal = isEqualElements<Arith<T>>(*this, other, allowedError, verbose);
    }
  });
  return equal;
}

bool Tensor::isBitwiseEqualImpl(const Tensor &other, bool verbose) const {
  if (getElementType() != other.getElementType() || dims() != other.dims() ||
      type_.strides() != other.type_.strides() ||
      unpaddedSize_ != other.unpaddedSize_) {
    if (verbose) {
      LOG(INFO) << "Tensors are not bitwise equal as their layouts differ: "
                << type_.toString() << " vs. " << other.type_.toString();
    }
    return false;
  }
  // The bytes the buffers hold: the type's byte size, padding included,
  // or less for partial tensors.
  const size_t n = unpaddedSize_;
  if (n == 0) {
    return true;
  }
  if (!verbose) {
    return std::memcmp(data_, other.data_, n) == 0;
  }
  size_t mismatched = 0;
  for (size_t i = 0; i < n; ++i) {
    mismatched += data_[i] != other.data_[i];
  }
  if (mismatched == 0) {
    return true;
  }
  LOG(INFO) << "Tensors not bitwise equal: " << mismatched << " bytes out of "
            << n << " mismatched.";
  return false;
}

bool Tensor::isTiled(unsigned axis, dim_t period, bool fractional) const {
  CHECK_LT(axis, type_.getNumDims()) << "The tiling axis is out of range";
  const dim_t extent = dims()[axis];
  if (extent == period) {
    return true;
  }
  CHECK_GT(period, 0u) << "A tile has at least one element";
  if (!fractional && extent % period != 0) {
    return false;
  }
  CHECK_GE(unpaddedSize_, getSizeInBytes())
      << "The tiling test needs a tensor that holds all of its elements";
  const ElemKind kind = getElementType();
  // A bool compares its stored byte.
  if (kind == ElemKind::BoolTy) {
    return isTiledImpl<uint8_t>(*this, axis, period);
  }
  bool tiled = false;
  detail::dispatchOnStorage(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same<T, bool>::value) {
      tiled = isTiledImpl<T>(*this, axis, period);
    }
  });
  return tiled;
}

bool Tensor::isTiled(llvm::ArrayRef<unsigned> axes,
                     llvm::ArrayRef<dim_t> sizes, bool fractional) const {
  CHECK_LE(axes.size(), sizes.size()) << "Every tiling axis needs a size";
  for (size_t i = 0; i < axes.size(); ++i) {
    if (!isTiled(axes[i], sizes[i], fractional)) {
      return false;
    }
  }
  return true;
}

} // namespace tarq
