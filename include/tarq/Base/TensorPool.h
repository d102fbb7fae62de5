#ifndef TARQ_BASE_TENSORPOOL_H
#define TARQ_BASE_TENSORPOOL_H

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarq {

/// Ready-made tensors grouped by exact Type, handed out with get() and taken
/// back with reclaim() so that the tensors of a run are not allocated and
/// freed each time. Every tensor it makes records the pool as its owner.
/// Safe to use from several threads.
class TensorPool final {
public:
  /// Statistics, readable at any time; the allocation counters and getCount
  /// may run a little ahead of the pool's contents.
  struct Counters {
    std::atomic<uint64_t> typeCount{0};
    std::atomic<uint64_t> pooledCount{0};
    std::atomic<uint64_t> allocationCount{0};
    std::atomic<uint64_t> onDemandAllocationCount{0};
    std::atomic<uint64_t> getCount{0};
    std::atomic<uint64_t> reclaimCount{0};
    std::atomic<uint64_t> freeCount{0};
  };

  /// With \p noAllocOnMiss, get() never allocates.
  explicit TensorPool(bool noAllocOnMiss = false)
      : noAllocOnMiss_(noAllocOnMiss) {}
  TensorPool(const TensorPool &) = delete;
  TensorPool &operator=(const TensorPool &) = delete;

  /// A tensor of type \p ty, the one returned most recently first; a new one
  /// when none is pooled, unless the pool never allocates on a miss.
  std::optional<Tensor> get(TypeRef ty);

  /// Takes back a tensor that this pool made.
  void reclaim(Tensor &&t);

  /// Allocates \p count tensors of type \p ty into the pool.
  void reserve(TypeRef ty, size_t count);

  /// Frees every pooled tensor; the known types stay known.
  void clear();

  const Counters &getCounters() const { return counters_; }

private:
  struct TypeHash {
    size_t operator()(const Type &t) const { return t.equals_hash(); }
  };
  struct TypeEquals {
    bool operator()(const Type &a, const Type &b) const { return a.isEqual(b); }
  };

  std::unordered_map<Type, std::vector<Tensor>, TypeHash, TypeEquals> pools_;
  std::mutex poolLock_;
  const bool noAllocOnMiss_;
  Counters counters_;
};

} // namespace tarq

#endif // TARQ_BASE_TENSORPOOL_H
