#ifndef TARQ_TESTS_UNITTESTS_TESTSCRATCH_H
#define TARQ_TESTS_UNITTESTS_TESTSCRATCH_H

#include <cstdlib>

/// Under ctest, TEST_TMPDIR names the build tree's scratch folder (GoogleTest
/// and glog write there). Handing it on as TMPDIR keeps LLVM's temporary
/// files, and those of the programs the tests start, there too.
inline void useTestScratchAsTmpdir() {
  const char *dir = std::getenv("TEST_TMPDIR");
  if (dir && *dir)
    setenv("TMPDIR", dir, 1);
}

#endif // TARQ_TESTS_UNITTESTS_TESTSCRATCH_H
