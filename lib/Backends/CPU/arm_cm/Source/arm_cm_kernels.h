/*
 * Declares the C interface through which callers run the kernels on buffers they own: inputs,
 * filters, biases, an output and, where needed, a scratch area. The functions return nothing and
 * report no errors, so the sizes, layouts and scratch space have to be right before the call. Int8
 * convolutions sum in 32 bits, scale in float, add the output offset and saturate, while float
 * convolutions clamp to a given range. The "cwq" forms take an array of scales, one per output
 * channel, and no filter offset. Scratch contents carry nothing from one call to the next.
 */
#ifndef TARQ_BACKENDS_CPU_ARM_CM_ARM_CM_KERNELS_H
#define TARQ_BACKENDS_CPU_ARM_CM_ARM_CM_KERNELS_H

/* The Cortex-M kernels: int8 and float convolutions (standard, depthwise
 * and 1x1, plain and dilated), int8 max pooling and int8 addition, on
 * batch-1 NHWC tensors. Built for each Cortex-M processor into the prebuilt
 * objects that bundles link; the same source, without the DSP extension,
 * is their portable form.
 *
 * Layouts: input [inpH][inpW][inpC], output [outH][outW][outC]; standard
 * filter [outC][kernelH][kernelW][inpC] (int8: the two middle bytes of each
 * whole group of four swapped), depthwise filter [kernelH][kernelW][inpC];
 * 1x1 and fully-connected: lhs [lhsRows][numCols], rhs [rhsRows][numCols],
 * out [lhsRows][rhsRows]. Scratch: 4 * kernelH * kernelW * inpC bytes for
 * the int8 standard kernels, 8 * ... for the float standard kernels,
 * kernelH * kernelW * inpC for the int8 depthwise kernels, inpH * outW *
 * inpC for max pooling, none otherwise. */

#include <stdint.h>

/* In the host's kernel library every external function carries the
 * "libjit_" prefix (code generation keeps only the library functions a
 * program calls); there, where no prebuilt object supplies the kernels,
 * they are compiled in under these names. */
#ifdef TARQ_ARM_CM_IN_LIBJIT
#define arm_cm_conv2d_1x1_v1_f libjit_host_arm_cm_conv2d_1x1_v1_f
/* The renaming comes before the prototypes, so declarations, definitions and any caller that
   includes this header agree on the names. A kernel added below needs its own line here too, or it
   would lack the prefix in the host library. */
#define arm_cm_conv2d_1x1_v2_f libjit_host_arm_cm_conv2d_1x1_v2_f
#define arm_cm_conv2d_1x1_v3_f libjit_host_arm_cm_conv2d_1x1_v3_f
#define arm_cm_conv2d_1x1_i8 libjit_host_arm_cm_conv2d_1x1_i8
#define arm_cm_conv2d_cwq_1x1_i8 libjit_host_arm_cm_conv2d_cwq_1x1_i8
#define arm_cm_conv2d_std_f libjit_host_arm_cm_conv2d_std_f
#define arm_cm_conv2d_std_dilated_f libjit_host_arm_cm_conv2d_std_dilated_f
#define arm_cm_conv2d_std_i8 libjit_host_arm_cm_conv2d_std_i8
#define arm_cm_conv2d_std_dilated_i8 libjit_host_arm_cm_conv2d_std_dilated_i8
#define arm_cm_conv2d_cwq_std_i8 libjit_host_arm_cm_conv2d_cwq_std_i8
#define arm_cm_conv2d_cwq_std_dilated_i8 libjit_host_arm_cm_conv2d_cwq_std_dilated_i8
#define arm_cm_conv2d_dw_f libjit_host_arm_cm_conv2d_dw_f
#define arm_cm_conv2d_dw_dilated_f libjit_host_arm_cm_conv2d_dw_dilated_f
#define arm_cm_conv2d_dw_i8 libjit_host_arm_cm_conv2d_dw_i8
#define arm_cm_conv2d_dw_dilated_i8 libjit_host_arm_cm_conv2d_dw_dilated_i8
#define arm_cm_conv2d_cwq_dw_i8 libjit_host_arm_cm_conv2d_cwq_dw_i8
#define arm_cm_conv2d_cwq_dw_dilated_i8 libjit_host_arm_cm_conv2d_cwq_dw_dilated_i8
#define arm_cm_maxpool_i8 libjit_host_arm_cm_maxpool_i8
#define arm_cm_add_i8 libjit_host_arm_cm_add_i8
#endif


#ifdef __cplusplus
extern "C" {
#endif

/* Takes one bias per right row. The group size sets only the order of work, and values below 1
   count as 1. For an unclamped result pass minus and plus infinity as the bounds. The scratch
   pointer is not used by any of the 1x1 kernels. */
void arm_cm_conv2d_1x1_v1_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t lhsRowsGrp, float outMin, float outMax);
/* Gives the same results as the first variant for the same data; here the group size applies to
   the filter rows, and every left row is run against one group before the next begins. */
void arm_cm_conv2d_1x1_v2_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t rhsRowsGrp, float outMin, float outMax);
/* Takes a group size for each side. Neither has to divide its row count, as the last group is
   simply shorter. */
void arm_cm_conv2d_1x1_v3_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t lhsRowsGrp, int32_t rhsRowsGrp,
                            float outMin, float outMax);
/* There is no parameter for the left offset: a non-zero one must already be folded into the
   biases. rhsOffset is subtracted from each right value, and the right rows are in natural order,
   without the swap of the standard int8 filters. */
void arm_cm_conv2d_1x1_i8(const int8_t *lhsPtr, const int8_t *rhsPtr,
                          const int32_t *biasPtr, int8_t *outPtr,
                          int8_t *scratchPtr, int32_t lhsRows, int32_t rhsRows,
                          int32_t numCols, int32_t rhsOffset, int32_t outOffset,
                          float outScale);
/* outScale must point to rhsRows scales and is only read, although it is not const. Right values
   are used without an offset, so they must be quantized around zero. */
void arm_cm_conv2d_cwq_1x1_i8(const int8_t *lhsPtr, const int8_t *rhsPtr,
                              const int32_t *biasPtr, int8_t *outPtr,
                              int8_t *scratchPtr, int32_t lhsRows,
                              int32_t rhsRows, int32_t numCols,
                              int32_t outOffset, float *outScale);

/* The scratch buffer must be aligned for float. padT and padL are the top and left padding only;
   the other two sides follow from outH and outW, and positions beyond the input count as 0. */
void arm_cm_conv2d_std_f(const float *inpPtr, const float *fltPtr,
                         const float *biasPtr, float *outPtr,
                         int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                         int32_t inpC, int32_t outH, int32_t outW,
                         int32_t outC, int32_t kernelH, int32_t kernelW,
                         int32_t strideH, int32_t strideW, int32_t padT,
                         int32_t padL, float outMin, float outMax);
/* The scratch need depends on the kernel size and not on the dilations, because only the sampled
   pixels are gathered. Dilations of 1 give the plain kernel. */
void arm_cm_conv2d_std_dilated_f(
    const float *inpPtr, const float *fltPtr, const float *biasPtr,
    float *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, float outMin,
    float outMax);
/* The swap in the filter runs over each output channel's kernelH * kernelW * inpC weights as one
   sequence. A 3x3 kernel with 3 input channels has 27 weights: six groups of four are swapped and
   the last three stay in order. The scratch buffer must be aligned for int16_t. */
void arm_cm_conv2d_std_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                          const int32_t *biasPtr, int8_t *outPtr,
                          int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                          int32_t inpC, int32_t outH, int32_t outW,
                          int32_t outC, int32_t kernelH, int32_t kernelW,
                          int32_t strideH, int32_t strideW, int32_t padT,
                          int32_t padL, int32_t inpOffset, int32_t fltOffset,
                          int32_t outOffset, float outScale);
/* Uses the same filter layout and scratch as the plain form, so one prepared filter serves any
   dilation. */
void arm_cm_conv2d_std_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t fltOffset, int32_t outOffset, float outScale);
/* outScale holds outC scales, indexed like the biases. The filter still needs the swapped layout,
   and its weights must be quantized around zero. */
void arm_cm_conv2d_cwq_std_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                              const int32_t *biasPtr, int8_t *outPtr,
                              int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                              int32_t inpC, int32_t outH, int32_t outW,
                              int32_t outC, int32_t kernelH, int32_t kernelW,
                              int32_t strideH, int32_t strideW, int32_t padT,
                              int32_t padL, int32_t inpOffset,
                              int32_t outOffset, float *outScale);
/* Adds dilations to the per-channel form; input and output still have one offset each for the
   whole tensor. */
void arm_cm_conv2d_cwq_std_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t outOffset, float *outScale);

/* Each input channel gives one output channel, so there is no outC, and the bias holds inpC
   values. The scratch pointer is not used. */
void arm_cm_conv2d_dw_f(const float *inpPtr, const float *fltPtr,
                        const float *biasPtr, float *outPtr,
                        int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                        int32_t inpC, int32_t outH, int32_t outW,
                        int32_t kernelH, int32_t kernelW, int32_t strideH,
                        int32_t strideW, int32_t padT, int32_t padL,
                        float outMin, float outMax);
/* Taps that land outside the input are left out of the sum, which equals zero padding. */
void arm_cm_conv2d_dw_dilated_f(const float *inpPtr, const float *fltPtr,
                                const float *biasPtr, float *outPtr,
                                int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                                int32_t inpC, int32_t outH, int32_t outW,
                                int32_t kernelH, int32_t kernelW,
                                int32_t strideH, int32_t strideW,
                                int32_t dilationH, int32_t dilationW,
                                int32_t padT, int32_t padL, float outMin,
                                float outMax);
/* The filter is in natural order here, without the swap of the standard int8 kernels. inpOffset
   must fit int8_t, because padding is written as that byte. */
void arm_cm_conv2d_dw_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                         const int32_t *biasPtr, int8_t *outPtr,
                         int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                         int32_t inpC, int32_t outH, int32_t outW,
                         int32_t kernelH, int32_t kernelW, int32_t strideH,
                         int32_t strideW, int32_t padT, int32_t padL,
                         int32_t inpOffset, int32_t fltOffset,
                         int32_t outOffset, float outScale);
/* The scratch holds one window of sampled pixels and so does not grow with the dilations. */
void arm_cm_conv2d_dw_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t fltOffset, int32_t outOffset, float outScale);
/* outScale holds inpC scales, one for each channel, and the weights carry no offset. */
void arm_cm_conv2d_cwq_dw_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                             const int32_t *biasPtr, int8_t *outPtr,
                             int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                             int32_t inpC, int32_t outH, int32_t outW,
                             int32_t kernelH, int32_t kernelW, int32_t strideH,
                             int32_t strideW, int32_t padT, int32_t padL,
                             int32_t inpOffset, int32_t outOffset,
                             float *outScale);
/* The per-channel scales and the biases are both indexed by input channel, whatever the dilations
   are. */
void arm_cm_conv2d_cwq_dw_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t outOffset, float *outScale);

/* There are no scales or offsets because values are only compared and copied, so the output has
   the same quantization as the input. The scratch must hold a row of results for every input row,
   not just for one window. A window that touches no input gives -128. */
void arm_cm_maxpool_i8(const int8_t *inpPtr, int8_t *outPtr,
                       int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                       int32_t inpC, int32_t outH, int32_t outW,
                       int32_t kernelH, int32_t kernelW, int32_t strideH,
                       int32_t strideW, int32_t padT, int32_t padL);
/* Computes (lhs * scaleLhs + rhs * scaleRhs + offsetEff) / 16384, rounded to nearest and
   saturated. Factors are in units of 1/16384, so 16384 means 1.0, and they must fit 16 bits.
   offsetEff is in the same units: raising the result by 5 takes 81920. A size of zero writes
   nothing. */
void arm_cm_add_i8(const int8_t *lhsPtr, const int8_t *rhsPtr, int8_t *outPtr,
                   int32_t size, int32_t scaleLhs, int32_t scaleRhs,
                   int32_t offsetEff);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARQ_BACKENDS_CPU_ARM_CM_ARM_CM_KERNELS_H */
