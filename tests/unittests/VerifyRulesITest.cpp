/*
 * Builds single graph nodes with deliberately right or wrong operands, runs their verification and
 * compares both the verdict and the exact text written to stderr. Each rule test fills a table of
 * cases through small factory lambdas that differ from a valid node in a few chosen places, then
 * hands the table to one runner. The runner captures stderr around a node's verification and
 * compares it with text rebuilt from a list of expected report pieces, so order, wording and
 * context of the reports all count. Two tests call the comparison and check helpers directly in
 * the same manner, and the last verifies a whole valid function. A fixture owns the module and
 * function in which the nodes live.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

constexpr ElemKind f32 = ElemKind::FloatTy;
constexpr ElemKind f16 = ElemKind::Float16Ty;
constexpr ElemKind i8 = ElemKind::Int8QTy;
constexpr ElemKind ui8 = ElemKind::UInt8QTy;
constexpr ElemKind i16 = ElemKind::Int16QTy;
// i32 is the quantized 32-bit kind and idx32 the plain integer one below. They print differently
// too, "i32" against "index32", so swapping them changes both the rule under test and the expected
// text.
constexpr ElemKind i32 = ElemKind::Int32QTy;
constexpr ElemKind idx32 = ElemKind::Int32ITy;
constexpr ElemKind idx64 = ElemKind::Int64ITy;
constexpr ElemKind boolK = ElemKind::BoolTy;

using Dims = std::vector<dim_t>;
using List = std::vector<unsigned>;

// Prints through the type's own stream operator, so expected strings follow any change in how
// types are written. The two overloads below forward here, which lets a table name a type, a type
// reference or a value alike.
std::string text(const Type &T) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << T;
  return os.str();
}
std::string text(TypeRef T) { return text(*T); }
std::string text(NodeValue v) { return text(*v.getType()); }

/// One expected report of a failed check.
struct Piece {
  // Selects what render puts before the message: Short and Full describe the verified node, Other
  // describes the node in the last field, OneOf joins context and message on one line, and Raw
  // prints the message alone.
  enum Context { Short, Full, Other, OneOf, Raw } context;
  // For OneOf, rhs holds the whole list of allowed values as one string. For Raw everything but
  // msg stays empty and is ignored.
  std::string msg, lhs, rhs, op;
  // Must be set for Other, since render passes it straight to shortContext, which dereferences it.
  // The remaining contexts leave it null.
  const Node *other = nullptr;
};

/// Short context of the verified node.
Piece S(std::string msg, std::string lhs, std::string rhs,
        std::string op = "Equal") {
  return {Piece::Short, msg, lhs, rhs, op};
}
/// Whole description of the verified node.
Piece D(std::string msg, std::string lhs, std::string rhs,
        std::string op = "Equal") {
  return {Piece::Full, msg, lhs, rhs, op};
}
/// Short context of another node.
Piece At(const Node *other, std::string msg, std::string lhs, std::string rhs,
         std::string op = "Equal") {
  // The other node goes last because the aggregate is filled in field order, with op before it.
  return {Piece::Other, msg, lhs, rhs, op, other};
}
/// One-of form: short context on the message line, every allowed value
/// followed by ", ".
Piece OneOf(std::string msg, std::string lhs, std::string allowed) {
  // The allowed string is copied into the RHS line as it is, so it has to carry its own trailing
  // separator, as in "index64, index32, ".
  return {Piece::OneOf, msg, lhs, allowed, "Equal"};
}
// The text is emitted without an added newline or comparison lines, for rules that write a bare
// note.
Piece Raw(std::string text) { return {Piece::Raw, text, "", "", ""}; }

// Gives for example "In 'add' From 'F'", or "In 'loose'" for a node without a parent. No newline
// is added, because the one-of form continues on the same line and the other forms append their
// own.
std::string shortContext(const Node *N) {
  std::string s = "In '" + N->getName().str() + "'";
  // Placeholders and nodes that were not added to a function may have no parent to name, so the
  // second half is conditional.
  if (N->getParent()) {
    s += " From '" + N->getParent()->getName().str() + "'";
  }
  return s;
}

// Joins the pieces in the order given, which must be the order in which the rule makes its checks.
// An empty list renders as an empty string, meaning that nothing may be printed.
std::string render(const Node *N, const std::vector<Piece> &pieces) {
  std::string out;
  for (const Piece &p : pieces) {
    switch (p.context) {
    case Piece::Raw:
      out += p.msg;
      // Continues the loop over the pieces, not just the switch, and so skips the comparison lines
      // appended after it.
      continue;
    case Piece::Short:
      out += shortContext(N) + "\n";
      break;
    case Piece::Full:
      out += N->getDebugDesc() + "\n";
      break;
    case Piece::Other:
      out += shortContext(p.other) + "\n";
      break;
    case Piece::OneOf:
      // Without a newline here the message is glued to the context, giving "In 'add' From 'F'm"
      // for the message "m". That is the form the one-of comparison prints.
      out += shortContext(N);
      break;
    }
    // A piece with message "m", values "3" and "2" and op "LessEqual" becomes the message line,
    // then "For comparison `LHS LessEqual RHS` with:", "LHS: 3" and "RHS: 2", each ended by a
    // newline.
    out += p.msg + "\nFor comparison `LHS " + p.op + " RHS` with:\nLHS: " +
           p.lhs + "\nRHS: " + p.rhs + "\n";
  }
  return out;
}

// Separates the return value from the printed text. Auto ties the two together; the other values
// serve rules that refuse a node without printing, or print a note and still accept it.
enum class Verdict {
  Auto,   // valid exactly when nothing is reported
  Fails,  // invalid, whatever is reported
  Passes, // valid, whatever is reported
};

/// A node and what its rule must print.
struct Case {
  // Shown in the trace of a failing expectation. The pointer is not copied into a string, so it
  // has to point at text that outlives the table, such as a literal.
  const char *why;
  // Not owned by the case; the factories add the nodes to the fixture's function before the table
  // is run.
  Node *node;
  std::vector<Piece> report;
  Verdict verdict = Verdict::Auto;
};

// Returns the verdict together with everything written to stderr meanwhile. Google Test allows one
// stderr capture at a time, so a caller must not already have one open.
std::pair<bool, std::string> verifyCapturing(const Node *N) {
  testing::internal::CaptureStderr();
  bool ok = N->verify();
  // Pushes out whatever the LLVM stream may still hold before the capture is read; text arriving
  // later would be missing here and could show up in the next case.
  llvm::errs().flush();
  return {ok, testing::internal::GetCapturedStderr()};
}

// Verifies each case's node on its own rather than the function that holds it, so invalid nodes
// can share one function. The expectations do not abort, so one failing case still lets the
// following ones run, and the trace names the case and the node kind.
void runCases(llvm::ArrayRef<Case> cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.why) + " (" + c.node->getKindName() + ")");
    auto [ok, printed] = verifyCapturing(c.node);
    // With Auto, an empty report expects true and a report with one or more pieces expects false.
    // Passes expects true and Fails expects false whatever the report holds.
    bool expected = c.verdict == Verdict::Passes ||
                    (c.verdict == Verdict::Auto && c.report.empty());
    EXPECT_EQ(ok, expected);
    // Compares the whole text, so an additional, missing or reordered report fails the case even
    // when the verdict is right.
    EXPECT_EQ(printed, render(c.node, c.report));
  }
}

// Google Test constructs a new fixture for each test, so the module, its types and the function F
// are not shared between tests.
class VerifyRulesI : public ::testing::Test {
protected:
  Module M;
  // Declared after M because its initializer uses M; members are initialized in declaration order.
  // The name "F" appears in the expected contexts as "From 'F'".
  Function *F = M.createFunction("F");

  TypeRef T(ElemKind k, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
            int32_t offset = 0) {
    // Scale and offset are passed on for quantized kinds and dropped for the others, so callers
    // can give one list of arguments whatever the kind.
    return isQuantizedElemKind(k) ? M.uniqueType(k, dims, scale, offset)
                                  : M.uniqueType(k, dims);
  }
  /// A value of that type (quantized kinds with scale 1 and offset 0).
  NodeValue V(ElemKind k, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
              int32_t offset = 0) {
    // Makes a new placeholder on each call, so two calls give two distinct nodes even for equal
    // types. Tests that expect a report in an operand's own context therefore keep the value in a
    // variable.
    return M.createPlaceholder(T(k, dims, scale, offset), "v", false);
  }
  // Hands back the concrete node class, not the base, which the comparison helpers use to choose
  // between the short and the whole description.
  template <typename NodeTy> NodeTy *add(NodeTy *N) { return F->addNode(N); }
  /// A node of \p kind with inputs alternating \p a and \p b and typed
  /// results of \p ty.
  Node *sample(Kinded::Kind kind, TypeRef ty, NodeValue a, NodeValue b) {
    // With a and b alternating over the inputs, a kind with four inputs receives a, b, a, b. The
    // expected reports for the gradient kinds rely on this order.
    return F->addNode(makeSampleNode(kind, "n", ty, a, b));
  }
};

// ---------------------------------------------------------------------------
// Reports and comparison helpers.

TEST_F(VerifyRulesI, ComparisonReportsNameTheirComparatorAndValues) {
  Node *N = add(new AddNode("add", T(f32, {2}), V(f32, {2}), V(f32, {2})));
  // Built on the stack and never added to F, so it has no parent. It reuses the first input of the
  // other node for both operands.
  AddNode loose("loose", T(f32, {2}), N->getNthInput(0), N->getNthInput(0));
  // The static type of the context argument picks the report form: through a Node pointer the
  // short context is printed, through an AddNode pointer the whole description. Hence this
  // variable of the base type.
  const Node *plain = N;
  // A typed null, so that the call still resolves to the node form; the report then starts
  // directly with the message.
  const Node *noParent = nullptr;
  testing::internal::CaptureStderr();
  // Holding checks print nothing, with or without a parent.
  EXPECT_TRUE(expectCompareTrue("x", 1u, 1u, plain));
  EXPECT_TRUE(expectCompareTrue("x", 1u, 1u, noParent));
  // Positive and negative zero compare equal as floats, so this check has to hold although their
  // bit patterns differ.
  EXPECT_TRUE(expectCompareTrue("x", 0.0f, -0.0f, plain));
  // The one-of form holds as soon as one listed value matches, here the second.
  EXPECT_TRUE(expectCompareTrue("x", ElemKind::Int8QTy, {f32, i8}, plain));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char *why;
    // The calls are stored and run later, each inside its own capture, while the expected strings
    // are built at once with the table. The lambdas refer to locals of this test, which outlive
    // the table.
    std::function<bool()> check;
    std::string report;
  } cases[] = {
      {"null parent starts with the message",
       [&] { return expectCompareTrue("m", 1u, 2u, noParent); },
       "m\nFor comparison `LHS Equal RHS` with:\nLHS: 1\nRHS: 2\n"},
      {"plain node: short context",
       [&] {
         // 3 <= 2 is false, so the report shows LessEqual with both values. The casts give the
         // operands the type the comparator is instantiated for.
         return expectCompareTrue("m", uint64_t(3), uint64_t(2), plain,
                                  CompareOperatorLessEqual<uint64_t>());
       },
       "In 'add' From 'F'\nm\nFor comparison `LHS LessEqual RHS` with:\n"
       "LHS: 3\nRHS: 2\n"},
      {"node outside a function",
       [&] {
         const Node *l = &loose;
         return expectCompareTrue("m", 1, 2, l,
                                  CompareOperatorGreaterThan<int>());
       },
       "In 'loose'\nm\nFor comparison `LHS GreaterThan RHS` with:\nLHS: 1\n"
       "RHS: 2\n"},
      {"function parent",
       [&] {
         // Booleans are printed as 0 and 1. The cast makes F a pointer to const, and a function as
         // context yields "From 'F'" with no "In" part.
         return expectCompareTrue("m", false, true,
                                  static_cast<const Function *>(F));
       },
       "From 'F'\nm\nFor comparison `LHS Equal RHS` with:\nLHS: 0\nRHS: 1\n"},
      {"concrete class: whole description",
       [&] {
         return expectCompareTrue("m", 2u, 1u, llvm::cast<AddNode>(N),
                                  CompareOperatorLess<unsigned>());
       },
       N->getDebugDesc() +
           "\nm\nFor comparison `LHS Less RHS` with:\nLHS: 2\nRHS: 1\n"},
      {"NaN never equals itself",
       [&] { return expectCompareTrue("m", nan, nan, noParent); },
       "m\nFor comparison `LHS Equal RHS` with:\nLHS: nan\nRHS: nan\n"},
      {"floats in exponent form, infinities as INF",
       [&] {
         // Both infinities are expected as "INF", so the minus sign of the left value does not
         // show up in the text.
         return expectCompareTrue("m", -inf, 0.5f, noParent,
                                  CompareOperatorGreaterEqual<float>());
       },
       "m\nFor comparison `LHS GreaterEqual RHS` with:\nLHS: INF\n"
       "RHS: 5.000000e-01\n"},
      {"element kinds and lists",
       [&] {
         // The results are joined with &= on purpose: && would stop at the first false, and the
         // second report would not be printed.
         bool ok = expectCompareTrue("k", f16, boolK, noParent);
         ok &= expectCompareTrue("l", llvm::ArrayRef<unsigned>(),
                                 llvm::ArrayRef<unsigned>({1, 2}), noParent);
         return ok;
       },
       "k\nFor comparison `LHS Equal RHS` with:\nLHS: float16\nRHS: bool\n"
       "l\nFor comparison `LHS Equal RHS` with:\nLHS: {}\nRHS: {1, 2}\n"},
      {"shape records print their layout",
       [&] {
         // Each pair differs in at least one entry, so four reports are expected in this order.
         // The records are built once from separate numbers and once from a list of dims, and both
         // must print with their layout name first.
         bool ok = expectCompareTrue("s", ShapeNHWC(1, 2, 3, 4),
                                     ShapeNHWC(Dims{1, 2, 3, 5}), noParent);
         ok &= expectCompareTrue("s", ShapeNCHW(1, 2, 3, 4),
                                 ShapeNCHW(4, 3, 2, 1), noParent);
         ok &= expectCompareTrue("s", ShapeNTHWC(1, 2, 3, 4, 5),
                                 ShapeNTHWC(Dims{1, 2, 3, 4, 6}), noParent);
         ok &= expectCompareTrue("s", ShapeNCTHW(1, 2, 3, 4, 5),
                                 ShapeNCTHW(5, 4, 3, 2, 1), noParent);
         return ok;
       },
       "s\nFor comparison `LHS Equal RHS` with:\nLHS: NHWC: {1, 2, 3, 4}\n"
       "RHS: NHWC: {1, 2, 3, 5}\n"
       "s\nFor comparison `LHS Equal RHS` with:\nLHS: NCHW: {1, 2, 3, 4}\n"
       "RHS: NCHW: {4, 3, 2, 1}\n"
       "s\nFor comparison `LHS Equal RHS` with:\nLHS: NTHWC: {1, 2, 3, 4, 5}\n"
       "RHS: NTHWC: {1, 2, 3, 4, 6}\n"
       "s\nFor comparison `LHS Equal RHS` with:\nLHS: NCTHW: {1, 2, 3, 4, 5}\n"
       "RHS: NCTHW: {5, 4, 3, 2, 1}\n"},
      {"one-of: context on the message line, trailing separators",
       [&] {
         // float16 is in neither place of the list, so every candidate is printed, each followed
         // by a separator, including the last.
         return expectCompareTrue("m", f16, {idx64, idx32}, plain);
       },
       "In 'add' From 'F'm\nFor comparison `LHS Equal RHS` with:\n"
       "LHS: float16\nRHS: index64, index32, \n"},
      {"one-of against nothing fails",
       [&] {
         // With an empty list there is nothing to match, so the check fails rather than holding
         // trivially, and the RHS line ends after its space.
         return expectCompareTrue("m", uint64_t(0),
                                  llvm::ArrayRef<uint64_t>(), noParent);
       },
       "m\nFor comparison `LHS Equal RHS` with:\nLHS: 0\nRHS: \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.check());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
}

TEST_F(VerifyRulesI, CheckHelpersCompareTypesShapesAndQuantization) {
  const Node *P = add(new AddNode("p", T(f32, {2}), V(f32, {2}), V(f32, {2})));
  TypeRef dense = T(f32, {2, 3});
  // Has the dims of the dense type plus an extra {32, 1} layout argument. The first two cases use
  // it to show that the full type comparison sees this difference while the shape comparison does
  // not.
  TypeRef padded = M.uniqueTypeWithNewShape(dense, {2, 3}, {32, 1});
  NodeValue a = V(f32, {2, 3});
  NodeValue pad = M.createPlaceholder(padded, "pad", false);
  // Serves as the base for the two values below: the first changes the offset from 3 to 4, the
  // second also halves the scale. That lets the cases tell which parameter is compared first.
  NodeValue q = V(i8, {2, 3}, 0.5f, 3);
  NodeValue qOffset = V(i8, {2, 3}, 0.5f, 4);
  NodeValue qBoth = V(i8, {2, 3}, 0.25f, 4);
  NodeValue fusedA = V(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 0);
  // Built from an explicit Type with scale 7 and offset 2, against scale 1 and offset 0 above. The
  // type check must still hold, as these parameters do not count for this fused kind.
  NodeValue fusedB = M.createPlaceholder(
      M.uniqueType(Type(ElemKind::UInt8FusedQTy, {2, 16}, 7.0f, 2)), "fb",
      false);
  const std::string ctx = "In 'p' From 'F'\n";
  // Builds the usual report of an equality check in the context of node p, so the entries below
  // give just a message and two values. The one-of entry writes its text out because its context
  // line has no newline.
  auto rep = [&](const std::string &msg, const std::string &lhs,
                 const std::string &rhs) {
    return ctx + msg + "\nFor comparison `LHS Equal RHS` with:\nLHS: " + lhs +
           "\nRHS: " + rhs + "\n";
  };
  const struct {
    const char *why;
    std::function<bool()> check;
    // Kept apart from the report so that both the return value and the text are checked, for
    // holding and failing calls alike.
    bool holds;
    std::string report;
  } cases[] = {
      {"padding makes types differ", [&] { return checkSameType(a, pad, P); },
       false, rep("Mismatching type", text(a), text(pad))},
      {"padding keeps the shape", [&] { return checkSameShape(a, pad, P); },
       true, ""},
      {"shapes differ",
       [&] { return checkSameShape(a, V(f32, {3, 2}), P); }, false,
       rep("Mismatching dimensions", "{2, 3}", "{3, 2}")},
      {"fused types ignore scale and offset",
       [&] { return checkSameType(fusedA, fusedB, P); }, true, ""},
      {"i8 types compare offsets",
       [&] { return checkSameType(q, qOffset, P); }, false,
       rep("Mismatching type", text(q), text(qOffset))},
      {"element kind", [&] { return checkType(a, i8, P); }, false,
       rep("Mismatching element type", "float", "i8")},
      {"empty prefix", [&] { return checkType("", a, i8, P); }, false,
       rep(", Mismatching element type", "float", "i8")},
      {"prefixed one-of",
       [&] { return checkType("Pre", a, {idx32, boolK}, P); }, false,
       "In 'p' From 'F'Pre, Mismatching element type\nFor comparison "
       "`LHS Equal RHS` with:\nLHS: float\nRHS: index32, bool, \n"},
      {"one-of holds", [&] { return checkType(q, {f32, i8}, P); }, true, ""},
      {"float against quantized passes",
       [&] {
         // The rule looks at the first type: when that is not quantized, the second may be
         // anything. The next case swaps the two and must fail.
         return checkNotQuantizedOrSameParams(a.getType(), q.getType(), P);
       },
       true, ""},
      {"quantized against float",
       [&] {
         return checkNotQuantizedOrSameParams(q.getType(), a.getType(), P);
       },
       false, rep("Mismatching isQuantized", "1", "0")},
      {"scale reported before offset, offset then not compared",
       [&] {
         // Scale 0.5 against 0.25 and offset 3 against 4 both differ, yet a single report is
         // expected: the offset is not looked at once the scales disagree.
         return checkNotQuantizedOrSameParams(q.getType(), qBoth.getType(),
                                              P);
       },
       false, rep("Mismatching scale", "5.000000e-01", "2.500000e-01")},
      {"offset",
       [&] {
         // Uses the form that takes a scale and an offset instead of a second type. The scales are
         // both 0.5, so the comparison reaches the offsets, 3 against 4.
         return checkNotQuantizedOrSameParams(q.getType(), 0.5f, 4, P);
       },
       false, rep("Mismatching offset", "3", "4")},
      {"i8 against float: three reports",
       [&] { return checkTypeIgnoreShape(q, a, P); }, false,
       rep("Mismatching element type", "i8", "float") +
           rep("Mismatching isQuantized", "1", "0") +
           rep("Mismatching isQuantized", "1", "0")},
      {"float against i8: two reports",
       [&] { return checkTypeIgnoreShape(a, q, P); }, false,
       rep("Mismatching element type", "float", "i8") +
           rep("Mismatching isQuantized", "0", "1")},
      {"quantized-ness", [&] {
         // Compares the two flags in either direction, so float against i8 fails here although
         // checkNotQuantizedOrSameParams accepts the same pair.
         return checkSameIsQuantized(a.getType(), q.getType(), P);
       },
       false, rep("Mismatching isQuantized", "0", "1")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.check(), c.holds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
}

// ---------------------------------------------------------------------------
// Convolution, padding and pooling.

struct ConvParams {
  // The defaults describe a valid NHWC convolution, and a case edits only what it wants to break.
  // Height and width follow from (5 + 1 + 1 - 3) / 2 + 1 = 3, and the 4 output channels match the
  // first filter dim and the bias.
  ElemKind in = f32, filter = f32, bias = f32, result = f32;
  Dims inDims{1, 5, 5, 3}, filterDims{4, 3, 3, 3}, biasDims{4},
      resultDims{1, 3, 3, 4};
  // The height uses pads 0 and 2 and the width pads 1 and 3, as the cases with a too small buffer
  // show by clearing one pair at a time.
  List K{3, 3}, S{2, 2}, P{1, 1, 1, 1}, D{1, 1};
  unsigned group = 1;
  ConvolutionLayout layout = NHWC;
};

TEST_F(VerifyRulesI, ConvolutionRules) {
  using Edit = llvm::function_ref<void(ConvParams &)>;
  // Starts from fresh defaults for each case, so edits do not leak from one to the next. The
  // function_ref does not own the lambda, which is fine because it is called before this
  // expression ends.
  auto conv = [&](Edit edit) {
    ConvParams p;
    edit(p);
    return add(new ConvolutionNode(
        "conv", T(p.result, p.resultDims), V(p.in, p.inDims),
        V(p.filter, p.filterDims), V(p.bias, p.biasDims), p.K, p.S, p.P,
        p.group, p.D, p.layout, FusedActivation::NONE, {}));
  };
  // The original output and the incoming gradient are passed separately, so a case can make their
  // types disagree. With equal types the incoming gradient stands in for the output in the
  // geometry checks.
  auto grad = [&](NodeValue original, NodeValue incoming) {
    ConvParams p;
    return add(new ConvolutionGradNode(
        "grad", V(f32, p.inDims), V(f32, p.filterDims), V(f32, p.biasDims),
        original, incoming, p.K, p.S, p.P, p.group, p.D, NHWC,
        FusedActivation::NONE, {}));
  };
  // An i8 gradient in NCHW with an i16 bias: the NCHW form checks the
  // bias kind.
  NodeValue nchwIncoming = V(i8, {1, 4, 3, 3});
  ConvParams q;
  // The filter dims {4, 3, 3, 3} read the same in NHWC and NCHW order because the last three are
  // equal. With the input and gradient laid out as NCHW, the i16 bias is the one thing left to
  // report.
  Node *nchwGrad = add(new ConvolutionGradNode(
      "grad", V(i8, {1, 3, 5, 5}), V(i8, q.filterDims), V(i16, q.biasDims),
      nchwIncoming, nchwIncoming, q.K, q.S, q.P, 1, q.D, NCHW,
      FusedActivation::NONE, {}));
  // Its height is 4 where the window gives 3. Used as both original output and incoming gradient,
  // it passes the type comparison and reaches the geometry check.
  NodeValue badIncoming = V(f32, {1, 4, 3, 4});
  NodeValue outGrad = V(f32, {1, 3, 3, 4});
  const Case cases[] = {
      {"valid", conv([](ConvParams &) {}), {}},
      {"dilation 2 shrinks the output",
       conv([](ConvParams &p) {
         // Dilation 2 stretches the kernel from 3 to 2 * (3 - 1) + 1 = 5, so each side becomes (5
         // + 2 - 5) / 2 + 1 = 2.
         p.D = {2, 2};
         p.resultDims = {1, 2, 2, 4};
       }),
       {}},
      {"height",
       conv([](ConvParams &p) { p.resultDims = {1, 4, 3, 4}; }),
       {S("Invalid output dimension H", "4", "3")}},
      {"batch, width and channels",
       conv([](ConvParams &p) {
         // Three independent faults in one node: batch 2 against 1, width 4 against 3, and 4
         // output channels over 3 groups, which is reported as the remainder 1 against 0. The
         // filter depth is 3 / 3 = 1, so the filter itself matches.
         p.resultDims = {2, 3, 4, 4};
         p.group = 3;
         p.filterDims = {4, 3, 3, 1};
       }),
       {S("Invalid output dimension N", "2", "1"),
        S("Invalid output dimension W", "4", "3"),
        S("Invalid output dimension C", "1", "0")}},
      {"groups that do not divide the channels",
       conv([](ConvParams &p) {
         // 3 input channels over 2 groups leave a remainder of 1. Filter depth 1 equals 3 / 2 in
         // integer division and the 4 output channels divide evenly, so no second report follows.
         p.group = 2;
         p.filterDims = {4, 3, 3, 1};
       }),
       {S("channels number must be divisible by groups", "1", "0")}},
      {"padded height below the kernel, every later check still made",
       conv([](ConvParams &p) {
         // Clearing pads 0 and 2 leaves a height of 1 under a kernel of 3. The rule goes on and
         // reports the output height against 0, which is (1 - 3) / 2 + 1.
         p.inDims = {1, 1, 5, 3};
         p.P = {0, 1, 0, 1};
         p.resultDims = {1, 2, 3, 4};
       }),
       {S("buffer height too small for selected stride", "1", "3",
          "GreaterEqual"),
        S("Invalid output dimension H", "2", "0")}},
      {"width below the kernel",
       conv([](ConvParams &p) {
         // The mirror of the previous case for the width, but the result width is already 0, so
         // only the buffer report is expected.
         p.inDims = {1, 5, 1, 3};
         p.P = {1, 0, 1, 0};
         p.resultDims = {1, 3, 0, 4};
       }),
       {S("buffer width too small for selected stride", "1", "3",
          "GreaterEqual")}},
      {"dilation longer than the strides",
       conv([](ConvParams &p) { p.D = {1, 1, 1}; }),
       {S("Dilation should have same length as Stride", "3", "2")}},
      {"dilation too short to read stops",
       conv([](ConvParams &p) { p.D = {1}; }),
       {S("Dilation should have same length as Stride", "1", "2")}},
      {"filter and bias",
       conv([](ConvParams &p) {
         // The expected filter shape is made from the output channels, the kernel and the input
         // channels per group, giving {4, 3, 3, 3}. Filter and bias are reported independently of
         // each other.
         p.filterDims = {4, 3, 3, 2};
         p.biasDims = {3};
       }),
       {S("Invalid filter dimensions", "{4, 3, 3, 2}", "{4, 3, 3, 3}"),
        S("Invalid bias dimensions", "{3}", "{4}")}},
      {"element kinds",
       conv([](ConvParams &p) {
         // Result and filter are each compared with the float input, giving two like reports. The
         // i32 bias is refused because a float input wants a float bias.
         p.filter = f16;
         p.bias = i32;
         p.result = f16;
       }),
       {S("Mismatching element type", "float", "float16"),
        S("Mismatching element type", "float", "float16"),
        S("Mismatching element type", "i32", "float")}},
      {"i8 input takes an i32 bias",
       conv([](ConvParams &p) {
         p.in = p.filter = p.result = i8;
         p.bias = i32;
       }),
       {}},
      {"i8 input refuses an i16 bias",
       conv([](ConvParams &p) {
         // The allowed bias kinds are tested as one condition that is compared with true, hence
         // the values 0 and 1 instead of kind names.
         p.in = p.filter = p.result = i8;
         p.bias = i16;
       }),
       {S("Bias type should be float, Int8 or Int32 for Conv", "0", "1")}},
      {"float16 input: bias kind free",
       conv([](ConvParams &p) {
         // The bias kind is not restricted for a float16 input, so the i16 bias refused in the
         // case above passes here.
         p.in = p.filter = p.result = f16;
         p.bias = i16;
       }),
       {}},
      {"NCHW reads channels second",
       conv([](ConvParams &p) {
         // In NCHW the channel count comes from dim 1, so the 2 channels move the filter depth to
         // its second place, {4, 2, 3, 3}. The spatial sizes stay at 5 in and 3 out.
         p.layout = NCHW;
         p.inDims = {1, 2, 5, 5};
         p.filterDims = {4, 2, 3, 3};
         p.resultDims = {1, 4, 3, 3};
       }),
       {}},
      {"NCHW filter in NHWC order",
       conv([](ConvParams &p) {
         // The filter keeps its channels last while the layout wants them second, so the shapes
         // differ although the number of elements is the same.
         p.layout = NCHW;
         p.inDims = {1, 2, 5, 5};
         p.filterDims = {4, 3, 3, 2};
         p.resultDims = {1, 4, 3, 3};
       }),
       {S("Invalid filter dimensions", "{4, 3, 3, 2}", "{4, 2, 3, 3}")}},
      {"operands too short to read",
       conv([](ConvParams &p) {
         // Every list here is too short, or holds a zero that would be used as a divisor. The rule
         // reports all of these and makes no geometry check afterwards. Strides has two entries,
         // so only its zero is reported.
         p.inDims = {5, 5, 3};
         p.K = {3};
         p.S = {0, 2};
         p.P = {1, 1};
         p.group = 0;
       }),
       {S("Input must be a 4D tensor", "3", "4"),
        S("Kernels must hold one entry per spatial dimension", "1", "2"),
        S("Pads must hold two entries per spatial dimension", "2", "4"),
        S("Strides must not be zero", "0", "0", "GreaterThan"),
        S("Group must not be zero", "0", "0", "GreaterThan")}},
      {"result too short",
       conv([](ConvParams &p) {
         // Result rank and stride count are tested among the same opening checks, so both are
         // reported and nothing about the sizes follows.
         p.resultDims = {3, 3, 4};
         p.S = {2, 2, 2};
       }),
       {S("Result must be a 4D tensor", "3", "4"),
        S("Strides must hold one entry per spatial dimension", "3", "2")}},
      {"gradient", grad(outGrad, outGrad), {}},
      {"gradient: incoming value of another type",
       grad(V(f16, {1, 3, 3, 4}), outGrad),
       {S("Mismatching type", text(T(f16, {1, 3, 3, 4})),
          text(outGrad))}},
      {"gradient: geometry in the incoming gradient's context",
       grad(badIncoming, badIncoming),
       {At(badIncoming.getNode(), "Invalid output dimension H", "4", "3")}},
      {"gradient: NCHW checks the bias kind", nchwGrad,
       {At(nchwIncoming.getNode(),
           "Bias type should be float, Int8 or Int32 for Conv", "0", "1")}},
  };
  runCases(cases);
}

TEST_F(VerifyRulesI, OtherConvolutionRules) {
  // Channelwise quantized: i8 data, per-channel float scales and index32
  // offsets for filter and bias.
  auto cwq = [&](Dims in, Dims filter, Dims result, List K, List S, List P,
                 List D, ElemKind biasKind = i32, dim_t filterScales = 4) {
    // The last result dim is the output channel count. It sizes the bias and the remaining
    // per-channel vectors, so only the filter scales, with a size of their own, can be off on
    // request.
    dim_t c = result.back();
    return add(new ChannelwiseQuantizedConvolutionNode(
        "cwq", T(i8, result), V(i8, in), V(i8, filter), V(biasKind, {c}),
        V(f32, {filterScales}), V(idx32, {c}), V(f32, {c}), V(idx32, {c}),
        K, S, P, 1, D, FusedActivation::NONE, {}));
  };
  // Gives each of the four per-channel vectors a different fault: 2-D filter scales, index64
  // filter offsets, float16 bias scales and bias offsets without dims. Kinds are reported first,
  // then ranks, then counts. A count is the first dim, so {2, 2} counts as 2 and {} as 0.
  Node *bad1D = add(new ChannelwiseQuantizedConvolutionNode(
      "cwq", T(i8, {1, 3, 3, 4}), V(i8, {1, 5, 5, 3}), V(i8, {4, 3, 3, 3}),
      V(i32, {4}), V(f32, {2, 2}), V(idx64, {4}), V(f16, {4}),
      V(idx32, {}), {3, 3}, {2, 2}, {1, 1, 1, 1}, 1, {1, 1},
      FusedActivation::NONE, {}));
  // The input is {1, 3, 3, 2} with kernel 3 and no pads, so stride 2 gives (3 - 1) * 2 + 3 = 7 per
  // side. The size check asks for at least that much, which is why a height of 8 passes.
  auto transposed = [&](Dims result, Dims filter, Dims bias, List S,
                        unsigned group = 1) {
    return add(new ConvTransposeNode("convT", T(f32, result),
                                     V(f32, {1, 3, 3, 2}), V(f32, filter),
                                     V(f32, bias), {3, 3}, S, {0, 0, 0, 0},
                                     group, {1, 1}));
  };
  // With kernel 3, stride 1 and no pads, an input of 3 frames and 5 by 5 pixels gives 1 frame and
  // 3 by 3. The filter holds 4 output channels first and 2 input channels last.
  auto conv3D = [&](Dims in, Dims result, List P, ElemKind biasKind = f32,
                    ElemKind kind = f32) {
    return add(new Convolution3DNode(
        "conv3D", T(kind, result), V(kind, in), V(kind, {4, 3, 3, 3, 2}),
        V(biasKind, {4}), {3, 3, 3}, {1, 1, 1}, P, 1));
  };
  // Six zeros, two for each of the three spatial dims. The case with a 2-D window passes four
  // instead and must stop at the length check.
  const List P6(6, 0);
  NodeValue g3 = V(f32, {1, 1, 3, 3, 4});
  // Claims 2 frames where the window gives 1. The gradient case expects that report in the context
  // of this placeholder, not of the gradient node.
  NodeValue g3bad = V(f32, {1, 2, 3, 3, 4});
  auto grad3D = [&](NodeValue incoming) {
    return add(new Convolution3DGradNode(
        "grad3D", V(f32, {1, 3, 5, 5, 2}), V(f32, {4, 3, 3, 3, 2}),
        V(f32, {4}), incoming, incoming, {3, 3, 3}, {1, 1, 1}, P6, 1));
  };
  // In the transposed case with strides {2, 4} the width should reach (3 - 1) * 4 + 3 = 11, and 4
  // is also above the kernel of 3. The 3-D channelwise case sets a dilation of 2, which writes a
  // note without failing, hence its Passes verdict; its sizes match without dilation, 3 + 2 - 3 +
  // 1 = 3 frames.
  const Case cases[] = {
      {"channelwise quantized",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}),
       {}},
      {"channelwise quantized: a scale too many",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}, i32, 5),
       {D("There must be one filter scale qparam per output channel", "5",
          "4")}},
      {"channelwise quantized: i16 bias",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}, i16),
       {OneOf("Mismatching element type", "i16", "i8, i32, float, ")}},
      {"channelwise quantized: 3-D with dilation only writes a note",
       cwq({1, 3, 5, 5, 3}, {4, 3, 3, 3, 3}, {1, 3, 5, 5, 4}, {3, 3, 3},
           {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {2, 2, 2}),
       {Raw("For Conv3D dilation must be 1")}, Verdict::Passes},
      {"channelwise quantized: parameter vectors", bad1D,
       {S("Mismatching element type", "index64", "index32"),
        S("Mismatching element type", "float16", "float"),
        D("Filter scales must be a 1D vector", "2", "1"),
        D("Bias offsets must be a 1D vector", "0", "1"),
        D("There must be one filter scale qparam per output channel", "2",
          "4"),
        D("There must be one bias offset qparam per output channel", "0",
          "4")}},
      {"transposed", transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}), {}},
      {"transposed: taller result passes",
       transposed({1, 8, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}), {}},
      {"transposed: bias of another channel count",
       transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {3}, {2, 2}),
       {S("Invalid bias dimensions", "{3}", "{4}")}},
      {"transposed: short result, stride above kernel, wrong filter",
       transposed({1, 7, 6, 4}, {4, 3, 3, 3}, {4}, {2, 4}),
       {S("Stride should be less than kernel.", "0", "1"),
        S("Invalid output dimension WT", "6", "11", "GreaterEqual"),
        S("Invalid filter dimensions", "{4, 3, 3, 3}", "{4, 3, 3, 2}")}},
      {"transposed: groups",
       transposed({1, 7, 7, 3}, {1, 3, 3, 2}, {3}, {2, 2}, 2),
       {S("Invalid output dimension CT", "1", "0")}},
      {"transposed: no group",
       transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}, 0),
       {S("Group must not be zero", "0", "0", "GreaterThan")}},
      {"3-D", conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, P6), {}},
      {"3-D: time",
       conv3D({1, 3, 5, 5, 2}, {1, 2, 3, 3, 4}, P6),
       {S("Invalid output dimension T", "2", "1")}},
      {"3-D: time below the kernel",
       conv3D({1, 2, 5, 5, 2}, {1, 1, 3, 3, 4}, P6),
       {S("buffer time too small for selected stride", "2", "3",
          "GreaterEqual"),
        S("Invalid output dimension T", "1", "0")}},
      {"3-D: i8 input with i16 bias",
       conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, P6, i16, i8),
       {S("Bias type should be Float, Int8 or Int32 for Conv3D", "0", "1")}},
      {"3-D: pads of a 2-D window",
       conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, {0, 0, 0, 0}),
       {S("Pads must hold two entries per spatial dimension", "4", "6")}},
      {"3-D gradient", grad3D(g3), {}},
      {"3-D gradient: geometry in the incoming gradient's context",
       grad3D(g3bad),
       {At(g3bad.getNode(), "Invalid output dimension T", "2", "1")}},
  };
  runCases(cases);
}

TEST_F(VerifyRulesI, PaddingAndPoolingRules) {
  auto pad = [&](Dims result, std::vector<int> pads, unsigned mode = 0) {
    // Pads lists all begin amounts and then all end amounts. {1, 0, 1, 2} on {2, 3} gives 2 + 1 +
    // 1 = 4 and 3 + 0 + 2 = 5. The entries are signed, so {-1, 0, 0, 0} crops the first dim to 1.
    return add(new PadNode("pad", T(f32, result), V(f32, {2, 3}), mode, pads,
                           0.0f));
  };
  auto maxPool = [&](Dims in, Dims result, Dims argmax, unsigned layout,
                     ElemKind argKind = idx64, ElemKind resKind = f32,
                     ElemKind inKind = f32) {
    // Kernel and stride are 2 without pads, so a side of 4 becomes (4 - 2) / 2 + 1 = 2. Values and
    // argmax are two results with their own shapes, because the rule compares one with the other.
    return add(new MaxPoolNode("max", T(resKind, result), T(argKind, argmax),
                               V(inKind, in), {2, 2}, {2, 2}, {0, 0, 0, 0},
                               layout));
  };
  auto avgPool = [&](Dims in, Dims result, unsigned layout,
                     ElemKind inKind = f32, ElemKind resKind = f32) {
    // The rank of the input decides between a 2-D and a 3-D window, independently of the layout
    // argument. The caller has to pass a layout that suits the rank.
    bool is3D = in.size() == 5;
    List K = is3D ? List{2, 2, 2} : List{2, 2};
    List P = is3D ? List(6, 0) : List(4, 0);
    // The kernel list is passed twice, the second time as strides, so the windows do not overlap
    // and a side of 4 halves to 2.
    return add(new AvgPoolNode("avg", T(resKind, result), V(inKind, in), K, K,
                               P, layout, false));
  };
  NodeValue pooled = V(f32, {1, 2, 2, 2});
  // The height of 3 contradicts the 2 that the window gives. The max pool gradient reports it in
  // this value's context; the average pool case instead pairs it with a valid value to make the
  // types differ.
  NodeValue pooledBad = V(f32, {1, 3, 2, 2});
  auto maxGrad = [&](NodeValue original, NodeValue incoming) {
    return add(new MaxPoolGradNode("maxGrad", V(f32, {1, 4, 4, 2}), original,
                                   incoming, V(idx64, {1, 2, 2, 2}),
                                   V(idx64, {1, 2, 2, 2}), {2, 2}, {2, 2},
                                   {0, 0, 0, 0}, NHWC));
  };
  auto avgGrad = [&](NodeValue original, NodeValue incoming) {
    // The original output and incoming gradient are compared first, and a mismatch ends the rule
    // before any pooling size is looked at.
    return add(new AvgPoolGradNode("avgGrad", V(f32, {1, 4, 4, 2}), original,
                                   incoming, {2, 2}, {2, 2}, {0, 0, 0, 0},
                                   NHWC, false));
  };
  auto adaptive = [&](Dims in, Dims result) {
    // There is no kernel here; the rule compares input and result directly. Against {1, 4, 4, 2}
    // the result {2, 5, 4, 3} fails on batches, channels and height, while its width of 4 is
    // allowed because it does not exceed the input.
    return add(new AdaptiveAvgPoolNode("adaptive", T(f32, result),
                                       V(f32, in)));
  };
  auto adaptiveGrad = [&](Dims original) {
    // One value serves as original output and incoming gradient, so their types agree and the
    // reports are left to its shape against the fixed input {1, 4, 4, 2}.
    NodeValue o = V(f32, original);
    return add(new AdaptiveAvgPoolGradNode("adaptiveGrad",
                                           V(f32, {1, 4, 4, 2}), o, o));
  };
  // The pooling reports print the computed shape as LHS and the given one as RHS, the reverse of
  // the convolution size reports. A 3-D layout given to max pooling is refused without any text,
  // so that case needs the Fails verdict. In the NTHWC case with a wrong size the step from i8 to
  // float goes unreported, as the quantization check is not reached.
  const Case cases[] = {
      {"pad: begin amounts then end amounts", pad({4, 5}, {1, 0, 1, 2}), {}},
      {"pad: negative amounts crop", pad({1, 3}, {-1, 0, 0, 0}), {}},
      {"pad: mode", pad({4, 5}, {1, 0, 1, 2}, 1),
       {S("only the 'constant' mode is currrently supported", "0", "1")}},
      {"pad: result dimension", pad({4, 4}, {1, 0, 1, 2}),
       {S("Invalid output dimension 1", "4", "5")}},
      {"pad: amounts for one side only", pad({4, 5}, {1, 0}),
       {S("Pads must hold a begin and an end amount for every dimension",
          "2", "4")}},
      {"pad: result of another rank", pad({4, 5, 1}, {1, 0, 1, 2}),
       {S("Result must have the rank of Input", "3", "2")}},
      {"max pool NHWC", maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC),
       {}},
      {"max pool: result shape",
       maxPool({1, 4, 4, 2}, {1, 3, 2, 2}, {1, 3, 2, 2}, NHWC),
       {S("Unexpected output dimensions", "NHWC: {1, 2, 2, 2}",
          "NHWC: {1, 3, 2, 2}")}},
      {"max pool NCHW: result shape",
       maxPool({1, 2, 4, 4}, {1, 2, 2, 3}, {1, 2, 2, 3}, NCHW),
       {S("Unexpected output dimensions", "NCHW: {1, 2, 2, 2}",
          "NCHW: {1, 2, 2, 3}")}},
      {"max pool: argmax of another shape",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2}, NHWC),
       {S("Mismatching dimensions", "{1, 2, 2}", "{1, 2, 2, 2}")}},
      {"max pool: argmax of float",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC, f32),
       {OneOf("Mismatching element type", "float", "index64, index32, ")}},
      {"max pool: i8 into ui8",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC, idx32, ui8,
               i8),
       {S("Mismatching element type", "i8", "ui8")}},
      {"max pool: 3-D layout fails silently",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NTHWC), {},
       Verdict::Fails},
      {"max pool: strides of zero and short pads",
       add(new MaxPoolNode("max", T(f32, {1, 2, 2, 2}), T(idx64, {1, 2, 2, 2}),
                           V(f32, {1, 4, 4, 2}), {2, 2}, {0, 2}, {0, 0},
                           NHWC)),
       {S("Pads must hold two entries per spatial dimension", "2", "4"),
        S("Strides must not be zero", "0", "0", "GreaterThan")}},
      {"max pool gradient", maxGrad(pooled, pooled), {}},
      {"max pool gradient: in the incoming gradient's context",
       maxGrad(pooledBad, pooledBad),
       {At(pooledBad.getNode(), "Unexpected output dimensions",
           "NHWC: {1, 2, 2, 2}", "NHWC: {1, 3, 2, 2}")}},
      {"average pool: i8 into ui8 passes",
       avgPool({1, 4, 4, 2}, {1, 2, 2, 2}, NHWC, i8, ui8), {}},
      {"average pool: quantized into float",
       avgPool({1, 4, 4, 2}, {1, 2, 2, 2}, NHWC, i8, f32),
       {S("Mismatching isQuantized", "1", "0")}},
      {"average pool NCHW", avgPool({1, 2, 4, 4}, {1, 2, 2, 2}, NCHW), {}},
      {"average pool NTHWC", avgPool({1, 4, 4, 4, 2}, {1, 2, 2, 2, 2}, NTHWC),
       {}},
      {"average pool NTHWC: size failure skips the quantization check",
       avgPool({1, 4, 4, 4, 2}, {1, 2, 2, 3, 2}, NTHWC, i8, f32),
       {S("Unexpected output dimensions", "NTHWC: {1, 2, 2, 2, 2}",
          "NTHWC: {1, 2, 2, 3, 2}")}},
      {"average pool NCTHW",
       avgPool({1, 2, 1, 4, 4}, {1, 2, 1, 2, 2}, NCTHW),
       {S("buffer temporal_frames are too small for selected stride", "1",
          "2", "GreaterEqual"),
        S("Unexpected output dimensions", "NCTHW: {1, 2, 0, 2, 2}",
          "NCTHW: {1, 2, 1, 2, 2}")}},
      {"average pool NCTHW: quantized-ness",
       avgPool({1, 2, 4, 4, 4}, {1, 2, 2, 2, 2}, NCTHW, i8, f32),
       {S("Mismatching isQuantized", "1", "0")}},
      {"average pool gradient", avgGrad(pooled, pooled), {}},
      {"average pool gradient: type mismatch stops",
       avgGrad(pooled, pooledBad),
       {S("Mismatching type", text(pooled), text(pooledBad))}},
      {"adaptive", adaptive({1, 4, 4, 2}, {1, 2, 2, 2}), {}},
      {"adaptive: 3-D input stops", adaptive({4, 4, 2}, {1, 2, 2, 2}),
       {D("Input should have 4 dimensions", "3", "4")}},
      {"adaptive: result bigger than the input",
       adaptive({1, 4, 4, 2}, {2, 5, 4, 3}),
       {D("Output should have the same number of batches as the input", "1",
          "2"),
        D("Output should have the same number of channels as the input",
          "2", "3"),
        D("Output should not have more height than the input", "4", "5",
          "GreaterEqual")}},
      {"adaptive gradient", adaptiveGrad({1, 2, 2, 2}), {}},
      {"adaptive gradient: larger output",
       adaptiveGrad({2, 5, 5, 3}),
       {D("expected the same number of channels for input and output", "3",
          "2"),
        D("expected the same number of batches for input and output", "2",
          "1"),
        D("height too small for averaging area", "5", "4", "LessEqual"),
        D("width too small for averaging area", "5", "4", "LessEqual")}},
      {"adaptive gradient: 2-D output", adaptiveGrad({2, 2}),
       {D("Output should have 4 dimensions", "2", "4")}},
  };
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Matrix products, softmax, losses and normalizations.

TEST_F(VerifyRulesI, MatrixSoftmaxLossAndNormalizationRules) {
  auto matMul = [&](Dims l, Dims r, Dims res, ElemKind rk = f32) {
    // The rule keeps checking after a rank failure and reads a missing dim as 0: a {2} LHS is
    // reported as having 0 columns against the 3 rows of the RHS. Only the RHS kind can be varied,
    // through rk.
    return add(new MatMulNode("mm", T(f32, res), V(f32, l), V(rk, r)));
  };
  auto batchMatMul = [&](Dims l, Dims r, Dims res) {
    // {8, 2, 3} times {8, 3, 4} gives {8, 2, 4}. For the 2-D LHS {2, 3} the dims shift, so 2 is
    // taken as batch, 3 as rows and 0 as the missing columns, and the expected result becomes {2,
    // 3, 4}.
    return add(new BatchMatMulNode("bmm", T(f32, res), V(f32, l), V(f32, r)));
  };
  auto exp = [&](ElemKind in, ElemKind res) {
    return add(new ExpNode("exp", T(res, {2, 3}), V(in, {2, 3})));
  };
  auto logit = [&](float eps) {
    // The epsilon must lie strictly between 0 and 0.5; the cases test both ends, and each is
    // refused with the same number on both sides of the report.
    return add(new LogitNode("logit", T(f32, {2}), V(f32, {2}), eps));
  };
  auto bucketize = [&](std::vector<float> b, Dims res = {2, 3}) {
    // The boundaries must not be empty or descend, while equal neighbours are allowed. Both
    // refusals are silent, which is why these cases carry Fails with an empty report.
    return add(new BucketizeNode("bucket", T(idx32, res), V(f32, {2, 3}), b));
  };
  auto softMax = [&](ElemKind in, ElemKind res, Dims resDims = {2, 3}) {
    // For quantized kinds the element kind is compared before the shape, and a kind mismatch ends
    // the comparison: i8 {2, 3} into i16 {2, 4} yields one report. With equal kinds the shape
    // difference does show up.
    return add(new SoftMaxNode("sm", T(res, resDims), V(in, {2, 3}),
                               V(idx64, {2, 1})));
  };
  auto logSoftMax = [&](Dims resDims) {
    return add(new LogSoftMaxNode("lsm", T(f32, resDims), V(f32, {2, 3}),
                                  V(idx64, {2, 1})));
  };
  NodeValue smOut = V(f32, {2, 3});
  NodeValue smOut16 = V(f16, {2, 3});
  // The gradient's input is always float {2, 3}. A float16 output used in both places passes the
  // comparison between the two and then fails against the input, in the context of the incoming
  // gradient.
  auto softMaxGrad = [&](NodeValue o, NodeValue g) {
    return add(new SoftMaxGradNode("smGrad", V(f32, {2, 3}), V(idx64, {2, 1}),
                                   o, g));
  };
  auto logSoftMaxGrad = [&](NodeValue o, NodeValue g) {
    return add(new LogSoftMaxGradNode("lsmGrad", V(f32, {2, 3}),
                                      V(idx64, {2, 1}), o, g));
  };
  auto xent = [&](Dims p, Dims labels, ElemKind ce = f32) {
    // The first dim of the labels must equal the batch size of the predictions, 4 against 3 in the
    // failing case. The loss kind is a parameter because it has to match the predictions.
    return add(new CrossEntropyLossNode("xent", T(ce, {1}), V(f32, p),
                                        V(idx64, labels)));
  };
  NodeValue ce = V(f32, {1});
  NodeValue ce16 = V(f16, {1});
  auto xentGrad = [&](NodeValue c) {
    return add(new CrossEntropyLossGradNode("xentGrad", V(f32, {4, 10}),
                                            V(idx64, {4, 1}), c, c));
  };
  auto shuffle = [&](Dims res, unsigned group, unsigned kernel,
                     Dims in = {1, 4, 4, 6}, ElemKind kind = f32) {
    // The kernel argument is the index of the shuffled dim: 3 selects the 6 of {1, 4, 4, 6}, which
    // 2 groups divide and 4 groups leave with remainder 2. The large case has 65536 * 65537 =
    // 4295032832 elements, which cut to 32 bits would be 65536, exactly the input's size, so the
    // comparison has to use wider numbers.
    return add(new ChannelShuffleNode("shuffle", T(kind, res), V(kind, in),
                                      group, kernel));
  };
  // Batch normalization over channel 1 of {2, 3, 4}.
  auto batchNorm = [&](Dims in, Dims bias, Dims scale, unsigned channel = 1) {
    // The lambda takes the bias before the scale, whereas the node wants the scale first. Mean and
    // variance stay at {3}, so valid inputs have 3 entries in the chosen channel dim.
    return add(new BatchNormalizationNode(
        "bn", T(f32, in), V(f32, in), V(f32, scale), V(f32, bias),
        V(f32, {3}), V(f32, {3}), channel, 1e-5f, 0.9f));
  };
  NodeValue bnOut = V(f32, {2, 3, 4});
  NodeValue bnOutBad = V(f32, {2, 4, 4});
  auto batchNormGrad = [&](NodeValue incoming) {
    // Reports about the incoming gradient's shape appear in that value's own context, so the cases
    // keep it in a variable to name it.
    return add(new BatchNormalizationGradNode(
        "bnGrad", V(f32, {2, 3, 4}), V(f32, {3}), V(f32, {3}), V(f32, {3}),
        V(f32, {3}), incoming, incoming, 1, 1e-5f, 0.9f));
  };
  auto instanceNorm = [&](Dims in, Dims bias, unsigned channel = 1) {
    // Here a 1-D input does not end the checks as it does for batch normalization: {3} with
    // channel 1 is reported both for its rank and for the channel index.
    return add(new InstanceNormalizationNode(
        "in", V(f32, in), V(f32, {3}), V(f32, bias), channel, 1e-5f));
  };
  auto layerNorm = [&](Dims scale) {
    // Scale and bias share one shape, which must match the last dims of {2, 3, 4} and have fewer
    // dims than it. {3, 4} fits; {4, 3} gives one report per mismatching dim, and the full {2, 3,
    // 4} fails on the strict comparison of ranks.
    return add(new LayerNormalizationNode("ln", T(f32, {2, 3, 4}),
                                          V(f32, {2, 3, 4}), V(f32, scale),
                                          V(f32, scale), 1e-5f));
  };
  auto meanVar = [&](ElemKind mean, ElemKind var) {
    // The mean is checked against the data and the variance against the mean. An i8 mean ends the
    // rule, so the i16 variance passed with it is not reported.
    return add(new MeanVarNormalizationNode("mvn", V(f32, {2, 3}),
                                            V(mean, {3}), V(var, {3}), 1,
                                            0.9f));
  };
  Node *lrn = add(new LocalResponseNormalizationNode("lrn", V(f32, {1, 4, 4, 3}),
                                                     2, 1e-4f, 0.75f, 2.0f));
  // The constructor takes no result type, so a mismatch can't be requested when the node is made.
  // The result type is replaced afterwards instead.
  Node *lrnBad = add(new LocalResponseNormalizationNode(
      "lrn", V(f32, {1, 4, 4, 3}), 2, 1e-4f, 0.75f, 2.0f));
  lrnBad->setType(0, T(f16, {1, 4, 4, 3}));
  NodeValue lrnOut16 = V(f16, {1, 4, 4, 3});
  Node *lrnGrad = add(new LocalResponseNormalizationGradNode(
      "lrnGrad", V(f32, {1, 4, 4, 3}), lrnOut16, lrnOut16, 2, 1e-4f, 0.75f,
      2.0f));
  // Where a gradient rule treats the incoming gradient as the forward result, the report carries
  // that placeholder's context, hence At rather than S in those cases. For batch normalization the
  // order is bias before scale, and a wrong bias hides a wrong scale.
  const Case cases[] = {
      {"matmul", matMul({2, 3}, {3, 5}, {2, 5}), {}},
      {"matmul: inner sizes", matMul({2, 3}, {4, 5}, {2, 5}),
       {D("Invalid inner dimensions", "3", "4")}},
      {"matmul: 1-D LHS still makes the later checks",
       matMul({2}, {3, 5}, {2, 5}),
       {D("LHS input must be 2 dimensional.", "1", "2"),
        D("Invalid inner dimensions", "0", "3")}},
      {"matmul: rows, columns and kinds",
       matMul({3, 3}, {3, 4}, {2, 5, 1}, f16),
       {D("Invalid MatMul dimensions", "3", "2"),
        S("Mismatching element type", "float16", "float"),
        D("Invalid row dimensions", "3", "2"),
        D("Invalid column dimensions", "4", "5")}},
      {"batched matmul", batchMatMul({8, 2, 3}, {8, 3, 4}, {8, 2, 4}), {}},
      {"batched matmul: result", batchMatMul({8, 2, 3}, {8, 3, 4}, {8, 4, 2}),
       {D("Result has invalid dimensions given inputs.", "{8, 4, 2}",
          "{8, 2, 4}")}},
      {"batched matmul: batches and inner sizes",
       batchMatMul({8, 2, 3}, {7, 2, 4}, {6, 2, 4}),
       {D("LHS and RHS inputs must have same batch size.", "8", "7"),
        D("Result must have same batch size as inputs.", "8", "6"),
        D("Inputs have invalid dimensions.", "2", "3"),
        D("Result has invalid dimensions given inputs.", "{6, 2, 4}",
          "{8, 2, 4}")}},
      {"batched matmul: ranks", batchMatMul({2, 3}, {8, 3, 4}, {8, 0, 4}),
       {D("LHS input must be 3 dimensional.", "2", "3"),
        D("LHS and RHS inputs must have same batch size.", "2", "8"),
        D("Result must have same batch size as inputs.", "2", "8"),
        D("Inputs have invalid dimensions.", "3", "0"),
        D("Result has invalid dimensions given inputs.", "{8, 0, 4}",
          "{2, 3, 4}")}},
      {"exp", exp(f32, f32), {}},
      {"exp: quantized into float", exp(i8, f32),
       {S("Mismatching isQuantized", "1", "0"),
        S("Mismatching element type", "i8", "float")}},
      {"exp: float kinds", exp(f32, f16),
       {S("Mismatching type", text(T(f32, {2, 3})), text(T(f16, {2, 3})))}},
      {"logit", logit(0.25f), {}},
      {"logit: zero epsilon", logit(0.0f),
       {D("Clamping parameter eps must be strictly positive", "0.000000e+00",
          "0.000000e+00", "GreaterThan")}},
      {"logit: epsilon of a half", logit(0.5f),
       {D("Clamping parameter eps must be less than 0.5", "5.000000e-01",
          "5.000000e-01", "Less")}},
      {"bucketize: equal neighbours", bucketize({1, 1, 2}), {}},
      {"bucketize: descending boundaries", bucketize({2, 1}), {},
       Verdict::Fails},
      {"bucketize: no boundaries", bucketize({}), {}, Verdict::Fails},
      {"bucketize: shape", bucketize({1}, {3, 2}),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}},
      {"softmax", softMax(f32, f32), {}},
      {"softmax: quantized kinds differ, shape not compared",
       softMax(i8, i16, {2, 4}),
       {S("Mismatching element type", "i8", "i16")}},
      {"softmax: quantized shape", softMax(i8, i8, {2, 4}),
       {S("Mismatching dimensions", "{2, 3}", "{2, 4}")}},
      {"log-softmax", logSoftMax({2, 3}), {}},
      {"log-softmax: shape", logSoftMax({3, 2}),
       {S("Mismatching type", text(T(f32, {2, 3})), text(T(f32, {3, 2})))}},
      {"softmax gradient", softMaxGrad(smOut, smOut), {}},
      {"softmax gradient: incoming kind",
       softMaxGrad(smOut16, smOut16),
       {At(smOut16.getNode(), "Mismatching type", text(T(f32, {2, 3})),
           text(smOut16))}},
      {"log-softmax gradient: incoming type differs",
       logSoftMaxGrad(smOut, smOut16),
       {S("Mismatching type", text(smOut), text(smOut16)),
        At(smOut16.getNode(), "Mismatching type", text(T(f32, {2, 3})),
           text(smOut16))}},
      {"log-softmax gradient", logSoftMaxGrad(smOut, smOut), {}},
      {"cross-entropy", xent({4, 10}, {4, 1}), {}},
      {"cross-entropy: batch", xent({4, 10}, {3, 1}),
       {S("Mismatching shape", "4", "3")}},
      {"cross-entropy: loss kind", xent({4, 10}, {4, 1}, f16),
       {S("Mismatching element type", "float", "float16")}},
      {"cross-entropy gradient", xentGrad(ce), {}},
      {"cross-entropy gradient: in the incoming gradient's context",
       xentGrad(ce16),
       {At(ce16.getNode(), "Mismatching element type", "float", "float16")}},
      {"channel shuffle", shuffle({1, 4, 4, 6}, 2, 3), {}},
      {"channel shuffle: same size, other shape",
       shuffle({1, 4, 6, 4}, 2, 3),
       {S("Mismatching dimensions", "{1, 4, 6, 4}", "{1, 4, 4, 6}")}},
      {"channel shuffle: size", shuffle({1, 4, 4, 5}, 2, 3),
       {D("Channel shuffle into a different size.", "80", "96"),
        S("Mismatching dimensions", "{1, 4, 4, 5}", "{1, 4, 4, 6}")}},
      {"channel shuffle: sizes past 32 bits",
       shuffle({65536, 65537}, 1, 0, {65536, 1}, boolK),
       {D("Channel shuffle into a different size.", "4295032832", "65536"),
        S("Mismatching dimensions", "{65536, 65537}", "{65536, 1}")}},
      {"channel shuffle: kernel beyond the rank", shuffle({1, 4, 4, 6}, 2, 4),
       {D("Kernel must be a dimension of Input", "4", "4", "Less")}},
      {"channel shuffle: group that does not divide",
       shuffle({1, 4, 4, 6}, 4, 3),
       {D("Group must divide the shuffled dimension", "2", "0")}},
      {"channel shuffle: no group", shuffle({1, 4, 4, 6}, 0, 3),
       {D("Group must not be zero", "0", "0", "GreaterThan")}},
      {"batch normalization", batchNorm({2, 3, 4}, {3}, {3}), {}},
      {"batch normalization: 1-D input stops", batchNorm({3}, {4}, {3}),
       {S("Require at least two input dims i.e., batch and channel "
          "dimensions",
          "1", "1", "GreaterThan")}},
      {"batch normalization: bias stops before scale",
       batchNorm({2, 3, 4}, {4}, {5}),
       {S("Invalid bias dimension", "{4}", "{3}")}},
      {"batch normalization: scale", batchNorm({2, 3, 4}, {3}, {5}),
       {S("Invalid scale dimension", "{5}", "{3}")}},
      {"batch normalization: channel beyond the rank",
       batchNorm({2, 3, 4}, {3}, {3}, 3),
       {S("Channel index must be a dimension of the input", "3", "3",
          "Less")}},
      {"batch normalization gradient", batchNormGrad(bnOut), {}},
      {"batch normalization gradient: incoming shape",
       batchNormGrad(bnOutBad),
       {At(bnOutBad.getNode(), "Mismatching dimensions", "{2, 4, 4}",
           "{2, 3, 4}")}},
      {"instance normalization", instanceNorm({2, 3, 4}, {3}), {}},
      {"instance normalization: bias", instanceNorm({2, 3, 4}, {2}),
       {S("Invalid bias dimension", "{2}", "{3}")}},
      {"instance normalization: 1-D input, channel beyond the rank",
       instanceNorm({3}, {3}),
       {S("Require at least two input dims i.e., batch and channel "
          "dimensions",
          "1", "1", "GreaterThan"),
        S("Channel index must be a dimension of the input", "1", "1",
          "Less")}},
      {"layer normalization: trailing dims", layerNorm({3, 4}), {}},
      {"layer normalization: dims reversed", layerNorm({4, 3}),
       {D("Expected scale dims to match the end of src dims", "3", "4"),
        D("Expected scale dims to match the end of src dims", "4", "3")}},
      {"layer normalization: scale as big as the input",
       layerNorm({2, 3, 4}),
       {D("Expected input to have more dims than scale", "3", "3",
          "GreaterThan")}},
      {"mean-variance", meanVar(f32, f32), {}},
      {"mean-variance: i8 mean stops", meanVar(i8, i16),
       {S("Mismatching element type", "i8", "float")}},
      {"mean-variance: variance", meanVar(f32, f16),
       {S("Mismatching type", text(T(f32, {3})), text(T(f16, {3})))}},
      {"local response normalization", lrn, {}},
      {"local response normalization: result type", lrnBad,
       {S("Mismatching type", text(T(f32, {1, 4, 4, 3})),
          text(T(f16, {1, 4, 4, 3})))}},
      {"local response normalization gradient: in the incoming context",
       lrnGrad,
       {At(lrnOut16.getNode(), "Mismatching type",
           text(T(f32, {1, 4, 4, 3})), text(lrnOut16))}},
  };
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Elementwise kinds, run over every kind of each family.

TEST_F(VerifyRulesI, ElementwiseRules) {
  using K = Kinded::Kind;
  // The rules of one family are expected to behave alike, so each list is run through the same
  // cases. Adding a kind here subjects it to all the reports of its family, in the same order.
  const K arithmetic[] = {K::AddNodeKind, K::MulNodeKind,      K::SubNodeKind,
                          K::DivNodeKind, K::FloorDivNodeKind, K::MaxNodeKind,
                          K::MinNodeKind, K::PowNodeKind};
  const K gradients[] = {K::AddGradNodeKind, K::MulGradNodeKind,
                         K::SubGradNodeKind, K::DivGradNodeKind};
  const K comparisons[] = {K::CmpEQNodeKind, K::CmpNEQNodeKind,
                           K::CmpLTNodeKind, K::CmpLTENodeKind};
  const K logical[] = {K::AndNodeKind, K::OrNodeKind, K::XorNodeKind};
  const K bitwise[] = {K::BitwiseAndNodeKind, K::BitwiseOrNodeKind,
                       K::BitwiseXorNodeKind};
  const K unaryMath[] = {
      K::AbsNodeKind,   K::NegNodeKind,        K::FloorNodeKind,
      K::CeilNodeKind,  K::RoundNodeKind,      K::SqrtNodeKind,
      K::RsqrtNodeKind, K::ReciprocalNodeKind, K::SinNodeKind,
      K::CosNodeKind,   K::ErfNodeKind,        K::TruncateNodeKind,
      K::BitwiseNotNodeKind, K::AcosNodeKind,  K::AsinNodeKind,
      K::AtanNodeKind};
  NodeValue f = V(f32, {2, 3});
  // A second node of the same type, so that the valid cases also cover two different operands, not
  // just one value used twice.
  NodeValue f2 = V(f32, {2, 3});
  NodeValue q = V(i8, {2, 3});
  NodeValue other = V(f32, {3, 2});
  NodeValue b = V(boolK, {2, 3});
  NodeValue n32 = V(i32, {2, 3}, 1.0f, 0);
  // Differs from the value above in the offset alone, 5 against 0. Rules that compare full types
  // see the difference; those that compare kind and shape do not.
  NodeValue n32off = V(i32, {2, 3}, 1.0f, 5);
  TypeRef ft = T(f32, {2, 3});
  std::vector<Case> cases;
  for (K k : arithmetic) {
    cases.push_back({"arithmetic", sample(k, ft, f, f2), {}});
    // Operands and result have three different scales, and nothing is reported: the arithmetic
    // rules compare the element kind but not the quantization parameters.
    cases.push_back({"quantized operands of other scales",
                     sample(k, T(i8, {2, 3}, 0.25f, 1), q, V(i8, {2, 3}, 2.0f)),
                     {}});
    cases.push_back({"i8 with float", sample(k, ft, q, f),
                     {S("Mismatching element type", "i8", "float")}});
    // Both the result shape and the i8 operand are wrong, but just the shape is expected, which
    // shows that the rule ends there.
    cases.push_back({"result shape stops", sample(k, T(f32, {3, 2}), f, q),
                     {S("Mismatching dimensions", "{3, 2}", "{2, 3}")}});
    cases.push_back({"operand shapes", sample(k, ft, f, other),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}});
  }
  for (K k : gradients) {
    // The four inputs are LHS, RHS, original output and incoming gradient, so a fills the first
    // and third and b the second and fourth. Making a and b differ therefore always sets the
    // original output against the incoming gradient.
    cases.push_back({"gradient", sample(k, ft, f, f), {}});
    // Inputs alternate: LHS and the original output are a, RHS and the
    // incoming gradient b.
    cases.push_back({"gradient: incoming shape, after the type checks",
                     sample(k, ft, other, f),
                     {S("Mismatching type", text(other), text(f)),
                      At(f.getNode(), "Mismatching dimensions", "{2, 3}",
                         "{3, 2}")}});
    // The kinds are reported twice: first as a full type mismatch between original output and
    // incoming gradient, then as an element kind in the context of the incoming gradient f, which
    // stands in for the result.
    cases.push_back({"gradient: kinds",
                     sample(k, ft, V(f16, {2, 3}), f),
                     {S("Mismatching type", text(T(f16, {2, 3})), text(f)),
                      At(f.getNode(), "Mismatching element type", "float16",
                         "float")}});
  }
  for (K k : comparisons) {
    cases.push_back({"comparison", sample(k, T(boolK, {2, 3}), f, f2), {}});
    // Two independent faults: the operands differ in kind, and the result is float where a
    // comparison yields bool.
    cases.push_back({"comparison into float", sample(k, ft, f, q),
                     {S("Mismatching element type", "float", "i8"),
                      S("Mismatching element type", "float", "bool")}});
    // The result matches the second operand but not the first. Operands are compared with each
    // other and then the result with the first operand, so the same two shapes appear once in each
    // order.
    cases.push_back({"comparison shapes",
                     sample(k, T(boolK, {3, 2}), f, other),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching dimensions", "{3, 2}", "{2, 3}")}});
  }
  for (K k : logical) {
    cases.push_back({"logical", sample(k, T(boolK, {2, 3}), b, b), {}});
    cases.push_back({"logical into i8", sample(k, T(i8, {2, 3}), b, b),
                     {S("Mismatching element type", "i8", "bool")}});
    // The first operand has the right shape but the wrong kind, the second the right kind but the
    // wrong shape. Shapes are reported before kinds, so the reports come in the opposite order to
    // the operands.
    cases.push_back({"logical of float and other shape",
                     sample(k, T(boolK, {2, 3}), f, V(boolK, {3, 2})),
                     {S("Mismatching dimensions", "{3, 2}", "{2, 3}"),
                      S("Mismatching element type", "float", "bool")}});
  }
  for (K k : bitwise) {
    cases.push_back({"bitwise", sample(k, n32.getType(), n32, n32), {}});
    // Only the second operand has another offset, so one report is expected. The full type is
    // compared with the result's, quantization parameters included.
    cases.push_back({"bitwise: only the operand that differs",
                     sample(k, n32.getType(), n32, n32off),
                     {S("Mismatching type", text(n32off), text(n32))}});
    // The same wrong result shape is reported for each operand, first as dimensions and then as
    // full types, which makes four reports although both operands are one value.
    cases.push_back({"bitwise: shape", sample(k, T(i32, {3, 2}), n32, n32),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching type", text(n32), text(T(i32, {3, 2}))),
                      S("Mismatching type", text(n32),
                        text(T(i32, {3, 2})))}});
  }
  for (K k : unaryMath) {
    cases.push_back({"unary", sample(k, ft, f, f), {}});
    cases.push_back({"unary: i8 into float", sample(k, ft, q, q),
                     {S("Mismatching element type", "i8", "float")}});
    cases.push_back({"unary: shape", sample(k, T(f32, {3, 2}), f, f),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}});
  }
  // Kinds whose reports fit none of the families. Quantized fmod is refused without text and so
  // needs Fails. Sign accepts a quantized result with other parameters but wants the same kind as
  // its input.
  const Case single[] = {
      {"fmod", sample(K::FmodNodeKind, ft, f, f2), {}},
      {"fmod: i8 fails silently",
       sample(K::FmodNodeKind, T(i8, {2, 3}), q, q), {}, Verdict::Fails},
      {"fmod: kinds", sample(K::FmodNodeKind, ft, f, V(f16, {2, 3})),
       {S("Mismatching element type", "float16", "float")}},
      {"fmod: shapes stop", sample(K::FmodNodeKind, ft, f, other),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}},
      {"not", sample(K::NotNodeKind, T(boolK, {2, 3}), b, b), {}},
      {"not of float into another shape",
       sample(K::NotNodeKind, T(boolK, {3, 2}), f, f),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
        S("Mismatching element type", "float", "bool")}},
      {"sign: quantized result of another scale",
       sample(K::SignNodeKind, T(i8, {2, 3}, 3.0f, 1), q, q), {}},
      {"sign: quantized into float", sample(K::SignNodeKind, ft, q, q),
       {S("Mismatching type", text(q), text(ft))}},
      {"sign: float into i8", sample(K::SignNodeKind, T(i8, {2, 3}), f, f),
       {S("Mismatching element type", "i8", "float")}},
  };
  // Appended to the looped cases so that a single call runs them all.
  cases.insert(cases.end(), std::begin(single), std::end(single));
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Batched arithmetic, reductions, cumulative sum and the arg and norm kinds.

TEST_F(VerifyRulesI, BatchedReductionAndArgRules) {
  using K = Kinded::Kind;
  std::vector<Case> cases;
  for (K k : {K::BatchedAddNodeKind, K::BatchedMulNodeKind}) {
    NodeValue batch = V(f32, {4, 3, 2});
    // A slice has the batch's dims without the first, so {4, 3, 2} takes a slice of {3, 2}.
    cases.push_back(
        {"batched", sample(k, batch.getType(), batch, V(f32, {3, 2})), {}});
    cases.push_back({"batched: slice shape",
                     sample(k, batch.getType(), batch, V(f32, {2, 3})),
                     {D("Invalid shape", "{3, 2}", "{2, 3}")}});
    NodeValue qBatch = V(i8, {4, 3, 2});
    // The slice kind is tested as one condition, so the report shows 0 against 1 and not the names
    // of the kinds.
    cases.push_back({"batched: quantized batch, float slice",
                     sample(k, qBatch.getType(), qBatch, V(f32, {3, 2})),
                     {D("Mismatched slice element types", "0", "1")}});
    cases.push_back({"batched: float batch, i8 slice, other result",
                     sample(k, T(f32, {4, 3}), batch, V(i8, {3, 2})),
                     {S("Mismatching dimensions", "{4, 3, 2}", "{4, 3}"),
                      S("Mismatching element type", "float", "i8")}});
    // A batch without dims has no first dim to drop; its slice shape is expected as {}, and the
    // rule must report the mismatch with {1} without reading a missing dim.
    NodeValue scalar = V(f32, {});
    cases.push_back({"batched: batch without dims",
                     sample(k, scalar.getType(), scalar, V(f32, {1})),
                     {D("Invalid shape", "{}", "{1}")}});
  }

  // Every reduction, through one factory: single-axis kinds take the first
  // listed axis.
  using Make = std::function<Node *(TypeRef, NodeValue, List)>;
  const struct {
    const char *name;
    // True for the kinds that take a whole list of axes; they also run the cases with several or
    // repeated axes.
    bool axesList;
    // One signature for all kinds. The lambdas state Node * as their return type because each
    // creates a different node class. The single-axis ones read a[0], so the list must not be
    // empty.
    Make make;
  } reductions[] = {
      {"add", false,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceAddNode("r", t, b, a[0]));
       }},
      {"sum of squares", false,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceSumSquareNode("r", t, b, a[0]));
       }},
      {"product", false,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceProdNode("r", t, b, a[0]));
       }},
      {"mean", true,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceMeanNode("r", t, b, a));
       }},
      {"min", true,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceMinNode("r", t, b, a));
       }},
      {"max", true,
       [&](TypeRef t, NodeValue b, List a) -> Node * {
         return add(new BatchedReduceMaxNode("r", t, b, a));
       }},
  };
  for (const auto &r : reductions) {
    NodeValue batch = V(f32, {2, 3, 4});
    cases.push_back({r.name, r.make(T(f32, {2, 4}), batch, {1}), {}});
    // A reduced axis may be dropped or kept with size 1, so axis 1 of {2, 3, 4} allows {2, 4} and
    // {2, 1, 4} alike.
    cases.push_back(
        {"reduction keeping the axis", r.make(T(f32, {2, 1, 4}), batch, {1}),
         {}});
    cases.push_back({"reduction of the last axis to a vector",
                     r.make(T(f32, {2, 3}), batch, {2}), {}});
    // The report names the form that fits the rank of the given result: a 3-D result is compared
    // with {2, 1, 4}, while the 2-D result in the next case is compared with {2, 4}.
    cases.push_back({"reduction: result keeps the axis",
                     r.make(T(f32, {2, 3, 4}), batch, {1}),
                     {D("Invalid output dims", "{2, 3, 4}", "{2, 1, 4}")}});
    cases.push_back({"reduction: another axis removed",
                     r.make(T(f32, {3, 4}), batch, {1}),
                     {D("Invalid output dims", "{3, 4}", "{2, 4}")}});
    cases.push_back({"reduction: kind", r.make(T(f16, {2, 4}), batch, {1}),
                     {S("Mismatching element type", "float16", "float")}});
    // An axis of 3 in a 3-D batch ends the rule, so the output dims are not compared and a single
    // report is expected.
    cases.push_back({"reduction: axis beyond the rank",
                     r.make(T(f32, {2, 3, 4}), batch, {3}),
                     {D("Axis must be a dimension of Batch", "3", "3",
                        "Less")}});
    // Both the rank check and the axis check fail here, with 0 > 0 and 0 < 0, and both are
    // reported.
    cases.push_back({"reduction: batch without dims",
                     r.make(T(f32, {}), V(f32, {}), {0}),
                     {D("Invalid shape", "0", "0", "GreaterThan"),
                      D("Axis must be a dimension of Batch", "0", "0",
                        "Less")}});
    if (r.axesList) {
      // Removing axes 0 and 1 from {2, 3, 4} leaves {4}. The next case keeps the 3 in its result
      // and is reported against {4}.
      cases.push_back({"reduction: several axes in one node",
                       r.make(T(f32, {4}), batch, {0, 1}), {}});
      cases.push_back({"reduction: several axes, one left in the result",
                       r.make(T(f32, {3, 4}), batch, {0, 1}),
                       {D("Invalid output dims", "{3, 4}", "{4}")}});
      // The result {3, 4} is what removing axis 0 once would leave, so the repetition itself is
      // the one thing to report.
      cases.push_back({"reduction: a repeated axis",
                       r.make(T(f32, {3, 4}), batch, {0, 0}),
                       {D("Axes must not repeat", "1", "0")}});
    }
  }

  auto cumSum = [&](int64_t dim, Dims res = {2, 3}) {
    // The dim may count from the back, so for two dims the valid range is -2 to 1. The cases just
    // outside it, -3 and 2, fail on different comparisons, GreaterEqual and Less.
    return add(new CumSumNode("cumsum", T(f32, res), V(f32, {2, 3}), dim, 0,
                              1));
  };
  auto arg = [&](bool isMax, Dims res, unsigned axis, bool keep,
                 ElemKind kind = idx64) -> Node * {
    // The branches below return different node classes, so the lambda needs its explicit Node *
    // return type.
    NodeValue in = V(f32, {2, 3, 4});
    if (isMax) {
      return add(new ArgMaxNode("argmax", T(kind, res), in, axis, keep));
    }
    return add(new ArgMinNode("argmin", T(kind, res), in, axis, keep));
  };
  for (bool isMax : {true, false}) {
    cases.push_back({"arg keeping the axis", arg(isMax, {2, 1, 4}, 1, true),
                     {}});
    cases.push_back(
        {"arg dropping the axis", arg(isMax, {2, 4}, 1, false, idx32), {}});
    // With the axis kept, axis 1 of {2, 3, 4} must become size 1. Unlike the reductions, the keep
    // flag and not the rank of the result decides which form is expected.
    cases.push_back({"arg: shape", arg(isMax, {2, 4}, 1, true),
                     {D("Invalid output dims", "{2, 4}", "{2, 1, 4}")}});
    cases.push_back(
        {"arg: kind", arg(isMax, {2, 4}, 1, false, f32),
         {OneOf("Mismatching element type", "float", "index64, index32, ")}});
    // The result equals the input's dims, but no report on them follows, as the axis check ends
    // the rule first.
    cases.push_back({"arg: axis beyond the rank",
                     arg(isMax, {2, 3, 4}, 3, false),
                     {D("Axis must be a dimension of Input", "3", "3",
                        "Less")}});
  }
  auto norm = [&](Dims res, unsigned axis, unsigned p) {
    // Reducing axis 0 of {3, 4} leaves {4}. The value p must be 2; other values are refused even
    // when the result shape is right.
    return add(new VectorNormNode("norm", T(f32, res), V(f32, {3, 4}), axis,
                                  p));
  };
  const Case single[] = {
      {"cumulative sum", cumSum(1), {}},
      {"cumulative sum from the back", cumSum(-2), {}},
      {"cumulative sum: dim beyond the rank", cumSum(2),
       {D("Dim must be a dimension of Input", "2", "2", "Less")}},
      {"cumulative sum: dim below minus the rank", cumSum(-3),
       {D("Dim must be a dimension of Input", "-3", "-2", "GreaterEqual")}},
      {"cumulative sum: result type", cumSum(0, {3, 2}),
       {S("Mismatching type", text(T(f32, {3, 2})), text(T(f32, {2, 3})))}},
      {"vector norm", norm({4}, 0, 2), {}},
      {"vector norm: p of 1", norm({4}, 0, 1),
       {D("Only support Frobenius, p should be 2", "1", "2")}},
      {"vector norm: result", norm({3}, 0, 2),
       {D("Invalid output dims", "{3}", "{4}")}},
      {"vector norm: axis beyond the rank", norm({3, 4}, 2, 2),
       {D("Axis must be a dimension of Input", "2", "2", "Less")}},
  };
  cases.insert(cases.end(), std::begin(single), std::end(single));
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Fully-connected variants, Gemm, save, selection and the losses.

TEST_F(VerifyRulesI, DenseLayerAndSelectionRules) {
  auto fc = [&](Dims in, Dims w, Dims bias, Dims res, ElemKind kind = f32,
                ElemKind biasKind = f32) {
    // A {2, 3} input with {3, 4} weights gives {2, 4}, so the weights hold input sizes first and
    // output sizes second. A third dim of size 1 on the input is reported for its rank, while the
    // size checks still read the leading dims and hold.
    return add(new FullyConnectedNode("fc", T(kind, res), V(kind, in),
                                      V(kind, w), V(biasKind, bias)));
  };
  NodeValue fcOut = V(f32, {2, 4});
  NodeValue fcOut16 = V(f16, {2, 4});
  auto fcGrad = [&](NodeValue o, NodeValue g, Dims w = {3, 4}) {
    // Widening the weights to {3, 5} makes them disagree with both the bias and the output of size
    // 4, and both reports come in the context of the incoming gradient.
    return add(new FullyConnectedGradNode("fcGrad", V(f32, {2, 3}), V(f32, w),
                                          V(f32, {4}), o, g));
  };
  auto rowwise = [&](Dims w, Dims scales) {
    // The weights are stored the other way round from the plain layer: {4, 3} is one row per
    // output and one column per input. There is therefore one scale and one offset per row.
    return add(new RowwiseQuantizedFullyConnectedNode(
        "rwfc", T(i8, {2, 4}), V(i8, {2, 3}), V(i8, w), V(f32, scales),
        V(idx32, {4}), V(i32, {4})));
  };
  auto dynamic = [&](Dims in, Dims bias, bool symmetric) {
    // Input and result are float16, the weights i8 and the bias float. A 1-D input {3} is read as
    // 3 rows and 0 columns, so it fails on rank and on both source dims.
    return add(new DynamicQuantizedFullyConnectedNode(
        "dqfc", T(f16, {2, 4}), V(f16, in), V(i8, {3, 4}), V(f32, bias),
        symmetric, true));
  };
  auto dynamicRowwise = [&](Dims scales, bool perBatch) {
    // Scales are compared with the offsets and with the weights separately, so 3 scales against 4
    // output columns give two reports.
    return add(new DynamicRowwiseQuantizedFullyConnectedNode(
        "drqfc", T(f16, {2, 4}), V(f16, {2, 3}), V(i8, {3, 4}), V(f32, {4}),
        V(f32, scales), V(idx32, {4}), true, perBatch));
  };
  auto gemm = [&](Dims a, Dims b, NodeValue c, Dims res, bool transA,
                  ElemKind kind = f32) {
    // Only A can be transposed here: with transA set, {3, 4} acts as {4, 3} and multiplies {3, 5}
    // into {4, 5}. C may be an empty value, meaning none, a vector of 5 matching the result's
    // columns, or a 2-D value of the result's shape.
    return add(new GemmNode("gemm", T(kind, res), V(kind, a), V(kind, b), c,
                            1.0f, 1.0f, transA, false));
  };
  auto boxCox = [&](Dims in, Dims lambda) {
    // Both lambda operands share one shape, which must hold one entry per input column. When the
    // input is not 2-D, the column check is skipped.
    return add(new BatchBoxCoxNode("boxcox", V(f32, in), V(f32, lambda),
                                   V(f32, lambda), 1e-6f));
  };
  auto save = [&](NodeValue in, NodeValue out) {
    return add(new SaveNode("save", in, out));
  };
  auto log = [&](NodeValue in, TypeRef res) {
    return add(new LogNode("log", res, in));
  };
  auto select = [&](ElemKind cond, ElemKind lhs, Dims condDims = {2, 3}) {
    return add(new SelectNode("select", T(f32, {2, 3}), V(cond, condDims),
                              V(lhs, {2, 3}), V(f32, {2, 3})));
  };
  auto nonZero = [&](ElemKind cond, ElemKind res) {
    // The result holds 2 * 3 = 6 entries, one for each element of the condition. A condition that
    // is not bool ends the rule before the result kind is looked at.
    return add(new NonZeroNode("nz", T(res, {6}), V(cond, {2, 3})));
  };
  NodeValue x = V(f32, {2, 3});
  NodeValue x16 = V(f16, {2, 3});
  // Scale 0.5 and offset 1 differ from the parameters of the quantized results below, so the log
  // cases show that these may change while kind and shape may not.
  NodeValue q = V(i8, {2, 3}, 0.5f, 1);
  auto regressionGrad = [&](NodeValue input, NodeValue o, NodeValue g) {
    // The expected values are always float {2, 3}. Three float16 values agree with one another and
    // reach the last check, which sets the incoming gradient against these expected values.
    return add(new RegressionGradNode("regGrad", input, V(f32, {2, 3}), o, g));
  };
  // Built without a result type argument; the float16 expected values are what must be reported
  // against the float input.
  Node *regBad = add(new RegressionNode("reg", x, x16));
  // Reports made with D belong to checks that describe the whole node, those with S to checks with
  // the short context, and a rule may mix the two. In the gemm case with a 3-D C the first two
  // dims, 1 and 4, are still compared with the result's 4 and 6 after the rank report.
  const Case cases[] = {
      {"fully connected", fc({2, 3}, {3, 4}, {4}, {2, 4}), {}},
      {"fully connected: 3-D input, later checks still made",
       fc({2, 3, 1}, {3, 4}, {4}, {2, 4}),
       {S("FC input must be 2D", "2", "3")}},
      {"fully connected: sizes", fc({2, 3}, {4, 5}, {4}, {3, 4}),
       {S("Mismatch between source and dest dimensions", "2", "3"),
        S("Mismatch between source and weight dimensions", "3", "4"),
        S("Inconsistent bias/dest sizes", "4", "5"),
        S("Inconsistent weights/dest sizes", "5", "4")}},
      {"fully connected: ranks of weights and bias",
       fc({2, 3}, {3, 4, 1}, {4, 1}, {2, 4}),
       {S("FC weights must be 2D", "2", "3"),
        S("FC bias must be 1D", "1", "2")}},
      {"fully connected: i8 with float bias",
       fc({2, 3}, {3, 4}, {4}, {2, 4}, i8, f32), {}},
      {"fully connected: i8 with i16 bias",
       fc({2, 3}, {3, 4}, {4}, {2, 4}, i8, i16),
       {S("Bias type should be Int8, Int32 or FP32 for FC", "0", "1")}},
      {"fully connected gradient", fcGrad(fcOut, fcOut), {}},
      {"fully connected gradient: type mismatch stops",
       fcGrad(fcOut, fcOut16),
       {S("Mismatching type", text(fcOut), text(fcOut16))}},
      {"fully connected gradient: shapes in the incoming context",
       fcGrad(fcOut, fcOut, {3, 5}),
       {At(fcOut.getNode(), "Inconsistent bias/dest sizes", "4", "5"),
        At(fcOut.getNode(), "Inconsistent weights/dest sizes", "5", "4")}},
      {"row-wise quantized", rowwise({4, 3}, {4}), {}},
      {"row-wise quantized: weights", rowwise({4, 5}, {4}),
       {D("Mismatch on expected source dimension 1", "3", "5")}},
      {"row-wise quantized: scales", rowwise({4, 3}, {3, 1}),
       {D("Scales should be 1D tensor", "2", "1"),
        D("Inconsistent scales/offsets sizes", "3", "4"),
        D("Inconsistent scales/weights sizes", "3", "4")}},
      {"dynamic quantized", dynamic({2, 3}, {4}, true), {}},
      {"dynamic quantized: asymmetric", dynamic({2, 3}, {4}, false),
       {D("Only symmetric quantized DynQuantizedFC is supported now", "0",
          "1")}},
      {"dynamic quantized: bias and input", dynamic({3}, {5}, true),
       {D("Inputs should be 2D tensor", "1", "2"),
        D("Mismatch on expected source dimension 0", "3", "2"),
        D("Mismatch on expected source dimension 1", "0", "3"),
        D("Inconsistent bias/weights sizes", "5", "4"),
        D("Inconsistent bias/dest sizes", "5", "4")}},
      {"dynamic row-wise quantized", dynamicRowwise({4}, true), {}},
      {"dynamic row-wise quantized: per-tensor scales and sizes",
       dynamicRowwise({3}, false),
       {D("Only per batch quantized input DynQuantizedFC is supported now",
          "0", "1"),
        D("Inconsistent scales/offsets sizes", "3", "4"),
        D("Inconsistent scales/weights sizes", "3", "4")}},
      {"gemm: transposed A, 1-D C",
       gemm({3, 4}, {3, 5}, V(f32, {5}), {4, 5}, true), {}},
      {"gemm: no C", gemm({4, 3}, {3, 5}, NodeValue(), {4, 5}, false), {}},
      {"gemm: inner sizes", gemm({3, 4}, {4, 5}, NodeValue(), {4, 5}, true),
       {D("Input A (transposed) dimension 1 size invalid", "3", "4")}},
      {"gemm: 2-D C", gemm({4, 3}, {3, 5}, V(f32, {3, 5}), {4, 5}, false),
       {D("Input C dimension 0 size invalid", "3", "4")}},
      {"gemm: i8 with an i16 C",
       gemm({4, 3}, {3, 5}, V(i16, {5}), {4, 5}, false, i8),
       {S("Bias type should be Int8 or Int32 for Gemm", "0", "1")}},
      {"gemm: C kind, C rank and result",
       gemm({4, 3}, {3, 5}, V(f16, {1, 4, 5}), {4, 6}, false),
       {S("Mismatching element type", "float16", "float"),
        D("Input C must be 1D or 2D", "3", "2", "LessEqual"),
        D("Input B (transposed) dimension 1 size invalid", "5", "6"),
        D("Input C dimension 0 size invalid", "1", "4"),
        D("Input C dimension 1 size invalid", "4", "6")}},
      {"gemm: 1-D operands",
       gemm({4}, {3, 5}, NodeValue(), {4, 5, 1}, false),
       {D("Input A must be 2D", "1", "2"), D("Output must be 2D", "3", "2"),
        D("Input A (transposed) dimension 1 size invalid", "0", "3")}},
      {"box-cox", boxCox({2, 3}, {3}), {}},
      {"box-cox: 3-D input, no dim check", boxCox({2, 3, 1}, {4}),
       {D("Input must be a 2D tensor", "3", "2")}},
      {"box-cox: lambda", boxCox({2, 3}, {4}),
       {D("Data dim 1 must equal lambda dim", "3", "4")}},
      {"box-cox: integer input",
       add(new BatchBoxCoxNode("boxcox", V(idx32, {2, 3}), V(idx32, {3}),
                               V(f32, {3}), 1e-6f)),
       {S("Mismatching type", text(T(idx32, {3})), text(T(f32, {3}))),
        OneOf("Mismatching element type", "index32",
              "float, float16, bfloat16, ")}},
      {"save", save(x, V(f32, {2, 3})), {}},
      {"save into another type", save(x, x16),
       {S("Mismatching type", text(x), text(x16))}},
      {"log: quantized with other parameters",
       log(q, T(i8, {2, 3}, 2.0f, 0)), {}},
      {"log: quantized into float", log(q, T(f32, {2, 3})),
       {S("Mismatching type", text(q), text(T(f32, {2, 3})))}},
      {"log: quantized shape", log(q, T(i8, {3, 2})),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}},
      {"non-zero", nonZero(boolK, idx32), {}},
      {"non-zero: float condition stops", nonZero(f32, f32),
       {S("Mismatching element type", "float", "bool")}},
      {"non-zero: result kind", nonZero(boolK, idx64),
       {S("Mismatching element type", "index64", "index32")}},
      {"select", select(boolK, f32), {}},
      {"select: operand kinds", select(boolK, f16),
       {S("Mismatching element type", "float16", "float"),
        S("Mismatching element type", "float16", "float")}},
      {"select: condition", select(f32, f32, {3, 2}),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
        S("Mismatching element type", "float", "bool")}},
      {"regression", add(new RegressionNode("reg", x, V(f32, {2, 3}))), {}},
      {"regression: expected", regBad,
       {S("Mismatching type", text(x), text(x16))}},
      {"regression gradient", regressionGrad(x, x, V(f32, {2, 3})), {}},
      {"regression gradient: type mismatch stops",
       regressionGrad(x, x, x16),
       {S("Mismatching type", text(x), text(x16))}},
      {"regression gradient: incoming against expected",
       regressionGrad(x16, x16, x16),
       {At(x16.getNode(), "Mismatching type", text(x16), text(x))}},
      {"sigmoid cross-entropy",
       add(new SigmoidCrossEntropyWithLogitsNode("sce", T(f32, {2}), x,
                                                 V(f32, {2, 3}))),
       {}},
      {"sigmoid cross-entropy: targets and result",
       add(new SigmoidCrossEntropyWithLogitsNode("sce", T(f16, {2}), x,
                                                 x16)),
       {S("Mismatching element type", "float16", "float"),
        S("Mismatching type", text(x), text(x16))}},
  };
  runCases(cases);
}

// ---------------------------------------------------------------------------
// A whole function of these kinds verifies silently.

TEST_F(VerifyRulesI, ValidGraphVerifies) {
  // The shapes are chained by hand: the convolution turns 5 by 5 into (5 + 2 - 3) / 2 + 1 = 3 per
  // side, and the pooling turns 3 into (3 - 3) / 3 + 1 = 1.
  Placeholder *in = M.createPlaceholder(T(f32, {1, 5, 5, 3}), "in", false);
  auto *conv = F->addNode(new ConvolutionNode(
      "conv", T(f32, {1, 3, 3, 4}), in,
      M.createConstant(T(f32, {4, 3, 3, 3}), "filter"),
      M.createConstant(T(f32, {4}), "bias"), {3, 3}, {2, 2}, {1, 1, 1, 1}, 1,
      {1, 1}, NHWC, FusedActivation::NONE, {}));
  auto *pool = F->addNode(new MaxPoolNode("pool", T(f32, {1, 1, 1, 4}),
                                          T(idx64, {1, 1, 1, 4}), conv,
                                          {3, 3}, {3, 3}, {0, 0, 0, 0}, NHWC));
  // Each reduction removes axis 1, so {1, 1, 1, 4} becomes {1, 1, 4} and then {1, 4}. That gives
  // the fully-connected layer the 2-D input it needs.
  auto *flat = F->addNode(new BatchedReduceAddNode(
      "flat", T(f32, {1, 4}), F->addNode(new BatchedReduceAddNode(
                                  "sum", T(f32, {1, 1, 4}), pool, 1)),
      1));
  // {1, 4} times {4, 2} gives {1, 2}, with one bias entry per output column.
  auto *fc = F->addNode(new FullyConnectedNode(
      "fc", T(f32, {1, 2}), flat, M.createConstant(T(f32, {4, 2}), "w"),
      M.createConstant(T(f32, {2}), "b")));
  auto *sum = F->addNode(new AddNode("add", T(f32, {1, 2}), fc, fc));
  // The second operand holds one index64 entry per row, so one row gives {1, 1}.
  auto *sm = F->addNode(new SoftMaxNode(
      "sm", T(f32, {1, 2}), sum,
      M.createPlaceholder(T(idx64, {1, 1}), "selected", false)));
  F->addNode(new SaveNode("save", sm,
                          M.createPlaceholder(T(f32, {1, 2}), "out", false)));
  // The constants were created from a type alone, so their payloads are given definite contents
  // here.
  for (Constant *C : M.getConstants()) {
    C->getPayloadMutable().zero();
  }
  testing::internal::CaptureStderr();
  // Verifies the function as a whole, unlike the cases above, which verify one node at a time. It
  // must return true and leave the capture empty.
  bool ok = F->verify();
  llvm::errs().flush();
  EXPECT_TRUE(ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
