#ifndef TARQ_LIB_IMPORTER_ONNXMODELLOADERSUPPORT_H
#define TARQ_LIB_IMPORTER_ONNXMODELLOADERSUPPORT_H

// What the source files of the ONNX model reader share: checked types, the
// doc-string items of the system's writer, value-info shapes and the
// argument map of a node.

#include "tarq/Graph/TensorLayout.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tarq {
namespace onnx_loader {

using ErrorCode = ErrorValue::ErrorCode;
using DimsVector = llvm::SmallVector<dim_t, maxTensorDimensions>;

/// A dense type of \p kind and \p dims, after checking that they make one.
inline Expected<Type> checkedType(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  return Type(kind, dims);
}

inline Expected<Type> checkedQuantType(ElemKind kind,
                                       llvm::ArrayRef<dim_t> dims, float scale,
                                       int32_t offset) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  return Type(kind, dims, scale, offset);
}

/// Replaces the strides of \p T by \p strides, which must give one
/// non-zero stride per dimension and keep every element inside the bytes the
/// type spans.
inline Error applyStrides(Type &T, llvm::ArrayRef<dim_t> strides) {
  ASSIGN_VALUE_OR_RETURN_ERR(T, Type::withStrides(T, strides));
  return Error::success();
}

/// Refuses a layout \p layout that describes another number of dimensions
/// than \p rank, the rank of \p subject ("the result", "the value x"): the
/// layout rules read one description per dimension from it. Texts of "*"
/// alone, and texts that describe no dimension, stand for any layout of any
/// rank.
inline Error checkLayoutRank(llvm::StringRef layout, size_t rank,
                             llvm::StringRef subject) {
  if (layout.find_first_not_of('*') == llvm::StringRef::npos) {
    return Error::success();
  }
  const size_t described = TensorLayoutDescription(layout.str()).getNumDims();
  RETURN_ERR_IF_NOT(described == 0 || described == rank,
                    strFormat("The layout \"%s\" describes %zu dimensions; "
                              "%s has %zu",
                              layout.str().c_str(), described,
                              subject.str().c_str(), rank),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return Error::success();
}

// Doc-string items "$" key ":" value (ONNXModelMetadata.cpp).

/// The value of the first item \p key of \p docStr, an error when absent.
Expected<std::string> getAttrFromDocString(llvm::StringRef key,
                                           llvm::StringRef docStr);
/// The "strides" item as a list, empty when there is none. A value that is
/// not a non-negative 32-bit integer is an error.
Expected<DimsVector> getStridesFromDocString(llvm::StringRef docStr);
/// The trainable flag and layout items; "0" and "*" outside custom-operator
/// mode.
Expected<std::pair<bool, std::string>>
getTrainableLayoutPairFromDocString(llvm::StringRef docStr,
                                    bool useTarqCustomOps);
/// A value of an item, or \p fallback when the item is missing.
std::string getAttrOr(llvm::StringRef key, llvm::StringRef docStr,
                      const std::string &fallback);

// Model files (ONNXTensorDecoding.cpp).

/// Runs the test hook, if one is installed, before a read of \p file.
void beforeModelFileRead(const OpenModelFile &file, ModelFileRead what);

// Value infos (ONNXTensorDecoding.cpp).

/// The shape of a value info, no dimensions when it has none.
Expected<DimsVector> getValueInfoShape(const onnx::ValueInfoProto &in);
/// The element data type of a value info, 0 when it has no tensor type.
int32_t getValueInfoElemType(const onnx::ValueInfoProto &in);
/// The importers' check of fused row-wise types (ProtobufLoader.h).
using tarq::checkFusedRows;

/// Builds the argument map of \p op; a later attribute of a name wins.
inline ONNXModelLoader::ArgumentMap loadArgumentMap(const onnx::NodeProto &op) {
  ONNXModelLoader::ArgumentMap dict;
  for (const auto &arg : op.attribute()) {
    dict[arg.name()] = &arg;
  }
  return dict;
}

/// The number \p dataType with its ONNX name, "2 (UINT8)", for messages.
std::string describeDataType(int32_t dataType);

} // namespace onnx_loader
} // namespace tarq

#endif // TARQ_LIB_IMPORTER_ONNXMODELLOADERSUPPORT_H
