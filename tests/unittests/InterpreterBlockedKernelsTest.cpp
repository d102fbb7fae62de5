// The interpreter's element-wise, clip and data-movement kernels over shapes
// long enough for their blocked and run-wise paths (odd lengths, in-place
// operands, padded rows, repeated slices), against naive loops over the
// elements' coordinates, bit for bit.

#include "NNKernelTestSupport.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace tarq;
using namespace tarq::nntest;

namespace {

constexpr ElemKind F32 = ElemKind::FloatTy;
constexpr ElemKind F16 = ElemKind::Float16Ty;
constexpr ElemKind BF16 = ElemKind::BFloat16Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind I32 = ElemKind::Int32ITy;
constexpr ElemKind I64 = ElemKind::Int64ITy;

/// Floats in [-4, 4) with one in eight a special value: NaN, both zeros,
/// both infinities, a tiny subnormal or a bound of the clip cases.
float drawFloat(std::mt19937 &gen) {
  static const float specials[] = {
      std::numeric_limits<float>::quiet_NaN(),
      0.0f,
      -0.0f,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      1e-40f,
      6.0f,
      -1.0f};
  if (std::uniform_int_distribution<int>(0, 7)(gen) == 0) {
    return specials[std::uniform_int_distribution<size_t>(
        0, std::size(specials) - 1)(gen)];
  }
  return std::uniform_real_distribution<float>(-4.0f, 4.0f)(gen);
}

/// Fills \p H with values of its element type: drawFloat for the float
/// kinds, integers spread over the whole range otherwise.
template <class T> void fillValues(Handle<T> H, std::mt19937 &gen) {
  if constexpr (std::is_integral<T>::value) {
    std::uniform_int_distribution<int64_t> d(std::numeric_limits<T>::min(),
                                             std::numeric_limits<T>::max());
    fill(H, [&] { return d(gen); });
  } else {
    fill(H, [&] { return drawFloat(gen); });
  }
}

template <class T> std::vector<T> elementsOf(const Handle<T> &H) {
  return std::vector<T>(H.begin(), H.end());
}

/// A type of \p kind and \p dims whose innermost rows are padded to
/// \p align elements (0: dense).
Type layoutOf(ElemKind kind, const std::vector<dim_t> &dims, dim_t align) {
  Type dense = kind == I8 ? Type(kind, dims, 0.5f, 3) : Type(kind, dims);
  if (align == 0 || dims.size() < 2) {
    return dense;
  }
  std::vector<dim_t> alignments(dims.size(), 1);
  alignments[dims.size() - 2] = align * Type::getElementSize(kind);
  return Type::newShape(dense, dims, alignments);
}

//===----------------------------------------------------------------------===//
// Binary arithmetic, max and min
//===----------------------------------------------------------------------===//

enum class Op { Add, Sub, Mul, Div, Max, Min };

const char *opName(Op op) {
  static const char *names[] = {"add", "sub", "mul", "div", "max", "min"};
  return names[int(op)];
}

/// One element of the operation as its definition computes it: 16-bit
/// floats in float, rounded once; integers wrapping; max and min give a
/// NaN of either operand (LHS's of two) and RHS of equal ones, unless LHS
/// compares strictly beyond it.
template <class T> T apply(Op op, T l, T r) {
  if constexpr (std::is_integral<T>::value) {
    using U = std::make_unsigned_t<T>;
    switch (op) {
    case Op::Add: return T(U(l) + U(r));
    case Op::Sub: return T(U(l) - U(r));
    case Op::Mul: return T(U(l) * U(r));
    case Op::Max: return r > l ? r : l;
    case Op::Min: return r < l ? r : l;
    case Op::Div: break;
    }
    return 0;
  } else {
    const float a = float(l), b = float(r);
    switch (op) {
    case Op::Add: return T(a + b);
    case Op::Sub: return T(a - b);
    case Op::Mul: return T(a * b);
    case Op::Div: return T(a / b);
    case Op::Max: return a != a || a > b ? l : r;
    case Op::Min: return a != a || a < b ? l : r;
    }
    return T(0.0f);
  }
}

void build(Op op, IRBuilder &B, Value *d, Value *l, Value *r) {
  switch (op) {
  case Op::Add: B.createElementAddInst("k", d, l, r); break;
  case Op::Sub: B.createElementSubInst("k", d, l, r); break;
  case Op::Mul: B.createElementMulInst("k", d, l, r); break;
  case Op::Div: B.createElementDivInst("k", d, l, r); break;
  case Op::Max: B.createElementMaxInst("k", d, l, r); break;
  case Op::Min: B.createElementMinInst("k", d, l, r); break;
  }
}

struct BinaryCase {
  Op op;
  ElemKind kind;
  std::vector<dim_t> dims;
  /// Dest is LHS (1), RHS (2) or its own buffer (0).
  int inPlace;
  dim_t align;
};

std::string caseName(const ::testing::TestParamInfo<BinaryCase> &info) {
  const BinaryCase &c = info.param;
  std::string s = std::string(opName(c.op)) + "_" +
                  Type::getElementName(c.kind).str();
  for (dim_t d : c.dims) {
    s += "_" + std::to_string(d);
  }
  if (c.inPlace) {
    s += c.inPlace == 1 ? "_into_lhs" : "_into_rhs";
  }
  if (c.align) {
    s += "_padded";
  }
  return s;
}

std::vector<BinaryCase> binaryCases() {
  std::vector<BinaryCase> cases;
  for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Max, Op::Min}) {
    for (ElemKind k : {F32, F16, BF16}) {
      // Below one block, a block and a tail, and in place on either side.
      cases.push_back({op, k, {7}, 0, 0});
      cases.push_back({op, k, {3, 5, 7}, 0, 0});
      cases.push_back({op, k, {1, 67}, 1, 0});
      cases.push_back({op, k, {2, 33}, 2, 0});
    }
    cases.push_back({op, F32, {5, 19}, 0, 24});
    if (op != Op::Div) {
      cases.push_back({op, I32, {3, 29}, 1, 0});
      cases.push_back({op, I64, {41}, 0, 0});
    }
  }
  return cases;
}

class BlockedBinary : public ::testing::TestWithParam<BinaryCase> {};

template <class T> void runBinary(const BinaryCase &c) {
  IRProgram P;
  const Type ty = layoutOf(c.kind, c.dims, c.align);
  WeightVar *lhs = P.var("lhs", ty);
  WeightVar *rhs = P.var("rhs", ty);
  WeightVar *dest = c.inPlace == 1 ? lhs
                    : c.inPlace == 2 ? rhs
                                     : P.var("dest", ty);
  build(c.op, P.builder(), dest, lhs, rhs);
  std::mt19937 gen(11);
  fillValues(P.handle<T>(lhs), gen);
  fillValues(P.handle<T>(rhs), gen);
  const std::vector<T> l = elementsOf(P.handle<T>(lhs));
  const std::vector<T> r = elementsOf(P.handle<T>(rhs));
  std::vector<T> want(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    want[i] = apply<T>(c.op, l[i], r[i]);
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), want));
}

TEST_P(BlockedBinary, MatchesTheElementLoop) {
  withKind(GetParam().kind,
           [&](auto tag) { runBinary<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedBinary,
                         ::testing::ValuesIn(binaryCases()), caseName);

//===----------------------------------------------------------------------===//
// Clip
//===----------------------------------------------------------------------===//

struct ClipCase {
  const char *name;
  ElemKind kind;
  std::vector<dim_t> dims;
  float min, max;
  bool inPlace;
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }

const float kInf = std::numeric_limits<float>::infinity();

const ClipCase clipCases[] = {
    {"relu6_f32", F32, {3, 37}, 0.0f, 6.0f, false},
    {"relu6_f32_in_place", F32, {1, 70}, 0.0f, 6.0f, true},
    {"negative_zero_bound", F32, {50}, -0.0f, 0.5f, false},
    {"upper_only", F32, {2, 17}, -kInf, 1.0f, true},
    {"lower_only", F32, {33}, -1.0f, kInf, false},
    // A lowered Relu, Max(Splat 0, x), runs as this clip.
    {"relu_f32", F32, {3, 21}, 0.0f, kInf, true},
    {"relu_bf16", BF16, {41}, 0.0f, kInf, false},
    {"relu6_f16", F16, {4, 13}, 0.0f, 6.0f, false},
    // 0.1 and 0.3 round in the element type before they compare.
    {"inexact_bounds_f16", F16, {45}, 0.1f, 0.3f, true},
    {"inexact_bounds_bf16", BF16, {2, 29}, -0.1f, 2.7f, false},
};

class BlockedClip : public ::testing::TestWithParam<ClipCase> {};

/// The clip is what it is lowered into: a Max of a splat of the lower bound
/// and x, then a Min of a splat of the upper one and that. Both the element
/// loop of that definition and the two instructions on the interpreter give
/// the expected bits.
template <class T> void runClip(const ClipCase &c) {
  IRProgram P;
  const Type ty(c.kind, c.dims);
  WeightVar *src = P.var("src", ty);
  WeightVar *dest = c.inPlace ? src : P.var("dest", ty);
  WeightVar *lo = P.var("lo", ty);
  WeightVar *hi = P.var("hi", ty);
  WeightVar *lowered = P.var("lowered", ty);
  IRBuilder &B = P.builder();
  // The lowered form runs first, while src still holds the input.
  B.createSplatInst("los", lo, c.min);
  B.createSplatInst("his", hi, c.max);
  B.createElementMaxInst("max", lowered, lo, src);
  B.createElementMinInst("min", lowered, hi, lowered);
  B.createClipInst("clip", dest, src, c.min, c.max);
  std::mt19937 gen(5);
  fillValues(P.handle<T>(src), gen);
  const std::vector<T> x = elementsOf(P.handle<T>(src));
  const T loT = T(c.min), hiT = T(c.max);
  std::vector<T> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const T y = float(loT) > float(x[i]) ? loT : x[i];
    want[i] = float(hiT) < float(y) ? hiT : y;
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), want));
  EXPECT_TRUE(sameBits(P.handle<T>(lowered), want));
}

TEST_P(BlockedClip, EqualsMaxThenMinAgainstSplats) {
  withKind(GetParam().kind,
           [&](auto tag) { runClip<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedClip, ::testing::ValuesIn(clipCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Insert and extract
//===----------------------------------------------------------------------===//

struct BoxCase {
  const char *name;
  ElemKind kind;
  std::vector<dim_t> big, slice;
  std::vector<unsigned> offsets;
  unsigned count, axis;
  dim_t bigAlign, sliceAlign;
};

void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

const BoxCase boxCases[] = {
    // Concatenation along the channels of NHWC: runs of the slice's
    // channels.
    {"channel_concat", F32, {1, 5, 6, 24}, {1, 5, 6, 9}, {0, 0, 0, 13}, 1, 3,
     0, 0},
    // Concatenation along axis 1 of NCHW: one run of the whole slice.
    {"outer_concat", F16, {2, 7, 4, 5}, {2, 3, 4, 5}, {0, 4, 0, 0}, 1, 1, 0,
     0},
    // A tile of one element along the innermost axis: a fill per row.
    {"tile_innermost_one", F32, {1, 6, 5, 11}, {1, 6, 5, 1}, {0, 0, 0, 0},
     11, 3, 0, 0},
    // A tile of rows along an outer axis.
    {"tile_rows", I8, {1, 3, 8, 7}, {1, 3, 1, 7}, {0, 0, 0, 0}, 8, 2, 0, 0},
    {"tile_innermost_runs", I64, {2, 3, 12}, {2, 3, 4}, {0, 0, 0}, 3, 2, 0,
     0},
    {"padded_big", BF16, {3, 4, 10}, {2, 2, 3}, {1, 1, 6}, 1, 0, 16, 0},
    {"padded_slice_twice", F32, {4, 9, 6}, {2, 3, 5}, {0, 2, 1}, 2, 1, 0, 8},
    {"rank_5_offsets", I32, {2, 3, 4, 5, 6}, {1, 2, 3, 2, 4},
     {1, 1, 1, 3, 2}, 1, 0, 0, 0},
    {"rank_1_three_times", I8, {20}, {5}, {3}, 3, 0, 0, 0},
};

class BlockedBox : public ::testing::TestWithParam<BoxCase> {};

template <class T> void runBox(const BoxCase &c) {
  IRProgram P;
  WeightVar *big = P.var("big", layoutOf(c.kind, c.big, c.bigAlign));
  WeightVar *slice = P.var("slice", layoutOf(c.kind, c.slice, c.sliceAlign));
  WeightVar *out = P.var("out", layoutOf(c.kind, c.slice, c.sliceAlign));
  std::vector<unsigned> extractAt = c.offsets;
  // The extraction reads the last copy back.
  extractAt[c.axis] += (c.count - 1) * unsigned(c.slice[c.axis]);
  P.builder().createInsertTensorInst("insert", big, slice, c.offsets, c.count,
                                     c.axis);
  P.builder().createExtractTensorInst("extract", out, big, extractAt);
  std::mt19937 gen(3);
  fillValues(P.handle<T>(big), gen);
  fillValues(P.handle<T>(slice), gen);
  std::vector<T> want = elementsOf(P.handle<T>(big));
  const std::vector<T> s = elementsOf(P.handle<T>(slice));
  for (size_t i = 0; i < s.size(); ++i) {
    for (unsigned x = 0; x < c.count; ++x) {
      std::vector<size_t> at = coordsOf(i, c.slice);
      for (size_t d = 0; d < at.size(); ++d) {
        at[d] += c.offsets[d] + (d == c.axis ? x * c.slice[d] : 0);
      }
      want[flat(c.big, at)] = s[i];
    }
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(big), want));
  EXPECT_TRUE(sameBits(P.handle<T>(out), s));
}

TEST_P(BlockedBox, InsertAndExtractMatchTheCoordinateLoop) {
  withKind(GetParam().kind,
           [&](auto tag) { runBox<typename decltype(tag)::type>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedBox, ::testing::ValuesIn(boxCases),
                         [](const auto &info) { return info.param.name; });

//===----------------------------------------------------------------------===//
// Transpose
//===----------------------------------------------------------------------===//

struct TransposeCase {
  const char *name;
  ElemKind kind;
  std::vector<dim_t> src;
  std::vector<unsigned> shuffle;
  dim_t srcAlign, destAlign;
};

void PrintTo(const TransposeCase &c, std::ostream *os) { *os << c.name; }

const TransposeCase transposeCases[] = {
    {"nchw_to_nhwc", F32, {1, 19, 5, 7}, {0, 2, 3, 1}, 0, 0},
    {"nhwc_to_nchw", F32, {2, 9, 6, 33}, {0, 3, 1, 2}, 0, 0},
    // Tiles that end inside both loops.
    {"matrix", I8, {37, 53}, {1, 0}, 0, 0},
    {"channel_shuffle", F16, {1, 2, 7, 5, 3}, {0, 2, 1, 3, 4}, 0, 0},
    {"identity_runs", I64, {3, 4, 5}, {0, 1, 2}, 0, 0},
    {"padded_source", F32, {3, 17, 6}, {2, 0, 1}, 8, 0},
    {"padded_destination", BF16, {4, 5, 6}, {1, 0, 2}, 0, 8},
    {"rank_6", I32, {2, 1, 3, 2, 4, 3}, {5, 3, 0, 4, 1, 2}, 0, 0},
};

class BlockedTranspose : public ::testing::TestWithParam<TransposeCase> {};

template <class T> void runTranspose(const TransposeCase &c) {
  std::vector<dim_t> destDims;
  for (unsigned s : c.shuffle) {
    destDims.push_back(c.src[s]);
  }
  IRProgram P;
  WeightVar *src = P.var("src", layoutOf(c.kind, c.src, c.srcAlign));
  WeightVar *dest = P.var("dest", layoutOf(c.kind, destDims, c.destAlign));
  P.builder().createTransposeInst("t", dest, src, c.shuffle);
  std::mt19937 gen(9);
  fillValues(P.handle<T>(src), gen);
  const std::vector<T> s = elementsOf(P.handle<T>(src));
  std::vector<T> want(s.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::vector<size_t> at = coordsOf(i, destDims);
    std::vector<size_t> from(at.size());
    for (size_t d = 0; d < at.size(); ++d) {
      from[c.shuffle[d]] = at[d];
    }
    want[i] = s[flat(c.src, from)];
  }
  TARQ_EXPECT_RUNS(P);
  EXPECT_TRUE(sameBits(P.handle<T>(dest), want));
}

TEST_P(BlockedTranspose, MatchesTheCoordinateLoop) {
  withKind(GetParam().kind, [&](auto tag) {
    runTranspose<typename decltype(tag)::type>(GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedTranspose,
                         ::testing::ValuesIn(transposeCases),
                         [](const auto &info) { return info.param.name; });

} // namespace
