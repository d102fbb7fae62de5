// Quantized convolutions: tensor-wide and channelwise parameters, 2-D and
// 3-D. The sums of products are integer sums, exact (modulo the
// accumulator) in any order: 8-bit data runs the vector kernels over
// offset-corrected 32-bit copies of Src and Filter, 16-bit data accumulates
// each output pixel's channels of a group together over weights packed once
// per group. Every output then goes through the float requantization of its
// own kernel.

#include "ConvolutionKernels.h"
#include "KernelSupport.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::ConvGeometry;
using detail::elements;

namespace {

/// The int32 sums through the vector kernels of \p kernels. A tap outside
/// Src reads zeros there, which adds nothing, as skipping it does.
template <class D, class FilterOffset, class Finish>
void vectorIntegerSums(const detail::VectorKernels &kernels,
                       const ConvGeometry &g, const D *src, D *dest,
                       const D *filter, int32_t srcOffset,
                       const FilterOffset &filterOffset,
                       const Finish &finish) {
  const int64_t taps = g.KT * g.KH * g.KW;
  const int64_t pixels = g.OT * g.OH * g.OW;
  // Dense copies: Src and Filter minus their offsets, and the sums.
  std::vector<uint32_t> in(static_cast<size_t>(g.N * g.T * g.H * g.W * g.C));
  // Laid out densely as [output channel][tap][input channel of the group], so the weight for
  // channel d, tap k and input c is at (d * taps + k) * Cg + c. The scalar tail below relies on
  // that order.
  std::vector<uint32_t> w(static_cast<size_t>(g.OC * taps * g.Cg));
  std::vector<uint32_t> sums(static_cast<size_t>(g.N * pixels * g.OC));
  // Offsets are subtracted in uint32_t, where wrapping is defined, and the bits are read back as
  // int32_t at the end. Code -128 with offset 127 is stored as 4294967041, which is -255 as
  // int32_t.
  const uint32_t inOffset = uint32_t(srcOffset);
  // The loops visit N, T, H, W, C in dense order, so one running pointer fills the copy. Changing
  // the loop nesting would break the strides given to the kernels further down.
  uint32_t *x = in.data();
  for (int64_t n = 0; n < g.N; ++n) {
    for (int64_t t = 0; t < g.T; ++t) {
      for (int64_t h = 0; h < g.H; ++h) {
        for (int64_t c = 0; c < g.W; ++c) {
          // Rows are located through the tensor's own strides, which may differ from the dense
          // ones; only the channels of one pixel are taken as adjacent.
          const D *row = src + n * g.srcStride[0] + t * g.srcStride[1] +
                         h * g.srcStride[2] + c * g.srcStride[3];
          for (int64_t k = 0; k < g.C; ++k) {
            *x++ = uint32_t(int32_t(row[k])) - inOffset;
          }
        }
      }
    }
  }
  uint32_t *f = w.data();
  for (int64_t d = 0; d < g.OC; ++d) {
    // Fetched once per output channel: it is the same for every d with tensor-wide parameters and
    // differs by d with channelwise ones. Subtracting it here lets the kernels work on plain
    // products.
    const uint32_t fo = uint32_t(int32_t(filterOffset(d)));
    for (int64_t ft = 0; ft < g.KT; ++ft) {
      for (int64_t fx = 0; fx < g.KH; ++fx) {
        for (int64_t fy = 0; fy < g.KW; ++fy) {
          const D *row = filter + d * g.filterStride[0] +
                         ft * g.filterStride[1] + fx * g.filterStride[2] +
                         fy * g.filterStride[3];
          for (int64_t c = 0; c < g.Cg; ++c) {
            *f++ = uint32_t(int32_t(row[c])) - fo;
          }
        }
      }
    }
  }
  // The geometry is copied through the base class first, and the strides are then replaced with
  // those of the dense copies. In the other order the assignment would bring back the tensors'
  // strides and the kernels would step wrongly through the copies.
  detail::ConvIntArgs a;
  static_cast<ConvGeometry &>(a) = g;
  a.src = in.data();
  a.dest = sums.data();
  a.filter = w.data();
  // The kernels get no bias: finish adds it after the sum, already rounded to the accumulator's
  // scale.
  a.bias = nullptr;
  // Strides count elements, not bytes. With T = 1, H = 4, W = 5 and C = 3 they are {60, 60, 15,
  // 3}.
  const int64_t srcStrides[4] = {g.T * g.H * g.W * g.C, g.H * g.W * g.C,
                                 g.W * g.C, g.C};
  const int64_t destStrides[4] = {pixels * g.OC, g.OH * g.OW * g.OC,
                                  g.OW * g.OC, g.OC};
  const int64_t filterStrides[4] = {taps * g.Cg, g.KH * g.KW * g.Cg,
                                    g.KW * g.Cg, g.Cg};
  for (unsigned i = 0; i < 4; ++i) {
    a.srcStride[i] = srcStrides[i];
    a.destStride[i] = destStrides[i];
    a.filterStride[i] = filterStrides[i];
  }
  a.biasStride = 0;
  // The scratch sizes are computed from the kernel set and from a, so a's geometry and strides
  // have to be filled in before this point. The vectors own the memory and must outlive the kernel
  // call, as a holds only raw pointers.
  std::vector<uint32_t> pack(
      static_cast<size_t>(detail::convolutionPackFloats(kernels, a)));
  // What taps outside Src read. The input copy already has its offset subtracted, so zero here
  // stands for a code equal to the Src offset; the buffer has to stay all zero.
  std::vector<uint32_t> zeros(
      static_cast<size_t>(detail::convolutionZeroFloats(kernels, a)), 0);
  std::vector<uint32_t> partial(
      static_cast<size_t>(detail::convolutionPartialFloats(kernels, a)));
  a.pack = pack.data();
  a.zeros = zeros.data();
  // A size of 0 is passed on as a null pointer rather than as whatever data() gives for an empty
  // vector.
  a.partial = partial.empty() ? nullptr : partial.data();

  const int64_t channels = g.groups * g.OCg;
  int64_t channelEnd = channels;
  // Depthwise case: each group has one input and one output channel. The vector kernel gets only a
  // whole number of vectors of channels: 35 groups with 8 lanes give channelEnd = 32, leaving
  // channels 32 to 34 to the scalar loop below. With 5 groups channelEnd is 0 and the scalar loop
  // does all of them. In the other branch channelEnd stays at channels, so that loop is empty.
  if (g.Cg == 1 && g.OCg == 1) {
    channelEnd = g.groups - g.groups % kernels.lanes;
    kernels.depthwiseInt(a, channelEnd);
  } else {
    kernels.convolutionInt(a);
  }
  for (int64_t n = 0; n < g.N; ++n) {
    for (int64_t at = 0; at < g.OT; ++at) {
      for (int64_t ax = 0; ax < g.OH; ++ax) {
        for (int64_t ay = 0; ay < g.OW; ++ay) {
          // Start of this pixel's channels in the dense sums, hence destStrides here and
          // g.destStride for the stored result.
          uint32_t *sum = sums.data() + n * destStrides[0] +
                          at * destStrides[1] + ax * destStrides[2] +
                          ay * destStrides[3];
          // The depthwise channels past the last full vector.
          for (int64_t d = channelEnd; d < channels; ++d) {
            uint32_t acc = 0;
            for (int64_t ft = 0; ft < g.KT; ++ft) {
              // Position in Src of this tap, negative within the leading pad. With stride 2, pad 1
              // and dilation 1, output 0 has its first tap at -1, which is skipped, and output 1
              // has its first tap at 1.
              const int64_t ot = at * g.ST - g.PT + ft * g.DT;
              for (int64_t fx = 0; fx < g.KH; ++fx) {
                const int64_t ox = ax * g.SH - g.PH + fx * g.DH;
                for (int64_t fy = 0; fy < g.KW; ++fy) {
                  const int64_t oy = ay * g.SW - g.PW + fy * g.DW;
                  if (ot < 0 || ox < 0 || oy < 0 || ot >= g.T || ox >= g.H ||
                      oy >= g.W) {
                    continue;
                  }
                  // Cg is 1 here, so the filter copy has a single weight per tap, and group d
                  // reads input channel d, which is why d is the channel index into both copies.
                  acc += w[size_t(d * taps + (ft * g.KH + fx) * g.KW + fy)] *
                         in[size_t(n * srcStrides[0] + ot * srcStrides[1] +
                                   ox * srcStrides[2] + oy * srcStrides[3] +
                                   d)];
                }
              }
            }
            // Fills the slots the depthwise kernel was told to leave out. This has to come before
            // the requantization loop, which reads all channels of the pixel.
            sum[d] = acc;
          }
          D *out = dest + n * g.destStride[0] + at * g.destStride[1] +
                   ax * g.destStride[2] + ay * g.destStride[3];
          for (int64_t d = 0; d < channels; ++d) {
            // The cast turns the modular sum back into its signed value. Layers whose sums might
            // exceed int32_t do not get here, because convolutionIntegerSums sends them to 64-bit
            // sums first.
            out[d] = finish(d, int32_t(sum[d]));
          }
        }
      }
    }
  }
}

/// sum over taps inside Src and input channels c of the group of
/// (Filter - filter offset of d) * (Src - srcOffset), for every output
/// channel d of every group and every pixel; \p finish(d, sum) gives the
/// stored value. With 32-bit sums and \p kernels, the vector kernels
/// compute them. 32-bit sums that might not fit int32 are taken in 64 bits
/// instead: \p finish then gets the exact int64_t sum, to saturate.
template <class D, class A, class FilterOffset, class Finish>
void convolutionIntegerSums(const detail::VectorKernels *kernels,
                            const ConvGeometry &g, const D *src, D *dest,
                            const D *filter, int32_t srcOffset,
                            const FilterOffset &filterOffset,
                            const Finish &finish) {
  // Only the int32_t accumulator needs the range check and can use the vector kernels. For int64_t
  // this block is discarded at compile time, so kernels goes unused and the scalar loops below
  // always run.
  if constexpr (std::is_same<A, int32_t>::value) {
    // One bound has to cover the whole layer, so the largest distance over all output channels is
    // taken. With channelwise offsets, a single channel far from the others can move the layer to
    // 64-bit sums.
    int64_t maxF = 0;
    for (int64_t d = 0; d < g.groups * g.OCg; ++d) {
      maxF = std::max(maxF, detail::codeDistance<D>(filterOffset(d)));
    }
    // Number of products in a sum when no tap is skipped, the worst case. For scale: 8-bit codes
    // with offsets in the 8-bit range differ from them by at most 255, so a product is at most
    // 65025 in magnitude, and 33025 such products still fit int32_t while 33026 might not.
    const uint64_t terms = uint64_t(g.KT * g.KH * g.KW * g.Cg);
    if (!detail::sumsFitInt32(terms, detail::codeDistance<D>(srcOffset),
                              maxF)) {
      // The same function with a wider accumulator. It recurses once only, since the int64_t
      // instance has no range check, and null is passed because the vector kernels compute 32-bit
      // sums. finish is then called with an int64_t, so it must accept both types.
      convolutionIntegerSums<D, int64_t>(nullptr, g, src, dest, filter,
                                         srcOffset, filterOffset, finish);
      return;
    }
    // Null kernels are allowed: control then falls through to the scalar loops, which give the
    // same sums.
    if (kernels) {
      vectorIntegerSums(*kernels, g, src, dest, filter, srcOffset,
                        filterOffset, finish);
      return;
    }
  }
  using U = std::make_unsigned_t<A>;
  const int64_t taps = g.KT * g.KH * g.KW;
  const int64_t rowSize = g.OCg;
  // [tap][c][output channel of the group], offset already subtracted.
  std::vector<U> packed(static_cast<size_t>(taps * g.Cg * rowSize));
  // Running sums of one pixel, one for each output channel of the current group; reused across
  // pixels and groups.
  std::vector<U> acc(static_cast<size_t>(rowSize));
  // Widened to A with its sign before becoming unsigned, so that the differences and products
  // below are right modulo the width of A and wrap without signed overflow.
  const U inOffset = U(A(srcOffset));
  // The buffer holds one group's weights at a time: it is refilled here, then used for every image
  // and pixel of that group. That is why the group loop is outside the batch loop.
  for (int64_t grp = 0; grp < g.groups; ++grp) {
    const int64_t d0 = grp * g.OCg;
    for (int64_t dl = 0; dl < g.OCg; ++dl) {
      const D *f = filter + (d0 + dl) * g.filterStride[0];
      const U fo = U(A(filterOffset(d0 + dl)));
      int64_t tap = 0;
      for (int64_t ft = 0; ft < g.KT; ++ft) {
        for (int64_t fx = 0; fx < g.KH; ++fx) {
          for (int64_t fy = 0; fy < g.KW; ++fy, ++tap) {
            const D *w = f + ft * g.filterStride[1] + fx * g.filterStride[2] +
                         fy * g.filterStride[3];
            for (int64_t c = 0; c < g.Cg; ++c) {
              // The output channel is the innermost index, so one input value meets all its
              // weights in a contiguous row. With Cg = 2 and rowSize = 4, tap 3, c 1 and dl 2 land
              // at (3 * 2 + 1) * 4 + 2 = 30.
              packed[size_t((tap * g.Cg + c) * rowSize + dl)] =
                  U(A(w[c])) - fo;
            }
          }
        }
      }
    }
    for (int64_t n = 0; n < g.N; ++n) {
      // First input channel of this group in image n; in[c] below then counts channels within the
      // group.
      const D *srcGroup = src + n * g.srcStride[0] + grp * g.Cg;
      for (int64_t at = 0; at < g.OT; ++at) {
        const int64_t t = at * g.ST - g.PT;
        for (int64_t ax = 0; ax < g.OH; ++ax) {
          const int64_t x = ax * g.SH - g.PH;
          for (int64_t ay = 0; ay < g.OW; ++ay) {
            const int64_t y = ay * g.SW - g.PW;
            // Every pixel starts from zero. A pixel whose taps all fall outside Src keeps these
            // zeros, and its result comes from the bias alone.
            std::fill(acc.begin(), acc.end(), U(0));
            U *sum = acc.data();
            int64_t tap = 0;
            for (int64_t ft = 0; ft < g.KT; ++ft) {
              const int64_t ot = t + ft * g.DT;
              for (int64_t fx = 0; fx < g.KH; ++fx) {
                const int64_t ox = x + fx * g.DH;
                // tap advances in the loop header so that it also counts taps skipped by continue.
                // Advanced in the body after the test, it would pair later Src positions with the
                // wrong weights.
                for (int64_t fy = 0; fy < g.KW; ++fy, ++tap) {
                  const int64_t oy = y + fy * g.DW;
                  if (ot < 0 || ox < 0 || oy < 0 || ot >= g.T || ox >= g.H ||
                      oy >= g.W) {
                    continue;
                  }
                  const D *in = srcGroup + ot * g.srcStride[1] +
                                ox * g.srcStride[2] + oy * g.srcStride[3];
                  const U *w = packed.data() + (tap * g.Cg * rowSize);
                  // w moves one row of output channels per input channel, matching the packed
                  // order.
                  for (int64_t c = 0; c < g.Cg; ++c, w += rowSize) {
                    const U xv = U(A(in[c])) - inOffset;
                    // Adds one input value's share to every output channel of the group; the loop
                    // runs over contiguous arrays with no branch.
                    for (int64_t dl = 0; dl < rowSize; ++dl) {
                      sum[dl] += w[dl] * xv;
                    }
                  }
                }
              }
            }
            D *out = dest + n * g.destStride[0] + at * g.destStride[1] +
                     ax * g.destStride[2] + ay * g.destStride[3] + d0;
            for (int64_t dl = 0; dl < g.OCg; ++dl) {
              // finish takes the channel number within the whole layer, d0 + dl, because bias
              // terms and ratios are indexed that way, while out is already advanced by d0.
              out[dl] = finish(d0 + dl, A(sum[dl]));
            }
          }
        }
      }
    }
  }
}

/// Tensor-wide parameters: the bias brought onto the accumulator's scale
/// and added in A, then (float t) * m_out rounded by \p rule, the offset
/// added and the code clipped.
template <class D, class A, class B>
void convolutionQuantizedImpl(const detail::VectorKernels *kernels,
                              const ConvGeometry &g, const Tensor *src,
                              Tensor *dest, const Tensor *filter,
                              const Tensor *bias, HalfRule rule) {
  // An empty batch has no output to write, so no scales or bias values are read either.
  if (g.N == 0) {
    return;
  }
  const Type &inTy = src->getType();
  const Type &filterTy = filter->getType();
  const Type &biasTy = bias->getType();
  const Type &outTy = dest->getType();
  // p is the real value of one unit of the integer sum. With Src scale 0.5, Filter scale 0.25,
  // Bias scale 0.25 and Dest scale 0.5: p = 0.125, mB = 2, mOut = 0.25. A bias code 3 above its
  // offset becomes 6; with a sum of 10 that makes 16, and 16 * 0.25 = 4 is the code before the
  // Dest offset.
  const float p = inTy.getScale() * filterTy.getScale();
  const float mB = biasTy.getScale() / p;
  const float mOut = p / outTy.getScale();
  const int32_t oOut = outTy.getOffset();
  const int32_t oB = biasTy.getOffset();
  // q_b depends on the output channel only.
  const B *b = elements<B>(bias);
  std::vector<A> qB(static_cast<size_t>(g.OC));
  for (int64_t d = 0; d < g.OC; ++d) {
    const int32_t diff = detail::wrapSub(int32_t(b[d * g.biasStride]), oB);
    // roundf takes halves away from zero, 2.5 to 3 and -2.5 to -3, whatever rule says; rule
    // governs only the final requantization.
    qB[size_t(d)] = detail::toAccumulator<A>(std::roundf(float(diff) * mB));
  }
  const int32_t oF = filterTy.getOffset();
  // A is named explicitly, yet the sum's type is left to auto: an int32_t layer calls this lambda
  // with int64_t when its sums might not fit.
  convolutionIntegerSums<D, A>(
      kernels, g, elements<D>(src), elements<D>(dest), elements<D>(filter),
      inTy.getOffset(), [oF](int64_t) { return oF; },
      [&](int64_t d, auto sum) {
        // The requantization is in float, so sums beyond 2^24 may be rounded on conversion:
        // 16777217 becomes 16777216. Computing in double would change stored codes.
        float t;
        if constexpr (std::is_same<decltype(sum), A>::value) {
          t = float(detail::saturatingAdd(sum, qB[size_t(d)]));
        } else {
          // An exact 64-bit sum of an int32 layer, with its bias, is
          // requantized as it is: only the code saturates.
          t = float(int64_t(sum) + int64_t(qB[size_t(d)]));
        }
        // Clipping comes last, after scaling, rounding and the Dest offset, since the offset can
        // move a code into or out of D's range.
        return detail::clipTo<D>(
            float(quantization::roundedCode(t * mOut, oOut, rule)));
      });
}

/// Per-channel parameters: each channel's bias brought onto its product
/// scale and added to the exact integer sum, in A (an exact 64-bit sum of
/// an int32 layer stays as it is, with its bias), then requantized by
/// \p rule.
template <class D, class A, class B>
void channelwiseImpl(const detail::VectorKernels *kernels,
                     const ConvGeometry &g, Tensor *dest, const Tensor *src,
                     const Tensor *filter, const Tensor *bias,
                     const Tensor *filterScales, const Tensor *filterOffsets,
                     const Tensor *biasScales, const Tensor *biasOffsets,
                     HalfRule rule) {
  if (g.N == 0) {
    return;
  }
  const float inScale = src->getType().getScale();
  const float outScale = dest->getType().getScale();
  const int32_t outOffset = dest->getType().getOffset();
  // These arrays are read as one entry per output channel over all groups, count entries in all,
  // with scales as float and offsets as int32_t.
  const float *fScale = elements<float>(filterScales);
  const int32_t *fOffset = elements<int32_t>(filterOffsets);
  const float *bScale = elements<float>(biasScales);
  const int32_t *bOffset = elements<int32_t>(biasOffsets);
  const B *b = elements<B>(bias);
  // Factors of each output channel, computed once.
  const size_t count = size_t(g.groups * g.OCg);
  std::vector<A> biasTerm(count);
  std::vector<float> outRatio(count);
  for (size_t d = 0; d < count; ++d) {
    // Each channel has its own unit for its sum. With inScale 0.5, outScale 0.5 and filter scales
    // 0.5 and 0.25, the product scales are 0.25 and 0.125 and the ratios 0.5 and 0.25, so the same
    // sum of 8 gives 4 in one channel and 2 in the other.
    const float productScale = fScale[d] * inScale;
    const float biasRatio = bScale[d] / productScale;
    outRatio[d] = productScale / outScale;
    const int32_t diff =
        detail::wrapSub(int32_t(b[int64_t(d) * g.biasStride]), bOffset[d]);
    biasTerm[d] = detail::toAccumulator<A>(std::roundf(float(diff) * biasRatio));
  }
  // The lambdas capture by reference, which holds because both are used only during this call,
  // while biasTerm and outRatio are alive.
  convolutionIntegerSums<D, A>(
      kernels, g, elements<D>(src), elements<D>(dest), elements<D>(filter),
      src->getType().getOffset(), [&](int64_t d) { return fOffset[d]; },
      [&](int64_t d, auto sum) {
        float t;
        if constexpr (std::is_same<decltype(sum), A>::value) {
          t = float(detail::saturatingAdd(sum, biasTerm[size_t(d)]));
        } else {
          // Reached when an int32_t layer was summed in 64 bits; adding in int64_t keeps the sum
          // from being cut to int32_t before it is scaled.
          t = float(int64_t(sum) + int64_t(biasTerm[size_t(d)]));
        }
        return detail::clipTo<D>(float(quantization::roundedCode(
            t * outRatio[size_t(d)], outOffset, rule)));
      });
}

// Turns a null kernel set into an Error, so the callers below can dereference the pointer they
// get. They call it before anything is written to Dest.
Expected<const detail::VectorKernels *> kernelsFor(VectorTarget target) {
  const detail::VectorKernels *kernels = detail::getVectorKernels(target);
  RETURN_ERR_IF_NOT(kernels,
                    "The processor lacks the instruction set asked for");
  return kernels;
}

} // namespace

// Both steps that can fail, finding the kernels and deriving the geometry, come before the
// implementation runs, so an Error leaves Dest untouched. The other three entry points keep the
// same order.
template <class D, class A, class B>
Error convolutionQuantized(const Tensor *src, Tensor *dest,
                           const Tensor *filter, const Tensor *bias,
                           MemberList kernels, MemberList strides,
                           MemberList pads, uint64_t group,
                           MemberList dilation, VectorTarget target,
                           HalfRule rule) {
  const detail::VectorKernels *vk;
  ASSIGN_VALUE_OR_RETURN_ERR(vk, kernelsFor(target));
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  convolutionQuantizedImpl<D, A, B>(vk, g, src, dest, filter, bias, rule);
  return Error::success();
}

template <class D, class A, class B>
Error convolution3DQuantized(const Tensor *src, Tensor *dest,
                             const Tensor *filter, const Tensor *bias,
                             MemberList kernels, MemberList strides,
                             MemberList pads, uint64_t group,
                             VectorTarget target, HalfRule rule) {
  const detail::VectorKernels *vk;
  ASSIGN_VALUE_OR_RETURN_ERR(vk, kernelsFor(target));
  ConvGeometry g;
  // This form has no dilation parameter and passes an empty list with is3D set; the arithmetic is
  // then shared with the 2-D form, as the implementation loops over T as well.
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, {}, /*is3D=*/true));
  convolutionQuantizedImpl<D, A, B>(vk, g, src, dest, filter, bias, rule);
  return Error::success();
}

template <class D, class A, class B>
Error channelwiseQuantizedConv2D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation,
    VectorTarget target, HalfRule rule) {
  const detail::VectorKernels *vk;
  ASSIGN_VALUE_OR_RETURN_ERR(vk, kernelsFor(target));
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  channelwiseImpl<D, A, B>(vk, g, dest, src, filter, bias, filterScales,
                           filterOffsets, biasScales, biasOffsets, rule);
  return Error::success();
}

// The dilation parameter is unnamed because it is not read; it keeps the signature the same as
// that of the 2-D form, and an empty list goes to getConvGeometry instead.
template <class D, class A, class B>
Error channelwiseQuantizedConv3D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList,
    VectorTarget target, HalfRule rule) {
  const detail::VectorKernels *vk;
  ASSIGN_VALUE_OR_RETURN_ERR(vk, kernelsFor(target));
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, {}, /*is3D=*/true));
  channelwiseImpl<D, A, B>(vk, g, dest, src, filter, bias, filterScales,
                           filterOffsets, biasScales, biasOffsets, rule);
  return Error::success();
}

// The template bodies are in this source file, so other sources can link only to the combinations
// instantiated here. Each use of the macro emits all four entry points for one D, A, B; SrcKind
// and BiasKind are accepted but not used in this expansion. A signature change above has to be
// repeated in these lists.
#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  template Error convolutionQuantized<D, A, B>(                                \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, MemberList, VectorTarget, HalfRule);   \
  template Error convolution3DQuantized<D, A, B>(                              \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, VectorTarget, HalfRule);               \
  template Error channelwiseQuantizedConv2D<D, A, B>(                          \
      Tensor *, const Tensor *, const Tensor *, const Tensor *,                \
      const Tensor *, const Tensor *, const Tensor *, const Tensor *,          \
      MemberList, MemberList, MemberList, uint64_t, MemberList, VectorTarget,    \
      HalfRule);                                                               \
  template Error channelwiseQuantizedConv3D<D, A, B>(                          \
      Tensor *, const Tensor *, const Tensor *, const Tensor *,                \
      const Tensor *, const Tensor *, const Tensor *, const Tensor *,          \
      MemberList, MemberList, MemberList, uint64_t, MemberList, VectorTarget,    \
      HalfRule);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
