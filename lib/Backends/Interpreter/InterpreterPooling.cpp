// Interpreter kernels: max, average and adaptive average pooling and their gradients.

#include "NNKernelSupport.h"

#include <algorithm>
#include <vector>

namespace tarq {

using namespace nn;

namespace {

//===----------------------------------------------------------------------===//
// Geometry shared by the pooling kernels
//===----------------------------------------------------------------------===//

/// The axes of a pooled tensor whatever its layout: sizes and element
/// strides of the batch, the channels and three spatial axes T, H and W.
/// A 2-D tensor has T of size 1.
struct PoolAxes {
  size_t n{0}, c{0}, t{1}, h{0}, w{0};
  size_t sn{0}, sc{0}, st{0}, sh{0}, sw{0};

  size_t slot(size_t in, size_t ic, size_t it, size_t ih, size_t iw) const {
    return in * sn + ic * sc + it * st + ih * sh + iw * sw;
  }
};

/// The axes of \p ty, a tensor with \p spatial (2 or 3) spatial axes,
/// channels last or (\p channelFirst) right after the batch. False when the
/// rank does not fit.
bool getPoolAxes(const Type &ty, unsigned spatial, bool channelFirst,
                 PoolAxes &axes) {
  llvm::ArrayRef<dim_t> d = ty.dims();
  llvm::ArrayRef<dim_t> s = ty.strides();
  if (d.size() != spatial + 2) {
    return false;
  }
  const unsigned cAxis = channelFirst ? 1 : spatial + 1;
  const unsigned first = channelFirst ? 2 : 1;
  axes.n = d[0];
  axes.sn = s[0];
  axes.c = d[cAxis];
  axes.sc = s[cAxis];
  size_t *sizes[3] = {&axes.t, &axes.h, &axes.w};
  size_t *strides[3] = {&axes.st, &axes.sh, &axes.sw};
  for (unsigned i = 0; i < spatial; ++i) {
    *sizes[3 - spatial + i] = d[first + i];
    *strides[3 - spatial + i] = s[first + i];
  }
  return true;
}

/// A pooling window over T, H and W: extent, step and leading pad. 2-D
/// windows have extent 1, step 1 and no pad along T.
struct Window {
  int64_t k[3]{1, 0, 0};
  int64_t s[3]{1, 1, 1};
  int64_t p[3]{0, 0, 0};
};

/// The window of the members \p K, \p S and \p P of a pooling instruction
/// with \p spatial spatial axes; only the leading pads are read. False when
/// a list is too short.
bool getWindow(llvm::ArrayRef<unsigned> K, llvm::ArrayRef<unsigned> S,
               llvm::ArrayRef<unsigned> P, unsigned spatial, Window &win) {
  if (K.size() < spatial || S.size() < spatial || P.size() < 2 * spatial) {
    return false;
  }
  for (unsigned i = 0; i < spatial; ++i) {
    const unsigned axis = 3 - spatial + i;
    win.k[axis] = K[i];
    win.s[axis] = S[i];
    // 2-D pads are {top, left, bottom, right}; 3-D pads are begin and end
    // of T, then of H, then of W.
    win.p[axis] = spatial == 2 ? P[i] : P[2 * i];
  }
  return true;
}

/// The geometry of one pooling instruction: input, output and window.
struct PoolGeometry {
  PoolAxes in, out;
  Window win;
};

/// Reads the geometry of a pool from \p inTy and \p outTy; ends the run on
/// \p I when ranks, batch or channel counts or the members do not fit.
bool getGeometry(BoundInterpreterFunction &bound, const Instruction *I,
                 const Type &inTy, const Type &outTy, unsigned spatial,
                 bool channelFirst, llvm::ArrayRef<unsigned> K,
                 llvm::ArrayRef<unsigned> S, llvm::ArrayRef<unsigned> P,
                 PoolGeometry &g) {
  if (!getPoolAxes(inTy, spatial, channelFirst, g.in) ||
      !getPoolAxes(outTy, spatial, channelFirst, g.out)) {
    bound.reportError(I, "a " + std::to_string(spatial) +
                             "-D pool needs tensors of rank " +
                             std::to_string(spatial + 2));
    return false;
  }
  if (g.in.n != g.out.n || g.in.c != g.out.c) {
    bound.reportError(I, "the pooled tensors differ in batch or channels");
    return false;
  }
  if (!getWindow(K, S, P, spatial, g.win)) {
    bound.reportError(I, "the window members are too short");
    return false;
  }
  return true;
}

/// Calls \p fn(outSlot, inBase, t0, x0, y0) for every output position in
/// the order n, c, t, h, w; inBase is the input slot of (n, c) and t0, x0,
/// y0 the window origin.
template <class Fn> void forEachOutput(const PoolGeometry &g, Fn &&fn) {
  const PoolAxes &in = g.in, &out = g.out;
  const Window &w = g.win;
  for (size_t n = 0; n < out.n; ++n) {
    for (size_t c = 0; c < in.c; ++c) {
      const size_t inBase = n * in.sn + c * in.sc;
      for (size_t ot = 0; ot < out.t; ++ot) {
        const int64_t t0 = int64_t(ot) * w.s[0] - w.p[0];
        for (size_t oh = 0; oh < out.h; ++oh) {
          const int64_t x0 = int64_t(oh) * w.s[1] - w.p[1];
          for (size_t ow = 0; ow < out.w; ++ow) {
            const int64_t y0 = int64_t(ow) * w.s[2] - w.p[2];
            fn(out.slot(n, c, ot, oh, ow), inBase, t0, x0, y0);
          }
        }
      }
    }
  }
}

/// Calls \p fn(outBase, inBase, t0, x0, y0) for every output pixel in the
/// order n, t, h, w; the bases are the slots of channel 0 of the output
/// pixel and of the input batch. The forward kernels treat all channels of
/// a pixel together: every output element still sees its window in the
/// documented order, and channels are contiguous in the usual layout.
template <class Fn> void forEachOutputPixel(const PoolGeometry &g, Fn &&fn) {
  const PoolAxes &in = g.in, &out = g.out;
  const Window &w = g.win;
  for (size_t n = 0; n < out.n; ++n) {
    const size_t inBase = n * in.sn;
    for (size_t ot = 0; ot < out.t; ++ot) {
      const int64_t t0 = int64_t(ot) * w.s[0] - w.p[0];
      for (size_t oh = 0; oh < out.h; ++oh) {
        const int64_t x0 = int64_t(oh) * w.s[1] - w.p[1];
        for (size_t ow = 0; ow < out.w; ++ow) {
          const int64_t y0 = int64_t(ow) * w.s[2] - w.p[2];
          fn(out.slot(n, 0, ot, oh, ow), inBase, t0, x0, y0);
        }
      }
    }
  }
}

/// Walks the window at (\p t0, \p x0, \p y0) over the input axes \p in in
/// the order t, h, w: \p inside(slot) for a position inside the input,
/// \p outside() for one in the pads, which is never read.
template <class Inside, class Outside>
inline void walkWindow(const PoolAxes &in, const Window &w, size_t inBase,
                       int64_t t0, int64_t x0, int64_t y0, Inside &&inside,
                       Outside &&outside) {
  for (int64_t ft = 0; ft < w.k[0]; ++ft) {
    const int64_t t = t0 + ft;
    const bool tIn = t >= 0 && t < int64_t(in.t);
    for (int64_t fx = 0; fx < w.k[1]; ++fx) {
      const int64_t x = x0 + fx;
      const bool txIn = tIn && x >= 0 && x < int64_t(in.h);
      for (int64_t fy = 0; fy < w.k[2]; ++fy) {
        const int64_t y = y0 + fy;
        if (txIn && y >= 0 && y < int64_t(in.w)) {
          inside(inBase + size_t(t) * in.st + size_t(x) * in.sh +
                 size_t(y) * in.sw);
        } else {
          outside();
        }
      }
    }
  }
}

bool isChannelFirst(unsigned layout) {
  return layout == NCHW || layout == NCTHW;
}

bool is3D(unsigned layout) { return layout == NTHWC || layout == NCTHW; }

/// Float reads and writes of the float kernels' element types. index32
/// elements are integers: their values are read, and results are stored
/// rounded to nearest, ties to even.
template <class T> inline float toFloat(T v) { return float(v); }
template <class T> inline T fromFloat(float v) { return T(v); }
template <> inline int32_t fromFloat<int32_t>(float v) {
  return saturateTo<int32_t>(std::nearbyint(v), 0);
}

//===----------------------------------------------------------------------===//
// Max pooling
//===----------------------------------------------------------------------===//

/// Whether \p v, read after the first element of a window, replaces the
/// running maximum \p cur: when v >= cur, so the last of equal maxima wins
/// (+0 after -0 too), or when cur is a NaN. A NaN is thus passed over
/// wherever the window holds a number (NaN, 5 gives 5), and a window of
/// NaN alone gives its last NaN. The 16-bit kinds compare in float.
template <class T> inline bool replacesMax(T v, T cur) {
  if constexpr (std::is_integral<T>::value) {
    return v >= cur;
  } else {
    const float x = float(v), m = float(cur);
    return x >= m || m != m;
  }
}

/// The window positions [lo, hi) along one axis that lie inside an input
/// of \p size, for a window of \p k positions starting at \p origin.
inline void insideRange(int64_t origin, int64_t k, int64_t size, int64_t &lo,
                        int64_t &hi) {
  lo = std::max<int64_t>(0, -origin);
  hi = std::min<int64_t>(k, size - origin);
}

/// The scan of fwdMaxPool, with or without the argmax. All channels of an
/// output pixel are pooled together: every output still scans its window
/// in the documented order, and with contiguous channels (the usual
/// layout) the comparisons of one window position run side by side.
template <class T, bool WithArgmax>
void scanMaxPool(const Tensor *src, Tensor *dest, Tensor *argmax,
                 const PoolGeometry &g, T initial) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  // Argmax has Dest's shape and strides.
  int64_t *am = WithArgmax ? dataOf<int64_t>(argmax) : nullptr;
  const size_t C = g.in.c, sc = g.in.sc, osc = g.out.sc;
  const bool unit = sc == 1 && osc == 1;
  std::vector<T> current(C);
  std::vector<size_t> position(WithArgmax ? C : 0);
  T *cur = current.data();
  size_t *pos = position.data();
  const PoolAxes &ia = g.in;
  const Window &w = g.win;
  forEachOutputPixel(g, [&](size_t outBase, size_t inBase, int64_t t0,
                            int64_t x0, int64_t y0) {
    int64_t tLo, tHi, xLo, xHi, yLo, yHi;
    insideRange(t0, w.k[0], int64_t(ia.t), tLo, tHi);
    insideRange(x0, w.k[1], int64_t(ia.h), xLo, xHi);
    insideRange(y0, w.k[2], int64_t(ia.w), yLo, yHi);
    bool first = true;
    // Positions in the pads are never read: the scan visits the positions
    // inside the input in the order t, h, w.
    for (int64_t ft = tLo; ft < tHi; ++ft) {
      for (int64_t fx = xLo; fx < xHi; ++fx) {
        for (int64_t fy = yLo; fy < yHi; ++fy) {
          const size_t slot = inBase + size_t(t0 + ft) * ia.st +
                              size_t(x0 + fx) * ia.sh +
                              size_t(y0 + fy) * ia.sw;
          const T *v = in + slot;
          if (first) {
            // The first element starts the maximum, whatever it is.
            first = false;
            for (size_t c = 0; c < C; ++c) {
              cur[c] = v[c * sc];
            }
            if (WithArgmax) {
              for (size_t c = 0; c < C; ++c) {
                pos[c] = slot + c * sc;
              }
            }
          } else if (WithArgmax) {
            for (size_t c = 0; c < C; ++c) {
              const T x = v[c * sc];
              const bool replace = replacesMax(x, cur[c]);
              cur[c] = replace ? x : cur[c];
              pos[c] = replace ? slot + c * sc : pos[c];
            }
          } else if (unit) {
            for (size_t c = 0; c < C; ++c) {
              const T x = v[c];
              cur[c] = replacesMax(x, cur[c]) ? x : cur[c];
            }
          } else {
            for (size_t c = 0; c < C; ++c) {
              const T x = v[c * sc];
              cur[c] = replacesMax(x, cur[c]) ? x : cur[c];
            }
          }
        }
      }
    }
    T *o = out + outBase;
    if (first) {
      // No position inside the input.
      for (size_t c = 0; c < C; ++c) {
        o[c * osc] = initial;
      }
    } else if (unit) {
      std::copy(cur, cur + C, o);
    } else {
      for (size_t c = 0; c < C; ++c) {
        o[c * osc] = cur[c];
      }
    }
    if (WithArgmax) {
      for (size_t c = 0; c < C; ++c) {
        am[outBase + c * osc] = first ? 0 : int64_t(pos[c]);
      }
    }
  });
}

/// Max pooling over element type T: Dest receives the maximum of every
/// window and, when \p argmax is given, Argmax its storage index in Src. A
/// window wholly in the pads gives \p initial at position 0.
template <class T>
void fwdMaxPool(const Tensor *src, Tensor *dest, Tensor *argmax,
                const PoolGeometry &g, T initial) {
  if (argmax) {
    scanMaxPool<T, true>(src, dest, argmax, g, initial);
  } else {
    scanMaxPool<T, false>(src, dest, nullptr, g, initial);
  }
}

/// The instance of fwdMaxPool for Src's kind; a window wholly in the pads
/// gives 0, for a quantized Dest the stored form of real 0 (its offset
/// saturated to the kind's range), as the average pools do.
void dispatchMaxPool(BoundInterpreterFunction &bound, const Instruction *I,
                     const Value *srcV, const Value *destV,
                     const Value *argmaxV, llvm::ArrayRef<unsigned> K,
                     llvm::ArrayRef<unsigned> S, llvm::ArrayRef<unsigned> P,
                     unsigned layout) {
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(bound, I, kind, {destV})) {
    return;
  }
  if (argmaxV &&
      !checkSameKind(bound, I, ElemKind::Int64ITy, {argmaxV})) {
    return;
  }
  PoolGeometry g;
  if (!getGeometry(bound, I, *srcV->getType(), *destV->getType(), 2,
                   isChannelFirst(layout), K, S, P, g)) {
    return;
  }
  if (argmaxV && argmaxV->dims() != destV->dims()) {
    bound.reportError(I, "the argmax and the result differ in shape");
    return;
  }
  const Tensor *src = bound.getTensor(srcV);
  Tensor *dest = bound.getTensor(destV);
  Tensor *argmax = argmaxV ? bound.getTensor(argmaxV) : nullptr;
  if (argmax && argmax->getType().strides() != dest->getType().strides()) {
    bound.reportError(I, "the argmax and the result differ in layout");
    return;
  }
  const int32_t offset =
      destV->getType()->isQuantizedType() ? destV->getType()->getOffset() : 0;
  using MaxPoolKinds =
      JoinKinds<FloatKinds, KindList<ElemKind::Int8QTy, ElemKind::Int16QTy,
                                     ElemKind::Int32QTy>>;
  if (!dispatchKind(MaxPoolKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T initial = [&] {
          if constexpr (decltype(tag)::quantized) {
            return clipTo<T>(offset);
          } else {
            return T(0.0f);
          }
        }();
        fwdMaxPool<T>(src, dest, argmax, g, initial);
      })) {
    reportKind(bound, I, "max pooling", kind);
  }
}

//===----------------------------------------------------------------------===//
// Average pooling
//===----------------------------------------------------------------------===//

/// The divisor of a window before positions in the pads are taken off:
/// the product of the extents as an unsigned 32-bit value.
float windowArea(const Window &w) {
  return float(uint32_t(w.k[0]) * uint32_t(w.k[1]) * uint32_t(w.k[2]));
}

/// Float average pooling over element type T. A window without a divisor
/// (wholly in the pads that do not count, or of a zero extent) has no
/// element to average and stores +0, in 2-D and 3-D alike.
template <class T>
void avgPoolFloat(const Tensor *src, Tensor *dest, const PoolGeometry &g,
                  bool countIncludePads) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  const float area = windowArea(g.win);
  const size_t C = g.in.c, sc = g.in.sc, osc = g.out.sc;
  std::vector<float> sum(C);
  forEachOutputPixel(g, [&](size_t outBase, size_t inBase, int64_t t0,
                            int64_t x0, int64_t y0) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    float divisor = area;
    walkWindow(
        g.in, g.win, inBase, t0, x0, y0,
        [&](size_t slot) {
          const T *v = in + slot;
          for (size_t c = 0; c < C; ++c) {
            sum[c] += toFloat(v[c * sc]);
          }
        },
        [&] {
          if (!countIncludePads) {
            divisor -= 1.0f;
          }
        });
    for (size_t c = 0; c < C; ++c) {
      const float v = divisor != 0.0f ? sum[c] / divisor : 0.0f;
      out[outBase + c * osc] = fromFloat<T>(v);
    }
  });
}

/// The code of the mean of \p count int8 codes whose sum less the source
/// offset is \p sum, \p factor being Src scale / Dest scale / count, by
/// \p rule. Where the pool keeps its scale and offset, the mean of the
/// codes themselves is rounded in integers for the rules that round it as
/// the mean of the codes, offset included (halves up moves no half with
/// it), exactly as the division of the window's sum of codes.
float meanCode(int32_t sum, float factor, int64_t count, int32_t srcOffset,
               int32_t destOffset, float r, HalfRule rule) {
  const bool withCodes = rule == HalfRule::AwayWithOffset ||
                         rule == HalfRule::EvenWithOffset ||
                         rule == HalfRule::UpThenOffset;
  if (withCodes && r == 1.0f && srcOffset == destOffset && count > 0) {
    // The floor of the mean of the codes and its remainder decide it.
    const int64_t total = int64_t(sum) + count * int64_t(srcOffset);
    int64_t q = total / count;
    int64_t rem = total - q * count;
    if (rem < 0) {
      q -= 1;
      rem += count;
    }
    const bool tieUp = rule == HalfRule::UpThenOffset ? true
                       : rule == HalfRule::EvenWithOffset ? (q & 1) != 0
                                                          : q >= 0;
    const bool up = 2 * rem > count || (2 * rem == count && tieUp);
    return float(q + (up ? 1 : 0));
  }
  return float(
      quantization::roundedCode(factor * float(sum), destOffset, rule));
}

/// Int8 average pooling: the window sum of (q - Src offset) in 32 bits,
/// scaled by Src scale / Dest scale and the divisor as (r / D) * S, rounded
/// by \p rule (meanCode), in 2-D and 3-D alike (the CPU backend's int8
/// pool rounds so too). A window without a divisor stores the code of real
/// 0.
void avgPoolI8(const Tensor *src, Tensor *dest, const PoolGeometry &g,
               bool countIncludePads, HalfRule rule) {
  const int8_t *in = dataOf<int8_t>(src);
  int8_t *out = dataOf<int8_t>(dest);
  const int32_t srcOffset = src->getType().getOffset();
  const int32_t destOffset = dest->getType().getOffset();
  const float r = src->getType().getScale() / dest->getType().getScale();
  const int8_t zero = clipTo<int8_t>(destOffset);
  const float area = windowArea(g.win);
  const size_t C = g.in.c, sc = g.in.sc, osc = g.out.sc;
  std::vector<int32_t> sum(C);
  forEachOutputPixel(g, [&](size_t outBase, size_t inBase, int64_t t0,
                            int64_t x0, int64_t y0) {
    std::fill(sum.begin(), sum.end(), 0);
    float divisor = area;
    walkWindow(
        g.in, g.win, inBase, t0, x0, y0,
        [&](size_t slot) {
          const int8_t *v = in + slot;
          for (size_t c = 0; c < C; ++c) {
            sum[c] += int32_t(v[c * sc]) - srcOffset;
          }
        },
        [&] {
          if (!countIncludePads) {
            divisor -= 1.0f;
          }
        });
    if (divisor == 0.0f) {
      for (size_t c = 0; c < C; ++c) {
        out[outBase + c * osc] = zero;
      }
    } else {
      const float factor = r / divisor;
      for (size_t c = 0; c < C; ++c) {
        const float v = meanCode(sum[c], factor, int64_t(divisor), srcOffset,
                                 destOffset, r, rule);
        out[outBase + c * osc] = saturateTo<int8_t>(v, zero);
      }
    }
  });
}

//===----------------------------------------------------------------------===//
// Adaptive average pooling
//===----------------------------------------------------------------------===//

/// The input rows [begin, end) of output row \p o of \p outSize over
/// \p inSize rows: floor(o * in / out) to ceil((o + 1) * in / out), exact
/// in 64-bit integers and never past the input.
inline std::pair<size_t, size_t> adaptiveRange(size_t o, size_t inSize,
                                               size_t outSize) {
  const uint64_t begin = uint64_t(o) * inSize / outSize;
  const uint64_t end = (uint64_t(o + 1) * inSize + outSize - 1) / outSize;
  return {size_t(begin), size_t(std::min<uint64_t>(end, inSize))};
}

/// Calls \p fn(outSlot, inBase, hs, he, ws, we) for every output position
/// of an adaptive pool in the order n, c, h, w.
template <class Fn>
void forEachAdaptiveWindow(const PoolAxes &in, const PoolAxes &out, Fn &&fn) {
  for (size_t n = 0; n < out.n; ++n) {
    for (size_t c = 0; c < in.c; ++c) {
      const size_t inBase = n * in.sn + c * in.sc;
      for (size_t oh = 0; oh < out.h; ++oh) {
        const auto rows = adaptiveRange(oh, in.h, out.h);
        for (size_t ow = 0; ow < out.w; ++ow) {
          const auto cols = adaptiveRange(ow, in.w, out.w);
          fn(out.slot(n, c, 0, oh, ow), inBase, rows.first, rows.second,
             cols.first, cols.second);
        }
      }
    }
  }
}

template <class T>
void adaptiveAvgPoolFloat(const Tensor *src, Tensor *dest, const PoolAxes &in,
                          const PoolAxes &out) {
  const T *x = dataOf<T>(src);
  T *y = dataOf<T>(dest);
  forEachAdaptiveWindow(in, out, [&](size_t outSlot, size_t inBase, size_t hs,
                                     size_t he, size_t ws, size_t we) {
    float sum = 0.0f;
    for (size_t i = hs; i < he; ++i) {
      for (size_t j = ws; j < we; ++j) {
        sum += toFloat(x[inBase + i * in.sh + j * in.sw]);
      }
    }
    y[outSlot] = fromFloat<T>((sum / float(we - ws)) / float(he - hs));
  });
}

void adaptiveAvgPoolI8(const Tensor *src, Tensor *dest, const PoolAxes &in,
                       const PoolAxes &out, HalfRule rule) {
  const int8_t *x = dataOf<int8_t>(src);
  int8_t *y = dataOf<int8_t>(dest);
  const int32_t srcOffset = src->getType().getOffset();
  const int32_t destOffset = dest->getType().getOffset();
  const float r = src->getType().getScale() / dest->getType().getScale();
  const int8_t zero = clipTo<int8_t>(destOffset);
  forEachAdaptiveWindow(in, out, [&](size_t outSlot, size_t inBase, size_t hs,
                                     size_t he, size_t ws, size_t we) {
    int32_t sum = 0;
    for (size_t i = hs; i < he; ++i) {
      for (size_t j = ws; j < we; ++j) {
        sum += int32_t(x[inBase + i * in.sh + j * in.sw]) - srcOffset;
      }
    }
    const float v =
        meanCode(sum, (r / float(we - ws)) / float(he - hs),
                 int64_t((we - ws) * (he - hs)), srcOffset, destOffset, r, rule);
    y[outSlot] = saturateTo<int8_t>(v, zero);
  });
}

//===----------------------------------------------------------------------===//
// Gradients
//===----------------------------------------------------------------------===//

/// Ends the run unless every value of \p values is float.
bool checkFloatGrad(BoundInterpreterFunction &bound, const Instruction *I,
                    std::initializer_list<const Value *> values) {
  return checkSameKind(bound, I, ElemKind::FloatTy, values);
}

/// Positions of a window that fall outside \p size along one axis.
inline int64_t outsideCount(int64_t origin, int64_t k, int64_t size) {
  return std::max<int64_t>(0, -origin) +
         std::max<int64_t>(0, origin + k - size);
}

} // namespace

//===----------------------------------------------------------------------===//
// Kernels
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdMaxPoolInst(const MaxPoolInst *I) {
  dispatchMaxPool(*this, I, I->getSrc(), I->getDest(), nullptr,
                  I->getKernels(), I->getStrides(), I->getPads(),
                  I->getLayout());
}

void BoundInterpreterFunction::fwdMaxPoolWithArgmaxInst(
    const MaxPoolWithArgmaxInst *I) {
  dispatchMaxPool(*this, I, I->getSrc(), I->getDest(), I->getArgmax(),
                  I->getKernels(), I->getStrides(), I->getPads(),
                  I->getLayout());
}

void BoundInterpreterFunction::fwdAvgPoolInst(const AvgPoolInst *I) {
  const Value *srcV = I->getSrc();
  const Value *destV = I->getDest();
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(*this, I, kind, {destV})) {
    return;
  }
  const unsigned layout = I->getLayout();
  const bool threeD = is3D(layout);
  PoolGeometry g;
  if (!getGeometry(*this, I, *srcV->getType(), *destV->getType(),
                   threeD ? 3 : 2, isChannelFirst(layout), I->getKernels(),
                   I->getStrides(), I->getPads(), g)) {
    return;
  }
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(destV);
  const bool include = I->getCountIncludePads();
  if (kind == ElemKind::Int8QTy) {
    avgPoolI8(src, dest, g, include, halfRule(poolRoundingSite(include)));
    return;
  }
  if (kind == ElemKind::Int32ITy) {
    avgPoolFloat<int32_t>(src, dest, g, include);
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        avgPoolFloat<T>(src, dest, g, include);
      })) {
    reportKind(*this, I, "average pooling", kind);
  }
}

void BoundInterpreterFunction::fwdAdaptiveAvgPoolInst(
    const AdaptiveAvgPoolInst *I) {
  const Value *srcV = I->getSrc();
  const Value *destV = I->getDest();
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(*this, I, kind, {destV})) {
    return;
  }
  PoolAxes in, out;
  if (!getPoolAxes(*srcV->getType(), 2, false, in) ||
      !getPoolAxes(*destV->getType(), 2, false, out)) {
    reportError(I, "adaptive pooling needs tensors of rank 4");
    return;
  }
  if (in.n != out.n || in.c != out.c) {
    reportError(I, "the pooled tensors differ in batch or channels");
    return;
  }
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(destV);
  if (kind == ElemKind::Int8QTy) {
    adaptiveAvgPoolI8(src, dest, in, out,
                      halfRule(RoundingSite::AveragePool));
    return;
  }
  if (kind == ElemKind::Int32ITy) {
    adaptiveAvgPoolFloat<int32_t>(src, dest, in, out);
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        adaptiveAvgPoolFloat<T>(src, dest, in, out);
      })) {
    reportKind(*this, I, "adaptive average pooling", kind);
  }
}

void BoundInterpreterFunction::fwdMaxPoolWithArgmaxGradInst(
    const MaxPoolWithArgmaxGradInst *I) {
  const Value *destV = I->getDest();
  const Value *argmaxV = I->getArgmax();
  const Value *destGradV = I->getDestGrad();
  const Value *srcGradV = I->getSrcGrad();
  if (!checkFloatGrad(*this, I, {destGradV, srcGradV}) ||
      !checkSameKind(*this, I, ElemKind::Int64ITy, {argmaxV})) {
    return;
  }
  if (argmaxV->dims() != destV->dims() || destGradV->dims() != destV->dims()) {
    reportError(I, "the argmax and the gradient differ from the result in "
                   "shape");
    return;
  }
  PoolAxes out;
  if (!getPoolAxes(*destV->getType(), 2, isChannelFirst(I->getLayout()),
                   out)) {
    reportError(I, "a 2-D pool needs tensors of rank 4");
    return;
  }
  const Tensor *argmax = getTensor(argmaxV);
  const Tensor *destGrad = getTensor(destGradV);
  Tensor *srcGrad = getTensor(srcGradV);
  srcGrad->getHandle<float>().clear(0.0f);
  // The gradient's and the argmax's own strides, along Dest's axes.
  PoolAxes am, dg;
  getPoolAxes(argmax->getType(), 2, isChannelFirst(I->getLayout()), am);
  getPoolAxes(destGrad->getType(), 2, isChannelFirst(I->getLayout()), dg);
  const int64_t *positions = dataOf<int64_t>(argmax);
  const float *g = dataOf<float>(destGrad);
  float *sg = dataOf<float>(srcGrad);
  const size_t slots = slotsOf(srcGrad);
  for (size_t n = 0; n < out.n; ++n) {
    for (size_t c = 0; c < out.c; ++c) {
      for (size_t h = 0; h < out.h; ++h) {
        for (size_t w = 0; w < out.w; ++w) {
          const int64_t i = positions[am.slot(n, c, 0, h, w)];
          if (i < 0 || uint64_t(i) >= slots) {
            reportError(I, "argmax position " + std::to_string(i) +
                               " is outside the " + std::to_string(slots) +
                               " elements of the input gradient");
            return;
          }
          sg[i] += g[dg.slot(n, c, 0, h, w)];
        }
      }
    }
  }
}

void BoundInterpreterFunction::fwdAvgPoolGradInst(const AvgPoolGradInst *I) {
  const Value *destV = I->getDest();
  const Value *destGradV = I->getDestGrad();
  const Value *srcGradV = I->getSrcGrad();
  if (!checkFloatGrad(*this, I, {destGradV, srcGradV})) {
    return;
  }
  if (destGradV->dims() != destV->dims()) {
    reportError(I, "the gradient differs from the result in shape");
    return;
  }
  const unsigned layout = I->getLayout();
  const bool threeD = is3D(layout);
  PoolGeometry g;
  // The window walks the input gradient; the output gradient has the
  // result's shape.
  if (!getGeometry(*this, I, *srcGradV->getType(), *destGradV->getType(),
                   threeD ? 3 : 2, isChannelFirst(layout), I->getKernels(),
                   I->getStrides(), I->getPads(), g)) {
    return;
  }
  const Tensor *destGrad = getTensor(destGradV);
  Tensor *srcGrad = getTensor(srcGradV);
  srcGrad->getHandle<float>().clear(0.0f);
  const float *dg = dataOf<float>(destGrad);
  float *sg = dataOf<float>(srcGrad);
  const Window &w = g.win;
  const float area = windowArea(w);
  const bool include = I->getCountIncludePads();
  const bool empty = w.k[0] == 0 || w.k[1] == 0 || w.k[2] == 0;
  forEachOutput(g, [&](size_t outSlot, size_t inBase, int64_t t0, int64_t x0,
                       int64_t y0) {
    if (empty) {
      return;
    }
    float divisor = area;
    if (!include) {
      const int64_t It = outsideCount(t0, w.k[0], int64_t(g.in.t));
      const int64_t J = outsideCount(x0, w.k[1], int64_t(g.in.h));
      const int64_t L = outsideCount(y0, w.k[2], int64_t(g.in.w));
      if (threeD) {
        divisor = float((w.k[0] - It) * (w.k[1] - J) * (w.k[2] - L));
      } else {
        divisor = float(L * J) + ((area - float(J * w.k[2])) -
                                  float(L * w.k[1]));
      }
    }
    const float share = dg[outSlot] / divisor;
    walkWindow(
        g.in, w, inBase, t0, x0, y0, [&](size_t slot) { sg[slot] += share; },
        [] {});
  });
}

void BoundInterpreterFunction::fwdAdaptiveAvgPoolGradInst(
    const AdaptiveAvgPoolGradInst *I) {
  const Value *destV = I->getDest();
  const Value *destGradV = I->getDestGrad();
  const Value *srcGradV = I->getSrcGrad();
  if (!checkFloatGrad(*this, I, {destGradV, srcGradV})) {
    return;
  }
  PoolAxes in, out;
  if (destGradV->dims() != destV->dims() ||
      !getPoolAxes(*srcGradV->getType(), 2, false, in) ||
      !getPoolAxes(*destGradV->getType(), 2, false, out) || in.n != out.n ||
      in.c != out.c) {
    reportError(I, "the gradients of an adaptive pool do not fit");
    return;
  }
  const Tensor *destGrad = getTensor(destGradV);
  Tensor *srcGrad = getTensor(srcGradV);
  srcGrad->getHandle<float>().clear(0.0f);
  const float *dg = dataOf<float>(destGrad);
  float *sg = dataOf<float>(srcGrad);
  // Each input element of a window had weight 1 / (rows * columns) in its
  // mean; the share follows the forward kernel's order of division.
  forEachAdaptiveWindow(in, out, [&](size_t outSlot, size_t inBase, size_t hs,
                                     size_t he, size_t ws, size_t we) {
    const float share = (dg[outSlot] / float(we - ws)) / float(he - hs);
    for (size_t i = hs; i < he; ++i) {
      for (size_t j = ws; j < we; ++j) {
        sg[inBase + i * in.sh + j * in.sw] += share;
      }
    }
  });
}

} // namespace tarq
