#ifndef TARQ_GRAPH_VERIFIERHELPER_H
#define TARQ_GRAPH_VERIFIERHELPER_H

#include "tarq/Base/Type.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringRef.h"

#include <string>
#include <type_traits>

namespace tarq {

class Function;
class Node;

/// A named comparison, so that a failed check can say what it compared.
template <typename T> class CompareWithName {
public:
  virtual ~CompareWithName() = default;
  virtual bool operator()(const T &a, const T &b) const = 0;
  virtual llvm::StringRef getCompareName() const = 0;
};

template <typename T> struct CompareOperatorEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a == b; }
  llvm::StringRef getCompareName() const override { return "Equal"; }
};
template <typename T> struct CompareOperatorLess : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a < b; }
  llvm::StringRef getCompareName() const override { return "Less"; }
};
template <typename T> struct CompareOperatorLessEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a <= b; }
  llvm::StringRef getCompareName() const override { return "LessEqual"; }
};
template <typename T> struct CompareOperatorGreaterThan : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a > b; }
  llvm::StringRef getCompareName() const override { return "GreaterThan"; }
};
template <typename T> struct CompareOperatorGreaterEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a >= b; }
  llvm::StringRef getCompareName() const override { return "GreaterEqual"; }
};

/// Writes a value of a failed check, or the context it happened in, through
/// report().
void reportContext(const Node *node);
void reportContext(const Function *F);
void reportContext(const Type &T);
void reportContext(const Type *T);
void reportContext(bool b);
void reportContext(uint64_t v);
void reportContext(int64_t v);
void reportContext(unsigned v);
void reportContext(int v);
void reportContext(float v);
void reportContext(ElemKind kind);
void reportContext(llvm::StringRef s);

/// A node of a concrete class shows its whole description.
void reportNodeDescription(const Node *node);
template <typename NodeTy>
std::enable_if_t<std::is_base_of<Node, NodeTy>::value &&
                 !std::is_same<Node, NodeTy>::value>
reportContext(const NodeTy *node) {
  reportNodeDescription(node);
}

/// True when \p cmp accepts (\p lhs, \p rhs); otherwise reports the context,
/// \p msg and both values on standard error and answers false.
template <typename T, typename ContextTy>
bool expectCompareTrue(const char *msg, const T &lhs, const T &rhs,
                       const ContextTy *context,
                       const CompareWithName<T> &cmp =
                           CompareOperatorEqual<T>()) {
  if (cmp(lhs, rhs)) {
    return true;
  }
  if (context) {
    reportContext(context);
    report("\n");
  }
  report(msg);
  report("\nFor comparison `LHS ");
  report(cmp.getCompareName());
  report(" RHS` with:");
  report("\nLHS: ");
  reportContext(lhs);
  report("\nRHS: ");
  reportContext(rhs);
  report("\n");
  return false;
}

} // namespace tarq

#endif // TARQ_GRAPH_VERIFIERHELPER_H
