// Convolution kernels of the kernel library against naive loops. The same
// source tests the library built for 256-bit vectors (LibjitTests) and the
// one built for 512-bit vectors (LibjitConv512Tests, compiled with
// LIBJIT_VECTOR_FLOATS=16), which skips as a whole on a host without
// AVX-512 (Vectors512Environment.cpp).

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

using namespace tarq::libjit_test;

namespace {

struct ConvCase {
  const char *name;
  dim_t N, H, W, C, OC;
  dim_t kH, kW, sH, sW;
  dim_t pT, pL, pB, pR;
  dim_t dH, dW, group;

  dim_t OH() const { return (H + pT + pB - dH * (kH - 1) - 1) / sH + 1; }
  dim_t OW() const { return (W + pL + pR - dW * (kW - 1) - 1) / sW + 1; }
  dim_t inCperG() const { return C / group; }
  dim_t outCperG() const { return OC / group; }
};

std::string caseName(const testing::TestParamInfo<ConvCase> &info) {
  return info.param.name;
}

/// out[n][x][y][d] = bias[d] + sum over taps inside the input and the
/// group's channels of filter[d][fx][fy][c] * in[n][ix][iy][g * Cg + c],
/// with the standard [OC, kH, kW, C / group] filter.
std::vector<RefSum> referenceConv(const ConvCase &k,
                                  const std::vector<float> &in,
                                  const std::vector<float> &filter,
                                  const std::vector<float> &bias) {
  dim_t OH = k.OH(), OW = k.OW(), Cg = k.inCperG(), OCg = k.outCperG();
  std::vector<RefSum> out(k.N * OH * OW * k.OC);
  for (dim_t n = 0; n < k.N; n++)
    for (dim_t x = 0; x < OH; x++)
      for (dim_t y = 0; y < OW; y++)
        for (dim_t d = 0; d < k.OC; d++) {
          RefSum &s = out[((n * OH + x) * OW + y) * k.OC + d];
          s.add(bias[d]);
          dim_t g = d / OCg;
          for (dim_t fx = 0; fx < k.kH; fx++)
            for (dim_t fy = 0; fy < k.kW; fy++) {
              long ix = long(x * k.sH) - long(k.pT) + long(fx * k.dH);
              long iy = long(y * k.sW) - long(k.pL) + long(fy * k.dW);
              if (ix < 0 || iy < 0 || ix >= long(k.H) || iy >= long(k.W))
                continue;
              for (dim_t c = 0; c < Cg; c++)
                s.add(double(filter[((d * k.kH + fx) * k.kW + fy) * Cg + c]) *
                      in[((n * k.H + ix) * k.W + iy) * k.C + g * Cg + c]);
            }
        }
  return out;
}

struct ConvBuffers {
  std::vector<float> in, filter, bias, out;
  dim_t outDims[4], inDims[4], filterDims[4], biasDims[1];
  dim_t kernels[2], strides[2], pads[4], dilation[2];

  explicit ConvBuffers(const ConvCase &k, uint32_t seed) {
    in = randomFloats(k.N * k.H * k.W * k.C, seed);
    filter = randomFloats(k.OC * k.kH * k.kW * k.inCperG(), seed + 1);
    bias = randomFloats(k.OC, seed + 2);
    out.assign(k.N * k.OH() * k.OW() * k.OC, -777.0f);
    dim_t od[4] = {k.N, k.OH(), k.OW(), k.OC};
    dim_t id[4] = {k.N, k.H, k.W, k.C};
    dim_t fd[4] = {k.OC, k.kH, k.kW, k.inCperG()};
    for (int i = 0; i < 4; i++) {
      outDims[i] = od[i];
      inDims[i] = id[i];
      filterDims[i] = fd[i];
    }
    biasDims[0] = k.OC;
    kernels[0] = k.kH;
    kernels[1] = k.kW;
    strides[0] = k.sH;
    strides[1] = k.sW;
    pads[0] = k.pT;
    pads[1] = k.pL;
    pads[2] = k.pB;
    pads[3] = k.pR;
    dilation[0] = k.dH;
    dilation[1] = k.dW;
  }
};

class FloatConvCase : public testing::TestWithParam<ConvCase> {};

class Conv2DFloat : public FloatConvCase {};

TEST_P(Conv2DFloat, MatchesNaiveLoops) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 11);
  unsigned depthUnroll = k.outCperG() % 8 == 0 ? 8 : 1;
  libjit_conv2d_f(b.out.data(), b.in.data(), b.filter.data(), b.bias.data(),
                  b.outDims, b.inDims, b.filterDims, b.biasDims, b.kernels,
                  b.strides, b.pads, k.group, depthUnroll, b.dilation, 0,
                  nullptr);
  expectAllClose(b.out, referenceConv(k, b.in, b.filter, b.bias));
}

TEST_P(Conv2DFloat, AppliesFusedReluLast) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 23);
  unsigned depthUnroll = k.outCperG() % 8 == 0 ? 8 : 1;
  libjit_conv2d_f(b.out.data(), b.in.data(), b.filter.data(), b.bias.data(),
                  b.outDims, b.inDims, b.filterDims, b.biasDims, b.kernels,
                  b.strides, b.pads, k.group, depthUnroll, b.dilation, 1,
                  nullptr);
  std::vector<RefSum> ref = referenceConv(k, b.in, b.filter, b.bias);
  for (auto &r : ref)
    if (r.value < 0)
      r.value = 0;
  expectAllClose(b.out, ref);
}

/// A Clip whose bounds cut both tails, and a LeakyRelu (applied lane by
/// lane), each once, to the finished sum.
TEST_P(Conv2DFloat, AppliesClipAndLeakyReluToTheFinishedSum) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 29);
  const std::vector<RefSum> sums = referenceConv(k, b.in, b.filter, b.bias);
  const float clip[2] = {-0.3f, 0.4f}, slope[1] = {0.125f};
  const struct {
    int32_t type;
    const float *args;
  } acts[] = {{2, clip}, {5, slope}};
  for (const auto &act : acts) {
    SCOPED_TRACE("activation " + std::to_string(act.type));
    std::fill(b.out.begin(), b.out.end(), -777.0f);
    libjit_conv2d_f(b.out.data(), b.in.data(), b.filter.data(), b.bias.data(),
                    b.outDims, b.inDims, b.filterDims, b.biasDims, b.kernels,
                    b.strides, b.pads, k.group, 1, b.dilation, act.type,
                    act.args);
    std::vector<RefSum> ref = sums;
    for (auto &r : ref) {
      if (act.type == 2) {
        r.value = std::min<double>(std::max<double>(r.value, clip[0]), clip[1]);
      } else if (r.value < 0) {
        r.value *= slope[0];
      }
    }
    expectAllClose(b.out, ref);
  }
}

// The shapes pick each path of the kernel: 1x1, padded, strided and dilated
// windows; groups; depthwise with and without a channel tail, 3x3 and
// larger windows, filters too large for the packing buffer at once (in
// chunks of channels, the last one reaching back into the one before),
// fewer channels than a vector; output channels that are not a multiple of
// the vector (a narrow last block), fewer than a vector, per group; input
// channels split into chunks; pixel counts that are not a multiple of the
// tile's rows.
const ConvCase kConvCases[] = {
    {"OneByOne", 1, 5, 7, 16, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"OneByOneBlocksOf16And8", 1, 3, 5, 13, 24, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
     1},
    {"ThreeByThreePadded", 1, 7, 7, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"Strided", 1, 9, 8, 8, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
    {"AsymmetricPads", 1, 6, 5, 8, 8, 3, 2, 1, 2, 2, 0, 1, 1, 1, 1, 1},
    {"Dilated", 1, 9, 9, 8, 16, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1},
    {"Grouped", 1, 6, 6, 16, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4},
    {"Depthwise", 1, 9, 9, 40, 40, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 40},
    {"DepthwiseRunsOfFour", 1, 6, 13, 24, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     24},
    {"DepthwiseDilatedStrided", 1, 11, 14, 48, 48, 3, 3, 2, 2, 2, 2, 2, 2, 2,
     2, 48},
    {"Depthwise3x3Stride1", 1, 7, 11, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     16},
    {"Depthwise3x3Stride2", 2, 9, 14, 24, 24, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1,
     24},
    {"Depthwise3x3Unpadded", 1, 6, 10, 8, 8, 3, 3, 1, 1, 0, 0, 0, 0, 1, 1, 8},
    {"DepthwiseChannelTail", 1, 5, 6, 13, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     13},
    {"OddOutputChannels", 1, 5, 5, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"ImageInput", 1, 16, 16, 3, 16, 7, 7, 2, 2, 3, 3, 3, 3, 1, 1, 1},
    {"ChunkedInputChannels", 1, 4, 4, 200, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1},
    {"Batch", 2, 5, 4, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"WindowLargerThanInput", 1, 2, 2, 8, 8, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1, 1},
    {"OneByOneOddChannels", 1, 6, 7, 58, 58, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"OneByOneFewOutputs", 1, 1, 1, 96, 4, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"OneByOneOddOutputsFromFewInputs", 1, 1, 1, 6, 21, 1, 1, 1, 1, 0, 0, 0,
     0, 1, 1, 1},
    {"GroupedOddChannels", 1, 5, 6, 24, 36, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
    {"GroupsNarrowerThanAVector", 1, 5, 5, 12, 12, 3, 3, 2, 2, 1, 1, 1, 1, 1,
     1, 3},
    {"ChunkedInputChannelsOddOutputs", 1, 4, 5, 200, 21, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1},
    {"Depthwise3x3OddChannels", 1, 7, 9, 58, 58, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     58},
    {"Depthwise3x3Stride2OddChannels", 1, 9, 10, 116, 116, 3, 3, 2, 2, 1, 1,
     1, 1, 1, 1, 116},
    {"Depthwise5x5Wide", 1, 7, 7, 672, 672, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1, 672},
    {"Depthwise5x5Stride2Wide", 1, 9, 8, 1152, 1152, 5, 5, 2, 2, 2, 2, 2, 2,
     1, 1, 1152},
    {"Depthwise5x5LastChunkReachesBack", 1, 5, 6, 650, 650, 5, 5, 1, 1, 2, 2,
     2, 2, 1, 1, 650},
    {"Depthwise7x7", 1, 9, 11, 384, 384, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1, 384},
    {"DepthwiseNarrowerThanAVector", 1, 6, 6, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 5},
    {"Depthwise3x3Stride2LongRows", 1, 5, 40, 16, 16, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 16},
    {"Depthwise5x5Stride2LongRows", 1, 7, 37, 24, 24, 5, 5, 2, 2, 2, 2, 2, 2,
     1, 1, 24},
    {"Depthwise7x7LongRows", 1, 5, 27, 32, 32, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1,
     32},
    {"Depthwise7x7Stride2LongRows", 2, 9, 41, 24, 24, 7, 7, 2, 2, 3, 3, 3, 3,
     1, 1, 24},
    {"Depthwise5x5Unpadded", 1, 8, 21, 16, 16, 5, 5, 1, 1, 0, 0, 0, 0, 1, 1,
     16},
    // The 3x3 stride-2 path at its edges: odd and even widths and heights
    // (the last window inside the input, or reaching into the bottom or
    // right padding), no leading pads with a trailing one, rows of fewer
    // outputs than one run, a last run of one output after a full one inside,
    // channels that are no multiple of either vector width, and a chunk of
    // fewer channels than a vector at the end of a wide layer.
    {"Depthwise3x3Stride2OddSizes", 1, 11, 13, 24, 24, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 24},
    {"Depthwise3x3Stride2EvenSizes", 1, 8, 14, 24, 24, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 24},
    {"Depthwise3x3Stride2UnpaddedOdd", 1, 9, 15, 16, 16, 3, 3, 2, 2, 0, 0, 0,
     0, 1, 1, 16},
    {"Depthwise3x3Stride2UnpaddedEven", 1, 10, 16, 16, 16, 3, 3, 2, 2, 0, 0, 0,
     0, 1, 1, 16},
    {"Depthwise3x3Stride2TrailingPadOnly", 1, 12, 12, 32, 32, 3, 3, 2, 2, 0, 0,
     1, 1, 1, 1, 32},
    {"Depthwise3x3Stride2ShortRows", 2, 5, 5, 16, 16, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 16},
    {"Depthwise3x3Stride2LastRunOfOne", 1, 7, 17, 16, 16, 3, 3, 2, 2, 1, 1, 1,
     1, 1, 1, 16},
    {"Depthwise3x3Stride2ChannelTail", 1, 9, 18, 19, 19, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 19},
    {"Depthwise3x3Stride2FewerChannelsThanWideVector", 1, 9, 11, 11, 11, 3, 3,
     2, 2, 1, 1, 1, 1, 1, 1, 11},
    {"Depthwise3x3Stride2LastChunkReachesBack", 1, 5, 9, 1830, 1830, 3, 3, 2,
     2, 1, 1, 1, 1, 1, 1, 1830},
    {"Depthwise3x3Stride1LastChunkReachesBack", 1, 5, 6, 1830, 1830, 3, 3, 1,
     1, 1, 1, 1, 1, 1, 1, 1830},
    // The 1 x 1 path (a scale per channel): a batch, channels that end in a
    // vector reaching back, and a chunk reaching back in a layer too wide
    // for one.
    {"Depthwise1x1", 2, 3, 5, 32, 32, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 32},
    {"Depthwise1x1ChannelTail", 1, 4, 3, 19, 19, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
     19},
    {"Depthwise1x1LastChunkReachesBack", 1, 2, 3, 16390, 16390, 1, 1, 1, 1, 0,
     0, 0, 0, 1, 1, 16390},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Conv2DFloat, testing::ValuesIn(kConvCases),
                         caseName);

/// Blocks of a DKKC8 filter: whole blocks of kVL channels per group.
dim_t dkkc8Blocks(const ConvCase &k) {
  return k.group * ((k.outCperG() + kVL - 1) / kVL);
}

/// The DKKC8 layout: new[b][h][w][c][l] = filter[d][h][w][c] for output
/// channel d = g * OCg + j of group g, with b = g * (blocks per group) +
/// j / kVL and l = j % kVL; the lanes past a group's channels are zero.
std::vector<float> toDKKC8(const ConvCase &k, const std::vector<float> &f) {
  const dim_t Cg = k.inCperG(), OCg = k.outCperG();
  const dim_t perGroup = (OCg + kVL - 1) / kVL;
  std::vector<float> out(dkkc8Blocks(k) * k.kH * k.kW * Cg * kVL, 0.0f);
  for (dim_t d = 0; d < k.OC; d++) {
    const dim_t g = d / OCg, j = d % OCg, blk = g * perGroup + j / kVL;
    for (dim_t h = 0; h < k.kH; h++)
      for (dim_t w = 0; w < k.kW; w++)
        for (dim_t c = 0; c < Cg; c++)
          out[(((blk * k.kH + h) * k.kW + w) * Cg + c) * kVL + j % kVL] =
              f[((d * k.kH + h) * k.kW + w) * Cg + c];
  }
  return out;
}

class ConvDKKC8 : public FloatConvCase {};

/// Runs \p run(actType, actArgs) into b.out with no activation, a Relu and
/// a Clip whose bounds cut both tails, and checks each result against \p sums
/// clamped the same way: each activation applies once, to the finished sum
/// (a partial sum over a chunk of the input channels must not be clipped).
template <typename Run>
void expectEveryActivation(ConvBuffers &b, const std::vector<RefSum> &sums,
                           Run run) {
  static const float clip[2] = {-0.25f, 0.5f};
  const struct {
    int32_t type;
    const float *args;
    float lo, hi;
  } acts[] = {{0, nullptr, -INFINITY, INFINITY},
              {1, nullptr, 0.0f, INFINITY},
              {2, clip, clip[0], clip[1]}};
  for (const auto &act : acts) {
    std::vector<RefSum> ref = sums;
    for (auto &r : ref)
      r.value = std::min<double>(std::max<double>(r.value, act.lo), act.hi);
    std::fill(b.out.begin(), b.out.end(), -777.0f);
    run(act.type, act.args);
    SCOPED_TRACE("activation " + std::to_string(act.type));
    expectAllClose(b.out, ref);
  }
}

TEST_P(ConvDKKC8, MatchesNaiveLoopsForBothTraversalHints) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 5);
  std::vector<float> dkkc8 = toDKKC8(k, b.filter);
  dim_t fdims[5] = {dkkc8Blocks(k), k.kH, k.kW, k.inCperG(), kVL};
  const std::vector<RefSum> sums = referenceConv(k, b.in, b.filter, b.bias);
  // The hints the code generator passes for few and for many input
  // channels.
  const unsigned hints[2][4] = {{1, 8, 1, 1}, {0, 2, 5, 8}};
  for (const auto &h : hints) {
    SCOPED_TRACE("hints " + std::to_string(h[0]));
    expectEveryActivation(b, sums, [&](int32_t type, const float *args) {
      libjit_convDKKC8_f(b.out.data(), b.in.data(), dkkc8.data(),
                         b.bias.data(), b.outDims, b.inDims, fdims,
                         b.biasDims, b.kernels, b.strides, b.pads, k.group,
                         h[0], h[1], h[2], h[3], type, args);
    });
  }
}

// A NaN input reaches every sum whose window covers it, and Relu and Clip
// keep it NaN in the vector kernels (they made it 0 and the lower bound);
// every other sum is clamped as the rule says.
TEST_P(ConvDKKC8, ReluAndClipKeepANaNSum) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 23);
  b.in[b.in.size() / 2] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> dkkc8 = toDKKC8(k, b.filter);
  dim_t fdims[5] = {dkkc8Blocks(k), k.kH, k.kW, k.inCperG(), kVL};
  const unsigned hints[2][4] = {{1, 8, 1, 1}, {0, 2, 5, 8}};
  static const float clip[2] = {-0.25f, 0.5f};
  for (const auto &h : hints) {
    auto run = [&](int32_t type, const float *args) {
      std::fill(b.out.begin(), b.out.end(), -777.0f);
      libjit_convDKKC8_f(b.out.data(), b.in.data(), dkkc8.data(),
                         b.bias.data(), b.outDims, b.inDims, fdims,
                         b.biasDims, b.kernels, b.strides, b.pads, k.group,
                         h[0], h[1], h[2], h[3], type, args);
      return b.out;
    };
    const std::vector<float> plain = run(0, nullptr);
    const struct {
      int32_t type;
      const float *args;
      float lo, hi;
    } acts[] = {{1, nullptr, 0.0f, INFINITY}, {2, clip, clip[0], clip[1]}};
    for (const auto &act : acts) {
      SCOPED_TRACE("hints " + std::to_string(h[0]) + " activation " +
                   std::to_string(act.type));
      const std::vector<float> got = run(act.type, act.args);
      size_t nans = 0;
      for (size_t i = 0; i < got.size(); i++) {
        if (std::isnan(plain[i])) {
          nans++;
          EXPECT_TRUE(std::isnan(got[i])) << "output " << i << ": " << got[i];
          continue;
        }
        const float want =
            plain[i] < act.lo ? act.lo : (plain[i] > act.hi ? act.hi : plain[i]);
        EXPECT_FLOAT_EQ(got[i], want) << "output " << i;
      }
      EXPECT_GT(nans, 0u);
    }
  }
}

const ConvCase kDKKC8Cases[] = {
    {"ImageInput", 1, 20, 18, 3, 64, 7, 7, 2, 2, 3, 3, 3, 3, 1, 1, 1},
    {"ThreeByThreePadded", 1, 7, 7, 64, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"OneByOneStrided", 1, 8, 8, 16, 64, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1, 1},
    {"StridedPadded", 1, 9, 9, 24, 128, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
    {"TwoGroups", 1, 6, 5, 16, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
    {"NoPadding", 1, 16, 16, 8, 64, 1, 3, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"ChannelsBeyondZeroRow", 1, 2, 3, 5000, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
     1},
    {"Batch", 3, 4, 4, 8, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"OddOutputChannels", 1, 6, 7, 24, 58, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"FewOutputChannels", 1, 5, 5, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"OddOutputsPadded", 1, 6, 6, 16, 21, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"TwoGroupsOfOneBlock", 1, 5, 6, 8, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
    {"ChannelsBeyondZeroRowOddOutputs", 1, 2, 3, 5000, 20, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1},
    // Pointwise layers: pixel counts that leave a partial group of pixels,
    // one vector of outputs, and a batch.
    {"PointwiseBatch", 2, 5, 7, 32, 80, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"PointwiseOneVector", 1, 7, 9, 32, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ConvDKKC8, testing::ValuesIn(kDKKC8Cases),
                         caseName);

/// The DKKC8 kernel's blocking arguments: the traversal (pixel first or
/// filter first), vectors per depth strip, output columns per block of the
/// filter-first traversal, strips per visit of a (pixel, tap) pair.
struct DKKC8Blocking {
  unsigned pixelScanFirst, numDepthRegs, sizeGroupY, depthStrips;
};

struct TraversalCase {
  ConvCase conv;
  DKKC8Blocking blocking;
};

std::string traversalName(const testing::TestParamInfo<TraversalCase> &info) {
  return info.param.conv.name;
}

/// Floats past the output that the kernel must leave alone.
constexpr size_t kGuardFloats = 4 * kVL;
constexpr float kGuardValue = -12345.0f;

/// Runs the DKKC8 kernel over b's input, filter and bias into b.out (first
/// filled with -777) with the blocking and activation given, and checks
/// that it writes nothing past the output.
void runDKKC8(ConvBuffers &b, const ConvCase &k,
              const std::vector<float> &dkkc8, const DKKC8Blocking &blk,
              int32_t actType, const float *actArgs) {
  dim_t fdims[5] = {dkkc8Blocks(k), k.kH, k.kW, k.inCperG(), kVL};
  std::vector<float> out(b.out.size() + kGuardFloats, kGuardValue);
  std::fill(out.begin(), out.begin() + b.out.size(), -777.0f);
  libjit_convDKKC8_f(out.data(), b.in.data(), dkkc8.data(), b.bias.data(),
                     b.outDims, b.inDims, fdims, b.biasDims, b.kernels,
                     b.strides, b.pads, k.group, blk.pixelScanFirst,
                     blk.numDepthRegs, blk.sizeGroupY, blk.depthStrips, actType,
                     actArgs);
  for (size_t i = b.out.size(); i < out.size(); i++)
    ASSERT_EQ(out[i], kGuardValue) << "written past the output at " << i;
  std::copy(out.begin(), out.begin() + b.out.size(), b.out.begin());
}

class DKKC8Traversal : public testing::TestWithParam<TraversalCase> {};

TEST_P(DKKC8Traversal, MatchesNaiveLoopsWithEveryActivation) {
  const ConvCase &k = GetParam().conv;
  ConvBuffers b(k, 17);
  const std::vector<float> dkkc8 = toDKKC8(k, b.filter);
  const std::vector<RefSum> sums = referenceConv(k, b.in, b.filter, b.bias);
  expectEveryActivation(b, sums, [&](int32_t type, const float *args) {
    runDKKC8(b, k, dkkc8, GetParam().blocking, type, args);
  });
}

/// Both traversals add the same products to the bias; pixel first keeps
/// one running sum per output, filter first adds one partial sum per tap,
/// so they agree up to the float reassociation that the library allows:
/// within twice the bound each has against the exact sum
/// (2 * (2e-5 * sum of |terms| + 1e-6)).
TEST_P(DKKC8Traversal, PixelFirstAndFilterFirstAgree) {
  const ConvCase &k = GetParam().conv;
  ConvBuffers b(k, 19);
  const std::vector<float> dkkc8 = toDKKC8(k, b.filter);
  const std::vector<RefSum> sums = referenceConv(k, b.in, b.filter, b.bias);
  DKKC8Blocking blk = GetParam().blocking;
  std::vector<float> results[2];
  for (unsigned pixelFirst : {0u, 1u}) {
    blk.pixelScanFirst = pixelFirst;
    runDKKC8(b, k, dkkc8, blk, 0, nullptr);
    results[pixelFirst] = b.out;
  }
  for (size_t i = 0; i < sums.size(); i++)
    ASSERT_NEAR(results[0][i], results[1][i],
                2 * (2e-5 * sums[i].magnitude + 1e-6))
        << "element " << i;
}

constexpr dim_t V = kVL;

// Shapes are {N, H, W, C, OC, kH, kW, sH, sW, pT, pL, pB, pR, dH, dW,
// group}; the blocking follows. Filter first passes over the taps only with
// more than 64 input channels per group and more than four taps; the rows
// for its groups, tails and row blocks have 72 or more.
const TraversalCase kTraversalCases[] = {
    // W' = 14 in groups of 5: groups at columns 0 and 5 (column 10's group
    // would reach column 14, past the row), the tail computes 10 to 13.
    {{"TailAfterTwoGroups", 1, 5, 16, 72, 2 * V, 3, 3, 1, 1, 0, 0, 0, 0, 1, 1,
      1},
     {0, 2, 5, 1}},
    // Columns whose input column is left of the input are skipped one at
    // a time: a group starts at the first column inside.
    {{"LeftPaddingSkippedColumnByColumn", 1, 6, 12, 72, 2 * V, 3, 3, 1, 1, 2, 2,
      2, 2, 1, 1, 1},
     {0, 2, 5, 1}},
    {{"LeftPaddingStrided", 1, 7, 20, 72, 2 * V, 3, 5, 2, 2, 1, 3, 1, 3, 1, 1,
      1},
     {0, 2, 5, 1}},
    // Eight strips of one or two vectors, three vectors per group: the
    // strips stop at the group's end, the last one short.
    {{"StripsPastTheGroupEnd", 1, 5, 7, 144, 6 * V, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
      2},
     {0, 1, 5, 8}},
    {{"StripsPastTheGroupEndHalfAStrip", 1, 5, 7, 144, 6 * V, 3, 3, 1, 1, 1, 1, 1,
      1, 1, 1, 2},
     {0, 2, 5, 8}},
    {{"StripsPastTheGroupEndPixelFirst", 1, 5, 7, 8, 6 * V, 3, 3, 1, 1, 1, 1, 1,
      1, 1, 1, 2},
     {1, 2, 1, 8}},
    // One group whose last vector is partly padding.
    {{"StripsEndInAPartialVector", 1, 4, 13, 76, 2 * V + 3, 3, 3, 1, 1, 1, 1, 1,
      1, 1, 1, 1},
     {0, 2, 5, 2}},
    {{"BatchOfGroups", 2, 5, 9, 160, 4 * V, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
     {0, 2, 5, 2}},
    // Pixel first over few input channels, the span's filter packed.
    {{"PixelFirstImage", 1, 12, 11, 3, 4 * V, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
     {1, 8, 1, 1}},
    // ... read in place: too large for the packing buffer.
    {{"PixelFirstFilterTooLargeToPack", 1, 9, 8, 15, 8 * V, 7, 7, 2, 2, 3, 3, 3,
      3, 1, 1, 1},
     {1, 8, 1, 1}},
    // ... two strips of eight vectors in three tiles, the last vector
    // partly padding.
    {{"PixelFirstSeveralTiles", 1, 6, 7, 4, 16 * V + 3, 3, 3, 1, 1, 1, 1, 1, 1,
      1, 1, 1},
     {1, 8, 1, 2}},
    // ... with groups, whose input channels are not one run.
    {{"PixelFirstGroups", 2, 6, 6, 8, 4 * V, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
     {1, 8, 1, 1}},
    // Blocks wider than one register tile, and wider than the row.
    {{"GroupsWiderThanATile", 1, 4, 23, 80, 2 * V, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
      1},
     {0, 2, 8, 1}},
    {{"GroupWiderThanTheRow", 1, 4, 9, 80, 2 * V, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
      1},
     {0, 2, 20, 1}},
    // Outputs with no tap inside the input: the bias, activated.
    {{"PadsWiderThanTheWindow", 1, 3, 3, 72, 2 * V, 3, 3, 1, 1, 3, 3, 3, 3, 1, 1,
      1},
     {0, 2, 5, 1}},
    // The last tap of the bottom rows and right columns in the padding.
    {{"LastTapInThePadding", 1, 6, 13, 72, 2 * V, 3, 3, 1, 1, 0, 0, 2, 2, 1, 1,
      1},
     {0, 2, 5, 1}},
    {{"OneByOneStrided", 1, 9, 17, 24, 4 * V, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1, 1},
     {0, 2, 5, 2}},
    {{"LongChannelRuns", 1, 3, 11, 600, 2 * V, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
     {0, 2, 5, 1}},
    // Partial sums too large to stay in the cache over all taps: the taps
    // pass over blocks of rows, tails and activation crossing the blocks'
    // edges, the last rows' last taps in the padding.
    {{"RowBlocks", 1, 26, 27, 72, 16 * V, 3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 1},
     {0, 2, 5, 8}},
    // The layer kinds of networks, with the code generator's blocking.
    // First layers, pixel first: the columns whose taps lie inside the
    // input in tiles of several pixels (13, 15 and 10 of them: a partial
    // tile after whole ones, or a partial tile alone), rows partly in the
    // padding, 20 output channels (a partial last vector).
    {{"ElevenByElevenStrideFourImage", 1, 23, 63, 3, 20, 11, 11, 4, 4, 2, 2, 2,
      2, 1, 1, 1},
     {1, 8, 1, 1}},
    {{"SevenBySevenStrideTwoImage", 1, 20, 37, 3, 64, 7, 7, 2, 2, 3, 3, 3, 3, 1,
      1, 1},
     {1, 8, 1, 1}},
    {{"ThreeByThreeStrideTwoThreeToSixteen", 1, 17, 23, 3, 16, 3, 3, 2, 2, 1, 1,
      1, 1, 1, 1, 1},
     {1, 8, 1, 1}},
    // Groups of eight channels: filter first by the total channel count,
    // a group's few channels keep their sums in registers over all taps.
    {{"GroupsOfEight", 1, 7, 15, 40, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 5},
     {0, 2, 5, 1}},
    {{"GroupsOfEightStrided", 1, 9, 14, 64, 64, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1,
      8},
     {0, 2, 5, 1}},
    // Groups of 16, 32 and 64 channels (ResNeXt's), and of 72: filter
    // first keeps the sums of groups up to 64 channels in registers over
    // all taps, and passes over the taps beyond.
    {{"GroupsOfSixteen", 1, 7, 9, 64, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4},
     {0, 2, 5, 1}},
    {{"GroupsOfThirtyTwoStrided", 1, 9, 8, 128, 128, 3, 3, 2, 2, 1, 1, 1, 1,
      1, 1, 4},
     {0, 2, 5, 1}},
    {{"GroupsOfSixtyFour", 1, 5, 6, 128, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2},
     {0, 2, 5, 1}},
    {{"GroupsOfSeventyTwo", 1, 5, 6, 144, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
      2},
     {0, 2, 5, 1}},
    // Four taps (ConvNeXt's 2x2 downsampling): sums in registers over the
    // taps, as with one.
    {{"TwoByTwoStrideTwo", 1, 10, 14, 96, 3 * V, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1,
      1},
     {0, 2, 5, 4}},
    // Pointwise, one run of pixels across rows: 143 pixels, a chunk of 48
    // and the rest, tiles of uneven widths; 8 channels, one partial vector
    // at 16 lanes.
    {{"PointwiseEightToEight", 1, 11, 13, 8, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
      1},
     {1, 8, 1, 1}},
    // ... filter first, in two spans of 16 and 8 channels.
    {{"PointwiseNinetySixToTwentyFour", 1, 5, 9, 96, 24, 1, 1, 1, 1, 0, 0, 0, 0,
      1, 1, 1},
     {0, 2, 5, 1}},
    // Windows of a 1-channel signal: 257 outputs, a span of 32 vectors and
    // one of a single channel; with padding, the first and last windows
    // one pixel at a time.
    {{"OneChannelWindows", 1, 1, 300, 1, 257, 1, 40, 1, 16, 0, 0, 0, 0, 1, 1,
      1},
     {1, 8, 1, 4}},
    {{"OneChannelWindowsPadded", 1, 1, 100, 1, 257, 1, 25, 1, 10, 0, 12, 0, 12,
      1, 1, 1},
     {1, 8, 1, 4}},
    // Edge pixels whose windows are too large for copies of a wide tile's
    // pixels go one at a time, reading the span's filter packed; when it
    // does not pack, in runs of five copies; when two windows do not fit
    // the copies, one at a time over the filter in place.
    {{"EdgeWindowsTooLargeToCopy", 1, 1, 1700, 1, 8, 1, 1600, 1, 20, 0, 30, 0,
      30, 1, 1, 1},
     {1, 8, 1, 1}},
    {{"EdgeWindowsInShortRunsOfCopies", 1, 14, 15, 12, 24, 11, 11, 2, 2, 5, 5,
      5, 5, 1, 1, 1},
     {1, 8, 1, 1}},
    {{"EdgeWindowsTooLargeToCopyOrPack", 1, 13, 13, 40, 24, 11, 11, 2, 2, 5, 5,
      5, 5, 1, 1, 1},
     {1, 8, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DKKC8Traversal,
                         testing::ValuesIn(kTraversalCases), traversalName);

/// The Winograd form F(2x2, 3x3) of a 3x3 filter in DKKC8 blocks of 16
/// taps: new[b][t][c][l], for output channel d = b * kVL + l and g its 3x3
/// taps over input channel c, is (G g G^T)[i][j] at tap t = 4 * i + j, with
/// G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1].
std::vector<float> toWinograd(const ConvCase &k, const std::vector<float> &f) {
  const double G[4][3] = {
      {1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  std::vector<float> out(dkkc8Blocks(k) * 16 * k.C * kVL, 0.0f);
  auto at = [&](dim_t d, int t, dim_t c) -> float & {
    return out[(((d / kVL) * 16 + t) * k.C + c) * kVL + d % kVL];
  };
  for (dim_t d = 0; d < k.OC; d++)
    for (dim_t c = 0; c < k.C; c++) {
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          double v = 0;
          for (int h = 0; h < 3; h++)
            for (int w = 0; w < 3; w++)
              v += G[i][h] * f[((d * 3 + h) * 3 + w) * k.C + c] * G[j][w];
          at(d, i * 4 + j, c) = float(v);
        }
    }
  return out;
}

class ConvWinograd : public FloatConvCase {};

TEST_P(ConvWinograd, MatchesNaiveLoops) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 11);
  std::vector<float> wino = toWinograd(k, b.filter);
  dim_t fdims[5] = {dkkc8Blocks(k), 4, 4, k.C, kVL};
  const std::vector<RefSum> sums = referenceConv(k, b.in, b.filter, b.bias);
  expectEveryActivation(b, sums, [&](int32_t type, const float *args) {
    libjit_convDKKC8_f(b.out.data(), b.in.data(), wino.data(), b.bias.data(),
                       b.outDims, b.inDims, fdims, b.biasDims, b.kernels,
                       b.strides, b.pads, 1, 0, 2, 5, 8, type, args);
  });
}

// Odd output sizes (and one pixel) leave tiles half outside the output;
// pads other than one shift the tiles against the input; channel counts no
// multiple of a vector leave partial vectors; 256 input channels over
// 28 x 28 outputs take several blocks of tiles, each output channel group a
// pass.
const ConvCase kWinogradCases[] = {
    {"EvenPadded", 1, 8, 8, 16, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"OddOutputs", 1, 7, 9, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"NoPadding", 1, 9, 6, 16, 48, 3, 3, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"UnevenPads", 1, 6, 7, 24, 40, 3, 3, 1, 1, 2, 0, 1, 2, 1, 1, 1},
    {"PartialVectors", 1, 5, 5, 21, 19, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"Batch", 3, 4, 6, 16, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"OnePixel", 1, 1, 1, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"TileBlocksAndPasses", 1, 28, 28, 256, 160, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 1},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ConvWinograd,
                         testing::ValuesIn(kWinogradCases), caseName);

//===----------------------------------------------------------------------===//
// Quantized convolutions: bit for bit.
//===----------------------------------------------------------------------===//

struct QuantParams {
  int32_t outOffset, inOffset, filterOffset, biasOffset;
  int32_t biasPre, biasPost, biasScale, outPre, outPost, outScale;
};

/// The tensor-wide int8 convolution, straight from its definition: the
/// bias term and the output rounded halves away from zero, the offset
/// inside the rounding.
std::vector<int8_t> referenceQuantizedConv(const ConvCase &k,
                                           const std::vector<int8_t> &in,
                                           const std::vector<int8_t> &filter,
                                           const std::vector<int32_t> &bias,
                                           const QuantParams &q) {
  dim_t OH = k.OH(), OW = k.OW(), Cg = k.inCperG(), OCg = k.outCperG();
  std::vector<int8_t> out(k.N * OH * OW * k.OC);
  for (dim_t n = 0; n < k.N; n++)
    for (dim_t x = 0; x < OH; x++)
      for (dim_t y = 0; y < OW; y++)
        for (dim_t d = 0; d < k.OC; d++) {
          int32_t acc = refScaleAwayOffsetInside(bias[d] - q.biasOffset,
                                                 q.biasPre, q.biasPost,
                                                 q.biasScale, 0);
          dim_t g = d / OCg;
          for (dim_t fx = 0; fx < k.kH; fx++)
            for (dim_t fy = 0; fy < k.kW; fy++) {
              long ix = long(x * k.sH) - long(k.pT) + long(fx * k.dH);
              long iy = long(y * k.sW) - long(k.pL) + long(fy * k.dW);
              if (ix < 0 || iy < 0 || ix >= long(k.H) || iy >= long(k.W))
                continue;
              for (dim_t c = 0; c < Cg; c++)
                acc += (filter[((d * k.kH + fx) * k.kW + fy) * Cg + c] -
                        q.filterOffset) *
                       (in[((n * k.H + ix) * k.W + iy) * k.C + g * Cg + c] -
                        q.inOffset);
            }
          out[((n * OH + x) * OW + y) * k.OC + d] =
              refClip(refScaleAwayOffsetInside(acc, q.outPre, q.outPost,
                                               q.outScale, q.outOffset));
        }
  return out;
}

class Conv2DQuantized : public testing::TestWithParam<ConvCase> {};

TEST_P(Conv2DQuantized, MatchesDefinitionBitForBit) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 3);
  std::vector<int8_t> in = randomInt8(b.in.size(), 31);
  std::vector<int8_t> filter = randomInt8(b.filter.size(), 37);
  std::vector<int32_t> bias(k.OC);
  for (dim_t d = 0; d < k.OC; d++)
    bias[d] = int32_t(d * 977) - 3000;
  std::vector<int8_t> out(b.out.size(), 0x55);
  // A rescale small enough to land mostly inside int8 and some saturating.
  QuantParams q = {-3, 5, -2, 7, 0, 1, 1, 1, 12, 45};
  libjit_conv2d_i8_i32(out.data(), in.data(), filter.data(), bias.data(),
                       b.outDims, b.inDims, b.filterDims, b.biasDims,
                       b.kernels, b.strides, b.pads, k.group, q.outOffset,
                       q.inOffset, q.filterOffset, q.biasOffset, q.biasPre,
                       q.biasPost, q.biasScale, q.outPre, q.outPost,
                       q.outScale, 1, b.dilation, 0, nullptr);
  std::vector<int8_t> ref = referenceQuantizedConv(k, in, filter, bias, q);
  EXPECT_EQ(out, ref);
  bool saturated = false;
  for (int8_t v : ref)
    saturated |= v == 127 || v == -128;
  EXPECT_TRUE(saturated) << "the case should reach the int8 limits";
}

TEST_P(Conv2DQuantized, ChannelwiseWithEqualChannelsMatchesTensorWide) {
  const ConvCase &k = GetParam();
  ConvBuffers b(k, 4);
  std::vector<int8_t> in = randomInt8(b.in.size(), 41);
  std::vector<int8_t> filter = randomInt8(b.filter.size(), 43);
  std::vector<int8_t> bias8 = randomInt8(k.OC, 47);
  std::vector<int32_t> bias(bias8.begin(), bias8.end());
  QuantParams q = {4, -6, 3, 2, 0, 0, 1, 3, 9, 11};
  // Per-channel values: channel d gets its own output multiplier.
  std::vector<int32_t> fOff(k.OC, q.filterOffset), bOff(k.OC, q.biasOffset),
      bPre(k.OC, q.biasPre), bPost(k.OC, q.biasPost),
      bScale(k.OC, q.biasScale), oPre(k.OC, q.outPre), oPost(k.OC, q.outPost),
      oScale(k.OC);
  for (dim_t d = 0; d < k.OC; d++)
    oScale[d] = int32_t(5 + 3 * d);
  std::vector<int8_t> out(b.out.size(), 0x55);
  libjit_channelwise_quantized_conv2d_i8_i8(
      out.data(), in.data(), filter.data(), bias8.data(), b.outDims, b.inDims,
      b.filterDims, b.biasDims, b.kernels, b.strides, b.pads, k.group,
      b.dilation, q.outOffset, q.inOffset, fOff.data(), bOff.data(),
      bPre.data(), bPost.data(), bScale.data(), oPre.data(), oPost.data(),
      oScale.data(), 0, nullptr);
  for (dim_t d = 0; d < k.OC; d++) {
    QuantParams qd = q;
    qd.outScale = oScale[d];
    std::vector<int8_t> ref = referenceQuantizedConv(k, in, filter, bias, qd);
    for (size_t i = d; i < ref.size(); i += k.OC)
      ASSERT_EQ(out[i], ref[i]) << "channel " << d << " element " << i;
  }
}

const ConvCase kQuantizedCases[] = {
    {"OneByOne", 1, 4, 5, 16, 8, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {"ThreeByThreePadded", 2, 5, 5, 6, 10, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {"StridedDilated", 1, 9, 9, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1},
    {"Grouped", 1, 5, 5, 12, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 3},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Conv2DQuantized,
                         testing::ValuesIn(kQuantizedCases), caseName);

//===----------------------------------------------------------------------===//
// Transposed convolution and the convolution gradient.
//===----------------------------------------------------------------------===//

TEST(LibjitConvTranspose, StrideTwoFootprintsOverlapAndAdd) {
  // Input 1x3x3x2, filter [OC=3][2][2][C=2], stride 2, kernel 3 would not
  // fit 2x2; use kernel 3 with stride 2: footprints overlap by one row.
  const dim_t N = 1, H = 3, W = 3, C = 2, OC = 3, k = 3, s = 2;
  const dim_t OH = (H - 1) * s + k, OW = (W - 1) * s + k;
  std::vector<float> in = randomFloats(N * H * W * C, 61);
  std::vector<float> filter = randomFloats(OC * k * k * C, 62);
  std::vector<float> bias = randomFloats(OC, 63);
  std::vector<float> out(N * OH * OW * OC, -5.0f);
  dim_t outDims[4] = {N, OH, OW, OC}, inDims[4] = {N, H, W, C};
  dim_t fDims[4] = {OC, k, k, C}, bDims[1] = {OC};
  dim_t kernels[2] = {k, k}, strides[2] = {s, s}, pads[4] = {0, 0, 0, 0};
  dim_t dilation[2] = {1, 1};
  libjit_conv_transpose_f(out.data(), in.data(), filter.data(), bias.data(),
                          outDims, inDims, fDims, bDims, kernels, strides,
                          pads, 1, dilation);
  std::vector<RefSum> ref(out.size());
  for (dim_t x = 0; x < OH; x++)
    for (dim_t y = 0; y < OW; y++)
      for (dim_t c = 0; c < OC; c++)
        ref[(x * OW + y) * OC + c].add(bias[c]);
  for (dim_t bx = 0; bx < H; bx++)
    for (dim_t by = 0; by < W; by++)
      for (dim_t d = 0; d < C; d++)
        for (dim_t kx = 0; kx < k; kx++)
          for (dim_t ky = 0; ky < k; ky++)
            for (dim_t c = 0; c < OC; c++)
              ref[((bx * s + kx) * OW + by * s + ky) * OC + c].add(
                  double(filter[((c * k + kx) * k + ky) * C + d]) *
                  in[(bx * W + by) * C + d]);
  expectAllClose(out, ref);
}

TEST(LibjitConvolutionGrad, GradientsMatchTheirSums) {
  ConvCase k = {"grad", 2, 5, 4, 4, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  ConvBuffers b(k, 71);
  std::vector<float> outG = randomFloats(b.out.size(), 72);
  std::vector<float> inG(b.in.size(), 9.0f), filterG(b.filter.size(), 9.0f),
      biasG(k.OC, 9.0f);
  libjit_convolution_grad_f(inG.data(), outG.data(), b.in.data(),
                            filterG.data(), biasG.data(), b.filter.data(),
                            b.outDims, b.inDims, b.filterDims, b.kernels,
                            b.strides, b.pads, k.group, b.dilation);
  dim_t OH = k.OH(), OW = k.OW(), Cg = k.inCperG(), OCg = k.outCperG();
  std::vector<RefSum> rIn(inG.size()), rF(filterG.size()), rB(biasG.size());
  for (dim_t n = 0; n < k.N; n++)
    for (dim_t x = 0; x < OH; x++)
      for (dim_t y = 0; y < OW; y++)
        for (dim_t d = 0; d < k.OC; d++) {
          double g = outG[((n * OH + x) * OW + y) * k.OC + d];
          rB[d].add(g);
          for (dim_t fx = 0; fx < k.kH; fx++)
            for (dim_t fy = 0; fy < k.kW; fy++) {
              long ix = long(x) - 1 + long(fx), iy = long(y) - 1 + long(fy);
              if (ix < 0 || iy < 0 || ix >= long(k.H) || iy >= long(k.W))
                continue;
              for (dim_t c = 0; c < Cg; c++) {
                size_t ii = ((n * k.H + ix) * k.W + iy) * k.C + d / OCg * Cg + c;
                size_t fi = ((d * k.kH + fx) * k.kW + fy) * Cg + c;
                rIn[ii].add(b.filter[fi] * g);
                rF[fi].add(b.in[ii] * g);
              }
            }
        }
  expectAllClose(inG, rIn);
  expectAllClose(filterG, rF);
  expectAllClose(biasG, rB);
}

} // namespace
