// The expected reports of the verification rules and the ways the rule
// tests build their nodes: in the test through VerifyRulesFixture, or from
// text arguments through the valid node of each kind (recipes()).

#ifndef TARQ_TESTS_UNITTESTS_VERIFYRULESTESTSUPPORT_H
#define TARQ_TESTS_UNITTESTS_VERIFYRULESTESTSUPPORT_H

#include "TestHelpers.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"

#include "llvm/ADT/ArrayRef.h"

#include "gtest/gtest.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"

namespace test {

constexpr ElemKind f32 = ElemKind::FloatTy;
constexpr ElemKind f16 = ElemKind::Float16Ty;
constexpr ElemKind i8 = ElemKind::Int8QTy;
constexpr ElemKind ui8 = ElemKind::UInt8QTy;
constexpr ElemKind i16 = ElemKind::Int16QTy;
constexpr ElemKind i32 = ElemKind::Int32QTy;
constexpr ElemKind idx32 = ElemKind::Int32ITy;
constexpr ElemKind idx64 = ElemKind::Int64ITy;
constexpr ElemKind boolK = ElemKind::BoolTy;

using List = std::vector<unsigned>;

inline std::string text(const Type &T) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << T;
  return os.str();
}
inline std::string text(TypeRef T) { return text(*T); }
inline std::string text(NodeValue v) { return text(*v.getType()); }

/// One expected report of a failed check: the context line (the verified
/// node's whole description, its short context, the short context of
/// another node, or nothing for a raw text), the message, the comparator's
/// name and both values. One-of reports keep the context on the message's
/// line.
struct Piece {
  enum Context { Short, Full, Other, Raw } context;
  std::string msg, lhs, rhs, op;
  /// The context line of an Other report.
  std::string otherContext;
  bool contextOnMessageLine = false;

  /// The same report in the short context of the storage node \p name,
  /// which has no function.
  Piece in(const std::string &name) const {
    Piece p = *this;
    p.context = Other;
    p.otherContext = "In '" + name + "'";
    return p;
  }
};

inline std::string shortContext(const Node *N) {
  std::string s = "In '" + N->getName().str() + "'";
  if (N->getParent()) {
    s += " From '" + N->getParent()->getName().str() + "'";
  }
  return s;
}

/// Short context of the verified node.
inline Piece S(std::string msg, std::string lhs, std::string rhs,
               std::string op = "Equal") {
  return {Piece::Short, msg, lhs, rhs, op, "", false};
}
/// Whole description of the verified node.
inline Piece D(std::string msg, std::string lhs, std::string rhs,
               std::string op = "Equal") {
  return {Piece::Full, msg, lhs, rhs, op, "", false};
}
/// Short context of another node.
inline Piece At(const Node *other, std::string msg, std::string lhs,
                std::string rhs, std::string op = "Equal") {
  return {Piece::Other, msg, lhs, rhs, op, shortContext(other), false};
}
/// One-of form: short context on the message line, every allowed value
/// followed by ", ".
inline Piece OneOf(std::string msg, std::string lhs, std::string allowed) {
  return {Piece::Short, msg, lhs, allowed, "Equal", "", true};
}
inline Piece Raw(std::string text) {
  return {Piece::Raw, text, "", "", "", "", false};
}

/// The whole text that the reports \p pieces of a check of \p N print.
inline std::string render(const Node *N, const std::vector<Piece> &pieces) {
  std::string out;
  for (const Piece &p : pieces) {
    switch (p.context) {
    case Piece::Raw:
      out += p.msg;
      continue;
    case Piece::Short:
      out += shortContext(N);
      break;
    case Piece::Full:
      out += N->getDebugDesc();
      break;
    case Piece::Other:
      out += p.otherContext;
      break;
    }
    if (!p.contextOnMessageLine) {
      out += "\n";
    }
    out += p.msg + "\nFor comparison `LHS " + p.op + " RHS` with:\nLHS: " +
           p.lhs + "\nRHS: " + p.rhs + "\n";
  }
  return out;
}

enum class Verdict {
  Auto,   // valid exactly when nothing is reported
  Fails,  // invalid, whatever is reported
  Passes, // valid, whatever is reported
};

/// A node and what its rule must print.
struct Case {
  const char *why;
  Node *node;
  std::vector<Piece> report;
  Verdict verdict = Verdict::Auto;
};

/// Verifies the node of every case and compares verdict and reports.
inline void runCases(llvm::ArrayRef<Case> cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.why) + " (" + c.node->getKindName() + ")");
    auto [ok, printed] = verifyCapturing(c.node);
    bool expected = c.verdict == Verdict::Passes ||
                    (c.verdict == Verdict::Auto && c.report.empty());
    EXPECT_EQ(ok, expected);
    EXPECT_EQ(printed, render(c.node, c.report));
  }
}

/// A module with a function "F" and typed values, for rules checked on
/// nodes built in the test.
class VerifyRulesFixture : public ::testing::Test {
protected:
  Module M;
  Function *F = M.createFunction("F");

  TypeRef T(ElemKind k, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
            int32_t offset = 0) {
    return isQuantizedElemKind(k) ? M.uniqueType(k, dims, scale, offset)
                                  : M.uniqueType(k, dims);
  }
  /// A value of that type (quantized kinds with scale 1 and offset 0).
  NodeValue V(ElemKind k, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
              int32_t offset = 0) {
    return M.createPlaceholder(T(k, dims, scale, offset), "v", false);
  }
  template <typename NodeTy> NodeTy *add(NodeTy *N) { return F->addNode(N); }
  /// A node of \p kind with inputs alternating \p a and \p b and typed
  /// results of \p ty.
  Node *sample(Kinded::Kind kind, TypeRef ty, NodeValue a, NodeValue b) {
    return F->addNode(makeSampleNode(kind, "n", ty, a, b));
  }
};

/// The operands and members of one node as text: a type in its text form
/// ("float<2 x 3>"), a list of types separated by ";", a list of numbers
/// separated by ",", a number, or "1"/"0" for a flag.
using Args = std::map<std::string, std::string>;

inline std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) {
    return parts;
  }
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, sep)) {
    parts.push_back(part);
  }
  return parts;
}

inline Type parseType(const std::string &text) {
  auto T = Type::fromString(text);
  EXPECT_TRUE(bool(T)) << text;
  if (!T) {
    ERR_TO_VOID(T.takeError());
    return Type(ElemKind::FloatTy, {1});
  }
  return *T;
}

/// The printed form of the type \p text.
inline std::string T(const std::string &text) { return parseType(text).toString(); }

/// A module and function, and the arguments of the node under test: storage
/// operands become placeholders named after their argument.
struct Ctx {
  Module M;
  Function *F = M.createFunction("main");
  Args args;

  const std::string &at(const std::string &key) const {
    auto it = args.find(key);
    EXPECT_NE(it, args.end()) << "no argument " << key;
    static const std::string none;
    return it == args.end() ? none : it->second;
  }
  bool has(const std::string &key) const { return args.count(key) != 0; }

  TypeRef ty(const std::string &key) { return M.uniqueType(parseType(at(key))); }
  NodeValue v(const std::string &key) {
    return M.createPlaceholder(ty(key), key, false);
  }
  std::vector<NodeValue> vs(const std::string &key) {
    std::vector<NodeValue> values;
    for (const std::string &t : split(at(key), ';')) {
      values.push_back(
          M.createPlaceholder(M.uniqueType(parseType(t)), key, false));
    }
    return values;
  }
  unsigned u(const std::string &key) { return std::stoul(at(key)); }
  int64_t i64(const std::string &key) { return std::stoll(at(key)); }
  float f(const std::string &key) { return std::stof(at(key)); }
  bool b(const std::string &key) { return at(key) == "1"; }
  std::vector<unsigned> ul(const std::string &key) {
    std::vector<unsigned> list;
    for (const std::string &s : split(at(key), ',')) {
      list.push_back(std::stoul(s));
    }
    return list;
  }
  std::vector<float> fl(const std::string &key) {
    std::vector<float> list;
    for (const std::string &s : split(at(key), ',')) {
      list.push_back(std::stof(s));
    }
    return list;
  }
  /// Gives result \p idx of \p N the type of argument \p key, when given:
  /// for results whose type the node copies from an input.
  void retype(Node *N, unsigned idx, const std::string &key) {
    if (has(key)) {
      N->getNthResult(idx).setType(ty(key));
    }
  }
  template <class NodeTy> Node *add(NodeTy *N) { return F->addNode(N); }
};

struct Recipe {
  Args defaults;
  std::function<Node *(Ctx &)> make;
};

/// \p base with the entries of \p more added or replaced.
inline Args with(Args base, const Args &more) {
  for (const auto &kv : more) {
    base[kv.first] = kv.second;
  }
  return base;
}

/// A valid node of every kind whose rules take text arguments, by kind
/// name (VerifyRuleRecipes.cpp).
const std::map<std::string, Recipe> &recipes();

constexpr const char *GE = "GreaterEqual";
constexpr const char *GT = "GreaterThan";
constexpr const char *LE = "LessEqual";
constexpr const char *LT = "Less";
const std::string i8a = "i8[S:0.5 O:0]<2 x 3>";
const std::string i8b = "i8[S:0.25 O:0]<2 x 3>";

/// The helpers' reports.
inline Piece badType(std::string lhs, std::string rhs) {
  return S("Mismatching type", T(lhs), T(rhs));
}
inline Piece badDims(std::string lhs, std::string rhs) {
  return S("Mismatching dimensions", lhs, rhs);
}
inline Piece badKind(std::string lhs, std::string rhs) {
  return S("Mismatching element type", lhs, rhs);
}
inline Piece badIndexKind(std::string lhs) {
  return OneOf("Mismatching element type", lhs, "index64, index32, ");
}
inline Piece badQuantized(std::string lhs, std::string rhs) {
  return S("Mismatching isQuantized", lhs, rhs);
}

/// The valid node of \p kind with \p changes applied to its arguments.
inline Node *makeRecipeNode(Ctx &ctx, const std::string &kind,
                            const Args &changes) {
  auto it = recipes().find(kind);
  EXPECT_NE(it, recipes().end()) << kind;
  if (it == recipes().end()) {
    return nullptr;
  }
  ctx.args = with(it->second.defaults, changes);
  return it->second.make(ctx);
}

/// A node of \p kind with \p changes applied to its valid arguments, and
/// the reports its verification must print (none for a silent failure).
struct RecipeCase {
  const char *kind;
  Args changes;
  std::vector<Piece> reports;
};

/// Each case's node fails verification with exactly its reports.
inline void runRecipeCases(const std::vector<RecipeCase> &cases) {
  for (const RecipeCase &c : cases) {
    std::string what = c.kind;
    for (const auto &kv : c.changes) {
      what += " " + kv.first + "=" + kv.second;
    }
    SCOPED_TRACE(what);
    Ctx ctx;
    Node *N = makeRecipeNode(ctx, c.kind, c.changes);
    ASSERT_NE(N, nullptr);
    auto [valid, printed] = verifyCapturing(N);
    EXPECT_FALSE(valid);
    EXPECT_EQ(printed, render(N, c.reports));
  }
}

/// Each case's node verifies silently.
inline void runPassingRecipeCases(
    const std::vector<std::pair<const char *, Args>> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    Ctx ctx;
    Node *N = makeRecipeNode(ctx, c.first, c.second);
    ASSERT_NE(N, nullptr);
    auto [valid, printed] = verifyCapturing(N);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(valid);
  }
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_VERIFYRULESTESTSUPPORT_H
