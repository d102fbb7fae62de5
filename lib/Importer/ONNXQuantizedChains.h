#ifndef TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H
#define TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H

#include "tarq/Base/Type.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <vector>

namespace onnx {
class GraphProto;
} // namespace onnx

namespace tarq {

class Constant;
class Function;

/// The stored values that a float constant holds dequantized: a
/// DequantizeLinear of constants that the importer folded while loading.
/// The float constant is (stored - offset) * scale, stored read as \p kind,
/// with one scale and offset for the whole tensor or one for each slice
/// along \p axis.
struct DequantizedConstant {
  const Constant *stored;
  ElemKind kind;
  std::vector<float> scales;
  std::vector<int32_t> offsets;
  unsigned axis;
};
using DequantizedConstants =
    llvm::DenseMap<const Constant *, DequantizedConstant>;

/// The dequantizations of \p graph's DequantizeLinear nodes that folded
/// into float constants while the model loaded: of an int8 or int32
/// constant with one scale, or with a scale per slice along an axis.
/// \p constantNamed finds the constant the importer registered under a
/// name, or null.
DequantizedConstants foldedDequantizations(
    const onnx::GraphProto &graph,
    llvm::function_ref<Constant *(llvm::StringRef)> constantNamed);

/// Turns the chains of a loaded ONNX model that mean a quantized
/// convolution or fully-connected layer (Dequantize -> Conv, Gemm or MatMul
/// [-> Relu or Clip] -> Quantize) into that quantized operator (channelwise
/// where the weights have a scale per output channel), the chains of
/// element-wise functions of one value into tables, those of Add, Sub, Mul,
/// average pooling and Concat into their quantized operators, moves data
/// movement onto the stored values, and holds the uint8 quantizations that
/// only dequantizations read, directly or through data movement, as int8.
/// The int8 requantizations the model writes (Dequantize -> Quantize of
/// other parameters) become tables, which keep both of its roundings.
/// The values the model computes stay within the rounding of the chains'
/// own requantization (see the source). \p folded names the float
/// constants that are folded dequantizations.
void fuseQuantizedChains(Function &F, const DequantizedConstants &folded);

} // namespace tarq

#endif // TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H
