#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_NODESPLITTING_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_NODESPLITTING_H

#include "tarq/Graph/Graph.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarq {

/// A box of a tensor: one half-open interval [first, second) per dimension.
/// Node splitting describes the part of a result that one clone computes,
/// and the parts of the operands it needs, with these.
class SliceRange {
public:
  using Interval = std::pair<dim_t, dim_t>;

  SliceRange() = default;
  /// The whole of \p type.
  explicit SliceRange(TypeRef type);
  /// The part of its input that \p slice reads.
  explicit SliceRange(const SliceNode *slice);
  explicit SliceRange(std::vector<Interval> ranges)
      : ranges_(std::move(ranges)) {}

  size_t getNumDims() const { return ranges_.size(); }
  /// second - first per dimension.
  std::vector<dim_t> getSizes() const;
  /// first per dimension.
  std::vector<dim_t> getStarts() const;
  Interval &operator[](size_t dim) { return ranges_[dim]; }
  const Interval &operator[](size_t dim) const { return ranges_[dim]; }
  llvm::ArrayRef<Interval> getRanges() const { return ranges_; }

  bool operator==(const SliceRange &other) const {
    return ranges_ == other.ranges_;
  }
  bool operator!=(const SliceRange &other) const { return !(*this == other); }

  /// Per dimension: the size, "[", the start, ":", the stop and ") ".
  std::string toString() const;

  /// The intervals of dimensions \p first to \p last, both included.
  SliceRange extractRanges(size_t first, size_t last) const;
  /// Dimension i of the result is dimension \p shuffle[i] of this one; with
  /// \p invert, dimension \p shuffle[i] of the result is dimension i.
  SliceRange shuffleRanges(llvm::ArrayRef<size_t> shuffle, bool invert) const;

private:
  std::vector<Interval> ranges_;
};

/// How result 0 of a node is cut. The kind tells the families apart.
enum class SplitNodeOptionKind : uint32_t {
  SliceRanges = 0,
  NumChunks = 1,
  ChunkSize = 2,
  ChunkSizes = 3,
  ChunkWeights = 4,
};

class SplitNodeOption {
public:
  virtual ~SplitNodeOption() = default;
  SplitNodeOptionKind getKind() const { return kind_; }

protected:
  explicit SplitNodeOption(SplitNodeOptionKind kind) : kind_(kind) {}

private:
  SplitNodeOptionKind kind_;
};

/// An option that cuts each of its dimensions into consecutive chunks,
/// independently of the others: the slices form a grid.
class SplitNodeOptionOrthogonal : public SplitNodeOption {
public:
  llvm::ArrayRef<size_t> getSplitDims() const { return splitDims_; }
  /// The position of \p dim among the split dimensions; fatal when it is not
  /// one of them.
  size_t getSplitDimIdx(dim_t dim) const;
  /// The chunk sizes of a stretch of \p dimSize elements of dimension \p dim,
  /// in order along it; they add up to \p dimSize.
  virtual std::vector<dim_t> splitAlongDim(size_t dim,
                                           dim_t dimSize) const = 0;

protected:
  SplitNodeOptionOrthogonal(SplitNodeOptionKind kind,
                            llvm::ArrayRef<size_t> splitDims)
      : SplitNodeOption(kind), splitDims_(splitDims.begin(), splitDims.end()) {
  }

  llvm::SmallVector<size_t, 6> splitDims_;
};

/// A given number of chunks per dimension, as equal as possible.
class SplitNodeByNumChunks final : public SplitNodeOptionOrthogonal {
public:
  SplitNodeByNumChunks(llvm::ArrayRef<size_t> splitDims,
                       llvm::ArrayRef<dim_t> numChunks,
                       bool largerChunksFirst = true);
  std::vector<dim_t> splitAlongDim(size_t dim, dim_t dimSize) const override;

private:
  llvm::SmallVector<dim_t, 6> numChunks_;
  bool largerChunksFirst_;
};

/// Chunks of a given size per dimension, one odd chunk for the remainder.
class SplitNodeByChunkSize final : public SplitNodeOptionOrthogonal {
public:
  SplitNodeByChunkSize(llvm::ArrayRef<size_t> splitDims,
                       llvm::ArrayRef<dim_t> chunkSize,
                       bool largerChunksFirst = true);
  std::vector<dim_t> splitAlongDim(size_t dim, dim_t dimSize) const override;

private:
  llvm::SmallVector<dim_t, 6> chunkSize_;
  bool largerChunksFirst_;
};

/// The chunk sizes of each dimension, given outright.
class SplitNodeByChunkSizes final : public SplitNodeOptionOrthogonal {
public:
  SplitNodeByChunkSizes(llvm::ArrayRef<size_t> splitDims,
                        std::vector<std::vector<dim_t>> chunkSizes);
  std::vector<dim_t> splitAlongDim(size_t dim, dim_t dimSize) const override;

private:
  std::vector<std::vector<dim_t>> chunkSizes_;
};

/// Chunks of each dimension sized in proportion to weights.
class SplitNodeByChunkWeights final : public SplitNodeOptionOrthogonal {
public:
  SplitNodeByChunkWeights(llvm::ArrayRef<size_t> splitDims,
                          std::vector<std::vector<float>> chunkWeights);
  std::vector<dim_t> splitAlongDim(size_t dim, dim_t dimSize) const override;

private:
  std::vector<std::vector<float>> chunkWeights_;
};

/// The slices of result 0, listed outright; they should partition it.
class SplitNodeBySliceRanges final : public SplitNodeOption {
public:
  explicit SplitNodeBySliceRanges(std::vector<SliceRange> sliceRanges)
      : SplitNodeOption(SplitNodeOptionKind::SliceRanges),
        sliceRanges_(std::move(sliceRanges)) {}
  const std::vector<SliceRange> &getSliceRanges() const {
    return sliceRanges_;
  }

private:
  std::vector<SliceRange> sliceRanges_;
};

/// From a slice of result 0 to the slice of one operand that computing it
/// needs; the flag is false when no usable slice exists.
using CheckedSliceRangeMap =
    std::function<std::pair<bool, SliceRange>(const SliceRange &)>;
/// An operand index with its map.
using OpIdxAndMap = std::pair<unsigned, CheckedSliceRangeMap>;
/// Patches a clone (its members, such as pads and group) given the node it
/// was cloned from and the slices of its inputs and results.
using SplitNodeModifier = std::function<void(
    const Node *node, Node *clone, const std::vector<SliceRange> &inputRanges,
    const std::vector<SliceRange> &outputRanges)>;
/// Whether a node may be replaced by the given split nodes.
using SplitNodeConstraint =
    std::function<bool(const Node *node, const std::vector<Node *> &splits)>;
/// From each split node to the clones that replaced it, in slice order. The
/// keys were erased by the split; they only name what was split.
using NodeToSplitNodesMap = std::unordered_map<Node *, std::vector<Node *>>;
using SplitNodeOptionMap =
    std::unordered_map<const Node *, const SplitNodeOption *>;
using SplitNodeConstraintMap =
    std::unordered_map<const Node *, const SplitNodeConstraint *>;

/// The map that needs the same slice.
std::pair<bool, SliceRange> CheckedSliceRangeMapIdentity(const SliceRange &r);
/// The modifier that changes nothing.
void SplitNodeModifierNop(const Node *node, Node *clone,
                          const std::vector<SliceRange> &inputRanges,
                          const std::vector<SliceRange> &outputRanges);

/// The input window of an output slice of one spatial dimension of a
/// convolution or pooling.
struct ConvInputRangeAndPads {
  /// The window touches at least one real input element.
  bool valid;
  SliceRange::Interval inputRange;
  /// The parts of the window before and after the input.
  SliceRange::Interval pads;
};
ConvInputRangeAndPads
getConvInputCheckedRangeAndPads(SliceRange::Interval outputSliceRange,
                                SliceRange::Interval inputRange,
                                unsigned kernel, unsigned stride,
                                SliceRange::Interval pads, unsigned dilation);

/// The input channels that an output channel slice of a grouped convolution
/// needs; exact when they are all of those of whole groups or of one group.
struct ConvInputChannelRange {
  bool exact;
  SliceRange::Interval inputRange;
};
ConvInputChannelRange
getConvInputChannelCheckedRange(SliceRange::Interval outputSliceRange,
                                dim_t inputChannels, dim_t outputChannels,
                                unsigned group);

/// Replaces \p node by clones that compute slices of its result 0, as
/// \p option cuts it and \p constraint accepts (either may be null, not
/// both). The clones, in slice order, or an empty list when the node is not
/// split (its kind has no split support, or the cut was refused).
Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeOption *option,
                                        const SplitNodeConstraint *constraint);
Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeOption &option);
Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeConstraint &constraint);

/// Splits the nodes of \p F, last to first, each with its option and
/// constraint; nodes with neither are skipped.
Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeOptionMap &options,
                                         const SplitNodeConstraintMap &constraints);
Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeOption &option);
Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeConstraint &constraint);

/// Splits \p node, then the producers of the inputs its clones slice, up to
/// \p maxDepth levels, so that a chain is cut into parallel strands. With
/// \p singleUseOnly, values read elsewhere too are left whole.
Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeOption *option,
                     const SplitNodeConstraint *constraint, unsigned maxDepth,
                     bool singleUseOnly);
Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeOption &option,
                     unsigned maxDepth, bool singleUseOnly);
Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeConstraint &constraint,
                     unsigned maxDepth, bool singleUseOnly);

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_NODESPLITTING_H
