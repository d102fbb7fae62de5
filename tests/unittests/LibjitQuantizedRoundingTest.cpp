// The int8 Add, Sub, Mul, Select, LeakyRelu and batched add of the kernel
// library against the exact value of their fixed-point operands, worked out
// here in 128 bits, with the rounding every int8 kernel uses: to nearest
// with halves away from zero, once, and then the result's offset. Triples
// of every post-shift, multipliers up to 2^30 and offsets at the ends of
// int8.

#include "LibjitTestUtils.h"

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Int128 = __int128;

/// round(t / 2^post) with halves away from zero, exactly.
Int128 roundAway(Int128 t, int post) {
  if (post == 0) {
    return t;
  }
  const Int128 unit = Int128(1) << post;
  const Int128 magnitude = t < 0 ? -t : t;
  const Int128 r = (magnitude + unit / 2) / unit;
  return t < 0 ? -r : r;
}

int8_t clip8(Int128 v) { return int8_t(v < -128 ? -128 : (v > 127 ? 127 : v)); }

/// One side of a sum: (q - offset) >> pre, times the multiplier, in units
/// of 2^-post.
struct Side {
  int32_t offset, pre, post, scale;
};

Int128 term(int8_t q, const Side &s) {
  return Int128((int32_t(q) - s.offset) >> s.pre) * s.scale;
}

/// Sides of the generator's forms (power-of-two factors, nine-bit
/// multipliers, pre-shifts) and of the ends: a post-shift of 0 with a
/// multiplier of 2^30, one of 31, an offset far outside int8 (the kernels
/// compute in 32 bits where the bounds allow and in 64 otherwise).
const Side sides[] = {
    {0, 0, 1, 1},     {-3, 0, 1, 1},      {127, 0, 9, 307}, {-128, 0, 0, 1},
    {5, 2, 17, 400},  {0, 0, 0, 1 << 30}, {-128, 0, 31, 1}, {100, 0, 31, 511},
    {-7, 0, 14, 383}, {12, 4, 23, 255},   {30000, 0, 3, 5},
};

TEST(LibjitQuantizedRounding, AddAndSubRoundTheExactSumOnce) {
  std::mt19937 rng(11);
  for (const Side &l : sides) {
    for (const Side &r : sides) {
      for (int32_t destOffset : {0, -128, 127, 3}) {
        for (int i = 0; i < 64; ++i) {
          int8_t L[1] = {int8_t(int(rng() % 256) - 128)};
          int8_t R[1] = {int8_t(int(rng() % 256) - 128)};
          const int post = l.post > r.post ? l.post : r.post;
          const Int128 a = term(L[0], l) << (post - l.post);
          const Int128 b = term(R[0], r) << (post - r.post);
          const int8_t add = clip8(roundAway(a + b, post) + destOffset);
          const int8_t sub = clip8(roundAway(a - b, post) + destOffset);
          EXPECT_EQ(int(libjit_element_add_kernel_i8(
                        0, L, R, destOffset, l.offset, r.offset, l.pre, l.post,
                        l.scale, r.pre, r.post, r.scale)),
                    int(add))
              << int(L[0]) << " + " << int(R[0]);
          EXPECT_EQ(int(libjit_element_sub_kernel_i8(
                        0, L, R, destOffset, l.offset, r.offset, l.pre, l.post,
                        l.scale, r.pre, r.post, r.scale)),
                    int(sub))
              << int(L[0]) << " - " << int(R[0]);
          // A batched add sums a batch element and a slice element so.
          int8_t dest[1];
          libjit_batchedadd_i8(dest, L, R, 1, 1, destOffset, l.offset, r.offset,
                               l.pre, l.post, l.scale, r.pre, r.post, r.scale);
          EXPECT_EQ(int(dest[0]), int(add))
              << "batched " << int(L[0]) << " + " << int(R[0]);
        }
      }
    }
  }
}

// Every pair of codes where the sums leave the 32-bit forms: the sum of the
// bounds of the sides plus a unit of the post-shift just within int32 and
// just past it, and, within it, the offset in units of the post-shift
// joining the sum before the shift where that fits (128 units of 2^23) or
// staying after it where it does not (127 units of 2^25 pass int32).
TEST(LibjitQuantizedRounding, AddAndSubOfEveryPairAtTheEdgesOfThe32BitForms) {
  struct Pair {
    Side l, r;
  };
  const Pair pairs[] = {
      {{0, 0, 23, 255}, {-128, 0, 23, 255}},
      {{0, 0, 24, 255}, {127, 0, 24, 255}},
      {{-128, 0, 0, 1 << 22}, {0, 0, 0, 1 << 21}},
      {{-128, 0, 0, 1 << 22}, {-128, 0, 0, 1 << 22}},
      {{127, 0, 16, 1 << 14}, {-128, 0, 8, 1 << 20}},
      {{0, 0, 25, 255}, {-3, 1, 25, 383}},
      {{3, 1, 26, 383}, {-5, 0, 9, 307}},
  };
  for (const Pair &p : pairs) {
    for (int32_t destOffset : {0, -128, 127}) {
      size_t bad = 0;
      for (int i = 0; i < 65536; ++i) {
        int8_t L[1] = {int8_t(i / 256 - 128)};
        int8_t R[1] = {int8_t(i % 256 - 128)};
        const int post = p.l.post > p.r.post ? p.l.post : p.r.post;
        const Int128 a = term(L[0], p.l) << (post - p.l.post);
        const Int128 b = term(R[0], p.r) << (post - p.r.post);
        const int add = clip8(roundAway(a + b, post) + destOffset);
        const int sub = clip8(roundAway(a - b, post) + destOffset);
        const int gotAdd = libjit_element_add_kernel_i8(
            0, L, R, destOffset, p.l.offset, p.r.offset, p.l.pre, p.l.post,
            p.l.scale, p.r.pre, p.r.post, p.r.scale);
        const int gotSub = libjit_element_sub_kernel_i8(
            0, L, R, destOffset, p.l.offset, p.r.offset, p.l.pre, p.l.post,
            p.l.scale, p.r.pre, p.r.post, p.r.scale);
        if ((gotAdd != add || gotSub != sub) && bad++ < 8) {
          ADD_FAILURE() << "offset " << destOffset << ", " << int(L[0])
                        << " and " << int(R[0]) << ": " << gotAdd << " and "
                        << gotSub << ", wanted " << add << " and " << sub;
        }
      }
      EXPECT_EQ(bad, 0u) << "offset " << destOffset;
    }
  }
}

TEST(LibjitQuantizedRounding, MulRoundsTheProductBeforeTheOffset) {
  std::mt19937 rng(12);
  for (const Side &s : sides) {
    for (int32_t destOffset : {0, -128, 127, 3}) {
      for (int i = 0; i < 256; ++i) {
        int8_t L[1] = {int8_t(int(rng() % 256) - 128)};
        int8_t R[1] = {int8_t(int(rng() % 256) - 128)};
        const int32_t lo = s.offset, ro = 9;
        const int32_t p = (int32_t(L[0]) - lo) * (int32_t(R[0]) - ro);
        const Int128 t = Int128(p >> s.pre) * s.scale;
        const int8_t want = clip8(roundAway(t, s.post) + destOffset);
        EXPECT_EQ(int(libjit_element_mul_kernel_i8(0, L, R, destOffset, lo, ro,
                                                   s.pre, s.post, s.scale)),
                  int(want))
            << int(L[0]) << " * " << int(R[0]);
      }
    }
  }
}

TEST(LibjitQuantizedRounding, SelectAndLeakyReluRescaleBeforeTheOffset) {
  std::mt19937 rng(13);
  for (const Side &l : sides) {
    for (const Side &r : sides) {
      for (int32_t destOffset : {0, -128, 127, 3, -5}) {
        for (int i = 0; i < 32; ++i) {
          int8_t L[1] = {int8_t(int(rng() % 256) - 128)};
          int8_t R[1] = {int8_t(int(rng() % 256) - 128)};
          for (int8_t c : {int8_t(0), int8_t(1)}) {
            const Side &s = c ? l : r;
            const int8_t q = c ? L[0] : R[0];
            const int8_t want =
                clip8(roundAway(term(q, s), s.post) + destOffset);
            EXPECT_EQ(int(libjit_elementselect_kernel_i8(
                          0, &c, L, R, destOffset, l.offset, r.offset, l.pre,
                          l.post, l.scale, r.pre, r.post, r.scale)),
                      int(want))
                << "select " << int(q);
          }
          // LeakyRelu takes the positive side's triple at and above the
          // source offset (an int8 here), the negative side's below it.
          if (l.offset < -128 || l.offset > 127) {
            continue;
          }
          const int8_t srcOffset = int8_t(l.offset);
          const Side &s = L[0] >= srcOffset ? l : r;
          const Int128 t =
              Int128((int32_t(L[0]) - srcOffset) >> s.pre) * s.scale;
          EXPECT_EQ(int(libjit_element_leaky_relu_i8(
                        0, L, srcOffset, int8_t(clip8(destOffset)), l.pre,
                        l.post, l.scale, r.pre, r.post, r.scale)),
                    int(clip8(roundAway(t, s.post) + clip8(destOffset))))
              << "leaky relu " << int(L[0]);
        }
      }
    }
  }
}

} // namespace
