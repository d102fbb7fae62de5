/*
 * Pins down which tensors compare as equal and the exact log text produced when they do not. The
 * tests build tensors from raw storage values with make and floats, and wherever the log matters
 * compare runs the verbose and the quiet form and requires the same answer from both. One table
 * covers element values and element kinds; the tests after it cover fused byte rows, padding,
 * partial tensors, bitwise comparison and device residency. Messages are matched word for word, so
 * a change of wording or number format in the comparison needs the strings here changed with it.
 */
#include "tarq/Base/Tensor.h"

#include "LogCapture.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Copies the values byte for byte into the tensor's storage, so T has to be the storage type of
// the kind and not its numeric meaning: a float16 one is passed as the uint16_t 0x3C00, and a
// quantized value as its stored integer.
template <class T>
Tensor make(ElemKind kind, llvm::ArrayRef<dim_t> dims, std::vector<T> values,
            float scale = 1.0f, int32_t offset = 0) {
  Tensor t(kind, dims, scale, offset);
  // Ties sizeof(T) and the number of values to the kind and dims; two float16 elements, for
  // example, need 4 bytes and so two uint16_t values.
  EXPECT_EQ(t.getUnpaddedSizeInBytes(), values.size() * sizeof(T));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes; the {0, 3} tensors take this path.
  if (!values.empty()) {
    std::memcpy(t.getUnsafePtr(), values.data(), values.size() * sizeof(T));
  }
  return t;
}

// Values are listed in row-major order, one per element: empty dims make a scalar that needs one
// value, while a zero dimension needs none.
Tensor floats(llvm::ArrayRef<dim_t> dims, std::vector<float> values) {
  return make<float>(ElemKind::FloatTy, dims, values);
}

/// The INFO messages logged by one verbose comparison, and its answer.
struct Outcome {
  bool equal;
  std::vector<std::string> log;
};

// Both forms are run here so that a table row cannot pass with a verdict that depends on the
// verbose flag. The messages are copied out before the quiet run starts, so the returned log holds
// only those of the verbose one.
Outcome compare(const Tensor &a, const Tensor &b, float allowedError) {
  LogCapture logs;
  Outcome out;
  out.equal = a.isEqual(b, allowedError, /*verbose=*/true);
  for (const auto &m : logs.messages()) {
    // Severity is checked here because only the text is kept in the outcome.
    EXPECT_EQ(m.first, google::GLOG_INFO);
    out.log.push_back(m.second);
  }
  // The quiet form gives the same answer and logs nothing.
  LogCapture quiet;
  EXPECT_EQ(a.isEqual(b, allowedError, /*verbose=*/false), out.equal);
  EXPECT_TRUE(quiet.texts().empty());
  return out;
}

using Log = std::vector<std::string>;

// Builds the first of the two messages that a failure by value logs. The first argument is a count
// such as "2 out of 3"; the second starts with the allowed error as printed and goes on with the
// maximum error. The relative error is a separate message, which callers spell out themselves.
std::string report(const std::string &failures, const std::string &rest) {
  return "Tensors not equal: " + failures +
         " elements exceeded allowed error threshold " + rest;
}

// In the expected reports the relative error is the difference divided by the magnitude of the
// sum. For {1, 2, 3} against {1, 5, 9} with 0.5 allowed, the differences are 0, 3 and 6, so two of
// three fail; the maximum is 6 at index 2, and 6 / 12 = 0.5 exceeds 3 / 7. For -128 against 127
// the sum is -1, so both errors are 255.
TEST(TensorCompare, ElementWiseVerdictsAndReports) {
  struct {
    Tensor a, b;
    // Inclusive bound: a pair passes when its difference is at most this value, so 0 still accepts
    // equal values and a negative bound accepts none.
    float allowed;
    bool equal;
    // Empty for equal tensors. A mismatch of shape or element kind gives one message, since no
    // elements are compared then; a failure by value gives two, the absolute and then the relative
    // error.
    Log log;
    // Printed with a failed expectation, as the loop gives no row number to identify the case.
    const char *why;
  } cases[] = {
      {floats({}, {1.5f}), floats({}, {1.5f}), 0.0f, true, {},
       "scalars compare their element"},
      {floats({0, 3}, {}), floats({0, 3}, {}), 0.0f, true, {},
       "no elements: equal"},
      {floats({2}, {1.0f, 2.0f}), floats({2}, {1.0f, 2.0f}), 0.0f, true, {},
       "equal finite values with no allowed error"},
      {floats({1}, {1.0f}), floats({1}, {1.5f}), 0.5f, true, {},
       "a difference equal to the allowed error passes"},
      {floats({2, 3}, {1, 2, 3, 4, 5, 6}), floats({3, 2}, {1, 2, 3, 4, 5, 6}),
       1.0f, false,
       {"Tensors are not equal as they have different shapes: "
        "shape: ( 2 3 ) vs. shape: ( 3 2 )"},
       "different shapes"},
      {floats({3}, {1, 2, 3}), floats({3}, {1, 5, 9}), 0.5f, false,
       {report("2 out of 3",
               "0.5. Maximum error found was 6 at index 2: 3 vs. 9"),
        "Maximum relative error found was: 0.5 at index: 2: 3 v.s. 9"},
       "6 / 12 beats 3 / 7"},
      {floats({1}, {1.0f}), floats({1}, {-1.0f}), 1.5f, false,
       {report("1 out of 1",
               "1.5. Maximum error found was 2 at index 0: 1 vs. -1"),
        "Maximum relative error found was: inf at index: 0: 1 v.s. -1"},
       "a zero sum gives an infinite relative error"},
      {floats({2}, {inf, 1}), floats({2}, {inf, 1}), 0.0f, true, {},
       "equal infinities are equal, though inf - inf is NaN"},
      {floats({2}, {-inf, 1}), floats({2}, {-inf, 1}), 1e30f, true, {},
       "so with any allowed error"},
      {floats({2}, {-inf, 1}), floats({2}, {inf, 1}), 1e30f, false,
       {report("1 out of 2",
               "1e+30. Maximum error found was inf at index 0: -inf vs. inf"),
        "Maximum relative error found was: nan at index: 0: -inf v.s. inf"},
       "infinities of opposite signs differ infinitely"},
      {floats({1}, {inf}), floats({1}, {3e38f}), 1e30f, false,
       {report("1 out of 1",
               "1e+30. Maximum error found was inf at index 0: inf vs. 3e+38"),
        "Maximum relative error found was: nan at index: 0: inf v.s. 3e+38"},
       "an infinity is no finite value"},
      {floats({1}, {inf}), floats({1}, {inf}), -1.0f, false,
       {report("1 out of 1",
               "-1. Maximum error found was 0 at index 0: inf vs. inf"),
        "Maximum relative error found was: 0 at index: 0: inf v.s. inf"},
       "equal infinities fail a negative allowed error, as equal numbers do"},
      {make<uint16_t>(ElemKind::Float16Ty, {2}, {0x7C00, 0xFC00}),
       make<uint16_t>(ElemKind::Float16Ty, {2}, {0x7C00, 0xFC00}), 0.0f, true,
       {}, "float16 infinities"},
      {make<uint16_t>(ElemKind::BFloat16Ty, {2}, {0x7F80, 0xFF80}),
       make<uint16_t>(ElemKind::BFloat16Ty, {2}, {0x7F80, 0xFF80}), 0.0f, true,
       {}, "bfloat16 infinities"},
      {make<double>(ElemKind::Float64Ty, {1}, {-double(inf)}),
       make<double>(ElemKind::Float64Ty, {1}, {-double(inf)}), 0.0f, true, {},
       "float64 infinities"},
      {floats({1}, {nan}), floats({1}, {nan}), 1e30f, false,
       {report("1 out of 1",
               "1e+30. Maximum error found was nan at index 0: nan vs. nan"),
        "Maximum relative error found was: nan at index: 0: nan v.s. nan"},
       "NaN never passes"},
      {floats({3}, {nan, 1, 5}), floats({3}, {0, 3, 5}), 0.0f, false,
       {report("2 out of 3",
               "0. Maximum error found was 2 at index 1: 1 vs. 3"),
        "Maximum relative error found was: 0.5 at index: 1: 1 v.s. 3"},
       "the next failure replaces a kept NaN"},
      {floats({4}, {1, 5, 1, 5}), floats({4}, {1, 7, 1, 7}), -1.0f, false,
       {report("4 out of 4",
               "-1. Maximum error found was 2 at index 1: 5 vs. 7"),
        "Maximum relative error found was: 0.166667 at index: 1: 5 v.s. 7"},
       "a negative allowed error fails every pair; the first of equal "
       "errors is reported"},
      {make<int8_t>(ElemKind::Int8QTy, {1}, {-128}),
       make<int8_t>(ElemKind::Int8QTy, {1}, {127}), 254.0f, false,
       {report("1 out of 1",
               "254. Maximum error found was 255 at index 0: -128 vs. 127"),
        "Maximum relative error found was: 255 at index: 0: -128 v.s. 127"},
       "i8 values differ by 255 and print as integers"},
      {make<uint8_t>(ElemKind::UInt8QTy, {2}, {3, 200}, 0.5f, 1),
       make<uint8_t>(ElemKind::UInt8QTy, {2}, {3, 200}, 4.0f, -9), 0.0f, true,
       {},
       "stored integers compare; scale and offset do not"},
      {make<int32_t>(ElemKind::Int32ITy, {1}, {-2147483647 - 1}),
       make<int32_t>(ElemKind::Int32ITy, {1}, {2147483647}), 0.0f, false,
       {report("1 out of 1", "0. Maximum error found was 4.29497e+09 at index "
                             "0: -2147483648 vs. 2147483647"),
        "Maximum relative error found was: 4.29497e+09 at index: 0: "
        "-2147483648 v.s. 2147483647"},
       "the difference of 32-bit extremes does not wrap"},
      {make<int64_t>(ElemKind::Int64ITy, {1},
                     {std::numeric_limits<int64_t>::min()}),
       make<int64_t>(ElemKind::Int64ITy, {1},
                     {std::numeric_limits<int64_t>::max()}),
       0.0f, false,
       {report("1 out of 1", "0. Maximum error found was 1.84467e+19 at index "
                             "0: -9223372036854775808 vs. 9223372036854775807"),
        "Maximum relative error found was: 1.84467e+19 at index: 0: "
        "-9223372036854775808 v.s. 9223372036854775807"},
       "nor does that of 64-bit extremes"},
      {make<uint8_t>(ElemKind::BoolTy, {2}, {1, 0}),
       make<uint8_t>(ElemKind::BoolTy, {2}, {0, 0}), 0.5f, false,
       {report("1 out of 2",
               "0.5. Maximum error found was 1 at index 0: 1 vs. 0"),
        "Maximum relative error found was: 1 at index: 0: 1 v.s. 0"},
       "bools print as 1 and 0"},
      {make<uint8_t>(ElemKind::BoolTy, {1}, {2}),
       make<uint8_t>(ElemKind::BoolTy, {1}, {1}), 0.0f, true, {},
       "any non-zero byte is true"},
      {make<uint16_t>(ElemKind::Float16Ty, {1}, {0x3C00}),
       make<uint16_t>(ElemKind::Float16Ty, {1}, {0x3C01}), 0.001f, true, {},
       "float16 1 vs 1 + 2^-10 within 0.001"},
      {make<uint16_t>(ElemKind::Float16Ty, {1}, {0x3C00}),
       make<uint16_t>(ElemKind::Float16Ty, {1}, {0x3C01}), 0.0009f, false,
       {report("1 out of 1", "0.0009. Maximum error found was 0.000976562 at "
                             "index 0: 1 vs. 1.00098"),
        "Maximum relative error found was: 0.000488281 at index: 0: 1 v.s. "
        "1.00098"},
       "float16 error of 2^-10"},
      {make<uint16_t>(ElemKind::BFloat16Ty, {1}, {0x3F80}),
       make<uint16_t>(ElemKind::BFloat16Ty, {1}, {0x3F81}), 0.0078125f, true,
       {}, "bfloat16 1 vs 1 + 2^-7"},
      {make<double>(ElemKind::Float64Ty, {1}, {1.0}),
       make<double>(ElemKind::Float64Ty, {1}, {1.0 + 0x1p-40}), 0.0f, false,
       {report("1 out of 1", "0. Maximum error found was 9.09495e-13 at index "
                             "0: 1 vs. 1"),
        "Maximum relative error found was: 4.54747e-13 at index: 0: 1 v.s. 1"},
       "float64 differences are not rounded to float"},
      {make<float>(ElemKind::FloatTy, {2}, {1, 2}),
       make<uint16_t>(ElemKind::Float16Ty, {2}, {0x3C00, 0x4000}), 1.0f, false,
       {"Tensors are not equal as they have different element kinds: float "
        "vs. float16"},
       "different element kinds are unequal, not misread"},
      {make<int32_t>(ElemKind::Int32ITy, {2}, {1, 2}),
       make<int32_t>(ElemKind::Int32QTy, {2}, {1, 2}), 0.0f, false,
       {"Tensors are not equal as they have different element kinds: index32 "
        "vs. i32"},
       "kinds of one storage type are still different kinds"},
  };
  // The checks in the loop are non-fatal, so one failing row does not hide the results of those
  // after it.
  for (auto &c : cases) {
    Outcome out = compare(c.a, c.b, c.allowed);
    EXPECT_EQ(out.equal, c.equal) << c.why;
    EXPECT_EQ(out.log, c.log) << c.why;
  }
}

// The two allowed errors bracket the single difference of 3: it passes at 3 and fails at 2, which
// shows that the changed byte is compared as an ordinary integer element.
TEST(TensorCompare, ByteRowsOfFusedTensorsIncludeTheirParameters) {
  Tensor a(ElemKind::UInt8FusedQTy, {2, 10}, 1.0f, 0);
  // Covers all 2 x 10 bytes, so that the byte changed below is the only difference between the
  // tensors.
  std::memset(a.getUnsafePtr(), 0, 20);
  Tensor b = a.clone();
  // Rows are 10 bytes wide, so index 17 is column 7 of row 1.
  b.getUnsafePtr()[17] = 3; // a scale byte of row 1
  EXPECT_TRUE(a.isEqual(b, 3.0f, false));
  EXPECT_FALSE(a.isEqual(b, 2.0f, false));
}

// The alignment of 16 bytes widens each row of three floats to four slots. The padding slots hold
// -7 and -8, values found nowhere in the dense tensor, so reading them as elements would make the
// comparison fail.
TEST(TensorCompare, PaddedAndDenseTensorsCompareTheirElements) {
  Tensor dense = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor padded(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1}));
  const float slots[] = {1, 2, 3, -7, 4, 5, 6, -8};
  std::memcpy(padded.getUnsafePtr(), slots, sizeof(slots));
  EXPECT_TRUE(dense.isEqual(padded, 0.0f, false));
  EXPECT_TRUE(padded.isEqual(dense, 0.0f, false));
  // The slot count of the report includes padding.
  padded.getHandle<float>().at({1, 2}) = 9;
  Outcome out = compare(padded, dense, 0.0f);
  ASSERT_EQ(out.log.size(), 2u);
  // The two numbers count differently: 8 is 2 rows of 4 slots, while index 5 counts elements only,
  // 1 * 3 + 2 for position {1, 2}.
  EXPECT_EQ(out.log[0],
            report("1 out of 8",
                   "0. Maximum error found was 3 at index 5: 9 vs. 6"));
}

// Both tensors have the same type, so the checks of kind and shape cannot tell them apart; the
// number of elements actually held has to.
TEST(TensorCompare, PartialTensorsOfOtherSizesAreUnequal) {
  Type ty(ElemKind::Int32ITy, {4});
  Tensor full(ty);
  full.zero();
  Tensor partial;
  // 8 bytes hold two of the four 32-bit elements of the type.
  partial.reset(ty, 8);
  partial.zero();
  Outcome out = compare(full, partial, 0.0f);
  EXPECT_FALSE(out.equal);
  EXPECT_EQ(out.log, Log({"Tensors are not equal as they hold different "
                          "numbers of elements: 4 vs. 2"}));
}

// Bitwise and by-value comparison disagree in both directions: a NaN equals its own copy only
// bitwise, and tensors with equal elements but different layouts are equal only by value.
TEST(TensorCompare, BitwiseComparison) {
  Tensor a = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  Tensor b = a.clone();
  EXPECT_TRUE(a.isEqualImpl(b, /*isBitwise=*/true, 0.0f, true));
  Tensor nanA = floats({1}, {nan});
  Tensor nanB = nanA.clone();
  EXPECT_TRUE(nanA.isEqualImpl(nanB, true, 0.0f, false)) << "same bits";
  EXPECT_FALSE(nanA.isEqual(nanB, 0.0f, false)) << "but NaN values differ";

  // Flipping a bit is sure to change the byte whatever it held. The first and the last of the 24
  // bytes are chosen so that a scan that stops short at either end gives the wrong count.
  b.getUnsafePtr()[0] ^= 1;
  b.getUnsafePtr()[23] ^= 1;
  {
    LogCapture logs;
    EXPECT_FALSE(a.isEqualImpl(b, true, 0.0f, true));
    EXPECT_EQ(logs.texts(),
              Log({"Tensors not bitwise equal: 2 bytes out of 24 mismatched."}));
  }
  EXPECT_FALSE(a.isBitwiseEqualImpl(b, false));

  // Layouts that differ cannot be compared byte for byte.
  Tensor padded(Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1}));
  // Two rows of 16 bytes. With everything zero on both sides, the layout is the only thing left to
  // differ.
  std::memset(padded.getUnsafePtr(), 0, 32);
  Tensor zeros = floats({2, 3}, {0, 0, 0, 0, 0, 0});
  LogCapture logs;
  EXPECT_FALSE(zeros.isEqualImpl(padded, true, 0.0f, true));
  EXPECT_EQ(logs.texts(), Log({"Tensors are not bitwise equal as their "
                               "layouts differ: float<2 x 3> vs. "
                               "float<2:4 x 3>"}));
}

/// A device that is never asked anything by a comparison.
class SilentDevice : public DeviceTensorTransferManager {
public:
  // Residency alone has to decide the verdict, so a comparison that fetches or sends data fails
  // the test.
  void transferToDevice(Tensor &, void *, TransferResultCB) override {
    ADD_FAILURE() << "transferToDevice";
  }
  void transferFromDevice(Tensor &, bool, TransferResultCB) override {
    ADD_FAILURE() << "transferFromDevice";
  }
  // Releasing is accepted without a failure, unlike the two transfers above.
  bool releaseDeviceTensor(void *) override { return true; }
};

TEST(TensorCompare, DeviceResidency) {
  // Declared before the tensors, which are given these addresses, so that the devices and
  // locations are destroyed after them.
  SilentDevice device, other;
  // Only the addresses matter, as two distinct locations on a device; the values are never read
  // here.
  int loc1, loc2;
  const Log residency = {"Tensors cannot be compared as they are not resident "
                         "in the same location."};
  Tensor a = floats({2}, {1, 2});
  Tensor b = floats({2}, {3, 4});
  a.moveToDevice(&device, &loc1);
  Outcome out = compare(a, b, 0.0f);
  EXPECT_FALSE(out.equal);
  EXPECT_EQ(out.log, residency);
  // The host copy of a device-resident tensor is stale on either side.
  out = compare(b, a, 0.0f);
  EXPECT_FALSE(out.equal);
  EXPECT_EQ(out.log, residency);

  // The host buffers still differ, {1, 2} against {3, 4}, so equality here can only come from the
  // matching device and location.
  b.moveToDevice(&device, &loc1);
  out = compare(a, b, 0.0f);
  EXPECT_TRUE(out.equal) << "the same device copy, whatever the buffers hold";
  EXPECT_TRUE(out.log.empty());
  // Same device but another location: unequal, and without a message, unlike the mix of host and
  // device above.
  b.moveToDevice(&device, &loc2);
  out = compare(a, b, 0.0f);
  EXPECT_FALSE(out.equal);
  EXPECT_TRUE(out.log.empty());
  // Same location pointer but another device, so comparing the location alone would wrongly give
  // equality.
  b.moveToDevice(&other, &loc1);
  EXPECT_FALSE(compare(a, b, 0.0f).equal);
}

} // namespace
