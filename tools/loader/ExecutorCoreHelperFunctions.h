#ifndef TARQ_TOOLS_LOADER_EXECUTORCOREHELPERFUNCTIONS_H
#define TARQ_TOOLS_LOADER_EXECUTORCOREHELPERFUNCTIONS_H

#include "Loader.h"

#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Timer.h"

#include <atomic>
#include <istream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// "Executor Options".
extern llvm::cl::OptionCategory executorCat;

extern llvm::cl::list<std::string> inputImageFilenamesOpt;
extern llvm::cl::list<std::string> inputImageDirs;
extern llvm::cl::opt<std::string> inputTensorListFile;
extern llvm::cl::opt<unsigned> miniBatch;
extern llvm::cl::opt<unsigned> miniBatchThreads;
/// The largest "minibatch-threads": every worker owns a loader with its own
/// model, host manager and devices.
constexpr unsigned maxMiniBatchThreads = 256;
extern llvm::cl::opt<unsigned> poolSize;
extern llvm::cl::opt<bool> convertInAndOutToFp16;
extern llvm::cl::opt<std::string> tracePath;
extern llvm::cl::opt<bool> autoInstrument;
extern llvm::cl::opt<unsigned> traceLevel;
extern llvm::cl::opt<unsigned> warmup;
extern llvm::cl::opt<unsigned> excludedFirstWarmupRuns;
extern llvm::cl::opt<bool> preloadAllImages;
extern llvm::cl::opt<std::string> modelOutputName;
extern llvm::cl::opt<unsigned> repeatSingleBatchCount;
/// The "input-image-list-file" values.
extern std::vector<std::string> inputImageListFileOpt;

/// The per-input file-name lists: list i feeds model input i.
using InputFileLists = std::vector<std::vector<std::string>>;

/// The executor's input lists, filled once by parseInputFiles.
extern InputFileLists inputImageFilenames_;

/// Whether any input source is given: positional names, image directories,
/// image list files or a tensor list file.
bool inputSourcesGiven();

/// Fills \p inputImageFiles (which starts empty) from the input options.
/// With no input source at all it writes the usage line on standard error
/// and leaves the lists empty. Conflicting sources and count mismatches are
/// errors.
Error parseInputFiles(InputFileLists &inputImageFiles);

/// Appends the regular files of the directory \p inputImageDir, sorted.
Error parseInputDir(const std::string &inputImageDir,
                    std::vector<std::string> &inputImageFilenames);

/// Appends the non-empty lines of the list file \p inputListFile.
Error parseInputList(const std::string &inputListFile,
                     std::vector<std::string> &inputImageFilenames);

/// Prompts on standard output and reads one line of names from \p in into
/// \p imageFilenames (one list); false when the line holds no name.
bool getNextStdinImageFilenames(InputFileLists &imageFilenames,
                                std::istream &in);
bool getNextStdinImageFilenames(InputFileLists &imageFilenames);

/// Cuts the names at [index, index + miniBatchSz) from every input list
/// into \p imageLists and advances \p index; false once index reaches
/// \p endIndex.
bool getNextMiniBatch(InputFileLists &imageLists,
                      const InputFileLists &inputImageFilenames, size_t &index,
                      size_t miniBatchSz, size_t endIndex);

/// Empties the input lists of the executor and the loader, so that a
/// command-line parse starts from nothing.
void initExecutorCoreCmdArgVars();
/// Nothing to do after parsing; kept for tools that call it.
void processExecutorCoreCmdArgVars();

/// The output that result processing reads: the only one, or the one
/// named by "output-name"; null (with a one-time warning) otherwise.
Placeholder *
getOutputForPostProcessing(const llvm::StringMap<Placeholder *> &PHM);

/// Loads and compiles the model of \p loader with \p inputImageType,
/// allocating every placeholder in \p bindings; returns copies of the
/// input and output maps.
std::pair<llvm::StringMap<Placeholder *>, llvm::StringMap<Placeholder *>>
buildAndCompileAndGetInAndOutPair(Loader &loader, PlaceholderBindings &bindings,
                                  llvm::ArrayRef<TypeRef> inputImageType);

/// The benchmark's execution contexts: min("pool-size", requests) of them,
/// each with its own bindings for \p inputPH (of \p inputImageData's type),
/// \p outputPHs and \p otherPHs (what else the network reads and writes,
/// such as the time stamps of automatic instrumentation), and a trace
/// context at "trace-level". Memory that cannot be had ends the program
/// with an error.
std::list<std::unique_ptr<ExecutionContext>>
setupContextPool(llvm::ArrayRef<Placeholder *> outputPHs, Placeholder *inputPH,
                 const Tensor &inputImageData,
                 llvm::ArrayRef<Placeholder *> otherPHs = {});

/// How many runs one runBenchmark made, and how many of them completed
/// while the rest timer ran: the runs that its time stands for.
struct BenchmarkRuns {
  unsigned runs = 0;
  unsigned timedRuns = 0;
};

/// Runs requests + pool size * warmUp runs of \p networkName, keeping every
/// context of \p contexts busy, and returns when all have completed.
/// \p restRunsTimer, \p firstRunsTimer and \p bestRunTime may be null.
/// The rest timer starts once "excluded-first-warmup-runs" runs of the
/// process have completed (at the first run without any to exclude).
BenchmarkRuns runBenchmark(llvm::StringRef networkName, Loader &loader,
                           std::list<std::unique_ptr<ExecutionContext>> contexts,
                           unsigned requestCount, unsigned warmUp,
                           llvm::Timer *restRunsTimer,
                           llvm::Timer *firstRunsTimer, double *bestRunTime);

/// The benchmark of one worker after its first batch: the context pool,
/// the runs and, with "time", the two timing lines.
void runBenchmarkStep(Loader &loader, llvm::ArrayRef<Placeholder *> outPHs,
                      Placeholder *inputPH, const Tensor &inputImageData);

/// The process-wide trace context, present when "trace-path" is given.
extern std::unique_ptr<TraceContext> traceContext;

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_EXECUTORCOREHELPERFUNCTIONS_H
