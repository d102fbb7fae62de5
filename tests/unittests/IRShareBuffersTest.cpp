// Buffer sharing on small programs compared whole.

#include "IROptimizerTestUtils.h"

#include <functional>
#include <ostream>

using namespace tarq;
using namespace tarq::test;

namespace {

using ShareBuffers = IRProgramTest;

// Three chained results, each read by one later instruction, so each input's last read is the
// instruction that writes the next buffer. The whole function text is compared, which also pins
// where the releases end up.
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
  // The releases are written after the last copy here, so their places in the expected text come
  // from the pass: %free_a moves up to just after the reduction, while %free_b and %free_r follow
  // their now unread allocations directly.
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
  // ERR_TO_BOOL gives true on an error, so this expects a well-formed function. The text
  // comparison alone would not notice an expected string that the verifier rejects.
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

// The counterpart of the test above: one more reader of a is enough to keep the tanh out of a's
// buffer.
TEST_F(ShareBuffers, AnInputReadLaterKeepsItsBuffer) {
  WeightVar *in = mutableWeight("in", {4});
  AllocActivationInst *a = alloc("a", {4});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {4});
  B_->createTanhInst("tanh", b, a);
  AllocActivationInst *c = alloc("c", {4});
  // This read of a comes after the tanh. Had the tanh written over a, the product would be tanh(a)
  // * tanh(a) instead of a * tanh(a).
  B_->createElementMulInst("mul", c, a, b);
  AllocActivationInst *r = alloc("r", {1});
  B_->createBatchedReduceAddInst("reduce", r, c, 0);
  dealloc(a);
  dealloc(b);
  dealloc(c);
  dealloc(r);
  shareBuffers(F_);
  // The checks search for single instructions instead of comparing the whole text, so the
  // reduction and the places of the releases are left open.
  std::string text = code();
  // a is still read by the product: the tanh keeps b, and the product,
  // where a and b both die, writes into one of them.
  EXPECT_NE(text.find("%tanh = tanh @out %b, @in %a\n"), std::string::npos)
      << text;
  // Both inputs die here, so either buffer could hold the product; the string pins the choice of
  // a, the first input.
  EXPECT_NE(text.find("%mul = elementmul @out %a, @in %a, @in %b\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

// Here the value that b could share with is the initial contents of a weight, which no instruction
// of the function writes.
TEST_F(ShareBuffers, AWeightReadInATakenRangeIsCopiedInFirst) {
  WeightVar *w = mutableWeight("w", {2, 2});
  WeightVar *c = constWeight("c", {2, 2});
  WeightVar *out = mutableWeight("out", {2});
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createTanhInst("tanh", b, w);
  // w is written again while b is live, so b cannot become w; b takes
  // over w's first range instead and starts as a copy of w.
  B_->createCopyInst("rewrite", w, c);
  // The reduction reads b after the rewrite of w, so b's live range spans that write. With b
  // placed in w, the reduction would see the constant c instead of the tanh.
  AllocActivationInst *r = alloc("r", {2});
  B_->createBatchedReduceAddInst("reduce", r, b, 0);
  B_->createCopyInst("save", out, r);
  dealloc(b);
  dealloc(r);
  shareBuffers(F_);
  // %tanh_fixup is what brings w's initial contents into b; without it the in-place tanh would
  // read a buffer that nothing has written. %rewrite still goes to w itself, because a weight's
  // final contents are part of the program's result.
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

// The same program as in the test before, except that w is written whole before its first read, so
// its initial contents do not matter.
TEST_F(ShareBuffers, ARangeThatStartsWithAFullWriteNeedsNoCopy) {
  WeightVar *w = mutableWeight("w", {2, 2});
  WeightVar *c = constWeight("c", {2, 2});
  WeightVar *c2 = constWeight("c2", {2, 2});
  WeightVar *out = mutableWeight("out", {2});
  // This write starts the range of w that b takes over. The range ends at the tanh, the only read
  // of this value.
  B_->createCopyInst("write", w, c);
  AllocActivationInst *b = alloc("b", {2, 2});
  B_->createTanhInst("tanh", b, w);
  // The last write of w has to stay in w, since it decides what the weight holds at the end: c2,
  // whether or not the first value ever reached w.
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

// The live ranges of a and b overlap, which would normally keep them apart. They can still share,
// because after the copy both hold the same value and neither is written before the add reads
// them.
TEST_F(ShareBuffers, ACopyOfOneValueSharesWhileItsSourceIsStillRead) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {1});
  AllocActivationInst *a = alloc("a", {4});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {4});
  B_->createCopyInst("copy", b, a);
  AllocActivationInst *c = alloc("c", {4});
  // The last read of both a and b, so the sum may overwrite their common buffer: a, b and c all
  // end up in a.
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

// Buffers of different shapes can share when their elements fit, here 2 x 3 = 6. Each operand must
// keep its own shape, so where b is replaced by a, a view of a with b's type stands in for it.
TEST_F(ShareBuffers, AKeptBufferOfAnotherShapeIsReadThroughAView) {
  WeightVar *in = mutableWeight("in", {2, 3});
  WeightVar *out = mutableWeight("out", {1});
  AllocActivationInst *a = alloc("a", {2, 3});
  B_->createReluInst("relu", a, in);
  AllocActivationInst *b = alloc("b", {6});
  // The tanh already reads a through a view. After sharing it has two views of the same buffer,
  // %a__1 for its output and %flat for its input, and the reduction gets a third, %a__2.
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

// Two rules in one program: a relu from one weight to another keeps both weights as its operands,
// and an instruction that already works in place is still there after the pass.
TEST_F(ShareBuffers, WeightsAreNeverMergedAndSharedInstructionsStay) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  B_->createReluInst("relu", out, in);
  AllocActivationInst *a = alloc("a", {4});
  B_->createCopyInst("fill", a, in);
  // This changes a's contents after the copy from in. If a simply stood for in, the sum would be
  // written into the input weight.
  B_->createElementAddInst("inplace", a, a, in);
  B_->createCopyInst("save", out, a);
  dealloc(a);
  shareBuffers(F_);
  std::string text = code();
  EXPECT_NE(text.find("%relu = relu @out %out, @in %in\n"), std::string::npos)
      << text;
  // The search stops at the output operand on purpose: the instruction must survive, but which
  // buffer it lands in is not fixed here.
  EXPECT_NE(text.find("%inplace = elementadd @out "), std::string::npos)
      << text;
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

// Results in other quantization parameters than their inputs'.

TEST_F(ShareBuffers, AClipIntoOtherParametersWorksInPlaceThroughAView) {
  WeightVar *in = mutableWeight("in", qty({4}, 0.5f, 3));
  WeightVar *out = mutableWeight("out", qty({1}, 1.0f, 0));
  AllocActivationInst *a = alloc("a", qty({4}, 0.5f, 3));
  B_->createElementAddInst("make", a, in, in);
  // Both buffers hold four i8 elements, but the bytes mean different values: 0.5 * (q - 3) in a
  // and 0.25 * (q + 7) in b. A stored 17 is 6.0 in b's parameters and would read as 7.0 in a's, so
  // a reader of the clip needs a view with b's type.
  AllocActivationInst *b = alloc("b", qty({4}, 0.25f, -7));
  B_->createClipInst("clip", b, a, 0.0f, 6.0f);
  B_->createBatchedReduceAddInst("reduce", out, b, 0);
  dealloc(a);
  dealloc(b);
  EXPECT_TRUE(shareBuffers(F_));
  // The clip writes a's buffer through a view of its own type, and the
  // reduction reads it through another; b keeps only its release.
  const std::string shared =
      "%a = allocactivation  { Ty: i8[S:0.5 O:3][-65.500,62.000]<4>}\n"
      "%make = elementadd @out %a, @in %in, @in %in\n"
      "%b = allocactivation  { Ty: i8[S:0.25 O:-7][-30.250,33.500]<4>}\n"
      "%free_b = deallocactivation @out %b\n"
      "%a__1 = tensorview @in %a { Ty: i8[S:0.25 O:-7][-30.250,33.500]<4>, "
      "Offsets: [0]}\n"
      "%clip = clip @out %a__1, @in %a { Min: 0.000000e+00, Max: "
      "6.000000e+00}\n"
      "%a__2 = tensorview @in %a { Ty: i8[S:0.25 O:-7][-30.250,33.500]<4>, "
      "Offsets: [0]}\n"
      "%reduce = batchedreduceadd @out %out, @in %a__2 { Axis: 0}\n"
      "%free_a = deallocactivation @out %a\n";
  EXPECT_EQ(code(), shared);
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
  // Already in place: a second run leaves the clip as it is.
  shareBuffers(F_);
  // Comparing with the same string also shows that the second run adds no further views and
  // renames none.
  EXPECT_EQ(code(), shared);
}

// One row of the table below: an instruction whose result has another type than its input a, and
// whether that result may still take over a's buffer. The test builds the code around it, from the
// writer of a to the reduction that reads the result.
struct RetypedCase {
  // Becomes the suffix of the generated test's name, so it has to be unique in the table and made
  // of characters that GoogleTest accepts there.
  std::string name;
  /// Why the case matters.
  std::string why;
  /// Writes the instruction under test, which reads a (an i8 value of
  /// parameters 0.5 and 3 of 4 elements that only it reads unless the case
  /// reads it later) and writes b; returns b.
  std::function<Value *(IRProgram &, Value *a, Instruction *&I)> build;
  // True when the output of the instruction under test must end up in a's buffer, false when it
  // must stay out of it.
  bool shares;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const RetypedCase &c, std::ostream *os) { *os << c.name; }

/// A buffer of 4 elements of kind \p kind with parameters 0.25 and -7.
AllocActivationInst *otherParams(IRProgram &P, llvm::StringRef name,
                                 ElemKind kind = ElemKind::Int8QTy) {
  return P.alloc(name, P.qty({4}, 0.25f, -7, kind));
}

const RetypedCase retypedCases[] = {
    {"Clip", "a clip into other parameters",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *b = otherParams(P, "b");
       I = P.B_->createClipInst("act", b, a, 0.0f, 6.0f);
       return b;
     },
     true},
    {"Relu", "a relu into other parameters",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *b = otherParams(P, "b");
       I = P.B_->createReluInst("act", b, a);
       return b;
     },
     true},
    {"MaxWithASplat",
     "a relu as the interpreter lowers it, a max with a splat of zero, into "
     "other parameters: it takes the buffer of the input that dies",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *zero = P.alloc("zero", P.qty({4}, 0.1f, 0));
       P.B_->createSplatInst("fill", zero, 0.0f);
       AllocActivationInst *b = otherParams(P, "b");
       I = P.B_->createElementMaxInst("act", b, a, zero);
       // Keeps the splat's buffer live past the max, so that a is the only input that dies there
       // and the expected buffer is not in doubt.
       P.B_->createElementAddInst("again", zero, zero, zero);
       P.dealloc(zero);
       return b;
     },
     true},
    {"InputReadLater", "a relu whose input is still read after it",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *b = otherParams(P, "b");
       I = P.B_->createReluInst("act", b, a);
       // Reads a after the relu, so the relu may not overwrite it. The case returns c, which
       // leaves the release of b to the builder.
       AllocActivationInst *c = otherParams(P, "c");
       P.B_->createElementAddInst("sum", c, a, b);
       P.dealloc(b);
       return c;
     },
     false},
    {"CumSum",
     "a running sum reads the elements before the one it writes: into "
     "other parameters, in place, it would read results",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *b = otherParams(P, "b");
       // A first result of 1.0 is stored as 1 / 0.25 - 7 = -3. If it overwrote the first input,
       // the next element's sum would read that byte in a's parameters, as 0.5 * (-3 - 3) = -3.0.
       I = P.B_->createCumSumInst("act", b, a, 0, 0, 0);
       return b;
     },
     false},
    {"BatchedAdd", "a batched addition is not element-wise",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       AllocActivationInst *slice = P.alloc("slice", P.qty({2}, 0.5f, 3));
       P.B_->createSplatInst("fill", slice, 1.0f);
       AllocActivationInst *b = P.alloc("b", P.qty({2, 2}, 0.25f, -7));
       // The addition needs a batch of rows, so a is seen as 2 x 2 and the slice of two elements
       // is added to each row. The result has as many elements as a, so its size alone does not
       // rule out sharing.
       auto *rows = P.B_->createTensorViewInst("rows", a,
                                               P.qty({2, 2}, 0.5f, 3), {0});
       I = P.B_->createBatchedAddInst("act", b, rows, slice);
       P.dealloc(slice);
       // The reduction takes four elements in one dimension, so the 2 x 2 result is returned
       // through a flat view.
       return P.B_->createTensorViewInst("flat", b, P.qty({4}, 0.25f, -7),
                                         {0, 0});
     },
     false},
    {"OtherElementKind",
     "a relu into an element kind of the same size but another kind",
     [](IRProgram &P, Value *a, Instruction *&I) -> Value * {
       // Scale, offset and element size match those of the relu case above; only the element kind
       // differs, which isolates it as the reason not to share.
       AllocActivationInst *b = otherParams(P, "b", ElemKind::UInt8QTy);
       I = P.B_->createReluInst("act", b, a);
       return b;
     },
     false},
};

class ShareBuffersRetyped : public ::testing::TestWithParam<RetypedCase> {};

// Builds make, the instruction under test and reduce around a, runs the pass, then checks that
// operand types are kept and that the result lives in a exactly when the row says so.
TEST_P(ShareBuffersRetyped, AnElementWiseResultTakesTheBufferOfItsDyingInput) {
  const RetypedCase &c = GetParam();
  SCOPED_TRACE(c.why);
  IRProgram P;
  WeightVar *in = P.mutableWeight("in", P.qty({4}, 0.5f, 3));
  WeightVar *out = P.mutableWeight("out", P.qty({1}, 1.0f, 0));
  AllocActivationInst *a = P.alloc("a", P.qty({4}, 0.5f, 3));
  P.B_->createElementAddInst("make", a, in, in);
  // Set by the builder and read again after the pass, so the test relies on sharing to change the
  // instruction's operands and not to replace the instruction.
  Instruction *I = nullptr;
  Value *b = c.build(P, a, I);
  P.B_->createBatchedReduceAddInst("reduce", out, b, 0);
  P.dealloc(a);
  // The builder may return a view, as the batched addition does, while a release needs the
  // allocation itself; getOrigin leads back to it.
  P.dealloc(getOrigin(b));
  // Stops here if the builder made an ill-formed program, so that a mistake in a row is not taken
  // for a fault of the pass.
  ASSERT_FALSE(ERR_TO_BOOL(P.F_.verifyOrError())) << P.code();
  // Keyed by instruction name and operand index, so the types can be matched after the pass has
  // put other buffers or views behind the operands.
  const auto typesBefore = operandTypes(P.F_);
  const std::string before = P.code();

  shareBuffers(P.F_);
  const std::string after = P.code();
  EXPECT_FALSE(ERR_TO_BOOL(P.F_.verifyOrError())) << after;
  // Every operand keeps its type: a reader of the result sees it in the
  // result's parameters whatever buffer it lives in.
  for (const auto &[operand, type] : operandTypes(P.F_)) {
    auto it = typesBefore.find(operand);
    // Views that the pass adds have no entry from before and are skipped.
    if (it != typesBefore.end()) {
      EXPECT_EQ(type->toString(), it->second->toString())
          << operand.first << " operand " << operand.second << "\n"
          << after;
    }
  }
  // Operand 0 is the output. Comparing with the flag checks both directions: a missed sharing
  // fails, and so does a forbidden one.
  EXPECT_EQ(getOrigin(I->getOperand(0).first) == a, c.shares)
      << before << "\nafter:\n" << after;
  if (c.shares) {
    // The reader gets the result from a's buffer.
    for (const Instruction &J : P.F_.getInstrs()) {
      // The reduction is looked up by name, as the test keeps no pointer to it. Its operand 1 is
      // the input, which must lead to a as well; otherwise it would read a buffer that the result
      // no longer reaches.
      if (J.getName() == "reduce") {
        EXPECT_EQ(getOrigin(J.getOperand(1).first), a) << after;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareBuffersRetyped, ::testing::ValuesIn(retypedCases),
    [](const ::testing::TestParamInfo<RetypedCase> &info) {
      return info.param.name;
    });

} // namespace
