// Element-wise, quantized element-wise and conversion kernels: each case is
// an input, the expected element and why the case matters.

#include "LibjitTestUtils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <tuple>

extern "C" {
// With C linkage the linker matches these kernels by name alone, so a parameter list that drifts
// from the definition still links and then passes wrong arguments. Change both together.
float libjit_element_exp_kernel_f(dim_t, const float *, const float *,
                                  const float *);
float libjit_element_erf_kernel_f(dim_t, const float *, const float *,
                                  const float *);
float libjit_element_powi_kernel_f(dim_t, const float *, int32_t);
int8_t libjit_element_div_check_kernel_i32(dim_t, const int32_t *,
                                           const int32_t *);
int8_t libjit_element_div_check_kernel_u(dim_t, const int64_t *,
                                         const int64_t *);
}

namespace {

// A NaN compares unequal to itself, so equality macros fail on it even when it is the right
// answer. Tests that expect one call std::isnan instead.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using BinaryF = float (*)(dim_t, const float *, const float *, const float *);

// One row of a table that mixes unary and binary kernels behind the same four-argument signature.
// The round and sigmoid rows have a single operand and put 0 in rhs.
struct BinaryFloatCase {
  const char *what;
  BinaryF kernel;
  float lhs, rhs, expected;
};

TEST(LibjitElementwise, FloatKernelsFollowTheirDefinitions) {
  const BinaryFloatCase cases[] = {
      {"add", libjit_element_add_kernel_f, 1.5f, 2.25f, 3.75f},
      {"max of NaN and 2 is NaN", libjit_element_max_kernel_f, kNaN, 2, kNaN},
      {"max of 2 and NaN is NaN", libjit_element_max_kernel_f, 2, kNaN, kNaN},
      {"min of NaN and 2 is NaN", libjit_element_min_kernel_f, kNaN, 2, kNaN},
      {"min of 2 and NaN is NaN", libjit_element_min_kernel_f, 2, kNaN, kNaN},
      {"round 2.5 to even", libjit_element_round_kernel_f, 2.5f, 0, 2},
      {"round 3.5 to even", libjit_element_round_kernel_f, 3.5f, 0, 4},
      {"round -2.5 to even", libjit_element_round_kernel_f, -2.5f, 0, -2},
      {"sigmoid of 0", libjit_sigmoid_kernel_f, 0, 0, 0.5f},
      {"sigmoid of -100 is the denormal e^-100", libjit_sigmoid_kernel_f,
       -100, 0, 3.7200760e-44f},
      {"sigmoid of 100", libjit_sigmoid_kernel_f, 100, 0, 1},
  };
  for (const auto &c : cases) {
    // The operands sit at index 1 behind a 0, so a kernel that ignores its index is caught: add
    // would return 0 + 0 instead of 3.75.
    float l[2] = {0, c.lhs}, r[2] = {0, c.rhs};
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(c.kernel(1, l, r, nullptr))) << c.what;
      continue;
    }
    // This macro allows four representable steps. The denormal e^-100 is about 27 steps of 2^-149
    // above zero, so a kernel that flushes denormals to 0 still fails its row.
    EXPECT_FLOAT_EQ(c.kernel(1, l, r, nullptr), c.expected) << c.what;
  }
  float half[1] = {-0.5f};
  EXPECT_NEAR(libjit_tanh_kernel_f(0, half, nullptr, nullptr), std::tanh(-0.5f),
              1e-6f);
  float negZero[1] = {-0.0f};
  // -0.0f == 0.0f holds, so only the sign bit shows that tanh keeps the sign of a negative zero.
  EXPECT_TRUE(std::signbit(libjit_tanh_kernel_f(0, negZero, nullptr, nullptr)));
  float big[1] = {-100};
  EXPECT_FALSE(std::isnan(libjit_sigmoid_kernel_f(0, big, nullptr, nullptr)));
}

// Each row carries its reference in double and an error bound. The loop turns the bound into an
// absolute distance for the size of that reference, so saturating, normal and denormal results
// share one table.
TEST(LibjitElementwise, VectorizableMathAtTheEdgesOfItsRange) {
  // Exact results where the float result is exact or saturates; elsewhere
  // within the stated error of the value computed in double.
  const float inf = std::numeric_limits<float>::infinity();
  const float denormMin = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char *what;
    BinaryF kernel;
    float x;
    // HUGE_VAL stands for an infinite result and becomes float infinity when the loop narrows it.
    // Finite references stay in double, so their own rounding is negligible beside a float step.
    double exact;
    double ulps; // 0: the result is the float nearest to exact
  };
  const Case cases[] = {
      {"e^0", libjit_element_exp_kernel_f, 0, 1, 0},
      {"e^-0", libjit_element_exp_kernel_f, -0.0f, 1, 0},
      {"e^inf", libjit_element_exp_kernel_f, inf, HUGE_VAL, 0},
      {"e^-inf", libjit_element_exp_kernel_f, -inf, 0, 0},
      {"the last finite e^x", libjit_element_exp_kernel_f,
       88.72283172607421875f, std::exp(88.72283172607421875), 1},
      {"the first infinite e^x", libjit_element_exp_kernel_f,
       88.7228393554688f, HUGE_VAL, 0},
      {"the smallest normal result", libjit_element_exp_kernel_f,
       -87.3365478515625f, std::exp(-87.3365478515625), 1},
      {"a denormal result rounds once", libjit_element_exp_kernel_f, -100.0f,
       std::exp(-100.0), 1},
      {"the smallest denormal result", libjit_element_exp_kernel_f,
       -103.2789306640625f, std::exp(-103.2789306640625), 1},
      {"below half the smallest denormal is 0", libjit_element_exp_kernel_f,
       -104.0f, 0, 0},
      {"e^1", libjit_element_exp_kernel_f, 1, std::exp(1.0), 1},
      {"e of a denormal is 1", libjit_element_exp_kernel_f, denormMin, 1, 0},
      {"erf 0", libjit_element_erf_kernel_f, 0, 0, 0},
      {"erf inf", libjit_element_erf_kernel_f, inf, 1, 0},
      {"erf -inf", libjit_element_erf_kernel_f, -inf, -1, 0},
      {"erf 4 rounds to 1", libjit_element_erf_kernel_f, 4, 1, 0},
      {"erf of a denormal", libjit_element_erf_kernel_f, denormMin * 1000,
       std::erf(double(denormMin * 1000)), 2},
      {"erf below the seam", libjit_element_erf_kernel_f, 0.83999997f,
       std::erf(0.83999997), 3},
      {"erf at the seam", libjit_element_erf_kernel_f, 0.84f, std::erf(0.84),
       3},
      {"erf is odd", libjit_element_erf_kernel_f, -2.5f, std::erf(-2.5), 3},
      {"erf just below 4", libjit_element_erf_kernel_f, 3.9999998f,
       std::erf(3.9999998), 3},
  };
  for (const auto &c : cases) {
    float l[1] = {c.x};
    const float y = c.kernel(0, l, nullptr, nullptr);
    // Zero selects equality with the narrowed reference. Infinite rows have to go this way, since
    // inf - inf in the distance below would be NaN and fail the comparison.
    if (c.ulps == 0) {
      EXPECT_EQ(y, float(c.exact)) << c.what;
      continue;
    }
    int e = 0;
    // frexp writes exact as m * 2^e with m in [0.5, 1), and a float has 24 significant bits, so
    // neighbours are 2^(e - 24) apart. For e^1 = 2.718, e is 2 and the step is 2^-22.
    std::frexp(c.exact, &e);
    // Denormals stop getting finer at 2^-149, hence the lower bound. For e^-100, e is -144 and the
    // formula alone gives 2^-168, a tolerance that no float result could be expected to meet.
    const double ulp =
        std::max(std::ldexp(1.0, e - 24), double(denormMin));
    EXPECT_LE(std::fabs(double(y) - c.exact), c.ulps * ulp) << c.what;
  }
  // NaN input has its own loop because both checks above compare values, and a comparison with NaN
  // is false.
  for (BinaryF kernel :
       {libjit_element_exp_kernel_f, libjit_element_erf_kernel_f,
        libjit_sigmoid_kernel_f, libjit_tanh_kernel_f}) {
    float l[1] = {kNaN};
    EXPECT_TRUE(std::isnan(kernel(0, l, nullptr, nullptr)));
  }
}

// The order of reciprocal and multiplication matters for negative powers. Squaring 1e20f in float
// overflows to infinity, whose reciprocal is 0, while the expected 1e-40 is a representable
// denormal.
TEST(LibjitElementwise, IntegerPowersMultiply) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *what;
    float x;
    int32_t n;
    float expected;
  } cases[] = {
      {"a square", -3, 2, 9},
      {"a cube", -1.5f, 3, -3.375f},
      {"the power 0 of NaN", kNaN, 0, 1},
      {"the power 0 of inf", inf, 0, 1},
      {"a reciprocal", 4, -1, 0.25f},
      {"a negative power of a large value is not 0", 1e20f, -2,
       float(1e-40)},
      {"a negative power of 0", 0, -2, inf},
      {"an odd negative power of -0", -0.0f, -1, -inf},
      {"a square overflows", 2e19f, 2, inf},
      {"the 16th power", 2, 16, 65536},
  };
  for (const auto &c : cases) {
    float l[1] = {c.x};
    // Equality is exact, with no step tolerance. It also works for the infinite rows, and no NaN
    // is expected because the power 0 gives 1 even for a NaN base.
    EXPECT_EQ(libjit_element_powi_kernel_f(0, l, c.n), c.expected) << c.what;
  }
}

// With a NaN on either side only neq holds. So lte can't be computed as the negation of a swapped
// lt: 2 < NaN is false, and its negation would claim NaN <= 2.
TEST(LibjitElementwise, FloatComparisonsHonourNaN) {
  struct Case {
    float l, r;
    int8_t eq, neq, lt, lte;
  } cases[] = {
      {1, 2, 0, 1, 1, 1},
      {2, 2, 1, 0, 0, 1},
      {3, 2, 0, 1, 0, 0},
      {kNaN, 2, 0, 1, 0, 0},
      {2, kNaN, 0, 1, 0, 0},
  };
  for (const auto &c : cases) {
    // The kernels take arrays, so the address of a case field serves as a one-element array read
    // at index 0.
    EXPECT_EQ(libjit_element_cmp_eq_kernel_f(0, &c.l, &c.r), c.eq);
    EXPECT_EQ(libjit_element_cmp_neq_kernel_f(0, &c.l, &c.r), c.neq);
    EXPECT_EQ(libjit_element_cmp_lt_kernel_f(0, &c.l, &c.r), c.lt);
    EXPECT_EQ(libjit_element_cmp_lte_kernel_f(0, &c.l, &c.r), c.lte);
  }
  EXPECT_EQ(libjit_element_is_nan_kernel_f(0, &kNaN), 1);
  float one = 1;
  EXPECT_EQ(libjit_element_is_nan_kernel_f(0, &one), 0);
}

TEST(LibjitElementwise, IndexComparisonsAreSigned) {
  // -1 < 0 must hold for index tensors (an unsigned comparison says no).
  struct Case {
    // Operands need all 64 bits. 2^40 has zero low 32 bits, so a truncating comparison would find
    // it less than 3. INT64_MIN against INT64_MAX catches a comparison by subtraction, where the
    // difference wraps to 1 and looks positive.
    int64_t l, r;
    int8_t lt, lte, eq;
  } cases[] = {
      {-1, 0, 1, 1, 0},
      {0, -1, 0, 0, 0},
      {INT64_MIN, INT64_MAX, 1, 1, 0},
      {-5, -5, 0, 1, 1},
      {int64_t(1) << 40, 3, 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(libjit_element_cmp_lt_kernel_u(0, &c.l, &c.r), c.lt) << c.l;
    EXPECT_EQ(libjit_element_cmp_lte_kernel_u(0, &c.l, &c.r), c.lte) << c.l;
    EXPECT_EQ(libjit_element_cmp_eq_kernel_u(0, &c.l, &c.r), c.eq) << c.l;
  }
  int32_t a = -1, b = 0;
  EXPECT_EQ(libjit_element_cmp_lt_kernel_i32(0, &a, &b), 1);
}

TEST(LibjitElementwise, IntegerArithmeticWrapsAndDividesTowardZero) {
  // -6 / 4 is -1.5 and gives -1, where a flooring division would give -2. The 32-bit pair below
  // does the same with -3.5 and -3.
  int64_t l = -6, r = 4;
  EXPECT_EQ(libjit_element_div_kernel_u(0, &l, &r, nullptr), -1);
  int32_t li = -7, ri = 2;
  EXPECT_EQ(libjit_element_div_kernel_i32(0, &li, &ri, nullptr), -3);
  int32_t maxI = INT32_MAX, one = 1;
  EXPECT_EQ(libjit_element_add_kernel_i32(0, &maxI, &one, nullptr), INT32_MIN);
  // Twice 2^63 - 1 is 2^64 - 2, which wraps to -2 in 64 bits. The product and the sum of the value
  // with itself must therefore agree.
  int64_t maxU = INT64_MAX, two = 2;
  EXPECT_EQ(libjit_element_mul_kernel_u(0, &maxU, &two, nullptr), -2);
  EXPECT_EQ(libjit_element_add_kernel_u(0, &maxU, &maxU, nullptr), -2);
}

// The check that ends a run flags exactly the divisions without a quotient;
// the quotient kernels give 0 and the wrapped negation there, never a trap.
TEST(LibjitElementwise, DivisionCheckFlagsTheDivisionsWithoutAQuotient) {
  // Both limits are held in 64 bits, so that the table can negate lo32: -lo32 is 2^31, a valid
  // 64-bit quotient that int32 can't hold.
  const int64_t lo64 = INT64_MIN, lo32 = INT32_MIN;
  struct Case {
    const char *why;
    int64_t l, r;
    // The flags are separate because a division can fail in one width only: INT32_MIN by -1 has
    // the quotient 2^31 in 64 bits but none in 32.
    int8_t fails64, fails32;
    int64_t quotient64, quotient32;
  } cases[] = {
      {"a zero divisor", 5, 0, 1, 1, 0, 0},
      {"zero by zero", 0, 0, 1, 1, 0, 0},
      {"the lowest int64 by -1", lo64, -1, 1, 0, lo64, 0},
      {"the lowest int32 by -1", lo32, -1, 0, 1, -lo32, lo32},
      {"the lowest by 1", lo64, 1, 0, 0, lo64, 0},
      {"-1 by -1", -1, -1, 0, 0, 1, 1},
      {"truncated toward zero", -7, 2, 0, 0, -3, -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const int64_t l = c.l, r = c.r;
    EXPECT_EQ(libjit_element_div_check_kernel_u(0, &l, &r), c.fails64);
    EXPECT_EQ(libjit_element_div_kernel_u(0, &l, &r, nullptr), c.quotient64);
    const int32_t li = int32_t(c.l), ri = int32_t(c.r);
    // A dividend that changes when narrowed has no 32-bit case. INT64_MIN would become 0 and test
    // a different division, so the row stops here and its quotient32 entry is only a filler.
    if (int64_t(li) != c.l) {
      continue;
    }
    EXPECT_EQ(libjit_element_div_check_kernel_i32(0, &li, &ri), c.fails32);
    EXPECT_EQ(libjit_element_div_kernel_i32(0, &li, &ri, nullptr),
              int32_t(c.quotient32));
  }
}

TEST(LibjitElementwise, ModuloTakesTheSignOfDivisorOrDividend) {
  struct Case {
    // signFollow takes the sign of the divisor, noSignFollow that of the dividend. For -7 and 3
    // the truncated remainder is -1, and adding the divisor gives 2. A zero remainder needs no
    // such correction: -6 and 3 give 0, not 3.
    int64_t x, divisor, signFollow, noSignFollow;
  } cases[] = {
      {-7, 3, 2, -1}, {7, -3, -2, 1}, {7, 3, 1, 1}, {-6, 3, 0, 0},
      {int64_t(1) << 40, 7, (int64_t(1) << 40) % 7, (int64_t(1) << 40) % 7},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(libjit_element_modulo_kernel_sign_follow_u(0, c.divisor, &c.x),
              c.signFollow);
    EXPECT_EQ(
        libjit_element_modulo_kernel_no_sign_follow_u(0, c.divisor, &c.x),
        c.noSignFollow);
    // 2^40 is left to the 64-bit kernels, which must return 2. Cut to 32 bits it would be 0 and
    // leave the remainder 0.
    if (c.x >= INT32_MIN && c.x <= INT32_MAX) {
      int32_t x32 = int32_t(c.x);
      EXPECT_EQ(libjit_element_modulo_kernel_sign_follow_i32(0, c.divisor, &x32),
                c.signFollow);
      EXPECT_EQ(
          libjit_element_modulo_kernel_no_sign_follow_i32(0, c.divisor, &x32),
          c.noSignFollow);
    }
  }
}

TEST(LibjitElementwise, ActivationsAndSelection) {
  // One input array serves the float activations, and the index argument picks the element. Hard
  // swish is x * clamp(x + 3, 0, 6) / 6, so 1 gives 4 / 6, while -4 and 4 lie beyond the two ends
  // of the clamp.
  float x[6] = {-4, 4, 1, kNaN, -2, 0.5f};
  EXPECT_FLOAT_EQ(libjit_element_hard_swish_f(0, x), 0);
  EXPECT_FLOAT_EQ(libjit_element_hard_swish_f(1, x), 4);
  EXPECT_FLOAT_EQ(libjit_element_hard_swish_f(2, x), 4.0f / 6.0f);
  EXPECT_TRUE(std::isnan(libjit_element_clip_f(3, x, -1, 1))) << "NaN stays";
  EXPECT_FLOAT_EQ(libjit_element_clip_f(1, x, -1, 1), 1);
  EXPECT_TRUE(std::isnan(libjit_element_relu_f(3, x))) << "NaN stays";
  EXPECT_FLOAT_EQ(libjit_element_relu_f(4, x), 0);
  EXPECT_FLOAT_EQ(libjit_element_leaky_relu_f(4, x, 0.1f), -0.2f);
  EXPECT_FLOAT_EQ(libjit_element_maxsplat_kernel_f(0, 3.0f, x, nullptr), 3);
  EXPECT_FLOAT_EQ(libjit_element_maxsplat_kernel_f(1, 3.0f, x, nullptr), 4);
  EXPECT_TRUE(std::isnan(libjit_element_maxsplat_kernel_f(3, 3.0f, x, nullptr)))
      << "NaN stays";
  int8_t q[2] = {-7, 9};
  EXPECT_EQ(libjit_element_maxsplat_kernel_i8(0, int8_t(-3), q, nullptr), -3);
  EXPECT_EQ(libjit_element_maxsplat_kernel_i8(1, int8_t(-3), q, nullptr), 9);
  // The condition is a byte, and 5 checks that a nonzero value other than 1 also selects the left
  // operand. Zero selects the right one.
  int8_t cond[2] = {0, 5};
  float l[2] = {1, 2}, r[2] = {10, 20};
  EXPECT_FLOAT_EQ(libjit_elementselect_kernel_f(0, cond, l, r), 10);
  EXPECT_FLOAT_EQ(libjit_elementselect_kernel_f(1, cond, l, r), 2);
  bool bl[2] = {true, true}, br[2] = {false, true};
  EXPECT_EQ(libjit_element_xor_kernel_b(0, bl, br), 1);
  EXPECT_EQ(libjit_element_xor_kernel_b(1, bl, br), 0);
}

//===----------------------------------------------------------------------===//
// Quantized element kernels: the integer arithmetic is fixed, so results are
// exact.
//===----------------------------------------------------------------------===//

TEST(LibjitQuantized, AddAndSubSaturate) {
  // The plain sums are 200 and -200, outside int8 on both sides. In the calls, three offsets are
  // followed by one triple per operand: (0, 0, 1) leaves the operand unscaled and (0, 1, 1) halves
  // it.
  int8_t a[2] = {100, -100}, b[2] = {100, 100};
  EXPECT_EQ(libjit_element_add_kernel_i8(0, a, b, 0, 0, 0, 0, 0, 1, 0, 0, 1),
            127);
  EXPECT_EQ(libjit_element_sub_kernel_i8(1, a, b, 0, 0, 0, 0, 0, 1, 0, 0, 1),
            -128);
  // Halving both operands: (L - 4) / 2 + (R + 2) / 2 + 1, summed before the
  // one rounding: 96 / 2 + 102 / 2 + 1.
  EXPECT_EQ(libjit_element_add_kernel_i8(0, a, b, 1, 4, -2, 0, 1, 1, 0, 1, 1),
            100);
}

// Quantized data of every width keep one step of their own: the real value
// (q - inOffset) * inScale / outScale + outOffset, each float operation
// rounded, then to nearest with ties to even and saturated, as the
// interpreter rescales. With a nine-bit fixed-point factor the first case
// gave 26137, and 8-bit data moved by a step near halves.
TEST(LibjitQuantized, RescaleFollowsTheRealValue) {
  // A row runs through each width that can hold q, and the expected value is computed per width.
  // So 20000 with factor 2 saturates to 32767 in 16 bits but must give 40000 in 32 bits.
  struct Case {
    int64_t q;
    int32_t inOffset;
    float inScale;
    int32_t outOffset;
    float outScale;
    const char *why;
  } cases[] = {
      {26000, 3, 0.0031f, -2, 0.003085f, "a factor just above one"},
      {-31000, -5, 0.002f, 7, 0.0023f, "a factor of 0.87, negative values"},
      {1000, 0, 1.0f, 0, 0.5f, "twice"},
      {20000, 0, 1.0f, 0, 0.5f, "saturates at the top"},
      {-20000, 0, 1.0f, 0, 0.5f, "saturates at the bottom"},
      {5, 0, 1.0f, 0, 2.0f, "a tie goes to even: 2.5 to 2"},
      {7, 0, 1.0f, 0, 2.0f, "a tie goes to even: 3.5 to 4"},
      {-5, 0, 1.0f, 0, 2.0f, "a tie goes to even: -2.5 to -2"},
      {109000, 11, 0.0041f, 3, 0.004086f, "32-bit data beyond 16 bits"},
      {2000000000, 0, 1.0f, 100, 0.5f, "32-bit data saturate"},
      {-2147483647, 1, 1.0f, 0, 1.0f, "the difference leaves int32"},
      {3, 0, 1.0f, 0, 2.0f, "a tie goes to even: 1.5 to 2"},
      {-3, 0, 1.0f, 0, 2.0f, "a tie goes to even: -1.5 to -2, not -1"},
      {127, 0, 1.0f, 0, 4.0f, "a quarter of the top: 31.75 to 32"},
      {-128, 0, 1.0f, 0, 4.0f, "a quarter of the bottom: -32"},
      {28, -34, 0.023698663f, -128, 0.014924418f,
       "a factor of 1.588: -29.549 to -30, not -29 (407 / 256)"},
      {11, -34, 0.023698663f, -128, 0.014924418f,
       "a factor of 1.588: -56.544 to -57, not -56"},
  };
  // Reference for one output range lo to hi. The float steps must keep this order, since each
  // rounds and a combined factor could land on the other side of a half. The offset is added
  // before the single rounding, unlike the quantize kernels, which round the quotient first.
  auto want = [](const Case &c, double lo, double hi) {
    float x = float(c.q - c.inOffset) * c.inScale;
    x = x / c.outScale;
    x = x + float(c.outOffset);
    // Under the default rounding mode nearbyint sends ties to even, so 2.5 becomes 2 and 3.5
    // becomes 4. Clamping happens in double, which holds both int32 limits exactly; float would
    // round 2147483647 up to 2^31.
    return std::min(hi, std::max(lo, double(std::nearbyint(x))));
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    if (c.q >= -128 && c.q <= 127) {
      const int8_t v = int8_t(c.q);
      EXPECT_EQ(libjit_element_rescale_kernel_i8(0, &v, c.outOffset,
                                                 c.inOffset, c.inScale,
                                                 c.outScale),
                want(c, -128, 127));
    }
    if (c.q >= -32768 && c.q <= 32767) {
      const int16_t v = int16_t(c.q);
      EXPECT_EQ(libjit_element_rescale_kernel_i16(0, &v, c.outOffset,
                                                  c.inOffset, c.inScale,
                                                  c.outScale),
                want(c, -32768, 32767));
    }
    const int32_t v = int32_t(c.q);
    EXPECT_EQ(libjit_element_rescale_kernel_i32(0, &v, c.outOffset, c.inOffset,
                                                c.inScale, c.outScale),
              want(c, -2147483648.0, 2147483647.0));
  }
}

TEST(LibjitQuantized, MulCompareReluAndLookup) {
  int8_t a[1] = {20}, b[1] = {-10};
  // (20 - 2) * (-10 + 1) = -162, * 3 >> 4 with rounding = -30.375 -> -30,
  // plus the offset 5.
  EXPECT_EQ(libjit_element_mul_kernel_i8(0, a, b, 5, 2, -1, 0, 4, 3), -25);
  // Relu at the quantized zero -10: values at or below map to destOffset.
  int8_t x[3] = {-20, -10, 0};
  EXPECT_EQ(libjit_element_relu_i8(0, x, 1.0f, -10, 1.0f, 3), 3);
  EXPECT_EQ(libjit_element_relu_i8(1, x, 1.0f, -10, 1.0f, 3), 3);
  // (0 + 10) * 1 / 1 + 3 = 13: the source offset is removed before scaling and the destination
  // offset added after it.
  EXPECT_EQ(libjit_element_relu_i8(2, x, 1.0f, -10, 1.0f, 3), 13);
  // Requantized as Max and Min do, halves away from zero: 10 steps of 0.25
  // are 2.5 steps of 1, which round to 3.
  EXPECT_EQ(libjit_element_relu_i8(2, x, 0.25f, -10, 1.0f, 0), 3);
  // Leaky relu at srcOffset takes the positive triple.
  EXPECT_EQ(libjit_element_leaky_relu_i8(1, x, -10, 0, 0, 0, 1, 0, 0, 0), 0);
  // -20 lies 10 below the source offset, so the second triple applies and halves the difference to
  // -5.
  EXPECT_EQ(libjit_element_leaky_relu_i8(0, x, -10, 0, 0, 0, 1, 0, 1, 1), -5);
  int8_t mapping[256];
  // The table is indexed by value + 128. The input -128 reads entry 0, which holds 255 stored as
  // -1, and 127 reads entry 255, which holds 0. An unbiased index would read outside the array for
  // negative input.
  for (int i = 0; i < 256; i++)
    mapping[i] = int8_t(255 - i);
  int8_t ends[2] = {-128, 127};
  EXPECT_EQ(libjit_intlookuptable_kernel_i8(0, ends, mapping), int8_t(255));
  EXPECT_EQ(libjit_intlookuptable_kernel_i8(1, ends, mapping), 0);
}

// The real values (L - lhsOffset) * lhsMul * 2^shift and
// (R - rhsOffset) * rhsMul (the scales' mantissas, and the difference of
// their exponents) compare exactly, against the products in long double.
TEST(LibjitQuantized, ComparisonsOfDifferentScalesAreExact) {
  struct Case {
    const char *what;
    int8_t l, r;
    int32_t lhsOffset, rhsOffset, lhsMul, rhsMul, shift;
    // Set on rows whose product needs more bits than a double has. They are skipped where long
    // double is no wider than that, because the reference itself would round and could report
    // equality.
    bool wide = false;
  } cases[] = {
      {"-2.5 (scale 2^-1) against -2 (scale 1)", -5, -2, 0, 0, 1, 1, -1},
      {"-2 against -2", -4, -2, 0, 0, 1, 1, -1},
      {"odd mantissas: 0.08 against 0.05", 5, 8, -3, 2, 10737418, 13421773, 0},
      {"3 * 2^70 against 127", 3, 127, 0, 0, 1, 1, 70},
      {"-3 * 2^70 against -128", -3, -128, 0, 0, 1, 1, 70},
      {"0 * 2^70 against 1", 0, 1, 0, 0, 1, 1, 70},
      {"1 * 2^-70 against 3", 1, 3, 0, 0, 1, 1, -70},
      {"1 * 2^-70 against 0", 1, 0, 0, 0, 1, 1, -70},
      {"1 * 2^INT32_MIN against 1", 1, 1, 0, 0, 1, 1, INT32_MIN},
      // (2^30 + 1)(2^23 + 1) 2^-23 against 2^30 + 129: greater by 2^-23,
      // the 54th bit of the product.
      {"far offsets, above", 1, 1, -1073741824, -1073741952, 8388609, 1, -23,
       true},
      {"far offsets, below", 0, 1, -1073741824, -1073741952, 8388609, 1, -23,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The reference holds 57-bit products where long double has 64 bits.
    if (c.wide && std::numeric_limits<long double>::digits < 64)
      continue;
    // Only the reference is clamped; the kernels receive the original shift. At INT32_MIN the
    // scaled 1 would underflow to 0, while 2^-200 stays nonzero and still far below 1.
    const int shift = c.shift < -200 ? -200 : c.shift;
    // The cast comes first so that the difference and the product are computed in floating point.
    // In the far offset rows the product is near 2^53 and would overflow int32.
    const long double a = std::ldexp(
        (static_cast<long double>(c.l) - c.lhsOffset) * c.lhsMul, shift);
    const long double b =
        (static_cast<long double>(c.r) - c.rhsOffset) * c.rhsMul;
    const int8_t l[1] = {c.l}, r[1] = {c.r};
    const auto args =
        std::make_tuple(c.lhsOffset, c.rhsOffset, c.lhsMul, c.rhsMul, c.shift);
    // Generic over the kernel: std::apply unpacks the five shared parameters behind index and
    // operands, so the four comparisons are sure to see identical arguments.
    auto call = [&](auto kernel) {
      return std::apply([&](auto... rest) { return kernel(0, l, r, rest...); },
                        args);
    };
    EXPECT_EQ(call(libjit_element_cmp_eq_kernel_i8), a == b ? 1 : 0);
    EXPECT_EQ(call(libjit_element_cmp_neq_kernel_i8), a != b ? 1 : 0);
    EXPECT_EQ(call(libjit_element_cmp_lt_kernel_i8), a < b ? 1 : 0);
    EXPECT_EQ(call(libjit_element_cmp_lte_kernel_i8), a <= b ? 1 : 0);
  }
}

TEST(LibjitQuantized, QuantizeRoundsHalvesToEvenAndSaturates) {
  struct Case {
    float x, scale;
    int32_t offset;
    // The rows with an offset tell the two orders apart. 0.75 / 0.5 is 1.5, which rounds to 2, and
    // 2 - 3 is -1; adding the offset first would give -1.5 and round to -2.
    int8_t i8;
    int16_t i16;
  } cases[] = {
      {2.5f, 1, 0, 2, 2},
      {3.5f, 1, 0, 4, 4},
      {1000, 1, 0, 127, 1000},
      {-40000, 1, 0, -128, -32768},
      {0.3f, 0.1f, -2, 1, 1},
      // The offset comes after the quotient is rounded: -2.5 ties to -2,
      // then 3 is added.
      {-1.25f, 0.5f, 3, 1, 1},
      {0.75f, 0.5f, -3, -1, -1},
      {126.75f, 0.5f, -3, 127, 251},
      {-62.75f, 0.5f, -3, -128, -129},
      // -121.49999 by division; a multiply by the reciprocal of 0.05 gives
      // -121.5, which rounds to -122.
      {-6.07499981f, 0.05f, 0, -121, -121},
      // Quotients beyond int32 saturate instead of wrapping to -128.
      {1e10f, 0.1f, 0, 127, 32767},
      {INFINITY, 0.1f, 0, 127, 32767},
      {3e9f, 0.1f, 0, 127, 32767},
      {2.2e8f, 0.1f, 0, 127, 32767},
      {-1e10f, 0.1f, 0, -128, -32768},
      {-INFINITY, 0.1f, 0, -128, -32768},
      // A NaN gives the code of 0, saturated.
      {kNaN, 0.1f, 3, 3, 3},
      {kNaN, 1, 200, 127, 200},
      {kNaN, 1, -40000, -128, -32768},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(libjit_element_quantize_kernel_i8(0, &c.x, c.scale, c.offset),
              c.i8)
        << c.x;
    EXPECT_EQ(libjit_element_quantize_kernel_i16(0, &c.x, c.scale, c.offset),
              c.i16)
        << c.x;
  }
  struct Case32 {
    float x, scale;
    // 16777217 is 2^24 + 1, which a float can't represent, so the offset must be added as an
    // integer. 2147483520 is the largest float below 2^31 and must pass unsaturated with offset 0.
    int32_t offset, i32;
  } cases32[] = {
      {3e9f, 0.1f, 0, INT32_MAX},
      {-3e9f, 0.1f, 0, INT32_MIN},
      {INFINITY, 1, 0, INT32_MAX},
      {-INFINITY, 1, 0, INT32_MIN},
      {2147483520.0f, 1, 0, 2147483520},
      {-2147483648.0f, 1, 0, INT32_MIN},
      {kNaN, 1, 7, 7},
      {2.5f, 1, 0, 2},
      {2.5f, 1, 1, 3},
      // The sum of the rounded quotient and the offset saturates.
      {2147483520.0f, 1, 1000, INT32_MAX},
      {-2147483520.0f, 1, -1000, INT32_MIN},
      {0.0f, 1, 16777217, 16777217},
  };
  for (const auto &c : cases32)
    EXPECT_EQ(libjit_element_quantize_kernel_i32(0, &c.x, c.scale, c.offset),
              c.i32)
        << c.x;
  // The requantization of cumulative scatters saturates too; a NaN sum
  // stores -128.
  EXPECT_EQ(libjit_requantize_i8(1e10f, 0.1f, 0), 127);
  EXPECT_EQ(libjit_requantize_i8(-INFINITY, 0.1f, 0), -128);
  // A NaN is treated differently from the quantize kernels: they return the offset, here 5, while
  // this one ignores it. The two can't share their NaN handling.
  EXPECT_EQ(libjit_requantize_i8(kNaN, 0.1f, 5), -128);
  int8_t q = -3;
  // (-3 - 1) * 0.5 = -2: the offset is subtracted before scaling.
  EXPECT_FLOAT_EQ(libjit_element_dequantize_kernel_i8(0, &q, 0.5f, 1), -2.0f);
}

TEST(LibjitQuantized, ConversionsCoverWholeBuffers) {
  float f[4] = {-0.0f, kNaN, 2.0f, -2.7f};
  dim_t dims[2] = {2, 2};
  int8_t b[4];
  // The last argument is the number of dimensions, and their product is the element count, here 2
  // * 2 = 4.
  libjit_convertTo_b_f(b, f, dims, 2);
  EXPECT_EQ(b[0], 0) << "-0 is false";
  EXPECT_EQ(b[1], 1) << "NaN is true";
  EXPECT_EQ(b[2], 1);
  int32_t i[4];
  // The same dims with one dimension convert only two elements, starting at 2.0. The rest of i is
  // not written yet and must not be read before the next call fills it.
  libjit_convertTo_i32_f(i, f + 2, dims, 1);
  EXPECT_EQ(i[0], 2);
  EXPECT_EQ(i[1], -2) << "truncated toward zero";
  // Beyond int32 saturated, a NaN 0, as the interpreter converts them.
  float outside[4] = {3e9f, -INFINITY, kNaN, -2147483648.0f};
  libjit_convertTo_i32_f(i, outside, dims, 2);
  EXPECT_EQ(i[0], INT32_MAX);
  EXPECT_EQ(i[1], INT32_MIN);
  EXPECT_EQ(i[2], 0);
  EXPECT_EQ(i[3], INT32_MIN);
  // No dimensions: one element.
  int8_t bits[1] = {3};
  // Both slots start at 7 so that a write past the single element shows up. The first must become
  // 1 and not 3, since a nonzero byte converts as true.
  float out[2] = {7, 7};
  libjit_convertTo_f_b(out, bits, dims, 0);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 7.0f);
  // Narrowing between integers keeps the low 32 bits, so 2^33 + 5 becomes 5. It does not saturate
  // as the conversion from float does.
  int64_t wide[1] = {(int64_t(1) << 33) + 5};
  int32_t low[1];
  libjit_convertTo_i32_u(low, wide, dims, 0);
  EXPECT_EQ(low[0], 5);
}

} // namespace
