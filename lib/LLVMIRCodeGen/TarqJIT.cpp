#include "tarq/LLVMIRCodeGen/TarqJIT.h"

#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/LLVMIRCodeGen/KeptOnUnwind.h"
#include "tarq/Support/Threads.h"

#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/ExecutionEngine/JITEventListener.h"
#include "llvm/ExecutionEngine/Orc/CompileUtils.h"
#include "llvm/ExecutionEngine/Orc/ExecutionUtils.h"
#include "llvm/ExecutionEngine/Orc/ExecutorProcessControl.h"
#include "llvm/ExecutionEngine/RTDyldMemoryManager.h"
#include "llvm/ExecutionEngine/SectionMemoryManager.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Mangler.h"
#include "llvm/IR/Operator.h"
#include "llvm/MC/MCContext.h"
#include "llvm/Object/SymbolSize.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/DynamicLibrary.h"
#include "llvm/Support/Format.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/SmallVectorMemoryBuffer.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/Transforms/IPO.h"
#include "llvm/Transforms/Utils/Cloning.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <sched.h>
#include <thread>

namespace llvm {
namespace orc {

namespace {

cl::opt<unsigned> jitCompileThreads(
    "jit-compile-threads",
    cl::desc("Threads that optimize and compile the parts of a module at "
             "once (0: the CPUs the process may run on, up to 8; 1: the "
             "module whole)"),
    cl::init(0), cl::cat(tarq::getLLVMBackendCat()));

/// Parts per compile thread: enough for the threads to even out.
constexpr unsigned partsPerThread = 3;

cl::opt<bool> dumpJITSymbolInfo(
    "dump-jit-symbol-info",
    cl::desc("Dump the load addresses and sizes of JITted symbols"),
    cl::init(false), cl::cat(tarq::getLLVMBackendCat()));

/// The JIT's __cxa_atexit: generated code registers its destructors in the
/// list that its __dso_handle (the JIT's own list) points to.
int cxaAtExitOverride(void (*fn)(void *), void *arg, void *dso) {
  static_cast<std::vector<TarqJIT::AtExitEntry> *>(dso)->push_back({fn, arg});
  return 0;
}

/// Binds the references that the module does not define itself.
class ResolverGenerator : public DefinitionGenerator {
public:
  explicit ResolverGenerator(TarqJIT &jit) : jit_(jit) {}

  Error tryToGenerate(LookupState &, LookupKind, JITDylib &JD,
                      JITDylibLookupFlags,
                      const SymbolLookupSet &symbols) override {
    SymbolMap defs;
    for (const auto &entry : symbols) {
      const JITTargetAddress addr = jit_.resolveSymbol((*entry.first).str());
      if (addr) {
        defs[entry.first] = JITEvaluatedSymbol(addr, JITSymbolFlags::Exported);
      }
    }
    if (defs.empty()) {
      return Error::success();
    }
    return JD.define(absoluteSymbols(std::move(defs)));
  }

private:
  TarqJIT &jit_;
};

/// One line per named symbol of a loaded object: its address range.
void printSymbolInfo(const object::ObjectFile &obj,
                     const RuntimeDyld::LoadedObjectInfo &info) {
  for (const auto &entry : object::computeSymbolSizes(obj)) {
    const object::SymbolRef &sym = entry.first;
    Expected<StringRef> name = sym.getName();
    if (!name || name->empty()) {
      consumeError(name.takeError());
      continue;
    }
    Expected<uint64_t> addr = sym.getAddress();
    if (!addr) {
      consumeError(addr.takeError());
      continue;
    }
    uint64_t start = *addr;
    auto section = sym.getSection();
    if (section && *section != obj.section_end()) {
      start += info.getSectionLoadAddress(**section);
    } else {
      consumeError(section.takeError());
    }
    outs() << format("Address range: [%12p, %12p]", (void *)start,
                     (void *)(start + entry.second))
           << "\tSymbol: " << *name << "\n";
  }
  outs().flush();
}

/// The global values that \p V refers to, also through constant
/// expressions and the elements of constant aggregates.
void collectReferences(const Value *V, SmallPtrSetImpl<const Constant *> &seen,
                       std::vector<const GlobalValue *> &out) {
  const auto *C = dyn_cast<Constant>(V);
  if (!C || !seen.insert(C).second) {
    return;
  }
  if (const auto *GV = dyn_cast<GlobalValue>(C)) {
    out.push_back(GV);
    return;
  }
  for (const Use &op : C->operands()) {
    collectReferences(op.get(), seen, out);
  }
}

std::vector<const GlobalValue *> referencesOf(const GlobalValue &G) {
  std::vector<const GlobalValue *> out;
  SmallPtrSet<const Constant *, 16> seen;
  if (const auto *F = dyn_cast<Function>(&G)) {
    for (const BasicBlock &BB : *F) {
      for (const Instruction &I : BB) {
        for (const Use &op : I.operands()) {
          collectReferences(op.get(), seen, out);
        }
      }
    }
  } else if (const auto *GV = dyn_cast<GlobalVariable>(&G)) {
    if (GV->hasInitializer()) {
      collectReferences(GV->getInitializer(), seen, out);
    }
  }
  return out;
}

/// The parts of a module that are optimized and compiled apart: each part
/// defines some roots (the module's external functions and the functions
/// that are never inlined, such as the specialized kernels) and, as local
/// copies, the local functions and constants those roots reach without
/// passing through another root. Every other global has one part that
/// defines it, and is made external so that the others can refer to it.
class ModuleSplitter {
public:
  explicit ModuleSplitter(Module &M) : M_(M) {}

  /// The parts as bitcode, at most \p count of them, the largest first.
  std::vector<SmallVector<char, 0>> split(unsigned count) {
    // Constant arguments that every call of a local function passes become
    // constants of its body while the calls are still in sight (the whole
    // module's pipeline does the same); the parts' roots are external.
    {
      legacy::PassManager PM;
      PM.add(createIPSCCPPass());
      PM.run(M_);
    }
    std::vector<Function *> roots;
    for (Function &F : M_) {
      if (!F.isDeclaration() &&
          (!F.hasLocalLinkage() || F.hasFnAttribute(Attribute::NoInline))) {
        roots.push_back(&F);
      }
    }
    // Each root with what it copies, and its size in instructions.
    struct Root {
      Function *F;
      std::vector<const GlobalValue *> closure;
      size_t size;
    };
    std::vector<Root> items;
    std::set<const GlobalValue *> rootSet(roots.begin(), roots.end());
    for (Function *F : roots) {
      Root item{F, {}, 0};
      std::vector<const GlobalValue *> work = {F};
      std::set<const GlobalValue *> seen = {F};
      while (!work.empty()) {
        const GlobalValue *G = work.back();
        work.pop_back();
        item.closure.push_back(G);
        if (const auto *fn = dyn_cast<Function>(G)) {
          item.size += fn->getInstructionCount();
        }
        for (const GlobalValue *ref : referencesOf(*G)) {
          if (!ref->isDeclaration() && !rootSet.count(ref) &&
              seen.insert(ref).second) {
            work.push_back(ref);
          }
        }
      }
      items.push_back(std::move(item));
    }
    // The largest first, each into the smallest part so far.
    std::stable_sort(items.begin(), items.end(),
                     [](const Root &a, const Root &b) { return a.size > b.size; });
    const unsigned parts =
        std::max(1u, std::min<unsigned>(count, unsigned(items.size())));
    std::vector<size_t> load(parts, 0);
    std::vector<std::set<const GlobalValue *>> defines(parts);
    std::map<const GlobalValue *, unsigned> owner;
    for (Root &item : items) {
      const unsigned p = unsigned(
          std::min_element(load.begin(), load.end()) - load.begin());
      load[p] += item.size;
      for (const GlobalValue *G : item.closure) {
        if (G == item.F || isCopied(*G)) {
          defines[p].insert(G);
        } else if (owner.emplace(G, p).second) {
          defines[p].insert(G);
        }
      }
    }
    // What a part refers to in another must be visible there.
    for (Function *F : roots) {
      exposeGlobal(*F);
    }
    for (const auto &entry : owner) {
      exposeGlobal(const_cast<GlobalValue &>(*entry.first));
    }
    for (const char *name : {"llvm.used", "llvm.compiler.used"}) {
      if (GlobalVariable *G = M_.getNamedGlobal(name)) {
        G->eraseFromParent();
      }
    }
    // The largest part first.
    std::vector<unsigned> order(parts);
    for (unsigned p = 0; p < parts; ++p) {
      order[p] = p;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return load[a] > load[b]; });
    std::vector<SmallVector<char, 0>> bitcode(parts);
    for (unsigned i = 0; i < parts; ++i) {
      const unsigned p = order[i];
      ValueToValueMapTy map;
      tarq::KeptOnUnwind<Module> part(
          CloneModule(M_, map, [&](const GlobalValue *G) {
            return defines[p].count(G) != 0;
          }));
      raw_svector_ostream os(bitcode[i]);
      WriteBitcodeToFile(*part, os);
    }
    return bitcode;
  }

private:
  /// Local functions and constants are copied into every part that uses
  /// them; a copy of anything else would be a second definition or a
  /// second instance of the same state.
  static bool isCopied(const GlobalValue &G) {
    if (!G.hasLocalLinkage()) {
      return false;
    }
    if (const auto *GV = dyn_cast<GlobalVariable>(&G)) {
      return GV->isConstant();
    }
    return isa<Function>(G);
  }

  void exposeGlobal(GlobalValue &G) {
    if (!G.hasLocalLinkage()) {
      return;
    }
    if (!G.hasName()) {
      G.setName("tarq_part_global");
    }
    G.setLinkage(GlobalValue::ExternalLinkage);
    G.setVisibility(GlobalValue::DefaultVisibility);
  }

  Module &M_;
};

/// A target machine like \p TM, for another thread.
std::unique_ptr<TargetMachine> cloneTargetMachine(const TargetMachine &TM) {
  return std::unique_ptr<TargetMachine>(TM.getTarget().createTargetMachine(
      TM.getTargetTriple().str(), TM.getTargetCPU(), TM.getTargetFeatureString(),
      TM.Options, TM.getRelocationModel(), TM.getCodeModel(), TM.getOptLevel(),
      /*JIT=*/true));
}

/// Parses, optimizes and compiles one part; the object, or the text of what
/// failed.
Expected<std::unique_ptr<MemoryBuffer>>
compilePart(const SmallVector<char, 0> &bitcode, const TargetMachine &model,
            const TarqJIT::PartOptimizer &optimize, unsigned index) {
  tarq::KeptOnUnwind<LLVMContext> ctx(std::make_unique<LLVMContext>());
  auto parsed = parseBitcodeFile(
      MemoryBufferRef(StringRef(bitcode.data(), bitcode.size()), "part"), *ctx);
  if (!parsed) {
    return parsed.takeError();
  }
  tarq::KeptOnUnwind<Module> M(std::move(*parsed));
  tarq::KeptOnUnwind<TargetMachine> TM(cloneTargetMachine(model));
  if (!TM.get()) {
    return make_error<StringError>("cannot make a target machine",
                                   inconvertibleErrorCode());
  }
  optimize(*M, *TM);
  SmallVector<char, 0> object;
  raw_svector_ostream os(object);
  tarq::KeptOnUnwind<legacy::PassManager> PM(
      std::make_unique<legacy::PassManager>());
  MCContext *mc = nullptr;
  if (TM->addPassesToEmitMC(*PM, mc, os)) {
    return make_error<StringError>("the target cannot emit machine code",
                                   inconvertibleErrorCode());
  }
  PM->run(*M);
  return std::make_unique<SmallVectorMemoryBuffer>(
      std::move(object), "tarq-part-" + std::to_string(index));
}

/// The section memory of one object. The linker ends the process when a
/// section gets no memory; mapping that fails throws std::bad_alloc
/// instead, as LLVM's other allocations do here, and the compile turns it
/// into an error.
class SectionMemory : public SectionMemoryManager {
public:
  uint8_t *allocateCodeSection(uintptr_t size, unsigned alignment,
                               unsigned sectionID,
                               StringRef sectionName) override {
    return orThrow(SectionMemoryManager::allocateCodeSection(
        size, alignment, sectionID, sectionName));
  }

  uint8_t *allocateDataSection(uintptr_t size, unsigned alignment,
                               unsigned sectionID, StringRef sectionName,
                               bool isReadOnly) override {
    return orThrow(SectionMemoryManager::allocateDataSection(
        size, alignment, sectionID, sectionName, isReadOnly));
  }

private:
  static uint8_t *orThrow(uint8_t *memory) {
    if (!memory) {
      throw std::bad_alloc();
    }
    return memory;
  }
};

} // namespace

tarq::Expected<std::unique_ptr<TarqJIT>>
TarqJIT::create(std::unique_ptr<TargetMachine> TM) {
  auto EPC = SelfExecutorProcessControl::Create();
  if (!EPC) {
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Cannot start the JIT session: " +
                        toString(EPC.takeError()));
  }
  auto ES = std::make_unique<ExecutionSession>(std::move(*EPC));
  return std::unique_ptr<TarqJIT>(new TarqJIT(std::move(TM), std::move(ES)));
}

TarqJIT::TarqJIT(std::unique_ptr<TargetMachine> TM,
                 std::unique_ptr<ExecutionSession> ES)
    : TM_(std::move(TM)), DL_(TM_->createDataLayout()), ES_(std::move(ES)),
      objectLayer_(*ES_,
                   []() { return std::make_unique<SectionMemory>(); }),
      compileLayer_(*ES_, objectLayer_,
                    std::make_unique<SimpleCompiler>(*TM_)) {
  ES_->setErrorReporter([this](Error err) {
    lastSessionError_ = toString(std::move(err));
  });
  JD_ = &ES_->createBareJITDylib("<tarq>");
  JD_->addGenerator(std::make_unique<ResolverGenerator>(*this));
  objectLayer_.registerJITEventListener(
      *JITEventListener::createGDBRegistrationListener());
  objectLayer_.setNotifyLoaded(
      [this](MaterializationResponsibility &R, const object::ObjectFile &obj,
             const RuntimeDyld::LoadedObjectInfo &info) {
        recordSections(R, obj, info);
        if (dumpJITSymbolInfo) {
          printSymbolInfo(obj, info);
        }
      });
  // The program's own exported symbols become visible to process lookup.
  sys::DynamicLibrary::LoadLibraryPermanently(nullptr);
}

TarqJIT::~TarqJIT() {
  runDestructors();
  // Each module's tracker releases what it holds, including the modules
  // that no lookup ever compiled, which ending the session leaves behind.
  for (auto &module : modules_) {
    if (Error err = module.second.tracker->remove()) {
      consumeError(std::move(err));
    }
  }
  modules_.clear();
  if (Error err = ES_->endSession()) {
    consumeError(std::move(err));
  }
}

void TarqJIT::setContext(std::unique_ptr<LLVMContext> ctx) {
  ctx_ = ThreadSafeContext(std::move(ctx));
}

std::string TarqJIT::mangle(const std::string &name) const {
  std::string mangled;
  raw_string_ostream os(mangled);
  Mangler::getNameWithPrefix(os, name, DL_);
  return os.str();
}

JITTargetAddress TarqJIT::resolveSymbol(const std::string &name) {
  if (name == mangle("__dso_handle")) {
    return pointerToJITTargetAddress(&atExitList_);
  }
  if (name == mangle("__cxa_atexit")) {
    return pointerToJITTargetAddress(&cxaAtExitOverride);
  }
  auto it = bound_.find(name);
  if (it != bound_.end()) {
    return it->second;
  }
  return JITTargetAddress(RTDyldMemoryManager::getSymbolAddressInProcess(name));
}

void TarqJIT::bindSymbol(const std::string &name, JITTargetAddress address) {
  bound_[name] = address;
}

void TarqJIT::preferProcessDefinitions(Module &M) {
  for (Function &F : M) {
    if (F.isDeclaration() || F.hasLocalLinkage() || !F.isWeakForLinker()) {
      continue;
    }
    const std::string name = mangle(F.getName().str());
    if (RTDyldMemoryManager::getSymbolAddressInProcess(name)) {
      F.deleteBody();
      F.setComdat(nullptr);
    }
  }
  for (GlobalVariable &G : M.globals()) {
    if (G.isDeclaration() || G.hasLocalLinkage() || !G.isWeakForLinker()) {
      continue;
    }
    const std::string name = mangle(G.getName().str());
    if (RTDyldMemoryManager::getSymbolAddressInProcess(name)) {
      G.setInitializer(nullptr);
      G.setLinkage(GlobalValue::ExternalLinkage);
      G.setComdat(nullptr);
    }
  }
}

bool TarqJIT::isDefinedByModule(const std::string &name) const {
  return any_of(modules_, [&name](const auto &module) {
    return module.second.definitions.count(name) != 0;
  });
}

void TarqJIT::bindUnresolvedWeakReferences(Module &M) {
  std::vector<GlobalValue *> unresolved;
  for (GlobalValue &G : M.global_values()) {
    if (!G.isDeclaration() || !G.hasExternalWeakLinkage()) {
      continue;
    }
    // A reference that stays a declaration is bound by the session, to a
    // module's definition first, and counts as a use of that module.
    const std::string name = G.getName().str();
    if (!isDefinedByModule(name) && !resolveSymbol(mangle(name))) {
      unresolved.push_back(&G);
    }
  }
  for (GlobalValue *G : unresolved) {
    G->replaceAllUsesWith(Constant::getNullValue(G->getType()));
    G->eraseFromParent();
  }
}

namespace {

/// The names of the functions of the constructor (or destructor) table
/// \p entries, made visible to lookup.
std::vector<std::string>
tableFunctions(iterator_range<CtorDtorIterator> entries) {
  std::vector<std::string> names;
  for (const CtorDtorIterator::Element &entry : entries) {
    if (!entry.Func) {
      continue;
    }
    if (entry.Func->hasLocalLinkage()) {
      entry.Func->setLinkage(GlobalValue::ExternalLinkage);
      entry.Func->setVisibility(GlobalValue::HiddenVisibility);
    }
    names.push_back(entry.Func->getName().str());
  }
  return names;
}

} // namespace

std::vector<std::string> TarqJIT::prepareModule(Module &M,
                                                LoadedModule &loaded) {
  std::vector<std::string> constructors = tableFunctions(getConstructors(M));
  loaded.destructors = tableFunctions(getDestructors(M));
  // The tables are run here, not through the object's sections.
  for (const char *table : {"llvm.global_ctors", "llvm.global_dtors"}) {
    if (GlobalVariable *G = M.getNamedGlobal(table)) {
      G->eraseFromParent();
    }
  }
  preferProcessDefinitions(M);
  bindUnresolvedWeakReferences(M);
  for (const GlobalValue &G : M.global_values()) {
    if (!G.hasName() || G.getName().startswith("llvm.")) {
      continue;
    }
    if (G.isDeclaration()) {
      loaded.references.insert(G.getName().str());
    } else if (!G.hasLocalLinkage()) {
      // A local name binds no reference of another module.
      loaded.definitions.insert(G.getName().str());
    }
  }
  return constructors;
}

tarq::Error
TarqJIT::runConstructors(const std::vector<std::string> &constructors) {
  for (const std::string &name : constructors) {
    auto addr = findSymbol(name);
    if (!addr) {
      return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Cannot run the static constructor " + name + ": " +
                          takeErrorValue(addr.takeError())->getMessage());
    }
    jitTargetAddressToFunction<void (*)()>(*addr)();
  }
  return tarq::Error::success();
}

tarq::Expected<TarqJIT::ModuleKey>
TarqJIT::registerModule(LoadedModule loaded,
                        const std::vector<std::string> &constructors) {
  const ModuleKey key = nextKey_++;
  trackerModules_[loaded.tracker->getKeyUnsafe()] = key;
  modules_.emplace(key, std::move(loaded));
  if (tarq::Error err = runConstructors(constructors)) {
    // A module added earlier that refers to this one may have been linked
    // to it by the constructors: then its code stays.
    if (tarq::Error kept = removeModule(key)) {
      ERR_TO_VOID(std::move(kept), false);
    }
    return tarq::Expected<ModuleKey>(std::move(err));
  }
  return key;
}

tarq::Expected<TarqJIT::ModuleKey>
TarqJIT::addModule(std::unique_ptr<Module> M) {
  LoadedModule loaded;
  std::vector<std::string> constructors = prepareModule(*M, loaded);
  loaded.tracker = JD_->createResourceTracker();
  if (Error err = compileLayer_.add(loaded.tracker,
                                    ThreadSafeModule(std::move(M), ctx_))) {
    consumeError(loaded.tracker->remove());
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The JIT refused the module: " + toString(std::move(err)));
  }
  return registerModule(std::move(loaded), constructors);
}

std::pair<TarqJIT::ModuleKey, std::string>
TarqJIT::findUser(ModuleKey key) const {
  const std::set<std::string> &defined = modules_.at(key).definitions;
  for (const auto &other : modules_) {
    if (other.first == key) {
      continue;
    }
    for (const std::string &name : other.second.references) {
      if (defined.count(name)) {
        return {other.first, name};
      }
    }
  }
  return {0, ""};
}

tarq::Error TarqJIT::removeModule(ModuleKey key) {
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    return tarq::Error::success();
  }
  // Releasing code that another module is linked to would leave that
  // module's calls jumping into unmapped memory.
  const std::pair<ModuleKey, std::string> user = findUser(key);
  if (user.first) {
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "Cannot remove JIT module " + std::to_string(key) +
                        ": module " + std::to_string(user.first) +
                        " refers to its symbol " + user.second +
                        "; remove that module first");
  }
  releaseModule(it);
  return tarq::Error::success();
}

void TarqJIT::releaseModule(std::map<ModuleKey, LoadedModule>::iterator it) {
  LoadedModule loaded = std::move(it->second);
  modules_.erase(it);
  trackerModules_.erase(loaded.tracker->getKeyUnsafe());
  // A destructor that the module's code registered would call into the
  // code released here.
  auto inModule = [&loaded](const AtExitEntry &entry) {
    const JITTargetAddress fn = pointerToJITTargetAddress(entry.fn);
    return any_of(loaded.sections, [fn](const auto &range) {
      return fn >= range.first && fn < range.second;
    });
  };
  atExitList_.erase(
      std::remove_if(atExitList_.begin(), atExitList_.end(), inModule),
      atExitList_.end());
  // Its code and memory go with its memory managers.
  if (Error err = loaded.tracker->remove()) {
    consumeError(std::move(err));
  }
}

void TarqJIT::recordSections(MaterializationResponsibility &R,
                             const object::ObjectFile &obj,
                             const RuntimeDyld::LoadedObjectInfo &info) {
  Error err = R.withResourceKeyDo([&](ResourceKey trackerKey) {
    auto owner = trackerModules_.find(trackerKey);
    if (owner == trackerModules_.end()) {
      return;
    }
    auto &sections = modules_[owner->second].sections;
    for (const object::SectionRef &section : obj.sections()) {
      const JITTargetAddress start = info.getSectionLoadAddress(section);
      if (start && section.getSize()) {
        sections.emplace_back(start, start + section.getSize());
      }
    }
  });
  consumeError(std::move(err));
}

namespace {

/// The CPUs of the calling thread's affinity (taskset, a container's CPU
/// set), not the machine's: threads beyond them only take turns.
unsigned allowedCPUs() {
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    cpus = unsigned(CPU_COUNT(&allowed));
  }
  return std::max(1u, cpus);
}

} // namespace

unsigned TarqJIT::getCompileThreads() {
  if (jitCompileThreads) {
    return jitCompileThreads;
  }
  // Parts shared out over more threads than CPUs compile more slowly than
  // the module whole.
  return std::min(8u, allowedCPUs());
}

tarq::Semaphore &TarqJIT::getCompileSlots() {
  static tarq::Semaphore slots(allowedCPUs());
  return slots;
}

tarq::Expected<TarqJIT::ModuleKey>
TarqJIT::addModuleInParts(std::unique_ptr<Module> M,
                          const PartOptimizer &optimize) {
  tarq::KeptOnUnwind<Module> whole(std::move(M));
  LoadedModule loaded;
  std::vector<std::string> constructors = prepareModule(*whole, loaded);
  // More parts than threads, largest first, each thread taking the next:
  // the parts' times are known only roughly in advance.
  const unsigned threadCount = getCompileThreads();
  std::vector<SmallVector<char, 0>> parts =
      ModuleSplitter(*whole).split(partsPerThread * threadCount);
  whole.take().reset();
  std::vector<std::unique_ptr<MemoryBuffer>> objects(parts.size());
  std::vector<std::string> failures(parts.size());
  {
    std::atomic<unsigned> next{0};
    auto compileParts = [&] {
      for (unsigned i = next++; i < parts.size(); i = next++) {
        try {
          auto object = compilePart(parts[i], *TM_, optimize, i);
          if (object) {
            objects[i] = std::move(*object);
          } else {
            failures[i] = toString(object.takeError());
          }
        } catch (const std::bad_alloc &) {
          // LLVM's too, when the backend has made it throw.
          failures[i] = "out of memory";
        }
      }
    };
    // When the system has fewer threads to give, or the other compiles of
    // the process hold the slots, fewer threads compile the parts, or this
    // one alone.
    const unsigned wanted =
        std::min<unsigned>(threadCount, unsigned(parts.size()));
    tarq::SemaphoreHold helpers(getCompileSlots(), wanted > 1 ? wanted - 1 : 0);
    tarq::runOnThreads(helpers.held() + 1, compileParts);
  }
  for (unsigned i = 0; i < parts.size(); ++i) {
    if (!objects[i]) {
      return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "The JIT could not compile part " + std::to_string(i) +
                          " of the module: " + failures[i]);
    }
  }
  loaded.tracker = JD_->createResourceTracker();
  for (std::unique_ptr<MemoryBuffer> &object : objects) {
    if (Error err = objectLayer_.add(loaded.tracker, std::move(object))) {
      consumeError(loaded.tracker->remove());
      return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "The JIT refused a part of the module: " +
                          toString(std::move(err)));
    }
  }
  return registerModule(std::move(loaded), constructors);
}

tarq::Expected<JITTargetAddress> TarqJIT::findSymbol(const std::string &name) {
  // Only the modules' own symbols: the program and the run-time overrides
  // are not searched.
  if (!isDefinedByModule(name)) {
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The JIT-compiled module defines no symbol " + name);
  }
  lastSessionError_.clear();
  auto sym = ES_->lookup(
      makeJITDylibSearchOrder(JD_, JITDylibLookupFlags::MatchAllSymbols),
      ES_->intern(mangle(name)));
  if (!sym) {
    std::string message = toString(sym.takeError());
    if (!lastSessionError_.empty() &&
        message.find(lastSessionError_) == std::string::npos) {
      message = lastSessionError_ + "; " + message;
    }
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR, message);
  }
  return sym->getAddress();
}

void TarqJIT::runDestructors() {
  // Last registered first, as the C run time does.
  while (!atExitList_.empty()) {
    AtExitEntry entry = atExitList_.back();
    atExitList_.pop_back();
    entry.fn(entry.arg);
  }
  // Then each module's static destructors, the modules in order of
  // addition.
  for (auto &module : modules_) {
    std::vector<std::string> &destructors = module.second.destructors;
    for (auto it = destructors.rbegin(); it != destructors.rend(); ++it) {
      auto addr = findSymbol(*it);
      if (!addr) {
        ERR_TO_VOID(addr.takeError(), false);
        continue;
      }
      jitTargetAddressToFunction<void (*)()>(*addr)();
    }
    destructors.clear();
  }
}

} // namespace orc
} // namespace llvm
