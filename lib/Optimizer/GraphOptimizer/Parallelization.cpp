/*
 * Rewrites nodes into several smaller copies that compute on slices, joined by a Concat that takes
 * over the uses of the old result. parallelizeOps asks a rule table, one for data parallel and one
 * for the other transforms, which input dimensions to slice and where to join, then passes the
 * node to one of three rewriters. executeVerticalFCWeightsSplit cuts fully connected nodes by
 * output column without such rules. updateQuantReluTypes adds no nodes: it moves quantized result
 * ranges up to zero, from Relu nodes through the data movement behind them. The rewrites append to
 * the node list being walked and leave the old node in it, so the direction of each walk decides
 * whether new nodes are visited too.
 */
#include "tarq/Optimizer/GraphOptimizer/Parallelization.h"

#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"

#include <string>
#include <vector>

namespace tarq {

namespace {

using Kind = Kinded::Kind;
/// Per input: the dimension its chunks slice, or -1 when read whole.
using InputSplitDims = llvm::SmallVector<int, 3>;
/// [start, end) of one chunk along the split dimension.
using ChunkRange = std::pair<dim_t, dim_t>;

std::string joined(llvm::ArrayRef<dim_t> values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(values[i]);
  }
  return text;
}

/// The chunks of \p batchSize elements: \p numOfChunks as equal as possible
/// without alignment, else chunks of the even length rounded up to
/// \p alignment (so perhaps more or fewer of them), the last one shorter.
std::vector<ChunkRange> chunkRanges(dim_t batchSize, dim_t numOfChunks,
                                    dim_t alignment) {
  // Callers must pass 1 <= numOfChunks <= batchSize. A zero q would give a zero length in the
  // aligned case below, and its loop would not advance.
  const dim_t q = batchSize / numOfChunks;
  const dim_t r = batchSize % numOfChunks;
  std::vector<ChunkRange> chunks;
  if (alignment <= 1) {
    for (dim_t i = 0; i < numOfChunks; ++i) {
      // The first r chunks take one element more, so chunk i starts min(i, r) elements later than
      // i * q. 10 elements in 4 chunks give [0,3), [3,6), [6,8), [8,10).
      const dim_t start = i * q + std::min(i, r);
      chunks.emplace_back(start, start + q + (i < r ? 1 : 0));
    }
    return chunks;
  }
  // Rounds q up to a multiple of the alignment. 100 elements in 3 chunks aligned to 16 have q = 33
  // and length 48: [0,48), [48,96), [96,100). 11 elements in 2 chunks aligned to 5 have length 5
  // and give three chunks.
  const dim_t length = (alignment + q - 1) - ((alignment + q - 1) % alignment);
  for (dim_t start = 0; start < batchSize; start += length) {
    chunks.emplace_back(start, std::min(start + length, batchSize));
  }
  return chunks;
}

/// Whether the dimensions a rule asks for exist: every split dimension in
/// its input and \p resultConcatDim in result 0. A rule that asks for more
/// declines.
bool dimsExist(Node *N, const InputSplitDims &inputSplitDims,
               uint64_t resultConcatDim) {
  for (unsigned j = 0; j < inputSplitDims.size(); ++j) {
    // The sign is tested before the cast, since -1 as a size_t would exceed any rank and make an
    // input that is read whole fail the check.
    if (inputSplitDims[j] >= 0 &&
        size_t(inputSplitDims[j]) >= N->getNthInput(j).dims().size()) {
      return false;
    }
  }
  return resultConcatDim < N->dims(0).size();
}

Error invalidBatchSize(dim_t batchSize, dim_t numOfChunks, const Node *N) {
  return MAKE_ERR(strFormat(
      "Invalid parallelization; batchSize %lu must be >= numOfChunksNode %lu "
      "for node %s with kind %s",
      (unsigned long)batchSize, (unsigned long)numOfChunks,
      N->getName().str().c_str(), N->getKindName()));
}

/// Clones \p N once per chunk of its batch input, each clone reading the
/// chunk's slices of the split inputs, and joins the clones' results along
/// \p resultConcatDim. Null when the rule's dimensions do not exist.
Expected<ConcatNode *>
parallelizeAndReplaceNode(Function *F, Node *N, dim_t numOfChunksNode,
                          unsigned batchInputIdx,
                          const InputSplitDims &inputSplitDims,
                          uint64_t resultConcatDim, dim_t chunkAlignment) {
  // The extent of this one input along its split dimension sets the chunk ranges. The other split
  // inputs are sliced with the same ranges along their own dimensions, so their extents there have
  // to match.
  const int inputIdx = inputSplitDims[batchInputIdx];
  // A batch input without a split dimension is a mistake in the rule, not in the graph, so it
  // aborts instead of returning an Error.
  CHECK(inputIdx >= 0) << "Input batch idx must be split";
  // Has to come before the dimension is read from the input's shape, which would otherwise be
  // indexed past its end.
  if (!dimsExist(N, inputSplitDims, resultConcatDim)) {
    return nullptr;
  }
  const dim_t batchSize = N->getNthInput(batchInputIdx).dims()[inputIdx];
  // Guarantees at least one element per chunk, which chunkRanges depends on.
  if (batchSize < numOfChunksNode) {
    return invalidBatchSize(batchSize, numOfChunksNode, N);
  }
  Module &M = *F->getParent();
  std::vector<ChunkRange> chunks =
      chunkRanges(batchSize, numOfChunksNode, chunkAlignment);
  std::vector<NodeValue> results;
  results.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const dim_t start = chunks[i].first, end = chunks[i].second;
    VLOG(1) << "\tChunk " << i << ": start: " << start << " end: " << end;
    // A clone's result has the shape of N's result except for the chunk length along the join
    // dimension: {10, 8} joined on 0 becomes {3, 8} for the chunk [3,6).
    std::vector<dim_t> outDims = N->dims(0).vec();
    outDims[resultConcatDim] = end - start;
    for (dim_t d : outDims) {
      VLOG(1) << "outDim: " << d;
    }
    Node *clone = N->clone();
    clone->getNthResult(0).setTypeUnsafe(
        M.uniqueTypeWithNewShape(N->getType(0), outDims));
    // A second result of the same shape (the positions of the maxima of a
    // pooling) follows the first.
    for (unsigned r = 1; r < N->getNumResults(); ++r) {
      // Results shaped differently from result 0 keep the type that the clone came with.
      if (N->dims(r) == N->dims(0)) {
        clone->getNthResult(r).setTypeUnsafe(
            M.uniqueTypeWithNewShape(N->getType(r), outDims));
      }
    }
    F->addNode(clone);
    for (unsigned j = 0; j < inputSplitDims.size(); ++j) {
      // An input that is read whole is left as the clone has it, so all clones share it.
      if (inputSplitDims[j] < 0) {
        continue;
      }
      const size_t k = inputSplitDims[j];
      NodeValue input = N->getNthInput(j);
      std::vector<dim_t> sliceStart(input.dims().size(), 0);
      std::vector<dim_t> sliceEnd = input.dims().vec();
      // Only the split dimension is narrowed. For weights {64, 100} split on 1 and bias {100}
      // split on 0, the chunk [48,96) reads {0, 48} to {64, 96} of the weights and {48} to {96} of
      // the bias.
      sliceStart[k] = start;
      sliceEnd[k] = end;
      VLOG(1) << "start: [" << joined(sliceStart) << "]";
      VLOG(1) << "end: [" << joined(sliceEnd) << "]";
      VLOG(1) << "Input name: " << input.getNode()->getName().str();
      auto *slice = F->createSlice("dp_slice." +
                                       input.getNode()->getName().str() + "." +
                                       std::to_string(i),
                                   input, sliceStart, sliceEnd);
      clone->setNthInput(j, slice->getResult());
    }
    // Collected in ascending chunk order, which lets the Concat put the elements back in their old
    // places.
    results.push_back(clone->getNthResult(0));
  }
  VLOG(1) << "Creating Concat";
  auto *concat = F->createConcat("concat." + N->getName().str(), results,
                                 unsigned(resultConcatDim));
  // Redirects the uses of result 0 only. The Concat reads the clones and the clones read N's
  // inputs, so no cycle arises.
  N->getNthResult(0).replaceAllUsesOfWith(concat->getResult());
  return concat;
}

/// Regroups the inputs of \p C into \p numOfChunks Concats joined by one.
Expected<ConcatNode *> parallelizeAndReplaceConcat(Function *F, ConcatNode *C,
                                                   dim_t numOfChunks) {
  const dim_t inputSize = C->getInputs().size();
  // Each group needs at least one input; with fewer inputs than groups some Concats would be
  // empty.
  RETURN_ERR_IF_NOT(inputSize >= numOfChunks,
                    "When parallelizing a Concat, inputSize must be larger "
                    "than numOfChunks");
  const dim_t q = inputSize / numOfChunks, r = inputSize % numOfChunks;
  std::vector<NodeValue> chunks;
  for (dim_t i = 0; i < numOfChunks; ++i) {
    // Same spreading of the remainder as in chunkRanges: 5 inputs in 2 groups give inputs 0 to 2
    // and 3 to 4. Consecutive groups along the same dimension keep the element order of the single
    // Concat.
    const dim_t first = i * q + std::min(i, r);
    const dim_t count = q + (i < r ? 1 : 0);
    std::vector<NodeValue> inputs;
    for (dim_t j = first; j < first + count; ++j) {
      inputs.push_back(C->getInputs()[j]);
    }
    chunks.push_back(F->createConcat(C->getName().str() + "_slice", inputs,
                                     C->getDim()));
  }
  auto *merge =
      F->createConcat(C->getName().str() + "_merge", chunks, C->getDim());
  C->getResult().replaceAllUsesOfWith(merge->getResult());
  return merge;
}

/// A data-parallel Reshape whose batch dimension changes: the input and the
/// result are both cut into equal chunks, each clipped to the float16 range.
Expected<ConcatNode *> parallelizeAndReplaceReshape(Function *F,
                                                    ReshapeNode *R,
                                                    dim_t numOfChunks) {
  NodeValue input = R->getInput();
  llvm::ArrayRef<dim_t> resultDims = R->getResult().dims();
  // Both shapes need a dimension 0, as it is read from each of them below.
  RETURN_ERR_IF_NOT(!resultDims.empty(), "outDims access out of range");
  RETURN_ERR_IF_NOT(!input.dims().empty(), "sliceDimsStart access out of range");
  const dim_t batchSize = input.dims()[0];
  // Uneven leading dimensions are no error: the null return leaves the Reshape as it is, and
  // parallelizeOps records no replacement for it.
  if (resultDims[0] % numOfChunks != 0 || batchSize % numOfChunks != 0) {
    return nullptr;
  }
  // After the divisibility test only an empty batch gets here, because 0 is divisible by any chunk
  // count.
  if (batchSize < numOfChunks) {
    return invalidBatchSize(batchSize, numOfChunks, R);
  }
  Module &M = *F->getParent();
  const dim_t q = batchSize / numOfChunks;
  std::vector<dim_t> outDims = resultDims.vec();
  VLOG(1) << "original out dims: [" << joined(outDims) << "]";
  // A Reshape keeps the element order, so equal cuts of both leading dimensions hold the same
  // elements. {4, 6} to {8, 3} in 2 chunks becomes two Reshapes of {2, 6} to {4, 3}, 12 elements
  // each.
  outDims[0] /= numOfChunks;
  VLOG(1) << "modified out dims: [" << joined(outDims) << "]";
  std::vector<Node *> clones;
  for (dim_t i = 0; i < numOfChunks; ++i) {
    // No remainder to spread here, since the batch was found divisible by the chunk count.
    const dim_t start = i * q, end = start + q;
    VLOG(1) << "\tChunk " << i << ": start: " << start << " end: " << end;
    Node *clone = R->clone();
    clone->getNthResult(0).setTypeUnsafe(
        M.uniqueTypeWithNewShape(R->getType(0), outDims));
    F->addNode(clone);
    std::vector<dim_t> sliceStart(input.dims().size(), 0);
    std::vector<dim_t> sliceEnd = input.dims().vec();
    sliceStart[0] = start;
    sliceEnd[0] = end;
    VLOG(1) << "start: [" << joined(sliceStart) << "]";
    VLOG(1) << "end: [" << joined(sliceEnd) << "]";
    VLOG(1) << "Input name: " << input.getNode()->getName().str();
    auto *slice = F->createSlice("dp_slice." + input.getNode()->getName().str() +
                                     "." + std::to_string(i),
                                 input, sliceStart, sliceEnd);
    clone->setNthInput(0, slice->getResult());
    clones.push_back(clone);
  }
  // The Clips sit between the clones and the Concat, so users of the old Reshape see limited
  // values. They are created whatever the element type of the Reshape.
  std::vector<NodeValue> clipped;
  for (Node *clone : clones) {
    clipped.push_back(F->createClip(clone->getName().str() + "_clip_",
                                    clone->getNthResult(0), -65504.0f,
                                    65504.0f));
  }
  VLOG(1) << "Creating Concat";
  auto *concat = F->createConcat("concat." + R->getName().str(), clipped, 0);
  R->getResult().replaceAllUsesOfWith(concat->getResult());
  return concat;
}

/// What the rule of a node's kind asks for.
struct Rule {
  enum Action {
    /// The kind has no rule for the transform.
    Unsupported,
    /// The node stays as it is.
    Decline,
    /// parallelizeAndReplaceNode.
    Split,
    /// parallelizeAndReplaceConcat.
    RegroupConcat,
    /// parallelizeAndReplaceReshape.
    SplitReshape,
  };
  // A default Rule changes nothing; parallelizeOps logs the kind and moves on.
  Action action{Unsupported};
  // The input whose split dimension is divided into chunks. Read for Split only, as is the join
  // dimension below.
  unsigned batchInputIdx{0};
  uint64_t resultConcatDim{0};
};

// The caller must also set the split dimension of this batch input to zero or more;
// parallelizeAndReplaceNode aborts otherwise.
Rule split(unsigned batchInputIdx, uint64_t resultConcatDim) {
  Rule rule;
  rule.action = Rule::Split;
  rule.batchInputIdx = batchInputIdx;
  rule.resultConcatDim = resultConcatDim;
  return rule;
}

// For the actions that need no dimensions; the index fields stay zero and are not read.
Rule action(Rule::Action a) {
  Rule rule;
  rule.action = a;
  return rule;
}

// Expects dims to hold -1 for each input and fills in those to slice. Decline and Unsupported skip
// just this node, while an Error ends the whole parallelizeOps call.
Expected<Rule> dataParallelRule(Node *N, InputSplitDims &dims) {
  switch (N->getKind()) {
  case Kind::ConvolutionNodeKind:
  case Kind::ChannelwiseQuantizedConvolutionNodeKind:
  case Kind::MaxPoolNodeKind:
  case Kind::AdaptiveAvgPoolNodeKind:
  case Kind::FullyConnectedNodeKind:
  case Kind::RowwiseQuantizedFullyConnectedNodeKind:
  case Kind::LayerNormalizationNodeKind:
  case Kind::SoftMaxNodeKind:
  case Kind::LogSoftMaxNodeKind:
  case Kind::ExpNodeKind:
  case Kind::ReluNodeKind:
  case Kind::GeluNodeKind:
  case Kind::ClipNodeKind:
  case Kind::SigmoidNodeKind:
  case Kind::SwishNodeKind:
  case Kind::TanhNodeKind:
  case Kind::QuantizeNodeKind:
  case Kind::DequantizeNodeKind:
  case Kind::RescaleQuantizedNodeKind:
  case Kind::ConvertToNodeKind:
  case Kind::MatMulNodeKind:
    // Only input 0 is cut. Further inputs, such as the weights of a fully connected node or the
    // right side of a MatMul, are read whole, because a result row depends on its own input row
    // alone.
    dims[0] = 0;
    return split(0, 0);
  case Kind::AddNodeKind:
  case Kind::MulNodeKind:
  case Kind::SubNodeKind:
  case Kind::MaxNodeKind:
  case Kind::MinNodeKind:
  case Kind::PowNodeKind:
  case Kind::BatchMatMulNodeKind:
    // Both operands have a batch dimension, so they are cut in step.
    dims[0] = 0;
    dims[1] = 0;
    return split(0, 0);
  case Kind::SelectNodeKind:
    dims[0] = dims[1] = dims[2] = 0;
    return split(1, 0);
  case Kind::ROIAlignNodeKind:
    // Input 0 is read whole by every clone; inputs 1 and 2 are cut together and input 1 sets the
    // chunks.
    dims[1] = dims[2] = 0;
    return split(1, 0);
  case Kind::TransposeNodeKind:
    // Dimension 0 of the result comes from input dimension shuffle[0]. With shuffle {1, 0, 2}, {4,
    // 6, 5} becomes {6, 4, 5}, so cutting the input on dimension 1 gives pieces that join on 0.
    dims[0] = int(llvm::cast<TransposeNode>(N)->getShuffle()[0]);
    return split(0, 0);
  case Kind::BatchedReduceAddNodeKind:
    // Reducing axis 0 removes it and input dimension 1 becomes result dimension 0: {8, 5, 3} gives
    // {5, 3}. For an input of one dimension the split dimension 1 does not exist, and dimsExist
    // declines.
    dims[0] = llvm::cast<BatchedReduceAddNode>(N)->getAxis() == 0 ? 1 : 0;
    return split(0, 0);
  case Kind::BatchedReduceMeanNodeKind: {
    auto *BRM = llvm::cast<BatchedReduceMeanNode>(N);
    // A mean over dimension 0 mixes all batch elements, so clones would yield means of their
    // chunks that a Concat cannot combine.
    if (llvm::is_contained(BRM->getAxes(), 0u)) {
      LOG(INFO) << "BatchedReduceMean along the first dimension not "
                   "parallelized. Current node: "
                << BRM->getDebugDesc();
      return action(Rule::Decline);
    }
    dims[0] = 0;
    return split(0, 0);
  }
  case Kind::ReshapeNodeKind: {
    auto *R = llvm::cast<ReshapeNode>(N);
    dims[0] = 0;
    llvm::ArrayRef<dim_t> in = R->getInput().dims();
    llvm::ArrayRef<dim_t> out = R->getResult().dims();
    // With the leading dimension unchanged, each row is reshaped on its own and the general split
    // applies, without Clips.
    if (!in.empty() && !out.empty() && in[0] == out[0]) {
      return split(0, 0);
    }
    if (!flags::SparseNNParallelizeReshapeOnBatchDim) {
      LOG(INFO) << "Reshape changes batch dimension; Disabling data parallel "
                   "split";
      return action(Rule::Decline);
    }
    return action(Rule::SplitReshape);
  }
  case Kind::TileNodeKind:
    // Each clone would repeat its own chunk, giving a,a,b,b where the whole Tile gives a,b,a,b.
    RETURN_ERR_IF_NOT(llvm::cast<TileNode>(N)->getAxis() != 0,
                      "Tile node cannot be split on axis 0 which is being "
                      "replicated");
    dims[0] = 0;
    return split(0, 0);
  case Kind::ConcatNodeKind:
    // Grouping the inputs divides the result along the Concat's own dimension, so that has to be
    // the batch dimension.
    RETURN_ERR_IF_NOT(llvm::cast<ConcatNode>(N)->getDim() == 0,
                      "Expected to Data parallelize for concat on dim 0");
    return action(Rule::RegroupConcat);
  default:
    return action(Rule::Unsupported);
  }
}

// The axis is the result dimension to divide, from 1 to 5. An axis that does not suit the kind
// declines; as with the data-parallel rules, dims must arrive filled with -1.
Expected<Rule> modelParallelRule(Node *N, unsigned axis, InputSplitDims &dims) {
  auto rankOf = [&](unsigned idx) { return N->getNthInput(idx).dims().size(); };
  switch (N->getKind()) {
  case Kind::ConvolutionNodeKind:
    if (axis != 3) {
      return action(Rule::Decline);
    }
    // Output channels are divided: every clone reads input 0 whole and takes its share of the
    // filters (input 1) and the biases (input 2), both along dimension 0. The result is joined on
    // its last dimension.
    dims[1] = 0;
    dims[2] = 0;
    return split(1, 3);
  case Kind::Convolution3DNodeKind:
    if (axis != 4) {
      return action(Rule::Decline);
    }
    dims[1] = 0;
    dims[2] = 0;
    return split(1, 4);
  case Kind::AvgPoolNodeKind:
    // Channels are pooled independently of each other, and only in this layout are they dimension
    // 4.
    if (axis != 4 || llvm::cast<AvgPoolNode>(N)->getLayout() != NTHWC ||
        rankOf(0) < 5) {
      return action(Rule::Decline);
    }
    dims[0] = 4;
    return split(0, 4);
  case Kind::FullyConnectedNodeKind:
    if (axis != 1) {
      return action(Rule::Decline);
    }
    // Output column j needs only column j of the weights and element j of the bias, so these two
    // are cut and input 0 is read whole.
    dims[1] = 1;
    dims[2] = 0;
    return split(1, 1);
  case Kind::MatMulNodeKind:
    if (axis != 1) {
      return action(Rule::Decline);
    }
    // Column j of a product depends only on column j of the right operand.
    dims[1] = 1;
    return split(1, 1);
  case Kind::SelectNodeKind:
    if (axis != 1 || rankOf(1) < 2) {
      return action(Rule::Decline);
    }
    dims[0] = dims[1] = dims[2] = 1;
    return split(1, 1);
  case Kind::BatchNormalizationNodeKind:
    if (axis != llvm::cast<BatchNormalizationNode>(N)->getChannelIdx() ||
        rankOf(0) <= axis) {
      return action(Rule::Decline);
    }
    // Input 0 is cut along its channels, and inputs 1 to 4 hold one value per channel, so they
    // take the same range along dimension 0.
    dims[0] = int(axis);
    dims[1] = dims[2] = dims[3] = dims[4] = 0;
    return split(0, axis);
  case Kind::AddNodeKind:
    // Only the rank of input 0 is tested here; dimsExist covers input 1.
    if (rankOf(0) <= axis) {
      return action(Rule::Decline);
    }
    dims[0] = dims[1] = int(axis);
    return split(0, axis);
  case Kind::BatchedReduceMeanNodeKind:
  case Kind::ReluNodeKind:
  case Kind::ClipNodeKind:
  case Kind::ResizeNearestNodeKind:
  case Kind::QuantizeNodeKind:
  case Kind::DequantizeNodeKind:
  case Kind::RescaleQuantizedNodeKind:
    if (rankOf(0) <= axis) {
      return action(Rule::Decline);
    }
    dims[0] = int(axis);
    return split(0, axis);
  case Kind::TileNodeKind:
    if (axis != 1 || rankOf(0) < 2) {
      return action(Rule::Decline);
    }
    // Reached only for axis 1, so a Tile that repeats along the requested dimension is an error,
    // while an unsuitable axis merely declines.
    RETURN_ERR_IF_NOT(llvm::cast<TileNode>(N)->getAxis() != 1,
                      "Tile node cannot be split on axis 1 which is being "
                      "replicated");
    dims[0] = 1;
    return split(0, 1);
  case Kind::ConcatNodeKind:
    if (axis != 1) {
      return action(Rule::Decline);
    }
    RETURN_ERR_IF_NOT(llvm::cast<ConcatNode>(N)->getDim() == 1,
                      "Expected to Model parallelize for concat on dim 1");
    return action(Rule::RegroupConcat);
  default:
    return action(Rule::Unsupported);
  }
}

} // namespace

// Returns the Concat that took over each replaced node; nodes that were skipped or declined are
// not in the map. Nodes are rewritten one at a time and nothing is undone, so after an Error the
// Function may be partly rewritten.
Expected<llvm::DenseMap<Node *, ConcatNode *>>
parallelizeOps(Function *F,
               const llvm::DenseMap<Node *, uint64_t> &chunkCountMap,
               const llvm::DenseMap<Node *, ParallelTransformKind> &parOpts,
               uint64_t defaultNumOfChunks, uint64_t modelSplitAlignment) {
  llvm::DenseMap<Node *, ConcatNode *> replacedMap;
  size_t processed = 0;
  // Last to first: the clones, slices and concats appended behind the
  // starting point are never visited.
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    Node *N = &*it;
    auto countIt = chunkCountMap.find(N);
    // The default count alone triggers nothing: a node also needs an entry in parOpts to be
    // transformed.
    const dim_t numOfChunksNode = dim_t(
        countIt == chunkCountMap.end() ? defaultNumOfChunks : countIt->second);
    ParallelTransformKind transform = ParallelTransformKind::None;
    auto optIt = parOpts.find(N);
    if (optIt != parOpts.end()) {
      transform = optIt->second;
      // Counts entries found, not nodes rewritten, so a node that is later declined still counts
      // as processed.
      processed++;
    }
    VLOG(1) << "Attempting to Parallelizing Node: " << N->getName().str();
    InputSplitDims inputSplitDims(N->getNumInputs(), -1);
    const uint32_t t = uint32_t(transform);
    if (t < 1 || t > 7) {
      continue;
    }
    // The count is a divisor in all three rewriters. Nodes without a transform have left the loop
    // by now, so a zero count for them does no harm.
    RETURN_ERR_IF_NOT(numOfChunksNode >= 1,
                      "Invalid parallelization; numOfChunksNode must be at "
                      "least 1 for node " +
                          N->getName().str());
    Rule rule;
    // Data-parallel chunks are not aligned. The model alignment reaches only the Split action;
    // regrouping a Concat ignores it.
    dim_t alignment = 1;
    if (transform == ParallelTransformKind::DataParallel) {
      ASSIGN_VALUE_OR_RETURN_ERR(rule, dataParallelRule(N, inputSplitDims));
    } else {
      // Transform values up to 3 mean dimension 1, and each later value is one dimension further:
      // 4 gives 2 and 7 gives 5.
      const unsigned axis = t <= 3 ? 1 : t - 2;
      alignment = dim_t(modelSplitAlignment);
      ASSIGN_VALUE_OR_RETURN_ERR(rule,
                                 modelParallelRule(N, axis, inputSplitDims));
    }

    ConcatNode *concat = nullptr;
    switch (rule.action) {
    case Rule::Unsupported:
      VLOG(1) << "Attempted to parallelize op type " << N->getKindName()
              << "not yet supported";
      continue;
    case Rule::Decline:
      continue;
    case Rule::Split:
      ASSIGN_VALUE_OR_RETURN_ERR(
          concat, parallelizeAndReplaceNode(F, N, numOfChunksNode,
                                            rule.batchInputIdx, inputSplitDims,
                                            rule.resultConcatDim, alignment));
      break;
    case Rule::RegroupConcat:
      ASSIGN_VALUE_OR_RETURN_ERR(
          concat, parallelizeAndReplaceConcat(F, llvm::cast<ConcatNode>(N),
                                              numOfChunksNode));
      break;
    case Rule::SplitReshape:
      ASSIGN_VALUE_OR_RETURN_ERR(
          concat, parallelizeAndReplaceReshape(F, llvm::cast<ReshapeNode>(N),
                                               numOfChunksNode));
      break;
    }
    // Null means that the rewriter found the dimensions unsuitable and left the node in place.
    if (concat) {
      replacedMap[N] = concat;
    }
  }
  RETURN_ERR_IF_NOT(F->verify(), "Verification issue post parallelization");
  // A shortfall means that parOpts names a node which is not in this Function.
  RETURN_ERR_IF_NOT(processed == parOpts.size(),
                    "Not all Nodes specified in parOpts were processed.");
  return replacedMap;
}

// Cuts the weights and bias of wide fully connected nodes into numOfChunks column ranges and tells
// whether any node was cut. With 2 chunks and a threshold of 4, 16 columns become 8 and 8, then
// four of 4, then eight of 2, which are below the threshold.
bool executeVerticalFCWeightsSplit(Function *F, unsigned numOfChunks,
                                   unsigned minOutputsToSplit) {
  // Fewer than two chunks, or a threshold below two, would cut forever.
  if (numOfChunks < 2 || minOutputsToSplit < 2) {
    return false;
  }
  Module &M = *F->getParent();
  bool changed = false;
  // The walk reaches the nodes it appends, so wide chunks are cut again.
  NodesList &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *FC = llvm::dyn_cast<FullyConnectedNode>(&*it);
    if (!FC) {
      continue;
    }
    NodeValue weights = FC->getWeights();
    NodeValue bias = FC->getBias();
    if (weights.dims().size() != 2 || weights.dims()[1] < minOutputsToSplit) {
      continue;
    }
    const dim_t width = bias.dims()[0];
    // Rounded up, so that the last chunk is the one that may be shorter.
    dim_t chunk = (width + numOfChunks - 1) / numOfChunks;
    // The last chunk would be empty or run past the last column.
    if (dim_t(numOfChunks - 1) * chunk >= width) {
      continue;
    }
    const dim_t rows = FC->getResult().dims()[0];
    TypeRef chunkTy = M.uniqueTypeWithNewShape(FC->getType(0), {rows, chunk});
    std::vector<NodeValue> parts;
    dim_t start = 0;
    for (unsigned i = 0; i < numOfChunks; ++i) {
      // The last chunk takes what is left, 10 - 3 * 3 = 1 in that case, and needs a result type of
      // its own. An even division keeps the shared type.
      if (i == numOfChunks - 1 && width % numOfChunks != 0) {
        chunk = width - (numOfChunks - 1) * chunk;
        chunkTy = M.uniqueTypeWithNewShape(FC->getType(0), {rows, chunk});
      }
      // Takes all rows of the weights and the columns [start, start + chunk), the same range as
      // the bias slice, so each part yields exactly those output columns.
      auto *w = F->createSlice("weight_slice." +
                                   weights.getNode()->getName().str(),
                               weights, {0, start},
                               {weights.dims()[0], start + chunk});
      auto *b = F->createSlice("bias_slice." + bias.getNode()->getName().str(),
                               bias, {start}, {start + chunk});
      parts.push_back(F->createFullyConnected("fc_slice." +
                                                  FC->getName().str(),
                                              FC->getInput(), w, b, chunkTy,
                                              1));
      start += chunk;
    }
    // Parts are joined in column order along dimension 1. The old node remains in the list but the
    // walk has passed it, so it is not cut twice.
    auto *concat = F->createConcat("concat." + FC->getName().str(), parts, 1);
    FC->getResult().replaceAllUsesOfWith(concat->getResult());
    changed = true;
  }
  return changed;
}

namespace {

// Kinds that pass elements on without computing new ones, so updateQuantReluTypes carries the
// change through them and stops at other kinds.
bool isDataMovement(const Node &N) {
  switch (N.getKind()) {
  case Kind::ReshapeNodeKind:
  case Kind::TransposeNodeKind:
  case Kind::ConcatNodeKind:
  case Kind::SliceNodeKind:
  case Kind::TileNodeKind:
  case Kind::BroadcastNodeKind:
    return true;
  default:
    return false;
  }
}

// One such user among several is enough. updateQuantReluTypes then leaves the result type of the
// node alone.
bool feedsSideEffects(const Node &N) {
  return llvm::any_of(N.getUsers(), [](const NodeUse &use) {
    return use.getUser()->hasSideEffects();
  });
}

/// Gives result 0 of \p N the parameters of its range from zero up when
/// that range reaches below zero.
void startRangeAtZero(Module &M, Node &N) {
  TypeRef T = N.getType(0);
  const ElemKind kind = T->getElementType();
  // Parameters are chosen for the kinds of a fixed integer range only.
  if (kind != ElemKind::Int8QTy && kind != ElemKind::UInt8QTy &&
      kind != ElemKind::Int16QTy && kind != ElemKind::Int32QTy) {
    return;
  }
  const auto range = getQuantizedValueRange(T->getScale(), T->getOffset(), kind);
  // The type stays the very same object here, which is how updateQuantReluTypes sees that nothing
  // changed.
  if (range.first >= 0.0f) {
    return;
  }
  // The upper end is kept and the integer values are spread over the part from zero up. An Int8
  // range of -12.8 to 12.7 becomes 0 to 12.7, so the step falls from 0.1 to about 0.05.
  TensorQuantizationParams params = quantization::chooseQuantizationParams(
      {0.0f, range.second}, quantization::Asymmetric, kind);
  N.setType(0, M.uniqueType(kind, T->dims(), params.scale, params.offset));
}

} // namespace

// A Relu yields no negative values, so the part of its quantized range below zero is wasted
// precision. Result types are changed in place, first on the Relu nodes and then on the data
// movement reached from them.
void updateQuantReluTypes(Function *F) {
  Module &M = *F->getParent();
  std::vector<Node *> stack;
  // A node reached on several paths is looked at once: a second look finds
  // its range starting at zero already.
  llvm::DenseSet<Node *> seen;
  auto pushUsers = [&](Node &N) {
    for (const NodeUse &use : N.getUsers()) {
      Node *user = use.getUser();
      // The kind is tested first, so only data movement enters the set. Marking on push, not on
      // pop, keeps a node from being on the stack twice.
      if (isDataMovement(*user) && seen.insert(user).second) {
        stack.push_back(user);
      }
    }
  };
  for (Node &N : F->getNodes()) {
    auto *relu = llvm::dyn_cast<ReluNode>(&N);
    if (!relu || !relu->getResult().getType()->isQuantizedType() ||
        feedsSideEffects(*relu)) {
      continue;
    }
    TypeRef before = relu->getType(0);
    startRangeAtZero(M, *relu);
    // startRangeAtZero returns nothing, so comparing types tells whether it acted. With no change
    // there is nothing to carry to the users.
    if (relu->getType(0) == before) {
      continue;
    }
    pushUsers(*relu);
  }
  while (!stack.empty()) {
    Node *N = stack.back();
    stack.pop_back();
    // Users are pushed even when the node itself must keep its type, so the walk goes on beyond
    // it. The order of the two steps does not matter, as pushUsers reads no types.
    pushUsers(*N);
    if (!feedsSideEffects(*N)) {
      startRangeAtZero(M, *N);
    }
  }
}

} // namespace tarq
