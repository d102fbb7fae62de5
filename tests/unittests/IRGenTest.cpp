/*
 * Builds small graphs by hand, translates them straight to IR with no compile pipeline or
 * optimizer in between, and compares the printed program with exact text. A test adds nodes to the
 * fixture's function, sets the backend's switches or hook if it needs them, and only then calls
 * generate, which leaves the program in IR_ for further checks. The expected strings fix names,
 * operand order and instruction order, so a change to the printer or to naming breaks them just as
 * a change to the translation does. The death tests at the end cover programs on which generation
 * must stop the process.
 */
#include "IRGenTestUtils.h"

#include "tarq/IRGen/GraphScheduler.h"
#include "tarq/IRGen/IRGen.h"

#include "gtest/gtest.h"

using namespace tarq;
using namespace tarq::test;

namespace {

class IRGenTest : public ::testing::Test {
protected:
  /// The IR of F for the backend, as the printer writes it.
  std::string generate() {
    // The program stays in the fixture so that codeOf, weightsOf and getWeightForNode can read it
    // after this returns. A second call would replace it and leave pointers into the first one
    // dangling.
    IR_ = std::make_unique<IRFunction>(F_);
    generateIR(*IR_, B_);
    return IR_->toString();
  }

  // The order of these members matters: F_ is created from M_, and IR_, being last, is destroyed
  // before the function and module it was built from.
  Module M_;
  Function *F_ = M_.createFunction("main");
  IRTestBackend B_;
  std::unique_ptr<IRFunction> IR_;
};

// Both placeholders already have storage, so no activation buffer appears. Four floats of 4 bytes
// give 16 bytes for each weight and 32 in total.
TEST_F(IRGenTest, SaveOfAPlaceholderIsOneCopy) {
  auto *A = M_.createPlaceholder(ElemKind::FloatTy, {4}, "A", false);
  auto *Bph = M_.createPlaceholder(ElemKind::FloatTy, {4}, "B", false);
  F_->createSave("s", A, Bph, /*skipSuffix=*/true);
  EXPECT_EQ(generate(), "function main\n"
                        "declare {\n"
                        "  %A = WeightVar float<4> mutable // size: 16 // "
                        "Users: @in 0\n"
                        "  %B = WeightVar float<4> mutable // size: 16 // "
                        "Users: @out 0\n"
                        "\n"
                        "  ; size = 32 bytes\n"
                        "}\n"
                        "\n"
                        "code {\n"
                        "  0 %s = copy @out %B, @in %A\n"
                        "}\n");
}

// The 48 bytes are the three weights of 16 bytes; the 16 bytes of add_res are printed at its
// allocation and not counted there. The numbers after Users are instruction indices: add_res is
// written by 1, read by 2 and released by 3.
TEST_F(IRGenTest, AddOfConstantsGetsABufferAndItsRelease) {
  auto *a = M_.createConstant(ElemKind::FloatTy, {4}, "a");
  auto *b = M_.createConstant(ElemKind::FloatTy, {4}, "b");
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {4}, "out", false);
  F_->createSave("s", F_->createAdd("add", a, b), out, true);
  EXPECT_EQ(generate(),
            "function main\n"
            "declare {\n"
            "  %a = WeightVar float<4> const // size: 16 // Users: @in 1\n"
            "  %b = WeightVar float<4> const // size: 16 // Users: @in 1\n"
            "  %out = WeightVar float<4> mutable // size: 16 // Users: @out "
            "2\n"
            "\n"
            "  ; size = 48 bytes\n"
            "}\n"
            "\n"
            "code {\n"
            "  0 %add_res = allocactivation  { Ty: float<4>} // size: 16 // "
            "Users: @out 1, @in 2, @out 3\n"
            "  1 %add = elementadd @out %add_res, @in %a, @in %b\n"
            "  2 %s = copy @out %out, @in %add_res\n"
            "  3 %dealloc_add_res = deallocactivation @out %add_res // size: "
            "16\n"
            "}\n");
}

// Both operands of the product must name the one relu_res buffer. The releases stand together at
// the end in allocation order, so relu_res outlives its last reader, the mul.
TEST_F(IRGenTest, ANodeWithSeveralUsersIsTranslatedOnce) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {2}, "out", false);
  Node *relu = F_->createRELU("relu", in);
  F_->createSave("s", F_->createMul("mul", relu, relu), out, true);
  generate();
  EXPECT_EQ(codeOf(*IR_),
            "%relu_res = allocactivation  { Ty: float<2>}\n"
            "%relu = relu @out %relu_res, @in %in\n"
            "%mul_res = allocactivation  { Ty: float<2>}\n"
            "%mul = elementmul @out %mul_res, @in %relu_res, @in %relu_res\n"
            "%s = copy @out %out, @in %mul_res\n"
            "%dealloc_relu_res = deallocactivation @out %relu_res\n"
            "%dealloc_mul_res = deallocactivation @out %mul_res\n");
}

// The placeholders keep their names, so the node becomes relu__1 and its buffer takes its name
// from that, giving relu__1_res.
TEST_F(IRGenTest, NameClashesGetTheBuildersUniqueNames) {
  // A placeholder named like the buffer of the node that reads it.
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "relu_res", false);
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {2}, "relu", false);
  F_->createSave("s", F_->createRELU("relu", in), out, true);
  generate();
  EXPECT_EQ(weightsOf(*IR_), "relu_res float<2> mutable\n"
                             "relu float<2> mutable\n");
  EXPECT_EQ(codeOf(*IR_),
            "%relu__1_res = allocactivation  { Ty: float<2>}\n"
            "%relu__1 = relu @out %relu__1_res, @in %relu_res\n"
            "%s = copy @out %relu, @in %relu__1_res\n"
            "%dealloc_relu__1_res = deallocactivation @out %relu__1_res\n");
}

/// Every instruction that computes for a predicated node runs under its
/// predicate: the generic rule, a Save, and a kind of its own rule.
TEST_F(IRGenTest, PredicatesStayOnEveryTranslatedInstruction) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
  auto *cond = M_.createPlaceholder(ElemKind::BoolTy, {1}, "cond", false);
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {3, 2}, "out", false);
  Node *tanh = F_->createTanh("tanh", in);
  Node *reshape = F_->createReshape("reshape", tanh, {3, 2});
  Node *save = F_->createSave("s", reshape, out, true);
  for (Node *N : {tanh, reshape, save}) {
    N->setPredicate(cond);
  }
  generate();
  // The allocations, the releases and the tensorview carry no predicate. The reshape is a view
  // followed by a predicated copy into a buffer of its own, and cond is also listed as the last
  // input of each predicated instruction.
  EXPECT_EQ(codeOf(*IR_),
            "%tanh_res = allocactivation  { Ty: float<2 x 3>}\n"
            "%tanh = tanh [ pred: cond ] @out %tanh_res, @in %in, @in %cond\n"
            "%reshape_tensorview = tensorview @in %tanh_res { Ty: float<3 x "
            "2>, Offsets: [0, 0]}\n"
            "%reshape_res = allocactivation  { Ty: float<3 x 2>}\n"
            "%reshape_copy = copy [ pred: cond ] @out %reshape_res, @in "
            "%reshape_tensorview, @in %cond\n"
            "%s = copy [ pred: cond ] @out %out, @in %reshape_res, @in %cond\n"
            "%dealloc_tanh_res = deallocactivation @out %tanh_res\n"
            "%dealloc_reshape_res = deallocactivation @out %reshape_res\n");
}

TEST_F(IRGenTest, ABackendMayTranslateANodeItself) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {2}, "out", false);
  Node *relu = F_->createRELU("relu", in);
  F_->createSave("s", F_->createTanh("tanh", relu), out, true);
  // Returning false hands a node back to the standard translation, which is how the tanh and the
  // save still get their usual instructions.
  B_.hook = [](Node *N, IRGenVisitor &V) {
    if (!llvm::isa<ReluNode>(N)) {
      return false;
    }
    auto *relu = llvm::cast<ReluNode>(N);
    Value *src = V.valueForNode(relu->getInput());
    auto *buf =
        V.getBuilder().createAllocActivationInst("mine", src->getType());
    // A clip to 0..6 differs from the standard relu instruction, so the text shows which
    // translation ran.
    V.getBuilder().createClipInst("clip", buf, src, 0.0f, 6.0f);
    // This ties the node's result to the buffer, and is how the tanh comes to read %mine. A hook
    // that returns true without it makes generation stop.
    V.registerIR(relu->getResult(), buf);
    return true;
  };
  generate();
  // The hook creates no release for its buffer; generation adds dealloc_mine along with the
  // others.
  EXPECT_EQ(codeOf(*IR_),
            "%mine = allocactivation  { Ty: float<2>}\n"
            "%clip = clip @out %mine, @in %in { Min: 0.000000e+00, Max: "
            "6.000000e+00}\n"
            "%tanh_res = allocactivation  { Ty: float<2>}\n"
            "%tanh = tanh @out %tanh_res, @in %mine\n"
            "%s = copy @out %out, @in %tanh_res\n"
            "%dealloc_mine = deallocactivation @out %mine\n"
            "%dealloc_tanh_res = deallocactivation @out %tanh_res\n");
}

// A placeholder gets a weight when a node uses it or the function lists it as extra. Merely
// belonging to the module, as "unused" does, is not enough.
TEST_F(IRGenTest, AFunctionWithoutNodesHasOnlyItsExtraPlaceholders) {
  auto *extra =
      M_.createPlaceholder(ElemKind::Int64ITy, {3, 1}, "trace", false);
  M_.createPlaceholder(ElemKind::FloatTy, {2}, "unused", false);
  F_->getExtraPlaceholders().push_back(extra);
  generate();
  EXPECT_EQ(weightsOf(*IR_), "trace index64<3 x 1> mutable\n");
  EXPECT_EQ(codeOf(*IR_), "");
}

// Here "in" is reached both as the save's input and through the extra list, and both must lead to
// the same weight.
TEST_F(IRGenTest, APlaceholderListedTwiceGetsOneWeight) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  auto *out = M_.createPlaceholder(ElemKind::FloatTy, {2}, "out", false);
  F_->createSave("s", in, out, true);
  F_->getExtraPlaceholders().push_back(in);
  generate();
  EXPECT_EQ(weightsOf(*IR_), "in float<2> mutable\nout float<2> mutable\n");
  EXPECT_EQ(IR_->getWeightForNode(in), IR_->getWeights()[0]);
}

using IRGenDeathTest = IRGenTest;

// With acceptIR false the backend's verify rejects the program once it has been generated. The
// expected message is a regular expression, hence the escaped parentheses. The dying call runs in
// a child process, so IR_ stays null in this one.
TEST_F(IRGenDeathTest, ARefusedProgramStopsTheCompile) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  F_->createSave("s", F_->createRELU("relu", in));
  B_.acceptIR = false;
  EXPECT_DEATH(generate(), "COMPILE_UNSUPPORTED_IR_AFTER_GENERATE.*"
                           "Unsupported instruction\\(s\\) found after "
                           "generating IR main for backend IRTest");
}

// The test backend claims support for every node, and generate skips the compile pipeline, so the
// Tile reaches IR generation unlowered.
TEST_F(IRGenDeathTest, AKindWithoutATranslationStops) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  F_->createSave("s", F_->createTile("tile", in, 2, 0));
  EXPECT_DEATH(generate(), "no translation for Tile node 'tile'");
}

// The hook claims the Relu by returning true but registers no value, so the save has nothing to
// read.
TEST_F(IRGenDeathTest, AHookThatLeavesAResultWithoutValueStops) {
  auto *in = M_.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  F_->createSave("s", F_->createRELU("relu", in));
  B_.hook = [](Node *N, IRGenVisitor &) { return llvm::isa<ReluNode>(N); };
  EXPECT_DEATH(generate(), "no value for result 0 of Relu node 'relu'");
}

} // namespace
