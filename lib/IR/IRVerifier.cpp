// The checks of values, instructions and whole IR functions.

#include "tarq/IR/IR.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"

#include "InstrDesc.h"
#include "InstrRules.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/Casting.h"

#include <algorithm>

namespace tarq {

// The constant false lets callers write "valid = reportBroken(...)" to record a failure, with or
// without a stream.
bool reportBroken(const Instruction &I, llvm::raw_ostream *os,
                  const llvm::Twine &message) {
  if (os) {
    *os << "%" << I.getName() << " (" << I.getKindName()
        << "): " << message << "\n";
  }
  return false;
}

std::string operandText(const Instruction &I, unsigned idx) {
  std::string text = "operand " + std::to_string(idx);
  // Tested before the declared names, so the predicate's slot is always labelled as such. Appended
  // operands have no name and get the bare index.
  if (I.hasPredicate() && idx == I.getPredicateIndex()) {
    return text + " (the predicate)";
  }
  if (idx < I.getNumFixedOperands()) {
    return text + " (" + I.getOperandName(idx).str() + ")";
  }
  return text;
}

std::string dimsText(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

namespace {

/// A buffer of the program: a weight, an activation or a view.
bool isBuffer(const Value *V) {
  return llvm::isa<WeightVar>(V) || llvm::isa<AllocActivationInst>(V) ||
         llvm::isa<TensorViewInst>(V);
}

/// The slots past the declared operands: appended operands and the
/// predicate. Their number and directions follow the kind's form.
bool verifyTrailingOperands(const Instruction &I, llvm::raw_ostream *os) {
  const instr_desc::InstrDesc &desc = instr_desc::getDesc(I.getKind());
  unsigned declared = desc.numOperands;
  // With 3 declared operands, a predicate and 8 slots in all, 4 are appended. The subtraction is
  // unsigned, which is why Instruction::verify rejects instructions with too few operands before
  // calling this.
  unsigned appended =
      I.getNumOperands() - declared - (I.hasPredicate() ? 1 : 0);
  bool valid = true;
  switch (desc.variadic) {
  case instr_desc::Variadic::None:
    if (appended) {
      valid = reportBroken(I, os,
                           "has " + llvm::Twine(appended) +
                               " operands beyond its " + llvm::Twine(declared));
    }
    break;
  case instr_desc::Variadic::OutThenIn:
    // Only the parity is tested here: 4 appended operands can be 2 out and 2 in, while 3 cannot be
    // split. The direction of each slot is compared in the loop of Instruction::verify.
    if (appended % 2) {
      valid = reportBroken(I, os,
                           "needs as many input gradients as inputs, not " +
                               llvm::Twine(appended) + " appended operands");
    }
    break;
  case instr_desc::Variadic::In:
    break;
  }
  return valid;
}

} // namespace

// Checks one instruction by itself, in stages: operand count, then each slot, then the rule of its
// kind. Order of definition, frees and use lists need the whole function and are left to
// IRFunction::verify.
bool Instruction::verify(llvm::raw_ostream *os) const {
  bool valid = true;
  if (llvm::isa<FusionGroupInst>(this)) {
    // The group's operands are its members' values, already checked.
    return true;
  }
  if (getNumOperands() < getNumFixedOperands()) {
    return reportBroken(*this, os,
                        "has " + llvm::Twine(getNumOperands()) +
                            " operands, not " +
                            llvm::Twine(getNumFixedOperands()));
  }
  valid &= verifyTrailingOperands(*this, os);
  for (unsigned i = 0, e = getNumOperands(); i < e; ++i) {
    const Operand &op = ops_[i];
    // The predicate is not a declared operand, so its direction is fixed here as In instead of
    // being looked up.
    OperandKind expected = hasPredicate() && i == predicateIdx_
                               ? OperandKind::In
                               : getDeclaredOperandKind(i);
    if (op.second != expected) {
      valid = reportBroken(*this, os,
                           operandText(*this, i) + " is " +
                               getOperandKindStr(op.second) + ", not " +
                               getOperandKindStr(expected));
    }
    if (!op.first) {
      valid = reportBroken(*this, os, operandText(*this, i) + " is empty");
      // The checks below dereference the value, so an empty slot ends here; the loop still goes on
      // to report faults in the other slots.
      continue;
    }
    if (!isBuffer(op.first)) {
      valid = reportBroken(*this, os,
                           operandText(*this, i) + " %" +
                               op.first->getName() + " is a " +
                               op.first->getKindName() +
                               ", not a weight, an activation or a view");
    } else if (!op.first->getType()) {
      valid = reportBroken(*this, os,
                           operandText(*this, i) + " %" +
                               op.first->getName() + " has no type");
    }
  }
  // Rules such as verifyOperandsOfOneShape call dims() on operands without testing for null, so
  // they may run only once every slot has passed.
  if (!valid) {
    // The kind's rule reads its operands' types.
    return false;
  }
  // Kinds without a rule fall to the default and pass. A class listed with a rule must define its
  // own verify, or the cast call would come back here without end.
  switch (getKind()) {
#define TARQ_INSTR_WITH_RULE(CLASS, ENUM)                                      \
  case Kinded::Kind::ENUM:                                                     \
    return static_cast<const CLASS *>(this)->verify(os);
#include "tarq/AutoGen/Instrs.def"
  default:
    return true;
  }
}

// Checks the records of this value in one direction: each must name a user in the numbered
// function and a slot that really holds the value, and no slot may be named twice. A slot that
// lacks a record goes unnoticed here; IRFunction::verify finds it by counting.
bool Value::verifyUseList(const InstructionNumbering &numbering,
                          llvm::raw_ostream *os) const {
  bool valid = true;
  llvm::DenseSet<std::pair<const Instruction *, unsigned>> seen;
  for (const Use &U : users_) {
    const Instruction *user = U.getUser();
    unsigned idx = U.getOperandIdx();
    auto report = [&](const llvm::Twine &why) {
      valid = reportBroken(*user, os,
                           "in the use list of %" + getName() + ": " + why);
    };
    if (numbering.getInstrNumber(user) < 0) {
      report("the user is not in this function");
    }
    // The index is tested first because getOperand may only be asked for an existing slot. The
    // pair of user and index is the key, so one instruction may use the value in slots 1 and 2,
    // but not have slot 1 recorded twice.
    if (idx >= user->getNumOperands() || user->getOperand(idx).first != this) {
      report("operand " + llvm::Twine(idx) + " holds another value");
    } else if (!seen.insert({user, idx}).second) {
      report("operand " + llvm::Twine(idx) + " is listed twice");
    }
  }
  return valid;
}

bool Value::verify(const IRFunction &F, llvm::raw_ostream *os) const {
  InstructionNumbering numbering(F);
  bool belongs;
  if (auto *I = llvm::dyn_cast<Instruction>(this)) {
    belongs = I->getParent() == &F;
  } else {
    const auto &weights = F.getWeights();
    belongs = std::find(weights.begin(), weights.end(), this) != weights.end();
  }
  if (!belongs && os) {
    *os << "%" << getName() << " is not a value of function " << F.getName()
        << "\n";
  }
  // The use list is checked first so that its faults are reported even for a value that does not
  // belong to F.
  return verifyUseList(numbering, os) && belongs;
}

// Covers the use lists of the values this instruction reads or writes, not the list of its own
// users. A value held in two slots is checked twice.
bool Instruction::verifyUseList(const InstructionNumbering &numbering,
                                llvm::raw_ostream *os) const {
  bool valid = true;
  for (const Operand &op : ops_) {
    if (op.first) {
      valid &= op.first->verifyUseList(numbering, os);
    }
  }
  return valid;
}

// Runs over the instructions twice, first to find where activations are freed, then to check each
// instruction and count the slots that hold each value. The use lists come after that, since they
// are compared with the finished counts. Checking goes on after a fault, so one run reports as
// many as it can.
bool IRFunction::verify(llvm::raw_ostream *os) const {
  bool valid = true;
  InstructionNumbering numbering(*this);
  llvm::SmallPtrSet<const Value *, 16> weights(weights_.begin(),
                                                 weights_.end());
  auto belongs = [&](const Value *V) {
    if (auto *I = llvm::dyn_cast<Instruction>(V)) {
      return I->getParent() == this;
    }
    return weights.count(V) != 0;
  };

  // Where each activation is freed.
  llvm::DenseMap<const AllocActivationInst *, size_t> freedAt;
  size_t n = 0;
  for (const Instruction &I : instrs_) {
    if (auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      if (const AllocActivationInst *A = D->getAlloc()) {
        // try_emplace keeps the first position. If instructions 4 and 6 both free an activation, 6
        // is reported and later uses are measured against 4.
        auto res = freedAt.try_emplace(A, n);
        if (!res.second) {
          valid = reportBroken(I, os,
                               "frees %" + A->getName() +
                                   ", which instruction " +
                                   llvm::Twine(res.first->second) +
                                   " has freed already");
        }
      }
    }
    ++n;
  }

  // Every slot holding a value; compared with the use lists below.
  llvm::DenseMap<const Value *, size_t> slots;
  n = 0;
  for (const Instruction &I : instrs_) {
    valid &= I.verify(os);
    bool isDealloc = llvm::isa<DeallocActivationInst>(&I);
    for (unsigned i = 0, e = I.getNumOperands(); i < e; ++i) {
      const Value *V = I.getOperand(i).first;
      if (!V) {
        continue;
      }
      // Counted before the ownership test, so a foreign value's slot is counted as well.
      ++slots[V];
      if (!belongs(V)) {
        valid = reportBroken(I, os,
                             operandText(I, i) + " %" + V->getName() +
                                 " is not a value of this function");
        continue;
      }
      if (auto *def = llvm::dyn_cast<Instruction>(V)) {
        int64_t at = numbering.getInstrNumber(def);
        // Both sides are positions in the instruction list. Equality is a fault too: an
        // instruction cannot use its own result.
        if (at >= int64_t(n)) {
          valid = reportBroken(I, os,
                               operandText(I, i) + " %" + V->getName() +
                                   " is used before it is defined");
        }
      }
      // Operand 0 of a dealloc is the buffer it frees. A second free was reported in the first
      // pass and would otherwise be reported again as a use after the free.
      if (isDealloc && i == 0) {
        continue;
      }
      // Looks through views, so using a view of a freed activation counts as using the activation.
      // Weights have no allocation and are never found in freedAt.
      const AllocActivationInst *A =
          getAllocationOrigin(const_cast<Value *>(V));
      auto freed = A ? freedAt.find(A) : freedAt.end();
      if (freed != freedAt.end() && freed->second < n) {
        valid = reportBroken(I, os,
                             operandText(I, i) + " %" + V->getName() +
                                 " is used after instruction " +
                                 llvm::Twine(freed->second) + " freed %" +
                                 A->getName());
      }
    }
    ++n;
  }

  // Use lists: every record names a slot that holds the value, and there
  // are as many records as slots.
  auto checkUses = [&](const Value *V) {
    valid &= V->verifyUseList(numbering, os);
    // lookup gives 0 for a value in no slot. As verifyUseList has shown the records to name
    // distinct, real slots, equal counts mean none is missing: 3 slots with 2 good records fail
    // only here.
    size_t held = slots.lookup(V);
    if (V->getNumUsers() != held && os) {
      *os << "%" << V->getName() << " has " << V->getNumUsers()
          << " uses but " << held << " operand slots hold it\n";
    }
    valid &= V->getNumUsers() == held;
  };
  for (const WeightVar *W : weights_) {
    if (!W->getType()) {
      valid = false;
      if (os) {
        *os << "%" << W->getName() << " (weightvar): has no type\n";
      }
    }
    checkUses(W);
  }
  for (const Instruction &I : instrs_) {
    checkUses(&I);
  }

  // The map from storages to weights must lead only to weights in this function's own list; an
  // entry left behind by a removed weight would fail here.
  for (const auto &entry : variableMap_) {
    const Value *V = entry.second;
    if (!V || !llvm::isa<WeightVar>(V) || !weights.count(V)) {
      valid = false;
      if (os) {
        *os << "the weight of storage " << entry.first->getName()
            << " is not a weight of this function\n";
      }
    }
  }
  return valid;
}

Error IRFunction::verifyOrError() const {
  std::string reasons;
  llvm::raw_string_ostream os(reasons);
  if (verify(&os)) {
    return Error::success();
  }
  // The first reasons are enough to find the fault.
  constexpr size_t shownLines = 10;
  llvm::SmallVector<llvm::StringRef, 16> lines;
  // The limit of 11 splits keeps a long report from being cut up in full: 25 reasons give 11 lines
  // and one remainder, so 10 are shown, followed by "...". The pieces point into reasons, which
  // must stay unchanged while they are used.
  llvm::StringRef(os.str()).split(lines, '\n', shownLines + 1, false);
  std::string message =
      "IR function '" + getName().str() + "' failed verification:";
  for (size_t i = 0; i < lines.size() && i < shownLines; ++i) {
    message += "\n" + lines[i].str();
  }
  if (lines.size() > shownLines) {
    message += "\n...";
  }
  return MAKE_ERR(message);
}

} // namespace tarq
