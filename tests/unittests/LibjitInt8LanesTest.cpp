// The requantization of the int8 multiply-add convolutions at the edges of
// its forms: layers whose multipliers, shifts, offsets and biases lie where
// a vector of output channels changes between the rescale in 32 bits (with
// or without its bounds), in 16-bit lanes and in 64 bits, tensor-wide and
// channelwise (where the lanes of one vector differ), pointwise and
// depthwise, against the scalar requantization of each exact sum, bit for
// bit. Built into the programs of LibjitMultiplyAddTest.cpp, at every width
// and form.

#include "HostFeatures.h"
#include "LibjitInt8Host.h"
#include "LibjitTestUtils.h"
#include "libjit_requantize.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

#if defined(LIBJIT_VECTOR_FLOATS) && LIBJIT_VECTOR_FLOATS == 16
constexpr dim_t kLanes = 16;
#else
constexpr dim_t kLanes = 8;
#endif

/// A layer's quantization. The output triples and the biases are cycled
/// over the channels (a tensor-wide layer takes the first triple).
struct LanesCase {
  const char *name;
  int32_t outOffset, inOffset, filterOffset;
  int32_t biasOffset, biasPre, biasPost, biasScale;
  std::vector<int32_t> outPre, outPost, outScale, bias;
  int32_t act; // 0 none, 1 Relu, 2 Clip to [clipLo, clipHi]
  int32_t clipLo, clipHi;
};

void PrintTo(const LanesCase &c, std::ostream *os) { *os << c.name; }

constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;

const LanesCase kCases[] = {
    {"UnitMultiplierAndBiasesAtTheInt32Ends", -128, 3, 0, 0, 0, 0, 1,
     {0}, {0}, {1},
     {kMax, kMin, kMax - 70000, kMin + 70000, 0, 5, -5, kMax - 1},
     0, 0, 0},
    {"Post15AtTheSixteenBitMultipliersEdge", -128, -128, 0, 0, 0, 0, 1,
     {0, 2}, {15}, {254, 255, 16384, 16385, 1},
     {0, 1000, -1000, 77777, -77777}, 0, 0, 0},
    {"Post15WithOffset127AndRelu", 127, 127, 0, 0, 0, 0, 1,
     {1}, {15}, {255, 254, 256, 16384}, {0, -3000, 3000}, 1, 0, 0},
    {"Post16", 0, 5, 2, 0, 0, 0, 1,
     {0, 3}, {16}, {300, 32767, 32768, 65535, 1},
     {0, 123456, -123456, kMax, kMin}, 0, 0, 0},
    {"Post31AndLargeMultipliers", 127, -3, 0, 0, 0, 0, 1,
     {0, 31, 5}, {31}, {kMax, 1 << 20, 1 << 30, 3},
     {kMax, kMin, 0, 99}, 2, -100, 50},
    {"PreShifts", -7, 0, 0, 0, 0, 0, 1,
     {1, 8, 16, 31}, {8}, {300}, {0, 4000, -4000, kMin}, 0, 0, 0},
    {"NegativeAndZeroMultipliers", 5, 2, -4, 0, 0, 0, 1,
     {3}, {16}, {-300, 0, -1, 300, kMin + 1}, {0, 2000, -2000}, 1, 0, 0},
    {"RescaledBiasNearTheEnds", 0, 1, 0, -9, 2, 5, 77,
     {3}, {16}, {300}, {kMax, kMin, kMax - 9, kMin + 9, 0}, 0, 0, 0},
    {"BiasWrapsWithItsOffset", -128, 0, 0, -100, 0, 0, 1,
     {0}, {4}, {1}, {kMax, kMax - 99, kMin, 0}, 0, 0, 0},
    {"ShiftsAndMultipliersMixedAcrossLanes", -128, 9, 0, 0, 0, 0, 1,
     {0, 0, 3, 31, 2}, {0, 15, 16, 31, 12}, {1, 255, 300, kMax, 7},
     {0, 50000, -50000, kMax, kMin, 17}, 1, 0, 0},
};

/// Codes of a seed, a fifth of them at each end of the range.
std::vector<int8_t> edgeCodes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t r = (seed >> 8) % 10;
    v[i] = r < 2 ? -128 : r < 4 ? 127 : int8_t(int((seed >> 12) % 256) - 128);
  }
  return v;
}

/// A layer shape: pointwise over C inputs, or depthwise 3 x 3 (C = OC).
struct Shape {
  const char *name;
  dim_t C, OC, k, H, W;
  bool depthwise;
};

class Int8Lanes
    : public testing::TestWithParam<std::tuple<LanesCase, bool, bool>> {};

TEST_P(Int8Lanes, RequantizeAsTheScalarRuleDoes) {
  if (!hostRunsTheKernels())
    GTEST_SKIP() << "the multiply-add kernels need AVX2 (AVX-512BW at 512 "
                    "bits), and VNNI in its builds";
  const LanesCase &c = std::get<0>(GetParam());
  const bool perChannel = std::get<1>(GetParam());
  const bool int8Bias = std::get<2>(GetParam());
  // Channels in whole blocks and a part block, and depthwise chunks of
  // fewer channels than a vector pair and of more.
  const Shape shapes[] = {
      {"pointwise", 24, 4 * kLanes + 5, 1, 3, 5, false},
      {"depthwise part", kLanes + 3, kLanes + 3, 3, 5, 6, true},
      {"depthwise", 2 * kLanes + 3, 2 * kLanes + 3, 3, 4, 7, true},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    const dim_t Cg = s.depthwise ? 1 : s.C, group = s.depthwise ? s.C : 1;
    const dim_t pad = s.k / 2, taps = s.k * s.k;
    const std::vector<int8_t> in = edgeCodes(size_t(s.H) * s.W * s.C, 5);
    const std::vector<int8_t> filter = edgeCodes(size_t(s.OC) * taps * Cg, 9);
    const dim_t n = perChannel ? s.OC : 1;
    std::vector<int32_t> fOff(n), bOff(n, c.biasOffset), bPre(n, c.biasPre),
        bPost(n, c.biasPost), bScale(n, c.biasScale), oPre(n), oPost(n),
        oScale(n);
    for (dim_t d = 0; d < n; d++) {
      // Symmetric weights' offsets, or one a channel.
      fOff[d] = c.filterOffset ? c.filterOffset + int32_t(d % 3) : 0;
      oPre[d] = c.outPre[d % c.outPre.size()];
      oPost[d] = c.outPost[d % c.outPost.size()];
      oScale[d] = c.outScale[d % c.outScale.size()];
    }
    std::vector<int32_t> bias(s.OC);
    std::vector<int8_t> bias8(s.OC);
    for (dim_t d = 0; d < s.OC; d++) {
      bias[d] = c.bias[d % c.bias.size()];
      bias8[d] = int8_t(bias[d] % 128 - (d % 2 ? 0 : 1));
      if (int8Bias)
        bias[d] = bias8[d];
    }
    const int32_t args[2] = {c.clipLo, c.clipHi};
    const dim_t outDims[4] = {1, s.H, s.W, s.OC}, inDims[4] = {1, s.H, s.W, s.C};
    const dim_t filterDims[4] = {s.OC, s.k, s.k, Cg}, biasDims[1] = {s.OC};
    const dim_t kernels[2] = {s.k, s.k}, strides[2] = {1, 1};
    const dim_t pads[4] = {pad, pad, pad, pad}, dilation[2] = {1, 1};
    std::vector<int8_t> out(size_t(s.H) * s.W * s.OC, 0x55);
    if (int8Bias)
      libjit_qconv2d_i8_i8(out.data(), in.data(), filter.data(), bias8.data(),
                           outDims, inDims, filterDims, biasDims, kernels,
                           strides, pads, group, dilation, c.outOffset,
                           c.inOffset, fOff.data(), bOff.data(), bPre.data(),
                           bPost.data(), bScale.data(), oPre.data(),
                           oPost.data(), oScale.data(), perChannel, c.act,
                           args, nullptr);
    else
      libjit_qconv2d_i8_i32(out.data(), in.data(), filter.data(), bias.data(),
                            outDims, inDims, filterDims, biasDims, kernels,
                            strides, pads, group, dilation, c.outOffset,
                            c.inOffset, fOff.data(), bOff.data(), bPre.data(),
                            bPost.data(), bScale.data(), oPre.data(),
                            oPost.data(), oScale.data(), perChannel, c.act,
                            args, nullptr);
    // Each output's exact sum with its bias term, saturated to int32 (no
    // sum of these layers leaves int32), rescaled, activated and clipped.
    for (dim_t x = 0; x < s.H; x++)
      for (dim_t y = 0; y < s.W; y++)
        for (dim_t d = 0; d < s.OC; d++) {
          const dim_t q = perChannel ? d : 0;
          // The bias less its offset modulo 2^32, as the interpreter forms
          // it.
          const int32_t bDiff = int32_t(uint32_t(bias[d]) - uint32_t(bOff[q]));
          int64_t acc = libjit_rq::scaleRound(bDiff, bPre[q], bPost[q],
                                                  bScale[q], 0);
          for (dim_t fx = 0; fx < s.k; fx++)
            for (dim_t fy = 0; fy < s.k; fy++) {
              const long ix = long(x + fx) - long(pad);
              const long iy = long(y + fy) - long(pad);
              if (ix < 0 || iy < 0 || ix >= long(s.H) || iy >= long(s.W))
                continue;
              for (dim_t i = 0; i < Cg; i++) {
                const dim_t ic = s.depthwise ? d : i;
                acc += (int64_t(filter[((d * s.k + fx) * s.k + fy) * Cg + i]) -
                        fOff[q]) *
                       (int64_t(in[(ix * s.W + iy) * s.C + ic]) - c.inOffset);
              }
            }
          const int64_t a = std::min<int64_t>(kMax, std::max<int64_t>(kMin, acc));
          int32_t r = libjit_rq::scaleRound(a, oPre[q], oPost[q],
                                                oScale[q], c.outOffset);
          if (c.act == 1)
            r = std::max(r, c.outOffset);
          if (c.act == 2)
            r = std::min(std::max(r, c.clipLo), c.clipHi);
          const int want = std::min(127, std::max(-128, r));
          const size_t at = (x * s.W + y) * s.OC + d;
          ASSERT_EQ(want, int(out[at]))
              << "output (" << x << ", " << y << ") of channel " << d;
        }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Int8Lanes,
    testing::Combine(testing::ValuesIn(kCases), testing::Bool(),
                     testing::Bool()),
    [](const testing::TestParamInfo<Int8Lanes::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Channelwise" : "_TensorWide") +
             (std::get<2>(info.param) ? "_Int8Bias" : "");
    });

/// A fully-connected layer's bias terms through each bias rescale, with
/// biases near the int32 ends, in whole vectors of columns and a tail.
TEST(Int8Lanes, FullyConnectedBiasTermsRoundAsTheScalarRule) {
  if (!hostRunsTheKernels())
    GTEST_SKIP() << "the multiply-add kernels need AVX2 (AVX-512BW at 512 "
                    "bits), and VNNI in its builds";
  const struct {
    int32_t bOff, bPre, bPost, bScale;
  } rescales[] = {{0, 0, 0, 1}, {-9, 2, 5, 77}, {100, 31, 0, 1},
                  {0, 0, 31, kMax}, {3, 1, 16, -65537}};
  const dim_t k = 20, m = 4 * kLanes + 3;
  const std::vector<int8_t> in = edgeCodes(k, 3), w = edgeCodes(k * m, 4);
  const int32_t ends[] = {kMax, kMin, kMax - 8, kMin + 8, 0, -1, 40000};
  std::vector<int32_t> bias(m);
  for (dim_t j = 0; j < m; j++)
    bias[j] = ends[j % 7];
  const int32_t outOffset = -3, inOffset = 6, wOffset = 1;
  const int32_t oPre = 2, oPost = 14, oScale = 5;
  const dim_t oDims[2] = {1, m}, iDims[2] = {1, k}, wDims[2] = {k, m},
              bDims[1] = {m};
  for (const auto &r : rescales) {
    std::vector<int8_t> out(m, 0x55);
    libjit_qfc_i8_i32(out.data(), in.data(), w.data(), bias.data(), oDims,
                      iDims, wDims, bDims, outOffset, inOffset, wOffset,
                      r.bOff, r.bPre, r.bPost, r.bScale, oPre, oPost, oScale);
    for (dim_t j = 0; j < m; j++) {
      int64_t acc = libjit_rq::scaleRound(
          int32_t(uint32_t(bias[j]) - uint32_t(r.bOff)), r.bPre, r.bPost,
          r.bScale, 0);
      for (dim_t i = 0; i < k; i++)
        acc += (int64_t(w[i * m + j]) - wOffset) * (int64_t(in[i]) - inOffset);
      const int64_t a = std::min<int64_t>(kMax, std::max<int64_t>(kMin, acc));
      const int32_t v =
          libjit_rq::scaleRound(a, oPre, oPost, oScale, outOffset);
      ASSERT_EQ(std::min(127, std::max(-128, v)), int(out[j]))
          << "column " << j << " of bias rescale (" << r.bPre << ", "
          << r.bPost << ", " << r.bScale << ")";
    }
  }
}

} // namespace
