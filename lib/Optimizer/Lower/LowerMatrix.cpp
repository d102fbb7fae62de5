// Lowering of matrix operators, tiles and broadcasts.

#include "Lowering.h"

#include "tarq/Graph/TensorLayout.h"

#include <string>
#include <vector>

namespace tarq {
namespace lowering {

void lowerGemmNode(Function &F, CompilationContext &cctx, GemmNode &node) {
  // The fully-connected kernels round each result once already.
  if (!isGemmSameAsFullyConnected(&node) && computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue A = node.getA();
  NodeValue B = node.getB();
  NodeValue C = node.getC();
  TypeRef outTy = node.getResult().getType();
  const float alpha = node.getAlpha();
  const float beta = node.getBeta();

  if (node.getTransposeA()) {
    A = F.createTranspose(underscored(node, "TransposeA"), A, {1, 0}, "*");
  }
  if (node.getTransposeB()) {
    B = F.createTranspose(underscored(node, "TransposeB"), B, {1, 0}, "*");
  }
  if (isGemmSameAsFullyConnected(&node)) {
    auto *fc = F.createFullyConnected(node.getName(), A, B, C, outTy, 1);
    replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                         fc->getResult());
    return;
  }

  NodeValue result = F.createMatMul(underscored(node, "MatMul"), outTy, A, B);
  // A NaN factor is never 1 or 0, so it is applied.
  if (!(alpha == 1.0f)) {
    auto *splat = F.createSplat(underscored(node, "AlphaSplat"), outTy, alpha);
    result = F.createMul(underscored(node, "AlphaMul"), splat, result);
  }
  auto *splatC = llvm::dyn_cast_or_null<SplatNode>(C.getNode());
  const bool zeroC = splatC && splatC->getValue() == 0.0f;
  if (!(beta == 0.0f) && C.getNode() && !zeroC) {
    if (!(beta == 1.0f)) {
      auto *splat =
          F.createSplat(underscored(node, "BetaSplat"), C.getType(), beta);
      C = F.createMul(underscored(node, "BetaMul"), splat, C);
    }
    if (C.dims().size() == 1) {
      result =
          F.createBatchedAdd(underscored(node, "AddC"), outTy, result, C);
    } else {
      result = F.createAdd(underscored(node, "AddC"), outTy, result, C);
    }
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
}

void lowerFullyConnectedNode(Function &F, CompilationContext &cctx,
                             FullyConnectedNode &node) {
  TypeRef outTy = node.getResult().getType();
  auto *mul = F.createMatMul(underscored(node, "dot"), outTy, node.getInput(),
                             node.getWeights());
  auto *add = F.createBatchedAdd(underscored(node, "bias"), outTy, mul,
                                 node.getBias());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       add->getResult());
  if (node.hasPredicate()) {
    add->setPredicate(node.getPredicate());
    mul->setPredicate(node.getPredicate());
  }
}

void lowerFullyConnectedGradNode(Function &F, CompilationContext &cctx,
                                 FullyConnectedGradNode &node) {
  NodeValue x = node.getInput();
  NodeValue W = node.getWeights();
  NodeValue dy = node.getGradOfOriginalOutputNamedResult();

  auto *wT =
      F.createTranspose(underscored(node, "weight_transpose"), W, {1, 0}, "*");
  auto *dx2 = F.createMatMul(underscored(node, "output_dot"), dy, wT);
  const std::string inputLayout =
      CanonicalTensorLayout::getInstance().getNthInputLayoutRequirements(&node,
                                                                         0);
  auto *dx = F.createReshape(underscored(node, "output_reshape"), dx2,
                             x.dims(), inputLayout);
  replaceAllUsesOfWith(cctx.loweredInfoMap,
                       node.getGradOfInputNamedInput(), dx->getResult());

  auto *x2 = F.createFlatten(underscored(node, "output_flatten"), x, 1);
  auto *x2T =
      F.createTranspose(underscored(node, "output_transpose"), x2, {1, 0}, "*");
  auto *dw = F.createMatMul(underscored(node, "weight_dot"), x2T, dy);
  replaceAllUsesOfWith(cctx.loweredInfoMap,
                       node.getGradOfInputNamedWeights(), dw->getResult());

  auto *db = F.createBatchedReduceAdd(underscored(node, "bias_reduce"), dy,
                                      {0});
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedBias(),
                       db->getResult());
}

void lowerBatchedMulNode(Function &F, CompilationContext &cctx,
                         BatchedMulNode &node) {
  NodeValue batch = node.getBatch();
  NodeValue slice = node.getSlice();
  std::vector<dim_t> dims = {1};
  dims.insert(dims.end(), slice.dims().begin(), slice.dims().end());
  auto *reshaped = F.createReshape("slice_tiled", slice, dims, "*");
  TypeRef tiledTy = F.getParent()->uniqueTypeWithNewShape(
      reshaped->getResult().getType(), batch.dims());
  auto *tiled = F.createTile("slice_tiled", reshaped, batch.dims()[0], 0,
                             tiledTy);
  auto *mul = F.createMul("batched_mul", node.getResult().getType(), batch,
                          tiled);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       mul->getResult());
}

void lowerBatchMatMulNode(Function &F, CompilationContext &cctx,
                          BatchMatMulNode &node) {
  NodeValue lhs = node.getLHS();
  NodeValue rhs = node.getRHS();
  TypeRef outTy = node.getResult().getType();
  const dim_t batches = lhs.dims()[0];
  const dim_t n = lhs.dims()[1], k = lhs.dims()[2], p = rhs.dims()[2];
  TypeRef mmTy = F.getParent()->uniqueTypeWithNewShape(outTy, {n, p});

  std::vector<NodeValue> products;
  products.reserve(batches);
  for (dim_t b = 0; b < batches; ++b) {
    const std::string index = std::to_string(b);
    auto *sa = F.createSlice(dotted(node, ".sliceA." + index), lhs, {b, 0, 0},
                             {b + 1, n, k});
    auto *sb = F.createSlice(dotted(node, ".sliceB." + index), rhs, {b, 0, 0},
                             {b + 1, k, p});
    auto *ra = F.createReshape(dotted(*sa, ".reshape"), sa, {n, k}, "*");
    auto *rb = F.createReshape(dotted(*sb, ".reshape"), sb, {k, p}, "*");
    products.push_back(
        F.createMatMul(dotted(node, ".MatMul." + index), mmTy, ra, rb));
  }
  auto *concat = F.createConcat(dotted(node, ".concat"), products, 0);
  auto *result = F.createReshape(dotted(node, ".reshapeResult"), concat,
                                 {batches, n, p}, "*");
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

void lowerTileNode(Function &F, CompilationContext &cctx, TileNode &node) {
  auto *init = F.createTouch("init", node.getResult().getType());
  std::vector<dim_t> start(node.getInput().dims().size(), 0);
  auto *insert =
      F.createInsertTensor(node.getName(), init, node.getInput(), start,
                           node.getCount(), node.getAxis());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       insert->getResult());
}

void lowerBroadcastNode(Function &F, CompilationContext &cctx,
                        BroadcastNode &node) {
  llvm::ArrayRef<dim_t> in = node.getInput().dims();
  llvm::ArrayRef<unsigned> target = node.getTargetDim();
  const unsigned axis = node.getAxis();
  std::vector<dim_t> dims(target.size(), 1);
  for (size_t i = axis; i < axis + in.size() && i < dims.size(); ++i) {
    dims[i] = in[i - axis];
  }
  NodeValue current =
      F.createReshape(dotted(node, ".reshape"), node.getInput(), dims, "*");
  for (size_t i = 0; i < target.size(); ++i) {
    if (dims[i] == 1 && target[i] != 1) {
      current = F.createTile(dotted(node, ".tile" + std::to_string(i)),
                             current, target[i], unsigned(i));
    }
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), current);
}

} // namespace lowering
} // namespace tarq
