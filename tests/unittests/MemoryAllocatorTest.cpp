#include "tarq/Backend/MemoryAllocator.h"

#include "gtest/gtest.h"

#include <random>

using namespace tarq;

namespace {

/// Distinct handles for the tests.
const void *h(uintptr_t i) { return reinterpret_cast<const void *>(i * 16); }

constexpr uint64_t npos = MemoryAllocator::npos;

TEST(MemoryAllocator, ZeroBytesStillTakeAnAlignedSlot) {
  MemoryAllocator mem("mem", 0, 64);
  EXPECT_EQ(mem.allocate(0, h(1)), 0u);
  EXPECT_EQ(mem.getSize(h(1)), 0u);
  EXPECT_EQ(mem.allocate(100, h(2)), 64u);
  EXPECT_EQ(mem.getMaxMemoryUsage(), 64u + 128u);
  EXPECT_EQ(mem.getLiveSize(), 192u);
}

TEST(MemoryAllocator, FirstFitReusesHolesThatFit) {
  MemoryAllocator mem("mem", 0, 64);
  EXPECT_EQ(mem.allocate(64, h(1)), 0u);
  EXPECT_EQ(mem.allocate(64, h(2)), 64u);
  EXPECT_EQ(mem.allocate(64, h(3)), 128u);
  mem.deallocate(h(1));
  EXPECT_FALSE(mem.hasAddress(h(1)));
  EXPECT_FALSE(mem.hasHandle(0));
  // Too big for the 64-byte hole: after the last block.
  EXPECT_EQ(mem.allocate(100, h(4)), 192u);
  EXPECT_EQ(mem.allocate(10, h(5)), 0u);
  EXPECT_EQ(mem.getHandle(0), h(5));
  EXPECT_EQ(mem.getAddress(h(4)), 192u);
}

TEST(MemoryAllocator, PoolLimitRefusesWithoutChange) {
  MemoryAllocator mem("mem", 256, 64);
  for (uintptr_t i = 1; i <= 4; i++) {
    EXPECT_EQ(mem.allocate(64, h(i)), (i - 1) * 64);
  }
  EXPECT_EQ(mem.allocate(1, h(5)), npos);
  EXPECT_FALSE(mem.hasAddress(h(5)));
  EXPECT_EQ(mem.getLiveSize(), 256u);
}

TEST(MemoryAllocator, EfficiencyIsPeakOverHighWater) {
  MemoryAllocator mem("mem", 0, 64);
  EXPECT_EQ(mem.getAllocationEfficiency(), 0.0f);
  mem.allocate(64, h(1));
  EXPECT_EQ(mem.getAllocationEfficiency(), 1.0f);
  mem.allocate(64, h(2));
  mem.deallocate(h(1));
  mem.allocate(128, h(3)); // goes after h(2): the hole is too small
  EXPECT_FLOAT_EQ(mem.getAllocationEfficiency(), 192.0f / 256.0f);
}

TEST(MemoryAllocator, EvictionSparesPinnedBlocks) {
  MemoryAllocator mem("mem", 256, 64);
  for (uintptr_t i = 1; i <= 4; i++) {
    mem.allocate(64, h(i));
  }
  std::vector<const void *> evicted;
  // 128 bytes: h(1) is pinned, so h(2) and h(3) go, in address order.
  EXPECT_EQ(mem.allocate(128, h(9), {h(1)}, evicted), 64u);
  EXPECT_EQ(evicted, (std::vector<const void *>{h(2), h(3)}));
  EXPECT_TRUE(mem.hasAddress(h(1)));
  EXPECT_TRUE(mem.hasAddress(h(4)));

  // Nothing fits when everything is pinned.
  evicted.clear();
  EXPECT_EQ(mem.allocate(64, h(10), {h(1), h(9), h(4)}, evicted), npos);
  EXPECT_TRUE(evicted.empty());
}

std::vector<Allocation> events(std::initializer_list<std::pair<int, int>> list) {
  // (handle, size): a positive size allocates, -1 frees.
  std::vector<Allocation> out;
  for (auto [handle, size] : list) {
    out.emplace_back(h(handle), size >= 0, size >= 0 ? size : 0);
  }
  return out;
}

TEST(MemoryAllocatorPlan, PacksByLiveSize) {
  MemoryAllocator mem("Activations", 0, 64);
  auto list = events({{1, 100}, {2, 100}, {1, -1}, {3, 100}, {2, -1}, {3, -1}});
  ASSERT_TRUE(mem.verifyAllocations(list));
  EXPECT_EQ(mem.allocateAll(list, true), 256u);
  EXPECT_EQ(mem.getAddress(h(2)), 0u);
  EXPECT_EQ(mem.getAddress(h(1)), 128u);
  EXPECT_EQ(mem.getAddress(h(3)), 128u);
  EXPECT_EQ(mem.getSize(h(1)), 100u);
  EXPECT_TRUE(mem.verifySegments(list));
  EXPECT_EQ(mem.getLiveSize(), 0u);
  EXPECT_EQ(mem.getPeakLiveSize(), 256u);
}

struct PlanCase {
  const char *what;
  std::vector<std::pair<int, int>> events;
  uint64_t total;
  /// The planned offset of each handle, by handle number from 1.
  std::vector<uint64_t> offsets;
};

class MemoryAllocatorPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MemoryAllocatorPlans, PackAsTheStrategiesPlace) {
  const PlanCase &c = GetParam();
  std::vector<Allocation> list;
  for (auto [handle, size] : c.events) {
    list.emplace_back(h(handle), size >= 0, size >= 0 ? size : 0);
  }
  MemoryAllocator mem("Activations", 0, 64);
  EXPECT_EQ(mem.allocateAll(list, true), c.total) << c.what;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    EXPECT_EQ(mem.getAddress(h(i + 1)), c.offsets[i]) << c.what << " " << i;
  }
  EXPECT_TRUE(mem.verifySegments(list)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryAllocatorPlans,
    ::testing::Values(
        // The largest buffer of the busiest step goes first, at 0; the
        // others go at the lowest end that clears what lives with them.
        PlanCase{"three alive together",
                 {{1, 64}, {2, 200}, {3, 10}, {1, -1}, {2, -1}, {3, -1}},
                 384,
                 {256, 0, 320}},
        // One at a time: every buffer at 0, the plan as big as the largest.
        PlanCase{"one after another",
                 {{1, 64}, {1, -1}, {2, 128}, {2, -1}, {3, 32}, {3, -1}},
                 128,
                 {0, 0, 0}},
        // Of two buffers alive together the longer-lived goes first.
        PlanCase{"equal sizes, one lives longer",
                 {{1, 64}, {2, 64}, {2, -1}, {3, 64}, {3, -1}, {1, -1}},
                 128,
                 {0, 64, 64}},
        // Rounding: 1 byte takes a 64-byte slot, 65 bytes two.
        PlanCase{"sizes round up to the alignment",
                 {{1, 1}, {2, 65}, {1, -1}, {2, -1}},
                 192,
                 {128, 0}}));

TEST(MemoryAllocatorPlan, RefusesWhatCannotFitAndChangesNothing) {
  MemoryAllocator mem("Activations", 200, 64);
  auto list = events({{1, 100}, {2, 100}, {1, -1}, {2, -1}});
  EXPECT_EQ(mem.allocateAll(list, true), npos);
  EXPECT_FALSE(mem.hasAddress(h(1)));
  EXPECT_TRUE(mem.getSegments().empty());
  EXPECT_EQ(mem.getMaxMemoryUsage(), 0u);
}

TEST(MemoryAllocatorPlan, PlacesAboveMemoryInUse) {
  MemoryAllocator mem("Activations", 0, 64);
  ASSERT_EQ(mem.allocate(1024, h(100)), 0u);
  auto list = events({{1, 64}, {2, 64}, {2, -1}, {1, -1}});
  EXPECT_EQ(mem.allocateAll(list, false), 1024u + 128u);
  EXPECT_GE(mem.getAddress(h(1)), 1024u);
  EXPECT_GE(mem.getAddress(h(2)), 1024u);
  EXPECT_NE(mem.getAddress(h(1)), mem.getAddress(h(2)));
}

TEST(MemoryAllocatorPlan, UnbalancedListsStayInBounds) {
  MemoryAllocator mem("Activations", 0, 64);
  // Three allocations, one free: more buffers than half the events.
  auto list = events({{1, 10}, {2, 10}, {3, 10}, {1, -1}});
  EXPECT_FALSE(mem.verifyAllocations(list));
  uint64_t used = mem.allocateAll(list, true);
  ASSERT_NE(used, npos);
  // 2 and 3 are never freed: they stay apart from each other and from 1.
  std::set<uint64_t> offsets = {mem.getAddress(h(1)), mem.getAddress(h(2)),
                                mem.getAddress(h(3))};
  EXPECT_EQ(offsets.size(), 3u);
  EXPECT_EQ(used, 192u);
}

TEST(MemoryAllocatorPlan, VerifyAllocationsCatchesBadOrders) {
  MemoryAllocator mem("m", 0, 64);
  EXPECT_FALSE(mem.verifyAllocations(events({{1, -1}, {1, 10}})));
  EXPECT_FALSE(
      mem.verifyAllocations(events({{1, 10}, {1, 10}, {1, -1}, {1, -1}})));
  EXPECT_TRUE(mem.verifyAllocations(events({{1, 10}, {1, -1}})));
}

/// Random programs: whatever the plan, no two buffers alive at the same
/// time overlap, every offset is aligned, and the plan never needs more than
/// the sum of all buffers nor less than the largest live total.
TEST(MemoryAllocatorPlan, RandomProgramsNeverOverlapLiveBuffers) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 300; trial++) {
    const int numBuffers = 1 + rng() % 40;
    std::vector<Allocation> list;
    std::vector<int> live;
    int next = 1;
    uint64_t total = 0;
    while (next <= numBuffers || !live.empty()) {
      bool alloc = next <= numBuffers && (live.empty() || rng() % 2);
      if (alloc) {
        uint64_t size = rng() % 300;
        total += (size + 63) / 64 * 64;
        list.emplace_back(h(next), true, size);
        live.push_back(next++);
      } else {
        size_t pick = rng() % live.size();
        list.emplace_back(h(live[pick]), false, 0);
        live.erase(live.begin() + pick);
      }
    }
    MemoryAllocator mem("Activations", 0, 64);
    ASSERT_TRUE(mem.verifyAllocations(list));
    uint64_t used = mem.allocateAll(list, true);
    ASSERT_NE(used, npos);
    ASSERT_TRUE(mem.verifySegments(list)) << "trial " << trial;
    EXPECT_LE(used, total);
    EXPECT_GE(used, mem.getPeakLiveSize());
    // Brute force: every pair alive at once is apart.
    std::map<const void *, std::pair<size_t, size_t>> times;
    for (size_t t = 0; t < list.size(); t++) {
      if (list[t].isAlloc) {
        times[list[t].handle].first = t;
      } else {
        times[list[t].handle].second = t;
      }
    }
    for (auto &a : times) {
      for (auto &b : times) {
        if (a.first >= b.first) {
          continue;
        }
        bool together = std::max(a.second.first, b.second.first) <
                        std::min(a.second.second, b.second.second);
        if (!together) {
          continue;
        }
        Segment sa = mem.getSegment(a.first), sb = mem.getSegment(b.first);
        EXPECT_FALSE(std::max(sa.begin, sb.begin) < std::min(sa.end, sb.end))
            << "trial " << trial;
      }
    }
  }
}

/// Builds a random balanced program of up to \p maxBuffers buffers.
std::vector<Allocation> randomProgram(std::mt19937 &rng, int maxBuffers) {
  const int numBuffers = 1 + rng() % maxBuffers;
  std::vector<Allocation> list;
  std::vector<int> live;
  int next = 1;
  while (next <= numBuffers || !live.empty()) {
    if (next <= numBuffers && (live.empty() || rng() % 2)) {
      list.emplace_back(h(next), true, 1 + rng() % 300);
      live.push_back(next++);
    } else {
      size_t pick = rng() % live.size();
      list.emplace_back(h(live[pick]), false, 0);
      live.erase(live.begin() + pick);
    }
  }
  return list;
}

/// When one strategy needs more than the pool but another fits, the plan
/// that fits is used instead of giving up.
TEST(MemoryAllocatorPlan, InfeasibleStrategyDoesNotDiscardAFeasiblePlan) {
  std::mt19937 rng(99);
  int found = 0;
  for (int trial = 0; trial < 2000 && found < 5; trial++) {
    auto list = randomProgram(rng, 12);
    // What each strategy alone needs.
    MemoryAllocator probe("probe", 0, 64);
    std::unordered_map<const void *, uint64_t> handleToId;
    std::vector<const void *> idToHandle;
    probe.mapHandlesToIds(list, handleToId, idToHandle);
    std::vector<BuffInfo> buffs(idToHandle.size());
    std::vector<LiveInfo> live(list.size());
    std::vector<uint64_t> liveIds;
    uint64_t liveSize = 0;
    for (size_t t = 0; t < list.size(); t++) {
      BuffInfo &b = buffs[handleToId[list[t].handle]];
      uint64_t id = handleToId[list[t].handle];
      if (list[t].isAlloc) {
        b.requestedSize = list[t].size;
        b.alignedSize = (list[t].size + 63) / 64 * 64;
        b.allocTime = t;
        liveIds.push_back(id);
        liveSize += b.alignedSize;
      } else {
        b.freeTime = t;
        liveIds.erase(std::find(liveIds.begin(), liveIds.end(), id));
        liveSize -= b.alignedSize;
      }
      live[t] = {liveSize, liveIds};
    }
    std::vector<uint64_t> used;
    for (const auto &strategy : memAllocStrategies()) {
      MemoryPlan plan;
      auto copy = live;
      used.push_back(
          allocateAllWithStrategy(npos, buffs, copy, plan, strategy));
    }
    // The first strategy must overflow a pool that a later one fits.
    uint64_t fit = *std::min_element(used.begin() + 1, used.end());
    if (used[0] <= fit) {
      continue;
    }
    found++;
    MemoryAllocator mem("Activations", fit, 64);
    EXPECT_EQ(mem.allocateAll(list, true), fit) << "trial " << trial;
    EXPECT_TRUE(mem.verifySegments(list));
  }
  EXPECT_GT(found, 0) << "no program where the strategies differ";
}

} // namespace
