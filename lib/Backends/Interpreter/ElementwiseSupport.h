// What the element-wise, data-movement and reduction kernels share beside
// KindDispatch.h: the element walk over one shape and several layouts, and
// the conversions between storage, compute and quantized values. Private to
// the interpreter.

#ifndef TARQ_LIB_BACKENDS_INTERPRETER_ELEMENTWISESUPPORT_H
#define TARQ_LIB_BACKENDS_INTERPRETER_ELEMENTWISESUPPORT_H

#include "InterpreterKernelSupport.h"
#include "KindDispatch.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Quantization/Base/Base.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace tarq {
namespace interp {

/// Unsigned integers of each element width, for kernels that only move
/// elements.
template <unsigned Bytes> struct BitsOf;
template <> struct BitsOf<1> { using type = uint8_t; };
template <> struct BitsOf<2> { using type = uint16_t; };
template <> struct BitsOf<4> { using type = uint32_t; };
template <> struct BitsOf<8> { using type = uint64_t; };

/// Calls \p fn with the TypeTag of the unsigned type of \p bytes.
template <class Fn> bool dispatchBySize(unsigned bytes, Fn &&fn) {
  switch (bytes) {
  case 1:
    fn(TypeTag<uint8_t>{});
    return true;
  case 2:
    fn(TypeTag<uint16_t>{});
    return true;
  case 4:
    fn(TypeTag<uint32_t>{});
    return true;
  case 8:
    fn(TypeTag<uint64_t>{});
    return true;
  default:
    return false;
  }
}

/// The text of a refused kind, for errors.
inline std::string kindError(llvm::StringRef what, ElemKind kind) {
  return what.str() + " of element kind " + Type::getElementName(kind).str() +
         " is not supported";
}

//===----------------------------------------------------------------------===//
// Conversions
//===----------------------------------------------------------------------===//

/// The type arithmetic on T is done in: float for the 16-bit floats.
template <class T> struct ComputeOf { using type = T; };
template <> struct ComputeOf<float16> { using type = float; };
template <> struct ComputeOf<bfloat16> { using type = float; };
template <class T> using ComputeT = typename ComputeOf<T>::type;

template <class T> constexpr bool isHalf() {
  return std::is_same<T, float16>::value || std::is_same<T, bfloat16>::value;
}
template <class T> constexpr bool isFloating() {
  return std::is_floating_point<T>::value || isHalf<T>();
}

/// An element as a float: exact for the float kinds, rounded to nearest for
/// wide integers.
template <class T> inline float toFloat(T v) { return float(v); }

/// \p x cut toward zero into the integer type I; a NaN or a value outside
/// I's range gives I's lowest value, as the conversion of the hardware does.
template <class I> inline I truncToInt(float x) {
  // 2^(bits-1) is exact in float; the range is [-2^(b-1), 2^(b-1)).
  constexpr float top = -float(std::numeric_limits<I>::min());
  if (!(x >= -top && x < top)) {
    return std::numeric_limits<I>::min();
  }
  return I(x);
}
template <class I> inline I truncToInt(double x) {
  constexpr double top = -double(std::numeric_limits<I>::min());
  if (!(x >= -top && x < top)) {
    return std::numeric_limits<I>::min();
  }
  return I(x);
}

/// A float result stored as T: narrowed for the 16-bit floats, cut toward
/// zero for integers (NaN and out-of-range values give the lowest value),
/// "not zero" for bool bytes.
template <class T> inline T fromFloat(float x) {
  if constexpr (std::is_same<T, uint8_t>::value) {
    return uint8_t(x != 0.0f);
  } else if constexpr (std::is_integral<T>::value) {
    return truncToInt<T>(x);
  } else {
    return T(x);
  }
}

/// \p x clipped to the range of the integer type Q; NaN gives the lowest
/// value. \p x is already a whole number.
template <class Q> inline Q clipWhole(float x) {
  constexpr float lo = float(std::numeric_limits<Q>::min());
  constexpr float hi = float(std::numeric_limits<Q>::max());
  if (!(x > lo)) {
    return std::numeric_limits<Q>::min();
  }
  if (x >= hi) {
    return std::numeric_limits<Q>::max();
  }
  return Q(x);
}
template <> inline int32_t clipWhole<int32_t>(float x) {
  // 2^31 - 1 is not a float; 2^31 is the first value out of range.
  if (!(x > -2147483648.0f)) {
    return std::numeric_limits<int32_t>::min();
  }
  if (x >= 2147483648.0f) {
    return std::numeric_limits<int32_t>::max();
  }
  return int32_t(x);
}

/// Rounded to nearest with ties to even, then clipped to Q.
template <class Q> inline Q roundEvenClip(float x) {
  return clipWhole<Q>(std::nearbyint(x));
}
/// Rounded to nearest with ties away from zero, then clipped to Q.
template <class Q> inline Q roundAwayClip(float x) {
  return clipWhole<Q>(std::round(x));
}

/// The same in double precision; NaN gives the lowest value.
template <class Q> inline Q roundAwayClipDouble(double x) {
  const double r = std::round(x);
  if (!(r > double(std::numeric_limits<Q>::min()))) {
    return std::numeric_limits<Q>::min();
  }
  if (r >= double(std::numeric_limits<Q>::max())) {
    return std::numeric_limits<Q>::max();
  }
  return Q(r);
}

/// The quantized sum of two values in fixed point with 15 fractional bits:
/// each side becomes round(float(q - offset) * scale * 2^15) units of 2^-15
/// of its real value, the units add as integers and the sum is rescaled
/// once to Dest. W is the width the units are held in (int32_t or
/// int64_t). A side whose units do not fit W (scales far above Dest's)
/// cannot be clamped without losing the other side's part of the sum, so
/// such an element is summed from the real values in double instead.
template <class W> class FixedPointSum {
public:
  FixedPointSum(float lhsScale, float rhsScale, float destScale,
                int32_t destOffset, HalfRule rule)
      : ka_(lhsScale * 32768.0f), kb_(rhsScale * 32768.0f),
        kd_(3.0517578125e-05f / destScale), sa_(lhsScale), sb_(rhsScale),
        sd_(destScale), od_(destOffset), rule_(rule) {}

  /// The sum of the offset-free values \p da and \p db, rounded by the
  /// rule, clipped to Q.
  template <class Q> Q apply(int64_t da, int64_t db) const {
    const float a = std::round(float(da) * ka_);
    const float b = std::round(float(db) * kb_);
    if (std::fabs(a) < limit && std::fabs(b) < limit) {
      // Within W the sum is exact in 64 bits; the product is one
      // single-precision rounding.
      const int64_t s = int64_t(a) + int64_t(b);
      return clipWhole<Q>(
          float(quantization::roundedCode(float(s) * kd_, od_, rule_)));
    }
    const double y = (double(da) * sa_ + double(db) * sb_) / sd_;
    return roundAwayClipDouble<Q>(
        rule_ == HalfRule::EvenThenOffset ? std::nearbyint(y) + double(od_)
                                          : std::round(y) + double(od_));
  }

private:
  /// The bound of W's units; for 64 bits half of it, so that two sum
  /// without overflow.
  static constexpr float limit =
      sizeof(W) == 4 ? 2147483648.0f : 4611686018427387904.0f;
  float ka_, kb_, kd_;
  double sa_, sb_, sd_;
  int32_t od_;
  HalfRule rule_;
};

//===----------------------------------------------------------------------===//
// Element walks
//===----------------------------------------------------------------------===//

/// Row-major strides of dense \p dims.
inline std::array<size_t, maxTensorDimensions>
denseStrides(llvm::ArrayRef<dim_t> dims) {
  std::array<size_t, maxTensorDimensions> s{};
  size_t run = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = run;
    run *= dims[i];
  }
  return s;
}

/// Whether \p ty's elements lie densely in row-major order.
inline bool isDense(const Type &ty) {
  auto dense = denseStrides(ty.dims());
  for (unsigned i = 0; i < ty.getNumDims(); ++i) {
    if (ty.dims()[i] > 1 && ty.strides()[i] != dense[i]) {
      return false;
    }
  }
  return true;
}

/// Product of \p dims (1 for none), in 64 bits.
inline size_t elementCount(llvm::ArrayRef<dim_t> dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

/// Calls fn(slots) for every element of the shape \p dims, in row-major
/// order, where slots[k] is the element's position in the storage of
/// operand k (laid out as types[k], which must have \p dims' element count).
/// Dense operands are walked flat; any padded one makes every operand go
/// through its own strides.
template <size_t K, class Fn>
void forEachElement(llvm::ArrayRef<dim_t> dims,
                    const std::array<const Type *, K> &types, Fn &&fn) {
  const size_t n = elementCount(dims);
  if (n == 0) {
    return;
  }
  bool dense = true;
  for (const Type *t : types) {
    dense = dense && isDense(*t);
  }
  std::array<size_t, K> slots{};
  if (dense) {
    for (size_t i = 0; i < n; ++i) {
      slots.fill(i);
      fn(slots);
    }
    return;
  }
  // Odometer over the shape; each operand keeps its own slot.
  const unsigned rank = dims.size();
  std::array<dim_t, maxTensorDimensions> idx{};
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < K; ++k) {
      size_t s = 0;
      for (unsigned d = 0; d < rank; ++d) {
        s += size_t(idx[d]) * types[k]->strides()[d];
      }
      slots[k] = s;
    }
    fn(slots);
    for (unsigned d = rank; d-- > 0;) {
      if (++idx[d] < dims[d]) {
        break;
      }
      idx[d] = 0;
    }
  }
}

/// Six sizes and six element strides: a tensor seen at rank 6, the added
/// dimensions of size 1.
struct Layout6 {
  std::array<dim_t, maxTensorDimensions> dims{};
  std::array<size_t, maxTensorDimensions> strides{};

  static Layout6 of(const Type &ty) {
    Layout6 l;
    l.dims.fill(1);
    for (unsigned i = 0; i < ty.getNumDims(); ++i) {
      l.dims[i] = ty.dims()[i];
      l.strides[i] = ty.strides()[i];
    }
    return l;
  }
  size_t slot(const std::array<dim_t, maxTensorDimensions> &c) const {
    size_t s = 0;
    for (unsigned i = 0; i < maxTensorDimensions; ++i) {
      s += size_t(c[i]) * strides[i];
    }
    return s;
  }
};

/// The strides, at the rank-6 coordinates of the input, of an output that
/// holds the input with the dimensions of \p reduced taken away or kept
/// as 1. Empty when \p out has neither shape.
inline llvm::Optional<std::array<size_t, maxTensorDimensions>>
reducedStrides(const Type &in, const Type &out, unsigned reducedMask) {
  const unsigned rank = in.getNumDims();
  std::array<size_t, maxTensorDimensions> s{};
  if (out.getNumDims() == rank) {
    for (unsigned i = 0; i < rank; ++i) {
      const dim_t want = (reducedMask >> i & 1) ? 1 : in.dims()[i];
      if (out.dims()[i] != want) {
        return llvm::None;
      }
      s[i] = (reducedMask >> i & 1) ? 0 : out.strides()[i];
    }
    return s;
  }
  unsigned j = 0;
  for (unsigned i = 0; i < rank; ++i) {
    if (reducedMask >> i & 1) {
      continue;
    }
    if (j >= out.getNumDims() || out.dims()[j] != in.dims()[i]) {
      return llvm::None;
    }
    s[i] = out.strides()[j++];
  }
  // A result of rank 0 stands for one element.
  if (j != out.getNumDims()) {
    return llvm::None;
  }
  return s;
}

} // namespace interp
} // namespace tarq

#endif // TARQ_LIB_BACKENDS_INTERPRETER_ELEMENTWISESUPPORT_H
