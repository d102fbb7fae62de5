// The element-kind rules that backends answer "is this node supported"
// from: the tests of the rule vocabulary, the catalogue's table and tables
// built over it with a backend's overrides.

#include "tarq/Backend/NodeSupport.h"

#include "tarq/Graph/Graph.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::elemrules;

namespace {

using K = Kinded::Kind;

/// A question about a node of \p kind with these element kinds; an input
/// kind of Absent stands for an absent optional input.
struct Question {
  K kind;
  // Plain ints, not ElemKind, so that Absent (-1) can sit in the list beside real kinds; make()
  // casts each entry back.
  std::vector<int> inputs;
  std::vector<int> results;
};
constexpr int Absent = -1;

// Builds the NodeInfo a rule is asked about. It owns the module that uniques the types and the
// type lists handed to each NodeInfo, so it has to be kept for as long as a NodeInfo it made is in
// use. When a later make() grows the outer vectors, the inner ones are moved and their elements
// stay at the same addresses.
class Questions {
public:
  NodeInfo make(const Question &q) {
    std::vector<TypeRef> in, out;
    for (int k : q.inputs) {
      in.push_back(k == Absent ? nullptr : typeOf(ElemKind(k)));
    }
    // Results have no absent form: Absent here would be cast to an ElemKind and asked for as a
    // type.
    for (int k : q.results) {
      out.push_back(typeOf(ElemKind(k)));
    }
    inTypes_.push_back(in);
    outTypes_.push_back(out);
    return NodeInfo(q.kind, inTypes_.back(), outTypes_.back());
  }

private:
  TypeRef typeOf(ElemKind k) {
    // Quantized kinds take a scale and an offset, except the fused ones, which use the plain
    // overload like the other kinds. The values and the shape are arbitrary, since the cases below
    // differ only in their element kinds.
    return isQuantizedElemKind(k) && !isFusedQuantizedElemKind(k)
               ? M_.uniqueType(k, {2}, 0.25f, 0)
               : M_.uniqueType(k, {2});
  }
  Module M_;
  std::vector<std::vector<TypeRef>> inTypes_, outTypes_;
};

// Cast once here so that the case tables can write the kinds directly inside std::vector<int>
// braces.
constexpr int f32 = int(F32), f16 = int(F16), i8 = int(I8), i32 = int(I32),
              i32i = int(I32I), i64i = int(I64I), bool_ = int(BOOL);

//===----------------------------------------------------------------------===//
// The tests of a rule
//===----------------------------------------------------------------------===//

struct RuleCase {
  const char *what;
  // The tests listed in when() must all hold, and orElse() starts a new alternative. With kinds
  // {i8, i8, f32} and result i8, the two-alternative rule below passes its first same() but fails
  // each(), as f32 is not in {I8, I32}; the second alternative then fails on the i8 operands, so
  // the answer is no.
  NodeSupportRule rule;
  // An absent input and a lacking one differ. With {f32, f32, Absent}, input 2 exists without a
  // type and a test naming it passes over it; with {f32, f32}, a test naming input 3 has nothing
  // to refer to and the rule refuses.
  Question question;
  bool accepted;
};

// Node kinds only carry the question here; the rules are the cases' own.
const RuleCase ruleCases[] = {
    {"never refuses anything", never(), {K::AddNodeKind, {f32}, {f32}}, false},
    {"always accepts anything",
     always(),
     {K::AddNodeKind, {f32, i8}, {bool_}},
     true},
    {"same: one kind of the set everywhere",
     when({same({F32, I8})}),
     {K::AddNodeKind, {i8, i8}, {i8}},
     true},
    {"same: a kind outside the set",
     when({same({F32, I8})}),
     {K::AddNodeKind, {f16, f16}, {f16}},
     false},
    {"same: two kinds of the set mixed",
     when({same({F32, I8})}),
     {K::AddNodeKind, {f32, i8}, {f32}},
     false},
    {"same: a node without operands",
     when({same({F32})}),
     {K::SplatNodeKind, {}, {}},
     true},
    {"same but an input: that input is free",
     when({same({F32}, ins({1}))}),
     {K::SoftMaxNodeKind, {f32, i64i}, {f32}},
     true},
    {"same but a result: that result is free",
     when({same({F32}, outs({1}))}),
     {K::MaxPoolNodeKind, {f32}, {f32, i32i}},
     true},
    {"same but an input: the others still share",
     when({same({F32}, ins({1}))}),
     {K::SoftMaxNodeKind, {f32, i64i}, {f16}},
     false},
    {"each: operands on their own",
     when({each(ins({0, 1}), {I32I, I64I})}),
     {K::AddNodeKind, {i32i, i64i}, {f32}},
     true},
    {"each: one operand outside the set",
     when({each(ins({0, 1}), {I32I})}),
     {K::AddNodeKind, {i32i, i64i}, {f32}},
     false},
    {"tied: the named operands share a kind",
     when({tied(ins({0}) + outs({0}), {F32, F16})}),
     {K::AddNodeKind, {f16, i8}, {f16}},
     true},
    {"tied: the named operands differ",
     when({tied(ins({0}) + outs({0}), {F32, F16})}),
     {K::AddNodeKind, {f16, i8}, {f32}},
     false},
    {"tied to any kind",
     when({tied(ins({0}) + outs({0}))}),
     {K::GatherNodeKind, {i32, i64i}, {i32}},
     true},
    {"the first alternative holds",
     when({same({I8}, ins({2})), each(ins({2}), {I8, I32}), orElse(),
           same({F32})}),
     {K::ConvolutionNodeKind, {i8, i8, i32}, {i8}},
     true},
    {"the second alternative holds",
     when({same({I8}, ins({2})), each(ins({2}), {I8, I32}), orElse(),
           same({F32})}),
     {K::ConvolutionNodeKind, {f32, f32, f32}, {f32}},
     true},
    {"no alternative holds",
     when({same({I8}, ins({2})), each(ins({2}), {I8, I32}), orElse(),
           same({F32})}),
     {K::ConvolutionNodeKind, {i8, i8, f32}, {i8}},
     false},
    {"an absent input is not examined",
     when({same({F32})}),
     {K::GemmNodeKind, {f32, f32, Absent}, {f32}},
     true},
    {"an absent input named by a test is not examined",
     when({each(ins({2}), {F32})}),
     {K::GemmNodeKind, {f32, f32, Absent}, {f32}},
     true},
    {"a named input the node lacks",
     when({each(ins({3}), {F32})}),
     {K::AddNodeKind, {f32, f32}, {f32}},
     false},
    {"a named result the node lacks",
     when({tied(outs({1}))}),
     {K::AddNodeKind, {f32, f32}, {f32}},
     false},
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

// Googletest names these tests by row index, so the text of the row is streamed to tell which case
// failed.
TEST_P(RuleTest, AcceptsExactlyTheKindsItsTestsName) {
  const RuleCase &c = GetParam();
  Questions qs;
  EXPECT_EQ(c.rule.accepts(qs.make(c.question)), c.accepted) << c.what;
}

// The prefix puts the rows in the suite Cases/RuleTest, apart from the plain TEST below, which
// uses the name RuleTest with another fixture.
INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, ::testing::ValuesIn(ruleCases));

TEST(RuleTest, AConstexprRuleKeepsItsTests) {
  // Compiling this line is part of the test: a constexpr rule cannot point into the temporary
  // array behind the braces, so it has to hold its tests itself.
  constexpr NodeSupportRule rule =
      when({same({F32}, outs({1})), orElse(), each(ins({0}), {I8})});
  // The orElse() marker takes an entry of its own, between the same and the each.
  ASSERT_EQ(rule.getTests().size(), 3u);
  EXPECT_EQ(rule.getTests()[1].form, OperandTest::Form::OrElse);
  // Operands passed to same() are the exempt ones, which allBut records; without it they would
  // read as the operands to examine.
  EXPECT_TRUE(rule.getTests()[0].allBut);
  // Operands are kept as a bit mask, bit i for result i: outs({1}) gives 1 << 1 = 2.
  EXPECT_EQ(rule.getTests()[0].operands.results, 2u);
  EXPECT_TRUE(rule.getTests()[2].kinds == ElemKindSet({I8}));
}

//===----------------------------------------------------------------------===//
// Tables
//===----------------------------------------------------------------------===//

// A backend over the catalogue, and a second one over the first.
const NodeSupportOverride firstOverrides[] = {
    {K::AddNodeKind, when({same({F32})})},
    {K::PadNodeKind, always()},
    {K::SubNodeKind, never()},
};
// An override replaces the rule beneath it and is not joined to it. Add was narrowed to F32 by the
// first table and becomes I8 only here, so float add is accepted by the first table and refused by
// the second.
const NodeSupportOverride secondOverrides[] = {
    {K::AddNodeKind, when({same({I8})})},
    {K::CPUMaxSplatNodeKind, when({same({F32, I8})})},
};

struct TableCase {
  const char *what;
  Question question;
  // Expected answers of the catalogue, of the first table over it and of the second table over the
  // first.
  bool catalogue, first, second;
};

const TableCase tableCases[] = {
    {"add float", {K::AddNodeKind, {f32, f32}, {f32}}, true, true, false},
    {"add i8", {K::AddNodeKind, {i8, i8}, {i8}}, true, false, true},
    {"add index64", {K::AddNodeKind, {i64i, i64i}, {i64i}}, true, false, false},
    {"pad: lowered in the catalogue, run by the first backend",
     {K::PadNodeKind, {f32}, {f32}},
     false,
     true,
     true},
    {"sub: refused by the first backend and so by the second",
     {K::SubNodeKind, {f32, f32}, {f32}},
     true,
     false,
     false},
    {"mul: the catalogue's rule throughout",
     {K::MulNodeKind, {f16, f16}, {f16}},
     true,
     true,
     true},
    {"a kind of one backend",
     {K::CPUMaxSplatNodeKind, {i8}, {i8}},
     false,
     false,
     true},
    {"a storage kind", {K::PlaceholderKind, {}, {f32}}, false, false, false},
    {"an instruction kind",
     {K::CopyInstKind, {f32}, {f32}},
     false,
     false,
     false},
};

class TableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableTest, OverridesReplaceTheRulesOfTheirBase) {
  const TableCase &c = GetParam();
  // Static, so both tables are built once and shared by all rows. The second is built from the
  // first and has to come after it.
  static const NodeSupportTable first(NodeSupportTable::catalogue(),
                                      firstOverrides);
  static const NodeSupportTable second(first, secondOverrides);
  Questions qs;
  const NodeInfo NI = qs.make(c.question);
  EXPECT_EQ(NodeSupportTable::catalogue().isSupported(NI), c.catalogue)
      << c.what;
  EXPECT_EQ(first.isSupported(NI), c.first) << c.what;
  EXPECT_EQ(second.isSupported(NI), c.second) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, TableTest, ::testing::ValuesIn(tableCases));

/// Whether lowering rewrites every node of \p kind into simpler kinds.
bool isLowered(K kind) {
  switch (kind) {
// Each entry of the list becomes one case label falling through to the shared return true; SCOPE
// is ignored, so a kind counts as lowered whatever its scope.
#define TARQ_LOWERING(KIND, SCOPE) case K::KIND##NodeKind:
#include "LoweredKinds.def"
#undef TARQ_LOWERING
  // Added by hand beside the list. A kind named in both places would be a duplicate case label and
  // would not compile.
  case K::RegressionNodeKind:
    return true;
  default:
    return false;
  }
}

bool isBackendSpecific(K kind) {
  switch (kind) {
// Entries here are complete enumerator names, unlike the lowering list, where the macro appends
// NodeKind.
#define TARQ_BACKEND_SPECIFIC(ENUM) case K::ENUM:
#include "tarq/AutoGen/NodeFlags.def"
#undef TARQ_BACKEND_SPECIFIC
    return true;
  default:
    return false;
  }
}

/// The graph kinds that no backend runs and lowering leaves: a graph that
/// holds one is refused when a backend verifies it.
bool isRunByNoBackend(K kind) {
  switch (kind) {
  // Gradients without a kernel anywhere.
  case K::Convolution3DGradNodeKind:
  case K::LogSoftMaxGradNodeKind:
  case K::SparseLengthsSumGradNodeKind:
  // A call out of the graph, which no backend makes.
  case K::ExternalFunctionCallNodeKind:
  // Tables of float functions; quantized networks use IntLookupTable.
  case K::LookupTableNodeKind:
    return true;
  default:
    return false;
  }
}

// A node of a graph kind reaches a backend whole unless lowering rewrites
// it: every such kind has a rule in the catalogue, except the few that no
// backend runs. The kinds of one backend have none (that backend answers
// for them), nor have storage and instruction kinds.
TEST(TableTest, EveryGraphNodeKindHasARule) {
  const NodeSupportTable &table = NodeSupportTable::catalogue();
  // Each kind adds to exactly one of these, which the sum at the end relies on.
  unsigned withRule = 0, lowered = 0, ofABackend = 0, ofNone = 0;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const K kind = K(k);
    // A kind without a rule reads as never(), so this is how a missing rule is recognised.
    const bool hasRule = !table.getRule(kind).isNever();
    if (isBackendSpecific(kind)) {
      EXPECT_FALSE(hasRule) << Kinded::getKindName(kind)
                            << " belongs to a backend but has a rule";
      ofABackend++;
      continue;
    }
    if (isRunByNoBackend(kind)) {
      // Fails as soon as a listed kind gains a rule or a lowering; the kind must then leave
      // isRunByNoBackend.
      EXPECT_FALSE(hasRule || isLowered(kind))
          << Kinded::getKindName(kind) << " is run by some backend";
      // Compared with 5 below, one for each label in isRunByNoBackend, so changing that list means
      // changing the number too.
      ofNone++;
      continue;
    }
    EXPECT_TRUE(hasRule || isLowered(kind))
        << Kinded::getKindName(kind)
        << " is neither lowered nor run whole by any backend";
    // A kind that has a rule and is also lowered counts here only, which keeps the two counters
    // disjoint.
    withRule += hasRule;
    lowered += !hasRule;
  }
  // Every kind is one of the four.
  EXPECT_EQ(ofNone, 5u);
  // Both ends of the range belong to it, hence the + 1: kinds 10 to 12 would be 12 - 10 + 1 = 3.
  EXPECT_EQ(withRule + lowered + ofABackend + ofNone,
            unsigned(Kinded::LastGraphNodeKind) -
                unsigned(Kinded::FirstGraphNodeKind) + 1);
  // These kinds lie outside the graph range, so the loop does not reach them, yet getRule must
  // still answer for them.
  for (K kind : {K::ConstantKind, K::PlaceholderKind, K::CopyInstKind}) {
    EXPECT_TRUE(table.getRule(kind).isNever()) << Kinded::getKindName(kind);
  }
  // Pad is lowered, and so passes the loop with or without a rule; this pins that the catalogue
  // has none, which the Pad row of tableCases depends on.
  EXPECT_TRUE(table.getRule(K::PadNodeKind).isNever());
  EXPECT_TRUE(table.getRule(K::CPUConvDKKC8NodeKind).isNever());
}

// Two overrides of one kind abort the construction, so neither entry silently wins by its
// position. EXPECT_DEATH runs the constructor in a child process and matches its error output.
TEST(TableDeathTest, AKindOverriddenTwiceIsAFault) {
  static const NodeSupportOverride twice[] = {
      {K::AddNodeKind, never()},
      {K::AddNodeKind, always()},
  };
  EXPECT_DEATH(NodeSupportTable(NodeSupportTable::catalogue(), twice),
               "two element-kind overrides of Add");
}

// Storage kinds have no rule to replace, so such an entry is fatal when the table is built instead
// of being ignored.
TEST(TableDeathTest, AnOverrideOfAnotherKindIsAFault) {
  static const NodeSupportOverride storage[] = {
      {K::ConstantKind, always()},
  };
  EXPECT_DEATH(NodeSupportTable(NodeSupportTable::catalogue(), storage),
               "not a graph node kind");
}

} // namespace
