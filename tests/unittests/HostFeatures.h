#ifndef TARQ_TESTS_UNITTESTS_HOSTFEATURES_H
#define TARQ_TESTS_UNITTESTS_HOSTFEATURES_H

// What the processor running the tests can run, for tests of code built for
// a named x86 level.

namespace tarq {
namespace test {

/// Whether this processor has every feature of x86-64-v4 beyond x86-64-v3:
/// code built for 512-bit vectors (-mcpu=x86-64-v4, the 512-bit kernel
/// library) may use any of them.
inline bool hostRunsX86_64V4() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512cd") &&
         __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

/// Whether this processor has AVX2: the int8 multiply-add kernels of the
/// library built for 256-bit vectors use it.
inline bool hostRunsAVX2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

/// Whether this processor has AVX-VNNI: the int8 kernels of the library
/// built with VNNI for 256-bit vectors use it (with AVX2).
inline bool hostRunsAVXVNNI() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
#else
  return false;
#endif
}

/// Whether this processor runs the library built with VNNI for 512-bit
/// vectors: x86-64-v4 and AVX512-VNNI.
inline bool hostRunsAVX512VNNI() {
#if defined(__x86_64__)
  return hostRunsX86_64V4() && __builtin_cpu_supports("avx512vnni");
#else
  return false;
#endif
}

} // namespace test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_HOSTFEATURES_H
