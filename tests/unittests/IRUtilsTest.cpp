/*
 * Checks how a view is traced back to the value it looks into and how far into that value it
 * starts. The fixture's helpers build types and views in one function, and the tests query the
 * result. The origin is the first value up the chain that is not a view; the allocation origin is
 * that same value, but only when it is an activation allocation. Offsets are summed over the whole
 * chain, in bytes or in elements of the origin.
 */
#include "tarq/IR/IR.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/IRUtils.h"
#include "tarq/IR/Instrs.h"

#include "gtest/gtest.h"

#include <functional>
#include <vector>

using namespace tarq;

namespace {

class IRUtils : public ::testing::Test {
public:
  Module M;
  Function *G = M.createFunction("main");
  IRFunction F{G};
  IRBuilder B{&F};

  TypeRef ty(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
    return M.uniqueType(kind, dims);
  }
  /// \p dims with rows of \p rowStride elements.
  TypeRef padded(llvm::ArrayRef<dim_t> dims, dim_t rowStride) {
    // Strides count elements, outermost dimension first, so `dims` must have two entries. With {4,
    // 8} and 16, each row is 8 elements followed by 8 of padding.
    return M.uniqueTypeWithNewStrides(ty(ElemKind::FloatTy, dims), dims,
                                      {rowStride, 1});
  }
  // `offsets` has one entry per dimension of `src`, not of `T`: a one-dimensional view into a 4 x
  // 8 source still takes two.
  TensorViewInst *view(Value *src, TypeRef T,
                       std::vector<unsigned> offsets) {
    return B.createTensorViewInst("view", src, T, std::move(offsets));
  }
};

TEST_F(IRUtils, ValuesThatAreNoViewsAreTheirOwnOrigin) {
  WeightVar *w = B.createWeightVar(ty(ElemKind::FloatTy, {4}), "w");
  AllocActivationInst *act =
      B.createAllocActivationInst("act", ElemKind::FloatTy, {4});
  ReluInst *relu = B.createReluInst("relu", act, w);
  for (Value *V : {static_cast<Value *>(w), static_cast<Value *>(act),
                   static_cast<Value *>(relu)}) {
    SCOPED_TRACE(V->getName().str());
    EXPECT_FALSE(isTensorView(V));
    EXPECT_EQ(getOrigin(V), V);
    EXPECT_EQ(getOrigin(static_cast<const Value *>(V)), V);
    EXPECT_EQ(getOriginOffset(V), 0u);
    // The relu is its own origin like the others, yet only the allocation has an allocation
    // origin.
    EXPECT_EQ(getAllocationOrigin(V), V == act ? act : nullptr);
  }
  EXPECT_EQ(getOrigin(static_cast<Value *>(nullptr)), nullptr);
  EXPECT_EQ(getOriginOffset(nullptr), 0u);
}

TEST_F(IRUtils, AViewOfAWeightHasNoAllocation) {
  WeightVar *w = B.createWeightVar(ty(ElemKind::FloatTy, {4, 8}), "w");
  TensorViewInst *v = view(w, ty(ElemKind::FloatTy, {8}), {1, 0});
  EXPECT_TRUE(isTensorView(v));
  EXPECT_EQ(getOrigin(v), w);
  EXPECT_EQ(getAllocationOrigin(v), nullptr);
  // Row 1 starts after 8 floats of 4 bytes.
  EXPECT_EQ(calculateTensorViewOffset(v), 32u);
}

/// A chain of views over an origin; the offsets of the last one.
struct ChainCase {
  const char *what;
  // Stores the origin through the reference and returns the last view of the chain.
  std::function<TensorViewInst *(IRUtils &, AllocActivationInst *&)> make;
  // `elements` is `bytes` divided by the element size of the origin, whatever the views' types
  // are.
  uint64_t bytes, elements;
};

// Offsets count elements of each view's source, strides included, in bytes
// of that source's elements.
TEST_F(IRUtils, OffsetsAddUpAlongChainsOfViews) {
  const ChainCase cases[] = {
      {"one view",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", ElemKind::FloatTy, {4, 8});
         return t.view(act, t.ty(ElemKind::FloatTy, {1, 4}), {1, 2});
       },
       40, 10},
      {"a view of a view",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", ElemKind::FloatTy, {4, 8});
         TensorViewInst *rows =
             t.view(act, t.ty(ElemKind::FloatTy, {3, 8}), {1, 0});
         return t.view(rows, t.ty(ElemKind::FloatTy, {2, 8}), {1, 0});
       },
       64, 16},
      {"narrower elements count the source's element size",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", ElemKind::FloatTy, {4, 8});
         // The 4 counts floats of the source, hence 16 bytes, although the view's own elements are
         // one byte wide.
         return t.view(act, t.ty(ElemKind::Int8QTy, {4}), {0, 4});
       },
       16, 4},
      {"a view of bytes of a view of floats",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", ElemKind::FloatTy, {4, 8});
         TensorViewInst *bytes =
             t.view(act, t.ty(ElemKind::Int8QTy, {16}), {1, 4});
         // The first view starts at (8 + 4) x 4 = 48 bytes. This one adds 8 one-byte elements,
         // giving 56 bytes or 14 floats.
         return t.view(bytes, t.ty(ElemKind::FloatTy, {2}), {8});
       },
       56, 14},
      {"wider elements of half-precision rows",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", ElemKind::Float16Ty, {4, 8});
         // 2 x 8 + 4 = 20 elements of two bytes make 40 bytes.
         return t.view(act, t.ty(ElemKind::FloatTy, {2}), {2, 4});
       },
       40, 20},
      {"padded rows",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", t.padded({4, 8}, 16));
         // 16 + 2 = 18 floats; densely packed rows would give 10.
         return t.view(act, t.ty(ElemKind::FloatTy, {4}), {1, 2});
       },
       72, 18},
      {"a view of a view of padded rows",
       [](IRUtils &t, AllocActivationInst *&act) {
         act = t.B.createAllocActivationInst("a", t.padded({4, 8}, 16));
         TensorViewInst *rows = t.view(act, t.padded({3, 8}, 16), {1, 0});
         // Each step uses its source's stride: 16 for the first view, 16 + 2 for this one, 34
         // floats together.
         return t.view(rows, t.padded({2, 4}, 16), {1, 2});
       },
       136, 34},
  };
  for (const ChainCase &c : cases) {
    SCOPED_TRACE(c.what);
    AllocActivationInst *act = nullptr;
    TensorViewInst *last = c.make(*this, act);
    EXPECT_EQ(getOrigin(last), act);
    EXPECT_EQ(getAllocationOrigin(last), act);
    EXPECT_EQ(calculateTensorViewOffset(last), c.bytes);
    EXPECT_EQ(getOriginOffset(last), c.elements);
  }
  EXPECT_TRUE(F.verify());
}

} // namespace
