// Compile time of the CPU backend.
//
// resnet18_compile: ResNet-18 from TARQ_BENCH_MODELS (default
// /tmp/tarq-bench-models, as ../shared/bench/export_models.py writes it:
// resnet18/model.onnx and test_data_set_0/input_0.pb), loaded afresh for
// every iteration outside the timed region, then optimized for "CPU" and
// compiled (code generation, the module optimization pipeline, the JIT).
// The time is the whole of it; the counters split it into graph_ms (graph
// optimization and lowering), pipeline_ms (the module optimization
// pipeline) and backend_ms (the backend's compile, the pipeline included).
//
// pipeline/N: the module optimization pipeline alone, over the module of a
// chain of N blocks (a 3x3 convolution with its folded relu, an addition of
// the block's input and a tanh, all 1x8x8x8), timed by hand around the
// pipeline only. The complexity fit is against the number of instructions of
// the program; us_per_instruction staying flat as N grows is the linearity.
//
//   taskset -c 2 build/bench/LLVMCompileBench --benchmark_repetitions=3
//
// Options of the compiler follow the benchmark's; -time-passes reports the
// pipeline's passes at the end.

#include "NetworkBenchSupport.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/CPULLVMIRGen.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "benchmark/benchmark.h"
#include "llvm/IR/PassTimingInfo.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

using namespace tarq;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The CPU generator, adding the time of every module optimization to
/// \p pipelineSeconds.
class TimedIRGen : public CPULLVMIRGen {
public:
  TimedIRGen(const IRFunction *F, AllocationsInfo &info, double &seconds)
      : CPULLVMIRGen(F, info, "", getLibjitBitcode()), seconds_(seconds) {}
  void optimizeLLVMModule(llvm::Module *M, llvm::TargetMachine &TM) override {
    const Clock::time_point start = Clock::now();
    CPULLVMIRGen::optimizeLLVMModule(M, TM);
    seconds_ += secondsSince(start);
  }

private:
  double &seconds_;
};

class TimedCPUBackend : public CPUBackend {
public:
  mutable double pipelineSeconds{0};
  std::unique_ptr<LLVMIRGen> createIRGen(const IRFunction *IR,
                                         AllocationsInfo &info) const override {
    return std::make_unique<TimedIRGen>(IR, info, pipelineSeconds);
  }
};

std::string modelsDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODELS");
  return dir ? dir : "/tmp/tarq-bench-models";
}

void resnet18Compile(benchmark::State &state) {
  const std::string dir = modelsDir() + "/resnet18";
  Tensor input;
  std::string why;
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  TimedCPUBackend backend;
  double graphSeconds = 0, backendSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Module M;
    Function *F = M.createFunction("network");
    if (!bench::loadNetworkInto(*F, dir, input, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    CompilationContext cctx;
    if (ERR_TO_BOOL(optimizeFunction(F, backend, cctx))) {
      state.SkipWithError("the graph optimization failed");
      return;
    }
    graphSeconds += secondsSince(start);
    start = Clock::now();
    auto compiled = backend.compile(F, cctx.backendOptions);
    if (!compiled) {
      state.SkipWithError(ERR_TO_STRING(compiled.takeError()).c_str());
      return;
    }
    backendSeconds += secondsSince(start);
    state.PauseTiming();
    compiled->reset();
    state.ResumeTiming();
  }
  const auto perIteration = benchmark::Counter::kAvgIterations;
  state.counters["graph_ms"] = benchmark::Counter(graphSeconds * 1e3, perIteration);
  state.counters["backend_ms"] =
      benchmark::Counter(backendSeconds * 1e3, perIteration);
  state.counters["pipeline_ms"] =
      benchmark::Counter(backend.pipelineSeconds * 1e3, perIteration);
}

/// A chain of \p blocks blocks in \p F (see the header).
void buildChain(Module &M, Function *F, unsigned blocks) {
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {1, 8, 8, 8});
  NodeValue x = M.createPlaceholder(ty, "input", false);
  for (unsigned b = 0; b < blocks; ++b) {
    const std::string n = std::to_string(b);
    Constant *filter =
        M.createConstant(ElemKind::FloatTy, {8, 3, 3, 8}, "filter" + n);
    Constant *bias = M.createConstant(ElemKind::FloatTy, {8}, "bias" + n);
    filter->getPayloadMutable().getHandle<float>().clear(0.01f);
    bias->getPayloadMutable().getHandle<float>().clear(0.1f);
    NodeValue conv = F->createConv("conv" + n, x, filter, bias, ty, 3, 1, 1, 1,
                                   {1, 1}, NHWC);
    NodeValue relu = F->createRELU("relu" + n, conv);
    x = F->createTanh("tanh" + n, F->createAdd("add" + n, relu, x));
  }
  F->createSave("output", x);
}

void pipeline(benchmark::State &state) {
  const unsigned blocks = unsigned(state.range(0));
  Module M;
  Function *F = M.createFunction("chain");
  buildChain(M, F, blocks);
  CPUBackend backend;
  CompilationContext cctx;
  if (ERR_TO_BOOL(optimizeFunction(F, backend, cctx))) {
    state.SkipWithError("the graph optimization failed");
    return;
  }
  std::unique_ptr<IRFunction> IR =
      generateAndOptimizeIR(F, backend, backend.shouldShareBuffers());
  double seconds = 0;
  for (auto _ : state) {
    AllocationsInfo info;
    std::unique_ptr<LLVMIRGen> gen = backend.createIRGen(IR.get(), info);
    if (ERR_TO_BOOL(gen->initTargetMachine(backend.getOptions())) ||
        ERR_TO_BOOL(gen->initCodeGen())) {
      state.SkipWithError("the generator did not start");
      return;
    }
    gen->setIRFunction(IR.get());
    info.numberValues(IR.get());
    info.allocateWeightVars(IR.get());
    info.allocateActivations(IR.get());
    info.allocateTensorViews(IR.get());
    gen->performCodeGen();
    backend.emitJitMain(*gen);
    const Clock::time_point start = Clock::now();
    gen->finishCodeGen();
    const double iteration = secondsSince(start);
    state.SetIterationTime(iteration);
    seconds += iteration;
    if (ERR_TO_BOOL(gen->takeError())) {
      state.SkipWithError("the generator failed");
      return;
    }
  }
  const size_t instructions = IR->getInstrs().size();
  state.SetComplexityN(int64_t(instructions));
  state.counters["instructions"] = double(instructions);
  state.counters["us_per_instruction"] =
      seconds * 1e6 / double(state.iterations()) / double(instructions);
}

} // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("resnet18_compile", resnet18Compile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("pipeline", pipeline)
      ->RangeMultiplier(2)
      ->Range(8, 256)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Complexity(benchmark::oN);
  benchmark::Initialize(&argc, argv);
  // What the benchmark library leaves are the compiler's own options.
  llvm::cl::ParseCommandLineOptions(argc, argv, "CPU backend compile time\n");
  benchmark::RunSpecifiedBenchmarks();
  // With -time-passes, where the pipeline's time goes.
  if (llvm::TimePassesIsEnabled) {
    llvm::reportAndResetTimings(&llvm::errs());
  }
  return 0;
}
