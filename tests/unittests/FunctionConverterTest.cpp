// The conversion skeleton: which results and inputs get conversion nodes,
// and how users and saved values are rewired.

#include "tarq/Optimizer/GraphOptimizer/FunctionConverter.h"

#include "TestHelpers.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <set>

using namespace tarq;
using Kind = Kinded::Kind;

namespace {

/// Turns the float values of the kinds in \p kinds (and placeholders, for
/// convertPlaceholder) into float16, converting with ConvertTo nodes.
class HalfConverter : public FunctionConverter {
public:
  // With retype false, halfOf returns null for whatever it is asked, so the converter proposes no
  // type change even for the kinds it was given.
  HalfConverter(Function &F, std::set<Kind> kinds, bool retype = true)
      : FunctionConverter(F), kinds_(std::move(kinds)), retype_(retype) {}
  unsigned cleanUps{0};
  unsigned tensorsConverted{0};

protected:
  // Null means "leave this value as it is". It comes back for a value that is not FloatTy, such as
  // an index or one that is already float16, so converting twice is harmless. Otherwise float{2,
  // 3} becomes float16{2, 3}, uniqued in the module that owns the function.
  TypeRef halfOf(const NodeValue &v) const {
    if (!retype_ || v.getElementType() != ElemKind::FloatTy) {
      return nullptr;
    }
    return function_.getParent()->uniqueType(ElemKind::Float16Ty, v.dims());
  }
  TypeRef getTargetTypeForOutput(const NodeValue &out) const override {
    return halfOf(out);
  }
  TypeRef getTargetTypeForInput(const Node &use, unsigned idx) const override {
    return halfOf(use.getNthInput(idx));
  }
  // The base class can still refuse a node whose kind is listed. An empty kind set refuses every
  // node, which leaves placeholder conversion as the sole effect.
  bool canConvert(const Node &node) const override {
    return FunctionConverter::canConvert(node) && kinds_.count(node.getKind());
  }
  // The conversion is created in the F passed in, not in function_, because a converted result may
  // have users in another function. Its name comes from the node that produces the value, not from
  // the one that reads it.
  Node *createConversion(Function &F, const Node &, NodeValue &val,
                         TypeRef destTy, bool isInput) override {
    return F.createConvertTo(val.getNode()->getName().str() +
                                 (isInput ? "_in" : "_back"),
                             val, destTy);
  }
  void convertTensor(Tensor &tensor, TypeRef destTy) override {
    ++tensorsConverted;
    tensor.convertToType(destTy->getElementType());
  }
  // Counting the calls shows that convert() ends in one clean-up while convertPlaceholder() makes
  // none.
  void cleanUp() override { ++cleanUps; }

private:
  std::set<Kind> kinds_;
  bool retype_;
};

size_t countKind(const Function *F, Kind kind) {
  return test::countNodes(*F, kind);
}

struct ConverterTest : ::testing::Test {
  Module mod;
  Function *F = mod.createFunction("main");
  Placeholder *in = mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
};

TEST_F(ConverterTest, EmptyFunctionStillCleansUp) {
  HalfConverter conv(*F, {Kind::ReluNodeKind});
  conv.convert();
  EXPECT_EQ(conv.cleanUps, 1u);
  EXPECT_TRUE(F->getNodes().empty());
}

// Relu is in the kind set here, so canConvert does not hold the node back; the null target types
// alone must keep the graph unchanged.
TEST_F(ConverterTest, NoTargetTypesLeaveTheFunctionAsItWas) {
  auto *R = F->createRELU("relu", in);
  F->createSave("save", R);
  const std::string before = F->toString();
  HalfConverter conv(*F, {Kind::ReluNodeKind}, /*retype=*/false);
  conv.convert();
  EXPECT_EQ(F->toString(), before);
  EXPECT_EQ(conv.cleanUps, 1u);
}

// The Relu has three users in F and two in G. F therefore ends with two conversions, float to
// float16 in front of the Relu and float16 to float behind it, and G with one.
TEST_F(ConverterTest, OneConversionPerResultAndUserFunction) {
  auto *R = F->createRELU("relu", in);
  for (int i = 0; i < 3; ++i) {
    F->createTanh("t" + std::to_string(i), R);
  }
  Function *G = mod.createFunction("other");
  G->createSigmoid("s0", R);
  G->createSigmoid("s1", R);
  HalfConverter conv(*F, {Kind::ReluNodeKind});
  conv.convert();
  EXPECT_EQ(R->getResult().getElementType(), ElemKind::Float16Ty);
  // One conversion back to float in each function, shared by its users.
  ASSERT_EQ(countKind(F, Kind::ConvertToNodeKind), 2u); // input and result
  ASSERT_EQ(countKind(G, Kind::ConvertToNodeKind), 1u);
  std::set<Node *> readers;
  for (Node &N : F->getNodes()) {
    if (N.getKind() == Kind::TanhNodeKind) {
      // A set keeps distinct producers, so three Tanh nodes leave one entry only if they share the
      // same conversion.
      readers.insert(N.getNthInput(0).getNode());
      EXPECT_EQ(N.getNthInput(0).getElementType(), ElemKind::FloatTy);
    }
  }
  EXPECT_EQ(readers.size(), 1u);
  for (Node &N : G->getNodes()) {
    if (N.getKind() == Kind::SigmoidNodeKind) {
      // Before the conversion these Sigmoids read a node of F directly; afterwards their input
      // must live in G.
      EXPECT_EQ(N.getNthInput(0).getNode()->getParent(), G);
    }
  }
  // The input is fed through a conversion to float16.
  EXPECT_EQ(R->getInput().getNode()->getKind(), Kind::ConvertToNodeKind);
  EXPECT_EQ(R->getInput().getElementType(), ElemKind::Float16Ty);
}

// Tanh stays float and Relu turns float16, so one conversion sits between them and a second
// between Relu and Save.
TEST_F(ConverterTest, SavedResultsAndUnconvertedNodes) {
  auto *T = F->createTanh("tanh", in);
  auto *R = F->createRELU("relu", T);
  auto *S = F->createSave("save", R);
  HalfConverter conv(*F, {Kind::ReluNodeKind});
  conv.convert();
  // The Save reads the conversion back to float; the Tanh is untouched.
  EXPECT_EQ(S->getInput().getNode()->getKind(), Kind::ConvertToNodeKind);
  EXPECT_EQ(S->getInput().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(T->getResult().getElementType(), ElemKind::FloatTy);
  EXPECT_EQ(T->getInput().getNode(), in);
  EXPECT_TRUE(F->verify());
}

// The placeholder is both read, by the Relu, and written, by the Save, so retyping it needs a
// conversion on each side. No node kind is listed, so the nodes keep their own types.
TEST_F(ConverterTest, RetypedPlaceholderWrittenAndRead) {
  Placeholder *state =
      mod.createPlaceholder(ElemKind::FloatTy, {2, 3}, "state", false);
  auto *R = F->createRELU("relu", state);
  auto *T = F->createTanh("tanh", in);
  auto *S = F->createSave("save", T, state);
  PlaceholderBindings bindings;
  bindings.allocate(state);
  HalfConverter conv(*F, {});
  conv.convertPlaceholder(*state, &bindings);
  EXPECT_EQ(state->getType(0)->getElementType(), ElemKind::Float16Ty);
  EXPECT_EQ(S->getInput().getElementType(), ElemKind::Float16Ty)
      << "what is saved is converted to the new type";
  EXPECT_EQ(R->getInput().getElementType(), ElemKind::FloatTy)
      << "the reader gets a conversion back";
  EXPECT_EQ(conv.tensorsConverted, 1u);
  EXPECT_EQ(bindings.get(state)->getElementType(), ElemKind::Float16Ty);
  EXPECT_EQ(conv.cleanUps, 0u);

  // Converting again changes nothing: the type is already the target.
  const std::string before = F->toString();
  // A new converter starts its counter at zero, so a tensor converted a second time would show.
  HalfConverter again(*F, {});
  again.convertPlaceholder(*state, &bindings);
  EXPECT_EQ(F->toString(), before);
  EXPECT_EQ(again.tensorsConverted, 0u);

  // Without a bound tensor only the graph changes.
  PlaceholderBindings none;
  HalfConverter third(*F, {});
  third.convertPlaceholder(*in, &none);
  EXPECT_EQ(in->getType(0)->getElementType(), ElemKind::Float16Ty);
  EXPECT_EQ(third.tensorsConverted, 0u);
}

} // namespace
