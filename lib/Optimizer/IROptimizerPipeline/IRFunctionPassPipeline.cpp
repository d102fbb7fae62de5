#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/PassManager/PassConfigUtils.h"
#include "tarq/Support/YamlFile.h"

#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

namespace tarq {
namespace {

/// One entry of an IR pipeline file, as read or written.
struct IRPassConfigHelper {
  std::string passName;
  ConvergenceMode convergenceMode{ConvergenceMode::OnePass};
  CompilationModesMask enabledCompModes;
};

} // namespace
} // namespace tarq

namespace llvm {
namespace yaml {
template <> struct MappingTraits<tarq::IRPassConfigHelper> {
  static void mapping(IO &io, tarq::IRPassConfigHelper &config) {
    io.mapRequired("passName", config.passName);
    io.mapRequired("convergenceMode", config.convergenceMode);
    // The key of IR files is spelt so; files in use rely on it.
    io.mapRequired("enabledCompilaitonModes", config.enabledCompModes);
  }
};
} // namespace yaml
} // namespace llvm

LLVM_YAML_IS_SEQUENCE_VECTOR(tarq::IRPassConfigHelper)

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

template <>
Expected<std::vector<IRFunctionPassConfig>>
readPassConfigsFromFile<IRFunctionPassConfig>(llvm::StringRef fileName) {
  std::vector<IRPassConfigHelper> records;
  RETURN_IF_ERR(readYamlFile(fileName, records));
  std::vector<IRFunctionPassConfig> configs;
  configs.reserve(records.size());
  for (const auto &record : records) {
    auto id = lookupIRFunctionPassID(record.passName);
    RETURN_ERR_IF_NOT(id.hasValue(), "Unknown pass name: " + record.passName +
                                         " in pipeline file " +
                                         fileName.str());
    configs.emplace_back(convertEnumToUnsigned(*id), record.convergenceMode,
                         record.enabledCompModes.bits);
  }
  return configs;
}

template <>
Error writePassConfigsToFile<IRFunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<IRFunctionPassConfig> configs) {
  std::vector<IRPassConfigHelper> records;
  for (const auto &config : configs) {
    records.push_back({config.getNameOfPass().str(),
                       config.getConvergenceMode(),
                       {config.getEnabledCompilationModes()}});
  }
  return writeYamlFile(fileName, records);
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
