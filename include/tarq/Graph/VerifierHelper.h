#ifndef TARQ_GRAPH_VERIFIERHELPER_H
#define TARQ_GRAPH_VERIFIERHELPER_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/NodeValue.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tarq {

class Function;
class Node;

/// The first failed checks of a verification, one line each naming where
/// the check failed (the node and its kind, or the function) and what it
/// checked; the rest are only counted.
struct VerifyFailures {
  explicit VerifyFailures(size_t limit = 10) : limit(limit) {}
  size_t limit;
  std::vector<std::string> lines;
  size_t total = 0;

  bool wantsLine() const { return lines.size() < limit; }
  /// "Function verification failed." (or \p header) and the lines, with a
  /// last line counting the failed checks beyond them.
  std::string toString(llvm::StringRef header) const;
};

/// Directs the verification reports of this thread while it lives: the
/// detailed reports go to \p os (null silences them) and, when \p failures
/// is given, a summary line per failed check is collected there. Scopes
/// nest; outside any scope reports go to standard error. Function::verify
/// and its relatives open one for the stream their caller chose.
class VerifyReportScope {
public:
  explicit VerifyReportScope(llvm::raw_ostream *os,
                             VerifyFailures *failures = nullptr);
  ~VerifyReportScope();
  VerifyReportScope(const VerifyReportScope &) = delete;
  VerifyReportScope &operator=(const VerifyReportScope &) = delete;

private:
  llvm::raw_ostream *prevOS_;
  VerifyFailures *prevFailures_;
  bool prevScoped_;
};

/// Whether this thread's reports go to standard error (no scope is open).
bool verifyReportsToStandardError();
/// Writes \p text where this thread's verification reports go.
void verifyReport(llvm::StringRef text);
inline void verifyReport(const std::string &text) {
  verifyReport(llvm::StringRef(text));
}
inline void verifyReport(const char *text) {
  verifyReport(llvm::StringRef(text ? text : ""));
}
/// Adds a summary line for a failure that was reported without a check:
/// where it happened (\p node, or \p F when the node is null) and \p what.
void noteVerifyFailure(const Node *node, const Function *F,
                       llvm::StringRef what);

/// A named comparison, so that a failed check can say what it compared.
/// Verification rules make one on the stack and pass it to
/// expectCompareTrue.
template <typename T> class CompareWithName {
public:
  virtual ~CompareWithName() = default;
  virtual bool operator()(const T &lhs, const T &rhs) const = 0;
  /// A name with static lifetime.
  virtual const char *getCompareName() const = 0;
};

template <typename T> struct CompareOperatorEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a == b; }
  const char *getCompareName() const override { return "Equal"; }
};
template <typename T> struct CompareOperatorLess : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a < b; }
  const char *getCompareName() const override { return "Less"; }
};
template <typename T> struct CompareOperatorLessEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a <= b; }
  const char *getCompareName() const override { return "LessEqual"; }
};
template <typename T> struct CompareOperatorGreaterThan : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a > b; }
  const char *getCompareName() const override { return "GreaterThan"; }
};
template <typename T> struct CompareOperatorGreaterEqual : CompareWithName<T> {
  bool operator()(const T &a, const T &b) const override { return a >= b; }
  const char *getCompareName() const override { return "GreaterEqual"; }
};

/// The dimensions of a 4-D or 5-D tensor in the tensor's own order, named
/// after the layout they are read in. Built from at least 4 (or 5) dims;
/// fewer is a fatal error, so rules check the rank first.
struct ShapeNHWC {
  dim_t n, h, w, c;
  ShapeNHWC(dim_t n, dim_t h, dim_t w, dim_t c) : n(n), h(h), w(w), c(c) {}
  explicit ShapeNHWC(llvm::ArrayRef<dim_t> dims);
  bool operator==(const ShapeNHWC &o) const {
    return n == o.n && h == o.h && w == o.w && c == o.c;
  }
};

struct ShapeNCHW {
  dim_t n, c, h, w;
  ShapeNCHW(dim_t n, dim_t c, dim_t h, dim_t w) : n(n), c(c), h(h), w(w) {}
  explicit ShapeNCHW(llvm::ArrayRef<dim_t> dims);
  bool operator==(const ShapeNCHW &o) const {
    return n == o.n && c == o.c && h == o.h && w == o.w;
  }
};

struct ShapeNTHWC {
  dim_t n, t, h, w, c;
  ShapeNTHWC(dim_t n, dim_t t, dim_t h, dim_t w, dim_t c)
      : n(n), t(t), h(h), w(w), c(c) {}
  explicit ShapeNTHWC(llvm::ArrayRef<dim_t> dims);
  bool operator==(const ShapeNTHWC &o) const {
    return n == o.n && t == o.t && h == o.h && w == o.w && c == o.c;
  }
};

struct ShapeNCTHW {
  dim_t n, c, t, h, w;
  ShapeNCTHW(dim_t n, dim_t c, dim_t t, dim_t h, dim_t w)
      : n(n), c(c), t(t), h(h), w(w) {}
  explicit ShapeNCTHW(llvm::ArrayRef<dim_t> dims);
  bool operator==(const ShapeNCTHW &o) const {
    return n == o.n && c == o.c && t == o.t && h == o.h && w == o.w;
  }
};

/// Writes a value of a failed check, or the context it happened in, through
/// verifyReport(). A plain Node prints "In 'name'" (and " From 'function'" when it
/// is in one); a concrete node class prints its whole description.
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
/// "{a, b, c}"; an empty list prints "{}".
void reportContext(llvm::ArrayRef<unsigned> list);
/// "NHWC: {n, h, w, c}" and the like.
void reportContext(const ShapeNHWC &s);
void reportContext(const ShapeNCHW &s);
void reportContext(const ShapeNTHWC &s);
void reportContext(const ShapeNCTHW &s);

void reportNodeDescription(const Node *node);
template <typename NodeTy>
std::enable_if_t<std::is_base_of<Node, NodeTy>::value &&
                 !std::is_same<Node, NodeTy>::value>
reportContext(const NodeTy *node) {
  reportNodeDescription(node);
}

/// Any other value prints through its stream operator.
template <typename T>
std::enable_if_t<!std::is_pointer<T>::value> reportContext(const T &value) {
  std::string text;
  llvm::raw_string_ostream os(text);
  os << value;
  verifyReport(os.str());
}

namespace detail {
/// Message and comparison lines of a failed check.
void reportComparison(const char *msg, const char *compareName);

/// Whether this thread collects summary lines and has room for one more;
/// counts the failure either way.
bool countFailure();
/// Where a check failed, for its summary line.
std::string failurePlace(const Node *node);
std::string failurePlace(const Function *F);
/// Adds "<place>: <msg> (expected LHS <compareName> RHS; LHS: <lhs>, RHS:
/// <rhs>)".
void addFailureLine(const std::string &place, const char *msg,
                    const char *compareName, const std::string &lhs,
                    const std::string &rhs);

/// What reportContext writes for \p value, on one line.
template <typename T> std::string reportText(const T &value) {
  std::string text;
  {
    llvm::raw_string_ostream os(text);
    VerifyReportScope capture(&os);
    reportContext(value);
  }
  for (char &c : text) {
    if (c == '\n') {
      c = ' ';
    }
  }
  return text;
}
} // namespace detail

/// True when \p cmp accepts (\p lhs, \p rhs); otherwise reports the context
/// (when \p context is not null), \p msg and both values where this
/// thread's reports go, adds a summary line when they are collected, and
/// answers false. Nothing is formatted while the check holds.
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
    verifyReport("\n");
  }
  detail::reportComparison(msg, cmp.getCompareName());
  verifyReport("LHS: ");
  reportContext(lhs);
  verifyReport("\nRHS: ");
  reportContext(rhs);
  verifyReport("\n");
  if (detail::countFailure()) {
    detail::addFailureLine(detail::failurePlace(context), msg,
                           cmp.getCompareName(), detail::reportText(lhs),
                           detail::reportText(rhs));
  }
  return false;
}

/// True when \p cmp accepts \p lhs against at least one of \p allowed (an
/// empty list never does). The report puts the short context of \p parent
/// on the message's line and lists every allowed value, each followed by
/// ", ". For element kinds and 64-bit counts.
template <typename T>
std::enable_if_t<std::is_same<T, ElemKind>::value ||
                     std::is_same<T, uint64_t>::value,
                 bool>
expectCompareTrue(const char *msg, const T &lhs, llvm::ArrayRef<T> allowed,
                  const Node *parent,
                  const CompareWithName<T> &cmp = CompareOperatorEqual<T>()) {
  for (const T &v : allowed) {
    if (cmp(lhs, v)) {
      return true;
    }
  }
  if (parent) {
    reportContext(parent);
  }
  detail::reportComparison(msg, cmp.getCompareName());
  verifyReport("LHS: ");
  reportContext(lhs);
  verifyReport("\nRHS: ");
  for (const T &v : allowed) {
    reportContext(v);
    verifyReport(", ");
  }
  verifyReport("\n");
  if (detail::countFailure()) {
    std::string allowedText;
    for (const T &v : allowed) {
      allowedText += detail::reportText(v) + ", ";
    }
    detail::addFailureLine(detail::failurePlace(parent), msg,
                           cmp.getCompareName(), detail::reportText(lhs),
                           allowedText);
  }
  return false;
}

// Check helpers. Each reports through expectCompareTrue with the short
// context of \p parent (which may be null) and answers whether it held.

/// Whole types equal: "Mismatching type".
bool checkSameType(NodeValue a, NodeValue b, const Node *parent);
/// Dimension lists equal (strides not compared): "Mismatching dimensions".
bool checkSameShape(NodeValue a, NodeValue b, const Node *parent);
/// Element kind of \p a is \p kind: "Mismatching element type", after
/// "<prefix>, " in the prefixed forms.
bool checkType(NodeValue a, ElemKind kind, const Node *parent);
bool checkType(llvm::StringRef prefix, NodeValue a, ElemKind kind,
               const Node *parent);
/// Element kind of \p a is one of \p allowed.
bool checkType(NodeValue a, llvm::ArrayRef<ElemKind> allowed,
               const Node *parent);
bool checkType(llvm::StringRef prefix, NodeValue a,
               llvm::ArrayRef<ElemKind> allowed, const Node *parent);
/// Both quantized or both not: "Mismatching isQuantized".
bool checkSameIsQuantized(TypeRef a, TypeRef b, const Node *parent);
/// \p a is not quantized, or has \p scale ("Mismatching scale") and then
/// \p offset ("Mismatching offset").
bool checkNotQuantizedOrSameParams(TypeRef a, float scale, int32_t offset,
                                   const Node *parent);
/// \p a is not quantized, or both are, with equal scales and offsets.
bool checkNotQuantizedOrSameParams(TypeRef a, TypeRef b, const Node *parent);
/// Same element kind, quantized-ness and quantization parameters; all
/// three checks are made and reported.
bool checkTypeIgnoreShape(NodeValue a, NodeValue b, const Node *parent);

} // namespace tarq

#endif // TARQ_GRAPH_VERIFIERHELPER_H
