// The int8 convolutions and fully-connected layers of the kernel library
// that work in multiply-adds (libjit_qconv2d_*, libjit_qfc_*), the former
// also through a table of codes as they store their outputs, over filters
// and weights packed as the CPU backend packs constant ones (the byte form
// of the VNNI builds too), and its lookup of int8 codes in byte shuffles
// (libjit_lookup_i8), against the definition written out here and against
// the straight loops they stand in for, bit for bit. The same source tests the library built
// for 256-bit vectors (LibjitTests, on hosts with AVX2) and for 512-bit
// vectors (LibjitConv512Tests, on hosts with AVX-512), the builds of both
// with VNNI (LibjitConvVNNITests and LibjitConv512VNNITests, on hosts with
// AVX-VNNI and AVX512-VNNI), and the forms no host may have with their
// instructions emulated (LibjitConv512EmulatedTests,
// LibjitConvVNNIEmulatedTests, LibjitConv512VNNIEmulatedTests: any x86-64).

#include "HostFeatures.h"
#include "LibjitInt8Host.h"
#include "LibjitTestUtils.h"
#include "libjit_conv_i8_pack.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
void libjit_qfc_packed_i8_i32(int8_t *, const int8_t *, const int8_t *,
                              const int32_t *, const dim_t *, const dim_t *,
                              const dim_t *, const dim_t *, int32_t, int32_t,
                              int32_t, int32_t, int32_t, int32_t, int32_t,
                              int32_t, int32_t, int32_t, int32_t rule = 0);
void libjit_qfc_packed_i8_i8(int8_t *, const int8_t *, const int8_t *,
                             const int8_t *, const dim_t *, const dim_t *,
                             const dim_t *, const dim_t *, int32_t, int32_t,
                             int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t, int32_t, int32_t, int32_t rule = 0);
}

namespace {

/// Whether the library is a VNNI build, whose layers of an input offset
/// that is a code take the byte form (vpdpbusd).
#if defined(TARQ_TEST_I8_VNNI)
constexpr bool kByteForm = true;
#else
constexpr bool kByteForm = false;
#endif

/// The 32-bit lanes of the library's vector.
#if defined(LIBJIT_VECTOR_FLOATS) && LIBJIT_VECTOR_FLOATS == 16
constexpr size_t kLanes = 16;
#else
constexpr size_t kLanes = 8;
#endif

#define SKIP_WITHOUT_THE_INSTRUCTION()                                         \
  if (!hostRunsTheKernels())                                                   \
  GTEST_SKIP() << "the multiply-add kernels need AVX2 (AVX-512BW at 512 "     \
                  "bits), and VNNI in its builds"

int32_t sat32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : int32_t(v));
}

/// (v >> pre) * scale / 2^post rounded to nearest, halves away from zero,
/// then the offset, saturated.
int32_t rescaleAway(int64_t v, int pre, int post, int scale, int offset) {
  const long double x = (long double)((v >> pre) * scale) /
                        (long double)(int64_t(1) << post);
  return sat32(std::llround(x) + int64_t(offset));
}

/// (v >> pre) * scale / 2^post rounded to nearest by \p rule (HalfRule's
/// values: halves away from zero then the offset, to even then the offset,
/// away from zero with the offset, up then the offset, to even with the
/// offset), then the offset where the rule leaves it after, saturated;
/// exact, from the floor and the remainder in 128 bits.
int32_t rescaleByRule(int64_t v, int pre, int post, int scale, int offset,
                      int rule) {
  const __int128 t = (__int128)(v >> pre) * scale;
  const __int128 den = (__int128)1 << post;
  const __int128 k = t >= 0 ? t / den : -((-t + den - 1) / den);
  const __int128 r = t - k * den;
  const bool with = rule == 2 || rule == 4;
  const __int128 base = with ? k + offset : k;
  bool up = 2 * r > den;
  if (post > 0 && 2 * r == den)
    up = rule == 1 || rule == 4 ? (base & 1) != 0 : rule == 3 ? true : base >= 0;
  const __int128 q = base + (up ? 1 : 0) + (with ? 0 : offset);
  return q < INT32_MIN ? INT32_MIN : q > INT32_MAX ? INT32_MAX : int32_t(q);
}

/// The rules of a half that every form is checked under.
constexpr int32_t kRules[] = {0, 1, 2, 3, 4};

/// The largest |c - offset| of an int8 code c.
int64_t codeDistance(int32_t offset) {
  return std::max<int64_t>(int64_t(offset) + 128, 127 - int64_t(offset));
}

/// Whether \p terms products of codes of offsets \p inOffset and (the
/// largest distance of) \p fOffs may sum past int32: such a layer's exact
/// sum is requantized, where another's sum saturates to int32 with its bias.
bool sumsMayLeaveInt32(uint64_t terms, int32_t inOffset,
                       const std::vector<int32_t> &fOffs) {
  int64_t f = 0;
  for (int32_t o : fOffs)
    f = std::max(f, codeDistance(o));
  const uint64_t p = uint64_t(codeDistance(inOffset)) * uint64_t(f);
  return p != 0 && terms > uint64_t(INT32_MAX) / p;
}

struct Activation {
  int32_t type;
  int32_t args[3];
};

int32_t activate(int32_t v, int32_t offset, const Activation &a) {
  switch (a.type) {
  case 0:
    return v;
  case 1:
    return std::max(v, offset);
  case 2:
    return std::min(std::max(v, a.args[0]), a.args[1]);
  default:
    return v >= offset ? v
                       : rescaleAway(int64_t(v) - offset, a.args[0], a.args[1],
                                     a.args[2], offset);
  }
}

int8_t clip8(int32_t v) { return int8_t(std::min(127, std::max(-128, v))); }

/// A layer's quantization: the offsets, the bias and output rescalings
/// (scaled by channel when perChannel: channel d's output multiplier is
/// outScale + d * outScaleStep), the activation. An outScale of 0 stands
/// for the multiplier (of post-shift outPost) that takes the case's largest
/// sum to 400 from the offset, so that some outputs pass each end of the
/// range the activation leaves and most do not.
struct Quant {
  int32_t outOffset, inOffset, filterOffset, biasOffset;
  int32_t biasPre, biasPost, biasScale, outPre, outPost, outScale;
  int32_t outScaleStep;
  bool perChannel;
  Activation act;
  /// By channel, every channel of the weight offset filterOffset.
  bool oneWeightOffset = false;
};

struct QConvCase {
  const char *name;
  dim_t N, H, W, C, OC, kH, kW, sH, sW, pT, pL, pB, pR, dH, dW, group;
  Quant q;
  bool int8Bias;
  /// Whether the packed form takes the layer, and the depthwise form.
  bool packs;
  bool depthwise = false;
  /// Whether the Winograd form takes the layer (unstated where false).
  bool winograd = false;

  dim_t OH() const { return (H + pT + pB - dH * (kH - 1) - 1) / sH + 1; }
  dim_t OW() const { return (W + pL + pR - dW * (kW - 1) - 1) / sW + 1; }
};

/// Codes of a seed, a tenth of them -128 and a tenth 127.
std::vector<int8_t> codes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t r = seed >> 8;
    v[i] = r % 10 == 0 ? -128 : r % 10 == 1 ? 127 : int8_t(int(r % 256) - 128);
  }
  return v;
}

/// The per-channel arrays of a layer (one entry each when tensor-wide).
struct Channels {
  std::vector<int32_t> fOff, bOff, bPre, bPost, bScale, oPre, oPost, oScale;
  Channels(const Quant &q, dim_t OC) {
    const dim_t n = q.perChannel ? OC : 1;
    for (dim_t d = 0; d < n; d++) {
      fOff.push_back(q.perChannel && !q.oneWeightOffset
                         ? q.filterOffset + int32_t(d % 5) - 2
                         : q.filterOffset);
      bOff.push_back(q.biasOffset);
      bPre.push_back(q.biasPre);
      bPost.push_back(q.biasPost);
      bScale.push_back(q.biasScale);
      oPre.push_back(q.outPre);
      oPost.push_back(q.outPost);
      oScale.push_back(q.outScale + int32_t(d) * q.outScaleStep);
    }
  }
  size_t at(const Quant &q, dim_t d) const { return q.perChannel ? d : 0; }
};

/// The convolution from its definition: the products, the taps and the
/// bias term summed exactly in 64 bits and saturated to int32 (the sums)
/// unless the layer's sums may leave int32, rescaled (the bias term halves
/// away from zero, the sum by \p rule, then the output offset), activated,
/// clipped.
std::vector<int8_t> referenceConv(const QConvCase &k,
                                  const std::vector<int8_t> &in,
                                  const std::vector<int8_t> &filter,
                                  const std::vector<int32_t> &bias,
                                  const Channels &ch,
                                  std::vector<int32_t> &sums,
                                  int32_t rule = 0) {
  const Quant &q = k.q;
  const dim_t OH = k.OH(), OW = k.OW(), Cg = k.C / k.group,
              OCg = k.OC / k.group;
  std::vector<int8_t> out(k.N * OH * OW * k.OC);
  sums.assign(out.size(), 0);
  const bool wide = sumsMayLeaveInt32(uint64_t(k.kH) * k.kW * Cg, q.inOffset,
                                      ch.fOff);
  for (dim_t n = 0; n < k.N; n++)
    for (dim_t x = 0; x < OH; x++)
      for (dim_t y = 0; y < OW; y++)
        for (dim_t d = 0; d < k.OC; d++) {
          const size_t c = ch.at(q, d);
          const int32_t bDiff = int32_t(uint32_t(bias[d]) - uint32_t(ch.bOff[c]));
          int64_t acc =
              rescaleAway(bDiff, ch.bPre[c], ch.bPost[c], ch.bScale[c], 0);
          const dim_t g = d / OCg;
          for (dim_t fx = 0; fx < k.kH; fx++)
            for (dim_t fy = 0; fy < k.kW; fy++) {
              const long ix = long(x * k.sH) - long(k.pT) + long(fx * k.dH);
              const long iy = long(y * k.sW) - long(k.pL) + long(fy * k.dW);
              if (ix < 0 || iy < 0 || ix >= long(k.H) || iy >= long(k.W))
                continue;
              for (dim_t cc = 0; cc < Cg; cc++)
                acc +=
                    (int64_t(filter[((d * k.kH + fx) * k.kW + fy) * Cg + cc]) -
                     ch.fOff[c]) *
                    (int64_t(
                         in[((n * k.H + ix) * k.W + iy) * k.C + g * Cg + cc]) -
                     q.inOffset);
            }
          const int32_t a = sat32(acc);
          sums[((n * OH + x) * OW + y) * k.OC + d] = a;
          const int32_t r =
              rescaleByRule(wide ? acc : a, ch.oPre[c], ch.oPost[c],
                            ch.oScale[c], q.outOffset, rule);
          out[((n * OH + x) * OW + y) * k.OC + d] =
              clip8(activate(r, q.outOffset, q.act));
        }
  return out;
}

class MultiplyAddConv : public testing::TestWithParam<QConvCase> {};

/// Every form of the layer \p k against its definition, its halves rounded
/// by \p rule.
void checkConvForms(QConvCase k, int32_t rule) {
  const dim_t Cg = k.C / k.group;
  std::vector<int8_t> in = codes(size_t(k.N) * k.H * k.W * k.C, 11);
  std::vector<int8_t> filter = codes(size_t(k.OC) * k.kH * k.kW * Cg, 23);
  std::vector<int8_t> bias8 = codes(k.OC, 31);
  std::vector<int32_t> bias(k.OC);
  for (dim_t d = 0; d < k.OC; d++)
    bias[d] = k.int8Bias ? bias8[d] : int32_t(d % 7 * 1999) - 6000;
  std::vector<int32_t> sums;
  const bool spread = k.q.outScale == 0;
  if (spread) {
    // The sums do not depend on the output rescale.
    k.q.outScale = 1;
    referenceConv(k, in, filter, bias, Channels(k.q, k.OC), sums);
    int64_t largest = 1;
    for (int32_t s : sums)
      largest = std::max<int64_t>(largest, std::abs(int64_t(s)));
    k.q.outScale = int32_t(std::max<int64_t>(
        1, (int64_t(400) << k.q.outPost) / (largest >> k.q.outPre)));
  }
  const Quant &q = k.q;
  const Channels ch(q, k.OC);
  const dim_t outDims[4] = {k.N, k.OH(), k.OW(), k.OC};
  const dim_t inDims[4] = {k.N, k.H, k.W, k.C};
  const dim_t filterDims[4] = {k.OC, k.kH, k.kW, Cg};
  const dim_t biasDims[1] = {k.OC};
  const dim_t kernels[2] = {k.kH, k.kW}, strides[2] = {k.sH, k.sW};
  const dim_t pads[4] = {k.pT, k.pL, k.pB, k.pR}, dilation[2] = {k.dH, k.dW};
  const size_t outSize = size_t(k.N) * k.OH() * k.OW() * k.OC;
  // The kernel packs the filter itself, or takes it packed as the CPU
  // backend packs a constant one, for a layer the tiled form takes.
  // In pairs at every width, and in the byte form's quads with their
  // corrections for a VNNI build (which takes either).
  const size_t lanes = 2 * kLanes, taps = size_t(k.kH) * k.kW;
  const size_t OCg = k.OC / k.group;
  const size_t block = libjit_i8_packed_block(k.kH, k.kW, Cg, k.dW, lanes);
  const size_t quadBlock = libjit_i8_quad_block(k.kH, k.kW, Cg, k.dW, lanes);
  const size_t blocks = libjit_i8_packed_blocks(OCg, lanes);
  std::vector<int8_t> packed(k.group * blocks * block);
  std::vector<int8_t> quads(k.group * blocks * quadBlock);
  for (size_t g = 0; g < k.group; g++)
    for (size_t b = 0; b < blocks; b++) {
      const size_t d = g * OCg + b * lanes,
                   count = std::min(lanes, OCg - b * lanes);
      libjit_i8_pack_block(packed.data() + (g * blocks + b) * block,
                           filter.data(), k.kH, k.kW, Cg, k.dW, lanes, d,
                           count);
      libjit_i8_pack_quad_block(quads.data() + (g * blocks + b) * quadBlock,
                                filter.data(), k.kH, k.kW, Cg, k.dW, lanes, d,
                                count, q.inOffset);
    }
  // The dimensions the code generator passes with each: the kernel tells
  // the layouts apart by the last.
  const dim_t rowPairs = libjit_i8_row_pairs(k.kW, Cg, k.dW);
  const bool acrossTaps = rowPairs != k.kW * ((Cg + 1) / 2);
  const dim_t pairDims[6] = {dim_t(k.group * blocks), k.kH,
                             acrossTaps ? 1 : k.kW,
                             acrossTaps ? rowPairs : (Cg + 1) / 2,
                             dim_t(lanes), 2};
  const dim_t quadDims[6] = {
      dim_t(k.group * blocks),
      dim_t(k.kH * libjit_i8_row_quads(k.kW, Cg, k.dW) + 1), 1, 1,
      dim_t(lanes), 4};
  const bool byteForm = kByteForm && libjit_i8_byte_form(q.inOffset);
  int64_t maxSum;
  LibjitI8Tiling tiling;
  const bool tiles =
      !(Cg == 1 && OCg == 1) &&
      libjit_i8_madd_exact(ch.fOff.data(), ch.fOff.size(), q.inOffset,
                           uint64_t(taps) * Cg, &maxSum) &&
      libjit_i8_tiling(Cg, k.W, k.pL, k.OH(), k.OW(), k.kH, k.kW, k.sH, k.sW,
                       k.dH, k.dW, &tiling);
  EXPECT_EQ(tiles, k.packs) << "the layers the packed form takes";
  // The Winograd form's U, for every layer it computes exactly.
  int64_t winogradMax = 0;
  const bool winograd =
      libjit_i8_madd_exact(ch.fOff.data(), ch.fOff.size(), q.inOffset,
                           uint64_t(taps) * Cg, &winogradMax) &&
      libjit_i8_winograd_exact(k.C, k.kH, k.kW, k.sH, k.sW, k.dH, k.dW,
                               k.group, ch.fOff.data(), ch.fOff.size(),
                               q.inOffset, winogradMax);
  if (k.winograd) {
    EXPECT_TRUE(winograd) << "the Winograd form takes the layer";
  }
  const size_t winogradBlock = libjit_i8_winograd_block(k.C, lanes);
  const size_t winogradBlocks = libjit_i8_packed_blocks(k.OC, lanes);
  std::vector<int8_t> transformed(winograd ? winogradBlocks * winogradBlock
                                           : 0);
  for (size_t b = 0; winograd && b < winogradBlocks; b++)
    libjit_i8_pack_winograd_block(
        transformed.data() + b * winogradBlock, filter.data(), k.C, lanes,
        b * lanes, std::min(lanes, size_t(k.OC) - b * lanes), ch.fOff.data(),
        q.perChannel);
  const dim_t winogradDims[6] = {
      dim_t(winogradBlocks), 1, dim_t(kLibjitI8WinogradPositions),
      dim_t(libjit_i8_winograd_pairs(k.C)), dim_t(lanes), 4};
  EXPECT_EQ(libjit_i8_depthwise_takes(k.C, k.group, k.OC, k.kH, k.kW, k.sW,
                                      k.OW(), k.dH, k.dW, q.inOffset),
            k.depthwise)
      << "the layers the depthwise form takes, at every width";
  // Each form without a table and with one that every output goes through
  // as it is stored: one code up to entry 70 and another from entry 200 (as
  // an activation clamps), codes of a seed between.
  std::vector<int8_t> table = codes(256, 43);
  for (int i = 0; i < 256; i++)
    table[i] = i <= 70 ? int8_t(33) : i >= 200 ? int8_t(-7) : table[i];
  // The filter as it is (pack 0), in pairs (1), in quads (2) or as the
  // Winograd form's U (3).
  auto run = [&](int pack, const int8_t *t) {
    std::vector<int8_t> dst(outSize, 0x55);
    const int8_t *f = pack == 3   ? transformed.data()
                      : pack == 2 ? quads.data()
                      : pack == 1 ? packed.data()
                                  : filter.data();
    const dim_t *fDims = pack == 3   ? winogradDims
                         : pack == 2 ? quadDims
                         : pack      ? pairDims
                                     : filterDims;
    if (k.int8Bias) {
      (pack ? libjit_qconv2d_packed_i8_i8 : libjit_qconv2d_i8_i8)(
          dst.data(), in.data(), f, bias8.data(), outDims, inDims, fDims,
          biasDims, kernels, strides, pads, k.group, dilation,
          q.outOffset, q.inOffset, ch.fOff.data(), ch.bOff.data(),
          ch.bPre.data(), ch.bPost.data(), ch.bScale.data(), ch.oPre.data(),
          ch.oPost.data(), ch.oScale.data(), q.perChannel, q.act.type,
          q.act.args, t, rule);
    } else {
      (pack ? libjit_qconv2d_packed_i8_i32 : libjit_qconv2d_i8_i32)(
          dst.data(), in.data(), f, bias.data(), outDims, inDims, fDims,
          biasDims, kernels, strides, pads, k.group, dilation, q.outOffset,
          q.inOffset, ch.fOff.data(), ch.bOff.data(), ch.bPre.data(),
          ch.bPost.data(), ch.bScale.data(), ch.oPre.data(), ch.oPost.data(),
          ch.oScale.data(), q.perChannel, q.act.type, q.act.args, t, rule);
    }
    return dst;
  };
  const std::vector<int8_t> out = run(0, nullptr);
  const std::vector<int8_t> looked = run(0, table.data());
  std::vector<int8_t> prepacked, prepackedLooked, bytes, bytesLooked;
  if (tiles) {
    prepacked = run(1, nullptr);
    prepackedLooked = run(1, table.data());
  }
  if (tiles && byteForm) {
    bytes = run(2, nullptr);
    bytesLooked = run(2, table.data());
  }
  std::vector<int8_t> tiled, tiledLooked;
  if (winograd) {
    tiled = run(3, nullptr);
    tiledLooked = run(3, table.data());
  }
  std::vector<int8_t> loops(outSize, 0x55);
  if (q.perChannel) {
    libjit_channelwise_quantized_conv2d_i8_i32(
        loops.data(), in.data(), filter.data(), bias.data(), outDims, inDims,
        filterDims, biasDims, kernels, strides, pads, k.group, dilation,
        q.outOffset, q.inOffset, ch.fOff.data(), ch.bOff.data(),
        ch.bPre.data(), ch.bPost.data(), ch.bScale.data(), ch.oPre.data(),
        ch.oPost.data(), ch.oScale.data(), q.act.type, q.act.args, rule);
  } else {
    libjit_conv2d_i8_i32(loops.data(), in.data(), filter.data(), bias.data(),
                         outDims, inDims, filterDims, biasDims, kernels,
                         strides, pads, k.group, q.outOffset, q.inOffset,
                         q.filterOffset, q.biasOffset, q.biasPre, q.biasPost,
                         q.biasScale, q.outPre, q.outPost, q.outScale, 1,
                         dilation, q.act.type, q.act.args, rule);
  }
  const std::vector<int8_t> ref =
      referenceConv(k, in, filter, bias, ch, sums, rule);
  for (size_t i = 0; i < outSize; i++) {
    ASSERT_EQ(int(ref[i]), int(loops[i])) << "the straight loops, at " << i;
    ASSERT_EQ(int(ref[i]), int(out[i])) << "at " << i;
    const int want = table[int(ref[i]) + 128];
    ASSERT_EQ(want, int(looked[i])) << "through the table, at " << i;
    if (tiles) {
      ASSERT_EQ(int(ref[i]), int(prepacked[i])) << "prepacked, at " << i;
      ASSERT_EQ(want, int(prepackedLooked[i]))
          << "prepacked through the table, at " << i;
    }
    if (tiles && byteForm) {
      ASSERT_EQ(int(ref[i]), int(bytes[i])) << "prepacked in quads, at " << i;
      ASSERT_EQ(want, int(bytesLooked[i]))
          << "prepacked in quads through the table, at " << i;
    }
    if (winograd) {
      ASSERT_EQ(int(ref[i]), int(tiled[i])) << "Winograd, at " << i;
      ASSERT_EQ(want, int(tiledLooked[i]))
          << "Winograd through the table, at " << i;
    }
  }
  if (!spread)
    return;
  // The case reaches both ends of the range and values between.
  int32_t lo = -128, hi = 127;
  if (q.act.type == 1)
    lo = std::max(lo, q.outOffset);
  if (q.act.type == 2) {
    lo = std::max(lo, q.act.args[0]);
    hi = std::min(hi, q.act.args[1]);
  }
  size_t low = 0, high = 0;
  for (int8_t v : ref) {
    low += v == lo;
    high += v == hi;
  }
  EXPECT_GT(low, 0u);
  EXPECT_GT(high, 0u);
  EXPECT_LT(low + high, outSize);
}

TEST_P(MultiplyAddConv, MatchesTheDefinitionAndTheStraightLoops) {
  SKIP_WITHOUT_THE_INSTRUCTION();
  for (int32_t rule : kRules) {
    SCOPED_TRACE("rule " + std::to_string(rule));
    checkConvForms(GetParam(), rule);
    if (HasFatalFailure())
      return;
  }
}

// Offsets, bias and output rescalings, activation, by channel, int8 bias.
// The rescalings: bias (pre, post, scale) and output (pre, post, scale,
// step by channel).
constexpr Activation kNone = {0, {0, 0, 0}};
constexpr Activation kRelu = {1, {0, 0, 0}};
constexpr Activation kClip = {2, {-100, 90, 0}};
constexpr Activation kLeaky = {5, {0, 3, 1}};
// Clip bounds beyond int8's range, and crossed (every output the upper).
constexpr Activation kClipWide = {2, {-300, 200, 0}};
constexpr Activation kClipCrossed = {2, {50, -20, 0}};
constexpr Quant kTypical = {-3, 5, -7, 0, 0, 0, 1, 2, 15, 0, 0, false, kNone};
constexpr Quant kTypicalRelu = {4, -128, 19, 0, 0, 0, 1, 3, 16, 0, 0, false,
                                kRelu};
constexpr Quant kChannelwise = {-9, 3, 2, 5, 1, 2, 3, 2, 14, 0, 7, true,
                                kClip};
constexpr Quant kEdgeOffsets = {127, 127, -128, 0, 0, 0, 1, 0, 13, 91, 0,
                                false, kNone};
// Differences far beyond int8 that still fit int16, and a sum that could
// leave int32, which the straight loops compute instead.
constexpr Quant kWideDifferences = {0, 20000, 0, 0, 0, 0, 1, 4, 21, 256, 0,
                                    false, kNone};
constexpr Quant kOverflowing = {0, 30000, -30000, 0, 0, 0, 1, 6, 30, 300, 0,
                                false, kNone};
// A rescale of post-shift 31 (the 64-bit rounding path) and a leaky slope.
constexpr Quant kLargeShift = {1, -2, 3, 0, 0, 0, 1, 0, 31, 1800000000, 0,
                               false, kNone};
constexpr Quant kLeakyByChannel = {-20, 7, -4, 1, 0, 1, 1, 1, 12, 0, 13,
                                   true, kLeaky};
constexpr Quant kWideClip = {-3, 5, -7, 0, 0, 0, 1, 2, 15, 0, 0, false,
                             kClipWide};
constexpr Quant kCrossedClip = {-9, 3, 2, 5, 1, 2, 3, 2, 14, 300, 7, true,
                                kClipCrossed};
// Multipliers of a network's size, 15 bits of fraction (a sum past 2^15
// after its shift reaches an end of the codes), tensor-wide and by channel;
// the smallest multiplier whose largest 16-bit shifted sum reaches the
// codes' ends from the offset -128, and one below it.
constexpr Quant kNetworkRescale = {-20, 5, -7, 0, 0, 0, 1, 6, 15, 400, 0,
                                   false, kNone};
constexpr Quant kNetworkRescaleByChannel = {-20, 5, -7, 0, 0, 0, 1, 6, 15,
                                            300, 9, true, kClip};
// The same whose activation's floor lies at or above the offset (Relu, and
// a Clip above it), where no negative rescaled sum needs its own rounding.
constexpr Activation kClipAboveOffset = {2, {-10, 100, 0}};
constexpr Quant kNetworkRescaleByChannelRelu = {-20, 5, -7, 0, 0, 0, 1, 6, 15,
                                                300, 9, true, kRelu};
constexpr Quant kNetworkRescaleClipAbove = {-20, 5, -7, 0, 0, 0, 1, 6, 15,
                                            400, 0, false, kClipAboveOffset};
constexpr Quant kSmallestMultiplier = {-128, 5, 3, 0, 0, 0, 1, 0, 15, 255, 0,
                                       false, kNone};
constexpr Quant kBelowSmallestMultiplier = {-128, 5, 3, 0, 0, 0, 1, 0, 15,
                                            254, 0, false, kNone};
// By channel, with one weight offset for every channel.
constexpr Quant kChannelwiseOneOffset = {-9, 3, 6, 5, 1, 2, 3, 2, 14, 0, 7,
                                         true, kClip, true};
// Weights of offset 0: no window sums.
constexpr Quant kZeroWeightOffset = {-3, 5, 0, 0, 0, 0, 1, 2, 15, 0, 0, false,
                                     kNone};
// Halves of a step: a bias term of half the bias and an output of half the
// sum shifted down, so that every odd one is an exact half, tensor-wide
// and by channel; in 32 bits with the bias in the sums, in 32 bits with
// the bounds of the sum (a multiplier of 2^20), and in 64 bits (2^30).
constexpr Quant kHalves = {-3, 5, -7, 0, 0, 1, 1, 10, 1, 1, 0, false, kNone};
constexpr Quant kHalvesRelu = {-3, 5, -7, 0, 0, 1, 1, 10, 1, 1, 0, false,
                               kRelu};
constexpr Quant kHalvesByChannel = {-3, 5, -7, 0, 0, 1, 1, 10, 1, 1, 0, true,
                                    kNone};
constexpr Quant kHalvesBounded = {-3, 5, -7, 0, 0, 1, 1, 6, 21, 1 << 20, 0,
                                  false, kNone};
constexpr Quant kHalvesWide = {-3, 5, -7, 0, 0, 1, 1, 10, 31, 1 << 30, 0,
                               false, kNone};

const QConvCase kConvCases[] = {
    // name, N, H, W, C, OC, kH, kW, sH, sW, pT, pL, pB, pR, dH, dW, group
    {"PointwiseBlocksAcrossRows", 1, 7, 7, 64, 48, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kTypical, false, true},
    {"ThreeByThreeOddChannelsPartialBlock", 1, 9, 11, 3, 20, 3, 3, 1, 1, 1, 1,
     1, 1, 1, 1, 1, kTypicalRelu, false, true},
    {"SevenBySevenStrideTwo", 1, 16, 16, 3, 16, 7, 7, 2, 2, 3, 3, 3, 3, 1, 1,
     1, kTypical, true, true},
    {"StridedDilatedChannelwise", 2, 11, 10, 10, 8, 3, 3, 2, 2, 2, 2, 2, 2, 2,
     2, 1, kChannelwise, false, true},
    {"GroupsOfEight", 1, 6, 6, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2,
     kChannelwise, true, true},
    {"GroupsOfOneOutput", 1, 5, 5, 8, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 4,
     kTypicalRelu, false, true},
    {"OneVectorBlocksOfManyChannels", 1, 4, 5, 290, 24, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1, kTypical, false, true},
    // Passes over the image of a few blocks each, which the kernel packs:
    // each pass's channels of a pixel are a span of their own.
    {"PassesOfFewBlocks", 1, 3, 5, 640, 100, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
     kTypical, false, true},
    // Taps and channels of a block beyond the kernel's packing buffer: the
    // straight loops where it packs, the tiles over a packed filter.
    {"BlocksBeyondThePackingBuffer", 1, 4, 4, 600, 20, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1, kTypical, true, true},
    // Filter rows of many channels, blocks of a full and a partial vector,
    // over more pixels than one strip of tiles: requantized in the tiles,
    // by channel, and after them in 64 bits.
    {"FilterRowsInPasses", 1, 12, 10, 160, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kTypical, false, true},
    {"FilterRowsInPassesByChannel", 1, 11, 13, 200, 24, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1, kChannelwise, true, true},
    {"FilterRowsInPassesLargeShift", 1, 12, 10, 160, 40, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1, kLargeShift, false, true},
    {"EdgeCodesAndOffsets", 1, 6, 5, 24, 17, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kEdgeOffsets, true, true},
    {"WideDifferences", 1, 5, 6, 12, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kWideDifferences, false, true},
    {"SumThatCouldOverflow", 1, 5, 6, 12, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kOverflowing, false, false},
    {"ClipBeyondInt8", 1, 7, 7, 32, 24, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
     kWideClip, false, true},
    {"CrossedClipBounds", 1, 5, 5, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kCrossedClip, true, true},
    {"LargeShift", 1, 5, 5, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kLargeShift, false, true},
    // Odd channel counts of three or more pair across a filter row's taps,
    // the last pair reading the element after the window (past the row
    // without a right pad); stride one and two, 3 x 3 and 7 x 7, weight
    // offsets 0 and not, partial blocks.
    {"ThreeChannelsAcrossTapsStrideTwo", 1, 15, 17, 3, 32, 3, 3, 2, 2, 1, 1,
     1, 1, 1, 1, 1, kTypical, false, true},
    {"ThreeChannelsSevenBySevenAsymmetricPads", 2, 12, 12, 3, 8, 7, 7, 1, 1,
     2, 3, 1, 0, 1, 1, 1, kZeroWeightOffset, false, true},
    {"FiveChannelsPartialBlock", 1, 8, 9, 5, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kZeroWeightOffset, true, true},
    {"FiveChannelsNoPadsChannelwise", 1, 6, 11, 5, 40, 3, 3, 1, 2, 0, 0, 0,
     0, 1, 1, 1, kLeakyByChannel, false, true},
    {"SevenChannelsSevenBySevenStrideTwo", 1, 13, 14, 7, 16, 7, 7, 2, 2, 3, 3,
     3, 2, 1, 1, 1, kChannelwise, true, true},
    {"SevenChannelsEdgeOffsets", 1, 7, 9, 7, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kEdgeOffsets, true, true},
    // Groups of an odd count widen a slice of each pixel, in chunks past
    // one vector; one channel keeps its zero channel, and dilated columns
    // pair within each tap.
    {"GroupsOfThreeChannels", 1, 7, 8, 6, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2,
     kChannelwise, false, true},
    {"GroupsOfFiveChannelsLongRows", 1, 5, 40, 15, 12, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 3, kTypical, false, true},
    {"GroupsOfNineteenChannels", 1, 5, 9, 38, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 2, kTypical, true, true},
    {"OneChannel", 1, 8, 9, 1, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, kTypical,
     false, true},
    {"GroupsOfOneChannel", 1, 6, 9, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2,
     kChannelwise, false, true},
    {"ThreeChannelsDilatedColumns", 1, 9, 12, 3, 16, 3, 3, 1, 1, 2, 2, 2, 2,
     1, 2, 1, kTypical, false, true},
    // Rows of 2048 pixels of 3 channels: eight rows fill the row buffer
    // exactly, so the element the last pair reads past them leaves seven;
    // rows of 4096 pixels, four of which are needed, do not fit.
    {"RowBufferWithThePairsLastElement", 1, 8, 2046, 3, 16, 3, 3, 1, 1, 1, 1,
     1, 1, 1, 1, 1, kTypical, false, true},
    {"RowBufferOneElementShort", 1, 3, 4094, 3, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 1, kTypical, false, false},
    {"DepthwiseThreeByThree", 1, 9, 8, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     32, kTypicalRelu, false, false, true},
    {"DepthwiseFiveByFiveStrideTwoOverlap", 2, 11, 12, 24, 24, 5, 5, 2, 2, 2,
     2, 2, 2, 1, 1, 24, kChannelwise, true, false, true},
    {"DepthwiseDilatedLeaky", 1, 10, 9, 40, 40, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2,
     40, kLeakyByChannel, false, false, true},
    {"DepthwiseFewChannels", 1, 6, 6, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 8,
     kTypical, false, false},
    // Passes of chunks, the last a chunk that overlaps the pass before.
    {"DepthwiseTwoPassesOverlap", 1, 3, 4, 1040, 1040, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1040, kTypicalRelu, false, false, true},
    // Rows long enough for runs of outputs inside the input, strided and
    // dilated, and of a 5 x 5 window.
    {"DepthwiseRunsStridedDilated", 1, 6, 30, 48, 48, 3, 3, 2, 2, 1, 1, 1, 1,
     2, 2, 48, kChannelwise, false, false, true},
    {"DepthwiseRunsFiveByFive", 1, 7, 40, 16, 16, 5, 5, 1, 1, 2, 2, 2, 2, 1,
     1, 16, kTypicalRelu, true, false, true},
    // Rows wider than the buffered rows hold (in pieces), rows shorter than
    // a run of outputs and a run and a half, channels past one pass of
    // chunks and not a multiple of a chunk, three images.
    {"DepthwiseRowsInPieces", 1, 6, 400, 40, 40, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1,
     40, kChannelwise, false, false, true},
    {"DepthwiseRowShorterThanARun", 3, 5, 3, 48, 48, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 48, kTypical, false, false, true},
    {"DepthwiseRowOfARunAndAHalf", 1, 4, 11, 33, 33, 3, 3, 2, 2, 1, 1, 1, 1,
     1, 1, 33, kTypicalRelu, true, false, true},
    {"DepthwiseChunksPastAPass", 1, 4, 4, 1064, 1064, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1064, kChannelwise, false, false, true},
    // Filter rows of even width, of one tap, and asymmetric pads; strides
    // of odd and even grain with dilations of the pairs' columns and rows.
    {"DepthwiseEvenWidthAsymmetricPads", 1, 7, 13, 32, 32, 2, 4, 1, 1, 0, 2,
     1, 1, 1, 1, 32, kChannelwise, true, false, true},
    {"DepthwiseOneTapRows", 2, 9, 8, 40, 40, 3, 1, 1, 1, 1, 0, 1, 0, 1, 1, 40,
     kTypical, false, false, true},
    {"DepthwiseStrideTwoDilationThree", 1, 13, 25, 32, 32, 3, 3, 2, 2, 3, 3,
     3, 3, 3, 3, 32, kTypicalRelu, false, false, true},
    {"DepthwiseStrideThree", 1, 10, 23, 32, 32, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1,
     32, kChannelwise, false, false, true},
    // Pads of the code 127, weights of the offset -128, and the rescale in
    // 64 bits.
    {"DepthwiseEdgeOffsets", 1, 6, 9, 40, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     40, kEdgeOffsets, true, false, true},
    {"DepthwiseLargeShift", 1, 6, 9, 40, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 40,
     kLargeShift, false, false, true},
    // Buffered rows whose pairs never both lie in the row, and pads wider
    // than the window (whole rows and columns of them, the first pair in
    // the row at an odd start of even grain).
    {"DepthwiseRowsWithoutInterior", 1, 5, 2, 32, 32, 3, 3, 1, 1, 1, 2, 1, 2,
     1, 2, 32, kChannelwise, false, false, true},
    {"DepthwisePadsWiderThanTheWindow", 1, 7, 9, 48, 48, 3, 3, 2, 2, 4, 5, 4,
     5, 1, 1, 48, kTypical, true, false, true},
    // Exact halves of a step in every form: pointwise, 3 x 3, groups,
    // depthwise, the straight loops of a layer the tiles do not take.
    {"HalvesPointwise", 1, 7, 7, 64, 48, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
     kHalves, false, true},
    {"HalvesPointwiseByChannel", 1, 7, 7, 64, 48, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kHalvesByChannel, false, true},
    {"HalvesThreeByThree", 1, 9, 11, 3, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kHalves, false, true},
    {"HalvesThreeByThreeBounded", 1, 9, 11, 3, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 1, kHalvesBounded, false, true},
    {"HalvesThreeByThreeIn64Bits", 1, 9, 11, 3, 20, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1, kHalvesWide, true, true},
    {"HalvesGroupsOfEight", 1, 6, 6, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2,
     kHalves, true, true},
    {"HalvesDepthwise", 1, 9, 8, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 32,
     kHalves, false, false, true},
    {"HalvesDepthwiseBounded", 1, 9, 8, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     32, kHalvesBounded, true, false, true},
    {"HalvesDepthwiseIn64Bits", 1, 9, 8, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     32, kHalvesWide, false, false, true},
    {"HalvesDepthwiseRelu", 1, 9, 8, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     32, kHalvesRelu, false, false, true},
    {"HalvesStraightLoops", 1, 3, 4094, 3, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kHalves, false, false},
    // Fewer channels than two 512-bit vectors: one chunk of its channels,
    // in runs and one by one, requantized in 32 bits and not, in pieces.
    {"DepthwiseSeventeenChannelsLeaky", 1, 7, 10, 17, 17, 3, 3, 1, 1, 1, 1,
     1, 1, 1, 1, 17, kLeakyByChannel, false, false, true},
    {"DepthwiseThirtyOneChannelsStrideTwo", 2, 9, 13, 31, 31, 3, 3, 2, 2, 1,
     1, 1, 1, 1, 1, 31, kTypicalRelu, true, false, true},
    {"DepthwiseTwentyChannelsRowsInPieces", 1, 4, 400, 20, 20, 5, 5, 1, 1, 2,
     2, 2, 2, 1, 1, 20, kChannelwise, false, false, true},
    // The byte form's quads: a row's elements not a multiple of four (the
    // last quad reads past the window and the row), quads that cross the
    // taps (six and ten channels), dilated columns of channels rounded up
    // to four, one and two channels, a 1 x 1 window of a count not a
    // multiple of four, pads of the codes 0 and 255 as bytes (input
    // offsets -128 and 127).
    {"SixChannelsQuadsAcrossTaps", 1, 7, 9, 6, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 1, kChannelwise, false, true},
    {"TenChannelsFiveByFiveStrideTwo", 1, 11, 12, 10, 20, 5, 5, 2, 2, 2, 2,
     2, 2, 1, 1, 1, kTypical, true, true},
    {"SixChannelsDilatedColumns", 1, 9, 12, 6, 16, 3, 3, 1, 1, 2, 2, 2, 2, 1,
     2, 1, kTypicalRelu, false, true},
    {"GroupsOfTenChannelsDilatedColumns", 1, 8, 11, 20, 24, 3, 3, 1, 1, 2, 2,
     2, 2, 2, 2, 2, kLeakyByChannel, false, true},
    {"TwoChannelsOneByFive", 1, 6, 13, 2, 16, 1, 5, 1, 1, 0, 2, 0, 2, 1, 1, 1,
     kEdgeOffsets, false, true},
    {"EighteenChannelsPointwise", 2, 5, 7, 18, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kTypicalRelu, true, true},
    {"ElevenChannelsPointwiseStrideTwo", 1, 9, 9, 11, 16, 1, 1, 2, 2, 0, 0,
     0, 0, 1, 1, 1, kZeroWeightOffset, false, true},
    // One weight offset by channel: the windows' shares of it taken once
    // for all blocks, in the flat layout (blocks of a full and a partial
    // vector, a strip past the pixels) and across rows with pads, strides
    // and groups.
    {"PointwiseByChannelOneWeightOffset", 1, 7, 9, 24, 40, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1, kChannelwiseOneOffset, false, true},
    {"StridedGroupsByChannelOneWeightOffset", 2, 9, 11, 12, 24, 3, 3, 2, 2,
     1, 1, 1, 1, 1, 1, 2, kChannelwiseOneOffset, true, true},
    // Rescales of a network's multipliers: pointwise (whole tiles, a
    // partial one and a block of one vector), 3 x 3 over many channels
    // (most shifted sums past 2^15), depthwise strided with pads.
    {"PointwiseNetworkRescale", 1, 7, 9, 16, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kNetworkRescale, false, true},
    {"PointwiseNetworkRescaleByChannel", 1, 7, 9, 32, 40, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1, kNetworkRescaleByChannel, true, true},
    {"ManyChannelsNetworkRescale", 1, 6, 7, 96, 32, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1, kNetworkRescale, false, true},
    {"DepthwiseNetworkRescaleByChannel", 1, 11, 12, 48, 48, 3, 3, 2, 2, 1, 1,
     1, 1, 1, 1, 48, kNetworkRescaleByChannel, false, false, true},
    // The 16-bit rescale under a floor at or above the offset: rows of 14
    // and 7 outputs (whole runs, a pair and one more), strides 1 and 2, by
    // channel and tensor-wide, channels not a multiple of a chunk and
    // fewer than two 512-bit vectors.
    {"DepthwiseFlooredByChannelFourteenWide", 1, 9, 14, 40, 40, 3, 3, 1, 1,
     1, 1, 1, 1, 1, 1, 40, kNetworkRescaleByChannelRelu, false, false, true},
    {"DepthwiseFlooredSevenWideStrideTwo", 2, 13, 13, 48, 48, 3, 3, 2, 2, 1,
     1, 1, 1, 1, 1, 48, kNetworkRescaleClipAbove, true, false, true},
    {"DepthwiseFlooredSevenWide", 1, 7, 7, 24, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1,
     1, 24, kNetworkRescaleByChannelRelu, false, false, true},
    {"DepthwiseFlooredDilatedPads", 1, 10, 15, 33, 33, 3, 3, 1, 1, 2, 0, 1,
     3, 1, 2, 33, kNetworkRescaleClipAbove, false, false, true},
    // The same in pointwise tiles: whole tiles and their last pixels, by
    // channel and tensor-wide, and the offset -128 with no activation (its
    // floor the offset itself).
    {"PointwiseFlooredByChannel", 1, 7, 9, 48, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kNetworkRescaleByChannelRelu, false, true},
    {"PointwiseFlooredClipAbove", 2, 5, 11, 32, 48, 1, 1, 1, 1, 0, 0, 0, 0,
     1, 1, 1, kNetworkRescaleClipAbove, true, true},
    {"PointwiseFlooredOffsetAtTheBottom", 1, 6, 6, 24, 32, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1, kSmallestMultiplier, false, true},
    // Windows of three columns of stride 1 over pixels of every other
    // column (the odd outputs' first column paired with the one before):
    // pads of even and odd width either side, rows of odd and even width.
    {"DepthwiseSplitAsymmetricPads", 2, 6, 9, 32, 32, 3, 3, 1, 1, 0, 2, 1,
     0, 1, 1, 32, kChannelwise, false, false, true},
    {"DepthwiseSplitOddPadsEvenRow", 1, 5, 10, 48, 48, 3, 3, 2, 1, 1, 1, 2,
     3, 1, 1, 48, kNetworkRescaleByChannelRelu, true, false, true},
    {"PointwiseSmallestMultiplier", 1, 7, 9, 64, 32, 1, 1, 1, 1, 0, 0, 0, 0,
     1, 1, 1, kSmallestMultiplier, false, true},
    {"PointwiseBelowSmallestMultiplier", 1, 7, 9, 64, 32, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1, kBelowSmallestMultiplier, false, true},
    {"DepthwiseSmallestMultiplier", 1, 9, 10, 32, 32, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 32, kSmallestMultiplier, true, false, true},
    {"DepthwiseBelowSmallestMultiplier", 1, 9, 10, 32, 32, 3, 3, 1, 1, 1, 1,
     1, 1, 1, 1, 32, kBelowSmallestMultiplier, true, false, true},
    // Pointwise layers whose last tile holds fewer pixels than a whole one
    // (1, 2, 3, 5, 7 and 49 pixels: tiles of two and one and whole tiles
    // before them), one pixel of many channels as a classifier's, in every
    // rescale: 16 bits, 32 bits by channel and tensor-wide, with the bounds
    // of the sum, in 64 bits.
    {"PointwiseOnePixel", 1, 1, 1, 64, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
     kNetworkRescale, false, true},
    {"PointwiseTwoPixelsByChannel", 1, 1, 2, 48, 32, 1, 1, 1, 1, 0, 0, 0, 0,
     1, 1, 1, kNetworkRescaleByChannel, true, true},
    {"PointwiseThreePixels", 1, 3, 1, 40, 32, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,
     kTypical, false, true},
    {"PointwiseFivePixelsByChannel", 1, 1, 5, 32, 48, 1, 1, 1, 1, 0, 0, 0, 0,
     1, 1, 1, kChannelwise, false, true},
    {"PointwiseSevenPixelsBounded", 1, 1, 7, 40, 40, 1, 1, 1, 1, 0, 0, 0, 0,
     1, 1, 1, kHalvesBounded, false, true},
    {"PointwiseFortyNinePixels", 1, 7, 7, 96, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kNetworkRescale, true, true},
    {"PointwiseFortyNinePixelsIn64Bits", 1, 7, 7, 40, 32, 1, 1, 1, 1, 0, 0, 0,
     0, 1, 1, 1, kHalvesWide, false, true},
    {"ClassifierOnePixel", 1, 1, 1, 640, 500, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
     1, kNetworkRescaleByChannel, false, true},
    {"ClassifierOnePixelOneWeightOffset", 1, 1, 1, 1280, 72, 1, 1, 1, 1, 0,
     0, 0, 0, 1, 1, 1, kChannelwiseOneOffset, true, true},
    // Few input channels (pairs of 16, 24, 32) in every rescale: the
    // whole tiles' starts and epilogues dominate.
    {"NarrowSixteenChannelsNetworkRescale", 1, 9, 11, 16, 96, 1, 1, 1, 1, 0,
     0, 0, 0, 1, 1, 1, kNetworkRescale, false, true},
    {"NarrowSixteenChannelsByChannel", 1, 9, 11, 16, 40, 1, 1, 1, 1, 0, 0, 0,
     0, 1, 1, 1, kNetworkRescaleByChannel, true, true},
    {"NarrowTwentyFourChannels", 1, 8, 13, 24, 48, 1, 1, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kTypicalRelu, false, true},
    {"NarrowTwentyFourChannelsBounded", 1, 8, 13, 24, 48, 1, 1, 1, 1, 0, 0, 0,
     0, 1, 1, 1, kHalvesBounded, true, true},
    {"NarrowThirtyTwoChannelsIn64Bits", 1, 10, 10, 32, 40, 1, 1, 1, 1, 0, 0,
     0, 0, 1, 1, 1, kHalvesWide, false, true},
    {"NarrowThirtyTwoChannelsLeaky", 1, 10, 10, 32, 24, 1, 1, 1, 1, 0, 0, 0,
     0, 1, 1, 1, kLeakyByChannel, false, true},
    {"NarrowThirtyTwoChannelsOneWeightOffset", 1, 10, 10, 32, 32, 1, 1, 1, 1,
     0, 0, 0, 0, 1, 1, 1, kChannelwiseOneOffset, false, true},
};

INSTANTIATE_TEST_SUITE_P(
    Layers, MultiplyAddConv, testing::ValuesIn(kConvCases),
    [](const testing::TestParamInfo<QConvCase> &info) {
      return std::string(info.param.name);
    });

// Exact sums of pairs summed in wrapping 32 bits: input offsets at both
// ends of the codes (differences up to 255, V up to 1020), weights of
// offsets up to 128 by channel (differences up to 256, U up to 2304). Odd and even outputs
// (the last tile's row or column past the output), pads 0, 1 and
// asymmetric (and wider than the window), channels not a multiple of a
// vector or of two, a partial block of one vector, more tiles than a
// strip or a register tile, two images, int8 and int32 bias, Relu and
// Clip, rescales in 32 and in 64 bits, and a table.
constexpr Quant kInputAtTop = {5, 127, -7, 0, 0, 0, 1, 3, 16, 0, 0, false,
                               kRelu};
constexpr Quant kInputAtBottom = {-7, -128, 3, 3, 0, 0, 1, 2, 15, 0, 0, false,
                                  kClip};
constexpr Quant kWeightsPastTheEnd = {-9, 3, 126, 5, 1, 2, 3, 2, 14, 0, 7,
                                      true, kNone};
const QConvCase kWinogradCases[] = {
    // name, N, H, W, C, OC, kH, kW, sH, sW, pT, pL, pB, pR, dH, dW, group
    {"WinogradEvenOutputs", 1, 8, 8, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kTypical, false, true, false, true},
    {"WinogradOddOutputsNoPads", 1, 9, 12, 32, 24, 3, 3, 1, 1, 0, 0, 0, 0, 1,
     1, 1, kInputAtTop, true, true, false, true},
    {"WinogradAsymmetricPads", 2, 7, 10, 19, 40, 3, 3, 1, 1, 2, 0, 1, 3, 1, 1,
     1, kInputAtBottom, false, true, false, true},
    {"WinogradOddChannelsPartialVector", 1, 11, 9, 21, 5, 3, 3, 1, 1, 1, 1, 1,
     1, 1, 1, 1, kWeightsPastTheEnd, true, true, false, true},
    {"WinogradManyTilesByChannel", 1, 30, 29, 48, 33, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1, kChannelwise, false, true, false, true},
    {"WinogradStripsOfManyChannels", 1, 9, 7, 600, 20, 3, 3, 1, 1, 1, 1, 1, 1,
     1, 1, 1, kChannelwise, true, true, false, true},
    {"WinogradEdgeOffsets", 1, 9, 7, 600, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kEdgeOffsets, false, true, false, true},
    {"WinogradOneRowOneColumn", 1, 3, 1, 17, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kLeakyByChannel, false, true, false, true},
    {"WinogradLargeShift", 1, 6, 6, 64, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kLargeShift, false, true, false, true},
    {"WinogradHalves", 1, 6, 7, 16, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     kHalves, false, true, false, true},
    {"WinogradHalvesIn64Bits", 1, 6, 7, 16, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
     1, kHalvesWide, true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(
    Winograd, MultiplyAddConv, testing::ValuesIn(kWinogradCases),
    [](const testing::TestParamInfo<QConvCase> &info) {
      return std::string(info.param.name);
    });

// The layers the Winograd form takes: 3 x 3 of stride and dilation 1 and
// one group whose four times largest sum fits int32 and whose transforms
// fit int16; 1,024 channels of differences 255 sum to 599,270,400, four
// times past int32.
TEST(MultiplyAddConv, WinogradTakesOnlyLayersItComputesExactly) {
  struct Case {
    const char *name;
    size_t C, kH, kW, sH, dW, group;
    int32_t fOff, inOffset;
    bool takes;
  } cases[] = {
      {"plain", 64, 3, 3, 1, 1, 1, 0, 0, true},
      {"differences of 255", 917, 3, 3, 1, 1, 1, -128, 127, true},
      {"four sums past int32", 918, 3, 3, 1, 1, 1, -128, 127, false},
      {"1024 channels", 1024, 3, 3, 1, 1, 1, 127, -128, false},
      {"V past int16", 16, 3, 3, 1, 1, 1, 0, 8064, false},
      {"V within int16", 16, 3, 3, 1, 1, 1, 0, 8063, true},
      {"U past int16", 16, 3, 3, 1, 1, 1, 3513, 0, false},
      {"U within int16", 16, 3, 3, 1, 1, 1, 3512, 0, true},
      {"5 x 5", 16, 5, 5, 1, 1, 1, 0, 0, false},
      {"3 x 1", 16, 3, 1, 1, 1, 1, 0, 0, false},
      {"stride 2", 16, 3, 3, 2, 1, 1, 0, 0, false},
      {"dilation 2", 16, 3, 3, 1, 2, 1, 0, 0, false},
      {"two groups", 16, 3, 3, 1, 1, 2, 0, 0, false},
  };
  for (const Case &c : cases) {
    int64_t maxSum = 0;
    const bool exact = libjit_i8_madd_exact(&c.fOff, 1, c.inOffset,
                                            uint64_t(c.kH) * c.kW * c.C,
                                            &maxSum);
    EXPECT_EQ(exact && libjit_i8_winograd_exact(
                           c.C, c.kH, c.kW, c.sH, 1, 1, c.dW, c.group,
                           &c.fOff, 1, c.inOffset, maxSum),
              c.takes)
        << c.name;
  }
}

struct QFCCase {
  const char *name;
  dim_t n, k, m;
  Quant q;
  bool int8Bias;
  /// Whether the code generator packs its weights (in the byte form of a
  /// VNNI target whose input offset is a code, else in pairs of rows).
  bool packs;
};

class MultiplyAddFC : public testing::TestWithParam<QFCCase> {};

/// Every form of the layer \p c against its definition, its halves rounded
/// by \p rule.
void checkFCForms(const QFCCase &c, int32_t rule) {
  const Quant &q = c.q;
  std::vector<int8_t> in = codes(size_t(c.n) * c.k, 5);
  std::vector<int8_t> w = codes(size_t(c.k) * c.m, 7);
  std::vector<int8_t> bias8 = codes(c.m, 9);
  std::vector<int32_t> bias(c.m);
  for (dim_t j = 0; j < c.m; j++)
    bias[j] = c.int8Bias ? bias8[j] : int32_t(j * 104729) - 7000000;
  const dim_t oDims[2] = {c.n, c.m}, iDims[2] = {c.n, c.k},
              wDims[2] = {c.k, c.m}, bDims[1] = {c.m};
  std::vector<int8_t> out(size_t(c.n) * c.m, 0x55), loops(out);
  if (c.int8Bias)
    libjit_qfc_i8_i8(out.data(), in.data(), w.data(), bias8.data(), oDims,
                     iDims, wDims, bDims, q.outOffset, q.inOffset,
                     q.filterOffset, q.biasOffset, q.biasPre, q.biasPost,
                     q.biasScale, q.outPre, q.outPost, q.outScale, rule);
  else
    libjit_qfc_i8_i32(out.data(), in.data(), w.data(), bias.data(), oDims,
                      iDims, wDims, bDims, q.outOffset, q.inOffset,
                      q.filterOffset, q.biasOffset, q.biasPre, q.biasPost,
                      q.biasScale, q.outPre, q.outPost, q.outScale, rule);
  libjit_fc_i8_i32(loops.data(), in.data(), w.data(), bias.data(), oDims,
                   iDims, wDims, bDims, q.outOffset, q.inOffset,
                   q.filterOffset, q.biasOffset, q.biasPre, q.biasPost,
                   q.biasScale, q.outPre, q.outPost, q.outScale, rule);
  // Over the weights packed as the code generator packs constant ones, for
  // the layers it packs: for the byte form of a VNNI build where the input
  // offset is a code, else in pairs of rows.
  int64_t maxSum;
  const bool packs =
      c.k <= kLibjitI8FCInputs &&
      libjit_i8_madd_exact(&q.filterOffset, 1, q.inOffset, c.k, &maxSum);
  EXPECT_EQ(packs, c.packs);
  const bool byteForm = kByteForm && libjit_i8_byte_form(q.inOffset);
  std::vector<int8_t> bytes(out.size(), 0x55);
  if (packs) {
    const size_t lanes = 2 * kLanes;
    const size_t block = byteForm ? libjit_i8_fc_block(c.k, lanes)
                                  : libjit_i8_fc_pair_block(c.k, lanes);
    const size_t blocks = libjit_i8_packed_blocks(c.m, lanes);
    std::vector<int8_t> packed(blocks * block);
    for (size_t b = 0; b < blocks; b++) {
      const size_t count = std::min(lanes, size_t(c.m) - b * lanes);
      if (byteForm)
        libjit_i8_pack_fc_block(packed.data() + b * block, w.data(), c.k,
                                c.m, lanes, b * lanes, count, q.inOffset);
      else
        libjit_i8_pack_fc_pairs(packed.data() + b * block, w.data(), c.k,
                                c.m, lanes, b * lanes, count);
    }
    if (c.int8Bias)
      libjit_qfc_packed_i8_i8(bytes.data(), in.data(), packed.data(),
                              bias8.data(), oDims, iDims, wDims, bDims,
                              q.outOffset, q.inOffset, q.filterOffset,
                              q.biasOffset, q.biasPre, q.biasPost,
                              q.biasScale, q.outPre, q.outPost, q.outScale,
                              rule);
    else
      libjit_qfc_packed_i8_i32(bytes.data(), in.data(), packed.data(),
                               bias.data(), oDims, iDims, wDims, bDims,
                               q.outOffset, q.inOffset, q.filterOffset,
                               q.biasOffset, q.biasPre, q.biasPost,
                               q.biasScale, q.outPre, q.outPost, q.outScale,
                               rule);
  }
  const bool wide = sumsMayLeaveInt32(c.k, q.inOffset, {q.filterOffset});
  for (dim_t i = 0; i < c.n; i++)
    for (dim_t j = 0; j < c.m; j++) {
      // The bias term halves away from zero, the sum by the rule, then the
      // output offset.
      int64_t acc =
          rescaleAway(int32_t(uint32_t(bias[j]) - uint32_t(q.biasOffset)),
                      q.biasPre, q.biasPost, q.biasScale, 0);
      // The sum exact in 64 bits.
      for (dim_t l = 0; l < c.k; l++)
        acc += (int64_t(in[i * c.k + l]) - q.inOffset) *
               (int64_t(w[l * c.m + j]) - q.filterOffset);
      const int8_t want =
          clip8(rescaleByRule(wide ? acc : sat32(acc), q.outPre, q.outPost,
                              q.outScale, q.outOffset, rule));
      ASSERT_EQ(int(want), int(loops[i * c.m + j])) << "the straight loop";
      ASSERT_EQ(int(want), int(out[i * c.m + j])) << i << ", " << j;
      if (packs) {
        ASSERT_EQ(int(want), int(bytes[i * c.m + j]))
            << (byteForm ? "packed bytes, " : "packed pairs, ") << i << ", "
            << j;
      }
    }
}

TEST_P(MultiplyAddFC, MatchesTheDefinitionAndTheStraightLoops) {
  SKIP_WITHOUT_THE_INSTRUCTION();
  for (int32_t rule : kRules) {
    SCOPED_TRACE("rule " + std::to_string(rule));
    checkFCForms(GetParam(), rule);
    if (HasFatalFailure())
      return;
  }
}

constexpr Quant kFCTypical = {-3, 5, -7, 0, 0, 0, 1, 2, 15, 7, 0, false,
                              kNone};
constexpr Quant kFCNoBiasShift = {4, -128, 19, 0, 0, 0, 1, 3, 16, 90, 0,
                                  false, kNone};
constexpr Quant kFCZeroWeightOffset = {-3, 5, 0, 0, 0, 0, 1, 2, 15, 7, 0,
                                       false, kNone};

const QFCCase kFCCases[] = {
    // A row of 1000 outputs (strips of four vectors, one, and a tail; in
    // the byte form strips of four blocks and one, the last in part).
    {"ClassifierRow", 1, 512, 1000, kFCTypical, false, true},
    {"OddDepthTwoRows", 2, 77, 40, kFCNoBiasShift, true, true},
    {"EdgeOffsets", 1, 64, 33, kEdgeOffsets, false, true},
    {"WideDifferences", 3, 50, 24, kWideDifferences, false, true},
    {"SumThatCouldOverflow", 1, 50, 24, kOverflowing, false, false},
    {"LargeShift", 1, 96, 48, kLargeShift, true, true},
    // Quads of an odd count and a last one in part, blocks of four and
    // one, the last block's lanes mostly past the columns; fewer columns
    // than a vector; weights of offset 0.
    {"OddQuadsBlocksInPart", 3, 45, 170, kFCTypical, false, true},
    {"FewColumnsOneQuad", 2, 3, 5, kFCNoBiasShift, true, true},
    {"ZeroWeightOffset", 1, 200, 64, kFCZeroWeightOffset, false, true},
    // Every odd sum shifted down is an exact half of a step, in 32 and in
    // 64 bits.
    {"HalvesOfAStep", 2, 40, 48, kHalves, false, true},
    {"HalvesOfAStepWide", 1, 40, 40, kHalvesWide, true, true},
};

INSTANTIATE_TEST_SUITE_P(
    Layers, MultiplyAddFC, testing::ValuesIn(kFCCases),
    [](const testing::TestParamInfo<QFCCase> &info) {
      return std::string(info.param.name);
    });

// Lookups of every code through tables of every code, in whole registers
// (32 and 64 bytes), their remainders and nothing, into another buffer and
// in place: a table whose row ends are its own neighbours' codes, and tables
// of one code over their first or last entries (as an activation clamps),
// over both within a row, and over all.
TEST(Int8Lookup, GivesEachCodesEntry) {
  SKIP_WITHOUT_THE_INSTRUCTION();
  std::vector<int8_t> table = codes(256, 41);
  table[0] = 127;
  table[255] = -128;
  table[15] = -128;
  table[16] = 127;
  // The entries [0, lo] and [hi, 255] of `table` set to one code each.
  auto flat = [&](int lo, int hi) {
    std::vector<int8_t> t = table;
    for (int i = 0; i <= lo; i++)
      t[i] = -100;
    for (int i = hi; i < 256; i++)
      t[i] = 90;
    return t;
  };
  const std::vector<int8_t> tables[] = {
      table,        flat(127, 255), flat(0, 140),
      flat(33, 47), flat(40, 41),   flat(-1, 255),
      std::vector<int8_t>(256, 5)};
  for (size_t k = 0; k < std::size(tables); k++) {
    const std::vector<int8_t> &t = tables[k];
    for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33),
                     size_t(64), size_t(81), size_t(1000)}) {
      SCOPED_TRACE(std::to_string(k) + ": " + std::to_string(n));
      std::vector<int8_t> in(n);
      for (size_t i = 0; i < n; i++)
        in[i] = int8_t(int((i * 181 + 7) % 256) - 128);
      std::vector<int8_t> out(n + 1, 0x55), same = in;
      libjit_lookup_i8(out.data(), in.data(), t.data(), n);
      libjit_lookup_i8(same.data(), same.data(), t.data(), n);
      for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(int(out[i]), int(t[int(in[i]) + 128])) << i;
        ASSERT_EQ(int(same[i]), int(out[i])) << i;
      }
      EXPECT_EQ(int(out[n]), 0x55);
    }
  }
}

} // namespace
