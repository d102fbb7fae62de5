#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSMANAGER_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSMANAGER_H

#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/PassManager/PassManager.h"
#include "tarq/Support/Error.h"

#include <memory>

namespace tarq {

class Backend;
class Function;

/// A new pass object of the class that \p passID names, named after it.
std::unique_ptr<FunctionPass> createFunctionPass(FunctionPassID passID);

/// Runs graph pipelines over one Function: the factory, verification and
/// drawings of the generic pass manager for graphs. With a backend the
/// verification goes through the backend. No pass runs on a graph with a
/// cycle: one that a pass leaves is logged and ends the run.
class FunctionPassManager final
    : public PassManager<FunctionPassPipeline, FunctionPass> {
public:
  FunctionPassManager(llvm::StringRef name,
                      std::unique_ptr<FunctionPassPipeline> pipeline,
                      const Backend *backend = nullptr);

  /// A manager whose pipeline is read from the YAML pipeline file
  /// \p pipelineFile; a missing or malformed file is an error.
  static Expected<std::unique_ptr<FunctionPassManager>>
  createFromFile(llvm::StringRef name, llvm::StringRef pipelineFile,
                 const Backend *backend = nullptr);

  /// Runs the whole pipeline on \p F; true when any pass changed it.
  /// Nothing runs on a graph with a cycle.
  bool run(Function *F, const CompilationContext &cctx);

protected:
  bool runPassHook(const PassConfigBase &passConfig, PassBase &P,
                   IRContainer *C, const CompilationContext &cctx) override;
  std::unique_ptr<PassBase>
  createFunctionPass(const PassConfigBase &passConfig) override;
  void dumpIR(IRContainer *C, llvm::raw_ostream &os,
              const std::string &outputFileName) const override;
  bool verify(IRContainer &C) const override;
  bool verify(const Backend &B, IRContainer &C) const override;
  const PassManagerOptions &getOptions() const override;
  CompilationMode
  getCompilationMode(const CompilationContext &cctx) const override;

private:
  /// Set when a pass of this run left a cycle.
  bool cyclic_{false};
};

/// Runs DCE alone on \p F under a manager named "DCE_FPM"; true when it
/// erased a node.
bool runDCEPass(Function *F, const CompilationContext &cctx);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_FUNCTIONPASSMANAGER_H
