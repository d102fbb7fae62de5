#include "llvm/Support/CommandLine.h"

#include "TestScratch.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

// GoogleTest takes its own flags first; the rest go to the LLVM option
// parser, so a test binary accepts the options of the areas it links.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  useTestScratchAsTmpdir();
  google::InitGoogleLogging(argv[0]);
  llvm::cl::ParseCommandLineOptions(argc, argv, "tarq unit tests\n");
  return RUN_ALL_TESTS();
}
