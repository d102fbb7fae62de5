// One float convolution of each kind of layer that the CPU backend's DKKC8
// kernel meets, shared by LibjitBench (the kernel) and
// InterpreterKernelsBench (the interpreter's convolution on the same
// shapes), so that bench/libjit-compare.sh can put the two side by side.

#ifndef TARQ_BENCH_DKKC8LAYERS_H
#define TARQ_BENCH_DKKC8LAYERS_H

#include <cstdint>

namespace dkkc8bench {

/// An NHWC convolution of batch 1; pads are the leading ones, the trailing
/// ones equal to them.
struct ConvShape {
  const char *name;
  uint32_t H, W, C, OC;
  uint32_t kH, kW, sH, sW, pH, pW, group;

  uint32_t OH() const { return (H + 2 * pH - kH) / sH + 1; }
  uint32_t OW() const { return (W + 2 * pW - kW) / sW + 1; }
  double flops() const {
    return 2.0 * OH() * OW() * OC * kH * kW * (C / group);
  }
};

const ConvShape kLayers[] = {
    // First layers of few input channels (pixel first): AlexNet's,
    // ResNet's, and a 3 to 16 channel stem at 320 x 320.
    {"c3to64_11x11s4_224", 224, 224, 3, 64, 11, 11, 4, 4, 2, 2, 1},
    {"c3to64_7x7s2_224", 224, 224, 3, 64, 7, 7, 2, 2, 3, 3, 1},
    {"c3to16_3x3s2_320", 320, 320, 3, 16, 3, 3, 2, 2, 1, 1, 1},
    // Grouped, 8 channels per group (RegNet-Y-400MF's stage 2): filter
    // first by the total channel count.
    {"g13x8_3x3_28_104", 28, 28, 104, 104, 3, 3, 1, 1, 1, 1, 13},
    // ResNeXt-50 32x4d's grouped layers with whole vectors per group: 8,
    // 16 and 32 channels per group (the last two filter first), and the
    // stride-2 one that starts stage 2.
    {"g32x8_3x3s2_56_256", 56, 56, 256, 256, 3, 3, 2, 2, 1, 1, 32},
    {"g32x8_3x3_28_256", 28, 28, 256, 256, 3, 3, 1, 1, 1, 1, 32},
    {"g32x16_3x3_14_512", 14, 14, 512, 512, 3, 3, 1, 1, 1, 1, 32},
    {"g32x32_3x3_7_1024", 7, 7, 1024, 1024, 3, 3, 1, 1, 1, 1, 32},
    // AlexNet's second layer: 64 input channels, sums in registers over
    // the 25 taps.
    {"c64to192_5x5_27", 27, 27, 64, 192, 5, 5, 1, 1, 2, 2, 1},
    // Pointwise with few channels, pixel first.
    {"c8to8_1x1_112", 112, 112, 8, 8, 1, 1, 1, 1, 0, 0, 1},
    // A spectrogram front end: 1 x 400 windows of a 1-channel signal,
    // hop 160, 257 outputs.
    {"c1to257_1x400s160_16000", 1, 16000, 1, 257, 1, 400, 1, 160, 0, 0, 1},
    // Pointwise, filter first (MobileNetV2's 96 to 24).
    {"c96to24_1x1_56", 56, 56, 96, 24, 1, 1, 1, 1, 0, 0, 1},
    // Pointwise, many channels (ResNeXt-50's 1024 to 512 at 14 x 14).
    {"c1024to512_1x1_14", 14, 14, 1024, 512, 1, 1, 1, 1, 0, 0, 1},
};

} // namespace dkkc8bench

#endif // TARQ_BENCH_DKKC8LAYERS_H
