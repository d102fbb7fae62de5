/*
 * Implements the operations common to graph nodes by switching on the node's kind and calling the
 * method of the same name on the concrete class. The case lists come from included .def files,
 * while constants and placeholders, the storage kinds, are handled by hand where they support the
 * operation. In most operations a kind without a case ends the process through unhandledKind.
 * Edges between nodes are kept in users lists, which the destructor clears of the dying node. The
 * list traits at the end keep a node's parent in step with the function list that holds it.
 */
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

namespace tarq {

namespace {
// Indexed by the numeric value of a kind, so the entries in Kinds.def must stand in the order of
// the kind numbers, without gaps. The null entry closes the table.
constexpr const char *kindNames[] = {
#define TARQ_KIND(ENUM, NAME, NUMBER) NAME,
#include "tarq/AutoGen/Kinds.def"
    nullptr,
};

/// Names of the storage and graph node kinds, for parsing option lists.
const llvm::StringMap<Kinded::Kind> &nodeNameToKind() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe.
  static const llvm::StringMap<Kinded::Kind> map = [] {
    llvm::StringMap<Kinded::Kind> m;
    // Kinds numbered below StorageKind are left out, so their names count as unknown in
    // getKindFromNodeName.
    for (unsigned k = unsigned(Kinded::Kind::StorageKind); k < numKinds; ++k) {
      m.try_emplace(kindNames[k], Kinded::Kind(k));
    }
    return m;
  }();
  return map;
}

[[noreturn]] void unhandledKind(const Node &node, const char *operation) {
  LOG(FATAL) << "Node '" << node.getName().str() << "' of kind "
             << node.getKindName() << " has no " << operation;
  // LOG(FATAL) already ends the process. The abort() keeps the noreturn promise, on which the
  // callers depend: their default branches return no value.
  abort();
}
} // namespace

const char *Kinded::getKindName(Kind kind) { return kindNames[unsigned(kind)]; }

// A name that is not in the map ends the process, so callers get a valid kind or do not get
// control back.
Kinded::Kind getKindFromNodeName(llvm::StringRef name) {
  auto it = nodeNameToKind().find(name);
  if (it == nodeNameToKind().end()) {
    LOG(FATAL) << "Unknown node name: " << name.str();
  }
  return it->second;
}

Node::~Node() {
  // Users still reading a result now read the empty value.
  for (unsigned i = 0, e = getNumResults(); i < e; ++i) {
    // An empty replacement has no type, so replaceAllUsesOfWith leaves out its type update and
    // just detaches the users.
    getNthResult(i).replaceAllUsesOfWith(NodeValue());
  }
  // Takes this node out of the users list of the predicate's producer, which would otherwise keep
  // an entry pointing into a destroyed node.
  predicate_.setOperand(nullptr, 0);
}

bool Node::resultTypesEqual(const Node &other) const {
  // The counts must match before the loop, which indexes both lists by the same position. Order
  // matters: results (A, B) differ from (B, A).
  if (types_.size() != other.types_.size()) {
    return false;
  }
  for (size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] != other.types_[i]) {
      return false;
    }
  }
  return true;
}

// Per-kind flags.

bool Node::hasSideEffects() const {
  // The included list expands to one case label per flagged kind; a kind that is not listed falls
  // to the default and has no side effects as far as callers can tell.
  switch (getKind()) {
#define TARQ_SIDE_EFFECTS(ENUM)                                                         \
  case Kind::ENUM:                                                             \
    return true;
#include "tarq/AutoGen/NodeFlags.def"
  default:
    return false;
  }
}

// The sense is inverted here: being listed as backend specific gives false, and an unlisted kind
// is canonical.
bool Node::isCanonical() const {
  switch (getKind()) {
#define TARQ_BACKEND_SPECIFIC(ENUM)                                                         \
  case Kind::ENUM:                                                             \
    return false;
#include "tarq/AutoGen/NodeFlags.def"
  default:
    return true;
  }
}

bool Node::isDataParallel() const {
  switch (getKind()) {
#define TARQ_DATA_PARALLEL(ENUM)                                                         \
  case Kind::ENUM:                                                             \
    return true;
#include "tarq/AutoGen/NodeFlags.def"
  default:
    return false;
  }
}

bool Node::isArithmetic() const {
  switch (getKind()) {
#define TARQ_ARITHMETIC(ENUM)                                                         \
  case Kind::ENUM:                                                             \
    return true;
#include "tarq/AutoGen/NodeFlags.def"
  default:
    return false;
  }
}

bool Node::isOverwrittenNthInput(unsigned idx) const {
  CHECK(!isStorage()) << "A storage node has no inputs to overwrite";
// Uses if statements instead of case labels because one kind may be listed with several input
// indices, and a switch cannot hold the same label twice.
#define TARQ_OVERWRITTEN_INPUT(ENUM, INDEX)                                    \
  if (getKind() == Kind::ENUM && idx == INDEX) {                               \
    return true;                                                               \
  }
#include "tarq/AutoGen/NodeFlags.def"
  return false;
}

// Answers for a pair of kind and index; a pair that is not listed means the input is not optional.
bool Node::isOptionalNthInput(unsigned idx) const {
#define TARQ_OPTIONAL_INPUT(ENUM, INDEX)                                       \
  if (getKind() == Kind::ENUM && idx == INDEX) {                               \
    return true;                                                               \
  }
#include "tarq/AutoGen/NodeFlags.def"
  return false;
}

// Operand access.

unsigned Node::getNumInputs() const {
  // Storage reports zero inputs rather than failing. Loops over the inputs, as in getTotMemSize,
  // therefore never call getNthInput on a storage node, which would end the process.
  switch (getKind()) {
  case Kind::ConstantKind:
  case Kind::PlaceholderKind:
    return 0;
// The cast selects the class's own method, which hides this one. A listed class that declared none
// would call back into this function and recurse without end. The same holds for the other
// switches of this form.
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->getNumInputs();
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "inputs");
  }
}

std::string Node::getInputName(unsigned idx) const {
  switch (getKind()) {
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->getInputName(idx);
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "inputs");
  }
}

NodeValue Node::getNthInput(unsigned idx) {
  switch (getKind()) {
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<CLASS *>(this)->getNthInput(idx);
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "inputs");
  }
}

// Casting const away is only a way to reuse the switch above; the value comes back by copy, so
// reading it changes nothing in the node.
const NodeValue Node::getNthInput(unsigned idx) const {
  return const_cast<Node *>(this)->getNthInput(idx);
}

void Node::setNthInput(unsigned idx, NodeValue val) {
  if (Function *F = getParent()) {
    // Must run before the switch: getNthInput has to read the old value for the log entry. A node
    // outside any function has no log to reach, so its change goes unrecorded.
    F->getLogContext()->logNodeInputChange(*this, getNthInput(idx), val);
  }
  switch (getKind()) {
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<CLASS *>(this)->setNthInput(idx, val);
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "inputs");
  }
}

llvm::StringRef Node::getOutputName(unsigned idx) const {
  switch (getKind()) {
  case Kind::ConstantKind:
  case Kind::PlaceholderKind:
    return static_cast<const Storage *>(this)->getOutputName(idx);
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->getOutputName(idx);
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "results");
  }
}

// Comparison, hashing, cloning, destruction.

bool Node::isEqual(const Node &other) const {
  if (this == &other) {
    return true;
  }
  // Makes the casts of other below valid, since they assume it has the same class as this node.
  if (getKind() != other.getKind()) {
    return false;
  }
  switch (getKind()) {
  case Kind::ConstantKind:
  case Kind::PlaceholderKind:
    return static_cast<const Storage *>(this)->isEqual(
        static_cast<const Storage &>(other));
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->isEqual(                          \
        static_cast<const CLASS &>(other));
#include "tarq/AutoGen/Kinds.def"
  // An unlisted kind is not an error here; such a node is equal only to itself, through the
  // identity test above.
  default:
    return false;
  }
}

// Hash tables need equal nodes to have equal hashes, so a change to what a class compares in
// isEqual has to be matched in its getHash.
llvm::hash_code Node::getHash() const {
  switch (getKind()) {
  case Kind::ConstantKind:
    return static_cast<const Constant *>(this)->getHash();
  case Kind::PlaceholderKind:
    return static_cast<const Placeholder *>(this)->getHash();
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->getHash();
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "hash");
  }
}

// Storage kinds have no case and end the process, so code that copies a graph must keep using the
// original storage nodes.
Node *Node::clone() const {
  switch (getKind()) {
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->clone();
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "clone: storage nodes are shared, not cloned");
  }
}

// Deletes through the concrete type, so that the members of the class are destroyed as well, and
// then ~Node detaches the remaining users.
void Node::destroyNode(Node *node) {
  switch (node->getKind()) {
  case Kind::ConstantKind:
    delete static_cast<Constant *>(node);
    return;
  case Kind::PlaceholderKind:
    delete static_cast<Placeholder *>(node);
    return;
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    delete static_cast<CLASS *>(node);                                         \
    return;
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*node, "class to destroy");
  }
}

void Node::visit(Node *parent, NodeWalker *walker) {
  // The predicate is walked before the node itself, with this node as its parent. The test is
  // needed because the call goes straight through the predicate's node pointer.
  if (hasPredicate()) {
    getPredicate().getNode()->visit(this, walker);
  }
  switch (getKind()) {
  case Kind::ConstantKind:
  case Kind::PlaceholderKind:
    return static_cast<Storage *>(this)->visit(parent, walker);
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<CLASS *>(this)->visit(parent, walker);
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "walk");
  }
}

// Text and verification.

std::string Node::getDebugDesc() const {
  switch (getKind()) {
  case Kind::ConstantKind:
    return static_cast<const Constant *>(this)->getDebugDesc();
  case Kind::PlaceholderKind:
    return static_cast<const Placeholder *>(this)->getDebugDesc();
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    return static_cast<const CLASS *>(this)->getDebugDesc();
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "description");
  }
}

// Makes no assumption about the parent's list, so a node with a parent pays for a search through
// that list.
bool Node::verify() const { return verifyNode(/* knownInParent */ false); }

bool Node::verify(llvm::raw_ostream *os) const {
  // Works by its lifetime: it has to be constructed before the checks run and stay alive until
  // they return.
  VerifyReportScope scope(os);
  return verify();
}

bool Node::verifyInParent(llvm::raw_ostream *os,
                          VerifyFailures *failures) const {
  VerifyReportScope scope(os, failures);
  return verifyNode(/* knownInParent */ true);
}

bool Node::verifyNode(bool knownInParent) const {
  bool valid = true;
  if (hasPredicate()) {
    // Counts dimensions, not elements: a predicate of shape {8} has one and passes, while {8, 1}
    // has two and fails.
    valid = expectCompareTrue("Predicate must be a vector",
                              uint64_t(getPredicate().dims().size()),
                              uint64_t(1), this);
  }
  if (getParent()) {
    // A node whose parent was set by hand may be missing from the list. The
    // function's own verifier walks its list and so knows each node is in
    // it, which spares a walk per node.
    bool found = knownInParent;
    if (!found) {
      for (const Node &N : getParent()->getNodes()) {
        if (N.isEqual(*this)) {
          found = true;
          break;
        }
      }
    }
    // The &= operator does not short-circuit, so this check runs and can report even when the
    // predicate check has failed.
    valid &= expectCompareTrue("Node not present in its parent", found, true,
                               this);
  }
  // Kept apart from valid so that the rules of the kind are checked regardless of earlier
  // failures; the two are joined only at the end.
  bool kindValid = true;
  switch (getKind()) {
  case Kind::ConstantKind:
    kindValid = static_cast<const Constant *>(this)->verify();
    break;
  case Kind::PlaceholderKind:
    break;
#define TARQ_NODE_CLASS(CLASS, ENUM)                                           \
  case Kind::ENUM:                                                             \
    kindValid = static_cast<const CLASS *>(this)->verify();                    \
    break;
#include "tarq/AutoGen/Kinds.def"
  default:
    unhandledKind(*this, "verification rules");
  }
  return valid && kindValid;
}

void Node::dump(llvm::raw_ostream &os) const { os << getDebugDesc(); }

void Node::dump() const { dump(llvm::outs()); }

std::string Node::toString() const { return getDebugDesc(); }

// Adds up the sizes of inputs and results. Two inputs of 400 bytes and one result of 400 bytes
// give 1200. A value read by two inputs counts twice, an unset input counts as nothing, and a
// storage node counts its results alone.
uint64_t Node::getTotMemSize() const {
  uint64_t total = 0;
  for (unsigned i = 0, e = getNumInputs(); i < e; ++i) {
    NodeValue in = getNthInput(i);
    if (in.getNode()) {
      total += in.getType()->getSizeInBytes();
    }
  }
  for (unsigned i = 0, e = getNumResults(); i < e; ++i) {
    total += getType(i)->getSizeInBytes();
  }
  return total;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Node &node) {
  return os << node.getDebugDesc();
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Node *node) {
  // Printing through a pointer needs a node; null ends the process here with a message instead of
  // being dereferenced.
  CHECK(node) << "printing a null node";
  return os << node->getDebugDesc();
}

} // namespace tarq

// The node list of a Function.

tarq::Function *llvm::ilist_traits<tarq::Node>::getContainingFunction() {
  // These traits are a base of the function's node list.
  return static_cast<tarq::NodesList *>(this)->getOwner();
}

// The list calls this on insertion. Inserting through the list is thus enough to set the parent,
// which the log and the verifier read.
void llvm::ilist_traits<tarq::Node>::addNodeToList(tarq::Node *node) {
  node->setParent(getContainingFunction());
}

// Removal only clears the parent; the node stays alive, and whoever removed it has to insert or
// destroy it.
void llvm::ilist_traits<tarq::Node>::removeNodeFromList(tarq::Node *node) {
  node->setParent(nullptr);
}

void llvm::ilist_traits<tarq::Node>::transferNodesFromList(
    ilist_traits<tarq::Node> &from, simple_ilist<tarq::Node>::iterator first,
    simple_ilist<tarq::Node>::iterator last) {
  tarq::Function *to = getContainingFunction();
  // Moving nodes within one function changes their order but not their parent, so there is nothing
  // to update.
  if (to == from.getContainingFunction()) {
    return;
  }
  for (; first != last; ++first) {
    first->setParent(to);
  }
}

// LLVM's list erase unlinks a node before calling this, so its parent is already null by the time
// it is destroyed.
void llvm::ilist_traits<tarq::Node>::deleteNode(tarq::Node *node) {
  tarq::Node::destroyNode(node);
}
