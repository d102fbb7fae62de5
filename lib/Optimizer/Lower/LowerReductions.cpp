// Lowering of reductions, unweighted sparse sums, bucketize and the LSTM
// unit.

#include "Lowering.h"

#include "tarq/Support/Support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarq {
namespace lowering {

// Rewrites compound nodes as small graphs of simpler nodes in the same function. Each lowering
// reads the node's inputs and attributes, builds the replacement, and then hands the old result
// and the new one to replaceAllUsesOfWith along with cctx.loweredInfoMap. The lowerings do not
// call one another and share no state beyond the function, its module and the context. Several
// first offer the node to computeInFloat and stop when it returns true, before creating nodes of
// their own. An early return without a replacement leaves the node as it was.
void lowerBatchedReduceSumSquareNode(Function &F, CompilationContext &cctx,
                                     BatchedReduceSumSquareNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue batch = node.getBatch();
  auto *squares =
      F.createMul(dotted(node, "_mul"), batch.getType(), batch, batch);
  auto *sum = F.createBatchedReduceAdd(dotted(node, ".reduceAdd"),
                                       node.getResult().getType(), squares,
                                       {node.getAxis()});
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       sum->getResult());
}

void lowerBatchedReduceMeanNode(Function &F, CompilationContext &cctx,
                                BatchedReduceMeanNode &node) {
  NodeValue batch = node.getBatch();
  llvm::ArrayRef<unsigned> axes = node.getAxes();
  llvm::ArrayRef<dim_t> dims = batch.dims();
  // Several axes are summed one after the other and divided once by the
  // number of elements they span.
  std::vector<dim_t> reduced;
  float count = 1.0f;
  // Splits the shape in one pass. For dims {2, 3, 4} and axes {0, 2}, count becomes 8 and reduced
  // becomes {3}.
  for (size_t i = 0; i < dims.size(); ++i) {
    if (llvm::is_contained(axes, unsigned(i))) {
      count *= float(dims[i]);
    } else {
      reduced.push_back(dims[i]);
    }
  }
  TypeRef resultTy = node.getResult().getType();
  if (resultTy->dims() != llvm::ArrayRef<dim_t>(reduced)) {
    // A mean that keeps its reduced dimensions is not a plain sum's shape.
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  Module &M = *F.getParent();
  TypeRef batchTy = batch.getType();
  TypeRef sumTy = M.uniqueTypeWithNewShape(batchTy, reduced);
  NodeValue sum;
  TypeRef countTy = sumTy;
  if (batchTy->isQuantizedType()) {
    // The mean rounds once: the reduced axes, moved behind the kept ones
    // where they are not, become one axis, whose sum is rounded straight
    // onto the result's grid at count times its scale (where every mean
    // fits as the result's own code). The division by the count then
    // changes the scale and no code.
    llvm::SmallVector<unsigned, maxTensorDimensions> order;
    // Kept axes come first and reduced ones after, each group in ascending order, so the kept
    // dimensions stay in the order that reduced lists them. Axes {0, 2} of three give order {1, 0,
    // 2}.
    for (unsigned i = 0; i < dims.size(); ++i) {
      if (!llvm::is_contained(axes, i)) {
        order.push_back(i);
      }
    }
    for (unsigned i = 0; i < dims.size(); ++i) {
      if (llvm::is_contained(axes, i)) {
        order.push_back(i);
      }
    }
    sum = batch;
    // A single axis can be summed where it stands, so only several axes need merging.
    if (axes.size() > 1) {
      bool inOrder = true;
      // Reduced axes that are already last, such as {1, 2} of three, give the identity order and
      // need no transpose.
      for (unsigned i = 0; i < order.size(); ++i) {
        inOrder &= order[i] == i;
      }
      if (!inOrder) {
        sum = F.createTranspose(dotted(node, ".transpose"), sum, order)
                  ->getResult();
      }
      // The reshape is only valid once the reduced axes are adjacent and last. With dims {2, 3, 4}
      // and axes {0, 2}, the transposed {3, 2, 4} becomes {3, 8}.
      std::vector<dim_t> merged(reduced.begin(), reduced.end());
      merged.push_back(dim_t(count));
      sum = F.createReshape(dotted(node, ".reshape"), sum, merged)->getResult();
    }
    // The merged axis sits right behind the kept ones, so its index is their number; a lone axis
    // keeps its own index.
    const unsigned axis = axes.size() > 1 ? unsigned(reduced.size()) : axes[0];
    // With a result scale of 0.5, a count of 8 and offset 0, the sum has scale 4: a sum of 40 is
    // stored as 10, and the mean of 5 is also 10 at scale 0.5.
    TypeRef partTy =
        M.uniqueType(batchTy->getElementType(), reduced,
                     resultTy->getScale() * count, resultTy->getOffset());
    sum = F.createBatchedReduceAdd(dotted(node, ".reduceAdd"), partTy, sum,
                                   {axis})
              ->getResult();
    // With count as the scale and 0 as the offset, the divisor is stored as exactly 1, so it adds
    // no rounding error of its own.
    countTy = M.uniqueType(batchTy->getElementType(), reduced, count, 0);
  } else {
    sum = F.createBatchedReduceAdd(dotted(node, ".reduceAdd"), sumTy, batch,
                                   axes)
              ->getResult();
  }
  auto *countSplat = F.createSplat(dotted(node, ".splat"), countTy, count);
  auto *mean = F.createDiv(dotted(node, ".div"),
                           M.uniqueTypeWithNewShape(resultTy, reduced), sum,
                           countSplat);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       mean->getResult());
}

void lowerSparseLengthsSumNode(Function &F, CompilationContext &cctx,
                               SparseLengthsSumNode &node) {
  NodeValue data = node.getData();
  // One weight per index, in the element type of the data; a weight of 1 makes the weighted sum
  // equal the plain one.
  TypeRef weightsTy = F.getParent()->uniqueTypeWithNewShape(
      data.getType(), {node.getIndices().dims()[0]});
  auto *ones = F.createSplat(dotted(node, ".ones"), weightsTy, 1.0f);
  auto *sum = F.createSparseLengthsWeightedSum(
      node.getName(), node.getResult().getType(), data, ones,
      node.getIndices(), node.getLengths(), node.getLengthsMode(),
      node.getAvgLength());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       sum->getResult());
}

void lowerFusedRowwiseQuantizedSparseLengthsSumNode(
    Function &F, CompilationContext &cctx,
    FusedRowwiseQuantizedSparseLengthsSumNode &node) {
  // The weights take the element kind of the result, not of the data, whose fused rows carry their
  // own scales.
  TypeRef weightsTy = F.getParent()->uniqueType(
      node.getResult().getElementType(), {node.getIndices().dims()[0]});
  auto *ones = F.createSplat(dotted(node, ".ones"), weightsTy, 1.0f);
  auto *sum = F.createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      node.getName(), node.getData(), ones, node.getIndices(),
      node.getLengths(), node.getUseFP16Accumulation(), node.getLengthsMode(),
      node.getAvgLength());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       sum->getResult());
}

void lowerBucketizeNode(Function &F, CompilationContext &cctx,
                        BucketizeNode &node) {
  NodeValue input = node.getInput();
  llvm::ArrayRef<float> boundaries = node.getBoundaries();
  // The boundaries are float and are compared with the input as they are.
  if (boundaries.empty() || input.getElementType() != ElemKind::FloatTy) {
    return;
  }
  const dim_t k = dim_t(boundaries.size());
  Module &M = *F.getParent();
  Constant *bounds =
      M.createConstant(ElemKind::FloatTy, {k}, dotted(node, ".const"), "*");
  auto handle = bounds->getHandle<float>();
  for (dim_t i = 0; i < k; ++i) {
    handle.raw(i) = boundaries[i];
  }
  TypeRef boundsTy = bounds->getOutput().getType();
  // Both splats have the shape of the boundaries and are shared by the selects of all elements.
  auto *zero = F.createSplat("zeroSplat", boundsTy, 0.0f);
  auto *one = F.createSplat("oneSplat", boundsTy, 1.0f);
  // Starts at 1, so an input without dimensions counts as one element.
  dim_t n = 1;
  for (dim_t d : input.dims()) {
    n *= d;
  }
  auto *flat =
      F.createReshape(dotted(node, ".reshape.input"), input, {n}, "N");

  // Per element: the number of boundaries strictly below it, so that a
  // value equal to a boundary falls in the bucket that ends there, and NaN,
  // below nothing, in bucket 0.
  std::vector<NodeValue> counts;
  counts.reserve(n);
  // Each element gets its own chain of nodes, so the graph grows with the size of the input.
  for (dim_t i = 0; i < n; ++i) {
    const std::string prefix = strFormat(
        "%s.%llu", node.getName().str().c_str(), (unsigned long long)i);
    auto *element = F.createSlice(prefix + ".slice", flat, {i}, {i + 1});
    auto *spread = F.createBroadcast(prefix + ".input", element, {k}, 0);
    // The operand order makes the comparison strict from the boundary's side. For boundaries {1,
    // 3, 5}, an input of 3 gives flags 1, 0, 0 and bucket 1, while 6 gives bucket 3.
    auto *below = F.createCmpLT(prefix + ".cmpLT", bounds, spread);
    auto *flags = F.createSelect(prefix + ".select", below, one, zero);
    // The sum takes the slice's one-element type, so the counts can be joined along axis 0.
    counts.push_back(F.createBatchedReduceAdd(prefix + ".reduceAdd",
                                              element->getResult().getType(),
                                              flags, {0}));
  }
  auto *concat = F.createConcat(dotted(node, ".concat"), counts, 0);
  auto *shaped = F.createReshape(dotted(node, ".reshape.output"), concat,
                                 node.getResult().dims(), "*");
  // The counts are float up to this point and take the result's element kind only here.
  auto *converted = F.createConvertTo(dotted(node, ".convertTo"), shaped,
                                      node.getResult().getType());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       converted->getResult());
}

void lowerLSTMUnitNode(Function &F, CompilationContext &cctx,
                       LSTMUnitNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue input = node.getInput();
  const dim_t B = input.dims()[0];
  // The second dimension holds four blocks of equal width h. An input of {2, 12} gives h = 3, with
  // blocks starting at columns 0, 3, 6 and 9.
  const dim_t h = input.dims()[1] / 4;
  auto name = [&](const char *word) {
    return strFormat("%s.%s", node.getName().str().c_str(), word);
  };
  auto gate = [&](const char *word, dim_t index) {
    return F.createSlice(name(word), input, {0, index * h},
                         {B, (index + 1) * h});
  };
  // The block order is fixed by the input layout. All four slices have the same shape, so a
  // swapped index would change the values without any shape mismatch.
  auto *sliceI = gate("sliceI", 0);
  auto *sliceF = gate("sliceF", 1);
  auto *sliceG = gate("sliceG", 2);
  auto *sliceO = gate("sliceO", 3);
  auto *i = F.createSigmoid(name("sigmoid2"), sliceI);
  auto *f = F.createSigmoid(name("sigmoid1"), sliceF);
  auto *g = F.createTanh(name("tanh1"), sliceG);
  auto *o = F.createSigmoid(name("sigmoid3"), sliceO);
  // The new cell state is f * C + i * g, element by element.
  auto *kept = F.createMul(name("mul1"), f, node.getC());
  auto *added = F.createMul(name("mul2"), i, g);
  auto *newC = F.createAdd(name("addC"), kept, added);
  // Reads the updated cell state, not the incoming C, so newH is o * tanh(newC).
  auto *squashed = F.createTanh(name("tanh2"), newC);
  auto *newH = F.createMul(name("mulH"), o, squashed);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getnewH(), newH->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getnewC(), newC->getResult());
}

} // namespace lowering
} // namespace tarq
