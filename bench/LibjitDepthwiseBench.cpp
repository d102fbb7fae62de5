// The depthwise convolution kernel of the kernel library on MobileNetV2's
// depthwise 3x3 layers (NHWC, batch 1, pad 1, one thread), without an
// activation and with a fused Clip to [0, 6]: the copy that the JIT calls,
// compiled when tarq is built (TarqLibjitPrebuilt), for 256-bit vectors
// (x86-64-v3) and for 512-bit ones (x86-64-v4, skipped on a host without
// AVX-512). Reports GFLOP/s (two operations per multiply-add) and the
// input and output traffic in GB/s.
//
//   taskset -c 14 build/bench/LibjitDepthwiseBench --benchmark_filter=96_112_s2
//
// bench/libjit-depthwise-vs-ort.sh times it beside the same layers on the
// CPU backend, the interpreter and ONNX Runtime, and beside the kernel of
// another revision.

#include "tarq/Backends/CPU/LibjitBitcode.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

typedef uint32_t dim_t;
typedef void (*DepthwiseKernel)(float *, const float *, const float *,
                                const float *, const dim_t *, const dim_t *,
                                const dim_t *, const dim_t *, const dim_t *,
                                const dim_t *, int32_t, const float *);

struct Shape {
  dim_t C, H, S;
};

// MobileNetV2's depthwise 3x3 layers: channels, input size, stride.
const Shape kShapes[] = {{32, 112, 1}, {96, 112, 2}, {144, 56, 1},
                         {144, 56, 2}, {192, 28, 1}, {192, 28, 2},
                         {384, 14, 1}, {576, 14, 1}, {576, 14, 2},
                         {960, 7, 1}};

DepthwiseKernel findKernel(llvm::StringRef cpu) {
  for (const tarq::PrebuiltKernelLevel &level :
       tarq::getPrebuiltKernelLevels())
    if (level.cpu == cpu)
      for (const tarq::PrebuiltKernel &k : level.kernels)
        if (k.name == "libjit_conv_depthwise_f")
          return reinterpret_cast<DepthwiseKernel>(k.address);
  return nullptr;
}

void runDepthwise(benchmark::State &state, Shape s, bool clip,
                  DepthwiseKernel kernel) {
  if (!kernel) {
    state.SkipWithError("no prebuilt depthwise kernel for this level");
    return;
  }
  const dim_t OH = (s.H + 2 - 3) / s.S + 1;
  std::vector<float> in(size_t(s.H) * s.H * s.C), filter(size_t(s.C) * 9),
      bias(s.C), out(size_t(OH) * OH * s.C);
  for (size_t i = 0; i < in.size(); i++)
    in[i] = float(int(i % 23) - 11) * 0.1f;
  for (size_t i = 0; i < filter.size(); i++)
    filter[i] = float(int(i % 7) - 3) * 0.1f;
  for (size_t i = 0; i < bias.size(); i++)
    bias[i] = float(int(i % 5) - 2) * 0.1f;
  const dim_t outDims[4] = {1, OH, OH, s.C}, inDims[4] = {1, s.H, s.H, s.C};
  const dim_t kernels[2] = {3, 3}, strides[2] = {s.S, s.S},
              pads[4] = {1, 1, 1, 1}, dilation[2] = {1, 1};
  const float clipArgs[2] = {0.0f, 6.0f};
  for (auto _ : state) {
    kernel(out.data(), in.data(), filter.data(), bias.data(), outDims, inDims,
           kernels, strides, pads, dilation, clip ? 2 : 0,
           clip ? clipArgs : nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double flops = 2.0 * 9 * double(out.size());
  const double bytes = 4.0 * double(in.size() + out.size());
  state.counters["GFLOP_per_s"] = benchmark::Counter(
      flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GB_per_s"] = benchmark::Counter(
      bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

int main(int argc, char **argv) {
  const bool avx512 = __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl");
  const struct {
    const char *name, *cpu;
    bool runs;
  } levels[] = {{"v3", "x86-64-v3", true}, {"v4", "x86-64-v4", avx512}};
  for (const auto &level : levels) {
    DepthwiseKernel kernel = level.runs ? findKernel(level.cpu) : nullptr;
    for (const Shape &s : kShapes)
      for (bool clip : {false, true}) {
        std::string name = std::string(level.name) + "/dw_" +
                           std::to_string(s.C) + "_" + std::to_string(s.H) +
                           "_s" + std::to_string(s.S) + (clip ? "_clip" : "");
        benchmark::RegisterBenchmark(name.c_str(), runDepthwise, s, clip,
                                     kernel)
            ->Unit(benchmark::kMicrosecond);
      }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
