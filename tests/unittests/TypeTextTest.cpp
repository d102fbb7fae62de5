/*
 * Checks the text form of tensor types in both directions: toString and the stream operators write
 * it, and Type::fromString reads it back or returns an error naming the field that failed. One
 * table drives printing and parsing together, so the two cannot drift apart unnoticed; further
 * tables cover spellings that only the parser accepts and texts it must refuse. The remaining
 * tests cover strides supplied from outside, the value range printed for quantized kinds, the C++
 * type that stores each kind, and the strides newShape computes. Types are compared through
 * expectSameType where isEqual would be too lenient.
 */
#include "tarq/Base/Type.h"

#include "LogCapture.h"
#include "UnicodeBlanks.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

// These two appear in the static table below, so they have to be defined before it in this file.
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Comparing bits tells 0.0f from -0.0f, which compare equal as floats. Copying with memcpy reads
// the representation without breaking the aliasing rules; 1.0f gives 0x3F800000.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// The inverse of bitsOf, used to reach floats that are awkward to write as literals: floatOf(1) is
// the smallest positive subnormal.
float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Only the kind of the one-element base matters here, since dims and alignments replace its shape.
// Alignments are in bytes, one per dimension. The base is given no scale or offset, so a quantized
// result prints S:0 O:0.
Type padded(ElemKind kind, llvm::ArrayRef<dim_t> dims,
            llvm::ArrayRef<dim_t> alignments) {
  return Type::newShape(Type(kind, {1}), dims, alignments);
}

/// Same kind, shape and strides, and, for quantized kinds, the same scale
/// bits (NaN for NaN) and offset.
void expectSameType(const Type &got, const Type &want, const std::string &why) {
  EXPECT_EQ(got.getElementType(), want.getElementType()) << why;
  EXPECT_EQ(got.dims(), want.dims()) << why;
  EXPECT_EQ(got.strides(), want.strides()) << why;
  // NaN needs its own branch because only its being NaN is required, not a particular bit pattern.
  // isEqual could not stand in for this helper: it calls two NaN scales different and ignores the
  // scale and offset of fused kinds.
  if (std::isnan(want.getScale())) {
    EXPECT_TRUE(std::isnan(got.getScale())) << why;
  } else {
    EXPECT_EQ(bitsOf(got.getScale()), bitsOf(want.getScale())) << why;
  }
  EXPECT_EQ(got.getOffset(), want.getOffset()) << why;
}

// The text serves twice: as the exact output expected from toString, and as the input for
// fromString. With a null refusal it must read back to the same type; otherwise parsing must fail
// with a message containing that part.
struct TextCase {
  Type type;
  const char *text;
  const char *why;
  /// Where the text does not read back: a part of the reason. A type text
  /// names only a finite positive scale, as a tensor has it.
  const char *refusal = nullptr;
};

constexpr const char *notAScale = "is not a finite positive number";

// Each end of the bracketed range is (limit - offset) * scale, printed with three decimals. For i8
// with scale 0.5 and offset 3 that is (-128 - 3) * 0.5 = -65.5 and (127 - 3) * 0.5 = 62. Rounding
// to float shows at the extremes: with scale 1 and the lowest offset, the upper end of i8 is 127 +
// 2147483648 = 2147483775, which prints as 2147483648.
const TextCase textCases[] = {
    {Type(ElemKind::FloatTy, {2, 3}), "float<2 x 3>", "dense float"},
    {Type(ElemKind::Float16Ty, {2, 3}), "float16<2 x 3>", "float16"},
    {Type(ElemKind::BFloat16Ty, {4}), "bfloat16<4>", "bfloat16"},
    {Type(ElemKind::Float64Ty, {1, 1, 1}), "float64<1 x 1 x 1>", "float64"},
    {Type(ElemKind::Int8QTy, {2, 3}, 0.5f, 3),
     "i8[S:0.5 O:3][-65.500,62.000]<2 x 3>", "i8 with its value range"},
    {Type(ElemKind::UInt8QTy, {5}, 0.25f, -128),
     "ui8[S:0.25 O:-128][32.000,95.750]<5>",
     "ui8, negative offset: any 32-bit offset reads back"},
    {Type(ElemKind::Int16QTy, {2, 2}, 0.125f, 0),
     "i16[S:0.125 O:0][-4096.000,4095.875]<2 x 2>", "i16"},
    {Type(ElemKind::Int32QTy, {3}, 1.0f, 0),
     "i32[S:1 O:0][-2147483648.000,2147483648.000]<3>",
     "i32: the range bounds are rounded to float"},
    {Type(ElemKind::UInt8ITy, {3}), "uindex8<3>", "uindex8"},
    {Type(ElemKind::Int32ITy, {3}), "index32<3>", "index32"},
    {Type(ElemKind::Int64ITy, {4294967295u}), "index64<4294967295>",
     "index64, the largest dimension"},
    {Type(ElemKind::UInt8FusedQTy, {2, 12}, 2.0f, 3),
     "ui8fused[S:2 O:3][-6.000,-6.000]<2 x 12>",
     "fused kinds have no integer range: both ends are -offset * scale"},
    {Type(ElemKind::UInt8FusedFP16QTy, {2, 8}, 1.0f, -1),
     "ui8fusedfp16[S:1 O:-1][1.000,1.000]<2 x 8>", "ui8fusedfp16"},
    {Type(ElemKind::UInt4FusedFP16QTy, {2, 8}, 1.0f, 0),
     "ui4fusedfp16[S:1 O:0][0.000,0.000]<2 x 8>", "ui4fusedfp16"},
    {Type(ElemKind::UInt4FusedQTy, {2, 10}, 0.5f, 2),
     "ui4fused[S:0.5 O:2][-1.000,-1.000]<2 x 10>", "ui4fused"},
    {Type(ElemKind::BoolTy, {2}), "bool<2>", "bool"},
    {Type(ElemKind::Int64QTy, {2}, 0.5f, -4), "i64[S:0.5 O:-4][2.000,2.000]<2>",
     "i64 has no integer range"},
    {Type(ElemKind::FloatTy, {}), "float<>", "no dimensions"},
    {Type(ElemKind::FloatTy, {1, 2, 3, 4, 5, 6}),
     "float<1 x 2 x 3 x 4 x 5 x 6>", "six dimensions"},
    {Type(ElemKind::Int8QTy, {1}, 1e-10f, 0),
     "i8[S:1e-10 O:0][-0.000,0.000]<1>",
     "a tiny scale keeps its digits (and the range its sign)"},
    {Type(ElemKind::Int8QTy, {1}, floatOf(1), 0),
     "i8[S:1e-45 O:0][-0.000,0.000]<1>", "the smallest subnormal scale"},
    {Type(ElemKind::Int8QTy, {1}, std::numeric_limits<float>::max(), 0),
     "i8[S:3.4028235e+38 O:0][-INF,INF]<1>",
     "the largest scale; its range overflows to infinities"},
    {Type(ElemKind::Int32QTy, {1}, 1e28f, 0),
     "i32[S:1e+28 O:0][-21474835281961156236300337129778577408.000,"
     "21474835281961156236300337129778577408.000]<1>",
     "wide range bounds are written whole"},
    {Type(ElemKind::Int8QTy, {1}, 0.1f, 0), "i8[S:0.1 O:0][-12.800,12.700]<1>",
     "a scale that is not a binary fraction"},
    {Type(ElemKind::Int8QTy, {1}, inf, 1), "i8[S:inf O:1][-INF,INF]<1>",
     "an infinite scale", notAScale},
    {Type(ElemKind::Int8QTy, {1}, -inf, 1), "i8[S:-inf O:1][INF,-INF]<1>",
     "a negative infinite scale", notAScale},
    {Type(ElemKind::Int8QTy, {1}, nan, 1), "i8[S:nan O:1][nan,nan]<1>",
     "a NaN scale", notAScale},
    {Type(ElemKind::UInt8QTy, {1}, inf, 0), "ui8[S:inf O:0][nan,INF]<1>",
     "infinity times zero is NaN", notAScale},
    {Type(ElemKind::Int8QTy, {2}, 1.0f, std::numeric_limits<int32_t>::min()),
     "i8[S:1 O:-2147483648][2147483520.000,2147483648.000]<2>",
     "the lowest offset, far outside the values of i8"},
    {Type(ElemKind::Int32QTy, {2}, 1.0f, std::numeric_limits<int32_t>::min()),
     "i32[S:1 O:-2147483648][0.000,4294967296.000]<2>",
     "the lowest offset is one of i32"},
    {Type(ElemKind::Int64QTy, {2}, 0.5f, std::numeric_limits<int32_t>::max()),
     "i64[S:0.5 O:2147483647][-1073741824.000,-1073741824.000]<2>",
     "any 32-bit offset is one of i64"},
    {Type(ElemKind::UInt8FusedQTy, {2, 8}, nan, -1000),
     "ui8fused[S:nan O:-1000][nan,nan]<2 x 8>",
     "a fused kind keeps its scale and offset per row: the type's pair is "
     "not looked at"},
};

TEST(TypeText, GoldenTextsAndRoundTrips) {
  for (const TextCase &c : textCases) {
    EXPECT_EQ(c.type.toString(), c.text) << c.why;
    std::string streamed;
    llvm::raw_string_ostream os(streamed);
    // Streaming a type and streaming a pointer to one must give the same text; the bar keeps the
    // two results apart.
    os << c.type << "|" << &c.type;
    EXPECT_EQ(os.str(), std::string(c.text) + "|" + c.text) << c.why;

    Expected<Type> parsed = Type::fromString(c.text);
    if (c.refusal) {
      ASSERT_FALSE(bool(parsed)) << c.why;
      const std::string err = ERR_TO_STRING(parsed.takeError());
      EXPECT_NE(err.find(c.refusal), std::string::npos) << c.why << ": " << err;
      continue;
    }
    // The operands streamed after an assertion are evaluated only when it fails, so takeError() is
    // not called on a result that holds a type.
    ASSERT_TRUE(bool(parsed)) << c.why << ": "
                              << ERR_TO_STRING(parsed.takeError());
    expectSameType(*parsed, c.type, c.why);
  }
}

TEST(TypeText, NullTypePrintsNone) {
  std::string text;
  llvm::raw_string_ostream os(text);
  // The cast selects the overload for a Type pointer; a bare nullptr would not name it.
  os << static_cast<const Type *>(nullptr);
  EXPECT_EQ(os.str(), "<none>");
}

TEST(TypeText, DumpWritesToStandardOutputWithoutLineBreak) {
  testing::internal::CaptureStdout();
  Type(ElemKind::Int32ITy, {7, 1}).dump();
  // llvm::outs() keeps its own buffer, so without this flush the text might not have reached the
  // captured stream yet.
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "index32<7 x 1>");
}

// The number after a colon is the room, in elements, that the next dimension takes up with its
// padding: this stride divided by the next one. For {2, 3, 5} with alignments {1, 32, 1}, a row of
// 5 floats grows from 20 to 32 bytes, so the strides are 24, 8 and 1. 24 / 8 equals the dimension
// 3 and adds nothing, while 8 / 1 differs from 5 and gives "3:8".
TEST(TypeText, PaddedTypesShowTheirPaddedExtent) {
  struct {
    Type type;
    const char *text;
  } cases[] = {
      {padded(ElemKind::FloatTy, {2, 3}, {16, 1}), "float<2:4 x 3>"},
      {padded(ElemKind::FloatTy, {2, 3, 5}, {1, 32, 1}), "float<2 x 3:8 x 5>"},
      {padded(ElemKind::Int8QTy, {2, 3}, {8, 1}),
       "i8[S:0 O:0][-0.000,0.000]<2:8 x 3>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.type.toString(), c.text);
    // Padding is not part of the text that parses.
    Expected<Type> parsed = Type::fromString(c.text);
    ASSERT_FALSE(bool(parsed)) << c.text;
    EXPECT_NE(ERR_TO_STRING(parsed.takeError())
                  .find("Type with alignment field not supported!"),
              std::string::npos);
  }
}

// Strides have to keep the elements apart. With equal strides, elements (0, 1) and (1, 0) land in
// one place, which rules out both {1, 1} and the pair of 2147483647. The latter also probes the
// arithmetic: 3 * 2147483647 is 6442450941, which wraps to 2147483645 in 32 bits and would then
// look small enough to fit.
TEST(TypeText, StridesReadFromFilesAreChecked) {
  const Type T(ElemKind::FloatTy, {2, 3});
  struct {
    std::vector<dim_t> strides;
    const char *expected; // the printed type, or the error
  } cases[] = {
      {{4, 1}, "float<2:4 x 3>"},
      {{3, 1}, "float<2 x 3>"},
      // A zero stride gives two elements one place (and the printed form
      // would divide by it).
      {{3, 0}, "Stride 1 of the type float<2 x 3> is 0"},
      {{0, 1}, "Stride 0 of the type float<2 x 3> is 0"},
      {{1, 1}, "The strides do not fit the type float<2 x 3>"},
      {{3}, "1 strides were given for the type float<2 x 3> of 2 dimensions"},
      {{2147483647, 2147483647},
       "The strides do not fit the type float<2 x 3>"},
  };
  for (const auto &c : cases) {
    Expected<Type> S = Type::withStrides(T, c.strides);
    // Holds the printed type on success and the message on failure, so one comparison covers both
    // kinds of row.
    std::string got;
    if (S) {
      got = S->toString();
    } else {
      got = detail::takeErrorValue(S.takeError())->getMessage();
    }
    EXPECT_EQ(got, c.expected);
  }
  // An empty type has no element to place.
  Expected<Type> empty =
      Type::withStrides(Type(ElemKind::FloatTy, {0, 3}), {0, 0});
  // Zero strides, refused in the table above, are accepted here, so printing has to cope with them
  // without dividing.
  ASSERT_TRUE(bool(empty));
  EXPECT_EQ(empty->toString(), "float<0 x 3>");
}

// The lookup wants the exact name in its exact case, and an unknown name yields an empty result
// instead of a substitute kind.
TEST(TypeText, FindElementKindRefusesUnknownNames) {
  EXPECT_EQ(Type::findElementKind("ui8fused"), ElemKind::UInt8FusedQTy);
  EXPECT_EQ(Type::findElementKind("index32"), ElemKind::Int32ITy);
  EXPECT_FALSE(Type::findElementKind("int8").hasValue());
  EXPECT_FALSE(Type::findElementKind("").hasValue());
  EXPECT_FALSE(Type::findElementKind("Float").hasValue());
}

TEST(TypeText, EveryScaleReadsBackExactly) {
  // A sweep over the bit patterns of positive and negative floats: a
  // written finite positive scale parses back to the same bits, and every
  // other is refused.
  for (uint64_t u = 0; u < 0x100000000ull; u += 0x1E377) {
    const float scale = floatOf(uint32_t(u));
    Type t(ElemKind::Int8QTy, {2}, scale, -7);
    Expected<Type> parsed = Type::fromString(t.toString());
    // Written as a negation so that NaN, for which isfinite is false, falls into the refused group
    // with the infinities, both zeros and the negative values.
    if (!(std::isfinite(scale) && scale > 0)) {
      ASSERT_FALSE(bool(parsed)) << t.toString();
      const std::string err = ERR_TO_STRING(parsed.takeError());
      ASSERT_NE(err.find(notAScale), std::string::npos) << err;
      continue;
    }
    ASSERT_TRUE(bool(parsed)) << t.toString();
    // Bits are compared because a scale printed with too few digits would read back as a close
    // neighbour. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(bitsOf(parsed->getScale()), uint32_t(u)) << t.toString();
    ASSERT_EQ(parsed->getOffset(), -7);
  }
}

TEST(TypeText, EveryWrittenOffsetReadsBack) {
  // Each quantized kind with the edges of every kind's values and of 32
  // bits: the printed text parses to the very type.
  const ElemKind kinds[] = {
      ElemKind::Int8QTy,         ElemKind::UInt8QTy,
      ElemKind::Int16QTy,        ElemKind::Int32QTy,
      ElemKind::Int64QTy,        ElemKind::UInt8FusedQTy,
      ElemKind::UInt8FusedFP16QTy, ElemKind::UInt4FusedFP16QTy,
      ElemKind::UInt4FusedQTy};
  // These values lie on and just beyond the limits of the 8-bit and 16-bit kinds. An offset
  // outside the values of its own kind must survive too, so the parser may limit offsets to 32
  // bits but not to the range of the kind.
  const int32_t offsets[] = {INT32_MIN, -32769, -32768, -129, -128, -1, 0,
                             1,         127,    128,    255,  256,  32767,
                             32768,     65535,  INT32_MAX};
  for (ElemKind kind : kinds) {
    for (int32_t offset : offsets) {
      const Type t(kind, {2, 8}, 0.25f, offset);
      const std::string text = t.toString();
      Expected<Type> parsed = Type::fromString(text);
      ASSERT_TRUE(bool(parsed)) << text << ": "
                                << ERR_TO_STRING(parsed.takeError());
      // This has to accompany isEqual, which would pass a fused type whose scale or offset was
      // read wrongly.
      expectSameType(*parsed, t, text);
      EXPECT_TRUE(parsed->isEqual(t)) << text;
    }
  }
}

// These spellings are read but, apart from a few, not written by toString, so only the parsed type
// is checked. Number prefixes work differently in the two places: an offset of 0x10 is 16, but in
// a shape the x separates dimensions and 0x10 means 0 x 10. A leading zero is octal in both, so
// 010 is 8.
TEST(TypeText, AcceptedTexts) {
  struct {
    const char *text;
    Type type;
    const char *why;
  } cases[] = {
      {"float< 2 x 3 >", Type(ElemKind::FloatTy, {2, 3}),
       "blanks around the sizes"},
      {"float<\t2\nx\v3\f\r>", Type(ElemKind::FloatTy, {2, 3}),
       "every whitespace character"},
      {"float<2x3>", Type(ElemKind::FloatTy, {2, 3}), "no blanks"},
      {"float< >", Type(ElemKind::FloatTy, {}), "blank shape: no dimensions"},
      {"float<010>", Type(ElemKind::FloatTy, {8}),
       "a leading zero is octal, as C reads it"},
      {"float<0b11 x 0o17 x 0>", Type(ElemKind::FloatTy, {3, 15, 0}),
       "binary and octal prefixes; a lone 0 is decimal"},
      {"float<0x10>", Type(ElemKind::FloatTy, {0, 10}),
       "x separates dimensions: this is 0 x 10"},
      {"i8[S:0.5 O:3]<2 x 3>", Type(ElemKind::Int8QTy, {2, 3}, 0.5f, 3),
       "the value range may be left out"},
      {"i8[S:0.500000000 O:3][-65.500,62.000]<2 x 3>",
       Type(ElemKind::Int8QTy, {2, 3}, 0.5f, 3), "a scale in fixed notation"},
      {"i8[S:0.5 O:3][whatever]<2 x 3>",
       Type(ElemKind::Int8QTy, {2, 3}, 0.5f, 3),
       "the value range is derived, never read"},
      {"i8[S:0.5 O:-3]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, -3),
       "negative offset"},
      {"i8[S:0.5 O:10]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 10),
       "decimal offset"},
      {"i8[S:0.5 O:010]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 8),
       "a leading zero is octal, as C reads it"},
      {"i8[S:0.5 O:0x10]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 16),
       "hexadecimal offset"},
      {"i8[S:0.5 O:-0X7f]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, -127),
       "negative hexadecimal offset, upper-case prefix"},
      {"i8[S:0.5 O:0B101]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 5),
       "binary offset"},
      {"i8[S:0.5 O:-0o17]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, -15),
       "octal offset with its prefix"},
      {"i8[S:0.5 O:0]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 0),
       "a lone 0 is decimal"},
      {"i32[S:1 O:-0x80000000]<2>",
       Type(ElemKind::Int32QTy, {2}, 1.0f, INT32_MIN),
       "the lowest offset, in hexadecimal"},
      {"i8[S:2.5e-3 O:127]<2>", Type(ElemKind::Int8QTy, {2}, 0.0025f, 127),
       "scientific scale, largest offset"},
      {"i8[S:1 O:-0]<2>", Type(ElemKind::Int8QTy, {2}, 1.0f, 0), "offset -0"},
      {"i16[S:1 O:-32768]<2>", Type(ElemKind::Int16QTy, {2}, 1.0f, -32768),
       "the lowest offset of i16"},
      {"ui8[S:1 O:255]<2>", Type(ElemKind::UInt8QTy, {2}, 1.0f, 255),
       "the largest offset of ui8"},
      {"ui8fused[S:1 O:0]<2 x 12>",
       Type(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0), "fused kind"},
      // Offsets outside the values of the kind are written, and so read.
      {"i8[S:0.5 O:0x100]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 256),
       "hexadecimal offset beyond the kind"},
      {"i8[S:0.5 O:300]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 300),
       "offset beyond the kind"},
      {"i8[S:0.5 O:128]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, 128),
       "offset one beyond i8"},
      {"i8[S:0.5 O:-129]<2>", Type(ElemKind::Int8QTy, {2}, 0.5f, -129),
       "offset one below i8"},
      {"ui8[S:0.5 O:-1]<2>", Type(ElemKind::UInt8QTy, {2}, 0.5f, -1),
       "offset below ui8"},
      {"ui8[S:0.5 O:256]<2>", Type(ElemKind::UInt8QTy, {2}, 0.5f, 256),
       "offset beyond ui8"},
      {"i16[S:0.5 O:32768]<2>", Type(ElemKind::Int16QTy, {2}, 0.5f, 32768),
       "offset beyond i16"},
      {"bool<0>", Type(ElemKind::BoolTy, {0}), "a zero dimension"},
  };
  for (const auto &c : cases) {
    Expected<Type> parsed = Type::fromString(c.text);
    ASSERT_TRUE(bool(parsed)) << c.why << ": "
                              << ERR_TO_STRING(parsed.takeError());
    expectSameType(*parsed, c.type, c.why);
  }
}

// Each row breaks one part of the text and expects the message of that part. The fields are read
// from left to right: "float2 x 3>" has no opening bracket, so the whole text counts as the kind
// and fails there, not at the shape.
TEST(TypeText, MalformedTextsAreErrors) {
  const char *elem = "Type string element type field invalid!";
  const char *scale = "Type string scale field invalid!";
  const char *offset = "Type string offset field invalid!";
  const char *shape = "Type string shape field invalid!";
  // This answers texts that are well formed but whose shape cannot be a type, such as 2 x 70000 x
  // 70000, where the outer stride would be 4900000000.
  const char *notAType = "Unsupported tensor shape";
  struct {
    const char *text;
    const char *message;
    const char *why;
  } cases[] = {
      {"", elem, "empty text"},
      {"<2 x 3>", elem, "no element kind"},
      {"foo<4>", elem, "unknown element kind"},
      {"Float<4>", elem, "kind names are case-sensitive"},
      {"float2 x 3>", elem, "missing opening bracket: all of it is the kind"},
      {"float", shape, "no shape"},
      {"float<2 x 3", shape, "missing closing bracket"},
      {"float<2 x 3>x", shape, "junk after the shape"},
      {"float<2 x 3> ", shape, "a blank after the shape"},
      {"float<2 x 3>>", shape, "two closing brackets"},
      {"float<<2>", shape, "two opening brackets"},
      {"float<1 x 1 x 1 x 1 x 1 x 1 x 1>", shape, "seven dimensions"},
      {"float<1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1 x 1>", shape,
       "many dimensions"},
      {"float<-2 x 3>", shape, "negative dimension"},
      {"float<+2>", shape, "signed dimension"},
      {"float<2.5>", shape, "fractional dimension"},
      {"float<4294967296>",
       "(dimension '4294967296' is outside [0, 4294967295])",
       "dimension of 2^32"},
      {"float<0o40000000000>", "is outside [0, 4294967295]",
       "dimension of 2^32 in octal"},
      {"float<09>", "(bad dimension '09')", "octal has no digit 9"},
      {"float<0b>", shape, "a binary prefix without digits"},
      {"float<0xFF>", shape,
       "x separates dimensions: FF is no decimal dimension"},
      {"float<99999999999999999999999>", shape, "dimension beyond 64 bits"},
      {"float<2 x>", shape, "trailing separator"},
      {"float<x 2>", shape, "leading separator"},
      {"float<2 x x 3>", shape, "empty dimension"},
      {"float<2 3>", shape, "missing separator"},
      {"float[S:1 O:0]<2>", shape, "a scale on a kind that has none"},
      {"i8<2 x 3>", scale, "missing scale and offset"},
      {"i8[S: O:3]<2>", scale, "empty scale"},
      {"i8[S:abc O:3]<2>", scale, "scale is not a number"},
      {"i8[S:0.5O:3]<2>", scale, "no blank after the scale"},
      {"i8[S:1e50 O:3]<2>", scale, "scale beyond float"},
      {"i8[S:+1 O:3]<2>", scale, "signed scale"},
      {"i8[S:0x1p3 O:3]<2>", scale, "hexadecimal scale"},
      {"i8[X:1 O:3]<2>", scale, "wrong scale tag"},
      {"i8[S:0.5 X:3]<2>", offset, "wrong offset tag"},
      {"i8[S:0.5 O:]<2>", offset, "empty offset"},
      {"i8[S:0.5 O:2147483648]<2>", offset, "offset beyond 32 bits"},
      {"i8[S:0.5 O:-2147483649]<2>", offset, "offset below 32 bits"},
      {"i8[S:0.5 O:0x80000000]<2>",
       "(offset '0x80000000' is outside [-2147483648, 2147483647])",
       "hexadecimal offset beyond 32 bits"},
      {"i8[S:0.5 O:-0x80000001]<2>", offset,
       "hexadecimal offset below 32 bits"},
      {"i8[S:0.5 O:08]<2>", "(bad offset '08')", "octal has no digit 8"},
      {"i8[S:0.5 O:0x]<2>", offset, "a prefix without digits"},
      {"i8[S:0.5 O:0x1g]<2>", offset, "a letter beyond hexadecimal"},
      {"i8[S:0.5 O:0b12]<2>", offset, "binary has no digit 2"},
      {"i8[S:0.5 O:12a]<2>", offset, "a letter in a decimal offset"},
      {"i8[S:0.5 O:0O17]<2>", offset, "the octal prefix is lower-case"},
      {"i8[S:0.5 O:+3]<2>", offset, "a plus sign"},
      {"i8[S:0.5 O:--3]<2>", offset, "two minus signs"},
      {"i8[S:0.5 O:-]<2>", offset, "a sign alone"},
      {"i8[S:0.5 O:99999999999999999999999x]<2>", "(bad offset",
       "junk after digits beyond 64 bits"},
      {"i8[S:0.5 O:1.5]<2>", offset, "fractional offset"},
      {"i8[S:nan O:0]<2>", "(scale nan is not a finite positive number)",
       "a NaN scale: it would not read back as equal"},
      {"i8[S:-nan O:0]<2>", scale, "a negative NaN scale"},
      {"i8[S:inf O:0]<2>", scale, "an infinite scale"},
      {"i8[S:-inf O:0]<2>", scale, "a negative infinite scale"},
      {"i8[S:0 O:0]<2>", "(scale 0 is not a finite positive number)",
       "a zero scale"},
      {"i8[S:-0 O:0]<2>", "(scale -0 is not a finite positive number)",
       "a negative zero scale"},
      {"i8[S:-0.5 O:0]<2>", scale, "a negative scale"},
      {"i64[S:-1 O:0]<2>", scale, "a negative scale of i64"},
      {"i8[S:1e-46 O:0]<2>", scale,
       "a scale that rounds to zero is out of range"},
      {"i8[S:0.5 O: 3]<2>", offset, "blank in the offset"},
      {"i8[S:0.5 O:3<2>", offset, "unclosed scale and offset"},
      {"i8[S:0.5 O:3][-65.5,62<2>", shape, "unclosed value range"},
      {"i8[S:0.5 O:3]", shape, "no shape after the offset"},
      {"i8[S:0.5 O:3]x<2>", shape, "junk before the shape"},
      {"float<2 x 70000 x 70000>", notAType, "a stride beyond 32 bits"},
      {"index64<4294967295 x 4294967295>", notAType,
       "a byte size beyond 64 bits"},
  };
  for (const auto &c : cases) {
    Expected<Type> parsed = Type::fromString(c.text);
    ASSERT_FALSE(bool(parsed)) << c.why << ": " << c.text;
    const std::string err = ERR_TO_STRING(parsed.takeError());
    // A substring search lets a row name either the general message or just the detail in
    // parentheses that quotes the offending value.
    EXPECT_NE(err.find(c.message), std::string::npos)
        << c.why << ": " << c.text << "\n"
        << err;
  }
}

/// The printed form has ASCII blanks only: a Unicode blank anywhere in it
/// is refused, never read as another type.
TEST(TypeText, UnicodeBlanksAreRefused) {
  // The position is a byte index into the text. In the i8 text, 2 lies between the kind and its
  // bracket, 5 and 8 on either side of the scale, 11 before the offset, 15 after the first
  // dimension and 19 before the closing bracket.
  const struct {
    const char *text;
    size_t at;
    const char *message;
  } places[] = {
      {"i8[S:0.5 O:3]<2 x 3>", 0, "Type string element type field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 2, "Type string element type field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 5, "Type string scale field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 8, "Type string scale field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 11, "Type string offset field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 15, "Type string shape field invalid!"},
      {"i8[S:0.5 O:3]<2 x 3>", 19, "Type string shape field invalid!"},
      {"float<2 x 3>", 20, "Type string shape field invalid!"},
  };
  for (const auto &blank : testing_support::unicodeBlanks) {
    for (const auto &place : places) {
      std::string text = place.text;
      // insert throws for a position past the end, so it is clamped: 20 becomes 12 for "float<2 x
      // 3>", which puts the blank after the closing bracket.
      text.insert(std::min(place.at, text.size()), blank.utf8);
      // The trace adds the name of the blank to any failure, since the character itself may be
      // invisible in the output.
      SCOPED_TRACE(std::string(blank.name) + " in " + text);
      Expected<Type> parsed = Type::fromString(text);
      ASSERT_FALSE(bool(parsed)) << parsed->toString();
      const std::string err = ERR_TO_STRING(parsed.takeError());
      EXPECT_NE(err.find(place.message), std::string::npos) << err;
    }
  }
}

TEST(TypeText, ElementKindNames) {
  for (unsigned i = 0; i < numElemKinds; ++i) {
    const ElemKind kind = ElemKind(i);
    EXPECT_EQ(Type::getElementKindFromName(Type::getElementName(kind)), kind);
  }
  // Capturing starts after the loop over the valid names, so the two messages counted below come
  // from the two bad names.
  LogCapture logs;
  // Unlike findElementKind, this lookup falls back to FloatTy for an unknown name and logs an
  // error, so a caller cannot tell the fallback from a real "float" by the result alone. Names are
  // not trimmed: "i8 " with its blank is unknown.
  EXPECT_EQ(Type::getElementKindFromName("foo"), ElemKind::FloatTy);
  EXPECT_EQ(Type::getElementKindFromName("i8 "), ElemKind::FloatTy);
  auto messages = logs.messages();
  // The count is asserted first because the lines below index both entries.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, google::GLOG_ERROR);
  EXPECT_EQ(messages[0].second, "Invalid ElemKind string: foo");
  EXPECT_EQ(messages[1].second, "Invalid ElemKind string: i8 ");
}

// The ends are (limit - offset) * scale. Kinds without an integer range count as having both
// limits 0, so scale 2 and offset 3 give (0 - 3) * 2 = -6 twice, for i64 as well as for float.
TEST(TypeText, QuantizedValueRange) {
  struct {
    float scale;
    int32_t offset;
    ElemKind kind;
    float min, max;
  } cases[] = {
      {0.5f, 3, ElemKind::Int8QTy, -65.5f, 62.0f},
      {1.0f, 0, ElemKind::UInt8QTy, 0.0f, 255.0f},
      {1.0f, 0, ElemKind::Int16QTy, -32768.0f, 32767.0f},
      // The 64-bit difference 2147483647 - (-2147483648) is rounded to
      // float before it is scaled.
      {1.0f, std::numeric_limits<int32_t>::min(), ElemKind::Int32QTy, 0.0f,
       4294967296.0f},
      {2.0f, 3, ElemKind::Int64QTy, -6.0f, -6.0f},
      {2.0f, 3, ElemKind::FloatTy, -6.0f, -6.0f},
  };
  for (const auto &c : cases) {
    auto range = getQuantizedValueRange(c.scale, c.offset, c.kind);
    EXPECT_EQ(range.first, c.min) << Type::getElementName(c.kind).str();
    EXPECT_EQ(range.second, c.max) << Type::getElementName(c.kind).str();
  }
}

// Several kinds can share one C++ type: i32 and index32 are both stored as int32_t, and ui8fused
// as uint8_t. Float16 matches none of the seven types in the table; it has its own type, checked
// after the loop.
TEST(TypeServices, IsTypeMatchesTheStorageOfEachKind) {
  struct {
    ElemKind kind;
    bool isFloat, isInt8, isUInt8, isInt16, isInt32, isInt64, isBool;
  } cases[] = {
      {ElemKind::FloatTy, true, false, false, false, false, false, false},
      {ElemKind::Int8QTy, false, true, false, false, false, false, false},
      {ElemKind::UInt8QTy, false, false, true, false, false, false, false},
      {ElemKind::Int16QTy, false, false, false, true, false, false, false},
      {ElemKind::Int32QTy, false, false, false, false, true, false, false},
      {ElemKind::Int32ITy, false, false, false, false, true, false, false},
      {ElemKind::Int64ITy, false, false, false, false, false, true, false},
      {ElemKind::Int64QTy, false, false, false, false, false, true, false},
      {ElemKind::UInt8FusedQTy, false, false, true, false, false, false, false},
      {ElemKind::BoolTy, false, false, false, false, false, false, true},
      {ElemKind::Float16Ty, false, false, false, false, false, false, false},
  };
  for (const auto &c : cases) {
    const std::string name = Type::getElementName(c.kind).str();
    EXPECT_EQ(Type::isType<float>(c.kind), c.isFloat) << name;
    EXPECT_EQ(Type::isType<int8_t>(c.kind), c.isInt8) << name;
    EXPECT_EQ(Type::isType<uint8_t>(c.kind), c.isUInt8) << name;
    EXPECT_EQ(Type::isType<int16_t>(c.kind), c.isInt16) << name;
    EXPECT_EQ(Type::isType<int32_t>(c.kind), c.isInt32) << name;
    EXPECT_EQ(Type::isType<int64_t>(c.kind), c.isInt64) << name;
    EXPECT_EQ(Type::isType<bool>(c.kind), c.isBool) << name;
  }
  EXPECT_TRUE(Type::isType<float16>(ElemKind::Float16Ty));
  EXPECT_TRUE(Type::isType<bfloat16>(ElemKind::BFloat16Ty));
  EXPECT_TRUE(Type::isType<double>(ElemKind::Float64Ty));
}

// A value that is no kind must end the process; answering false would hide it from the caller.
TEST(TypeServicesDeathTest, IsTypeOfAnUnknownKindIsFatal) {
  EXPECT_DEATH(Type::isType<float>(ElemKind(17)), "Invalid type: 17");
}

// An alignment applies to the stride of its own dimension, and the outer strides build on the
// rounded one. For {2, 3, 5} with {1, 32, 1}, 5 floats take 20 bytes, rounded to 32, or 8
// elements; the outermost stride is then 3 * 8 = 24. The innermost stride stays 1 even with an
// alignment of 64.
TEST(TypeServices, NewShapeStridesAndHash) {
  const Type base(ElemKind::FloatTy, {2, 3});
  struct {
    std::vector<dim_t> dims, alignments, strides;
  } cases[] = {
      {{2, 3}, {16, 1}, {4, 1}},
      {{2, 3}, {1, 1}, {3, 1}},
      {{5}, {64}, {1}},
      {{2, 3, 5}, {1, 32, 1}, {24, 8, 1}},
  };
  for (const auto &c : cases) {
    Type t = Type::newShape(base, c.dims, c.alignments);
    EXPECT_EQ(t.strides(), llvm::ArrayRef<dim_t>(c.strides));
  }
  // Strides take no part in the hash.
  Type dense(ElemKind::FloatTy, {2, 3});
  Type rows4 = Type::newShape(dense, {2, 3}, {16, 1});
  // The types must be shown to differ first, or the equal hashes would prove nothing. Sharing a
  // hash is allowed for unequal types, so code that looks types up by hash still has to compare
  // them.
  ASSERT_NE(dense, rows4);
  EXPECT_EQ(dense.equals_hash(), rows4.equals_hash());
}

} // namespace
