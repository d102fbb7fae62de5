/*
 * Converts tensors between element kinds and compares the results with values worked out
 * separately in double or long double. A typical test copies sample values into a tensor, calls
 * getCopyConvertedToType and reads the new tensor back through a handle or as raw row bytes. The
 * small helpers at the top supply the samples and the expected roundings, while a second group
 * further down builds and reads two-dimensional tensors whose rows carry data bytes followed by
 * float or float16 parameters. The remaining tests cover conversion in place, refused or fatal
 * conversions, and the slot-by-slot copyWithCast. The expected roundings rely on the default
 * floating-point rounding mode, because they are computed with nearbyint.
 */
#include "tarq/Base/Tensor.h"
#include "tarq/Base/TensorPool.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace tarq;

// Every conversion below is checked exactly (tolerance 0): the rounding
// rules are fixed, and the references compute them with wider arithmetic
// instead of with bit manipulation.

namespace {

const float inf = std::numeric_limits<float>::infinity();

// Copies the bytes instead of casting a pointer, which would break the aliasing rules. The pattern
// also tells apart values that == cannot, such as -0.0 from 0.0 or one NaN from another.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

/// \p a rounded to nearest, ties to even, to a binary format with
/// \p mantBits stored mantissa bits, smallest normal exponent \p minExp and
/// largest finite value \p maxFinite (beyond half an ulp above it: infinity).
long double roundToFormat(long double a, int mantBits, int minExp,
                          long double maxFinite) {
  const long double mag = std::fabs(a);
  if (mag == 0) {
    return a;
  }
  // frexp returns a fraction in [0.5, 1), so e is one more than the exponent of the form 1.x *
  // 2^n. For 65519 e is 16 and the exponent is 15.
  int e;
  std::frexp(mag, &e);
  // Clamping to minExp keeps the spacing constant below the smallest normal number, which is how
  // subnormals behave. For binary16, 0x1.8p-25 is measured in steps of 2^-24, giving 0.75, which
  // rounds to one step.
  const int exp = std::max(e - 1, minExp);
  const long double ulp = std::ldexp(1.0L, exp - mantBits);
  // Dividing by a power of two makes the wanted result an integer, so nearbyint does the rounding,
  // ties to even in the default mode. For binary16, 1 + 3 * 2^-11 is 1025.5 steps of 2^-10 and
  // becomes 1026.
  const long double q = std::nearbyint(mag / ulp) * ulp;
  // The limit is tested after rounding, not before. With steps of 32, 65519 is 2047.47 steps and
  // comes back to 65504, while 65520 is 2047.5 steps, ties to the even 2048 and gives 65536, hence
  // infinity.
  if (q > maxFinite) {
    return std::copysign(std::numeric_limits<long double>::infinity(), a);
  }
  return std::copysign(q, a);
}

// 10 stored mantissa bits and a smallest normal exponent of -14 make the smallest subnormal 2^-24.
long double refHalf(long double a) { return roundToFormat(a, 10, -14, 65504); }
long double refFloat(long double a) {
  return roundToFormat(a, 23, -126, std::numeric_limits<float>::max());
}

/// \p a rounded to 8 significant bits (bfloat16's precision), to nearest
/// with ties to even; beyond the largest bfloat16 an infinity.
double refBFloat(float f) {
  const double a = std::fabs(double(f));
  // Zero and infinity are returned as they are, keeping their sign. An infinity has no usable
  // exponent for the step computed below.
  if (a == 0 || std::isinf(a)) {
    return f;
  }
  int e;
  std::frexp(a, &e);
  const double ulp = std::ldexp(1.0, std::max(e - 1, -126) - 7);
  const double r = std::nearbyint(a / ulp) * ulp;
  // The largest finite value has eight one bits, 255 * 2^120. The sample 3.4e38 is about 255.8
  // steps of 2^120, rounds to 256 steps and so becomes infinity.
  const double largest = std::ldexp(255.0, 127 - 7);
  return std::copysign(r > largest ? INFINITY : r, double(f));
}

/// The value of a binary16 or bfloat16 pattern from its fields.
double fieldValue(uint32_t bits, int expBits, int mantBits) {
  const uint32_t mant = bits & ((1u << mantBits) - 1);
  const uint32_t exp = (bits >> mantBits) & ((1u << expBits) - 1);
  const int bias = (1 << (expBits - 1)) - 1;
  const double sign = (bits >> (expBits + mantBits)) & 1 ? -1.0 : 1.0;
  if (exp == 0) {
    // A zero exponent field means no implicit leading one, and the exponent is that of the
    // smallest normal number. Binary16 0x0001 gives 1 * 2^(1 - 15 - 10) = 2^-24.
    return sign * std::ldexp(double(mant), 1 - bias - mantBits);
  }
  return sign * std::ldexp(1.0 + std::ldexp(double(mant), -mantBits),
                           int(exp) - bias);
}

// Builds a one-dimensional tensor by copying raw bytes, so NaN payloads and negative zeros in the
// vector's storage reach the tensor unchanged.
Tensor floats(std::vector<float> values) {
  Tensor t(ElemKind::FloatTy, {dim_t(values.size())});
  std::memcpy(t.getUnsafePtr(), values.data(), values.size() * 4);
  return t;
}

/// Float patterns over the whole range: a sweep of bit patterns plus the
/// cases at the edges of the formats.
std::vector<float> floatSamples() {
  std::vector<float> out;
  // The counter is 64 bits wide because the bound, 2^32, does not fit in 32 bits; a uint32_t would
  // wrap and never end the loop. The step yields 16580 patterns, including negative numbers and
  // NaNs.
  for (uint64_t u = 0; u < 0x100000000ull; u += 0x3F3F1) {
    out.push_back(floatOf(uint32_t(u)));
  }
  // These sit on or beside rounding boundaries that the sweep may miss. 0x1.ff8p-15 is the largest
  // binary16 subnormal, 1023 * 2^-24, and 0x1.fffp-1 is 2047.75 steps of 2^-11, so rounding up
  // carries into the exponent and gives 1.0.
  const float edges[] = {65520.0f,  65519.0f,  65504.0f,   1 + 0x1p-11f,
                         1 + 3 * 0x1p-11f,     0x1p-24f,   0x1p-25f,
                         0x1.8p-25f, 0x1p-26f, 0x1p-14f,   0x1.ff8p-15f,
                         -0.0f,     inf,       -inf,       1.0f,
                         -2.5f,     1e-40f,    3.4e38f,    0x1.fffp-1f};
  out.insert(out.end(), std::begin(edges), std::end(edges));
  return out;
}

TEST(TensorConvert, FloatToFloat16RoundsToNearestEven) {
  const std::vector<float> samples = floatSamples();
  Tensor src = floats(samples);
  Tensor dst = src.getCopyConvertedToType(ElemKind::Float16Ty);
  ASSERT_EQ(dst.getType(), Type(ElemKind::Float16Ty, {dim_t(samples.size())}));
  auto h = dst.getHandle<float16>();
  for (size_t i = 0; i < samples.size(); ++i) {
    const float f = samples[i];
    const uint16_t bits = h.raw(i).getBits();
    // NaN is handled first because it compares unequal to itself. In this direction the payload is
    // dropped: the result is one fixed quiet pattern per sign.
    if (std::isnan(f)) {
      EXPECT_EQ(bits, std::signbit(f) ? 0xFE00 : 0x7E00) << std::hex
                                                         << bitsOf(f);
      continue;
    }
    const double want = double(refHalf(f));
    EXPECT_EQ(double(float(h.raw(i))), want) << std::hex << bitsOf(f);
    // The sign needs its own check, since -0.0 == 0.0 would let a lost sign pass, for instance
    // when a tiny negative number rounds to zero.
    EXPECT_EQ(std::signbit(float(h.raw(i))), std::signbit(f));
  }
}

TEST(TensorConvert, Float16EdgePatterns) {
  // Pins literal bit patterns, so an error in the reference arithmetic could not hide one in the
  // conversion. 0x7BFF is 65504 and 0x7C00 is infinity, the two outcomes on either side of the
  // 65520 boundary.
  struct {
    float value;
    uint16_t bits;
  } cases[] = {
      {65520.0f, 0x7C00},       {65519.0f, 0x7BFF},
      {1 + 0x1p-11f, 0x3C00},   {1 + 3 * 0x1p-11f, 0x3C02},
      {0x1p-24f, 0x0001},       {0x1p-26f, 0x0000},
      {floatOf(0xFFC00000u), 0xFE00}, {floatOf(0x7F800001u), 0x7E00},
      {floatOf(0x7FFFFFFFu), 0x7E00},
  };
  for (const auto &c : cases) {
    Tensor t = floats({c.value}).getCopyConvertedToType(ElemKind::Float16Ty);
    EXPECT_EQ(t.getHandle<float16>().raw(0).getBits(), c.bits)
        << std::hex << bitsOf(c.value);
  }
}

TEST(TensorConvert, Float16ToFloatIsExactForEveryPattern) {
  Tensor src(ElemKind::Float16Ty, {65536});
  auto s = src.getHandle<float16>();
  for (uint32_t b = 0; b < 65536; ++b) {
    s.raw(b) = float16::fromBits(uint16_t(b));
  }
  Tensor dst = src.getCopyConvertedToType(ElemKind::FloatTy);
  auto d = dst.getHandle<float>();
  for (uint32_t b = 0; b < 65536; ++b) {
    const float f = d.raw(b);
    const bool negative = b & 0x8000;
    if ((b & 0x7C00) == 0x7C00 && (b & 0x3FF)) {
      // A NaN keeps its sign and payload and comes out quiet.
      ASSERT_TRUE(std::isnan(f)) << b;
      // The 10 payload bits move to the top of the 23-bit float mantissa, and 0x7FC00000 sets the
      // quiet bit. Pattern 0xFC01 must therefore become 0xFFC02000.
      EXPECT_EQ(bitsOf(f), (negative ? 0x80000000u : 0u) | 0x7FC00000u |
                               (uint32_t(b & 0x3FF) << 13))
          << std::hex << b;
      continue;
    }
    // Infinities are compared here because fieldValue would read their exponent field as an
    // ordinary one.
    if ((b & 0x7FFF) == 0x7C00) {
      EXPECT_EQ(f, negative ? -inf : inf);
      continue;
    }
    ASSERT_EQ(double(f), fieldValue(b, 5, 10)) << std::hex << b;
    EXPECT_EQ(std::signbit(f), negative);
  }
}

TEST(TensorConvert, FloatToBFloat16RoundsToNearestEven) {
  const std::vector<float> samples = floatSamples();
  Tensor dst = floats(samples).getCopyConvertedToType(ElemKind::BFloat16Ty);
  auto h = dst.getHandle<bfloat16>();
  for (size_t i = 0; i < samples.size(); ++i) {
    const float f = samples[i];
    const float got = float(h.raw(i));
    // The sweep asks only that a NaN stays a NaN. Its sign is left to the table below, where
    // 0xFF800001 is expected to give a positive pattern and 0xFFC00000 a negative one.
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(got)) << std::hex << bitsOf(f);
      continue;
    }
    EXPECT_EQ(double(got), refBFloat(f)) << std::hex << bitsOf(f);
    EXPECT_EQ(std::signbit(got), std::signbit(f));
  }
  // A bfloat16 is the upper half of a float, so the lower 16 bits decide the rounding. 0xFFFF is
  // above half and increments the upper part; 0x8000 is exactly half and leaves the even 0x3F80
  // alone.
  struct {
    uint32_t floatBits;
    uint16_t bits;
  } cases[] = {
      {0x3F80FFFFu, 0x3F81}, // rounded up
      {0x3F808000u, 0x3F80}, // a tie goes to even
      {0xFF800001u, 0x7FC0}, // a NaN that truncation would make infinite
      {0xFFC00000u, 0xFFC0}, // a quiet negative NaN keeps its sign
  };
  for (const auto &c : cases) {
    Tensor t =
        floats({floatOf(c.floatBits)}).getCopyConvertedToType(ElemKind::BFloat16Ty);
    EXPECT_EQ(t.getHandle<bfloat16>().raw(0).getBits(), c.bits)
        << std::hex << c.floatBits;
  }
}

TEST(TensorConvert, BFloat16ToFloatIsExactForEveryPattern) {
  Tensor src(ElemKind::BFloat16Ty, {65536});
  auto s = src.getHandle<bfloat16>();
  for (uint32_t b = 0; b < 65536; ++b) {
    s.raw(b) = bfloat16::fromBits(uint16_t(b));
  }
  Tensor dst = src.getCopyConvertedToType(ElemKind::FloatTy);
  auto d = dst.getHandle<float>();
  for (uint32_t b = 0; b < 65536; ++b) {
    // The 16 bits become the upper half of the float.
    ASSERT_EQ(bitsOf(d.raw(b)), b << 16);
    // The bit comparison above covers all patterns. The value comparison skips exponent fields of
    // all ones, which fieldValue does not decode as infinity or NaN.
    if ((b & 0x7F80) != 0x7F80) {
      ASSERT_EQ(double(d.raw(b)), fieldValue(b, 8, 7)) << std::hex << b;
    }
  }
}

TEST(TensorConvert, IntegerConversions) {
  // index32 to float: the nearest float, ties to even.
  const std::vector<int32_t> i32 = {0,        -3,        16777217, 16777219,
                                    -16777217, 2147483647, -2147483647 - 1,
                                    123456789};
  Tensor a(ElemKind::Int32ITy, {dim_t(i32.size())});
  std::memcpy(a.getUnsafePtr(), i32.data(), i32.size() * 4);
  Tensor af = a.getCopyConvertedToType(ElemKind::FloatTy);
  Tensor a64 = a.getCopyConvertedToType(ElemKind::Int64ITy);
  for (size_t i = 0; i < i32.size(); ++i) {
    // Above 2^24 floats are 2 apart, so 16777217 lies halfway and goes down to 16777216, while
    // 16777219 goes up to 16777220. The reference starts from the exact integer in long double, so
    // it rounds once.
    EXPECT_EQ((long double)af.getHandle<float>().raw(i), refFloat(i32[i]))
        << i32[i];
    EXPECT_EQ(a64.getHandle<int64_t>().raw(i), int64_t(i32[i]));
  }

  const int64_t two32 = int64_t(1) << 32;
  const std::vector<int64_t> i64 = {two32 + 5,
                                    (int64_t(1) << 53) + 1,
                                    -1,
                                    int64_t(1) << 31,
                                    std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(),
                                    -two32 - 7};
  Tensor b(ElemKind::Int64ITy, {dim_t(i64.size())});
  std::memcpy(b.getUnsafePtr(), i64.data(), i64.size() * 8);
  Tensor bf = b.getCopyConvertedToType(ElemKind::FloatTy);
  Tensor b32 = b.getCopyConvertedToType(ElemKind::Int32ITy);
  for (size_t i = 0; i < i64.size(); ++i) {
    EXPECT_EQ((long double)bf.getHandle<float>().raw(i),
              refFloat((long double)i64[i]))
        << i64[i];
    // The low 32 bits as a signed number.
    int64_t low = ((i64[i] % two32) + two32) % two32;
    if (low >= two32 / 2) {
      low -= two32;
    }
    EXPECT_EQ(b32.getHandle<int32_t>().raw(i), low) << i64[i];
  }
  EXPECT_EQ(bf.getHandle<float>().raw(1), 9007199254740992.0f) << "2^53 + 1";
  EXPECT_EQ(b32.getHandle<int32_t>().raw(0), 5) << "2^32 + 5";

  // float to index32 cuts toward zero; NaN and values beyond the range
  // saturate rather than being undefined.
  const std::vector<float> f = {-1.7f, 2.9f, -0.0f, 1e9f, 3e9f, -3e9f,
                                std::nanf(""), -inf};
  // The results in order: -1.7 and 2.9 lose their fractions, 3e9 stops at the largest int32 and
  // -3e9 at the smallest, NaN becomes 0 and negative infinity the smallest. The smallest is
  // written as a subtraction because 2147483648 does not fit in an int.
  const std::vector<int32_t> want = {-1, 2, 0, 1000000000, 2147483647,
                                     -2147483647 - 1, 0, -2147483647 - 1};
  Tensor c32 = floats(f).getCopyConvertedToType(ElemKind::Int32ITy);
  auto c = c32.getHandle<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(c.begin(), c.end()), want);
}

TEST(TensorConvert, FloatToFloatCopiesBits) {
  Tensor src = floats({floatOf(0x7FC01234u), -0.0f, 1.5f});
  Tensor dst = src.getCopyConvertedToType(ElemKind::FloatTy);
  // Converting to the same kind still gives a separate buffer, so a caller may change the copy
  // without touching the source.
  EXPECT_NE(dst.getUnsafePtr(), src.getUnsafePtr());
  // Compares the 12 bytes of three floats, because == would fail on the NaN and would accept 0.0
  // in place of -0.0.
  EXPECT_EQ(std::memcmp(dst.getUnsafePtr(), src.getUnsafePtr(), 12), 0);
}

TEST(TensorConvert, ShapesOfTheResult) {
  // A scalar has one element.
  Tensor scalar(ElemKind::FloatTy, {});
  // With no dimensions there is still one element, at raw index 0; only a dimension of zero makes
  // a tensor empty.
  scalar.getHandle<float>().raw(0) = 2.5f;
  Tensor h = scalar.getCopyConvertedToType(ElemKind::Float16Ty);
  EXPECT_EQ(h.dims().size(), 0u);
  EXPECT_EQ(float(h.getHandle<float16>().raw(0)), 2.5f);

  // A zero dimension gives an empty tensor.
  Tensor empty(ElemKind::Int32ITy, {0, 3});
  Tensor e = empty.getCopyConvertedToType(ElemKind::FloatTy);
  EXPECT_EQ(e.getType(), Type(ElemKind::FloatTy, {0, 3}));
  EXPECT_EQ(e.getUnpaddedSizeInBytes(), 0u);

  // A padded source is read through its strides; the result is dense.
  Tensor padded(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1}));
  // A row of three floats takes 12 bytes and is aligned to 16, which leaves one extra slot per
  // row. The -99 values sit in those slots and would appear in the result if the conversion read
  // the buffer straight through.
  const float slots[] = {1, 2, 3, -99, 4, 5, 6, -99};
  std::memcpy(padded.getUnsafePtr(), slots, sizeof(slots));
  Tensor dense = padded.getCopyConvertedToType(ElemKind::BFloat16Ty);
  EXPECT_EQ(dense.getType(), Type(ElemKind::BFloat16Ty, {2, 3}));
  std::vector<float> got;
  for (bfloat16 v : dense.getHandle<bfloat16>()) {
    got.push_back(float(v));
  }
  // The extra parentheses stop the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The result is owned, host resident and in no pool.
  EXPECT_FALSE(dense.isUnowned());
  ASSERT_NE(dense.getResidency(), nullptr);
  EXPECT_FALSE(dense.isDeviceResident());
  EXPECT_EQ(dense.getOwningPool(), nullptr);
}

// Builds one expected or input row: the data bytes, then each parameter with its low byte first.
// As float16, 0.5 is 0x3800 and adds 00 38; as float it adds 00 00 00 3F. Two parameters thus take
// 4 or 8 bytes.
std::vector<uint8_t> rowBytes(std::vector<uint8_t> data,
                              std::vector<float> params, bool half) {
  for (float p : params) {
    if (half) {
      const uint16_t b = float16(p).getBits();
      data.push_back(uint8_t(b));
      data.push_back(uint8_t(b >> 8));
    } else {
      const uint32_t b = bitsOf(p);
      for (int k = 0; k < 4; ++k) {
        data.push_back(uint8_t(b >> (8 * k)));
      }
    }
  }
  return data;
}

// Needs at least one row, and all rows as long as the first, because that width is copied from
// each of them. Passing alignments spaces the rows further apart; without them the rows are dense.
Tensor fusedTensor(ElemKind kind, const std::vector<std::vector<uint8_t>> &rows,
                   llvm::ArrayRef<dim_t> alignments = {}) {
  const dim_t width = dim_t(rows[0].size());
  Type base(kind, {1}, 1.0f, 0);
  Type ty = alignments.empty()
                ? Type::newShape(base, {dim_t(rows.size()), width})
                : Type::newShape(base, {dim_t(rows.size()), width}, alignments);
  Tensor t(ty);
  // The fill gives bytes outside the rows a conspicuous value, so a conversion that took padding
  // for row data would produce rows that fail the comparison.
  std::memset(t.getUnsafePtr(), 0xEE, t.getUnpaddedSizeInBytes());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::memcpy(t.getUnsafePtr() + r * ty.strides()[0], rows[r].data(),
                width);
  }
  return t;
}

// Steps by the row stride but copies only the row's width, so padding is left out and a dense and
// a padded tensor with equal contents compare equal.
std::vector<std::vector<uint8_t>> rowsOf(const Tensor &t) {
  std::vector<std::vector<uint8_t>> rows;
  const size_t width = t.dims()[1];
  for (size_t r = 0; r < t.dims()[0]; ++r) {
    const char *p = t.getUnsafePtr() + r * t.getType().strides()[0];
    rows.emplace_back(p, p + width);
  }
  return rows;
}

TEST(TensorConvert, FusedRowsChangeTheirParameterWidthAndPacking) {
  using K = ElemKind;
  // Scales and offsets exactly representable in float16, so that the rows
  // are unambiguous in both directions.
  const std::vector<float> p1 = {0.5f, -2.0f}, p2 = {0.25f, 3.0f};
  // Each case gives whole rows before and after. Unpacking doubles the data bytes, so a 4-bit row
  // of 2 data bytes and float16 parameters grows from 6 to 12 bytes: 0x21 0x43 becomes 1, 2, 3, 4
  // and the parameters widen from 4 to 8 bytes.
  struct {
    K from, to;
    std::vector<std::vector<uint8_t>> in, out;
    const char *why;
  } cases[] = {
      {K::UInt8FusedFP16QTy, K::UInt8FusedQTy,
       {rowBytes({1, 2, 3}, p1, true), rowBytes({4, 5, 6}, p2, true)},
       {rowBytes({1, 2, 3}, p1, false), rowBytes({4, 5, 6}, p2, false)},
       "float16 parameters widen"},
      {K::UInt4FusedFP16QTy, K::UInt8FusedQTy,
       {rowBytes({0x21, 0x43}, p1, true)},
       {rowBytes({1, 2, 3, 4}, p1, false)},
       "4-bit values unpack, low nibble first"},
      {K::UInt4FusedQTy, K::UInt8FusedQTy,
       {rowBytes({0x21, 0x43}, p1, false), rowBytes({0xF0, 0x0F}, p2, false)},
       {rowBytes({1, 2, 3, 4}, p1, false), rowBytes({0, 15, 15, 0}, p2, false)},
       "4-bit values unpack, parameters copied"},
      {K::UInt4FusedFP16QTy, K::UInt4FusedQTy,
       {rowBytes({0x21, 0x43}, p1, true)},
       {rowBytes({0x21, 0x43}, p1, false)},
       "packed data stays packed"},
      {K::UInt8FusedQTy, K::UInt8FusedFP16QTy,
       {rowBytes({1, 2, 3}, p1, false)},
       {rowBytes({1, 2, 3}, p1, true)},
       "float parameters narrow"},
      {K::UInt4FusedQTy, K::UInt4FusedFP16QTy,
       {rowBytes({0x21}, p2, false)},
       {rowBytes({0x21}, p2, true)},
       "packed data, float parameters narrow"},
  };
  for (const auto &c : cases) {
    // The source is built dense and with rows 32 bytes apart. Both must give the same dense result
    // type, since padding belongs to the source layout and is not carried over.
    for (bool padded : {false, true}) {
      Tensor src = padded ? fusedTensor(c.from, c.in, {32, 1})
                          : fusedTensor(c.from, c.in);
      Tensor dst = src.getCopyConvertedToType(c.to);
      EXPECT_EQ(dst.getType(),
                Type(c.to, {dim_t(c.out.size()), dim_t(c.out[0].size())},
                     1.0f, 0))
          << c.why;
      EXPECT_EQ(rowsOf(dst), c.out) << c.why << (padded ? " (padded)" : "");
    }
  }
}

TEST(TensorConvert, FusedRoundTripRoundsTheParameters) {
  std::vector<std::vector<uint8_t>> rows;
  for (int r = 0; r < 3; ++r) {
    rows.push_back(rowBytes({1, 2, 3, 4}, {0.1f * (r + 1), -1.3f}, false));
  }
  Tensor src = fusedTensor(ElemKind::UInt8FusedQTy, rows);
  Tensor half = src.getCopyConvertedToType(ElemKind::UInt8FusedFP16QTy);
  // Four data bytes plus two float16 parameters make 8 bytes a row; converting back to float
  // parameters restores 12.
  EXPECT_EQ(half.dims(), llvm::ArrayRef<dim_t>({3, 8}));
  Tensor back = half.getCopyConvertedToType(ElemKind::UInt8FusedQTy);
  EXPECT_EQ(back.dims(), llvm::ArrayRef<dim_t>({3, 12}));
  auto got = rowsOf(back);
  for (int r = 0; r < 3; ++r) {
    // Precision is lost once, on the way to float16, and widening is exact. For 0.1f the value
    // that comes back is 0.0999755859375, and the data bytes must return unchanged.
    const std::vector<float> rounded = {float(float16(0.1f * (r + 1))),
                                        float(float16(-1.3f))};
    EXPECT_EQ(got[r], rowBytes({1, 2, 3, 4}, rounded, false)) << r;
  }
}

TEST(TensorConvert, FusedRowsBeyondFloat16AreRefusedByName) {
  using K = ElemKind;
  // 65504 is the largest float16.
  struct {
    K from, to;
    std::vector<float> params; // of the second row; the first fits
    bool refused;
  } cases[] = {
      {K::UInt8FusedQTy, K::UInt8FusedFP16QTy, {1e5f, 0.0f}, true},
      {K::UInt8FusedQTy, K::UInt8FusedFP16QTy, {0.5f, -7e4f}, true},
      {K::UInt8FusedQTy, K::UInt8FusedFP16QTy, {65504.0f, -65504.0f}, false},
      {K::UInt4FusedQTy, K::UInt4FusedFP16QTy, {7e4f, 1.0f}, true},
      {K::UInt4FusedQTy, K::UInt8FusedQTy, {7e4f, 1.0f}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Type::getElementName(c.to).str() + " " +
                 std::to_string(c.params[0]) + " " +
                 std::to_string(c.params[1]));
    const bool half = false;
    // The bad parameters go in the second row, so the conversion has to look past the first one.
    // All source kinds here hold float parameters, hence half is false.
    Tensor src = fusedTensor(c.from, {rowBytes({1, 2}, {0.5f, 1.0f}, half),
                                      rowBytes({3, 4}, c.params, half)});
    auto converted = src.tryGetCopyConvertedToType(c.to, "The table t");
    // The last case keeps float parameters in the target kind, so 7e4 is accepted there although
    // it exceeds the float16 range.
    if (!c.refused) {
      EXPECT_TRUE(bool(converted));
      continue;
    }
    ASSERT_FALSE(bool(converted));
    const std::string message = ERR_TO_STRING(converted.takeError());
    // Rows are counted from zero, so row 1 is the second. The trailing space in the searched text
    // keeps a number such as 10 from matching.
    EXPECT_NE(message.find("The table t cannot be stored as " +
                           Type::getElementName(c.to).str() + ": row 1 "),
              std::string::npos)
        << message;
  }
}

TEST(TensorConvert, ConvertInPlaceTakesItsOwnBuffer) {
  Tensor parent = floats({1.0f, 2.0f, 3.0f, 4.0f});
  const std::vector<char> before(parent.getUnsafePtr(),
                                 parent.getUnsafePtr() + 16);
  // The view shares the parent's buffer. Converting it must therefore allocate, because writing
  // float16 values in place would corrupt the parent's floats; the snapshot taken above is used to
  // check that.
  Tensor view = parent.getUnowned({2, 2});
  view.convertToType(ElemKind::Float16Ty);
  EXPECT_FALSE(view.isUnowned());
  EXPECT_NE(view.getUnsafePtr(), parent.getUnsafePtr());
  EXPECT_NE(view.getResidency(), parent.getResidency());
  EXPECT_EQ(view.getType(), Type(ElemKind::Float16Ty, {2, 2}));
  // Index {1, 0} in a 2 by 2 shape is the third element, so this also shows that the order
  // survives the conversion.
  EXPECT_EQ(float(view.getHandle<float16>().at({1, 0})), 3.0f);
  EXPECT_EQ(std::memcmp(before.data(), parent.getUnsafePtr(), 16), 0);

  // Declared before the tensor that uses it, so it is destroyed after that tensor.
  TensorPool pool;
  Type ty(ElemKind::Int32ITy, {2});
  Tensor pooled(&ty, &pool);
  pooled.getHandle<int32_t>().clear(7);
  pooled.convertToType(ElemKind::FloatTy);
  // The converted buffer does not come from the pool, so the tensor must no longer name the pool
  // as its owner.
  EXPECT_EQ(pooled.getOwningPool(), nullptr);
  EXPECT_EQ(pooled.getHandle<float>().raw(1), 7.0f);
}

TEST(TensorConvertDeathTest, UnsupportedPairsAreFatal) {
  Tensor f = floats({1.0f});
  EXPECT_DEATH(f.getCopyConvertedToType(ElemKind::Float64Ty),
               "Conversion from float to float64 is not supported");
  EXPECT_DEATH(f.getCopyConvertedToType(ElemKind::Int8QTy),
               "Conversion from float to i8 is not supported");
  Tensor partial;
  // Four floats need 16 bytes and only 8 are provided, so half the elements have no data to
  // convert.
  partial.reset(Type(ElemKind::FloatTy, {4}), 8);
  EXPECT_DEATH(partial.getCopyConvertedToType(ElemKind::Float16Ty),
               "does not hold all of its elements");
  // Two float parameters already take 8 bytes, so a 6-byte row cannot hold them, let alone any
  // data.
  Tensor fused(ElemKind::UInt8FusedQTy, {1, 6}, 1.0f, 0);
  EXPECT_DEATH(fused.getCopyConvertedToType(ElemKind::UInt8FusedFP16QTy),
               "rows of at least 8 bytes");
}

// D and S must be the C++ types of destKind and srcKind. For a 2-byte D, a row of three elements
// takes 6 bytes and is aligned to 8, so the destination has 2 * 4 = 8 slots and src must have 8
// values. Slot i receives src[i], padding included.
template <class D, class S>
Tensor castInto(ElemKind destKind, ElemKind srcKind, const std::vector<S> &src) {
  // A padded destination: its padding slots are cast too.
  Tensor dest(Type::newShape(Type(destKind, {1}), {2, 3}, {8, 1}));
  EXPECT_EQ(dest.getSizeInBytes() / sizeof(D), src.size());
  Tensor source(srcKind, {dim_t(src.size())});
  std::memcpy(source.getUnsafePtr(), src.data(), src.size() * sizeof(S));
  dest.copyWithCast<D, S>(&source);
  return dest;
}

TEST(TensorConvert, CopyWithCastCastsEverySlotThroughFloat) {
  const std::vector<float> fl = {0.1f, 65519.0f, 1e-8f, -3.75f,
                                 1 + 0x1p-11f, 70000.0f, -0.0f, 2.0f};
  Tensor a = castInto<float16, float>(ElemKind::Float16Ty, ElemKind::FloatTy, fl);
  // Reads by raw slot index, which also visits the padding slots at 3 and 7. Among the values,
  // 1e-8f is under half of 2^-24 and becomes zero, and 70000 becomes infinity.
  for (size_t i = 0; i < fl.size(); ++i) {
    EXPECT_EQ(double(float(a.getHandle<float16>().raw(i))),
              double(refHalf(fl[i])))
        << fl[i];
  }

  std::vector<float16> halves;
  for (float v : fl) {
    halves.push_back(float16(v));
  }
  Tensor b = castInto<bfloat16, float16>(ElemKind::BFloat16Ty,
                                         ElemKind::Float16Ty, halves);
  // The reference starts from the float16 value, not the original float. 65519 is first stored as
  // 65504, which is 255.875 bfloat16 steps of 256 and so becomes 65536.
  for (size_t i = 0; i < halves.size(); ++i) {
    EXPECT_EQ(double(float(b.getHandle<bfloat16>().raw(i))),
              refBFloat(float(halves[i])));
  }

  std::vector<bfloat16> bf;
  for (float v : fl) {
    bf.push_back(bfloat16(v));
  }
  Tensor c = castInto<float16, bfloat16>(ElemKind::Float16Ty,
                                         ElemKind::BFloat16Ty, bf);
  // The order of formats matters: 65519 as a bfloat16 is already 65536, which is beyond float16
  // and gives infinity, whereas the direct cast above gives 65504.
  for (size_t i = 0; i < bf.size(); ++i) {
    EXPECT_EQ(double(float(c.getHandle<float16>().raw(i))),
              double(refHalf(float(bf[i]))));
  }

  // Integers become float first, then float16.
  const std::vector<int32_t> ints = {0, -1, 2049, 2051, 65519, 65536,
                                     16777217, -70000};
  Tensor d =
      castInto<float16, int32_t>(ElemKind::Float16Ty, ElemKind::Int32ITy, ints);
  const std::vector<int64_t> longs = {0, -1, 2049, 2051, 65519, 65536,
                                      (int64_t(1) << 40) + 1, -70000};
  Tensor e =
      castInto<float16, int64_t>(ElemKind::Float16Ty, ElemKind::Int64ITy, longs);
  // One loop serves both lists because they have equal length. The nested references follow the
  // two roundings: 2^40 + 1 becomes 2^40 as a float and then infinity, while 2049 is exact as a
  // float and ties to 2048 as a float16.
  for (size_t i = 0; i < ints.size(); ++i) {
    EXPECT_EQ((long double)float(d.getHandle<float16>().raw(i)),
              refHalf(refFloat(ints[i])))
        << ints[i];
    EXPECT_EQ((long double)float(e.getHandle<float16>().raw(i)),
              refHalf(refFloat((long double)longs[i])))
        << longs[i];
  }
}

TEST(TensorConvertDeathTest, CopyWithCastNeedsEnoughSourceElements) {
  Tensor dest(ElemKind::Float16Ty, {4});
  Tensor small(ElemKind::FloatTy, {3});
  // The inner parentheses are needed because the comma between the template arguments would
  // otherwise split the macro argument.
  EXPECT_DEATH((dest.copyWithCast<float16, float>(&small)), "fewer elements");
  // The element count is sufficient here; what fails is the size, 4 bytes stored against the 8
  // bytes of int64_t.
  Tensor wrong(ElemKind::Int32ITy, {4});
  EXPECT_DEATH((dest.copyWithCast<float16, int64_t>(&wrong)),
               "elements of another size");
}

} // namespace
