// The resize and local response normalization kernels against naive loops.
// Nearest resizing moves values unchanged (exact); bilinear results follow
// the definition's float arithmetic, which the library may contract (a
// bound of a few ulps of the largest value; integer results exact away
// from truncation boundaries, checked on values where the interpolation is
// exact). LRN is checked against double-precision formulas.

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cmath>

extern "C" {
// Arguments run destination, source, scale, input dimensions, output dimensions, the same order
// for every resize kernel declared here. Both dimension arrays have the same type, so swapping
// them compiles.
void libjit_resizenearest_f(float *, const float *, const float *,
                            const dim_t *, const dim_t *);
void libjit_resizenearest_i8(int8_t *, const int8_t *, const float *,
                             const dim_t *, const dim_t *);
void libjit_resizenearest_u(int64_t *, const int64_t *, const float *,
                            const dim_t *, const dim_t *);
void libjit_resizebilinear_f(float *, const float *, const float *,
                             const dim_t *, const dim_t *);
void libjit_resizebilinear_i8(int8_t *, const int8_t *, const float *,
                              const dim_t *, const dim_t *);
void libjit_resizebilinear_i32(int32_t *, const int32_t *, const float *,
                               const dim_t *, const dim_t *);
// The third pointer is a second output: the kernel leaves the per-element base of the power there,
// and the gradient kernel takes it back as an input.
void libjit_local_response_normalization_f(float *, const float *, float *,
                                           const dim_t *, const dim_t *, dim_t,
                                           float, float, float);
// Takes no k, because k is already part of the scale buffer that the forward kernel filled.
void libjit_local_response_normalization_grad_f(float *, const float *,
                                                const float *, const float *,
                                                const float *, const dim_t *,
                                                dim_t, float, float);
}

using namespace tarq::libjit_test;

namespace {

// Widening the first factor makes the whole product size_t arithmetic rather than 32-bit dim_t
// arithmetic.
size_t count4(const dim_t *d) { return size_t(d[0]) * d[1] * d[2] * d[3]; }

// Row-major offset with channels varying fastest. In a {1, 2, 2, 1} tensor, (0, 1, 0, 0) gives ((0
// * 2 + 1) * 2 + 0) * 1 + 0 = 2.
size_t at(const dim_t *d, dim_t n, dim_t h, dim_t w, dim_t c) {
  return ((size_t(n) * d[1] + h) * d[2] + w) * d[3] + c;
}

// Truncates o / scale and clamps it: o = 3 at scale 2 gives 1.5 and so 1, while o = 4 at scale 1
// with extent 3 gives 2. The extent must be at least 1, since extent - 1 is unsigned and would
// wrap.
dim_t refNearest(dim_t o, float scale, dim_t extent) {
  float q = float(o) / scale;
  return std::min<dim_t>(dim_t(q), extent - 1);
}

TEST(LibjitResize, NearestMapsOutputToInputOverScale) {
  struct Case {
    dim_t in[4], out[4];
    float scale[4];
    const char *why;
  } cases[] = {
      {{1, 2, 2, 1}, {1, 4, 4, 1}, {1, 2, 2, 1}, "each pixel a 2 x 2 block"},
      {{1, 4, 6, 3}, {1, 2, 3, 3}, {1, 0.5f, 0.5f, 1}, "even coordinates"},
      {{2, 3, 3, 2}, {2, 5, 4, 2}, {1, 1, 1, 1}, "clamped to the last index"},
      {{1, 3, 2, 4}, {3, 6, 3, 2}, {3, 2, 1.5f, 0.5f}, "every dimension"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    auto src = randomFloats(count4(c.in), 1);
    std::vector<int64_t> src64(src.size());
    std::vector<int8_t> src8(src.size());
    for (size_t i = 0; i < src.size(); i++) {
      // Each element gets its own value, so reading a wrong coordinate shows up. For int8 the
      // product wraps modulo 256, but 7 is odd, so values repeat only after 256 elements and the
      // largest input here has 72.
      src64[i] = int64_t(i) * 1000003;
      src8[i] = int8_t(i * 7);
    }
    std::vector<float> got(count4(c.out));
    std::vector<int64_t> got64(got.size());
    std::vector<int8_t> got8(got.size());
    libjit_resizenearest_f(got.data(), src.data(), c.scale, c.in, c.out);
    libjit_resizenearest_u(got64.data(), src64.data(), c.scale, c.in, c.out);
    libjit_resizenearest_i8(got8.data(), src8.data(), c.scale, c.in, c.out);
    for (dim_t n = 0; n < c.out[0]; n++)
      for (dim_t h = 0; h < c.out[1]; h++)
        for (dim_t w = 0; w < c.out[2]; w++)
          for (dim_t ch = 0; ch < c.out[3]; ch++) {
            // Batch and channel are mapped like height and width. In the last case channel 1 at
            // scale 0.5 reads input channel 2, and all three output batches read batch 0.
            size_t i = at(c.in, refNearest(n, c.scale[0], c.in[0]),
                          refNearest(h, c.scale[1], c.in[1]),
                          refNearest(w, c.scale[2], c.in[2]),
                          refNearest(ch, c.scale[3], c.in[3]));
            size_t o = at(c.out, n, h, w, ch);
            ASSERT_EQ(got[o], src[i]) << o;
            ASSERT_EQ(got64[o], src64[i]) << o;
            ASSERT_EQ(got8[o], src8[i]) << o;
          }
  }
}

TEST(LibjitResize, BilinearInterpolatesRowsThenColumns) {
  // The row {0, 10} widened by 2: the last column repeats the edge.
  {
    // The output columns fall at 0, 0.5, 1 and 1.5. At 1.5 both neighbours clamp to column 1,
    // which gives 10 again instead of reading past the row.
    const dim_t in[4] = {1, 1, 2, 1}, out[4] = {1, 1, 4, 1};
    const float scale[4] = {1, 1, 2, 1};
    float src[2] = {0, 10}, dst[4];
    libjit_resizebilinear_f(dst, src, scale, in, out);
    EXPECT_EQ(std::vector<float>(dst, dst + 4),
              std::vector<float>({0, 5, 10, 10}));
  }
  // int8 results are truncated toward zero: halfway between -3 and -2 is
  // -2.5, stored as -2.
  {
    const dim_t in[4] = {1, 1, 2, 1}, out[4] = {1, 1, 3, 1};
    const float scale[4] = {1, 1, 2, 1};
    // Negative values are needed to tell truncation from rounding down, which would store -2.5 as
    // -3.
    int8_t src[2] = {-3, -2}, dst[3];
    libjit_resizebilinear_i8(dst, src, scale, in, out);
    EXPECT_EQ(std::vector<int8_t>(dst, dst + 3),
              std::vector<int8_t>({-3, -2, -2}));
  }
  // A random case against the definition, float and int32.
  const dim_t in[4] = {2, 3, 4, 3}, out[4] = {2, 7, 5, 3};
  // The scales equal output over input size (7 / 3 and 5 / 4), so most positions are fractional.
  // Batch and channel keep scale 1 and equal extents, which is why the reference below indexes
  // them directly.
  const float scale[4] = {1, 7.0f / 3, 1.25f, 1};
  auto src = randomFloats(count4(in), 4, -10, 10);
  std::vector<int32_t> src32(src.size());
  // Gives integers from about -1000 to 1000, so that interpolating between them leaves fractions
  // for the kernel to truncate.
  for (size_t i = 0; i < src.size(); i++)
    src32[i] = int32_t(std::lround(src[i] * 100));
  std::vector<float> got(count4(out));
  std::vector<int32_t> got32(got.size());
  libjit_resizebilinear_f(got.data(), src.data(), scale, in, out);
  libjit_resizebilinear_i32(got32.data(), src32.data(), scale, in, out);
  for (dim_t n = 0; n < out[0]; n++)
    for (dim_t oh = 0; oh < out[1]; oh++)
      for (dim_t ow = 0; ow < out[2]; ow++) {
        // The coordinate is divided in float and only the weights are widened to double, so that
        // the truncated index comes from float arithmetic.
        float ihf = float(oh) / scale[1], iwf = float(ow) / scale[2];
        dim_t ih = dim_t(ihf), iw = dim_t(iwf);
        // Past the last row both neighbours become the same one. For oh = 6 the coordinate is
        // about 2.57, so ih0 and ih1 are both 2, and dy no longer affects the result.
        dim_t ih0 = std::min(ih, in[1] - 1), ih1 = std::min(ih + 1, in[1] - 1);
        dim_t iw0 = std::min(iw, in[2] - 1), iw1 = std::min(iw + 1, in[2] - 1);
        double dy = double(ihf) - ih, dx = double(iwf) - iw;
        for (dim_t c = 0; c < out[3]; c++) {
          // Interpolates along the height in columns iw0 and iw1, then between those two along the
          // width. The generic parameter lets the float and int32 sources share one reference,
          // computed in double.
          auto lerp = [&](auto *s) {
            double v00 = s[at(in, n, ih0, iw0, c)], v01 = s[at(in, n, ih0, iw1, c)];
            double v10 = s[at(in, n, ih1, iw0, c)], v11 = s[at(in, n, ih1, iw1, c)];
            double hd = v00 + (v10 - v00) * dy, hw = v01 + (v11 - v01) * dy;
            return hd + (hw - hd) * dx;
          };
          size_t o = at(out, n, oh, ow, c);
          ASSERT_NEAR(got[o], lerp(src.data()), 1e-5) << o;
          // Away from a whole number the truncation is that of the exact
          // value.
          double exact = lerp(src32.data());
          // Near a whole number a tiny float error changes the truncated result: 4.9999 stores 4
          // and 5.0001 stores 5. Outputs that land on an input pixel are whole and skip this
          // check.
          if (std::fabs(exact - std::round(exact)) > 1e-3) {
            ASSERT_EQ(got32[o], int32_t(std::trunc(exact))) << o;
          }
        }
      }
}

TEST(LibjitLRN, ForwardAndGradientFollowTheWindow) {
  struct Case {
    dim_t dims[4];
    dim_t halfWindow;
    float alpha, beta, k;
  } cases[] = {
      {{1, 2, 2, 7}, 2, 1e-2f, 0.75f, 2.0f},
      {{2, 1, 3, 5}, 0, 0.5f, 0.5f, 1.0f},  // the element alone
      {{1, 1, 2, 4}, 9, 0.1f, 0.3f, 1.5f},  // every window is all channels
      {{1, 2, 1, 6}, 1, 0.3f, 0.0f, 1.0f},  // beta 0: identity, gradient outG
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.halfWindow);
    const dim_t *d = c.dims, C = d[3];
    const size_t n = count4(d);
    auto in = randomFloats(n, 5), outG = randomFloats(n, 6);
    std::vector<float> out(n), scale(n), inG(n);
    // Must run before the gradient call, which reads both out and scale.
    libjit_local_response_normalization_f(out.data(), in.data(), scale.data(),
                                          d, d, c.halfWindow, c.alpha, c.beta,
                                          c.k);
    libjit_local_response_normalization_grad_f(inG.data(), outG.data(),
                                               in.data(), out.data(),
                                               scale.data(), d, c.halfWindow,
                                               c.alpha, c.beta);
    // The divisor is the full window width even where the window is cut off at the first or last
    // channel: a half window of 2 always divides alpha by 5.
    const double normedAlpha = double(c.alpha) / (2 * c.halfWindow + 1);
    for (size_t p = 0; p < n / C; p++) {
      const size_t base = p * C;
      std::vector<double> s(C), y(C);
      for (dim_t ch = 0; ch < C; ch++) {
        double m2 = 0;
        // dim_t is unsigned, so ch - halfWindow would wrap for small ch; the comparison comes
        // first. With a half window of 9 and 4 channels, every window is 0 to 3.
        dim_t lo = ch >= c.halfWindow ? ch - c.halfWindow : 0;
        dim_t hi = std::min(ch + c.halfWindow, C - 1);
        for (dim_t i = lo; i <= hi; i++)
          m2 += double(in[base + i]) * in[base + i];
        s[ch] = c.k + normedAlpha * m2;
        y[ch] = in[base + ch] * std::pow(s[ch], -double(c.beta));
        EXPECT_NEAR(scale[base + ch], s[ch], 1e-5 * s[ch]);
        EXPECT_NEAR(out[base + ch], y[ch], 1e-5);
      }
      // A separate pass, because the gradient at ch needs y and s of later channels in its window
      // too.
      for (dim_t ch = 0; ch < C; ch++) {
        double sum = 0;
        dim_t lo = ch >= c.halfWindow ? ch - c.halfWindow : 0;
        dim_t hi = std::min(ch + c.halfWindow, C - 1);
        // The window is symmetric, so the channels whose outputs depend on input ch are exactly
        // those in ch's own window.
        for (dim_t i = lo; i <= hi; i++)
          sum += outG[base + i] * (y[i] / s[i]);
        // The first term is the input's direct effect on its own output; the second is its effect
        // through the squared sum in each s[i] of the window.
        double g = outG[base + ch] * std::pow(s[ch], -double(c.beta)) -
                   2 * normedAlpha * c.beta * in[base + ch] * sum;
        EXPECT_NEAR(inG[base + ch], g, 1e-5);
        // With beta 0 the power is 1 and the second term vanishes, so the gradient must equal outG
        // exactly, not just within the tolerance.
        if (c.beta == 0) {
          EXPECT_EQ(inG[base + ch], outG[base + ch]);
        }
      }
    }
  }
}

} // namespace
