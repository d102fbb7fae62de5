// kestrel classifies the ten example digits with the float and the int8
// TFLite classifiers, and stops with one error line on a bad TFLite file.

#include "KestrelTestSupport.h"

#include "gtest/gtest.h"

#include <sstream>

using namespace tarq::testing_support;

namespace {

// Runs the kestrel program on the example digit images and checks its exit code and its printed
// text. digitArgs builds the command line for one model, and the parameterized test reads the top
// label of each image back out of the program's output. The last test swaps in a file that is no
// model and looks for the exact error text. The order of this array, of the -expected-labels
// option and of the image names must stay the same.
const unsigned labels[] = {2, 0, 4, 9, 1, 6, 7, 8, 5, 3};

std::vector<std::string> digitArgs(const std::string &model) {
  std::vector<std::string> argv = {
      TARQ_KESTREL, "-m", std::string(TARQ_TEST_MODELS_DIR) + "/tflite/" + model,
      "-model-input=input", "-image-mode=0to1", "-image-layout=NHWC",
      "-topk=1", "-minibatch=1",
      "-expected-labels=2,0,4,9,1,6,7,8,5,3"};
  for (int i = 0; i < 10; ++i) {
    // Gives img_00.png to img_09.png in ascending order, since the labels are compared by
    // position.
    argv.push_back(std::string(TARQ_EXAMPLES_DIR) + "/digits/images/img_0" +
                   std::to_string(i) + ".png");
  }
  return argv;
}

class TFLiteKestrelTest : public ::testing::TestWithParam<const char *> {};

TEST_P(TFLiteKestrelTest, ClassifiesEveryExampleDigit) {
  ScratchDir dir;
  ProgramResult r = runProgram(digitArgs(GetParam()), dir);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::istringstream out(r.out);
  std::vector<unsigned> found;
  for (std::string line; std::getline(out, line);) {
    size_t at = line.find("Label-K1: ");
    if (at != std::string::npos) {
      // The searched text is 10 characters long, so the number starts at at + 10; std::stoul stops
      // at the first character that is no digit.
      found.push_back(unsigned(std::stoul(line.substr(at + 10))));
    }
  }
  EXPECT_EQ(found, std::vector<unsigned>(std::begin(labels), std::end(labels)))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Models, TFLiteKestrelTest,
                         ::testing::Values("digits_float.tflite",
                                           "digits_int8.tflite"));

TEST(TFLiteKestrel, BadModelFileIsOneErrorLine) {
  ScratchDir dir;
  // 64 bytes leave room for the file identifier, which FlatBuffers keeps in bytes 4 to 7; here
  // those read 'xxxx'.
  std::string model = dir.write("bad.tflite", std::string(64, 'x'));
  std::vector<std::string> argv = {TARQ_KESTREL, "-m", model,
                                   "-model-input=input", "-image-mode=0to1",
                                   std::string(TARQ_EXAMPLES_DIR) +
                                       "/digits/images/img_00.png"};
  ProgramResult r = runProgram(argv, dir);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("ERROR: Cannot load the model " + model +
                       ": TensorFlowLite: Model file '" + model +
                       "' does not have the TFLite file identifier 'TFL3'!"),
            std::string::npos)
      << r.err;
}

} // namespace
