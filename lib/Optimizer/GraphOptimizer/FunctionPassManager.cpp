#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"

#include "glog/logging.h"

namespace tarq {

std::unique_ptr<FunctionPass> createFunctionPass(FunctionPassID passID) {
  switch (passID) {
#define FUN_PASS(NAME)                                                         \
  case FunctionPassID::NAME:                                                   \
    return std::make_unique<NAME>(getNameOfPass(passID));
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
  }
  LOG(FATAL) << "Unknown graph pass identifier " << unsigned(passID);
}

FunctionPassManager::FunctionPassManager(
    llvm::StringRef name, std::unique_ptr<FunctionPassPipeline> pipeline,
    const Backend *backend)
    : PassManager(name, std::move(pipeline), backend) {}

Expected<std::unique_ptr<FunctionPassManager>>
FunctionPassManager::createFromFile(llvm::StringRef name,
                                    llvm::StringRef pipelineFile,
                                    const Backend *backend) {
  auto pipeline = std::make_unique<FunctionPassPipeline>();
  RETURN_IF_ERR(pipeline->initFromFile(pipelineFile));
  return std::make_unique<FunctionPassManager>(name, std::move(pipeline),
                                               backend);
}

bool FunctionPassManager::run(Function *F, const CompilationContext &cctx) {
  if (const Node *N = findNodeOnCycle(*F)) {
    LOG(ERROR) << "The graph of function " << F->getName().str()
               << " has a cycle through node '" << N->getName().str()
               << "'; the passes of " << getName().str() << " are not run";
    return false;
  }
  cyclic_ = false;
  return PassManagerBase::run(F, cctx);
}

bool FunctionPassManager::runPassHook(const PassConfigBase &passConfig,
                                      PassBase &P, IRContainer *C,
                                      const CompilationContext &cctx) {
  auto *F = llvm::cast<Function>(C);
  // A pass that could not make what it needed left the graph as it was;
  // the compile ends with its failure.
  if (cyclic_ || F->hasFailure()) {
    return false;
  }
  const auto &config = static_cast<const FunctionPassConfig &>(passConfig);
  if (config.getDCERequiredMode() == DCERequiredMode::BeforePass) {
    runPass(getDCEPassConfig(), C, cctx);
  }
  const uint64_t edgesBefore = F->getEdgeChanges();
  const bool changed = static_cast<FunctionPass &>(P).run(F, cctx);
  // Passes walk from users to producers; on a cycle the next pass's walk
  // would not end. A cycle closes only through an input pointed anew, so
  // the graph is walked after a pass that pointed one, whatever the pass
  // reports: a rewrite it undid wrongly counts as no change.
  if (F->getEdgeChanges() == edgesBefore) {
    return changed;
  }
  if (const Node *N = findNodeOnCycle(*F)) {
    LOG(ERROR) << "The pass " << P.getName().str()
               << " left a cycle through node '" << N->getName().str()
               << "' in function " << F->getName().str()
               << "; the later passes of " << getName().str()
               << " are not run";
    cyclic_ = true;
  }
  return changed;
}

std::unique_ptr<PassBase>
FunctionPassManager::createFunctionPass(const PassConfigBase &passConfig) {
  return tarq::createFunctionPass(
      static_cast<const FunctionPassConfig &>(passConfig).getPassID());
}

void FunctionPassManager::dumpIR(IRContainer *C, llvm::raw_ostream &,
                                 const std::string &outputFileName) const {
  llvm::cast<Function>(C)->dumpDAG(outputFileName.c_str());
}

bool FunctionPassManager::verify(IRContainer &C) const {
  return llvm::cast<Function>(&C)->verify();
}

bool FunctionPassManager::verify(const Backend &B, IRContainer &C) const {
  return B.verify(*llvm::cast<Function>(&C), /*verbose=*/true);
}

const PassManagerOptions &FunctionPassManager::getOptions() const {
  return functionPassManagerOptions;
}

CompilationMode
FunctionPassManager::getCompilationMode(const CompilationContext &cctx) const {
  return cctx.compilationMode;
}

bool runDCEPass(Function *F, const CompilationContext &cctx) {
  auto pipeline = std::make_unique<FunctionPassPipeline>();
  pipeline->pushBack(getDCEPassConfig());
  FunctionPassManager FPM("DCE_FPM", std::move(pipeline));
  return FPM.run(F, cctx);
}

} // namespace tarq
