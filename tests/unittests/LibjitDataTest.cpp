// Data-movement, pooling, softmax, cross-entropy, top-k and arg-max kernels
// against their definitions.

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

using namespace tarq::libjit_test;

namespace {

std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

/// The number of elements of a tensor of \p dims.
size_t elementCount(const std::vector<dim_t> &dims) {
  size_t n = 1;
  for (dim_t d : dims) {
    n *= d;
  }
  return n;
}

/// The coordinates in \p coord of element \p index of a row-major tensor
/// of \p dims.
void coordinatesOf(size_t index, const std::vector<dim_t> &dims,
                   std::vector<dim_t> &coord) {
  coord.resize(dims.size());
  for (size_t k = dims.size(); k-- > 0;) {
    coord[k] = dim_t(index % dims[k]);
    index /= dims[k];
  }
}

//===----------------------------------------------------------------------===//
// Data movement: values move unchanged, so results are exact.
//===----------------------------------------------------------------------===//

/// The output dimensions of a transpose of \p idims by \p shuffle.
std::vector<dim_t> transposedDims(const std::vector<dim_t> &idims,
                                  const std::vector<dim_t> &shuffle) {
  std::vector<dim_t> odims(idims.size());
  for (size_t k = 0; k < idims.size(); k++)
    odims[k] = idims[shuffle[k]];
  return odims;
}

/// The input index of output element \p o of a transpose of \p idims by
/// \p shuffle: output coordinate k is input coordinate shuffle[k].
size_t transposeSource(size_t o, const std::vector<dim_t> &idims,
                       const std::vector<dim_t> &shuffle) {
  std::vector<dim_t> coord, sc(idims.size());
  coordinatesOf(o, transposedDims(idims, shuffle), coord);
  for (size_t k = 0; k < idims.size(); k++)
    sc[shuffle[k]] = coord[k];
  size_t i = 0;
  for (size_t k = 0; k < idims.size(); k++)
    i = i * idims[k] + sc[k];
  return i;
}

TEST(LibjitDataMovement, TransposeMatchesCoordinateMapping) {
  struct Case {
    std::vector<dim_t> idims, shuffle;
  } cases[] = {
      {{70, 130}, {1, 0}},      // crosses 64 x 64 tiles both ways
      {{3, 70, 66}, {0, 2, 1}}, // the tiled 3-D loop
      {{5, 4, 3}, {2, 0, 1}},
      {{2, 3, 4, 5}, {0, 2, 3, 1}}, // channels last
      {{2, 3, 2, 2, 3}, {4, 3, 2, 1, 0}},
      {{2, 2, 3, 2, 2, 2}, {5, 0, 4, 1, 3, 2}},
      {{4, 5, 6}, {0, 1, 2}}, // identity copies
      // Shapes that merge into fewer dimensions before the copy.
      {{1, 20, 9, 11}, {0, 2, 3, 1}},     // NCHW to NHWC of one image: 2-D
      {{3, 20, 9, 11}, {0, 2, 3, 1}},     // of three images: 3-D
      {{2, 9, 11, 20}, {0, 3, 1, 2}},     // NHWC to NCHW
      {{2, 1, 7, 1, 5}, {4, 3, 0, 1, 2}}, // axes of size 1 between runs
      {{3, 1, 4}, {1, 2, 0}},             // a size-1 axis inside a run
      {{1, 1, 1, 1}, {3, 1, 2, 0}},       // nothing but axes of size 1
      {{2, 3, 4, 5, 6}, {0, 1, 4, 2, 3}}, // runs at both ends
      {{2, 3, 4, 5, 6, 2}, {3, 4, 5, 0, 1, 2}},
  };
  for (const auto &c : cases) {
    dim_t n = dim_t(c.idims.size());
    std::vector<dim_t> odims = transposedDims(c.idims, c.shuffle);
    const size_t total = elementCount(c.idims);
    std::vector<float> in = iota(total), out(total, -1);
    libjit_transpose_f(in.data(), out.data(), c.idims.data(), odims.data(),
                       c.shuffle.data(), n);
    for (size_t o = 0; o < total; o++)
      ASSERT_EQ(out[o], in[transposeSource(o, c.idims, c.shuffle)])
          << n << "-D case, output " << o;
  }
  int8_t bools[4] = {0, 2, 1, 0}, tb[4];
  dim_t d[2] = {2, 2}, sh[2] = {1, 0};
  libjit_transpose_b(bools, tb, d, d, sh, 2);
  EXPECT_EQ(tb[1], 1) << "booleans are normalised";
  EXPECT_EQ(tb[2], 1);
}

// Planes and batches of planes, which cross in register blocks with ragged
// edges, in every element type: int8 moves its bytes, booleans become 0 or
// 1, floats move their bits, and int64 takes the element loop throughout.
TEST(LibjitDataMovement, PlaneTransposesMatchNaiveLoop) {
  struct Case {
    std::vector<dim_t> idims, shuffle;
  } cases[] = {
      {{1, 40}, {1, 0}},
      {{40, 1}, {1, 0}},
      {{7, 9}, {1, 0}}, // smaller than any block
      {{16, 16}, {1, 0}},
      {{17, 33}, {1, 0}}, // one block of each width and a ragged row and column
      {{64, 3}, {1, 0}},
      {{3, 64}, {1, 0}},
      {{48, 96}, {1, 0}},       // blocks only
      {{100, 129}, {1, 0}},     // tiles with ragged edges
      {{130, 200}, {1, 0}},     // several tiles both ways
      {{3, 17, 33}, {0, 2, 1}}, // batches of planes
      {{2, 48, 80}, {0, 2, 1}},
      // NCHW to NHWC and back, as around the broadcast product of a
      // squeeze-and-excitation block.
      {{1, 672, 14, 14}, {0, 2, 3, 1}},
      {{1, 14, 14, 672}, {0, 3, 1, 2}},
      {{1, 1152, 7, 7}, {0, 2, 3, 1}},
      {{1, 7, 7, 1152}, {0, 3, 1, 2}},
      {{1, 28, 28, 240}, {0, 3, 1, 2}},
      {{2, 144, 9, 11}, {0, 2, 3, 1}},
      {{2, 9, 11, 144}, {0, 3, 1, 2}},
      // Images of 2 to 4 channels to channels last and back: planes of few
      // rows or columns, no multiple of a vector wide.
      {{1, 3, 37, 41}, {0, 2, 3, 1}},
      {{1, 37, 41, 3}, {0, 3, 1, 2}},
      {{2, 2, 5, 31}, {0, 2, 3, 1}},
      {{2, 5, 31, 2}, {0, 3, 1, 2}},
      {{1, 4, 9, 13}, {0, 2, 3, 1}},
      {{1, 9, 13, 4}, {0, 3, 1, 2}},
      {{3, 1}, {1, 0}},
      {{1, 3}, {1, 0}},
  };
  for (const auto &c : cases) {
    dim_t n = dim_t(c.idims.size());
    std::vector<dim_t> odims = transposedDims(c.idims, c.shuffle);
    std::string shape;
    for (dim_t d : c.idims)
      shape += (shape.empty() ? "" : " x ") + std::to_string(d);
    SCOPED_TRACE(shape);
    const size_t total = elementCount(c.idims);
    std::vector<int8_t> bytes(total);
    std::vector<float> floats(total);
    std::vector<int64_t> longs(total);
    for (size_t i = 0; i < total; i++) {
      // Every byte value, zeros among them, in no order a block keeps.
      bytes[i] = int8_t(uint8_t(i * 167 + i / 256));
      floats[i] = float(i) * (i % 2 ? -0.5f : 0.25f);
      longs[i] = int64_t(i) * (int64_t(1) << 40) - int64_t(i);
    }
    std::vector<int8_t> outI8(total, 99), outB(total, 99);
    std::vector<float> outF(total, -1);
    std::vector<int64_t> outU(total, -1);
    libjit_transpose_i8(bytes.data(), outI8.data(), c.idims.data(),
                        odims.data(), c.shuffle.data(), n);
    libjit_transpose_b(bytes.data(), outB.data(), c.idims.data(), odims.data(),
                       c.shuffle.data(), n);
    libjit_transpose_f(floats.data(), outF.data(), c.idims.data(), odims.data(),
                       c.shuffle.data(), n);
    libjit_transpose_u(longs.data(), outU.data(), c.idims.data(), odims.data(),
                       c.shuffle.data(), n);
    for (size_t o = 0; o < total; o++) {
      size_t i = transposeSource(o, c.idims, c.shuffle);
      ASSERT_EQ(outI8[o], bytes[i]) << "int8, output " << o;
      ASSERT_EQ(outB[o], int8_t(bytes[i] != 0)) << "bool, output " << o;
      uint32_t got, want;
      std::memcpy(&got, &outF[o], 4);
      std::memcpy(&want, &floats[i], 4);
      ASSERT_EQ(got, want) << "float, output " << o;
      ASSERT_EQ(outU[o], longs[i]) << "int64, output " << o;
    }
  }
}

TEST(LibjitDataMovement, FlipReversesOneAxis) {
  dim_t dims[3] = {2, 3, 2};
  std::vector<float> in = iota(12), out(12);
  libjit_flip_f(in.data(), out.data(), dims, 1, 3);
  EXPECT_EQ(out, std::vector<float>({4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7}));
  libjit_flip_f(in.data(), out.data(), dims, 2, 3);
  EXPECT_EQ(out, std::vector<float>({1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10}));
  libjit_flip_f(in.data(), out.data(), dims, 0, 3);
  EXPECT_EQ(out, std::vector<float>({6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5}));
}

TEST(LibjitDataMovement, InsertRepeatsAndExtractSlices) {
  // Three copies of a 2 x 2 slice side by side fill a 2 x 6 tensor.
  std::vector<float> tensor(12, -1), slice = {1, 2, 3, 4};
  dim_t tdims[2] = {2, 6}, sdims[2] = {2, 2}, offset[2] = {0, 0};
  libjit_insert_tensor_f(tensor.data(), slice.data(), offset, tdims, sdims, 2,
                         2, 2, 3, 1);
  EXPECT_EQ(tensor, std::vector<float>({1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}));
  // One copy at an offset in a 3-D tensor leaves the rest alone.
  std::vector<float> t3(2 * 3 * 4, 0), s3 = iota(1 * 2 * 3);
  dim_t t3d[3] = {2, 3, 4}, s3d[3] = {1, 2, 3}, off3[3] = {1, 1, 1};
  libjit_insert_tensor_f(t3.data(), s3.data(), off3, t3d, s3d, 3, 3, 3, 1, 0);
  for (dim_t y = 0; y < 2; y++)
    for (dim_t z = 0; z < 3; z++)
      EXPECT_EQ(t3[(1 * 3 + 1 + y) * 4 + 1 + z], s3[y * 3 + z]);
  EXPECT_EQ(std::count(t3.begin(), t3.end(), 0.0f), 24 - 5);
  // Extract reads the same positions back.
  std::vector<float> back(6, -1);
  libjit_extract_tensor_f(t3.data(), back.data(), off3, t3d, s3d, 3, 3, 3);
  EXPECT_EQ(back, s3);
}

// Every element of the tensor against the coordinates it comes from: the
// copy c of the slice along the axis covers offset + c * slice width there.
TEST(LibjitDataMovement, InsertMatchesCoordinateMapping) {
  struct Case {
    std::vector<dim_t> tdims, sdims, offset;
    dim_t count, axis;
  } cases[] = {
      // A broadcast along the innermost axis (one element per row).
      {{1, 5, 4, 96}, {1, 5, 4, 1}, {0, 0, 0, 0}, 96, 3},
      // Rows of 3 repeated along the innermost axis, at an offset.
      {{2, 3, 11}, {2, 2, 3}, {0, 1, 1}, 3, 2},
      // Along an outer axis, and along the middle one.
      {{4, 3, 5}, {1, 3, 5}, {0, 0, 0}, 4, 0},
      {{2, 7, 3}, {2, 2, 3}, {0, 1, 0}, 3, 1},
      // One dimension, and one code filling it.
      {{10}, {2}, {1}, 4, 0},
      {{12}, {1}, {0}, 12, 0},
      // A block's scales over its pixels, channels first: [1, C, 1, 1] down
      // the rows, then each row's code across rows of a few codes (short
      // rows of up to 8 and of up to 16 codes), and into part of the
      // channels only, the rest left as they were.
      {{1, 6, 5, 1}, {1, 6, 1, 1}, {0, 0, 0, 0}, 5, 2},
      {{1, 6, 5, 7}, {1, 6, 5, 1}, {0, 0, 0, 0}, 7, 3},
      {{1, 6, 5, 12}, {1, 6, 5, 1}, {0, 0, 0, 0}, 12, 3},
      {{1, 9, 5, 7}, {1, 6, 5, 1}, {0, 2, 0, 0}, 7, 3},
      {{1, 9, 3, 16}, {1, 6, 3, 1}, {0, 1, 0, 0}, 16, 3},
      {{1, 1, 1, 2}, {1, 1, 1, 1}, {0, 0, 0, 0}, 2, 3},
      // Channels last: rows of C down the pixels, then across them.
      {{1, 4, 1, 5}, {1, 1, 1, 5}, {0, 0, 0, 0}, 4, 1},
      {{1, 4, 3, 5}, {1, 4, 1, 5}, {0, 0, 0, 0}, 3, 2},
      // Short rows that do not fill the tensor's rows.
      {{1, 4, 2, 9}, {1, 4, 2, 1}, {0, 0, 0, 2}, 3, 3},
      // One copy: the axis covered whole, and only in part.
      {{2, 3, 4}, {2, 3, 4}, {0, 0, 0}, 1, 1},
      {{3, 5, 2}, {1, 5, 2}, {1, 0, 0}, 1, 0},
  };
  // The float kernel and the shared int8 one.
  auto check = [&](auto zero, auto insert) {
    using T = decltype(zero);
    for (const auto &c : cases) {
      const dim_t n = dim_t(c.tdims.size());
      const size_t total = elementCount(c.tdims),
                   slice = elementCount(c.sdims);
      std::vector<T> tensor(total, T(-1)), src(slice);
      for (size_t i = 0; i < slice; i++) {
        src[i] = T(int(i % 251) - 120);
      }
      insert(tensor.data(), src.data(), c.offset.data(), c.tdims.data(),
             c.sdims.data(), n, n, n, c.count, c.axis);
      std::vector<dim_t> coord;
      for (size_t t = 0; t < total; t++) {
        coordinatesOf(t, c.tdims, coord);
        T expected = T(-1);
        size_t s = 0;
        bool inside = true;
        for (dim_t k = 0; k < n && inside; k++) {
          dim_t local = coord[k] - c.offset[k];
          if (coord[k] < c.offset[k]) {
            inside = false;
          } else if (k == c.axis) {
            inside = local < c.count * c.sdims[k];
            local %= c.sdims[k];
          } else {
            inside = local < c.sdims[k];
          }
          s = s * c.sdims[k] + local;
        }
        if (inside) {
          expected = src[s];
        }
        ASSERT_EQ(tensor[t], expected)
            << sizeof(T) << "-byte " << n << "-D case on axis " << c.axis
            << ", count " << c.count << ", element " << t;
      }
    }
  };
  check(float(0), libjit_insert_tensor_f);
  check(int8_t(0), libjit_insert_tensor_i8);
}

// Every element of the slice against the tensor coordinates it comes from,
// for every rank the tensors have.
TEST(LibjitDataMovement, ExtractMatchesCoordinateMapping) {
  struct Case {
    std::vector<dim_t> tdims, sdims, offset;
  } cases[] = {
      {{10}, {4}, {3}},
      {{4, 7}, {2, 3}, {1, 4}},
      {{3, 4, 5}, {1, 2, 5}, {2, 1, 0}},
      {{2, 3, 4, 5}, {1, 3, 2, 2}, {1, 0, 2, 3}},
      {{2, 3, 2, 4, 3}, {2, 1, 2, 2, 1}, {0, 2, 0, 1, 2}},
      // Six dimensions, the most a tensor has.
      {{2, 3, 2, 2, 3, 4}, {1, 2, 1, 2, 2, 3}, {1, 1, 1, 0, 1, 1}},
  };
  for (const auto &c : cases) {
    const dim_t n = dim_t(c.tdims.size());
    std::vector<float> tensor = iota(elementCount(c.tdims)),
                       out(elementCount(c.sdims), -1);
    libjit_extract_tensor_f(tensor.data(), out.data(), c.offset.data(),
                            c.tdims.data(), c.sdims.data(), n, n, n);
    std::vector<dim_t> coord;
    for (size_t s = 0; s < out.size(); s++) {
      coordinatesOf(s, c.sdims, coord);
      size_t t = 0;
      for (dim_t k = 0; k < n; k++)
        t = t * c.tdims[k] + coord[k] + c.offset[k];
      ASSERT_EQ(out[s], tensor[t]) << n << "-D case, element " << s;
    }
  }
}

TEST(LibjitDataMovement, SpaceToDepthOrdersBlocksRowFirst) {
  float in[4] = {1, 2, 3, 4}, out[4];
  dim_t inDims[4] = {1, 2, 2, 1}, outDims[4] = {1, 1, 1, 4};
  libjit_space_to_depth_f(in, out, 2, inDims, outDims);
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>({1, 2, 3, 4}));
  // Two channels: each block holds both channels of a position.
  float in2[8] = {1, 10, 2, 20, 3, 30, 4, 40}, out2[8];
  dim_t in2Dims[4] = {1, 2, 2, 2}, out2Dims[4] = {1, 1, 1, 8};
  libjit_space_to_depth_f(in2, out2, 2, in2Dims, out2Dims);
  EXPECT_EQ(std::vector<float>(out2, out2 + 8),
            std::vector<float>({1, 10, 2, 20, 3, 30, 4, 40}));
}

//===----------------------------------------------------------------------===//
// Pooling.
//===----------------------------------------------------------------------===//

struct PoolCase {
  dim_t N, H, W, C, k, s, pad;
  dim_t OH() const { return (H + 2 * pad - k) / s + 1; }
  dim_t OW() const { return (W + 2 * pad - k) / s + 1; }
};

const PoolCase kPoolCases[] = {
    {1, 5, 5, 3, 3, 1, 1},
    {2, 7, 6, 17, 3, 2, 1},
    {1, 4, 4, 64, 2, 2, 0},
    {1, 3, 3, 1, 3, 1, 2}, // windows wholly in the padding
};

TEST(LibjitPooling, MaxAndAverageMatchWindows) {
  for (const auto &c : kPoolCases) {
    std::vector<float> in = randomFloats(c.N * c.H * c.W * c.C, 3, -5, -1);
    dim_t iDims[4] = {c.N, c.H, c.W, c.C},
          oDims[4] = {c.N, c.OH(), c.OW(), c.C};
    dim_t k[2] = {c.k, c.k}, s[2] = {c.s, c.s},
          p[4] = {c.pad, c.pad, c.pad, c.pad};
    size_t outSize = c.N * c.OH() * c.OW() * c.C;
    std::vector<float> mx(outSize), avg(outSize), avgAll(outSize);
    libjit_max_pool_f(in.data(), mx.data(), iDims, oDims, k, s, p);
    libjit_avg_pool_f(in.data(), avg.data(), iDims, oDims, k, s, p, false);
    libjit_avg_pool_f(in.data(), avgAll.data(), iDims, oDims, k, s, p, true);
    for (dim_t n = 0; n < c.N; n++)
      for (dim_t x = 0; x < c.OH(); x++)
        for (dim_t y = 0; y < c.OW(); y++)
          for (dim_t ch = 0; ch < c.C; ch++) {
            float best = -3.4028235e38f;
            double sum = 0;
            int count = 0;
            for (dim_t fx = 0; fx < c.k; fx++)
              for (dim_t fy = 0; fy < c.k; fy++) {
                long ix = long(x * c.s + fx) - long(c.pad);
                long iy = long(y * c.s + fy) - long(c.pad);
                if (ix < 0 || iy < 0 || ix >= long(c.H) || iy >= long(c.W))
                  continue;
                float v = in[((n * c.H + ix) * c.W + iy) * c.C + ch];
                best = std::max(best, v);
                sum += v;
                count++;
              }
            size_t o = ((n * c.OH() + x) * c.OW() + y) * c.C + ch;
            // All inputs are negative: a window inside the input yields its
            // true maximum, one wholly in the padding +0, as the int8 form
            // and the average pools do.
            if (count) {
              EXPECT_EQ(mx[o], best) << o;
            } else {
              EXPECT_EQ(mx[o], 0.0f) << o;
              EXPECT_FALSE(std::signbit(mx[o])) << o;
            }
            EXPECT_NEAR(avg[o], count ? sum / count : 0.0, 1e-5) << o;
            EXPECT_NEAR(avgAll[o], sum / (c.k * c.k), 1e-5) << o;
          }
  }
}

TEST(LibjitPooling, Int8AverageRoundsHalvesAwayFromZero) {
  // A 1 x 3 window over a 1 x 3 input with pads that leave 3 or 2 cells:
  // the sums of 4, 5, -4, -5 over the whole window, times the factor 1/3
  // (341 / 2^10), and 1, -1 over 2 cells, divided by the window's area.
  struct Case {
    std::vector<int8_t> in;
    dim_t pad;
    int8_t expected;
  } cases[] = {
      {{1, 1, 2}, 0, 1},     {{1, 2, 2}, 0, 2}, {{-1, -1, -2}, 0, -1},
      {{-1, -2, -2}, 0, -2}, {{1, 0}, 1, 1},    {{-1, 0}, 1, -1},
  };
  for (const auto &c : cases) {
    dim_t W = dim_t(c.in.size());
    dim_t iDims[4] = {1, 1, W, 1}, oDims[4] = {1, 1, 1, 1};
    dim_t k[2] = {1, 3}, s[2] = {1, 1}, p[4] = {0, c.pad, 0, c.pad};
    int8_t out = 99;
    libjit_avg_pool_i8(c.in.data(), &out, iDims, oDims, k, s, p, false, 0, 0, 0,
                       10, 341, 0, 0, 1);
    EXPECT_EQ(out, c.expected) << int(c.in[0]) << " pad " << c.pad;
  }
}

// Windows of 3 x 3 cells at a stride of 2 with a pad on every side, over
// channel counts that take each width of block the kernel sums (64, 16 and
// single channels, and their mixtures), against the mean of the codes less
// their offset, rounded half away from zero, in double.
TEST(LibjitPooling, Int8AverageOfEveryChannelBlock) {
  const dim_t H = 5, W = 6, OH = 3, OW = 3;
  const int32_t inOffset = 3, outOffset = -2;
  for (dim_t C : {5u, 16u, 21u, 64u, 80u, 150u}) {
    for (bool countPads : {false, true}) {
      std::vector<int8_t> in(H * W * C), out(OH * OW * C, 99);
      for (size_t i = 0; i < in.size(); i++) {
        in[i] = int8_t(int((i * 7919) % 256) - 128);
      }
      dim_t iDims[4] = {1, H, W, C}, oDims[4] = {1, OH, OW, C};
      dim_t k[2] = {3, 3}, s[2] = {2, 2}, p[4] = {1, 1, 1, 1};
      libjit_avg_pool_i8(in.data(), out.data(), iDims, oDims, k, s, p,
                         countPads, outOffset, inOffset, 0, 0, 1, 0, 0, 1);
      for (dim_t oh = 0; oh < OH; oh++) {
        for (dim_t ow = 0; ow < OW; ow++) {
          for (dim_t c = 0; c < C; c++) {
            int sum = 0, cells = 0;
            for (int fh = 0; fh < 3; fh++) {
              for (int fw = 0; fw < 3; fw++) {
                int h = int(oh) * 2 - 1 + fh, w = int(ow) * 2 - 1 + fw;
                if (h < 0 || w < 0 || h >= int(H) || w >= int(W)) {
                  continue;
                }
                sum += in[(h * W + w) * C + c] - inOffset;
                cells++;
              }
            }
            const double mean = double(sum) / (countPads ? 9 : cells);
            const int code = std::max(
                -128, std::min(127, int(std::round(mean)) + outOffset));
            ASSERT_EQ(int(out[(oh * OW + ow) * C + c]), code)
                << C << " channels, pads counted " << countPads << ", at "
                << oh << "," << ow << "," << c;
          }
        }
      }
    }
  }
}

TEST(LibjitPooling, Int8MaximumOfAWindowInThePadsIsTheCodeOfZero) {
  // Maximum pooling of int8 is raw; a window wholly in the pads yields the
  // offset saturated to int8, at position 0, with or without the argmax.
  struct Case {
    int32_t offset;
    int8_t empty;
  } cases[] = {{-7, -7}, {0, 0}, {5, 5}, {200, 127}, {-300, -128}};
  for (const Case &c : cases) {
    int8_t in[1] = {-100}, out[4], outA[4];
    int64_t argmax[4] = {9, 9, 9, 9};
    dim_t iDims[4] = {1, 1, 1, 1}, oDims[4] = {1, 2, 2, 1};
    dim_t k[2] = {1, 1}, s[2] = {2, 2}, p[4] = {0, 0, 2, 2};
    libjit_max_pool_i8(in, out, iDims, oDims, k, s, p, c.offset);
    libjit_max_pool_argmax_i8_u(in, outA, argmax, iDims, oDims, k, s, p,
                                c.offset);
    for (const int8_t *o : {out, outA}) {
      EXPECT_EQ(std::vector<int>(o, o + 4),
                std::vector<int>({-100, c.empty, c.empty, c.empty}))
          << "offset " << c.offset;
    }
    EXPECT_EQ(std::vector<int64_t>(argmax, argmax + 4),
              std::vector<int64_t>({0, 0, 0, 0}));
  }
}

TEST(LibjitPooling, Int8MaximaOfWholeAndPartChannelBlocks) {
  // Channels in blocks of 64 and 32 and a remainder, windows cut by the
  // pads or wholly in them (the offset 9's code then), and codes at both
  // ends of int8.
  const PoolCase cases[] = {
      {1, 5, 5, 32, 3, 1, 1},  {2, 7, 6, 64, 3, 2, 1},
      {1, 4, 5, 103, 2, 2, 0}, {1, 6, 6, 160, 3, 2, 1},
      {1, 3, 3, 31, 3, 1, 1},  {1, 3, 3, 96, 3, 1, 2},
  };
  for (const auto &c : cases) {
    std::vector<int8_t> in(c.N * c.H * c.W * c.C);
    uint32_t seed = uint32_t(c.C * 131 + c.H);
    for (int8_t &q : in) {
      seed = seed * 1103515245u + 12345u;
      q = int8_t(int((seed >> 13) % 256) - 128);
    }
    dim_t iDims[4] = {c.N, c.H, c.W, c.C},
          oDims[4] = {c.N, c.OH(), c.OW(), c.C};
    dim_t k[2] = {c.k, c.k}, s[2] = {c.s, c.s},
          p[4] = {c.pad, c.pad, c.pad, c.pad};
    std::vector<int8_t> out(c.N * c.OH() * c.OW() * c.C, 99);
    libjit_max_pool_i8(in.data(), out.data(), iDims, oDims, k, s, p, 9);
    size_t bad = 0;
    for (dim_t n = 0; n < c.N; n++)
      for (dim_t x = 0; x < c.OH(); x++)
        for (dim_t y = 0; y < c.OW(); y++)
          for (dim_t ch = 0; ch < c.C; ch++) {
            int best = 9;
            bool any = false;
            for (dim_t fx = 0; fx < c.k; fx++)
              for (dim_t fy = 0; fy < c.k; fy++) {
                long ix = long(x * c.s + fx) - long(c.pad);
                long iy = long(y * c.s + fy) - long(c.pad);
                if (ix < 0 || iy < 0 || ix >= long(c.H) || iy >= long(c.W))
                  continue;
                const int v = in[((n * c.H + ix) * c.W + iy) * c.C + ch];
                best = any ? std::max(best, v) : v;
                any = true;
              }
            const size_t o = ((n * c.OH() + x) * c.OW() + y) * c.C + ch;
            if (int(out[o]) != best && bad++ < 8) {
              ADD_FAILURE() << "C " << c.C << ", output " << o << ": "
                            << int(out[o]) << ", wanted " << best;
            }
          }
    EXPECT_EQ(bad, 0u) << "C " << c.C;
  }
}

TEST(LibjitPooling, AdaptiveWindowsCoverTheInput) {
  // Height 5 to 3: windows start at rows 0, 1, 3 with heights 2, 3, 2.
  std::vector<float> in = iota(5);
  float out[3];
  dim_t iDims[4] = {1, 5, 1, 1}, oDims[4] = {1, 3, 1, 1};
  libjit_adaptive_avg_pool_f(in.data(), out, iDims, oDims);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_FLOAT_EQ(out[2], 3.5f);
}

// Window o of H inputs pooled to OH outputs spans rows floor(o H / OH) to
// ceil((o + 1) H / OH), exactly: the ends of the windows of the same size
// as the input (7 to 7) came out one row too far, the quotient taken as a
// product with the reciprocal (3 * 7 / 7 gave 2.9999998, its floor 2).
TEST(LibjitPooling, AdaptiveWindowsEndAtTheExactQuotients) {
  struct Case {
    dim_t H, OH, W, OW;
  } cases[] = {{7, 7, 5, 5}, {5, 5, 7, 7}, {9, 4, 7, 3},
               {11, 6, 13, 13}, {3, 7, 7, 2}, {49, 7, 25, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.H) + " to " + std::to_string(c.OH) +
                 ", " + std::to_string(c.W) + " to " + std::to_string(c.OW));
    std::vector<float> in = iota(c.H * c.W);
    std::vector<float> out(c.OH * c.OW);
    dim_t iDims[4] = {1, c.H, c.W, 1}, oDims[4] = {1, c.OH, c.OW, 1};
    libjit_adaptive_avg_pool_f(in.data(), out.data(), iDims, oDims);
    for (dim_t oh = 0; oh < c.OH; oh++)
      for (dim_t ow = 0; ow < c.OW; ow++) {
        const dim_t h0 = oh * c.H / c.OH, h1 = ((oh + 1) * c.H + c.OH - 1) / c.OH;
        const dim_t w0 = ow * c.W / c.OW, w1 = ((ow + 1) * c.W + c.OW - 1) / c.OW;
        double sum = 0;
        for (dim_t h = h0; h < h1; h++)
          for (dim_t w = w0; w < w1; w++)
            sum += in[h * c.W + w];
        EXPECT_NEAR(out[oh * c.OW + ow], sum / double((h1 - h0) * (w1 - w0)),
                    1e-4)
            << "output (" << oh << ", " << ow << ")";
      }
  }
}

TEST(LibjitPooling, ArgmaxRecordsTheLastEqualMaximum) {
  float in[4] = {5, 5, 1, 5};
  dim_t iDims[4] = {1, 2, 2, 1}, oDims[4] = {1, 1, 1, 1};
  dim_t k[2] = {2, 2}, s[2] = {1, 1}, p[4] = {0, 0, 0, 0};
  float out;
  int64_t argmax;
  libjit_max_pool_argmax_f_u(in, &out, &argmax, iDims, oDims, k, s, p);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(argmax, 3);
}

TEST(LibjitPooling, MaxPassesOverNaNWhereTheWindowHoldsANumber) {
  // 1 x 3 windows with a left pad over rows of 2: the pad is skipped; the
  // second element replaces the first when it compares greater or equal or
  // when the first is a NaN: NaN, 5 and 5, NaN both give 5 (NaN, 5 gave
  // NaN, the first element), NaN, NaN gives the second NaN, -0, +0 gives +0
  // (-0 without the argmax, once). Nine and seventeen channels run the
  // vector path (8 or 16 lanes) and the channel loop.
  const float nan = NAN, inf = INFINITY;
  const std::vector<std::vector<float>> rows = {
      {nan, 5},  {5, nan},      {nan, nan},    {-inf, -inf},
      {-inf, 2}, {3, 3},        {nan, -inf},   {-inf, nan},
      {nan, -2}, {-0.0f, 0.0f}, {0.0f, -0.0f},
  };
  for (dim_t C : {dim_t(1), dim_t(9), dim_t(17)}) {
    const dim_t H = dim_t(rows.size());
    // Channel c of row h holds row (h + c) of the list.
    std::vector<float> in(H * 2 * C);
    for (dim_t h = 0; h < H; h++)
      for (dim_t w = 0; w < 2; w++)
        for (dim_t c = 0; c < C; c++)
          in[(h * 2 + w) * C + c] = rows[(h + c) % H][w];
    dim_t iDims[4] = {1, H, 2, C}, oDims[4] = {1, H, 1, C};
    dim_t k[2] = {1, 3}, s[2] = {1, 1}, p[4] = {0, 1, 0, 0};
    std::vector<float> mx(H * C), mxA(H * C);
    std::vector<int64_t> argmax(H * C);
    libjit_max_pool_f(in.data(), mx.data(), iDims, oDims, k, s, p);
    libjit_max_pool_argmax_f_u(in.data(), mxA.data(), argmax.data(), iDims,
                               oDims, k, s, p);
    for (dim_t h = 0; h < H; h++)
      for (dim_t c = 0; c < C; c++) {
        const std::vector<float> &r = rows[(h + c) % H];
        const bool second = r[1] >= r[0] || std::isnan(r[0]);
        const float want = second ? r[1] : r[0];
        const size_t o = h * C + c;
        SCOPED_TRACE(::testing::PrintToString(r) + " channel " +
                     std::to_string(c));
        for (float got : {mx[o], mxA[o]}) {
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << got;
          } else {
            EXPECT_EQ(got, want);
            EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
          }
        }
        EXPECT_EQ(argmax[o], int64_t((h * 2 + (second ? 1 : 0)) * C + c));
      }
  }
}

TEST(LibjitPooling, ArgmaxGradientAddsAndRejectsBadPositions) {
  dim_t inGdims[4] = {1, 2, 2, 1}, outDims[4] = {1, 1, 2, 1};
  float outG[2] = {1.5f, 2.0f};
  float inG[4] = {9, 9, 9, 9};
  int64_t same[2] = {2, 2};
  EXPECT_EQ(libjit_max_pool_argmax_grad_f_u(inG, outG, same, inGdims, outDims),
            0);
  EXPECT_EQ(std::vector<float>(inG, inG + 4),
            std::vector<float>({0, 0, 3.5f, 0}));
  // Positions outside the input gradient are refused, never written.
  struct Bad {
    int64_t idx;
  } bad[] = {{4}, {-1}, {int64_t(1) << 40}};
  for (const auto &b : bad) {
    float guarded[6] = {7, 0, 0, 0, 0, 7};
    int64_t arg[2] = {0, b.idx};
    EXPECT_NE(libjit_max_pool_argmax_grad_f_u(guarded + 1, outG, arg, inGdims,
                                              outDims),
              0)
        << b.idx;
    EXPECT_EQ(guarded[0], 7);
    EXPECT_EQ(guarded[5], 7);
  }
  int32_t arg32[2] = {1, -3};
  EXPECT_NE(
      libjit_max_pool_argmax_grad_f_i32(inG, outG, arg32, inGdims, outDims), 0);
}

TEST(LibjitPooling, AverageGradientSpreadsOverCellsInside) {
  // 3 x 3 window, stride 1, pads 1 over a 2 x 2 input: every window covers
  // the 4 input cells.
  dim_t inGdims[4] = {1, 2, 2, 1}, outDims[4] = {1, 2, 2, 1};
  dim_t k[2] = {3, 3}, s[2] = {1, 1}, p[4] = {1, 1, 1, 1};
  float outG[4] = {4, 8, 12, 16}, inG[4];
  libjit_avg_pool_grad_f(inG, outG, inGdims, outDims, k, s, p, false);
  for (float v : inG)
    EXPECT_FLOAT_EQ(v, (4 + 8 + 12 + 16) / 4.0f);
  libjit_avg_pool_grad_f(inG, outG, inGdims, outDims, k, s, p, true);
  for (float v : inG)
    EXPECT_FLOAT_EQ(v, (4 + 8 + 12 + 16) / 9.0f);
}

//===----------------------------------------------------------------------===//
// Softmax, cross-entropy, top-k, arg-max.
//===----------------------------------------------------------------------===//

TEST(LibjitSoftmax, FloatRowsSumToOne) {
  float in[6] = {1000, 1000, 0, -200, 1, 2}, out[6];
  dim_t dims[2] = {3, 2};
  libjit_softmax_f(in, out, dims, dims);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);
  EXPECT_NEAR(out[3], 0.0f, 1e-30);
  EXPECT_NEAR(out[4], 1 / (1 + std::exp(1.0)), 1e-6);
}

/// The caller's scalars of the int8 softmax, computed from the scales.
void int8SoftmaxScalars(float sIn, float sOut, dim_t C, uint32_t *table,
                        uint32_t *invScale, uint32_t *integerPoint,
                        uint32_t *invScalePoint) {
  for (int k = 0; k < 256; k++) {
    double e = double(float(std::exp(double(float(k - 255) * sIn))));
    table[k] = uint32_t(int64_t(std::llround(e * 2147483648.0)));
  }
  double l = std::log2(double(float(C)));
  *integerPoint = uint32_t(std::ceil(l)) + (l == std::floor(l) ? 1 : 0);
  float inv = 1.0f / sOut;
  uint32_t v = uint32_t(inv);
  uint32_t b = 0;
  while (v >> b)
    b++;
  *invScalePoint = b;
  *invScale = uint32_t(int64_t(std::llround(std::ldexp(double(inv), 32 - b))));
}

TEST(LibjitSoftmax, Int8MatchesTheFixedPointExamples) {
  struct Case {
    std::vector<int8_t> row;
    float sIn;
    std::vector<int8_t> expected;
  } cases[] = {
      {{3, 3, 3, 3}, 0.1f, {-64, -64, -64, -64}},
      {{17}, 0.1f, {127}},
      {{10, 0, -5, 3}, 0.1f, {-5, -83, -101, -67}},
  };
  for (const auto &c : cases) {
    dim_t C = dim_t(c.row.size());
    uint32_t table[256], invScale, integerPoint, invScalePoint;
    int8SoftmaxScalars(c.sIn, 1.0f / 256, C, table, &invScale, &integerPoint,
                       &invScalePoint);
    std::vector<int8_t> out(C);
    dim_t dims[2] = {1, C};
    libjit_softmax_i8(c.row.data(), out.data(), dims, table, -128, invScale,
                      integerPoint, invScalePoint);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(LibjitSoftmax, GradientSubtractsTheSelection) {
  float outW[2] = {0.3f, 0.7f}, inG[2];
  int64_t sel[1] = {1};
  dim_t idim[2] = {1, 2}, sdim[2] = {1, 1};
  libjit_softmax_grad_f_u(inG, outW, sel, idim, sdim);
  EXPECT_FLOAT_EQ(inG[0], 0.3f);
  EXPECT_FLOAT_EQ(inG[1], 0.7f - 1);
}

TEST(LibjitCrossEntropy, SumsAndRejectsBadLabels) {
  float P[4] = {0.5f, 0.5f, 0.25f, 0.75f}, CE = 0;
  dim_t dims[2] = {2, 2};
  int64_t labels[2] = {0, 1};
  EXPECT_EQ(libjit_cross_entropy_loss_f_u(&CE, P, labels, dims), 0);
  EXPECT_NEAR(CE, 0.9808293f, 1e-6);
  int64_t badLabels[][2] = {{0, 2}, {-1, 0}, {0, int64_t(1) << 33}};
  for (auto &b : badLabels)
    EXPECT_NE(libjit_cross_entropy_loss_f_u(&CE, P, b, dims), 0) << b[1];
  int32_t bad32[2] = {1, 7};
  EXPECT_NE(libjit_cross_entropy_loss_f_i32(&CE, P, bad32, dims), 0);
}

TEST(LibjitTopK, OrdersByValueThenIndex) {
  float in[3] = {3, 7, 7}, values[2];
  int64_t indices[2];
  int64_t scratch[2 * 3];
  libjit_topk_f_u(values, indices, in, scratch, 1, 3, 3);
  EXPECT_EQ(indices[0], 1);
  EXPECT_EQ(values[0], 7);
  libjit_topk_f_u(values, indices, in, scratch, 2, 3, 3);
  EXPECT_EQ(indices[0], 1);
  EXPECT_EQ(indices[1], 2);
  int8_t q[6] = {-1, 5, -128, 4, 4, -2}, qv[6];
  int32_t qi[6], qs[2 * 3];
  libjit_topk_i8_i32(qv, qi, q, qs, 3, 3, 6);
  EXPECT_EQ(std::vector<int8_t>(qv, qv + 6),
            std::vector<int8_t>({5, -1, -128, 4, 4, -2}));
  EXPECT_EQ(std::vector<int32_t>(qi, qi + 6),
            std::vector<int32_t>({1, 0, 2, 0, 1, 2}));
}

TEST(LibjitArgMax, KeepsTheFirstExtremeAlongTheAxis) {
  float in[6] = {1, 5, 5, -1, -2, -3};
  dim_t dims[2] = {2, 3};
  int64_t mx[3];
  int32_t mn[2];
  libjit_arg_max_f_u(in, mx, dims, 2, 1);
  libjit_arg_min_f_i32(in, mn, dims, 2, 1);
  EXPECT_EQ(mx[0], 1);
  EXPECT_EQ(mx[1], 0);
  EXPECT_EQ(mn[0], 0);
  EXPECT_EQ(mn[1], 2);
  // Along axis 0 of a 2 x 3 tensor, and an all -128 int8 axis gives 0.
  libjit_arg_max_f_u(in, mx, dims, 2, 0);
  EXPECT_EQ(mx[0], 0);
  EXPECT_EQ(mx[1], 0);
  int8_t q[3] = {-128, -128, -128};
  dim_t qd[1] = {3};
  libjit_arg_max_i8_u(q, mx, qd, 1, 0);
  EXPECT_EQ(mx[0], 0);
}

} // namespace
