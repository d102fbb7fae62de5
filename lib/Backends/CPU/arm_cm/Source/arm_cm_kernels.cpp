// The Cortex-M kernels (declared in arm_cm_kernels.h). Written in the C
// subset of C++ so that one source serves the prebuilt Cortex-M objects,
// the host's kernel library and the host tests. On a processor with the DSP
// extension the int8 inner products pack two int16 operands per register
// and use the dual multiply-accumulate; elsewhere the same sums are plain
// arithmetic, so every form gives the same bits. They allocate nothing and
// call nothing but memcpy and memset (as builtins, so that no C library
// header is needed).

#include "arm_cm_kernels.h"

#include <stddef.h>

#if defined(__ARM_FEATURE_DSP)
#include <arm_acle.h>
#endif

namespace {

// Both helpers work on plain signed values. Nested as min(127, max(-128, v)) they form the int8
// saturation used by requantize and arm_cm_add_i8, and they also trim block ends and pooling
// windows to the data.
inline int32_t minI32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxI32(int32_t a, int32_t b) { return a > b ? a : b; }

/// Rounds halves away from zero. Processors with a directed-rounding FPU
/// (and the host) round in one instruction; the Cortex-M4's FPU has none,
/// so there the half is added and the value truncated.
inline float roundAway(float t) {
#if defined(__ARM_ARCH) && __ARM_ARCH_PROFILE == 'M' &&                      \
    !defined(__ARM_FEATURE_DIRECTED_ROUNDING) && !(__ARM_FP & 8)
  // The cast to int32_t drops the fraction towards zero, so the half has to carry the sign of t:
  // 2.5 becomes 3.0 and gives 3, while -2.5 becomes -3.0 and gives -3. The value must fit int32_t
  // before the cast, which requantize ensures with its limits of one million either way.
  return float(int32_t(t > 0.0f ? t + 0.5f : t - 0.5f));
#else
  // roundf breaks ties away from zero whatever the current rounding mode. A builtin such as rintf,
  // which normally rounds ties to even, would turn 2.5 into 2 and change results.
  return __builtin_roundf(t);
#endif
}

/// acc * scale rounded, plus the output offset, saturated to int8.
inline int8_t requantize(int32_t acc, float scale, int32_t outOffset) {
  // The conversion is exact up to 2^24 in magnitude; a larger sum is first rounded to the nearest
  // float. For example, acc 1001 with scale 0.25 gives 250.25, which rounds to 250, and an output
  // offset of -128 then brings it to 122.
  float t = float(acc) * scale;
  // Beyond the int8 range either way: saturate before the integer
  // conversion, which would overflow.
  if (!(t < 1e6f)) {
    // The negated comparison also sends a NaN here, so it yields 127 instead of reaching the
    // integer cast. The output offset is ignored on this path, which is only right while the
    // offset is tiny compared with one million.
    return 127;
  }
  if (t < -1e6f) {
    // As above, an int8-sized output offset could not bring such a value back into range, so it is
    // left out.
    return -128;
  }
  // The offset is added after rounding and before saturation. Saturating first would clip values
  // that the offset still moves into range, such as 250 with an offset of -128.
  int32_t v = int32_t(roundAway(t)) + outOffset;
  // Both bounds are applied while the value is still 32 bits wide, because narrowing first would
  // wrap 130 to -126.
  return int8_t(minI32(127, maxI32(-128, v)));
}

// Limits a float result to [outMin, outMax]. The form of the comparisons decides the odd cases: a
// NaN fails v < outMax and so becomes outMax, and if the bounds are crossed the lower one wins
// because it is tested last. Infinite bounds leave finite values unchanged.
inline float clampF(float v, float outMin, float outMax) {
  if (!(v < outMax)) {
    v = outMax;
  }
  if (outMin >= v) {
    v = outMin;
  }
  return v;
}

#if defined(__ARM_FEATURE_DSP)
/// \p v in both 16-bit lanes.
inline int16x2_t pack2(int32_t v) {
  // Going through uint16_t removes the sign bits that would otherwise spill into the upper lane:
  // -3 becomes 0xFFFD, and the multiplication copies it to 0xFFFDFFFD. The value must fit 16 bits,
  // or its high part is lost.
  return int16x2_t(uint32_t(uint16_t(v)) * 0x10001u);
}
#endif

/// The dot product of \p n int16 values with \p n int8 weights stored in
/// the standard filter order (the middle bytes of each whole group of four
/// swapped), added to \p acc.
inline int32_t dotStd(const int16_t *col, const int8_t *w, int32_t n,
                      int32_t fltOffset, int32_t acc) {
  // The index is shared by the group loop and the tail loop, so the tail picks up exactly where
  // the whole groups end. The running sum has to stay within int32_t for the data and bias
  // supplied.
  int32_t k = 0;
#if defined(__ARM_FEATURE_DSP)
  // The offset is subtracted from two weights at a time, after they are widened to 16 bits, so the
  // difference of two int8 values cannot wrap.
  const int16x2_t off = pack2(fltOffset);
  for (; k + 4 <= n; k += 4) {
    int32_t word;
    // The fixed-size memcpy is a load without an alignment requirement. The filter row starts at
    // oc * K bytes, which need not be a multiple of four.
    __builtin_memcpy(&word, w + k, 4);
    // Bytes 0 and 2 hold weights k, k+1; bytes 1 and 3 weights k+2, k+3.
    const int16x2_t lo = __ssub16(__sxtb16(word), off);
    // Rotating by 8 moves bytes 1 and 3 into the places of bytes 0 and 2, the only ones that the
    // sign extension reads. Thanks to the stored swap, each half then holds two neighbouring
    // weights.
    const int16x2_t hi = __ssub16(__sxtb16(__ror(word, 8)), off);
    int32_t x01, x23;
    // The column holds int16 values in natural order, so one 32-bit load brings in two neighbours
    // already in lanes, with nothing to unpack. The swapped weights exist to match this.
    __builtin_memcpy(&x01, col + k, 4);
    __builtin_memcpy(&x23, col + k + 2, 4);
    // Each call adds both lane products to acc: col[k] and col[k + 1] with their weights here,
    // then col[k + 2] and col[k + 3] in the next call.
    acc = __smlad(x01, lo, acc);
    acc = __smlad(x23, hi, acc);
  }
#else
  for (; k + 4 <= n; k += 4) {
    acc += int32_t(col[k]) * (int32_t(w[k]) - fltOffset);
    // The two middle indices are crossed to undo the stored order. Logical weights 10, 20, 30, 40
    // are stored as 10, 30, 20, 40, so col[k + 1] finds its weight 20 at w[k + 2].
    acc += int32_t(col[k + 1]) * (int32_t(w[k + 2]) - fltOffset);
    acc += int32_t(col[k + 2]) * (int32_t(w[k + 1]) - fltOffset);
    acc += int32_t(col[k + 3]) * (int32_t(w[k + 3]) - fltOffset);
  }
#endif
  // The last n % 4 weights are stored unswapped and are read straight. With n = 6, indices 0 to 3
  // form a group and 4 and 5 are handled here. Code that prepares a filter must leave this
  // remainder alone.
  for (; k < n; ++k) {
    acc += int32_t(col[k]) * (int32_t(w[k]) - fltOffset);
  }
  return acc;
}

/// The int8 standard convolution, plain, dilated and channelwise (one scale
/// per channel when \p scales is set).
void convStdI8(const int8_t *inp, const int8_t *flt, const int32_t *bias,
               int8_t *out, int8_t *scratch, int32_t inpH, int32_t inpW,
               int32_t inpC, int32_t outH, int32_t outW, int32_t outC,
               int32_t kH, int32_t kW, int32_t sH, int32_t sW, int32_t dH,
               int32_t dW, int32_t padT, int32_t padL, int32_t inpOffset,
               int32_t fltOffset, int32_t outOffset, float outScale,
               const float *scales) {
  // The column takes K int16 values at the start of the scratch buffer, so the buffer must be
  // aligned for int16_t although it is passed as bytes. It is overwritten for every output
  // position.
  int16_t *col = reinterpret_cast<int16_t *>(scratch);
  // K is the number of weights in one filter and also the step from one filter to the next. The
  // groups of four in dotStd run over all of K, so a group may span two pixels when inpC is not a
  // multiple of four.
  const int32_t K = kH * kW * inpC;
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      int16_t *c = col;
      for (int32_t kh = 0; kh < kH; ++kh) {
        // This row may lie outside the input. With padT = 1, stride 2 and dilation 1, output row 0
        // starts at row -1. Bottom and right padding need no parameter, since outH and outW decide
        // how far the window runs past the end.
        const int32_t ih = oh * sH - padT + kh * dH;
        // The column pointer advances in the loop header, so the continue for a padded pixel still
        // moves past its slot. Moving the step into the body would shift every later pixel.
        for (int32_t kw = 0; kw < kW; ++kw, c += inpC) {
          const int32_t iw = ow * sW - padL + kw * dW;
          if (ih < 0 || ih >= inpH || iw < 0 || iw >= inpW) {
            // Values are stored with the input offset already subtracted, so zero stands for a
            // pixel equal to that offset and adds nothing to any product. The factor 2 is the size
            // of an int16_t.
            __builtin_memset(c, 0, size_t(inpC) * 2);
            continue;
          }
          const int8_t *x = inp + (ih * inpW + iw) * inpC;
          for (int32_t ic = 0; ic < inpC; ++ic) {
            // The difference of two int8 values spans -255 to 255, which is why the column is 16
            // bits wide.
            c[ic] = int16_t(int32_t(x[ic]) - inpOffset);
          }
        }
      }
      int8_t *o = out + (oh * outW + ow) * outC;
      for (int32_t oc = 0; oc < outC; ++oc) {
        // The column does not depend on the output channel, so it is built once per position and
        // then used against all outC filters. Each filter starts its sum from its own bias.
        const int32_t acc = dotStd(col, flt + oc * K, K, fltOffset, bias[oc]);
        // A null scales pointer selects the single scale. Otherwise there must be outC entries,
        // one for each filter.
        o[oc] = requantize(acc, scales ? scales[oc] : outScale, outOffset);
      }
    }
  }
}

/// The int8 depthwise convolution, plain, dilated and channelwise.
void convDwI8(const int8_t *inp, const int8_t *flt, const int32_t *bias,
              int8_t *out, int8_t *scratch, int32_t inpH, int32_t inpW,
              int32_t inpC, int32_t outH, int32_t outW, int32_t kH, int32_t kW,
              int32_t sH, int32_t sW, int32_t dH, int32_t dW, int32_t padT,
              int32_t padL, int32_t inpOffset, int32_t fltOffset,
              int32_t outOffset, float outScale, const float *scales) {
  // A tap is one kernel position. The copied window and the filter share the layout [taps][inpC],
  // so a single index serves both.
  const int32_t taps = kH * kW;
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      // The window as raw bytes; padding holds the input offset, which
      // contributes nothing once the offset is subtracted.
      int8_t *win = scratch;
      for (int32_t kh = 0; kh < kH; ++kh) {
        // The same window arithmetic as in convStdI8: top and left padding shift the start, and
        // dilation spaces the taps.
        const int32_t ih = oh * sH - padT + kh * dH;
        for (int32_t kw = 0; kw < kW; ++kw, win += inpC) {
          const int32_t iw = ow * sW - padL + kw * dW;
          if (ih < 0 || ih >= inpH || iw < 0 || iw >= inpW) {
            // The fill byte must reproduce inpOffset exactly when read back, so the offset has to
            // fit int8_t. With an offset of -5 the byte is -5, and the later subtraction gives 0.
            __builtin_memset(win, int8_t(inpOffset), size_t(inpC));
          } else {
            // One copy brings in every channel of the pixel, which is why the window is gathered
            // before the loop over channels.
            __builtin_memcpy(win, inp + (ih * inpW + iw) * inpC, size_t(inpC));
          }
        }
      }
      int8_t *o = out + (oh * outW + ow) * inpC;
      for (int32_t c = 0; c < inpC; ++c) {
        // Each channel is summed alone, from its own bias and with its own filter plane, so there
        // are as many output channels as input channels.
        int32_t acc = bias[c];
        for (int32_t t = 0; t < taps; ++t) {
          // Stepping by inpC stays in one channel while moving from tap to tap. Both offsets are
          // removed here, in 32 bits, as the window keeps raw bytes.
          acc += (int32_t(scratch[t * inpC + c]) - inpOffset) *
                 (int32_t(flt[t * inpC + c]) - fltOffset);
        }
        o[c] = requantize(acc, scales ? scales[c] : outScale, outOffset);
      }
    }
  }
}

/// The int8 1x1 convolution and fully-connected layer: rows of the left
/// matrix against rows of the right one.
void conv1x1I8(const int8_t *lhs, const int8_t *rhs, const int32_t *bias,
               int8_t *out, int32_t lhsRows, int32_t rhsRows, int32_t numCols,
               int32_t rhsOffset, int32_t outOffset, float outScale,
               const float *scales) {
  // Left values are used raw, with no offset taken off. The correction for a non-zero left offset
  // is that offset times the sum of (b[k] - rhsOffset), which is constant for a right row, so it
  // belongs in bias[oc] before the call.
  for (int32_t r = 0; r < lhsRows; ++r) {
    const int8_t *a = lhs + r * numCols;
    for (int32_t oc = 0; oc < rhsRows; ++oc) {
      const int8_t *b = rhs + oc * numCols;
      int32_t acc = bias[oc];
      // Without the DSP extension this stays 0 and the plain loop below covers every column.
      int32_t k = 0;
#if defined(__ARM_FEATURE_DSP)
      // Unlike dotStd, the right-hand rows here are in natural order. Both operands are bytes and
      // go through the same unpacking, so matching columns meet without any swap.
      const int16x2_t off = pack2(rhsOffset);
      for (; k + 4 <= numCols; k += 4) {
        int32_t wa, wb;
        __builtin_memcpy(&wa, a + k, 4);
        __builtin_memcpy(&wb, b + k, 4);
        // Lanes (0, 2) and (1, 3) of both operands pair up.
        acc = __smlad(__sxtb16(wa), __ssub16(__sxtb16(wb), off), acc);
        // The rotation exposes columns k + 1 and k + 3. Both words must be rotated by the same
        // amount, or values would meet the wrong weights.
        acc = __smlad(__sxtb16(__ror(wa, 8)),
                      __ssub16(__sxtb16(__ror(wb, 8)), off), acc);
      }
#endif
      // With the DSP extension only the last numCols % 4 columns are left for this loop.
      for (; k < numCols; ++k) {
        acc += int32_t(a[k]) * (int32_t(b[k]) - rhsOffset);
      }
      // Results are stored by left row, with rhsRows values in each. The scale goes with the right
      // row, as the bias does.
      out[r * rhsRows + oc] =
          requantize(acc, scales ? scales[oc] : outScale, outOffset);
    }
  }
}

// Sums strictly in index order from the bias, with one fused multiply-add per column. Float
// addition is not associative, so splitting the sum into several accumulators or starting from
// zero could change the last bits. With no columns the result is the bias.
inline float dot1x1F(const float *a, const float *b, float bias,
                     int32_t numCols) {
  float acc = bias;
  for (int32_t k = 0; k < numCols; ++k) {
    acc = __builtin_fmaf(a[k], b[k], acc);
  }
  return acc;
}

/// The float 1x1 kernels in blocks of lhs rows and rhs rows; the blocking
/// changes the loop order, never a result.
void conv1x1F(const float *lhs, const float *rhs, const float *bias,
              float *out, int32_t lhsRows, int32_t rhsRows, int32_t numCols,
              int32_t lhsGrp, int32_t rhsGrp, float outMin, float outMax) {
  // A group size of zero or less would keep the block loops from advancing, so it is raised to
  // one.
  lhsGrp = maxI32(1, lhsGrp);
  rhsGrp = maxI32(1, rhsGrp);
  for (int32_t r0 = 0; r0 < lhsRows; r0 += lhsGrp) {
    // The last block may be shorter: 10 rows in groups of 4 run as 0 to 3, 4 to 7, and 8 to 9.
    const int32_t r1 = minI32(lhsRows, r0 + lhsGrp);
    for (int32_t o0 = 0; o0 < rhsRows; o0 += rhsGrp) {
      const int32_t o1 = minI32(rhsRows, o0 + rhsGrp);
      for (int32_t r = r0; r < r1; ++r) {
        for (int32_t oc = o0; oc < o1; ++oc) {
          // Every output is one complete dot product, never a partial sum carried between blocks,
          // which is why the group sizes cannot affect rounding.
          const float v = dot1x1F(lhs + r * numCols, rhs + oc * numCols,
                                  bias[oc], numCols);
          out[r * rhsRows + oc] = clampF(v, outMin, outMax);
        }
      }
    }
  }
}

// The float standard convolution, plain or dilated. It gathers the window into a column as
// convStdI8 does, but with values unchanged and filter weights in natural order, so dot1x1F can
// run over column and filter directly.
void convStdF(const float *inp, const float *flt, const float *bias,
              float *out, int8_t *scratch, int32_t inpH, int32_t inpW,
              int32_t inpC, int32_t outH, int32_t outW, int32_t outC,
              int32_t kH, int32_t kW, int32_t sH, int32_t sW, int32_t dH,
              int32_t dW, int32_t padT, int32_t padL, float outMin,
              float outMax) {
  // The scratch buffer must be aligned for float, and the column fills K floats of it.
  float *col = reinterpret_cast<float *>(scratch);
  const int32_t K = kH * kW * inpC;
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      float *c = col;
      for (int32_t kh = 0; kh < kH; ++kh) {
        const int32_t ih = oh * sH - padT + kh * dH;
        for (int32_t kw = 0; kw < kW; ++kw, c += inpC) {
          // Computed for each kernel column on its own, so a window can be partly inside the input
          // and partly in the padding at either side.
          const int32_t iw = ow * sW - padL + kw * dW;
          if (ih < 0 || ih >= inpH || iw < 0 || iw >= inpW) {
            for (int32_t ic = 0; ic < inpC; ++ic) {
              // Float data carries no offset, so padding is a real zero.
              c[ic] = 0.0f;
            }
          } else {
            // The factor 4 is the size of a float; the copy covers all channels of one pixel.
            __builtin_memcpy(c, inp + (ih * inpW + iw) * inpC, size_t(inpC) * 4);
          }
        }
      }
      float *o = out + (oh * outW + ow) * outC;
      for (int32_t oc = 0; oc < outC; ++oc) {
        // The whole window is treated as one row of K columns, and the clamp comes only after the
        // complete sum.
        o[oc] = clampF(dot1x1F(col, flt + oc * K, bias[oc], K), outMin, outMax);
      }
    }
  }
}

// The float depthwise convolution, plain or dilated. It needs no scratch buffer because taps that
// fall in the padding are skipped rather than filled, and it reads the input in place.
void convDwF(const float *inp, const float *flt, const float *bias,
             float *out, int32_t inpH, int32_t inpW, int32_t inpC,
             int32_t outH, int32_t outW, int32_t kH, int32_t kW, int32_t sH,
             int32_t sW, int32_t dH, int32_t dW, int32_t padT, int32_t padL,
             float outMin, float outMax) {
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      float *o = out + (oh * outW + ow) * inpC;
      for (int32_t c = 0; c < inpC; ++c) {
        // If the whole window lies in the padding, this bias is the result, subject to the clamp.
        float acc = bias[c];
        for (int32_t kh = 0; kh < kH; ++kh) {
          const int32_t ih = oh * sH - padT + kh * dH;
          // A row outside the input drops all its kW taps at once.
          if (ih < 0 || ih >= inpH) {
            continue;
          }
          for (int32_t kw = 0; kw < kW; ++kw) {
            const int32_t iw = ow * sW - padL + kw * dW;
            if (iw < 0 || iw >= inpW) {
              continue;
            }
            // The filter index is computed from kh and kw rather than counted, so skipped taps do
            // not shift the weights. In a 3x3 kernel with row 0 in the padding, the first weight
            // used is still at tap 3.
            acc = __builtin_fmaf(inp[(ih * inpW + iw) * inpC + c],
                                 flt[(kh * kW + kw) * inpC + c], acc);
          }
        }
        o[c] = clampF(acc, outMin, outMax);
      }
    }
  }
}

/// dst[j] = max(dst[j], src[j]) over \p n bytes, signed.
inline void maxInto(int8_t *dst, const int8_t *src, int32_t n) {
  // With the DSP extension n = 10 runs as two words and a tail of two bytes; without it the tail
  // loop does everything. The result is the same for any split, since each byte is independent.
  int32_t j = 0;
#if defined(__ARM_FEATURE_DSP)
  for (; j + 4 <= n; j += 4) {
    int32_t a, b;
    __builtin_memcpy(&a, dst + j, 4);
    __builtin_memcpy(&b, src + j, 4);
    // The subtraction sets one flag per lane for the selection.
    (void)__ssub8(a, b);
    // For each byte the selection takes a where a - b was not negative and b otherwise, which is
    // the signed maximum. It reads the flags left by the subtraction just before, so no other
    // flag-setting SIMD operation may come between the two.
    const int32_t m = int32_t(__sel(a, b));
    __builtin_memcpy(dst + j, &m, 4);
  }
#endif
  for (; j < n; ++j) {
    if (src[j] > dst[j]) {
      dst[j] = src[j];
    }
  }
}

} // namespace

extern "C" {

// Blocks only the left rows: passing rhsRows as the right group size makes all the right rows one
// block.
void arm_cm_conv2d_1x1_v1_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t lhsRowsGrp, float outMin, float outMax) {
  (void)scratchPtr;
  conv1x1F(lhsPtr, rhsPtr, biasPtr, outPtr, lhsRows, rhsRows, numCols,
           lhsRowsGrp, rhsRows, outMin, outMax);
}

// Blocks only the right rows, with its own loops instead of conv1x1F. Each output still comes from
// one full dot1x1F call, so the values match the other two variants.
void arm_cm_conv2d_1x1_v2_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t rhsRowsGrp, float outMin, float outMax) {
  (void)scratchPtr;
  // Every input row against one group of filter rows at a time.
  rhsRowsGrp = maxI32(1, rhsRowsGrp);
  for (int32_t o0 = 0; o0 < rhsRows; o0 += rhsRowsGrp) {
    // The last group takes what is left: 10 filter rows in groups of 4 give 4, 4 and 2.
    const int32_t n = minI32(rhsRowsGrp, rhsRows - o0);
    for (int32_t r = 0; r < lhsRows; ++r) {
      for (int32_t oc = o0; oc < o0 + n; ++oc) {
        // The bias follows the filter row, not the position inside the group, so oc stays an
        // absolute index.
        const float v = dot1x1F(lhsPtr + r * numCols, rhsPtr + oc * numCols,
                                biasPtr[oc], numCols);
        outPtr[r * rhsRows + oc] = clampF(v, outMin, outMax);
      }
    }
  }
}

// Blocks both sides, with both group sizes handed to conv1x1F, which also corrects sizes below
// one.
void arm_cm_conv2d_1x1_v3_f(const float *lhsPtr, const float *rhsPtr,
                            const float *biasPtr, float *outPtr,
                            int8_t *scratchPtr, int32_t lhsRows,
                            int32_t rhsRows, int32_t numCols,
                            int32_t lhsRowsGrp, int32_t rhsRowsGrp,
                            float outMin, float outMax) {
  (void)scratchPtr;
  conv1x1F(lhsPtr, rhsPtr, biasPtr, outPtr, lhsRows, rhsRows, numCols,
           lhsRowsGrp, rhsRowsGrp, outMin, outMax);
}

// The null scale pointer makes conv1x1I8 use outScale for every right row.
void arm_cm_conv2d_1x1_i8(const int8_t *lhsPtr, const int8_t *rhsPtr,
                          const int32_t *biasPtr, int8_t *outPtr,
                          int8_t *scratchPtr, int32_t lhsRows, int32_t rhsRows,
                          int32_t numCols, int32_t rhsOffset, int32_t outOffset,
                          float outScale) {
  (void)scratchPtr;
  conv1x1I8(lhsPtr, rhsPtr, biasPtr, outPtr, lhsRows, rhsRows, numCols,
            rhsOffset, outOffset, outScale, nullptr);
}

// Weights are taken as they are, with a right offset of 0. The 0.0f is a placeholder that is not
// read while outScale is set; a null array would select it and reduce every output to the
// saturated output offset.
void arm_cm_conv2d_cwq_1x1_i8(const int8_t *lhsPtr, const int8_t *rhsPtr,
                              const int32_t *biasPtr, int8_t *outPtr,
                              int8_t *scratchPtr, int32_t lhsRows,
                              int32_t rhsRows, int32_t numCols,
                              int32_t outOffset, float *outScale) {
  (void)scratchPtr;
  conv1x1I8(lhsPtr, rhsPtr, biasPtr, outPtr, lhsRows, rhsRows, numCols, 0,
            outOffset, 0.0f, outScale);
}

// The plain form is the dilated one with both dilations set to 1, so convStdF holds the only float
// loop of this kind.
void arm_cm_conv2d_std_f(const float *inpPtr, const float *fltPtr,
                         const float *biasPtr, float *outPtr,
                         int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                         int32_t inpC, int32_t outH, int32_t outW,
                         int32_t outC, int32_t kernelH, int32_t kernelW,
                         int32_t strideH, int32_t strideW, int32_t padT,
                         int32_t padL, float outMin, float outMax) {
  convStdF(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, outC, kernelH, kernelW, strideH, strideW, 1, 1, padT,
           padL, outMin, outMax);
}

// Dilation spaces the taps without adding any: a kernel of 3 with dilation 2 covers 5 input rows
// but still reads 3.
void arm_cm_conv2d_std_dilated_f(
    const float *inpPtr, const float *fltPtr, const float *biasPtr,
    float *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, float outMin,
    float outMax) {
  convStdF(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, outC, kernelH, kernelW, strideH, strideW, dilationH,
           dilationW, padT, padL, outMin, outMax);
}

// Dilations of 1 and a null scale pointer select the plain convolution with one scale for all
// channels.
void arm_cm_conv2d_std_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                          const int32_t *biasPtr, int8_t *outPtr,
                          int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                          int32_t inpC, int32_t outH, int32_t outW,
                          int32_t outC, int32_t kernelH, int32_t kernelW,
                          int32_t strideH, int32_t strideW, int32_t padT,
                          int32_t padL, int32_t inpOffset, int32_t fltOffset,
                          int32_t outOffset, float outScale) {
  convStdI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
            outH, outW, outC, kernelH, kernelW, strideH, strideW, 1, 1, padT,
            padL, inpOffset, fltOffset, outOffset, outScale, nullptr);
}

// Uses the same loop as the plain form; only the input coordinates of the taps change, so the
// filter layout stays the same.
void arm_cm_conv2d_std_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t fltOffset, int32_t outOffset, float outScale) {
  convStdI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
            outH, outW, outC, kernelH, kernelW, strideH, strideW, dilationH,
            dilationW, padT, padL, inpOffset, fltOffset, outOffset, outScale,
            nullptr);
}

// The filter offset is fixed at 0, so dotStd subtracts nothing from the weights, and outScale
// supplies one scale per output channel.
void arm_cm_conv2d_cwq_std_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                              const int32_t *biasPtr, int8_t *outPtr,
                              int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                              int32_t inpC, int32_t outH, int32_t outW,
                              int32_t outC, int32_t kernelH, int32_t kernelW,
                              int32_t strideH, int32_t strideW, int32_t padT,
                              int32_t padL, int32_t inpOffset,
                              int32_t outOffset, float *outScale) {
  convStdI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
            outH, outW, outC, kernelH, kernelW, strideH, strideW, 1, 1, padT,
            padL, inpOffset, 0, outOffset, 0.0f, outScale);
}

// Combines free dilations with per-channel scales; the argument order must keep the filter offset
// of 0 between the input and output offsets.
void arm_cm_conv2d_cwq_std_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t outC, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t outOffset, float *outScale) {
  convStdI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
            outH, outW, outC, kernelH, kernelW, strideH, strideW, dilationH,
            dilationW, padT, padL, inpOffset, 0, outOffset, 0.0f, outScale);
}

// The scratch pointer is accepted but not passed on, since convDwF reads the input directly.
void arm_cm_conv2d_dw_f(const float *inpPtr, const float *fltPtr,
                        const float *biasPtr, float *outPtr,
                        int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                        int32_t inpC, int32_t outH, int32_t outW,
                        int32_t kernelH, int32_t kernelW, int32_t strideH,
                        int32_t strideW, int32_t padT, int32_t padL,
                        float outMin, float outMax) {
  (void)scratchPtr;
  convDwF(inpPtr, fltPtr, biasPtr, outPtr, inpH, inpW, inpC, outH, outW,
          kernelH, kernelW, strideH, strideW, 1, 1, padT, padL, outMin,
          outMax);
}

// Padding taps are found after dilation is applied, so a widely spaced kernel may skip taps on
// both sides of a small input.
void arm_cm_conv2d_dw_dilated_f(const float *inpPtr, const float *fltPtr,
                                const float *biasPtr, float *outPtr,
                                int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                                int32_t inpC, int32_t outH, int32_t outW,
                                int32_t kernelH, int32_t kernelW,
                                int32_t strideH, int32_t strideW,
                                int32_t dilationH, int32_t dilationW,
                                int32_t padT, int32_t padL, float outMin,
                                float outMax) {
  (void)scratchPtr;
  convDwF(inpPtr, fltPtr, biasPtr, outPtr, inpH, inpW, inpC, outH, outW,
          kernelH, kernelW, strideH, strideW, dilationH, dilationW, padT,
          padL, outMin, outMax);
}

// One scale serves every channel, and both the input and the filter offset are removed inside
// convDwI8.
void arm_cm_conv2d_dw_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                         const int32_t *biasPtr, int8_t *outPtr,
                         int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                         int32_t inpC, int32_t outH, int32_t outW,
                         int32_t kernelH, int32_t kernelW, int32_t strideH,
                         int32_t strideW, int32_t padT, int32_t padL,
                         int32_t inpOffset, int32_t fltOffset,
                         int32_t outOffset, float outScale) {
  convDwI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, kernelH, kernelW, strideH, strideW, 1, 1, padT, padL,
           inpOffset, fltOffset, outOffset, outScale, nullptr);
}

// The window in scratch is packed whatever the dilation is, because only the sampled pixels are
// copied.
void arm_cm_conv2d_dw_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t fltOffset, int32_t outOffset, float outScale) {
  convDwI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, kernelH, kernelW, strideH, strideW, dilationH,
           dilationW, padT, padL, inpOffset, fltOffset, outOffset, outScale,
           nullptr);
}

// As in the other per-channel forms, the weights have no offset and the single scale is unused;
// here the scale index is the input channel.
void arm_cm_conv2d_cwq_dw_i8(const int8_t *inpPtr, const int8_t *fltPtr,
                             const int32_t *biasPtr, int8_t *outPtr,
                             int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                             int32_t inpC, int32_t outH, int32_t outW,
                             int32_t kernelH, int32_t kernelW, int32_t strideH,
                             int32_t strideW, int32_t padT, int32_t padL,
                             int32_t inpOffset, int32_t outOffset,
                             float *outScale) {
  convDwI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, kernelH, kernelW, strideH, strideW, 1, 1, padT, padL,
           inpOffset, 0, outOffset, 0.0f, outScale);
}

// The per-channel depthwise form with the caller's dilations in place of 1 and 1.
void arm_cm_conv2d_cwq_dw_dilated_i8(
    const int8_t *inpPtr, const int8_t *fltPtr, const int32_t *biasPtr,
    int8_t *outPtr, int8_t *scratchPtr, int32_t inpH, int32_t inpW,
    int32_t inpC, int32_t outH, int32_t outW, int32_t kernelH,
    int32_t kernelW, int32_t strideH, int32_t strideW, int32_t dilationH,
    int32_t dilationW, int32_t padT, int32_t padL, int32_t inpOffset,
    int32_t outOffset, float *outScale) {
  convDwI8(inpPtr, fltPtr, biasPtr, outPtr, scratchPtr, inpH, inpW, inpC,
           outH, outW, kernelH, kernelW, strideH, strideW, dilationH,
           dilationW, padT, padL, inpOffset, 0, outOffset, 0.0f, outScale);
}

// The maximum over a rectangle is the maximum of its row maxima, so pooling runs in two passes:
// along the width into scratch, then along the height into the output. Overlapping windows in
// height reuse the same row maxima, and a window costs about kernelW + kernelH steps rather than
// their product.
void arm_cm_maxpool_i8(const int8_t *inpPtr, int8_t *outPtr,
                       int8_t *scratchPtr, int32_t inpH, int32_t inpW,
                       int32_t inpC, int32_t outH, int32_t outW,
                       int32_t kernelH, int32_t kernelW, int32_t strideH,
                       int32_t strideW, int32_t padT, int32_t padL) {
  // Every window starts at -128: padding is no input value, and a raw 0
  // is no real 0 under a non-zero offset.
  const size_t C = size_t(inpC);
  // Width pass: scratch [inpH][outW][inpC].
  for (int32_t ih = 0; ih < inpH; ++ih) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      int8_t *dst = scratchPtr + (size_t(ih) * outW + ow) * C;
      __builtin_memset(dst, -128, C);
      // The window is cut to the input, so padding is never read. With inpW = 5, kernel 3, stride
      // 2 and padL = 1, output 0 covers columns 0 to 1, output 1 covers 1 to 3 and output 2 covers
      // 3 to 4.
      const int32_t w0 = maxI32(0, ow * strideW - padL);
      const int32_t w1 = minI32(inpW, ow * strideW - padL + kernelW);
      // A window wholly in the padding leaves this range empty, and the cell keeps -128.
      for (int32_t iw = w0; iw < w1; ++iw) {
        maxInto(dst, inpPtr + (size_t(ih) * inpW + iw) * C, inpC);
      }
    }
  }
  // Height pass over whole scratch rows of outW * inpC bytes.
  const int32_t rowBytes = outW * inpC;
  // This pass may start only when the width pass has covered all input rows, since any output row
  // can draw on several of them.
  for (int32_t oh = 0; oh < outH; ++oh) {
    int8_t *dst = outPtr + size_t(oh) * size_t(rowBytes);
    __builtin_memset(dst, -128, size_t(rowBytes));
    // The same trimming as for the width, now over the rows of scratch.
    const int32_t h0 = maxI32(0, oh * strideH - padT);
    const int32_t h1 = minI32(inpH, oh * strideH - padT + kernelH);
    for (int32_t ih = h0; ih < h1; ++ih) {
      // Columns and channels are already separated by position, so a whole row can be merged as
      // one run of bytes.
      maxInto(dst, scratchPtr + size_t(ih) * size_t(rowBytes), rowBytes);
    }
  }
}

void arm_cm_add_i8(const int8_t *lhsPtr, const int8_t *rhsPtr, int8_t *outPtr,
                   int32_t size, int32_t scaleLhs, int32_t scaleRhs,
                   int32_t offsetEff) {
  // The factors are 16-bit; the rewrites decline ratios that would wrap.
  const int32_t sL = int16_t(scaleLhs), sR = int16_t(scaleRhs);
  // 8192 is half of 2^14, so the shift below rounds to the nearest integer instead of down. The
  // offset is added before the shift and is therefore in units of 1/16384.
  const int32_t bias = offsetEff + 8192;
  for (int32_t i = 0; i < size; ++i) {
    // Inputs 10 and 20 with both factors 8192 (one half) and no offset give 81920 + 163840 + 8192
    // = 253952, and the shift yields 15. Ties go upwards, so -1.5 becomes -1, unlike in
    // requantize. With 16-bit factors the two products together stay within 2^23, leaving the rest
    // of the range to the offset.
    const int32_t v =
        (int32_t(lhsPtr[i]) * sL + int32_t(rhsPtr[i]) * sR + bias) >> 14;
    // Saturation happens in 32 bits, before the narrowing that would otherwise wrap.
    outPtr[i] = int8_t(minI32(127, maxI32(-128, v)));
  }
}

} // extern "C"
