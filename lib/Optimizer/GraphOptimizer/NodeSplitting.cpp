/*
 * Splits a graph node into smaller nodes that together compute the same result. A split option, or
 * a search that raises the chunk count until a constraint accepts, cuts result 0 into slices, and
 * maps chosen by node kind tell which part of each input a slice needs. The split is first tried
 * on detached clones and only then written into the graph as input slices, one clone per slice and
 * a chain of inserts that rebuilds the results. The drivers at the end apply this to a whole
 * function or carry it upwards into the producers of the inputs.
 */
#include "tarq/Optimizer/GraphOptimizer/NodeSplitting.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/ScopeExit.h"

#include <algorithm>
#include <limits>
#include <list>
#include <memory>

namespace tarq {

//===----------------------------------------------------------------------===//
// Slice ranges
//===----------------------------------------------------------------------===//

SliceRange::SliceRange(TypeRef type) {
  // Intervals are half-open: a dimension of size 5 becomes [0,5), so a size is the second bound
  // minus the first.
  for (dim_t size : type->dims()) {
    ranges_.emplace_back(0, size);
  }
}

SliceRange::SliceRange(const SliceNode *slice) {
  // The ranges are in the coordinates of the value being sliced, with the extents taken from the
  // slice's result: start 2 and result size 3 give [2,5).
  llvm::ArrayRef<unsigned> start = slice->getStart();
  llvm::ArrayRef<dim_t> sizes = slice->getResult().dims();
  for (size_t k = 0; k < start.size(); ++k) {
    ranges_.emplace_back(start[k], start[k] + sizes[k]);
  }
}

std::vector<dim_t> SliceRange::getSizes() const {
  std::vector<dim_t> sizes;
  for (const Interval &r : ranges_) {
    sizes.push_back(r.second - r.first);
  }
  return sizes;
}

std::vector<dim_t> SliceRange::getStarts() const {
  std::vector<dim_t> starts;
  for (const Interval &r : ranges_) {
    starts.push_back(r.first);
  }
  return starts;
}

std::string SliceRange::toString() const {
  std::string text;
  for (const Interval &r : ranges_) {
    text += std::to_string(r.second - r.first) + "[" +
            std::to_string(r.first) + ":" + std::to_string(r.second) + ") ";
  }
  return text;
}

// Both bounds are inclusive dimension indices, hence the extra one on the end iterator: (1, 2) on
// a rank-3 range returns dimensions 1 and 2.
SliceRange SliceRange::extractRanges(size_t first, size_t last) const {
  return SliceRange(std::vector<Interval>(ranges_.begin() + first,
                                          ranges_.begin() + last + 1));
}

// Without invert, entry i of the result comes from entry shuffle[i], as a transpose forms its
// output shape. With invert the move is undone: shuffle {0,2,3,1} applied to ranges in the order
// n,h,w,c gives n,c,h,w. The shuffle must be a permutation of all dimensions.
SliceRange SliceRange::shuffleRanges(llvm::ArrayRef<size_t> shuffle,
                                     bool invert) const {
  std::vector<Interval> result(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (invert) {
      result[shuffle[i]] = ranges_[i];
    } else {
      result[i] = ranges_[shuffle[i]];
    }
  }
  return SliceRange(std::move(result));
}

//===----------------------------------------------------------------------===//
// Split options
//===----------------------------------------------------------------------===//

size_t SplitNodeOptionOrthogonal::getSplitDimIdx(dim_t dim) const {
  // The returned position also indexes the array of chunk settings that a derived option keeps in
  // parallel to splitDims_. A dimension that was not registered aborts instead of reading another
  // dimension's setting.
  auto splitDimsIt = std::find(splitDims_.begin(), splitDims_.end(), dim);
  CHECK(splitDimsIt != splitDims_.end())
      << "Split dimension '" << dim
      << "' invalid! Not registered in this SplitNodeOption!";
  return splitDimsIt - splitDims_.begin();
}

SplitNodeByNumChunks::SplitNodeByNumChunks(llvm::ArrayRef<size_t> splitDims,
                                           llvm::ArrayRef<dim_t> numChunks,
                                           bool largerChunksFirst)
    : SplitNodeOptionOrthogonal(SplitNodeOptionKind::NumChunks, splitDims),
      numChunks_(numChunks.begin(), numChunks.end()),
      largerChunksFirst_(largerChunksFirst) {
  CHECK_EQ(splitDims.size(), numChunks.size())
      << "Mismatch between 'splitDims' and 'numChunks' array sizes!";
}

// Sizes differ by at most one, and the remainder is dealt out one element at a time from the front
// or from the back. Size 10 in 4 chunks gives 3,3,2,2 with larger chunks first and 2,2,3,3
// otherwise. The upper limit on numChunks rules out empty chunks.
std::vector<dim_t> SplitNodeByNumChunks::splitAlongDim(size_t dim,
                                                       dim_t dimSize) const {
  const dim_t numChunks = numChunks_[getSplitDimIdx(dim_t(dim))];
  CHECK((1 <= numChunks) && (numChunks <= dimSize))
      << "SplitNodeByNumChunks: Invalid number of chunks '" << numChunks
      << "' for splitting a dimension with size '" << dimSize << "'!";
  const dim_t q = dimSize / numChunks;
  const dim_t r = dimSize % numChunks;
  std::vector<dim_t> sizes(numChunks, q);
  for (dim_t i = 0; i < r; ++i) {
    sizes[largerChunksFirst_ ? i : numChunks - 1 - i] += 1;
  }
  return sizes;
}

SplitNodeByChunkSize::SplitNodeByChunkSize(llvm::ArrayRef<size_t> splitDims,
                                           llvm::ArrayRef<dim_t> chunkSize,
                                           bool largerChunksFirst)
    : SplitNodeOptionOrthogonal(SplitNodeOptionKind::ChunkSize, splitDims),
      chunkSize_(chunkSize.begin(), chunkSize.end()),
      largerChunksFirst_(largerChunksFirst) {
  CHECK_EQ(splitDims.size(), chunkSize.size())
      << "Mismatch between 'splitDims' and 'chunkSize' array sizes!";
}

// All chunks have the configured size except one that takes the remainder, if there is one. Size
// 10 with chunks of 4 gives 4,4,2, or 2,4,4 when larger chunks do not come first.
std::vector<dim_t> SplitNodeByChunkSize::splitAlongDim(size_t dim,
                                                       dim_t dimSize) const {
  const dim_t chunkSize = chunkSize_[getSplitDimIdx(dim_t(dim))];
  CHECK((1 <= chunkSize) && (chunkSize <= dimSize))
      << "SplitNodeByChunkSize: Invalid chunk size '" << chunkSize
      << "' for splitting a dimension with size '" << dimSize << "'!";
  const dim_t q = dimSize / chunkSize;
  const dim_t r = dimSize % chunkSize;
  std::vector<dim_t> sizes(q, chunkSize);
  if (r) {
    // The odd chunk goes last when the larger chunks come first.
    sizes.insert(largerChunksFirst_ ? sizes.end() : sizes.begin(), r);
  }
  return sizes;
}

SplitNodeByChunkSizes::SplitNodeByChunkSizes(
    llvm::ArrayRef<size_t> splitDims,
    std::vector<std::vector<dim_t>> chunkSizes)
    : SplitNodeOptionOrthogonal(SplitNodeOptionKind::ChunkSizes, splitDims),
      chunkSizes_(std::move(chunkSizes)) {
  // The member is checked because the parameter has already been moved from.
  CHECK_EQ(splitDims.size(), chunkSizes_.size())
      << "Mismatch between 'splitDims' and 'chunkSizes' array sizes!";
}

// Returns the listed sizes unchanged. Only their count and sign are tested here; that they add up
// to dimSize is enforced by splitSliceRanges, which receives them.
std::vector<dim_t> SplitNodeByChunkSizes::splitAlongDim(size_t dim,
                                                        dim_t dimSize) const {
  const std::vector<dim_t> &sizes = chunkSizes_[getSplitDimIdx(dim_t(dim))];
  const size_t numChunks = sizes.size();
  CHECK((1 <= numChunks) && (numChunks <= dimSize))
      << "SplitNodeByChunkSizes: Invalid number of sizes '" << numChunks
      << "' for splitting a dimension with size '" << dimSize << "'!";
  for (dim_t chunkSize : sizes) {
    CHECK_GT(chunkSize, 0u)
        << "SplitNodeByChunkSizes: Chunk size 0 is not allowed!";
  }
  return sizes;
}

SplitNodeByChunkWeights::SplitNodeByChunkWeights(
    llvm::ArrayRef<size_t> splitDims,
    std::vector<std::vector<float>> chunkWeights)
    : SplitNodeOptionOrthogonal(SplitNodeOptionKind::ChunkWeights, splitDims),
      chunkWeights_(std::move(chunkWeights)) {
  CHECK_EQ(splitDims.size(), chunkWeights_.size())
      << "Mismatch between 'splitDims' and 'chunkWeights' array sizes!";
}

// Weights are relative and need not add up to one. Weights {1,3} over size 4 start at {1,1}; the
// second chunk is below its share both times, which leads to {1,2} and then {1,3}.
std::vector<dim_t>
SplitNodeByChunkWeights::splitAlongDim(size_t dim, dim_t dimSize) const {
  const std::vector<float> &weights =
      chunkWeights_[getSplitDimIdx(dim_t(dim))];
  const size_t numChunks = weights.size();
  CHECK((1 <= numChunks) && (numChunks <= dimSize))
      << "SplitNodeByChunkWeights: Invalid number of weights '" << numChunks
      << "' for splitting a dimension with size '" << dimSize << "'!";
  float total = 0.0f;
  for (float weight : weights) {
    CHECK_GT(weight, 0.f) << "SplitNodeByChunkWeights: Chunk weight '"
                          << weight << "' invalid! Should be strictly positive!";
    total += weight;
  }
  // Every chunk starts with one element; each remaining element goes to the
  // chunk furthest below its share.
  std::vector<dim_t> sizes(numChunks, 1);
  // One element is handed out per round, dimSize minus numChunks in total, so the sizes add up to
  // dimSize exactly, with no rounding to repair. The cost grows with dimSize times the number of
  // chunks.
  for (dim_t unit = numChunks; unit < dimSize; ++unit) {
    size_t best = 0;
    float bestDeficit = std::numeric_limits<float>::lowest();
    for (size_t i = 0; i < numChunks; ++i) {
      const float deficit =
          weights[i] - (float(sizes[i]) / float(dimSize)) * total;
      // The strict comparison gives a tie to the chunk with the lower index, which keeps the
      // outcome deterministic.
      if (deficit > bestDeficit) {
        bestDeficit = deficit;
        best = i;
      }
    }
    sizes[best] += 1;
  }
  return sizes;
}

//===----------------------------------------------------------------------===//
// The split procedure
//===----------------------------------------------------------------------===//

std::pair<bool, SliceRange> CheckedSliceRangeMapIdentity(const SliceRange &r) {
  // Fits operands that have the shape of the result, where each element depends only on the
  // element at the same position.
  return {true, r};
}

// Used for the kinds whose clones need new result types but no change to their parameters.
void SplitNodeModifierNop(const Node *, Node *,
                          const std::vector<SliceRange> &,
                          const std::vector<SliceRange> &) {}

namespace {

/// The kinds whose input maps need only stay inside the input: a strided
/// window may leave its last rows and columns unread.
const std::vector<Kinded::Kind> weakOutToInMappingNodeKinds = {
    Kinded::Kind::ConvolutionNodeKind,
    Kinded::Kind::MaxPoolNodeKind,
    Kinded::Kind::AvgPoolNodeKind,
};

// A mapped range counts only if its map succeeded, it has at least one dimension and none of its
// intervals is empty. A convolution slice whose window lies wholly in the padding fails here.
bool isUsable(const std::pair<bool, SliceRange> &mapped) {
  const SliceRange &range = mapped.second;
  if (!mapped.first || range.getNumDims() == 0) {
    return false;
  }
  for (const SliceRange::Interval &r : range.getRanges()) {
    if (r.first >= r.second) {
      return false;
    }
  }
  return true;
}

// Compares ranges pairwise, so both vectors need the same length. It is used with the whole output
// to prove that a map reaches the whole operand.
bool isMappingExact(const CheckedSliceRangeMap &map,
                    const std::vector<SliceRange> &outputs,
                    const std::vector<SliceRange> &inputs) {
  bool exact = true;
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto mapped = map(outputs[i]);
    exact &= mapped.first && mapped.second == inputs[i];
  }
  return exact;
}

// Cuts every range along dim and leaves the other dimensions alone. Calling it once per dimension
// builds a grid: 2 chunks along dimension 0 and then 3 along dimension 1 give 6 ranges, with the
// dimension cut last varying fastest.
std::vector<SliceRange> splitSliceRanges(const std::vector<SliceRange> &ranges,
                                         size_t dim,
                                         const SplitNodeOptionOrthogonal *option) {
  std::vector<SliceRange> result;
  for (const SliceRange &range : ranges) {
    const dim_t dimSize = range[dim].second - range[dim].first;
    std::vector<dim_t> chunkSizes = option->splitAlongDim(dim, dimSize);
    dim_t chunkSizesSum = 0;
    for (dim_t chunkSize : chunkSizes) {
      CHECK(chunkSize > 0) << "Chunk size 0 is not allowed!";
      chunkSizesSum += chunkSize;
    }
    // Options with explicit sizes are held to account here: a gap or an excess would leave part of
    // the result uncomputed or reach beyond it.
    CHECK(dimSize == chunkSizesSum)
        << "Inconsistent splitting of dimension " << dim << " with size "
        << dimSize << " into chunks with total size " << chunkSizesSum << "!";
    std::vector<SliceRange> splitRanges;
    // Counting starts at the range's own lower bound, not at 0, because the range may already be
    // one piece of a larger whole.
    dim_t start = range[dim].first;
    for (dim_t chunkSize : chunkSizes) {
      SliceRange piece = range;
      piece[dim] = {start, start + chunkSize};
      start += chunkSize;
      splitRanges.push_back(std::move(piece));
    }
    CHECK(splitRanges.back()[dim].second == range[dim].second)
        << "Inconsistent splitting of SliceRange!";
    result.insert(result.end(), splitRanges.begin(), splitRanges.end());
  }
  return result;
}

/// The mapped ranges of the inputs (by input index) and of the results for
/// the output slice \p slice; \p valid becomes false when a map gives an
/// unusable range.
void mapRanges(const Node *node, const SliceRange &slice,
               const std::vector<OpIdxAndMap> &inputIdxAndMaps,
               const std::vector<OpIdxAndMap> &outputIdxAndMaps,
               std::vector<SliceRange> &inputRanges,
               std::vector<SliceRange> &outputRanges, bool *valid) {
  // The callers reuse these vectors from slice to slice, so both are reset to one empty range per
  // operand first.
  inputRanges.assign(node->getNumInputs(), SliceRange());
  outputRanges.assign(node->getNumResults(), SliceRange());
  for (const OpIdxAndMap &entry : inputIdxAndMaps) {
    auto mapped = entry.second(slice);
    // The trial run passes valid to learn whether the split is possible. The run that edits the
    // graph passes null, as the same slices have been through the trial already.
    if (valid) {
      *valid = *valid && isUsable(mapped);
    }
    inputRanges[entry.first] = mapped.second;
  }
  // Result 0 is the one being cut, so its range is the slice itself and no map is needed for it.
  outputRanges[0] = slice;
  for (const OpIdxAndMap &entry : outputIdxAndMaps) {
    auto mapped = entry.second(slice);
    if (valid) {
      *valid = *valid && isUsable(mapped);
    }
    outputRanges[entry.first] = mapped.second;
  }
}

void dumpSliceRanges(const Node *clone,
                     const std::vector<SliceRange> &inputRanges,
                     const std::vector<SliceRange> &outputRanges) {
  llvm::raw_ostream &os = llvm::errs();
  os << "Slice range description:\n";
  for (unsigned i = 0; i < clone->getNumInputs(); ++i) {
    os << clone->getInputName(i) << ": " << inputRanges[i].toString() << "\n";
  }
  for (unsigned r = 0; r < clone->getNumResults(); ++r) {
    os << clone->getOutputName(r) << ": " << outputRanges[r].toString()
       << "\n";
  }
  os << "Node description:\n" << clone->toString() << "\n";
}

/// Tries the split of \p node into \p slices on detached clones, without
/// touching the graph: false when a map has no usable range or the
/// constraint refuses, an error when a clone does not verify.
Expected<bool> verifySplitNodes(const Node *node, unsigned splitOutputIdx,
                                const std::vector<SliceRange> &slices,
                                const std::vector<OpIdxAndMap> &inputIdxAndMaps,
                                const std::vector<OpIdxAndMap> &outputIdxAndMaps,
                                const SplitNodeConstraint *constraint,
                                const SplitNodeModifier &modifier) {
  (void)splitOutputIdx;
  // The trial nodes point at these types and slices, so neither container
  // moves its elements.
  std::list<Type> types;
  std::vector<Node *> trials;
  std::vector<Node *> inputSlices;
  // The guard runs on every exit, including the error return below, so no trial node outlives this
  // call.
  auto cleanup = llvm::make_scope_exit([&] {
    // The clones read the slices: they go first.
    for (Node *trial : trials) {
      Node::destroyNode(trial);
    }
    for (Node *slice : inputSlices) {
      Node::destroyNode(slice);
    }
  });

  bool valid = true;
  std::vector<SliceRange> inputRanges, outputRanges;
  for (const SliceRange &slice : slices) {
    Node *clone = node->clone();
    trials.push_back(clone);
    // The clone is taken off the real operands first, so that the trial neither reads nor adds
    // users to values of the graph.
    for (unsigned i = 0, e = clone->getNumInputs(); i < e; ++i) {
      clone->setNthInput(i, NodeValue());
    }
    mapRanges(node, slice, inputIdxAndMaps, outputIdxAndMaps, inputRanges,
              outputRanges, &valid);
    if (!valid) {
      break;
    }
    for (const OpIdxAndMap &entry : inputIdxAndMaps) {
      const unsigned idx = entry.first;
      types.push_back(Type::newShape(*node->getNthInput(idx).getType(),
                                     inputRanges[idx].getSizes()));
      // The stand-alone slice has no input. It only supplies an operand of the right type, and a
      // start position, for the clone to be verified against.
      auto *inputSlice = new SliceNode("inputSlice", &types.back(), NodeValue(),
                                       inputRanges[idx].getStarts());
      inputSlices.push_back(inputSlice);
      clone->setNthInput(idx, inputSlice->getResult());
    }
    // Result types are set before the modifier runs, because the convolution modifier derives its
    // group count from the clone's result shape. Verification has to come after both, when pads
    // and shapes agree again.
    types.push_back(Type::newShape(*node->getType(0), slice.getSizes()));
    clone->getNthResult(0).setTypeUnsafe(&types.back());
    for (const OpIdxAndMap &entry : outputIdxAndMaps) {
      types.push_back(Type::newShape(*node->getType(entry.first),
                                     outputRanges[entry.first].getSizes()));
      clone->getNthResult(entry.first).setTypeUnsafe(&types.back());
    }
    modifier(node, clone, inputRanges, outputRanges);
    if (!clone->verify()) {
      dumpSliceRanges(clone, inputRanges, outputRanges);
      return MAKE_ERR("Invalid node obtained during node splitting!");
    }
  }
  if (!valid) {
    return false;
  }
  // The constraint judges all the trial clones together, so it can limit a total as well as a
  // single node. Without one, clones that verify are enough.
  return constraint ? (*constraint)(node, trials) : true;
}

/// Cuts result 0 of \p node into slices (by \p option, or by the least
/// number of chunks that \p constraint accepts) and replaces the node by one
/// clone per slice.
Expected<std::vector<Node *>>
splitAndReplaceNode(Node *node, const SplitNodeOption *option,
                    const SplitNodeConstraint *constraint,
                    unsigned splitOutputIdx,
                    const std::vector<OpIdxAndMap> &inputIdxAndMaps,
                    const std::vector<OpIdxAndMap> &outputIdxAndMaps,
                    const SplitNodeModifier &modifier) {
  RETURN_ERR_IF_NOT(node->getNumResults() > 0,
                    "Invalid output index for splitting node!");
  llvm::ArrayRef<dim_t> outDims = node->dims(splitOutputIdx);
  // A scalar has no dimension to cut. As elsewhere in this procedure, an empty vector means that
  // the node was left unsplit, which is not an error.
  if (outDims.empty()) {
    return std::vector<Node *>();
  }
  // An empty result has nothing to cut; chunks of it would be empty.
  if (llvm::is_contained(outDims, dim_t(0))) {
    return std::vector<Node *>();
  }

  const auto *orthogonal =
      option && option->getKind() != SplitNodeOptionKind::SliceRanges
          ? static_cast<const SplitNodeOptionOrthogonal *>(option)
          : nullptr;
  const bool isOrthogonalKind =
      option && (option->getKind() == SplitNodeOptionKind::NumChunks ||
                 option->getKind() == SplitNodeOptionKind::ChunkSize ||
                 option->getKind() == SplitNodeOptionKind::ChunkSizes ||
                 option->getKind() == SplitNodeOptionKind::ChunkWeights);
  // An orthogonal option names its dimensions. With explicit slice ranges or with a constraint
  // alone, every dimension of the output is listed, and the constraint search then tries them in
  // this order.
  std::vector<size_t> splitDims;
  if (isOrthogonalKind) {
    splitDims.assign(orthogonal->getSplitDims().begin(),
                     orthogonal->getSplitDims().end());
  } else {
    for (size_t d = 0; d < outDims.size(); ++d) {
      splitDims.push_back(d);
    }
  }

  // Validation.
  if (!node->verify()) {
    llvm::errs() << node->toString() << "\n";
    RETURN_ERR("Invalid node given to node splitting procedure!");
  }
  RETURN_ERR_IF_NOT(!splitDims.empty(),
                    "Empty split dimensions for splitting node!");
  // Strictly ascending order also rules out duplicates, which would cut a dimension a second time
  // inside its own chunks.
  for (size_t i = 1; i < splitDims.size(); ++i) {
    RETURN_ERR_IF_NOT(splitDims[i] > splitDims[i - 1],
                      "Invalid split dimensions for splitting node! "
                      "Dimensions should be given in ascending order e.g. "
                      "{0,2,3}!");
  }
  for (size_t d : splitDims) {
    RETURN_ERR_IF_NOT(d < outDims.size(),
                      "Invalid split dimension for splitting node! Dimension "
                      "exceeds the split output tensor shape!");
  }
  const unsigned numInputs = node->getNumInputs();
  // Together with the test that every index was seen, this count means exactly one map per input,
  // since a duplicate would leave some other index out.
  RETURN_ERR_IF_NOT(inputIdxAndMaps.size() == numInputs,
                    "Invalid number of input maps for splitting node!");
  std::vector<bool> inputSeen(numInputs, false);
  for (const OpIdxAndMap &entry : inputIdxAndMaps) {
    RETURN_ERR_IF_NOT(entry.first < numInputs,
                      "Invalid input index for input range map!");
    inputSeen[entry.first] = true;
  }
  RETURN_ERR_IF_NOT(llvm::all_of(inputSeen, [](bool b) { return b; }),
                    "Not all input indices and maps were provided for "
                    "splitting node!");
  const unsigned numResults = node->getNumResults();
  RETURN_ERR_IF_NOT(outputIdxAndMaps.size() == numResults - 1,
                    "Invalid number of output maps for splitting node!");
  std::vector<bool> outputSeen(numResults, false);
  // The split output counts as seen from the start because it has no map. A map that names it
  // anyway is refused through coversOthers, so the remaining results have exactly one each.
  outputSeen[splitOutputIdx] = true;
  bool coversOthers = true;
  for (const OpIdxAndMap &entry : outputIdxAndMaps) {
    RETURN_ERR_IF_NOT(entry.first < numResults,
                      "Invalid output index for output range map!");
    coversOthers &= !(entry.first == splitOutputIdx);
    outputSeen[entry.first] = true;
  }
  RETURN_ERR_IF_NOT(coversOthers &&
                        llvm::all_of(outputSeen, [](bool b) { return b; }),
                    "Not all output indices and maps were provided for "
                    "splitting node!");

  // The maps are tried on the uncut output first. Asking for the whole result must ask for the
  // whole of every operand, or the map does not fit this node.
  const SliceRange whole(node->getType(splitOutputIdx));
  const bool weak =
      llvm::is_contained(weakOutToInMappingNodeKinds, node->getKind());
  for (const OpIdxAndMap &entry : inputIdxAndMaps) {
    const SliceRange input(node->getNthInput(entry.first).getType());
    bool ok;
    // An input of 6 rows under kernel 3 and stride 2 without pads gives 2 output rows that read
    // only [0,5). Row 5 is never used, so for these kinds it is enough that the mapped range stays
    // within the input.
    if (weak) {
      auto mapped = entry.second(whole);
      ok = mapped.first && mapped.second.getNumDims() == input.getNumDims();
      for (size_t d = 0; ok && d < input.getNumDims(); ++d) {
        ok = input[d].first <= mapped.second[d].first &&
             mapped.second[d].second <= input[d].second;
      }
    } else {
      ok = isMappingExact(entry.second, {whole}, {input});
    }
    RETURN_ERR_IF_NOT(ok, "Invalid input range map for splitting node!");
  }
  for (const OpIdxAndMap &entry : outputIdxAndMaps) {
    RETURN_ERR_IF_NOT(
        isMappingExact(entry.second, {whole},
                       {SliceRange(node->getType(entry.first))}),
        "Invalid output range map for splitting node!");
  }

  // The slices of result 0.
  std::vector<SliceRange> slices = {whole};
  if (option) {
    if (isOrthogonalKind) {
      // Each pass cuts the pieces left by the previous one, so the final slices form a grid over
      // the chosen dimensions.
      for (size_t d : splitDims) {
        slices = splitSliceRanges(slices, d, orthogonal);
      }
    } else if (option->getKind() == SplitNodeOptionKind::SliceRanges) {
      const auto *ranges = static_cast<const SplitNodeBySliceRanges *>(option);
      // Explicit ranges must match the output's rank and stay within it. They may overlap, as
      // happens when they come from the windows of neighbouring convolution clones; the shared
      // elements are then computed by more than one clone with equal values.
      for (const SliceRange &range : ranges->getSliceRanges()) {
        RETURN_ERR_IF_NOT(range.getNumDims() == whole.getNumDims(),
                          "Non orthogonal slice range rank not equal to "
                          "output rank!");
        for (size_t d = 0; d < range.getNumDims(); ++d) {
          RETURN_ERR_IF_NOT(whole[d].first <= range[d].first &&
                                range[d].second <= whole[d].second,
                            "Non orthogonal slice range exceed the output "
                            "operand range!");
        }
      }
      slices = ranges->getSliceRanges();
    } else {
      RETURN_ERR("Non orthogonal split option not supported!");
    }
    bool accepted;
    ASSIGN_VALUE_OR_RETURN_ERR(
        accepted, verifySplitNodes(node, splitOutputIdx, slices,
                                   inputIdxAndMaps, outputIdxAndMaps,
                                   constraint, modifier));
    // Neither an unusable range nor a refusal by the constraint is an error: the graph has not
    // been touched and the node stays whole.
    if (!accepted) {
      return std::vector<Node *>();
    }
  } else {
    RETURN_ERR_IF_NOT(constraint, "When a split option is not given then a "
                                  "split constraint must be given!");
    // The first split dimension is cut as little as the constraint allows;
    // when even one-element chunks are refused, the next is cut on top.
    bool found = false;
    for (size_t d : splitDims) {
      const dim_t extent = whole[d].second - whole[d].first;
      std::vector<SliceRange> candidate;
      // Counting starts at one chunk, so a node that already meets the constraint ends with a
      // single slice and is not split. On a 2x3 output and a constraint that needs 4 pieces,
      // dimension 0 fails with 1 and 2 chunks, then dimension 1 fails with 1 and passes with 2.
      for (dim_t k = 1; k <= extent; ++k) {
        SplitNodeByNumChunks chunks({d}, {k}, /*largerChunksFirst=*/true);
        candidate = splitSliceRanges(slices, d, &chunks);
        bool accepted;
        ASSIGN_VALUE_OR_RETURN_ERR(
            accepted, verifySplitNodes(node, splitOutputIdx, candidate,
                                       inputIdxAndMaps, outputIdxAndMaps,
                                       constraint, modifier));
        if (accepted) {
          found = true;
          break;
        }
      }
      // After a failure the candidate holds the finest cut of this dimension, and the next
      // dimension continues from there. After a success it holds the accepted slices.
      slices = std::move(candidate);
      if (found) {
        break;
      }
    }
    if (!found) {
      return std::vector<Node *>();
    }
  }

  // One slice is the node itself.
  if (slices.size() <= 1) {
    return std::vector<Node *>();
  }
  Function *F = node->getParent();
  RETURN_ERR_IF_NOT(F, "Cannot split a node without a parent Function!");
  Module &M = *F->getParent();

  // Each result that has users is rebuilt from a Touch node of the full type, into which the
  // clones' pieces are inserted one after another. Results without users keep a null entry and get
  // no chain.
  std::vector<NodeValue> merged(numResults);
  for (unsigned r = 0; r < numResults; ++r) {
    if (node->getNthResult(r).getNumUsers()) {
      merged[r] = F->createTouch(
          node->getName().str() + ".TouchOutput" + std::to_string(r),
          node->getType(r));
    }
  }
  std::vector<Node *> clones;
  std::vector<SliceRange> inputRanges, outputRanges;
  for (size_t i = 0; i < slices.size(); ++i) {
    const SliceRange &slice = slices[i];
    Node *clone = node->clone();
    clone->setName(node->getName().str() + ".Split" + std::to_string(i));
    mapRanges(node, slice, inputIdxAndMaps, outputIdxAndMaps, inputRanges,
              outputRanges, nullptr);
    for (const OpIdxAndMap &entry : inputIdxAndMaps) {
      const unsigned idx = entry.first;
      NodeValue input = node->getNthInput(idx);
      Type sliceTy =
          Type::newShape(*input.getType(), inputRanges[idx].getSizes());
      // A clone that needs the whole operand keeps the original input, which its copy already
      // refers to, and no full-size slice is added.
      if (sliceTy == *input.getType()) {
        continue;
      }
      auto *inputSlice = F->createSlice(
          clone->getName().str() + ".SliceInput" + std::to_string(idx), input,
          inputRanges[idx].getStarts(), &sliceTy);
      clone->setNthInput(idx, inputSlice->getResult());
    }
    // These clones stay in the graph, so their types are taken from the module and not from a
    // local list as in the trial.
    clone->getNthResult(splitOutputIdx)
        .setTypeUnsafe(M.uniqueTypeWithNewShape(node->getType(splitOutputIdx),
                                                slice.getSizes()));
    for (const OpIdxAndMap &entry : outputIdxAndMaps) {
      clone->getNthResult(entry.first)
          .setTypeUnsafe(M.uniqueTypeWithNewShape(
              node->getType(entry.first), outputRanges[entry.first].getSizes()));
    }
    modifier(node, clone, inputRanges, outputRanges);
    // Until addNode the function does not own the clone, so a clone that fails has to be destroyed
    // here.
    if (!clone->verify()) {
      Node::destroyNode(clone);
      RETURN_ERR("Invalid node obtained during node splitting!");
    }
    F->addNode(clone);
    clones.push_back(clone);
    for (unsigned r = 0; r < numResults; ++r) {
      if (!merged[r].getNode()) {
        continue;
      }
      // Each insert takes the previous one as its base, so the last insert holds the complete
      // result. The offsets are the starts of the range this clone computes.
      merged[r] = F->createInsertTensor(
          clone->getName().str() + ".MergeOutput" + std::to_string(r),
          merged[r], clone->getNthResult(r), outputRanges[r].getStarts(), 1, 0);
    }
  }
  // Users move to the rebuilt values before the node is erased. From then on the caller may use
  // the old node pointer only as a key, as the split maps do, and must not dereference it.
  for (unsigned r = 0; r < numResults; ++r) {
    if (merged[r].getNode()) {
      node->getNthResult(r).replaceAllUsesOfWith(merged[r]);
    }
  }
  F->eraseNode(node);
  return clones;
}

//===----------------------------------------------------------------------===//
// Per-kind split support
//===----------------------------------------------------------------------===//

/// \p base with dimension \p dim replaced by \p interval.
SliceRange withDim(SliceRange base, size_t dim, SliceRange::Interval interval) {
  // The range is taken by value, so the maps can pass in a captured full range and get a changed
  // copy back.
  base[dim] = interval;
  return base;
}

// Pairs the pads of one spatial axis, which a node stores apart from each other.
SliceRange::Interval regroup(unsigned before, unsigned after) {
  return {before, after};
}

/// The window parameters of a 2-D convolution or pooling (NHWC) that its
/// input map and its modifier need, copied when the split starts.
struct Window2D {
  SliceRange input;
  SliceRange output;
  std::vector<unsigned> kernels, strides, dilation;
  // Pads before and after along each axis. The node's list has the order top, left, bottom, right,
  // so height takes entries 0 and 2 and width takes entries 1 and 3.
  SliceRange::Interval padsH, padsW;
  unsigned group{1};

  // Reads what convolutions and pools have in common. Dilation is set to 1 and group keeps its
  // default of 1; convWindow overwrites both for convolutions.
  template <class NodeTy> static Window2D of(const NodeTy *node) {
    Window2D w;
    w.input = SliceRange(node->getInput().getType());
    w.output = SliceRange(node->getType(0));
    w.kernels = node->getKernels().vec();
    w.strides = node->getStrides().vec();
    llvm::ArrayRef<unsigned> pads = node->getPads();
    w.padsH = regroup(pads[0], pads[2]);
    w.padsW = regroup(pads[1], pads[3]);
    w.dilation = {1, 1};
    return w;
  }

  // Dimension 1 of the NHWC range is the height and uses the first kernel, stride and dilation
  // entries; width does the same with dimension 2 and the second entries.
  ConvInputRangeAndPads height(const SliceRange &r) const {
    return getConvInputCheckedRangeAndPads(r[1], input[1], kernels[0],
                                           strides[0], padsH, dilation[0]);
  }
  ConvInputRangeAndPads width(const SliceRange &r) const {
    return getConvInputCheckedRangeAndPads(r[2], input[2], kernels[1],
                                           strides[1], padsW, dilation[1]);
  }
};

template <class ConvNodeTy> Window2D convWindow(const ConvNodeTy *node) {
  Window2D w = Window2D::of(node);
  w.dilation = node->getDilation().vec();
  w.group = node->getGroup();
  return w;
}

/// The input, filter and per-channel maps of a 2-D convolution.
template <class ConvNodeTy>
std::vector<OpIdxAndMap> getConv2DInputIdxAndMaps(const ConvNodeTy *node) {
  // The window is captured by value in the maps, which are returned and called after this local
  // variable is gone.
  const Window2D w = convWindow(node);
  const SliceRange filter(node->getFilter().getType());
  CheckedSliceRangeMap inputMap = [w](const SliceRange &r) {
    ConvInputRangeAndPads h = w.height(r);
    ConvInputRangeAndPads wd = w.width(r);
    // Channels are mapped through the groups, not the window. A slice that cuts across groups
    // unevenly gives an inexact channel range, which marks the whole map as failed.
    ConvInputChannelRange c = getConvInputChannelCheckedRange(
        r[3], w.input[3].second - w.input[3].first,
        w.output[3].second - w.output[3].first, w.group);
    return std::make_pair(
        h.valid && wd.valid && c.exact,
        SliceRange({r[0], h.inputRange, wd.inputRange, c.inputRange}));
  };
  // Dimension 0 of the filter counts the output channels, so a slice needs only its own filters,
  // each in full.
  CheckedSliceRangeMap filterMap = [filter](const SliceRange &r) {
    return std::make_pair(true, withDim(filter, 0, r[3]));
  };
  // Every operand after the filter is mapped as one entry per output channel and follows the
  // channel range alone.
  CheckedSliceRangeMap channelMap = [](const SliceRange &r) {
    return std::make_pair(true, SliceRange({r[3]}));
  };
  std::vector<OpIdxAndMap> maps = {{0, inputMap}, {1, filterMap}};
  for (unsigned idx = 2; idx < node->getNumInputs(); ++idx) {
    maps.emplace_back(idx, channelMap);
  }
  return maps;
}

template <class PoolNodeTy>
std::vector<OpIdxAndMap> getPoolInputIdxAndMaps(const PoolNodeTy *node) {
  const Window2D w = Window2D::of(node);
  // A pool works on each channel separately, so batch and channels pass straight through and only
  // height and width go through the window.
  CheckedSliceRangeMap inputMap = [w](const SliceRange &r) {
    ConvInputRangeAndPads h = w.height(r);
    ConvInputRangeAndPads wd = w.width(r);
    return std::make_pair(
        h.valid && wd.valid,
        SliceRange({r[0], h.inputRange, wd.inputRange, r[3]}));
  };
  return {{0, inputMap}};
}

/// Gives \p clone the pads of the window of its output slice \p out.
template <class NodeTy>
void setSlicePads(const Window2D &w, const SliceRange &out, NodeTy *clone) {
  // Only clones at the border of the image keep padding; an inner clone reads real neighbouring
  // rows and columns instead. The pads are written back as top, left, bottom, right.
  ConvInputRangeAndPads h = w.height(out);
  ConvInputRangeAndPads wd = w.width(out);
  clone->setPads({h.pads.first, wd.pads.first, h.pads.second, wd.pads.second});
}

/// The pads of a clone of a 2-D pooling follow from its output slice.
template <class PoolNodeTy>
void PoolSplitNodeModifier(const Node *node, Node *clone,
                           const std::vector<SliceRange> &,
                           const std::vector<SliceRange> &outputRanges) {
  auto *original = llvm::dyn_cast<PoolNodeTy>(node);
  auto *target = llvm::dyn_cast<PoolNodeTy>(clone);
  if (!original || !target) {
    return;
  }
  setSlicePads(Window2D::of(original), outputRanges[0], target);
}

/// The pads and the group of a clone of a 2-D convolution follow from its
/// output slice: a slice of whole groups keeps as many groups.
template <class ConvNodeTy>
void Conv2DSplitNodeModifier(const Node *node, Node *clone,
                             const std::vector<SliceRange> &,
                             const std::vector<SliceRange> &outputRanges) {
  auto *original = llvm::dyn_cast<ConvNodeTy>(node);
  auto *target = llvm::dyn_cast<ConvNodeTy>(clone);
  if (!original || !target) {
    return;
  }
  // The pads are computed from the original's window, since the clone still carries the pads of
  // the full image until this call.
  setSlicePads(convWindow(original), outputRanges[0], target);
  const unsigned group = original->getGroup();
  const dim_t outputChannels = original->getType(0)->dims()[3];
  const dim_t outputSliceChannels = target->getType(0)->dims()[3];
  CHECK(outputChannels % group == 0)
      << "Output channels must be divisible by group!";
  const dim_t outputChannelsPerGroup = outputChannels / group;
  // With 8 output channels in 4 groups, each group has 2. A slice of 4 channels keeps 2 groups,
  // while a slice of 2 or of 1 lies inside one group and becomes an ordinary convolution.
  if (outputSliceChannels > outputChannelsPerGroup) {
    CHECK(outputSliceChannels % outputChannelsPerGroup == 0)
        << "Output slice channels must be divisible by the output channels "
           "per group!";
    target->setGroup(outputSliceChannels / outputChannelsPerGroup);
  } else {
    target->setGroup(1);
  }
}

/// The row, column and bias maps of a fully-connected layer.
std::vector<OpIdxAndMap>
getFullyConnectedInputIdxAndMaps(const FullyConnectedNode *node) {
  // Output rows depend only on the same input rows, and output columns only on the same weight
  // columns and bias entries. Cutting rows therefore leaves the weights whole, and cutting columns
  // leaves the input whole.
  const SliceRange input(node->getInput().getType());
  const SliceRange weights(node->getWeights().getType());
  return {{0,
           [input](const SliceRange &r) {
             return std::make_pair(true, withDim(input, 0, r[0]));
           }},
          {1,
           [weights](const SliceRange &r) {
             return std::make_pair(true, withDim(weights, 1, r[1]));
           }},
          {2, [](const SliceRange &r) {
             return std::make_pair(true, SliceRange({r[1]}));
           }}};
}

std::vector<OpIdxAndMap> getMatMulInputIdxAndMaps(const MatMulNode *node) {
  // The inner dimension that both operands share is summed over, so it always stays at full size;
  // rows cut the left operand and columns the right one.
  const SliceRange lhs(node->getLHS().getType());
  const SliceRange rhs(node->getRHS().getType());
  return {{0,
           [lhs](const SliceRange &r) {
             return std::make_pair(true, withDim(lhs, 0, r[0]));
           }},
          {1, [rhs](const SliceRange &r) {
             return std::make_pair(true, withDim(rhs, 1, r[1]));
           }}};
}

std::vector<OpIdxAndMap>
getBatchMatMulInputIdxAndMaps(const BatchMatMulNode *node) {
  // The batch range applies to both operands. Beyond that, rows cut only the left one and columns
  // only the right one.
  const SliceRange lhs(node->getLHS().getType());
  const SliceRange rhs(node->getRHS().getType());
  return {{0,
           [lhs](const SliceRange &r) {
             return std::make_pair(true,
                                   withDim(withDim(lhs, 0, r[0]), 1, r[1]));
           }},
          {1, [rhs](const SliceRange &r) {
             return std::make_pair(true,
                                   withDim(withDim(rhs, 0, r[0]), 2, r[2]));
           }}};
}

std::vector<OpIdxAndMap> getBatchedAddInputIdxAndMaps(const BatchedAddNode *) {
  // The added operand has no batch dimension, so its range is the output range without dimension
  // 0. A cut along the batch alone leaves it whole.
  return {{0, CheckedSliceRangeMapIdentity},
          {1, [](const SliceRange &r) {
             return std::make_pair(true,
                                   r.extractRanges(1, r.getNumDims() - 1));
           }}};
}

std::vector<OpIdxAndMap>
getTransposeInputIdxAndMaps(const TransposeNode *node) {
  std::vector<size_t> shuffle(node->getShuffle().begin(),
                              node->getShuffle().end());
  // The slice is given in output order and has to be put back into input order, which is the
  // inverted shuffle.
  return {{0, [shuffle](const SliceRange &r) {
             return std::make_pair(true, r.shuffleRanges(shuffle, true));
           }}};
}

std::vector<OpIdxAndMap> identityMaps(const Node *node) {
  std::vector<OpIdxAndMap> maps;
  for (unsigned i = 0; i < node->getNumInputs(); ++i) {
    maps.emplace_back(i, CheckedSliceRangeMapIdentity);
  }
  return maps;
}

} // namespace

// Finds the input interval that an output interval reads along one axis, and the pads its clone
// needs. Input 8 with kernel 3, stride 1 and pads 1,1: output [0,4) reads [0,5) with pads 1,0, and
// output [4,8) reads [3,8) with pads 0,1. The two inputs overlap by the rows that both windows
// touch.
ConvInputRangeAndPads
getConvInputCheckedRangeAndPads(SliceRange::Interval outputSliceRange,
                                SliceRange::Interval inputRange,
                                unsigned kernel, unsigned stride,
                                SliceRange::Interval pads, unsigned dilation) {
  CHECK(outputSliceRange.first < outputSliceRange.second)
      << "Invalid output slice range!";
  CHECK(inputRange.first < inputRange.second) << "Invalid input range!";
  CHECK(inputRange.first == 0) << "Input range must start with 0!";
  CHECK(kernel >= 1) << "Invalid kernel size!";
  CHECK(stride >= 1) << "Invalid stride size!";
  CHECK(dilation >= 1) << "Invalid dilation size!";
  const dim_t padBefore = pads.first, padAfter = pads.second;
  // In padded coordinates: padBefore zeros, the input, padAfter zeros.
  const dim_t inputSliceStartPadded = outputSliceRange.first * stride;
  const dim_t inputSliceStopPadded =
      (outputSliceRange.second - 1) * stride + (kernel - 1) * dilation + 1;
  const dim_t A = inputRange.first + padBefore;
  const dim_t B = inputRange.second + padBefore;
  const dim_t inputSliceStopPaddedMax =
      inputRange.second + padBefore + padAfter;
  CHECK(inputSliceStopPadded <= inputSliceStopPaddedMax)
      << "Input slice range out of bounds!";
  // Clamping to [A, B), the place of the real input in padded coordinates, separates data from
  // padding. If nothing is left between start and stop, the window sees only padding and the
  // result is marked invalid.
  const dim_t start = std::max(A, inputSliceStartPadded);
  const dim_t stop = std::min(B, inputSliceStopPadded);
  ConvInputRangeAndPads result;
  result.valid = start < stop;
  // The coordinates are unsigned. For a window that ends inside the leading pad, stop lies below
  // padBefore, so it is raised first to keep the subtraction from wrapping around.
  result.inputRange = {start - padBefore,
                       std::max(stop, padBefore) - padBefore};
  // The leading pad is what the clamp removed in front, and the trailing pad is how far the window
  // reaches past the end of the input.
  result.pads = {start - inputSliceStartPadded,
                 std::max(inputSliceStopPadded, B) - B};
  return result;
}

// A grouped convolution links each block of output channels to one block of input channels. With 4
// input and 8 output channels in 4 groups, output [2,6) covers groups 1 and 2 and reads input
// [1,3).
ConvInputChannelRange
getConvInputChannelCheckedRange(SliceRange::Interval outputSliceRange,
                                dim_t inputChannels, dim_t outputChannels,
                                unsigned group) {
  CHECK(inputChannels % group == 0)
      << "Input channels must be divisible by group!";
  CHECK(outputChannels % group == 0)
      << "Output channels must be divisible by group!";
  const dim_t inputChannelsPerGroup = inputChannels / group;
  const dim_t outputChannelsPerGroup = outputChannels / group;
  const dim_t first = outputSliceRange.first;
  const dim_t second = outputSliceRange.second;
  const dim_t g0 = first / outputChannelsPerGroup;
  const dim_t g1 = (second - 1) / outputChannelsPerGroup;
  ConvInputChannelRange result;
  // A range no longer than a group must lie inside one group, and a longer one must consist of
  // whole groups, because one clone has a single group count for all its channels. In the same
  // example [1,3) touches two groups halfway and is not exact.
  if (second - first <= outputChannelsPerGroup) {
    result.exact = g0 == g1;
  } else {
    result.exact = first % outputChannelsPerGroup == 0 &&
                   second % outputChannelsPerGroup == 0;
  }
  result.inputRange = {g0 * inputChannelsPerGroup,
                       (g1 + 1) * inputChannelsPerGroup};
  return result;
}

Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeOption *option,
                                        const SplitNodeConstraint *constraint) {
  // With both given, the option decides the cut and the constraint can only accept or refuse it.
  // With a constraint alone, the cut is searched for.
  RETURN_ERR_IF_NOT(option || constraint,
                    "At least the split option or the split constraint must "
                    "be given!");
  std::vector<OpIdxAndMap> inputMaps;
  std::vector<OpIdxAndMap> outputMaps;
  SplitNodeModifier modifier = SplitNodeModifierNop;
  using Kind = Kinded::Kind;
  switch (node->getKind()) {
  case Kind::AddNodeKind:
  case Kind::MulNodeKind:
  case Kind::SubNodeKind:
  case Kind::DivNodeKind:
  case Kind::FmodNodeKind:
  case Kind::MaxNodeKind:
  case Kind::MinNodeKind:
  case Kind::CmpEQNodeKind:
  case Kind::CmpLTNodeKind:
  case Kind::CmpLTENodeKind:
  case Kind::PowNodeKind:
  case Kind::LogNodeKind:
  case Kind::ExpNodeKind:
  case Kind::ReluNodeKind:
  case Kind::ClipNodeKind:
  case Kind::SigmoidNodeKind:
  case Kind::TanhNodeKind:
  case Kind::LeakyReluNodeKind:
  case Kind::QuantizeNodeKind:
  case Kind::DequantizeNodeKind:
  case Kind::RescaleQuantizedNodeKind:
  case Kind::ConvertToNodeKind:
    // For these kinds each output element is taken to depend on the elements at the same position
    // of every input, so each input is cut exactly like the output.
    inputMaps = identityMaps(node);
    break;
  case Kind::FullyConnectedNodeKind:
    inputMaps =
        getFullyConnectedInputIdxAndMaps(llvm::cast<FullyConnectedNode>(node));
    break;
  case Kind::MatMulNodeKind:
    inputMaps = getMatMulInputIdxAndMaps(llvm::cast<MatMulNode>(node));
    break;
  case Kind::BatchMatMulNodeKind:
    inputMaps = getBatchMatMulInputIdxAndMaps(llvm::cast<BatchMatMulNode>(node));
    break;
  case Kind::BatchedAddNodeKind:
    inputMaps = getBatchedAddInputIdxAndMaps(llvm::cast<BatchedAddNode>(node));
    break;
  case Kind::TransposeNodeKind:
    inputMaps = getTransposeInputIdxAndMaps(llvm::cast<TransposeNode>(node));
    break;
  case Kind::ConvolutionNodeKind:
    inputMaps = getConv2DInputIdxAndMaps(llvm::cast<ConvolutionNode>(node));
    modifier = Conv2DSplitNodeModifier<ConvolutionNode>;
    break;
  case Kind::ChannelwiseQuantizedConvolutionNodeKind:
    inputMaps = getConv2DInputIdxAndMaps(
        llvm::cast<ChannelwiseQuantizedConvolutionNode>(node));
    modifier =
        Conv2DSplitNodeModifier<ChannelwiseQuantizedConvolutionNode>;
    break;
  case Kind::MaxPoolNodeKind:
    // The positions of the maxima are per clone; a used Argmax stays whole.
    if (node->getNthResult(1).getNumUsers()) {
      return std::vector<Node *>();
    }
    inputMaps = getPoolInputIdxAndMaps(llvm::cast<MaxPoolNode>(node));
    // The unused second result still needs a map, since every result other than the split one must
    // have one for the split to be validated.
    outputMaps = {{1, CheckedSliceRangeMapIdentity}};
    modifier = PoolSplitNodeModifier<MaxPoolNode>;
    break;
  case Kind::AvgPoolNodeKind:
    inputMaps = getPoolInputIdxAndMaps(llvm::cast<AvgPoolNode>(node));
    modifier = PoolSplitNodeModifier<AvgPoolNode>;
    break;
  default:
    VLOG(1) << "Splitting node type '" << node->getKindName()
            << "' is not supported!\n";
    // A kind without maps is left whole and reported as unsplit, so a walk over a whole function
    // or a recursive split passes over it without failing.
    return std::vector<Node *>();
  }
  return splitAndReplaceNode(node, option, constraint, 0, inputMaps,
                             outputMaps, modifier);
}

//===----------------------------------------------------------------------===//
// Split drivers
//===----------------------------------------------------------------------===//

Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeOption &option) {
  return splitNode(node, &option, nullptr);
}

Expected<std::vector<Node *>> splitNode(Node *node,
                                        const SplitNodeConstraint &constraint) {
  return splitNode(node, nullptr, &constraint);
}

namespace {

using OptionFor = std::function<const SplitNodeOption *(const Node *)>;
using ConstraintFor = std::function<const SplitNodeConstraint *(const Node *)>;

Expected<NodeToSplitNodesMap> splitNodesImpl(Function *F,
                                             const OptionFor &optionFor,
                                             const ConstraintFor &constraintFor) {
  NodeToSplitNodesMap splitMap;
  // Last to first, the previous node read before the split erases this one;
  // the nodes the splits append are never visited.
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.rbegin(); it != nodes.rend();) {
    Node *N = &*it++;
    const SplitNodeOption *option = optionFor(N);
    const SplitNodeConstraint *constraint = constraintFor(N);
    if (!option && !constraint) {
      continue;
    }
    std::vector<Node *> clones;
    ASSIGN_VALUE_OR_RETURN_ERR(clones, splitNode(N, option, constraint));
    // Nodes that had an option or a constraint but could not be split are recorded too, with an
    // empty vector. N may be erased by now and serves only as a key.
    splitMap[N] = std::move(clones);
  }
  RETURN_ERR_IF_NOT(F->verify(), "Function is not valid after node splitting!");
  return splitMap;
}

/// One level of the recursive split: splits \p node and then the producers
/// of the inputs its clones read, each into the slices its clones read.
Error splitNodeRecursivelyImpl(Node *node, const SplitNodeOption *option,
                               const SplitNodeConstraint *constraint,
                               unsigned depth, bool singleUseOnly,
                               NodeToSplitNodesMap &splitMap) {
  // Depth counts the levels still to split: 1 splits only this node, and each level of producers
  // above it needs one more.
  if (depth == 0) {
    return Error::success();
  }
  RETURN_ERR_IF_NOT(option || constraint,
                    "At least the split option or the split constraint must "
                    "be given!");
  std::vector<Node *> clones;
  ASSIGN_VALUE_OR_RETURN_ERR(clones, splitNode(node, option, constraint));
  // A node that stays whole ends this branch, as there are no smaller reads to pass on to its
  // producers. Unlike in the walk over a function, it gets no map entry.
  if (clones.empty()) {
    return Error::success();
  }
  splitMap[node] = clones;
  if (depth == 1) {
    return Error::success();
  }

  // All clones have the same operands, so each operand is followed in turn: first the region read
  // by every clone is collected, then the producer is split into those very regions.
  for (unsigned i = 0, e = clones[0]->getNumInputs(); i < e; ++i) {
    NodeValue parent;
    std::vector<SliceRange> ranges;
    for (size_t k = 0; k < clones.size(); ++k) {
      NodeValue input = clones[k]->getNthInput(i);
      NodeValue source = input;
      // An input without a slice in between is read in full, so the range starts as the whole
      // value and is narrowed only when a slice is found.
      SliceRange range(input.getType());
      if (auto *slice = llvm::dyn_cast<SliceNode>(input.getNode())) {
        source = slice->getInput();
        range = SliceRange(slice);
      }
      if (k == 0) {
        parent = source;
      } else if (source != parent) {
        return MAKE_ERR("Input slices do not have a common parent node value!");
      }
      ranges.push_back(std::move(range));
    }
    // The original node is gone by now and each clone accounts for one user. A higher count means
    // that something else reads the producer too, which singleUseOnly forbids.
    if (singleUseOnly && parent.getNumUsers() > clones.size()) {
      continue;
    }
    // Ranges can be applied to result 0 alone, so a producer read through another result stays
    // whole.
    if (parent.getResNo() != 0) {
      continue;
    }
    Node *parentNode = parent.getNode();
    // The producer gets one slice per clone, in clone order. This order is what lets clone k be
    // paired with the producer's clone k further down.
    SplitNodeBySliceRanges parentOption(ranges);
    RETURN_IF_ERR(splitNodeRecursivelyImpl(parentNode, &parentOption,
                                           constraint, depth - 1,
                                           singleUseOnly, splitMap));
    auto found = splitMap.find(parentNode);
    // No entry means that the producer was not split. With a different number of clones the
    // pairing by index would not hold, and the clones go on reading through their slices.
    if (found == splitMap.end() || found->second.size() != clones.size()) {
      continue;
    }
    // Clone k reads the parent's clone k directly; the Slice between them
    // is left without users.
    for (size_t k = 0; k < clones.size(); ++k) {
      NodeValue read = clones[k]->getNthInput(i);
      read.replaceAllUsesOfWith(found->second[k]->getNthResult(0));
    }
  }
  return Error::success();
}

} // namespace

Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeOptionMap &options,
                                         const SplitNodeConstraintMap &constraints) {
  // A node absent from both maps gets two null pointers and is skipped; one found in both is cut
  // by its option under its constraint.
  return splitNodesImpl(
      F,
      [&](const Node *N) -> const SplitNodeOption * {
        auto it = options.find(N);
        return it == options.end() ? nullptr : it->second;
      },
      [&](const Node *N) -> const SplitNodeConstraint * {
        auto it = constraints.find(N);
        return it == constraints.end() ? nullptr : it->second;
      });
}

Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeOption &option) {
  // The same option goes to every node, so its dimensions must suit each node of a supported kind.
  // A split dimension beyond the rank of a non-scalar, non-empty result ends the walk with an
  // error.
  return splitNodesImpl(
      F, [&](const Node *) { return &option; },
      [](const Node *) -> const SplitNodeConstraint * { return nullptr; });
}

Expected<NodeToSplitNodesMap> splitNodes(Function *F,
                                         const SplitNodeConstraint &constraint) {
  return splitNodesImpl(
      F, [](const Node *) -> const SplitNodeOption * { return nullptr; },
      [&](const Node *) { return &constraint; });
}

Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeOption *option,
                     const SplitNodeConstraint *constraint, unsigned maxDepth,
                     bool singleUseOnly) {
  // The function is read up front because the split erases the node, and it is still needed
  // afterwards for the clean-up and the verification.
  Function *F = node->getParent();
  RETURN_ERR_IF_NOT(F, "Cannot split a node without a parent Function!");
  NodeToSplitNodesMap splitMap;
  // The use count of the starting node is checked here, while the recursion checks only the
  // producers it reaches. The empty map tells the caller that nothing was split.
  if (singleUseOnly && node->getNthResult(0).getNumUsers() >= 2) {
    return splitMap;
  }
  RETURN_IF_ERR(splitNodeRecursivelyImpl(node, option, constraint, maxDepth,
                                         singleUseOnly, splitMap));
  // Linking clones directly to the producers' clones leaves slices, and the insert chains that
  // rebuilt the producers' results, without users. They are removed before the function is
  // verified.
  runDCEPass(F, CompilationContext());
  RETURN_ERR_IF_NOT(F->verify(),
                    "Function is not valid after recursive node splitting!");
  return splitMap;
}

Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeOption &option,
                     unsigned maxDepth, bool singleUseOnly) {
  return splitNodeRecursively(node, &option, nullptr, maxDepth, singleUseOnly);
}

Expected<NodeToSplitNodesMap>
splitNodeRecursively(Node *node, const SplitNodeConstraint &constraint,
                     unsigned maxDepth, bool singleUseOnly) {
  return splitNodeRecursively(node, nullptr, &constraint, maxDepth,
                              singleUseOnly);
}

} // namespace tarq
