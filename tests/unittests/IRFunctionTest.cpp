#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "gtest/gtest.h"

#include <iterator>
#include <vector>

using namespace tarq;

namespace {

class IRFunctionTest : public ::testing::Test {
protected:
  Module M;
  Function *G = M.createFunction("main");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {4});

  /// A relu in no list, over \p v.
  static ReluInst *relu(const char *name, Value *v) {
    return new ReluInst(name, v, v);
  }

  static std::vector<const Instruction *> order(const IRFunction &F) {
    std::vector<const Instruction *> out;
    for (const Instruction &I : F.getInstrs()) {
      out.push_back(&I);
    }
    return out;
  }
};

TEST_F(IRFunctionTest, AppendedInstructionsAreNumberedInOrder) {
  IRFunction F(G);
  EXPECT_EQ(F.getName(), "main");
  EXPECT_EQ(F.getGraph(), G);
  EXPECT_EQ(F.getParent(), &M);
  EXPECT_EQ(F.getIRKind(), IRContainer::IRKind::IRFunctionKind);
  IRBuilder B(&F);
  WeightVar *w = B.createWeightVar(ty, "w");
  ReluInst *a = B.createReluInst("a", w, w);
  ReluInst *b = B.createReluInst("b", w, w);
  ReluInst *c = B.createReluInst("c", w, w);
  EXPECT_LT(a->getOrderTag(), b->getOrderTag());
  EXPECT_LT(b->getOrderTag(), c->getOrderTag());
  InstructionNumbering numbering(F);
  EXPECT_EQ(numbering.getInstrNumber(a), 0);
  EXPECT_EQ(numbering.getInstrNumber(b), 1);
  EXPECT_EQ(numbering.getInstrNumber(c), 2);
  EXPECT_EQ(numbering.getInstr(1), b);
  ReluInst *d = B.createReluInst("d", w, w);
  EXPECT_EQ(numbering.getInstrNumber(d), -1);
  for (Instruction *I : {static_cast<Instruction *>(a),
                         static_cast<Instruction *>(d)}) {
    EXPECT_EQ(I->getParent(), &F);
  }
}

// Halving the gap before one instruction closes it; renumbering keeps the
// tags in list order.
TEST_F(IRFunctionTest, InsertingBeforeOneInstructionKeepsTagsInOrder) {
  IRFunction F(G);
  IRBuilder B(&F);
  WeightVar *w = B.createWeightVar(ty, "w");
  ReluInst *first = B.createReluInst("first", w, w);
  ReluInst *last = B.createReluInst("last", w, w);
  std::vector<const Instruction *> expected = {first};
  std::vector<const Instruction *> inserted;
  for (int i = 0; i < 100; ++i) {
    ReluInst *I = relu("mid", w);
    auto pos = F.insertInstruction(IRFunction::InstrIterator(last), I);
    EXPECT_EQ(&*pos, I);
    EXPECT_EQ(I->getParent(), &F);
    inserted.push_back(I);
  }
  expected.insert(expected.end(), inserted.begin(), inserted.end());
  expected.push_back(last);
  ASSERT_EQ(order(F), expected);
  for (size_t i = 1; i < expected.size(); ++i) {
    EXPECT_TRUE(expected[i - 1]->comesBefore(*expected[i])) << i;
  }
}

TEST_F(IRFunctionTest, RemovedInstructionsCanJoinAnotherFunction) {
  IRFunction F(G), H(G);
  IRBuilder B(&F);
  WeightVar *w = B.createWeightVar(ty, "w");
  ReluInst *a = B.createReluInst("a", w, w);
  ReluInst *b = B.createReluInst("b", w, w);
  auto next = F.removeInstruction(b);
  EXPECT_TRUE(next == F.getInstrs().end());
  EXPECT_EQ(b->getParent(), nullptr);
  EXPECT_EQ(F.getInstrs().size(), 1u);
  H.insertInstruction(b);
  EXPECT_EQ(b->getParent(), &H);
  auto after = F.removeInstruction(a);
  EXPECT_TRUE(after == F.getInstrs().end());
  F.insertInstruction(a);
  // b reads a weight of F: H is not a sound program, and says so.
  EXPECT_FALSE(H.verify());
  H.removeInstruction(b);
  Instruction::destroyInstruction(b);
}

TEST_F(IRFunctionTest, MovingBetweenFunctionsMovesTheCounts) {
  IRFunction A(G), Bf(G);
  IRBuilder B(&A);
  WeightVar *w = B.createWeightVar(ty, "w");
  ReluInst *a1 = B.createReluInst("a1", w, w);
  ReluInst *a2 = B.createReluInst("a2", w, w);
  ReluInst *b1 = relu("b1", w);
  Bf.insertInstruction(b1);
  auto pos = Bf.moveInstruction(IRFunction::InstrIterator(b1), a2);
  EXPECT_EQ(&*pos, a2);
  EXPECT_EQ(A.getInstrs().size(), 1u);
  EXPECT_EQ(Bf.getInstrs().size(), 2u);
  EXPECT_EQ(a2->getParent(), &Bf);
  EXPECT_EQ(order(Bf), (std::vector<const Instruction *>{a2, b1}));
  // Within one function it is the same operation.
  Bf.moveInstruction(Bf.getInstrs().end(), a2);
  EXPECT_EQ(order(Bf), (std::vector<const Instruction *>{b1, a2}));
  EXPECT_FALSE(a2->comesBefore(*b1));
  EXPECT_EQ(order(A), (std::vector<const Instruction *>{a1}));
  Bf.eraseInstruction(a2);
  Bf.eraseInstruction(b1);
}

TEST_F(IRFunctionTest, TheVariableMapFindsWeightsAndStorage) {
  IRFunction F(G);
  IRBuilder B(&F);
  Placeholder *P = M.createPlaceholder(ty, "p", false);
  Constant *C1 = M.createConstant(ty, "c1");
  Constant *C2 = M.createConstant(ty, "c2");
  Constant *unknown = M.createConstant(ty, "unknown");
  WeightVar *wp = B.createWeightVar(ty, "p");
  WeightVar *w1 = B.createWeightVar(ty, "c1", WeightVar::MutabilityKind::Constant);
  WeightVar *w2 = B.createWeightVar(ty, "c2", WeightVar::MutabilityKind::Constant);
  F.getVariableMap()[P] = wp;
  F.getVariableMap()[C2] = w2;
  F.getVariableMap()[C1] = w1;
  EXPECT_EQ(F.getWeightForNode(P), wp);
  EXPECT_EQ(F.getWeightForNode(C1), w1);
  EXPECT_EQ(F.getWeightForNode(unknown), nullptr);
  EXPECT_EQ(F.findConstants(), (std::vector<Constant *>{C2, C1}));
  EXPECT_EQ(F.findPlaceholders(), (std::vector<Placeholder *>{P}));
  EXPECT_TRUE(F.verify());
}

// The last instruction uses the first, and in a broken program the first
// uses the last: either way every value goes without a use left on it
// (the address sanitizer sees a use of a freed value).
TEST_F(IRFunctionTest, ClearDestroysEveryInstructionAndWeight) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    IRFunction F(G);
    {
      IRBuilder B(&F);
      WeightVar *w = B.createWeightVar(ty, "w");
      AllocActivationInst *act = B.createAllocActivationInst("act", ty);
      B.createReluInst("relu", act, w);
      B.createCopyInst("copy", w, act);
      if (broken) {
        F.moveInstruction(F.getInstrs().end(), act);
      }
    }
    F.getVariableMap()[M.createPlaceholder(ty, "p", false)] =
        F.getWeights()[0];
    ASSERT_EQ(F.getInstrs().size(), 4u);
    EXPECT_EQ(F.verify(), !broken);
    F.clear();
    EXPECT_TRUE(F.getInstrs().empty());
    EXPECT_TRUE(F.getWeights().empty());
    EXPECT_TRUE(F.getVariableMap().empty());
    EXPECT_EQ(F.getGraph(), nullptr);
  }
}

TEST_F(IRFunctionTest, ClonesRewireEveryOperandToTheCopies) {
  IRFunction F(G);
  IRBuilder B(&F);
  Placeholder *P = M.createPlaceholder(ty, "in", false);
  WeightVar *in = B.createWeightVar(ty, "in");
  WeightVar *k =
      B.createWeightVar(ty, "k", WeightVar::MutabilityKind::Constant);
  F.getVariableMap()[P] = in;
  AllocActivationInst *act = B.createAllocActivationInst("act", ty);
  ElementAddInst *add = B.createElementAddInst("add", act, in, k);
  DeallocActivationInst *dealloc = B.createDeallocActivationInst("free", act);
  ASSERT_TRUE(F.verify());
  const std::string text = F.toString();

  IRFunction::ValueMap map;
  std::unique_ptr<IRFunction> copy = F.clone("copy", &map);
  EXPECT_EQ(copy->getName(), "copy");
  EXPECT_EQ(copy->getGraph(), G);
  ASSERT_EQ(copy->getWeights().size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    const WeightVar *from = F.getWeights()[i];
    const WeightVar *to = copy->getWeights()[i];
    EXPECT_NE(from, to);
    EXPECT_EQ(to->getName(), from->getName());
    EXPECT_EQ(to->getType(), from->getType());
    EXPECT_EQ(to->getMutability(), from->getMutability());
  }
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.lookup(in), copy->getWeights()[0]);
  auto *addCopy = llvm::cast<ElementAddInst>(map.lookup(add));
  EXPECT_EQ(addCopy->getDest(), map.lookup(act));
  EXPECT_EQ(addCopy->getLHS(), map.lookup(in));
  EXPECT_EQ(addCopy->getRHS(), map.lookup(k));
  EXPECT_EQ(llvm::cast<DeallocActivationInst>(map.lookup(dealloc))->getSrc(),
            map.lookup(act));
  EXPECT_EQ(copy->getWeightForNode(P), map.lookup(in));
  EXPECT_TRUE(copy->verify());
  // The same text under the new name, and the source's uses as they were.
  EXPECT_EQ(copy->toString(), "function copy" + text.substr(13));
  EXPECT_EQ(in->getNumUsers(), 1u);
  EXPECT_EQ(act->getNumUsers(), 2u);
  EXPECT_EQ(add->getParent(), &F);
}

// A seeded value takes its counterpart; an entry of the output map that
// exists keeps its value.
TEST_F(IRFunctionTest, ClonesTakeSeededCounterparts) {
  IRFunction outer(G), F(G), copy(G);
  IRBuilder OB(&outer);
  WeightVar *shared = OB.createWeightVar(ty, "shared");
  WeightVar *theirs = OB.createWeightVar(ty, "theirs");
  IRBuilder B(&F);
  WeightVar *w = B.createWeightVar(ty, "w");
  ReluInst *r = new ReluInst("r", w, shared);
  F.insertInstruction(r);
  IRFunction::ValueMap seed = {{shared, theirs}};
  IRFunction::ValueMap map = {{w, nullptr}};
  F.clone(&copy, &map, &seed);
  auto *rc = llvm::cast<ReluInst>(&copy.getInstrs().front());
  EXPECT_EQ(rc->getSrc(), theirs);
  EXPECT_EQ(rc->getDest(), copy.getWeights()[0]);
  EXPECT_EQ(map.lookup(w), nullptr);
  EXPECT_EQ(map.lookup(shared), theirs);
  EXPECT_EQ(shared->getNumUsers(), 1u);
  copy.clear();
  F.clear();
}

} // namespace
