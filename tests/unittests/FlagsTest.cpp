/*
 * Checks the published command-line flags against one table that gives each flag's name, type,
 * default, help text and a reader for its global. The table is compared with the flag library's
 * registry in both directions and with the globals, and then flags are set and the globals read
 * back. Flags and globals belong to the whole process, so a test that changes them has to put the
 * built-in values back, or the tests that expect defaults fail. The remaining tests cover two LLVM
 * options that write the same globals directly, and the parser for key=value lists.
 */
#include "tarq/Flags/Flags.h"

#include "LogCapture.h"

#include "llvm/Support/CommandLine.h"

#include "gflags/gflags.h"
#include "gtest/gtest.h"

#include <limits>
#include <set>
#include <utility>
#include <vector>

using namespace tarq;

namespace {

// The flag library records the source path that defines each flag. The tests compare that path as
// a whole and also use it to pick this module's flags out of the registry, so moving the
// definitions means changing this string.
const char *const definingFile = "lib/Flags/Flags.cpp";

// Gives "true" and "false" because the flag library prints bools that way. The overloads let a
// global be compared with a flag's text whatever its type; a global of another arithmetic type,
// such as float, is ambiguous here and does not compile.
std::string toText(bool value) { return value ? "true" : "false"; }
std::string toText(int32_t value) { return std::to_string(value); }
std::string toText(int64_t value) { return std::to_string(value); }
std::string toText(uint64_t value) { return std::to_string(value); }
// Meant for std::string globals. A const char * would go to the bool overload instead, since
// pointer to bool is a standard conversion and beats building a string.
std::string toText(const std::string &value) { return value; }

/// One published flag as the flag library must report it, and how to read
/// the global its validator writes.
struct FlagRow {
  const char *name;
  // The flag library's own name for the type: bool, int32, uint64 or string in this table.
  // otherValue picks its test value by it.
  const char *type;
  // Written just as the flag library prints the value, so "false" and not "0". It is compared as
  // text with the flag and the global, and it is also the value passed back in to restore the
  // flag.
  const char *defaultValue;
  const char *help;
  // Reads the global when called, not when the table is built, so the same row serves before and
  // after a flag is set. As a plain function pointer it accepts only lambdas without captures.
  std::string (*readGlobal)();
};

// Wraps a global in a lambda that converts to the function pointer in FlagRow. No capture is
// needed because the globals have static storage, and the global's type selects the toText
// overload.
#define G(global) [] { return toText(global); }

// Must list exactly the flags defined in definingFile: a new flag needs a row here and a higher
// count in ModuleDefinesExactlyTheTableFlags. Help texts are compared character by character, so
// their spelling has to follow the definitions, unusual words included. The order of the rows does
// not matter to the tests.
const FlagRow flagTable[] = {
    // Devices, host manager and runtime.
    {"tarq_num_devices", "int32", "1", "Number of devices for Tarq backend",
     G(flags::NumDevices)},
    {"tarq_scan_devices", "bool", "false",
     "Scan available devices for Tarq backend", G(flags::ScanDevices)},
    {"tarq_available_devices", "string", "",
     "Comma separated list of devices which should be used, example 2,3,4",
     G(runtime::flags::AvailableDevices)},
    {"tarq_saturate_host", "bool", "false",
     "Try to use all available devices on the host", G(flags::SaturateHost)},
    {"tarq_max_active_requests", "int32", "48",
     "Number of max active requests before host manager start queuing",
     G(flags::MaxActiveRequests)},
    {"tarq_max_active_requests_per_instance", "int32", "48",
     "Number of max active requests per instance of a network.",
     G(flags::MaxActiveRequestsPerInstance)},
    {"tarq_max_queue_size", "int32", "200",
     "Max number of pending requeusts in tarq's host manager queue before "
     "rejecting new request",
     G(flags::MaxQueueSize)},
    {"tarq_executor_threads", "int32", "10",
     "Number of executor threads for host manager", G(flags::ExecutorThreads)},
    {"tarq_skip_provisioning", "bool", "false",
     "Skip provisioning. Used for AOT opts or debugging.",
     G(flags::SkipProvisioning)},
    {"tarq_device_init_timeout_ms", "int32", "5000",
     "Timeout threshold for device initialization in milliseconds. Default "
     "5000",
     G(runtime::flags::DeviceInitTimeoutMs)},
    {"tarq_interpreter_memory", "int32", "0",
     "Amount of DRAM to allocate per Interpreter in KiB",
     G(runtime::flags::InterpreterMemory)},
    {"tarq_cpu_memory", "int32", "0",
     "Amount of DRAM to allocate per CPU in KiB", G(runtime::flags::CPUMemory)},
    {"tarq_habana_memory", "int32", "7340032",
     "Amount of DRAM to allocate per Habana device in KiB",
     G(runtime::flags::HabanaMemory)},
    {"tarq_nnpi_memory", "int32", "16777216",
     "Amount of DRAM to allocate per NNPI device in KiB",
     G(runtime::flags::NNPIMemory)},
    {"tarq_nnpi_timeout_ms", "int32", "0",
     "Timeout threshold for inferecnce in milliseconds. Default 0 means "
     "infinity",
     G(runtime::flags::NNPITimeoutMs)},
    {"tarq_num_compilation_threads", "int32", "1",
     "Maximum number of threads to spawn per call to "
     "Backend::compileFunctions",
     G(runtime::flags::NumCompilationThreads)},
    {"tarq_enable_p2p", "bool", "false", "Enable peer to peer support",
     G(runtime::flags::EnableP2P)},
    {"tarq_enable_drt", "bool", "false",
     "Enable device resident tensor support", G(runtime::flags::EnableDRT)},
    {"tarq_enable_sanitize_inputs", "int32", "0",
     "Sanitize a percentage of inferences",
     G(runtime::flags::SanitizeInputsPercent)},
    {"tarq_onnxifi_backend", "string", "", "Tarq backend used for ONNXIFI",
     G(onnxifi::flags::BackendName)},
    {"tarq_backend_specific_opts", "string", "",
     "Tarq backend specific options. Comma separated list of key=value "
     "pairs, e.g. key1=val1,key2=val2.",
     G(flags::BackendSpecificOpts)},

    // Partitioning.
    {"tarq_snn_partitioning_num_cards", "int32", "1",
     "Number of devices to distribute tables across in SparseNN partitioning",
     G(flags::SparseNNPartitioningSchemeNumCards)},
    {"tarq_snn_partitioning_kbytes_per_card", "int32", "1",
     "Bytes per card used for SLS tables in SparseNN partitioning",
     G(flags::SparseNNPartitioningSchemeSLSTableKBytesPerCard)},
    {"tarq_snn_partitioning_num_cores_sls", "int32", "1",
     "Number of cores to assign to SLS partition in SparseNN partitioning",
     G(flags::SparseNNPartitioningSchemeNumCoresSLS)},
    {"tarq_snn_partitioning_num_cores_other", "int32", "1",
     "Number of cores to assign to non-SLS partition in SparseNN "
     "partitioning",
     G(flags::SparseNNPartitioningSchemeNumCoresOther)},
    {"tarq_use_sparsenn_partitioning_scheme", "bool", "false",
     "Force tarq to use SparseNN partitioning scheme",
     G(flags::UseSparseNNPartitioningScheme)},
    {"tarq_sparsenn_partitioning_add_sls_concats", "bool", "false",
     "Add extra concats inside of SLS partitions for more efficient "
     "inter-partitition transfers",
     G(flags::SparseNNPartitioningAddSLSConcats)},
    {"tarq_sparsenn_partitioning_balance_perf_model", "bool", "false",
     "Balance SLS tables across cards using a perf model",
     G(flags::SparseNNPartitioningBalancePerfModel)},
    {"tarq_sparsenn_partitioning_pair_ln_with_sls", "bool", "false",
     "Put layer normalization nodes immediately following SLS into SLS "
     "Partitions",
     G(flags::SparseNNPartitioningPairLNWithSLS)},
    {"tarq_sparsenn_partitioning_pair_tile_with_sls", "bool", "false",
     "Put tile nodes immediately following SLS for user embeddings into SLS "
     "Partitions",
     G(flags::SparseNNPartitioningPairTileWithSLS)},
    {"tarq_sparsenn_partitioning_pair_sls_with", "string", "",
     "Put nodes specified immediately following SLS into SLS "
     "partitions.Supported for LayerNorm, Tile, Concat, and Tanh nodesComma "
     "separated list of node names, e.g. LayerNorm,Tile.",
     G(flags::SparseNNPartitioningPairSLSWith)},
    {"tarq_sparsenn_partitioning_concat_split_size", "int32", "1",
     "The number of inputs to split each concat to be moved into SLS "
     "partitions to",
     G(flags::SparseNNPartitioningConcatSplitSize)},
    {"tarq_sparsenn_parallelize_reshape_on_batch_dim", "bool", "true",
     "Force parallelizing the reshape operators on the batch dimension",
     G(flags::SparseNNParallelizeReshapeOnBatchDim)},
    {"tarq_partitioner_enable_load_balance", "bool", "true",
     "Enable a partitioner pass to optimize for load balance in addition to "
     "memory capacity constraints",
     G(flags::EnableLoadBalancedPartitioning)},
    {"tarq_partition_big_table_threshold_bytes", "uint64", "104857600",
     "Threshold to determin big tables, and used in partitioning algorithm. "
     "Default 104857600(100MB)",
     G(runtime::flags::BigTableThresholdBytes)},
    {"tarq_log_partition", "bool", "true", "Enable logging partition info",
     G(flags::LogPartition)},
    {"tarq_dump_partition", "bool", "false",
     "Enable dumping the graph of each partition", G(flags::DumpPartition)},
    {"tarq_use_dag_optimizer", "bool", "false",
     "Whether to call the DAG optimizer", G(flags::UseDAGOptimizer)},
    {"tarq_dag_optimizer_num_parallel_chunks", "int32", "1",
     "Number of parallel chunks for DAGOptimizer parallelization",
     G(flags::DAGOptimizerNumParallelChunks)},
    {"tarq_dag_optimizer_placement_tagging_algorithm", "string", "None",
     "Name of placement tagging algorithm to run in DAGOptimizer",
     G(flags::DAGOptimizerPlacementTaggingAlgorithm)},
    {"tarq_dag_optimizer_parallelization_tagging_algorithm", "string", "None",
     "Name of parallelization tagging algorithm to run in DAGOptimizer",
     G(flags::DAGOptimizerParallelizationTaggingAlgorithm)},

    // Precision and quantization.
    {"tarq_global_fp16", "bool", "false",
     "Enable fp16 lowering for all ops on the net", G(flags::ConvertToFP16)},
    {"tarq_skip_bias_fp32tofp16_convert", "bool", "false",
     "Skip fp32 -> fp16 convertion for Bias in FC",
     G(flags::SkipBiasFp32tofp16Convert)},
    {"frontend_imaginary_flag", "bool", "false",
     "Enable fp16 lowering for all ops on the net",
     G(frontend::flags::ImaginaryFlag)},
    {"tarq_global_fp16_placeholders", "bool", "false",
     "Enable fp16 conversion for Placeholders",
     G(flags::ConvertPlaceholdersToFP16)},
    {"tarq_global_fp16_constants", "bool", "true",
     "Enable fp16 conversion for Constants", G(flags::ConvertConstantsToFP16)},
    {"tarq_global_fused_scale_offset_fp16", "bool", "false",
     "Enable fp16 lowering for all op inputs using fused scale/offset",
     G(flags::ConvertFusedScaleOffsetToFP16)},
    {"tarq_global_fused_scale_offset_fp32", "bool", "false",
     "Enable converting scale/offset in sls's input data from fp16 to fp32",
     G(flags::ConvertFusedScaleOffsetToFP32)},
    {"tarq_global_force_sls_fp16_accum", "bool", "true",
     "Force all SLS/SLWS ops to use FP16 accumulation. True by default.",
     G(flags::ForceSLSToFP16Accum)},
    {"tarq_enable_quant_param_changes", "bool", "true",
     "Enable quantization param changes during optimizations",
     G(flags::EnableQuantParamChanges)},
    {"tarq_clip_fp16", "bool", "false",
     "Force tarq to clip fp16 values to min/max", G(flags::ClipToFP16)},
    {"tarq_clip_fp16_skip_inputs", "bool", "true",
     "Force tarq to skip clipping fp16 Node inputs to min/max",
     G(flags::SkipInputsOnClipToFP16)},
    {"tarq_clip_zero_scale_fp16", "bool", "false",
     "Whether to clip qparam scales below 1/65504 to that val.",
     G(flags::ClipZeroScaleFP16)},
    {"tarq_clip_quant_range_to_fp16", "bool", "false",
     "Whether to clip quantization parameters inside the fp16 range.",
     G(flags::ClipQuantRangeToFP16)},
    {"tarq_use_tracked_dummy_quant_params", "bool", "false",
     "Whether to use uniqued dummy quant params when loading the model, "
     "which are then mapped to loaded names for serialization.",
     G(flags::UseTrackedDummyQuantParams)},

    // Lowering and the interpreter.
    {"tarq_sink_tanh_below_concat", "bool", "false",
     "Sink tanh ops below concat.", G(flags::SinkTanhBelowConcat)},
    {"tarq_interpreter_lower_batch_matmul", "bool", "true",
     "Lower batch matmul node.", G(interpreter::flags::LowerBatchMatMul)},
    {"tarq_interpreter_lower_layer_normalization", "bool", "true",
     "Lower layer normalization node.",
     G(interpreter::flags::LowerLayerNormalization)},
    {"tarq_interpreter_row_alignment_bytes", "int32", "16",
     "Row alignment in bytes.", G(interpreter::flags::RowAlignmentBytes)},

    // Serialization and export.
    {"tarq_save_onnxifi_dag", "bool", "false",
     "Whether to serialize the DAG that has been optimized and partitioned.",
     G(onnxifi::flags::SaveDAG)},
    {"tarq_save_onnxifi_dag_with_constants", "bool", "false",
     "Whether to serialize constants in the DAG that has been optimized and "
     "partitioned.",
     G(onnxifi::flags::SaveDAGWithConstants)},
    {"tarq_save_onnxifi_dag_in_zip_mode", "bool", "false",
     "Whether to serialize the DAG that has been optimized and partitioned "
     "in ZIP mode.",
     G(onnxifi::flags::SaveDAGInZipMode)},
    {"tarq_delay_and_record_constant_modification", "bool", "false",
     "Whether to delay and record constant modification for serialization.",
     G(flags::DelayAndRecordConstantModification)},
    {"tarq_save_onnxifi_model", "bool", "false",
     "Package the tarq function and weights right before lowering",
     G(onnxifi::flags::SaveModel)},
    {"tarq_save_onnxifi_io", "bool", "false",
     "Save the input and output result around ONNXIFI boundary",
     G(onnxifi::flags::SaveIO)},
    {"tarq_enable_partial_tensors", "bool", "true",
     "Save the input and output result around ONNXIFI boundary",
     G(flags::EnablePartialTensors)},
    {"tarq_use_custom_ops_for_export", "bool", "true",
     "Use custom ONNX ops when exporting Tarq protos.",
     G(flags::UseCustomOpsForExport)},

    // Debugging and dumps.
    {"tarq_dump_debug_traces", "bool", "false", "Dump traces to /tmp",
     G(flags::DumpDebugTraces)},
    {"tarq_num_debug_traces_per_dump", "int32", "100",
     "Maximum number of traces in each debug dump.",
     G(flags::NumDebugTracesPerDump)},
    {"tarq_dump_graph", "bool", "false",
     "Dump the tarq Graph into files before compilation", G(flags::DumpGraph)},
    {"tarq_dump_graph_path", "string", "./",
     "Directory path for the dumped graphs.", G(flags::DumpGraphPath)},
    {"tarq_dump_initial_loaded_graph", "bool", "false",
     "Dump the tarq Graph right after onnxification",
     G(flags::DumpInitialLoadedGraph)},
    {"tarq_dump_compilation_log", "bool", "false",
     "Dump the tarq compilation log into /tmp during compilation",
     G(flags::DumpCompilationLog)},
    {"tarq_dump_backend_specific_ir_json", "bool", "false",
     "Dump the backend-specific IR JSON file",
     G(flags::DumpBackendSpecificIRJSON)},

    // NNPI accelerator.
    {"tarq_use_per_partition_icet_config", "bool", "false",
     "Read an icet_config.json file for each partition",
     G(nnpi::flags::UsePerPartitionIcetConfig)},
    {"tarq_dump_nnpi_compiler_data", "bool", "false",
     "Dump the NNPI compiler data into files before NNPI compilation",
     G(nnpi::flags::DumpCompilerData)},
    {"tarq_nnpi_specialize_all_one_sls", "bool", "false",
     "Whether to import SLS ops with AllOne attribute to NNPI.",
     G(nnpi::flags::SpecializeAllOneSLS)},
    {"tarq_disable_nnpi_transforms", "bool", "false",
     "Disable running NNPIBackend::transformPostLowering().",
     G(nnpi::flags::DisableTransforms)},
    {"tarq_enable_nnpi_custom_ia_kernels", "bool", "false",
     "Enable running NNPIBackend::transformPrivate().",
     G(nnpi::flags::EnableCustomIAKernels)},
    {"tarq_enable_nnpi_custom_dsp_kernels", "bool", "false",
     "Enable running NNPIBackend::transformPrivate().",
     G(nnpi::flags::EnableCustomDSPKernels)},
    {"tarq_injected_ia_op_kernel_path", "string", "",
     "Path to IA kernels library to use",
     G(nnpi::flags::InjectedIAOpKernelPath)},
    {"tarq_dump_custom_kernel_files", "bool", "false",
     "Enable dumping the compiled custom IA and DSP kernels to file.",
     G(nnpi::flags::DumpCustomKernelFiles)},
    {"tarq_nnpi_lower_all_batch_matmul", "bool", "false",
     "Whether to override default lowering for NNPI and always lower "
     "BatchMatMul to a series of MatMuls.",
     G(nnpi::flags::LowerAllBatchMatMul)},
    {"tarq_nnpi_accept_unary_sls", "bool", "false",
     "Whether to accept unary SLS ops during ONNXIFI loading.",
     G(nnpi::flags::AcceptUnarySLS)},
    {"tarq_nnpi_num_parallel_chunks", "int32", "0",
     "Number of parallel chunks for NNPI", G(nnpi::flags::NumParallelChunks)},
    {"tarq_nnpi_model_parallel_split_alignment", "int32", "1",
     "Alignment value for model parallel splits",
     G(nnpi::flags::ModelParallelSplitAlignment)},
};

#undef G

// Reads the value the flag library holds, whereas readGlobal reads the global behind the flag; the
// two can differ, as the LLVM option test shows. For an unknown name the expectation fails, but
// the function still returns an empty string and the test goes on.
std::string currentFlagValue(const char *name) {
  std::string value;
  EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

/// Tests that set flags put every flag (and so every global) back to its
/// built-in value, even when an expectation failed half-way.
class FlagsTest : public ::testing::Test {
protected:
  void TearDown() override {
    for (const auto &row : flagTable) {
      // Setting the flag runs its validator, which writes the global, so both are restored in one
      // step. The call returns an empty string when the flag is unknown or the value is refused,
      // so this also catches a default that its own validator rejects.
      EXPECT_NE(gflags::SetCommandLineOption(row.name, row.defaultValue), "")
          << row.name;
    }
  }
};

TEST(FlagTable, EveryFlagHasItsNameTypeDefaultHelpAndFile) {
  for (const auto &row : flagTable) {
    gflags::CommandLineFlagInfo info;
    // Stops at an unknown flag, because info would hold nothing worth comparing. The checks after
    // it only record a failure, so one run reports the differences of all the rows.
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(row.name, &info)) << row.name;
    EXPECT_EQ(info.type, row.type) << row.name;
    EXPECT_EQ(info.default_value, row.defaultValue) << row.name;
    // Holds only while no earlier test has left the flag changed, which is why FlagsTest restores
    // the defaults in TearDown.
    EXPECT_EQ(info.current_value, row.defaultValue) << row.name;
    EXPECT_EQ(info.description, row.help) << row.name;
    EXPECT_EQ(info.filename, definingFile) << row.name;
    // The validator carries a flag's value into its global; without one, setting the flag would
    // leave the global as it was.
    EXPECT_TRUE(info.has_validator_fn) << row.name;
  }
}

TEST(FlagTable, ModuleDefinesExactlyTheTableFlags) {
  std::set<std::string> expected;
  for (const auto &row : flagTable) {
    expected.insert(row.name);
  }
  // Counts distinct names, since the set drops duplicates: a row overwritten by a copy of another
  // would leave 85.
  EXPECT_EQ(expected.size(), 86u);

  std::vector<gflags::CommandLineFlagInfo> all;
  gflags::GetAllFlags(&all);
  std::set<std::string> defined;
  for (const auto &info : all) {
    // The registry also holds flags of the libraries linked in, such as the flag library's own, so
    // only those from definingFile are compared. Comparing whole sets finds a flag without a row
    // as well as a row without a flag.
    if (info.filename == definingFile) {
      defined.insert(info.name);
    }
  }
  EXPECT_EQ(defined, expected);
}

TEST(FlagTable, GlobalsHoldBuiltInValues) {
  for (const auto &row : flagTable) {
    // No flag is set first, because that would write the global and hide a built-in value that
    // disagrees with the flag's default.
    EXPECT_EQ(row.readGlobal(), row.defaultValue) << row.name;
  }
  // These two globals have no row in the table, so the loop above does not reach them.
  EXPECT_FALSE(flags::DisableLayoutVerifying);
  EXPECT_FALSE(flags::DisableFreeCompilationResource);
}

/// A value different from the built-in one that every validator accepts.
std::string otherValue(const FlagRow &row) {
  // Copied into a string so that == compares the text; on the const char * it would compare
  // addresses.
  const std::string type = row.type;
  if (type == "bool") {
    return std::string(row.defaultValue) == "true" ? "false" : "true";
  }
  if (type == "int32") {
    return "64"; // a power of two and at most 100: the checked flags take it
  }
  if (type == "uint64") {
    // This is 2^64 - 1, the largest uint64. A global with fewer bits would lose some of them, and
    // a signed 64-bit one would read back as -1.
    return "18446744073709551615";
  }
  // Reached by the string flags. The comma and the equals sign, which separate items in the
  // list-valued flags, must arrive in the global unchanged.
  return "x,y=z";
}

TEST_F(FlagsTest, EveryFlagWritesOnlyItsOwnGlobal) {
  for (const auto &row : flagTable) {
    const std::string value = otherValue(row);
    // With a value equal to the default, a flag that writes nothing at all would pass the checks
    // below.
    ASSERT_NE(value, row.defaultValue) << row.name;
    EXPECT_NE(gflags::SetCommandLineOption(row.name, value.c_str()), "")
        << row.name;
    // Reads every global after each single change, so two flags wired to the same global are
    // found: setting one would also change what the other's row reads. For 86 flags that makes 86
    // * 86 = 7396 comparisons.
    for (const auto &other : flagTable) {
      // Tells the row being set by its address. Both loops must therefore take their rows by
      // reference; a copy in either would never match.
      const std::string expected =
          &other == &row ? value : std::string(other.defaultValue);
      EXPECT_EQ(other.readGlobal(), expected)
          << "after setting " << row.name << ", global of " << other.name;
    }
    // Has to happen before the next round, which expects every other global at its default.
    EXPECT_NE(gflags::SetCommandLineOption(row.name, row.defaultValue), "");
    EXPECT_EQ(row.readGlobal(), row.defaultValue) << row.name;
  }
}

struct ValidatorCase {
  const char *flag;
  const char *value;
  // Whether the flag must take the value. After a refusal both the flag and the global must still
  // hold what they held before.
  bool accepted;
  const char *why;
};

TEST_F(FlagsTest, CheckedFlagsRefuseBadValuesAndKeepTheGlobal) {
  // The values lie on both sides of each limit: row alignment takes positive powers of two, and
  // the sanitize percentage takes 0 to 100. 12 is 1100 in binary, with two bits set, so it is no
  // power of two. The last two rows show flags whose whole range is accepted.
  const ValidatorCase cases[] = {
      {"tarq_interpreter_row_alignment_bytes", "1", true, "2^0 is a power"},
      {"tarq_interpreter_row_alignment_bytes", "16", true, "power of two"},
      {"tarq_interpreter_row_alignment_bytes", "64", true, "power of two"},
      {"tarq_interpreter_row_alignment_bytes", "1073741824", true, "2^30"},
      {"tarq_interpreter_row_alignment_bytes", "0", false, "zero"},
      {"tarq_interpreter_row_alignment_bytes", "-8", false, "negative"},
      {"tarq_interpreter_row_alignment_bytes", "-2147483648", false,
       "INT32_MIN has one bit set but is negative"},
      {"tarq_interpreter_row_alignment_bytes", "12", false, "not a power"},
      {"tarq_enable_sanitize_inputs", "0", true, "lower bound"},
      {"tarq_enable_sanitize_inputs", "100", true, "upper bound"},
      {"tarq_enable_sanitize_inputs", "101", false, "above 100"},
      {"tarq_enable_sanitize_inputs", "-1", false, "negative wraps above 100"},
      {"tarq_max_queue_size", "-1", true, "unchecked int32 into 64 bits"},
      {"tarq_partition_big_table_threshold_bytes", "18446744073709551615", true,
       "any uint64"},
  };
  for (const auto &c : cases) {
    const FlagRow *row = nullptr;
    // Keeping the address of r is fine after the loop, because r refers to an element of
    // flagTable. A misspelt flag name leaves row null, and the assertion below stops the test
    // before it is used.
    for (const auto &r : flagTable) {
      if (std::string(r.name) == c.flag) {
        row = &r;
      }
    }
    ASSERT_NE(row, nullptr) << c.flag;
    // Has to be read before the flag is set, as it is the expected result for a refused value.
    const std::string before = row->readGlobal();
    const bool accepted = gflags::SetCommandLineOption(c.flag, c.value) != "";
    EXPECT_EQ(accepted, c.accepted)
        << c.flag << "=" << c.value << ": " << c.why;
    // An accepted value is expected back letter for letter, so the cases must use the form toText
    // prints: "0x10" would be accepted for 16 but read back as "16".
    const std::string expected = c.accepted ? c.value : before;
    // The flag library keeps the old flag value by itself when a validator refuses, but it knows
    // nothing of the global. A validator that wrote first and refused afterwards would be caught
    // here and not by the next check.
    EXPECT_EQ(row->readGlobal(), expected) << c.flag << "=" << c.value;
    EXPECT_EQ(currentFlagValue(c.flag), expected) << c.flag << "=" << c.value;
    // Several cases share a flag, so each starts from the default again. For the alignment value
    // "0" the global to keep is then 16, not the 1073741824 of the case before it.
    gflags::SetCommandLineOption(c.flag, row->defaultValue);
  }
}

TEST_F(FlagsTest, Int32FlagIsSignExtendedIntoItsWideGlobal) {
  ASSERT_NE(gflags::SetCommandLineOption("tarq_max_queue_size", "-1"), "");
  // The cast exposes all 64 bits. Sign extension turns -1 into 64 one bits, the uint64 maximum,
  // while zero extension would give 4294967295.
  EXPECT_EQ(static_cast<uint64_t>(flags::MaxQueueSize),
            std::numeric_limits<uint64_t>::max());
}

/// The LLVM options bound to globals are parsed like a program would, from a
/// clean parser state, and leave the parser clean again.
class FlagOptionsTest : public ::testing::Test {
protected:
  void SetUp() override { llvm::cl::ResetAllOptionOccurrences(); }
  void TearDown() override {
    llvm::cl::ResetAllOptionOccurrences();
    // Set by hand as well, so the globals end at their built-in value even if an option's own
    // default were different. The flags need no such step, since the options do not write them.
    runtime::flags::EnableDRT = false;
    runtime::flags::EnableP2P = false;
  }
};

struct OptionCase {
  const char *option;
  const char *description;
  // Where the option stores its value directly, without going through the flag or its validator.
  bool *global;
  // The flag that publishes to the same global. It must go on saying "false" while the option has
  // made the global true.
  const char *flag;
};

TEST_F(FlagOptionsTest, OptionsWriteTheGlobalButNotTheFlag) {
  const OptionCase cases[] = {
      {"enable-DRT",
       "Deprecated. Enabled DRT support. Alias to tarq_enable_drt.",
       &runtime::flags::EnableDRT, "tarq_enable_drt"},
      {"enable-P2P",
       "Deprecated. Enabled P2P support. Alias to tarq_enable_p2p.",
       &runtime::flags::EnableP2P, "tarq_enable_p2p"},
  };
  auto &options = llvm::cl::getRegisteredOptions();
  for (const auto &c : cases) {
    // The registry is keyed by the option name without its dash. Looking it up first tells a
    // missing option from one that fails to parse.
    auto it = options.find(c.option);
    ASSERT_NE(it, options.end()) << c.option;
    llvm::cl::Option *option = it->second;
    EXPECT_EQ(option->HelpStr, c.description);
    // Asserted rather than expected, because the checks after it index the first category.
    ASSERT_EQ(option->Categories.size(), 1u);
    EXPECT_EQ(option->Categories[0]->getName(),
              "Tarq Flags Lib CmdLine Options");
    // Asks for the very same category object; another category with an equal name would pass the
    // check before this one.
    EXPECT_EQ(option->Categories[0], &flags::flagsLibCat);

    EXPECT_FALSE(*c.global) << "built-in value";
    // Kept in a named variable because argv points into its characters while the parser runs.
    const std::string arg = std::string("-") + c.option;
    // The first entry stands for the program name, which the parser does not treat as an option,
    // so the count of 2 carries one option.
    const char *argv[] = {"FlagsTests", arg.c_str()};
    std::string parseErrors;
    llvm::raw_string_ostream errs(parseErrors);
    // Given an error stream, the parser returns false on a bad argument. Without one it would
    // print the error and exit, ending the whole test program.
    EXPECT_TRUE(llvm::cl::ParseCommandLineOptions(2, argv, "", &errs));
    EXPECT_EQ(errs.str(), "");
    EXPECT_TRUE(*c.global) << c.option;
    EXPECT_EQ(currentFlagValue(c.flag), "false") << c.flag;
    // Puts the option's default back through the same storage, which the next line then reads.
    // TearDown resets again for the case where an assertion leaves the loop early.
    llvm::cl::ResetAllOptionOccurrences();
    EXPECT_FALSE(*c.global) << "the option's default is the built-in value";
  }
}

struct BackendOptsCase {
  const char *input;
  bool result;
  // The map expected even after a failure: pairs parsed ahead of the bad element stay in it.
  std::map<std::string, std::string> mapAfter;
  // The complete log of one call with severities, in order, so an extra or missing message fails
  // the case too.
  std::vector<std::pair<google::LogSeverity, std::string>> logged;
};

// Logged before an element is judged, so a refused element has this message as well as the error
// after it.
const std::string adding = "Adding backend specific option: ";
const std::string noEq = "No '=' found in backend-specific opt ";

TEST(ProcessBackendSpecificOpts, ParsesPairsAndStopsAtTheFirstBadElement) {
  const google::LogSeverity I = google::GLOG_INFO, E = google::GLOG_ERROR;
  // Elements are split at commas, and each is cut at its first '=', so "k=v=w" gives key k and
  // value v=w. A leading, trailing or doubled comma makes an empty element, which is refused and
  // ends the parse: "a=1,,b=2" never reaches b. An empty key is accepted, an empty value is not,
  // and spaces are kept as part of both. For a repeated key the first value stays, although the
  // second is still logged.
  const BackendOptsCase cases[] = {
      {"", true, {}, {}},
      {"a=1,b=2",
       true,
       {{"a", "1"}, {"b", "2"}},
       {{I, adding + "a=1"}, {I, adding + "b=2"}}},
      {"a=1,,b=2",
       false,
       {{"a", "1"}},
       {{I, adding + "a=1"}, {I, adding}, {E, noEq}}},
      {"a=1,",
       false,
       {{"a", "1"}},
       {{I, adding + "a=1"}, {I, adding}, {E, noEq}}},
      {",a=1", false, {}, {{I, adding}, {E, noEq}}},
      {"a=", false, {}, {{I, adding + "a="}, {E, noEq + "a="}}},
      {"a", false, {}, {{I, adding + "a"}, {E, noEq + "a"}}},
      {"k=v=w", true, {{"k", "v=w"}}, {{I, adding + "k=v=w"}}},
      {"=v", true, {{"", "v"}}, {{I, adding + "=v"}}},
      {" a = 1 ", true, {{" a ", " 1 "}}, {{I, adding + " a = 1 "}}},
      {"a=1,a=2",
       true,
       {{"a", "1"}},
       {{I, adding + "a=1"}, {I, adding + "a=2"}}},
  };
  for (const auto &c : cases) {
    // A new map and a new capture for each case keep the pairs and messages of one input out of
    // the next comparison.
    std::map<std::string, std::string> map;
    LogCapture capture;
    EXPECT_EQ(flags::processBackendSpecificOpts(map, c.input), c.result)
        << c.input;
    EXPECT_EQ(map, c.mapAfter) << c.input;
    EXPECT_EQ(capture.messages(), c.logged) << c.input;
  }
}

TEST(ProcessBackendSpecificOpts, ExistingEntryKeepsItsValue) {
  std::map<std::string, std::string> map{{"a", "0"}};
  // The first value also wins against entries made before the call: a stays "0", b is added, and
  // the call still reports success. A caller who wants a new value to count has to remove the old
  // entry first.
  EXPECT_TRUE(flags::processBackendSpecificOpts(map, "a=1,b=2"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "0"}, {"b", "2"}}));
}

} // namespace
