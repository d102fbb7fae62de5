// Whole networks on the CPU backend through the execution engine: the
// kernel library as the JIT compiles it into each network. For each of
// ResNet-18, MobileNetV2, SqueezeNet 1.1, EfficientNet-B0, ShuffleNetV2 x1.0
// and ConvNeXt-T found under TARQ_BENCH_MODELS (default
// /tmp/tarq-bench-models, as ../shared/bench/export_models.py writes them:
// <name>/model.onnx and test_data_set_0/{input,output}_0.pb),
// compiles the model for "CPU" once (reported as the counter compile_ms) and
// times one inference at a time on one thread; PyTorch's output is compared
// once, outside the timed loop (counter max_abs_error).
//
//   taskset -c 14 build/bench/LibjitNetworksBench --benchmark_repetitions=5
//
// Options of the compiler (for example -dump-ir) follow the benchmark's. A
// model that is not there is skipped.
//
// bench/libjit-networks-vs-ort.sh puts the results beside ONNX Runtime's.

#include "NetworkBenchSupport.h"

#include "benchmark/benchmark.h"
#include "llvm/Support/CommandLine.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace tarq;

namespace {

std::string modelsDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODELS");
  return dir ? dir : "/tmp/tarq-bench-models";
}

void runNetwork(benchmark::State &state, const std::string &name) {
  const std::string dir = modelsDir() + "/" + name;
  Tensor input, reference;
  std::string why;
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input,
                             why) ||
      !bench::readTensorFile(dir + "/test_data_set_0/output_0.pb", reference,
                             why)) {
    state.SkipWithError(why.c_str());
    return;
  }

  ExecutionEngine EE("CPU");
  Module &M = EE.getModule();
  Placeholder *output = bench::loadNetwork(EE, dir, input, why);
  if (!output) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto start = std::chrono::steady_clock::now();
  EE.compile(CompilationMode::Infer);
  double compileMs = std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - start)
                         .count();

  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders())
    bindings.allocate(PH);
  Placeholder *in = M.getPlaceholderByNameSlow("input");
  if (!in) {
    state.SkipWithError("the model has no input named \"input\"");
    return;
  }
  updateInputPlaceholders(bindings, {in}, {&input});

  EE.run(bindings);
  auto got = bindings.get(output)->getHandle<float>();
  auto want = reference.getHandle<float>();
  double maxError = 0;
  for (size_t i = 0, e = std::min(got.size(), want.size()); i < e; ++i)
    maxError = std::max(maxError, double(std::fabs(got.raw(i) - want.raw(i))));

  for (auto _ : state)
    EE.run(bindings);
  state.counters["compile_ms"] = compileMs;
  state.counters["max_abs_error"] = maxError;
}

} // namespace

int main(int argc, char **argv) {
  for (const char *name :
       {"resnet18", "mobilenet_v2", "squeezenet1_1", "efficientnet_b0",
        "shufflenet_v2_x1_0", "convnext_tiny"})
    benchmark::RegisterBenchmark(name, runNetwork, std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // What the benchmark library leaves are the compiler's own options
  // (for example -dump-ir).
  llvm::cl::ParseCommandLineOptions(argc, argv, "CPU backend networks\n");
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
