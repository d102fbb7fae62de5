// The builders of broadcasting, shape and data movement, elementwise
// arithmetic, logic and comparison (also with the importers' broadcasting),
// unary math and activations, trace events and external calls.

#include "BuilderSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Twine.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace tarq {

using namespace builders;

namespace {

/// \p value as a dimension; a value beyond 32 bits is refused rather than
/// wrapped into a wrong shape.
dim_t toDim(uint64_t value, const char *builder) {
  // This two-argument form lives beside the three-argument toDim of BuilderSupport.h and overload
  // resolution picks by argument count: the concat, tile and split builders name the quantity,
  // dimProduct does not. The comparison is made in 64 bits, before the cast, because after it the
  // lost high bits could no longer be seen.
  CHECK_LE(value, uint64_t(std::numeric_limits<dim_t>::max()))
      << builder << ": dimension size " << value << " does not fit 32 bits";
  return dim_t(value);
}

/// The product of \p dims in 64 bits, refused when it does not fit a
/// dimension. A zero makes the product zero whatever the other factors.
dim_t dimProduct(llvm::ArrayRef<dim_t> dims, const char *builder) {
  // The zero has to be looked for before multiplying. For {65536, 65536, 65536, 65536, 0} the
  // running product reaches 2^64 at the fourth factor and the overflow check below would abort,
  // although the true product is 0.
  if (llvm::is_contained(dims, 0u)) {
    return 0;
  }
  // An empty list leaves this 1, which createFlatten relies on for axis 0 (no leading dimensions)
  // and for axis equal to the rank (no trailing ones).
  uint64_t product = 1;
  for (dim_t d : dims) {
    // The builtin stores the wrapped product and returns true on overflow, so each step is tested
    // before its result is used again.
    CHECK(!__builtin_mul_overflow(product, uint64_t(d), &product))
        << builder << ": the product of " << dimsText(dims)
        << " does not fit 64 bits";
  }
  // A product can fit 64 bits and still be no dimension: {65536, 65536} gives 2^32, passes the
  // loop and is refused here.
  return toDim(product, builder);
}

/// \p axes sorted ascending without duplicates.
std::vector<dim_t> sortedUnique(llvm::ArrayRef<dim_t> axes) {
  std::vector<dim_t> sorted(axes.begin(), axes.end());
  std::sort(sorted.begin(), sorted.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first: {2, 0, 2}
  // becomes {0, 2, 2} and then {0, 2}. createSqueeze and createExpandDims walk the result with a
  // single cursor and depend on both properties.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

/// The named layout a "*" transpose produces, first match in this order.
llvm::StringRef transposeLayout(llvm::ArrayRef<unsigned> shuffle) {
  // Built once, on the first call. The shuffles in the rows are all different, so at most one row
  // matches, and the layouts are string literals, so the returned reference stays valid after the
  // call.
  static const struct {
    std::vector<unsigned> shuffle;
    const char *layout;
  } table[] = {
      {{0, 2, 3, 1}, "NHWC"},     {{3, 0, 1, 2}, "NHWC"},
      {{0, 2, 3, 4, 1}, "NTHWC"}, {{0, 3, 1, 2}, "NCHW"},
      {{0, 4, 1, 2, 3}, "NCTHW"}, {{1, 2, 0, 3}, "HWNC"},
      {{1, 2, 3, 0}, "NHWC"},
  };
  for (const auto &row : table) {
    // ArrayRef equality compares the length as well as the entries, so a five-dimensional shuffle
    // cannot match a four-dimensional row.
    if (llvm::ArrayRef<unsigned>(row.shuffle) == shuffle) {
      return row.layout;
    }
  }
  // Shuffles outside the table, the identity among them, keep the layout unspecified.
  return "*";
}


//===----------------------------------------------------------------------===//
// The node of each broadcasting kind, on operands of one shape
//===----------------------------------------------------------------------===//

template <class T>
T *buildElementwise(Function *F, llvm::StringRef name, NodeValue a,
                    NodeValue b);
// Both primary templates are declared without a body. A kind that has no specialization below
// therefore fails to build when a broadcasting builder is instantiated for it, instead of falling
// back to some default.
template <class T>
T *buildElementwiseOutTy(Function *F, llvm::StringRef name, TypeRef outTy,
                         NodeValue a, NodeValue b);

// Kinds whose builder infers the result type from the first operand.
#define TARQ_INFERRED(NODE, BUILDER)                                           \
  template <>                                                                  \
  NODE *buildElementwise<NODE>(Function * F, llvm::StringRef name,             \
                               NodeValue a, NodeValue b) {                     \
    return F->BUILDER(name, a, b);                                             \
  }
// Kinds whose builder is given the first operand's type.
#define TARQ_TYPED(NODE, BUILDER)                                              \
  template <>                                                                  \
  NODE *buildElementwise<NODE>(Function * F, llvm::StringRef name,             \
                               NodeValue a, NodeValue b) {                     \
    return F->BUILDER(name, a.getType(), a, b);                                \
  }
// Kinds of the form with a result type from the caller.
#define TARQ_OUT_TY(NODE, BUILDER)                                             \
  template <>                                                                  \
  NODE *buildElementwiseOutTy<NODE>(Function * F, llvm::StringRef name,        \
                                    TypeRef outTy, NodeValue a, NodeValue b) { \
    return F->BUILDER(name, outTy, a, b);                                      \
  }

// These specializations must stand before the explicit instantiations near the end of the file,
// which use them. The comparisons have to be of the inferred form: their result is bool, so the
// first operand's type would be the wrong one to pass on.
TARQ_INFERRED(MinNode, createMin)
TARQ_INFERRED(MaxNode, createMax)
TARQ_TYPED(AddNode, createAdd)
TARQ_TYPED(SubNode, createSub)
TARQ_TYPED(MulNode, createMul)
TARQ_TYPED(DivNode, createDiv)
TARQ_TYPED(PowNode, createPow)
TARQ_TYPED(AndNode, createAnd)
TARQ_TYPED(OrNode, createOr)
TARQ_TYPED(XorNode, createXor)
TARQ_INFERRED(CmpLTNode, createCmpLT)
TARQ_INFERRED(CmpEQNode, createCmpEQ)
TARQ_INFERRED(CmpLTENode, createCmpLTE)

TARQ_OUT_TY(AddNode, createAdd)
TARQ_OUT_TY(SubNode, createSub)
TARQ_OUT_TY(MulNode, createMul)
TARQ_OUT_TY(DivNode, createDiv)
TARQ_OUT_TY(MaxNode, createMax)
TARQ_OUT_TY(MinNode, createMin)

#undef TARQ_INFERRED
#undef TARQ_TYPED
#undef TARQ_OUT_TY

} // namespace

//===----------------------------------------------------------------------===//
// Broadcasting
//===----------------------------------------------------------------------===//

std::vector<NodeValue> Function::broadcastInputs(int axis,
                                                 NodeValueArrayRef inputs) {
  // Both modes need this: the non-negative axis reads inputs[0] and inputs[1] directly, and the
  // negative one has nothing to align with fewer.
  CHECK_GE(inputs.size(), 2u) << "broadcastInputs: needs at least two inputs";
  auto broadcastName = [](NodeValue v) {
    return "broadcast_" + v.getNode()->getName().str();
  };

  // With a non-negative axis the first input fixes the shape and only the second is broadcast, its
  // dimension 0 placed at that axis. First {2, 3, 4}, second {3} and axis 1 give {2, 3, 4} for
  // both. Any further inputs are neither read nor returned, which is why the Select form below
  // refuses such an axis. A Broadcast node is added even when the shapes already agree.
  if (axis >= 0) {
    NodeValue first = inputs[0];
    NodeValue second = inputs[1];
    return {first, createBroadcast(broadcastName(second), second, first.dims(),
                                   unsigned(axis))
                       ->getResult()};
  }

  // With a negative axis all inputs are aligned at their last dimension and any of them may grow.
  // The common rank is the largest one.
  size_t rank = 0;
  for (NodeValue v : inputs) {
    rank = std::max(rank, v.dims().size());
  }
  // Each position starts at 1, the size that gives way to any other, so positions that no input
  // widens stay 1.
  llvm::SmallVector<dim_t, maxTensorDimensions> target(rank, 1);
  for (size_t i = 0; i < inputs.size(); ++i) {
    llvm::ArrayRef<dim_t> dims = inputs[i].dims();
    // The number of leading dimensions this input lacks; its dimension j lands on target position
    // shift + j.
    const size_t shift = rank - dims.size();
    for (size_t j = 0; j < dims.size(); ++j) {
      // For inputs {2, 1, 4} and {3, 1} the target goes from {1, 1, 1} to {2, 1, 4}. The second
      // input has shift 1: its 3 replaces the 1 in the middle and its 1 is skipped, giving {2, 3,
      // 4}.
      dim_t &t = target[shift + j];
      // A 1 fits whatever is there. Without this skip, a 1 that meets an earlier 4 would fail the
      // check below.
      if (dims[j] == 1) {
        continue;
      }
      // Only a 1 is replaced; once a position holds another size, later inputs must repeat it or
      // have 1 there. A zero counts as such a size: 0 against 1 gives 0, while 0 against 5 is
      // refused.
      CHECK(t == 1 || t == dims[j])
          << "broadcastInputs: incompatible shapes: dimension " << j
          << " of input " << i << " " << dimsText(dims) << " is " << dims[j]
          << " where an earlier input has " << t;
      t = dims[j];
    }
  }

  std::vector<NodeValue> out;
  out.reserve(inputs.size());
  for (NodeValue v : inputs) {
    // Inputs that already have the target shape are passed through, so no Broadcast node is added
    // for them. The output keeps the order and number of the inputs, which callers rely on when
    // they index it.
    if (v.dims() == llvm::ArrayRef<dim_t>(target)) {
      out.push_back(v);
      continue;
    }
    // The axis is the input's shift from above, so the node aligns the dimensions exactly as the
    // target was computed.
    out.push_back(createBroadcast(broadcastName(v), v, target,
                                  unsigned(rank - v.dims().size()))
                      ->getResult());
  }
  return out;
}

BroadcastNode *Function::createBroadcast(llvm::StringRef name, NodeValue input,
                                         llvm::ArrayRef<dim_t> newShape,
                                         unsigned axis) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // This has to precede the loop, which reads newShape[axis + i]. The sum is formed in 64 bits so
  // that a very large axis cannot wrap round to a small position.
  CHECK_LE(uint64_t(axis) + dims.size(), newShape.size())
      << "createBroadcast: input " << dimsText(dims) << " placed at axis "
      << axis << " does not fit the shape " << dimsText(newShape);
  for (size_t i = 0; i < dims.size(); ++i) {
    // Positions of newShape that the input does not cover are free. Input {3, 1} at axis 1 fits
    // {2, 3, 4}: 3 equals 3 and 1 stretches to 4. At axis 0 it is refused, because 3 meets 2.
    CHECK(dims[i] == 1 || dims[i] == newShape[axis + i])
        << "createBroadcast: input " << dimsText(dims)
        << " does not broadcast to " << dimsText(newShape) << " at axis "
        << axis << ": dimension " << i << " is " << dims[i] << ", not 1 or "
        << newShape[axis + i];
  }
  // The type is taken from the input with only the shape replaced, so broadcasting two operands
  // does not bring their element types together.
  TypeRef T = getParent()->uniqueTypeWithNewShape(input.getType(), newShape);
  return addNode(new BroadcastNode(name, T, input, axis, newShape.vec()));
}

//===----------------------------------------------------------------------===//
// Shape and data movement
//===----------------------------------------------------------------------===//

SplatNode *Function::createSplat(llvm::StringRef name, TypeRef ty,
                                 float value) {
  // The caller's type is uniqued in the parent first, so the node refers to the parent's type and
  // not to the object that was passed in.
  return addNode(new SplatNode(name, getParent()->uniqueType(*ty), value));
}

SliceNode *Function::createSlice(llvm::StringRef name, NodeValue input,
                                 llvm::ArrayRef<dim_t> start,
                                 llvm::ArrayRef<dim_t> end) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // Longer lists than the rank are accepted and their tail is ignored; shorter ones would make the
  // loop below read past their end.
  CHECK(start.size() >= dims.size() && end.size() >= dims.size())
      << "createSlice: start " << dimsText(start) << " and end "
      << dimsText(end) << " need an entry per dimension of " << dimsText(dims);
  // The node gets exactly one start per dimension: for a rank 2 input, start {1, 0, 7} is stored
  // as {1, 0}.
  std::vector<dim_t> begin(start.begin(), start.begin() + dims.size());
  std::vector<dim_t> shape(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    // The dimensions are unsigned, so an end before its start would make the subtraction below
    // wrap to a huge size. Equal values are allowed and give a dimension of size 0.
    CHECK_LE(start[i], end[i]) << "createSlice: dimension " << i << " ends at "
                               << end[i] << " before its start " << start[i];
    shape[i] = end[i] - start[i];
  }
  TypeRef T = getParent()->uniqueTypeWithNewShape(input.getType(), shape);
  return addNode(new SliceNode(name, T, input, std::move(begin)));
}

SliceNode *Function::createSlice(llvm::StringRef name, NodeValue input,
                                 llvm::ArrayRef<dim_t> start, TypeRef outTy) {
  // Here the extent of the slice comes from the given type alone, and the start list is stored
  // whole, without the trimming of the overload above.
  return addNode(
      new SliceNode(name, getParent()->uniqueType(*outTy), input, start.vec()));
}

ReshapeNode *Function::createReshape(llvm::StringRef name, NodeValue input,
                                     llvm::ArrayRef<dim_t> shape,
                                     llvm::StringRef layout) {
  // createFlatten, createFlattenV1, createSqueeze and createExpandDims all end here with a shape
  // they have computed and the layout "*".
  TypeRef T = getParent()->uniqueTypeWithNewShape(input.getType(), shape);
  return addNode(new ReshapeNode(name, T, input, shape.vec(), layout.str()));
}

ReshapeNode *Function::createFlatten(llvm::StringRef name, NodeValue input,
                                     unsigned axis) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // An axis equal to the rank is allowed; it puts every dimension into the rows and leaves one
  // column.
  CHECK_LE(axis, dims.size()) << "createFlatten: axis " << axis
                              << " is beyond the rank of " << dimsText(dims);
  // The shape is split in two at the axis. {2, 3, 4} gives {2, 12} for axis 1, {1, 24} for axis 0
  // and {24, 1} for axis 3.
  const dim_t rows = dimProduct(dims.take_front(axis), "createFlatten");
  const dim_t cols = dimProduct(dims.drop_front(axis), "createFlatten");
  return createReshape(name, input, {rows, cols}, "*");
}

ReshapeNode *Function::createFlattenV1(llvm::StringRef name, NodeValue input,
                                       unsigned axis) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  CHECK_LE(axis, dims.size()) << "createFlattenV1: axis " << axis
                              << " is beyond the rank of " << dimsText(dims);
  // Unlike createFlatten, this keeps the one dimension at axis as the columns and multiplies all
  // others into the rows: {2, 3, 4} with axis 1 gives {8, 3}. It is still a plain reshape, with no
  // transpose to bring that dimension to the end.
  llvm::SmallVector<dim_t, maxTensorDimensions> others;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i != axis) {
      others.push_back(dims[i]);
    }
  }
  // With axis equal to the rank the loop above has left nothing out, so the column count is 1 and
  // the result is {24, 1} for {2, 3, 4}.
  const dim_t cols = axis < dims.size() ? dims[axis] : 1;
  return createReshape(name, input,
                       {dimProduct(others, "createFlattenV1"), cols}, "*");
}

TransposeNode *Function::createTranspose(llvm::StringRef name, NodeValue input,
                                         llvm::ArrayRef<unsigned> shuffle,
                                         llvm::StringRef layout) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // Equal lengths are half of the permutation test. Together with the range and repeat checks in
  // the loop they ensure that every dimension is used exactly once.
  CHECK_EQ(shuffle.size(), dims.size())
      << "createTranspose: the shuffle needs one entry per dimension of "
      << dimsText(dims);
  std::vector<dim_t> shape(dims.size());
  // Bit d is set once dimension d has been used.
  unsigned seen = 0;
  for (size_t i = 0; i < shuffle.size(); ++i) {
    // The range test must come first: it keeps the shift count within the rank as well as the read
    // of dims below. For the shuffle {0, 2, 0} the mask goes from 1 to 5 and the second 0 is
    // refused.
    CHECK(shuffle[i] < dims.size() && !(seen & (1u << shuffle[i])))
        << "createTranspose: the shuffle " << dimsText(shuffle)
        << " is not a permutation of the dimensions of " << dimsText(dims);
    seen |= 1u << shuffle[i];
    // Entry i of the shuffle names the input dimension that becomes result dimension i: {1, 8, 6,
    // 3} under {0, 3, 1, 2} becomes {1, 3, 8, 6}.
    shape[i] = dims[shuffle[i]];
  }
  // A layout named by the caller wins; only "*" is looked up from the shuffle, and it can stay "*"
  // when no row matches.
  llvm::StringRef resultLayout =
      layout == "*" ? transposeLayout(shuffle) : layout;
  TypeRef T = getParent()->uniqueTypeWithNewShape(input.getType(), shape);
  return addNode(
      new TransposeNode(name, T, input, shuffle.vec(), resultLayout.str()));
}

FlipNode *Function::createFlip(llvm::StringRef name, NodeValue input,
                               unsigned axis) {
  // Strictly below the rank, unlike the flatten builders, since the axis must name an existing
  // dimension. An input without dimensions is therefore always refused.
  CHECK_LT(axis, input.dims().size())
      << "createFlip: axis " << axis << " is beyond the rank of "
      << dimsText(input.dims());
  TypeRef T = getParent()->uniqueType(*input.getType());
  return addNode(new FlipNode(name, T, input, axis));
}

ConcatNode *Function::createConcat(llvm::StringRef name,
                                   NodeValueArrayRef inputs,
                                   unsigned dimension) {
  // The first input is read right below for the shape and the element type, so there must be one.
  CHECK(!inputs.empty()) << "createConcat: no inputs";
  // All sizes but the concatenated one come from the first input; those of the other inputs are
  // not compared with it here.
  std::vector<dim_t> shape = inputs[0].dims().vec();
  uint64_t sum = 0;
  for (NodeValue v : inputs) {
    CHECK_LT(dimension, v.dims().size())
        << "createConcat: dimension " << dimension
        << " is beyond the rank of input " << dimsText(v.dims());
    // The sum is kept in 64 bits, so several large inputs cannot wrap it before toDim looks at it.
    sum += v.dims()[dimension];
  }
  // Inputs {2, 3} and {2, 5} along dimension 1 give {2, 8}.
  shape[dimension] = toDim(sum, "createConcat");
  TypeRef T = getParent()->uniqueTypeWithNewShape(inputs[0].getType(), shape);
  return createConcat(name, inputs, dimension, T);
}

ConcatNode *Function::createConcat(llvm::StringRef name,
                                   NodeValueArrayRef inputs, unsigned dimension,
                                   TypeRef outTy) {
  // Callers can reach this overload directly with their own type, so it repeats the test. The
  // dimension and the shapes are not compared with that type here.
  CHECK(!inputs.empty()) << "createConcat: no inputs";
  return addNode(
      new ConcatNode(name, getParent()->uniqueType(*outTy), inputs, dimension));
}

TileNode *Function::createTile(llvm::StringRef name, NodeValue input,
                               unsigned count, unsigned axis, TypeRef outTy) {
  // A null type asks for the shape to be computed. A given type is used as it stands, without the
  // axis check and without being uniqued here.
  if (!outTy) {
    llvm::ArrayRef<dim_t> dims = input.dims();
    CHECK_LT(axis, dims.size()) << "createTile: axis " << axis
                                << " is beyond the rank of " << dimsText(dims);
    std::vector<dim_t> shape = dims.vec();
    // The multiplication is done in 64 bits before narrowing: size 3 with count 2 gives 6, while
    // size 65536 with count 65536 gives 2^32 and is refused. A count of 0 gives an empty
    // dimension.
    shape[axis] = toDim(uint64_t(shape[axis]) * count, "createTile");
    outTy = getParent()->uniqueTypeWithNewShape(input.getType(), shape);
  }
  return addNode(new TileNode(name, outTy, input, count, axis));
}

TileNode *Function::createTile(llvm::StringRef name, NodeValue input,
                               llvm::ArrayRef<unsigned> counts,
                               llvm::ArrayRef<unsigned> axes) {
  // Extra axes are not read.
  CHECK_GE(axes.size(), counts.size())
      << "createTile: " << counts.size() << " counts but " << axes.size()
      << " axes";
  // Stays null when there are no counts, and null is then what the caller gets: no node is made
  // and the input is not handed back.
  TileNode *tile = nullptr;
  // One Tile node per count, each fed by the one before. Input {2, 3} with counts {2, 4} and axes
  // {0, 1} becomes {4, 3} in the node ending in ".0" and {4, 12} in the one ending in ".1", which
  // is returned. Tiling keeps the rank, so each axis means the same dimension all along the chain,
  // and a repeated axis multiplies again.
  for (size_t i = 0; i < counts.size(); ++i) {
    NodeValue in = tile ? tile->getResult() : input;
    tile = createTile(name.str() + "." + std::to_string(i), in, counts[i],
                      axes[i]);
  }
  return tile;
}

InsertTensorNode *Function::createInsertTensor(llvm::StringRef name,
                                               NodeValue big, NodeValue small,
                                               llvm::ArrayRef<dim_t> start,
                                               unsigned count, unsigned axis) {
  // No result type is computed or passed; the node is built from its operands, and start, count
  // and axis are handed on unchecked here.
  return addNode(
      new InsertTensorNode(name, big, small, start.vec(), count, axis));
}

ChannelShuffleNode *Function::createChannelShuffle(llvm::StringRef name,
                                                   NodeValue input,
                                                   uint64_t group,
                                                   uint64_t kernel) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // Needs to come before dims[kernel] is read below.
  CHECK_LT(kernel, dims.size()) << "createChannelShuffle: kernel " << kernel
                                << " is beyond the rank of " << dimsText(dims);
  // The node is given an unsigned, and this makes the later cast exact: a group of 2^32 + 2 would
  // otherwise arrive there as 2.
  CHECK_LE(group, uint64_t(std::numeric_limits<unsigned>::max()))
      << "createChannelShuffle: group " << group << " does not fit 32 bits";
  // The zero test comes first because the remainder by zero is undefined. With 6 channels, groups
  // 1, 2, 3 and 6 pass and 4 is refused.
  CHECK(group != 0 && dims[kernel] % group == 0)
      << "createChannelShuffle: group " << group
      << " does not divide the channels " << dims[kernel] << " of dimension "
      << kernel;
  return addNode(new ChannelShuffleNode(name, input.getType(), input,
                                        unsigned(group), unsigned(kernel)));
}

ReshapeNode *Function::createSqueeze(llvm::StringRef name, NodeValue input,
                                     llvm::ArrayRef<dim_t> axes) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // Axes at or beyond the rank drop nothing; the sizes of the dropped
  // dimensions are not checked.
  std::vector<dim_t> sorted = sortedUnique(axes);
  std::vector<dim_t> shape;
  // A single cursor runs through the sorted axes beside the dimensions: {1, 3, 1, 5} with axes {2,
  // 0, 2} is walked with {0, 2} and leaves {3, 5}. A duplicate would hold the cursor on a position
  // already passed and keep every later axis from matching. Axes beyond the rank sort last, so
  // they block nothing.
  for (size_t i = 0, next = 0; i < dims.size(); ++i) {
    if (next < sorted.size() && sorted[next] == i) {
      ++next;
      continue;
    }
    shape.push_back(dims[i]);
  }
  // Dropping every dimension is possible and reshapes to an empty shape.
  return createReshape(name.str() + ".reshape", input, shape, "*");
}

ReshapeNode *Function::createExpandDims(llvm::StringRef name, NodeValue input,
                                        llvm::ArrayRef<dim_t> axes) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // The axes are positions in the result, not in the input, so the result rank has to count each
  // of them once; a duplicate would make it too large.
  std::vector<dim_t> sorted = sortedUnique(axes);
  const size_t rank = dims.size() + sorted.size();
  // The list is sorted, so testing its last entry covers them all. The empty case is tested first
  // because back() needs an entry.
  CHECK(sorted.empty() || sorted.back() < rank)
      << "createExpandDims: axis " << sorted.back()
      << " is beyond the result rank " << rank;
  std::vector<dim_t> shape;
  shape.reserve(rank);
  // Each result position takes either a 1 or the next input dimension: {3, 5} with axes {0, 2}
  // gives 1, 3, 1, 5. Since all axes are distinct and below the rank, each is matched once, and
  // the other branch runs exactly dims.size() times. Without the check above, an unmatched axis
  // would make nextDim run past the input.
  for (size_t p = 0, nextAxis = 0, nextDim = 0; p < rank; ++p) {
    if (nextAxis < sorted.size() && sorted[nextAxis] == p) {
      shape.push_back(1);
      ++nextAxis;
    } else {
      shape.push_back(dims[nextDim++]);
    }
  }
  return createReshape(name.str() + ".expanddims", input, shape, "*");
}

void Function::createSplit(llvm::StringRef name, NodeValue input,
                           unsigned outputNum, unsigned axis,
                           llvm::ArrayRef<dim_t> split,
                           std::vector<SliceNode *> &outputs) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  CHECK_LT(axis, dims.size()) << "createSplit: axis " << axis
                              << " is beyond the rank of " << dimsText(dims);
  // Equal parts leave the last (length mod outputNum) positions out, and
  // given sizes are not compared with the length: the slices' own
  // verification refuses parts that reach past the dimension.
  const dim_t length = dims[axis];
  // More sizes than outputs are accepted and the rest is ignored; fewer would make the loop read
  // past the list.
  CHECK(split.empty() || split.size() >= outputNum)
      << "createSplit: " << split.size() << " sizes for " << outputNum
      << " outputs";

  // Start and end span the full input in every dimension but the split one. There the window
  // begins empty at 0 and the loop moves it along.
  std::vector<dim_t> start(dims.size(), 0);
  std::vector<dim_t> end = dims.vec();
  end[axis] = 0;
  // The caller's vector is resized and every entry overwritten, so what it held before is lost.
  // Zero outputs leave it empty, and the division in the loop is then never reached.
  outputs.resize(outputNum);
  for (unsigned i = 0; i < outputNum; ++i) {
    // Length 10 over 3 outputs gives size 3 and the slices [0, 3), [3, 6) and [6, 9). With given
    // sizes {2, 5, 3} they are [0, 2), [2, 7) and [7, 10).
    const dim_t size = split.empty() ? length / outputNum : split[i];
    // The running end is added up in 64 bits, so given sizes cannot wrap it to a position before
    // the start.
    end[axis] = toDim(uint64_t(end[axis]) + size, "createSplit");
    outputs[i] =
        createSlice(name.str() + ".out" + std::to_string(i), input, start, end);
    // The next slice begins where this one ended, which makes the parts contiguous and free of
    // overlap.
    start[axis] = end[axis];
  }
}

SaveNode *Function::createSave(llvm::StringRef name, NodeValue input) {
  // The placeholder belongs to the parent, takes the input's type and is requested under the bare
  // name, while the Save node itself gets the "_save" suffix, because the call below passes false
  // for skipSuffix.
  Placeholder *output =
      getParent()->createPlaceholder(input.getType(), name, false, "*");
  return createSave(name, input, output, false);
}

SaveNode *Function::createSave(llvm::StringRef name, NodeValue input,
                               Placeholder *output, bool skipSuffix) {
  // Tested before getOutput() is called on the pointer below.
  CHECK(output) << "createSave: no output placeholder";
  const std::string nodeName = skipSuffix ? name.str() : name.str() + "_save";
  return addNode(new SaveNode(nodeName, input, output->getOutput()));
}

//===----------------------------------------------------------------------===//
// Elementwise arithmetic, logic and comparison
//===----------------------------------------------------------------------===//

// The two overloads of a binary builder: LHS's type, or a given type that
// is uniqued.
#define TARQ_BINARY_BUILDER(NAME)                                              \
  NAME##Node *Function::create##NAME(llvm::StringRef name, NodeValue LHS,      \
                                     NodeValue RHS) {                          \
    return create##NAME(name, LHS.getType(), LHS, RHS);                        \
  }                                                                            \
  NAME##Node *Function::create##NAME(llvm::StringRef name, TypeRef T,          \
                                     NodeValue LHS, NodeValue RHS) {           \
    return addNode(                                                            \
        new NAME##Node(name, getParent()->uniqueType(*T), LHS, RHS));          \
  }
// The argument is pasted into both the class and the method name: Add yields AddNode and
// createAdd, so a kind whose class is named otherwise cannot join this list. The short overload
// goes through the typed one, so the left operand's type is uniqued too. Neither overload
// broadcasts or compares shapes; createNodeWithBroadcast does that before it calls them.
TARQ_BINARY_BUILDER(Add)
TARQ_BINARY_BUILDER(Mul)
TARQ_BINARY_BUILDER(Sub)
TARQ_BINARY_BUILDER(Div)
TARQ_BINARY_BUILDER(Max)
TARQ_BINARY_BUILDER(Min)
TARQ_BINARY_BUILDER(Pow)
TARQ_BINARY_BUILDER(Fmod)
TARQ_BINARY_BUILDER(And)
TARQ_BINARY_BUILDER(Or)
TARQ_BINARY_BUILDER(Xor)
TARQ_BINARY_BUILDER(BitwiseAnd)
TARQ_BINARY_BUILDER(BitwiseOr)
TARQ_BINARY_BUILDER(BitwiseXor)
#undef TARQ_BINARY_BUILDER

FloorDivNode *Function::createFloorDiv(llvm::StringRef name, NodeValue LHS,
                                       NodeValue RHS, bool truncate) {
  return createFloorDiv(name, LHS.getType(), LHS, RHS, truncate);
}

FloorDivNode *Function::createFloorDiv(llvm::StringRef name, TypeRef T,
                                       NodeValue LHS, NodeValue RHS,
                                       bool truncate) {
  // Unlike the macro-made binary builders, this one carries truncate into the node, which is why
  // floor division is written out by hand.
  return addNode(
      new FloorDivNode(name, getParent()->uniqueType(*T), LHS, RHS, truncate));
}

FloorDivNode *Function::createFloorDivWithBroadcast(llvm::StringRef name,
                                                    int axis, NodeValue LHS,
                                                    NodeValue RHS,
                                                    bool truncate) {
  std::vector<NodeValue> v = broadcastInputs(axis, {LHS, RHS});
  // The result type is read from v[0] and not from LHS, because a negative axis may have widened
  // the left operand: LHS {3} and RHS {2, 3} need a result of {2, 3}.
  return createFloorDiv(name, v[0].getType(), v[0], v[1], truncate);
}

FloorDivNode *Function::createFloorDivWithBroadcast(llvm::StringRef name,
                                                    int axis, TypeRef T,
                                                    NodeValue LHS,
                                                    NodeValue RHS,
                                                    bool truncate) {
  // The operands are broadcast without looking at T, so T has to describe the shape after
  // broadcasting.
  std::vector<NodeValue> v = broadcastInputs(axis, {LHS, RHS});
  return createFloorDiv(name, T, v[0], v[1], truncate);
}

PowNode *Function::createPow(llvm::StringRef name, NodeValue base,
                             float exponent) {
  // The exponent becomes a constant of the base's type, so both operands of the Pow node have the
  // same shape and element type and no broadcasting is needed.
  SplatNode *splat = createSplat(name, base.getType(), exponent);
  return createPow(name, base.getType(), base, splat->getResult());
}

MulNode *Function::createSquare(llvm::StringRef name, NodeValue input) {
  // The input serves as both operands, so the result is its product with itself and has its type.
  return createMul(name, input, input);
}

MulNode *Function::createSquare(llvm::StringRef name, TypeRef T,
                                NodeValue input) {
  return createMul(name, T, input, input);
}

// Comparisons: bool results of the first operand's dims, without
// quantization parameters.
#define TARQ_COMPARE_BUILDER(NAME, NODE, FIRST, SECOND)                        \
  NODE *Function::create##NAME(llvm::StringRef name, NodeValue LHS,            \
                               NodeValue RHS) {                                \
    TypeRef T = getParent()->uniqueType(ElemKind::BoolTy, LHS.dims());         \
    return addNode(new NODE(name, T, FIRST, SECOND));                          \
  }
// There are no greater-than nodes in this list: a > b is built as b < a, and a >= b as b <= a.
// Swapping the operands, unlike negating the opposite comparison, stays right for NaN: b < a is
// false there, whereas the negation of a <= b would be true. The result dims come from LHS in the
// swapped cases as well, so both operands should already have one shape.
TARQ_COMPARE_BUILDER(CmpEQ, CmpEQNode, LHS, RHS)
TARQ_COMPARE_BUILDER(CmpNEQ, CmpNEQNode, LHS, RHS)
TARQ_COMPARE_BUILDER(CmpLT, CmpLTNode, LHS, RHS)
TARQ_COMPARE_BUILDER(CmpLTE, CmpLTENode, LHS, RHS)
TARQ_COMPARE_BUILDER(CmpGT, CmpLTNode, RHS, LHS)
TARQ_COMPARE_BUILDER(CmpGTE, CmpLTENode, RHS, LHS)
#undef TARQ_COMPARE_BUILDER

NotNode *Function::createNot(llvm::StringRef name, NodeValue input) {
  // Only the dims are taken from the input; the result is bool whatever the input's element type.
  TypeRef T = getParent()->uniqueType(ElemKind::BoolTy, input.dims());
  return addNode(new NotNode(name, T, input));
}

BitwiseNotNode *Function::createBitwiseNot(llvm::StringRef name,
                                           NodeValue input) {
  TypeRef T = getParent()->uniqueType(*input.getType());
  return addNode(new BitwiseNotNode(name, T, input));
}

ModuloNode *Function::createModulo(llvm::StringRef name, NodeValue input,
                                   int64_t divisor, bool signFollowDivisor) {
  TypeRef T = getParent()->uniqueType(*input.getType());
  return addNode(new ModuloNode(name, T, input, divisor, signFollowDivisor));
}

SelectNode *Function::createSelect(llvm::StringRef name, TypeRef outTy,
                                   NodeValue Cond, NodeValue LHS,
                                   NodeValue RHS) {
  // This overload takes the result type from the caller, and the one below ends here with a type
  // it derives.
  return addNode(
      new SelectNode(name, getParent()->uniqueType(*outTy), Cond, LHS, RHS));
}

SelectNode *Function::createSelect(llvm::StringRef name, NodeValue Cond,
                                   NodeValue LHS, NodeValue RHS) {
  // The type follows LHS, one of the two values chosen from, and not Cond, which only steers the
  // choice.
  TypeRef T = getParent()->uniqueTypeWithNewShape(LHS.getType(), LHS.dims());
  return createSelect(name, T, Cond, LHS, RHS);
}

//===----------------------------------------------------------------------===//
// Unary math and activations
//===----------------------------------------------------------------------===//

// The two overloads of a uniform unary builder: the input's type, or a
// given type that is uniqued.
#define TARQ_UNARY_BUILDER(NAME, NODE)                                         \
  NODE *Function::create##NAME(llvm::StringRef name, NodeValue input) {        \
    return create##NAME(name, input.getType(), input);                         \
  }                                                                            \
  NODE *Function::create##NAME(llvm::StringRef name, TypeRef T,                \
                               NodeValue input) {                              \
    return addNode(new NODE(name, getParent()->uniqueType(*T), input));        \
  }
// As with the binary builders, the short overload calls the typed one, so both unique the type.
// The typed one lets the result differ in type from the input. The activations written out below
// mostly hand a given type on without uniquing it.
TARQ_UNARY_BUILDER(Abs, AbsNode)
TARQ_UNARY_BUILDER(Neg, NegNode)
TARQ_UNARY_BUILDER(Floor, FloorNode)
TARQ_UNARY_BUILDER(Sign, SignNode)
TARQ_UNARY_BUILDER(Ceil, CeilNode)
TARQ_UNARY_BUILDER(Round, RoundNode)
TARQ_UNARY_BUILDER(Sqrt, SqrtNode)
TARQ_UNARY_BUILDER(Rsqrt, RsqrtNode)
TARQ_UNARY_BUILDER(Reciprocal, ReciprocalNode)
TARQ_UNARY_BUILDER(Sin, SinNode)
TARQ_UNARY_BUILDER(Cos, CosNode)
TARQ_UNARY_BUILDER(Erf, ErfNode)
TARQ_UNARY_BUILDER(Truncate, TruncateNode)
TARQ_UNARY_BUILDER(HardSwish, HardSwishNode)
TARQ_UNARY_BUILDER(Acos, AcosNode)
TARQ_UNARY_BUILDER(Asin, AsinNode)
TARQ_UNARY_BUILDER(Atan, AtanNode)
#undef TARQ_UNARY_BUILDER

ReluNode *Function::createRelu(llvm::StringRef name, TypeRef outTy,
                               NodeValue input) {
  // The type reaches the node as given and is not uniqued here, unlike in the macro-made unary
  // builders above.
  return addNode(new ReluNode(name, outTy, input));
}

ReluNode *Function::createRelu(llvm::StringRef name, NodeValue input) {
  return createRelu(name, input.getType(), input);
}

ReluNode *Function::createRELU(llvm::StringRef name, NodeValue input,
                               TypeRef outTy) {
  // The same node as createRelu, with the type as the last argument instead of the second.
  return createRelu(name, outTy, input);
}

ReluNode *Function::createRELU(llvm::StringRef name, NodeValue input) {
  return createRelu(name, input.getType(), input);
}

GeluNode *Function::createGelu(llvm::StringRef name, NodeValue input) {
  return addNode(new GeluNode(name, input.getType(), input));
}

GeluNode *Function::createGELU(llvm::StringRef name, NodeValue input) {
  return createGelu(name, input);
}

PReluNode *Function::createPRELU(llvm::StringRef name, NodeValue input,
                                 NodeValue slope, TypeRef outTy) {
  // The result type is given or, in the overload below, the input's; the slope's type plays no
  // part in it.
  return addNode(new PReluNode(name, outTy, input, slope));
}

PReluNode *Function::createPRELU(llvm::StringRef name, NodeValue input,
                                 NodeValue slope) {
  return createPRELU(name, input, slope, input.getType());
}

SigmoidNode *Function::createSigmoid(llvm::StringRef name, TypeRef outTy,
                                     NodeValue input) {
  return addNode(new SigmoidNode(name, outTy, input));
}

SigmoidNode *Function::createSigmoid(llvm::StringRef name, NodeValue input) {
  return createSigmoid(name, input.getType(), input);
}

SwishNode *Function::createSwish(llvm::StringRef name, TypeRef outTy,
                                 NodeValue input) {
  return addNode(new SwishNode(name, outTy, input));
}

SwishNode *Function::createSwish(llvm::StringRef name, NodeValue input,
                                 TypeRef outTy) {
  return createSwish(name, outTy, input);
}

SwishNode *Function::createSwish(llvm::StringRef name, NodeValue input) {
  // The input's type is uniqued on this path only; the overloads that are given a type pass it on
  // unchanged.
  return createSwish(name, getParent()->uniqueType(*input.getType()), input);
}

TanhNode *Function::createTanh(llvm::StringRef name, TypeRef outTy,
                               NodeValue input) {
  return addNode(new TanhNode(name, outTy, input));
}

TanhNode *Function::createTanh(llvm::StringRef name, NodeValue input) {
  return createTanh(name, input.getType(), input);
}

SoftPlusNode *Function::createSoftPlus(llvm::StringRef name, NodeValue input,
                                       TypeRef outTy) {
  // A null type stands for the input's own, so one signature serves callers with and without a
  // result type.
  if (!outTy) {
    outTy = getParent()->uniqueType(*input.getType());
  }
  return addNode(new SoftPlusNode(name, outTy, input));
}

LeakyReluNode *Function::createLeakyRELU(llvm::StringRef name, TypeRef outTy,
                                         NodeValue input, float alpha) {
  return addNode(new LeakyReluNode(name, outTy, input, alpha));
}

LeakyReluNode *Function::createLeakyRELU(llvm::StringRef name, NodeValue input,
                                         float alpha) {
  return createLeakyRELU(name, input.getType(), input, alpha);
}

LogNode *Function::createLog(llvm::StringRef name, TypeRef outTy,
                             NodeValue input) {
  return addNode(new LogNode(name, outTy, input));
}

LogNode *Function::createLog(llvm::StringRef name, NodeValue input,
                             TypeRef outTy) {
  // Only reorders the arguments; all three forms of createLog end in the one that takes the type
  // second.
  return createLog(name, outTy, input);
}

LogNode *Function::createLog(llvm::StringRef name, NodeValue input) {
  return createLog(name, input.getType(), input);
}

ExpNode *Function::createExp(llvm::StringRef name, TypeRef outTy,
                             NodeValue input) {
  return addNode(new ExpNode(name, outTy, input));
}

ExpNode *Function::createExp(llvm::StringRef name, NodeValue input) {
  return createExp(name, input.getType(), input);
}

LogitNode *Function::createLogit(llvm::StringRef name, NodeValue input,
                                 float eps) {
  return addNode(new LogitNode(name, input.getType(), input, eps));
}

IsNaNNode *Function::createIsNaN(llvm::StringRef name, NodeValue input) {
  // The result has one bool per element of the input, with none of the input's element type or
  // quantization parameters.
  TypeRef T = getParent()->uniqueType(ElemKind::BoolTy, input.dims());
  return addNode(new IsNaNNode(name, T, input));
}

ReplaceNaNNode *Function::createReplaceNaN(llvm::StringRef name,
                                           NodeValue input, float value) {
  return addNode(new ReplaceNaNNode(name, input.getType(), input, value));
}

NonZeroNode *Function::createNonZero(llvm::StringRef name, NodeValue cond) {
  // Protects the read of dims()[0] below.
  CHECK(!cond.dims().empty()) << "createNonZero: the condition has no "
                                 "dimension";
  // How many elements are nonzero depends on the data, while the type must be fixed now, so the
  // result gets one row for each position of the first dimension: a condition of {5} gives {5, 1}.
  // Later dimensions do not enter the shape.
  TypeRef T = getParent()->uniqueType(ElemKind::Int32ITy, {cond.dims()[0], 1});
  return addNode(new NonZeroNode(name, T, cond));
}

TouchNode *Function::createTouch(llvm::StringRef name, TypeRef ty) {
  // The node has no operand, so the type is all that describes its result.
  return addNode(new TouchNode(name, getParent()->uniqueType(*ty)));
}

ClipNode *Function::createClip(llvm::StringRef name, NodeValue input,
                               TypeRef outTy, float min, float max) {
  return addNode(new ClipNode(name, outTy, input, min, max));
}

ClipNode *Function::createClip(llvm::StringRef name, NodeValue input, float min,
                               float max) {
  return createClip(name, input, input.getType(), min, max);
}

ClipNode *Function::createClipMinMaxFP16(llvm::StringRef name,
                                         NodeValue input) {
  // The largest finite half precision value: (2 - 2^-10) * 2^15 = 65536 - 32 = 65504. Larger
  // magnitudes, infinities included, are brought to it, so a later conversion to half does not
  // overflow.
  constexpr float fp16Max = 65504.0f;
  return createClip(name, input, -fp16Max, fp16Max);
}

ClipNode *Function::createClipMinMaxBFloat16(llvm::StringRef name,
                                             NodeValue input) {
  // The largest finite bfloat16 (0x7F7F). The largest float lies above its
  // last midpoint and rounds to +inf there: a clip to it would keep the
  // infinities it is for.
  constexpr float bfloat16Max = 3.3895313892515355e38f;
  // The sign is a bit of its own in this format, so the lowest finite value is exactly the negated
  // largest and one constant serves both bounds.
  return createClip(name, input, -bfloat16Max, bfloat16Max);
}

ClipNode *Function::createHardSigmoid(llvm::StringRef name, TypeRef outTy,
                                      NodeValue input, float alpha,
                                      float beta) {
  // Copied once, since every node built below takes its name from this string and a suffix.
  const std::string base = name.str();
  // In a 16-bit kind alpha, beta, the product and the sum would each round:
  // they are formed in float and rounded once, before the clip, whose
  // bounds 0 and 1 every kind holds (so that clipping after the rounding
  // gives what rounding the clipped value does).
  const ElemKind kind = input.getElementType();
  // Only the two 16-bit float kinds take the detour through float; any other kind is computed in
  // its own type and gets neither conversion node.
  const bool half = kind == ElemKind::Float16Ty || kind == ElemKind::BFloat16Ty;
  NodeValue x = half ? createConvertTo(base + ".float", input,
                                       ElemKind::FloatTy)
                           ->getResult()
                     : input;
  // Both constants take their type from x and not from input; in the 16-bit case this is what
  // keeps alpha and beta in float.
  SplatNode *alphaSplat = createSplat(base + ".alpha", x.getType(), alpha);
  SplatNode *betaSplat = createSplat(base + ".beta", x.getType(), beta);
  // With alpha 0.2 and beta 0.5, an x of 1 gives 0.7 and is kept, -4 gives -0.3 and is clipped to
  // 0, and 3 gives 1.1 and is clipped to 1.
  MulNode *mul = createMul(base + ".mul", alphaSplat->getResult().getType(),
                           alphaSplat->getResult(), x);
  AddNode *add = createAdd(base + ".add", mul->getResult().getType(),
                           mul->getResult(), betaSplat->getResult());
  NodeValue sum = add->getResult();
  // The counterpart of the conversion at the top. The sum goes back to the input's type, not to
  // outTy; the clip below is the only node that is given outTy.
  if (half) {
    sum = createConvertTo(base + ".narrow", sum, input.getType())->getResult();
  }
  return createClip(base + ".clip", sum, outTy, 0.0f, 1.0f);
}

ClipNode *Function::createHardSigmoid(llvm::StringRef name, NodeValue input,
                                      float alpha, float beta) {
  return createHardSigmoid(name, input.getType(), input, alpha, beta);
}

//===----------------------------------------------------------------------===//
// Broadcasting elementwise nodes
//===----------------------------------------------------------------------===//

template <class T>
T *Function::createNodeWithBroadcast(llvm::StringRef name, int axis,
                                     NodeValue a, NodeValue b) {
  // Afterwards both values have one shape, as the buildElementwise specializations expect. They
  // take the result type from the first value, so it has the broadcast shape even when a itself
  // was smaller.
  std::vector<NodeValue> v = broadcastInputs(axis, {a, b});
  return buildElementwise<T>(this, name, v[0], v[1]);
}

template <class T>
T *Function::createNodeWithBroadcast(llvm::StringRef name, int axis,
                                     NodeValue cond, NodeValue a,
                                     NodeValue b) {
  static_assert(std::is_same<T, SelectNode>::value,
                "only a Select has three operands");
  // A non-negative axis broadcasts the second operand onto the first and
  // returns two values only: the third operand would be lost.
  CHECK_LT(axis, 0) << "createNodeWithBroadcast: a Select broadcasts its "
                       "three operands with a negative axis only, not "
                    << axis;
  // The order of the list fixes the indices below: v[0] is the condition, v[1] and v[2] the
  // values. A condition {4, 1} with a {3} and b {1} brings all three to {4, 3}. The result type is
  // read from v[1] after broadcasting, since a alone would give {3}.
  std::vector<NodeValue> v = broadcastInputs(axis, {cond, a, b});
  return createSelect(name, v[1].getType(), v[0], v[1], v[2]);
}

template <class T>
T *Function::createNodeWithBroadcastOutTy(llvm::StringRef name, int axis,
                                          TypeRef outTy, NodeValue a,
                                          NodeValue b) {
  // The given type is not consulted while broadcasting, so it has to carry the broadcast shape
  // already.
  std::vector<NodeValue> v = broadcastInputs(axis, {a, b});
  return buildElementwiseOutTy<T>(this, name, outTy, v[0], v[1]);
}

// The template bodies are in this source file, so other source files can link only against the
// kinds instantiated here.
#define TARQ_INSTANTIATE_BROADCAST(NODE)                                       \
  template NODE *Function::createNodeWithBroadcast<NODE>(                      \
      llvm::StringRef, int, NodeValue, NodeValue);
// These are the same thirteen kinds that have a buildElementwise specialization above. A new kind
// needs an entry in both lists: without the first it has no body to call, without this one its
// callers do not link.
TARQ_INSTANTIATE_BROADCAST(MinNode)
TARQ_INSTANTIATE_BROADCAST(MaxNode)
TARQ_INSTANTIATE_BROADCAST(AddNode)
TARQ_INSTANTIATE_BROADCAST(SubNode)
TARQ_INSTANTIATE_BROADCAST(MulNode)
TARQ_INSTANTIATE_BROADCAST(DivNode)
TARQ_INSTANTIATE_BROADCAST(PowNode)
TARQ_INSTANTIATE_BROADCAST(AndNode)
TARQ_INSTANTIATE_BROADCAST(OrNode)
TARQ_INSTANTIATE_BROADCAST(XorNode)
TARQ_INSTANTIATE_BROADCAST(CmpLTNode)
TARQ_INSTANTIATE_BROADCAST(CmpEQNode)
TARQ_INSTANTIATE_BROADCAST(CmpLTENode)
#undef TARQ_INSTANTIATE_BROADCAST

template SelectNode *Function::createNodeWithBroadcast<SelectNode>(
    llvm::StringRef, int, NodeValue, NodeValue, NodeValue);

// The same arrangement for the form with a caller's type, which is backed by the
// buildElementwiseOutTy specializations.
#define TARQ_INSTANTIATE_BROADCAST_OUT_TY(NODE)                                \
  template NODE *Function::createNodeWithBroadcastOutTy<NODE>(                 \
      llvm::StringRef, int, TypeRef, NodeValue, NodeValue);
// The list matches the TARQ_OUT_TY entries above; the comparisons and the logic kinds are not
// available with a result type from the caller.
TARQ_INSTANTIATE_BROADCAST_OUT_TY(AddNode)
TARQ_INSTANTIATE_BROADCAST_OUT_TY(SubNode)
TARQ_INSTANTIATE_BROADCAST_OUT_TY(MulNode)
TARQ_INSTANTIATE_BROADCAST_OUT_TY(DivNode)
TARQ_INSTANTIATE_BROADCAST_OUT_TY(MaxNode)
TARQ_INSTANTIATE_BROADCAST_OUT_TY(MinNode)
#undef TARQ_INSTANTIATE_BROADCAST_OUT_TY

//===----------------------------------------------------------------------===//
// Trace events and external calls
//===----------------------------------------------------------------------===//

TraceEventNode *Function::createTraceEvent(llvm::StringRef eventName,
                                           llvm::StringRef eventType,
                                           Node *data, unsigned index) {
  // The pieces are joined as a Twine, which only refers to its temporaries, so it has to be turned
  // into a string within the same statement. Function "main" and event "conv" give
  // "main_conv_instrumentation". The event type and index are not part of the name, so they do not
  // tell two events apart by it.
  std::string name =
      (getName() + "_" + eventName + "_instrumentation").str();
  // The node is attached to result 0 of data; index is passed on as a separate value and does not
  // select a result.
  return addNode(new TraceEventNode(name, NodeValue(data, 0), eventName.str(),
                                    eventType.str(), index));
}

ExternalFunctionCallNode *Function::createExternalFunctionCall(
    llvm::StringRef name, TypeRef outTy, NodeValueArrayRef inputs,
    llvm::StringRef functionName, llvm::StringRef functionImpl,
    llvm::StringRef functionKind) {
  // Name, implementation and kind of the function are handed on as strings without being
  // interpreted here, and the result type is the caller's, neither derived from the inputs nor
  // uniqued.
  return addNode(new ExternalFunctionCallNode(name, outTy, inputs,
                                              functionName.str(),
                                              functionImpl.str(),
                                              functionKind.str()));
}

} // namespace tarq
