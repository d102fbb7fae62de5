/*
 * Builds the default sequence of IR function passes and converts pass configurations to and from
 * YAML. Reading turns each YAML record into an IRPassConfigHelper, whose pass name is resolved to
 * an ID through one shared name table; writing takes the reverse path from ID to name. The command
 * line flags defined here are read when the default pipeline is created, so they must be parsed
 * before that call.
 */
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/PassManager/PassConfigUtils.h"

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
// One mapping serves both directions: the same calls fill the record on input and emit it on
// output. Each key is required, so a record lacking one is a read error and does not fall back to
// the member defaults.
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

// Must stand at global scope, because the macro opens the llvm::yaml namespace itself.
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

const PassNameTable<IRFunctionPassID> &passNames() {
  // Built on the first call and then shared, so it does not depend on the initialization order of
  // other globals.
  static const PassNameTable<IRFunctionPassID> table(irFunctionPassNames);
  return table;
}

} // namespace

llvm::StringRef getNameOfPass(IRFunctionPassID passID) {
  return passNames().getName(passID);
}

llvm::Optional<IRFunctionPassID> lookupIRFunctionPassID(llvm::StringRef name) {
  return passNames().lookup(name);
}

llvm::StringRef IRFunctionPassConfig::getNameOfPass() const {
  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // argument.
  return tarq::getNameOfPass(getPassID());
}

template <>
Expected<std::vector<IRFunctionPassConfig>>
readPassConfigsFromFile<IRFunctionPassConfig>(llvm::StringRef fileName) {
  return readPassConfigRecords<IRFunctionPassConfig, IRPassConfigHelper>(
      fileName, passNames(),
      [](const IRPassConfigHelper &record, IRFunctionPassID id) {
        return IRFunctionPassConfig(convertEnumToUnsigned(id),
                                    record.convergenceMode,
                                    record.enabledCompModes.bits);
      });
}

template <>
Error writePassConfigsToFile<IRFunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<IRFunctionPassConfig> configs) {
  return writePassConfigRecords<IRPassConfigHelper>(
      fileName, configs, [](const IRFunctionPassConfig &config) {
        return IRPassConfigHelper{config.getNameOfPass().str(),
                                  config.getConvergenceMode(),
                                  {config.getEnabledCompilationModes()}};
      });
}

std::unique_ptr<IRFunctionPassPipeline>
createDefaultIRFunctionOptimizationPipeline() {
  using ID = IRFunctionPassID;
  auto pipeline = std::make_unique<IRFunctionPassPipeline>();
  // Returns an empty pipeline, so verification, instrumentation and dumping are left out too,
  // whatever their flags say.
  if (!optimizeIROpt) {
    return pipeline;
  }
  // Order matters and repeats are deliberate entries: PeepholeOptimizations and DSE each run again
  // after ShareBuffers. With default flags these 11 entries and the two unconditional ones below
  // give 13.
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
  // Added last, so the dump shows the IR as the whole pipeline leaves it, including any
  // instrumentation.
  if (dumpIROpt) {
    pipeline->pushBack(ID::IRDumper);
  }
  return pipeline;
}

} // namespace tarq
