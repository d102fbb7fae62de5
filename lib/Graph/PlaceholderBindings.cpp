/*
 * Maps placeholders to the tensors that back them, and finds, allocates, copies and compares those
 * tensors. A placeholder has at most one tensor: insert keeps the first, so replacing one takes an
 * erase before the insert. Tensors that belong to a TensorPool go back to it through release when
 * erase, clear or a move assignment drops them. Operations across two bindings match placeholders
 * by name, since their keys may be different objects.
 */
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Base/TensorPool.h"
#include "tarq/Graph/Nodes.h"

#include "glog/logging.h"

namespace tarq {

PlaceholderBindings::PlaceholderBindings(
    llvm::ArrayRef<Placeholder *> placeholders,
    llvm::ArrayRef<Tensor *> tensors) {
  CHECK_EQ(placeholders.size(), tensors.size())
      << "one tensor per placeholder";
  for (size_t i = 0; i < placeholders.size(); ++i) {
    // For a placeholder listed twice the first tensor is bound. Bindings made here are unowned, so
    // the caller's tensors must outlive them.
    if (!count(placeholders[i])) {
      insert(placeholders[i], tensors[i]->getUnowned());
    }
  }
}

PlaceholderBindings &
PlaceholderBindings::operator=(PlaceholderBindings &&other) {
  if (this != &other) {
    // Clearing first gives the pooled tensors back to their pools; moving over the map alone would
    // skip that. The self check above keeps an object from emptying itself.
    clear();
    map_ = std::move(other.map_);
    other.map_.clear();
  }
  return *this;
}

Tensor *PlaceholderBindings::get(Placeholder *P) {
  auto it = map_.find(P);
  return it == map_.end() ? nullptr : &it->second;
}

const Tensor *PlaceholderBindings::get(Placeholder *P) const {
  auto it = map_.find(P);
  return it == map_.end() ? nullptr : &it->second;
}

Placeholder *
PlaceholderBindings::getPlaceholderByNameSlow(llvm::StringRef name) const {
  for (const auto &pair : map_) {
    if (pair.first->getName() == name) {
      return pair.first;
    }
  }
  return nullptr;
}

void PlaceholderBindings::insert(Placeholder *P, Tensor &&T) {
  if (map_.count(P)) {
    // The first binding stays; the second tensor is freed here (a pooled
    // one is not given back), and the caller's is left empty either way.
    LOG(WARNING) << "Placeholder '" << P->getName().str()
                 << "' is bound already: its first tensor stays bound";
    Tensor discarded(std::move(T));
    return;
  }
  map_.try_emplace(P, std::move(T));
}

Tensor *PlaceholderBindings::allocate(Placeholder *P) {
  // An existing tensor is returned with its contents as they are; zeroing applies to a new one
  // only.
  if (Tensor *existing = get(P)) {
    return existing;
  }
  Tensor T(*P->getType(0));
  if (P->isZeroFilledOnAllocation()) {
    T.zero();
  }
  insert(P, std::move(T));
  return get(P);
}

// Returns how many tensors this call created. With B already bound, the list A, B, A gives 1,
// because A is bound by the time it comes up again.
unsigned PlaceholderBindings::allocate(llvm::ArrayRef<Placeholder *> list) {
  unsigned allocated = 0;
  for (Placeholder *P : list) {
    if (!count(P)) {
      allocate(P);
      ++allocated;
    }
  }
  return allocated;
}

Placeholder *PlaceholderBindings::getFirstUnallocated(
    llvm::ArrayRef<Placeholder *> list) const {
  for (Placeholder *P : list) {
    if (!count(P)) {
      return P;
    }
  }
  return nullptr;
}

// Leaves the entry moved-from when the tensor was pooled, so callers must drop it from the map
// right after. The pool has to be alive at this point. Other tensors are freed by the map.
void PlaceholderBindings::release(Tensor &T) {
  if (TensorPool *pool = T.getOwningPool()) {
    pool->reclaim(std::move(T));
  }
}

void PlaceholderBindings::erase(Placeholder *P) {
  auto it = map_.find(P);
  if (it == map_.end()) {
    return;
  }
  release(it->second);
  map_.erase(it);
}

void PlaceholderBindings::clear() {
  for (auto &pair : map_) {
    release(pair.second);
  }
  map_.clear();
}

void PlaceholderBindings::copyToTarget(llvm::StringRef name,
                                       PlaceholderBindings &dst) const {
  Placeholder *src = getPlaceholderByNameSlow(name);
  Placeholder *dstPH = dst.getPlaceholderByNameSlow(name);
  CHECK(src && dstPH) << "Both bindings need a placeholder named "
                      << name.str();
  // Without the erase, insert would keep the old tensor and discard the clone. Pointers obtained
  // earlier from dst for this placeholder become invalid.
  dst.erase(dstPH);
  dst.insert(dstPH, get(src)->clone());
}

void PlaceholderBindings::copyTrainableWeightsTo(
    PlaceholderBindings &dst) const {
  for (const auto &pair : map_) {
    // Each trainable placeholder bound here needs a namesake bound in dst, or copyToTarget ends
    // the program.
    if (pair.first->isTrainable()) {
      copyToTarget(pair.first->getName(), dst);
    }
  }
}

PlaceholderBindings PlaceholderBindings::clone() const {
  PlaceholderBindings copy;
  for (const auto &pair : map_) {
    copy.insert(pair.first, pair.second.clone());
  }
  return copy;
}

PlaceholderBindings
PlaceholderBindings::clone(llvm::ArrayRef<Placeholder *> newPHs) const {
  PlaceholderBindings copy;
  for (const auto &pair : map_) {
    Placeholder *target = nullptr;
    for (Placeholder *P : newPHs) {
      if (P->getName() == pair.first->getName()) {
        target = P;
        break;
      }
    }
    // Each bound placeholder needs a namesake in newPHs; extra entries there simply stay unbound.
    CHECK(target) << "No placeholder named " << pair.first->getName().str();
    if (!copy.count(target)) {
      copy.insert(target, pair.second.clone());
    }
  }
  return copy;
}

uint64_t PlaceholderBindings::getDataSize() const {
  uint64_t size = 0;
  for (const auto &pair : map_) {
    size += pair.second.getType().getSizeInBytes();
  }
  return size;
}

bool PlaceholderBindings::compare(const PlaceholderBindings *A,
                                  const PlaceholderBindings *B,
                                  float allowedError) {
  if (!A && !B) {
    return true;
  }
  // With equal sizes and distinct names, walking A alone is enough to find a placeholder that only
  // B has.
  if (!A || !B || A->size() != B->size()) {
    return false;
  }
  for (const auto &pair : A->map_) {
    Placeholder *other = B->getPlaceholderByNameSlow(pair.first->getName());
    const Tensor *otherT = other ? B->get(other) : nullptr;
    if (!otherT ||
        !pair.second.isEqual(*otherT, allowedError, /*verbose=*/true)) {
      return false;
    }
  }
  return true;
}

} // namespace tarq
