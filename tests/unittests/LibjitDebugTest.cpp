// The dump, time-stamp, instrumentation and quantization-profile kernels:
// console texts compared whole, files read back, and the profile against a
// naive histogram written from its definition.

#include "LibjitTestUtils.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Base/TensorSerialization.h"
#include "tarq/Support/Error.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

extern "C" {
// These declarations are written by hand and bound by plain C name, so the linker does not compare
// parameter lists. A signature changed in a kernel has to be changed here too, or the call passes
// its arguments wrongly without a build error.
void libjit_dump_tensor_console(uint8_t *, dim_t *, dim_t, dim_t,
                                const char *);
// The size here is in bytes, while the three text dumps below take an element count: the same
// three floats are passed as 12 here and as 3 there.
void libjit_dump_tensor_bin(uint8_t *, size_t, const char *, const char *);
void libjit_dump_tensor_txt_f(uint8_t *, size_t, const char *, const char *);
void libjit_dump_tensor_txt_b(uint8_t *, size_t, const char *, const char *);
void libjit_dump_tensor_txt_u(uint8_t *, size_t, const char *, const char *);
void libjit_write_timestamp(uint64_t *, dim_t);
void libjit_instrument_before(int, int, int, int, uint8_t **, int *);
void libjit_instrument_after(int, int, int, int, uint8_t **, int *);
// The arguments are the input and its length, the {min, max} pair, the bins, and a one-element
// array holding the bin count. The pair and the bins are updated in place and carry the profile
// from one call to the next.
void libjit_quantization_profile(float *, dim_t, float *, float *, dim_t *);

// The callbacks of an instrumented program, recorded.
struct InstrumentCall {
  bool before;
  int id, kind, inputs, outputs;
  // Only the first operand's address and size are kept, and the address is compared, not
  // dereferenced.
  uint8_t *firstAddr;
  int firstSize;
};
// The callbacks get no user pointer, so their records go to this global. A test that counts
// entries has to clear it first.
static std::vector<InstrumentCall> instrumentCalls;
// The instrumentation kernel reaches this definition by its C name, so it must stay inside the
// extern "C" block. It reads element 0 of both arrays, which therefore need at least one entry.
void tarq_instrument_before(int id, int kind, int opInp, int opOut,
                            uint8_t **opAddr, int *opSize) {
  instrumentCalls.push_back(
      {true, id, kind, opInp, opOut, opAddr[0], opSize[0]});
}
void tarq_instrument_after(int id, int kind, int opInp, int opOut,
                           uint8_t **opAddr, int *opSize) {
  instrumentCalls.push_back(
      {false, id, kind, opInp, opOut, opAddr[0], opSize[0]});
}
}

using namespace tarq::libjit_test;

namespace {

// The float vector serves as raw storage that the kernel reads according to `kind`, so other
// 4-byte elements can be passed through it. Both vectors are taken by value because the kernel
// wants non-const pointers.
std::string consoleDump(std::vector<float> values, std::vector<dim_t> dims,
                        dim_t kind, const char *name) {
  testing::internal::CaptureStdout();
  libjit_dump_tensor_console(reinterpret_cast<uint8_t *>(values.data()),
                             dims.data(), dim_t(dims.size()), kind, name);
  // Text still held in the stdio buffer has to reach the captured stream before it is read back.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, so a missing dump shows up as a failed text comparison.
std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process id keeps test processes that run at the same time from writing to each other's
// files.
std::string tempPath(const char *name) {
  return testing::TempDir() + "libjit_" + std::to_string(getpid()) + "_" +
         name;
}

TEST(LibjitDump, ConsoleTexts) {
  EXPECT_EQ(consoleDump({1, 2, 3, 4}, {2, 2}, 0, "t"),
            "t\nshape: ( 2 2 )\nmax: 4.000  min: 1.000\n"
            "[[1.000, 2.000], \n[3.000, 4.000], \n]\n\n");
  // A tensor of zeros prints a marker in place of both the max/min line and the values.
  EXPECT_EQ(consoleDump({0, 0, 0}, {3}, 0, "z"),
            "z\nshape: ( 3 )\n[ Zero tensor ]\n\n");
  // Empty dims mean a scalar, which prints no shape line.
  EXPECT_EQ(consoleDump({2.5f}, {}, 0, "s"),
            "s\n[ Scalar containing: 2.500 ]\n\n");
  EXPECT_EQ(consoleDump({1, 2}, {2}, 5, "u"),
            "u\nDumping this type of payload is not supported: 5\n\n");
  // int32 elements printed as floats.
  std::vector<float> asInt(2);
  int32_t ints[2] = {-3, 7};
  // Copying the bytes keeps the integer bit patterns; assigning the ints to the floats would
  // convert them to -3.0f and 7.0f.
  std::memcpy(asInt.data(), ints, 8);
  EXPECT_EQ(consoleDump(asInt, {1, 2}, 7, "i"),
            "i\nshape: ( 1 2 )\nmax: 7.000  min: -3.000\n"
            "[[-3.000, 7.000], \n]\n\n");
  // 150 elements: 100 values, then "...".
  std::vector<float> many(150, 1.0f);
  std::string text = consoleDump(many, {150}, 0, "m");
  size_t values = 0;
  // The max/min line also contains 1.000 twice, but never followed by a comma, so only printed
  // elements are counted. The 100th is counted too, because a comma precedes the dots.
  for (size_t p = text.find("1.000, "); p != std::string::npos;
       p = text.find("1.000, ", p + 1))
    values++;
  EXPECT_EQ(values, 100u);
  EXPECT_NE(text.find("1.000, ...]\n"), std::string::npos) << text;
}

TEST(LibjitDump, FilesHoldTheHeaderThenTheValues) {
  const std::string bin = tempPath("t.bin"), txt = tempPath("t.txt");
  float values[3] = {1.5f, -2, 0};
  libjit_dump_tensor_bin(reinterpret_cast<uint8_t *>(values), 12, bin.c_str(),
                         "float<3>");
  // The header is followed at once by the raw bytes, with no newline between. The explicit length
  // 12 matters because the value 0 is made of zero bytes, which would end a C string early.
  EXPECT_EQ(readFile(bin),
            "float<3>" + std::string(reinterpret_cast<char *>(values), 12));
  libjit_dump_tensor_txt_f(reinterpret_cast<uint8_t *>(values), 3, txt.c_str(),
                           "float<3>");
  // In the text form a newline ends the header, and the last value is also followed by a comma and
  // a space.
  EXPECT_EQ(readFile(txt), "float<3>\n1.5, -2, 0, ");
  bool flags[3] = {true, false, true};
  // An empty header writes no header line at all. The path is the one used just before, so the
  // comparison also shows that a dump replaces the old contents.
  libjit_dump_tensor_txt_b(reinterpret_cast<uint8_t *>(flags), 3, txt.c_str(),
                           "");
  EXPECT_EQ(readFile(txt), "1, 0, 1, ");
  // 2^40 does not fit in 32 bits and -1 must keep its sign, so the elements have to be read and
  // printed as signed 64-bit integers.
  int64_t longs[2] = {int64_t(1) << 40, -1};
  libjit_dump_tensor_txt_u(reinterpret_cast<uint8_t *>(longs), 2, txt.c_str(),
                           "");
  EXPECT_EQ(readFile(txt), "1099511627776, -1, ");
  std::remove(bin.c_str());
  std::remove(txt.c_str());
  // A file that cannot be opened is reported on the console.
  testing::internal::CaptureStdout();
  libjit_dump_tensor_bin(reinterpret_cast<uint8_t *>(values), 12,
                         "/nonexistent-dir/x.bin", "");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR opening file: '/nonexistent-dir/x.bin'!\n"
            "File name might be too long!\n");
}

// The text dump of code generation's debug prints reads back to the same
// bits through the tensor text reader: the digits a six-decimal form loses
// (tiny, huge and long integer values), NaN signs and payloads.
TEST(LibjitDump, TextFilesReadBackBitForBit) {
  const std::string txt = tempPath("edges.txt");
  // Floats are compared by their bits because NaN is unequal to itself and -0.0f equals 0.0f, so a
  // comparison by value would fail on the first and miss a lost sign on the second.
  auto bitsOf = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  };
  auto fromBits = [](uint32_t b) {
    float v;
    std::memcpy(&v, &b, 4);
    return v;
  };
  // The literal 16777217 is 2^24 + 1, which a float cannot hold, so the stored value is 16777216.
  // The bit patterns at the end are NaNs that differ in sign and payload.
  std::vector<float> floats = {1e-7f,
                               -0.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(),
                               0.1f,
                               16777217.0f,
                               fromBits(0x7fc00000u),
                               fromBits(0xffc00000u),
                               fromBits(0x7f800001u),
                               fromBits(0xffc12345u)};
  const std::string fType =
      "float<" + std::to_string(floats.size()) + ">";
  libjit_dump_tensor_txt_f(reinterpret_cast<uint8_t *>(floats.data()),
                           floats.size(), txt.c_str(), fType.c_str());
  tarq::Tensor back;
  ASSERT_FALSE(ERR_TO_BOOL(tarq::loadTensorFromTextFile(
      back, txt, tarq::TensorSerializationOptions{true})))
      << readFile(txt);
  // The sizes must agree before the loop indexes the handle.
  ASSERT_EQ(back.size(), floats.size());
  auto fh = back.getHandle<float>();
  for (size_t i = 0; i < floats.size(); i++)
    EXPECT_EQ(bitsOf(fh.raw(i)), bitsOf(floats[i])) << i << ": " << readFile(txt);

  // 2^53 + 1 is the first positive integer a double cannot hold, so a detour through double on
  // either the writing or the reading side would change it.
  int64_t longs[4] = {std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min(),
                      (int64_t(1) << 53) + 1, -1234567};
  libjit_dump_tensor_txt_u(reinterpret_cast<uint8_t *>(longs), 4, txt.c_str(),
                           "index64<4>");
  ASSERT_FALSE(ERR_TO_BOOL(tarq::loadTensorFromTextFile(
      back, txt, tarq::TensorSerializationOptions{true})))
      << readFile(txt);
  // The second load has put an int64 tensor into `back`, so a new handle of that type is taken
  // after it; `fh` belongs to the earlier contents.
  auto lh = back.getHandle<int64_t>();
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(lh.raw(i), longs[i]) << i << ": " << readFile(txt);
  std::remove(txt.c_str());
}

TEST(LibjitTrace, TimestampsAreMonotonicMicroseconds) {
  uint64_t words[3] = {0, 0, 0};
  libjit_write_timestamp(words, 0);
  usleep(2000);
  libjit_write_timestamp(words, 2);
  EXPECT_EQ(words[1], 0u) << "only the named word is written";
  // The two bounds pin the unit: a 2 ms sleep is at least 2000 microseconds, but would be about 2
  // in milliseconds and at least 2000000 in nanoseconds. A clock running backwards would wrap the
  // unsigned difference to a huge number and fail the upper bound.
  EXPECT_GE(words[2] - words[0], 2000u);
  EXPECT_LT(words[2] - words[0], 2000000u);
}

TEST(LibjitTrace, InstrumentationReachesTheCallbacks) {
  instrumentCalls.clear();
  uint8_t a = 0, b = 0;
  uint8_t *addrs[2] = {&a, &b};
  int sizes[2] = {4, 8};
  // One input and one output make two entries in each array, the input first.
  libjit_instrument_before(3, 17, 1, 1, addrs, sizes);
  libjit_instrument_after(3, 17, 1, 1, addrs, sizes);
  ASSERT_EQ(instrumentCalls.size(), 2u);
  EXPECT_TRUE(instrumentCalls[0].before);
  EXPECT_FALSE(instrumentCalls[1].before);
  for (const InstrumentCall &c : instrumentCalls) {
    EXPECT_EQ(c.id, 3);
    EXPECT_EQ(c.kind, 17);
    EXPECT_EQ(c.inputs, 1);
    EXPECT_EQ(c.outputs, 1);
    EXPECT_EQ(c.firstAddr, &a);
    EXPECT_EQ(c.firstSize, 4);
  }
}

//===----------------------------------------------------------------------===//
// Quantization profile
//===----------------------------------------------------------------------===//

/// The definition, with the float bins the kernel keeps.
struct RefProfile {
  // The range starts inverted, so the first batch replaces both ends whatever its values are.
  float min = std::numeric_limits<float>::max();
  float max = std::numeric_limits<float>::lowest();
  std::vector<float> bins;

  explicit RefProfile(size_t n) : bins(n, 0) {}

  // Callers must pass v >= lo, since only the upper end is clamped. With 4 bins over 1..5 the
  // width is 1, and v = 5 gives q = 4, which is clamped to bin 3 so that the maximum falls into
  // the last bin.
  size_t bin(float w, float lo, float v) const {
    if (w == 0)
      return 0;
    float q = (v - lo) / w;
    return q >= float(bins.size() - 1) ? bins.size() - 1 : size_t(q);
  }

  // The input must not be empty, as element 0 seeds the range. The steps are ordered: the range is
  // widened, old counts are moved to the new bins, and only then are the new values counted.
  void add(const std::vector<float> &in) {
    float lo = in[0], hi = in[0];
    for (float x : in) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    float newMin = std::min(lo, min), newMax = std::max(hi, max);
    // The existing counts are laid out over the old range, which is needed below after the members
    // have been overwritten.
    float curMin = min, curMax = max;
    min = newMin;
    max = newMax;
    const size_t n = bins.size();
    if (n == 0)
      return;
    // A histogram without counts has nothing laid out yet, so it takes the batch's own range in
    // place of the stored one, which on the first run is still inverted.
    bool empty = true;
    for (float b : bins)
      empty = empty && b == 0;
    if (empty) {
      curMin = lo;
      curMax = hi;
    }
    if (newMin < curMin || newMax > curMax) {
      // The new range contains the old one, so a new bin is at least as wide as an old bin and an
      // old bin reaches into at most two new ones.
      const float dw = (newMax - newMin) / float(n);
      const float sw = (curMax - curMin) / float(n);
      std::vector<float> moved(n, 0);
      for (size_t i = 0; i < n; i++) {
        float h = bins[i];
        if (h == 0)
          continue;
        float begin = curMin + sw * float(i);
        // Going from 0.5..5 to -3..5 with 4 bins, the first old bin starts at 0.5 with width 1.125
        // and holds 2. The new bin around 0.5 ends at 1, so round(0.5 / 1.125 * 2) = 1 count stays
        // there and the other moves to the next bin.
        float destEnd = newMin + dw * (std::floor((begin - newMin) / dw) + 1);
        float part = std::round((destEnd - begin) / sw * h);
        // The comparison also yields h when `part` is infinite or NaN, which happens when the old
        // range was a single value and `sw` is 0. All its counts then move together.
        part = part < h ? part : h;
        moved[bin(dw, newMin, begin)] += part;
        if (part < h)
          moved[bin(dw, newMin, begin + dw)] += h - part;
      }
      bins = moved;
      curMin = newMin;
      curMax = newMax;
    }
    const float w = (curMax - curMin) / float(n);
    for (float x : in)
      bins[bin(w, curMin, x)] += 1;
  }
};

TEST(LibjitProfile, RangesWidenAndCountsMove) {
  // Inputs run after run: the first sets the range, later ones widen it to
  // the left, to the right, both, or not at all.
  const std::vector<std::vector<float>> runs = {
      {1, 2, 2, 3, 5},
      {0.5f, 4, 4.5f},
      {-3, 1, 1, 1},
      {2, 2, 2},
      {-10, 20, 0.25f, 7},
  };
  for (dim_t nBins : {dim_t(0), dim_t(1), dim_t(4), dim_t(10), dim_t(1500)}) {
    SCOPED_TRACE(nBins);
    RefProfile ref(nBins);
    std::vector<float> bins(nBins, 0);
    // The kernel starts from the same inverted range as RefProfile; `info` and `bins` then persist
    // over all runs of one bin count.
    float info[2] = {std::numeric_limits<float>::max(),
                     std::numeric_limits<float>::lowest()};
    dim_t histDim[1] = {nBins};
    for (const auto &run : runs) {
      std::vector<float> in = run;
      libjit_quantization_profile(in.data(), dim_t(in.size()), info,
                                  bins.data(), histDim);
      ref.add(run);
      EXPECT_EQ(info[0], ref.min);
      EXPECT_EQ(info[1], ref.max);
      // The counts are compared exactly, so the reference has to do its arithmetic in float like
      // the kernel. In double, a value close to a bin edge could land in the neighbouring bin.
      EXPECT_EQ(bins, ref.bins);
    }
  }
}

TEST(LibjitProfile, EqualValuesAndNonFiniteInput) {
  // All values equal: a bin width of 0 puts every count into bin 0.
  std::vector<float> bins(5, 0), in(7, 3.0f);
  float info[2] = {std::numeric_limits<float>::max(),
                   std::numeric_limits<float>::lowest()};
  dim_t histDim[1] = {5};
  libjit_quantization_profile(in.data(), 7, info, bins.data(), histDim);
  EXPECT_EQ(bins, std::vector<float>({7, 0, 0, 0, 0}));
  EXPECT_EQ(info[0], 3.0f);
  EXPECT_EQ(info[1], 3.0f);
  // NaN and infinities have no bin and do not move the range.
  std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), 4.0f,
                            std::numeric_limits<float>::infinity(), 2.0f,
                            -std::numeric_limits<float>::infinity()};
  libjit_quantization_profile(odd.data(), 5, info, bins.data(), histDim);
  EXPECT_EQ(info[0], 2.0f);
  EXPECT_EQ(info[1], 4.0f);
  float total = 0;
  for (float b : bins)
    total += b;
  // The seven earlier counts survive the widening from 3..3 to 2..4, and the two finite values add
  // 2.
  EXPECT_EQ(total, 9.0f);
  // Counts keep growing past 2^24 in one bin.
  std::vector<float> big(1, float(1 << 24)), ones(4, 1.0f);
  float bigInfo[2] = {1.0f, 1.0f};
  dim_t oneBin[1] = {1};
  libjit_quantization_profile(ones.data(), 4, bigInfo, big.data(), oneBin);
  EXPECT_EQ(big[0], float((1 << 24) + 4));
}

} // namespace
