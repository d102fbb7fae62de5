#ifndef TARQ_FLAGS_FLAGS_H
#define TARQ_FLAGS_FLAGS_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <map>
#include <string>

namespace llvm {
namespace cl {
class OptionCategory;
} // namespace cl
} // namespace llvm

// Process-wide settings. Each global holds its built-in value until a tarq_
// gflags flag (through its validator) or an LLVM option with external
// storage writes it; components read the globals directly. Nothing here is
// locked: the globals are written at start-up, before worker threads exist.

namespace tarq {
namespace flags {

// Devices and host manager.
extern int32_t NumDevices;
extern bool ScanDevices;
extern bool SaturateHost;
/// The 64-bit globals below are fed by int32 flags (sign-extended).
extern int64_t MaxActiveRequests;
extern int64_t MaxActiveRequestsPerInstance;
extern int64_t MaxQueueSize;
extern int64_t ExecutorThreads;
extern bool SkipProvisioning;
/// "key=value" pairs separated by commas; see processBackendSpecificOpts.
extern std::string BackendSpecificOpts;

// Partitioning.
extern int32_t SparseNNPartitioningSchemeNumCards;
extern int64_t SparseNNPartitioningSchemeSLSTableKBytesPerCard;
extern int32_t SparseNNPartitioningSchemeNumCoresSLS;
extern int32_t SparseNNPartitioningSchemeNumCoresOther;
extern bool UseSparseNNPartitioningScheme;
extern bool SparseNNPartitioningAddSLSConcats;
extern bool SparseNNPartitioningBalancePerfModel;
extern bool SparseNNPartitioningPairLNWithSLS;
extern bool SparseNNPartitioningPairTileWithSLS;
extern std::string SparseNNPartitioningPairSLSWith;
extern int32_t SparseNNPartitioningConcatSplitSize;
extern bool SparseNNParallelizeReshapeOnBatchDim;
extern bool EnableLoadBalancedPartitioning;
extern bool LogPartition;
extern bool DumpPartition;
extern bool UseDAGOptimizer;
extern int32_t DAGOptimizerNumParallelChunks;
extern std::string DAGOptimizerPlacementTaggingAlgorithm;
extern std::string DAGOptimizerParallelizationTaggingAlgorithm;

// Precision and quantization.
extern bool ConvertToFP16;
extern bool SkipBiasFp32tofp16Convert;
extern bool ConvertPlaceholdersToFP16;
extern bool ConvertConstantsToFP16;
extern bool ConvertFusedScaleOffsetToFP16;
extern bool ConvertFusedScaleOffsetToFP32;
extern bool ForceSLSToFP16Accum;
extern bool EnableQuantParamChanges;
extern bool ClipToFP16;
extern bool SkipInputsOnClipToFP16;
extern bool ClipZeroScaleFP16;
extern bool ClipQuantRangeToFP16;
extern bool UseTrackedDummyQuantParams;

// Lowering.
extern bool SinkTanhBelowConcat;

// Serialization and export.
extern bool DelayAndRecordConstantModification;
extern bool EnablePartialTensors;
extern bool UseCustomOpsForExport;

// Debugging and dumps.
extern bool DumpDebugTraces;
extern int32_t NumDebugTracesPerDump;
extern bool DumpGraph;
extern std::string DumpGraphPath;
extern bool DumpInitialLoadedGraph;
/// The switch of the compilation log.
extern bool DumpCompilationLog;
extern bool DumpBackendSpecificIRJSON;

// Globals without a flag.
extern bool DisableLayoutVerifying;
extern bool DisableFreeCompilationResource;

/// The category of the LLVM options "enable-DRT" and "enable-P2P".
extern llvm::cl::OptionCategory flagsLibCat;

/// Adds the "key=value" pairs of the comma-separated \p opts to \p optsMap;
/// a key already in the map keeps its value. Returns false, after logging
/// the element at ERROR, at the first element without "=" or with an empty
/// value; pairs added before it stay in the map.
bool processBackendSpecificOpts(std::map<std::string, std::string> &optsMap,
                                llvm::StringRef opts);

} // namespace flags

namespace runtime {
namespace flags {
extern std::string AvailableDevices;
extern int32_t DeviceInitTimeoutMs;
/// Device memory sizes in KiB.
extern int32_t InterpreterMemory;
extern int32_t CPUMemory;
extern int32_t HabanaMemory;
extern int32_t NNPIMemory;
extern int32_t NNPITimeoutMs;
extern int32_t NumCompilationThreads;
extern bool EnableP2P;
extern bool EnableDRT;
/// Percentage (0 to 100) of inferences whose inputs are sanitized.
extern int32_t SanitizeInputsPercent;
extern uint64_t BigTableThresholdBytes;
} // namespace flags
} // namespace runtime

namespace interpreter {
namespace flags {
extern bool LowerBatchMatMul;
extern bool LowerLayerNormalization;
/// A positive power of two.
extern int32_t RowAlignmentBytes;
} // namespace flags
} // namespace interpreter

namespace nnpi {
namespace flags {
extern bool UsePerPartitionIcetConfig;
extern bool DumpCompilerData;
extern bool SpecializeAllOneSLS;
extern bool DisableTransforms;
extern bool EnableCustomIAKernels;
extern bool EnableCustomDSPKernels;
extern std::string InjectedIAOpKernelPath;
extern bool DumpCustomKernelFiles;
extern bool LowerAllBatchMatMul;
extern bool AcceptUnarySLS;
extern int32_t NumParallelChunks;
extern int32_t ModelParallelSplitAlignment;
} // namespace flags
} // namespace nnpi

namespace onnxifi {
namespace flags {
extern std::string BackendName;
extern bool SaveDAG;
extern bool SaveDAGWithConstants;
extern bool SaveDAGInZipMode;
extern bool SaveModel;
extern bool SaveIO;
} // namespace flags
} // namespace onnxifi

namespace frontend {
namespace flags {
extern bool ImaginaryFlag;
} // namespace flags
} // namespace frontend

} // namespace tarq

#endif // TARQ_FLAGS_FLAGS_H
