#include "TestScratch.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

// The loader's options include a required "model" list, so this binary
// leaves the LLVM options alone: each test parses its own command line.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  useTestScratchAsTmpdir();
  google::InitGoogleLogging(argv[0]);
  return RUN_ALL_TESTS();
}
