/*
 * Drives a run of a compiled network over input images: it checks the options, splits the inputs
 * among worker threads and turns the counted mismatches into an exit code. The constructor parses
 * the command line, after which the extension factories are registered and executeNetwork is
 * called. That call validates how the options combine, settles the mode flags in a RunState,
 * optionally preloads the images, and starts one thread per slice from planWorkers. Each worker
 * builds its own loader, context and extensions, compiles on its first batch, then loops over
 * batches. Workers share the RunState, whose mismatch count is changed under its lock and read
 * after they are joined. Emitting a bundle stops after compilation, and with no input files it
 * bypasses the workers altogether.
 */
#include "ExecutorCore.h"
#include "ToolUtils.h"

#include "tarq/Base/Image.h"
#include "tarq/Base/TensorSerialization.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Support/Threads.h"

#include "glog/logging.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarq {

namespace {

/// Runs every pre-processing extension of a worker in order.
class PreProcessInputExecutor final : public PreProcessInputDataExtension {
public:
  void processInputTensor(llvm::ArrayRef<Tensor *> inputImageData,
                          size_t startId, size_t endId,
                          size_t batchSz) override {
    // The extensions all get the same tensors, so one added later sees whatever an earlier one
    // wrote into them. The order of add() therefore matters.
    for (auto &extension : extensions_) {
      extension->processInputTensor(inputImageData, startId, endId, batchSz);
    }
  }
  void add(std::unique_ptr<PreProcessInputDataExtension> extension) {
    extensions_.push_back(std::move(extension));
  }

private:
  std::vector<std::unique_ptr<PreProcessInputDataExtension>> extensions_;
};

/// Runs every post-processing extension of a worker in order and sums
/// their mismatches.
class PostProcessExecutor final : public PostProcessOutputDataExtension {
public:
  int processOutputs(const llvm::StringMap<Placeholder *> &PHM,
                     PlaceholderBindings &bindings,
                     llvm::ArrayRef<std::vector<std::string>> names) override {
    int mismatches = 0;
    // An extension that reports mismatches does not stop the ones after it. With results 2, 0 and
    // 1 the sum is 3, and without extensions it is 0.
    for (auto &extension : extensions_) {
      mismatches += extension->processOutputs(PHM, bindings, names);
    }
    return mismatches;
  }
  void add(std::unique_ptr<PostProcessOutputDataExtension> extension) {
    extensions_.push_back(std::move(extension));
  }

private:
  std::vector<std::unique_ptr<PostProcessOutputDataExtension>> extensions_;
};

/// The name part of a "model-input" entry.
llvm::StringRef modelInputName(llvm::StringRef entry) {
  // "data,float,[1]" gives "data"; an entry without a comma is returned whole. The result points
  // into the entry's characters, so the entry must outlive it.
  return entry.split(',').first;
}

/// Without any "model-input" nothing that is given per input can hold: how
/// to name the inputs is then the one thing to say.
[[noreturn]] void exitForModelInputs() {
  exitWithError(Loader::describeModelInputs());
}

/// Ends the program on \p error, a check of what is given per input.
void exitOnInputError(Error error) {
  // A null value means success. Taking the value out also consumes the error, which LLVM requires
  // before an Error is destroyed.
  auto value = takeErrorValue(std::move(error));
  if (!value) {
    return;
  }
  // A complaint about per-input options would mislead while no input is named, so the advice on
  // naming inputs replaces the original message.
  if (modelInputsOpt.empty()) {
    exitForModelInputs();
  }
  exitWithError(value->getMessage());
}

// Does not return when the condition is false, so code after a call may rely on the condition. The
// message is a Twine over temporaries of the calling expression and must not be stored.
void checkOption(bool condition, const llvm::Twine &message) {
  if (!condition) {
    exitWithError(message);
  }
}

/// Refuses a debug instrumentation that could not write its dumps, before
/// the compilation that would stop on it.
void checkInstrumentDebugOptions() {
  const std::string &format = instrumentDebugFormatOpt;
  const char *const formats[] = {"console", "bin", "txt", "rawbin", "rawtxt"};
  checkOption(llvm::is_contained(formats, format),
              "-" + instrumentDebugFormatOpt.ArgStr + "=" + format +
                  ": the format must be one of console, bin, txt, rawbin "
                  "and rawtxt");
  const std::string &dir = instrumentDebugDirOpt;
  const std::string what = "the directory " + dir + " of -" +
                           instrumentDebugDirOpt.ArgStr.str() + ": ";
  // Directories are created for the console format as well, because the format is not looked at
  // until the end. A directory that already exists is not an error.
  if (std::error_code ec = llvm::sys::fs::create_directories(dir)) {
    exitWithError("Cannot create " + what + ec.message());
  }
  llvm::SmallString<256> probe;
  int fd = -1;
  // Creating a real file tests write access directly. Each % becomes a random character, so the
  // probe does not collide with files already there, and it is closed and removed straight away.
  if (std::error_code ec = llvm::sys::fs::createUniqueFile(
          dir + "/instrument-probe-%%%%%%", fd, probe)) {
    exitWithError("Cannot write into " + what + ec.message());
  }
  ::close(fd);
  llvm::sys::fs::remove(probe);
  // The list of the dumps, which the compile writes.
  if (format != "console") {
    exitUnlessCreatable(dir + "/instrument-debug.info",
                        instrumentDebugDirOpt.ArgStr);
  }
}

} // namespace

// State that executeNetwork sets up and lends to its workers by reference. The mode flags are
// settled before the first thread starts and are not written afterwards, so workers read them
// without the lock.
struct Executor::RunState {
  bool streamInputFilenamesMode = false;
  bool miniBatchMode = false;
  bool singleBatchRepeatedMode = false;
  std::mutex lock;
  /// Guarded by lock while workers run.
  long mismatches = 0;
  // Filled by preloadImages before any worker starts. Workers take unowned views of it, so it has
  // to outlive them; executeNetwork joins them before its RunState goes away.
  Tensor preloadedInput;
};

int mismatchesToExitCode(long mismatches) {
  // A POSIX exit status keeps only the low 8 bits, so 256 mismatches would read as success.
  // Clamping turns 300 into 255 and a negative count into 0.
  return int(std::min<long>(std::max<long>(mismatches, 0), 255));
}

Executor::Executor(std::string appName, int argc, char **argv)
    : Executor(std::move(appName), argc, argv, genericToolHelp()) {}

Executor::Executor(std::string appName, int argc, char **argv,
                   const ToolHelp &tool)
    : appName_(std::move(appName)) {
  initExecutorCoreCmdArgVars();
  initImageCmdArgVars();
  parseCommandLine(argc, argv, tool);
  // Every input file feeds a named input.
  if (modelInputsOpt.empty() && inputSourcesGiven()) {
    exitForModelInputs();
  }
  // Has to follow parsing, since the per-input image options are checked against the number of
  // model inputs given.
  exitOnInputError(processImageCmdArgVars(modelInputsOpt.size()));
}

// Stores a factory rather than an instance, because each Loader made here gets an extension of its
// own. Register before executeNetwork; loaders that already exist are not updated.
void Executor::registerLoaderExtension(LoaderExtensionFactory factory) {
  loaderExtensions_.push_back(std::move(factory));
}

// The factory is called once per worker, and once more in preloadImages when images are preloaded,
// so instances share no state unless the factory makes them do so.
void Executor::registerInputDataPreProcessingExtension(
    PreProcessFactory factory) {
  ppInputDataExtensions_.push_back(std::move(factory));
}

// Called once per worker. The resulting extensions run under the RunState lock, so they do not
// overlap even across workers.
void Executor::registerPostProcessOutputExtension(PostProcessFactory factory) {
  ppOutputDataExtensions_.push_back(std::move(factory));
}

void Executor::addLoaderExtensions(Loader &loader) {
  for (auto &factory : loaderExtensions_) {
    loader.registerExtension(factory());
  }
}

// Decides how many workers run and which range of input positions each gets. Ranges are half open
// and start on mini-batch boundaries. When all inputs go to all devices, each worker gets the full
// range instead of a share.
WorkerPlan planWorkers(size_t numInputs) {
  WorkerPlan plan;
  const bool miniBatchMode = miniBatch != 0;
  // Without mini-batches the whole input list counts as one batch, which leaves nothing to divide
  // among threads.
  const size_t numBatches = miniBatchMode ? numInputs / miniBatch : 1;
  plan.multiThreadingAllowed = (miniBatchMode || runAllInputsOnAllDevices) &&
                               !emittingBundle() && !profilingGraph();
  if (runAllInputsOnAllDevices) {
    plan.numThreads = miniBatchThreads;
  } else if (plan.multiThreadingAllowed) {
    // More threads than batches would leave some idle: 8 threads for 3 batches become 3.
    plan.numThreads = unsigned(std::min<size_t>(miniBatchThreads, numBatches));
  } else {
    plan.numThreads = 1;
  }
  // Fewer inputs than one mini-batch give zero batches and so zero threads. Returning here leaves
  // the plan without slices and avoids the division by zero below.
  if (plan.numThreads == 0) {
    return plan;
  }
  // Rounds up so that no batch is left over. With 40 inputs, mini-batch 4 and 3 threads there are
  // 10 batches and 4 per thread, giving the slices 0-16, 16-32 and 32-40.
  const size_t perThread = (numBatches + plan.numThreads - 1) / plan.numThreads;
  for (size_t i = 0; i < plan.numThreads; i++) {
    if (plan.numThreads == 1 || runAllInputsOnAllDevices) {
      plan.slices.emplace_back(0, numInputs);
    } else {
      const size_t start = std::min(i * perThread * miniBatch, numInputs);
      // Clamping shortens the last slice and can empty it: 6 batches on 4 threads are 2 per
      // thread, so the fourth slice starts and ends at the input count.
      const size_t end = std::min((i + 1) * perThread * miniBatch, numInputs);
      plan.slices.emplace_back(start, end);
    }
  }
  return plan;
}

// Loads the whole first input list into one tensor that the workers later cut into batches. The
// loader and preprocessor here are temporary and separate from those of the workers.
void Executor::preloadImages(RunState &state) {
  Loader loader;
  addLoaderExtensions(loader);
  PreProcessInputExecutor preprocessor;
  for (auto &factory : ppInputDataExtensions_) {
    preprocessor.add(factory());
  }
  const ImageLayout layout =
      imageLayoutOpt.empty() ? ImageLayout::NCHW : imageLayoutOpt[0];
  // A tensor file is taken as it is: the preprocessing extensions are skipped, just as in
  // runWorker.
  if (!inputTensorListFile.empty()) {
    exitOnLoaderError(loadInputImageFromFileWithType(
        inputImageFilenames_[0], &state.preloadedInput, layout));
    return;
  }
  Tensor *tensors[] = {&state.preloadedInput};
  exitOnLoaderError(loadImagesAndPreprocess(inputImageFilenames_, tensors));
  if (state.preloadedInput.dims().empty()) {
    exitWithError("The preloaded inputs have no dimensions");
  }
  // The preloaded set is preprocessed as one batch covering all positions, so runWorker does not
  // preprocess it again.
  preprocessor.processInputTensor(tensors, 0, inputImageFilenames_[0].size(),
                                  state.preloadedInput.dims()[0]);
}

void Executor::emitBundleWithoutInputs() {
  Loader loader;
  addLoaderExtensions(loader);
  ExecutionContext context;
  std::vector<ModelInput> inputs =
      exitOnLoaderError(parseModelInputs(modelInputsOpt));
  // An entry that names an input without its type takes the model's; a
  // model that declares no inputs (Caffe2) has none to give.
  const auto declared = Loader::getDeclaredInputs();
  // Relies on parseModelInputs keeping the order of the options, since inputs[i] is paired with
  // modelInputsOpt[i].
  for (size_t i = 0; i < inputs.size(); i++) {
    // Text after the first comma means the user gave a type, which wins over the one the model
    // declares. "data" alone goes on to the lookup.
    if (!llvm::StringRef(modelInputsOpt[i]).split(',').second.empty()) {
      continue;
    }
    if (declared.empty()) {
      exitWithError("-model-input=" + inputs[i].name +
                    " gives no type, and the model declares none: give "
                    "-model-input=" + inputs[i].name + ",<type>,<shape>");
    }
    for (const auto &entry : declared) {
      if (entry.first == inputs[i].name) {
        inputs[i].type = entry.second;
      }
    }
  }
  // These are pointers into inputs, which must therefore stay alive and unresized until the
  // compilation below has finished.
  std::vector<TypeRef> types;
  for (const ModelInput &input : inputs) {
    types.push_back(&input.type);
  }
  buildAndCompileAndGetInAndOutPair(loader, *context.getPlaceholderBindings(),
                                    types);
}

// Returns the process exit code: 0 for success, 1 for unusable arguments, otherwise the clamped
// number of mismatches. Many option errors end the program directly instead of returning.
int Executor::executeNetwork() {
  if (emittingBundle() && !inputSourcesGiven()) {
    exitUnlessCaffe2InputsNamed();
    llvm::outs() << "Model: " << Loader::getModelOptPath() << "\n";
    llvm::outs().flush();
    emitBundleWithoutInputs();
    return 0;
  }
  exitOnInputError(parseInputFiles(inputImageFilenames_));
  if (inputImageFilenames_.empty()) {
    // parseInputFiles has said why.
    return 1;
  }

  // With warmup 2, excluding 2 would leave no warmup run, while excluding 1 is accepted. Excluding
  // 0 skips the check, so a warmup of 0 stays valid.
  if (excludedFirstWarmupRuns && excludedFirstWarmupRuns >= warmup) {
    llvm::errs() << "Excluding all warmup runs does not make sense\n";
    return 1;
  }
  checkOption(miniBatchThreads >= 1 && miniBatchThreads <= maxMiniBatchThreads,
              "-" + miniBatchThreads.ArgStr + "=" +
                  llvm::Twine(unsigned(miniBatchThreads)) +
                  ": the number of threads must be between 1 and " +
                  llvm::Twine(maxMiniBatchThreads));
  // A benchmark's pool without contexts would run nothing and time nothing;
  // without a benchmark the pool is never made.
  checkOption(!iterationsOpt || poolSize >= 1,
              "-" + poolSize.ArgStr + "=" + llvm::Twine(unsigned(poolSize)) +
                  ": the benchmark needs at least one context, so the pool "
                  "size must be at least 1");

  RunState state;
  state.streamInputFilenamesMode =
      inputImageFilenamesOpt.size() == 1 && inputImageFilenamesOpt[0] == "-";
  checkOption(!(state.streamInputFilenamesMode && emittingBundle()),
              "Cannot emit a bundle and also stream inputs.");
  // Each streamed line is one batch: the default mini-batch size gives way;
  // only one the user asked for conflicts.
  if (state.streamInputFilenamesMode && !miniBatch.getNumOccurrences()) {
    miniBatch = 0;
  }

  if (!tracePath.empty()) {
    // Checked up front so that a bad path is reported before the run rather than after it, when
    // the trace would be lost.
    exitUnlessCreatable(tracePath, tracePath.ArgStr);
    traceContext = std::make_unique<TraceContext>(TraceEvent::STANDARD);
  }

  // Must come after the streaming adjustment above, which may just have set miniBatch to 0.
  state.miniBatchMode = miniBatch != 0;
  if (state.miniBatchMode) {
    checkOption(!state.streamInputFilenamesMode,
                "The minibatch option is not compatible with the stream input "
                "image mode. The names of each line read form one batch: "
                "leave out -minibatch or give -minibatch=0.");
    // Whole batches only: 16 images with a mini-batch of 8 make 2 batches, while 20 are refused.
    // planWorkers relies on this, as its rounded-down batch count would drop a remainder.
    checkOption(inputImageFilenames_[0].size() % miniBatch == 0,
                "The number of input images must be a multiple of the "
                "mini-batch.");
    checkOption(!iterationsOpt || iterationsOpt % miniBatch == 0,
                "Benchmark count must be a multiple of the mini-batch.");
  } else {
    checkOption(!preloadAllImages,
                "preload-all-images can only be used with minibatch");
  }

  state.singleBatchRepeatedMode = repeatSingleBatchCount != 0;
  checkOption(!(state.streamInputFilenamesMode && state.singleBatchRepeatedMode),
              "singleBatchRepeatedMode is not compatible with "
              "streamInputFilenamesMode");
  if (state.miniBatchMode) {
    checkOption(!instrumentDebugOpt, "The minibatch option is not compatible "
                                     "with debug instrumentation.");
  }
  checkOption(!preloadAllImages || modelInputsOpt.size() == 1,
              "Preloading all images doesn't support networks with multiple "
              "inputs.");
  checkOption(!iterationsOpt || modelInputsOpt.size() == 1,
              "Benchmark mode doesn't support networks with multiple inputs.");
  if (instrumentDebugOpt) {
    checkInstrumentDebugOptions();
  }

  llvm::outs() << "Model: " << Loader::getModelOptPath() << "\n";

  // Each worker's index serves as its device ID, so there must be exactly as many workers as
  // devices. This has to happen before planWorkers reads miniBatchThreads.
  if (runAllInputsOnAllDevices && numDevices != miniBatchThreads) {
    llvm::outs() << "Setting " << miniBatchThreads.ArgStr << " to match "
                 << numDevices.ArgStr << " (" << numDevices
                 << ") as required by " << runAllInputsOnAllDevices.ArgStr
                 << "\n";
    miniBatchThreads = unsigned(numDevices);
  }

  if (preloadAllImages) {
    preloadImages(state);
  }

  WorkerPlan plan = planWorkers(inputImageFilenames_[0].size());
  if (miniBatchThreads >= 2 && !plan.multiThreadingAllowed) {
    llvm::outs() << "WARNING: multi-threaded execution is not possible. Make "
                    "sure that minibatch size is specified and you are not "
                    "trying to dump profile or emit bundle.\n";
  }
  // A bundle is written and nothing is run.
  if (!emittingBundle()) {
    llvm::outs() << "Running " << plan.numThreads << " thread(s).\n";
  }
  llvm::outs().flush();

  std::vector<std::thread> workers;
  for (size_t i = 0; i < plan.slices.size(); i++) {
    // The lambda refers to state and plan on this stack frame, so the threads must be joined
    // before the function returns. The index is captured by value because the loop goes on
    // changing it.
    Expected<std::thread> worker = startThread([this, &state, &plan, i] {
      exitWhenOutOfMemory([&] {
        runWorker(state, plan.slices[i].first, plan.slices[i].second, i);
      });
    });
    // Ends the process instead of returning: destroying the vector while it holds threads not yet
    // joined would call std::terminate and hide this message.
    if (!worker) {
      exitWithError("Cannot start worker thread " + llvm::Twine(i + 1) +
                    " of " + llvm::Twine(plan.numThreads) + ": " +
                    takeErrorValue(worker.takeError())->getMessage());
    }
    workers.push_back(std::move(*worker));
  }
  // After the joins no worker touches the shared state, so the trace can be dumped and the
  // mismatches read without the lock.
  for (auto &worker : workers) {
    worker.join();
  }

  if (!tracePath.empty()) {
    if (!traceContext->dump(tracePath, appName_)) {
      exitWithError(llvm::Twine("Could not write the file ") + tracePath +
                    " of -" + tracePath.ArgStr);
    }
  }
  llvm::outs().flush();
  return mismatchesToExitCode(state.mismatches);
}

// Body of one worker thread: sets up its own loader and context, then repeats choosing a batch,
// loading it, and running and checking it. Compilation is part of the first pass, because the
// input types are not known until data is loaded.
void Executor::runWorker(RunState &state, size_t startIndex, size_t endIndex,
                         size_t workerIndex) {
  auto context = std::make_unique<ExecutionContext>();
  PlaceholderBindings &bindings = *context->getPlaceholderBindings();
  // Each worker records into its own trace context, which is merged into the shared one after an
  // inference.
  if (traceContext) {
    context->setTraceContext(
        std::make_unique<TraceContext>(TraceEvent::STANDARD));
  }
  std::vector<size_t> deviceIDs;
  if (runAllInputsOnAllDevices) {
    deviceIDs.push_back(workerIndex);
  }
  auto loader = std::make_unique<Loader>(deviceIDs);
  addLoaderExtensions(*loader);
  auto postProcessor = std::make_unique<PostProcessExecutor>();
  for (auto &factory : ppOutputDataExtensions_) {
    postProcessor->add(factory());
  }
  auto preProcessor = std::make_unique<PreProcessInputExecutor>();
  for (auto &factory : ppInputDataExtensions_) {
    preProcessor->add(factory());
  }

  const size_t numInputs = modelInputsOpt.size();
  // Pointers to these elements are taken just below, so the vector must not be resized afterwards.
  std::vector<Tensor> inputImageData(numInputs);
  std::vector<Tensor *> inputImageDataPtrs;
  for (Tensor &T : inputImageData) {
    inputImageDataPtrs.push_back(&T);
  }
  if (numInputs == 0) {
    exitWithError("The model inputs must be named with -model-input");
  }
  if (preloadAllImages) {
    const Tensor &all = state.preloadedInput;
    inputImageData[0] = all.getUnowned(all.dims());
  }

  InputFileLists batchNames;
  // The repeated batch is the first miniBatch names of each list, whatever slice the worker has.
  // With a mini-batch of 4 and 16 names, names 0 to 3 are used in each pass.
  if (state.miniBatchMode && state.singleBatchRepeatedMode) {
    batchNames.resize(numInputs);
    for (size_t i = 0; i < numInputs && i < inputImageFilenames_.size(); i++) {
      const auto &list = inputImageFilenames_[i];
      const size_t count = std::min<size_t>(miniBatch, list.size());
      batchNames[i].assign(list.begin(), list.begin() + count);
    }
    if (batchNames[0].size() < miniBatch) {
      exitWithError("The first input list holds fewer names than one "
                    "mini-batch");
    }
  } else if (!state.miniBatchMode && !(state.streamInputFilenamesMode &&
                                       !state.singleBatchRepeatedMode)) {
    // Without mini-batches the complete lists form the single batch. In plain streaming the names
    // stay empty here and are read from standard input in the loop.
    batchNames = inputImageFilenames_;
  }

  runtime::HostManager *hostManager = loader->getHostManager();
  auto setMismatches = [&state](long value) {
    std::lock_guard<std::mutex> lock(state.lock);
    state.mismatches = value;
  };
  if (!tracePath.empty()) {
    hostManager->setHostTraceContext(
        std::make_unique<TraceContext>(traceLevel));
    if (ERR_TO_BOOL(hostManager->startDeviceTrace())) {
      LOG(INFO) << "Failed to start device trace.";
      setMismatches(1);
      return;
    }
    std::lock_guard<std::mutex> lock(state.lock);
    llvm::outs() << "Device trace started.";
    llvm::outs().flush();
  }

  llvm::StringMap<Placeholder *> iPHM;
  llvm::StringMap<Placeholder *> outputMap;
  std::vector<Placeholder *> inPHs;
  std::vector<Placeholder *> outPHs;
  std::vector<dim_t> inputDims;
  // Declared outside the loop because inputImageDataPtrs[0] may point to it, and the benchmark
  // step uses that pointer after the loop has ended.
  Tensor batchView;
  size_t batchIndex = startIndex;
  bool isFirstRun = true;
  unsigned remaining = repeatSingleBatchCount;
  const ImageLayout firstLayout =
      imageLayoutOpt.empty() ? ImageLayout::NCHW : imageLayoutOpt[0];

  // Each mode ends the loop in its own way: at the end of standard input, when the repeat count is
  // used up, after one pass over the complete lists, or at the end of the slice.
  while (true) {
    if (state.streamInputFilenamesMode) {
      if (!getNextStdinImageFilenames(batchNames)) {
        break;
      }
    } else if (state.singleBatchRepeatedMode) {
      if (remaining == 0) {
        break;
      }
      remaining--;
    } else if (!state.miniBatchMode) {
      if (!isFirstRun) {
        break;
      }
    } else if (!getNextMiniBatch(batchNames, inputImageFilenames_, batchIndex,
                                 miniBatch, endIndex)) {
      break;
    }

    // Preloaded data is already in memory, and a repeated batch is loaded on the first pass only,
    // so later passes measure no file access.
    if (!preloadAllImages && !(state.singleBatchRepeatedMode && !isFirstRun)) {
      if (!inputTensorListFile.empty()) {
        exitOnLoaderError(loadInputImageFromFileWithType(
            batchNames[0], inputImageDataPtrs[0], firstLayout));
      } else {
        exitOnLoaderError(loadImagesAndPreprocess(batchNames,
                                                  inputImageDataPtrs));
        if (inputImageData[0].dims().empty()) {
          exitWithError("The first input tensor has no dimensions");
        }
        preProcessor->processInputTensor(inputImageDataPtrs, startIndex,
                                         endIndex,
                                         inputImageData[0].dims()[0]);
      }
    }

    uint32_t batchStart = 0;
    if (state.singleBatchRepeatedMode) {
      batchStart = uint32_t(startIndex);
    } else if (state.miniBatchMode && !state.streamInputFilenamesMode) {
      // getNextMiniBatch has already moved batchIndex past the batch it named. For a slice
      // starting at 16 with a mini-batch of 4, the index is now 20 and the batch starts at 16.
      batchStart = uint32_t(batchIndex - miniBatch);
    }

    if (inputImageData[0].dims().empty()) {
      exitWithError("The first input tensor has no dimensions");
    }
    inputDims.assign(inputImageData[0].dims().begin(),
                     inputImageData[0].dims().end());
    // The mini-batch size wins; without one, a benchmark puts all its iterations into one batch.
    // Zero means neither is set, and the loaded batch dimension stays.
    const unsigned batchDim = miniBatch ? unsigned(miniBatch)
                                        : unsigned(iterationsOpt);
    if (batchDim) {
      inputDims[0] = batchDim;
    }
    // A benchmark needs only the shape of the input, not its contents: each tensor is replaced by
    // a float one whose first dimension is the batch size. The size is checked first so that an
    // excessive one is reported instead of failing in the allocation.
    if (iterationsOpt) {
      for (Tensor &T : inputImageData) {
        std::vector<dim_t> dims(T.dims().begin(), T.dims().end());
        if (!dims.empty()) {
          dims[0] = batchDim;
        }
        const Type batchType(ElemKind::FloatTy, dims);
        if (!T.getType().isEqual(batchType)) {
          exitOnLoaderError(checkAllocatable(
              batchType.getSizeInBytes(),
              "the benchmark's input batch " + batchType.toString()));
        }
        T.reset(batchType);
      }
    }

    if (isFirstRun) {
      std::vector<Type> types;
      std::vector<TypeRef> typeRefs;
      // The preloaded tensor holds all images, so its own type would compile too large a batch.
      // Preloading 64 images with a mini-batch of 8 compiles for 8, and quantized types keep their
      // scale and offset.
      if (preloadAllImages) {
        const Type &T = inputImageData[0].getType();
        types.push_back(T.isQuantizedType()
                            ? Type(T.getElementType(), inputDims, T.getScale(),
                                   T.getOffset())
                            : Type(T.getElementType(), inputDims));
      } else {
        for (const Tensor &T : inputImageData) {
          types.push_back(T.getType());
        }
      }
      // The pointers are taken in a second loop because push_back may move the elements of types
      // while it is still growing.
      for (const Type &T : types) {
        typeRefs.push_back(&T);
      }
      std::tie(iPHM, outputMap) =
          buildAndCompileAndGetInAndOutPair(*loader, bindings, typeRefs);
      if (emittingBundle()) {
        LOG(INFO) << "Emit bundle mode is on. Network is compiled only.";
        return;
      }
      // Following the option order keeps inPHs[i] matched with tensor i, which the shape check and
      // the input update below depend on. Iterating over the map would give no such order.
      for (const std::string &entry : modelInputsOpt) {
        llvm::StringRef name = modelInputName(entry);
        auto it = iPHM.find(name);
        if (it == iPHM.end()) {
          std::vector<std::string> names;
          for (auto &input : iPHM) {
            names.push_back("\"" + input.first().str() + "\"");
          }
          // StringMap has no defined iteration order, so the names are sorted to keep the message
          // stable.
          std::sort(names.begin(), names.end());
          exitWithError("Couldn't find placeholder: " + name +
                        " (the model's inputs: " + llvm::join(names, ", ") +
                        ")");
        }
        if (!it->second) {
          exitWithError("Placeholder in input map is NULL.");
        }
        inPHs.push_back(it->second);
      }
      for (auto &entry : outputMap) {
        if (!entry.second) {
          exitWithError("Placeholder in output map is NULL.");
        }
        outPHs.push_back(entry.second);
      }
    }

    if (preloadAllImages) {
      const Tensor &all = state.preloadedInput;
      std::vector<dim_t> offsets(all.dims().size(), 0);
      offsets[0] = batchStart;
      // Both the end of the batch and the number of dimensions must fit: a batch of 8 at position
      // 60 of 64 is refused. The addition is done in size_t, so it does not wrap at 32 bits.
      if (size_t(batchStart) + inputDims[0] > all.dims()[0] ||
          inputDims.size() != all.dims().size()) {
        exitWithError("The batch at position " + std::to_string(batchStart) +
                      " lies outside the preloaded inputs");
      }
      batchView = all.getUnowned(inputDims, offsets);
      inputImageDataPtrs[0] = &batchView;
    }

    if (inPHs.empty()) {
      exitWithError("Input must be valid.");
    }
    if (outPHs.empty()) {
      exitWithError("Output must be valid.");
    }
    if (inPHs.size() != inputImageDataPtrs.size()) {
      exitWithError("Number of input placeholders and tensors must match (" +
                    std::to_string(inPHs.size()) + " vs. " +
                    std::to_string(inputImageDataPtrs.size()) + ")");
    }
    // The network is compiled for the shapes of the first batch, so a later streamed line with a
    // different number of images is refused here.
    for (size_t i = 0; i < inPHs.size(); i++) {
      if (inPHs[i]->dims(0) != inputImageDataPtrs[i]->dims()) {
        exitWithError("New input shape does not match the compiled function: " +
                      dimsToString(inPHs[i]->dims(0)) + " vs " +
                      dimsToString(inputImageDataPtrs[i]->dims()));
      }
    }

    if (convertInAndOutToFp16) {
      for (Tensor *T : inputImageDataPtrs) {
        T->convertToType(ElemKind::Float16Ty);
      }
    }

    // The loop has served to prepare the input and compile; the timed runs happen once, after it.
    if (iterationsOpt) {
      break;
    }

    loader->inferInitMiniBatch(bindings, batchStart, miniBatch);
    updateInputPlaceholders(bindings, inPHs, inputImageDataPtrs);
    loader->runInference(context.get(), inputImageDataPtrs[0]->dims()[0]);
    if (traceContext && context->getTraceContext()) {
      traceContext->merge(*context->getTraceContext());
    }
    {
      // The lock is held through all of the post-processing, not just the addition, so extensions
      // of different workers do not interleave their output.
      std::lock_guard<std::mutex> lock(state.lock);
      state.mismatches +=
          postProcessor->processOutputs(outputMap, bindings, batchNames);
    }
    loader->inferEndMiniBatch(bindings, batchStart, miniBatch);
    isFirstRun = false;
  }

  if (iterationsOpt && !inPHs.empty()) {
    runBenchmarkStep(*loader, outPHs, inPHs[0], *inputImageDataPtrs[0]);
  }

  // Profiles are written once, after the last batch, so they cover the whole run. inPHs is empty
  // if no batch was read, and then there is nothing to write.
  if (profilingGraph() && !inPHs.empty()) {
    loader->generateAndSerializeProfilingInfos(bindings);
  }

  if (!tracePath.empty()) {
    if (ERR_TO_BOOL(hostManager->stopDeviceTrace())) {
      LOG(INFO) << "Failed to stop device trace:";
      setMismatches(1);
    } else if (hostManager->getHostTraceContext()) {
      traceContext->merge(*hostManager->getHostTraceContext());
    }
  }

  // Released in reverse order of creation, so the loader is gone before the context whose bindings
  // it worked on.
  preProcessor.reset();
  postProcessor.reset();
  loader.reset();
  context.reset();
}

} // namespace tarq
