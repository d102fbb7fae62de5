// Float convolutions: forward 2-D and 3-D, transposed, and the gradient.

#include "ConvolutionKernels.h"
#include "KernelSupport.h"

#include <algorithm>
#include <vector>

namespace tarq {
namespace interpreter {

using detail::ConvGeometry;
using detail::elements;
using detail::widen;

namespace {

/// \p v clipped as \p clip says, with the clip kernel's comparisons in
/// T's values.
template <class T> T clipped(T v, const ConvClip &clip) {
  if (!clip.on) {
    return v;
  }
  const T lo = T(clip.lo), hi = T(clip.hi);
  const T y = float(lo) > float(v) ? lo : v;
  return float(hi) < float(y) ? hi : y;
}

/// The reference loop nest over the output channels [dBegin, dEnd): for
/// each output, the taps in (t, h, w) order (those in the pads reading
/// zero) and within a tap the input channels, one float product added to a
/// float sum at a time, the bias last. Elements are stored as S: float for
/// operands already widened. The depthwise channels that the vector kernels
/// leave run here, their results clipped as \p clip says.
template <class S>
void convolutionScalar(const ConvGeometry &g, const S *src, S *dest,
                       const S *filter, const S *bias, int64_t dBegin,
                       int64_t dEnd, const ConvClip &clip) {
  for (int64_t n = 0; n < g.N; ++n) {
    for (int64_t grp = 0; grp < g.groups; ++grp) {
      const int64_t dLo = std::max(grp * g.OCg, dBegin);
      const int64_t dHi = std::min((grp + 1) * g.OCg, dEnd);
      const S *srcGroup = src + n * g.srcStride[0] + grp * g.Cg;
      for (int64_t d = dLo; d < dHi; ++d) {
        const S *filterD = filter + d * g.filterStride[0];
        const float b = widen(bias[d * g.biasStride]);
        for (int64_t at = 0; at < g.OT; ++at) {
          const int64_t t = at * g.ST - g.PT;
          for (int64_t ax = 0; ax < g.OH; ++ax) {
            const int64_t x = ax * g.SH - g.PH;
            for (int64_t ay = 0; ay < g.OW; ++ay) {
              const int64_t y = ay * g.SW - g.PW;
              float sum = 0.0f;
              for (int64_t ft = 0; ft < g.KT; ++ft) {
                const int64_t ot = t + ft * g.DT;
                const bool inT = ot >= 0 && ot < g.T;
                for (int64_t fx = 0; fx < g.KH; ++fx) {
                  const int64_t ox = x + fx * g.DH;
                  const bool inH = inT && ox >= 0 && ox < g.H;
                  for (int64_t fy = 0; fy < g.KW; ++fy) {
                    const int64_t oy = y + fy * g.DW;
                    const S *w = filterD + ft * g.filterStride[1] +
                                 fx * g.filterStride[2] +
                                 fy * g.filterStride[3];
                    if (!inH || oy < 0 || oy >= g.W) {
                      // A tap in the pads reads zero: w * 0 is NaN for a
                      // weight that is not finite, else +-0, which leaves
                      // the sum as it is.
                      for (int64_t c = 0; c < g.Cg; ++c) {
                        sum += widen(w[c]) * 0.0f;
                      }
                      continue;
                    }
                    const S *in = srcGroup + ot * g.srcStride[1] +
                                  ox * g.srcStride[2] + oy * g.srcStride[3];
                    for (int64_t c = 0; c < g.Cg; ++c) {
                      sum += widen(w[c]) * widen(in[c]);
                    }
                  }
                }
              }
              sum += b;
              dest[n * g.destStride[0] + at * g.destStride[1] +
                   ax * g.destStride[2] + ay * g.destStride[3] + d] =
                  clipped(S(sum), clip);
            }
          }
        }
      }
    }
  }
}

detail::ConvFloatArgs toVectorArgs(const ConvGeometry &g, const float *src,
                                   float *dest, const float *filter,
                                   const float *bias) {
  detail::ConvFloatArgs a;
  static_cast<ConvGeometry &>(a) = g;
  a.src = src;
  a.dest = dest;
  a.filter = filter;
  a.bias = bias;
  a.pack = nullptr;
  a.zeros = nullptr;
  a.partial = nullptr;
  return a;
}

/// Output channels of a group side by side in vector lanes, or, for a
/// depthwise convolution, the channels themselves; the depthwise channels
/// past the last full vector run the reference loops. The float results
/// are clipped as \p clip says.
Error convolutionVector(const ConvGeometry &g, const float *src, float *dest,
                        const float *filter, const float *bias,
                        VectorTarget target, const ConvClip &clip) {
  const detail::VectorKernels *kernels = detail::getVectorKernels(target);
  RETURN_ERR_IF_NOT(kernels,
                    "The processor lacks the instruction set asked for");
  const int rounding = int(detail::ProductRounding::None);
  detail::ConvFloatArgs a = toVectorArgs(g, src, dest, filter, bias);
  // Scratch kept by the thread from call to call, so that a convolution
  // neither maps nor clears it each time: the kernels write the pack and
  // the partial sums before they read them, and never write the zeros.
  thread_local std::vector<float> pack, zeros, partial;
  const size_t partialFloats =
      size_t(detail::convolutionPartialFloats(*kernels, a));
  pack.resize(std::max(pack.size(),
                       size_t(detail::convolutionPackFloats(*kernels, a))));
  zeros.resize(std::max(zeros.size(),
                        size_t(detail::convolutionZeroFloats(*kernels, a))));
  partial.resize(std::max(partial.size(), partialFloats));
  a.pack = pack.data();
  a.zeros = zeros.data();
  a.partial = partialFloats == 0 ? nullptr : partial.data();
  a.clip = clip;
  if (g.Cg == 1 && g.OCg == 1) {
    const int64_t channelEnd = g.groups - g.groups % kernels->lanes;
    kernels->depthwise[rounding](a, channelEnd);
    convolutionScalar<float>(g, src, dest, filter, bias, channelEnd,
                             g.groups, clip);
    return Error::success();
  }
  kernels->convolution[rounding](a);
  return Error::success();
}

/// Dense strides of an NTHWC tensor (d, t, h, w as ConvGeometry has them).
void denseStrides(int64_t T, int64_t H, int64_t W, int64_t C,
                  int64_t out[4]) {
  out[3] = C;
  out[2] = W * C;
  out[1] = H * W * C;
  out[0] = T * H * W * C;
}

/// Copies the NTHWC tensor \p from (strides \p fs) into \p to (strides
/// \p ts), converting each of the first \p C channels and clipping the
/// converted values as \p clip says.
template <class To, class From>
void copyNTHWC(const From *from, const int64_t fs[4], To *to,
               const int64_t ts[4], int64_t N, int64_t T, int64_t H,
               int64_t W, int64_t C, const ConvClip &clip = ConvClip()) {
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t h = 0; h < H; ++h) {
        for (int64_t w = 0; w < W; ++w) {
          const From *f = from + n * fs[0] + t * fs[1] + h * fs[2] + w * fs[3];
          To *o = to + n * ts[0] + t * ts[1] + h * ts[2] + w * ts[3];
          for (int64_t c = 0; c < C; ++c) {
            o[c] = clipped(To(float(f[c])), clip);
          }
        }
      }
    }
  }
}

/// The convolution of \p g, its results clipped as \p clip says: float
/// ones as they are stored, half-precision ones once converted.
template <class ElemTy>
Error runConvolution(const ConvGeometry &g, const Tensor *src, Tensor *dest,
                     const Tensor *filter, const Tensor *bias,
                     VectorTarget target, const ConvClip &clip) {
  if (g.N == 0) {
    return Error::success();
  }
  if constexpr (std::is_same<ElemTy, float>::value) {
    return convolutionVector(g, elements<float>(src), elements<float>(dest),
                             elements<float>(filter), elements<float>(bias),
                             target, clip);
  } else {
    // The half-precision kinds run the float kernels over operands widened
    // to float, which is exact, and convert the float sums once: a product
    // or a partial sum rounded to ElemTy would lose bits or leave its
    // range (300 * 300 is beyond float16's).
    ConvGeometry w = g;
    denseStrides(g.T, g.H, g.W, g.C, w.srcStride);
    denseStrides(g.OT, g.OH, g.OW, g.OC, w.destStride);
    denseStrides(g.KT, g.KH, g.KW, g.Cg, w.filterStride);
    w.biasStride = 1;
    std::vector<float> in(static_cast<size_t>(g.N * w.srcStride[0]));
    std::vector<float> f(static_cast<size_t>(g.OC * w.filterStride[0]));
    std::vector<float> b(static_cast<size_t>(g.OC));
    std::vector<float> out(static_cast<size_t>(g.N * w.destStride[0]));
    copyNTHWC(elements<ElemTy>(src), g.srcStride, in.data(), w.srcStride,
              g.N, g.T, g.H, g.W, g.C);
    copyNTHWC(elements<ElemTy>(filter), g.filterStride, f.data(),
              w.filterStride, g.OC, g.KT, g.KH, g.KW, g.Cg);
    const ElemTy *bias16 = elements<ElemTy>(bias);
    for (int64_t d = 0; d < g.OC; ++d) {
      b[size_t(d)] = widen(bias16[d * g.biasStride]);
    }
    RETURN_IF_ERR(convolutionVector(w, in.data(), out.data(), f.data(),
                                    b.data(), target, ConvClip()));
    copyNTHWC(out.data(), w.destStride, elements<ElemTy>(dest), g.destStride,
              g.N, g.OT, g.OH, g.OW, g.groups * g.OCg, clip);
    return Error::success();
  }
}

} // namespace

template <class ElemTy>
Error convolutionFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                       const Tensor *bias, MemberList kernels,
                       MemberList strides, MemberList pads, uint64_t group,
                       MemberList dilation, VectorTarget target,
                       const ConvClip &clip) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  return runConvolution<ElemTy>(g, src, dest, filter, bias, target, clip);
}

template <class ElemTy>
Error convolution3DFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                         const Tensor *bias, MemberList kernels,
                         MemberList strides, MemberList pads, uint64_t group,
                         VectorTarget target) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, {}, /*is3D=*/true));
  return runConvolution<ElemTy>(g, src, dest, filter, bias, target,
                                ConvClip());
}

template <class ElemTy>
Error convTransposeFloat(const Tensor *src, Tensor *dest, const Tensor *filter,
                         const Tensor *bias, MemberList kernels,
                         MemberList strides, MemberList pads, uint64_t group,
                         MemberList dilation) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, dest, filter, bias, kernels, strides,
                                 pads, group, dilation, /*is3D=*/false));
  if (g.N == 0) {
    return Error::success();
  }
  // The filter is [OCg, KH, KW, C]; a copy widened to float as
  // [C][KH][KW][OCg] gives the innermost loop, over the output channels of
  // one tap, consecutive weights.
  const ElemTy *f = elements<ElemTy>(filter);
  std::vector<float> packed(static_cast<size_t>(g.C * g.KH * g.KW * g.OCg));
  for (int64_t d = 0; d < g.C; ++d) {
    for (int64_t kx = 0; kx < g.KH; ++kx) {
      for (int64_t ky = 0; ky < g.KW; ++ky) {
        float *row = packed.data() + ((d * g.KH + kx) * g.KW + ky) * g.OCg;
        for (int64_t c = 0; c < g.OCg; ++c) {
          row[c] = widen(f[c * g.filterStride[0] + kx * g.filterStride[2] +
                           ky * g.filterStride[3] + d]);
        }
      }
    }
  }
  const ElemTy *in = elements<ElemTy>(src);
  const ElemTy *b = elements<ElemTy>(bias);
  // Float sums in Dest itself; the half-precision kinds sum in a dense
  // float image of one batch element and convert each output once, since
  // a partial sum rounded to ElemTy loses the low bits of later terms.
  constexpr bool inPlace = std::is_same<ElemTy, float>::value;
  int64_t accStride[4] = {0, 0, 0, 0};
  denseStrides(1, g.OH, g.OW, g.OC, accStride);
  std::vector<float> image(inPlace ? 0 : size_t(accStride[0]));
  for (int64_t n = 0; n < g.N; ++n) {
    float *outN = image.data();
    const int64_t *os = accStride;
    if constexpr (inPlace) {
      outN = elements<float>(dest) + n * g.destStride[0];
      os = g.destStride;
    }
    for (int64_t ax = 0; ax < g.OH; ++ax) {
      for (int64_t ay = 0; ay < g.OW; ++ay) {
        float *pixel = outN + ax * os[2] + ay * os[3];
        for (int64_t c = 0; c < g.OC; ++c) {
          pixel[c] = widen(b[c * g.biasStride]);
        }
      }
    }
    for (int64_t grp = 0; grp < g.groups; ++grp) {
      for (int64_t d = grp * g.Cg; d < (grp + 1) * g.Cg; ++d) {
        for (int64_t bx = 0; bx < g.H; ++bx) {
          const int64_t x = bx * g.SH - g.PH;
          for (int64_t by = 0; by < g.W; ++by) {
            const int64_t y = by * g.SW - g.PW;
            const float v = widen(in[n * g.srcStride[0] + bx * g.srcStride[2] +
                                     by * g.srcStride[3] + d]);
            for (int64_t kx = 0; kx < g.KH; ++kx) {
              const int64_t ox = x + kx * g.DH;
              if (ox < 0 || ox >= g.OH) {
                continue;
              }
              for (int64_t ky = 0; ky < g.KW; ++ky) {
                const int64_t oy = y + ky * g.DW;
                if (oy < 0 || oy >= g.OW) {
                  continue;
                }
                float *o = outN + ox * os[2] + oy * os[3] + grp * g.OCg;
                const float *w =
                    packed.data() + ((d * g.KH + kx) * g.KW + ky) * g.OCg;
                for (int64_t c = 0; c < g.OCg; ++c) {
                  o[c] = o[c] + w[c] * v;
                }
              }
            }
          }
        }
      }
    }
    if constexpr (!inPlace) {
      const int64_t nStride[4] = {0, g.destStride[1], g.destStride[2],
                                  g.destStride[3]};
      copyNTHWC(image.data(), accStride,
                elements<ElemTy>(dest) + n * g.destStride[0], nStride, 1, 1,
                g.OH, g.OW, g.OC);
    }
  }
  return Error::success();
}

Error convolutionGradInst(const Tensor *src, const Tensor *filter,
                      const Tensor *destGrad, Tensor *srcGrad,
                      Tensor *filterGrad, Tensor *biasGrad, MemberList kernels,
                      MemberList strides, MemberList pads, uint64_t group,
                      MemberList dilation) {
  ConvGeometry g;
  ASSIGN_VALUE_OR_RETURN_ERR(
      g, detail::getConvGeometry(src, destGrad, filter, biasGrad, kernels,
                                 strides, pads, group, dilation,
                                 /*is3D=*/false));
  // The results never accumulate across runs.
  srcGrad->getHandle<float>().clear(0.0f);
  filterGrad->getHandle<float>().clear(0.0f);
  biasGrad->getHandle<float>().clear(0.0f);

  g.N = destGrad->dims()[0];
  const float *in = elements<float>(src);
  const float *w = elements<float>(filter);
  const float *dg = elements<float>(destGrad);
  float *sg = elements<float>(srcGrad);
  float *fg = elements<float>(filterGrad);
  float *bg = elements<float>(biasGrad);
  const int64_t sgStride[3] = {detail::strideOf(srcGrad, 0),
                               detail::strideOf(srcGrad, 1),
                               detail::strideOf(srcGrad, 2)};
  const int64_t fgStride[3] = {detail::strideOf(filterGrad, 0),
                               detail::strideOf(filterGrad, 1),
                               detail::strideOf(filterGrad, 2)};
  const int64_t bgStride = detail::strideOf(biasGrad, 0);
  for (int64_t n = 0; n < g.N; ++n) {
    for (int64_t grp = 0; grp < g.groups; ++grp) {
      for (int64_t d = grp * g.OCg; d < (grp + 1) * g.OCg; ++d) {
        for (int64_t ax = 0; ax < g.OH; ++ax) {
          const int64_t x = ax * g.SH - g.PH;
          for (int64_t ay = 0; ay < g.OW; ++ay) {
            const int64_t y = ay * g.SW - g.PW;
            const float v = dg[n * g.destStride[0] + ax * g.destStride[2] +
                               ay * g.destStride[3] + d];
            for (int64_t fx = 0; fx < g.KH; ++fx) {
              const int64_t ox = x + fx * g.DH;
              for (int64_t fy = 0; fy < g.KW; ++fy) {
                const int64_t oy = y + fy * g.DW;
                if (ox < 0 || oy < 0 || ox >= g.H || oy >= g.W) {
                  continue;
                }
                const int64_t ic = grp * g.Cg;
                const float *x0 = in + n * g.srcStride[0] +
                                  ox * g.srcStride[2] + oy * g.srcStride[3] +
                                  ic;
                float *sg0 = sg + n * sgStride[0] + ox * sgStride[1] +
                             oy * sgStride[2] + ic;
                const float *w0 = w + d * g.filterStride[0] +
                                  fx * g.filterStride[2] +
                                  fy * g.filterStride[3];
                float *fg0 =
                    fg + d * fgStride[0] + fx * fgStride[1] + fy * fgStride[2];
                for (int64_t c = 0; c < g.Cg; ++c) {
                  fg0[c] = fg0[c] + x0[c] * v;
                  sg0[c] = sg0[c] + w0[c] * v;
                }
              }
            }
            bg[d * bgStride] = bg[d * bgStride] + v;
          }
        }
      }
    }
  }
  return Error::success();
}

#define TARQ_FLOAT_INSTANCE(Kind, ElemTy)                                      \
  template Error convolutionFloat<ElemTy>(                                     \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, MemberList, VectorTarget,              \
      const ConvClip &);                                                       \
  template Error convolution3DFloat<ElemTy>(                                   \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, VectorTarget);                         \
  template Error convTransposeFloat<ElemTy>(                                   \
      const Tensor *, Tensor *, const Tensor *, const Tensor *, MemberList,    \
      MemberList, MemberList, uint64_t, MemberList);
#include "KernelInstances.def"

} // namespace interpreter
} // namespace tarq
