// The float convolution kernels against naive loops in the documented
// order, bit for bit, over tables of shapes, for every element kind and
// every instruction set of the float kernels this processor has.

#include "ConvolutionKernels.h"
#include "InterpreterKernelsTestUtils.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>

using namespace tarq;
using namespace tarq::interpreter;
using namespace tarq::test;

namespace {

/// A product of a filter and a source element as the float kernels form
/// it: in float, whatever the element kind (the half-precision kinds round
/// only the finished sum).
template <class T> float product(T f, T s) { return float(f) * float(s); }

/// The forward 2-D convolution, written from its loop nest: n, group,
/// output channel, output row, output column; taps fx, fy, then c; the
/// bias last.
template <class T>
void referenceConv2D(const Tensor &src, Tensor &dest, const Tensor &filter,
                     const Tensor &bias, llvm::ArrayRef<unsigned> k,
                     llvm::ArrayRef<unsigned> s, llvm::ArrayRef<unsigned> pads,
                     unsigned group, llvm::ArrayRef<unsigned> dil) {
  // Each row holds pixels and each pixel its channels: the source is {N, H, W, C} and the filter
  // {output channel, row, column, channel within the group}. Every access goes through at() with
  // full coordinates, so the loops never compute a flat position themselves.
  auto in = src.getHandle<T>();
  auto out = dest.getHandle<T>();
  auto f = filter.getHandle<T>();
  auto b = bias.getHandle<T>();
  const dim_t N = in.dims()[0], H = in.dims()[1], W = in.dims()[2],
              C = in.dims()[3];
  const dim_t OH = out.dims()[1], OW = out.dims()[2], OC = out.dims()[3];
  // Output channels of a group read only that group's slice of the source channels. With C = 8, OC
  // = 12 and group = 2, Cg is 4 and OCg is 6, so output channels 6 to 11 read source channels 4 to
  // 7. C and OC must be multiples of group, or the division drops the remaining channels.
  const dim_t Cg = C / group, OCg = OC / group;
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t g = 0; g < group; ++g) {
      for (dim_t d = g * OCg; d < (g + 1) * OCg; ++d) {
        // The window's top row starts above the source by the leading pad, so the position is
        // signed. Only pads[0] and pads[1] are read here; the trailing pads act solely through the
        // size of the destination.
        int64_t x = -int64_t(pads[0]);
        for (dim_t ax = 0; ax < OH; ++ax, x += s[0]) {
          int64_t y = -int64_t(pads[1]);
          for (dim_t ay = 0; ay < OW; ++ay, y += s[1]) {
            // The accumulator stays in float for every T and begins at +0.0, so the only rounding
            // to a half-precision kind is the conversion at the store. If either kernel extent is
            // 0, no tap runs and the output is just the bias.
            float sum = 0.0f;
            for (dim_t fx = 0; fx < k[0]; ++fx) {
              for (dim_t fy = 0; fy < k[1]; ++fy) {
                // Dilation spreads the taps, not the windows: with a pad of 2, a dilation of 2 and
                // three taps, the first window reads rows -2, 0 and 2, and the next one rows -1, 1
                // and 3.
                const int64_t ox = x + int64_t(fx) * dil[0];
                const int64_t oy = y + int64_t(fy) * dil[1];
                // Taps in the pads are not skipped. They still add weight x 0, which is what lets
                // an infinite weight turn the sum into NaN; leaving the tap out would give a
                // different result.
                const bool pad =
                    ox < 0 || oy < 0 || ox >= int64_t(H) || oy >= int64_t(W);
                for (dim_t c = 0; c < Cg; ++c) {
                  // A tap in the pads reads zero (NaN for a weight that is
                  // not finite).
                  sum += product<T>(
                      f.at({d, fx, fy, c}),
                      pad ? T(0.0f)
                          : in.at({n, dim_t(ox), dim_t(oy), g * Cg + c}));
                }
              }
            }
            sum += float(b.at({d}));
            out.at({n, ax, ay, d}) = T(sum);
          }
        }
      }
    }
  }
}

/// The forward 3-D convolution: taps ft, fx, fy, then c; pads 0, 2, 4.
template <class T>
void referenceConv3D(const Tensor &src, Tensor &dest, const Tensor &filter,
                     const Tensor &bias, llvm::ArrayRef<unsigned> k,
                     llvm::ArrayRef<unsigned> s, llvm::ArrayRef<unsigned> pads,
                     unsigned group) {
  // The same scheme as referenceConv2D with a leading time dimension: the source is {N, T, H, W,
  // C} and the filter {output channel, time, row, column, channel within the group}. There is no
  // dilation, so neighbouring taps are one element apart.
  auto in = src.getHandle<T>();
  auto out = dest.getHandle<T>();
  auto f = filter.getHandle<T>();
  auto b = bias.getHandle<T>();
  const dim_t N = in.dims()[0], TT = in.dims()[1], H = in.dims()[2],
              W = in.dims()[3], C = in.dims()[4];
  const dim_t OT = out.dims()[1], OH = out.dims()[2], OW = out.dims()[3],
              OC = out.dims()[4];
  const dim_t Cg = C / group, OCg = OC / group;
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t g = 0; g < group; ++g) {
      for (dim_t d = g * OCg; d < (g + 1) * OCg; ++d) {
        // Pads come in leading and trailing pairs for each dimension here, so the leading ones are
        // entries 0, 2 and 4. The 2-D functions keep both leading pads first, at 0 and 1; passing
        // one layout to the other would shift the windows.
        int64_t t = -int64_t(pads[0]);
        for (dim_t at = 0; at < OT; ++at, t += s[0]) {
          int64_t x = -int64_t(pads[2]);
          for (dim_t ax = 0; ax < OH; ++ax, x += s[1]) {
            int64_t y = -int64_t(pads[4]);
            for (dim_t ay = 0; ay < OW; ++ay, y += s[2]) {
              float sum = 0.0f;
              for (dim_t ft = 0; ft < k[0]; ++ft) {
                for (dim_t fx = 0; fx < k[1]; ++fx) {
                  for (dim_t fy = 0; fy < k[2]; ++fy) {
                    const int64_t ot = t + ft, ox = x + fx, oy = y + fy;
                    // One coordinate outside the source is enough to make the tap a pad. The test
                    // has to come before in.at(), because a negative coordinate cast to dim_t
                    // would not name a source element.
                    const bool pad = ot < 0 || ox < 0 || oy < 0 ||
                                     ot >= int64_t(TT) || ox >= int64_t(H) ||
                                     oy >= int64_t(W);
                    for (dim_t c = 0; c < Cg; ++c) {
                      sum += product<T>(
                          f.at({d, ft, fx, fy, c}),
                          pad ? T(0.0f)
                              : in.at({n, dim_t(ot), dim_t(ox), dim_t(oy),
                                       g * Cg + c}));
                    }
                  }
                }
              }
              sum += float(b.at({d}));
              out.at({n, at, ax, ay, d}) = T(sum);
            }
          }
        }
      }
    }
  }
}

// Only declared, never defined in general: a check instantiated for a type without a
// specialization below fails to build instead of running with the wrong element kind.
template <class T> ElemKind kindOf();
template <> ElemKind kindOf<float>() { return ElemKind::FloatTy; }
template <> ElemKind kindOf<float16>() { return ElemKind::Float16Ty; }
template <> ElemKind kindOf<bfloat16>() { return ElemKind::BFloat16Ty; }

//===----------------------------------------------------------------------===//
// 2-D
//===----------------------------------------------------------------------===//

struct Conv2DCase {
  const char *name;
  dim_t N, H, W, C, OC;
  unsigned KH, KW, SH, SW;
  // Top, left, bottom, right: makeConv2D pairs entries 0 and 2 for the height and 1 and 3 for the
  // width.
  unsigned pads[4];
  unsigned DH, DW, group;
  // Handed to makeTensor for the source, filter, destination and expected tensors; the bias is
  // made without it.
  bool padded;
  /// An infinite weight, which makes NaN of the sums whose windows meet it
  /// in the pads.
  bool infiniteWeight;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const Conv2DCase &c, std::ostream *os) { *os << c.name; }

// Values follow the field order of Conv2DCase. In AllPaddingWindows the source is 2 x 2 with pads
// of 4, so the first 3 x 3 window covers rows -4 to -2 and yields the bias alone.
// PicksTheInstanceOfTheSourceKind takes entry 1 by position, so inserting a row before it changes
// what that test runs.
const Conv2DCase conv2DCases[] = {
    {"Basic3x3", 1, 8, 8, 16, 32, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 1, false,
     false},
    {"OddSizesBatchTwo", 2, 7, 5, 3, 19, 3, 2, 1, 2, {1, 0, 2, 1}, 1, 1, 1,
     false, false},
    {"StridesLargerThanKernel", 1, 9, 10, 4, 8, 2, 2, 3, 4, {0, 0, 0, 0}, 1,
     1, 1, false, false},
    {"Dilated", 1, 9, 9, 5, 17, 3, 3, 1, 1, {2, 2, 2, 2}, 2, 2, 1, false,
     false},
    {"Grouped", 1, 6, 6, 8, 12, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 2, false,
     false},
    {"Depthwise", 2, 7, 7, 37, 37, 3, 3, 2, 2, {1, 1, 1, 1}, 1, 1, 37, false,
     false},
    {"DepthwisePadded", 1, 6, 5, 48, 48, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 48,
     true, false},
    {"DepthwiseMultiplier", 1, 5, 5, 4, 8, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 4,
     false, false},
    {"AllPaddingWindows", 1, 2, 2, 3, 5, 3, 3, 1, 1, {4, 4, 4, 4}, 1, 1, 1,
     false, false},
    {"KernelWidthZero", 1, 3, 3, 2, 4, 2, 0, 1, 1, {0, 0, 0, 0}, 1, 1, 1,
     false, false},
    {"Pointwise", 1, 10, 10, 64, 96, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, 1, false,
     false},
    {"FirstLayer", 1, 23, 23, 3, 64, 7, 7, 2, 2, {3, 3, 3, 3}, 1, 1, 1, false,
     false},
    {"WideChannelsPadded", 1, 5, 6, 33, 70, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 1,
     true, false},
    {"BottomRightPadsOnly", 1, 5, 5, 4, 9, 3, 3, 1, 1, {0, 0, 2, 2}, 1, 1, 1,
     false, false},
    {"InfiniteWeight", 1, 6, 7, 5, 20, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 1,
     false, true},
    {"InfiniteWeightDepthwise", 1, 6, 7, 16, 16, 3, 3, 1, 1, {1, 1, 1, 1}, 1,
     1, 16, false, true},
    {"EmptyBatch", 0, 4, 4, 2, 3, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 1, false,
     false},
    // Blocks of output channels packed together and run over each block of
    // pixels in turn, the last block narrower; a sweep of fewer blocks than
    // the group has where the steps fill most of what one sweep packs.
    {"GroupedBlocksBatchTwo", 2, 5, 5, 12, 36, 3, 3, 1, 1, {1, 1, 1, 1}, 1,
     1, 2, false, false},
    {"SweepsOfSomeBlocks", 1, 6, 5, 300, 40, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1,
     1, false, false},
    {"InfiniteWeightSeveralBlocks", 1, 5, 6, 7, 40, 3, 3, 1, 1,
     {1, 1, 1, 1}, 1, 1, 1, false, true},
    {"DepthwiseSeveralBlocks", 1, 6, 6, 58, 58, 3, 3, 1, 1, {1, 1, 1, 1}, 1,
     1, 58, false, false},
    // Rows wide enough for whole blocks of pixels inside Src, whose taps are
    // addressed from the block's first pixel.
    {"InteriorRows", 1, 8, 16, 8, 24, 3, 3, 1, 1, {0, 0, 0, 0}, 1, 1, 1,
     false, false},
    {"DepthwiseInteriorRows", 2, 9, 14, 24, 24, 3, 3, 1, 1, {0, 0, 0, 0}, 1,
     1, 24, false, false},
    {"DepthwiseStridedDilatedRows", 1, 15, 33, 16, 16, 3, 3, 2, 2,
     {0, 0, 0, 0}, 2, 2, 16, true, false},
    // More (tap, channel) steps than any instruction set packs at once: the
    // sums go through memory between segments.
    {"LongSequenceInSegments", 2, 5, 4, 1000, 20, 3, 3, 1, 1, {1, 1, 1, 1}, 1,
     1, 1, true, false},
    {"LongSequenceInfiniteWeight", 1, 3, 3, 1000, 9, 3, 3, 1, 1,
     {1, 1, 1, 1}, 1, 1, 1, false, true},
    // Blocks wholly inside Src read a filter row as one run, cut where a
    // segment ends.
    {"LongSequenceInteriorBlocks", 1, 10, 10, 1000, 8, 3, 3, 1, 1,
     {0, 0, 0, 0}, 1, 1, 1, false, false},
};

// The operands of one case, with the kernel's result and the reference's result in separate
// tensors of the same shape. makeConv2D fills the struct by position with a braced list, so
// reordering the members means reordering that list too.
struct Conv2DTensors {
  Tensor src, filter, bias, dest, expected;
  std::vector<unsigned> kernels, strides, pads, dilation;
};

// Allocates the tensors of a case, fills the operands and computes the expected result with
// referenceConv2D; dest is left for the kernel under test. The seed fixes the operands, so two
// calls with the same case, type and seed give the same inputs.
template <class T>
Conv2DTensors makeConv2D(const Conv2DCase &p, unsigned seed) {
  std::mt19937 rng(seed);
  const ElemKind kind = kindOf<T>();
  // The output size combines both pads of a dimension, the kernel, the stride and the dilation,
  // and is used for dest and expected alike, so the reference and the kernel visit the same
  // windows.
  const dim_t OH = outExtent(p.H, p.pads[0], p.pads[2], p.KH, p.SH, p.DH);
  const dim_t OW = outExtent(p.W, p.pads[1], p.pads[3], p.KW, p.SW, p.DW);
  Conv2DTensors t{makeTensor(kind, {p.N, p.H, p.W, p.C}, p.padded),
                  makeTensor(kind, {p.OC, p.KH, p.KW, p.C / p.group},
                             p.padded),
                  makeTensor(kind, {p.OC}),
                  makeTensor(kind, {p.N, OH, OW, p.OC}, p.padded),
                  makeTensor(kind, {p.N, OH, OW, p.OC}, p.padded),
                  {p.KH, p.KW},
                  {p.SH, p.SW},
                  {p.pads[0], p.pads[1], p.pads[2], p.pads[3]},
                  {p.DH, p.DW}};
  // All three fills draw from one generator in turn, so changing their order or a shape changes
  // the values of everything filled after it.
  fillRandom<T>(t.src, rng, -2.0f, 2.0f);
  fillRandom<T>(t.filter, rng, -1.0f, 1.0f);
  fillRandom<T>(t.bias, rng, -1.0f, 1.0f);
  // A kernel extent of 0 gives a filter with no elements, and then there is no first weight to
  // overwrite.
  if (p.infiniteWeight && t.filter.size()) {
    // Element 0 is the top-left tap of output channel 0, so no other output channel is affected.
    // With a pad of 1 and a stride of 1 that tap lies in the pads only for the first output row
    // and column, where infinity x 0 makes NaN; elsewhere it multiplies a real source value.
    t.filter.getHandle<T>().raw(0) = T(std::numeric_limits<float>::infinity());
  }
  // Must come after the last change to an operand, including the infinite weight, or the expected
  // values would describe different inputs.
  referenceConv2D<T>(t.src, t.expected, t.filter, t.bias, t.kernels,
                     t.strides, t.pads, p.group, t.dilation);
  return t;
}

// Each test runs for a pair of a shape and a vector target; param() gives the shape and target()
// the instruction set handed to the kernel.
class Conv2DFloatTest : public CaseOnTarget<Conv2DCase> {};

TEST_P(Conv2DFloatTest, FloatMatchesReference) {
  const Conv2DCase &p = param();
  Conv2DTensors t = makeConv2D<float>(p, 1);
  // An assertion, not an expectation: after an error dest holds no result worth comparing, so the
  // test stops here.
  ASSERT_FALSE(ERR_TO_BOOL(convolutionFloat<float>(
      &t.src, &t.dest, &t.filter, &t.bias, t.kernels, t.strides, t.pads,
      p.group, t.dilation, target())));
  EXPECT_TRUE(sameElements<float>(t.dest, t.expected));
}

/// Random operands in [-range, range): small ones give subnormal
/// half-precision products, large ones products beyond the float16 range.
template <class T>
void checkHalfConv2D(const Conv2DCase &p, VectorTarget target, unsigned seed,
                     float range) {
  // Supplies the shapes, the parameters and a bias in [-1, 1). The source and filter are then
  // filled again, because makeConv2D has fixed ranges and this check needs its own.
  Conv2DTensors t = makeConv2D<T>(p, seed);
  std::mt19937 rng(seed);
  fillRandom<T>(t.src, rng, -range, range);
  fillRandom<T>(t.filter, rng, -range, range);
  // Replaces the expected values makeConv2D computed, which belong to the operands from before the
  // two fills above.
  referenceConv2D<T>(t.src, t.expected, t.filter, t.bias, t.kernels, t.strides,
                     t.pads, p.group, t.dilation);
  ASSERT_FALSE(ERR_TO_BOOL(
      convolutionFloat<T>(&t.src, &t.dest, &t.filter, &t.bias, t.kernels,
                          t.strides, t.pads, p.group, t.dilation, target)));
  EXPECT_TRUE(sameElements<T>(t.dest, t.expected));
}

// The three ranges reach different parts of float16. Factors up to 0.01 give products up to
// 0.0001, many of them below the smallest normal value of about 0.000061; factors up to 400 give
// products up to 160000, past the largest finite value of 65504.
TEST_P(Conv2DFloatTest, Float16MatchesReference) {
  checkHalfConv2D<float16>(param(), target(), 2, 2.0f);
  checkHalfConv2D<float16>(param(), target(), 12, 0.01f);
  checkHalfConv2D<float16>(param(), target(), 22, 400.0f);
}

// bfloat16 has float's exponent range, so the ranges are far wider. Factors up to 1e-19 give
// products up to 1e-38, under the smallest normal value of about 1.18e-38. Factors up to 1e19 give
// products up to 1e38, which still fit in float, while a sum of several may pass its limit of
// about 3.4e38.
TEST_P(Conv2DFloatTest, BFloat16MatchesReference) {
  checkHalfConv2D<bfloat16>(param(), target(), 3, 2.0f);
  checkHalfConv2D<bfloat16>(param(), target(), 13, 1e-19f);
  checkHalfConv2D<bfloat16>(param(), target(), 23, 1e19f);
}

/// The clip kernel's definition over the elements of \p t, in T: below lo
/// gives lo, then above hi gives hi.
template <class T> void clipElements(Tensor &t, float lo, float hi) {
  T *data = reinterpret_cast<T *>(t.getUnsafePtr());
  // The bounds are rounded to T before any comparison, so a clipped element is exactly a value of
  // T. In float16 the bound -0.3 becomes -0.300048828125 and 0.1 becomes 0.0999755859375.
  const T l = T(lo), u = T(hi);
  forEachSlot(t.getType(), [&](size_t slot) {
    const T x = data[slot];
    // The order of the operands decides the edge cases. A NaN compares false both here and below
    // and stays NaN, and -0.0 against a lower bound of 0 is not less, so it keeps its sign.
    // Swapping the operands or using a min/max with other rules could change both.
    const T y = float(l) > float(x) ? l : x;
    // Applied to the result of the lower bound, so if the bounds were crossed the upper one would
    // win.
    data[slot] = float(u) < float(y) ? u : y;
  });
}

/// A convolution with a fused clip stores what the convolution and then
/// the clip give, for bounds inside the results' range, a Relu's [0, inf)
/// and bounds between two half-precision values.
template <class T> void checkFusedClip(const Conv2DCase &p, VectorTarget target) {
  const float bounds[][2] = {{-0.5f, 0.75f},
                             {0.0f, std::numeric_limits<float>::infinity()},
                             {-0.3f, 0.1f}};
  for (const auto &b : bounds) {
    // Built again for every pair of bounds, since clipping overwrites the expected tensor; the
    // constant seed keeps the operands the same for all three.
    Conv2DTensors t = makeConv2D<T>(p, 4);
    // The reference has already rounded its sums to T, so this clips stored values. The fused
    // kernel must agree with that order: round first, then clip.
    clipElements<T>(t.expected, b[0], b[1]);
    ConvClip clip;
    clip.on = true;
    clip.lo = b[0];
    clip.hi = b[1];
    ASSERT_FALSE(ERR_TO_BOOL(convolutionFloat<T>(
        &t.src, &t.dest, &t.filter, &t.bias, t.kernels, t.strides, t.pads,
        p.group, t.dilation, target, clip)));
    EXPECT_TRUE(sameElements<T>(t.dest, t.expected)) << b[0] << ", " << b[1];
  }
}

TEST_P(Conv2DFloatTest, FusedClipMatchesReferenceThenClip) {
  checkFusedClip<float>(param(), target());
  checkFusedClip<float16>(param(), target());
}

// Combine pairs every shape with every target, so one more row in the table adds a test per target
// to each TEST_P of the fixture.
INSTANTIATE_TEST_SUITE_P(Shapes, Conv2DFloatTest,
                         ::testing::Combine(::testing::ValuesIn(conv2DCases),
                                            everyTarget()),
                         caseOnTargetName<Conv2DCase>);

/// A 1 x 1 output of one output channel over \p taps source and filter
/// values (one channel, a 1 x taps kernel), bias 0.
template <class T>
T convolveRow(llvm::ArrayRef<float> src, llvm::ArrayRef<float> filter) {
  // The source length sets the kernel width, and with no pads the single window covers the whole
  // row. Source index i therefore meets filter index i, and both lists must have the same length.
  const dim_t taps = dim_t(src.size());
  const ElemKind kind = kindOf<T>();
  Tensor in = makeTensor(kind, {1, 1, taps, 1});
  Tensor f = makeTensor(kind, {1, 1, taps, 1});
  Tensor b = makeTensor(kind, {1});
  Tensor out = makeTensor(kind, {1, 1, 1, 1});
  for (dim_t i = 0; i < taps; ++i) {
    in.getHandle<T>().raw(i) = T(src[i]);
    f.getHandle<T>().raw(i) = T(filter[i]);
  }
  // A bias of zero leaves the sum of products as the result, up to the final rounding to T.
  b.getHandle<T>().raw(0) = T(0.0f);
  // EXPECT is needed because GoogleTest's ASSERT macros return without a value and so do not
  // compile in a function that returns T. No target is passed, so the call uses the kernel's
  // default.
  EXPECT_FALSE(ERR_TO_BOOL(convolutionFloat<T>(&in, &out, &f, &b, {1, taps},
                                               {1, 1}, {0, 0, 0, 0}, 1,
                                               {1, 1})));
  return out.getHandle<T>().raw(0);
}

TEST(ConvolutionFloatTest, Float16ProductsAreSummedUnrounded) {
  // 3 x 683 + 1 = 2050 exactly, which float16 holds; rounded first, the
  // product 2049 would enter the sum as 2048.
  EXPECT_EQ(float(convolveRow<float16>({683, 1}, {3, 1})), 2050.0f);
  // 300 x 300 is beyond float16's range, the sum 300 x 300 - 300 x 300 is
  // not.
  EXPECT_EQ(float(convolveRow<float16>({300, 300}, {300, -300})), 0.0f);
  // Here 90000 - 89700 = 300. Both products exceed float16's range, so rounding each one first
  // would give infinity minus infinity, which is NaN.
  EXPECT_EQ(float(convolveRow<float16>({300, 300}, {300, -299})), 300.0f);
}

// The exact product in the first case is 1 + 2^-11 - 2^-21, which needs 21 fraction bits: float
// has 23, float16 only 10. In the bfloat16 case it is 1 + 2^-8 - 2^-15, needing 15 bits where
// bfloat16 has 7. The second tap subtracts 1 so that only the low bits remain.
TEST(ConvolutionFloatTest, HalfPrecisionProductsKeepTheirLowBits) {
  // (1 + 2^-10)(1 - 2^-11) - 1 is 2^-11 - 2^-21, which float16 holds;
  // the product rounded to float16 would be 1 and cancel.
  EXPECT_EQ(float(convolveRow<float16>({1.0f + 0x1p-10f, -1}, {1.0f - 0x1p-11f, 1})),
            0x1p-11f - 0x1p-21f);
  // Likewise (1 + 2^-7)(1 - 2^-8) - 1 in bfloat16.
  EXPECT_EQ(float(convolveRow<bfloat16>({1.0f + 0x1p-7f, -1}, {1.0f - 0x1p-8f, 1})),
            0x1p-8f - 0x1p-15f);
}

// From 2^24 on, neighbouring floats are 2 apart, so adding 1 ties and rounds back to the even
// 16777216. A kernel that added the two ones together first would reach 16777218, which is how the
// second check detects reordered sums.
TEST(ConvolutionFloatTest, SumStartsAtPositiveZeroAndAddsBiasLast) {
  // -1 x 0 = -0 added to +0.0 gives +0.0; a bias of -0.0 keeps it.
  EXPECT_FALSE(std::signbit(convolveRow<float>({-1}, {0})));
  // 2^24 + 1 + 1 in order is 2^24: the sum is sequential.
  EXPECT_EQ(convolveRow<float>({16777216.0f, 1, 1}, {1, 1, 1}), 16777216.0f);
}

// The group count divides the channel counts, so zero has to be refused before any such division.
// The forward 2-D, forward 3-D and transposed kernels are each checked; only the first has its
// wording compared.
TEST(ConvolutionFloatTest, GroupZeroIsAnError) {
  Tensor in = makeTensor(ElemKind::FloatTy, {1, 3, 3, 2});
  Tensor f = makeTensor(ElemKind::FloatTy, {2, 1, 1, 2});
  Tensor b = makeTensor(ElemKind::FloatTy, {2});
  Tensor out = makeTensor(ElemKind::FloatTy, {1, 3, 3, 2});
  // Made with the same arguments as out and never passed to a kernel, so it shows what out held
  // before the call.
  Tensor untouched = makeTensor(ElemKind::FloatTy, {1, 3, 3, 2});
  const std::string msg = errorMessage(convolutionFloat<float>(
      &in, &out, &f, &b, {1, 1}, {1, 1}, {0, 0, 0, 0}, 0, {1, 1}));
  EXPECT_NE(msg.find("group is 0"), std::string::npos) << msg;
  // Compares the whole buffer byte for byte, so a write made before the error was returned would
  // be noticed, whatever value it left.
  EXPECT_EQ(std::memcmp(out.getUnsafePtr(), untouched.getUnsafePtr(),
                        out.getSizeInBytes()),
            0);
  Tensor in5 = makeTensor(ElemKind::FloatTy, {1, 1, 3, 3, 2});
  Tensor f5 = makeTensor(ElemKind::FloatTy, {2, 1, 1, 1, 2});
  Tensor out5 = makeTensor(ElemKind::FloatTy, {1, 1, 3, 3, 2});
  EXPECT_FALSE(errorMessage(convolution3DFloat<float>(
                                &in5, &out5, &f5, &b, {1, 1, 1}, {1, 1, 1},
                                {0, 0, 0, 0, 0, 0}, 0))
                   .empty());
  EXPECT_FALSE(errorMessage(convTransposeFloat<float>(&in, &out, &f, &b,
                                                      {1, 1}, {1, 1},
                                                      {0, 0, 0, 0}, 0, {1, 1}))
                   .empty());
}

// The kernel list has one entry where a 2-D convolution needs two. The length must be checked
// before the second entry is read, since ArrayRef does not supply missing values.
TEST(ConvolutionFloatTest, ShortMemberListsAreAnError) {
  Tensor in = makeTensor(ElemKind::FloatTy, {1, 3, 3, 2});
  Tensor f = makeTensor(ElemKind::FloatTy, {2, 1, 1, 2});
  Tensor b = makeTensor(ElemKind::FloatTy, {2});
  Tensor out = makeTensor(ElemKind::FloatTy, {1, 3, 3, 2});
  EXPECT_FALSE(errorMessage(convolutionFloat<float>(&in, &out, &f, &b, {1},
                                                    {1, 1}, {0, 0, 0, 0}, 1,
                                                    {1, 1}))
                   .empty());
}

//===----------------------------------------------------------------------===//
// 3-D
//===----------------------------------------------------------------------===//

struct Conv3DCase {
  const char *name;
  dim_t N, T, H, W, C, OC;
  // Kernel and stride run time, row, column. The pads are leading and trailing for time, then for
  // rows, then for columns, unlike the order in Conv2DCase.
  unsigned K[3], S[3], pads[6], group;
  bool padded;
};

void PrintTo(const Conv3DCase &c, std::ostream *os) { *os << c.name; }

// Two cases pin the pad layout by setting a single entry. In LeadingTimePadOnly the time pad is 1
// and the kernel spans 2 frames, so the first output reads a pad frame and source frame 0. In
// LeadingRowPadIsEntryTwo only entry 2 is set, which must move the rows and not the time steps.
const Conv3DCase conv3DCases[] = {
    {"Basic", 1, 4, 5, 5, 4, 8, {2, 3, 3}, {1, 1, 1}, {1, 0, 1, 1, 1, 1}, 1,
     false},
    {"LeadingTimePadOnly", 1, 2, 3, 3, 3, 5, {2, 1, 1}, {1, 1, 1},
     {1, 0, 0, 0, 0, 0}, 1, false},
    {"LeadingRowPadIsEntryTwo", 2, 3, 4, 4, 2, 20, {1, 2, 2}, {1, 1, 1},
     {0, 0, 1, 0, 0, 0}, 1, true},
    {"StridedGrouped", 1, 5, 6, 7, 6, 9, {2, 2, 3}, {2, 3, 2},
     {1, 1, 0, 2, 1, 0}, 3, false},
    {"Depthwise", 1, 3, 4, 4, 32, 32, {3, 3, 3}, {1, 1, 1},
     {1, 1, 1, 1, 1, 1}, 32, false},
};

class Conv3DFloatTest : public CaseOnTarget<Conv3DCase> {};

// Builds the operands from the seed, runs referenceConv3D and the kernel on the same inputs and
// compares the results. Everything is local, so the calls for different element types share
// nothing.
template <class T>
void checkConv3D(const Conv3DCase &p, VectorTarget target, unsigned seed) {
  std::mt19937 rng(seed);
  const ElemKind kind = kindOf<T>();
  // Time takes pads 0 and 1, rows 2 and 3, columns 4 and 5. No dilation is passed, matching a
  // reference whose taps are adjacent.
  const dim_t OT = outExtent(p.T, p.pads[0], p.pads[1], p.K[0], p.S[0]);
  const dim_t OH = outExtent(p.H, p.pads[2], p.pads[3], p.K[1], p.S[1]);
  const dim_t OW = outExtent(p.W, p.pads[4], p.pads[5], p.K[2], p.S[2]);
  Tensor src = makeTensor(kind, {p.N, p.T, p.H, p.W, p.C}, p.padded);
  Tensor filter =
      makeTensor(kind, {p.OC, p.K[0], p.K[1], p.K[2], p.C / p.group});
  Tensor bias = makeTensor(kind, {p.OC});
  Tensor dest = makeTensor(kind, {p.N, OT, OH, OW, p.OC}, p.padded);
  Tensor expected = makeTensor(kind, {p.N, OT, OH, OW, p.OC}, p.padded);
  fillRandom<T>(src, rng, -2.0f, 2.0f);
  fillRandom<T>(filter, rng);
  fillRandom<T>(bias, rng);
  // The case keeps plain arrays; copying them into vectors gives the reference and the kernel
  // lists that carry their own length.
  const std::vector<unsigned> k(p.K, p.K + 3), s(p.S, p.S + 3),
      pads(p.pads, p.pads + 6);
  referenceConv3D<T>(src, expected, filter, bias, k, s, pads, p.group);
  ASSERT_FALSE(ERR_TO_BOOL(convolution3DFloat<T>(
      &src, &dest, &filter, &bias, k, s, pads, p.group, target)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

TEST_P(Conv3DFloatTest, MatchesReference) {
  checkConv3D<float>(param(), target(), 4);
  checkConv3D<float16>(param(), target(), 5);
  checkConv3D<bfloat16>(param(), target(), 6);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Conv3DFloatTest,
                         ::testing::Combine(::testing::ValuesIn(conv3DCases),
                                            everyTarget()),
                         caseOnTargetName<Conv3DCase>);

//===----------------------------------------------------------------------===//
// Transposed convolution
//===----------------------------------------------------------------------===//

/// The scatter form: each output starts as the bias; contributions arrive
/// in the order d, bx, by, kx, ky, each added to a float sum, which is
/// rounded to T once.
template <class T>
void referenceConvTranspose(const Tensor &src, Tensor &dest,
                            const Tensor &filter, const Tensor &bias,
                            llvm::ArrayRef<unsigned> k,
                            llvm::ArrayRef<unsigned> s,
                            llvm::ArrayRef<unsigned> pads, unsigned group,
                            llvm::ArrayRef<unsigned> dil) {
  // Works in the opposite direction to referenceConv2D: each source element is spread over the
  // outputs its kernel reaches. The filter is laid out {output channel within the group, row,
  // column, source channel}, so its last index is absolute while its first is relative to the
  // group.
  auto in = src.getHandle<T>();
  auto out = dest.getHandle<T>();
  auto f = filter.getHandle<T>();
  auto b = bias.getHandle<T>();
  const dim_t N = in.dims()[0], H = in.dims()[1], W = in.dims()[2],
              C = in.dims()[3];
  const dim_t OH = out.dims()[1], OW = out.dims()[2], OC = out.dims()[3];
  const dim_t Cg = C / group, OCg = OC / group;
  // Holds the unrounded sums of one batch item, indexed by row, column and channel. Adding into
  // the T tensor directly would round after every contribution.
  std::vector<float> sum(OH * OW * OC);
  auto at = [&](dim_t x, dim_t y, dim_t c) -> float & {
    return sum[(x * OW + y) * OC + c];
  };
  for (dim_t n = 0; n < N; ++n) {
    // Runs for each batch item, which both applies the bias and discards the previous item's sums,
    // so the buffer needs no separate clearing.
    for (dim_t ax = 0; ax < OH; ++ax) {
      for (dim_t ay = 0; ay < OW; ++ay) {
        for (dim_t c = 0; c < OC; ++c) {
          at(ax, ay, c) = float(b.at({c}));
        }
      }
    }
    for (dim_t g = 0; g < group; ++g) {
      for (dim_t d = g * Cg; d < (g + 1) * Cg; ++d) {
        // The leading pads crop the output: with a pad of 1, a stride of 2 and a three-row kernel,
        // source row 0 aims at output rows -1, 0 and 1, and source row 1 at rows 1, 2 and 3. Row 1
        // therefore collects from both.
        int64_t x = -int64_t(pads[0]);
        for (dim_t bx = 0; bx < H; ++bx, x += s[0]) {
          int64_t y = -int64_t(pads[1]);
          for (dim_t by = 0; by < W; ++by, y += s[1]) {
            const T v = in.at({n, bx, by, d});
            for (dim_t kx = 0; kx < k[0]; ++kx) {
              for (dim_t ky = 0; ky < k[1]; ++ky) {
                const int64_t ox = x + int64_t(kx) * dil[0];
                const int64_t oy = y + int64_t(ky) * dil[1];
                // Contributions that land in the cropped border or past the end are dropped.
                // Nothing has to be read for them, unlike the pads of a forward convolution.
                if (ox < 0 || oy < 0 || ox >= int64_t(OH) ||
                    oy >= int64_t(OW)) {
                  continue;
                }
                for (dim_t c = 0; c < OCg; ++c) {
                  float &o = at(dim_t(ox), dim_t(oy), g * OCg + c);
                  o = o + product<T>(f.at({c, kx, ky, d}), v);
                }
              }
            }
          }
        }
      }
    }
    // Only after all groups and source channels have been added is each sum converted to T, once.
    for (dim_t ax = 0; ax < OH; ++ax) {
      for (dim_t ay = 0; ay < OW; ++ay) {
        for (dim_t c = 0; c < OC; ++c) {
          out.at({n, ax, ay, c}) = T(at(ax, ay, c));
        }
      }
    }
  }
}

struct ConvTransposeCase {
  const char *name;
  // The output size is stated by the case, not derived, and the reference clips against it. It
  // reads only the leading two pads, so OH and OW have to be chosen to agree with what the kernel
  // accepts.
  dim_t N, H, W, C, OC, OH, OW;
  unsigned KH, KW, SH, SW, pads[4], DH, DW, group;
  bool padded;
};

void PrintTo(const ConvTransposeCase &c, std::ostream *os) { *os << c.name; }

// In TilingStrides the stride equals the kernel size, so a 2 x 2 source fills 4 x 4 outputs
// without overlap. OverlappingCropped has a kernel wider than its stride, so outputs collect from
// several source elements and the order of additions matters.
const ConvTransposeCase convTransposeCases[] = {
    {"OneByOne", 1, 3, 3, 4, 5, 3, 3, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, 1, false},
    {"TilingStrides", 1, 2, 2, 3, 4, 4, 4, 2, 2, 2, 2, {0, 0, 0, 0}, 1, 1, 1,
     false},
    {"OverlappingCropped", 2, 4, 3, 6, 4, 8, 6, 3, 3, 2, 2, {1, 1, 1, 1}, 1,
     1, 2, true},
    {"Dilated", 1, 3, 3, 2, 3, 7, 7, 2, 2, 2, 2, {0, 0, 0, 0}, 2, 2, 1, false},
};

// Parameterized by shape alone: convTransposeFloat is called without a target here.
class ConvTransposeTest : public ::testing::TestWithParam<ConvTransposeCase> {
};

template <class T> void checkConvTranspose(const ConvTransposeCase &p) {
  std::mt19937 rng(7);
  const ElemKind kind = kindOf<T>();
  Tensor src = makeTensor(kind, {p.N, p.H, p.W, p.C}, p.padded);
  // The channel roles are the reverse of the forward filter: output channels per group come first
  // and all source channels last.
  Tensor filter = makeTensor(kind, {p.OC / p.group, p.KH, p.KW, p.C});
  Tensor bias = makeTensor(kind, {p.OC});
  Tensor dest = makeTensor(kind, {p.N, p.OH, p.OW, p.OC}, p.padded);
  Tensor expected = makeTensor(kind, {p.N, p.OH, p.OW, p.OC}, p.padded);
  fillRandom<T>(src, rng, -2.0f, 2.0f);
  fillRandom<T>(filter, rng);
  fillRandom<T>(bias, rng);
  const std::vector<unsigned> k{p.KH, p.KW}, s{p.SH, p.SW},
      pads(p.pads, p.pads + 4), dil{p.DH, p.DW};
  referenceConvTranspose<T>(src, expected, filter, bias, k, s, pads, p.group,
                            dil);
  ASSERT_FALSE(ERR_TO_BOOL(convTransposeFloat<T>(&src, &dest, &filter, &bias,
                                                 k, s, pads, p.group, dil)));
  EXPECT_TRUE(sameElements<T>(dest, expected));
}

TEST_P(ConvTransposeTest, MatchesReference) {
  checkConvTranspose<float>(GetParam());
  checkConvTranspose<float16>(GetParam());
  checkConvTranspose<bfloat16>(GetParam());
}

// The case name becomes the test name suffix, so names in the table must be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvTransposeTest, ::testing::ValuesIn(convTransposeCases),
    [](const ::testing::TestParamInfo<ConvTransposeCase> &info) {
      return std::string(info.param.name);
    });

TEST(ConvTransposeTest, Float16PartialSumsAreNotRounded) {
  // Two inputs of 1 onto one output: 2048 + 1 + 1 = 2050, which float16
  // holds; rounded after every addition, 2048 + 1 would tie to 2048, twice.
  Tensor src = makeTensor(ElemKind::Float16Ty, {1, 1, 1, 2});
  // Two source channels feed one output channel through a 1 x 1 kernel, which makes both
  // contributions land on the same element.
  Tensor filter = makeTensor(ElemKind::Float16Ty, {1, 1, 1, 2});
  Tensor bias = makeTensor(ElemKind::Float16Ty, {1});
  Tensor dest = makeTensor(ElemKind::Float16Ty, {1, 1, 1, 1});
  for (dim_t i = 0; i < 2; ++i) {
    src.getHandle<float16>().raw(i) = 1.0f;
    filter.getHandle<float16>().raw(i) = 1.0f;
  }
  // At 2048 float16 values are 2 apart, so a single added 1 is lost if the partial sum is rounded.
  bias.getHandle<float16>().raw(0) = 2048.0f;
  ASSERT_FALSE(ERR_TO_BOOL(convTransposeFloat<float16>(
      &src, &dest, &filter, &bias, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1})));
  EXPECT_EQ(float(dest.getHandle<float16>().raw(0)), 2050.0f);
}

TEST(ConvTransposeTest, EmptyBatchLeavesDestUntouched) {
  // The source has a batch of 0 while dest has room for one item. The kernel must take its batch
  // count from the source and write nothing.
  Tensor src = makeTensor(ElemKind::FloatTy, {0, 2, 2, 1});
  Tensor filter = makeTensor(ElemKind::FloatTy, {1, 1, 1, 1});
  Tensor bias = makeTensor(ElemKind::FloatTy, {1});
  Tensor dest = makeTensor(ElemKind::FloatTy, {1, 2, 2, 1});
  Tensor untouched = makeTensor(ElemKind::FloatTy, {1, 2, 2, 1});
  // A nonzero bias makes a write visible: a kernel that stored the bias before looking at the
  // batch would leave ones in dest.
  bias.getHandle<float>().raw(0) = 1.0f;
  ASSERT_FALSE(ERR_TO_BOOL(convTransposeFloat<float>(
      &src, &dest, &filter, &bias, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1})));
  EXPECT_TRUE(sameElements<float>(dest, untouched));
}

//===----------------------------------------------------------------------===//
// Gradient
//===----------------------------------------------------------------------===//

struct ConvGradCase {
  const char *name;
  dim_t N, H, W, C, OC;
  unsigned KH, KW, SH, SW, pads[4], DH, DW, group;
};

void PrintTo(const ConvGradCase &c, std::ostream *os) { *os << c.name; }

// In the dilated case a pad of 3 with three taps 2 apart puts the first window on rows -3, -1 and
// 1, so only the last tap row contributes. KernelZero has no taps: the source gradient must come
// out as zero, while the bias gradient still sums the destination gradient.
const ConvGradCase convGradCases[] = {
    {"Basic", 1, 5, 5, 3, 4, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, 1},
    {"GroupedStridedBatchTwo", 2, 6, 7, 4, 6, 2, 3, 3, 2, {1, 0, 0, 1}, 1, 1,
     2},
    {"DilatedWithAllPaddingWindows", 1, 3, 3, 2, 2, 3, 3, 1, 1, {3, 3, 3, 3},
     2, 2, 1},
    {"KernelZero", 1, 3, 3, 2, 2, 0, 2, 1, 1, {0, 0, 0, 0}, 1, 1, 1},
};

class ConvGradTest : public ::testing::TestWithParam<ConvGradCase> {};

// Writes the backward pass out as plain loops and compares all three gradients of
// convolutionGradInst with it. The test owns the reference inline because only this test needs it.
TEST_P(ConvGradTest, MatchesReferenceAndDoesNotAccumulateAcrossRuns) {
  const ConvGradCase &p = GetParam();
  std::mt19937 rng(8);
  const ElemKind F = ElemKind::FloatTy;
  const dim_t OH = outExtent(p.H, p.pads[0], p.pads[2], p.KH, p.SH, p.DH);
  const dim_t OW = outExtent(p.W, p.pads[1], p.pads[3], p.KW, p.SW, p.DW);
  const dim_t Cg = p.C / p.group, OCg = p.OC / p.group;
  Tensor src = makeTensor(F, {p.N, p.H, p.W, p.C});
  Tensor filter = makeTensor(F, {p.OC, p.KH, p.KW, Cg});
  Tensor destGrad = makeTensor(F, {p.N, OH, OW, p.OC});
  fillRandom<float>(src, rng);
  fillRandom<float>(filter, rng);
  fillRandom<float>(destGrad, rng);
  // The kernel's three outputs are not cleared here; clearing them is part of what
  // convolutionGradInst has to do.
  Tensor srcGrad = makeTensor(F, {p.N, p.H, p.W, p.C});
  Tensor filterGrad = makeTensor(F, {p.OC, p.KH, p.KW, Cg});
  Tensor biasGrad = makeTensor(F, {p.OC});

  // The reference: results cleared, then per output position the taps'
  // filter gradient before the source gradient, the bias gradient last.
  Tensor eSrc = makeTensor(F, {p.N, p.H, p.W, p.C});
  Tensor eFilter = makeTensor(F, {p.OC, p.KH, p.KW, Cg});
  Tensor eBias = makeTensor(F, {p.OC});
  auto sg = eSrc.getHandle<float>(), fg = eFilter.getHandle<float>(),
       bg = eBias.getHandle<float>();
  sg.clear(0.0f);
  fg.clear(0.0f);
  bg.clear(0.0f);
  auto in = src.getHandle<float>(), w = filter.getHandle<float>(),
       dg = destGrad.getHandle<float>();
  for (dim_t n = 0; n < p.N; ++n) {
    for (dim_t g = 0; g < p.group; ++g) {
      for (dim_t d = g * OCg; d < (g + 1) * OCg; ++d) {
        int64_t x = -int64_t(p.pads[0]);
        for (dim_t ax = 0; ax < OH; ++ax, x += p.SH) {
          int64_t y = -int64_t(p.pads[1]);
          for (dim_t ay = 0; ay < OW; ++ay, y += p.SW) {
            // The gradient arriving at one output element. Each tap that was read to produce that
            // element receives it, scaled by the other factor of its product.
            const float v = dg.at({n, ax, ay, d});
            for (dim_t fx = 0; fx < p.KH; ++fx) {
              for (dim_t fy = 0; fy < p.KW; ++fy) {
                const int64_t ox = x + int64_t(fx) * p.DH;
                const int64_t oy = y + int64_t(fy) * p.DW;
                // A pad tap has no source element to receive a gradient, and its source value is
                // zero, so it adds nothing to the filter gradient either.
                if (ox < 0 || oy < 0 || ox >= int64_t(p.H) ||
                    oy >= int64_t(p.W)) {
                  continue;
                }
                for (dim_t c = 0; c < Cg; ++c) {
                  const dim_t ic = g * Cg + c;
                  fg.at({d, fx, fy, c}) +=
                      in.at({n, dim_t(ox), dim_t(oy), ic}) * v;
                  sg.at({n, dim_t(ox), dim_t(oy), ic}) +=
                      w.at({d, fx, fy, c}) * v;
                }
              }
            }
            // Added once per output position, outside the tap loops, so a position counts even if
            // its whole window lies in the pads.
            bg.at({d}) += v;
          }
        }
      }
    }
  }
  // The second run starts with the first run's results still in the gradient tensors. A kernel
  // that added to them without clearing would return doubled values and fail on the second pass.
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(ERR_TO_BOOL(convolutionGradInst(
        &src, &filter, &destGrad, &srcGrad, &filterGrad, &biasGrad,
        {p.KH, p.KW}, {p.SH, p.SW}, {p.pads[0], p.pads[1], p.pads[2], p.pads[3]},
        p.group, {p.DH, p.DW})));
    EXPECT_TRUE(sameElements<float>(srcGrad, eSrc));
    EXPECT_TRUE(sameElements<float>(filterGrad, eFilter));
    EXPECT_TRUE(sameElements<float>(biasGrad, eBias));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvGradTest, ::testing::ValuesIn(convGradCases),
    [](const ::testing::TestParamInfo<ConvGradCase> &info) {
      return std::string(info.param.name);
    });

//===----------------------------------------------------------------------===//
// Selection by element kind
//===----------------------------------------------------------------------===//

TEST(ConvolutionInstTest, PicksTheInstanceOfTheSourceKind) {
  // The case with two batch items, uneven pads and a column stride of 2, so a mix-up of dimensions
  // would show as well as a wrong element type.
  const Conv2DCase p = conv2DCases[1];
  {
    // float16 and bfloat16 both take two bytes, so choosing the wrong one would run without
    // reading out of bounds; only the values reveal it. That is why both are compared with a
    // reference of their own type.
    Conv2DTensors t = makeConv2D<float16>(p, 9);
    ASSERT_FALSE(ERR_TO_BOOL(convolutionInst(&t.src, &t.dest, &t.filter,
                                             &t.bias, t.kernels, t.strides,
                                             t.pads, p.group, t.dilation)));
    EXPECT_TRUE(sameElements<float16>(t.dest, t.expected));
  }
  {
    Conv2DTensors t = makeConv2D<bfloat16>(p, 10);
    ASSERT_FALSE(ERR_TO_BOOL(convolutionInst(&t.src, &t.dest, &t.filter,
                                             &t.bias, t.kernels, t.strides,
                                             t.pads, p.group, t.dilation)));
    EXPECT_TRUE(sameElements<bfloat16>(t.dest, t.expected));
  }
  {
    Conv2DTensors t = makeConv2D<float>(p, 11);
    ASSERT_FALSE(ERR_TO_BOOL(convolutionInst(&t.src, &t.dest, &t.filter,
                                             &t.bias, t.kernels, t.strides,
                                             t.pads, p.group, t.dilation)));
    EXPECT_TRUE(sameElements<float>(t.dest, t.expected));
  }
}

// The messages are compared in full, so rewording one in the kernels means changing it here. They
// name the element kinds involved, and the transposed convolution has its own text.
TEST(ConvolutionInstTest, KindsWithoutAnInstanceAreAnError) {
  // A 1-byte kind would be read as 4-byte floats.
  Tensor in = makeTensor(ElemKind::BoolTy, {1, 2, 2, 1});
  Tensor f = makeTensor(ElemKind::BoolTy, {1, 1, 1, 1});
  Tensor b = makeTensor(ElemKind::BoolTy, {1});
  Tensor out = makeTensor(ElemKind::BoolTy, {1, 2, 2, 1});
  EXPECT_EQ(errorMessage(convolutionInst(&in, &out, &f, &b, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, 1, {1, 1})),
            "No convolution kernel for bool data");
  EXPECT_EQ(errorMessage(convTransposeInst(&in, &out, &f, &b, {1, 1}, {1, 1},
                                           {0, 0, 0, 0}, 1, {1, 1})),
            "No transposed convolution kernel for bool data");
  Tensor q = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 1}, false, 1.0f, 0);
  Tensor qf = makeTensor(ElemKind::Int8QTy, {1, 1, 1, 1}, false, 1.0f, 0);
  // An 8-bit source is paired with a 16-bit bias, so the error has to come from the combination
  // and the message names both kinds.
  Tensor qb = makeTensor(ElemKind::Int16QTy, {1}, false, 1.0f, 0);
  Tensor qo = makeTensor(ElemKind::Int8QTy, {1, 2, 2, 1}, false, 1.0f, 0);
  EXPECT_EQ(errorMessage(convolutionInst(&q, &qo, &qf, &qb, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, 1, {1, 1})),
            "No convolution kernel for i8 data with a i16 bias");
  // A quantized convolution has no clip to apply as it stores.
  Tensor qb32 = makeTensor(ElemKind::Int32QTy, {1}, false, 1.0f, 0);
  // The 32-bit bias replaces the one refused above, leaving the clip as the reason for the error.
  ConvClip clip;
  clip.on = true;
  clip.hi = 6.0f;
  EXPECT_EQ(errorMessage(convolutionInst(&q, &qo, &qf, &qb32, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, 1, {1, 1}, clip)),
            "A quantized convolution has no fused clip");
}

} // namespace
