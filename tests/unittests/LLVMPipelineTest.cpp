// The optimization of a generated module: which symbols stay visible,
// kernel-call specialization, debug instrumentation with its hooks, and
// debug information read back from the object code.

#include "LLVMTestSupport.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Module.h"
#include "llvm/Object/ObjectFile.h"
#include "llvm/Support/DynamicLibrary.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

/// A float NHWC convolution of \p channels channels over a 1x6x6x3 input,
/// saved; the filter and the input are fixed ramps. It is dilated, so that
/// the CPU backend keeps it on the general kernel (libjit_conv2d_f), whose
/// calls and copies the tests watch.
Placeholder *addConvolution(Module &M, Function *F, Placeholder *input,
                            const std::string &name, dim_t channels) {
  auto *filter = M.createConstant(ElemKind::FloatTy, {channels, 3, 3, 3},
                                  name + "_w");
  auto *bias = M.createConstant(ElemKind::FloatTy, {channels}, name + "_b");
  auto W = filter->getPayloadMutable().getHandle<float>();
  for (size_t i = 0; i < W.size(); ++i) {
    W.raw(i) = float(int(i % 7) - 3) * 0.125f;
  }
  bias->getPayloadMutable().getHandle<float>().clear(0.5f);
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 6, 6, channels});
  auto *conv = F->createConv(name, input, filter, bias, outTy, {3, 3}, {1, 1},
                             {2, 2, 2, 2}, 1, {2, 2}, NHWC);
  return F->createSave(name + "_save", conv)->getPlaceholder();
}

/// A network of convolutions of the given channel counts over one input.
struct ConvNetwork {
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *input = M.createPlaceholder(ElemKind::FloatTy, {1, 6, 6, 3},
                                           "input", false);
  std::vector<Placeholder *> outputs;

  explicit ConvNetwork(std::vector<dim_t> channels) {
    for (size_t i = 0; i < channels.size(); ++i) {
      outputs.push_back(
          addConvolution(M, F, input, "conv" + std::to_string(i), channels[i]));
    }
  }

  /// Compiles and runs on \p backend; the outputs.
  std::vector<Tensor> run(Backend &backend) {
    auto compiled = compileFunction(backend, F);
    EXPECT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    PlaceholderBindings bindings;
    auto in = bindings.allocate(input)->getHandle<float>();
    for (size_t i = 0; i < in.size(); ++i) {
      in.raw(i) = float(i % 11) * 0.25f - 1.0f;
    }
    for (Placeholder *PH : outputs) {
      bindings.allocate(PH);
    }
    std::vector<Tensor> results;
    if (compiled) {
      EXPECT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
      for (Placeholder *PH : outputs) {
        results.push_back(bindings.get(PH)->clone());
      }
    }
    return results;
  }
};

//===----------------------------------------------------------------------===//
// Visibility and the pipeline
//===----------------------------------------------------------------------===//

TEST(LLVMPipeline, OnlyNamesOutsideTheLibraryStayVisible) {
  struct Case {
    const char *name;
    bool preserved;
  };
  const Case cases[] = {
      {"", false},
      {"abc", true},
      // Short names are preserved whatever they are.
      {"libjit", true},
      {"libjit_", false},
      {"libjit_element_add_kernel_f", false},
      {"jitmain", true},
      {"tarq_user", true},
  };
  CPUBackend backend;
  Module M;
  IRFunction IR(M.createFunction("f"));
  AllocationsInfo info;
  std::unique_ptr<LLVMIRGen> gen = backend.createIRGen(&IR, info);
  llvm::LLVMContext ctx;
  llvm::Module mod("m", ctx);
  for (const Case &c : cases) {
    auto *G = new llvm::GlobalVariable(mod, llvm::Type::getInt32Ty(ctx), false,
                                       llvm::GlobalValue::ExternalLinkage,
                                       llvm::ConstantInt::get(
                                           llvm::Type::getInt32Ty(ctx), 0),
                                       c.name);
    EXPECT_EQ(gen->preserveSymbol(*G), c.preserved) << c.name;
  }
}

/// A generator ready to optimize, with \p ir (functions over the kernel
/// library's module) parsed into its module.
class PipelineFixture : public ::testing::Test {
protected:
  void SetUp() override {
    gen = backend.createIRGen(&IR, info);
    ASSERT_FALSE(ERR_TO_BOOL(gen->initTargetMachine(backend.getOptions())));
    ASSERT_FALSE(ERR_TO_BOOL(gen->initCodeGen()));
  }

  /// Adds the function \p name calling printf, and optimizes the module.
  std::string optimizeWithPrintf() {
    llvm::Module &mod = gen->getModule();
    llvm::LLVMContext &ctx = mod.getContext();
    llvm::FunctionCallee printfFn = mod.getOrInsertFunction(
        "printf", llvm::FunctionType::get(llvm::Type::getInt32Ty(ctx),
                                          {llvm::Type::getInt8PtrTy(ctx)},
                                          true));
    auto *F = llvm::Function::Create(
        llvm::FunctionType::get(llvm::Type::getVoidTy(ctx), false),
        llvm::Function::ExternalLinkage, "tarq_hello", &mod);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(ctx, "entry", F));
    b.CreateCall(printfFn, {b.CreateGlobalStringPtr("hello\n")});
    b.CreateRetVoid();
    gen->optimizeLLVMModule(&mod, gen->getTargetMachine());
    std::string text;
    llvm::raw_string_ostream os(text);
    mod.print(os, nullptr);
    return os.str();
  }

  Module M;
  IRFunction IR{M.createFunction("f")};
  AllocationsInfo info;
  CPUBackend backend;
  std::unique_ptr<LLVMIRGen> gen;
};

TEST_F(PipelineFixture, TheLibraryShrinksToWhatIsCalledAndPrintfStays) {
  const std::string text = optimizeWithPrintf();
  // Calls of printf are not turned into puts.
  const std::string hello = definitionOf(text, "tarq_hello");
  EXPECT_NE(hello.find("@printf("), std::string::npos) << hello;
  EXPECT_EQ(text.find("@puts"), std::string::npos);
  // The declaration stays (with the attributes the library's build gave
  // it); no kernel is left.
  const size_t declaration = text.find("@printf(i8*");
  ASSERT_NE(declaration, std::string::npos);
  const size_t line = text.rfind('\n', declaration);
  EXPECT_EQ(text.compare(line + 1, 8, "declare "), 0)
      << text.substr(line + 1, declaration - line);
  EXPECT_EQ(text.find("define internal float @libjit_element_add_kernel_f"),
            std::string::npos);
  EXPECT_EQ(countOf(text, "\ndefine "), 1u);
  // Every definition keeps its frame pointer.
  EXPECT_NE(text.find("\"no-frame-pointer-elim\"=\"true\""), std::string::npos);
}

TEST(LLVMPipeline, TheEntryFunctionIsInlinedIntoJitmain) {
  ConvNetwork net({4});
  InspectingCPUBackend backend;
  net.run(backend);
  const std::string &before = backend.record->beforeOptimization;
  const std::string &after = backend.record->afterOptimization;
  EXPECT_NE(before.find("define internal i32 @main("), std::string::npos);
  EXPECT_EQ(after.find("@main("), std::string::npos);
  EXPECT_NE(after.find("define i32 @jitmain("), std::string::npos);
}

//===----------------------------------------------------------------------===//
// Specialization
//===----------------------------------------------------------------------===//

/// The parameter list of the first definition naming \p name.
std::string parametersOf(const std::string &module, llvm::StringRef name) {
  const std::string def = definitionOf(module, name);
  const size_t open = def.find('('), close = def.find(')');
  return open == std::string::npos ? "" : def.substr(open + 1, close - open - 1);
}

TEST(LLVMSpecialization, ConstantArgumentsBecomeTheKernelsOwnCopy) {
  struct Case {
    const char *what;
    std::vector<dim_t> channels;
    size_t clones;
  };
  const Case cases[] = {
      {"one convolution", {4}, 1},
      {"two convolutions of one shape share their copy", {4, 4}, 1},
      {"two shapes, two copies", {4, 8}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConvNetwork net(c.channels);
    InspectingCPUBackend backend;
    net.run(backend);
    const std::string &after = backend.record->afterOptimization;
    size_t defs = countOf(after, "define internal fastcc void @libjit_conv2d_f_") +
                  countOf(after, "define internal void @libjit_conv2d_f_");
    EXPECT_EQ(defs, c.clones) << after;
    // The copy takes the four buffers only: the dimension arrays, window,
    // group and activation are its constants.
    const std::string params = parametersOf(after, "libjit_conv2d_f_");
    EXPECT_EQ(countOf(params, "float*"), 4u) << params;
    EXPECT_EQ(countOf(params, ","), 3u) << params;
  }
}

TEST(LLVMSpecialization, TheCopiesComputeWhatTheGeneralKernelComputes) {
  ConvNetwork net({4, 8});
  InspectingCPUBackend backend;
  std::vector<Tensor> specialized = net.run(backend);
  ScopedOption off("jit-specialize", "false");
  ConvNetwork plain({4, 8});
  InspectingCPUBackend plainBackend;
  std::vector<Tensor> general = plain.run(plainBackend);
  EXPECT_EQ(plainBackend.record->afterOptimization.find("_specialized"),
            std::string::npos);
  // The library's float relaxations allow another order of the sums in
  // each build of the kernel: within 1e-5.
  ASSERT_EQ(general.size(), specialized.size());
  for (size_t o = 0; o < general.size(); ++o) {
    auto A = specialized[o].getHandle<float>();
    auto B = general[o].getHandle<float>();
    for (size_t i = 0; i < A.size(); ++i) {
      EXPECT_NEAR(A.raw(i), B.raw(i), 1e-5 * std::max(1.0f, std::fabs(B.raw(i))));
    }
  }
}

TEST(LLVMSpecialization, CopiesAreNumberedInTheOrderTheyAreMade) {
  ConvNetwork net({4, 8});
  InspectingCPUBackend backend;
  net.run(backend);
  const std::string &after = backend.record->afterOptimization;
  // Every kernel call of the entry function has its copy, numbered from 0.
  EXPECT_NE(after.find("_0_specialized"), std::string::npos);
  EXPECT_NE(after.find("_1_specialized"), std::string::npos);
}

//===----------------------------------------------------------------------===//
// Debug instrumentation
//===----------------------------------------------------------------------===//

/// What the hooks of the instrumentation tests saw, in order.
struct HookCall {
  const char *hook;
  std::vector<const void *> args;
};
std::mutex hookLock;
std::vector<HookCall> hookCalls;

// The specialized convolution's arguments when the hooks are inserted: the
// output, input, filter and bias buffers and the (constant) activation
// arguments.
extern "C" void tarq_test_before(float *a, float *b, float *c, float *d,
                                 float *e) {
  std::lock_guard<std::mutex> guard(hookLock);
  hookCalls.push_back({"before", {a, b, c, d, e}});
}
extern "C" void tarq_test_after(float *a, float *b, float *c, float *d,
                                float *e) {
  std::lock_guard<std::mutex> guard(hookLock);
  hookCalls.push_back({"after", {a, b, c, d, e}});
}

/// Declares the two hooks in the generated module and makes them
/// resolvable in this process.
void declareHooks(LLVMIRGen &gen) {
  llvm::sys::DynamicLibrary::AddSymbol("tarq_test_before",
                                       (void *)&tarq_test_before);
  llvm::sys::DynamicLibrary::AddSymbol("tarq_test_after",
                                       (void *)&tarq_test_after);
  llvm::LLVMContext &ctx = gen.getLLVMContext();
  llvm::Type *f = llvm::Type::getFloatPtrTy(ctx);
  auto *FT = llvm::FunctionType::get(llvm::Type::getVoidTy(ctx),
                                     {f, f, f, f, f}, false);
  for (const char *name : {"tarq_test_before", "tarq_test_after"}) {
    gen.getModule().getOrInsertFunction(name, FT);
  }
}

TEST(LLVMInstrumentation, HooksAreCalledAroundEachMatchingCallWithItsArguments) {
  struct Case {
    const char *what;
    const char *request;
  };
  const Case cases[] = {
      {"calls anywhere", "conv2d_f_[0-9]*_specialized:call:tarq_test_before:"
                         "tarq_test_after"},
      {"calls inside main only", "main.conv2d_f_[0-9]*_specialized:call:"
                                 "tarq_test_before:tarq_test_after"},
      // The hooks' own names match: the calls the pass inserts are not
      // instrumented again, so it ends.
      {"hooks that match their own pattern",
       "conv2d|tarq_test:call:tarq_test_before:tarq_test_after"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hookCalls.clear();
    ScopedOption request("llvm-code-debug-trace-instrumentation", c.request);
    ConvNetwork net({4, 8});
    InspectingCPUBackend backend;
    backend.beforeFinish = declareHooks;
    std::vector<Tensor> out = net.run(backend);
    ASSERT_EQ(out.size(), 2u);
    // Two convolutions: before, after, before, after, each pair with the
    // same arguments.
    ASSERT_EQ(hookCalls.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
      EXPECT_STREQ(hookCalls[i].hook, "before");
      EXPECT_STREQ(hookCalls[i + 1].hook, "after");
      EXPECT_EQ(hookCalls[i].args, hookCalls[i + 1].args);
    }
    // Both read the one input, into two outputs.
    EXPECT_EQ(hookCalls[0].args[1], hookCalls[2].args[1]);
    EXPECT_NE(hookCalls[0].args[0], hookCalls[2].args[0]);
  }
}

TEST(LLVMInstrumentation, ABodyPrintsEachValueAndEachCallInAFormatOfItsType) {
  ScopedOption request("llvm-code-debug-trace-instrumentation", "main:body");
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  auto *out = F->createSave("out", F->createTanh("tanh", x));
  InspectingCPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  PlaceholderBindings bindings;
  bindings.allocate(x)->getHandle<float>().clear(0.5f);
  bindings.allocate(out->getPlaceholder());
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Instruction number 0 ,stored value"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Function called libjit_stacked_kernel"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\targ: 0x"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Function exited libjit_stacked_kernel"),
            std::string::npos);
  EXPECT_NEAR(bindings.get(out->getPlaceholder())->getHandle<float>().raw(0),
              std::tanh(0.5f), 1e-6);
}

TEST(LLVMInstrumentation, ARequestTheModuleCannotHonourIsAnErrorOfTheCompile) {
  struct Case {
    const char *what;
    const char *request;
    /// "llvm-debug-trace-print-function-name", or null for printf.
    const char *print;
    std::string message;
  };
  const Case cases[] = {
      {"a before-hook the module lacks", "conv2d:call:tarq_no_such_hook",
       nullptr,
       "Cannot find the hook function \"tarq_no_such_hook\" of the "
       "instrumentation request \"conv2d:call:tarq_no_such_hook\" "
       "(-llvm-code-debug-trace-instrumentation): the module has no function "
       "of that name"},
      {"an after-hook the module lacks", "conv2d:call:none:tarq_no_such_hook",
       nullptr,
       "Cannot find the hook function \"tarq_no_such_hook\" of the "
       "instrumentation request \"conv2d:call:none:tarq_no_such_hook\" "
       "(-llvm-code-debug-trace-instrumentation): the module has no function "
       "of that name"},
      // Once taken as call instrumentation with these hooks.
      {"a kind that is neither body nor call",
       "conv2d:nosuchkind:tarq_test_before:tarq_test_after", nullptr,
       "The instrumentation request "
       "\"conv2d:nosuchkind:tarq_test_before:tarq_test_after\" of "
       "-llvm-code-debug-trace-instrumentation has the kind \"nosuchkind\": "
       "the kinds are body and call"},
      {"a print function the module lacks", "main:body", "tarq_no_such_print",
       "Cannot find the print function \"tarq_no_such_print\" "
       "(-llvm-debug-trace-print-function-name): the module has no function "
       "of that name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedOption request("llvm-code-debug-trace-instrumentation", c.request);
    std::unique_ptr<ScopedOption> print;
    if (c.print) {
      print = std::make_unique<ScopedOption>(
          "llvm-debug-trace-print-function-name", c.print);
    }
    ConvNetwork net({4});
    InspectingCPUBackend backend;
    backend.beforeFinish = declareHooks;
    auto compiled = compileFunction(backend, net.F);
    ASSERT_FALSE(bool(compiled));
    EXPECT_EQ(messageOf(compiled.takeError()), c.message);
  }
}

//===----------------------------------------------------------------------===//
// Debug information
//===----------------------------------------------------------------------===//

/// The object code of the module \p gen finished, made by its target
/// machine.
std::string objectOf(LLVMIRGen &gen) {
  llvm::SmallVector<char, 0> buffer;
  llvm::raw_svector_ostream os(buffer);
  llvm::legacy::PassManager PM;
  gen.getTargetMachine().addPassesToEmitFile(PM, os, nullptr,
                                             llvm::CGFT_ObjectFile, true);
  PM.run(gen.getModule());
  return std::string(buffer.begin(), buffer.end());
}

/// The lines of the line table of \p object, as the listing's file name.
std::vector<uint32_t> linesOf(const std::string &object,
                              std::string &fileName) {
  std::vector<uint32_t> lines;
  auto buffer = llvm::MemoryBuffer::getMemBuffer(object, "object", false);
  auto obj = llvm::object::ObjectFile::createObjectFile(*buffer);
  if (!obj) {
    ADD_FAILURE() << llvm::toString(obj.takeError());
    return lines;
  }
  auto dwarf = llvm::DWARFContext::create(**obj);
  for (const auto &unit : dwarf->compile_units()) {
    const llvm::DWARFDebugLine::LineTable *table =
        dwarf->getLineTableForUnit(unit.get());
    if (!table) {
      continue;
    }
    for (const auto &row : table->Rows) {
      if (row.Line) {
        lines.push_back(row.Line);
      }
    }
    if (!table->Prologue.FileNames.empty()) {
      std::string name;
      table->getFileNameByIndex(
          1, "", llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
          name);
      fileName = name;
    }
  }
  return lines;
}

/// Removes the listing files a test made when it ends.
struct ListingRemover {
  std::vector<std::string> paths;
  ~ListingRemover() {
    for (const std::string &path : paths) {
      if (!path.empty()) {
        llvm::sys::fs::remove(path);
      }
    }
  }
};

TEST(LLVMDebugInfo, TheListingIsTheSourceOfTheLineTable) {
  ScopedOption g("g", "true");
  ListingRemover remover;
  std::vector<std::string> listings;
  for (int i = 0; i < 2; ++i) {
    ConvNetwork net({4});
    InspectingCPUBackend backend;
    auto compiled = compileFunction(backend, net.F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    listings.push_back(backend.record->listingPath);
    remover.paths.push_back(backend.record->listingPath);
  }
  // One listing per module, both still there.
  ASSERT_NE(listings[0], listings[1]);
  for (const std::string &path : listings) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("code {"), std::string::npos) << path;
    EXPECT_NE(text.str().find("convolution"), std::string::npos);
  }

  // The object code's line table points into the listing, at instruction
  // lines after "code {".
  ConvNetwork net({4});
  std::string object;
  struct ObjectGen : InspectingIRGen {
    using InspectingIRGen::InspectingIRGen;
    std::string *object{nullptr};
    void finishCodeGen() override {
      InspectingIRGen::finishCodeGen();
      *object = objectOf(*this);
    }
  };
  struct ObjectBackend : InspectingCPUBackend {
    std::string *object{nullptr};
    std::unique_ptr<LLVMIRGen> createIRGen(const IRFunction *IR,
                                           AllocationsInfo &info) const override {
      auto gen = std::make_unique<ObjectGen>(IR, info, getLibjitBitcode(),
                                             record, beforeFinish);
      gen->object = object;
      return gen;
    }
  } objectBackend;
  objectBackend.object = &object;
  auto compiled = compileFunction(objectBackend, net.F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  remover.paths.push_back(objectBackend.record->listingPath);
  std::string fileName;
  const std::vector<uint32_t> lines = linesOf(object, fileName);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(llvm::sys::path::filename(fileName),
            llvm::sys::path::filename(objectBackend.record->listingPath));
  std::ifstream file(objectBackend.record->listingPath);
  std::vector<std::string> listing;
  for (std::string line; std::getline(file, line);) {
    listing.push_back(line);
  }
  size_t codeLine = 0;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].rfind("code {", 0) == 0) {
      codeLine = i + 1;
    }
  }
  ASSERT_GT(codeLine, 0u);
  for (uint32_t line : lines) {
    EXPECT_GT(line, codeLine);
    EXPECT_LE(line, listing.size());
  }
}

TEST(LLVMDebugInfo, BuffersOfKindsWithoutAScalarTypeAreDescribedByTheirBytes) {
  ScopedOption g("g", "true");
  Module M;
  Function *G = M.createFunction("main");
  IRFunction IR(G);
  IRBuilder B(&IR);
  // A ui8 constant (no LLVM scalar type) described as an 8-bit integer.
  Constant *C = M.createConstant(ElemKind::UInt8QTy, {2, 3}, 0.5f, 3, "table");
  WeightVar *W = B.createWeightVar(C->getOutput().getType(), "table",
                                   WeightVar::MutabilityKind::Constant);
  IR.getVariableMap()[C] = W;
  CPUBackend backend;
  AllocationsInfo info;
  std::unique_ptr<LLVMIRGen> gen = backend.createIRGen(&IR, info);
  ASSERT_FALSE(ERR_TO_BOOL(gen->initTargetMachine(backend.getOptions())));
  ASSERT_FALSE(ERR_TO_BOOL(gen->initCodeGen()));
  info.numberValues(&IR);
  info.allocateWeightVars(&IR);
  info.allocateActivations(&IR);
  info.allocateTensorViews(&IR);
  gen->performCodeGen();
  backend.emitJitMain(*gen);
  gen->finishCodeGen();
  ListingRemover remover{{gen->getDebugListingPath()}};
  ASSERT_FALSE(ERR_TO_BOOL(gen->takeError()));
  std::string text;
  llvm::raw_string_ostream os(text);
  gen->getModule().print(os, nullptr);
  os.flush();
  EXPECT_NE(text.find("name: \"table\""), std::string::npos);
  EXPECT_NE(text.find("name: \"int8\", size: 8"), std::string::npos);
  // Pointers as wide as the data layout's: 64 bits on this host.
  EXPECT_NE(text.find("DW_TAG_pointer_type, baseType:"), std::string::npos);
  EXPECT_NE(text.find("size: 64)"), std::string::npos);
}

TEST(LLVMDebugInfo, WithoutTheOptionTheModuleCarriesNoDebugInformation) {
  ConvNetwork net({4});
  InspectingCPUBackend backend;
  net.run(backend);
  EXPECT_EQ(backend.record->afterOptimization.find("!DI"), std::string::npos);
  EXPECT_EQ(backend.record->afterOptimization.find("llvm.dbg"),
            std::string::npos);
}

} // namespace
