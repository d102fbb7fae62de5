// The one instance of the common operator loaders over ONNX records.

#include "tarq/Importer/ONNXModelLoader.h"

#include "CommonOperatorLoaderImpl.h"

namespace tarq {

template class CommonOperatorLoader<onnx::NodeProto, onnx::AttributeProto>;
template std::string
unexpectedNodeErrorMessage<onnx::NodeProto>(const onnx::NodeProto &op,
                                            llvm::StringRef message);

} // namespace tarq
