/*
 * Defines the process-wide settings of the library as plain global variables and binds them to
 * command-line options. A value travels from the command line into a gflags flag, then through
 * that flag's validator, which copies it into the global; code that wants a setting reads the
 * global and needs no gflags. Most validators accept whatever parses, while two check a range or
 * form first and leave the global alone on refusal. Two LLVM options write the peer-to-peer and
 * device-resident-tensor globals directly, so those have two writers that share one variable. A
 * separate parser turns a comma separated option string into a key/value map.
 */
#include "tarq/Flags/Flags.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/CommandLine.h"

#include "gflags/gflags.h"
#include "glog/logging.h"

// The globals come first: in this file their construction precedes the flag
// registrations below, which take the globals' values as their defaults.

namespace tarq {
namespace flags {

// These initializers are the single source of the defaults: the flag registrations below read
// them, so changing a number here also changes what gflags reports as the default. Some help texts
// repeat the number in words and must be edited along with it.
int32_t NumDevices = 1;
bool ScanDevices = false;
bool SaturateHost = false;
// The four request, queue and thread limits are 64-bit, but their flags are int32, so a default
// here has to fit in 32 bits to survive the narrowing at registration. 48, 200 and 10 all do.
int64_t MaxActiveRequests = 48;
int64_t MaxActiveRequestsPerInstance = 48;
int64_t MaxQueueSize = 200;
int64_t ExecutorThreads = 10;
bool SkipProvisioning = false;
// Unlike the integers and bools around it, a std::string may need run-time construction, which
// follows the order of definition within a file. The flag that copies this string as its default
// therefore has to stay below it.
std::string BackendSpecificOpts = "";

// The flags for this group use two prefixes, tarq_snn_partitioning_ and
// tarq_sparsenn_partitioning_, so a search for one of them finds part of the group.
int32_t SparseNNPartitioningSchemeNumCards = 1;
int64_t SparseNNPartitioningSchemeSLSTableKBytesPerCard = 1;
int32_t SparseNNPartitioningSchemeNumCoresSLS = 1;
int32_t SparseNNPartitioningSchemeNumCoresOther = 1;
bool UseSparseNNPartitioningScheme = false;
bool SparseNNPartitioningAddSLSConcats = false;
bool SparseNNPartitioningBalancePerfModel = false;
bool SparseNNPartitioningPairLNWithSLS = false;
bool SparseNNPartitioningPairTileWithSLS = false;
std::string SparseNNPartitioningPairSLSWith = "";
int32_t SparseNNPartitioningConcatSplitSize = 1;
bool SparseNNParallelizeReshapeOnBatchDim = true;
bool EnableLoadBalancedPartitioning = true;
bool LogPartition = true;
bool DumpPartition = false;
bool UseDAGOptimizer = false;
int32_t DAGOptimizerNumParallelChunks = 1;
// The default is the literal text None rather than an empty string, here and for the
// parallelization algorithm.
std::string DAGOptimizerPlacementTaggingAlgorithm = "None";
std::string DAGOptimizerParallelizationTaggingAlgorithm = "None";

bool ConvertToFP16 = false;
bool SkipBiasFp32tofp16Convert = false;
bool ConvertPlaceholdersToFP16 = false;
bool ConvertConstantsToFP16 = true;
bool ConvertFusedScaleOffsetToFP16 = false;
bool ConvertFusedScaleOffsetToFP32 = false;
bool ForceSLSToFP16Accum = true;
bool EnableQuantParamChanges = true;
bool ClipToFP16 = false;
bool SkipInputsOnClipToFP16 = true;
bool ClipZeroScaleFP16 = false;
bool ClipQuantRangeToFP16 = false;
bool UseTrackedDummyQuantParams = false;

bool SinkTanhBelowConcat = false;

bool DelayAndRecordConstantModification = false;
bool EnablePartialTensors = true;
bool UseCustomOpsForExport = true;

bool DumpDebugTraces = false;
int32_t NumDebugTracesPerDump = 100;
bool DumpGraph = false;
// A relative default: it resolves against the working directory of the process, not the location
// of the binary.
std::string DumpGraphPath = "./";
bool DumpInitialLoadedGraph = false;
bool DumpCompilationLog = false;
bool DumpBackendSpecificIRJSON = false;

bool DisableLayoutVerifying = false;
bool DisableFreeCompilationResource = false;

} // namespace flags

namespace runtime {
namespace flags {
std::string AvailableDevices = "";
int32_t DeviceInitTimeoutMs = 5000;
int32_t InterpreterMemory = 0;
int32_t CPUMemory = 0;
// Counted in KiB, as the flag's help says: 7340032 / 1048576 = 7, so 7 GiB per device. The NNPI
// value below works out the same way to 16 GiB.
int32_t HabanaMemory = 7340032;
int32_t NNPIMemory = 16777216;
int32_t NNPITimeoutMs = 0;
int32_t NumCompilationThreads = 1;
bool EnableP2P = false;
bool EnableDRT = false;
int32_t SanitizeInputsPercent = 0;
// 100 * 1024 * 1024 bytes. The help text of tarq_partition_big_table_threshold_bytes quotes the
// same figure, so the two change together.
uint64_t BigTableThresholdBytes = 104857600;
} // namespace flags
} // namespace runtime

namespace interpreter {
namespace flags {
bool LowerBatchMatMul = true;
bool LowerLayerNormalization = true;
// Has to be a power of two. The validator of its flag enforces that for values that come through
// gflags; an assignment to the global in code gets no such check.
int32_t RowAlignmentBytes = 16;
} // namespace flags
} // namespace interpreter

namespace nnpi {
namespace flags {
bool UsePerPartitionIcetConfig = false;
bool DumpCompilerData = false;
bool SpecializeAllOneSLS = false;
bool DisableTransforms = false;
bool EnableCustomIAKernels = false;
bool EnableCustomDSPKernels = false;
std::string InjectedIAOpKernelPath = "";
bool DumpCustomKernelFiles = false;
bool LowerAllBatchMatMul = false;
bool AcceptUnarySLS = false;
// Separate from DAGOptimizerNumParallelChunks, which starts at 1 and has its own flag; setting one
// leaves the other as it was.
int32_t NumParallelChunks = 0;
int32_t ModelParallelSplitAlignment = 1;
} // namespace flags
} // namespace nnpi

namespace onnxifi {
namespace flags {
std::string BackendName = "";
bool SaveDAG = false;
bool SaveDAGWithConstants = false;
bool SaveDAGInZipMode = false;
bool SaveModel = false;
bool SaveIO = false;
} // namespace flags
} // namespace onnxifi

namespace frontend {
namespace flags {
bool ImaginaryFlag = false;
} // namespace flags
} // namespace frontend

} // namespace tarq

namespace {

/// The validator of a flag without a check: copies the accepted value into
/// its global (an int32 value into a 64-bit global is sign-extended).
template <auto *Global, typename ValueT>
bool storeValue(const char * /*flagName*/, ValueT value) {
  *Global = value;
  // Returning true tells gflags to keep the value. Validators run when gflags sets a flag by name
  // or from the command line; an assignment to the FLAGS_ variable in code bypasses them, so the
  // global would keep its old value. Parsing a command line also validates flags that were not
  // given, so a value put into a global before the parse is replaced by the flag's own.
  return true;
}

// A power of two has one bit set, and subtracting 1 clears it and sets all the bits below: 16 & 15
// is 0, while 24 & 23 is 16. The test for value > 0 comes first because 0 would pass the bit test,
// and because value - 1 would overflow for the smallest int32.
bool isPowerOf2(int32_t value) {
  return value > 0 && (value & (value - 1)) == 0;
}

// Checks before it stores, so a refused value such as 0, -8 or 24 leaves the previous alignment in
// place. 1 is accepted, being 2 to the power 0.
bool validateRowAlignmentBytes(const char * /*flagName*/, int32_t value) {
  if (!isPowerOf2(value)) {
    return false;
  }
  // A validator written by hand has to do the copy that storeValue does for the other flags;
  // without this line the flag would change and the global would not.
  tarq::interpreter::flags::RowAlignmentBytes = value;
  return true;
}

/// Negative values wrap to large unsigned ones and are refused with them.
bool validateSanitizeInputsPercent(const char * /*flagName*/, int32_t value) {
  // One unsigned comparison covers both ends of the range: 0 and 100 pass, 101 fails, and -1
  // becomes 4294967295 and fails too.
  if (static_cast<uint32_t>(value) > 100) {
    return false;
  }
  tarq::runtime::flags::SanitizeInputsPercent = value;
  return true;
}

} // namespace

// The gflags macros open their own namespaces, so the flags are defined at
// file scope. Each registration keeps its result in NAME_validator_registered.
#define TARQ_FLAG_VALIDATED(KIND, NAME, DEFAULT, HELP, VALIDATOR)              \
  DEFINE_##KIND(NAME, DEFAULT, HELP);                                          \
  DEFINE_validator(NAME, VALIDATOR)

// The parentheses around the validator are needed: the preprocessor does not treat angle brackets
// as grouping, so the comma inside storeValue<&GLOBAL, bool> would otherwise split it into two
// macro arguments. A gflags bool can also be turned off by prefixing its name with "no", as in
// --notarq_log_partition, which is handy for the settings that start out true.
#define TARQ_BOOL_FLAG(NAME, GLOBAL, HELP)                                     \
  TARQ_FLAG_VALIDATED(bool, NAME, GLOBAL, HELP, (&storeValue<&GLOBAL, bool>))
// No range check is attached: zero and negative numbers reach the global as given. A setting that
// needs limits should use TARQ_FLAG_VALIDATED with a validator of its own, as
// tarq_enable_sanitize_inputs does.
#define TARQ_INT32_FLAG(NAME, GLOBAL, HELP)                                    \
  TARQ_FLAG_VALIDATED(int32, NAME, GLOBAL, HELP,                               \
                      (&storeValue<&GLOBAL, int32_t>))
// The flag's default is the low 32 bits of the 64-bit global.
#define TARQ_INT32_INTO_INT64_FLAG(NAME, GLOBAL, HELP)                         \
  TARQ_FLAG_VALIDATED(int32, NAME, static_cast<int32_t>(GLOBAL), HELP,         \
                      (&storeValue<&GLOBAL, int32_t>))
// Both flag and global are 64 bits wide here, so nothing is narrowed on the way in or out.
#define TARQ_UINT64_FLAG(NAME, GLOBAL, HELP)                                   \
  TARQ_FLAG_VALIDATED(uint64, NAME, GLOBAL, HELP,                              \
                      (&storeValue<&GLOBAL, uint64_t>))
// ValueT is a const reference because gflags passes strings to validators that way; the function
// pointer would not match the expected signature with a by-value std::string. The assignment in
// storeValue then makes the global's own copy.
#define TARQ_STRING_FLAG(NAME, GLOBAL, HELP)                                   \
  TARQ_FLAG_VALIDATED(string, NAME, GLOBAL, HELP,                              \
                      (&storeValue<&GLOBAL, const std::string &>))

// Devices, host manager and runtime.
TARQ_INT32_FLAG(tarq_num_devices, tarq::flags::NumDevices,
                "Number of devices for Tarq backend");
TARQ_BOOL_FLAG(tarq_scan_devices, tarq::flags::ScanDevices,
               "Scan available devices for Tarq backend");
// The list is kept as raw text. Splitting it and checking the device numbers is left to whoever
// reads the global, so a malformed list is not refused at this point.
TARQ_STRING_FLAG(tarq_available_devices, tarq::runtime::flags::AvailableDevices,
                 "Comma separated list of devices which should be used, "
                 "example 2,3,4");
TARQ_BOOL_FLAG(tarq_saturate_host, tarq::flags::SaturateHost,
               "Try to use all available devices on the host");
// The command line can reach at most 2147483647 through this flag; a larger limit has to be
// assigned to the 64-bit global in code. The same holds for the other flags registered with this
// macro.
TARQ_INT32_INTO_INT64_FLAG(
    tarq_max_active_requests, tarq::flags::MaxActiveRequests,
    "Number of max active requests before host manager start queuing");
TARQ_INT32_INTO_INT64_FLAG(
    tarq_max_active_requests_per_instance,
    tarq::flags::MaxActiveRequestsPerInstance,
    "Number of max active requests per instance of a network.");
TARQ_INT32_INTO_INT64_FLAG(
    tarq_max_queue_size, tarq::flags::MaxQueueSize,
    "Max number of pending requeusts in tarq's host manager queue before "
    "rejecting new request");
TARQ_INT32_INTO_INT64_FLAG(tarq_executor_threads, tarq::flags::ExecutorThreads,
                           "Number of executor threads for host manager");
TARQ_BOOL_FLAG(tarq_skip_provisioning, tarq::flags::SkipProvisioning,
               "Skip provisioning. Used for AOT opts or debugging.");
// The help text spells out the default of DeviceInitTimeoutMs, so it has to follow any change to
// that initializer.
TARQ_INT32_FLAG(tarq_device_init_timeout_ms,
                tarq::runtime::flags::DeviceInitTimeoutMs,
                "Timeout threshold for device initialization in milliseconds. "
                "Default 5000");
TARQ_INT32_FLAG(tarq_interpreter_memory,
                tarq::runtime::flags::InterpreterMemory,
                "Amount of DRAM to allocate per Interpreter in KiB");
TARQ_INT32_FLAG(tarq_cpu_memory, tarq::runtime::flags::CPUMemory,
                "Amount of DRAM to allocate per CPU in KiB");
TARQ_INT32_FLAG(tarq_habana_memory, tarq::runtime::flags::HabanaMemory,
                "Amount of DRAM to allocate per Habana device in KiB");
TARQ_INT32_FLAG(tarq_nnpi_memory, tarq::runtime::flags::NNPIMemory,
                "Amount of DRAM to allocate per NNPI device in KiB");
TARQ_INT32_FLAG(tarq_nnpi_timeout_ms, tarq::runtime::flags::NNPITimeoutMs,
                "Timeout threshold for inferecnce in milliseconds. Default 0 "
                "means infinity");
TARQ_INT32_FLAG(tarq_num_compilation_threads,
                tarq::runtime::flags::NumCompilationThreads,
                "Maximum number of threads to spawn per call to "
                "Backend::compileFunctions");
// The global behind this flag is also the storage of the LLVM option enable-P2P near the end of
// the file. Whichever of the two writes last decides the value, and the LLVM option does not
// update this flag.
TARQ_BOOL_FLAG(tarq_enable_p2p, tarq::runtime::flags::EnableP2P,
               "Enable peer to peer support");
TARQ_BOOL_FLAG(tarq_enable_drt, tarq::runtime::flags::EnableDRT,
               "Enable device resident tensor support");
// Registered through the general macro because it takes a checked validator. Its default has to
// lie within 0 to 100 as well, since gflags validates flags that were not set when it parses the
// command line.
TARQ_FLAG_VALIDATED(int32, tarq_enable_sanitize_inputs,
                    tarq::runtime::flags::SanitizeInputsPercent,
                    "Sanitize a percentage of inferences",
                    &validateSanitizeInputsPercent);
TARQ_STRING_FLAG(tarq_onnxifi_backend, tarq::onnxifi::flags::BackendName,
                 "Tarq backend used for ONNXIFI");
// Stored without a syntax check. The key=value form described in the help is what
// processBackendSpecificOpts parses, and errors in the string surface when it is run on it.
TARQ_STRING_FLAG(tarq_backend_specific_opts, tarq::flags::BackendSpecificOpts,
                 "Tarq backend specific options. Comma separated list of "
                 "key=value pairs, e.g. key1=val1,key2=val2.");

// Partitioning.
TARQ_INT32_FLAG(tarq_snn_partitioning_num_cards,
                tarq::flags::SparseNNPartitioningSchemeNumCards,
                "Number of devices to distribute tables across in SparseNN "
                "partitioning");
TARQ_INT32_INTO_INT64_FLAG(
    tarq_snn_partitioning_kbytes_per_card,
    tarq::flags::SparseNNPartitioningSchemeSLSTableKBytesPerCard,
    "Bytes per card used for SLS tables in SparseNN partitioning");
TARQ_INT32_FLAG(tarq_snn_partitioning_num_cores_sls,
                tarq::flags::SparseNNPartitioningSchemeNumCoresSLS,
                "Number of cores to assign to SLS partition in SparseNN "
                "partitioning");
TARQ_INT32_FLAG(tarq_snn_partitioning_num_cores_other,
                tarq::flags::SparseNNPartitioningSchemeNumCoresOther,
                "Number of cores to assign to non-SLS partition in SparseNN "
                "partitioning");
TARQ_BOOL_FLAG(tarq_use_sparsenn_partitioning_scheme,
               tarq::flags::UseSparseNNPartitioningScheme,
               "Force tarq to use SparseNN partitioning scheme");
TARQ_BOOL_FLAG(tarq_sparsenn_partitioning_add_sls_concats,
               tarq::flags::SparseNNPartitioningAddSLSConcats,
               "Add extra concats inside of SLS partitions for more efficient "
               "inter-partitition transfers");
TARQ_BOOL_FLAG(tarq_sparsenn_partitioning_balance_perf_model,
               tarq::flags::SparseNNPartitioningBalancePerfModel,
               "Balance SLS tables across cards using a perf model");
TARQ_BOOL_FLAG(tarq_sparsenn_partitioning_pair_ln_with_sls,
               tarq::flags::SparseNNPartitioningPairLNWithSLS,
               "Put layer normalization nodes immediately following SLS into "
               "SLS Partitions");
TARQ_BOOL_FLAG(tarq_sparsenn_partitioning_pair_tile_with_sls,
               tarq::flags::SparseNNPartitioningPairTileWithSLS,
               "Put tile nodes immediately following SLS for user embeddings "
               "into SLS Partitions");
// Kept apart from the two bool flags above for layer normalization and tile: naming LayerNorm or
// Tile in this list does not change their globals, nor do they change the list.
TARQ_STRING_FLAG(tarq_sparsenn_partitioning_pair_sls_with,
                 tarq::flags::SparseNNPartitioningPairSLSWith,
                 "Put nodes specified immediately following SLS into SLS "
                 "partitions.Supported for LayerNorm, Tile, Concat, and Tanh "
                 "nodesComma separated list of node names, e.g. "
                 "LayerNorm,Tile.");
TARQ_INT32_FLAG(tarq_sparsenn_partitioning_concat_split_size,
                tarq::flags::SparseNNPartitioningConcatSplitSize,
                "The number of inputs to split each concat to be moved into "
                "SLS partitions to");
TARQ_BOOL_FLAG(tarq_sparsenn_parallelize_reshape_on_batch_dim,
               tarq::flags::SparseNNParallelizeReshapeOnBatchDim,
               "Force parallelizing the reshape operators on the batch "
               "dimension");
TARQ_BOOL_FLAG(tarq_partitioner_enable_load_balance,
               tarq::flags::EnableLoadBalancedPartitioning,
               "Enable a partitioner pass to optimize for load balance in "
               "addition to memory capacity constraints");
TARQ_UINT64_FLAG(tarq_partition_big_table_threshold_bytes,
                 tarq::runtime::flags::BigTableThresholdBytes,
                 "Threshold to determin big tables, and used in partitioning "
                 "algorithm. Default 104857600(100MB)");
TARQ_BOOL_FLAG(tarq_log_partition, tarq::flags::LogPartition,
               "Enable logging partition info");
TARQ_BOOL_FLAG(tarq_dump_partition, tarq::flags::DumpPartition,
               "Enable dumping the graph of each partition");
TARQ_BOOL_FLAG(tarq_use_dag_optimizer, tarq::flags::UseDAGOptimizer,
               "Whether to call the DAG optimizer");
TARQ_INT32_FLAG(tarq_dag_optimizer_num_parallel_chunks,
                tarq::flags::DAGOptimizerNumParallelChunks,
                "Number of parallel chunks for DAGOptimizer parallelization");
// Any string is accepted, so a misspelled algorithm name is stored like a valid one.
TARQ_STRING_FLAG(tarq_dag_optimizer_placement_tagging_algorithm,
                 tarq::flags::DAGOptimizerPlacementTaggingAlgorithm,
                 "Name of placement tagging algorithm to run in DAGOptimizer");
TARQ_STRING_FLAG(tarq_dag_optimizer_parallelization_tagging_algorithm,
                 tarq::flags::DAGOptimizerParallelizationTaggingAlgorithm,
                 "Name of parallelization tagging algorithm to run in "
                 "DAGOptimizer");

// Precision and quantization.
TARQ_BOOL_FLAG(tarq_global_fp16, tarq::flags::ConvertToFP16,
               "Enable fp16 lowering for all ops on the net");
TARQ_BOOL_FLAG(tarq_skip_bias_fp32tofp16_convert,
               tarq::flags::SkipBiasFp32tofp16Convert,
               "Skip fp32 -> fp16 convertion for Bias in FC");
TARQ_BOOL_FLAG(frontend_imaginary_flag, tarq::frontend::flags::ImaginaryFlag,
               "Enable fp16 lowering for all ops on the net");
TARQ_BOOL_FLAG(tarq_global_fp16_placeholders,
               tarq::flags::ConvertPlaceholdersToFP16,
               "Enable fp16 conversion for Placeholders");
TARQ_BOOL_FLAG(tarq_global_fp16_constants, tarq::flags::ConvertConstantsToFP16,
               "Enable fp16 conversion for Constants");
// This flag and the fp32 one below have independent globals, and no validator compares them, so
// both can be true at once.
TARQ_BOOL_FLAG(tarq_global_fused_scale_offset_fp16,
               tarq::flags::ConvertFusedScaleOffsetToFP16,
               "Enable fp16 lowering for all op inputs using fused "
               "scale/offset");
TARQ_BOOL_FLAG(tarq_global_fused_scale_offset_fp32,
               tarq::flags::ConvertFusedScaleOffsetToFP32,
               "Enable converting scale/offset in sls's input data from fp16 "
               "to fp32");
// The help text states the default in words; keep it in step with the initializer of
// ForceSLSToFP16Accum.
TARQ_BOOL_FLAG(tarq_global_force_sls_fp16_accum,
               tarq::flags::ForceSLSToFP16Accum,
               "Force all SLS/SLWS ops to use FP16 accumulation. True by "
               "default.");
TARQ_BOOL_FLAG(tarq_enable_quant_param_changes,
               tarq::flags::EnableQuantParamChanges,
               "Enable quantization param changes during optimizations");
TARQ_BOOL_FLAG(tarq_clip_fp16, tarq::flags::ClipToFP16,
               "Force tarq to clip fp16 values to min/max");
TARQ_BOOL_FLAG(tarq_clip_fp16_skip_inputs, tarq::flags::SkipInputsOnClipToFP16,
               "Force tarq to skip clipping fp16 Node inputs to min/max");
// 65504 is the largest finite fp16 value, so 1/65504, about 0.0000153, is the smallest scale whose
// reciprocal still fits. A scale of 0.00001 has the reciprocal 100000, which does not.
TARQ_BOOL_FLAG(tarq_clip_zero_scale_fp16, tarq::flags::ClipZeroScaleFP16,
               "Whether to clip qparam scales below 1/65504 to that val.");
TARQ_BOOL_FLAG(tarq_clip_quant_range_to_fp16, tarq::flags::ClipQuantRangeToFP16,
               "Whether to clip quantization parameters inside the fp16 "
               "range.");
TARQ_BOOL_FLAG(tarq_use_tracked_dummy_quant_params,
               tarq::flags::UseTrackedDummyQuantParams,
               "Whether to use uniqued dummy quant params when loading the "
               "model, which are then mapped to loaded names for "
               "serialization.");

// Lowering and the interpreter.
TARQ_BOOL_FLAG(tarq_sink_tanh_below_concat, tarq::flags::SinkTanhBelowConcat,
               "Sink tanh ops below concat.");
TARQ_BOOL_FLAG(tarq_interpreter_lower_batch_matmul,
               tarq::interpreter::flags::LowerBatchMatMul,
               "Lower batch matmul node.");
TARQ_BOOL_FLAG(tarq_interpreter_lower_layer_normalization,
               tarq::interpreter::flags::LowerLayerNormalization,
               "Lower layer normalization node.");
// Takes the checked validator, so 32 is stored while 24 is refused and the alignment stays as it
// was. The default of 16 passes the same check.
TARQ_FLAG_VALIDATED(int32, tarq_interpreter_row_alignment_bytes,
                    tarq::interpreter::flags::RowAlignmentBytes,
                    "Row alignment in bytes.", &validateRowAlignmentBytes);

// Serialization and export.
TARQ_BOOL_FLAG(tarq_save_onnxifi_dag, tarq::onnxifi::flags::SaveDAG,
               "Whether to serialize the DAG that has been optimized and "
               "partitioned.");
// Sets its own global alone; SaveDAG stays as its own flag left it. The ZIP mode flag below is
// likewise separate.
TARQ_BOOL_FLAG(tarq_save_onnxifi_dag_with_constants,
               tarq::onnxifi::flags::SaveDAGWithConstants,
               "Whether to serialize constants in the DAG that has been "
               "optimized and partitioned.");
TARQ_BOOL_FLAG(tarq_save_onnxifi_dag_in_zip_mode,
               tarq::onnxifi::flags::SaveDAGInZipMode,
               "Whether to serialize the DAG that has been optimized and "
               "partitioned in ZIP mode.");
TARQ_BOOL_FLAG(tarq_delay_and_record_constant_modification,
               tarq::flags::DelayAndRecordConstantModification,
               "Whether to delay and record constant modification for "
               "serialization.");
TARQ_BOOL_FLAG(tarq_save_onnxifi_model, tarq::onnxifi::flags::SaveModel,
               "Package the tarq function and weights right before lowering");
TARQ_BOOL_FLAG(tarq_save_onnxifi_io, tarq::onnxifi::flags::SaveIO,
               "Save the input and output result around ONNXIFI boundary");
TARQ_BOOL_FLAG(tarq_enable_partial_tensors, tarq::flags::EnablePartialTensors,
               "Save the input and output result around ONNXIFI boundary");
TARQ_BOOL_FLAG(tarq_use_custom_ops_for_export,
               tarq::flags::UseCustomOpsForExport,
               "Use custom ONNX ops when exporting Tarq protos.");

// Debugging and dumps.
TARQ_BOOL_FLAG(tarq_dump_debug_traces, tarq::flags::DumpDebugTraces,
               "Dump traces to /tmp");
TARQ_INT32_FLAG(tarq_num_debug_traces_per_dump,
                tarq::flags::NumDebugTracesPerDump,
                "Maximum number of traces in each debug dump.");
TARQ_BOOL_FLAG(tarq_dump_graph, tarq::flags::DumpGraph,
               "Dump the tarq Graph into files before compilation");
TARQ_STRING_FLAG(tarq_dump_graph_path, tarq::flags::DumpGraphPath,
                 "Directory path for the dumped graphs.");
TARQ_BOOL_FLAG(tarq_dump_initial_loaded_graph,
               tarq::flags::DumpInitialLoadedGraph,
               "Dump the tarq Graph right after onnxification");
TARQ_BOOL_FLAG(tarq_dump_compilation_log, tarq::flags::DumpCompilationLog,
               "Dump the tarq compilation log into /tmp during compilation");
TARQ_BOOL_FLAG(tarq_dump_backend_specific_ir_json,
               tarq::flags::DumpBackendSpecificIRJSON,
               "Dump the backend-specific IR JSON file");

// NNPI accelerator.
TARQ_BOOL_FLAG(tarq_use_per_partition_icet_config,
               tarq::nnpi::flags::UsePerPartitionIcetConfig,
               "Read an icet_config.json file for each partition");
TARQ_BOOL_FLAG(tarq_dump_nnpi_compiler_data,
               tarq::nnpi::flags::DumpCompilerData,
               "Dump the NNPI compiler data into files before NNPI "
               "compilation");
TARQ_BOOL_FLAG(tarq_nnpi_specialize_all_one_sls,
               tarq::nnpi::flags::SpecializeAllOneSLS,
               "Whether to import SLS ops with AllOne attribute to NNPI.");
// The sense is inverted: true turns the transforms off, and the default of false leaves them on.
TARQ_BOOL_FLAG(tarq_disable_nnpi_transforms,
               tarq::nnpi::flags::DisableTransforms,
               "Disable running NNPIBackend::transformPostLowering().");
TARQ_BOOL_FLAG(tarq_enable_nnpi_custom_ia_kernels,
               tarq::nnpi::flags::EnableCustomIAKernels,
               "Enable running NNPIBackend::transformPrivate().");
TARQ_BOOL_FLAG(tarq_enable_nnpi_custom_dsp_kernels,
               tarq::nnpi::flags::EnableCustomDSPKernels,
               "Enable running NNPIBackend::transformPrivate().");
// Only the text of the path is stored; the library is neither opened nor looked for here.
TARQ_STRING_FLAG(tarq_injected_ia_op_kernel_path,
                 tarq::nnpi::flags::InjectedIAOpKernelPath,
                 "Path to IA kernels library to use");
TARQ_BOOL_FLAG(tarq_dump_custom_kernel_files,
               tarq::nnpi::flags::DumpCustomKernelFiles,
               "Enable dumping the compiled custom IA and DSP kernels to "
               "file.");
TARQ_BOOL_FLAG(tarq_nnpi_lower_all_batch_matmul,
               tarq::nnpi::flags::LowerAllBatchMatMul,
               "Whether to override default lowering for NNPI and always lower "
               "BatchMatMul to a series of MatMuls.");
TARQ_BOOL_FLAG(tarq_nnpi_accept_unary_sls, tarq::nnpi::flags::AcceptUnarySLS,
               "Whether to accept unary SLS ops during ONNXIFI loading.");
TARQ_INT32_FLAG(tarq_nnpi_num_parallel_chunks,
                tarq::nnpi::flags::NumParallelChunks,
                "Number of parallel chunks for NNPI");
// Unlike the interpreter's row alignment, this value is not required to be a power of two, and
// zero is not refused either.
TARQ_INT32_FLAG(tarq_nnpi_model_parallel_split_alignment,
                tarq::nnpi::flags::ModelParallelSplitAlignment,
                "Alignment value for model parallel splits");

#undef TARQ_STRING_FLAG
#undef TARQ_UINT64_FLAG
#undef TARQ_INT32_INTO_INT64_FLAG
#undef TARQ_INT32_FLAG
#undef TARQ_BOOL_FLAG
#undef TARQ_FLAG_VALIDATED

// LLVM options that write their globals directly; without an initial value
// of their own, their defaults are the globals' built-in values.
llvm::cl::OptionCategory
    tarq::flags::flagsLibCat("Tarq Flags Lib CmdLine Options");

namespace {

// With external storage the option holds no value of its own: parsing it writes straight into
// EnableDRT, passing no gflags validator and leaving FLAGS_tarq_enable_drt unchanged. If gflags
// parses its command line afterwards, the value of that flag is stored over this one. The category
// object it names is defined above in this file, so it is constructed before the option registers
// with it.
llvm::cl::opt<bool, /* ExternalStorage */ true> enableDRTOpt(
    "enable-DRT",
    llvm::cl::desc(
        "Deprecated. Enabled DRT support. Alias to tarq_enable_drt."),
    llvm::cl::Optional, llvm::cl::location(tarq::runtime::flags::EnableDRT),
    llvm::cl::cat(tarq::flags::flagsLibCat));

// Shares EnableP2P with tarq_enable_p2p in the same way, so the order in which the two
// command-line libraries run matters here too.
llvm::cl::opt<bool, /* ExternalStorage */ true> enableP2POpt(
    "enable-P2P",
    llvm::cl::desc(
        "Deprecated. Enabled P2P support. Alias to tarq_enable_p2p."),
    llvm::cl::Optional, llvm::cl::location(tarq::runtime::flags::EnableP2P),
    llvm::cl::cat(tarq::flags::flagsLibCat));

} // namespace

// Splits opts at commas and each element at its first '=', then adds the pairs to optsMap. Given
// "a=1,b=x=y" it adds a with 1 and b with x=y. It returns false at the first malformed element,
// and pairs added before that stay in the map: "a=1,b" fails with a already present. Keys that the
// map held on entry keep their values, and of two equal keys in opts the first wins. Spaces are
// not trimmed, so "a=1, b=2" yields a key that begins with a space.
bool tarq::flags::processBackendSpecificOpts(
    std::map<std::string, std::string> &optsMap, llvm::StringRef opts) {
  // An empty string means no options and is a success. Without this exit the split below, which
  // keeps empty pieces, would produce one empty element and the call would fail.
  if (opts.empty()) {
    return true;
  }
  // The elements are views into the memory of opts, not copies, so opts has to stay alive through
  // the loop. The str() calls in the loop make the copies that the map owns.
  llvm::SmallVector<llvm::StringRef, 8> elements;
  // Empty pieces are kept so that stray commas are caught: "a=1,,b=2" and "a=1," both contain an
  // empty element, which has no '=' and makes the call return false. A MaxSplit of -1 sets no
  // limit on the number of pieces.
  opts.split(elements, ',', /* MaxSplit */ -1, /* KeepEmpty */ true);
  for (llvm::StringRef element : elements) {
    // Logged before the element is checked, so a malformed one shows up in the log as well, and
    // values are written out along with their keys.
    LOG(INFO) << "Adding backend specific option: " << element.str();
    size_t eq = element.find('=');
    // The second test refuses a key with nothing after the '=': for "k=" eq is 1 and the size is
    // 2. Past this check there is at least one character of value, so the drop_front below leaves
    // a non-empty string.
    if (eq == llvm::StringRef::npos || eq + 1 == element.size()) {
      LOG(ERROR) << "No '=' found in backend-specific opt " << element.str();
      return false;
    }
    // emplace leaves an existing entry, and its value, alone.
    optsMap.emplace(element.take_front(eq).str(),
                    element.drop_front(eq + 1).str());
  }
  // Reached when every element was well formed. A key that was skipped as a duplicate still counts
  // as success.
  return true;
}
