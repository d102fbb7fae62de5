// osprey: the narrowing of a range and the stops of one record's tuning
// (with a measurement made up by the test), and the program on the digit
// classifier with the profile harrier records: a target already met, a
// profile whose ranges are far too wide, the progress report, the graph
// hash kept across the three programs, and one clear error for every kind
// of bad command line or data set.

#include "Osprey.h"
#include "ToolsTestSupport.h"

#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

using quantization::Schema;

//===----------------------------------------------------------------------===//
// Narrowing, top-1 and times
//===----------------------------------------------------------------------===//

TEST(OspreyRangeTest, NarrowingHalvesTowardsTheAverageOrAroundZero) {
  // Symmetric schemas take the larger magnitude of the two bounds, halve it and put it on both
  // sides of zero: [-8, 2] gives 8, then [-4, 4]. The asymmetric schema halves the distance from
  // each bound to the average: [0, 8] around 2 gives 2 - 2/2 = 1 and 2 + 6/2 = 5.
  const struct {
    Schema schema;
    float min, max, average;
    // Each pair is the result of narrowing the pair before it, with the average unchanged, so the
    // order of the pairs matters.
    std::vector<std::pair<float, float>> iterates;
  } cases[] = {
      {Schema::Symmetric, -8, 2, 0, {{-4, 4}, {-2, 2}, {-1, 1}}},
      {Schema::SymmetricWithUint8, 1, 6, 3, {{-3, 3}, {-1.5f, 1.5f}}},
      {Schema::SymmetricWithPower2Scale, -0.5f, 0.25f, 0, {{-0.25f, 0.25f}}},
      {Schema::Asymmetric, 0, 8, 2, {{1, 5}, {1.5f, 3.5f}, {1.75f, 2.75f}}},
      {Schema::Asymmetric, -3, 1, -2, {{-2.5f, -0.5f}, {-2.25f, -1.25f}}},
  };
  for (const auto &c : cases) {
    float min = c.min, max = c.max;
    for (const auto &expected : c.iterates) {
      // The result goes back into min and max, so the next turn narrows the narrowed range. Exact
      // comparison works because the bounds in the table and their halves are sums of a few powers
      // of two, which a float holds without rounding.
      std::tie(min, max) = narrowRange(min, max, c.average, c.schema);
      EXPECT_EQ(min, expected.first) << c.min << ", " << c.max;
      EXPECT_EQ(max, expected.second) << c.min << ", " << c.max;
    }
  }
}

// osprey counts a hit where the top-1 label is the expected one: kestrel's
// label, with its rule for ties and NaN.
TEST(OspreyRangeTest, TopOneIsTheFirstLargestAndNaNRanksLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equal values go to the lowest index, as in {0.2, 0.5, 0.5}, which gives 1. A NaN loses to a
  // number wherever it stands, and when all values are NaN the first index is left.
  const struct {
    std::vector<float> values;
    size_t expected;
  } cases[] = {
      {{0.2f, 0.5f, 0.5f}, 1}, {{0.9f, 0.1f}, 0}, {{-3, -1, -2}, 1},
      {{nan, 1, 2}, 2},        {{1, nan, 3}, 2},  {{4}, 0},
      {{nan, nan}, 0},         {{0.5f, 0.5f, 0}, 0},
  };
  for (const auto &c : cases) {
    const TopKResult top = selectTopK(c.values, 1);
    // The size is asserted first because the next line indexes the result.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].second, c.expected);
  }
}

TEST(OspreyRangeTest, TimesPerRecordUseWholeSeconds) {
  // Fractions of a second are dropped: 7 s for 2 of 3 records is 3 s per record, which leaves 3 s
  // for the last one. When all records are done nothing remains, and an elapsed time of 0 gives 0
  // for both.
  const struct {
    uint32_t elapsed;
    size_t done, total;
    uint32_t perRecord, remaining;
  } cases[] = {
      // 1000 s left: 0 hours and 16 minutes.
      {250, 2, 10, 125, 1000},
      {7, 2, 3, 3, 3},
      {3725, 1, 1, 3725, 0},
      {0, 1, 36, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(progressTimes(c.elapsed, c.done, c.total),
              std::make_pair(c.perRecord, c.remaining))
        << c.elapsed << " s after " << c.done << " of " << c.total;
  }
}

//===----------------------------------------------------------------------===//
// Tuning one record
//===----------------------------------------------------------------------===//

struct TuneCase {
  // Names the case in failure messages, since all cases run in one loop.
  const char *what;
  Schema schema;
  TensorProfilingParams params;
  uint64_t maxIter;
  // The accuracy reached before this record is tuned, which a narrowed range has to beat.
  float bestAcc;
  /// The accuracy of each measurement, in order.
  std::vector<float> accuracies;
  /// What is printed, and the range and accuracy left.
  std::string out;
  // If no measurement beats bestAcc, these are the range the record came with and bestAcc itself.
  float min, max, result;
};

/// The output and the measurements of tuneRange on \p c.
std::pair<std::string, size_t>
tune(const TuneCase &c, TensorProfilingParams &params, float &result) {
  // Counts the calls of the measuring callback and is also the index of the next scripted
  // accuracy. The callback captures it by reference, so the final count can be returned.
  size_t measured = 0;
  ::testing::internal::CaptureStdout();
  // The callback stands in for compiling and running a model: it hands out the accuracies of the
  // case in order. The second option, 0.05, is the largest drop below the best accuracy that still
  // lets the iterations go on.
  result = tuneRange(params, c.schema, {c.maxIter, 0.05f}, c.bestAcc, [&] {
    EXPECT_LT(measured, c.accuracies.size()) << c.what;
    // A call beyond the script has already been reported as a failure above. Returning 0 avoids
    // reading past the vector, and such a large drop also gives tuneRange a reason to stop.
    return measured < c.accuracies.size() ? c.accuracies[measured++] : 0.f;
  });
  // Fetching the captured text also ends the capture, so this must run once for each CaptureStdout
  // before the next case starts its own.
  return {::testing::internal::GetCapturedStdout(), measured};
}

// Each case fixes the printed text, the number of measurements, and the range and accuracy left
// behind. Together they tell apart the reasons to stop: an accuracy equal to the best, a drop
// beyond the limit, the iteration limit, and a range that cannot or need not be narrowed.
TEST(OspreyTuneTest, RecordsAreNarrowedWhileTheAccuracyRises) {
  // Over [0, 8] in four bins, counts 1 and 1 at the centres 1 and 3: the
  // average is 2.
  const TensorProfilingParams avgTwo(0, 8, {1, 1, 0, 0});
  // In the drop cases the best is 0.8 and the limit 0.05. An accuracy of 0.76 is 0.04 lower and
  // tuning goes on; 0.74 is 0.06 lower and tuning stops. With a limit of two iterations the same
  // 0.74 comes last, so no stop message is printed. Neither value beats 0.8, so the range goes
  // back to [-8, 2].
  const TuneCase cases[] = {
      {"every range better than the last",
       Schema::Symmetric,
       TensorProfilingParams(-8, 2),
       3,
       0.8f,
       {0.85f, 0.9f, 0.95f},
       "  [1/3] Testing range = [-4.0000, 4.0000]\n  Accuracy = 85.0000 %\n"
       "  [2/3] Testing range = [-2.0000, 2.0000]\n  Accuracy = 90.0000 %\n"
       "  [3/3] Testing range = [-1.0000, 1.0000]\n  Accuracy = 95.0000 %\n"
       "Best accuracy : 95.0000 %\n",
       -1,
       1,
       0.95f},
      {"the best accuracy again stops and keeps the best range",
       Schema::Asymmetric,
       avgTwo,
       3,
       0.8f,
       {0.9f, 0.9f},
       "  [1/3] Testing range = [1.0000, 5.0000]\n  Accuracy = 90.0000 %\n"
       "  [2/3] Testing range = [1.5000, 3.5000]\n  Accuracy = 90.0000 %\n"
       "  Tuning stopped for this tensor: accuracy not improved\n"
       "Best accuracy : 90.0000 %\n",
       1,
       5,
       0.9f},
      {"no improvement puts back the range read",
       Schema::Asymmetric,
       avgTwo,
       3,
       0.8f,
       {0.8f},
       "  [1/3] Testing range = [1.0000, 5.0000]\n  Accuracy = 80.0000 %\n"
       "  Tuning stopped for this tensor: accuracy not improved\n"
       "Best accuracy : 80.0000 %\n",
       0,
       8,
       0.8f},
      {"a small drop goes on, a larger one stops",
       Schema::Symmetric,
       TensorProfilingParams(-8, 2),
       3,
       0.8f,
       {0.76f, 0.74f},
       "  [1/3] Testing range = [-4.0000, 4.0000]\n  Accuracy = 76.0000 %\n"
       "  [2/3] Testing range = [-2.0000, 2.0000]\n  Accuracy = 74.0000 %\n"
       "  Tuning stopped for this tensor: accuracy dropped more than "
       "\"acc-drop-skip\"\nBest accuracy : 80.0000 %\n",
       -8,
       2,
       0.8f},
      {"a large drop in the last iteration just ends them",
       Schema::Symmetric,
       TensorProfilingParams(-8, 2),
       2,
       0.8f,
       {0.76f, 0.74f},
       "  [1/2] Testing range = [-4.0000, 4.0000]\n  Accuracy = 76.0000 %\n"
       "  [2/2] Testing range = [-2.0000, 2.0000]\n  Accuracy = 74.0000 %\n"
       "Best accuracy : 80.0000 %\n",
       -8,
       2,
       0.8f},
      {"an empty range needs nothing",
       Schema::Asymmetric,
       TensorProfilingParams(3, 3, {5}),
       3,
       0.7f,
       {},
       "  Tuning skipped for this tensor: not required\n"
       "Best accuracy : 70.0000 %\n",
       3,
       3,
       0.7f},
      {"no iterations",
       Schema::Symmetric,
       TensorProfilingParams(-8, 2),
       0,
       0.7f,
       {},
       "Best accuracy : 70.0000 %\n",
       -8,
       2,
       0.7f},
      {"an all-zero histogram has no average",
       Schema::Asymmetric,
       TensorProfilingParams(0, 8, {0, 0, 0}),
       3,
       0.7f,
       {},
       "  Tuning skipped for this tensor: its histogram has no average\n"
       "Best accuracy : 70.0000 %\n",
       0,
       8,
       0.7f},
      {"an empty histogram has no average",
       Schema::Asymmetric,
       TensorProfilingParams(0, 8),
       3,
       0.7f,
       {},
       "  Tuning skipped for this tensor: its histogram has no average\n"
       "Best accuracy : 70.0000 %\n",
       0,
       8,
       0.7f},
      {"symmetric ranges need no average",
       Schema::Symmetric,
       TensorProfilingParams(0, 8),
       1,
       0.7f,
       {0.75f},
       "  [1/1] Testing range = [-4.0000, 4.0000]\n  Accuracy = 75.0000 %\n"
       "Best accuracy : 75.0000 %\n",
       -4,
       4,
       0.75f},
      {"an infinite range cannot be narrowed",
       Schema::Symmetric,
       TensorProfilingParams(-INFINITY, INFINITY),
       3,
       0.7f,
       {},
       "  Tuning stopped for this tensor: range cannot be narrowed\n"
       "Best accuracy : 70.0000 %\n",
       -INFINITY,
       INFINITY,
       0.7f},
  };
  for (const TuneCase &c : cases) {
    // tuneRange changes the record in place. Working on a copy keeps the histogram in the case as
    // the reference for the comparison below.
    TensorProfilingParams params = c.params;
    float result = 0;
    auto run = tune(c, params, result);
    EXPECT_EQ(run.first, c.out) << c.what;
    // Catches tuning that stops too early and leaves scripted accuracies unused; the check inside
    // the callback catches tuning that goes on too long.
    EXPECT_EQ(run.second, c.accuracies.size()) << c.what;
    // Exact comparison also suits the infinite range, since an infinity equals itself.
    EXPECT_EQ(params.min, c.min) << c.what;
    EXPECT_EQ(params.max, c.max) << c.what;
    // Narrowing moves the bounds but must leave the counts alone.
    EXPECT_EQ(params.histogram, c.params.histogram) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST(OspreyTuneTest, TheLargestIterationLimitStillEnds) {
  // An accuracy a little below the best never stops the iterations; the
  // range does, once halving it changes nothing any more.
  for (Schema schema : {Schema::Symmetric, Schema::Asymmetric}) {
    // The bins are 2.5 wide with centres -6.75, -4.25, -1.75 and 0.75, so the average is -17.5 /
    // 10 = -1.75. The asymmetric ranges close in on that value, the symmetric ones on zero.
    TensorProfilingParams params(-8, 2, {1, 2, 3, 4});
    size_t measured = 0;
    ::testing::internal::CaptureStdout();
    const float best =
        tuneRange(params, schema, {UINT32_MAX, 0.05f}, 0.8f, [&] {
          measured++;
          // This is 0.01 below the best of 0.8: not equal to it, and within the allowed drop of
          // 0.05, so neither accuracy rule ends the loop.
          return 0.79f;
        });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // No measurement beat 0.8, so the accuracy passed in comes back and the original bounds are
    // restored, however far the range had shrunk.
    EXPECT_EQ(best, 0.8f);
    EXPECT_EQ(params.min, -8);
    EXPECT_EQ(params.max, 2);
    // Halving a float reaches its limit in some hundreds of steps.
    EXPECT_GT(measured, 20u);
    // The symmetric range shrinks from 4 towards the smallest subnormal float, about 2 to the
    // power -149, which takes some 150 halvings. The asymmetric one stops much sooner, after
    // roughly 25, when its bounds are within a rounding step of the average.
    EXPECT_LT(measured, 400u);
    // The largest 32-bit limit has to be printed as an unsigned number, not as -1.
    EXPECT_NE(out.find("[1/4294967295] Testing range"), std::string::npos);
    EXPECT_TRUE(llvm::StringRef(out).endswith("Best accuracy : 80.0000 %\n"));
  }
}

//===----------------------------------------------------------------------===//
// The program on the digit classifier
//===----------------------------------------------------------------------===//

/// The labelled images and the model osprey runs on.
struct Data {
  // The defaults describe a working run. A test for one fault replaces a single member and keeps
  // the others, so the error it sees comes from that member.
  std::string file = Digits::labelledList();
  std::string path = Digits::images();
  std::string model = Digits::model();
};

// Recording a profile means running a program, so the tests share one recorded profile and one
// scratch directory. They also share the file names in it, which is why each test writes its
// output under a name of its own.
class OspreyDigitsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the profile is recorded, because the profile is written
    // into it.
    dir_ = new ScratchDir();
    profile_ = recordDigitsProfile(*dir_, "digits.yaml");
  }
  static void TearDownTestSuite() { delete dir_; }

  /// Runs osprey on the ten labelled images, or on what \p data names.
  static ProgramResult osprey(const std::vector<std::string> &args,
                              const std::string &tuned, Data data = Data()) {
    // These options are given on each run through this helper. A test that needs one of them left
    // out has to call runProgram itself.
    std::vector<std::string> argv = {TARQ_OSPREY,
                                     "-m",
                                     data.model,
                                     "-image-mode=0to1",
                                     "-dataset-file=" + data.file,
                                     "-dataset-path=" + data.path,
                                     "-dump-tuned-profile=" + tuned};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, *dir_);
  }

  /// kestrel's exit code (its count of wrong labels) over the ten images
  /// with \p profile.
  static ProgramResult kestrel(const std::string &profile) {
    // The labels are matched to the images by position: the first label, 2, belongs to image 0 and
    // the second, 0, to image 1. The images must therefore be added in index order below.
    std::vector<std::string> argv = {TARQ_KESTREL,
                                     "-m",
                                     Digits::model(),
                                     "-model-input=input",
                                     "-image-mode=0to1",
                                     "-topk=1",
                                     "-expected-labels=2,0,4,9,1,6,7,8,5,3",
                                     "-load-profile=" + profile};
    for (unsigned i = 0; i < Digits::numImages; i++) {
      argv.push_back(Digits::image(i));
    }
    return runProgram(argv, *dir_);
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It is static
  // because the suite set-up and the two static runners use it without a test object.
  static ScratchDir *dir_;
  // The path of the recorded profile, not its contents. Tests that need a changed profile read it,
  // edit the copy and write that to another file.
  static std::string profile_;
};

ScratchDir *OspreyDigitsTest::dir_ = nullptr;
std::string OspreyDigitsTest::profile_;

/// The lines of osprey's report, without the profile reader's.
std::vector<std::string> reportLines(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &line : linesOf(out)) {
    // That line contains the path of the profile. Leaving it out lets the rest be compared line by
    // line; blank lines are kept and count as lines of the report.
    if (!llvm::StringRef(line).startswith("Deserialize from ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

void expectSameRecords(const Profile &a, const Profile &b) {
  EXPECT_EQ(a.hash, b.hash);
  // A differing count ends the comparison here, before the loop could index past the shorter list.
  // The assertion needs a function that returns void.
  ASSERT_EQ(a.infos.size(), b.infos.size());
  // Records are compared by position, so the same records in another order count as a difference.
  for (size_t i = 0; i < a.infos.size(); i++) {
    EXPECT_EQ(a.infos[i].nodeOutputName, b.infos[i].nodeOutputName);
    EXPECT_EQ(a.infos[i].min(), b.infos[i].min());
    EXPECT_EQ(a.infos[i].max(), b.infos[i].max());
    EXPECT_EQ(a.infos[i].histogram(), b.infos[i].histogram());
  }
}

TEST_F(OspreyDigitsTest, AMetTargetStopsAtOnceAndKeepsTheProfile) {
  const std::string tuned = dir_->path("met.yaml");
  // The quantized model already reaches 1.0 with the recorded profile, which is above the target
  // of 0.5, so no record is tuned.
  ProgramResult r =
      osprey({"-load-profile=" + profile_, "-target-accuracy=0.5"}, tuned);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Profile input = readProfile(profile_);
  // The whole report is compared, blank lines included. A block for a tuned record would make it
  // differ, and so would a run of a minute or more, through the total time.
  const std::vector<std::string> expected = {
      "",
      "Computing initial accuracy ... ",
      "Initial accuracy: 100.0000 % (FLOAT)",
      "Initial accuracy: 100.0000 % (QUANTIZED)",
      "Target  accuracy: 50.0000 % (QUANTIZED)",
      "Number of tensors: " + std::to_string(input.infos.size()),
      "",
      "Target accuracy achieved! Tuning is stopped ...",
      "",
      "Final accuracy: 100.0000 % (QUANTIZED)",
      "",
      "Total time: 0 hours 0 minutes",
      ""};
  EXPECT_EQ(reportLines(r.out), expected);
  // The tuned profile is written even when nothing was tuned, with the contents it was loaded
  // with.
  expectSameRecords(readProfile(tuned), input);
}

TEST_F(OspreyDigitsTest, TheGraphHashIsTheSameInEveryProgram) {
  const uint64_t hash = readProfile(profile_).hash;
  // If the hash were 0, the equality checks below could also pass for a program that recorded
  // none.
  EXPECT_NE(hash, 0u);
  // kestrel records it too, in a process of its own.
  const std::string recorded = dir_->path("kestrel.yaml");
  // One image is enough here: the hash is expected to depend on the graph and not on the images
  // that were run.
  std::vector<std::string> argv = {
      TARQ_KESTREL,       "-m",
      Digits::model(),    "-model-input=input",
      "-image-mode=0to1", "-dump-profile=" + recorded,
      Digits::image(0)};
  ProgramResult k = runProgram(argv, *dir_);
  ASSERT_EQ(k.exitCode, 0) << k.err;
  EXPECT_EQ(readProfile(recorded).hash, hash);
  // osprey writes it back, and kestrel quantizes with what osprey wrote.
  const std::string tuned = dir_->path("hash.yaml");
  ProgramResult o =
      osprey({"-load-profile=" + profile_, "-max-iter-per-node=1"}, tuned);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(readProfile(tuned).hash, hash);
  ProgramResult run = kestrel(tuned);
  // The exit code counts wrong labels, so 0 means that all ten images are classified correctly
  // with the profile osprey wrote.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

/// The average of a record by its own definition: the bin centres weighted
/// by their counts, in single precision.
float averageOf(const TensorProfilingParams &p) {
  // For [0, 8] with counts 1, 1, 0, 0 the width is 2 and the first centre 1, so the sum is 1 + 3 =
  // 4, the count 2 and the average 2. The steps keep to single precision because the ranges
  // derived from the result are compared with printed ones to four decimals.
  const float width = (p.max - p.min) / float(p.histogram.size());
  const float first = float(double(p.min) + double(width) * 0.5);
  float sum = 0, count = 0;
  for (size_t i = 0; i < p.histogram.size(); i++) {
    sum += (first + float(i) * width) * p.histogram[i];
    count += p.histogram[i];
  }
  return sum / count;
}

/// The r-th range tried for a record of \p p (asymmetric schema).
std::pair<float, float> iterate(const TensorProfilingParams &p, unsigned r) {
  // The average is taken once, from the range as recorded. Taking it again from a narrowed range
  // would stretch the same counts over other bins and give another centre.
  const double average = averageOf(p);
  float min = p.min, max = p.max;
  for (unsigned i = 0; i < r; i++) {
    // Each bound moves half way to the average. For [0, 8] around 2, r = 1 gives [1, 5] and r = 2
    // gives [1.5, 3.5]; r = 0 returns the range unchanged. Rounding to float on each turn matters,
    // since the next turn starts from the rounded bound.
    min = float(average - double(float(average) - min) * 0.5);
    max = float(average + double(max - float(average)) * 0.5);
  }
  return {min, max};
}

// The report prints percentages while the checks work with fractions: "90.0000" becomes 0.9.
double percent(const std::string &text) { return std::stod(text) / 100; }

TEST_F(OspreyDigitsTest, RangesFarTooWideAreNarrowedAndReported) {
  // Every range twenty times its width wider on each side.
  Profile wide = readProfile(profile_);
  for (NodeProfilingInfo &info : wide.infos) {
    TensorProfilingParams &p = info.tensorProfilingParams;
    // The width is saved before either bound moves; otherwise the second bound would be moved by a
    // multiple of the already widened range. A range [0, 1] becomes [-20, 21], 41 times as wide.
    // The counts stay, so the bins stretch with the range.
    const float width = p.max - p.min;
    p.min -= 20 * width;
    p.max += 20 * width;
  }
  const std::string widePath = dir_->path("wide.yaml");
  writeProfile(widePath, wide);
  const std::string tuned = dir_->path("narrowed.yaml");
  // No tuning options are given, so the defaults apply. The patterns below expect them to be a
  // target of 100 %, at most three iterations for a record, and the asymmetric schema that
  // iterate() follows.
  ProgramResult r = osprey({"-load-profile=" + widePath}, tuned);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The profile is read once, however many times the model is compiled.
  const std::vector<std::string> all = linesOf(r.out);
  EXPECT_EQ(std::count(all.begin(), all.end(), "Deserialize from " + widePath),
            1)
      << r.out;

  // The report, line by line.
  const std::vector<std::string> lines = reportLines(r.out);
  const size_t n = wide.infos.size();
  std::smatch m;
  size_t at = 0;
  // Matches one whole line of the report and moves on only if it fits. The captured groups land in
  // m, which the next call overwrites, so a number has to be read from m before another line is
  // matched.
  auto next = [&](const std::string &pattern) {
    EXPECT_LT(at, lines.size()) << "missing: " << pattern;
    // The bounds test comes first, so a report that is too short gives a failure message and not a
    // read past the end.
    const bool ok = at < lines.size() &&
                    std::regex_match(lines[at], m, std::regex(pattern));
    EXPECT_TRUE(ok) << "line " << at << ": "
                    << (at < lines.size() ? lines[at] : "")
                    << "\nexpected: " << pattern;
    at += ok;
    return ok;
  };
  // One capture group with exactly four decimals, so m[1] is the printed number wherever a pattern
  // contains it once.
  const std::string number = "(-?[0-9]+\\.[0-9]{4})";
  ASSERT_TRUE(next("") && next("Computing initial accuracy \\.\\.\\. "));
  ASSERT_TRUE(next("Initial accuracy: 100\\.0000 % \\(FLOAT\\)"));
  ASSERT_TRUE(next("Initial accuracy: " + number + " % \\(QUANTIZED\\)"));
  const double initial = percent(m[1]);
  // The premise of this test: if the widened ranges still gave full accuracy, the target would be
  // met at once and there would be no tuning to check.
  EXPECT_LT(initial, 1.0) << "the wide ranges cost no accuracy";
  ASSERT_TRUE(next("Target  accuracy: 100\\.0000 % \\(QUANTIZED\\)"));
  ASSERT_TRUE(next("Number of tensors: " + std::to_string(n)) && next(""));
  // Carried from record to record, because each record is tuned on top of the ranges already
  // chosen for those before it.
  double best = initial;
  for (size_t i = 0; i < n; i++) {
    const TensorProfilingParams &p = wide.infos[i].tensorProfilingParams;
    ASSERT_TRUE(
        next(strFormat("\\[%zu/%zu\\] Tuning quantization for "
                       "tensor \"%s\"",
                       i + 1, n, wide.infos[i].nodeOutputName.c_str())));
    // Starts from the best so far, so a record whose ranges bring no improvement must report the
    // accuracy it was given.
    double recordBest = best;
    for (unsigned iter = 1; at < lines.size(); iter++) {
      // Iteration lines are indented by two spaces, which tells them from the header of a record,
      // where the bracket comes first. The first line of another kind ends the loop, as tuning may
      // stop before the third iteration.
      if (!std::regex_match(lines[at], std::regex("  \\[.*"))) {
        break;
      }
      // Computed from the wide record and not from the previous line, so an error in one step
      // cannot hide in the next. A record still has its own loaded range when its turn comes.
      const auto range = iterate(p, iter);
      ASSERT_TRUE(next(strFormat("  \\[%u/3\\] Testing range = "
                                 "\\[%.4f, %.4f\\]",
                                 iter, range.first, range.second)));
      ASSERT_TRUE(next("  Accuracy = " + number + " %"));
      recordBest = std::max(recordBest, percent(m[1]));
    }
    // This line is optional: it is absent when a record uses up its iterations without a reason to
    // stop.
    if (std::regex_match(lines[at], std::regex("  Tuning .*"))) {
      ASSERT_TRUE(next("  Tuning (stopped|skipped) for this tensor: .*"));
    }
    ASSERT_TRUE(next("Best accuracy : " + number + " %"));
    // Four decimals of a percentage are steps of 1e-6 as a fraction, so the tolerance is one unit
    // of the last printed digit.
    EXPECT_NEAR(percent(m[1]), recordBest, 1e-6) << "record " << i;
    best = recordBest;
    ASSERT_TRUE(next("Iteration time: [0-9]+ seconds"));
    ASSERT_TRUE(next("Remaining time: [0-9]+ hours [0-9]+ minutes") &&
                next(""));
  }
  ASSERT_TRUE(next("") &&
              next("Final accuracy: " + number + " % \\(QUANTIZED\\)"));
  const double final = percent(m[1]);
  // The final accuracy is that of the model with all the chosen ranges together, which must equal
  // the best accuracy of the last record.
  EXPECT_NEAR(final, best, 1e-6);
  EXPECT_GE(final, initial);
  ASSERT_TRUE(next("") && next("Total time: [0-9]+ hours [0-9]+ minutes") &&
              next(""));
  // Nothing may follow the total time and its blank line.
  EXPECT_EQ(at, lines.size());

  // The tuned profile: the same records in the same order with the same
  // histograms, each range inside the wide one, and kestrel takes it.
  const Profile result = readProfile(tuned);
  EXPECT_EQ(result.hash, wide.hash);
  ASSERT_EQ(result.infos.size(), n);
  size_t narrowed = 0;
  for (size_t i = 0; i < n; i++) {
    const NodeProfilingInfo &a = result.infos[i], &b = wide.infos[i];
    EXPECT_EQ(a.nodeOutputName, b.nodeOutputName);
    EXPECT_EQ(a.histogram(), b.histogram());
    EXPECT_GE(a.min(), b.min());
    EXPECT_LE(a.max(), b.max());
    // Adds 1 for each record whose range became smaller. Records for which no narrower range
    // helped keep their width, so the test asks for at least one and not for all.
    narrowed += a.max() - a.min() < b.max() - b.min();
  }
  EXPECT_GT(narrowed, 0u);
  ProgramResult run = kestrel(tuned);
  EXPECT_EQ(run.err, "");
  // Turns accuracy into a number of wrong labels: a final accuracy of 0.9 over ten images allows
  // 1. The small addition keeps rounding in 1 - final from pushing the limit just below a whole
  // number.
  EXPECT_LE(double(run.exitCode), (1 - final) * Digits::numImages + 1e-9);
}

//===----------------------------------------------------------------------===//
// Bad command lines and data sets
//===----------------------------------------------------------------------===//

TEST_F(OspreyDigitsTest, EveryFaultIsOneErrorLineAndStatusOne) {
  ScratchDir &dir = *dir_;
  const std::string tuned = dir.path("bad-tuned.yaml");
  const std::string load = "-load-profile=" + profile_;
  const std::string images = Digits::images();
  // Writes a dataset file but keeps the normal image directory, so the entries in the text can
  // name the real digit images.
  auto list = [&](const std::string &name, const std::string &text) {
    Data data;
    data.file = dir.write(name, text);
    return data;
  };
  // Like list, but the entries are looked up in the scratch image directory, which holds the
  // unsuitable images written below.
  auto scratchList = [&](const std::string &name, const std::string &text) {
    Data data = list(name, text);
    data.path = dir.path("images");
    return data;
  };
  // Has to come before the two files that are written into it.
  llvm::sys::fs::create_directory(dir.path("images"));
  // Five pixels wide and one high, which gives the shape [1, 1, 1, 5] that the error message is
  // expected to name.
  writeGreyPng(dir, "images/wide.png", 5, 1, {0, 1, 2, 3, 4});
  dir.write("images/note.png", "not an image");
  // A valid profile with the hash of a different graph, so it can be read and is refused for the
  // mismatch alone.
  const std::string other = dir.path("relu.yaml");
  {
    // A profile recorded for another model.
    const std::string relu = writeReluModel(dir, "relu.onnx", {1, 1, 8, 8});
    ProgramResult r =
        runProgram({TARQ_HARRIER, "-m", relu, "-dump-profile=" + other,
                    "-input-dataset=x,rawbin,dir," + Digits::rawbinDir()},
                   dir);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  Profile none = readProfile(profile_);
  // Only the records are removed and the hash stays right, so the error must come from the missing
  // records and not from a hash mismatch.
  none.infos.clear();
  const std::string empty = dir.path("none.yaml");
  writeProfile(empty, none);
  Data twoOutputs;
  twoOutputs.model = writeReluModel(dir, "two.onnx", {1, 1, 8, 8}, {"y", "z"});
  Data missingDir;
  // The dataset file stays valid here, so the directory is the one thing wrong; missingFile is the
  // reverse.
  missingDir.path = dir.path("nodir");
  Data missingFile;
  missingFile.file = dir.path("gone.txt");

  const struct {
    const char *what;
    std::vector<std::string> args;
    Data data;
    std::string fragment;
    // Left empty by the rows that use the common output path. The row that sets it names a
    // directory that does not exist, and lowers the target to 0.5 so that the run goes straight on
    // to writing the profile.
    std::string tunedPath = "";
  } cases[] = {
      {"no profile",
       {},
       Data(),
       "Input profile not found. Use the -load-profile option!"},
      {"a profile without records",
       {"-load-profile=" + empty},
       Data(),
       "Input profile not found. Use the -load-profile option!"},
      {"a missing profile",
       {"-load-profile=" + dir.path("gone.yaml")},
       Data(),
       "Profile file \"" + dir.path("gone.yaml") + "\" does not exist!"},
      {"a profile of another model",
       {"-load-profile=" + other},
       Data(),
       "Graph hash mismatch!"},
      {"a missing dataset directory",
       {load},
       missingDir,
       "The dataset path '" + dir.path("nodir") + "' is not a directory!"},
      {"a missing dataset file",
       {load},
       missingFile,
       "Cannot open the dataset file '" + dir.path("gone.txt") + "'!"},
      {"an empty dataset", {load}, list("empty.txt", ""), "has no entries!"},
      {"a line without a label",
       {load},
       list("nolabel.txt", "img_00.png\n"),
       "Failed parsing the labeled dataset file"},
      {"a line with a word after the label",
       {load},
       list("words.txt", "img_00.png 2\nimg_01.png 0 zero\n"),
       "Line 2 holds more than a path and a label: 'zero'."},
      {"a target accuracy above 1",
       {load, "-target-accuracy=2"},
       Data(),
       "-target-accuracy=2: the accuracy must be a number between 0.0 and "
       "1.0"},
      {"a negative target accuracy",
       {load, "-target-accuracy=-1"},
       Data(),
       "-target-accuracy=-1: the accuracy must be a number between 0.0 and "
       "1.0"},
      {"an accuracy drop that is no number",
       {load, "-acc-drop-skip=nan"},
       Data(),
       "-acc-drop-skip=nan: the accuracy drop must be a number between 0.0 "
       "and 1.0"},
      {"a label beyond the outputs",
       {load},
       list("ten.txt", "img_00.png 2\nimg_01.png 10\n"),
       "The label 10 of the dataset entry '" + images +
           "/img_01.png' is not below the number of model outputs (10)!"},
      {"a missing image",
       {load},
       list("hole.txt", "img_99.png 1\n"),
       "Data path '" + images + "/img_99.png' does not exist!"},
      {"an image of another size",
       {load},
       scratchList("wide.txt", "wide.png 1\n"),
       "gives a float input of shape [1, 1, 1, 5]"},
      {"a file that is no image",
       {load},
       scratchList("note.txt", "note.png 1\n"),
       "note.png"},
      {"a tuned profile that cannot be written",
       {load, "-target-accuracy=0.5"},
       Data(),
       dir.path("nodir/t.yaml"),
       dir.path("nodir/t.yaml")},
      {"a bad option value",
       {load, "-target-accuracy=high"},
       Data(),
       "'high' value invalid"},
      {"a model with two outputs",
       {load},
       twoOutputs,
       "Model is expected to have only 1 output!"},
  };
  for (const auto &c : cases) {
    expectUserError(
        osprey(c.args, c.tunedPath.empty() ? tuned : c.tunedPath, c.data),
        c.fragment, c.what);
  }
  // Called directly because the osprey helper always passes a dataset file.
  expectUserError(runProgram({TARQ_OSPREY, "-m", Digits::model()}, dir),
                  "-dataset-file", "required options missing");
  // The runs above share this output path, so one check after the loop shows that none of them
  // left a tuned profile there.
  EXPECT_FALSE(llvm::sys::fs::exists(tuned));
  // kestrel refuses the other model's profile the same way.
  expectUserError(kestrel(other), "Graph hash mismatch!",
                  "kestrel with another model's profile");
}

} // namespace
