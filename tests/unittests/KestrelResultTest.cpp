// kestrel's result processing on output tensors made here: top-k
// selection, softmax, the printed lines, the mismatch count and its exit
// code, and the worker plan of the executor.

#include "Kestrel.h"

#include "tarq/Base/Float16.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <cmath>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// Parses a kestrel command line (the model path is never opened here).
void parseArgs(std::vector<std::string> args) {
  // The program name goes first because argv[0] is not read as an option; the caller's options
  // follow the model path.
  args.insert(args.begin(), {"kestrel", "-m", "net.onnx"});
  // The pointers refer to the characters of args itself, which is why the loop takes each string
  // by reference: a copy would be gone after its iteration. They stay valid only until this
  // function returns.
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  parseCommandLine(int(argv.size()), argv.data());
}

//===----------------------------------------------------------------------===//
// Top-k selection and softmax
//===----------------------------------------------------------------------===//

struct TopKCase {
  const char *why;
  std::vector<float> row;
  unsigned k;
  // Expected indices into row, best first, so both the choice and its order are checked.
  std::vector<uint64_t> labels;
};

// Each case is checked three ways: the chosen indices in order, the value paired with each index,
// and the agreement between smaller and larger k. For {0.5, 0.5, 0.9} the full ranking is 2, 0, 1,
// so k of 1 must give 2 and k of 2 must give 2, 0.
TEST(KestrelTopKTest, KeepsTheLargestValuesLargestFirst) {
  const TopKCase cases[] = {
      {"one best", {0.1f, 0.7f, 0.2f}, 1, {1}},
      {"equal values: the smaller index first", {0.5f, 0.5f, 0.1f}, 2, {0, 1}},
      {"a larger value pushes out the largest index", {0.5f, 0.5f, 0.9f}, 2,
       {2, 0}},
      {"equal values kept in index order", {0.5f, 0.9f, 0.5f, 0.5f}, 3,
       {1, 0, 2}},
      {"an equal value never displaces a kept one", {0.3f, 0.9f, 0.3f, 0.3f},
       2, {1, 0}},
      {"k above the labels keeps them all", {0.2f, 0.1f}, 5, {0, 1}},
      {"k of 0 keeps nothing", {0.2f, 0.1f}, 0, {}},
      {"NaN ranks last", {NAN, 0.1f, 0.2f}, 2, {2, 1}},
      {"negative values", {-3.f, -1.f, -2.f}, 3, {1, 2, 0}},
  };
  for (const TopKCase &c : cases) {
    TopKResult result = selectTopK(c.row, c.k);
    std::vector<uint64_t> labels;
    for (const auto &pair : result) {
      labels.push_back(pair.second);
      // NaN compares unequal even to itself, so a kept NaN passes only through the second half of
      // this condition.
      EXPECT_TRUE(pair.first == c.row[pair.second] ||
                  (std::isnan(pair.first) && std::isnan(c.row[pair.second])))
          << c.why;
    }
    EXPECT_EQ(labels, c.labels) << c.why;
    // A smaller k keeps the first pairs of a larger one: the first label
    // does not depend on -topk.
    const TopKResult all = selectTopK(c.row, unsigned(c.row.size()));
    // The full size is left out of the loop because the result for it is what the others are
    // compared with.
    for (unsigned k = 0; k < c.row.size(); k++) {
      const TopKResult some = selectTopK(c.row, k);
      // A fatal check: with fewer than k pairs, the loop below would read past the end of the
      // result.
      ASSERT_EQ(some.size(), k) << c.why;
      for (unsigned i = 0; i < k; i++) {
        EXPECT_EQ(some[i].second, all[i].second) << c.why << ", k " << k;
      }
    }
  }
}

TEST(KestrelSoftmaxTest, MatchesANaiveSoftmaxAndStaysFinite) {
  const std::vector<std::vector<float>> rows = {
      {0.f, 0.f},
      {1.f, 2.f, 3.f},
      {-5.f, 0.5f, 2.25f, 7.f},
      // exp(1000) is infinite in float: the naive form gives NaN here.
      {1000.f, 999.f, 0.f},
      {-1000.f, -1001.f},
  };
  for (const auto &input : rows) {
    // Starting from minus infinity lets a row of only negative values find its real maximum.
    double max = -INFINITY;
    for (float v : input) {
      max = std::max(max, double(v));
    }
    double sum = 0;
    for (float v : input) {
      // With the maximum subtracted, the largest exponent is 0, so the sum is at least 1 and
      // neither overflows nor becomes 0. For {-1000, -1001} it is 1 + exp(-1) = 1.3679, giving
      // about 0.7311 and 0.2689; without the shift both terms would underflow to 0, even in
      // double.
      sum += std::exp(double(v) - max);
    }
    // softmaxInPlace overwrites its argument, and the expected values below still need the input.
    std::vector<float> row = input;
    softmaxInPlace(row);
    for (size_t i = 0; i < row.size(); i++) {
      ASSERT_TRUE(std::isfinite(row[i]));
      EXPECT_NEAR(row[i], std::exp(double(input[i]) - max) / sum, 1e-6);
    }
  }
}

//===----------------------------------------------------------------------===//
// Result processing on a fake output
//===----------------------------------------------------------------------===//

class KestrelResultTest : public ::testing::Test {
protected:
  /// An output placeholder of \p kind and \p dims holding \p values.
  Placeholder *makeOutput(ElemKind kind, std::vector<dim_t> dims,
                          const std::vector<float> &values,
                          const std::string &name = "out") {
    Placeholder *PH = mod_.createPlaceholder(kind, dims, name, false);
    Tensor *T = bindings_.allocate(PH);
    // Values fill the tensor in storage order, row after row; there must not be more of them than
    // dims has elements.
    for (size_t i = 0; i < values.size(); i++) {
      // Kinds other than Float16Ty are written as float, so this helper suits just these two; a
      // test of another kind has to build its placeholder itself.
      if (kind == ElemKind::Float16Ty) {
        T->getHandle<float16>().raw(i) = float16(values[i]);
      } else {
        T->getHandle<float>().raw(i) = values[i];
      }
    }
    // The name is the key under which processOutputs gets the output; a second output of the same
    // name would replace the first entry.
    outputs_[name] = PH;
    return PH;
  }

  /// What processOutputs prints and returns for \p names.
  std::pair<std::string, int> process(std::vector<std::string> names) {
    ::testing::internal::CaptureStdout();
    int mismatches = processUncaptured(std::move(names));
    return {::testing::internal::GetCapturedStdout(), mismatches};
  }

  /// The same, printing to the standard output: a death test's child that
  /// exits inside a capture leaves the capture's file behind.
  int processUncaptured(std::vector<std::string> names) {
    // A new processor for each call, so no state of it carries over between calls.
    KestrelProcessResult processor;
    std::vector<std::vector<std::string>> lists = {std::move(names)};
    int mismatches = processor.processOutputs(outputs_, bindings_, lists);
    // llvm::outs() keeps its own buffer. Without this flush, the text could reach the standard
    // output after process() has ended its capture, and would be missing from the result.
    llvm::outs().flush();
    return mismatches;
  }

  // Declared before the bindings and the output map, which refer to its placeholders, and
  // therefore destroyed after them.
  Module mod_;
  PlaceholderBindings bindings_;
  llvm::StringMap<Placeholder *> outputs_;
};

// Row a ranks index 1 then 2, and its expected label 1 is among them. Row b ranks 0 then 1, so its
// expected label 2 is absent and makes the single mismatch.
TEST_F(KestrelResultTest, PrintsTopKLinesAndMismatchesAsTheFormatSays) {
  parseArgs({"-topk=2", "-expected-labels=1,2"});
  makeOutput(ElemKind::FloatTy, {2, 3}, {0.1f, 0.7f, 0.2f, 0.6f, 0.3f, 0.1f});
  auto [text, mismatches] = process({"a.png", "b.png"});
  EXPECT_EQ(text, " File: a.png\tLabel-K1: 1 (probability: 0.7000)\n"
                  "\t\t\t\t\t\tLabel-K2: 2 (probability: 0.2000)\n"
                  " File: b.png\tLabel-K1: 0 (probability: 0.6000)\n"
                  "\t\t\t\t\t\tLabel-K2: 1 (probability: 0.3000)\n"
                  " File: b.png doesn't match index: 2 in the top 2 pairs\n");
  EXPECT_EQ(mismatches, 1);
}

// The best index is 1 and the expected label is 2, so a k of 1 would not find it; with nothing
// selected, no mismatch is counted either.
TEST_F(KestrelResultTest, TopKZeroPrintsNothingAndMatchesNothing) {
  parseArgs({"-topk=0", "-expected-labels=2"});
  makeOutput(ElemKind::FloatTy, {1, 3}, {0.1f, 0.7f, 0.2f});
  auto [text, mismatches] = process({"a.png"});
  EXPECT_EQ(text, "");
  EXPECT_EQ(mismatches, 0);
}

TEST_F(KestrelResultTest, LabelOffsetIsSubtractedFromPrintedAndExpected) {
  parseArgs({"-label-offset=1", "-topk=2", "-expected-labels=1"});
  // The top two are indices 2 and 1, printed as 1 and 0. Index 0 has the smallest value on
  // purpose: once selected, it would have no valid label after the subtraction.
  makeOutput(ElemKind::FloatTy, {1, 3}, {0.05f, 0.15f, 0.8f});
  auto [text, mismatches] = process({"a.png"});
  EXPECT_EQ(text, " File: a.png\tLabel-K1: 1 (probability: 0.8000)\n"
                  "\t\t\t\t\t\tLabel-K2: 0 (probability: 0.1500)\n");
  EXPECT_EQ(mismatches, 0);
}

TEST_F(KestrelResultTest, LabelOffsetAboveAChosenLabelIsAnError) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Index 0 is among the top two: 0 - 1 would wrap to 2^64 - 1.
  parseArgs({"-label-offset=1", "-topk=2"});
  makeOutput(ElemKind::FloatTy, {1, 3}, {0.9f, 0.05f, 0.06f});
  // The statement runs in a child process, whose exit code and error output are matched. The
  // threadsafe style starts the test anew in that child, so the options and the output are set up
  // there again.
  EXPECT_EXIT(processUncaptured({"a.png"}), ::testing::ExitedWithCode(1),
              "ERROR: The label 0 of a.png is smaller than -label-offset=1");
}

TEST_F(KestrelResultTest, SoftmaxRewritesTheOutput) {
  parseArgs({"-compute-softmax", "-topk=2"});
  Placeholder *PH = makeOutput(ElemKind::FloatTy, {1, 2}, {0.f, 0.f});
  auto [text, mismatches] = process({"a.png"});
  EXPECT_EQ(text, " File: a.png\tLabel-K1: 0 (probability: 0.5000)\n"
                  "\t\t\t\t\t\tLabel-K2: 1 (probability: 0.5000)\n");
  // Reads the bound tensor again to show that the probabilities were written back, not only
  // printed. Exact comparison works because 1 / (1 + 1) has an exact float value.
  EXPECT_EQ(bindings_.get(PH)->getHandle<float>().raw(0), 0.5f);
}

// The trailing dimensions of 1 are skipped, leaving two rows of three. Without -topk, one line per
// input is expected. The values are multiples of 1/8, which float16 holds exactly, so the
// conversion doesn't change the printed digits.
TEST_F(KestrelResultTest, LabelsAreTheLastDimensionAboveOne) {
  parseArgs({"-expected-labels=2,0"});
  // (2, 3, 1, 1): three labels per input.
  makeOutput(ElemKind::Float16Ty, {2, 3, 1, 1},
             {0.f, 0.25f, 0.5f, 0.75f, 0.125f, 0.125f});
  auto [text, mismatches] = process({"a.png", "b.png"});
  EXPECT_EQ(text, " File: a.png\tLabel-K1: 2 (probability: 0.5000)\n"
                  " File: b.png\tLabel-K1: 0 (probability: 0.7500)\n");
  EXPECT_EQ(mismatches, 0);
}

TEST_F(KestrelResultTest, ProfilingDisablesProcessing) {
  parseArgs({"-dump-profile=p.yaml"});
  makeOutput(ElemKind::FloatTy, {1, 2}, {0.f, 1.f});
  auto [text, mismatches] = process({"a.png"});
  EXPECT_EQ(text, "");
  EXPECT_EQ(mismatches, 0);
}

using KestrelResultDeathTest = KestrelResultTest;

// Shares the fixture under a second name, as googletest runs suites ending in DeathTest before the
// others.
TEST_F(KestrelResultDeathTest, OutputsThatCannotBeReadAreErrors) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  parseArgs({});
  makeOutput(ElemKind::FloatTy, {1, 2}, {0.f, 1.f});
  EXPECT_EXIT(processUncaptured({"a.png", "b.png"}), ::testing::ExitedWithCode(1),
              "ERROR: The output out holds 1 rows for a batch of 2 inputs");
  // Leaves just the next output in the map, so the error under test can't come from the previous
  // one.
  outputs_.clear();
  // Both 2 and 3 exceed one after the batch dimension, so no single dimension can be taken as the
  // labels. The message is matched as a regular expression, hence the escaped brackets.
  makeOutput(ElemKind::FloatTy, {1, 2, 3}, {0, 1, 2, 3, 4, 5}, "grid");
  EXPECT_EXIT(processUncaptured({"a.png"}), ::testing::ExitedWithCode(1),
              "ERROR: The output grid of shape \\[1, 2, 3\\] has more than "
              "one dimension of labels");
  outputs_.clear();
  // Built by hand because makeOutput would write floats into an integer tensor. The elements are
  // not filled in: the kind alone must cause the error.
  Placeholder *PH = mod_.createPlaceholder(ElemKind::Int32ITy, {1, 2}, "ints",
                                           false);
  bindings_.allocate(PH);
  outputs_["ints"] = PH;
  EXPECT_EXIT(processUncaptured({"a.png"}), ::testing::ExitedWithCode(1),
              "ERROR: The output ints holds index32 values");
}

//===----------------------------------------------------------------------===//
// Exit code and worker plan
//===----------------------------------------------------------------------===//

TEST(KestrelExitCodeTest, MismatchesAreClampedTo255) {
  // An exit status keeps only the low 8 bits on POSIX systems, so 256 mismatches would look like
  // 0, a success, if they were not clamped.
  const std::pair<long, int> cases[] = {{0, 0},     {1, 1},     {10, 10},
                                        {255, 255}, {256, 255}, {100000, 255}};
  for (const auto &c : cases) {
    EXPECT_EQ(mismatchesToExitCode(c.first), c.second) << c.first;
  }
}

struct PlanCase {
  const char *why;
  std::vector<std::string> args;
  size_t inputs;
  unsigned threads;
  // Half-open input ranges, one per worker: {4, 8} covers inputs 4 to 7.
  std::vector<std::pair<size_t, size_t>> slices;
};

TEST(KestrelWorkerPlanTest, ThreadsAndSlicesFollowTheOptions) {
  // Six inputs in batches of two make three batches, so only three of the four requested threads
  // are used. Ten inputs on three threads are cut into slices of 10 / 3 rounded up, which is 4,
  // and the last worker gets the remaining 2.
  const PlanCase cases[] = {
      {"defaults: one worker", {}, 3, 1, {{0, 3}}},
      {"three batches of two",
       {"-minibatch-threads=4", "-minibatch=2"},
       6,
       3,
       {{0, 2}, {2, 4}, {4, 6}}},
      {"ten inputs on three threads",
       {"-minibatch-threads=3"},
       10,
       3,
       {{0, 4}, {4, 8}, {8, 10}}},
      {"no mini-batches: one thread", {"-minibatch-threads=2", "-minibatch=0"},
       5, 1, {{0, 5}}},
      {"profiling: one thread",
       {"-minibatch-threads=4", "-dump-profile=p.yaml"},
       4,
       1,
       {{0, 4}}},
      {"every device runs everything",
       {"-minibatch-threads=2", "-run-all-inputs-on-all-devices"},
       3,
       2,
       {{0, 3}, {0, 3}}},
      {"no inputs in mini-batch mode: no worker",
       {"-minibatch-threads=2"},
       0,
       0,
       {}},
  };
  for (const PlanCase &c : cases) {
    // Each case relies on parsing to drop the options of the one before: a -dump-profile left over
    // from the profiling case would hold the next one to a single thread.
    parseArgs(c.args);
    WorkerPlan plan = planWorkers(c.inputs);
    EXPECT_EQ(plan.numThreads, c.threads) << c.why;
    EXPECT_EQ(plan.slices, c.slices) << c.why;
  }
}

} // namespace
