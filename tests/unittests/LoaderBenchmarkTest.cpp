// kestrel's benchmark runs on the test backend: how many runs a context
// pool makes and how many of them the average time stands for, checked
// against the runs the backend executed. Each case runs in a process of
// its own, as the count of completed first runs is kept for the process.

#include "ExecutorCoreHelperFunctions.h"
#include "KestrelTestSupport.h"
#include "Loader.h"
#include "RuntimeTestBackend.h"

#include "gtest/gtest.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

void parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrel");
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  parseCommandLine(int(argv.size()), argv.data());
}

struct BenchmarkCase {
  const char *what;
  unsigned iterations, miniBatch, poolSize, warmUp, excluded;
  /// What the benchmark makes: requests + pool size x warm-ups runs, and
  /// the runs completed after the excluded ones.
  unsigned runs, timedRuns;
};

/// Runs the benchmark of \p c on a Relu model and ends the process: status
/// 0 when the counts are the expected ones and the backend ran each run.
[[noreturn]] void runCase(const BenchmarkCase &c, const std::string &model) {
  parseArgs({"-m", model, "-backend=Test", "-model-input=x",
             "-iterations=" + std::to_string(c.iterations),
             "-minibatch=" + std::to_string(c.miniBatch),
             "-pool-size=" + std::to_string(c.poolSize),
             "-warmup=" + std::to_string(c.warmUp),
             "-excluded-first-warmup-runs=" + std::to_string(c.excluded)});
  tarq::testing::TestBackendControl::reset();
  const dim_t batch = c.miniBatch ? c.miniBatch : c.iterations;
  Loader loader;
  PlaceholderBindings bindings;
  const Type inputType(ElemKind::FloatTy, {batch, 3});
  auto maps = buildAndCompileAndGetInAndOutPair(loader, bindings, {&inputType});
  std::vector<Placeholder *> outputs;
  for (auto &entry : maps.second) {
    outputs.push_back(entry.second);
  }
  auto pool = setupContextPool(outputs, maps.first["x"], Tensor(inputType));
  tarq::testing::TestBackendControl::clearExecutions();
  const unsigned requests = c.miniBatch ? c.iterations / c.miniBatch : 1;
  const BenchmarkRuns counts =
      runBenchmark(loader.getFunctionName(), loader, std::move(pool), requests,
                   c.warmUp, nullptr, nullptr, nullptr);
  const size_t executed = tarq::testing::TestBackendControl::executions().size();
  std::fprintf(stderr, "runs %u timed %u executed %zu\n", counts.runs,
               counts.timedRuns, executed);
  std::fflush(stderr);
  std::_Exit(counts.runs == c.runs && counts.timedRuns == c.timedRuns &&
                     executed == c.runs
                 ? 0
                 : 1);
}

TEST(LoaderBenchmarkTest, TheAverageCountsExactlyTheRunsItTimes) {
  // Forked children: the parent starts no thread before them, and keeps
  // the scratch directory to remove.
  ScratchDir dir;
  const BenchmarkCase cases[] = {
      {"one context, no warm-up", 4, 1, 1, 0, 0, 4, 4},
      {"one context warms up once per context", 8, 1, 1, 3, 2, 11, 9},
      // Every context of the pool runs its own warm-ups: 4 + 2 x 1 runs,
      // all of them in the rest time (the average once divided by 5).
      {"two contexts warm up once each", 4, 1, 2, 1, 0, 6, 6},
      {"four contexts, two runs excluded", 8, 1, 4, 3, 2, 20, 18},
      {"ten contexts of mini-batches", 100, 10, 10, 2, 0, 30, 30},
      {"no mini-batches: one context", 6, 0, 10, 2, 1, 3, 2},
  };
  for (const BenchmarkCase &c : cases) {
    const std::string model = writeReluModel(
        dir, "relu.onnx", {int64_t(c.miniBatch ? c.miniBatch : c.iterations), 3});
    EXPECT_EXIT(runCase(c, model), ::testing::ExitedWithCode(0),
                "runs " + std::to_string(c.runs) + " timed " +
                    std::to_string(c.timedRuns) + " executed " +
                    std::to_string(c.runs))
        << c.what;
  }
}

/// Runs kestrel's timed benchmark step on a pool of \p poolSize contexts
/// and ends the process, with what the step printed, between brackets, on
/// the standard error stream.
[[noreturn]] void runTimedStep(unsigned poolSize, const std::string &model,
                               const std::string &printed) {
  parseArgs({"-m", model, "-backend=Test", "-model-input=x", "-iterations=4",
             "-minibatch=1", "-pool-size=" + std::to_string(poolSize),
             "-time"});
  Loader loader;
  PlaceholderBindings bindings;
  const Type inputType(ElemKind::FloatTy, {1, 3});
  auto maps = buildAndCompileAndGetInAndOutPair(loader, bindings, {&inputType});
  std::vector<Placeholder *> outputs;
  for (auto &entry : maps.second) {
    outputs.push_back(entry.second);
  }
  llvm::outs().flush();
  const int fd = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, 1) < 0) {
    std::_Exit(2);
  }
  runBenchmarkStep(loader, outputs, maps.first["x"], Tensor(inputType));
  llvm::outs().flush();
  std::fprintf(stderr, "printed [%s]\n", readBytes(printed).c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(LoaderBenchmarkTest, TimesArePrintedOnlyForRunsThatHappened) {
  ScratchDir dir;
  const std::string model = writeReluModel(dir, "relu.onnx", {1, 3});
  const std::string printed = dir.path("printed.txt");
  // An empty pool runs nothing: no average of nothing, and no best time
  // (it printed DBL_MAX).
  EXPECT_EXIT(runTimedStep(0, model, printed), ::testing::ExitedWithCode(0),
              "printed \\[\\]");
  EXPECT_EXIT(runTimedStep(1, model, printed), ::testing::ExitedWithCode(0),
              "printed \\[Average wall time per item \\(s\\): [0-9.]+\n"
              " +Best wall time \\(s\\): [0-9.]+\n\\]");
}

} // namespace
