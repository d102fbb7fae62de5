#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZERPIPELINE_FUNCTIONPASSPIPELINE_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZERPIPELINE_FUNCTIONPASSPIPELINE_H

#include "tarq/PassManager/Pass.h"
#include "tarq/PassManager/PassConfig.h"
#include "tarq/PassManager/Pipeline.h"

#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringRef.h"

#include <memory>

namespace tarq {

class Function;

/// The graph passes. The name of each enumerator is the pass's name in
/// configs, option lists, pipeline files and messages.
enum class FunctionPassID : uint32_t {
#define FUN_PASS(NAME) NAME,
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
};

/// Number of graph passes.
constexpr unsigned numFunctionPassIDs = 0
#define FUN_PASS(NAME) +1
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
    ;

llvm::StringRef getNameOfPass(FunctionPassID passID);

/// The graph pass of exactly this name (case-sensitive), if any.
llvm::Optional<FunctionPassID> lookupFunctionPassID(llvm::StringRef name);

/// A graph pipeline entry: a pass config with its DCE mode.
class FunctionPassConfig : public PassConfig<FunctionPassID> {
public:
  FunctionPassConfig(
      FunctionPassID passID,
      ConvergenceMode convergenceMode = ConvergenceMode::OnePass,
      const std::set<CompilationMode> &enabledCompModes = allCompilationModes(),
      DCERequiredMode dceMode = DCERequiredMode::BeforePass)
      : PassConfig(passID, convergenceMode, enabledCompModes),
        dceMode_(dceMode) {}

  /// From a raw identifier and mode mask, as a pipeline file gives them.
  FunctionPassConfig(unsigned passID, ConvergenceMode convergenceMode,
                     unsigned enabledCompModes, DCERequiredMode dceMode)
      : PassConfig(passID, convergenceMode, enabledCompModes),
        dceMode_(dceMode) {}

  DCERequiredMode getDCERequiredMode() const { return dceMode_; }

  using PassConfig::dump;
  void dump(llvm::raw_ostream &os, llvm::StringRef passName) const override;
  llvm::StringRef getNameOfPass() const override;
  bool equals(const PassConfigBase &other) const override;

private:
  DCERequiredMode dceMode_;
};

/// Graph pipeline files: a YAML sequence of mappings with the keys
/// "passName", "convergenceMode", "enabledCompilationModes" and "dceMode".
template <>
Expected<std::vector<FunctionPassConfig>>
readPassConfigsFromFile<FunctionPassConfig>(llvm::StringRef fileName);
template <>
Error writePassConfigsToFile<FunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<FunctionPassConfig> configs);

using FunctionPass = Pass<Function, FunctionPassConfig>;
using FunctionPassPipeline = PassPipeline<FunctionPass>;

/// DCE, once, in both modes, without DCE before it.
FunctionPassConfig getDCEPassConfig();

/// The target-independent graph optimization pipeline.
std::unique_ptr<FunctionPassPipeline>
createDefaultGraphOptimizationPassPipeline();

/// The pipeline run after conversion to half precision.
std::unique_ptr<FunctionPassPipeline> createFP16GraphOptimizationPassPipeline();

/// The pipeline that folds patterns into higher-level nodes after loading.
std::unique_ptr<FunctionPassPipeline> createDefaultFoldPassPipeline();

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZERPIPELINE_FUNCTIONPASSPIPELINE_H
