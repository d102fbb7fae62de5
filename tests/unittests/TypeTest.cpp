/*
 * Checks what element kinds and tensor types report about themselves: names, sizes and predicates
 * for each kind, the strides and byte counts a shape leads to, equality against hashing, and the
 * shapes that are refused. Shapes that cannot be a type are tried on two paths: checkTypeShape
 * hands back an error value, while the Type constructor ends the process. The tests share no
 * state, so their order does not matter.
 */
#include "tarq/Base/Type.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace tarq;

namespace {

TEST(ElemKind, NamesSizesAndPredicates) {
  struct {
    ElemKind kind;
    const char *name;
    unsigned size;
    bool quantized, fused, isFloat;
  } table[] = {
      {ElemKind::FloatTy, "float", 4, false, false, true},
      {ElemKind::Float16Ty, "float16", 2, false, false, true},
      {ElemKind::BFloat16Ty, "bfloat16", 2, false, false, true},
      {ElemKind::Float64Ty, "float64", 8, false, false, true},
      {ElemKind::Int8QTy, "i8", 1, true, false, false},
      {ElemKind::UInt8QTy, "ui8", 1, true, false, false},
      {ElemKind::Int16QTy, "i16", 2, true, false, false},
      {ElemKind::Int32QTy, "i32", 4, true, false, false},
      {ElemKind::UInt8ITy, "uindex8", 1, false, false, false},
      {ElemKind::Int32ITy, "index32", 4, false, false, false},
      {ElemKind::Int64ITy, "index64", 8, false, false, false},
      {ElemKind::UInt8FusedQTy, "ui8fused", 1, true, true, false},
      {ElemKind::UInt8FusedFP16QTy, "ui8fusedfp16", 1, true, true, false},
      {ElemKind::UInt4FusedFP16QTy, "ui4fusedfp16", 1, true, true, false},
      {ElemKind::UInt4FusedQTy, "ui4fused", 1, true, true, false},
      {ElemKind::BoolTy, "bool", 1, false, false, false},
      {ElemKind::Int64QTy, "i64", 8, true, false, false},
  };
  // The loop below indexes the table by kind number, so a size mismatch has to stop the test here;
  // EXPECT_EQ would carry on and could read past the end. A new kind needs a row at the index
  // equal to its value.
  ASSERT_EQ(sizeof(table) / sizeof(table[0]), numElemKinds);
  unsigned quantizedMask = 0;
  for (unsigned i = 0; i < numElemKinds; ++i) {
    const auto &row = table[i];
    EXPECT_EQ(unsigned(row.kind), i);
    EXPECT_EQ(Type::getElementName(row.kind), row.name);
    EXPECT_EQ(Type::getElementSize(row.kind), row.size) << row.name;
    EXPECT_EQ(isQuantizedElemKind(row.kind), row.quantized) << row.name;
    EXPECT_EQ(isFusedQuantizedElemKind(row.kind), row.fused) << row.name;
    EXPECT_EQ(isFPType(row.kind), row.isFloat) << row.name;
    quantizedMask |= unsigned(row.quantized) << i;
  }
  // Bits 4 to 7, 11 to 14 and 16 are set: i8 to i32, the four fused kinds and i64. This pins the
  // numbers of the quantized kinds along with the predicate.
  EXPECT_EQ(quantizedMask, 0x178F0u);
}

TEST(ElemKindDeathTest, SizeOfAnUnknownKindIsFatal) {
  // Kinds are numbered 0 to 16, so 17 is the first value past them.
  EXPECT_DEATH(Type::getElementSize(ElemKind(17)), "Invalid type: 17");
}

TEST(Type, DenseTypeLayout) {
  Type t(ElemKind::FloatTy, {2, 3});
  EXPECT_EQ(t.dims(), llvm::ArrayRef<dim_t>({2, 3}));
  // Strides count elements, not bytes: one step in dimension 0 skips a row of 3 floats.
  EXPECT_EQ(t.strides(), llvm::ArrayRef<dim_t>({3, 1}));
  EXPECT_EQ(t.getNumDims(), 2u);
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.getSizeInBytes(), 24u);
  EXPECT_FALSE(t.isPaddedType());
  // The slots past the rank must hold zero, not leftovers.
  for (unsigned i = 2; i < maxTensorDimensions; ++i) {
    EXPECT_EQ(t.sizes_[i], 0u);
    EXPECT_EQ(t.strides_[i], 0u);
  }
  EXPECT_EQ(t.getScale(), 0.0f);
  EXPECT_EQ(t.getOffset(), 0);

  Type t3(ElemKind::FloatTy, {2, 3, 4});
  EXPECT_EQ(t3.strides(), llvm::ArrayRef<dim_t>({12, 4, 1}));
}

// Without dimensions the count is the empty product, 1, so a float takes 4 bytes; a zero dimension
// brings both numbers to 0.
TEST(Type, SizesOfSpecialShapes) {
  struct {
    Type type;
    size_t count, bytes;
  } cases[] = {
      {Type(ElemKind::FloatTy, {}), 1, 4},
      {Type(ElemKind::Int8QTy, {0, 5}, 0.5f, 3), 0, 0},
      {Type(ElemKind::Int64ITy, {4}), 4, 32},
      {Type(ElemKind::BoolTy, {4}), 4, 4},
      {Type(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 0), 32, 32},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.type.size(), c.count);
    EXPECT_EQ(c.type.getSizeInBytes(), c.bytes);
  }
  Type empty(ElemKind::Int8QTy, {0, 5}, 0.5f, 3);
  EXPECT_EQ(empty.getScale(), 0.5f);
  EXPECT_EQ(empty.getOffset(), 3);

  Type def;
  EXPECT_EQ(def.getElementType(), ElemKind::Int64ITy);
  EXPECT_EQ(def.getNumDims(), 0u);
}

TEST(Type, AlignedStridesMakeAPaddedType) {
  Type base(ElemKind::FloatTy, {2, 3});
  // Alignments are in bytes, one per dimension. A row of 3 floats takes 12 bytes and is rounded up
  // to 32, which is 8 elements; two rows take 2 * 8 * 4 = 64 bytes, while size() still counts the
  // 6 real elements.
  Type padded = Type::newShape(base, {2, 3}, {32, 1});
  EXPECT_EQ(padded.strides(), llvm::ArrayRef<dim_t>({8, 1}));
  EXPECT_EQ(padded.getSizeInBytes(), 64u);
  EXPECT_EQ(padded.size(), 6u);
  EXPECT_TRUE(padded.isPaddedType());
  EXPECT_NE(padded, base);

  // newShape keeps scale and offset for quantized kinds only.
  Type q(ElemKind::Int8QTy, {4}, 0.25f, -3);
  Type q2 = Type::newShape(q, {2, 2});
  EXPECT_EQ(q2.getScale(), 0.25f);
  EXPECT_EQ(q2.getOffset(), -3);
  Type f(ElemKind::FloatTy, {4}, 0.25f, -3);
  Type f2 = Type::newShape(f, {2, 2});
  EXPECT_EQ(f2.getScale(), 0.0f);
  EXPECT_EQ(f2.getOffset(), 0);
}

TEST(Type, Equality) {
  struct {
    const char *why;
    Type a, b;
    bool equal;
  } cases[] = {
      {"i8 differing in offset", Type(ElemKind::Int8QTy, {2}, 1.0f, 1),
       Type(ElemKind::Int8QTy, {2}, 1.0f, 2), false},
      {"i8 differing in scale", Type(ElemKind::Int8QTy, {2}, 1.0f, 1),
       Type(ElemKind::Int8QTy, {2}, 2.0f, 1), false},
      {"fused differing in scale and offset",
       Type(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 1),
       Type(ElemKind::UInt8FusedQTy, {2, 16}, 3.0f, 7), true},
      {"float differing in scale", Type(ElemKind::FloatTy, {2}, 1.0f, 0),
       Type(ElemKind::FloatTy, {2}, 5.0f, 0), true},
      {"different kinds", Type(ElemKind::Int32ITy, {2}),
       Type(ElemKind::Int32QTy, {2}, 1.0f, 0), false},
      {"different ranks", Type(ElemKind::FloatTy, {2}),
       Type(ElemKind::FloatTy, {2, 1}), false},
      {"different strides", Type(ElemKind::FloatTy, {2, 3}),
       Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {32, 1}), false},
      {"signed zero scales", Type(ElemKind::Int8QTy, {2}, 0.0f, 0),
       Type(ElemKind::Int8QTy, {2}, -0.0f, 0), true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.a.isEqual(c.b), c.equal) << c.why;
    if (c.equal) {
      // Equal types must hash alike.
      EXPECT_EQ(c.a.equals_hash(), c.b.equals_hash()) << c.why;
    }
  }
  // NaN is unequal to itself, so such a type differs even from its own copy.
  Type nan(ElemKind::Int8QTy, {2}, std::numeric_limits<float>::quiet_NaN(), 0);
  Type nanCopy = nan;
  EXPECT_FALSE(nan.isEqual(nanCopy));
}

TEST(Type, HashSpreadsDistinctTypes) {
  std::unordered_set<size_t> hashes;
  for (dim_t a = 1; a <= 10; ++a) {
    for (dim_t b = 1; b <= 10; ++b) {
      hashes.insert(Type(ElemKind::FloatTy, {a, b}).equals_hash());
      hashes.insert(Type(ElemKind::Int8QTy, {a, b}, 0.5f, int32_t(a)).equals_hash());
    }
  }
  // 100 shapes in two kinds give 200 types, so at most 9 may be lost to collisions.
  EXPECT_GT(hashes.size(), 190u);
}

TEST(Type, SixtyFourBitSizes) {
  // 4G x 2 float elements: a 32-bit count or byte size would wrap.
  Type big(ElemKind::FloatTy, {2, 0xFFFFFFFFu});
  EXPECT_EQ(big.size(), size_t(2) * 0xFFFFFFFFu);
  EXPECT_EQ(big.getSizeInBytes(), size_t(8) * 0xFFFFFFFFu);
}

// 70000 * 70000 is 4900000000, more than the 4294967295 a 32-bit stride can hold. The same inner
// dimensions stay refused behind a zero dimension, although that type would have no elements.
TEST(Type, CheckTypeShapeRejectsWhatCannotBeAType) {
  struct {
    const char *why;
    ElemKind kind;
    std::vector<dim_t> dims;
    std::vector<dim_t> alignments;
    bool ok;
  } cases[] = {
      {"six dimensions", ElemKind::FloatTy, {1, 2, 3, 4, 5, 6}, {}, true},
      {"seven dimensions", ElemKind::FloatTy, {1, 1, 1, 1, 1, 1, 1}, {}, false},
      {"stride wraps 32 bits", ElemKind::FloatTy, {2, 70000, 70000}, {}, false},
      {"largest dimension", ElemKind::Int8QTy, {0xFFFFFFFFu}, {}, true},
      {"byte size wraps 64 bits", ElemKind::Int64ITy,
       {0xFFFFFFFFu, 0xFFFFFFFFu}, {}, false},
      {"alignment not a multiple of the element size", ElemKind::FloatTy,
       {2, 3}, {6, 1}, false},
      {"zero dimension", ElemKind::FloatTy, {0, 70000, 70000}, {}, false},
  };
  for (const auto &c : cases) {
    Error err = checkTypeShape(c.kind, c.dims, c.alignments);
    EXPECT_EQ(!err, c.ok) << c.why;
    if (err) {
      auto value = detail::takeErrorValue(std::move(err));
      EXPECT_EQ(value->getErrorCode(),
                ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
      // A search limited to position 0 makes this a prefix test.
      EXPECT_EQ(value->getMessage().rfind("Unsupported tensor shape <", 0), 0u);
    }
  }
}

TEST(TypeDeathTest, ConstructorsRefuseWhatCannotBeAType) {
  EXPECT_DEATH(Type(ElemKind::FloatTy, {1, 1, 1, 1, 1, 1, 1}),
               "at most 6 dimensions");
  EXPECT_DEATH(Type(ElemKind::FloatTy, {2, 70000, 70000}),
               "does not fit 32 bits");
}

} // namespace
