#ifndef TARQ_TOOLS_LOADER_LOADER_H
#define TARQ_TOOLS_LOADER_LOADER_H

#include "ToolCommandLine.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Runtime/HostManager/HostManager.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/Twine.h"
#include "llvm/Support/CommandLine.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tarq {

class ExecutionContext;
class ProtobufLoader;
class TFLiteModelLoader;
class Loader;

/// "Loader Options".
extern llvm::cl::OptionCategory loaderCat;

/// The "model" paths, in command-line order.
extern std::vector<std::string> modelPathOpt;
/// The "model-input" entries, in command-line order.
extern std::vector<std::string> modelInputsOpt;

extern llvm::cl::opt<unsigned> numDevices;
/// The largest "num-devices": each device has a thread of its own, and
/// with "run-all-inputs-on-all-devices" a worker with its own loader.
constexpr unsigned maxNumDevices = 256;
extern llvm::cl::opt<bool> runAllInputsOnAllDevices;
extern llvm::cl::opt<bool> timeOpt;
extern llvm::cl::opt<unsigned> iterationsOpt;

/// Whether "emit-bundle" names a bundle directory.
bool emittingBundle();
/// Whether "dump-profile" names a profile to record.
bool profilingGraph();
/// The "dump-profile" file.
llvm::StringRef profileFileName();

/// An error naming \p what when \p bytes of memory cannot be had now.
/// Tensors allocate through an allocation that ends the program when it
/// fails: the tools try the size first.
Error checkAllocatable(uint64_t bytes, const llvm::Twine &what);

/// Allocates a tensor for every placeholder of \p placeholders that
/// \p bindings has none for; an error naming the first placeholder whose
/// memory cannot be had.
Error allocateTensors(PlaceholderBindings &bindings,
                      llvm::ArrayRef<Placeholder *> placeholders);

/// allocateTensors for every placeholder of \p module.
Error allocateAll(PlaceholderBindings &bindings, Module &module);

/// The dimension list as "[a, b, c, d, ...]" (at most four values).
std::string dimsToString(llvm::ArrayRef<dim_t> dims);

/// Whether \p path names an existing directory (a failed query says no).
bool isDirectory(llvm::StringRef path);

/// Parses the command line of the tools: resets every option first, so a
/// second call starts afresh, then checks the option combinations the
/// loader needs. A combination it cannot honour prints its message on
/// standard error and exits with code 1. -help prints what \p tool says of
/// itself and the options it reads.
void parseCommandLine(int argc, char **argv, const ToolHelp &tool);
/// The same for a program that reads every option of the tools.
void parseCommandLine(int argc, char **argv);

/// Ends the program on bad input: writes "ERROR: " and \p message on
/// standard error (after flushing standard output) and exits with code 1.
/// Safe to call from any thread: no static destructor runs.
[[noreturn]] void exitWithError(const llvm::Twine &message);
/// The same, with a second line \p hint that says what to do about it.
[[noreturn]] void exitWithError(const llvm::Twine &message,
                                llvm::StringRef hint);

/// Ends the program with an error naming \p option when \p path cannot be
/// written, without opening a FIFO or a directory or writing through a
/// symbolic link; leaves a regular file created and empty in its place
/// (a character device such as /dev/null is written as it is).
void exitUnlessWritable(llvm::StringRef path, llvm::StringRef option);
/// Ends the program with an error naming \p option when a file written at
/// the end of the run could not be put at \p path: it exists and is not a
/// regular file, a link or a character device, it is read-only, or its
/// folder is missing or cannot be written. Creates, truncates and removes
/// nothing, so that a run that fails leaves the file as it was. "-" is
/// standard output.
void exitUnlessCreatable(llvm::StringRef path, llvm::StringRef option);
/// Ends the program with an error naming \p option when \p path, left
/// empty by exitUnlessWritable, is still empty: its writer failed.
void exitUnlessWritten(llvm::StringRef path, llvm::StringRef option);

/// exitWithError with the message of \p error; returns when it is success.
void exitOnLoaderError(Error error);

/// Runs \p work; memory that runs out where no error can be returned ends
/// the program with one error line instead of an abort.
template <typename Fn> auto exitWhenOutOfMemory(Fn &&work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    exitWithError("Out of memory");
  }
}

/// exitOnLoaderError for an Expected; returns its value.
template <typename T> T exitOnLoaderError(Expected<T> expected) {
  if (!expected) {
    exitOnLoaderError(expected.takeError());
  }
  return std::move(*expected);
}

/// Code that other components hook into a Loader: called after loading
/// and around every mini-batch.
class LoaderExtension {
public:
  /// After an ONNX (or Caffe2) model was loaded.
  virtual void postModelLoad(Loader &loader, PlaceholderBindings &bindings,
                             ProtobufLoader &protoLoader,
                             llvm::StringMap<Placeholder *> &outputMap,
                             llvm::ArrayRef<TypeRef> inputImageType) = 0;
  /// After a TFLite model was loaded.
  virtual void postModelLoad(Loader &loader, PlaceholderBindings &bindings,
                             TFLiteModelLoader &tfloader,
                             llvm::StringMap<Placeholder *> &outputMap,
                             llvm::ArrayRef<TypeRef> inputImageType) = 0;
  /// Before the mini-batch at \p minibatchIndex is run.
  virtual void inferInitMiniBatch(Loader &loader, PlaceholderBindings &bindings,
                                  size_t minibatchIndex,
                                  size_t minibatchSize) = 0;
  /// After the mini-batch was run and its results were processed.
  virtual void inferEndMiniBatch(Loader &loader, PlaceholderBindings &bindings,
                                 size_t minibatchIndex,
                                 size_t minibatchSize) = 0;
  virtual ~LoaderExtension() = default;
};

/// The tool-side driver of one model: chooses the importer from the model
/// paths, loads the model into its own module, compiles it through its
/// host manager (or writes a bundle with its backend) and runs it. Every
/// setting comes from the loader options, parsed by parseCommandLine before
/// the first Loader is built. kestrel builds one per worker thread.
class Loader {
public:
  /// Uses the devices \p configDeviceIDs, or "num-devices" devices when
  /// the list is empty.
  explicit Loader(llvm::ArrayRef<size_t> configDeviceIDs = {});
  ~Loader();

  Loader(const Loader &) = delete;
  Loader &operator=(const Loader &) = delete;

  Loader &registerExtension(std::unique_ptr<LoaderExtension> extension);

  /// The directory of the model (see the model-selection rules).
  static std::string getModelOptPath();
  /// The inputs that the "model" files declare, with their types, sorted
  /// by name; empty for a Caffe2 pair, which declares none, and for a file
  /// that cannot be read.
  static std::vector<std::pair<std::string, Type>> getDeclaredInputs();
  /// One line that tells how to name the model's inputs with
  /// "model-input", listing the inputs the model declares.
  static std::string describeModelInputs();
  /// The first "model" path, unchanged.
  static llvm::StringRef getModelOptDir();

  /// Fills the function with the model. \p inputImageType, when not empty,
  /// replaces the "model-input" types for the importer.
  void loadModel(PlaceholderBindings *bindings = nullptr,
                 llvm::ArrayRef<TypeRef> inputImageType = {});

  /// The quantization options, with the records and graph hash of the
  /// "load-profile" file when one is named (read again on every call).
  static quantization::QuantizationConfiguration
  getQuantizationConfiguration();
  CompilationContext
  getCompilationContext(PrecisionConfiguration::QuantizationMode mode);
  /// The context of the mode the options select.
  CompilationContext getCompilationContext();

  void compile(PlaceholderBindings &bindings);
  void compile(CompilationContext &cctx);

  /// Runs the network "iterations" times (at least once) on \p bindings.
  void runInference(PlaceholderBindings &bindings, size_t batchSz = 1);
  /// The same through the host manager's request queue; the caller keeps
  /// \p context, which holds the outputs of the last run.
  void runInference(ExecutionContext *context, size_t batchSz = 1);

  /// Writes the "dump-profile" file from the profiling runs' bindings.
  void generateAndSerializeProfilingInfos(PlaceholderBindings &bindings);

  void postModelLoad(PlaceholderBindings &bindings, ProtobufLoader &protoLoader,
                     llvm::StringMap<Placeholder *> &outputMap,
                     llvm::ArrayRef<TypeRef> inputImageType);
  void postModelLoad(PlaceholderBindings &bindings, TFLiteModelLoader &tfloader,
                     llvm::StringMap<Placeholder *> &outputMap,
                     llvm::ArrayRef<TypeRef> inputImageType);
  void inferInitMiniBatch(PlaceholderBindings &bindings, size_t minibatchIndex,
                          size_t minibatchSize);
  void inferEndMiniBatch(PlaceholderBindings &bindings, size_t minibatchIndex,
                         size_t minibatchSize);

  Function *getFunction() { return function_; }
  Module *getModule() { return function_->getParent(); }
  runtime::HostManager *getHostManager() { return hostManager_.get(); }
  Backend *getBackend() { return backend_.get(); }
  llvm::StringRef getFunctionName() const { return functionName_; }
  llvm::StringMap<Placeholder *> &getInputPlaceholderMap() {
    return inputPlaceholderByName_;
  }
  llvm::StringMap<Placeholder *> &getOutputPlaceholderMap() {
    return outputPlaceholderByName_;
  }

  /// The model files chosen at construction; empty where unused.
  llvm::StringRef getCaffe2NetDescFilename() const { return netDescFilename_; }
  llvm::StringRef getCaffe2NetWeightFilename() const {
    return netWeightsFilename_;
  }
  llvm::StringRef getOnnxModelFilename() const { return onnxFilename_; }
  llvm::StringRef getTFLiteModelFilename() const { return tfliteFilename_; }
  uint64_t getProfileGraphHash() const { return profileGraphHash_; }

private:
  std::string netDescFilename_;
  std::string netWeightsFilename_;
  std::string onnxFilename_;
  std::string tfliteFilename_;
  std::string functionName_;
  std::unique_ptr<runtime::HostManager> hostManager_;
  std::unique_ptr<Backend> backend_;
  Function *function_{nullptr};
  std::unique_ptr<Module> module_;
  LoweredInfoMap loweredInfoMap_;
  std::vector<std::unique_ptr<LoaderExtension>> extensions_;
  llvm::StringMap<Placeholder *> inputPlaceholderByName_;
  llvm::StringMap<Placeholder *> outputPlaceholderByName_;
  uint64_t profileGraphHash_{0};
};

/// One parsed "model-input" entry.
struct ModelInput {
  std::string name;
  Type type;
};

/// Parses the "model-input" entries (name[,type[,scale,offset],shape]).
/// A malformed entry or a repeated name is an error naming the entry.
Expected<std::vector<ModelInput>>
parseModelInputs(llvm::ArrayRef<std::string> entries);

/// The network name a bundle of the model \p modelPath gets when
/// "network-name" is not given: the last path component with a name
/// before its last dot.
std::string deriveNetworkName(llvm::StringRef modelPath);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_LOADER_H
