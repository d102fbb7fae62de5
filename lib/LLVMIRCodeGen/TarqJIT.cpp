#include "tarq/LLVMIRCodeGen/TarqJIT.h"

#include "tarq/LLVMIRCodeGen/CommandLine.h"

#include "llvm/ExecutionEngine/JITEventListener.h"
#include "llvm/ExecutionEngine/Orc/CompileUtils.h"
#include "llvm/ExecutionEngine/Orc/ExecutionUtils.h"
#include "llvm/ExecutionEngine/Orc/ExecutorProcessControl.h"
#include "llvm/ExecutionEngine/RTDyldMemoryManager.h"
#include "llvm/ExecutionEngine/SectionMemoryManager.h"
#include "llvm/IR/Mangler.h"
#include "llvm/Object/SymbolSize.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/DynamicLibrary.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

namespace llvm {
namespace orc {

namespace {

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
                   []() { return std::make_unique<SectionMemoryManager>(); }),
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
      [](MaterializationResponsibility &, const object::ObjectFile &obj,
         const RuntimeDyld::LoadedObjectInfo &info) {
        if (dumpJITSymbolInfo) {
          printSymbolInfo(obj, info);
        }
      });
  // The program's own exported symbols become visible to process lookup.
  sys::DynamicLibrary::LoadLibraryPermanently(nullptr);
}

TarqJIT::~TarqJIT() {
  runDestructors();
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
  return JITTargetAddress(RTDyldMemoryManager::getSymbolAddressInProcess(name));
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

void TarqJIT::bindUnresolvedWeakReferences(Module &M) {
  std::vector<GlobalValue *> unresolved;
  for (GlobalValue &G : M.global_values()) {
    if (G.isDeclaration() && G.hasExternalWeakLinkage() &&
        !resolveSymbol(mangle(G.getName().str()))) {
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

tarq::Error TarqJIT::addModule(std::unique_ptr<Module> M) {
  if (hasModule_) {
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The JIT already holds a module");
  }
  std::vector<std::string> constructors =
      tableFunctions(getConstructors(*M));
  destructors_ = tableFunctions(getDestructors(*M));
  // The tables are run here, not through the object's sections.
  for (const char *table : {"llvm.global_ctors", "llvm.global_dtors"}) {
    if (GlobalVariable *G = M->getNamedGlobal(table)) {
      G->eraseFromParent();
    }
  }
  preferProcessDefinitions(*M);
  bindUnresolvedWeakReferences(*M);
  for (const GlobalValue &G : M->global_values()) {
    if (!G.isDeclaration() && G.hasName()) {
      definitions_.insert(G.getName().str());
    }
  }
  if (Error err = compileLayer_.add(*JD_, ThreadSafeModule(std::move(M), ctx_))) {
    destructors_.clear();
    return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                    "The JIT refused the module: " + toString(std::move(err)));
  }
  hasModule_ = true;
  for (const std::string &name : constructors) {
    auto addr = findSymbol(name);
    if (!addr) {
      return MAKE_ERR(tarq::ErrorValue::ErrorCode::RUNTIME_ERROR,
                      "Cannot run the static constructor " + name + ": " +
                          ERR_TO_STRING(addr.takeError(), false));
    }
    jitTargetAddressToFunction<void (*)()>(*addr)();
  }
  return tarq::Error::success();
}

tarq::Expected<JITTargetAddress> TarqJIT::findSymbol(const std::string &name) {
  // Only the module's own symbols: the program and the run-time overrides
  // are not searched.
  if (!definitions_.count(name)) {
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
  for (auto it = destructors_.rbegin(); it != destructors_.rend(); ++it) {
    auto addr = findSymbol(*it);
    if (!addr) {
      ERR_TO_VOID(addr.takeError(), false);
      continue;
    }
    jitTargetAddressToFunction<void (*)()>(*addr)();
  }
  destructors_.clear();
}

} // namespace orc
} // namespace llvm
