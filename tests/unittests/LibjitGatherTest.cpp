// The gather, scatter, segment-sum and embedding kernels against naive
// loops written from their definitions. Data moves unchanged or is summed
// in one order, so the results are checked bit for bit, except the
// weighted sums, which the library may contract (checked against double
// sums). A kernel that meets an index, range, offset or length outside its
// operands returns 1 and leaves its outputs as they were.

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

extern "C" {
// Declared by hand, so types and order here must agree with the library; C linkage carries no
// parameter types that the linker could check. The tests pass the number of indices, the slice
// size, the number of samples and the sample size, sizes in elements. The row count is not passed:
// it is sample size over slice size, as in 12 / 3 = 4.
int libjit_gather64_f(float *, const float *, const int64_t *, dim_t, dim_t,
                      dim_t, dim_t);
int libjit_gather32_f(float *, const float *, const int32_t *, dim_t, dim_t,
                      dim_t, dim_t);
int libjit_gather32_i8(int8_t *, const int8_t *, const int32_t *, dim_t,
                       dim_t, dim_t, dim_t);
int libjit_gather64_u(int64_t *, const int64_t *, const int64_t *, dim_t,
                      dim_t, dim_t, dim_t);
// The counts are batches, slices per batch, tuples per batch, bytes per slice and coordinates per
// tuple, then the slice stride of each coordinate. The slice size is in bytes here, whereas the
// plain gathers above take elements.
int libjit_gather_nd_f_u(float *, const float *, const int64_t *, dim_t,
                         dim_t, dim_t, dim_t, dim_t, const dim_t *);
int libjit_gather_nd_i8_i32(int8_t *, const int8_t *, const int32_t *, dim_t,
                            dim_t, dim_t, dim_t, dim_t, const dim_t *);
// After the buffers come the number of examples, the ranges per example, the data size and the
// output size. The output size bounds the sum of the range lengths.
int libjit_gatherranges32_f(float *, int32_t *, const float *, const int32_t *,
                            dim_t, dim_t, dim_t, dim_t);
int libjit_gatherranges64_i8(int8_t *, int64_t *, const int8_t *,
                             const int64_t *, dim_t, dim_t, dim_t, dim_t);
// The lengths come first and the output second, the reverse of the function below. With int32_t
// buffers on both sides, only the const tells a swapped pair apart.
int libjit_lengths_range_fill_i32(const int32_t *, int32_t *, dim_t, dim_t);
int libjit_lengths_to_ranges_i32(int32_t *, const int32_t *, dim_t);
// The counts are index tuples, coordinates per tuple and elements per slice; the flag chooses
// adding over overwriting. The int8 forms continue with the scale and offset of the data, then
// those of the slices.
int libjit_scatterdata_f_i32(float *, const dim_t *, const int32_t *,
                             const float *, dim_t, dim_t, dim_t, bool);
int libjit_scatterdata_i8_u(int8_t *, const dim_t *, const int64_t *,
                            const int8_t *, dim_t, dim_t, dim_t, bool, float,
                            int32_t, float, int32_t);
int libjit_scatterdata_i8_i32(int8_t *, const dim_t *, const int32_t *,
                              const int8_t *, dim_t, dim_t, dim_t, bool, float,
                              int32_t, float, int32_t);
// The counts in the segment kernels are segments, elements per line, indices, and rows of the
// table. The last two are what lengths and indices are checked against.
int libjit_sparse_lengths_sum_f_u(float *, const float *, const int64_t *,
                                  const int32_t *, dim_t, dim_t, dim_t, dim_t);
int libjit_sparse_lengths_sum_f_i32(float *, const float *, const int32_t *,
                                    const int32_t *, dim_t, dim_t, dim_t,
                                    dim_t);
int libjit_sparse_lengths_weighted_sum_f_i32(float *, const float *,
                                             const float *, const int32_t *,
                                             const int32_t *, dim_t, dim_t,
                                             dim_t, dim_t);
// Inputs and outputs are mixed: the gradient of the result comes in, the gradients of the data and
// of the weights go out, then the forward operands follow. Of the five sizes, the third is the
// data gradient's size in bytes.
int libjit_sparse_lengths_weighted_sum_grad_f_u(
    const float *, float *, float *, const float *, const float *,
    const int64_t *, const int32_t *, dim_t, dim_t, dim_t, dim_t, dim_t);
int libjit_rowwise_quantized_sparse_lengths_weighted_sum_f_u(
    float *, const uint8_t *, const float *, const float *, const float *,
    const int64_t *, const int32_t *, dim_t, dim_t, dim_t, dim_t);
// A fused row carries its own scale and offset, so two line sizes are passed: the stored one in
// bytes, then the output one in elements. The stored line is 8 bytes longer.
int libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
    float *, const uint8_t *, const float *, const int32_t *, const int32_t *,
    dim_t, dim_t, dim_t, dim_t, dim_t);
int libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f(
    float *, const uint8_t *, const float *, const dim_t *, const int32_t *,
    dim_t, dim_t, dim_t, dim_t, dim_t);
int libjit_embedding_f(float *, const float *, const int64_t *, const dim_t *,
                       dim_t, dim_t, dim_t, int64_t, bool, bool);
// The fifth buffer holds bag offsets rather than lengths, and the first count is the number of
// offsets. That is one more than the number of bags when the flag says that an end offset is
// included.
int libjit_embedding_bag_f(float *, const float *, const float *,
                           const int32_t *, const int32_t *, dim_t, dim_t,
                           dim_t, bool, dim_t);
// Here the number of indices comes before the line sizes, while in the float version above it
// comes after the line size. All are dim_t, so a mix-up compiles.
int libjit_embedding_bag_byte_rowwise_offsets_f(float *, const uint8_t *,
                                                const float *, const int32_t *,
                                                const int32_t *, dim_t, dim_t,
                                                dim_t, dim_t, bool, dim_t);
int libjit_sparse_to_dense_f_u(float *, const int64_t *, const float *, dim_t,
                               dim_t, dim_t);
// The counts are output elements, segments, elements per slice and slices in the data.
int libjit_lengths_sum_f(float *, const float *, const int32_t *, dim_t, dim_t,
                         dim_t, dim_t);
}

using namespace tarq::libjit_test;

namespace {

// Multiplies the dimensions in [from, to), cut off at the end of the list. An empty range gives 1,
// which makes the slice size right for one-dimensional data: for {6} with no batch dimension,
// product(dims, 1) is 1.
size_t product(const std::vector<dim_t> &dims, size_t from = 0,
               size_t to = size_t(-1)) {
  size_t n = 1;
  for (size_t i = from; i < dims.size() && i < to; i++)
    n *= dims[i];
  return n;
}

// Consecutive values make each element tell its own position, so a row copied from the wrong place
// shows in the comparison. Whole numbers of this size are exact in float.
std::vector<float> iota(size_t n, float start = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

/// Indices in [0, bound) from a fixed sequence.
template <typename TI>
std::vector<TI> someIndices(size_t n, uint64_t bound, uint32_t seed) {
  std::vector<TI> v(n);
  // Unsigned arithmetic wraps by definition, so a given seed yields the same sequence on all
  // platforms.
  uint32_t s = seed * 2654435761u + 3;
  for (auto &x : v) {
    s = s * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are dropped
    // before the remainder is taken. The remainder is below bound, which must not be zero.
    x = TI((s >> 8) % bound);
  }
  return v;
}

//===----------------------------------------------------------------------===//
// Gathers
//===----------------------------------------------------------------------===//

TEST(LibjitGather, CopiesTheNamedRowsOfEverySample) {
  struct Case {
    std::vector<dim_t> dims;
    // The number of leading dimensions that only select a sample; the dimension right after them
    // is the one the indices address.
    unsigned batchDims;
    size_t numIndices;
  } cases[] = {
      {{10, 20, 3}, 0, 7},  // rows of 60 elements
      {{4, 5, 6}, 1, 9},    // the same 9 rows of every one of 4 samples
      {{3, 2, 4, 5}, 2, 4}, // innermost rows of 5
      {{6}, 0, 10},         // scalars, repeated indices
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dims.size());
    const size_t b = c.batchDims;
    // For {4, 5, 6} with one batch dimension, a sample has 5 * 6 = 30 elements, a slice 6, and
    // there are 120 / 30 = 4 samples. For {3, 2, 4, 5} with two, the sizes are 20 and 5, with 6
    // samples.
    const dim_t sampleSize = dim_t(product(c.dims, b));
    const dim_t sliceSize = dim_t(product(c.dims, b + 1));
    const dim_t numSamples = dim_t(product(c.dims) / sampleSize);
    std::vector<float> data = randomFloats(product(c.dims), 11);
    auto idx32 = someIndices<int32_t>(c.numIndices, c.dims[b], 5);
    // The same indices widened, so that one expected result serves both index widths.
    std::vector<int64_t> idx64(idx32.begin(), idx32.end());
    std::vector<float> want;
    // The loop order fixes the output layout: samples outermost, then indices in the order given,
    // then the elements of the slice. The same index list is applied again to each sample.
    for (dim_t s = 0; s < numSamples; s++)
      for (int32_t r : idx32)
        for (dim_t k = 0; k < sliceSize; k++)
          want.push_back(data[s * sampleSize + r * sliceSize + k]);
    std::vector<float> got32(want.size(), -1), got64(want.size(), -1);
    ASSERT_EQ(libjit_gather32_f(got32.data(), data.data(), idx32.data(),
                                dim_t(c.numIndices), sliceSize, numSamples,
                                sampleSize),
              0);
    ASSERT_EQ(libjit_gather64_f(got64.data(), data.data(), idx64.data(),
                                dim_t(c.numIndices), sliceSize, numSamples,
                                sampleSize),
              0);
    EXPECT_EQ(got32, want);
    EXPECT_EQ(got64, want);
  }
  // int8 and int64 elements move unchanged.
  std::vector<int8_t> d8 = {-128, 127, 3, -4}, o8(3);
  std::vector<int32_t> i8idx = {3, 0, 1};
  // Three indices, slices of one element, one sample of four. Indices 3, 0, 1 pick -4, -128, 127,
  // so both ends of the int8 range pass through the copy.
  ASSERT_EQ(libjit_gather32_i8(o8.data(), d8.data(), i8idx.data(), 3, 1, 1, 4),
            0);
  EXPECT_EQ(o8, std::vector<int8_t>({-4, -128, 127}));
  // 1 << 40 does not fit in 32 bits, so a copy that went through a narrower integer would lose it.
  std::vector<int64_t> d64 = {int64_t(1) << 40, -7}, o64(2), i64idx = {1, 0};
  ASSERT_EQ(
      libjit_gather64_u(o64.data(), d64.data(), i64idx.data(), 2, 1, 1, 2), 0);
  EXPECT_EQ(o64, std::vector<int64_t>({-7, int64_t(1) << 40}));
}

// A negative index names a row counted from the last, once; an index
// outside [-rows, rows) stops the kernel before it writes.
TEST(LibjitGather, NegativeIndicesCountFromTheLastRow) {
  // Two samples of four rows of two elements.
  const std::vector<float> data = {0, 1, 2,  3,  4,  5,  6,  7,
                                   8, 9, 10, 11, 12, 13, 14, 15};
  // The expected rows cover both samples. In the first case -1, -4 and 2 name rows 3, 0 and 2,
  // giving 6 7, 0 1, 4 5, and the second sample repeats them with 8 added. In the second case a
  // valid index precedes the bad one, so a kernel that checked while copying would already have
  // written row 3.
  struct Case {
    std::vector<int64_t> indices;
    int result;
    std::vector<float> want;
  } cases[] = {
      {{-1, -4, 2}, 0, {6, 7, 0, 1, 4, 5, 14, 15, 8, 9, 12, 13}},
      {{3, -5}, 1, {}},
      {{4, 0}, 1, {}},
      {{std::numeric_limits<int64_t>::min()}, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.indices[0]);
    const dim_t n = dim_t(c.indices.size());
    // Narrowing changes the lowest int64_t value: its low 32 bits are zero, so it would arrive as
    // the valid index 0. The condition below therefore leaves that case to the 64-bit kernel.
    std::vector<int32_t> idx32(c.indices.begin(), c.indices.end());
    // Two samples, n indices and two elements per row.
    std::vector<float> got32(2 * n * 2, -1), got64(2 * n * 2, -1);
    if (c.indices[0] != std::numeric_limits<int64_t>::min()) {
      EXPECT_EQ(libjit_gather32_f(got32.data(), data.data(), idx32.data(), n,
                                  2, 2, 8),
                c.result);
    }
    // The lowest int64_t stays far below zero even after the four rows are added to it, so it has
    // to be refused like -5.
    EXPECT_EQ(libjit_gather64_f(got64.data(), data.data(), c.indices.data(),
                                n, 2, 2, 8),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(got32, c.want);
      EXPECT_EQ(got64, c.want);
    } else {
      // Nothing is written before the check fails.
      EXPECT_EQ(got64, std::vector<float>(got64.size(), -1));
    }
  }
}

TEST(LibjitGather, GatherNDAppendsTheSlicesOfIndexTuples) {
  // Data 2 x 3 x 4 x 2, one batch dimension, tuples of 2 coordinates over
  // the 3 x 4 slices of 2 floats (8 bytes) of each batch.
  const std::vector<dim_t> dims = {2, 3, 4, 2};
  std::vector<float> data = iota(product(dims));
  const dim_t outSlices = 5, q = 2;
  std::vector<int64_t> idx(2 * outSlices * q);
  // Row and column coordinates come from separate seeds with separate bounds, 3 and 4, so each
  // tuple is valid in both coordinates.
  auto rows = someIndices<int64_t>(2 * outSlices, 3, 1);
  auto cols = someIndices<int64_t>(2 * outSlices, 4, 2);
  // The tuples are stored coordinate by coordinate, row before column: tuple t takes positions 2t
  // and 2t + 1.
  for (size_t t = 0; t < rows.size(); t++) {
    idx[2 * t] = rows[t];
    idx[2 * t + 1] = cols[t];
  }
  // How many slices one step of a coordinate skips: a row step passes 4 columns, a column step 1.
  // With 12 slices per batch the extents follow as 12 / 4 = 3 and 4 / 1 = 4. Tuple (2, 1) names
  // slice 2 * 4 + 1 = 9 of its batch.
  const dim_t prod[2] = {4, 1};
  std::vector<float> got(2 * outSlices * 2, -1), want;
  for (dim_t b = 0; b < 2; b++)
    for (dim_t o = 0; o < outSlices; o++) {
      // Tuples are numbered through all batches, so those of the second batch start at 5; its
      // coordinates still count from that batch's own first slice.
      size_t t = b * outSlices + o;
      // For batch 1, row 2 and column 3 the first element is ((1 * 3 + 2) * 4 + 3) * 2 = 46, so
      // the slice is the last two of the 48 floats.
      for (dim_t k = 0; k < 2; k++)
        want.push_back(data[((b * 3 + rows[t]) * 4 + cols[t]) * 2 + k]);
    }
  // The 12 counts slices in a batch, while the 8 is the size of one slice in bytes, that is two
  // floats.
  ASSERT_EQ(libjit_gather_nd_f_u(got.data(), data.data(), idx.data(), 2, 12,
                                 outSlices, 8, q, prod),
            0);
  EXPECT_EQ(got, want);
  // A coordinate past its own extent is refused even when the slice it
  // would name exists (row 0, column 4 is row 1, column 0).
  std::vector<int32_t> bad = {0, 4};
  // The data is all 1 and the output holds 9, so a copy made despite the bad column would change
  // the 9.
  std::vector<int8_t> d8(12, 1), o8(1, 9);
  EXPECT_EQ(libjit_gather_nd_i8_i32(o8.data(), d8.data(), bad.data(), 1, 12, 1,
                                    1, 2, prod),
            1);
  EXPECT_EQ(o8[0], 9);
  // A negative coordinate counts from the end of its own extent: (-1, -4)
  // is row 2, column 0 of a batch; (0, -5) lies before the columns.
  std::vector<int32_t> fromEnd = {-1, -4}, before = {0, -5};
  std::vector<int8_t> d12(12);
  // Values 0 to 11 equal their flat positions. Row 2, column 0 is therefore expected to give 2 * 4
  // + 0 = 8.
  std::iota(d12.begin(), d12.end(), int8_t(0));
  EXPECT_EQ(libjit_gather_nd_i8_i32(o8.data(), d12.data(), fromEnd.data(), 1,
                                    12, 1, 1, 2, prod),
            0);
  EXPECT_EQ(o8[0], 8);
  EXPECT_EQ(libjit_gather_nd_i8_i32(o8.data(), d12.data(), before.data(), 1,
                                    12, 1, 1, 2, prod),
            1);
  // The 8 is what the accepted call before left behind; the refused one must not replace it.
  EXPECT_EQ(o8[0], 8);
}

TEST(LibjitGather, GatherRangesConcatenatesRangesPerExample) {
  std::vector<float> data = {10, 11, 12, 13};
  // Two examples of one range each: (0, 2) and (3, 1).
  std::vector<int32_t> ranges = {0, 2, 3, 1}, lengths(2, -1);
  std::vector<float> out(3, -1);
  ASSERT_EQ(libjit_gatherranges32_f(out.data(), lengths.data(), data.data(),
                                    ranges.data(), 2, 1, 4, 3),
            0);
  EXPECT_EQ(out, std::vector<float>({10, 11, 13}));
  EXPECT_EQ(lengths, std::vector<int32_t>({2, 1}));
  // Two ranges in one example add up in its length; empty ranges are fine.
  std::vector<int8_t> d8 = {1, 2, 3, 4, 5}, o8(4, 0);
  // One example with three ranges: (4, 1) gives 5, (0, 0) gives nothing, and (1, 3) gives 2, 3, 4.
  // They are joined in the order listed, not by start, and the one length is 1 + 0 + 3 = 4.
  std::vector<int64_t> r64 = {4, 1, 0, 0, 1, 3}, l64(1, 0);
  ASSERT_EQ(libjit_gatherranges64_i8(o8.data(), l64.data(), d8.data(),
                                     r64.data(), 1, 3, 5, 4),
            0);
  EXPECT_EQ(o8, std::vector<int8_t>({5, 2, 3, 4}));
  EXPECT_EQ(l64[0], 4);
}

TEST(LibjitGather, LengthsBecomeRangesAndPositionSequences) {
  std::vector<int32_t> lengths = {2, 3}, fill(5, -1), ranges(4, -1);
  // The fill counts up from zero again in each segment: lengths 2 and 3 give 0, 1 and 0, 1, 2. The
  // last argument is the output size, here exactly their sum.
  ASSERT_EQ(libjit_lengths_range_fill_i32(lengths.data(), fill.data(), 2, 5),
            0);
  EXPECT_EQ(fill, std::vector<int32_t>({0, 1, 0, 1, 2}));
  // Each length becomes a pair whose start is the sum of the lengths before it, so 2, 3 turns into
  // (0, 2), (2, 3). No output size is passed: the output must hold two values per length.
  ASSERT_EQ(libjit_lengths_to_ranges_i32(ranges.data(), lengths.data(), 2),
            0);
  EXPECT_EQ(ranges, std::vector<int32_t>({0, 2, 2, 3}));
  // A negative length is refused before anything is written: it is no
  // empty segment.
  std::vector<int32_t> withNegative = {1, -2, 1}, two(2, -1), pairs(6, -1);
  EXPECT_EQ(libjit_lengths_range_fill_i32(withNegative.data(), two.data(), 3,
                                          2),
            1);
  EXPECT_EQ(two, std::vector<int32_t>(2, -1));
  EXPECT_EQ(libjit_lengths_to_ranges_i32(pairs.data(), withNegative.data(), 3),
            1);
  EXPECT_EQ(pairs, std::vector<int32_t>(6, -1));
}

//===----------------------------------------------------------------------===//
// Scatters
//===----------------------------------------------------------------------===//

TEST(LibjitScatter, LaterIndicesWinOrAccumulate) {
  // Data 3 x 2 x 2 addressed by (x, y) tuples: rows of 2 floats.
  const dim_t dims[3] = {3, 2, 2};
  // Three tuples: (2, 1), (0, 0) and (2, 1) again, matched in order with the slices 1 2, 3 4 and
  // 10 20.
  std::vector<int32_t> idx = {2, 1, 0, 0, 2, 1};
  std::vector<float> slices = {1, 2, 3, 4, 10, 20};
  std::vector<float> data = iota(12, 100);
  std::vector<float> want = data;
  // Tuple (x, y) starts at element (x * 2 + y) * 2, so (0, 0) is at 0 and (2, 1) at 10. The other
  // elements keep their values from 100 upwards, as the scatter must not touch rows that no tuple
  // names.
  want[(0 * 2 + 0) * 2] = 3, want[(0 * 2 + 0) * 2 + 1] = 4;
  want[(2 * 2 + 1) * 2] = 10, want[(2 * 2 + 1) * 2 + 1] = 20;
  ASSERT_EQ(libjit_scatterdata_f_i32(data.data(), dims, idx.data(),
                                     slices.data(), 3, 2, 2, false),
            0);
  EXPECT_EQ(data, want) << "the repeated index keeps the later slice";
  // The ones already stored take part in the sum: element 10 ends at 1 + 1 + 10 = 12 and element
  // 11 at 1 + 2 + 20 = 23. A kernel that cleared the row first would come out one short.
  std::vector<float> acc(12, 1);
  ASSERT_EQ(libjit_scatterdata_f_i32(acc.data(), dims, idx.data(),
                                     slices.data(), 3, 2, 2, true),
            0);
  EXPECT_EQ(acc[(2 * 2 + 1) * 2], 1 + 1 + 10) << "both slices are added";
  EXPECT_EQ(acc[(2 * 2 + 1) * 2 + 1], 1 + 2 + 20);
  EXPECT_EQ(acc[0], 1 + 3);
}

TEST(LibjitScatter, NegativeCoordinatesCountFromTheEnd) {
  // Data 3 x 2 x 2 addressed by (x, y) tuples: (-1, -2) is (2, 0) and
  // (-3, 1) is (0, 1); the lowest coordinate of each dimension is its first.
  const dim_t dims[3] = {3, 2, 2};
  std::vector<int32_t> idx = {-1, -2, -3, 1};
  std::vector<float> slices = {1, 2, 3, 4};
  std::vector<float> data = iota(12, 100);
  std::vector<float> want = data;
  // A negative coordinate has the extent of its own dimension added: -1 + 3 = 2 and -2 + 2 = 0
  // give element (2 * 2 + 0) * 2 = 8, while -3 + 3 = 0 and 1 give element 2.
  want[(2 * 2 + 0) * 2] = 1, want[(2 * 2 + 0) * 2 + 1] = 2;
  want[(0 * 2 + 1) * 2] = 3, want[(0 * 2 + 1) * 2 + 1] = 4;
  ASSERT_EQ(libjit_scatterdata_f_i32(data.data(), dims, idx.data(),
                                     slices.data(), 2, 2, 2, false),
            0);
  EXPECT_EQ(data, want);
  // The int8 kernels, of both index widths, single elements.
  const dim_t flat[1] = {4};
  int8_t bytes[4] = {0, 0, 0, 0}, slice[2] = {7, -7};
  // Both ends of the negative range for four rows: -4 is row 0 and receives 7, -1 is row 3 and
  // receives -7.
  int64_t wide[2] = {-4, -1};
  ASSERT_EQ(libjit_scatterdata_i8_u(bytes, flat, wide, slice, 2, 1, 1, false, 1,
                                    0, 1, 0),
            0);
  EXPECT_EQ(std::vector<int8_t>(bytes, bytes + 4),
            std::vector<int8_t>({7, 0, 0, -7}));
  int32_t narrow[1] = {-2};
  // One index, so just the first slice value is used: -2 is row 2, and 7 is added to the 0 there.
  // With both scales 1 and both offsets 0 the bytes add as plain integers. The 7 and -7 from the
  // call before must survive.
  ASSERT_EQ(libjit_scatterdata_i8_i32(bytes, flat, narrow, slice, 1, 1, 1, true,
                                      1, 0, 1, 0),
            0);
  EXPECT_EQ(std::vector<int8_t>(bytes, bytes + 4),
            std::vector<int8_t>({7, 0, 7, -7}));
}

TEST(LibjitScatter, CumulativeInt8RoundsHalvesAwayFromZero) {
  // stored, slice, data scale, data offset, slice scale, slice offset,
  // expected: the real sum requantized to Data, halves away from zero, then
  // Data's offset.
  struct Case {
    // Worked through for the row with 10 and 3: the stored value is (10 - 4) * 0.5 = 3, the slice
    // (3 + 1) * 0.25 = 1, their sum 4 is 8 steps of 0.5, and adding the offset 4 gives 12. The
    // cases at 2.5 and -2.5 also tell this rounding from half-to-even, which would give 2 and -2.
    // The first two would wrap to -56 and 56 if the sum were narrowed without clamping.
    int8_t stored, slice;
    float dataScale;
    int32_t dataOffset;
    float sliceScale;
    int32_t sliceOffset;
    int8_t want;
    const char *why;
  } cases[] = {
      {100, 100, 1, 0, 1, 0, 127, "saturates"},
      {-100, -100, 1, 0, 1, 0, -128, "saturates below"},
      {0, -5, 1, 0, 0.5f, 0, -3, "-2.5 is -3 (away from zero)"},
      {0, -7, 1, 0, 0.5f, 0, -4, "-3.5 is -4, where truncation gives -3"},
      {0, 5, 1, 0, 0.5f, 0, 3, "2.5 is 3"},
      {0, 7, 1, 0, 0.5f, 0, 4, "3.5 is 4, where truncation gives 3"},
      {10, 3, 0.5f, 4, 0.25f, -1, 12, "3 + 1 is 8 steps of 0.5, plus 4"},
      {-3, 9, 2, -3, 1, 0, 2,
       "9 / 2 = 4.5 is 5, - 3 is 2, where truncation gives 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t dims[1] = {1};
    int8_t data[1] = {c.stored}, slice[1] = {c.slice};
    int64_t idx[1] = {0};
    ASSERT_EQ(libjit_scatterdata_i8_u(data, dims, idx, slice, 1, 1, 1, true,
                                      c.dataScale, c.dataOffset, c.sliceScale,
                                      c.sliceOffset),
              0);
    // Compared as int because int8_t is a character type, which a failure message would show as a
    // character.
    EXPECT_EQ(int(data[0]), int(c.want));
  }
  // Without accumulation the slice's bytes are copied.
  const dim_t dims[2] = {2, 2};
  int8_t data[4] = {1, 2, 3, 4}, slice[2] = {-9, -8};
  int32_t idx[1] = {1};
  // The slice's scale and offset of 5 differ from the data's 1 and 0, yet the bytes must arrive as
  // -9 and -8. Requantizing would turn -9 into (-9 - 5) * 5 = -70.
  ASSERT_EQ(libjit_scatterdata_i8_i32(data, dims, idx, slice, 1, 1, 2, false, 1,
                                      0, 5, 5),
            0);
  EXPECT_EQ(std::vector<int8_t>(data, data + 4),
            std::vector<int8_t>({1, 2, -9, -8}));
}

//===----------------------------------------------------------------------===//
// Segment sums and embeddings
//===----------------------------------------------------------------------===//

TEST(LibjitSparseLengths, SumsFollowOneCursorOverTheIndices) {
  // Lengths (2, 0, 0, 1) over indices (3, 1, 3): segment 0 = rows 3 + 1,
  // segments 1 and 2 empty (they do not move the cursor), segment 3 = row
  // 3.
  const dim_t rows = 5, line = 3;
  std::vector<float> data = randomFloats(rows * line, 2);
  std::vector<int32_t> lengths = {2, 0, 0, 1};
  std::vector<int64_t> idx = {3, 1, 3};
  // The output starts at -1 and the expected sums at 0, so the kernel has to write zeros for the
  // two empty segments instead of skipping them.
  std::vector<float> got(4 * line, -1), want(4 * line, 0);
  // Segment 0 has a single addition per element, whose result does not depend on the order of its
  // operands, so an exact comparison is possible. Segment 3 starts at index position 2, right
  // where segment 0 stopped.
  for (dim_t k = 0; k < line; k++) {
    want[k] = data[3 * line + k] + data[1 * line + k];
    want[3 * line + k] = data[3 * line + k];
  }
  ASSERT_EQ(libjit_sparse_lengths_sum_f_u(got.data(), data.data(), idx.data(),
                                          lengths.data(), 4, line, 3, rows),
            0);
  EXPECT_EQ(got, want);

  // Weighted, on a larger random case, against double sums.
  const dim_t segs = 6, n = 20, wide = 17;
  std::vector<float> table = randomFloats(9 * wide, 3),
                     weights = randomFloats(n, 4);
  // The lengths must add up to n: 3 + 5 + 0 + 4 + 6 + 2 = 20.
  std::vector<int32_t> lens = {3, 5, 0, 4, 6, 2};
  auto idx32 = someIndices<int32_t>(n, 9, 6);
  std::vector<RefSum> ref(segs * wide);
  // The cursor runs on across segments. After the first two it stands at 8, the empty third leaves
  // it there, and the fourth begins at 8.
  size_t cursor = 0;
  for (dim_t s = 0; s < segs; s++)
    for (int32_t j = 0; j < lens[s]; j++, cursor++)
      for (dim_t k = 0; k < wide; k++)
        ref[s * wide + k].add(double(weights[cursor]) *
                              table[idx32[cursor] * wide + k]);
  std::vector<float> out(segs * wide, -1);
  ASSERT_EQ(libjit_sparse_lengths_weighted_sum_f_i32(
                out.data(), table.data(), weights.data(), idx32.data(),
                lens.data(), segs, wide, n, 9),
            0);
  expectAllClose(out, ref);
}

TEST(LibjitSparseLengths, WeightedSumGradientScattersAndDots) {
  const dim_t rows = 4, line = 5, segs = 3, n = 6;
  std::vector<float> destGrad = randomFloats(segs * line, 7),
                     data = randomFloats(rows * line, 8),
                     weights = randomFloats(n, 9);
  // With lengths 2, 3, 1, row 2 is named once in each of the three segments, at positions 1, 2 and
  // 5. Its gradient has to collect terms from three different rows of destGrad.
  std::vector<int64_t> idx = {0, 2, 2, 3, 1, 2};
  std::vector<int32_t> lengths = {2, 3, 1};
  std::vector<RefSum> refData(rows * line), refW(n);
  size_t cursor = 0;
  for (dim_t s = 0; s < segs; s++)
    for (int32_t j = 0; j < lengths[s]; j++, cursor++)
      for (dim_t k = 0; k < line; k++) {
        // The forward result is weight times row, summed over a segment. Its derivative by the row
        // is the weight, so the segment's gradient times the weight goes to the row named, on top
        // of what is already there.
        refData[idx[cursor] * line + k].add(double(weights[cursor]) *
                                            destGrad[s * line + k]);
        // The derivative by a weight is the row itself, so each weight's gradient is the dot
        // product of its row with its segment's gradient, one value per index position.
        refW[cursor].add(double(destGrad[s * line + k]) *
                         data[idx[cursor] * line + k]);
      }
  // The data gradient is accumulated but starts at -1, so the kernel must clear it before adding.
  // Its size is passed in bytes, 4 * rows * line = 80.
  std::vector<float> dataGrad(rows * line, -1), weightsGrad(n, -1);
  ASSERT_EQ(libjit_sparse_lengths_weighted_sum_grad_f_u(
                destGrad.data(), dataGrad.data(), weightsGrad.data(),
                data.data(), weights.data(), idx.data(), lengths.data(), segs,
                line, 4 * rows * line, n, rows),
            0);
  expectAllClose(dataGrad, refData);
  expectAllClose(weightsGrad, refW);
}

TEST(LibjitSparseLengths, QuantizedTablesDequantizePerRow) {
  const dim_t rows = 4, line = 6, segs = 2, n = 5;
  std::vector<uint8_t> data(rows * line);
  // The cast keeps the value modulo 256, so the bytes spread over the whole range: element 18, the
  // first of row 3, is 677 - 512 = 165.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i * 37 + 11);
  std::vector<float> scales = {0.5f, 0.25f, 2.0f, 0.125f},
                     offsets = {-1.0f, 3.0f, 0.0f, 10.0f},
                     weights = {1.0f, -2.0f, 0.5f, 3.0f, 1.5f};
  std::vector<int64_t> idx = {3, 0, 3, 1, 2};
  std::vector<int32_t> lengths = {3, 2};
  std::vector<RefSum> ref(segs * line);
  size_t cursor = 0;
  for (dim_t s = 0; s < segs; s++)
    for (int32_t j = 0; j < lengths[s]; j++, cursor++) {
      int64_t r = idx[cursor];
      // The offset is inside the weighted term, so it is scaled by the weight too. For the first
      // index, row 3 and k = 0, the value is 0.125 * 165 + 10 = 30.625 with weight 1.
      for (dim_t k = 0; k < line; k++)
        ref[s * line + k].add(double(weights[cursor]) *
                              (double(scales[r]) * data[r * line + k] +
                               offsets[r]));
    }
  std::vector<float> out(segs * line, -1);
  ASSERT_EQ(libjit_rowwise_quantized_sparse_lengths_weighted_sum_f_u(
                out.data(), data.data(), scales.data(), offsets.data(),
                weights.data(), idx.data(), lengths.data(), segs, line, n,
                rows),
            0);
  expectAllClose(out, ref);

  // The same rows fused: values, then the float scale and offset in the
  // row's last eight bytes.
  const dim_t inLine = line + 8;
  std::vector<uint8_t> fused(rows * inLine);
  for (dim_t r = 0; r < rows; r++) {
    std::memcpy(&fused[r * inLine], &data[r * line], line);
    // The floats land on addresses that need not be aligned: in row 0 they start at bytes 6 and
    // 10. They are therefore copied byte by byte instead of being stored through a float pointer.
    std::memcpy(&fused[r * inLine + line], &scales[r], 4);
    std::memcpy(&fused[r * inLine + line + 4], &offsets[r], 4);
  }
  std::vector<int32_t> idx32(idx.begin(), idx.end());
  // The same indices as dim_t for the kernel whose name carries no index suffix.
  std::vector<dim_t> idxDim(idx.begin(), idx.end());
  std::vector<float> f32(segs * line, -1), fDim(segs * line, -1);
  ASSERT_EQ(libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
                f32.data(), fused.data(), weights.data(), idx32.data(),
                lengths.data(), segs, inLine, line, n, rows),
            0);
  ASSERT_EQ(libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f(
                fDim.data(), fused.data(), weights.data(), idxDim.data(),
                lengths.data(), segs, inLine, line, n, rows),
            0);
  expectAllClose(f32, ref);
  // Both kernels get the same rows, weights and order, so the index width must not alter a single
  // bit. The comparison with the reference above is approximate, this one is exact.
  EXPECT_EQ(f32, fDim);
}

TEST(LibjitEmbedding, CopiesRowsAndZeroesThePaddingIndex) {
  const dim_t num = 4, dim = 3;
  // Values start at 1, so no table element is zero and a zeroed row cannot be confused with a
  // copied one.
  std::vector<float> weights = iota(num * dim, 1);
  // The indices form a 2 x 3 array, and the output has one row for each of the 6, in flat order.
  const dim_t indDims[2] = {2, 3};
  std::vector<int64_t> idx = {3, 1, 2, 1, 0, 3};
  // -1 matches none of the indices, so all rows are copied; it does not stand for the last row
  // here. With 1, the second and fourth output rows become zero, while the table itself is const.
  for (int64_t padIdx : {int64_t(-1), int64_t(1)}) {
    SCOPED_TRACE(padIdx);
    std::vector<float> got(6 * dim, -1), want;
    for (int64_t r : idx)
      for (dim_t k = 0; k < dim; k++)
        want.push_back(r == padIdx ? 0.0f : weights[r * dim + k]);
    ASSERT_EQ(libjit_embedding_f(got.data(), weights.data(), idx.data(),
                                 indDims, 2, num, dim, padIdx, false, false),
              0);
    EXPECT_EQ(got, want);
  }
  // Scaled or sparse gradients, and a padding index beyond the table, are
  // refused before anything is written.
  struct Refused {
    int64_t padIdx;
    bool scale, sparse;
  } refused[] = {{-1, true, false}, {-1, false, true}, {5, false, false}};
  for (const Refused &r : refused) {
    std::vector<float> got(6 * dim, -1);
    EXPECT_EQ(libjit_embedding_f(got.data(), weights.data(), idx.data(),
                                 indDims, 2, num, dim, r.padIdx, r.scale,
                                 r.sparse),
              1);
    EXPECT_EQ(got, std::vector<float>(6 * dim, -1));
  }
}

TEST(LibjitEmbedding, BagsSumWeightedRowsBetweenOffsets) {
  const dim_t rows = 5, line = 4;
  std::vector<float> data = randomFloats(rows * line, 12),
                     weights = randomFloats(5, 13);
  std::vector<int32_t> idx = {4, 0, 2, 2, 1};
  // End offset included: offsets (0, 2, 5) make bags of 2 and 3 rows.
  struct Case {
    std::vector<int32_t> offsets;
    bool hasEndOffset;
    // The expected bags as half-open ranges of positions in the index list. Without an end offset
    // the last bag runs to the number of indices, so {0, 2} gives the same two bags as {0, 2, 5}
    // with one. In the third case the first bag is empty and must come out as zeros over the
    // initial -1.
    std::vector<std::pair<int32_t, int32_t>> bags;
  } cases[] = {
      {{0, 2, 5}, true, {{0, 2}, {2, 5}}},
      {{0, 2}, false, {{0, 2}, {2, 5}}},
      {{0, 0, 5}, true, {{0, 0}, {0, 5}}},
  };
  for (const Case &c : cases) {
    std::vector<RefSum> ref(c.bags.size() * line);
    for (size_t b = 0; b < c.bags.size(); b++)
      for (int32_t p = c.bags[b].first; p < c.bags[b].second; p++)
        for (dim_t k = 0; k < line; k++)
          ref[b * line + k].add(double(weights[p]) * data[idx[p] * line + k]);
    std::vector<float> got(c.bags.size() * line, -1);
    // The count passed is that of the offsets, 3 in the first case, though the output holds rows
    // for two bags.
    ASSERT_EQ(libjit_embedding_bag_f(got.data(), data.data(), weights.data(),
                                     idx.data(), c.offsets.data(),
                                     dim_t(c.offsets.size()), line, 5,
                                     c.hasEndOffset, rows),
              0);
    expectAllClose(got, ref);

    // Fused byte rows: value k of row r is (r * 7 + k) with scale r + 1 and
    // offset -r.
    const dim_t inLine = line + 8;
    std::vector<uint8_t> fused(rows * inLine);
    for (dim_t r = 0; r < rows; r++) {
      // The largest value is 4 * 7 + 3 = 31, so the cast to a byte loses nothing.
      for (dim_t k = 0; k < line; k++)
        fused[r * inLine + k] = uint8_t(r * 7 + k);
      float s = float(r + 1), o = -float(r);
      std::memcpy(&fused[r * inLine + line], &s, 4);
      std::memcpy(&fused[r * inLine + line + 4], &o, 4);
    }
    std::vector<RefSum> fref(c.bags.size() * line);
    for (size_t b = 0; b < c.bags.size(); b++)
      for (int32_t p = c.bags[b].first; p < c.bags[b].second; p++)
        for (dim_t k = 0; k < line; k++)
          fref[b * line + k].add(double(weights[p]) *
                                 ((idx[p] + 1.0) * (idx[p] * 7 + k) - idx[p]));
    std::vector<float> fgot(c.bags.size() * line, -1);
    // The literal 5 is the number of indices, passed here ahead of the two line sizes.
    ASSERT_EQ(libjit_embedding_bag_byte_rowwise_offsets_f(
                  fgot.data(), fused.data(), weights.data(), idx.data(),
                  c.offsets.data(), dim_t(c.offsets.size()), 5, inLine, line,
                  c.hasEndOffset, rows),
              0);
    expectAllClose(fgot, fref);
  }
}

TEST(LibjitSparseToDense, DuplicateIndicesAccumulate) {
  std::vector<int64_t> idx = {2, 0, 2};
  std::vector<float> values = {1, 2, 10, 20, 100, 200}, dest(8, -1);
  // Three indices, an output of 8 elements and slices of 2, hence 4 rows. Row 2 collects 1 + 100
  // and 2 + 200, row 0 gets 10 and 20, and rows 1 and 3 must be cleared from -1 to 0.
  ASSERT_EQ(libjit_sparse_to_dense_f_u(dest.data(), idx.data(), values.data(),
                                       3, 8, 2),
            0);
  EXPECT_EQ(dest, std::vector<float>({10, 20, 0, 0, 101, 202, 0, 0}));
}

TEST(LibjitLengthsSum, AddsRunsOfSlices) {
  std::vector<float> data = iota(6 * 2);
  std::vector<int32_t> lengths = {1, 0, 3, 2};
  std::vector<float> dest(8, -1);
  // The slices are (0, 1), (2, 3) and so on, taken in sequence without an index list. Segment 0
  // uses slice 0, segment 1 none, segment 2 slices 1 to 3, and segment 3 slices 4 and 5, which
  // uses up all six.
  ASSERT_EQ(libjit_lengths_sum_f(dest.data(), data.data(), lengths.data(), 8,
                                 4, 2, 6),
            0);
  EXPECT_EQ(dest, std::vector<float>({0, 1, 0, 0, 2 + 4 + 6, 3 + 5 + 7, 8 + 10,
                                      9 + 11}));
}

// A negative length takes no slice, as a zero one does, and the next
// segment starts at the same slice.
TEST(LibjitLengthsSum, ZeroLengthsTakeNoSlices) {
  std::vector<float> data = iota(4 * 2);
  std::vector<int32_t> lengths = {0, 2, 0, 1};
  std::vector<float> dest(8, -1);
  // The lengths add up to 3 while the data has 4 slices; the last slice, 6 and 7, stays unused and
  // the call still succeeds. Segment 3 starts at slice 2, since the zero before it took nothing.
  ASSERT_EQ(libjit_lengths_sum_f(dest.data(), data.data(), lengths.data(), 8,
                                 4, 2, 4),
            0);
  EXPECT_EQ(dest, std::vector<float>({0, 0, 0 + 2, 1 + 3, 0, 0, 4, 5}));
}

//===----------------------------------------------------------------------===//
// Bad run-time indices: refused before anything is written.
//===----------------------------------------------------------------------===//

struct BadCase {
  // Also the source of the test's name, so texts must remain distinct once their punctuation and
  // spaces have become underscores.
  const char *what;
  // Calls one kernel with a single bad operand, using the given buffer of 64 floats as its output,
  // and returns the kernel's result.
  std::function<int(float *out)> run;
};

class LibjitBadIndices : public ::testing::TestWithParam<BadCase> {};

TEST_P(LibjitBadIndices, AreRefusedBeforeAnyWrite) {
  // The whole buffer is compared afterwards, not just the part a case's shape covers, so a stray
  // write further on within the 64 floats shows as well.
  std::vector<float> out(64, 42.0f);
  EXPECT_EQ(GetParam().run(out.data()), 1);
  EXPECT_EQ(out, std::vector<float>(64, 42.0f)) << "the output was written";
}

// Each case's buffers are exactly as large as the shapes say, so that a
// kernel reading past them shows under the address sanitizer.
std::vector<BadCase> badCases() {
  // Static, because the lambdas run after badCases has returned; it also lets them use the tables
  // without capturing anything.
  static const std::vector<float> table = iota(4 * 3);
  static const std::vector<float> weights(4, 1.0f);
  // Four rows of 11 bytes: 3 values and 8 bytes of scale and offset. The contents do not matter,
  // as the calls are to be refused before a sum is stored.
  static const std::vector<uint8_t> fused(4 * 11, 1);
  return {
      {"gather index past the rows",
       [](float *o) {
         // 12 elements in slices of 3 make 4 rows. Index 1 is valid and comes first, so the whole
         // list has to be checked before the first copy.
         std::vector<int32_t> i = {1, 4};
         return libjit_gather32_f(o, table.data(), i.data(), 2, 3, 1, 12);
       }},
      // -1 names the last row; -5 lies before the first of four.
      {"gather index before the rows",
       [](float *o) {
         std::vector<int64_t> i = {-5};
         return libjit_gather64_f(o, table.data(), i.data(), 1, 3, 1, 12);
       }},
      {"gather index past the rows of a batch",
       [](float *o) {
         // Each of the two samples has 6 / 3 = 2 rows. Index 2 of the first sample would read the
         // second sample's first row, which is inside the table, so the bound has to be that of a
         // sample.
         std::vector<int64_t> i = {2};
         return libjit_gather64_f(o, table.data(), i.data(), 1, 3, 2, 6);
       }},
      {"gather-ND coordinate past its extent",
       [](float *o) {
         std::vector<int64_t> i = {4, 0};
         // With 12 slices and strides 3 and 1 the extents are 4 and 3, so the first coordinate may
         // be at most 3.
         const dim_t prod[2] = {3, 1};
         return libjit_gather_nd_f_u(o, table.data(), i.data(), 1, 12, 1, 4,
                                     2, prod);
       }},
      {"gather-ND coordinate before its extent",
       [](float *o) {
         // The second coordinate has extent 3, and -4 + 3 is still below zero.
         std::vector<int64_t> i = {0, -4};
         const dim_t prod[2] = {3, 1};
         return libjit_gather_nd_f_u(o, table.data(), i.data(), 1, 12, 1, 4,
                                     2, prod);
       }},
      {"range past the data",
       [](float *o) {
         // The range covers elements 10 to 12 but the data ends at 11. The output size given is
         // 64, so it is the data bound that has to catch this.
         std::vector<int32_t> r = {10, 3}, l(1);
         return libjit_gatherranges32_f(o, l.data(), table.data(), r.data(), 1,
                                        1, 12, 64);
       }},
      {"negative range length",
       [](float *o) {
         std::vector<int32_t> r = {0, -1}, l(1);
         return libjit_gatherranges32_f(o, l.data(), table.data(), r.data(), 1,
                                        1, 12, 64);
       }},
      {"ranges beyond the output",
       [](float *o) {
         // Both ranges fit the 12 elements of data, and the first alone fits the output. Together
         // they need 16 of the 12 places declared, so the total must be known before anything is
         // copied.
         std::vector<int32_t> r = {0, 8, 0, 8}, l(1);
         return libjit_gatherranges32_f(o, l.data(), table.data(), r.data(), 1,
                                        2, 12, 12);
       }},
      {"range fill beyond the output",
       [](float *o) {
         // 3 + 4 = 7 positions against an output declared as 6; the first segment alone would fit.
         std::vector<int32_t> l = {3, 4};
         return libjit_lengths_range_fill_i32(
             l.data(), reinterpret_cast<int32_t *>(o), 2, 6);
       }},
      {"scatter coordinate past its dimension",
       [](float *o) {
         const dim_t dims[2] = {4, 16};
         // Rows 0 and 2 are valid and come first, so a kernel that checked as it went would
         // already have added to them.
         std::vector<int32_t> i = {0, 2, 4};
         std::vector<float> s(3, 1);
         // The data is the output itself: nothing may change.
         return libjit_scatterdata_f_i32(o, dims, i.data(), s.data(), 3, 1, 16,
                                         true);
       }},
      {"scatter coordinate before its dimension",
       [](float *o) {
         const dim_t dims[2] = {4, 16};
         // -4 and -1 are the first and last of four rows; -5 comes after them and must stop the
         // call before those two are written.
         std::vector<int32_t> i = {-4, -1, -5};
         std::vector<float> s(3 * 16, 1);
         return libjit_scatterdata_f_i32(o, dims, i.data(), s.data(), 3, 1, 16,
                                         false);
       }},
      // -64 names the first of 64 rows; -65 lies before it.
      {"negative int8 scatter index before the rows",
       [](float *o) {
         const dim_t dims[1] = {64};
         std::vector<int64_t> i = {-65};
         int8_t s[4] = {1, 1, 1, 1};
         return libjit_scatterdata_i8_u(reinterpret_cast<int8_t *>(o), dims,
                                        i.data(), s, 1, 1, 1, true, 1, 0, 1,
                                        0);
       }},
      // A negative length is no empty segment.
      {"negative segment length",
       [](float *o) {
         std::vector<int64_t> i = {0, 1};
         // Taken as zero, the -1 would leave a total of 2, exactly the number of indices, so only
         // the sign gives the input away. The other negative-length cases below likewise keep
         // their remaining lengths within bounds.
         std::vector<int32_t> l = {1, -1, 1};
         return libjit_sparse_lengths_sum_f_u(o, table.data(), i.data(),
                                              l.data(), 3, 3, 2, 4);
       }},
      {"negative weighted segment length",
       [](float *o) {
         std::vector<int32_t> i = {0}, l = {-2, 1};
         return libjit_sparse_lengths_weighted_sum_f_i32(
             o, table.data(), weights.data(), i.data(), l.data(), 2, 3, 1, 4);
       }},
      {"negative gradient segment length",
       [](float *o) {
         std::vector<int64_t> i = {1};
         std::vector<int32_t> l = {1, -1};
         // g has one gradient row of 3 for each of the two segments.
         std::vector<float> g(6, 1), wg(1, 42.0f);
         return libjit_sparse_lengths_weighted_sum_grad_f_u(
             g.data(), o, wg.data(), table.data(), weights.data(), i.data(),
             l.data(), 2, 3, 4 * 12, 1, 4);
       }},
      {"negative row-wise quantized segment length",
       [](float *o) {
         std::vector<int64_t> i = {1};
         std::vector<int32_t> l = {-4, 1};
         std::vector<uint8_t> d(12, 1);
         return libjit_rowwise_quantized_sparse_lengths_weighted_sum_f_u(
             o, d.data(), weights.data(), weights.data(), weights.data(),
             i.data(), l.data(), 2, 3, 1, 4);
       }},
      {"negative fused segment length",
       [](float *o) {
         std::vector<int32_t> i = {0}, l = {1, -1};
         return libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
             o, fused.data(), weights.data(), i.data(), l.data(), 2, 11, 3, 1,
             4);
       }},
      {"negative lengths-sum length",
       [](float *o) {
         std::vector<int32_t> l = {2, -1};
         return libjit_lengths_sum_f(o, table.data(), l.data(), 6, 2, 3, 4);
       }},
      {"negative range-fill length",
       [](float *o) {
         std::vector<int32_t> l = {1, -1, 1};
         return libjit_lengths_range_fill_i32(
             l.data(), reinterpret_cast<int32_t *>(o), 3, 6);
       }},
      {"negative length of the ranges",
       [](float *o) {
         std::vector<int32_t> l = {1, -1, 1};
         return libjit_lengths_to_ranges_i32(reinterpret_cast<int32_t *>(o),
                                             l.data(), 3);
       }},
      {"segment index past the table",
       [](float *o) {
         // Index 0 is valid and shares the segment with the bad 4, so the check has to come before
         // the sum is started.
         std::vector<int64_t> i = {0, 4};
         std::vector<int32_t> l = {2};
         return libjit_sparse_lengths_sum_f_u(o, table.data(), i.data(),
                                              l.data(), 1, 3, 2, 4);
       }},
      {"segments past the indices",
       [](float *o) {
         // The lengths ask for 1 + 2 = 3 indices and there are 2. The total has to be compared
         // first, since reading a third index would already leave the buffer.
         std::vector<int32_t> i = {0, 1}, l = {1, 2};
         return libjit_sparse_lengths_sum_f_i32(o, table.data(), i.data(),
                                                l.data(), 2, 3, 2, 4);
       }},
      {"weighted segment index negative",
       [](float *o) {
         // Unlike the gathers and scatters, where -1 names the last row, the segment kernels
         // refuse a negative index.
         std::vector<int32_t> i = {-1}, l = {1};
         return libjit_sparse_lengths_weighted_sum_f_i32(
             o, table.data(), weights.data(), i.data(), l.data(), 1, 3, 1, 4);
       }},
      {"gradient segment index past the table",
       [](float *o) {
         std::vector<int64_t> i = {7};
         std::vector<int32_t> l = {1};
         std::vector<float> g(3, 1), wg(1, 42.0f);
         // The data gradient is the output: it may not even be zeroed.
         return libjit_sparse_lengths_weighted_sum_grad_f_u(
             g.data(), o, wg.data(), table.data(), weights.data(), i.data(),
             l.data(), 1, 3, 4 * 12, 1, 4);
       }},
      {"row-wise quantized index past the table",
       [](float *o) {
         std::vector<int64_t> i = {4};
         std::vector<int32_t> l = {1};
         std::vector<uint8_t> d(12, 1);
         // The four ones serve as scales, offsets and weights at once; a table of four rows needs
         // four of the first two.
         return libjit_rowwise_quantized_sparse_lengths_weighted_sum_f_u(
             o, d.data(), weights.data(), weights.data(), weights.data(),
             i.data(), l.data(), 1, 3, 1, 4);
       }},
      {"fused index past the table",
       [](float *o) {
         std::vector<int32_t> i = {0, 9}, l = {2};
         return libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f_i32(
             o, fused.data(), weights.data(), i.data(), l.data(), 1, 11, 3, 2,
             4);
       }},
      {"embedding index past the table",
       [](float *o) {
         std::vector<int64_t> i = {1, 4};
         const dim_t d[1] = {2};
         return libjit_embedding_f(o, table.data(), i.data(), d, 1, 4, 3, -1,
                                   false, false);
       }},
      {"bag offsets that decrease",
       [](float *o) {
         // Without an end offset the bags would be [2, 1) and [1, 3). Both offsets lie within the
         // three indices, so it is their order that must be refused.
         std::vector<int32_t> i = {0, 1, 2}, off = {2, 1};
         return libjit_embedding_bag_f(o, table.data(), weights.data(),
                                       i.data(), off.data(), 2, 3, 3, false,
                                       4);
       }},
      {"bag end past the indices",
       [](float *o) {
         // With the end offset included there is a single bag, [0, 4), one position more than the
         // three indices.
         std::vector<int32_t> i = {0, 1, 2}, off = {0, 4};
         return libjit_embedding_bag_f(o, table.data(), weights.data(),
                                       i.data(), off.data(), 2, 3, 3, true, 4);
       }},
      {"bag index past the table",
       [](float *o) {
         // One offset without an end makes one bag over both indices, of which 0 is valid and 5 is
         // not.
         std::vector<int32_t> i = {0, 5}, off = {0};
         return libjit_embedding_bag_f(o, table.data(), weights.data(),
                                       i.data(), off.data(), 1, 3, 2, false,
                                       4);
       }},
      {"negative byte bag offset",
       [](float *o) {
         // The pair describes one bag from -1 to 2; its end is valid, so the start needs a check
         // of its own.
         std::vector<int32_t> i = {0, 1}, off = {-1, 2};
         return libjit_embedding_bag_byte_rowwise_offsets_f(
             o, fused.data(), weights.data(), i.data(), off.data(), 2, 2, 11, 3,
             true, 4);
       }},
      {"byte bag index past the table",
       [](float *o) {
         std::vector<int32_t> i = {3, 4}, off = {0, 2};
         return libjit_embedding_bag_byte_rowwise_offsets_f(
             o, fused.data(), weights.data(), i.data(), off.data(), 2, 2, 11, 3,
             true, 4);
       }},
      {"sparse-to-dense index past the output",
       [](float *o) {
         // 64 elements in slices of 2 make 32 rows, so 32 is the first index outside. An accepted
         // call clears the output first, so the check has to precede that clearing too.
         std::vector<int64_t> i = {0, 32};
         std::vector<float> v(4, 1);
         return libjit_sparse_to_dense_f_u(o, i.data(), v.data(), 2, 64, 2);
       }},
      {"lengths sum past the data",
       [](float *o) {
         // 2 + 3 = 5 slices are asked for and the data has 4. The first segment fits, so its sum
         // must not be stored before the total is known.
         std::vector<int32_t> l = {2, 3};
         return libjit_lengths_sum_f(o, table.data(), l.data(), 6, 2, 3, 4);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(
    All, LibjitBadIndices, ::testing::ValuesIn(badCases()),
    [](const ::testing::TestParamInfo<BadCase> &info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "gather-ND
      // coordinate past its extent" becomes gather_ND_coordinate_past_its_extent. The cast matters
      // because std::isalnum is undefined for negative values other than EOF, and plain char may
      // be signed.
      std::string name;
      for (const char *p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

} // namespace
