// kestrel run as a program: its output line by line, its exit codes, and
// one clear error line for every kind of bad input. Most cases run the
// driver that links the runtime's test backend, on Relu models whose
// output is the input itself, so every probability is a pixel value.

#include "KestrelTestSupport.h"
#include "NumpyTestFiles.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// The lines of \p text that report an error.
std::vector<std::string> errorLines(const std::string &text) {
  // The prefix has to stand at the start of a line, so a message that merely contains the word
  // further on is not counted.
  std::vector<std::string> found;
  for (const std::string &line : linesOf(text)) {
    if (llvm::StringRef(line).startswith("ERROR: ")) {
      found.push_back(line);
    }
  }
  return found;
}

/// The result line of one input: " File: <name>\tLabel-K1: <label>
/// (probability: <p>)".
std::string topLine(const std::string &name, unsigned label, double p) {
  // The probability is rounded to four decimals, as in the expected text: 40 / 255 = 0.15686
  // becomes 0.1569. Values here lie between 0 and 1, so 32 bytes are ample.
  char prob[32];
  std::snprintf(prob, sizeof(prob), "%0.4f", p);
  return " File: " + name + "\tLabel-K1: " + std::to_string(label) +
         " (probability: " + prob + ")";
}

/// Five grey 1x5 images and the label and value kestrel must report for
/// each under -image-mode=0to1 (the brightest pixel, its byte / 255).
struct Digit {
  std::vector<uint8_t> pixels;
  // Index of the brightest pixel. It has to be kept in step with the pixels by hand, as the tests
  // use it to look up the expected probability.
  unsigned label;
};
// Tests refer to these by position, and pngs_[i] and npys_[i] hold the same pixels as images[i].
// In the third row the brightest pixel is 40 at index 3, so the expected line shows label 3 with
// 40 / 255 = 0.1569. That row also has two equal pixels, which a top-k test below relies on.
const Digit images[] = {
    {{0, 51, 204, 102, 255}, 4},
    {{255, 0, 0, 0, 10}, 0},
    {{10, 20, 30, 40, 20}, 3},
    {{0, 200, 100, 50, 25}, 1},
};

// GoogleTest builds a new fixture for each test, so the model and the images are written afresh
// and a test may overwrite or replace them.
class KestrelCommandLineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The input shape {1, 1, 1, 5} matches the images, which are 5 pixels wide, 1 high and have
    // one channel.
    model_ = writeReluModel(dir_, "relu.onnx", {1, 1, 1, 5});
    for (size_t i = 0; i < std::size(images); i++) {
      pngs_.push_back(writeGreyPng(dir_, "img" + std::to_string(i) + ".png", 5,
                                   1, images[i].pixels));
      // The same pixels again as raw bytes under an unsigned 8-bit NumPy header, so the PNG and
      // the NumPy runs share one table of expected results.
      std::string bytes(images[i].pixels.begin(), images[i].pixels.end());
      npys_.push_back(dir_.write("img" + std::to_string(i) + ".npy",
                                 npyFile("|u1", "(1, 1, 1, 5)", bytes)));
    }
  }

  /// The driver with the model, the test backend and \p args.
  ProgramResult kestrel(const std::vector<std::string> &args,
                        const std::string &stdinText = "") {
    // The fixed options come first and the test's arguments after them, in the order given; that
    // order is also the order in which the image names reach the program.
    std::vector<std::string> argv = {TARQ_KESTREL_TEST_DRIVER, "-m", model_,
                                     "-backend=Test", "-model-input=x"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, dir_, stdinText);
  }

  std::string header(unsigned threads = 1) const {
    // The first line names the model's directory and not the file: for /tmp/x/relu.onnx it is
    // "Model: /tmp/x". Comparisons with header() check that nothing else is printed ahead of the
    // results.
    return "Model: " + model_.substr(0, model_.rfind('/')) + "\nRunning " +
           std::to_string(threads) + " thread(s).\n";
  }

  ScratchDir dir_;
  std::string model_;
  std::vector<std::string> pngs_;
  std::vector<std::string> npys_;
};

//===----------------------------------------------------------------------===//
// Classification output
//===----------------------------------------------------------------------===//

struct BatchCase {
  // Shown by PrintTo and in failure messages; it has no effect on the run.
  const char *what;
  std::vector<std::string> options;
  // Chooses the NumPy copies over the PNG files; the expected labels and values stay the same.
  bool numpy;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// BatchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.what; }

class KestrelBatchTest : public KestrelCommandLineTest,
                         public ::testing::WithParamInterface<BatchCase> {};

// The expected text is built the same way for all parameters: how the inputs are split into
// batches, loaded or stored must not change a single character of the output or its order.
TEST_P(KestrelBatchTest, PrintsEveryInputsTopLabelInOrder) {
  const BatchCase &c = GetParam();
  const auto &files = c.numpy ? npys_ : pngs_;
  std::vector<std::string> args = c.options;
  args.push_back("-image-mode=0to1");
  args.insert(args.end(), files.begin(), files.end());
  ProgramResult r = kestrel(args);
  std::string expected = header();
  for (size_t i = 0; i < files.size(); i++) {
    const Digit &d = images[i];
    // The double division repeats what 0to1 does to a byte: 204 becomes 0.8, and topLine rounds to
    // four decimals.
    expected += topLine(files[i], d.label, d.pixels[d.label] / 255.0) + "\n";
  }
  EXPECT_EQ(r.out, expected) << c.what << "\n" << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// There are 4 images, so the mini-batch sizes 1, 2 and 4 all divide their number, as the program
// demands; a size that does not is covered among the bad inputs. Size 0 puts all of them in one
// batch.
INSTANTIATE_TEST_SUITE_P(
    Batches, KestrelBatchTest,
    ::testing::Values(BatchCase{"png, batch 1", {}, false},
                      BatchCase{"png, mini-batches of 2", {"-minibatch=2"},
                                false},
                      BatchCase{"png, one batch of all", {"-minibatch=0"},
                                false},
                      BatchCase{"png, all preloaded",
                                {"-minibatch=2", "-preload-all-images"}, false},
                      BatchCase{"png, two threads that cannot run apart",
                                {"-minibatch=0", "-minibatch-threads=1"},
                                false},
                      BatchCase{"png, a pool size without a benchmark",
                                {"-pool-size=0"}, false},
                      BatchCase{"numpy, batch 1", {}, true},
                      BatchCase{"numpy, mini-batches of 4", {"-minibatch=4"},
                                true}));

// Lines after the first carry no file name. Pixel 2 of this image is 204, and 204 / 255 gives the
// 0.8000.
TEST_F(KestrelCommandLineTest, TopTwoLinesContinueWithSixTabs) {
  ProgramResult r = kestrel({"-image-mode=0to1", "-topk=2", pngs_[0]});
  EXPECT_EQ(r.out, header() + " File: " + pngs_[0] +
                       "\tLabel-K1: 4 (probability: 1.0000)\n"
                       "\t\t\t\t\t\tLabel-K2: 2 (probability: 0.8000)\n");
  EXPECT_EQ(r.exitCode, 0);
}

// The model has 5 labels, so asking for 7 must give 5 lines and no failure. Pixels 1 and 4 are
// both 20 (0.0784), and the expected order puts the lower label first, which fixes how ties are
// broken.
TEST_F(KestrelCommandLineTest, TopKLargerThanTheLabelsPrintsEveryLabel) {
  ProgramResult r = kestrel({"-image-mode=0to1", "-topk=7", pngs_[2]});
  EXPECT_EQ(r.out, header() + " File: " + pngs_[2] +
                       "\tLabel-K1: 3 (probability: 0.1569)\n"
                       "\t\t\t\t\t\tLabel-K2: 2 (probability: 0.1176)\n"
                       "\t\t\t\t\t\tLabel-K3: 1 (probability: 0.0784)\n"
                       "\t\t\t\t\t\tLabel-K4: 4 (probability: 0.0784)\n"
                       "\t\t\t\t\t\tLabel-K5: 0 (probability: 0.0392)\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(KestrelCommandLineTest, SoftmaxOfLargeValuesIsFinite) {
  // Values 0 to 255: exp(255) overflows a float, so softmax must shift by
  // the row maximum. Expected values computed here in double.
  const auto &px = images[0].pixels;
  double sum = 0;
  // Subtracting the maximum, 255, leaves exponents of 0 and below, so the sum stays close to 1 and
  // cannot overflow.
  for (uint8_t p : px) {
    sum += std::exp(double(p) - 255.0);
  }
  char second[32];
  // exp(-51) is around 7e-23, so the second line is expected to read 0.0000. An overflow would
  // show up as nan or inf in its place.
  std::snprintf(second, sizeof(second), "%0.4f",
                std::exp(204.0 - 255.0) / sum);
  ProgramResult r = kestrel(
      {"-image-mode=0to255", "-compute-softmax", "-topk=2", pngs_[0]});
  EXPECT_EQ(r.out, header() + " File: " + pngs_[0] +
                       "\tLabel-K1: 4 (probability: 1.0000)\n"
                       "\t\t\t\t\t\tLabel-K2: 2 (probability: " + second +
                       ")\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(KestrelCommandLineTest, SoftmaxOfSmallValuesMatchesANaiveSoftmax) {
  const auto &px = images[2].pixels;
  double sum = 0;
  for (uint8_t p : px) {
    // The values are at most 40 / 255, so no shift is needed. The terms add up to about 5.498 and
    // the largest is about 1.170, which makes the expected probability 0.2128.
    sum += std::exp(p / 255.0);
  }
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-compute-softmax", pngs_[2]});
  EXPECT_EQ(r.out, header() + topLine(pngs_[2], 3,
                                      std::exp(40 / 255.0) / sum) + "\n");
}

TEST_F(KestrelCommandLineTest, LabelOffsetShiftsPrintedAndExpectedLabels) {
  // The offset is subtracted from the label: 4 prints as 3 and 1 prints as 0. The expected labels
  // are given in shifted form, and exit code 0 shows that they are compared after the shift.
  ProgramResult r = kestrel({"-image-mode=0to1", "-label-offset=1",
                             "-expected-labels=3,0", pngs_[0], pngs_[3]});
  EXPECT_EQ(r.out, header() + topLine(pngs_[0], 3, 1.0) + "\n" +
                       topLine(pngs_[3], 0, 200 / 255.0) + "\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(KestrelCommandLineTest, ExitCodeCountsMismatches) {
  // Expected: 4 (right), 1 (wrong: 0), 3 (right), 2 (wrong: 1).
  ProgramResult r = kestrel({"-image-mode=0to1", "-minibatch=2",
                             "-expected-labels=4,1,3,2", pngs_[0], pngs_[1],
                             pngs_[2], pngs_[3]});
  EXPECT_EQ(r.out, header() + topLine(pngs_[0], 4, 1.0) + "\n" +
                       topLine(pngs_[1], 0, 1.0) + "\n" + " File: " +
                       pngs_[1] + " doesn't match index: 1 in the top 1 "
                                  "pairs\n" +
                       topLine(pngs_[2], 3, 40 / 255.0) + "\n" +
                       topLine(pngs_[3], 1, 200 / 255.0) + "\n" + " File: " +
                       pngs_[3] + " doesn't match index: 2 in the top 1 "
                                  "pairs\n");
  EXPECT_EQ(r.exitCode, 2);
}

TEST_F(KestrelCommandLineTest, ManyMismatchesStayAFailure) {
  // 256 mismatches would read as 0 in the low 8 bits of the exit code.
  std::vector<std::string> args = {"-image-mode=0to1", "-minibatch=0"};
  // Image 0 has label 4, so expecting 0 for all of its 256 copies makes each of them a mismatch.
  // The exit code then has to stop at 255.
  std::string labels = "-expected-labels=";
  for (int i = 0; i < 256; i++) {
    args.push_back(pngs_[0]);
    // The comma goes before every label but the first, so the list has no empty entry.
    labels += i ? ",0" : "0";
  }
  args.push_back(labels);
  ProgramResult r = kestrel(args);
  EXPECT_EQ(r.exitCode, 255) << r.err;
}

TEST_F(KestrelCommandLineTest, ExpectedLabelsMustNameEveryInput) {
  // One label for two files is an error of the call, reported on standard error, and not a
  // mismatch to be counted.
  ProgramResult r = kestrel(
      {"-image-mode=0to1", "-expected-labels=4", pngs_[0], pngs_[1]});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Number of matching indices: 1 doesn't match the "
                       "number of files: 2"),
            std::string::npos)
      << r.err;
}

TEST_F(KestrelCommandLineTest, WorkerThreadsShareTheInputs) {
  // Three workers share four mini-batches of one image. Image 3 has label 1 but 0 is expected,
  // which gives the single mismatch line and exit code 1.
  ProgramResult r = kestrel({"-image-mode=0to1", "-minibatch=1",
                             "-minibatch-threads=3", "-expected-labels=4,0,3,0",
                             pngs_[0], pngs_[1], pngs_[2], pngs_[3]});
  std::vector<std::string> lines = linesOf(r.out);
  // Must be an ASSERT: the lines below index lines[1] and start copying at the third line.
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", header(3));
  std::vector<std::string> results(lines.begin() + 2, lines.end());
  // Workers finish in no fixed order, so both sides are sorted and compared as collections. The
  // two header lines are checked by position, since they have to come before any result.
  std::sort(results.begin(), results.end());
  std::vector<std::string> expected = {
      topLine(pngs_[0], 4, 1.0),
      topLine(pngs_[1], 0, 1.0),
      topLine(pngs_[2], 3, 40 / 255.0),
      topLine(pngs_[3], 1, 200 / 255.0),
      " File: " + pngs_[3] + " doesn't match index: 0 in the top 1 pairs"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(results, expected);
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(KestrelCommandLineTest, EveryDeviceRunsEveryInput) {
  // One image on two devices has to give its line twice. The two lines are equal, so the order of
  // the workers does not matter and the output can be compared exactly.
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-run-all-inputs-on-all-devices",
               "-num-devices=2", pngs_[0]});
  const std::string line = topLine(pngs_[0], 4, 1.0);
  // Spelled out because the notice stands between the two lines that header() returns as one
  // piece.
  EXPECT_EQ(r.out, "Model: " + model_.substr(0, model_.rfind('/')) +
                       "\nSetting minibatch-threads to match num-devices (2) "
                       "as required by run-all-inputs-on-all-devices\n"
                       "Running 2 thread(s).\n" +
                       line + "\n" + line + "\n")
      << r.err;
}

TEST_F(KestrelCommandLineTest, StreamedNamesRunLineByLine) {
  // Without -minibatch the default size of 1 gives way to the lines.
  for (std::string miniBatch : {"-minibatch=0", ""}) {
    std::vector<std::string> args = {"-image-mode=0to1", "-"};
    if (!miniBatch.empty()) {
      args.push_back(miniBatch);
    }
    ProgramResult r =
        kestrel(args, "  " + pngs_[0] + "   " + pngs_[1] + " \n" + pngs_[2] +
                          " " + pngs_[3] + "\n\n");
    const std::string prompt = "Enter image filenames to classify: ";
    // One prompt comes before each line of names and one more after the last. The results of a
    // line appear before the next prompt, so a line is run before the following one is asked for.
    EXPECT_EQ(r.out, header() + prompt + topLine(pngs_[0], 4, 1.0) + "\n" +
                         topLine(pngs_[1], 0, 1.0) + "\n" + prompt +
                         topLine(pngs_[2], 3, 40 / 255.0) + "\n" +
                         topLine(pngs_[3], 1, 200 / 255.0) + "\n" + prompt)
        << miniBatch;
    EXPECT_EQ(r.exitCode, 0) << miniBatch << "\n" << r.err;
  }
}

TEST_F(KestrelCommandLineTest, RepeatedBatchRunsTheFirstMiniBatchAgain) {
  // The first two images are run three times and the last two not at all, so the output holds 6
  // result lines and not 12.
  ProgramResult r = kestrel({"-image-mode=0to1", "-minibatch=2",
                             "-repeat-single-batch-count=3", pngs_[0],
                             pngs_[1], pngs_[2], pngs_[3]});
  std::string once =
      topLine(pngs_[0], 4, 1.0) + "\n" + topLine(pngs_[1], 0, 1.0) + "\n";
  EXPECT_EQ(r.out, header() + once + once + once);
}

TEST_F(KestrelCommandLineTest, InputListFilesAndDirectoriesFeedTheModel) {
  // The empty line between the two names must be skipped, and the last name has no newline after
  // it. Results follow the order of the list, image 1 before image 0.
  std::string list = dir_.write("list.txt", pngs_[1] + "\n\n" + pngs_[0]);
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-input-image-list-file=" + list});
  EXPECT_EQ(r.out, header() + topLine(pngs_[1], 0, 1.0) + "\n" +
                       topLine(pngs_[0], 4, 1.0) + "\n");

  // A directory of its own, because dir_ also holds the model and the NumPy files.
  ScratchDir imageDir;
  // b.png is written before a.png, yet a.png is expected first: the results follow the names and
  // not the order of creation.
  writeGreyPng(imageDir, "b.png", 5, 1, images[3].pixels);
  writeGreyPng(imageDir, "a.png", 5, 1, images[2].pixels);
  ProgramResult d = kestrel(
      {"-image-mode=0to1", "-input-image-dir=" + imageDir.path("")});
  EXPECT_EQ(d.out, header() + topLine(imageDir.path("a.png"), 3, 40 / 255.0) +
                       "\n" + topLine(imageDir.path("b.png"), 1, 200 / 255.0) +
                       "\n")
      << d.err;
}

TEST_F(KestrelCommandLineTest, SeveralOutputsNeedAName) {
  // Both outputs come from the same small model, so once one is selected the result line is the
  // usual one.
  std::string two = writeReluModel(dir_, "two.onnx", {1, 1, 1, 5}, {"y", "z"});
  std::vector<std::string> base = {TARQ_KESTREL_TEST_DRIVER,
                                   "-m",
                                   two,
                                   "-backend=Test",
                                   "-model-input=x",
                                   "-image-mode=0to1"};
  // Takes its own copy of the options for each run and bypasses kestrel(), which would put the
  // fixture's one-output model on the command line.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProgram(argv, dir_);
  };
  ProgramResult none = run({pngs_[0], pngs_[1]});
  // A warning replaces the result lines altogether; with two outputs the program must not pick one
  // by itself.
  EXPECT_EQ(none.out, header() +
                          "WARNING: Multiple outputs found and none is "
                          "selected. Any postprocessing will be DISABLED!\n"
                          "Use '-output-name' to select output for "
                          "postprocessing\n");
  ProgramResult wrong = run({"-output-name=w", pngs_[0]});
  EXPECT_EQ(wrong.out, header() + "WARNING: Name specified not found in "
                                  "outputs. Any postprocessing will be "
                                  "DISABLED: w\n");
  ProgramResult named = run({"-output-name=z", pngs_[0]});
  EXPECT_EQ(named.out, header() + topLine(pngs_[0], 4, 1.0) + "\n");
}

//===----------------------------------------------------------------------===//
// Benchmark and timing
//===----------------------------------------------------------------------===//

TEST_F(KestrelCommandLineTest, BenchmarkPrintsItsTwoTimingLines) {
  // 4 iterations in mini-batches of 2 make 2 requests, and 2 warm-up runs come on top. Excluding
  // one of them leaves a warm-up to count, since excluding all is refused.
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-iterations=4", "-minibatch=2",
               "-warmup=2", "-excluded-first-warmup-runs=1", "-time",
               pngs_[0], pngs_[1]});
  std::vector<std::string> lines = linesOf(r.out);
  // Two header lines and two timing lines: a benchmark run prints no labels.
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", header());
  EXPECT_TRUE(llvm::StringRef(lines[2]).startswith(
      "Average wall time per item (s): "))
      << lines[2];
  EXPECT_TRUE(
      llvm::StringRef(lines[3]).startswith("            Best wall time (s): "))
      << lines[3];
  // LLVM's timer report names both timers.
  EXPECT_NE(r.err.find("First inference runs"), std::string::npos) << r.err;
  // LLVM writes its timer report to standard error, which is why these two names are looked for
  // there.
  EXPECT_NE(r.err.find("Rest of the inference runs"), std::string::npos);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(KestrelCommandLineTest, BenchmarkTracesEveryRunButTheWarmUps) {
  // requests = iterations / minibatch, pool = min(pool-size, requests); the
  // first "warmup" runs of each context are not traced. Contexts take runs
  // as they finish, so only a pool of one fixes how many each makes.
  struct Case {
    std::vector<std::string> options;
    // How many copies of image 0 are passed: 10 for the mini-batch of 10, and 1 where -minibatch=0
    // takes whatever there is.
    size_t inputs;
    // Lower and upper bound of the traced runs. They are equal where the number is fixed. With 10
    // contexts the 20 warm-up runs may or may not be traced, depending on which context takes
    // them, hence 10 to 30.
    size_t minTraced;
    size_t maxTraced;
  } cases[] = {
      {{"-iterations=100", "-minibatch=10", "-pool-size=1", "-warmup=2"},
       10, 10, 10},
      {{"-iterations=100", "-minibatch=0", "-warmup=3"}, 1, 1, 1},
      // 10 requests and 10 contexts of 2 warm-up runs each: 30 runs.
      {{"-iterations=100", "-minibatch=10", "-pool-size=10", "-warmup=2"},
       10, 10, 30},
  };
  for (const Case &c : cases) {
    const std::string trace = dir_.path("bench.json");
    // The cases share one file name. Removing the old file keeps a run that writes no trace from
    // being judged by the trace of the case before it.
    std::remove(trace.c_str());
    std::vector<std::string> args = c.options;
    args.push_back("-image-mode=0to1");
    args.push_back("-trace-path=" + trace);
    for (size_t i = 0; i < c.inputs; i++) {
      args.push_back(pngs_[0]);
    }
    ProgramResult r = kestrel(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = readBytes(trace);
    size_t runs = 0;
    // Counts the occurrences of the event's name in the raw text, without parsing the JSON.
    for (size_t pos = text.find("inference_e2e"); pos != std::string::npos;
         pos = text.find("inference_e2e", pos + 1)) {
      runs++;
    }
    EXPECT_GE(runs, c.minTraced) << c.options[0] << " " << c.options[1];
    EXPECT_LE(runs, c.maxTraced) << c.options[0] << " " << c.options[1];
  }
}

//===----------------------------------------------------------------------===//
// Models that read only once
//===----------------------------------------------------------------------===//

/// Writes \p bytes once into the FIFO \p path as soon as a reader opens
/// it, and nothing to a later reader.
class FifoWriter {
public:
  // The thread takes copies of the path and the bytes, so the caller's strings need not outlive
  // the constructor. It also reads done_, which is why that member is declared ahead of thread_.
  FifoWriter(const std::string &path, const std::string &bytes)
      : thread_([this, path, bytes] {
          int fd = -1;
          // An open for writing that does not wait succeeds once a reader
          // opened.
          while (fd < 0 && !done_) {
            // With O_NONBLOCK an open for writing fails at once while no reader has the FIFO open.
            // A plain open would block there, and the destructor could not stop it if the program
            // never came to read.
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
              // Waits a millisecond between tries, so the loop does not keep a processor busy.
              usleep(1000);
            }
          }
          if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            // The flags were cleared just before, so this write waits for the reader when the FIFO
            // is full. Still non-blocking, it could stop after a part of a model larger than the
            // FIFO's buffer.
            if (::write(fd, bytes.data(), bytes.size()) !=
                ssize_t(bytes.size())) {
              ADD_FAILURE() << "cannot write the FIFO " << path;
            }
            ::close(fd);
          }
        }) {}
  ~FifoWriter() {
    // Ends the wait for a reader that never came. The join has to follow, since destroying a
    // thread that is still joinable terminates the process.
    done_ = true;
    thread_.join();
  }

private:
  // Declared before thread_ because members are initialized in this order, and the thread reads
  // the flag as soon as it runs.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// Starts \p argv with \p stdinFd as its standard input (/dev/null for
/// -1) and its output into the files ".stdout" and ".stderr" of \p dir.
pid_t startProgram(const std::vector<std::string> &argv, const ScratchDir &dir,
                   int stdinFd) {
  // The actions run in the child in the order they are added here, before the program starts; the
  // test's own descriptors stay as they are.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    // The copy at descriptor 0 stays open across the exec even when the original is marked
    // close-on-exec, as the pipe's ends below are.
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // finishStarted reads the output back from these same two names, so they have to change
  // together. O_TRUNC drops what an earlier run in the directory left.
  posix_spawn_file_actions_addopen(&actions, 1, dir.path(".stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.path(".stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    // posix_spawn wants char pointers that are not const. The pointers go into the strings of
    // argv, which live until the call returns.
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  // The argument array has to end in a null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number directly. args[0] is used as a path and is not searched
  // for in PATH.
  const int rc =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  // The -1 tells finishStarted that there is nothing to wait for.
  return rc == 0 ? pid : -1;
}

/// Waits a minute at most for \p pid, started by startProgram in \p dir.
ProgramResult finishStarted(pid_t pid, const ScratchDir &dir) {
  // The failed start was already reported by startProgram; the default result just lets the test
  // go on to its own checks.
  if (pid < 0) {
    return ProgramResult();
  }
  // The limit turns a program that hangs on its second open of a FIFO into a test failure, where
  // waiting without one would block the whole test run.
  return finishProgram(pid, dir.path(".stdout"), dir.path(".stderr"), 60);
}

TEST_F(KestrelCommandLineTest, ModelsThatReadOnceAreReadOnce) {
  // kestrel reads the model for its inputs and each worker loads it: a
  // pipe was empty for the load ("not a readable ONNX model"), and a FIFO
  // held the second open for ever.
  const std::string model = readBytes(model_);
  struct Case {
    const char *what;
    // True for a FIFO given by its path, false for a pipe at standard input.
    bool fifo;
    std::vector<std::string> args;
    // Result lines that must occur, in any order, because two workers may finish either way round.
    std::vector<std::string> lines;
  } cases[] = {
      {"a pipe as /dev/stdin", false, {pngs_[0]}, {topLine(pngs_[0], 4, 1.0)}},
      {"a FIFO", true, {pngs_[0]}, {topLine(pngs_[0], 4, 1.0)}},
      {"a FIFO that two workers load",
       true,
       {"-minibatch-threads=2", pngs_[0], pngs_[1]},
       {topLine(pngs_[0], 4, 1.0), topLine(pngs_[1], 0, 1.0)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fifo = dir_.path("model.fifo");
    // mkfifo fails when the path exists, and the FIFO of the case before is still there.
    std::remove(fifo.c_str());
    std::vector<std::string> argv = {
        TARQ_KESTREL_TEST_DRIVER, "-m", c.fifo ? fifo : "/dev/stdin",
        "-backend=Test", "-model-input=x", "-image-mode=0to1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // The writer has to exist before the program starts and live until it ended. It is destroyed
      // at the end of this block, after finishStarted returned, and then joins its thread.
      FifoWriter writer(fifo, model);
      r = finishStarted(startProgram(argv, dir_, -1), dir_);
    } else {
      int fds[2];
      // Close-on-exec keeps the child from inheriting the pipe's two original ends. If it held the
      // write end itself, its read of the model would never come to an end of file.
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const pid_t pid = startProgram(argv, dir_, fds[0]);
      ::close(fds[0]);
      // The model fits the pipe's buffer; a program that ended before
      // reading it makes the write fail, not the test.
      auto *oldHandler = std::signal(SIGPIPE, SIG_IGN);
      // The test's own copy of the read end is closed by now, so when the program is gone this
      // write returns an error and cannot block. SIGPIPE is ignored meanwhile, since its default
      // action would kill the test.
      EXPECT_EQ(::write(fds[1], model.data(), model.size()),
                ssize_t(model.size()));
      ::close(fds[1]);
      // Puts back the previous handler, as the setting holds for the whole test process.
      std::signal(SIGPIPE, oldHandler);
      r = finishStarted(pid, dir_);
    }
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string &line : c.lines) {
      // Looks for a full line, newline included, so a longer line that merely begins the same way
      // does not count.
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos)
          << line << "\n" << r.out << r.err;
    }
  }
}

/// A model of y = x + x of exactly \p size bytes (its graph's name fills
/// it up), so that it can be written over a Relu model in place.
std::string writeDoublingModel(const ScratchDir &dir, const std::string &name,
                               size_t size) {
  // Each try makes the graph's name one letter longer, so the serialized size rises in small steps
  // from the smallest model. At most 63 letters are tried; a size outside that reach is reported
  // as a failure below.
  for (size_t length = 0; length < 64; length++) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto *graph = model.mutable_graph();
    graph->set_name(std::string(length, 'd'));
    onnx::NodeProto *node = graph->add_node();
    node->set_op_type("Add");
    // Naming x as both inputs makes the output twice the pixel value, which no Relu model returns
    // for a non-zero pixel. That makes it visible which of the two models ran.
    node->add_input("x");
    node->add_input("x");
    node->add_output("y");
    addFloatValue(graph->mutable_output(), "y", {1, 1, 1, 5});
    addFloatValue(graph->mutable_input(), "x", {1, 1, 1, 5});
    const std::string bytes = model.SerializeAsString();
    // The size has to match to the byte: a rewrite of another length could be noticed by the
    // length alone, and the test would then prove less.
    if (bytes.size() == size) {
      return dir.write(name, bytes);
    }
  }
  ADD_FAILURE() << "no doubling model of " << size << " bytes";
  return "";
}

TEST_F(KestrelCommandLineTest, OneRunReadsOneModel) {
  // Each worker loaded the model by its path: a model renamed over it after
  // the run's first read gave the workers the new model, and one rewritten
  // in place too, with exit 0. The run reads the file it opened first, and
  // refuses it when it changed.
  const size_t size = readBytes(model_).size();
  struct Case {
    const char *what;
    const char *how;
    // True where the run must end in an error, false where it must finish with the results of the
    // first model.
    bool refused;
  } cases[] = {
      {"another model renamed over the path", "rename", false},
      {"the model rewritten in place", "rewrite", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The case before replaced or overwrote the file at this path, so the Relu model is written
    // again.
    model_ = writeReluModel(dir_, "relu.onnx", {1, 1, 1, 5});
    const std::string next = writeDoublingModel(dir_, "next.onnx", size);
    ASSERT_FALSE(next.empty());
    // The wanted change is passed as "rename:<path>" or "rewrite:<path>". The variable is removed
    // right after the run, so it does not reach the runs of later cases.
    ASSERT_EQ(::setenv("TARQ_TEST_MODEL_CHANGE",
                       (std::string(c.how) + ":" + next).c_str(), 1),
              0);
    std::vector<std::string> args = {"-image-mode=0to1", "-minibatch=1",
                                     "-minibatch-threads=4"};
    std::vector<std::string> expected;
    // Two rounds of the 4 images give 8 mini-batches of one, enough work for all four workers.
    for (int round = 0; round < 2; round++) {
      for (size_t i = 0; i < std::size(images); i++) {
        args.push_back(pngs_[i]);
        const Digit &d = images[i];
        expected.push_back(
            topLine(pngs_[i], d.label, d.pixels[d.label] / 255.0));
      }
    }
    ProgramResult r = kestrel(args);
    ::unsetenv("TARQ_TEST_MODEL_CHANGE");
    if (c.refused) {
      EXPECT_NE(r.exitCode, 0) << r.out;
      // The message has to name the model and the reason, so that this refusal cannot be confused
      // with another failure to load.
      EXPECT_NE(r.err.find("Cannot load the model " + model_ +
                           ": Cannot read the model " + model_ +
                           ": the file changed while it was read"),
                std::string::npos)
          << r.err;
      // A refused run has no complete results to compare.
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", header(4));
    std::vector<std::string> results(lines.begin() + 2, lines.end());
    // Four workers print in no fixed order, so both lists are sorted first. The repeated images
    // must still come up twice each.
    std::sort(results.begin(), results.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(results, expected);
  }
}

TEST_F(KestrelCommandLineTest, GraphDumpsAreWritten) {
  // One drawing is made before compilation and one after. Both must hold a DOT graph, and the run
  // itself must go on to its normal result.
  const std::string before = dir_.path("before.dot");
  const std::string after = dir_.path("after.dot");
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-dump-graph-DAG-before-compile=" + before,
               "-dump-graph-DAG=" + after, "-dump-graph", pngs_[0]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(readBytes(before).find("digraph"), std::string::npos);
  EXPECT_NE(readBytes(after).find("digraph"), std::string::npos);
  EXPECT_NE(r.out.find(topLine(pngs_[0], 4, 1.0)), std::string::npos);
}

TEST_F(KestrelCommandLineTest, BenchmarkWithoutTimePrintsNoResults) {
  // With -iterations the labels are dropped, and without -time the timing lines are too, so just
  // the header remains.
  ProgramResult r = kestrel({"-image-mode=0to1", "-iterations=3",
                             "-minibatch=0", pngs_[0]});
  EXPECT_EQ(r.out, header());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(KestrelCommandLineTest, TimedRunsPrintTheWallTimePerItem) {
  ProgramResult r = kestrel({"-image-mode=0to1", "-time", pngs_[0]});
  std::vector<std::string> lines = linesOf(r.out);
  // Two header lines, the timing line and the result. The time itself varies, so its line is
  // checked by its beginning.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(llvm::StringRef(lines[2]).startswith("Wall time per item (s): "));
  EXPECT_EQ(lines[3], topLine(pngs_[0], 4, 1.0));
}

TEST_F(KestrelCommandLineTest, TraceFileIsWritten) {
  const std::string trace = dir_.path("trace.json");
  ProgramResult r = kestrel({"-image-mode=0to1", "-trace-path=" + trace,
                             pngs_[0]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string text = readBytes(trace);
  EXPECT_NE(text.find("Kestrel"), std::string::npos) << text;
}

TEST_F(KestrelCommandLineTest, TraceGoesToStandardOutputOrInPlaceAtTheEnd) {
  // "-" is standard output; a run that fails leaves an earlier trace file
  // as it was.
  ProgramResult toOutput =
      kestrel({"-image-mode=0to1", "-trace-path=-", pngs_[0]});
  EXPECT_EQ(toOutput.exitCode, 0) << toOutput.err;
  EXPECT_NE(toOutput.out.find("\"process_name\""), std::string::npos)
      << toOutput.out;
  // The old content is a marker that no trace would hold. If the program opened the file for
  // writing at its start, the failed run would leave it empty.
  const std::string trace = dir_.write("old-trace.json", "[\"kept\"]");
  ProgramResult failed = kestrel({"-image-mode=0to1", "-trace-path=" + trace,
                                  dir_.path("missing.png")});
  EXPECT_NE(failed.exitCode, 0) << failed.out;
  EXPECT_EQ(readBytes(trace), "[\"kept\"]");
}

TEST_F(KestrelCommandLineTest, EveryTracedWorkerReportsItsStartWhole) {
  const std::string trace = dir_.path("trace.json");
  ProgramResult r =
      kestrel({"-image-mode=0to1", "-trace-path=" + trace,
               "-minibatch-threads=3", pngs_[0], pngs_[1], pngs_[2]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  size_t starts = 0;
  // The three workers write to the same output. Text torn apart by another worker would not match
  // this phrase, so the count also shows that each message was written in one piece.
  const std::string started = "Device trace started.";
  // Continues after the end of the match just found, so an occurrence is counted once.
  for (size_t pos = r.out.find(started); pos != std::string::npos;
       pos = r.out.find(started, pos + started.size())) {
    starts++;
  }
  EXPECT_EQ(starts, 3u) << r.out;
}

TEST_F(KestrelCommandLineTest, DebugInstrumentationIntoAWritableFolderRuns) {
  // Both formats use the same folder, so the second run also has to cope with one that already
  // exists.
  const std::string debug = dir_.path("debug-dumps");
  for (const char *format : {"console", "bin"}) {
    ProgramResult r = kestrel({"-image-mode=0to1", "-minibatch=0",
                               "-instrument-debug",
                               std::string("-instrument-debug-format=") +
                                   format,
                               "-instrument-debug-dir=" + debug, pngs_[0]});
    EXPECT_EQ(r.exitCode, 0) << format << "\n" << r.err;
    // The instrumentation must leave the result alone: the label line is the same as in a plain
    // run.
    EXPECT_NE(r.out.find(topLine(pngs_[0], 4, 1.0)), std::string::npos)
        << r.out;
    EXPECT_TRUE(llvm::sys::fs::is_directory(debug));
  }
}

//===----------------------------------------------------------------------===//
// Bad input: one error line, a non-zero exit, never a crash
//===----------------------------------------------------------------------===//

struct BadInputCase {
  const char *what;
  /// Options and inputs; "@name" stands for a file of the fixture.
  std::vector<std::string> args;
  /// A part of the error line.
  const char *message;
};

// Lets GoogleTest show the description of a failing case and not its raw bytes, as for BatchCase
// above.
void PrintTo(const BadInputCase &c, std::ostream *os) { *os << c.what; }

class KestrelBadInputTest : public KestrelCommandLineTest,
                            public ::testing::WithParamInterface<BadInputCase> {
protected:
  /// \p arg with every "@name" (up to a comma) replaced by its file.
  std::string resolve(const std::string &arg) {
    // For "-input-image-list-file=@list.txt,@list.txt" the first round copies the text before the
    // @ and adds the path of list.txt. The second copies the comma and adds the path again.
    std::string out;
    size_t pos = 0;
    while (pos < arg.size()) {
      size_t at = arg.find('@', pos);
      if (at == std::string::npos) {
        out += arg.substr(pos);
        break;
      }
      out += arg.substr(pos, at - pos);
      size_t end = arg.find(',', at);
      // Without a comma the name runs to the end of the argument.
      end = end == std::string::npos ? arg.size() : end;
      out += fileFor(arg.substr(at + 1, end - at - 1));
      // Stops at the comma and not after it, so the next round copies it as ordinary text.
      pos = end;
    }
    return out;
  }

  // Creates the file at the moment a case asks for it and returns its path. The names are a fixed
  // vocabulary shared with the table of cases below.
  std::string fileFor(const std::string &name) {
    if (name == "png") {
      return pngs_[0];
    }
    // Just a path in the scratch directory: nothing is written, so the file does not exist when
    // the program looks for it.
    if (name == "missing.png" || name == "missing.txt" ||
        name == "missing.tflite") {
      return dir_.path(name);
    }
    if (name == "text.png") {
      return dir_.write(name, "this is no image\n");
    }
    if (name == "short.png") {
      // Three bytes, where the PNG signature takes eight. A reader that compares the signature
      // without looking at the length would run past the end.
      return dir_.write(name, "\x89PN");
    }
    if (name == "truncated.png" || name == "badcrc.png" ||
        name == "zero_width.png" || name == "huge_header.png") {
      return std::string(TARQ_TEST_IMAGES_DIR) + "/" + name;
    }
    if (name == "bad.npy") {
      return dir_.write(name, "\x93NUMPY\x01\x00garbage");
    }
    if (name == "short.npy") {
      // The header promises five bytes and two follow.
      return dir_.write(name, npyFile("|u1", "(1, 1, 1, 5)", "\x01\x02"));
    }
    if (name == "float64.npy") {
      // One element of eight zero bytes, so length and shape agree and the element type is all
      // there is to object to.
      return dir_.write(name, npyFile("<f8", "(1, 1, 1, 1)", std::string(8, 0)));
    }
    if (name == "rgb.ppm") {
      return std::string(TARQ_TEST_IMAGES_DIR) + "/rgb.ppm";
    }
    if (name == "tensors.txt") {
      // The inner call runs first and returns the path of the broken tensor, which becomes the
      // content of the list. The list itself is well-formed, so the error has to come from the
      // file it names.
      return dir_.write(name, dir_.write("bad.tensor", "not a tensor") + "\n");
    }
    if (name == "missing-list.txt") {
      // The first entry exists and the second does not, so the reader has to get past a good image
      // before it fails.
      return dir_.write(name, pngs_[0] + "\n" + dir_.path("gone.png") + "\n");
    }
    if (name == "missing-tensors.txt") {
      return dir_.write(name, dir_.path("gone.tensor") + "\n");
    }
    if (name == "list.txt") {
      return dir_.write(name, pngs_[0] + "\n");
    }
    if (name == "bad.onnx") {
      return dir_.write(name, "not a model at all");
    }
    if (name == "dir") {
      return dir_.path("");
    }
    if (name == "2x2.png") {
      // A valid image with 4 pixels where the model takes 5 in one row; only the shape is wrong.
      return writeGreyPng(dir_, name, 2, 2, {1, 2, 3, 4});
    }
    if (name == "under-a-file") {
      // Nothing, not even root, can create a path below a regular file.
      return pngs_[0] + "/sub";
    }
    // Catches a misspelled @name in the table, which could otherwise pass as a test of a missing
    // file.
    ADD_FAILURE() << "no fixture file " << name;
    return name;
  }
};

TEST_P(KestrelBadInputTest, GivesOneErrorLine) {
  const BadInputCase &c = GetParam();
  std::vector<std::string> argv = {TARQ_KESTREL_TEST_DRIVER};
  bool hasModel = false;
  bool hasBackend = false;
  // Looks at the case's arguments for a model or backend of its own before the defaults are added.
  // A second -m would not replace the first, since the option takes up to two paths.
  for (const std::string &arg : c.args) {
    hasModel |= arg == "-m";
    hasBackend |= llvm::StringRef(arg).startswith("-backend=");
  }
  if (!hasModel) {
    argv.insert(argv.end(), {"-m", model_});
  }
  if (!hasBackend) {
    argv.push_back("-backend=Test");
  }
  // These stand before the case's own arguments. A case that gives another -model-input therefore
  // adds a second input to x, which the cases with two list files make use of.
  argv.insert(argv.end(), {"-model-input=x", "-image-mode=0to1"});
  for (const std::string &arg : c.args) {
    argv.push_back(resolve(arg));
  }
  ProgramResult r = runProgram(argv, dir_);
  // A program killed by a signal has crashed, and that is told apart from a refusal with exit code
  // 1.
  EXPECT_EQ(r.signal, 0) << c.what << ": crashed\n" << r.err;
  EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.out << r.err;
  std::vector<std::string> errors = errorLines(r.err);
  // Exactly one line: none would leave the user without a reason, and several would report the
  // same fault more than once. The ASSERT also protects errors[0] below.
  ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << r.err;
  EXPECT_NE(errors[0].find(c.message), std::string::npos)
      << c.what << "\n" << errors[0];
  // Neither the text of a failed internal check nor a stack dump may reach the user, even next to
  // a proper error line.
  EXPECT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stack dump"), std::string::npos) << r.err;
}

// Cases that need several inputs or options to go wrong together keep the rest valid, so one cause
// is left. Image 0 has the labels 4 and 2 on top: with -label-offset=3 and -topk=2 the 4 could
// still become 1, but 2 is below the offset and must be refused, while -label-offset=7 already
// fails for the 4.
INSTANTIATE_TEST_SUITE_P(
    BadInputs, KestrelBadInputTest,
    ::testing::Values(
        BadInputCase{"missing image", {"@missing.png"}, "missing.png"},
        BadInputCase{"truncated png", {"@truncated.png"}, "truncated.png"},
        BadInputCase{"png with a bad checksum", {"@badcrc.png"}, "badcrc.png"},
        BadInputCase{"png of zero width", {"@zero_width.png"},
                     "zero_width.png"},
        BadInputCase{"png with a huge header", {"@huge_header.png"},
                     "huge_header.png"},
        BadInputCase{"text file named .png", {"@text.png"}, "text.png"},
        BadInputCase{"file shorter than a signature", {"@short.png"},
                     "short.png"},
        BadInputCase{"images of two sizes in one batch",
                     {"-minibatch=0", "@png", "@rgb.ppm"}, "rgb.ppm"},
        BadInputCase{"corrupt numpy header", {"@bad.npy"}, "bad.npy"},
        BadInputCase{"numpy data shorter than its shape", {"@short.npy"},
                     "short.npy"},
        BadInputCase{"numpy of float64", {"@float64.npy"}, "float64.npy"},
        BadInputCase{"bad tensor file",
                     {"-input-tensor-list-file=@tensors.txt"}, "bad.tensor"},
        BadInputCase{"missing image named in a list file",
                     {"-minibatch=0", "-input-image-list-file=@missing-list.txt"},
                     "gone.png"},
        BadInputCase{"missing tensor file named in a list file",
                     {"-input-tensor-list-file=@missing-tensors.txt"},
                     "gone.tensor"},
        BadInputCase{"missing list file",
                     {"-input-image-list-file=@missing.txt"},
                     "Could not open input-image-list-file"},
        BadInputCase{"directory that is not one",
                     {"-input-image-dir=@missing.txt"}, "is not a directory"},
        BadInputCase{"unknown backend", {"-backend=Nope", "@png"},
                     "Cannot find registered backend: Nope"},
        BadInputCase{"CPU backend not built", {"-backend=CPU", "@png"},
                     "CPU (LLVM) backend is not part of this build"},
        BadInputCase{"model that is no model", {"-m", "@bad.onnx", "@png"},
                     "bad.onnx"},
        BadInputCase{"missing model", {"-m", "@missing.txt", "@png"},
                     "does not exist"},
        BadInputCase{"missing TFLite model",
                     {"-m", "@missing.tflite", "@png"},
                     "TensorFlowLite: Error opening model file"},
        BadInputCase{"Caffe2 model directory without its two nets",
                     {"-m", "@dir", "@png"},
                     "Can't find the model or network files for"},
        BadInputCase{"bundle without the CPU backend",
                     {"-emit-bundle=@dir", "@png"},
                     "CPU (LLVM) backend, which is not part of this build"},
        BadInputCase{"profile without the CPU backend",
                     {"-dump-profile=p.yaml", "@png"}, "CPU backend"},
        BadInputCase{"inputs not a multiple of the mini-batch",
                     {"-minibatch=2", "@png"},
                     "The number of input images must be a multiple of the "
                     "mini-batch."},
        BadInputCase{"streaming with mini-batches", {"-minibatch=1", "-"},
                     "The minibatch option is not compatible with the "
                     "stream input image mode."},
        BadInputCase{"streaming with mini-batches says what to do",
                     {"-minibatch=2", "-"},
                     "leave out -minibatch or give -minibatch=0"},
        BadInputCase{"image of another size than the model's input",
                     {"@2x2.png"},
                     "the model input x has the shape [1, 1, 1, 5] and the "
                     "input data the shape [1, 1, 2, 2]"},
        BadInputCase{"no devices", {"-num-devices=0", "@png"},
                     "-num-devices=0: the number of devices must be between "
                     "1 and 256"},
        BadInputCase{"more devices than threads can serve",
                     {"-num-devices=100000", "@png"},
                     "-num-devices=100000: the number of devices must be "
                     "between 1 and 256"},
        BadInputCase{"a worker per device, too many devices",
                     {"-run-all-inputs-on-all-devices", "-num-devices=100000",
                      "@png"},
                     "-num-devices=100000: the number of devices must be "
                     "between 1 and 256"},
        BadInputCase{"no worker threads", {"-minibatch-threads=0", "@png"},
                     "-minibatch-threads=0: the number of threads must be "
                     "between 1 and 256"},
        BadInputCase{"too many worker threads",
                     {"-minibatch-threads=100000", "@png"},
                     "-minibatch-threads=100000: the number of threads must "
                     "be between 1 and 256"},
        BadInputCase{"label offset above the chosen label",
                     {"-label-offset=7", "@png"},
                     "The label 4 of "},
        BadInputCase{"label offset above a label among the top two",
                     {"-label-offset=3", "-topk=2", "@png"},
                     "is smaller than -label-offset=3"},
        BadInputCase{"unknown debug format",
                     {"-minibatch=0", "-instrument-debug",
                      "-instrument-debug-format=xml", "@png"},
                     "-instrument-debug-format=xml: the format must be one of "
                     "console, bin, txt, rawbin and rawtxt"},
        BadInputCase{"debug folder below a file",
                     {"-minibatch=0", "-instrument-debug",
                      "-instrument-debug-dir=@under-a-file", "@png"},
                     "of -instrument-debug-dir: "},
        BadInputCase{"trace file below a file",
                     {"-trace-path=@under-a-file", "@png"},
                     "of -trace-path: "},
        BadInputCase{"graph drawing below a file",
                     {"-dump-graph-DAG=@under-a-file", "@png"},
                     "of -dump-graph-DAG: "},
        BadInputCase{"drawing before compilation below a file",
                     {"-dump-graph-DAG-before-compile=@under-a-file", "@png"},
                     "of -dump-graph-DAG-before-compile: "},
        BadInputCase{"preload without mini-batches",
                     {"-minibatch=0", "-preload-all-images", "@png"},
                     "preload-all-images can only be used with minibatch"},
        // A pool without contexts ran nothing and printed DBL_MAX as the
        // best time.
        BadInputCase{"a benchmark without contexts",
                     {"-iterations=4", "-minibatch=1", "-pool-size=0", "-time",
                      "@png"},
                     "-pool-size=0: the benchmark needs at least one context, "
                     "so the pool size must be at least 1"},
        BadInputCase{"benchmark count not a multiple of the mini-batch",
                     {"-minibatch=2", "-iterations=3", "@png", "@png"},
                     "Benchmark count must be a multiple of the mini-batch."},
        BadInputCase{"bad model-input entry",
                     {"-model-input=y,float,[1", "-image-mode=0to1",
                      "-input-image-list-file=@list.txt,@list.txt"},
                     "First shape char should be ]"},
        BadInputCase{"unknown node kind",
                     {"-keep-original-precision-for-nodes=Nope", "@png"},
                     "Unknown node name: Nope"},
        BadInputCase{"missing profile", {"-load-profile=@missing.txt", "@png"},
                     "does not exist!"},
        BadInputCase{"model input named twice", {"-model-input=x", "-image-mode=0to1",
                      "-input-image-list-file=@list.txt,@list.txt"},
                     "Model input name \"x\" is not unique"}));

// Kept apart from the table above because these messages are searched for in all of standard
// error, without asking for a single line that starts with "ERROR: ".
TEST_F(KestrelCommandLineTest, OptionConflictsStopBeforeAnyModelWork) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-warmup=2", "-excluded-first-warmup-runs=2", pngs_[0]},
       "Excluding all warmup runs does not make sense\n"},
      {{"-dump-profile=p.yaml", "-load-profile=q.yaml", pngs_[0]},
       "Loader: the -dump-profile option cannot be specified at the same "
       "time as either -load-profile or -convert-to-fp16.\n"},
      {{"-network-name=n", pngs_[0]},
       "Loader: -network-name only makes sense when -emit-bundle is used.\n"},
      {{"-emit-bundle=b", "-network-name=", pngs_[0]},
       "Loader: -network-name must not be empty.\n"},
      {{"-convert-placeholders", pngs_[0]},
       "The flag 'convert-placeholders' can only be used when emitting a "
       "bundle!\n"},
      {{}, "Args: Either positional image list or -input-image-dir or "
           "-input-image-list-file or -input-tensor-list-file  must be used "
           "to specify input images.\n"},
  };
  for (const Case &c : cases) {
    // The model passed by kestrel() is valid in all these cases, so the options alone are at
    // fault. The last case passes no arguments, which leaves the program without any input.
    ProgramResult r = kestrel(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos)
        << c.message << "\n" << r.err;
  }
  // Calls the program directly, as kestrel() would add a fourth -m. The paths a, b and c are not
  // meant to exist: the number of models must be refused before one is opened.
  ProgramResult three = runProgram({TARQ_KESTREL_TEST_DRIVER, "-m", "a", "-m",
                                    "b", "-m", "c", pngs_[0]},
                                   dir_);
  EXPECT_EQ(three.exitCode, 1);
  // Compared whole, so nothing else may be written to standard error.
  EXPECT_EQ(three.err, "-model flag should have either 1 or 2 paths "
                       "assigned. Please see flag's description.\n");
}

TEST_F(KestrelCommandLineTest, HelpListsTheToolsOptionsOnly) {
  // Runs the regular tool and not the driver with the test backend, since the help text is what
  // its users see.
  ProgramResult r = runProgram({TARQ_KESTREL, "-help"}, dir_);
  EXPECT_EQ(r.exitCode, 0);
  for (const char *category :
       {"Loader Options:", "Executor Options:", "Image Loader Options:",
        "Image Processing Options:",
        "How to export the Tarq Intermediate Representation/Graphs:"}) {
    EXPECT_NE(r.out.find(category), std::string::npos) << category;
  }
  // Options of the linked LLVM stay hidden.
  EXPECT_EQ(r.out.find("--x86-asm-syntax"), std::string::npos);
  EXPECT_EQ(r.out.find("--print-after-all"), std::string::npos);
  ProgramResult v = runProgram({TARQ_KESTREL, "-version"}, dir_);
  EXPECT_TRUE(llvm::StringRef(v.out).startswith("Tarq Tools version: "))
      << v.out;
}

//===----------------------------------------------------------------------===//
// The committed digit classifier on the interpreter
//===----------------------------------------------------------------------===//

/// PyTorch's probability of each example image's true digit, from
/// examples/digits/reference.txt.
struct DigitReference {
  // File name below examples/digits/images, also used to build the expected start of the result
  // line.
  const char *file;
  unsigned label;
  double probability;
};
// Has to stay in the order of the file names: the tests sort the printed lines or rely on the
// input order, and then compare by index. Each digit from 0 to 9 appears once.
const DigitReference digitReferences[] = {
    {"img_00.png", 2, 0.998852849}, {"img_01.png", 0, 0.999999642},
    {"img_02.png", 4, 0.999999285}, {"img_03.png", 9, 0.999999881},
    {"img_04.png", 1, 0.999660254}, {"img_05.png", 6, 1.0},
    {"img_06.png", 7, 0.999998093}, {"img_07.png", 8, 0.716285765},
    {"img_08.png", 5, 0.991465032}, {"img_09.png", 3, 0.999992132},
};

// The parameter is a list of extra options that change how the ten images are run but must not
// change their results.
class KestrelDigitsTest : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
  ScratchDir dir_;
};

TEST_P(KestrelDigitsTest, ClassifiesTheExampleDigitsAsPyTorchDoes) {
  const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";
  std::vector<std::string> argv = {TARQ_KESTREL,       "-m",
                                   digits + "/digits.onnx",
                                   "-model-input=input", "-image-mode=0to1",
                                   "-topk=1"};
  std::string labels = "-expected-labels=";
  for (const auto &ref : digitReferences) {
    labels += std::to_string(ref.label) + ",";
  }
  // Drops the comma left after the last label.
  labels.pop_back();
  argv.push_back(labels);
  for (const std::string &option : GetParam()) {
    argv.push_back(option);
  }
  for (const auto &ref : digitReferences) {
    argv.push_back(digits + "/images/" + ref.file);
  }
  ProgramResult r = runProgram(argv, dir_);
  // Must come before the exit code is checked: in a build without the interpreter the program
  // fails, and that is no fault of the classifier.
  if (r.err.find("Cannot find registered backend: Interpreter") !=
      std::string::npos) {
    GTEST_SKIP() << "the interpreter backend is not part of this build";
  }
  // Exit code 0 already means that all ten labels match the expected ones, as mismatches are
  // counted in it.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> lines = linesOf(r.out);
  // Two header lines and ten results. A line about a mismatch would make the count differ.
  ASSERT_EQ(lines.size(), 2 + std::size(digitReferences)) << r.out;
  // The second header line is left out of the check because its number of threads depends on the
  // parameter.
  EXPECT_EQ(lines[0], "Model: " + digits);
  std::vector<std::string> results(lines.begin() + 2, lines.end());
  // With several workers the lines come in any order. They all begin with the same path, so
  // sorting brings them into the order img_00 to img_09, that of the table.
  std::sort(results.begin(), results.end());
  for (size_t i = 0; i < std::size(digitReferences); i++) {
    const DigitReference &ref = digitReferences[i];
    const std::string prefix = " File: " + digits + "/images/" + ref.file +
                               "\tLabel-K1: " + std::to_string(ref.label) +
                               " (probability: ";
    ASSERT_TRUE(llvm::StringRef(results[i]).startswith(prefix)) << results[i];
    // stod stops at the closing parenthesis after the number.
    double printed = std::stod(results[i].substr(prefix.size()));
    // Four printed decimals, and a backend may differ from PyTorch in the
    // last float bits.
    EXPECT_NEAR(printed, ref.probability, 2e-4) << ref.file;
  }
}

// Ten images run one at a time, as two batches of five, as a single batch, and as five batches of
// two spread over three workers.
INSTANTIATE_TEST_SUITE_P(
    Modes, KestrelDigitsTest,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"-minibatch=5"},
                      std::vector<std::string>{"-minibatch=0"},
                      std::vector<std::string>{"-minibatch=2",
                                               "-minibatch-threads=3"}));

TEST(KestrelCaffe2DigitsTest, ClassifiesWithTheCaffe2Export) {
  // The same classifier as a Caffe2 network and weights pair in text form.
  ScratchDir dir;
  const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";
  const std::string models = std::string(TARQ_TEST_MODELS_DIR) + "/caffe2";
  // The network comes before the weights. No -expected-labels are given, so a wrong label shows in
  // the comparison of the lines and not in the exit code.
  std::vector<std::string> argv = {
      TARQ_KESTREL,         "-m", models + "/digits_predict_net.pbtxt",
      "-m",                 models + "/digits_init_net.pbtxt",
      "-model-input=data",  "-image-mode=0to1",
      "-topk=1"};
  for (const auto &ref : digitReferences) {
    argv.push_back(digits + "/images/" + ref.file);
  }
  ProgramResult r = runProgram(argv, dir);
  if (r.err.find("Cannot find registered backend: Interpreter") !=
      std::string::npos) {
    GTEST_SKIP() << "the interpreter backend is not part of this build";
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2 + std::size(digitReferences)) << r.out;
  for (size_t i = 0; i < std::size(digitReferences); i++) {
    const DigitReference &ref = digitReferences[i];
    const std::string prefix = " File: " + digits + "/images/" + ref.file +
                               "\tLabel-K1: " + std::to_string(ref.label) +
                               " (probability: ";
    // One worker prints in the order of the inputs, so the lines are compared by position without
    // sorting.
    ASSERT_TRUE(llvm::StringRef(lines[2 + i]).startswith(prefix))
        << lines[2 + i];
    EXPECT_NEAR(std::stod(lines[2 + i].substr(prefix.size())),
                ref.probability, 2e-4)
        << ref.file;
  }
}

TEST(KestrelDigitsNumpyTest, ClassifiesTheNumPyCopies) {
  ScratchDir dir;
  const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";
  ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", digits + "/digits.onnx", "-model-input=input",
       "-image-mode=0to1", "-topk=1", "-expected-labels=2,0",
       digits + "/images/img_00.npy", digits + "/images/img_01.npy"},
      dir);
  if (r.err.find("Cannot find registered backend: Interpreter") !=
      std::string::npos) {
    GTEST_SKIP() << "the interpreter backend is not part of this build";
  }
  // Compares the complete output: 0.998852849 from the table rounds to 0.9989 and 0.999999642 to
  // 1.0000. Unlike the tests above, this leaves no tolerance in the fourth decimal.
  EXPECT_EQ(r.out, "Model: " + digits + "\nRunning 1 thread(s).\n" +
                       topLine(digits + "/images/img_00.npy", 2, 0.9989) +
                       "\n" +
                       topLine(digits + "/images/img_01.npy", 0, 1.0) + "\n");
  EXPECT_EQ(r.exitCode, 0);
}

} // namespace
