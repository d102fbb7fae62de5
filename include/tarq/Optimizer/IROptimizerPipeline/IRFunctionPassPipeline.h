#ifndef TARQ_OPTIMIZER_IROPTIMIZERPIPELINE_IRFUNCTIONPASSPIPELINE_H
#define TARQ_OPTIMIZER_IROPTIMIZERPIPELINE_IRFUNCTIONPASSPIPELINE_H

#include "tarq/PassManager/Pass.h"
#include "tarq/PassManager/PassConfig.h"
#include "tarq/PassManager/Pipeline.h"

#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringRef.h"

#include <memory>

namespace tarq {

class IRFunction;

/// The passes over the low-level IR. The name of each enumerator is the
/// pass's name.
enum class IRFunctionPassID : uint32_t {
#define IR_FUN_PASS(NAME) NAME,
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"
};

/// Number of IR passes.
constexpr unsigned numIRFunctionPassIDs = 0
#define IR_FUN_PASS(NAME) +1
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"
    ;

llvm::StringRef getNameOfPass(IRFunctionPassID passID);

/// The IR pass of exactly this name (case-sensitive), if any.
llvm::Optional<IRFunctionPassID> lookupIRFunctionPassID(llvm::StringRef name);

/// An IR pipeline entry.
class IRFunctionPassConfig : public PassConfig<IRFunctionPassID> {
public:
  IRFunctionPassConfig(
      IRFunctionPassID passID,
      ConvergenceMode convergenceMode = ConvergenceMode::OnePass,
      const std::set<CompilationMode> &enabledCompModes = allCompilationModes())
      : PassConfig(passID, convergenceMode, enabledCompModes) {}

  /// From a raw identifier and mode mask, as a pipeline file gives them.
  IRFunctionPassConfig(unsigned passID, ConvergenceMode convergenceMode,
                       unsigned enabledCompModes)
      : PassConfig(passID, convergenceMode, enabledCompModes) {}

  using PassConfig::dump;
  void dump(llvm::raw_ostream &os) const override {
    dump(os, getNameOfPass());
  }
  llvm::StringRef getNameOfPass() const override;
};

/// IR pipeline files: a YAML sequence of mappings with the keys "passName",
/// "convergenceMode" and "enabledCompilaitonModes" (so spelt in IR files).
template <>
Expected<std::vector<IRFunctionPassConfig>>
readPassConfigsFromFile<IRFunctionPassConfig>(llvm::StringRef fileName);
template <>
Error writePassConfigsToFile<IRFunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<IRFunctionPassConfig> configs);

using IRFunctionPass = Pass<IRFunction, IRFunctionPassConfig>;
using IRFunctionPassPipeline = PassPipeline<IRFunctionPass>;

/// The target-independent IR optimization pipeline, shaped by the IR
/// optimizer's options at the time it is made.
std::unique_ptr<IRFunctionPassPipeline>
createDefaultIRFunctionOptimizationPipeline();

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZERPIPELINE_IRFUNCTIONPASSPIPELINE_H
