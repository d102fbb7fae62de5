// The memory layout of compiled functions: symbol tables, offsets and area
// sizes against values worked out by hand.

#include "IROptimizerTestUtils.h"

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "gtest/gtest.h"

#include <cstring>

using namespace tarq;
using namespace tarq::test;
using runtime::RuntimeBundle;
using runtime::RuntimeSymbolInfo;
using runtime::SymbolCategory;

namespace {

// The switch has no default, so a compiler can warn when a category is added without a name here.
// The final return serves values outside the enumerators.
const char *categoryName(SymbolCategory c) {
  switch (c) {
  case SymbolCategory::Activation:
    return "activation";
  case SymbolCategory::Placeholder:
    return "placeholder";
  case SymbolCategory::Constant:
    return "constant";
  case SymbolCategory::PlaceholderTensorView:
    return "placeholder view";
  case SymbolCategory::ConstantTensorView:
    return "constant view";
  }
  return "?";
}

/// One line per symbol in name order: name, category, offset, size and, for
/// placeholders, the input and output flags.
std::string symbolsOf(const RuntimeBundle &bundle) {
  std::string text;
  for (const auto &entry : bundle.getSymbolTable()) {
    const RuntimeSymbolInfo &s = entry.second;
    text += entry.first + " " + categoryName(s.symbolCategory) + " " +
            std::to_string(s.offset) + " " + std::to_string(s.size);
    // Views of placeholders have a category of their own, so their lines carry no flags even when
    // the placeholder under them is an input.
    if (s.symbolCategory == SymbolCategory::Placeholder) {
      text += std::string(s.input ? " in" : "") + (s.output ? " out" : "");
    }
    text += "\n";
  }
  return text;
}

/// Two constants, four placeholders (read only, read and written, written
/// only, unused) and two activations alive together, with views of a
/// constant, a placeholder and an activation.
class RuntimeBundleTest : public IRProgramTest {
protected:
  // Elements are 4-byte floats, so the byte offsets expected below are four times the element
  // offsets given here: c1view starts at element 2, which is byte 8. The order of the instructions
  // matters too, since the input and output flags depend on whether a placeholder is read before
  // it is written.
  void SetUp() override {
    WeightVar *c1 = constWeight("c1", {6});
    WeightVar *c2 = constWeight("c2", {10});
    WeightVar *in = mutableWeight("in", {4});
    WeightVar *io = mutableWeight("io", {4});
    WeightVar *out = mutableWeight("out", {8});
    mutableWeight("unused", {2});
    AllocActivationInst *a1 = alloc("a1", {8});
    AllocActivationInst *a2 = alloc("a2", {8});
    // io is both operand and result: its old contents are read before they are overwritten, which
    // makes it an input and an output.
    B_->createElementAddInst("sum", io, io, view("c1view", c1, {4}, {2}));
    // Each activation is filled in two halves through views, elements 0 to 3 and then 4 to 7, so
    // that views at a zero and at a non-zero offset are both laid out.
    B_->createCopyInst("fill1", view("a1lo", a1, {4}, {0}), in);
    B_->createCopyInst("fill2", view("a1hi", a1, {4}, {4}),
                       view("inv", in, {4}));
    B_->createCopyInst("fill3", view("a2lo", a2, {4}, {0}), io);
    B_->createCopyInst("fill4", view("a2hi", a2, {4}, {4}),
                       view("c2view", c2, {4}, {6}));
    // Reads both activations, which keeps a1 alive until a2 is filled. The deallocations must stay
    // behind this line, or the two could be given the same memory.
    B_->createElementAddInst("add", out, a1, a2);
    dealloc(a1);
    dealloc(a2);
  }
};

TEST_F(RuntimeBundleTest, EachAreaHasItsOwnAllocator) {
  MemoryAllocator constants("constants", 0, 64);
  MemoryAllocator placeholders("placeholders", 0, 64);
  MemoryAllocator activations("activations", 0, 64);
  RuntimeBundle bundle =
      RuntimeBundle::create(F_, constants, placeholders, activations);
  EXPECT_TRUE(bundle.isValid());
  // Creating the bundle only works out the layout; the block that holds the constants comes with
  // collectConstants.
  EXPECT_EQ(bundle.getConstants(), nullptr);
  // 24 and 40 bytes of constants in 64-byte slots; four placeholders of 16,
  // 16, 32 and 8 bytes; two activations of 32 bytes alive together.
  EXPECT_EQ(bundle.getConstantWeightSize(), 128u);
  // Each of the four takes one 64-byte slot, however small it is: 4 * 64 = 256.
  EXPECT_EQ(bundle.getMutableWeightSize(), 256u);
  // The activations overlap in time and cannot share a slot: 2 * 64 = 128.
  EXPECT_EQ(bundle.getActivationsSize(), 128u);
  // Placeholders in the order inputs, inputs that are outputs, outputs,
  // the rest; views at their origin's offset plus their own, in their
  // origin's area.
  EXPECT_EQ(symbolsOf(bundle), "a1 activation 0 32\n"
                               "a1hi activation 16 16\n"
                               "a1lo activation 0 16\n"
                               "a2 activation 64 32\n"
                               "a2hi activation 80 16\n"
                               "a2lo activation 64 16\n"
                               "c1 constant 0 24\n"
                               "c1view constant view 8 16\n"
                               "c2 constant 64 40\n"
                               "c2view constant view 88 16\n"
                               "in placeholder 0 16 in\n"
                               "inv placeholder view 0 16\n"
                               "io placeholder 64 16 in out\n"
                               "out placeholder 128 32 out\n"
                               "unused placeholder 192 8\n");
}

TEST_F(RuntimeBundleTest, OneAllocatorLaysTheAreasOutOneAfterAnother) {
  MemoryAllocator all("all", 0, 64);
  // With a single allocator the offsets run on from one area to the next: constants from 0,
  // placeholders from 128, activations from 128 + 256 = 384. The sizes remain those of the single
  // areas and are not running totals.
  RuntimeBundle bundle = RuntimeBundle::create(F_, all);
  EXPECT_EQ(bundle.getConstantWeightSize(), 128u);
  EXPECT_EQ(bundle.getMutableWeightSize(), 256u);
  EXPECT_EQ(bundle.getActivationsSize(), 128u);
  EXPECT_EQ(bundle.findSymbol("c2")->offset, 64u);
  EXPECT_EQ(bundle.findSymbol("in")->offset, 128u);
  // The last of the four placeholders: 128 + 3 * 64.
  EXPECT_EQ(bundle.findSymbol("unused")->offset, 320u);
  EXPECT_EQ(bundle.findSymbol("a1")->offset, 384u);
  // Start of the activations, plus the slot of a1, plus half of a2: 384 + 64 + 16.
  EXPECT_EQ(bundle.findSymbol("a2hi")->offset, 464u);
}

TEST_F(IRProgramTest, ActivationsShareMemoryOnlyWhenReuseIsOn) {
  WeightVar *in = mutableWeight("in", {8});
  AllocActivationInst *a = alloc("a", {8});
  B_->createCopyInst("fa", a, in);
  // Freed before b is allocated, so the two lifetimes do not overlap and one slot can serve both.
  dealloc(a);
  AllocActivationInst *b = alloc("b", {8});
  B_->createCopyInst("fb", b, in);
  dealloc(b);
  for (bool reuse : {true, false}) {
    auto guard = setOption(reuseActivationsMemory, reuse);
    // New allocators for each pass, because an allocator keeps the segments it has handed out and
    // the second layout would land behind the first.
    MemoryAllocator c("c", 0, 64), p("p", 0, 64), act("act", 0, 64);
    RuntimeBundle bundle = RuntimeBundle::create(F_, c, p, act);
    // Each activation has 32 bytes and takes a 64-byte slot: one shared slot with reuse, two
    // without.
    EXPECT_EQ(bundle.getActivationsSize(), reuse ? 64u : 128u);
    EXPECT_EQ(bundle.findSymbol("b")->offset, reuse ? 0u : 64u);
  }
}

TEST_F(IRProgramTest, AFunctionWithoutActivationsTakesNoActivationMemory) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  B_->createCopyInst("copy", out, in);
  MemoryAllocator c("c", 0, 64), p("p", 0, 64), act("act", 0, 64);
  RuntimeBundle bundle = RuntimeBundle::create(F_, c, p, act);
  EXPECT_EQ(bundle.getActivationsSize(), 0u);
  // The allocator must not even have been asked for an empty segment, which the next check
  // confirms.
  EXPECT_EQ(act.getMaxMemoryUsage(), 0u);
  EXPECT_TRUE(act.getSegments().empty());
}

TEST_F(IRProgramTest, WrittenBeforeReadIsAnOutputOnly) {
  WeightVar *scratch = mutableWeight("scratch", {4});
  WeightVar *sink = mutableWeight("sink", {4});
  WeightVar *updated = mutableWeight("updated", {4});
  WeightVar *part = mutableWeight("part", {2});
  WeightVar *in = mutableWeight("in", {4});
  B_->createCopyInst("write", scratch, in);
  // scratch is read here, but only after the copy above has filled it, so what the caller left in
  // it never matters and it does not count as an input.
  B_->createCopyInst("read", sink, scratch);
  // Its first user only updates it: no data comes in through it.
  B_->createInsertTensorInst("update", updated, part, {0}, 1, 0);
  struct Flags {
    const WeightVar *W;
    bool input, output;
  };
  // part and in are only read, sink is only written. scratch and updated are the cases where
  // looking for any read at all, without regard to order or kind of use, would give the wrong
  // answer.
  for (const Flags &f : {Flags{scratch, false, true}, Flags{sink, false, true},
                         Flags{updated, false, true}, Flags{part, true, false},
                         Flags{in, true, false}}) {
    EXPECT_EQ(isInput(f.W), f.input) << f.W->getName().str();
    EXPECT_EQ(isOutput(f.W), f.output) << f.W->getName().str();
  }
}

TEST_F(IRProgramTest, AnExistingConstantRecordTakesNoMemory) {
  auto *C = M_.createConstant(ElemKind::FloatTy, {4}, "c");
  runtime::SymbolTableTy table;
  RuntimeSymbolInfo kept;
  // An offset that the allocator could not have chosen itself, as 1000 is not a multiple of 64;
  // finding it again shows that the record was kept.
  kept.offset = 1000;
  table["c"] = kept;
  MemoryAllocator allocator("constants", 0, 64);
  std::vector<const Constant *> constants{C};
  runtime::allocateConstants(constants, allocator, table);
  // Zero usage shows that the constant was skipped before any memory was taken for it, not
  // allocated first and then dropped.
  EXPECT_EQ(allocator.getMaxMemoryUsage(), 0u);
  EXPECT_EQ(table["c"].offset, 1000u);
}

// a has 8 bytes and gets the slot at 0, b has 12 bytes and gets the one at 64.
TEST_F(IRProgramTest, ConstantsAreCollectedAtTheirOffsets) {
  WeightVar *a = constWeight("a", {2});
  WeightVar *b = constWeight("b", {3});
  WeightVar *out = mutableWeight("out", {2});
  B_->createElementAddInst("add", out, a, view("bv", b, {2}, {1}));
  // The payloads must be filled before collectConstants, which gathers their contents into the
  // block. a becomes 1, 2 and b becomes 3, 4, 5.
  auto ha = M_.getConstantByName("a")->getHandle<float>();
  auto hb = M_.getConstantByName("b")->getHandle<float>();
  for (size_t i = 0; i < 3; ++i) {
    // The loop runs over the three elements of b; a has only two.
    if (i < 2) {
      ha.raw(i) = float(i + 1);
    }
    hb.raw(i) = float(i + 3);
  }
  MemoryAllocator c("c", 0, 64), p("p", 0, 64), act("act", 0, 64);
  RuntimeBundle bundle = RuntimeBundle::create(F_, c, p, act);
  bundle.collectConstants(&F_);
  ASSERT_NE(bundle.getConstants(), nullptr);
  // The offsets are multiples of 64 relative to the block, so the constants are aligned in memory
  // only if the block is as well.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bundle.getConstants()) % 64, 0u);
  float got[3];
  // All of b is in the block, although the program uses it only through a view of its last two
  // elements: got[0] is the element that the view leaves out.
  std::memcpy(got, bundle.getConstants() + 64, sizeof(got));
  EXPECT_EQ(got[0], 3.0f);
  EXPECT_EQ(got[2], 5.0f);
  // Copies two floats only, since a ends there and the rest of its slot is padding.
  std::memcpy(got, bundle.getConstants(), 2 * sizeof(float));
  EXPECT_EQ(got[1], 2.0f);
  // Gives the block back and clears the pointer, so the bundle no longer refers to freed memory.
  bundle.freeConstants();
  EXPECT_EQ(bundle.getConstants(), nullptr);

  // An empty constant area has no block.
  RuntimeBundle none({}, 0, 16, 0);
  // The first size, that of the constants, is zero, so there is nothing to allocate and the
  // pointer stays null.
  none.collectConstants(&M_);
  EXPECT_EQ(none.getConstants(), nullptr);
}

// Move assignment exchanges the contents and marks the source invalid, while move construction has
// nothing to give back and leaves an empty table. The sources are read after the moves on purpose,
// to pin down that state.
TEST(RuntimeBundleMoves, TheSourceEndsInvalidHoldingTheTargetsSymbols) {
  runtime::SymbolTableTy first, second;
  first["x"] = RuntimeSymbolInfo();
  second["y"] = RuntimeSymbolInfo();
  // The three numbers are the sizes of the constant, placeholder and activation areas, all
  // different so that a mix-up would show.
  RuntimeBundle target(first, 1, 2, 3);
  RuntimeBundle source(second, 4, 5, 6);
  target = std::move(source);
  EXPECT_TRUE(target.isValid());
  EXPECT_TRUE(target.findSymbol("y"));
  EXPECT_EQ(target.getActivationsSize(), 6u);
  EXPECT_FALSE(source.isValid());
  EXPECT_TRUE(source.findSymbol("x"));
  // This is the size the target had before the assignment, so the sizes are exchanged along with
  // the symbols.
  EXPECT_EQ(source.getConstantWeightSize(), 1u);
  RuntimeBundle constructed(std::move(target));
  EXPECT_TRUE(constructed.isValid());
  EXPECT_FALSE(target.isValid());
  EXPECT_TRUE(target.getSymbolTable().empty());
}

TEST_F(IRProgramTest, AnUnknownSymbolIsAnError) {
  WeightVar *in = mutableWeight("in", {4});
  WeightVar *out = mutableWeight("out", {4});
  B_->createCopyInst("copy", out, in);
  MemoryAllocator all("all", 0, 64);
  RuntimeBundle bundle = RuntimeBundle::create(F_, all);
  auto offset = bundle.getValueOffset(out);
  // The result holds either a value or an error and has to be tested before it is dereferenced.
  ASSERT_TRUE(bool(offset));
  // Without constants the placeholders start at 0: in, the input, comes first, and out takes the
  // next 64-byte slot.
  EXPECT_EQ(*offset, 64u);
  // A named object that is not part of the function, so its name is missing from the symbol table.
  Named stranger("stranger");
  auto missing = bundle.getSymbolInfo(&stranger);
  ASSERT_FALSE(bool(missing));
  // Looks for the message within the text, so that whatever surrounds it does not matter.
  EXPECT_NE(ERR_TO_STRING(missing.takeError())
                .find("The runtime bundle has no symbol named 'stranger'"),
            std::string::npos);
}

TEST(RuntimeBundleGraph, GraphFunctionsGetConstantsAndPlaceholdersOnly) {
  Module M;
  Function *F = M.createFunction("f");
  auto *w = M.createConstant(ElemKind::FloatTy, {3}, "w");
  auto *out = M.createPlaceholder(ElemKind::FloatTy, {3}, "out", false);
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {3}, "in", false);
  // The function does not use this placeholder, so it gets neither a record nor memory. When a
  // bundle is made from an IRFunction, an unused placeholder that the program declares does get a
  // slot.
  M.createPlaceholder(ElemKind::FloatTy, {3}, "other", false);
  F->createSave("save", F->createAdd("add", in, w), out, true);
  RuntimeBundle bundle = RuntimeBundle::create(*F);
  EXPECT_EQ(bundle.getConstantWeightSize(), 64u);
  EXPECT_EQ(bundle.getMutableWeightSize(), 128u);
  // The sum is an intermediate result of the graph, and a graph has no activation instructions to
  // lay out.
  EXPECT_EQ(bundle.getActivationsSize(), 0u);
  // in comes before out although it was created later: inputs are placed ahead of outputs. Three
  // floats make 12 bytes, in a slot of 64.
  EXPECT_EQ(symbolsOf(bundle), "in placeholder 0 12 in\n"
                               "out placeholder 64 12 out\n"
                               "w constant 0 12\n");
}

TEST(RuntimeBundleGraph, TheIRFunctionsOfAModuleShareTheirActivationBlock) {
  Module M;
  IRTestBackend B;
  std::vector<std::unique_ptr<IRFunction>> irs;
  for (const char *name : {"f", "g"}) {
    Function *F = M.createFunction(name);
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {8},
                                   std::string(name) + "_in", false);
    auto *out = M.createPlaceholder(ElemKind::FloatTy, {8},
                                    std::string(name) + "_out", false);
    F->createSave("save", F->createTanh("tanh", F->createRELU("relu", in)), out,
                  true);
    irs.push_back(std::make_unique<IRFunction>(F));
    // The program is left unoptimized, so the relu and the tanh keep a buffer each; both are alive
    // while the tanh reads one and writes the other.
    generateIR(*irs.back(), B);
  }
  // Plain pointers into irs, which has to outlive their use.
  std::vector<const IRFunction *> funcs{irs[0].get(), irs[1].get()};
  for (bool reuse : {true, false}) {
    auto guard = setOption(reuseActivationsMemory, reuse);
    RuntimeBundle bundle = RuntimeBundle::create(*irs[0]->getGraph(), funcs);
    // Four placeholders of 32 bytes in 64-byte slots.
    EXPECT_EQ(bundle.getMutableWeightSize(), 256u);
    // Each program needs two live buffers of 32 bytes at once.
    EXPECT_EQ(bundle.getActivationsSize(), reuse ? 128u : 256u);
    // The inputs of both functions come first and the outputs after them, so f_out stands behind
    // g_in at 128 and not next to f_in.
    EXPECT_EQ(bundle.findSymbol("f_in")->offset, 0u);
    EXPECT_EQ(bundle.findSymbol("g_in")->offset, 64u);
    EXPECT_EQ(bundle.findSymbol("f_out")->offset, 128u);
  }
}

/// The small CNN through the compile pipeline and the IR optimizer.
TEST(RuntimeBundleModels, TheSmallCNNLayout) {
  Module M;
  Function *F = M.createFunction("main");
  // Receives the outcome of the loader's constructor, which has no return value to report a
  // failure with. It is checked before the function is used.
  Error err = Error::empty();
  ONNXModelLoader loader(std::string(TARQ_TEST_MODELS_DIR) + "/small_cnn.onnx",
                         {}, {}, *F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  IRTestBackend B;
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, B, cctx)));
  std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F, B, true);
  MemoryAllocator c("constants", 0, 64), p("placeholders", 0, 64),
      a("activations", 0, 64);
  RuntimeBundle bundle = RuntimeBundle::create(*IR, c, p, a);

  // The constants one after another in their order, each in whole 64-byte
  // slots: biases of 8, 8, 10 and 16 floats, then the weights of 8x3x3x8,
  // 16x3x3x16 and 8x3x3x3 floats, a bias of 8, and the 8x8 and 16x10
  // matrices (the softmax's labels are made while it runs).
  struct Expected {
    const char *name;
    uint64_t offset, size;
  };
  // Each offset is the previous one plus the previous size rounded up to 64. mix_weight__1 ends at
  // 2560 + 9216 = 11776, already a multiple of 64. stem_0_weight__2 has 864 bytes and takes 896,
  // so the next constant starts at 12672.
  const Expected constants[] = {
      {"branch_a_bias", 0, 32},
      {"branch_b_bias", 64, 32},
      {"fc_bias", 128, 40},
      {"conv_bias", 192, 64},
      {"branch_a_weight__1", 256, 2304},
      {"mix_weight__1", 2560, 9216},
      {"stem_0_weight__2", 11776, 864},
      {"stem_0_bias__1", 12672, 32},
      {"branch_b_weight__3", 12736, 256},
      {"fc_weight__1", 12992, 640},
  };
  // End of the last constant: 12992 + 640, and 640 is ten whole slots.
  EXPECT_EQ(bundle.getConstantWeightSize(), 13632u);
  EXPECT_FALSE(bundle.findSymbol("selected"));
  for (const Expected &e : constants) {
    const RuntimeSymbolInfo *s = bundle.findSymbol(e.name);
    ASSERT_TRUE(s) << e.name;
    EXPECT_EQ(s->symbolCategory, SymbolCategory::Constant) << e.name;
    EXPECT_EQ(s->offset, e.offset) << e.name;
    EXPECT_EQ(s->size, e.size) << e.name;
  }
  // The image is read only, the scores written only.
  const RuntimeSymbolInfo *input = bundle.findSymbol("input");
  const RuntimeSymbolInfo *output = bundle.findSymbol("output");
  ASSERT_TRUE(input && output);
  EXPECT_EQ(input->offset, 0u);
  EXPECT_EQ(input->size, 12288u);
  EXPECT_TRUE(input->input && !input->output);
  // The image fills 192 whole slots, so the scores follow without a gap. Their 40 bytes take one
  // more slot, which makes the area 12288 + 64 = 12352 bytes.
  EXPECT_EQ(output->offset, 12288u);
  EXPECT_EQ(output->size, 40u);
  EXPECT_TRUE(!output->input && output->output);
  EXPECT_EQ(bundle.getMutableWeightSize(), 12352u);

  // Activations: 64-byte aligned, within their area, apart while alive
  // together; views in the area of what they view.
  std::map<const Value *, std::pair<size_t, size_t>> lifetimes;
  // Numbers the instructions in program order. An activation lives from the number of its
  // allocation to that of its deallocation, stored as first and second.
  size_t pos = 0;
  uint64_t sum = 0;
  for (const Instruction &I : IR->getInstrs()) {
    if (llvm::isa<AllocActivationInst>(&I)) {
      lifetimes[&I].first = pos;
      // Rounds the size up to whole slots, so 40 bytes count as 64. The sum is what the
      // activations would take if none of them shared memory.
      sum += (I.getType()->getSizeInBytes() + 63) / 64 * 64;
    } else if (auto *D = llvm::dyn_cast<DeallocActivationInst>(&I)) {
      lifetimes[D->getAlloc()].second = pos;
    } else if (auto *V = llvm::dyn_cast<TensorViewInst>(&I)) {
      const RuntimeSymbolInfo *s = bundle.findSymbol(V->getName());
      const RuntimeSymbolInfo *o = bundle.findSymbol(getOrigin(V)->getName());
      ASSERT_TRUE(s && o);
      // Views of placeholders have a category of their own, while views of activations keep the
      // category Activation. For a view of a constant both sides are false in both checks.
      EXPECT_EQ(s->symbolCategory == SymbolCategory::PlaceholderTensorView,
                o->symbolCategory == SymbolCategory::Placeholder);
      EXPECT_EQ(s->symbolCategory == SymbolCategory::Activation,
                o->symbolCategory == SymbolCategory::Activation);
      // The distance is measured from the origin, so the view's record holds an offset in the
      // whole area and not one within its origin.
      EXPECT_EQ(s->offset, o->offset + calculateTensorViewOffset(V));
    }
    ++pos;
  }
  // Without activations the loops below would check nothing and still pass.
  ASSERT_FALSE(lifetimes.empty());
  for (const auto &[A, life] : lifetimes) {
    const RuntimeSymbolInfo *s = bundle.findSymbol(A->getName());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->symbolCategory, SymbolCategory::Activation);
    EXPECT_EQ(s->offset % 64, 0u) << A->getName().str();
    EXPECT_LE(s->offset + s->size, bundle.getActivationsSize());
    for (const auto &[B2, life2] : lifetimes) {
      // Comparing the addresses takes each pair once and leaves out an activation paired with
      // itself. Two lifetimes overlap if the later start comes before the earlier end: 2 to 9 and
      // 5 to 12 do, as 5 < 9, while 2 to 5 and 5 to 12 do not and may share memory.
      if (A >= B2 || std::max(life.first, life2.first) >=
                         std::min(life.second, life2.second)) {
        continue;
      }
      const RuntimeSymbolInfo *t = bundle.findSymbol(B2->getName());
      // The same test on bytes, the other way round: the higher start must not lie below the lower
      // end. The ranges 0 to 64 and 64 to 128 touch and still pass.
      EXPECT_GE(std::max(s->offset, t->offset),
                std::min(s->offset + s->size, t->offset + t->size))
          << A->getName().str() << " and " << B2->getName().str();
    }
  }
  // Strictly less, so at least some memory must have been used again by activations with separate
  // lifetimes.
  EXPECT_LT(bundle.getActivationsSize(), sum);
}

} // namespace
