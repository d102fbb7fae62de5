/*
 * Checks the writers and loaders of tensor files on real files in scratch folders: the binary
 * form, the text form, and the input files that start with a line of dimensions. The typical path
 * is to fill a tensor, write it, compare the exact bytes of the file, then load it again and
 * compare values or bits. Many tests are tables whose rows run through one loop, with a trace that
 * names the failing row. Errors are compared as text through messageOf, which yields "success"
 * when there is none. The closing tests run one table of writers against paths that are FIFOs or
 * links.
 */
#include "tarq/Base/TensorSerialization.h"

#include "InputTestSupport.h"
#include "OutputPathTestSupport.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

// With the type, the file begins with the type's text and a load can start from an empty tensor.
// Without it the file holds values alone, so the tensor to load into must already have its type
// and buffer.
const TensorSerializationOptions withType{true};
const TensorSerializationOptions rawData{false};

/// A tensor of \p ty whose bytes are 0, 37, 74, ... (mod 256): every kind
/// gets varied bit patterns, padding included.
Tensor patterned(const Type &ty) {
  Tensor T(ty);
  for (size_t i = 0; i < ty.getSizeInBytes(); ++i) {
    // The product is cut to its low eight bits: byte 7 is 259 & 0xFF = 3. As 37 is odd, the
    // pattern repeats only after 256 bytes.
    T.getUnsafePtr()[i] = char((i * 37) & 0xFF);
  }
  return T;
}

bool sameBytes(const Tensor &a, const Tensor &b) {
  // The size check comes before memcmp, which reads the length of a from both buffers. Comparing
  // bytes instead of elements lets a NaN in the pattern match itself, which a float comparison
  // would deny.
  return a.getType() == b.getType() &&
         a.getSizeInBytes() == b.getSizeInBytes() &&
         std::memcmp(a.getUnsafePtr(), b.getUnsafePtr(),
                     a.getSizeInBytes()) == 0;
}

// Includes kinds that the text form refuses (Float64Ty, UInt8ITy and Int64QTy), a fused kind, and
// a type without dimensions, which holds one element.
const Type binaryTypes[] = {
    Type(ElemKind::FloatTy, {2, 3}),
    Type(ElemKind::Float16Ty, {4}),
    Type(ElemKind::BFloat16Ty, {1, 2, 3}),
    Type(ElemKind::Float64Ty, {3}),
    Type(ElemKind::Int8QTy, {2, 2}, 0.25f, -3),
    Type(ElemKind::UInt8QTy, {5}, 1.5f, 128),
    Type(ElemKind::Int16QTy, {3}, 0.125f, 7),
    Type(ElemKind::Int32QTy, {2}, 2.f, 0),
    Type(ElemKind::UInt8ITy, {6}),
    Type(ElemKind::Int32ITy, {3, 1}),
    Type(ElemKind::Int64ITy, {2}),
    Type(ElemKind::BoolTy, {7}),
    Type(ElemKind::Int64QTy, {2}, 1.f, 0),
    Type(ElemKind::UInt8FusedQTy, {2, 12}, 1.f, 0),
    Type(ElemKind::FloatTy, {}),
};

TEST(TensorBinaryFiles, EveryKindRoundTripsWithAndWithoutType) {
  ScratchDir dir;
  // Every type and both forms are written to this one path, so each dump has to replace the whole
  // earlier file; bytes left over from a longer one would fail the comparison below.
  const std::string path = dir.path("t.bin");
  for (const Type &ty : binaryTypes) {
    SCOPED_TRACE(ty.toString());
    Tensor T = patterned(ty);
    ASSERT_EQ(messageOf(dumpTensorToBinaryFile(T, path, withType)),
              "success");
    // The file is the type text followed by the buffer.
    EXPECT_EQ(readBytes(path),
              ty.toString() + std::string(T.getUnsafePtr(),
                                          T.getSizeInBytes()));
    Tensor back;
    ASSERT_EQ(messageOf(loadTensorFromBinaryFile(back, path, withType)),
              "success");
    EXPECT_TRUE(sameBytes(T, back));

    ASSERT_EQ(messageOf(dumpTensorToBinaryFile(T, path, rawData)), "success");
    Tensor raw(ty);
    ASSERT_EQ(messageOf(loadTensorFromBinaryFile(raw, path, rawData)),
              "success");
    EXPECT_TRUE(sameBytes(T, raw));
  }
}

TEST(TensorBinaryFiles, StreamFormAppendsAtThePosition) {
  ScratchDir dir;
  const std::string path = dir.path("s.bin");
  Tensor T = patterned(Type(ElemKind::Int8QTy, {3}, 0.5f, 1));
  {
    // The stream is closed at the end of this block, which flushes it before the file is read
    // back. The dump must go on behind the four bytes already written instead of starting the file
    // over.
    std::ofstream fs(path, std::ios::binary);
    fs << "head";
    ASSERT_EQ(messageOf(dumpTensorToBinaryFile(T, fs, withType)), "success");
  }
  EXPECT_EQ(readBytes(path), "head" + T.getType().toString() +
                                 std::string(T.getUnsafePtr(), 3));
}

TEST(TensorBinaryFiles, RawFileWithoutDelimiterReadsIntoATensor) {
  ScratchDir dir;
  // The length is given explicitly, so the string does not depend on a terminator. Eight bytes are
  // exactly the buffer of two 32-bit integers.
  const std::string path = dir.write("r.bin", std::string("\x01\x02\x03\x04"
                                                          "\x05\x06\x07\x08",
                                                          8));
  Tensor T(ElemKind::Int32ITy, {2});
  ASSERT_EQ(messageOf(loadTensorFromBinaryFile(T, path, rawData)), "success");
  // Raw files hold the bytes in memory order: 01 02 03 04 is 0x04030201 on a little-endian host.
  EXPECT_EQ(T.getHandle<int32_t>().at({0}), 0x04030201);
  // The same bytes fail when a type is expected, since none of them is the '>' that closes the
  // type text.
  Tensor U;
  EXPECT_EQ(messageOf(loadTensorFromBinaryFile(U, path, withType)),
            "Error loading binary file '" + path +
                "'! Tensor type delimiter character '>' not found!");
}

TEST(TensorBinaryFiles, ZeroDimensionMeansNoBuffer) {
  ScratchDir dir;
  // The file ends right after its type: 0 * 3 elements need no bytes, so this is a complete file
  // and not a truncated one.
  const std::string path = dir.write("z.bin", "float<0 x 3>");
  Tensor T;
  ASSERT_EQ(messageOf(loadTensorFromBinaryFile(T, path, withType)),
            "success");
  EXPECT_EQ(T.dims(), llvm::ArrayRef<dim_t>({0, 3}));
  EXPECT_EQ(T.getUnsafePtr(), nullptr);
  // A tensor the writers refuse leaves the file as it was.
  const std::string out = dir.write("out.bin", "old contents");
  EXPECT_EQ(messageOf(dumpTensorToBinaryFile(T, out, withType)),
            "Tensor not initialized before dumping to binary file!");
  EXPECT_EQ(readBytes(out), "old contents");
  EXPECT_EQ(messageOf(dumpTensorToTextFile(T, out, withType)),
            "Tensor not initialized before dumping to text file!");
  EXPECT_EQ(readBytes(out), "old contents");
  // T still has dimensions but no buffer. A raw load has no type from which to create one, so it
  // is refused for both forms.
  EXPECT_EQ(messageOf(loadTensorFromBinaryFile(T, path, rawData)),
            "Tensor not initialized before loading from raw binary file!");
  EXPECT_EQ(messageOf(loadTensorFromTextFile(T, path, rawData)),
            "Tensor not initialized before loading from raw text file!");
}

//===----------------------------------------------------------------------===//
// Text files
//===----------------------------------------------------------------------===//

struct TextGoldenCase {
  const char *name;
  Type type;
  // Held as doubles so that one table serves every kind; the test casts each to the element type
  // when it stores it.
  std::vector<double> values;
  std::string text;
};

/// Whole files as the writer makes them.
TEST(TensorTextFiles, WrittenTextIsGolden) {
  // Floats are written with the fewest digits that read back to the same value, counted for the
  // element's own precision. 16777217 is 2^24 + 1, which no float can hold, so it is stored and
  // written as 16777216. The smallest half, 5.9604644775390625e-08, needs just one digit, 6e-08.
  // Quantized rows show the stored integers, untouched by scale and offset. Each value, the last
  // included, is followed by a comma and a space.
  const TextGoldenCase cases[] = {
      {"Floats",
       Type(ElemKind::FloatTy, {2, 2}),
       {1, 2.5, -3, 0.1},
       "float<2 x 2>\n1, 2.5, -3, 0.1, "},
      {"IntegersAreWrittenWhole",
       Type(ElemKind::Int32ITy, {4}),
       {1234567, -42, 2147483647, -2147483648.0},
       "index32<4>\n1234567, -42, 2147483647, -2147483648, "},
      {"FloatsInTheFewestDigitsThatReadBack",
       Type(ElemKind::FloatTy, {4}),
       {0.1, 1.0 / 3, 16777217, 3.4028234663852886e38},
       "float<4>\n0.1, 0.33333334, 16777216, 3.4028235e+38, "},
      {"QuantizedAsStoredIntegers",
       Type(ElemKind::Int8QTy, {3}, 0.5f, 2),
       {-128, 0, 127},
       Type(ElemKind::Int8QTy, {3}, 0.5f, 2).toString() + "\n-128, 0, 127, "},
      {"HalfFloats",
       Type(ElemKind::Float16Ty, {5}),
       {0.5, -2048, 0.1, 65504, 5.9604644775390625e-08},
       // 0.1 stands for the half 0.0999755859375, the nearest to it.
       "float16<5>\n0.5, -2048, 0.1, 65504, 6e-08, "},
      {"Bools", Type(ElemKind::BoolTy, {3}), {1, 0, 1}, "bool<3>\n1, 0, 1, "},
      {"Scalar", Type(ElemKind::FloatTy, {}), {7}, "float<>\n7, "},
      {"SpecialFloats",
       Type(ElemKind::FloatTy, {5}),
       {-0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan("")},
       "float<5>\n-0, inf, -inf, nan, -nan, "},
  };
  ScratchDir dir;
  const std::string path = dir.path("t.txt");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Tensor T(c.type);
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Covers just the kinds in the table above; a row of another kind ends the test at the
      // default until it gets a case here.
      switch (c.type.getElementType()) {
      case ElemKind::FloatTy:
        T.getHandle<float>().raw(i) = float(c.values[i]);
        break;
      case ElemKind::Float16Ty:
        T.getHandle<float16>().raw(i) = float16(float(c.values[i]));
        break;
      case ElemKind::Int32ITy:
        T.getHandle<int32_t>().raw(i) = int32_t(c.values[i]);
        break;
      case ElemKind::Int8QTy:
        T.getHandle<int8_t>().raw(i) = int8_t(c.values[i]);
        break;
      case ElemKind::BoolTy:
        T.getHandle<bool>().raw(i) = c.values[i] != 0;
        break;
      default:
        FAIL();
      }
    }
    ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, withType)), "success");
    EXPECT_EQ(readBytes(path), c.text);
    ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, rawData)), "success");
    // The raw form is the same text without its first line, so the expected string is cut after
    // the first newline.
    EXPECT_EQ(readBytes(path), c.text.substr(c.text.find('\n') + 1));
  }
}

/// Stores the small integer \p v in element slot \p i (bool: whether it is
/// odd; unsigned kinds: its magnitude).
void setSmallValue(Tensor &T, size_t i, int v) {
  // The factors spread v over the range of the kind without leaving it, as long as v stays within
  // -3 and 3: -3 becomes -120 in int8 and -30000 in int16, and its magnitude becomes 240 in uint8.
  // The float kinds get quarters such as -0.75, which are exact even in the 16-bit formats.
  switch (T.getElementType()) {
  case ElemKind::FloatTy:
    T.getHandle<float>().raw(i) = float(v) / 4;
    break;
  case ElemKind::Float16Ty:
    T.getHandle<float16>().raw(i) = float16(float(v) / 4);
    break;
  case ElemKind::BFloat16Ty:
    T.getHandle<bfloat16>().raw(i) = bfloat16(float(v) / 4);
    break;
  case ElemKind::Int8QTy:
    T.getHandle<int8_t>().raw(i) = int8_t(v * 40);
    break;
  case ElemKind::UInt8QTy:
  case ElemKind::UInt4FusedQTy:
    T.getHandle<uint8_t>().raw(i) = uint8_t(std::abs(v) * 80);
    break;
  case ElemKind::Int16QTy:
    T.getHandle<int16_t>().raw(i) = int16_t(v * 10000);
    break;
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    T.getHandle<int32_t>().raw(i) = int32_t(v * 100000);
    break;
  case ElemKind::Int64ITy:
    T.getHandle<int64_t>().raw(i) = int64_t(v) * 100000;
    break;
  case ElemKind::BoolTy:
    T.getHandle<bool>().raw(i) = (v & 1) != 0;
    break;
  default:
    // FAIL returns from this helper only. The calling test is marked as failed but goes on with
    // the slot unset.
    FAIL() << "no small values for " << T.getType().toString();
  }
}

TEST(TensorTextFiles, TextKindsRoundTrip) {
  const Type types[] = {
      Type(ElemKind::FloatTy, {2, 2}),  Type(ElemKind::Float16Ty, {4}),
      Type(ElemKind::BFloat16Ty, {4}),  Type(ElemKind::Int8QTy, {4}, 1.f, 0),
      Type(ElemKind::UInt8QTy, {4}, 1.f, 0), Type(ElemKind::Int16QTy, {4}, 1.f, 0),
      Type(ElemKind::Int32QTy, {4}, 1.f, 0), Type(ElemKind::Int32ITy, {4}),
      Type(ElemKind::Int64ITy, {4}),    Type(ElemKind::BoolTy, {4}),
      Type(ElemKind::UInt4FusedQTy, {1, 4}, 1.f, 0),
  };
  ScratchDir dir;
  const std::string path = dir.path("t.txt");
  for (const Type &ty : types) {
    SCOPED_TRACE(ty.toString());
    Tensor T(ty);
    // The slots are counted from the size of the buffer, because sameBytes later compares the
    // whole buffer and each slot in it must have been set.
    for (size_t i = 0, e = ty.getSizeInBytes() / ty.getElementSize(); i < e;
         ++i) {
      // Runs through -3 to 3 and starts again; the four slots of these types get -3, -2, -1 and 0.
      setSmallValue(T, i, int(i % 7) - 3);
    }
    ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, withType)), "success");
    Tensor back;
    ASSERT_EQ(messageOf(loadTensorFromTextFile(back, path, withType)),
              "success");
    EXPECT_TRUE(sameBytes(T, back));
    Tensor raw(ty);
    ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, rawData)), "success");
    ASSERT_EQ(messageOf(loadTensorFromTextFile(raw, path, rawData)),
              "success");
    EXPECT_TRUE(sameBytes(T, raw));
  }
}

struct TextReadCase {
  const char *name;
  Type type;
  std::string text;
  /// The values read, or a part of the error.
  std::vector<double> values;
  // Empty when the load must succeed. Otherwise it is everything that follows the prefix with the
  // path, and the test compares it in full.
  std::string error;
};

TEST(TensorTextFiles, ReadingRules) {
  const Type f3(ElemKind::FloatTy, {3});
  const Type i3(ElemKind::Int32ITy, {3});
  // Each value needs a delimiter behind it, the last one too. Between values it must be a comma,
  // while the last may be closed by another character such as ';'. What follows the last delimiter
  // is ignored if it is a word like "end", but a further number, nan included, means too many
  // values. Positions in messages count from 1: in "1,,2,3," the second comma stands where value 2
  // should. Integer kinds drop the fraction, so 2.9 gives 2 and -2.9 gives -2.
  const TextReadCase cases[] = {
      {"BareCommas", f3, "1,2,3,", {1, 2, 3}, ""},
      {"AnySpacingAndLastDelimiter", f3, " 1 ,\n2\n,  3 ;", {1, 2, 3}, ""},
      {"TextAfterTheLastDelimiter", f3, "1, 2, 3, end", {1, 2, 3}, ""},
      {"ExponentsAndSigns", f3, "-1e2, +0.5, 2.5E-1,", {-100, 0.5, 0.25}, ""},
      {"TruncatedTowardZero", i3, "2.9, -2.9, 7,", {2, -2, 7}, ""},
      {"NoDelimiterAtTheEnd",
       f3,
       "1, 2, 3",
       {},
       "Delimiter character ',' not found!"},
      {"DoubledComma",
       f3,
       "1,,2,3,",
       {},
       "Expected a number as value 2 of 3 but found ','!"},
      {"WrongSeparator",
       f3,
       "1;2;3;",
       {},
       "Delimiter character is expected to be ',' but character ';' was "
       "found!"},
      {"TooMany",
       f3,
       "1, 2, 3, 4, ",
       {},
       "Too many values given for loading a tensor with 3 elements!"},
      {"TooFew",
       f3,
       "1, 2, ",
       {},
       "Only 2 values were given for loading a tensor with 3 elements!"},
      {"NotANumberAndInfinitiesAsWritten",
       f3,
       "nan, -inf, inf, ",
       {std::nan(""), -HUGE_VAL, HUGE_VAL},
       ""},
      {"SignedNaNAndNegativeZero",
       f3,
       "-nan, -0, +nan, ",
       {-std::nan(""), -0.0, std::nan("")},
       ""},
      {"SpecialValuesInAnyCase",
       f3,
       "NaN, -Infinity, INF;",
       {std::nan(""), -HUGE_VAL, HUGE_VAL},
       ""},
      {"AWordIsNoNumber",
       f3,
       "1, abc, 2, ",
       {},
       "Expected a number as value 2 of 3 but found 'abc'!"},
      {"AWordThatBeginsLikeNaN",
       f3,
       "1, nanx, 2, ",
       {},
       "Expected a number as value 2 of 3 but found 'nanx'!"},
      {"ACutInfinity",
       f3,
       "1, -infinit, 2, ",
       {},
       "Expected a number as value 2 of 3 but found '-infinit'!"},
      {"NaNWithADecimalPayload",
       f3,
       "nan(1), 1, 2, ",
       {},
       "Expected a number as value 1 of 3 but found 'nan(1)'!"},
      {"NaNWithAnUnclosedPayload",
       f3,
       "1, -nan(0x1, 2, ",
       {},
       "Expected a number as value 2 of 3 but found '-nan(0x1'!"},
      {"AnExponentWithoutDigits",
       f3,
       "1, 2e+, 3, ",
       {},
       "Expected a number as value 2 of 3 but found '2e+'!"},
      {"APointAlone",
       f3,
       "1, ., 3, ",
       {},
       "Expected a number as value 2 of 3 but found '.'!"},
      {"PointsAtEitherEnd", f3, "1., .5, -.25,", {1, 0.5, -0.25}, ""},
      {"BelowTheSmallestSubnormalIsZero",
       f3,
       "1e-50, -1e-50, 0e999,",
       {0, -0.0, 0},
       ""},
      {"IntegersOfOlderFilesInExponentForm",
       i3,
       "1.23457e+06, -2.14748e+09, 1e3,",
       {1234570, -2147480000, 1000},
       ""},
      {"ASignAlone",
       f3,
       "1, - 2, 3, ",
       {},
       "Expected a number as value 2 of 3 but found '-'!"},
      {"TwoSigns",
       f3,
       "1, +-2, 3, ",
       {},
       "Expected a number as value 2 of 3 but found '+-2'!"},
      {"NaNAfterTheLast",
       f3,
       "1, 2, 3, nan",
       {},
       "Too many values given for loading a tensor with 3 elements!"},
      {"NaNIsNoInteger",
       i3,
       "1, nan, 2, ",
       {},
       "Value 2 of 3 is 'nan', which a tensor of element kind index32 "
       "cannot hold!"},
      {"InfinityIsNoInteger",
       i3,
       "1, 2, -inf, ",
       {},
       "Value 3 of 3 is '-inf', which a tensor of element kind index32 "
       "cannot hold!"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("r.txt", c.text);
    Tensor T(c.type);
    // Starting from zeros makes a value that was never stored read as 0 and not as whatever the
    // memory held.
    std::memset(T.getUnsafePtr(), 0, T.getSizeInBytes());
    const std::string msg =
        messageOf(loadTensorFromTextFile(T, path, rawData));
    if (!c.error.empty()) {
      EXPECT_EQ(msg, "Error loading text file '" + path + "'! " + c.error);
      continue;
    }
    ASSERT_EQ(msg, "success");
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Every float and every 32-bit integer is exact as a double, so both kinds can be compared
      // with the table without a tolerance.
      const double got = c.type.getElementType() == ElemKind::FloatTy
                             ? double(T.getHandle<float>().raw(i))
                             : double(T.getHandle<int32_t>().raw(i));
      // A NaN is unequal even to itself, so it has to be recognised by isnan.
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(got)) << i;
      } else {
        EXPECT_EQ(got, c.values[i]) << i;
      }
      // Checked on its own because -0.0 == 0.0 holds and isnan ignores the sign; without this line
      // a lost minus on a zero or a NaN would go unnoticed.
      EXPECT_EQ(std::signbit(got), std::signbit(c.values[i])) << i;
    }
  }
}

/// The writer keeps every digit; a file of an older writer, which cut
/// integers to six digits in exponent form, still reads, as it was written.
TEST(TensorTextFiles, WholeIntegersAndOlderFilesAndBoolsReadBack) {
  ScratchDir dir;
  const std::string path = dir.path("i.txt");
  Tensor T(ElemKind::Int32ITy, {1});
  T.getHandle<int32_t>().raw(0) = 1234567;
  ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, withType)), "success");
  Tensor back;
  ASSERT_EQ(messageOf(loadTensorFromTextFile(back, path, withType)),
            "success");
  EXPECT_EQ(back.getHandle<int32_t>().raw(0), 1234567);
  const std::string old = dir.write("old.txt", "index32<1>\n1.23457e+06, ");
  ASSERT_EQ(messageOf(loadTensorFromTextFile(back, old, withType)), "success");
  // The seventh digit was already lost when the old file was written, so 1234567 comes back as
  // 1234570.
  EXPECT_EQ(back.getHandle<int32_t>().raw(0), 1234570);

  // The tensor still has the integer type of the load above, and the type in the file replaces it.
  // For bools any value other than zero is true, and this is decided before any truncation: 0.5
  // would become 0 as an integer, yet it reads as true.
  const std::string b = dir.write("b.txt", "bool<3>\n0.5, 0, -2, ");
  ASSERT_EQ(messageOf(loadTensorFromTextFile(back, b, withType)), "success");
  EXPECT_EQ(back.getHandle<bool>().raw(0), true);
  EXPECT_EQ(back.getHandle<bool>().raw(1), false);
  EXPECT_EQ(back.getHandle<bool>().raw(2), true);
}

struct EdgeValueCase {
  Type type;
  /// The stored bits of each element, and those read back: the same, but a
  /// bool byte as 1.
  std::vector<uint64_t> bits;
  // Kept apart from the stored bits because a bool need not return as it was: a byte of 2 is
  // written as true and comes back as 1.
  std::vector<uint64_t> readBack;
};

/// Stores \p bits in element slot \p i of \p T, in the element's size.
void setBits(Tensor &T, size_t i, uint64_t bits) {
  const size_t size = T.getType().getElementSize();
  // Copies the low bytes of the number, which come first on a little-endian host. Writing bytes
  // avoids any float conversion that could turn a signalling NaN into a quiet one, and lets a bool
  // byte hold 2.
  std::memcpy(T.getUnsafePtr() + i * size, &bits, size);
}

uint64_t getBits(const Tensor &T, size_t i) {
  const size_t size = T.getType().getElementSize();
  // Must start at zero: only the element's own bytes are copied in, and the rest take part in the
  // comparison with the table.
  uint64_t bits = 0;
  std::memcpy(&bits, T.getUnsafePtr() + i * size, size);
  return bits;
}

/// Every kind of the text form, at its edge values, written and read back
/// bit for bit: -0 keeps its sign, an infinity stays one, and a NaN keeps
/// its sign and its payload (signalling NaNs too), integers every digit.
TEST(TensorTextFiles, EdgeValuesReadBackBitForBit) {
  // Entries are bit patterns as wide as the element, not signed numbers: 0x80 is -128 in int8, and
  // 0xFFF0BDC1 is -999999 in int32. Rows of the fused kinds are listed and written byte by byte,
  // with the bytes of their scale and offset among them, so those must survive as plain integers
  // whatever float they would form.
  const EdgeValueCase cases[] = {
      // +0, -0, +inf, -inf, NaN, -NaN, a signalling NaN with a payload, the
      // same negative, 1.5, the least subnormal, the largest subnormal, the
      // least normal, the largest finite and its negative, 1 + ulp.
      {Type(ElemKind::FloatTy, {15}),
       {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
        0x7FA00001, 0xFF800001, 0x3FC00000, 0x00000001, 0x007FFFFF, 0x00800000,
        0x7F7FFFFF, 0xFF7FFFFF, 0x3F800001},
       {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
        0x7FA00001, 0xFF800001, 0x3FC00000, 0x00000001, 0x007FFFFF, 0x00800000,
        0x7F7FFFFF, 0xFF7FFFFF, 0x3F800001}},
      // The same, and 65504, the largest half.
      {Type(ElemKind::Float16Ty, {14}),
       {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7D01, 0xFD01, 0x3E00,
        0x0001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF},
       {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7D01, 0xFD01, 0x3E00,
        0x0001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF}},
      {Type(ElemKind::BFloat16Ty, {13}),
       {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0xFF81, 0x3FC0,
        0x0001, 0x007F, 0x7F7F, 0x3F81},
       {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0xFF81, 0x3FC0,
        0x0001, 0x007F, 0x7F7F, 0x3F81}},
      {Type(ElemKind::Int8QTy, {4}, 0.5f, 1),
       {0x80, 0x7F, 0x00, 0xFF},
       {0x80, 0x7F, 0x00, 0xFF}},
      {Type(ElemKind::UInt8QTy, {3}, 0.5f, 1),
       {0x00, 0xFF, 0x80},
       {0x00, 0xFF, 0x80}},
      {Type(ElemKind::UInt8FusedQTy, {1, 9}, 1.f, 0),
       {0x00, 0xFF, 0x7F, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x80},
       {0x00, 0xFF, 0x7F, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x80}},
      {Type(ElemKind::UInt4FusedFP16QTy, {1, 5}, 1.f, 0),
       {0xF0, 0x00, 0x7E, 0x00, 0xFF},
       {0xF0, 0x00, 0x7E, 0x00, 0xFF}},
      {Type(ElemKind::Int16QTy, {3}, 0.5f, 1),
       {0x8000, 0x7FFF, 0xFFFF},
       {0x8000, 0x7FFF, 0xFFFF}},
      // Integers of more than six digits, the extremes among them.
      {Type(ElemKind::Int32QTy, {4}, 0.5f, 1),
       {0xFFF0BDC1, 1234567, 0x80000000, 0x7FFFFFFF},
       {0xFFF0BDC1, 1234567, 0x80000000, 0x7FFFFFFF}},
      {Type(ElemKind::Int32ITy, {4}),
       {0x80000000, 0x7FFFFFFF, 2147483646, 0xFFFFFFFF},
       {0x80000000, 0x7FFFFFFF, 2147483646, 0xFFFFFFFF}},
      // 2^53 + 1 is no double.
      {Type(ElemKind::Int64ITy, {5}),
       {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x20000000000001ull,
        0xFFFFFFFFFFFFFFFFull, 999999},
       {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x20000000000001ull,
        0xFFFFFFFFFFFFFFFFull, 999999}},
      {Type(ElemKind::BoolTy, {3}), {0, 1, 2}, {0, 1, 1}},
  };
  ScratchDir dir;
  const std::string path = dir.path("e.txt");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type.toString());
    // Guards the table itself: with too few entries some elements would never be set or compared.
    ASSERT_EQ(c.bits.size(), c.type.size());
    Tensor T(c.type);
    for (size_t i = 0; i < c.bits.size(); ++i) {
      setBits(T, i, c.bits[i]);
    }
    for (const auto &opts : {withType, rawData}) {
      SCOPED_TRACE(opts.withType ? "with its type" : "raw");
      ASSERT_EQ(messageOf(dumpTensorToTextFile(T, path, opts)), "success");
      // The raw load needs the type in advance. The other load takes it from the file, and the
      // check below confirms that both end with the same one.
      Tensor back(c.type);
      ASSERT_EQ(messageOf(loadTensorFromTextFile(back, path, opts)), "success");
      ASSERT_TRUE(back.getType().isEqual(c.type));
      for (size_t i = 0; i < c.bits.size(); ++i) {
        EXPECT_EQ(getBits(back, i), c.readBack[i])
            << "element " << i << " of " << readBytes(path);
      }
    }
  }
}

TEST(TensorTextFiles, KindsWithoutTextForm) {
  ScratchDir dir;
  const std::string path = dir.path("k.txt");
  for (ElemKind kind :
       {ElemKind::Float64Ty, ElemKind::UInt8ITy, ElemKind::Int64QTy}) {
    // The quantized kind is given a scale and an offset, the two others are plain types.
    Tensor T = kind == ElemKind::Int64QTy
                   ? patterned(Type(kind, {2}, 1.f, 0))
                   : patterned(Type(kind, {2}));
    const std::string name = Type::getElementName(kind).str();
    EXPECT_EQ(messageOf(dumpTensorToTextFile(T, path, withType)),
              "Tensor element kind " + name + " has no text form (file '" +
                  path + "')");
    // The file is well formed and has a value for each of the two elements, so the kind named in
    // its first line is the only ground for refusing it.
    const std::string in =
        dir.write("in.txt", T.getType().toString() + "\n1, 2, ");
    Tensor U;
    EXPECT_EQ(messageOf(loadTensorFromTextFile(U, in, withType)),
              "Tensor element kind " + name + " has no text form (file '" +
                  in + "')");
  }
}

struct RangeCase {
  Type type;
  std::string text;
  /// The refused value's position and text, or empty when the file reads;
  /// then the bits read.
  std::string refused;
  // One entry per element, compared as stored bits; left empty in the rows that are refused.
  std::vector<uint64_t> bits;
};

/// A value that the element kind cannot hold is refused with its position,
/// never wrapped or rounded to an infinity; one that it can hold after the
/// kind's rounding (toward zero for integers, to nearest for floats) reads.
TEST(TensorTextFiles, ValuesBeyondTheKindAreRefused) {
  // The limit applies to the value after rounding. For int8, -128.9 is cut to -128 and reads,
  // while 128 does not fit. For halves, 65519 rounds down to 65504, but 65520 lies midway to 65536
  // and would become an infinity. The payload of a NaN must fit its field and not be zero: a half
  // has ten bits, so 0x3ff gives 0xFFFF with the sign, 0x400 is one bit too wide, and a payload of
  // 0 would spell an infinity. A bool takes no NaN and no number as large as 1e400.
  const RangeCase cases[] = {
      {Type(ElemKind::Int8QTy, {3}, 0.5f, 0),
       "-128, 127, 128,",
       "3 of 3 is '128'",
       {}},
      {Type(ElemKind::Int8QTy, {3}, 0.5f, 0),
       "-129, 0, 0,",
       "1 of 3 is '-129'",
       {}},
      {Type(ElemKind::Int8QTy, {3}, 0.5f, 0),
       "-128.9, 127.9, -0,",
       "",
       {0x80, 0x7F, 0x00}},
      {Type(ElemKind::Int8QTy, {1}, 0.5f, 0),
       "1.28e2,",
       "1 of 1 is '1.28e2'",
       {}},
      {Type(ElemKind::UInt8QTy, {2}, 0.5f, 0), "0, -1,", "2 of 2 is '-1'", {}},
      {Type(ElemKind::UInt8QTy, {2}, 0.5f, 0), "255, -0.5,", "", {0xFF, 0x00}},
      {Type(ElemKind::UInt8FusedQTy, {1, 8}, 1.f, 0),
       "0, 0, 0, 0, 0, 0, 0, 256,",
       "8 of 8 is '256'",
       {}},
      {Type(ElemKind::Int16QTy, {1}, 0.5f, 0),
       "32768,",
       "1 of 1 is '32768'",
       {}},
      {Type(ElemKind::Int32QTy, {1}, 0.5f, 0),
       "-2147483649,",
       "1 of 1 is '-2147483649'",
       {}},
      {Type(ElemKind::Int32ITy, {2}),
       "1, 2.14748e+10,",
       "2 of 2 is '2.14748e+10'",
       {}},
      {Type(ElemKind::Int64ITy, {1}),
       "9223372036854775808,",
       "1 of 1 is '9223372036854775808'",
       {}},
      {Type(ElemKind::Int64ITy, {1}),
       "-9223372036854775809,",
       "1 of 1 is '-9223372036854775809'",
       {}},
      {Type(ElemKind::Int64ITy, {1}), "9.3e18,", "1 of 1 is '9.3e18'", {}},
      {Type(ElemKind::Int64ITy, {2}),
       "-9223372036854775808, 1e19,",
       "2 of 2 is '1e19'",
       {}},
      {Type(ElemKind::FloatTy, {2}), "1, 1e39,", "2 of 2 is '1e39'", {}},
      {Type(ElemKind::FloatTy, {1}),
       "-3.4028236e38,",
       "1 of 1 is '-3.4028236e38'",
       {}},
      // The largest float and what rounds to it.
      {Type(ElemKind::FloatTy, {2}),
       "3.4028235e38, -3.40282356e38,",
       "",
       {0x7F7FFFFF, 0xFF7FFFFF}},
      {Type(ElemKind::Float16Ty, {2}),
       "65519, 65520,",
       "2 of 2 is '65520'",
       {}},
      {Type(ElemKind::Float16Ty, {1}), "65519,", "", {0x7BFF}},
      {Type(ElemKind::Float16Ty, {1}),
       "nan(0x400),",
       "1 of 1 is 'nan(0x400)'",
       {}},
      {Type(ElemKind::Float16Ty, {1}), "-nan(0x3ff),", "", {0xFFFF}},
      {Type(ElemKind::FloatTy, {1}), "nan(0x0),", "1 of 1 is 'nan(0x0)'", {}},
      {Type(ElemKind::BFloat16Ty, {1}), "4e38,", "1 of 1 is '4e38'", {}},
      {Type(ElemKind::BoolTy, {2}), "1, -nan,", "2 of 2 is '-nan'", {}},
      {Type(ElemKind::BoolTy, {2}), "1e400, 0,", "1 of 2 is '1e400'", {}},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type.toString() + ": " + c.text);
    const std::string path = dir.write("r.txt", c.text);
    Tensor T(c.type);
    // A filler that no refused load may disturb. In "-128, 127, 128," the first two values are
    // fine and the third is not, so this also shows that nothing is stored until every value has
    // been accepted.
    std::memset(T.getUnsafePtr(), 0x5A, T.getSizeInBytes());
    const std::string msg = messageOf(loadTensorFromTextFile(T, path, rawData));
    if (!c.refused.empty()) {
      EXPECT_EQ(msg, "Error loading text file '" + path + "'! Value " +
                         c.refused + ", which a tensor of element kind " +
                         c.type.getElementName().str() + " cannot hold!");
      // The tensor is left as it was.
      for (size_t i = 0; i < T.getSizeInBytes(); ++i) {
        ASSERT_EQ(uint8_t(T.getUnsafePtr()[i]), 0x5A) << i;
      }
      continue;
    }
    ASSERT_EQ(msg, "success");
    // The loop below runs over the table's entries, so a row with too few of them would leave
    // elements unchecked.
    ASSERT_EQ(c.bits.size(), T.getType().size());
    for (size_t i = 0; i < c.bits.size(); ++i) {
      EXPECT_EQ(getBits(T, i), c.bits[i]) << i;
    }
  }
}

//===----------------------------------------------------------------------===//
// Input tensor files
//===----------------------------------------------------------------------===//

/// A float tensor whose element i holds i + \p start.
Tensor counting(llvm::ArrayRef<dim_t> dims, float start = 0.f) {
  // All elements differ and follow the order of the buffer, so a wrong transpose or a wrong file
  // order shows up as a wrong number.
  Tensor T(ElemKind::FloatTy, dims);
  auto H = T.getHandle<float>();
  for (size_t i = 0; i < T.size(); ++i) {
    H.raw(i) = start + float(i);
  }
  return T;
}

TEST(InputTensorFiles, WriterFormatIsGolden) {
  ScratchDir dir;
  const std::string path = dir.path("in.txt");
  Tensor T = counting({1, 2, 1, 2});
  T.getHandle<float>().raw(3) = 0.125f;
  // Every digit that reading the float back needs.
  T.getHandle<float>().raw(2) = 1.0f / 3;
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType({path}, T,
                                                    ImageLayout::NCHW)),
            "success");
  // The first line holds the dimensions and the second the values. Every number is followed by a
  // space, and there is no newline at the end.
  EXPECT_EQ(readBytes(path), "1 2 1 2 \n0 1 0.33333334 0.125 ");
  // An NHWC tensor (1, 1, 2, 2) is written as NCHW (1, 2, 1, 2).
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType({path}, counting({1, 1, 2, 2}),
                                                    ImageLayout::NHWC)),
            "success");
  // In the NHWC buffer 0 1 2 3 the first pixel has the channels 0 and 1, the second 2 and 3.
  // Gathered by channel this gives 0 2 and then 1 3.
  EXPECT_EQ(readBytes(path), "1 2 1 2 \n0 2 1 3 ");
  const std::string other = dir.path("other.txt");
  EXPECT_EQ(messageOf(dumpInputTensorToFileWithType({path, other}, T,
                                                    ImageLayout::NCHW)),
            "Dumping support single file only (2 names given)");
  // The call with two names must fail before it creates a file.
  EXPECT_FALSE(llvm::sys::fs::exists(other));
}

TEST(InputTensorFiles, NhwcReadTransposes) {
  ScratchDir dir;
  std::string values;
  for (int i = 0; i < 12; ++i) {
    values += std::to_string(i) + " ";
  }
  // The values 0 to 11 stand in the file in NCHW order: three channels of 2 x 2.
  const std::string path = dir.write("in.txt", "1 3 2 2\n" + values + "\n");
  Tensor T;
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({path}, &T,
                                                     ImageLayout::NHWC)),
            "success");
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 2, 2, 3}));
  auto H = T.getHandle<float>();
  for (dim_t h = 0; h < 2; ++h) {
    for (dim_t w = 0; w < 2; ++w) {
      for (dim_t c = 0; c < 3; ++c) {
        // In the file a channel spans 4 values and a row 2, so the element at h = 1, w = 0, c = 2
        // was number 2 * 4 + 1 * 2 + 0 = 10.
        EXPECT_EQ(H.at({0, h, w, c}), float(c * 4 + h * 2 + w));
      }
    }
  }
}

TEST(InputTensorFiles, LenientParts) {
  ScratchDir dir;
  // A fifth number, extra values and a third line are ignored.
  const std::string path =
      dir.write("in.txt", "1 1 1 2 99\n0.5 -1.5 7 8\nthird line\n");
  Tensor T;
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({path}, &T,
                                                     ImageLayout::NCHW)),
            "success");
  // Only the first four numbers are dimensions, so the 99 does not count and 1 * 1 * 1 * 2 = 2
  // values are read; 7 and 8 are left over.
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({1, 1, 1, 2}));
  EXPECT_EQ(T.getHandle<float>().raw(0), 0.5f);
  EXPECT_EQ(T.getHandle<float>().raw(1), -1.5f);
  // A zero dimension reads no values, but the second line must be there.
  const std::string zero = dir.write("zero.txt", "0 3 2 2\n\n");
  Tensor Z;
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({zero}, &Z,
                                                     ImageLayout::NCHW)),
            "success");
  // The empty batch keeps its other dimensions.
  EXPECT_EQ(Z.dims(), llvm::ArrayRef<dim_t>({0, 3, 2, 2}));
}

TEST(InputTensorFiles, FilesStackIntoOneBatch) {
  ScratchDir dir;
  const std::string a = dir.path("a.txt"), b = dir.path("b.txt"),
                    c = dir.path("c.txt");
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType(
                {a}, counting({2, 1, 2, 2}), ImageLayout::NCHW)),
            "success");
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType(
                {b}, counting({1, 1, 2, 2}, 100.f), ImageLayout::NCHW)),
            "success");
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType(
                {c}, counting({1, 1, 2, 2}, 200.f), ImageLayout::NCHW)),
            "success");
  Tensor T;
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({a, b, c}, &T,
                                                     ImageLayout::NCHW)),
            "success");
  // The batch sizes 2, 1 and 1 add up along the first dimension; the other dimensions are the same
  // in all three files.
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({4, 1, 2, 2}));
  auto H = T.getHandle<float>();
  for (dim_t i = 0; i < 4; ++i) {
    // i / 2 and i % 2 walk the rows and columns of a 2 x 2 image. The first file fills batch
    // entries 0 and 1, the second of which starts at 4; the starts of 100 and 200 tell the other
    // two files apart and prove the order of the names.
    EXPECT_EQ(H.at({0, 0, i / 2, i % 2}), float(i));
    EXPECT_EQ(H.at({1, 0, i / 2, i % 2}), float(4 + i));
    EXPECT_EQ(H.at({2, 0, i / 2, i % 2}), float(100 + i));
    EXPECT_EQ(H.at({3, 0, i / 2, i % 2}), float(200 + i));
  }
}

TEST(InputTensorFiles, WrittenAndReadInEitherLayout) {
  ScratchDir dir;
  const std::string path = dir.path("x.txt");
  // Height, width and channels all differ, so axes that are mixed up change the dimensions and not
  // just the values.
  Tensor nhwc = counting({1, 2, 3, 4});
  ASSERT_EQ(messageOf(dumpInputTensorToFileWithType({path}, nhwc,
                                                    ImageLayout::NHWC)),
            "success");
  Tensor back;
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({path}, &back,
                                                     ImageLayout::NHWC)),
            "success");
  // A tolerance of zero: the text has to bring back each float exactly.
  EXPECT_TRUE(back.isEqual(nhwc, 0.f));
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({path}, &back,
                                                     ImageLayout::NCHW)),
            "success");
  ASSERT_EQ(back.dims(), llvm::ArrayRef<dim_t>({1, 4, 2, 3}));
  // The same element under both layouts: h = 1, w = 2, c = 3 is number 1 * 12 + 2 * 4 + 3 = 23 of
  // the buffer that was written.
  EXPECT_EQ(back.getHandle<float>().at({0, 3, 1, 2}),
            nhwc.getHandle<float>().at({0, 1, 2, 3}));
}

TEST(InputTensorFiles, ARegisteredLoaderServesTheBatches) {
  std::vector<std::string> seen;
  // Registering swaps the loader and returns the one in place before, which is kept so that it can
  // be put back.
  InputTensorFileLoaderFn previous = registerInputTensorFileLoader(
      [&seen](Tensor &T, llvm::StringRef name, ImageLayout) -> Error {
        seen.push_back(name.str());
        // The start value is the number of the call: the first file gives 1 2 3, the second 2 3 4.
        T = counting({1, 1, 1, 3}, float(seen.size()));
        return Error::success();
      });
  Tensor T;
  const std::string replaced =
      messageOf(loadInputImageFromFileWithType({"x", "y"}, &T,
                                               ImageLayout::NCHW));
  // With a null loader registered, a load must return an error and not try to call it.
  registerInputTensorFileLoader(nullptr);
  const std::string none = messageOf(
      loadInputImageFromFileWithType({"x"}, &T, ImageLayout::NCHW));
  // Put back before the first check. A failing ASSERT leaves the test at once, and a loader still
  // registered then would reach the tests that follow, while the lambda above refers to a local
  // vector that would be gone. That is why the results are kept in strings until here.
  registerInputTensorFileLoader(std::move(previous));

  EXPECT_EQ(replaced, "success");
  EXPECT_EQ(seen, std::vector<std::string>({"x", "y"}));
  ASSERT_EQ(T.dims(), llvm::ArrayRef<dim_t>({2, 1, 1, 3}));
  EXPECT_EQ(T.getHandle<float>().at({0, 0, 0, 0}), 1.f);
  // The last element of the second file, 2 + 2.
  EXPECT_EQ(T.getHandle<float>().at({1, 0, 0, 2}), 4.f);
  EXPECT_EQ(none, "tensor loader not assigned!");
  // The file reader is back.
  ScratchDir dir;
  // A real file can be read only if the restored loader is the one in use again.
  const std::string real = dir.write("r.txt", "1 1 1 1\n5\n");
  ASSERT_EQ(messageOf(loadInputImageFromFileWithType({real}, &T,
                                                     ImageLayout::NCHW)),
            "success");
  EXPECT_EQ(T.getHandle<float>().raw(0), 5.f);
}

//===----------------------------------------------------------------------===//
// Output paths that are FIFOs or links
//===----------------------------------------------------------------------===//

struct TensorWriter {
  const char *what;
  // Writes a small fixed tensor to the given path and returns the writer's own error, so that the
  // tests below can treat all the formats alike.
  std::function<Error(const std::string &)> write;
};

const TensorWriter tensorWriters[] = {
    {"binary",
     [](const std::string &path) {
       return dumpTensorToBinaryFile(patterned(Type(ElemKind::FloatTy, {2})),
                                     path, withType);
     }},
    {"text",
     [](const std::string &path) {
       Tensor T = patterned(Type(ElemKind::Int32ITy, {2}));
       return dumpTensorToTextFile(T, path, withType);
     }},
    {"input",
     [](const std::string &path) {
       return dumpInputTensorToFileWithType(
           {path}, patterned(Type(ElemKind::FloatTy, {1, 1, 1, 2})),
           ImageLayout::NCHW);
     }},
};

TEST(TensorFileWriters, RefuseAFifoWithoutOpeningIt) {
  for (const TensorWriter &writer : tensorWriters) {
    SCOPED_TRACE(writer.what);
    ScratchDir dir;
    const std::string path = dir.path("t");
    // Opening a FIFO for writing normally blocks until someone reads from it, so a writer has to
    // look at what the path is before it opens it.
    WatchedFifo fifo(path);
    EXPECT_EQ(messageOf(writer.write(path)),
              "Error opening file '" + path +
                  "'! It is a FIFO, not a regular file.");
    EXPECT_FALSE(fifo.wasOpened());
    // Refusing must not mean replacing either: the path is still the same kind of file afterwards.
    EXPECT_TRUE(fifo.isStillAFifo());
  }
}

TEST(TensorFileWriters, ReplaceALinkAndLeaveItsTarget) {
  for (const TensorWriter &writer : tensorWriters) {
    SCOPED_TRACE(writer.what);
    // The target lives in a folder of its own, so the folder of the link holds nothing but the
    // entry under test.
    ScratchDir dir, elsewhere;
    const std::string target = elsewhere.write("target", "keep");
    const std::string path = dir.path("t");
    // create_link returns an error code, which converts to false on success.
    ASSERT_FALSE(llvm::sys::fs::create_link(target, path));
    ASSERT_EQ(messageOf(writer.write(path)), "success");
    // The new contents must not go through the link: the path gets a file of its own and the old
    // target keeps its text.
    EXPECT_EQ(readBytes(target), "keep");
    EXPECT_EQ(folderEntries(dir.path("")).at("t"), readBytes(path));
    // Two empty strings would satisfy the comparison above as well, so this confirms that
    // something was written.
    EXPECT_FALSE(readBytes(path).empty());
  }
}

} // namespace
