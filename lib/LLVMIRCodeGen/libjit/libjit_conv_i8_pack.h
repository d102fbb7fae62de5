#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H

// The filter layout of the int8 multiply-add convolution
// (libjit_conv_i8.cpp) and the rules of the layers its tiled form takes:
// the kernel packs a filter into it at run time, and the CPU backend packs
// a constant filter into it once, at compile time, for the layers these
// rules give the tiled form. Plain C++ without the library's types, for
// both sides.

#include <stddef.h>
#include <stdint.h>

/// The input rows under a group of output rows, widened to 16 bits with
/// their pads: the tiled form's row buffer, in elements.
#ifndef LIBJIT_I8_ROW_ELEMS
#define LIBJIT_I8_ROW_ELEMS 49152
#endif

/// Most output rows one group of tiles spans, most filter rows, and most
/// input rows the row buffer holds.
constexpr size_t kLibjitI8MaxGroupRows = 16;
constexpr size_t kLibjitI8MaxFilterRows = 16;
constexpr size_t kLibjitI8MaxSlots = 64;

/// The channels of a widened input pixel: the group's channels, where a
/// filter row's taps lie side by side in the widened row (no dilation of
/// the columns), so that its kW * inCperG codes pair across the taps; else
/// rounded up to even with a zero channel, so that pairs stay within a tap.
/// One channel keeps the zero channel: the kernel's sum buffers count on
/// two channels a pixel.
inline size_t libjit_i8_pixel_channels(size_t inCperG, size_t dW) {
  return dW == 1 && inCperG >= 3 ? inCperG : (inCperG + 1) / 2 * 2;
}

/// The pairs of a filter row: its kW taps of libjit_i8_pixel_channels
/// elements one after the other, the last pair of an odd count ending past
/// the row.
inline size_t libjit_i8_row_pairs(size_t kW, size_t inCperG, size_t dW) {
  return (kW * libjit_i8_pixel_channels(inCperG, dW) + 1) / 2;
}

/// The packed filter of one group: blocks of `lanes` output channels (two
/// vectors of the library's width; the last block of a group zero past its
/// channels), each [filter row][pair of the row's elements][lane][2] of
/// int8 codes, the row's elements its kW taps of Cp channels
/// (libjit_i8_pixel_channels), zero in a tap's channels past inCperG and
/// past the row's. With an even inCperG, or dilated columns, a pair is two
/// channels of one tap: [tap][pair of input channels][lane][2]. A filter
/// [OC][kH][kW][inCperG] of `groups` groups is the groups' packed filters
/// one after the other.
inline size_t libjit_i8_packed_block(size_t kH, size_t kW, size_t inCperG,
                                     size_t dW, size_t lanes) {
  return kH * libjit_i8_row_pairs(kW, inCperG, dW) * lanes * 2;
}

inline size_t libjit_i8_packed_blocks(size_t outCperG, size_t lanes) {
  return (outCperG + lanes - 1) / lanes;
}

/// Packs output channels [d, d + count) (count <= lanes) of a filter of
/// kH x kW taps (columns dW apart) of `inCperG` channels as one block at
/// dst.
inline void libjit_i8_pack_block(int8_t *dst, const int8_t *filter,
                                 size_t kH, size_t kW, size_t inCperG,
                                 size_t dW, size_t lanes, size_t d,
                                 size_t count) {
  const size_t Cp = libjit_i8_pixel_channels(inCperG, dW);
  const size_t rowPairs = libjit_i8_row_pairs(kW, inCperG, dW);
  const size_t elems = kH * rowPairs * lanes * 2;
  for (size_t i = 0; i < elems; i++)
    dst[i] = 0;
  for (size_t j = 0; j < count; j++) {
    const int8_t *w = filter + (d + j) * kH * kW * inCperG;
    for (size_t fx = 0; fx < kH; fx++) {
      int8_t *to = dst + fx * rowPairs * lanes * 2 + j * 2;
      for (size_t fy = 0; fy < kW; fy++)
        for (size_t c = 0; c < inCperG; c++) {
          const size_t e = fy * Cp + c;
          to[(e / 2) * lanes * 2 + e % 2] = w[(fx * kW + fy) * inCperG + c];
        }
    }
  }
}

/// The largest |code - offset| of an int8 code.
inline int64_t libjit_i8_code_distance(int32_t offset) {
  const int64_t lo = int64_t(offset) + 128, hi = 127 - int64_t(offset);
  return lo > hi ? lo : hi;
}

/// Whether every sum of `terms` products of (weight - weight offset) and
/// (input - inOffset), the weight offsets the `count` entries of fOff, is
/// exact in 16-bit multiply-adds and int32 sums: each difference fits
/// int16 and the largest sum, stored in *maxSum, fits int32 (so that the
/// straight loops' wrapping and saturation never act).
inline bool libjit_i8_madd_exact(const int32_t *fOff, size_t count,
                                 int32_t inOffset, uint64_t terms,
                                 int64_t *maxSum) {
  int64_t maxF = 0;
  for (size_t d = 0; d < count; d++) {
    const int64_t m = libjit_i8_code_distance(fOff[d]);
    maxF = m > maxF ? m : maxF;
  }
  const int64_t maxX = libjit_i8_code_distance(inOffset);
  *maxSum = 0;
  if (maxF > 32767 || maxX > 32767)
    return false;
  const uint64_t bound = terms * uint64_t(maxF) * uint64_t(maxX);
  *maxSum = int64_t(bound);
  return bound <= uint64_t(INT32_MAX);
}

/// The row buffer of the tiled form for a layer: the widened rows of
/// `cols` pixels of `Cp` channels (libjit_i8_pixel_channels), how many
/// output rows one group of tiles spans over how many buffered rows, and
/// the elements the rows and the zero row after them take with the one past
/// them that the last pair of an odd filter row reads.
struct LibjitI8Tiling {
  size_t Cp, cols, rowElems, rowsPerGroup, slots, bufElems;
};

/// Whether the tiled form takes a layer of `inCperG` input channels per
/// group over rows of W pixels (pL padded on the left), OH x OW outputs,
/// a kH x kW window of strides sH, sW and dilations dH, dW; and its
/// tiling, in *t.
inline bool libjit_i8_tiling(size_t inCperG, size_t W, size_t pL, size_t OH,
                             size_t OW, size_t kH, size_t kW, size_t sH,
                             size_t sW, size_t dH, size_t dW,
                             LibjitI8Tiling *t) {
  if (kH > kLibjitI8MaxFilterRows || kH == 0 || kW == 0 || sH == 0 ||
      OH == 0 || OW == 0)
    return false;
  t->Cp = libjit_i8_pixel_channels(inCperG, dW);
  // Input columns [-pL, lastCol] lie under the outputs' windows.
  const size_t lastCol = (OW - 1) * sW + (kW - 1) * dW;
  t->cols = lastCol + 1 > pL + W ? lastCol + 1 : pL + W;
  t->rowElems = t->cols * t->Cp;
  const size_t past = 2 * libjit_i8_row_pairs(kW, inCperG, dW) - kW * t->Cp;
  // The output rows of one group of tiles: as many as the row buffer holds
  // the input rows of (and the zero row), so that few tiles are partial.
  const size_t span = (kH - 1) * dH + 1;
  const size_t fit =
      (LIBJIT_I8_ROW_ELEMS - past) / (t->rowElems ? t->rowElems : 1);
  size_t rows = fit > span + 1 ? (fit - span - 1) / sH + 1 : 1;
  rows = rows < OH ? rows : OH;
  rows = rows < kLibjitI8MaxGroupRows ? rows : kLibjitI8MaxGroupRows;
  t->rowsPerGroup = rows ? rows : 1;
  t->slots = span + (t->rowsPerGroup - 1) * sH;
  t->bufElems = t->rowElems * (t->slots + 1) + past;
  return t->slots <= kLibjitI8MaxSlots && t->bufElems <= LIBJIT_I8_ROW_ELEMS;
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H
