#ifndef TARQ_OPTIMIZER_IROPTIMIZER_VALUEUSES_H
#define TARQ_OPTIMIZER_IROPTIMIZER_VALUEUSES_H

#include "tarq/IR/IR.h"
#include "tarq/IR/IRUtils.h"

#include "llvm/ADT/SmallVector.h"

#include <iterator>

namespace tarq {

/// Every use of a value, then every use of each tensor view of it met on
/// the way (views of views included), view after view in the order they
/// were met. The IR passes find all readers and writers of a buffer
/// through it, whatever view they reach the buffer by; the runtime bundle
/// decides from it whether a placeholder is read or written. The use lists
/// must not change while a range is walked: collect the uses first to
/// rewrite them.
class ValueUses {
public:
  class ValueUsesIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Use;
    using difference_type = std::ptrdiff_t;
    using pointer = const Use *;
    using reference = const Use &;

    /// The end iterator.
    ValueUsesIterator() = default;
    explicit ValueUsesIterator(const Value *V) {
      values_.push_back(V);
      enterValue(0);
    }

    reference operator*() const { return *use_; }
    pointer operator->() const { return &*use_; }

    ValueUsesIterator &operator++() {
      if (++use_ == values_[idx_]->getUsers().end()) {
        enterValue(idx_ + 1);
      } else {
        noteView();
      }
      return *this;
    }

    bool operator==(const ValueUsesIterator &other) const {
      if (atEnd() || other.atEnd()) {
        return atEnd() == other.atEnd();
      }
      return idx_ == other.idx_ && use_ == other.use_ &&
             values_[idx_] == other.values_[other.idx_];
    }
    bool operator!=(const ValueUsesIterator &other) const {
      return !(*this == other);
    }

  private:
    bool atEnd() const { return idx_ >= values_.size(); }

    /// Moves to the first use of the first value from \p idx on that has
    /// uses; past the last one the iterator is at the end.
    void enterValue(size_t idx) {
      for (idx_ = idx; idx_ < values_.size(); ++idx_) {
        const Value::UseList &uses = values_[idx_]->getUsers();
        if (!uses.empty()) {
          use_ = uses.begin();
          noteView();
          return;
        }
      }
    }

    /// A use by a view makes the view's own uses part of the walk.
    void noteView() {
      const Instruction *user = use_->getUser();
      if (isTensorView(user) && values_.back() != user) {
        values_.push_back(user);
      }
    }

    llvm::SmallVector<const Value *, 4> values_;
    size_t idx_{0};
    Value::UseList::const_iterator use_;
  };

  explicit ValueUses(const Value *V) : V_(V) {}

  ValueUsesIterator begin() const { return ValueUsesIterator(V_); }
  ValueUsesIterator end() const { return ValueUsesIterator(); }

private:
  const Value *V_;
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_IROPTIMIZER_VALUEUSES_H
