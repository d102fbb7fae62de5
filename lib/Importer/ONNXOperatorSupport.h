#ifndef TARQ_LIB_IMPORTER_ONNXOPERATORSUPPORT_H
#define TARQ_LIB_IMPORTER_ONNXOPERATORSUPPORT_H

// What the ONNX operator loaders of every family share: short names for the
// loader's types, attribute lookup, and the permutations between the
// format's channels-first layouts and the graph's channels-last ones.

#include "tarq/Importer/ONNXModelLoader.h"

#include <cstdint>
#include <limits>
#include <string>

namespace tarq {
namespace onnx_operators {

using ErrorCode = ErrorValue::ErrorCode;
using ArgumentMap = ONNXModelLoader::ArgumentMap;

/// The attribute \p name of the operator, or null.
inline const onnx::AttributeProto *findAttr(const ArgumentMap &dict,
                                            const std::string &name) {
  return ONNXModelLoader::findAttribute(dict, name);
}

/// The attribute \p name, which the operator requires.
inline Expected<const onnx::AttributeProto *>
requiredAttr(const ONNXModelLoader &L, const onnx::NodeProto &op,
             const ArgumentMap &dict, const std::string &name) {
  const onnx::AttributeProto *arg = findAttr(dict, name);
  RETURN_ERR_IF_NOT(arg, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    L.opErrMsg(op, op.op_type() + " needs the '" + name +
                                       "' attribute."));
  return arg;
}

constexpr unsigned NCHW2NHWC[] = {0, 2, 3, 1};
constexpr unsigned NHWC2NCHW[] = {0, 3, 1, 2};

/// The largest extent a dimension can have.
constexpr uint64_t maxDim = std::numeric_limits<dim_t>::max();

} // namespace onnx_operators
} // namespace tarq

#endif // TARQ_LIB_IMPORTER_ONNXOPERATORSUPPORT_H
