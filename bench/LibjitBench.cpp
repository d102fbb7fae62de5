// The kernel library's convolution, fully-connected and pooling kernels on
// the layer shapes of ResNet-18, MobileNetV2, SqueezeNet 1.1,
// EfficientNet-B0, ShuffleNetV2 x1.0 and ConvNeXt-T (224 x 224, batch 1,
// one thread), each on its own and each network's total. A float
// convolution the CPU backend rewrites to DKKC8 (every one with several
// input channels per group, no dilation, and for several groups whole
// blocks of output channels) runs the DKKC8 kernel, every other the
// generic convolution. Reports GFLOP/s, two operations per multiply-add.
//
// The other kernels are compiled natively by clang-14, as an estimate of
// the code that the JIT makes of the bitcode: LibjitBench with -mavx2
// -mfma (the library for 256-bit vectors), LibjitBench512 with AVX-512 and
// the library for 512-bit vectors (LIBJIT_VECTOR_FLOATS=16).
//
// dkkc8/NAME/ACT: one layer of each kind the DKKC8 kernel meets
// (DKKC8Layers.h) with no fused activation, a Relu or a Clip, with the
// code generator's blocking; bench/libjit-compare.sh runs them against a
// second build.
//
// Every DKKC8 case calls the DKKC8 kernel that the JIT calls, the copy
// compiled when tarq is built (TarqLibjitPrebuilt), since the JIT's
// pipeline inlines every helper into it.
//
// qconv/NAME: the same layers in int8, and NET/LAYER/int8 each network's
// layers (tensor-wide quantization, int32 bias, no fused activation), by
// the int8 multiply-add convolution and fully-connected layer that the JIT
// calls on a target with AVX2 (AVX-512BW for LibjitBench512), also the
// prebuilt copies, over a filter packed as the CPU backend packs a
// constant one (the depthwise layers over their own). GFLOP/s counts two
// operations per multiply-add, as for float. LibjitBenchVNNI and
// LibjitBench512VNNI call the copies of the VNNI levels, over filters in
// the byte form's quads (vpdpbusd), on hosts with the instruction at their
// width; the header names the form. NET/LAYER/int8_winograd: the same
// layer, where it is 3 x 3 of stride 1, over the Winograd form's U (of
// the 16-bit multiply-adds at every level). GFLOP/s counts the direct
// form's operations. NET/LAYER/int8_r16: a pointwise layer again, with
// a rescale of the networks' multipliers (15 bits of fraction), which the
// tiles take in 16-bit lanes; mobilenetv2/classifier_1x1_1280to1000: the
// classifier as a QDQ model's Gemm is lowered, a 1 x 1 convolution of one
// pixel. NET/LAYER/int8_channelwise: a depthwise layer with a rescale per
// channel and a Clip, the path a quantized network's depthwise layers take.
//
// int8/peak/FORM: the multiply-add instructions of the int8 tiles alone, a
// loop of independent accumulators with no loads, at the rate the host's
// ports allow; GFLOP/s as the layers count it, so that a layer's figure
// over the peak of its form is the tiles' share of the peak. Each binary
// runs the forms of its width that the host has. ".../tile step" runs the
// 256-bit tile's innermost step with its loads (two widened vectors of
// codes, six broadcast pairs), its multiply-adds and sums as the peak's.
//
// int8/setup/KIND_OC/WISE: the per-call setup of an int8 convolution's OC
// output channels (their bias terms, rescale terms and bounds) on a layer
// of one output pixel and few inputs, pointwise or depthwise, channelwise
// or tensor-wide; reports ns a channel.
//
// int8/lookup_N: N int8 codes through a table of 256, by the library's
// byte-shuffle lookup and by a plain loop.
//
// transpose/TYPE/FROM_to_TO: MobileNetV2's widest activation, 112 x 112 x
// 96, between NHWC and NCHW in int8 and in float, by the prebuilt copies
// of the transposes that the JIT calls.

#include "DKKC8Layers.h"
#include "libjit_conv_i8_pack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

typedef uint32_t dim_t;

#ifndef LIBJIT_VECTOR_FLOATS
#define LIBJIT_VECTOR_FLOATS 8
#endif
/// Output channels per DKKC8 filter block: one vector of the library.
constexpr dim_t kBlock = LIBJIT_VECTOR_FLOATS;

#ifndef LIBJIT_BENCH_I8_BYTES
#define LIBJIT_BENCH_I8_BYTES 0
#endif
/// Whether the int8 kernels are a VNNI level's, whose byte form
/// (vpdpbusd) takes the layers of an input offset that is a code.
constexpr bool kBytes = LIBJIT_BENCH_I8_BYTES;

extern "C" {
void libjit_conv2d_f(float *, const float *, const float *, const float *,
                     const dim_t *, const dim_t *, const dim_t *,
                     const dim_t *, const dim_t *, const dim_t *,
                     const dim_t *, dim_t, unsigned, const dim_t *, int32_t,
                     const float *);
// The prebuilt copy of the DKKC8 kernel (LIBJIT_BENCH_DKKC8 names it).
void LIBJIT_BENCH_DKKC8(float *, const float *, const float *, const float *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, dim_t, unsigned, unsigned, unsigned,
                        unsigned, int32_t, const float *);
void libjit_fc_f(float *, const float *, const float *, const float *,
                 const dim_t *, const dim_t *, const dim_t *, const dim_t *);
// The prebuilt copies of the int8 multiply-add convolution, over its
// filter and over one packed at compile time, and of the fully-connected
// layer (LIBJIT_BENCH_QCONV2D, LIBJIT_BENCH_QCONV2D_PACKED and
// LIBJIT_BENCH_QFC name them).
#define LIBJIT_BENCH_QCONV2D_DECL(name)                                        \
  void name(int8_t *, const int8_t *, const int8_t *, const int32_t *,         \
            const dim_t *, const dim_t *, const dim_t *, const dim_t *,        \
            const dim_t *, const dim_t *, const dim_t *, dim_t, const dim_t *, \
            int32_t, int32_t, const int32_t *, const int32_t *,                \
            const int32_t *, const int32_t *, const int32_t *,                 \
            const int32_t *, const int32_t *, const int32_t *, int32_t,        \
            int32_t, const int32_t *, const int8_t *);
LIBJIT_BENCH_QCONV2D_DECL(LIBJIT_BENCH_QCONV2D)
LIBJIT_BENCH_QCONV2D_DECL(LIBJIT_BENCH_QCONV2D_PACKED)
#undef LIBJIT_BENCH_QCONV2D_DECL
void LIBJIT_BENCH_QFC(int8_t *, const int8_t *, const int8_t *,
                      const int32_t *, const dim_t *, const dim_t *,
                      const dim_t *, const dim_t *, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t);
void libjit_max_pool_f(const float *, float *, const dim_t *, const dim_t *,
                       const dim_t *, const dim_t *, const dim_t *);
void libjit_lookup_i8(int8_t *, const int8_t *, const int8_t *, dim_t);
void libjit_avg_pool_i8(const int8_t *, int8_t *, const dim_t *,
                        const dim_t *, const dim_t *, const dim_t *,
                        const dim_t *, bool, int32_t, int32_t, int32_t,
                        int32_t, int32_t, int32_t, int32_t, int32_t,
                        int32_t rule = 0);
void libjit_batchedreduceadd_i8(int8_t *, const int8_t *, const dim_t *,
                                const dim_t *, int32_t, int32_t, int32_t,
                                int32_t, int32_t, dim_t, int32_t rule = 0);
void libjit_topk_f_u(float *, int64_t *, const float *, void *, dim_t, dim_t,
                     dim_t);
int libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
    float *, const uint8_t *, const float *, const int32_t *, const int32_t *,
    dim_t, dim_t, dim_t, dim_t, dim_t);
}

namespace {

/// One convolution (square input and kernel, NHWC, batch 1) or, with fc
/// set, a fully-connected layer of C inputs and OC outputs on H * H rows
/// (a pointwise layer applied to every pixel of an H x H map; 1 for a
/// classifier).
struct Layer {
  const char *name;
  dim_t H, C, OC;
  dim_t K, S, P, group;
  /// How often the network runs the shape.
  unsigned count;
  bool fc;
};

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

const Layer mobilenetV2[] = {
    {"conv_3x3s2_3to32", 224, 3, 32, 3, 2, 1, 1, 1, false},
    {"dw_112_32", 112, 32, 32, 3, 1, 1, 32, 1, false},
    {"pw_112_32to16", 112, 32, 16, 1, 1, 0, 1, 1, false},
    {"pw_112_16to96", 112, 16, 96, 1, 1, 0, 1, 1, false},
    {"dw_s2_112_96", 112, 96, 96, 3, 2, 1, 96, 1, false},
    {"pw_56_96to24", 56, 96, 24, 1, 1, 0, 1, 1, false},
    {"pw_56_24to144", 56, 24, 144, 1, 1, 0, 1, 2, false},
    {"dw_56_144", 56, 144, 144, 3, 1, 1, 144, 1, false},
    {"pw_56_144to24", 56, 144, 24, 1, 1, 0, 1, 1, false},
    {"dw_s2_56_144", 56, 144, 144, 3, 2, 1, 144, 1, false},
    {"pw_28_144to32", 28, 144, 32, 1, 1, 0, 1, 1, false},
    {"pw_28_32to192", 28, 32, 192, 1, 1, 0, 1, 3, false},
    {"dw_28_192", 28, 192, 192, 3, 1, 1, 192, 2, false},
    {"pw_28_192to32", 28, 192, 32, 1, 1, 0, 1, 2, false},
    {"dw_s2_28_192", 28, 192, 192, 3, 2, 1, 192, 1, false},
    {"pw_14_192to64", 14, 192, 64, 1, 1, 0, 1, 1, false},
    {"pw_14_64to384", 14, 64, 384, 1, 1, 0, 1, 4, false},
    {"dw_14_384", 14, 384, 384, 3, 1, 1, 384, 4, false},
    {"pw_14_384to64", 14, 384, 64, 1, 1, 0, 1, 3, false},
    {"pw_14_384to96", 14, 384, 96, 1, 1, 0, 1, 1, false},
    {"pw_14_96to576", 14, 96, 576, 1, 1, 0, 1, 3, false},
    {"dw_14_576", 14, 576, 576, 3, 1, 1, 576, 2, false},
    {"pw_14_576to96", 14, 576, 96, 1, 1, 0, 1, 2, false},
    {"dw_s2_14_576", 14, 576, 576, 3, 2, 1, 576, 1, false},
    {"pw_7_576to160", 7, 576, 160, 1, 1, 0, 1, 1, false},
    {"pw_7_160to960", 7, 160, 960, 1, 1, 0, 1, 3, false},
    {"dw_7_960", 7, 960, 960, 3, 1, 1, 960, 3, false},
    {"pw_7_960to160", 7, 960, 160, 1, 1, 0, 1, 2, false},
    {"pw_7_960to320", 7, 960, 320, 1, 1, 0, 1, 1, false},
    {"pw_7_320to1280", 7, 320, 1280, 1, 1, 0, 1, 1, false},
    {"fc_1280to1000", 1, 1280, 1000, 0, 0, 0, 0, 1, true},
};

const Layer efficientnetB0[] = {
    {"conv_3x3s2_3to32", 224, 3, 32, 3, 2, 1, 1, 1, false},
    {"dw_112_32", 112, 32, 32, 3, 1, 1, 32, 1, false},
    {"se_32to8", 1, 32, 8, 1, 1, 0, 1, 1, false},
    {"se_8to32", 1, 8, 32, 1, 1, 0, 1, 1, false},
    {"pw_112_32to16", 112, 32, 16, 1, 1, 0, 1, 1, false},
    {"pw_112_16to96", 112, 16, 96, 1, 1, 0, 1, 1, false},
    {"dw_s2_112_96", 112, 96, 96, 3, 2, 1, 96, 1, false},
    {"se_96to4", 1, 96, 4, 1, 1, 0, 1, 1, false},
    {"se_4to96", 1, 4, 96, 1, 1, 0, 1, 1, false},
    {"pw_56_96to24", 56, 96, 24, 1, 1, 0, 1, 1, false},
    {"pw_56_24to144", 56, 24, 144, 1, 1, 0, 1, 2, false},
    {"dw_56_144", 56, 144, 144, 3, 1, 1, 144, 1, false},
    {"se_144to6", 1, 144, 6, 1, 1, 0, 1, 2, false},
    {"se_6to144", 1, 6, 144, 1, 1, 0, 1, 2, false},
    {"pw_56_144to24", 56, 144, 24, 1, 1, 0, 1, 1, false},
    {"dw5_s2_56_144", 56, 144, 144, 5, 2, 2, 144, 1, false},
    {"pw_28_144to40", 28, 144, 40, 1, 1, 0, 1, 1, false},
    {"pw_28_40to240", 28, 40, 240, 1, 1, 0, 1, 2, false},
    {"dw5_28_240", 28, 240, 240, 5, 1, 2, 240, 1, false},
    {"se_240to10", 1, 240, 10, 1, 1, 0, 1, 2, false},
    {"se_10to240", 1, 10, 240, 1, 1, 0, 1, 2, false},
    {"pw_28_240to40", 28, 240, 40, 1, 1, 0, 1, 1, false},
    {"dw_s2_28_240", 28, 240, 240, 3, 2, 1, 240, 1, false},
    {"pw_14_240to80", 14, 240, 80, 1, 1, 0, 1, 1, false},
    {"pw_14_80to480", 14, 80, 480, 1, 1, 0, 1, 3, false},
    {"dw_14_480", 14, 480, 480, 3, 1, 1, 480, 2, false},
    {"se_480to20", 1, 480, 20, 1, 1, 0, 1, 3, false},
    {"se_20to480", 1, 20, 480, 1, 1, 0, 1, 3, false},
    {"pw_14_480to80", 14, 480, 80, 1, 1, 0, 1, 2, false},
    {"dw5_14_480", 14, 480, 480, 5, 1, 2, 480, 1, false},
    {"pw_14_480to112", 14, 480, 112, 1, 1, 0, 1, 1, false},
    {"pw_14_112to672", 14, 112, 672, 1, 1, 0, 1, 3, false},
    {"dw5_14_672", 14, 672, 672, 5, 1, 2, 672, 2, false},
    {"se_672to28", 1, 672, 28, 1, 1, 0, 1, 3, false},
    {"se_28to672", 1, 28, 672, 1, 1, 0, 1, 3, false},
    {"pw_14_672to112", 14, 672, 112, 1, 1, 0, 1, 2, false},
    {"dw5_s2_14_672", 14, 672, 672, 5, 2, 2, 672, 1, false},
    {"pw_7_672to192", 7, 672, 192, 1, 1, 0, 1, 1, false},
    {"pw_7_192to1152", 7, 192, 1152, 1, 1, 0, 1, 4, false},
    {"dw5_7_1152", 7, 1152, 1152, 5, 1, 2, 1152, 3, false},
    {"se_1152to48", 1, 1152, 48, 1, 1, 0, 1, 4, false},
    {"se_48to1152", 1, 48, 1152, 1, 1, 0, 1, 4, false},
    {"pw_7_1152to192", 7, 1152, 192, 1, 1, 0, 1, 3, false},
    {"dw_7_1152", 7, 1152, 1152, 3, 1, 1, 1152, 1, false},
    {"pw_7_1152to320", 7, 1152, 320, 1, 1, 0, 1, 1, false},
    {"pw_7_320to1280", 7, 320, 1280, 1, 1, 0, 1, 1, false},
    {"fc_1280to1000", 1, 1280, 1000, 0, 0, 0, 0, 1, true},
};

const Layer shufflenetV2[] = {
    {"conv_3x3s2_3to24", 224, 3, 24, 3, 2, 1, 1, 1, false},
    {"dw_s2_56_24", 56, 24, 24, 3, 2, 1, 24, 1, false},
    {"pw_28_24to58", 28, 24, 58, 1, 1, 0, 1, 1, false},
    {"pw_56_24to58", 56, 24, 58, 1, 1, 0, 1, 1, false},
    {"dw_s2_56_58", 56, 58, 58, 3, 2, 1, 58, 1, false},
    {"pw_28_58to58", 28, 58, 58, 1, 1, 0, 1, 7, false},
    {"dw_28_58", 28, 58, 58, 3, 1, 1, 58, 3, false},
    {"dw_s2_28_116", 28, 116, 116, 3, 2, 1, 116, 2, false},
    {"pw_14_116to116", 14, 116, 116, 1, 1, 0, 1, 16, false},
    {"pw_28_116to116", 28, 116, 116, 1, 1, 0, 1, 1, false},
    {"dw_14_116", 14, 116, 116, 3, 1, 1, 116, 7, false},
    {"dw_s2_14_232", 14, 232, 232, 3, 2, 1, 232, 2, false},
    {"pw_7_232to232", 7, 232, 232, 1, 1, 0, 1, 8, false},
    {"pw_14_232to232", 14, 232, 232, 1, 1, 0, 1, 1, false},
    {"dw_7_232", 7, 232, 232, 3, 1, 1, 232, 3, false},
    {"pw_7_464to1024", 7, 464, 1024, 1, 1, 0, 1, 1, false},
    {"fc_1024to1000", 1, 1024, 1000, 0, 0, 0, 0, 1, true},
};

const Layer convnextTiny[] = {
    {"stem_4x4s4_3to96", 224, 3, 96, 4, 4, 0, 1, 1, false},
    {"dw7_56_96", 56, 96, 96, 7, 1, 3, 96, 3, false},
    {"down_2x2s2_56_96to192", 56, 96, 192, 2, 2, 0, 1, 1, false},
    {"dw7_28_192", 28, 192, 192, 7, 1, 3, 192, 3, false},
    {"down_2x2s2_28_192to384", 28, 192, 384, 2, 2, 0, 1, 1, false},
    {"dw7_14_384", 14, 384, 384, 7, 1, 3, 384, 9, false},
    {"down_2x2s2_14_384to768", 14, 384, 768, 2, 2, 0, 1, 1, false},
    {"dw7_7_768", 7, 768, 768, 7, 1, 3, 768, 3, false},
    {"mlp_56_96to384", 56, 96, 384, 0, 0, 0, 0, 3, true},
    {"mlp_56_384to96", 56, 384, 96, 0, 0, 0, 0, 3, true},
    {"mlp_28_192to768", 28, 192, 768, 0, 0, 0, 0, 3, true},
    {"mlp_28_768to192", 28, 768, 192, 0, 0, 0, 0, 3, true},
    {"mlp_14_384to1536", 14, 384, 1536, 0, 0, 0, 0, 9, true},
    {"mlp_14_1536to384", 14, 1536, 384, 0, 0, 0, 0, 9, true},
    {"mlp_7_768to3072", 7, 768, 3072, 0, 0, 0, 0, 3, true},
    {"mlp_7_3072to768", 7, 3072, 768, 0, 0, 0, 0, 3, true},
    {"fc_768to1000", 1, 768, 1000, 0, 0, 0, 0, 1, true},
};

const Layer squeezenet11[] = {
    {"conv1_3x3s2_3to64", 224, 3, 64, 3, 2, 0, 1, 1, false},
    {"squeeze_55_64to16", 55, 64, 16, 1, 1, 0, 1, 1, false},
    {"squeeze_55_128to16", 55, 128, 16, 1, 1, 0, 1, 1, false},
    {"expand1x1_55_16to64", 55, 16, 64, 1, 1, 0, 1, 2, false},
    {"expand3x3_55_16to64", 55, 16, 64, 3, 1, 1, 1, 2, false},
    {"squeeze_27_128to32", 27, 128, 32, 1, 1, 0, 1, 1, false},
    {"squeeze_27_256to32", 27, 256, 32, 1, 1, 0, 1, 1, false},
    {"expand1x1_27_32to128", 27, 32, 128, 1, 1, 0, 1, 2, false},
    {"expand3x3_27_32to128", 27, 32, 128, 3, 1, 1, 1, 2, false},
    {"squeeze_13_256to48", 13, 256, 48, 1, 1, 0, 1, 1, false},
    {"squeeze_13_384to48", 13, 384, 48, 1, 1, 0, 1, 1, false},
    {"expand1x1_13_48to192", 13, 48, 192, 1, 1, 0, 1, 2, false},
    {"expand3x3_13_48to192", 13, 48, 192, 3, 1, 1, 1, 2, false},
    {"squeeze_13_384to64", 13, 384, 64, 1, 1, 0, 1, 1, false},
    {"squeeze_13_512to64", 13, 512, 64, 1, 1, 0, 1, 1, false},
    {"expand1x1_13_64to256", 13, 64, 256, 1, 1, 0, 1, 2, false},
    {"expand3x3_13_64to256", 13, 64, 256, 3, 1, 1, 1, 2, false},
    {"conv10_13_512to1000", 13, 512, 1000, 1, 1, 0, 1, 1, false},
};

/// The buffers and arguments of one layer's kernel call.
class LayerRun {
public:
  /// With winograd, a layer the Winograd form serves runs in that form.
  LayerRun(const Layer &l, bool winograd) : l_(l) {
    if (l.fc) {
      OH_ = l.H;
      in_.assign(size_t(l.H) * l.H * l.C, 0.5f);
      filter_.assign(size_t(l.C) * l.OC, 0.01f);
    } else {
      OH_ = (l.H + 2 * l.P - l.K) / l.S + 1;
      in_.assign(size_t(l.H) * l.H * l.C, 0.5f);
      filter_.assign(size_t(l.OC) * l.K * l.K * (l.C / l.group), 0.01f);
    }
    bias_.assign(l.OC, 0.1f);
    out_.assign(size_t(OH_) * OH_ * l.OC, 0.0f);
    dkkc8_ = isDKKC8(l);
    taps_ = winograd && isWinograd(l) ? 4 : l.K;
    if (dkkc8_)
      filter_.assign(size_t(blocks()) * kBlock * taps_ * taps_ *
                         (l.C / l.group),
                     0.01f);
  }

  /// The CPU backend's rule for the DKKC8 rewrite.
  static bool isDKKC8(const Layer &l) {
    if (l.fc || l.C == l.group)
      return false;
    return l.group == 1 || (l.OC / l.group) % kBlock == 0;
  }

  /// The CPU backend's rule for the Winograd form of a DKKC8 filter.
  static bool isWinograd(const Layer &l) {
    return isDKKC8(l) && l.K == 3 && l.S == 1 && l.group == 1 &&
           l.C >= 16 && l.C <= 256 && l.OC <= 256;
  }

  dim_t blocks() const { return (l_.OC + kBlock - 1) / kBlock; }

  /// The blocking arguments the code generator passes to the DKKC8 kernel
  /// for C input channels, OC output channels and G groups.
  struct Blocking {
    unsigned pixelScanFirst, numDepthRegs, sizeGroupY, depthStrips;
  };
  static Blocking blocking(uint32_t C, uint32_t OC, uint32_t G) {
    const bool few = C < 16;
    Blocking b = {few ? 1u : 0u, few ? 8u : 2u, few ? 1u : 5u, 8};
    const uint32_t r = b.numDepthRegs, q = C * r, P = OC / G;
    if (q * 16 > 16384 || P < 16 * r)
      b.depthStrips = 1;
    else if (q * 32 > 16384 || P < 32 * r)
      b.depthStrips = 2;
    else if (q * 64 > 16384 || P < 64 * r)
      b.depthStrips = 4;
    return b;
  }

  double flops() const {
    if (l_.fc)
      return 2.0 * OH_ * OH_ * l_.C * l_.OC;
    return 2.0 * OH_ * OH_ * l_.OC * l_.K * l_.K * (l_.C / l_.group);
  }

  void run() {
    if (l_.fc) {
      dim_t rows = OH_ * OH_;
      dim_t oDims[2] = {rows, l_.OC}, iDims[2] = {rows, l_.C},
            wDims[2] = {l_.C, l_.OC};
      dim_t bDims[1] = {l_.OC};
      libjit_fc_f(out_.data(), in_.data(), filter_.data(), bias_.data(), oDims,
                  iDims, wDims, bDims);
      return;
    }
    dim_t oDims[4] = {1, OH_, OH_, l_.OC}, iDims[4] = {1, l_.H, l_.H, l_.C};
    dim_t Cg = l_.C / l_.group;
    dim_t fDims[5] = {l_.OC, l_.K, l_.K, Cg, 0};
    dim_t bDims[1] = {l_.OC};
    dim_t kernels[2] = {l_.K, l_.K}, strides[2] = {l_.S, l_.S};
    dim_t pads[4] = {l_.P, l_.P, l_.P, l_.P}, dilation[2] = {1, 1};
    if (dkkc8_) {
      dim_t d8[5] = {blocks(), taps_, taps_, Cg, kBlock};
      const Blocking b = blocking(l_.C, l_.OC, l_.group);
      LIBJIT_BENCH_DKKC8(out_.data(), in_.data(), filter_.data(), bias_.data(),
                         oDims, iDims, d8, bDims, kernels, strides, pads,
                         l_.group, b.pixelScanFirst, b.numDepthRegs,
                         b.sizeGroupY, b.depthStrips, 0, nullptr);
      return;
    }
    unsigned unroll = (l_.OC / l_.group) % 8 == 0 ? 8 : 1;
    libjit_conv2d_f(out_.data(), in_.data(), filter_.data(), bias_.data(),
                    oDims, iDims, fDims, bDims, kernels, strides, pads,
                    l_.group, unroll, dilation, 0, nullptr);
  }

  const Layer &layer() const { return l_; }

private:
  Layer l_;
  dim_t OH_;
  bool dkkc8_;
  /// Filter taps per side: 4 in the Winograd form.
  dim_t taps_;
  std::vector<float> in_, filter_, bias_, out_;
};

void runLayers(benchmark::State &state, std::vector<LayerRun> *runs) {
  double flops = 0;
  for (auto &r : *runs)
    flops += r.flops() * r.layer().count;
  for (auto _ : state)
    for (auto &r : *runs)
      for (unsigned i = 0; i < r.layer().count; i++)
        r.run();
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void runInt8Layer(benchmark::State &state, const Layer *l, bool winograd,
                  bool rescale16, bool channelwise);

template <size_t N>
void registerNetwork(const char *net, const Layer (&layers)[N]) {
  auto *all = new std::vector<LayerRun>();
  for (const Layer &l : layers) {
    all->emplace_back(l, true);
    Layer once = l;
    once.count = 1;
    auto *single = new std::vector<LayerRun>{LayerRun(once, false)};
    std::string kind = l.fc                   ? "fc"
                       : LayerRun::isDKKC8(l) ? "dkkc8"
                                              : "conv2d";
    std::string prefix = std::string(net) + "/" + l.name + "/";
    benchmark::RegisterBenchmark((prefix + kind).c_str(), runLayers, single)
        ->Unit(benchmark::kMicrosecond);
    if (LayerRun::isWinograd(l))
      benchmark::RegisterBenchmark(
          (prefix + "winograd").c_str(), runLayers,
          new std::vector<LayerRun>{LayerRun(once, true)})
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark((std::string(net) + "/all_layers").c_str(),
                               runLayers, all)
      ->Unit(benchmark::kMillisecond);
  // The same layers in int8 (every convolution class the float layers
  // take: direct, pointwise, grouped and depthwise).
  for (const Layer &l : layers) {
    if (!l.fc || l.H == 1)
      benchmark::RegisterBenchmark(
          (std::string(net) + "/" + l.name + "/int8").c_str(), runInt8Layer,
          &l, false, false, false)
          ->Unit(benchmark::kMicrosecond);
    // And the Winograd form of its 3 x 3 layers of stride 1.
    if (!l.fc && l.K == 3 && l.S == 1 && l.group == 1)
      benchmark::RegisterBenchmark(
          (std::string(net) + "/" + l.name + "/int8_winograd").c_str(),
          runInt8Layer, &l, true, false, false)
          ->Unit(benchmark::kMicrosecond);
    if (!l.fc && l.K == 1 && l.group == 1)
      benchmark::RegisterBenchmark(
          (std::string(net) + "/" + l.name + "/int8_r16").c_str(),
          runInt8Layer, &l, false, true, false)
          ->Unit(benchmark::kMicrosecond);
    // And its depthwise layers quantized channelwise.
    if (!l.fc && l.group > 1 && l.group == l.C && l.C == l.OC)
      benchmark::RegisterBenchmark(
          (std::string(net) + "/" + l.name + "/int8_channelwise").c_str(),
          runInt8Layer, &l, false, false, true)
          ->Unit(benchmark::kMicrosecond);
  }
}

/// One of the DKKC8 layer kinds, with the fused activation actType
/// (0 none, 1 Relu, 2 Clip to [0, 6]).
void runDKKC8Layer(benchmark::State &state, const dkkc8bench::ConvShape *l,
                   int32_t actType) {
  const dim_t OH = l->OH(), OW = l->OW(), Cg = l->C / l->group;
  const dim_t perGroup = l->OC / l->group;
  const dim_t blocks = l->group * ((perGroup + kBlock - 1) / kBlock);
  std::vector<float> in(size_t(l->H) * l->W * l->C, 0.5f);
  std::vector<float> filter(size_t(blocks) * l->kH * l->kW * Cg * kBlock,
                            0.01f);
  std::vector<float> bias(l->OC, 0.1f), out(size_t(OH) * OW * l->OC);
  dim_t oDims[4] = {1, OH, OW, l->OC}, iDims[4] = {1, l->H, l->W, l->C};
  dim_t fDims[5] = {blocks, l->kH, l->kW, Cg, kBlock}, bDims[1] = {l->OC};
  dim_t kernels[2] = {l->kH, l->kW}, strides[2] = {l->sH, l->sW};
  dim_t pads[4] = {l->pH, l->pW, l->pH, l->pW};
  const float clip[2] = {0.0f, 6.0f};
  const LayerRun::Blocking b = LayerRun::blocking(l->C, l->OC, l->group);
  for (auto _ : state) {
    LIBJIT_BENCH_DKKC8(out.data(), in.data(), filter.data(), bias.data(), oDims,
                       iDims, fDims, bDims, kernels, strides, pads, l->group,
                       b.pixelScanFirst, b.numDepthRegs, b.sizeGroupY,
                       b.depthStrips, actType, clip);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      l->flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void int8Conv(benchmark::State &state, const dkkc8bench::ConvShape &shape,
              bool winograd = false, bool rescale16 = false,
              bool channelwise = false);

/// One int8 convolution: codes in a narrow band around the offsets, and a
/// rescale of the magnitude the networks' layers have.
void runInt8Conv(benchmark::State &state, const dkkc8bench::ConvShape *l) {
  int8Conv(state, *l);
}

/// Over the Winograd form's U where \p winograd (a 3 x 3 layer of stride 1
/// and one group), else over the filter packed for the direct form; the
/// output multiplier of 15 bits of fraction where \p rescale16. Where
/// \p channelwise, each output channel has a rescale of its own as a
/// quantized network's depthwise layers have (pre shifts 0 to 5 and 15
/// bits of fraction, which take the 16-bit rescale) and a Clip to [0, 6].
void int8Conv(benchmark::State &state, const dkkc8bench::ConvShape &shape,
              bool winograd, bool rescale16, bool channelwise) {
  const dkkc8bench::ConvShape *l = &shape;
  const dim_t OH = l->OH(), OW = l->OW(), Cg = l->C / l->group;
  std::vector<int8_t> in(size_t(l->H) * l->W * l->C), out(size_t(OH) * OW *
                                                          l->OC);
  std::vector<int8_t> filter(size_t(l->OC) * l->kH * l->kW * Cg);
  for (size_t i = 0; i < in.size(); i++)
    in[i] = int8_t(int(i * 7 % 61) - 30);
  for (size_t i = 0; i < filter.size(); i++)
    filter[i] = int8_t(int(i * 13 % 101) - 50);
  std::vector<int32_t> bias(l->OC, 100);
  dim_t oDims[4] = {1, OH, OW, l->OC}, iDims[4] = {1, l->H, l->W, l->C};
  dim_t fDims[4] = {l->OC, l->kH, l->kW, Cg}, bDims[1] = {l->OC};
  dim_t kernels[2] = {l->kH, l->kW}, strides[2] = {l->sH, l->sW};
  dim_t pads[4] = {l->pH, l->pW, l->pH, l->pW}, dilation[2] = {1, 1};
  const int32_t fOff = 3, bOff = 0, bPre = 0, bPost = 0, bScale = 1;
  const int32_t oPre = 3, oPost = rescale16 ? 15 : 16, oScale = 300;
  const dim_t nQ = channelwise ? l->OC : 1;
  std::vector<int32_t> fOffs(nQ, fOff), bOffs(nQ, bOff), bPres(nQ, bPre),
      bPosts(nQ, bPost), bScales(nQ, bScale), oPres(nQ, oPre),
      oPosts(nQ, oPost), oScales(nQ, oScale);
  if (channelwise)
    for (dim_t c = 0; c < nQ; c++) {
      oPres[c] = int32_t(c % 6);
      oPosts[c] = 15;
      oScales[c] = 256 + int32_t(c * 37 % 255);
    }
  const int32_t clip[2] = {0, 60};
  // Packed as the code generator packs a constant filter (the depthwise
  // form packs its own): in the byte form's quads for a VNNI level, whose
  // targets take it for an input offset that is a code, else in pairs.
  const dim_t lanes = 2 * kBlock;
  const dim_t OCg = l->OC / l->group;
  const int32_t inOffset = 4;
  const size_t block = kBytes
                           ? libjit_i8_quad_block(l->kH, l->kW, Cg, 1, lanes)
                           : libjit_i8_packed_block(l->kH, l->kW, Cg, 1, lanes);
  const size_t blocks = libjit_i8_packed_blocks(OCg, lanes);
  std::vector<int8_t> packed(l->group * blocks * block);
  for (dim_t g = 0; g < l->group; g++)
    for (dim_t b = 0; b < blocks; b++) {
      int8_t *to = packed.data() + (g * blocks + b) * block;
      const dim_t d = g * OCg + b * lanes, n = std::min(lanes, OCg - b * lanes);
      if (kBytes)
        libjit_i8_pack_quad_block(to, filter.data(), l->kH, l->kW, Cg, 1, lanes,
                                  d, n, inOffset);
      else
        libjit_i8_pack_block(to, filter.data(), l->kH, l->kW, Cg, 1, lanes, d,
                             n);
    }
  // The kernel reads the form from the packed filter's last dimension, and
  // the Winograd form's from its 16 positions.
  dim_t packedDims[6] = {dim_t(l->group * blocks), 1, 1, 1, lanes,
                         kBytes ? 4u : 2u};
  if (winograd) {
    const size_t wBlock = libjit_i8_winograd_block(l->C, lanes);
    const size_t wBlocks = libjit_i8_packed_blocks(l->OC, lanes);
    packed.assign(wBlocks * wBlock, 0);
    for (dim_t b = 0; b < wBlocks; b++)
      libjit_i8_pack_winograd_block(packed.data() + b * wBlock, filter.data(),
                                    l->C, lanes, b * lanes,
                                    std::min(lanes, l->OC - b * lanes), &fOff,
                                    false);
    const dim_t dims[6] = {dim_t(wBlocks), 1, kLibjitI8WinogradPositions,
                           dim_t(libjit_i8_winograd_pairs(l->C)), lanes, 4};
    std::copy(dims, dims + 6, packedDims);
  }
  const bool depthwise = Cg == 1 && OCg == 1;
  for (auto _ : state) {
    (depthwise ? LIBJIT_BENCH_QCONV2D : LIBJIT_BENCH_QCONV2D_PACKED)(
        out.data(), in.data(), depthwise ? filter.data() : packed.data(),
        bias.data(), oDims, iDims, depthwise ? fDims : packedDims, bDims,
        kernels, strides, pads, l->group, dilation, channelwise ? 0 : -5,
        inOffset, fOffs.data(), bOffs.data(), bPres.data(), bPosts.data(),
        bScales.data(), oPres.data(), oPosts.data(), oScales.data(),
        channelwise, channelwise ? 2 : 0, channelwise ? clip : nullptr,
        nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      l->flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

/// The peak of one form of the tiles' multiply-adds: a loop of twelve
/// independent accumulations (registers 0 to 11 over 12 to 15),
/// kPeakIterations times a call.
constexpr int kPeakSteps = 12;
constexpr uint64_t kPeakIterations = 1 << 16;
/// The codes the tile step loads: six pixels' pairs, 64 bytes apart.
alignas(64) const int8_t kPeakCodes[6 * 64] = {};

#define LIBJIT_PEAK_12(X)                                                      \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
#define LIBJIT_PEAK_LOOP(X)                                                    \
  do {                                                                         \
    uint64_t n = kPeakIterations;                                              \
    asm volatile("vpxor %%xmm12, %%xmm12, %%xmm12\n\t"                         \
                 "vpxor %%xmm13, %%xmm13, %%xmm13\n\t"                         \
                 "1:\n\t" LIBJIT_PEAK_12(X) "dec %0\n\tjnz 1b"                 \
                 : "+r"(n)                                                     \
                 : "r"(kPeakCodes)                                             \
                 : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",       \
                   "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",  \
                   "xmm13", "xmm14", "xmm15");                                 \
  } while (0)

// The 16-bit products of AVX2: vpmaddwd, then the sum in a vpaddd.
#define MADDWD256(i)                                                           \
  "vpmaddwd %%ymm12, %%ymm13, %%ymm14\n\t"                                     \
  "vpaddd %%ymm14, %%ymm" #i ", %%ymm" #i "\n\t"
#define DPWSSD256(i) "%{vex%} vpdpwssd %%ymm12, %%ymm13, %%ymm" #i "\n\t"
#define DPBUSD256(i) "%{vex%} vpdpbusd %%ymm12, %%ymm13, %%ymm" #i "\n\t"
#define MADDWD512(i)                                                           \
  "vpmaddwd %%zmm12, %%zmm13, %%zmm14\n\t"                                     \
  "vpaddd %%zmm14, %%zmm" #i ", %%zmm" #i "\n\t"
#define DPWSSD512(i) "vpdpwssd %%zmm12, %%zmm13, %%zmm" #i "\n\t"
#define DPBUSD512(i) "vpdpbusd %%zmm12, %%zmm13, %%zmm" #i "\n\t"
// One step of the 256-bit tile of 6 pixels and two vectors of channels as
// the library's tile runs it: the two vectors of filter codes widened as
// they load (vpmovsxbw), then each pixel's pair broadcast (vpbroadcastd)
// into two multiply-adds; the loop reads 64 bytes of codes.
#define TILE_PIXEL(p, a, b)                                                    \
  "vpbroadcastd " #p "*64(%1), %%ymm14\n\t"                                    \
  "vpmaddwd %%ymm14, %%ymm12, %%ymm15\n\t"                                     \
  "vpaddd %%ymm15, %%ymm" #a ", %%ymm" #a "\n\t"                               \
  "vpmaddwd %%ymm14, %%ymm13, %%ymm14\n\t"                                     \
  "vpaddd %%ymm14, %%ymm" #b ", %%ymm" #b "\n\t"
#define TILE256(i) TILE256_##i
#define TILE256_0                                                              \
  "vpmovsxbw (%1), %%ymm12\n\tvpmovsxbw 16(%1), %%ymm13\n\t" TILE_PIXEL(0, 0, 1)
#define TILE256_1 TILE_PIXEL(1, 2, 3)
#define TILE256_2 TILE_PIXEL(2, 4, 5)
#define TILE256_3 TILE_PIXEL(3, 6, 7)
#define TILE256_4 TILE_PIXEL(4, 8, 9)
#define TILE256_5 TILE_PIXEL(5, 10, 11)
#define TILE256_6 TILE256_0
#define TILE256_7 TILE256_1
#define TILE256_8 TILE256_2
#define TILE256_9 TILE256_3
#define TILE256_10 TILE256_4
#define TILE256_11 TILE256_5

__attribute__((target("avx2"))) void peakMaddwd256() {
  LIBJIT_PEAK_LOOP(MADDWD256);
}
__attribute__((target("avx2"))) void peakTile256() {
  LIBJIT_PEAK_LOOP(TILE256);
}
__attribute__((target("avx2,avxvnni"))) void peakDpwssd256() {
  LIBJIT_PEAK_LOOP(DPWSSD256);
}
__attribute__((target("avx2,avxvnni"))) void peakDpbusd256() {
  LIBJIT_PEAK_LOOP(DPBUSD256);
}
__attribute__((target("avx512f,avx512bw"))) void peakMaddwd512() {
  LIBJIT_PEAK_LOOP(MADDWD512);
}
__attribute__((target("avx512f,avx512vnni"))) void peakDpwssd512() {
  LIBJIT_PEAK_LOOP(DPWSSD512);
}
__attribute__((target("avx512f,avx512vnni"))) void peakDpbusd512() {
  LIBJIT_PEAK_LOOP(DPBUSD512);
}

/// \p macs: the multiply-adds of one of a loop's twelve steps.
void runPeak(benchmark::State &state, void (*loop)(), double macs) {
  for (auto _ : state)
    loop();
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * macs * kPeakSteps * double(kPeakIterations) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate);
}

/// Whether the host has AVX-VNNI (CPUID leaf 7, subleaf 1, EAX bit 4).
bool hasAvxVnni() {
  unsigned a, b, c, d;
  asm("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(1));
  return (a >> 4) & 1;
}

void registerPeaks() {
  struct Peak {
    const char *name;
    void (*loop)();
    double macs;
    bool runs;
  };
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512bw");
  const bool vnni512 = avx512 && __builtin_cpu_supports("avx512vnni");
  const Peak peaks[] = {
      {"int8/peak/256-bit vpmaddwd", peakMaddwd256, 16,
       kBlock == 8 && __builtin_cpu_supports("avx2")},
      {"int8/peak/256-bit vpmaddwd/tile step", peakTile256, 32,
       kBlock == 8 && __builtin_cpu_supports("avx2")},
      {"int8/peak/256-bit vpdpwssd", peakDpwssd256, 16,
       kBlock == 8 && hasAvxVnni()},
      {"int8/peak/256-bit vpdpbusd", peakDpbusd256, 32,
       kBlock == 8 && hasAvxVnni()},
      {"int8/peak/512-bit vpmaddwd", peakMaddwd512, 32, kBlock == 16 && avx512},
      {"int8/peak/512-bit vpdpwssd", peakDpwssd512, 32,
       kBlock == 16 && vnni512},
      {"int8/peak/512-bit vpdpbusd", peakDpbusd512, 64,
       kBlock == 16 && vnni512},
  };
  for (const Peak &p : peaks)
    if (p.runs)
      benchmark::RegisterBenchmark(p.name, runPeak, p.loop, p.macs)
          ->Unit(benchmark::kMicrosecond);
}

/// One int8 fully-connected layer of one row.
void runInt8FC(benchmark::State &state, dim_t k, dim_t m) {
  std::vector<int8_t> in(k), w(size_t(k) * m), out(m);
  for (size_t i = 0; i < in.size(); i++)
    in[i] = int8_t(int(i * 7 % 61) - 30);
  for (size_t i = 0; i < w.size(); i++)
    w[i] = int8_t(int(i * 13 % 101) - 50);
  std::vector<int32_t> bias(m, 100);
  dim_t oDims[2] = {1, m}, iDims[2] = {1, k}, wDims[2] = {k, m};
  dim_t bDims[1] = {m};
  for (auto _ : state) {
    LIBJIT_BENCH_QFC(out.data(), in.data(), w.data(), bias.data(), oDims,
                     iDims, wDims, bDims, -5, 4, 3, 0, 0, 0, 1, 3, 16, 300);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * k * m * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

/// The per-call setup of an int8 convolution's output channels: a layer of
/// one output pixel, few inputs and \p oc output channels, whose time is
/// mostly each channel's bias term, rescale terms and bounds. Channelwise
/// (a multiplier per channel, as the QDQ networks' layers) or tensor-wide;
/// pointwise over a filter packed as the CPU backend packs it, or
/// depthwise 3 x 3. Reports ns a channel.
void int8Setup(benchmark::State &state, dim_t oc, bool perChannel,
               bool depthwise) {
  const dim_t C = depthwise ? oc : 16, k = depthwise ? 3 : 1;
  const dim_t group = depthwise ? oc : 1, Cg = C / group;
  std::vector<int8_t> in(C), out(oc), filter(size_t(oc) * k * k * Cg);
  for (size_t i = 0; i < in.size(); i++)
    in[i] = int8_t(int(i * 7 % 61) - 30);
  for (size_t i = 0; i < filter.size(); i++)
    filter[i] = int8_t(int(i * 13 % 101) - 50);
  const dim_t n = perChannel ? oc : 1;
  std::vector<int32_t> bias(oc), fOff(n, 0), bOff(n, 0), bPre(n, 0),
      bPost(n, 0), bScale(n, 1), oPre(n, 3), oPost(n, 16), oScale(n);
  for (dim_t d = 0; d < oc; d++)
    bias[d] = int32_t(d * 977 % 20000) - 10000;
  for (dim_t d = 0; d < n; d++)
    oScale[d] = 250 + int32_t(d % 97);
  dim_t oDims[4] = {1, 1, 1, oc}, iDims[4] = {1, 1, 1, C};
  dim_t fDims[4] = {oc, k, k, Cg}, bDims[1] = {oc};
  dim_t kernels[2] = {k, k}, strides[2] = {1, 1}, dilation[2] = {1, 1};
  dim_t pads[4] = {k / 2, k / 2, k / 2, k / 2};
  const dim_t lanes = 2 * kBlock;
  const size_t block = kBytes ? libjit_i8_quad_block(k, k, Cg, 1, lanes)
                              : libjit_i8_packed_block(k, k, Cg, 1, lanes);
  const size_t blocks = libjit_i8_packed_blocks(oc, lanes);
  const int32_t inOffset = 4;
  std::vector<int8_t> packed(depthwise ? 0 : blocks * block);
  for (dim_t b = 0; !depthwise && b < blocks; b++) {
    const dim_t d = b * lanes, c = std::min(lanes, oc - b * lanes);
    if (kBytes)
      libjit_i8_pack_quad_block(packed.data() + b * block, filter.data(), k,
                                k, Cg, 1, lanes, d, c, inOffset);
    else
      libjit_i8_pack_block(packed.data() + b * block, filter.data(), k, k,
                           Cg, 1, lanes, d, c);
  }
  dim_t packedDims[6] = {dim_t(blocks), 1, 1, 1, lanes, kBytes ? 4u : 2u};
  for (auto _ : state) {
    (depthwise ? LIBJIT_BENCH_QCONV2D : LIBJIT_BENCH_QCONV2D_PACKED)(
        out.data(), in.data(), depthwise ? filter.data() : packed.data(),
        bias.data(), oDims, iDims, depthwise ? fDims : packedDims, bDims,
        kernels, strides, pads, group, dilation, -5, inOffset, fOff.data(),
        bOff.data(), bPre.data(), bPost.data(), bScale.data(), oPre.data(),
        oPost.data(), oScale.data(), perChannel, 0, nullptr, nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns/channel"] = benchmark::Counter(
      double(oc) * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerInt8Layers() {
  for (const dkkc8bench::ConvShape &l : dkkc8bench::kLayers)
    benchmark::RegisterBenchmark((std::string("qconv/") + l.name).c_str(),
                                 runInt8Conv, &l)
        ->Unit(benchmark::kMicrosecond);
  // MobileNetV2's widest layers of few pixels: 1280 channels pointwise,
  // 960 depthwise.
  for (bool perChannel : {true, false}) {
    const std::string wise = perChannel ? "channelwise" : "tensorwide";
    benchmark::RegisterBenchmark(("int8/setup/pointwise_1280/" + wise).c_str(),
                                 int8Setup, 1280, perChannel, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("int8/setup/depthwise_960/" + wise).c_str(),
                                 int8Setup, 960, perChannel, true)
        ->Unit(benchmark::kMicrosecond);
  }
}

/// A network's layer in int8: its convolution as a ConvShape, or its
/// fully-connected layer of one row.
void runInt8Layer(benchmark::State &state, const Layer *l, bool winograd,
                  bool rescale16, bool channelwise) {
  if (l->fc) {
    runInt8FC(state, l->C, l->OC);
    return;
  }
  const dkkc8bench::ConvShape shape = {l->name, l->H, l->H, l->C, l->OC,
                                       l->K,    l->K, l->S, l->S, l->P,
                                       l->P,    l->group};
  int8Conv(state, shape, winograd, rescale16, channelwise);
}

const Layer kClassifier1x1 = {"classifier_1x1_1280to1000", 1, 1280, 1000, 1,
                              1, 0, 1, 1, false};

void registerDKKC8Layers() {
  const struct {
    const char *name;
    int32_t type;
  } acts[] = {{"none", 0}, {"relu", 1}, {"clip", 2}};
  for (const dkkc8bench::ConvShape &l : dkkc8bench::kLayers)
    for (const auto &act : acts)
      benchmark::RegisterBenchmark(
          (std::string("dkkc8/") + l.name + "/" + act.name).c_str(),
          runDKKC8Layer, &l, act.type)
          ->Unit(benchmark::kMicrosecond);
}

void maxPoolResNet(benchmark::State &state) {
  std::vector<float> in(112 * 112 * 64, 1.0f), out(56 * 56 * 64);
  dim_t iDims[4] = {1, 112, 112, 64}, oDims[4] = {1, 56, 56, 64};
  dim_t kernels[2] = {3, 3}, strides[2] = {2, 2}, pads[4] = {1, 1, 1, 1};
  for (auto _ : state)
    libjit_max_pool_f(in.data(), out.data(), iDims, oDims, kernels, strides,
                      pads);
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size() * 4);
}

/// Stored int8 values of every code, in an order without a pattern.
std::vector<int8_t> int8Codes(size_t n) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = int8_t((i * 97 + 13) % 256);
  return v;
}

/// An int8 average pool of \p kernel x \p kernel windows over a \p H x \p H
/// map of \p C channels (stride 1, the pads that keep the size, pads not
/// counted: the windows at the border are smaller), with the rescale of a
/// factor of 0.9 (divided by the kernel's area for the whole windows).
void avgPoolI8(benchmark::State &state, dim_t H, dim_t C, dim_t kernel,
               bool global) {
  const dim_t OH = global ? 1 : H, pad = global ? 0 : kernel / 2;
  std::vector<int8_t> in = int8Codes(size_t(H) * H * C),
                      out(size_t(OH) * OH * C);
  dim_t iDims[4] = {1, H, H, C}, oDims[4] = {1, OH, OH, C};
  dim_t kernels[2] = {kernel, kernel}, strides[2] = {1, 1};
  dim_t pads[4] = {pad, pad, pad, pad};
  for (auto _ : state)
    libjit_avg_pool_i8(in.data(), out.data(), iDims, oDims, kernels, strides,
                       pads, false, -3, 5, 0, global ? 14 : 12,
                       global ? 301 : 410, 0, 9, 461);
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}

/// The int8 sum over axis 1 of a [rows, len, inner] batch, with the rescale
/// of a factor of 0.05.
void reduceAddI8(benchmark::State &state, dim_t rows, dim_t len,
                 dim_t inner) {
  std::vector<int8_t> in = int8Codes(size_t(rows) * len * inner),
                      out(size_t(rows) * inner);
  dim_t bDims[6] = {rows, len, inner, 1, 1, 1};
  dim_t dDims[6] = {rows, 1, inner, 1, 1, 1};
  for (auto _ : state)
    libjit_batchedreduceadd_i8(out.data(), in.data(), dDims, bDims, 2, -1, 0,
                               13, 410, 1);
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}

/// A lookup of \p n int8 codes through a table: the library's byte
/// shuffles, or with \p plain the loop a code generator makes of it.
void lookupI8(benchmark::State &state, dim_t n, bool plain) {
  std::vector<int8_t> in = int8Codes(n), out(n), table = int8Codes(256);
  for (auto _ : state) {
    if (plain) {
      for (dim_t i = 0; i < n; ++i)
        out[i] = table[int32_t(in[i]) + 128];
    } else {
      libjit_lookup_i8(out.data(), in.data(), table.data(), n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

/// The \p k largest of each of \p rows rows of \p n floats.
void topK(benchmark::State &state, dim_t rows, dim_t n, dim_t k) {
  std::vector<float> in(size_t(rows) * n), values(size_t(rows) * k);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = float((i * 7919) % 1009) * 0.25f;
  std::vector<int64_t> indices(size_t(rows) * k);
  std::vector<int64_t> scratch(size_t(2) * n);
  for (auto _ : state)
    libjit_topk_f_u(values.data(), indices.data(), in.data(), scratch.data(),
                    k, n, rows * n);
  state.SetItemsProcessed(int64_t(state.iterations()) * in.size());
}

/// The weighted sums of \p segments segments of \p perSegment lookups each
/// into a table of \p rows fused 8-bit rows of \p columns (a recommender's
/// embedding bags).
void fusedRowwiseSums(benchmark::State &state, dim_t rows, dim_t columns,
                      dim_t segments, dim_t perSegment) {
  const dim_t inLine = columns + 8, lookups = segments * perSegment;
  std::vector<uint8_t> data(size_t(rows) * inLine);
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t c = 0; c < columns; ++c)
      data[size_t(r) * inLine + c] = uint8_t((r * 131 + c * 17) % 256);
    const float so[2] = {0.01f * float(r % 7 + 1), -1.0f + 0.1f * float(r % 5)};
    std::memcpy(&data[size_t(r) * inLine + columns], so, sizeof(so));
  }
  std::vector<float> weights(lookups), out(size_t(segments) * columns);
  std::vector<int32_t> indices(lookups), lengths(segments, int32_t(perSegment));
  for (dim_t i = 0; i < lookups; ++i) {
    weights[i] = 0.5f + 0.001f * float(i % 97);
    indices[i] = int32_t((i * 7919) % rows);
  }
  for (auto _ : state)
    libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
        out.data(), data.data(), weights.data(), indices.data(), lengths.data(),
        segments, inLine, columns, lookups, rows);
  state.SetItemsProcessed(int64_t(state.iterations()) * lookups * columns);
}

} // namespace

// The prebuilt copies of the transposes, of the level of this build's
// library.
#if LIBJIT_VECTOR_FLOATS == 16
#define LIBJIT_BENCH_TRANSPOSE(suffix) tarq_x86_64_v4_libjit_transpose_##suffix
#else
#define LIBJIT_BENCH_TRANSPOSE(suffix) tarq_x86_64_v3_libjit_transpose_##suffix
#endif
extern "C" {
void LIBJIT_BENCH_TRANSPOSE(i8)(const int8_t *, int8_t *, const dim_t *,
                                const dim_t *, const dim_t *, dim_t);
void LIBJIT_BENCH_TRANSPOSE(f)(const float *, float *, const dim_t *,
                               const dim_t *, const dim_t *, dim_t);
}

namespace {

/// A 1 x 112 x 112 x 96 tensor of \p T from NHWC to NCHW, or back when
/// \p toNHWC.
template <typename T>
void transposeActivation(benchmark::State &state, bool toNHWC) {
  const dim_t nhwc[4] = {1, 112, 112, 96}, nchw[4] = {1, 96, 112, 112};
  const dim_t toNCHW[4] = {0, 3, 1, 2}, toNHWCShuffle[4] = {0, 2, 3, 1};
  const dim_t *idim = toNHWC ? nchw : nhwc, *odim = toNHWC ? nhwc : nchw;
  const dim_t *shuffle = toNHWC ? toNHWCShuffle : toNCHW;
  const size_t n = size_t(112) * 112 * 96;
  std::vector<T> in(n), out(n);
  for (size_t i = 0; i < n; ++i)
    in[i] = T(int(i * 7919 % 251) - 125);
  for (auto _ : state) {
    if constexpr (sizeof(T) == 1)
      LIBJIT_BENCH_TRANSPOSE(i8)(in.data(), out.data(), idim, odim, shuffle, 4);
    else
      LIBJIT_BENCH_TRANSPOSE(f)(in.data(), out.data(), idim, odim, shuffle, 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n * sizeof(T));
}

} // namespace

#ifndef LIBJIT_BENCH_I8_FORM
#define LIBJIT_BENCH_I8_FORM "256-bit vpmaddwd"
#endif

int main(int argc, char **argv) {
#ifdef LIBJIT_BENCH_NEEDS
  __builtin_cpu_init();
  if (!__builtin_cpu_supports(LIBJIT_BENCH_NEEDS)) {
    std::fprintf(stderr, "this host lacks %s: the %s kernels do not run\n",
                 LIBJIT_BENCH_NEEDS, LIBJIT_BENCH_I8_FORM);
    return 0;
  }
#endif
  benchmark::AddCustomContext("int8 kernels", LIBJIT_BENCH_I8_FORM);
  registerNetwork("resnet18", resnet18);
  registerNetwork("mobilenetv2", mobilenetV2);
  benchmark::RegisterBenchmark("mobilenetv2/classifier_1x1_1280to1000/int8_r16",
                               runInt8Layer, &kClassifier1x1, false, true,
                               false)
      ->Unit(benchmark::kMicrosecond);
  registerNetwork("squeezenet11", squeezenet11);
  registerNetwork("efficientnetb0", efficientnetB0);
  registerNetwork("shufflenetv2", shufflenetV2);
  registerNetwork("convnexttiny", convnextTiny);
  registerDKKC8Layers();
  registerInt8Layers();
  registerPeaks();
  benchmark::RegisterBenchmark("resnet18/maxpool_3x3s2_112_64", maxPoolResNet)
      ->Unit(benchmark::kMicrosecond);
  // MobileNetV2's widest activations, 112 x 112 x 96.
  benchmark::RegisterBenchmark("int8/lookup_1204224", lookupI8, 1204224,
                               false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("int8/lookup_1204224/plain", lookupI8, 1204224,
                               true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("int8/avgpool_3x3s1_28_256", avgPoolI8, 28,
                               256, 3, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("int8/avgpool_global_7_1280", avgPoolI8, 7,
                               1280, 7, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("int8/reduceadd_49_1280", reduceAddI8, 1, 49,
                               1280)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("int8/reduceadd_rows_512x64", reduceAddI8, 512,
                               64, 1)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("topk/k1_64x1000", topK, 64, 1000, 1)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("topk/k5_64x1000", topK, 64, 1000, 5)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("fused/slws_100000x64_256x40", fusedRowwiseSums,
                               100000, 64, 256, 40)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("fused/slws_1000x128_64x20", fusedRowwiseSums,
                               1000, 128, 64, 20)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("transpose/int8/nhwc_to_nchw_112x112x96",
                               transposeActivation<int8_t>, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("transpose/int8/nchw_to_nhwc_112x112x96",
                               transposeActivation<int8_t>, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("transpose/float/nhwc_to_nchw_112x112x96",
                               transposeActivation<float>, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("transpose/float/nchw_to_nhwc_112x112x96",
                               transposeActivation<float>, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
