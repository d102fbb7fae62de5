// The reports of failed checks and the check helpers of the verifier.
//
// Each case breaks one thing of a valid node and compares the whole report
// its rule prints.

#include "VerifyRulesTestSupport.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using VerifierHelper = VerifyRulesFixture;

// ---------------------------------------------------------------------------
// Reports and comparison helpers.

TEST_F(VerifierHelper, ComparisonReportsNameTheirComparatorAndValues) {
  // How much context a report prints depends on the static type of the parent argument. The same
  // node is therefore used in two ways: through `plain`, a `const Node *`, it gives the short "In
  // 'add' From 'F'", and cast to AddNode it gives its whole description.
  Node *N = add(new AddNode("add", T(f32, {2}), V(f32, {2}), V(f32, {2})));
  // Built on the stack and not passed to `add`, so it belongs to no function and its report has no
  // "From" part. It borrows the inputs of `N`.
  AddNode loose("loose", T(f32, {2}), N->getNthInput(0), N->getNthInput(0));
  const Node *plain = N;
  const Node *noParent = nullptr;
  testing::internal::CaptureStderr();
  // Holding checks print nothing, with or without a parent.
  EXPECT_TRUE(expectCompareTrue("x", 1u, 1u, plain));
  EXPECT_TRUE(expectCompareTrue("x", 1u, 1u, noParent));
  // Floats are compared by value and not by bit pattern, so the two zeros are equal.
  EXPECT_TRUE(expectCompareTrue("x", 0.0f, -0.0f, plain));
  EXPECT_TRUE(expectCompareTrue("x", ElemKind::Int8QTy, {f32, i8}, plain));
  // Reading the captured text also ends the capture. This must come before the loop below, because
  // gtest allows only one stderr capture at a time.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The checks are stored as callables, not as results: a failing check prints at once, and its
  // text must fall inside the capture that the loop opens for its row.
  const struct {
    const char *why;
    std::function<bool()> check;
    std::string report;
  } cases[] = {
      {"null parent starts with the message",
       [&] { return expectCompareTrue("m", 1u, 2u, noParent); },
       "m\nFor comparison `LHS Equal RHS` with:\nLHS: 1\nRHS: 2\n"},
      {"plain node: short context",
       [&] {
         return expectCompareTrue("m", uint64_t(3), uint64_t(2), plain,
                                  CompareOperatorLessEqual<uint64_t>());
       },
       "In 'add' From 'F'\nm\nFor comparison `LHS LessEqual RHS` with:\n"
       "LHS: 3\nRHS: 2\n"},
      {"node outside a function",
       [&] {
         // The conversion to `const Node *` selects the short context; `&loose` itself would have
         // the concrete type AddNode, as in the whole-description case below.
         const Node *l = &loose;
         return expectCompareTrue("m", 1, 2, l,
                                  CompareOperatorGreaterThan<int>());
       },
       "In 'loose'\nm\nFor comparison `LHS GreaterThan RHS` with:\nLHS: 1\n"
       "RHS: 2\n"},
      {"function parent",
       [&] {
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
         return expectCompareTrue("m", -inf, 0.5f, noParent,
                                  CompareOperatorGreaterEqual<float>());
       },
       "m\nFor comparison `LHS GreaterEqual RHS` with:\nLHS: INF\n"
       "RHS: 5.000000e-01\n"},
      {"element kinds and lists",
       [&] {
         // `&=` runs the second check even when `ok` is already false, so both reports print; `&&`
         // would stop after the first. If just one of the checks held, `ok` would still be false,
         // but the missing report would fail the text comparison.
         bool ok = expectCompareTrue("k", f16, boolK, noParent);
         ok &= expectCompareTrue("l", llvm::ArrayRef<unsigned>(),
                                 llvm::ArrayRef<unsigned>({1, 2}), noParent);
         return ok;
       },
       "k\nFor comparison `LHS Equal RHS` with:\nLHS: float16\nRHS: bool\n"
       "l\nFor comparison `LHS Equal RHS` with:\nLHS: {}\nRHS: {1, 2}\n"},
      {"shape records print their layout",
       [&] {
         // The records are built from separate numbers or from a Dims list, and both forms must
         // print alike, with the sizes in the order given.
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
         return expectCompareTrue("m", f16, {idx64, idx32}, plain);
       },
       "In 'add' From 'F'm\nFor comparison `LHS Equal RHS` with:\n"
       "LHS: float16\nRHS: index64, index32, \n"},
      {"one-of against nothing fails",
       [&] {
         // With no candidate nothing can match, not even 0, so an empty list fails and does not
         // pass vacuously.
         return expectCompareTrue("m", uint64_t(0),
                                  llvm::ArrayRef<uint64_t>(), noParent);
       },
       "m\nFor comparison `LHS Equal RHS` with:\nLHS: 0\nRHS: \n"},
  };
  // Each row has its own capture, opened just before its check, so no text spills into the next
  // row. The trace adds the row's `why` to a failure, which would otherwise point only at these
  // shared lines.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.check());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
}

TEST_F(VerifierHelper, CheckHelpersCompareTypesShapesAndQuantization) {
  const Node *P = add(new AddNode("p", T(f32, {2}), V(f32, {2}), V(f32, {2})));
  TypeRef dense = T(f32, {2, 3});
  // The sizes are those of `dense`, but the third argument {32, 1} makes it another type:
  // checkSameType must tell the two apart while checkSameShape accepts them.
  TypeRef padded = M.uniqueTypeWithNewShape(dense, {2, 3}, {32, 1});
  NodeValue a = V(f32, {2, 3});
  NodeValue pad = M.createPlaceholder(padded, "pad", false);
  // `q` has scale 0.5 and offset 3. `qOffset` changes only the offset, `qBoth` changes both, which
  // shows the order in which the two are compared.
  NodeValue q = V(i8, {2, 3}, 0.5f, 3);
  NodeValue qOffset = V(i8, {2, 3}, 0.5f, 4);
  NodeValue qBoth = V(i8, {2, 3}, 0.25f, 4);
  NodeValue fusedA = V(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 0);
  // Kind and sizes equal those of `fusedA`, but scale 7.0 and offset 2 replace 1.0 and 0, so the
  // type check passes only if it leaves both out for this kind.
  NodeValue fusedB = M.createPlaceholder(
      M.uniqueType(Type(ElemKind::UInt8FusedQTy, {2, 16}, 7.0f, 2)), "fb",
      false);
  const std::string ctx = "In 'p' From 'F'\n";
  // Builds the report of one failed equality; rows that expect several reports join several calls.
  // The failing one-of row spells its text out instead, since that report has no newline between
  // context and message.
  auto rep = [&](const std::string &msg, const std::string &lhs,
                 const std::string &rhs) {
    return ctx + msg + "\nFor comparison `LHS Equal RHS` with:\nLHS: " + lhs +
           "\nRHS: " + rhs + "\n";
  };
  const struct {
    const char *why;
    std::function<bool()> check;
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
         // The left type decides: if it is not quantized, the helper passes even though the right
         // one is. The next row swaps the operands and fails.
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
         // Scale (0.5 against 0.25) and offset (3 against 4) both differ, yet one report is
         // expected: the first failure ends the helper.
         return checkNotQuantizedOrSameParams(q.getType(), qBoth.getType(),
                                              P);
       },
       false, rep("Mismatching scale", "5.000000e-01", "2.500000e-01")},
      {"offset",
       [&] {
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
         // checkNotQuantizedOrSameParams passes for this same pair, but this helper needs both
         // sides to agree. That accounts for the counts in the two rows above: besides the element
         // kind, float on the left fails only this stricter rule, while i8 on the left fails both.
         return checkSameIsQuantized(a.getType(), q.getType(), P);
       },
       false, rep("Mismatching isQuantized", "0", "1")},
  };
  // Rows that hold expect an empty report, so a helper that returned true but still printed
  // something would fail here.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.check(), c.holds);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
}

} // namespace
