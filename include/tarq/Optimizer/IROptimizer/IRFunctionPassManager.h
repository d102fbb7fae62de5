#ifndef TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSMANAGER_H
#define TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSMANAGER_H

#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/PassManager/PassManager.h"

#include <memory>

namespace tarq {

class Backend;

/// Runs IR pipelines over one IRFunction: the pass factory, verification
/// and dumps of the generic pass manager for the low-level IR, under the
/// "ir" pass-manager options. With a backend the verification goes through
/// the backend.
class IRFunctionPassManager final
    : public PassManager<IRFunctionPassPipeline, IRFunctionPass> {
public:
  IRFunctionPassManager(llvm::StringRef name,
                        std::unique_ptr<IRFunctionPassPipeline> pipeline,
                        const Backend *backend = nullptr);

  /// Runs the whole pipeline on \p F; true when any pass changed it.
  bool run(IRFunction *F, const CompilationContext &cctx);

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
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_IRFUNCTIONPASSMANAGER_H
