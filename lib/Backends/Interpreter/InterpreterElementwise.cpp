// Interpreter kernels: element-wise arithmetic, comparison, logic and unary math.
//
// Each family is one template over the element kind's storage type; the
// kinds a family serves are one KindList, and a kind outside it ends the
// run with an error instead of being read at another width. Elements are
// addressed flat in storage; padded operands go through their strides.

#include "ElementwiseSupport.h"

#include <cmath>

using namespace tarq;
using namespace tarq::interp;

namespace {

using Slots3 = std::array<size_t, 3>;
using Slots2 = std::array<size_t, 2>;

/// The kinds the flat arithmetic templates have instances for.
using ArithKinds = JoinKinds<FloatKinds, IndexKinds>;
using CmpKinds =
    JoinKinds<FloatKinds, KindList<ElemKind::Int8QTy, ElemKind::Int16QTy>,
              IndexKinds>;
using BitwiseKinds = JoinKinds<KindList<ElemKind::BoolTy>, IndexKinds>;
using UnaryKinds = JoinKinds<
    FloatKinds,
    KindList<ElemKind::Int8QTy, ElemKind::Int16QTy, ElemKind::Int32QTy>,
    IndexKinds, KindList<ElemKind::BoolTy>>;

const Value *operand(const Instruction *I, unsigned i) {
  return I->getOperand(i).first;
}

/// Checks that operands \p counted hold Dest's element count and operands
/// \p sameKind share operand \p sameKind[0]'s kind; reports the first
/// mismatch and returns false.
bool checkOperands(BoundInterpreterFunction &BF, const Instruction *I,
                   std::initializer_list<unsigned> counted,
                   std::initializer_list<unsigned> sameKind) {
  const Tensor *D = BF.getTensor(operand(I, 0));
  for (unsigned i : counted) {
    const Tensor *T = BF.getTensor(operand(I, i));
    if (T->size() != D->size()) {
      BF.reportError(I, "operand " + std::to_string(i) + " has " +
                            std::to_string(T->size()) + " elements, " +
                            std::to_string(D->size()) + " expected");
      return false;
    }
  }
  if (sameKind.size() == 0) {
    return true;
  }
  const ElemKind k = BF.getTensor(operand(I, *sameKind.begin()))
                         ->getElementType();
  for (unsigned i : sameKind) {
    if (BF.getTensor(operand(I, i))->getElementType() != k) {
      BF.reportError(I, "operands of different element kinds");
      return false;
    }
  }
  return true;
}

bool lhsIsQuantized(BoundInterpreterFunction &BF, const Instruction *I) {
  return isQuantizedElemKind(BF.getTensor(operand(I, 1))->getElementType());
}

//===----------------------------------------------------------------------===//
// Flat binary loops
//===----------------------------------------------------------------------===//

/// Dest[i] = op(LHS[i], RHS[i]) over storage type T. Both inputs of a
/// position are read before its output is written, so Dest may be an input.
template <class T, class Op>
void binaryLoop(BoundInterpreterFunction &BF, const Instruction *I, Op op) {
  Tensor *D = BF.getTensor(operand(I, 0));
  Tensor *L = BF.getTensor(operand(I, 1));
  Tensor *R = BF.getTensor(operand(I, 2));
  T *d = dataOf<T>(D);
  const T *l = dataOf<T>(L);
  const T *r = dataOf<T>(R);
  if (isDense(D->getType()) && isDense(L->getType()) &&
      isDense(R->getType())) {
    zipDense(d, l, r, elementCount(D->dims()), op);
    return;
  }
  forEachElement<3>(D->dims(), {&D->getType(), &L->getType(), &R->getType()},
                    [&](const Slots3 &s) { d[s[0]] = op(l[s[1]], r[s[2]]); });
}

/// Runs the instance of \p Kinds for the operands' common kind, or ends the
/// run for a kind without one.
template <class Kinds, class Body>
void dispatchBinary(BoundInterpreterFunction &BF, const Instruction *I,
                    Kinds kinds, Body &&body) {
  if (!checkOperands(BF, I, {1, 2}, {0, 1, 2})) {
    return;
  }
  const ElemKind k = BF.getTensor(operand(I, 0))->getElementType();
  if (!dispatchKind(kinds, k, body)) {
    BF.reportError(I, kindError("the operation", k));
  }
}

/// The arithmetic of one element type: 16-bit floats widen to float and
/// narrow once, integers wrap.
template <class T> T addOf(T a, T b) {
  if constexpr (std::is_integral<T>::value) {
    using U = std::make_unsigned_t<T>;
    return T(U(a) + U(b));
  } else {
    return T(ComputeT<T>(a) + ComputeT<T>(b));
  }
}
template <class T> T subOf(T a, T b) {
  if constexpr (std::is_integral<T>::value) {
    using U = std::make_unsigned_t<T>;
    return T(U(a) - U(b));
  } else {
    return T(ComputeT<T>(a) - ComputeT<T>(b));
  }
}
template <class T> T mulOf(T a, T b) {
  if constexpr (std::is_integral<T>::value) {
    using U = std::make_unsigned_t<T>;
    return T(U(a) * U(b));
  } else {
    return T(ComputeT<T>(a) * ComputeT<T>(b));
  }
}

//===----------------------------------------------------------------------===//
// Quantized i8 loops
//===----------------------------------------------------------------------===//

/// Scale and offset of operand \p i's value.
struct QParams {
  float scale;
  int32_t offset;
};
QParams qparams(const Instruction *I, unsigned i) {
  const Type *t = operand(I, i)->getType();
  return {t->getScale(), t->getOffset()};
}

/// Only i8 has a quantized path here; other quantized kinds are refused.
bool checkInt8(BoundInterpreterFunction &BF, const Instruction *I,
               std::initializer_list<unsigned> ops) {
  for (unsigned i : ops) {
    const ElemKind k = BF.getTensor(operand(I, i))->getElementType();
    if (k != ElemKind::Int8QTy) {
      BF.reportError(I, kindError("the quantized operation", k));
      return false;
    }
  }
  return true;
}

/// Dest[i] = fn(l, r) over i8 operands, l and r widened to 32 bits.
template <class Fn>
void quantizedBinary(BoundInterpreterFunction &BF, const Instruction *I,
                     Fn fn) {
  if (!checkOperands(BF, I, {1, 2}, {}) || !checkInt8(BF, I, {0, 1, 2})) {
    return;
  }
  binaryLoop<int8_t>(BF, I, [&](int8_t l, int8_t r) {
    return fn(int32_t(l), int32_t(r));
  });
}

/// Dest[i] = op(LHS[i], RHS[i]) over integers T, where \p fails says
/// which pairs have no result: the first such pair ends the run with an
/// error that names it ("<what> 7 <sign> 0 has no result"), and the
/// elements before it are written.
template <class T, class Fails, class Op>
void checkedIntegerLoop(BoundInterpreterFunction &BF, const Instruction *I,
                        const char *what, const char *sign, Fails fails,
                        Op op) {
  Tensor *D = BF.getTensor(operand(I, 0));
  Tensor *L = BF.getTensor(operand(I, 1));
  Tensor *R = BF.getTensor(operand(I, 2));
  T *d = dataOf<T>(D);
  const T *l = dataOf<T>(L);
  const T *r = dataOf<T>(R);
  bool bad = false;
  T badL = 0, badR = 0;
  forEachElement<3>(D->dims(), {&D->getType(), &L->getType(), &R->getType()},
                    [&](const Slots3 &s) {
                      if (bad) {
                        return;
                      }
                      const T x = l[s[1]], y = r[s[2]];
                      if (fails(x, y)) {
                        bad = true;
                        badL = x;
                        badR = y;
                        return;
                      }
                      d[s[0]] = op(x, y);
                    });
  if (bad) {
    BF.reportError(I, std::string(what) + " " + std::to_string(badL) + " " +
                          sign + " " + std::to_string(badR) + " has no result");
  }
}

/// The i8 code of a result whose value in Dest's scale is \p y: rounded
/// by \p rule (the program's, BoundInterpreterFunction::halfRule), clipped.
int8_t codeOf(float y, int32_t destOffset, HalfRule rule) {
  return clipWhole<int8_t>(
      float(quantization::roundedCode(y, destOffset, rule)));
}

/// q's value in Dest's scale: (q - o) * s / sD.
float requantized(int32_t q, QParams src, float destScale) {
  const float v = float(int64_t(q) - src.offset) * src.scale;
  return v / destScale;
}

} // namespace

//===----------------------------------------------------------------------===//
// Add, Sub, Mul
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdElementAddInst(const ElementAddInst *I) {
  if (lhsIsQuantized(*this, I)) {
    // Each operand in units of 2^-15 of its real value, rounded on its own.
    const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
    const FixedPointSum<int32_t> sum(L.scale, R.scale, D.scale, D.offset,
                                     halfRule());
    quantizedBinary(*this, I, [=](int32_t l, int32_t r) {
      return sum.apply<int8_t>(int64_t(l) - L.offset, int64_t(r) - R.offset);
    });
    return;
  }
  dispatchBinary(*this, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    binaryLoop<T>(*this, I, [](T a, T b) { return addOf<T>(a, b); });
  });
}

void BoundInterpreterFunction::fwdElementSubInst(const ElementSubInst *I) {
  if (lhsIsQuantized(*this, I)) {
    const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
    const float lhsMul = L.scale / D.scale;
    const float rhsMul = R.scale / D.scale;
    const HalfRule rule = halfRule();
    quantizedBinary(*this, I, [=](int32_t l, int32_t r) {
      const float x = float(int64_t(l) - L.offset) * lhsMul;
      const float y = float(int64_t(r) - R.offset) * rhsMul;
      return codeOf(x - y, D.offset, rule);
    });
    return;
  }
  dispatchBinary(*this, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    binaryLoop<T>(*this, I, [](T a, T b) { return subOf<T>(a, b); });
  });
}

void BoundInterpreterFunction::fwdElementMulInst(const ElementMulInst *I) {
  if (lhsIsQuantized(*this, I)) {
    const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
    const float mul = (L.scale * R.scale) / D.scale;
    const HalfRule rule = halfRule();
    quantizedBinary(*this, I, [=](int32_t l, int32_t r) {
      // In 64 bits: an offset far outside i8 would overflow 32.
      const int64_t p = (int64_t(l) - L.offset) * (int64_t(r) - R.offset);
      return codeOf(float(p) * mul, D.offset, rule);
    });
    return;
  }
  dispatchBinary(*this, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    binaryLoop<T>(*this, I, [](T a, T b) { return mulOf<T>(a, b); });
  });
}

//===----------------------------------------------------------------------===//
// Max, Min
//===----------------------------------------------------------------------===//

namespace {

/// Max and Min share everything but the comparison: \p pickLHS(l, r) on
/// compute values says whether LHS's stored element is the result, else
/// RHS's is.
template <class Pick>
void maxMinKernel(BoundInterpreterFunction &BF, const Instruction *I,
                  Pick pickLHS) {
  if (lhsIsQuantized(BF, I)) {
    // Both sides requantized to Dest, then compared.
    const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
    const HalfRule rule = BF.halfRule();
    quantizedBinary(BF, I, [=](int32_t l, int32_t r) {
      const int8_t a = codeOf(requantized(l, L, D.scale), D.offset, rule);
      const int8_t b = codeOf(requantized(r, R, D.scale), D.offset, rule);
      return pickLHS(a, b) ? a : b;
    });
    return;
  }
  dispatchBinary(BF, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    binaryLoop<T>(BF, I, [&](T l, T r) {
      return pickLHS(ComputeT<T>(l), ComputeT<T>(r)) ? l : r;
    });
  });
}

} // namespace

// A NaN of either operand is the result (LHS's when both are NaN), and of
// equal values RHS is, +0 against -0 included: Relu, lowered to Max(0, x),
// keeps -0 and NaN so.
void BoundInterpreterFunction::fwdElementMaxInst(const ElementMaxInst *I) {
  maxMinKernel(*this, I, [](auto l, auto r) { return l != l || l > r; });
}

void BoundInterpreterFunction::fwdElementMinInst(const ElementMinInst *I) {
  maxMinKernel(*this, I, [](auto l, auto r) { return l != l || l < r; });
}

//===----------------------------------------------------------------------===//
// Div, Fmod, Pow, Modulo
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdElementDivInst(const ElementDivInst *I) {
  if (lhsIsQuantized(*this, I)) {
    const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
    const float c = D.scale * R.scale;
    const HalfRule rule = halfRule();
    const int8_t zero = int8_t(std::min(127, std::max(-128, D.offset)));
    quantizedBinary(*this, I, [=](int32_t x, int32_t y) {
      const int64_t a = int64_t(x) - L.offset, b = int64_t(y) - R.offset;
      if (b == 0) {
        // Infinite by the dividend's sign; 0 / 0 is the real 0, as the
        // quantized FloorDiv has it.
        return a > 0 ? int8_t(127) : a < 0 ? int8_t(-128) : zero;
      }
      const float l = float(a) * L.scale;
      const float m = float(b) * c;
      return codeOf(l / m, D.offset, rule);
    });
    return;
  }
  dispatchBinary(*this, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral<T>::value) {
      // A zero divisor or lowest / -1 has no result: the run ends.
      checkedIntegerLoop<T>(
          *this, I, "integer division", "/",
          [](T x, T y) {
            return y == 0 || (y == T(-1) && x == std::numeric_limits<T>::min());
          },
          [](T x, T y) { return T(x / y); });
    } else {
      binaryLoop<T>(*this, I, [](T x, T y) {
        return T(ComputeT<T>(x) / ComputeT<T>(y));
      });
    }
  });
}

void BoundInterpreterFunction::fwdElementFmodInst(const ElementFmodInst *I) {
  if (lhsIsQuantized(*this, I)) {
    reportError(I, kindError("the remainder",
                             getTensor(operand(I, 1))->getElementType()));
    return;
  }
  dispatchBinary(*this, I, ArithKinds{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral<T>::value) {
      // In the integers, with the dividend's sign: a float holds them only
      // to 2^24. A zero divisor has no result and ends the run, as in
      // Div; lowest % -1 is 0, which C's % would trap on.
      checkedIntegerLoop<T>(
          *this, I, "integer remainder", "fmod", [](T, T y) { return y == 0; },
          [](T x, T y) { return y == T(-1) ? T(0) : T(x % y); });
    } else {
      binaryLoop<T>(*this, I, [](T x, T y) {
        return fromFloat<T>(std::fmod(toFloat(x), toFloat(y)));
      });
    }
  });
}

namespace {

/// The power of the real values, requantized to Dest's int8 scale and
/// offset.
void fwdElementPowInstI8Impl(BoundInterpreterFunction &BF,
                             const ElementPowInst *I) {
  const QParams L = qparams(I, 1), R = qparams(I, 2), D = qparams(I, 0);
  const HalfRule rule = BF.halfRule();
  quantizedBinary(BF, I, [=](int32_t x, int32_t y) {
    const float a = float(int64_t(x) - L.offset) * L.scale;
    const float b = float(int64_t(y) - R.offset) * R.scale;
    const float p = std::pow(a, b);
    return codeOf(p / D.scale, D.offset, rule);
  });
}

/// The power of the float values, taken in double and rounded to float,
/// then to T.
template <class T>
void fwdElementPowInstFloatImpl(BoundInterpreterFunction &BF,
                                const ElementPowInst *I) {
  binaryLoop<T>(BF, I, [](T x, T y) {
    return T(float(std::pow(double(float(x)), double(float(y)))));
  });
}

} // namespace

void BoundInterpreterFunction::fwdElementPowInst(const ElementPowInst *I) {
  if (lhsIsQuantized(*this, I)) {
    fwdElementPowInstI8Impl(*this, I);
    return;
  }
  dispatchBinary(*this, I, FloatKinds{}, [&](auto tag) {
    fwdElementPowInstFloatImpl<typename decltype(tag)::type>(*this, I);
  });
}

void BoundInterpreterFunction::fwdModuloInst(const ModuloInst *I) {
  const int64_t divisor = I->getDivisor();
  if (divisor < 1) {
    reportError(I, "modulo by " + std::to_string(divisor) +
                       " has no result; the divisor must be at least 1");
    return;
  }
  if (!checkOperands(*this, I, {1}, {0, 1})) {
    return;
  }
  const bool signFollowDivisor = I->getSignFollowDivisor();
  const ElemKind k = getTensor(I->getSrc())->getElementType();
  if (!dispatchKind(IndexKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Tensor *D = getTensor(I->getDest());
        Tensor *S = getTensor(I->getSrc());
        T *d = dataOf<T>(D);
        const T *s = dataOf<T>(S);
        forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                          [&](const Slots2 &p) {
                            int64_t r = int64_t(s[p[1]]) % divisor;
                            if (signFollowDivisor && r < 0) {
                              r += divisor;
                            }
                            d[p[0]] = T(r);
                          });
      })) {
    reportError(I, kindError("modulo", k));
  }
}

//===----------------------------------------------------------------------===//
// Bitwise and logical operations
//===----------------------------------------------------------------------===//

namespace {

/// The bitwise family on whole words; bool bytes as their truth, any
/// non-zero byte 1, so that the results are 0 or 1.
template <class Op>
void bitwiseKernel(BoundInterpreterFunction &BF, const Instruction *I, Op op) {
  dispatchBinary(BF, I, BitwiseKinds{}, [&](auto tag) {
    using Tag = decltype(tag);
    using T = typename Tag::type;
    if constexpr (Tag::kind == ElemKind::BoolTy) {
      binaryLoop<T>(BF, I,
                    [&](T l, T r) { return T(op(T(l != 0), T(r != 0))); });
    } else {
      binaryLoop<T>(BF, I, [&](T l, T r) { return T(op(l, r)); });
    }
  });
}

/// The logical family: bool bytes only.
template <class Op>
void logicalBinary(BoundInterpreterFunction &BF, const Instruction *I, Op op) {
  if (!checkOperands(BF, I, {1, 2}, {0, 1, 2})) {
    return;
  }
  const ElemKind k = BF.getTensor(operand(I, 0))->getElementType();
  if (k != ElemKind::BoolTy) {
    BF.reportError(I, kindError("the logical operation", k));
    return;
  }
  binaryLoop<uint8_t>(BF, I, op);
}

} // namespace

void BoundInterpreterFunction::fwdElementBitwiseAndInst(
    const ElementBitwiseAndInst *I) {
  bitwiseKernel(*this, I, [](auto l, auto r) { return l & r; });
}
void BoundInterpreterFunction::fwdElementBitwiseOrInst(
    const ElementBitwiseOrInst *I) {
  bitwiseKernel(*this, I, [](auto l, auto r) { return l | r; });
}
void BoundInterpreterFunction::fwdElementBitwiseXorInst(
    const ElementBitwiseXorInst *I) {
  bitwiseKernel(*this, I, [](auto l, auto r) { return l ^ r; });
}

// Any non-zero byte is true (a tensor bound by a caller may hold others
// than 1); every result is 0 or 1.
void BoundInterpreterFunction::fwdElementAndInst(const ElementAndInst *I) {
  logicalBinary(*this, I,
                [](uint8_t l, uint8_t r) { return uint8_t(l != 0 && r != 0); });
}
void BoundInterpreterFunction::fwdElementOrInst(const ElementOrInst *I) {
  logicalBinary(*this, I,
                [](uint8_t l, uint8_t r) { return uint8_t(l != 0 || r != 0); });
}
void BoundInterpreterFunction::fwdElementXorInst(const ElementXorInst *I) {
  logicalBinary(*this, I, [](uint8_t l, uint8_t r) {
    return uint8_t((l != 0) != (r != 0));
  });
}

void BoundInterpreterFunction::fwdElementNotInst(const ElementNotInst *I) {
  if (!checkOperands(*this, I, {1}, {0, 1})) {
    return;
  }
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  if (D->getElementType() != ElemKind::BoolTy) {
    reportError(I, kindError("logical not", D->getElementType()));
    return;
  }
  uint8_t *d = dataOf<uint8_t>(D);
  const uint8_t *s = dataOf<uint8_t>(S);
  forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                    [&](const Slots2 &p) { d[p[0]] = s[p[1]] == 0 ? 1 : 0; });
}

//===----------------------------------------------------------------------===//
// Comparisons, select, NaN test, non-zero positions
//===----------------------------------------------------------------------===//

namespace {

/// A finite scale as mantissa * 2^exponent, the mantissa an integer below
/// 2^24 in magnitude: the real value of a stored q is then
/// (q - offset) * mantissa * 2^exponent, exactly.
struct ExactScale {
  int64_t mantissa;
  int exponent;
};
ExactScale exactScale(float scale) {
  int e = 0;
  const float f = std::frexp(scale, &e);
  return {int64_t(std::ldexp(f, 24)), e - 24};
}

/// The sign of a * 2^k - b, exactly, for k >= 0 and |a|, |b| < 2^57. With
/// b = q * 2^k + r (q floored, 0 <= r < 2^k) the difference is
/// (a - q) * 2^k - r; from k = 57 on the answer no longer changes with k.
int signOfShiftedDifference(int64_t a, int64_t b, int k) {
  k = std::min(k, 62);
  const int64_t q = b >> k;
  const int64_t r = b & ((int64_t(1) << k) - 1);
  if (a != q) {
    return a > q ? 1 : -1;
  }
  return r != 0 ? -1 : 0;
}

/// The sign of dl * sl - dr * sr, exactly: a product of a 33-bit difference
/// and a 24-bit mantissa can be beyond a double's 53 bits.
int compareReal(int64_t dl, ExactScale sl, int64_t dr, ExactScale sr) {
  const int64_t a = dl * sl.mantissa, b = dr * sr.mantissa;
  const int k = sl.exponent - sr.exponent;
  return k >= 0 ? signOfShiftedDifference(a, b, k)
                : -signOfShiftedDifference(b, a, -k);
}

/// Writes cmp(LHS[i], RHS[i]) as 0 or 1. Integers compare as themselves,
/// quantized values by their exact real values (each side with its own
/// scale and offset), floats as IEEE says.
template <class Cmp>
void fwdElementCmpHelperImpl(BoundInterpreterFunction &BF, const Instruction *I,
                             Cmp cmp) {
  if (!checkOperands(BF, I, {1, 2}, {1, 2})) {
    return;
  }
  Tensor *D = BF.getTensor(operand(I, 0));
  Tensor *L = BF.getTensor(operand(I, 1));
  Tensor *R = BF.getTensor(operand(I, 2));
  if (D->getElementType() != ElemKind::BoolTy) {
    BF.reportError(I, kindError("a comparison result", D->getElementType()));
    return;
  }
  const ElemKind k = L->getElementType();
  if (!dispatchKind(CmpKinds{}, k, [&](auto tag) {
        using Tag = decltype(tag);
        using T = typename Tag::type;
        uint8_t *d = dataOf<uint8_t>(D);
        const T *l = dataOf<T>(L);
        const T *r = dataOf<T>(R);
        const std::array<const Type *, 3> tys{&D->getType(), &L->getType(),
                                              &R->getType()};
        if constexpr (Tag::quantized) {
          const QParams ql = qparams(I, 1), qr = qparams(I, 2);
          if (!std::isfinite(ql.scale) || !std::isfinite(qr.scale)) {
            BF.reportError(I, "the scales of a quantized comparison must be "
                              "finite");
            return;
          }
          const ExactScale sl = exactScale(ql.scale), sr = exactScale(qr.scale);
          forEachElement<3>(D->dims(), tys, [&](const Slots3 &s) {
            const int sign = compareReal(int64_t(l[s[1]]) - ql.offset, sl,
                                         int64_t(r[s[2]]) - qr.offset, sr);
            d[s[0]] = cmp(sign, 0) ? 1 : 0;
          });
        } else {
          forEachElement<3>(D->dims(), tys, [&](const Slots3 &s) {
            d[s[0]] = cmp(ComputeT<T>(l[s[1]]), ComputeT<T>(r[s[2]])) ? 1 : 0;
          });
        }
      })) {
    BF.reportError(I, kindError("a comparison", k));
  }
}

// Each operation's comparator, for the element loop.
void fwdElementCmpEQInstImpl(BoundInterpreterFunction &BF,
                             const ElementCmpEQInst *I) {
  fwdElementCmpHelperImpl(BF, I, [](auto a, auto b) { return a == b; });
}
void fwdElementCmpNEQInstImpl(BoundInterpreterFunction &BF,
                              const ElementCmpNEQInst *I) {
  fwdElementCmpHelperImpl(BF, I, [](auto a, auto b) { return a != b; });
}
void fwdElementCmpLTInstImpl(BoundInterpreterFunction &BF,
                             const ElementCmpLTInst *I) {
  fwdElementCmpHelperImpl(BF, I, [](auto a, auto b) { return a < b; });
}
void fwdElementCmpLTEInstImpl(BoundInterpreterFunction &BF,
                              const ElementCmpLTEInst *I) {
  fwdElementCmpHelperImpl(BF, I, [](auto a, auto b) { return a <= b; });
}

} // namespace

void BoundInterpreterFunction::fwdElementCmpEQInst(const ElementCmpEQInst *I) {
  fwdElementCmpEQInstImpl(*this, I);
}
void BoundInterpreterFunction::fwdElementCmpNEQInst(
    const ElementCmpNEQInst *I) {
  fwdElementCmpNEQInstImpl(*this, I);
}
void BoundInterpreterFunction::fwdElementCmpLTInst(const ElementCmpLTInst *I) {
  fwdElementCmpLTInstImpl(*this, I);
}
void BoundInterpreterFunction::fwdElementCmpLTEInst(
    const ElementCmpLTEInst *I) {
  fwdElementCmpLTEInstImpl(*this, I);
}

void BoundInterpreterFunction::fwdElementSelectInst(
    const ElementSelectInst *I) {
  if (!checkOperands(*this, I, {1, 2, 3}, {0, 2, 3})) {
    return;
  }
  Tensor *D = getTensor(I->getDest());
  Tensor *C = getTensor(I->getCond());
  Tensor *L = getTensor(I->getLHS());
  Tensor *R = getTensor(I->getRHS());
  if (C->getElementType() != ElemKind::BoolTy) {
    reportError(I, kindError("a condition", C->getElementType()));
    return;
  }
  const std::array<const Type *, 4> tys{&D->getType(), &C->getType(),
                                        &L->getType(), &R->getType()};
  const uint8_t *c = dataOf<uint8_t>(C);
  const ElemKind k = L->getElementType();
  if (isQuantizedElemKind(k)) {
    if (!checkInt8(*this, I, {0, 2, 3})) {
      return;
    }
    // Only the chosen side is read and requantized.
    const QParams ql = qparams(I, 2), qr = qparams(I, 3), qd = qparams(I, 0);
    const HalfRule rule = halfRule();
    int8_t *d = dataOf<int8_t>(D);
    const int8_t *l = dataOf<int8_t>(L);
    const int8_t *r = dataOf<int8_t>(R);
    forEachElement<4>(D->dims(), tys, [&](const std::array<size_t, 4> &s) {
      const bool takeL = c[s[1]] != 0;
      const int32_t q = takeL ? l[s[2]] : r[s[3]];
      d[s[0]] = codeOf(requantized(q, takeL ? ql : qr, qd.scale), qd.offset, rule);
    });
    return;
  }
  // Float kinds move their stored bits, NaN payloads included.
  if (!dispatchKind(FloatKinds{}, k, [&](auto tag) {
        using Bits = typename BitsOf<sizeof(typename decltype(tag)::type)>::type;
        Bits *d = dataOf<Bits>(D);
        const Bits *l = dataOf<Bits>(L);
        const Bits *r = dataOf<Bits>(R);
        forEachElement<4>(D->dims(), tys,
                          [&](const std::array<size_t, 4> &s) {
                            d[s[0]] = c[s[1]] ? l[s[2]] : r[s[3]];
                          });
      })) {
    reportError(I, kindError("select", k));
  }
}

void BoundInterpreterFunction::fwdElementIsNaNInst(const ElementIsNaNInst *I) {
  if (!checkOperands(*this, I, {1}, {})) {
    return;
  }
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const ElemKind k = S->getElementType();
  if (D->getElementType() != ElemKind::BoolTy ||
      !dispatchKind(FloatKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        uint8_t *d = dataOf<uint8_t>(D);
        const T *s = dataOf<T>(S);
        forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                          [&](const Slots2 &p) {
                            const float x = float(s[p[1]]);
                            d[p[0]] = x != x ? 1 : 0;
                          });
      })) {
    reportError(I, kindError("the NaN test", k));
  }
}

void BoundInterpreterFunction::fwdNonZeroInst(const NonZeroInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *C = getTensor(I->getCond());
  if (C->getElementType() != ElemKind::BoolTy ||
      D->getElementType() != ElemKind::Int32ITy) {
    reportError(I, "non-zero positions need a bool condition and index32 "
                   "positions");
    return;
  }
  std::memset(D->getUnsafePtr(), 0, D->getSizeInBytes());
  int32_t *d = dataOf<int32_t>(D);
  const uint8_t *c = dataOf<uint8_t>(C);
  const size_t n = C->size();
  const size_t capacity = D->size();
  size_t m = 0;
  for (size_t l = 0; l < n; ++l) {
    if (!c[l]) {
      continue;
    }
    if (m == capacity) {
      reportError(I, "the condition has more than " +
                         std::to_string(capacity) +
                         " true elements, the room of the positions");
      return;
    }
    d[m++] = int32_t(l);
  }
}

//===----------------------------------------------------------------------===//
// Unary kernels
//===----------------------------------------------------------------------===//

namespace {

/// The unary template: every element goes through fn as a float. Quantized
/// kinds are dequantized with Src's parameters and requantized with Dest's
/// (halves away from zero, then the offset, saturated); index kinds are cut
/// toward zero on the way
/// back; bool bytes read as 0.0 or 1.0 and store "not zero".
template <class Tag, class Fn>
void unaryKernel(BoundInterpreterFunction &BF, const Instruction *I, Fn fn) {
  using T = typename Tag::type;
  Tensor *D = BF.getTensor(operand(I, 0));
  Tensor *S = BF.getTensor(operand(I, 1));
  T *d = dataOf<T>(D);
  const T *s = dataOf<T>(S);
  const std::array<const Type *, 2> tys{&D->getType(), &S->getType()};
  if constexpr (Tag::quantized) {
    const QParams qs = qparams(I, 1), qd = qparams(I, 0);
    const HalfRule rule = BF.halfRule();
    forEachElement<2>(D->dims(), tys, [&](const Slots2 &p) {
      const float x = float(int64_t(s[p[1]]) - qs.offset) * qs.scale;
      const float y = fn(x);
      d[p[0]] = clipWhole<T>(
          float(quantization::roundedCode(y / qd.scale, qd.offset, rule)));
    });
  } else if constexpr (Tag::kind == ElemKind::BoolTy) {
    forEachElement<2>(D->dims(), tys, [&](const Slots2 &p) {
      d[p[0]] = fn(s[p[1]] ? 1.0f : 0.0f) != 0.0f ? 1 : 0;
    });
  } else {
    forEachElement<2>(D->dims(), tys, [&](const Slots2 &p) {
      d[p[0]] = fromFloat<T>(fn(toFloat(s[p[1]])));
    });
  }
}

/// Runs the unary template for Src's kind, or ends the run.
template <class Kinds, class Fn>
void runUnary(BoundInterpreterFunction &BF, const Instruction *I, Kinds kinds,
              Fn fn) {
  if (!checkOperands(BF, I, {1}, {0, 1})) {
    return;
  }
  const ElemKind k = operand(I, 1)->getType()->getElementType();
  if (!dispatchKind(kinds, k,
                    [&](auto tag) { unaryKernel<decltype(tag)>(BF, I, fn); })) {
    BF.reportError(I, kindError("the operation", k));
  }
}

/// Negation and bitwise-not of index kinds: computed in the integer kind,
/// wrapping, never through float.
template <class Op>
bool indexUnary(BoundInterpreterFunction &BF, const Instruction *I, Op op) {
  const ElemKind k = operand(I, 1)->getType()->getElementType();
  return dispatchKind(IndexKinds{}, k, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (!checkOperands(BF, I, {1}, {0, 1})) {
      return;
    }
    Tensor *D = BF.getTensor(operand(I, 0));
    Tensor *S = BF.getTensor(operand(I, 1));
    T *d = dataOf<T>(D);
    const T *s = dataOf<T>(S);
    forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                      [&](const Slots2 &p) { d[p[0]] = op(s[p[1]]); });
  });
}

/// Whether both operands of \p I are i8 of scale 1 and offset 0: plain
/// 8-bit integers (as ONNX's int8 tensors load), on which negation and the
/// absolute value wrap, -128 staying -128, instead of saturating the real
/// value 128 to 127.
bool isPlainInt8(const Instruction *I) {
  for (unsigned i : {0u, 1u}) {
    const Type *t = operand(I, i)->getType();
    if (t->getElementType() != ElemKind::Int8QTy || t->getScale() != 1.0f ||
        t->getOffset() != 0) {
      return false;
    }
  }
  return true;
}

/// Dest[i] = op(Src[i]) over plain int8, computed in 8 bits.
template <class Op>
void plainInt8Unary(BoundInterpreterFunction &BF, const Instruction *I, Op op) {
  if (!checkOperands(BF, I, {1}, {0, 1})) {
    return;
  }
  Tensor *D = BF.getTensor(operand(I, 0));
  Tensor *S = BF.getTensor(operand(I, 1));
  int8_t *d = dataOf<int8_t>(D);
  const int8_t *s = dataOf<int8_t>(S);
  forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                    [&](const Slots2 &p) { d[p[0]] = op(s[p[1]]); });
}

/// -q modulo 2^8.
int8_t wrappedNegation(int8_t q) { return int8_t(uint8_t(0) - uint8_t(q)); }

/// Dest[i] = Src[i] with the sign bit cleared (\p flip false) or flipped,
/// for the float kinds: the other bits, a NaN's payload and its signalling
/// bit included, stay. False for another kind.
bool signBitUnary(BoundInterpreterFunction &BF, const Instruction *I,
                  bool flip) {
  const ElemKind k = operand(I, 1)->getType()->getElementType();
  return dispatchKind(FloatKinds{}, k, [&](auto tag) {
    using Bits = typename BitsOf<sizeof(typename decltype(tag)::type)>::type;
    if (!checkOperands(BF, I, {1}, {0, 1})) {
      return;
    }
    constexpr Bits sign = Bits(Bits(1) << (8 * sizeof(Bits) - 1));
    Tensor *D = BF.getTensor(operand(I, 0));
    Tensor *S = BF.getTensor(operand(I, 1));
    Bits *d = dataOf<Bits>(D);
    const Bits *s = dataOf<Bits>(S);
    forEachElement<2>(D->dims(), {&D->getType(), &S->getType()},
                      [&](const Slots2 &p) {
                        d[p[0]] = flip ? Bits(s[p[1]] ^ sign)
                                       : Bits(s[p[1]] & Bits(~sign));
                      });
  });
}

/// 1, -1 or +0 by the sign of x; a NaN stays a NaN, as ONNX's Sign has it.
float signOf(float x) {
  if (x != x) {
    return x;
  }
  return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

} // namespace

void BoundInterpreterFunction::fwdElementBitwiseNotInst(
    const ElementBitwiseNotInst *I) {
  if (!indexUnary(*this, I, [](auto v) { return decltype(v)(~v); })) {
    reportError(I, kindError("bitwise not",
                             I->getSrc()->getType()->getElementType()));
  }
}

void BoundInterpreterFunction::fwdElementNegInst(const ElementNegInst *I) {
  if (indexUnary(*this, I, [](auto v) {
        using T = decltype(v);
        return T(std::make_unsigned_t<T>(0) - std::make_unsigned_t<T>(v));
      })) {
    return;
  }
  if (isPlainInt8(I)) {
    plainInt8Unary(*this, I, wrappedNegation);
    return;
  }
  if (signBitUnary(*this, I, /*flip=*/true)) {
    return;
  }
  runUnary(*this, I, UnaryKinds{}, [](float x) { return -x; });
}

void BoundInterpreterFunction::fwdElementAbsInst(const ElementAbsInst *I) {
  if (isPlainInt8(I)) {
    plainInt8Unary(*this, I,
                   [](int8_t q) { return q < 0 ? wrappedNegation(q) : q; });
    return;
  }
  if (signBitUnary(*this, I, /*flip=*/false)) {
    return;
  }
  runUnary(*this, I, UnaryKinds{}, [](float x) { return std::fabs(x); });
}

#define TARQ_UNARY_KERNEL(CLASS, EXPR)                                         \
  void BoundInterpreterFunction::fwd##CLASS(const CLASS *I) {                  \
    runUnary(*this, I, UnaryKinds{}, [](float x) { return EXPR; });            \
  }
TARQ_UNARY_KERNEL(ElementFloorInst, std::floor(x))
TARQ_UNARY_KERNEL(ElementSignInst, signOf(x))
TARQ_UNARY_KERNEL(ElementCeilInst, std::ceil(x))
TARQ_UNARY_KERNEL(ElementTruncateInst, std::trunc(x))
TARQ_UNARY_KERNEL(ElementRoundInst, std::nearbyint(x))
TARQ_UNARY_KERNEL(ElementSqrtInst, std::sqrt(x))
TARQ_UNARY_KERNEL(ElementRsqrtInst, 1.0f / std::sqrt(x))
TARQ_UNARY_KERNEL(ElementReciprocalInst, 1.0f / x)
TARQ_UNARY_KERNEL(ElementSinInst, std::sin(x))
TARQ_UNARY_KERNEL(ElementCosInst, std::cos(x))
TARQ_UNARY_KERNEL(ElementAcosInst, std::acos(x))
TARQ_UNARY_KERNEL(ElementAsinInst, std::asin(x))
TARQ_UNARY_KERNEL(ElementAtanInst, std::atan(x))
TARQ_UNARY_KERNEL(ElementErfInst, std::erf(x))
#undef TARQ_UNARY_KERNEL

namespace {

/// Logarithm and exponential: float kinds only, in double precision,
/// rounded to float and then to the element type.
template <double (*Fn)(double)>
void doubleUnary(BoundInterpreterFunction &BF, const Instruction *I) {
  const ElemKind k = operand(I, 1)->getType()->getElementType();
  if (!dispatchKind(FloatKinds{}, k, [&](auto tag) {
        if (!checkOperands(BF, I, {1}, {0, 1})) {
          return;
        }
        unaryKernel<decltype(tag)>(
            BF, I, [](float x) { return float(Fn(double(x))); });
      })) {
    BF.reportError(I, kindError("the operation", k));
  }
}

double logOf(double x) { return std::log(x); }
double expOf(double x) { return std::exp(x); }

} // namespace

void BoundInterpreterFunction::fwdElementLogInst(const ElementLogInst *I) {
  doubleUnary<logOf>(*this, I);
}
void BoundInterpreterFunction::fwdElementExpInst(const ElementExpInst *I) {
  doubleUnary<expOf>(*this, I);
}
