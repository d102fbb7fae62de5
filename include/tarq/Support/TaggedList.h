#ifndef TARQ_SUPPORT_TAGGEDLIST_H
#define TARQ_SUPPORT_TAGGEDLIST_H

#include "glog/logging.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace tarq {

template <typename T, typename Traits> class TaggedList;
template <typename T> class TaggedListIterator;

namespace tagged_list_details {

class ListImpl;

/// The link that every element of a TaggedList derives from: the neighbours
/// and the order tag. A node in no list has null links.
class NodeBase {
public:
  NodeBase() = default;
  // A copy of an element is a new node: it is in no list.
  NodeBase(const NodeBase &) {}
  NodeBase &operator=(const NodeBase &) { return *this; }

  bool inList() const { return next_ != nullptr; }

  /// Tags strictly increase along a list; meaningless while in no list.
  uint32_t getOrderTag() const { return tag_; }

  /// True when this node comes before \p other; both must be in one list.
  bool comesBefore(const NodeBase &other) const { return tag_ < other.tag_; }

private:
  friend class ListImpl;
  template <typename T> friend class tarq::TaggedListIterator;
  template <typename T, typename Traits> friend class tarq::TaggedList;

  NodeBase *prev_ = nullptr;
  NodeBase *next_ = nullptr;
  uint32_t tag_ = 0;
};

/// Fixed-point fractions (value / 2^32) indexed by floor(log2(size)):
/// entry k is floor(2^31 * 2^(k/31)), the last one saturated. Twice an
/// entry is the factor by which a renumbering window's allowance grows per
/// doubling of the window.
inline constexpr uint32_t factorForSizeClass[32] = {
    2147483648u, 2196041336u, 2245696983u, 2296475416u, 2348402022u,
    2401502763u, 2455804188u, 2511333446u, 2568118301u, 2626187142u,
    2685569004u, 2746293574u, 2808391215u, 2871892972u, 2936830595u,
    3003236550u, 3071144040u, 3140587016u, 3211600197u, 3284219088u,
    3358479997u, 3434420051u, 3512077219u, 3591490326u, 3672699079u,
    3755744077u, 3840666843u, 3927509834u, 4016316469u, 4107131151u,
    4199999282u, 4294967295u};

/// The untyped core of a TaggedList: a circular list through a sentinel
/// whose tag is 0 (standing for 2^32 after the last node).
class ListImpl {
public:
  ListImpl() { sentinel_.prev_ = sentinel_.next_ = &sentinel_; }
  ListImpl(const ListImpl &) = delete;
  ListImpl &operator=(const ListImpl &) = delete;

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

protected:
  NodeBase *sentinel() { return &sentinel_; }
  const NodeBase *sentinel() const { return &sentinel_; }

  /// Links \p node before \p pos, counts it and gives it the midpoint of
  /// its neighbours' tags, renumbering when they leave no room.
  void link(NodeBase *pos, NodeBase *node);

  /// Unlinks \p node, uncounts it and clears its links; other tags stay.
  /// Returns the node that followed it.
  NodeBase *unlink(NodeBase *node);

  /// Relabels a window around \p node, which was just linked after \p prev
  /// and counted in the size. The window is the smallest aligned block of
  /// tags around prev's tag that is sparse enough for the list's size.
  void renumber(NodeBase *prev, NodeBase *node);

private:
  NodeBase sentinel_;
  uint32_t size_ = 0;
};

inline void ListImpl::link(NodeBase *pos, NodeBase *node) {
  ++size_;
  NodeBase *prev = pos->prev_;
  node->prev_ = prev;
  node->next_ = pos;
  prev->next_ = node;
  pos->prev_ = node;
  // Modulo 2^32, so the sentinel's 0 after the last node reads as 2^32.
  const uint32_t gap = pos->tag_ - prev->tag_;
  node->tag_ = prev->tag_ + gap / 2;
  if (gap < 2) {
    renumber(prev, node);
  }
}

inline NodeBase *ListImpl::unlink(NodeBase *node) {
  --size_;
  NodeBase *next = node->next_;
  node->prev_->next_ = next;
  next->prev_ = node->prev_;
  node->prev_ = nullptr;
  node->next_ = nullptr;
  return next;
}

inline void ListImpl::renumber(NodeBase *prev, NodeBase *node) {
  unsigned sizeClass = 0;
  for (uint32_t s = size_; s > 1; s >>= 1) {
    ++sizeClass;
  }
  const uint64_t factor = factorForSizeClass[sizeClass];

  // The window [lo, hi] grows to aligned blocks of 2^(level+1) tags around
  // prev's tag until it holds no more nodes than the allowance.
  uint32_t lo = prev->tag_;
  uint32_t hi = prev->tag_;
  NodeBase *leftmost = prev;
  NodeBase *rightmost = node;
  uint64_t count = 2;
  uint64_t allowance = 1;
  for (unsigned level = 0; level < 32;) {
    const uint32_t bit = uint32_t(1) << level;
    if (lo & bit) {
      lo -= bit;
      // The sentinel (tag 0) joins here once lo has reached 0.
      while (leftmost != &sentinel_ && leftmost->prev_->tag_ >= lo) {
        leftmost = leftmost->prev_;
        ++count;
      }
    } else {
      hi += bit;
      while (rightmost->next_ != &sentinel_ && rightmost->next_->tag_ <= hi) {
        rightmost = rightmost->next_;
        ++count;
      }
    }
    ++level;
    if (level == 32) {
      break;
    }
    allowance = ((2 * allowance * factor) >> 32) + 1;
    if (allowance >= count) {
      break;
    }
  }

  // Spread the window evenly, leaving up to count / 8 extra steps of room
  // just before the new node, where the next insertions are likely.
  const uint64_t range = uint64_t(hi) - lo;
  const uint64_t slack = std::min((count - 1) / 8, range - (count - 1));
  const uint64_t step = std::max<uint64_t>(range / (count - 1 + slack), 1);
  uint64_t tag = lo;
  for (NodeBase *n = leftmost; n != node; n = n->next_, tag += step) {
    n->tag_ = uint32_t(tag);
  }
  tag = hi;
  for (NodeBase *n = rightmost;; n = n->prev_, tag -= step) {
    n->tag_ = uint32_t(tag);
    if (n == node) {
      break;
    }
  }
}

} // namespace tagged_list_details

/// A bidirectional iterator over a TaggedList of \p T (const T for reading
/// only).
template <typename T> class TaggedListIterator {
  using NodePtr = std::conditional_t<std::is_const<T>::value,
                                     const tagged_list_details::NodeBase *,
                                     tagged_list_details::NodeBase *>;

public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = std::remove_const_t<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = T *;
  using reference = T &;

  TaggedListIterator() = default;
  /// The position of \p node, which is in a list.
  explicit TaggedListIterator(T *node) : node_(node) {}

  template <typename U, typename = std::enable_if_t<
                            std::is_same<const U, T>::value &&
                            !std::is_same<U, T>::value>>
  TaggedListIterator(const TaggedListIterator<U> &other)
      : node_(other.node_) {}

  reference operator*() const { return *static_cast<T *>(node_); }
  pointer operator->() const { return static_cast<T *>(node_); }

  TaggedListIterator &operator++() {
    node_ = node_->next_;
    return *this;
  }
  TaggedListIterator operator++(int) {
    TaggedListIterator old = *this;
    ++*this;
    return old;
  }
  TaggedListIterator &operator--() {
    node_ = node_->prev_;
    return *this;
  }
  TaggedListIterator operator--(int) {
    TaggedListIterator old = *this;
    --*this;
    return old;
  }

  friend bool operator==(const TaggedListIterator &a,
                         const TaggedListIterator &b) {
    return a.node_ == b.node_;
  }
  friend bool operator!=(const TaggedListIterator &a,
                         const TaggedListIterator &b) {
    return a.node_ != b.node_;
  }

private:
  template <typename U> friend class TaggedListIterator;
  template <typename U, typename Traits> friend class TaggedList;

  static TaggedListIterator fromNode(NodePtr node) {
    TaggedListIterator it;
    it.node_ = node;
    return it;
  }

  NodePtr node_ = nullptr;
};

/// An intrusive, circular, doubly linked list whose nodes carry order tags,
/// so that the order of two nodes is known in constant time. The list owns
/// its nodes. \p Traits supplies the hooks addNodeToList (a node joins),
/// removeNodeFromList (a node leaves) and deleteNode (destroy a removed
/// node). The traits object sits at the list's own address, so it can find
/// the object that holds the list. The instruction list of the low-level
/// program is one.
template <typename T, typename Traits>
class TaggedList : private Traits, private tagged_list_details::ListImpl {
  static_assert(std::is_base_of<tagged_list_details::NodeBase, T>::value,
                "list elements derive from tagged_list_details::NodeBase");

public:
  using iterator = TaggedListIterator<T>;
  using const_iterator = TaggedListIterator<const T>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  TaggedList() = default;
  ~TaggedList() { clear(); }

  using ListImpl::empty;
  using ListImpl::size;

  iterator begin() { return iterator::fromNode(sentinel()->next_); }
  iterator end() { return iterator::fromNode(sentinel()); }
  const_iterator begin() const {
    return const_iterator::fromNode(sentinel()->next_);
  }
  const_iterator end() const { return const_iterator::fromNode(sentinel()); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const {
    return const_reverse_iterator(end());
  }
  const_reverse_iterator rend() const {
    return const_reverse_iterator(begin());
  }

  T &front() {
    CHECK(!empty());
    return *begin();
  }
  T &back() {
    CHECK(!empty());
    return *std::prev(end());
  }

  /// Inserts \p node, which is in no list, before \p pos; returns its
  /// position.
  iterator insert(iterator pos, T *node) {
    CHECK(!node->inList()) << "a node is in one list at a time";
    CHECK_LT(size(), UINT32_MAX) << "a tagged list holds below 2^32 nodes";
    Traits::addNodeToList(node);
    link(pos.node_, node);
    return iterator(node);
  }

  void push_back(T *node) { insert(end(), node); }

  /// Takes the node at \p pos out of the list without destroying it;
  /// returns the position after it.
  iterator remove(iterator pos) {
    CHECK(pos != end()) << "the end is not a node";
    T *node = &*pos;
    Traits::removeNodeFromList(node);
    return iterator::fromNode(unlink(node));
  }

  /// Removes the node at \p pos and destroys it; returns the position after
  /// it.
  iterator erase(iterator pos) {
    T *node = &*pos;
    iterator next = remove(pos);
    Traits::deleteNode(node);
    return next;
  }

  /// Removes and destroys every node, from the first to the last.
  void clear() {
    while (size() != 0) {
      T *node = static_cast<T *>(sentinel()->next_);
      Traits::removeNodeFromList(node);
      unlink(node);
      Traits::deleteNode(node);
    }
  }

  /// Moves the node at \p node from \p from (possibly this list) to before
  /// \p pos: it leaves \p from's links and count without the remove hook,
  /// then joins this list as insert does. Returns its new position.
  iterator splice(iterator pos, TaggedList &from, iterator node) {
    CHECK(node != from.end()) << "the end is not a node";
    if (pos == node) {
      return node;
    }
    T *n = &*node;
    from.unlink(n);
    return insert(pos, n);
  }
};

} // namespace tarq

#endif // TARQ_SUPPORT_TAGGEDLIST_H
