#ifndef TARQ_GRAPH_NODE_H
#define TARQ_GRAPH_NODE_H

#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/NodeValue.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/ilist.h"
#include "llvm/ADT/ilist_node.h"
#include "llvm/Support/Casting.h"
#include "llvm/Support/raw_ostream.h"

#include <list>
#include <string>

namespace tarq {

class Function;
struct VerifyFailures;
class NodeWalker;

/// Carries the kind of everything in both IRs: the weight variable, the
/// low-level instructions, the storage nodes and the graph nodes.
class Kinded {
public:
  enum class Kind : int32_t {
#define TARQ_KIND(ENUM, NAME, NUMBER) ENUM = NUMBER,
#include "tarq/AutoGen/Kinds.def"
  };

  // The first and the last kind of each family (FirstInstructionKind,
  // LastInstructionKind, FirstStorageKind, ..., FirstGraphNodeKind, ...)
  // and the tests isInstructionKind, isStorageKind and isGraphNodeKind.
#define TARQ_KIND_RANGE(FAMILY, FIRST, LAST)                                   \
  static constexpr Kind First##FAMILY##Kind = Kind::FIRST;                     \
  static constexpr Kind Last##FAMILY##Kind = Kind::LAST;                       \
  static constexpr bool is##FAMILY##Kind(Kind k) {                             \
    return k >= Kind::FIRST && k <= Kind::LAST;                                \
  }
#include "tarq/AutoGen/Kinds.def"

  explicit Kinded(Kind kind) : kind_(kind) {}
  Kind getKind() const { return kind_; }

  /// The printed name of \p kind; \p kind must be a kind.
  static const char *getKindName(Kind kind);
  const char *getKindName() const { return getKindName(kind_); }

private:
  Kind kind_;
};

/// The number of kinds.
constexpr unsigned numKinds = 0
#define TARQ_KIND(ENUM, NAME, NUMBER) +1
#include "tarq/AutoGen/Kinds.def"
    ;

/// The storage or graph node kind printed as \p name (exact, case
/// sensitive). Any other text ends the program with "Unknown node name: ".
Kinded::Kind getKindFromNodeName(llvm::StringRef name);

/// A vertex of the graph: a storage node or a node of a generated class.
/// Node has no virtual functions; every kind-dependent operation switches
/// over the kind into the class of the kind.
class Node : public Named,
             public Kinded,
             public llvm::ilist_node<Node> {
public:
  Node(Kind kind, llvm::StringRef name)
      : Named(name), Kinded(kind), predicate_(this, nullptr) {}
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  /// Redirects every remaining user of this node's results to the empty
  /// value, then clears the predicate.
  ~Node();

  // Results.
  unsigned getNumResults() const { return unsigned(types_.size()); }
  TypeRef getType(unsigned idx) const { return types_[idx]; }
  void setType(unsigned idx, TypeRef ty) { types_[idx] = ty; }
  void setTypeUnsafe(unsigned idx, TypeRef ty) { types_[idx] = ty; }
  ElemKind getElementType(unsigned idx) const {
    return types_[idx]->getElementType();
  }
  llvm::ArrayRef<dim_t> dims(unsigned idx) const { return types_[idx]->dims(); }
  void addResult(TypeRef ty) { types_.push_back(ty); }
  NodeValue getNthResult(unsigned idx) { return NodeValue(this, idx); }
  const NodeValue getNthResult(unsigned idx) const {
    return NodeValue(const_cast<Node *>(this), idx);
  }

  // Users: every handle, anywhere, that holds one of this node's results.
  const std::list<NodeUse> &getUsers() const { return users_; }
  std::list<NodeUse> &getUsers() { return users_; }
  size_t getNumUsers() const { return users_.size(); }
  bool hasUsers() const { return !users_.empty(); }

  // Predicate.
  bool hasPredicate() const { return predicate_.getNode() != nullptr; }
  NodeValue getPredicate() const { return predicate_; }
  void setPredicate(const NodeValue &p) {
    predicate_.setOperand(p.getNode(), p.getResNo());
  }

  Function *getParent() const { return parent_; }
  void setParent(Function *parent) { parent_ = parent; }

  bool isStorage() const {
    return getKind() == Kind::ConstantKind ||
           getKind() == Kind::PlaceholderKind;
  }

  // Per-kind flags.
  bool hasSideEffects() const;
  bool isCanonical() const;
  bool isDataParallel() const;
  bool isArithmetic() const;
  bool isOverwrittenNthInput(unsigned idx) const;
  /// Whether input \p idx may hold no value (Gemm's C): such an absent
  /// input is skipped wherever inputs are walked.
  bool isOptionalNthInput(unsigned idx) const;

  // Operand access, by kind.
  unsigned getNumInputs() const;
  std::string getInputName(unsigned idx) const;
  NodeValue getNthInput(unsigned idx);
  const NodeValue getNthInput(unsigned idx) const;
  /// Logs the change in the parent function's compilation log, then points
  /// input \p idx at \p val.
  void setNthInput(unsigned idx, NodeValue val);
  llvm::StringRef getOutputName(unsigned idx) const;

  // Comparison, hashing, cloning, destruction, by kind.
  bool isEqual(const Node &other) const;
  llvm::hash_code getHash() const;
  /// A new copy of this graph node without predicate, users or parent.
  Node *clone() const;
  /// Destroys \p node as its class and frees it. The node is in no list.
  static void destroyNode(Node *node);

  /// Walks the predicate, then the node through its class.
  void visit(Node *parent, NodeWalker *walker);

  // Text.
  std::string getDebugDesc() const;
  /// The node's own checks and its kind's rules; failures are reported on
  /// standard error (the current report scope, VerifierHelper.h).
  bool verify() const;
  /// The same with the reports written to \p os; null silences them.
  bool verify(llvm::raw_ostream *os) const;
  /// verify(os) for a caller that holds the node through its parent's node
  /// list, which then is not walked, so that checking the nodes a change
  /// touched stays linear; \p failures, when given, collects the summaries.
  bool verifyInParent(llvm::raw_ostream *os,
                      VerifyFailures *failures = nullptr) const;
  void dump(llvm::raw_ostream &os) const;
  void dump() const;
  std::string toString() const;

  /// Bytes of all input and result types.
  uint64_t getTotMemSize() const;

protected:
  /// True when every result type is the same uniqued type as \p other's.
  bool resultTypesEqual(const Node &other) const;

  NodeHandle predicate_;

private:
  friend class NodeHandle;
  friend class Function;

  /// verify(); \p knownInParent skips the walk of the parent's node list
  /// for a caller that reached the node through that list.
  bool verifyNode(bool knownInParent) const;

  llvm::SmallVector<TypeRef, 6> types_;
  std::list<NodeUse> users_;
  Function *parent_{nullptr};
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Node &node);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Node *node);

/// The walker of depth-first graph walks.
class NodeWalker {
public:
  /// Called with the node the walk came from (null at the start) and the
  /// node, before its inputs are walked.
  virtual void pre(Node * /*parent*/, Node * /*node*/) {}
  virtual void pre(const Node * /*parent*/, const Node * /*node*/) {}
  /// Called after the node's inputs were walked.
  virtual void post(Node * /*parent*/, Node * /*node*/) {}
  virtual void post(const Node * /*parent*/, const Node * /*node*/) {}
  /// Whether the walk enters the node.
  virtual bool shouldVisit(Node * /*parent*/, Node * /*node*/) { return true; }
  virtual bool shouldVisit(const Node * /*parent*/, const Node * /*node*/) {
    return true;
  }
  virtual ~NodeWalker() = default;
};

} // namespace tarq

namespace llvm {
/// The node list of a Function keeps each node's parent up to date.
template <> struct ilist_traits<tarq::Node> {
  tarq::Function *getContainingFunction();
  void addNodeToList(tarq::Node *node);
  void removeNodeFromList(tarq::Node *node);
  void transferNodesFromList(ilist_traits<tarq::Node> &from,
                             simple_ilist<tarq::Node>::iterator first,
                             simple_ilist<tarq::Node>::iterator last);
  void deleteNode(tarq::Node *node);
};
} // namespace llvm

#endif // TARQ_GRAPH_NODE_H
