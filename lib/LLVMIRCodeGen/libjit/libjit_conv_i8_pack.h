#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H

// The filter layout of the int8 multiply-add convolution
// (libjit_conv_i8.cpp): the kernel packs a filter into it at run time, and
// the code generator packs a constant filter into it once, at compile time.
// Plain C++ without the library's types, for both sides.

#include <stddef.h>
#include <stdint.h>

/// The packed filter of one group: blocks of `lanes` output channels (two
/// vectors of the library's width; the last block of a group zero past its
/// channels), each [tap][pair of input channels][lane][2] in 16 bits, the
/// weights less their channel's offset and zero past an odd channel count.
/// A filter [OC][taps][inCperG] of `groups` groups is the groups' packed
/// filters one after the other.
inline size_t libjit_i8_packed_block(size_t taps, size_t inCperG,
                                     size_t lanes) {
  return taps * ((inCperG + 1) / 2) * lanes * 2;
}

inline size_t libjit_i8_packed_blocks(size_t outCperG, size_t lanes) {
  return (outCperG + lanes - 1) / lanes;
}

/// Packs output channels [d, d + count) (count <= lanes) of a filter of
/// `taps` taps and `inCperG` channels per tap as one block at dst; channel
/// d + j has the offset offsets[offsetStride * (d + j)].
inline void libjit_i8_pack_block(int16_t *dst, const int8_t *filter,
                                 size_t taps, size_t inCperG, size_t lanes,
                                 size_t d, size_t count,
                                 const int32_t *offsets,
                                 size_t offsetStride) {
  const size_t pairs = (inCperG + 1) / 2;
  const size_t elems = taps * pairs * lanes * 2;
  for (size_t i = 0; i < elems; i++)
    dst[i] = 0;
  for (size_t j = 0; j < count; j++) {
    const int8_t *w = filter + (d + j) * taps * inCperG;
    const int32_t off = offsets[offsetStride * (d + j)];
    for (size_t t = 0; t < taps; t++) {
      int16_t *to = dst + t * pairs * lanes * 2 + j * 2;
      for (size_t c = 0; c < inCperG; c++)
        to[(c / 2) * lanes * 2 + c % 2] =
            int16_t(int32_t(w[t * inCperG + c]) - off);
    }
  }
}

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_CONV_I8_PACK_H
