// The q7 kernels of the CMSIS instructions: int8 tensors of power-of-two
// scale and offset 0, so a change of scale is a shift of the raw value and
// an activation compares raw values. Each has a portable form and a
// Cortex-M7 form in Armv7E-M assembly with the DSP extension; on targets
// without the extension the Cortex-M7 names run the portable forms.

#include "libjit_defs.h"

namespace {

inline int8_t saturateQ7(int32_t v) {
  return int8_t(v < -128 ? -128 : (v > 127 ? 127 : v));
}

/// x shifted by s: left for s >= 0, else divided by 2^-s with halves
/// rounded up.
inline int32_t shiftQ7(int32_t x, int32_t s) {
  return s >= 0 ? int32_t(uint32_t(x) << s) : (x + (1 << (-s - 1))) >> -s;
}

} // namespace

extern "C" {

void libjit_arm_relu_q7(const int8_t *src, int8_t *dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = src[i] > 0 ? src[i] : int8_t(0);
  }
}

void libjit_arm_clip_q7(const int8_t *src, int8_t *dst, int32_t n, int32_t lo,
                        int32_t hi) {
  const int8_t l = int8_t(lo), h = int8_t(hi);
  for (int32_t i = 0; i < n; ++i) {
    int8_t v = src[i] < l ? l : src[i];
    dst[i] = v > h ? h : v;
  }
}

void libjit_arm_rescale_q7(const int8_t *src, int8_t *dst, int32_t n,
                           int32_t shift) {
  for (int32_t i = 0; i < n; ++i) {
    dst[i] = saturateQ7(shiftQ7(src[i], shift));
  }
}

#if defined(__ARM_FEATURE_DSP)

// Four lanes per word: a signed bytewise subtraction sets one flag per
// lane, and SEL merges by those flags. Labels carry %= so that inlined
// copies do not clash; words load from any byte address.

void libjit_arm_cm7_relu_q7(const int8_t *src, int8_t *dst, int32_t n) {
  int32_t words = n >> 2;
  if (words > 0) {
    int32_t w, t;
    __asm__ volatile("1%=:\n\t"
                     "ldr %[w], [%[src]], #4\n\t"
                     "ssub8 %[t], %[w], %[zero]\n\t"
                     "sel %[w], %[w], %[zero]\n\t"
                     "str %[w], [%[dst]], #4\n\t"
                     "subs %[words], %[words], #1\n\t"
                     "bne 1%=b\n\t"
                     : [src] "+r"(src), [dst] "+r"(dst), [words] "+r"(words),
                       [w] "=&r"(w), [t] "=&r"(t)
                     : [zero] "r"(0)
                     : "memory", "cc");
  }
  for (int32_t i = 0; i < (n & 3); ++i) {
    dst[i] = src[i] > 0 ? src[i] : int8_t(0);
  }
}

void libjit_arm_cm7_clip_q7(const int8_t *src, int8_t *dst, int32_t n,
                            int32_t lo, int32_t hi) {
  const int8_t l = int8_t(lo), h = int8_t(hi);
  int32_t words = n >> 2;
  if (words > 0) {
    const uint32_t lo4 = uint32_t(uint8_t(l)) * 0x01010101u;
    const uint32_t hi4 = uint32_t(uint8_t(h)) * 0x01010101u;
    int32_t w, t;
    __asm__ volatile("1%=:\n\t"
                     "ldr %[w], [%[src]], #4\n\t"
                     "ssub8 %[t], %[w], %[lo]\n\t"
                     "sel %[w], %[w], %[lo]\n\t"
                     "ssub8 %[t], %[w], %[hi]\n\t"
                     "sel %[w], %[hi], %[w]\n\t"
                     "str %[w], [%[dst]], #4\n\t"
                     "subs %[words], %[words], #1\n\t"
                     "bne 1%=b\n\t"
                     : [src] "+r"(src), [dst] "+r"(dst), [words] "+r"(words),
                       [w] "=&r"(w), [t] "=&r"(t)
                     : [lo] "r"(lo4), [hi] "r"(hi4)
                     : "memory", "cc");
  }
  for (int32_t i = 0; i < (n & 3); ++i) {
    int8_t v = src[i] < l ? l : src[i];
    dst[i] = v > h ? h : v;
  }
}

void libjit_arm_cm7_rescale_q7(const int8_t *src, int8_t *dst, int32_t n,
                               int32_t shift) {
  if (n <= 0) {
    return;
  }
  int32_t v;
  if (shift >= 0) {
    __asm__ volatile("1%=:\n\t"
                     "ldrsb %[v], [%[src]], #1\n\t"
                     "lsl %[v], %[v], %[s]\n\t"
                     "ssat %[v], #8, %[v]\n\t"
                     "strb %[v], [%[dst]], #1\n\t"
                     "subs %[n], %[n], #1\n\t"
                     "bne 1%=b\n\t"
                     : [src] "+r"(src), [dst] "+r"(dst), [n] "+r"(n),
                       [v] "=&r"(v)
                     : [s] "r"(shift)
                     : "memory", "cc");
  } else {
    const int32_t right = -shift, round = 1 << (right - 1);
    __asm__ volatile("1%=:\n\t"
                     "ldrsb %[v], [%[src]], #1\n\t"
                     "qadd %[v], %[v], %[round]\n\t"
                     "asr %[v], %[v], %[s]\n\t"
                     "ssat %[v], #8, %[v]\n\t"
                     "strb %[v], [%[dst]], #1\n\t"
                     "subs %[n], %[n], #1\n\t"
                     "bne 1%=b\n\t"
                     : [src] "+r"(src), [dst] "+r"(dst), [n] "+r"(n),
                       [v] "=&r"(v)
                     : [s] "r"(right), [round] "r"(round)
                     : "memory", "cc");
  }
}

#else

void libjit_arm_cm7_relu_q7(const int8_t *src, int8_t *dst, int32_t n) {
  libjit_arm_relu_q7(src, dst, n);
}

void libjit_arm_cm7_clip_q7(const int8_t *src, int8_t *dst, int32_t n,
                            int32_t lo, int32_t hi) {
  libjit_arm_clip_q7(src, dst, n, lo, hi);
}

void libjit_arm_cm7_rescale_q7(const int8_t *src, int8_t *dst, int32_t n,
                               int32_t shift) {
  libjit_arm_rescale_q7(src, dst, n, shift);
}

#endif

} // extern "C"
