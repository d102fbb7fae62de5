// The batched add and the reductions against naive loops over six
// coordinates. Integer and quantized results are exact; float sums and
// products are compared against double-precision references.

#include "LibjitTestUtils.h"

#include <array>
#include <cmath>
#include <limits>

extern "C" {
void libjit_batchedadd_f(float *, const float *, const float *, dim_t, dim_t);
void libjit_batchedadd_i32_i8(int8_t *, const int8_t *, const int32_t *, dim_t,
                              dim_t, int32_t, int32_t, int32_t, int32_t,
                              int32_t, int32_t, int32_t, int32_t, int32_t,
                              int32_t rule = 0);
void libjit_batchedreduceadd_f(float *, const float *, dim_t, const dim_t *,
                               const dim_t *, dim_t);
void libjit_batchedreduceprod_f(float *, const float *, dim_t, const dim_t *,
                                const dim_t *, dim_t);
void libjit_batchedreduceadd_i8(int8_t *, const int8_t *, const dim_t *,
                                const dim_t *, int32_t, int32_t, int32_t,
                                int32_t, int32_t, dim_t, int32_t rule = 0);
void libjit_reducemin_f(float *, const float *, size_t, const dim_t *,
                        const dim_t *);
void libjit_reducemax_f(float *, const float *, size_t, const dim_t *,
                        const dim_t *);
void libjit_reducemin_i32(int32_t *, const int32_t *, size_t, const dim_t *,
                          const dim_t *);
void libjit_reducemax_u(int64_t *, const int64_t *, size_t, const dim_t *,
                        const dim_t *);
void libjit_arg_max_f_i32(const float *, int32_t *, const dim_t *, size_t,
                          size_t);
void libjit_arg_min_f_u(const float *, int64_t *, const dim_t *, size_t,
                        size_t);
}

using namespace tarq::libjit_test;

namespace {

using Dims6 = std::array<dim_t, 6>;

size_t count(const Dims6 &d) {
  size_t n = 1;
  for (dim_t x : d)
    n *= x;
  return n;
}

/// Calls f(batch index, destination index) for every batch coordinate, the
/// destination coordinate being the batch's with the dimensions that dest
/// reduces to 1 set to 0.
template <typename F> void walk(const Dims6 &batch, const Dims6 &dest, F f) {
  std::array<dim_t, 6> x{};
  for (size_t i = 0, n = count(batch); i < n; i++) {
    size_t rest = i;
    for (int d = 5; d >= 0; d--) {
      x[d] = dim_t(rest % batch[d]);
      rest /= batch[d];
    }
    size_t o = 0;
    for (int d = 0; d < 6; d++)
      o = o * dest[d] + (dest[d] == 1 ? 0 : x[d]);
    f(i, o);
  }
}

Dims6 reduced(Dims6 d, const std::vector<dim_t> &axes) {
  for (dim_t a : axes)
    d[a] = 1;
  return d;
}

TEST(LibjitBatchedAdd, AddsTheSliceToEverySlice) {
  const dim_t numSlice = 3, sliceSize = 10;
  auto batch = randomFloats(numSlice * sliceSize, 1);
  auto slice = randomFloats(sliceSize, 2);
  std::vector<float> got(numSlice * sliceSize);
  libjit_batchedadd_f(got.data(), batch.data(), slice.data(), numSlice,
                      sliceSize);
  for (dim_t n = 0; n < numSlice; n++)
    for (dim_t i = 0; i < sliceSize; i++)
      ASSERT_EQ(got[n * sliceSize + i], batch[n * sliceSize + i] + slice[i]);
  // No slices: nothing is written.
  float untouched = 7;
  libjit_batchedadd_f(&untouched, batch.data(), slice.data(), 0, sliceSize);
  EXPECT_EQ(untouched, 7);
}

TEST(LibjitBatchedAdd, QuantizedFormsRescaleBothOperands) {
  const dim_t numSlice = 4, sliceSize = 16;
  auto batch = randomInt8(numSlice * sliceSize, 3);
  auto slice8 = randomInt8(sliceSize, 4);
  std::vector<int32_t> slice32(sliceSize);
  for (dim_t i = 0; i < sliceSize; i++)
    slice32[i] = int32_t(slice8[i]) * 300 - 1000;
  // (offsets, triples): dest, batch, slice offsets; batch and slice triples.
  struct Case {
    int32_t destOffset, batchOffset, sliceOffset;
    int32_t bPre, bPost, bScale, sPre, sPost, sScale;
  } cases[] = {
      {0, 0, 0, 0, 0, 1, 0, 0, 1},             // identity: saturating sums
      {3, -5, 7, 0, 15, 21845, 0, 16, 52429},  // 2/3 and 4/5
      {-20, 10, 2, 1, 14, 30000, 3, 20, 9000}, // pre-shifts floor
  };
  for (const Case &c : cases) {
    std::vector<int8_t> got8(numSlice * sliceSize), got32(numSlice * sliceSize);
    libjit_batchedadd_i8(got8.data(), batch.data(), slice8.data(), numSlice,
                         sliceSize, c.destOffset, c.batchOffset, c.sliceOffset,
                         c.bPre, c.bPost, c.bScale, c.sPre, c.sPost, c.sScale);
    libjit_batchedadd_i32_i8(got32.data(), batch.data(), slice32.data(),
                             numSlice, sliceSize, c.destOffset, c.batchOffset,
                             c.sliceOffset, c.bPre, c.bPost, c.bScale, c.sPre,
                             c.sPost, c.sScale);
    // Both sides in the destination's scale, summed exactly (a long
    // double holds every such sum) and rounded once, halves away from
    // zero, then the offset.
    auto side = [](int64_t v, int32_t pre, int32_t post, int32_t scale) {
      return (long double)((v >> pre) * scale) /
             (long double)(int64_t(1) << post);
    };
    for (dim_t e = 0; e < numSlice * sliceSize; e++) {
      dim_t i = e % sliceSize;
      const long double b =
          side(batch[e] - c.batchOffset, c.bPre, c.bPost, c.bScale);
      const long double s8 =
          side(slice8[i] - c.sliceOffset, c.sPre, c.sPost, c.sScale);
      const long double s32 =
          side(int64_t(slice32[i]) - c.sliceOffset, c.sPre, c.sPost, c.sScale);
      ASSERT_EQ(got8[e], refClip(int32_t(std::llround(b + s8)) + c.destOffset))
          << "element " << e;
      ASSERT_EQ(got32[e],
                refClip(int32_t(std::llround(b + s32)) + c.destOffset))
          << "element " << e;
    }
  }
}

TEST(LibjitReduce, SumAndProductAlongOneAxis) {
  struct Case {
    Dims6 batch;
    dim_t axis;
  } cases[] = {
      {{2, 3, 1, 1, 1, 1}, 1}, // row sums
      {{2, 3, 1, 1, 1, 1}, 0}, // column sums
      {{3, 4, 5, 2, 1, 1}, 2},
      {{2, 2, 3, 2, 3, 2}, 5},
      {{7, 1, 1, 1, 1, 9}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.axis);
    Dims6 dest = reduced(c.batch, {c.axis});
    auto batch = randomFloats(count(c.batch), c.axis + 1, 0.5f, 1.5f);
    std::vector<RefSum> sum(count(dest));
    std::vector<double> prod(count(dest), 1.0);
    walk(c.batch, dest, [&](size_t i, size_t o) {
      sum[o].add(batch[i]);
      prod[o] *= batch[i];
    });
    std::vector<float> gotSum(count(dest), -1), gotProd(count(dest), -1);
    libjit_batchedreduceadd_f(gotSum.data(), batch.data(), dim_t(count(dest)),
                              dest.data(), c.batch.data(), c.axis);
    libjit_batchedreduceprod_f(gotProd.data(), batch.data(),
                               dim_t(count(dest)), dest.data(), c.batch.data(),
                               c.axis);
    expectAllClose(gotSum, sum);
    for (size_t o = 0; o < prod.size(); o++)
      EXPECT_NEAR(gotProd[o], prod[o], 1e-5 * std::fabs(prod[o])) << o;
  }
  // A product over an axis of extent 0 leaves 1.
  Dims6 empty = {2, 0, 1, 1, 1, 1}, emptyDest = {2, 1, 1, 1, 1, 1};
  float out[2] = {-1, -1};
  libjit_batchedreduceprod_f(out, nullptr, 2, emptyDest.data(), empty.data(),
                             1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
}

// The rescaled sum rounds its halves away from zero before the offset is
// added, as the interpreter's does: halving sums of -7 and -13 gives -4 and
// -7 (rounding halves up gave -3 and -6).
TEST(LibjitReduce, QuantizedSumRoundsHalvesAwayFromZero) {
  struct Case {
    std::vector<int8_t> values;
    int32_t destOffset;
    int8_t expected;
  } cases[] = {
      {{-3, -4}, 0, -4}, {{-6, -7}, 0, -7}, {{3, 4}, 0, 4},
      {{-2, -3}, 0, -3}, {{-1, 0}, 5, 4},   {{1, 0}, -5, -4},
      {{-1, -1}, 0, -1}, {{-100, -101}, 0, -101},
  };
  for (const Case &c : cases) {
    Dims6 b = {dim_t(c.values.size()), 1, 1, 1, 1, 1}, d = {1, 1, 1, 1, 1, 1};
    int8_t out[1] = {99};
    // The factor 0.5: pre 0, post 1, scale 1.
    libjit_batchedreduceadd_i8(out, c.values.data(), d.data(), b.data(),
                               c.destOffset, 0, 0, 1, 1, 0);
    EXPECT_EQ(int(out[0]), int(c.expected))
        << int(c.values[0]) << " + " << int(c.values[1]) << ", offset "
        << c.destOffset;
  }
}

TEST(LibjitReduce, QuantizedSumRescalesOnce) {
  struct Case {
    Dims6 batch;
    dim_t axis;
    int32_t destOffset, batchOffset, pre, post, scale;
  } cases[] = {
      {{2, 3, 1, 1, 1, 1}, 1, 0, 0, 0, 0, 1},
      {{3, 70, 1, 1, 1, 1}, 0, 5, -3, 0, 15, 11000}, // inner runs past 64
      {{2, 3, 4, 5, 1, 1}, 2, -7, 9, 1, 12, 3000},
      {{2, 2, 2, 2, 2, 3}, 5, 0, 0, 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.axis);
    Dims6 dest = reduced(c.batch, {c.axis});
    auto batch = randomInt8(count(c.batch), c.axis + 5);
    std::vector<int32_t> sums(count(dest), 0);
    walk(c.batch, dest,
         [&](size_t i, size_t o) { sums[o] += batch[i] - c.batchOffset; });
    std::vector<int8_t> got(count(dest), 0);
    libjit_batchedreduceadd_i8(got.data(), batch.data(), dest.data(),
                               c.batch.data(), c.destOffset, c.batchOffset,
                               c.pre, c.post, c.scale, c.axis);
    for (size_t o = 0; o < sums.size(); o++)
      ASSERT_EQ(got[o], refClip(refScaleAway(sums[o], c.pre, c.post, c.scale,
                                             c.destOffset)))
          << o;
  }
  // With the identity triple, 100 + 100 saturates.
  Dims6 b = {2, 1, 1, 1, 1, 1}, d = {1, 1, 1, 1, 1, 1};
  int8_t in[2] = {100, 100}, out[1] = {0};
  libjit_batchedreduceadd_i8(out, in, d.data(), b.data(), 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(out[0], 127);
}

TEST(LibjitReduce, MinAndMaxOverEveryReducedAxis) {
  struct Case {
    Dims6 batch;
    std::vector<dim_t> axes;
  } cases[] = {
      {{2, 3, 1, 1, 1, 1}, {1}},
      {{2, 3, 4, 1, 1, 1}, {0, 2}},
      {{3, 2, 2, 2, 2, 5}, {5}},
      {{2, 3, 2, 1, 2, 2}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case &c : cases) {
    Dims6 dest = reduced(c.batch, c.axes);
    // Only negative floats, so that neither 0 nor an infinity may win.
    auto batch = randomFloats(count(c.batch), 9, -5.0f, -1.0f);
    std::vector<int32_t> ints(batch.size());
    std::vector<int64_t> longs(batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
      ints[i] = int32_t(batch[i] * 1000);
      longs[i] = int64_t(batch[i] * 1000) * (int64_t(1) << 33);
    }
    std::vector<float> wantMin(count(dest), INFINITY),
        wantMax(count(dest), -INFINITY);
    std::vector<int32_t> wantMinI(count(dest), INT32_MAX);
    std::vector<int64_t> wantMaxU(count(dest), INT64_MIN);
    walk(c.batch, dest, [&](size_t i, size_t o) {
      wantMin[o] = std::min(wantMin[o], batch[i]);
      wantMax[o] = std::max(wantMax[o], batch[i]);
      wantMinI[o] = std::min(wantMinI[o], ints[i]);
      wantMaxU[o] = std::max(wantMaxU[o], longs[i]);
    });
    std::vector<float> gotMin(count(dest)), gotMax(count(dest));
    std::vector<int32_t> gotMinI(count(dest));
    std::vector<int64_t> gotMaxU(count(dest));
    libjit_reducemin_f(gotMin.data(), batch.data(), count(dest), dest.data(),
                       c.batch.data());
    libjit_reducemax_f(gotMax.data(), batch.data(), count(dest), dest.data(),
                       c.batch.data());
    libjit_reducemin_i32(gotMinI.data(), ints.data(), count(dest), dest.data(),
                         c.batch.data());
    libjit_reducemax_u(gotMaxU.data(), longs.data(), count(dest), dest.data(),
                       c.batch.data());
    EXPECT_EQ(gotMin, wantMin);
    EXPECT_EQ(gotMax, wantMax);
    EXPECT_EQ(gotMinI, wantMinI);
    EXPECT_EQ(gotMaxU, wantMaxU);
  }
  // A NaN never replaces the current value.
  Dims6 b = {3, 1, 1, 1, 1, 1}, d = {1, 1, 1, 1, 1, 1};
  float in[3] = {-2.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f};
  float mx = 0, mn = 0;
  libjit_reducemax_f(&mx, in, 1, d.data(), b.data());
  libjit_reducemin_f(&mn, in, 1, d.data(), b.data());
  EXPECT_EQ(mx, -2.0f);
  EXPECT_EQ(mn, -3.0f);
}

// A sum starts at -0, the identity of the addition: a group of -0 alone
// sums to -0 (it gave +0), every other zero sum is +0, and a group of no
// element is +0. Groups along the outer axis (contiguous outputs, whole
// vectors and a tail at both widths) and along the innermost one.
TEST(LibjitReduce, SumsOfNegativeZeroAreNegativeZero) {
  const float z = -0.0f;
  struct Group {
    float v[3];
    float sum;
  } groups[] = {{{z, z, z}, z}, {{z, 0, z}, 0},  {{0, 0, 0}, 0},
                {{z, 1, -1}, 0}, {{1, z, -1}, 0}, {{z, z, 5}, 5}};
  const dim_t G = sizeof(groups) / sizeof(groups[0]), n = 21;
  // Column c of a [3, n] batch, and row c of an [n, 3] one.
  std::vector<float> cols(3 * n), rows(3 * n);
  for (dim_t c = 0; c < n; c++)
    for (dim_t r = 0; r < 3; r++) {
      cols[r * n + c] = groups[c % G].v[r];
      rows[c * 3 + r] = groups[c % G].v[r];
    }
  Dims6 bc = {3, n, 1, 1, 1, 1}, dc = {1, n, 1, 1, 1, 1};
  Dims6 br = {n, 3, 1, 1, 1, 1}, dr = {n, 1, 1, 1, 1, 1};
  std::vector<float> gotCols(n, 7), gotRows(n, 7);
  libjit_batchedreduceadd_f(gotCols.data(), cols.data(), n, dc.data(),
                            bc.data(), 0);
  libjit_batchedreduceadd_f(gotRows.data(), rows.data(), n, dr.data(),
                            br.data(), 1);
  for (dim_t c = 0; c < n; c++) {
    SCOPED_TRACE(c);
    const float want = groups[c % G].sum;
    for (float got : {gotCols[c], gotRows[c]}) {
      EXPECT_EQ(got, want);
      EXPECT_EQ(std::signbit(got), std::signbit(want));
    }
  }
  Dims6 empty = {2, 0, 1, 1, 1, 1}, de = {2, 1, 1, 1, 1, 1};
  float none[2] = {-1, -1};
  libjit_batchedreduceadd_f(none, nullptr, 2, de.data(), empty.data(), 1);
  for (float v : none) {
    EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(std::signbit(v));
  }
}

// NumPy's fmax and fmin reductions: NaNs are skipped while a group holds a
// number, and a group of NaNs alone gives NaN. A reduced axis of size 0
// gives the start value (-inf for the maximum, +inf for the minimum).
TEST(LibjitReduce, GroupsOfNaNAloneGiveNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = INFINITY;
  // Rows of 2, reduced over axis 1: the minimum and the maximum of a row.
  struct Row {
    float a, b, min, max;
  } rows[] = {
      {nan, nan, nan, nan}, {nan, 1, 1, 1},         {2, nan, 2, 2},
      {-inf, nan, -inf, -inf}, {nan, inf, inf, inf}, {3, -4, -4, 3},
  };
  const dim_t n = sizeof(rows) / sizeof(rows[0]);
  std::vector<float> batch;
  for (const Row &r : rows) {
    batch.push_back(r.a);
    batch.push_back(r.b);
  }
  Dims6 b = {n, 2, 1, 1, 1, 1}, d = {n, 1, 1, 1, 1, 1};
  std::vector<float> mx(n), mn(n);
  libjit_reducemax_f(mx.data(), batch.data(), n, d.data(), b.data());
  libjit_reducemin_f(mn.data(), batch.data(), n, d.data(), b.data());
  for (dim_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::isnan(mx[i]), std::isnan(rows[i].max));
    EXPECT_EQ(std::isnan(mn[i]), std::isnan(rows[i].min));
    if (!std::isnan(rows[i].max)) {
      EXPECT_EQ(mx[i], rows[i].max);
      EXPECT_EQ(mn[i], rows[i].min);
    }
  }
  // All of a [2, 3] NaN tensor, and its columns.
  std::vector<float> all(6, nan);
  float one = 0;
  Dims6 b2 = {2, 3, 1, 1, 1, 1}, d1 = {1, 1, 1, 1, 1, 1},
        dc = {1, 3, 1, 1, 1, 1};
  libjit_reducemax_f(&one, all.data(), 1, d1.data(), b2.data());
  EXPECT_TRUE(std::isnan(one));
  all[4] = -7;
  std::vector<float> cols(3);
  libjit_reducemin_f(cols.data(), all.data(), 3, dc.data(), b2.data());
  EXPECT_TRUE(std::isnan(cols[0]));
  EXPECT_EQ(cols[1], -7);
  EXPECT_TRUE(std::isnan(cols[2]));
  // No element at all: the start value.
  Dims6 empty = {2, 0, 1, 1, 1, 1}, de = {2, 1, 1, 1, 1, 1};
  float none[2] = {0, 0};
  libjit_reducemax_f(none, nullptr, 2, de.data(), empty.data());
  EXPECT_EQ(none[0], -inf);
  EXPECT_EQ(none[1], -inf);
  libjit_reducemin_f(none, nullptr, 2, de.data(), empty.data());
  EXPECT_EQ(none[0], inf);
  EXPECT_EQ(none[1], inf);
}

// The position NumPy's argmax and argmin give: the first of the extreme
// values, found also when it is the extreme finite value beside
// infinities; a row of infinities gives 0, and so does a row of NaN (NaNs
// are passed over).
TEST(LibjitArgMax, FindsTheExtremeFiniteValueAmongInfinities) {
  const float inf = INFINITY, nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char *what;
    std::vector<float> row;
    int64_t argMax, argMin;
  };
  std::vector<Case> cases = {
      {"lowest finite among -inf", {-inf, -big, -inf, -inf}, 1, 0},
      {"largest finite among +inf", {inf, big, inf}, 0, 1},
      {"only -inf", {-inf, -inf, -inf}, 0, 0},
      {"only +inf", {inf, inf}, 0, 0},
      {"only NaN", {nan, nan, nan}, 0, 0},
      {"NaN passed over", {nan, 2, nan, 5}, 3, 1},
      {"first of ties", {3, 7, 7, 1, 1}, 1, 3},
  };
  {
    // 37 long: past any vector width, the extreme near the end.
    std::vector<float> lo(37, -inf), hi(37, inf);
    lo[30] = -std::numeric_limits<float>::max();
    hi[30] = std::numeric_limits<float>::max();
    cases.push_back({"37 of -inf, the lowest float at 30", lo, 30, 0});
    cases.push_back({"37 of +inf, the largest float at 30", hi, 0, 30});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The row along axis 1 of [2, n, 3]: every (outer, inner) position
    // holds the same row.
    const dim_t n = dim_t(c.row.size());
    dim_t dims[3] = {2, n, 3};
    std::vector<float> in(2 * n * 3);
    for (dim_t o = 0; o < 2; o++)
      for (dim_t a = 0; a < n; a++)
        for (dim_t i = 0; i < 3; i++)
          in[(o * n + a) * 3 + i] = c.row[a];
    std::vector<int32_t> mx(6, -1);
    std::vector<int64_t> mn(6, -1);
    libjit_arg_max_f_i32(in.data(), mx.data(), dims, 3, 1);
    libjit_arg_min_f_u(in.data(), mn.data(), dims, 3, 1);
    EXPECT_EQ(mx, std::vector<int32_t>(6, int32_t(c.argMax)));
    EXPECT_EQ(mn, std::vector<int64_t>(6, c.argMin));
  }
}

} // namespace
