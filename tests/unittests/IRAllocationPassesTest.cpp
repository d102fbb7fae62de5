// Uses through views, allocation placement, dead allocations and dead
// stores, on small programs compared whole.

#include "IROptimizerTestUtils.h"

#include "tarq/Optimizer/IROptimizer/ValueUses.h"

using namespace tarq;
using namespace tarq::test;

namespace {

using ValueUsesTest = IRProgramTest;

/// "user:operand" for each use the range yields.
std::vector<std::string> usesOf(const Value *V) {
  std::vector<std::string> out;
  for (const Use &U : ValueUses(V)) {
    // The operand index is part of the string, so an instruction that takes the same value twice
    // yields two distinct entries, as "tanh:0" and "tanh:1" do below.
    out.push_back(U.getUser()->getName().str() + ":" +
                  std::to_string(U.getOperandIdx()));
  }
  return out;
}

// Pins the order of the walk, which is breadth first. All users of the buffer itself come out in
// creation order, with a view listed as an ordinary user at the point where it is met. Only then
// follow the users of v1, and after them those of v2, which is a view of a view.
TEST_F(ValueUsesTest, DirectUsesComeFirstThenThoseOfEachViewMet) {
  WeightVar *in = mutableWeight("in", {2, 3});
  WeightVar *out = mutableWeight("out", {6});
  WeightVar *lonely = mutableWeight("lonely", {2});
  AllocActivationInst *buf = alloc("buf", {2, 3});
  B_->createReluInst("relu", buf, in);
  TensorViewInst *v1 = view("v1", buf, {6});
  // The offsets have one entry per dimension of the viewed value, not of the result: v1 has the
  // single dimension 6, so {0} suffices for a {3, 2} view.
  TensorViewInst *v2 = view("v2", v1, {3, 2}, {0});
  view("unused", buf, {3});
  // Created before "last" but expected after it, because it reaches buf only through v1. It reads
  // v1 as operand 1, operand 0 being the destination.
  B_->createCopyInst("direct", out, v1);
  B_->createTanhInst("tanh", v2, v2);
  B_->createCopyInst("last", buf, in);
  EXPECT_EQ(usesOf(buf),
            (std::vector<std::string>{"relu:0", "v1:0", "unused:0", "last:0",
                                      "v2:0", "direct:1", "tanh:0", "tanh:1"}));
  // Starting from a view yields only what lies below it; uses of v1 and buf are not included.
  EXPECT_EQ(usesOf(v2), (std::vector<std::string>{"tanh:0", "tanh:1"}));
  EXPECT_TRUE(usesOf(lonely).empty());
}

using AllocationPasses = IRProgramTest;

// All three deallocations start at the end of the program, so each position in the expected text
// is the work of the pass. The buffer b has no user but its deallocation, which therefore lands
// directly behind the allocation.
TEST_F(AllocationPasses, DeallocationsFollowTheLastUserOfTheirBuffer) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  AllocActivationInst *a = alloc("a", {4});
  AllocActivationInst *b = alloc("b", {4});
  AllocActivationInst *c = alloc("c", {4});
  B_->createReluInst("relu", a, in);
  // A use through a view counts for the viewed buffer.
  B_->createCopyInst("copy", out, view("va", a, {2, 2}));
  B_->createCopyInst("fill", c, in);
  B_->createCopyInst("use", out, c);
  dealloc(a);
  dealloc(b);
  dealloc(c);
  EXPECT_TRUE(hoistDealloc(F_));
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<4>}\n"
                    "%b = allocactivation  { Ty: float<4>}\n"
                    "%free_b = deallocactivation @out %b\n"
                    "%c = allocactivation  { Ty: float<4>}\n"
                    "%relu = relu @out %a, @in %in\n"
                    "%va = tensorview @in %a { Ty: float<2 x 2>, Offsets: "
                    "[0]}\n"
                    "%copy = copy @out %out, @in %va\n"
                    "%free_a = deallocactivation @out %a\n"
                    "%fill = copy @out %c, @in %in\n"
                    "%use = copy @out %out, @in %c\n"
                    "%free_c = deallocactivation @out %c\n");
  // In place already: still a change, nothing moves.
  const std::string placed = code();
  // The result is true even when the program is unchanged, so a caller cannot loop on it until
  // nothing is left to do.
  EXPECT_TRUE(hoistDealloc(F_));
  EXPECT_EQ(code(), placed);
}

// The allocations start ahead of "first", which uses neither of them, so both have to move past
// it. Deallocations keep their places here.
TEST_F(AllocationPasses, AllocationsMoveDownToTheirFirstUser) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  AllocActivationInst *a = alloc("a", {4});
  AllocActivationInst *b = alloc("b", {4});
  alloc("never", {4});
  B_->createCopyInst("first", out, in);
  // The destination b is operand 0 and a is operand 1, which is why b ends up ahead of a although
  // a was allocated first.
  B_->createElementAddInst("add", b, a, in);
  dealloc(a);
  dealloc(b);
  EXPECT_TRUE(sinkAllocas(F_));
  // Both stand before the add in the order of its operands; the unused
  // one is gone.
  EXPECT_EQ(code(), "%first = copy @out %out, @in %in\n"
                    "%b = allocactivation  { Ty: float<4>}\n"
                    "%a = allocactivation  { Ty: float<4>}\n"
                    "%add = elementadd @out %b, @in %a, @in %in\n"
                    "%free_a = deallocactivation @out %a\n"
                    "%free_b = deallocactivation @out %b\n");
}

// Removal has to work through chains. v2 has no user, and once it is gone v1 has none either, so
// both views disappear. A deallocation does not keep its buffer alive: "dead" goes together with
// "free_dead", while "used" stays because of the copy into it.
TEST_F(AllocationPasses, DeadViewsAndAllocationsGo) {
  WeightVar *in = mutableWeight("in", {4});
  AllocActivationInst *dead = alloc("dead", {4});
  AllocActivationInst *used = alloc("used", {4});
  TensorViewInst *v1 = view("v1", used, {2, 2});
  view("v2", v1, {4}, {0, 0});
  B_->createCopyInst("fill", used, in);
  dealloc(dead);
  dealloc(used);
  EXPECT_TRUE(deleteDeadAllocs(F_));
  EXPECT_EQ(code(), "%used = allocactivation  { Ty: float<4>}\n"
                    "%fill = copy @out %used, @in %in\n"
                    "%free_used = deallocactivation @out %used\n");
  // Here the result does tell whether something was deleted, so a second run over the reduced
  // program answers false.
  EXPECT_FALSE(deleteDeadAllocs(F_));
}

TEST_F(AllocationPasses, WeightMutabilitiesStayAsTheyAre) {
  WeightVar *read = constWeight("read", {4});
  WeightVar *neverWritten = mutableWeight("neverWritten", {4});
  WeightVar *out = mutableWeight("out", {4});
  B_->createElementAddInst("add", out, read, neverWritten);
  // True does not mean that a weight was changed: neverWritten is only read, yet it is still
  // mutable afterwards.
  EXPECT_TRUE(makeWeightsConst(F_));
  EXPECT_EQ(read->getMutability(), WeightVar::MutabilityKind::Constant);
  EXPECT_EQ(neverWritten->getMutability(), WeightVar::MutabilityKind::Mutable);

  // A constant weight that is written answers false.
  B_->createCopyInst("overwrite", read, out);
  EXPECT_FALSE(makeWeightsConst(F_));
}

// Covers what makes a write count as live: a later read of the buffer, a weight as destination, or
// an effect beyond the operands. Only the writing instruction is removed. The allocation and
// deallocation of "unread" remain in the expected text, and that deallocation does not count as a
// read although it names the buffer.
TEST_F(AllocationPasses, DeadStoresGoAndLiveOnesStay) {
  WeightVar *in = mutableWeight("in", {1, 4, 4, 1});
  WeightVar *out = mutableWeight("out", {1, 2, 2, 1});
  WeightVar *trace = mutableWeight("trace", {2, 1}, ElemKind::Int64ITy);
  // Never read: the whole instruction is dead.
  AllocActivationInst *unread = alloc("unread", {1, 4, 4, 1});
  B_->createTanhInst("dead", unread, in);
  // One live and one dead write: it stays.
  AllocActivationInst *res = alloc("res", {1, 2, 2, 1});
  AllocActivationInst *argmax =
      alloc("argmax", {1, 2, 2, 1}, ElemKind::Int64ITy);
  // A 2x2 kernel with stride 2 and no padding turns each side of 4 into (4 - 2) / 2 + 1 = 2, hence
  // the {1, 2, 2, 1} results. "save" reads res, while nothing reads argmax.
  B_->createMaxPoolWithArgmaxInst("pool", res, in, argmax, {2, 2}, {2, 2},
                                  {0, 0, 0, 0}, 0);
  // This store into out is live as well, since the sigmoid below reads out before overwriting it
  // in place.
  B_->createCopyInst("save", out, res);
  // Writes into a weight are read after the function.
  B_->createSigmoidInst("weight", out, out);
  // A time stamp into a weight stays.
  B_->createTraceEventInst("stamp", trace, 0);
  // A call acts beyond its operands even when its result is not read.
  auto *callRes = alloc("callRes", {4});
  auto *call = B_->createExternalFunctionCallInst("call", callRes, "f", "", "");
  // The create call takes only the result buffer, so the input is appended as a further operand
  // and prints after it.
  call->pushOperand({in, OperandKind::In});
  dealloc(unread);
  dealloc(res);
  dealloc(argmax);
  dealloc(callRes);
  EXPECT_TRUE(eliminateDeadStores(F_));
  EXPECT_EQ(code(),
            "%unread = allocactivation  { Ty: float<1 x 4 x 4 x 1>}\n"
            "%res = allocactivation  { Ty: float<1 x 2 x 2 x 1>}\n"
            "%argmax = allocactivation  { Ty: index64<1 x 2 x 2 x 1>}\n"
            "%pool = maxpoolwithargmax @out %res, @in %in, @out %argmax { "
            "Kernels: [2, 2], Strides: [2, 2], Pads: [0, 0, 0, 0], Layout: "
            "0}\n"
            "%save = copy @out %out, @in %res\n"
            "%weight = sigmoid @out %out, @in %out\n"
            "%stamp = traceevent @inout %trace { Index: 0}\n"
            "%callRes = allocactivation  { Ty: float<4>}\n"
            "%call = externalfunctioncall @out %callRes, @in %in { "
            "FunctionName: f, FunctionImpl: , FunctionKind: }\n"
            "%free_unread = deallocactivation @out %unread\n"
            "%free_res = deallocactivation @out %res\n"
            "%free_argmax = deallocactivation @out %argmax\n"
            "%free_callRes = deallocactivation @out %callRes\n");
}

TEST_F(AllocationPasses, OnlyAFullOverwriteKillsAnEarlierStore) {
  WeightVar *in = mutableWeight("in", {2, 2});
  WeightVar *row = mutableWeight("row", {1, 2});
  WeightVar *out1 = mutableWeight("out1", {2, 2});
  WeightVar *out2 = mutableWeight("out2", {2, 2});
  AllocActivationInst *a = alloc("a", {2, 2});
  B_->createCopyInst("full", a, in);
  // The view covers 2 of the 4 elements, the first row. The second row still comes from "full"
  // when "read" copies the whole buffer, so dropping "full" would change out1.
  B_->createCopyInst("partial", view("top", a, {1, 2}), row);
  B_->createCopyInst("read", out1, a);
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createCopyInst("overwritten", b, in);
  // The relu writes all of b without reading it, and nothing reads b between the two stores, so
  // the copy before it can go.
  B_->createReluInst("overwrite", b, in);
  B_->createCopyInst("readB", out2, b);
  dealloc(a);
  dealloc(b);
  eliminateDeadStores(F_);
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<2 x 2>}\n"
                    "%full = copy @out %a, @in %in\n"
                    "%top = tensorview @in %a { Ty: float<1 x 2>, Offsets: "
                    "[0, 0]}\n"
                    "%partial = copy @out %top, @in %row\n"
                    "%read = copy @out %out1, @in %a\n"
                    "%b = allocactivation  { Ty: float<2 x 2>}\n"
                    "%overwrite = relu @out %b, @in %in\n"
                    "%readB = copy @out %out2, @in %b\n"
                    "%free_a = deallocactivation @out %a\n"
                    "%free_b = deallocactivation @out %b\n");
}

// A null result has two meanings, no writer at all or more than one, and both are checked here.
TEST_F(AllocationPasses, TheSingleWriterOfABufferThroughItsViews) {
  WeightVar *in = mutableWeight("in", {2, 2});
  WeightVar *out = mutableWeight("out", {2, 2});
  AllocActivationInst *a = alloc("a", {2, 2});
  auto *splat = B_->createSplatInst("splat", a, 1.0f);
  B_->createCopyInst("read", out, a);
  dealloc(a);
  // The deallocation also takes the buffer as an @out operand but is not counted as a writer;
  // otherwise the splat would not be the only one.
  EXPECT_EQ(getSingleWriter(a), splat);
  EXPECT_EQ(getSingleWriter(in), nullptr);
  // The second write reaches the buffer only through a view, so the answer turns to null only if
  // uses of views are followed.
  B_->createCopyInst("second", view("va", a, {4}), in);
  EXPECT_EQ(getSingleWriter(a), nullptr);
}

} // namespace
