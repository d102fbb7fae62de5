/*
 * Exercises the bookkeeping between IR values and the instructions that use them. The tests start
 * from one function with three weights of a single type, create instructions through the builder,
 * then edit operands, clone or erase, and read the effect from both ends: the instruction's slots
 * and the value's use list. Use lists are compared as ordered pairs of instruction and slot index.
 * Clones stand outside the function, so the tests that make them also destroy them; until then
 * they count as users.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;

namespace {

/// A function with three weights of one type, and a builder over it.
class IRValues : public ::testing::Test {
protected:
  // Members are built in declaration order and depend on those above: G lives in M, F wraps G, B
  // writes into F, and the weights come from B. They go in reverse, so the builder is gone before
  // the function it points to.
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {4});
  IRBuilder B{&F};
  WeightVar *x = B.createWeightVar(ty, "x");
  WeightVar *y = B.createWeightVar(ty, "y");
  WeightVar *z = B.createWeightVar(ty, "z");

  /// The (user, operand index) pairs of \p V's use list, in order.
  static std::vector<std::pair<const Instruction *, unsigned>>
  usesOf(const Value *V) {
    std::vector<std::pair<const Instruction *, unsigned>> out;
    for (const Use &U : V->getUsers()) {
      out.emplace_back(U.getUser(), U.getOperandIdx());
    }
    return out;
  }
};

using Uses = std::vector<std::pair<const Instruction *, unsigned>>;

TEST_F(IRValues, UseListsFollowEverySlotAssignment) {
  // A fresh value has no uses.
  EXPECT_EQ(x->getNumUsers(), 0u);
  EXPECT_FALSE(x->hasUsers());

  // x in slots 1 and 2: two uses that differ in their index.
  auto *add = B.createElementAddInst("add", z, x, x);
  EXPECT_EQ(usesOf(x), (Uses{{add, 1}, {add, 2}}));
  EXPECT_EQ(usesOf(z), (Uses{{add, 0}}));

  // Slot 2 to y: {add, 1} stays on x, {add, 2} is appended to y.
  add->setOperand(2, y);
  EXPECT_EQ(usesOf(x), (Uses{{add, 1}}));
  EXPECT_EQ(usesOf(y), (Uses{{add, 2}}));

  // Assigning the value a slot holds changes nothing.
  x->getUsers().front().getUser()->setOperand(1, x);
  EXPECT_EQ(usesOf(x), (Uses{{add, 1}}));
  // A copy of the entry still leads to the slot itself: assigning through it goes to slot 1 of
  // add, and the local object is not part of the list.
  Use same = x->getUsers().front();
  same.setOperand(x);
  EXPECT_EQ(usesOf(x), (Uses{{add, 1}}));

  // A list ordered by the time each slot last received the value.
  auto *sub = B.createElementSubInst("sub", z, y, x);
  add->setOperand(1, y);
  // Before the move y holds {add, 2} and {sub, 1}; slot 1 of add joins behind them although its
  // index and its instruction come earlier.
  EXPECT_EQ(usesOf(y), (Uses{{add, 2}, {sub, 1}, {add, 1}}));
  EXPECT_EQ(usesOf(x), (Uses{{sub, 2}}));
}

TEST_F(IRValues, RedirectingEveryUseWalksACopyOfTheList) {
  auto *add = B.createElementAddInst("add", z, x, x);
  auto *relu = B.createReluInst("relu", z, x);
  // Each setOperand takes an entry out of x's list, so a loop over the live list would change what
  // it iterates over. The copied entries stay usable because they name the instruction and slot.
  std::vector<Use> uses(x->getUsers().begin(), x->getUsers().end());
  for (Use &U : uses) {
    U.setOperand(y);
  }
  EXPECT_EQ(x->getNumUsers(), 0u);
  EXPECT_EQ(usesOf(y), (Uses{{add, 1}, {add, 2}, {relu, 1}}));
  EXPECT_EQ(add->getLHS(), y);
  EXPECT_EQ(relu->getSrc(), y);
}

TEST_F(IRValues, WeightsPrintTheirMutability) {
  EXPECT_EQ(WeightVar::getMutabilityStr(WeightVar::MutabilityKind::Constant),
            "const");
  EXPECT_EQ(WeightVar::getMutabilityStr(WeightVar::MutabilityKind::Mutable),
            "mutable");
  WeightVar *c = B.createWeightVar(ty, "c", WeightVar::MutabilityKind::Constant);
  EXPECT_EQ(c->getMutabilityStr(), "const");
  EXPECT_EQ(x->getMutabilityStr(), "mutable");
  EXPECT_EQ(c->getKind(), Kinded::Kind::WeightVarKind);
  EXPECT_STREQ(c->getKindName(), "weightvar");
  EXPECT_FALSE(llvm::isa<Instruction>(c));
}

TEST_F(IRValues, InputAndOutputCountsIncludeInOutSlots) {
  auto *add = B.createElementAddInst("add", z, x, y);
  EXPECT_EQ(add->getNumInputs(), 2u);
  EXPECT_EQ(add->getNumOutputs(), 1u);
  // Two operands give two inputs and one output: the destination z is counted on both sides, since
  // an insertion leaves the rest of it as it was.
  auto *insert = B.createInsertTensorInst("ins", z, x, {0}, 1, 0);
  EXPECT_EQ(insert->getNumInputs(), 2u);
  EXPECT_EQ(insert->getNumOutputs(), 1u);
  auto *sync = B.createMemTransferSyncInst("sync", z, 0);
  EXPECT_EQ(sync->getNumInputs(), 1u);
  EXPECT_EQ(sync->getNumOutputs(), 1u);
  // A predicate is one more input.
  add->setPredicate(x);
  EXPECT_EQ(add->getNumInputs(), 3u);
}

TEST_F(IRValues, APredicateIsOneMoreSlotThatKeepsItsIndex) {
  // Four operands without a predicate: the operand count cannot tell whether there is one, so
  // hasPredicate has to be asked.
  auto *sel = B.createElementSelectInst("sel", z, x, y, y);
  ASSERT_EQ(sel->getNumOperands(), 4u);
  EXPECT_FALSE(sel->hasPredicate());

  auto *add = B.createElementAddInst("add", z, x, y);
  WeightVar *p = B.createWeightVar(ty, "p");
  WeightVar *q = B.createWeightVar(ty, "q");
  add->setPredicate(p);
  EXPECT_TRUE(add->hasPredicate());
  EXPECT_EQ(add->getPredicateIndex(), 3u);
  EXPECT_EQ(add->getNumOperands(), 4u);
  EXPECT_EQ(add->getOperand(3), Operand(p, OperandKind::In));
  EXPECT_EQ(usesOf(p), (Uses{{add, 3}}));

  // A second call reuses slot 3 instead of appending slot 4, and p's use goes with it.
  add->setPredicate(q);
  EXPECT_EQ(add->getPredicateIndex(), 3u);
  EXPECT_EQ(add->getNumOperands(), 4u);
  EXPECT_EQ(add->getPredicate(), q);
  EXPECT_EQ(p->getNumUsers(), 0u);
  EXPECT_EQ(usesOf(q), (Uses{{add, 3}}));
}

TEST_F(IRValues, ASeventhSlotKeepsTheSlotsBeforeIt) {
  auto *call = B.createExternalFunctionCallInst("call", z, "f", "", "");
  std::vector<WeightVar *> in;
  for (int i = 0; i < 7; ++i) {
    in.push_back(B.createWeightVar(ty, "in"));
    call->pushOperand({in.back(), OperandKind::In});
  }
  // Checked once every push is done, so a later push that moved or lost an earlier slot, or its
  // use entry, shows up. Input i sits in slot i + 1, after the destination.
  ASSERT_EQ(call->getNumOperands(), 8u);
  EXPECT_EQ(call->getOperand(0), Operand(z, OperandKind::Out));
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_EQ(call->getOperand(i + 1), Operand(in[i], OperandKind::In));
    EXPECT_EQ(usesOf(in[i]), (Uses{{call, i + 1}}));
  }
  // Appending does not raise the fixed count. Slot 3 has no declared name of its own and answers
  // with that of the last declared slot.
  EXPECT_EQ(call->getNumFixedOperands(), 1u);
  EXPECT_EQ(call->getOperandName(3), "Dest");
}

// The creator appends an out operand per input gradient, then an in operand
// per input; the program checks the directions of both runs.
TEST_F(IRValues, PairwiseDotProductGradientsTakeOutsThenIns) {
  WeightVar *g1 = B.createWeightVar(ty, "g1");
  WeightVar *g2 = B.createWeightVar(ty, "g2");
  auto *grad = B.createBatchedPairwiseDotProductGradInst("grad", z, 2, 4);
  for (WeightVar *g : {g1, g2}) {
    grad->pushOperand({g, OperandKind::Out});
  }
  for (WeightVar *in : {x, y}) {
    grad->pushOperand({in, OperandKind::In});
  }
  ASSERT_EQ(grad->getNumOperands(), 5u);
  EXPECT_EQ(grad->getNumFixedOperands(), 1u);
  // The class's NumInputs member hides the count of read slots.
  Instruction *I = grad;
  // Through grad the member answers 2; through the base pointer the read slots z, x and y give 3,
  // and g1 and g2 are the two outputs.
  EXPECT_EQ(grad->getNumInputs(), 2u);
  EXPECT_EQ(I->getNumInputs(), 3u);
  EXPECT_EQ(I->getNumOutputs(), 2u);
  // The four appended slots are halved: 1 and 2 must be out, 3 and 4 in. Names do not follow the
  // split and repeat the declared one.
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(grad->getOperandName(i), "DestGrad");
    EXPECT_EQ(grad->getDeclaredOperandKind(i),
              i == 1 || i == 2 ? OperandKind::Out : OperandKind::In)
        << i;
  }
  // Has to come before swapped is created, since that instruction joins F and would make this
  // fail.
  EXPECT_TRUE(F.verify());
  // An input where an input gradient belongs is a broken program.
  auto *swapped = B.createBatchedPairwiseDotProductGradInst("swapped", z, 2, 4);
  // Slots 1 to 4 become out, in, out, in where out, out, in, in is declared. Slots 1 and 4 happen
  // to agree, so the text below names just 2 and 3.
  for (auto op : {Operand(g1, OperandKind::Out), Operand(x, OperandKind::In),
                  Operand(g2, OperandKind::Out), Operand(y, OperandKind::In)}) {
    swapped->pushOperand(op);
  }
  std::string text;
  llvm::raw_string_ostream os(text);
  // The class's verify is its kind's rule only; Instruction's checks all.
  EXPECT_TRUE(swapped->verify(&os));
  EXPECT_FALSE(static_cast<Instruction *>(swapped)->verify(&os));
  EXPECT_EQ(os.str(),
            "%swapped (batchedpairwisedotproductgrad): operand 2 is @in, not "
            "@out\n"
            "%swapped (batchedpairwisedotproductgrad): operand 3 is @out, not "
            "@in\n");
}

// The appended operands and the predicate come with a clone, at the same
// indices: a clone without them could not run.
TEST_F(IRValues, ClonesCarryAppendedOperandsAndThePredicate) {
  auto *dot = B.createBatchedPairwiseDotProductInst("dot", z, 2, 4);
  dot->pushOperand({x, OperandKind::In});
  // Set between two pushes, so the predicate lands in slot 2 with an appended input on each side:
  // z, x, y, z. A clone that added the predicate last would put it in slot 3.
  dot->setPredicate(y);
  dot->pushOperand({z, OperandKind::In});
  // The copy belongs to no function, so erasing from a parent is no way to free it;
  // destroyInstruction below does.
  Instruction *copy = dot->clone();
  ASSERT_EQ(copy->getNumOperands(), dot->getNumOperands());
  for (unsigned i = 0; i < dot->getNumOperands(); ++i) {
    EXPECT_EQ(copy->getOperand(i), dot->getOperand(i)) << i;
  }
  EXPECT_EQ(copy->getPredicateIndex(), 2u);
  EXPECT_EQ(copy->toString(), dot->toString());
  auto *typed = llvm::cast<BatchedPairwiseDotProductInst>(copy);
  EXPECT_EQ(typed->getNumInputs(), 2u);
  EXPECT_EQ(typed->getVectorSize(), 4u);
  // The copy is an ordinary user of the operands until it goes.
  EXPECT_EQ(x->getNumUsers(), 2u);
  Instruction::destroyInstruction(copy);
  EXPECT_EQ(x->getNumUsers(), 1u);
}

TEST_F(IRValues, ClonesTakeTheirTypeAsTheirKindSays) {
  auto *act = B.createAllocActivationInst("act", ty);
  auto *norm = B.createBatchNormalizationInst("bn", act, x, y, y, y, y, 1,
                                              1e-5f, 0.9f);
  auto *copy = B.createCopyInst("copy", act, x);
  auto *view = B.createTensorViewInst("view", act, M.uniqueType(ElemKind::FloatTy, {2}), {2});
  auto *dealloc = B.createDeallocActivationInst("dealloc", act);
  auto *relu = B.createReluInst("relu", act, x);
  // An allocation and a view carry the type they were given, the normalization, copy and
  // deallocation that of an operand, and a relu has none, which callers see as null.
  EXPECT_EQ(act->getType(), ty);
  EXPECT_EQ(norm->getType(), act->getType());
  EXPECT_EQ(copy->getType(), x->getType());
  EXPECT_EQ(dealloc->getType(), act->getType());
  EXPECT_EQ(view->getType(), view->getTy());
  EXPECT_EQ(relu->getType(), nullptr);
  for (Instruction *I : {static_cast<Instruction *>(act),
                         static_cast<Instruction *>(norm),
                         static_cast<Instruction *>(copy),
                         static_cast<Instruction *>(view),
                         static_cast<Instruction *>(dealloc),
                         static_cast<Instruction *>(relu)}) {
    SCOPED_TRACE(I->getKindName());
    Instruction *clone = I->clone();
    EXPECT_EQ(clone->getType(), I->getType());
    EXPECT_EQ(clone->getFusionGroup(), nullptr);
    EXPECT_EQ(clone->toString(), I->toString());
    Instruction::destroyInstruction(clone);
  }
  auto *viewCopy = llvm::cast<TensorViewInst>(view->clone());
  EXPECT_EQ(viewCopy->getTy(), view->getTy());
  EXPECT_EQ(viewCopy->getOffsets(), view->getOffsets());
  Instruction::destroyInstruction(viewCopy);
}

TEST_F(IRValues, MembersKeepTheirValuesInClones) {
  auto *mod = B.createModuloInst("mod", z, x, -7, true);
  auto *copy = llvm::cast<ModuloInst>(mod->clone());
  EXPECT_EQ(copy->getDivisor(), -7);
  EXPECT_TRUE(copy->getSignFollowDivisor());
  Instruction::destroyInstruction(copy);

  auto *grad = B.createMaxPoolWithArgmaxGradInst("g", x, y, z, x, y, {2, 2},
                                                 {1, 1}, {0, 0, 0, 0}, 1);
  auto *gcopy = llvm::cast<MaxPoolWithArgmaxGradInst>(grad->clone());
  EXPECT_EQ(gcopy->getName(), "g");
  std::vector<OperandKind> dirs;
  // x and y fill more than one slot each, so directions are compared by position: four sources,
  // then the one destination.
  for (const Operand &op : gcopy->getOperands()) {
    dirs.push_back(op.second);
  }
  using K = OperandKind;
  EXPECT_EQ(dirs, (std::vector<K>{K::In, K::In, K::In, K::In, K::Out}));
  EXPECT_EQ(gcopy->getKernels(), grad->getKernels());
  EXPECT_EQ(gcopy->getPads(), grad->getPads());
  EXPECT_EQ(gcopy->getLayout(), 1u);
  Instruction::destroyInstruction(gcopy);
}

TEST_F(IRValues, OperandNamesPastTheLastAnswerTheLast) {
  struct Case {
    Instruction *I;
    unsigned idx;
    const char *name;
  };
  auto *conv = B.createConvolutionInst("conv", z, x, y, y, {1, 1}, {1, 1},
                                       {0, 0, 0, 0}, 1, {1, 1}, NHWC,
                                       FusedActivation::NONE, {});
  auto *sel = B.createElementSelectInst("sel", z, x, y, y);
  auto *nz = B.createNonZeroInst("nz", z, x);
  auto *quant = B.createQuantizeInst("q", z, x);
  // Some indices reach past the declared operands, as a predicate's or an appended operand's does.
  // Rows such as conv 2 and sel 3 stay inside and get the slot's own name.
  const Case cases[] = {
      {conv, 7, "Bias"}, {conv, 2, "Filter"}, {sel, 3, "RHS"},
      {sel, 7, "RHS"},   {nz, 1, "Cond"},     {nz, 5, "Cond"},
      {quant, 7, "Src"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.I->getOperandName(c.idx), c.name)
        << c.I->getKindName() << " " << c.idx;
  }
}

TEST_F(IRValues, ErasingAnInstructionReleasesItsUses) {
  auto *relu = B.createReluInst("relu", z, x);
  EXPECT_EQ(relu->getParent(), &F);
  EXPECT_EQ(x->getNumUsers(), 1u);
  relu->eraseFromParent();
  EXPECT_EQ(x->getNumUsers(), 0u);
  EXPECT_EQ(z->getNumUsers(), 0u);
  EXPECT_TRUE(F.getInstrs().empty());
}

} // namespace
