// The custom-operator encoding of graph nodes: a node of kind K becomes an
// operator "Tarq_K" whose inputs and outputs are value names and whose
// attributes hold the types of its inputs and results and every member, so
// that the importer rebuilds the very node. The per-kind member order comes
// from the catalogue of kinds.

#include "tarq/Exporter/ONNXModelWriter.h"

#include "ONNXWriterSupport.h"

#include "llvm/ADT/Optional.h"

namespace tarq {

void addTypeAttributes(onnx::NodeProto *node, const Type &ty, unsigned idx,
                       bool isInput, const std::string &prefix) {
  auto id = [&](const char *field) {
    return getTypeAttrID(idx, field, isInput, prefix);
  };
  addValueAttribute(node, id(elemKindSignifier), ty.getElementName());
  addValueAttribute(node, id("shape"), ty.dims());
  if (hasPaddedStrides(ty)) {
    addValueAttribute(node, id(stridesSignifier), ty.strides());
  }
  if (ty.isQuantizedType()) {
    addValueAttribute(node, id(qScaleSignifier), ty.getScale());
    addValueAttribute(node, id(qOffsetSignifier), ty.getOffset());
  }
}

namespace {

/// Writes the operands and members of one node into its record, in the
/// order the generated cases give, naming values by \p nameOf and the
/// node's results by \p outputNames.
class MemberWriter {
  onnx::NodeProto *proto_;
  const Node *node_;
  llvm::function_ref<std::string(NodeValue)> nameOf_;
  llvm::Optional<llvm::ArrayRef<std::string>> outputNames_;

public:
  /// Without \p outputNames the operator has its inputs and outputs
  /// already, and only their types are added.
  MemberWriter(onnx::NodeProto *proto, const Node *node,
               llvm::function_ref<std::string(NodeValue)> nameOf,
               llvm::Optional<llvm::ArrayRef<std::string>> outputNames)
      : proto_(proto), node_(node), nameOf_(nameOf),
        outputNames_(outputNames) {}

  /// The \p fixedInputs inputs that are not members and every result, each
  /// with its type attributes. An absent optional input is written as the
  /// empty name, without types.
  void operands(unsigned fixedInputs) {
    for (unsigned i = 0; i < fixedInputs; ++i) {
      NodeValue v = node_->getNthInput(i);
      if (outputNames_) {
        proto_->add_input(v.getNode() ? nameOf_(v) : "");
      }
      if (v.getNode()) {
        addTypeAttributes(proto_, *v.getType(), i, /* isInput */ true);
      }
    }
    for (unsigned r = 0, e = node_->getNumResults(); r < e; ++r) {
      NodeValue v = node_->getNthResult(r);
      if (outputNames_) {
        proto_->add_output((*outputNames_)[r]);
      }
      addTypeAttributes(proto_, *v.getType(), r, /* isInput */ false);
    }
  }

  template <typename T> void member(const char *name, T value) {
    addValueAttribute(proto_, name, value);
  }

  /// A list of values: their names, then the types of each under the
  /// member's prefix.
  void member(const char *name, NodeValueArrayRef values) {
    auto *attr = onnxattr::add(proto_, name, onnx::AttributeProto::STRINGS);
    for (size_t i = 0, e = values.size(); i < e; ++i) {
      attr->add_strings(nameOf_(values[i]));
    }
    const std::string prefix = std::string(name) + "_";
    for (unsigned i = 0, e = unsigned(values.size()); i < e; ++i) {
      addTypeAttributes(proto_, *values[i].getType(), i, /* isInput */ true,
                        prefix);
    }
  }
};

/// Writes the operands and members of \p node by its kind; false for a kind
/// the encoding does not cover.
bool writeOperandsAndMembers(const Node *node, MemberWriter &W) {
  switch (node->getKind()) {
#include "tarq/AutoGen/NodeCustomOpWriter.inc"
  default:
    return false;
  }
}

/// The kinds the encoding covers: every graph node kind after Save but the
/// external call, which names code outside the graph.
bool hasEncoding(Kinded::Kind kind) {
  return Kinded::isGraphNodeKind(kind) && kind != Kinded::Kind::SaveNodeKind &&
         kind != Kinded::Kind::ExternalFunctionCallNodeKind;
}

} // namespace

Error ONNXModelWriter::writeTarqCustomOperator(const Node *node,
                                               onnx::GraphProto &graph) {
  RETURN_ERR_IF_NOT(hasEncoding(node->getKind()),
                    strFormat("Unhandled Node for export: %s",
                              node->getName().str().c_str()));
  auto nameOf = [](NodeValue v) { return v.generateNodeOutputName(true); };
  std::vector<std::string> outputs;
  for (unsigned r = 0, e = node->getNumResults(); r < e; ++r) {
    outputs.push_back(nameOf(node->getNthResult(r)));
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type(std::string("Tarq_") + node->getKindName());
  proto->set_name(legalizeName(node->getName(), 0));
  MemberWriter W(proto, node, nameOf, llvm::makeArrayRef(outputs));
  RETURN_ERR_IF_NOT(writeOperandsAndMembers(node, W),
                    strFormat("Tarq can not export node %s, unsupported "
                              "kind: %s.",
                              node->getName().str().c_str(),
                              node->getKindName()));

  if (node->hasPredicate()) {
    addValueAttribute(proto, "Predicate", nameOf(node->getPredicate()));
  }
  if (dagMode_ && !isWritingConstFoldSubgraph()) {
    addValueAttribute(proto, "partitionName", function_->getName().str());
  }
  auto functionInfo = backendSpecificNodeInfo_.find(node->getParent());
  if (functionInfo != backendSpecificNodeInfo_.end()) {
    auto nodeInfo = functionInfo->second.find(node);
    if (nodeInfo != functionInfo->second.end()) {
      for (const auto &opt : nodeInfo->second) {
        auto *attr =
            onnxattr::add(proto,
                          std::string(runtime::nodeOptSignifier) + "_" +
                              opt.getKey().str(),
                          onnx::AttributeProto::STRINGS);
        for (const std::string &s : opt.getValue()) {
          attr->add_strings(s);
        }
      }
    }
  }
  return Error::success();
}

Error ONNXModelWriter::writeAsCustomDomainOp(const Node *node,
                                             onnx::GraphProto &graph) {
  RETURN_ERR_IF_NOT(hasEncoding(node->getKind()),
                    strFormat("Unhandled Node for export: %s",
                              node->getName().str().c_str()));
  std::vector<std::string> outputs = findOutputNames(node, graph);
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type(std::string("Tarq_") + node->getKindName());
  proto->set_name(node->getName().str());
  setCustomDomain(proto);
  MemberWriter W(proto, node, inputName, llvm::makeArrayRef(outputs));
  writeOperandsAndMembers(node, W);
  if (node->hasPredicate()) {
    addValueAttribute(proto, "Predicate", inputName(node->getPredicate()));
  }
  return Error::success();
}

void ONNXModelWriter::recordKindOperators(const Node *node, int firstOp) {
  if (!hasEncoding(node->getKind())) {
    return;
  }
  const unsigned numInputs = node->getNumInputs();
  for (int i = firstOp, e = currentGraph_->node_size(); i < e; ++i) {
    onnx::NodeProto *proto = currentGraph_->mutable_node(i);
    if (proto->domain() != tarqCustomOpDomain ||
        proto->op_type() != node->getKindName() ||
        proto->input_size() != int(numInputs)) {
      continue;
    }
    // The record describes the node's own operands: an operator that reads
    // others (through a layout change, say) keeps its own reader.
    bool ownOperands = true;
    for (unsigned k = 0; k < numInputs && ownOperands; ++k) {
      ownOperands = proto->input(int(k)) == inputName(node->getNthInput(k));
    }
    if (!ownOperands) {
      continue;
    }
    MemberWriter W(proto, node, inputName, llvm::None);
    writeOperandsAndMembers(node, W);
  }
}

} // namespace tarq
