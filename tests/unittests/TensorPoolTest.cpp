/*
 * Puts a pool that recycles tensors by their exact type through its paces, largely by comparing
 * all seven counters after a step. A get takes a pooled tensor or allocates one on demand, a
 * reclaim puts it back for the next get of that type, and clearing or destroying the pool frees
 * what it holds at that moment, while a tensor that is out stays with its holder. Where counters
 * are not enough, threads stamp the buffers to detect sharing, a fake transfer manager records
 * when tensors die, and death tests pin the misuse of reclaim that must abort.
 */
#include "tarq/Base/TensorPool.h"

#include "gtest/gtest.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tarq;

namespace {

/// The seven counters in their order, for whole comparisons.
std::vector<uint64_t> countersOf(const TensorPool &pool) {
  const TensorPool::Counters &c = pool.getCounters();
  return {
      c.typeCount, c.pooledCount,  c.allocationCount, c.onDemandAllocationCount,
      c.getCount,  c.reclaimCount, c.freeCount};
}

// Indices into the vector that countersOf returns. The order has to match its initializer list, so
// a new counter goes into the same place in both.
enum { Types, Pooled, Allocs, OnDemand, Gets, Reclaims, Frees };

class TensorPoolTest : public ::testing::Test {
protected:
  // The two types differ in kind and in shape, so neither can be served from the stock of the
  // other.
  Type floatTy{ElemKind::FloatTy, {2, 3}};
  Type intTy{ElemKind::Int32ITy, {4}};
};

TEST_F(TensorPoolTest, GetOnEmptyPoolAllocatesAndEntersTheType) {
  TensorPool pool;
  std::optional<Tensor> t = pool.get(&floatTy);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->getType(), floatTy);
  EXPECT_EQ(t->getOwningPool(), &pool);
  EXPECT_FALSE(t->isUnowned());
  EXPECT_NE(t->getUnsafePtr(), nullptr);
  // One type entered, nothing pooled, one allocation that is also the one on demand, and one get.
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 0, 1, 1, 1, 0, 0}));
}

TEST_F(TensorPoolTest, ReservedTensorsAreHandedOutWithoutAllocating) {
  TensorPool pool;
  pool.reserve(&floatTy, 3);
  // Reserving counts as plain allocation: the on-demand and get counters stay at zero.
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 3, 3, 0, 0, 0, 0}));

  std::set<char *> buffers;
  std::vector<Tensor> held;
  for (int i = 0; i < 3; ++i) {
    std::optional<Tensor> t = pool.get(&floatTy);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->getOwningPool(), &pool);
    buffers.insert(t->getUnsafePtr());
    // Holding the tensors keeps their buffers allocated. If each died at the end of its iteration,
    // the allocator could return the same address again and the count of distinct buffers would
    // prove nothing.
    held.push_back(std::move(*t));
  }
  EXPECT_EQ(buffers.size(), 3u);
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 0, 3, 0, 3, 0, 0}));

  std::optional<Tensor> fourth = pool.get(&floatTy);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(buffers.count(fourth->getUnsafePtr()), 0u);
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 0, 4, 1, 4, 0, 0}));
}

TEST_F(TensorPoolTest, ReclaimedTensorsComeBackLastInFirstOut) {
  TensorPool pool;
  Tensor a = std::move(*pool.get(&floatTy));
  Tensor b = std::move(*pool.get(&floatTy));
  // The addresses have to be noted now, because a and b lose their buffers when they are moved
  // into reclaim.
  char *bufA = a.getUnsafePtr();
  char *bufB = b.getUnsafePtr();
  a.getHandle<float>().raw(0) = 42;

  pool.reclaim(std::move(a));
  // The moved-from tensor is left empty and unowned.
  EXPECT_EQ(a.getUnsafePtr(), nullptr);
  EXPECT_TRUE(a.isUnowned());
  EXPECT_EQ(a.getOwningPool(), nullptr);
  pool.reclaim(std::move(b));
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 2, 2, 2, 2, 2, 0}));

  Tensor first = std::move(*pool.get(&floatTy));
  Tensor second = std::move(*pool.get(&floatTy));
  EXPECT_EQ(first.getUnsafePtr(), bufB);
  EXPECT_EQ(second.getUnsafePtr(), bufA);
  // Reclaiming does not wipe a buffer: the 42 written through a is still there, so a caller of get
  // must not count on zeroed contents.
  EXPECT_EQ(second.getHandle<float>().raw(0), 42);
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 0, 2, 2, 4, 2, 0}));
}

TEST_F(TensorPoolTest, TheExactTypeIsTheKey) {
  struct Case {
    Type pooled, asked;
    bool shared;
    const char *why;
  } cases[] = {
      {Type(ElemKind::Int8QTy, {4}, 0.5f, 1),
       Type(ElemKind::Int8QTy, {4}, 0.25f, 1), false, "scale differs"},
      {Type(ElemKind::Int8QTy, {4}, 0.5f, 1),
       Type(ElemKind::Int8QTy, {4}, 0.5f, 2), false, "offset differs"},
      {Type(ElemKind::FloatTy, {2, 3}),
       Type::newShape(Type(ElemKind::FloatTy, {1}), {2, 3}, {16, 1}), false,
       "strides differ"},
      {Type(ElemKind::FloatTy, {2, 3}), Type(ElemKind::FloatTy, {3, 2}), false,
       "dimensions differ"},
      {Type(ElemKind::FloatTy, {4}), Type(ElemKind::Int32ITy, {4}), false,
       "element kinds differ"},
      {Type(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0),
       Type(ElemKind::UInt8FusedQTy, {2, 12}, 2.0f, 5), true,
       "fused rows carry their own scale and offset"},
      {Type(ElemKind::Int8QTy, {4}, 0.5f, 1),
       Type(ElemKind::Int8QTy, {4}, 0.5f, 1), true, "equal types"},
  };
  // Each row stocks one tensor of one type and asks for another type. If the keys match, the
  // stocked tensor is used: 1 type, 0 on demand, 0 pooled. If they differ, the asked type is
  // entered as a second one, a tensor is allocated for it and the stocked one stays behind: 2, 1
  // and 1.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TensorPool pool;
    pool.reserve(&c.pooled, 1);
    std::optional<Tensor> t = pool.get(&c.asked);
    ASSERT_TRUE(t.has_value());
    const auto counters = countersOf(pool);
    EXPECT_EQ(counters[Types], c.shared ? 1u : 2u);
    EXPECT_EQ(counters[OnDemand], c.shared ? 0u : 1u);
    EXPECT_EQ(counters[Pooled], c.shared ? 0u : 1u);
  }
}

TEST_F(TensorPoolTest, ClearFreesPooledTensorsAndKeepsTypes) {
  TensorPool pool;
  pool.reserve(&floatTy, 2);
  pool.reserve(&intTy, 3);
  pool.clear();
  // The 2 + 3 reserved tensors show up as five allocations and five frees, while both type entries
  // survive the clear.
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{2, 0, 5, 0, 0, 0, 5}));

  std::optional<Tensor> t = pool.get(&intTy);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{2, 0, 6, 1, 1, 0, 5}));
  pool.reclaim(std::move(*t)); // the type is still known
  EXPECT_EQ(pool.getCounters().pooledCount, 1u);
}

TEST_F(TensorPoolTest, NoAllocOnMissNeverAllocates) {
  TensorPool pool(/*noAllocOnMiss=*/true);
  EXPECT_FALSE(pool.get(&floatTy).has_value());
  // A miss still counts as a get, but it does not enter the type.
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{0, 0, 0, 0, 1, 0, 0}));

  pool.reserve(&floatTy, 1);
  std::optional<Tensor> t = pool.get(&floatTy);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(pool.get(&floatTy).has_value()); // known type, none left
  // Three gets in all, of which two missed; the single allocation is the reserved one.
  EXPECT_EQ(countersOf(pool), (std::vector<uint64_t>{1, 0, 1, 0, 3, 0, 0}));
}

TEST_F(TensorPoolTest, PartialTensorIsReclaimedWhole) {
  TensorPool pool;
  Tensor t = std::move(*pool.get(&floatTy));
  t.reset(floatTy, 8); // holds two of its six floats
  pool.reclaim(std::move(t));
  Tensor again = std::move(*pool.get(&floatTy));
  // The partial size of 8 bytes must not stick to the recycled tensor: it comes back with all 24
  // bytes and six floats.
  EXPECT_EQ(again.getUnpaddedSizeInBytes(), floatTy.getSizeInBytes());
  EXPECT_EQ(again.getRealNumElements(), 6u);
}

TEST_F(TensorPoolTest, ManyThreadsNeverShareATensor) {
  constexpr int numThreads = 8;
  constexpr int iterations = 2000;
  TensorPool pool;
  // Five tensors are stocked for eight threads, so reuse and allocation on demand can happen side
  // by side.
  pool.reserve(&floatTy, 3);
  pool.reserve(&intTy, 2);

  std::mutex inUseLock;
  std::set<const char *> inUse;
  std::atomic<int> failures{0};

  auto worker = [&](int id) {
    for (int i = 0; i < iterations; ++i) {
      // Each thread alternates between the types, and threads with odd and even ids start on
      // opposite ones, so both types are in demand throughout.
      const Type *ty = (i + id) % 2 ? &floatTy : &intTy;
      std::optional<Tensor> t = pool.get(ty);
      if (!t || t->getOwningPool() != &pool || t->getType() != *ty) {
        failures++;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(inUseLock);
        if (!inUse.insert(t->getUnsafePtr()).second) {
          failures++;
        }
      }
      // Another holder of the same buffer would overwrite the mark.
      const int mark = id * iterations + i;
      // The mark is unique over all threads and rounds: id 1 in round 5 writes 2005, and the
      // largest is 7 * 2000 + 1999 = 15999. Copying raw bytes works for either type, as both
      // buffers are larger than an int.
      std::memcpy(t->getUnsafePtr(), &mark, sizeof(mark));
      std::this_thread::yield();
      int seen;
      std::memcpy(&seen, t->getUnsafePtr(), sizeof(seen));
      if (seen != mark) {
        failures++;
      }
      {
        // The address must leave the set before the reclaim. Afterwards another thread may get the
        // same buffer at once, and its insert would be counted as a false failure; the moved-from
        // tensor would also no longer know its address.
        std::lock_guard<std::mutex> lock(inUseLock);
        inUse.erase(t->getUnsafePtr());
      }
      pool.reclaim(std::move(*t));
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < numThreads; ++id) {
    threads.emplace_back(worker, id);
  }
  for (std::thread &th : threads) {
    th.join();
  }

  EXPECT_EQ(failures, 0);
  const auto counters = countersOf(pool);
  const uint64_t total = uint64_t(numThreads) * iterations;
  EXPECT_EQ(counters[Gets], total);
  EXPECT_EQ(counters[Reclaims], total);
  EXPECT_EQ(counters[Types], 2u);
  EXPECT_EQ(counters[Allocs], 5u + counters[OnDemand]);
  // Every tensor made is back in the pool, each one once.
  EXPECT_EQ(counters[Pooled], counters[Allocs]);
  // Drain each type until a get has to allocate.
  std::set<const char *> buffers;
  std::vector<Tensor> drained;
  for (const Type *ty : {&floatTy, &intTy}) {
    for (;;) {
      // This pool allocates when it runs dry, so get never reports that it is empty. A rise of the
      // on-demand count is the only sign, and the tensor that caused it is dropped, not added to
      // drained.
      const uint64_t onDemand = pool.getCounters().onDemandAllocationCount;
      std::optional<Tensor> t = pool.get(ty);
      ASSERT_TRUE(t.has_value());
      if (pool.getCounters().onDemandAllocationCount != onDemand) {
        break;
      }
      buffers.insert(t->getUnsafePtr());
      drained.push_back(std::move(*t));
    }
  }
  EXPECT_EQ(drained.size(), counters[Pooled]);
  // A tensor pooled twice would be drained twice with one address, leaving fewer buffers than
  // tensors.
  EXPECT_EQ(buffers.size(), drained.size());
}

/// Sees tensors die: a tensor marked as resident on it hands its location
/// back when it is destroyed, right after it frees its buffer. Nothing is
/// ever transferred.
class DeathObserver final : public DeviceTensorTransferManager {
public:
  void transferToDevice(Tensor &, void *, TransferResultCB resultCB) override {
    resultCB(Error::success());
  }
  void transferFromDevice(Tensor &, bool, TransferResultCB resultCB) override {
    resultCB(Error::success());
  }
  bool releaseDeviceTensor(void *location) override {
    died.push_back(location);
    return true;
  }

  // Locations in order of death, repeats included, so a double release would show as an extra
  // entry.
  std::vector<void *> died;
};

TEST_F(TensorPoolTest, DestroyingThePoolFreesItsTensors) {
  struct Case {
    const char *why;
    // Takes the owning pointer by reference, so that one case can destroy the pool and the other
    // only empty it.
    std::function<void(std::unique_ptr<TensorPool> &)> end;
  } cases[] = {
      {"the pool is destroyed", [](auto &pool) { pool.reset(); }},
      {"the pool is cleared", [](auto &pool) { pool->clear(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Declared ahead of the pool and the tensors, so it is destroyed after them and can still
    // record those that die at the end of the iteration.
    DeathObserver observer;
    // One distinct location per tensor, so that each death is told apart.
    int marks[6];
    auto pool = std::make_unique<TensorPool>();
    pool->reserve(&floatTy, 4);
    pool->reserve(&intTy, 2);
    std::vector<Tensor> all;
    for (const Type *ty :
         {&floatTy, &floatTy, &floatTy, &floatTy, &intTy, &intTy}) {
      all.push_back(std::move(*pool->get(ty)));
    }
    // All six gets were met from the 4 + 2 reserved tensors, so no further tensor exists that
    // could die unseen.
    ASSERT_EQ(pool->getCounters().onDemandAllocationCount, 0u);
    for (size_t i = 0; i < all.size(); ++i) {
      all[i].moveToDevice(&observer, &marks[i]);
    }
    for (Tensor &t : all) {
      pool->reclaim(std::move(t));
    }
    // The last int tensor reclaimed, marks[5], comes back out and is held.
    std::set<void *> pooled;
    for (int i = 0; i < 5; ++i) {
      pooled.insert(&marks[i]);
    }
    {
      // The block ends the life of this tensor after its pool has been ended, which makes its
      // death a separate, sixth event.
      Tensor out = std::move(*pool->get(&intTy));
      ASSERT_EQ(out.getResidency()->location, &marks[5]);
      out.getHandle<int32_t>().raw(3) = 77;
      ASSERT_TRUE(observer.died.empty());

      c.end(pool);
      // Every pooled tensor died, once; the one handed out lives on.
      EXPECT_EQ(observer.died.size(), pooled.size());
      EXPECT_EQ(std::set<void *>(observer.died.begin(), observer.died.end()),
                pooled);
      EXPECT_EQ(out.getHandle<int32_t>().raw(3), 77);
    }
    EXPECT_EQ(observer.died.size(), pooled.size() + 1);
    EXPECT_EQ(observer.died.back(), &marks[5]);
  }
}

TEST(TensorPoolDeathTest, ReclaimOutsideTheContractIsFatal) {
  Type ty(ElemKind::FloatTy, {2});
  Type other(ElemKind::FloatTy, {3});
  TensorPool pool, otherPool;
  // The statement of a death test runs in a child process, so these reclaims leave both pools of
  // the test itself unchanged.
  EXPECT_DEATH(pool.reclaim(Tensor(ty)), "pool that made it");
  EXPECT_DEATH(pool.reclaim(std::move(*otherPool.get(&ty))),
               "pool that made it");
  pool.reserve(&ty, 1);
  // This tensor names the pool as its owner and so passes the ownership check; it is refused
  // because only the two-element type was ever entered.
  EXPECT_DEATH(pool.reclaim(Tensor(&other, &pool)), "never handed out");
}

} // namespace
