// The text form of the low-level IR. It is written only: nothing parses it.

#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"

#include "llvm/Support/Casting.h"

namespace tarq {

// The table is indexed by the enumerator's value with no range check, so its order must match
// OperandKind and a new kind needs a word here.
llvm::StringRef getOperandKindStr(OperandKind kind) {
  static const char *const words[] = {"@in", "@inout", "@out"};
  return words[unsigned(kind)];
}

void WeightVar::dump(llvm::raw_ostream &os) const {
  os << "%" << getName() << " = WeightVar " << getType() << " "
     << getMutabilityStr();
}

// The predicate is named up front and also shows up in the list, because it occupies an operand
// slot too. Empty slots print as <null>, so a half-built or broken instruction can still be
// printed.
void Instruction::dumpOperands(llvm::raw_ostream &os) const {
  if (hasPredicate()) {
    const Value *p = getPredicate();
    os << "[ pred: " << (p ? p->getName() : "<null>") << " ] ";
  }
  for (unsigned i = 0, e = getNumOperands(); i < e; ++i) {
    if (i) {
      os << ", ";
    }
    const Operand &op = ops_[i];
    os << getOperandKindStr(op.second) << " %";
    if (op.first) {
      os << op.first->getName();
    } else {
      os << "<null>";
    }
  }
}

void Instruction::dumpHead(llvm::raw_ostream &os) const {
  os << "%" << getName() << " = " << getKindName() << " ";
  dumpOperands(os);
}

void Instruction::dump(llvm::raw_ostream &os) const {
  // Dispatches by kind with static casts. Each class the catalogue lists here needs a dump of its
  // own: without one, the call would resolve to this function again and recurse without end.
  switch (getKind()) {
#define TARQ_GENERATED_INSTR(CLASS, ENUM)                                      \
  case Kinded::Kind::ENUM:                                                     \
    return static_cast<const CLASS *>(this)->dump(os);
#include "tarq/AutoGen/Instrs.def"
  case Kinded::Kind::FusionGroupInstKind:
    return static_cast<const FusionGroupInst *>(this)->dump(os);
  default:
    dumpHead(os);
  }
}

// Common end of the Value printers. V must not be null, and whatever is not an instruction is cast
// to WeightVar unchecked, so a new sort of value needs a branch here first.
void dumpIR(const Value *V, llvm::raw_ostream &os) {
  if (auto *I = llvm::dyn_cast<Instruction>(V)) {
    I->dump(os);
    return;
  }
  static_cast<const WeightVar *>(V)->dump(os);
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, InstrText text) {
  if (!text.I) {
    return os << "<none>";
  }
  dumpIR(text.I, os);
  return os;
}

void Value::dump(llvm::raw_ostream &os) const { dumpIR(this, os); }

void Value::dump() const {
  dump(llvm::outs());
  llvm::outs().flush();
}

std::string Value::toString() const {
  std::string text;
  llvm::raw_string_ostream os(text);
  dump(os);
  return os.str();
}

// Prints the value between the definitions of its operands and its users, one per line. The users
// come from the use records, so an instruction that holds the value in two slots is listed twice.
void Value::dumpInContext(llvm::raw_ostream &os) const {
  auto *I = llvm::dyn_cast<Instruction>(this);
  if (I && I->getNumOperands()) {
    os << "Operands:\n";
    for (const Operand &op : I->getOperands()) {
      os << "\t";
      if (op.first) {
        dumpIR(op.first, os);
      } else {
        os << "<null>";
      }
      os << "\n";
    }
  }
  os << "-> ";
  dump(os);
  os << "\n";
  if (hasUsers()) {
    os << "Users:\n";
    for (const Use &U : getUsers()) {
      os << "\t";
      U.getUser()->dump(os);
      os << "\n";
    }
  }
}

void Value::dumpInContext() const {
  dumpInContext(llvm::outs());
  llvm::outs().flush();
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Value &V) {
  V.dump(os);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Value *V) {
  if (!V) {
    return os << "<null>";
  }
  V->dump(os);
  return os;
}

// Appends the direction and number of each use, such as " // Users: @out 3, @in 5". The numbering
// must be built from the function that holds the users, or the numbers mean nothing.
void dumpUsers(const Value *V, llvm::raw_ostream &os,
               const InstructionNumbering &numbering) {
  if (!V->hasUsers()) {
    return;
  }
  os << " // Users: ";
  bool first = true;
  for (const Use &U : V->getUsers()) {
    if (!first) {
      os << ", ";
    }
    first = false;
    os << getOperandKindStr(U.getOperand().second) << " "
       << numbering.getInstrNumber(U.getUser());
  }
}

namespace {
/// Bytes of the elements of \p T without the padding of its rows.
uint64_t unpaddedBytes(const Type &T) {
  // Widened before multiplying, so the product is computed in 64 bits.
  return uint64_t(T.getElementSize()) * T.size();
}
} // namespace

// The text is gathered in a string and handed to os in one piece at the end. One numbering serves
// the whole dump, so the numbers in the user lists match those at the start of the code lines.
void IRFunction::dump(llvm::raw_ostream &os) const {
  std::string text;
  llvm::raw_string_ostream out(text);
  InstructionNumbering numbering(*this);

  out << "function " << getName() << "\n";
  out << "declare {\n";
  uint64_t total = 0;
  for (const WeightVar *W : weights_) {
    out << "  ";
    W->dump(out);
    out << " // size: " << W->getType()->getSizeInBytes();
    dumpUsers(W, out, numbering);
    out << "\n";
    total += unpaddedBytes(*W->getType());
  }
  out << "\n  ; size = " << total << " bytes\n";
  out << "}\n\n";

  out << "code {\n";
  for (const Instruction &I : instrs_) {
    // Members of a group are printed inside it; they keep their numbers.
    if (I.getFusionGroup()) {
      // Skipped members leave gaps: if instructions 4 and 5 belong to a group, the listing goes
      // from 3 to 6.
      continue;
    }
    out << "  " << numbering.getInstrNumber(&I) << " ";
    I.dump(out);
    if (auto *A = llvm::dyn_cast<AllocActivationInst>(&I)) {
      out << " // size: " << A->getType()->getSizeInBytes();
    } else if (auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      // The size shown is that of the buffer being freed. An empty operand or a missing type gives
      // 0, so the dump also works on a function that fails verification.
      const Value *freed = D->getSrc();
      out << " // size: "
          << (freed && freed->getType() ? freed->getType()->getSizeInBytes()
                                        : 0);
    }
    if (llvm::isa<AllocActivationInst>(&I) || llvm::isa<TensorViewInst>(&I)) {
      dumpUsers(&I, out, numbering);
    }
    out << "\n";
  }
  out << "}\n";
  os << out.str();
  os.flush();
}

void IRFunction::dump() const { dump(llvm::outs()); }

std::string IRFunction::toString() const {
  std::string text;
  llvm::raw_string_ostream os(text);
  dump(os);
  return os.str();
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const IRFunction &F) {
  F.dump(os);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const IRFunction *F) {
  if (!F) {
    return os << "<null>";
  }
  F->dump(os);
  return os;
}

} // namespace tarq
