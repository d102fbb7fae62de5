// The verification rules of the elementwise kinds, activations,
// reductions, arg and top-k.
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

using VerifyElementwiseMath = VerifyRulesFixture;

// ---------------------------------------------------------------------------
// Elementwise kinds, run over every kind of each family.

TEST_F(VerifyElementwiseMath, ElementwiseRules) {
  using K = Kinded::Kind;
  // Each list groups kinds that are expected to give the same reports, since the loops below run
  // one set of cases over a whole list. A kind whose rule prints something else cannot sit in it;
  // Fmod, Not and Sign are therefore tested one by one further down.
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
  // All of these share {2, 3} except other, whose dims are the same numbers swapped. It therefore
  // has equal rank and element count, and only a check that compares dims one by one can tell it
  // from f.
  NodeValue f = V(f32, {2, 3});
  NodeValue f2 = V(f32, {2, 3});
  NodeValue q = V(i8, {2, 3});
  NodeValue other = V(f32, {3, 2});
  NodeValue b = V(boolK, {2, 3});
  // The two i32 values differ in nothing but the offset, 0 against 5. They show whether a rule
  // compares whole types or just shape and element kind.
  NodeValue n32 = V(i32, {2, 3}, 1.0f, 0);
  NodeValue n32off = V(i32, {2, 3}, 1.0f, 5);
  TypeRef ft = T(f32, {2, 3});
  std::vector<Case> cases;
  // Arithmetic needs equal shapes and one element kind, but leaves scale and offset free: the
  // second case mixes operands of different scales with a result of scale 0.25 and offset 1 and
  // expects no report.
  for (K k : arithmetic) {
    cases.push_back({"arithmetic", sample(k, ft, f, f2), {}});
    cases.push_back({"quantized operands of other scales",
                     sample(k, T(i8, {2, 3}, 0.25f, 1), q, V(i8, {2, 3}, 2.0f)),
                     {}});
    cases.push_back({"i8 with float", sample(k, ft, q, f),
                     {S("Mismatching element type", "i8", "float")}});
    // This node has two faults: the result is {3, 2} over {2, 3} operands, and the operands mix
    // float with i8. Just the shape line is expected, which pins that a result shape mismatch ends
    // the rule before element kinds are compared.
    cases.push_back({"result shape stops", sample(k, T(f32, {3, 2}), f, q),
                     {S("Mismatching dimensions", "{3, 2}", "{2, 3}")}});
    cases.push_back({"operand shapes", sample(k, ft, f, other),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}});
  }
  // Unlike arithmetic, these rules go on after a mismatch, so a wrong node gives two lines. The
  // second is expected at the node that produces the incoming gradient, hence At with f's node.
  for (K k : gradients) {
    cases.push_back({"gradient", sample(k, ft, f, f), {}});
    // Inputs alternate: LHS and the original output are a, RHS and the
    // incoming gradient b.
    cases.push_back({"gradient: incoming shape, after the type checks",
                     sample(k, ft, other, f),
                     {S("Mismatching type", text(other), text(f)),
                      At(f.getNode(), "Mismatching dimensions", "{2, 3}",
                         "{3, 2}")}});
    // The shapes agree here, so the second line moves from dimensions to element type. Together
    // with the case before it, this covers both kinds of follow-up report.
    cases.push_back({"gradient: kinds",
                     sample(k, ft, V(f16, {2, 3}), f),
                     {S("Mismatching type", text(T(f16, {2, 3})), text(f)),
                      At(f.getNode(), "Mismatching element type", "float16",
                         "float")}});
  }
  for (K k : comparisons) {
    cases.push_back({"comparison", sample(k, T(boolK, {2, 3}), f, f2), {}});
    // The operands disagree in kind and the result is not bool. Both lines are expected, so the
    // operand mismatch must not hide the result check.
    cases.push_back({"comparison into float", sample(k, ft, f, q),
                     {S("Mismatching element type", "float", "i8"),
                      S("Mismatching element type", "float", "bool")}});
    // The result has the shape of RHS, {3, 2}, and differs from LHS, {2, 3}. Two pairs therefore
    // mismatch, LHS with RHS and LHS with the result, and each gives its own line.
    cases.push_back({"comparison shapes",
                     sample(k, T(boolK, {3, 2}), f, other),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching dimensions", "{3, 2}", "{2, 3}")}});
  }
  for (K k : logical) {
    cases.push_back({"logical", sample(k, T(boolK, {2, 3}), b, b), {}});
    cases.push_back({"logical into i8", sample(k, T(i8, {2, 3}), b, b),
                     {S("Mismatching element type", "i8", "bool")}});
    // The faults sit on different operands: LHS has the wrong kind, RHS the wrong shape. The shape
    // line comes first although it concerns the second operand, so shapes are checked before
    // kinds, and a shape fault does not stop the rule.
    cases.push_back({"logical of float and other shape",
                     sample(k, T(boolK, {2, 3}), f, V(boolK, {3, 2})),
                     {S("Mismatching dimensions", "{3, 2}", "{2, 3}"),
                      S("Mismatching element type", "float", "bool")}});
  }
  for (K k : bitwise) {
    cases.push_back({"bitwise", sample(k, n32.getType(), n32, n32), {}});
    // Bitwise kinds compare the whole type, offset included, where arithmetic accepts operands
    // that differ in scale. The first operand equals the result type and stays out of the report.
    cases.push_back({"bitwise: only the operand that differs",
                     sample(k, n32.getType(), n32, n32off),
                     {S("Mismatching type", text(n32off), text(n32))}});
    // Both operands differ from the result, so each is reported twice: the two dimension lines
    // come first, then the two whole-type lines. The order is part of what is compared.
    cases.push_back({"bitwise: shape", sample(k, T(i32, {3, 2}), n32, n32),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
                      S("Mismatching type", text(n32), text(T(i32, {3, 2}))),
                      S("Mismatching type", text(n32),
                        text(T(i32, {3, 2})))}});
  }
  // A unary kind has a single input, so the same value is passed for both operand slots of sample
  // and it does not matter which one is used. Input and result must agree in shape and element
  // kind.
  for (K k : unaryMath) {
    cases.push_back({"unary", sample(k, ft, f, f), {}});
    cases.push_back({"unary: i8 into float", sample(k, ft, q, q),
                     {S("Mismatching element type", "i8", "float")}});
    cases.push_back({"unary: shape", sample(k, T(f32, {3, 2}), f, f),
                     {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}});
  }
  // Kinds with rules of their own. Fmod rejects i8 without printing anything, so that case pairs
  // an empty report with Verdict::Fails; the empty report alone is what the valid nodes use. Its
  // shape mismatch stops the rule, while Not reports shape and kind together. Sign lets a
  // quantized result have another scale, as q into scale 3.0 and offset 1 shows, and prints the
  // result before the input: float into i8 reads "i8", "float", the reverse of the unary kinds
  // above.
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
  cases.insert(cases.end(), std::begin(single), std::end(single));
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Batched arithmetic, reductions, cumulative sum and the arg and norm kinds.

TEST_F(VerifyElementwiseMath, BatchedReductionAndArgRules) {
  using K = Kinded::Kind;
  std::vector<Case> cases;
  for (K k : {K::BatchedAddNodeKind, K::BatchedMulNodeKind}) {
    // The slice must have the batch's dims without the first, so {4, 3, 2} calls for {3, 2}. The
    // message prints the required shape on the left and the slice's own on the right.
    NodeValue batch = V(f32, {4, 3, 2});
    cases.push_back(
        {"batched", sample(k, batch.getType(), batch, V(f32, {3, 2})), {}});
    cases.push_back({"batched: slice shape",
                     sample(k, batch.getType(), batch, V(f32, {2, 3})),
                     {D("Invalid shape", "{3, 2}", "{2, 3}")}});
    // A float slice under a quantized batch is caught by a check that prints 0 and 1, not kind
    // names. The opposite mix, an i8 slice under a float batch, is caught by an element type
    // comparison in the next case, so the two directions need different expectations.
    NodeValue qBatch = V(i8, {4, 3, 2});
    cases.push_back({"batched: quantized batch, float slice",
                     sample(k, qBatch.getType(), qBatch, V(f32, {3, 2})),
                     {D("Mismatched slice element types", "0", "1")}});
    // Dropping the last dim of the result adds a second fault. The result shape is reported first
    // and the slice kind is still checked after it.
    cases.push_back({"batched: float batch, i8 slice, other result",
                     sample(k, T(f32, {4, 3}), batch, V(i8, {3, 2})),
                     {S("Mismatching dimensions", "{4, 3, 2}", "{4, 3}"),
                      S("Mismatching element type", "float", "i8")}});
    // With no dims there is no leading dim to remove. The rule has to report the required shape as
    // {} against {1} instead of reading past an empty list.
    NodeValue scalar = V(f32, {});
    cases.push_back({"batched: batch without dims",
                     sample(k, scalar.getType(), scalar, V(f32, {1})),
                     {D("Invalid shape", "{}", "{1}")}});
  }

  // Every reduction, through one factory: single-axis kinds take the first
  // listed axis.
  using Make = std::function<Node *(TypeRef, NodeValue, List)>;
  // The table hides the difference between constructors that take one axis and those that take a
  // list, so one loop can drive all six kinds. Single-axis factories use a[0] and drop the rest; a
  // case with several axes would silently test something else on them.
  const struct {
    const char *name;
    // True where the constructor takes the whole list. It guards the multi-axis cases at the end
    // of the loop.
    bool axesList;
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
    // Three different dims make each removed axis leave a different shape: {3, 4}, {2, 4} or {2,
    // 3}. A rule that looked at the wrong axis could not pass by chance.
    NodeValue batch = V(f32, {2, 3, 4});
    cases.push_back({r.name, r.make(T(f32, {2, 4}), batch, {1}), {}});
    // A reduced axis may also stay in the result with size 1. There is no flag for it on these
    // nodes, so {2, 4} and {2, 1, 4} are both valid for axis 1.
    cases.push_back(
        {"reduction keeping the axis", r.make(T(f32, {2, 1, 4}), batch, {1}),
         {}});
    cases.push_back({"reduction of the last axis to a vector",
                     r.make(T(f32, {2, 3}), batch, {2}), {}});
    // The shape named as required follows the rank of the result. A result of three dims is held
    // against {2, 1, 4}; the next case has two dims and is held against {2, 4}.
    cases.push_back({"reduction: result keeps the axis",
                     r.make(T(f32, {2, 3, 4}), batch, {1}),
                     {D("Invalid output dims", "{2, 3, 4}", "{2, 1, 4}")}});
    cases.push_back({"reduction: another axis removed",
                     r.make(T(f32, {3, 4}), batch, {1}),
                     {D("Invalid output dims", "{3, 4}", "{2, 4}")}});
    cases.push_back({"reduction: kind", r.make(T(f16, {2, 4}), batch, {1}),
                     {S("Mismatching element type", "float16", "float")}});
    // Axis 3 is the first one out of range for rank 3, so this tests the exact bound, 3 < 3. No
    // output dims line follows, because the required shape cannot be worked out from an axis that
    // does not exist.
    cases.push_back({"reduction: axis beyond the rank",
                     r.make(T(f32, {2, 3, 4}), batch, {3}),
                     {D("Axis must be a dimension of Batch", "3", "3",
                        "Less")}});
    // Both bounds fail and both are reported: the rank must be above 0, and axis 0 must be below
    // rank 0. The output shape is again left out.
    cases.push_back({"reduction: batch without dims",
                     r.make(T(f32, {}), V(f32, {}), {0}),
                     {D("Invalid shape", "0", "0", "GreaterThan"),
                      D("Axis must be a dimension of Batch", "0", "0",
                        "Less")}});
    // Axes 0 and 1 of {2, 3, 4} leave {4}. The result {3, 4} fits neither that nor the kept form
    // {1, 1, 4}. For the repeated axis {0, 0}, the result {3, 4} is correct for axis 0 taken once,
    // so the repetition is the sole fault.
    if (r.axesList) {
      cases.push_back({"reduction: several axes in one node",
                       r.make(T(f32, {4}), batch, {0, 1}), {}});
      cases.push_back({"reduction: several axes, one left in the result",
                       r.make(T(f32, {3, 4}), batch, {0, 1}),
                       {D("Invalid output dims", "{3, 4}", "{4}")}});
      cases.push_back({"reduction: a repeated axis",
                       r.make(T(f32, {3, 4}), batch, {0, 0}),
                       {D("Axes must not repeat", "1", "0")}});
    }
  }

  // The input is fixed at {2, 3} and the result defaults to the same type, so a case that passes
  // just dim can fail on dim alone.
  auto cumSum = [&](int64_t dim, Dims res = {2, 3}) {
    return add(new CumSumNode("cumsum", T(f32, res), V(f32, {2, 3}), dim, 0,
                              1));
  };
  // Here the keep flag decides the result shape, unlike the reductions above, which accept either
  // form. That is why {2, 4} with keep set is an error that asks for {2, 1, 4}.
  auto arg = [&](bool isMax, Dims res, unsigned axis, bool keep,
                 ElemKind kind = idx64) -> Node * {
    NodeValue in = V(f32, {2, 3, 4});
    if (isMax) {
      return add(new ArgMaxNode("argmax", T(kind, res), in, axis, keep));
    }
    return add(new ArgMinNode("argmin", T(kind, res), in, axis, keep));
  };
  for (bool isMax : {true, false}) {
    cases.push_back({"arg keeping the axis", arg(isMax, {2, 1, 4}, 1, true),
                     {}});
    // This case also switches the result to idx32, so both admitted index kinds are covered: the
    // one before it uses the default idx64.
    cases.push_back(
        {"arg dropping the axis", arg(isMax, {2, 4}, 1, false, idx32), {}});
    cases.push_back({"arg: shape", arg(isMax, {2, 4}, 1, true),
                     {D("Invalid output dims", "{2, 4}", "{2, 1, 4}")}});
    // The report lists the admitted kinds, and the trailing comma and space belong to the text
    // that is compared.
    cases.push_back(
        {"arg: kind", arg(isMax, {2, 4}, 1, false, f32),
         {OneOf("Mismatching element type", "float", "index64, index32, ")}});
    cases.push_back({"arg: axis beyond the rank",
                     arg(isMax, {2, 3, 4}, 3, false),
                     {D("Axis must be a dimension of Input", "3", "3",
                        "Less")}});
  }
  auto norm = [&](Dims res, unsigned axis, unsigned p) {
    return add(new VectorNormNode("norm", T(f32, res), V(f32, {3, 4}), axis,
                                  p));
  };
  // For rank 2, cumulative sum accepts dims from -2 to 1. The cases sit on the edges: -2 passes,
  // while 2 fails the upper bound and -3 the lower one, each with its own comparison in the
  // report. The norm removes its axis, so axis 0 of {3, 4} leaves {4}, and p must be exactly 2.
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

// Each entry names a node kind, the members to override as text, and the expected report. Operand
// order in a report is part of the rule: Relu prints the result type first, Sigmoid the input
// type. Several quantized cases come in pairs, one with a float result that fails on
// quantized-ness, one with an i8 result of another shape that fails on dims, so both checks are
// reached.
TEST_F(VerifyElementwiseMath, Activations) {
  // The input that carries the incoming gradient. The name serves twice: as the key of an
  // override, and in in(), which places an expected report at that input instead of at the node
  // under test.
  const std::string gradOrig = "GradOfOriginalOutputNamedResult";
  // Some entries probe limits. Clip needs min strictly below max, so 1 against 1 fails, and a NaN
  // min fails too because any ordered comparison with NaN is false. Modulo tests Divisor > 0,
  // which for integers means at least 1. In the wide LSTMUnit case, 4 * 1073741828 is 4294967312,
  // or 2^32 + 16; a 32-bit product would leave 16 and match the input width by accident.
  runRecipeCases({
      {"Relu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      // The quantized path stops at a quantized-ness mismatch.
      {"Relu", {{"Input", i8a}, {"Result", "float<2 x 4>"}},
       {badQuantized("1", "0")}},
      {"Relu", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"LeakyRelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"ReluGrad", {{"GradOfInputNamedInput", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"ReluGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"ReluGrad",
       {{"OriginalOutputForResult", "float<2 x 4>"}, {gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>").in(gradOrig)}},

      {"HardSwish", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"HardSwish", {{"Input", i8a}, {"Result", "float<2 x 3>"}},
       {badQuantized("1", "0")}},
      {"HardSwish", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"Gelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},

      {"Clip", {{"Min", "1"}},
       {D("Clip max must be greater than min", "1.000000e+00",
             "1.000000e+00", LT)}},
      {"Clip", {{"Min", "nan"}},
       {D("Clip max must be greater than min", "nan", "1.000000e+00", LT)}},
      {"Clip", {{"Input", i8a}, {"Result", "float<2 x 3>"}},
       {badQuantized("1", "0")}},
      {"Clip", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 3}", "{2, 4}")}},
      {"Clip", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},

      {"PRelu", {{"Input", i8a}}, {badQuantized("1", "0")}},
      {"PRelu", {{"Input", i8a}, {"Result", i8b}}, {badQuantized("1", "0")}},
      {"PRelu",
       {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}, {"Slope", i8b}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"PRelu",
       {{"Input", i8a}, {"Result", i8b}, {"Slope", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"PRelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"PRelu", {{"Slope", "float16<2 x 3>"}},
       {badType("float16<2 x 3>", "float<2 x 3>")}},

      {"Sigmoid", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      // Unlike Relu, the quantized path goes on after the mismatch.
      {"Sigmoid", {{"Input", i8a}},
       {badQuantized("1", "0"), badKind("i8", "float")}},
      {"Sigmoid", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 3}", "{2, 4}")}},
      {"Swish", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"Tanh", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"SoftPlus", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      // The shared routine reports for the incoming gradient's producer.
      {"SigmoidGrad", {{"GradOfInputNamedInput", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 4>", "float<2 x 3>").in(gradOrig)}},
      {"SigmoidGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 3>", "float<2 x 4>").in(gradOrig)}},
      {"TanhGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 3>", "float<2 x 4>").in(gradOrig)}},

      {"IsNaN", {{"Result", "bool<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},
      {"IsNaN", {{"Result", "float<2 x 3>"}}, {badKind("float", "bool")}},
      {"ReplaceNaN", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"Modulo", {{"Divisor", "0"}},
       {D("Modulo divides by Divisor, which must be at least 1", "0", "0",
          GT)}},
      {"Modulo", {{"Divisor", "-3"}},
       {D("Modulo divides by Divisor, which must be at least 1", "-3", "0",
          GT)}},
      {"Modulo", {{"Result", "index64<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},

      {"LSTMUnit", {{"Input", "float<2 x 16 x 1>"}},
       {D("Input must be 2D", "3", "2")}},
      {"LSTMUnit", {{"C", "float<2 x 4 x 1>"}},
       {D("Cell State must be 2D", "3", "2")}},
      {"LSTMUnit", {{"C", "float<2 x 5>"}},
       {D("Input dims[1] must be 4 * C dims[1]", "16", "20")}},
      // Four times C's width does not wrap around to 16.
      {"LSTMUnit", {{"C", "float<2 x 1073741828>"}},
       {D("Input dims[1] must be 4 * C dims[1]", "16", "4294967312")}},
      {"LSTMUnit", {{"C", "float<3 x 4>"}},
       {D("Input dims[0] must be must be the same to C dims[0]", "2",
             "3")}},
  });
}

TEST_F(VerifyElementwiseMath, TopKRules) {
  // Entries change several members together where that isolates one check. K of 11 comes with
  // Values and Indices of width 11, so nothing but the limit of 10 is broken. Values and Indices
  // of width 4 agree with each other and fail just against K, which is 3 in the unchanged node.
  // The i8 entry shows that Values must keep the scale of Input, 0.5 and not 0.25.
  runRecipeCases({

      {"TopK", {{"Indices", "index64<2 x 4>"}}, {badDims("{2, 3}", "{2, 4}")}},
      {"TopK",
       {{"Input", "i8[S:0.5 O:0]<2 x 10>"}, {"Values", "i8[S:0.25 O:0]<2 x 3>"}},
       {S("Mismatching scale", "5.000000e-01", "2.500000e-01")}},
      {"TopK", {{"Input", "float<>"}},
       {D("Input must have at least one dimension", "0", "1", GE)}},
      {"TopK",
       {{"K", "11"}, {"Values", "float<2 x 11>"}, {"Indices", "index64<2 x 11>"}},
       {D("K must not exceed the last input dimension", "11", "10", LE)}},
      {"TopK", {{"Values", "float<2 x 4>"}, {"Indices", "index64<2 x 4>"}},
       {D("Values must have the input dims with K as the last", "{2, 4}",
             "{2, 3}")}},
  });
}

/// A Modulo by a divisor below 1, built through the library, is refused at
/// verification with the reason in the error itself.
TEST(VerifyModulo, ADivisorBelowOneIsRefusedWithItsReason) {
  // Zero and a negative number cover both ways of being below 1. The trace adds the divisor to a
  // failure message, since both rounds run the same lines.
  for (int64_t divisor : {int64_t(0), int64_t(-7)}) {
    SCOPED_TRACE(divisor);
    // A new module for each divisor lets both rounds use the names "main", "in" and "out" without
    // meeting nodes of the round before.
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *in =
        M.createPlaceholder(ElemKind::Int64ITy, {2, 3}, "in", false);
    // Building the node with a bad divisor is expected to succeed; the refusal comes from
    // verifyOrError below.
    F->createSave("out", F->createModulo("mod", in, divisor, false));
    std::unique_ptr<ErrorValue> err = takeErrorValue(F->verifyOrError());
    // The pointer is empty when verification succeeded, so this has to stop the test before the
    // message is read through it.
    ASSERT_TRUE(err);
    // The full text is compared, so the error must carry the node name, its kind, the function and
    // both compared values by itself. The right-hand side is 0, not 1, because the check is
    // written as divisor greater than 0.
    EXPECT_EQ(err->getMessage(),
              "Function verification failed.\nnode 'mod' (Modulo) of "
              "function 'main': Modulo divides by Divisor, which must be at "
              "least 1 (expected LHS GreaterThan RHS; LHS: " +
                  std::to_string(divisor) + ", RHS: 0)");
  }
}

} // namespace
