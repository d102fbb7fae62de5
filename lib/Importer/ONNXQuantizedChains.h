#ifndef TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H
#define TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H

namespace tarq {

class Function;

/// Turns the chains of a loaded ONNX model that mean a quantized
/// convolution or fully-connected layer (Dequantize -> Conv, Gemm or MatMul
/// [-> Relu] -> Quantize) into that quantized operator, and holds the
/// uint8 quantizations that only dequantizations read as int8. The values
/// the model computes stay within the rounding of the chains' own
/// requantization (see the source).
void fuseQuantizedChains(Function &F);

} // namespace tarq

#endif // TARQ_LIB_IMPORTER_ONNXQUANTIZEDCHAINS_H
