// The IR optimizer keeps the meaning of programs: graphs of element-wise,
// data-movement and reduction kinds run on the interpreter as generated and
// as optimized give the same bits in every output.

#include "IRGenTestUtils.h"

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Backends/Interpreter/InterpreterFunction.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"

#include "gtest/gtest.h"

#include <cstring>
#include <functional>
#include <map>
#include <random>

using namespace tarq;
using namespace tarq::test;

namespace {

/// The placeholders of \p M after one run of \p F's program, optimized or
/// as generated, over inputs drawn by a generator seeded alike each time.
std::map<std::string, std::vector<char>> run(Module &M, Function *F,
                                             bool optimized) {
  IRTestBackend B;
  // Every call generates its own IR from the graph, so optimizing one program can't affect the
  // other run.
  auto IR = std::make_unique<IRFunction>(F);
  generateIR(*IR, B);
  if (optimized) {
    optimize(*IR, B, /*shouldShareBuffers=*/true);
  }
  EXPECT_FALSE(ERR_TO_BOOL(IR->verifyOrError()));
  MemoryAllocator all("all", 0, 64);
  // The bundle has to be made while IR still owns the program: the next statement moves both into
  // the compiled function and leaves IR null.
  runtime::RuntimeBundle bundle = runtime::RuntimeBundle::create(*IR, all);
  InterpreterFunction compiled(std::move(IR), std::move(bundle));
  compiled.collectConstants(&M);

  ExecutionContext context;
  // A new generator per run, with the placeholders visited in the module's order, gives both runs
  // the same tensors. Output placeholders are filled too, so elements a program doesn't write
  // start out equal in both.
  PseudoRNG rng;
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = context.getPlaceholderBindings()->allocate(PH);
    // Floats at random; indices (the selection of a softmax) zero.
    if (T->getElementType() == ElemKind::FloatTy) {
      // The range covers both signs and goes beyond 1, so ReLUs and the clip to [-1, 1] have
      // something to cut off.
      T->getHandle<float>().randomize(-2.0f, 2.0f, rng);
    } else {
      T->zero();
    }
  }
  EXPECT_FALSE(ERR_TO_BOOL(compiled.execute(&context)));
  // The bytes are copied out because the context and its tensors end with this function. Inputs
  // are included as well, so a program that wrongly overwrites one is caught.
  std::map<std::string, std::vector<char>> out;
  for (Placeholder *PH : M.getPlaceholders()) {
    const Tensor *T = context.getPlaceholderBindings()->get(PH);
    out[PH->getName().str()].assign(T->getUnsafePtr(),
                                    T->getUnsafePtr() + T->getSizeInBytes());
  }
  return out;
}

struct NumbersCase {
  // The name becomes part of the googletest name, so it must be unique and made of letters and
  // digits.
  std::string name;
  std::function<void(Module &, Function *)> build;
};

class IROptimizerNumbers : public ::testing::TestWithParam<NumbersCase> {};

TEST_P(IROptimizerNumbers, OptimizedProgramsComputeTheSameBits) {
  Module M;
  Function *F = M.createFunction("main");
  GetParam().build(M, F);
  ASSERT_TRUE(F->verify());
  auto plain = run(M, F, false);
  auto optimized = run(M, F, true);
  for (const auto &entry : plain) {
    // Raw bytes are compared, so 0.0 and -0.0 differ, while NaNs with the same bits are equal. A
    // name absent from the second map would yield an empty vector and fail.
    EXPECT_EQ(entry.second, optimized[entry.first]) << entry.first;
  }
}

Placeholder *input(Module &M, llvm::StringRef name, std::vector<dim_t> dims) {
  // Also used for the targets of saves, which are placeholders like the inputs.
  return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
}

/// A constant of \p dims filled with a fixed pattern.
Constant *weights(Module &M, llvm::StringRef name, std::vector<dim_t> dims) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getHandle<float>();
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    // The remainder is converted to int before 3 is subtracted, as the unsigned difference would
    // wrap for remainders below 3. Index 0 gives -0.75, 3 gives 0, 6 gives 0.75, and 7 starts
    // again at -0.75. Quarters are exact in a float.
    H.raw(i) = float(int(i % 7) - 3) * 0.25f;
  }
  return C;
}

/// max(x, 0), as lowering writes a ReLU.
NodeValue relu(Function *F, llvm::StringRef name, NodeValue x) {
  return F->createMax(name, x,
                      F->createSplat(name.str() + "_zero", x.getType(), 0.0f));
}

/// A random program over three values of [2, 3]: element-wise arithmetic,
/// ReLUs, transposes and reshapes there and back, concatenations sliced
/// apart again and batched additions of reductions, with a few results
/// saved.
void randomProgram(Module &M, Function *F, unsigned seed) {
  // The output of mt19937 is fixed by the C++ standard, and plain remainders are used in place of
  // library distributions, so a seed gives the same program on every platform.
  std::mt19937 pick(seed);
  std::vector<NodeValue> values{input(M, "x", {2, 3}), input(M, "y", {2, 3}),
                                weights(M, "w", {2, 3})};
  // The size is read at each call, so a step can pick the result of any earlier step besides the
  // three starting values.
  auto any = [&] { return values[pick() % values.size()]; };
  // Between 6 and 15 steps.
  const unsigned steps = 6 + pick() % 10;
  for (unsigned i = 0; i < steps; ++i) {
    const std::string n = "n" + std::to_string(i);
    NodeValue a = any(), b = any();
    NodeValue made;
    switch (pick() % 8) {
    case 0:
      made = F->createAdd(n, a, b);
      break;
    case 1:
      made = F->createMul(n, a, b);
      break;
    case 2:
      made = F->createSub(n, F->createMin(n + "_min", a, b), a);
      break;
    case 3:
      made = relu(F, n, F->createNeg(n + "_neg", a));
      break;
    case 4:
      // The shape comes back to [2, 3] but the order of elements doesn't: 0 1 2 / 3 4 5 becomes 0
      // 3 1 / 4 2 5.
      made =
          F->createReshape(n, F->createTranspose(n + "_t", a, {1, 0}), {2, 3});
      break;
    case 5:
      // The concatenation has shape [6, 3]; rows 2 and 3 of it are exactly b.
      made = F->createSlice(n, F->createConcat(n + "_cat", {a, b, a}, 0),
                            {2, 0}, {4, 3});
      break;
    case 6:
      // The reduction sums the two rows of b into a [3] vector, which is then added to each row of
      // a.
      made =
          F->createBatchedAdd(n, a, F->createBatchedReduceAdd(n + "_r", b, 0));
      break;
    default:
      made = F->createAbs(n, F->createMax(n + "_max", a, b));
      break;
    }
    // Each case yields a [2, 3] value, which is what lets any later step take it as an operand.
    values.push_back(made);
  }
  // The last value, and one or two others, leave the function.
  F->createSave("save_last", values.back(), input(M, "out_last", {2, 3}), true);
  // One or two more outputs. The pick may be an input or the constant itself, so a save can be a
  // plain copy, and the same value can be saved twice.
  for (unsigned i = 0, e = 1 + pick() % 2; i < e; ++i) {
    const std::string n = "out" + std::to_string(i);
    F->createSave("save_" + n, any(), input(M, n, {2, 3}), true);
  }
}

std::vector<NumbersCase> numbersCases() {
  std::vector<NumbersCase> cases = {
      {"ChainInPlace",
       [](Module &M, Function *F) {
         NodeValue x = input(M, "x", {4, 4});
         NodeValue y =
             relu(F, "r", F->createMul("m", x, weights(M, "w", {4, 4})));
         // x is read again after the product and the ReLU, so its contents must survive them.
         y = F->createAdd("a", y, x);
         F->createSave("s", F->createAbs("abs", y), input(M, "out", {4, 4}),
                       true);
       }},
      {"InputOverwrittenAfterItsRead",
       [](Module &M, Function *F) {
         Placeholder *x = input(M, "x", {3});
         Placeholder *out = input(M, "out", {3});
         // The negation has to see x before the second save replaces it. For x = 1 the results are
         // out = -1 and x = 2; a read that came too late would give out = -2.
         F->createSave("keep", F->createNeg("neg", x), out, true);
         F->createSave("overwrite", F->createAdd("twice", x, x), x, true);
       }},
      {"SlicesOfAConcatenation",
       [](Module &M, Function *F) {
         NodeValue x = input(M, "x", {2, 4});
         NodeValue y = input(M, "y", {2, 4});
         NodeValue cat = F->createConcat("cat", {F->createNeg("nx", x), y}, 0);
         // The two slices split the concatenation exactly where it was joined, so the product is
         // -x times y.
         NodeValue top = F->createSlice("top", cat, {0, 0}, {2, 4});
         NodeValue bottom = F->createSlice("bottom", cat, {2, 0}, {4, 4});
         F->createSave("s", F->createMul("m", top, bottom),
                       input(M, "out", {2, 4}), true);
       }},
      {"InsertionIntoABiggerTensor",
       [](Module &M, Function *F) {
         NodeValue big = input(M, "big", {4, 3});
         NodeValue row = F->createAbs("row", input(M, "small", {1, 3}));
         // big is used again by the addition below, so the insertion mustn't change it: row 2 of
         // the result is big plus the absolute value of small, and the other rows are twice big.
         NodeValue ins = F->createInsertTensor("ins", big, row, {2, 0}, 1, 0);
         F->createSave("s", F->createAdd("add", ins, big),
                       input(M, "out", {4, 3}), true);
       }},
      {"TransposedSplatInAMaximum",
       [](Module &M, Function *F) {
         NodeValue x = input(M, "x", {2, 3});
         NodeValue splat = F->createSplat(
             "splat", M.uniqueType(ElemKind::FloatTy, {3, 2}), 0.5f);
         // All elements are 0.5, so the transpose changes only the shape, from [3, 2] to [2, 3].
         NodeValue t = F->createTranspose("t", splat, {1, 0});
         F->createSave("s", F->createMax("max", t, x), input(M, "out", {2, 3}),
                       true);
       }},
      {"PoolingAndActivations",
       [](Module &M, Function *F) {
         NodeValue x = input(M, "x", {1, 4, 4, 2});
         // The pool gives [1, 2, 2, 2], the average pool below reduces that to [1, 1, 1, 2], and
         // the reshape makes it [1, 2]. Only the pool's first result is used.
         auto *pool =
             F->createMaxPool("pool", x, 2, 2, 0, ElemKind::Int64ITy, NHWC);
         NodeValue act = F->createTanh(
             "tanh", F->createSigmoid("sig", F->createRELU("relu", pool)));
         NodeValue avg = F->createAvgPool("avg", act, {2, 2}, {1, 1},
                                          {0, 0, 0, 0}, NHWC, false);
         NodeValue flat = F->createReshape("flat", avg, {1, 2});
         auto *selected =
             M.createPlaceholder(ElemKind::Int64ITy, {1, 1}, "sel", false);
         F->createSave("s", F->createSoftMax("sm", flat, selected),
                       input(M, "out", {1, 2}), true);
       }},
      {"TopKOfAClip",
       [](Module &M, Function *F) {
         NodeValue x = input(M, "x", {2, 5});
         // Clipping creates ties at 1 and -1. Only the values are saved, and those don't depend on
         // which of two equal elements is chosen.
         auto *topk = F->createTopK("topk", F->createClip("clip", x, -1, 1), 2);
         F->createSave("values", topk->getValues(), input(M, "v", {2, 2}),
                       true);
       }},
  };
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // The seed is captured by value because the builder runs in the test body, long after this
    // loop has ended.
    cases.push_back(
        {"Random" + std::to_string(seed),
         [seed](Module &M, Function *F) { randomProgram(M, F, seed); }});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, IROptimizerNumbers,
                         ::testing::ValuesIn(numbersCases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
