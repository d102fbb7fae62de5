/*
 * Turns the command line into a neural-network run: it defines the options, loads a Caffe2, TFLite
 * or ONNX model into a module, and compiles it for the devices or saves it as a bundle.
 * parseCommandLine comes first, because Loader reads the option variables directly. A Loader then
 * goes through constructor, loadModel, compile and runInference;
 * generateAndSerializeProfilingInfos comes last and uses the lowering map and graph hash that
 * compile left. Compiling for a run moves the module into the host manager. Loaders of one process
 * share the options, the held ONNX models and the cached profile. A failed load, compile or run
 * ends the program.
 */
#include "Loader.h"
#include "ToolCommandLine.h"

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/Caffe2ModelLoader.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Importer/TFLiteModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"
#include "tarq/Quantization/Serialization.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Signals.h"
#include "llvm/Support/Chrono.h"
#include "llvm/Support/Timer.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq {

namespace cl = llvm::cl;

llvm::cl::OptionCategory loaderCat("Loader Options");

// Storage that -model and -model-input write to through cl::location, so both vectors must be
// defined before the lists below. parseCommandLine empties them before it parses, so that a second
// parse in the same process does not append to the entries of the first.
std::vector<std::string> modelPathOpt;
std::vector<std::string> modelInputsOpt;

namespace {

cl::OptionCategory modelExportCat(
    "How to export the Tarq Intermediate Representation/Graphs",
    "These options are for debugging the graphs by writing the IR/Graphs to "
    "given files/stdout");

// Not comma-separated: the two Caffe2 files take two occurrences of the option, and a path with a
// comma in it stays whole. OneOrMore sets the lower bound; parseCommandLine refuses more than two.
cl::list<std::string, std::vector<std::string>> modelPathF(
    "model",
    cl::desc("Specify one of four:\n"
             "1. Path to ONNX model file.\n"
             "2. Two paths to Caffe2 model files: network structure and "
             "weight.\n"
             "3. Path to directory with the Caffe2 network structure "
             "<predict_net.pb> and weight <init_net.pb> files.\n"
             "4. Path to a TFLite model file, whose name ends in "
             "\"tflite\"."),
    cl::value_desc("modelPath"), cl::OneOrMore, cl::location(modelPathOpt),
    cl::cat(loaderCat));
cl::alias modelPathA("m", cl::desc("Alias for -model"),
                     cl::aliasopt(modelPathF), cl::cat(loaderCat));

cl::opt<bool> verbose("verbose",
                      cl::desc("Specify whether to run with verbose output"),
                      cl::Optional, cl::cat(loaderCat), cl::init(false));

// A non-empty name does more than say where the profile goes: it switches the whole compilation to
// profiling mode through profilingGraph().
cl::opt<std::string> dumpProfileFileOpt(
    "dump-profile",
    cl::desc("Perform quantization profiling for a given graph and dump "
             "result to the file."),
    cl::value_desc("profile.yaml"), cl::Optional, cl::cat(loaderCat), cl::init(""));

cl::opt<quantization::Schema> quantizationSchema(
    "quantization-schema",
    cl::desc("Specify which quantization schema to use"), cl::Optional,
    cl::values(
        clEnumValN(quantization::Schema::Asymmetric, "asymmetric",
                   "Use asymmetric ranges"),
        clEnumValN(quantization::Schema::Symmetric, "symmetric",
                   "Use symmetric ranges"),
        clEnumValN(quantization::Schema::SymmetricWithUint8,
                   "symmetric_with_uint8",
                   "Use symmetric ranges with potentially uint8 ranges"),
        clEnumValN(quantization::Schema::SymmetricWithPower2Scale,
                   "symmetric_with_power2_scale",
                   "Use symmetric ranges with power of 2 scaling factor")),
    cl::init(quantization::Schema::Asymmetric), cl::cat(loaderCat));

cl::opt<quantization::Calibration> quantizationCalibrationOpt(
    "quantization-calibration",
    cl::desc("Specify which quantization calibration method to use"),
    cl::Optional,
    cl::values(
        clEnumValN(quantization::Calibration::None, "none", "No calibration"),
        clEnumValN(quantization::Calibration::KL, "KL",
                   "Quantization calibration method based on minimizing the "
                   "Kullback-Leibler divergence metric (relative entropy)")),
    cl::init(quantization::Calibration::None), cl::cat(loaderCat));

cl::opt<bool> calibrateConstantsOpt(
    "calibrate-constants",
    cl::desc("Option to enable the quantization calibration for constant "
             "weights which is disabled by default."),
    cl::init(false), cl::Optional, cl::cat(loaderCat));

cl::opt<ElemKind> quantizationPrecision(
    "quantization-precision",
    cl::desc("Specify which quantization precision to use, e.g., Int8"),
    cl::Optional,
    cl::values(
        clEnumValN(ElemKind::Int8QTy, "Int8", "Use Int8 quantization"),
        clEnumValN(ElemKind::Int16QTy, "Int16", "Use Int16 quantization")),
    cl::init(ElemKind::Int8QTy), cl::cat(loaderCat));

cl::opt<ElemKind> quantizationPrecisionBias(
    "quantization-precision-bias",
    cl::desc("Specify which quantization precision to use for bias of "
             "Convolution and Fully Connected nodes."),
    cl::Optional,
    cl::values(
        clEnumValN(ElemKind::Int8QTy, "Int8", "Use Int8 bias quantization"),
        clEnumValN(ElemKind::Int16QTy, "Int16", "Use Int16 bias quantization"),
        clEnumValN(ElemKind::Int32QTy, "Int32",
                   "Use Int32 bias quantization")),
    cl::init(ElemKind::Int32QTy), cl::cat(loaderCat));

cl::opt<bool>
    enableRowwiseOpt("enable-rowwise",
                     cl::desc("Enable rowwise quantized FullyConnected."),
                     cl::Optional, cl::init(false), cl::cat(loaderCat));

cl::opt<bool> enableChannelwiseOpt(
    "enable-channelwise",
    cl::desc("Enable channelwise quantized Convolution."), cl::Optional,
    cl::init(false), cl::cat(loaderCat));

cl::opt<std::string> loadProfileFileOpt(
    "load-profile",
    cl::desc("Load quantization profile file and quantize the graph"),
    cl::value_desc("profile.yaml"), cl::Optional, cl::cat(loaderCat), cl::init(""));

// Read in the quantizing mode and in the plain mode. Profiling ignores this list and takes the one
// of -do-not-lower-nodes-for-profiling instead. Names are compared exactly, case included, and an
// unknown one ends the program when the compilation context is built.
cl::list<std::string> keepOriginalPrecisionForNodesOpt(
    "keep-original-precision-for-nodes",
    cl::desc(
        "Use to specify the name of nodes (e.g. Add, Div, etc.) that should "
        "be kept as is when conversion/quantization is requested. "
        "All nodes of the listed kinds will be kept as is;"
        "e.g. if Add is specified and there are multiple Add nodes "
        "in the input loaded model, none would be quantized/converted."),
    cl::value_desc("NodeNames (e.g. Add,Div)"), cl::ZeroOrMore,
    cl::CommaSeparated, cl::cat(loaderCat));

cl::list<std::string> doNotLowerNodesForProfilingOpt(
    "do-not-lower-nodes-for-profiling",
    cl::desc(
        "Use to specify the name of nodes (e.g. Convolution, FullyConnected, "
        "etc.) that should not be lowered during profiling. All nodes of the "
        "listed kinds will be kept as is; e.g. if Conv is specified and the "
        "model has group convolutions then the convolution will not be "
        "lowered for profiling. This means when using the profile for "
        "quantization, the node should not be lowered then either."),
    cl::value_desc("NodeNames (e.g. Convolution,FullyConnected)"),
    cl::ZeroOrMore, cl::CommaSeparated, cl::cat(loaderCat));

// The description is a placeholder: prepareLoaderOptions replaces it with the list of backends
// this build holds.
cl::opt<std::string> executionBackend(
    "backend",
    cl::desc("Backend to use, e.g., Interpreter, CPU, OpenCL:"),
    cl::init("Interpreter"), cl::cat(loaderCat));

cl::opt<std::string> dumpGraphDAGFileBeforeCompilationOpt(
    "dump-graph-DAG-before-compile",
    cl::desc("Specify the file to export the Graph in DOT format"),
    cl::value_desc("file.dot"), cl::cat(modelExportCat), cl::init(""));

cl::opt<std::string> dumpGraphDAGFileOpt(
    "dump-graph-DAG",
    cl::desc("Specify the file to export the Graph in DOT format"),
    cl::value_desc("file.dot"), cl::cat(modelExportCat), cl::init(""));

cl::opt<bool> dumpGraphOpt("dump-graph", cl::desc("Prints Graph to stdout"),
                           cl::cat(modelExportCat), cl::init(false));

cl::opt<bool>
    convertToFP16("convert-to-fp16",
                  cl::desc("Run all floating-point computation in fp16."),
                  cl::init(false), cl::cat(loaderCat));

cl::opt<PrecisionConfiguration::Float16Format> fp16Format(
    "fp16-format", cl::desc("fp16 format to use."),
    cl::values(clEnumValN(PrecisionConfiguration::Float16Format::FP16, "fp16",
                          "Use fp16"),
               clEnumValN(PrecisionConfiguration::Float16Format::BFloat16,
                          "bfloat16", "Use bfloat16")),
    cl::init(PrecisionConfiguration::Float16Format::FP16),
    cl::cat(loaderCat));

cl::opt<bool> convertPlaceholdersOpt(
    "convert-placeholders",
    cl::desc("Convert model placeholders by merging ConvertTo, Quantize and "
             "Dequantize nodes into the model inputs and outputs."),
    cl::init(false), cl::cat(loaderCat));

cl::opt<std::string> emitBundle(
    "emit-bundle", cl::desc("Output directory for the bundle serialization"),
    cl::cat(loaderCat), cl::init(""));

cl::opt<bool> assertAllNodesQuantizedOpt(
    "assert-all-nodes-quantized",
    cl::desc(
        "Debugging tool, used to assert the quantizer quantizes all nodes in "
        "the model, or abort otherwise. When false, nodes that are "
        "unsupported as quantized by the backend will be left unquantized, "
        "and may have their inputs dequantized/outputs quantized as "
        "necessary. Can be used in conjunction with "
        "-keep-original-precision-for-nodes to explicitly whitelist node "
        "kinds that are allowed to be left unquantized."),
    cl::init(false), cl::cat(loaderCat));

// The default of 10 lies below the threshold named in the text, so a profile meant for
// -quantization-calibration=KL has to be taken with a larger value.
cl::opt<unsigned> numHistogramBinsOpt(
    "num-histogram-bins",
    cl::desc("Number of bins used for histogram during profiling. If "
             "histogram based calibration is used then the number of "
             "histogram bins must be greater than 255 in order for any "
             "calibration to take place (in the order of 1000's)."),
    cl::init(10), cl::value_desc("N"), cl::cat(loaderCat));

// When the option is absent and a bundle is written, parseCommandLine stores a name derived from
// the model path here, so later code reads this variable in both cases.
cl::opt<std::string> networkName(
    "network-name",
    cl::desc("Name of the network being bundled. This name is used as a "
             "prefix for all the files that are generated."),
    cl::cat(loaderCat), cl::init(""));

cl::opt<std::string> mainEntryName(
    "main-entry-name",
    cl::desc("Name of the main entry in the bundle. This name is used as the "
             "function name of the entry point to the network."),
    cl::cat(loaderCat), cl::init(""));

// Commas must not separate list entries here: one occurrence is one whole entry, which
// parseModelInput splits itself. With cl::CommaSeparated the entry data,int32,[1,32] would arrive
// as four inputs.
cl::list<std::string, std::vector<std::string>> modelInputsF(
    "model-input",
    cl::desc(
        " Names the model inputs that kestrel's input files feed,   \n"
        " with their types and shapes: kestrel needs one for every  \n"
        " input it feeds, whatever the model's format, and the name \n"
        " alone is enough (the type and shape come from the files). \n"
        " Elsewhere (a bundle without input files, harrier, osprey) \n"
        " ONNX and TFLite models declare their inputs themselves,   \n"
        " while a Caffe2 model, which declares none, needs each     \n"
        " input here with its type and shape. One or more inputs    \n"
        " are given in this format:                                 \n"
        "    -model-input=<inputName1>,<inputType1>,<inputShape1>   \n"
        "    -model-input=<inputName2>,<inputType2>,<inputShape2>   \n"
        "    ....................................................   \n"
        " For quantized types the format is slightly different since\n"
        " the scale and offset parameters should also be provided:  \n"
        "    -model-input=<name>,<type>,<scale>,<offset>,<shape>    \n"
        " For example we can provide one or more inputs:            \n"
        "    -model-input=input_03_data,float,[1]                   \n"
        "    -model-input=data_bias,int32,[1,32,32]                 \n"
        "    -model-input=data,int8q,0.123,-13,[1,10]               \n"
        " If only the name is provided, the default type is 'float' \n"
        " and the default shape is '[1]':                           \n"
        "    -model-input=<inputName1>                              \n"
        " The supported types are:                                  \n"
        "    - float, float16 (floating point types)                \n"
        "    - int32, int64 (integer types)                         \n"
        "    - int8q, int16q, int32q (integer quantized types)      \n"
        "    - bool (logic type)"),
    cl::value_desc("name,[type,[scale,offset],shape]"), cl::ZeroOrMore,
    cl::location(modelInputsOpt), cl::cat(loaderCat));
cl::alias modelInputsA("model-input-name", cl::desc("Alias for -model-input"),
                       cl::aliasopt(modelInputsF), cl::cat(loaderCat));

} // namespace

// The help text states the range by hand while parseCommandLine checks against maxNumDevices, so
// the two have to change together.
llvm::cl::opt<unsigned>
    numDevices("num-devices",
               cl::desc("Number of Devices to use (1 to 256)"), cl::init(1),
               cl::value_desc("N"), cl::cat(loaderCat));

llvm::cl::opt<bool> runAllInputsOnAllDevices(
    "run-all-inputs-on-all-devices",
    cl::desc("Run all inputs on all devices. Used for testing purposes."),
    cl::init(false), cl::cat(loaderCat));

llvm::cl::opt<bool>
    timeOpt("time",
            cl::desc("Print timer output to stderr detailing how long it "
                     "takes for the program to execute"),
            cl::Optional, cl::cat(loaderCat), cl::init(false));

// The default 0 stands for "not given", and runInference then runs the network once.
llvm::cl::opt<unsigned> iterationsOpt(
    "iterations", cl::desc("Number of iterations to perform"),
    cl::Optional, cl::init(0), cl::cat(loaderCat));

// Chooses between the two routes of Loader::compile: saving through the backend, or handing the
// module to the host manager to be run.
bool emittingBundle() { return !emitBundle.empty(); }

bool profilingGraph() { return !dumpProfileFileOpt.empty(); }

llvm::StringRef profileFileName() { return dumpProfileFileOpt; }

//===----------------------------------------------------------------------===//
// Errors
//===----------------------------------------------------------------------===//

namespace {

/// \p message as one line: messages of the readers may break theirs before
/// a name.
std::string oneLine(const llvm::Twine &message) {
  // Breaks turn into a single space and runs of spaces shrink to one, so "a\n  b" becomes "a b". A
  // break at the very start adds nothing, as there is no text to separate yet.
  std::string text;
  for (char c : message.str()) {
    if (c == '\n' || c == '\r') {
      if (!text.empty() && text.back() != ' ') {
        text += ' ';
      }
      continue;
    }
    if (c == ' ' && !text.empty() && text.back() == ' ') {
      continue;
    }
    text += c;
  }
  // A message that ends in a line break has just gained a space for it; it is cut so that the
  // caller can append its own newline directly.
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

} // namespace

// An empty hint means that no second line is printed.
void exitWithError(const llvm::Twine &message) { exitWithError(message, ""); }

void exitWithError(const llvm::Twine &message, llvm::StringRef hint) {
  // Kept as a constant so that this line can be printed when building the message itself runs out
  // of memory. An empty text below is the sign to use it.
  static const char outOfMemory[] = "ERROR: Out of memory\n";
  std::string text;
  try {
    text = "ERROR: " + oneLine(message) + "\n";
    // The hint gets a line of its own under the error and is flattened separately, so the output
    // has at most two lines whatever the texts contain.
    if (!hint.empty()) {
      text += oneLine(hint) + "\n";
    }
  } catch (const std::bad_alloc &) {
    // No memory for the message: the line that needs none.
    text.clear();
  }
  // Workers that fail at once would mix their lines: the first to get here
  // writes its error, in one piece, and ends the program; the others wait
  // for that here, never to return.
  static std::mutex exiting;
  exiting.lock();
  // std::_Exit flushes nothing, so both buffers of standard output, LLVM's and stdio's, are
  // written here. Without this, results printed before the error could be lost.
  llvm::outs().flush();
  std::fflush(stdout);
  if (text.empty()) {
    llvm::errs() << outOfMemory;
  } else {
    llvm::errs() << text;
  }
  llvm::errs().flush();
  // Workers may still be running: leave without static destructors.
  std::_Exit(1);
}

namespace {

/// Ends the program: the file \p path of -\p option cannot be written.
[[noreturn]] void refuseOutput(llvm::StringRef path, llvm::StringRef option,
                               const std::string &why) {
  exitWithError(llvm::Twine("Cannot write the file ") + path + " of -" +
                option + ": " + why);
}

} // namespace

// Leaves an empty regular file at the path, creating it or cutting an existing one to zero bytes.
// It therefore belongs directly before the writing, as in dumpDAGOrExit, and exitUnlessWritten
// relies on the empty start. For an early check that leaves the path alone there is
// exitUnlessCreatable.
void exitUnlessWritable(llvm::StringRef path, llvm::StringRef option) {
  const auto refuse = [&](const std::string &why) {
    refuseOutput(path, option, why);
  };
  // A FIFO would block the open until a reader comes: refused unopened.
  const std::string why = whyNotAnOutputPath(path);
  if (!why.empty()) {
    refuse(why);
  }
  // Standard output, a device and the like are written when the file is:
  // nothing is made or removed for them.
  if (isWrittenInPlace(path)) {
    return;
  }
  // A symbolic link is replaced by the file, never written through.
  llvm::sys::fs::file_status status;
  // status() returns an error code, so the negation means success. Follow=false looks at the link
  // itself; with the default, a link would be reported as the type of its target and this branch
  // would not be taken.
  if (!llvm::sys::fs::status(path, status, /*Follow=*/false) &&
      status.type() == llvm::sys::fs::file_type::symlink_file) {
    if (std::error_code ec = llvm::sys::fs::remove(path)) {
      refuse(ec.message());
    }
  }
  // Whatever took the path's place since it was looked at is not followed
  // and does not block.
  const std::string name = path.str();
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK makes it fail at once on a FIFO
  // without a reader; both end in the refusal below. The mode 0666 is narrowed by the process's
  // umask.
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                            O_CLOEXEC,
                        0666);
  if (fd < 0) {
    refuse(std::error_code(errno, std::generic_category()).message());
  }
  struct stat st;
  // A successful open does not prove a regular file: a FIFO that has a reader opens too. Character
  // devices are accepted because they can be written like a file.
  const bool writable = ::fstat(fd, &st) == 0 &&
                        (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
  ::close(fd);
  if (!writable) {
    refuse("it is not a regular file");
  }
}

// The look-only counterpart of exitUnlessWritable: it tests types and permissions but creates,
// empties and removes nothing. That makes it fit for parseCommandLine, where an existing profile
// must survive if the run fails later.
void exitUnlessCreatable(llvm::StringRef path, llvm::StringRef option) {
  if (path == "-") {
    return;
  }
  const auto refuse = [&](const std::string &why) {
    refuseOutput(path, option, why);
  };
  const std::string why = whyNotAnOutputPath(path);
  if (!why.empty()) {
    refuse(why);
  }
  if (isWrittenInPlace(path)) {
    return;
  }
  // The new file is made in the path's folder and moved over the path; a
  // writable file in a folder closed to the user is written in place.
  llvm::sys::fs::file_status status;
  if (!llvm::sys::fs::status(path, status, /*Follow=*/false) &&
      status.type() == llvm::sys::fs::file_type::regular_file &&
      ::access(path.str().c_str(), W_OK) == 0) {
    return;
  }
  std::string folder = llvm::sys::path::parent_path(path).str();
  // A bare name such as profile.yaml has no parent path. stat() fails on an empty name, so the
  // current folder is named explicitly.
  if (folder.empty()) {
    folder = ".";
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    refuse(std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISDIR(st.st_mode)) {
    refuse(std::make_error_code(std::errc::not_a_directory).message());
  }
  // Making a file in a folder and moving it over another name needs write and search permission on
  // the folder, not on the file.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    refuse(std::error_code(errno, std::generic_category()).message());
  }
}

// Meant to follow exitUnlessWritable: that call left the file empty, so any content found now was
// put there by the writer. A file still at zero bytes counts as a failed write.
void exitUnlessWritten(llvm::StringRef path, llvm::StringRef option) {
  // A device such as /dev/null, or standard output, keeps nothing to look
  // at.
  if (isWrittenInPlace(path)) {
    return;
  }
  uint64_t size = 0;
  // file_size returns an error code that is true on failure, so a file that has vanished is
  // reported in the same way as an empty one.
  if (llvm::sys::fs::file_size(path, size) || size == 0) {
    exitWithError(llvm::Twine("Could not write the file ") + path + " of -" +
                  option);
  }
}

// Consumes the error. Success yields no value and returns to the caller; otherwise the message is
// printed and the program ends, so code after a call may rely on the step having worked.
void exitOnLoaderError(Error error) {
  auto value = takeErrorValue(std::move(error));
  if (!value) {
    return;
  }
  exitWithError(value->getMessage());
}

//===----------------------------------------------------------------------===//
// Command line
//===----------------------------------------------------------------------===//

namespace {

void printVersion(llvm::raw_ostream &os) {
  os << "Tarq Tools version: " << getProfileToolsVersion() << "\n";
}

// Unlike exitWithError, this prints the message exactly as given, without a prefix, so callers end
// it with their own newline. It leaves through std::exit, which runs static destructors.
[[noreturn]] void exitWithUsage(const llvm::Twine &message) {
  llvm::outs().flush();
  llvm::errs() << message;
  llvm::errs().flush();
  std::exit(1);
}

} // namespace

// Walks the path from its last component backwards and takes the first one that still has a name
// once its last extension is cut. "nets/lenet.v2.onnx" gives "lenet.v2". For "nets/lenet/" the
// trailing slash shows up as the component ".", which is cut to nothing, so the walk goes on to
// "lenet".
std::string deriveNetworkName(llvm::StringRef modelPath) {
  std::string name;
  for (auto it = llvm::sys::path::rbegin(modelPath),
            end = llvm::sys::path::rend(modelPath);
       it != end; ++it) {
    llvm::StringRef component = *it;
    name = component.str();
    size_t dot = component.rfind('.');
    if (dot != llvm::StringRef::npos) {
      name = component.substr(0, dot).str();
    }
    // A ".." component loses its last dot and leaves ".", which is no name either, so the
    // component before it is tried next.
    if (!name.empty() && name != ".") {
      break;
    }
  }
  return name;
}

namespace {

/// The options of bundle writing that the loader defines, listed under the
/// bundle writer's own category.
constexpr llvm::StringRef bundleOptionNames[] = {"emit-bundle", "network-name",
                                                 "main-entry-name"};

/// Completes the loader options' texts from what this build holds.
void prepareLoaderOptions() {
  // Static because the option keeps a reference to its description and not a copy: the text must
  // live as long as the option can print its help.
  static const std::string backendHelp =
      "Backend to use, one of the backends of this build: " +
      llvm::join(getAvailableBackends(), ", ") +
      " (default: " + executionBackend.getDefault().getValue() + ")";
  executionBackend.setDescription(backendHelp);
  // The bundle writer's category exists only where the LLVM backends are
  // linked; the options stay with the loader's otherwise.
  moveOptionsToCategory(bundleOptionNames, loaderCat, "Bundle Options");
}

} // namespace

namespace {

/// Installs LLVM's report of a crash. Its handler takes the interrupts too:
/// one that the program was started with ignored (under nohup, or in the
/// background of a shell) stays ignored, so that it neither ends the run
/// nor removes the temporaries of the files it writes. It takes SIGQUIT as
/// a crash, and a program that returns from it goes on: a quit keeps its
/// own action, which ends the program once the output files' temporaries
/// are removed. A file grown past the limit of its size (ulimit -f) is a
/// failed write, which the program reports and cleans up after, instead of
/// an end that leaves the temporaries.
void printStackTraceOnCrash(const char *argv0) {
  const int kept[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
  struct sigaction before[std::size(kept)];
  for (size_t i = 0; i < std::size(kept); i++) {
    ::sigaction(kept[i], nullptr, &before[i]);
  }
  // The actions have to be read before this call, which replaces them. Afterwards the loop could
  // no longer tell a signal that was ignored at start from one with its default action.
  llvm::sys::PrintStackTraceOnErrorSignal(argv0);
  for (size_t i = 0; i < std::size(kept); i++) {
    if (before[i].sa_handler == SIG_IGN || kept[i] == SIGQUIT) {
      ::sigaction(kept[i], &before[i], nullptr);
    }
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

void parseCommandLine(int argc, char **argv) {
  parseCommandLine(argc, argv, genericToolHelp());
}

// Works in stages: drop the state of an earlier parse, complete the option texts, answer a request
// for help, check the option names, let LLVM parse, and then check what LLVM cannot, namely how
// options combine. It returns only when the checks passed; each failure ends the program.
void parseCommandLine(int argc, char **argv, const ToolHelp &tool) {
  // Allows several parses in one process. The checks below test how often -emit-bundle and
  // -network-name occurred, and counts left from an earlier command line would mislead them.
  cl::ResetAllOptionOccurrences();
  modelInputsOpt.clear();
  modelPathOpt.clear();
  cl::SetVersionPrinter(printVersion);
  static bool stackTraceInstalled = false;
  if (!stackTraceInstalled) {
    printStackTraceOnCrash(argc > 0 ? argv[0] : "");
    stackTraceInstalled = true;
  }
  // Has to come before the help is answered, because it sets the backend list and the option
  // categories that the help shows.
  prepareLoaderOptions();
  prepareToolOptions(tool);
  if (asksForHelp(argc, argv)) {
    printToolHelp(tool, llvm::outs());
    llvm::outs().flush();
    std::exit(0);
  }
  exitOnLoaderError(checkOptionNames(argc, argv, tool.name));
  // LLVM's diagnostics (a missing or repeated option, a bad value) become
  // the tools' one error line.
  std::string diagnostics;
  llvm::raw_string_ostream diagnosticStream(diagnostics);
  bool parsed = false;
  const std::string overview = tool.purpose.str() +
                               "\n\n The Tarq compiler\n\n"
                               "Tarq is a compiler for neural network "
                               "accelerators.\n";
  // LLVM sends part of its complaints to the stream passed in and part directly to standard error.
  // The descriptor is therefore captured during the parse, and both texts are joined into one
  // message.
  const std::string written =
      captureFileDescriptor(STDERR_FILENO, [&] {
        parsed = cl::ParseCommandLineOptions(argc, argv, overview,
                                             &diagnosticStream);
      });
  if (!parsed) {
    exitWithError(written + diagnosticStream.str());
  }

  // Without this refusal a -load-profile next to -dump-profile would be dropped silently, since
  // getCompilationContext tests for profiling first and then does not look at the loaded profile.
  if (!dumpProfileFileOpt.empty() &&
      (!loadProfileFileOpt.empty() || convertToFP16)) {
    exitWithUsage(llvm::Twine("Loader: the -") + dumpProfileFileOpt.ArgStr +
                  " option cannot be specified at the same time as either -" +
                  loadProfileFileOpt.ArgStr + " or -" + convertToFP16.ArgStr +
                  ".\n");
  }

  // Refused before the model is loaded and run, and never opened: a folder
  // that is missing or closed to the user as well.
  if (!dumpProfileFileOpt.empty()) {
    exitUnlessCreatable(dumpProfileFileOpt, dumpProfileFileOpt.ArgStr);
  }

  // Occurrences are tested rather than values, which separates a -network-name that was given but
  // empty from one that was left out. The first is an error, the second asks for a derived name.
  if (emitBundle.getNumOccurrences()) {
    if (networkName.getNumOccurrences()) {
      if (networkName.empty()) {
        exitWithUsage(llvm::Twine("Loader: -") + networkName.ArgStr +
                      " must not be empty.\n");
      }
    } else {
      // A name is derived from a single path: -model=nets/lenet.onnx gives "lenet". With two
      // Caffe2 files neither names the network, so -network-name is then required.
      if (modelPathOpt.size() == 1) {
        networkName = deriveNetworkName(modelPathOpt[0]);
      }
      if (networkName.empty()) {
        exitWithUsage(llvm::Twine("Loader: Use -") + networkName.ArgStr +
                      " to specify a non-empty network name.\n");
      }
    }
  } else if (networkName.getNumOccurrences()) {
    exitWithUsage(llvm::Twine("Loader: -") + networkName.ArgStr +
                  " only makes sense when -" + emitBundle.ArgStr +
                  " is used.\n");
  }

  // selectModelFiles reads the first two paths, so a third one would be ignored without notice if
  // it got past this point.
  if (modelPathOpt.size() > 2) {
    exitWithUsage("-model flag should have either 1 or 2 paths assigned. "
                  "Please see flag's description.\n");
  }

  if (numDevices == 0 || numDevices > maxNumDevices) {
    exitWithError(llvm::Twine("-") + numDevices.ArgStr + "=" +
                  llvm::Twine(unsigned(numDevices)) +
                  ": the number of devices must be between 1 and " +
                  llvm::Twine(maxNumDevices));
  }
}

//===----------------------------------------------------------------------===//
// Model inputs
//===----------------------------------------------------------------------===//

namespace {

// One accepted type name. The flag decides how parseModelInput reads the entry: a quantized type
// has a scale and an offset between its type and its shape.
struct ModelInputTypeName {
  const char *name;
  ElemKind kind;
  bool quantized;
};

constexpr ModelInputTypeName modelInputTypes[] = {
    {"float", ElemKind::FloatTy, false},
    {"float16", ElemKind::Float16Ty, false},
    {"bfloat16", ElemKind::BFloat16Ty, false},
    {"int32", ElemKind::Int32ITy, false},
    {"int64", ElemKind::Int64ITy, false},
    {"bool", ElemKind::BoolTy, false},
    {"int8q", ElemKind::Int8QTy, true},
    {"int16q", ElemKind::Int16QTy, true},
    {"int32q", ElemKind::Int32QTy, true},
};

// Reads an entry from left to right, with strPair.second holding what is still unread. For
// "data,int8q,0.123,-13,[1,10]" the rest is "int8q,0.123,-13,[1,10]" after the name,
// "0.123,-13,[1,10]" after the type and "[1,10]" after scale and offset. A type that is not
// quantized skips the two middle steps. Errors quote the entry, so that the user can tell which of
// several options is meant.
Expected<ModelInput> parseModelInput(llvm::StringRef entry) {
  const std::string quoted = "in -model-input=" + entry.str() + ": ";
  auto strPair = entry.split(',');
  llvm::StringRef name = strPair.first;
  RETURN_ERR_IF_NOT(!name.empty(), quoted + "Model input name empty");
  ModelInput input{name.str(), Type(ElemKind::FloatTy, {1})};
  // Splitting "data" and "data," both leaves an empty rest, so either form gets the default type,
  // a float of shape [1].
  if (strPair.second.empty()) {
    return input;
  }

  strPair = strPair.second.split(',');
  llvm::StringRef typeName = strPair.first;
  RETURN_ERR_IF_NOT(!typeName.empty(), quoted + "Model input type empty");
  const ModelInputTypeName *typeInfo = nullptr;
  for (const auto &candidate : modelInputTypes) {
    if (typeName == candidate.name) {
      typeInfo = &candidate;
    }
  }
  RETURN_ERR_IF_NOT(typeInfo, quoted + strFormat("Model input type \"%s\" not "
                                                 "supported",
                                                 typeName.str().c_str()));

  double scale = 0;
  int32_t offset = 0;
  if (typeInfo->quantized) {
    strPair = strPair.second.split(',');
    RETURN_ERR_IF_NOT(!strPair.first.empty(),
                      quoted + "Model input scale empty");
    // The StringRef number parsers return true on failure, hence the negation. Inexact values have
    // to be allowed, because a decimal such as 0.123 has no exact binary form and would be refused
    // otherwise.
    RETURN_ERR_IF_NOT(!strPair.first.getAsDouble(scale, /* allowInexact */ true),
                      quoted + "Model input scale parameter invalid");
    strPair = strPair.second.split(',');
    RETURN_ERR_IF_NOT(!strPair.first.empty(),
                      quoted + "Model input offset empty");
    // Radix 0 takes the base from the prefix, so 16 and 0x10 are the same offset. A value that
    // does not fit an int32_t fails here as well.
    RETURN_ERR_IF_NOT(!strPair.first.getAsInteger(0, offset),
                      quoted + "Model input offset parameter invalid");
  }

  // The shape is whatever follows the last comma taken, so the commas between its own dimensions
  // are still in place.
  llvm::StringRef shape = strPair.second;
  RETURN_ERR_IF_NOT(!shape.empty(), quoted + "Model input shape empty");
  RETURN_ERR_IF_NOT(shape.front() == '[',
                    quoted + "First shape char should be [");
  shape = shape.drop_front();
  // An entry whose shape is just "[" is empty after the first bracket is dropped; the emptiness
  // test must come before back(), which needs at least one character.
  RETURN_ERR_IF_NOT(!shape.empty() && shape.back() == ']',
                    quoted + "First shape char should be ]");
  shape = shape.drop_back();
  RETURN_ERR_IF_NOT(!shape.empty(), quoted + "Model input shape empty");

  std::vector<dim_t> dims;
  llvm::SmallVector<llvm::StringRef, 6> pieces;
  shape.split(pieces, ',');
  // split keeps empty pieces, so "[1,,3]" yields three of them and the empty one fails as an
  // invalid integer instead of being skipped.
  for (llvm::StringRef piece : pieces) {
    dim_t val;
    RETURN_ERR_IF_NOT(!piece.getAsInteger(0, val),
                      quoted + "Model input shape integer invalid");
    dims.push_back(val);
  }
  // The dimensions come straight from the user and are checked before a Type is built from them.
  // The reason is wrapped so that it names the entry as well.
  if (Error err = checkTypeShape(typeInfo->kind, dims)) {
    return MAKE_ERR(quoted + "Model input shape not supported: " +
                    takeErrorValue(std::move(err))->getMessage());
  }
  if (typeInfo->quantized) {
    input.type = Type(typeInfo->kind, dims, float(scale), offset);
  } else {
    input.type = Type(typeInfo->kind, dims);
  }
  return input;
}

} // namespace

// Keeps the command-line order, because loadModel turns the result into a list of names and a list
// of types that are matched by index. The first entry that is malformed or repeats an earlier name
// stops the parsing, and its error is returned.
Expected<std::vector<ModelInput>>
parseModelInputs(llvm::ArrayRef<std::string> entries) {
  std::vector<ModelInput> inputs;
  for (const std::string &entry : entries) {
    ModelInput input;
    ASSIGN_VALUE_OR_RETURN_ERR(input, parseModelInput(entry));
    for (const ModelInput &earlier : inputs) {
      RETURN_ERR_IF_NOT(earlier.name != input.name,
                        strFormat("Model input name \"%s\" is not unique. "
                                  "Check the graph definition for the input "
                                  "names.",
                                  input.name.c_str()));
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

//===----------------------------------------------------------------------===//
// Loader
//===----------------------------------------------------------------------===//

Error checkAllocatable(uint64_t bytes, const llvm::Twine &what) {
  // Tries the allocation and gives it back at once, so that a tensor too large for memory becomes
  // an error the caller can report. Nothing stays reserved: the answer holds for the moment of the
  // call, and the real allocation should follow directly, as it does in allocateTensors.
  void *probe = nullptr;
  // The range test comes first because the cast to size_t could cut a larger number down to one
  // that fits. At least one byte is requested, as the outcome for a size of zero depends on the C
  // library.
  if (bytes > std::numeric_limits<size_t>::max() ||
      posix_memalign(&probe, TensorAlignment,
                     std::max<size_t>(size_t(bytes), 1))) {
    return MAKE_ERR(ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY,
                    "Cannot allocate the " + std::to_string(bytes) +
                        " bytes of " + what.str() + ": out of memory");
  }
  std::free(probe);
  return Error::success();
}

// Checks and allocates one placeholder at a time, so the probe for the second already sees the
// memory taken by the first. On an error the tensors allocated so far remain in the bindings.
Error allocateTensors(PlaceholderBindings &bindings,
                      llvm::ArrayRef<Placeholder *> placeholders) {
  for (Placeholder *PH : placeholders) {
    // A placeholder that already has a tensor keeps it, contents included. Calling this again, or
    // listing a placeholder twice, therefore allocates nothing more.
    if (bindings.count(PH)) {
      continue;
    }
    const Type &type = *PH->getType(0);
    RETURN_IF_ERR(checkAllocatable(type.getSizeInBytes(),
                                   "placeholder " + PH->getName() + " (" +
                                       type.toString() + ")"));
    bindings.allocate(PH);
  }
  return Error::success();
}

Error allocateAll(PlaceholderBindings &bindings, Module &module) {
  std::vector<Placeholder *> placeholders(module.getPlaceholders().begin(),
                                          module.getPlaceholders().end());
  return allocateTensors(bindings, placeholders);
}

// Shows at most four dimensions to keep messages short: 1, 3, 224, 224, 2 becomes "[1, 3, 224,
// 224, ...]", and no dimensions give "[]".
std::string dimsToString(llvm::ArrayRef<dim_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); i++) {
    if (i) {
      text += ", ";
    }
    if (i >= 4) {
      text += "...";
      break;
    }
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// A path that cannot be examined, a missing one included, counts as no directory. Callers that
// must tell the two apart check for existence themselves, as loadModel does.
bool isDirectory(llvm::StringRef path) {
  bool result = false;
  if (llvm::sys::fs::is_directory(path, result)) {
    return false;
  }
  return result;
}

namespace {

/// The backend names a build may know of but not contain, with what is
/// missing; kept in one place so the message names it.
const char *missingBackendReason(llvm::StringRef name) {
  // Meant for names that are not registered, which checkBackendName has established by then; the
  // text would be untrue in a build that holds the backend. Null means there is no special reason
  // to give.
  if (name == "CPU") {
    return "the CPU (LLVM) backend is not part of this build";
  }
  return nullptr;
}

/// The ONNX model \p path as the whole run reads it: every reading of the
/// model (its inputs, each worker's load) takes it from here, so that one
/// run reads one model whatever the path names meanwhile. A regular file
/// is opened once and held open, and each reading reads that file; any
/// other file (a pipe, /dev/stdin) reads only once, so its bytes are read
/// here once. Neither for a path that does not exist or is a directory,
/// which the load refuses, nor for a regular file that does not open, which
/// each reading refuses in its own words. A read that fails ends the
/// program.
struct HeldModel {
  // At most one of the two members is set: the open file for a regular file, the bytes for
  // anything that can be read once. With both empty the importer has just the path to go by.
  std::shared_ptr<const OpenModelFile> file;
  std::unique_ptr<std::string> bytes;
};
// Returns a reference that callers use after the lock is released. That works because entries are
// not removed or changed once stored, and a std::map does not move its elements when others are
// inserted. Switching to a container that relocates its elements would break the callers.
const HeldModel &heldModel(const std::string &path) {
  static std::mutex lock;
  static std::map<std::string, HeldModel> held;
  // Returned for paths that cannot be held, without an entry in the map, so the next request looks
  // at the path again.
  static const HeldModel none;
  std::string failure;
  {
    // Held during the whole read. Two workers asking for the same pipe would otherwise each get
    // part of its bytes; as it is, the second waits and finds the finished entry.
    std::lock_guard<std::mutex> guard(lock);
    auto it = held.find(path);
    if (it != held.end()) {
      return it->second;
    }
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
      return none;
    }
    if (S_ISREG(status.st_mode)) {
      Expected<std::shared_ptr<const OpenModelFile>> file =
          OpenModelFile::open(path);
      if (!file) {
        takeErrorValue(file.takeError());
        return none;
      }
      HeldModel &model = held[path];
      model.file = std::move(*file);
      return model;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto bytes = std::make_unique<std::string>();
    char block[1 << 16];
    // More than INT_MAX bytes are never a model: one byte past them is
    // enough for the load to refuse.
    while (fd >= 0 && bytes->size() <= size_t(INT_MAX)) {
      const ssize_t got = ::read(fd, block, sizeof(block));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // Zero bytes mean the end of the input and leave the failure text empty, which the test
      // further down takes as success. A negative count stores the system's reason.
      if (got <= 0) {
        failure = got < 0 ? std::strerror(errno) : "";
        break;
      }
      bytes->append(block, size_t(got));
    }
    if (fd < 0) {
      failure = std::strerror(errno);
    } else {
      ::close(fd);
    }
    // The entry is made only now, after the read succeeded, so that a partly read model cannot be
    // found in the map.
    if (failure.empty()) {
      HeldModel &model = held[path];
      model.bytes = std::move(bytes);
      return model;
    }
  }
  exitWithError("Cannot read the model " + path + ": " + failure);
}

/// The inputs of the ONNX model \p path as the run holds it.
Error getHeldModelInputs(const std::string &path,
                         std::vector<std::string> &names,
                         std::vector<Type> &types) {
  const HeldModel &model = heldModel(path);
  return ONNXModelLoader::getInputsNamesAndTypes(names, types, path,
                                                 model.bytes.get(), model.file);
}

/// Why input data of \p types cannot feed the inputs \p names of the
/// model \p modelFile, naming both shapes (all but the first dimension
/// must agree); empty when they fit or the model's inputs cannot be read.
std::string describeInputMisfit(const std::string &modelFile,
                                llvm::ArrayRef<const char *> names,
                                llvm::ArrayRef<TypeRef> types) {
  std::vector<std::string> modelNames;
  std::vector<Type> modelTypes;
  // The error is dropped on purpose: this text is an addition to a load error that the caller
  // reports anyway, and a second complaint would hide the first.
  if (takeErrorValue(getHeldModelInputs(modelFile, modelNames, modelTypes))) {
    return "";
  }
  for (size_t i = 0; i < names.size() && i < types.size(); i++) {
    for (size_t j = 0; j < modelNames.size(); j++) {
      if (!names[i] || modelNames[j] != names[i]) {
        continue;
      }
      llvm::ArrayRef<dim_t> wanted = modelTypes[j].dims();
      llvm::ArrayRef<dim_t> given = types[i]->dims();
      // The first dimension is left out as it may differ between data and model: data of [8, 3,
      // 224, 224] fits an input of [1, 3, 224, 224], while [8, 3, 227, 227] does not. The
      // emptiness test covers scalars, for which drop_front would be out of range.
      if (wanted.size() == given.size() &&
          (wanted.empty() || wanted.drop_front() == given.drop_front())) {
        continue;
      }
      return ": the model input " + modelNames[j] + " has the shape " +
             dimsToString(wanted) + " and the input data the shape " +
             dimsToString(given) +
             " (all but the first dimension must agree)";
    }
  }
  return "";
}

void checkBackendName(llvm::StringRef name) {
  if (isBackendRegistered(name)) {
    return;
  }
  std::string registered = llvm::join(getAvailableBackends(), ", ");
  // A backend this build knows of but lacks gets its reason; any other name is reported as not
  // found. Both messages list the registered backends.
  if (const char *reason = missingBackendReason(name)) {
    exitWithError(llvm::Twine("Cannot use backend \"") + name + "\": " +
                  reason + " (registered backends: " + registered + ")");
  }
  exitWithError(llvm::Twine("Cannot find registered backend: ") + name +
                " (registered backends: " + registered + ")");
}

} // namespace

namespace {

/// The files of the model that the "model" paths name, one kind set.
struct ModelFiles {
  std::string netDesc;
  std::string netWeights;
  std::string onnx;
  std::string tflite;
};

// Decides the format from the paths alone and opens nothing except to ask whether a single path is
// a directory. That question comes first, so a folder whose name ends in "tflite" is still read as
// a Caffe2 model. Any other single path is taken for ONNX, and a missing file is noticed later by
// the load.
ModelFiles selectModelFiles(llvm::ArrayRef<std::string> paths) {
  ModelFiles files;
  if (paths.size() == 1) {
    const std::string &path = paths[0];
    if (isDirectory(path)) {
      files.netDesc = path + "/predict_net.pb";
      files.netWeights = path + "/init_net.pb";
    } else if (llvm::StringRef(path).endswith("tflite")) {
      files.tflite = path;
    } else {
      files.onnx = path;
    }
  } else if (paths.size() >= 2) {
    files.netDesc = paths[0];
    files.netWeights = paths[1];
  }
  return files;
}

std::string quotedList(llvm::ArrayRef<std::string> names) {
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "\"" : ", \"") + name + "\"";
  }
  return text;
}

} // namespace

// Works from the -model option without touching the loaded graph. The list is empty for a Caffe2
// model, which declares no inputs, and also for a model that cannot be read, so an empty result is
// no proof that the model has no inputs.
std::vector<std::pair<std::string, Type>> Loader::getDeclaredInputs() {
  const ModelFiles files = selectModelFiles(modelPathOpt);
  std::vector<std::pair<std::string, Type>> inputs;
  if (!files.onnx.empty()) {
    std::vector<std::string> names;
    std::vector<Type> types;
    if (!takeErrorValue(getHeldModelInputs(files.onnx, names, types))) {
      for (size_t i = 0; i < names.size() && i < types.size(); i++) {
        inputs.emplace_back(names[i], types[i]);
      }
    }
  } else if (!files.tflite.empty()) {
    // The TFLite inputs are known only after a load, so the model is loaded into a throwaway
    // module. The types are copied into the result before that module is destroyed.
    Module scratch;
    Function *F = scratch.createFunction("inputs");
    Error err = Error::empty();
    TFLiteModelLoader loader(files.tflite, F, &err);
    if (!takeErrorValue(std::move(err))) {
      for (auto &entry : loader.getInputPlaceholderMap()) {
        inputs.emplace_back(entry.first().str(), *entry.second->getType(0));
      }
    }
  }
  // The TFLite map has no useful order, so sorting by name keeps the messages built from this list
  // the same from run to run.
  std::sort(inputs.begin(), inputs.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  return inputs;
}

std::string Loader::describeModelInputs() {
  const ModelFiles files = selectModelFiles(modelPathOpt);
  if (!files.netDesc.empty()) {
    return "Caffe2 models do not declare their inputs: name each input the "
           "files feed with -model-input=<name>,<type>,<shape>";
  }
  std::vector<std::string> names;
  for (const auto &input : getDeclaredInputs()) {
    names.push_back(input.first);
  }
  const std::string model = modelPathOpt.empty() ? "" : modelPathOpt[0];
  // Also reached when the model could not be read, since getDeclaredInputs then returns nothing.
  // The advice stays general in that case.
  if (names.empty()) {
    return "Name each input the files feed with -model-input=<name>";
  }
  if (names.size() == 1) {
    return "Name the input the files feed with -model-input: the model " +
           model + " has the input \"" + names[0] + "\" (-model-input=" +
           names[0] + ")";
  }
  return "Name each input the files feed with -model-input: the model " +
         model + " has the inputs " + quotedList(names);
}

// Settles the model's files, then the backend and devices, and finally creates the empty function
// that loadModel fills. The options must have been parsed by now. With device IDs given, this
// Loader uses just those devices; with none it configures all -num-devices of them.
Loader::Loader(llvm::ArrayRef<size_t> configDeviceIDs) {
  if (modelPathOpt.empty()) {
    exitWithError("No model was given: use -model");
  }
  ModelFiles files = selectModelFiles(modelPathOpt);
  netDescFilename_ = std::move(files.netDesc);
  netWeightsFilename_ = std::move(files.netWeights);
  onnxFilename_ = std::move(files.onnx);
  tfliteFilename_ = std::move(files.tflite);

  module_ = std::make_unique<Module>();

  // Done before any device configuration is made, so that a mistyped name gets the message listing
  // the registered backends.
  checkBackendName(executionBackend);
  std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
  if (!configDeviceIDs.empty()) {
    for (size_t id : configDeviceIDs) {
      // IDs count from zero: with -num-devices=2 the valid ones are 0 and 1.
      if (id >= numDevices) {
        exitWithError(llvm::Twine("Device ID ") + llvm::Twine(id) +
                      " is not below -num-devices (" +
                      llvm::Twine(unsigned(numDevices)) +
                      "): IDs must be less than the number of devices");
      }
      auto config = std::make_unique<runtime::DeviceConfig>(executionBackend);
      config->deviceID = id;
      configs.push_back(std::move(config));
    }
  } else {
    configs = exitOnLoaderError(
        runtime::generateDeviceConfigs(numDevices, executionBackend, 0));
  }
  // Devices that cannot start (no thread for one) are the run's error.
  hostManager_ = std::make_unique<runtime::HostManager>(runtime::HostConfig());
  exitOnLoaderError(reportOnError(hostManager_->init(std::move(configs))));
  backend_ = createBackend(executionBackend);
  // The first model path serves as the function's name, and runInference passes the same string to
  // the host manager to pick the network. The two assignments have to stay in step.
  function_ = module_->createFunction(modelPathOpt[0]);
  functionName_ = modelPathOpt[0];
}

// Releases in a fixed order, users before owners: the maps that point at placeholders and the
// extensions go before the module and the host manager. After compiling for a run module_ is
// already empty and the host manager owns the graph, which is why it goes last.
Loader::~Loader() {
  outputPlaceholderByName_.clear();
  inputPlaceholderByName_.clear();
  extensions_.clear();
  loweredInfoMap_.clear();
  module_.reset();
  backend_.reset();
  hostManager_.reset();
}

// Takes ownership. The extensions are called in the order they were registered, and one added
// after loadModel misses its postModelLoad call. Returning the Loader allows calls to be chained.
Loader &Loader::registerExtension(std::unique_ptr<LoaderExtension> extension) {
  extensions_.push_back(std::move(extension));
  return *this;
}

// The folder the model lies in: "nets/lenet.onnx" gives "nets", a bare "lenet.onnx" gives ".", and
// a single path that is itself a directory is returned unchanged. For two Caffe2 files the first
// one decides.
std::string Loader::getModelOptPath() {
  if (modelPathOpt.empty()) {
    return ".";
  }
  if (modelPathOpt.size() == 1 && isDirectory(modelPathOpt[0])) {
    return modelPathOpt[0];
  }
  llvm::StringRef path = modelPathOpt[0];
  size_t slash = path.rfind('/');
  if (slash == llvm::StringRef::npos) {
    return ".";
  }
  return path.substr(0, slash).str();
}

// Returns the first -model path as it was given, without cutting a file name off. The reference
// points into modelPathOpt and is valid until the next parse clears that vector.
llvm::StringRef Loader::getModelOptDir() {
  return modelPathOpt.empty() ? llvm::StringRef() : modelPathOpt[0];
}

// Fills function_ from the one format the constructor selected and records the input and output
// placeholders by name. The importers do their work in their constructors and report through err.
// Passing null bindings loads the model without telling the extensions.
void Loader::loadModel(PlaceholderBindings *bindings,
                       llvm::ArrayRef<TypeRef> inputImageType) {
  // inputNames and parsedTypes below hold pointers into this vector, so it must stay alive and
  // unchanged until the importer is done.
  std::vector<ModelInput> inputs =
      exitOnLoaderError(parseModelInputs(modelInputsOpt));
  std::vector<const char *> inputNames;
  std::vector<TypeRef> parsedTypes;
  for (const ModelInput &input : inputs) {
    inputNames.push_back(input.name.c_str());
    parsedTypes.push_back(&input.type);
  }
  // Types taken from input data win over those written in -model-input, which is why a name alone
  // is enough when input files are given.
  llvm::ArrayRef<TypeRef> importerTypes =
      inputImageType.empty() ? llvm::ArrayRef<TypeRef>(parsedTypes)
                             : inputImageType;

  if (!netDescFilename_.empty()) {
    Error err = Error::empty();
    Caffe2ModelLoader caffe2Loader(netDescFilename_, netWeightsFilename_,
                                   inputNames, importerTypes, *function_,
                                   &err);
    if (auto value = takeErrorValue(std::move(err))) {
      exitWithError("Cannot load the Caffe2 model " + netDescFilename_ +
                    ": " + value->getMessage());
    }
    inputPlaceholderByName_ = caffe2Loader.getInputPlaceholdersByName();
    outputPlaceholderByName_ = caffe2Loader.getOutputPlaceholdersByName();
    if (bindings) {
      postModelLoad(*bindings, caffe2Loader, outputPlaceholderByName_,
                    inputImageType);
    }
    return;
  }
  if (!tfliteFilename_.empty()) {
    Error err = Error::empty();
    TFLiteModelLoader tfliteLoader(tfliteFilename_, function_, &err);
    if (auto value = takeErrorValue(std::move(err))) {
      exitWithError("Cannot load the model " + tfliteFilename_ + ": " +
                    value->getMessage());
    }
    inputPlaceholderByName_ = tfliteLoader.getInputPlaceholderMap();
    outputPlaceholderByName_ = tfliteLoader.getOutputPlaceholderMap();
    if (bindings) {
      postModelLoad(*bindings, tfliteLoader, outputPlaceholderByName_,
                    inputImageType);
    }
    return;
  }

  // heldModel returns an empty entry for a missing path or a directory and does not say why, so
  // both cases get their own message here first.
  if (!llvm::sys::fs::exists(onnxFilename_)) {
    exitWithError("Model file " + onnxFilename_ + " does not exist");
  }
  if (isDirectory(onnxFilename_)) {
    exitWithError("Model path " + onnxFilename_ + " is not a file");
  }
  // The importer would name the first node that reads the input it lacks.
  if (!inputNames.empty()) {
    std::vector<std::string> declared;
    std::vector<Type> declaredTypes;
    // If the inputs cannot be read the name check is skipped, and the importer below reports the
    // actual cause.
    if (!takeErrorValue(
            getHeldModelInputs(onnxFilename_, declared, declaredTypes)) &&
        !declared.empty()) {
      for (const char *name : inputNames) {
        if (!llvm::is_contained(declared, std::string(name))) {
          std::sort(declared.begin(), declared.end());
          exitWithError("The model " + onnxFilename_ + " has no input \"" +
                        name + "\" (-model-input): its inputs are " +
                        quotedList(declared));
        }
      }
    }
  }
  Error err = Error::empty();
  // Taken from the same holder as the input names above, so the checked inputs and the loaded
  // graph come from one and the same model even if the path has been replaced since.
  const HeldModel &model = heldModel(onnxFilename_);
  auto onnxLoader = std::make_unique<ONNXModelLoader>(
      onnxFilename_, inputNames, importerTypes, *function_, &err,
      /* zipMode */ false, /* perNodeOpts */ nullptr,
      /* disableConstFoldInLoader */ false,
      /* loadIntoExistingModule */ false, /* B */ nullptr, model.bytes.get(),
      model.file);
  if (auto value = takeErrorValue(std::move(err))) {
    std::string misfit;
    // The explanation speaks of the input data, so it is added only when the types came from data
    // and not from -model-input.
    if (!inputImageType.empty()) {
      misfit = describeInputMisfit(onnxFilename_, inputNames, importerTypes);
    }
    exitWithError("Cannot load the model " + onnxFilename_ + ": " +
                  value->getMessage() + misfit);
  }
  inputPlaceholderByName_ = onnxLoader->getInputPlaceholdersByName();
  outputPlaceholderByName_ = onnxLoader->getOutputPlaceholdersByName();
  if (bindings) {
    postModelLoad(*bindings, *onnxLoader, outputPlaceholderByName_,
                  inputImageType);
  }
}

namespace {

/// Reads the profile \p path into \p hash and \p infos. Every compilation
/// in quantized mode asks for the profile (osprey compiles once per tuning
/// step, kestrel once per worker): the file is read once and read again
/// only when it changes.
void readProfile(const std::string &path, uint64_t &hash,
                 std::vector<NodeProfilingInfo> &infos) {
  // One lock covers both the lookup and the parsing: of several workers that start together, the
  // first reads the file while the others wait and then copy the cached result.
  static std::mutex lock;
  // Holds a single profile, the last one read. It counts as current while path, modification time
  // and size all agree.
  static struct {
    std::string path;
    llvm::sys::TimePoint<> modified;
    uint64_t size = 0;
    uint64_t hash = 0;
    std::vector<NodeProfilingInfo> infos;
  } cache;
  std::lock_guard<std::mutex> guard(lock);
  llvm::sys::fs::file_status status;
  // Taken before the file is read. If the file changes during the read, the cache carries the
  // older stamp and the next call reads it again; a stamp taken afterwards would hide the change.
  const bool known = !llvm::sys::fs::status(path, status);
  if (known && cache.path == path &&
      cache.modified == status.getLastModificationTime() &&
      cache.size == status.getSize()) {
    hash = cache.hash;
    infos = cache.infos;
    return;
  }
  bool fileExists =
      exitOnLoaderError(deserializeProfilingInfosFromYaml(path, hash, infos));
  if (!fileExists) {
    exitWithError(
        strFormat("Profile file \"%s\" does not exist!", path.c_str()));
  }
  // Without a stamp to compare against, the result is handed out but not cached.
  if (known) {
    cache.path = path;
    cache.modified = status.getLastModificationTime();
    cache.size = status.getSize();
    cache.hash = hash;
    cache.infos = infos;
  }
}

} // namespace

quantization::QuantizationConfiguration
Loader::getQuantizationConfiguration() {
  quantization::QuantizationConfiguration config;
  config.precision = quantizationPrecision;
  config.schema = quantizationSchema;
  config.calibration = quantizationCalibrationOpt;
  config.calibrateConstants = calibrateConstantsOpt;
  config.enableRowwise = enableRowwiseOpt;
  config.enableChannelwise = enableChannelwiseOpt;
  config.assertAllNodesQuantized = assertAllNodesQuantizedOpt;
  config.precisionBias = quantizationPrecisionBias;
  if (!loadProfileFileOpt.empty()) {
    // The hash belongs to the graph the profile was taken from: generateAndSerializeProfilingInfos
    // writes it next to the infos when the profile is dumped.
    readProfile(loadProfileFileOpt, config.graphPreLowerHash, config.infos);
    config.profileFileName = loadProfileFileOpt;
  }
  config.checkGraphPreLowerHash = true;
  return config;
}

namespace {

// Compares the name with that of each kind, from the first storage kind up to numKinds, and needs
// an exact match. On false, kind is left unset, so the caller must not read it.
bool tryGetKindFromNodeName(llvm::StringRef name, Kinded::Kind &kind) {
  for (unsigned k = unsigned(Kinded::FirstStorageKind); k < numKinds; ++k) {
    if (name == Kinded::getKindName(Kinded::Kind(k))) {
      kind = Kinded::Kind(k);
      return true;
    }
  }
  return false;
}

/// Bundles are written by the LLVM-based backends only.
bool backendWritesBundles(const Backend &backend) {
  // Another backend that can save bundles has to be named here, or compile refuses it before
  // trying.
  return backend.getBackendName() == "CPU";
}

/// The node kinds named in \p names; an unknown name ends the program.
KindSet kindsFromNames(llvm::ArrayRef<std::string> names,
                       llvm::StringRef optionName) {
  KindSet kinds;
  for (const std::string &name : names) {
    Kinded::Kind kind;
    if (!tryGetKindFromNodeName(name, kind)) {
      exitWithError(llvm::Twine("Unknown node name: ") + name + " (in -" +
                    optionName + ")");
    }
    kinds.insert(kind);
  }
  return kinds;
}

} // namespace

namespace {

/// The time the file system gives a file written now. Its time stamps come
/// from the kernel's coarse clock, which may lag the precise one by a tick.
llvm::sys::TimePoint<> fileClockNow() {
  struct timespec now;
  // The result is compared with file times. The precise clock can be a tick ahead of the stamp
  // that a file written just afterwards receives, and that file would then look older than the
  // start. Stepping back one second in the fallback covers the same gap.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
    return std::chrono::system_clock::now() - std::chrono::seconds(1);
  }
  return llvm::sys::toTimePoint(now.tv_sec, now.tv_nsec);
}

/// Prints one line for every file of the bundle \p name in \p dir that
/// was written since \p start: the backend names the files after the
/// bundle, and which ones it writes depends on the target and options.
void printBundleFiles(llvm::StringRef dir, llvm::StringRef name,
                      llvm::sys::TimePoint<> start) {
  std::vector<std::pair<std::string, uint64_t>> files;
  std::error_code ec;
  // The dot belongs to the prefix, so for the bundle "lenet" the file "lenet.o" is listed while
  // "lenet2.o" is not.
  const std::string prefix = name.str() + ".";
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    llvm::StringRef path = it->path();
    if (!llvm::sys::path::filename(path).startswith(prefix)) {
      continue;
    }
    llvm::sys::fs::file_status status;
    // Skips what cannot be examined, folders, and files left over from an earlier bundle of the
    // same name, which are older than the start of this save.
    if (llvm::sys::fs::status(path, status) ||
        !llvm::sys::fs::is_regular_file(status) ||
        status.getLastModificationTime() < start) {
      continue;
    }
    files.emplace_back(path.str(), status.getSize());
  }
  // A directory is listed in no defined order, so the lines are sorted to keep the output stable.
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    llvm::outs() << "Wrote " << file.first << " (" << file.second
                 << " bytes)\n";
  }
  llvm::outs().flush();
}

/// Draws \p F into \p path, which -\p option named; a file that cannot be
/// written ends the program.
void dumpDAGOrExit(Function &F, llvm::StringRef path, llvm::StringRef option) {
  // The outcome of the drawing is read off the file itself: it is emptied first, so if it is still
  // empty afterwards nothing was written.
  exitUnlessWritable(path, option);
  F.dumpDAG(path);
  exitUnlessWritten(path, option);
}

} // namespace

// Translates the options into a context for one mode, ending the program on an unknown node name
// or unsupported mode. Profile takes histogram bins and the nodes not to lower; Quantize takes the
// loaded profile and the nodes to keep as they are; None takes just the latter.
CompilationContext
Loader::getCompilationContext(PrecisionConfiguration::QuantizationMode mode) {
  using QuantMode = PrecisionConfiguration::QuantizationMode;
  CompilationContext cctx;
  // Points at this Loader's own map, so the context must not outlive the Loader. Compilation
  // records the lowered nodes there, and generateAndSerializeProfilingInfos reads them back.
  cctx.loweredInfoMap = &loweredInfoMap_;
  PrecisionConfiguration &precConfig = cctx.precisionConfiguration;
  precConfig.convertToFP16 = convertToFP16;
  precConfig.float16Format = fp16Format;
  precConfig.quantizationMode = mode;
  switch (mode) {
  case QuantMode::Profile:
    precConfig.profilingConfiguration.numHistogramBins = numHistogramBinsOpt;
    // The same set has a different meaning per mode: here the kinds that are not lowered, in the
    // other two the kinds that keep their precision.
    precConfig.precisionModeKindSet = kindsFromNames(
        doNotLowerNodesForProfilingOpt, doNotLowerNodesForProfilingOpt.ArgStr);
    break;
  case QuantMode::Quantize:
    precConfig.precisionModeKindSet =
        kindsFromNames(keepOriginalPrecisionForNodesOpt,
                       keepOriginalPrecisionForNodesOpt.ArgStr);
    precConfig.quantizationConfiguration = getQuantizationConfiguration();
    break;
  case QuantMode::None:
    precConfig.precisionModeKindSet =
        kindsFromNames(keepOriginalPrecisionForNodesOpt,
                       keepOriginalPrecisionForNodesOpt.ArgStr);
    break;
  default:
    exitWithError("Quantization mode not supported");
  }

  if (convertPlaceholdersOpt && !emittingBundle()) {
    exitWithUsage("The flag 'convert-placeholders' can only be used when "
                  "emitting a bundle!\n");
  }
  cctx.optimizationOptions.foldElemKindConversionIntoIO =
      convertPlaceholdersOpt;
  return cctx;
}

// Takes the mode from the options: -dump-profile means profiling, otherwise -load-profile means
// quantizing, and neither means the model is compiled as it is. parseCommandLine has already
// refused the two together.
CompilationContext Loader::getCompilationContext() {
  using QuantMode = PrecisionConfiguration::QuantizationMode;
  QuantMode mode = QuantMode::None;
  if (profilingGraph()) {
    mode = QuantMode::Profile;
  } else if (!loadProfileFileOpt.empty()) {
    mode = QuantMode::Quantize;
  }
  return getCompilationContext(mode);
}

void Loader::compile(PlaceholderBindings &bindings) {
  CompilationContext cctx = getCompilationContext();
  cctx.bindings = &bindings;
  compile(cctx);
}

// Takes one of two routes. For a bundle the function is optimized here and saved by the backend,
// and the module stays with this Loader. Otherwise the module moves into the host manager, which
// compiles it for the devices, so this route can be taken once per loaded model.
void Loader::compile(CompilationContext &cctx) {
  // Drawn before either route touches the graph, so the file shows the model as it was imported.
  if (!dumpGraphDAGFileBeforeCompilationOpt.empty()) {
    dumpDAGOrExit(*function_, dumpGraphDAGFileBeforeCompilationOpt,
                  dumpGraphDAGFileBeforeCompilationOpt.ArgStr);
  }
  // Fetched before module_ is moved away below. The dumps at the end go through this pointer,
  // because module_ is empty by then.
  Module *module = function_->getParent();

  if (emittingBundle()) {
    if (!backendWritesBundles(*backend_)) {
      exitWithError("Cannot emit a bundle with the " +
                    backend_->getBackendName() +
                    " backend: bundles are written by the CPU (LLVM) " +
                    (isBackendRegistered("CPU")
                         ? "backend (-backend=CPU)"
                         : "backend, which is not part of this build"));
    }
    if (!isDirectory(emitBundle)) {
      // Makes one level only, so the parent folder has to exist. The permissions 0770 are narrowed
      // by the umask.
      llvm::sys::fs::create_directory(emitBundle, /* IgnoreExisting */ true,
                                      llvm::sys::fs::perms(0770));
    }
    exitOnLoaderError(optimizeFunctionBeforeLowering(function_, cctx));
    exitOnLoaderError(optimizeFunction(function_, *backend_, cctx, nullptr));
    // Read after the optimization and directly before the save, so that printBundleFiles lists
    // what this save wrote.
    const llvm::sys::TimePoint<> saveStart = fileClockNow();
    // The entry point falls back to the network's name when -main-entry-name is not given.
    exitOnLoaderError(
        backend_->save(function_, emitBundle, networkName,
                       mainEntryName.empty() ? networkName : mainEntryName));
    printBundleFiles(emitBundle, networkName, saveStart);
  } else {
    cctx.saturateHost = !runAllInputsOnAllDevices;
    exitOnLoaderError(hostManager_->addNetwork(std::move(module_), cctx));
    // The host manager owns the module now and may have replaced its functions, so the pointer is
    // fetched again instead of keeping the one from before.
    function_ = module->getFunctions().front();
  }

  if (dumpGraphOpt) {
    for (Function *F : module->getFunctions()) {
      F->dump();
    }
  }
  if (!dumpGraphDAGFileOpt.empty()) {
    // A single function gets exactly the requested file name. Several would overwrite one another,
    // so each puts its own name in front: for "graph.dot" and a function file name "part0" the
    // result is "part0_graph.dot".
    const bool single = module->getFunctions().size() == 1;
    for (Function *F : module->getFunctions()) {
      std::string filename =
          single ? dumpGraphDAGFileOpt.getValue()
                 : F->getFilename() + "_" + dumpGraphDAGFileOpt.getValue();
      dumpDAGOrExit(*F, filename, dumpGraphDAGFileOpt.ArgStr);
    }
  }
  // Kept because the context ends with the compilation, while the hash is needed later when the
  // profile is written.
  profileGraphHash_ = cctx.precisionConfiguration.profiledGraphHash;
}

namespace {

/// Times the runs of one runInference call under "time". Only then does
/// it make an LLVM timer, which registers with LLVM's process-wide timers
/// under their lock.
class InferenceTimer {
public:
  InferenceTimer() {
    if (timeOpt) {
      timer_.emplace("Infer", "Infer");
      timer_->startTimer();
    }
  }

  /// Prints the wall time per item of \p iterations runs of \p batchSz.
  void report(unsigned iterations, size_t batchSz) {
    // Without -time no timer was made, so callers can report unconditionally.
    if (!timer_) {
      return;
    }
    timer_->stopTimer();
    double wallTime = timer_->getTotalTime().getWallTime();
    // Iterations and batch size are both divided out: 2 seconds for 10 runs of a batch of 4 print
    // 0.0500. The callers turn 0 iterations into 1, so that factor is not zero.
    llvm::outs() << llvm::formatv("Wall time per item (s): {0:f4}\n",
                                  wallTime / iterations / double(batchSz));
    llvm::outs().flush();
  }

private:
  std::optional<llvm::Timer> timer_;
};

} // namespace

// Runs the compiled network as often as -iterations asks, each time on the same bindings. compile
// must have handed the module to the host manager before, under the name in functionName_.
void Loader::runInference(PlaceholderBindings &bindings, size_t batchSz) {
  const unsigned iterations = iterationsOpt ? iterationsOpt : 1;
  InferenceTimer timer;
  for (unsigned i = 0; i < iterations; i++) {
    exitOnLoaderError(hostManager_->runNetworkBlocking(functionName_, bindings));
  }
  timer.report(iterations, batchSz);
}

void Loader::runInference(ExecutionContext *context, size_t batchSz) {
  const unsigned iterations = iterationsOpt ? iterationsOpt : 1;
  InferenceTimer timer;
  // runNetworkBlocking takes the context through a unique_ptr that it empties and refills, so the
  // caller's raw pointer is wrapped for the length of this call. Each exit from the loop other
  // than its normal end ends the program, so the wrapper does not delete the caller's context on
  // return.
  std::unique_ptr<ExecutionContext> contextPtr(context);
  for (unsigned i = 0; i < iterations; i++) {
    // The context comes back with the answer; a run dropped unanswered is
    // an error.
    exitOnLoaderError(
        hostManager_->runNetworkBlocking(functionName_, contextPtr));
    if (!contextPtr) {
      exitWithError("The run of " + functionName_ +
                    " did not hand its context back");
    }
  }
  // Ownership stays with the caller.
  contextPtr.release();
  timer.report(iterations, batchSz);
}

// The last step of a profiling run: the model must have been compiled in profiling mode and run,
// because the values come from the bindings, the lowering map and the hash that those steps left.
void Loader::generateAndSerializeProfilingInfos(PlaceholderBindings &bindings) {
  std::vector<NodeProfilingInfo> infos;
  // The model may have ended up as several functions; their infos are gathered into one list, as
  // the file holds a single profile.
  for (Function *F : getModule()->getFunctions()) {
    std::vector<NodeProfilingInfo> functionInfos =
        quantization::generateNodeProfilingInfos(bindings, F, loweredInfoMap_);
    infos.insert(infos.end(), functionInfos.begin(), functionInfos.end());
  }
  // Sorted by output name so that the file does not depend on the order of the functions.
  std::sort(infos.begin(), infos.end(),
            [](const NodeProfilingInfo &a, const NodeProfilingInfo &b) {
              return a.nodeOutputName < b.nodeOutputName;
            });
  exitOnLoaderError(serializeProfilingInfosToYaml(
      dumpProfileFileOpt, profileGraphHash_, infos));
}

// Passes the loaded model to the extensions in registration order. The protobuf importers of ONNX
// and Caffe2 arrive here; the overload below exists because the TFLite loader is a separate type.
void Loader::postModelLoad(PlaceholderBindings &bindings,
                           ProtobufLoader &protoLoader,
                           llvm::StringMap<Placeholder *> &outputMap,
                           llvm::ArrayRef<TypeRef> inputImageType) {
  for (auto &extension : extensions_) {
    extension->postModelLoad(*this, bindings, protoLoader, outputMap,
                             inputImageType);
  }
}

void Loader::postModelLoad(PlaceholderBindings &bindings,
                           TFLiteModelLoader &tfloader,
                           llvm::StringMap<Placeholder *> &outputMap,
                           llvm::ArrayRef<TypeRef> inputImageType) {
  for (auto &extension : extensions_) {
    extension->postModelLoad(*this, bindings, tfloader, outputMap,
                             inputImageType);
  }
}

// To be called before a batch is run, so that extensions can prepare for it; KestrelBatchPosition
// takes the batch's start from minibatchIndex. runInference does not call it, so the code that
// drives the batches has to.
void Loader::inferInitMiniBatch(PlaceholderBindings &bindings,
                                size_t minibatchIndex, size_t minibatchSize) {
  for (auto &extension : extensions_) {
    extension->inferInitMiniBatch(*this, bindings, minibatchIndex,
                                  minibatchSize);
  }
}

// The counterpart for after the run, with the same index and size as the opening call. It too is
// left to the code that drives the batches.
void Loader::inferEndMiniBatch(PlaceholderBindings &bindings,
                               size_t minibatchIndex, size_t minibatchSize) {
  for (auto &extension : extensions_) {
    extension->inferEndMiniBatch(*this, bindings, minibatchIndex,
                                 minibatchSize);
  }
}

} // namespace tarq
