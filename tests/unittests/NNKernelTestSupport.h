// What the pooling, quantization and normalization kernel tests share:
// element kinds as C++ types, deterministic fills and exact comparisons.

#ifndef TARQ_TESTS_NNKERNELTESTSUPPORT_H
#define TARQ_TESTS_NNKERNELTESTSUPPORT_H

#include "InterpreterTestUtils.h"

#include "tarq/Base/Tensor.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarq {
namespace nntest {

template <class T> struct Tag { using type = T; };

/// Calls fn(Tag<T>{}) with the storage type of \p kind (float kinds and the
/// signed integer kinds).
template <class Fn> void withKind(ElemKind kind, Fn &&fn) {
  switch (kind) {
  case ElemKind::FloatTy:
    return fn(Tag<float>{});
  case ElemKind::Float16Ty:
    return fn(Tag<float16>{});
  case ElemKind::BFloat16Ty:
    return fn(Tag<bfloat16>{});
  case ElemKind::Int8QTy:
    return fn(Tag<int8_t>{});
  case ElemKind::Int16QTy:
    return fn(Tag<int16_t>{});
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return fn(Tag<int32_t>{});
  case ElemKind::Int64ITy:
    return fn(Tag<int64_t>{});
  default:
    FAIL() << "no test type for " << Type::getElementName(kind).str();
  }
}

/// The bit pattern of \p v, so that NaNs and signed zeros compare exactly.
template <class T> inline uint64_t bitsOf(T v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}

inline uint32_t floatBits(float v) { return uint32_t(bitsOf(v)); }

template <class T> inline std::string show(T v) {
  if constexpr (std::is_integral<T>::value) {
    return std::to_string(int64_t(v));
  } else {
    return std::to_string(float(v)) + " (bits " +
           std::to_string(bitsOf(v)) + ")";
  }
}

/// Every element of \p H, in index order, equals the same element of
/// \p expected bit for bit.
template <class T>
::testing::AssertionResult sameBits(const Handle<T> &H,
                                    const std::vector<T> &expected) {
  if (H.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << H.size() << " elements, " << expected.size() << " expected";
  }
  size_t i = 0;
  for (auto it = H.begin(); it != H.end(); ++it, ++i) {
    if (bitsOf(*it) != bitsOf(expected[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << show(T(*it)) << ", expected "
             << show(expected[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

/// Fills \p H in index order with values drawn from \p draw, converted to T.
template <class T, class Draw> void fill(Handle<T> H, Draw &&draw) {
  for (auto &e : H) {
    e = T(draw());
  }
}

/// Uniform floats in [lo, hi) or integers in [lo, hi].
inline auto uniformFloat(std::mt19937 &gen, float lo, float hi) {
  return [&gen, lo, hi] {
    return std::uniform_real_distribution<float>(lo, hi)(gen);
  };
}
inline auto uniformInt(std::mt19937 &gen, int lo, int hi) {
  return [&gen, lo, hi] { return std::uniform_int_distribution<int>(lo, hi)(gen); };
}

/// The elements of \p H in index order, as floats.
template <class T> std::vector<float> valuesOf(const Handle<T> &H) {
  std::vector<float> v;
  for (auto it = H.begin(); it != H.end(); ++it) {
    v.push_back(float(*it));
  }
  return v;
}

/// The product of \p dims.
inline size_t count(llvm::ArrayRef<dim_t> dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

/// Row-major index of \p idx in \p dims.
inline size_t flat(llvm::ArrayRef<dim_t> dims, llvm::ArrayRef<size_t> idx) {
  size_t f = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    f = f * dims[i] + idx[i];
  }
  return f;
}

/// The row-major coordinates in \p dims of index \p f: flat's inverse.
inline std::vector<size_t> coordsOf(size_t f, llvm::ArrayRef<dim_t> dims) {
  std::vector<size_t> idx(dims.size());
  for (size_t i = dims.size(); i-- > 0;) {
    idx[i] = f % dims[i];
    f /= dims[i];
  }
  return idx;
}

/// Runs \p P and fails the test with the run's error text.
#define TARQ_EXPECT_RUNS(P)                                                    \
  do {                                                                         \
    std::string runError_ = (P).runError();                                    \
    ASSERT_EQ(runError_, "");                                                  \
  } while (0)

} // namespace nntest
} // namespace tarq

#endif // TARQ_TESTS_NNKERNELTESTSUPPORT_H
