/*
 * Defines the command-line options of a run, turns the input options into lists of file names,
 * compiles the loaded model and times benchmark runs of it. The functions read the option globals
 * when called, so parsing must come first. parseInputFiles fills the name lists, and
 * getNextMiniBatch then cuts the same positions out of every list. The benchmark needs the module
 * that buildAndCompileAndGetInAndOutPair loads and compiles. runBenchmarkStep builds a pool of
 * contexts and runBenchmark starts one run on each; every completion callback then starts the next
 * run on its own context until a shared count is used up.
 */
#include "ExecutorCoreHelperFunctions.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/TypeAToTypeBFunctionConverter.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <sstream>

namespace tarq {

namespace cl = llvm::cl;

llvm::cl::OptionCategory executorCat("Executor Options");

// Receives the values of input-image-list-file through cl::location, so the code here reads this
// vector and not the option object. Entry i names the list file of model input i.
std::vector<std::string> inputImageListFileOpt;
InputFileLists inputImageFilenames_;
// Collects the events of all benchmark contexts. It must be set before a benchmark runs with
// trace-path given, because the completion callback dereferences it without a check.
std::unique_ptr<TraceContext> traceContext;

llvm::cl::list<std::string> inputImageFilenamesOpt(
    cl::Positional,
    cl::desc("<input files> (note: specifying '-' enables streaming mode, "
             "where the model is compiled once and then can be run many times "
             "with new input filenames passed via stdin)"),
    cl::ZeroOrMore, cl::cat(executorCat));

llvm::cl::list<std::string> inputImageDirs(
    "input-image-dir",
    cl::desc("Name of directory containing images. Can be used multiple "
             "times."),
    cl::value_desc("dir_name"), cl::ZeroOrMore,
    cl::cat(executorCat));

namespace {
cl::list<std::string, std::vector<std::string>> inputImageListFileF(
    "input-image-list-file",
    cl::desc("List of files containing list of images (one image per line)"),
    cl::value_desc("string_name"), cl::ZeroOrMore, cl::CommaSeparated,
    cl::location(inputImageListFileOpt), cl::cat(executorCat));
} // namespace

llvm::cl::opt<std::string> inputTensorListFile(
    "input-tensor-list-file",
    cl::desc("Name of the file containing list of tensors (one tensor per "
             "line)"),
    cl::value_desc("string_name"), cl::Optional, cl::cat(executorCat), cl::init(""));

// The value 0 is accepted by the benchmark code, which then uses one context and one request
// instead of dividing by it.
llvm::cl::opt<unsigned> miniBatch(
    "minibatch",
    cl::desc("Size of mini-batches. Split the input image list into a set of "
             "mini-batches. The input model is compiled for an input tensor "
             "batch size equal to the specified mini-batch size and "
             "mini-batches of images are inferred separately. The number of "
             "input images must be a multiple of the mini-batch size. By "
             "default, mini-batch is set to 1. Streaming input names ('-') "
             "runs the names of each line as one batch, without "
             "mini-batches."),
    cl::Optional, cl::init(1), cl::cat(executorCat));

llvm::cl::opt<unsigned> miniBatchThreads(
    "minibatch-threads",
    cl::desc(
        "Max number of threads used to process mini-batches. If "
        "minibatch-threads is greater than 1, and we are working in "
        "minibatch mode, then several worker threads are created to process "
        "the minibatches. Then the minibatches are distributed between these "
        "threads, and each thread processes its set of minibatches "
        "independently. By default, the number of threads is 1, and no "
        "parallelization is happening. These are things to be aware of:\n"
        "\t- The actual number of worker threads can be less than specified "
        "by this option (for example, if specified number of threads is "
        "greater than number of minibatches to process). Their number may "
        "also be forced to 1 in some cases (see below);\n"
        "\t- Currently, dumping profile and emitting bundle force "
        "single-threaded mode;\n"
        "\t- If a model has operations that make reduction across images in "
        "the batch, it is a user's responsibility to make sure that this "
        "model is  not processed in multi-threaded mode. Otherwise, the "
        "correctness of  results is not guaranteed.\n"
        "\t- The value must be between 1 and 256."),
    cl::Optional, cl::init(1), cl::cat(executorCat));

// An upper limit: setupContextPool makes fewer contexts when there are fewer requests than this.
llvm::cl::opt<unsigned>
    poolSize("pool-size",
             cl::desc("Size of context pool for the benchmark; default:10"),
             cl::Optional, cl::init(10), cl::cat(executorCat));

llvm::cl::opt<bool> convertInAndOutToFp16(
    "convert-inout-to-fp16",
    cl::desc("Convert the input and output tensors of the network to fp16"),
    cl::cat(executorCat), cl::init(false));

llvm::cl::opt<std::string> tracePath("trace-path",
                                     cl::desc("Write trace logs to disk"),
                                     cl::init(""), cl::cat(executorCat));

llvm::cl::opt<bool>
    autoInstrument("auto-instrument",
                   cl::desc("Add instrumentation for operator tracing"),
                   cl::Optional, cl::init(false), cl::cat(executorCat));

llvm::cl::opt<unsigned> traceLevel(
    "trace-level",
    cl::desc("Set tracing level (bit-field, see TraceEvents for details)"),
    cl::Optional, cl::init(0), cl::cat(executorCat));

// Counted per context, not per benchmark: 4 contexts with a value of 2 add 8 runs to the requested
// ones.
llvm::cl::opt<unsigned>
    warmup("warmup", cl::desc("How many passes to do to warm everything up"),
           cl::init(0), cl::value_desc("W"), cl::cat(executorCat));

// Counts completed runs over all contexts together, and warm-up runs count towards it like others.
// It only splits the timing; it does not change how many runs are made.
llvm::cl::opt<unsigned> excludedFirstWarmupRuns(
    "excluded-first-warmup-runs",
    cl::desc("Exclude the time of the given number of first warmup runs "
             "from the total time"),
    cl::Optional, cl::init(0), cl::cat(executorCat));

llvm::cl::opt<bool>
    preloadAllImages("preload-all-images",
                     cl::desc("Pre-load all images before inference"),
                     cl::init(false), cl::cat(executorCat));

// Has no effect on a model with a single output, which getOutputForPostProcessing returns without
// looking at the name.
llvm::cl::opt<std::string> modelOutputName(
    "output-name",
    cl::desc("The name of the variable for the model's output."),
    cl::value_desc("string_name"), cl::cat(executorCat), cl::init(""));

llvm::cl::opt<unsigned> repeatSingleBatchCount(
    "repeat-single-batch-count",
    cl::desc("Repeat a single batch input n times. Used for testing "
             "purposes. If used without minibatch then the whole input set "
             "is used as the batch size and repeated n times. Otherwise the "
             "first minibatch is repeated and all other inputs are ignored."),
    cl::init(0), cl::cat(executorCat));

//===----------------------------------------------------------------------===//
// Input lists
//===----------------------------------------------------------------------===//

namespace {

/// A fatal equality check of the input options: both values and the
/// message.
Error checkEqual(size_t lhs, size_t rhs, const char *condition,
                 const char *message) {
  if (lhs == rhs) {
    return Error::success();
  }
  return MAKE_ERR(strFormat("%s (%zu vs. %zu): %s", condition, lhs, rhs,
                            message));
}

} // namespace

// Appends one name per non-empty line and keeps what the vector already holds. A line is taken
// whole, so a name may contain spaces, unlike the names read from stdin. A file with only empty
// lines succeeds and adds nothing.
Error parseInputList(const std::string &inputListFile,
                     std::vector<std::string> &inputImageFilenames) {
  std::ifstream in(inputListFile);
  if (!in) {
    return MAKE_ERR("Could not open input-image-list-file: " + inputListFile +
                    ", exiting.");
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      inputImageFilenames.push_back(line);
    }
  }
  return Error::success();
}

// Appends the regular files directly inside the directory; subdirectories are not entered. The
// names are gathered in a separate vector so that sorting leaves the entries already in the output
// where they are.
Error parseInputDir(const std::string &inputImageDir,
                    std::vector<std::string> &inputImageFilenames) {
  RETURN_ERR_IF_NOT(llvm::sys::fs::is_directory(inputImageDir),
                    strFormat("Path '%s' is not a directory!",
                              inputImageDir.c_str()));
  std::vector<std::string> found;
  std::error_code code;
  for (llvm::sys::fs::directory_iterator it(inputImageDir, code), end;
       it != end && !code; it.increment(code)) {
    // status() follows links, so a link to a regular file counts.
    llvm::sys::fs::file_status status;
    // An entry whose status cannot be read, such as a link to a missing target, is left out
    // instead of failing the whole directory.
    if (llvm::sys::fs::status(it->path(), status)) {
      continue;
    }
    if (llvm::sys::fs::is_regular_file(status)) {
      found.push_back(it->path());
    }
  }
  // The file system gives entries in no fixed order. Sorting makes the batches the same from run
  // to run: a10.png comes before a2.png, since the order is by character.
  std::sort(found.begin(), found.end());
  inputImageFilenames.insert(inputImageFilenames.end(), found.begin(),
                             found.end());
  return Error::success();
}

bool inputSourcesGiven() {
  return !inputImageFilenamesOpt.empty() || !inputImageDirs.empty() ||
         !inputImageListFileOpt.empty() || !inputTensorListFile.empty();
}

// Appends its lists to inputImageFiles, which must be empty on entry: the length check below
// compares with element 0, and list i is meant for model input i. After an error the lists added
// so far stay in it.
Error parseInputFiles(InputFileLists &inputImageFiles) {
  const int numInputNames = int(modelInputsOpt.size());
  const bool P = !inputImageFilenamesOpt.empty();
  const bool D = !inputImageDirs.empty();
  const bool L = !inputImageListFileOpt.empty();
  const bool T = !inputTensorListFile.empty();

  // Having no source is not an error here: the hint is printed and the lists stay as they were. A
  // caller that must tell this case apart can ask inputSourcesGiven.
  if (!D && !L && !T && !P) {
    llvm::errs() << "Args: Either positional image list or -input-image-dir "
                    "or -input-image-list-file or -input-tensor-list-file  "
                    "must be used to specify input images.\n";
    return Error::success();
  }
  RETURN_ERR_IF_NOT(!(D && (L || P)),
                    "Args: Specifying image using input-image-dir cannot be "
                    "combined with -input-image-list-file or the positional "
                    "image list.");
  RETURN_ERR_IF_NOT(!(L && P), "Args: positional image list cannot be "
                               "combined with -input-image-list-file to "
                               "specify input images.");
  if (P) {
    RETURN_IF_ERR(checkEqual(numInputNames, 1, "numInputNames == 1",
                             "When using positional image list, single input "
                             "networks are supported only."));
    inputImageFiles.push_back(
        std::vector<std::string>(inputImageFilenamesOpt.begin(),
                                 inputImageFilenamesOpt.end()));
    return Error::success();
  }
  if (T) {
    RETURN_IF_ERR(checkEqual(inputImageListFileOpt.size(), 0,
                             "inputImageListFileOpt.size() == 0",
                             "When using -input-tensor-list-file all Input "
                             "images must be specified using "
                             "-input-tensor-list-file option."));
    RETURN_IF_ERR(checkEqual(numInputNames, 1, "numInputNames == 1",
                             "When using -input-tensor-list-file single input "
                             "networks are supported only."));
    std::vector<std::string> list;
    RETURN_IF_ERR(parseInputList(inputTensorListFile, list));
    inputImageFiles.push_back(std::move(list));
    return Error::success();
  }
  if (L) {
    // Two model inputs need exactly two list files, matched by position: the first file feeds the
    // first input.
    RETURN_IF_ERR(checkEqual(numInputNames, inputImageListFileOpt.size(),
                             "numInputNames == inputImageListFileOpt.size()",
                             "Args: number of inputs and number of inputs "
                             "image lists must match."));
    for (int i = 0; i < numInputNames; i++) {
      std::vector<std::string> list;
      RETURN_IF_ERR(parseInputList(inputImageListFileOpt[i], list));
      // Position k of every list belongs to the same item of a batch, so the lists must be equally
      // long. With 8 names in the first file and 7 in the second, the second file gives an error.
      if (i > 0) {
        RETURN_IF_ERR(checkEqual(inputImageFiles[0].size(), list.size(),
                                 "numInputImages == inputImageFiles[i].size()",
                                 "Each image list file should have the same "
                                 "number of images."));
      }
      inputImageFiles.push_back(std::move(list));
    }
    return Error::success();
  }
  RETURN_IF_ERR(checkEqual(numInputNames, 1, "numInputNames == 1",
                           "When using image dir. single input networks are "
                           "supported only."));
  for (const std::string &dir : inputImageDirs) {
    std::vector<std::string> list;
    RETURN_IF_ERR(parseInputDir(dir, list));
    inputImageFiles.push_back(std::move(list));
  }
  return Error::success();
}

// Reads one line and makes it a single list, so streaming serves one model input. Names are split
// at white space and cannot contain any. A blank line ends the streaming just as the end of the
// input does; in both cases the result is false and imageFilenames is empty.
bool getNextStdinImageFilenames(InputFileLists &imageFilenames,
                                std::istream &in) {
  imageFilenames.clear();
  llvm::outs() << "Enter image filenames to classify: ";
  // The prompt does not end in a newline, so it is flushed before the read blocks.
  llvm::outs().flush();
  std::string line;
  if (!std::getline(in, line)) {
    return false;
  }
  std::istringstream words(line);
  std::vector<std::string> names;
  std::string word;
  while (words >> word) {
    names.push_back(word);
  }
  if (names.empty()) {
    return false;
  }
  imageFilenames.push_back(std::move(names));
  return true;
}

bool getNextStdinImageFilenames(InputFileLists &imageFilenames) {
  return getNextStdinImageFilenames(imageFilenames, std::cin);
}

// Cuts the next batch from position index of every list and moves index on. With lists of 8 names
// and a batch size of 4, index goes 0, 4, 8, and the third call returns false if endIndex is 8.
// miniBatchSz must be above 0, or index would never advance.
bool getNextMiniBatch(InputFileLists &imageLists,
                      const InputFileLists &inputImageFilenames, size_t &index,
                      size_t miniBatchSz, size_t endIndex) {
  // Checked before the clear, so a caller still has its last batch when there are no more.
  if (index >= endIndex) {
    return false;
  }
  imageLists.clear();
  for (const auto &list : inputImageFilenames) {
    std::vector<std::string> batch;
    // The batch is bounded by the list's length and not by endIndex. A slice must therefore end on
    // a batch boundary, or its last batch would reach into the names of the next slice.
    for (size_t i = index, e = std::min(index + miniBatchSz, list.size());
         i < e; i++) {
      batch.push_back(list[i]);
    }
    imageLists.push_back(std::move(batch));
  }
  index += miniBatchSz;
  return true;
}

// These vectors outlive a single parse, so without clearing them a second parse in the same
// process could add to the values of the first.
void initExecutorCoreCmdArgVars() {
  inputImageFilenames_.clear();
  inputImageListFileOpt.clear();
  modelInputsOpt.clear();
}

void processExecutorCoreCmdArgVars() {}

//===----------------------------------------------------------------------===//
// Compilation and output selection
//===----------------------------------------------------------------------===//

namespace {
// One flag for each of the two warnings below, since the lookup may be repeated for every batch
// and should print its warning once per process.
bool warningPrinted = false;
bool warning_printed = false;
} // namespace

// Picks the output that post-processing reads. A null result means that post-processing is
// disabled, so callers must check for it. A sole output is returned whatever output-name says;
// with several outputs the name must match a key of the map exactly.
Placeholder *
getOutputForPostProcessing(const llvm::StringMap<Placeholder *> &PHM) {
  if (PHM.size() == 1) {
    return PHM.begin()->second;
  }
  if (modelOutputName.empty()) {
    if (!warningPrinted) {
      llvm::outs() << "WARNING: Multiple outputs found and none is selected. "
                      "Any postprocessing will be DISABLED!\n"
                      "Use '-output-name' to select output for "
                      "postprocessing\n";
      warningPrinted = true;
    }
    return nullptr;
  }
  auto it = PHM.find(modelOutputName);
  if (it == PHM.end()) {
    if (!warning_printed) {
      llvm::outs() << "WARNING: Name specified not found in outputs. Any "
                      "postprocessing will be DISABLED: "
                   << modelOutputName << "\n";
      warning_printed = true;
    }
    return nullptr;
  }
  return it->second;
}

// Loads, allocates, converts and compiles in that order, each step working on what the one before
// left in the module and the bindings. The maps are fetched last, after compilation. Errors of the
// allocation steps go to exitOnLoaderError and are not returned.
std::pair<llvm::StringMap<Placeholder *>, llvm::StringMap<Placeholder *>>
buildAndCompileAndGetInAndOutPair(Loader &loader, PlaceholderBindings &bindings,
                                  llvm::ArrayRef<TypeRef> inputImageType) {
  loader.loadModel(&bindings, inputImageType);
  Module *module = loader.getModule();
  std::vector<Placeholder *> placeholders(module->getPlaceholders().begin(),
                                          module->getPlaceholders().end());
  exitOnLoaderError(allocateTensors(bindings, placeholders));

  // Done before compile, so that the function is compiled with the converted placeholder types.
  // The bindings are passed along because the tensors were already allocated with the types from
  // before the conversion.
  if (convertInAndOutToFp16) {
    PrecisionConfiguration precConfig;
    TypeAToTypeBFunctionConverter converter(*loader.getFunction(),
                                            ElemKind::FloatTy,
                                            ElemKind::Float16Ty, precConfig);
    for (Placeholder *PH : placeholders) {
      converter.convertPlaceholder(*PH, &bindings);
    }
  }

  CompilationContext cctx = loader.getCompilationContext();
  cctx.bindings = &bindings;
  cctx.backendOptions.autoInstrument = autoInstrument;
  loader.compile(cctx);
  // Compilation may add placeholders that every run binds, such as the
  // buffer that automatic instrumentation writes its time stamps to.
  if (!emittingBundle()) {
    exitOnLoaderError(allocateAll(bindings, *loader.getModule()));
  }
  return {loader.getInputPlaceholderMap(), loader.getOutputPlaceholderMap()};
}

//===----------------------------------------------------------------------===//
// Benchmark
//===----------------------------------------------------------------------===//

namespace {

// Completed runs over all benchmark calls of the process; nothing sets it back, so the excluded
// first runs are used up once and not once per call.
std::atomic<unsigned> firstRunsDone{0};
// Serializes the callbacks of different contexts when they write to the shared traceContext.
std::mutex eventLock;

/// What the runs of one runBenchmark call share. Every run's callback holds
/// it, so it outlives the last callback even after the caller returned.
struct BenchmarkState {
  runtime::HostManager *hostManager;
  std::string networkName;
  /// Runs in flight, plus one held by the dispatching caller until every
  /// context has started.
  std::atomic<unsigned> dispatched{1};
  // Runs that no context has claimed yet. It is signed because the last callback of each context
  // still subtracts one: with 2 contexts it ends at -2.
  std::atomic<int> remaining{0};
  // Set once, by the release that gives up the last slot; runBenchmark waits on its future.
  std::promise<void> done;
  /// Guards the two shared timers, the best run time and the counts.
  std::mutex timerLock;
  // The timers and bestRunTime belong to the caller and may each be null. They are not touched
  // after done is set, so they need to live only until runBenchmark returns.
  llvm::Timer *restRunsTimer;
  llvm::Timer *firstRunsTimer;
  double *bestRunTime;
  /// Whether the rest of the runs are being timed, and how many of them
  /// completed since.
  bool restStarted = false;
  BenchmarkRuns counts;

  /// Starts timing the rest of the runs; the caller holds timerLock.
  void startRest() {
    // Set even without a timer, because it also decides which completions count as timedRuns.
    restStarted = true;
    if (restRunsTimer && !restRunsTimer->hasTriggered()) {
      restRunsTimer->startTimer();
    }
  }

  /// Gives up one slot of dispatched; the last one ends the benchmark.
  void release() {
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last slot.
    // With 2 contexts the count reaches 3 during dispatch, and three chains of releases must end
    // before it gets to 0.
    if (dispatched.fetch_sub(1) != 1) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(timerLock);
      if (restRunsTimer && restRunsTimer->isRunning()) {
        restRunsTimer->stopTimer();
      }
    }
    // Comes after the timer is stopped and the lock released, because the caller may read the
    // timer and destroy it as soon as its wait returns.
    done.set_value();
  }
};

// Starts one run and, from its callback, the next one on the same context, so at most one run per
// context is in flight. The caller must have added a slot to dispatched beforehand; the callback
// gives it up. warmUpLeft goes down by one per run: from 2, the first two runs are warm-ups and
// the rest are not.
void startRun(const std::shared_ptr<BenchmarkState> &state,
              std::unique_ptr<ExecutionContext> context, unsigned warmUpLeft) {
  const uint64_t start = TraceEvent::now();
  {
    std::lock_guard<std::mutex> lock(state->timerLock);
    // While excluded runs are outstanding, the first start sets off firstRunsTimer. With none
    // excluded, the very first start takes the other branch, so the rest timer covers every run.
    if (state->firstRunsTimer && !state->firstRunsTimer->isRunning() &&
        firstRunsDone < excludedFirstWarmupRuns) {
      state->firstRunsTimer->startTimer();
    } else if (!state->restStarted &&
               firstRunsDone >= excludedFirstWarmupRuns) {
      state->startRest();
    }
    state->counts.runs++;
  }
  // Read after the lock is released, so that waiting for it at the start does not lengthen the
  // best run time.
  const auto runStart = std::chrono::steady_clock::now();

  state->hostManager->runNetwork(
      state->networkName, std::move(context),
      [state, start, runStart,
       warmUpLeft](runtime::RunIdentifierTy, Error err,
                   std::unique_ptr<ExecutionContext> context) {
        exitOnLoaderError(std::move(err));
        if (!tracePath.empty() && context->getTraceContext()) {
          // The events of a warm-up are dropped, since the context and its trace buffer are used
          // again by the next run and would carry them into the merged trace.
          if (warmUpLeft) {
            context->getTraceContext()->getTraceEvents().clear();
          } else {
            std::lock_guard<std::mutex> lock(eventLock);
            traceContext->logCompleteTraceEvent(
                "inference_e2e", TraceEvent::TraceLevel::RUNTIME, start);
            traceContext->merge(*context->getTraceContext());
          }
        }
        {
          std::lock_guard<std::mutex> lock(state->timerLock);
          // Counted under the lock, so that exactly the completions after
          // the one that starts the rest timer are counted as timed.
          const unsigned done = ++firstRunsDone;
          // With 3 runs excluded, completions 1 and 2 change no timer. Completion 3 stops the
          // first timer and starts the rest timer, but is not itself timed. Completion 4 is the
          // first to count, so 10 runs give 7 timed ones.
          if (state->firstRunsTimer && state->firstRunsTimer->isRunning() &&
              done == excludedFirstWarmupRuns) {
            state->firstRunsTimer->stopTimer();
          }
          if (state->restStarted) {
            state->counts.timedRuns++;
          } else if (done >= excludedFirstWarmupRuns) {
            state->startRest();
          }
          if (state->bestRunTime) {
            const double seconds =
                std::chrono::duration<double>(
                    std::chrono::steady_clock::now() - runStart)
                    .count();
            *state->bestRunTime = std::min(*state->bestRunTime, seconds);
          }
        }
        // Claims a run in one atomic step, so two contexts cannot take the same one. An old value
        // of 1 means this context got the last run; 0 or less means none was left, and the context
        // retires.
        const int old = state->remaining.fetch_sub(1);
        if (old < 1) {
          state->release();
          return;
        }
        // The slot of the next run is added before this run's slot is released. In the other order
        // the count could reach 0 and end the benchmark with runs still to come.
        state->dispatched++;
        startRun(state, std::move(context), warmUpLeft ? warmUpLeft - 1 : 0);
        state->release();
      });
}

} // namespace

// Blocks until every run has completed and returns the counts. Takes over the contexts. Each
// context runs at least once, so a pool larger than the total makes more runs than asked for.
BenchmarkRuns runBenchmark(llvm::StringRef networkName, Loader &loader,
                           std::list<std::unique_ptr<ExecutionContext>> contexts,
                           unsigned requestCount, unsigned warmUp,
                           llvm::Timer *restRunsTimer,
                           llvm::Timer *firstRunsTimer, double *bestRunTime) {
  if (contexts.empty()) {
    return BenchmarkRuns();
  }
  auto state = std::make_shared<BenchmarkState>();
  state->hostManager = loader.getHostManager();
  // A copy, because the callbacks share the state and may still hold it when the caller's string
  // is gone.
  state->networkName = networkName.str();
  // The first run of every context is taken from the count before any
  // starts: a context's runs may complete, and start their successors,
  // while the later contexts are still being dispatched.
  const size_t total = requestCount + contexts.size() * warmUp;
  // With 10 requests, 4 contexts and 2 warm-ups each, total is 18: 4 runs are started by the loop
  // below and the other 14 are claimed by callbacks. The min keeps the difference from wrapping
  // below zero, as both operands are unsigned.
  state->remaining = int(total - std::min(total, contexts.size()));
  state->restRunsTimer = restRunsTimer;
  state->firstRunsTimer = firstRunsTimer;
  state->bestRunTime = bestRunTime;
  std::future<void> finished = state->done.get_future();
  for (auto &context : contexts) {
    state->dispatched++;
    startRun(state, std::move(context), warmUp);
  }
  state->release();
  finished.wait();
  std::lock_guard<std::mutex> lock(state->timerLock);
  return state->counts;
}

std::list<std::unique_ptr<ExecutionContext>>
setupContextPool(llvm::ArrayRef<Placeholder *> outputPHs, Placeholder *inputPH,
                 const Tensor &inputImageData,
                 llvm::ArrayRef<Placeholder *> otherPHs) {
  // The pool never exceeds the number of requests: 100 iterations in batches of 8 make 12
  // requests, so a pool size of 10 gives 10 contexts and one of 20 gives 12. Fewer iterations than
  // one batch give an empty pool, for which runBenchmark returns at once.
  const size_t count =
      miniBatch ? std::min<size_t>(poolSize, iterationsOpt / miniBatch) : 1;
  std::list<std::unique_ptr<ExecutionContext>> pool;
  for (size_t i = 0; i < count; i++) {
    auto context = std::make_unique<ExecutionContext>();
    context->setTraceContext(std::make_unique<TraceContext>(traceLevel));
    PlaceholderBindings *bindings = context->getPlaceholderBindings();
    const Type &inputType = inputImageData.getType();
    // Checked before the Tensor is constructed, so a size that cannot be allocated is reported
    // with the placeholder, its type and the context's number.
    exitOnLoaderError(checkAllocatable(
        inputType.getSizeInBytes(),
        "the input " + inputPH->getName() + " (" + inputType.toString() +
            ") of benchmark context " + llvm::Twine(i + 1)));
    // Only the type of inputImageData is used; its contents are not copied. Each context has
    // tensors of its own, so runs in parallel do not share buffers, and memory grows with the
    // pool.
    bindings->insert(inputPH, Tensor(inputType));
    exitOnLoaderError(allocateTensors(*bindings, outputPHs));
    exitOnLoaderError(allocateTensors(*bindings, otherPHs));
    pool.push_back(std::move(context));
  }
  return pool;
}

void runBenchmarkStep(Loader &loader, llvm::ArrayRef<Placeholder *> outPHs,
                      Placeholder *inputPH, const Tensor &inputImageData) {
  // Placeholders that are neither the input, an output nor static still need a tensor in every
  // context, such as the buffer of automatic instrumentation. Leaving out the input and outputs
  // keeps them from being allocated a second time.
  std::vector<Placeholder *> otherPHs;
  for (Placeholder *PH : loader.getModule()->getPlaceholders()) {
    if (PH != inputPH && !PH->isStatic() && !llvm::is_contained(outPHs, PH)) {
      otherPHs.push_back(PH);
    }
  }
  auto pool = setupContextPool(outPHs, inputPH, inputImageData, otherPHs);
  const std::string name = loader.getFunctionName().str();
  std::unique_ptr<llvm::Timer> firstRunsTimer;
  std::unique_ptr<llvm::Timer> restRunsTimer;
  // The largest double serves as the start value for the min in the callback. If it is still there
  // afterwards, no run was measured and the best time is not printed.
  double bestRunTime = std::numeric_limits<double>::max();
  if (timeOpt) {
    if (excludedFirstWarmupRuns) {
      firstRunsTimer =
          std::make_unique<llvm::Timer>("First Runs", "First inference runs");
      restRunsTimer = std::make_unique<llvm::Timer>(
          "Rest Inferences", "Rest of the inference runs");
    } else {
      restRunsTimer =
          std::make_unique<llvm::Timer>("Inferences", "All inference runs");
    }
  }
  // Whole batches only: 100 iterations in batches of 8 are 12 requests, and the remaining 4 are
  // not run. This must stay the same division as in setupContextPool, which limits the pool by it.
  const unsigned requests = miniBatch ? iterationsOpt / miniBatch : 1;
  const BenchmarkRuns runs =
      runBenchmark(name, loader, std::move(pool), requests, warmup,
                   restRunsTimer.get(), firstRunsTimer.get(),
                   timeOpt ? &bestRunTime : nullptr);
  if (timeOpt) {
    // Every context runs its warm-ups: the rest timer spans the runs that
    // completed after the excluded ones, each of one batch of items.
    const double items =
        double(runs.timedRuns) *
        double(inputImageData.dims().empty() ? 1 : inputImageData.dims()[0]);
    // Times of runs that did not happen are never printed.
    const double restTime = restRunsTimer->getTotalTime().getWallTime();
    // Guards the division when no run completed after the excluded ones. For example, 7 timed runs
    // of batch size 8 are 56 items, and 2.8 s of wall time print as 0.0500. As contexts run side
    // by side, this reflects throughput and not the latency of one item.
    if (items > 0) {
      llvm::outs() << llvm::formatv("Average wall time per item (s): {0:f4}\n",
                                    restTime / items);
    }
    if (runs.runs > 0 && bestRunTime < std::numeric_limits<double>::max()) {
      llvm::outs() << llvm::formatv("            Best wall time (s): {0:f4}\n",
                                    bestRunTime);
    }
    const std::string form = loader.getBackend()->getInt8KernelForm();
    if (!form.empty()) {
      llvm::outs() << "              int8 kernels: " << form << "\n";
    }
    llvm::outs().flush();
  }
}

} // namespace tarq
