// Element access for the sparse, embedding, detection and audio kernel
// tests: values written and read as doubles whatever the element kind.

#ifndef TARQ_TESTS_SPARSETESTHELPERS_H
#define TARQ_TESTS_SPARSETESTHELPERS_H

#include "InterpreterTestUtils.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"

#include "llvm/ADT/ArrayRef.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarq {
namespace sparsetest {

/// Stores \p values into \p T by flat position, each converted to the
/// tensor's element kind (through float for float16 and bfloat16).
inline void put(Tensor &T, llvm::ArrayRef<double> values) {
  char *p = T.getUnsafePtr();
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    switch (T.getElementType()) {
    case ElemKind::FloatTy:
      reinterpret_cast<float *>(p)[i] = float(v);
      break;
    case ElemKind::Float16Ty:
      reinterpret_cast<float16 *>(p)[i] = float16(float(v));
      break;
    case ElemKind::BFloat16Ty:
      reinterpret_cast<bfloat16 *>(p)[i] = bfloat16(float(v));
      break;
    case ElemKind::Float64Ty:
      reinterpret_cast<double *>(p)[i] = v;
      break;
    case ElemKind::Int8QTy:
      reinterpret_cast<int8_t *>(p)[i] = int8_t(v);
      break;
    case ElemKind::Int16QTy:
      reinterpret_cast<int16_t *>(p)[i] = int16_t(v);
      break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy:
      reinterpret_cast<int32_t *>(p)[i] = int32_t(v);
      break;
    case ElemKind::Int64ITy:
    case ElemKind::Int64QTy:
      reinterpret_cast<int64_t *>(p)[i] = int64_t(v);
      break;
    case ElemKind::BoolTy:
      reinterpret_cast<uint8_t *>(p)[i] = v != 0;
      break;
    default:
      reinterpret_cast<uint8_t *>(p)[i] = uint8_t(v);
      break;
    }
  }
}

/// The elements of \p T by flat position, widened to double.
inline std::vector<double> get(const Tensor &T) {
  const char *p = T.getUnsafePtr();
  std::vector<double> out(T.size());
  for (size_t i = 0; i < out.size(); ++i) {
    switch (T.getElementType()) {
    case ElemKind::FloatTy:
      out[i] = reinterpret_cast<const float *>(p)[i];
      break;
    case ElemKind::Float16Ty:
      out[i] = float(reinterpret_cast<const float16 *>(p)[i]);
      break;
    case ElemKind::BFloat16Ty:
      out[i] = float(reinterpret_cast<const bfloat16 *>(p)[i]);
      break;
    case ElemKind::Float64Ty:
      out[i] = reinterpret_cast<const double *>(p)[i];
      break;
    case ElemKind::Int8QTy:
      out[i] = reinterpret_cast<const int8_t *>(p)[i];
      break;
    case ElemKind::Int16QTy:
      out[i] = reinterpret_cast<const int16_t *>(p)[i];
      break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy:
      out[i] = reinterpret_cast<const int32_t *>(p)[i];
      break;
    case ElemKind::Int64ITy:
    case ElemKind::Int64QTy:
      out[i] = double(reinterpret_cast<const int64_t *>(p)[i]);
      break;
    default:
      out[i] = reinterpret_cast<const uint8_t *>(p)[i];
      break;
    }
  }
  return out;
}

/// The bit pattern of element \p i of a 16- or 32-bit tensor.
inline uint32_t bitsAt(const Tensor &T, size_t i) {
  const char *p = T.getUnsafePtr();
  if (Type::getElementSize(T.getElementType()) == 2) {
    uint16_t b;
    std::memcpy(&b, p + 2 * i, 2);
    return b;
  }
  uint32_t b;
  std::memcpy(&b, p + 4 * i, 4);
  return b;
}

inline uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline std::vector<double> toDoubles(llvm::ArrayRef<int64_t> v) {
  return std::vector<double>(v.begin(), v.end());
}

/// The text of a run that must fail, with a check that it did.
inline std::string mustFail(IRProgram &P) {
  std::string text = P.runError();
  EXPECT_FALSE(text.empty()) << "the run succeeded";
  return text;
}

} // namespace sparsetest
} // namespace tarq

#endif // TARQ_TESTS_SPARSETESTHELPERS_H
