// Quantized convolutions: tensor-wide and channelwise parameters, 2-D and
// 3-D. The sums of products are integer sums, exact (modulo the
// accumulator) in any order, so an output pixel accumulates all its output
// channels of a group together over weights packed once per group; every
// output then goes through the float requantization of its own kernel.

#include "ConvolutionKernels.h"
#include "KernelSupport.h"

#include <cmath>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::ConvGeometry;
using detail::elements;

namespace {

/// sum over taps inside Src and input channels c of the group of
/// (Filter - filter offset of d) * (Src - srcOffset), for every output
/// channel d of every group and every pixel; \p finish(d, sum) gives the
/// stored value.
template <class D, class A, class FilterOffset, class Finish>
void convolutionIntegerSums(const ConvGeometry &g, const D *src, D *dest,
                            const D *filter, int32_t srcOffset,
                            const FilterOffset &filterOffset,
                            const Finish &finish) {
  using U = std::make_unsigned_t<A>;
  const int64_t taps = g.KT * g.KH * g.KW;
  const int64_t rowSize = g.OCg;
  // [tap][c][output channel of the group], offset already subtracted.
  std::vector<U> packed(static_cast<size_t>(taps * g.Cg * rowSize));
  std::vector<U> acc(static_cast<size_t>(rowSize));
  const U inOffset = U(A(srcOffset));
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
              packed[size_t((tap * g.Cg + c) * rowSize + dl)] =
                  U(A(w[c])) - fo;
            }
          }
        }
      }
    }
    for (int64_t n = 0; n < g.N; ++n) {
      const D *srcGroup = src + n * g.srcStride[0] + grp * g.Cg;
      for (int64_t at = 0; at < g.OT; ++at) {
        const int64_t t = at * g.ST - g.PT;
        for (int64_t ax = 0; ax < g.OH; ++ax) {
          const int64_t x = ax * g.SH - g.PH;
          for (int64_t ay = 0; ay < g.OW; ++ay) {
            const int64_t y = ay * g.SW - g.PW;
            std::fill(acc.begin(), acc.end(), U(0));
            U *sum = acc.data();
            int64_t tap = 0;
            for (int64_t ft = 0; ft < g.KT; ++ft) {
              const int64_t ot = t + ft * g.DT;
              for (int64_t fx = 0; fx < g.KH; ++fx) {
                const int64_t ox = x + fx * g.DH;
                for (int64_t fy = 0; fy < g.KW; ++fy, ++tap) {
                  const int64_t oy = y + fy * g.DW;
                  if (ot < 0 || ox < 0 || oy < 0 || ot >= g.T || ox >= g.H ||
                      oy >= g.W) {
                    continue;
                  }
                  const D *in = srcGroup + ot * g.srcStride[1] +
                                ox * g.srcStride[2] + oy * g.srcStride[3];
                  const U *w = packed.data() + (tap * g.Cg * rowSize);
                  for (int64_t c = 0; c < g.Cg; ++c, w += rowSize) {
                    const U xv = U(A(in[c])) - inOffset;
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
              out[dl] = finish(d0 + dl, A(sum[dl]));
            }
          }
        }
      }
    }
  }
}

/// Tensor-wide parameters: the bias brought onto the accumulator's scale
/// and added in A, then ((float t) * m_out + f_out) rounded half away from
/// zero and clipped.
template <class D, class A, class B>
void convolutionQuantizedImpl(const ConvGeometry &g, const Tensor *src,
                              Tensor *dest, const Tensor *filter,
                              const Tensor *bias) {
  if (g.N == 0) {
    return;
  }
  const Type &inTy = src->getType();
  const Type &filterTy = filter->getType();
  const Type &biasTy = bias->getType();
  const Type &outTy = dest->getType();
  const float p = inTy.getScale() * filterTy.getScale();
  const float mB = biasTy.getScale() / p;
  const float mOut = p / outTy.getScale();
  const float fOut = float(outTy.getOffset());
  const int32_t oB = biasTy.getOffset();
  // q_b depends on the output channel only.
  const B *b = elements<B>(bias);
  std::vector<A> qB(static_cast<size_t>(g.OC));
  for (int64_t d = 0; d < g.OC; ++d) {
    const int32_t diff = detail::wrapSub(int32_t(b[d * g.biasStride]), oB);
    qB[size_t(d)] = detail::toAccumulator<A>(std::roundf(float(diff) * mB));
  }
  const int32_t oF = filterTy.getOffset();
  convolutionIntegerSums<D, A>(
      g, elements<D>(src), elements<D>(dest), elements<D>(filter),
      inTy.getOffset(), [oF](int64_t) { return oF; },
      [&](int64_t d, A sum) {
        const A t = detail::wrapAdd(sum, qB[size_t(d)]);
        return detail::clipTo<D>(std::roundf(float(t) * mOut + fOut));
      });
}

/// Per-channel parameters: the bias term stays a float, is added to the
/// float sum and the total goes back to A before it is requantized with the
/// offset inside the rounding.
template <class D, class A, class B>
void channelwiseImpl(const ConvGeometry &g, Tensor *dest, const Tensor *src,
                     const Tensor *filter, const Tensor *bias,
                     const Tensor *filterScales, const Tensor *filterOffsets,
                     const Tensor *biasScales, const Tensor *biasOffsets) {
  if (g.N == 0) {
    return;
  }
  const float inScale = src->getType().getScale();
  const float outScale = dest->getType().getScale();
  const float outOffset = float(dest->getType().getOffset());
  const float *fScale = elements<float>(filterScales);
  const int32_t *fOffset = elements<int32_t>(filterOffsets);
  const float *bScale = elements<float>(biasScales);
  const int32_t *bOffset = elements<int32_t>(biasOffsets);
  const B *b = elements<B>(bias);
  // Factors of each output channel, computed once.
  const size_t count = size_t(g.groups * g.OCg);
  std::vector<float> biasTerm(count), outRatio(count);
  for (size_t d = 0; d < count; ++d) {
    const float productScale = fScale[d] * inScale;
    const float biasRatio = bScale[d] / productScale;
    outRatio[d] = productScale / outScale;
    const int32_t diff =
        detail::wrapSub(int32_t(b[int64_t(d) * g.biasStride]), bOffset[d]);
    biasTerm[d] = std::roundf(float(diff) * biasRatio);
  }
  convolutionIntegerSums<D, A>(
      g, elements<D>(src), elements<D>(dest), elements<D>(filter),
      src->getType().getOffset(), [&](int64_t d) { return fOffset[d]; },
      [&](int64_t d, A sum) {
        const A total =
            detail::toAccumulator<A>(float(sum) + biasTerm[size_t(d)]);
        return detail::clipTo<D>(
            std::roundf(float(total) * outRatio[size_t(d)] + outOffset));
      });
}

} // namespace

template <class D, class A, class B>
Error convolutionQuantized(const Tensor *src, Tensor *dest,
                           const Tensor *filter, const Tensor *bias,
                           MemberList kernels, MemberList strides,
                           MemberList pads, uint64_t group,
                           MemberList dilation) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  convolutionQuantizedImpl<D, A, B>(g, src, dest, filter, bias);
  return Error::success();
}

template <class D, class A, class B>
Error convolution3DQuantized(const Tensor *src, Tensor *dest,
                             const Tensor *filter, const Tensor *bias,
                             MemberList kernels, MemberList strides,
                             MemberList pads, uint64_t group) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, {}, /*is3D=*/true));
  convolutionQuantizedImpl<D, A, B>(g, src, dest, filter, bias);
  return Error::success();
}

template <class D, class A, class B>
Error channelwiseQuantizedConv2D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList dilation) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  channelwiseImpl<D, A, B>(g, dest, src, filter, bias, filterScales,
                           filterOffsets, biasScales, biasOffsets);
  return Error::success();
}

template <class D, class A, class B>
Error channelwiseQuantizedConv3D(
    Tensor *dest, const Tensor *src, const Tensor *filter, const Tensor *bias,
    const Tensor *filterScales, const Tensor *filterOffsets,
    const Tensor *biasScales, const Tensor *biasOffsets, MemberList kernels,
    MemberList strides, MemberList pads, uint64_t group, MemberList) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, {}, /*is3D=*/true));
  channelwiseImpl<D, A, B>(g, dest, src, filter, bias, filterScales,
                           filterOffsets, biasScales, biasOffsets);
  return Error::success();
}

#define TARQ_QUANTIZED_INSTANCE(SrcKind, BiasKind, D, A, B)                    \
  template Error convolutionQuantized<D, A, B>(                                \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, MemberList);                           \
  template Error convolution3DQuantized<D, A, B>(                              \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t);                                       \
  template Error channelwiseQuantizedConv2D<D, A, B>(                          \
      Tensor *, const Tensor *, const Tensor *, const Tensor *,                \
      const Tensor *, const Tensor *, const Tensor *, const Tensor *,          \
      MemberList, MemberList, MemberList, uint64_t, MemberList);               \
  template Error channelwiseQuantizedConv3D<D, A, B>(                          \
      Tensor *, const Tensor *, const Tensor *, const Tensor *,                \
      const Tensor *, const Tensor *, const Tensor *, const Tensor *,          \
      MemberList, MemberList, MemberList, uint64_t, MemberList);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
