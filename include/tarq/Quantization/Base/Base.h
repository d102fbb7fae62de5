#ifndef TARQ_QUANTIZATION_BASE_BASE_H
#define TARQ_QUANTIZATION_BASE_BASE_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"

#include <cstdint>
#include <string>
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

  QuantizationConfiguration() = default;
  explicit QuantizationConfiguration(std::vector<NodeProfilingInfo> i)
      : infos(std::move(i)) {}
};

} // namespace quantization
} // namespace tarq

#endif // TARQ_QUANTIZATION_BASE_BASE_H
