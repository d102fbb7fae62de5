#ifndef TARQ_BACKEND_MEMORYALLOCATOR_H
#define TARQ_BACKEND_MEMORYALLOCATOR_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

/// A block of a memory area: [begin, end) in bytes.
struct Segment {
  uint64_t begin{0};
  uint64_t end{0};
  uint64_t size() const { return end - begin; }
};

/// One event of a program's memory plan: an allocation of \p size bytes for
/// \p handle, or its deallocation.
struct Allocation {
  const void *handle;
  uint64_t size;
  bool isAlloc;
  Allocation(const void *handle, bool isAlloc, uint64_t size)
      : handle(handle), size(size), isAlloc(isAlloc) {}
};

/// Planning records of allocateAll: one per buffer id ...
struct BuffInfo {
  uint64_t requestedSize{0};
  uint64_t alignedSize{0};
  uint64_t allocTime{0};
  uint64_t freeTime{0};
};

/// ... and one per time step (event index).
struct LiveInfo {
  uint64_t liveSize{0};
  std::vector<uint64_t> liveIds;
};

using MemAllocStrategy = std::function<uint64_t(
    uint64_t step, const std::vector<BuffInfo> &, const std::vector<LiveInfo> &)>;

/// The process-wide list of planning strategies, tried in order:
/// MaxLiveSizeMaxBuffSize, MaxLiveSizeMaxBuffTime, SameOrder.
const std::vector<MemAllocStrategy> &memAllocStrategies();

/// The planned segment of each buffer id.
using MemoryPlan = std::unordered_map<uint64_t, Segment>;

/// Hands out byte offsets inside one linear memory area and remembers which
/// client object (an opaque handle) owns which range; it never touches
/// memory. Used incrementally (first fit, optional eviction) or to pack a
/// whole program's buffers at once (allocateAll) so that buffers alive at
/// the same time never overlap. One thread at a time.
class MemoryAllocator {
public:
  static constexpr uint64_t npos = ~uint64_t(0);

  MemoryAllocator(llvm::StringRef name, uint64_t poolLimit,
                  uint64_t alignment = 64)
      : name_(name.str()), poolLimit_(poolLimit), alignment_(alignment) {}
  MemoryAllocator(MemoryAllocator &&other) noexcept;
  MemoryAllocator &operator=(MemoryAllocator &&other) noexcept;

  /// First fit; npos when the block does not fit under the pool limit or
  /// its end would pass the last 64-bit offset.
  uint64_t allocate(uint64_t size, const void *handle);
  /// First fit; when that fails, evicts unpinned blocks and tries again.
  uint64_t allocate(uint64_t size, const void *handle,
                    const std::set<const void *> &mustNotEvict,
                    std::vector<const void *> &evicted);
  /// Frees a run of blocks in address order that makes room for \p size.
  void evictFirstFit(uint64_t size, const std::set<const void *> &mustNotEvict,
                     std::vector<const void *> &evicted);
  void deallocate(const void *handle);

  /// Packs the buffers of the event list \p allocList (program order) so
  /// that live buffers never overlap. Returns the memory needed, or npos
  /// (nothing placed) when no strategy fits the plan into the pool or below
  /// the last 64-bit offset. Buffers
  /// without a deallocation live to the end of the list.
  uint64_t allocateAll(llvm::ArrayRef<Allocation> allocList,
                       bool placeFromZero = true);

  const void *getHandle(uint64_t address) const;
  uint64_t getAddress(const void *handle) const;
  uint64_t getSize(const void *handle) const;
  Segment getSegment(const void *handle) const;
  bool hasHandle(uint64_t address) const;
  bool hasAddress(const void *handle) const;

  /// \p size rounded up to the alignment; npos where that does not fit in
  /// 64 bits.
  uint64_t getEffectiveSize(uint64_t size) const;
  float getAllocationEfficiency() const;
  /// Records the block's handle and (unless it has one) its segment; false,
  /// recording nothing, when the block would end past the last offset.
  bool setHandle(uint64_t address, uint64_t size, const void *handle);

  /// The list is balanced: each handle allocated once and freed later.
  bool verifyAllocations(llvm::ArrayRef<Allocation> allocList) const;
  /// Every allocation has an aligned segment of its size within the pool,
  /// and no two live buffers overlap.
  bool verifySegments(llvm::ArrayRef<Allocation> allocList) const;

  /// Numbers the allocation events from 0 in list order.
  void mapHandlesToIds(llvm::ArrayRef<Allocation> allocList,
                       std::unordered_map<const void *, uint64_t> &handleToId,
                       std::vector<const void *> &idToHandle) const;

  llvm::StringRef getName() const { return name_; }
  uint64_t getMaxMemoryUsage() const { return highWater_; }
  uint64_t getPeakLiveSize() const { return peakLive_; }
  uint64_t getLiveSize() const { return liveBytes_; }
  uint64_t getAlignment() const { return alignment_; }
  uint64_t getMemorySize() const { return poolLimit_; }
  const std::list<Segment> &getSegments() const { return segments_; }

private:
  std::string name_;
  std::list<Segment> segments_;
  uint64_t poolLimit_;
  uint64_t highWater_{0};
  uint64_t peakLive_{0};
  uint64_t liveBytes_{0};
  uint64_t alignment_;
  std::unordered_map<uint64_t, const void *> handleOfAddress_;
  std::unordered_map<const void *, Segment> segmentOfHandle_;
};

/// The live ids of the time step of largest live size (earliest on ties).
std::vector<uint64_t>
getMaxLiveSizeBuffIdList(const std::vector<LiveInfo> &liveInfo);

/// Places every buffer with \p strategy into \p plan; the memory used, or
/// npos when it exceeds \p available. Changes \p liveInfo.
uint64_t allocateAllWithStrategy(uint64_t available,
                                 const std::vector<BuffInfo> &buffInfo,
                                 std::vector<LiveInfo> &liveInfo,
                                 MemoryPlan &plan,
                                 const MemAllocStrategy &strategy);

} // namespace tarq

#endif // TARQ_BACKEND_MEMORYALLOCATOR_H
