/*
 * Checks genericTranspose against plain index arithmetic and pins down how it treats the
 * destination it is given. In the exhaustive test, makePatterned fills a source with bytes
 * computed from each element's logical index, the transpose runs, and expectTransposed maps every
 * destination coordinate back to a source index and recomputes the bytes, so no second transpose
 * serves as reference. Other tests hand in a destination that is padded, reusable or of another
 * kind, or make calls that must abort. The last ones check the shape helpers and tie
 * getInverseTranspose to the transpose by a round trip.
 */
#include "tarq/Base/Tensor.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

using namespace tarq;

namespace {

/// Row-major coordinates of logical index \p linear in \p dims.
std::vector<dim_t> coordsOf(size_t linear, llvm::ArrayRef<dim_t> dims) {
  std::vector<dim_t> c(dims.size());
  // The last dimension varies fastest, so it is peeled off first. In dims {2, 3, 4}, index 17
  // gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so (1, 1, 1). A zero dimension would divide by zero;
  // callers pass only indices below the element count, so an empty shape never gets here.
  for (size_t i = dims.size(); i-- > 0;) {
    c[i] = dim_t(linear % dims[i]);
    linear /= dims[i];
  }
  return c;
}

// Inverse of coordsOf: (1, 1, 1) in {2, 3, 4} is (1 * 3 + 1) * 4 + 1 = 17. Empty dims give 0, the
// index of the single element.
size_t linearOf(llvm::ArrayRef<dim_t> coords, llvm::ArrayRef<dim_t> dims) {
  size_t l = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    l = l * dims[i] + coords[i];
  }
  return l;
}

/// Byte \p b of the element whose logical index is \p linear: distinct for
/// every element of the small tensors here, and not a valid bool or a tame
/// float, so that any conversion would show.
uint8_t patternByte(size_t linear, size_t b) {
  // The cast reduces modulo 256. As 37 is odd, a given byte position repeats only after 256
  // elements; the largest patterned shape has 120.
  return uint8_t(linear * 37 + b * 101 + 11);
}

/// Bytes of the element at \p coords, read through the type's strides.
const char *elemAt(const Tensor &t, llvm::ArrayRef<dim_t> coords) {
  // Strides count elements, so the slot is scaled to bytes only at the end. With rows padded to 4
  // floats, (1, 2) is slot 1 * 4 + 2 = 6, at byte 24.
  size_t slot = 0;
  for (size_t i = 0; i < coords.size(); ++i) {
    slot += size_t(coords[i]) * t.getType().strides()[i];
  }
  return t.getUnsafePtr() + slot * t.getType().getElementSize();
}

/// A tensor of \p ty whose logical element L holds patternByte(L, *); the
/// gaps of a padded type hold 0xEE.
Tensor makePatterned(const Type &ty) {
  Tensor t(ty);
  std::memset(t.getUnsafePtr(), 0xEE, t.getUnpaddedSizeInBytes());
  const size_t es = ty.getElementSize();
  for (size_t l = 0; l < ty.size(); ++l) {
    char *p = const_cast<char *>(elemAt(t, coordsOf(l, ty.dims())));
    for (size_t b = 0; b < es; ++b) {
      p[b] = char(patternByte(l, b));
    }
  }
  return t;
}

/// Checks dest[c] == src[s] with s[shuffle[j]] = c[j], byte for byte.
void expectTransposed(const Type &srcTy, const Tensor &dest,
                      llvm::ArrayRef<unsigned> shuffle) {
  auto srcDims = srcTy.dims();
  std::vector<dim_t> expectDims;
  for (unsigned s : shuffle) {
    expectDims.push_back(srcDims[s]);
  }
  // A failed ASSERT returns from this helper only; the caller goes on with its next permutation.
  // The dimensions come first because the loop below indexes by them.
  ASSERT_EQ(dest.dims(), llvm::ArrayRef<dim_t>(expectDims));
  ASSERT_EQ(dest.getElementType(), srcTy.getElementType());
  const size_t es = srcTy.getElementSize();
  std::vector<dim_t> srcCoords(srcDims.size());
  for (size_t l = 0; l < dest.size(); ++l) {
    auto c = coordsOf(l, dest.dims());
    for (size_t j = 0; j < shuffle.size(); ++j) {
      // With source dims {2, 3, 4} and shuffle {2, 0, 1}, dest (3, 1, 2) comes from source (1, 2,
      // 3), index 23. A permutation overwrites each entry of srcCoords, so nothing is left from
      // the previous element.
      srcCoords[shuffle[j]] = c[j];
    }
    const size_t srcLinear = linearOf(srcCoords, srcDims);
    const char *got = elemAt(dest, c);
    for (size_t b = 0; b < es; ++b) {
      ASSERT_EQ(uint8_t(got[b]), patternByte(srcLinear, b))
          << "element " << l << " byte " << b;
    }
  }
}

struct ShapeCase {
  std::vector<dim_t> dims;
  std::vector<dim_t> alignments; // empty: dense
  const char *why;
};

// The padded cases align rows of 5 or 3 elements to 32 bytes. At 1, 2, 4 or 8 bytes per element no
// such row is a multiple of 32, so each kind in transposableKinds gets a real gap, as the test
// below asserts.
const ShapeCase shapeCases[] = {
    {{}, {}, "no dimensions: the single element"},
    {{5}, {}, "one dimension, recursive path"},
    {{3, 4}, {}, "matrix loop nest"},
    {{3, 5}, {32, 1}, "matrix loop nest with padded rows"},
    {{2, 3, 4}, {}, "three dimensions, recursive path"},
    {{2, 3, 5}, {1, 32, 1}, "three dimensions, padded"},
    {{2, 3, 4, 5}, {}, "four-dimensional loop nest"},
    {{2, 3, 2, 3}, {1, 1, 32, 1}, "four-dimensional loop nest, padded"},
    {{2, 1, 3, 2, 2}, {}, "five dimensions"},
    {{2, 1, 2, 3, 1, 2}, {}, "six dimensions"},
};

const ElemKind transposableKinds[] = {
    ElemKind::FloatTy,   ElemKind::Float16Ty, ElemKind::BFloat16Ty,
    ElemKind::Float64Ty, ElemKind::Int8QTy,   ElemKind::UInt8QTy,
    ElemKind::Int16QTy,  ElemKind::Int32QTy,  ElemKind::UInt8ITy,
    ElemKind::Int32ITy,  ElemKind::Int64ITy,  ElemKind::BoolTy,
    ElemKind::Int64QTy,
};

TEST(Transpose, EveryPermutationMatchesIndexArithmetic) {
  for (const ShapeCase &sc : shapeCases) {
    for (ElemKind kind : transposableKinds) {
      SCOPED_TRACE(std::string(sc.why) + " / " +
                   Type::getElementName(kind).str());
      Type base(kind, sc.dims, 0.5f, 3);
      Type srcTy = Type::newShape(base, sc.dims, sc.alignments);
      ASSERT_EQ(srcTy.isPaddedType(), !sc.alignments.empty());
      Tensor src = makePatterned(srcTy);

      std::vector<unsigned> shuffle(sc.dims.size());
      std::iota(shuffle.begin(), shuffle.end(), 0);
      // iota gives the sorted order, from which next_permutation reaches each order once before
      // returning false: 720 for six dimensions. The body has to come before the test, or the
      // empty shuffle of the dimensionless shape would never run.
      do {
        // A fresh tensor each round, so its type comes from the transpose: dense even for a padded
        // source, with scale and offset carried over.
        Tensor dest;
        genericTranspose(&src, &dest, shuffle);
        expectTransposed(srcTy, dest, shuffle);
        EXPECT_FALSE(dest.getType().isPaddedType());
        if (srcTy.isQuantizedType()) {
          EXPECT_EQ(dest.getType().getScale(), 0.5f);
          EXPECT_EQ(dest.getType().getOffset(), 3);
        }
      } while (std::next_permutation(shuffle.begin(), shuffle.end()));
    }
  }
}

TEST(Transpose, MatrixTransposeOfFloats) {
  Tensor src(ElemKind::FloatTy, {2, 3});
  auto h = src.getHandle<float>();
  for (size_t i = 0; i < 6; ++i) {
    h.raw(i) = float(i);
  }
  // Seven floats in one dimension do not match {3, 2}, so the call must replace this type; the
  // handle is taken only afterwards.
  Tensor dest(ElemKind::FloatTy, {7});
  genericTranspose(&src, &dest, {1, 0});
  ASSERT_EQ(dest.dims(), llvm::ArrayRef<dim_t>({3, 2}));
  auto d = dest.getHandle<float>();
  const float expected[] = {0, 3, 1, 4, 2, 5};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(d.raw(i), expected[i]) << i;
  }
}

TEST(Transpose, ChannelFirstToChannelLastKeepsScaleAndOffset) {
  Tensor src(ElemKind::Int8QTy, {1, 2, 2, 3}, 0.25f, -4);
  auto s = src.getHandle<int8_t>();
  for (size_t i = 0; i < 12; ++i) {
    s.raw(i) = int8_t(i * 3 - 7);
  }
  Tensor dest;
  // Entry j names the source axis that becomes dest axis j, so axis 1 moves to the end. For c = 1,
  // h = 0, w = 2, source index 8 holds 17 and lands at dest index 5.
  genericTranspose(&src, &dest, {0, 2, 3, 1});
  ASSERT_EQ(dest.dims(), llvm::ArrayRef<dim_t>({1, 2, 3, 2}));
  EXPECT_EQ(dest.getType().getScale(), 0.25f);
  EXPECT_EQ(dest.getType().getOffset(), -4);
  auto d = dest.getHandle<int8_t>();
  for (dim_t c = 0; c < 2; ++c) {
    for (dim_t h = 0; h < 2; ++h) {
      for (dim_t w = 0; w < 3; ++w) {
        EXPECT_EQ(d.at({0, h, w, c}), s.at({0, c, h, w}));
      }
    }
  }
}

TEST(Transpose, PaddedDestinationKeepsItsTypeAndZeroedGaps) {
  Tensor src(ElemKind::FloatTy, {3, 2});
  auto s = src.getHandle<float>();
  for (size_t i = 0; i < 6; ++i) {
    s.raw(i) = float(i + 1);
  }
  // (2, 3) with rows of 4 floats: the transposed dims, padded.
  Type padded = Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1});
  ASSERT_TRUE(padded.isPaddedType());
  Tensor dest(padded);
  // A float of 0xFF bytes is NaN, so a gap that the transpose left alone would fail the comparison
  // with 0 below.
  std::memset(dest.getUnsafePtr(), 0xFF, dest.getUnpaddedSizeInBytes());
  char *buf = dest.getUnsafePtr();

  genericTranspose(&src, &dest, {1, 0});
  EXPECT_EQ(dest.getUnsafePtr(), buf);
  EXPECT_EQ(dest.getType(), padded);
  auto d = dest.getHandle<float>();
  // raw() counts slots with the gaps included: three values and one zero per row, 2 * 4 floats in
  // all.
  const float expected[] = {1, 3, 5, 0, 2, 4, 6, 0};
  ASSERT_EQ(dest.getUnpaddedSizeInBytes(), sizeof(expected));
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(d.raw(i), expected[i]) << i;
  }
}

TEST(Transpose, DestinationWithSameLayoutIsNotCleared) {
  // Same element count on both sides: no clearing, the buffer is reused.
  Tensor src(ElemKind::Int32ITy, {2, 2});
  auto s = src.getHandle<int32_t>();
  for (size_t i = 0; i < 4; ++i) {
    s.raw(i) = int32_t(i);
  }
  Tensor dest(ElemKind::Int32ITy, {2, 2});
  char *buf = dest.getUnsafePtr();
  genericTranspose(&src, &dest, {1, 0});
  EXPECT_EQ(dest.getUnsafePtr(), buf);
  auto d = dest.getHandle<int32_t>();
  EXPECT_EQ(d.raw(1), 2);
  EXPECT_EQ(d.raw(2), 1);
}

TEST(Transpose, DestinationOfAnotherKindIsReset) {
  // Dimensions alone do not keep a destination's type: the kinds must agree.
  Tensor src(ElemKind::Int8QTy, {2, 3}, 0.5f, 7);
  auto s = src.getHandle<int8_t>();
  for (size_t i = 0; i < 6; ++i) {
    s.raw(i) = int8_t(i);
  }
  Tensor dest(ElemKind::Int32ITy, {3, 2});
  genericTranspose(&src, &dest, {1, 0});
  EXPECT_EQ(dest.getType(), Type(ElemKind::Int8QTy, {3, 2}, 0.5f, 7));
  EXPECT_EQ(dest.getHandle<int8_t>().at({2, 1}), 5);

  // A quantized destination of the source's kind keeps its own scale.
  Tensor sameKind(ElemKind::Int8QTy, {3, 2}, 0.25f, 0);
  genericTranspose(&src, &sameKind, {1, 0});
  // Stored integers are moved, not rescaled: the 5 from source (1, 2) stays 5 although the scales
  // are 0.5 and 0.25.
  EXPECT_EQ(sameKind.getType().getScale(), 0.25f);
  EXPECT_EQ(sameKind.getHandle<int8_t>().at({2, 1}), 5);
}

TEST(Transpose, ZeroSizedDimensionWritesNothing) {
  Tensor src(ElemKind::FloatTy, {2, 0, 3});
  Tensor dest;
  genericTranspose(&src, &dest, {2, 1, 0});
  EXPECT_EQ(dest.dims(), llvm::ArrayRef<dim_t>({3, 0, 2}));
  EXPECT_EQ(dest.getUnpaddedSizeInBytes(), 0u);
}

TEST(TransposeDeathTest, BrokenCallsAreFatal) {
  Tensor src(ElemKind::FloatTy, {2, 3});
  src.zero();
  Tensor dest;
  // Three ways to be no permutation of two axes: too short, a repeated axis, an axis out of range.
  // Each death statement runs in a child process, so dest stays untouched for the next one.
  EXPECT_DEATH(genericTranspose(&src, &dest, {0}), "permutation");
  EXPECT_DEATH(genericTranspose(&src, &dest, {1, 1}), "permutation");
  EXPECT_DEATH(genericTranspose(&src, &dest, {0, 2}), "permutation");
  EXPECT_DEATH(genericTranspose(&src, &src, {1, 0}), "itself");

  // Fused rows end in their own scale and offset: transposing them would
  // scramble the rows, so it is refused rather than left unwritten.
  Tensor fused(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0);
  EXPECT_DEATH(genericTranspose(&fused, &dest, {1, 0}), "fused");

  Tensor partial;
  // Six floats need 24 bytes, and the tensor is given 8.
  partial.reset(Type(ElemKind::FloatTy, {2, 3}), 8);
  EXPECT_DEATH(genericTranspose(&partial, &dest, {1, 0}), "hold all");
}

// Missing dimensions are appended as trailing 1s up to six, which keeps the element count.
TEST(ShapeUtils, ExpandDimsToMax) {
  struct Case {
    std::vector<dim_t> in, out;
  } cases[] = {
      {{2, 3}, {2, 3, 1, 1, 1, 1}},
      {{}, {1, 1, 1, 1, 1, 1}},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case &c : cases) {
    ShapeVector got = expandDimsToMax(c.in);
    EXPECT_EQ(std::vector<dim_t>(got.begin(), got.end()), c.out);
  }
}

// The axes act as a set: {2, 0, 2} removes the 4 and the 2 and leaves {3}.
TEST(ShapeUtils, ReduceDims) {
  struct Case {
    std::vector<dim_t> dims;
    std::vector<unsigned> axes;
    bool keepDims;
    std::vector<dim_t> out;
    const char *why;
  } cases[] = {
      {{2, 3, 4}, {1}, true, {2, 1, 4}, "kept as 1"},
      {{2, 3, 4}, {1}, false, {2, 4}, "dropped"},
      {{2, 3, 4}, {2, 0, 2}, false, {3}, "order and repeats do not matter"},
      {{2, 3, 4}, {7}, false, {2, 3, 4}, "out-of-range axis ignored"},
      {{2, 3, 4}, {}, true, {2, 3, 4}, "nothing reduced"},
  };
  for (const Case &c : cases) {
    ShapeVector got = reduceDims(c.dims, c.axes, c.keepDims);
    EXPECT_EQ(std::vector<dim_t>(got.begin(), got.end()), c.out) << c.why;
  }
}

TEST(ShapeUtils, InverseTranspose) {
  // Position i goes to entry shuffle[i]: {2, 0, 1} puts 0 at 2, 1 at 0 and 2 at 1, giving {1, 2,
  // 0}. In {1, 1}, which is no permutation, 0 does not occur and 1 is first found at position 0,
  // hence the single {0}.
  struct Case {
    std::vector<unsigned> shuffle, out;
  } cases[] = {
      {{0, 2, 3, 1}, {0, 3, 1, 2}},
      {{1, 1}, {0}},
      {{}, {}},
      {{2, 0, 1}, {1, 2, 0}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(getInverseTranspose(c.shuffle), c.out);
  }
  // Undoing a transpose restores the source.
  Tensor src(ElemKind::Int64ITy, {2, 3, 4});
  auto s = src.getHandle<int64_t>();
  for (size_t i = 0; i < 24; ++i) {
    s.raw(i) = int64_t(i) * 1000003;
  }
  const std::vector<unsigned> shuffle = {2, 0, 1};
  Tensor mid, back;
  genericTranspose(&src, &mid, shuffle);
  genericTranspose(&mid, &back, getInverseTranspose(shuffle));
  ASSERT_EQ(back.dims(), src.dims());
  EXPECT_EQ(std::memcmp(back.getUnsafePtr(), src.getUnsafePtr(), 24 * 8), 0);
}

} // namespace
