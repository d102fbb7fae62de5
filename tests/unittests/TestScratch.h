#ifndef TARQ_TESTS_UNITTESTS_TESTSCRATCH_H
#define TARQ_TESTS_UNITTESTS_TESTSCRATCH_H

#include <cstdlib>
#include <sys/stat.h>

/// Under ctest, TEST_TMPDIR names the build tree's scratch folder (GoogleTest
/// and glog write there). Handing it on as TMPDIR keeps LLVM's temporary
/// files, and those of the programs the tests start, there too. A test
/// binary started by hand takes the same folder, so that its log files stay
/// in the build tree as well.
inline void useTestScratchAsTmpdir() {
  const char *dir = std::getenv("TEST_TMPDIR");
#ifdef TARQ_TEST_SCRATCH_DIR
  if (!dir || !*dir) {
    mkdir(TARQ_TEST_SCRATCH_DIR, 0777);
    setenv("TEST_TMPDIR", TARQ_TEST_SCRATCH_DIR, 1);
    dir = TARQ_TEST_SCRATCH_DIR;
  }
#endif
  if (dir && *dir)
    setenv("TMPDIR", dir, 1);
}

#endif // TARQ_TESTS_UNITTESTS_TESTSCRATCH_H
