#ifndef TARQ_IMPORTER_TENSORDESCRIPTOR_H
#define TARQ_IMPORTER_TENSORDESCRIPTOR_H

#include <cstdint>

namespace tarq {

namespace onnxifi {

/// The codes of onnxTensorDescriptorV1::dataType that the importers read.
enum DataType : uint64_t {
  DataTypeFloat32 = 1,
  DataTypeUInt8 = 2,
  DataTypeInt8 = 3,
  DataTypeInt32 = 6,
  DataTypeInt64 = 7,
  DataTypeFloat16 = 10,
  DataTypeUInt64 = 13,
  DataTypeBFloat16 = 16,
};

/// onnxTensorDescriptorV1::memoryType of data in the host's memory, the only
/// one the importers read.
constexpr uint64_t MemoryTypeCPU = 0;

} // namespace onnxifi

/// One tensor that an embedding framework hands to the ONNX and Caffe2
/// importers in memory, with the network description
/// (CommonOperatorLoader::loadWeights). Its first fields are the ONNXIFI
/// tensor descriptor of version 1; the quantization parameters and the
/// offline mark follow. Every pointer is borrowed: the data, scales and
/// offsets must outlive every use of the module, which refers to them in
/// place. Zero-initialized fields describe an unquantized weight whose data
/// is supplied.
struct onnxTensorDescriptorV1 {
  /// The version tag of the structure; the importers do not read it.
  int32_t tag = 0;
  /// The weight's name, a C string.
  const char *name = nullptr;
  /// An onnxifi::DataType code.
  uint64_t dataType = 0;
  /// Where the data lives; only onnxifi::MemoryTypeCPU is read.
  uint64_t memoryType = onnxifi::MemoryTypeCPU;
  /// The number of dimensions, and the dimensions (each below 2^32).
  uint32_t dimensions = 0;
  const uint64_t *shape = nullptr;
  /// The address of the data, row-major: the product of the dimensions
  /// times the element size in bytes.
  uint64_t buffer = 0;
  /// The number of (scale, offset) pairs: 0 for an unquantized weight, 1
  /// for one pair for the whole tensor, more for one pair per channel.
  uint32_t quantizationParams = 0;
  /// The channel axis of the pairs; must be 1 for a quantized weight.
  uint32_t quantizationAxis = 0;
  /// quantizationParams scales and as many offsets.
  const float *scales = nullptr;
  const int32_t *biases = nullptr;
  /// Non-zero when the data is not supplied now: the weight becomes a
  /// static placeholder of its type, and buffer is not read.
  uint8_t isOffline = 0;
};

} // namespace tarq

#endif // TARQ_IMPORTER_TENSORDESCRIPTOR_H
