#ifndef TARQ_LLVMIRCODEGEN_TARQJIT_H
#define TARQ_LLVMIRCODEGEN_TARQJIT_H

#include "tarq/Support/Error.h"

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

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace llvm {
namespace orc {

/// The in-process JIT of one compiled function: it compiles one optimized
/// module to machine code in this process and resolves the module's
/// references, first to its own definitions, then to the JIT's own
/// "__dso_handle" and "__cxa_atexit", then to the names bound with
/// bindSymbol, then to the running program and its libraries. It runs the
/// module's static constructors when the module is added and its destructors
/// when it is destroyed, and registers the code with an attached debugger.
/// Built on ORC v2.
class TarqJIT {
public:
  /// A JIT for \p TM, or the error of setting up the session.
  static tarq::Expected<std::unique_ptr<TarqJIT>>
  create(std::unique_ptr<TargetMachine> TM);
  ~TarqJIT();
  TarqJIT(const TarqJIT &) = delete;
  TarqJIT &operator=(const TarqJIT &) = delete;

  /// The context the module to be added was built in; kept as long as the
  /// JIT.
  void setContext(std::unique_ptr<LLVMContext> ctx);
  /// Compiles and links \p M and runs its static constructors. A module
  /// whose code cannot be made (or whose references cannot be bound) is an
  /// error, and the JIT then holds no module.
  tarq::Error addModule(std::unique_ptr<Module> M);
  /// Runs \p optimize (the pass pipeline a module is optimized with before
  /// it is compiled) on a module; the target machine is the part's own.
  using PartOptimizer = std::function<void(Module &, TargetMachine &)>;
  /// As addModule for a module that is not optimized yet: \p M is split
  /// into parts along its functions that are never inlined (each with the
  /// functions and constants it inlines or reads), and up to
  /// getCompileThreads() parts are optimized with \p optimize and compiled
  /// at once, each in a context of its own.
  tarq::Error addModuleInParts(std::unique_ptr<Module> M,
                               const PartOptimizer &optimize);
  /// How many threads addModuleInParts uses ("jit-compile-threads", or
  /// the CPUs the calling thread may run on, up to 8).
  static unsigned getCompileThreads();
  /// The address of the symbol \p name of the added module (non-exported
  /// symbols included); an error when it is missing or cannot be linked.
  tarq::Expected<JITTargetAddress> findSymbol(const std::string &name);
  /// \p name as the object file writes it.
  std::string mangle(const std::string &name) const;
  /// Where a reference of generated code to \p name (already mangled) is
  /// bound when the module does not define it; 0 for nowhere.
  JITTargetAddress resolveSymbol(const std::string &name);
  /// Binds references to \p name (mangled) that the module does not
  /// define to \p address, before the program's own symbols.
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

  /// Weak definitions of \p M that the running program also defines become
  /// declarations, so that the program's definition binds.
  void preferProcessDefinitions(Module &M);
  /// Weak references of \p M that nothing defines become null, as a static
  /// linker binds them; the object loader would treat them as required.
  void bindUnresolvedWeakReferences(Module &M);
  void runDestructors();
  /// The part of addModule before the module is compiled: the constructor
  /// and destructor tables, weak definitions and references, and the names
  /// defined. Returns the constructors to run.
  std::vector<std::string> prepareModule(Module &M);
  tarq::Error runConstructors(const std::vector<std::string> &constructors);

  std::unique_ptr<TargetMachine> TM_;
  DataLayout DL_;
  ThreadSafeContext ctx_;
  std::unique_ptr<ExecutionSession> ES_;
  RTDyldObjectLinkingLayer objectLayer_;
  IRCompileLayer compileLayer_;
  JITDylib *JD_{nullptr};
  std::vector<AtExitEntry> atExitList_;
  std::vector<std::string> destructors_;
  /// The names bound by bindSymbol.
  std::map<std::string, JITTargetAddress> bound_;
  /// The names the added module defines.
  std::set<std::string> definitions_;
  bool hasModule_{false};
  /// The last failure the session reported on its own (a symbol that
  /// could not be bound), added to the lookup error it causes.
  std::string lastSessionError_;
};

} // namespace orc
} // namespace llvm

#endif // TARQ_LLVMIRCODEGEN_TARQJIT_H
