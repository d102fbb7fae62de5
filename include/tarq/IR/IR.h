#ifndef TARQ_IR_IR_H
#define TARQ_IR_IR_H

// The low-level IR: values with exact use lists, weight variables,
// instructions with directed operands, the IR function that keeps its
// instructions in one ordered list, and the numbering of that list. IR
// generation fills an IRFunction through the IRBuilder; the IR optimizer
// rewrites it; the backends read it.

#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/TaggedList.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

class FusionGroupInst;
class Instruction;
class InstructionNumbering;
class IRFunction;
class Value;

/// The direction in which an instruction uses an operand.
enum class OperandKind : uint8_t {
  In = 0,
  InOut = 1,
  Out = 2,
};

/// "@in", "@inout" or "@out".
llvm::StringRef getOperandKindStr(OperandKind kind);

/// An operand slot: the value it holds (null while its holder is being
/// destroyed) and its direction.
using Operand = std::pair<Value *, OperandKind>;

/// One operand slot of an instruction that holds a value, kept in the
/// value's use list.
class Use {
  Instruction *user_;
  unsigned idx_;

public:
  Use(Instruction *user, unsigned idx) : user_(user), idx_(idx) {}

  Instruction *getUser() const { return user_; }
  unsigned getOperandIdx() const { return idx_; }

  /// The slot's value and direction.
  Operand getOperand() const;

  /// Points the slot at \p v. This record leaves its value's list and is
  /// freed; to move several uses, walk a copy of the use list.
  void setOperand(Value *v);

  bool operator==(const Use &other) const {
    return user_ == other.user_ && idx_ == other.idx_;
  }
};

/// An operand of the low-level program: a weight variable or an
/// instruction (an allocation is the buffer it allocates, a view the window
/// it makes). It keeps one Use for every operand slot that holds it, in the
/// order the slots received it. Values are destroyed as their class, never
/// through Value.
class Value : public Named, public Kinded {
public:
  using UseList = std::list<Use>;

  Value(llvm::StringRef name, TypeRef T, Kinded::Kind kind)
      : Named(name), Kinded(kind), type_(T) {}
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;

  TypeRef getType() const { return type_; }
  void setType(TypeRef T) { type_ = T; }
  ElemKind getElementType() const { return type_->getElementType(); }
  llvm::ArrayRef<dim_t> dims() const { return type_->dims(); }

  const UseList &getUsers() const { return users_; }
  size_t getNumUsers() const { return users_.size(); }
  bool hasUsers() const { return !users_.empty(); }

  /// True when every use of this value is a slot that holds it, every
  /// slot of a numbered instruction that holds it has one use, and no user
  /// lies outside \p numbering's function. Reasons go to \p os.
  bool verifyUseList(const InstructionNumbering &numbering,
                     llvm::raw_ostream *os = nullptr) const;
  /// True when the value belongs to \p F and its use list is exact.
  bool verify(const IRFunction &F, llvm::raw_ostream *os = nullptr) const;

  /// The value's text: an instruction's line or a weight's declaration.
  void dump(llvm::raw_ostream &os) const;
  void dump() const;
  std::string toString() const;
  /// The value with its operands and users, one per line.
  void dumpInContext(llvm::raw_ostream &os) const;
  void dumpInContext() const;

protected:
  ~Value() = default;

private:
  friend class Instruction;

  void addUse(const Use &U) { users_.push_back(U); }
  void removeUse(const Use &U);

  TypeRef type_;
  UseList users_;
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Value &V);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Value *V);

/// Writes the text of \p V: the instruction text of its kind, or the
/// declaration of a weight.
void dumpIR(const Value *V, llvm::raw_ostream &os);

/// A buffer of the program that no instruction allocates: the weight of a
/// graph Constant (constant) or Placeholder (mutable). Owned by its
/// IRFunction.
class WeightVar : public Value {
public:
  enum class MutabilityKind : uint32_t {
    Constant = 0,
    Mutable = 1,
  };

  WeightVar(llvm::StringRef name, TypeRef T, MutabilityKind mutability)
      : Value(name, T, Kinded::Kind::WeightVarKind), mutability_(mutability) {}

  MutabilityKind getMutability() const { return mutability_; }
  void setMutability(MutabilityKind m) { mutability_ = m; }
  /// "const" or "mutable".
  static llvm::StringRef getMutabilityStr(MutabilityKind kind);
  llvm::StringRef getMutabilityStr() const {
    return getMutabilityStr(mutability_);
  }

  /// "%name = WeightVar <type> <mutability>".
  void dump(llvm::raw_ostream &os) const;

  static bool classof(const Kinded *k) {
    return k->getKind() == Kinded::Kind::WeightVarKind;
  }

private:
  MutabilityKind mutability_;
};

/// One step of the low-level program: a kind, a name, an optional type and
/// directed operand slots. Every kind has one class (the generated classes
/// of tarq/IR/Instrs.h); there are no virtual functions, and each per-kind
/// operation switches over the kind into the class.
class Instruction : public Value, public tagged_list_details::NodeBase {
public:
  llvm::ArrayRef<Operand> getOperands() const { return ops_; }
  unsigned getNumOperands() const { return unsigned(ops_.size()); }
  /// The slot \p idx; below the operand count.
  Operand getOperand(unsigned idx) const { return ops_[idx]; }
  /// Points slot \p idx at \p v, keeping both use lists exact.
  void setOperand(unsigned idx, Value *v);
  /// Appends a slot.
  void pushOperand(Operand op);

  /// The predicate: one more in operand behind the others, which keeps its
  /// index when it is reassigned. Set only on an instruction with operands.
  void setPredicate(Value *p);
  Value *getPredicate() const {
    return hasPredicate() ? ops_[predicateIdx_].first : nullptr;
  }
  bool hasPredicate() const { return predicateIdx_ != 0; }
  unsigned getPredicateIndex() const { return predicateIdx_; }

  /// Slots that are read (in, inout) and written (inout, out); the
  /// predicate slot counts.
  unsigned getNumInputs() const;
  unsigned getNumOutputs() const;

  // The kind's questions, from its descriptor.
  /// The operands the kind declares; appended ones and the predicate are
  /// beyond them.
  unsigned getNumFixedOperands() const;
  /// The declared name of operand \p idx; the last declared name for any
  /// later index.
  llvm::StringRef getOperandName(unsigned idx) const;
  /// The direction the kind declares for operand \p idx, appended operands
  /// included.
  OperandKind getDeclaredOperandKind(unsigned idx) const;
  bool isCanonical() const;
  bool isDataParallel() const;
  bool hasSideEffects() const;
  /// Whether destination operand \p dstIdx of \p I may share the buffer of
  /// source operand \p srcIdx.
  static bool isInplaceOp(const Instruction *I, unsigned dstIdx,
                          unsigned srcIdx);

  /// The instruction's own checks and its kind's rule: the declared
  /// directions, every slot a typed buffer, the appended operands. Reasons
  /// go to \p os, one line each, naming the instruction.
  bool verify(llvm::raw_ostream *os = nullptr) const;
  /// The use-list check of every operand value.
  bool verifyUseList(const InstructionNumbering &numbering,
                     llvm::raw_ostream *os = nullptr) const;

  /// A copy of the kind over the same operands (trailing ones included)
  /// and members, in no list and in no group.
  Instruction *clone() const;

  /// The text of the kind: "%name = kind operands { members }".
  void dump(llvm::raw_ostream &os) const;
  /// The operand part: the predicate, then "@dir %value" per slot.
  void dumpOperands(llvm::raw_ostream &os) const;

  IRFunction *getParent() const { return parent_; }
  void setParent(IRFunction *F) { parent_ = F; }
  FusionGroupInst *getFusionGroup() const { return group_; }
  void setFusionGroup(FusionGroupInst *G) { group_ = G; }

  /// Unlinks from the parent's list and destroys.
  void eraseFromParent();
  /// Destroys \p I as its class; \p I is in no list.
  static void destroyInstruction(Instruction *I);

  static bool classof(const Kinded *k) {
    return Kinded::isInstructionKind(k->getKind());
  }

protected:
  Instruction(llvm::StringRef name, Kinded::Kind kind, TypeRef T,
              llvm::ArrayRef<Operand> ops);
  /// Detaches every slot; users of this instruction are gone already.
  ~Instruction();

  /// "%name = kind " and the operand part: the start of every line.
  void dumpHead(llvm::raw_ostream &os) const;
  /// Copies the slots of \p src beyond the declared operands, in order:
  /// the appended operands and the predicate, at the same indices.
  void copyTrailingOperands(const Instruction &src);

  /// The type of \p v, null for none.
  static TypeRef typeOf(const Value *v) { return v ? v->getType() : nullptr; }

private:
  IRFunction *parent_{nullptr};
  FusionGroupInst *group_{nullptr};
  unsigned predicateIdx_{0};
  llvm::SmallVector<Operand, 6> ops_;
};

/// The hooks of an IRFunction's instruction list: a linked instruction's
/// parent is the function, an unlinked one has none.
struct InstructionTraits {
  void addNodeToList(Instruction *I);
  void removeNodeFromList(Instruction *I);
  void deleteNode(Instruction *I);
};

/// The ordered instruction list of an IRFunction. It owns its
/// instructions; order tags compare positions in constant time.
class InstructionList : public TaggedList<Instruction, InstructionTraits> {
  IRFunction *owner_;

public:
  explicit InstructionList(IRFunction *owner) : owner_(owner) {}
  IRFunction *getOwner() const { return owner_; }
};

/// The low-level program of one graph Function: its weight variables, its
/// instructions in execution order, and the weight of each graph storage
/// node. Names of its values are unique among the taken names it keeps.
class IRFunction final : public IRContainer {
public:
  using WeightVarListTy = std::vector<WeightVar *>;
  using InstListTy = InstructionList;
  using InstrIterator = InstListTy::iterator;
  using InstrConstIterator = InstListTy::const_iterator;
  /// Graph storage node to the weight that stands for it, in insertion
  /// order.
  using VariableMap = llvm::MapVector<Storage *, Value *>;
  /// Values of one function to values of another.
  using ValueMap = llvm::DenseMap<const Value *, Value *>;

  explicit IRFunction(Function *G = nullptr);
  ~IRFunction() override;
  IRFunction(const IRFunction &) = delete;
  IRFunction &operator=(const IRFunction &) = delete;

  IRKind getIRKind() const override { return IRKind::IRFunctionKind; }
  static bool classof(const IRContainer *C) {
    return C->getIRKind() == IRKind::IRFunctionKind;
  }

  /// The module of the graph function; there must be one.
  Module *getParent();
  const Module *getParent() const;
  Function *getGraph() const { return G_; }
  void setGraph(Function *G) {
    G_ = G;
    rounding_ = G ? G->getQuantizedRounding() : QuantizedRounding::Native;
  }
  /// The graph function's rounding of quantized results, as it was when the
  /// program was made from it (Native for a program made without one): the
  /// kernels read it after the graph may be gone.
  QuantizedRounding getQuantizedRounding() const { return rounding_; }

  /// Owned; in creation order.
  WeightVarListTy &getWeights() { return weights_; }
  const WeightVarListTy &getWeights() const { return weights_; }
  InstListTy &getInstrs() { return instrs_; }
  const InstListTy &getInstrs() const { return instrs_; }
  VariableMap &getVariableMap() { return variableMap_; }
  const VariableMap &getVariableMap() const { return variableMap_; }
  /// The names given in this function.
  NameTable &getTakenNames() { return names_; }

  /// Appends \p I, which is in no list.
  void insertInstruction(Instruction *I);
  /// Links \p I before \p where; returns I's position.
  InstrIterator insertInstruction(InstrIterator where, Instruction *I);
  /// Moves \p I from its function's list to before \p where in this one.
  InstrIterator moveInstruction(InstrIterator where, Instruction *I);
  /// Unlinks \p I without destroying it; returns the position after it.
  InstrIterator removeInstruction(Instruction *I);
  /// Unlinks and destroys \p I.
  void eraseInstruction(Instruction *I);

  /// The weight registered for \p S, or null.
  Value *getWeightForNode(const Storage *S) const;
  /// The constants and placeholders of the variable map, in insertion
  /// order.
  std::vector<Constant *> findConstants() const;
  std::vector<Placeholder *> findPlaceholders() const;

  /// Destroys every instruction from the last to the first, then every
  /// weight; forgets the map and the graph function.
  void clear();

  /// Checks the program: every instruction's own checks and rule, operands
  /// that are values of this function, defined before they are used,
  /// allocations not used after their deallocation, exact use lists and a
  /// variable map of this function's weights. Reasons go to \p os, one line
  /// each, naming the instruction.
  bool verify(llvm::raw_ostream *os = nullptr) const;
  /// verify as an Error whose message names the function and holds the
  /// first reasons.
  Error verifyOrError() const;

  /// Copies this function into \p newF: new weights and instructions over
  /// them, the variable map moved onto the new weights. \p seed gives
  /// counterparts of values outside this function; \p map receives every
  /// pair (existing entries keep their values). Returns \p newF.
  IRFunction *clone(IRFunction *newF, ValueMap *map = nullptr,
                    const ValueMap *seed = nullptr) const;
  /// A copy named \p name over the same graph function.
  std::unique_ptr<IRFunction> clone(llvm::StringRef name,
                                    ValueMap *map = nullptr,
                                    const ValueMap *seed = nullptr) const;

  /// The whole text: weights with their sizes and users, then the numbered
  /// instructions.
  void dump(llvm::raw_ostream &os) const;
  void dump() const;
  std::string toString() const;

private:
  Function *G_;
  QuantizedRounding rounding_;
  WeightVarListTy weights_;
  InstListTy instrs_;
  VariableMap variableMap_;
  NameTable names_;
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const IRFunction &F);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const IRFunction *F);

/// Dense numbers 0, 1, 2, ... of a function's instructions in list order.
class InstructionNumbering {
  std::vector<const Instruction *> instrs_;
  llvm::DenseMap<const Instruction *, size_t> numbers_;

public:
  explicit InstructionNumbering(const IRFunction &F);

  /// The number of \p I; -1 when it was not in the list when numbered.
  int64_t getInstrNumber(const Instruction *I) const;
  /// The instruction numbered \p n, below size().
  const Instruction *getInstr(size_t n) const { return instrs_[n]; }
  size_t size() const { return instrs_.size(); }
};

/// The users part of a line of the function text: " // Users: @out 1, @in
/// 2", or nothing for a value without users.
void dumpUsers(const Value *V, llvm::raw_ostream &os,
               const InstructionNumbering &numbering);

} // namespace tarq

#endif // TARQ_IR_IR_H
