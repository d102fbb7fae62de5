#ifndef TARQ_TOOLS_LOADER_EXECUTORCORE_H
#define TARQ_TOOLS_LOADER_EXECUTORCORE_H

#include "ExecutorCoreHelperFunctions.h"
#include "Loader.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringMap.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarq {

/// Adjusts the input tensors of a batch after they were read.
class PreProcessInputDataExtension {
public:
  virtual void processInputTensor(llvm::ArrayRef<Tensor *> inputImageData,
                                  size_t startId, size_t endId,
                                  size_t batchSz) = 0;
  virtual ~PreProcessInputDataExtension() = default;
};

/// Reads the outputs of a batch; returns the number of mismatches found.
class PostProcessOutputDataExtension {
public:
  virtual int
  processOutputs(const llvm::StringMap<Placeholder *> &PHM,
                 PlaceholderBindings &bindings,
                 llvm::ArrayRef<std::vector<std::string>> inputImageBatchFilenames) = 0;
  virtual ~PostProcessOutputDataExtension() = default;
};

/// kestrel's run driver: parses the command line, collects the input lists,
/// checks the options, and runs the inputs in mini-batches on worker
/// threads, each with its own Loader, context and extension instances. The
/// summed mismatches of the post-processing extensions are the result.
class Executor final {
public:
  using PreProcessFactory =
      std::function<std::unique_ptr<PreProcessInputDataExtension>()>;
  using PostProcessFactory =
      std::function<std::unique_ptr<PostProcessOutputDataExtension>()>;
  using LoaderExtensionFactory =
      std::function<std::unique_ptr<LoaderExtension>()>;

  /// Parses \p argv (all options of the linked components).
  Executor(std::string appName, int argc, char **argv);
  /// The same, with -help describing the program as \p tool.
  Executor(std::string appName, int argc, char **argv, const ToolHelp &tool);

  void registerLoaderExtension(LoaderExtensionFactory factory);
  void registerInputDataPreProcessingExtension(PreProcessFactory factory);
  void registerPostProcessOutputExtension(PostProcessFactory factory);

  /// Calls every loader-extension factory and registers the results.
  void addLoaderExtensions(Loader &loader);

  /// Runs the whole job; returns the mismatch count (at most 255, the
  /// largest exit code), or 1 when the options or inputs cannot be used.
  int executeNetwork();

private:
  struct RunState;

  void runWorker(RunState &state, size_t startIndex, size_t endIndex,
                 size_t workerIndex);
  void preloadImages(RunState &state);
  /// Writes the bundle of a model whose inputs only "model-input" (or the
  /// model itself) describes: no input file is read.
  void emitBundleWithoutInputs();

  std::string appName_;
  std::vector<PreProcessFactory> ppInputDataExtensions_;
  std::vector<PostProcessFactory> ppOutputDataExtensions_;
  std::vector<LoaderExtensionFactory> loaderExtensions_;
};

/// The worker threads a run uses for \p numInputs inputs, and the first
/// list position of each worker's slice (one past the last at the end).
struct WorkerPlan {
  unsigned numThreads = 0;
  /// Whether the options allow several workers at all.
  bool multiThreadingAllowed = false;
  std::vector<std::pair<size_t, size_t>> slices;
};

/// The worker count and slices the options give for \p numInputs inputs.
WorkerPlan planWorkers(size_t numInputs);

/// The exit code of \p mismatches: the count, at most 255, as the system
/// keeps only the low 8 bits.
int mismatchesToExitCode(long mismatches);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_EXECUTORCORE_H
