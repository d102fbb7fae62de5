// Interpreter kernels: batched add, reductions over axes, arg-max and arg-min, cumulative sums and top-k.
//
// The reductions see every tensor at rank 6 (added dimensions of size 1)
// and walk one fixed nest; each output keeps the order of its inputs along
// the reduced axes, so results are fixed to the last bit.

#include "ElementwiseSupport.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tarq;
using namespace tarq::interp;

namespace {

using Coords = std::array<dim_t, maxTensorDimensions>;
using Strides = std::array<size_t, maxTensorDimensions>;

/// Calls fn(coords) for every coordinate of \p dims (rank 6), row-major.
template <class Fn>
void forEachCoord(const std::array<dim_t, maxTensorDimensions> &dims,
                  Fn &&fn) {
  Coords c{};
  for (c[0] = 0; c[0] < dims[0]; ++c[0])
    for (c[1] = 0; c[1] < dims[1]; ++c[1])
      for (c[2] = 0; c[2] < dims[2]; ++c[2])
        for (c[3] = 0; c[3] < dims[3]; ++c[3])
          for (c[4] = 0; c[4] < dims[4]; ++c[4])
            for (c[5] = 0; c[5] < dims[5]; ++c[5])
              fn(c);
}

/// Calls fn(slotA, slotB) for every coordinate of \p dims (rank 6) in
/// row-major order, each slot summed level by level from its strides.
template <class Fn>
void forEachSlotPair(const std::array<dim_t, maxTensorDimensions> &dims,
                     const Strides &a, const Strides &b, Fn &&fn) {
  for (size_t i0 = 0; i0 < dims[0]; ++i0) {
    const size_t a0 = i0 * a[0], b0 = i0 * b[0];
    for (size_t i1 = 0; i1 < dims[1]; ++i1) {
      const size_t a1 = a0 + i1 * a[1], b1 = b0 + i1 * b[1];
      for (size_t i2 = 0; i2 < dims[2]; ++i2) {
        const size_t a2 = a1 + i2 * a[2], b2 = b1 + i2 * b[2];
        for (size_t i3 = 0; i3 < dims[3]; ++i3) {
          const size_t a3 = a2 + i3 * a[3], b3 = b2 + i3 * b[3];
          for (size_t i4 = 0; i4 < dims[4]; ++i4) {
            const size_t a4 = a3 + i4 * a[4], b4 = b3 + i4 * b[4];
            for (size_t i5 = 0; i5 < dims[5]; ++i5) {
              fn(a4 + i5 * a[5], b4 + i5 * b[5]);
            }
          }
        }
      }
    }
  }
}

size_t slotAt(const Strides &s, const Coords &c) {
  size_t slot = 0;
  for (unsigned i = 0; i < maxTensorDimensions; ++i) {
    slot += size_t(c[i]) * s[i];
  }
  return slot;
}

/// The rank-6 layouts of a reduction's input and output. The output holds
/// the input without the axes of \p mask, or with them kept as 1.
struct Reduction {
  Layout6 in;
  Strides out{};
};

llvm::Optional<Reduction> reductionOf(BoundInterpreterFunction &BF,
                                      const Instruction *I, const Tensor *in,
                                      const Tensor *out, unsigned mask) {
  auto strides = reducedStrides(in->getType(), out->getType(), mask);
  if (!strides) {
    BF.reportError(I, "the result does not have the reduced shape of the "
                      "input");
    return llvm::None;
  }
  return Reduction{Layout6::of(in->getType()), *strides};
}

/// Refuses an axis at or beyond the input's rank.
bool checkAxis(BoundInterpreterFunction &BF, const Instruction *I,
               unsigned axis, const Tensor *in) {
  if (axis < in->getType().getNumDims()) {
    return true;
  }
  BF.reportError(I, "axis " + std::to_string(axis) +
                        " is not below the input's rank " +
                        std::to_string(in->getType().getNumDims()));
  return false;
}

/// The output shape of \p r: reduced axes have stride 0 and one element.
Coords outputShape(const Reduction &r) {
  Coords outShape = r.in.dims;
  for (unsigned i = 0; i < maxTensorDimensions; ++i) {
    if (r.out[i] == 0) {
      outShape[i] = 1;
    }
  }
  return outShape;
}

/// Every output element set to \p init, then each input element folded in
/// with fold(acc, x) in row-major order of the input.
template <class T, class Fold>
void reduceWalk(const Reduction &r, Tensor *in, Tensor *out, T init,
                Fold fold) {
  T *o = dataOf<T>(out);
  const T *x = dataOf<T>(in);
  forEachSlotPair(outputShape(r), r.out, r.out,
                  [&](size_t so, size_t) { o[so] = init; });
  forEachSlotPair(r.in.dims, r.in.strides, r.out, [&](size_t si, size_t so) {
    o[so] = fold(o[so], x[si]);
  });
}

/// reduceWalk of a sum or a product: the 16-bit floats fold in float, each
/// output rounded to T once at the end, since a partial result rounded to
/// T loses the low bits of every later term (a float16 sum of ones stops at
/// 2048).
template <class T, class Fold>
void accumulateWalk(const Reduction &r, Tensor *in, Tensor *out, T init,
                    Fold fold) {
  if constexpr (!isHalf<T>()) {
    reduceWalk<T>(r, in, out, init, fold);
  } else {
    T *o = dataOf<T>(out);
    const T *x = dataOf<T>(in);
    std::vector<float> acc(out->getSizeInBytes() / sizeof(T));
    const Coords outShape = outputShape(r);
    forEachSlotPair(outShape, r.out, r.out,
                    [&](size_t so, size_t) { acc[so] = float(init); });
    forEachSlotPair(r.in.dims, r.in.strides, r.out,
                    [&](size_t si, size_t so) {
                      acc[so] = fold(acc[so], float(x[si]));
                    });
    forEachSlotPair(outShape, r.out, r.out,
                    [&](size_t so, size_t) { o[so] = T(acc[so]); });
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Batched add
//===----------------------------------------------------------------------===//

namespace {

/// Dest = Batch + Slice for each of the N entries of Batch, rows of L packed
/// elements \p s0 apart, summed in the compute type of T.
template <class T>
void fwdBatchedAddInstFloatImpl(Tensor *D, const Tensor *B, const Tensor *S,
                                size_t N, size_t L, size_t s0) {
  T *d = dataOf<T>(D);
  const T *b = dataOf<T>(B);
  const T *s = dataOf<T>(S);
  for (size_t n = 0; n < N; ++n) {
    const size_t base = n * s0;
    for (size_t i = 0; i < L; ++i) {
      d[base + i] = T(ComputeT<T>(b[base + i]) + ComputeT<T>(s[i]));
    }
  }
}

} // namespace

void BoundInterpreterFunction::fwdBatchedAddInst(const BatchedAddInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *B = getTensor(I->getBatch());
  Tensor *S = getTensor(I->getSlice());
  const Type &bt = B->getType();
  // Entries are rows of L packed elements, s0 apart; Dest shares the layout.
  bool ok = bt.getNumDims() >= 1 && D->dims() == B->dims() &&
            D->getType().strides() == bt.strides() &&
            S->size() == elementCount(bt.dims().drop_front()) &&
            isDense(S->getType());
  for (unsigned i = 1; ok && i < bt.getNumDims(); ++i) {
    ok = bt.dims()[i] <= 1 || bt.strides()[i] == denseStrides(bt.dims())[i];
  }
  if (!ok) {
    reportError(I, "batch, slice and result do not have matching layouts");
    return;
  }
  const size_t N = bt.dims()[0];
  const size_t L = elementCount(bt.dims().drop_front());
  const size_t s0 = bt.strides()[0];
  if (N == 0 || L == 0) {
    return;
  }
  const ElemKind bk = B->getElementType(), sk = S->getElementType();
  if (!isQuantizedElemKind(bk)) {
    if (sk != bk || D->getElementType() != bk ||
        !dispatchKind(FloatKinds{}, bk, [&](auto tag) {
          fwdBatchedAddInstFloatImpl<typename decltype(tag)::type>(D, B, S, N,
                                                                   L, s0);
        })) {
      reportError(I, kindError("batched add", bk));
    }
    return;
  }
  // Fixed point with 15 fractional bits; Q the batch's integer, W the width
  // of the intermediates.
  auto quantized = [&](auto batchTag, auto sliceTag, auto wideTag) {
    using Q = typename decltype(batchTag)::type;
    using SQ = typename decltype(sliceTag)::type;
    using W = typename decltype(wideTag)::type;
    const Type &st = S->getType(), &dt = D->getType();
    const FixedPointSum<W> sum(bt.getScale(), st.getScale(), dt.getScale(),
                               dt.getOffset(), halfRule());
    // The differences in 64 bits: an i32 slice minus its offset may not
    // fit 32.
    const int64_t ob = bt.getOffset(), os = st.getOffset();
    Q *d = dataOf<Q>(D);
    const Q *b = dataOf<Q>(B);
    const SQ *s = dataOf<SQ>(S);
    for (size_t n = 0; n < N; ++n) {
      const size_t base = n * s0;
      for (size_t i = 0; i < L; ++i) {
        d[base + i] = sum.template apply<Q>(int64_t(b[base + i]) - ob,
                                            int64_t(s[i]) - os);
      }
    }
  };
  if (D->getElementType() == bk && bk == ElemKind::Int8QTy &&
      sk == ElemKind::Int8QTy) {
    quantized(TypeTag<int8_t>{}, TypeTag<int8_t>{}, TypeTag<int32_t>{});
  } else if (D->getElementType() == bk && bk == ElemKind::Int8QTy &&
             sk == ElemKind::Int32QTy) {
    quantized(TypeTag<int8_t>{}, TypeTag<int32_t>{}, TypeTag<int32_t>{});
  } else if (D->getElementType() == bk && bk == ElemKind::Int16QTy &&
             sk == ElemKind::Int16QTy) {
    quantized(TypeTag<int16_t>{}, TypeTag<int16_t>{}, TypeTag<int64_t>{});
  } else if (D->getElementType() == bk && bk == ElemKind::Int16QTy &&
             sk == ElemKind::Int32QTy) {
    quantized(TypeTag<int16_t>{}, TypeTag<int32_t>{}, TypeTag<int64_t>{});
  } else {
    reportError(I, kindError("batched add", bk));
  }
}

//===----------------------------------------------------------------------===//
// Reduce-add, reduce-product, reduce-min and reduce-max
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdBatchedReduceAddInst(
    const BatchedReduceAddInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *B = getTensor(I->getBatch());
  const unsigned axis = I->getAxis();
  if (!checkAxis(*this, I, axis, B)) {
    return;
  }
  if (D->getElementType() != B->getElementType()) {
    reportError(I, "batch and result differ in element kind");
    return;
  }
  auto r = reductionOf(*this, I, B, D, 1u << axis);
  if (!r) {
    return;
  }
  const ElemKind k = B->getElementType();
  if (k == ElemKind::Int8QTy) {
    // One single-precision sum per output, requantized once.
    const Type &bt = *I->getBatch()->getType(), &dt = *I->getDest()->getType();
    const float sB = bt.getScale(), sD = dt.getScale();
    const int32_t oB = bt.getOffset();
    const int32_t oD = dt.getOffset();
    const HalfRule rule = halfRule();
    int8_t *o = dataOf<int8_t>(D);
    const int8_t *x = dataOf<int8_t>(B);
    Coords outer = r->in.dims;
    outer[axis] = 1;
    const dim_t n = r->in.dims[axis];
    const size_t step = r->in.strides[axis];
    forEachCoord(outer, [&](const Coords &c) {
      const size_t first = r->in.slot(c);
      float sum = 0.0f;
      for (dim_t i = 0; i < n; ++i) {
        sum += float(int32_t(x[first + i * step]) - oB);
      }
      const float v = (sum * sB) / sD;
      o[slotAt(r->out, c)] =
          clipWhole<int8_t>(float(quantization::roundedCode(v, oD, rule)));
    });
    return;
  }
  using Kinds = JoinKinds<FloatKinds, KindList<ElemKind::Int32ITy>>;
  if (!dispatchKind(Kinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using C = ComputeT<T>;
        // Floats start from -0, the identity of IEEE addition: a sum of -0
        // is -0, every other sum as from +0; an empty sum is +0.
        const bool empty = B->dims()[axis] == 0;
        const T zero =
            std::is_integral<T>::value || empty ? T(0) : T(-0.0f);
        accumulateWalk<T>(*r, B, D, zero, [](C acc, C x) {
          if constexpr (std::is_integral<T>::value) {
            return C(uint32_t(acc) + uint32_t(x));
          } else {
            return acc + x;
          }
        });
      })) {
    reportError(I, kindError("reduce-add", k));
  }
}

void BoundInterpreterFunction::fwdBatchedReduceProdInst(
    const BatchedReduceProdInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *B = getTensor(I->getBatch());
  const unsigned axis = I->getAxis();
  if (!checkAxis(*this, I, axis, B)) {
    return;
  }
  auto r = reductionOf(*this, I, B, D, 1u << axis);
  if (!r) {
    return;
  }
  using Kinds = JoinKinds<FloatKinds, IndexKinds>;
  const ElemKind k = B->getElementType();
  if (D->getElementType() != k ||
      !dispatchKind(Kinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        using C = ComputeT<T>;
        accumulateWalk<T>(*r, B, D, T(1), [](C acc, C x) {
          if constexpr (std::is_integral<T>::value) {
            using U = std::make_unsigned_t<T>;
            return C(U(acc) * U(x));
          } else {
            return acc * x;
          }
        });
      })) {
    reportError(I, kindError("reduce-product", k));
  }
}

namespace {

using MinMaxKinds =
    JoinKinds<FloatKinds, IndexKinds, KindList<ElemKind::Int8QTy>>;

/// Whether the i8 codes of \p a and \p b stand for the same real values.
bool sameParams(const Tensor *a, const Tensor *b) {
  return a->getType().getScale() == b->getType().getScale() &&
         a->getType().getOffset() == b->getType().getOffset();
}

/// Reduce-min and reduce-max: an element replaces the result only when it
/// compares strictly better, so NaNs are skipped while the group holds a
/// number and the first of equal elements stays. A floating group starts
/// at NaN, which its first element replaces whatever it is, so a group of
/// NaN alone gives NaN; an empty group keeps the type's largest (smallest)
/// value. An i8 result of other parameters than the input's takes each
/// element rescaled to its own (ties to even, as a rescale rounds): the
/// rescale is monotone, so the extreme of the rescaled codes is the
/// rescaled extreme.
template <bool IsMax, class Inst>
void reduceMinMax(BoundInterpreterFunction &BF, const Inst *I) {
  Tensor *D = BF.getTensor(I->getDest());
  Tensor *B = BF.getTensor(I->getBatch());
  unsigned mask = 0;
  for (unsigned a : I->getAxes()) {
    if (!checkAxis(BF, I, a, B)) {
      return;
    }
    mask |= 1u << a;
  }
  auto r = reductionOf(BF, I, B, D, mask);
  if (!r) {
    return;
  }
  const ElemKind k = B->getElementType();
  if (D->getElementType() != k ||
      !dispatchKind(MinMaxKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        bool empty = false;
        for (unsigned i = 0; i < maxTensorDimensions; ++i) {
          empty |= r->out[i] == 0 && r->in.dims[i] == 0;
        }
        T init;
        if constexpr (isHalf<T>()) {
          init = T::fromBits(
              !empty ? (std::is_same<T, float16>::value ? 0x7E00 : 0x7FC0)
              : std::is_same<T, float16>::value ? (IsMax ? 0xFC00 : 0x7C00)
                                                : (IsMax ? 0xFF80 : 0x7F80));
        } else if constexpr (std::is_floating_point<T>::value) {
          init = !empty ? NAN : IsMax ? -INFINITY : INFINITY;
        } else {
          init = IsMax ? std::numeric_limits<T>::min()
                       : std::numeric_limits<T>::max();
        }
        if constexpr (std::is_same<T, int8_t>::value) {
          if (!sameParams(B, D)) {
            const TensorQuantizationParams from{B->getType().getScale(),
                                                B->getType().getOffset()};
            const TensorQuantizationParams to{D->getType().getScale(),
                                              D->getType().getOffset()};
            const HalfRule rule = BF.halfRule();
            reduceWalk<T>(*r, B, D, init, [=](T acc, T x) {
              const T v = quantization::requantizeValue<T>(
                  float(int32_t(x) - from.offset) * from.scale, to, rule);
              return (IsMax ? v > acc : v < acc) ? v : acc;
            });
            return;
          }
        }
        reduceWalk<T>(*r, B, D, init, [](T acc, T x) {
          const auto a = ComputeT<T>(acc), v = ComputeT<T>(x);
          return (IsMax ? v > a : v < a) || a != a ? x : acc;
        });
      })) {
    BF.reportError(I, kindError(IsMax ? "reduce-max" : "reduce-min", k));
  }
}

} // namespace

void BoundInterpreterFunction::fwdBatchedReduceMinInst(
    const BatchedReduceMinInst *I) {
  reduceMinMax<false>(*this, I);
}
void BoundInterpreterFunction::fwdBatchedReduceMaxInst(
    const BatchedReduceMaxInst *I) {
  reduceMinMax<true>(*this, I);
}

//===----------------------------------------------------------------------===//
// Arg-max and arg-min
//===----------------------------------------------------------------------===//

namespace {

/// The position along the axis of the first strictly best element. The
/// search starts beyond every value (an infinity for the floating kinds) at
/// position 0, so that the extreme finite value is found; NaNs never win,
/// and a row of infinities or of NaN gives 0.
template <bool IsMax, class Inst>
void argMinMax(BoundInterpreterFunction &BF, const Inst *I) {
  Tensor *D = BF.getTensor(I->getDest());
  Tensor *S = BF.getTensor(I->getSrc());
  const unsigned axis = I->getAxis();
  if (!checkAxis(BF, I, axis, S)) {
    return;
  }
  auto r = reductionOf(BF, I, S, D, 1u << axis);
  if (!r) {
    return;
  }
  using SrcKinds =
      KindList<ElemKind::FloatTy, ElemKind::Float16Ty, ElemKind::Int8QTy>;
  const ElemKind sk = S->getElementType(), dk = D->getElementType();
  bool known = false;
  dispatchKind(SrcKinds{}, sk, [&](auto stag) {
    known =
        dispatchKind(IndexKinds{}, dk, [&](auto itag) {
          using T = typename decltype(stag)::type;
          using TI = typename decltype(itag)::type;
          using C = ComputeT<T>;
          C start;
          if constexpr (isFloating<T>()) {
            start = IsMax ? -INFINITY : INFINITY;
          } else {
            start = IsMax ? std::numeric_limits<T>::min()
                          : std::numeric_limits<T>::max();
          }
          TI *o = dataOf<TI>(D);
          const T *x = dataOf<T>(S);
          Coords outer = r->in.dims;
          outer[axis] = 1;
          const dim_t n = r->in.dims[axis];
          const size_t step = r->in.strides[axis];
          forEachCoord(outer, [&](const Coords &c) {
            const size_t first = r->in.slot(c);
            C best = start;
            TI pos = 0;
            for (dim_t k = 0; k < n; ++k) {
              const C v = C(x[first + k * step]);
              if (IsMax ? v > best : v < best) {
                best = v;
                pos = TI(k);
              }
            }
            o[slotAt(r->out, c)] = pos;
          });
        });
  });
  if (!known) {
    BF.reportError(I, "arg-max and arg-min need a float, float16 or i8 "
                      "source and index32 or index64 positions");
  }
}

} // namespace

void BoundInterpreterFunction::fwdArgMaxInst(const ArgMaxInst *I) {
  argMinMax<true>(*this, I);
}
void BoundInterpreterFunction::fwdArgMinInst(const ArgMinInst *I) {
  argMinMax<false>(*this, I);
}

//===----------------------------------------------------------------------===//
// Cumulative sum
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdCumSumInst(const CumSumInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getInput());
  const int64_t rank = S->getType().getNumDims();
  const int64_t dim = I->getDim() < 0 ? I->getDim() + rank : I->getDim();
  if (rank == 0 || dim < 0 || dim >= rank) {
    reportError(I, "dimension " + std::to_string(I->getDim()) +
                       " is outside the input's rank " + std::to_string(rank));
    return;
  }
  if (D->dims() != S->dims() || D->getElementType() != S->getElementType()) {
    reportError(I, "input and result differ in type");
    return;
  }
  using Kinds = JoinKinds<FloatKinds, IndexKinds>;
  const bool exclusive = I->getExclusive() != 0;
  const bool reverse = I->getReverse() != 0;
  const ElemKind k = S->getElementType();
  if (!dispatchKind(Kinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const Layout6 sl = Layout6::of(S->getType()),
                      dl = Layout6::of(D->getType());
        T *o = dataOf<T>(D);
        const T *x = dataOf<T>(S);
        Coords outer = sl.dims;
        outer[dim] = 1;
        const dim_t n = sl.dims[dim];
        // Each line runs on its own; its element is read before its sum is
        // written, so Dest may be Input.
        // The 16-bit floats sum in float, each output rounded once. A
        // floating sum starts at -0, the identity of IEEE addition, so that
        // a line of -0 sums to -0; the empty sum of an exclusive line's
        // first element is +0.
        using C = ComputeT<T>;
        const C zero = isFloating<T>() ? C(-0.0f) : C(0);
        forEachCoord(outer, [&](const Coords &c) {
          const size_t sFirst = sl.slot(c), dFirst = dl.slot(c);
          C acc = zero;
          for (dim_t j = 0; j < n; ++j) {
            const dim_t p = reverse ? n - 1 - j : j;
            const C v = C(x[sFirst + p * sl.strides[dim]]);
            auto add = [](C a, C b) {
              if constexpr (std::is_integral<T>::value) {
                using U = std::make_unsigned_t<T>;
                return C(U(a) + U(b));
              } else {
                return a + b;
              }
            };
            if (!exclusive) {
              acc = add(acc, v);
            }
            o[dFirst + p * dl.strides[dim]] =
                exclusive && j == 0 ? T(0) : T(acc);
            if (exclusive) {
              acc = add(acc, v);
            }
          }
        });
      })) {
    reportError(I, kindError("cumulative sum", k));
  }
}

//===----------------------------------------------------------------------===//
// Top-k
//===----------------------------------------------------------------------===//

namespace {

/// The K largest values of every innermost row in descending order, equal
/// values by ascending position. NaNs rank below every number, so the
/// order stays strict and each row yields K distinct entries.
template <class T, class TI>
void fwdTopK(Tensor *values, Tensor *indices, Tensor *input, size_t k) {
  const size_t n = input->dims().back();
  const size_t total = input->size();
  const T *x = dataOf<T>(input);
  T *v = dataOf<T>(values);
  TI *ix = dataOf<TI>(indices);
  struct Entry {
    float value;
    uint64_t pos;
  };
  std::vector<Entry> row(n);
  auto before = [](const Entry &a, const Entry &b) {
    const bool an = a.value != a.value, bn = b.value != b.value;
    if (an != bn) {
      return bn;
    }
    if (!an && a.value != b.value) {
      return a.value > b.value;
    }
    return a.pos < b.pos;
  };
  size_t q = 0;
  for (size_t p = 0; n && p < total; p += n) {
    for (size_t i = 0; i < n; ++i) {
      row[i] = {float(x[p + i]), i};
    }
    // The order is strict, so sorting only the first K gives the same K.
    std::partial_sort(row.begin(), row.begin() + k, row.end(), before);
    for (size_t i = 0; i < k; ++i, ++q) {
      // Back from float: exact, but a float16 NaN becomes the quiet 0x7E00.
      v[q] = T(row[i].value);
      ix[q] = TI(row[i].pos);
    }
  }
}

} // namespace

void BoundInterpreterFunction::fwdTopKInst(const TopKInst *I) {
  Tensor *values = getTensor(I->getValues());
  Tensor *indices = getTensor(I->getIndices());
  Tensor *input = getTensor(I->getInput());
  const size_t k = I->getK();
  if (input->getType().getNumDims() == 0) {
    reportError(I, "top-k needs an input with dimensions");
    return;
  }
  const size_t n = input->dims().back();
  if (k > n) {
    reportError(I, "K " + std::to_string(k) + " is larger than the row of " +
                       std::to_string(n) + " elements");
    return;
  }
  const size_t rows = n ? input->size() / n : 0;
  if (values->size() < rows * k || indices->size() < rows * k ||
      values->getElementType() != input->getElementType() ||
      !isDense(input->getType()) || !isDense(values->getType()) ||
      !isDense(indices->getType())) {
    reportError(I, "values and indices do not hold K entries per row");
    return;
  }
  using Kinds = JoinKinds<FloatKinds, KindList<ElemKind::Int8QTy>>;
  bool known = false;
  dispatchKind(Kinds{}, input->getElementType(), [&](auto tag) {
    known =
        dispatchKind(IndexKinds{}, indices->getElementType(), [&](auto itag) {
          using T = typename decltype(tag)::type;
          using TI = typename decltype(itag)::type;
          fwdTopK<T, TI>(values, indices, input, k);
        });
  });
  if (!known) {
    reportError(I, "top-k needs a float, float16, bfloat16 or i8 input and "
                   "index32 or index64 indices");
  }
}
