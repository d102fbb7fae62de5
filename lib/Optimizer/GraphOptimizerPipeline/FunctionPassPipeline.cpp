/*
 * Builds the ordered lists of graph optimization passes and converts such lists to and from YAML
 * files. A stored entry names its pass by string; the name table generated from the .def file
 * turns that string into a FunctionPassID on reading, and getNameOfPass() supplies it again on
 * writing. FunctionPassConfig adds a dead-code-elimination mode to the base config, so dumping,
 * comparing and both file conversions here carry that field along. The factory functions at the
 * end each return a newly allocated pipeline that the caller owns.
 */
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/PassManager/PassConfigUtils.h"

namespace tarq {
namespace {

/// One entry of a graph pipeline file, as read or written.
struct FunctionPassConfigHelper {
  std::string passName;
  ConvergenceMode convergenceMode{ConvergenceMode::OnePass};
  CompilationModesMask enabledCompModes;
  DCERequiredMode dceMode{DCERequiredMode::BeforePass};
};

} // namespace
} // namespace tarq

namespace llvm {
namespace yaml {
// The same mapping serves reading and writing, so these keys are the file format and renaming one
// makes existing files unreadable. All four are required, so the member defaults never stand in
// for a key missing from a file.
template <> struct MappingTraits<tarq::FunctionPassConfigHelper> {
  static void mapping(IO &io, tarq::FunctionPassConfigHelper &config) {
    io.mapRequired("passName", config.passName);
    io.mapRequired("convergenceMode", config.convergenceMode);
    io.mapRequired("enabledCompilationModes", config.enabledCompModes);
    io.mapRequired("dceMode", config.dceMode);
  }
};
} // namespace yaml
} // namespace llvm

// The macro opens namespace llvm itself and must be used at global scope, which is why namespace
// tarq is closed above and reopened below.
LLVM_YAML_IS_SEQUENCE_VECTOR(tarq::FunctionPassConfigHelper)

namespace tarq {

namespace {

// Each FUN_PASS entry becomes its own spelling as a string, for example FUN_PASS(CSE) gives "CSE",
// in the order of the .def file.
constexpr llvm::StringLiteral functionPassNames[] = {
#define FUN_PASS(NAME) #NAME,
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
};

const PassNameTable<FunctionPassID> &passNames() {
  // A function-local static is built on first use, so the table is ready even for a caller that
  // runs during static initialization.
  static const PassNameTable<FunctionPassID> table(functionPassNames);
  return table;
}

} // namespace

llvm::StringRef getNameOfPass(FunctionPassID passID) {
  return passNames().getName(passID);
}

// The result is an Optional, so check that it holds an ID before using it.
llvm::Optional<FunctionPassID> lookupFunctionPassID(llvm::StringRef name) {
  return passNames().lookup(name);
}

void FunctionPassConfig::dump(llvm::raw_ostream &os,
                              llvm::StringRef passName) const {
  PassConfigBase::dump(os, passName);
  os << "  DCERequiredMode: "
     << (dceMode_ == DCERequiredMode::BeforePass ? "BeforePass," : "None,")
     << "\n";
}

llvm::StringRef FunctionPassConfig::getNameOfPass() const {
  // The tarq:: qualifier is needed: an unqualified call would find this member, which takes no
  // argument, and not the free function.
  return tarq::getNameOfPass(getPassID());
}

// The cast is unchecked, so other must really be a FunctionPassConfig.
bool FunctionPassConfig::equals(const PassConfigBase &other) const {
  if (dceMode_ !=
      static_cast<const FunctionPassConfig &>(other).getDCERequiredMode()) {
    return false;
  }
  return PassConfigBase::equals(other);
}

template <>
Expected<std::vector<FunctionPassConfig>>
readPassConfigsFromFile<FunctionPassConfig>(llvm::StringRef fileName) {
  return readPassConfigRecords<FunctionPassConfig, FunctionPassConfigHelper>(
      fileName, passNames(),
      [](const FunctionPassConfigHelper &record, FunctionPassID id) {
        // The ID is passed as a plain number here, whereas getDCEPassConfig() passes the
        // enumerator itself.
        return FunctionPassConfig(convertEnumToUnsigned(id),
                                  record.convergenceMode,
                                  record.enabledCompModes.bits, record.dceMode);
      });
}

template <>
Error writePassConfigsToFile<FunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<FunctionPassConfig> configs) {
  return writePassConfigRecords<FunctionPassConfigHelper>(
      fileName, configs, [](const FunctionPassConfig &config) {
        // Aggregate initialization goes by position, so these values must stay in the order of the
        // helper's fields. The inner braces wrap the mode bits in a CompilationModesMask.
        return FunctionPassConfigHelper{config.getNameOfPass().str(),
                                        config.getConvergenceMode(),
                                        {config.getEnabledCompilationModes()},
                                        config.getDCERequiredMode()};
      });
}

// DCE itself carries DCERequiredMode::None, unlike the BeforePass default of the file record.
FunctionPassConfig getDCEPassConfig() {
  return FunctionPassConfig(FunctionPassID::DCE, ConvergenceMode::OnePass,
                            allCompilationModes(), DCERequiredMode::None);
}

namespace {
constexpr ConvergenceMode fixedPoint = ConvergenceMode::UntilFixedPoint;
constexpr ConvergenceMode onePass = ConvergenceMode::OnePass;
// This set is filled by a dynamic initializer, so the pipelines that use it must not be created
// from another file's static initialization.
const std::set<CompilationMode> inferOnly = {CompilationMode::Infer};
} // namespace

// Passes are listed in running order, and several recur because passes in between can expose new
// work: CSE stands at three places and OptimizeReshape at four. Entries without a mode take the
// constructor's defaults, and those marked inferOnly are enabled for CompilationMode::Infer alone.
std::unique_ptr<FunctionPassPipeline>
createDefaultGraphOptimizationPassPipeline() {
  using ID = FunctionPassID;
  return std::make_unique<FunctionPassPipeline>(
      std::initializer_list<FunctionPassConfig>{
          {ID::EliminateNoop},
          {ID::SinkCode, fixedPoint},
          {ID::ConvTransposeBiasAddFold},
          {ID::OptimizeTransposeIntoReshape},
          {ID::OptimizeArithmeticNodes},
          {ID::FoldLayerNormArithmetic},
          {ID::OptimizeReshape},
          {ID::TransposeConstants, onePass, inferOnly},
          {ID::CSE},
          {ID::MergePadIntoConvolution},
          {ID::MergePadIntoPooling},
          {ID::OptimizeSmallConv},
          {ID::MergeMatMulOnLHS},
          {ID::MergeMatMulOnRHS},
          {ID::MergeBatchedAdd},
          {ID::OptimizeReduceMean},
          {ID::OptimizeResize},
          {ID::OptimizeInsert},
          {ID::ConvertBroadcastedBatchMatMul},
          {ID::EliminateNoop},
          {ID::CSE},
          {ID::OptimizeArithmeticNodes},
          {ID::OptimizeSplat},
          {ID::OptimizeConcatNodes},
          {ID::EliminateConcatSlice},
          {ID::MergeTransposeIntoMatMulOrFC},
          {ID::OptimizeConversions},
          {ID::EliminateClipsOutsideFP16Range},
          {ID::OptimizeQuantFCFloatRelu},
          {ID::EliminateClipsOutsideFP16Range},
          {ID::OptimizeClips},
          {ID::OptimizeQuantization, fixedPoint},
          {ID::OptimizeConcatQuantization},
          {ID::OptimizeReshape},
          {ID::ConstantFold},
          {ID::GatherToSlice},
          {ID::OptimizeQuantizeClip},
          {ID::RemoveIdentityRelu},
          {ID::RemoveIdentityClip},
          {ID::FoldDilatedConv},
          {ID::OptimizeReshape},
          {ID::SinkCode, fixedPoint},
          {ID::FoldBatchNormalizationWithArithmeticChain, onePass, inferOnly},
          {ID::OptimizeBatchNorm, fixedPoint, inferOnly},
          {ID::EliminateSliceConcat},
          {ID::CSE},
          {ID::HoistCode, fixedPoint},
          {ID::SinkReshapes, fixedPoint},
          {ID::OptimizeReshape},
          getDCEPassConfig(),
      });
}

// These five entries repeat, in the same order, the run from OptimizeConversions to OptimizeClips
// in the default pipeline. Unlike the other two pipelines, this one does not end with
// getDCEPassConfig().
std::unique_ptr<FunctionPassPipeline> createFP16GraphOptimizationPassPipeline() {
  using ID = FunctionPassID;
  return std::make_unique<FunctionPassPipeline>(
      std::initializer_list<FunctionPassConfig>{
          {ID::OptimizeConversions},
          {ID::EliminateClipsOutsideFP16Range},
          {ID::OptimizeQuantFCFloatRelu},
          {ID::EliminateClipsOutsideFP16Range},
          {ID::OptimizeClips},
      });
}

std::unique_ptr<FunctionPassPipeline> createDefaultFoldPassPipeline() {
  using ID = FunctionPassID;
  return std::make_unique<FunctionPassPipeline>(
      std::initializer_list<FunctionPassConfig>{
          {ID::OptimizeArithmeticNodes},
          {ID::OptimizeReshape},
          {ID::FoldLeakyRelu},
          {ID::FoldChannelShuffle},
          {ID::FoldMatMulAddIntoFullyConnected},
          {ID::FoldMinMaxToClip},
          {ID::FoldExpSumDivIntoSoftmax},
          {ID::FoldArithmeticChainUnderConvIntoBN, onePass, inferOnly},
          getDCEPassConfig(),
      });
}

} // namespace tarq
