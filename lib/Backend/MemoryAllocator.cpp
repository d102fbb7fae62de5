#include "tarq/Backend/MemoryAllocator.h"

#include "glog/logging.h"

#include <algorithm>

namespace tarq {

namespace {

constexpr uint64_t npos = MemoryAllocator::npos;

/// \p size rounded up to a multiple of \p alignment, or npos where that
/// multiple does not fit in 64 bits.
uint64_t roundUp(uint64_t size, uint64_t alignment) {
  const uint64_t rest = size % alignment;
  if (rest == 0) {
    return size;
  }
  uint64_t rounded;
  return __builtin_add_overflow(size, alignment - rest, &rounded) ? npos
                                                                  : rounded;
}

/// The end of a block of \p size bytes at \p begin, or npos (the failure
/// value, never an end) where the sum reaches it or wraps.
uint64_t endOf(uint64_t begin, uint64_t size) {
  uint64_t end;
  return __builtin_add_overflow(begin, size, &end) ? npos : end;
}

uint64_t lifetime(const BuffInfo &b) { return b.freeTime - b.allocTime; }

/// Picks from the buffers live at the step of largest live size, by
/// \p better (strictly better replaces; the first of equals stays).
template <typename Better>
uint64_t pickFromMaxLive(const std::vector<BuffInfo> &buffInfo,
                         const std::vector<LiveInfo> &liveInfo, Better better) {
  std::vector<uint64_t> ids = getMaxLiveSizeBuffIdList(liveInfo);
  if (ids.empty()) {
    return 0;
  }
  uint64_t best = ids.front();
  for (uint64_t id : ids) {
    if (better(buffInfo[id], buffInfo[best])) {
      best = id;
    }
  }
  return best;
}

uint64_t maxLiveSizeMaxBuffSize(uint64_t, const std::vector<BuffInfo> &buffInfo,
                                const std::vector<LiveInfo> &liveInfo) {
  return pickFromMaxLive(buffInfo, liveInfo,
                         [](const BuffInfo &a, const BuffInfo &b) {
                           if (a.alignedSize != b.alignedSize) {
                             return a.alignedSize > b.alignedSize;
                           }
                           return lifetime(a) > lifetime(b);
                         });
}

uint64_t maxLiveSizeMaxBuffTime(uint64_t, const std::vector<BuffInfo> &buffInfo,
                                const std::vector<LiveInfo> &liveInfo) {
  return pickFromMaxLive(buffInfo, liveInfo,
                         [](const BuffInfo &a, const BuffInfo &b) {
                           if (lifetime(a) != lifetime(b)) {
                             return lifetime(a) > lifetime(b);
                           }
                           return a.alignedSize > b.alignedSize;
                         });
}

uint64_t sameOrder(uint64_t step, const std::vector<BuffInfo> &,
                   const std::vector<LiveInfo> &) {
  return step;
}

bool overlaps(uint64_t b0, uint64_t e0, uint64_t b1, uint64_t e1) {
  return std::max(b0, b1) < std::min(e0, e1);
}

} // namespace

const std::vector<MemAllocStrategy> &memAllocStrategies() {
  static const std::vector<MemAllocStrategy> strategies = {
      maxLiveSizeMaxBuffSize, maxLiveSizeMaxBuffTime, sameOrder};
  return strategies;
}

MemoryAllocator::MemoryAllocator(MemoryAllocator &&other) noexcept
    : poolLimit_(0), alignment_(64) {
  *this = std::move(other);
}

MemoryAllocator &MemoryAllocator::operator=(MemoryAllocator &&other) noexcept {
  if (this == &other) {
    return *this;
  }
  name_ = std::move(other.name_);
  segments_ = std::move(other.segments_);
  poolLimit_ = other.poolLimit_;
  highWater_ = other.highWater_;
  peakLive_ = other.peakLive_;
  liveBytes_ = other.liveBytes_;
  alignment_ = other.alignment_;
  handleOfAddress_ = std::move(other.handleOfAddress_);
  segmentOfHandle_ = std::move(other.segmentOfHandle_);
  other.segments_.clear();
  other.handleOfAddress_.clear();
  other.segmentOfHandle_.clear();
  other.poolLimit_ = other.highWater_ = other.peakLive_ = other.liveBytes_ = 0;
  return *this;
}

uint64_t MemoryAllocator::getEffectiveSize(uint64_t size) const {
  return roundUp(size, alignment_);
}

uint64_t MemoryAllocator::allocate(uint64_t size, const void *handle) {
  // A zero-byte request still takes one aligned slot of its own.
  const uint64_t eff = getEffectiveSize(std::max<uint64_t>(size, 1));
  if (eff == npos) {
    return npos;
  }
  uint64_t prevEnd = 0;
  auto insertAt = segments_.end();
  for (auto it = segments_.begin(); it != segments_.end(); ++it) {
    if (it->begin - prevEnd >= eff) {
      insertAt = it;
      break;
    }
    prevEnd = it->end;
  }
  const uint64_t begin = prevEnd;
  const uint64_t end = endOf(begin, eff);
  if (end == npos || (poolLimit_ && end > poolLimit_)) {
    return npos;
  }
  segments_.insert(insertAt, Segment{begin, end});
  liveBytes_ += eff;
  highWater_ = std::max(highWater_, end);
  peakLive_ = std::max(peakLive_, liveBytes_);
  setHandle(begin, size, handle);
  return begin;
}

uint64_t MemoryAllocator::allocate(uint64_t size, const void *handle,
                                   const std::set<const void *> &mustNotEvict,
                                   std::vector<const void *> &evicted) {
  uint64_t address = allocate(size, handle);
  if (address != npos) {
    return address;
  }
  evictFirstFit(size, mustNotEvict, evicted);
  return allocate(size, handle);
}

void MemoryAllocator::evictFirstFit(uint64_t size,
                                    const std::set<const void *> &mustNotEvict,
                                    std::vector<const void *> &evicted) {
  const uint64_t needed = getEffectiveSize(size);
  // No eviction makes room for a block larger than any offset reaches.
  if (segments_.empty() || needed == npos) {
    return;
  }
  std::vector<Segment> run;
  uint64_t prevEnd = 0;
  bool sawPinned = false;
  for (const Segment &seg : segments_) {
    auto handleIt = handleOfAddress_.find(seg.begin);
    const void *handle =
        handleIt == handleOfAddress_.end() ? nullptr : handleIt->second;
    if (mustNotEvict.count(handle)) {
      run.clear();
      prevEnd = seg.end;
      sawPinned = true;
      continue;
    }
    run.push_back(seg);
    if (seg.end - prevEnd >= needed) {
      break;
    }
  }
  const bool runFits = !run.empty() && run.back().end - prevEnd >= needed;
  const bool evictAll = !run.empty() && !sawPinned && poolLimit_ >= needed;
  if (!runFits && !evictAll) {
    return;
  }
  for (const Segment &seg : run) {
    const void *handle = handleOfAddress_[seg.begin];
    deallocate(handle);
    evicted.push_back(handle);
  }
}

void MemoryAllocator::deallocate(const void *handle) {
  auto segIt = segmentOfHandle_.find(handle);
  if (segIt == segmentOfHandle_.end()) {
    return;
  }
  const uint64_t begin = segIt->second.begin;
  auto it = std::find_if(segments_.begin(), segments_.end(),
                         [begin](const Segment &s) { return s.begin == begin; });
  if (it == segments_.end()) {
    return;
  }
  // A block that allocateAll placed is not counted live (the plan leaves
  // the count at 0): freeing it must not wrap the count.
  liveBytes_ -= std::min(liveBytes_, it->size());
  segments_.erase(it);
  handleOfAddress_.erase(begin);
  segmentOfHandle_.erase(segIt);
}

bool MemoryAllocator::setHandle(uint64_t address, uint64_t size,
                                const void *handle) {
  const uint64_t end = endOf(address, size);
  if (end == npos) {
    return false;
  }
  handleOfAddress_[address] = handle;
  segmentOfHandle_.try_emplace(handle, Segment{address, end});
  return true;
}

const void *MemoryAllocator::getHandle(uint64_t address) const {
  auto it = handleOfAddress_.find(address);
  CHECK(it != handleOfAddress_.end()) << "No block starts at " << address;
  return it->second;
}

Segment MemoryAllocator::getSegment(const void *handle) const {
  auto it = segmentOfHandle_.find(handle);
  CHECK(it != segmentOfHandle_.end()) << "Unknown handle in " << name_;
  return it->second;
}

uint64_t MemoryAllocator::getAddress(const void *handle) const {
  return getSegment(handle).begin;
}

uint64_t MemoryAllocator::getSize(const void *handle) const {
  return getSegment(handle).size();
}

bool MemoryAllocator::hasHandle(uint64_t address) const {
  return handleOfAddress_.count(address);
}

bool MemoryAllocator::hasAddress(const void *handle) const {
  return segmentOfHandle_.count(handle);
}

float MemoryAllocator::getAllocationEfficiency() const {
  return highWater_ ? float(peakLive_) / float(highWater_) : 0.0f;
}

void MemoryAllocator::mapHandlesToIds(
    llvm::ArrayRef<Allocation> allocList,
    std::unordered_map<const void *, uint64_t> &handleToId,
    std::vector<const void *> &idToHandle) const {
  handleToId.clear();
  idToHandle.clear();
  // Sized by the allocations themselves, so an unbalanced list cannot
  // number past the table.
  for (const Allocation &a : allocList) {
    if (a.isAlloc) {
      handleToId[a.handle] = idToHandle.size();
      idToHandle.push_back(a.handle);
    }
  }
}

std::vector<uint64_t>
getMaxLiveSizeBuffIdList(const std::vector<LiveInfo> &liveInfo) {
  const LiveInfo *best = nullptr;
  for (const LiveInfo &step : liveInfo) {
    if (step.liveIds.empty()) {
      continue;
    }
    if (!best || best->liveSize == 0 || step.liveSize > best->liveSize) {
      best = &step;
    }
  }
  if (!best) {
    return liveInfo.empty() ? std::vector<uint64_t>() : liveInfo.front().liveIds;
  }
  return best->liveIds;
}

uint64_t allocateAllWithStrategy(uint64_t available,
                                 const std::vector<BuffInfo> &buffInfo,
                                 std::vector<LiveInfo> &liveInfo,
                                 MemoryPlan &plan,
                                 const MemAllocStrategy &strategy) {
  uint64_t used = 0;
  std::vector<Segment> candidates;
  for (uint64_t step = 0; step < buffInfo.size(); step++) {
    const uint64_t id = strategy(step, buffInfo, liveInfo);
    CHECK_LT(id, buffInfo.size()) << "A strategy chose an unknown buffer";
    const BuffInfo &buff = buffInfo[id];

    candidates.assign(1, Segment{0, 0});
    for (const auto &placed : plan) {
      const BuffInfo &other = buffInfo[placed.first];
      if (std::max(buff.allocTime, other.allocTime) <
          std::min(buff.freeTime, other.freeTime)) {
        candidates.push_back(placed.second);
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Segment &a, const Segment &b) {
                       return a.end < b.end;
                     });
    uint64_t begin = candidates.back().end;
    for (const Segment &c : candidates) {
      const uint64_t tryBegin = c.end;
      const uint64_t tryEnd = endOf(tryBegin, buff.alignedSize);
      if (tryEnd == npos) {
        // Later candidates end higher still.
        return npos;
      }
      bool fits = true;
      for (const Segment &o : candidates) {
        if (overlaps(tryBegin, tryEnd, o.begin, o.end)) {
          fits = false;
          break;
        }
      }
      if (fits) {
        begin = tryBegin;
        break;
      }
    }

    const uint64_t end = endOf(begin, buff.alignedSize);
    used = std::max(used, end);
    if (end == npos || used > available) {
      return npos;
    }
    plan.try_emplace(id, Segment{begin, end});

    // The strategies only see buffers not yet placed.
    for (uint64_t t = buff.allocTime; t < buff.freeTime && t < liveInfo.size();
         t++) {
      LiveInfo &live = liveInfo[t];
      auto pos = std::find(live.liveIds.begin(), live.liveIds.end(), id);
      if (pos != live.liveIds.end()) {
        live.liveIds.erase(pos);
        live.liveSize -= buff.alignedSize;
      }
    }
  }
  return used;
}

uint64_t MemoryAllocator::allocateAll(llvm::ArrayRef<Allocation> allocList,
                                      bool placeFromZero) {
  if (allocList.empty()) {
    return 0;
  }
  uint64_t available = poolLimit_ ? poolLimit_ : npos;
  if (!placeFromZero) {
    if (available < highWater_) {
      return npos;
    }
    available -= highWater_;
  }

  std::unordered_map<const void *, uint64_t> handleToId;
  std::vector<const void *> idToHandle;
  mapHandlesToIds(allocList, handleToId, idToHandle);
  const uint64_t numEvents = allocList.size();
  std::vector<BuffInfo> buffInfo(idToHandle.size());
  std::vector<LiveInfo> liveInfo(numEvents);
  // Buffers that are never freed live to the end of the list.
  for (BuffInfo &b : buffInfo) {
    b.freeTime = numEvents;
  }

  uint64_t liveSize = 0;
  uint64_t maxLive = 0;
  std::vector<uint64_t> liveIds;
  for (uint64_t t = 0; t < numEvents; t++) {
    const Allocation &a = allocList[t];
    auto idIt = handleToId.find(a.handle);
    if (idIt != handleToId.end()) {
      const uint64_t id = idIt->second;
      BuffInfo &b = buffInfo[id];
      if (a.isAlloc) {
        b.requestedSize = a.size;
        b.alignedSize = getEffectiveSize(a.size);
        b.allocTime = t;
        liveIds.push_back(id);
        liveSize = endOf(liveSize, b.alignedSize);
        // More bytes live at once than offsets reach: no plan holds them.
        if (liveSize == npos) {
          return npos;
        }
      } else {
        auto pos = std::find(liveIds.begin(), liveIds.end(), id);
        if (pos != liveIds.end()) {
          b.freeTime = t;
          liveIds.erase(pos);
          liveSize -= b.alignedSize;
        }
      }
    }
    maxLive = std::max(maxLive, liveSize);
    liveInfo[t].liveSize = liveSize;
    liveInfo[t].liveIds = liveIds;
  }

  if (available < maxLive) {
    return npos;
  }

  // A strategy that cannot fit the pool is passed over; the best feasible
  // plan of the others is kept.
  uint64_t best = npos;
  MemoryPlan bestPlan;
  for (const MemAllocStrategy &strategy : memAllocStrategies()) {
    MemoryPlan plan;
    std::vector<LiveInfo> liveCopy = liveInfo;
    const uint64_t used =
        allocateAllWithStrategy(available, buffInfo, liveCopy, plan, strategy);
    if (used == npos) {
      continue;
    }
    if (used < best) {
      best = used;
      bestPlan = std::move(plan);
    }
    if (used == maxLive) {
      break;
    }
  }
  if (best == npos) {
    return npos;
  }

  const uint64_t offset = placeFromZero ? 0 : highWater_;
  for (uint64_t id = 0; id < idToHandle.size(); id++) {
    auto it = bestPlan.find(id);
    if (it == bestPlan.end()) {
      continue;
    }
    const void *handle = idToHandle[id];
    const uint64_t begin = it->second.begin + offset;
    segments_.push_back(Segment{begin, begin + buffInfo[id].requestedSize});
    segmentOfHandle_.try_emplace(handle, segments_.back());
    handleOfAddress_[begin] = handle;
  }
  if (placeFromZero) {
    highWater_ = std::max(highWater_, best);
    peakLive_ = std::max(peakLive_, maxLive);
  } else {
    highWater_ += best;
    peakLive_ += maxLive;
  }
  liveBytes_ = 0;
  return highWater_;
}

bool MemoryAllocator::verifyAllocations(
    llvm::ArrayRef<Allocation> allocList) const {
  if (allocList.size() % 2) {
    return false;
  }
  std::unordered_map<const void *, bool> state; // true while allocated
  size_t numAllocs = 0;
  for (const Allocation &a : allocList) {
    auto it = state.find(a.handle);
    if (a.isAlloc) {
      if (it != state.end()) {
        return false;
      }
      state[a.handle] = true;
      numAllocs++;
    } else {
      if (it == state.end() || !it->second) {
        return false;
      }
      it->second = false;
    }
  }
  if (numAllocs * 2 != allocList.size()) {
    return false;
  }
  for (const auto &entry : state) {
    if (entry.second) {
      return false;
    }
  }
  return true;
}

bool MemoryAllocator::verifySegments(
    llvm::ArrayRef<Allocation> allocList) const {
  std::vector<const void *> live;
  for (const Allocation &a : allocList) {
    if (!a.isAlloc) {
      live.erase(std::remove(live.begin(), live.end(), a.handle), live.end());
      continue;
    }
    auto it = segmentOfHandle_.find(a.handle);
    if (it == segmentOfHandle_.end()) {
      return false;
    }
    const Segment &seg = it->second;
    if (seg.end < seg.begin || seg.size() != a.size || seg.begin % alignment_ ||
        (poolLimit_ && seg.end > poolLimit_)) {
      return false;
    }
    for (const void *other : live) {
      const Segment &o = segmentOfHandle_.at(other);
      if (overlaps(seg.begin, seg.end, o.begin, o.end)) {
        return false;
      }
    }
    live.push_back(a.handle);
  }
  return true;
}

} // namespace tarq
