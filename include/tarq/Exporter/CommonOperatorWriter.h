#ifndef TARQ_EXPORTER_COMMONOPERATORWRITER_H
#define TARQ_EXPORTER_COMMONOPERATORWRITER_H

#include "tarq/Exporter/ProtobufWriter.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/Casting.h"

#include <onnx/onnx_pb.h>

namespace tarq {

/// The message types of the ONNX model format.
struct ONNX_TRAITS {
  using GraphProto = onnx::GraphProto;
};

/// A model writer with one writer per storage and graph node kind, in kind
/// order, and the dispatch of a node to the writer of its kind.
template <typename Traits> class CommonOperatorWriter : public ProtobufWriter {
public:
  using GraphType = typename Traits::GraphProto;

  virtual ~CommonOperatorWriter() = default;

protected:
  using ProtobufWriter::ProtobufWriter;

#define TARQ_NODE_WRITER(NAME, CLASS, ENUM)                                    \
  virtual Error write##NAME(const CLASS *node, GraphType &graph) = 0;
#include "tarq/AutoGen/NodeWriters.def"

  /// The failure of a node whose kind the format cannot express.
  static Error writeUnexpectedKind(const Node *node) {
    return MAKE_ERR(strFormat("Tarq can not export node %s, unsupported "
                              "kind: %s.",
                              node->getName().str().c_str(),
                              node->getKindName()));
  }

  /// Hands \p node to the writer of its kind.
  Error writeOperator(const Node *node, GraphType &graph) {
    switch (node->getKind()) {
#define TARQ_NODE_WRITER(NAME, CLASS, ENUM)                                    \
  case Kinded::Kind::ENUM:                                                     \
    return write##NAME(static_cast<const CLASS *>(node), graph);
#include "tarq/AutoGen/NodeWriters.def"
    default:
      return writeUnexpectedKind(node);
    }
  }
};

} // namespace tarq

#endif // TARQ_EXPORTER_COMMONOPERATORWRITER_H
