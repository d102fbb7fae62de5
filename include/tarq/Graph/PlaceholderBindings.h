#ifndef TARQ_GRAPH_PLACEHOLDERBINDINGS_H
#define TARQ_GRAPH_PLACEHOLDERBINDINGS_H

#include "tarq/Base/Tensor.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringRef.h"

#include <list>

namespace tarq {

class Placeholder;

/// The tensors bound to placeholders for one run or one compilation step.
/// The bindings own their tensors; a tensor that came from a TensorPool goes
/// back to it when its binding ends.
class PlaceholderBindings final {
public:
  using PlaceholderMap = llvm::DenseMap<Placeholder *, Tensor>;

  PlaceholderBindings() = default;
  /// Binds each placeholder to an unowned view of the tensor at the same
  /// position; the tensors must outlive the bindings.
  PlaceholderBindings(llvm::ArrayRef<Placeholder *> placeholders,
                      llvm::ArrayRef<Tensor *> tensors);
  PlaceholderBindings(PlaceholderBindings &&other) = default;
  PlaceholderBindings &operator=(PlaceholderBindings &&other);
  PlaceholderBindings(const PlaceholderBindings &) = delete;
  PlaceholderBindings &operator=(const PlaceholderBindings &) = delete;
  ~PlaceholderBindings() { clear(); }

  Tensor *get(Placeholder *P);
  const Tensor *get(Placeholder *P) const;
  size_t count(Placeholder *P) const { return map_.count(P); }
  /// The first bound placeholder named \p name, or null.
  Placeholder *getPlaceholderByNameSlow(llvm::StringRef name) const;

  /// Binds \p P to \p T, which is left empty. A bound \p P keeps its
  /// tensor: \p T's buffer is freed (a pooled one is not given back to its
  /// pool) and a warning names the placeholder.
  void insert(Placeholder *P, Tensor &&T);
  /// The tensor bound to \p P, a new one of its type when \p P is unbound
  /// (zeroed when the placeholder asks for it).
  Tensor *allocate(Placeholder *P);
  /// Allocates every unbound placeholder of \p list; returns how many.
  unsigned allocate(llvm::ArrayRef<Placeholder *> list);
  Placeholder *getFirstUnallocated(llvm::ArrayRef<Placeholder *> list) const;

  /// Ends the binding of \p P, if any.
  void erase(Placeholder *P);
  void clear();

  /// Replaces the tensor \p dst binds to its placeholder named \p name by a
  /// copy of the tensor bound here to the placeholder of that name.
  void copyToTarget(llvm::StringRef name, PlaceholderBindings &dst) const;
  void copyTrainableWeightsTo(PlaceholderBindings &dst) const;

  /// Deep copies of every tensor, bound to the same placeholders.
  PlaceholderBindings clone() const;
  /// Deep copies, bound to the placeholders of \p newPHs named alike.
  PlaceholderBindings clone(llvm::ArrayRef<Placeholder *> newPHs) const;

  /// Bytes of all bound tensors' types.
  uint64_t getDataSize() const;

  /// True when both are null, or both bind the same names to tensors equal
  /// within \p allowedError.
  static bool compare(const PlaceholderBindings *A,
                      const PlaceholderBindings *B,
                      float allowedError = 0.0001f);

  const PlaceholderMap &pairs() const { return map_; }
  size_t size() const { return map_.size(); }

private:
  /// Hands a pooled tensor back to its pool.
  static void release(Tensor &T);

  PlaceholderMap map_;
};

} // namespace tarq

#endif // TARQ_GRAPH_PLACEHOLDERBINDINGS_H
