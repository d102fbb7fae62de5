// Builders of reductions, top-k, softmax, losses, normalizations,
// convolutions, padding and pooling.

#include "BuilderSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarq {

using namespace builders;

namespace {

//===----------------------------------------------------------------------===//
// Shape rules
//===----------------------------------------------------------------------===//

/// \p dims without the dimensions listed in \p axes, which must be distinct
/// and below the rank.
ShapeVector getNewShapeWithoutAxes(llvm::StringRef builder,
                                   llvm::ArrayRef<dim_t> dims,
                                   llvm::ArrayRef<unsigned> axes) {
  llvm::SmallVector<unsigned, maxTensorDimensions> sorted(axes.begin(),
                                                          axes.end());
  // Descending order lets the erasures below use the original axis numbers, because removing a
  // high dimension does not shift the lower ones. For dims {2, 3, 4, 5} and axes {1, 3} the order
  // is 3, 1: the 5 goes first, then the 3, and {2, 4} remains. In ascending order the second erase
  // would look for axis 3 in a list of three.
  std::sort(sorted.begin(), sorted.end(), std::greater<unsigned>());
  ShapeVector result(dims.begin(), dims.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The bound is the original rank, not the shrinking size of result. Since the sorted axes
    // strictly decrease, the axis at step i is at most rank - 1 - i, which is still inside result
    // after i erasures.
    CHECK_LT(sorted[i], dims.size())
        << builder.str() << ": axis " << sorted[i]
        << " is out of range for a rank of " << dims.size();
    // Sorting puts equal axes side by side, so comparing neighbours finds any repeat. The test has
    // to precede the erase: with rank 4 and axes {3, 3} the second erase would point at the end of
    // a three-element vector.
    CHECK(i == 0 || sorted[i] != sorted[i - 1])
        << builder.str() << ": axis " << sorted[i] << " is listed twice";
    result.erase(result.begin() + sorted[i]);
  }
  // An empty axis list skips the loop and gives back dims unchanged. Some callers drop this result
  // and make the call for its checks alone.
  return result;
}

/// The number of positions of a window of \p kernel taps, \p dilation apart,
/// sliding by \p stride over \p in padded by \p padSum; invalid arguments
/// are fatal.
dim_t windowOutputSize(llvm::StringRef builder, unsigned spatialDim, dim_t in,
                       uint64_t padSum, dim_t kernel, dim_t stride,
                       dim_t dilation) {
  // The argument checks come before the arithmetic that depends on them: stride is a divisor
  // below, and a kernel of 0 would turn kernel - 1 into a huge unsigned value.
  CHECK_GT(stride, 0u) << builder.str() << ": stride 0 in spatial dimension "
                       << spatialDim;
  CHECK_GT(kernel, 0u) << builder.str() << ": kernel 0 in spatial dimension "
                       << spatialDim;
  // With dilation 0 the extent below would be 1 for any kernel, as if the taps all lay on one
  // element.
  CHECK_GT(dilation, 0u) << builder.str()
                         << ": dilation 0 in spatial dimension " << spatialDim;
  // Widened before the addition, so that a large input plus its pads cannot wrap in a narrower
  // dim_t.
  const uint64_t padded = uint64_t(in) + padSum;
  // The distance from the first tap to the last, both included. A kernel of 3 with dilation 2
  // touches positions 0, 2 and 4, so its extent is 5.
  const uint64_t extent = uint64_t(kernel - 1) * dilation + 1;
  // Both operands are unsigned, so without this check padded - extent would wrap to a huge count
  // instead of going negative. An extent equal to the padded input is valid and gives one
  // position.
  CHECK_GE(padded, extent) << builder.str() << ": kernel extent " << extent
                           << " exceeds the padded input " << padded
                           << " in spatial dimension " << spatialDim;
  // The division rounds down, so a trailing part too short for another step is dropped. Input 5
  // with padSum 2, kernel 3, stride 2 and dilation 1 gives padded 7, extent 3 and (7 - 3) / 2 + 1
  // = 3. With dilation 2 the extent is 5 and the result is 2.
  const uint64_t out = (padded - extent) / stride + 1;
  // The count is held in 64 bits and may exceed what dim_t holds, so it is compared with the limit
  // before the narrowing cast.
  CHECK_LE(out, uint64_t(std::numeric_limits<dim_t>::max()))
      << builder.str() << ": output size " << out
      << " does not fit a dimension in spatial dimension " << spatialDim;
  return dim_t(out);
}

/// The output extent of a transposed convolution: (in - 1) * stride +
/// (kernel - 1) * dilation + 1 - padSum, which must be positive.
dim_t transposedOutputSize(llvm::StringRef builder, unsigned spatialDim,
                           dim_t in, uint64_t padSum, dim_t kernel,
                           dim_t stride, dim_t dilation) {
  // The formula uses in - 1 and kernel - 1, so a zero in either would wrap rather than describe an
  // empty result. Unlike a forward window, an empty input cannot be made up for by padding here.
  CHECK_GT(in, 0u) << builder.str() << ": empty input in spatial dimension "
                   << spatialDim;
  CHECK_GT(stride, 0u) << builder.str() << ": stride 0 in spatial dimension "
                       << spatialDim;
  CHECK_GT(kernel, 0u) << builder.str() << ": kernel 0 in spatial dimension "
                       << spatialDim;
  CHECK_GT(dilation, 0u) << builder.str()
                         << ": dilation 0 in spatial dimension " << spatialDim;
  // The unpadded output: the last input element starts at (in - 1) * stride and spreads over one
  // kernel extent from there. Input 3 with stride 2, kernel 3 and dilation 1 gives 4 + 2 + 1 = 7.
  const int64_t full = int64_t(in - 1) * stride +
                       int64_t(kernel - 1) * dilation + 1;
  // Pads shrink a transposed output. The subtraction is signed so that pads larger than the full
  // extent show up as a negative number, which the next check catches. With full 7 and padSum 2
  // the output is 5, the size that windowOutputSize maps back to 3 for the same arguments.
  const int64_t out = full - int64_t(padSum);
  CHECK_GT(out, 0) << builder.str() << ": pads " << padSum
                   << " leave no output in spatial dimension " << spatialDim;
  CHECK_LE(out, int64_t(std::numeric_limits<dim_t>::max()))
      << builder.str() << ": output size " << out
      << " does not fit a dimension in spatial dimension " << spatialDim;
  return dim_t(out);
}

/// Checks the argument list lengths of a shape-inferring builder.
void checkWindowArgs(llvm::StringRef builder, NodeValue input, unsigned rank,
                     llvm::ArrayRef<unsigned> kernels,
                     llvm::ArrayRef<unsigned> strides,
                     llvm::ArrayRef<unsigned> pads) {
  // The batch and the channel dimension are not spatial. Rank 4 therefore asks for 2 kernels, 2
  // strides and 4 pads, and rank 5 for 3, 3 and 6. Callers run this before they index the lists or
  // the input's dimensions. Dilation is not among the arguments, so builders that take one check
  // its length themselves.
  const unsigned spatial = rank - 2;
  CHECK_EQ(input.dims().size(), rank)
      << builder.str() << ": input of rank " << input.dims().size()
      << ", expected " << rank;
  CHECK_EQ(kernels.size(), spatial)
      << builder.str() << ": " << kernels.size() << " kernel sizes";
  CHECK_EQ(strides.size(), spatial)
      << builder.str() << ": " << strides.size() << " strides";
  CHECK_EQ(pads.size(), 2 * spatial)
      << builder.str() << ": " << pads.size() << " pads";
}

/// Checks that \p group divides both channel counts.
void checkGroup(llvm::StringRef builder, dim_t inChannels, dim_t outChannels,
                unsigned group) {
  // This has to come first, since the two checks below take a remainder by group.
  CHECK_GT(group, 0u) << builder.str() << ": group 0";
  // The filters made by the builders have inChannels / group as their last dimension, and that
  // quotient is exact only when this holds.
  CHECK_EQ(inChannels % group, 0u)
      << builder.str() << ": group " << group
      << " does not divide the input channels " << inChannels;
  CHECK_EQ(outChannels % group, 0u)
      << builder.str() << ": group " << group
      << " does not divide the output channels " << outChannels;
}

/// [N, H', W', C'] of a 2-D window over the NHWC input \p in; pads are
/// {top, left, bottom, right}.
ShapeVector window2DShape(llvm::StringRef builder, llvm::ArrayRef<dim_t> in,
                          llvm::ArrayRef<unsigned> kernels,
                          llvm::ArrayRef<unsigned> strides,
                          llvm::ArrayRef<unsigned> pads,
                          llvm::ArrayRef<unsigned> dilation, dim_t channels) {
  // Height pairs pads 0 and 2, width pairs pads 1 and 3. The first pad is widened before the sum
  // so that two large unsigned pads cannot wrap.
  const dim_t h =
      windowOutputSize(builder, 0, in[1], uint64_t(pads[0]) + pads[2],
                       kernels[0], strides[0], dilation[0]);
  const dim_t w =
      windowOutputSize(builder, 1, in[2], uint64_t(pads[1]) + pads[3],
                       kernels[1], strides[1], dilation[1]);
  // The batch size passes through and the channel count is the caller's: outChannels for a
  // convolution, the input's own channels for pooling.
  return {in[0], h, w, channels};
}

/// [N, T', H', W', C'] of a 3-D window over the NTHWC input \p in; pads come
/// in pairs per spatial dimension.
ShapeVector window3DShape(llvm::StringRef builder, llvm::ArrayRef<dim_t> in,
                          llvm::ArrayRef<unsigned> kernels,
                          llvm::ArrayRef<unsigned> strides,
                          llvm::ArrayRef<unsigned> pads, dim_t channels) {
  ShapeVector out{in[0]};
  for (unsigned i = 0; i < 3; ++i) {
    // The begin and end pads of dimension i sit next to each other at 2 * i and 2 * i + 1, unlike
    // the 2-D order where they are two places apart. Input dimension i + 1 skips the batch. The
    // trailing 1 is the dilation, since the 3-D builders take none.
    out.push_back(windowOutputSize(builder, i, in[i + 1],
                                   uint64_t(pads[2 * i]) + pads[2 * i + 1],
                                   kernels[i], strides[i], 1));
  }
  out.push_back(channels);
  return out;
}

// Tells whether a layout has three spatial dimensions. The average pooling builders use the answer
// to choose rank 5 over rank 4, and with it three kernels, three strides and six pads over two,
// two and four.
bool is3DLayout(ConvolutionLayout layout) {
  return layout == NTHWC || layout == NCTHW;
}

//===----------------------------------------------------------------------===//
// Per-channel quantization parameters
//
// The least of the quantization library that the channelwise-quantized
// convolution needs: channels are the slices along dimension 0.
//===----------------------------------------------------------------------===//

/// Elements per channel of a dense tensor whose channels are the slices of
/// dimension 0.
size_t channelSize(const Tensor &T) {
  // The result serves as a step between channels in flat element indices, which holds only when no
  // padding lies between the elements.
  CHECK(!T.getType().isPaddedType())
      << "createChannelwiseQuantizedConv: padded tensors are not supported";
  CHECK_GT(T.dims().size(), 0u)
      << "createChannelwiseQuantizedConv: a tensor without dimensions";
  // Zero channels give 0 instead of a division by zero. A bias of shape {8} gives 1, and a tensor
  // of shape {8, 3, 3, 4} gives 288 / 8 = 36.
  return T.dims()[0] ? T.size() / T.dims()[0] : 0;
}

/// The Constant behind \p v, which must hold at least \p count elements of
/// \p kind.
Constant *getParamsConstant(NodeValue v, ElemKind kind, dim_t count,
                            const char *what) {
  // dyn_cast_or_null turns both an absent node and a node of another class into null, so the one
  // CHECK below covers the two cases.
  auto *C = llvm::dyn_cast_or_null<Constant>(v.getNode());
  CHECK(C) << "createChannelwiseQuantizedConv: the " << what
           << " must be a Constant";
  CHECK(C->getPayload().getElementType() == kind)
      << "createChannelwiseQuantizedConv: the " << what << " must be of kind "
      << Type::getElementName(kind).str();
  // The bound is a minimum: a tensor with more elements than channels is accepted.
  CHECK_GE(C->getPayload().size(), count)
      << "createChannelwiseQuantizedConv: the " << what << " hold fewer than "
      << count << " elements";
  return C;
}

/// The float Constant behind \p v with \p channels slices along dimension 0.
Constant *getFloatPayloadConstant(NodeValue v, dim_t channels,
                                  const char *what) {
  auto *C = llvm::dyn_cast_or_null<Constant>(v.getNode());
  CHECK(C) << "createChannelwiseQuantizedConv: the " << what
           << " must be a Constant";
  CHECK(C->getPayload().getElementType() == ElemKind::FloatTy)
      << "createChannelwiseQuantizedConv: the " << what << " must be float";
  // The rank test comes first so that dims()[0] is not read from a tensor without dimensions.
  CHECK(C->getPayload().dims().size() > 0 &&
        C->getPayload().dims()[0] == channels)
      << "createChannelwiseQuantizedConv: the " << what << " must have "
      << channels << " channels along dimension 0";
  return C;
}

} // namespace

//===----------------------------------------------------------------------===//
// Reductions, batched operations, cumulative sum, top-k, arg-max/min, norm
//===----------------------------------------------------------------------===//

/// A chain of single-axis reductions over every axis of \p axes, the highest
/// first. Each node gets the type of its own axis: the result type's kind
/// and parameters with the shape reduced so far, the reduced axes dropped,
/// or kept as 1 when the result type has the batch's rank. The last node
/// gets \p outTy and is returned.
template <class NodeTy>
static NodeTy *createReductionChain(Function *F, llvm::StringRef builder,
                                    llvm::StringRef name, TypeRef outTy,
                                    NodeValue batch,
                                    llvm::ArrayRef<unsigned> axes) {
  // Without an axis the loop below would not run and the function would return a null node.
  CHECK(!axes.empty()) << builder.str() << ": no axis to reduce";
  // Checks the axes as well.
  getNewShapeWithoutAxes(builder, batch.dims(), axes);
  llvm::SmallVector<unsigned, maxTensorDimensions> sorted(axes.begin(),
                                                          axes.end());
  std::sort(sorted.begin(), sorted.end(), std::greater<unsigned>());
  // The caller's result type decides between the two forms by its rank alone. For a batch {2, 3,
  // 4} reduced over {0, 2}, outTy {1, 3, 1} selects the kept form and outTy {3} the dropped one.
  const bool keepDims = outTy->dims().size() == batch.dims().size();
  Module *M = F->getParent();
  outTy = M->uniqueType(*outTy);
  NodeValue current = batch;
  NodeTy *node = nullptr;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The last link takes the requested type itself, so the chain ends in exactly what the caller
    // asked for. The links before it need a type of their own, built from the current shape.
    TypeRef ty = outTy;
    if (i + 1 < sorted.size()) {
      ShapeVector dims(current.dims().begin(), current.dims().end());
      if (keepDims) {
        // Keeping the dimension as 1 leaves the rank alone. For {2, 3, 4} over {0, 2} the first
        // node yields {2, 3, 1} and the last one {1, 3, 1}.
        dims[sorted[i]] = 1;
      } else {
        // Erasing is sound with the original axis number because the axes removed earlier were
        // higher. For {2, 3, 4} over {0, 2} the first node yields {2, 3} and the last one {3}.
        dims.erase(dims.begin() + sorted[i]);
      }
      // Taking kind and quantization parameters from outTy rather than from the batch means the
      // links before the last already compute in the result's representation.
      ty = M->uniqueTypeWithNewShape(outTy, dims);
    }
    node = F->addNode(new NodeTy(name, ty, current, sorted[i]));
    // The next link reads this node's output, and the dims used for its intermediate type come
    // from there too, so this assignment must follow the node's creation.
    current = node->getResult();
  }
  return node;
}

/// The type of \p batch reduced over \p axes.
static TypeRef reducedType(Module *M, llvm::StringRef builder,
                           NodeValue batch, llvm::ArrayRef<unsigned> axes) {
  // The reduced axes are dropped, not kept as 1. An outTy made here thus has a lower rank than the
  // batch whenever there is an axis to reduce, which makes the chain builder take its dropping
  // form.
  return M->uniqueTypeWithNewShape(
      batch.getType(), getNewShapeWithoutAxes(builder, batch.dims(), axes));
}

// Sums one axis at a time. Addition gives the same total however it is split over the axes, apart
// from rounding, so a chain of single-axis nodes can stand for the reduction.
BatchedReduceAddNode *
Function::createBatchedReduceAdd(llvm::StringRef name, TypeRef outTy,
                                 NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  return createReductionChain<BatchedReduceAddNode>(
      this, "createBatchedReduceAdd", name, outTy, batch, axes);
}

// Infers the type with the batch's kind and parameters, then goes through the overload above. For
// a quantized batch the sum therefore has the batch's own scale and offset; a caller who needs a
// wider range passes outTy.
BatchedReduceAddNode *
Function::createBatchedReduceAdd(llvm::StringRef name, NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  TypeRef outTy =
      reducedType(getParent(), "createBatchedReduceAdd", batch, axes);
  return createBatchedReduceAdd(name, outTy, batch, axes);
}

/// Every element is squared once: several axes are first brought together
/// (a transpose that puts them at the highest one's place, and a reshape
/// into one axis of their extents' product), then one node sums the squares
/// along that axis. A chain of single-axis nodes would square partial sums.
BatchedReduceSumSquareNode *
Function::createBatchedReduceSumSquare(llvm::StringRef name, TypeRef outTy,
                                       NodeValue batch,
                                       llvm::ArrayRef<unsigned> axes) {
  const char *builder = "createBatchedReduceSumSquare";
  // One axis needs no merging, since a single node squares each element once. An empty list also
  // comes here and is stopped by the chain builder's check. With several axes a chain would go
  // wrong: for rows {1, 2} and {3, 4} the first node gives 5 and 25, and the second 25 + 625 = 650
  // instead of 30.
  if (axes.size() < 2) {
    return createReductionChain<BatchedReduceSumSquareNode>(
        this, builder, name, outTy, batch, axes);
  }
  // Checks the axes.
  getNewShapeWithoutAxes(builder, batch.dims(), axes);
  llvm::ArrayRef<dim_t> dims = batch.dims();
  const unsigned rank = dims.size();
  // Marks the reduced axes so that the loops below can visit dimensions in ascending order,
  // whatever order the caller listed the axes in.
  llvm::SmallVector<bool, maxTensorDimensions> reduced(rank, false);
  unsigned last = 0;
  dim_t extent = 1;
  // Collects the mark, the highest reduced axis and the product of the extents in one pass. The
  // product is right because repeated axes were already rejected. Dims {2, 3, 4, 5} with axes {0,
  // 2} give last = 2 and extent = 8.
  for (unsigned a : axes) {
    reduced[a] = true;
    last = std::max(last, a);
    extent *= dims[a];
  }
  // Kept axes before the highest reduced one, the reduced axes, the kept
  // axes after it.
  llvm::SmallVector<unsigned, maxTensorDimensions> shuffle;
  // The three loops together place each dimension exactly once, so shuffle is a permutation of the
  // rank. For rank 4 and axes {0, 2} they add {1}, then {0, 2}, then {3}, giving {1, 0, 2, 3} and
  // a transposed shape of {3, 2, 4, 5}.
  for (unsigned a = 0; a < last; ++a) {
    if (!reduced[a]) {
      shuffle.push_back(a);
    }
  }
  for (unsigned a = 0; a < rank; ++a) {
    if (reduced[a]) {
      shuffle.push_back(a);
    }
  }
  for (unsigned a = last + 1; a < rank; ++a) {
    shuffle.push_back(a);
  }
  NodeValue gathered = batch;
  // Looks for the first dimension that moves and adds a single transpose if there is one. Axes
  // that already adjoin, such as {1, 2} of rank 4, give the identity order and need no transpose.
  for (unsigned a = 0; a < rank; ++a) {
    if (shuffle[a] != a) {
      gathered = createTranspose(name, batch, shuffle)->getResult();
      break;
    }
  }
  // With the batch's rank kept, the other reduced axes stay as 1 and the
  // highest one holds them all.
  const bool keepDims = outTy->dims().size() == rank;
  // Builds the shape in the batch's own order. For dims {2, 3, 4, 5} and axes {0, 2} it is {3, 8,
  // 5} with axis 1, or {1, 3, 8, 5} with axis 2 when the rank is kept. The kept dimensions appear
  // in the same order as in the transposed tensor, so the reshape does not mix elements of
  // different results.
  ShapeVector shape;
  unsigned axis = 0;
  for (unsigned a = 0; a < rank; ++a) {
    if (a == last) {
      // In the dropped form the merged axis moves down by the number of lower reduced axes. The
      // size of shape before the push is exactly that position, so it must be read before extent
      // is added.
      axis = keepDims ? a : unsigned(shape.size());
      shape.push_back(extent);
    } else if (!reduced[a]) {
      shape.push_back(dims[a]);
    } else if (keepDims) {
      shape.push_back(1);
    }
  }
  // The reshape keeps the element count: {3, 2, 4, 5} and {3, 8, 5} both hold 120 elements, with
  // the reduced extents 2 and 4 side by side and folded into the 8.
  auto *merged = createReshape(name, gathered, shape);
  return addNode(new BatchedReduceSumSquareNode(
      name, getParent()->uniqueType(*outTy), merged->getResult(), axis));
}

BatchedReduceSumSquareNode *
Function::createBatchedReduceSumSquare(llvm::StringRef name, NodeValue batch,
                                       llvm::ArrayRef<unsigned> axes) {
  TypeRef outTy =
      reducedType(getParent(), "createBatchedReduceSumSquare", batch, axes);
  return createBatchedReduceSumSquare(name, outTy, batch, axes);
}

// A product, like a sum, can be taken axis by axis, so the chain gives the full product over the
// listed axes.
BatchedReduceProdNode *
Function::createBatchedReduceProd(llvm::StringRef name, TypeRef outTy,
                                  NodeValue batch,
                                  llvm::ArrayRef<unsigned> axes) {
  return createReductionChain<BatchedReduceProdNode>(
      this, "createBatchedReduceProd", name, outTy, batch, axes);
}

// The inferred type keeps the batch's kind and parameters. For a quantized batch the product is
// thus expressed in the batch's range, and the overload with outTy is the one to use for another.
BatchedReduceProdNode *
Function::createBatchedReduceProd(llvm::StringRef name, NodeValue batch,
                                  llvm::ArrayRef<unsigned> axes) {
  TypeRef outTy =
      reducedType(getParent(), "createBatchedReduceProd", batch, axes);
  return createBatchedReduceProd(name, outTy, batch, axes);
}

/// A reduction node that carries its whole list of axes (Mean, Min, Max).
template <class NodeTy>
static NodeTy *createAxesReduction(Function *F, llvm::StringRef name,
                                   TypeRef outTy, NodeValue batch,
                                   llvm::ArrayRef<unsigned> axes) {
  // One node does the whole reduction, so no intermediate types are needed. The list is handed
  // over as a vector in the caller's order; unlike the chain builder, this helper neither sorts it
  // nor derives a shape from it, so outTy has to match the axes.
  return F->addNode(new NodeTy(name, F->getParent()->uniqueType(*outTy), batch,
                               axes.vec()));
}

// The mean uses a single node carrying its axes, so the averaging happens in one step over the
// listed dimensions instead of through rounded intermediate means.
BatchedReduceMeanNode *
Function::createBatchedReduceMean(llvm::StringRef name, TypeRef outTy,
                                  NodeValue batch,
                                  llvm::ArrayRef<unsigned> axes) {
  return createAxesReduction<BatchedReduceMeanNode>(this, name, outTy, batch,
                                                    axes);
}

// The axes are checked here, by the type inference, before the overload above builds the node.
// Dims {4, 6} over {1} give {4}.
BatchedReduceMeanNode *
Function::createBatchedReduceMean(llvm::StringRef name, NodeValue batch,
                                  llvm::ArrayRef<unsigned> axes) {
  return createBatchedReduceMean(
      name, reducedType(getParent(), "createBatchedReduceMean", batch, axes),
      batch, axes);
}

BatchedReduceMinNode *
Function::createBatchedReduceMin(llvm::StringRef name, TypeRef outTy,
                                 NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  return createAxesReduction<BatchedReduceMinNode>(this, name, outTy, batch,
                                                   axes);
}

// The minimum and maximum are values of the batch: the inferred types keep
// its scale and offset.
BatchedReduceMinNode *
Function::createBatchedReduceMin(llvm::StringRef name, NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  return createBatchedReduceMin(
      name, reducedType(getParent(), "createBatchedReduceMin", batch, axes),
      batch, axes);
}

BatchedReduceMaxNode *
Function::createBatchedReduceMax(llvm::StringRef name, TypeRef outTy,
                                 NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  return createAxesReduction<BatchedReduceMaxNode>(this, name, outTy, batch,
                                                   axes);
}

BatchedReduceMaxNode *
Function::createBatchedReduceMax(llvm::StringRef name, NodeValue batch,
                                 llvm::ArrayRef<unsigned> axes) {
  return createBatchedReduceMax(
      name, reducedType(getParent(), "createBatchedReduceMax", batch, axes),
      batch, axes);
}

// The result takes the batch's type, so the slice does not influence shape, kind or scale. The
// overload with outTy serves a quantized sum that needs a range of its own.
BatchedAddNode *Function::createBatchedAdd(llvm::StringRef name,
                                           NodeValue batch, NodeValue slice) {
  return addNode(new BatchedAddNode(name, batch.getType(), batch, slice));
}

BatchedAddNode *Function::createBatchedAdd(llvm::StringRef name,
                                           TypeRef outTy, NodeValue batch,
                                           NodeValue slice) {
  return addNode(
      new BatchedAddNode(name, getParent()->uniqueType(*outTy), batch, slice));
}

// Follows createBatchedAdd: the product is stored in the batch's type, which for quantized kinds
// fixes its scale and offset as well. Pass outTy to choose them.
BatchedMulNode *Function::createBatchedMul(llvm::StringRef name,
                                           NodeValue batch, NodeValue slice) {
  return addNode(new BatchedMulNode(name, batch.getType(), batch, slice));
}

BatchedMulNode *Function::createBatchedMul(llvm::StringRef name,
                                           TypeRef outTy, NodeValue batch,
                                           NodeValue slice) {
  return addNode(
      new BatchedMulNode(name, getParent()->uniqueType(*outTy), batch, slice));
}

// The output has the input's type, since a running sum yields one value per element. The two flags
// become the integers 1 and 0 that the node holds.
CumSumNode *Function::createCumSum(llvm::StringRef name, NodeValue input,
                                   int64_t dim, bool exclusive, bool reverse) {
  return addNode(new CumSumNode(name, input.getType(), input, dim,
                                exclusive ? 1 : 0, reverse ? 1 : 0));
}

TopKNode *Function::createTopK(llvm::StringRef name, NodeValue input,
                               unsigned k, ElemKind indicesKind) {
  // The next lines write to dims.back(), which must not be called on an empty vector.
  CHECK_GT(input.dims().size(), 0u)
      << "createTopK: the input has no dimensions";
  ShapeVector dims(input.dims().begin(), input.dims().end());
  // The selection runs along the last dimension, so that extent becomes k and the others stay. An
  // input {8, 100} with k = 5 gives {8, 5} for both results.
  dims.back() = k;
  // The values are elements of the input, so they keep its kind, scale and offset. The indices are
  // plain integers of the requested kind in the same shape.
  TypeRef valuesTy = getParent()->uniqueTypeWithNewShape(input.getType(), dims);
  TypeRef indicesTy = getParent()->uniqueType(indicesKind, dims);
  return addNode(new TopKNode(name, valuesTy, indicesTy, input, k));
}

// Defaults the indices to 64-bit integers.
TopKNode *Function::createTopK(llvm::StringRef name, NodeValue input,
                               unsigned k) {
  return createTopK(name, input, k, ElemKind::Int64ITy);
}

/// The index type of an arg reduction of \p input over \p axis.
static TypeRef argResultType(Module *M, llvm::StringRef builder,
                             NodeValue input, unsigned axis, bool keepDims,
                             ElemKind elemKind) {
  // Checked before reduceDims runs, so a bad axis is reported with the name of the public builder.
  CHECK_LT(axis, input.dims().size())
      << builder.str() << ": axis " << axis
      << " is out of range for a rank of " << input.dims().size();
  // keepDims shapes the type here, and the callers hand the same flag to the node, so the result
  // shape and the node's attribute agree.
  return M->uniqueType(elemKind, reduceDims(input.dims(), {axis}, keepDims));
}

ArgMaxNode *Function::createArgMax(llvm::StringRef name, NodeValue input,
                                   unsigned axis, bool keepDims,
                                   ElemKind elemKind) {
  TypeRef ty = argResultType(getParent(), "createArgMax", input, axis,
                             keepDims, elemKind);
  return addNode(new ArgMaxNode(name, ty, input, axis, keepDims));
}

ArgMinNode *Function::createArgMin(llvm::StringRef name, NodeValue input,
                                   unsigned axis, bool keepDims,
                                   ElemKind elemKind) {
  TypeRef ty = argResultType(getParent(), "createArgMin", input, axis,
                             keepDims, elemKind);
  return addNode(new ArgMinNode(name, ty, input, axis, keepDims));
}

// Drops the normed axis from the shape and keeps the input's kind and parameters. The order p goes
// to the node unchanged.
VectorNormNode *Function::createVectorNorm(llvm::StringRef name,
                                           NodeValue input, unsigned axis,
                                           unsigned p) {
  TypeRef ty = reducedType(getParent(), "createVectorNorm", input, {axis});
  return addNode(new VectorNormNode(name, ty, input, axis, p));
}

//===----------------------------------------------------------------------===//
// Losses and normalizations
//===----------------------------------------------------------------------===//

/// \p input, or \p input times a Splat of \p beta when beta is not 1 (a
/// NaN beta included); both nodes are requested under \p name. An 8- or
/// 16-bit quantized input keeps its codes: the Splat holds beta exactly (one
/// step of scale |beta|), and the product's type is the input's with its
/// scale times |beta| (the offset mirrored for a negative beta), so that
/// neither beta nor the product is rounded to the input's grid or clipped
/// to its range.
static NodeValue scaleSoftMaxInput(Function *F, llvm::StringRef name,
                                   NodeValue input, float beta) {
  // The common case adds no nodes. A NaN beta compares unequal to 1 and goes on to the
  // multiplication, so it reaches the result instead of being ignored.
  if (beta == 1.0f) {
    return input;
  }
  // Both types start out as the input's own. They stay so for kinds other than the three listed
  // below, and also when beta is infinite or NaN or the new scale would be zero, subnormal or
  // infinite.
  TypeRef splatTy = input.getType(), productTy = input.getType();
  const ElemKind kind = input.getElementType();
  const float magnitude = std::fabs(beta);
  // For beta 0 the input's scale is kept, because a scale of 0 could not represent anything. The
  // product is then simply the code of zero at that scale.
  const float scale =
      input.getType()->getScale() * (beta == 0.0f ? 1.0f : magnitude);
  if ((kind == ElemKind::Int8QTy || kind == ElemKind::UInt8QTy ||
       kind == ElemKind::Int16QTy) &&
      std::isfinite(beta) && std::isnormal(scale)) {
    Module &M = *F->getParent();
    // With scale 1 and offset 0 a real value equals its code, so the range that comes back is the
    // range of codes of the kind, -128 to 127 for Int8QTy.
    const auto codes = getQuantizedValueRange(1.0f, 0, kind);
    const int32_t lowest = int32_t(codes.first);
    const int32_t highest = int32_t(codes.second);
    // A negative beta of a kind without negative codes is code 0 of
    // offset 1.
    const int32_t splatOffset = beta < 0.0f && lowest == 0 ? 1 : 0;
    // With scale |beta| the value beta is one step from zero: code 1 for a positive beta and code
    // -1 for a negative one at offset 0. UInt8QTy has no code -1, so offset 1 makes code 0 stand
    // for -|beta|. A zero beta uses scale 1 and code 0.
    splatTy = M.uniqueType(kind, input.dims(), beta == 0.0f ? 1.0f : magnitude,
                           splatOffset);
    const int32_t offset = input.getType()->getOffset();
    // A negative beta flips the order of the codes, so the offset is reflected in the middle of
    // the range, and each input code q maps to lowest + highest - q, which is in range again.
    // Example for Int8QTy, scale 0.5, offset 3, beta -2: the product has scale 1 and offset -4.
    // Code 13 means 5, the product is -10, and its code is -14 = -1 - 13.
    productTy = M.uniqueType(kind, input.dims(), scale,
                             beta < 0.0f ? lowest + highest - offset : offset);
  }
  SplatNode *splat = F->createSplat(name, splatTy, beta);
  return F->createMul(name, productTy, input, splat->getResult())->getResult();
}

SoftMaxNode *Function::createSoftMax(llvm::StringRef name, NodeValue input,
                                     NodeValue selected, TypeRef outTy,
                                     float beta) {
  // Scaling comes before the default type is chosen. When outTy is null, the result therefore
  // takes the type of the scaled input, which for a quantized input can differ from the original
  // in scale and offset.
  input = scaleSoftMaxInput(this, name, input, beta);
  if (!outTy) {
    outTy = getParent()->uniqueType(*input.getType());
  }
  return addNode(new SoftMaxNode(name, outTy, input, selected));
}

LogSoftMaxNode *Function::createLogSoftMax(llvm::StringRef name,
                                           NodeValue input, NodeValue selected,
                                           TypeRef outTy, float beta) {
  // The same order as in createSoftMax: scale first, then derive a missing outTy from the scaled
  // input.
  input = scaleSoftMaxInput(this, name, input, beta);
  if (!outTy) {
    outTy = getParent()->uniqueType(*input.getType());
  }
  return addNode(new LogSoftMaxNode(name, outTy, input, selected));
}

CrossEntropyLossNode *Function::createCrossEntropyLoss(llvm::StringRef name,
                                                       NodeValue P,
                                                       NodeValue labels) {
  // The loss is a single number, held in a tensor of shape {1} with the kind and parameters of P.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(P.getType(), {1});
  return addNode(new CrossEntropyLossNode(name, ty, P, labels));
}

RegressionNode *Function::createRegression(llvm::StringRef name,
                                           NodeValue input,
                                           NodeValue expected) {
  return addNode(new RegressionNode(name, input, expected));
}

SigmoidCrossEntropyWithLogitsNode *
Function::createSigmoidCrossEntropyWithLogits(llvm::StringRef name,
                                              NodeValue logits,
                                              NodeValue targets) {
  // drop_back below needs a dimension to remove.
  CHECK_GT(logits.dims().size(), 0u)
      << "createSigmoidCrossEntropyWithLogits: the logits have no dimensions";
  // One loss per row: the last dimension is summed up in the node, so logits {16, 10} give {16}.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      logits.getType(), logits.dims().drop_back());
  return addNode(
      new SigmoidCrossEntropyWithLogitsNode(name, ty, logits, targets));
}

BatchNormalizationNode *Function::createBatchNormalization(
    llvm::StringRef name, TypeRef resType, NodeValue input, NodeValue beta,
    NodeValue scale, NodeValue mean, NodeValue var, unsigned channelIdx,
    float epsilon, float momentum) {
  // The node takes scale before beta, while this builder's parameters list beta first. Both are
  // NodeValues, so the compiler would not notice a swap; keep the order here when touching the
  // call.
  return addNode(new BatchNormalizationNode(name, resType, input, scale, beta,
                                            mean, var, channelIdx, epsilon,
                                            momentum));
}

InstanceNormalizationNode *
Function::createInstanceNormalization(llvm::StringRef name, NodeValue input,
                                      NodeValue beta, NodeValue scale,
                                      unsigned channelIdx, float epsilon) {
  // As with batch normalization, beta and scale change places between the parameter list and the
  // node's arguments.
  return addNode(new InstanceNormalizationNode(name, input, scale, beta,
                                               channelIdx, epsilon));
}

LayerNormalizationNode *
Function::createLayerNormalization(llvm::StringRef name, TypeRef outTy,
                                   NodeValue input, NodeValue scale,
                                   NodeValue bias, float epsilon) {
  // Here the parameters and the node's arguments run in the same order, scale and then bias,
  // unlike the two normalizations above that take beta first.
  return addNode(
      new LayerNormalizationNode(name, outTy, input, scale, bias, epsilon));
}

LocalResponseNormalizationNode *Function::createLocalResponseNormalization(
    llvm::StringRef name, NodeValue input, unsigned halfWindowSize,
    float alpha, float beta, float k) {
  return addNode(new LocalResponseNormalizationNode(name, input, halfWindowSize,
                                                    alpha, beta, k));
}

BucketizeNode *Function::createBucketizeNode(llvm::StringRef name,
                                             NodeValue input,
                                             llvm::ArrayRef<float> boundaries) {
  // Each element is replaced by an integer, so the result keeps the input's shape and drops its
  // kind for Int32ITy.
  TypeRef ty = getParent()->uniqueType(ElemKind::Int32ITy, input.dims());
  return addNode(new BucketizeNode(name, ty, input, boundaries.vec()));
}

/// A float [1] Constant holding \p value, named \p name or a free variant.
static Constant *createScalarConstant(Module *M, llvm::StringRef name,
                                      float value) {
  Constant *C = M->createConstant(ElemKind::FloatTy, {1}, name, "*");
  // The tensor has one element, so flat index 0 covers it. The shape {1} rather than a scalar lets
  // createRMSNorm broadcast it along dimension 0.
  C->getPayloadMutable().getHandle<float>().raw(0) = value;
  return C;
}

std::pair<Node *, Node *> Function::createRMSNorm(llvm::StringRef name,
                                                  NodeValue X, NodeValue gamma,
                                                  NodeValue beta,
                                                  float epsilon) {
  // The graph below reduces dimension 1 and addresses rows and columns by fixed axes, so it makes
  // sense for a matrix alone.
  CHECK_EQ(X.dims().size(), 2u)
      << "createRMSNorm: X of rank " << X.dims().size() << ", expected 2";
  const std::string base = name.str();
  const dim_t N = X.dims()[0];
  const ShapeVector xDims(X.dims().begin(), X.dims().end());
  Module *M = getParent();

  // Builds Y = X * rrms * gamma + beta, where rrms = 1 / sqrt(mean(X * X) + epsilon) for each row.
  // For a row {3, 4} and an epsilon near 0 the mean is 12.5, rrms is about 0.283, and the
  // normalized row is about {0.849, 1.131}.
  MulNode *square = createMul(base + ".square", X.getType(), X, X);
  // Averages over the columns, so the shape falls from {N, D} to {N}: one value per row.
  BatchedReduceMeanNode *mean =
      createBatchedReduceMean(base + ".mean", square->getResult(), {1});
  Constant *eps = createScalarConstant(M, "eps", epsilon);
  // Repeats the single epsilon N times, since the addition needs two operands of shape {N}. It is
  // added before the root and the division so that a row of zeros gives a finite result when
  // epsilon is positive.
  BroadcastNode *bcastEps =
      createBroadcast(base + ".bcastEps", eps->getOutput(), {N}, 0);
  AddNode *addEps = createAdd(base + ".addEps", mean->getResult().getType(),
                              mean->getResult(), bcastEps->getResult());
  // An exponent of 0.5 is the square root.
  PowNode *sqrt = createPow(base + ".sqrt", addEps->getResult(), 0.5f);
  Constant *one = createScalarConstant(M, "one", 1.0f);
  // The reciprocal is formed as a division with a tensor of ones as the dividend, which has to
  // have the divisor's shape {N}.
  BroadcastNode *bcastOne =
      createBroadcast(base + ".bcastOne", one->getOutput(), {N}, 0);
  DivNode *rrms =
      createDiv(base + ".rrms", bcastOne->getResult().getType(),
                bcastOne->getResult(), sqrt->getResult());
  // The {N} values must line up with the rows of X. A trailing dimension of 1 makes them a column,
  // which the next broadcast repeats across the columns.
  ReshapeNode *expandD =
      createReshape(base + ".expandD", rrms->getResult(), {N, 1}, "*");
  BroadcastNode *bcastReshape = createBroadcast(
      base + ".bcastReshape", expandD->getResult(), xDims, 0);
  MulNode *mul =
      createMul(base + "mul", X.getType(), X, bcastReshape->getResult());
  // Axis 1 aligns gamma with the columns, so it holds one factor per column and is repeated over
  // the rows. beta is spread the same way below.
  BroadcastNode *bcastGamma =
      createBroadcast(base + ".bcastGamma", gamma, xDims, 1);
  MulNode *mulGamma =
      createMul(base + ".mulGamma", mul->getResult().getType(),
                mul->getResult(), bcastGamma->getResult());
  BroadcastNode *bcastBeta =
      createBroadcast(base + ".bcastBeta", beta, xDims, 1);
  AddNode *Y = createAdd(base + ".Y", mulGamma->getResult().getType(),
                         mulGamma->getResult(), bcastBeta->getResult());
  // The second result is the reciprocal root mean square before expansion, of shape {N}.
  return {Y, rrms};
}

//===----------------------------------------------------------------------===//
// Padding and convolutions
//===----------------------------------------------------------------------===//

PadNode *Function::createPad(llvm::StringRef name, NodeValue input,
                             TypeRef outTy, unsigned mode,
                             llvm::ArrayRef<int> pads, float value) {
  // The pads are signed, unlike those of the convolutions and pools. The output shape is the
  // caller's and is not derived from the pads here.
  return addNode(new PadNode(name, getParent()->uniqueType(*outTy), input,
                             mode, pads.vec(), value));
}

// The target kind, scale and offset come from outTy. quantizedConvBias uses this builder for float
// biases.
QuantizeNode *Function::createQuantize(llvm::StringRef name, NodeValue input,
                                       TypeRef outTy) {
  return addNode(
      new QuantizeNode(name, getParent()->uniqueType(*outTy), input));
}

/// The bias a quantized convolution reads: a float bias becomes an i32
/// Quantize of it with scale input scale * filter scale; \p accepted kinds
/// pass unchanged and any other kind is reported and passes unchanged too.
static NodeValue quantizedConvBias(Function *F, NodeValue input,
                                   NodeValue filter, NodeValue bias,
                                   llvm::ArrayRef<ElemKind> accepted) {
  // A float convolution reads its bias as it is, whatever the bias kind.
  if (!input.getType()->isQuantizedType()) {
    return bias;
  }
  const ElemKind kind = bias.getElementType();
  if (kind == ElemKind::FloatTy) {
    // A product of an input code and a filter code has the scale input * filter. Giving the bias
    // that scale and offset 0 lets its codes be added to such products directly. With scales 0.5
    // and 0.02 the bias scale is 0.01, and a bias of 1.25 becomes code 125.
    const float scale = input.getScale() * filter.getScale();
    TypeRef ty = F->getParent()->uniqueType(ElemKind::Int32QTy, bias.dims(),
                                            scale, 0);
    // The conversion is a node in the graph, so it also works for a bias whose value is not known
    // yet. The convolution is then built on the node's result instead of the original bias.
    return F->createQuantize("quantized_bias", bias, ty)->getResult();
  }
  if (!llvm::is_contained(accepted, kind)) {
    LOG(ERROR) << "Unsupported element type for bias of quantized convolution: "
               << Type::getElementName(kind).str();
  }
  return bias;
}

ConvolutionNode *Function::createConv(
    llvm::StringRef name, NodeValue input, NodeValue filter, NodeValue bias,
    TypeRef outTy, llvm::ArrayRef<unsigned> kernels,
    llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
    unsigned group, llvm::ArrayRef<unsigned> dilation,
    ConvolutionLayout layout) {
  TypeRef ty = getParent()->uniqueType(*outTy);
  // The bias has to be settled before the node is made, because the node takes the value returned
  // here. A 16-bit bias is not in this list, while createConv3D accepts it.
  bias = quantizedConvBias(this, input, filter, bias,
                           {ElemKind::Int8QTy, ElemKind::Int32QTy});
  return addNode(new ConvolutionNode(name, ty, input, filter, bias,
                                     kernels.vec(), strides.vec(), pads.vec(),
                                     group, dilation.vec(), layout,
                                     FusedActivation::NONE, {}));
}

ConvolutionNode *Function::createConv(llvm::StringRef name, NodeValue input,
                                      NodeValue filter, NodeValue bias,
                                      TypeRef outTy, unsigned kernel,
                                      unsigned stride, unsigned pad,
                                      unsigned group,
                                      llvm::ArrayRef<unsigned> dilation,
                                      ConvolutionLayout layout) {
  // One number serves both spatial dimensions and the four pads. Dilation stays a list and is
  // passed on unchanged.
  return createConv(name, input, filter, bias, outTy, {kernel, kernel},
                    {stride, stride}, {pad, pad, pad, pad}, group, dilation,
                    layout);
}

Convolution3DNode *Function::createConv3D(llvm::StringRef name,
                                          NodeValue input, NodeValue filter,
                                          NodeValue bias, TypeRef outTy,
                                          llvm::ArrayRef<unsigned> kernels,
                                          llvm::ArrayRef<unsigned> strides,
                                          llvm::ArrayRef<unsigned> pads,
                                          unsigned group) {
  TypeRef ty = getParent()->uniqueType(*outTy);
  // The 3-D convolution also takes an Int16QTy bias as it stands, in addition to the two kinds
  // createConv accepts.
  bias = quantizedConvBias(
      this, input, filter, bias,
      {ElemKind::Int8QTy, ElemKind::Int16QTy, ElemKind::Int32QTy});
  return addNode(new Convolution3DNode(name, ty, input, filter, bias,
                                       kernels.vec(), strides.vec(),
                                       pads.vec(), group));
}

Convolution3DNode *Function::createConv3D(llvm::StringRef name,
                                          NodeValue input, NodeValue filter,
                                          NodeValue bias, TypeRef outTy,
                                          unsigned kernel, unsigned stride,
                                          unsigned pad, unsigned group) {
  // Expands to three kernels, three strides and six pads, one pair of pads per spatial dimension.
  return createConv3D(name, input, filter, bias, outTy,
                      {kernel, kernel, kernel}, {stride, stride, stride},
                      {pad, pad, pad, pad, pad, pad}, group);
}

ConvTransposeNode *Function::createConvTranspose(
    llvm::StringRef name, NodeValue input, NodeValue filter, NodeValue bias,
    TypeRef outTy, llvm::ArrayRef<unsigned> kernels,
    llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
    unsigned group, llvm::ArrayRef<unsigned> dilation) {
  // The bias goes to the node unchanged: a float bias is not quantized here even when the input
  // is, in contrast to createConv.
  return addNode(new ConvTransposeNode(
      name, getParent()->uniqueType(*outTy), input, filter, bias,
      kernels.vec(), strides.vec(), pads.vec(), group, dilation.vec()));
}

ConvTransposeNode *Function::createConvTranspose(
    llvm::StringRef name, NodeValue input, NodeValue filter, NodeValue bias,
    TypeRef outTy, unsigned kernel, unsigned stride, unsigned pad,
    unsigned group, llvm::ArrayRef<unsigned> dilation) {
  // Square form: the two spatial dimensions share one kernel size and stride, and the four sides
  // share one pad.
  return createConvTranspose(name, input, filter, bias, outTy,
                             {kernel, kernel}, {stride, stride},
                             {pad, pad, pad, pad}, group, dilation);
}

/// A trainable placeholder of \p kind and \p dims.
static Placeholder *createWeight(Module *M, llvm::StringRef name,
                                 ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  return M->createPlaceholder(kind, dims, name, /*isTrainable=*/true, "*");
}

/// Binds \p PH in \p bindings and fills its tensor by \p initKind.
static void initWeight(Module *M, PlaceholderBindings &bindings,
                       Placeholder *PH, Tensor::InitKind initKind,
                       float value) {
  // allocate has to come first, since it supplies the tensor that init fills. The random generator
  // belongs to the module, so for initializers that draw from it the order of these calls affects
  // the values each weight receives.
  bindings.allocate(PH)->init(initKind, value, M->getPRNG());
}

ConvolutionNode *Function::createConv(PlaceholderBindings &bindings,
                                      llvm::StringRef name, NodeValue input,
                                      dim_t outChannels,
                                      llvm::ArrayRef<unsigned> kernels,
                                      llvm::ArrayRef<unsigned> strides,
                                      llvm::ArrayRef<unsigned> pads,
                                      unsigned group,
                                      llvm::ArrayRef<unsigned> dilation,
                                      ConvolutionLayout layout) {
  const char *builder = "createConv";
  // Rank and list lengths are established first; the code below then indexes dimension 3 and the
  // entries of the lists. The shape is read as NHWC, and layout is just passed to the node.
  checkWindowArgs(builder, input, 4, kernels, strides, pads);
  // checkWindowArgs does not see the dilation, and window2DShape reads entries 0 and 1 of it.
  CHECK_EQ(dilation.size(), 2u)
      << builder << ": " << dilation.size() << " dilations";
  auto idim = input.dims();
  const dim_t C = idim[3];
  checkGroup(builder, C, outChannels, group);
  // Computed before the placeholders are made, so invalid window arguments stop the builder before
  // the module gains any weights.
  ShapeVector outDims =
      window2DShape(builder, idim, kernels, strides, pads, dilation,
                    outChannels);

  Module *M = getParent();
  const ElemKind kind = input.getElementType();
  // One filter per output channel, each covering the input channels of its own group. With 16
  // input channels, 32 output channels, a 5 x 5 kernel and group 2 the shape is {32, 5, 5, 8},
  // while the Xavier value is 16 * 5 * 5 = 400.
  Placeholder *filter = createWeight(M, "filter", kind,
      {outChannels, kernels[0], kernels[1], C / group});
  // Xavier over the full input channel count, whatever the group.
  initWeight(M, bindings, filter, Tensor::InitKind::Xavier,
             float(dim_t(C * kernels[0] * kernels[1])));
  Placeholder *bias =
      createWeight(M, "bias", kind, {outChannels});
  // The bias gets one element per output channel, each starting at 0.1.
  initWeight(M, bindings, bias, Tensor::InitKind::Broadcast, 0.1f);

  // The result has the input's kind, as do filter and bias, so the trainable form works in a
  // single element kind. It builds its node directly and does not pass through quantizedConvBias.
  TypeRef outTy = M->uniqueType(kind, outDims);
  return addNode(new ConvolutionNode(name, outTy, input, filter, bias,
                                     kernels.vec(), strides.vec(), pads.vec(),
                                     group, dilation.vec(), layout,
                                     FusedActivation::NONE, {}));
}

ConvolutionNode *Function::createConv(PlaceholderBindings &bindings,
                                      llvm::StringRef name, NodeValue input,
                                      dim_t outChannels, unsigned kernel,
                                      unsigned stride, unsigned pad,
                                      unsigned group,
                                      llvm::ArrayRef<unsigned> dilation,
                                      ConvolutionLayout layout) {
  // The braced pairs select the overload with lists, which does the checking and creates the
  // weights.
  return createConv(bindings, name, input, outChannels, {kernel, kernel},
                    {stride, stride}, {pad, pad, pad, pad}, group, dilation,
                    layout);
}

Convolution3DNode *Function::createConv3D(PlaceholderBindings &bindings,
                                          llvm::StringRef name,
                                          NodeValue input, dim_t outChannels,
                                          llvm::ArrayRef<unsigned> kernels,
                                          llvm::ArrayRef<unsigned> strides,
                                          llvm::ArrayRef<unsigned> pads,
                                          unsigned group) {
  const char *builder = "createConv3D";
  // Rank 5 with channels in the last dimension, hence index 4 below. There is no dilation to
  // check, and window3DShape uses 1.
  checkWindowArgs(builder, input, 5, kernels, strides, pads);
  auto idim = input.dims();
  const dim_t C = idim[4];
  checkGroup(builder, C, outChannels, group);
  ShapeVector outDims =
      window3DShape(builder, idim, kernels, strides, pads, outChannels);

  Module *M = getParent();
  const ElemKind kind = input.getElementType();
  // The layout of createConv with one more kernel dimension: output channels, three kernel sizes,
  // input channels per group.
  Placeholder *filter = createWeight(M, "filter", kind,
      {outChannels, kernels[0], kernels[1], kernels[2], C / group});
  // As in createConv, the Xavier value counts the full input channels. With 4 channels and a 3 x 3
  // x 3 kernel it is 108 for any group.
  initWeight(M, bindings, filter, Tensor::InitKind::Xavier,
             float(dim_t(kernels[0] * C * kernels[1] * kernels[2])));
  Placeholder *bias =
      createWeight(M, "bias", kind, {outChannels});
  initWeight(M, bindings, bias, Tensor::InitKind::Broadcast, 0.1f);

  TypeRef outTy = M->uniqueType(kind, outDims);
  return addNode(new Convolution3DNode(name, outTy, input, filter, bias,
                                       kernels.vec(), strides.vec(),
                                       pads.vec(), group));
}

Convolution3DNode *Function::createConv3D(PlaceholderBindings &bindings,
                                          llvm::StringRef name,
                                          NodeValue input,
                                          uint64_t outChannels,
                                          unsigned kernel, unsigned stride,
                                          unsigned pad, unsigned group) {
  // The parameter is 64 bits wide whatever the width of dim_t, so the value is tested before the
  // cast below could cut it short.
  CHECK_LE(outChannels, uint64_t(std::numeric_limits<dim_t>::max()))
      << "createConv3D: " << outChannels << " output channels";
  return createConv3D(bindings, name, input, dim_t(outChannels),
                      {kernel, kernel, kernel}, {stride, stride, stride},
                      {pad, pad, pad, pad, pad, pad}, group);
}

ConvTransposeNode *Function::createConvTranspose(
    PlaceholderBindings &bindings, llvm::StringRef name, NodeValue input,
    dim_t outChannels, llvm::ArrayRef<unsigned> kernels,
    llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
    unsigned group, llvm::ArrayRef<unsigned> dilation) {
  const char *builder = "createConvTranspose";
  checkWindowArgs(builder, input, 4, kernels, strides, pads);
  // The output size below reads both dilation entries, and checkWindowArgs has not looked at them.
  CHECK_EQ(dilation.size(), 2u)
      << builder << ": " << dilation.size() << " dilations";
  auto idim = input.dims();
  const dim_t C = idim[3];
  checkGroup(builder, C, outChannels, group);
  // A transposed convolution enlarges its input, so the size comes from transposedOutputSize,
  // where pads reduce the result. The pads pair up as in window2DShape, 0 with 2 and 1 with 3.
  const dim_t h =
      transposedOutputSize(builder, 0, idim[1], uint64_t(pads[0]) + pads[2],
                           kernels[0], strides[0], dilation[0]);
  const dim_t w =
      transposedOutputSize(builder, 1, idim[2], uint64_t(pads[1]) + pads[3],
                           kernels[1], strides[1], dilation[1]);

  Module *M = getParent();
  const ElemKind kind = input.getElementType();
  // The filter has the same shape as in createConv, with output channels first and input channels
  // per group last.
  Placeholder *filter = createWeight(M, "filter", kind,
      {outChannels, kernels[0], kernels[1], C / group});
  Placeholder *bias =
      createWeight(M, "bias", kind, {outChannels});
  // The bias is filled before the filter, the reverse of createConv. Both calls are given the
  // module's random generator, so keep this order where reproducible weights matter.
  initWeight(M, bindings, bias, Tensor::InitKind::Broadcast, 0.1f);
  initWeight(M, bindings, filter, Tensor::InitKind::Xavier,
             float(dim_t(kernels[0] * C * kernels[1])));

  TypeRef outTy = M->uniqueType(kind, {idim[0], h, w, outChannels});
  return addNode(new ConvTransposeNode(name, outTy, input, filter, bias,
                                       kernels.vec(), strides.vec(),
                                       pads.vec(), group, dilation.vec()));
}

ConvTransposeNode *Function::createConvTranspose(
    PlaceholderBindings &bindings, llvm::StringRef name, NodeValue input,
    dim_t outChannels, unsigned kernel, unsigned stride, unsigned pad,
    unsigned group, llvm::ArrayRef<unsigned> dilation) {
  // Forwards to the overload with lists, which infers the output size and creates the weights.
  return createConvTranspose(bindings, name, input, outChannels,
                             {kernel, kernel}, {stride, stride},
                             {pad, pad, pad, pad}, group, dilation);
}

//===----------------------------------------------------------------------===//
// Channelwise-quantized convolution
//===----------------------------------------------------------------------===//

ChannelwiseQuantizedConvolutionNode *Function::createChannelwiseQuantizedConv(
    llvm::StringRef name, NodeValue input, NodeValue filter, NodeValue bias,
    NodeValue filterScales, NodeValue filterOffsets, NodeValue biasScales,
    NodeValue biasOffsets, TypeRef outTy, llvm::ArrayRef<unsigned> kernels,
    llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
    unsigned group, llvm::ArrayRef<unsigned> dilation, bool quantizeFilter,
    bool quantizeBias, quantization::Schema schema, ElemKind filterElemQTy,
    ElemKind biasElemQTy) {
  Module *M = getParent();
  // The original kinds are recorded here because filter and bias may be replaced further down. The
  // later decisions on whether to quantize refer to what the caller passed.
  const ElemKind filterKind = filter.getElementType();
  const ElemKind biasKind = bias.getElementType();
  CHECK_GT(outTy->dims().size(), 0u)
      << "createChannelwiseQuantizedConv: a result type without dimensions";
  // The number of output channels, taken from the last dimension of the result. The filter has to
  // have as many slices along dimension 0, and each gets a scale and an offset of its own.
  const dim_t Q = outTy->dims().back();

  // Scales and offsets count as given only as a pair. If one of the two is absent, both are
  // computed and the one that was passed is replaced.
  const bool filterParamsGiven = filterScales.getNode() && filterOffsets.getNode();
  const bool biasParamsGiven = biasScales.getNode() && biasOffsets.getNode();

  if (!filterParamsGiven) {
    // Parameters can be derived only from values known now, so the filter must be a float Constant
    // in this branch.
    Constant *filterC = getFloatPayloadConstant(filter, Q, "filter");
    Constant *scalesC = M->createConstant(ElemKind::FloatTy, {Q},
                                          "filterScales", "*");
    Constant *offsetsC = M->createConstant(ElemKind::Int32ITy, {Q},
                                           "filterOffsets", "*");
    // Writes one scale and one offset per slice of dimension 0 into the two new Constants. These
    // are provisional: the bias step below may adjust them, so the filter itself must not be
    // quantized yet.
    quantization::getTensorQuantizationParams(
        filterC->getPayload(), scalesC->getPayloadMutable(),
        offsetsC->getPayloadMutable(), schema, filterElemQTy, /*qDim=*/0,
        /*qStep=*/1);
    filterScales = scalesC->getOutput();
    filterOffsets = offsetsC->getOutput();
  }

  if (!biasParamsGiven) {
    Constant *scalesC =
        M->createConstant(ElemKind::FloatTy, {Q}, "biasScales", "*");
    Constant *offsetsC =
        M->createConstant(ElemKind::Int32ITy, {Q}, "biasOffsets", "*");
    // Covers both the parameters computed above and those from the caller, which must be Constants
    // of these kinds too, because their values are read here.
    Constant *fScalesC = getParamsConstant(filterScales, ElemKind::FloatTy, Q,
                                           "filter scales");
    Constant *fOffsetsC = getParamsConstant(
        filterOffsets, ElemKind::Int32ITy, Q, "filter offsets");
    auto BS = scalesC->getPayloadMutable().getHandle<float>();
    auto BO = offsetsC->getPayloadMutable().getHandle<int32_t>();
    auto FS = fScalesC->getPayloadMutable().getHandle<float>();
    auto FO = fOffsetsC->getPayloadMutable().getHandle<int32_t>();
    const float inScale = input.getScale();
    if (biasKind != ElemKind::FloatTy) {
      // The bias is already in integer form, so its values offer no range to measure. Its scale is
      // taken to be the product of filter and input scale, with offset 0. A filter scale of 0.02
      // and an input scale of 0.5 give 0.01.
      for (dim_t i = 0; i < Q; ++i) {
        BS.raw(i) = FS.raw(i) * inScale;
        BO.raw(i) = 0;
      }
    } else {
      Constant *biasC = getFloatPayloadConstant(bias, Q, "bias");
      // Starts from the range of the bias values alone. The loop below then fits each channel's
      // result to the scales of the input and the filter.
      quantization::getTensorQuantizationParams(
          biasC->getPayload(), scalesC->getPayloadMutable(),
          offsetsC->getPayloadMutable(), schema, biasElemQTy, /*qDim=*/0,
          /*qStep=*/1);
      const TensorQuantizationParams in{inScale, input.getOffset()};
      auto biasH = biasC->getPayload().getHandle<float>();
      const size_t biasRow = channelSize(biasC->getPayload());
      for (dim_t i = 0; i < Q; ++i) {
        TensorQuantizationParams b{BS.raw(i), BO.raw(i)};
        TensorQuantizationParams w{FS.raw(i), FO.raw(i)};
        // Whether the channel's bias is zero is passed on as a special case for the
        // specialization. For a bias of shape {Q} biasRow is 1, so the index is the channel
        // number.
        const bool isZero = biasH.raw(i * biasRow) == 0.0f;
        // Parameters passed by the caller are fixed, so the bias alone adapts to them. Parameters
        // computed here may move too, so both b and w can change.
        if (filterParamsGiven) {
          b = quantization::specializeBiasQuantizationParams(
              b, in, w, schema, biasElemQTy, isZero);
        } else {
          quantization::specializeBiasWeightsQuantizationParams(
              b, in, w, schema, biasElemQTy, isZero);
          // Writes the adjusted filter parameters back into the Constants that filterScales and
          // filterOffsets refer to. The filter quantization below reads the same Constants, and so
          // does the node, which keeps codes and parameters consistent.
          FS.raw(i) = w.scale;
          FO.raw(i) = w.offset;
        }
        BS.raw(i) = b.scale;
        BO.raw(i) = b.offset;
      }
    }
    biasScales = scalesC->getOutput();
    biasOffsets = offsetsC->getOutput();
  }

  // Comes after the bias parameters because that step can still change the filter's scales and
  // offsets; quantizing earlier would produce codes for outdated ones. With quantizeFilter false a
  // float filter stays float and goes to the node with its parameters.
  if (filterKind == ElemKind::FloatTy && quantizeFilter) {
    Constant *filterC = getFloatPayloadConstant(filter, Q, "filter");
    Constant *fScalesC = getParamsConstant(filterScales, ElemKind::FloatTy, Q,
                                           "filter scales");
    Constant *fOffsetsC = getParamsConstant(
        filterOffsets, ElemKind::Int32ITy, Q, "filter offsets");
    // The filter's size is the model's: without room for its quantized
    // copy the function fails and the node is not made.
    Expected<Tensor> quantized = quantization::tryQuantizeTensor(
        filterC->getPayload(), fScalesC->getPayload(), fOffsetsC->getPayload(),
        filterElemQTy, /*qDim=*/0, /*qStep=*/1,
        std::string("the ") + Type::getElementName(filterElemQTy).str() +
            " quantization of constant " + filterC->getName().str() +
            " for " + name.str());
    // A failed allocation is recorded on the function instead of being fatal, and the null result
    // tells the caller that no node was added. Callers have to test for it before using the node.
    if (!quantized) {
      recordFailure(quantized.takeError());
      return nullptr;
    }
    // The quantized copy becomes a new Constant and the filter value is redirected to it. The
    // float Constant is left as it was, so other users of it are unaffected.
    filter =
        M->createConstant("filter", std::move(*quantized), "*")->getOutput();
  }

  if (biasKind == ElemKind::FloatTy && quantizeBias) {
    // Here the values are needed in any case, so the bias must be a float Constant even when the
    // caller supplied its parameters.
    Constant *biasC = getFloatPayloadConstant(bias, Q, "bias");
    Constant *bScalesC =
        getParamsConstant(biasScales, ElemKind::FloatTy, Q, "bias scales");
    Constant *bOffsetsC =
        getParamsConstant(biasOffsets, ElemKind::Int32ITy, Q, "bias offsets");
    // Unlike the filter, the bias is quantized through the call that returns a plain Tensor, so
    // there is no error to hand on.
    Tensor quantized =
        quantization::quantizeTensor(biasC->getPayload(),
                                     bScalesC->getPayload(),
                                     bOffsetsC->getPayload(), biasElemQTy,
                                     /*qDim=*/0, /*qStep=*/1);
    bias = M->createConstant("bias", std::move(quantized), "*")->getOutput();
  }

  // By now filter and bias are either the caller's values or the quantized replacements, and the
  // four parameter values are set whichever way they were obtained.
  return addNode(new ChannelwiseQuantizedConvolutionNode(
      name, M->uniqueType(*outTy), input, filter, bias, filterScales,
      filterOffsets, biasScales, biasOffsets, kernels.vec(), strides.vec(),
      pads.vec(), group, dilation.vec(), FusedActivation::NONE, {}));
}

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

MaxPoolNode *Function::createMaxPool(llvm::StringRef name, NodeValue input,
                                     llvm::ArrayRef<unsigned> kernels,
                                     llvm::ArrayRef<unsigned> strides,
                                     llvm::ArrayRef<unsigned> pads,
                                     ElemKind argMaxKind,
                                     ConvolutionLayout layout) {
  const char *builder = "createMaxPool";
  checkWindowArgs(builder, input, 4, kernels, strides, pads);
  // Pooling leaves the channel count alone and has no dilation, hence dims()[3] and {1, 1}. An
  // input {1, 28, 28, 8} with kernel 2, stride 2 and no pads gives {1, 14, 14, 8}.
  ShapeVector outDims = window2DShape(builder, input.dims(), kernels, strides,
                                      pads, {1, 1}, input.dims()[3]);
  Module *M = getParent();
  // The maxima are elements of the input, so they keep its kind, scale and offset. The second
  // result has one index of argMaxKind for each of them, in the same shape.
  TypeRef resultTy = M->uniqueTypeWithNewShape(input.getType(), outDims);
  TypeRef argmaxTy = M->uniqueType(argMaxKind, outDims);
  return addNode(new MaxPoolNode(name, resultTy, argmaxTy, input,
                                 kernels.vec(), strides.vec(), pads.vec(),
                                 unsigned(layout)));
}

MaxPoolNode *Function::createMaxPool(llvm::StringRef name, NodeValue input,
                                     unsigned kernel, unsigned stride,
                                     unsigned pad, ElemKind argMaxKind,
                                     ConvolutionLayout layout) {
  // Uses one kernel size, stride and pad for both spatial dimensions and leaves the checks to the
  // overload with lists.
  return createMaxPool(name, input, {kernel, kernel}, {stride, stride},
                       {pad, pad, pad, pad}, argMaxKind, layout);
}

AvgPoolNode *Function::createAvgPool(llvm::StringRef name, NodeValue input,
                                     llvm::ArrayRef<unsigned> kernels,
                                     llvm::ArrayRef<unsigned> strides,
                                     llvm::ArrayRef<unsigned> pads,
                                     ConvolutionLayout layout,
                                     bool countIncludePads) {
  const char *builder = "createAvgPool";
  ShapeVector outDims;
  // The layout, not the input's rank, selects the 2-D or the 3-D rules. Each branch then requires
  // the matching rank, and does so before it reads dims()[4] or dims()[3].
  if (is3DLayout(layout)) {
    checkWindowArgs(builder, input, 5, kernels, strides, pads);
    outDims = window3DShape(builder, input.dims(), kernels, strides, pads,
                            input.dims()[4]);
  } else {
    checkWindowArgs(builder, input, 4, kernels, strides, pads);
    outDims = window2DShape(builder, input.dims(), kernels, strides, pads,
                            {1, 1}, input.dims()[3]);
  }
  // The averages keep the input's kind and parameters. The overload with outTy allows a different
  // output scale.
  TypeRef outTy = getParent()->uniqueTypeWithNewShape(input.getType(), outDims);
  return addNode(new AvgPoolNode(name, outTy, input, kernels.vec(),
                                 strides.vec(), pads.vec(), unsigned(layout),
                                 countIncludePads));
}

AvgPoolNode *Function::createAvgPool(llvm::StringRef name, NodeValue input,
                                     TypeRef outTy,
                                     llvm::ArrayRef<unsigned> kernels,
                                     llvm::ArrayRef<unsigned> strides,
                                     llvm::ArrayRef<unsigned> pads,
                                     ConvolutionLayout layout,
                                     bool countIncludePads) {
  // Takes the output type as given: neither the list lengths nor the window sizes are checked on
  // this path, so outTy, kernels, strides and pads must already fit each other.
  return addNode(new AvgPoolNode(name, outTy, input, kernels.vec(),
                                 strides.vec(), pads.vec(), unsigned(layout),
                                 countIncludePads));
}

AvgPoolNode *Function::createAvgPool(llvm::StringRef name, NodeValue input,
                                     unsigned kernel, unsigned stride,
                                     unsigned pad, ConvolutionLayout layout,
                                     bool countIncludePads) {
  // The overload with lists expects lengths that match the layout, so the single numbers are
  // spread over three dimensions and six pads here, or over two and four below.
  if (is3DLayout(layout)) {
    return createAvgPool(name, input, {kernel, kernel, kernel},
                         {stride, stride, stride},
                         {pad, pad, pad, pad, pad, pad}, layout,
                         countIncludePads);
  }
  return createAvgPool(name, input, {kernel, kernel}, {stride, stride},
                       {pad, pad, pad, pad}, layout, countIncludePads);
}

AdaptiveAvgPoolNode *Function::createAdaptiveAvgPool(llvm::StringRef name,
                                                     NodeValue input,
                                                     TypeRef outTy) {
  // There is no kernel, stride or pad: the spatial extents in outTy say how many averages to
  // produce.
  return addNode(new AdaptiveAvgPoolNode(name, outTy, input));
}

} // namespace tarq
