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

/// Whether a layer of input offset \p inOffset takes the byte form of the
/// VNNI targets (vpdpbusd): its inputs enter as unsigned bytes, the code
/// plus 128, four of them against four weights' codes in each 32-bit lane,
/// and the pads hold the offset as such a byte, which needs the offset to
/// be a code.
inline bool libjit_i8_byte_form(int32_t inOffset) {
  return inOffset >= -128 && inOffset <= 127;
}

/// The channels of a pixel in the byte form's rows: those of
/// libjit_i8_pixel_channels where a filter row's taps lie side by side (its
/// quads cross the taps), else rounded up to a multiple of four, so that a
/// quad stays within a tap.
inline size_t libjit_i8_quad_channels(size_t inCperG, size_t dW) {
  return dW == 1 ? libjit_i8_pixel_channels(inCperG, 1)
                 : (inCperG + 3) / 4 * 4;
}

/// The quads of a filter row in the byte form: its kW taps of
/// libjit_i8_quad_channels elements one after the other, the last quad of
/// a count not a multiple of four ending past the row.
inline size_t libjit_i8_row_quads(size_t kW, size_t inCperG, size_t dW) {
  return (kW * libjit_i8_quad_channels(inCperG, dW) + 3) / 4;
}

/// The packed block of the byte form, in bytes: `lanes` output channels,
/// [filter row][quad of the row's elements][lane][4] codes (zero past the
/// channels and past the row's elements), then each lane's correction as
/// a little-endian int32. A row's elements are as the pairs' (its kW taps
/// of libjit_i8_quad_channels channels). The correction is
/// -(128 + inOffset) * (the sum of the lane's weights), modulo 2^32: the
/// sums over the inputs as bytes (code + 128) exceed those over the inputs
/// less their offset by (128 + inOffset) * that sum, a pad's byte too.
/// A filter of `groups` groups is the groups' blocks one after the other.
inline size_t libjit_i8_quad_block(size_t kH, size_t kW, size_t inCperG,
                                   size_t dW, size_t lanes) {
  return (kH * libjit_i8_row_quads(kW, inCperG, dW) + 1) * lanes * 4;
}

/// Packs output channels [d, d + count) (count <= lanes) of a filter of
/// kH x kW taps (columns dW apart) of `inCperG` channels as one block of
/// the byte form at dst, for a layer of input offset \p inOffset.
inline void libjit_i8_pack_quad_block(int8_t *dst, const int8_t *filter,
                                      size_t kH, size_t kW, size_t inCperG,
                                      size_t dW, size_t lanes, size_t d,
                                      size_t count, int32_t inOffset) {
  const size_t Cq = libjit_i8_quad_channels(inCperG, dW);
  const size_t rowQuads = libjit_i8_row_quads(kW, inCperG, dW);
  const size_t codes = kH * rowQuads * lanes * 4;
  for (size_t i = 0; i < codes + lanes * 4; i++)
    dst[i] = 0;
  const uint32_t shift = uint32_t(128 + int64_t(inOffset));
  for (size_t j = 0; j < count; j++) {
    const int8_t *w = filter + (d + j) * kH * kW * inCperG;
    int64_t sum = 0;
    for (size_t fx = 0; fx < kH; fx++) {
      int8_t *to = dst + fx * rowQuads * lanes * 4 + j * 4;
      for (size_t fy = 0; fy < kW; fy++)
        for (size_t c = 0; c < inCperG; c++) {
          const size_t e = fy * Cq + c;
          const int8_t v = w[(fx * kW + fy) * inCperG + c];
          to[(e / 4) * lanes * 4 + e % 4] = v;
          sum += v;
        }
    }
    const uint32_t corr = -(shift * uint32_t(sum));
    for (int b = 0; b < 4; b++)
      dst[codes + j * 4 + b] = int8_t(uint8_t(corr >> (8 * b)));
  }
}

/// Most inputs of one row of a fully-connected layer its multiply-add
/// form takes (their pairs or bytes lie on the stack).
constexpr size_t kLibjitI8FCInputs = 16384;

/// The packed weights [k][m] of a fully-connected layer in the byte form:
/// blocks of `lanes` columns, each [quad of the k rows][lane][4] codes
/// (zero past k and past m) and then each lane's correction as a
/// little-endian int32, -(128 + inOffset) * (the sum of the column's
/// weights), as a convolution's block. Blocks of libjit_i8_fc_block bytes,
/// libjit_i8_packed_blocks(m, lanes) of them.
inline size_t libjit_i8_fc_block(size_t k, size_t lanes) {
  return ((k + 3) / 4 + 1) * lanes * 4;
}

/// Packs columns [j, j + count) (count <= lanes) of the weights [k][m] as
/// one block at dst.
inline void libjit_i8_pack_fc_block(int8_t *dst, const int8_t *weights,
                                    size_t k, size_t m, size_t lanes,
                                    size_t j, size_t count,
                                    int32_t inOffset) {
  const size_t codes = (k + 3) / 4 * lanes * 4;
  for (size_t i = 0; i < codes + lanes * 4; i++)
    dst[i] = 0;
  const uint32_t shift = uint32_t(128 + int64_t(inOffset));
  for (size_t c = 0; c < count; c++) {
    int64_t sum = 0;
    for (size_t l = 0; l < k; l++) {
      const int8_t v = weights[l * m + j + c];
      dst[((l / 4) * lanes + c) * 4 + l % 4] = v;
      sum += v;
    }
    const uint32_t corr = -(shift * uint32_t(sum));
    for (int b = 0; b < 4; b++)
      dst[codes + c * 4 + b] = int8_t(uint8_t(corr >> (8 * b)));
  }
}

/// The packed weights [k][m] of a fully-connected layer in the 16-bit
/// form: blocks of `lanes` columns, each [pair of the k rows][lane][2]
/// codes (zero past k and past m), so that the codes of a pair's lanes
/// widen to the multiply-add's pairs as they lie, a column's two weights
/// side by side. Blocks of libjit_i8_fc_pair_block bytes,
/// libjit_i8_packed_blocks(m, lanes) of them.
inline size_t libjit_i8_fc_pair_block(size_t k, size_t lanes) {
  return (k + 1) / 2 * lanes * 2;
}

/// Packs columns [j, j + count) (count <= lanes) of the weights [k][m] as
/// one such block at dst.
inline void libjit_i8_pack_fc_pairs(int8_t *dst, const int8_t *weights,
                                    size_t k, size_t m, size_t lanes,
                                    size_t j, size_t count) {
  const size_t bytes = libjit_i8_fc_pair_block(k, lanes);
  for (size_t i = 0; i < bytes; i++)
    dst[i] = 0;
  for (size_t l = 0; l < k; l++) {
    const int8_t *row = weights + l * m + j;
    int8_t *to = dst + (l / 2) * lanes * 2 + l % 2;
    for (size_t c = 0; c < count; c++)
      to[2 * c] = row[c];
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

/// The depthwise form (group = C = OC) computes chunks of two vectors of
/// channels: the fewest channels it takes are two vectors of the 256-bit
/// form's lanes at every width (a wider form computes a layer of fewer
/// channels in the first lanes of one chunk). Its most taps, and the
/// buffered pixels of one chunk's rows under an output row with the row of
/// pads, whatever the width.
constexpr size_t kLibjitI8DepthwiseChannels = 16;
constexpr size_t kLibjitI8DepthwiseTaps = 64;
constexpr size_t kLibjitI8DepthwisePixels = 2048;

/// Whether the depthwise form takes a layer of C input channels, `group`
/// groups and OC outputs, a kH x kW window of column stride sW and
/// dilations dH, dW over rows of OW outputs, of input offset \p inOffset
/// (which its pads hold as a code): the rows under one output (pairs of
/// columns, every other column where the stride is even) fit its buffer.
inline bool libjit_i8_depthwise_takes(size_t C, size_t group, size_t OC,
                                      size_t kH, size_t kW, size_t sW,
                                      size_t OW, size_t dH, size_t dW,
                                      int32_t inOffset) {
  if (group != C || group != OC || C < kLibjitI8DepthwiseChannels ||
      kH == 0 || kW == 0 || kH * kW > kLibjitI8DepthwiseTaps ||
      inOffset < -128 || inOffset > 127 || sW == 0 || OW == 0)
    return false;
  const size_t grain = sW % 2 == 0 ? 2 : 1;
  const size_t slots = (kH - 1) * dH + 1;
  return slots < kLibjitI8DepthwisePixels &&
         (kW - 1) * dW / grain + 1 <= kLibjitI8DepthwisePixels / (slots + 1);
}

/// The Winograd form F(2 x 2, 3 x 3) of a 3 x 3 layer of stride and
/// dilation 1 and one group, in exact integers: each 4 x 4 tile of inputs
/// less their offset (0 in the pads), d, becomes V = B^T d B (entries of
/// B^T 0 and +-1), each output channel's weights less their offset, g,
/// become U = (2G) g (2G)^T, 2G = [2 0 0; 1 1 1; 1 -1 1; 0 0 2], and the
/// 2 x 2 outputs of the tile are A^T (U . V) A / 4, A^T = [1 1 1 0;
/// 0 1 -1 -1], the product summed over the channels per tile position:
/// four times each exact sum of products. The sums wrap modulo 2^32 as
/// they may, so that the result is exact wherever four times the layer's
/// largest sum (libjit_i8_madd_exact) fits int32; V (at most four input
/// distances) and U (at most nine weight distances) must fit int16.
constexpr size_t kLibjitI8WinogradPositions = 16;

/// The channels of a layer the CPU backend takes the Winograd form for:
/// fewer leave the vector lanes of the transforms mostly empty.
constexpr size_t kLibjitI8WinogradChannels = 16;

/// Most input channels of the Winograd form: a tile's V of all of them
/// fits its buffer (LIBJIT_I8_WINOGRAD_ELEMS).
constexpr size_t kLibjitI8WinogradMaxChannels = 8192;

/// Whether the Winograd form takes a layer of C input channels and
/// computes it exactly, its weight offsets the `count` entries of fOff and
/// its largest sum maxSum (libjit_i8_madd_exact).
inline bool libjit_i8_winograd_exact(size_t C, size_t kH, size_t kW,
                                     size_t sH, size_t sW, size_t dH,
                                     size_t dW, size_t group,
                                     const int32_t *fOff, size_t count,
                                     int32_t inOffset, int64_t maxSum) {
  if (kH != 3 || kW != 3 || sH != 1 || sW != 1 || dH != 1 || dW != 1 ||
      group != 1 || C == 0 || C > kLibjitI8WinogradMaxChannels)
    return false;
  int64_t maxF = 0;
  for (size_t d = 0; d < count; d++) {
    const int64_t m = libjit_i8_code_distance(fOff[d]);
    maxF = m > maxF ? m : maxF;
  }
  return maxSum >= 0 && maxSum <= int64_t(INT32_MAX) / 4 &&
         9 * maxF <= 32767 && 4 * libjit_i8_code_distance(inOffset) <= 32767;
}

/// The pairs of input channels of the Winograd form's blocks.
inline size_t libjit_i8_winograd_pairs(size_t C) { return (C + 1) / 2; }

/// The packed block of the Winograd form, in bytes: `lanes` output
/// channels, [tile position][pair of input channels][lane][2] of U as
/// little-endian int16 (zero past the channels). A filter is its blocks
/// one after the other.
inline size_t libjit_i8_winograd_block(size_t C, size_t lanes) {
  return kLibjitI8WinogradPositions * libjit_i8_winograd_pairs(C) * lanes * 4;
}

/// Packs output channels [d, d + count) (count <= lanes) of a 3 x 3 filter
/// [OC][3][3][C] as one block of the Winograd form at dst, channel c's
/// weight offset fOff[c] where perChannel, else fOff[0].
inline void libjit_i8_pack_winograd_block(int8_t *dst, const int8_t *filter,
                                          size_t C, size_t lanes, size_t d,
                                          size_t count, const int32_t *fOff,
                                          bool perChannel) {
  const size_t pairs = libjit_i8_winograd_pairs(C);
  // A chunk of channels at a time, for a group of lanes: each lane's rows
  // are read in order and transformed in loops over the channels that
  // vectorize, into u, where a pair's two values lie side by side; the
  // group's pairs are then stored in the block's order, four bytes at a
  // time, so that every store extends the one before it. Every value fits
  // int16 where the form takes the layer, and its low 16 bits are stored
  // in any case, little-endian.
  constexpr size_t chunk = 32, group = 32;
  int16_t g[9][chunk], t[4][3][chunk];
  uint16_t u[group][kLibjitI8WinogradPositions][chunk];
  for (size_t c0 = 0; c0 < 2 * pairs; c0 += chunk) {
    const size_t n = C - c0 < chunk ? C - c0 : chunk;
    const size_t p0 = c0 / 2;
    const size_t np = pairs - p0 < chunk / 2 ? pairs - p0 : chunk / 2;
    for (size_t j0 = 0; j0 < lanes; j0 += group) {
      const size_t nj = lanes - j0 < group ? lanes - j0 : group;
      for (size_t jj = 0; jj < nj; jj++) {
        const size_t j = j0 + jj;
        const int16_t off = int16_t(j < count ? fOff[perChannel ? d + j : 0] : 0);
        const int8_t *w = filter + (d + j) * 9 * C + c0;
        if (j < count && n == chunk) {
          for (size_t k = 0; k < 9; k++)
            for (size_t i = 0; i < chunk; i++)
              g[k][i] = int16_t(w[k * C + i] - off);
        } else {
          for (size_t k = 0; k < 9; k++)
            for (size_t i = 0; i < chunk; i++)
              g[k][i] = j < count && i < n ? int16_t(w[k * C + i] - off) : 0;
        }
        for (size_t y = 0; y < 3; y++)
          for (size_t i = 0; i < chunk; i++) {
            t[0][y][i] = int16_t(2 * g[y][i]);
            t[1][y][i] = int16_t(g[y][i] + g[3 + y][i] + g[6 + y][i]);
            t[2][y][i] = int16_t(g[y][i] - g[3 + y][i] + g[6 + y][i]);
            t[3][y][i] = int16_t(2 * g[6 + y][i]);
          }
        for (size_t x = 0; x < 4; x++)
          for (size_t i = 0; i < chunk; i++) {
            const int16_t a = t[x][0][i], b = t[x][1][i], e = t[x][2][i];
            u[jj][4 * x + 0][i] = uint16_t(2 * a);
            u[jj][4 * x + 1][i] = uint16_t(a + b + e);
            u[jj][4 * x + 2][i] = uint16_t(a - b + e);
            u[jj][4 * x + 3][i] = uint16_t(2 * e);
          }
      }
      for (size_t pos = 0; pos < kLibjitI8WinogradPositions; pos++) {
        for (size_t q = 0; q < np; q++) {
          int8_t *to = dst + ((pos * pairs + p0 + q) * lanes + j0) * 4;
          for (size_t jj = 0; jj < nj; jj++, to += 4) {
            const uint16_t *pair = &u[jj][pos][2 * q];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            __builtin_memcpy(to, pair, 4);
#else
            to[0] = int8_t(uint8_t(pair[0]));
            to[1] = int8_t(uint8_t(pair[0] >> 8));
            to[2] = int8_t(uint8_t(pair[1]));
            to[3] = int8_t(uint8_t(pair[1] >> 8));
#endif
          }
        }
      }
    }
  }
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H
