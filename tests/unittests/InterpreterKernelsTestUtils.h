// Helpers of the interpreter kernel tests: tensors with or without padded
// rows, random contents, tests over every instruction set of the float
// kernels, and a bit-for-bit comparison that also checks that nothing
// outside the logical elements was written.

#ifndef TARQ_TESTS_UNITTESTS_INTERPRETERKERNELSTESTUTILS_H
#define TARQ_TESTS_UNITTESTS_INTERPRETERKERNELSTESTUTILS_H

#include "VectorKernels.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tarq {
namespace test {

using Dims = std::vector<dim_t>;

/// A tensor of \p dims; with \p padded, the stride of the second innermost
/// dimension is rounded up to 64 bytes, so rows (pixels) have gaps. Every
/// byte starts as 0xA5, so that a read of a gap or a missed write shows.
inline Tensor makeTensor(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                         bool padded = false, float scale = 1.0f,
                         int32_t offset = 0) {
  Type base = isQuantizedElemKind(kind) ? Type(kind, {1}, scale, offset)
                                        : Type(kind, {1});
  std::vector<dim_t> align(dims.size(), 1);
  if (padded && dims.size() >= 2) {
    align[dims.size() - 2] = 64;
  }
  Tensor t(Type::newShape(base, dims, align));
  if (t.getSizeInBytes()) {
    std::memset(t.getUnsafePtr(), 0xA5, t.getSizeInBytes());
  }
  return t;
}

/// Calls \p f with the storage slot of every logical element of a tensor of
/// \p ty, in row-major order.
inline void forEachSlot(const Type &ty, const std::function<void(size_t)> &f) {
  const size_t n = ty.size();
  llvm::ArrayRef<dim_t> dims = ty.dims();
  llvm::ArrayRef<dim_t> strides = ty.strides();
  for (size_t i = 0; i < n; ++i) {
    size_t rest = i, slot = 0;
    for (size_t d = dims.size(); d-- > 0;) {
      slot += (rest % dims[d]) * strides[d];
      rest /= dims[d];
    }
    f(slot);
  }
}

/// Random floats in [lo, hi), stored as ElemTy, in the logical elements.
template <class ElemTy>
void fillRandom(Tensor &t, std::mt19937 &rng, float lo = -1.0f,
                float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  auto *data = reinterpret_cast<ElemTy *>(t.getUnsafePtr());
  forEachSlot(t.getType(), [&](size_t slot) { data[slot] = ElemTy(dist(rng)); });
}

/// Random integers in [lo, hi] in the logical elements.
template <class IntTy>
void fillRandomInt(Tensor &t, std::mt19937 &rng, int64_t lo, int64_t hi) {
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  auto *data = reinterpret_cast<IntTy *>(t.getUnsafePtr());
  forEachSlot(t.getType(), [&](size_t slot) { data[slot] = IntTy(dist(rng)); });
}

/// Values as the comparison reads them: the bits, with every NaN alike.
template <class ElemTy> uint64_t canonicalBits(ElemTy v) {
  if constexpr (std::is_floating_point<ElemTy>::value ||
                std::is_same<ElemTy, float16>::value ||
                std::is_same<ElemTy, bfloat16>::value) {
    const float f = float(v);
    if (f != f) {
      return ~uint64_t(0);
    }
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(v));
  return bits;
}

/// Every logical element of \p actual has the bits of the same element of
/// \p expected (NaNs of any payload are equal), and, with \p checkGaps,
/// every other byte of \p actual still holds the 0xA5 that makeTensor put
/// there.
template <class ElemTy>
::testing::AssertionResult sameElements(const Tensor &actual,
                                        const Tensor &expected,
                                        bool checkGaps = true) {
  if (actual.dims() != expected.dims()) {
    return ::testing::AssertionFailure() << "shapes differ";
  }
  const auto *a = reinterpret_cast<const ElemTy *>(actual.getUnsafePtr());
  const auto *e = reinterpret_cast<const ElemTy *>(expected.getUnsafePtr());
  std::vector<size_t> aSlots, eSlots;
  forEachSlot(actual.getType(), [&](size_t s) { aSlots.push_back(s); });
  forEachSlot(expected.getType(), [&](size_t s) { eSlots.push_back(s); });
  size_t mismatches = 0;
  std::string first;
  for (size_t i = 0; i < aSlots.size(); ++i) {
    const ElemTy av = a[aSlots[i]], ev = e[eSlots[i]];
    if (canonicalBits(av) != canonicalBits(ev)) {
      if (mismatches++ == 0) {
        std::ostringstream os;
        os << "element " << i << ": ";
        if constexpr (std::is_integral<ElemTy>::value) {
          os << int64_t(av) << " instead of " << int64_t(ev);
        } else {
          os << std::hexfloat << double(av) << " instead of " << double(ev);
        }
        first = os.str();
      }
    }
  }
  if (mismatches) {
    return ::testing::AssertionFailure()
           << mismatches << " of " << aSlots.size()
           << " elements differ; first " << first;
  }
  if (!checkGaps) {
    return ::testing::AssertionSuccess();
  }
  std::vector<bool> isElement(actual.getSizeInBytes(), false);
  for (size_t s : aSlots) {
    for (size_t b = 0; b < sizeof(ElemTy); ++b) {
      isElement[s * sizeof(ElemTy) + b] = true;
    }
  }
  const auto *bytes =
      reinterpret_cast<const unsigned char *>(actual.getUnsafePtr());
  for (size_t b = 0; b < isElement.size(); ++b) {
    if (!isElement[b] && bytes[b] != 0xA5) {
      return ::testing::AssertionFailure()
             << "byte " << b << " outside the elements was written";
    }
  }
  return ::testing::AssertionSuccess();
}

/// Every instruction set of the float kernels, whether this processor runs
/// it or not: a test over them skips, visibly, those it lacks.
inline auto everyTarget() {
  using interpreter::VectorTarget;
  return ::testing::Values(VectorTarget::Generic, VectorTarget::AVX2,
                           VectorTarget::AVX512);
}

inline const char *targetName(interpreter::VectorTarget t) {
  switch (t) {
  case interpreter::VectorTarget::Best:
    return "best";
  case interpreter::VectorTarget::Generic:
    return "generic";
  case interpreter::VectorTarget::AVX2:
    return "avx2";
  case interpreter::VectorTarget::AVX512:
    return "avx512";
  }
  return "unknown";
}

} // namespace test

namespace interpreter {
/// Test parameters print as the instruction set's name.
inline void PrintTo(VectorTarget t, std::ostream *os) {
  *os << test::targetName(t);
}
} // namespace interpreter

namespace test {

/// A test of the float kernels on one instruction set (the parameter, or
/// the second member of a tuple parameter after the case); it is skipped
/// where this processor lacks the instruction set.
template <class Param>
class VectorTargetTest : public ::testing::TestWithParam<Param> {
protected:
  void SetUp() override {
    if (!interpreter::detail::getVectorKernels(target())) {
      GTEST_SKIP() << "this processor lacks " << targetName(target());
    }
  }

  interpreter::VectorTarget target() const {
    if constexpr (std::is_same<Param, interpreter::VectorTarget>::value) {
      return this->GetParam();
    } else {
      return std::get<1>(this->GetParam());
    }
  }
};

/// The case of a VectorTargetTest over (case, instruction set) tuples.
template <class Case>
class CaseOnTarget
    : public VectorTargetTest<std::tuple<Case, interpreter::VectorTarget>> {
protected:
  const Case &param() const { return std::get<0>(this->GetParam()); }
};

/// "<case name>_<instruction set>", the name of a CaseOnTarget instance.
template <class Case>
std::string caseOnTargetName(
    const ::testing::TestParamInfo<std::tuple<Case, interpreter::VectorTarget>>
        &info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         targetName(std::get<1>(info.param));
}

/// The instruction set's name as a test name.
inline std::string targetTestName(
    const ::testing::TestParamInfo<interpreter::VectorTarget> &info) {
  return targetName(info.param);
}

/// The message of a failed Error ("" on success).
inline std::string errorMessage(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

/// Output extent of a window of \p kernel taps \p dilation apart.
inline dim_t outExtent(dim_t in, dim_t padLead, dim_t padTrail, dim_t kernel,
                       dim_t stride, dim_t dilation = 1) {
  const int64_t span = kernel ? int64_t(kernel - 1) * dilation + 1 : 0;
  const int64_t room = int64_t(in) + padLead + padTrail - span;
  return room < 0 ? 0 : dim_t(room / stride + 1);
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_INTERPRETERKERNELSTESTUTILS_H
