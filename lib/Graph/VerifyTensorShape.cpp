// The verification rules of saving, reshaping, transposing, joining, slicing,
// gathering and scattering, tiling, resampling, broadcasting and regrouping.
//
// Each rule reports every failed check through the helpers of
// VerifierHelper.h and answers their conjunction. A rule's own checks pass
// the node as its own class, so that a report begins with the node's whole
// description; checks through the helpers, and checks a rule marks as short,
// pass a plain Node and begin with its name. Rules never read a dimension or
// a list entry that does not exist, and sizes derived from dimensions are
// computed in 64 bits so that a wrapped product cannot let a shape pass.

#include "VerifyRulesSupport.h"

#include "tarq/Base/Tensor.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {

using namespace rules;

namespace {

/// Floor of \p size times \p scale in single precision, as a dimension;
/// values outside the dimension range saturate instead of wrapping.
dim_t scaledDim(dim_t size, float scale) {
  // A dimension of 5 scaled by 1.5 gives 7.5 and so 7. Sizes above 2^24 may already be rounded by
  // the conversion to float.
  float product = std::floor(float(size) * scale);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as 0 along with negative products.
  if (!(product >= 0.0f)) {
    return 0;
  }
  // The bound is 2^32, one more than the largest dimension, because that largest value has no
  // exact float form. Converting a float beyond the range of the integer type is undefined in C++,
  // so the limit has to be tested before the cast.
  if (product >= 4294967296.0f) {
    return std::numeric_limits<dim_t>::max();
  }
  return dim_t(product);
}

/// Whether \p shuffle names every dimension below its length once.
bool isPermutation(llvm::ArrayRef<unsigned> shuffle) {
  std::vector<bool> seen(shuffle.size(), false);
  for (unsigned s : shuffle) {
    // The range test must come first, as it protects the read of seen. With no repeats and no
    // entry out of range, as many entries as dimensions must cover them all: {2, 0, 1} passes, {0,
    // 2, 2} fails on the repeat and {0, 3, 1} on the range.
    if (s >= shuffle.size() || seen[s]) {
      return false;
    }
    seen[s] = true;
  }
  return true;
}

/// What every resize checks of its factors: one per dimension of \p input,
/// each positive and scaling that dimension to the one of \p result. The
/// reports name \p parent as its own verify() would.
template <class NodeTy>
bool checkResizeScale(NodeValue input, NodeValue result,
                      llvm::ArrayRef<float> scale, const NodeTy *parent) {
  bool valid = expectCompareTrue("Scale must hold one factor per dimension",
                                 uint64_t(scale.size()), rankOf(input), parent);
  // Runs over the factors even if their number differs from the rank; dimOf answers 0 for
  // dimensions that do not exist, so the reads stay in range.
  for (size_t i = 0, e = scale.size(); i < e; ++i) {
    valid &= expectCompareTrue("Unexpected output",
                               scaledDim(dimOf(input, i), scale[i]),
                               dimOf(result, i), parent);
    // Needed beside the output comparison: a factor of 0 or below gives an expected size of 0,
    // which a result dimension of 0 would match.
    valid &= expectCompareTrue("Invalid scale", scale[i], 0.0f, parent,
                               CompareOperatorGreaterThan<float>());
  }
  return valid;
}

} // namespace

bool SaveNode::verify() const {
  return checkSameType(getInput(), getOutput(), this);
}

// The field called Kernel is used as the index of the dimension to shuffle, and Group is the
// number of groups that dimension is split into.
bool ChannelShuffleNode::verify() const {
  const Node *self = this;
  NodeValue input = getInput();
  NodeValue result = getResult();
  // Counts in 64 bits: a 32-bit product wraps for large tensors.
  bool valid = expectCompareTrue("Channel shuffle into a different size.",
                                 uint64_t(result.getType()->size()),
                                 uint64_t(input.getType()->size()), this);
  valid &= checkTypeIgnoreShape(result, input, self);
  // The shuffle moves elements within the input's shape.
  valid &= checkSameShape(result, input, self);
  bool axisOk = expectCompareTrue("Kernel must be a dimension of Input",
                                  uint64_t(getKernel()), rankOf(input), this,
                                  CompareOperatorLess<uint64_t>());
  bool groupOk =
      expectCompareTrue("Group must not be zero", getGroup(), 0u, this,
                        CompareOperatorGreaterThan<unsigned>());
  // Both conditions guard the next expression: an axis past the rank would read outside the dims,
  // and a group of 0 would divide by zero.
  if (!axisOk || !groupOk) {
    return false;
  }
  // Groups have to be of equal size: a dimension of 12 can be split into 3 groups, while 5 groups
  // leave a remainder of 2 and fail.
  valid &= expectCompareTrue("Group must divide the shuffled dimension",
                             input.dims()[getKernel()] % getGroup(), 0u, this);
  return valid;
}

bool ReshapeNode::verify() const {
  // Only the number of elements has to survive, so {2, 6} may become {3, 4} or {12}. The count is
  // taken in 64 bits, where two different shapes cannot match through a wrapped 32-bit product.
  bool valid =
      expectCompareTrue("Reshape into a different size", countOf(getResult()),
                        countOf(getInput()), this);
  valid &= checkTypeIgnoreShape(getResult(), getInput(), this);
  return valid;
}

bool TransposeNode::verify() const {
  NodeValue input = getInput();
  llvm::ArrayRef<unsigned> shuffle = getShuffle();
  // Without a permutation of the input's dimensions there is no expected
  // shape, and the kernel would read outside Input.
  bool shuffleValid =
      expectCompareTrue("Shuffle must have one entry per input dimension",
                        uint64_t(shuffle.size()), rankOf(input), this);
  shuffleValid &=
      expectCompareTrue("Shuffle must name every input dimension once",
                        isPermutation(shuffle), true, this);
  bool valid = shuffleValid;
  // The length check and the permutation check together keep each s below the rank of Input, which
  // is what allows direct indexing here. Result dimension i takes the size of input dimension
  // shuffle[i]: {2, 3, 4} with a shuffle of {2, 0, 1} gives {4, 2, 3}.
  if (shuffleValid) {
    std::vector<dim_t> expected;
    for (unsigned s : shuffle) {
      expected.push_back(input.dims()[s]);
    }
    valid &= expectCompareTrue("Invalid transpose dims", getResult().dims(),
                               Dims(expected), this);
  }
  valid &= checkTypeIgnoreShape(getResult(), input, this);
  // Each fused row ends in its own scale and offset, which a permutation
  // of the dimensions would scatter; no backend transposes such tables.
  valid &=
      expectCompareTrue("Fused row-wise data cannot be transposed",
                        input.getType()->isFusedQuantizedType(), false, this);
  return valid;
}

bool ConcatNode::verify() const {
  NodeValueArrayRef inputs = getInputs();
  // Returns at once because the first input is the reference for the ranks and dimensions of the
  // others.
  if (!expectCompareTrue("Empty concat?!", inputs.empty(), false, this)) {
    return false;
  }
  NodeValue first = inputs[0];
  unsigned dim = getDim();
  NodeValue result = getResult();
  bool valid = expectCompareTrue("concat on invalid dimension", rankOf(first),
                                 uint64_t(dim), this, GtU64());
  // Remembers rank mismatches apart from valid, since a differing dimension still allows the
  // joined size to be computed while a differing rank does not.
  bool ranksAgree = true;
  for (size_t i = 1, e = inputs.size(); i < e; ++i) {
    std::string msg = indexed("input ", i) + "#dims are incompatible between "
                                             "elements";
    // The message is built at run time, and its c_str() stays valid only as long as the msg string
    // does. On a mismatch the loop goes on to the next input, because comparing dimension by
    // dimension would read outside the shorter one.
    if (!expectCompareTrue(msg.c_str(), rankOf(first), rankOf(inputs[i]),
                           this)) {
      valid = false;
      ranksAgree = false;
      continue;
    }
    for (uint64_t j = 0, r = rankOf(first); j < r; ++j) {
      // The joined dimension is the one in which the inputs may differ.
      if (j == dim) {
        continue;
      }
      std::string dimMsg = indexed("Mismatching dimension ", j) +
                           indexed(" for input 0 and ", i);
      valid &= expectCompareTrue(dimMsg.c_str(), first.dims()[j],
                                 inputs[i].dims()[j], this);
    }
    for (const NodeValue &input : inputs) {
      valid &= checkType(input, result.getElementType(), this);
      valid &= checkNotQuantizedOrSameParams(result.getType(), input.getType(),
                                             this);
    }
  }
  // The kernel writes every input at its place along Dim of the result.
  if (ranksAgree && dim < rankOf(first)) {
    uint64_t joined = 0;
    for (const NodeValue &input : inputs) {
      joined += input.dims()[dim];
    }
    std::vector<dim_t> expected(first.dims().begin(), first.dims().end());
    expected[dim] = dim_t(joined);
    // The sum is kept in 64 bits and checked against the largest dimension, because the cast into
    // expected above would cut a larger sum down to a small size that a wrong result could match.
    valid &= expectCompareTrue("Concatenation must fit in a dimension", joined,
                               uint64_t(std::numeric_limits<dim_t>::max()),
                               this, LeU64());
    valid &= expectCompareTrue(
        "Result must have the dims of the inputs joined along Dim",
        result.dims(), Dims(expected), this);
  }
  return valid;
}

bool SliceNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  llvm::ArrayRef<unsigned> start = getStart();
  bool ranks = expectCompareTrue("Invalid number of dimensions", rankOf(result),
                                 rankOf(input), this);
  ranks &= expectCompareTrue("Invalid number of dimensions", rankOf(result),
                             uint64_t(start.size()), this);
  // The loop below indexes start, the result and the input with the same i, so it needs all three
  // to have the same length.
  if (!ranks) {
    return false;
  }
  bool valid = true;
  for (uint64_t i = 0, e = rankOf(result); i < e; ++i) {
    std::string msg = indexed("out of bounds for index ", i);
    // The sum is formed in 64 bits, so a large start cannot wrap round to a small end. For an
    // input dimension of 10 and a start of 7, a slice of 3 ends at 10 and passes, while a slice of
    // 4 ends at 11 and fails.
    valid &=
        expectCompareTrue(msg.c_str(), uint64_t(start[i]) + result.dims()[i],
                          uint64_t(input.dims()[i]), this, LeU64());
  }
  valid &=
      checkNotQuantizedOrSameParams(result.getType(), input.getType(), this);
  return valid;
}

bool InsertTensorNode::verify() const {
  NodeValue big = getBig();
  NodeValue small = getSmall();
  llvm::ArrayRef<unsigned> start = getStart();
  unsigned count = getCount();
  unsigned axis = getAxis();
  unsigned bigRank = big.dims().size();
  unsigned smallRank = small.dims().size();
  bool ranks = expectCompareTrue("Invalid number of dimensions", bigRank,
                                 smallRank, this);
  ranks &= expectCompareTrue("Invalid number of dimensions for offsets",
                             bigRank, unsigned(start.size()), this);
  // Start, Big and Small are indexed together from here on, so none of them may be shorter than
  // the others.
  if (!ranks) {
    return false;
  }
  bool valid = checkType(big, small.getElementType(), this);
  if (isQuantized(big)) {
    valid &= expectCompareTrue("Scales of Big and Small must match.",
                               small.getScale(), big.getScale(), this);
    valid &= expectCompareTrue("Offsets of Big and Small must match.",
                               small.getOffset(), big.getOffset(), this);
  }
  // The Count copies lie one after another along Axis from Start.
  for (unsigned i = 0; i < bigRank; ++i) {
    // Only Axis is stretched by Count. Two copies of a Small that is 3 long, placed from Start 4,
    // reach 4 + 2 * 3 = 10 and need a Big of at least 10 there. A product of two 32-bit values
    // plus a 32-bit start still fits in 64 bits.
    uint64_t extent = uint64_t(small.dims()[i]) * (i == axis ? count : 1);
    std::string msg = indexed("out of bounds for index ", i);
    valid &= expectCompareTrue(msg.c_str(), start[i] + extent,
                               uint64_t(big.dims()[i]), this, LeU64());
  }
  // An axis past the rank matches no i in the loop above, so Count would go unused there without
  // notice; this check is what refuses it.
  valid &= expectCompareTrue("Invalid axis", axis, smallRank, this,
                             CompareOperatorLess<unsigned>());
  // Leaves Start out, so it tells a Small that fits nowhere in Big from one that is merely placed
  // too far along.
  for (unsigned k = 0; k < smallRank; ++k) {
    uint64_t extent = uint64_t(small.dims()[k]) * (k == axis ? count : 1);
    std::string msg = indexed("Small does not fit inside Big for index ", k);
    valid &= expectCompareTrue(msg.c_str(), extent, uint64_t(big.dims()[k]),
                               this, LeU64());
  }
  valid &= checkSameType(getResult(), big, this);
  return valid;
}

bool GatherNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, kIndexKinds, this);
  // The dimension that is indexed disappears and those of Indices take its place, hence the minus
  // one. The arithmetic is unsigned and wraps if both ranks are 0, but that case also fails the
  // BatchDims check below.
  valid &= expectCompareTrue("Mismatching number of dimensions", rankOf(result),
                             rankOf(data) + rankOf(indices) - 1, this);
  valid &=
      checkNotQuantizedOrSameParams(result.getType(), data.getType(), this);
  // The indices pick along dimension BatchDims of Data.
  unsigned batchDims = getBatchDims();
  bool axisValid =
      expectCompareTrue("BatchDims must be below the rank of Data",
                        rankOf(data), uint64_t(batchDims), this, GtU64());
  valid &= axisValid;
  // Guards the iterator arithmetic on the dims of Data. With Data of {4, 5, 6}, Indices of {2, 3}
  // and BatchDims 1, the 5 is replaced and the result must be {4, 2, 3, 6}.
  if (axisValid) {
    std::vector<dim_t> expected(data.dims().begin(),
                                data.dims().begin() + batchDims);
    expected.insert(expected.end(), indices.dims().begin(),
                    indices.dims().end());
    std::vector<dim_t> rest = dimsFrom(data, batchDims + 1);
    expected.insert(expected.end(), rest.begin(), rest.end());
    valid &= expectCompareTrue("Result must have the dims of Data with "
                               "Indices in place of dimension BatchDims",
                               result.dims(), Dims(expected), this);
  }
  return valid;
}

bool GatherNDNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  uint64_t r = rankOf(data);
  uint64_t q = rankOf(indices);
  // The last dimension of Indices is the length of one index tuple. A scalar Indices has none, so
  // k becomes 0 instead of reading before the start; the BatchDims check then refuses it, as no b
  // is below a q of 0.
  uint64_t k = q ? indices.dims()[q - 1] : 0;
  uint64_t b = getBatchDims();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, kIndexKinds, this);
  // Unsigned arithmetic that may wrap for impossible combinations. Those are caught by the two
  // shape checks below, so this comparison must not be the only one.
  valid &= expectCompareTrue("Mismatching number of dimensions", rankOf(result),
                             r + q - k - b - 1, this);
  valid &=
      checkNotQuantizedOrSameParams(result.getType(), data.getType(), this);
  // Each index tuple addresses dimensions BatchDims to BatchDims + K - 1 of
  // Data, within the batch entry that Indices shares with Data.
  bool shapeValid = expectCompareTrue("BatchDims must be below the rank of "
                                      "Indices",
                                      q, b, this, GtU64());
  shapeValid &= expectCompareTrue("Index tuples must fit in Data after "
                                  "BatchDims",
                                  b + k, r, this, LeU64());
  valid &= shapeValid;
  // b < q keeps the range from b to the last dimension of Indices in order, and b + k <= r keeps
  // the slice dimensions of Data in range.
  if (shapeValid) {
    Dims d = data.dims();
    Dims qd = indices.dims();
    valid &= expectCompareTrue("Data and Indices must share their batch dims",
                               qd.take_front(b), d.take_front(b), this);
    // Data of {2, 3, 4, 5}, Indices of {2, 7, 2} and BatchDims 1 give the batch dimension 2, the
    // index dimension 7 and the slice dimension 5, so {2, 7, 5}. The last dimension of Indices is
    // the tuple length and does not appear.
    std::vector<dim_t> expected(d.begin(), d.begin() + b);
    expected.insert(expected.end(), qd.begin() + b, qd.end() - 1);
    expected.insert(expected.end(), d.begin() + b + k, d.end());
    valid &= expectCompareTrue("Result must have the batch dims, the index "
                               "dims and the addressed slices of Data",
                               result.dims(), Dims(expected), this);
  }
  return valid;
}

bool GatherElementsNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue result = getResult();
  bool valid = checkType(result, data.getElementType(), this);
  valid &= checkType(indices, kIndexKinds, this);
  valid &= expectCompareTrue("Mismatching number of dimensions", rankOf(result),
                             rankOf(indices), this);
  // Every index picks along Dim at the position of its own coordinates,
  // which must lie inside Data in every other dimension.
  unsigned dim = getDim();
  bool shapeValid = expectCompareTrue("Indices must have the rank of Data",
                                      rankOf(indices), rankOf(data), this);
  shapeValid &= expectCompareTrue("Dim must be below the rank of Data",
                                  rankOf(data), uint64_t(dim), this, GtU64());
  valid &= shapeValid;
  // Equal ranks let one j index both shapes. Along Dim the sizes may differ freely: Indices of {2,
  // 9} may pick from Data of {3, 4} along dimension 1, but {5, 9} may not.
  if (shapeValid) {
    for (uint64_t j = 0, e = rankOf(data); j < e; ++j) {
      if (j == dim) {
        continue;
      }
      std::string msg =
          indexed("Indices must not exceed Data in dimension ", j);
      valid &= expectCompareTrue(msg.c_str(), indices.dims()[j], data.dims()[j],
                                 this, CompareOperatorLessEqual<dim_t>());
    }
  }
  valid &= expectCompareTrue("Result must have the dims of Indices",
                             result.dims(), indices.dims(), this);
  return valid;
}

bool GatherRangesNode::verify() const {
  NodeValue data = getData();
  NodeValue ranges = getRanges();
  NodeValue output = getOutput();
  NodeValue lengths = getLengths();
  bool valid =
      expectCompareTrue("Data must be 1D", rankOf(data), uint64_t(1), this);
  valid &=
      expectCompareTrue("Ranges must be 3D", rankOf(ranges), uint64_t(3), this);
  valid &= expectCompareTrue("Last dimension of Ranges must be equal to 2",
                             dimOf(ranges, 2), dim_t(2), this);
  valid &=
      expectCompareTrue("Output must be 1D", rankOf(output), uint64_t(1), this);
  valid &= expectCompareTrue("Lengths must be 1D", rankOf(lengths), uint64_t(1),
                             this);
  // Ranges is laid out as examples, ranges per example and a pair of values, so it needs one
  // length per example. The size of Output is not compared with any other dimension.
  valid &= expectCompareTrue("Number of examples must match number of lengths",
                             dimOf(ranges, 0), dimOf(lengths, 0), this);
  valid &= checkTypeIgnoreShape(output, data, this);
  // Ranges and Lengths must share their element type; nothing here requires a particular one.
  valid &= checkTypeIgnoreShape(ranges, lengths, this);
  return valid;
}

bool ScatterDataNode::verify() const {
  NodeValue data = getData();
  NodeValue indices = getIndices();
  NodeValue slices = getSlices();
  // Tested first and alone: once the kinds agree, asking whether Slices is quantized answers the
  // same for Data, and both have a scale and offset to compare.
  if (!expectCompareTrue("Type mismatch", slices.getElementType(),
                         data.getElementType(), this)) {
    return false;
  }
  bool valid = true;
  // With Cumulative set, quantized slices may have a scale and offset that differ from those of
  // Data.
  if (isQuantized(slices) && !getCumulative()) {
    valid &= expectCompareTrue("Scale mismatch", slices.getScale(),
                               data.getScale(), this);
    valid &= expectCompareTrue("Offset mismatch", slices.getOffset(),
                               data.getOffset(), this);
  }
  valid &= expectCompareTrue("There should be an index for each slice",
                             dimOf(indices, 0), dimOf(slices, 0), this);
  valid &= expectCompareTrue("Indices should be a 2D tensor", rankOf(indices),
                             uint64_t(2), this);
  // The direct read of the second dimension of Indices below depends on the rank check just made.
  if (!valid) {
    return false;
  }
  uint64_t k = indices.dims()[1];
  uint64_t dataRank = rankOf(data);
  // Data of {8, 3, 4} with Indices of {5, 1} has k = 1 and takes Slices of {5, 3, 4}, as 3 + 1 - 1
  // = 3. With Indices of {5, 2} one more dimension is indexed and Slices shrink to {5, 4}.
  valid &= expectCompareTrue("Dimensions of Data should be equal to "
                             "dimensions of indices + dimensions of updates",
                             rankOf(slices) + k - 1, dataRank, this);
  // Every slice covers the dimensions after the k indexed ones, whatever
  // the rank of Data.
  for (uint64_t i = k; i < dataRank; ++i) {
    std::string msg =
        indexed("Slice shape should equal data shape for dim ", i);
    // Dimension 0 of Slices counts the slices, so Data dimension i corresponds to Slices dimension
    // i - k + 1: for k = 2, Data dimension 2 meets Slices dimension 1.
    valid &= expectCompareTrue(msg.c_str(), data.dims()[i],
                               dimOf(slices, i - k + 1), this);
  }
  valid &= checkSameType(getResult(), data, this);
  return valid;
}

bool TileNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  unsigned axis = getAxis();
  bool valid = expectCompareTrue("Invalid number of dimensions", rankOf(result),
                                 rankOf(input), this);
  valid &= expectCompareTrue("Invalid axis", uint64_t(axis), rankOf(input),
                             this, LtU64());
  for (uint64_t i = 0, e = rankOf(input); i < e; ++i) {
    // Input of {2, 3} tiled 4 times along axis 1 needs {2, 12}. The product is formed and compared
    // in 64 bits, and dimOf covers a result of lower rank.
    uint64_t expected =
        uint64_t(input.dims()[i]) * (i == axis ? getCount() : 1);
    std::string msg = indexed("Incorrect output shape for dim ", i);
    valid &= expectCompareTrue(msg.c_str(), expected,
                               uint64_t(dimOf(result, i)), this);
  }
  valid &= checkTypeIgnoreShape(input, result, this);
  return valid;
}

bool BatchOneHotNode::verify() const {
  NodeValue data = getData();
  NodeValue lengths = getLengths();
  NodeValue values = getValues();
  bool valid = expectCompareTrue("Data should be a two dimensional matrix",
                                 rankOf(data), uint64_t(2), this);
  valid &= expectCompareTrue("Lengths should be a single dimensional vectors",
                             rankOf(lengths), uint64_t(1), this);
  valid &= checkType(lengths, ElemKind::Int32ITy, this);
  valid &= expectCompareTrue("Values should be a single dimensional vectors",
                             rankOf(values), uint64_t(1), this);
  // Each column of Data has its own length, and Values holds the candidates of all columns one
  // after another. Data of {2, 3} thus takes Lengths of {3}, and with 7 values the result is {2,
  // 7}.
  valid &= expectCompareTrue("Size of Lengths should be equal to width of Data",
                             dimOf(lengths, 0), dimOf(data, 1), this);
  const dim_t expected[] = {dimOf(data, 0), dimOf(values, 0)};
  valid &= expectCompareTrue("Result must have one row per example and one "
                             "column per value",
                             getResult().dims(), Dims(expected), this);
  return valid;
}

bool SpaceToDepthNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(input, result, this);
  // The dimensions are indexed directly below, so both shapes must be 4D before going on.
  if (rankOf(input) != 4 || rankOf(result) != 4) {
    return false;
  }
  uint64_t block = getBlockSize();
  Dims in = input.dims();
  Dims out = result.dims();
  // The two middle dimensions shrink by the block size and the last grows by its square: {1, 4, 4,
  // 3} with a block of 2 becomes {1, 2, 2, 12}. Comparing by multiplication rather than division
  // makes a middle dimension that is no multiple of the block fail.
  valid &= in[0] == out[0];
  valid &= in[1] == out[1] * block;
  valid &= in[2] == out[2] * block;
  valid &= in[3] * block * block == out[3];
  return valid;
}

bool ResizeNearestNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(input, result, this);
  valid &= expectCompareTrue("Input size must be greater than 2", rankOf(input),
                             uint64_t(2), this, GtU64());
  valid &= expectCompareTrue("Output size must be greater than 2",
                             rankOf(result), uint64_t(2), this, GtU64());
  valid &= expectCompareTrue("Input size must be equal to the output size",
                             rankOf(input), rankOf(result), this);
  // One factor is needed for every dimension, including those that keep their size, which take a
  // factor of 1.
  valid &= checkResizeScale(input, result, getScale(), this);
  return valid;
}

bool ResizeBilinearNode::verify() const {
  NodeValue input = getInput();
  NodeValue result = getResult();
  bool valid = checkTypeIgnoreShape(input, result, this);
  valid &= expectCompareTrue("Input must be a 4D tensor", rankOf(input),
                             uint64_t(4), this);
  valid &= expectCompareTrue("Output must be a 4D tensor", rankOf(result),
                             uint64_t(4), this);
  valid &= checkResizeScale(input, result, getScale(), this);
  return valid;
}

bool BroadcastNode::verify() const {
  NodeValue input = getInput();
  llvm::ArrayRef<unsigned> target = getTargetDim();
  uint64_t inRank = rankOf(input);
  uint64_t axis = getAxis();
  // Axis is where the dimensions of Input start within TargetDim. This bound keeps target[i] in
  // range in the loop below.
  bool valid = inRank + axis <= target.size();
  if (valid) {
    for (uint64_t i = axis; i < inRank + axis; ++i) {
      dim_t d = input.dims()[i - axis];
      // A dimension either matches the target or is 1 and gets repeated. Input of {3, 1} at axis 1
      // fits a target of {2, 3, 4}; target dimensions outside the input's span are not restricted.
      valid &= d == target[i] || d == 1;
    }
  }
  valid &= checkTypeIgnoreShape(input, getResult(), this);
  valid &= expectCompareTrue("Result must have the dims of TargetDim",
                             getResult().dims(), target, this);
  return valid;
}

bool FlipNode::verify() const {
  NodeValue input = getInput();
  bool valid = checkSameType(input, getResult(), this);
  // A strict comparison, so an input without dimensions has no valid axis to flip.
  valid &= expectCompareTrue("Invalid axis", getAxis(),
                             unsigned(input.dims().size()), this,
                             CompareOperatorLess<unsigned>());
  return valid;
}

bool TraceEventNode::verify() const {
  NodeValue data = getData();
  // Has to come first, as everything below reads the type of Data.
  if (!data.getNode()) {
    // Without Data the description cannot be printed: name the node only.
    return expectCompareTrue("TraceEvent needs a Data input", false, true,
                             shortOf(this));
  }
  // The kernel writes one 64-bit time stamp at position Index of Data's
  // storage; a partial slot at the end cannot take one.
  uint64_t slots = data.getType()->getSizeInBytes() / sizeof(int64_t);
  // The division above drops an incomplete slot: 20 bytes hold 2 whole elements, so Index may be 0
  // or 1. A Data of less than 8 bytes has no slot and refuses every Index.
  return expectCompareTrue(
      "TraceEvent Index must name a 64-bit element of its Data",
      uint64_t(getIndex()), slots, this, LtU64());
}

} // namespace tarq
