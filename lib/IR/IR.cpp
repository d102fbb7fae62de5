/*
 * Keeps the value graph of the IR consistent: a filled operand slot is mirrored by a use record in
 * the value it names, and Instruction::setOperand changes both sides together. Facts about an
 * instruction kind come from the tables behind getDesc, while cloning and destruction switch over
 * class lists expanded from Instrs.def. An IRFunction owns its weights and the instructions in its
 * list, and the list hooks set and reset each instruction's parent pointer. Teardown empties
 * operand slots before it deletes, because emptying a slot touches the value it named.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"

#include "InstrDesc.h"

#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstdlib>

namespace tarq {

using instr_desc::getDesc;

namespace {
[[noreturn]] void unhandledKind(const Value &V, const char *operation) {
  LOG(FATAL) << "Value '" << V.getName().str() << "' of kind "
             << V.getKindName() << " has no " << operation;
  // LOG(FATAL) already ends the process; abort() backs the [[noreturn]] promise, which lets
  // clone() end its switch without returning a value.
  abort();
}
} // namespace

// Values and uses.

Operand Use::getOperand() const { return user_->getOperand(idx_); }

// Goes through the user so that the slot and the use lists of both values change together. The
// call edits the list of the old value, so a loop over that value's users must not keep iterators
// across it.
void Use::setOperand(Value *v) {
  // This record is freed by the call: keep what it holds first.
  Instruction *user = user_;
  unsigned idx = idx_;
  user->setOperand(idx, v);
}

void Value::removeUse(const Use &U) {
  // Callers pass a freshly built record, so the match is by equality and not by address. The
  // search is linear in the number of uses.
  auto it = std::find(users_.begin(), users_.end(), U);
  DCHECK(it != users_.end()) << "no use of " << getName().str() << " to remove";
  if (it != users_.end()) {
    users_.erase(it);
  }
}

llvm::StringRef WeightVar::getMutabilityStr(MutabilityKind kind) {
  return kind == MutabilityKind::Constant ? "const" : "mutable";
}

// Instructions.

Instruction::Instruction(llvm::StringRef name, Kinded::Kind kind, TypeRef T,
                         llvm::ArrayRef<Operand> ops)
    : Value(name, T, kind) {
  // Operands are pushed one at a time because each must register a use with its value; copying the
  // array would leave the values unaware of this user.
  for (const Operand &op : ops) {
    pushOperand(op);
  }
}

// Unregisters this instruction from its operands, so any value still named by a slot must be alive
// at this point.
Instruction::~Instruction() {
  for (unsigned i = 0, e = getNumOperands(); i < e; ++i) {
    setOperand(i, nullptr);
  }
}

void Instruction::setOperand(unsigned idx, Value *v) {
  Value *old = ops_[idx].first;
  // Setting the value a slot already holds leaves its use record, and the place of that record in
  // the list, as they are.
  if (old == v) {
    return;
  }
  if (old) {
    old->removeUse(Use(this, idx));
  }
  ops_[idx].first = v;
  if (v) {
    v->addUse(Use(this, idx));
  }
}

void Instruction::pushOperand(Operand op) {
  // The slot is appended empty and then filled through setOperand(), which records the use under
  // its final index. A null value simply leaves the slot empty.
  ops_.push_back({nullptr, op.second});
  setOperand(getNumOperands() - 1, op.first);
}

// Index 0 stands for "no predicate", hence the check that another operand comes first. With 3
// operands, the first call appends slot 3 and stores 3; later calls rewrite slot 3. Passing null
// empties the slot but does not remove it.
void Instruction::setPredicate(Value *p) {
  if (predicateIdx_ == 0) {
    CHECK_GT(getNumOperands(), 0u)
        << "a predicate needs an instruction with operands";
    predicateIdx_ = getNumOperands();
    pushOperand({nullptr, OperandKind::In});
  }
  setOperand(predicateIdx_, p);
}

// An operand that is neither purely In nor purely Out is counted here and in getNumOutputs(), so
// the two counts can add up to more than the number of operands. A predicate counts as an input.
unsigned Instruction::getNumInputs() const {
  return unsigned(std::count_if(ops_.begin(), ops_.end(), [](const Operand &op) {
    return op.second != OperandKind::Out;
  }));
}

unsigned Instruction::getNumOutputs() const {
  return unsigned(std::count_if(ops_.begin(), ops_.end(), [](const Operand &op) {
    return op.second != OperandKind::In;
  }));
}

unsigned Instruction::getNumFixedOperands() const {
  return getDesc(getKind()).numOperands;
}

llvm::StringRef Instruction::getOperandName(unsigned idx) const {
  const instr_desc::InstrDesc &desc = getDesc(getKind());
  if (desc.numOperands == 0) {
    // The fusion group declares no operands: its slots are its members'.
    return "Operand";
  }
  unsigned last = desc.numOperands - 1u;
  // Indices past the declared operands share the last declared name: with 3 declared, index 5
  // gives the name of operand 2. The early return above keeps the subtraction from wrapping at
  // zero.
  return instr_desc::operandNames[desc.firstOperand + std::min(idx, last)];
}

OperandKind Instruction::getDeclaredOperandKind(unsigned idx) const {
  const instr_desc::InstrDesc &desc = getDesc(getKind());
  if (idx < desc.numOperands) {
    return instr_desc::operandKinds[desc.firstOperand + idx];
  }
  // With 2 declared operands and 7 in all, the last a predicate, 4 are appended: indices 2 and 3
  // are Out, 4 and 5 are In, and 6 falls through to In.
  if (desc.variadic == instr_desc::Variadic::OutThenIn) {
    // Past the declared operands: one out slot per input, then the inputs.
    unsigned appended = getNumOperands() - desc.numOperands -
                        (hasPredicate() ? 1 : 0);
    return idx - desc.numOperands < appended / 2 ? OperandKind::Out
                                                 : OperandKind::In;
  }
  return OperandKind::In;
}

bool Instruction::isCanonical() const {
  return getDesc(getKind()).flags & instr_desc::Canonical;
}

bool Instruction::isDataParallel() const {
  return getDesc(getKind()).flags & instr_desc::DataParallel;
}

bool Instruction::hasSideEffects() const {
  return getDesc(getKind()).flags & instr_desc::SideEffects;
}

// Pairs are directed, destination first: an entry (0, 1) does not answer for (1, 0).
bool Instruction::isInplaceOp(const Instruction *I, unsigned dstIdx,
                              unsigned srcIdx) {
  const instr_desc::InstrDesc &desc = getDesc(I->getKind());
  for (unsigned i = 0; i < desc.numInplace; ++i) {
    const uint8_t *pair = instr_desc::inplacePairs[desc.firstInplace + i];
    if (pair[0] == dstIdx && pair[1] == srcIdx) {
      return true;
    }
  }
  return false;
}

// Starts at this instruction's own operand count, so the fixed operands must already be in place.
// The predicate goes through setPredicate() to have its index recorded; pushed plainly, it would
// become an ordinary input.
void Instruction::copyTrailingOperands(const Instruction &src) {
  for (unsigned i = getNumOperands(), e = src.getNumOperands(); i < e; ++i) {
    if (i == src.predicateIdx_) {
      setPredicate(src.getOperand(i).first);
    } else {
      pushOperand(src.getOperand(i));
    }
  }
}

Instruction *Instruction::clone() const {
  switch (getKind()) {
#define TARQ_GENERATED_INSTR(CLASS, ENUM)                                      \
  case Kinded::Kind::ENUM:                                                     \
    return static_cast<const CLASS *>(this)->clone();
#include "tarq/AutoGen/Instrs.def"
  default:
    unhandledKind(*this, "clone");
  }
}

// Destroys this instruction, so the caller must not touch it afterwards.
void Instruction::eraseFromParent() {
  CHECK(parent_) << "Instruction '" << getName().str() << "' has no parent";
  parent_->eraseInstruction(this);
}

// Deletes through the concrete class, so that its own members are destroyed too. An instruction
// still linked in a list must be unlinked first, as clear() does.
void Instruction::destroyInstruction(Instruction *I) {
  switch (I->getKind()) {
#define TARQ_INSTR(CLASS, ENUM, NAME)                                          \
  case Kinded::Kind::ENUM:                                                     \
    delete static_cast<CLASS *>(I);                                            \
    return;
#include "tarq/AutoGen/Instrs.def"
  default:
    unhandledKind(*I, "instruction class");
  }
}

// The instruction list.

namespace {
/// The list whose traits object is \p traits: the traits sit at the list's
/// own address (TaggedList's first, empty base).
IRFunction *ownerOf(InstructionTraits *traits) {
  return reinterpret_cast<InstructionList *>(traits)->getOwner();
}
} // namespace

void InstructionTraits::addNodeToList(Instruction *I) {
  I->setParent(ownerOf(this));
}

void InstructionTraits::removeNodeFromList(Instruction *I) {
  I->setParent(nullptr);
}

void InstructionTraits::deleteNode(Instruction *I) {
  Instruction::destroyInstruction(I);
}

// Functions.

IRFunction::IRFunction(Function *G)
    : IRContainer(G ? G->getName() : llvm::StringRef()), G_(G),
      rounding_(G ? G->getQuantizedRounding() : QuantizedRounding::Native),
      instrs_(this) {}

IRFunction::~IRFunction() { clear(); }

Module *IRFunction::getParent() {
  CHECK(G_) << "IR function '" << getName().str() << "' has no graph";
  return G_->getParent();
}

const Module *IRFunction::getParent() const {
  CHECK(G_) << "IR function '" << getName().str() << "' has no graph";
  return G_->getParent();
}

void IRFunction::insertInstruction(Instruction *I) { instrs_.push_back(I); }

IRFunction::InstrIterator IRFunction::insertInstruction(InstrIterator where,
                                                        Instruction *I) {
  return instrs_.insert(where, I);
}

// The instruction may come from this function or from another one; `where` must belong to this
// function's list.
IRFunction::InstrIterator IRFunction::moveInstruction(InstrIterator where,
                                                      Instruction *I) {
  IRFunction *from = I->getParent();
  CHECK(from) << "Instruction '" << I->getName().str() << "' is in no list";
  return instrs_.splice(where, from->instrs_, InstrIterator(I));
}

// Hands ownership to the caller, who must insert the instruction again or pass it to
// destroyInstruction().
IRFunction::InstrIterator IRFunction::removeInstruction(Instruction *I) {
  CHECK_EQ(I->getParent(), this)
      << "Instruction '" << I->getName().str() << "' is not in this function";
  return instrs_.remove(InstrIterator(I));
}

// Other instructions must have stopped using this one: their slots hold plain pointers, which
// setOperand() follows when it drops the old value.
void IRFunction::eraseInstruction(Instruction *I) {
  CHECK_EQ(I->getParent(), this)
      << "Instruction '" << I->getName().str() << "' is not in this function";
  instrs_.erase(InstrIterator(I));
}

Value *IRFunction::getWeightForNode(const Storage *S) const {
  auto it = variableMap_.find(const_cast<Storage *>(S));
  return it == variableMap_.end() ? nullptr : it->second;
}

std::vector<Constant *> IRFunction::findConstants() const {
  std::vector<Constant *> out;
  for (const auto &entry : variableMap_) {
    if (auto *C = llvm::dyn_cast<Constant>(entry.first)) {
      out.push_back(C);
    }
  }
  return out;
}

std::vector<Placeholder *> IRFunction::findPlaceholders() const {
  std::vector<Placeholder *> out;
  for (const auto &entry : variableMap_) {
    if (auto *P = llvm::dyn_cast<Placeholder>(entry.first)) {
      out.push_back(P);
    }
  }
  return out;
}

void IRFunction::clear() {
  variableMap_.clear();
  // Every slot lets go of its value first, so that a program that uses a
  // value before defining it is destroyed as safely as a sound one; in list
  // order, each use is found at the front of its value's list.
  for (Instruction &I : instrs_) {
    for (unsigned i = 0, e = I.getNumOperands(); i < e; ++i) {
      I.setOperand(i, nullptr);
    }
  }
  // Last to first: an instruction goes before the ones whose values it
  // uses.
  while (!instrs_.empty()) {
    Instruction *I = &instrs_.back();
    // Unlinking comes first because removeNodeFromList() writes to the instruction.
    instrs_.remove(InstrIterator(I));
    Instruction::destroyInstruction(I);
  }
  // Weights go last, when no slot of this function names them any more.
  for (WeightVar *W : weights_) {
    delete W;
  }
  weights_.clear();
  // From here on getParent() fails its check.
  G_ = nullptr;
}

IRFunction *IRFunction::clone(IRFunction *newF, ValueMap *map,
                              const ValueMap *seed) const {
  ValueMap working;
  if (seed) {
    working = *seed;
  }
  // A value without a counterpart maps to null, and a slot of it is
  // emptied: the clone then stops using a value of this function.
  auto lookup = [&working](const Value *V) -> Value * {
    // The lookup itself adds a null entry for an unknown value, and the last loop can pass that
    // entry on to `map`.
    return V ? working[V] : nullptr;
  };
  for (const WeightVar *W : weights_) {
    auto *copy =
        new WeightVar(W->getName(), W->getType(), W->getMutability());
    newF->weights_.push_back(copy);
    // Copied names are marked as taken, so that names made later for the clone can avoid them.
    newF->names_.names.insert(W->getName());
    working[W] = copy;
  }
  for (const auto &entry : variableMap_) {
    // The clone shares the graph's storage keys; only the values they lead to are copies.
    newF->variableMap_[entry.first] = lookup(entry.second);
  }
  for (const Instruction &I : instrs_) {
    Instruction *copy = I.clone();
    // Registered before its slots are rewritten, in list order, so operands defined earlier are
    // found. One defined later has no counterpart yet unless the seed gives it one.
    working[&I] = copy;
    for (unsigned i = 0, e = copy->getNumOperands(); i < e; ++i) {
      // The fresh copy still uses values of this function; this moves each use to the clone's
      // value.
      copy->setOperand(i, lookup(copy->getOperand(i).first));
    }
    newF->names_.names.insert(I.getName());
    newF->insertInstruction(copy);
  }
  if (map) {
    for (const auto &entry : working) {
      // Entries the caller already had in `map` win over the new ones.
      map->try_emplace(entry.first, entry.second);
    }
  }
  return newF;
}

std::unique_ptr<IRFunction> IRFunction::clone(llvm::StringRef name,
                                              ValueMap *map,
                                              const ValueMap *seed) const {
  auto newF = std::make_unique<IRFunction>(G_);
  newF->setName(name);
  clone(newF.get(), map, seed);
  return newF;
}

// Numbering.

InstructionNumbering::InstructionNumbering(const IRFunction &F) {
  instrs_.reserve(F.getInstrs().size());
  for (const Instruction &I : F.getInstrs()) {
    // The size is read before the push, so the number equals the position: 0 for the first
    // instruction. Numbers are a snapshot and do not follow later changes to the list.
    numbers_[&I] = instrs_.size();
    instrs_.push_back(&I);
  }
}

int64_t InstructionNumbering::getInstrNumber(const Instruction *I) const {
  auto it = numbers_.find(I);
  return it == numbers_.end() ? -1 : int64_t(it->second);
}

} // namespace tarq
