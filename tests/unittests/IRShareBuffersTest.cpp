// Buffer sharing on small programs compared whole.

#include "IROptimizerTestUtils.h"

using namespace tarq;
using namespace tarq::test;

namespace {

using ShareBuffers = IRProgramTest;

TEST_F(ShareBuffers, AResultLandsInTheBufferOfAnInputThatDiesWithIt) {
  WeightVar *in = mutableWeight("in", {2, 2});
  WeightVar *out = mutableWeight("out", {2});
  AllocActivationInst *a = alloc("a", {2, 2});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createTanhInst("tanh", b, a);
  AllocActivationInst *r = alloc("r", {2});
  B_->createBatchedReduceAddInst("reduce", r, b, 0);
  B_->createCopyInst("save", out, r);
  dealloc(a);
  dealloc(b);
  dealloc(r);
  EXPECT_TRUE(shareBuffers(F_));
  // The tanh works in place in a, whose release follows its new last use;
  // the reduction writes the output, which keeps its own buffer; b and r
  // keep only their releases.
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<2 x 2>}\n"
                    "%relu = relu @out %a, @in %in\n"
                    "%b = allocactivation  { Ty: float<2 x 2>}\n"
                    "%free_b = deallocactivation @out %b\n"
                    "%tanh = tanh @out %a, @in %a\n"
                    "%r = allocactivation  { Ty: float<2>}\n"
                    "%free_r = deallocactivation @out %r\n"
                    "%reduce = batchedreduceadd @out %out, @in %a { Axis: "
                    "0}\n"
                    "%free_a = deallocactivation @out %a\n"
                    "%save = copy @out %out, @in %out\n");
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, AnInputReadLaterKeepsItsBuffer) {
  WeightVar *in = mutableWeight("in", {4});
  AllocActivationInst *a = alloc("a", {4});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {4});
  B_->createTanhInst("tanh", b, a);
  AllocActivationInst *c = alloc("c", {4});
  B_->createElementMulInst("mul", c, a, b);
  AllocActivationInst *r = alloc("r", {1});
  B_->createBatchedReduceAddInst("reduce", r, c, 0);
  dealloc(a);
  dealloc(b);
  dealloc(c);
  dealloc(r);
  shareBuffers(F_);
  std::string text = code();
  // a is still read by the product: the tanh keeps b, and the product,
  // where a and b both die, writes into one of them.
  EXPECT_NE(text.find("%tanh = tanh @out %b, @in %a\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("%mul = elementmul @out %a, @in %a, @in %b\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, AWeightReadInATakenRangeIsCopiedInFirst) {
  WeightVar *w = mutableWeight("w", {2, 2});
  WeightVar *c = constWeight("c", {2, 2});
  WeightVar *out = mutableWeight("out", {2});
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createTanhInst("tanh", b, w);
  // w is written again while b is live, so b cannot become w; b takes
  // over w's first range instead and starts as a copy of w.
  B_->createCopyInst("rewrite", w, c);
  AllocActivationInst *r = alloc("r", {2});
  B_->createBatchedReduceAddInst("reduce", r, b, 0);
  B_->createCopyInst("save", out, r);
  dealloc(b);
  dealloc(r);
  shareBuffers(F_);
  EXPECT_EQ(code(), "%b = allocactivation  { Ty: float<2 x 2>}\n"
                    "%tanh_fixup = copy @out %b, @in %w\n"
                    "%tanh = tanh @out %b, @in %b\n"
                    "%rewrite = copy @out %w, @in %c\n"
                    "%r = allocactivation  { Ty: float<2>}\n"
                    "%free_r = deallocactivation @out %r\n"
                    "%reduce = batchedreduceadd @out %out, @in %b { Axis: "
                    "0}\n"
                    "%free_b = deallocactivation @out %b\n"
                    "%save = copy @out %out, @in %out\n");
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, ARangeThatStartsWithAFullWriteNeedsNoCopy) {
  WeightVar *w = mutableWeight("w", {2, 2});
  WeightVar *c = constWeight("c", {2, 2});
  WeightVar *c2 = constWeight("c2", {2, 2});
  WeightVar *out = mutableWeight("out", {2});
  B_->createCopyInst("write", w, c);
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createTanhInst("tanh", b, w);
  B_->createCopyInst("rewrite", w, c2);
  AllocActivationInst *r = alloc("r", {2});
  B_->createBatchedReduceAddInst("reduce", r, b, 0);
  B_->createCopyInst("save", out, r);
  dealloc(b);
  dealloc(r);
  shareBuffers(F_);
  // b takes over w's first range, which starts with a full write: no copy
  // of w is needed. That write copies the constant c, which then stands
  // for b up to the tanh (its copy onto itself goes with the peephole
  // pass).
  EXPECT_EQ(code(), "%write = copy @out %c, @in %c\n"
                    "%b = allocactivation  { Ty: float<2 x 2>}\n"
                    "%tanh = tanh @out %b, @in %c\n"
                    "%rewrite = copy @out %w, @in %c2\n"
                    "%r = allocactivation  { Ty: float<2>}\n"
                    "%free_r = deallocactivation @out %r\n"
                    "%reduce = batchedreduceadd @out %out, @in %b { Axis: "
                    "0}\n"
                    "%free_b = deallocactivation @out %b\n"
                    "%save = copy @out %out, @in %out\n");
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, ACopyOfOneValueSharesWhileItsSourceIsStillRead) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {1});
  AllocActivationInst *a = alloc("a", {4});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {4});
  B_->createCopyInst("copy", b, a);
  AllocActivationInst *c = alloc("c", {4});
  B_->createElementAddInst("add", c, a, b);
  B_->createBatchedReduceAddInst("reduce", out, c, 0);
  dealloc(a);
  dealloc(b);
  dealloc(c);
  shareBuffers(F_);
  std::string text = code();
  EXPECT_NE(text.find("%copy = copy @out %a, @in %a\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("%add = elementadd @out %a, @in %a, @in %a\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, AKeptBufferOfAnotherShapeIsReadThroughAView) {
  WeightVar *in = mutableWeight("in", {2, 3});
  WeightVar *out = mutableWeight("out", {1});
  AllocActivationInst *a = alloc("a", {2, 3});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {6});
  B_->createTanhInst("tanh", b, view("flat", a, {6}));
  B_->createBatchedReduceAddInst("reduce", out, b, 0);
  dealloc(a);
  dealloc(b);
  shareBuffers(F_);
  // The views stand right before their first users, in operand order.
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<2 x 3>}\n"
                    "%relu = relu @out %a, @in %in\n"
                    "%b = allocactivation  { Ty: float<6>}\n"
                    "%free_b = deallocactivation @out %b\n"
                    "%a__1 = tensorview @in %a { Ty: float<6>, Offsets: [0, "
                    "0]}\n"
                    "%flat = tensorview @in %a { Ty: float<6>, Offsets: [0, "
                    "0]}\n"
                    "%tanh = tanh @out %a__1, @in %flat\n"
                    "%a__2 = tensorview @in %a { Ty: float<6>, Offsets: [0, "
                    "0]}\n"
                    "%reduce = batchedreduceadd @out %out, @in %a__2 { Axis: "
                    "0}\n"
                    "%free_a = deallocactivation @out %a\n");
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(ShareBuffers, WeightsAreNeverMergedAndSharedInstructionsStay) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  B_->createReluInst("relu", out, in);
  AllocActivationInst *a = alloc("a", {4});
  B_->createCopyInst("fill", a, in);
  B_->createElementAddInst("inplace", a, a, in);
  B_->createCopyInst("save", out, a);
  dealloc(a);
  shareBuffers(F_);
  std::string text = code();
  EXPECT_NE(text.find("%relu = relu @out %out, @in %in\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("%inplace = elementadd @out "), std::string::npos)
      << text;
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

} // namespace
