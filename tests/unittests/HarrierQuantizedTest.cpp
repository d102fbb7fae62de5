// The int8 road of the digit classifier: harrier records the profile from
// the raw tensor files, and the network quantized with it (kestrel
// -load-profile, and the loader in this process) gives the float labels on
// the interpreter and on the CPU backend, with probabilities that differ
// from the float ones by less than the rounding noise of the int8 steps
// allows.

#include "DigitsReference.h"
#include "Loader.h"
#include "ToolsTestSupport.h"

#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Base/TensorSerialization.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

const char *const backends[] = {"Interpreter", "CPU"};

class HarrierQuantizedTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    registerFoldingRunner();
    dir_ = new ScratchDir();
    profile_ = recordDigitsProfile(*dir_, "digits.yaml");
  }
  static void TearDownTestSuite() { delete dir_; }

  static ScratchDir *dir_;
  static std::string profile_;
};

ScratchDir *HarrierQuantizedTest::dir_ = nullptr;
std::string HarrierQuantizedTest::profile_;

/// The label kestrel prints on each result line, in order.
std::vector<unsigned> printedLabels(const std::string &out) {
  std::vector<unsigned> labels;
  for (const std::string &line : linesOf(out)) {
    size_t at = line.find("Label-K1: ");
    if (at != std::string::npos) {
      labels.push_back(unsigned(std::stoul(line.substr(at + 10))));
    }
  }
  return labels;
}

TEST_F(HarrierQuantizedTest, KestrelGivesTheFloatLabelsWithTheProfile) {
  for (const char *backend : backends) {
    std::vector<std::string> labels;
    for (unsigned label : Digits::labels()) {
      labels.push_back(std::to_string(label));
    }
    std::vector<std::string> argv = {TARQ_KESTREL,
                                     "-m",
                                     Digits::model(),
                                     "-model-input=input",
                                     "-image-mode=0to1",
                                     "-topk=1",
                                     "-backend=" + std::string(backend),
                                     "-expected-labels=" +
                                         llvm::join(labels, ",")};
    for (unsigned i = 0; i < Digits::numImages; i++) {
      argv.push_back(Digits::image(i));
    }
    ProgramResult floatRun = runProgram(argv, *dir_);
    argv.push_back("-load-profile=" + profile_);
    ProgramResult int8Run = runProgram(argv, *dir_);
    EXPECT_EQ(floatRun.exitCode, 0) << backend << floatRun.err;
    EXPECT_EQ(int8Run.exitCode, 0) << backend << int8Run.err;
    std::vector<unsigned> expected = Digits::labels();
    EXPECT_EQ(printedLabels(floatRun.out), expected) << backend;
    EXPECT_EQ(printedLabels(int8Run.out), expected) << backend;
  }
}

void parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), {"kestrel", "-m", Digits::model()});
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(&arg[0]);
  }
  parseCommandLine(int(argv.size()), argv.data());
}

/// The classifier's probabilities for the ten raw inputs, compiled by the
/// loader under the options \p args.
std::vector<std::vector<float>> classify(const std::vector<std::string> &args) {
  parseArgs(args);
  Loader loader;
  loader.loadModel();
  PlaceholderBindings bindings;
  EXPECT_EQ(messageOf(allocateAll(bindings, *loader.getModule())), "success");
  Placeholder *input = loader.getInputPlaceholderMap().lookup("input");
  Placeholder *output = loader.getOutputPlaceholderMap().lookup("output");
  EXPECT_TRUE(input && output);
  if (!input || !output) {
    return {};
  }
  loader.compile(bindings);
  std::vector<std::vector<float>> results;
  for (unsigned i = 0; i < Digits::numImages; i++) {
    EXPECT_EQ(messageOf(loadTensorFromBinaryFile(*bindings.get(input),
                                                 Digits::rawbin(i),
                                                 {/* withType */ false})),
              "success");
    loader.runInference(bindings);
    const Tensor *T = bindings.get(output);
    const float *p = reinterpret_cast<const float *>(T->getUnsafePtr());
    results.emplace_back(p, p + T->size());
  }
  return results;
}

size_t argMax(const std::vector<float> &v) {
  return size_t(std::max_element(v.begin(), v.end()) - v.begin());
}

// Every tensor of the int8 network is rounded to its step: its range over
// the data set, widened to hold 0, divided by 255. Taken as independent
// uniform noise (variance step^2 / 12) and carried through the weights,
// these roundings give each logit a standard deviation sigma (about 0.14
// here, most of it the last layer's own step of 0.19 / sqrt(12)). The test
// holds every logit within delta = 6 sigma of the float one; softmax then
// moves no probability by more than delta / 2 (its Jacobian's rows sum to at
// most 1/2 in absolute value), nor p by more than min(p, 1 - p) (e^(2 delta)
// - 1) (each probability changes at most by the factor e^(+-2 delta)).
TEST_F(HarrierQuantizedTest, Int8ProbabilitiesStayWithinTheRoundingNoise) {
  DigitsReference net(Digits::model());
  std::vector<std::map<std::string, Maps>> acts;
  std::map<std::string, std::pair<double, double>> ranges;
  for (unsigned i = 0; i < Digits::numImages; i++) {
    std::string bytes = readBytes(Digits::rawbin(i));
    std::vector<float> x(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    acts.push_back(net.forward(x));
    for (const auto &entry : acts.back()) {
      auto &r =
          ranges
              .try_emplace(entry.first, entry.second.min(), entry.second.max())
              .first->second;
      r = {std::min(r.first, entry.second.min()),
           std::max(r.second, entry.second.max())};
    }
  }
  std::map<std::string, double> steps;
  for (const auto &entry : ranges) {
    steps[entry.first] =
        DigitsReference::step(entry.second.first, entry.second.second);
  }

  for (const char *backend : backends) {
    const std::string backendOpt = "-backend=" + std::string(backend);
    const auto floats = classify({backendOpt});
    const auto int8s = classify({backendOpt, "-load-profile=" + profile_});
    ASSERT_EQ(floats.size(), Digits::numImages);
    ASSERT_EQ(int8s.size(), Digits::numImages);
    double worst = 0, worstShare = 0;
    for (unsigned i = 0; i < Digits::numImages; i++) {
      const Maps &reference = acts[i].at("softmax");
      ASSERT_EQ(floats[i].size(), reference.v.size());
      ASSERT_EQ(int8s[i].size(), reference.v.size());
      EXPECT_EQ(argMax(floats[i]), Digits::labels()[i]) << backend << i;
      EXPECT_EQ(argMax(int8s[i]), Digits::labels()[i]) << backend << i;
      const std::vector<double> sigma = net.logitNoise(acts[i], steps);
      const double delta = 6 * *std::max_element(sigma.begin(), sigma.end());
      for (size_t j = 0; j < reference.v.size(); j++) {
        const double p = floats[i][j];
        EXPECT_NEAR(p, reference.v[j], 1e-5) << backend << " float " << i;
        const double bound =
            std::min(delta / 2, std::min(p, 1 - p) * std::expm1(2 * delta)) +
            1e-6;
        const double diff = std::fabs(double(int8s[i][j]) - p);
        EXPECT_LE(diff, bound) << backend << " image " << i << " digit " << j;
        worst = std::max(worst, diff);
        worstShare = std::max(worstShare, diff / bound);
      }
    }
    std::cout << backend << ": largest |int8 - float| probability " << worst
              << ", at most " << worstShare << " of its bound\n";
  }
}

} // namespace
