// The optimization of one generated module: kernel-library definitions
// become internal (so that unused ones are deleted), inline attributes are
// normalized (everything is inlined but the library's out-of-line helpers,
// the shared kernels and the specialized copies), kernel calls are
// specialized and instrumented, and LLVM's level-2 pipeline runs with loop
// vectorization.

#include "tarq/LLVMIRCodeGen/KeptOnUnwind.h"
#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/Transforms/IPO.h"
#include "llvm/Transforms/IPO/Internalize.h"
#include "llvm/Transforms/IPO/PassManagerBuilder.h"
#include "llvm/Support/CommandLine.h"

#include <mutex>

namespace tarq {

namespace {

/// Partial unrolling of loops whose trip counts specialization made
/// constant triples the code after vectorization (and instruction selection
/// time grows faster than that) for a few per cent of run time: it is off
/// unless the command line asks for it. Set once, before any module of the
/// process is optimized.
void defaultToNoPartialUnrolling() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto &options = llvm::cl::getRegisteredOptions();
    for (const char *name : {"unroll-allow-partial", "unroll-runtime"}) {
      auto it = options.find(name);
      if (it != options.end() && it->second->getNumOccurrences() == 0) {
        it->second->addOccurrence(0, name, "false");
      }
    }
  });
}

/// The frame-pointer attributes that survive the rewrite of a function's
/// attributes, in the order they are put back.
constexpr const char *framePointerAttrs[] = {
    "omit-frame-pointer", "frame-pointer", "no-frame-pointer-elim"};
} // namespace

bool LLVMIRGen::preserveSymbol(const llvm::GlobalValue &GV) {
  llvm::StringRef name = GV.getName();
  if (name.empty()) {
    return false;
  }
  if (name.size() < 7) {
    return true;
  }
  return !name.startswith("libjit_");
}

llvm::Attribute::AttrKind LLVMIRGen::getInlinineAttr(const llvm::Function *F) {
  (void)F;
  return llvm::Attribute::AttrKind::None;
}

void LLVMIRGen::populatePassManagerBuilderOptions(
    llvm::PassManagerBuilder &PMB) {
  PMB.OptLevel = 2;
  PMB.SizeLevel = 0;
  PMB.SLPVectorize = false;
  PMB.LoopVectorize = true;
  PMB.Inliner = llvm::createFunctionInliningPass();

}

void LLVMIRGen::updateInlineAttributes(llvm::Module *M) {
  for (llvm::Function &F : *M) {
    if (F.isDeclaration()) {
      continue;
    }
    bool noInline = F.hasFnAttribute(llvm::Attribute::NoInline);
    const bool alwaysInline = F.hasFnAttribute(llvm::Attribute::AlwaysInline);
    llvm::SmallVector<std::pair<const char *, std::string>, 3> framePointer;
    for (const char *attr : framePointerAttrs) {
      if (F.hasFnAttribute(attr)) {
        framePointer.emplace_back(
            attr, F.getFnAttribute(attr).getValueAsString().str());
      }
    }
    const llvm::Attribute::AttrKind override = getInlinineAttr(&F);
    if (override != llvm::Attribute::AttrKind::None) {
      noInline = override == llvm::Attribute::AttrKind::NoInline;
    }
    F.setAttributes(F.getAttributes().removeFnAttributes(F.getContext()));
    for (const auto &attr : framePointer) {
      F.addFnAttr(attr.first, attr.second);
    }
    if (alwaysInline || !noInline) {
      F.addFnAttr(llvm::Attribute::AlwaysInline);
    } else {
      F.addFnAttr(llvm::Attribute::NoInline);
    }
  }
}

void LLVMIRGen::optimizeLLVMModule(llvm::Module *M, llvm::TargetMachine &TM) {
  prepareForPipeline(M, TM);
  if (!pipelineDeferred_) {
    runPipeline(*M, TM);
  }
}

void LLVMIRGen::prepareForPipeline(llvm::Module *M, llvm::TargetMachine &TM) {
  defaultToNoPartialUnrolling();
  llvm::internalizeModule(*M, [this](const llvm::GlobalValue &GV) {
    return GV.isDeclaration() || preserveSymbol(GV);
  });

  for (llvm::Function &F : *M) {
    if (F.getDLLStorageClass() != llvm::GlobalValue::DefaultStorageClass) {
      F.setDLLStorageClass(llvm::GlobalValue::DefaultStorageClass);
      F.setLinkage(llvm::GlobalValue::InternalLinkage);
    }
    // A noinline of the library's own stays (its LIBJIT_OUTLINE helpers:
    // one copy that every caller shares). The library is compiled
    // optimized, so that nothing else carries it.
    if (!F.isDeclaration() && (F.hasLinkOnceLinkage())) {
      F.setLinkage(llvm::GlobalValue::InternalLinkage);
    }
  }

  performSpecialization();
  performDebugInstrumentation();

  M->setTargetTriple(llvm::Triple::normalize(TM.getTargetTriple().str()));
  M->setDataLayout(TM.createDataLayout());

  updateInlineAttributes(M);
  for (llvm::Function &F : *M) {
    if (F.isDeclaration()) {
      continue;
    }
    bool hasFramePointerAttr = false;
    for (const char *attr : framePointerAttrs) {
      hasFramePointerAttr |= F.hasFnAttribute(attr);
    }
    if (!hasFramePointerAttr) {
      F.addFnAttr("no-frame-pointer-elim", "true");
    }
  }
  if (llvm::Function *entry = getLLVMFunction()) {
    entry->addFnAttr(llvm::Attribute::AlwaysInline);
  }
  // The library's definitions that nothing calls (most of it, and the
  // originals of the specialized kernels) go before the pipeline, whose
  // first interprocedural passes would otherwise walk them all.
  llvm::legacy::PassManager PM;
  PM.add(llvm::createGlobalDCEPass());
  PM.run(*M);
}

void LLVMIRGen::runPipeline(llvm::Module &module, llvm::TargetMachine &TM) {
  llvm::Module *M = &module;
  llvm::TargetLibraryInfoImpl TLII(llvm::Triple(M->getTargetTriple()));
  llvm::LibFunc printfFunc;
  if (TLII.getLibFunc("printf", printfFunc)) {
    // Calls of printf stay calls of printf (never puts or putchar).
    TLII.setUnavailable(printfFunc);
  }
  // The pass managers hold the passes' analyses of the module.
  KeptOnUnwind<llvm::legacy::FunctionPassManager> FPM(
      std::make_unique<llvm::legacy::FunctionPassManager>(M));
  KeptOnUnwind<llvm::legacy::PassManager> PM(
      std::make_unique<llvm::legacy::PassManager>());
  KeptOnUnwind<llvm::PassManagerBuilder> PMB(
      std::make_unique<llvm::PassManagerBuilder>());
  populatePassManagerBuilderOptions(*PMB);
  PM->add(new llvm::TargetLibraryInfoWrapperPass(TLII));
  PM->add(llvm::createTargetTransformInfoWrapperPass(TM.getTargetIRAnalysis()));
  FPM->add(
      llvm::createTargetTransformInfoWrapperPass(TM.getTargetIRAnalysis()));
  PMB->populateFunctionPassManager(*FPM);
  PMB->populateModulePassManager(*PM);

  FPM->doInitialization();
  PM->run(*M);
  for (llvm::Function &F : *M) {
    FPM->run(F);
  }
  FPM->doFinalization();
  // The module pipeline runs once: a second run after the backend's hook
  // would double the compile time for code that is optimized already. The
  // hook works on the generator's own module, not on parts split off it.
  if (M == llmodule_.get()) {
    performBackendOptimizations();
  }
}

} // namespace tarq
