// The LLVM IR generator over the CPU backend's kernel library: kernel names
// by element kind, constants, the offsets table, checked calls and their
// run-time error codes, the compile-time values of quantized instructions,
// the walk that fuses element-wise runs into loops, and the math of those
// loops against the C library's.

#include "LLVMTestSupport.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/Instructions.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

/// A generator over the CPU kernel library with a module and a builder at
/// the end of a scratch function of it.
class IRGenFixture : public ::testing::Test {
protected:
  void SetUp() override {
    gen = backend.createIRGen(&IR, info);
    ASSERT_FALSE(ERR_TO_BOOL(gen->initTargetMachine(backend.getOptions())));
    ASSERT_FALSE(ERR_TO_BOOL(gen->initCodeGen()));
    llvm::LLVMContext &ctx = gen->getLLVMContext();
    auto *FT = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx), false);
    scratch = llvm::Function::Create(FT, llvm::Function::ExternalLinkage,
                                     "scratch", &gen->getModule());
    builder = std::make_unique<llvm::IRBuilder<>>(
        llvm::BasicBlock::Create(ctx, "entry", scratch));
  }

  /// The fault the generator recorded ("" for none), which is consumed.
  std::string fault() {
    auto value = takeErrorValue(gen->takeError());
    return value ? value->getMessage() : "";
  }

  Module M;
  Function *G = M.createFunction("main");
  IRFunction IR{G};
  AllocationsInfo info;
  CPUBackend backend;
  std::unique_ptr<LLVMIRGen> gen;
  llvm::Function *scratch{nullptr};
  std::unique_ptr<llvm::IRBuilder<>> builder;
};

TEST_F(IRGenFixture, KernelsAreNamedByTheirElementKinds) {
  struct Case {
    const char *base;
    std::vector<ElemKind> kinds;
    const char *found;  // the function, or null
    const char *error;  // the start of the fault, or null
  };
  const Case cases[] = {
      {"element_add_kernel", {ElemKind::FloatTy}, "libjit_element_add_kernel_f",
       nullptr},
      // index64 is "_u", index32 shares "_i32" with i32.
      {"element_add_kernel", {ElemKind::Int64ITy}, "libjit_element_add_kernel_u",
       nullptr},
      {"element_add_kernel", {ElemKind::Int32ITy},
       "libjit_element_add_kernel_i32", nullptr},
      {"copy_kernel", {ElemKind::Int32QTy}, "libjit_copy_kernel_i32", nullptr},
      {"copy_kernel", {ElemKind::BoolTy}, "libjit_copy_kernel_b", nullptr},
      {"convertTo", {ElemKind::FloatTy, ElemKind::BoolTy},
       "libjit_convertTo_f_b", nullptr},
      // ui8 has only the kernels of values entering and leaving a function.
      {"copy_kernel", {ElemKind::UInt8QTy}, "libjit_copy_kernel_u8", nullptr},
      {"element_add_kernel", {ElemKind::UInt8QTy}, nullptr,
       "Unable to load the function: libjit_element_add_kernel_u8"},
      {"element_add_kernel", {ElemKind::Int64QTy}, nullptr,
       "Unsupported element type: i64"},
      {"no_such_kernel", {ElemKind::FloatTy}, nullptr,
       "Unable to load the function: libjit_no_such_kernel_f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    llvm::Function *F = gen->getFunction(c.base, c.kinds);
    if (c.found) {
      ASSERT_TRUE(F);
      EXPECT_EQ(F->getName(), c.found);
      EXPECT_EQ(fault(), "");
    } else {
      EXPECT_EQ(F, nullptr);
      EXPECT_EQ(fault().rfind(c.error, 0), 0u);
    }
  }
}

// The rows of the element-wise kinds each name a kernel of the library with
// the shape of their group: its parameter count and result for the element
// kind the row is tried with. A row whose name the library lacks, or a
// kernel of another shape, is found here before a network meets it.
TEST_F(IRGenFixture, EveryElementKernelRowNamesAKernelOfItsShape) {
  struct Row {
    const char *kind;
    const char *name;
    const char *suffix;
    unsigned params;
    unsigned resultBits;
    bool floatResult;
  };
  const Row rows[] = {
#define TARQ_ELEMENT_ARITHMETIC_KERNEL(CLASS, NAME)                            \
  {#CLASS, NAME, "_f", 4, 32, true},
#define TARQ_ELEMENT_COMPARISON_KERNEL(CLASS, NAME)                            \
  {#CLASS, NAME, "_f", 3, 8, false},
#define TARQ_ELEMENT_LOGICAL_KERNEL(CLASS, NAME)                               \
  {#CLASS, NAME, "_b", 3, 8, false},
#define TARQ_ELEMENT_PREDICATE_KERNEL(CLASS, NAME)                             \
  {#CLASS, NAME, #CLASS == std::string("ElementNot") ? "_b" : "_f", 2, 8,      \
   false},
#define TARQ_ELEMENT_FLOAT_KERNEL(CLASS, NAME)                                 \
  {#CLASS, NAME, "_f", 4, 32, true},
#include "tarq/LLVMIRCodeGen/ElementKernels.def"
      // ElementPow's own case: by powf, or by multiplications for a
      // constant integer exponent.
      {"ElementPow", "element_pow_kernel", "_f", 4, 32, true},
      {"ElementPow", "element_powi_kernel", "_f", 3, 32, true},
  };
  EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 31u);
  for (const Row &row : rows) {
    const std::string name = std::string("libjit_") + row.name + row.suffix;
    SCOPED_TRACE(std::string(row.kind) + ": " + name);
    llvm::Function *F = gen->getModule().getFunction(name);
    ASSERT_NE(F, nullptr);
    EXPECT_FALSE(F->isDeclaration());
    EXPECT_EQ(F->arg_size(), row.params);
    EXPECT_EQ(F->getReturnType()->isFloatingPointTy(), row.floatResult);
    EXPECT_EQ(F->getReturnType()->getPrimitiveSizeInBits(), row.resultBits);
    // The first parameter is the element index.
    EXPECT_TRUE(F->getFunctionType()->getParamType(0)->isIntegerTy(32));
  }
}

TEST_F(IRGenFixture, ConstantsOfEveryElementKind) {
  struct Case {
    float value;
    ElemKind kind;
    unsigned intBits; // 0 for a floating-point constant
    double expected;
  };
  const Case cases[] = {
      {2.7f, ElemKind::Int8QTy, 8, 2},
      {-2.7f, ElemKind::Int8QTy, 8, -2},
      // Not equal to 0: true, a NaN too; both zeros false.
      {300.0f, ElemKind::BoolTy, 8, 1},
      {0.5f, ElemKind::BoolTy, 8, 1},
      {NAN, ElemKind::BoolTy, 8, 1},
      {-0.0f, ElemKind::BoolTy, 8, 0},
      // Cut toward zero and saturated, a NaN 0, as the interpreter's splat.
      {3e9f, ElemKind::Int32ITy, 32, 2147483647.0},
      {-3e9f, ElemKind::Int32ITy, 32, -2147483648.0},
      {NAN, ElemKind::Int32ITy, 32, 0},
      {1e19f, ElemKind::Int64ITy, 64, 9223372036854775807.0},
      {-INFINITY, ElemKind::Int64ITy, 64, -9223372036854775808.0},
      {300.0f, ElemKind::Int8QTy, 8, 127},
      {-1.0f, ElemKind::UInt8QTy, 0, -1.0},
      {0.5f, ElemKind::Float16Ty, 0, 0.5},
      {1e9f, ElemKind::Int32ITy, 32, 1e9},
      {-3.9f, ElemKind::Int16QTy, 16, -3},
      {5e9f, ElemKind::Int64ITy, 64, 5e9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " +
                 Type::getElementName(c.kind).str());
    llvm::Value *v = gen->emitConst(*builder, c.value, c.kind);
    if (c.intBits) {
      auto *ci = llvm::dyn_cast<llvm::ConstantInt>(v);
      ASSERT_TRUE(ci);
      EXPECT_EQ(ci->getBitWidth(), c.intBits);
      EXPECT_EQ(double(ci->getSExtValue()), c.expected);
    } else {
      auto *cf = llvm::dyn_cast<llvm::ConstantFP>(v);
      ASSERT_TRUE(cf);
      EXPECT_TRUE(cf->getType()->isFloatTy());
      EXPECT_EQ(cf->getValueAPF().convertToFloat(), float(c.expected));
    }
  }
}

TEST_F(IRGenFixture, EqualConstantArraysShareOneGlobal) {
  const size_t before = gen->getModule().global_size();
  llvm::Value *a = gen->emitConstI32Array(*builder, {1, 2, 3});
  llvm::Value *b = gen->emitConstI32Array(*builder, {1, 2, 3});
  llvm::Value *c = gen->emitConstI32Array(*builder, {1, 2, 4});
  llvm::Value *d = gen->emitConstFloatArray(*builder, {1, 2, 3});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(gen->getModule().global_size(), before + 3);
}

TEST_F(IRGenFixture, TheOffsetsTableIsReplacedWhenMoreValuesAreNumbered) {
  IRBuilder B(&IR);
  TypeRef f4 = M.uniqueType(ElemKind::FloatTy, {4});
  Placeholder *p = M.createPlaceholder(f4, "p", false);
  WeightVar *w = B.createWeightVar(f4, "p");
  IR.getVariableMap()[p] = w;
  info.numberValues(&IR);
  info.allocateWeightVars(&IR);
  llvm::Value *first = gen->emitConstOffsetsArray(*builder, info);
  // A use of the first table that must follow it to the second.
  auto *user = new llvm::GlobalVariable(
      gen->getModule(), first->getType(), true,
      llvm::GlobalValue::InternalLinkage, llvm::cast<llvm::Constant>(first),
      "user");

  Placeholder *q = M.createPlaceholder(f4, "q", false);
  WeightVar *v = B.createWeightVar(f4, "q");
  IR.getVariableMap()[q] = v;
  info.numberValues(&IR);
  info.allocateWeightVars(&IR);
  llvm::Value *second = gen->emitConstOffsetsArray(*builder, info);
  EXPECT_NE(first, second);
  unsigned tables = 0;
  for (const llvm::GlobalVariable &G : gen->getModule().globals()) {
    tables += G.getName().startswith("offsetsArray");
  }
  EXPECT_EQ(tables, 1u);
  llvm::GlobalVariable *table =
      gen->getModule().getGlobalVariable("offsetsArray", true);
  ASSERT_TRUE(table);
  EXPECT_EQ(user->getInitializer()->stripPointerCasts(), table);
  // p keeps its first offset; the second layout places p again, at 64, and
  // q after it.
  auto *values = llvm::cast<llvm::ConstantDataArray>(table->getInitializer());
  ASSERT_EQ(values->getNumElements(), 2u);
  EXPECT_EQ(values->getElementAsInteger(0), 0u);
  EXPECT_EQ(values->getElementAsInteger(1), 128u);
}

TEST_F(IRGenFixture, ValueSizesAndDims) {
  IRBuilder B(&IR);
  struct Case {
    std::vector<dim_t> dims;
    uint32_t size;
  };
  const Case cases[] = {{{2, 3, 4}, 24}, {{}, 1}, {{7}, 7}, {{3, 0}, 0}};
  for (const Case &c : cases) {
    WeightVar *w = B.createWeightVar(ElemKind::FloatTy, c.dims);
    auto *size =
        llvm::cast<llvm::ConstantInt>(gen->emitValueSize(*builder, w));
    EXPECT_EQ(size->getZExtValue(), c.size);
    EXPECT_EQ(size->getBitWidth(), 32u);
  }
}

TEST_F(IRGenFixture, QuantizedFusedActivationArguments) {
  IRBuilder B(&IR);
  TypeRef dest = M.uniqueType(ElemKind::Int8QTy, {1, 2, 2, 1}, 0.05f, -128);
  WeightVar *d = B.createWeightVar(dest, "d");
  WeightVar *s = B.createWeightVar(dest, "s");
  WeightVar *f = B.createWeightVar(ElemKind::Int8QTy, {1, 1, 1, 1}, 1.0f, 0);
  WeightVar *b = B.createWeightVar(ElemKind::Int32QTy, {1}, 0.05f, 0);
  struct Case {
    FusedActivation act;
    std::vector<float> args;
    std::vector<int32_t> expected;
    const char *error;
  };
  const Case cases[] = {
      {FusedActivation::NONE, {}, {}, nullptr},
      {FusedActivation::RELU, {}, {}, nullptr},
      // 0 / 0.05 - 128 and 6 / 0.05 - 128.
      {FusedActivation::CLIP, {0.0f, 6.0f}, {-128, -8}, nullptr},
      {FusedActivation::TANH, {}, {}, "Fused Tanh for quantized type not"},
      {FusedActivation::SIGMOID, {}, {}, "Fused Sigmoid for quantized type"},
      // A slope of 0 is the multiplier 0: a Relu.
      {FusedActivation::LEAKY_RELU, {0.0f}, {0, 0, 0}, nullptr},
      // A slope the fixed-point triple cannot hold: its message alone.
      {FusedActivation::LEAKY_RELU,
       {-0.5f},
       {},
       "A rescaling factor must be positive and finite, not -0.5"},
  };
  for (const Case &c : cases) {
    auto *conv = B.createConvolutionInst("c", d, s, f, b, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, 1, {1, 1}, NHWC, c.act,
                                         c.args);
    llvm::Value *arr = gen->emitConstQuantActivationArgs(*builder, conv);
    if (c.error) {
      EXPECT_EQ(fault().rfind(c.error, 0), 0u);
      continue;
    }
    EXPECT_EQ(fault(), "");
    auto *G = llvm::cast<llvm::GlobalVariable>(arr->stripPointerCasts());
    std::vector<int32_t> got;
    if (auto *data =
            llvm::dyn_cast<llvm::ConstantDataArray>(G->getInitializer())) {
      for (unsigned i = 0; i < data->getNumElements(); ++i) {
        got.push_back(int32_t(data->getElementAsInteger(i)));
      }
    } else if (llvm::isa<llvm::ConstantAggregateZero>(G->getInitializer())) {
      // An array of zeros is stored as one.
      got.assign(G->getValueType()->getArrayNumElements(), 0);
    }
    EXPECT_EQ(got, c.expected);
  }
  // The leaky slope becomes a fixed-point triple: slope 0.25 is
  // multiplier / 2^(pre + post).
  auto *leaky = B.createConvolutionInst(
      "c", d, s, f, b, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC,
      FusedActivation::LEAKY_RELU, {0.25f});
  auto *G = llvm::cast<llvm::GlobalVariable>(
      gen->emitConstQuantActivationArgs(*builder, leaky)->stripPointerCasts());
  auto *data = llvm::cast<llvm::ConstantDataArray>(G->getInitializer());
  ASSERT_EQ(data->getNumElements(), 3u);
  const double factor = double(data->getElementAsInteger(2)) /
                        std::ldexp(1.0, int(data->getElementAsInteger(0) +
                                            data->getElementAsInteger(1)));
  EXPECT_NEAR(factor, 0.25, 1e-6);
}

// The fixed-point triple of a real factor, and the refusal of a factor
// that has none: the message alone, without the return stack of the
// error it comes from. A factor of 2^31 or more takes every non-zero
// integer past every code: it becomes the largest multiplier, except for
// a side of a sum of two rescaled codes (whose sides may cancel), which
// keeps the refusal.
TEST_F(IRGenFixture, ScaleTriplesOrTheOneLineWhyNot) {
  struct Case {
    float factor;
    const char *fault;
    /// The refusal of the factor as a side of a sum, where it differs.
    const char *sumFault = nullptr;
  };
  const Case cases[] = {
      {0.25f, ""},
      {3.0f, ""},
      {0x1p-40f, ""},
      // A channel of scale 0 rescales by 0: everything to the offset.
      {0.0f, ""},
      {-0.0f, ""},
      {-0.5f, "A rescaling factor must be positive and finite, not -0.5"},
      {std::numeric_limits<float>::infinity(),
       "A rescaling factor must be positive and finite, not inf"},
      {std::numeric_limits<float>::quiet_NaN(),
       "A rescaling factor must be positive and finite, not nan"},
      {1e10f, "", "The rescaling factor 1e+10 does not fit a 32-bit multiplier"},
      {0x1p31f, "",
       "The rescaling factor 2.14748e+09 does not fit a 32-bit multiplier"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.factor);
    const LLVMIRGen::ScaleTriple t = gen->getScaleTriple(c.factor);
    EXPECT_EQ(fault(), c.fault);
    gen->emitScaleTriple(*builder, c.factor, true);
    EXPECT_EQ(fault(), c.sumFault ? c.sumFault : c.fault);
    if (*c.fault) {
      continue;
    }
    if (c.sumFault) {
      EXPECT_EQ(t.pre, 0);
      EXPECT_EQ(t.post, 0);
      EXPECT_EQ(t.scale, std::numeric_limits<int32_t>::max());
      continue;
    }
    // multiplier / 2^(pre + post) is the factor, to the multiplier's
    // precision (0 below 2^-32).
    const double factor = double(t.scale) / std::ldexp(1.0, t.pre + t.post);
    EXPECT_NEAR(factor, c.factor > 0x1p-32f ? c.factor : 0.0, c.factor * 1e-6);
  }
}

TEST_F(IRGenFixture, CheckedCallsEndTheFunctionWithANonZeroResult) {
  llvm::LLVMContext &ctx = gen->getLLVMContext();
  llvm::Module &mod = gen->getModule();
  auto declare = [&](const char *name, llvm::Type *result) {
    return llvm::Function::Create(
        llvm::FunctionType::get(result, {llvm::Type::getInt32Ty(ctx)}, false),
        llvm::Function::ExternalLinkage, name, &mod);
  };
  llvm::Function *voidFn = declare("void_kernel", llvm::Type::getVoidTy(ctx));
  llvm::Function *wideFn = declare("wide_kernel", llvm::Type::getInt64Ty(ctx));
  auto *FT = llvm::FunctionType::get(llvm::Type::getInt32Ty(ctx), false);
  auto *entry = llvm::Function::Create(FT, llvm::Function::ExternalLinkage,
                                       "checked", &mod);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(ctx, "entry", entry));
  llvm::ReturnInst *ret = b.CreateRet(b.getInt32(0));
  b.SetInsertPoint(ret);

  gen->createCheckedCall(b, voidFn, {b.getInt32(1)});
  // A call without an integer result has nothing to test: no branch.
  EXPECT_EQ(entry->size(), 1u);

  gen->createCheckedCall(b, wideFn, {b.getInt32(2)});
  ASSERT_EQ(entry->size(), 3u);
  EXPECT_EQ(fault(), "");
  llvm::BasicBlock *errorBB = nullptr;
  for (llvm::BasicBlock &BB : *entry) {
    if (BB.getName().startswith("error_bb")) {
      errorBB = &BB;
    }
  }
  ASSERT_TRUE(errorBB);
  // The 64-bit result is narrowed to the library's int, not bitcast.
  auto *errRet = llvm::cast<llvm::ReturnInst>(errorBB->getTerminator());
  EXPECT_TRUE(llvm::isa<llvm::TruncInst>(errRet->getReturnValue()));
  // Code emitted afterwards lands in the continuation, before its return.
  llvm::CallInst *later = gen->createUncheckedCall(b, voidFn, {b.getInt32(3)});
  EXPECT_EQ(later->getParent()->getName(), "cont_bb");
  EXPECT_EQ(later->getNextNode(), ret);
}

TEST_F(IRGenFixture, AMismatchedKernelSignatureIsAFaultNotInvalidIR) {
  llvm::Function *add = gen->getFunction("element_add_kernel", ElemKind::FloatTy);
  ASSERT_TRUE(add);
  EXPECT_EQ(gen->createUncheckedCall(*builder, add, {builder->getInt32(0)}),
            nullptr);
  EXPECT_NE(fault().find("does not match the kernel"), std::string::npos);
}

//===----------------------------------------------------------------------===//
// The walk: fused element-wise loops
//===----------------------------------------------------------------------===//

/// Compiles \p F on an inspecting CPU backend, runs it over \p bindings and
/// returns the module before optimization.
std::string compileAndRun(Function *F, PlaceholderBindings &bindings) {
  InspectingCPUBackend backend;
  auto compiled = compileFunction(backend, F);
  EXPECT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  if (!compiled) {
    return "";
  }
  EXPECT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  return backend.record->beforeOptimization;
}

/// The distance between the floats around the float nearest to \p ref (the
/// smallest denormal below the normal range).
double ulpAt(double ref) {
  const double a = std::fabs(ref);
  if (a < double(FLT_MIN)) {
    return std::ldexp(1.0, -149);
  }
  int e = 0;
  std::frexp(a, &e);
  return std::ldexp(1.0, e - 24);
}

/// The stacked kernels of a module's text and the loops they hold.
struct Fusion {
  size_t kernels;
  size_t loops;
  size_t calls;
};
Fusion fusionOf(llvm::StringRef module) {
  return {countOf(module, "define internal void @libjit_stacked_kernel"),
          countOf(module, "\nloop:"), countOf(module, "call void @libjit_stacked_kernel")};
}

void fill(Tensor *T, float start, float step) {
  auto H = T->getHandle<float>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = start + step * float(i);
  }
}

TEST(LLVMFusedLoops, IndependentElementwiseInstructionsShareOneLoop) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {37}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {37}, "y", false);
  auto *sum = F->createSave("sum", F->createAdd("add", x, y));
  auto *prod = F->createSave("prod", F->createMul("mul", x, y));
  auto *diff = F->createSave("diff", F->createSub("sub", x, y));
  PlaceholderBindings bindings;
  fill(bindings.allocate(x), -3.25f, 0.5f);
  fill(bindings.allocate(y), 1.5f, -0.125f);
  for (SaveNode *S : {sum, prod, diff}) {
    bindings.allocate(S->getPlaceholder());
  }
  const std::string module = compileAndRun(F, bindings);
  const Fusion fusion = fusionOf(module);
  EXPECT_EQ(fusion.kernels, 1u) << module;
  EXPECT_EQ(fusion.loops, 1u);
  EXPECT_EQ(fusion.calls, 1u);
  // One float operation per element: the loop gives what a plain loop does,
  // bit for bit.
  auto X = bindings.get(x)->getHandle<float>();
  auto Y = bindings.get(y)->getHandle<float>();
  for (size_t i = 0; i < 37; ++i) {
    EXPECT_EQ(bindings.get(sum->getPlaceholder())->getHandle<float>().raw(i),
              X.raw(i) + Y.raw(i));
    EXPECT_EQ(bindings.get(prod->getPlaceholder())->getHandle<float>().raw(i),
              X.raw(i) * Y.raw(i));
    EXPECT_EQ(bindings.get(diff->getPlaceholder())->getHandle<float>().raw(i),
              X.raw(i) - Y.raw(i));
  }
}

TEST(LLVMFusedLoops, WhatEndsALoop) {
  struct Case {
    const char *what;
    std::function<void(Module &, Function *)> build;
    size_t kernels;
  };
  const Case cases[] = {
      {"a result read by the next instruction",
       [](Module &M, Function *F) {
         auto *x = M.createPlaceholder(ElemKind::FloatTy, {16}, "x", false);
         auto *y = M.createPlaceholder(ElemKind::FloatTy, {16}, "y", false);
         F->createSave("out", F->createMul("mul", F->createAdd("add", x, y), y));
       },
       2},
      {"another number of elements",
       [](Module &M, Function *F) {
         auto *x = M.createPlaceholder(ElemKind::FloatTy, {100}, "x", false);
         auto *y = M.createPlaceholder(ElemKind::FloatTy, {50}, "y", false);
         F->createSave("a", F->createAdd("add", x, x));
         F->createSave("b", F->createAdd("add2", y, y));
       },
       2},
      {"more than 64 buffers",
       [](Module &M, Function *F) {
         // 30 additions of 3 buffers each.
         for (int i = 0; i < 30; ++i) {
           const std::string n = std::to_string(i);
           auto *x = M.createPlaceholder(ElemKind::FloatTy, {8}, "x" + n, false);
           auto *y = M.createPlaceholder(ElemKind::FloatTy, {8}, "y" + n, false);
           F->createSave("s" + n, F->createAdd("a" + n, x, y));
         }
       },
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    c.build(M, F);
    PlaceholderBindings bindings;
    for (Placeholder *PH : M.getPlaceholders()) {
      fill(bindings.allocate(PH), 1.0f, 0.25f);
    }
    const std::string module = compileAndRun(F, bindings);
    EXPECT_EQ(fusionOf(module).kernels, c.kernels) << module;
  }
}

/// A program written instruction by instruction over the input x and the
/// outputs out and out2 (n floats each), compiled for the CPU backend as it
/// stands and run once.
struct HandProgram {
  explicit HandProgram(dim_t n) : n(n) {
    x = weight("x");
    out = weight("out");
    out2 = weight("out2");
  }
  WeightVar *weight(llvm::StringRef name) {
    auto *PH = M.createPlaceholder(ElemKind::FloatTy, {n}, name, false);
    WeightVar *W = B->createWeightVar(PH->getOutput().getType(), name,
                                      WeightVar::MutabilityKind::Mutable);
    IR->getVariableMap()[PH] = W;
    return W;
  }
  AllocActivationInst *alloc(llvm::StringRef name, dim_t size = 0) {
    return B->createAllocActivationInst(
        name, M.uniqueType(ElemKind::FloatTy, {size ? size : n}));
  }
  TensorViewInst *view(llvm::StringRef name, Value *src, unsigned offset) {
    return B->createTensorViewInst(name, src,
                                   M.uniqueType(ElemKind::FloatTy, {n}),
                                   {offset});
  }

  dim_t n;
  Module M;
  Function *G = M.createFunction("main");
  std::unique_ptr<IRFunction> IR = std::make_unique<IRFunction>(G);
  std::unique_ptr<IRBuilder> B = std::make_unique<IRBuilder>(IR.get());
  WeightVar *x, *out, *out2;
};

double sigmoidOf(double v) { return 1 / (1 + std::exp(-v)); }

// Instructions that name one buffer twice, directly or through a view, keep
// the meaning of the instructions one after the other in a loop; x *
// sigmoid(x) becomes one kernel only where x is still there to multiply.
TEST(LLVMFusedLoops, AliasedOperandsKeepTheirMeaning) {
  struct Case {
    const char *what;
    std::function<void(HandProgram &)> build;
    // The exact out and out2 at element i of x (NaN: not checked), within
    // ulps of each.
    std::function<double(const std::vector<float> &, size_t)> out, out2;
    double ulps;
    bool silu;
  };
  auto silu = [](const std::vector<float> &xs, size_t i) {
    return double(xs[i]) * sigmoidOf(double(xs[i]));
  };
  auto sigmoid = [](const std::vector<float> &xs, size_t i) {
    return sigmoidOf(double(xs[i]));
  };
  auto none = [](const std::vector<float> &, size_t) { return std::nan(""); };
  const Case cases[] = {
      {"x * sigmoid(x) into a buffer of its own",
       [](HandProgram &p) {
         auto *s = p.alloc("s");
         p.B->createSigmoidInst("sig", s, p.x);
         p.B->createElementMulInst("mul", p.out, p.x, s);
         p.B->createDeallocActivationInst("free_s", s);
       },
       silu, none, 3, true},
      {"the sigmoid also read afterwards",
       [](HandProgram &p) {
         auto *s = p.alloc("s");
         p.B->createSigmoidInst("sig", s, p.x);
         p.B->createElementMulInst("mul", p.out, s, p.x);
         p.B->createCopyInst("keep", p.out2, s);
         p.B->createDeallocActivationInst("free_s", s);
       },
       silu, sigmoid, 3, true},
      {"the product written over the sigmoid",
       [](HandProgram &p) {
         auto *t = p.alloc("t");
         auto *s = p.alloc("s");
         p.B->createCopyInst("load", t, p.x);
         p.B->createSigmoidInst("sig", s, t);
         p.B->createElementMulInst("mul", s, t, s);
         p.B->createCopyInst("save", p.out, s);
       },
       silu, none, 3, true},
      {"the product written over x",
       [](HandProgram &p) {
         auto *t = p.alloc("t");
         auto *s = p.alloc("s");
         p.B->createCopyInst("load", t, p.x);
         p.B->createSigmoidInst("sig", s, t);
         p.B->createElementMulInst("mul", t, s, t);
         p.B->createCopyInst("save", p.out, t);
       },
       silu, none, 3, true},
      {"the sigmoid written over x through a view: its square",
       [](HandProgram &p) {
         auto *t = p.alloc("t");
         p.B->createCopyInst("load", t, p.x);
         auto *v = p.view("v", t, 0);
         p.B->createSigmoidInst("sig", v, t);
         p.B->createElementMulInst("mul", p.out, t, v);
       },
       [](const std::vector<float> &xs, size_t i) {
         const double s = sigmoidOf(double(xs[i]));
         return s * s;
       },
       none, 6, false},
      {"a view one element on reads what the loop before wrote",
       [](HandProgram &p) {
         auto *t = p.alloc("t", p.n + 1);
         p.B->createCopyInst("load", p.view("low", t, 0), p.x);
         auto *high = p.view("high", t, 1);
         p.B->createElementAddInst("add", p.out, high, high);
       },
       [](const std::vector<float> &xs, size_t i) {
         return i + 1 < xs.size() ? 2 * double(xs[i + 1]) : std::nan("");
       },
       none, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HandProgram p(64);
    c.build(p);
    p.B.reset();
    PlaceholderBindings bindings;
    std::vector<float> xs;
    for (Placeholder *PH : p.M.getPlaceholders()) {
      bindings.allocate(PH)->zero();
    }
    auto X = bindings.get(p.M.getPlaceholderByNameSlow("x"))->getHandle<float>();
    for (dim_t i = 0; i < p.n; ++i) {
      xs.push_back(-8.0f + 0.25f * float(i));
      X.raw(i) = xs.back();
    }
    InspectingCPUBackend backend;
    auto compiled = backend.compileIR(std::move(p.IR));
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    const std::string &module = backend.record->beforeOptimization;
    EXPECT_EQ(module.find("call float @libjit_silu_kernel_f") !=
                  std::string::npos,
              c.silu)
        << module;
    const std::pair<const char *, const decltype(c.out) *> outputs[] = {
        {"out", &c.out}, {"out2", &c.out2}};
    for (const auto &[name, want] : outputs) {
      auto H = bindings.get(p.M.getPlaceholderByNameSlow(name))
                   ->getHandle<float>();
      for (size_t i = 0; i < xs.size(); ++i) {
        const double ref = (*want)(xs, i);
        if (!std::isnan(ref)) {
          EXPECT_LE(std::fabs(double(H.raw(i)) - ref), c.ulps * ulpAt(ref))
              << name << "[" << i << "] = " << H.raw(i) << ", exactly " << ref;
        }
      }
    }
  }
}

// Channels scaled by a per-channel factor between the two transposes of a
// channels-first graph around channels-last kernels are scaled where they
// lie: no transpose of the feature map is left, and each element is the
// one product.
TEST(LLVMFusedLoops, AChannelScaleBetweenTransposesMovesNoFeatureMap) {
  Module M;
  Function *F = M.createFunction("main");
  const dim_t h = 5, w = 6, c = 4;
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, h, w, c}, "x", false);
  auto *scale = M.createPlaceholder(ElemKind::FloatTy, {1, c, 1, 1}, "s", false);
  auto *first = F->createTranspose("nchw", x, {0, 3, 1, 2});
  auto *spread = F->createBroadcast("spread", scale, {1, c, h, w}, 0);
  auto *mul = F->createMul("mul", first, spread);
  auto *out = F->createSave("out", F->createTranspose("nhwc", mul, {0, 2, 3, 1}));
  PlaceholderBindings bindings;
  fill(bindings.allocate(x), -2.9f, 0.113f);
  fill(bindings.allocate(scale), 0.7f, -0.37f);
  bindings.allocate(out->getPlaceholder());
  const std::string module = compileAndRun(F, bindings);
  EXPECT_EQ(module.find("call void @libjit_transpose"), std::string::npos)
      << module;
  auto X = bindings.get(x)->getHandle<float>();
  auto S = bindings.get(scale)->getHandle<float>();
  auto Out = bindings.get(out->getPlaceholder())->getHandle<float>();
  for (dim_t i = 0; i < h; ++i) {
    for (dim_t j = 0; j < w; ++j) {
      for (dim_t k = 0; k < c; ++k) {
        EXPECT_EQ(Out.at({0, i, j, k}), X.at({0, i, j, k}) * S.at({0, k, 0, 0}))
            << i << " " << j << " " << k;
      }
    }
  }
}

TEST(LLVMFusedLoops, TheLoopCountsIn64BitsAndAsksForVectorization) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {8}, "x", false);
  F->createSave("out", F->createAdd("add", x, x));
  PlaceholderBindings bindings;
  fill(bindings.allocate(x), 1.0f, 1.0f);
  bindings.allocate(M.getPlaceholders().back());
  const std::string module = compileAndRun(F, bindings);
  const std::string kernel = definitionOf(module, "libjit_stacked_kernel");
  EXPECT_NE(kernel.find("phi i64"), std::string::npos) << kernel;
  EXPECT_EQ(kernel.find("nsw"), std::string::npos) << kernel;
  EXPECT_NE(module.find("!\"llvm.loop.vectorize.enable\", i1 true"),
            std::string::npos);
}

// A sum into coarser parameters than its operands' works in place, writing
// a view of its result's type over an operand that dies with it: two of the
// loop's arguments then name one buffer, so neither may be noalias, while
// the arguments of separate buffers stay noalias.
TEST(LLVMFusedLoops, ArgumentsThatShareMemoryAreNotNoalias) {
  Module M;
  Function *F = M.createFunction("main");
  const dim_t n = 64;
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, 0.01f, -10,
                                "x", false);
  // A 1x1 convolution that doubles x into parameters of twice its step.
  auto doubling = [&](llvm::StringRef name, NodeValue v, float scale,
                      int32_t offset) {
    TypeRef outTy =
        M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1}, scale, offset);
    Constant *w = M.createConstant(ElemKind::Int8QTy, {1, 1, 1, 1}, 1.0f / 32,
                                   0, name.str() + "_w");
    w->getPayloadMutable().getHandle<int8_t>().raw(0) = 64;
    Constant *b = M.createConstant(ElemKind::Int32QTy, {1},
                                   v.getType()->getScale() / 32, 0,
                                   name.str() + "_b");
    b->getPayloadMutable().zero();
    return F->createConv(name, v, w, b, outTy, {1, 1}, {1, 1}, {0, 0, 0, 0},
                         1, {1, 1}, NHWC)
        ->getResult();
  };
  NodeValue d = doubling("first", x, 0.02f, -10);
  NodeValue e = doubling("other", x, 0.02f, -12);
  TypeRef coarser = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1}, 0.06f, -3);
  NodeValue r = F->createAdd("sum", coarser, d, e)->getResult();
  F->createSave("out", doubling("second", r, 0.12f, -3));
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<int8_t>();
  for (dim_t i = 0; i < n; ++i) {
    X.raw(i) = int8_t(int(i) * 4 - 128);
  }
  for (Placeholder *PH : M.getPlaceholders()) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH);
    }
  }
  const std::string module = compileAndRun(F, bindings);
  const std::string kernel = definitionOf(module, "libjit_stacked_kernel");
  ASSERT_FALSE(kernel.empty()) << module;
  const std::string params =
      kernel.substr(0, kernel.find(')', kernel.find('(')));
  // The result and the operand it is written over; the other operand keeps
  // its own buffer.
  EXPECT_EQ(countOf(params, "noalias"), 1u) << kernel;
  EXPECT_EQ(countOf(params, "i8*"), 3u) << kernel;
  // The loops of separate buffers keep noalias.
  const std::string added = [] {
    Module M2;
    Function *G = M2.createFunction("main");
    auto *p = M2.createPlaceholder(ElemKind::FloatTy, {8}, "p", false);
    auto *q = M2.createPlaceholder(ElemKind::FloatTy, {8}, "q", false);
    G->createSave("sum", G->createAdd("add", p, q));
    PlaceholderBindings b2;
    for (Placeholder *PH : M2.getPlaceholders()) {
      fill(b2.allocate(PH), 1.0f, 1.0f);
    }
    return compileAndRun(G, b2);
  }();
  const std::string addKernel = definitionOf(added, "libjit_stacked_kernel");
  EXPECT_EQ(countOf(addKernel.substr(0, addKernel.find(')')), "noalias"), 3u)
      << addKernel;
}

// An int8 sum written in place over an operand that dies with it reads and
// writes that buffer through one parameter: its loop vectorizes without a
// run-time test of overlap (which the two equal pointers failed, leaving
// the scalar loop), and every pair of codes gets the code of the exact real
// sum, rounded once with halves away from zero, then the offset, saturated.
// The ratios of the scales are exact in the kernels' fixed point; those far
// apart take the sums past int32 (the 64-bit form), the others stay within
// it, under offsets at both ends.
TEST(LLVMFusedLoops, AnOperandWrittenInPlaceIsReadThroughOneParameter) {
  struct Case {
    const char *what;
    bool subtract;
    float ls;
    int32_t lo;
    float rs;
    int32_t ro;
    float ds;
    int32_t dO;
  };
  const Case cases[] = {
      {"equal scales", false, 0.5f, 0, 0.5f, 0, 0.5f, 0},
      {"halves of the result's step, odd offsets", false, 0.5f, 3, 0.25f, -7,
       1.0f, 5},
      {"a difference, offsets at the ends", true, 0.75f, -128, 0.375f, 127,
       1.0f, -128},
      {"coarser result, offsets at the other ends", false, 0.03125f, 127,
       0.09375f, -128, 0.25f, 127},
      {"ratios 96 and 3 / 2^12: sums past int32", false, 96.0f, -3,
       0.000732421875f, 100, 1.0f, 1},
      {"a difference of ratios 2^-14 and 40", true, 0.00006103515625f, -100,
       40.0f, 9, 1.0f, -9},
  };
  const dim_t n = 65536;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    // A 1x1 convolution that doubles its input into parameters of twice
    // its step and the same offset: the codes are the input's, the sum's
    // operands are x and y doubled and its codes are read back unchanged.
    auto doubling = [&](llvm::StringRef name, NodeValue v) {
      TypeRef outTy =
          M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1},
                       2 * v.getType()->getScale(), v.getType()->getOffset());
      Constant *w = M.createConstant(ElemKind::Int8QTy, {1, 1, 1, 1},
                                     1.0f / 32, 0, name.str() + "_w");
      w->getPayloadMutable().getHandle<int8_t>().raw(0) = 64;
      Constant *b = M.createConstant(ElemKind::Int32QTy, {1},
                                     v.getType()->getScale() / 32, 0,
                                     name.str() + "_b");
      b->getPayloadMutable().zero();
      return F->createConv(name, v, w, b, outTy, {1, 1}, {1, 1}, {0, 0, 0, 0},
                           1, {1, 1}, NHWC)
          ->getResult();
    };
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, c.ls / 2,
                                  c.lo, "x", false);
    auto *y = M.createPlaceholder(ElemKind::Int8QTy, {1, 1, n, 1}, c.rs / 2,
                                  c.ro, "y", false);
    NodeValue l = doubling("l", x), r = doubling("r", y);
    TypeRef sumTy = M.uniqueType(ElemKind::Int8QTy, {1, 1, n, 1}, c.ds, c.dO);
    NodeValue sum = c.subtract ? F->createSub("sum", sumTy, l, r)->getResult()
                               : F->createAdd("sum", sumTy, l, r)->getResult();
    auto *out = F->createSave("out", doubling("copy", sum));
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<int8_t>();
    auto Y = bindings.allocate(y)->getHandle<int8_t>();
    for (dim_t i = 0; i < n; ++i) {
      X.raw(i) = int8_t(int(i / 256) - 128);
      Y.raw(i) = int8_t(int(i % 256) - 128);
    }
    bindings.allocate(out->getPlaceholder());
    InspectingCPUBackend backend;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    const std::string kernel = definitionOf(
        backend.record->afterOptimization, "libjit_stacked_kernel");
    ASSERT_FALSE(kernel.empty()) << backend.record->afterOptimization;
    // Vector loads only: no scalar loop beside the vector one.
    EXPECT_NE(kernel.find("load <"), std::string::npos) << kernel;
    EXPECT_EQ(kernel.find("load i8,"), std::string::npos) << kernel;
    auto Out = bindings.get(out->getPlaceholder())->getHandle<int8_t>();
    size_t bad = 0;
    for (dim_t i = 0; i < n; ++i) {
      const double a = double(c.ls) * (int(X.raw(i)) - c.lo);
      const double b = double(c.rs) * (int(Y.raw(i)) - c.ro);
      const double v = std::round((c.subtract ? a - b : a + b) / c.ds) + c.dO;
      const int want = int(std::min(127.0, std::max(-128.0, v)));
      if (Out.raw(i) != want && bad++ < 8) {
        ADD_FAILURE() << int(X.raw(i)) << (c.subtract ? " - " : " + ")
                      << int(Y.raw(i)) << ": " << int(Out.raw(i))
                      << ", wanted " << want;
      }
    }
    EXPECT_EQ(bad, 0u);
  }
}

// The vector loop of an int8 quantize gives what QuantizeLinear defines:
// the quotient rounded, ties to even, then the offset, saturated; a NaN
// gives the code of 0 (the offset saturated). Quarters from -300 to 300
// under scales of one and a half, with offsets at both ends, and the
// infinities.
TEST(LLVMFusedLoops, QuantizeLoopsRoundTiesToEvenAndSaturate) {
  struct Case {
    float scale;
    int32_t offset;
  };
  const Case cases[] = {{1.0f, 0}, {0.5f, -128}, {1.0f, 127}, {0.5f, 3}};
  const dim_t n = 2408;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    Module M;
    Function *F = M.createFunction("main");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false);
    TypeRef ty = M.uniqueType(ElemKind::Int8QTy, {n}, c.scale, c.offset);
    auto *out = F->createSave("out", F->createQuantize("q", x, ty));
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<float>();
    for (dim_t i = 0; i + 8 < n; ++i) {
      X.raw(i) = -300.0f + 0.25f * float(i);
    }
    const float ends[] = {NAN,       INFINITY, -INFINITY, -NAN,
                          1e30f,     -1e30f,   -0.0f,     NAN};
    for (dim_t i = 0; i < 8; ++i) {
      X.raw(n - 8 + i) = ends[i];
    }
    bindings.allocate(out->getPlaceholder());
    compileAndRun(F, bindings);
    auto Out = bindings.get(out->getPlaceholder())->getHandle<int8_t>();
    size_t bad = 0;
    for (dim_t i = 0; i < n; ++i) {
      const double q = double(X.raw(i)) / double(c.scale);
      const double v = std::isnan(q) ? double(c.offset)
                                     : std::nearbyint(q) + double(c.offset);
      const int want = int(std::min(127.0, std::max(-128.0, v)));
      if (int(Out.raw(i)) != want && bad++ < 8) {
        ADD_FAILURE() << X.raw(i) << ": " << int(Out.raw(i)) << ", wanted "
                      << want;
      }
    }
    EXPECT_EQ(bad, 0u);
  }
}

TEST(LLVMFusedLoops, ModuloTakesItsDivisorAsTheIntegerItIs) {
  // 2^24 + 1 is not a float: through a float it would become 2^24.
  const int64_t divisor = (int64_t(1) << 24) + 1;
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::Int64ITy, {4}, "x", false);
  auto *out = F->createSave("out", F->createModulo("mod", x, divisor, true));
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<int64_t>();
  // Within 32 bits: the CPU backend narrows index64 tensors to index32.
  const int64_t inputs[] = {divisor - 1, divisor, -divisor - 5,
                            int64_t(1) << 30};
  for (size_t i = 0; i < 4; ++i) {
    X.raw(i) = inputs[i];
  }
  bindings.allocate(out->getPlaceholder());
  const std::string module = compileAndRun(F, bindings);
  EXPECT_NE(module.find("i64 16777217"), std::string::npos);
  auto Out = bindings.get(out->getPlaceholder())->getHandle<int64_t>();
  for (size_t i = 0; i < 4; ++i) {
    int64_t want = inputs[i] % divisor;
    if (want != 0 && (want > 0) != (divisor > 0)) {
      want += divisor;
    }
    EXPECT_EQ(Out.raw(i), want) << inputs[i];
  }
}

TEST(LLVMFusedLoops, RescaleStoresTheDestinationsKind) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::Int16QTy, {5}, 0.5f, 0, "x", false);
  TypeRef outTy = M.uniqueType(ElemKind::Int16QTy, {5}, 0.25f, 3);
  auto *out =
      F->createSave("out", F->createRescaleQuantized("rescale", x, outTy));
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<int16_t>();
  const int16_t inputs[] = {1000, -1000, 7, 16000, -16000};
  for (size_t i = 0; i < 5; ++i) {
    X.raw(i) = inputs[i];
  }
  bindings.allocate(out->getPlaceholder());
  const std::string module = compileAndRun(F, bindings);
  const std::string kernel = definitionOf(module, "libjit_stacked_kernel");
  EXPECT_NE(kernel.find("store i16"), std::string::npos) << kernel;
  // x * 0.5 / 0.25 + 3, saturated to 16 bits.
  auto Out = bindings.get(out->getPlaceholder())->getHandle<int16_t>();
  for (size_t i = 0; i < 5; ++i) {
    const int32_t want = std::min(32767, std::max(-32768, 2 * inputs[i] + 3));
    EXPECT_EQ(Out.raw(i), want) << inputs[i];
  }
}

//===----------------------------------------------------------------------===//
// The math of element-wise loops
//===----------------------------------------------------------------------===//

float floatOfBits(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof(x));
  return x;
}

/// Every 4099th float of the whole range (NaNs, infinities, denormals and
/// both zeros among them) and the values around each function's edges.
std::vector<float> floatSweep() {
  std::vector<float> xs;
  for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 4099) {
    xs.push_back(floatOfBits(uint32_t(bits)));
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {0.0f, -0.0f, inf, -inf,
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::denorm_min(), FLT_MIN,
                         FLT_MAX, 1.0f, 0.5f,
                         // exp: the last finite result, the first
                         // infinite one, the ends of the denormal results
                         88.72283172607421875f, 88.7228393554688f,
                         -87.3365478515625f, -103.2789306640625f,
                         -103.972084045410156f, -104.0f,
                         // erf: the ends of its two pieces
                         0.84f, 0.83999997f, 3.9999998f, 4.0f, 4.0000005f,
                         1e-20f, 1e-38f};
  for (float e : edges) {
    xs.push_back(e);
    xs.push_back(-e);
  }
  return xs;
}

/// Compiles the unary node that \p make builds over x for the CPU backend,
/// runs it over \p xs and returns the results and the optimized module.
std::vector<float>
runUnary(const std::vector<float> &xs,
         const std::function<NodeValue(Function *, NodeValue)> &make,
         std::string &optimized) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {dim_t(xs.size())}, "x",
                                false);
  auto *out = F->createSave("out", make(F, x));
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < xs.size(); ++i) {
    X.raw(i) = xs[i];
  }
  bindings.allocate(out->getPlaceholder());
  InspectingCPUBackend backend;
  auto compiled = compileFunction(backend, F);
  EXPECT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  if (!compiled) {
    return {};
  }
  EXPECT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  optimized = backend.record->afterOptimization;
  auto Out = bindings.get(out->getPlaceholder())->getHandle<float>();
  std::vector<float> ys(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    ys[i] = Out.raw(i);
  }
  return ys;
}

TEST(LLVMElementMath, MatchesTheCLibraryOverTheWholeFloatRange) {
  // Each result y for x is within ulps * ulp(ref) or abs of the exact value
  // ref (computed in double); an infinite or zero float result must be the
  // float the exact value rounds to; NaN gives NaN. The sigmoid and tanh
  // formulas mirror negative inputs as 1 - s, so their bound is absolute.
  struct Case {
    const char *name;
    std::function<NodeValue(Function *, NodeValue)> make;
    double (*ref)(double);
    double ulps, abs;
  };
  const Case cases[] = {
      {"exp", [](Function *F, NodeValue x) { return F->createExp("e", x); },
       [](double v) { return std::exp(v); }, 2, 0},
      {"erf", [](Function *F, NodeValue x) { return F->createErf("e", x); },
       [](double v) { return std::erf(v); }, 3, 0},
      {"sigmoid",
       [](Function *F, NodeValue x) { return F->createSigmoid("s", x); },
       [](double v) { return 1 / (1 + std::exp(-v)); }, 0, 1.2e-7},
      {"tanh", [](Function *F, NodeValue x) { return F->createTanh("t", x); },
       [](double v) { return std::tanh(v); }, 0, 2.4e-7},
  };
  const std::vector<float> xs = floatSweep();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string optimized;
    const std::vector<float> ys = runUnary(xs, c.make, optimized);
    ASSERT_EQ(ys.size(), xs.size());
    size_t failures = 0;
    for (size_t i = 0; i < xs.size() && failures < 10; ++i) {
      const float x = xs[i], y = ys[i];
      const double ref = c.ref(double(x));
      bool ok;
      if (std::isnan(x)) {
        ok = std::isnan(y);
      } else if (std::isinf(float(ref)) || std::isinf(y)) {
        ok = float(ref) == y;
      } else {
        const double err = std::fabs(double(y) - ref);
        ok = err <= std::max(c.ulps * ulpAt(ref), c.abs);
      }
      if (!ok) {
        ++failures;
        ADD_FAILURE() << c.name << "(" << std::hexfloat << x << ") = " << y
                      << ", exactly " << ref << std::defaultfloat;
      }
    }
  }
}

/// The float whose bits are \p k steps above -0 (negative k: below +0),
/// so that the floats between two are the integers between theirs.
float floatAtStep(int64_t k) {
  return k >= 0 ? floatOfBits(uint32_t(k))
                : floatOfBits(uint32_t(-k) | 0x80000000u);
}
int64_t stepOf(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  return bits & 0x80000000u ? -int64_t(bits & 0x7FFFFFFFu) : int64_t(bits);
}

// x * sigmoid(x) in either order is within 3 ulp of the exact value
// relative to itself over each range, denormal results (x below about -87)
// in units of the smallest denormal: x times a denormal sigmoid(x), itself
// rounded, was off by up to half the result there. Below -110 the result
// rounds to -0; +inf gives +inf, and -inf and NaN a NaN, as the product of
// the two functions does.
TEST(LLVMElementMath, SiluIsAccurateRelativeToItsResult) {
  struct Range {
    const char *what;
    float lo, hi;
  };
  const Range ranges[] = {
      {"denormal inputs", -FLT_MIN, FLT_MIN},
      {"tiny", -1e-20f, 1e-20f},
      {"around 0", -4.0f, 4.0f},
      {"the minimum and the tail", -87.0f, -1.0f},
      {"large positive", 4.0f, FLT_MAX},
      {"denormal results", -110.0f, -87.0f},
      {"results that round to -0", -FLT_MAX, -110.0f},
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> xs = {0.0f, -0.0f, inf, -inf,
                           std::numeric_limits<float>::quiet_NaN(), -87.5f,
                           -103.5f, -108.0f, -109.99999f, -110.0f};
  for (const Range &r : ranges) {
    const int64_t lo = stepOf(r.lo), hi = stepOf(r.hi);
    const int64_t count = 3000;
    for (int64_t k = 0; k <= count; ++k) {
      xs.push_back(floatAtStep(lo + (hi - lo) * k / count));
    }
  }
  const std::function<NodeValue(Function *, NodeValue)> orders[] = {
      [](Function *F, NodeValue x) {
        return F->createMul("m", x, F->createSigmoid("s", x));
      },
      [](Function *F, NodeValue x) {
        return F->createMul("m", F->createSigmoid("s", x), x);
      },
  };
  for (size_t order = 0; order < 2; ++order) {
    SCOPED_TRACE(order ? "sigmoid(x) * x" : "x * sigmoid(x)");
    std::string optimized;
    const std::vector<float> ys = runUnary(xs, orders[order], optimized);
    ASSERT_EQ(ys.size(), xs.size());
    size_t failures = 0;
    for (size_t i = 0; i < xs.size() && failures < 10; ++i) {
      const float x = xs[i], y = ys[i];
      const double v = double(x);
      // x e^x / (1 + e^x) below 0, where e^x does not overflow.
      const double ref =
          v >= 0 ? v / (1 + std::exp(-v)) : v * std::exp(v) / (1 + std::exp(v));
      bool ok;
      if (std::isnan(x) || x == -inf) {
        ok = std::isnan(y);
      } else if (std::isinf(float(ref)) || float(ref) == 0) {
        ok = y == float(ref);
      } else {
        ok = std::fabs(double(y) - ref) <= 3 * ulpAt(ref);
      }
      if (!ok) {
        ++failures;
        ADD_FAILURE() << "silu(" << std::hexfloat << x << ") = " << y
                      << ", exactly " << ref << std::defaultfloat << " ("
                      << (double(y) - ref) / ulpAt(ref) << " ulp)";
      }
    }
  }
}

TEST(LLVMElementMath, LoopsOverTheMathAreVectorizedWithoutLibraryCalls) {
  struct Case {
    const char *name;
    std::function<NodeValue(Function *, NodeValue)> make;
    const char *libraryCall;
  };
  const Case cases[] = {
      {"exp", [](Function *F, NodeValue x) { return F->createExp("e", x); },
       "@expf"},
      {"erf", [](Function *F, NodeValue x) { return F->createErf("e", x); },
       "@erff"},
      {"sigmoid",
       [](Function *F, NodeValue x) { return F->createSigmoid("s", x); },
       "@expf"},
      {"tanh", [](Function *F, NodeValue x) { return F->createTanh("t", x); },
       "@expf"},
      {"silu",
       [](Function *F, NodeValue x) {
         return F->createMul("m", x, F->createSigmoid("s", x));
       },
       "@expf"},
  };
  const std::vector<float> xs(1000, 0.5f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string optimized;
    runUnary(xs, c.make, optimized);
    EXPECT_EQ(optimized.find(c.libraryCall), std::string::npos) << optimized;
    EXPECT_NE(optimized.find("<8 x float>"), std::string::npos) << optimized;
  }
}

TEST(LLVMElementMath, PowByAConstantSmallIntegerMultiplies) {
  // The exponent tensor, what the power should be, and whether it is done by
  // multiplications (else by powf, element by element).
  struct Case {
    const char *what;
    std::vector<float> exponents; // one for all elements, or one each
    bool constant;
    bool multiplies;
  };
  const Case cases[] = {
      {"squares", {2}, true, true},
      {"cubes", {3}, true, true},
      {"a negative power", {-2}, true, true},
      {"the power 0, 1 also for NaN and infinity", {0}, true, true},
      {"the largest power multiplied", {16}, true, true},
      {"one more is left to powf", {17}, true, false},
      {"a fraction is left to powf", {2.5f}, true, false},
      {"different exponents are left to powf", {2, 3, 2, 2}, true, false},
      {"an exponent computed at run time", {2}, false, false},
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> xs = {0.0f,  -0.0f, 1.0f,   -1.5f, 3.25f,
                                 1e-3f, 1e20f, -1e-20f, inf,  -inf,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 0.75f};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    const dim_t n = dim_t(xs.size());
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {n}, "x", false);
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<float>();
    for (dim_t i = 0; i < n; ++i) {
      X.raw(i) = xs[i];
    }
    auto exponentAt = [&](dim_t i) {
      return c.exponents[i % c.exponents.size()];
    };
    NodeValue rhs;
    if (c.constant) {
      Constant *E = M.createConstant(ElemKind::FloatTy, {n}, "e");
      auto H = E->getPayloadMutable().getHandle<float>();
      for (dim_t i = 0; i < n; ++i) {
        H.raw(i) = exponentAt(i);
      }
      rhs = E;
    } else {
      auto *E = M.createPlaceholder(ElemKind::FloatTy, {n}, "e", false);
      auto H = bindings.allocate(E)->getHandle<float>();
      for (dim_t i = 0; i < n; ++i) {
        H.raw(i) = exponentAt(i);
      }
      rhs = E;
    }
    auto *out = F->createSave("out", F->createPow("pow", x, rhs));
    bindings.allocate(out->getPlaceholder());
    InspectingCPUBackend backend;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    const std::string &module = backend.record->beforeOptimization;
    EXPECT_EQ(module.find("@libjit_element_powi_kernel_f(") !=
                      std::string::npos &&
                  module.find("call float @libjit_element_pow_kernel_f") ==
                      std::string::npos,
              c.multiplies)
        << module;
    auto Out = bindings.get(out->getPlaceholder())->getHandle<float>();
    for (dim_t i = 0; i < n; ++i) {
      const double ref = std::pow(double(xs[i]), double(exponentAt(i)));
      const float y = Out.raw(i);
      if (std::isnan(ref)) {
        EXPECT_TRUE(std::isnan(y)) << xs[i];
      } else if (std::isinf(float(ref)) || float(ref) == 0) {
        EXPECT_EQ(y, float(ref)) << xs[i];
      } else {
        // Each multiplication rounds once: the error of x^n is at most |n|
        // ulp (powf's is below 1).
        EXPECT_LE(std::fabs(double(y) - ref),
                  std::max(1.0, std::fabs(double(exponentAt(i)))) *
                      ulpAt(ref))
            << xs[i];
      }
    }
  }
}

} // namespace
