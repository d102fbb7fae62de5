/*
 * Implements references to one result of a node and the bookkeeping that links producers to their
 * users. A NodeValue is just a node and a result number, while a NodeHandle also registers itself
 * in the producer's users list and remembers its position there. Replacing a value walks that list
 * and points each matching handle at the new producer through setOperand, which keeps both lists
 * right.
 */
#include "tarq/Graph/NodeValue.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/SmallVector.h"

namespace tarq {

NodeValue::NodeValue(Node *node) : node_(node), resNo_(0) {}

// This and the accessors below go through node_ unchecked, so they need a non-empty value. The
// type belongs to the producer: setting it here changes it for every other reference to the same
// result.
TypeRef NodeValue::getType() const { return node_->getType(resNo_); }
void NodeValue::setType(TypeRef T) { node_->setType(resNo_, T); }
void NodeValue::setTypeUnsafe(TypeRef T) { node_->setTypeUnsafe(resNo_, T); }
ElemKind NodeValue::getElementType() const {
  return getType()->getElementType();
}
llvm::ArrayRef<dim_t> NodeValue::dims() const { return getType()->dims(); }
float NodeValue::getScale() const { return getType()->getScale(); }
int32_t NodeValue::getOffset() const { return getType()->getOffset(); }

NodeValue::UsersRange NodeValue::getUsers() const {
  return UsersRange(&node_->getUsers(), resNo_);
}

unsigned NodeValue::getNumUsers() const {
  unsigned count = 0;
  for (const NodeUse &use : node_->getUsers()) {
    // The users list covers all results of the node, so uses are filtered by number. With uses of
    // results 0, 0 and 1, result 0 has two users; a node reading it twice counts twice.
    count += use.getSite()->getResNo() == resNo_;
  }
  return count;
}

void NodeValue::typeUnsafeReplaceAllUsesOfWith(NodeValue v, const Function *F,
                                               Node *skip) const {
  // Every change edits the producer's users list: collect first.
  llvm::SmallVector<NodeHandle *, 4> sites;
  for (const NodeUse &use : node_->getUsers()) {
    if (use.getSite()->getResNo() == resNo_) {
      sites.push_back(use.getSite());
    }
  }
  for (NodeHandle *site : sites) {
    Node *user = site->getParent();
    if (user == skip) {
      continue;
    }
    // A null F places no limit; otherwise users in other functions keep the old value, which
    // matters for storage shared between functions.
    if (F && user->getParent() != F) {
      continue;
    }
    // The change is logged where a log can be reached: the producer's
    // function, or, for storage, the user's.
    Function *logF = node_->getParent();
    if (!logF && node_->isStorage()) {
      logF = user->getParent();
    }
    if (logF) {
      logF->getLogContext()->logNodeInputChange(*user, *this, v);
    }
    site->setOperand(v.getNode(), v.getResNo());
  }
}

void NodeValue::replaceAllUsesOfWith(NodeValue v, const Function *F,
                                     Node *skip) const {
  // The replacement takes on the type of the value it replaces, so users see no type change. An
  // empty replacement has no producer to update.
  if (v.getNode() && v.getType() != getType()) {
    v.setType(getType());
  }
  typeUnsafeReplaceAllUsesOfWith(v, F, skip);
}

std::string NodeValue::generateNodeOutputName(bool stripResNoFor0) const {
  return generateNodeOutputName(node_->getName(), resNo_, stripResNoFor0);
}

std::string NodeValue::generateNodeOutputName(llvm::StringRef nodeName,
                                              unsigned resNo,
                                              bool stripResNoFor0) {
  // For node conv, result 0 gives "conv" with stripping and "conv:0" without; result 1 gives
  // "conv:1" either way.
  if (resNo == 0 && stripResNoFor0) {
    return nodeName.str();
  }
  return nodeName.str() + ":" + std::to_string(resNo);
}

NodeHandle::NodeHandle(NodeHandle &&other) noexcept
    : NodeValue(), owner_(other.owner_) {
  node_ = other.node_;
  resNo_ = other.resNo_;
  if (node_) {
    use_ = other.use_;
    // Takes over the existing entry in the users list instead of adding one; the entry must point
    // to the new address, as the old handle is about to go.
    use_->site_ = this;
  }
  // Emptied without erasing the entry, which now belongs to this handle.
  other.node_ = nullptr;
  other.resNo_ = 0;
}

void NodeHandle::setOperand(Node *node, unsigned resNo) {
  // Setting the same value again leaves the order of the users list and the edge count untouched.
  if (node_ == node && resNo_ == resNo) {
    return;
  }
  if (node_) {
    node_->users_.erase(use_);
    node_ = nullptr;
    resNo_ = 0;
  }
  if (node) {
    node_ = node;
    resNo_ = resNo;
    // The returned position is kept so that a later change can erase exactly this entry without a
    // search.
    use_ = node->users_.insert(node->users_.end(), NodeUse(this));
    if (Function *F = owner_ ? owner_->getParent() : nullptr) {
      F->countEdgeChange();
    }
  }
}

llvm::hash_code hash_value(const Tensor &T) {
  // The element count, as a 32-bit number; contents are not hashed.
  return llvm::hash_value(uint32_t(T.size()));
}

llvm::hash_code hash_value(const Type *T) {
  return llvm::hash_value(static_cast<const void *>(T));
}

llvm::hash_code hash_value(const Node *N) { return N->getHash(); }

// LLVM's hash_combine takes a pointer by its address, so two distinct nodes with equal contents
// hash differently here, unlike in hash_value(const Node *).
llvm::hash_code hash_value(const NodeValue &V) {
  return llvm::hash_combine(V.getNode(), V.getResNo());
}

llvm::hash_code hash_value(const NodeHandle &H) {
  return llvm::hash_combine(H.getNode(), H.getResNo());
}

} // namespace tarq
