// The interpreter's quantize, dequantize, rescale, lookup-table, conversion
// and profiling kernels against values worked out by hand.

#include "NNKernelTestSupport.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace tarq;
using namespace tarq::nntest;

namespace {

/// Element \p i of \p T as its bit pattern, or set from one.
uint64_t getBits(const Tensor &T, size_t i) {
  // The element size comes from the tensor's type, so one pair of helpers serves kinds of 1 to 8
  // bytes. The copy fills the low-order bytes of a zeroed 64-bit word on a little-endian host,
  // which leaves the upper bytes zero: an i8 of -1 reads back as 0xFF, not as sixteen F digits.
  // Expected values have to be written in that same zero-extended form.
  const size_t size = T.getType().getElementSize();
  uint64_t bits = 0;
  std::memcpy(&bits, T.getUnsafePtr() + i * size, size);
  return bits;
}
void setBits(Tensor &T, size_t i, uint64_t bits) {
  // Just the element's own bytes are copied, so higher bits of the argument are dropped. No bounds
  // check is made on the index; the caller keeps it below the element count.
  const size_t size = T.getType().getElementSize();
  std::memcpy(T.getUnsafePtr() + i * size, &bits, size);
}

// These three turn a readable number into the stored pattern of its kind, so tables can mix them
// with raw hex patterns where a NaN payload or a subnormal matters.
uint64_t f32(float v) { return floatBits(v); }
uint64_t f16(float v) { return float16(v).getBits(); }
uint64_t bf16(float v) { return bfloat16(v).getBits(); }
/// Two's-complement bits of an integer of \p bytes bytes.
uint64_t ibits(int64_t v, unsigned bytes) {
  // Eight bytes are handled apart because shifting a 64-bit one by 64 is undefined. For narrower
  // kinds the mask clears the sign extension: ibits(-128, 1) is 0x80 and ibits(-7, 1) is 0xF9,
  // which is what getBits returns for such elements.
  return bytes == 8 ? uint64_t(v) : uint64_t(v) & ((uint64_t(1) << 8 * bytes) - 1);
}

//===----------------------------------------------------------------------===//
// Quantize, dequantize and rescale
//===----------------------------------------------------------------------===//

/// One element-wise kernel over a vector: stored bits in, bits out.
struct ElementCase {
  const char *name;
  ElemKind inKind;
  // Scale and offset matter for quantized kinds alone. Rows with a float, index or bool side write
  // 1 and 0 here, and runElementCase leaves them out of the type.
  float inScale;
  int32_t inOffset;
  ElemKind outKind;
  float outScale;
  int32_t outOffset;
  // Both lists hold bit patterns, one per element. The input list sets the length of both tensors,
  // and the output list decides how many results are compared, so a shorter output list would
  // leave the tail unchecked.
  std::vector<uint64_t> in, out;
};

// GoogleTest finds this overload through the argument's type and prints the case name on failure
// in place of a dump of the struct's bytes.
void PrintTo(const ElementCase &c, std::ostream *os) { *os << c.name; }

enum class Op { Quantize, Dequantize, Rescale, Convert };

// Builds a program of a single instruction over two vectors, fills the source, runs it and
// compares the destination bit by bit. Comparing patterns tells -0 from +0 and one NaN payload
// from another, which a float comparison could not do.
void runElementCase(const ElementCase &tc, Op op) {
  IRProgram P;
  const dim_t n = dim_t(tc.in.size());
  // Picks the Type constructor by kind, so that a scale and offset are given to quantized vectors
  // and to no others.
  auto typeOf = [](ElemKind k, dim_t n, float s, int32_t o) {
    return isQuantizedElemKind(k) ? Type(k, {n}, s, o) : Type(k, {n});
  };
  auto *src = P.var("src", typeOf(tc.inKind, n, tc.inScale, tc.inOffset));
  auto *dest = P.var("dest", typeOf(tc.outKind, n, tc.outScale, tc.outOffset));
  switch (op) {
  case Op::Quantize:
    P.builder().createQuantizeInst("q", dest, src);
    break;
  case Op::Dequantize:
    P.builder().createDequantizeInst("dq", dest, src);
    break;
  case Op::Rescale:
    P.builder().createRescaleQuantizedInst("rq", dest, src);
    break;
  case Op::Convert:
    P.builder().createConvertToInst("cv", dest, src);
    break;
  }
  // The source is filled after the instruction is built but before the run, since the builder
  // records the operands and the run reads their contents.
  for (size_t i = 0; i < tc.in.size(); ++i) {
    setBits(P.tensor(src), i, tc.in[i]);
  }
  TARQ_EXPECT_RUNS(P);
  for (size_t i = 0; i < tc.out.size(); ++i) {
    EXPECT_EQ(getBits(P.tensor(dest), i), tc.out[i]) << "element " << i;
  }
}

const ElementCase quantizeCases[] = {
    {"i8_half_scale_ties_to_even", ElemKind::FloatTy, 1, 0, ElemKind::Int8QTy,
     0.5f, 0,
     {f32(0.25f), f32(0.75f), f32(100.0f), f32(-100.0f), f32(1.25f),
      f32(-0.25f)},
     {0, 2, 127, ibits(-128, 1), 2, 0}},
    {"ui8_offset", ElemKind::FloatTy, 1, 0, ElemKind::UInt8QTy, 1.0f, 10,
     {f32(-20.0f), f32(300.0f), f32(0.5f), f32(-9.5f)}, {0, 255, 10, 0}},
    {"i16", ElemKind::FloatTy, 1, 0, ElemKind::Int16QTy, 0.25f, 3,
     {f32(1000.1f), f32(9000.0f), f32(-9000.0f), f32(-0.375f)},
     {4003, 32767, ibits(-32768, 2), 1}},
    {"i32_saturates_beyond_16_bits", ElemKind::FloatTy, 1, 0,
     ElemKind::Int32QTy, 1.0f, 100000,
     {f32(5.0f), f32(3e9f), f32(-3e9f)},
     {100005, 2147483647, ibits(-2147483648LL, 4)}},
    {"from_float16", ElemKind::Float16Ty, 1, 0, ElemKind::Int8QTy, 0.5f, -1,
     {f16(1.25f), f16(-3.0f)}, {1, ibits(-7, 1)}},
    {"from_bfloat16", ElemKind::BFloat16Ty, 1, 0, ElemKind::Int8QTy, 2.0f, 0,
     {bf16(5.0f), bf16(-7.0f)}, {2, ibits(-4, 1)}},
};

class QuantizeTest : public ::testing::TestWithParam<ElementCase> {};
TEST_P(QuantizeTest, RoundsTiesToEvenAndSaturates) {
  runElementCase(GetParam(), Op::Quantize);
}
// The case name becomes part of the test name, so names within a table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QuantizeTest,
                         ::testing::ValuesIn(quantizeCases),
                         [](const auto &info) { return info.param.name; });

// The result is (stored - offset) * scale. For ui8, 255 - 200 = 55 and 55 * 0.5 = 27.5. In the i32
// row the difference is 2147483647 + 2147483648 = 4294967295, which overflows 32 bits and so needs
// a wider subtraction before the conversion to float. The half-width rows expect the product taken
// in float and narrowed once at the end.
const ElementCase dequantizeCases[] = {
    {"i8", ElemKind::Int8QTy, 0.1f, -128, ElemKind::FloatTy, 1, 0,
     {ibits(-128, 1), 127, 0},
     {f32(0.0f), f32(255.0f * 0.1f), f32(128.0f * 0.1f)}},
    {"ui8", ElemKind::UInt8QTy, 0.5f, 200, ElemKind::FloatTy, 1, 0,
     {255, 0}, {f32(27.5f), f32(-100.0f)}},
    {"i16", ElemKind::Int16QTy, 0.25f, -3, ElemKind::FloatTy, 1, 0,
     {ibits(-32768, 2), 32767}, {f32(-8191.25f), f32(8192.5f)}},
    {"i32_difference_in_64_bits", ElemKind::Int32QTy, 1.0f, -2147483647 - 1,
     ElemKind::FloatTy, 1, 0, {2147483647}, {f32(4294967295.0f)}},
    {"i8_to_float16", ElemKind::Int8QTy, 0.3f, 2, ElemKind::Float16Ty, 1, 0,
     {7, ibits(-100, 1)},
     {f16(5.0f * 0.3f), f16(-102.0f * 0.3f)}},
    {"i8_to_bfloat16", ElemKind::Int8QTy, 0.3f, 2, ElemKind::BFloat16Ty, 1, 0,
     {7}, {bf16(5.0f * 0.3f)}},
};

class DequantizeTest : public ::testing::TestWithParam<ElementCase> {};
TEST_P(DequantizeTest, ScalesTheDifferenceToTheOffset) {
  runElementCase(GetParam(), Op::Dequantize);
}
INSTANTIATE_TEST_SUITE_P(Cases, DequantizeTest,
                         ::testing::ValuesIn(dequantizeCases),
                         [](const auto &info) { return info.param.name; });

// A fused row carries its codes followed by a float scale and a float offset, here 3 + 4 + 4 = 11
// bytes. Its offset is a real number added after scaling, unlike the integer offset that is
// subtracted from the codes of the other quantized kinds: code 201 of row 0 stands for 201 * 0.5 -
// 1.25 = 99.25.
TEST(DequantizeFused, RowsUseTheirOwnScaleAndOffset) {
  IRProgram P;
  // The scale 1 and offset 0 of the type take no part in the expected values, which come from the
  // parameters stored in the rows.
  auto *src = P.var("src", ElemKind::UInt8FusedQTy, {2, 3 + 8}, 1.0f, 0);
  auto *dest = P.var("dest", ElemKind::FloatTy, {2, 3});
  P.builder().createDequantizeInst("dq", dest, src);
  const float scales[] = {0.5f, 0.1f}, offsets[] = {-1.25f, 3.0f};
  uint8_t *data = reinterpret_cast<uint8_t *>(P.tensor(src).getUnsafePtr());
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Codes differ between rows and columns, so reading the wrong byte shows. The largest is 10
      // + 200 + 1 = 211, still within a uint8.
      data[r * 11 + c] = uint8_t(10 * r + 100 * c + 1);
    }
    // The parameters start at bytes 3 and 7 of a row, which are not aligned for a float, so they
    // are copied bytewise and not stored through a float pointer.
    std::memcpy(data + r * 11 + 3, &scales[r], 4);
    std::memcpy(data + r * 11 + 7, &offsets[r], 4);
  }
  TARQ_EXPECT_RUNS(P);
  std::vector<float> expected;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The arithmetic is done in float, product first and then the sum, because the comparison
      // below is by bits and another order or width could differ in the last place.
      expected.push_back(float(10 * r + 100 * c + 1) * scales[r] + offsets[r]);
    }
  }
  EXPECT_TRUE(sameBits(P.handle<float>(dest), expected));
}

// The new code is (q - old offset) * old scale / new scale, rounded, plus the new offset, then
// saturated. In the i8_offsets row, 10 becomes (10 - 3) * 2 - 7 = 7 and 100 becomes 187, held at
// 127. Halves go to even: doubling the scale turns 3 into 1.5 and so 2, and 1 into 0.5 and so 0.
// Equal parameters must give back the same codes, including the lowest one.
const ElementCase rescaleCases[] = {
    {"i8_to_double_scale", ElemKind::Int8QTy, 1.0f, 0, ElemKind::Int8QTy, 2.0f,
     0, {3, 1, ibits(-3, 1), ibits(-1, 1)}, {2, 0, ibits(-2, 1), 0}},
    {"i8_equal_params", ElemKind::Int8QTy, 0.3f, 5, ElemKind::Int8QTy, 0.3f, 5,
     {ibits(-128, 1), 0, 127}, {ibits(-128, 1), 0, 127}},
    {"i8_offsets", ElemKind::Int8QTy, 0.5f, 3, ElemKind::Int8QTy, 0.25f, -7,
     {10, 100, ibits(-100, 1)}, {7, 127, ibits(-128, 1)}},
    {"i16_saturates", ElemKind::Int16QTy, 1.0f, 0, ElemKind::Int16QTy, 0.5f, 0,
     {1000, 20000}, {2000, 32767}},
    {"i16_equal_params", ElemKind::Int16QTy, 0.01f, -3, ElemKind::Int16QTy,
     0.01f, -3, {ibits(-32768, 2), 12345}, {ibits(-32768, 2), 12345}},
    {"i32_beyond_16_bits", ElemKind::Int32QTy, 1.0f, 0, ElemKind::Int32QTy,
     1.0f, 100000, {5, ibits(-7, 4)}, {100005, 99993}},
};

class RescaleTest : public ::testing::TestWithParam<ElementCase> {};
TEST_P(RescaleTest, ReexpressesUnderTheResultParameters) {
  runElementCase(GetParam(), Op::Rescale);
}
INSTANTIATE_TEST_SUITE_P(Cases, RescaleTest, ::testing::ValuesIn(rescaleCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Reduce-min and reduce-max of int8
//===----------------------------------------------------------------------===//

// The extreme of each row of i8 codes, re-expressed in the result's scale
// and offset when they are not the input's (rounded to nearest, halves away
// from zero, then the offset, and saturated, as a rescale): the codes were copied, so that a
// result of another scale stood for another value.
TEST(QuantizedReduceMinMax, RescalesTheExtremeToTheResultParameters) {
  struct Case {
    const char *name;
    float destScale;
    int32_t destOffset;
  } cases[] = {
      {"the input's parameters: the codes themselves", 0.5f, -10},
      {"half the step", 0.25f, -10},
      {"another offset, halves away from zero", 1.0f, 3},
      {"saturating", 0.05f, 0},
  };
  // Rows of codes of scale 0.5 and offset -10, whose minimum and maximum
  // are -128 .. 127 apart.
  const std::vector<int8_t> codes = {-128, 20, 127, 5, -9, -11, 7, 8, 6};
  // Both extremes are taken under each set of result parameters. At scale 1 and offset 3, the
  // maximum of the first row is code 127, real 68.5, which rounds to 69 and is stored as 72. At
  // scale 0.05 the minimum of the second row is -0.5 / 0.05 = -10, while its maximum, 7.5 / 0.05 =
  // 150, is held at 127.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool isMax : {false, true}) {
      IRProgram P;
      auto *batch = P.var("batch", ElemKind::Int8QTy, {3, 3}, 0.5f, -10);
      auto *dest =
          P.var("dest", ElemKind::Int8QTy, {3}, c.destScale, c.destOffset);
      // Reducing a 3 by 3 batch over axis 1 leaves one result per row, so result r covers codes 3r
      // to 3r + 2.
      if (isMax) {
        P.builder().createBatchedReduceMaxInst("max", dest, batch, {1});
      } else {
        P.builder().createBatchedReduceMinInst("min", dest, batch, {1});
      }
      auto B = P.handle<int8_t>(batch);
      for (size_t i = 0; i < codes.size(); ++i) {
        B.raw(i) = codes[i];
      }
      TARQ_EXPECT_RUNS(P);
      auto D = P.handle<int8_t>(dest);
      for (size_t r = 0; r < 3; ++r) {
        const auto row = codes.begin() + 3 * r;
        // The extreme can be taken on the codes themselves because a positive scale keeps their
        // order; the conversion to the result's parameters then happens once per row.
        const int32_t q = isMax ? *std::max_element(row, row + 3)
                                : *std::min_element(row, row + 3);
        // (q + 10) * 0.5 / destScale, halves away from zero, + destOffset.
        const float real = float(q + 10) * 0.5f;
        // The offset is added before the clamp and in double, so a far out-of-range value such as
        // -1180 reaches the clamp intact and becomes -128.
        const double want = std::min(
            127.0, std::max(-128.0, double(std::round(real / c.destScale)) +
                                        c.destOffset));
        EXPECT_EQ(int(D.raw(r)), int(want))
            << (isMax ? "max" : "min") << " of row " << r;
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Lookup tables
//===----------------------------------------------------------------------===//

template <class T> void runLookup(ElemKind kind) {
  // The limits are held in 64 bits so that hi - lo + 1 cannot overflow: 256 entries for int8 and
  // 65536 for int16.
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  const dim_t entries = dim_t(hi - lo + 1);
  IRProgram P;
  // The source has other parameters than the table and the result. They must not affect the
  // lookup, which goes by the stored integer and not by the real value it stands for.
  auto *src = P.var("src", kind, {2, 2}, 0.5f, 1);
  auto *map = P.var("map", kind, {entries}, 0.25f, -3);
  auto *dest = P.var("dest", kind, {2, 2}, 0.25f, -3);
  P.builder().createIntLookupTableInst("lut", dest, src, map);
  // Entry i holds a value that tells i apart: its reverse.
  Handle<T> M = P.handle<T>(map);
  for (dim_t i = 0; i < entries; ++i) {
    M.raw(i) = T(hi - int64_t(i));
  }
  // The smallest and largest values hit the two ends of the table, while 0 and -1 fall on either
  // side of its middle. For int8 they read entries 0, 128, 255 and 127, which hold 127, -1, -128
  // and 0.
  const T in[] = {T(lo), T(0), T(hi), T(-1)};
  for (dim_t i = 0; i < 4; ++i) {
    P.handle<T>(src).raw(i) = in[i];
  }
  TARQ_EXPECT_RUNS(P);
  // Stored value q reads entry q - lo.
  std::vector<T> expected;
  for (T q : in) {
    // The subtraction is done in 64 bits, since q - lo reaches 255 or 65535 and does not fit the
    // element type.
    expected.push_back(T(hi - (int64_t(q) - lo)));
  }
  EXPECT_TRUE(sameBits(P.handle<T>(dest), expected));
}

// The two widths share the procedure above but need tables of different length, so an index
// computed for the wrong width would show in one of them.
TEST(IntLookupTable, IndexesByTheStoredValueFromTheSmallest) {
  runLookup<int8_t>(ElemKind::Int8QTy);
  runLookup<int16_t>(ElemKind::Int16QTy);
}

//===----------------------------------------------------------------------===//
// Element-kind conversion
//===----------------------------------------------------------------------===//

const uint64_t nan32 = 0x7FC01234;  // a quiet NaN with a payload
// Cutting this pattern to its upper 16 bits would give 0x7F80, which is infinity. A conversion to
// bfloat16 must therefore treat NaN apart from plain rounding, and the table expects 0x7FC0.
const uint64_t lowNaN = 0x7F800001; // a NaN whose payload is in the low half

// Floats go to integers by truncation, to bool by comparison with zero (NaN counts as true, -0 as
// false) and to narrower floats by rounding halves to even. So 0x3F808000 is a tie and stays
// 0x3F80, while 0x3F80FFFF goes up to 0x3F81; 65520 is halfway past the largest float16 and
// becomes infinity. An index64 keeps its low 32 bits as an index32, so 2^32 + 1 gives 1, yet as a
// bool the whole word counts: 2^40 is true although its low half is zero.
const ElementCase convertCases[] = {
    {"float_to_index32_truncates", ElemKind::FloatTy, 1, 0, ElemKind::Int32ITy,
     1, 0, {f32(2.7f), f32(-2.7f), f32(0.0f)}, {2, ibits(-2, 4), 0}},
    {"float_to_index64", ElemKind::FloatTy, 1, 0, ElemKind::Int64ITy, 1, 0,
     {f32(-1e10f), f32(7.99f)}, {uint64_t(int64_t(-1e10f)), 7}},
    {"float_to_bool", ElemKind::FloatTy, 1, 0, ElemKind::BoolTy, 1, 0,
     {f32(0.5f), f32(-0.0f), nan32, f32(0.0f)}, {1, 0, 1, 0}},
    {"float_to_float16_rounds_to_even", ElemKind::FloatTy, 1, 0,
     ElemKind::Float16Ty, 1, 0, {f32(1.0f / 3.0f), f32(65520.0f), f32(-2.0f)},
     {0x3555, 0x7C00, 0xC000}},
    {"float_to_bfloat16_rounds_to_nearest_even", ElemKind::FloatTy, 1, 0,
     ElemKind::BFloat16Ty, 1, 0, {0x3F80FFFF, 0x3F808000, lowNaN, nan32},
     {0x3F81, 0x3F80, 0x7FC0, 0x7FC0}},
    {"float16_to_float", ElemKind::Float16Ty, 1, 0, ElemKind::FloatTy, 1, 0,
     {0x3555, 0x0001}, {f32(0.333251953125f), f32(5.9604644775390625e-8f)}},
    {"float16_to_bfloat16", ElemKind::Float16Ty, 1, 0, ElemKind::BFloat16Ty, 1,
     0, {0x3555}, {0x3EAB}},
    {"float16_to_index32", ElemKind::Float16Ty, 1, 0, ElemKind::Int32ITy, 1, 0,
     {f16(-3.5f), f16(1000.0f)}, {ibits(-3, 4), 1000}},
    {"float16_to_index64", ElemKind::Float16Ty, 1, 0, ElemKind::Int64ITy, 1, 0,
     {f16(-3.5f)}, {uint64_t(int64_t(-3))}},
    {"bfloat16_to_float", ElemKind::BFloat16Ty, 1, 0, ElemKind::FloatTy, 1, 0,
     {0x3EAA}, {0x3EAA0000}},
    {"bfloat16_to_float16", ElemKind::BFloat16Ty, 1, 0, ElemKind::Float16Ty, 1,
     0, {0x3EAA}, {0x3550}},
    {"bfloat16_to_index", ElemKind::BFloat16Ty, 1, 0, ElemKind::Int32ITy, 1, 0,
     {bf16(-9.75f)}, {ibits(-9, 4)}},
    {"bool_to_float", ElemKind::BoolTy, 1, 0, ElemKind::FloatTy, 1, 0, {1, 0},
     {f32(1.0f), f32(0.0f)}},
    {"bool_to_bfloat16", ElemKind::BoolTy, 1, 0, ElemKind::BFloat16Ty, 1, 0,
     {1, 0}, {0x3F80, 0}},
    {"bool_to_index32", ElemKind::BoolTy, 1, 0, ElemKind::Int32ITy, 1, 0,
     {1, 0}, {1, 0}},
    {"index32_to_float_ties_to_even", ElemKind::Int32ITy, 1, 0,
     ElemKind::FloatTy, 1, 0, {16777217, 16777219, ibits(-16777217, 4)},
     {f32(16777216.0f), f32(16777220.0f), f32(-16777216.0f)}},
    {"index32_to_bfloat16", ElemKind::Int32ITy, 1, 0, ElemKind::BFloat16Ty, 1,
     0, {16777217}, {0x4B80}},
    {"index32_to_float16", ElemKind::Int32ITy, 1, 0, ElemKind::Float16Ty, 1, 0,
     {2049, 100000}, {0x6800, 0x7C00}},
    {"index32_to_index64_extends_the_sign", ElemKind::Int32ITy, 1, 0,
     ElemKind::Int64ITy, 1, 0, {ibits(-5, 4)}, {uint64_t(int64_t(-5))}},
    {"index64_to_index32_wraps", ElemKind::Int64ITy, 1, 0, ElemKind::Int32ITy,
     1, 0, {4294967297ULL, uint64_t(int64_t(-1))}, {1, ibits(-1, 4)}},
    {"index64_to_float", ElemKind::Int64ITy, 1, 0, ElemKind::FloatTy, 1, 0,
     {(uint64_t(1) << 53) + 1}, {f32(9007199254740992.0f)}},
    {"index64_to_half_kinds", ElemKind::Int64ITy, 1, 0, ElemKind::Float16Ty, 1,
     0, {3}, {0x4200}},
    {"index64_to_bfloat16", ElemKind::Int64ITy, 1, 0, ElemKind::BFloat16Ty, 1,
     0, {uint64_t(int64_t(-2))}, {0xC000}},
    {"equal_kinds_copy_nan_payloads", ElemKind::FloatTy, 1, 0,
     ElemKind::FloatTy, 1, 0, {nan32, lowNaN}, {nan32, lowNaN}},
    // Pairs operator support admits without a documented rule.
    {"float16_to_bool", ElemKind::Float16Ty, 1, 0, ElemKind::BoolTy, 1, 0,
     {f16(0.0f), f16(-2.0f), 0x7E00}, {0, 1, 1}},
    {"bfloat16_to_bool", ElemKind::BFloat16Ty, 1, 0, ElemKind::BoolTy, 1, 0,
     {0x8000, 0x3F80}, {0, 1}},
    {"bool_to_float16", ElemKind::BoolTy, 1, 0, ElemKind::Float16Ty, 1, 0,
     {1, 0}, {0x3C00, 0}},
    {"bool_to_index64", ElemKind::BoolTy, 1, 0, ElemKind::Int64ITy, 1, 0,
     {1, 0}, {1, 0}},
    {"index32_to_bool", ElemKind::Int32ITy, 1, 0, ElemKind::BoolTy, 1, 0,
     {ibits(-4, 4), 0}, {1, 0}},
    {"index64_to_bool", ElemKind::Int64ITy, 1, 0, ElemKind::BoolTy, 1, 0,
     {uint64_t(1) << 40, 0}, {1, 0}},
};

class ConvertToTest : public ::testing::TestWithParam<ElementCase> {};
// Source and destination are separate vectors of equal length, so a kind pair of different element
// sizes also checks that the kernel steps through each side by its own size.
TEST_P(ConvertToTest, FollowsTheRuleOfThePair) {
  runElementCase(GetParam(), Op::Convert);
}
INSTANTIATE_TEST_SUITE_P(Cases, ConvertToTest,
                         ::testing::ValuesIn(convertCases),
                         [](const auto &info) { return info.param.name; });

/// A fused table of \p rows rows: \p data bytes then the scale and offset
/// as float or float16.
std::vector<uint8_t> fusedRows(const std::vector<std::vector<uint8_t>> &data,
                               const std::vector<float> &scales,
                               const std::vector<float> &offsets, bool half) {
  // Rows are laid end to end without padding, each as its data bytes, its scale and then its
  // offset. Three data bytes make a row of 11 bytes with float parameters and of 7 with float16
  // ones.
  std::vector<uint8_t> bytes;
  for (size_t r = 0; r < data.size(); ++r) {
    bytes.insert(bytes.end(), data[r].begin(), data[r].end());
    for (float v : {scales[r], offsets[r]}) {
      uint8_t b[4];
      if (half) {
        // Narrowing rounds, so a scale that float16 cannot hold exactly, such as 0.1, is stored as
        // its nearest neighbour, about 0.099976.
        const uint16_t h = float16(v).getBits();
        std::memcpy(b, &h, 2);
        bytes.insert(bytes.end(), b, b + 2);
      } else {
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
      }
    }
  }
  return bytes;
}

struct FusedCase {
  const char *name;
  ElemKind in, out;
  // Widths count bytes and include the trailing scale and offset. For a 4-bit table, two data
  // bytes and two float16 parameters make 6, though the row holds four codes.
  dim_t rows, inWidth, outWidth;
  std::vector<uint8_t> inBytes, outBytes;
};

void PrintTo(const FusedCase &c, std::ostream *os) { *os << c.name; }

// These tables must stay above the case list: it calls fusedRows on them while it is being
// initialized, and objects in one source file are initialized in the order they are defined.
const std::vector<std::vector<uint8_t>> fusedData = {{1, 2, 250}, {0, 17, 255}};
// Of the scales and offsets, 0.1 alone changes on a trip through float16; 0.5, -1.25 and 3 are
// exact there. That is why the scales have a second, rounded list and the offsets have none.
const std::vector<float> fusedScales = {0.5f, 0.1f};
const std::vector<float> fusedOffsets = {-1.25f, 3.0f};
// The same parameters after a trip through float16.
const std::vector<float> halfScales = {0.5f, float(float16(0.1f))};

// Going to float16 parameters rounds the scale; coming back to float keeps the rounded value,
// hence halfScales on the output side. When 4-bit codes are unpacked, byte 0x21 gives 1 and then
// 2, and 0xF3 gives 3 and then 15, so a row of 2 + 4 bytes grows to 4 + 8. Between the two 4-bit
// kinds the data bytes stay packed and the parameters alone change.
const FusedCase fusedCases[] = {
    {"ui8fused_to_fp16_params", ElemKind::UInt8FusedQTy,
     ElemKind::UInt8FusedFP16QTy, 2, 11, 7,
     fusedRows(fusedData, fusedScales, fusedOffsets, false),
     fusedRows(fusedData, fusedScales, fusedOffsets, true)},
    {"ui8fusedfp16_to_float_params", ElemKind::UInt8FusedFP16QTy,
     ElemKind::UInt8FusedQTy, 2, 7, 11,
     fusedRows(fusedData, fusedScales, fusedOffsets, true),
     fusedRows(fusedData, halfScales, fusedOffsets, false)},
    {"ui4fusedfp16_unpacks_low_nibble_first", ElemKind::UInt4FusedFP16QTy,
     ElemKind::UInt8FusedQTy, 2, 6, 12,
     fusedRows({{0x21, 0xF3}, {0x0A, 0x5B}}, fusedScales, fusedOffsets, true),
     fusedRows({{1, 2, 3, 15}, {10, 0, 11, 5}}, halfScales, fusedOffsets,
               false)},
    {"ui4fusedfp16_to_ui4fused", ElemKind::UInt4FusedFP16QTy,
     ElemKind::UInt4FusedQTy, 2, 6, 10,
     fusedRows({{0x21, 0xF3}, {0x0A, 0x5B}}, fusedScales, fusedOffsets, true),
     fusedRows({{0x21, 0xF3}, {0x0A, 0x5B}}, halfScales, fusedOffsets, false)},
};

class FusedConvertTest : public ::testing::TestWithParam<FusedCase> {};
TEST_P(FusedConvertTest, ConvertsTheTableRowByRow) {
  const FusedCase &tc = GetParam();
  IRProgram P;
  auto *src = P.var("src", tc.in, {tc.rows, tc.inWidth}, 1.0f, 0);
  // The destination's width is set by the case, not derived from the source, because the number of
  // data bytes and the size of the parameters can both change.
  auto *dest = P.var("dest", tc.out, {tc.rows, tc.outWidth}, 1.0f, 0);
  P.builder().createConvertToInst("cv", dest, src);
  // A mistaken width in the table must stop the test here, before the copy below reads or writes
  // past the end of a buffer.
  ASSERT_EQ(tc.inBytes.size(), P.tensor(src).getSizeInBytes());
  std::memcpy(P.tensor(src).getUnsafePtr(), tc.inBytes.data(),
              tc.inBytes.size());
  TARQ_EXPECT_RUNS(P);
  // The same size check guards the comparison, which covers the full table: data bytes and both
  // parameters of all rows.
  ASSERT_EQ(tc.outBytes.size(), P.tensor(dest).getSizeInBytes());
  EXPECT_EQ(std::memcmp(P.tensor(dest).getUnsafePtr(), tc.outBytes.data(),
                        tc.outBytes.size()),
            0);
}
INSTANTIATE_TEST_SUITE_P(Cases, FusedConvertTest,
                         ::testing::ValuesIn(fusedCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Quantization profiles
//===----------------------------------------------------------------------===//

/// A profile of \p bins bins over an input of \p size elements.
struct Profile {
  IRProgram P;
  // The program owns these three; the pointers serve to find their tensors. The histogram and the
  // range keep their contents between runs, so successive runs on one Profile accumulate.
  WeightVar *input, *histogram, *info;

  Profile(dim_t size, dim_t bins) {
    input = P.var("input", ElemKind::FloatTy, {size});
    histogram = P.var("histogram_input", ElemKind::FloatTy, {bins});
    info = P.var("CI_input", ElemKind::FloatTy, {2});
    P.builder().createQuantizationProfileInst("profile", input, histogram,
                                              info);
    // The range starts inverted, with the largest float as minimum and the lowest as maximum. Any
    // finite input then replaces both ends, so the first run needs no separate flag.
    P.handle<float>(info).raw(0) = 3.4028235e38f;
    P.handle<float>(info).raw(1) = -3.4028235e38f;
  }
  // Callers pass as many values as the input has elements. Fewer would leave elements of the
  // previous run in place, and those would be counted again.
  void run(const std::vector<float> &values) {
    Handle<float> H = P.handle<float>(input);
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    EXPECT_EQ(P.runError(), "");
  }
  // Minimum and maximum are compared as numbers and the counts by bits. The counts are totals over
  // all runs so far, not those of the last run.
  void expect(float min, float max, const std::vector<float> &counts) {
    EXPECT_EQ(P.handle<float>(info).raw(0), min);
    EXPECT_EQ(P.handle<float>(info).raw(1), max);
    EXPECT_TRUE(sameBits(P.handle<float>(histogram), counts));
  }
};

TEST(QuantizationProfile, FirstUseTakesTheRangeAndLaterRunsWiden) {
  Profile p(4, 4);
  // The range [1, 4] in four bins has a step of 0.75: 1, 2 and 3 fall in bins 0, 1 and 2, and 4,
  // being the maximum, is kept in the last bin and not placed one past it.
  p.run({1, 2, 3, 4});
  p.expect(1, 4, {1, 1, 1, 1});
  // Widening to [0, 4] moves the counts to [0, 1, 2, 1] before counting.
  p.run({0, 0.5f, 4, 2});
  p.expect(0, 4, {2, 1, 3, 2});
  // Values inside the range only add counts; the maximum goes last.
  p.run({4, 4, 0.99f, 1});
  p.expect(0, 4, {3, 2, 3, 4});
}

TEST(QuantizationProfile, DocumentedWideningCases) {
  {
    Profile p(2, 10);
    p.run({0, 10});
    p.expect(0, 10, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // The range doubles to [-10, 10] with a step of 2. The old bin at 0 moves to bin 5 and the old
    // last bin stays last, while the two new values of -10 land in bin 0.
    p.run({-10, -10});
    p.expect(-10, 10, {2, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  }
  {
    // A constant first input has no width: all in bin 0; widening later
    // moves the whole count to the bin of the old point.
    Profile p(3, 4);
    p.run({5, 5, 5});
    p.expect(5, 5, {3, 0, 0, 0});
    // The three counts of the old point 5 move to the last bin of [1, 5], where the two new fives
    // join them, giving 5; the value 1 goes to bin 0.
    p.run({1, 5, 5});
    p.expect(1, 5, {1, 0, 0, 5});
  }
}

TEST(QuantizationProfile, ValuesThatAreNotFiniteAreNotCounted) {
  Profile p(4, 4);
  const float nan = std::nanf("");
  // NaN and infinity must affect neither the range nor the total: the range is [1, 3] and the
  // histogram sums to 2 for four elements.
  p.run({1, nan, 3, INFINITY});
  p.expect(1, 3, {1, 0, 0, 1});
}

TEST(QuantizationProfile, CountsGoOnPastTwoToTheTwentyFour) {
  // One run with 2^24 + 2 elements in one bin: float increments would stop
  // at 2^24.
  const dim_t n = (dim_t(1) << 24) + 3;
  Profile p(n, 2);
  // All elements are zero except one, which gives the range its width; otherwise minimum and
  // maximum would both be 0.
  p.P.handle<float>(p.input).clear(0.0f);
  p.P.handle<float>(p.input).raw(0) = 1.0f;
  EXPECT_EQ(p.P.runError(), "");
  p.expect(0, 1, {16777218.0f, 1.0f});
  // The second run adds as much again to stored counts already past 2^24. The sums 2^25 + 4 and 2
  // are both exact in float, so the expected bits are unambiguous.
  EXPECT_EQ(p.P.runError(), "");
  p.expect(0, 1, {33554436.0f, 2.0f});
}

//===----------------------------------------------------------------------===//
// Instructions the kernels cannot run
//===----------------------------------------------------------------------===//

TEST(QuantizationErrors, BadKindsAndShortTablesEndTheRun) {
  struct BadCase {
    const char *name;
    // Receives an empty program and adds one faulty instruction to it, along with the variables
    // that instruction uses.
    std::function<void(IRProgram &)> build;
    // A part of the expected error text; the rest of the message may vary.
    const char *message;
  };
  const BadCase cases[] = {
      {"convert_i8_to_float",
       [](IRProgram &P) {
         P.builder().createConvertToInst(
             "cv", P.var("d", ElemKind::FloatTy, {2}),
             P.var("s", ElemKind::Int8QTy, {2}, 1.0f, 0));
       },
       "no conversion from i8 to float"},
      {"quantize_to_float16",
       [](IRProgram &P) {
         P.builder().createQuantizeInst("q",
                                        P.var("d", ElemKind::Float16Ty, {2}),
                                        P.var("s", ElemKind::FloatTy, {2}));
       },
       "cannot quantize float to float16"},
      {"dequantize_index32",
       [](IRProgram &P) {
         P.builder().createDequantizeInst("dq",
                                          P.var("d", ElemKind::FloatTy, {2}),
                                          P.var("s", ElemKind::Int32ITy, {2}));
       },
       "Cannot dequantize a index32 tensor"},
      {"short_lookup_table",
       [](IRProgram &P) {
         // An i8 lookup needs one entry for each of the 256 stored values, so a table one short
         // has no entry for the largest.
         P.builder().createIntLookupTableInst(
             "lut", P.var("d", ElemKind::Int8QTy, {2}, 1.0f, 0),
             P.var("s", ElemKind::Int8QTy, {2}, 1.0f, 0),
             P.var("m", ElemKind::Int8QTy, {255}, 1.0f, 0));
       },
       "the table has 255 entries where 256 are needed"},
      {"profile_without_range",
       [](IRProgram &P) {
         // The range tensor has to hold two numbers, the minimum and the maximum, and here it has
         // room for one.
         P.builder().createQuantizationProfileInst(
             "profile", P.var("i", ElemKind::FloatTy, {2}),
             P.var("h", ElemKind::FloatTy, {4}),
             P.var("ci", ElemKind::FloatTy, {1}));
       },
       "fewer than its minimum and maximum"},
      {"fused_scale_beyond_float16",
       [](IRProgram &P) {
         auto *src = P.var("s", ElemKind::UInt8FusedQTy, {1, 11}, 1.0f, 0);
         // 1e5 is above 65504, the largest finite float16, so the scale would turn into infinity.
         // The parameters sit after three data bytes, hence the copy to byte 3.
         const float params[2] = {1e5f, 0.0f};
         std::memcpy(P.tensor(src).getUnsafePtr() + 3, params, 8);
         P.builder().createConvertToInst(
             "cv", P.var("d", ElemKind::UInt8FusedFP16QTy, {1, 7}, 1.0f, 0),
             src);
       },
       "The table s cannot be stored as ui8fusedfp16: row 0 has the scale"},
      {"rescale_kinds_differ",
       [](IRProgram &P) {
         P.builder().createRescaleQuantizedInst(
             "rq", P.var("d", ElemKind::Int16QTy, {2}, 1.0f, 0),
             P.var("s", ElemKind::Int8QTy, {2}, 1.0f, 0));
       },
       "holds i8 elements where i16 is expected"},
  };
  // Building and running must themselves go through without stopping the test program, as the
  // failure is expected to come back as a string. Each case has a fresh program, so one error
  // cannot mask the next.
  for (const BadCase &bc : cases) {
    IRProgram P;
    bc.build(P);
    const std::string err = P.runError();
    EXPECT_NE(err.find(bc.message), std::string::npos)
        << bc.name << ": " << err;
    // The failure is the run's: the next one fails the same way, cleanly.
    EXPECT_EQ(P.runError(), err) << bc.name;
  }
}

} // namespace
