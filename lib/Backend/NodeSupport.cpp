/*
 * Decides whether a node's element kinds satisfy the rule for its node kind. A table holds one
 * rule pointer per graph node kind, indexed by the kind's distance from the first graph node kind;
 * a query finds the row and runs the rule's tests over the node's input and output types. A second
 * constructor lays a backend's overrides over a copy of a base table. Tables store pointers into
 * the arrays they are built from, so those arrays must outlive them.
 */
#include "tarq/Backend/NodeSupport.h"

#include "llvm/Support/ErrorHandling.h"

#include "glog/logging.h"

namespace tarq {

void NodeSupportRule::tooManyTests() {
  llvm::report_fatal_error("an element-kind rule has too many tests");
}

namespace elemrules {
namespace detail {
void positionTooLarge() {
  llvm::report_fatal_error("an element-kind rule names an operand past 31");
}
} // namespace detail
} // namespace elemrules

namespace {

unsigned rowOf(Kinded::Kind kind) {
  return unsigned(kind) - unsigned(Kinded::FirstGraphNodeKind);
}

/// Whether position \p i is among the operands \p t examines, of the mask
/// \p mask of its kind (inputs or results).
bool isTested(const OperandTest &t, uint32_t mask, size_t i) {
  // The bound is tested before the shift, because shifting a 32-bit mask by 32 or more is
  // undefined. Positions past 31 count as unlisted, so an allBut test does examine them.
  const bool listed = i < 32 && ((mask >> i) & 1u);
  return t.allBut ? !listed : listed;
}

/// Whether \p NI has every position of \p mask among its \p count operands.
bool hasPositions(uint32_t mask, size_t count) {
  // With mask 0b101 and two operands, 0b101 >> 2 leaves 1: position 2 is missing and the answer is
  // false.
  return count >= 32 || (mask >> count) == 0;
}

bool holds(const OperandTest &t, const NodeInfo &NI) {
  // A test that lists positions fails on a node lacking one of them; an allBut test names
  // positions to skip, so a missing one does not matter.
  if (!t.allBut && (!hasPositions(t.operands.inputs, NI.getNumInputs()) ||
                    !hasPositions(t.operands.results, NI.getNumResults()))) {
    return false;
  }
  bool seen = false;
  ElemKind shared = ElemKind::FloatTy;
  auto fits = [&](TypeRef ty) {
    if (!ty) {
      return true;
    }
    const ElemKind k = ty->getElementType();
    if (!t.kinds.contains(k)) {
      return false;
    }
    if (t.form == OperandTest::Form::Same) {
      // The initial value of shared means nothing until seen is set. Inputs and results go through
      // the same lambda, so a Same test compares kinds across both.
      if (seen && k != shared) {
        return false;
      }
      seen = true;
      shared = k;
    }
    return true;
  };
  llvm::ArrayRef<TypeRef> in = NI.getInTypes(), out = NI.getOutTypes();
  for (size_t i = 0; i < in.size(); ++i) {
    if (isTested(t, t.operands.inputs, i) && !fits(in[i])) {
      return false;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (isTested(t, t.operands.results, i) && !fits(out[i])) {
      return false;
    }
  }
  return true;
}

/// Whether \p rows holds the rule of \p kind at \p row, its place.
template <size_t N>
constexpr bool isRowOf(const NodeSupportOverride (&rows)[N], unsigned row,
                       Kinded::Kind kind) {
  return row < N && rows[row].kind == kind &&
         unsigned(kind) - unsigned(Kinded::FirstGraphNodeKind) == row;
}

using namespace elemrules;
#include "tarq/AutoGen/NodeSupportRules.inc"

} // namespace

bool NodeSupportRule::accepts(const NodeInfo &NI) const {
  if (!runs_) {
    return false;
  }
  // Tests form alternatives split by OrElse markers: A, B, OrElse, C reads as (A and B) or C. An
  // alternative without tests holds, so a rule that runs but has no tests accepts the node.
  bool alternativeHolds = true;
  for (const OperandTest &t : getTests()) {
    if (t.form == OperandTest::Form::OrElse) {
      if (alternativeHolds) {
        return true;
      }
      alternativeHolds = true;
      continue;
    }
    alternativeHolds = alternativeHolds && holds(t, NI);
  }
  return alternativeHolds;
}

NodeSupportTable::NodeSupportTable(llvm::ArrayRef<NodeSupportOverride> rows) {
  CHECK_EQ(rows.size(), rules_.size()) << "one rule per graph node kind";
  for (const NodeSupportOverride &row : rows) {
    rules_[rowOf(row.kind)] = &row.rule;
  }
}

NodeSupportTable::NodeSupportTable(
    const NodeSupportTable &base, llvm::ArrayRef<NodeSupportOverride> overrides)
    : rules_(base.rules_) {
  std::array<bool, numNodeKinds> overridden{};
  for (const NodeSupportOverride &o : overrides) {
    // This must precede rowOf, whose result for a kind outside the graph node range would index
    // past the arrays.
    CHECK(Kinded::isGraphNodeKind(o.kind))
        << "an element-kind override of " << Kinded::getKindName(o.kind)
        << ", which is not a graph node kind";
    const unsigned row = rowOf(o.kind);
    CHECK(!overridden[row])
        << "two element-kind overrides of " << Kinded::getKindName(o.kind);
    overridden[row] = true;
    rules_[row] = &o.rule;
  }
}

const NodeSupportTable &NodeSupportTable::catalogue() {
  static const NodeSupportTable table{
      llvm::ArrayRef<NodeSupportOverride>(catalogueRules)};
  return table;
}

const NodeSupportRule &NodeSupportTable::getRule(Kinded::Kind kind) const {
  // Kinds outside the graph node range have no row; they share this rule instead of reading out of
  // bounds.
  static const NodeSupportRule refused;
  if (!Kinded::isGraphNodeKind(kind)) {
    return refused;
  }
  return *rules_[rowOf(kind)];
}

bool NodeSupportTable::isSupported(const NodeInfo &NI) const {
  return getRule(NI.getKind()).accepts(NI);
}

} // namespace tarq
