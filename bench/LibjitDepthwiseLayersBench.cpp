// MobileNetV2's depthwise layers as one-layer ONNX models (NCHW Conv, with
// and without a Clip to [0, 6], as bench/export-depthwise-layers.py writes
// them to TARQ_BENCH_MODELS/<name>/model.onnx) on the CPU backend and on
// the interpreter, one inference at a time on one thread:
// <name>/CPU and <name>/Interpreter. A model that is not there is skipped.
// The two backends' outputs are compared once, outside the timed loop
// (counter max_abs_diff, on the CPU runs). A second compile with every
// instruction timed gives the time per run of the convolution alone and of
// the two layout transposes that an NCHW model puts around it (counters
// conv_us and transpose_us).
//
//   taskset -c 14 build/bench/LibjitDepthwiseLayersBench
//     --benchmark_filter='dw_96_112_s2_clip/'   (one line)
//
// bench/libjit-depthwise-vs-ort.sh puts the results beside ONNX Runtime's.

#include "NetworkBenchSupport.h"

#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "benchmark/benchmark.h"
#include "llvm/Support/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

std::string modelsDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODELS");
  return dir ? dir : "/tmp/tarq-bench-models";
}

/// A model compiled for one backend, its input bound.
struct CompiledLayer {
  ExecutionEngine EE;
  PlaceholderBindings bindings;
  Placeholder *output = nullptr;

  explicit CompiledLayer(llvm::StringRef backend) : EE(backend) {}

  bool load(const std::string &dir, Tensor &input, std::string &why,
            bool instrument = false) {
    output = bench::loadNetwork(EE, dir, input, why);
    if (!output)
      return false;
    CompilationContext cctx;
    cctx.backendOptions.autoInstrument = instrument;
    EE.compile(cctx);
    Module &M = EE.getModule();
    for (Placeholder *PH : M.getPlaceholders())
      bindings.allocate(PH);
    Placeholder *in = M.getPlaceholderByNameSlow("input");
    if (!in) {
      why = "the model has no input named \"input\"";
      return false;
    }
    updateInputPlaceholders(bindings, {in}, {&input});
    return true;
  }
};

/// The time per run, in microseconds, of each instruction kind of the
/// layer on \p backend, from runs with every instruction timed.
std::map<std::string, double> timePerKind(const std::string &dir,
                                          Tensor &input,
                                          const std::string &backend) {
  std::map<std::string, double> micros;
  CompiledLayer layer(backend);
  std::string why;
  if (!layer.load(dir, input, why, /* instrument */ true))
    return micros;
  constexpr int runs = 20;
  // The first run warms up.
  for (int r = 0; r <= runs; ++r) {
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(layer.bindings)));
    context.setTraceContext(
        std::make_unique<TraceContext>(TraceEvent::OPERATOR));
    layer.EE.run(context);
    for (const TraceEvent &event :
         context.getTraceContext()->getTraceEvents()) {
      auto kind = event.args.find("kind");
      if (r > 0 && event.type == 'X' && kind != event.args.end())
        micros[kind->second] += double(event.duration) / runs;
    }
    layer.bindings = std::move(*context.movePlaceholderBindings());
  }
  return micros;
}

void runLayer(benchmark::State &state, const std::string &name,
              const std::string &backend) {
  const std::string dir = modelsDir() + "/" + name;
  Tensor input;
  std::string why;
  if (!bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", input,
                             why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CompiledLayer layer(backend);
  if (!layer.load(dir, input, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  layer.EE.run(layer.bindings);
  if (backend == "CPU") {
    CompiledLayer reference("Interpreter");
    if (!reference.load(dir, input, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    reference.EE.run(reference.bindings);
    auto got = layer.bindings.get(layer.output)->getHandle<float>();
    auto want = reference.bindings.get(reference.output)->getHandle<float>();
    double diff = got.size() == want.size() ? 0 : INFINITY;
    for (size_t i = 0, e = std::min(got.size(), want.size()); i < e; ++i)
      diff = std::max(diff, double(std::fabs(got.raw(i) - want.raw(i))));
    state.counters["max_abs_diff"] = diff;
  }
  for (auto _ : state)
    layer.EE.run(layer.bindings);
  std::map<std::string, double> kinds = timePerKind(dir, input, backend);
  state.counters["conv_us"] = kinds["convolution"];
  state.counters["transpose_us"] = kinds["transpose"];
}

} // namespace

int main(int argc, char **argv) {
  // MobileNetV2's depthwise 3x3 layers: channels, input size, stride.
  const struct {
    unsigned C, H, S;
  } shapes[] = {{32, 112, 1}, {96, 112, 2}, {144, 56, 1}, {144, 56, 2},
                {192, 28, 1}, {192, 28, 2}, {384, 14, 1}, {576, 14, 1},
                {576, 14, 2}, {960, 7, 1}};
  for (const auto &s : shapes)
    for (const char *clip : {"", "_clip"})
      for (const char *backend : {"CPU", "Interpreter"}) {
        std::string name = "dw_" + std::to_string(s.C) + "_" +
                           std::to_string(s.H) + "_s" + std::to_string(s.S) +
                           clip;
        benchmark::RegisterBenchmark((name + "/" + backend).c_str(), runLayer,
                                     name, std::string(backend))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
  benchmark::Initialize(&argc, argv);
  // What the benchmark library leaves are the compiler's own options.
  llvm::cl::ParseCommandLineOptions(argc, argv, "Depthwise layers\n");
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
