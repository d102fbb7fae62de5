#ifndef TARQ_GRAPH_STORAGE_H
#define TARQ_GRAPH_STORAGE_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/NodeValue.h"

#include "llvm/ADT/Hashing.h"
#include "llvm/ADT/StringRef.h"

#include <string>

namespace tarq {

/// The common base of Constant and Placeholder: a node with one result, no
/// inputs, owned by the Module.
class Storage : public Node {
  std::string layout_;

public:
  Storage(Kinded::Kind kind, llvm::StringRef name, llvm::StringRef layout)
      : Node(kind, name), layout_(layout.str()) {}

  llvm::StringRef getLayout() const { return layout_; }
  NodeValue getOutput() { return getNthResult(0); }
  const NodeValue getOutput() const { return getNthResult(0); }

  /// Storage nodes are equal only to themselves.
  bool isEqual(const Storage &other) const { return this == &other; }
  unsigned getNumInputs() const { return 0; }
  llvm::StringRef getOutputName(unsigned) const { return "Output"; }
  bool hasSideEffects() const { return false; }

  void visit(Node *parent, NodeWalker *walker);
  void visit(const Node *parent, NodeWalker *walker) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::ConstantKind ||
           k->getKind() == Kinded::Kind::PlaceholderKind;
  }
};

/// A storage node that owns its data: weights, biases, tables.
class Constant : public Storage {
  Tensor payload_;

public:
  /// A constant of type \p ty whose payload has an owned, uninitialised
  /// buffer of the type's size.
  Constant(llvm::StringRef name, TypeRef ty, llvm::StringRef layout);
  /// A constant that takes \p tensor over; its result type is the payload's
  /// own type record.
  Constant(llvm::StringRef name, Tensor &&tensor, llvm::StringRef layout);

  const Tensor &getPayload() const { return payload_; }
  Tensor &getPayloadMutable() { return payload_; }
  template <class ElemTy> Handle<ElemTy> getHandle() {
    return payload_.getHandle<ElemTy>();
  }

  /// Turns an unowned payload into an owned copy, for a constant of the
  /// caller's own making; the program ends when the copy cannot be had.
  void ensureIsOwned();
  /// As ensureIsOwned, for a payload of a model's size: a copy that cannot
  /// be had is an error naming the constant, and the payload stays a view.
  Error tryEnsureIsOwned();

  llvm::hash_code getHash() const;
  std::string getDebugDesc(bool skipUsers = false) const;
  /// The payload's type must equal the result type.
  bool verify() const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::ConstantKind;
  }
};

/// A storage node whose tensor is bound for every run: the network's inputs
/// and outputs.
class Placeholder : public Storage {
  bool isTrainable_;
  bool allocZero_{false};
  bool isStatic_{false};

public:
  Placeholder(llvm::StringRef name, TypeRef ty, bool isTrainable,
              llvm::StringRef layout);

  bool isTrainable() const { return isTrainable_; }
  bool isZeroFilledOnAllocation() const { return allocZero_; }
  void setAllocZero(bool allocZero) { allocZero_ = allocZero; }
  bool isStatic() const { return isStatic_; }
  void setStatic(bool isStatic) { isStatic_ = isStatic; }

  llvm::hash_code getHash() const;
  std::string getDebugDesc(bool skipUsers = false) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::PlaceholderKind;
  }
};

} // namespace tarq

#endif // TARQ_GRAPH_STORAGE_H
