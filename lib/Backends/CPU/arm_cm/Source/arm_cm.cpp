// The kernel library's side of the Cortex-M support: the base addresses of
// the tightly coupled memories, and the wrappers through which generated
// code reaches the Cortex-M kernels. On an Arm target the kernels come from
// the prebuilt Cortex-M object linked with the bundle; the host's library
// carries their source (arm_cm_kernels.cpp) instead.

#include "arm_cm_kernels.h"

#include <stdint.h>

extern "C" {

/// The base address of each TCM, defined by the application of a bundle; a
/// weak reference, so that programs without TCMs link without it.
extern uint8_t *tarq_tcm_addr[] __attribute__((weak));

// The index is not checked here, and the symbol is weak: without a definition its address is null.
// Code that calls this therefore needs an application that defines the array with an entry for
// that index.
uint8_t *libjit_get_tcm_addr(int index) { return tarq_tcm_addr[index]; }

// Passes its arguments on unchanged, as the other 1x1 wrappers do. The rewrite names the kernel
// without a variant number, so the choice among v1, v2 and v3 has to be made before this call.
// Here just the left side has a group size.
void libjit_arm_cm_conv2d_1x1_v1_f(const float *lhs, const float *rhs,
                                   const float *bias, float *out,
                                   int8_t *scratch, int32_t lhsRows,
                                   int32_t rhsRows, int32_t numCols,
                                   int32_t lhsRowsGrp, float outMin,
                                   float outMax) {
  arm_cm_conv2d_1x1_v1_f(lhs, rhs, bias, out, scratch, lhsRows, rhsRows,
                         numCols, lhsRowsGrp, outMin, outMax);
}

// The group size is that of the right side. Its parameter types match those of v1 exactly, so
// calling the wrong one of the two compiles without complaint and swaps the meaning of that
// argument.
void libjit_arm_cm_conv2d_1x1_v2_f(const float *lhs, const float *rhs,
                                   const float *bias, float *out,
                                   int8_t *scratch, int32_t lhsRows,
                                   int32_t rhsRows, int32_t numCols,
                                   int32_t rhsRowsGrp, float outMin,
                                   float outMax) {
  arm_cm_conv2d_1x1_v2_f(lhs, rhs, bias, out, scratch, lhsRows, rhsRows,
                         numCols, rhsRowsGrp, outMin, outMax);
}

// Takes both group sizes, left before right. Both are int32_t, so their order is not checked by
// the compiler.
void libjit_arm_cm_conv2d_1x1_v3_f(const float *lhs, const float *rhs,
                                   const float *bias, float *out,
                                   int8_t *scratch, int32_t lhsRows,
                                   int32_t rhsRows, int32_t numCols,
                                   int32_t lhsRowsGrp, int32_t rhsRowsGrp,
                                   float outMin, float outMax) {
  arm_cm_conv2d_1x1_v3_f(lhs, rhs, bias, out, scratch, lhsRows, rhsRows,
                         numCols, lhsRowsGrp, rhsRowsGrp, outMin, outMax);
}

// There is no parameter for an input offset: optimizeARMCMConv has already folded it into the
// bias. The bias passed here must be that folded int32 one, or results are off by the offset times
// the sum of the weights. The filter offset is still applied by the kernel and so is passed.
void libjit_arm_cm_conv2d_1x1_i8(const int8_t *lhs, const int8_t *rhs,
                                 const int32_t *bias, int8_t *out,
                                 int8_t *scratch, int32_t lhsRows,
                                 int32_t rhsRows, int32_t numCols,
                                 int32_t rhsOffset, int32_t outOffset,
                                 float outScale) {
  arm_cm_conv2d_1x1_i8(lhs, rhs, bias, out, scratch, lhsRows, rhsRows, numCols,
                       rhsOffset, outOffset, outScale);
}

// Differs from the plain int8 version in two ways: outScale points to an array instead of being
// one value, and the filter offset is gone, since the rewrite accepts only channels whose filter
// offset is 0. The bias is again the folded one.
void libjit_arm_cm_conv2d_cwq_1x1_i8(const int8_t *lhs, const int8_t *rhs,
                                     const int32_t *bias, int8_t *out,
                                     int8_t *scratch, int32_t lhsRows,
                                     int32_t rhsRows, int32_t numCols,
                                     int32_t outOffset, float *outScale) {
  arm_cm_conv2d_cwq_1x1_i8(lhs, rhs, bias, out, scratch, lhsRows, rhsRows,
                           numCols, outOffset, outScale);
}

// The convolutions take the dilated kernel only when a dilation is not 1.
#define TARQ_ARM_CM_GEOMETRY                                                   \
  int32_t inpH, int32_t inpW, int32_t inpC, int32_t outH, int32_t outW
// Top and left padding are enough, as outH and outW already fix where the windows end. Both macros
// expand to runs of int32_t parameters, so a change of order here has to be repeated in the calls
// below and in the callers, with no help from the compiler.
#define TARQ_ARM_CM_WINDOW                                                     \
  int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW,          \
      int32_t dilationH, int32_t dilationW, int32_t padT, int32_t padL

void libjit_arm_cm_conv2d_std_f(const float *inp, const float *flt,
                                const float *bias, float *out, int8_t *scratch,
                                TARQ_ARM_CM_GEOMETRY, int32_t outC,
                                TARQ_ARM_CM_WINDOW, float outMin,
                                float outMax) {
  // One dilated axis is enough for the general kernel: dilations of 2 and 1 go to the else branch.
  // The plain kernel has no dilation parameters, so it must not be reached with other values.
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_std_f(inp, flt, bias, out, scratch, inpH, inpW, inpC, outH,
                        outW, outC, kernelH, kernelW, strideH, strideW, padT,
                        padL, outMin, outMax);
  } else {
    // Gets the same scratch as the plain kernel: the rewrite sizes it from the kernel height and
    // width and the input channels, eight bytes for each, and dilation plays no part.
    arm_cm_conv2d_std_dilated_f(inp, flt, bias, out, scratch, inpH, inpW,
                                inpC, outH, outW, outC, kernelH, kernelW,
                                strideH, strideW, dilationH, dilationW, padT,
                                padL, outMin, outMax);
  }
}

// flt must be in the byte order made by reorderStandardFilter, whichever branch is taken, because
// the rewrite swaps the bytes without looking at the dilation. The input offset is an argument
// here, and the bias is the converted one without folding.
void libjit_arm_cm_conv2d_std_i8(const int8_t *inp, const int8_t *flt,
                                 const int32_t *bias, int8_t *out,
                                 int8_t *scratch, TARQ_ARM_CM_GEOMETRY,
                                 int32_t outC, TARQ_ARM_CM_WINDOW,
                                 int32_t inpOffset, int32_t fltOffset,
                                 int32_t outOffset, float outScale) {
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_std_i8(inp, flt, bias, out, scratch, inpH, inpW, inpC, outH,
                         outW, outC, kernelH, kernelW, strideH, strideW, padT,
                         padL, inpOffset, fltOffset, outOffset, outScale);
  } else {
    arm_cm_conv2d_std_dilated_i8(inp, flt, bias, out, scratch, inpH, inpW,
                                 inpC, outH, outW, outC, kernelH, kernelW,
                                 strideH, strideW, dilationH, dilationW, padT,
                                 padL, inpOffset, fltOffset, outOffset,
                                 outScale);
  }
}

// Expects the reordered filter as well. It takes no filter offset, and the scales come as an
// array, which the kernels receive as a pointer and not as a copy.
void libjit_arm_cm_conv2d_cwq_std_i8(const int8_t *inp, const int8_t *flt,
                                     const int32_t *bias, int8_t *out,
                                     int8_t *scratch, TARQ_ARM_CM_GEOMETRY,
                                     int32_t outC, TARQ_ARM_CM_WINDOW,
                                     int32_t inpOffset, int32_t outOffset,
                                     float *outScale) {
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_cwq_std_i8(inp, flt, bias, out, scratch, inpH, inpW, inpC,
                             outH, outW, outC, kernelH, kernelW, strideH,
                             strideW, padT, padL, inpOffset, outOffset,
                             outScale);
  } else {
    arm_cm_conv2d_cwq_std_dilated_i8(
        inp, flt, bias, out, scratch, inpH, inpW, inpC, outH, outW, outC,
        kernelH, kernelW, strideH, strideW, dilationH, dilationW, padT, padL,
        inpOffset, outOffset, outScale);
  }
}

// Has no output channel count: a depthwise convolution makes one output channel per input channel,
// so inpC serves for both. The filter is the transposed one, with the channels last.
void libjit_arm_cm_conv2d_dw_f(const float *inp, const float *flt,
                               const float *bias, float *out, int8_t *scratch,
                               TARQ_ARM_CM_GEOMETRY, TARQ_ARM_CM_WINDOW,
                               float outMin, float outMax) {
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_dw_f(inp, flt, bias, out, scratch, inpH, inpW, inpC, outH,
                       outW, kernelH, kernelW, strideH, strideW, padT, padL,
                       outMin, outMax);
  } else {
    arm_cm_conv2d_dw_dilated_f(inp, flt, bias, out, scratch, inpH, inpW, inpC,
                               outH, outW, kernelH, kernelW, strideH, strideW,
                               dilationH, dilationW, padT, padL, outMin,
                               outMax);
  }
}

// Uses the transposed filter too, but in plain byte order, as the pair swap is made for the
// standard variants alone. Both offsets are passed, so nothing is folded into the bias. The
// scratch is one byte per window value, 144 for a 3x3 window over 16 channels.
void libjit_arm_cm_conv2d_dw_i8(const int8_t *inp, const int8_t *flt,
                                const int32_t *bias, int8_t *out,
                                int8_t *scratch, TARQ_ARM_CM_GEOMETRY,
                                TARQ_ARM_CM_WINDOW, int32_t inpOffset,
                                int32_t fltOffset, int32_t outOffset,
                                float outScale) {
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_dw_i8(inp, flt, bias, out, scratch, inpH, inpW, inpC, outH,
                        outW, kernelH, kernelW, strideH, strideW, padT, padL,
                        inpOffset, fltOffset, outOffset, outScale);
  } else {
    arm_cm_conv2d_dw_dilated_i8(inp, flt, bias, out, scratch, inpH, inpW,
                                inpC, outH, outW, kernelH, kernelW, strideH,
                                strideW, dilationH, dilationW, padT, padL,
                                inpOffset, fltOffset, outOffset, outScale);
  }
}

// The depthwise form with an array of scales. As in the other channelwise wrappers the filter
// offset is absent, because nonzero ones are refused before a node of this kind is made.
void libjit_arm_cm_conv2d_cwq_dw_i8(const int8_t *inp, const int8_t *flt,
                                    const int32_t *bias, int8_t *out,
                                    int8_t *scratch, TARQ_ARM_CM_GEOMETRY,
                                    TARQ_ARM_CM_WINDOW, int32_t inpOffset,
                                    int32_t outOffset, float *outScale) {
  if (dilationH == 1 && dilationW == 1) {
    arm_cm_conv2d_cwq_dw_i8(inp, flt, bias, out, scratch, inpH, inpW, inpC,
                            outH, outW, kernelH, kernelW, strideH, strideW,
                            padT, padL, inpOffset, outOffset, outScale);
  } else {
    arm_cm_conv2d_cwq_dw_dilated_i8(inp, flt, bias, out, scratch, inpH, inpW,
                                    inpC, outH, outW, kernelH, kernelW,
                                    strideH, strideW, dilationH, dilationW,
                                    padT, padL, inpOffset, outOffset,
                                    outScale);
  }
}

#undef TARQ_ARM_CM_GEOMETRY
#undef TARQ_ARM_CM_WINDOW

// No scale or offset is passed, which is why rewriteMaxPool demands the same ones on input and
// output. There is no dilation either. The scratch has to hold inpH * outW * inpC bytes, the size
// set in that rewrite.
void libjit_arm_cm_maxpool_i8(const int8_t *inp, int8_t *out, int8_t *scratch,
                              int32_t inpH, int32_t inpW, int32_t inpC,
                              int32_t outH, int32_t outW, int32_t kernelH,
                              int32_t kernelW, int32_t strideH,
                              int32_t strideW, int32_t padT, int32_t padL) {
  arm_cm_maxpool_i8(inp, out, scratch, inpH, inpW, inpC, outH, outW, kernelH,
                    kernelW, strideH, strideW, padT, padL);
}

// The factors and the offset are those of getARMCMAddConstants, with 14 fraction bits. For 8192,
// 4096 and -16384, inputs 20 and 8 stand for 10 + 2 - 1 = 11. A subtraction has the same form with
// a negative scaleRhs. Although the parameters are 32 bits wide, both factors must stay in the
// int16 range that fits() checks.
void libjit_arm_cm_add_i8(const int8_t *lhs, const int8_t *rhs, int8_t *out,
                          int32_t size, int32_t scaleLhs, int32_t scaleRhs,
                          int32_t offsetEff) {
  arm_cm_add_i8(lhs, rhs, out, size, scaleLhs, scaleRhs, offsetEff);
}

} // extern "C"
