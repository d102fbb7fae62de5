#ifndef TARQ_LLVMIRCODEGEN_TARQJIT_H
#define TARQ_LLVMIRCODEGEN_TARQJIT_H

#include "tarq/Support/Error.h"
#include "tarq/Support/Threads.h"

#include "llvm/ExecutionEngine/JITSymbol.h"
#include "llvm/ExecutionEngine/Orc/Core.h"
#include "llvm/ExecutionEngine/Orc/IRCompileLayer.h"
#include "llvm/ExecutionEngine/Orc/Mangling.h"
#include "llvm/ExecutionEngine/Orc/RTDyldObjectLinkingLayer.h"
#include "llvm/ExecutionEngine/Orc/ThreadSafeModule.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Target/TargetMachine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace llvm {
namespace orc {

/// The in-process JIT of one compiled function: it compiles optimized
/// modules to machine code in this process and resolves their references,
/// first to the definitions of the modules added, then to the JIT's own
/// "__dso_handle" and "__cxa_atexit", then to the names bound with
/// bindSymbol, then to the running program and its libraries. It runs a
/// module's static constructors when the module is added and its destructors
/// when the JIT is destroyed, and registers the code with an attached
/// debugger. The LLVM backend adds one module to each JIT. Built on ORC v2:
/// each module's code is held by a resource tracker of its own.
class TarqJIT {
public:
  /// Names a module added to the JIT: 1, 2, 3, ... in the order of addition.
  using ModuleKey = uint64_t;

  /// A JIT for \p TM, or the error of setting up the session.
  static tarq::Expected<std::unique_ptr<TarqJIT>>
  create(std::unique_ptr<TargetMachine> TM);
  ~TarqJIT();
  TarqJIT(const TarqJIT &) = delete;
  TarqJIT &operator=(const TarqJIT &) = delete;

  /// The context the modules to be added were built in; kept as long as the
  /// JIT.
  void setContext(std::unique_ptr<LLVMContext> ctx);
  /// Compiles and links \p M and runs its static constructors. A module
  /// whose code cannot be made (or whose references cannot be bound, or
  /// which defines a name another module defines) is an error, and the JIT
  /// then holds nothing of it. Its extern_weak references are bound now:
  /// to a module already added that defines the name (a use of that
  /// module, as a plain reference is), else as resolveSymbol binds them,
  /// else to null.
  tarq::Expected<ModuleKey> addModule(std::unique_ptr<Module> M);
  /// Runs \p optimize (the pass pipeline a module is optimized with before
  /// it is compiled) on a module; the target machine is the part's own.
  using PartOptimizer = std::function<void(Module &, TargetMachine &)>;
  /// As addModule for a module that is not optimized yet: \p M is split
  /// into parts along its functions that are never inlined (each with the
  /// functions and constants it inlines or reads), and up to
  /// getCompileThreads() parts are optimized with \p optimize and compiled
  /// at once, each in a context of its own.
  tarq::Expected<ModuleKey> addModuleInParts(std::unique_ptr<Module> M,
                                             const PartOptimizer &optimize);
  /// Removes the module \p key: its symbols are no longer found and its code
  /// and memory are released. Neither its static destructors nor the
  /// destructors its code registered with __cxa_atexit are run. A module
  /// that another module still refers to (a name it defines that the other
  /// declares) is refused with an error naming that module, and stays: the
  /// other's code may be bound to it. Remove its users first. A key that
  /// names no module is ignored.
  tarq::Error removeModule(ModuleKey key);
  /// How many threads addModuleInParts uses ("jit-compile-threads", or
  /// the CPUs the calling thread may run on, up to 8), as far as the
  /// compile slots allow.
  static unsigned getCompileThreads();
  /// The threads of the process that compile at once: as many as the CPUs
  /// the process could run on when it first asked. A compile of the LLVM
  /// backend holds one while it runs; addModuleInParts takes one for each
  /// thread beyond the calling one, as many as are free.
  static tarq::Semaphore &getCompileSlots();
  /// The address of the symbol \p name of the modules added (non-exported
  /// symbols included); an error when it is missing or cannot be linked.
  tarq::Expected<JITTargetAddress> findSymbol(const std::string &name);
  /// \p name as the object file writes it.
  std::string mangle(const std::string &name) const;
  /// Where a reference of generated code to \p name (already mangled) is
  /// bound when no module defines it; 0 for nowhere.
  JITTargetAddress resolveSymbol(const std::string &name);
  /// Binds references to \p name (mangled) that no module defines to
  /// \p address, before the program's own symbols.
  void bindSymbol(const std::string &name, JITTargetAddress address);

  /// The destructors that the generated code registered with __cxa_atexit.
  struct AtExitEntry {
    void (*fn)(void *);
    void *arg;
  };
  std::vector<AtExitEntry> &getAtExitList() { return atExitList_; }

private:
  TarqJIT(std::unique_ptr<TargetMachine> TM,
          std::unique_ptr<ExecutionSession> ES);

  /// What the JIT keeps of an added module.
  struct LoadedModule {
    /// Owns the module's code in the session.
    ResourceTrackerSP tracker;
    std::vector<std::string> destructors;
    /// The names the module defines for the others (its local names are
    /// its own).
    std::set<std::string> definitions;
    /// The names the module refers to without defining them, weakly or
    /// not; those another module defines bind to that module's code.
    std::set<std::string> references;
    /// The address ranges [first, second) its sections were loaded to.
    std::vector<std::pair<JITTargetAddress, JITTargetAddress>> sections;
  };

  /// Weak definitions of \p M that the running program also defines become
  /// declarations, so that the program's definition binds.
  void preferProcessDefinitions(Module &M);
  /// Whether a module added and not removed defines \p name.
  bool isDefinedByModule(const std::string &name) const;
  /// Weak references of \p M that neither a module added before nor the
  /// names resolveSymbol knows define become null, as a static linker
  /// binds them; the object loader would treat them as required.
  void bindUnresolvedWeakReferences(Module &M);
  void runDestructors();
  /// The part of addModule before the module is compiled: the constructor
  /// and destructor tables, weak definitions and references, and the names
  /// defined, recorded in \p loaded. Returns the constructors to run.
  std::vector<std::string> prepareModule(Module &M, LoadedModule &loaded);
  /// Registers \p loaded, whose code the session holds, under a new key
  /// and runs its constructors; the key, or the constructors' error after
  /// the module is removed again.
  tarq::Expected<ModuleKey>
  registerModule(LoadedModule loaded,
                 const std::vector<std::string> &constructors);
  tarq::Error runConstructors(const std::vector<std::string> &constructors);
  /// A module other than \p key that refers to a name module \p key
  /// defines, with that name; key 0 when there is none.
  std::pair<ModuleKey, std::string> findUser(ModuleKey key) const;
  /// Forgets the module at \p it and releases its code and memory.
  void releaseModule(std::map<ModuleKey, LoadedModule>::iterator it);
  /// Records where the object of the module that \p R materializes was
  /// loaded.
  void recordSections(MaterializationResponsibility &R,
                      const object::ObjectFile &obj,
                      const RuntimeDyld::LoadedObjectInfo &info);

  std::unique_ptr<TargetMachine> TM_;
  DataLayout DL_;
  ThreadSafeContext ctx_;
  std::unique_ptr<ExecutionSession> ES_;
  RTDyldObjectLinkingLayer objectLayer_;
  IRCompileLayer compileLayer_;
  JITDylib *JD_{nullptr};
  std::vector<AtExitEntry> atExitList_;
  /// The modules added and not removed, by key: in order of addition.
  std::map<ModuleKey, LoadedModule> modules_;
  /// The module of each resource tracker's key.
  std::map<ResourceKey, ModuleKey> trackerModules_;
  ModuleKey nextKey_{1};
  /// The names bound by bindSymbol.
  std::map<std::string, JITTargetAddress> bound_;
  /// The last failure the session reported on its own (a symbol that
  /// could not be bound), added to the lookup error it causes.
  std::string lastSessionError_;
};

} // namespace orc
} // namespace llvm

#endif // TARQ_LLVMIRCODEGEN_TARQJIT_H
