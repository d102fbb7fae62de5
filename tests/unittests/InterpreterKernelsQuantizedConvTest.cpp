// The quantized convolution kernels (tensor-wide and channelwise
// parameters, 2-D and 3-D) against naive loops written from their integer
// formulas, over tables of shapes and every instance, and the worked
// examples of their rounding and clipping.

#include "ConvolutionKernels.h"
#include "InterpreterKernelsTestUtils.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tarq;
using namespace tarq::interpreter;
using namespace tarq::test;

namespace {

// Maps a storage type to its quantized element kind. The primary template is declared without a
// body, so a storage type that has no specialization breaks the build instead of picking a wrong
// kind silently.
template <class T> ElemKind qKindOf();
template <> ElemKind qKindOf<int8_t>() { return ElemKind::Int8QTy; }
template <> ElemKind qKindOf<int16_t>() { return ElemKind::Int16QTy; }
template <> ElemKind qKindOf<int32_t>() { return ElemKind::Int32QTy; }

// Clamps in 64 bits and narrows afterwards. The order matters: 300 clips to 127 for int8_t, while
// narrowing first would wrap it to 44.
template <class D> D clipRef(int64_t v) {
  return D(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<D>::min()),
                             std::numeric_limits<D>::max()));
}

/// A convolution over NTHWC data in the loop order of its kernel: taps
/// (t, h, w), input channels innermost. \p term(d, filterValue, srcValue)
/// adds one product to the A sum, \p finish(d, sum) requantizes. A 2-D
/// convolution has T = KT = 1.
struct QGeometry {
  // N, T, H, W, C describe the source and OT, OH, OW, OC the result. The output extents are stored
  // rather than derived in the loops, because trailing pads act through them alone.
  dim_t N, T, H, W, C, OT, OH, OW, OC;
  // PT, PH, PW are the leading pads. Dilation exists for height and width but not for time.
  unsigned KT, KH, KW, ST, SH, SW, PT, PH, PW, DH, DW, group;
};

// The filter offset arrives as a function of the output channel, so one loop serves both parameter
// styles: the tensor-wide check returns a constant, the channelwise check looks up its tensor.
// Addresses come from the strides of the three types, so tensors whose rows are not contiguous are
// read and written correctly.
template <class D, class A, class Finish>
void referenceQuantized(const QGeometry &g, const D *src, const D *filter,
                        D *dest, const Type &srcTy, const Type &filterTy,
                        const Type &destTy, int32_t srcOffset,
                        const std::function<int32_t(dim_t)> &filterOffset,
                        const Finish &finish) {
  // Channels per group on each side; group has to divide both C and OC. With C = 4, OC = 6 and
  // group = 2, Cg is 2 and OCg is 3: output channels 0 to 2 read inputs 0 and 1, channels 3 to 5
  // read inputs 2 and 3.
  const dim_t Cg = g.C / g.group, OCg = g.OC / g.group;
  // Element strides of the outer dimensions; a 4-D type has no t.
  auto strides = [&](const Type &ty, int64_t s[4]) {
    if (ty.getNumDims() == 5) {
      for (unsigned i = 0; i < 4; ++i) {
        s[i] = ty.strides()[i];
      }
    } else {
      s[0] = ty.strides()[0];
      // The time index is 0 throughout a 2-D case, so a zero stride lets the 5-D address formula
      // serve both ranks.
      s[1] = 0;
      s[2] = ty.strides()[1];
      s[3] = ty.strides()[2];
    }
  };
  int64_t ss[4], fs[4], ds[4];
  strides(srcTy, ss);
  strides(filterTy, fs);
  strides(destTy, ds);
  for (dim_t n = 0; n < g.N; ++n) {
    for (dim_t grp = 0; grp < g.group; ++grp) {
      for (dim_t d = grp * OCg; d < (grp + 1) * OCg; ++d) {
        for (dim_t z = 0; z < g.OT; ++z) {
          for (dim_t y = 0; y < g.OH; ++y) {
            for (dim_t x = 0; x < g.OW; ++x) {
              // First source position under the window. The casts to int64_t come before the pad
              // is subtracted because the position can be negative: x = 0 with PW = 1 starts at
              // -1, which unsigned arithmetic would turn into a huge index.
              const int64_t z0 = int64_t(z) * g.ST - g.PT;
              const int64_t y0 = int64_t(y) * g.SH - g.PH;
              const int64_t x0 = int64_t(x) * g.SW - g.PW;
              A sum = 0;
              for (unsigned a = 0; a < g.KT; ++a) {
                for (unsigned i = 0; i < g.KH; ++i) {
                  for (unsigned j = 0; j < g.KW; ++j) {
                    const int64_t u = z0 + a, r = y0 + int64_t(i) * g.DH,
                                  c = x0 + int64_t(j) * g.DW;
                    // A tap in the padding is skipped. That equals padding with the source offset,
                    // since such an element would contribute (srcOffset - srcOffset) = 0, whatever
                    // the filter holds there.
                    if (u < 0 || r < 0 || c < 0 || u >= int64_t(g.T) ||
                        r >= int64_t(g.H) || c >= int64_t(g.W)) {
                      continue;
                    }
                    for (dim_t k = 0; k < Cg; ++k) {
                      // The filter is indexed by output channel first and holds Cg input channels
                      // innermost, so k runs within the group here, while the source index below
                      // also needs grp * Cg.
                      const A fv = A(filter[d * fs[0] + a * fs[1] + i * fs[2] +
                                            j * fs[3] + k]);
                      const A sv = A(src[n * ss[0] + u * ss[1] + r * ss[2] +
                                         c * ss[3] + grp * Cg + k]);
                      // Both operands are widened to A before the offsets are subtracted. With the
                      // 8-bit data of this file a product reaches at most 148 x 148 = 21904, and
                      // the 9000 products of the 1000-channel rows stay near 197 million, inside
                      // int32_t. The 16-bit data reach 2300 x 2300 per product, about 47.6 billion
                      // over 9000, which needs int64_t.
                      sum += (fv - A(filterOffset(d))) * (sv - A(srcOffset));
                    }
                  }
                }
              }
              // Runs even when every tap was skipped: the sum is then 0 and the result is the
              // requantized bias alone.
              dest[n * ds[0] + z * ds[1] + y * ds[2] + x * ds[3] + d] =
                  finish(d, sum);
            }
          }
        }
      }
    }
  }
}

// One row of the shape table. It is filled by position, so a new or moved field has to be matched
// in each row.
struct QuantConvCase {
  // Becomes part of the test name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char *name;
  dim_t N, T, H, W, C, OC;
  // KT and ST, like T above, count for 3-D rows; a 2-D row has them replaced by 1 in
  // QuantConvSetup. The ST = 2 of OddBatchTwoPadded therefore has no effect.
  unsigned KT, KH, KW, ST, SH, SW;
  /// 2-D: {top, left, bottom, right}; 3-D: six values.
  unsigned pads[6];
  // DH and DW are read for 2-D rows; a 3-D row runs with dilation 1.
  unsigned DH, DW, group;
  // is3D selects the kernel and the meaning of pads. padded is passed on when source, dest and
  // expected are made; filter and bias are made without it.
  bool is3D, padded;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const QuantConvCase &c, std::ostream *os) { *os << c.name; }

// The rows aim at different paths: windows clipped at the border, windows wholly in padding
// (AllPaddingWindows starts at row -4 with 3 taps), one input channel per group, an odd channel
// count of 37, and sums of 9000 products with and without border windows.
// InstanceFollowsSourceAndBiasKinds uses the first row through the 2-D entry point and rebuilds
// its dest without padding, so that row has to stay 2-D and unpadded.
const QuantConvCase quantConvCases[] = {
    {"Basic3x3", 1, 1, 6, 6, 8, 16, 1, 3, 3, 1, 1, 1, {1, 1, 1, 1}, 1, 1, 1,
     false, false},
    {"OddBatchTwoPadded", 2, 1, 5, 7, 3, 5, 1, 2, 3, 2, 1, 1, {1, 0, 0, 2},
     1, 1, 1, false, true},
    {"DilatedStrided", 1, 1, 9, 8, 4, 6, 1, 3, 3, 1, 2, 3, {2, 2, 2, 2}, 2,
     2, 1, false, false},
    {"Grouped", 1, 1, 5, 5, 4, 6, 1, 3, 3, 1, 1, 1, {1, 1, 1, 1}, 1, 1, 2,
     false, false},
    {"Depthwise", 1, 1, 6, 6, 9, 9, 1, 3, 3, 1, 2, 2, {1, 1, 1, 1}, 1, 1, 9,
     false, true},
    {"AllPaddingWindows", 1, 1, 2, 2, 2, 3, 1, 3, 3, 1, 1, 1, {4, 4, 4, 4}, 1,
     1, 1, false, false},
    {"DepthwiseWide", 2, 1, 5, 6, 37, 37, 1, 3, 3, 1, 1, 1, {1, 1, 1, 1}, 1,
     1, 37, false, true},
    {"LongSequenceInSegments", 1, 1, 4, 3, 1000, 6, 1, 3, 3, 1, 1, 1,
     {1, 1, 1, 1}, 1, 1, 1, false, false},
    {"LongSequenceInteriorBlocks", 1, 1, 8, 8, 1000, 4, 1, 3, 3, 1, 1, 1,
     {0, 0, 0, 0}, 1, 1, 1, false, false},
    {"ThreeD", 1, 4, 4, 5, 3, 4, 1, 2, 3, 2, 1, 2, {1, 0, 1, 1, 0, 2}, 1, 1,
     1, true, false},
    {"ThreeDGroupedPadded", 2, 3, 4, 4, 4, 6, 2, 2, 2, 1, 1, 1,
     {1, 1, 0, 1, 1, 0}, 1, 1, 2, true, true},
};

/// Tensors and parameters of one case: random stored integers and
/// offsets, scales that put the results around the data range, so that
/// some clip.
template <class D, class B> struct QuantConvSetup {
  QGeometry g;
  // The kernel under test writes dest and the reference loop writes expected; both have the same
  // shape, scale and offset, so they can be compared element by element.
  Tensor src, filter, bias, dest, expected;
  // The geometry again in the form the kernels take. dilation stays empty for a 3-D case.
  std::vector<unsigned> kernels, strides, pads, dilation;

  // The seed fixes the whole case, but through the order of the draws: source offset, filter
  // offset, bias offset (skipped for an int32_t bias), dest offset, then the data. Adding or
  // moving a draw changes the data of each existing seed.
  QuantConvSetup(const QuantConvCase &p, unsigned seed) {
    std::mt19937 rng(seed);
    const bool wide = sizeof(D) == 2;
    // The 16-bit data use part of their range, yet their sums can still pass 32 bits and so
    // exercise the 64-bit accumulator.
    const int64_t lo = wide ? -2000 : -128, hi = wide ? 2000 : 127;
    std::uniform_int_distribution<int32_t> off(wide ? -300 : -20,
                                               wide ? 300 : 20);
    g.N = p.N;
    g.T = p.is3D ? p.T : 1;
    g.H = p.H;
    g.W = p.W;
    g.C = p.C;
    g.OC = p.OC;
    g.KT = p.is3D ? p.KT : 1;
    g.KH = p.KH;
    g.KW = p.KW;
    g.ST = p.is3D ? p.ST : 1;
    g.SH = p.SH;
    g.SW = p.SW;
    g.group = p.group;
    if (p.is3D) {
      // A 3-D row lists its pads as begin and end per axis: time, height, width. The leading ones
      // are therefore at 0, 2 and 4.
      g.PT = p.pads[0];
      g.PH = p.pads[2];
      g.PW = p.pads[4];
      g.DH = g.DW = 1;
      // For the row ThreeD, time has 4 + 1 frames, kernel 1 and stride 2, giving 3 positions;
      // height gives 5 and width 3. The first time position lies at t = -1, so that whole output
      // plane is computed from padding.
      g.OT = outExtent(g.T, p.pads[0], p.pads[1], g.KT, g.ST);
      g.OH = outExtent(g.H, p.pads[2], p.pads[3], g.KH, g.SH);
      g.OW = outExtent(g.W, p.pads[4], p.pads[5], g.KW, g.SW);
      kernels = {g.KT, g.KH, g.KW};
      strides = {g.ST, g.SH, g.SW};
      pads.assign(p.pads, p.pads + 6);
    } else {
      g.PT = 0;
      g.PH = p.pads[0];
      g.PW = p.pads[1];
      g.DH = p.DH;
      g.DW = p.DW;
      g.OT = 1;
      // The 2-D order is top, left, bottom, right, so height pairs entries 0 and 2 and width pairs
      // 1 and 3. DilatedStrided: 3 taps dilated by 2 span 5, so height gives (9 + 4 - 5) / 2 + 1 =
      // 5 and width (8 + 4 - 5) / 3 + 1 = 3.
      g.OH = outExtent(g.H, p.pads[0], p.pads[2], g.KH, g.SH, g.DH);
      g.OW = outExtent(g.W, p.pads[1], p.pads[3], g.KW, g.SW, g.DW);
      kernels = {g.KH, g.KW};
      strides = {g.SH, g.SW};
      pads.assign(p.pads, p.pads + 4);
      dilation = {g.DH, g.DW};
    }
    const dim_t Cg = g.C / g.group;
    const float sIn = 0.05f, sF = 0.02f;
    const float p0 = sIn * sF;
    // Makes the output ratio 1 / (taps x 30), or x 60 for 16 bits, so the result is the average
    // product divided by 30 whatever the kernel size. Basic3x3 has 8 x 9 = 72 taps and sOut =
    // 2.16; a sum of 216000 averages 3000 per tap and becomes 100 before the offset.
    const float sOut = p0 * float(Cg * g.KT * g.KH * g.KW) * (wide ? 60 : 30);
    const ElemKind dk = qKindOf<D>();
    auto dims = [&](dim_t a, dim_t t, dim_t h, dim_t w, dim_t c) {
      return p.is3D ? Dims{a, t, h, w, c} : Dims{a, h, w, c};
    };
    src = makeTensor(dk, dims(g.N, g.T, g.H, g.W, g.C), p.padded, sIn,
                     off(rng));
    filter = makeTensor(dk, dims(g.OC, g.KT, g.KH, g.KW, Cg), false, sF,
                        off(rng));
    const bool bias32 = std::is_same<B, int32_t>::value;
    // An int32_t bias lies on the product scale with offset 0, so its factor is about 1. The
    // narrow biases get a scale 37 times larger and a random offset, which exercises the
    // rescaling: a stored 3 with offset 0 adds about 111 to the sum.
    bias = makeTensor(qKindOf<B>(), {g.OC}, false,
                      bias32 ? p0 : p0 * 37.0f, bias32 ? 0 : off(rng));
    dest = makeTensor(dk, dims(g.N, g.OT, g.OH, g.OW, g.OC), p.padded, sOut,
                      off(rng));
    // Takes the offset from dest instead of drawing another, as two different offsets would make
    // each comparison meaningless.
    expected = makeTensor(dk, dims(g.N, g.OT, g.OH, g.OW, g.OC), p.padded,
                          sOut, dest.getType().getOffset());
    fillRandomInt<D>(src, rng, lo, hi);
    fillRandomInt<D>(filter, rng, lo, hi);
    if (bias32) {
      fillRandomInt<B>(bias, rng, -60000, 60000);
    } else {
      fillRandomInt<B>(bias, rng, lo, hi);
    }
  }
};

// Runs the 16-bit instances, once per row; they are called with VectorTarget::Best instead of
// being repeated for each target.
class QuantizedConvTest : public ::testing::TestWithParam<QuantConvCase> {};

/// The tensor-wide kernel: the bias rounded onto the accumulator's scale and
/// added in A; the offset added after the final rounding.
template <class D, class A, class B>
void checkTensorWide(const QuantConvCase &p, unsigned seed,
                     VectorTarget target) {
  QuantConvSetup<D, B> s(p, seed);
  const Type &inTy = s.src.getType(), &fTy = s.filter.getType(),
             &bTy = s.bias.getType(), &oTy = s.dest.getType();
  // The factors are formed in float, in this order. An algebraically equal rewrite can differ in
  // the last bit and move a value across a rounding boundary, so keep the steps as they are when
  // changing this check.
  const float prod = inTy.getScale() * fTy.getScale();
  const float mB = bTy.getScale() / prod;
  const float mOut = prod / oTy.getScale();
  const float fOut = float(oTy.getOffset());
  auto bias = s.bias.template getHandle<B>();
  referenceQuantized<D, A>(
      s.g, reinterpret_cast<const D *>(s.src.getUnsafePtr()),
      reinterpret_cast<const D *>(s.filter.getUnsafePtr()),
      reinterpret_cast<D *>(s.expected.getUnsafePtr()), inTy, fTy,
      s.expected.getType(), inTy.getOffset(),
      [&](dim_t) { return fTy.getOffset(); },
      [&](dim_t d, A sum) {
        const int32_t b = int32_t(bias.at({d})) - bTy.getOffset();
        // The bias is rounded by itself and joins the sum as an integer, so the addition to the
        // sum loses nothing.
        const A qB = A(std::roundf(float(b) * mB));
        const A t = sum + qB;
        // The conversion to float comes after the bias has been added. Sums beyond 2^24 lose low
        // bits there, so the place of the conversion can decide the stored value.
        return clipRef<D>(int64_t(A(std::roundf(float(t) * mOut) + fOut)));
      });
  // These entry points take the source before the destination, while the channelwise ones take the
  // destination first. Both are Tensor pointers, so a swap would still compile.
  if (p.is3D) {
    ASSERT_FALSE(ERR_TO_BOOL(convolution3DQuantized<D, A, B>(
        &s.src, &s.dest, &s.filter, &s.bias, s.kernels, s.strides, s.pads,
        p.group, target)));
  } else {
    ASSERT_FALSE(ERR_TO_BOOL(convolutionQuantized<D, A, B>(
        &s.src, &s.dest, &s.filter, &s.bias, s.kernels, s.strides, s.pads,
        p.group, s.dilation, target)));
  }
  EXPECT_TRUE(sameElements<D>(s.dest, s.expected));
}

/// The 8-bit kernels, which run on the integer microkernels of one
/// instruction set each.
class QuantizedConvTargetTest : public CaseOnTarget<QuantConvCase> {};

// An 8-bit and a 32-bit bias are separate template instances; different seeds give them different
// data.
TEST_P(QuantizedConvTargetTest, TensorWideParametersMatchReference) {
  checkTensorWide<int8_t, int32_t, int8_t>(param(), 1, target());
  checkTensorWide<int8_t, int32_t, int32_t>(param(), 2, target());
}

TEST_P(QuantizedConvTest, WideTensorWideParametersMatchReference) {
  checkTensorWide<int16_t, int64_t, int16_t>(GetParam(), 3,
                                             VectorTarget::Best);
  checkTensorWide<int16_t, int64_t, int32_t>(GetParam(), 4,
                                             VectorTarget::Best);
}

/// The channelwise kernel: per-channel factors, the bias term a float added
/// to the float sum, the total truncated to A, the offset added after the
/// final rounding.
template <class D, class A, class B>
void checkChannelwise(const QuantConvCase &p, unsigned seed,
                      VectorTarget target) {
  // From the setup's filter and bias types the channelwise formula uses no scale or offset; those
  // come from the four per-channel tensors below.
  QuantConvSetup<D, B> s(p, seed);
  // A second generator keeps the per-channel parameters apart from the setup's draws, so neither
  // sequence shifts when the other changes.
  std::mt19937 rng(seed + 100);
  Tensor fScales = makeTensor(ElemKind::FloatTy, {s.g.OC});
  Tensor fOffsets = makeTensor(ElemKind::Int32ITy, {s.g.OC});
  Tensor bScales = makeTensor(ElemKind::FloatTy, {s.g.OC});
  Tensor bOffsets = makeTensor(ElemKind::Int32ITy, {s.g.OC});
  // The lower bound keeps the product scale above zero, since the reference divides by it. With
  // these ranges the bias ratio runs from 0.0005 / 0.002 = 0.25 to 0.004 / 0.00025 = 16.
  fillRandom<float>(fScales, rng, 0.005f, 0.04f);
  fillRandomInt<int32_t>(fOffsets, rng, -15, 15);
  fillRandom<float>(bScales, rng, 0.0005f, 0.004f);
  fillRandomInt<int32_t>(bOffsets, rng, -15, 15);
  const float inScale = s.src.getType().getScale();
  const float outScale = s.dest.getType().getScale();
  const float outOffset = float(s.dest.getType().getOffset());
  auto fs = fScales.getHandle<float>(), bs = bScales.getHandle<float>();
  auto fo = fOffsets.getHandle<int32_t>(), bo = bOffsets.getHandle<int32_t>();
  auto bias = s.bias.template getHandle<B>();
  referenceQuantized<D, A>(
      s.g, reinterpret_cast<const D *>(s.src.getUnsafePtr()),
      reinterpret_cast<const D *>(s.filter.getUnsafePtr()),
      reinterpret_cast<D *>(s.expected.getUnsafePtr()), s.src.getType(),
      s.filter.getType(), s.expected.getType(), s.src.getType().getOffset(),
      [&](dim_t d) { return fo.at({d}); },
      [&](dim_t d, A sum) {
        const float productScale = fs.at({d}) * inScale;
        const float biasRatio = bs.at({d}) / productScale;
        const float outRatio = productScale / outScale;
        const float biasTerm =
            std::roundf(float(int32_t(bias.at({d})) - bo.at({d})) * biasRatio);
        // Unlike in the tensor-wide formula, the addition happens in float. Both terms are whole
        // numbers, so the truncation drops no fraction, but a sum beyond 2^24 is rounded first:
        // 16777217 enters as 16777216.
        const A total = A(float(sum) + biasTerm);
        return clipRef<D>(
            int64_t(std::roundf(float(total) * outRatio) + outOffset));
      });
  if (p.is3D) {
    ASSERT_FALSE(ERR_TO_BOOL(channelwiseQuantizedConv3D<D, A, B>(
        &s.dest, &s.src, &s.filter, &s.bias, &fScales, &fOffsets, &bScales,
        &bOffsets, s.kernels, s.strides, s.pads, p.group, {1, 1, 1},
        target)));
  } else {
    ASSERT_FALSE(ERR_TO_BOOL(channelwiseQuantizedConv2D<D, A, B>(
        &s.dest, &s.src, &s.filter, &s.bias, &fScales, &fOffsets, &bScales,
        &bOffsets, s.kernels, s.strides, s.pads, p.group, s.dilation,
        target)));
  }
  EXPECT_TRUE(sameElements<D>(s.dest, s.expected));
}

TEST_P(QuantizedConvTargetTest, ChannelwiseParametersMatchReference) {
  checkChannelwise<int8_t, int32_t, int8_t>(param(), 5, target());
  checkChannelwise<int8_t, int32_t, int32_t>(param(), 6, target());
}

TEST_P(QuantizedConvTest, WideChannelwiseParametersMatchReference) {
  checkChannelwise<int16_t, int64_t, int16_t>(GetParam(), 7,
                                              VectorTarget::Best);
  checkChannelwise<int16_t, int64_t, int32_t>(GetParam(), 8,
                                              VectorTarget::Best);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QuantizedConvTest, ::testing::ValuesIn(quantConvCases),
    [](const ::testing::TestParamInfo<QuantConvCase> &info) {
      // The row's name replaces the default numeric index, so a single shape can be picked with a
      // test filter.
      return std::string(info.param.name);
    });

// Crosses each row with each target, so a failure names both the shape and the instruction set.
INSTANTIATE_TEST_SUITE_P(Shapes, QuantizedConvTargetTest,
                         ::testing::Combine(::testing::ValuesIn(quantConvCases),
                                            everyTarget()),
                         caseOnTargetName<QuantConvCase>);

//===----------------------------------------------------------------------===//
// Worked examples
//===----------------------------------------------------------------------===//

/// A 1 x 1 convolution of the pixel {3, 5} (scale 0.5, offset 1) with the
/// filter \p f (scale 0.5, offset 0) and one bias element; Dest has scale
/// \p outScale and offset -3.
template <class D, class B>
D onePixel(llvm::ArrayRef<int> f, int biasValue, float biasScale,
           float outScale = 1.0f, llvm::ArrayRef<int> pixel = {3, 5}) {
  // With offset 1 the pixel {3, 5} contributes 2 and 4 to the sum. The product scale is 0.25, so
  // the bias factor is biasScale / 0.25 and the output factor 0.25 / outScale.
  Tensor src = makeTensor(qKindOf<D>(), {1, 1, 1, 2}, false, 0.5f, 1);
  Tensor filter = makeTensor(qKindOf<D>(), {1, 1, 1, 2}, false, 0.5f, 0);
  Tensor bias = makeTensor(qKindOf<B>(), {1}, false, biasScale, 0);
  Tensor dest = makeTensor(qKindOf<D>(), {1, 1, 1, 1}, false, outScale, -3);
  for (unsigned i = 0; i < 2; ++i) {
    src.getHandle<D>().raw(i) = D(pixel[i]);
    filter.getHandle<D>().raw(i) = D(f[i]);
  }
  bias.getHandle<B>().raw(0) = B(biasValue);
  using A = std::conditional_t<sizeof(D) == 1, int32_t, int64_t>;
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion needs a function that returns
  // void.
  EXPECT_FALSE(ERR_TO_BOOL(convolutionQuantized<D, A, B>(
      &src, &dest, &filter, &bias, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1})));
  return dest.getHandle<D>().raw(0);
}

TEST(QuantizedConvWorkedTest, RoundsHalvesAwayFromZeroBeforeTheOffset) {
  // sum 2, 2 x 0.25 = 0.5 rounds to 1, - 3 stores -2 (with the offset
  // inside the rounding -2.5 stored -3).
  EXPECT_EQ((onePixel<int8_t, int8_t>({1, 0}, 0, 0.25f)), -2);
  // sum 3 x 2 + 1 x 4 = 10, q_b 5, 15 x 0.25 = 3.75 rounds to 4, - 3 stores 1.
  EXPECT_EQ((onePixel<int8_t, int8_t>({3, 1}, 5, 0.25f)), 1);
  EXPECT_EQ((onePixel<int8_t, int32_t>({3, 1}, 5, 0.25f)), 1);
  // m_b 0.5: a bias of 3 gives q_b = round(1.5) = 2 before the sum, so
  // 2 x 0.25 = 0.5 rounds to 1 and stores -2; -3 gives -2 and -0.5 rounds
  // to -1, storing -4.
  EXPECT_EQ((onePixel<int8_t, int8_t>({0, 0}, 3, 0.125f)), -2);
  EXPECT_EQ((onePixel<int8_t, int8_t>({0, 0}, -3, 0.125f)), -4);
}

TEST(QuantizedConvWorkedTest, ClipsToTheDataRange) {
  // A bias alone of 1212 (scale 0.25, m_b 1): 1212 x 0.25 - 3 = 300.
  EXPECT_EQ((onePixel<int8_t, int32_t>({0, 0}, 1212, 0.25f)), 127);
  // -1188 x 0.25 - 3 = -300, below the 8-bit range.
  EXPECT_EQ((onePixel<int8_t, int32_t>({0, 0}, -1188, 0.25f)), -128);
  // 160012 x 0.25 - 3 = 40000; the next line mirrors it with -39997 - 3 = -40000. Both pass the
  // 16-bit range.
  EXPECT_EQ((onePixel<int16_t, int32_t>({0, 0}, 160012, 0.25f)), 32767);
  EXPECT_EQ((onePixel<int16_t, int32_t>({0, 0}, -159988, 0.25f)), -32768);
  // An output ratio so large that the value passes every integer range.
  EXPECT_EQ((onePixel<int8_t, int8_t>({1, 1}, 0, 0.25f, 1e-30f)), 127);
}

/// The geometry example of the channelwise 2-D kernel: 3 x 3 input 1..9,
/// a 2 x 2 filter of ones dilated by 2 with pads 1, Dest scale 2.
TEST(QuantizedConvWorkedTest, ChannelwiseDilatedExample) {
  Tensor src = makeTensor(ElemKind::Int8QTy, {1, 3, 3, 1}, false, 1.0f, 0);
  Tensor filter = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 1}, false, 1.0f, 0);
  Tensor bias = makeTensor(ElemKind::Int8QTy, {1}, false, 1.0f, 0);
  Tensor dest = makeTensor(ElemKind::Int8QTy, {1, 3, 3, 1}, false, 2.0f, 0);
  // one and zero each serve twice, for the filter and for the bias parameters.
  Tensor one = makeTensor(ElemKind::FloatTy, {1});
  Tensor zero = makeTensor(ElemKind::Int32ITy, {1});
  one.getHandle<float>().raw(0) = 1.0f;
  zero.getHandle<int32_t>().raw(0) = 0;
  for (unsigned i = 0; i < 9; ++i) {
    src.getHandle<int8_t>().raw(i) = int8_t(i + 1);
  }
  filter.getHandle<int8_t>().clear(1);
  bias.getHandle<int8_t>().raw(0) = 0;
  ASSERT_FALSE(ERR_TO_BOOL(channelwiseQuantizedConvolutionInst(
      &dest, &src, &filter, &bias, &one, &zero, &one, &zero, {2, 2}, {1, 1},
      {1, 1, 1, 1}, 1, {2, 2})));
  // The centre window reads the corners 1 + 3 + 7 + 9 = 20, halved to 10. The top-left window has
  // one tap inside, the 5, and 2.5 rounds to 3. The top-middle window reads 4 + 6 = 10 and stores
  // 5.
  const int expected[] = {3, 5, 3, 5, 10, 5, 3, 5, 3};
  for (unsigned i = 0; i < 9; ++i) {
    EXPECT_EQ(dest.getHandle<int8_t>().raw(i), expected[i]) << i;
  }
}

/// The 3-D example: a 2 x 2 x 2 input 1..8 and filter of ones, a leading
/// time pad of 1, Dest scale 4; dilation is not read.
TEST(QuantizedConvWorkedTest, ChannelwiseThreeDExampleIgnoresDilation) {
  // Both passes expect the same values. If dilation 2 were applied, two taps would span 3
  // positions and not fit the height and width of 2.
  for (unsigned dil : {1u, 2u}) {
    Tensor src =
        makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2, 1}, false, 1.0f, 0);
    Tensor filter =
        makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2, 1}, false, 1.0f, 0);
    Tensor bias = makeTensor(ElemKind::Int32QTy, {1}, false, 1.0f, 0);
    Tensor dest =
        makeTensor(ElemKind::Int8QTy, {1, 2, 1, 1, 1}, false, 4.0f, 0);
    Tensor one = makeTensor(ElemKind::FloatTy, {1});
    Tensor zero = makeTensor(ElemKind::Int32ITy, {1});
    one.getHandle<float>().raw(0) = 1.0f;
    zero.getHandle<int32_t>().raw(0) = 0;
    for (unsigned i = 0; i < 8; ++i) {
      src.getHandle<int8_t>().raw(i) = int8_t(i + 1);
    }
    filter.getHandle<int8_t>().clear(1);
    bias.getHandle<int32_t>().raw(0) = 0;
    ASSERT_FALSE(ERR_TO_BOOL(channelwiseQuantizedConvolutionInst(
        &dest, &src, &filter, &bias, &one, &zero, &one, &zero, {2, 2, 2},
        {1, 1, 1}, {1, 0, 0, 0, 0, 0}, 1, {dil, dil, dil})));
    // The first window covers t = -1 and t = 0, so it sums 1 + 2 + 3 + 4 = 10, and 10 / 4 = 2.5
    // rounds to 3. The second sums 1 to 8, and 36 / 4 = 9.
    EXPECT_EQ(dest.getHandle<int8_t>().raw(0), 3);
    EXPECT_EQ(dest.getHandle<int8_t>().raw(1), 9);
  }
}

TEST(QuantizedConvWorkedTest, ZeroFilterScaleGivesTheDestinationOffset) {
  Tensor src = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 1}, false, 0.5f, 0);
  Tensor filter = makeTensor(ElemKind::Int8QTy, {2, 1, 1, 1}, false, 1.0f, 0);
  Tensor bias = makeTensor(ElemKind::Int32QTy, {2}, false, 1.0f, 0);
  Tensor dest = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2}, false, 1.0f, 7);
  Tensor fScales = makeTensor(ElemKind::FloatTy, {2});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {2});
  Tensor bScales = makeTensor(ElemKind::FloatTy, {2});
  src.getHandle<int8_t>().clear(100);
  filter.getHandle<int8_t>().clear(100);
  bias.getHandle<int32_t>().clear(50);
  // A zero scale makes the product scale 0, which the bias ratio would divide by. The random
  // checks stay clear of this case, so its result is pinned here.
  fScales.getHandle<float>().raw(0) = 0.0f;
  fScales.getHandle<float>().raw(1) = 1.0f;
  offsets.getHandle<int32_t>().clear(0);
  bScales.getHandle<float>().clear(1.0f);
  ASSERT_FALSE(ERR_TO_BOOL(channelwiseQuantizedConvolutionInst(
      &dest, &src, &filter, &bias, &fScales, &offsets, &bScales, &offsets,
      {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1})));
  for (unsigned px = 0; px < 4; ++px) {
    // Channels are innermost, so even elements belong to the zero-scale channel and hold the
    // offset 7. The odd ones show that the neighbouring channel is unaffected: 100 x 100 plus a
    // bias of 50 x 2 is 10100, x 0.5 + 7 = 5057, clipped to 127.
    EXPECT_EQ(dest.getHandle<int8_t>().raw(2 * px), 7);
    EXPECT_EQ(dest.getHandle<int8_t>().raw(2 * px + 1), 127);
  }
}

TEST(QuantizedConvWorkedTest, GroupZeroIsAnError) {
  Tensor src = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2}, false, 1.0f, 0);
  Tensor filter = makeTensor(ElemKind::Int8QTy, {2, 1, 1, 2}, false, 1.0f, 0);
  Tensor bias = makeTensor(ElemKind::Int32QTy, {2}, false, 1.0f, 0);
  Tensor dest = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2}, false, 1.0f, 0);
  Tensor scales = makeTensor(ElemKind::FloatTy, {2});
  Tensor offsets = makeTensor(ElemKind::Int32ITy, {2});
  // Asks for some error message without fixing its wording.
  EXPECT_FALSE(errorMessage(convolutionInst(&src, &dest, &filter, &bias,
                                            {1, 1}, {1, 1}, {0, 0, 0, 0}, 0,
                                            {1, 1}))
                   .empty());
  EXPECT_FALSE(errorMessage(channelwiseQuantizedConvolutionInst(
                                &dest, &src, &filter, &bias, &scales,
                                &offsets, &scales, &offsets, {1, 1}, {1, 1},
                                {0, 0, 0, 0}, 0, {1, 1}))
                   .empty());
  // A freshly made tensor of the same type stands for the state of dest before the calls, showing
  // that the rejected calls left its elements unchanged.
  Tensor untouched = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 2}, false, 1.0f, 0);
  EXPECT_TRUE(sameElements<int8_t>(dest, untouched));
}

TEST(QuantizedConvWorkedTest, InstanceFollowsSourceAndBiasKinds) {
  // The same bias values through an i8 and an i32 bias give the same Dest;
  // an i16 bias beside i8 data has no instance.
  const QuantConvCase p = quantConvCases[0];
  QuantConvSetup<int8_t, int8_t> a(p, 11);
  QuantConvSetup<int8_t, int32_t> b(p, 11);
  // The same seed is not enough to make the two setups equal: the int8_t bias draws one offset
  // more, which shifts the dest offset and the data that follow. Source, filter, bias and dest of
  // b are therefore replaced from a.
  b.src = a.src.clone();
  b.filter = a.filter.clone();
  // Keeps the scale and offset of the 8-bit bias, so that equal stored integers mean equal bias
  // values.
  b.bias = makeTensor(ElemKind::Int32QTy, {a.g.OC}, false,
                      a.bias.getType().getScale(),
                      a.bias.getType().getOffset());
  for (dim_t d = 0; d < a.g.OC; ++d) {
    b.bias.getHandle<int32_t>().raw(d) = a.bias.getHandle<int8_t>().raw(d);
  }
  b.dest = makeTensor(ElemKind::Int8QTy, a.dest.dims(), false,
                      a.dest.getType().getScale(), a.dest.getType().getOffset());
  ASSERT_FALSE(ERR_TO_BOOL(convolutionInst(&a.src, &a.dest, &a.filter,
                                           &a.bias, a.kernels, a.strides,
                                           a.pads, p.group, a.dilation)));
  ASSERT_FALSE(ERR_TO_BOOL(convolutionInst(&b.src, &b.dest, &b.filter,
                                           &b.bias, b.kernels, b.strides,
                                           b.pads, p.group, b.dilation)));
  EXPECT_TRUE(sameElements<int8_t>(b.dest, a.dest));
  Tensor bias16 = makeTensor(ElemKind::Int16QTy, {a.g.OC}, false, 1.0f, 0);
  EXPECT_FALSE(errorMessage(convolution3DInst(&a.src, &a.dest, &a.filter,
                                              &bias16, {1, 1, 1}, {1, 1, 1},
                                              {0, 0, 0, 0, 0, 0}, 1))
                   .empty());
}

} // namespace
