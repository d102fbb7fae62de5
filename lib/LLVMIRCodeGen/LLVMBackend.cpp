/*
 * Turns a graph function into machine code, either for this process through the JIT or as a bundle
 * written to a directory. Both ways first refuse nodes the kernels cannot take, then generate and
 * optimize the IR. The JIT way generates an LLVM module under a compile slot, adds the entry
 * function jitmain, links it and wraps the result with a runtime bundle; constants are collected
 * into that bundle afterwards, when asked for. The bundle way hands each IR function to one saver
 * and produces the output once at the end. Failures travel back as errors, including running out
 * of memory in LLVM.
 */
#include "tarq/LLVMIRCodeGen/LLVMBackend.h"

#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/LLVMIRCodeGen/BundleSaver.h"
#include "tarq/LLVMIRCodeGen/KeptOnUnwind.h"
#include "tarq/LLVMIRCodeGen/LLVMCompiledFunction.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"
#include "tarq/LLVMIRCodeGen/TarqJIT.h"
#include "tarq/Support/Threads.h"

#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/MC/MCSubtargetInfo.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/Host.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace tarq {

LLVMBackend::LLVMBackend() = default;

//===----------------------------------------------------------------------===//
// The host
//===----------------------------------------------------------------------===//

std::string LLVMBackend::getHostTarget() {
  // This is the triple of the running process, not of the installed system: a 32-bit process on a
  // 64-bit machine gets a 32-bit triple, which is what code loaded into it has to match.
  return llvm::sys::getProcessTriple();
}

// Drops an "-avx512" suffix from the CPU name LLVM detects, so "skylake-avx512" becomes "skylake",
// in step with the feature list, which turns those features off. Names without the suffix, such as
// "haswell", pass unchanged.
std::string LLVMBackend::getHostCPU() {
  std::string cpu = llvm::sys::getHostCPUName().str();
  llvm::StringRef name(cpu);
  // The suffix has 7 characters; asking for more than 7 keeps the shortened name from being empty.
  if (name.size() > 7 && name.endswith("-avx512")) {
    return name.drop_back(7).str();
  }
  return cpu;
}

// Spells out each feature LLVM reports with a plus or a minus, so that absent ones are switched
// off explicitly even where the CPU model would imply them. The list is empty when the host's
// features cannot be read.
std::vector<std::string> LLVMBackend::getHostFeatures() {
  std::vector<std::string> features;
  llvm::StringMap<bool> hostFeatures;
  if (!llvm::sys::getHostCPUFeatures(hostFeatures)) {
    return features;
  }
  for (const auto &entry : hostFeatures) {
    // AVX-512 features get a minus even on a machine that has them: a host with avx2 and avx512f
    // yields "+avx2" and "-avx512f".
    const bool enable =
        entry.getValue() && !entry.getKey().startswith("avx512");
    features.push_back((enable ? "+" : "-") + entry.getKey().str());
  }
  return features;
}

//===----------------------------------------------------------------------===//
// Compilation
//===----------------------------------------------------------------------===//

namespace {

/// The layout of a pooling node (or of its gradient), which the pooling
/// kernels read as NHWC whatever it says; -1 for any other node.
int poolLayoutOf(const Node &N) {
  if (const auto *P = llvm::dyn_cast<AvgPoolNode>(&N)) {
    return int(P->getLayout());
  }
  if (const auto *P = llvm::dyn_cast<MaxPoolNode>(&N)) {
    return int(P->getLayout());
  }
  if (const auto *P = llvm::dyn_cast<AvgPoolGradNode>(&N)) {
    return int(P->getLayout());
  }
  if (const auto *P = llvm::dyn_cast<MaxPoolGradNode>(&N)) {
    return int(P->getLayout());
  }
  // The caller tests for a layout of at least 0, so this value lets a node that is no pool through
  // without a layout check.
  return -1;
}

/// Nodes the generator cannot emit are refused before it starts: the
/// kernels of the library are channels-last.
Error checkFunction(const LLVMBackend &backend, const Function &F) {
  // The first node refused ends the walk, so the error names one node even if several are
  // unsupported.
  for (const Node &N : F.getNodes()) {
    if (!backend.isOpSupported(NodeInfo(N))) {
      std::string desc;
      llvm::raw_string_ostream os(desc);
      os << "the " << backend.getBackendName() << " backend does not support "
         << N.getKindName() << " node '" << N.getName() << "' (inputs:";
      for (unsigned i = 0; i < N.getNumInputs(); ++i) {
        os << " " << N.getNthInput(i).getType()->toString();
      }
      os << "; results:";
      for (unsigned i = 0; i < N.getNumResults(); ++i) {
        os << " " << N.getNthResult(i).getType()->toString();
      }
      os << ")";
      return MAKE_ERR(
          ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE,
          "Unsupported node: " + os.str());
    }
    // A supported node can still carry the wrong layout, which is a member of the node and is
    // therefore read from the node itself.
    if (const auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
      if (C->getLayout() != NHWC) {
        return MAKE_ERR(
            ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE,
            "Unsupported node: convolution '" + N.getName().str() +
                "' is not NHWC; the " + backend.getBackendName() +
                " backend runs channels-last convolutions only");
      }
    }
    const int poolLayout = poolLayoutOf(N);
    if (poolLayout >= 0 && poolLayout != int(NHWC)) {
      return MAKE_ERR(
          ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE,
          "Unsupported node: " + std::string(N.getKindName()) + " '" +
              N.getName().str() + "' is not NHWC; the " +
              backend.getBackendName() +
              " backend runs 2-D channels-last pools only");
    }
  }
  return Error::success();
}

} // namespace

Error LLVMBackend::checkRunsInProcess(const llvm::TargetMachine &TM) const {
  const llvm::Triple &target = TM.getTargetTriple();
  const llvm::Triple host(getHostTarget());
  // The architecture alone does not settle the pointer width: an x86-64 target with the x32 ABI
  // has 32-bit pointers and must not be loaded into a 64-bit process.
  const unsigned pointerBits = TM.createDataLayout().getPointerSizeInBits(0);
  const auto refuse = [&](const std::string &why) {
    return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "Cannot run code for the target " + target.str() +
                        " in this process (" + host.str() + "): " + why);
  };
  // Code of another architecture, object format, system or pointer width
  // does not run here; a bundle is the way to that machine.
  if (target.getArch() != host.getArch() ||
      target.getObjectFormat() != host.getObjectFormat() ||
      (target.getOS() != llvm::Triple::UnknownOS &&
       target.getOS() != host.getOS()) ||
      pointerBits != sizeof(void *) * 8) {
    return refuse("it is code for another machine; write a bundle for it "
                  "with -emit-bundle");
  }
  // Instructions of features this machine lacks would stop the run.
  llvm::StringMap<bool> hostFeatures;
  const llvm::MCSubtargetInfo *STI = TM.getMCSubtargetInfo();
  // With no feature list on one of the two sides there is nothing to compare, so the target passes
  // on the strength of the machine check above.
  if (!STI || !llvm::sys::getHostCPUFeatures(hostFeatures)) {
    return Error::success();
  }
  // The host's list names the features of its architecture, which is the
  // target's here; tuning features are not in it. Features whose
  // instructions only intrinsics or assembly reach are left aside: the
  // generated code and the kernels use neither (a CPU model implies some of
  // them, the protection keys of "skylake-avx512" for one).
  static const llvm::StringSet<> intrinsicsOnly = {
      "amx-bf16",  "amx-int8", "amx-tile", "cldemote",    "clflushopt",
      "clwb",      "clzero",   "enqcmd",   "fsgsbase",    "hreset",
      "invpcid",   "kl",       "lwp",      "movdir64b",   "movdiri",
      "mwaitx",    "pconfig",  "pku",      "prefetchwt1", "ptwrite",
      "rdpid",     "rdpru",    "rdrnd",    "rdseed",      "rtm",
      "serialize", "sgx",      "shstk",    "tsxldtrk",    "uintr",
      "waitpkg",   "wbnoinvd", "widekl",   "xsave",       "xsavec",
      "xsaveopt",  "xsaves"};
  std::vector<std::string> missing;
  // Only features the host reports as absent matter. If the host's map has avx2 as false and the
  // target machine is set up for "haswell", checkFeatures("+avx2") holds and avx2 is listed as
  // missing.
  for (const auto &feature : hostFeatures) {
    if (!feature.getValue() && !intrinsicsOnly.count(feature.getKey()) &&
        STI->checkFeatures("+" + feature.getKey().str())) {
      missing.push_back(feature.getKey().str());
    }
  }
  // A StringMap iterates in hash order; sorting keeps the message the same from run to run.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    const std::string cpu = TM.getTargetCPU().str();
    return refuse((cpu.empty() ? std::string("the code")
                               : "the code for the CPU \"" + cpu + "\"") +
                  " with the features asked for uses " +
                  llvm::join(missing, ", ") +
                  ", which this machine does not have");
  }
  return Error::success();
}

Expected<std::unique_ptr<CompiledFunction>>
LLVMBackend::compile(Function *F, const BackendOptions &opts) const {
  RETURN_IF_ERR(checkFunction(*this, *F));
  TraceInfo traceInfo = buildManualTraceInfo(F);
  std::unique_ptr<IRFunction> IR;
  ASSIGN_VALUE_OR_RETURN_ERR(
      IR, tryGenerateAndOptimizeIR(F, *this, shouldShareBuffers()));
  // Instrumentation changes the IR and the trace info together, so it has to come before code is
  // generated from the IR.
  if (opts.autoInstrument) {
    autoInstrument(traceInfo, IR.get());
  }
  std::unique_ptr<CompiledFunction> compiled;
  // Both branches generate the same code. With constants, compileIR takes the IR over and reads
  // them from it; without them, the IR stays owned here and the caller has to supply the constants
  // to the bundle before a run.
  if (opts.collectConstants) {
    ASSIGN_VALUE_OR_RETURN_ERR(compiled, compileIR(std::move(IR)));
  } else {
    ASSIGN_VALUE_OR_RETURN_ERR(compiled, compileIRWithoutConstants(IR.get()));
  }
  compiled->setTraceInfo(std::move(traceInfo));
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

Expected<std::unique_ptr<CompiledFunction>>
LLVMBackend::compileIR(std::unique_ptr<IRFunction> IR) const {
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, compileIRWithoutConstants(IR.get()));
  // The IR is still owned by this method here, so the constants can be read from it after the code
  // has been generated. The check that follows turns constants that are not held into an error
  // instead of returning a function without them.
  compiled->getRuntimeBundle().collectConstants(IR.get());
  RETURN_IF_ERR(
      compiled->getRuntimeBundle().constantsHeldOrError(IR->getName()));
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

namespace {

/// LLVM reports memory it cannot have by throwing std::bad_alloc, which the
/// compile turns into an error, instead of ending the program.
void throwOnLLVMOutOfMemory() {
  // LLVM accepts a single bad-alloc handler per process and asserts on a second one, while
  // compiles may start on several threads; the once flag covers both.
  static std::once_flag installed;
  std::call_once(installed, [] {
    llvm::install_bad_alloc_error_handler(
        [](void *, const char *, bool) { throw std::bad_alloc(); });
  });
}

} // namespace

Expected<std::unique_ptr<CompiledFunction>>
LLVMBackend::compileIRWithoutConstants(IRFunction *IR) const {
  throwOnLLVMOutOfMemory();
  try {
    // The slot is held for the whole of compileInSlot and given back when this scope ends, by a
    // return or by an exception, which limits how many compiles run at once.
    SemaphoreHold slot(llvm::orc::TarqJIT::getCompileSlots());
    return compileInSlot(IR);
  } catch (const std::bad_alloc &) {
    // What the compile held is gone with its frames; what LLVM held in the
    // frames it left is not, but the process goes on.
    const std::string name =
        IR->getGraph() ? IR->getGraph()->getName().str() : std::string("");
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    "Cannot compile the function " + name + " for the " +
                        getBackendName() + " backend: out of memory");
  }
}

Expected<std::unique_ptr<CompiledFunction>>
LLVMBackend::compileInSlot(IRFunction *IR) const {
  // Declared before the generator, which is created with it, so that it is destroyed after the
  // generator.
  AllocationsInfo allocationsInfo;
  KeptOnUnwind<LLVMIRGen> irgen(createIRGen(IR, allocationsInfo));
  RETURN_IF_ERR(irgen->initTargetMachine(options_));
  // This needs the target machine set up just above, and comes before code generation so that a
  // target that cannot run here costs no further work.
  RETURN_IF_ERR(checkRunsInProcess(irgen->getTargetMachine()));
  RETURN_IF_ERR(irgen->initCodeGen());
  irgen->setIRFunction(IR);

  allocationsInfo.numberValues(IR);
  allocationsInfo.allocateWeightVars(IR);
  allocationsInfo.allocateActivations(IR);
  allocationsInfo.allocateTensorViews(IR);
  // Checked before any code is emitted, since the offsets are written into the module as constants
  // by emitJitMain.
  RETURN_IF_ERR(allocationsInfo.checkOffsetsFit());

  irgen->performCodeGen();
  // Must follow performCodeGen, because jitmain calls the function generated there.
  emitJitMain(*irgen);
  // A module with a missing kernel is not optimized.
  RETURN_IF_ERR(irgen->takeError());
  // Kernels of the process's own prebuilt code lose their bodies before
  // the library is read, so that neither they nor what only they call are
  // read from it.
  const std::vector<PrebuiltBinding> prebuilt =
      bindPrebuiltCode(irgen->getModule());
  RETURN_IF_ERR(irgen->materializeKernels());
  // The JIT optimizes and compiles the module in parts at once.
  const bool inParts =
      llvm::orc::TarqJIT::getCompileThreads() > 1 && irgen->canDeferPipeline();
  // Has to be set before finishCodeGen. When deferred, the pipeline runs later on each part,
  // through the callback given to addModuleInParts.
  irgen->setPipelineDeferred(inParts);
  irgen->finishCodeGen();
  RETURN_IF_ERR(irgen->takeError());

  std::unique_ptr<llvm::orc::TarqJIT> created;
  ASSIGN_VALUE_OR_RETURN_ERR(
      created, llvm::orc::TarqJIT::create(irgen->takeTargetMachine()));
  KeptOnUnwind<llvm::orc::TarqJIT> JIT(std::move(created));
  // The kernels that lost their bodies are now only declarations; binding their names to the
  // prebuilt addresses before the lookup of jitmain lets the link resolve them.
  for (const PrebuiltBinding &binding : prebuilt) {
    JIT->bindSymbol(JIT->mangle(binding.first), binding.second);
  }
  std::unique_ptr<llvm::Module> module = irgen->takeModule();
  // The callback below holds this plain pointer; the generator lives until this method returns,
  // which is after the module has been added and linked.
  LLVMIRGen *gen = irgen.get();
  // The module lives in this context, so the JIT takes ownership of the context as well, and the
  // module stays usable once the generator is gone.
  JIT->setContext(irgen->takeLLVMContext());
  RETURN_IF_ERR(inParts ? JIT->addModuleInParts(std::move(module),
                                                [gen](llvm::Module &part,
                                                      llvm::TargetMachine &TM) {
                                                  gen->runPipeline(part, TM);
                                                })
                        : JIT->addModule(std::move(module)));
  // Linking happens here, so that a reference nothing defines is an error of
  // the compilation, not of the first run.
  auto entry = JIT->findSymbol("jitmain");
  if (!entry) {
    return MAKE_ERR(
        ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE,
        "Cannot link the generated code: " +
            takeErrorValue(entry.takeError())->getMessage());
  }

  MemoryAllocator constantWeights("ConstantWeights", 0, 64);
  MemoryAllocator placeholders("Placeholders", 0, 64);
  MemoryAllocator activations("Activations", 0, 64);
  runtime::RuntimeBundle bundle = runtime::RuntimeBundle::create(
      *IR, constantWeights, placeholders, activations);
  std::vector<std::string> errorSites = irgen->getRuntimeErrorSites();
  std::unique_ptr<CompiledFunction> compiled =
      createCompiledFunction(JIT.take(), std::move(bundle));
  // A derived backend may create another kind of compiled function, which then goes without the
  // error sites.
  if (auto *LCF = dynamic_cast<LLVMCompiledFunction *>(compiled.get())) {
    LCF->setRuntimeErrorSites(std::move(errorSites));
  }
  return Expected<std::unique_ptr<CompiledFunction>>(std::move(compiled));
}

// Adds the function the JIT looks up. It takes three base addresses, supplies the offsets array as
// the fourth argument of the generated function and passes that function's result on, so a caller
// needs no knowledge of the offsets.
void LLVMBackend::emitJitMain(LLVMIRGen &irgen) const {
  llvm::LLVMContext &ctx = irgen.getLLVMContext();
  llvm::Type *int8PtrTy = llvm::Type::getInt8PtrTy(ctx);
  // The result of the generated function is returned unconverted, so this width has to equal that
  // of its own return type.
  llvm::Type *resultTy = llvm::Type::getIntNTy(ctx, irgen.getLibjitIntWidth());
  auto *FT = llvm::FunctionType::get(resultTy,
                                     {int8PtrTy, int8PtrTy, int8PtrTy}, false);
  auto *jitmain = llvm::Function::Create(FT, llvm::Function::ExternalLinkage,
                                         "jitmain", &irgen.getModule());
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(ctx, "entry", jitmain));
  llvm::Value *offsets =
      irgen.emitConstOffsetsArray(builder, irgen.getAllocationsInfo());
  llvm::Function *main = irgen.getLLVMFunction();
  // From now on only jitmain needs to reach the generated function; internal linkage lets the
  // optimizer inline it and drop the separate copy.
  main->setLinkage(llvm::GlobalValue::InternalLinkage);
  llvm::Value *result = builder.CreateCall(
      main->getFunctionType(), main,
      {jitmain->getArg(0), jitmain->getArg(1), jitmain->getArg(2), offsets});
  builder.CreateRet(result);
  // Registers the process's file-writing symbols before the link, where references to them from
  // generated code are resolved.
  irgen.generateJITFileWriter();
  irgen.generateFunctionDebugInfo(jitmain);
}

//===----------------------------------------------------------------------===//
// Bundles
//===----------------------------------------------------------------------===//

Expected<std::unique_ptr<BundleSaver>>
LLVMBackend::createBundleSaver(llvm::StringRef outputDir,
                               llvm::StringRef bundleName) const {
  auto saver = std::make_unique<BundleSaver>(*this, outputDir, bundleName);
  RETURN_IF_ERR(saver->init());
  return Expected<std::unique_ptr<BundleSaver>>(std::move(saver));
}

Error LLVMBackend::save(Function *F, llvm::StringRef outputDir,
                        llvm::StringRef bundleName,
                        llvm::StringRef mainEntryName) const {
  return saveFunctions({BundleEntry{mainEntryName.str(), F}}, outputDir,
                       bundleName);
}

Error LLVMBackend::saveFunctions(llvm::ArrayRef<BundleEntry> entries,
                                 llvm::StringRef outputDir,
                                 llvm::StringRef bundleName) const {
  // The saver refers to the IR functions until it is gone.
  std::vector<std::unique_ptr<IRFunction>> saved;
  // Declared after the IR functions, so it is destroyed before them on each way out, early error
  // returns included.
  std::unique_ptr<BundleSaver> saver;
  ASSIGN_VALUE_OR_RETURN_ERR(saver, createBundleSaver(outputDir, bundleName));
  for (const BundleEntry &entry : entries) {
    RETURN_IF_ERR(checkFunction(*this, *entry.func));
    std::unique_ptr<IRFunction> IR;
    ASSIGN_VALUE_OR_RETURN_ERR(
        IR, tryGenerateAndOptimizeIR(entry.func, *this, shouldShareBuffers()));
    // The vector may move its pointers as it grows, but the IR functions themselves stay where
    // they are, so the address given to the saver remains valid.
    saved.push_back(std::move(IR));
    RETURN_IF_ERR(saver->save(entry.name, saved.back().get()));
  }
  // Reached only when each entry has passed its check and been saved; an error in the second of
  // three entries returns before this call.
  return saver->produceBundle();
}

} // namespace tarq
