// The 512-bit kernel test programs: every one of their tests runs kernels
// built for x86-64-v4 (and AVX512-VNNI in the VNNI program), so the
// program decides once, for all its tests, whether this host can run them.
// No test of its own can forget to skip.

#include "HostFeatures.h"

#include <cstdio>

#include "gtest/gtest.h"

namespace {

/// Marks each test skipped as it starts, before its body can run. (A skip in
/// a global environment's set-up would leave the tests unrun but counted as
/// passed, so the skip would not show.)
class SkipEveryTest : public testing::EmptyTestEventListener {
#if defined(TARQ_TEST_I8_VNNI)
  static constexpr const char *needs = "AVX-512 (x86-64-v4) and AVX512-VNNI";
#else
  static constexpr const char *needs = "AVX-512 (x86-64-v4)";
#endif
  void OnTestProgramStart(const testing::UnitTest &) override {
    std::fprintf(stderr, "this host lacks %s: every test skips\n", needs);
  }
  void OnTestStart(const testing::TestInfo &) override {
    GTEST_SKIP() << "the kernels built for 512-bit vectors need " << needs
                 << ", which this host lacks";
  }
};

bool hostRunsTheProgram() {
#if defined(TARQ_TEST_I8_VNNI)
  return tarq::test::hostRunsAVX512VNNI();
#else
  return tarq::test::hostRunsX86_64V4();
#endif
}

bool installSkips() {
  if (hostRunsTheProgram())
    return false;
  // gtest owns its listeners.
  testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest);
  return true;
}

const bool skipsEveryTest = installSkips();

} // namespace
