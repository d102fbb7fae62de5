// Parameter selection, calibration, histograms and the tensor conversions of
// the quantization library, against values worked out by hand.

#include "tarq/Quantization/Base/Base.h"
#include "tarq/Quantization/Base/Calibration.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"

#include "gtest/gtest.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

using namespace tarq;
using namespace tarq::quantization;

namespace {

// Copies the bit pattern out with memcpy, which avoids the aliasing rules that a pointer cast
// would break. Comparing bits is stricter than comparing floats: 0.0f == -0.0f is true, but their
// patterns differ.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The inverse of bitsOf. It builds values that are awkward as literals: the pattern 1 is the
// smallest positive subnormal, 2^-149, used in PowersOfTwo.
float floatOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Fills a dense float tensor in storage order, last dimension fastest. The loop runs over the
// values and not over the tensor, so the list must hold exactly as many elements as the dimensions
// describe. An empty list writes nothing.
Tensor floatTensor(llvm::ArrayRef<dim_t> dims, llvm::ArrayRef<float> values) {
  Tensor T(ElemKind::FloatTy, dims);
  auto H = T.getHandle<float>();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
  return T;
}

//===----------------------------------------------------------------------===//
// Parameter selection
//===----------------------------------------------------------------------===//

struct ParamsCase {
  const char *why;
  Schema schema;
  ElemKind kind;
  // The observed range. FLT_MAX for min with -FLT_MAX for max is the reversed pair a profile
  // starts with, and stands for a tensor that was never observed.
  float min, max;
  float scale;
  int32_t offset;
};

TEST(QuantizationParams, ChosenScaleAndOffsetMatchTheRangeRules) {
  // The range [-1, 3] keeps 3 for code 127 and stretches the lower bound to -3 / 127 * 128 =
  // -3.0236 for code -128, so the scale is 6.0236 / 255 = 0.023622. The inner cast rounds that
  // bound to float before the sum, which matters because the scales are compared bit for bit.
  const float symI8Scale =
      float((3.0 + double(float(3.0 / 127.0 * 128.0))) / 255.0);
  // An asymmetric int8 zero point is -128 - min / scale. For [-1, 3] the scale is 4 / 255, so it
  // is -128 + 63.75 = -64.25. For int16 and [-2, 6] it is -32768 + 16383.75 = -16384.25, which
  // rounds to -16384. With a power-of-two scale, 3 / 127 = 0.0236 goes up to the next power, 1/32,
  // and the fallback 0.1 goes up to 0.125.
  const ParamsCase cases[] = {
      {"zero point -64.25 rounds to -64", Asymmetric, ElemKind::Int8QTy, -1, 3,
       float(4.0 / 255.0), -64},
      {"bounds summing to 0 give offset 0, not -1", Asymmetric,
       ElemKind::Int8QTy, -1, 1, float(2.0 / 255.0), 0},
      {"positive range widens to 0", Asymmetric, ElemKind::Int8QTy, 2, 5,
       float(5.0 / 255.0), -128},
      {"negative range widens to 0", Asymmetric, ElemKind::Int8QTy, -5, -2,
       float(5.0 / 255.0), 127},
      {"ui8 non-negative", Asymmetric, ElemKind::UInt8QTy, 0, 1,
       float(1.0 / 255.0), 0},
      {"i16", Asymmetric, ElemKind::Int16QTy, -2, 6, float(8.0 / 65535.0),
       -16384},
      {"i32 uses +-2^29", Asymmetric, ElemKind::Int32QTy, -10, 10,
       float(20.0 / 1073741823.0), 0},
      {"symmetric in the ratio 128:127", Symmetric, ElemKind::Int8QTy, -1, 3,
       symI8Scale, 0},
      {"symmetric with uint8 stays asymmetric for non-negative data",
       SymmetricWithUint8, ElemKind::Int8QTy, 0.5f, 4, float(4.0 / 255.0),
       -128},
      {"symmetric with uint8 acts symmetric for negative data",
       SymmetricWithUint8, ElemKind::Int8QTy, -0.5f, 4, float(4.0 / 127.0),
       0},
      {"power-of-two scale rounds up", SymmetricWithPower2Scale,
       ElemKind::Int8QTy, -1, 3, 0.03125f, 0},
      {"symmetric ui8 drops the negative part", Symmetric, ElemKind::UInt8QTy,
       -1, 2, float(2.0 / 255.0), 0},
      {"never observed", Asymmetric, ElemKind::Int8QTy, FLT_MAX, -FLT_MAX,
       0.1f, 0},
      {"never observed, symmetric i16", Symmetric, ElemKind::Int16QTy,
       FLT_MAX, -FLT_MAX, 0.1f, 0},
      {"never observed, power of two", SymmetricWithPower2Scale,
       ElemKind::Int8QTy, FLT_MAX, -FLT_MAX, 0.125f, 0},
      {"all zeros", SymmetricWithUint8, ElemKind::UInt8QTy, 0, 0, 0.1f, 0},
  };
  for (const ParamsCase &c : cases) {
    SCOPED_TRACE(c.why);
    // Both calibration modes must give the same parameters here, so each row of the table is
    // checked twice against one expectation.
    for (Calibration cal : {Calibration::None, Calibration::KL}) {
      // With fewer than 255 bins calibration leaves the range alone.
      TensorProfilingParams profile(c.min, c.max,
                                    std::vector<float>{1, 2, 3, 4});
      TensorQuantizationParams p =
          chooseQuantizationParams(profile, c.schema, c.kind, cal);
      // Scales are compared by their bits, so a change in the order of float and double operations
      // that moves the last bit fails here. The printed values are only for the message.
      EXPECT_EQ(bitsOf(p.scale), bitsOf(c.scale)) << p.scale << " " << c.scale;
      EXPECT_EQ(p.offset, c.offset);
    }
  }
}

TEST(QuantizationParams, QuantizedRanges) {
  using Range = std::pair<int64_t, int64_t>;
  EXPECT_EQ(getQuantizedRange(ElemKind::Int8QTy), Range(-128, 127));
  EXPECT_EQ(getQuantizedRange(ElemKind::UInt8QTy), Range(0, 255));
  EXPECT_EQ(getQuantizedRange(ElemKind::Int16QTy), Range(-32768, 32767));
  // The range used to choose int32 parameters is 30 bits wide, from -2^29 to 2^29 - 1, which gives
  // the divisor 1073741823 in the int32 row above. It is not the saturation limit: ElementRule
  // expects quantizeTensor to use all 32 bits.
  EXPECT_EQ(getQuantizedRange(ElemKind::Int32QTy),
            Range(-536870912, 536870911));
}

// The product of the input and weight scales is about 0.02, finer than the bias scale of 0.5. The
// first call keeps 0.5 and the last argument, when true, forces the product instead. An int32 bias
// gets offset 0 under this schema, while an int8 bias keeps its own.
TEST(QuantizationParams, BiasParameters) {
  const TensorQuantizationParams bias{0.5f, 7}, input{0.1f, 3},
      weights{0.2f, -2};
  TensorQuantizationParams p = specializeBiasQuantizationParams(
      bias, input, weights, Asymmetric, ElemKind::Int32QTy, false);
  EXPECT_EQ(p.scale, 0.5f) << "a coarser bias keeps its own scale";
  EXPECT_EQ(p.offset, 0);
  p = specializeBiasQuantizationParams(bias, input, weights, Asymmetric,
                                       ElemKind::Int32QTy, true);
  EXPECT_EQ(p.scale, 0.1f * 0.2f);
  p = specializeBiasQuantizationParams(bias, input, weights, Asymmetric,
                                       ElemKind::Int8QTy, false);
  EXPECT_EQ(p.offset, 7) << "a narrow bias keeps its offset";

  // This function changes the bias and the weights through its arguments, so the test works on
  // copies and resets both before the second call.
  TensorQuantizationParams b = bias, w = weights;
  specializeBiasWeightsQuantizationParams(b, input, w, Asymmetric,
                                          ElemKind::Int32QTy, false);
  // Here the weights are adapted to the bias: their scale becomes 0.5 / 0.1, about 5, so that
  // input scale times weight scale matches the bias scale. The bias scale is then recomputed as
  // that float product, because dividing and multiplying back need not return exactly 0.5.
  EXPECT_EQ(w.scale, 0.5f / 0.1f);
  EXPECT_EQ(b.scale, 0.1f * (0.5f / 0.1f));
  EXPECT_EQ(b.offset, 0);
  b = bias;
  w = weights;
  specializeBiasWeightsQuantizationParams(b, input, w, Asymmetric,
                                          ElemKind::Int8QTy, false);
  EXPECT_EQ(w.scale, 0.2f) << "a narrow bias leaves the weights alone";
  EXPECT_EQ(b.scale, 0.5f);
}

TEST(QuantizationParams, FixedPointRescaleFactors) {
  struct Case {
    float factor;
    // Where the multiplier is not 0, the factor is approximated by scale / 2^(pre + post). For
    // example 0.3 becomes 307 / 2^10 = 0.2998, and 0.001 becomes 262 / 2^(3 + 15) = 0.00099945.
    // Exact powers of two reduce to the multiplier 1 with a plain shift, as 0.25 does with 1 /
    // 2^2.
    int32_t pre, post, scale;
  } cases[] = {
      {0.3f, 0, 10, 307},   {0.75f, 0, 9, 384},  {3.0f, 0, 7, 384},
      {300.0f, 0, 0, 300},  {0.001f, 3, 15, 262}, {0.007f, 1, 15, 459},
      {1e-6f, 9, 19, 268},  {0.25f, 0, 2, 1},     {4.0f, 0, 0, 4},
      {1.0f, 0, 0, 1},      {0.5f, 0, 1, 1},
      // The smallest factors whose shifts stay below 32, and the largest
      // that become the multiplier 0.
      {0x1p-31f, 0, 31, 1}, {0x1p-32f * 1.5f, 9, 31, 384},
      {0x1p-32f, 0, 0, 0},  {1e-12f, 0, 0, 0},  {0x1p-149f, 0, 0, 0},
      // A channel of scale 0 rescales by 0: everything to the offset.
      {0.0f, 0, 0, 0},      {-0.0f, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.factor);
    // The offset takes no part in the search for the multiplier and shifts. It must come back
    // unchanged for each factor, including those whose multiplier is 0.
    auto r = quantizeScaleOffset32To8(c.factor, -17);
    ASSERT_TRUE(bool(r));
    EXPECT_EQ(r->pre, c.pre);
    EXPECT_EQ(r->post, c.post);
    EXPECT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->offset, -17);
  }
}

TEST(QuantizationParams, RescaleFactorsWithoutFixedPointFormAreErrors) {
  // Negative factors never reach the doubling loop's bound.
  for (float f : {-0.3f, -4.0f, -INFINITY, INFINITY, NAN, 3e9f, 4294967296.0f}) {
    SCOPED_TRACE(f);
    auto r = quantizeScaleOffset32To8(f, 0);
    ASSERT_FALSE(bool(r));
    // Part of the message is fixed by this check, so rewording the error in the library means
    // changing the test as well. Taking the error out also consumes it, which the result type
    // requires.
    EXPECT_NE(ERR_TO_STRING(r.takeError()).find("rescaling factor"),
              std::string::npos);
  }
}

// The exponent is the floor of log2 of the magnitude: 0.3 lies in [0.25, 0.5) and gives -2, and
// 1024.5 gives 10. The sign is ignored, so -8 counts as a power of two with exponent 3, and
// subnormals are measured by their true value.
TEST(QuantizationParams, PowersOfTwo) {
  struct Case {
    float x;
    bool pow2;
    int32_t exp;
  } cases[] = {{1.0f, true, 0},      {0.25f, true, -2}, {-8.0f, true, 3},
               {0.3f, false, -2},    {3.0f, false, 1},  {floatOf(1), true, -149},
               {1024.5f, false, 10}};
  for (const Case &c : cases) {
    EXPECT_EQ(isFloatPowerOf2(c.x), c.pow2) << c.x;
    EXPECT_EQ(getFloat2Exp(c.x), c.exp) << c.x;
  }
  // Zero, infinity and NaN are only asked whether they are powers of two. No exponent is expected
  // for them, so the test says nothing about getFloat2Exp on these inputs.
  EXPECT_FALSE(isFloatPowerOf2(0.0f));
  EXPECT_FALSE(isFloatPowerOf2(INFINITY));
  EXPECT_FALSE(isFloatPowerOf2(NAN));
}

//===----------------------------------------------------------------------===//
// KL calibration
//===----------------------------------------------------------------------===//

/// 257 bins of 1 except for two empty end bins and an uneven pair at the
/// right: the whole window spreads the pair's average over it (a loss),
/// while the window that drops the empty ends reproduces the histogram
/// exactly (divergence 0).
std::vector<float> unevenTailHistogram() {
  std::vector<float> h(257, 1.0f);
  h[0] = 0;
  // Bin 254 already holds 1 from the fill and is written again to show the pair 1, 3 with its
  // average 2. Bins 1 to 255 form a window of 255 bins, one for each level, so nothing in it has
  // to be merged.
  h[254] = 1;
  h[255] = 3;
  h[256] = 0;
  return h;
}

TEST(QuantizationCalibration, KLPicksTheWindowOfLeastDivergence) {
  // With 257 bins over [0, 257] each bin is 1 wide, so bounds can be read as bin indices. Dropping
  // bins 0 and 256 leaves bins 1 to 255, which cover [1, 256].
  auto r = optimizeKL(unevenTailHistogram(), 0.0f, 257.0f, 255);
  EXPECT_EQ(r.first, 1.0f);
  EXPECT_EQ(r.second, 256.0f);
}

TEST(QuantizationCalibration, SymmetricKLKeepsTheProportions) {
  // The flag asks for a symmetric result: both original bounds are multiplied by one ratio instead
  // of being cut to the window. The ratios are 99/100 = 0.99 and 156/157 = 0.9936. Using the
  // larger gives about [-99.36, 156], so the result still contains the whole window.
  auto r = optimizeKL(unevenTailHistogram(), -100.0f, 157.0f, 255, true);
  // The best window is [-99, 156]; 156/157 is the larger ratio.
  EXPECT_EQ(r.first, float(-100.0 * (156.0 / 157.0)));
  EXPECT_EQ(r.second, 156.0f);
  EXPECT_NEAR(r.first / -100.0f, r.second / 157.0f, 1e-6);
}

TEST(QuantizationCalibration, MovesAndShortHistograms) {
  // Fewer bins than levels: unchanged.
  auto r = optimizeKL(std::vector<float>(254, 3.0f), -2.0f, 5.0f, 255);
  EXPECT_EQ(r, std::make_pair(-2.0f, 5.0f));
  // Exactly as many bins: only the whole range, up to float rounding.
  r = optimizeKL(std::vector<float>(255, 0.0f), -2.0f, 5.0f, 255);
  EXPECT_EQ(r.first, -2.0f);
  EXPECT_EQ(r.second, -2.0f + 255.0f * (7.0f / 255.0f));
  // All zeros: every divergence is 0 and the widest window stays.
  r = optimizeKL(std::vector<float>(301, 0.0f), 0.0f, 301.0f, 255);
  // The 301 bins over 301 units have a width of exactly 1, so both ends can be compared exactly,
  // unlike the 7/255 width of the case before.
  EXPECT_EQ(r, std::make_pair(0.0f, 301.0f));
  // An empty histogram.
  r = optimizeKL({}, 1.0f, 2.0f, 255);
  EXPECT_EQ(r, std::make_pair(1.0f, 2.0f));
}

TEST(QuantizationCalibration, KLCalibratedParametersUseTheNarrowedRange) {
  // [0, 257] needs no widening; the narrowed range [1, 256] is used as it
  // is (zero is not widened in again), and its zero point -129 clamps.
  TensorProfilingParams profile(0.0f, 257.0f, unevenTailHistogram());
  auto p = chooseQuantizationParams(profile, Asymmetric, ElemKind::Int8QTy,
                                    Calibration::KL);
  // The narrowed span 255 over 255 steps gives scale 1. With the offset clamped to -128, code -128
  // decodes to 0 and code 127 to 255, so the top of the range, 256, saturates.
  EXPECT_EQ(p.scale, 1.0f);
  EXPECT_EQ(p.offset, -128);
  auto plain = chooseQuantizationParams(profile, Asymmetric, ElemKind::Int8QTy,
                                        Calibration::None);
  EXPECT_EQ(plain.scale, float(257.0 / 255.0));
}

//===----------------------------------------------------------------------===//
// Histograms
//===----------------------------------------------------------------------===//

struct Profile {
  Tensor hist;
  // The bounds start reversed so that the first finite value replaces both.
  // generateTensorHistogram updates them by reference, and a Profile that never sees a finite
  // value keeps this pair.
  float min{FLT_MAX}, max{-FLT_MAX};
  explicit Profile(size_t bins) : hist(ElemKind::FloatTy, {dim_t(bins)}) {
    // The counts accumulate from one add to the next, so they must start at zero.
    hist.zero();
  }
  // Each call adds one run to the same histogram and bounds. If the run falls outside the current
  // range, the earlier counts are redistributed over the wider one, so the order of calls can
  // influence the bins.
  void add(llvm::ArrayRef<float> values) {
    Tensor in = floatTensor({dim_t(values.size())}, values);
    generateTensorHistogram(in.getHandle<float>(), hist.getHandle<float>(),
                            min, max);
  }
  std::vector<float> counts() {
    auto H = hist.getHandle<float>();
    // Copies the bins through a raw pointer range, so the vector stays unchanged by later runs.
    // Taking the address of element 0 requires at least one bin.
    return std::vector<float>(&H.raw(0), &H.raw(0) + H.size());
  }
};

TEST(QuantizationHistogram, RunningProfiles) {
  {
    Profile p(4);
    // The range [0, 3] in 4 bins has width 0.75. The value 1 gives 1.33 and lands in bin 1, 2
    // gives 2.67 and lands in bin 2. The maximum gives 4, one past the end, and must be put into
    // the last bin.
    p.add({0, 1, 2, 3});
    EXPECT_EQ(p.min, 0);
    EXPECT_EQ(p.max, 3);
    EXPECT_EQ(p.counts(), (std::vector<float>{1, 1, 1, 1}));
    p.add({0.5f, 2.9f});
    EXPECT_EQ(p.max, 3) << "values inside the range only add counts";
    EXPECT_EQ(p.counts(), (std::vector<float>{2, 1, 1, 2}));
  }
  {
    Profile p(3);
    // Equal values give a range of zero width, for which no bin index can be computed by division.
    // All of them are expected in bin 0.
    p.add({5, 5, 5});
    EXPECT_EQ(p.min, 5);
    EXPECT_EQ(p.max, 5);
    EXPECT_EQ(p.counts(), (std::vector<float>{3, 0, 0}));
  }
  {
    // (4, 0) over [0, 2], then 4: the counts move to new bin 0, 4 to bin 1.
    Profile p(2);
    p.add({0, 0, 0, 0});
    p.add({2});
    EXPECT_EQ(p.counts(), (std::vector<float>{4, 1}));
    p.add({4});
    EXPECT_EQ(p.min, 0);
    EXPECT_EQ(p.max, 4);
    EXPECT_EQ(p.counts(), (std::vector<float>{5, 1}));
  }
}

TEST(QuantizationHistogram, NonFiniteValuesAreNotCounted) {
  Profile p(4);
  // Infinities must not move the bounds either, or the bin width would become infinite. The finite
  // values 1 and 3 give the range [1, 3], with one value at each end.
  p.add({NAN, 1, INFINITY, 3, -INFINITY});
  EXPECT_EQ(p.min, 1);
  EXPECT_EQ(p.max, 3);
  EXPECT_EQ(p.counts(), (std::vector<float>{1, 0, 0, 1}));
  // A tensor of nothing but NaN leaves the profile as it was.
  p.add({NAN, NAN});
  EXPECT_EQ(p.counts(), (std::vector<float>{1, 0, 0, 1}));
  Profile fresh(2);
  fresh.add({NAN});
  // The bounds are still the reversed pair, which chooseQuantizationParams treats as never
  // observed and answers with its default scale.
  EXPECT_EQ(fresh.min, FLT_MAX);
  EXPECT_EQ(fresh.counts(), (std::vector<float>{0, 0}));
}

TEST(QuantizationHistogram, PaddingIsNotScanned) {
  // Rows of 3 floats padded to 16 bytes: the fourth slot is padding.
  Type dense(ElemKind::FloatTy, {2, 3});
  Type padded = Type::newShape(dense, {2, 3}, {16, 1});
  ASSERT_TRUE(padded.isPaddedType());
  Tensor in(padded);
  float *raw = reinterpret_cast<float *>(in.getUnsafePtr());
  // The padding slots hold -1000 and 1000, far outside the real data, so reading either one would
  // show at once in min or max. A raw copy is used to reach these slots, which lie outside the
  // logical shape.
  const float slots[8] = {1, 2, 3, -1000, 4, 5, 6, 1000};
  std::memcpy(raw, slots, sizeof(slots));
  Profile p(2);
  // Called directly because Profile::add builds a dense tensor of its own and would lose the
  // padding.
  generateTensorHistogram(in.getHandle<float>(), p.hist.getHandle<float>(),
                          p.min, p.max);
  EXPECT_EQ(p.min, 1);
  EXPECT_EQ(p.max, 6);
  // Bin width 2.5: 1, 2, 3 in bin 0; 4, 5, 6 in bin 1.
  EXPECT_EQ(p.counts(), (std::vector<float>{3, 3}));
}

TEST(QuantizationHistogram, WideningKeepsTheTotalCount) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Profile p(10);
  size_t total = 0;
  for (int run = 1; run <= 20; ++run) {
    std::vector<float> values(17);
    for (float &v : values) {
      // The amplitude grows with the run number, so the range tends to widen again and again and
      // the old counts have to be redistributed. The checks hold for whatever values are drawn:
      // counts remain whole numbers and their sum equals the number of values added, 17 per run
      // and 340 at the end.
      v = dist(gen) * float(run);
    }
    p.add(values);
    total += values.size();
    float sum = 0;
    for (float c : p.counts()) {
      EXPECT_EQ(c, std::floor(c));
      sum += c;
    }
    EXPECT_EQ(sum, float(total));
  }
}

// The arguments are the counts, the source range and the destination range. For {4, 0} moved from
// [0, 4] to [1, 3], source bin 0 covers [0, 2] and the first destination bin [1, 2], which is half
// of it, so 2 of the 4 counts arrive. The half below 1 is dropped: narrowing a range loses counts,
// while widening keeps them.
TEST(QuantizationHistogram, RescaleAndAverage) {
  EXPECT_EQ(rescaleHistogram({10, 0}, 0, 2, 0, 4), (std::vector<float>{10, 0}));
  EXPECT_EQ(rescaleHistogram({0, 10}, 0, 2, 0, 4), (std::vector<float>{10, 0}));
  EXPECT_EQ(rescaleHistogram({3, 4, 5}, 0, 3, 0, 3),
            (std::vector<float>{3, 4, 5}));
  // Half of each source bin lands in each of two destination bins.
  EXPECT_EQ(rescaleHistogram({4, 0}, 0, 4, 1, 3), (std::vector<float>{2, 0}));
  EXPECT_TRUE(rescaleHistogram({}, 0, 1, 0, 2).empty());

  TensorProfilingParams prof(0, 4, std::vector<float>{1, 1});
  // The average takes each bin at its centre. Two bins over [0, 4] have centres 1 and 3, so the
  // counts {3, 1} give (3 * 1 + 1 * 3) / 4 = 1.5. Without a histogram the result is NaN, and a
  // caller has to test for it.
  EXPECT_EQ(getTensorAverageValue(prof), 2.0f);
  TensorProfilingParams skewed(0, 4, std::vector<float>{3, 1});
  EXPECT_EQ(getTensorAverageValue(skewed), 1.5f);
  EXPECT_TRUE(std::isnan(getTensorAverageValue(TensorProfilingParams(0, 4))));
}

TEST(QuantizationHistogram, ProfileFromHistogramTensor) {
  Tensor h = floatTensor({2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // A histogram tensor of any shape is flattened in storage order, here 2 by 5 into ten bins.
  TensorProfilingParams p(-1, 1, h);
  EXPECT_EQ(p.histogram, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  NodeProfilingInfo empty;
  EXPECT_TRUE(empty.nodeOutputName.empty());
  EXPECT_EQ(empty.min(), 0);
  EXPECT_EQ(empty.max(), 0);
  EXPECT_TRUE(empty.histogram().empty());
  // These checks fix the defaults of a configuration that nobody has filled in. A changed default
  // would silently alter the results of callers that rely on it.
  QuantizationConfiguration config;
  EXPECT_EQ(config.precision, ElemKind::Int8QTy);
  EXPECT_EQ(config.precisionBias, ElemKind::Int32QTy);
  EXPECT_EQ(config.schema, Asymmetric);
  EXPECT_EQ(config.calibration, Calibration::None);
  EXPECT_FALSE(config.enableRowwise || config.enableChannelwise ||
               config.assertAllNodesQuantized || config.checkGraphPreLowerHash);
}

//===----------------------------------------------------------------------===//
// Tensor-wide quantization
//===----------------------------------------------------------------------===//

int64_t quantizedAt(const Tensor &T, size_t i) {
  // Widens each kind to int64_t so that one type of expected value serves every case. An
  // unsupported kind records a failure and returns 0, which lets the calling test go on.
  switch (T.getElementType()) {
  case ElemKind::Int8QTy:
    return T.getHandle<int8_t>().raw(i);
  case ElemKind::UInt8QTy:
    return T.getHandle<uint8_t>().raw(i);
  case ElemKind::Int16QTy:
    return T.getHandle<int16_t>().raw(i);
  case ElemKind::Int32QTy:
    return T.getHandle<int32_t>().raw(i);
  default:
    ADD_FAILURE() << "not a quantized kind";
    return 0;
  }
}

TEST(QuantizationTensor, ElementRule) {
  struct Case {
    const char *why;
    float x, scale;
    int32_t offset;
    ElemKind kind;
    int64_t expected;
  } cases[] = {
      {"tie to even", 2.5f, 1, 0, ElemKind::Int8QTy, 2},
      {"tie to even", 3.5f, 1, 0, ElemKind::Int8QTy, 4},
      {"tie to even", -2.5f, 1, 0, ElemKind::Int8QTy, -2},
      {"tie to even", 0.5f, 1, 0, ElemKind::Int16QTy, 0},
      {"offset after division", 1.0f, 0.5f, 10, ElemKind::Int8QTy, 12},
      {"offset after the rounding", 0.25f, 0.5f, -3, ElemKind::Int8QTy, -3},
      {"offset after the rounding", 0.75f, 0.5f, -3, ElemKind::Int8QTy, -1},
      {"offset after the rounding", -0.25f, 0.5f, 3, ElemKind::UInt8QTy, 3},
      {"saturates", 1000.0f, 1, 0, ElemKind::Int8QTy, 127},
      {"saturates", 1000.0f, 1, 0, ElemKind::UInt8QTy, 255},
      {"fits", 1000.0f, 1, 0, ElemKind::Int16QTy, 1000},
      {"saturates", -3.0f, 1, 0, ElemKind::UInt8QTy, 0},
      {"beyond 64 bits", 1e20f, 1, 0, ElemKind::Int8QTy, 127},
      {"beyond 64 bits", 1e20f, 1, 0, ElemKind::Int32QTy, 2147483647},
      {"beyond 64 bits", -1e20f, 1, 0, ElemKind::Int8QTy, -128},
      {"full 32-bit range", 3e9f, 1, 0, ElemKind::Int32QTy, 2147483647},
      {"full 32-bit range", -3e9f, 1, 0, ElemKind::Int32QTy, -2147483648LL},
      {"offset added exactly", 0.0f, 1, 16777217, ElemKind::Int32QTy,
       16777217},
      {"division, not reciprocal", 0.3f, 0.1f, 0, ElemKind::Int8QTy, 3},
  };
  // The order is divide, round half to even, add the offset, then saturate. For 0.25 at scale 0.5
  // and offset -3, the quotient 0.5 rounds to 0 and gives -3, whereas rounding after the addition
  // would turn -2.5 into -2. The offset 16777217 is 2^24 + 1, which float cannot hold, so the
  // addition must not be done in float.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Tensor in = floatTensor({1}, {c.x});
    Tensor out = quantizeTensor(in, {c.scale, c.offset}, c.kind);
    EXPECT_EQ(out.getElementType(), c.kind);
    EXPECT_EQ(out.getType().getScale(), c.scale);
    EXPECT_EQ(out.getType().getOffset(), c.offset);
    EXPECT_EQ(quantizedAt(out, 0), c.expected) << c.x;
  }
}

TEST(QuantizationTensor, HalfPrecisionSourcesAndShapes) {
  Tensor h(ElemKind::Float16Ty, {1});
  h.getHandle<float16>().raw(0) = float16(0.5f);
  EXPECT_EQ(quantizedAt(quantizeTensor(h, {0.25f, 0}, ElemKind::Int8QTy), 0),
            2);
  Tensor b(ElemKind::BFloat16Ty, {1});
  // 0x3F80 is the upper half of the float pattern of 1.0, so the value is 1.0: 1 / 0.5 - 3 = -1.
  b.getHandle<bfloat16>().raw(0) = bfloat16::fromBits(0x3F80);
  EXPECT_EQ(quantizedAt(quantizeTensor(b, {0.5f, -3}, ElemKind::Int8QTy), 0),
            -1);

  // With no elements there is nothing to convert, but the result must still carry the shape and
  // the quantization parameters. The scalar below is the opposite case: no dimensions, yet one
  // element.
  Tensor empty(ElemKind::FloatTy, {3, 0});
  Tensor qe = quantizeTensor(empty, {0.5f, 3}, ElemKind::UInt8QTy);
  EXPECT_EQ(qe.dims(), llvm::ArrayRef<dim_t>({3, 0}));
  EXPECT_EQ(qe.getType().getOffset(), 3);

  Tensor scalar(ElemKind::FloatTy, {});
  scalar.getHandle<float>().raw(0) = 7.0f;
  Tensor qs = quantizeTensor(scalar, {2.0f, 1}, ElemKind::Int8QTy);
  EXPECT_EQ(qs.dims().size(), 0u);
  EXPECT_EQ(quantizedAt(qs, 0), 5) << "7 / 2 = 3.5 ties to 4, then + 1";
}

struct DequantCase {
  const char *why;
  ElemKind kind;
  int64_t q;
  float scale;
  int32_t offset;
  ElemKind dest;
  uint32_t expectedBits; // float bits, or 16-bit bits for the 16-bit kinds
};

TEST(QuantizationTensor, Dequantization) {
  // The "no wrap" row needs the subtraction done in more than 32 bits: 2147483647 + 2147483648 =
  // 4294967295, which float rounds to 2^32. In the 16-bit rows, 32767 * 4 = 131068 exceeds the
  // largest float16, 65504, and becomes infinity. 1.005859375 lies three quarters of the way from
  // 0x3F80 to 0x3F81, so truncation would give the wrong neighbour.
  const DequantCase cases[] = {
      {"offset -128", ElemKind::Int8QTy, -128, 0.37f, -128, ElemKind::FloatTy,
       bitsOf(0.0f)},
      {"ui8", ElemKind::UInt8QTy, 255, 0.5f, 0, ElemKind::FloatTy,
       bitsOf(127.5f)},
      {"no wrap", ElemKind::Int32QTy, 2147483647, 1.0f, -2147483647 - 1,
       ElemKind::FloatTy, bitsOf(4294967296.0f)},
      {"i16", ElemKind::Int16QTy, -300, 0.25f, 100, ElemKind::FloatTy,
       bitsOf(-100.0f)},
      {"beyond float16", ElemKind::Int16QTy, 32767, 4.0f, 0,
       ElemKind::Float16Ty, 0x7C00},
      {"float16 rounding", ElemKind::UInt8QTy, 1, 1.001f, 0,
       ElemKind::Float16Ty, 0x3C01},
      {"bfloat16 rounds to nearest", ElemKind::UInt8QTy, 1, 1.005859375f, 0,
       ElemKind::BFloat16Ty, 0x3F81},
  };
  for (const DequantCase &c : cases) {
    SCOPED_TRACE(c.why);
    Tensor in(c.kind, {1}, c.scale, c.offset);
    switch (c.kind) {
    case ElemKind::Int8QTy:
      in.getHandle<int8_t>().raw(0) = int8_t(c.q);
      break;
    case ElemKind::UInt8QTy:
      in.getHandle<uint8_t>().raw(0) = uint8_t(c.q);
      break;
    case ElemKind::Int16QTy:
      in.getHandle<int16_t>().raw(0) = int16_t(c.q);
      break;
    default:
      in.getHandle<int32_t>().raw(0) = int32_t(c.q);
      break;
    }
    auto out = dequantizeTensor(in, c.dest);
    ASSERT_TRUE(bool(out));
    EXPECT_EQ(out->getElementType(), c.dest);
    if (c.dest == ElemKind::FloatTy) {
      EXPECT_EQ(bitsOf(out->getHandle<float>().raw(0)), c.expectedBits);
    } else {
      // The 16-bit results are compared as stored bits, which tells apart neighbouring values
      // without converting them back to float.
      uint16_t bits;
      std::memcpy(&bits, out->getUnsafePtr(), 2);
      EXPECT_EQ(bits, c.expectedBits);
    }
  }
  Tensor empty(ElemKind::Int8QTy, {0, 4}, 1.0f, 0);
  auto out = dequantizeTensor(empty, ElemKind::FloatTy);
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(out->dims(), llvm::ArrayRef<dim_t>({0, 4}));
  // An index tensor has no scale, so dequantizing it must fail. ERR_TO_BOOL is true for an error,
  // and the doubled negation therefore asserts that there is one.
  Tensor index(ElemKind::Int64ITy, {2});
  EXPECT_FALSE(ERR_TO_BOOL(dequantizeTensor(index, ElemKind::FloatTy).takeError(),
                           false) == false);
}

/// A fused table of one row: \p codes followed by \p tail.
Tensor fusedRow(ElemKind kind, llvm::ArrayRef<uint8_t> codes,
                llvm::ArrayRef<uint8_t> tail) {
  // The width counts bytes, codes and tail together. The type's scale 1 and offset 0 are
  // placeholders, since each row carries its real parameters in its tail. The caller must supply a
  // tail that fits the kind: 8 bytes for two floats or 4 bytes for two float16 values.
  Tensor T(kind, {1, dim_t(codes.size() + tail.size())}, 1.0f, 0);
  uint8_t *p = reinterpret_cast<uint8_t *>(T.getUnsafePtr());
  std::copy(codes.begin(), codes.end(), p);
  std::copy(tail.begin(), tail.end(), p + codes.size());
  return T;
}

// Gives the tail of a float fused row: the scale first and the offset after it, in the byte order
// of the host.
std::vector<uint8_t> floatBytes(float a, float b) {
  std::vector<uint8_t> v(8);
  std::memcpy(v.data(), &a, 4);
  std::memcpy(v.data() + 4, &b, 4);
  return v;
}

// Reads size() consecutive floats, so the tensor must be of FloatTy and unpadded. The values are
// copied out.
std::vector<float> floatsOf(const Tensor &T) {
  const float *p = reinterpret_cast<const float *>(T.getUnsafePtr());
  return std::vector<float>(p, p + T.size());
}

TEST(QuantizationTensor, FusedDequantization) {
  auto out = dequantizeTensor(
      fusedRow(ElemKind::UInt8FusedQTy, {0, 2, 255, 4}, floatBytes(0.5f, -1.0f)),
      ElemKind::FloatTy);
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(out->dims(), llvm::ArrayRef<dim_t>({1, 4}));
  // Each value is code * scale + offset, with the offset a float added at the end: 255 * 0.5 - 1 =
  // 126.5. In the float16 row below, the tail bytes read low byte first as 0x3400 = 0.25 and
  // 0x4000 = 2, so code 255 gives 65.75.
  EXPECT_EQ(floatsOf(*out), (std::vector<float>{-1.0f, 0.0f, 126.5f, 1.0f}));

  out = dequantizeTensor(fusedRow(ElemKind::UInt8FusedFP16QTy, {0, 1, 255},
                                  {0x00, 0x34, 0x00, 0x40}),
                         ElemKind::FloatTy);
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(floatsOf(*out), (std::vector<float>{2.0f, 2.25f, 65.75f}));

  out = dequantizeTensor(fusedRow(ElemKind::UInt8FusedQTy, {},
                                  floatBytes(1.0f, 0.0f)),
                         ElemKind::FloatTy);
  ASSERT_TRUE(bool(out));
  EXPECT_EQ(out->dims(), llvm::ArrayRef<dim_t>({1, 0}));

  // Rows narrower than their scale and offset are refused.
  Tensor narrow(ElemKind::UInt8FusedQTy, {2, 7}, 1.0f, 0);
  // A float tail takes 8 bytes, so a row of 7 has no room even for its parameters. A row of
  // exactly 8, as just above, is valid and has no columns.
  auto bad = dequantizeTensor(narrow, ElemKind::FloatTy);
  ASSERT_FALSE(bool(bad));
  EXPECT_NE(ERR_TO_STRING(bad.takeError()).find("rows of 7 bytes"),
            std::string::npos);
  Tensor narrow4(ElemKind::UInt4FusedFP16QTy, {1, 3}, 1.0f, 0);
  EXPECT_FALSE(bool(tensor4BitsFusedRowwiseDequantization(narrow4)));
  // The 4-bit function must also refuse a row of the 8-bit kind, even though its width is
  // sufficient.
  EXPECT_FALSE(bool(tensor4BitsFusedRowwiseDequantization(
      fusedRow(ElemKind::UInt8FusedQTy, {1}, floatBytes(1, 0)))));
}

//===----------------------------------------------------------------------===//
// Round trips
//===----------------------------------------------------------------------===//

TEST(QuantizationTensor, RoundTripsStayWithinHalfAStep) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
  std::vector<float> values(200);
  for (float &v : values) {
    v = dist(gen);
  }
  // The ends of the range and zero are set by hand, because random draws would hardly hit them.
  // They check the outermost codes and the exact decoding of zero.
  values[0] = -3.0f;
  values[1] = 5.0f;
  values[2] = 0.0f;
  Tensor in = floatTensor({10, 20}, values);
  for (Schema schema : {Asymmetric, Symmetric, SymmetricWithUint8,
                        SymmetricWithPower2Scale}) {
    for (ElemKind kind : {ElemKind::Int8QTy, ElemKind::Int16QTy,
                          ElemKind::Int32QTy}) {
      SCOPED_TRACE(std::to_string(int(schema)) + " " +
                   Type::getElementName(kind).str());
      // For int32 the step is about 8 / 2^30 = 7.5e-9, far below the spacing of floats near 5,
      // about 4.8e-7. That is why the tolerance below needs a part relative to the value as well
      // as half a step.
      auto p = chooseQuantizationParams({-3.0f, 5.0f}, schema, kind);
      Tensor q = quantizeTensor(in, p, kind);
      auto back = dequantizeTensor(q, ElemKind::FloatTy);
      ASSERT_TRUE(bool(back));
      auto B = back->getHandle<float>();
      for (size_t i = 0; i < values.size(); ++i) {
        // Half a step, and the rounding of the float products themselves.
        ASSERT_LE(std::fabs(B.raw(i) - values[i]),
                  p.scale * 0.5001f + std::fabs(values[i]) * 1e-6f)
            << values[i];
      }
      // The offset is an integer code, so zero is quantized to exactly that code and (offset -
      // offset) * scale is 0 under each schema.
      EXPECT_EQ(B.raw(2), 0.0f) << "zero is exact";
    }
  }
}

//===----------------------------------------------------------------------===//
// Row-wise
//===----------------------------------------------------------------------===//

struct Int8RowCase {
  const char *why;
  Schema schema;
  std::vector<float> row;
  float scale;
  int32_t offset;
  std::vector<int8_t> values;
};

TEST(QuantizationRowwise, Int8RowsFollowTheSchema) {
  // In the first row the scale is 5.1 / 255 = 0.02, so 2.0 gives 100 - 128 = -28. In the symmetric
  // row the scale is 1/128, since -1 needs code -128, and 0.5 gives 64. The power-of-two row
  // starts from 0.9 / 128 = 0.00703 and goes up to 1/128, so -0.9 gives -115.2 and code -115.
  const Int8RowCase cases[] = {
      {"asymmetric", Asymmetric, {0, 5.1f, 2.0f}, float(double(5.1f) / 255.0),
       -128, {-128, 127, -28}},
      {"asymmetric, negative", Asymmetric, {-1, 0.5f}, float(1.5 / 255.0), 42,
       {-128, 127}},
      {"flat row widens to 0", Asymmetric, {2, 2}, float(2.0 / 255.0), -128,
       {127, 127}},
      {"symmetric", Symmetric, {-1, 0.5f}, 0.0078125f, 0, {-128, 64}},
      {"uint8 schema, non-negative", SymmetricWithUint8, {0.5f, 2.0f},
       float(2.0 / 255.0), -128, {-64, 127}},
      {"uint8 schema, negative", SymmetricWithUint8, {-0.5f, 2.0f},
       float(2.0 / 127.0), 0, {-32, 127}},
      {"power of two", SymmetricWithPower2Scale, {-0.9f, 0.3f}, 0.0078125f, 0,
       {-115, 38}},
      {"zeros", Asymmetric, {0, 0, 0}, 0.1f, 0, {0, 0, 0}},
      {"zeros, power of two", SymmetricWithPower2Scale, {0, 0}, 0.125f, 0,
       {0, 0}},
  };
  for (const Int8RowCase &c : cases) {
    SCOPED_TRACE(c.why);
    // Two copies of the row check that rows are independent.
    std::vector<float> both(c.row);
    both.insert(both.end(), c.row.begin(), c.row.end());
    const dim_t w = c.row.size();
    Tensor in = floatTensor({2, w}, both);
    Tensor out(ElemKind::Int8QTy, {2, w}, 1.0f, 0);
    Tensor scales(ElemKind::FloatTy, {2});
    Tensor offsets(ElemKind::Int32ITy, {2});
    // The template arguments are the types of the stored scales, offsets and codes. int32 offsets
    // are zero points, unlike the float offsets of the uint8 form tested below.
    tensorRowwiseQuantization<float, int32_t, int8_t>(in, out, scales, offsets,
                                                      c.schema);
    for (dim_t r = 0; r < 2; ++r) {
      EXPECT_EQ(bitsOf(scales.getHandle<float>().raw(r)), bitsOf(c.scale));
      EXPECT_EQ(offsets.getHandle<int32_t>().raw(r), c.offset);
      for (dim_t j = 0; j < w; ++j) {
        EXPECT_EQ(out.getHandle<int8_t>().raw(r * w + j), c.values[j]);
      }
    }
  }
}

struct UInt8RowCase {
  const char *why;
  std::vector<float> row;
  // Here the offset is the float minimum of the row and not a zero point, so the range is not
  // widened to include 0.
  float scale, offset;
  std::vector<uint8_t> bytes;
};

TEST(QuantizationRowwise, UInt8RowsRoundTiesAwayFromZero) {
  // 126.5 and 2.5 become 127 and 3, where ties to even would give 126 and 2. In the span of 2 the
  // middle value is not a true tie: the float nearest 2 / 255 is slightly larger than the
  // quotient, so 1 / scale falls just below 127.5 and gives 127. Flat rows, and spans below 1e-10,
  // get scale 1 so that nothing is divided by almost zero.
  const UInt8RowCase cases[] = {
      {"ties away from zero", {0, 255, 126.5f, 2.5f}, 1.0f, 0.0f,
       {0, 255, 127, 3}},
      {"flat row", {3, 3, 3}, 1.0f, 3.0f, {0, 0, 0}},
      {"span of 2", {-1, 0, 1}, float(2.0 / 255.0), -1.0f, {0, 127, 255}},
      {"span below 1e-10", {0, 5e-11f}, 1.0f, 0.0f, {0, 0}},
  };
  for (const UInt8RowCase &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t w = c.row.size();
    Tensor in = floatTensor({1, w}, c.row);
    Tensor out(ElemKind::UInt8QTy, {1, w}, 1.0f, 0);
    Tensor scales(ElemKind::FloatTy, {1}), offsets(ElemKind::FloatTy, {1});
    tensorRowwiseQuantization<float, float, uint8_t>(in, out, scales, offsets,
                                                     Asymmetric);
    EXPECT_EQ(bitsOf(scales.getHandle<float>().raw(0)), bitsOf(c.scale));
    EXPECT_EQ(offsets.getHandle<float>().raw(0), c.offset);
    for (dim_t j = 0; j < w; ++j) {
      EXPECT_EQ(out.getHandle<uint8_t>().raw(j), c.bytes[j]);
    }
  }
  // Half precision: codes from the float scale, float16 stored.
  Tensor in = floatTensor({1, 2}, {0, 1});
  Tensor out(ElemKind::UInt8QTy, {1, 2}, 1.0f, 0);
  Tensor scales(ElemKind::Float16Ty, {1}), offsets(ElemKind::Float16Ty, {1});
  tensorRowwiseQuantization<float16, float16, uint8_t>(in, out, scales,
                                                       offsets, Asymmetric);
  EXPECT_EQ(out.getHandle<uint8_t>().raw(0), 0);
  EXPECT_EQ(out.getHandle<uint8_t>().raw(1), 255);
  // 1/255 in float16 is 0x1C04, which is (1 + 4/1024) / 256. The input tensor remains float in
  // this form; only the stored scale and offset are narrowed.
  EXPECT_EQ(scales.getHandle<float16>().raw(0).getBits(), 0x1C04);
  EXPECT_EQ(offsets.getHandle<float16>().raw(0).getBits(), 0);
}

TEST(QuantizationRowwise, ShapesAndPerRowRoundTrips) {
  // A 3-D input is 2 rows of 12; a 1-D input has a row per element.
  std::vector<float> values(24);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = i < 12 ? float(i) * 0.25f - 1.0f : 7.0f; // second row flat
  }
  Tensor in = floatTensor({2, 3, 4}, values);
  Tensor out(ElemKind::UInt8QTy, {2, 3, 4}, 1.0f, 0);
  Tensor scales(ElemKind::FloatTy, {2}), offsets(ElemKind::FloatTy, {2});
  tensorRowwiseQuantization<float, float, uint8_t>(in, out, scales, offsets,
                                                   Asymmetric);
  for (size_t i = 0; i < 24; ++i) {
    const size_t r = i / 12;
    const float s = scales.getHandle<float>().raw(r);
    const float back =
        float(out.getHandle<uint8_t>().raw(i)) * s + offsets.getHandle<float>().raw(r);
    EXPECT_LE(std::fabs(back - values[i]), s * 0.5001f) << i;
  }
  EXPECT_EQ(scales.getHandle<float>().raw(1), 1.0f);
  EXPECT_EQ(offsets.getHandle<float>().raw(1), 7.0f);

  // Each element is its own row and its range is widened to 0, so 0.5 is quantized over [0, 0.5]
  // and -2 over [-2, 0]. Without the widening each row would be flat.
  Tensor single = floatTensor({3}, {-2, 0.5f, 9});
  Tensor q8(ElemKind::Int8QTy, {3}, 1.0f, 0);
  Tensor s8(ElemKind::FloatTy, {3}), o8(ElemKind::Int32ITy, {3});
  tensorRowwiseQuantization<float, int32_t, int8_t>(single, q8, s8, o8,
                                                    Asymmetric);
  for (size_t i = 0; i < 3; ++i) {
    const float s = s8.getHandle<float>().raw(i);
    const float back =
        s * float(q8.getHandle<int8_t>().raw(i) - o8.getHandle<int32_t>().raw(i));
    EXPECT_LE(std::fabs(back - single.getHandle<float>().raw(i)), s * 0.5001f);
  }
  Tensor noRows(ElemKind::FloatTy, {0, 5});
  Tensor qn(ElemKind::Int8QTy, {0, 5}, 1.0f, 0);
  Tensor sn(ElemKind::FloatTy, {1}), on(ElemKind::Int32ITy, {1});
  // The parameter tensors have one slot although there are no rows. The value 42 shows whether
  // that slot was touched.
  sn.getHandle<float>().raw(0) = 42.0f;
  tensorRowwiseQuantization<float, int32_t, int8_t>(noRows, qn, sn, on,
                                                    Asymmetric);
  EXPECT_EQ(sn.getHandle<float>().raw(0), 42.0f) << "nothing is written";
}

//===----------------------------------------------------------------------===//
// Fused row-wise
//===----------------------------------------------------------------------===//

std::vector<uint8_t> bytesOf(const Tensor &T) {
  // Reads one byte per element, so it fits the int8 and fused kinds used here, whose size() is
  // also their length in bytes.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(T.getUnsafePtr());
  return std::vector<uint8_t>(p, p + T.size());
}

struct FusedCase {
  const char *why;
  ElemKind kind;
  std::vector<float> row;
  std::vector<uint8_t> bytes; // the whole row
};

TEST(QuantizationFused, RowLayouts) {
  // The 4-bit rows have 15 steps, so {0, 1, 2, 3} has scale 0.2 and codes 0, 5, 10, 15. Two codes
  // share a byte with the earlier one in the low half: 0x50, 0xFA. With three values, 1.5 gives
  // 7.5, rounds to 8 and stands alone as 0x08. The scale and then the offset follow, low byte
  // first.
  const FusedCase cases[] = {
      {"ui8fused", ElemKind::UInt8FusedQTy, {0, 1, 2, 3},
       {0, 85, 170, 255, 0xC1, 0xC0, 0x40, 0x3C, 0, 0, 0, 0}},
      {"ui8fusedfp16", ElemKind::UInt8FusedFP16QTy, {0, 1, 2, 3},
       {0, 85, 170, 255, 0x06, 0x22, 0, 0}},
      {"ui8fused, 254.99998 rounds up", ElemKind::UInt8FusedQTy, {-1, 1},
       {0, 255, 0x81, 0x80, 0x00, 0x3C, 0x00, 0x00, 0x80, 0xBF}},
      {"ui4fused", ElemKind::UInt4FusedQTy, {0, 1, 2, 3},
       {0x50, 0xFA, 0xCD, 0xCC, 0x4C, 0x3E, 0, 0, 0, 0}},
      {"ui4fusedfp16", ElemKind::UInt4FusedFP16QTy, {0, 1, 2, 3},
       {0x50, 0xFA, 0x66, 0x32, 0, 0}},
      {"odd count leaves the upper half empty", ElemKind::UInt4FusedQTy,
       {0, 3, 1.5f}, {0xF0, 0x08, 0xCD, 0xCC, 0x4C, 0x3E, 0, 0, 0, 0}},
      {"flat row", ElemKind::UInt8FusedQTy, {2.5f, 2.5f},
       {0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0x40}},
  };
  for (const FusedCase &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t w = getFusedRowWidth(c.kind, c.row.size());
    ASSERT_EQ(w, c.bytes.size());
    Tensor in = floatTensor({1, dim_t(c.row.size())}, c.row);
    Tensor out(c.kind, {1, w}, 1.0f, 0);
    // Filling the row with 0xEE exposes any byte the quantizer fails to write, including the
    // unused upper half of the last 4-bit code.
    std::memset(out.getUnsafePtr(), 0xEE, w);
    // The template argument is the type of the scale and offset in the tail, so it has to match
    // the kind: float for the plain fused kinds, float16 for the FP16 ones.
    if (c.kind == ElemKind::UInt8FusedQTy || c.kind == ElemKind::UInt4FusedQTy) {
      ASSERT_FALSE(ERR_TO_BOOL(tensorFusedRowwiseQuantization<float>(in, out)));
    } else {
      ASSERT_FALSE(
          ERR_TO_BOOL(tensorFusedRowwiseQuantization<float16>(in, out)));
    }
    EXPECT_EQ(bytesOf(out), c.bytes);
  }
}

TEST(QuantizationFused, FourBitDecoding) {
  struct Case {
    ElemKind kind;
    std::vector<float> row, decoded;
  } cases[] = {
      {ElemKind::UInt4FusedQTy, {0, 1, 2, 3}, {0.0f, 1.0f, 2.0f, 3.0f}},
      {ElemKind::UInt4FusedFP16QTy,
       {0, 1, 2, 3},
       {0.0f, 0.999755859375f, 1.99951171875f, 2.999267578125f}},
      {ElemKind::UInt4FusedQTy, {5, 5, 5}, {5, 5, 5, 5}},
  };
  // The float16 scale nearest 0.2 is 0.199951171875, so code 5 decodes to 0.999755859375 and not
  // to 1. A 4-bit row does not store its number of values: three values occupy two bytes and
  // decode to four, the extra one being code 0, which is the offset 5.
  for (const Case &c : cases) {
    Tensor in = floatTensor({1, dim_t(c.row.size())}, c.row);
    Tensor out(c.kind, {1, getFusedRowWidth(c.kind, c.row.size())}, 1.0f, 0);
    if (c.kind == ElemKind::UInt4FusedQTy) {
      ASSERT_FALSE(ERR_TO_BOOL(tensorFusedRowwiseQuantization<float>(in, out)));
    } else {
      ASSERT_FALSE(
          ERR_TO_BOOL(tensorFusedRowwiseQuantization<float16>(in, out)));
    }
    auto back = tensor4BitsFusedRowwiseDequantization(out);
    ASSERT_TRUE(bool(back));
    EXPECT_EQ(floatsOf(*back), c.decoded);
  }
}

TEST(QuantizationFused, EightBitRowsRoundTrip) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  const dim_t rows = 4, cols = 9;
  std::vector<float> values(rows * cols);
  for (float &v : values) {
    v = dist(gen);
  }
  for (dim_t j = 0; j < cols; ++j) {
    values[2 * cols + j] = -1.25f; // a flat row decodes exactly
  }
  Tensor in = floatTensor({rows, cols}, values);
  for (ElemKind kind : {ElemKind::UInt8FusedQTy, ElemKind::UInt8FusedFP16QTy}) {
    Tensor out(kind, {rows, getFusedRowWidth(kind, cols)}, 1.0f, 0);
    if (kind == ElemKind::UInt8FusedQTy) {
      ASSERT_FALSE(ERR_TO_BOOL(tensorFusedRowwiseQuantization<float>(in, out)));
    } else {
      ASSERT_FALSE(
          ERR_TO_BOOL(tensorFusedRowwiseQuantization<float16>(in, out)));
    }
    auto back = dequantizeTensor(out, ElemKind::FloatTy);
    ASSERT_TRUE(bool(back));
    ASSERT_EQ(back->dims(), llvm::ArrayRef<dim_t>({rows, cols}));
    // The tolerance is computed per row from its own span. For float16, rounding an offset below 4
    // costs at most about 0.001 and rounding a scale near 8 / 255 up to about 0.002 at code 255,
    // which the added 4e-3 covers.
    for (dim_t r = 0; r < rows; ++r) {
      float lo = values[r * cols], hi = lo;
      for (dim_t j = 0; j < cols; ++j) {
        lo = std::min(lo, values[r * cols + j]);
        hi = std::max(hi, values[r * cols + j]);
      }
      // Half a step, plus the float16 rounding of scale and offset.
      const float tol = kind == ElemKind::UInt8FusedQTy
                            ? (hi - lo) / 255.0f * 0.5001f
                            : (hi - lo) / 255.0f * 0.6f + 4e-3f;
      for (dim_t j = 0; j < cols; ++j) {
        EXPECT_NEAR(back->getHandle<float>().raw(r * cols + j),
                    values[r * cols + j], tol);
      }
    }
    // A flat row has code 0 throughout and decodes to its offset. -1.25 is exact in float16 too,
    // so equality holds for both kinds.
    EXPECT_EQ(back->getHandle<float>().raw(2 * cols), -1.25f);
  }
}

TEST(QuantizationFused, RowsNearTheEndsOfFloatDecodeTheirEnds) {
  // Spans of 3e38 and 3.3e38, within float, though not every product on
  // the way is: their codes must still decode to them, within half a step.
  Tensor in = floatTensor({2, 3}, {-1e38f, 0.0f, 2e38f, 3e38f, -3e37f, 0.0f});
  Tensor out(ElemKind::UInt8FusedQTy,
             {2, getFusedRowWidth(ElemKind::UInt8FusedQTy, 3)}, 1.0f, 0);
  ASSERT_FALSE(ERR_TO_BOOL(tensorFusedRowwiseQuantization<float>(in, out)));
  auto back = dequantizeTensor(out, ElemKind::FloatTy);
  ASSERT_TRUE(bool(back));
  const std::vector<float> want = {-1e38f, 0.0f, 2e38f, 3e38f, -3e37f, 0.0f};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const float v = back->getHandle<float>().raw(i);
    // An overflow on the way would show as infinity or NaN, which is caught here before the
    // distance is measured.
    ASSERT_TRUE(std::isfinite(v));
    // The step of the wider row, 3.3e38 / 255, is used for both rows, giving a limit of about
    // 6.5e35.
    EXPECT_NEAR(v, want[i], 3.3e38 / 255 * 0.5001);
  }
}

//===----------------------------------------------------------------------===//
// Per-channel
//===----------------------------------------------------------------------===//

TEST(QuantizationChannelwise, ParametersAndValuesPerChannel) {
  Tensor in = floatTensor({2, 3}, {-1, 0, 1, 0, 2, 4});
  // The last two arguments are the dimension of the channels and the number of indices that share
  // one set of parameters. Dimension 0 with step 1 makes each row a channel.
  auto params = getTensorQuantizationParams(in, Asymmetric, ElemKind::Int8QTy, 0, 1);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].scale, float(2.0 / 255.0));
  EXPECT_EQ(params[0].offset, 0);
  EXPECT_EQ(params[1].scale, float(4.0 / 255.0));
  EXPECT_EQ(params[1].offset, -128);
  Tensor q = quantizeTensor(in, params, ElemKind::Int8QTy, 0, 1);
  // The type holds only the neutral scale 1 and offset 0, since one pair cannot describe several
  // channels. The caller has to keep the parameters to decode the values.
  EXPECT_EQ(q.getType().getScale(), 1.0f);
  EXPECT_EQ(q.getType().getOffset(), 0);
  // The first value, -1 over 2 / 255, would be the tie -127.5, but the float scale is slightly too
  // large and the quotient rounds to -127. For the same reason the 2 in the second row gives 127 -
  // 128 = -1 and not 0.
  const int8_t expected[] = {-127, 0, 127, -128, -1, 127};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(q.getHandle<int8_t>().raw(i), expected[i]) << i;
  }

  // Along dimension 1: [-1, 0], [0, 2] and [1, 4] (widened to [0, 4]).
  params = getTensorQuantizationParams(in, Asymmetric, ElemKind::Int8QTy, 1, 1);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].scale, float(1.0 / 255.0));
  EXPECT_EQ(params[0].offset, 127);
  EXPECT_EQ(params[1].scale, float(2.0 / 255.0));
  EXPECT_EQ(params[1].offset, -128);
  EXPECT_EQ(params[2].scale, float(4.0 / 255.0));
  EXPECT_EQ(params[2].offset, -128);

  // One channel over the whole tensor.
  params = getTensorQuantizationParams(in, Asymmetric, ElemKind::Int8QTy, 0, 2);
  // Step 2 puts both rows into one channel with the range [-1, 4]: scale 5 / 255 and zero point
  // -128 + 51 = -77.
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].scale, float(5.0 / 255.0));
  EXPECT_EQ(params[0].offset, -77);

  // The tensor form of the parameters gives the same values.
  Tensor scales(ElemKind::FloatTy, {3}), offsets(ElemKind::Int32ITy, {3});
  // The tensors have three slots for two channels. The 99 in the spare slot checks that only as
  // many entries as there are channels are written.
  offsets.getHandle<int32_t>().raw(2) = 99;
  getTensorQuantizationParams(in, scales, offsets, Asymmetric,
                              ElemKind::Int8QTy, 0, 1);
  EXPECT_EQ(offsets.getHandle<int32_t>().raw(2), 99) << "left alone";
  Tensor q2 = quantizeTensor(in, scales, offsets, ElemKind::Int8QTy, 0, 1);
  EXPECT_EQ(bytesOf(q2), bytesOf(q));
}

TEST(QuantizationChannelwise, EmptyChannelsAndSaturation) {
  Tensor empty(ElemKind::FloatTy, {3, 0});
  auto params =
      getTensorQuantizationParams(empty, Asymmetric, ElemKind::Int8QTy, 0, 1);
  ASSERT_EQ(params.size(), 3u);
  // A channel without elements has no range, so it gets the same default parameters as a tensor
  // that was never observed.
  for (auto &p : params) {
    EXPECT_EQ(p.scale, 0.1f);
    EXPECT_EQ(p.offset, 0);
  }
  Tensor big = floatTensor({1}, {1000.0f});
  const TensorQuantizationParams p{float(2.0 / 255.0), 0};
  Tensor q8 = quantizeTensor(big, {p}, ElemKind::Int8QTy, 0, 1);
  EXPECT_EQ(q8.getHandle<int8_t>().raw(0), 127);
  // The same parameters give 1000 / (2 / 255) = 127500, which saturates in int8 but fits in int32,
  // so the limit depends on the destination kind alone.
  Tensor q32 = quantizeTensor(big, {p}, ElemKind::Int32QTy, 0, 1);
  EXPECT_EQ(q32.getHandle<int32_t>().raw(0), 127500);
}

//===----------------------------------------------------------------------===//
// Lookup tables
//===----------------------------------------------------------------------===//

TEST(QuantizationMapping, TablesOverEveryInputCode) {
  Type in(ElemKind::Int8QTy, {1}, 1.0f, 0);
  Type out(ElemKind::Int8QTy, {1}, 1.0f, 0);
  auto identity = createMapping<int8_t>(&in, &out, [](float x) { return x; });
  ASSERT_TRUE(bool(identity));
  ASSERT_EQ(identity->size(), 256u);
  for (int i = 0; i < 256; ++i) {
    // Entry 0 belongs to the lowest input code, so a signed code must be shifted by 128 before it
    // is used as an index.
    EXPECT_EQ((*identity)[i], i - 128);
  }

  Type half(ElemKind::Int8QTy, {1}, 0.5f, 0);
  auto clipped = createMapping<int8_t>(&in, &half, [](float x) { return x; });
  ASSERT_TRUE(bool(clipped));
  for (int code = -128; code < 128; ++code) {
    const int8_t v = (*clipped)[code + 128];
    // The output scale of 0.5 doubles each code. Code -64 reaches -128 exactly and lower ones
    // saturate there, while code 64 would need 128 and is already limited to 127.
    if (code <= -64) {
      EXPECT_EQ(v, -128);
    } else if (code >= 64) {
      EXPECT_EQ(v, 127);
    } else {
      EXPECT_EQ(v, 2 * code);
    }
  }

  // Adding 0.5 turns each input into a tie, which shows that tables round half to even like
  // quantizeTensor.
  auto ties = createMapping<int16_t>(&in, &out, [](float x) { return x + 0.5f; });
  ASSERT_TRUE(bool(ties));
  EXPECT_EQ((*ties)[128 + 2], 2) << "2.5 rounds to 2";
  EXPECT_EQ((*ties)[128 + 3], 4) << "3.5 rounds to 4";

  Type in16(ElemKind::Int16QTy, {1}, 1.0f, 0);
  auto wide = createMapping<int32_t>(&in16, &out, [](float x) { return x; });
  ASSERT_TRUE(bool(wide));
  EXPECT_EQ(wide->size(), 65536u);
  // The value -32768 survives although the output type is int8, so the element type of the table
  // sets the limits here, not the kind of the output type.
  EXPECT_EQ(wide->front(), -32768);

  Type in32(ElemKind::Int32QTy, {1}, 1.0f, 0);
  // A 32-bit input would need a table of 2^32 entries, so an error must come back instead of an
  // attempt to build it.
  auto refused = createMapping<int32_t>(&in32, &out, [](float x) { return x; });
  ASSERT_FALSE(bool(refused));
  EXPECT_NE(ERR_TO_STRING(refused.takeError()).find("2^32"), std::string::npos);
}

} // namespace
