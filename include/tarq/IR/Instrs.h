#ifndef TARQ_IR_INSTRS_H
#define TARQ_IR_INSTRS_H

// The classes of every instruction kind: the generated classes of the
// catalogue (tools/ClassGen) and the fusion group, which is written by
// hand, with the helpers their generated parts use. As for the node
// classes, a class's verify runs its kind's rule only, and its member
// accessors may hide Instruction's (the NumInputs member of the pairwise
// dot products): Instruction's own operations are reached through an
// Instruction pointer.

#include "tarq/Graph/NodeClassSupport.h"
#include "tarq/IR/IR.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

class AllocActivationInst;

/// Writes the member part of an instruction's text: " { A: 1, B: 2}", or
/// nothing for no members.
class MemberPrinter {
  llvm::raw_ostream &os_;
  bool first_{true};

public:
  explicit MemberPrinter(llvm::raw_ostream &os) : os_(os) {}
  MemberPrinter(const MemberPrinter &) = delete;
  MemberPrinter &operator=(const MemberPrinter &) = delete;
  ~MemberPrinter() {
    if (!first_) {
      os_ << "}";
    }
  }

  template <typename T> void operator()(const char *name, const T &value) {
    os_ << (first_ ? " { " : ", ") << name << ": " << value;
    first_ = false;
  }
};

/// An instruction member printed as the whole text of the instruction it
/// refers to ("<none>" for none).
struct InstrText {
  const Instruction *I;
};
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, InstrText text);

/// The rule of the element-wise families: every operand has the dims of
/// operand 0. Reasons go to \p os.
bool verifyOperandsOfOneShape(const Instruction &I, llvm::raw_ostream *os);

/// The rule of the conversions (operand 0 the result, operand 1 the
/// source): one shape, except that a fused row-wise table converts row by
/// row, to the values of its rows or to the rows of another fused kind that
/// hold as many values. Reasons go to \p os.
bool verifyConversionOperands(const Instruction &I, llvm::raw_ostream *os);

} // namespace tarq

#include "tarq/AutoGen/InstrClasses.h"

namespace tarq {

/// Several instructions treated as one: the group lists its members in
/// order and takes over, as its own operands, every value they use, each
/// with the direction of its first use. The members stay where they are and
/// are not owned.
class FusionGroupInst final : public Instruction {
  std::vector<Instruction *> members_;
  llvm::SmallPtrSet<const Value *, 8> taken_;

public:
  /// A group of \p a and then \p b.
  FusionGroupInst(llvm::StringRef name, Instruction *a, Instruction *b);
  /// A group of \p members in their order.
  FusionGroupInst(llvm::StringRef name, llvm::ArrayRef<Instruction *> members);

  llvm::ArrayRef<Instruction *> getMembers() const { return members_; }

  /// Appends the operand values of \p I that the group does not hold yet.
  void transferOperands(Instruction *I);

  /// The group's line, then its members' lines nested in braces.
  void dump(llvm::raw_ostream &os) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::FusionGroupInstKind;
  }

private:
  void add(Instruction *I);
};

/// A group of \p members, named \p name as it is; in no list.
FusionGroupInst *createFusionGroupInst(llvm::StringRef name,
                                       llvm::ArrayRef<Instruction *> members);

} // namespace tarq

#endif // TARQ_IR_INSTRS_H
