#ifndef TARQ_QUANTIZATION_BASE_BASE_H
#define TARQ_QUANTIZATION_BASE_BASE_H

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/ArrayRef.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// The scale and offset of a tensor quantized with one pair: the stored
/// integer q stands for scale * (q - offset).
struct TensorQuantizationParams {
  float scale{1.0f};
  int32_t offset{0};
};

/// The recorded range of one tensor and the histogram of its values: bin i
/// covers [min + i*w, min + (i+1)*w) with w = (max - min) / bins, and the last
/// bin also takes max itself.
struct TensorProfilingParams {
  float min{0.0f};
  float max{0.0f};
  std::vector<float> histogram;

  TensorProfilingParams() = default;
  TensorProfilingParams(float min, float max) : min(min), max(max) {}
  TensorProfilingParams(float min, float max, std::vector<float> histogram)
      : min(min), max(max), histogram(std::move(histogram)) {}
  /// Copies the float elements of \p histogram in storage order.
  TensorProfilingParams(float min, float max, const Tensor &histogram);
};

/// One record of a profile: the output name of a profiled value ("conv1:0")
/// and what was recorded for it.
struct NodeProfilingInfo {
  std::string nodeOutputName;
  TensorProfilingParams tensorProfilingParams;

  NodeProfilingInfo() = default;
  NodeProfilingInfo(const std::string &name,
                    const TensorProfilingParams &params)
      : nodeOutputName(name), tensorProfilingParams(params) {}

  float min() const { return tensorProfilingParams.min; }
  float max() const { return tensorProfilingParams.max; }
  const std::vector<float> &histogram() const {
    return tensorProfilingParams.histogram;
  }
};

/// The parameters chosen for one node output from its profile.
struct NodeQuantizationInfo {
  std::string nodeOutputName;
  TensorQuantizationParams tensorQuantizationParams;

  NodeQuantizationInfo() = default;
  NodeQuantizationInfo(const std::string &name,
                       const TensorQuantizationParams &params)
      : nodeOutputName(name), tensorQuantizationParams(params) {}

  float scale() const { return tensorQuantizationParams.scale; }
  int32_t offset() const { return tensorQuantizationParams.offset; }
};

namespace quantization {

/// How a range becomes a scale and an offset.
enum Schema : int32_t {
  /// "asymmetric": the range is used as it is.
  Asymmetric = 0,
  /// "symmetric": the range is made symmetric around zero.
  Symmetric = 1,
  /// "symmetric_with_uint8": symmetric, or unsigned when the range is
  /// non-negative.
  SymmetricWithUint8 = 2,
  /// "symmetric_with_power2_scale": symmetric with a power-of-two scale.
  SymmetricWithPower2Scale = 3,
};

/// How a profiled range is narrowed before the parameters are chosen.
enum Calibration : uint32_t {
  /// "none": the profiled minimum and maximum as they are.
  None = 0,
  /// "KL": the range of least Kullback-Leibler divergence.
  KL = 1,
};

/// The settings of profiling a function.
struct ProfilingConfiguration {
  uint32_t numHistogramBins{10};
};

/// The settings of quantizing a function from a profile.
struct QuantizationConfiguration {
  /// The profile, in file order; the first record of a name counts.
  std::vector<NodeProfilingInfo> infos;
  /// The hash of the function before lowering that the profile belongs to.
  uint64_t graphPreLowerHash{0};
  /// Whether the compile pipeline refuses a function of another hash.
  bool checkGraphPreLowerHash{false};
  ElemKind precision{ElemKind::Int8QTy};
  Schema schema{Asymmetric};
  Calibration calibration{Calibration::None};
  bool calibrateConstants{false};
  bool enableRowwise{false};
  bool enableChannelwise{false};
  bool assertAllNodesQuantized{false};
  ElemKind precisionBias{ElemKind::Int32QTy};
  bool keepFullyConnectedBiasFloat{false};
  /// The file the profile was read from, named by the errors about its
  /// records; empty for a profile made in process.
  std::string profileFileName;

  QuantizationConfiguration() = default;
  explicit QuantizationConfiguration(std::vector<NodeProfilingInfo> i)
      : infos(std::move(i)) {}
};

//===----------------------------------------------------------------------===//
// Parameter selection
//===----------------------------------------------------------------------===//

/// The integer range that parameters are chosen for: the full range of i8,
/// ui8 and i16, and +-2^29 for i32 (headroom for the sums of products).
/// Fatal for any other kind: ask hasQuantizedRange first.
std::pair<int64_t, int64_t> getQuantizedRange(ElemKind kind);
/// Whether \p kind has the range of getQuantizedRange, and so parameters
/// can be chosen for it: i8, ui8, i16 and i32 (not i64 nor the fused
/// kinds, whose rows carry their own).
bool hasQuantizedRange(ElemKind kind);

/// The scale and offset that store the values of \p profile as \p kind
/// under \p schema; with KL calibration the range is first narrowed using
/// the histogram.
TensorQuantizationParams
chooseQuantizationParams(TensorProfilingParams profile,
                         Schema schema = Asymmetric,
                         ElemKind kind = ElemKind::Int8QTy,
                         Calibration calibration = Calibration::None);

/// A checking hook: every combination is accepted.
void validateQuantizationParams(TensorQuantizationParams params, Schema schema,
                                ElemKind kind);

/// The parameters of a bias added to the product of \p input and
/// \p weights: scale input * weights, unless the bias needs a coarser one
/// and is not known to be zero; offset 0 for an i32 bias.
TensorQuantizationParams
specializeBiasQuantizationParams(const TensorQuantizationParams &bias,
                                 const TensorQuantizationParams &input,
                                 const TensorQuantizationParams &weights,
                                 Schema schema, ElemKind biasKind,
                                 bool biasIsZero);

/// As specializeBiasQuantizationParams, but an i32 bias that needs a coarser
/// scale coarsens the weights instead, so that the bias scale stays the
/// product of the input and weights scales.
void specializeBiasWeightsQuantizationParams(
    TensorQuantizationParams &bias, const TensorQuantizationParams &input,
    TensorQuantizationParams &weights, Schema schema, ElemKind biasKind,
    bool biasIsZero);

/// A real rescaling factor as integer code applies it to a 32-bit value v:
/// ((((v >> pre) * scale) + round) >> post) + offset.
struct FixedPointRescale {
  int32_t pre{0};
  int32_t post{0};
  int32_t scale{1};
  int32_t offset{0};
};

/// The fixed-point form of the factor \p scale, carrying \p offset. The
/// factor must be 0 (the multiplier 0) or positive and finite, with a
/// multiplier that fits 32 bits.
Expected<FixedPointRescale> quantizeScaleOffset32To8(float scale,
                                                     int32_t offset);

/// Refuses a scale and an offset that no tensor of the quantized kind
/// \p kind can carry: a scale that is not a finite positive number once
/// stored as a float or whose float reciprocal is not finite, or an offset
/// that is not one of the integers the kind stores (offsets come as doubles:
/// some formats write them so). Every importer checks the parameters it reads
/// from a file with this; \p subject names them in the message ("tensor 'x'").
/// Fused row-wise kinds (whose rows carry their own parameters) and kinds that
/// are not quantized pass.
Error checkQuantizationParams(ElemKind kind, double scale, double offset,
                              llvm::StringRef subject,
                              ErrorValue::ErrorCode code =
                                  ErrorValue::ErrorCode::UNKNOWN);
/// The scale half of checkQuantizationParams.
Error checkQuantizationScale(double scale, llvm::StringRef subject,
                             ErrorValue::ErrorCode code =
                                 ErrorValue::ErrorCode::UNKNOWN);
/// The offset half of checkQuantizationParams.
Error checkQuantizationOffset(ElemKind kind, double offset,
                              llvm::StringRef subject,
                              ErrorValue::ErrorCode code =
                                  ErrorValue::ErrorCode::UNKNOWN);

/// True for plus or minus an integral power of two, subnormals included.
bool isFloatPowerOf2(float x);

/// The binary exponent e of x = m * 2^e with 1 <= |m| < 2.
int32_t getFloat2Exp(float x);

//===----------------------------------------------------------------------===//
// Histograms of profiled tensors
//===----------------------------------------------------------------------===//

/// Adds the finite elements of \p inputTensor to the running profile
/// \p existingHistogram over [\p min, \p max], widening the range (and
/// moving the counts already there) when an element lies outside it. An
/// all-zero histogram takes the input's range. Values that are not finite
/// are not counted.
void generateTensorHistogram(const Handle<float> inputTensor,
                             Handle<float> existingHistogram, float &min,
                             float &max);

/// The counts of \p srcHistogram over [\p srcMin, \p srcMax] redistributed
/// over [\p destMin, \p destMax] in as many bins; counts that fall beyond
/// the destination range are dropped.
std::vector<float> rescaleHistogram(const std::vector<float> &srcHistogram,
                                    float srcMin, float srcMax, float destMin,
                                    float destMax);

/// The mean of the bin centres weighted by their counts (NaN for no
/// counts).
float getTensorAverageValue(const TensorProfilingParams &profile);

//===----------------------------------------------------------------------===//
// Tensor-wide quantization and dequantization
//===----------------------------------------------------------------------===//

namespace detail {
/// \p q (a whole number or NaN, in double) saturated to QT; a NaN becomes
/// the code of 0, \p offset saturated.
template <class QT> inline QT saturateCode(double q, int32_t offset) {
  constexpr double lo = double(std::numeric_limits<QT>::min());
  constexpr double hi = double(std::numeric_limits<QT>::max());
  if (q >= lo && q <= hi) {
    return QT(q);
  }
  if (q < lo) {
    return std::numeric_limits<QT>::min();
  }
  if (q > hi) {
    return std::numeric_limits<QT>::max();
  }
  const double zero = double(offset);
  return QT(zero < lo ? lo : zero > hi ? hi : zero);
}
} // namespace detail

/// \p x quantized as ONNX's QuantizeLinear defines it: x / scale in single
/// precision, rounded to nearest with ties to even, then the offset added
/// exactly and the sum saturated to QT. A NaN becomes the code of 0. With
/// an odd offset a tie lands on the even neighbour of x / scale, not of
/// x / scale + offset.
template <class QT>
inline QT quantizeValue(float x, const TensorQuantizationParams &params) {
  static_assert(std::is_integral<QT>::value && sizeof(QT) <= 4,
                "quantizeValue stores 8-, 16- or 32-bit integers");
  // In double: exact for every rounded quotient an offset can bring back
  // into range, and the float nearest INT32_MAX lies beyond it.
  const double q =
      double(std::nearbyint(x / params.scale)) + double(params.offset);
  return detail::saturateCode<QT>(q, params.offset);
}

/// The code every element of a quantized splat of \p x holds: \p x
/// quantized as quantizeValue quantizes it (so that a splat and a quantized
/// constant of the same value agree), except that a NaN is the lowest code.
template <class QT>
inline QT quantizeSplatValue(float x, const TensorQuantizationParams &params) {
  if (std::isnan(x / params.scale)) {
    return std::numeric_limits<QT>::min();
  }
  return quantizeValue<QT>(x, params);
}

/// The code of a computed result whose value in its destination's scale is
/// \p y: y rounded to nearest with halves away from zero, then the offset
/// added (exactly, in double). The one rule by which the quantized kernels
/// requantize the results they compute, so that the direction of a half
/// does not hang on the offset: -1.5 into offset 5 is code 3 (real -2), as
/// QuantizeLinear adds its zero point to the rounded quotient, where
/// rounding -1.5 + 5 would give 4 (real -1). A NaN stays a NaN.
inline double roundedCode(float y, int32_t offset) {
  return double(std::round(y)) + double(offset);
}

/// The code of a computed result whose value in its destination's scale is
/// \p y, rounded by \p rule (the rule of the format the node came from,
/// getHalfRule): with halves away from zero, to even or up, and the offset
/// after the rounding, or for AwayWithOffset and EvenWithOffset, y + offset
/// rounded with halves away from zero or to even (the mean of codes whose
/// zero point is the offset). Exact in double. A NaN stays a NaN.
inline double roundedCode(float y, int32_t offset, HalfRule rule) {
  switch (rule) {
  case HalfRule::AwayThenOffset:
    break;
  case HalfRule::EvenThenOffset:
    return double(std::nearbyint(y)) + double(offset);
  case HalfRule::AwayWithOffset:
    return std::round(double(y) + double(offset));
  case HalfRule::EvenWithOffset:
    return std::nearbyint(double(y) + double(offset));
  case HalfRule::UpThenOffset: {
    // Compared with floor(y) + 1/2, which is exact below 2^23, where
    // y + 1/2 would round; from 2^23 on every float is whole.
    const float lo = std::floor(y);
    if (lo == y) {
      return double(y) + double(offset);
    }
    return double(y >= lo + 0.5f ? lo + 1.0f : lo) + double(offset);
  }
  }
  return double(std::round(y)) + double(offset);
}

/// \p x / scale in single precision, rounded as roundedCode rounds and
/// saturated to QT (a NaN becomes the code of 0): the rule of the kernels
/// that re-express quantized integers in another scale and offset through
/// a float (rescaling, the quantized activations, normalizations and
/// pools).
template <class QT>
inline QT requantizeValue(float x, const TensorQuantizationParams &params) {
  static_assert(std::is_integral<QT>::value && sizeof(QT) <= 4,
                "requantizeValue stores 8-, 16- or 32-bit integers");
  return detail::saturateCode<QT>(roundedCode(x / params.scale, params.offset),
                                  params.offset);
}

/// requantizeValue with the rounding \p rule.
template <class QT>
inline QT requantizeValue(float x, const TensorQuantizationParams &params,
                          HalfRule rule) {
  static_assert(std::is_integral<QT>::value && sizeof(QT) <= 4,
                "requantizeValue stores 8-, 16- or 32-bit integers");
  return detail::saturateCode<QT>(
      roundedCode(x / params.scale, params.offset, rule), params.offset);
}

/// \p tensor (float, float16 or bfloat16) quantized to \p kind (i8, ui8,
/// i16 or i32) with one scale and offset; the result is dense and owned.
Tensor quantizeTensor(const Tensor &tensor,
                      const TensorQuantizationParams &params, ElemKind kind);
/// As quantizeTensor, for a tensor whose size a model gives: a result that
/// cannot be had is an error naming \p what.
Expected<Tensor> tryQuantizeTensor(const Tensor &tensor,
                                   const TensorQuantizationParams &params,
                                   ElemKind kind, llvm::StringRef what);

/// The real values of \p tensor as \p floatKind: a tensor-wide kind (i8,
/// ui8, i16, i32) to float, float16 or bfloat16; an 8-bit fused row-wise
/// kind to float or float16, without the scale and offset columns. Other
/// kinds, and fused rows narrower than their scale and offset, are errors.
Expected<Tensor> dequantizeTensor(const Tensor &tensor, ElemKind floatKind);

//===----------------------------------------------------------------------===//
// Row-wise and fused row-wise quantization
//===----------------------------------------------------------------------===//

/// Quantizes the float \p input, seen as dim 0 rows of the product of the
/// other dims, row by row into \p output, writing row i's scale and offset
/// into element i of \p scales and \p offsets. Instances: <float, int32_t,
/// int8_t> (parameters chosen under \p schema, ties to even), <float, float,
/// uint8_t> and <float16, float16, uint8_t> (scale span/255, offset the row
/// minimum, ties away from zero; \p schema unused). The caller allocates
/// the three outputs.
template <class ScaleT, class OffsetT, class QT>
void tensorRowwiseQuantization(const Tensor &input, Tensor &output,
                               Tensor &scales, Tensor &offsets,
                               Schema schema);

/// Quantizes the 2-D float \p input into the fused table \p output: per
/// row, 8-bit (ui8fused, ui8fusedfp16) or 4-bit (ui4fused, ui4fusedfp16)
/// codes followed by the row's scale and minimum stored as T (float or
/// float16). A row whose scale or offset \p T cannot hold (float16 beyond
/// 65504) is refused, naming the table \p what.
template <class T>
Error tensorFusedRowwiseQuantization(const Tensor &input, Tensor &output,
                                     llvm::StringRef what = "The table");

/// The width in bytes of a fused row of \p kind that holds \p columns
/// values.
dim_t getFusedRowWidth(ElemKind kind, dim_t columns);

/// The float values of a 4-bit fused table (ui4fused or ui4fusedfp16):
/// two columns per code byte.
Expected<Tensor> tensor4BitsFusedRowwiseDequantization(const Tensor &input);

//===----------------------------------------------------------------------===//
// Per-channel quantization
//===----------------------------------------------------------------------===//

/// The parameters of each channel of the float \p tensor, a channel being
/// \p qStep consecutive indices of dimension \p qDim.
std::vector<TensorQuantizationParams>
getTensorQuantizationParams(const Tensor &tensor, Schema schema, ElemKind qTy,
                            dim_t qDim, dim_t qStep);
/// The same, written into \p scales (float) and \p offsets (index32).
void getTensorQuantizationParams(const Tensor &tensor, Tensor &scales,
                                 Tensor &offsets, Schema schema, ElemKind qTy,
                                 dim_t qDim, dim_t qStep);

/// \p tensor quantized channel by channel; the result's type carries scale
/// 1 and offset 0, the real parameters staying with the caller.
Tensor quantizeTensor(const Tensor &tensor,
                      llvm::ArrayRef<TensorQuantizationParams> params,
                      ElemKind qTy, dim_t qDim, dim_t qStep);
Tensor quantizeTensor(const Tensor &tensor, const Tensor &scales,
                      const Tensor &offsets, ElemKind qTy, dim_t qDim,
                      dim_t qStep);
/// As the two above, for a tensor whose size a model gives: a result that
/// cannot be had is an error naming \p what.
Expected<Tensor>
tryQuantizeTensor(const Tensor &tensor,
                  llvm::ArrayRef<TensorQuantizationParams> params,
                  ElemKind qTy, dim_t qDim, dim_t qStep, llvm::StringRef what);
Expected<Tensor> tryQuantizeTensor(const Tensor &tensor, const Tensor &scales,
                                   const Tensor &offsets, ElemKind qTy,
                                   dim_t qDim, dim_t qStep,
                                   llvm::StringRef what);

//===----------------------------------------------------------------------===//
// Lookup tables
//===----------------------------------------------------------------------===//

/// The table of \p func from the quantized \p inTy to \p outTy: entry i
/// holds the output code for input code qmin + i: the real result rounded
/// with ties to even, then the output offset, clipped to T (int8_t,
/// uint8_t, int16_t or int32_t). Inputs wider than 16 bits are refused:
/// their table would have 2^32 entries.
template <class T>
Expected<std::vector<T>> createMapping(TypeRef inTy, TypeRef outTy,
                                       const std::function<float(float)> &func);

} // namespace quantization
} // namespace tarq

#endif // TARQ_QUANTIZATION_BASE_BASE_H
