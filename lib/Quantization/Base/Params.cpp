// Choosing the scale and offset of a quantized value from its range, the
// parameters of biases, and the fixed-point form of rescaling factors.

#include "tarq/Quantization/Base/Base.h"
#include "tarq/Quantization/Base/Calibration.h"

#include "glog/logging.h"

#include <cfloat>
#include <cmath>

namespace tarq {
namespace quantization {

// Turns a profiled float range into an integer scale and offset, fits bias and weight scales to
// each other, splits a rescaling factor into an integer multiplier with shifts, and checks given
// scales and offsets. Choosing parameters starts from the integer limits of the kind; under KL
// calibration it rebins the histogram onto the adjusted range before narrowing that range. The
// functions share no state: results go back by value or through reference parameters, and failed
// checks return an error, while a kind without a range ends in a fatal log.
std::pair<int64_t, int64_t> getQuantizedRange(ElemKind kind) {
  switch (kind) {
  case ElemKind::Int8QTy:
    return {-128, 127};
  case ElemKind::UInt8QTy:
    return {0, 255};
  case ElemKind::Int16QTy:
    return {-32768, 32767};
  case ElemKind::Int32QTy:
    // Narrower than the type: 30 bits, from -536870912 to 536870911.
    return {-(int64_t(1) << 29), (int64_t(1) << 29) - 1};
  default:
    LOG(FATAL) << "No quantized range for the element kind "
               << Type::getElementName(kind).str();
  }
  return {0, 0};
}

// Must list the same kinds as getQuantizedRange, which aborts on others.
bool hasQuantizedRange(ElemKind kind) {
  switch (kind) {
  case ElemKind::Int8QTy:
  case ElemKind::UInt8QTy:
  case ElemKind::Int16QTy:
  case ElemKind::Int32QTy:
    return true;
  default:
    return false;
  }
}

// Widens the range to hold 0, optionally narrows it by KL, then derives the scale and the integer
// that stands for 0. For Int8QTy and [-1, 3] without symmetry, the scale is 4/255, the zero point
// -128 + 63.75 = -64.25 and the offset -64.
TensorQuantizationParams chooseQuantizationParams(TensorProfilingParams profile,
                                                  Schema schema, ElemKind kind,
                                                  Calibration calibration) {
  const auto range = getQuantizedRange(kind);
  const double qmin = double(range.first);
  const double qmax = double(range.second);
  const float origMin = profile.min;
  const float origMax = profile.max;
  float min = origMin;
  float max = origMax;

  // The range must hold 0, which is then stored exactly.
  if (min > 0.0f) {
    min = 0.0f;
  }
  if (max < 0.0f) {
    max = 0.0f;
  }
  // Without negative values this schema stays asymmetric and uses the whole integer range: [0,
  // 2.55] in Int8QTy gets scale 0.01 and offset -128.
  if (schema == SymmetricWithUint8 && min < 0.0f) {
    schema = Symmetric;
  }
  const bool symmetric =
      schema == Symmetric || schema == SymmetricWithPower2Scale;
  if (symmetric) {
    // Proportional to the integer range, so that 0 falls on the integer 0.
    const double a = double(min) / qmin;
    // The larger ratio wins, so the range only grows. For Int8QTy and [-1, 3], a is 1/128 and b is
    // 3/127, so min becomes about -3.024.
    const double b = double(max) / qmax;
    if (a > b) {
      max = float(a * qmax);
    } else {
      min = float(b * qmin);
    }
  }
  // The widening can overflow to infinity when cast to float; this brings the bounds back to
  // finite values.
  min = std::max(min, std::numeric_limits<float>::lowest());
  max = std::min(max, std::numeric_limits<float>::max());

  // The counts were gathered over the original range, so they must be rebinned before bin
  // positions can be read against the new one.
  if (origMin != origMax && calibration == Calibration::KL && min != max) {
    std::vector<float> histogram =
        rescaleHistogram(profile.histogram, origMin, origMax, min, max);
    std::pair<float, float> narrowed =
        optimizeKL(histogram, min, max, /*numQuantizedBins=*/255, symmetric);
    min = narrowed.first;
    max = narrowed.second;
  }

  // Subtracted in double, since the width of a range of two huge floats can exceed FLT_MAX.
  double scale = (double(max) - double(min)) / (qmax - qmin);
  // Happens when all profiled values were 0; a scale of 0 could not be divided by.
  if (scale == 0.0) {
    scale = 0.1;
  }
  double zeroPoint = 0.0;
  // Bounds that cancel keep the zero point at 0. For [-1, 1] in Int8QTy the formula would give
  // -0.5, which rounds to -1.
  if (std::fabs(max + min) > FLT_EPSILON) {
    const double fromMin = qmin - double(min) / scale;
    const double errorFromMin = std::fabs(qmin) + std::fabs(double(min) / scale);
    const double fromMax = qmax - double(max) / scale;
    const double errorFromMax = qmax + std::fabs(double(max) / scale);
    // Both ends give the same value in exact arithmetic; the one with smaller terms loses less to
    // rounding.
    zeroPoint = errorFromMin < errorFromMax ? fromMin : fromMax;
  }
  int32_t offset;
  if (qmin > zeroPoint) {
    offset = int32_t(qmin);
  } else if (zeroPoint > qmax) {
    offset = int32_t(qmax);
  } else {
    offset = int32_t(std::round(zeroPoint));
  }
  // Rounds up, so the range still fits: 0.3 becomes 0.5.
  if (schema == SymmetricWithPower2Scale) {
    scale = std::exp2(std::ceil(std::log2(scale)));
  }
  return {float(scale), offset};
}

void validateQuantizationParams(TensorQuantizationParams, Schema, ElemKind) {}

// The weights are fixed here, so only the bias adapts: its scale is raised to the product when
// smaller and kept when larger. With input 0.5 and weights 0.1, a bias scale of 0.01 becomes 0.05,
// but 0.2 stays.
TensorQuantizationParams
specializeBiasQuantizationParams(const TensorQuantizationParams &bias,
                                 const TensorQuantizationParams &input,
                                 const TensorQuantizationParams &weights,
                                 Schema, ElemKind biasKind, bool biasIsZero) {
  const float product = input.scale * weights.scale;
  TensorQuantizationParams result = bias;
  if (biasIsZero || bias.scale <= product) {
    result.scale = product;
  }
  if (biasKind == ElemKind::Int32QTy) {
    result.offset = 0;
  }
  return result;
}

// Unlike specializeBiasQuantizationParams, this may also change the weights: when an Int32QTy bias
// has the larger scale, theirs grows to match. With input 0.5, weights 0.1 and bias 0.2, the
// weights get 0.4.
void specializeBiasWeightsQuantizationParams(
    TensorQuantizationParams &bias, const TensorQuantizationParams &input,
    TensorQuantizationParams &weights, Schema, ElemKind biasKind,
    bool biasIsZero) {
  if (biasKind == ElemKind::Int32QTy) {
    bias.offset = 0;
  }
  const float product = input.scale * weights.scale;
  if (product >= bias.scale || biasIsZero) {
    bias.scale = product;
  } else if (biasKind == ElemKind::Int32QTy) {
    weights.scale = bias.scale / input.scale;
    // Recomputed because the division rounds; the bias scale must equal the product of the stored
    // scales.
    bias.scale = input.scale * weights.scale;
  }
}

// Approximates the factor as scale / 2^(pre + post). For 0.001, fifteen doublings give 32.768 and
// three more 262.144, so post is 15, pre is 3 and the multiplier is 262.
Expected<FixedPointRescale> quantizeScaleOffset32To8(float scale,
                                                     int32_t offset) {
  // The doubling loops below never end for a factor below 0. A factor of 0
  // (a scale of 0 in a channel) maps everything to the offset, as the
  // multiplier 0 does.
  RETURN_ERR_IF_NOT(scale >= 0.0f && std::isfinite(scale),
                    strFormat("A rescaling factor must be positive and "
                              "finite, not %g",
                              double(scale)));
  FixedPointRescale result;
  result.offset = offset;
  // From 2^-32 down a 32-bit value moves by half a unit at most, which the
  // rounding (halves up) takes back to 0: the factor is the multiplier 0.
  // Its shifts would reach 32 and more, undefined on 32-bit values.
  if (scale <= 0x1p-32f) {
    result.scale = 0;
    return result;
  }
  if (isFloatPowerOf2(scale)) {
    const int32_t e = getFloat2Exp(scale);
    if (e <= 0) {
      // A pure shift: 0.25 gives post 2, and the other fields keep their initial values.
      result.post = -e;
      return result;
    }
    RETURN_ERR_IF_NOT(e < 31, strFormat("The rescaling factor %g does not "
                                        "fit a 32-bit multiplier",
                                        double(scale)));
    result.scale = int32_t(scale);
    return result;
  }
  float x = scale;
  int32_t post = 0;
  // Since the factor exceeds 2^-32, reaching 0.5 takes at most 31 doublings, which keeps post
  // below 32.
  while (x < 0.5f || (post <= 14 && x < 256.0f)) {
    x *= 2.0f;
    ++post;
  }
  int32_t pre = 0;
  // Gains multiplier precision for small factors, with pre held to half of post.
  while (pre < post / 2 && x < 255.0f) {
    x *= 2.0f;
    ++pre;
  }
  const float multiplier = std::round(x);
  // Must precede the cast, which is undefined for values outside int32_t. Factors from 256 up
  // arrive here undoubled.
  RETURN_ERR_IF_NOT(multiplier < 2147483648.0f,
                    strFormat("The rescaling factor %g does not fit a 32-bit "
                              "multiplier",
                              double(scale)));
  result.pre = pre;
  result.post = post;
  result.scale = int32_t(multiplier);
  return result;
}

Error checkQuantizationScale(double scale, llvm::StringRef subject,
                             ErrorValue::ErrorCode code) {
  // The float a type keeps must still be a positive finite number: a double
  // past the float range becomes infinite, a tiny one becomes 0.
  const float stored = float(scale);
  RETURN_ERR_IF_NOT(std::isfinite(scale) && scale > 0 &&
                        std::isfinite(stored) && stored > 0,
                    code,
                    strFormat("The quantization scale %g of %s is not a "
                              "finite positive number",
                              scale, subject.str().c_str()));
  // Backends quantize by multiplying with the reciprocal: a scale below
  // 1 / FLT_MAX (a subnormal float) has none.
  RETURN_ERR_IF_NOT(std::isfinite(1.0f / stored), code,
                    strFormat("The quantization scale %g of %s is too small: "
                              "its reciprocal is not a finite float",
                              scale, subject.str().c_str()));
  return Error::success();
}

// Kinds that are not quantized, and fused ones, pass unchecked. For Int32QTy the limits are those
// of int32_t, wider than getQuantizedRange gives.
Error checkQuantizationOffset(ElemKind kind, double offset,
                              llvm::StringRef subject,
                              ErrorValue::ErrorCode code) {
  if (!isQuantizedElemKind(kind) || isFusedQuantizedElemKind(kind)) {
    return Error::success();
  }
  // i32 and i64 keep the 32-bit offset of a type.
  int64_t lo = std::numeric_limits<int32_t>::min();
  int64_t hi = std::numeric_limits<int32_t>::max();
  switch (kind) {
  case ElemKind::Int8QTy:
    lo = std::numeric_limits<int8_t>::min();
    hi = std::numeric_limits<int8_t>::max();
    break;
  case ElemKind::UInt8QTy:
    lo = 0;
    hi = std::numeric_limits<uint8_t>::max();
    break;
  case ElemKind::Int16QTy:
    lo = std::numeric_limits<int16_t>::min();
    hi = std::numeric_limits<int16_t>::max();
    break;
  default:
    break;
  }
  // A NaN fails the comparisons, and trunc refuses fractions such as 3.5.
  RETURN_ERR_IF_NOT(offset >= double(lo) && offset <= double(hi) &&
                        std::trunc(offset) == offset,
                    code,
                    strFormat("The quantization offset %.15g of %s is outside "
                              "[%lld, %lld], the values of %s",
                              offset, subject.str().c_str(),
                              (long long)lo, (long long)hi,
                              Type::getElementName(kind).str().c_str()));
  return Error::success();
}

// The kind is tested here too because checkQuantizationScale does not take one; the scale's error
// is reported first.
Error checkQuantizationParams(ElemKind kind, double scale, double offset,
                              llvm::StringRef subject,
                              ErrorValue::ErrorCode code) {
  if (!isQuantizedElemKind(kind) || isFusedQuantizedElemKind(kind)) {
    return Error::success();
  }
  RETURN_IF_ERR(checkQuantizationScale(scale, subject, code));
  return checkQuantizationOffset(kind, offset, subject, code);
}

bool isFloatPowerOf2(float x) {
  if (!std::isfinite(x) || x == 0.0f) {
    return false;
  }
  int exp;
  // frexp returns a magnitude in [0.5, 1), exactly 0.5 for powers of two: 8 is 0.5 * 2^4, while 6
  // is 0.75 * 2^3. The sign is ignored, so -8 passes.
  return std::fabs(std::frexp(x, &exp)) == 0.5f;
}

// Exact only for powers of two, so test with isFloatPowerOf2 first: 0.25 gives -2, but 6 gives 2.
int32_t getFloat2Exp(float x) { return int32_t(std::ilogb(x)); }

} // namespace quantization
} // namespace tarq
