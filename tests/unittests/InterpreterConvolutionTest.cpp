// The convolution instructions on the interpreter: operands and members
// reach the kernels in their places (Src before Dest, leading pads only,
// groups, dilation), each element kind takes its instance, and members that
// cannot describe a convolution end the run with an error. Results are
// checked against naive loops written here from the NHWC conventions.

#include "InterpreterTestUtils.h"

#include "gtest/gtest.h"

#include <cmath>
#include <vector>

using namespace tarq;

namespace {

/// Deterministic values in [lo, hi].
std::vector<float> values(size_t n, float lo, float hi, unsigned seed) {
  std::vector<float> v(n);
  // The state must start nonzero, because xorshift maps zero to itself and would then repeat one
  // value. Seeds 1, 2 and 3, used below, give three separate nonzero starts.
  uint32_t state = 2463534242u + seed * 7919u;
  for (float &x : v) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder runs from 0 to 10006, so dividing by 10006 makes both ends reachable: 0 gives
    // lo and 10006 gives hi.
    x = lo + (hi - lo) * float(state % 10007) / 10006.0f;
  }
  return v;
}

// Number of elements in a dense tensor of these dimensions; an empty list gives 1, as for a
// scalar.
size_t product(llvm::ArrayRef<dim_t> dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

// Shape and members of one 2-D convolution. Kernels, strides and dilation are ordered height,
// width; pads are top, left, bottom, right, as the calls to outSize index them. The group has to
// divide both the input and the output channel count, since both are split by integer division.
struct Conv2DCase {
  const char *what;
  std::vector<dim_t> src; // N, H, W, C
  dim_t outChannels;
  std::vector<unsigned> kernels, strides, pads;
  unsigned group;
  std::vector<unsigned> dilation;
};

// Positions a dilated window can take along one axis. The window covers (k - 1) * d + 1 elements
// and must fit in the padded input, or the subtraction drops below zero. In "dilated", the width
// has in 8, k 3, pads 2 and 2, d 3: the window covers 7, giving (12 - 7) / 1 + 1 = 6. A remainder
// is cut off: the height of "strided batch" gives (8 - 3) / 2 + 1 = 3.
dim_t outSize(dim_t in, unsigned k, unsigned s, unsigned lead, unsigned trail,
              unsigned d) {
  return (in + lead + trail - ((k - 1) * d + 1)) / s + 1;
}

/// The convolution as its conventions state it, summed in double.
std::vector<double> referenceConv2D(const Conv2DCase &c,
                                    llvm::ArrayRef<dim_t> out,
                                    const std::vector<float> &src,
                                    const std::vector<float> &filter,
                                    const std::vector<float> &bias) {
  const dim_t N = c.src[0], H = c.src[1], W = c.src[2], C = c.src[3];
  // Input and output channels per group. In "grouped", 6 inputs and 4 outputs in 2 groups give cg
  // 3 and og 2, so outputs 0 and 1 read inputs 0 to 2, and outputs 2 and 3 read inputs 3 to 5.
  const dim_t OC = c.outChannels, cg = C / c.group, og = OC / c.group;
  const dim_t KH = c.kernels[0], KW = c.kernels[1];
  std::vector<double> dest(product(out));
  for (dim_t n = 0; n < N; ++n) {
    for (dim_t y = 0; y < out[1]; ++y) {
      for (dim_t x = 0; x < out[2]; ++x) {
        for (dim_t d = 0; d < OC; ++d) {
          const dim_t g = d / og;
          double sum = bias[d];
          for (dim_t ky = 0; ky < KH; ++ky) {
            for (dim_t kx = 0; kx < KW; ++kx) {
              // The arithmetic is done in signed 64 bits because a leading pad can put the window
              // before row or column 0; the bounds test below relies on seeing a negative number
              // there.
              const int64_t iy = int64_t(y * c.strides[0]) - c.pads[0] +
                                 int64_t(ky * c.dilation[0]);
              const int64_t ix = int64_t(x * c.strides[1]) - c.pads[1] +
                                 int64_t(kx * c.dilation[1]);
              // Skipping a position outside Src is the same as reading a padded zero. A window
              // wholly outside leaves just the bias in the sum.
              if (iy < 0 || ix < 0 || iy >= int64_t(H) || ix >= int64_t(W)) {
                continue;
              }
              // Src is offset to the first channel of group g, but the filter is indexed by j
              // alone, because each filter holds weights for its own group's cg channels and no
              // others.
              for (dim_t j = 0; j < cg; ++j) {
                sum += double(src[((n * H + iy) * W + ix) * C + g * cg + j]) *
                       filter[((d * KH + ky) * KW + kx) * cg + j];
              }
            }
          }
          dest[((n * out[1] + y) * out[2] + x) * OC + d] = sum;
        }
      }
    }
  }
  return dest;
}

class Convolution2D : public ::testing::TestWithParam<Conv2DCase> {};

TEST_P(Convolution2D, FloatMatchesTheNaiveLoop) {
  const Conv2DCase &c = GetParam();
  // Dest's shape is derived here from the case and passed on to the reference, so the instruction
  // and the naive loop cover the same positions.
  const std::vector<dim_t> out = {
      c.src[0],
      outSize(c.src[1], c.kernels[0], c.strides[0], c.pads[0], c.pads[2],
              c.dilation[0]),
      outSize(c.src[2], c.kernels[1], c.strides[1], c.pads[1], c.pads[3],
              c.dilation[1]),
      c.outChannels};
  const std::vector<dim_t> filterDims = {c.outChannels, c.kernels[0],
                                         c.kernels[1], c.src[3] / c.group};
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, out);
  auto *src = P.var("src", ElemKind::FloatTy, c.src);
  auto *filter = P.var("filter", ElemKind::FloatTy, filterDims);
  auto *bias = P.var("bias", ElemKind::FloatTy, {c.outChannels});
  P.builder().createConvolutionInst("conv", dest, src, filter, bias, c.kernels,
                                    c.strides, c.pads, c.group, c.dilation,
                                    NHWC, FusedActivation::NONE, {});
  // A different seed for each operand keeps their values distinct, so operands that change places
  // would alter the result.
  const auto s = values(product(c.src), -1, 1, 1);
  const auto f = values(product(filterDims), -1, 1, 2);
  const auto b = values(c.outChannels, -1, 1, 3);
  auto fill = [&](WeightVar *W, const std::vector<float> &v) {
    auto H = P.handle<float>(W);
    for (size_t i = 0; i < v.size(); ++i) {
      H.raw(i) = v[i];
    }
  };
  fill(src, s);
  fill(filter, f);
  fill(bias, b);
  // This call executes the program and returns the error text, empty on success. The operands have
  // to be filled before it, and Dest means nothing until it succeeds, hence ASSERT rather than
  // EXPECT.
  ASSERT_EQ(P.runError(), "") << c.what;
  const auto expected = referenceConv2D(c, out, s, f, b);
  auto H = P.handle<float>(dest);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The tolerance is close to absolute for small results and relative for large ones: 1e-5 at an
    // expected 0, 4e-5 at an expected 3. It allows for float results compared with a sum kept in
    // double.
    EXPECT_NEAR(H.raw(i), expected[i], 1e-5 * (1 + std::fabs(expected[i])))
        << c.what << " at " << i;
  }
}

// In "leading pads only", Dest is 8 by 11. Its last row starts its window at row 7 - 1 = 6,
// already past the 6 source rows, so those elements equal the bias.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, Convolution2D,
    ::testing::Values(
        Conv2DCase{"3x3 same", {1, 5, 5, 3}, 4, {3, 3}, {1, 1}, {1, 1, 1, 1},
                   1, {1, 1}},
        // The window of the first output starts at row -1, column -2; the
        // trailing pads only shape Dest.
        Conv2DCase{"leading pads only", {1, 6, 7, 2}, 3, {3, 3}, {1, 1},
                   {1, 2, 3, 4}, 1, {1, 1}},
        Conv2DCase{"strided batch", {2, 7, 7, 4}, 6, {3, 2}, {2, 3},
                   {0, 1, 1, 0}, 1, {1, 1}},
        Conv2DCase{"grouped", {1, 5, 5, 6}, 4, {3, 3}, {1, 1}, {1, 1, 1, 1},
                   2, {1, 1}},
        Conv2DCase{"dilated", {1, 8, 8, 2}, 2, {3, 3}, {1, 1}, {2, 2, 2, 2},
                   1, {2, 3}}));

/// A 1x1 convolution of two input channels into two output channels with
/// unit scales, so that every quantized instance computes exact integers.
struct QuantizedCase {
  const char *what;
  ElemKind data, bias;
  // Integers held as floats so that one struct serves all element kinds; fill casts them to the
  // tensor's type. They must fit that type, which is why a bias of 100000 needs the 32-bit kind.
  std::vector<float> src, filter, biasValues;
  // Ordered by position, then output channel, and clamped to the data kind. In the first case,
  // element 0 is 1 * 5 + 2 * -1 + 10 = 13 and element 1 is 1 * 2 + 2 * 3 - 20 = -12. In the
  // saturating case, 100 + 100 + 1000 = 1200 becomes 127.
  std::vector<float> expected;
};

class QuantizedConvolution : public ::testing::TestWithParam<QuantizedCase> {};

TEST_P(QuantizedConvolution, EachKindTakesItsInstance) {
  const QuantizedCase &c = GetParam();
  IRProgram P;
  auto *dest = P.var("dest", c.data, {1, 1, 2, 2}, 1.0f, 0);
  auto *src = P.var("src", c.data, {1, 1, 2, 2}, 1.0f, 0);
  auto *filter = P.var("filter", c.data, {2, 1, 1, 2}, 1.0f, 0);
  auto *bias = P.var("bias", c.bias, {2}, 1.0f, 0);
  P.builder().createConvolutionInst("conv", dest, src, filter, bias, {1, 1},
                                    {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC,
                                    FusedActivation::NONE, {});
  auto fill = [&](WeightVar *W, const std::vector<float> &v) {
    Tensor &T = P.tensor(W);
    for (size_t i = 0; i < v.size(); ++i) {
      // The switch looks at the tensor rather than at c.data, because the bias may be wider than
      // the data; the 32-bit bias takes the default branch.
      switch (T.getElementType()) {
      case ElemKind::Int8QTy:
        T.getHandle<int8_t>().raw(i) = int8_t(v[i]);
        break;
      case ElemKind::Int16QTy:
        T.getHandle<int16_t>().raw(i) = int16_t(v[i]);
        break;
      default:
        T.getHandle<int32_t>().raw(i) = int32_t(v[i]);
        break;
      }
    }
  };
  fill(src, c.src);
  fill(filter, c.filter);
  fill(bias, c.biasValues);
  ASSERT_EQ(P.runError(), "") << c.what;
  Tensor &out = P.tensor(dest);
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const float got = c.data == ElemKind::Int8QTy
                          ? float(out.getHandle<int8_t>().raw(i))
                          : float(out.getHandle<int16_t>().raw(i));
    // Exact comparison works here: scales of 1 and offsets of 0 leave nothing to round, and float
    // represents all 16-bit integers exactly.
    EXPECT_EQ(got, c.expected[i]) << c.what << " at " << i;
  }
}

// dest[x][d] = src[x][0] * filter[d][0] + src[x][1] * filter[d][1] + bias[d]
INSTANTIATE_TEST_SUITE_P(
    Interpreter, QuantizedConvolution,
    ::testing::Values(
        QuantizedCase{"i8, i8 bias",
                      ElemKind::Int8QTy,
                      ElemKind::Int8QTy,
                      {1, 2, -3, 4},
                      {5, -1, 2, 3},
                      {10, -20},
                      {13, -12, -9, -14}},
        QuantizedCase{"i8, i32 bias, saturating",
                      ElemKind::Int8QTy,
                      ElemKind::Int32QTy,
                      {10, 10, -10, 10},
                      {10, 10, -10, -10},
                      {1000, -1000},
                      {127, -128, 127, -128}},
        QuantizedCase{"i16, i16 bias",
                      ElemKind::Int16QTy,
                      ElemKind::Int16QTy,
                      {100, 200, -300, 400},
                      {50, -10, 20, 30},
                      {1000, -2000},
                      {4000, 6000, -18000, 4000}},
        QuantizedCase{"i16, i32 bias",
                      ElemKind::Int16QTy,
                      ElemKind::Int32QTy,
                      {100, 200, -300, 400},
                      {50, -10, 20, 30},
                      {100000, -2000},
                      {32767, 6000, 32767, 4000}}));

TEST(InterpreterConvolution, AGroupOfZeroEndsTheRun) {
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 3, 3, 2});
  auto *src = P.var("src", ElemKind::FloatTy, {1, 3, 3, 2});
  auto *filter = P.var("filter", ElemKind::FloatTy, {2, 1, 1, 2});
  auto *bias = P.var("bias", ElemKind::FloatTy, {2});
  // The 0 after the pads is the group. The other members form an ordinary 1x1 convolution, so the
  // error can be pinned on the group.
  P.builder().createConvolutionInst("conv", dest, src, filter, bias, {1, 1},
                                    {1, 1}, {0, 0, 0, 0}, 0, {1, 1}, NHWC,
                                    FusedActivation::NONE, {});
  const std::string error = P.runError();
  // The message has to identify the instruction by name and kind as well as the offending member,
  // which the next check looks for.
  EXPECT_NE(error.find("Instruction conv (convolution)"), std::string::npos)
      << error;
  EXPECT_NE(error.find("group"), std::string::npos) << error;
}

TEST(InterpreterConvolution, ThreeDimensionalReadsTheLeadingPadOfEachAxis) {
  // Src [1, 3, 3, 3, 1], Filter [1, 2, 2, 2, 1], Pads {1, 9, 0, 9, 1, 9}:
  // the first window starts at (-1, 0, -1).
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 2, 2, 2, 1});
  auto *src = P.var("src", ElemKind::FloatTy, {1, 3, 3, 3, 1});
  auto *filter = P.var("filter", ElemKind::FloatTy, {1, 2, 2, 2, 1});
  auto *bias = P.var("bias", ElemKind::FloatTy, {1});
  // Pads here come in pairs per axis, leading then trailing, unlike the 2-D order. The 9s sit in
  // the trailing places, so taking one as a leading pad would shift the window and change the
  // sums.
  P.builder().createConvolution3DInst("conv3d", dest, src, filter, bias,
                                      {2, 2, 2}, {1, 1, 1},
                                      {1, 9, 0, 9, 1, 9}, 1);
  auto S = P.handle<float>(src);
  for (size_t i = 0; i < 27; ++i) {
    // Each source element holds its own flat index, it * 9 + iy * 3 + ix, which lets the loop
    // below compute the value instead of looking it up.
    S.raw(i) = float(i);
  }
  auto Fh = P.handle<float>(filter);
  for (size_t i = 0; i < 8; ++i) {
    // Powers of two give each filter position its own weight, so a swapped axis shows up in the
    // sum.
    Fh.raw(i) = float(1 << i);
  }
  P.handle<float>(bias).raw(0) = 0.5f;
  ASSERT_EQ(P.runError(), "");
  auto D = P.handle<float>(dest);
  for (int t = 0; t < 2; ++t) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        double sum = 0.5;
        for (int kt = 0; kt < 2; ++kt) {
          for (int ky = 0; ky < 2; ++ky) {
            for (int kx = 0; kx < 2; ++kx) {
              const int it = t - 1 + kt, iy = y + ky, ix = x - 1 + kx;
              if (it < 0 || iy < 0 || ix < 0 || it > 2 || iy > 2 || ix > 2) {
                continue;
              }
              // For the first output, just kt = 1 and kx = 1 fall inside Src: ky = 0 adds 0 * 32
              // and ky = 1 adds 3 * 128, so with the bias the result is 384.5.
              sum += double(it * 9 + iy * 3 + ix) *
                     double(1 << ((kt * 2 + ky) * 2 + kx));
            }
          }
        }
        EXPECT_EQ(D.at({0, dim_t(t), dim_t(y), dim_t(x), 0}), float(sum))
            << t << " " << y << " " << x;
      }
    }
  }
}

TEST(InterpreterConvolution, TransposedScattersEachInputOverItsWindow) {
  // Src [1, 2, 2, 1], Filter [1, 2, 2, 1], stride 2: every input element
  // paints its own 2x2 block of Dest, scaled by the filter, plus the bias.
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::FloatTy, {1, 4, 4, 1});
  auto *src = P.var("src", ElemKind::FloatTy, {1, 2, 2, 1});
  auto *filter = P.var("filter", ElemKind::FloatTy, {1, 2, 2, 1});
  auto *bias = P.var("bias", ElemKind::FloatTy, {1});
  P.builder().createConvTransposeInst("deconv", dest, src, filter, bias,
                                      {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {1, 1});
  // Single digits times powers of ten make a result readable: the digit tells which input produced
  // it and its decimal place which filter element.
  const float in[] = {1, 2, 3, 4}, w[] = {1, 10, 100, 1000};
  for (size_t i = 0; i < 4; ++i) {
    P.handle<float>(src).raw(i) = in[i];
    P.handle<float>(filter).raw(i) = w[i];
  }
  P.handle<float>(bias).raw(0) = 0.25f;
  ASSERT_EQ(P.runError(), "");
  auto D = P.handle<float>(dest);
  for (dim_t y = 0; y < 4; ++y) {
    for (dim_t x = 0; x < 4; ++x) {
      // The stride equals the kernel size, so the blocks never overlap and one product makes up
      // each output. Division picks the input and the remainder picks the weight: at (3, 2) that
      // is in[3] * w[2] + 0.25 = 400.25.
      const float expected = in[(y / 2) * 2 + x / 2] * w[(y % 2) * 2 + x % 2] +
                             0.25f;
      EXPECT_EQ(D.at({0, y, x, 0}), expected) << y << " " << x;
    }
  }
}

struct ChannelwiseCase {
  const char *what;
  // Selects rank-5 tensors with three kernel entries and six pads instead of rank-4 ones with two
  // and four. The added axis has size 1, so the element order and the expected values are the same
  // in both forms.
  bool threeD;
};

class ChannelwiseConvolution
    : public ::testing::TestWithParam<ChannelwiseCase> {};

TEST_P(ChannelwiseConvolution, UsesEachChannelsOwnFilterParameters) {
  // A 1x1 convolution: channel d's filter values are dequantized with
  // FilterScales[d] and FilterOffsets[d]; every other scale is 1.
  const ChannelwiseCase &c = GetParam();
  const std::vector<dim_t> data =
      c.threeD ? std::vector<dim_t>{1, 1, 1, 2, 1}
               : std::vector<dim_t>{1, 1, 2, 1};
  const std::vector<dim_t> dataOut =
      c.threeD ? std::vector<dim_t>{1, 1, 1, 2, 2}
               : std::vector<dim_t>{1, 1, 2, 2};
  const std::vector<dim_t> filterDims =
      c.threeD ? std::vector<dim_t>{2, 1, 1, 1, 1}
               : std::vector<dim_t>{2, 1, 1, 1};
  IRProgram P;
  auto *dest = P.var("dest", ElemKind::Int8QTy, dataOut, 1.0f, 0);
  auto *src = P.var("src", ElemKind::Int8QTy, data, 1.0f, 0);
  auto *filter = P.var("filter", ElemKind::Int8QTy, filterDims, 1.0f, 0);
  auto *bias = P.var("bias", ElemKind::Int32QTy, {2}, 1.0f, 0);
  // Filter and bias parameters are tensor operands with one entry per output channel, so they are
  // filled at run time like the data.
  auto *fScales = P.var("fs", ElemKind::FloatTy, {2});
  auto *fOffsets = P.var("fo", ElemKind::Int32ITy, {2});
  auto *bScales = P.var("bs", ElemKind::FloatTy, {2});
  auto *bOffsets = P.var("bo", ElemKind::Int32ITy, {2});
  const std::vector<unsigned> ones =
      c.threeD ? std::vector<unsigned>{1, 1, 1} : std::vector<unsigned>{1, 1};
  const std::vector<unsigned> pads =
      c.threeD ? std::vector<unsigned>{0, 0, 0, 0, 0, 0}
               : std::vector<unsigned>{0, 0, 0, 0};
  // The same list of ones serves as kernels, strides and dilation.
  P.builder().createChannelwiseQuantizedConvolutionInst(
      "cwconv", dest, src, filter, bias, fScales, fOffsets, bScales, bOffsets,
      ones, ones, pads, 1, ones, FusedActivation::NONE, {});
  P.handle<int8_t>(src).raw(0) = 3;
  P.handle<int8_t>(src).raw(1) = -5;
  P.handle<int8_t>(filter).raw(0) = 4; // channel 0: (4 - 1) * 2 = 6
  P.handle<int8_t>(filter).raw(1) = 6; // channel 1: (6 - 2) * 0.5 = 2
  P.handle<float>(fScales).raw(0) = 2.0f;
  P.handle<float>(fScales).raw(1) = 0.5f;
  P.handle<int32_t>(fOffsets).raw(0) = 1;
  P.handle<int32_t>(fOffsets).raw(1) = 2;
  // Bias channel 0 is 7 at scale 2 (14); channel 1 is -2 at scale 0.5 (-1).
  P.handle<int32_t>(bias).raw(0) = 7;
  P.handle<int32_t>(bias).raw(1) = -2;
  P.handle<float>(bScales).raw(0) = 2.0f;
  P.handle<float>(bScales).raw(1) = 0.5f;
  ASSERT_EQ(P.runError(), "") << c.what;
  auto D = P.handle<int8_t>(dest);
  // Position first, then channel: 32, 5, -16, -11. All fit in int8, so saturation cannot hide an
  // error. Using channel 0's filter parameters for channel 1 would make its weight (6 - 1) * 2 =
  // 10 instead of 2.
  const int8_t expected[] = {3 * 6 + 14, 3 * 2 - 1, -5 * 6 + 14, -5 * 2 - 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(D.raw(i), expected[i]) << c.what << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Interpreter, ChannelwiseConvolution,
                         ::testing::Values(ChannelwiseCase{"2-D", false},
                                           ChannelwiseCase{"3-D", true}));

} // namespace
