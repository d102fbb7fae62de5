// The LLVM backend: its options and host target, its supported operations,
// and what compiling and running refuse with an error (unsupported nodes,
// unknown targets, areas beyond the offsets table, links that fail, bad
// bindings, kernels that report bad run-time data).

#include "AddressSpaceTestSupport.h"
#include "LLVMTestSupport.h"

#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/LLVMIRCodeGen/LLVMBackend.h"
#include "tarq/LLVMIRCodeGen/LLVMCompiledFunction.h"
#include "tarq/LLVMIRCodeGen/TarqJIT.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/Host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

//===----------------------------------------------------------------------===//
// Options and the host
//===----------------------------------------------------------------------===//

TEST(LLVMBackendOptions, TheDefaultsWithoutOptions) {
  // A default-constructed options object takes its values from the command-line options in force
  // at that moment, so these defaults hold only while no other test has left one of the flags set.
  LLVMBackendOptions opts;
  EXPECT_EQ(opts.getTarget(), "");
  EXPECT_EQ(opts.getArch(), "");
  EXPECT_EQ(opts.getCPU(), "");
  EXPECT_EQ(opts.getABIName(), "");
  // The float ABI is an optional value; the assertion stops the test before the dereference below,
  // which would be undefined on an empty one.
  ASSERT_TRUE(opts.getFloatABI().hasValue());
  EXPECT_EQ(*opts.getFloatABI(), llvm::FloatABI::Default);
  // The large code model assumes nothing about how far apart code and the symbols it uses lie,
  // while the small one needs them within a limited distance. Code run in this process and code
  // linked into a bundle therefore have separate settings, checked one by one.
  EXPECT_EQ(opts.getCodeModel(), llvm::CodeModel::Large);
  EXPECT_EQ(opts.getBundleCodeModel(), llvm::CodeModel::Small);
  EXPECT_EQ(opts.getRelocModel(), llvm::Reloc::Static);
  EXPECT_TRUE(opts.getTargetFeatures().empty());
  EXPECT_EQ(opts.getBundleAPI(), BundleApiType::Static);
}

// The tools list only the options of their categories in -help (the
// linked LLVM registers hundreds): an option of no category is not shown
// even by --help-hidden. Every option of code generation and of the CPU
// backend's targets has a category that the tools can name.
TEST(LLVMBackendOptions, EveryOptionOfTheTargetHasAVisibleCategory) {
  struct Case {
    const char *option;
    // Null stands for the category that "bundle-api" carries. It has no accessor here and is read
    // from the registry once the test runs.
    llvm::cl::OptionCategory *category;
  };
  const Case cases[] = {
      {"target", &getLLVMTargetCat()},   {"mcpu", &getLLVMTargetCat()},
      {"march", &getLLVMTargetCat()},    {"mabi", &getLLVMTargetCat()},
      {"mattr", &getLLVMTargetCat()},    {"target-feature", &getLLVMTargetCat()},
      {"float-abi", &getLLVMTargetCat()}, {"use-cmsis", &getLLVMTargetCat()},
      {"tcm-size", &getLLVMTargetCat()}, {"use-hifi", &getLLVMTargetCat()},
      {"use-fusion", &getLLVMTargetCat()},
      {"cpu-memory", &getLLVMBackendCat()},
      {"llvm-compiler", nullptr},        {"llvm-opt", nullptr},
      {"llvm-compiler-opt", nullptr},    {"bundle-objects", nullptr},
  };
  EXPECT_EQ(getLLVMTargetCat().getName(), "Target Options");
  // This is LLVM's own map, held by reference. Indexing it with an unknown name would insert a
  // null option, which is why a count is asserted before every lookup by name.
  auto &options = llvm::cl::getRegisteredOptions();
  // The bundle options share the category of "bundle-api".
  ASSERT_TRUE(options.count("bundle-api"));
  llvm::cl::OptionCategory *bundleCat = options["bundle-api"]->Categories[0];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(options.count(c.option));
    const llvm::cl::Option *O = options[c.option];
    // Exactly one category, so that looking at index 0 looks at the whole list.
    ASSERT_EQ(O->Categories.size(), 1u);
    EXPECT_EQ(O->Categories[0], c.category ? c.category : bundleCat);
    // LLVM puts an option declared without a category into the general one, so this catches an
    // option whose declaration names none.
    EXPECT_NE(O->Categories[0], &llvm::cl::getGeneralCategory());
  }
  // What the tools do: keep the categories of their list, hide the rest;
  // the help then shows every option above (in a child process, which
  // alone sees the options hidden).
  EXPECT_EXIT(
      {
        llvm::cl::HideUnrelatedOptions(
            {&getLLVMTargetCat(), &getLLVMBackendCat(), bundleCat});
        bool shown = true;
        for (const Case &c : cases) {
          // HideUnrelatedOptions marks whatever lies outside the given categories as hidden and
          // leaves the others as they were. Anything but NotHidden here means that the option's
          // category is missing from the list above; its name goes to stderr, which the failed
          // death test prints.
          if (options[c.option]->getOptionHiddenFlag() != llvm::cl::NotHidden) {
            std::fprintf(stderr, "hidden: %s\n", c.option);
            shown = false;
          }
        }
        std::exit(shown ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LLVMBackendOptions, FeaturesKeepTheirCommandLineOrder) {
  // Both objects set the same list option, and the second value is added behind the first instead
  // of replacing it. The order matters to LLVM, where a later entry overrides an earlier one:
  // "+avx2" followed by "-avx2" leaves AVX2 off.
  ScopedOption features("target-feature", "+avx2");
  ScopedOption more("target-feature", "-fma");
  LLVMBackendOptions opts;
  EXPECT_EQ(opts.getTargetFeatures(),
            std::vector<std::string>({"+avx2", "-fma"}));
}

TEST(LLVMBackendHost, EveryHostFeatureIsNamedOnOrOffAndAVX512IsOff) {
  // The map holds an entry for each feature LLVM can detect on this architecture, with false for
  // those the processor lacks.
  llvm::StringMap<bool> host;
  ASSERT_TRUE(llvm::sys::getHostCPUFeatures(host));
  const std::vector<std::string> features = LLVMBackend::getHostFeatures();
  // Equal sizes mean that features the host lacks are listed as well, since the map counts its
  // false entries too.
  EXPECT_EQ(features.size(), host.size());
  for (const std::string &f : features) {
    ASSERT_TRUE(f[0] == '+' || f[0] == '-') << f;
    const std::string name = f.substr(1);
    ASSERT_TRUE(host.count(name)) << f;
    // A feature the host lacks is turned off, never left to the CPU
    // model; every AVX-512 feature is off.
    const bool on = host.lookup(name) &&
                    llvm::StringRef(name).startswith("avx512") == false;
    EXPECT_EQ(f[0] == '+', on) << f;
  }
  const std::string cpu = LLVMBackend::getHostCPU();
  // Some LLVM processor names, such as skylake-avx512, bring the AVX-512 features with them, so
  // the name must not select by model what the feature list turns off.
  EXPECT_FALSE(llvm::StringRef(cpu).endswith("-avx512")) << cpu;
  EXPECT_EQ(LLVMBackend::getHostTarget(), llvm::sys::getProcessTriple());
}

//===----------------------------------------------------------------------===//
// Supported operations
//===----------------------------------------------------------------------===//

/// Whether the LLVM backends run \p kind over inputs and results of the
/// given types.
bool supports(Kinded::Kind kind, std::vector<Type> in, std::vector<Type> out) {
  CPUBackend backend;
  std::vector<TypeRef> inRefs, outRefs;
  for (const Type &T : in) {
    // The references point into the parameter vectors, which live until the function returns; the
    // query must not keep them longer.
    inRefs.push_back(&T);
  }
  for (const Type &T : out) {
    outRefs.push_back(&T);
  }
  // The qualified call bypasses any override in CPUBackend and asks the shared LLVM backend alone.
  // That is why the table below expects false for CPUMaxSplat, a kind that the CPU backend adds
  // for itself.
  return backend.LLVMBackend::isOpSupported(NodeInfo(kind, inRefs, outRefs));
}

TEST(LLVMBackendSupport, AnswersByKindAndElementKinds) {
  using K = Kinded::Kind;
  // Shapes hardly matter for most rows, so two elements do. The quantized types carry a scale and
  // an offset because a quantized Type cannot be built without them.
  const Type f(ElemKind::FloatTy, {2});
  const Type h(ElemKind::Float16Ty, {2});
  const Type q(ElemKind::Int8QTy, {2}, 0.5f, 0);
  const Type q32(ElemKind::Int32QTy, {2}, 0.25f, 0);
  const Type u8(ElemKind::UInt8QTy, {2}, 0.5f, 0);
  const Type i32(ElemKind::Int32ITy, {2});
  const Type i64(ElemKind::Int64ITy, {2});
  const Type b(ElemKind::BoolTy, {2});
  // The pooling kernels take 4-D NHWC tensors only.
  const Type f4(ElemKind::FloatTy, {1, 2, 2, 1});
  const Type q4(ElemKind::Int8QTy, {1, 2, 2, 1}, 0.5f, 0);
  const Type i64x4(ElemKind::Int64ITy, {1, 2, 2, 1});
  struct Case {
    const char *what;
    K kind;
    std::vector<Type> in, out;
    bool supported;
  };
  // Support belongs to the combination of kinds and not to each kind alone: ScatterData takes
  // index64 indices with i8 data but refuses them with float data, and Gather of index32 data
  // accepts index32 indices but not index64 ones. A new kernel or a removed one changes the answer
  // of its row.
  const Case cases[] = {
      {"index64 Add", K::AddNodeKind, {i64, i64}, {i64}, true},
      {"float16 Add", K::AddNodeKind, {h, h}, {h}, false},
      {"MaxPool with an i8 argmax", K::MaxPoolNodeKind, {f4}, {f4, q4}, false},
      {"MaxPool with an index argmax", K::MaxPoolNodeKind, {f4}, {f4, i64x4},
       true},
      {"MaxPool of rank 1", K::MaxPoolNodeKind, {f}, {f, i64}, false},
      {"quantized convolution, i32 bias", K::ConvolutionNodeKind, {q, q, q32},
       {q}, true},
      {"quantized convolution, float bias", K::ConvolutionNodeKind, {q, q, f},
       {q}, false},
      {"float convolution", K::ConvolutionNodeKind, {f, f, f}, {f}, true},
      {"Quantize to ui8", K::QuantizeNodeKind, {f}, {u8}, false},
      {"Dequantize of ui8", K::DequantizeNodeKind, {u8}, {f}, false},
      {"ConvertTo float to float", K::ConvertToNodeKind, {f}, {f}, false},
      {"ConvertTo bool to index32", K::ConvertToNodeKind, {b}, {i32}, true},
      {"a node without operands", K::AddNodeKind, {}, {}, true},
      {"CmpLT into bool", K::CmpLTNodeKind, {i32, i32}, {b}, true},
      // The answers that follow the kernels the generator calls.
      {"Fmod: no element kernel", K::FmodNodeKind, {f, f}, {f}, false},
      {"CrossEntropyLossGrad: no code", K::CrossEntropyLossGradNodeKind,
       {f, i64, f, f}, {f, i64}, false},
      {"Select on index32: float and i8 kernels only", K::SelectNodeKind,
       {b, i32, i32}, {i32}, false},
      {"Select on float", K::SelectNodeKind, {b, f, f}, {f}, true},
      {"SpaceToDepth on index64", K::SpaceToDepthNodeKind, {i64}, {i64}, true},
      {"Gather of index32 by index64", K::GatherNodeKind, {i32, i64}, {i32},
       false},
      {"Gather of index32 by index32", K::GatherNodeKind, {i32, i32}, {i32},
       true},
      {"GatherRanges of index32 by index64", K::GatherRangesNodeKind,
       {i32, i64}, {i32, i64}, false},
      {"GatherRanges of float by index64", K::GatherRangesNodeKind, {f, i64},
       {f, i64}, true},
      {"float ScatterData by index64", K::ScatterDataNodeKind, {f, i64, f},
       {f}, false},
      {"i8 ScatterData by index64", K::ScatterDataNodeKind, {q, i64, q}, {q},
       true},
      {"Embedding by index32 against the 64-bit kernel", K::EmbeddingNodeKind,
       {f, i32}, {f}, false},
      {"Embedding by index64", K::EmbeddingNodeKind, {f, i64}, {f}, true},
      {"a CPU kind is the CPU backend's", K::CPUMaxSplatNodeKind, {f}, {f},
       false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(supports(c.kind, c.in, c.out), c.supported) << c.what;
  }
}

//===----------------------------------------------------------------------===//
// Errors of compilation
//===----------------------------------------------------------------------===//

TEST(LLVMBackendCompile, AnUnsupportedNodeIsAnErrorThatNamesIt) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {4}, "y", false);
  F->createSave("out", F->createFmod("my_fmod", x, y));
  CPUBackend backend;
  auto compiled = backend.compile(F, BackendOptions());
  ASSERT_FALSE(bool(compiled));
  Error err = compiled.takeError();
  // The code is read by peeking, which leaves the error in place. It has to come first, because
  // messageOf takes the error over by move.
  EXPECT_EQ(err.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE);
  const std::string message = messageOf(std::move(err));
  EXPECT_NE(message.find("Fmod node 'my_fmod'"), std::string::npos) << message;
}

TEST(LLVMBackendCompile, AnUnknownTargetIsAnError) {
  // The option must be set before the backend is constructed, as options objects read the command
  // line when they are made. The scope also puts the old value back, so later tests compile for
  // the host again.
  ScopedOption target("target", "nonsense-unknown-triple");
  CPUBackend backend;
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  F->createSave("out", F->createAdd("add", x, x));
  auto compiled = compileFunction(backend, F);
  ASSERT_FALSE(bool(compiled));
  EXPECT_NE(messageOf(compiled.takeError())
                .find("Cannot create an LLVM target machine for the target "
                      "\"nonsense-unknown-triple\""),
            std::string::npos);
}

// A processor or a feature that the named target does not have is an error
// before any code is made (LLVM would warn and make code without it). The
// features are read as LLVM reads them: with or without a sign, in any
// case, several to an entry.
TEST(LLVMBackendCompile, AProcessorOrFeatureTheTargetLacksIsAnError) {
  struct Case {
    const char *target;
    const char *cpu;
    std::vector<std::string> features;
    /// The error message; empty where the target machine is made.
    std::string message;
  };
  const char *x86 = "x86_64-pc-linux-gnu", *arm = "thumbv7em-none-eabihf";
  // The messages name the target in LLVM's normalized form. The x86 triple already has four parts
  // and stays as it is; the three-part ARM triple gains "unknown" as its operating system, so its
  // text differs from the string passed in.
  const std::string x86Feature = "(-mattr) is not a feature of the target "
                                 "x86_64-pc-linux-gnu",
                    armFeature = "(-mattr) is not a feature of the target "
                                 "thumbv7em-none-unknown-eabihf";
  // A comma-separated entry is split and each piece checked: in "+avx2,-nofeature" the first piece
  // passes and the second is reported without its sign. A lone "+" leaves an empty name, which is
  // reported as the feature "". "dsp" and "avx2" each appear on both targets to show that the
  // lookup is made per target.
  const Case cases[] = {
      {x86, "", {"+avx2", "-fma", "sse4.1"}, ""},
      {x86, "", {"+AVX2,-FMA"}, ""},
      {x86, "haswell", {"-avx2,+fma"}, ""},
      {x86, "", {"+bogusfeature"}, "The feature \"bogusfeature\" " + x86Feature},
      {x86, "", {"+avx2,-nofeature"}, "The feature \"nofeature\" " + x86Feature},
      {x86, "", {"+dsp"}, "The feature \"dsp\" " + x86Feature},
      {x86, "", {"+"}, "The feature \"\" " + x86Feature},
      {arm, "cortex-m7", {"+dsp", "-fp64"}, ""},
      {arm, "cortex-m7", {"+avx2"}, "The feature \"avx2\" " + armFeature},
      {arm, "cortex-m99", {"+dsp"},
       "The CPU \"cortex-m99\" (-mcpu) is not a processor of the target "
       "thumbv7em-none-unknown-eabihf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.cpu + " " +
                 llvm::join(c.features, " "));
    CPUBackend backend;
    // The options are set on the backend object itself, so nothing has to be restored on the
    // command line after a case.
    backend.getOptions().setTarget(c.target);
    backend.getOptions().setCPU(c.cpu);
    backend.getOptions().getTargetFeatures() = c.features;
    AllocationsInfo info;
    // No function is given because the case ends at the target machine: nothing is generated, and
    // only the options passed below decide the outcome.
    std::unique_ptr<LLVMIRGen> gen = backend.createIRGen(nullptr, info);
    // messageOf gives an empty string for success, so one comparison serves both the accepted and
    // the refused rows.
    const std::string message =
        messageOf(gen->initTargetMachine(backend.getOptions()));
    EXPECT_EQ(message, c.message);
  }
}

// A program that the backend's check of the IR refuses ends the compile
// with that error; the process goes on.
TEST(LLVMBackendCompile, AProgramTheBackendRefusesIsAnErrorOfTheCompile) {
  struct Refusing : CPUBackend {
    // It refuses without looking at the IR. The program below is a plain float Add that compiles
    // elsewhere in these tests, so the refusal can come from this check alone.
    bool verify(const IRFunction &) const override { return false; }
  } backend;
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  F->createSave("out", F->createAdd("add", x, x));
  auto compiled = compileFunction(backend, F);
  ASSERT_FALSE(bool(compiled));
  Error err = compiled.takeError();
  EXPECT_EQ(err.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE);
  // The whole text is compared: "main" is the name of the compiled function, and "CPU" is the
  // backend name that the derived struct inherits.
  EXPECT_EQ(messageOf(std::move(err)),
            "Unsupported instruction(s) found after generating IR main for "
            "backend CPU");
}

TEST(LLVMBackendCompile, AreasBeyondTheOffsetsTableAreRefused) {
  // 2^30 floats: 4 GiB of activations, laid out but never allocated.
  Module M;
  Function *G = M.createFunction("main");
  IRFunction IR(G);
  IRBuilder B(&IR);
  // Four bytes for each of 2^30 elements make 2^32 = 4294967296 bytes, one more than the largest
  // unsigned 32-bit number. The shift is on an unsigned value and still fits, as only the byte
  // count passes that limit.
  TypeRef huge = M.uniqueType(ElemKind::FloatTy, {1u << 30});
  B.createAllocActivationInst("huge", huge);
  AllocationsInfo info;
  // The order counts: values get their numbers first, then each area is laid out, then the views
  // into those areas, and the check comes last because it judges the sizes that the layout has
  // added up.
  info.numberValues(&IR);
  info.allocateWeightVars(&IR);
  info.allocateActivations(&IR);
  info.allocateTensorViews(&IR);
  EXPECT_NE(messageOf(info.checkOffsetsFit())
                .find("The activations area needs 4294967296 bytes"),
            std::string::npos);
}

/// Makes jitmain of \p gen call a function that nothing defines.
void callNowhereDefined(LLVMIRGen &gen) {
  llvm::Module &mod = gen.getModule();
  llvm::Function *jitmain = mod.getFunction("jitmain");
  // This only declares the function. A declaration without a use would leave nothing to bind, so
  // the call made below is what turns it into an unresolved reference.
  llvm::FunctionCallee missing = mod.getOrInsertFunction(
      "tarq_nowhere_defined",
      llvm::FunctionType::get(llvm::Type::getVoidTy(mod.getContext()), false));
  // The first insertion point of the entry block lies on the path of every run and before the
  // block's terminator. The optimizer cannot drop a call to an unknown external function, so the
  // reference survives until the link. The module must already contain jitmain with a body when
  // this runs.
  llvm::IRBuilder<> b(&*jitmain->getEntryBlock().getFirstInsertionPt());
  b.CreateCall(missing);
}

/// A float Add of the placeholder x to itself.
void floatAdd(Module &M, Function *F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  F->createSave("out", F->createAdd("add", x, x));
}

TEST(LLVMBackendCompile, AReferenceTheLinkCannotBindIsAnError) {
  Module M;
  Function *F = M.createFunction("main");
  floatAdd(M, F);
  InspectingCPUBackend backend;
  // The hook changes a module that would otherwise compile, so the undefined name is the only
  // reason for the failure.
  backend.beforeFinish = callNowhereDefined;
  auto compiled = compileFunction(backend, F);
  ASSERT_FALSE(bool(compiled));
  const std::string message = messageOf(compiled.takeError());
  EXPECT_NE(message.find("Cannot link the generated code"), std::string::npos)
      << message;
  EXPECT_NE(message.find("tarq_nowhere_defined"), std::string::npos) << message;
}

// What code generation refuses reaches the caller as its message, in one
// line that names the instruction, and not as the text of an error log
// with its return stack.
TEST(LLVMBackendCompile, CodeGenerationRefusalsAreOneLine) {
  struct Case {
    const char *what;
    /// Builds the function to compile.
    std::function<void(Module &, Function *)> build;
    /// Changes the generated module before it is finished, if set.
    std::function<void(LLVMIRGen &)> beforeFinish;
    /// The start and the end of the message.
    std::string start, end;
  };
  // The scales are chosen for their quotient. 1e5 / 1e-5 is 1e10, more than 32 bits can hold, and
  // 1e30 / 1e-30 would be 1e60, beyond the largest float of about 3.4e38, so it becomes infinity.
  auto quantizedAdd = [](float inScale, float outScale) {
    // The scales are captured by value, since the returned function is called after the parameters
    // of the outer one are gone.
    return [=](Module &M, Function *F) {
      auto *x = M.createPlaceholder(ElemKind::Int8QTy, {4}, inScale, 0, "x",
                                    false);
      TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {4}, outScale, 0);
      F->createSave("out", F->createAdd("add", outTy, x, x));
    };
  };
  const Case cases[] = {
      {"a quantized add whose rescale needs more than 32 bits",
       quantizedAdd(1e5f, 1e-5f),
       nullptr,
       "The rescaling factor 1e+10 does not fit a 32-bit multiplier (while "
       "generating code for instruction 'add",
       "' of kind elementadd)"},
      // A rescale computes in float and saturates at such factors.
      {"a quantized add by an infinite factor",
       quantizedAdd(1e30f, 1e-30f),
       nullptr,
       "A rescaling factor must be positive and finite, not inf (while "
       "generating code for instruction 'add",
       "' of kind elementadd)"},
      {"a reference the link cannot bind", floatAdd, callNowhereDefined,
       "Cannot link the generated code: ", "tarq_nowhere_defined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    c.build(M, F);
    // A new backend for each case keeps the hook of one case out of the next; the first two rows
    // set an empty one.
    InspectingCPUBackend backend;
    backend.beforeFinish = c.beforeFinish;
    auto compiled = compileFunction(backend, F);
    ASSERT_FALSE(bool(compiled));
    // The error value is taken out whole, because both its code and its bare message are checked.
    // The value must outlive the string reference made from its message below.
    auto value = takeErrorValue(compiled.takeError());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getErrorCode(),
              ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE);
    llvm::StringRef message = value->getMessage();
    // The expected start stops right after "'add", before the closing quote, so any suffix added
    // to the instruction's name does not matter. The expected end is searched for anywhere after
    // that, since a linker message may go on behind the symbol.
    EXPECT_TRUE(message.startswith(c.start)) << message.str();
    EXPECT_NE(message.find(c.end), llvm::StringRef::npos) << message.str();
    EXPECT_EQ(message.find('\n'), llvm::StringRef::npos) << message.str();
    EXPECT_EQ(message.find("return stack"), llvm::StringRef::npos)
        << message.str();
  }
}

TEST(LLVMBackendCompile, APartedCompilationComputesWhatAWholeOneDoes) {
  // Kernels of several kinds, specialized copies of one kernel, an element
  // loop and a shared kernel, optimized and compiled in parts on four
  // threads and as one module: the same code, so the same bits.
  auto build = [](Module &M, Function *F, Placeholder *&x) {
    x = M.createPlaceholder(ElemKind::FloatTy, {1, 12, 12, 8}, "x", false);
    NodeValue v = x;
    // Each convolution reads x and not the previous result, so the module holds three independent
    // branches that differ in their number of output channels.
    for (dim_t oc : {8, 16, 64}) {
      Constant *W = M.createConstant(ElemKind::FloatTy, {oc, 3, 3, 8}, "w");
      Constant *B = M.createConstant(ElemKind::FloatTy, {oc}, "b");
      auto H = W->getPayloadMutable().getHandle<float>();
      for (size_t i = 0; i < H.size(); ++i) {
        // The weights repeat the nine values from -0.12 to 0.12. The remainder is converted to int
        // before 4 is subtracted; as a size_t, 0 - 4 would wrap to a huge number.
        H.raw(i) = float(int(i % 9) - 4) * 0.03f;
      }
      B->getPayloadMutable().getHandle<float>().clear(0.25f);
      TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 12, 12, oc});
      // A 3x3 kernel with stride 1 and padding 1 keeps the spatial size, (12 + 2 - 3) / 1 + 1 =
      // 12, which is what the output type above must state. The pooling below halves it to 6.
      NodeValue conv = F->createConv("conv", x, W, B, outTy, 3, 1, 1, 1,
                                     {1, 1}, NHWC);
      v = F->createSigmoid("sig", conv);
      F->createSave("s" + std::to_string(oc),
                    F->createMaxPool("pool", v, 2, 2, 0, ElemKind::Int64ITy, NHWC)
                        ->getResult());
    }
  };
  // Entry 0 holds the outputs of the run on one thread and entry 1 those of the run on four.
  std::vector<Tensor> results[2];
  const char *threads[2] = {"1", "4"};
  for (int run = 0; run < 2; ++run) {
    // Set inside the loop, so that each compile sees its own thread count and the previous value
    // is back before the next one.
    ScopedOption option("jit-compile-threads", threads[run]);
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *x = nullptr;
    build(M, F, x);
    CPUBackend backend;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<float>();
    for (size_t i = 0; i < X.size(); ++i) {
      X.raw(i) = float(i % 13) * 0.2f - 1.2f;
    }
    // Every placeholder but the input is an output. Both runs build their module in the same way
    // and so list them in the same order, which lets the results be compared by index.
    for (Placeholder *PH : M.getPlaceholders()) {
      if (PH != x) {
        bindings.allocate(PH);
      }
    }
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    for (Placeholder *PH : M.getPlaceholders()) {
      if (PH != x) {
        // The bindings own the output tensors and end with this iteration, so the results have to
        // be copied out.
        results[run].push_back(bindings.get(PH)->clone());
      }
    }
  }
  // Both counts are asserted before the loop below indexes the vectors; an empty list would
  // otherwise be read past its end.
  ASSERT_EQ(results[0].size(), 3u);
  ASSERT_EQ(results[1].size(), 3u);
  for (size_t o = 0; o < 3; ++o) {
    // Bits are compared without a tolerance. A part optimized differently, for example with other
    // fused or reordered float operations, would show here even if its results were nearly equal.
    EXPECT_TRUE(results[1][o].isBitwiseEqualImpl(results[0][o], true)) << o;
  }
}

TEST(LLVMBackendCompile, AKernelTheLibraryLacksIsAnErrorThatNamesIt) {
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  F->createSave("out", F->createTranspose("t", x, {1, 0}));
  // The library without its transposes.
  struct NoTranspose : InspectingCPUBackend {
    std::unique_ptr<LLVMIRGen> createIRGen(const IRFunction *IR,
                                           AllocationsInfo &info) const override {
      struct Gen : InspectingIRGen {
        using InspectingIRGen::InspectingIRGen;
        // Kernels are asked for by their base name and element kinds. Only the transpose is
        // withheld, and every other request goes on to the real lookup.
        llvm::Function *getFunction(const std::string &name,
                                    llvm::ArrayRef<ElemKind> kinds) override {
          if (name == "transpose") {
            // The error is reported first and null returned after it, so the generator must carry
            // on with a null function until the compile hands the reported error back.
            reportError("Unable to load the function: libjit_transpose_f");
            return nullptr;
          }
          return InspectingIRGen::getFunction(name, kinds);
        }
      };
      // The generator gets the same record and hook members that the inspecting backend carries,
      // so this subclass changes the kernel lookup and nothing else.
      return std::make_unique<Gen>(IR, info, getLibjitBitcode(), record,
                                   beforeFinish);
    }
  } lacking;
  auto compiled = compileFunction(lacking, F);
  ASSERT_FALSE(bool(compiled));
  Error err = compiled.takeError();
  EXPECT_EQ(err.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE);
  const std::string message = messageOf(std::move(err));
  EXPECT_NE(message.find("Unable to load the function: libjit_transpose_f"),
            std::string::npos);
  EXPECT_NE(message.find("instruction 't' of kind transpose"), std::string::npos)
      << message;
}

//===----------------------------------------------------------------------===//
// Errors of execution
//===----------------------------------------------------------------------===//

/// A cross-entropy loss over probabilities [3 x 4] and 64-bit labels.
struct LossNetwork {
  // The module is declared first because the members after it are initialized from it in
  // declaration order. It also owns the function and the placeholders, to which the others are
  // plain pointers.
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *P = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "P", false);
  Placeholder *labels =
      M.createPlaceholder(ElemKind::Int64ITy, {3}, "labels", false);
  Placeholder *out;
  LossNetwork() {
    out = F->createSave("ce", F->createCrossEntropyLoss("loss", P, labels))
              ->getPlaceholder();
  }
};

TEST(LLVMCompiledFunction, ABadLabelIsAnErrorNamingTheInstructionAndTheNextRunWorks) {
  LossNetwork net;
  CPUBackend backend;
  auto compiled = compileFunction(backend, net.F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  PlaceholderBindings bindings;
  // With every probability at 0.25, any valid label adds the same -log(1/4), so the expected loss
  // does not depend on which labels a case uses.
  bindings.allocate(net.P)->getHandle<float>().clear(0.25f);
  bindings.allocate(net.out);
  auto L = bindings.allocate(net.labels)->getHandle<int64_t>();
  struct Case {
    std::vector<int64_t> labels;
    bool valid;
  };
  // With four columns the valid labels are 0 to 3. Label 4 is the first one past the end and -1
  // the last one before the start. The valid row at the end runs after two failures and shows that
  // the same compiled function still works.
  const Case cases[] = {{{0, 1, 3}, true}, {{0, 4, 1}, false},
                        {{-1, 0, 0}, false}, {{3, 3, 3}, true}};
  for (const Case &c : cases) {
    for (size_t i = 0; i < 3; ++i) {
      L.raw(i) = c.labels[i];
    }
    Error err = runOnce(**compiled, bindings);
    // The handle is taken again from the bindings after each run, so the next case writes its
    // labels into the tensor that is bound then.
    L = bindings.get(net.labels)->getHandle<int64_t>();
    if (c.valid) {
      // The loss is a sum over the three rows and not a mean: 3 * 1.3863 is about 4.1589.
      EXPECT_FALSE(ERR_TO_BOOL(std::move(err)));
      // -3 log(1/4).
      EXPECT_NEAR(bindings.get(net.out)->getHandle<float>().raw(0),
                  -3 * std::log(0.25f), 1e-5);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.peekErrorValue()->getErrorCode(),
              ErrorValue::ErrorCode::RUNTIME_ERROR);
    const std::string message = messageOf(std::move(err));
    EXPECT_NE(message.find("Run-time check failed in the kernel "
                           "libjit_cross_entropy_loss_f_"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("(crossentropyloss)"), std::string::npos) << message;
  }
}

TEST(LLVMCompiledFunction, ABindingOfAnotherSizeOrKindIsAnError) {
  LossNetwork net;
  CPUBackend backend;
  auto compiled = compileFunction(backend, net.F);
  ASSERT_TRUE(bool(compiled));
  struct Case {
    const char *what;
    Type labels;
  };
  // Three 64-bit labels take 24 bytes and so do six floats. A check of the byte size alone would
  // let the second row through, so the element kind must be compared too.
  const Case cases[] = {
      {"fewer labels", Type(ElemKind::Int64ITy, {2})},
      {"labels of another kind, same bytes", Type(ElemKind::FloatTy, {6})},
  };
  for (const Case &c : cases) {
    PlaceholderBindings bindings;
    bindings.allocate(net.P)->getHandle<float>().clear(0.25f);
    Tensor *out = bindings.allocate(net.out);
    // A marker that no run could produce: the loss of these probabilities is positive.
    out->getHandle<float>().clear(-7.0f);
    bindings.insert(net.labels, Tensor(c.labels));
    // Zero is a valid label, so if the kernel ran on the first row it would find nothing wrong
    // with the data. The error can only come from comparing the types.
    bindings.get(net.labels)->zero();
    Error err = runOnce(**compiled, bindings);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(messageOf(std::move(err))
                  .find("The tensor bound to placeholder 'labels' is"),
              std::string::npos)
        << c.what;
    // Nothing ran, nothing was written back.
    EXPECT_EQ(bindings.get(net.out)->getHandle<float>().raw(0), -7.0f);
  }
}

TEST(LLVMCompiledFunction, InputsComeBackUnchangedAndUnknownBindingsAreLeftAlone) {
  LossNetwork net;
  CPUBackend backend;
  auto compiled = compileFunction(backend, net.F);
  ASSERT_TRUE(bool(compiled));
  // Created after the compile, so the compiled function has no place for it, although it belongs
  // to the same module and is bound like the rest.
  Placeholder *stranger =
      net.M.createPlaceholder(ElemKind::FloatTy, {2}, "stranger", false);
  PlaceholderBindings bindings;
  auto P = bindings.allocate(net.P)->getHandle<float>();
  for (size_t i = 0; i < P.size(); ++i) {
    P.raw(i) = 0.1f * float(i + 1);
  }
  bindings.allocate(net.labels)->zero();
  bindings.allocate(net.out);
  bindings.allocate(stranger)->getHandle<float>().clear(42.0f);
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  auto back = bindings.get(net.P)->getHandle<float>();
  for (size_t i = 0; i < back.size(); ++i) {
    // Exact equality is meant: the same expression gives the same bits, so any change of the input
    // shows.
    EXPECT_EQ(back.raw(i), 0.1f * float(i + 1));
  }
  EXPECT_EQ(bindings.get(stranger)->getHandle<float>().raw(1), 42.0f);
}

TEST(LLVMCompiledFunction, OnlyWhatTheRunWritesIsCopiedBack) {
  // In this style the child process starts the test binary anew and runs this test again up to the
  // death statement, instead of continuing from a fork of a process that may have other threads.
  // The mapping and the compile below therefore happen in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // P is read, C is read and written in place (C = C + P), out is written.
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *P = M.createPlaceholder(ElemKind::FloatTy, {1024}, "P", false);
  Placeholder *C = M.createPlaceholder(ElemKind::FloatTy, {1024}, "C", false);
  F->createSave("update", F->createAdd("add", C, P), C);
  Placeholder *out =
      F->createSave("twice", F->createMul("mul", P, P))->getPlaceholder();
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  // The input lives on a page of its own that the run may only read, as
  // an input mapped from a file would.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = 1024 * sizeof(float);
  // Rounds up to whole pages, since page protection works on pages. The 4096 bytes stay 4096 with
  // 4 KiB pages and become 16384 with 16 KiB pages.
  const size_t mapped = (bytes + page - 1) / page * page;
  void *memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  float *input = static_cast<float *>(memory);
  for (size_t i = 0; i < 1024; ++i) {
    input[i] = 0.5f * float(i);
  }
  // The protection follows the fill above; any store to the input after this point faults.
  ASSERT_EQ(mprotect(memory, mapped, PROT_READ), 0);
  PlaceholderBindings bindings;
  // The tensor is laid over the mapped memory instead of owning a buffer, so the run meets the
  // protected page itself.
  bindings.insert(P, Tensor(memory, *P->getType(0)));
  auto acc = bindings.allocate(C)->getHandle<float>();
  for (size_t i = 0; i < 1024; ++i) {
    acc.raw(i) = float(i);
  }
  bindings.allocate(out);
  // In a child: a write to the read-only input ends it with SIGSEGV.
  EXPECT_EXIT(
      {
        bool good = !ERR_TO_BOOL(runOnce(**compiled, bindings));
        auto c = bindings.get(C)->getHandle<float>();
        auto o = bindings.get(out)->getHandle<float>();
        for (size_t i = 0; i < 1024 && good; ++i) {
          const float x = 0.5f * float(i);
          // For i = 3, x is 1.5, C must be 4.5 and the product 2.25. All these values, up to 511.5
          // * 511.5 = 261632.25, are exact in a float, so plain equality works. A wrong value ends
          // the child with code 3, distinct from the signal of a forbidden write.
          good = c.raw(i) == float(i) + x && o.raw(i) == x * x &&
                 input[i] == x;
        }
        std::fflush(nullptr);
        std::_Exit(good ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // The bindings still hold a tensor over this memory, so nothing may read P through them from
  // here on.
  munmap(memory, mapped);
}

TEST(LLVMCompiledFunction, TimeStampsComeBackFromTheRun) {
  // Stamps of every instruction (auto-instrumented), or of trace event
  // nodes: each reaches the caller and lies within the run.
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "auto-instrumented" : "trace event nodes");
    Module M;
    Function *F = M.createFunction("main");
    Placeholder *in =
        M.createPlaceholder(ElemKind::FloatTy, {4096}, "in", false);
    F->createSave("out", F->createTanh("tanh", F->createAdd("add", in, in)));
    if (!automatic) {
      // One row for each of the two events; the last argument of each createTraceEvent below
      // selects the row that its time stamp goes to.
      Placeholder *stamps =
          M.createPlaceholder(ElemKind::Int64ITy, {2, 1}, "stamps", false);
      F->createTraceEvent("begin", "B", stamps, 0);
      F->createTraceEvent("end", "E", stamps, 1);
    }
    CPUBackend backend;
    CompilationContext cctx;
    cctx.backendOptions.autoInstrument = automatic;
    // Optimizing and compiling use the same options, so that both agree on whether instructions
    // are instrumented.
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, backend, cctx)));
    auto compiled = backend.compile(F, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    auto bindings = std::make_unique<PlaceholderBindings>();
    // The module's list is read after the compile, so placeholders added on the way are bound as
    // well.
    for (Placeholder *PH : M.getPlaceholders()) {
      bindings->allocate(PH)->zero();
    }
    ExecutionContext context(std::move(bindings));
    // The events are collected here. The context is created at operator level, the level that the
    // loop below counts.
    context.setTraceContext(
        std::make_unique<TraceContext>(TraceEvent::OPERATOR));
    // Taken right before the run and matched by a second reading right after it, from the clock of
    // the trace events, so the two enclose every stamp the run can make.
    const uint64_t before = TraceEvent::now();
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    const uint64_t after = TraceEvent::now();
    size_t stamps = 0;
    for (const TraceEvent &e : context.getTraceContext()->getTraceEvents()) {
      if (e.level != TraceEvent::OPERATOR) {
        continue;
      }
      ++stamps;
      EXPECT_GE(e.timestamp, before) << e.name;
      // An 'X' event is a complete one, with a start and a duration: one that starts at 100 and
      // lasts 20 must end by the second reading, so 120 is compared. Other types mark a single
      // moment and add nothing.
      EXPECT_LE(e.timestamp + (e.type == 'X' ? e.duration : 0), after)
          << e.name;
    }
    // Without this bound the loop would pass when no event came back at all. Two are the least in
    // either mode: the begin and end events, or the stamps of at least two instructions.
    EXPECT_GE(stamps, 2u);
  }
}

//===----------------------------------------------------------------------===//
// Compile threads
//===----------------------------------------------------------------------===//

/// The CPUs the calling thread may run on.
std::vector<int> allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Zero means the calling thread. The fixed-size set covers CPU_SETSIZE processors, and the call
  // fails when the kernel's own mask is larger; the list then stays empty, which the caller
  // asserts against.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    ADD_FAILURE() << "sched_getaffinity failed";
    return cpus;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

/// getCompileThreads on a new thread that may run on the first \p count of
/// \p cpus only (as under taskset); 0 when the affinity cannot be set.
unsigned compileThreadsOn(const std::vector<int> &cpus, size_t count) {
  unsigned threads = 0;
  // Affinity belongs to a thread, so narrowing it on a new one leaves the test's own thread as it
  // was. The join makes the result visible before it is returned.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < count; ++i) {
      // The count must not exceed the size of the list; the test skips such cases before it calls.
      CPU_SET(cpus[i], &set);
    }
    if (sched_setaffinity(0, sizeof(set), &set) == 0) {
      threads = llvm::orc::TarqJIT::getCompileThreads();
    }
  }).join();
  return threads;
}

TEST(LLVMBackendCompile, TheDefaultCompileThreadsAreTheCPUsTheProcessMayUse) {
  const std::vector<int> cpus = allowedCPUs();
  ASSERT_FALSE(cpus.empty());
  struct Case {
    const char *what;
    size_t cpus;
    const char *option;
    unsigned threads;
  };
  // The default is capped: 4 usable processors give 4 threads and 32 give 8. The last row shows
  // that the option wins over the affinity, even with more threads than processors.
  const Case cases[] = {
      {"one CPU", 1, nullptr, 1},
      {"two CPUs", 2, nullptr, 2},
      {"every CPU, up to 8", cpus.size(), nullptr,
       unsigned(std::min<size_t>(8, cpus.size()))},
      {"the option on one CPU", 1, "3", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // On a machine with a single usable processor the two-CPU row cannot be set up.
    if (c.cpus > cpus.size()) {
      continue;
    }
    // Held by pointer so that the option, if there is one, stays set past the block below until
    // the end of the iteration.
    std::unique_ptr<ScopedOption> option;
    if (c.option) {
      option = std::make_unique<ScopedOption>("jit-compile-threads", c.option);
    }
    EXPECT_EQ(compileThreadsOn(cpus, c.cpus), c.threads);
  }
}

/// The outputs of a run of a network of convolutions compiled on
/// \p threads threads ("jit-compile-threads"); empty when it fails.
std::vector<Tensor> runConvolutions(const char *threads) {
  ScopedOption option("jit-compile-threads", threads);
  Module M;
  Function *F = M.createFunction("main");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 8, 8, 4}, "x", false);
  std::vector<Placeholder *> outs;
  for (dim_t oc : {4, 8, 16}) {
    Constant *W = M.createConstant(ElemKind::FloatTy, {oc, 3, 3, 4}, "w");
    Constant *B = M.createConstant(ElemKind::FloatTy, {oc}, "b");
    auto H = W->getPayloadMutable().getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      // Seven repeating weights from -0.15 to 0.15, with the remainder made signed before the
      // subtraction.
      H.raw(i) = float(int(i % 7) - 3) * 0.05f;
    }
    B->getPayloadMutable().getHandle<float>().clear(0.5f);
    TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 8, 8, oc});
    auto *conv =
        F->createConv("conv", x, W, B, outTy, 3, 1, 1, 1, {1, 1}, NHWC);
    // All three saves ask for the same name, so the outputs are kept by pointer in the order they
    // were made, and the results come back in that order.
    outs.push_back(
        F->createSave("s", F->createTanh("tanh", conv))->getPlaceholder());
  }
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  std::vector<Tensor> results;
  if (!compiled) {
    // An error has to be consumed before it is destroyed; the empty result tells the caller of the
    // failure.
    ERR_TO_VOID(compiled.takeError());
    return results;
  }
  PlaceholderBindings bindings;
  auto X = bindings.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = float(i % 11) * 0.2f - 1.0f;
  }
  for (Placeholder *PH : outs) {
    bindings.allocate(PH);
  }
  if (ERR_TO_BOOL(runOnce(**compiled, bindings))) {
    return results;
  }
  for (Placeholder *PH : outs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

/// With no thread to be had, the parts of a module are compiled on the
/// calling thread, into the code a whole compile makes (the same bits).
TEST(LLVMBackendCompile, WithoutThreadsThePartsCompileOnTheCallingThread) {
  // The condition is a constant of the build, so such a build skips the test before any limit is
  // set.
  if (tarq::testing_support::builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  auto child = []() {
    // The limit covers the whole process, which is why this runs in a child. It stands while the
    // parted compile asks for its four threads and is lifted before the single-threaded compile,
    // which then serves as the unhindered reference.
    tarq::testing_support::leaveRoomForNoThread(512u << 20);
    std::vector<Tensor> parted = runConvolutions("4");
    tarq::testing_support::liftAddressSpaceLimit();
    std::vector<Tensor> whole = runConvolutions("1");
    // A failed compile or run gives an empty list, so the sizes are checked first. Two failures
    // would otherwise count as equal outputs.
    bool same = parted.size() == 3 && whole.size() == 3;
    for (size_t i = 0; same && i < 3; ++i) {
      same = parted[i].isBitwiseEqualImpl(whole[i], true);
    }
    tarq::testing_support::finishChild(same, "the outputs differ");
  };
  // The child starts as a new process, without the threads and memory that earlier tests may have
  // left in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

//===----------------------------------------------------------------------===//
// The kernel library in the module
//===----------------------------------------------------------------------===//

/// The library functions that \p module (LLVM IR text) defines.
std::set<std::string> definedLibraryFunctions(const std::string &module) {
  std::set<std::string> names;
  for (llvm::StringRef line : llvm::split(module, '\n')) {
    // Only definitions count; a kernel that is merely declared starts its line with "declare" and
    // is passed over.
    if (!line.startswith("define ")) {
      continue;
    }
    const size_t at = line.find("@libjit_");
    if (at == llvm::StringRef::npos) {
      continue;
    }
    // From "define internal void @libjit_f(float* %0) {" the text after the "@" is kept and then
    // cut at the parenthesis, which leaves "libjit_f". The name is copied into the set, as the
    // references point into the caller's text.
    llvm::StringRef name = line.substr(at + 1);
    names.insert(name.take_until([](char c) { return c == '('; }).str());
  }
  return names;
}

/// A compile reads only the kernels its module calls: the module before its
/// pipeline defines them and none of the hundreds of others the library
/// has.
TEST(LLVMBackendCompile, TheModuleDefinesOnlyTheKernelsItCalls) {
  struct Case {
    const char *what;
    std::function<Node *(Function *, Placeholder *)> build;
    const char *called;
    const char *other;
  };
  const Case cases[] = {
      {"an addition",
       [](Function *F, Placeholder *x) -> Node * {
         return F->createAdd("add", x, x);
       },
       "libjit_element_add_kernel_f", "libjit_element_relu_f"},
      {"a relu",
       [](Function *F, Placeholder *x) -> Node * {
         return F->createRELU("relu", x);
       },
       "libjit_element_relu_f", "libjit_element_add_kernel_f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("main");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {64}, "x", false);
    F->createSave("out", c.build(F, x));
    InspectingCPUBackend backend;
    backend.compileSharedKernels = true;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << messageOf(compiled.takeError());
    // The text is taken before optimization because inlining could remove a kernel's definition
    // and make a called kernel look absent.
    const std::set<std::string> defined =
        definedLibraryFunctions(backend.record->beforeOptimization);
    // The two rows mirror each other: the kernel expected in one is the one ruled out in the
    // other. A misspelled name would therefore fail as missing in its own row instead of passing
    // as absent.
    EXPECT_EQ(defined.count(c.called), 1u);
    EXPECT_EQ(defined.count(c.other), 0u);
    // The i8 form of the addition must be absent even where its float form is present, so kernels
    // are chosen one by one and not by family.
    EXPECT_EQ(defined.count("libjit_element_add_kernel_i8"), 0u);
    // The bound leaves room for helper functions that a kernel calls in turn.
    EXPECT_LT(defined.size(), 10u) << llvm::join(defined, " ");
  }
}

} // namespace
