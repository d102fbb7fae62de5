#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/PassManager/PassConfigUtils.h"
#include "tarq/Support/YamlFile.h"

#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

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

LLVM_YAML_IS_SEQUENCE_VECTOR(tarq::FunctionPassConfigHelper)

namespace tarq {

namespace {

constexpr llvm::StringLiteral functionPassNames[] = {
#define FUN_PASS(NAME) #NAME,
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
};

/// Pass names to identifiers, for reading pipeline files.
const llvm::StringMap<FunctionPassID> &passNameToID() {
  static const llvm::StringMap<FunctionPassID> map = [] {
    llvm::StringMap<FunctionPassID> m(numFunctionPassIDs);
#define FUN_PASS(NAME) m.try_emplace(#NAME, FunctionPassID::NAME);
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.def"
    return m;
  }();
  return map;
}

} // namespace

llvm::StringRef getNameOfPass(FunctionPassID passID) {
  unsigned idx = convertEnumToUnsigned(passID);
  CHECK_LT(idx, numFunctionPassIDs) << "Unknown graph pass identifier";
  return functionPassNames[idx];
}

llvm::Optional<FunctionPassID> lookupFunctionPassID(llvm::StringRef name) {
  auto it = passNameToID().find(name);
  if (it == passNameToID().end()) {
    return llvm::None;
  }
  return it->second;
}

void FunctionPassConfig::dump(llvm::raw_ostream &os,
                              llvm::StringRef passName) const {
  PassConfigBase::dump(os, passName);
  os << "  DCERequiredMode: "
     << (dceMode_ == DCERequiredMode::BeforePass ? "BeforePass," : "None,")
     << "\n";
}

llvm::StringRef FunctionPassConfig::getNameOfPass() const {
  return tarq::getNameOfPass(getPassID());
}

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
  std::vector<FunctionPassConfigHelper> records;
  RETURN_IF_ERR(readYamlFile(fileName, records));
  std::vector<FunctionPassConfig> configs;
  configs.reserve(records.size());
  for (const auto &record : records) {
    auto id = lookupFunctionPassID(record.passName);
    RETURN_ERR_IF_NOT(id.hasValue(), "Unknown pass name: " + record.passName +
                                         " in pipeline file " +
                                         fileName.str());
    configs.emplace_back(convertEnumToUnsigned(*id), record.convergenceMode,
                         record.enabledCompModes.bits, record.dceMode);
  }
  return configs;
}

template <>
Error writePassConfigsToFile<FunctionPassConfig>(
    llvm::StringRef fileName, llvm::ArrayRef<FunctionPassConfig> configs) {
  std::vector<FunctionPassConfigHelper> records;
  for (const auto &config : configs) {
    records.push_back({config.getNameOfPass().str(),
                       config.getConvergenceMode(),
                       {config.getEnabledCompilationModes()},
                       config.getDCERequiredMode()});
  }
  return writeYamlFile(fileName, records);
}

FunctionPassConfig getDCEPassConfig() {
  return FunctionPassConfig(FunctionPassID::DCE, ConvergenceMode::OnePass,
                            allCompilationModes(), DCERequiredMode::None);
}

namespace {
constexpr ConvergenceMode fixedPoint = ConvergenceMode::UntilFixedPoint;
constexpr ConvergenceMode onePass = ConvergenceMode::OnePass;
const std::set<CompilationMode> inferOnly = {CompilationMode::Infer};
} // namespace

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
