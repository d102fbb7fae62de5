// The 512-bit kernel test program: every one of its tests runs kernels
// built for x86-64-v4, so the program decides once, for all its tests,
// whether this host can run them. No test of its own can forget to skip.

#include "HostFeatures.h"

#include <cstdio>

#include "gtest/gtest.h"

namespace {

/// Marks each test skipped as it starts, before its body can run. (A skip in
/// a global environment's set-up would leave the tests unrun but counted as
/// passed, so the skip would not show.)
class SkipEveryTest : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest &) override {
    std::fprintf(stderr, "LibjitConv512Tests: this host lacks AVX-512 "
                         "(x86-64-v4): every test skips\n");
  }
  void OnTestStart(const testing::TestInfo &) override {
    GTEST_SKIP() << "the kernels built for 512-bit vectors need AVX-512, "
                    "which this host lacks";
  }
};

bool installSkips() {
  if (tarq::test::hostRunsX86_64V4())
    return false;
  // gtest owns its listeners.
  testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest);
  return true;
}

const bool skipsEveryTest = installSkips();

} // namespace
