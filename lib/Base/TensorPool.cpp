#include "tarq/Base/TensorPool.h"

#include "glog/logging.h"

namespace tarq {

std::optional<Tensor> TensorPool::get(TypeRef ty) {
  counters_.getCount++;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    auto it = pools_.find(*ty);
    if (it == pools_.end()) {
      if (noAllocOnMiss_) {
        return std::nullopt;
      }
      counters_.typeCount++;
      it = pools_.emplace(*ty, std::vector<Tensor>()).first;
    }
    std::vector<Tensor> &tensors = it->second;
    if (!tensors.empty()) {
      Tensor t = std::move(tensors.back());
      tensors.pop_back();
      counters_.pooledCount--;
      return t;
    }
    if (noAllocOnMiss_) {
      return std::nullopt;
    }
  }
  // Allocation may be slow: it happens outside the lock. The new tensor
  // joins the pool when it is reclaimed.
  counters_.allocationCount++;
  counters_.onDemandAllocationCount++;
  return Tensor(ty, this);
}

void TensorPool::reclaim(Tensor &&t) {
  CHECK_EQ(t.getOwningPool(), this)
      << "A tensor can only be returned to the pool that made it";
  // A partial tensor (reset to fewer bytes) would later be handed out as a
  // whole one; give it back its full buffer.
  if (t.getUnpaddedSizeInBytes() != t.getSizeInBytes()) {
    const Type ty = t.getType();
    t.reset(ty);
  }
  std::lock_guard<std::mutex> lock(poolLock_);
  auto it = pools_.find(t.getType());
  CHECK(it != pools_.end())
      << "A reclaimed tensor has a type the pool never handed out";
  counters_.reclaimCount++;
  counters_.pooledCount++;
  it->second.push_back(std::move(t));
}

void TensorPool::reserve(TypeRef ty, size_t count) {
  std::vector<Tensor> fresh;
  fresh.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    fresh.emplace_back(ty, this);
    counters_.allocationCount++;
  }
  std::lock_guard<std::mutex> lock(poolLock_);
  auto it = pools_.find(*ty);
  if (it == pools_.end()) {
    counters_.typeCount++;
    it = pools_.emplace(*ty, std::vector<Tensor>()).first;
  }
  std::vector<Tensor> &tensors = it->second;
  for (Tensor &t : fresh) {
    tensors.push_back(std::move(t));
  }
  counters_.pooledCount += count;
}

void TensorPool::clear() {
  // The tensors are destroyed after the lock is released: a device-resident
  // tensor calls its transfer manager when it dies.
  std::vector<std::vector<Tensor>> doomed;
  {
    std::lock_guard<std::mutex> lock(poolLock_);
    for (auto &entry : pools_) {
      const size_t n = entry.second.size();
      counters_.pooledCount -= n;
      counters_.freeCount += n;
      doomed.emplace_back(std::move(entry.second));
      entry.second.clear();
    }
  }
}

} // namespace tarq
