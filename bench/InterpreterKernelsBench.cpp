// The interpreter's heavy kernels on real network shapes, one thread:
// every convolution and the classifier of ResNet-18 at 224 x 224 (each on
// its own and all together, the estimate of the network's conv and FC
// time), and the depthwise and pointwise convolutions of MobileNetV2.
// Reports GFLOP/s, two operations per multiply-add, and the int8 forms
// GOP/s on the ResNet-18 shapes. bench/resnet18-vs-ort.sh
// puts the ResNet-18 total beside ONNX Runtime's time for the network.
// DKKC8Layers/NAME: the layer kinds of the CPU backend's DKKC8 kernel
// (DKKC8Layers.h), for bench/libjit-compare.sh.

#include "ConvolutionKernels.h"
#include "DKKC8Layers.h"
#include "MatrixKernels.h"

#include "tarq/Base/Tensor.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::interpreter;

namespace {

/// One convolution (square input, square kernel, NHWC, batch 1) or, with
/// fc set, a fully-connected layer of C inputs and OC outputs.
struct Layer {
  const char *name;
  dim_t H, C, OC;
  // All zero in a fully-connected row. outSize divides by S and flopsOf by group, so fc has to be
  // tested before either division.
  unsigned K, S, P, group;
  /// How often the network runs the shape.
  unsigned count;
  bool fc;
};

// With the counts applied this makes 21 layer runs: 20 convolutions and the classifier. The
// benchmarks keep pointers to these rows, which is sound because the array lives as long as the
// program.
const Layer resnet18[] = {
    {"conv1_7x7s2_3to64", 224, 3, 64, 7, 2, 3, 1, 1, false},
    {"layer1_3x3_56_64", 56, 64, 64, 3, 1, 1, 1, 4, false},
    {"layer2_3x3s2_56_64to128", 56, 64, 128, 3, 2, 1, 1, 1, false},
    {"layer2_1x1s2_56_64to128", 56, 64, 128, 1, 2, 0, 1, 1, false},
    {"layer2_3x3_28_128", 28, 128, 128, 3, 1, 1, 1, 3, false},
    {"layer3_3x3s2_28_128to256", 28, 128, 256, 3, 2, 1, 1, 1, false},
    {"layer3_1x1s2_28_128to256", 28, 128, 256, 1, 2, 0, 1, 1, false},
    {"layer3_3x3_14_256", 14, 256, 256, 3, 1, 1, 1, 3, false},
    {"layer4_3x3s2_14_256to512", 14, 256, 512, 3, 2, 1, 1, 1, false},
    {"layer4_1x1s2_14_256to512", 14, 256, 512, 1, 2, 0, 1, 1, false},
    {"layer4_3x3_7_512", 7, 512, 512, 3, 1, 1, 1, 3, false},
    {"fc_512to1000", 1, 512, 1000, 0, 0, 0, 0, 1, true},
};

// In the depthwise rows group equals both C and OC, so C / group is 1 and each filter sees a
// single channel. The pointwise rows have a 1x1 kernel, no padding and one group.
const Layer mobilenetV2[] = {
    {"dw3x3_112_32", 112, 32, 32, 3, 1, 1, 32, 1, false},
    {"dw3x3s2_112_96", 112, 96, 96, 3, 2, 1, 96, 1, false},
    {"dw3x3_56_144", 56, 144, 144, 3, 1, 1, 144, 1, false},
    {"dw3x3s2_56_144", 56, 144, 144, 3, 2, 1, 144, 1, false},
    {"dw3x3_28_192", 28, 192, 192, 3, 1, 1, 192, 2, false},
    {"dw3x3s2_28_192", 28, 192, 192, 3, 2, 1, 192, 1, false},
    {"dw3x3_14_384", 14, 384, 384, 3, 1, 1, 384, 4, false},
    {"dw3x3_14_576", 14, 576, 576, 3, 1, 1, 576, 2, false},
    {"dw3x3s2_14_576", 14, 576, 576, 3, 2, 1, 576, 1, false},
    {"dw3x3_7_960", 7, 960, 960, 3, 1, 1, 960, 3, false},
    {"pw1x1_112_32to16", 112, 32, 16, 1, 1, 0, 1, 1, false},
    {"pw1x1_112_16to96", 112, 16, 96, 1, 1, 0, 1, 1, false},
    {"pw1x1_56_96to24", 56, 96, 24, 1, 1, 0, 1, 1, false},
    {"pw1x1_56_24to144", 56, 24, 144, 1, 1, 0, 1, 2, false},
    {"pw1x1_56_144to24", 56, 144, 24, 1, 1, 0, 1, 1, false},
    {"pw1x1_28_144to32", 28, 144, 32, 1, 1, 0, 1, 1, false},
    {"pw1x1_28_32to192", 28, 32, 192, 1, 1, 0, 1, 3, false},
    {"pw1x1_28_192to32", 28, 192, 32, 1, 1, 0, 1, 2, false},
    {"pw1x1_14_192to64", 14, 192, 64, 1, 1, 0, 1, 1, false},
    {"pw1x1_14_64to384", 14, 64, 384, 1, 1, 0, 1, 4, false},
    {"pw1x1_14_384to64", 14, 384, 64, 1, 1, 0, 1, 3, false},
    {"pw1x1_14_384to96", 14, 384, 96, 1, 1, 0, 1, 1, false},
    {"pw1x1_14_96to576", 14, 96, 576, 1, 1, 0, 1, 3, false},
    {"pw1x1_14_576to96", 14, 576, 96, 1, 1, 0, 1, 2, false},
    {"pw1x1_7_576to160", 7, 576, 160, 1, 1, 0, 1, 1, false},
    {"pw1x1_7_160to960", 7, 160, 960, 1, 1, 0, 1, 3, false},
    {"pw1x1_7_960to160", 7, 960, 160, 1, 1, 0, 1, 2, false},
    {"pw1x1_7_960to320", 7, 960, 320, 1, 1, 0, 1, 1, false},
    {"pw1x1_7_320to1280", 7, 320, 1280, 1, 1, 0, 1, 1, false},
};

// The division rounds down, dropping a last partial step: conv1 gives (224 + 6 - 7) / 2 + 1 = 111
// + 1 = 112. The padded input must be at least as wide as the kernel.
dim_t outSize(const Layer &l) { return (l.H + 2 * l.P - l.K) / l.S + 1; }

// Counts a multiply and an add per filter tap and leaves out the bias. The classifier gives 2 *
// 512 * 1000 = 1,024,000; layer1_3x3_56_64 gives 2 * 56 * 56 * 64 * 9 * 64 = 231,211,008.
double flopsOf(const Layer &l) {
  if (l.fc) {
    return 2.0 * l.C * l.OC;
  }
  const double o = outSize(l);
  return 2.0 * o * o * l.OC * l.K * l.K * (l.C / l.group);
}

// Draws from the caller's generator, so successive calls continue one sequence and fill their
// tensors with different values.
void fill(Tensor &t, std::mt19937 &rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto h = t.getHandle<float>();
  for (size_t i = 0, e = h.size(); i < e; ++i) {
    h.raw(i) = dist(rng);
  }
}

/// The tensors of one layer, made once.
struct LayerRun {
  // Held by reference, so the row must outlive this object; the rows used here come from the
  // static tables.
  const Layer &layer;
  Tensor src, filter, bias, dest;

  explicit LayerRun(const Layer &l) : layer(l) {
    // The fixed seed gives a layer the same inputs for every vector target, so their timings are
    // of equal work.
    std::mt19937 rng(1);
    const ElemKind F = ElemKind::FloatTy;
    if (l.fc) {
      src.reset(F, {1, l.C});
      filter.reset(F, {l.C, l.OC});
      dest.reset(F, {1, l.OC});
    } else {
      const dim_t o = outSize(l);
      src.reset(F, {1, l.H, l.H, l.C});
      // The last dimension is the channels one group reads: 64 for layer1_3x3_56_64, but 1 for a
      // depthwise row such as dw3x3_112_32.
      filter.reset(F, {l.OC, l.K, l.K, l.C / l.group});
      dest.reset(F, {1, o, o, l.OC});
    }
    bias.reset(F, {l.OC});
    fill(src, rng);
    fill(filter, rng);
    fill(bias, rng);
  }

  // Takes the fully-connected path first, as such a row has no usable kernel, stride or group.
  // Both paths write only dest, so repeated runs see unchanged inputs.
  void run(VectorTarget target) {
    if (layer.fc) {
      (void)fwdFullyConnectedInstFloatImpl<float>(&dest, &src, &filter, &bias,
                                                  target);
      return;
    }
    (void)convolutionFloat<float>(&src, &dest, &filter, &bias,
                                  {layer.K, layer.K}, {layer.S, layer.S},
                                  {layer.P, layer.P, layer.P, layer.P},
                                  layer.group, {1, 1}, target);
  }
};

void runLayer(benchmark::State &state, const Layer *layer,
              VectorTarget target) {
  // Built before the loop, which keeps allocation and random filling out of the timing.
  LayerRun run(*layer);
  for (auto _ : state) {
    run.run(target);
    benchmark::DoNotOptimize(run.dest.getUnsafePtr());
    // Together with the line above, makes the compiler assume that dest is read, so it cannot drop
    // the kernel's writes.
    benchmark::ClobberMemory();
  }
  // The library multiplies this per-iteration figure by the iterations and divides by the time:
  // 0.2312 billion operations in 2 ms would show as about 115.6.
  state.counters["GFLOP/s"] = benchmark::Counter(
      flopsOf(*layer) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

/// Every layer of \p layers as many times as the network runs it.
void runNetwork(benchmark::State &state, const Layer *layers, size_t n,
                VectorTarget target) {
  std::vector<std::unique_ptr<LayerRun>> runs;
  double flops = 0;
  for (size_t i = 0; i < n; ++i) {
    runs.push_back(std::make_unique<LayerRun>(layers[i]));
    // Weighted by count to match the repeats in the timed loop; the two have to change together or
    // the rate is wrong.
    flops += flopsOf(layers[i]) * layers[i].count;
  }
  for (auto _ : state) {
    for (auto &r : runs) {
      // Repeats reuse one set of tensors, and no layer's output feeds the next, so this times the
      // kernels alone and not a real inference.
      for (unsigned c = 0; c < r->layer.count; ++c) {
        r->run(target);
      }
      benchmark::DoNotOptimize(r->dest.getUnsafePtr());
    }
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

/// The int8 convolution (int32 bias) of a layer.
void runQuantizedLayer(benchmark::State &state, const Layer *layer) {
  const Layer &l = *layer;
  const dim_t o = outSize(l);
  Tensor src(ElemKind::Int8QTy, {1, l.H, l.H, l.C}, 0.05f, 3);
  Tensor filter(ElemKind::Int8QTy, {l.OC, l.K, l.K, l.C / l.group}, 0.01f, -2);
  // The bias scale is the product of the input and filter scales, 0.05 * 0.01, with offset 0, so
  // bias integers are in the same units as the summed products.
  Tensor bias(ElemKind::Int32QTy, {l.OC}, 0.0005f, 0);
  Tensor dest(ElemKind::Int8QTy, {1, o, o, l.OC}, 0.2f, 1);
  std::mt19937 rng(2);
  // Draws int and narrows afterwards, since the standard does not allow int8_t as the
  // distribution's type. The bounds are inclusive and cover the whole int8 range.
  std::uniform_int_distribution<int> dist(-128, 127);
  for (Tensor *t : {&src, &filter}) {
    auto h = t->getHandle<int8_t>();
    for (size_t i = 0, e = h.size(); i < e; ++i) {
      h.raw(i) = int8_t(dist(rng));
    }
  }
  // Each bias stands for 100 * 0.0005 = 0.05.
  bias.getHandle<int32_t>().clear(100);
  for (auto _ : state) {
    (void)convolutionQuantized<int8_t, int32_t, int32_t>(
        &src, &dest, &filter, &bias, {l.K, l.K}, {l.S, l.S},
        {l.P, l.P, l.P, l.P}, l.group, {1, 1});
    benchmark::DoNotOptimize(dest.getUnsafePtr());
    benchmark::ClobberMemory();
  }
  state.counters["GOP/s"] = benchmark::Counter(
      flopsOf(l) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

/// The float convolution of one of the DKKC8 layer kinds.
void runDKKC8Layer(benchmark::State &state,
                   const dkkc8bench::ConvShape *shape) {
  const dkkc8bench::ConvShape &l = *shape;
  const ElemKind F = ElemKind::FloatTy;
  Tensor src(F, {1, l.H, l.W, l.C});
  Tensor filter(F, {l.OC, l.kH, l.kW, l.C / l.group});
  Tensor bias(F, {l.OC});
  // Height and width are worked out separately, as these shapes need not be square:
  // c1to257_1x400s160_16000 gives a width of (16000 - 400) / 160 + 1 = 98 and a height of 1.
  Tensor dest(F, {1, l.OH(), l.OW(), l.OC});
  std::mt19937 rng(3);
  fill(src, rng);
  fill(filter, rng);
  fill(bias, rng);
  for (auto _ : state) {
    (void)convolutionFloat<float>(&src, &dest, &filter, &bias, {l.kH, l.kW},
                                  {l.sH, l.sW}, {l.pH, l.pW, l.pH, l.pW},
                                  l.group, {1, 1}, VectorTarget::Best);
    benchmark::DoNotOptimize(dest.getUnsafePtr());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      l.flops() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

const char *targetLabel(VectorTarget t) {
  switch (t) {
  case VectorTarget::Best:
    return "best";
  case VectorTarget::Generic:
    return "generic";
  case VectorTarget::AVX2:
    return "avx2";
  case VectorTarget::AVX512:
    return "avx512";
  }
  // Reached only by a value without a case above; a new target needs its own label to get a
  // distinct benchmark name.
  return "?";
}

// Registers at run time because the names come from the tables and the targets are tested first.
// The arguments are stored for later, so they are pointers into static arrays and not to locals.
int registerAll() {
  for (const Layer &l : resnet18) {
    benchmark::RegisterBenchmark(
        (std::string("ResNet18/") + l.name).c_str(), runLayer, &l,
        VectorTarget::Best)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Layer &l : resnet18) {
    // The classifier is left out: runQuantizedLayer calls outSize at once, which would divide by
    // its zero stride.
    if (!l.fc) {
      benchmark::RegisterBenchmark(
          (std::string("ResNet18Int8/") + l.name).c_str(), runQuantizedLayer,
          &l)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const Layer &l : mobilenetV2) {
    benchmark::RegisterBenchmark(
        (std::string("MobileNetV2/") + l.name).c_str(), runLayer, &l,
        VectorTarget::Best)
        ->Unit(benchmark::kMillisecond);
  }
  for (const dkkc8bench::ConvShape &l : dkkc8bench::kLayers) {
    benchmark::RegisterBenchmark(
        (std::string("DKKC8Layers/") + l.name).c_str(), runDKKC8Layer, &l)
        ->Unit(benchmark::kMicrosecond);
  }
  for (VectorTarget t : {VectorTarget::Best, VectorTarget::Generic,
                         VectorTarget::AVX2, VectorTarget::AVX512}) {
    // A target for which this returns nothing gets neither whole-network benchmark.
    if (!interpreter::detail::getVectorKernels(t)) {
      continue;
    }
    benchmark::RegisterBenchmark(
        (std::string("ResNet18ConvFC/") + targetLabel(t)).c_str(), runNetwork,
        resnet18, std::size(resnet18), t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (std::string("MobileNetV2DepthwisePointwise/") + targetLabel(t))
            .c_str(),
        runNetwork, mobilenetV2, std::size(mobilenetV2), t)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

// Initialising this constant runs the registration before main starts, so the benchmarks exist
// when the library looks for them. The returned 0 serves only as the initial value.
const int registered = registerAll();

} // namespace

BENCHMARK_MAIN();
