#ifndef TARQ_PASSMANAGER_PASSMANAGER_H
#define TARQ_PASSMANAGER_PASSMANAGER_H

#include "tarq/Base/Traits.h"
#include "tarq/PassManager/Pass.h"
#include "tarq/PassManager/PassConfig.h"
#include "tarq/PassManager/Pipeline.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <memory>
#include <string>

namespace tarq {

/// Defined by the compile pipeline; passes only read it.
struct CompilationContext;

class Backend;

/// The debugging options of one kind of pass manager: verify or dump the IR
/// around passes, log each pass, stop after a number of pipeline entries.
/// Made once per kind at start-up; the option names carry the kind's
/// identifier ("graph", "ir").
struct PassManagerOptions {
  std::string passManagerID;
  llvm::cl::OptionCategory passManagerOptCat;

  llvm::cl::opt<bool> verifyBeforeAllPassesOpt;
  llvm::cl::list<std::string> verifyBeforePassesOpt;
  llvm::cl::opt<bool> verifyAfterAllPassesOpt;
  llvm::cl::list<std::string> verifyAfterPassesOpt;
  llvm::cl::opt<bool> dumpIRBeforeAllPassesOpt;
  llvm::cl::list<std::string> dumpIRBeforePassesOpt;
  llvm::cl::opt<bool> dumpIRAfterAllPassesOpt;
  llvm::cl::list<std::string> dumpIRAfterPassesOpt;
  llvm::cl::opt<bool> printPassesOpt;
  llvm::cl::opt<unsigned> stopAfterPassNumOpt;

  explicit PassManagerOptions(const char *id);
  PassManagerOptions(const PassManagerOptions &) = delete;
  PassManagerOptions &operator=(const PassManagerOptions &) = delete;

  /// True when some entry of \p list is exactly \p str.
  static bool listContainsString(const llvm::cl::list<std::string> &list,
                                 llvm::StringRef str);
};

/// The options of the graph pass managers ("graph") and of the IR pass
/// managers ("ir").
extern PassManagerOptions functionPassManagerOptions;
extern PassManagerOptions irFunctionPassManagerOptions;

/// Runs a pipeline of passes over one IR container. The order of steps
/// around each pass lives here; the concrete managers supply the pass
/// factory, verification, IR dumps and their options.
class PassManagerBase : public Named {
public:
  PassManagerBase(llvm::StringRef name, const Backend *backend = nullptr)
      : Named(name), backend_(backend) {}
  virtual ~PassManagerBase() = default;

  /// Runs the whole pipeline on \p C; true when any pass changed it.
  bool run(IRContainer *C, const CompilationContext &cctx);

  /// One status line: kind, name, entry index and pass counter.
  void dump(llvm::raw_ostream &os = llvm::outs()) const;

protected:
  /// Optional IR dumps before and after a pass.
  virtual void runPrePassHook(IRContainer *C, const CompilationContext &cctx,
                              const PassBase &P);
  virtual void runPostPassHook(IRContainer *C, const CompilationContext &cctx,
                               const PassBase &P);

  /// Runs one pass once, with the steps before and after it.
  virtual bool runPass(const PassConfigBase &passConfig, IRContainer *C,
                       const CompilationContext &cctx);

  /// Runs \p P on \p C (and whatever the manager runs with it).
  virtual bool runPassHook(const PassConfigBase &passConfig, PassBase &P,
                           IRContainer *C, const CompilationContext &cctx) = 0;
  virtual bool runPassWithConfig(const PassConfigBase &passConfig,
                                 IRContainer *C,
                                 const CompilationContext &cctx) = 0;
  virtual llvm::StringRef getNameOfPass(const PassConfigBase &passConfig) = 0;
  virtual std::unique_ptr<PassBase>
  createFunctionPass(const PassConfigBase &passConfig) = 0;
  virtual size_t getPipelineSize() const = 0;
  virtual const PassConfigBase *getPipelineElement(size_t idx) const = 0;
  /// Dumps \p C to \p os or to the file \p outputFileName, as the kind does.
  virtual void dumpIR(IRContainer *C, llvm::raw_ostream &os,
                      const std::string &outputFileName) const = 0;
  virtual bool verify(IRContainer &C) const = 0;
  virtual bool verify(const Backend &B, IRContainer &C) const = 0;
  virtual const PassManagerOptions &getOptions() const = 0;
  /// The mode of \p cctx; the concrete managers know the context's layout.
  virtual CompilationMode
  getCompilationMode(const CompilationContext &cctx) const = 0;
  virtual std::atomic<unsigned> &globalPassCounter() = 0;
  virtual const std::atomic<unsigned> &globalPassCounter() const = 0;

  void runPrePass(IRContainer *C, const CompilationContext &cctx,
                  const PassBase &P);
  void runPostPass(IRContainer *C, const CompilationContext &cctx,
                   const PassBase &P);

  /// Numbers the IR dump files of this manager.
  unsigned irDumpCounter_{0};
  /// The pipeline entry being run.
  size_t passIdx_{0};
  /// When set, verification goes through the backend.
  const Backend *backend_;

private:
  void dumpIRHook(IRContainer *C, const PassBase &P, bool before);
};

/// The part of a pass manager that depends only on the pipeline and pass
/// types. The concrete managers derive from it.
template <typename PassPipelineTy, typename PassTy>
class PassManager : public PassManagerBase {
public:
  using IRContainerTy = typename PassTy::IRContainerTy;
  using IRPassConfigTy = typename PassTy::IRPassConfigTy;

  PassManager(llvm::StringRef name, std::unique_ptr<PassPipelineTy> pipeline,
              const Backend *backend = nullptr)
      : PassManagerBase(name, backend), pipeline_(std::move(pipeline)) {}

  const PassPipelineTy &getPipeline() const { return *pipeline_; }

protected:
  bool runPassWithConfig(const PassConfigBase &passConfig, IRContainer *C,
                         const CompilationContext &cctx) override {
    return runPass(passConfig, C, cctx);
  }
  llvm::StringRef getNameOfPass(const PassConfigBase &passConfig) override {
    return static_cast<const IRPassConfigTy &>(passConfig).getNameOfPass();
  }
  size_t getPipelineSize() const override { return pipeline_->size(); }
  const PassConfigBase *getPipelineElement(size_t idx) const override {
    return &pipeline_->elementAt(idx);
  }
  std::atomic<unsigned> &globalPassCounter() override { return passCounter_; }
  const std::atomic<unsigned> &globalPassCounter() const override {
    return passCounter_;
  }

  std::unique_ptr<PassPipelineTy> pipeline_;

private:
  std::atomic<unsigned> passCounter_{0};
};

} // namespace tarq

#endif // TARQ_PASSMANAGER_PASSMANAGER_H
