// Whether this host runs the int8 kernels that a program of the multiply-add
// tests is built with: its width and form, or the portable emulation, which
// any x86-64 runs.
#ifndef TARQ_TESTS_UNITTESTS_LIBJITINT8HOST_H
#define TARQ_TESTS_UNITTESTS_LIBJITINT8HOST_H

#include "HostFeatures.h"

inline bool hostRunsTheKernels() {
#if defined(TARQ_TEST_I8_EMULATED)
  return true;
#elif defined(TARQ_TEST_I8_VNNI) && defined(LIBJIT_VECTOR_FLOATS) &&          \
    LIBJIT_VECTOR_FLOATS == 16
  return tarq::test::hostRunsAVX512VNNI();
#elif defined(TARQ_TEST_I8_VNNI)
  return tarq::test::hostRunsAVXVNNI();
#elif defined(LIBJIT_VECTOR_FLOATS) && LIBJIT_VECTOR_FLOATS == 16
  return tarq::test::hostRunsX86_64V4();
#else
  return tarq::test::hostRunsAVX2();
#endif
}

#endif // TARQ_TESTS_UNITTESTS_LIBJITINT8HOST_H
