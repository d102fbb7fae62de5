#include "llvm/Support/CommandLine.h"

#include "TestScratch.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

namespace tarq {
// Defined by the compile pipeline; a program that does not link it compiles
// nothing, and the reference stays null.
void setVerifyOptimizedFunctions(bool on) __attribute__((weak));
} // namespace tarq

// GoogleTest takes its own flags first; the rest go to the LLVM option
// parser, so a test binary accepts the options of the areas it links.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  useTestScratchAsTmpdir();
  google::InitGoogleLogging(argv[0]);
  llvm::cl::ParseCommandLineOptions(argc, argv, "tarq unit tests\n");
  // Every function a test compiles must verify after optimization.
  if (tarq::setVerifyOptimizedFunctions) {
    tarq::setVerifyOptimizedFunctions(true);
  }
  return RUN_ALL_TESTS();
}
