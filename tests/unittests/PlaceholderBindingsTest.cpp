/*
 * Checks how tensors are bound to placeholders: by move, by allocation on demand, as views of
 * outside tensors and as copies, and how they are found, compared and released. The fixture gives
 * a test its own module with two placeholders of one 2 x 2 float type, A trainable and B not.
 * Tensors are filled with a single value, so reading one element tells which tensor is bound, and
 * comparing buffer addresses tells a move from a copy.
 */
#include "tarq/Base/TensorPool.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "LogCapture.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

class BindingsTest : public ::testing::Test {
protected:
  // Must stay the first member: members are initialised in declaration order, and the type and
  // both placeholders are made from this module.
  Module M;
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 2});
  Placeholder *A = M.createPlaceholder(ty, "A", true);
  Placeholder *B = M.createPlaceholder(ty, "B", false);

  static Tensor filled(float v) {
    Tensor t(ElemKind::FloatTy, {2, 2});
    for (auto &e : t.getHandle<float>()) {
      e = v;
    }
    return t;
  }
};

TEST_F(BindingsTest, InsertGetAndErase) {
  PlaceholderBindings bindings;
  Tensor t = filled(1);
  // The address is taken before the move. Finding it again in the bound tensor shows that the
  // buffer itself was handed over, not copied.
  char *buf = t.getUnsafePtr();
  bindings.insert(A, std::move(t));
  EXPECT_EQ(t.getUnsafePtr(), nullptr);
  ASSERT_NE(bindings.get(A), nullptr);
  EXPECT_EQ(bindings.get(A)->getUnsafePtr(), buf);
  EXPECT_EQ(bindings.count(B), 0u);
  EXPECT_EQ(bindings.get(B), nullptr);
  EXPECT_EQ(bindings.getPlaceholderByNameSlow("A"), A);
  EXPECT_EQ(bindings.getPlaceholderByNameSlow("a"), nullptr);
  bindings.erase(B); // unbound: nothing happens
  EXPECT_EQ(bindings.size(), 1u);
  bindings.erase(A);
  EXPECT_EQ(bindings.size(), 0u);
}

TEST_F(BindingsTest, AllocateKeepsWhatIsBound) {
  PlaceholderBindings bindings;
  bindings.insert(A, filled(3));
  Tensor *t = bindings.allocate(A);
  EXPECT_EQ(t->getHandle<float>().raw(0), 3.0f);
  // The result counts new tensors only: A is bound already and the second B finds the tensor made
  // for the first, so three entries give 1.
  EXPECT_EQ(bindings.allocate({A, B, B}), 1u);
  EXPECT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings.getFirstUnallocated({A, B}), nullptr);
  // A null result means that nothing in the list lacks a tensor, which holds for an empty list
  // too.
  EXPECT_EQ(bindings.getFirstUnallocated({}), nullptr);
  Placeholder *C = M.createPlaceholder(ty, "C", false);
  EXPECT_EQ(bindings.getFirstUnallocated({A, C}), C);
  // Two bound tensors of 4 floats at 4 bytes each: 2 * 16 = 32. C has no tensor and adds nothing.
  EXPECT_EQ(bindings.getDataSize(), 32u);
}

TEST_F(BindingsTest, CompareMatchesByName) {
  EXPECT_TRUE(PlaceholderBindings::compare(nullptr, nullptr));
  PlaceholderBindings one, two;
  EXPECT_FALSE(PlaceholderBindings::compare(&one, nullptr));
  EXPECT_FALSE(PlaceholderBindings::compare(nullptr, &one));
  EXPECT_TRUE(PlaceholderBindings::compare(&one, &two));

  // Another module's placeholder of the same name matches.
  Module other;
  Placeholder *A2 = other.createPlaceholder(ty, "A", true);
  one.insert(A, filled(1.0f));
  // The values differ by about 0.00001, which the default allowed error accepts and an allowed
  // error of 0 does not.
  two.insert(A2, filled(1.00001f));
  EXPECT_TRUE(PlaceholderBindings::compare(&one, &two));
  EXPECT_FALSE(PlaceholderBindings::compare(&one, &two, 0.0f));
  // A binding present on one side only makes the two unequal, whatever the shared ones hold.
  two.insert(B, filled(0));
  EXPECT_FALSE(PlaceholderBindings::compare(&one, &two));
}

TEST_F(BindingsTest, CopiesAreDeep) {
  PlaceholderBindings src, dst;
  src.insert(A, filled(1));
  src.insert(B, filled(2));
  dst.insert(A, filled(9));
  // Overwrites the 9 already bound to A in the target with 1, and leaves out B.
  src.copyTrainableWeightsTo(dst);
  EXPECT_EQ(dst.get(A)->getHandle<float>().raw(0), 1.0f);
  // Writing to the source after the copy would show through in the target if the two shared a
  // buffer.
  src.get(A)->getHandle<float>().raw(0) = 5;
  EXPECT_EQ(dst.get(A)->getHandle<float>().raw(0), 1.0f);
  EXPECT_EQ(dst.count(B), 0u); // not trainable

  PlaceholderBindings copy = src.clone();
  EXPECT_NE(copy.get(A)->getUnsafePtr(), src.get(A)->getUnsafePtr());
  EXPECT_TRUE(PlaceholderBindings::compare(&copy, &src));

  Module other;
  Placeholder *A2 = other.createPlaceholder(ty, "A", true);
  Placeholder *B2 = other.createPlaceholder(ty, "B", false);
  // The list runs opposite to the order of insertion and holds another module's placeholders, so 5
  // under A2 and 2 under B2 show matching by name, not by position.
  PlaceholderBindings moved = src.clone({B2, A2});
  EXPECT_EQ(moved.get(A2)->getHandle<float>().raw(0), 5.0f);
  EXPECT_EQ(moved.get(B2)->getHandle<float>().raw(0), 2.0f);
}

TEST_F(BindingsTest, ArrayConstructorBindsViews) {
  Tensor t = filled(1);
  // The bindings hold only a view here, so the tensor has to outlive them; writes go through to
  // it.
  PlaceholderBindings bindings({A}, {&t});
  EXPECT_TRUE(bindings.get(A)->isUnowned());
  bindings.get(A)->getHandle<float>().raw(3) = 7;
  EXPECT_EQ(t.getHandle<float>().raw(3), 7.0f);
}

TEST_F(BindingsTest, ZeroFillOnAllocation) {
  TypeRef q = M.uniqueType(ElemKind::Int8QTy, {4}, 0.5f, 3);
  Placeholder *Q = M.createPlaceholder(q, "Q", false);
  Q->setAllocZero(true);
  PlaceholderBindings bindings;
  // With scale 0.5 and offset 3, real zero is stored as 3, since 0.5 * (3 - 3) = 0. Zero filling
  // therefore writes the offset, not zero bytes.
  for (int8_t v : bindings.allocate(Q)->getHandle<int8_t>()) {
    EXPECT_EQ(v, 3);
  }
}

TEST_F(BindingsTest, PooledTensorsGoBackToTheirPool) {
  TensorPool pool;
  {
    PlaceholderBindings bindings;
    auto t = pool.get(ty);
    ASSERT_TRUE(t.has_value());
    bindings.insert(A, std::move(*t));
    // Clearing drops the bound tensor, which sends it back to the pool. The count of 1 after the
    // scope ends shows that destroying the emptied bindings does not return it again.
    bindings.clear();
    EXPECT_EQ(bindings.size(), 0u);
  }
  EXPECT_EQ(pool.getCounters().reclaimCount.load(), 1u);
}

// A second tensor for a bound placeholder, however it holds its buffer, is
// released: the first stays bound, the argument is left empty, a pooled one
// is not given back, and a warning names the placeholder.
TEST_F(BindingsTest, BindingTwiceKeepsTheFirstTensor) {
  enum class Second { Owned, Pooled, View };
  for (Second kind : {Second::Owned, Second::Pooled, Second::View}) {
    SCOPED_TRACE(int(kind));
    TensorPool pool;
    Tensor viewed = filled(3);
    PlaceholderBindings bindings;
    bindings.insert(A, filled(1));
    const char *firstBuffer = bindings.get(A)->getUnsafePtr();
    Tensor second;
    switch (kind) {
    case Second::Owned:
      second = filled(2);
      break;
    case Second::Pooled: {
      auto t = pool.get(ty);
      ASSERT_TRUE(t.has_value());
      second = std::move(*t);
      break;
    }
    case Second::View:
      second = viewed.getUnowned();
      break;
    }
    // Capturing starts after the setup, right before the insert under test.
    LogCapture log;
    bindings.insert(A, std::move(second));
    EXPECT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings.get(A)->getUnsafePtr(), firstBuffer);
    EXPECT_EQ(bindings.get(A)->getHandle<float>().raw(0), 1.0f);
    EXPECT_EQ(second.getUnsafePtr(), nullptr);
    // An emptied tensor reports itself as unowned whichever way it held its buffer before.
    EXPECT_TRUE(second.isUnowned());
    EXPECT_EQ(second.getOwningPool(), nullptr);
    EXPECT_EQ(pool.getCounters().reclaimCount.load(), 0u);
    // Releasing a view must leave the tensor it looked at intact.
    EXPECT_EQ(viewed.getHandle<float>().raw(0), 3.0f);
    bool warned = false;
    for (const auto &m : log.messages()) {
      warned |= m.first == google::GLOG_WARNING &&
                m.second.find("Placeholder 'A' is bound already") !=
                    std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
}

} // namespace
