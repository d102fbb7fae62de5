// A whole network on the interpreter through the execution engine: load an
// ONNX model, compile it for "Interpreter" and time one inference at a time
// (the interpreter runs each request on one thread). The model directory
// holds model.onnx and test_data_set_0/{input_0,output_0}.pb as
// bench/export-networks.py writes them; PyTorch's output is compared once,
// outside the timed loop, and reported as the counter max_abs_error. With
// TARQ_BENCH_OUTPUT set, the output's bytes are written to that file, so
// that two builds can be compared bit for bit.
//
//   TARQ_BENCH_MODEL_DIR=/tmp/tarq-bench-models/resnet18
//   build/bench/InterpreterBench --benchmark_repetitions=5
//
// bench/interpreter-resnet18.sh puts the result beside ONNX Runtime's.

#include "NetworkBenchSupport.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"

#include "benchmark/benchmark.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace tarq;

namespace {

std::string modelDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODEL_DIR");
  return dir ? dir : "/tmp/tarq-bench-models/resnet18";
}

void BM_NetworkInference(benchmark::State &state) {
  const std::string dir = modelDir();
  Tensor input, reference;
  std::string why;
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input,
                             why) ||
      !bench::readTensorFile(dir + "/test_data_set_0/output_0.pb", reference,
                             why)) {
    state.SkipWithError(why.c_str());
    return;
  }

  // The model folds its constant operators on the interpreter, as kestrel's.
  registerFoldingRunner();
  ExecutionEngine EE("Interpreter");
  Module &M = EE.getModule();
  Placeholder *output = bench::loadNetwork(EE, dir, input, why);
  if (!output) {
    state.SkipWithError(why.c_str());
    return;
  }
  EE.compile(CompilationMode::Infer);

  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders()) {
    bindings.allocate(PH);
  }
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
  for (size_t i = 0, e = std::min(got.size(), want.size()); i < e; ++i) {
    maxError = std::max(maxError, double(std::fabs(got.raw(i) - want.raw(i))));
  }

  if (const char *path = std::getenv("TARQ_BENCH_OUTPUT")) {
    const Tensor *T = bindings.get(output);
    std::ofstream out(path, std::ios::binary);
    out.write(T->getUnsafePtr(), std::streamsize(T->getSizeInBytes()));
    if (!out) {
      state.SkipWithError("cannot write TARQ_BENCH_OUTPUT");
      return;
    }
  }

  for (auto _ : state) {
    EE.run(bindings);
  }
  state.counters["max_abs_error"] = maxError;
}

BENCHMARK(BM_NetworkInference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
