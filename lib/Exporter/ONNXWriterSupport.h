// What the sources of the ONNX writer share: the typed attribute helpers and
// the type attributes of the custom-operator encoding.

#ifndef TARQ_LIB_EXPORTER_ONNXWRITERSUPPORT_H
#define TARQ_LIB_EXPORTER_ONNXWRITERSUPPORT_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/Support/raw_ostream.h"

#include <onnx/onnx_pb.h>

#include <string>
#include <type_traits>

namespace tarq {

/// Whether some dimension's stride differs from the dense one that the
/// following dimension gives (neighbouring strides only; the innermost
/// stride is not compared with 1).
bool hasPaddedStrides(const Type &ty);

namespace onnxattr {

inline onnx::AttributeProto *add(onnx::NodeProto *node,
                                 const std::string &name,
                                 onnx::AttributeProto::AttributeType type) {
  onnx::AttributeProto *attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(type);
  return attr;
}

} // namespace onnxattr

// One attribute of a node record, typed by the value given.
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              const std::string &value) {
  onnxattr::add(node, name, onnx::AttributeProto::STRING)->set_s(value);
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              llvm::StringRef value) {
  addValueAttribute(node, name, value.str());
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              const char *value) {
  addValueAttribute(node, name, std::string(value));
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              float value) {
  onnxattr::add(node, name, onnx::AttributeProto::FLOAT)->set_f(value);
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              unsigned value) {
  onnxattr::add(node, name, onnx::AttributeProto::INT)->set_i(int64_t(value));
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              int64_t value) {
  onnxattr::add(node, name, onnx::AttributeProto::INT)->set_i(value);
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              int32_t value) {
  onnxattr::add(node, name, onnx::AttributeProto::INT)->set_i(int64_t(value));
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              bool value) {
  onnxattr::add(node, name, onnx::AttributeProto::INT)->set_i(value ? 1 : 0);
}
template <typename T,
          typename = std::enable_if_t<std::is_integral<T>::value>>
void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                       llvm::ArrayRef<T> values) {
  auto *attr = onnxattr::add(node, name, onnx::AttributeProto::INTS);
  for (T v : values) {
    // Unsigned elements widen without sign extension, signed ones with it.
    attr->add_ints(int64_t(v));
  }
}
template <typename T,
          typename = std::enable_if_t<std::is_integral<T>::value>>
void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                       const std::vector<T> &values) {
  addValueAttribute(node, name, llvm::ArrayRef<T>(values));
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              llvm::ArrayRef<float> values) {
  auto *attr = onnxattr::add(node, name, onnx::AttributeProto::FLOATS);
  for (float v : values) {
    attr->add_floats(v);
  }
}
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              const std::vector<float> &values) {
  addValueAttribute(node, name, llvm::ArrayRef<float>(values));
}
/// The output names of the values, as the custom-operator encoding names
/// inputs.
inline void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                              NodeValueArrayRef values) {
  auto *attr = onnxattr::add(node, name, onnx::AttributeProto::STRINGS);
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    attr->add_strings(values[i].generateNodeOutputName(true));
  }
}
/// An enumeration member, as its printer writes it.
template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>>
void addValueAttribute(onnx::NodeProto *node, const std::string &name,
                       E value) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << value;
  addValueAttribute(node, name, os.str());
}

/// The window attributes of a convolution, with its group.
template <typename ConvT>
void addConvWindow(onnx::NodeProto *proto, const ConvT *node) {
  addValueAttribute(proto, "kernel_shape", node->getKernels());
  addValueAttribute(proto, "strides", node->getStrides());
  addValueAttribute(proto, "pads", node->getPads());
  addValueAttribute(proto, "group", node->getGroup());
}

/// The quantization parameters of the result \p result, as "out_scale" and
/// "out_offset".
inline void addOutputQuantization(onnx::NodeProto *proto, NodeValue result) {
  addValueAttribute(proto, "out_scale", result.getType()->getScale());
  addValueAttribute(proto, "out_offset", result.getType()->getOffset());
}

/// The type attributes of value \p idx (an input when \p isInput, else a
/// result) of type \p ty: element kind, shape, strides when padded, and the
/// quantization parameters of quantized kinds.
void addTypeAttributes(onnx::NodeProto *node, const Type &ty, unsigned idx,
                       bool isInput, const std::string &prefix = "");

} // namespace tarq

#endif // TARQ_LIB_EXPORTER_ONNXWRITERSUPPORT_H
