// The LLVM IR generator: construction, target machine, the kernel library,
// the entry function, values, constants, kernel lookup and calls.

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "libjit/libjit_requantize.h"

#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/LLVMIRCodeGen/LLVMBackend.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/ExecutionEngine/ExecutionEngine.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/MC/MCSubtargetInfo.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

// The kernel library takes the rules of a half by value.
static_assert(libjit_rq::kAwayThenOffset == int(tarq::HalfRule::AwayThenOffset) &&
                  libjit_rq::kEvenThenOffset ==
                      int(tarq::HalfRule::EvenThenOffset) &&
                  libjit_rq::kAwayWithOffset ==
                      int(tarq::HalfRule::AwayWithOffset) &&
                  libjit_rq::kUpThenOffset == int(tarq::HalfRule::UpThenOffset) &&
                  libjit_rq::kEvenWithOffset ==
                      int(tarq::HalfRule::EvenWithOffset),
              "libjit_rq's rules are HalfRule's values");

namespace tarq {

namespace cl = llvm::cl;

namespace {
cl::opt<bool> dumpLLVMIR("dump-llvm-ir",
                         cl::desc("Dump the LLVM-IR of the jitted code"),
                         cl::init(false), cl::cat(getLLVMBackendCat()));
cl::opt<bool>
    dumpLLVMAsm("dump-llvm-asm",
                cl::desc("Dump the textual assembly of the jitted code"),
                cl::init(false), cl::cat(getLLVMBackendCat()));

/// Guards target initialization and target-machine creation.
std::mutex &initTargetMutex() {
  // A function-local static is built on first use, and C++ makes that thread-safe, so the order in
  // which globals are initialized does not matter.
  static std::mutex mutex;
  return mutex;
}
} // namespace

// Besides adding debug information, this makes initCodeGen load the whole kernel library and keeps
// canDeferPipeline from allowing a deferral.
cl::opt<bool> emitDebugInfo("g", cl::desc("Emit debug information for debuggers"),
                            cl::init(false), cl::cat(getLLVMBackendCat()));

// Each generator has its own LLVMContext, so generators on different threads share no LLVM types
// or constants. The target machine and the module are not made here: initTargetMachine has to run
// first, then initCodeGen.
LLVMIRGen::LLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
                     std::string mainEntryName, llvm::StringRef libjitBC)
    : F_(F), ctx_(std::make_unique<llvm::LLVMContext>()),
      allocationsInfo_(allocationsInfo), libjitBC_(libjitBC) {
  setMainEntryName(std::move(mainEntryName));
  // An empty name selects the default that setBundleName puts in its place.
  setBundleName("");
}

LLVMIRGen::LLVMIRGen(const IRFunction *F, AllocationsInfo &allocationsInfo,
                     std::string mainEntryName, llvm::StringRef libjitBC,
                     llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry)
    : LLVMIRGen(F, allocationsInfo, std::move(mainEntryName), libjitBC) {
  objectRegistry_ = objectRegistry;
}

// The context has to go last: an LLVMContext deletes the modules still registered with it, so
// llmodule_ would be left pointing to freed memory and delete it a second time.
LLVMIRGen::~LLVMIRGen() {
  // The builders refer to the module, which refers to the context.
  DIBuilder_.reset();
  builder_.reset();
  instrNumbering_.reset();
  llmodule_.reset();
  TM_.reset();
  ctx_.reset();
}

//===----------------------------------------------------------------------===//
// Faults
//===----------------------------------------------------------------------===//

void LLVMIRGen::reportError(const std::string &message) {
  if (!firstError_.empty()) {
    return;
  }
  firstError_ = message;
  // Outside the generation of an instruction currentInstr_ is null and the message stays as it is.
  if (currentInstr_) {
    firstError_ += " (while generating code for instruction '" +
                   currentInstr_->getName().str() + "' of kind " +
                   Kinded::getKindName(currentInstr_->getKind()) + ")";
  }
}

void LLVMIRGen::reportError(Error err) {
  if (auto value = takeErrorValue(std::move(err))) {
    reportError(value->getMessage());
  }
}

// Hands over the recorded fault and leaves the generator without one, so a second call reports
// success unless something failed in between.
Error LLVMIRGen::takeError() {
  if (firstError_.empty()) {
    return Error::success();
  }
  std::string message = std::move(firstError_);
  // A moved-from string has no specified content, and an empty firstError_ is what stands for no
  // error, so it is cleared explicitly.
  firstError_.clear();
  return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE,
                  message);
}

//===----------------------------------------------------------------------===//
// Names
//===----------------------------------------------------------------------===//

void LLVMIRGen::setMainEntryName(std::string name) {
  mainEntryName_ = name.empty() ? "main" : legalizeName(name);
}

void LLVMIRGen::setBundleName(const std::string &name) {
  bundleName_ = name.empty() ? "bundle" : legalizeName(name);
}

// Adds a name once, keeping the order of first mention. The list is searched from start to end,
// which is fine for a handful of objects.
void LLVMIRGen::addBundleObject(llvm::StringRef name) {
  for (const std::string &known : bundleObjects_) {
    if (known == name) {
      return;
    }
  }
  bundleObjects_.push_back(name.str());
}

std::vector<std::string> LLVMIRGen::getBundleObjects() const {
  std::vector<std::string> objects = bundleObjects_;
  // Names given on the command line come after those added by the code, and are not compared with
  // them for duplicates.
  objects.insert(objects.end(), bundleObjectsOpt.begin(),
                 bundleObjectsOpt.end());
  return objects;
}

std::string LLVMIRGen::getBundleHeaderExtra() const {
  // Without instrumentation the bundle calls neither callback, so declaring them would only ask
  // the user for functions that are not needed.
  if (!hasInstrumentation_) {
    return "";
  }
  static const char *const text = R"(
// -----------------------------------------------------------------------------
// Callback function used for Tarq IR instruction instrumentation:
// - This callback is called by the bundle BEFORE executing each instruction.
// - This callback must be defined by the bundle user application.
// ARGUMENTS:
//   id     - Instruction instance ID.
//   kind   - Instruction kind (type).
//   opInp  - Number of input operands.
//   opOut  - Number of output operands.
//   opAddr - Array with addresses for all operands. The addresses are listed
//            first for the input operands and then for the output operands.
//            The array contains opInp + opOut addresses.
//   opSize - Array with sizes (in bytes) for all operands. The sizes are
//            listed first for the input operands and then for the output
//            operands. The array contains opInp + opOut sizes.
// NOTES:
// - This callback should be used to dump only the input operands since the
//   output operands are not yet computed/written.
// - This callback uses C linkage.
// - The metafile "instrument-ir.info" generated during compile time
//   describes the instrumented instructions.
// -----------------------------------------------------------------------------
void tarq_instrument_before(int id, int kind, int opInp, int opOut, uint8_t **opAddr, int *opSize);

// -----------------------------------------------------------------------------
// Callback function used for Tarq IR instruction instrumentation:
// - This callback is called by the bundle AFTER executing each instruction.
// - This callback must be defined by the bundle user application.
// ARGUMENTS:
//   id     - Instruction instance ID.
//   kind   - Instruction kind (type).
//   opInp  - Number of input operands.
//   opOut  - Number of output operands.
//   opAddr - Array with addresses for all operands. The addresses are listed
//            first for the input operands and then for the output operands.
//            The array contains opInp + opOut addresses.
//   opSize - Array with sizes (in bytes) for all operands. The sizes are
//            listed first for the input operands and then for the output
//            operands. The array contains opInp + opOut sizes.
// NOTES:
// - This callback should be used to dump only the output operands since the
//   input operands might have been overwritten for instructions which work
//   in-place.
// - This callback uses C linkage.
// - The metafile "instrument-ir.info" generated during compile time
//   describes the instrumented instructions.
// -----------------------------------------------------------------------------
void tarq_instrument_after(int id, int kind, int opInp, int opOut, uint8_t **opAddr, int *opSize);
)";
  return text;
}

//===----------------------------------------------------------------------===//
// Target machine and kernel library
//===----------------------------------------------------------------------===//

void LLVMIRGen::initTargetOptions(llvm::TargetOptions &targetOpts,
                                  const LLVMBackendOptions &backendOpts) {
  // Options that were not given are left alone, so that LLVM's own default for the target applies.
  if (backendOpts.getFloatABI().hasValue()) {
    targetOpts.FloatABIType = backendOpts.getFloatABI().getValue();
  }
  if (!backendOpts.getABIName().empty()) {
    targetOpts.MCOptions.ABIName = backendOpts.getABIName();
  }
}

namespace {
/// The member of a subtarget that holds its target's feature table: LLVM 14
/// has no accessor for it, and an explicit instantiation may name a private
/// member.
using FeatureTable = llvm::ArrayRef<llvm::SubtargetFeatureKV>;
using FeatureTableMember = FeatureTable llvm::MCSubtargetInfo::*;
// An empty type that serves as the argument by which the friend function below is found and told
// apart.
struct FeatureTableTag {};
FeatureTableMember featureTableMember(FeatureTableTag);
// Instantiating this template defines the friend function that was declared just above, and that
// function returns the template's argument. Code outside MCSubtargetInfo thereby gets a pointer to
// the member without naming it in an ordinary expression, where access would be refused.
template <FeatureTableMember member> struct FeatureTableAccess {
  friend FeatureTableMember featureTableMember(FeatureTableTag) {
    return member;
  }
};
// The access rules are not applied to the names in an explicit instantiation, so this is the one
// place where the private member can be named. Without this line featureTableMember would be
// declared but not defined.
template struct FeatureTableAccess<&llvm::MCSubtargetInfo::ProcFeatures>;

/// Whether the target of \p STI has the feature \p name.
bool hasFeatureNamed(const llvm::MCSubtargetInfo &STI, llvm::StringRef name) {
  // Applies the member pointer to this subtarget. The comparison below is exact, so the caller has
  // to pass the name in lower case.
  const FeatureTable &table = STI.*featureTableMember(FeatureTableTag());
  return llvm::any_of(table, [&](const llvm::SubtargetFeatureKV &kv) {
    return name == kv.Key;
  });
}

/// An error when \p cpu names no processor of the target, or \p features
/// (each "+f", "-f" or "f", several to an entry separated by commas) a
/// feature it does not have: LLVM would warn for every function it compiles
/// and make code for a generic processor, or without the feature.
Error checkCPUAndFeatureNames(llvm::Triple triple, const std::string &arch,
                              const std::string &cpu,
                              llvm::ArrayRef<std::string> features) {
  if (cpu.empty() && features.empty()) {
    return Error::success();
  }
  std::string lookupError;
  // The lookup may change the triple it is given to fit the architecture. The triple is a by-value
  // parameter, so the caller's stays as it was, while the messages below show the adjusted one.
  const llvm::Target *target =
      llvm::TargetRegistry::lookupTarget(arch, triple, lookupError);
  if (!target) {
    // Selecting the target reports this.
    return Error::success();
  }
  // Made without a CPU or features, so that creating it does not itself trip over the names about
  // to be checked.
  std::unique_ptr<llvm::MCSubtargetInfo> STI(
      target->createMCSubtargetInfo(triple.str(), "", ""));
  if (!STI) {
    return Error::success();
  }
  if (!cpu.empty() && !STI->isCPUStringValid(cpu)) {
    return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                    "The CPU \"" + cpu +
                        "\" (-mcpu) is not a processor of the target " +
                        triple.str());
  }
  for (const std::string &entry : features) {
    llvm::SmallVector<llvm::StringRef, 4> names;
    // An entry such as "+a,-b" gives the names "+a" and "-b"; empty pieces, as from a trailing
    // comma, are dropped.
    llvm::StringRef(entry).split(names, ',', -1, /*KeepEmpty=*/false);
    for (llvm::StringRef name : names) {
      // The sign is cut off for the lookup because the table holds bare names: "+f", "-f" and "f"
      // are all looked up as "f".
      const llvm::StringRef feature =
          name.startswith("+") || name.startswith("-") ? name.drop_front()
                                                       : name;
      // LLVM reads the names in lower case.
      if (!hasFeatureNamed(*STI, feature.lower())) {
        return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                        "The feature \"" + feature.str() +
                            "\" (-mattr) is not a feature of the target " +
                            triple.str());
      }
    }
  }
  return Error::success();
}
} // namespace

// Has to succeed before initCodeGen, which needs the target's data layout. The whole method runs
// under one process-wide mutex, because registering targets changes LLVM's global registry.
Error LLVMIRGen::initTargetMachine(const LLVMBackendOptions &opts) {
  std::lock_guard<std::mutex> guard(initTargetMutex());
  llvm::InitializeAllTargets();
  llvm::InitializeAllTargetMCs();
  llvm::InitializeAllAsmPrinters();
  llvm::InitializeAllAsmParsers();

  llvm::TargetOptions targetOpts;
  initTargetOptions(targetOpts, opts);
  llvm::EngineBuilder builder;
  std::string errorText;
  // The builder keeps a pointer to errorText and writes to it when no target can be selected, so
  // the string has to live until the message below is made.
  builder.setErrorStr(&errorText);
  builder.setCodeModel(opts.getCodeModel());
  builder.setRelocationModel(opts.getRelocModel());
  builder.setTargetOptions(targetOpts);

  llvm::TargetMachine *TM = nullptr;
  // With a target named, the architecture, CPU and features all come from the options. Without
  // one, the CPU and features of the host are used and those of the options are ignored.
  if (!opts.getTarget().empty()) {
    llvm::SmallVector<std::string, 16> features(
        opts.getTargetFeatures().begin(), opts.getTargetFeatures().end());
    // Normalized, as clang does: "thumbv7em-none-eabihf" read by position
    // has no environment, and so no hard-float ABI.
    llvm::Triple triple(llvm::Triple::normalize(opts.getTarget()));
    RETURN_IF_ERR(checkCPUAndFeatureNames(triple, opts.getArch(), opts.getCPU(),
                                          opts.getTargetFeatures()));
    TM = builder.selectTarget(triple, opts.getArch(), opts.getCPU(), features);
  } else {
    std::vector<std::string> hostFeatures = LLVMBackend::getHostFeatures();
    llvm::SmallVector<std::string, 16> features(hostFeatures.begin(),
                                                hostFeatures.end());
    // An empty triple makes LLVM take the triple of the running process.
    TM = builder.selectTarget(llvm::Triple(), opts.getArch(),
                              LLVMBackend::getHostCPU(), features);
  }
  if (!TM) {
    RETURN_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
               "Cannot create an LLVM target machine for the target \"" +
                   opts.getTarget() + "\" (architecture \"" + opts.getArch() +
                   "\", CPU \"" + opts.getCPU() + "\"): " + errorText);
  }
  // selectTarget returns a raw pointer that the caller owns.
  TM_.reset(TM);
  return Error::success();
}

namespace {

/// The kernel library \p library in \p ctx: bitcode lazily unless
/// \p whole (each function's body is read when it is materialized, so that
/// a compile holds only the kernels it keeps), a text module whole.
std::unique_ptr<llvm::Module>
loadKernelLibrary(llvm::StringRef library, llvm::LLVMContext &ctx, bool whole) {
  // The buffer refers to the library's bytes without copying them. A lazily loaded module reads
  // function bodies from them later, so they have to stay in place until materializeKernels is
  // done.
  llvm::MemoryBufferRef buffer(library, "libjit.bc");
  if (llvm::isBitcode(library.bytes_begin(), library.bytes_end())) {
    auto M = llvm::getLazyBitcodeModule(buffer, ctx);
    // An llvm::Error has to be examined before it is destroyed, so failure to open the module and
    // failure to read its bodies are brought together in one value that is checked once.
    llvm::Error err =
        M ? (whole ? (*M)->materializeAll() : llvm::Error::success())
          : M.takeError();
    if (err) {
      llvm::errs() << "LLVMIRGen: " << llvm::toString(std::move(err)) << "\n";
      return nullptr;
    }
    return std::move(*M);
  }
  llvm::SMDiagnostic diag;
  std::unique_ptr<llvm::Module> M = llvm::parseIR(buffer, diag, ctx);
  if (!M) {
    diag.print("LLVMIRGen", llvm::errs());
  }
  return M;
}

/// Adds the global values that \p C refers to (also through constant
/// expressions and aggregates) to \p out, each once.
void addReferences(const llvm::Constant *C,
                   llvm::SmallPtrSetImpl<const llvm::Value *> &seen,
                   std::vector<llvm::GlobalValue *> &out) {
  // Operands that are not constants, such as an argument or another instruction's result, arrive
  // here as null. The seen set also stops the recursion on constants reached by several paths or
  // through a cycle.
  if (!C || !seen.insert(C).second) {
    return;
  }
  // The walk ends at a global value: its own definition may not have been read yet, so it goes on
  // the work list and is scanned after materialize.
  if (auto *G = llvm::dyn_cast<llvm::GlobalValue>(C)) {
    out.push_back(const_cast<llvm::GlobalValue *>(G));
    return;
  }
  for (const llvm::Use &op : C->operands()) {
    addReferences(llvm::dyn_cast<llvm::Constant>(op.get()), seen, out);
  }
}

/// Adds what the definition of \p G refers to.
void addReferencesOf(const llvm::GlobalValue &G,
                     llvm::SmallPtrSetImpl<const llvm::Value *> &seen,
                     std::vector<llvm::GlobalValue *> &out) {
  // A function's own operands are its personality, prefix and prologue; a
  // variable's is its initializer, an alias's its aliasee.
  for (const llvm::Use &op : G.operands()) {
    addReferences(llvm::dyn_cast<llvm::Constant>(op.get()), seen, out);
  }
  // The body has to be materialized by now. A function not read yet shows no blocks, and its
  // callees would be missed.
  if (const auto *F = llvm::dyn_cast<llvm::Function>(&G)) {
    for (const llvm::BasicBlock &BB : *F) {
      for (const llvm::Instruction &I : BB) {
        for (const llvm::Use &op : I.operands()) {
          addReferences(llvm::dyn_cast<llvm::Constant>(op.get()), seen, out);
        }
      }
    }
  }
}

Error libraryError(llvm::Error err) {
  return MAKE_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                  "Unable to load the JIT library: " +
                      llvm::toString(std::move(err)));
}

} // namespace

// Loads the kernel library as the module into which the code is generated, so that kernels and
// generated code can be optimized together. It needs the target machine, and performCodeGen needs
// the module it leaves behind.
Error LLVMIRGen::initCodeGen() {
  RETURN_ERR_IF_NOT(TM_, "The target machine must be set before the kernel "
                         "library is loaded");
  // Debug information is built over the whole library, and debug
  // instrumentation may name any of its functions.
  llmodule_ = loadKernelLibrary(
      libjitBC_, *ctx_, emitDebugInfo || hasDebugInstrumentationRequests());
  if (!llmodule_) {
    RETURN_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
               "Unable to load the JIT library.");
  }
  // The types of these two variables tell how wide size_t and int were when the library was
  // compiled. The getters below dereference them without a check, so a library that lacks either
  // is turned down here.
  if (!llmodule_->getGlobalVariable("libjit_sizeTVar") ||
      !llmodule_->getGlobalVariable("libjit_intVar")) {
    llmodule_.reset();
    RETURN_ERR(ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
               "The kernel library defines no libjit_sizeTVar or "
               "libjit_intVar");
  }
  // Warnings and remarks of the passes that follow are not shown.
  ctx_->setDiagnosticHandlerCallBack(
      [](const llvm::DiagnosticInfo &, void *) {});
  // The target's layout replaces the one in the library, so sizes and alignments are computed for
  // the machine the code is for.
  llmodule_->setDataLayout(TM_->createDataLayout());
  initDebugInfo();
  return Error::success();
}

// Reads the bodies of the kernels that the generated code reaches and turns the other unread ones
// into declarations. It has to run after all calls are generated and before optimization.
Error LLVMIRGen::materializeKernels() {
  llvm::Module &M = *llmodule_;
  // A module parsed from text or loaded whole has no materializer, and everything in it is in
  // memory already.
  if (!M.getMaterializer()) {
    return Error::success();
  }
  // What survives internalization and dead-code elimination: the generated
  // code, the tables, the symbols kept by name, and what they reach.
  std::vector<llvm::GlobalValue *> work;
  llvm::SmallPtrSet<const llvm::Value *, 32> seen;
  for (llvm::GlobalValue &G : M.global_values()) {
    const auto *F = llvm::dyn_cast<llvm::Function>(&G);
    // A kernel still waiting in the bitcode counts as materializable, so a function that has a
    // body and is not materializable is taken as generated code and becomes a root.
    const bool generated = F && !F->isDeclaration() && !F->isMaterializable();
    // Appending linkage belongs to LLVM's special tables, such as the list of global constructors,
    // whose entries have to stay reachable.
    if (generated || G.hasAppendingLinkage() ||
        (!G.isDeclaration() && !G.hasLocalLinkage() && preserveSymbol(G))) {
      if (seen.insert(&G).second) {
        work.push_back(&G);
      }
    }
  }
  while (!work.empty()) {
    llvm::GlobalValue *G = work.back();
    work.pop_back();
    // Read before its references are collected. If the generated code calls a and a calls b, then
    // b is found only once the body of a is there, and is then read on a later turn of the loop.
    if (llvm::Error err = G->materialize()) {
      return libraryError(std::move(err));
    }
    addReferencesOf(*G, seen, work);
  }
  for (llvm::Function &F : M) {
    if (F.isMaterializable()) {
      // Removing the body also takes away the materializable mark; otherwise materializeAll below
      // would read every unused kernel after all.
      F.deleteBody();
      // LLVM does not allow a declaration to be a member of a comdat.
      F.setComdat(nullptr);
    }
  }
  // Reads what is left of the module (its metadata) and lets the reader go.
  if (llvm::Error err = M.materializeAll()) {
    return libraryError(std::move(err));
  }
  return Error::success();
}

// The width is that of the variable's value, not of its address, and its contents are not read. It
// can differ from getTargetSizeTWidth, which goes by the target's pointers.
unsigned LLVMIRGen::getLibjitSizeTWidth() const {
  return llmodule_->getGlobalVariable("libjit_sizeTVar")
      ->getValueType()
      ->getIntegerBitWidth();
}

unsigned LLVMIRGen::getLibjitIntWidth() const {
  return llmodule_->getGlobalVariable("libjit_intVar")
      ->getValueType()
      ->getIntegerBitWidth();
}

unsigned LLVMIRGen::getTargetSizeTWidth() const {
  // getPointerSize counts bytes: 4 gives 32 bits and 8 gives 64.
  return TM_->createDataLayout().getPointerSize(0) * 8;
}

//===----------------------------------------------------------------------===//
// The entry function
//===----------------------------------------------------------------------===//

void LLVMIRGen::performCodeGen() {
  llvm::Type *int8PtrTy = llvm::Type::getInt8PtrTy(*ctx_);
  llvm::Type *int32PtrTy = llvm::Type::getInt32PtrTy(*ctx_);
  llvm::Type *resultTy = llvm::Type::getIntNTy(*ctx_, getLibjitIntWidth());
  // The parameters are the bases of the constants, the mutable weights and the activations, then
  // the table of offsets. loadBaseAddresses reads them by position, so the two have to change
  // together.
  auto *FT = llvm::FunctionType::get(
      resultTy, {int8PtrTy, int8PtrTy, int8PtrTy, int32PtrTy}, false);
  llvmF_ = llvm::Function::Create(FT, llvm::Function::ExternalLinkage, "main",
                                  llmodule_.get());
  emittedLLVMFunctions_.push_back(llvmF_);

  auto *entry = llvm::BasicBlock::Create(*ctx_, "entry", llvmF_);
  builder_ = std::make_unique<llvm::IRBuilder<>>(entry);
  // The return of 0 is made first and all code is inserted in front of it. The block is thus well
  // formed at all times, which emitErrorExit needs to split it, and a run that meets no error
  // falls through to this success value.
  llvm::ReturnInst *ret =
      builder_->CreateRet(llvm::ConstantInt::get(resultTy, 0));
  builder_->SetInsertPoint(ret);

  instrNumbering_ = std::make_unique<InstructionNumbering>(*F_);
  generateFunctionDebugInfo();
  loadBaseAddresses(*builder_);
  generateLLVMIRForModule(*builder_);
  // Faults reported after this point are no longer blamed on the last instruction.
  currentInstr_ = nullptr;
  // Has to wait until the calls of the stacked kernels exist, since it compares the arguments at
  // every call.
  mergeArgumentsOfOnePlace();
}

// When every call of a stacked kernel passes the same memory for two pointer parameters, the body
// is changed to use the first of them for both, so that LLVM sees one pointer where there is one
// buffer. It relies on the places that emitValueAddress recorded.
void LLVMIRGen::mergeArgumentsOfOnePlace() {
  auto placeOf = [&](llvm::Value *V) {
    auto it = valuePlaces_.find(V);
    return it == valuePlaces_.end() ? nullptr : &it->second;
  };
  for (llvm::Function &F : *llmodule_) {
    if (!F.hasLocalLinkage() ||
        !F.getName().startswith("libjit_stacked_kernel")) {
      continue;
    }
    llvm::SmallVector<llvm::CallInst *, 1> calls;
    bool direct = true;
    for (llvm::User *U : F.users()) {
      auto *call = llvm::dyn_cast<llvm::CallInst>(U);
      // A use that is not a direct call, such as the function's address being stored, means that
      // not all callers are known. The kernel is then left alone.
      direct &= call && call->getCalledFunction() == &F;
      if (direct) {
        calls.push_back(call);
      }
    }
    if (!direct || calls.empty()) {
      continue;
    }
    auto samePlace = [&](unsigned i, unsigned j) {
      for (llvm::CallInst *call : calls) {
        const auto *a = placeOf(call->getArgOperand(i));
        const auto *b = placeOf(call->getArgOperand(j));
        // An argument without a recorded place may point anywhere, so it counts as different.
        if (!a || !b || *a != *b) {
          return false;
        }
      }
      return true;
    };
    for (unsigned j = 1; j < F.arg_size(); ++j) {
      llvm::Argument *second = F.getArg(j);
      // A parameter without uses gains nothing from merging, and a number such as a size is no
      // place in memory.
      if (second->use_empty() || !second->getType()->isPointerTy()) {
        continue;
      }
      // The lowest matching parameter wins. If parameters 0, 2 and 3 have one type and share a
      // place, the uses of 2 and then those of 3 are both moved to 0.
      for (unsigned i = 0; i < j; ++i) {
        llvm::Argument *first = F.getArg(i);
        if (first->getType() != second->getType() || !samePlace(i, j)) {
          continue;
        }
        // One name of the place not free of the other's accesses leaves
        // the merged one without noalias too.
        if (!second->hasNoAliasAttr()) {
          F.removeParamAttr(i, llvm::Attribute::NoAlias);
        }
        second->replaceAllUsesWith(first);
        break;
      }
    }
  }
}

void LLVMIRGen::loadBaseAddresses(llvm::IRBuilder<> &builder) {
  // Taken from the insertion point and not from llvmF_, so the bases belong to whichever function
  // the builder is in. That function has to have the four parameters in the order performCodeGen
  // gives them.
  llvm::Function *F = builder.GetInsertBlock()->getParent();
  llvm::Type *T = builder.getIntNTy(getLibjitSizeTWidth());
  // The bases are held as integers of the library's size_t width, so that emitValueAddress can add
  // byte offsets to them directly.
  baseActivationsAddr_ = builder.CreatePtrToInt(F->getArg(2), T);
  baseConstantWeightVarsAddr_ = builder.CreatePtrToInt(F->getArg(0), T);
  baseMutableWeightVarsAddr_ = builder.CreatePtrToInt(F->getArg(1), T);
  offsetsArray_ = F->getArg(3);
}

// The optimization can be put off only when nothing depends on seeing its result or on debug
// information and instrumentation, so each of these turns the deferral off.
bool LLVMIRGen::canDeferPipeline() const {
  return !dumpLLVMIR && !dumpLLVMAsm && !emitDebugInfo && !hasInstrumentation_;
}

void LLVMIRGen::finishCodeGen() {
  // Comes before the first dump and the optimizer, so both see the kernels in use with their
  // bodies and the rest as declarations. After a failure the module is incomplete, and nothing
  // further is done with it.
  if (Error err = materializeKernels()) {
    reportError(std::move(err));
    return;
  }
  if (dumpLLVMIR) {
    llvm::outs() << "LLVM module before optimizations:\n";
    llmodule_->print(llvm::outs(), nullptr);
  }
  optimizeLLVMModule(llmodule_.get(), *TM_);
  generateModuleDebugInfo();
  if (dumpLLVMIR) {
    llvm::outs() << "LLVM module after optimizations:\n";
    llmodule_->print(llvm::outs(), nullptr);
  }
  if (dumpLLVMAsm) {
    // The printer needs a stream that can seek, which a buffer in memory offers. The text is
    // copied to standard output afterwards.
    llvm::SmallVector<char, 0> asmBuffer;
    llvm::raw_svector_ostream asmStream(asmBuffer);
    llvm::legacy::PassManager PM;
    TM_->addPassesToEmitFile(PM, asmStream, nullptr,
                             llvm::CodeGenFileType::CGFT_AssemblyFile,
                             /*DisableVerify=*/true);
    PM.run(*llmodule_);
    llvm::outs() << asmStream.str();
  }
}

//===----------------------------------------------------------------------===//
// Types and addresses
//===----------------------------------------------------------------------===//

llvm::Type *LLVMIRGen::getElementType(llvm::IRBuilder<> &builder,
                                      const Value *val) {
  // The integer and quantized kinds map to their storage width without regard to sign. The fused
  // kinds are addressed as bytes because a row mixes codes with its scale and offset.
  switch (val->getElementType()) {
  case ElemKind::FloatTy:
    return builder.getFloatTy();
  case ElemKind::Float64Ty:
    return builder.getDoubleTy();
  case ElemKind::Int16QTy:
    return builder.getInt16Ty();
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return builder.getInt32Ty();
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    return builder.getInt64Ty();
  case ElemKind::Int8QTy:
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8ITy:
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
  case ElemKind::BoolTy:
    return builder.getInt8Ty();
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
    // The two 16-bit float kinds have no element type here, and a caller has to expect null for
    // them. getLLVMPtrType treats them differently and gives a pointer to i16.
    return nullptr;
  }
  return nullptr;
}

llvm::Type *LLVMIRGen::getLLVMPtrType(ElemKind kind) {
  switch (kind) {
  case ElemKind::FloatTy:
    return llvm::Type::getFloatPtrTy(*ctx_);
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
  case ElemKind::Int16QTy:
    return llvm::Type::getInt16PtrTy(*ctx_);
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return llvm::Type::getInt32PtrTy(*ctx_);
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    return llvm::Type::getInt64PtrTy(*ctx_);
  case ElemKind::Int8QTy:
  case ElemKind::UInt8QTy:
  case ElemKind::UInt8ITy:
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
  case ElemKind::BoolTy:
    return llvm::Type::getInt8PtrTy(*ctx_);
  case ElemKind::Float64Ty:
    // Leaves the switch to reach the report below. A byte pointer is still returned, so generation
    // can go on until takeError is asked.
    break;
  }
  reportError("Unsupported element type: " +
              Type::getElementName(kind).str());
  return llvm::Type::getInt8PtrTy(*ctx_);
}

// Emits code that loads the value's offset from the table and adds it to the base of its memory
// area. A value with number 5 at offset 256 in the activations becomes baseActivationsAddr_ +
// offsetsArray_[5], that is the base plus 256 bytes.
llvm::Value *LLVMIRGen::emitValueAddress(llvm::IRBuilder<> &builder,
                                         const Value *val) {
  llvm::Type *ptrTy = getLLVMPtrType(val);
  auto it = allocationsInfo_.valueNumbers_.find(val);
  if (it == allocationsInfo_.valueNumbers_.end()) {
    reportError("The value '" + val->getName().str() +
                "' has no place in the memory layout");
    // A typed null keeps the callers working. It is never run, as the recorded error makes the
    // compile fail.
    return llvm::ConstantPointerNull::get(llvm::cast<llvm::PointerType>(ptrTy));
  }
  llvm::Value *base = nullptr;
  switch (it->second.first) {
  case AllocationsInfo::ValueKind::ConstantWeight:
    base = baseConstantWeightVarsAddr_;
    break;
  case AllocationsInfo::ValueKind::MutableWeight:
    base = baseMutableWeightVarsAddr_;
    break;
  case AllocationsInfo::ValueKind::Activation:
    base = baseActivationsAddr_;
    break;
  }
  llvm::Type *sizeTTy = builder.getIntNTy(getLibjitSizeTWidth());
  llvm::Value *slot = builder.CreateConstGEP1_32(
      builder.getInt32Ty(), offsetsArray_, unsigned(it->second.second));
  llvm::Value *offset = builder.CreateLoad(builder.getInt32Ty(), slot);
  // Offsets are unsigned: with a 64-bit size_t the offset 0x80000000 has to be added as 2^31,
  // where a sign extension would subtract as much.
  llvm::Value *sum = builder.CreateAdd(base, builder.CreateZExt(offset, sizeTTy));
  llvm::Value *address = builder.CreateIntToPtr(sum, ptrTy);
  auto at = allocationsInfo_.allocatedAddress_.find(val);
  if (at != allocationsInfo_.allocatedAddress_.end()) {
    // Remembers which area and offset the pointer stands for, since that can no longer be read off
    // the emitted arithmetic. mergeArgumentsOfOnePlace looks pointers up here.
    valuePlaces_[address] = {it->second.first, at->second};
  }
  return address;
}

llvm::Value *LLVMIRGen::emitValueDims(llvm::IRBuilder<> &builder,
                                      const Value *val) {
  return emitConstDimTArray(builder, val->dims());
}

llvm::Value *LLVMIRGen::emitValueSize(llvm::IRBuilder<> &builder,
                                      const Value *val) {
  // Starting from 1 gives a scalar, which has no dimensions, the size 1. Dimensions {2, 3, 4} give
  // 24 elements, not bytes.
  uint32_t count = 1;
  for (dim_t d : val->dims()) {
    count *= d;
  }
  return builder.getInt32(count);
}

//===----------------------------------------------------------------------===//
// Constants
//===----------------------------------------------------------------------===//

llvm::Value *LLVMIRGen::emitConstF32(llvm::IRBuilder<> &builder, float val) {
  return llvm::ConstantFP::get(builder.getFloatTy(), val);
}
llvm::Value *LLVMIRGen::emitConstI32(llvm::IRBuilder<> &builder, int32_t val) {
  // The cast keeps the bits: -1 becomes 0xFFFFFFFF, which a kernel taking int32_t reads as -1
  // again.
  return builder.getInt32(uint32_t(val));
}
llvm::Value *LLVMIRGen::emitConstI16(llvm::IRBuilder<> &builder, int16_t val) {
  return builder.getInt16(uint16_t(val));
}
llvm::Value *LLVMIRGen::emitConstI8(llvm::IRBuilder<> &builder, int8_t val) {
  return builder.getInt8(uint8_t(val));
}
llvm::Value *LLVMIRGen::emitConstI1(llvm::IRBuilder<> &builder, bool val) {
  return builder.getInt1(val);
}
llvm::Value *LLVMIRGen::emitConstI64(llvm::IRBuilder<> &builder, int64_t val) {
  return builder.getInt64(uint64_t(val));
}
llvm::Value *LLVMIRGen::emitConstDimT(llvm::IRBuilder<> &builder, dim_t val) {
  return builder.getInt32(val);
}
llvm::Value *LLVMIRGen::emitConstSizeT(llvm::IRBuilder<> &builder, size_t val) {
  // Uses the library's width, since the constant has to match the parameter type the kernel was
  // compiled with.
  return builder.getIntN(getLibjitSizeTWidth(), val);
}
llvm::Value *LLVMIRGen::emitConstInt(llvm::IRBuilder<> &builder, int64_t val) {
  // Marked as signed so that a negative value is extended correctly should int be wider than 64
  // bits, and keeps its value in the usual 32 bits: -1 stays -1.
  return llvm::ConstantInt::get(builder.getIntNTy(getLibjitIntWidth()),
                                uint64_t(val), /*isSigned=*/true);
}

namespace {
/// \p v as the integer type I, as the interpreter's splat converts it: cut
/// toward zero and saturated to I's range, a NaN giving 0. Every bound is
/// exact in double, so no conversion is out of range.
template <typename I> I splatInteger(float v) {
  // A NaN is the one value that differs from itself. It has to be caught here because it would
  // pass both comparisons below and reach the cast, which is undefined for it.
  if (v != v) {
    return 0;
  }
  const double t = std::trunc(double(v));
  constexpr double lo = double(std::numeric_limits<I>::min());
  constexpr double hi = double(std::numeric_limits<I>::max());
  // Saturates at the low end: for int8_t, -200.5 is cut to -200 and gives -128, while -3.9 is cut
  // to -3 and goes on to the cast. For uint8_t any negative number gives 0.
  if (t <= lo) {
    return std::numeric_limits<I>::min();
  }
  // For int64_t hi becomes 2^63 as a double, one above the type's largest value. Comparing with >=
  // keeps 2^63 itself away from the cast, where it would be out of range.
  if (t >= hi) {
    return std::numeric_limits<I>::max();
  }
  return I(t);
}
} // namespace

llvm::Value *LLVMIRGen::emitConst(llvm::IRBuilder<> &builder, float val,
                                  ElemKind kind) {
  // The constant's type follows the kernel's parameter and not the storage of the kind: the 16-bit
  // float kinds are passed as a 32-bit float. As val is a float, integers beyond 2^24 may arrive
  // here already rounded.
  switch (kind) {
  case ElemKind::FloatTy:
  case ElemKind::Float16Ty:
  case ElemKind::BFloat16Ty:
  case ElemKind::UInt8QTy:
    return emitConstF32(builder, val);
  case ElemKind::Float64Ty:
    return llvm::ConstantFP::get(builder.getDoubleTy(), double(val));
  case ElemKind::Int64ITy:
  case ElemKind::Int64QTy:
    return emitConstI64(builder, splatInteger<int64_t>(val));
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return emitConstI32(builder, splatInteger<int32_t>(val));
  case ElemKind::Int16QTy:
    return emitConstI16(builder, splatInteger<int16_t>(val));
  case ElemKind::Int8QTy:
    return emitConstI8(builder, splatInteger<int8_t>(val));
  case ElemKind::UInt8ITy:
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
    return builder.getInt8(splatInteger<uint8_t>(val));
  case ElemKind::BoolTy:
    // Not equal to 0: a NaN is true, both zeros false.
    return builder.getInt8(val != 0.0f ? 1 : 0);
  }
  return emitConstF32(builder, val);
}

llvm::Value *LLVMIRGen::emitConstArray(llvm::IRBuilder<> &builder,
                                       llvm::ArrayRef<llvm::Constant *> vals,
                                       llvm::Type *elemTy) {
  std::vector<llvm::Constant *> elems;
  elems.reserve(vals.size());
  for (llvm::Constant *c : vals) {
    // A bitcast keeps the bits and needs equal widths. It changes nothing when the element already
    // has the type.
    elems.push_back(llvm::ConstantExpr::getBitCast(c, elemTy));
  }
  auto *arrTy = llvm::ArrayType::get(elemTy, elems.size());
  llvm::Constant *arr = llvm::ConstantArray::get(arrTy, elems);
  llvm::Type *ptrTy = elemTy->getPointerTo();
  // LLVM keeps one object per distinct constant in a context, so looking up the pointer compares
  // contents. Two requests for the same dimensions thus share one global.
  auto it = constArrayPtrs_.find(arr);
  if (it != constArrayPtrs_.end() && it->second->getType() == ptrTy) {
    return it->second;
  }
  llvm::Module *M = builder.GetInsertBlock()->getModule();
  auto *G = new llvm::GlobalVariable(*M, arrTy, /*isConstant=*/true,
                                     llvm::GlobalValue::InternalLinkage, arr);
  // A cast of a global folds to a constant expression and leaves no instruction in the current
  // block. That is why the cached pointer can be used in other blocks and functions of the module.
  llvm::Value *ptr = builder.CreateBitCast(G, ptrTy);
  constArrayPtrs_[arr] = ptr;
  return ptr;
}

llvm::Value *LLVMIRGen::emitConstI32Array(llvm::IRBuilder<> &builder,
                                          llvm::ArrayRef<int32_t> vals) {
  std::vector<llvm::Constant *> elems;
  for (int32_t v : vals) {
    elems.push_back(builder.getInt32(uint32_t(v)));
  }
  return emitConstArray(builder, elems, builder.getInt32Ty());
}

llvm::Value *LLVMIRGen::emitConstFloatArray(llvm::IRBuilder<> &builder,
                                            llvm::ArrayRef<float> vals) {
  std::vector<llvm::Constant *> elems;
  for (float v : vals) {
    elems.push_back(llvm::ConstantFP::get(builder.getFloatTy(), v));
  }
  return emitConstArray(builder, elems, builder.getFloatTy());
}

// Builds the table that emitValueAddress indexes: entry n holds the byte offset of the value with
// number n. Calling it again with a changed layout puts a new table in the place of the old one.
llvm::Value *LLVMIRGen::emitConstOffsetsArray(llvm::IRBuilder<> &builder,
                                              const AllocationsInfo &info) {
  std::vector<llvm::Constant *> elems(info.valueNumbers_.size(), nullptr);
  uint64_t maxNumber = 0;
  for (const auto &entry : info.valueNumbers_) {
    const uint64_t n = entry.second.second;
    auto addr = info.allocatedAddress_.find(entry.first);
    // A value that has a number but no address yet gets the offset 0.
    const uint64_t offset =
        addr == info.allocatedAddress_.end() ? 0 : addr->second;
    // Numbers need not be dense. Three values numbered 0, 1 and 4 start with three entries, grow
    // to five at number 4, and entries 2 and 3 are filled with 0 below.
    if (n >= elems.size()) {
      elems.resize(n + 1, nullptr);
    }
    elems[n] = builder.getInt32(uint32_t(offset));
    maxNumber = std::max(maxNumber, n);
  }
  // Cuts the table behind the highest number in use. Without any values one entry remains, so the
  // table is never empty.
  elems.resize(maxNumber + 1, nullptr);
  for (llvm::Constant *&c : elems) {
    if (!c) {
      c = builder.getInt32(0);
    }
  }
  auto *arrTy = llvm::ArrayType::get(builder.getInt32Ty(), elems.size());
  llvm::Constant *arr = llvm::ConstantArray::get(arrTy, elems);
  llvm::Type *ptrTy = builder.getInt32Ty()->getPointerTo();
  // A table with the same contents is reused as it stands, and no second global is made.
  auto it = constArrayPtrs_.find(arr);
  if (it != constArrayPtrs_.end() && it->second->getType() == ptrTy) {
    return it->second;
  }
  llvm::Module *M = builder.GetInsertBlock()->getModule();
  // The second argument admits globals with internal linkage, which this table has; without it the
  // old table would not be found.
  llvm::GlobalVariable *old = M->getGlobalVariable("offsetsArray", true);
  if (old) {
    // Frees the name, as LLVM would otherwise add a suffix to the new table's name and the next
    // call would find the old one.
    old->setName("offsetsArrayOld");
  }
  auto *G = new llvm::GlobalVariable(*M, arrTy, /*isConstant=*/true,
                                     llvm::GlobalValue::InternalLinkage, arr,
                                     "offsetsArray");
  llvm::Value *ptr = builder.CreateBitCast(G, ptrTy);
  constArrayPtrs_[arr] = ptr;
  if (old) {
    // The cached casts of the old table go with it.
    for (auto it = constArrayPtrs_.begin(); it != constArrayPtrs_.end();) {
      // The iterator moves on before its element is erased, since erasing makes iterators to that
      // element invalid.
      auto current = it++;
      if (current->second->stripPointerCasts() == old) {
        constArrayPtrs_.erase(current);
      }
    }
    // Code that was generated with the old table now reads the new one. The cast is needed because
    // the array types differ when the number of entries changed.
    old->replaceAllUsesWith(llvm::ConstantExpr::getBitCast(G, old->getType()));
    old->eraseFromParent();
  }
  return ptr;
}

// Stores the values next to each other from element startIdx on: three values with startIdx 2 go
// to elements 2, 3 and 4. The memory behind ptr has to be large enough; nothing checks it here.
void LLVMIRGen::emitArrayStore(llvm::IRBuilder<> &builder,
                               llvm::ArrayRef<llvm::Value *> vals,
                               llvm::Value *ptr, unsigned startIdx) {
  llvm::Type *elemTy = ptr->getType()->getPointerElementType();
  for (size_t i = 0; i < vals.size(); ++i) {
    llvm::Value *slot =
        builder.CreateConstGEP1_32(elemTy, ptr, unsigned(startIdx + i));
    builder.CreateStore(vals[i], slot);
  }
}

llvm::Value *LLVMIRGen::emitStringConst(llvm::IRBuilder<> &builder,
                                        llvm::StringRef str) {
  // Makes a new global with a terminating zero byte on each call; unlike the arrays above, strings
  // are not looked up in constArrayPtrs_.
  return builder.CreateGlobalStringPtr(str, ".str", 0,
                                       builder.GetInsertBlock()->getModule());
}

// Returns its argument so that a call can be wrapped around a value right in an argument list.
llvm::Value *LLVMIRGen::markArgAsUnspecialized(llvm::Value *val) {
  dontSpecializeArgsSet_.insert(val);
  return val;
}

//===----------------------------------------------------------------------===//
// Kernels and calls
//===----------------------------------------------------------------------===//

const char *LLVMIRGen::getKernelSuffix(ElemKind kind) {
  switch (kind) {
  case ElemKind::FloatTy:
    return "_f";
  case ElemKind::Float16Ty:
    return "_fp16";
  case ElemKind::BFloat16Ty:
    return "_bfloat16";
  case ElemKind::Int8QTy:
    return "_i8";
  case ElemKind::UInt8QTy:
    return "_u8";
  case ElemKind::Int16QTy:
    return "_i16";
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return "_i32";
  case ElemKind::Int64ITy:
    return "_u";
  case ElemKind::BoolTy:
    return "_b";
  default:
    return nullptr;
  }
}

llvm::Function *LLVMIRGen::getFunction(const std::string &name) {
  return getFunction(name, llvm::ArrayRef<ElemKind>());
}

llvm::Function *LLVMIRGen::getFunction(const std::string &name, ElemKind kind) {
  return getFunction(name, llvm::ArrayRef<ElemKind>(kind));
}

// Puts together the symbol name and looks it up: "conv_nonfinite_pads" with FloatTy gives
// "libjit_conv_nonfinite_pads_f". Several kinds add their suffixes in the order given. Null comes
// back only with an error recorded, and createCall accepts it.
llvm::Function *LLVMIRGen::getFunction(const std::string &name,
                                       llvm::ArrayRef<ElemKind> kinds) {
  std::string fullName = "libjit_" + name;
  for (ElemKind kind : kinds) {
    const char *suffix = getKernelSuffix(kind);
    if (!suffix) {
      reportError("Unsupported element type: " +
                  Type::getElementName(kind).str());
      return nullptr;
    }
    fullName += suffix;
  }
  // Also finds kernels whose bodies have not been read yet, since a lazily loaded module already
  // holds their names and types.
  llvm::Function *F = llmodule_->getFunction(fullName);
  if (!F) {
    reportError("Unable to load the function: " + fullName);
  }
  return F;
}

namespace {

/// \p args adapted to \p callee's parameters: pointers are cast to the
/// parameter's pointer type. False when the count or a non-pointer type
/// differs.
bool adaptArguments(llvm::IRBuilder<> &builder, llvm::Function *callee,
                    llvm::ArrayRef<llvm::Value *> args,
                    llvm::SmallVectorImpl<llvm::Value *> &adapted,
                    std::string &why) {
  llvm::FunctionType *FT = callee->getFunctionType();
  // A function with variable arguments may take more than its fixed parameters. The extra ones
  // have no type to compare with and are passed on unchanged in the loop.
  if (FT->getNumParams() != args.size() && !FT->isVarArg()) {
    why = "it takes " + std::to_string(FT->getNumParams()) +
          " arguments and the call passes " + std::to_string(args.size());
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    llvm::Value *arg = args[i];
    if (i >= FT->getNumParams()) {
      adapted.push_back(arg);
      continue;
    }
    llvm::Type *paramTy = FT->getParamType(unsigned(i));
    if (arg->getType() != paramTy) {
      // Integers and floats are not converted. An i32 passed where the kernel takes an i64 is
      // reported, as it points to a mismatch between the generator and the library.
      if (!arg->getType()->isPointerTy() || !paramTy->isPointerTy()) {
        std::string have, want;
        llvm::raw_string_ostream haveOS(have), wantOS(want);
        arg->getType()->print(haveOS);
        paramTy->print(wantOS);
        why = "argument " + std::to_string(i + 1) + " is " + haveOS.str() +
              " where the kernel takes " + wantOS.str();
        return false;
      }
      arg = builder.CreatePointerCast(arg, paramTy);
    }
    adapted.push_back(arg);
  }
  return true;
}

} // namespace

llvm::CallInst *LLVMIRGen::createCall(llvm::IRBuilder<> &builder,
                                      llvm::Function *callee,
                                      llvm::ArrayRef<llvm::Value *> args,
                                      bool checked) {
  // getFunction has reported the missing kernel already, so this stays silent and the first
  // message stands.
  if (!callee) {
    return nullptr;
  }
  llvm::SmallVector<llvm::Value *, 16> adapted;
  std::string why;
  if (!adaptArguments(builder, callee, args, adapted, why)) {
    reportError("The call of " + callee->getName().str() +
                " does not match the kernel: " + why);
    return nullptr;
  }
  llvm::CallInst *call = builder.CreateCall(callee->getFunctionType(), callee,
                                            adapted);
  // A kernel that returns nothing has no result to test, so asking for a checked call of it does
  // no harm.
  if (!checked || !call->getType()->isIntegerTy()) {
    return call;
  }
  // A result of another width is narrowed or widened with its sign.
  emitErrorExit(builder, call,
                builder.CreateSExtOrTrunc(
                    call, builder.getIntNTy(getLibjitIntWidth())));
  return call;
}

llvm::CallInst *LLVMIRGen::createCheckedCall(llvm::IRBuilder<> &builder,
                                             llvm::Function *callee,
                                             llvm::ArrayRef<llvm::Value *> args) {
  return createCall(builder, callee, args, /*checked=*/true);
}

llvm::CallInst *
LLVMIRGen::createUncheckedCall(llvm::IRBuilder<> &builder,
                               llvm::Function *callee,
                               llvm::ArrayRef<llvm::Value *> args) {
  return createCall(builder, callee, args, /*checked=*/false);
}

// Calls a kernel whose integer result tells whether its check failed, and makes the entry function
// return a number that identifies this call. createCheckedCall passes on the kernel's own code
// instead.
llvm::CallInst *LLVMIRGen::createKernelCall(llvm::IRBuilder<> &builder,
                                            const Instruction *I,
                                            llvm::Function *callee,
                                            llvm::ArrayRef<llvm::Value *> args) {
  // Unchecked, because the test is added below with the number of the site as the returned value;
  // a checked call would already leave with the kernel's result.
  llvm::CallInst *call = createCall(builder, callee, args, /*checked=*/false);
  if (!call || !call->getType()->isIntegerTy()) {
    return call;
  }
  // The site is registered just for kernels that can fail, so kernels without a result take up no
  // number.
  const int64_t code = addRuntimeErrorSite(
      I, callee->getName(),
      "an index, length or label is negative or outside its operand");
  emitErrorExit(builder, call, emitConstInt(builder, code));
  return call;
}

int64_t LLVMIRGen::addRuntimeErrorSite(const Instruction *I,
                                       llvm::StringRef kernel,
                                       llvm::StringRef fault) {
  runtimeErrorSites_.push_back(
      "the kernel " + kernel.str() + " of instruction '" + I->getName().str() +
      "' (" + Kinded::getKindName(I->getKind()) + "): " + fault.str());
  // The size after the insertion is the position counted from 1: the first site gets 1, and 0
  // stays free for success. LLVMCompiledFunction::execute subtracts the 1 again, so entries may
  // not be reordered or removed.
  return int64_t(runtimeErrorSites_.size());
}

// Ends the function with result when the call returned something other than 0. The builder is left
// at the start of the continuing block, so callers go on emitting as if nothing had been split.
void LLVMIRGen::emitErrorExit(llvm::IRBuilder<> &builder, llvm::CallInst *call,
                              llvm::Value *result) {
  llvm::Value *failed = builder.CreateICmpNE(
      call, llvm::ConstantInt::get(call->getType(), 0));
  llvm::BasicBlock *current = builder.GetInsertBlock();
  // Everything from the insertion point on, with the block's terminator, moves to cont_bb. The
  // insertion point therefore has to lie in a block that is already terminated.
  llvm::BasicBlock *cont =
      current->splitBasicBlock(builder.GetInsertPoint(), "cont_bb");
  llvm::BasicBlock *errorBB =
      llvm::BasicBlock::Create(*ctx_, "error_bb", current->getParent());
  // The split leaves an unconditional branch to cont_bb at the end of the block; it gives way to
  // the conditional one.
  current->getTerminator()->eraseFromParent();
  builder.SetInsertPoint(current);
  builder.CreateCondBr(failed, errorBB, cont);
  builder.SetInsertPoint(errorBB);
  builder.CreateRet(result);
  // The front of cont_bb is just before the instructions that were moved, which is where the
  // insertion point was before the split.
  builder.SetInsertPoint(cont, cont->begin());
}

//===----------------------------------------------------------------------===//
// Compile-time values of quantized instructions
//===----------------------------------------------------------------------===//

LLVMIRGen::ScaleTriple LLVMIRGen::getScaleTriple(float scale) {
  // A factor of 2^31 or more, which no 32-bit multiplier holds, takes every
  // non-zero integer it multiplies past every code of 8 or 16 bits, whatever
  // the offset, and so does the multiplier 2^31 - 1 without a shift: a
  // kernel that rescales one integer by the factor (a sum of products, a
  // product or a quotient of codes, a code) computes with it the codes the
  // exact factor gives. A sum of two rescaled codes cannot take it (its
  // sides may cancel): the code generator refuses those factors there.
  if (std::isfinite(scale) && scale >= 0x1p31f) {
    return {0, 0, std::numeric_limits<int32_t>::max()};
  }
  // The offset is passed as 0 because just the multiplier and the shifts are used; the kernels get
  // offsets separately.
  auto rescale = quantization::quantizeScaleOffset32To8(scale, 0);
  if (!rescale) {
    reportError(rescale.takeError());
    return {};
  }
  return {rescale->pre, rescale->post, rescale->scale};
}

llvm::SmallVector<llvm::Value *, 3>
LLVMIRGen::emitScaleTriple(llvm::IRBuilder<> &builder, float scale,
                           bool sumSide) {
  ScaleTriple t;
  // One side of a sum may not use the saturated multiplier of getScaleTriple, so it goes to
  // quantizeScaleOffset32To8 directly and a refusal is reported. The default triple then stands in
  // until the compile fails.
  if (sumSide) {
    auto rescale = quantization::quantizeScaleOffset32To8(scale, 0);
    if (!rescale) {
      reportError(rescale.takeError());
    } else {
      t = {rescale->pre, rescale->post, rescale->scale};
    }
  } else {
    t = getScaleTriple(scale);
  }
  // The order pre, post, scale is the order of the kernels' parameters, and
  // quantizedActivationArgs lists a slope the same way.
  return {emitConstI32(builder, t.pre), emitConstI32(builder, t.post),
          emitConstI32(builder, t.scale)};
}

// Chooses the rule for halves that is passed to a kernel for the given factors. The rule in force
// is kept unless it is EvenThenOffset and some factor cannot be expressed exactly.
int32_t LLVMIRGen::fixedPointRule(llvm::ArrayRef<float> ratios,
                                  bool sumSide) {
  const int32_t rule = halfRule();
  if (rule != int32_t(HalfRule::EvenThenOffset)) {
    return rule;
  }
  for (float ratio : ratios) {
    // Starts with a pre-shift of 1, which fails the exactness test below. A factor that has no
    // triple is thus treated as inexact.
    ScaleTriple t{1, 0, 0};
    if (!sumSide) {
      t = getScaleTriple(ratio);
    } else if (auto r = quantization::quantizeScaleOffset32To8(ratio, 0)) {
      t = {r->pre, r->post, r->scale};
    } else {
      // The error is dropped here on purpose: it is enough that the triple stays inexact, and
      // emitScaleTriple reports the same factor when it is emitted.
      ERR_TO_VOID(r.takeError(), false);
    }
    // The triple is exact when there is no pre-shift and scale * 2^-post equals the factor: 3 with
    // post 2 is exactly 0.75. Only then is a half in fixed point a half of the true product. A
    // factor of 2^32 becomes 2^31 - 1 without a shift and fails the test. One inexact factor
    // decides for all.
    if (t.pre != 0 || std::ldexp(double(t.scale), -t.post) != double(ratio)) {
      return int32_t(HalfRule::AwayThenOffset);
    }
  }
  return rule;
}

// Finds the constant by comparing the weight that each constant of the function was lowered to.
// The tensor returned is a view of the constant's payload, so it may not outlive that constant.
Tensor LLVMIRGen::getTensorForConstantValue(const Value *val) {
  for (const Constant *C : F_->findConstants()) {
    if (F_->getWeightForNode(C) == val) {
      // Read while the code is made, when the constant is there still.
      return C->getPayload().getUnowned();
    }
  }
  reportError("Can't find the constant value! (" + val->getName().str() + ")");
  // An empty tensor stands in after the error, so callers should not read elements from it without
  // looking at its size.
  return Tensor();
}

// Looks the weight up backwards in the variable map, which leads from graph nodes to weights.
// Unlike getTensorForConstantValue it reports no error: null is the normal answer for anything
// that is not a constant.
const Constant *LLVMIRGen::findConstantBehind(const Value *val) const {
  const auto *W = llvm::dyn_cast<WeightVar>(val);
  if (!W || W->getMutability() != WeightVar::MutabilityKind::Constant) {
    return nullptr;
  }
  for (const auto &entry : F_->getVariableMap()) {
    if (entry.second == val) {
      return llvm::dyn_cast<Constant>(entry.first);
    }
  }
  return nullptr;
}

void LLVMIRGen::emitNonFinitePads(llvm::IRBuilder<> &builder,
                                  const Instruction *I, const Value *dest,
                                  const Value *src, const Value *filter,
                                  const std::vector<bool> *nonFiniteTaps,
                                  llvm::ArrayRef<unsigned> kernels,
                                  llvm::ArrayRef<unsigned> strides,
                                  llvm::ArrayRef<unsigned> pads,
                                  llvm::ArrayRef<unsigned> dilation) {
  // Without padding no window reaches beyond the input and nothing is emitted. With it, the
  // outside positions count as 0, and 0 times an infinite or NaN weight is NaN, a result that is
  // lost if those positions are skipped.
  if (std::all_of(pads.begin(), pads.end(), [](unsigned p) { return !p; })) {
    return;
  }
  // The channels are the last of the four dimensions of dest.
  const dim_t OC = dest->dims()[3];
  llvm::Value *weights;
  std::vector<dim_t> weightDims;
  // A given list means that the weights were examined at compile time, and a small summary
  // replaces them. Null means that they are not known until the run, and the filter itself is
  // handed to the kernel.
  if (nonFiniteTaps) {
    // All weights are finite, so the padding cannot contribute a NaN and the call is saved.
    if (std::none_of(nonFiniteTaps->begin(), nonFiniteTaps->end(),
                     [](bool b) { return b; })) {
      return;
    }
    // One element per output channel and tap: NaN where a weight is not
    // finite.
    std::vector<float> summary;
    for (bool b : *nonFiniteTaps) {
      summary.push_back(b ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    }
    weights = emitConstFloatArray(builder, summary);
    // The summary looks like a filter with one input channel. For 8 output channels and a 3x3
    // kernel it has 72 elements, and nonFiniteTaps has to have as many.
    weightDims = {OC, kernels[0], kernels[1], 1};
  } else {
    weights = emitValueAddress(builder, filter);
    weightDims = filter->dims().vec();
  }
  // Stands in for an empty dilation. It is a named vector because ArrayRef just points to the
  // elements, which have to live until the call is made.
  const std::vector<unsigned> ones = {1, 1};
  createKernelCall(
      builder, I, getFunction("conv_nonfinite_pads", ElemKind::FloatTy),
      {emitValueAddress(builder, dest), weights, emitValueDims(builder, dest),
       emitValueDims(builder, src),
       emitConstDimTArray(builder, llvm::ArrayRef<dim_t>(weightDims)),
       emitConstDimTArray(builder, kernels),
       emitConstDimTArray(builder, strides), emitConstDimTArray(builder, pads),
       emitConstDimTArray(builder, dilation.empty()
                                       ? llvm::ArrayRef<unsigned>(ones)
                                       : dilation)});
}

namespace {

/// The fused activation arguments of a quantized convolution, in the
/// quantized domain of its codes, \p destTy.
template <class ConvInst>
std::vector<int32_t> quantizedActivationArgs(LLVMIRGen &gen, const ConvInst *I,
                                             const Type *destTy) {
  const float scale = destTy->getScale();
  const int32_t offset = destTy->getOffset();
  llvm::ArrayRef<float> args = I->getFusedActivationArgs();
  // The bounds' codes, as every int8 result is rounded.
  auto quantize = [&](float x) {
    // The limits are those of int32, so a bound that lies outside the 8-bit codes is not pulled
    // into their range here.
    return libjit_rq::quantizeBound(x, scale, offset, INT32_MIN, INT32_MAX);
  };
  // The length of the result depends on the activation: none for NONE and RELU, two codes for
  // CLIP, three numbers for LEAKY_RELU. An empty list also follows each reported error.
  switch (I->getFusedActivation()) {
  case FusedActivation::NONE:
  case FusedActivation::RELU:
    return {};
  case FusedActivation::CLIP:
    // Checked before args[0] and args[1] are read, as ArrayRef does not check its bounds in
    // release builds.
    if (args.size() < 2) {
      gen.reportError("A fused Clip needs two arguments");
      return {};
    }
    return {quantize(args[0]), quantize(args[1])};
  case FusedActivation::TANH:
    gen.reportError("Fused Tanh for quantized type not supported!");
    return {};
  case FusedActivation::SIGMOID:
    gen.reportError("Fused Sigmoid for quantized type not supported!");
    return {};
  case FusedActivation::LEAKY_RELU: {
    if (args.empty()) {
      gen.reportError("A fused LeakyRelu needs its slope");
      return {};
    }
    // The slope is a factor between codes of the same type, so neither scale nor offset of the
    // type enters and it becomes a fixed-point multiplier with its shifts.
    auto rescale = quantization::quantizeScaleOffset32To8(args[0], 0);
    if (!rescale) {
      gen.reportError(rescale.takeError());
      return {};
    }
    return {rescale->pre, rescale->post, rescale->scale};
  }
  }
  // Reached when the activation matches none of the cases above.
  gen.reportError("Unsupported fused activation type!");
  return {};
}

} // namespace

// The bounds are expressed in codes of the destination's type, since the activation is applied to
// results that are already rescaled. The overloads share one template because the instruction
// classes offer the same accessors; the lookup variant differs in the type it passes.
llvm::Value *
LLVMIRGen::emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                        const ConvolutionInst *I) {
  return emitConstI32Array(
      builder, quantizedActivationArgs(*this, I, I->getDest()->getType()));
}

llvm::Value *LLVMIRGen::emitConstQuantActivationArgs(
    llvm::IRBuilder<> &builder, const ChannelwiseQuantizedConvolutionInst *I) {
  return emitConstI32Array(
      builder, quantizedActivationArgs(*this, I, I->getDest()->getType()));
}

llvm::Value *
LLVMIRGen::emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                        const CPUQConvInst *I) {
  return emitConstI32Array(
      builder, quantizedActivationArgs(*this, I, I->getDest()->getType()));
}

llvm::Value *
LLVMIRGen::emitConstQuantActivationArgs(llvm::IRBuilder<> &builder,
                                        const CPUQConvLookupInst *I) {
  // Its codes are of the table's type, before they go through it.
  return emitConstI32Array(
      builder,
      quantizedActivationArgs(*this, I, I->getMapping()->getType()));
}

} // namespace tarq
