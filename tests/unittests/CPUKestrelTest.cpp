// kestrel with -backend=CPU on the example digit classifier: the same lines
// as on the interpreter (labels and the printed probabilities), in every
// mini-batch mode; and a profile recorded on the CPU backend.

#include "KestrelTestSupport.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tarq::testing_support;

namespace {

const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";

/// kestrel's output for the ten digit images on \p backend.
ProgramResult classify(const std::string &backend,
                       const std::vector<std::string> &options) {
  ScratchDir dir;
  std::vector<std::string> argv = {TARQ_KESTREL,          "-m",
                                   digits + "/digits.onnx",
                                   "-model-input=input",  "-image-mode=0to1",
                                   "-topk=3",             "-backend=" + backend};
  argv.insert(argv.end(), options.begin(), options.end());
  for (int i = 0; i < 10; ++i) {
    argv.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  return runProgram(argv, dir);
}

class CPUKestrelDigits
    : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CPUKestrelDigits, PrintWhatTheInterpreterPrints) {
  const ProgramResult interp = classify("Interpreter", GetParam());
  const ProgramResult cpu = classify("CPU", GetParam());
  ASSERT_EQ(interp.exitCode, 0) << interp.err;
  ASSERT_EQ(cpu.exitCode, 0) << cpu.err;
  // Every label and probability to the printed places; worker threads may
  // print their batches in another order, so the lines are compared sorted.
  auto sortedLines = [](const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sortedLines(cpu.out), sortedLines(interp.out));
  EXPECT_NE(cpu.out.find("Label-K1: "), std::string::npos) << cpu.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CPUKestrelDigits,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"-minibatch=5"},
                      std::vector<std::string>{"-minibatch=2",
                                               "-minibatch-threads=3"}));

TEST(CPUKestrelProfile, RecordsAProfileThatQuantizesTheClassifier) {
  ScratchDir dir;
  const std::string profile = dir.path("profile.yaml");
  std::vector<std::string> record = {
      TARQ_KESTREL,       "-m", digits + "/digits.onnx", "-model-input=input",
      "-image-mode=0to1", "-dump-profile=" + profile};
  for (int i = 0; i < 10; ++i) {
    record.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  const ProgramResult r = runProgram(record, dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(profile);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Histogram:"), std::string::npos) << text;
  // The profile quantizes the classifier, which still labels every image
  // as expected (the exit code counts the mismatches).
  std::vector<std::string> quantized = {
      TARQ_KESTREL,       "-m", digits + "/digits.onnx", "-model-input=input",
      "-image-mode=0to1", "-topk=1", "-load-profile=" + profile,
      "-expected-labels=2,0,4,9,1,6,7,8,5,3"};
  for (int i = 0; i < 10; ++i) {
    quantized.push_back(digits + "/images/img_0" + std::to_string(i) + ".png");
  }
  const ProgramResult q = runProgram(quantized, dir);
  EXPECT_EQ(q.exitCode, 0) << q.out << q.err;
}

TEST(CPUKestrelProfile, RecordingAProfileWritesItsRecords) {
  ScratchDir dir;
  const ProgramResult r = runProgram(
      {TARQ_KESTREL, "-m", digits + "/digits.onnx", "-model-input=input",
       "-image-mode=0to1", "-dump-profile=" + dir.path("profile.yaml"),
       digits + "/images/img_00.png"},
      dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string profile = readBytes(dir.path("profile.yaml"));
  EXPECT_NE(profile.find("GraphPreLowerHash:"), std::string::npos);
  EXPECT_NE(profile.find("NodeOutputName:  'input:0'"), std::string::npos)
      << profile;
}

} // namespace
