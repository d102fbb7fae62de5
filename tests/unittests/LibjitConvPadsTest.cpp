// The convolution kernels of the kernel library over pads of each side, from
// none to two past the window (ConvPadSweep.h), called natively on buffers
// of exactly their operands' sizes: under the sanitizer build every read
// and write outside an operand is reported, also where it would change no
// result. Float kernels (depthwise, tiled, DKKC8 in both traversals, the
// Winograd form) against naive loops, exactly: inputs are multiples of 1/4,
// weights and biases of 1/8, so that every sum is exact in any order. The
// int8 multiply-add kernels (depthwise, tiled over a filter they pack and
// over one packed beforehand, tensor-wide and by channel) against the
// straight loops, bit for bit; the straight loops themselves meet the
// interpreter in CPUConvPadsTest. The same source tests the library built
// for 256-bit vectors (LibjitTests) and for 512-bit ones
// (LibjitConv512Tests, which skips on a host without AVX-512).

#include "ConvPadSweep.h"
#include "HostFeatures.h"
#include "LibjitTestUtils.h"
#include "libjit_conv_i8_pack.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarq::libjit_test;
using namespace tarq::conv_pads;

namespace {

/// The 32-bit lanes of the library's vector.
constexpr size_t kLanes = kVL;

bool hostRunsTheInt8Kernels() {
#if defined(LIBJIT_VECTOR_FLOATS) && LIBJIT_VECTOR_FLOATS == 16
  return tarq::test::hostRunsX86_64V4();
#else
  return tarq::test::hostRunsAVX2();
#endif
}

/// Channel counts of one layer kind.
struct Channels {
  const char *what;
  dim_t C, OC, group;
};

/// The shape of one layer of the sweep, in the kernels' arrays.
struct Shape {
  dim_t C, OC, group, Cg, OCg, OH, OW;
  dim_t outDims[4], inDims[4], filterDims[4], biasDims[1];
  dim_t kernels[2], strides[2], pads[4], dilation[2];

  Shape(const Channels &ch, const PadWindow &w)
      : C(ch.C), OC(ch.OC), group(ch.group), Cg(ch.C / ch.group),
        OCg(ch.OC / ch.group), OH(outputRows(w)), OW(outputColumns(w)),
        outDims{1, OH, OW, OC}, inDims{1, kPadSweepH, kPadSweepW, C},
        filterDims{OC, w.kH, w.kW, Cg}, biasDims{OC}, kernels{w.kH, w.kW},
        strides{w.stride, w.stride},
        pads{w.pads[0], w.pads[1], w.pads[2], w.pads[3]}, dilation{1, 1} {}

  size_t inSize() const { return size_t(kPadSweepH) * kPadSweepW * C; }
  size_t outSize() const { return size_t(OH) * OW * OC; }
  size_t filterSize() const {
    return size_t(OC) * kernels[0] * kernels[1] * Cg;
  }
};

/// Multiples of \p step from a fixed sequence, in [-range, range] steps.
std::vector<float> multiples(size_t n, uint32_t seed, int range, float step) {
  std::vector<float> v(n);
  for (float &x : v) {
    seed = seed * 1103515245u + 12345u;
    x = float(int((seed >> 16) % unsigned(2 * range + 1)) - range) * step;
  }
  return v;
}

/// The convolution straight from its definition, in double (exact here).
std::vector<float> naiveConv(const Shape &s, const std::vector<float> &in,
                             const std::vector<float> &filter,
                             const std::vector<float> &bias) {
  std::vector<float> out(s.outSize());
  const long H = kPadSweepH, W = kPadSweepW;
  for (dim_t x = 0; x < s.OH; x++)
    for (dim_t y = 0; y < s.OW; y++)
      for (dim_t d = 0; d < s.OC; d++) {
        double sum = bias[d];
        const dim_t g = d / s.OCg;
        for (dim_t fx = 0; fx < s.kernels[0]; fx++)
          for (dim_t fy = 0; fy < s.kernels[1]; fy++) {
            const long ix = long(x * s.strides[0]) - long(s.pads[0]) + long(fx);
            const long iy = long(y * s.strides[1]) - long(s.pads[1]) + long(fy);
            if (ix < 0 || iy < 0 || ix >= H || iy >= W)
              continue;
            for (dim_t c = 0; c < s.Cg; c++)
              sum += double(filter[((d * s.kernels[0] + fx) * s.kernels[1] +
                                    fy) *
                                       s.Cg +
                                   c]) *
                     in[(ix * W + iy) * s.C + g * s.Cg + c];
          }
        out[(x * s.OW + y) * s.OC + d] = float(sum);
      }
  return out;
}

/// The DKKC8 layout [blocks][kH][kW][Cg][VL] of each group's whole blocks,
/// zeros past a group's channels.
std::vector<float> toDKKC8(const Shape &s, const std::vector<float> &f,
                           dim_t &blocks) {
  const dim_t perGroup = (s.OCg + kVL - 1) / kVL;
  blocks = s.group * perGroup;
  const dim_t taps = s.kernels[0] * s.kernels[1];
  std::vector<float> out(size_t(blocks) * taps * s.Cg * kVL, 0.0f);
  for (dim_t d = 0; d < s.OC; d++) {
    const dim_t g = d / s.OCg, j = d % s.OCg, b = g * perGroup + j / kVL;
    for (dim_t t = 0; t < taps; t++)
      for (dim_t c = 0; c < s.Cg; c++)
        out[((b * taps + t) * s.Cg + c) * kVL + j % kVL] =
            f[(d * taps + t) * s.Cg + c];
  }
  return out;
}

/// The Winograd form F(2x2, 3x3) [blocks][16][C][VL]: tap 4 * i + j is
/// (G g G^T)[i][j] of output channel d's 3x3 taps g over channel c, with
/// G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1] (exact for these weights).
std::vector<float> toWinograd(const Shape &s, const std::vector<float> &f,
                              dim_t &blocks) {
  const double G[4][3] = {
      {1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  blocks = (s.OC + kVL - 1) / kVL;
  std::vector<float> out(size_t(blocks) * 16 * s.C * kVL, 0.0f);
  for (dim_t d = 0; d < s.OC; d++)
    for (dim_t c = 0; c < s.C; c++)
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          double v = 0;
          for (int h = 0; h < 3; h++)
            for (int w = 0; w < 3; w++)
              v += G[i][h] * f[((d * 3 + h) * 3 + w) * s.C + c] * G[j][w];
          out[(((d / kVL) * 16 + i * 4 + j) * s.C + c) * kVL + d % kVL] =
              float(v);
        }
  return out;
}

/// The float layers of every window of the sweep: \p run(shape, in, filter,
/// bias, out) computes one into out (of exactly the output's size), which
/// must be the naive loops' result.
template <class Run>
void sweepFloat(const Channels &ch, bool winogradOnly, Run run) {
  SCOPED_TRACE(ch.what);
  uint32_t seed = 5;
  for (const PadWindow &w : padSweepWindows(winogradOnly)) {
    SCOPED_TRACE(describe(w));
    const Shape s(ch, w);
    const std::vector<float> in = multiples(s.inSize(), seed++, 8, 0.25f);
    const std::vector<float> filter =
        multiples(s.filterSize(), seed++, 8, 0.125f);
    const std::vector<float> bias = multiples(s.OC, seed++, 8, 0.125f);
    std::vector<float> out(s.outSize(), -777.0f);
    run(s, in, filter, bias, out);
    const std::vector<float> want = naiveConv(s, in, filter, bias);
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_EQ(out[i], want[i]) << "output " << i;
  }
}

// Depthwise: 20 channels (at least one vector at either width, no multiple
// of one) through the window paths and the general one, 5 (fewer than a
// vector) through the straight loops; tiled: 3 input channels (runs copied
// whole), 24 (runs read in place), groups.
const Channels kGeneralFloat[] = {
    {"depthwise", 20, 20, 20},
    {"depthwise narrower than a vector", 5, 5, 5},
    {"tiled, few input channels", 3, 20, 1},
    {"tiled", 24, 20, 1},
    {"tiled, two groups", 12, 20, 2},
};

TEST(LibjitConvPads, FloatConvolutionsReadOnlyTheirInputs) {
  for (const Channels &ch : kGeneralFloat)
    sweepFloat(ch, false,
               [&](const Shape &s, const std::vector<float> &in,
                   const std::vector<float> &filter,
                   const std::vector<float> &bias, std::vector<float> &out) {
                 libjit_conv2d_f(out.data(), in.data(), filter.data(),
                                 bias.data(), s.outDims, s.inDims,
                                 s.filterDims, s.biasDims, s.kernels,
                                 s.strides, s.pads, s.group, 1, s.dilation, 0,
                                 nullptr);
               });
}

// Pixel first (8 input channels per group), filter first (72), groups of
// two whole blocks at either width; each with the hints the code generator
// passes for few and for many input channels.
const Channels kDKKC8[] = {
    {"DKKC8, few input channels", 8, 20, 1},
    {"DKKC8, many input channels", 72, 20, 1},
    {"DKKC8, two groups", 16, 32, 2},
};

TEST(LibjitConvPads, DKKC8ConvolutionsReadOnlyTheirInputs) {
  const unsigned hints[2][4] = {{1, 8, 1, 1}, {0, 2, 5, 8}};
  for (const Channels &ch : kDKKC8)
    for (const auto &h : hints) {
      SCOPED_TRACE("pixel first " + std::to_string(h[0]));
      sweepFloat(ch, false,
                 [&](const Shape &s, const std::vector<float> &in,
                     const std::vector<float> &filter,
                     const std::vector<float> &bias, std::vector<float> &out) {
                   dim_t blocks;
                   const std::vector<float> packed = toDKKC8(s, filter, blocks);
                   const dim_t fdims[5] = {blocks, s.kernels[0], s.kernels[1],
                                           s.Cg, kVL};
                   libjit_convDKKC8_f(out.data(), in.data(), packed.data(),
                                      bias.data(), s.outDims, s.inDims, fdims,
                                      s.biasDims, s.kernels, s.strides, s.pads,
                                      s.group, h[0], h[1], h[2], h[3], 0,
                                      nullptr);
                 });
    }
}

TEST(LibjitConvPads, WinogradConvolutionsReadOnlyTheirInputs) {
  sweepFloat({"Winograd", 24, 20, 1}, true,
             [&](const Shape &s, const std::vector<float> &in,
                 const std::vector<float> &filter,
                 const std::vector<float> &bias, std::vector<float> &out) {
               dim_t blocks;
               const std::vector<float> packed = toWinograd(s, filter, blocks);
               const dim_t fdims[5] = {blocks, 4, 4, s.C, kVL};
               libjit_convDKKC8_f(out.data(), in.data(), packed.data(),
                                  bias.data(), s.outDims, s.inDims, fdims,
                                  s.biasDims, s.kernels, s.strides, s.pads, 1,
                                  0, 2, 5, 8, 0, nullptr);
             });
}

//===----------------------------------------------------------------------===//
// int8
//===----------------------------------------------------------------------===//

/// Codes in [-range, range] from a fixed sequence.
template <class T> std::vector<T> codes(size_t n, uint32_t seed, int range) {
  std::vector<T> v(n);
  for (T &x : v) {
    seed = seed * 1103515245u + 12345u;
    x = T(int((seed >> 16) % unsigned(2 * range + 1)) - range);
  }
  return v;
}

/// The quantization arrays of a layer: one entry each tensor-wide, one per
/// output channel otherwise (filter offsets -1, 0, 1 in turn and output
/// multipliers growing by channel). The input's offset is not 0, so that a
/// pad read as code 0 instead of the offset shows.
struct Quantization {
  int32_t outOffset = -2, inOffset = 3;
  std::vector<int32_t> fOff, bOff, bPre, bPost, bScale, oPre, oPost, oScale;
  Quantization(const Shape &s, bool perChannel) {
    const dim_t n = perChannel ? s.OC : 1;
    // Three standard deviations of a sum to about 100 codes.
    const double rms =
        std::sqrt(double(s.kernels[0] * s.kernels[1] * s.Cg)) * 35 * 29;
    const int32_t scale = int32_t(std::max(1.0, 100.0 * 65536 / (3 * rms)));
    for (dim_t d = 0; d < n; d++) {
      fOff.push_back(perChannel ? int32_t(d % 3) - 1 : 0);
      bOff.push_back(0);
      bPre.push_back(0);
      bPost.push_back(0);
      bScale.push_back(1);
      oPre.push_back(0);
      oPost.push_back(16);
      oScale.push_back(scale + int32_t(d) * 97);
    }
  }
};

// Depthwise: 40 channels (at least two vectors of int8 lanes at either
// width), 5 (too few: the straight loops); tiled: 3 input channels, 24,
// groups.
const Channels kInt8[] = {
    {"depthwise", 40, 40, 40},
    {"depthwise narrower than the kernel's lanes", 5, 5, 5},
    {"tiled, few input channels", 3, 20, 1},
    {"tiled", 24, 20, 1},
    {"tiled, two groups", 12, 20, 2},
};

TEST(LibjitConvPads, Int8ConvolutionsReadOnlyTheirInputs) {
  if (!hostRunsTheInt8Kernels())
    GTEST_SKIP() << "the multiply-add kernels need AVX2 (AVX-512BW at 512 "
                    "bits)";
  uint32_t seed = 9;
  for (const Channels &ch : kInt8)
    for (bool perChannel : {false, true}) {
      SCOPED_TRACE(std::string(ch.what) +
                   (perChannel ? ", by channel" : ", tensor-wide"));
      for (const PadWindow &w : padSweepWindows()) {
        SCOPED_TRACE(describe(w));
        const Shape s(ch, w);
        const Quantization q(s, perChannel);
        const std::vector<int8_t> in = codes<int8_t>(s.inSize(), seed++, 60);
        const std::vector<int8_t> filter =
            codes<int8_t>(s.filterSize(), seed++, 50);
        const std::vector<int32_t> bias = codes<int32_t>(s.OC, seed++, 3000);
        auto qconv = [&](decltype(&libjit_qconv2d_i8_i32) kernel,
                         const int8_t *f) {
          std::vector<int8_t> out(s.outSize(), 0x55);
          kernel(out.data(), in.data(), f, bias.data(), s.outDims, s.inDims,
                 s.filterDims, s.biasDims, s.kernels, s.strides, s.pads,
                 s.group, s.dilation, q.outOffset, q.inOffset, q.fOff.data(),
                 q.bOff.data(), q.bPre.data(), q.bPost.data(),
                 q.bScale.data(), q.oPre.data(), q.oPost.data(),
                 q.oScale.data(), perChannel, 0, nullptr, nullptr, 0);
          return out;
        };
        std::vector<int8_t> loops(s.outSize(), 0x55);
        if (perChannel) {
          libjit_channelwise_quantized_conv2d_i8_i32(
              loops.data(), in.data(), filter.data(), bias.data(), s.outDims,
              s.inDims, s.filterDims, s.biasDims, s.kernels, s.strides, s.pads,
              s.group, s.dilation, q.outOffset, q.inOffset, q.fOff.data(),
              q.bOff.data(), q.bPre.data(), q.bPost.data(), q.bScale.data(),
              q.oPre.data(), q.oPost.data(), q.oScale.data(), 0, nullptr);
        } else {
          libjit_conv2d_i8_i32(
              loops.data(), in.data(), filter.data(), bias.data(), s.outDims,
              s.inDims, s.filterDims, s.biasDims, s.kernels, s.strides, s.pads,
              s.group, q.outOffset, q.inOffset, q.fOff[0], q.bOff[0],
              q.bPre[0], q.bPost[0], q.bScale[0], q.oPre[0], q.oPost[0],
              q.oScale[0], 1, s.dilation, 0, nullptr);
        }
        const std::vector<int8_t> out =
            qconv(libjit_qconv2d_i8_i32, filter.data());
        for (size_t i = 0; i < loops.size(); i++)
          ASSERT_EQ(int(out[i]), int(loops[i])) << "output " << i;
        // The filter packed beforehand, as the code generator packs a
        // constant one, for the layers the tiled form takes.
        int64_t maxSum;
        LibjitI8Tiling tiling;
        const dim_t taps = s.kernels[0] * s.kernels[1];
        if ((s.Cg == 1 && s.OCg == 1) ||
            !libjit_i8_madd_exact(q.fOff.data(), q.fOff.size(), q.inOffset,
                                  uint64_t(taps) * s.Cg, &maxSum) ||
            !libjit_i8_tiling(s.Cg, kPadSweepW, s.pads[1], s.OH, s.OW,
                              s.kernels[0], s.kernels[1], s.strides[0],
                              s.strides[1], 1, 1, &tiling))
          continue;
        const size_t lanes = 2 * kLanes;
        const size_t block = libjit_i8_packed_block(s.kernels[0], s.kernels[1],
                                                    s.Cg, 1, lanes);
        const size_t blocks = libjit_i8_packed_blocks(s.OCg, lanes);
        std::vector<int8_t> packed(s.group * blocks * block);
        for (size_t g = 0; g < s.group; g++)
          for (size_t b = 0; b < blocks; b++)
            libjit_i8_pack_block(packed.data() + (g * blocks + b) * block,
                                 filter.data(), s.kernels[0], s.kernels[1],
                                 s.Cg, 1, lanes, g * s.OCg + b * lanes,
                                 std::min(lanes, s.OCg - b * lanes));
        const std::vector<int8_t> prepacked =
            qconv(libjit_qconv2d_packed_i8_i32, packed.data());
        for (size_t i = 0; i < loops.size(); i++)
          ASSERT_EQ(int(prepacked[i]), int(loops[i])) << "prepacked, output "
                                                      << i;
      }
    }
}

} // namespace
