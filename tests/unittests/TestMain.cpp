#include "llvm/Support/CommandLine.h"

#include "TestScratch.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

namespace tarq {
// Defined by the compile pipeline; a program that does not link it compiles
// nothing, and the reference stays null.
void setVerifyOptimizedFunctions(bool on) __attribute__((weak));
} // namespace tarq

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer an allocation that no allocator could give returns
// null, as it does without it, so that the tests of that path see the
// program's own error instead of the sanitizer's report.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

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
