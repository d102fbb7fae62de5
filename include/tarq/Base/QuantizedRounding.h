#ifndef TARQ_BASE_QUANTIZEDROUNDING_H
#define TARQ_BASE_QUANTIZEDROUNDING_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace tarq {

/// The model format whose rules a function's quantized nodes round by. A
/// result that lies at a half between two codes goes where the runtime of
/// the format the node came from sends it, so that a model gives the codes
/// of its own format on every backend. A function keeps the rule of the
/// model it was loaded from through every rewrite, lowering and partition.
enum class QuantizedRounding : uint8_t {
  /// Graphs built through the API or quantized from a profile: halves away
  /// from zero, then the offset.
  Native = 0,
  /// ONNX quantized operators and the chains of QuantizeLinear and
  /// DequantizeLinear that stand for them: ties to even on the real value,
  /// then the zero point, as QuantizeLinear rounds.
  ONNX = 1,
  /// TFLite models: as Native, except where the reference runtime's kernel
  /// rounds otherwise (HalfRule below).
  TFLite = 2,
  /// TFLite models of uint8 tensors, loaded as int8 codes 128 lower: as
  /// TFLite, but the average pool, which rounds the mean of uint8 codes
  /// (never negative) half up.
  TFLiteUInt8 = 3,
};

/// "native", "onnx", "tflite" or "tflite-uint8".
llvm::StringRef getQuantizedRoundingName(QuantizedRounding rounding);

/// The rounding of \p name (as getQuantizedRoundingName writes it), or
/// false for a name of none.
bool parseQuantizedRounding(llvm::StringRef name, QuantizedRounding &rounding);

/// The key of the ONNX metadata entry by which a written model keeps the
/// rounding of the function it was written from (left out for Native).
constexpr const char *quantizedRoundingMetadataKey = "tarq.quantized_rounding";

/// How one quantized kernel turns a result y, in its destination's scale,
/// into a code before saturating it. The values are fixed: the CPU
/// backend's kernel library takes them as constants.
enum class HalfRule : uint8_t {
  /// round(y) + offset: halves away from zero, then the offset.
  AwayThenOffset = 0,
  /// nearbyint(y) + offset: ties to even, then the offset.
  EvenThenOffset = 1,
  /// round(y + offset): the mean of a window's codes, its zero point
  /// included, with halves away from zero (TFLite's average pool).
  AwayWithOffset = 2,
  /// floor(y + 1/2) + offset: halves up (TFLite's LeakyRelu).
  UpThenOffset = 3,
  /// nearbyint(y + offset): ties to even with the zero point included
  /// (TFLite's mean).
  EvenWithOffset = 4,
};

/// The kernels whose rule depends on more than the format.
enum class RoundingSite : uint8_t {
  /// Every requantized result not named below.
  Result,
  /// An average pool's mean.
  AveragePool,
  /// A mean over whole axes. TFLite's MEAN loads as an average pool that
  /// counts its pads (it has none), which TFLite's own average pools never
  /// do: poolRoundingSite tells the two apart.
  Mean,
  /// LeakyRelu's two sides.
  LeakyRelu,
};

/// The site of an average pool that counts its pads or not.
inline RoundingSite poolRoundingSite(bool countIncludePads) {
  return countIncludePads ? RoundingSite::Mean : RoundingSite::AveragePool;
}

/// The rule by which a kernel at \p site of a function of \p rounding
/// rounds its results.
HalfRule getHalfRule(QuantizedRounding rounding,
                     RoundingSite site = RoundingSite::Result);

} // namespace tarq

#endif // TARQ_BASE_QUANTIZEDROUNDING_H
