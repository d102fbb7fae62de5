// Helpers that several families of graph builders share: shapes in
// messages, checked dimensions and the quantization parameters that the
// builders of quantized weights choose. Private to lib/Graph.

#ifndef TARQ_LIB_GRAPH_BUILDERSUPPORT_H
#define TARQ_LIB_GRAPH_BUILDERSUPPORT_H

#include "tarq/Base/Type.h"

#include "llvm/ADT/ArrayRef.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace tarq {
namespace builders {

/// "[2, 3]", for messages.
inline std::string dimsText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

/// \p value as a dimension; shapes are computed in 64 bits, and a value
/// beyond 32 bits is refused rather than wrapped into a wrong shape.
inline dim_t toDim(uint64_t value, const char *builder, const char *what) {
  CHECK_LE(value, uint64_t(std::numeric_limits<dim_t>::max()))
      << builder << ": " << what << " " << value << " does not fit a dimension";
  return dim_t(value);
}

// Quantization parameters, with the values of quantization::Schema.

struct QuantParams {
  float scale;
  int32_t offset;
};

constexpr int32_t schemaSymmetric = 1;
constexpr int32_t schemaSymmetricWithUInt8 = 2;
constexpr int32_t schemaSymmetricWithPower2Scale = 3;

/// The integer range that parameters are chosen for.
inline std::pair<int64_t, int64_t> getQuantizedRange(ElemKind kind) {
  switch (kind) {
  case ElemKind::Int8QTy:
    return {-128, 127};
  case ElemKind::UInt8QTy:
    return {0, 255};
  case ElemKind::Int16QTy:
    return {-32768, 32767};
  case ElemKind::Int32QTy:
    return {-(int64_t(1) << 29), (int64_t(1) << 29) - 1};
  default:
    LOG(FATAL) << "No quantization parameters for "
               << Type::getElementName(kind).str();
  }
  return {0, 0};
}

/// The scale and offset that map [min, max] (widened to hold 0) onto the
/// integer range of \p kind under \p schema.
inline QuantParams chooseQuantizationParams(float min, float max,
                                            int32_t schema, ElemKind kind) {
  const auto range = getQuantizedRange(kind);
  const double qmin = double(range.first);
  const double qmax = double(range.second);
  min = std::min(min, 0.0f);
  max = std::max(max, 0.0f);
  int32_t effective = int32_t(schema);
  if (effective == schemaSymmetricWithUInt8 && min < 0) {
    effective = schemaSymmetric;
  }
  if (effective == schemaSymmetric ||
      effective == schemaSymmetricWithPower2Scale) {
    // Proportional to the integer range, so that 0 maps onto the integer 0.
    const double a = double(min) / qmin;
    const double b = double(max) / qmax;
    if (a > b) {
      max = float(a * qmax);
    } else {
      min = float(b * qmin);
    }
  }
  min = std::max(min, std::numeric_limits<float>::lowest());
  max = std::min(max, std::numeric_limits<float>::max());

  double scale = (double(max) - double(min)) / (qmax - qmin);
  if (scale == 0) {
    scale = 0.1;
  }
  double zeroPoint = 0;
  if (std::fabs(max + min) > std::numeric_limits<float>::epsilon()) {
    const double zeroFromMin = qmin - double(min) / scale;
    const double errorFromMin = std::fabs(qmin) + std::fabs(double(min) / scale);
    const double zeroFromMax = qmax - double(max) / scale;
    const double errorFromMax = qmax + std::fabs(double(max) / scale);
    zeroPoint = errorFromMin < errorFromMax ? zeroFromMin : zeroFromMax;
  }
  int32_t offset;
  if (qmin > zeroPoint) {
    offset = int32_t(qmin);
  } else if (zeroPoint > qmax) {
    offset = int32_t(qmax);
  } else {
    offset = int32_t(std::round(zeroPoint));
  }
  if (effective == schemaSymmetricWithPower2Scale) {
    scale = std::pow(2.0, std::ceil(std::log2(scale)));
  }
  return {float(scale), offset};
}

} // namespace builders
} // namespace tarq

#endif // TARQ_LIB_GRAPH_BUILDERSUPPORT_H
