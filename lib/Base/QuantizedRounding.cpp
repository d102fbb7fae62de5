/*
 * Names the quantized rounding modes, reads those names back, and picks the half rule that a mode
 * uses at a given operation site. The switches fall back to Native's answers for a value outside
 * the enum.
 */
#include "tarq/Base/QuantizedRounding.h"

namespace tarq {

llvm::StringRef getQuantizedRoundingName(QuantizedRounding rounding) {
  switch (rounding) {
  case QuantizedRounding::Native:
    return "native";
  case QuantizedRounding::ONNX:
    return "onnx";
  case QuantizedRounding::TFLite:
    return "tflite";
  case QuantizedRounding::TFLiteUInt8:
    return "tflite-uint8";
  }
  return "native";
}

// Compares against the names getQuantizedRoundingName returns, so the two directions cannot drift
// apart. An unknown name returns false and leaves rounding as it was. A new mode must be added to
// this list before it can be parsed.
bool parseQuantizedRounding(llvm::StringRef name, QuantizedRounding &rounding) {
  for (QuantizedRounding r :
       {QuantizedRounding::Native, QuantizedRounding::ONNX,
        QuantizedRounding::TFLite, QuantizedRounding::TFLiteUInt8}) {
    if (name == getQuantizedRoundingName(r)) {
      rounding = r;
      return true;
    }
  }
  return false;
}

HalfRule getHalfRule(QuantizedRounding rounding, RoundingSite site) {
  switch (rounding) {
  case QuantizedRounding::Native:
    return HalfRule::AwayThenOffset;
  case QuantizedRounding::ONNX:
    return HalfRule::EvenThenOffset;
  case QuantizedRounding::TFLiteUInt8:
    if (site == RoundingSite::AveragePool) {
      return HalfRule::UpThenOffset;
    }
    // TFLiteUInt8 departs from TFLite at AveragePool alone; Mean, for instance, still gives
    // EvenWithOffset.
    return getHalfRule(QuantizedRounding::TFLite, site);
  case QuantizedRounding::TFLite:
    switch (site) {
    case RoundingSite::AveragePool:
      return HalfRule::AwayWithOffset;
    case RoundingSite::Mean:
      return HalfRule::EvenWithOffset;
    case RoundingSite::LeakyRelu:
      return HalfRule::UpThenOffset;
    case RoundingSite::Result:
      return HalfRule::AwayThenOffset;
    }
  }
  return HalfRule::AwayThenOffset;
}

} // namespace tarq
