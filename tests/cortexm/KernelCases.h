/* The cases on which the Cortex-M and q7 kernels must give the same bits on
 * the host and on the emulated Cortex-M7: a table of shapes per kernel
 * family, inputs made by a fixed generator, and a hash of every output.
 * Included by the bare-metal program (as C) and by the host tests (as
 * C++); both run the same kernels over the same inputs. */

#ifndef TARQ_TESTS_CORTEXM_KERNELCASES_H
#define TARQ_TESTS_CORTEXM_KERNELCASES_H

#include "arm_cm_kernels.h"

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
/* These prototypes are written out by hand and must match the definitions: with C linkage the
   linker does not compare parameter types. */
void libjit_arm_cm7_relu_q7(const int8_t *src, int8_t *dst, int32_t n);
void libjit_arm_cm7_clip_q7(const int8_t *src, int8_t *dst, int32_t n,
                            int32_t lo, int32_t hi);
void libjit_arm_cm7_rescale_q7(const int8_t *src, int8_t *dst, int32_t n,
                               int32_t shift);
#ifdef __cplusplus
}
#endif

/* One convolution geometry with its quantization parameters. */
typedef struct {
  /* The rows of cm_conv_cases are initialized by position, so the order of these fields is the
     column order of the table. */
  int32_t inpH, inpW, inpC, outC, kH, kW, sH, sW, dH, dW;
  /* The order is top, left, bottom, right. Kernels are handed only padT and padL; padB and padR
     reach them through the output size alone. */
  int32_t padT, padL, padB, padR;
  int32_t inpOffset, fltOffset, outOffset;
  /* The CWQ variants do not take this value itself but one scale per output channel derived from
     it. */
  float outScale;
} cm_conv_case;

/* Standard shapes (the depthwise kernels use outC = inpC, the 1x1 ones
 * kH = kW = 1 and no padding): pads, strides, dilations, odd channels. */
static const cm_conv_case cm_conv_cases[] = {
    {5, 5, 4, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -3, 2, 5, 0.0125f},
    {6, 7, 3, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 7, -1, -4, 0.02f},
    {7, 6, 5, 2, 2, 3, 1, 2, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0.004f},
    {8, 8, 8, 4, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, -128, 3, -128, 0.01f},
    {9, 5, 7, 3, 3, 2, 2, 1, 2, 1, 0, 0, 0, 1, 12, -7, 20, 0.03f},
    {4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 5, 5, -5, 0.5f},
    {3, 3, 16, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -1, 0, 1, 0.002f},
};
#define CM_NUM_CONV_CASES \
  ((int32_t)(sizeof(cm_conv_cases) / sizeof(cm_conv_cases[0])))

/* The kernel families of the table. */
enum {
  /* The value of a family goes into the seed of its inputs and into the reports, so inserting or
     reordering entries changes the hashes of the families that move. */
  CM_STD_I8,
  CM_DW_I8,
  CM_1X1_I8,
  CM_CWQ_STD_I8,
  CM_CWQ_DW_I8,
  CM_CWQ_1X1_I8,
  /* The float families start here and must stay together at the end, because cm_is_float compares
     with this value. */
  CM_STD_F,
  CM_DW_F,
  CM_1X1_V1_F,
  CM_1X1_V2_F,
  CM_1X1_V3_F,
  CM_NUM_CONV_VARIANTS
};

static inline int32_t cm_out_dim(int32_t in, int32_t padA, int32_t padB,
                                 int32_t k, int32_t d, int32_t s) {
  /* The window spans (k - 1) * d + 1 inputs, and a last step that does not fit is dropped by the
     division. For in 6, pads 1 and 1, k 3, d 1, s 2: (8 - 3) / 2 + 1 = 3. With in 8, pads 2 and 2
     and d 2 the window spans 5, giving 8. */
  return (in + padA + padB - ((k - 1) * d + 1)) / s + 1;
}

static inline int cm_is_1x1(int v) {
  return v == CM_1X1_I8 || v == CM_CWQ_1X1_I8 || v == CM_1X1_V1_F ||
         v == CM_1X1_V2_F || v == CM_1X1_V3_F;
}

static inline int cm_is_dw(int v) {
  return v == CM_DW_I8 || v == CM_CWQ_DW_I8 || v == CM_DW_F;
}

static inline int cm_is_float(int v) { return v >= CM_STD_F; }

/* The case as the variant sees it: a 1x1 kernel has a 1x1 window of
 * stride 1 and no padding, a depthwise one as many outputs as inputs. */
static inline cm_conv_case cm_effective(int v, int32_t idx) {
  /* A copy, so the table row stays as it is for the other variants. */
  cm_conv_case c = cm_conv_cases[idx];
  if (cm_is_1x1(v)) {
    /* Dilation is reset as well, so a 1x1 variant never counts as dilated in cm_run_conv. */
    c.kH = c.kW = c.sH = c.sW = c.dH = c.dW = 1;
    c.padT = c.padL = c.padB = c.padR = 0;
  }
  if (cm_is_dw(v)) {
    /* Case 0 has 4 inputs and 3 outputs; a depthwise variant runs it with 4 outputs. */
    c.outC = c.inpC;
  }
  return c;
}

/* Must hold the largest input, filter and output of any case, as the fill loops do not check it.
   The largest now is the standard filter of the last convolution case: 3 * 3 * 16 * 9 = 1296
   elements. */
#define CM_MAX_ELEMS 4096

/* The inputs and outputs of one case. */
typedef struct {
  /* The struct takes a little over 96 KiB, which matters for where a bare-metal program places it.
     flt keeps the generated filter order, while fltKernel holds the copy that the standard int8
     kernels read. */
  int8_t inp[CM_MAX_ELEMS], flt[CM_MAX_ELEMS], fltKernel[CM_MAX_ELEMS];
  /* One entry per output channel. The most any case needs is 16, from the last case run depthwise. */
  int32_t bias[64];
  float scales[64];
  float finp[CM_MAX_ELEMS], fflt[CM_MAX_ELEMS], fbias[64];
  int8_t out[CM_MAX_ELEMS];
  float fout[CM_MAX_ELEMS];
  int8_t scratch[8 * CM_MAX_ELEMS];
  /* Set by each convolution or pooling run; the hash of that run covers outElems elements. */
  int32_t outH, outW, outElems;
} cm_buffers;

/* Every run sets this before its first draw, so a case gives the same inputs whichever cases ran
   before it. The state is shared, so runs must not overlap. */
static uint32_t cm_rand_state;

static inline uint32_t cm_rand(void) {
  cm_rand_state = cm_rand_state * 1664525u + 1013904223u;
  /* The low bits of such a generator repeat quickly (the lowest one just alternates), so the
     lowest eight are dropped. */
  return cm_rand_state >> 8;
}

static inline int8_t cm_rand_i8(void) { return (int8_t)(cm_rand() & 0xFF); }

/* Multiples of 1/64 in [-2, 2): exact in float. */
static inline float cm_rand_f(void) {
  /* A drawn byte of 0 gives -2, 128 gives 0 and 255 gives 127 / 64 = 1.984375. */
  return (float)((int32_t)(cm_rand() & 0xFF) - 128) / 64.0f;
}

/* The hash of a byte range (FNV-1a). */
static inline uint32_t cm_hash(const void *data, size_t n) {
  const uint8_t *p = (const uint8_t *)data;
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    /* The multiplication wraps modulo 2^32 in unsigned arithmetic, so the result is the same on
       both machines. Since each step depends on the previous one, the order of the bytes counts
       too. */
    h = (h ^ p[i]) * 16777619u;
  }
  return h;
}

/* Fills \p b with the inputs of case \p idx of variant \p v and runs the
 * kernel; the output is in b->out (int8) or b->fout (float). */
static void cm_run_conv(cm_buffers *b, int v, int32_t idx) {
  const cm_conv_case c = cm_effective(v, idx);
  /* Distinct for every pair of variant and case as long as there are at most 131 cases: variant 0
     uses the factors 1 to 7, variant 1 starts at 132. The + 1 keeps the first seed from being
     zero. */
  cm_rand_state = 0x9E3779B9u * (uint32_t)(v * 131 + idx + 1);
  const int32_t outH = cm_out_dim(c.inpH, c.padT, c.padB, c.kH, c.dH, c.sH);
  const int32_t outW = cm_out_dim(c.inpW, c.padL, c.padR, c.kW, c.dW, c.sW);
  const int32_t nIn = c.inpH * c.inpW * c.inpC;
  /* Weights per output channel. Case 0 has 3 * 3 * 4 = 36 for a standard kernel, 108 in all;
     depthwise it has 9 for each of 4 channels. */
  const int32_t run = c.kH * c.kW * (cm_is_dw(v) ? 1 : c.inpC);
  const int32_t nFlt = run * c.outC;
  const int dil = c.dH != 1 || c.dW != 1;
  b->outH = outH;
  b->outW = outW;
  b->outElems = outH * outW * c.outC;
  /* Integer and float values are drawn in turn whatever the variant uses. Leaving out the unused
     draws would shift all later values and change the hashes. */
  for (int32_t i = 0; i < nIn; ++i) {
    b->inp[i] = cm_rand_i8();
    b->finp[i] = cm_rand_f();
  }
  for (int32_t i = 0; i < nFlt; ++i) {
    b->flt[i] = cm_rand_i8();
    b->fflt[i] = cm_rand_f();
  }
  for (int32_t o = 0; o < c.outC; ++o) {
    /* From -2000 to 2000, both included. */
    b->bias[o] = (int32_t)(cm_rand() % 4001u) - 2000;
    b->fbias[o] = cm_rand_f();
    /* The factor runs from 0.5 to 0.5 + 63 / 64 = 1.484375 in exact steps, so channels get
       different scales that stay positive. */
    b->scales[o] = c.outScale * (0.5f + (float)(cm_rand() % 64u) / 64.0f);
  }
  memcpy(b->fltKernel, b->flt, (size_t)nFlt);
  if (v == CM_STD_I8 || v == CM_CWQ_STD_I8) {
    /* The kernel's filter order: the middle bytes of each whole group of
     * four of an output channel's run swapped. */
    for (int32_t o = 0; o < c.outC; ++o) {
      int8_t *r = b->fltKernel + o * run;
      /* Bytes a b c d become a c b d. Groups start anew with each output channel, and a tail
         shorter than four keeps its order: case 1 has runs of 27 bytes, six groups and three bytes
         left alone. */
      for (int32_t i = 0; i + 4 <= run; i += 4) {
        int8_t t = r[i + 1];
        r[i + 1] = r[i + 2];
        r[i + 2] = t;
      }
    }
  }
  /* Without this, an element the kernel failed to write would keep the result of an earlier case,
     and the hash would depend on the order of runs. The scratch buffer is not reset. */
  memset(b->out, 0x5A, sizeof(b->out));
  memset(b->fout, 0, sizeof(b->fout));
  const float lo = -3.0f, hi = 2.5f;
  switch (v) {
  case CM_STD_I8:
    /* Only cases 3 and 4 are dilated; the others go to the kernel that takes no dilation. Case 4
       dilates its height alone, which is enough. */
    if (dil)
      arm_cm_conv2d_std_dilated_i8(b->inp, b->fltKernel, b->bias, b->out,
                                   b->scratch, c.inpH, c.inpW, c.inpC, outH,
                                   outW, c.outC, c.kH, c.kW, c.sH, c.sW, c.dH,
                                   c.dW, c.padT, c.padL, c.inpOffset,
                                   c.fltOffset, c.outOffset, c.outScale);
    else
      arm_cm_conv2d_std_i8(b->inp, b->fltKernel, b->bias, b->out, b->scratch,
                           c.inpH, c.inpW, c.inpC, outH, outW, c.outC, c.kH,
                           c.kW, c.sH, c.sW, c.padT, c.padL, c.inpOffset,
                           c.fltOffset, c.outOffset, c.outScale);
    break;
  case CM_CWQ_STD_I8:
    /* The CWQ kernels take the array of scales in place of outScale and are given no filter
       offset. */
    if (dil)
      arm_cm_conv2d_cwq_std_dilated_i8(
          b->inp, b->fltKernel, b->bias, b->out, b->scratch, c.inpH, c.inpW,
          c.inpC, outH, outW, c.outC, c.kH, c.kW, c.sH, c.sW, c.dH, c.dW,
          c.padT, c.padL, c.inpOffset, c.outOffset, b->scales);
    else
      arm_cm_conv2d_cwq_std_i8(b->inp, b->fltKernel, b->bias, b->out,
                               b->scratch, c.inpH, c.inpW, c.inpC, outH, outW,
                               c.outC, c.kH, c.kW, c.sH, c.sW, c.padT, c.padL,
                               c.inpOffset, c.outOffset, b->scales);
    break;
  case CM_DW_I8:
    /* Depthwise kernels get no outC, since it equals inpC here, and read the filter in its
       generated order. */
    if (dil)
      arm_cm_conv2d_dw_dilated_i8(b->inp, b->flt, b->bias, b->out, b->scratch,
                                  c.inpH, c.inpW, c.inpC, outH, outW, c.kH,
                                  c.kW, c.sH, c.sW, c.dH, c.dW, c.padT, c.padL,
                                  c.inpOffset, c.fltOffset, c.outOffset,
                                  c.outScale);
    else
      arm_cm_conv2d_dw_i8(b->inp, b->flt, b->bias, b->out, b->scratch, c.inpH,
                          c.inpW, c.inpC, outH, outW, c.kH, c.kW, c.sH, c.sW,
                          c.padT, c.padL, c.inpOffset, c.fltOffset,
                          c.outOffset, c.outScale);
    break;
  case CM_CWQ_DW_I8:
    if (dil)
      arm_cm_conv2d_cwq_dw_dilated_i8(
          b->inp, b->flt, b->bias, b->out, b->scratch, c.inpH, c.inpW, c.inpC,
          outH, outW, c.kH, c.kW, c.sH, c.sW, c.dH, c.dW, c.padT, c.padL,
          c.inpOffset, c.outOffset, b->scales);
    else
      arm_cm_conv2d_cwq_dw_i8(b->inp, b->flt, b->bias, b->out, b->scratch,
                              c.inpH, c.inpW, c.inpC, outH, outW, c.kH, c.kW,
                              c.sH, c.sW, c.padT, c.padL, c.inpOffset,
                              c.outOffset, b->scales);
    break;
  case CM_1X1_I8:
    /* Height and width are passed as one count of positions, and outC comes before inpC, unlike in
       the standard kernels. There is no scratch buffer and no input offset among the arguments. */
    arm_cm_conv2d_1x1_i8(b->inp, b->flt, b->bias, b->out, 0,
                         c.inpH * c.inpW, c.outC, c.inpC, c.fltOffset,
                         c.outOffset, c.outScale);
    break;
  case CM_CWQ_1X1_I8:
    arm_cm_conv2d_cwq_1x1_i8(b->inp, b->flt, b->bias, b->out, 0,
                             c.inpH * c.inpW, c.outC, c.inpC, c.outOffset,
                             b->scales);
    break;
  case CM_STD_F:
    if (dil)
      arm_cm_conv2d_std_dilated_f(b->finp, b->fflt, b->fbias, b->fout,
                                  b->scratch, c.inpH, c.inpW, c.inpC, outH,
                                  outW, c.outC, c.kH, c.kW, c.sH, c.sW, c.dH,
                                  c.dW, c.padT, c.padL, lo, hi);
    else
      arm_cm_conv2d_std_f(b->finp, b->fflt, b->fbias, b->fout, b->scratch,
                          c.inpH, c.inpW, c.inpC, outH, outW, c.outC, c.kH,
                          c.kW, c.sH, c.sW, c.padT, c.padL, lo, hi);
    break;
  case CM_DW_F:
    if (dil)
      arm_cm_conv2d_dw_dilated_f(b->finp, b->fflt, b->fbias, b->fout, 0,
                                 c.inpH, c.inpW, c.inpC, outH, outW, c.kH,
                                 c.kW, c.sH, c.sW, c.dH, c.dW, c.padT, c.padL,
                                 lo, hi);
    else
      arm_cm_conv2d_dw_f(b->finp, b->fflt, b->fbias, b->fout, 0, c.inpH,
                         c.inpW, c.inpC, outH, outW, c.kH, c.kW, c.sH, c.sW,
                         c.padT, c.padL, lo, hi);
    break;
  case CM_1X1_V1_F:
    arm_cm_conv2d_1x1_v1_f(b->finp, b->fflt, b->fbias, b->fout, 0,
                           c.inpH * c.inpW, c.outC, c.inpC, 3, lo, hi);
    break;
  case CM_1X1_V2_F:
    arm_cm_conv2d_1x1_v2_f(b->finp, b->fflt, b->fbias, b->fout, 0,
                           c.inpH * c.inpW, c.outC, c.inpC, 2, lo, hi);
    break;
  case CM_1X1_V3_F:
    arm_cm_conv2d_1x1_v3_f(b->finp, b->fflt, b->fbias, b->fout, 0,
                           c.inpH * c.inpW, c.outC, c.inpC, 5, 2, lo, hi);
    break;
  default:
    break;
  }
}

static inline uint32_t cm_conv_hash(const cm_buffers *b, int v) {
  /* Needs the v of the run that filled b, as it selects the buffer. Floats are hashed by their
     bits, so even 0.0 and -0.0 count as different. */
  return cm_is_float(v) ? cm_hash(b->fout, (size_t)b->outElems * 4)
                        : cm_hash(b->out, (size_t)b->outElems);
}

/* Max pooling: {inpH, inpW, inpC, kH, kW, sH, sW, padT, padL, padB, padR}. */
static const int32_t cm_pool_cases[][11] = {
    {4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0}, {5, 5, 3, 2, 2, 2, 2, 1, 1, 0, 0},
    {6, 7, 5, 3, 3, 2, 2, 1, 1, 1, 1}, {3, 8, 9, 3, 2, 1, 3, 0, 1, 2, 1},
};
#define CM_NUM_POOL_CASES \
  ((int32_t)(sizeof(cm_pool_cases) / sizeof(cm_pool_cases[0])))

static void cm_run_pool(cm_buffers *b, int32_t idx) {
  const int32_t *p = cm_pool_cases[idx];
  cm_rand_state = 0x51ED270Bu + (uint32_t)idx;
  /* Pads are stored as top, left, bottom, right, so height pairs columns 7 and 9 and width 8 and
     10. The last case gives (3 + 0 + 2 - 3) / 1 + 1 = 3 rows and (8 + 1 + 1 - 2) / 3 + 1 = 3
     columns. */
  const int32_t outH = cm_out_dim(p[0], p[7], p[9], p[3], 1, p[5]);
  const int32_t outW = cm_out_dim(p[1], p[8], p[10], p[4], 1, p[6]);
  b->outH = outH;
  b->outW = outW;
  b->outElems = outH * outW * p[2];
  for (int32_t i = 0; i < p[0] * p[1] * p[2]; ++i) {
    b->inp[i] = cm_rand_i8();
  }
  memset(b->out, 0x5A, sizeof(b->out));
  arm_cm_maxpool_i8(b->inp, b->out, b->scratch, p[0], p[1], p[2], outH, outW,
                    p[3], p[4], p[5], p[6], p[7], p[8]);
}

/* Element-wise cases: counts, and the constants of the addition and the
 * shifts and bounds of the q7 kernels. */
static const int32_t cm_elem_counts[] = {0, 1, 3, 4, 5, 17, 64, 203};
#define CM_NUM_ELEM_COUNTS \
  ((int32_t)(sizeof(cm_elem_counts) / sizeof(cm_elem_counts[0])))
static const int32_t cm_add_consts[][3] = {
    {16384, 16384, 0}, {8192, -16384, 8192}, {20000, 5000, -300000},
    {-16384, 32767, 123456}};
static const int32_t cm_shifts[] = {-7, -3, -2, -1, 0, 1, 3};
/* In the last pair the lower bound exceeds the upper, so the result shows which is applied last:
   40 if it is the lower, -40 if it is the upper. */
static const int32_t cm_clip_bounds[][2] = {
    {-128, -8}, {-20, 30}, {0, 127}, {40, -40}};

/* Runs every element-wise kernel case, reporting each hash. */
static void cm_run_elementwise(cm_buffers *b,
                               void (*report)(const char *, int32_t, int32_t,
                                              uint32_t)) {
  for (int32_t ci = 0; ci < CM_NUM_ELEM_COUNTS; ++ci) {
    const int32_t n = cm_elem_counts[ci];
    /* The inputs are made once per count, and all kernels below read the same ones. */
    cm_rand_state = 0xC0FFEEu + (uint32_t)n;
    for (int32_t i = 0; i < n; ++i) {
      b->inp[i] = cm_rand_i8();
      b->flt[i] = cm_rand_i8();
    }
    /* The bounds of this loop and the two like it are literals and must follow the number of rows
       in their tables. */
    for (int32_t k = 0; k < 4; ++k) {
      /* Eight bytes beyond the output are filled and hashed as well, so a kernel that writes past
         n changes the hash. For n = 5 that is 13 bytes, the last eight of which should still be
         0x5A. */
      memset(b->out, 0x5A, (size_t)n + 8);
      arm_cm_add_i8(b->inp, b->flt, b->out, n, cm_add_consts[k][0],
                    cm_add_consts[k][1], cm_add_consts[k][2]);
      /* The first number is the index of the count, not the count itself; the second is the row of
         constants. */
      report("add", ci, k, cm_hash(b->out, (size_t)n + 8));
    }
    memset(b->out, 0x5A, (size_t)n + 8);
    libjit_arm_cm7_relu_q7(b->inp, b->out, n);
    report("relu", ci, 0, cm_hash(b->out, (size_t)n + 8));
    for (int32_t k = 0; k < 4; ++k) {
      memset(b->out, 0x5A, (size_t)n + 8);
      libjit_arm_cm7_clip_q7(b->inp, b->out, n, cm_clip_bounds[k][0],
                             cm_clip_bounds[k][1]);
      report("clip", ci, k, cm_hash(b->out, (size_t)n + 8));
    }
    for (int32_t k = 0; k < 7; ++k) {
      memset(b->out, 0x5A, (size_t)n + 8);
      libjit_arm_cm7_rescale_q7(b->inp, b->out, n, cm_shifts[k]);
      report("rescale", ci, k, cm_hash(b->out, (size_t)n + 8));
    }
  }
}

/* Runs every case, reporting each hash: what the bare-metal program prints
 * and the host test compares. */
static void cm_run_all(cm_buffers *b,
                       void (*report)(const char *, int32_t, int32_t,
                                      uint32_t)) {
  /* With the present tables this makes 11 * 7 = 77 convolution reports, then 4 for pooling and 8 *
     (4 + 1 + 4 + 7) = 128 element-wise, 209 in all. */
  for (int v = 0; v < CM_NUM_CONV_VARIANTS; ++v) {
    for (int32_t i = 0; i < CM_NUM_CONV_CASES; ++i) {
      cm_run_conv(b, v, i);
      /* The hash must be taken before the next run, which overwrites the same buffers. */
      report("conv", v, i, cm_conv_hash(b, v));
    }
  }
  for (int32_t i = 0; i < CM_NUM_POOL_CASES; ++i) {
    cm_run_pool(b, i);
    report("maxpool", i, 0, cm_hash(b->out, (size_t)b->outElems));
  }
  cm_run_elementwise(b, report);
}

#endif /* TARQ_TESTS_CORTEXM_KERNELCASES_H */
