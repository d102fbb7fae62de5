#ifndef TARQ_BACKEND_NODESUPPORT_H
#define TARQ_BACKEND_NODESUPPORT_H

// Which graph nodes a backend runs whole, by the element kinds of their
// inputs and results.
//
// The catalogue of kinds gives every graph node kind an element-kind rule
// (tools/ClassGen/ElemRules.py): the combinations that some backend's kernels
// take, or none for a kind that is lowered away or belongs to one backend.
// A backend answers isOpSupported from those rules and says where it differs
// in one override list, written in the vocabulary of namespace elemrules:
//
//   bool MyBackend::isOpSupported(const NodeInfo &NI) const {
//     using namespace elemrules;
//     using K = Kinded::Kind;
//     static const NodeSupportOverride overrides[] = {
//         // Lowered before it reaches this backend.
//         {K::ClipNodeKind, never()},
//         // No half-precision kernels.
//         {K::AddNodeKind, when({same({F32, I8, I32I, I64I})})},
//         // Argmax (result 1) is 64-bit only; the rest is float or i8.
//         {K::MaxPoolNodeKind,
//          when({same({F32, I8}, outs({1})), each(outs({1}), {I64I})})},
//         // Its own kinds.
//         {K::ARMCMConvolutionNodeKind, always()},
//         {K::CPUMaxSplatNodeKind, when({same({F32, I8})})},
//     };
//     static const NodeSupportTable table(NodeSupportTable::catalogue(),
//                                         overrides);
//     return table.isSupported(NI);
//   }
//
// A kind the list does not name keeps the base table's rule, so a backend
// lists never() for the kinds it does not run whole although some backend
// does. A backend built on another one passes that backend's table as the
// base. Tables are immutable after construction and may be read from any
// thread.

#include "tarq/Backend/NodeInfo.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"

#include "llvm/ADT/ArrayRef.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace tarq {

/// A set of element kinds, one bit per kind.
class ElemKindSet {
public:
  constexpr ElemKindSet() = default;
  constexpr ElemKindSet(std::initializer_list<ElemKind> kinds) {
    for (ElemKind k : kinds) {
      bits_ |= bit(k);
    }
  }
  static constexpr ElemKindSet all() {
    ElemKindSet s;
    s.bits_ = (uint32_t(1) << numElemKinds) - 1;
    return s;
  }
  constexpr bool contains(ElemKind k) const { return (bits_ & bit(k)) != 0; }
  constexpr bool operator==(ElemKindSet other) const {
    return bits_ == other.bits_;
  }

private:
  static constexpr uint32_t bit(ElemKind k) {
    return uint32_t(1) << unsigned(k);
  }
  uint32_t bits_ = 0;
};
static_assert(numElemKinds <= 32, "an ElemKindSet holds 32 kinds");

/// Positions of a node's inputs and results, one bit each.
struct OperandSet {
  uint32_t inputs = 0;
  uint32_t results = 0;
};

constexpr OperandSet operator+(OperandSet a, OperandSet b) {
  return {a.inputs | b.inputs, a.results | b.results};
}

/// One test of an element-kind rule over some of a node's operands. An
/// absent operand (an optional input without a value) is never examined.
struct OperandTest {
  enum class Form : uint8_t {
    /// Every operand tested has a kind of the set, each on its own.
    Each,
    /// The operands tested share one kind of the set.
    Same,
    /// No test: it ends one alternative of a rule and starts the next.
    OrElse,
  };
  Form form = Form::Each;
  /// Whether the operands tested are all but those of `operands`.
  bool allBut = false;
  OperandSet operands;
  ElemKindSet kinds;
};

/// For which element kinds a node kind runs whole: never, always, or when
/// every test of one of its alternatives holds. Held inline, so that rules
/// can be constexpr tables.
class NodeSupportRule {
public:
  static constexpr unsigned maxTests = 12;

  /// The rule of a kind that is never run whole.
  constexpr NodeSupportRule() = default;

  /// Runs whatever the element kinds.
  static constexpr NodeSupportRule always() {
    NodeSupportRule r;
    r.runs_ = true;
    return r;
  }

  /// Runs when every test before an orElse(), or between two of them, or
  /// after the last one holds.
  static constexpr NodeSupportRule
  when(std::initializer_list<OperandTest> tests) {
    NodeSupportRule r = always();
    for (const OperandTest &t : tests) {
      if (r.numTests_ == maxTests) {
        tooManyTests();
      }
      r.tests_[r.numTests_++] = t;
    }
    return r;
  }

  /// Whether a node of the kind with \p NI's element kinds runs. A NodeInfo
  /// that lacks an operand the rule names is refused.
  bool accepts(const NodeInfo &NI) const;

  bool isNever() const { return !runs_; }
  llvm::ArrayRef<OperandTest> getTests() const {
    return llvm::ArrayRef<OperandTest>(tests_.data(), numTests_);
  }

private:
  /// Not constexpr: a rule of too many tests does not compile.
  [[noreturn]] static void tooManyTests();

  std::array<OperandTest, maxTests> tests_{};
  uint8_t numTests_ = 0;
  bool runs_ = false;
};

/// The rule a backend gives a node kind in place of its base table's.
struct NodeSupportOverride {
  Kinded::Kind kind;
  NodeSupportRule rule;
};

/// The element-kind rule of every graph node kind for one backend.
class NodeSupportTable {
public:
  static constexpr unsigned numNodeKinds =
      unsigned(Kinded::LastGraphNodeKind) -
      unsigned(Kinded::FirstGraphNodeKind) + 1;

  /// The rules of the catalogue of kinds.
  static const NodeSupportTable &catalogue();

  /// The rules of \p base, with the rule of each kind of \p overrides in
  /// place of its own. The table refers to the rules of \p overrides and of
  /// \p base, which must outlive it (keep them static). Each kind is a graph
  /// node kind and appears once; anything else is a fault of the caller.
  NodeSupportTable(const NodeSupportTable &base,
                   llvm::ArrayRef<NodeSupportOverride> overrides);

  /// Whether the node \p NI describes runs whole; false for any kind that is
  /// not a graph node kind.
  bool isSupported(const NodeInfo &NI) const;

  /// The rule of \p kind, never() for a kind that is not a graph node kind.
  const NodeSupportRule &getRule(Kinded::Kind kind) const;

private:
  explicit NodeSupportTable(llvm::ArrayRef<NodeSupportOverride> rows);

  std::array<const NodeSupportRule *, numNodeKinds> rules_{};
};

/// The vocabulary of rules. Operands are named by position: ins({0, 2}) are
/// inputs 0 and 2, outs({1}) result 1, and they add up (ins({1}) + outs({0})).
namespace elemrules {

constexpr ElemKind F32 = ElemKind::FloatTy;
constexpr ElemKind F16 = ElemKind::Float16Ty;
constexpr ElemKind BF16 = ElemKind::BFloat16Ty;
constexpr ElemKind F64 = ElemKind::Float64Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind UI8 = ElemKind::UInt8QTy;
constexpr ElemKind I16 = ElemKind::Int16QTy;
constexpr ElemKind I32 = ElemKind::Int32QTy;
constexpr ElemKind I64 = ElemKind::Int64QTy;
constexpr ElemKind U8I = ElemKind::UInt8ITy;
constexpr ElemKind I32I = ElemKind::Int32ITy;
constexpr ElemKind I64I = ElemKind::Int64ITy;
constexpr ElemKind UI8F = ElemKind::UInt8FusedQTy;
constexpr ElemKind UI8F16 = ElemKind::UInt8FusedFP16QTy;
constexpr ElemKind UI4F16 = ElemKind::UInt4FusedFP16QTy;
constexpr ElemKind UI4F = ElemKind::UInt4FusedQTy;
constexpr ElemKind BOOL = ElemKind::BoolTy;

namespace detail {
/// Not constexpr: a position past 31 does not compile.
[[noreturn]] void positionTooLarge();

constexpr uint32_t positionMask(std::initializer_list<unsigned> positions) {
  uint32_t mask = 0;
  for (unsigned p : positions) {
    if (p >= 32) {
      positionTooLarge();
    }
    mask |= uint32_t(1) << p;
  }
  return mask;
}
} // namespace detail

constexpr OperandSet ins(std::initializer_list<unsigned> positions) {
  return {detail::positionMask(positions), 0};
}
constexpr OperandSet outs(std::initializer_list<unsigned> positions) {
  return {0, detail::positionMask(positions)};
}

/// Every operand but those of \p but shares one kind of \p kinds.
constexpr OperandTest same(ElemKindSet kinds, OperandSet but = {}) {
  return {OperandTest::Form::Same, true, but, kinds};
}
/// Every operand of \p which has a kind of \p kinds, each on its own.
constexpr OperandTest each(OperandSet which, ElemKindSet kinds) {
  return {OperandTest::Form::Each, false, which, kinds};
}
/// The operands of \p which share one kind of \p kinds (any kind).
constexpr OperandTest tied(OperandSet which,
                           ElemKindSet kinds = ElemKindSet::all()) {
  return {OperandTest::Form::Same, false, which, kinds};
}
/// Ends one alternative of a rule and starts the next.
constexpr OperandTest orElse() {
  return {OperandTest::Form::OrElse, false, {}, {}};
}

constexpr NodeSupportRule never() { return NodeSupportRule(); }
constexpr NodeSupportRule always() { return NodeSupportRule::always(); }
constexpr NodeSupportRule when(std::initializer_list<OperandTest> tests) {
  return NodeSupportRule::when(tests);
}

} // namespace elemrules
} // namespace tarq

#endif // TARQ_BACKEND_NODESUPPORT_H
