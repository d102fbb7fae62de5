// Whole networks on the CPU backend through the execution engine: the
// kernel library as the JIT compiles it into each network. For each of
// ResNet-18, MobileNetV2, SqueezeNet 1.1, EfficientNet-B0, ShuffleNetV2 x1.0,
// ConvNeXt-T, RegNet-Y-400MF, ResNeXt-50 32x4d, SqueezeNet 1.0, AlexNet,
// MobileNetV3-small and DenseNet-121 found under TARQ_BENCH_MODELS (default
// /tmp/tarq-bench-models, as bench/export-networks.py writes them:
// <name>/model.onnx and test_data_set_0/{input,output}_0.pb),
// compiles the model for "CPU" once (reported as the counter compile_ms) and
// times one inference at a time on one thread; PyTorch's output is compared
// once, outside the timed loop (counter max_abs_error).
//
//   taskset -c 14 build/bench/LibjitNetworksBench --benchmark_repetitions=5
//
// Options of the compiler (for example -dump-ir) follow the benchmark's. A
// model that is not there is skipped. With -profile-kinds each network is
// compiled a second time with every instruction timed (auto-instrumented)
// and the time per run of each instruction kind is printed, largest first;
// with -profile-layers, that of each instruction, in the order they run,
// and of the run's own steps (marked "(run)"; the total leaves them out).
//
// layer/NAME: one layer of the networks' kinds alone, compiled the same way,
// over a random input: the element-wise activations of EfficientNet-B0 and
// ConvNeXt-T on ConvNeXt's 56x56x384 activations (counter Gelem_per_s) and
// the fully-connected and batched matrix products of their shapes (counter
// GFLOP_per_s, two per multiply-add).
//
// bench/libjit-networks-vs-ort.sh puts the results beside ONNX Runtime's.

#include "NetworkBenchSupport.h"

#include "tarq/ExecutionContext/TraceEvents.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"

#include "benchmark/benchmark.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarq;

namespace {

llvm::cl::opt<bool> profileKinds(
    "profile-kinds",
    llvm::cl::desc("Print each network's time per instruction kind"),
    llvm::cl::init(false));
llvm::cl::opt<bool> profileLayers(
    "profile-layers",
    llvm::cl::desc("Print each network's time per instruction, in the order "
                   "they run"),
    llvm::cl::init(false));

std::string modelsDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODELS");
  return dir ? dir : "/tmp/tarq-bench-models";
}

/// Runs \p name's network, every instruction timed, and prints the time per
/// run of each instruction kind, largest first, or with \p byLayer of each
/// instruction in the order they run.
void printProfile(const std::string &name, const std::string &dir,
                  Tensor &input, bool byLayer) {
  ExecutionEngine EE("CPU");
  std::string why;
  if (!bench::loadNetwork(EE, dir, input, why)) {
    return;
  }
  Module &M = EE.getModule();
  CompilationContext cctx;
  cctx.backendOptions.autoInstrument = true;
  EE.compile(cctx);
  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders())
    bindings.allocate(PH);
  updateInputPlaceholders(bindings, {M.getPlaceholderByNameSlow("input")},
                          {&input});
  constexpr int runs = 10;
  std::map<std::string, double> micros;
  std::vector<std::string> order;
  double total = 0;
  for (int r = 0; r <= runs; ++r) {
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(bindings)));
    // The run's own steps (copying inputs in and outputs out) too, to
    // tell the time outside the instructions.
    context.setTraceContext(std::make_unique<TraceContext>(
        byLayer ? TraceEvent::OPERATOR | TraceEvent::RUNTIME
                : TraceEvent::OPERATOR));
    EE.run(context);
    // The first run warms up.
    for (const TraceEvent &event : context.getTraceContext()->getTraceEvents()) {
      if (r > 0 && event.type == 'X') {
        auto kind = event.args.find("kind");
        // Allocations take no time of their own.
        if (byLayer && kind != event.args.end() &&
            (kind->second == "allocactivation" ||
             kind->second == "deallocactivation" ||
             kind->second == "tensorview"))
          continue;
        const bool step = kind == event.args.end();
        const std::string key =
            byLayer && step ? "(run) " + event.name
            : byLayer || step ? event.name
                              : kind->second;
        if (!micros.count(key))
          order.push_back(key);
        micros[key] += double(event.duration) / runs;
        // A step of the run holds instructions or lies outside them.
        if (!(byLayer && step))
          total += double(event.duration) / runs;
      }
    }
    bindings = std::move(*context.movePlaceholderBindings());
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const std::string &key : order)
    sorted.emplace_back(micros[key], key);
  if (!byLayer)
    std::sort(sorted.rbegin(), sorted.rend());
  llvm::outs() << name << ": " << llvm::format("%.2f", total / 1000)
               << " ms of instrumented instructions per run\n";
  for (const auto &entry : sorted)
    llvm::outs() << llvm::format("  %8.3f ms %5.1f%%  ", entry.first / 1000,
                                 100 * entry.first / total)
                 << entry.second << "\n";
  llvm::outs().flush();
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
  if (profileKinds || profileLayers) {
    printProfile(name, dir, input, profileLayers);
  }
}

/// One layer: the function \p build makes over the module's placeholders,
/// \p work its elements or floating-point operations per run.
struct Layer {
  const char *name;
  std::function<void(Module &, Function *)> build;
  double work;
  const char *unit;
};

void runLayer(benchmark::State &state, const Layer *layer) {
  ExecutionEngine EE("CPU");
  Module &M = EE.getModule();
  Function *F = M.createFunction("layer");
  layer->build(M, F);
  EE.compile(CompilationMode::Infer);
  PlaceholderBindings bindings;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-4, 4);
  for (Placeholder *PH : M.getPlaceholders()) {
    auto H = bindings.allocate(PH)->getHandle<float>();
    for (size_t i = 0, e = H.size(); i < e; ++i)
      H.raw(i) = dist(rng);
  }
  for (auto _ : state)
    EE.run(bindings);
  state.counters[layer->unit] = benchmark::Counter(
      layer->work * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

/// x, a placeholder of \p dims.
Placeholder *input(Module &M, llvm::ArrayRef<dim_t> dims, const char *name) {
  return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
}

Constant *weights(Module &M, llvm::ArrayRef<dim_t> dims, const char *name) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getPayloadMutable().getHandle<float>();
  for (size_t i = 0, e = H.size(); i < e; ++i)
    H.raw(i) = float(int(i % 13) - 6) * 0.01f;
  return C;
}

/// A fully-connected layer of n rows, k inputs and m outputs.
Layer fcLayer(const char *name, dim_t n, dim_t k, dim_t m) {
  return {name,
          [=](Module &M, Function *F) {
            auto *x = input(M, {n, k}, "x");
            F->createSave("out", F->createFullyConnected("fc", x,
                                                         weights(M, {k, m}, "w"),
                                                         weights(M, {m}, "b")));
          },
          2.0 * n * k * m, "GFLOP_per_s"};
}

const std::vector<Layer> &layers() {
  static const std::vector<Layer> all = [] {
    const std::vector<dim_t> act = {1, 56, 56, 384};
    const double elems = 56.0 * 56 * 384;
    std::vector<Layer> v = {
        {"sigmoid",
         [=](Module &M, Function *F) {
           F->createSave("out", F->createSigmoid("s", input(M, act, "x")));
         },
         elems, "Gelem_per_s"},
        {"tanh",
         [=](Module &M, Function *F) {
           F->createSave("out", F->createTanh("t", input(M, act, "x")));
         },
         elems, "Gelem_per_s"},
        {"silu",
         [=](Module &M, Function *F) {
           auto *x = input(M, act, "x");
           F->createSave("out",
                         F->createMul("m", x, F->createSigmoid("s", x)));
         },
         elems, "Gelem_per_s"},
        {"gelu",
         [=](Module &M, Function *F) {
           auto *x = input(M, act, "x");
           NodeValue e = F->createErf(
               "erf", F->createMul("scale", x,
                                   F->createSplat("r", x->getType(0),
                                                  0.70710678f)));
           NodeValue one = F->createSplat("one", x->getType(0), 1.0f);
           NodeValue half = F->createSplat("half", x->getType(0), 0.5f);
           F->createSave("out",
                         F->createMul("h", F->createMul("m", x,
                                                        F->createAdd("a", e,
                                                                     one)),
                                      half));
         },
         elems, "Gelem_per_s"},
        {"square",
         [=](Module &M, Function *F) {
           Constant *two = M.createConstant(ElemKind::FloatTy, act, "two");
           two->getPayloadMutable().getHandle<float>().clear(2.0f);
           F->createSave("out", F->createPow("p", input(M, act, "x"), two));
         },
         elems, "Gelem_per_s"},
        {"exp",
         [=](Module &M, Function *F) {
           F->createSave("out", F->createExp("e", input(M, act, "x")));
         },
         elems, "Gelem_per_s"},
        // ConvNeXt-T's pointwise layers at 56x56 and 7x7, its classifier,
        // and a batch of one; the classifiers of MobileNetV2 and ResNet-18.
        fcLayer("fc_3136x96x384", 3136, 96, 384),
        fcLayer("fc_3136x384x96", 3136, 384, 96),
        fcLayer("fc_49x768x3072", 49, 768, 3072),
        fcLayer("fc_49x3072x768", 49, 3072, 768),
        fcLayer("fc_1x768x1000", 1, 768, 1000),
        fcLayer("fc_1x1280x1000", 1, 1280, 1000),
        fcLayer("fc_1x512x1000", 1, 512, 1000),
        {"batchmatmul_8x196x64x196",
         [](Module &M, Function *F) {
           F->createSave("out", F->createBatchMatMul(
                                    "bmm", input(M, {8, 196, 64}, "a"),
                                    input(M, {8, 64, 196}, "b")));
         },
         2.0 * 8 * 196 * 64 * 196, "GFLOP_per_s"},
    };
    return v;
  }();
  return all;
}

} // namespace

int main(int argc, char **argv) {
  for (const char *name :
       {"resnet18", "mobilenet_v2", "squeezenet1_1", "efficientnet_b0",
        "shufflenet_v2_x1_0", "convnext_tiny", "regnet_y_400mf",
        "resnext50_32x4d", "squeezenet1_0", "alexnet", "mobilenet_v3_small",
        "densenet121"})
    benchmark::RegisterBenchmark(name, runNetwork, std::string(name))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const Layer &layer : layers())
    benchmark::RegisterBenchmark((std::string("layer/") + layer.name).c_str(),
                                 runLayer, &layer)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // What the benchmark library leaves are the compiler's own options
  // (for example -dump-ir).
  llvm::cl::ParseCommandLineOptions(argc, argv, "CPU backend networks\n");
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
