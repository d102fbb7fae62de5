// Interpreter kernels: batch, layer and local-response normalization, softmax, cross-entropy and the activations.

#include "NNKernelSupport.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarq {

using namespace nn;

namespace {

//===----------------------------------------------------------------------===//
// Element-wise activations
//===----------------------------------------------------------------------===//

/// Element counts of Src and Dest must agree before a flat walk.
bool checkSameSize(BoundInterpreterFunction &bound, const Instruction *I,
                   const Value *a, const Value *b) {
  if (a->getType()->size() != b->getType()->size()) {
    bound.reportError(I, "operands " + a->getName().str() + " and " +
                             b->getName().str() +
                             " differ in their number of elements");
    return false;
  }
  return true;
}

template <class T, class F>
void mapFloatElements(const Tensor *src, Tensor *dest, size_t n, F &&f) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  for (size_t i = 0; i < n; ++i) {
    out[i] = T(f(float(in[i])));
  }
}

/// The function \p f of real values applied to i8 elements: each stored
/// value is turned into its real value under Src's parameters and the
/// result quantized under Dest's, rounded by \p rule.
template <class F>
void mapQuantizedElements(const Tensor *src, Tensor *dest, size_t n,
                          const TensorQuantizationParams &srcQ,
                          const TensorQuantizationParams &destQ, HalfRule rule,
                          F &&f) {
  const int8_t *in = dataOf<int8_t>(src);
  int8_t *out = dataOf<int8_t>(dest);
  for (size_t i = 0; i < n; ++i) {
    out[i] = quantization::requantizeValue<int8_t>(f(realValue(in[i], srcQ)),
                                                   destQ, rule);
  }
}

/// Dest[i] = f(Src[i]) over the storage order of the two tensors, for the
/// float kinds and, with \p quantized, for i8.
template <class F>
void activation(BoundInterpreterFunction &bound, const Instruction *I,
                const Value *srcV, const Value *destV, llvm::StringRef what,
                bool quantized, F &&f,
                RoundingSite site = RoundingSite::Result) {
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(bound, I, kind, {destV}) ||
      !checkSameSize(bound, I, srcV, destV)) {
    return;
  }
  const Tensor *src = bound.getTensor(srcV);
  Tensor *dest = bound.getTensor(destV);
  const size_t n = destV->getType()->size();
  if (quantized && kind == ElemKind::Int8QTy) {
    mapQuantizedElements(src, dest, n, paramsOf(srcV), paramsOf(destV),
                         bound.halfRule(site), f);
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        mapFloatElements<T>(src, dest, n, f);
      })) {
    reportKind(bound, I, what, kind);
  }
}

/// The integer clip of index elements: the bounds are the integers inside
/// [min, max].
template <class T>
void clipIntegers(const Tensor *src, Tensor *dest, size_t n, float min,
                  float max) {
  const T lo = saturateTo<T>(std::ceil(min), std::numeric_limits<T>::min());
  const T hi = saturateTo<T>(std::floor(max), std::numeric_limits<T>::max());
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  for (size_t i = 0; i < n; ++i) {
    const T v = in[i];
    out[i] = v < lo ? lo : v > hi ? hi : v;
  }
}

/// The clip of float elements as the lowered form computes it, Min(Max(x,
/// lo), hi) with the bounds splat into T: a bound replaces an element only
/// when it compares strictly beyond it, so a NaN and the sign of a zero
/// pass through, and each result is a stored element or bound.
template <class T>
void clipFloats(const Tensor *src, Tensor *dest, size_t n, float min,
                float max) {
  const T lo = T(min), hi = T(max);
  const float loF = float(lo), hiF = float(hi);
  interp::mapDense(dataOf<T>(dest), dataOf<T>(src), n, [=](T x) {
    // Both bounds read before either choice: a select, not a branch.
    const T l = lo, h = hi;
    const T y = loF > float(x) ? l : x;
    return hiF < float(y) ? h : y;
  });
}

//===----------------------------------------------------------------------===//
// Rows of the two-dimensional kernels
//===----------------------------------------------------------------------===//

/// A 2-D tensor as rows and columns with their element strides.
struct Rows {
  size_t n{0}, c{0}, sn{0}, sc{0};
  size_t slot(size_t i, size_t j) const { return i * sn + j * sc; }
};

bool getRows(BoundInterpreterFunction &bound, const Instruction *I,
             const Value *v, const Tensor *T, Rows &rows) {
  if (T->dims().size() != 2) {
    bound.reportError(I, "operand " + v->getName().str() +
                             " must have two dimensions");
    return false;
  }
  rows.n = T->dims()[0];
  rows.c = T->dims()[1];
  rows.sn = T->getType().strides()[0];
  rows.sc = T->getType().strides()[1];
  return true;
}

/// The largest element of row \p n; a NaN never replaces it, and one in
/// column 0 stays.
template <class T>
float rowMax(const T *in, const Rows &r, size_t n) {
  float max = float(in[r.slot(n, 0)]);
  for (size_t i = 1; i < r.c; ++i) {
    const float x = float(in[r.slot(n, i)]);
    if (x > max) {
      max = x;
    }
  }
  return max;
}

/// Softmax by rows: the exponentials are summed unrounded and each divided
/// by the sum. Float stores them in place; the 16-bit floats keep them in
/// float, so that each result is rounded to T once.
template <class T>
void softMax(const Tensor *src, Tensor *dest, const Rows &s, const Rows &d) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  std::vector<float> row(std::is_same<T, float>::value ? 0 : s.c);
  for (size_t n = 0; n < s.n; ++n) {
    if (s.c == 0) {
      continue;
    }
    const float max = rowMax(in, s, n);
    float sum = 0.0f;
    for (size_t i = 0; i < s.c; ++i) {
      const float e = std::exp(float(in[s.slot(n, i)]) - max);
      if constexpr (std::is_same<T, float>::value) {
        out[d.slot(n, i)] = e;
      } else {
        row[i] = e;
      }
      sum += e;
    }
    for (size_t i = 0; i < s.c; ++i) {
      T &y = out[d.slot(n, i)];
      if constexpr (std::is_same<T, float>::value) {
        y = y / sum;
      } else {
        y = T(row[i] / sum);
      }
    }
  }
}

template <class T>
void logSoftMax(const Tensor *src, Tensor *dest, const Rows &s,
                const Rows &d) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  for (size_t n = 0; n < s.n; ++n) {
    if (s.c == 0) {
      continue;
    }
    const float max = rowMax(in, s, n);
    float sum = 0.0f;
    for (size_t i = 0; i < s.c; ++i) {
      sum += std::exp(float(in[s.slot(n, i)]) - max);
    }
    const float logSum = std::log(sum);
    for (size_t i = 0; i < s.c; ++i) {
      out[d.slot(n, i)] = T((float(in[s.slot(n, i)]) - max) - logSum);
    }
  }
}

/// Runs a softmax-like \p kernel of \p I, called as kernel(tag, src, dest,
/// srcRows, destRows), once Src and Dest are checked to be of one float
/// kind and one two-dimensional shape; \p what names it in errors.
template <class InstTy, class Kernel>
void rowwiseSoftMax(BoundInterpreterFunction &bound, const InstTy *I,
                    llvm::StringRef what, Kernel &&kernel) {
  const ElemKind kind = I->getSrc()->getElementType();
  if (!checkSameKind(bound, I, kind, {I->getDest()})) {
    return;
  }
  const Tensor *src = bound.getTensor(I->getSrc());
  Tensor *dest = bound.getTensor(I->getDest());
  Rows s, d;
  if (!getRows(bound, I, I->getSrc(), src, s) ||
      !getRows(bound, I, I->getDest(), dest, d)) {
    return;
  }
  if (s.n != d.n || s.c != d.c) {
    bound.reportError(I, "the source and the result differ in shape");
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind,
                    [&](auto tag) { kernel(tag, src, dest, s, d); })) {
    reportKind(bound, I, what, kind);
  }
}

/// The loss after the row of probability \p p: each logarithm in double,
/// the running loss in float.
inline float subtractLog(float loss, float p) {
  return float(double(loss) - std::log(double(p)));
}

/// Checks that every one of the first \p n labels is a column of \p c.
bool checkLabels(BoundInterpreterFunction &bound, const Instruction *I,
                 const Value *labelsV, size_t n, size_t c) {
  if (!checkSameKind(bound, I, ElemKind::Int64ITy, {labelsV})) {
    return false;
  }
  if (labelsV->getType()->size() < n) {
    bound.reportError(I, "there are fewer labels than rows");
    return false;
  }
  const int64_t *labels = dataOf<int64_t>(bound.getTensor(labelsV));
  for (size_t i = 0; i < n; ++i) {
    if (labels[i] < 0 || uint64_t(labels[i]) >= c) {
      bound.reportError(I, "label " + std::to_string(labels[i]) + " of row " +
                               std::to_string(i) + " is outside [0, " +
                               std::to_string(c) + ")");
      return false;
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// Normalizations
//===----------------------------------------------------------------------===//

/// A tensor seen around its channel axis: outer x channels x inner.
struct ChannelSplit {
  size_t outer{1}, c{0}, inner{1};
};

ChannelSplit splitAt(llvm::ArrayRef<dim_t> dims, size_t axis) {
  ChannelSplit s;
  for (size_t i = 0; i < axis; ++i) {
    s.outer *= dims[i];
  }
  s.c = dims[axis];
  for (size_t i = axis + 1; i < dims.size(); ++i) {
    s.inner *= dims[i];
  }
  return s;
}

/// Float batch normalization with statistics given: data of T, the four
/// per-channel tensors of P.
template <class T, class P>
void batchNormFloat(const Tensor *src, Tensor *dest, const Tensor *scaleT,
                    const Tensor *biasT, const Tensor *meanT,
                    const Tensor *varT, const ChannelSplit &s, float epsilon) {
  const P *scale = dataOf<P>(scaleT), *bias = dataOf<P>(biasT);
  const P *mean = dataOf<P>(meanT), *var = dataOf<P>(varT);
  std::vector<float> factor(s.c), mu(s.c), beta(s.c);
  for (size_t c = 0; c < s.c; ++c) {
    factor[c] = float(scale[c]) / std::sqrt(float(var[c]) + epsilon);
    mu[c] = float(mean[c]);
    beta[c] = float(bias[c]);
  }
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  for (size_t o = 0; o < s.outer; ++o) {
    for (size_t c = 0; c < s.c; ++c) {
      const size_t base = (o * s.c + c) * s.inner;
      for (size_t k = 0; k < s.inner; ++k) {
        out[base + k] = T((float(in[base + k]) - mu[c]) * factor[c] + beta[c]);
      }
    }
  }
}

/// Int8 batch normalization: per channel a multiplier and an additive
/// term, computed and applied in float whatever the kind P of the
/// statistics (a float16 term rounded at each step would lose bits, or
/// leave float16's range, before the one rounding to int8).
template <class P>
void batchNormI8(const Tensor *src, Tensor *dest, const Tensor *scaleT,
                 const Tensor *biasT, const Tensor *meanT, const Tensor *varT,
                 const ChannelSplit &s, float epsilon, HalfRule rule) {
  const P *scale = dataOf<P>(scaleT), *bias = dataOf<P>(biasT);
  const P *mean = dataOf<P>(meanT), *var = dataOf<P>(varT);
  const float sSrc = src->getType().getScale();
  const float sDest = dest->getType().getScale();
  const int32_t oSrc = src->getType().getOffset();
  const TensorQuantizationParams toDest{1.0f, dest->getType().getOffset()};
  const float r = sSrc / sDest;
  std::vector<float> mult(s.c), add(s.c);
  for (size_t c = 0; c < s.c; ++c) {
    const float stdvar = 1.0f / std::sqrt(float(var[c]) + epsilon);
    mult[c] = (float(scale[c]) * stdvar) * r;
    add[c] =
        (float(bias[c]) - (stdvar * float(mean[c])) * float(scale[c])) / sDest;
  }
  const int8_t *in = dataOf<int8_t>(src);
  int8_t *out = dataOf<int8_t>(dest);
  for (size_t o = 0; o < s.outer; ++o) {
    for (size_t c = 0; c < s.c; ++c) {
      const size_t base = (o * s.c + c) * s.inner;
      for (size_t k = 0; k < s.inner; ++k) {
        const float d = float(int32_t(in[base + k]) - oSrc);
        // y rounded by the rule, then Dest's offset, saturated.
        out[base + k] = quantization::requantizeValue<int8_t>(
            d * mult[c] + add[c], toDest, rule);
      }
    }
  }
}

template <class T>
void layerNorm(const Tensor *src, Tensor *dest, const Tensor *scaleT,
               const Tensor *biasT, size_t rows, size_t k, float epsilon) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  const T *scale = dataOf<T>(scaleT);
  const T *bias = dataOf<T>(biasT);
  std::vector<float> v(k);
  for (size_t m = 0; m < rows; ++m) {
    const size_t base = m * k;
    float sum = 0.0f;
    for (size_t j = 0; j < k; ++j) {
      v[j] = float(in[base + j]);
      sum += v[j];
    }
    const float mean = sum / float(k);
    float sq = 0.0f;
    for (size_t j = 0; j < k; ++j) {
      const float d = v[j] - mean;
      sq += d * d;
    }
    const float variance = sq / float(k);
    const float denom = std::sqrt(variance + epsilon);
    for (size_t j = 0; j < k; ++j) {
      out[base + j] =
          T(((v[j] - mean) / denom) * float(scale[j]) + float(bias[j]));
    }
  }
}

/// The constants of local response normalization.
struct LRNParams {
  size_t halfWindow;
  float normedAlpha, beta, k;
};

LRNParams lrnParams(unsigned halfWindow, float alpha, float beta, float k) {
  const uint64_t window = 2 * uint64_t(halfWindow) + 1;
  return {halfWindow, alpha / float(window), beta, k};
}

/// Local response normalization over the channels, the innermost axis, of
/// every pixel.
template <class T>
void lrnForward(const Tensor *srcT, Tensor *destT, Tensor *scaleT,
                size_t pixels, size_t C, const LRNParams &p) {
  const T *src = dataOf<T>(srcT);
  T *dest = dataOf<T>(destT);
  T *scale = dataOf<T>(scaleT);
  for (size_t px = 0; px < pixels; ++px) {
    const size_t base = px * C;
    for (size_t c = 0; c < C; ++c) {
      const size_t lo = std::max(c, p.halfWindow) - p.halfWindow;
      const size_t hi = std::min<uint64_t>(uint64_t(c) + p.halfWindow, C - 1);
      float ssq = 0.0f;
      for (size_t j = lo; j <= hi; ++j) {
        const float x = float(src[base + j]);
        ssq += x * x;
      }
      const float s = ssq * p.normedAlpha + p.k;
      scale[base + c] = T(s);
      dest[base + c] = T(std::pow(s, -p.beta) * float(src[base + c]));
    }
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Activations
//===----------------------------------------------------------------------===//

namespace {

/// The sigmoid 1 / (e^-x + 1). Below x = -88.72 e^-x overflows and the
/// quotient would be 0; there 1 + e^x is 1 in float and the result is e^x,
/// down to the subnormals it reaches.
inline float sigmoidOf(float x) {
  const float t = std::exp(-x);
  return std::isinf(t) ? std::exp(x) : 1.0f / (t + 1.0f);
}

/// The float sigmoid over blocks of elements: every exponential of a block
/// first, one call at a time, then the divisions side by side. Each
/// element's arithmetic is sigmoidOf's, and each block is read before it is
/// written, so Dest may be Src.
void sigmoidFloats(const float *in, float *out, size_t n) {
  constexpr size_t Block = 64;
  float t[Block], tiny[Block];
  for (size_t i0 = 0; i0 < n; i0 += Block) {
    const size_t m = std::min(Block, n - i0);
    bool overflows = false;
    for (size_t j = 0; j < m; ++j) {
      t[j] = std::exp(-in[i0 + j]);
      if (std::isinf(t[j])) {
        tiny[j] = std::exp(in[i0 + j]);
        overflows = true;
      }
    }
    for (size_t j = 0; j < m; ++j) {
      out[i0 + j] = 1.0f / (t[j] + 1.0f);
    }
    if (overflows) {
      for (size_t j = 0; j < m; ++j) {
        if (std::isinf(t[j])) {
          out[i0 + j] = tiny[j];
        }
      }
    }
  }
}

/// The softplus log(1 + e^x). For x <= 0 as log1p(e^x), which keeps the
/// digits of a small e^x (log(e^x + 1) is 0 from x = -16.6 on and loses
/// them well before); above, log(e^x + 1), and x itself where e^x
/// overflows (log(1 + e^x) is x to single precision there).
inline float softPlusOf(float x) {
  if (!(x > 0.0f)) {
    return std::log1p(std::exp(x));
  }
  const float e = std::exp(x);
  return std::isinf(e) ? x : std::log(e + 1.0f);
}

/// The hard swish x * min(max(x + 3, 0), 6) / 6. Where the product
/// overflows (x above 5.7e37) the factor is 6 and the result is x.
inline float hardSwishOf(float x) {
  const float r = std::min(std::max(x + 3.0f, 0.0f), 6.0f);
  const float p = x * r;
  return std::isinf(p) && !std::isinf(x) ? x : p / 6.0f;
}

} // namespace

void BoundInterpreterFunction::fwdSigmoidInst(const SigmoidInst *I) {
  const Value *srcV = I->getSrc(), *destV = I->getDest();
  if (srcV->getElementType() == ElemKind::FloatTy) {
    if (checkSameKind(*this, I, ElemKind::FloatTy, {destV}) &&
        checkSameSize(*this, I, srcV, destV)) {
      sigmoidFloats(dataOf<float>(getTensor(srcV)),
                    dataOf<float>(getTensor(destV)), destV->getType()->size());
    }
    return;
  }
  activation(*this, I, I->getSrc(), I->getDest(), "sigmoid", false,
             sigmoidOf);
}

void BoundInterpreterFunction::fwdTanhInst(const TanhInst *I) {
  activation(*this, I, I->getSrc(), I->getDest(), "tanh", false,
             [](float x) { return std::tanh(x); });
}

void BoundInterpreterFunction::fwdSoftPlusInst(const SoftPlusInst *I) {
  activation(*this, I, I->getSrc(), I->getDest(), "softplus", false,
             softPlusOf);
}

// Operator support lowers the following kinds before instructions are
// generated; their kernels follow the definitions all the same, so that a
// program that holds one computes it.

void BoundInterpreterFunction::fwdReluInst(const ReluInst *I) {
  activation(*this, I, I->getSrc(), I->getDest(), "relu", true,
             [](float x) { return x < 0.0f ? 0.0f : x; });
}

void BoundInterpreterFunction::fwdLeakyReluInst(const LeakyReluInst *I) {
  const float alpha = I->getAlpha();
  activation(*this, I, I->getSrc(), I->getDest(), "leaky relu", true,
             [alpha](float x) { return x < 0.0f ? alpha * x : x; },
             RoundingSite::LeakyRelu);
}

void BoundInterpreterFunction::fwdHardSwishInst(const HardSwishInst *I) {
  activation(*this, I, I->getSrc(), I->getDest(), "hard swish", true,
             hardSwishOf);
}

void BoundInterpreterFunction::fwdClipInst(const ClipInst *I) {
  const float min = I->getMin();
  const float max = I->getMax();
  const Value *srcV = I->getSrc();
  const Value *destV = I->getDest();
  const ElemKind kind = srcV->getElementType();
  if (kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy) {
    if (!checkSameKind(*this, I, kind, {destV}) ||
        !checkSameSize(*this, I, srcV, destV)) {
      return;
    }
    const size_t n = destV->getType()->size();
    if (kind == ElemKind::Int32ITy) {
      clipIntegers<int32_t>(getTensor(srcV), getTensor(destV), n, min, max);
    } else {
      clipIntegers<int64_t>(getTensor(srcV), getTensor(destV), n, min, max);
    }
    return;
  }
  if (kind == ElemKind::Int8QTy) {
    activation(*this, I, srcV, destV, "clipping", true, [min, max](float x) {
      return x < min ? min : x > max ? max : x;
    });
    return;
  }
  if (!checkSameKind(*this, I, kind, {destV}) ||
      !checkSameSize(*this, I, srcV, destV)) {
    return;
  }
  const size_t n = destV->getType()->size();
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        clipFloats<T>(getTensor(srcV), getTensor(destV), n, min, max);
      })) {
    reportKind(*this, I, "clipping", kind);
  }
}

void BoundInterpreterFunction::fwdReluGradInst(const ReluGradInst *I) {
  const Value *destV = I->getDest();
  const Value *destGradV = I->getDestGrad();
  const Value *srcGradV = I->getSrcGrad();
  const ElemKind kind = destV->getElementType();
  if (!checkSameKind(*this, I, kind, {destGradV, srcGradV}) ||
      !checkSameSize(*this, I, destV, destGradV) ||
      !checkSameSize(*this, I, destV, srcGradV)) {
    return;
  }
  const Tensor *dest = getTensor(destV);
  const Tensor *destGrad = getTensor(destGradV);
  Tensor *srcGrad = getTensor(srcGradV);
  const size_t n = destV->getType()->size();
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *y = dataOf<T>(dest);
        const T *g = dataOf<T>(destGrad);
        T *sg = dataOf<T>(srcGrad);
        // The gradient passes where the result was positive.
        for (size_t i = 0; i < n; ++i) {
          sg[i] = float(y[i]) > 0.0f ? g[i] : T(0.0f);
        }
      })) {
    reportKind(*this, I, "the relu gradient", kind);
  }
}

//===----------------------------------------------------------------------===//
// Softmax and losses
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdSoftMaxInst(const SoftMaxInst *I) {
  rowwiseSoftMax(*this, I, "softmax", [](auto tag, auto &&...rows) {
    softMax<typename decltype(tag)::type>(rows...);
  });
}

void BoundInterpreterFunction::fwdLogSoftMaxInst(const LogSoftMaxInst *I) {
  rowwiseSoftMax(*this, I, "log-softmax", [](auto tag, auto &&...rows) {
    logSoftMax<typename decltype(tag)::type>(rows...);
  });
}

void BoundInterpreterFunction::fwdSoftMaxGradInst(const SoftMaxGradInst *I) {
  if (!checkSameKind(*this, I, ElemKind::FloatTy,
                     {I->getOrigDest(), I->getSrcGrad()}) ||
      !checkSameKind(*this, I, ElemKind::Int64ITy, {I->getSelected()})) {
    return;
  }
  const Tensor *origDest = getTensor(I->getOrigDest());
  const Tensor *selected = getTensor(I->getSelected());
  Tensor *srcGrad = getTensor(I->getSrcGrad());
  Rows o, g;
  if (!getRows(*this, I, I->getOrigDest(), origDest, o) ||
      !getRows(*this, I, I->getSrcGrad(), srcGrad, g)) {
    return;
  }
  if (o.n < g.n || o.c < g.c || selected->dims().empty() ||
      selected->dims()[0] < g.n) {
    reportError(I, "the softmax result or the selection is smaller than the "
                   "gradient");
    return;
  }
  srcGrad->getHandle<float>().clear(0.0f);
  const float *y = dataOf<float>(origDest);
  const int64_t *sel = dataOf<int64_t>(selected);
  const size_t selStride = selected->getType().strides()[0];
  float *out = dataOf<float>(srcGrad);
  for (size_t n = 0; n < g.n; ++n) {
    const int64_t s = sel[n * selStride];
    for (size_t i = 0; i < g.c; ++i) {
      const float delta = s == int64_t(i) ? 1.0f : 0.0f;
      out[g.slot(n, i)] = y[o.slot(n, i)] - delta;
    }
  }
}

namespace {

/// CE[0] = -sum over the rows n of log P(n, labels[n]), summed in float and
/// rounded to T once: a half-precision sum stops growing once the loss
/// dwarfs a row's term. The rest of CE is 0.
template <class T>
void fwdCrossEntropyLossInstFloatImpl(const Tensor *P, Tensor *CE,
                                      const Rows &p, const int64_t *labels) {
  const T *probs = dataOf<T>(P);
  CE->getHandle<T>().clear(T(0.0f));
  float loss = 0.0f;
  for (size_t n = 0; n < p.n; ++n) {
    loss = subtractLog(loss, float(probs[p.slot(n, size_t(labels[n]))]));
  }
  dataOf<T>(CE)[0] = T(loss);
}

} // namespace

void BoundInterpreterFunction::fwdCrossEntropyLossInst(
    const CrossEntropyLossInst *I) {
  const ElemKind kind = I->getP()->getElementType();
  if (!checkSameKind(*this, I, kind, {I->getCE()})) {
    return;
  }
  const Tensor *P = getTensor(I->getP());
  Tensor *CE = getTensor(I->getCE());
  Rows p;
  if (!getRows(*this, I, I->getP(), P, p) ||
      !checkLabels(*this, I, I->getLabels(), p.n, p.c)) {
    return;
  }
  if (CE->size() == 0) {
    reportError(I, "the loss has no element");
    return;
  }
  const int64_t *labels = dataOf<int64_t>(getTensor(I->getLabels()));
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        fwdCrossEntropyLossInstFloatImpl<typename decltype(tag)::type>(P, CE, p,
                                                                       labels);
      })) {
    reportKind(*this, I, "cross-entropy loss", kind);
  }
}

void BoundInterpreterFunction::fwdCrossEntropyLossGradInst(
    const CrossEntropyLossGradInst *I) {
  if (!checkSameKind(*this, I, ElemKind::FloatTy, {I->getP(), I->getPgrad()})) {
    return;
  }
  const Tensor *P = getTensor(I->getP());
  Tensor *Pgrad = getTensor(I->getPgrad());
  Rows p, g;
  if (!getRows(*this, I, I->getP(), P, p) ||
      !getRows(*this, I, I->getPgrad(), Pgrad, g)) {
    return;
  }
  if (p.n < g.n || p.c != g.c) {
    reportError(I, "the probabilities and their gradient differ in shape");
    return;
  }
  if (!checkLabels(*this, I, I->getLabels(), g.n, g.c)) {
    return;
  }
  const int64_t *labels = dataOf<int64_t>(getTensor(I->getLabels()));
  const float *probs = dataOf<float>(P);
  float *grad = dataOf<float>(Pgrad);
  Pgrad->getHandle<float>().clear(0.0f);
  for (size_t n = 0; n < g.n; ++n) {
    const size_t y = size_t(labels[n]);
    grad[g.slot(n, y)] = -1.0f / probs[p.slot(n, y)];
  }
}

//===----------------------------------------------------------------------===//
// Normalizations
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdBatchNormalizationInst(
    const BatchNormalizationInst *I) {
  const Value *srcV = I->getSrc();
  const ElemKind kind = srcV->getElementType();
  const ElemKind paramKind = I->getScale()->getElementType();
  if (!checkSameKind(*this, I, kind, {I->getDest()}) ||
      !checkSameKind(*this, I, paramKind,
                     {I->getBias(), I->getMean(), I->getVar()}) ||
      !checkSameSize(*this, I, srcV, I->getDest())) {
    return;
  }
  llvm::ArrayRef<dim_t> dims = srcV->dims();
  const unsigned channelIdx = I->getChannelIdx();
  if (channelIdx >= dims.size()) {
    reportError(I, "channel axis " + std::to_string(channelIdx) +
                       " is past the " + std::to_string(dims.size()) +
                       " dimensions of the source");
    return;
  }
  const ChannelSplit split = splitAt(dims, channelIdx);
  for (const Value *v : {I->getScale(), I->getBias(), I->getMean(),
                         I->getVar()}) {
    if (v->getType()->size() < split.c) {
      reportError(I, "operand " + v->getName().str() + " has fewer than " +
                         std::to_string(split.c) + " channels");
      return;
    }
  }
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(I->getDest());
  const Tensor *scale = getTensor(I->getScale());
  const Tensor *bias = getTensor(I->getBias());
  const Tensor *mean = getTensor(I->getMean());
  const Tensor *var = getTensor(I->getVar());
  const float epsilon = I->getEpsilon();
  if (kind == ElemKind::Int8QTy) {
    if (paramKind == ElemKind::FloatTy) {
      batchNormI8<float>(src, dest, scale, bias, mean, var, split, epsilon,
                         halfRule());
    } else if (paramKind == ElemKind::Float16Ty) {
      batchNormI8<float16>(src, dest, scale, bias, mean, var, split, epsilon,
                           halfRule());
    } else {
      reportKind(*this, I, "int8 batch normalization with statistics",
                 paramKind);
    }
    return;
  }
  bool paramsOk = true;
  const bool dataOk = dispatchKind(FloatKinds{}, kind, [&](auto dataTag) {
    paramsOk = dispatchKind(FloatKinds{}, paramKind, [&](auto paramTag) {
      batchNormFloat<typename decltype(dataTag)::type,
                     typename decltype(paramTag)::type>(
          src, dest, scale, bias, mean, var, split, epsilon);
    });
  });
  if (!dataOk) {
    reportKind(*this, I, "batch normalization", kind);
  } else if (!paramsOk) {
    reportKind(*this, I, "batch normalization with statistics", paramKind);
  }
}

void BoundInterpreterFunction::fwdLayerNormalizationInst(
    const LayerNormalizationInst *I) {
  const Value *srcV = I->getSrc();
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(*this, I, kind,
                     {I->getDest(), I->getScale(), I->getBias()}) ||
      !checkSameSize(*this, I, srcV, I->getDest()) ||
      !checkSameSize(*this, I, I->getScale(), I->getBias())) {
    return;
  }
  // Each row is as long as the scale: the leading dimensions of the source
  // are its rows.
  const size_t k = I->getScale()->getType()->size();
  const size_t total = srcV->getType()->size();
  if (k == 0 || total % k != 0) {
    if (total != 0) {
      reportError(I, "the source does not split into rows of the scale's " +
                         std::to_string(k) + " elements");
    }
    return;
  }
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(I->getDest());
  const Tensor *scale = getTensor(I->getScale());
  const Tensor *bias = getTensor(I->getBias());
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        layerNorm<typename decltype(tag)::type>(src, dest, scale, bias,
                                                total / k, k,
                                                I->getEpsilon());
      })) {
    reportKind(*this, I, "layer normalization", kind);
  }
}

void BoundInterpreterFunction::fwdLocalResponseNormalizationInst(
    const LocalResponseNormalizationInst *I) {
  const Value *srcV = I->getSrc();
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(*this, I, kind, {I->getDest(), I->getScale()})) {
    return;
  }
  if (srcV->dims() != I->getDest()->dims() ||
      srcV->dims() != I->getScale()->dims()) {
    reportError(I, "the source, the result and the scale differ in shape");
    return;
  }
  if (srcV->dims().empty()) {
    return;
  }
  const size_t C = srcV->dims().back();
  const size_t pixels = C ? srcV->getType()->size() / C : 0;
  const LRNParams p = lrnParams(I->getHalfWindowSize(), I->getAlpha(),
                                I->getBeta(), I->getK());
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(I->getDest());
  Tensor *scale = getTensor(I->getScale());
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        lrnForward<typename decltype(tag)::type>(src, dest, scale, pixels, C,
                                                 p);
      })) {
    reportKind(*this, I, "local response normalization", kind);
  }
}

void BoundInterpreterFunction::fwdLocalResponseNormalizationGradInst(
    const LocalResponseNormalizationGradInst *I) {
  const Value *srcV = I->getSrc();
  std::initializer_list<const Value *> others = {
      I->getDest(), I->getScale(), I->getDestGrad(), I->getSrcGrad()};
  if (!checkSameKind(*this, I, ElemKind::FloatTy, {srcV}) ||
      !checkSameKind(*this, I, ElemKind::FloatTy, others)) {
    return;
  }
  for (const Value *v : others) {
    if (v->dims() != srcV->dims()) {
      reportError(I, "operand " + v->getName().str() +
                         " differs from the source in shape");
      return;
    }
  }
  if (srcV->dims().empty()) {
    return;
  }
  const size_t C = srcV->dims().back();
  const size_t pixels = C ? srcV->getType()->size() / C : 0;
  const LRNParams p = lrnParams(I->getHalfWindowSize(), I->getAlpha(),
                                I->getBeta(), I->getK());
  const float coeff = (p.normedAlpha + p.normedAlpha) * p.beta;
  const float *dest = dataOf<float>(getTensor(I->getDest()));
  const float *src = dataOf<float>(getTensor(srcV));
  const float *scale = dataOf<float>(getTensor(I->getScale()));
  const float *destGrad = dataOf<float>(getTensor(I->getDestGrad()));
  float *srcGrad = dataOf<float>(getTensor(I->getSrcGrad()));
  const size_t hw = p.halfWindow;
  for (size_t px = 0; px < pixels; ++px) {
    const size_t base = px * C;
    auto term = [&](size_t j) {
      return (dest[base + j] / scale[base + j]) * destGrad[base + j];
    };
    // The running sum covers the window [c - hw, c + hw] of channel c.
    float sum = 0.0f;
    const size_t first = std::min<uint64_t>(hw, C - 1);
    for (size_t j = 0; j <= first; ++j) {
      sum += term(j);
    }
    for (size_t c = 0; c < C; ++c) {
      srcGrad[base + c] = destGrad[base + c] * std::pow(scale[base + c], -p.beta) -
                          (src[base + c] * coeff) * sum;
      if (c >= hw) {
        sum -= term(c - hw);
      }
      if (uint64_t(c) + hw + 1 < C) {
        sum += term(c + hw + 1);
      }
    }
  }
}

} // namespace tarq
