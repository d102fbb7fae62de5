// Time of the fold and default graph pipelines over functions of a
// realistic mix of nodes, by function size. Run by hand; the time per node
// should stay about flat as the size grows.
#include "GraphOptimizerMix.h"

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"

#include "benchmark/benchmark.h"

using namespace tarq;

namespace {

void BM_DefaultPipeline(benchmark::State &state) {
  const size_t nodes = size_t(state.range(0));
  size_t built = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Module mod;
    Function *F = mod.createFunction("mix");
    graphopt_test::buildMixedGraph(F, nodes);
    built = F->getNodes().size();
    F->setState(1);
    CompilationContext cctx;
    state.ResumeTiming();
    FunctionPassManager("FoldFPM", createDefaultFoldPassPipeline()).run(F, cctx);
    FunctionPassManager("TargetIndependentGraphOptFPM",
                        createDefaultGraphOptimizationPassPipeline())
        .run(F, cctx);
    benchmark::DoNotOptimize(F->getNodes().size());
    state.PauseTiming();
    mod.clear();
    state.ResumeTiming();
  }
  state.counters["nodes"] = double(built);
  state.counters["ns_per_node"] = benchmark::Counter(
      double(built), benchmark::Counter::kIsIterationInvariantRate |
                         benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_DefaultPipeline)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
