/*
 * Checks what the IR builder adds to a function: the names it hands out, the types and sizes of
 * the scratch buffers it allocates, the deallocations it appends, and the shapes its higher-level
 * operations derive. Most tests share a fixture that owns a module, one IR function and a builder
 * over it. They create weights first, pass them to a create call, then inspect the returned
 * instruction and the function's instruction list. Sizes near 2^32 are checked on instructions
 * built on the stack or in death tests, so no large buffer is needed. One test stands apart and
 * runs a cross-entropy graph through the interpreter.
 */
#include "tarq/Backends/Backends.h"
#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// A module and one IR function with a builder over it.
class IRBuilderTest : public ::testing::Test {
protected:
  // The order of these members matters. Each is built from the ones above it, and destruction runs
  // backwards, so the builder goes while the function it still appends deallocations to is alive,
  // and the module goes last.
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  // Held by pointer so that a test can end the builder early with reset() and look at what its
  // destructor appended.
  std::unique_ptr<IRBuilder> B = std::make_unique<IRBuilder>(&F);
  TypeRef f4 = M.uniqueType(ElemKind::FloatTy, {4});

  /// The names of the function's instructions, in order.
  std::vector<std::string> names() const {
    // Weights are not part of the instruction list, so only allocations, deallocations and
    // operations show up here.
    std::vector<std::string> out;
    for (const Instruction &I : F.getInstrs()) {
      out.push_back(I.getName().str());
    }
    return out;
  }

  /// The scratch allocation of \p I at operand \p idx, and its size.
  static uint64_t scratchBytes(const Instruction *I, unsigned idx) {
    // The cast also checks that the operand is an allocation made for the instruction and not a
    // weight.
    auto *A = llvm::cast<AllocActivationInst>(I->getOperand(idx).first);
    // An allocation carries its type twice, as the type of its value and as its Ty member. Both
    // have to agree, or users of the buffer and the code that allocates it would work with
    // different sizes.
    EXPECT_EQ(A->getType(), A->getTy());
    EXPECT_EQ(A->getType()->getElementType(), ElemKind::Int8QTy);
    EXPECT_EQ(A->getType()->getNumDims(), 1u);
    // The buffer is a one-dimensional run of one-byte elements, so this size is also its element
    // count.
    return A->getType()->getSizeInBytes();
  }
};

TEST_F(IRBuilderTest, NamesAreMadeLegalAndUnique) {
  struct Case {
    const char *requested;
    const char *given;
  };
  // The rows share one function and depend on their order. By the fourth row relu, relu__1 and
  // relu__2 are taken, so a request for relu__1 falls back to the prefix relu and gets the next
  // free number, relu__3.
  const Case cases[] = {
      {"relu", "relu"},
      {"relu", "relu__1"},
      {"relu", "relu__2"},
      // A numbered name builds on its prefix.
      {"relu__1", "relu__3"},
      {"conv.res", "conv_res"},
      {"a-b c", "a_b_c"},
      {"", "A"},
      {"1x", "A1x"},
      {"dealloc.act", "dealloc_act"},
  };
  WeightVar *w = B->createWeightVar(f4, "w");
  for (const Case &c : cases) {
    EXPECT_EQ(B->createReluInst(c.requested, w, w)->getName(), c.given)
        << c.requested;
  }
  // Weights and instructions draw on one set of names.
  WeightVar *x = B->createWeightVar(f4, "x");
  EXPECT_EQ(x->getName(), "x");
  EXPECT_EQ(B->createReluInst("x", w, w)->getName(), "x__1");
}

TEST_F(IRBuilderTest, NamesKeptWholeTakeTheirSuffixesWhole) {
  // Registering the name stops its ending from being read as a counter. The first request gets
  // relu__1 unchanged and the second gets a suffix on the whole name, relu__1__1, where an
  // unregistered relu__1 would be cut back to relu.
  M.registerOriginalName("relu__1");
  WeightVar *w = B->createWeightVar(f4, "w");
  EXPECT_EQ(B->createReluInst("relu__1", w, w)->getName(), "relu__1");
  EXPECT_EQ(B->createReluInst("relu__1", w, w)->getName(), "relu__1__1");
}

TEST_F(IRBuilderTest, WeightsTakeUniquedTypes) {
  WeightVar *plain = B->createWeightVar(ElemKind::FloatTy, {4}, "p");
  WeightVar *q = B->createWeightVar(ElemKind::Int8QTy, {4}, 0.25f, -3, "q",
                                    WeightVar::MutabilityKind::Constant);
  // TypeRefs are compared as references, so this holds only if the weight uses the very type
  // object the module already has for four floats.
  EXPECT_EQ(plain->getType(), f4);
  EXPECT_EQ(q->getType(), M.uniqueType(ElemKind::Int8QTy, {4}, 0.25f, -3));
  EXPECT_EQ(q->getMutability(), WeightVar::MutabilityKind::Constant);
  EXPECT_EQ(plain->getMutability(), WeightVar::MutabilityKind::Mutable);
  // The list keeps the order of creation.
  EXPECT_EQ(F.getWeights(), (IRFunction::WeightVarListTy{plain, q}));
  // Registered for no storage node.
  EXPECT_TRUE(F.getVariableMap().empty());
}

// Only the activations without a deallocation get one, at the end, in the
// order of their allocations.
TEST_F(IRBuilderTest, ABuilderFreesWhatIsLeftWhenItGoes) {
  AllocActivationInst *A = B->createAllocActivationInst("A", f4);
  AllocActivationInst *Bk = B->createAllocActivationInst("B", f4);
  AllocActivationInst *C = B->createAllocActivationInst("C", f4);
  // Only B is freed by hand, which leaves a gap between the two allocations the builder still has
  // to free.
  B->createDeallocActivationInst("freeB", Bk);
  WeightVar *w = B->createWeightVar(f4, "w");
  B->createCopyInst("copy", w, C);
  // Destroying the builder is what appends the missing deallocations; everything below reads the
  // function afterwards, without a builder.
  B.reset();
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C", "freeB", "copy",
                                               "dealloc_A", "dealloc_C"}));
  auto *last = llvm::cast<DeallocActivationInst>(&F.getInstrs().back());
  EXPECT_EQ(last->getAlloc(), C);
  // Two steps back from the end is the last but one instruction, dealloc_A.
  EXPECT_EQ(llvm::cast<DeallocActivationInst>(&*std::prev(
                                                  F.getInstrs().end(), 2))
                ->getAlloc(),
            A);
  // A second builder finds nothing left to free.
  IRBuilder again(&F);
  // Five instructions were created by hand and two appended by the first builder. The count stays
  // at seven because an allocation that already has its deallocation is skipped, so the call can
  // be repeated.
  again.deallocateActiveInstrs();
  EXPECT_EQ(F.getInstrs().size(), 7u);
  EXPECT_TRUE(F.verify());
}

// The expected size is two index-wide slots for each element of the last dimension. For 1000
// elements that is 1000 * 2 * 8 = 16000 bytes with 64-bit indices and 1000 * 2 * 4 = 8000 with
// 32-bit ones.
struct TopKCase {
  dim_t last;
  ElemKind indices;
  uint64_t bytes;
};

TEST_F(IRBuilderTest, TopKScratchHoldsOneRowOfValuesAndIndices) {
  const TopKCase cases[] = {
      {1000, ElemKind::Int64ITy, 16000},
      {1000, ElemKind::Int32ITy, 8000},
      // A size of zero still makes a buffer of one byte.
      {0, ElemKind::Int64ITy, 1},
  };
  for (const TopKCase &c : cases) {
    SCOPED_TRACE(c.last);
    // The input has two rows, yet the expected bytes count one, so the outer dimension must stay
    // out of the size.
    WeightVar *in = B->createWeightVar(ElemKind::FloatTy, {2, c.last}, "in");
    WeightVar *vals = B->createWeightVar(ElemKind::FloatTy, {2, 5}, "v");
    WeightVar *idx = B->createWeightVar(c.indices, {2, 5}, "i");
    TopKInst *topk = B->createTopKInst("topk", vals, idx, in, 5);
    EXPECT_EQ(scratchBytes(topk, 3), c.bytes);
    EXPECT_EQ(topk->getOperandName(3), "Scratch");
    // The scratch is an output operand because the instruction writes to it; its contents before
    // the instruction do not matter.
    EXPECT_EQ(topk->getOperand(3).second, OperandKind::Out);
  }
}

TEST_F(IRBuilderTest, SpectrogramScratchesAreSizedFromItsBins) {
  WeightVar *spec = B->createWeightVar(ElemKind::FloatTy, {3, 257}, "spec");
  WeightVar *in = B->createWeightVar(f4, "in");
  AudioSpectrogramInst *S = B->createAudioSpectrogramInst(
      "spectrogram", spec, in, in, in, in, in, 512, 256, true);
  // The spectrogram has 257 bins in its last dimension. The window output takes 2 * (257 - 1) =
  // 512 floats, which is 2048 bytes.
  EXPECT_EQ(scratchBytes(S, 6), 2048u);
  // The transform output takes two floats for each bin: 257 * 2 * 4 = 2056 bytes. The three rows
  // of the spectrogram do not enter into either size.
  EXPECT_EQ(scratchBytes(S, 7), 2056u);
  // The window output first, both before the instruction.
  EXPECT_EQ(names(), (std::vector<std::string>{"spectrogram_winoutscratch",
                                               "spectrogram_fftoutscratch",
                                               "spectrogram"}));
}

TEST_F(IRBuilderTest, MFCCAndDetectionScratches) {
  WeightVar *w = B->createWeightVar(f4, "w");
  MFCCInst *mfcc =
      B->createMFCCInst("mfcc", w, w, w, w, w, 16000, 20, 4000, 40, 13);
  // One float for each of the 40 channels: 40 * 4 = 160.
  EXPECT_EQ(scratchBytes(mfcc, 5), 160u);

  struct Case {
    dim_t anchors;
    unsigned numClasses, maxDetections, maxPerClass;
    bool regular;
    uint64_t bytes;
  };
  // The regular variant takes 32 bytes an anchor, 12 a detection and 4 for each detection per
  // class: 320 + 60 + 12 = 392. The fast one takes 4 * anchors * (5 + the smaller of classes and
  // detections): 4 * 10 * (5 + 3) = 320, and 4 * 1917 * (5 + 10) = 115020.
  const Case cases[] = {
      {10, 3, 5, 3, true, 392},
      {10, 3, 5, 3, false, 320},
      {1917, 90, 10, 100, false, 115020},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.anchors);
    WeightVar *anchors =
        B->createWeightVar(ElemKind::FloatTy, {c.anchors, 4}, "anchors");
    TFLiteDetectionPostProcessInst *D =
        B->createTFLiteDetectionPostProcessInst(
            "detect", w, w, w, w, w, w, anchors, c.numClasses,
            c.maxDetections, 1, c.maxPerClass, 0.5f, 0.1f, 10, 10, 5, 5,
            c.regular);
    EXPECT_EQ(scratchBytes(D, 7), c.bytes);
  }
}

// Sizes that pass 2^32 wrapped to small buffers in 32-bit arithmetic.
TEST_F(IRBuilderTest, ScratchSizesAreComputedIn64Bits) {
  const dim_t big = dim_t(1) << 28;
  TypeRef wide = M.uniqueType(ElemKind::FloatTy, {big});
  TypeRef idx = M.uniqueType(ElemKind::Int64ITy, {5});
  // These objects live on the stack and belong to no function. An allocation instruction only
  // describes a buffer, so a type of 2^28 floats costs no memory here, and the builder's own limit
  // on scratch sizes does not come into play.
  AllocActivationInst in("in", wide), values("v", f4), indices("i", idx),
      scratch("s", f4), anchors("a", M.uniqueType(ElemKind::FloatTy, {big}));
  TopKInst topk("topk", &values, &indices, &in, &scratch, 5);
  // 2^28 elements at 16 bytes each make exactly 2^32, whose low 32 bits are all zero. The small
  // scratch operand passed in has no influence on the size reported.
  EXPECT_EQ(topk.getScratchSize(), uint64_t(16) << 28);
  TFLiteDetectionPostProcessInst regular(
      "d", &values, &values, &values, &values, &values, &values, &anchors,
      &scratch, 2, 3, 1, 4, 0.5f, 0.5f, 1, 1, 1, 1, true);
  // The anchors alone account for 32 * 2^28 = 2^33 bytes; the small terms, 36 and 16, would be all
  // that remained in 32 bits.
  EXPECT_EQ(regular.getScratchSize(),
            32 * uint64_t(big) + 12 * 3 + 4 * 4);
  TFLiteDetectionPostProcessInst fast(
      "d", &values, &values, &values, &values, &values, &values, &anchors,
      &scratch, 2, 3, 1, 4, 0.5f, 0.5f, 1, 1, 1, 1, false);
  // Two classes and three detections give 5 + 2 = 7 floats an anchor.
  EXPECT_EQ(fast.getScratchSize(), 4 * uint64_t(big) * 7);
  MFCCInst mfcc("m", &values, &values, &values, &values, &values, &scratch,
                1, 1, 1, int64_t(1) << 31, 13);
  // 2^31 channels at four bytes each.
  EXPECT_EQ(mfcc.getScratchSize(), uint64_t(1) << 33);
  MFCCInst none("m", &values, &values, &values, &values, &values, &scratch, 1,
                1, 1, -5, 13);
  // A negative channel count yields an empty scratch; converted to unsigned without a check, it
  // would turn into an enormous one.
  EXPECT_EQ(none.getScratchSize(), 0u);
  // A spectrogram without bins needs no window output.
  AllocActivationInst empty("e", M.uniqueType(ElemKind::FloatTy, {2, 0}));
  AudioSpectrogramInst spec("s", &empty, &values, &values, &values, &values,
                            &values, &scratch, &scratch, 1, 1, false);
  // With zero bins, 2 * (bins - 1) would drop below zero, so this case has to be handled before
  // the subtraction.
  EXPECT_EQ(spec.getWinOutScratchSize(), 0u);
  EXPECT_EQ(spec.getFftOutScratchSize(), 0u);
}

using IRBuilderDeathTest = IRBuilderTest;

// The alias gives the suite a name ending in DeathTest, which GoogleTest runs ahead of the others.
// The dying statement runs in a child process, so the function seen by the parent stays as it was.
TEST_F(IRBuilderDeathTest, AScratchBeyondOneDimensionIsRefused) {
  WeightVar *in =
      B->createWeightVar(ElemKind::FloatTy, {dim_t(1) << 28}, "in");
  WeightVar *idx = B->createWeightVar(ElemKind::Int64ITy, {5}, "i");
  // 2^28 elements with 64-bit indices need 2^28 * 16 = 4294967296 bytes. The builder has to stop
  // here, since carrying on with a shortened size would give the instruction too small a buffer.
  EXPECT_DEATH(B->createTopKInst("topk", in, idx, in, 5),
               "The scratch buffer topk_scratch of 4294967296 bytes does not "
               "fit one dimension");
}

TEST_F(IRBuilderTest, KernelScratchesTakeTheirScratchSize) {
  WeightVar *w = B->createWeightVar(f4, "w");
  // Three convolutions under one requested name: the first asks for no scratch, the other two for
  // 300 bytes each. That covers the minimum size, type sharing and name numbering in one go.
  ARMCMConvolutionInst *zero = B->createARMCMConvolutionInst(
      "conv", w, w, w, w, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 0, "k",
      0, 6);
  ARMCMConvolutionInst *big = B->createARMCMConvolutionInst(
      "conv", w, w, w, w, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 300, "k",
      0, 6);
  ARMCMConvolutionInst *again = B->createARMCMConvolutionInst(
      "conv", w, w, w, w, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 300, "k",
      0, 6);
  // A request for zero bytes becomes a buffer of one element, so the operand still refers to a
  // real allocation.
  EXPECT_EQ(scratchBytes(zero, 4), 1u);
  EXPECT_EQ(scratchBytes(big, 4), 300u);
  // One uniqued type, two buffers.
  EXPECT_EQ(big->getScratch()->getType(), again->getScratch()->getType());
  EXPECT_NE(big->getScratch(), again->getScratch());
  // Each allocation stands before its instruction, and conv_scratch and conv count up separately.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"conv_scratch", "conv",
                                      "conv_scratch__1", "conv__1",
                                      "conv_scratch__2", "conv__2"}));
  ARMCMMaxPoolInst *pool = B->createARMCMMaxPoolInst(
      "pool", w, w, {2, 2}, {2, 2}, {0, 0, 0, 0}, 64, "k");
  // A pool has only a destination and a source ahead of its scratch, hence operand 2 where the
  // convolutions use 4.
  EXPECT_EQ(scratchBytes(pool, 2), 64u);
  ARMCMCWQConvolutionInst *cwq = B->createARMCMCWQConvolutionInst(
      "cwq", w, w, w, w, {0.5f}, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 8,
      "k");
  EXPECT_EQ(scratchBytes(cwq, 4), 8u);
}

TEST_F(IRBuilderTest, AHiFiConvolutionComesAfterItsScratch) {
  WeightVar *w = B->createWeightVar(f4, "w");
  TypeRef one = M.uniqueType(ElemKind::Int8QTy, {1}, 0.0f, 0);
  HIFIConvolutionInst *conv = B->createHIFIConvolutionInst(
      "hconv", w, w, w, w, {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false, 0, 2, "k");
  // Asserted and not just expected, because the next line casts the first instruction to an
  // allocation.
  ASSERT_EQ(names(), (std::vector<std::string>{"hconv_scratch", "hconv"}));
  auto *scratch = llvm::cast<AllocActivationInst>(&F.getInstrs().front());
  // Operands 0 to 3 are the four weights; the scratch follows as an output.
  EXPECT_EQ(conv->getOperand(4), Operand(scratch, OperandKind::Out));
  EXPECT_EQ(conv->getOperandName(4), "Scratch");
  EXPECT_EQ(scratch->getType(), one);

  HIFIConvolutionInst *big = B->createHIFIConvolutionInst(
      "hconv", w, w, w, w, {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, false, 512, 2,
      "k");
  TypeRef bytes512 = M.uniqueType(ElemKind::Int8QTy, {512}, 0.0f, 0);
  // With 512 bytes requested, the value's type and the Ty member must both read 512 elements.
  // Changing just one of them would leave the allocation at odds with its users.
  EXPECT_EQ(big->getScratch()->getType(), bytes512);
  EXPECT_EQ(llvm::cast<AllocActivationInst>(big->getScratch())->getTy(),
            bytes512);
  // The one-element type made on the way stays in the module.
  EXPECT_TRUE(M.hasType(*one));

  struct Case {
    Instruction *I;
    unsigned scratch;
    uint64_t bytes;
  };
  // The entries are evaluated from top to bottom, each creating its instruction on the fixture's
  // builder. The average pool asks for 0 bytes and is expected to get 1, like the other kernels.
  const Case cases[] = {
      {B->createHIFICWQConvolutionInst("q", w, w, w, w, {1}, {3, 3}, {1, 1},
                                       {0, 0, 0, 0}, 1, true, 7, 1, "k"),
       4, 7},
      {B->createHIFIFullyConnectedInst("fc", w, w, w, w, true, 9, 1, "k"), 4,
       9},
      {B->createHIFIMaxPoolInst("mp", w, w, {2, 2}, {2, 2}, {0, 0, 0, 0}, 3, 1,
                                "k"),
       2, 3},
      {B->createHIFIAvgPoolInst("ap", w, w, {2, 2}, {2, 2}, {0, 0, 0, 0}, 0, 1,
                                "k"),
       2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.I->getKindName());
    EXPECT_EQ(scratchBytes(c.I, c.scratch), c.bytes);
    EXPECT_EQ(c.I->getOperandName(9), "Scratch");
  }
}

// The scratch is named after the requested name, the instruction too, each
// made unique on its own.
TEST_F(IRBuilderTest, ScratchNamesAreMadeUniqueApart) {
  // This weight and the next take both names the builder is about to ask for, so the instruction
  // and its scratch each have to move on to a suffix.
  WeightVar *w = B->createWeightVar(f4, "topk");
  B->createWeightVar(f4, "topk_scratch");
  TopKInst *topk = B->createTopKInst("topk", w, w, w, 1);
  EXPECT_EQ(topk->getName(), "topk__1");
  // The result is topk_scratch__1 and not topk__1_scratch, so the scratch name comes from the
  // requested name, before the instruction's own is made unique.
  EXPECT_EQ(topk->getScratch()->getName(), "topk_scratch__1");
  // The clone reads the same scratch and makes none.
  Instruction *copy = topk->clone();
  EXPECT_EQ(copy->getOperand(3).first, topk->getScratch());
  EXPECT_EQ(F.getInstrs().size(), 2u);
  Instruction::destroyInstruction(copy);
}

TEST_F(IRBuilderTest, PoolingOperationsAllocateThePooledShape) {
  struct Case {
    std::vector<dim_t> in;
    std::vector<unsigned> kernels, strides, pads;
    unsigned layout;
    std::vector<dim_t> out;
  };
  // Each spatial size is (input + both pads - kernel) / stride + 1, rounded down. In the last row
  // the height is (5 + 0 + 1 - 2) / 1 + 1 = 5 and the width (9 + 1 + 0 - 3) / 2 + 1 = 4. The
  // unequal pads and kernels would expose a swap of height and width.
  const Case cases[] = {
      {{1, 3, 32, 32}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {1, 3, 16, 16}},
      {{1, 32, 32, 3}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 0, {1, 16, 16, 3}},
      {{1, 7, 7, 8}, {3, 3}, {2, 2}, {1, 1, 1, 1}, 0, {1, 4, 4, 8}},
      // Any layout but 0 is NCHW; pads are top, left, bottom, right.
      {{2, 4, 5, 9}, {2, 3}, {1, 2}, {0, 1, 1, 0}, 3, {2, 4, 5, 4}},
  };
  for (const Case &c : cases) {
    WeightVar *in = B->createWeightVar(ElemKind::Int8QTy, c.in, 0.5f, 2, "in");
    MaxPoolWithArgmaxInst *max = B->createMaxPoolWithArgmaxOp(
        "max", in, c.kernels, c.strides, c.pads, c.layout, ElemKind::Int64ITy);
    EXPECT_EQ(max->getDest()->dims(), llvm::ArrayRef<dim_t>(c.out));
    // The indices share the pooled shape but have a plain integer type, without scale or offset.
    EXPECT_EQ(max->getArgmax()->getType(),
              M.uniqueType(ElemKind::Int64ITy, c.out));
    // The result keeps the input's kind, scale and offset.
    EXPECT_EQ(max->getDest()->getType(),
              M.uniqueType(ElemKind::Int8QTy, c.out, 0.5f, 2));
    EXPECT_EQ(max->getSrc(), in);
    EXPECT_EQ(max->getLayout(), c.layout);
    // This call takes no name; its instructions are called pool and pool_res.
    AvgPoolInst *avg = B->createAvgPoolOp(in, c.kernels, c.strides, c.pads,
                                          c.layout, true);
    EXPECT_EQ(avg->getDest()->dims(), llvm::ArrayRef<dim_t>(c.out));
    EXPECT_TRUE(avg->getCountIncludePads());
  }
  // Every case adds five instructions in the same order: the argmax buffer, the result buffer and
  // the max pool, then the buffer and the average pool. The fixture's single function makes the
  // suffix rise by one with each case.
  std::vector<std::string> expected;
  for (const char *suffix : {"", "__1", "__2", "__3"}) {
    expected.push_back(std::string("max_argmax") + suffix);
    expected.push_back(std::string("max_res") + suffix);
    expected.push_back(std::string("max") + suffix);
    expected.push_back(std::string("pool_res") + suffix);
    expected.push_back(std::string("pool") + suffix);
  }
  EXPECT_EQ(names(), expected);
}

TEST_F(IRBuilderTest, TopKArgMaxLossAndNormalizationOperations) {
  WeightVar *in = B->createWeightVar(ElemKind::FloatTy, {4, 100}, "in");
  TopKInst *topk = B->createTopKOp("top", in, 5, ElemKind::Int32ITy);
  EXPECT_EQ(names(), (std::vector<std::string>{"top_values", "top_indices",
                                               "top_scratch", "top"}));
  EXPECT_EQ(topk->getValues()->getType(),
            M.uniqueType(ElemKind::FloatTy, {4, 5}));
  EXPECT_EQ(topk->getIndices()->getType(),
            M.uniqueType(ElemKind::Int32ITy, {4, 5}));
  EXPECT_EQ(topk->getK(), 5u);
  // Two 4-byte slots for each of the 100 columns, 800 bytes; the four rows do not multiply it.
  EXPECT_EQ(scratchBytes(topk, 3), 2u * 100 * 4);

  WeightVar *cube = B->createWeightVar(ElemKind::FloatTy, {2, 10, 3}, "cube");
  ArgMaxInst *am = B->createArgMaxOp("am", cube, 1, false, ElemKind::Int64ITy);
  ArgMaxInst *kept = B->createArgMaxOp("am", cube, 1, true, ElemKind::Int64ITy);
  // Reducing axis 1 of {2, 10, 3} removes the 10; with the dimension kept it becomes 1.
  EXPECT_EQ(am->getDest()->getType(), M.uniqueType(ElemKind::Int64ITy, {2, 3}));
  EXPECT_EQ(kept->getDest()->getType(),
            M.uniqueType(ElemKind::Int64ITy, {2, 1, 3}));
  EXPECT_EQ(am->getDest()->getName(), "am_argmax");

  CrossEntropyLossInst *ce = B->createCrossEntropyLossOp("ce", in, in);
  // The loss is summed over the batch, so its buffer has one element however many rows there are.
  EXPECT_EQ(ce->getCE()->getType(), M.uniqueType(ElemKind::FloatTy, {1}));
  EXPECT_EQ(ce->getP(), in);
  EXPECT_EQ(ce->getCE()->getName(), "ce_res");

  LocalResponseNormalizationInst *lrn = B->createLocalResponseNormalizationOp(
      "lrn", in, (uint64_t(1) << 32) + 2, 1e-4f, 0.75f, 2.0f);
  // The result and the scale buffer both take the input's type, so each has one element for every
  // input element.
  EXPECT_EQ(lrn->getDest()->getType(), in->getType());
  EXPECT_EQ(lrn->getScale()->getType(), in->getType());
  EXPECT_EQ(lrn->getType(), in->getType());
  EXPECT_EQ(lrn->getHalfWindowSize(), 2u);
  EXPECT_EQ(lrn->getScale()->getName(), "lrn_scale");
  EXPECT_TRUE(F.verify());
}

TEST_F(IRBuilderTest, TheLossTakesTheKindOfTheProbabilities) {
  // The kind of the labels stays the same through the loop; only that of the probabilities varies,
  // and the loss buffer must follow it.
  for (ElemKind kind :
       {ElemKind::FloatTy, ElemKind::Float16Ty, ElemKind::BFloat16Ty}) {
    SCOPED_TRACE(Type::getElementName(kind).str());
    WeightVar *P = B->createWeightVar(kind, {3, 4}, "p");
    WeightVar *labels = B->createWeightVar(ElemKind::Int64ITy, {3}, "labels");
    CrossEntropyLossInst *ce = B->createCrossEntropyLossOp("ce", P, labels);
    EXPECT_EQ(ce->getCE()->getType(), M.uniqueType(kind, {1}));
  }
  EXPECT_TRUE(F.verify());
}

/// -sum log P[n, label n] over the rows, in double.
double naiveLoss(const std::vector<std::vector<float>> &probs,
                 const std::vector<int64_t> &labels) {
  // The row count comes from the labels, and each label must be a valid column of its row, as
  // nothing checks it here. Without labels the loss is 0.
  double loss = 0;
  for (size_t n = 0; n < labels.size(); ++n) {
    loss -= std::log(double(probs[n][size_t(labels[n])]));
  }
  return loss;
}

/// A cross-entropy loss over float, float16 and bfloat16 probabilities,
/// built as a graph and run on the interpreter against the loss of the
/// float probabilities in double. The loss is kept in the kind of the
/// probabilities: those and each of the three partial sums are rounded to
/// it (half a unit of 2^-11 relative each for float16, of 2^-8 for
/// bfloat16), hence the bounds.
TEST(CrossEntropyLossFromAGraph, RunsInTheKindOfItsProbabilities) {
  struct Case {
    ElemKind kind;
    double relativeBound;
  };
  // The labels pick 0.4, 0.25 and 0.7, so the loss is -ln(0.07), about 2.659. The bounds are
  // relative: for float16 that allows a difference of about 0.008, for bfloat16 about 0.066.
  const Case cases[] = {{ElemKind::FloatTy, 1e-6},
                        {ElemKind::Float16Ty, 3e-3},
                        {ElemKind::BFloat16Ty, 2.5e-2}};
  const std::vector<std::vector<float>> probs = {
      {0.1f, 0.2f, 0.3f, 0.4f},
      {0.25f, 0.25f, 0.25f, 0.25f},
      {0.7f, 0.1f, 0.1f, 0.1f}};
  const std::vector<int64_t> labels = {3, 0, 0};
  const double want = naiveLoss(probs, labels);
  for (const Case &c : cases) {
    SCOPED_TRACE(Type::getElementName(c.kind).str());
    // A fresh module for each kind keeps the names P, L and main free for the next round.
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *P = M.createPlaceholder(c.kind, {3, 4}, "P", false);
    Placeholder *L = M.createPlaceholder(ElemKind::Int64ITy, {3}, "L", false);
    SaveNode *save =
        F->createSave("loss", F->createCrossEntropyLoss("ce", P, L));
    std::unique_ptr<Backend> interpreter(createBackend("Interpreter"));
    CompilationContext cctx;
    // This runs before compile because the backend is given the function in its optimized form.
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *interpreter, cctx)));
    auto compiled = interpreter->compile(F, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);

    auto bindings = std::make_unique<PlaceholderBindings>();
    Tensor *PT = bindings->allocate(P);
    for (dim_t n = 0; n < 3; ++n) {
      for (dim_t i = 0; i < 4; ++i) {
        const float p = probs[n][i];
        // A handle must be opened with the C++ type that matches the tensor's kind, so filling it
        // needs one branch for each kind.
        if (c.kind == ElemKind::Float16Ty) {
          PT->getHandle<float16>().at({n, i}) = float16(p);
        } else if (c.kind == ElemKind::BFloat16Ty) {
          PT->getHandle<bfloat16>().at({n, i}) = bfloat16(p);
        } else {
          PT->getHandle<float>().at({n, i}) = p;
        }
      }
    }
    auto LH = bindings->allocate(L)->getHandle<int64_t>();
    for (size_t n = 0; n < 3; ++n) {
      LH.raw(n) = labels[n];
    }
    // The pointer is fetched before the bindings move into the context. The move hands over
    // ownership but leaves the object in place, so the tensor can be read through this pointer
    // after execution, as long as the context lives.
    Tensor *out = bindings->allocate(save->getPlaceholder());
    ExecutionContext context(std::move(bindings));
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    ASSERT_EQ(out->getElementType(), c.kind);
    // Widening from either 16-bit kind to float and on to double is exact, so the comparison sees
    // only the error of the computation itself.
    const double got = c.kind == ElemKind::Float16Ty
                           ? double(float(out->getHandle<float16>().raw(0)))
                       : c.kind == ElemKind::BFloat16Ty
                           ? double(float(out->getHandle<bfloat16>().raw(0)))
                           : double(out->getHandle<float>().raw(0));
    EXPECT_NEAR(got, want, c.relativeBound * want);
  }
}

TEST_F(IRBuilderTest, TheReturnOperationCopiesIntoANewWeight) {
  // Takes the name result, so that the weight made by the return operation has to be numbered.
  B->createWeightVar(f4, "result");
  WeightVar *in = B->createWeightVar(f4, "in");
  WeightVar *result = B->createReturnOp(in);
  EXPECT_EQ(result->getName(), "result__1");
  EXPECT_EQ(result->getMutability(), WeightVar::MutabilityKind::Mutable);
  EXPECT_EQ(result->getType(), f4);
  // The new weight goes to the end of the list, and the copy into it is the last instruction.
  EXPECT_EQ(F.getWeights().back(), result);
  auto *copy = llvm::cast<CopyInst>(&F.getInstrs().back());
  EXPECT_EQ(copy->getName(), "return");
  EXPECT_EQ(copy->getDest(), result);
  EXPECT_EQ(copy->getSrc(), in);
}

TEST_F(IRBuilderTest, ViewsDefaultToZeroOffsetsInTheirSource) {
  AllocActivationInst *act =
      B->createAllocActivationInst("act", ElemKind::FloatTy, {4, 8});
  TensorViewInst *flat = B->createTensorView(ElemKind::FloatTy, {32}, act, "v");
  // There is one offset for each dimension of the source, not of the view: the flat view has one
  // dimension but two offsets.
  EXPECT_EQ(flat->getOffsets(), (llvm::ArrayRef<unsigned>{0, 0}));
  EXPECT_EQ(flat->getType(), M.uniqueType(ElemKind::FloatTy, {32}));
  // Offsets count elements of the source, so {3, 0} starts at the last of the four rows.
  TensorViewInst *row =
      B->createTensorView(ElemKind::FloatTy, {1, 8}, act, "row", {3, 0});
  EXPECT_EQ(row->getOffsets(), (llvm::ArrayRef<unsigned>{3, 0}));
  // A view of another kind is never quantized.
  TensorViewInst *bytes =
      B->createTensorView(ElemKind::Int8QTy, {16}, act, "b", {2, 0});
  EXPECT_EQ(bytes->getType()->getScale(), 0.0f);
  EXPECT_TRUE(F.verify());
}

TEST_F(IRBuilderDeathTest, AViewThatDoesNotFitItsSourceIsRefused) {
  AllocActivationInst *act =
      B->createAllocActivationInst("act", ElemKind::FloatTy, {4, 8});
  // Row 3 begins at byte 3 * 8 * 4 = 96 and sixteen floats take 64 bytes, so the view would end at
  // 160. The message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      B->createTensorView(ElemKind::FloatTy, {2, 8}, act, "v", {3, 0}),
      "The IR builder refuses a broken instruction:\n%v \\(tensorview\\): "
      "views bytes 96 to 160 of %act, which has 128");
  // One float too many: 33 * 4 = 132 bytes out of 128.
  EXPECT_DEATH(B->createTensorView(ElemKind::FloatTy, {33}, act, "v"),
               "views bytes 0 to 132 of %act");
  EXPECT_DEATH(B->createTensorView(ElemKind::FloatTy, {1}, act, "v", {1}),
               "has 1 offsets for a source of 2 dimensions");
}

} // namespace
