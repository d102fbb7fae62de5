#ifndef TARQ_GRAPH_NODEVALUE_H
#define TARQ_GRAPH_NODEVALUE_H

#include "tarq/Base/Type.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMapInfo.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/iterator_range.h"

#include <iterator>
#include <list>
#include <string>
#include <vector>

namespace tarq {

class Function;
class Node;
class NodeHandle;
class Tensor;

/// One result of one node: the producer and the result number. The empty
/// value has no node.
class NodeValue {
protected:
  Node *node_{nullptr};
  unsigned resNo_{0};

public:
  NodeValue() = default;
  NodeValue(Node *node);
  NodeValue(Node *node, unsigned resNo) : node_(node), resNo_(resNo) {}

  Node *getNode() const { return node_; }
  Node *operator->() const { return node_; }
  unsigned getResNo() const { return resNo_; }

  TypeRef getType() const;
  TypeRef getType() { return static_cast<const NodeValue *>(this)->getType(); }
  void setType(TypeRef T);
  void setTypeUnsafe(TypeRef T);
  ElemKind getElementType() const;
  llvm::ArrayRef<dim_t> dims() const;
  float getScale() const;
  int32_t getOffset() const;

  bool operator==(const NodeValue &other) const {
    return node_ == other.node_ && resNo_ == other.resNo_;
  }
  bool operator!=(const NodeValue &other) const { return !(*this == other); }
  bool operator<(const NodeValue &other) const {
    return node_ < other.node_ ||
           (node_ == other.node_ && resNo_ < other.resNo_);
  }

  /// Points every reader of this result at \p v, after giving \p v this
  /// result's type. With \p F only readers in F change; \p skip keeps its
  /// own inputs.
  void replaceAllUsesOfWith(NodeValue v, const Function *F = nullptr,
                            Node *skip = nullptr) const;
  /// The same without touching any type.
  void typeUnsafeReplaceAllUsesOfWith(NodeValue v, const Function *F = nullptr,
                                      Node *skip = nullptr) const;

  /// The readers of this result, in the order they registered.
  class UsersRange;
  UsersRange getUsers() const;
  unsigned getNumUsers() const;

  /// "name:resNo", or "name" alone for result 0 when \p stripResNoFor0.
  std::string generateNodeOutputName(bool stripResNoFor0 = false) const;
  static std::string generateNodeOutputName(llvm::StringRef nodeName,
                                            unsigned resNo,
                                            bool stripResNoFor0 = false);
};

/// An input slot (or the predicate slot) of a node. While it holds a value
/// it is registered once in the producer's list of users.
class NodeHandle : public NodeValue {
  Node *owner_{nullptr};
  /// Where this handle's registration sits in the producer's users list,
  /// so that leaving the list costs constant time.
  std::list<class NodeUse>::iterator use_;

public:
  NodeHandle() = default;
  NodeHandle(Node *owner, NodeValue value) : owner_(owner) {
    setOperand(value.getNode(), value.getResNo());
  }
  NodeHandle(Node *owner, Node *node, unsigned resNo = 0) : owner_(owner) {
    setOperand(node, resNo);
  }
  NodeHandle(const NodeHandle &other) : NodeValue(), owner_(other.owner_) {
    setOperand(other.getNode(), other.getResNo());
  }
  /// Takes over the other's registration; the other becomes empty.
  NodeHandle(NodeHandle &&other) noexcept;
  NodeHandle &operator=(const NodeHandle &other) {
    setOperand(other.getNode(), other.getResNo());
    return *this;
  }
  NodeHandle &operator=(NodeValue value) {
    setOperand(value.getNode(), value.getResNo());
    return *this;
  }
  ~NodeHandle() { setOperand(nullptr, 0); }

  Node *getParent() const { return owner_; }

  /// Makes the handle hold (\p node, \p resNo), moving its registration from
  /// the old producer's users to the new one's.
  void setOperand(Node *node, unsigned resNo);
};

/// One use of a node's result: the handle that holds it.
class NodeUse {
  NodeHandle *site_;
  friend class NodeHandle;

public:
  explicit NodeUse(NodeHandle *site) : site_(site) {}
  NodeHandle *getSite() const { return site_; }
  Node *getUser() const { return site_->getParent(); }
  /// Points this use's handle at the value \p other holds.
  void setOperand(const NodeHandle &other) const {
    site_->setOperand(other.getNode(), other.getResNo());
  }
};

/// The users of one result of a node: the entries of the producer's users
/// list that hold that result number.
class NodeValue::UsersRange {
  const std::list<NodeUse> *users_;
  unsigned resNo_;

public:
  class iterator {
    std::list<NodeUse>::const_iterator it_, end_;
    unsigned resNo_;
    void skip() {
      while (it_ != end_ && it_->getSite()->getResNo() != resNo_) {
        ++it_;
      }
    }

  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeUse;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeUse *;
    using reference = const NodeUse &;

    iterator(std::list<NodeUse>::const_iterator it,
             std::list<NodeUse>::const_iterator end, unsigned resNo)
        : it_(it), end_(end), resNo_(resNo) {
      skip();
    }
    const NodeUse &operator*() const { return *it_; }
    const NodeUse *operator->() const { return &*it_; }
    iterator &operator++() {
      ++it_;
      skip();
      return *this;
    }
    bool operator==(const iterator &o) const { return it_ == o.it_; }
    bool operator!=(const iterator &o) const { return it_ != o.it_; }
  };

  UsersRange(const std::list<NodeUse> *users, unsigned resNo)
      : users_(users), resNo_(resNo) {}
  iterator begin() const { return {users_->begin(), users_->end(), resNo_}; }
  iterator end() const { return {users_->end(), users_->end(), resNo_}; }
};

/// A read-only list of values, viewing either values or handles, as node
/// constructors take them and input-list accessors return them. A brace
/// list ({a, b}) is copied into the list itself, so that a list made from
/// one stays valid after the braces' own array ends.
class NodeValueArrayRef {
  const NodeValue *values_{nullptr};
  const NodeHandle *handles_{nullptr};
  size_t size_{0};
  llvm::SmallVector<NodeValue, 4> owned_;

  /// Points the view at owned_ when the elements live there.
  void adopt(bool owns) {
    if (owns) {
      values_ = owned_.data();
    }
  }

public:
  NodeValueArrayRef() = default;
  NodeValueArrayRef(llvm::ArrayRef<NodeValue> values)
      : values_(values.data()), size_(values.size()) {}
  NodeValueArrayRef(const std::vector<NodeValue> &values)
      : values_(values.data()), size_(values.size()) {}
  NodeValueArrayRef(std::initializer_list<NodeValue> values)
      : size_(values.size()), owned_(values) {
    adopt(true);
  }
  NodeValueArrayRef(llvm::ArrayRef<NodeHandle> handles)
      : handles_(handles.data()), size_(handles.size()) {}
  NodeValueArrayRef(const std::vector<NodeHandle> &handles)
      : handles_(handles.data()), size_(handles.size()) {}

  NodeValueArrayRef(const NodeValueArrayRef &other)
      : values_(other.values_), handles_(other.handles_), size_(other.size_),
        owned_(other.owned_) {
    adopt(other.owns());
  }
  NodeValueArrayRef &operator=(const NodeValueArrayRef &other) {
    if (this != &other) {
      values_ = other.values_;
      handles_ = other.handles_;
      size_ = other.size_;
      owned_ = other.owned_;
      adopt(other.owns());
    }
    return *this;
  }
  NodeValueArrayRef(NodeValueArrayRef &&other) : NodeValueArrayRef(other) {}
  NodeValueArrayRef &operator=(NodeValueArrayRef &&other) {
    return *this = other;
  }

  /// Whether the elements are a copy held by this list.
  bool owns() const { return !owned_.empty() && values_ == owned_.data(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  NodeValue operator[](size_t i) const {
    return handles_ ? NodeValue(handles_[i]) : values_[i];
  }

  class iterator {
    const NodeValueArrayRef *ref_;
    size_t i_;

  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeValue;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = NodeValue;
    iterator(const NodeValueArrayRef *ref, size_t i) : ref_(ref), i_(i) {}
    NodeValue operator*() const { return (*ref_)[i_]; }
    iterator &operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator &o) const { return i_ == o.i_; }
    bool operator!=(const iterator &o) const { return i_ != o.i_; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

  std::vector<NodeValue> vec() const {
    return std::vector<NodeValue>(begin(), end());
  }
};

/// Hashes for node hashing. Producers enter by address, so these hashes mean
/// something within one process only.
llvm::hash_code hash_value(const Tensor &T);
llvm::hash_code hash_value(const Type *T);
llvm::hash_code hash_value(const Node *N);
llvm::hash_code hash_value(const NodeValue &V);
llvm::hash_code hash_value(const NodeHandle &H);

} // namespace tarq

namespace llvm {
/// NodeValue as a key of DenseMap and DenseSet.
template <> struct DenseMapInfo<tarq::NodeValue> {
  static tarq::NodeValue getEmptyKey() {
    return tarq::NodeValue(DenseMapInfo<tarq::Node *>::getEmptyKey(), 0);
  }
  static tarq::NodeValue getTombstoneKey() {
    return tarq::NodeValue(DenseMapInfo<tarq::Node *>::getTombstoneKey(), 0);
  }
  static unsigned getHashValue(const tarq::NodeValue &v) {
    return unsigned(tarq::hash_value(v));
  }
  static bool isEqual(const tarq::NodeValue &a, const tarq::NodeValue &b) {
    return a == b;
  }
};
} // namespace llvm

#endif // TARQ_GRAPH_NODEVALUE_H
