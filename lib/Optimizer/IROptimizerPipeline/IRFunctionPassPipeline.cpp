#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"

#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

namespace tarq {

llvm::cl::OptionCategory IROptimizerCat("IR Optimizer Options");

llvm::cl::opt<bool> optimizeIROpt("optimize-ir",
                                  llvm::cl::desc("Enable IR optimizations"),
                                  llvm::cl::init(true),
                                  llvm::cl::cat(IROptimizerCat));
llvm::cl::opt<bool> dumpIROpt("dump-ir", llvm::cl::desc("Prints IR to stdout"),
                              llvm::cl::init(false),
                              llvm::cl::cat(IROptimizerCat));
llvm::cl::opt<bool>
    instrumentDebugOpt("instrument-debug",
                       llvm::cl::desc("Instrument the IR for debugging"),
                       llvm::cl::init(false), llvm::cl::cat(IROptimizerCat));
llvm::cl::opt<bool>
    instrumentIROpt("instrument-ir",
                    llvm::cl::desc("Instrument the IR instructions"),
                    llvm::cl::init(false), llvm::cl::cat(IROptimizerCat));

namespace {

constexpr llvm::StringLiteral irFunctionPassNames[] = {
#define IR_FUN_PASS(NAME) #NAME,
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"
};

/// Pass names to identifiers, for reading pipeline files.
const llvm::StringMap<IRFunctionPassID> &passNameToID() {
  static const llvm::StringMap<IRFunctionPassID> map = [] {
    llvm::StringMap<IRFunctionPassID> m(numIRFunctionPassIDs);
#define IR_FUN_PASS(NAME) m.try_emplace(#NAME, IRFunctionPassID::NAME);
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.def"
    return m;
  }();
  return map;
}

} // namespace

llvm::StringRef getNameOfPass(IRFunctionPassID passID) {
  unsigned idx = convertEnumToUnsigned(passID);
  CHECK_LT(idx, numIRFunctionPassIDs) << "Unknown IR pass identifier";
  return irFunctionPassNames[idx];
}

llvm::Optional<IRFunctionPassID> lookupIRFunctionPassID(llvm::StringRef name) {
  auto it = passNameToID().find(name);
  if (it == passNameToID().end()) {
    return llvm::None;
  }
  return it->second;
}

llvm::StringRef IRFunctionPassConfig::getNameOfPass() const {
  return tarq::getNameOfPass(getPassID());
}

std::unique_ptr<IRFunctionPassPipeline>
createDefaultIRFunctionOptimizationPipeline() {
  using ID = IRFunctionPassID;
  auto pipeline = std::make_unique<IRFunctionPassPipeline>();
  if (!optimizeIROpt) {
    return pipeline;
  }
  for (ID id : {ID::PeepholeOptimizations, ID::DSE, ID::OptimizeInserts,
                ID::OptimizeExtracts, ID::ShareBuffers,
                ID::PeepholeOptimizations, ID::HoistDealloc, ID::SinkAllocas,
                ID::DSE, ID::DeleteDeadAllocs, ID::MakeWeightsConst}) {
    pipeline->pushBack(id);
  }
  if (instrumentDebugOpt) {
    pipeline->pushBack(ID::DebugInstrument);
  }
  if (instrumentIROpt) {
    pipeline->pushBack(ID::IRInstrument);
  }
  pipeline->pushBack(ID::ConstPrefetch);
  pipeline->pushBack(ID::IRVerify);
  if (dumpIROpt) {
    pipeline->pushBack(ID::IRDumper);
  }
  return pipeline;
}

} // namespace tarq
