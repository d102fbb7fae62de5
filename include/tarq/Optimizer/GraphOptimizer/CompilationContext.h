#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/PrePartitionedConfig.h"
#include "tarq/PassManager/PassConfig.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/SmallSet.h"
#include "llvm/ADT/StringMap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarq {

class DeferredWeightLoader;
class Function;
class Node;
class Placeholder;
class PlaceholderBindings;

namespace runtime {
struct PartitionConfig;
} // namespace runtime

/// The name and kind of a node output that lowering replaced.
struct NodeNameAndKind : public Named, public Kinded {
  NodeNameAndKind(llvm::StringRef name, size_t resNo, Kinded::Kind k)
      : Named(name), Kinded(k), resNo_(resNo) {}
  size_t getResNo() const { return resNo_; }

private:
  size_t resNo_;
};

inline bool operator<(const NodeNameAndKind &x, const NodeNameAndKind &y) {
  return std::make_tuple(x.getName(), x.getKind(), x.getResNo()) <
         std::make_tuple(y.getName(), y.getKind(), y.getResNo());
}

inline bool operator==(const NodeNameAndKind &x, const NodeNameAndKind &y) {
  return x.getName() == y.getName() && x.getKind() == y.getKind() &&
         x.getResNo() == y.getResNo();
}

/// For every value made by lowering (by output name): the node outputs it
/// stands for.
using LoweredInfoMap = llvm::StringMap<std::set<NodeNameAndKind>>;

/// Node kinds, with room for a few inline.
using KindSet = llvm::SmallSet<Kinded::Kind, 6>;

/// What a backend is told when it compiles a function.
struct BackendOptions {
  /// Compile the function together with its constants.
  bool collectConstants{true};
  /// Restore compiled functions from the serialized forms of namedBlobs.
  bool deserializeCompiledFunctions{false};
  /// Instrument the low-level program before compiling it.
  bool autoInstrument{false};
  /// Not read by the compile pipeline.
  bool useDeviceMemoryForConstants{false};
  BackendHints backendHints;
  std::map<std::string, std::string> backendSpecificOpts;
  /// Per function, per node: named option lists.
  std::unordered_map<
      const Function *,
      std::unordered_map<const Node *,
                         llvm::StringMap<std::vector<std::string>>>>
      backendSpecificNodeInfo;
};

/// Switches of the graph optimization and partitioning stages.
struct OptimizationOptions {
  /// Functions that are only lowered: no folding, precision transform or
  /// graph optimization.
  llvm::SmallSet<Function *, 1> onlyLowerFunctions;
  bool enableConstantFolding{true};
  bool enableConstantDeduplication{true};
  /// A Splat folds into a constant only when one of its users is of one of
  /// these kinds.
  KindSet foldSplatUserKinds = [] {
    KindSet kinds;
    kinds.insert(Kinded::Kind::ConvolutionNodeKind);
    return kinds;
  }();
  bool delayAndRecordConstantModification{false};
  std::unordered_set<Placeholder *> tempPlaceholdersForConstants;
  bool skipBackendSupportCheck{false};
  bool foldElemKindConversionIntoIO{false};
  bool foldConversionsIntoStaticPlaceholders{false};
  bool useSparseNNPartitioningScheme{false};
  bool sparseNNPartitioningAddSLSConcats{false};
  bool sparseNNPartitioningBalancePerfModel{false};
  bool sparseNNPartitioningPairLNWithSLS{false};
  bool sparseNNPartitioningPairTileWithSLS{false};
  std::string sparseNNPartitioningPairSLSWith;
  uint32_t sparseNNPartitioningConcatSplitSize{1};
  uint32_t sparseNNPartitioningNumCards{1};
  uint32_t sparseNNPartitioningKBytesPerCard{0};
  uint32_t sparseNNPartitioningNumCoresSLS{1};
  uint32_t sparseNNPartitioningNumCoresOther{1};
  std::string dagOptimizerPlacementTaggingAlgorithm;
  std::string dagOptimizerParallelizationTaggingAlgorithm;
  int32_t dagOptimizerNumParallelChunks{0};
  /// Not read by the compile pipeline.
  llvm::Optional<bool> enableTypeDemotion;
  bool enableIndexTypeDemotion{true};
  bool enableQuantParamChanges{true};
  bool concatMergingSwitch{false};
  /// The partitioner's Concat/Tanh pattern; SinkConversions also moves a
  /// Tanh below a Concat of Tanh nodes while it is set.
  bool sinkTanhBelowConcat{false};
  /// SinkConversions moves a Tanh below a Concat of Tanh nodes. Nothing in
  /// the system sets it.
  bool enableTanhConcatSinking{false};
  /// OptimizeConcatNodes keeps a concatenation nested in another along the
  /// same dimension; its other simplifications still apply.
  bool keepNestedConcats{false};
};

/// Quantization, profiling and half-precision conversion of a compilation.
struct PrecisionConfiguration {
  enum class QuantizationMode : uint32_t {
    None = 0,
    Quantize = 1,
    Profile = 2,
  };

  enum class Float16Format : uint32_t {
    /// "fp16"
    FP16 = 1,
    /// "bfloat16"
    BFloat16 = 2,
  };

  QuantizationMode quantizationMode{QuantizationMode::None};
  quantization::ProfilingConfiguration profilingConfiguration;
  quantization::QuantizationConfiguration quantizationConfiguration;
  Float16Format float16Format{Float16Format::FP16};
  bool convertToFP16{false};
  bool convertFusedToFP16{false};
  /// Not read by the compile pipeline.
  bool convert4BitFusedToFP16{false};
  bool convert8BitFusedToFP32{false};
  bool convert4BitFusedToFP32{false};
  bool convertIndicesToInt64{false};
  bool convertPlaceholdersToFP16{false};
  bool convertConstantsToFP16{false};
  bool skipBiasFP32ToFP16Convert{false};
  bool clipFP16{false};
  bool clipFP16SkipInputs{false};
  bool forceFP16AccumSLS{true};
  /// In Quantize and None modes and in conversions: the kinds kept in their
  /// source precision; in Profile mode: the kinds that are not lowered.
  KindSet precisionModeKindSet;
  /// precisionModeKindSet then lists the only kinds that are converted.
  bool useSetAsWhitelist{false};
  /// From node names of the loaded model to their quantization parameters.
  const std::unordered_map<std::string, TensorQuantizationParams>
      *originNameToTQPMap{nullptr};
  bool loadUniqueDummyQParams{false};
  /// Not read by the compile pipeline.
  bool zeroScaleFP16Clip{false};
  bool replaceDummyTQPs{false};
  bool clipQuantRangeToFP16{false};
  /// The function's graph hash before lowering, recorded in Profile mode.
  uint64_t profiledGraphHash{0};
};

/// The settings that travel with one compilation, from the loader through
/// folding, precision transforms, lowering, optimization and backend
/// transforms into partitioning, provisioning and the runtime. Pointers are
/// borrowed; their owners outlive the compilation.
struct CompilationContext {
  using CompilationMode = tarq::CompilationMode;

  PlaceholderBindings *bindings{nullptr};
  runtime::PartitionConfig *partitionConfig{nullptr};
  runtime::PrePartitionedConfig *prePartitionedConfig{nullptr};
  bool saturateHost{false};
  uint32_t saturateDeviceCount{0};
  uint32_t maxActiveRequestsPerInstance{48};
  LoweredInfoMap *loweredInfoMap{nullptr};
  /// The name and position each placeholder had in the loaded model.
  std::unordered_map<const Placeholder *, std::pair<std::string, uint32_t>>
      loadedPlaceholderNames;
  CompilationMode compilationMode{CompilationMode::Infer};
  BackendOptions backendOptions;
  OptimizationOptions optimizationOptions;
  PrecisionConfiguration precisionConfiguration;
  /// Prefix of the temporary file of the compilation log.
  std::string compilationLogPrefix{"tarq"};
  /// Not read by the compile pipeline.
  void *callback{nullptr};
  bool verboseCompilation{true};
  bool dumpFinalGraph{false};
  std::string dumpGraphPath{"./"};
  bool keepModuleAfterCompile{false};
  bool enableP2P{false};
  bool enableDRT{false};
  /// Not read by the compile pipeline.
  uint32_t replicationCount{1};
  bool serializeCompiledDAG{false};
  bool returnSerializedDAGString{false};
  std::shared_ptr<std::string> serializedDAGString;
  bool saveCompiledDAGInZipMode{false};
  bool saveConstantInSerializeCompiledDAG{false};
  /// Flags of the ahead-of-time flows of serialized networks.
  bool useDAGOptimizer{false};
  bool useDAGOptimizerAOT{false};
  bool callDAGOptimizer{false};
  bool skipProvisioning{false};
  /// The module was loaded already optimized.
  bool loadingAOTModel{false};
  /// Source of the weights of static placeholders, borrowed.
  DeferredWeightLoader *deferredWeightLoader{nullptr};
  std::map<std::string, Type> staticPlaceholderTypes;
  std::unordered_map<std::string, std::shared_ptr<std::vector<char>>>
      namedBlobs;

  CompilationContext(PlaceholderBindings *bindings_ = nullptr,
                     LoweredInfoMap *lowered_ = nullptr)
      : bindings(bindings_), loweredInfoMap(lowered_) {}

  /// Checks that the settings fit together; changes nothing. The first
  /// conflict found is the error.
  Error verify() const {
    using QuantMode = PrecisionConfiguration::QuantizationMode;
    const auto &pc = precisionConfiguration;
    const auto &oo = optimizationOptions;
    RETURN_ERR_IF_NOT(!pc.useSetAsWhitelist || pc.convertToFP16,
                      ErrorValue::ErrorCode::UNKNOWN,
                      "Can only use the precisionModeKindSet as a whitelist "
                      "in convertToFP16 mode.");
    if (pc.quantizationMode == QuantMode::Quantize) {
      RETURN_ERR_IF_NOT(loweredInfoMap,
                        ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                        "In Quantization mode, but loweredInfoMap was not "
                        "set.\n");
    }
    if (pc.quantizationMode == QuantMode::Profile) {
      RETURN_ERR_IF_NOT(bindings,
                        ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                        "In Profiling mode, but bindings was not set.\n");
      RETURN_ERR_IF_NOT(loweredInfoMap,
                        ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                        "In Profiling mode, but loweredInfoMap was not "
                        "set.\n");
      RETURN_ERR_IF_NOT(!pc.convertToFP16,
                        ErrorValue::ErrorCode::COMPILE_CONTEXT_MALFORMED,
                        "Converting to FP16 while profiling is "
                        "unsupported.\n");
    }
    RETURN_ERR_IF_NOT(
        !oo.foldElemKindConversionIntoIO ||
            !oo.delayAndRecordConstantModification,
        ErrorValue::ErrorCode::UNKNOWN,
        "Cannot currently perform elem kind merging into PHs when also "
        "preventing constant modification.");
    RETURN_ERR_IF_NOT(
        !(serializeCompiledDAG && skipProvisioning) ||
            oo.delayAndRecordConstantModification ||
            saveConstantInSerializeCompiledDAG,
        ErrorValue::ErrorCode::UNKNOWN,
        "When serializing the compiled DAG while skipping provisioning, C2 "
        "must also enable delayAndRecordConstantModification. PyTorch does "
        "not enable delayAndRecordConstantModification in this case, but "
        "saveConstantInSerializeCompiledDAG should be enabled");
    RETURN_ERR_IF_NOT(!pc.loadUniqueDummyQParams || pc.originNameToTQPMap,
                      ErrorValue::ErrorCode::UNKNOWN,
                      "If loading unique dummy QParams, must have valid "
                      "originNameToTQPMap");
    RETURN_ERR_IF_NOT(!pc.clipQuantRangeToFP16 || pc.convertToFP16,
                      ErrorValue::ErrorCode::UNKNOWN,
                      "Assuming quant ranges are clipped to fp16 should only "
                      "be done along with fp16 conversion.");
    return Error::success();
  }
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_COMPILATIONCONTEXT_H
