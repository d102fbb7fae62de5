// Insertions written in place, extractions read in place and the peephole
// rules, on small programs compared whole.

#include "IROptimizerTestUtils.h"

using namespace tarq;
using namespace tarq::test;

namespace {

using OptimizeInserts = IRProgramTest;

TEST_F(OptimizeInserts, TheProducerWritesIntoTheSliceDirectly) {
  WeightVar *in = mutableWeight("in", {1, 3});
  WeightVar *out = mutableWeight("out", {2, 3});
  AllocActivationInst *c = alloc("c", {2, 3});
  B_->createTouchInst("touch", c);
  AllocActivationInst *a = alloc("a", {1, 3});
  B_->createReluInst("relu", a, in);
  // Places the single row at row 1 of c, once along axis 0.
  B_->createInsertTensorInst("ins", c, a, {1, 0}, 1, 0);
  dealloc(a);
  B_->createCopyInst("save", out, c);
  dealloc(c);
  EXPECT_TRUE(optimizeInserts(F_));
  // The view of c is created ahead of relu, which now writes through it, and the insertion is
  // gone. The buffer a keeps its allocation and deallocation without any use in between; this pass
  // does not remove them.
  EXPECT_EQ(code(), "%c = allocactivation  { Ty: float<2 x 3>}\n"
                    "%touch = touch @out %c\n"
                    "%a = allocactivation  { Ty: float<1 x 3>}\n"
                    "%ins_tv_dest = tensorview @in %c { Ty: float<1 x 3>, "
                    "Offsets: [1, 0]}\n"
                    "%relu = relu @out %ins_tv_dest, @in %in\n"
                    "%free_a = deallocactivation @out %a\n"
                    "%save = copy @out %out, @in %c\n"
                    "%free_c = deallocactivation @out %c\n");
}

// One attempt at inserting a small buffer into a big one at offset zero. count is the number of
// times it is inserted along axis 0, and optimized is the result expected from the pass.
struct InsertCase {
  const char *what;
  std::vector<dim_t> small, big;
  unsigned count;
  bool secondReader;
  bool optimized;
};

class OptimizeInsertsWhen : public IRProgramTest,
                            public ::testing::WithParamInterface<InsertCase> {};

TEST_P(OptimizeInsertsWhen, OnlyASingleContiguousInsertOfAOneUseBuffer) {
  const InsertCase &c = GetParam();
  WeightVar *in = mutableWeight("in", c.small);
  WeightVar *other = mutableWeight("other", c.small);
  AllocActivationInst *big = alloc("big", c.big);
  B_->createTouchInst("touch", big);
  AllocActivationInst *a = alloc("a", c.small);
  B_->createReluInst("relu", a, in);
  // Without this copy, a has three users: relu, the insertion and the deallocation. A further
  // reader needs the data in a itself, so relu cannot be redirected into the big buffer.
  if (c.secondReader) {
    B_->createCopyInst("reader", other, a);
  }
  std::vector<unsigned> offsets(c.big.size(), 0);
  B_->createInsertTensorInst("ins", big, a, offsets, c.count, 0);
  dealloc(a);
  dealloc(big);
  EXPECT_EQ(optimizeInserts(F_), c.optimized) << c.what;
}

// The producer can write in place only if its output is one unbroken run of the big buffer. The
// column {2, 1} in {2, 3} covers elements 0 and 3, which are apart, while {1, 1, 2, 3} in {2, 4,
// 2, 3} covers the first six. Inserted twice, the data has to end up in two places, which one view
// cannot describe.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizeInsertsWhen,
    ::testing::Values(
        InsertCase{"one row", {1, 3}, {2, 3}, 1, false, true},
        InsertCase{"a fourth user", {1, 3}, {2, 3}, 1, true, false},
        InsertCase{"inserted twice", {1, 3}, {2, 3}, 2, false, false},
        InsertCase{"a column", {2, 1}, {2, 3}, 1, false, false},
        // Leading ones, one smaller dimension, then the full trailing ones.
        InsertCase{
            "leading ones", {1, 1, 2, 3}, {2, 4, 2, 3}, 1, false, true}));

using OptimizeExtracts = IRProgramTest;

TEST_F(OptimizeExtracts, ReadersReadTheSliceInPlace) {
  WeightVar *in = mutableWeight("in", {2, 3});
  WeightVar *out = mutableWeight("out", {1, 3});
  AllocActivationInst *a = alloc("a", {2, 3});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *e = alloc("e", {1, 3});
  B_->createExtractTensorInst("ext", e, a, {1, 0});
  B_->createTanhInst("tanh", out, e);
  dealloc(e);
  dealloc(a);
  EXPECT_TRUE(optimizeExtracts(F_));
  // The view takes the place of the extraction and tanh reads a through it, so no row is copied.
  // The buffer e is left with only its allocation and deallocation.
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<2 x 3>}\n"
                    "%relu = relu @out %a, @in %in\n"
                    "%e = allocactivation  { Ty: float<1 x 3>}\n"
                    "%ext_tv_dest = tensorview @in %a { Ty: float<1 x 3>, "
                    "Offsets: [1, 0]}\n"
                    "%tanh = tanh @out %out, @in %ext_tv_dest\n"
                    "%free_e = deallocactivation @out %e\n"
                    "%free_a = deallocactivation @out %a\n");
}

TEST_F(OptimizeExtracts, ASourceWrittenTwiceOrAWeightDestinationStays) {
  WeightVar *in = mutableWeight("in", {2, 3});
  WeightVar *row = mutableWeight("row", {1, 3});
  AllocActivationInst *a = alloc("a", {2, 3});
  B_->createReluInst("relu", a, in);
  // The second write to a is what blocks the first extraction: a view shows whatever a holds when
  // it is read, whereas an extraction keeps the contents of one moment.
  B_->createTanhInst("again", a, a);
  AllocActivationInst *e = alloc("e", {1, 3});
  B_->createExtractTensorInst("twice", e, a, {1, 0});
  // The destination is a weight, whose contents outlive the function, so the data really has to be
  // copied there and a view cannot replace it.
  B_->createExtractTensorInst("intoWeight", row, in, {0, 0});
  dealloc(e);
  dealloc(a);
  const std::string before = code();
  EXPECT_FALSE(optimizeExtracts(F_));
  EXPECT_EQ(code(), before);
}

using Peephole = IRProgramTest;

TEST_F(Peephole, AMaxPoolWhoseArgmaxNobodyReadsDropsIt) {
  WeightVar *in = mutableWeight("in", {1, 2, 2, 1});
  WeightVar *out = mutableWeight("out", {1, 1, 1, 1});
  WeightVar *kept = mutableWeight("kept", {1, 1, 1, 1}, ElemKind::Int64ITy);
  AllocActivationInst *res = alloc("res", {1, 1, 1, 1});
  AllocActivationInst *argmax =
      alloc("argmax", {1, 1, 1, 1}, ElemKind::Int64ITy);
  // The argmax of this pool is used by nothing else but its deallocation, so the pool can become a
  // plain maxpool. The second pool is the counterpart, with its argmax copied into a weight.
  B_->createMaxPoolWithArgmaxInst("pool", res, in, argmax, {2, 2}, {2, 2},
                                  {0, 0, 0, 0}, 0);
  AllocActivationInst *argmax2 =
      alloc("argmax2", {1, 1, 1, 1}, ElemKind::Int64ITy);
  B_->createMaxPoolWithArgmaxInst("read", res, in, argmax2, {2, 2}, {2, 2},
                                  {0, 0, 0, 0}, 0);
  B_->createCopyInst("useArgmax", kept, argmax2);
  B_->createCopyInst("save", out, res);
  dealloc(res);
  dealloc(argmax);
  dealloc(argmax2);
  EXPECT_TRUE(performPeepholeOptimizations(F_));
  // The first pool keeps its name and parameters and loses only the argmax operand. Its buffer
  // stays allocated and freed, as removing unused buffers is not part of these rules.
  EXPECT_EQ(code(),
            "%res = allocactivation  { Ty: float<1 x 1 x 1 x 1>}\n"
            "%argmax = allocactivation  { Ty: index64<1 x 1 x 1 x 1>}\n"
            "%pool = maxpool @out %res, @in %in { Kernels: [2, 2], Strides: "
            "[2, 2], Pads: [0, 0, 0, 0], Layout: 0}\n"
            "%argmax2 = allocactivation  { Ty: index64<1 x 1 x 1 x 1>}\n"
            "%read = maxpoolwithargmax @out %res, @in %in, @out %argmax2 { "
            "Kernels: [2, 2], Strides: [2, 2], Pads: [0, 0, 0, 0], Layout: "
            "0}\n"
            "%useArgmax = copy @out %kept, @in %argmax2\n"
            "%save = copy @out %out, @in %res\n"
            "%free_res = deallocactivation @out %res\n"
            "%free_argmax = deallocactivation @out %argmax\n"
            "%free_argmax2 = deallocactivation @out %argmax2\n");
}

TEST_F(Peephole, ATransposeOfASplatIsACopy) {
  WeightVar *out = mutableWeight("out", {2, 2});
  WeightVar *out2 = mutableWeight("out2", {3, 2});
  AllocActivationInst *s = alloc("s", {2, 2});
  B_->createSplatInst("splat", s, 2.0f);
  // All elements of a splat are equal, so reordering them changes nothing but the shape. For a
  // square buffer even the shape stays the same and a direct copy will do.
  B_->createTransposeInst("same", out, s, {1, 0});
  AllocActivationInst *t = alloc("t", {2, 3});
  B_->createSplatInst("splat2", t, 3.0f);
  // Going from {2, 3} to {3, 2} changes the type, so the copy needs a view of the target shape
  // over t. The view is numbered reshaped__1 because the name reshaped is already in use.
  B_->createTransposeInst("reshaped", out2, t, {1, 0});
  dealloc(s);
  dealloc(t);
  EXPECT_TRUE(performPeepholeOptimizations(F_));
  EXPECT_EQ(code(), "%s = allocactivation  { Ty: float<2 x 2>}\n"
                    "%splat = splat @out %s { Value: 2.000000e+00}\n"
                    "%same = copy @out %out, @in %s\n"
                    "%t = allocactivation  { Ty: float<2 x 3>}\n"
                    "%splat2 = splat @out %t { Value: 3.000000e+00}\n"
                    "%reshaped__1 = tensorview @in %t { Ty: float<3 x 2>, "
                    "Offsets: [0, 0]}\n"
                    "%reshaped = copy @out %out2, @in %reshaped__1\n"
                    "%free_s = deallocactivation @out %s\n"
                    "%free_t = deallocactivation @out %t\n");
}

TEST_F(Peephole, TheSplatOfAMaximumGoesToTheRight) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  AllocActivationInst *two = alloc("two", {4});
  B_->createSplatInst("splat", two, 2.0f);
  // The only one of the three maxima expected to change: the splat on the left trades places with
  // the ordinary input.
  B_->createElementMaxInst("max", out, two, in);
  AllocActivationInst *one = alloc("one", {4});
  B_->createSplatInst("splat1", one, 1.0f);
  // Both operands are splats here. Swapping them would leave a splat on the left again, and the
  // rule could then apply without end, so the order has to stay.
  B_->createElementMaxInst("both", out, two, one);
  // Of equal operands Max gives the second: Max(0, -0) is -0 and Max(-0,
  // 0) is 0, so a float splat of 0 stays where it is.
  AllocActivationInst *zero = alloc("zero", {4});
  B_->createSplatInst("splat0", zero, 0.0f);
  B_->createElementMaxInst("relu", out, zero, in);
  dealloc(two);
  dealloc(one);
  dealloc(zero);
  EXPECT_TRUE(performPeepholeOptimizations(F_));
  std::string text = code();
  // Whole lines are searched for, up to the line break, so the order of the operands is part of
  // the check.
  EXPECT_NE(text.find("%max = elementmax @out %out, @in %in, @in %two\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("%both = elementmax @out %out, @in %two, @in %one\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("%relu = elementmax @out %out, @in %zero, @in %in\n"),
            std::string::npos)
      << text;
}

TEST_F(Peephole, WholeViewsAndCopiesOntoThemselvesGo) {
  WeightVar *in = mutableWeight("in", {2, 2});
  WeightVar *out = mutableWeight("out", {2, 2});
  AllocActivationInst *a = alloc("a", {2, 2});
  B_->createCopyInst("fill", a, in);
  // Covers all of a with the same shape, so its readers can use a directly.
  TensorViewInst *whole = view("whole", a, {2, 2});
  B_->createCopyInst("read", out, whole);
  B_->createCopyInst("self", a, a);
  TensorViewInst *v1 = view("v1", a, {2}, {1, 0});
  TensorViewInst *v2 = view("v2", a, {2}, {1, 0});
  // The two views are separate instructions but have the same source, offsets and type. The copy
  // would write the bytes onto themselves, which makes it as redundant as the copy of a to a.
  B_->createCopyInst("sameView", v1, v2);
  TensorViewInst *top = view("top", a, {2}, {0, 0});
  TensorViewInst *bottom = view("bottom", a, {2}, {1, 0});
  // Same source and type but different rows, so this copy moves data and has to survive.
  B_->createCopyInst("otherSlice", top, bottom);
  dealloc(a);
  EXPECT_TRUE(performPeepholeOptimizations(F_));
  // The two redundant copies are gone and read takes its input from a. The views whole, v1 and v2
  // remain although nothing uses them any more, so these rules do not clean up after themselves.
  EXPECT_EQ(code(), "%a = allocactivation  { Ty: float<2 x 2>}\n"
                    "%fill = copy @out %a, @in %in\n"
                    "%whole = tensorview @in %a { Ty: float<2 x 2>, Offsets: "
                    "[0, 0]}\n"
                    "%read = copy @out %out, @in %a\n"
                    "%v1 = tensorview @in %a { Ty: float<2>, Offsets: [1, "
                    "0]}\n"
                    "%v2 = tensorview @in %a { Ty: float<2>, Offsets: [1, "
                    "0]}\n"
                    "%top = tensorview @in %a { Ty: float<2>, Offsets: [0, "
                    "0]}\n"
                    "%bottom = tensorview @in %a { Ty: float<2>, Offsets: [1, "
                    "0]}\n"
                    "%otherSlice = copy @out %top, @in %bottom\n"
                    "%free_a = deallocactivation @out %a\n");
}

} // namespace
