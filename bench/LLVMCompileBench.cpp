// Compile time of the CPU backend.
//
// compile/NAME: one network compiled for "CPU" from its ONNX file to a
// runnable function, the phases timed one by one (counters, milliseconds per
// compilation): load_ms (the ONNX import), graph_ms (graph optimization and
// lowering), ir_ms (scheduling, IR generation and IR optimization),
// codegen_ms (the kernel library's loading, the memory layout and the LLVM IR
// of the program), pipeline_ms (the module optimization pipeline, the
// specialization and the binding of the prebuilt shared kernels included)
// and machine_ms (instruction selection and the JIT's linking, done when
// "jitmain" is first looked up); the time is their sum. When the JIT
// compiles the module in parts at once (-jit-compile-threads above 1, the
// default on a host with several threads), pipeline_ms is what comes before
// LLVM's pass pipeline and machine_ms the parts' pipelines and instruction
// selection, on as many threads. The networks are the examples' digit
// classifier and those of TARQ_BENCH_MODELS (default /tmp/tarq-bench-models,
// as bench/export-networks.py writes them: NAME/model.onnx with
// test_data_set_0/input_0.pb) that are present.
//
// layer/NAME: the same for a one-layer model built here in NCHW, as an ONNX
// import makes it (the layout's transposes included): conv1x1 (128 to 128
// channels at 28x28, with a Relu), depthwise3x3 (144 channels at 56x56,
// with a Clip) and shuffle8 (eight channel shuffles of ShuffleNetV2's
// stages, [1, 2, C / 2, H, W] to [1, C / 2, 2, H, W], each of its own
// shape).
//
// chain/N: the chain of blocks of pipeline/N (below) for N = 50 to 400,
// compiled whole and timed phase by phase as compile/NAME is.
//
// pipeline/N: the module optimization pipeline alone, over the module of a
// chain of N blocks (a 3x3 convolution with its folded relu, an addition of
// the block's input and a tanh, all 1x8x8x8), timed by hand around the
// pipeline only. The complexity fit is against the number of instructions of
// the program; us_per_instruction staying flat as N grows is the linearity.
//
//   taskset -c 14 build/bench/LLVMCompileBench --benchmark_filter=compile
//       -jit-compile-threads=1   (on one thread)
//   taskset -c 5-12 build/bench/LLVMCompileBench --benchmark_filter=compile
//
// Options of the compiler follow the benchmark's; -time-passes reports the
// passes of the pipeline and of instruction selection at the end.

#include "NetworkBenchSupport.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/CPULLVMIRGen.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/LLVMIRCodeGen/TarqJIT.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "benchmark/benchmark.h"
#include "llvm/IR/PassTimingInfo.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef TARQ_EXAMPLES_DIR
#define TARQ_EXAMPLES_DIR "examples"
#endif

using namespace tarq;

namespace {

using Clock = std::chrono::steady_clock;

/// The generator of \p IR with its memory laid out and the program's LLVM
/// IR made, the JIT's entry included, as the backend's compile makes them;
/// null when the generator does not start. With \p prebuilt, the kernels
/// of the process's prebuilt code are bound into it before the library is
/// read, as the backend binds them.
std::unique_ptr<LLVMIRGen>
generateProgram(CPUBackend &backend, IRFunction *IR, AllocationsInfo &info,
                std::vector<LLVMBackend::PrebuiltBinding> *prebuilt = nullptr) {
  std::unique_ptr<LLVMIRGen> gen = backend.createIRGen(IR, info);
  if (ERR_TO_BOOL(gen->initTargetMachine(backend.getOptions())) ||
      ERR_TO_BOOL(gen->initCodeGen())) {
    return nullptr;
  }
  gen->setIRFunction(IR);
  info.numberValues(IR);
  info.allocateWeightVars(IR);
  info.allocateActivations(IR);
  info.allocateTensorViews(IR);
  gen->performCodeGen();
  backend.emitJitMain(*gen);
  if (prebuilt) {
    *prebuilt = backend.bindPrebuiltCode(gen->getModule());
  }
  if (ERR_TO_BOOL(gen->materializeKernels())) {
    return nullptr;
  }
  return gen;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string modelsDir() {
  const char *dir = std::getenv("TARQ_BENCH_MODELS");
  return dir ? dir : "/tmp/tarq-bench-models";
}

/// A network to compile: its ONNX file and an input of the right type, or a
/// builder of its graph.
struct Network {
  std::string name;
  std::string model;
  Tensor input;
  std::function<void(Module &, Function *)> build;
};

/// The phases of one compilation, in seconds, summed over iterations.
struct Phases {
  double load{0}, graph{0}, ir{0}, codegen{0}, pipeline{0}, machine{0};
};

void compileNetwork(benchmark::State &state, const Network *net) {
  CPUBackend backend;
  Phases sum;
  for (auto _ : state) {
    Phases p;
    Clock::time_point start = Clock::now();
    Module M;
    Function *F = M.createFunction("network");
    std::string why;
    Error err = Error::empty();
    const char *names[] = {"input"};
    TypeRef types[] = {&net->input.getType()};
    registerFoldingRunner();
    if (net->build) {
      net->build(M, F);
    } else {
      ONNXModelLoader loader(net->model, names, types, *F, &err);
    }
    if (err) {
      state.SkipWithError(ERR_TO_STRING(std::move(err)).c_str());
      return;
    }
    p.load = secondsSince(start);

    start = Clock::now();
    CompilationContext cctx;
    if (ERR_TO_BOOL(optimizeFunction(F, backend, cctx))) {
      state.SkipWithError("the graph optimization failed");
      return;
    }
    p.graph = secondsSince(start);

    start = Clock::now();
    std::unique_ptr<IRFunction> IR =
        generateAndOptimizeIR(F, backend, backend.shouldShareBuffers());
    p.ir = secondsSince(start);

    start = Clock::now();
    AllocationsInfo info;
    std::vector<LLVMBackend::PrebuiltBinding> prebuilt;
    std::unique_ptr<LLVMIRGen> gen =
        generateProgram(backend, IR.get(), info, &prebuilt);
    if (!gen) {
      state.SkipWithError("the generator did not start");
      return;
    }
    p.codegen = secondsSince(start);

    // As the backend compiles: in parts at once where it can.
    const bool inParts =
        llvm::orc::TarqJIT::getCompileThreads() > 1 && gen->canDeferPipeline();
    gen->setPipelineDeferred(inParts);
    start = Clock::now();
    gen->finishCodeGen();
    p.pipeline = secondsSince(start);
    if (ERR_TO_BOOL(gen->takeError())) {
      state.SkipWithError("the generator failed");
      return;
    }

    start = Clock::now();
    auto JIT = llvm::orc::TarqJIT::create(gen->takeTargetMachine());
    if (!JIT) {
      state.SkipWithError(ERR_TO_STRING(JIT.takeError()).c_str());
      return;
    }
    for (const auto &binding : prebuilt) {
      (*JIT)->bindSymbol((*JIT)->mangle(binding.first), binding.second);
    }
    std::unique_ptr<llvm::Module> module = gen->takeModule();
    (*JIT)->setContext(gen->takeLLVMContext());
    LLVMIRGen *irgen = gen.get();
    auto added =
        inParts ? (*JIT)->addModuleInParts(
                      std::move(module),
                      [irgen](llvm::Module &part, llvm::TargetMachine &TM) {
                        irgen->runPipeline(part, TM);
                      })
                : (*JIT)->addModule(std::move(module));
    if (!added) {
      state.SkipWithError(ERR_TO_STRING(added.takeError()).c_str());
      return;
    }
    auto entry = (*JIT)->findSymbol("jitmain");
    if (!entry) {
      state.SkipWithError(ERR_TO_STRING(entry.takeError()).c_str());
      return;
    }
    p.machine = secondsSince(start);

    state.SetIterationTime(p.load + p.graph + p.ir + p.codegen + p.pipeline +
                           p.machine);
    sum.load += p.load;
    sum.graph += p.graph;
    sum.ir += p.ir;
    sum.codegen += p.codegen;
    sum.pipeline += p.pipeline;
    sum.machine += p.machine;
    // The JIT, the generator and the module go before the next iteration.
    state.PauseTiming();
    JIT->reset();
    gen.reset();
    IR.reset();
    state.ResumeTiming();
  }
  const auto perIteration = benchmark::Counter::kAvgIterations;
  auto ms = [&](double seconds) {
    return benchmark::Counter(seconds * 1e3, perIteration);
  };
  state.counters["load_ms"] = ms(sum.load);
  state.counters["graph_ms"] = ms(sum.graph);
  state.counters["ir_ms"] = ms(sum.ir);
  state.counters["codegen_ms"] = ms(sum.codegen);
  state.counters["pipeline_ms"] = ms(sum.pipeline);
  state.counters["machine_ms"] = ms(sum.machine);
}

/// A constant of \p dims with small values that vary.
Constant *weights(Module &M, llvm::ArrayRef<dim_t> dims,
                  const std::string &name) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  auto H = C->getPayloadMutable().getHandle<float>();
  for (dim_t i = 0; i < H.size(); ++i) {
    H.raw(i) = 0.01f * float(int(i % 17) - 8);
  }
  return C;
}

/// One convolution of \p C to \p OC channels at \p H x \p H between the
/// transposes of an NCHW import, its activation after them (a Relu, or a
/// Clip to [0, 6]).
void buildConvLayer(Module &M, Function *F, dim_t C, dim_t OC, dim_t H,
                    unsigned kernel, unsigned group, bool clip) {
  auto *x =
      M.createPlaceholder(ElemKind::FloatTy, {1, C, H, H}, "input", false);
  Constant *w = weights(M, {OC, kernel, kernel, C / group}, "filter");
  Constant *b = weights(M, {OC}, "bias");
  TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, H, H, OC});
  NodeValue in = F->createTranspose("in", x, {0, 2, 3, 1});
  NodeValue conv = F->createConv("conv", in, w, b, outTy, kernel, 1, kernel / 2,
                                 group, {1, 1}, NHWC);
  NodeValue out = F->createTranspose("out", conv, {0, 3, 1, 2});
  NodeValue act = clip ? NodeValue(F->createClip("clip", out, 0.0f, 6.0f))
                       : NodeValue(F->createRELU("relu", out));
  F->createSave("output", act);
}

/// Eight channel shuffles, each of its own input.
void buildShuffles(Module &M, Function *F) {
  const dim_t shapes[8][2] = {{116, 28}, {232, 14}, {464, 7}, {24, 56},
                              {58, 28},  {116, 14}, {232, 7}, {48, 28}};
  for (unsigned i = 0; i < 8; ++i) {
    const dim_t C = shapes[i][0], H = shapes[i][1];
    const std::string n = std::to_string(i);
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 2, C / 2, H, H},
                                  "input" + n, false);
    NodeValue t = F->createTranspose("shuffle" + n, x, {0, 2, 1, 3, 4});
    F->createSave("output" + n, F->createReshape("flat" + n, t, {1, C, H, H}));
  }
}

/// The networks that are present: the digit classifier, then the exported
/// models.
void buildChain(Module &M, Function *F, unsigned blocks);

std::vector<std::unique_ptr<Network>> findNetworks() {
  std::vector<std::unique_ptr<Network>> nets;
  auto digits = std::make_unique<Network>();
  digits->name = "digits";
  digits->model = std::string(TARQ_EXAMPLES_DIR) + "/digits/digits.onnx";
  digits->input.reset(ElemKind::FloatTy, {1, 1, 8, 8});
  digits->input.zero();
  if (std::ifstream(digits->model)) {
    nets.push_back(std::move(digits));
  }
  for (const char *name :
       {"resnet18", "mobilenet_v2", "squeezenet1_1", "efficientnet_b0",
        "densenet121", "shufflenet_v2_x1_0", "convnext_tiny", "regnet_y_400mf",
        "mobilenet_v3_small"}) {
    auto net = std::make_unique<Network>();
    net->name = name;
    const std::string dir = modelsDir() + "/" + name;
    net->model = dir + "/model.onnx";
    std::string why;
    if (bench::readTensorFile(dir + "/test_data_set_0/input_0.pb", net->input,
                              why)) {
      nets.push_back(std::move(net));
    }
  }
  auto layer = [&](const char *name,
                   std::function<void(Module &, Function *)> build) {
    auto net = std::make_unique<Network>();
    net->name = name;
    net->build = std::move(build);
    nets.push_back(std::move(net));
  };
  layer("layer/conv1x1", [](Module &M, Function *F) {
    buildConvLayer(M, F, 128, 128, 28, 1, 1, false);
  });
  layer("layer/depthwise3x3", [](Module &M, Function *F) {
    buildConvLayer(M, F, 144, 144, 56, 3, 144, true);
  });
  layer("layer/shuffle8", buildShuffles);
  // The chain of the pipeline benchmark compiled whole, to show how each
  // phase grows with the size of the graph.
  for (unsigned blocks : {50u, 100u, 200u, 400u}) {
    layer(("chain/" + std::to_string(blocks)).c_str(),
          [blocks](Module &M, Function *F) { buildChain(M, F, blocks); });
  }
  return nets;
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
    std::unique_ptr<LLVMIRGen> gen = generateProgram(backend, IR.get(), info);
    if (!gen) {
      state.SkipWithError("the generator did not start");
      return;
    }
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
  std::vector<std::unique_ptr<Network>> nets = findNetworks();
  for (const auto &net : nets) {
    const std::string prefix = net->build ? "" : "compile/";
    benchmark::RegisterBenchmark((prefix + net->name).c_str(), compileNetwork,
                                 net.get())
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  }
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
