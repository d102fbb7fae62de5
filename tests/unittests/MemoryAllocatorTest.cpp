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

/// Sizes near 2^64: rounded up to the alignment or added to an offset they
/// wrapped, and the wrapped block was handed out on top of a live one.
struct HugeRequestCase {
  const char *what;
  uint64_t poolLimit;
  /// Blocks allocated first, in order.
  std::vector<uint64_t> before;
  uint64_t size;
  /// By the evicting form, with nothing pinned.
  bool evicting;
  /// The offset the request gets, or npos.
  uint64_t expected;
};

constexpr uint64_t kTop = ~uint64_t(0); // 2^64 - 1
constexpr uint64_t kHalf = uint64_t(1) << 63;

void PrintTo(const HugeRequestCase &c, std::ostream *os) { *os << c.what; }

class MemoryAllocatorHugeRequests
    : public ::testing::TestWithParam<HugeRequestCase> {};

TEST_P(MemoryAllocatorHugeRequests, FailWithoutChangeWhereSizesWouldWrap) {
  const HugeRequestCase &c = GetParam();
  MemoryAllocator mem("mem", c.poolLimit, 64);
  for (size_t i = 0; i < c.before.size(); ++i) {
    ASSERT_NE(mem.allocate(c.before[i], h(i + 1)), npos);
  }
  const uint64_t liveBefore = mem.getLiveSize();
  const uint64_t highBefore = mem.getMaxMemoryUsage();
  std::vector<const void *> evicted;
  const uint64_t got = c.evicting ? mem.allocate(c.size, h(99), {}, evicted)
                                  : mem.allocate(c.size, h(99));
  EXPECT_EQ(got, c.expected);
  if (c.expected != npos) {
    EXPECT_EQ(mem.getSize(h(99)), c.size);
    return;
  }
  // Nothing moved: no block evicted for a request no room can take.
  EXPECT_TRUE(evicted.empty());
  EXPECT_FALSE(mem.hasAddress(h(99)));
  EXPECT_EQ(mem.getLiveSize(), liveBefore);
  EXPECT_EQ(mem.getMaxMemoryUsage(), highBefore);
  EXPECT_EQ(mem.getSegments().size(), c.before.size());
  for (size_t i = 0; i < c.before.size(); ++i) {
    EXPECT_EQ(mem.getSize(h(i + 1)), c.before[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryAllocatorHugeRequests,
    ::testing::Values(
        // 2^64 - 11 rounds up past 2^64, to 0 when wrapped: offset 0 on
        // top of the live block.
        HugeRequestCase{"2^64 - 11 beside a live block", 0, {100}, kTop - 10,
                        false, npos},
        HugeRequestCase{"2^64 - 11 on its own", 0, {}, kTop - 10, false, npos},
        HugeRequestCase{"2^64 - 1", 0, {}, kTop, false, npos},
        HugeRequestCase{"2^64 - 63, the first size that wraps", 0, {},
                        kTop - 62, false, npos},
        HugeRequestCase{"2^64 - 11 under a pool limit", 256, {64}, kTop - 10,
                        false, npos},
        // Eviction cannot make room for it either: nothing is evicted.
        HugeRequestCase{"2^64 - 11 into a full pool, evicting", 256,
                        {64, 64, 64, 64}, kTop - 10, true, npos},
        HugeRequestCase{"2^64 - 64 after a block, evicting", 0, {64},
                        kTop - 63, true, npos},
        // The largest multiple of 64 fits at 0, but not after a block.
        HugeRequestCase{"2^64 - 64 alone", 0, {}, kTop - 63, false, 0},
        HugeRequestCase{"2^64 - 64 after a block", 0, {64}, kTop - 63, false,
                        npos},
        HugeRequestCase{"2^64 - 128 after a block", 0, {64}, kTop - 127, false,
                        64},
        // Two halves: the second one's end is 2^64; evicting the first
        // makes room at 0.
        HugeRequestCase{"two blocks of 2^63", 0, {kHalf}, kHalf, false, npos},
        HugeRequestCase{"two blocks of 2^63, evicting", 0, {kHalf}, kHalf,
                        true, 0},
        HugeRequestCase{"2^63 after a block of 2^63 - 64", 0, {kHalf - 64},
                        kHalf, false, kHalf - 64}));

/// Plans whose buffers add up past 2^64: the live total, a rounded size or
/// a planned end wrapped, so that the plan came back as a small total with
/// overlapping buffers that verifySegments then passed.
struct HugePlanCase {
  const char *what;
  /// Allocated before the plan, which then goes above it.
  uint64_t before;
  /// (handle, size): a size allocates, kFree frees.
  std::vector<std::pair<int, uint64_t>> events;
  bool placeFromZero;
  /// The plan's result, or npos.
  uint64_t expected;
};

constexpr uint64_t kFree = kTop - 1;

void PrintTo(const HugePlanCase &c, std::ostream *os) { *os << c.what; }

class MemoryAllocatorHugePlans : public ::testing::TestWithParam<HugePlanCase> {
};

TEST_P(MemoryAllocatorHugePlans, FailWithoutChangeWhereSizesWouldWrap) {
  const HugePlanCase &c = GetParam();
  std::vector<Allocation> list;
  for (auto [handle, size] : c.events) {
    list.emplace_back(h(handle), size != kFree, size != kFree ? size : 0);
  }
  MemoryAllocator mem("Activations", 0, 64);
  if (c.before) {
    ASSERT_EQ(mem.allocate(c.before, h(100)), 0u);
  }
  const uint64_t highBefore = mem.getMaxMemoryUsage();
  EXPECT_EQ(mem.allocateAll(list, c.placeFromZero), c.expected);
  EXPECT_EQ(mem.verifySegments(list), c.expected != npos);
  if (c.expected == npos) {
    EXPECT_EQ(mem.getSegments().size(), c.before ? 1u : 0u);
    EXPECT_EQ(mem.getMaxMemoryUsage(), highBefore);
    for (auto [handle, size] : c.events) {
      EXPECT_FALSE(mem.hasAddress(h(handle)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryAllocatorHugePlans,
    ::testing::Values(
        HugePlanCase{"two buffers of 2^64 - 11 alive together",
                     0,
                     {{1, kTop - 10}, {2, kTop - 10}, {1, kFree}, {2, kFree}},
                     true,
                     npos},
        HugePlanCase{"one buffer of 2^64 - 11",
                     0,
                     {{1, kTop - 10}, {1, kFree}},
                     true,
                     npos},
        HugePlanCase{"two halves alive together",
                     0,
                     {{1, kHalf}, {2, kHalf}, {1, kFree}, {2, kFree}},
                     true,
                     npos},
        HugePlanCase{"a half and a little alive together",
                     0,
                     {{1, kHalf}, {2, kHalf - 64}, {3, 64}, {1, kFree},
                      {2, kFree}, {3, kFree}},
                     true,
                     npos},
        // One after the other they share offset 0.
        HugePlanCase{"two halves one after the other",
                     0,
                     {{1, kHalf}, {1, kFree}, {2, kHalf}, {2, kFree}},
                     true,
                     kHalf},
        HugePlanCase{"half and half less 64 alive together",
                     0,
                     {{1, kHalf}, {2, kHalf - 64}, {1, kFree}, {2, kFree}},
                     true,
                     kTop - 63},
        // Above a block of 2^63 in use, 2^63 more reaches 2^64.
        HugePlanCase{"a half above a half in use",
                     kHalf,
                     {{1, kHalf}, {1, kFree}},
                     false,
                     npos},
        HugePlanCase{"a half less 64 above a half in use",
                     kHalf,
                     {{1, kHalf - 64}, {1, kFree}},
                     false,
                     kTop - 63}));

/// The plan leaves the live count at 0: freeing a planned block wrapped it
/// to nearly 2^64, and the next block's peak and efficiency with it.
TEST(MemoryAllocator, FreeingAPlannedBlockKeepsTheLiveCount) {
  MemoryAllocator mem("Activations", 0, 64);
  ASSERT_EQ(mem.allocateAll(events({{1, 100}, {1, -1}}), true), 128u);
  mem.deallocate(h(1));
  EXPECT_EQ(mem.getLiveSize(), 0u);
  EXPECT_EQ(mem.allocate(64, h(2)), 0u);
  EXPECT_EQ(mem.getLiveSize(), 64u);
  EXPECT_EQ(mem.getPeakLiveSize(), 128u);
}

/// A block recorded by hand whose end would pass 2^64 is refused, so that
/// no wrapped segment reaches verifySegments.
TEST(MemoryAllocator, SetHandleRefusesABlockPastTheLastOffset) {
  MemoryAllocator mem("mem", 0, 64);
  EXPECT_FALSE(mem.setHandle(kTop - 63, 128, h(1)));
  EXPECT_FALSE(mem.hasAddress(h(1)));
  EXPECT_FALSE(mem.hasHandle(kTop - 63));
  auto list = events({{1, 128}, {1, -1}});
  EXPECT_FALSE(mem.verifySegments(list));
  EXPECT_TRUE(mem.setHandle(kTop - 127, 64, h(2)));
  EXPECT_EQ(mem.getSize(h(2)), 64u);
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
